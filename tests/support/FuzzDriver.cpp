// Standalone driver of a fuzz target, for any compiler: feeds every file of
// the seed corpus folders given on the command line, then a bounded number of
// random mutations of them (fixed seed, so a run is repeatable), to
// LLVMFuzzerTestOneInput. Options: --runs=N (mutations, default 2000),
// --seed=N, --max-len=N (default 4096). A crash or sanitizer report fails the
// test; the target itself decides what is an error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/qvEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize);

namespace {

using TInput = std::vector<uint8_t>;

TInput Mutate(const TInput& aBase, std::mt19937_64& aRandom, size_t aMaxLen)
{
  TInput out = aBase;
  const int steps = 1 + static_cast<int>(aRandom() % 8);
  for (int s = 0; s < steps; ++s) {
    switch (aRandom() % 6) {
      case 0:  // flip a bit
        if (!out.empty())
          out[aRandom() % out.size()] ^= static_cast<uint8_t>(1u << (aRandom() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!out.empty()) {
          static const uint8_t kValues[] = {0, 1, 0x7F, 0x80, 0xFF, 0x12, 0x14, 0x06, 0x07};
          out[aRandom() % out.size()] = kValues[aRandom() % std::size(kValues)];
        }
        break;
      case 2:  // insert random bytes
        if (out.size() < aMaxLen) {
          size_t at = out.empty() ? 0 : aRandom() % (out.size() + 1);
          size_t n = 1 + aRandom() % 8;
          for (size_t i = 0; i < n && out.size() < aMaxLen; ++i)
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(aRandom()));
        }
        break;
      case 3:  // erase a range
        if (!out.empty()) {
          size_t at = aRandom() % out.size();
          size_t n = 1 + aRandom() % std::min<size_t>(16, out.size() - at);
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 4:  // truncate
        if (!out.empty())
          out.resize(aRandom() % out.size());
        break;
      default:  // overwrite 4 bytes with a random little-endian integer
        if (out.size() >= 4) {
          size_t at = aRandom() % (out.size() - 3);
          uint32_t v = static_cast<uint32_t>(aRandom());
          if (aRandom() % 2)
            v &= 0xFF;
          std::memcpy(out.data() + at, &v, 4);
        }
        break;
    }
  }
  if (out.size() > aMaxLen)
    out.resize(aMaxLen);
  return out;
}

}  // namespace

int main(int argc, char** argv)
{
  long runs = 2000;
  unsigned long long seed = 1;
  size_t maxLen = 4096;
  std::vector<TInput> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) {
      runs = std::atol(arg.c_str() + 7);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
    } else if (arg.rfind("--max-len=", 0) == 0) {
      maxLen = static_cast<size_t>(std::atol(arg.c_str() + 10));
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        std::ifstream in(entry.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
  }
  quill::InitializeEngine();
  if (corpus.empty())
    corpus.emplace_back();
  for (const TInput& input : corpus)
    LLVMFuzzerTestOneInput(input.data(), input.size());
  std::mt19937_64 random(seed);
  for (long r = 0; r < runs; ++r) {
    TInput input = Mutate(corpus[random() % corpus.size()], random, maxLen);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  quill::FinalizeEngine();
  std::printf("fuzz driver: %zu seeds, %ld mutations, seed %llu\n", corpus.size(), runs, seed);
  return 0;
}
