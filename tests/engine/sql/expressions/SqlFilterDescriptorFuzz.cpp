// Arbitrary bytes as the stored part of a SQL filter descriptor (from the
// kind byte on). Every outcome is a descriptor whose text writes and reads
// back unchanged, or 15498 "Incompatible stream"; anything else (another
// error, a crash, a read beyond the input) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/sql/expressions/qvsdFilterEngineSQL.h"
#include "platform/Streams.h"

using namespace quill;

namespace {

struct TFree {
  void operator()(platform::TObject* aObject) const { aObject->Free(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  platform::TMemoryStream input;
  if (aSize > 0)
    input.WriteBuffer(aData, static_cast<int32_t>(aSize));
  input.SetPosition(0);
  std::unique_ptr<TqvBaseFilterDescriptor, TFree> read;
  try {
    read.reset(TqvSqlFilterDescriptor::ClassInfo.CreateFromStream(&input));
  } catch (const EqvSqlFilterDescriptorException& e) {
    if (e.GetErrorCode() != qvErrIncompatibleStream)
      std::abort();
    return 0;
  }
  platform::TMemoryStream output;
  if (read->WriteToStream(&output, 30400) != 0)
    std::abort();
  output.SetPosition(0);
  TqvBaseFilterDescriptor* again = nullptr;
  if (TqvBaseFilterDescriptor::ReadFromStream(&output, again) != 0)
    std::abort();
  std::unique_ptr<TqvBaseFilterDescriptor, TFree> owned(again);
  const auto* first = platform::As<TqvSqlFilterDescriptor>(read.get());
  const auto* second = platform::As<TqvSqlFilterDescriptor>(again);
  if (!first || !second || first->GetCondition() != second->GetCondition())
    std::abort();
  return 0;
}
