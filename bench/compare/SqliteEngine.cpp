// SQLite (the system's libsqlite3) with its default settings: rollback
// journal (journal_mode DELETE), synchronous FULL, 4 KB pages. Only the
// cache size is set, to the comparison's. Open checks the defaults, so a
// library built with other defaults is noticed rather than measured.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench/compare/CompareEngine.h"

namespace quill::bench {
namespace {

std::string PragmaValue(sqlite3* aDb, const char* aName)
{
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(aDb, (std::string("PRAGMA ") + aName).c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  // Finalizing a null statement does nothing, so this also covers a failed prepare.
  sqlite3_finalize(statement);
  return value;
}

}  // namespace

// The caller owns the returned connection and must close it; on a throw it is already closed here.
// The cache size is computed in 64 bits: 64 MB becomes cache_size=-65536.
sqlite3* OpenCompareSqlite(const std::filesystem::path& aFile, int32_t aCacheMB)
{
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(aFile.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite can hand back a connection even when opening fails. Its message belongs to that
    // connection, so it is copied before the close; a null connection means there was no memory
    // for one.
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("SQLite: " + message);
  }
  // A negative cache size counts KiB.
  sqlite3_exec(db, ("PRAGMA cache_size=-" + std::to_string(int64_t(aCacheMB) * 1024)).c_str(), nullptr, nullptr,
               nullptr);
  // Values are compared as the text SQLite reports: the journal mode as a lower-case name, but
  // synchronous as a number, where 2 is FULL.
  const std::pair<const char*, const char*> defaults[] = {
      {"journal_mode", "delete"}, {"synchronous", "2"}, {"page_size", "4096"}};
  for (const auto& [name, expected] : defaults) {
    const std::string value = PragmaValue(db, name);
    if (value != expected) {
      sqlite3_close(db);
      throw std::runtime_error(std::string("SQLite: ") + name + " is " + value + ", not the default " + expected);
    }
  }
  return db;
}

namespace {

// Open creates one table for the shape and prepares its statements once; the other methods only
// bind, step and reset them. Each run must end with a reset, so that the statement can be bound
// again and its implicit transaction can finish.
class TSqliteEngine : public TCompareEngine {
 public:
  ~TSqliteEngine() override { Close(); }

  void Open(const std::filesystem::path& aFolder, TTableShape aShape, int32_t aCacheMB) override
  {
    // The CREATE statements below have no IF NOT EXISTS, so the folder must not already hold a
    // compare.db with these tables.
    fDb = OpenCompareSqlite(aFolder / "compare.db", aCacheMB);
    switch (aShape) {
      case TTableShape::tsHeap:
        // Without a key or index, a search by k or s has to walk the whole table.
        Exec("CREATE TABLE t(k INTEGER NOT NULL, v INTEGER NOT NULL, s TEXT NOT NULL)");
        break;
      case TTableShape::tsIntKey:
        // INTEGER PRIMARY KEY makes k the rowid itself, so the table's own tree is ordered by k
        // and no separate index is needed.
        Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER NOT NULL, s TEXT NOT NULL)");
        break;
      case TTableShape::tsIntKeyTwoIndices:
        Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER NOT NULL, s TEXT NOT NULL)");
        Exec("CREATE INDEX t_v ON t(v)");
        Exec("CREATE INDEX t_s ON t(s)");
        break;
      case TTableShape::tsTextKey:
        // UNIQUE makes SQLite keep an index on s, which serves the lookups, deletes and ordered
        // scan by text.
        Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER NOT NULL, s TEXT NOT NULL UNIQUE)");
        break;
      case TTableShape::tsBlobs:
      case TTableShape::tsBlobSweep:
        // Here k must be the rowid too, because OpenBlob passes the key as the rowid.
        Exec("CREATE TABLE b(k INTEGER PRIMARY KEY, data BLOB NOT NULL)");
        break;
    }
    // The page size is fixed once the first table exists.
    ExpectPragma("page_size", "4096");
    if (aShape == TTableShape::tsBlobs || aShape == TTableShape::tsBlobSweep) {
      // fInsert and fLookup hold different SQL for the blob shapes, so Insert and LookupInt suit
      // only table t, and WriteBlobs, AppendBlobs and ReadBlob only table b. The remaining
      // statements stay null for blobs.
      fInsert = Prepare("INSERT INTO b(k, data) VALUES(?, ?)");
      fLookup = Prepare("SELECT data FROM b WHERE k = ?");
    } else {
      fInsert = Prepare("INSERT INTO t(k, v, s) VALUES(?, ?, ?)");
      fScan = Prepare("SELECT k, v, s FROM t");
      fLookup = Prepare("SELECT k, v, s FROM t WHERE k = ?");
      fRange = Prepare("SELECT k, v, s FROM t WHERE k >= ? ORDER BY k LIMIT ?");
      fLookupText = Prepare("SELECT k, v, s FROM t WHERE s = ?");
      fUpdate = Prepare("UPDATE t SET v = v + ? WHERE k = ?");
      if (aShape == TTableShape::tsTextKey) {
        fIndexScan = Prepare("SELECT k, v, s FROM t ORDER BY s");
        fDelete = Prepare("DELETE FROM t WHERE s = ?");
      } else {
        fIndexScan = Prepare("SELECT k, v, s FROM t ORDER BY k");
        fDelete = Prepare("DELETE FROM t WHERE k = ?");
      }
      // DeleteRows reads the shape to bind the parameter type that its prepared DELETE expects.
      fShape = aShape;
    }
  }

  // Inside one transaction the read lock is kept from the first read until the COMMIT; otherwise
  // each lookup would take and release it on its own.
  void BeginReads() override { Exec("BEGIN"); }
  void EndReads() override { Exec("COMMIT"); }

  // Statements go first, since sqlite3_close refuses a connection that still has unfinalized ones.
  // Those never prepared are null and harmless to finalize, and clearing the pointers lets the
  // destructor call this again after an explicit Close.
  void Close() override
  {
    for (sqlite3_stmt** statement :
         {&fInsert, &fScan, &fLookup, &fRange, &fLookupText, &fIndexScan, &fDelete, &fUpdate}) {
      sqlite3_finalize(*statement);
      *statement = nullptr;
    }
    if (fDb) {
      sqlite3_close(fDb);
      fDb = nullptr;
    }
  }

  // The explicit transaction suspends autocommit, so the whole load is made durable by one commit
  // instead of one per row.
  void BulkLoad(const std::vector<TCompareRow>& aRows) override
  {
    Exec("BEGIN");
    for (const TCompareRow& row : aRows)
      Insert(row);
    Exec("COMMIT");
  }

  void InsertDurable(const TCompareRow& aRow) override
  {
    // Autocommit: the statement is its own transaction.
    Insert(aRow);
  }

  // Row digests are added modulo 2^64, so the result does not depend on the order in which the
  // rows arrive.
  uint64_t FullScan() override
  {
    uint64_t digest = 0;
    while (Step(fScan))
      digest += RowOf(fScan);
    sqlite3_reset(fScan);
    return digest;
  }

  // A missing key gives 0. Only the first match is read, which matters for the heap shape, where k
  // may repeat.
  uint64_t LookupInt(int64_t aKey) override
  {
    sqlite3_bind_int64(fLookup, 1, aKey);
    uint64_t digest = Step(fLookup) ? RowOf(fLookup) : 0;
    sqlite3_reset(fLookup);
    return digest;
  }

  // With keys 1 to 10, a start of 4 and a count of 3 reads rows 4, 5 and 6. A start that is not
  // present begins at the next higher key, and the end of the table gives fewer rows.
  uint64_t RangeScan(int64_t aFromKey, int32_t aCount) override
  {
    sqlite3_bind_int64(fRange, 1, aFromKey);
    sqlite3_bind_int(fRange, 2, aCount);
    uint64_t digest = 0;
    while (Step(fRange))
      digest += RowOf(fRange);
    sqlite3_reset(fRange);
    return digest;
  }

  uint64_t LookupText(std::string_view aText) override
  {
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy. They need to live only
    // until the reset below, as the next call binds anew before stepping.
    sqlite3_bind_text(fLookupText, 1, aText.data(), int(aText.size()), SQLITE_STATIC);
    uint64_t digest = Step(fLookupText) ? RowOf(fLookupText) : 0;
    sqlite3_reset(fLookupText);
    return digest;
  }

  uint64_t IndexScan() override
  {
    uint64_t digest = 0;
    while (Step(fIndexScan))
      digest += RowOf(fIndexScan);
    sqlite3_reset(fIndexScan);
    return digest;
  }

  // Each row must match exactly one stored row: a key that is absent, listed twice or stored twice
  // in a heap changes 0 or 2 rows and throws.
  void DeleteRows(const std::vector<TCompareRow>& aRows) override
  {
    Exec("BEGIN");
    for (const TCompareRow& row : aRows) {
      if (fShape == TTableShape::tsTextKey)
        sqlite3_bind_text(fDelete, 1, row.Text.data(), int(row.Text.size()), SQLITE_STATIC);
      else
        sqlite3_bind_int64(fDelete, 1, row.Key);
      Done(fDelete);
      if (sqlite3_changes(fDb) != 1)
        throw std::runtime_error("SQLite: a row to delete was not found");
    }
    Exec("COMMIT");
  }

  void WriteBlobs(const std::vector<TCompareBlob>& aBlobs) override
  {
    Exec("BEGIN");
    for (const TCompareBlob& blob : aBlobs) {
      sqlite3_bind_int64(fInsert, 1, blob.Key);
      sqlite3_bind_blob(fInsert, 2, blob.Data, blob.Size, SQLITE_STATIC);
      Done(fInsert);
    }
    Exec("COMMIT");
  }

  // SQLite cannot grow a BLOB in place: a zeroblob of the final size is
  // inserted and written piece by piece through incremental BLOB I/O.
  void AppendBlobs(const std::vector<TCompareBlob>& aBlobs, int32_t aPiece) override
  {
    Exec("BEGIN");
    for (const TCompareBlob& blob : aBlobs) {
      sqlite3_bind_int64(fInsert, 1, blob.Key);
      sqlite3_bind_zeroblob(fInsert, 2, blob.Size);
      Done(fInsert);
      sqlite3_blob* handle = OpenBlob(blob.Key);
      // For a blob of 10 bytes and pieces of 4, this writes 4 bytes at 0, 4 at 4 and 2 at 8.
      // aPiece must be positive for the loop to advance.
      for (int32_t at = 0; at < blob.Size; at += aPiece)
        CheckBlob(handle, sqlite3_blob_write(handle, blob.Data + at, std::min(aPiece, blob.Size - at), at));
      sqlite3_blob_close(handle);
    }
    Exec("COMMIT");
  }

  // Incremental I/O overwrites bytes in place and cannot change a blob's size, so a patch reaching
  // past the end fails and throws.
  void WriteBlobsAt(const std::vector<TCompareBlobPatch>& aPatches) override
  {
    Exec("BEGIN");
    for (const TCompareBlobPatch& patch : aPatches) {
      sqlite3_blob* handle = OpenBlob(patch.Key);
      CheckBlob(handle, sqlite3_blob_write(handle, patch.Data, patch.Size, patch.Offset));
      sqlite3_blob_close(handle);
    }
    Exec("COMMIT");
  }

  void UpdateValue(int64_t aKey, int64_t aDelta) override
  {
    // Autocommit: the statement is its own transaction.
    sqlite3_bind_int64(fUpdate, 1, aDelta);
    sqlite3_bind_int64(fUpdate, 2, aKey);
    Done(fUpdate);
    if (sqlite3_changes(fDb) != 1)
      throw std::runtime_error("SQLite: a row to update was not found");
  }

  uint64_t ReadBlob(int64_t aKey) override
  {
    sqlite3_bind_int64(fLookup, 1, aKey);
    uint64_t digest = 0;
    if (Step(fLookup))
      digest = BlobDigest(static_cast<const uint8_t*>(sqlite3_column_blob(fLookup, 0)),
                          sqlite3_column_bytes(fLookup, 0));
    sqlite3_reset(fLookup);
    return digest;
  }

 private:
  // Opens the row's data column for writing (the flag 1). The caller closes the handle; a key
  // without a row throws.
  sqlite3_blob* OpenBlob(int64_t aKey)
  {
    sqlite3_blob* handle = nullptr;
    Check(sqlite3_blob_open(fDb, "main", "b", "data", aKey, 1, &handle));
    return handle;
  }
  // Closes the handle before throwing, because the caller's own close is then skipped.
  void CheckBlob(sqlite3_blob* aHandle, int aResult)
  {
    if (aResult != SQLITE_OK) {
      sqlite3_blob_close(aHandle);
      Check(aResult);
    }
  }
  void Check(int aResult)
  {
    if (aResult != SQLITE_OK)
      throw std::runtime_error(std::string("SQLite: ") + (fDb ? sqlite3_errmsg(fDb) : sqlite3_errstr(aResult)));
  }
  void Exec(const std::string& aSql) { Check(sqlite3_exec(fDb, aSql.c_str(), nullptr, nullptr, nullptr)); }
  sqlite3_stmt* Prepare(const char* aSql)
  {
    sqlite3_stmt* statement = nullptr;
    Check(sqlite3_prepare_v2(fDb, aSql, -1, &statement, nullptr));
    return statement;
  }
  // True means a row is ready to read, false that the statement has finished. It does not reset,
  // so callers do that once they have read the columns.
  bool Step(sqlite3_stmt* aStatement)
  {
    int result = sqlite3_step(aStatement);
    if (result == SQLITE_ROW)
      return true;
    if (result != SQLITE_DONE)
      Check(result);
    return false;
  }
  // For statements that return no rows. The reset comes before the check, so a failed statement is
  // not left active when the exception leaves.
  void Done(sqlite3_stmt* aStatement)
  {
    int result = sqlite3_step(aStatement);
    sqlite3_reset(aStatement);
    if (result != SQLITE_DONE)
      Check(result);
  }
  void ExpectPragma(const char* aName, const char* aValue)
  {
    sqlite3_stmt* statement = Prepare((std::string("PRAGMA ") + aName).c_str());
    std::string value = Step(statement) ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) : "";
    sqlite3_finalize(statement);
    if (value != aValue)
      throw std::runtime_error(std::string("SQLite: ") + aName + " is " + value + ", not the default " + aValue);
  }
  void Insert(const TCompareRow& aRow)
  {
    sqlite3_bind_int64(fInsert, 1, aRow.Key);
    sqlite3_bind_int64(fInsert, 2, aRow.Value);
    sqlite3_bind_text(fInsert, 3, aRow.Text.data(), int(aRow.Text.size()), SQLITE_STATIC);
    Done(fInsert);
  }
  // Expects the columns in the order k, v, s. The text is fetched before its byte count, so that
  // the count belongs to that form, and is digested before the next step or reset invalidates the
  // pointer.
  static uint64_t RowOf(sqlite3_stmt* aStatement)
  {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(aStatement, 2));
    return RowDigest(sqlite3_column_int64(aStatement, 0), sqlite3_column_int64(aStatement, 1),
                     std::string_view(text, size_t(sqlite3_column_bytes(aStatement, 2))));
  }

  sqlite3* fDb = nullptr;
  sqlite3_stmt* fInsert = nullptr;
  sqlite3_stmt* fScan = nullptr;
  sqlite3_stmt* fLookup = nullptr;
  sqlite3_stmt* fRange = nullptr;
  sqlite3_stmt* fLookupText = nullptr;
  sqlite3_stmt* fIndexScan = nullptr;
  sqlite3_stmt* fDelete = nullptr;
  sqlite3_stmt* fUpdate = nullptr;
  TTableShape fShape = TTableShape::tsHeap;
};

}  // namespace

bool SqliteSupports(TTableShape)
{
  return true;
}

std::unique_ptr<TCompareEngine> NewSqliteEngine()
{
  return std::make_unique<TSqliteEngine>();
}

}  // namespace quill::bench
