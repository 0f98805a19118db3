// The options and the data of the side-by-side comparison: the --compare_*
// flags of the benchmark program, and a deterministic data set generated
// from a seed, which every engine loads in the same process run.
//
// Rows: an integer key (distinct, ascending with the row number, gaps of 1
// to 16), an integer value, and a text of 36 to 44 ASCII characters, unique
// (random letters, then "-" and the row number in base 36). Orders: by key
// ascending, and a random permutation. The generator uses its own
// arithmetic (splitmix64), so the data is the same with every compiler and
// library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quill::bench {

struct TCompareOptions {
  // Rows of the data set; the other sizes follow from it (see below). The
  // issue's size is 1,000,000.
  int64_t Rows = 200000;
  // The cache of every engine in the headline rows, in MB: our buffer
  // manager's default limit.
  int32_t CacheMB = 10;
  // The cache of the large-cache rows, in MB.
  int32_t LargeCacheMB = 1024;
  uint64_t Seed = 20240611;
  // Where the engines' temporary folders go (a real disk: the durable rows
  // mean nothing on a RAM file system).
  std::filesystem::path Folder = std::filesystem::temp_directory_path();

  // Derived sizes: at 1,000,000 rows 1,000,000 lookups, 10,000 range
  // scans, 5,000 durable commits and 10,000 BLOBs.
  int64_t Lookups() const { return Rows; }
  int64_t RangeScans() const { return std::max<int64_t>(Rows / 100, 10); }
  int64_t Commits() const { return std::max<int64_t>(Rows / 200, 10); }
  int64_t Blobs() const { return std::max<int64_t>(Rows / 100, 10); }
};

// The options of this run (defaults until ConsumeCompareFlags).
const TCompareOptions& CompareOptions();
// Takes the --compare_* flags out of argv (the rest is Google Benchmark's);
// false with a message on stderr for a flag it cannot read.
bool ConsumeCompareFlags(int& argc, char** argv);
// The flags and their meaning, for --help.
std::string_view CompareFlagsHelp();

struct TCompareRow {
  int64_t Key = 0;
  int64_t Value = 0;
  std::string Text;
};

inline constexpr int32_t kMaxTextLength = 44;

// A number that stands for a row's contents: lookups and scans answer the
// digests of what they read, and the harness checks them, so every engine
// is known to have read the same rows.
uint64_t RowDigest(int64_t aKey, int64_t aValue, std::string_view aText) noexcept;

// The BLOBs: sizes of 10 to 100 KB, contents cut from one buffer of
// random bytes (so they do not compress), keyed 0 .. n-1.
struct TCompareBlob {
  int64_t Key = 0;
  const uint8_t* Data = nullptr;
  int32_t Size = 0;
};
uint64_t BlobDigest(const uint8_t* aData, int32_t aSize) noexcept;

class TCompareData {
 public:
  TCompareData(int64_t aRows, int64_t aBlobs, uint64_t aSeed);

  // By key ascending.
  const std::vector<TCompareRow>& Rows() const noexcept { return fRows; }
  // Row indices in the two load orders.
  const std::vector<int64_t>& Ascending() const noexcept { return fAscending; }
  const std::vector<int64_t>& Random() const noexcept { return fRandom; }
  // The rows of a lookup run: indices in a random order of their own.
  const std::vector<int64_t>& LookupOrder() const noexcept { return fLookups; }
  // Range scans: first row index and row count (10 to 100, within the
  // table).
  struct TRange {
    int64_t First;
    int32_t Count;
  };
  const std::vector<TRange>& Ranges() const noexcept { return fRanges; }
  // The sum of the digests of rows aFirst .. aFirst + aCount - 1.
  uint64_t RangeDigest(int64_t aFirst, int64_t aCount) const noexcept
  {
    return fPrefix[size_t(aFirst + aCount)] - fPrefix[size_t(aFirst)];
  }
  uint64_t TableDigest() const noexcept { return fPrefix.back(); }
  uint64_t Digest(int64_t aRow) const noexcept { return RangeDigest(aRow, 1); }

  const std::vector<TCompareBlob>& Blobs() const noexcept { return fBlobs; }
  // Blob indices in a random order.
  const std::vector<int64_t>& BlobOrder() const noexcept { return fBlobOrder; }

 private:
  std::vector<TCompareRow> fRows;
  std::vector<int64_t> fAscending;
  std::vector<int64_t> fRandom;
  std::vector<int64_t> fLookups;
  std::vector<TRange> fRanges;
  std::vector<uint64_t> fPrefix;
  std::vector<uint8_t> fBlobPool;
  std::vector<TCompareBlob> fBlobs;
  std::vector<int64_t> fBlobOrder;
};

// The data set of this run, made on first use from CompareOptions().
const TCompareData& CompareData();

}  // namespace quill::bench
