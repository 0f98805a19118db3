// The block cache: a hit (get and release of a cached block), a miss that
// reads the block from its file with pread (the file is in the operating
// system's page cache, so this is the cache's own cost plus the system
// call), and random reads of a file ten times larger than the cache, where
// nearly every read evicts a block.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/qvsrBufferManager.h"
#include "platform/SysUtils.h"

namespace {

using namespace quill;

constexpr int32_t kBlockSize = 4096;

// A file of raw 4 KB blocks in a temporary folder, opened through a buffer
// manager of the given limit.
class TBenchFile {
 public:
  TBenchFile(uint32_t aBlocks, int32_t aMaxRam)
      : fDir(std::filesystem::temp_directory_path() / ("quill-bench-cache-" + std::to_string(::getpid())))
  {
    std::filesystem::create_directories(fDir);
    const std::filesystem::path path = fDir / "blocks.dat";
    {
      std::ofstream out(path, std::ios::binary);
      std::vector<char> block(kBlockSize, 0);
      for (uint32_t n = 0; n < aBlocks; ++n) {
        for (int i = 0; i < 4; ++i)
          block[size_t(4 + i)] = char(n >> (8 * i));
        out.write(block.data(), kBlockSize);
      }
    }
    Manager = platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(fDir.string()));
    Manager->SetMaxRam(aMaxRam);
    File = TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16(path.string()), Manager);
    File->Open(TqvFileMode::fmRead, TqvFileShare::fsReadWrite, false, false);
  }
  ~TBenchFile()
  {
    File->Free();
    Manager->Free();
    std::error_code ignored;
    std::filesystem::remove_all(fDir, ignored);
  }

  uint8_t Read(uint32_t aBlock)
  {
    TqvPinnedBlock block = Manager->GetBlock(File, nullptr, false, aBlock);
    return block.Data()[4];
  }

  TqvBufferManager* Manager;
  TqvBaseFile* File;

 private:
  std::filesystem::path fDir;
};

void BM_CacheHit(benchmark::State& aState)
{
  constexpr uint32_t kBlocks = 64;
  TBenchFile file(kBlocks, 10);
  for (uint32_t n = 1; n < kBlocks; ++n)
    file.Read(n);
  uint32_t n = 1;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(file.Read(n));
    n = n % (kBlocks - 1) + 1;
  }
  TqvCacheCounters counters = file.Manager->GetCounters();
  aState.counters["hits"] = double(counters.Hits);
  aState.counters["misses"] = double(counters.Misses);
}
BENCHMARK(BM_CacheHit);

void BM_CacheMiss(benchmark::State& aState)
{
  // 10 MB of data in a 64 MB cache: every read is a first read.
  constexpr uint32_t kBlocks = 2560;
  TBenchFile file(kBlocks, 64);
  uint32_t n = 1;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(file.Read(n));
    if (++n == kBlocks) {
      aState.PauseTiming();
      file.Manager->DropFileBlocks(file.File);
      n = 1;
      aState.ResumeTiming();
    }
  }
  aState.counters["misses"] = double(file.Manager->GetCounters().Misses);
}
BENCHMARK(BM_CacheMiss);

void BM_CacheEviction(benchmark::State& aState)
{
  // 10 MB of data under a 1 MB limit, read at random.
  constexpr uint32_t kBlocks = 2560;
  TBenchFile file(kBlocks, 1);
  uint32_t seed = 12345;
  for (auto _ : aState) {
    seed = seed * 1103515245u + 12345u;
    benchmark::DoNotOptimize(file.Read(1 + (seed >> 8) % (kBlocks - 1)));
  }
  TqvCacheCounters counters = file.Manager->GetCounters();
  double reads = double(counters.Hits + counters.Misses);
  aState.counters["hit%"] = reads > 0 ? 100.0 * double(counters.Hits) / reads : 0.0;
  aState.counters["evictions/read"] = reads > 0 ? double(counters.Evictions) / reads : 0.0;
  aState.counters["resident MB"] = double(counters.Resident[0] + counters.Resident[1]) * 4096 / 1e6;
}
BENCHMARK(BM_CacheEviction);

void BM_CacheEvictionPastKeptImages(benchmark::State& aState)
{
  // As above, with 3,000 images of another part of the file pinned first (a
  // long transaction's changes are kept the same way): each read that
  // evicts must still find a releasable image without walking the kept
  // ones again.
  constexpr uint32_t kKept = 3000;
  constexpr uint32_t kBlocks = kKept + 2560;
  TBenchFile file(kBlocks, 16);
  std::vector<TqvPinnedBlock> kept;
  for (uint32_t n = 1; n <= kKept; ++n)
    kept.push_back(file.Manager->GetBlock(file.File, nullptr, false, n));
  file.Manager->SetMaxRam(13);  // 3,328 units per class: about 300 left for the reads
  uint32_t seed = 12345;
  for (auto _ : aState) {
    seed = seed * 1103515245u + 12345u;
    benchmark::DoNotOptimize(file.Read(kKept + 1 + (seed >> 8) % (kBlocks - kKept - 1)));
  }
  TqvCacheCounters counters = file.Manager->GetCounters();
  double reads = double(counters.Hits + counters.Misses);
  aState.counters["evictions/read"] = reads > 0 ? double(counters.Evictions) / reads : 0.0;
  kept.clear();
}
BENCHMARK(BM_CacheEvictionPastKeptImages);

}  // namespace
