// Arbitrary bytes as the "qvenv" packet of a Blob parameter value. Inputs
// whose first byte is odd get a valid packet header in front, so most runs
// reach the fields behind the marker. Every outcome is a type (with its
// text for a ShortString), "no packet", or 15498 "Incompatible stream";
// anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/statements/qvsqlBase.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  std::vector<uint8_t> bytes;
  if (aSize > 0 && (aData[0] & 1) != 0)
    bytes = {5, 0, 0, 0, 'q', 0, 'v', 0, 'e', 0, 'n', 0, 'v', 0};
  bytes.insert(bytes.end(), aData, aData + aSize);
  TqvFieldType type = qvtBoolean;
  std::u16string text;
  bool hasText = false;
  try {
    if (SqlReadParamEnvelope(bytes, type, text, hasText) && (type > qvtFmtBCD || (hasText && type != qvtShortString)))
      std::abort();
  } catch (const EqvSqlPSMException& e) {
    if (e.GetErrorCode() != qvErrIncompatibleStream)
      std::abort();
  }
  return 0;
}
