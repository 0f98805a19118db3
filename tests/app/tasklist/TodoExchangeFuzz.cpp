// Fuzz target of the exchange-file reader: any bytes either load, or raise
// the reading error (EReadError) with no item left in the list. What loads
// saves, loads again and saves to the same bytes. Any other exception, a
// crash or an out-of-bounds read is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/tasklist/TodoList.h"
#include "platform/Streams.h"

namespace {

namespace pl = quill::platform;

std::vector<uint8_t> Save(const tasklore::TTodoList& aList)
{
  pl::TMemoryStream stream;
  aList.SaveToStream(stream);
  return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
}

void Load(tasklore::TTodoList& aList, const uint8_t* aData, size_t aSize)
{
  pl::TMemoryStream stream;
  if (aSize > 0)
    stream.WriteBuffer(aData, static_cast<int32_t>(aSize));
  stream.SetPosition(0);
  aList.LoadFromStream(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  tasklore::TTodoList list;
  list.Items().Add().SetSubject(u"vorher");
  try {
    Load(list, aData, aSize);
  } catch (const pl::EReadError&) {
    if (list.Items().Count() != 0)
      std::abort();  // a refused file left items behind
    return 0;
  }
  std::vector<uint8_t> saved = Save(list);
  tasklore::TTodoList again;
  Load(again, saved.data(), saved.size());  // what was written must read
  if (again.Items().Count() != list.Items().Count() || Save(again) != saved)
    std::abort();
  return 0;
}
