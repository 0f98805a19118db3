// Fuzz target of the table swap's intent file: any bytes are either refused
// or read as a swap whose written form is exactly those bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/server/qvsrServerTableSwap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  using namespace quill;
  const std::vector<uint8_t> bytes(aData, aData + aSize);
  TqvTableSwap swap;
  if (!qvDecodeTableSwap(bytes, swap))
    return 0;
  if (swap.Source.empty() || swap.Source.size() != swap.Backup.size() || swap.Source.size() != swap.Target.size() ||
      swap.Source.size() != swap.Flags.size() || qvEncodeTableSwap(swap) != bytes)
    std::abort();
  return 0;
}
