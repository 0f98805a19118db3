// Throughput of the table cipher per block size, for one thread and for
// several threads that each key their own cipher, as the encryption engine's
// pool does. One iteration handles one table block the way the engine does:
// the block minus its 16-byte trailer, with a fresh vector and a check value
// when encrypting, with the stored vector and a check value when decrypting.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/engines/qvllBlowfishRC4.h"

namespace {

using quill::TqvBlowFishRC4;

constexpr size_t kTrailerSize = 16;

std::string DataKey()
{
  std::string key(16, '\0');
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = char(0x9E * (i + 1));
  return key;
}

std::vector<uint8_t> BlockArea(size_t aBlockSize)
{
  std::vector<uint8_t> area(aBlockSize - kTrailerSize);
  for (size_t i = 0; i < area.size(); ++i)
    area[i] = uint8_t(i * 31 + 7);
  return area;
}

// Shown as "MB=<decimal megabytes per second>/s", summed over the threads.
void ReportThroughput(benchmark::State& aState, size_t aBytesPerIteration)
{
  aState.counters["MB"] =
      benchmark::Counter(double(aState.iterations()) * double(aBytesPerIteration) / 1e6, benchmark::Counter::kIsRate);
}

void BM_CipherEncryptBlock(benchmark::State& aState)
{
  TqvBlowFishRC4 cipher(DataKey());
  std::vector<uint8_t> area = BlockArea(size_t(aState.range(0)));
  uint8_t check[TqvBlowFishRC4::kCheckSize];
  for (auto _ : aState) {
    uint32_t iv0 = 0, iv1 = 0;
    cipher.NewIV(iv0, iv1);
    cipher.Encrypt(area.data(), area.size());
    cipher.GetCheck(check);
    benchmark::DoNotOptimize(check);
  }
  ReportThroughput(aState, area.size());
}

void BM_CipherDecryptBlock(benchmark::State& aState)
{
  TqvBlowFishRC4 cipher(DataKey());
  std::vector<uint8_t> area = BlockArea(size_t(aState.range(0)));
  uint32_t iv0 = 0, iv1 = 0;
  uint8_t check[TqvBlowFishRC4::kCheckSize];
  cipher.NewIV(iv0, iv1);
  cipher.Encrypt(area.data(), area.size());
  cipher.GetCheck(check);
  for (auto _ : aState) {
    // Decrypting in place again each time costs the same as a fresh block.
    cipher.SetIV(iv0, iv1);
    cipher.Decrypt(area.data(), area.size());
    cipher.GetCheck(check);
    benchmark::DoNotOptimize(check);
  }
  ReportThroughput(aState, area.size());
}

// Two blocks deciphered together (the read-ahead's pairs); MB counts both.
void BM_CipherDecryptTwoBlocks(benchmark::State& aState)
{
  TqvBlowFishRC4 cipher(DataKey()), other(DataKey());
  std::vector<uint8_t> area = BlockArea(size_t(aState.range(0)));
  std::vector<uint8_t> otherArea = area;
  TqvBlowFishRC4::TRun runs[2];
  uint8_t checks[2][TqvBlowFishRC4::kCheckSize];
  for (int n = 0; n < 2; ++n) {
    cipher.NewIV(runs[n].IV0, runs[n].IV1);
    runs[n].Data = n == 0 ? area.data() : otherArea.data();
    runs[n].Check = checks[n];
    cipher.Encrypt(runs[n].Data, area.size());
    cipher.GetCheck(checks[n]);
  }
  for (auto _ : aState) {
    cipher.DecryptTwo(other, runs[0], runs[1], area.size());
    benchmark::DoNotOptimize(checks);
  }
  ReportThroughput(aState, 2 * area.size());
}

BENCHMARK(BM_CipherEncryptBlock)->RangeMultiplier(2)->Range(4096, 65536)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CipherDecryptBlock)->RangeMultiplier(2)->Range(4096, 65536)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CipherDecryptTwoBlocks)->RangeMultiplier(2)->Range(4096, 65536)->Threads(1)->UseRealTime();

}  // namespace
