// The engine workload of the storage fault campaigns: a folder of real
// tables ("QV!2" files, made and opened the way the server engine does it:
// dictionary in the "DICT" stream, then the record, indices and
// auto-increment engines it names), transactions that drive every engine
// through its own interface, a model of the state each committed
// transaction leaves, and a structural check of every engine's blocks.
//
// The tables (Tables()):
//   "kunden.qv1"   static records, BLOBs of the simple engine (chains of
//                  blocks)
//   "notizen.qv1"  variable records compressed by "Smart", texts of many
//                  lengths (records that grow move their data and leave a
//                  forwarding segment), 8 KB blocks, BLOBs of the segmented
//                  engine (trees of heap segments)
//   "geheim.qv1"   static records, encrypted by "ft4jGfqqqii" with a
//                  password, segmented BLOBs
// Each has the fields Nr (Int32), Nummer (AutoInc), Name (long string),
// Text and Anlage (BLOB), the indices "ByNr" (unique), "ByName"
// (duplicates; keys long enough that a few dozen rows split a leaf) and
// "ByNummer" (unique, over the auto-increment field), an auto-increment
// counter, and named streams.
//
// A transaction is a list of operations (TOp): rows inserted, deleted or
// changed (by Nr, several at a stride), streams written or deleted, nested
// levels begun, committed and rolled back. Rows are found through "ByNr";
// every insert takes the next auto-increment value. A row's BLOB is
// created with it, rewritten in place and cut shorter, created or deleted
// when the row changes, and deleted with the row. The model applies the
// same list: what a rolled-back level did is gone, the auto-increment
// counter included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "tests/engine/storage/StorageTestSupport.h"

namespace quill::test::workload {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Tables

struct TTableSpec {
  std::string Name;
  bool Variable = false;        // variable records (else static)
  bool Compressed = false;      // variable records compressed by "Smart"
  std::u16string Password;      // encrypted by "ft4jGfqqqii" when not empty
  int32_t NameUnits = 0;        // characters of Name
  int32_t TextUnits = 0;        // characters of Text
  uint8_t BlockSizeIndex = 0;   // at least (the dictionary may raise it)
  std::u16string BlobEngine;    // the engine of the BLOB field
};
const std::vector<TTableSpec>& Tables();

// Field and index numbers of every workload table.
inline constexpr int32_t kFieldNr = 0;
inline constexpr int32_t kFieldNummer = 1;
inline constexpr int32_t kFieldName = 2;
inline constexpr int32_t kFieldText = 3;
inline constexpr int32_t kFieldAnlage = 4;
inline constexpr int32_t kIndexByNr = 1;
inline constexpr int32_t kIndexByName = 2;
inline constexpr int32_t kIndexByNummer = 3;

// The names the workload gives its streams.
const std::vector<std::u16string>& StreamNames();

// ---------------------------------------------------------------------------
// Model

struct TRow {
  uint32_t Nummer = 0;      // the auto-increment value it was given
  uint32_t Seed = 0;        // makes Name and Text
  uint32_t TextLength = 0;  // characters of Text
  uint32_t BlobLength = 0;  // bytes of the BLOB (of Seed); 0: none, the field NULL
  bool operator==(const TRow&) const = default;
};

struct TStreamContent {
  uint32_t Seed = 0;
  uint32_t Length = 0;
  bool operator==(const TStreamContent&) const = default;
};

struct TTableModel {
  std::map<int32_t, TRow> Rows;
  uint32_t AutoInc = 0;  // the last value handed out
  std::map<std::u16string, TStreamContent> Streams;
  bool operator==(const TTableModel&) const = default;
};
using TModel = std::vector<TTableModel>;
TModel InitialModel();

enum class TOpKind : uint8_t {
  okInsert,        // rows Nr, Nr + Stride, ... (Count of them), row i with Seed + i
  okDelete,        // rows Nr, Nr + Stride, ...
  okModify,        // rows Nr, Nr + Stride, ... get Seed + i, a new text and BLOB length
  okWriteStream,   // stream Stream gets Length bytes of Seed
  okDeleteStream,  // stream Stream goes
  okBegin,         // a nested level
  okCommitLevel,   // the nested level into the one below
  okRollbackLevel, // the nested level undone
};

struct TOp {
  TOpKind Kind = TOpKind::okInsert;
  int Table = 0;
  int32_t Nr = 0;
  int32_t Count = 1;
  int32_t Stride = 1;
  uint32_t Seed = 0;
  uint32_t Length = 0;  // text length of the first row / stream length
  std::u16string Stream{};
  uint32_t Blob = 0;    // BLOB length of the first row (0: rows without BLOB)
};
using TTransaction = std::vector<TOp>;

TOp Insert(int aTable, int32_t aNr, int32_t aCount, uint32_t aSeed, uint32_t aLength = 0, int32_t aStride = 1,
           uint32_t aBlob = 0);
TOp Delete(int aTable, int32_t aNr, int32_t aCount = 1, int32_t aStride = 1);
TOp Modify(int aTable, int32_t aNr, int32_t aCount, uint32_t aSeed, uint32_t aLength = 0, int32_t aStride = 1,
           uint32_t aBlob = 0);
TOp WriteStream(int aTable, std::u16string aName, uint32_t aSeed, uint32_t aLength);
TOp DeleteStream(int aTable, std::u16string aName);
TOp Begin();
TOp CommitLevel();
TOp RollbackLevel();

// The text length of row i of an insert or change (within the table's
// Text), and its BLOB length (0 without; every fourth row has one).
uint32_t RowTextLength(const TTableSpec& aSpec, const TOp& aOp, int32_t aIndex);
uint32_t RowBlobLength(const TOp& aOp, int32_t aIndex);

// The model after aTransaction; a transaction that does not fit the model
// (a row inserted twice, a missing row, levels that do not pair) raises
// std::logic_error.
TModel Apply(const TModel& aModel, const TTransaction& aTransaction);

// The fixed transactions of the crash and failure campaigns: every table
// changed, several in one commit; leaves split and merge in "ByName";
// records that grow and move; streams written, rewritten shorter and
// deleted (enough freed blocks to fill a free-block map block and take it
// back); nested levels committed and rolled back, two deep. aShort keeps
// the first few.
std::vector<TTransaction> FixedTransactions(bool aShort = false);
// Transaction aNumber (from 1) of the random work of aSeed, made against
// the model it starts from: the same seed, number and model give the same
// transaction in every process.
TTransaction RandomTransaction(uint64_t aSeed, uint32_t aNumber, const TModel& aModel);
// The model after random transactions 1 .. aCount of aSeed.
TModel RandomModel(uint64_t aSeed, uint32_t aCount);

// The row and stream counts of a model, for failure messages.
std::string Describe(const TModel& aModel);

// ---------------------------------------------------------------------------
// Database

// What the engines read of a table's committed state: records by Nr (the
// stored form), their BLOBs, the record count, the auto-increment counter
// and the workload's streams.
struct TTableState {
  std::map<int32_t, std::vector<uint8_t>> Records;
  std::map<int32_t, std::string> Blobs;
  bool Twice = false;  // a Nr walked twice
  int32_t Count = -1;
  uint32_t AutoInc = 0;
  std::map<std::u16string, std::string> Streams;
};
struct TState {
  std::vector<TTableState> Tables;
};

// A table opened with its engines.
struct TTable {
  TFilePtr File;
  std::unique_ptr<TqvBlockAccess> Access;
  TqvItemPtr<TqvServerDataDict> Dict;
  TqvStreamEnginePtr Streams;
  TqvRecordEnginePtr Records;
  TqvIndicesEnginePtr Indices;
  TqvAutoIncEnginePtr AutoInc;
  TqvBlobEnginePtr Blobs;
  // Engines first, then the block access, then the file.
  void Close();
};

// The workload's tables of a folder, opened as a server opens them, with a
// buffer manager of their own.
class TWorkloadDatabase {
 public:
  // With aNoCache the cache has no room: every image that can go is dropped
  // or spilled to the temporary storage as soon as it is released.
  explicit TWorkloadDatabase(fs::path aDir, bool aNoCache = false);
  // The tables go first, then the buffer manager.
  ~TWorkloadDatabase();
  TWorkloadDatabase(const TWorkloadDatabase&) = delete;
  TWorkloadDatabase& operator=(const TWorkloadDatabase&) = delete;

  // Creates the folder's tables, empty.
  static void Create(const fs::path& aDir);

  // Runs aTransaction the way the server does: one transaction with a
  // journal engine of aJournalClass writing journal aJournal, the
  // operations, then the outermost commit. Any failure rolls every level
  // back and propagates (an index refusal as EqvBaseException with its
  // code).
  void Run(const TTransaction& aTransaction, const TqvJournalEngineClass& aJournalClass, uint32_t aJournal);

  // The committed state as the engines read it.
  TState Read();
  // Empty when aState holds exactly the content of aModel (every record
  // byte for byte, BLOB numbers aside, every BLOB, the record count, the
  // counter, the streams); else the first difference.
  std::string Difference(const TState& aState, const TModel& aModel);
  std::string Difference(const TModel& aModel);
  // Every engine's structure against its blocks: empty when sound, else
  // the first fault found. Each block but block 0 belongs to exactly one
  // owner: the free-block array and map (blocks "DEAD", owner 0); the
  // static record chain (links both ways, bitmaps, free-slot chains, the
  // list of blocks with room, the counts) or the heap chain (segments
  // inside the block and apart, forwarding segments paired with moved
  // bodies, the heap map listing exactly the blocks with room and their
  // free space, the counts); the indices header block and every B*-tree
  // (BstarTreeChecker, no rebuild mark, one entry per record with its key);
  // the stream chains ("DICT", the directory, each named stream); the
  // BLOB engine's storage (CheckBlobStorage), whose blocks are told apart
  // by their owner. With aIndexNodes, the node count of each index per
  // table.
  std::string Check(std::vector<std::vector<int32_t>>* aIndexNodes = nullptr);

  TqvBufferManager& Manager() const noexcept { return *fManager; }
  TTable& Table(size_t aTable) { return fTables.at(aTable); }
  // Some table file takes no further commits until its folder is recovered.
  bool AnyNeedsRecovery() const;
  std::u16string JournalName(uint32_t aJournal) const;

 private:
  void Execute(TqvBaseTransaction* aTransaction, const TOp& aOp);
  TqvRefNr Find(TqvBaseTransaction* aTransaction, size_t aTable, int32_t aNr);
  void FlushHeaps(TqvBaseTransaction* aTransaction);

  fs::path fDir;
  std::unique_ptr<TqvBufferManager, TqvFreeObject> fManager;
  std::vector<TTable> fTables;
};

// The record of row aNr as the workload stores it, its BLOB field holding
// aBlob when the row has a BLOB.
std::vector<uint8_t> RecordOf(TqvFieldsDescriptor* aFields, const TTableSpec& aSpec, int32_t aNr, const TRow& aRow,
                              TqvBlobNr aBlob = 0);
// The bytes of a stream, and of a row's BLOB.
std::string StreamBytes(const TStreamContent& aContent);
std::string BlobBytes(const TRow& aRow);

}  // namespace quill::test::workload
