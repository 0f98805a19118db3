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
  // full size is 1,000,000.
  int64_t Rows = 200000;
  // The cache of every engine in the headline rows, in MB: SQLite's
  // default (cache_size -2000, 2,000 KiB) rounded up to the whole MB that
  // our buffer manager's limit counts in.
  int32_t CacheMB = 2;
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

// Everything a workload reads from the data set lies in the order it is
// read, so that walking it costs the same small amount for every engine
// (no cache misses of the harness's own in the measured part).
class TCompareData {
 public:
  TCompareData(int64_t aRows, int64_t aRangeScans, int64_t aBlobs, uint64_t aSeed);

  // By key ascending, and the same rows in a random order and by text
  // ascending (bytes compared unsigned).
  const std::vector<TCompareRow>& Rows() const noexcept { return fRows; }
  const std::vector<TCompareRow>& RandomRows() const noexcept { return fRandomRows; }
  const std::vector<TCompareRow>& TextOrderRows() const noexcept { return fTextOrderRows; }
  uint64_t TableDigest() const noexcept { return fTableDigest; }

  // Point lookups: every row's key and text, in a random order of their
  // own, and the sum of the digests of the rows they find.
  const std::vector<int64_t>& LookupKeys() const noexcept { return fLookupKeys; }
  const std::vector<std::string_view>& LookupTexts() const noexcept { return fLookupTexts; }
  uint64_t LookupDigest() const noexcept { return fLookupDigest; }

  // Range scans: first key and row count (10 to 100, within the table),
  // and the sum of the digests of the rows they read.
  struct TRange {
    int64_t FromKey;
    int32_t Count;
  };
  const std::vector<TRange>& Ranges() const noexcept { return fRanges; }
  uint64_t RangesDigest() const noexcept { return fRangesDigest; }

  const std::vector<TCompareBlob>& Blobs() const noexcept { return fBlobs; }
  // The keys of the BLOBs in a random order, and the sum of their digests.
  const std::vector<int64_t>& BlobReadKeys() const noexcept { return fBlobReadKeys; }
  uint64_t BlobsDigest() const noexcept { return fBlobsDigest; }

 private:
  std::vector<TCompareRow> fRows;
  std::vector<TCompareRow> fRandomRows;
  std::vector<TCompareRow> fTextOrderRows;
  uint64_t fTableDigest = 0;
  std::vector<int64_t> fLookupKeys;
  std::string fLookupTextBuffer;
  std::vector<std::string_view> fLookupTexts;
  uint64_t fLookupDigest = 0;
  std::vector<TRange> fRanges;
  uint64_t fRangesDigest = 0;
  std::vector<uint8_t> fBlobPool;
  std::vector<TCompareBlob> fBlobs;
  std::vector<int64_t> fBlobReadKeys;
  uint64_t fBlobsDigest = 0;
};

// The data set of this run, made on first use from CompareOptions().
const TCompareData& CompareData();

}  // namespace quill::bench
