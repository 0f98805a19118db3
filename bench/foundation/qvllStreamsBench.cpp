// Growth of the engine's memory stream (reservation doubling, page commits,
// in-place extension) and the filer's value throughput through it.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/foundation/qvllStreams.h"

namespace quill {
namespace {

// Writes the given number of MB in 4 KB pieces into a fresh stream.
void BM_MemoryStreamGrowth(benchmark::State& aState)
{
  const std::string piece(4096, 'q');
  const int64_t pieces = aState.range(0) * 256;
  for (auto _ : aState) {
    TqvMemoryStream stream;
    for (int64_t i = 0; i < pieces; ++i)
      stream.WriteBuffer(piece.data(), static_cast<int32_t>(piece.size()));
    benchmark::DoNotOptimize(stream.Memory());
  }
  aState.SetBytesProcessed(aState.iterations() * pieces * 4096);
}
BENCHMARK(BM_MemoryStreamGrowth)->Arg(1)->Arg(16)->Arg(128);

// Writes and reads back a dictionary-like sequence of values.
void BM_FilerValues(benchmark::State& aState)
{
  TqvMemoryStream stream;
  for (auto _ : aState) {
    stream.Clear();
    {
      TqvWriter writer(&stream);
      for (int i = 0; i < 1000; ++i) {
        writer.WriteIdent(u"FieldDescriptor");
        writer.WriteInteger(i * 37);
        writer.WriteString(u"TqvFieldDescriptor");
        writer.WriteBoolean((i & 1) != 0);
      }
      writer.FlushBuffer();
    }
    stream.SetPosition(0);
    TqvReader reader(&stream);
    for (int i = 0; i < 1000; ++i) {
      benchmark::DoNotOptimize(reader.ReadIdent());
      benchmark::DoNotOptimize(reader.ReadInteger());
      benchmark::DoNotOptimize(reader.ReadString());
      benchmark::DoNotOptimize(reader.ReadBoolean());
    }
  }
  aState.SetItemsProcessed(aState.iterations() * 4000);
}
BENCHMARK(BM_FilerValues);

}  // namespace
}  // namespace quill
