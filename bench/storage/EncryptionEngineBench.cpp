// Throughput of the table encryption engine per block size: EncryptBlock and
// DecryptBlock of whole blocks through one engine shared by one or several
// threads, each call taking a keyed cipher from the engine's pool. Shown as
// "MB=<decimal megabytes of block per second>/s", summed over the threads.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "platform/StringList.h"

namespace {

using quill::TqvBaseEncryptionEngine;

// One engine for the whole run, as an open table file has; made on first use
// (after the engine's start-up has registered the classes).
TqvBaseEncryptionEngine& SharedEngine()
{
  static std::array<uint8_t, 48> section{};
  static std::unique_ptr<TqvBaseEncryptionEngine> engine = [] {
    quill::platform::TStringList passwords;
    passwords.Add(u"Bench");
    return TqvBaseEncryptionEngine::CreateByName(quill::qvBlowfishRC4EngineName, passwords,
                                                 quill::qvEncryptionUserSide, true, section);
  }();
  return *engine;
}

std::vector<uint8_t> Block(size_t aBlockSize)
{
  std::vector<uint8_t> block(aBlockSize);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = uint8_t(i * 31 + 7);
  return block;
}

void ReportThroughput(benchmark::State& aState, size_t aBytesPerIteration)
{
  aState.counters["MB"] =
      benchmark::Counter(double(aState.iterations()) * double(aBytesPerIteration) / 1e6, benchmark::Counter::kIsRate);
}

void BM_EngineEncryptBlock(benchmark::State& aState)
{
  TqvBaseEncryptionEngine& engine = SharedEngine();
  int32_t size = int32_t(aState.range(0));
  std::vector<uint8_t> source = Block(size_t(size));
  std::vector<uint8_t> dest(source.size());
  for (auto _ : aState) {
    engine.EncryptBlock(source.data(), dest.data(), size, 0);
    benchmark::DoNotOptimize(dest.data());
  }
  ReportThroughput(aState, source.size());
}

void BM_EngineDecryptBlock(benchmark::State& aState)
{
  TqvBaseEncryptionEngine& engine = SharedEngine();
  int32_t size = int32_t(aState.range(0));
  std::vector<uint8_t> plain = Block(size_t(size));
  std::vector<uint8_t> stored(plain.size());
  engine.EncryptBlock(plain.data(), stored.data(), size, 0);
  std::vector<uint8_t> work(stored.size());
  for (auto _ : aState) {
    // Decryption is in place, so every round starts from the stored block;
    // the copy is small against the cipher work.
    work = stored;
    engine.DecryptBlock(work.data(), size, 0);
    benchmark::DoNotOptimize(work.data());
  }
  ReportThroughput(aState, stored.size());
}

BENCHMARK(BM_EngineEncryptBlock)->RangeMultiplier(2)->Range(4096, 65536)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_EngineDecryptBlock)->RangeMultiplier(2)->Range(4096, 65536)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
