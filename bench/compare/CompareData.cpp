/*
 * Turns the command line's comparison flags into options, and from those options and a seed
 * generates the data that the workloads load and look up, with the digests to check the results
 * against. ConsumeCompareFlags has to run before the first CompareData call, because that call
 * builds the data once from the options as they stand. The constructor draws everything from one
 * generator in a fixed order, so equal options give equal data. Digests are summed with
 * wrap-around, which makes a total independent of the order in which rows are visited.
 */
#include "bench/compare/CompareData.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace quill::bench {
namespace {

// Written by ConsumeCompareFlags and handed out read-only by CompareOptions.
TCompareOptions gOptions;

// The SplitMix64 generator. Its state is a single counter, so one extra draw shifts every value
// drawn after it.
class TSplitMix {
 public:
  explicit TSplitMix(uint64_t aSeed) : fState(aSeed) {}
  uint64_t Next() noexcept
  {
    uint64_t z = (fState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. aBound - 1 (multiply-shift; the bias is far below anything
  // measurable here).
  uint64_t Below(uint64_t aBound) noexcept { return uint64_t((unsigned __int128)Next() * aBound >> 64); }

 private:
  uint64_t fState;
};

// A Fisher-Yates shuffle of 0 to aCount - 1, in which each number appears exactly once. A count of
// 0 gives an empty list.
std::vector<int64_t> Permutation(int64_t aCount, TSplitMix& aRandom)
{
  std::vector<int64_t> order(static_cast<size_t>(aCount));
  for (int64_t i = 0; i < aCount; ++i)
    order[size_t(i)] = i;
  for (int64_t i = aCount - 1; i > 0; --i)
    std::swap(order[size_t(i)], order[size_t(aRandom.Below(uint64_t(i) + 1))]);
  return order;
}

// Puts digits in front until nothing is left: 0 gives "0", 35 gives "z" and 36 gives "10". The
// value must not be negative, since the remainder is used as an index.
std::string Base36(int64_t aValue)
{
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[aValue % 36]);
    aValue /= 36;
  } while (aValue > 0);
  return text;
}

// Succeeds only if the whole text is a number that fits the type; "", "12x" and an overflowing
// number fail. On "12x" aValue has already become 12, so look at the answer first.
template <class T>
bool ParseNumber(std::string_view aText, T& aValue)
{
  auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return error == std::errc() && end == aText.data() + aText.size();
}

}  // namespace

const TCompareOptions& CompareOptions()
{
  return gOptions;
}

std::string_view CompareFlagsHelp()
{
  return "Side-by-side comparison (benchmarks named Compare/...):\n"
         "  --compare_rows=N            rows of the data set (default 200000; the full size is 1000000)\n"
         "  --compare_cache_mb=MB       cache of every engine in the headline rows (default 2, SQLite's default)\n"
         "  --compare_large_cache_mb=MB cache of the large-cache rows (default 1024)\n"
         "  --compare_seed=S            seed of the data set\n"
         "  --compare_dir=PATH          folder for the engines' temporary folders (a real disk)\n";
}

// Removes the comparison flags from argv and leaves the rest for the next parser. A rejected
// number may already be stored in the options, so a false answer should end the program.
bool ConsumeCompareFlags(int& argc, char** argv)
{
  int kept = 1;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view aName, std::string_view& aValue) {
      // Demands "=" right after the name, so "--compare_rows" without a value counts as an unknown
      // argument and stays in argv.
      if (arg.substr(0, aName.size()) != aName || arg.size() <= aName.size() || arg[aName.size()] != '=')
        return false;
      aValue = arg.substr(aName.size() + 1);
      return true;
    };
    std::string_view text;
    bool read = true;
    if (value("--compare_rows", text))
      read = ParseNumber(text, gOptions.Rows) && gOptions.Rows >= 1000 && gOptions.Rows <= 100000000;
    else if (value("--compare_cache_mb", text))
      read = ParseNumber(text, gOptions.CacheMB) && gOptions.CacheMB >= 1 && gOptions.CacheMB <= 1536;
    else if (value("--compare_large_cache_mb", text))
      read = ParseNumber(text, gOptions.LargeCacheMB) && gOptions.LargeCacheMB >= 1 && gOptions.LargeCacheMB <= 1536;
    else if (value("--compare_seed", text))
      read = ParseNumber(text, gOptions.Seed);
    else if (value("--compare_dir", text))
      gOptions.Folder = std::filesystem::path(std::string(text));
    else {
      if (arg == "--help")
        std::fputs(CompareFlagsHelp().data(), stdout);
      // Compacting in place works because kept never passes i. "--help" is kept too, so the next
      // parser can print its own help.
      argv[kept++] = argv[i];
      continue;
    }
    if (!read) {
      // Reports the bad flag and goes on, so one run shows all of them.
      std::fprintf(stderr, "quill_bench: cannot use %s\n%s", argv[i], CompareFlagsHelp().data());
      ok = false;
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return ok;
}

uint64_t RowDigest(int64_t aKey, int64_t aValue, std::string_view aText) noexcept
{
  // FNV-1a over the text, mixed with both integers.
  uint64_t hash = 0xCBF29CE484222325ull;
  // The cast keeps a char above 127 from being sign-extended where char is signed, which would
  // change the hash between platforms.
  for (char c : aText)
    hash = (hash ^ uint8_t(c)) * 0x100000001B3ull;
  return hash ^ (uint64_t(aKey) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(aValue) * 0xC2B2AE3D27D4EB4Full);
}

// aSize must be at least 8, as both copies take 8 bytes. Below 16 bytes they overlap: a 10-byte
// BLOB gives bytes 0 to 7 and 2 to 9. Changes between the two ends go unnoticed.
uint64_t BlobDigest(const uint8_t* aData, int32_t aSize) noexcept
{
  // Size, and the first and last 8 bytes: cheap next to the read itself.
  uint64_t head = 0;
  uint64_t tail = 0;
  std::memcpy(&head, aData, 8);
  std::memcpy(&tail, aData + aSize - 8, 8);
  return uint64_t(aSize) * 0x9E3779B97F4A7C15ull ^ head ^ (tail * 0xC2B2AE3D27D4EB4Full);
}

TCompareData::TCompareData(int64_t aRows, int64_t aRangeScans, int64_t aBlobs, uint64_t aSeed)
{
  TSplitMix random(aSeed);
  fRows.resize(size_t(aRows));
  std::vector<uint64_t> digests(static_cast<size_t>(aRows));
  int64_t key = 0;
  for (int64_t i = 0; i < aRows; ++i) {
    TCompareRow& row = fRows[size_t(i)];
    // Steps of 1 to 16 make the keys unique and ascending, so fRows is in key order.
    key += 1 + int64_t(random.Below(16));
    row.Key = key;
    // Centres the value on zero, from -2^62 to 2^62 - 1.
    row.Value = int64_t(random.Next() >> 1) - (int64_t(1) << 62);
    // The row number after the only dash makes each text unique, so a text lookup has one right
    // answer.
    const std::string suffix = "-" + Base36(i);
    const size_t length = 36 + random.Below(kMaxTextLength - 36 + 1);
    row.Text.reserve(length);
    while (row.Text.size() + suffix.size() < length)
      row.Text.push_back(char('a' + random.Below(26)));
    row.Text += suffix;
    digests[size_t(i)] = RowDigest(row.Key, row.Value, row.Text);
    fTableDigest += digests[size_t(i)];
  }

  fRandomRows.reserve(size_t(aRows));
  for (int64_t i : Permutation(aRows, random))
    fRandomRows.push_back(fRows[size_t(i)]);
  fTextOrderRows = fRows;
  std::sort(fTextOrderRows.begin(), fTextOrderRows.end(),
            [](const TCompareRow& aA, const TCompareRow& aB) { return aA.Text < aB.Text; });

  // A second shuffle, separate from the load order. Each row is looked up once, so fLookupDigest
  // equals fTableDigest.
  const std::vector<int64_t> lookups = Permutation(aRows, random);
  size_t textBytes = 0;
  for (const TCompareRow& row : fRows)
    textBytes += row.Text.size();
  fLookupTextBuffer.reserve(textBytes);
  std::vector<size_t> textStarts;
  for (int64_t i : lookups) {
    fLookupKeys.push_back(fRows[size_t(i)].Key);
    textStarts.push_back(fLookupTextBuffer.size());
    fLookupTextBuffer += fRows[size_t(i)].Text;
    fLookupDigest += digests[size_t(i)];
  }
  // The views are cut only after the buffer is complete, because growing it could move the
  // characters they point to.
  for (size_t n = 0; n < textStarts.size(); ++n) {
    const size_t end = n + 1 < textStarts.size() ? textStarts[n + 1] : fLookupTextBuffer.size();
    fLookupTexts.push_back(std::string_view(fLookupTextBuffer).substr(textStarts[n], end - textStarts[n]));
  }

  for (int64_t n = 0; n < aRangeScans; ++n) {
    // 10 to 100 rows, or the whole table if it is smaller. The start is drawn so that the range
    // ends inside the table.
    const int64_t count = std::min<int64_t>(10 + int64_t(random.Below(91)), aRows);
    const int64_t first = int64_t(random.Below(uint64_t(aRows - count + 1)));
    fRanges.push_back({fRows[size_t(first)].Key, int32_t(count)});
    for (int64_t i = first; i < first + count; ++i)
      fRangesDigest += digests[size_t(i)];
  }

  constexpr int32_t kMinBlob = 10 * 1024;
  constexpr int32_t kMaxBlob = 100 * 1024;
  // Blob i starts at a random place of a 4 MB pool (with room for the
  // largest).
  fBlobPool.resize(4u << 20);
  for (size_t i = 0; i < fBlobPool.size(); i += 8) {
    const uint64_t bits = random.Next();
    std::memcpy(&fBlobPool[i], &bits, 8);
  }
  for (int64_t i = 0; i < aBlobs; ++i) {
    const int32_t size = kMinBlob + int32_t(random.Below(kMaxBlob - kMinBlob + 1));
    // The bound reserves space for the largest BLOB, whatever the size drawn. BLOBs may share pool
    // bytes, and they point into the pool, so it must not be resized from here on.
    const size_t start = random.Below(fBlobPool.size() - size_t(kMaxBlob));
    fBlobs.push_back({i, &fBlobPool[start], size});
    fBlobsDigest += BlobDigest(fBlobs.back().Data, size);
  }
  for (int64_t i : Permutation(aBlobs, random))
    fBlobReadKeys.push_back(fBlobs[size_t(i)].Key);
}

const TCompareData& CompareData()
{
  static const std::unique_ptr<TCompareData> data = std::make_unique<TCompareData>(
      CompareOptions().Rows, CompareOptions().RangeScans(), CompareOptions().Blobs(), CompareOptions().Seed);
  return *data;
}

}  // namespace quill::bench
