// The engine drivers of the side-by-side comparison: one small interface
// that every engine implements with its own public interface, and the list
// of engines the comparison runs.
//
// A driver makes one table of a shape in a new, empty folder and runs the
// workloads on it. Which shapes it can make decides which rows it takes
// part in: a workload whose shape an engine does not support is not
// registered for it (no placeholder rows).
//
// Shapes:
//   tsHeap             rows addressed by a number the engine assigns (our
//                      RefNr, SQLite's rowid, for LevelDB a key that counts
//                      the inserts); no key index
//   tsIntKey           a unique index on the integer key (SQLite: INTEGER
//                      PRIMARY KEY; LevelDB: the key)
//   tsIntKeyTwoIndices tsIntKey with secondary indices on the value and the
//                      text (no fit for a key-value store)
//   tsTextKey          a unique index on the text
//   tsBlobs            BLOBs of 10 to 100 KB by integer key
//   tsBlobSweep        tsBlobs for the BLOB size sweep (CompareBlobs.h):
//                      QuillDB and SQLite
// Operations and the shapes they run on:
//   BulkLoad        every shape but tsBlobs: the rows in their order in
//                   one transaction, durable when it returns
//   InsertDurable   tsHeap, tsIntKey: one row in a transaction of its own,
//                   durable when it returns
//   FullScan        tsHeap, tsIntKey: reads every row
//   LookupInt       tsIntKey: the row of a key
//   RangeScan       tsIntKey: aCount rows from a key on, by key ascending
//   LookupText      tsTextKey: the row of a text
//   WriteBlobs      tsBlobs: the BLOBs in one transaction, durable
//   ReadBlob        tsBlobs: the BLOB of a key, whole
//   AppendBlobs     tsBlobSweep: each BLOB created and written in pieces
//                   of aPiece bytes (SQLite: a zeroblob of the final size
//                   written piece by piece through incremental BLOB I/O),
//                   all in one transaction, durable
//   WriteBlobsAt    tsBlobSweep: bytes written over existing BLOBs at
//                   offsets inside them, in one transaction, durable
//   IndexScan       tsIntKey, tsTextKey: reads every row in the order of
//                   the shape's key (the integer, the text)
//   DeleteRows      tsIntKey, tsTextKey: deletes the given rows, each
//                   found by the shape's key, in one transaction, durable
//                   when it returns
//   UpdateValue     tsIntKey: the value of the row of a key changed by a
//                   delta, in a transaction of its own, durable when it
//                   returns
// Lookups and scans answer the RowDigest (sum) of what they read, so the
// harness can check that every engine read the same rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/compare/CompareData.h"

struct sqlite3;

namespace quill::bench {

enum class TTableShape { tsHeap, tsIntKey, tsIntKeyTwoIndices, tsTextKey, tsBlobs, tsBlobSweep };

// Bytes written over the BLOB of a key at an offset inside it.
struct TCompareBlobPatch {
  int64_t Key = 0;
  int32_t Offset = 0;
  const uint8_t* Data = nullptr;
  int32_t Size = 0;
};

std::string_view ShapeName(TTableShape aShape);

// Point lookups of one thread on a table that other threads use at the same
// time (its own search state and buffers).
class TCompareReader {
 public:
  virtual ~TCompareReader() = default;
  virtual uint64_t LookupInt(int64_t aKey) = 0;
};

class TCompareEngine {
 public:
  virtual ~TCompareEngine() = default;

  // A new table of aShape in aFolder (existing and empty) whose engine
  // caches at most aCacheMB of data.
  virtual void Open(const std::filesystem::path& aFolder, TTableShape aShape, int32_t aCacheMB) = 0;
  // Ends what a load left running in the background before a read workload
  // is measured (LevelDB's compactions); nothing for the others.
  virtual void Settle() {}
  // Around each pass of reads (lookups, scans, BLOB reads): SQLite runs
  // the pass in one read transaction, so that it measures its B-trees and
  // not the file locking and hot-journal check of a transaction per
  // statement; the others read without a transaction.
  virtual void BeginReads() {}
  virtual void EndReads() {}
  // Blocks read from the table's files so far (cache misses), and of the
  // blocks the read-ahead prepared, those handed out and all of them, and
  // the blocks it deciphered only as far as their head (of a kind the scan
  // does not read); -1 where the engine does not count them.
  struct TBlockReads {
    int64_t Read = -1;
    int64_t AheadUsed = -1;
    int64_t AheadRead = -1;
    int64_t AheadSkipped = -1;
  };
  virtual TBlockReads BlockReads() { return {}; }
  // Closes the table (its folder is removed by the caller).
  virtual void Close() = 0;

  virtual void BulkLoad(const std::vector<TCompareRow>& aRows) = 0;
  virtual void InsertDurable(const TCompareRow& aRow) = 0;
  virtual uint64_t FullScan() = 0;
  // Any operation a driver does not have raises; the harness only calls
  // what the shape allows.
  virtual uint64_t LookupInt(int64_t aKey);
  virtual uint64_t RangeScan(int64_t aFromKey, int32_t aCount);
  virtual uint64_t LookupText(std::string_view aText);
  virtual void WriteBlobs(const std::vector<TCompareBlob>& aBlobs);
  virtual uint64_t ReadBlob(int64_t aKey);
  virtual void AppendBlobs(const std::vector<TCompareBlob>& aBlobs, int32_t aPiece);
  virtual void WriteBlobsAt(const std::vector<TCompareBlobPatch>& aPatches);
  virtual uint64_t IndexScan();
  virtual void DeleteRows(const std::vector<TCompareRow>& aRows);
  virtual void UpdateValue(int64_t aKey, int64_t aDelta);
  // A reader for another thread, while this thread may go on writing
  // (InsertDurable).
  virtual std::unique_ptr<TCompareReader> NewReader();
};

struct TCompareEngineInfo {
  std::string_view Name;
  // The shapes the engine makes now.
  bool (*Supports)(TTableShape aShape);
  std::unique_ptr<TCompareEngine> (*Create)();
};

// QuillDB first; the ratios are QuillDB's time over each other engine's.
const std::vector<TCompareEngineInfo>& CompareEngines();

// The drivers (one source file each).
bool QuillSupports(TTableShape aShape);
std::unique_ptr<TCompareEngine> NewQuillEngine();
// QuillDB's table variants, which take part only in the workloads marked
// for them and are compared with QuillDB's plain table alone: the table
// file encrypted, the records compressed (QuillEngine.cpp).
enum class TQuillVariant { qvPlain, qvEncrypted, qvCompressed };
std::unique_ptr<TCompareEngine> NewQuillEncryptedEngine();
std::unique_ptr<TCompareEngine> NewQuillCompressedEngine();
const std::vector<TCompareEngineInfo>& CompareVariants();
// Opens (creating) the SQLite database file aFile with the comparison's
// settings: the library's defaults (rollback journal, synchronous FULL,
// 4 KB pages), checked, and a cache of aCacheMB. The caller closes it.
sqlite3* OpenCompareSqlite(const std::filesystem::path& aFile, int32_t aCacheMB);
bool SqliteSupports(TTableShape aShape);
std::unique_ptr<TCompareEngine> NewSqliteEngine();
// QuillDB through the server engine's table cursor (QuillCursorEngine.cpp)
// and through the dataset layer's TqvTable (QuillDatasetEngine.cpp), which
// take part in the rows marked for them and are shown beside SQLite and
// QuillDB's storage driver, each layer against the one below it.
bool QuillCursorSupports(TTableShape aShape);
std::unique_ptr<TCompareEngine> NewQuillCursorEngine();
bool QuillDatasetSupports(TTableShape aShape);
std::unique_ptr<TCompareEngine> NewQuillDatasetEngine();
// The server cursor first, then the dataset layer.
const std::vector<TCompareEngineInfo>& CompareCursorEngines();
bool LevelDbSupports(TTableShape aShape);
std::unique_ptr<TCompareEngine> NewLevelDbEngine();

}  // namespace quill::bench
