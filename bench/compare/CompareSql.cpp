// SQL statements of the real engine beside SQLite's prepared statements, on
// the same generated data in the same run. Each workload has two rows,
// "CompareSql/<workload>/<size>/QuillDB" and ".../SQLite" (in that order):
// each prepares the statement once, then executes it a fixed number of
// times (with new parameter values where it has parameters) and reads every
// column of every result row: ours through the server statement and its
// result cursor's record buffer, SQLite's through sqlite3_step and
// sqlite3_column_*. The SQLite row checks that row counts and a checksum
// over the values read agree with ours, else it fails. The counters give
// microseconds per execution and, on the SQLite row, the ratio QuillDB /
// SQLite (below 1.0: ours is faster); the same figures are printed as a
// line per workload and once more as a table after the run.
//
// "prepare_corpus" prepares (and frees) the first 10,000 SELECTs of the
// random file of the SQL conformance corpus (../shared/sqllogictest beside
// the source tree, read in place) against the tables the file creates,
// without executing them; only the SELECTs both engines prepare count.
//
// Data (both engines, files in a folder of their own in /dev/shm where it
// can be written):
//   t(id primary key, a indexed, b, g, c text) with N rows: a and b are two
//     permutations of 0..N-1, g = id % 100, c = "x" + id;
//   s(k primary key, v text) with S rows and big(id primary key, k indexed,
//     w) with 10 x S rows, big.k = id * 7919 % (S * 4 / 5): each of 80 % of
//     the keys of s meets about 12 rows of big, 20 % meet none (LEFT join);
//     s0 and big0 hold the same rows without any index or key;
//   c1 ... c64 (aN, bN, xN) with 10 rows each, no index or key: aN = 1..10,
//     bN a permutation of it; "join_chain/<n>" joins the first n of them
//     through "bN = aN+1" (FROM and WHERE in scrambled orders; 10 rows);
//   t1(a) and t2(x, y) with 80 rows for "correlated_nested/80", an
//     aggregate sub-query in the WHERE clause whose own IN sub-query reads
//     both outer tables.
// SQLite is opened as the storage comparison opens it (OpenCompareSqlite:
// 4 KB pages, the rollback journal, synchronous FULL) with the cache size
// our engine gets as its memory limit.
//
// Join strategies of ours: "planner" lets the row builder choose; "hash"
// forces the hash join, "merge" the merge join, "index" the planned nested loops (key reads through
// an index where the planner finds or makes one) and "nested" the plain
// nested loop (the statement hint #I-). SQLite always runs its own plan.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <unistd.h>

#include "bench/compare/CompareEngine.h"
#include "bench/compare/CompareSql.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/engine/sql/front/SqlCorpusFiles.h"
#include "tests/engine/sql/engine/SqlStreamText.h"

namespace quill::bench {
namespace {

constexpr int32_t kCacheMB = 64;

std::filesystem::path NewFolder(const std::string& aName)
{
  std::error_code error;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, error) || access(base.c_str(), W_OK) != 0)
    base = std::filesystem::temp_directory_path();
  std::filesystem::path folder = base / ("quill_query_bench_" + aName + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directories(folder);
  return folder;
}

// What one execution read: rows and a sum over every value (integers and
// reals by value, texts by length).
struct TRead {
  int64_t Rows = 0;
  double Sum = 0;
  void Add(const TRead& aOther)
  {
    Rows += aOther.Rows;
    Sum += aOther.Sum;
  }
  bool operator==(const TRead& aOther) const
  {
    return Rows == aOther.Rows && std::fabs(Sum - aOther.Sum) <= 1e-9 * std::max(1.0, std::fabs(Sum));
  }
};

// A row of generated data: the values of one INSERT.
using TValues = std::vector<std::variant<int32_t, std::string>>;

// ---- our engine -------------------------------------------------------------

// Adds one field of a result record to aRead.
void AddField(const TqvFieldsDescriptor& aFields, int32_t aIndex, const uint8_t* aRecord, TRead& aRead)
{
  const uint8_t* data = nullptr;
  uint16_t length = 0;
  TqvFieldType type = qvtBoolean;
  if (!aFields.GetRecordFieldBuffer(aIndex, aRecord, data, length, type) || !data)
    return;
  auto integer = [&](int aBytes) {
    uint64_t value = 0;
    for (int i = 0; i < aBytes; ++i)
      value |= uint64_t(data[i]) << (8 * i);
    return value;
  };
  switch (type) {
    case qvtInt8:
      aRead.Sum += int8_t(integer(1));
      break;
    case qvtInt16:
      aRead.Sum += int16_t(integer(2));
      break;
    case qvtInt32:
      aRead.Sum += int32_t(integer(4));
      break;
    case qvtInt64:
      aRead.Sum += double(int64_t(integer(8)));
      break;
    case qvtByte:
    case qvtWord16:
    case qvtWord32:
    case qvtAutoInc:
      aRead.Sum += double(integer(type == qvtByte ? 1 : type == qvtWord16 ? 2 : 4));
      break;
    case qvtWideString: {
      const auto* units = data;
      size_t count = 0;
      while (count * 2 + 1 < length && (units[count * 2] | units[count * 2 + 1]) != 0)
        ++count;
      aRead.Sum += double(count);
      break;
    }
    case qvtNullString: {
      size_t count = 0;
      while (count < length && data[count] != 0)
        ++count;
      aRead.Sum += double(count);
      break;
    }
    default: {
      platform::Variant value;
      const_cast<TqvFieldsDescriptor&>(aFields).GetRecordFieldValue(aRecord, aIndex, value);
      aRead.Sum += value.AsDouble();
    }
  }
}

class TQuillDb {
 public:
  explicit TQuillDb(const std::string& aName) : fFolder(NewFolder(aName + "_quill"))
  {
    fSql.reset(platform::Create<TqvSqlEngine>());
    fEngine.reset(platform::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(kCacheMB);
    fEngine->SetTempStoreSize(0);
    fEngine->SetOptions(0);
    fEngine->SetSqlEngine(fSql.get());
    fEngine->Open();
    fEngine->SessionOpen(fSession, u"bench", u"", u"127.0.0.1", 0);
    if (!fSession ||
        fSession->DatabaseOpen(fDatabase, u"Path", platform::Utf8ToUtf16(fFolder.string()) + u"/", nullptr, 2, 1, 0) !=
            0)
      throw std::runtime_error("our engine opens no database");
  }
  ~TQuillDb()
  {
    fEngine.reset();
    fSql.reset();
    std::error_code error;
    std::filesystem::remove_all(fFolder, error);
  }
  TQuillDb(const TQuillDb&) = delete;
  TQuillDb& operator=(const TQuillDb&) = delete;

  // A prepared statement, freed with the object.
  class TStatement {
   public:
    TStatement(TQuillDb& aDb, const std::string& aText)
    {
      TqvAbstractStatement* statement = nullptr;
      if (aDb.fDatabase->StatementAlloc(statement, 0) != 0 || !statement)
        throw std::runtime_error("our engine allocates no statement");
      fStatement = dynamic_cast<TqvSqlStatement*>(statement);
      platform::TMemoryStream errors;
      if (fStatement->Prepare(0, platform::Utf8ToUtf16(aText), &errors) != 0) {
        const std::string message = test::SqlStreamText(errors);
        fStatement->Free();
        throw std::runtime_error("ours cannot prepare \"" + aText + "\": " + message);
      }
    }
    ~TStatement() { fStatement->Free(); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    void SetParams(const std::vector<int32_t>& aValues)
    {
      if (fParams.size() != aValues.size()) {
        fParams.assign(aValues.size(), {});
        for (auto& param : fParams) {
          param.Kind = 1;
          param.FieldType = qvtInt32;
          param.Value.resize(4);
        }
      }
      for (size_t p = 0; p < aValues.size(); ++p)
        for (int i = 0; i < 4; ++i)
          fParams[p].Value[static_cast<size_t>(i)] = uint8_t(uint32_t(aValues[p]) >> (8 * i));
      if (fStatement->SetParams(&fParams, nullptr) != 0)
        throw std::runtime_error("ours refuses the parameters");
    }
    void SetValues(const TValues& aValues)
    {
      fParams.assign(aValues.size(), {});
      for (size_t p = 0; p < aValues.size(); ++p) {
        fParams[p].Kind = 1;
        if (const auto* number = std::get_if<int32_t>(&aValues[p])) {
          fParams[p].FieldType = qvtInt32;
          fParams[p].Value.resize(4);
          for (int i = 0; i < 4; ++i)
            fParams[p].Value[static_cast<size_t>(i)] = uint8_t(uint32_t(*number) >> (8 * i));
        } else {
          const std::u16string text = platform::Utf8ToUtf16(std::get<std::string>(aValues[p]));
          fParams[p].FieldType = qvtWideString;
          fParams[p].Value.assign(reinterpret_cast<const uint8_t*>(text.data()),
                                  reinterpret_cast<const uint8_t*>(text.data() + text.size()));
        }
      }
      if (fStatement->SetParams(&fParams, nullptr) != 0)
        throw std::runtime_error("ours refuses the parameters");
    }
    // Runs the statement; with aQuery every row of the result is read.
    TRead Run(bool aQuery, uint8_t aLiveMode = 0)
    {
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      if (fStatement->Exec(cursor, aLiveMode, &result) != 0) {
        if (cursor)
          cursor->Free();
        throw std::runtime_error("ours fails: " + test::SqlStreamText(result));
      }
      TRead read;
      if (aQuery) {
        if (!cursor)
          throw std::runtime_error("ours gives no result cursor");
        const TqvFieldsDescriptor& fields = *cursor->GetDictionary()->GetFieldsDescriptor();
        fBuffer.resize(static_cast<size_t>(fields.GetRecordLength()));
        const int32_t count = fields.GetFieldCount();
        TqvErrorCode code = cursor->SetToBegin();
        while (code == 0 && (code = cursor->RecordGetNext(0, fBuffer.data())) == 0) {
          ++read.Rows;
          for (int32_t i = 0; i < count; ++i)
            AddField(fields, i, fBuffer.data(), read);
        }
        if (code != qvErrEOF) {
          cursor->Free();
          throw std::runtime_error("ours fails reading the result: " + std::to_string(code));
        }
      }
      if (cursor)
        cursor->Free();
      return read;
    }

   private:
    TqvSqlStatement* fStatement = nullptr;
    TqvSqlParamList fParams;
    std::vector<uint8_t> fBuffer;
  };

  void Exec(const std::string& aText) { TStatement(*this, aText).Run(false); }

 private:
  std::filesystem::path fFolder;
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> fSql;
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> fEngine;
  TqvAbstractSession* fSession = nullptr;
  TqvAbstractDatabase* fDatabase = nullptr;
};

// ---- SQLite -----------------------------------------------------------------

class TSqliteDb {
 public:
  explicit TSqliteDb(const std::string& aName) : fFolder(NewFolder(aName + "_sqlite"))
  {
    fDb = OpenCompareSqlite(fFolder / "bench.db", kCacheMB);
  }
  ~TSqliteDb()
  {
    sqlite3_close(fDb);
    std::error_code error;
    std::filesystem::remove_all(fFolder, error);
  }
  TSqliteDb(const TSqliteDb&) = delete;
  TSqliteDb& operator=(const TSqliteDb&) = delete;

  void Exec(const std::string& aText)
  {
    char* message = nullptr;
    if (sqlite3_exec(fDb, aText.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "";
      sqlite3_free(message);
      throw std::runtime_error("SQLite fails \"" + aText + "\": " + text);
    }
  }

  class TStatement {
   public:
    TStatement(TSqliteDb& aDb, const std::string& aText) : fDb(aDb.fDb)
    {
      if (sqlite3_prepare_v2(fDb, aText.c_str(), -1, &fStatement, nullptr) != SQLITE_OK)
        throw std::runtime_error("SQLite cannot prepare \"" + aText + "\": " + sqlite3_errmsg(fDb));
    }
    ~TStatement() { sqlite3_finalize(fStatement); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    void SetParams(const std::vector<int32_t>& aValues)
    {
      for (size_t p = 0; p < aValues.size(); ++p)
        sqlite3_bind_int(fStatement, int(p + 1), aValues[p]);
    }
    void SetValues(const TValues& aValues)
    {
      for (size_t p = 0; p < aValues.size(); ++p) {
        if (const auto* number = std::get_if<int32_t>(&aValues[p])) {
          sqlite3_bind_int(fStatement, int(p + 1), *number);
        } else {
          const std::string& text = std::get<std::string>(aValues[p]);
          sqlite3_bind_text(fStatement, int(p + 1), text.c_str(), int(text.size()), SQLITE_TRANSIENT);
        }
      }
    }
    TRead Run(bool aQuery)
    {
      TRead read;
      const int columns = sqlite3_column_count(fStatement);
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(fStatement)) == SQLITE_ROW) {
        if (!aQuery)
          continue;
        ++read.Rows;
        for (int i = 0; i < columns; ++i) {
          switch (sqlite3_column_type(fStatement, i)) {
            case SQLITE_INTEGER:
              read.Sum += double(sqlite3_column_int64(fStatement, i));
              break;
            case SQLITE_FLOAT:
              read.Sum += sqlite3_column_double(fStatement, i);
              break;
            case SQLITE_TEXT:
              sqlite3_column_text(fStatement, i);
              read.Sum += sqlite3_column_bytes(fStatement, i);
              break;
            default:
              break;
          }
        }
      }
      sqlite3_reset(fStatement);
      if (step != SQLITE_DONE)
        throw std::runtime_error(std::string("SQLite fails: ") + sqlite3_errmsg(fDb));
      return read;
    }

   private:
    sqlite3* fDb;
    sqlite3_stmt* fStatement = nullptr;
  };

 private:
  std::filesystem::path fFolder;
  sqlite3* fDb = nullptr;
};

// ---- the data ---------------------------------------------------------------

// Both engines with the same tables. aCreate holds the statements that
// create the tables and indices (the same text on both sides: the dialects
// agree on these forms); each table is filled by one prepared INSERT inside
// one transaction.
struct TTable {
  std::string Insert;  // "INSERT INTO t VALUES (?, ?, ...)"
  int32_t Rows = 0;
  std::function<TValues(int32_t)> Row;
};

class TData {
 public:
  TData(const std::string& aName, const std::vector<std::string>& aCreate, const std::vector<TTable>& aTables)
      : Quill(aName), Sqlite(aName)
  {
    for (const std::string& text : aCreate) {
      Quill.Exec(text);
      Sqlite.Exec(text);
    }
    for (const TTable& table : aTables) {
      {
        TQuillDb::TStatement transaction(Quill, "START TRANSACTION");
        transaction.Run(false);
        TQuillDb::TStatement insert(Quill, table.Insert);
        for (int32_t row = 0; row < table.Rows; ++row) {
          insert.SetValues(table.Row(row));
          insert.Run(false);
        }
        TQuillDb::TStatement commit(Quill, "COMMIT");
        commit.Run(false);
      }
      Sqlite.Exec("BEGIN");
      TSqliteDb::TStatement insert(Sqlite, table.Insert);
      for (int32_t row = 0; row < table.Rows; ++row) {
        insert.SetValues(table.Row(row));
        insert.Run(false);
      }
      Sqlite.Exec("COMMIT");
    }
    Sqlite.Exec("ANALYZE");
  }
  TQuillDb Quill;
  TSqliteDb Sqlite;
};

// A permutation of 0..aRows-1 (aRows is never a multiple of the primes).
int32_t Permute(int32_t aRow, int32_t aRows, int64_t aPrime)
{
  return static_cast<int32_t>((int64_t(aRow) * aPrime + 12345) % aRows);
}

std::unique_ptr<TData> MakeMainData(int32_t aRows)
{
  std::vector<std::string> create = {
      "CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, a INTEGER, b INTEGER, g INTEGER, c VARCHAR(20))",
      "CREATE INDEX t_a ON t (a)"};
  TTable t{"INSERT INTO t VALUES (?, ?, ?, ?, ?)", aRows, [aRows](int32_t aRow) {
             return TValues{aRow, Permute(aRow, aRows, 7919), Permute(aRow, aRows, 104729), aRow % 100,
                            "x" + std::to_string(aRow)};
           }};
  return std::make_unique<TData>("t" + std::to_string(aRows), create, std::vector<TTable>{t});
}

int32_t JoinKey(int32_t aRow, int32_t aSmall)
{
  return static_cast<int32_t>(int64_t(aRow) * 7919 % (aSmall / 5 * 4));
}

std::unique_ptr<TData> MakeJoinData(int32_t aSmall)
{
  std::vector<std::string> create = {
      "CREATE TABLE s (k INTEGER NOT NULL PRIMARY KEY, v VARCHAR(20))",
      "CREATE TABLE big (id INTEGER NOT NULL PRIMARY KEY, k INTEGER, w INTEGER)",
      "CREATE INDEX big_k ON big (k)",
      "CREATE TABLE s0 (k INTEGER, v VARCHAR(20))",
      "CREATE TABLE big0 (id INTEGER, k INTEGER, w INTEGER)"};
  auto small = [](int32_t aRow) { return TValues{aRow, "v" + std::to_string(aRow)}; };
  auto big = [aSmall](int32_t aRow) { return TValues{aRow, JoinKey(aRow, aSmall), aRow % 1000}; };
  const int32_t rows = aSmall * 10;
  std::vector<TTable> tables = {{"INSERT INTO s VALUES (?, ?)", aSmall, small},
                                {"INSERT INTO big VALUES (?, ?, ?)", rows, big},
                                {"INSERT INTO s0 VALUES (?, ?)", aSmall, small},
                                {"INSERT INTO big0 VALUES (?, ?, ?)", rows, big}};
  return std::make_unique<TData>("join" + std::to_string(aSmall), create, tables);
}

// One data set of each kind is kept between rows (the rows are registered
// size by size); FinishCompareSqlBenchmarks frees them.
std::unique_ptr<TData> gMain;
int32_t gMainRows = 0;
std::unique_ptr<TData> gJoin;
int32_t gJoinRows = 0;

TData& MainData(int32_t aRows)
{
  if (!gMain || gMainRows != aRows) {
    gMain.reset();
    gMain = MakeMainData(aRows);
    gMainRows = aRows;
  }
  return *gMain;
}

TData& JoinData(int32_t aSmall)
{
  if (!gJoin || gJoinRows != aSmall) {
    gJoin.reset();
    gJoin = MakeJoinData(aSmall);
    gJoinRows = aSmall;
  }
  return *gJoin;
}

// Tables c1 ... c64 (aN, bN, xN) of 10 rows without any index or key:
// aN = 1..10, bN a permutation of 1..10 that differs from table to table,
// so every chain of equalities bN = aM meets exactly one row per row of
// its first table.
constexpr int32_t kChainTables = 64;
constexpr int32_t kChainRows = 10;
std::unique_ptr<TData> gChain;

TData& ChainData(int32_t)
{
  if (!gChain) {
    std::vector<std::string> create;
    std::vector<TTable> tables;
    for (int32_t n = 1; n <= kChainTables; ++n) {
      const std::string name = std::to_string(n);
      create.push_back("CREATE TABLE c" + name + " (a" + name + " INTEGER, b" + name + " INTEGER, x" + name +
                       " VARCHAR(20))");
      tables.push_back({"INSERT INTO c" + name + " VALUES (?, ?, ?)", kChainRows, [n, name](int32_t aRow) {
                          return TValues{aRow + 1, (aRow * 3 + n) % kChainRows + 1,
                                         "c" + name + " row " + std::to_string(aRow + 1)};
                        }});
    }
    gChain = std::make_unique<TData>("chain", create, tables);
  }
  return *gChain;
}

// The join of the first aTables chain tables: FROM and WHERE list them in
// two different scrambled orders; the chain runs c1 -> c2 -> ... through
// "b<n> = a<n+1>".
std::string ChainText(int32_t aTables)
{
  std::vector<int32_t> from(static_cast<size_t>(aTables)), conditions(static_cast<size_t>(aTables - 1));
  for (int32_t i = 0; i < aTables; ++i)
    from[static_cast<size_t>(i)] = Permute(i, aTables, 37) + 1;
  for (int32_t i = 0; i + 1 < aTables; ++i)
    conditions[static_cast<size_t>(i)] = Permute(i, aTables - 1, 41) + 1;
  std::string text = "SELECT x1, x" + std::to_string(aTables) + " FROM ";
  for (int32_t i = 0; i < aTables; ++i)
    text += (i ? ", c" : "c") + std::to_string(from[static_cast<size_t>(i)]);
  for (int32_t i = 0; i + 1 < aTables; ++i) {
    const int32_t n = conditions[static_cast<size_t>(i)];
    text += (i ? " AND b" : " WHERE b") + std::to_string(n) + " = a" + std::to_string(n + 1);
  }
  return text;
}

// n1(a) and n2(x, y) with aRows rows each: a = x = the row number, y = its
// double.
std::unique_ptr<TData> gNested;
int32_t gNestedRows = 0;

TData& NestedData(int32_t aRows)
{
  if (!gNested || gNestedRows != aRows) {
    gNested.reset();
    TTable n1{"INSERT INTO t1 VALUES (?)", aRows, [](int32_t aRow) { return TValues{aRow}; }};
    TTable n2{"INSERT INTO t2 VALUES (?, ?)", aRows, [](int32_t aRow) { return TValues{aRow, aRow * 2}; }};
    gNested = std::make_unique<TData>("nested" + std::to_string(aRows),
                                      std::vector<std::string>{"CREATE TABLE t1 (a INTEGER)",
                                                               "CREATE TABLE t2 (x INTEGER, y INTEGER)"},
                                      std::vector<TTable>{n1, n2});
    gNestedRows = aRows;
  }
  return *gNested;
}

// ---- the workloads ----------------------------------------------------------

struct TWorkload {
  std::string Name;
  bool Join = false;
  // Our text (hints included) and SQLite's.
  std::string Ours;
  std::string Theirs;
  // Executions of one measurement at aRows rows.
  std::function<int32_t(int32_t aRows)> Repeats;
  // Parameter values of execution aRun (none: no parameters).
  std::function<std::vector<int32_t>(int32_t aRun, int32_t aRows)> Params;
  uint8_t LiveMode = 0;
  // The join strategy our engine is held to while it runs the query.
  TqvSqlJoinStrategy Strategy = TqvSqlJoinStrategy::Automatic;
  // false: a statement without a result (nothing is read).
  bool Query = true;
  // The data set of the workload at a size (nullptr: Join decides) and the
  // text at a size (empty: Ours for both engines).
  TData& (*DataOf)(int32_t aRows) = nullptr;
  std::function<std::string(int32_t aRows)> TextOf{};
};

// Scans of the whole table: about a million rows visited per measurement.
int32_t ScanRepeats(int32_t aRows)
{
  return std::max(1, 1000000 / aRows);
}

std::vector<TWorkload> MainWorkloads()
{
  std::vector<TWorkload> list;
  // One row by its key, 10,000 lookups with a parameter.
  list.push_back({"point_pk", false, "SELECT id, a, b, g, c FROM t WHERE id = ?", "",
                  [](int32_t) { return 10000; },
                  [](int32_t aRun, int32_t aRows) { return std::vector<int32_t>{Permute(aRun, aRows, 31)}; }});
  // 1 % of the rows by a range of the indexed column and of the plain one.
  auto range = [](int32_t aRun, int32_t aRows) {
    const int32_t from = Permute(aRun, aRows - aRows / 100, 31);
    return std::vector<int32_t>{from, from + aRows / 100 - 1};
  };
  auto rangeRepeats = [](int32_t aRows) { return std::max(10, 100000000 / aRows / 100 / 10); };
  list.push_back({"range_indexed", false, "SELECT id, a, c FROM t WHERE a BETWEEN ? AND ?", "", rangeRepeats, range});
  list.push_back({"range_plain", false, "SELECT id, b, c FROM t WHERE b BETWEEN ? AND ?", "",
                  [](int32_t aRows) { return std::max(3, 10000000 / aRows); }, range});
  // The same filtered full scan as a live cursor on the base table.
  list.push_back({"range_plain_live", false, "SELECT id, b, c FROM t WHERE b BETWEEN ? AND ?", "",
                  [](int32_t aRows) { return std::max(3, 10000000 / aRows); }, range, 2});
  list.push_back({"order_indexed", false, "SELECT id, a, c FROM t ORDER BY a", "", ScanRepeats, nullptr});
  list.push_back({"order_plain", false, "SELECT id, b, c FROM t ORDER BY b", "", ScanRepeats, nullptr});
  list.push_back({"distinct", false, "SELECT DISTINCT g FROM t", "", ScanRepeats, nullptr});
  list.push_back({"count", false, "SELECT COUNT(*) FROM t", "", ScanRepeats, nullptr});
  list.push_back(
      {"group_sum_count", false, "SELECT g, SUM(b), COUNT(*) FROM t GROUP BY g", "", ScanRepeats, nullptr});
  // 10,000 single-row UPDATEs of one column by key, each its own
  // transaction; g gets the value it has, so the data stays as generated.
  list.push_back({"update_by_key", false, "UPDATE t SET g = ? WHERE id = ?", "", [](int32_t) { return 10000; },
                  [](int32_t aRun, int32_t aRows) {
                    const int32_t id = Permute(aRun, aRows, 31);
                    return std::vector<int32_t>{id % 100, id};
                  },
                  0, TqvSqlJoinStrategy::Automatic, false});
  return list;
}

struct TStrategy {
  const char* Name;
  TqvSqlJoinStrategy Strategy;
  const char* Hint;
};
constexpr TStrategy kStrategies[] = {{"planner", TqvSqlJoinStrategy::Automatic, ""},
                                     {"hash", TqvSqlJoinStrategy::Hash, ""},
                                     {"merge", TqvSqlJoinStrategy::Merge, ""},
                                     {"index", TqvSqlJoinStrategy::NestedLoop, ""},
                                     {"nested", TqvSqlJoinStrategy::Automatic, "#I- "}};

std::vector<TWorkload> JoinWorkloads()
{
  struct TJoin {
    const char* Name;
    const char* Text;
  };
  const TJoin joins[] = {
      {"join_indexed", "SELECT s.k, s.v, big.id, big.w FROM s JOIN big ON s.k = big.k"},
      {"join_plain", "SELECT s0.k, s0.v, big0.id, big0.w FROM s0 JOIN big0 ON s0.k = big0.k"},
      {"left_join_indexed", "SELECT s.k, s.v, big.id, big.w FROM s LEFT JOIN big ON s.k = big.k"},
      {"left_join_plain", "SELECT s0.k, s0.v, big0.id, big0.w FROM s0 LEFT JOIN big0 ON s0.k = big0.k"},
  };
  std::vector<TWorkload> list;
  for (const TJoin& join : joins)
    for (const TStrategy& strategy : kStrategies)
      list.push_back({std::string(join.Name) + "/" + strategy.Name, true, std::string(strategy.Hint) + join.Text,
                      join.Text, [](int32_t) { return 1; }, nullptr, 0, strategy.Strategy});
  // A correlated sub-query: for each row of s, the count of its rows in big
  // (through big's index on k).
  list.push_back({"correlated_count", true, "SELECT s.k, (SELECT COUNT(*) FROM big WHERE big.k = s.k) FROM s", "",
                  [](int32_t) { return 1; }, nullptr});
  return list;
}

// Joins of many small tables (the size is the number of tables) and a
// nested correlated aggregate over two small tables (the size is the rows
// per table).
std::vector<TWorkload> SmallTableWorkloads()
{
  std::vector<TWorkload> list;
  TWorkload chain{"join_chain", false, "", "", [](int32_t) { return 1; }, nullptr};
  chain.DataOf = ChainData;
  chain.TextOf = ChainText;
  list.push_back(chain);
  TWorkload nested{"correlated_nested", false,
                   "SELECT COUNT(*) FROM t1, t2 WHERE (SELECT MAX(s.y) FROM t2 s WHERE 0 IN (SELECT MAX(u.x) FROM "
                   "t2 u WHERE 1 = 0 AND t2.x < t1.a)) IS NULL",
                   "", [](int32_t) { return 1; }, nullptr};
  nested.DataOf = NestedData;
  list.push_back(nested);
  return list;
}

// ---- running ----------------------------------------------------------------

// What both rows of a workload measured; the SQLite row completes it.
struct TResult {
  std::string Name;
  double QuillUs = 0;
  double SqliteUs = 0;
  int64_t RowsPerRun = 0;
  TRead QuillRead;
  bool QuillDone = false;
  std::string Error;
  // Growth of the process's resident size while the engine ran the timed
  // statements (bytes over what was resident before the first run).
  int64_t QuillPeakGrowth = -1;
  int64_t SqlitePeakGrowth = -1;
};
std::vector<TResult> gResults;

// Reads a "kB" line of /proc/self/status, in bytes; -1 where it cannot.
int64_t StatusBytes(const char* aKey)
{
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (!file)
    return -1;
  char line[256];
  int64_t bytes = -1;
  const size_t keyLength = std::strlen(aKey);
  while (std::fgets(line, sizeof line, file))
    if (std::strncmp(line, aKey, keyLength) == 0 && line[keyLength] == ':') {
      bytes = std::strtoll(line + keyLength + 1, nullptr, 10) * 1024;
      break;
    }
  std::fclose(file);
  return bytes;
}

// Measures how far the resident size grows over what it is now: the
// kernel's high-water mark is reset to the current size on construction.
class TPeakGrowth {
public:
  TPeakGrowth()
  {
    if (std::FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
      mReset = std::fputs("5", file) >= 0;
      mReset = std::fclose(file) == 0 && mReset;
    }
    mBefore = StatusBytes("VmRSS");
  }
  int64_t Growth() const
  {
    const int64_t peak = StatusBytes("VmHWM");
    if (!mReset || mBefore < 0 || peak < 0)
      return -1;
    return std::max<int64_t>(0, peak - mBefore);
  }

private:
  bool mReset = false;
  int64_t mBefore = -1;
};

std::string MegabytesText(int64_t aBytes)
{
  if (aBytes < 0)
    return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", double(aBytes) / (1024.0 * 1024.0));
  return text;
}

TResult& ResultOf(const std::string& aName)
{
  for (TResult& result : gResults)
    if (result.Name == aName)
      return result;
  gResults.push_back({});
  gResults.back().Name = aName;
  return gResults.back();
}

void Report(benchmark::State& aState, TResult& aResult, bool aSqlite, const std::string& aError)
{
  if (!aError.empty() && aResult.Error.empty())
    aResult.Error = (aSqlite ? "SQLite: " : "QuillDB: ") + aError;
  if (!aError.empty()) {
    aState.SkipWithError(aError.c_str());
    std::printf("%s/%s: failed: %s\n", aResult.Name.c_str(), aSqlite ? "SQLite" : "QuillDB", aError.c_str());
    return;
  }
  aState.counters["us"] = aSqlite ? aResult.SqliteUs : aResult.QuillUs;
  aState.counters["rows"] = double(aResult.RowsPerRun);
  if (aSqlite && aResult.Error.empty() && aResult.QuillDone) {
    const double ratio = aResult.SqliteUs > 0 ? aResult.QuillUs / aResult.SqliteUs : 0;
    aState.counters["ratio"] = ratio;
    std::printf("%s: %lld rows per run, QuillDB %.1f us, SQLite %.1f us, ratio %.2f\n", aResult.Name.c_str(),
                static_cast<long long>(aResult.RowsPerRun), aResult.QuillUs, aResult.SqliteUs, ratio);
  }
}

void RunWorkload(benchmark::State& aState, const TWorkload& aWork, int32_t aRows, bool aSqlite)
{
  TResult& result = ResultOf(aWork.Name + "/" + std::to_string(aRows));
  std::string error;
  std::unique_ptr<TQuillDb::TStatement> ours;
  std::unique_ptr<TSqliteDb::TStatement> theirs;
  try {
    TData& data = aWork.DataOf ? aWork.DataOf(aRows) : aWork.Join ? JoinData(aRows) : MainData(aRows);
    const std::string text = aWork.TextOf ? aWork.TextOf(aRows) : aWork.Ours;
    if (aSqlite)
      theirs = std::make_unique<TSqliteDb::TStatement>(data.Sqlite, aWork.Theirs.empty() ? text : aWork.Theirs);
    else
      ours = std::make_unique<TQuillDb::TStatement>(data.Quill, text);
  } catch (const std::exception& e) {
    error = e.what();
  }
  const int32_t repeats = aWork.Repeats(aRows);
  double ns = 0;
  TRead read;
  const TPeakGrowth peak;
  for (auto _ : aState) {
    if (!error.empty())
      break;
    try {
      auto t0 = std::chrono::steady_clock::now();
      if (aSqlite) {
        for (int32_t run = 0; run < repeats; ++run) {
          if (aWork.Params)
            theirs->SetParams(aWork.Params(run, aRows));
          read.Add(theirs->Run(aWork.Query));
        }
      } else {
        TqvSqlJoinStrategyScope strategy(aWork.Strategy);
        for (int32_t run = 0; run < repeats; ++run) {
          if (aWork.Params)
            ours->SetParams(aWork.Params(run, aRows));
          read.Add(ours->Run(aWork.Query, aWork.LiveMode));
        }
      }
      ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  const double runs = double(aState.iterations()) * repeats;
  (aSqlite ? result.SqlitePeakGrowth : result.QuillPeakGrowth) = peak.Growth();
  if (error.empty()) {
    if (aSqlite) {
      result.SqliteUs = ns / runs / 1000;
      if (result.QuillDone && !(result.QuillRead == read))
        error = "results differ: ours " + std::to_string(result.QuillRead.Rows) + " rows, sum " +
                std::to_string(result.QuillRead.Sum) + "; SQLite " + std::to_string(read.Rows) + " rows, sum " +
                std::to_string(read.Sum);
    } else {
      result.QuillUs = ns / runs / 1000;
      result.QuillRead = read;
      result.QuillDone = true;
      result.RowsPerRun = static_cast<int64_t>(double(read.Rows) / runs);
    }
  }
  Report(aState, result, aSqlite, error);
}

// ---- preparing the corpus's SELECTs ----------------------------------------

constexpr int32_t kCorpusSelects = 10000;

// The tables of a corpus file and its first SELECTs, as the file has them.
struct TCorpus {
  std::vector<std::string> Schema;
  std::vector<std::string> Selects;
  std::string Missing;
};

// Reads the SQL texts of the records of aFile: the CREATE statements of
// "statement ok" records and the texts of "query" records up to aLimit.
TCorpus ReadCorpus(const std::filesystem::path& aFile, size_t aLimit)
{
  TCorpus corpus;
  std::FILE* file = std::fopen(aFile.c_str(), "r");
  if (!file) {
    corpus.Missing = "the SQL conformance corpus is missing: " + aFile.string();
    return corpus;
  }
  enum { None, Statement, Query } kind = None;
  std::string text;
  auto finish = [&] {
    if (kind == Statement && text.rfind("CREATE", 0) == 0)
      corpus.Schema.push_back(text);
    else if (kind == Query && text.rfind("SELECT", 0) == 0 && corpus.Selects.size() < aLimit)
      corpus.Selects.push_back(text);
    kind = None;
    text.clear();
  };
  char buffer[8192];
  bool skipping = false;
  while (std::fgets(buffer, sizeof buffer, file)) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    if (line.empty()) {
      finish();
      skipping = false;
      continue;
    }
    if (skipping)
      continue;
    if (kind == None) {
      // Records for other engines are left out.
      if (line.rfind("onlyif", 0) == 0 || line.rfind("skipif sqlite", 0) == 0)
        skipping = true;
      else if (line.rfind("statement ok", 0) == 0)
        kind = Statement;
      else if (line.rfind("query", 0) == 0)
        kind = Query;
      continue;
    }
    if (line == "----") {
      finish();
      skipping = true;
      continue;
    }
    text += (text.empty() ? "" : " ") + line;
  }
  finish();
  std::fclose(file);
  return corpus;
}

// Our side of the corpus's CREATE TABLE: FLOAT columns become DOUBLE
// PRECISION and TEXT columns VARCHAR(255), the types of ours that hold
// the same values.
std::string OurSchemaText(std::string aText)
{
  if (aText.rfind("CREATE TABLE", 0) != 0)
    return aText;
  auto replaceWord = [&aText](const std::string& aWord, const std::string& aBy) {
    size_t at = 0;
    while ((at = aText.find(aWord, at)) != std::string::npos) {
      const size_t end = at + aWord.size();
      const bool start = at == 0 || !std::isalnum(static_cast<unsigned char>(aText[at - 1]));
      const bool stop = end >= aText.size() || !std::isalnum(static_cast<unsigned char>(aText[end]));
      if (start && stop) {
        aText.replace(at, aWord.size(), aBy);
        at += aBy.size();
      } else {
        at = end;
      }
    }
  };
  replaceWord("FLOAT", "DOUBLE PRECISION");
  replaceWord("TEXT", "VARCHAR(255)");
  return aText;
}

std::filesystem::path CorpusFile()
{
  const std::filesystem::path folder = test::SqlCorpusFolder(QUILL_BENCH_SOURCE_DIR);
  return (folder.empty() ? std::filesystem::path(QUILL_BENCH_SOURCE_DIR) / ".." / "shared" / "sqllogictest" : folder) /
         "random" / "slt_good_0.test";
}

// The corpus's tables in both engines and the SELECTs both prepare.
struct TCorpusData {
  TCorpusData() : Quill("corpus"), Sqlite("corpus") {}
  TQuillDb Quill;
  TSqliteDb Sqlite;
  std::vector<std::string> Selects;
  std::string Missing;
};
std::unique_ptr<TCorpusData> gCorpus;

TCorpusData& CorpusData()
{
  if (gCorpus)
    return *gCorpus;
  gCorpus = std::make_unique<TCorpusData>();
  const TCorpus corpus = ReadCorpus(CorpusFile(), kCorpusSelects);
  gCorpus->Missing = corpus.Missing;
  for (const std::string& text : corpus.Schema) {
    gCorpus->Quill.Exec(OurSchemaText(text));
    gCorpus->Sqlite.Exec(text);
  }
  // Texts one engine cannot prepare (dialect differences) are left out.
  for (const std::string& text : corpus.Selects) {
    try {
      TQuillDb::TStatement ours(gCorpus->Quill, text);
      TSqliteDb::TStatement theirs(gCorpus->Sqlite, text);
      gCorpus->Selects.push_back(text);
    } catch (const std::exception&) {
    }
  }
  return *gCorpus;
}

void RunPrepareCorpus(benchmark::State& aState, bool aSqlite)
{
  TResult& result = ResultOf("prepare_corpus/" + std::to_string(kCorpusSelects));
  std::string error;
  TCorpusData* data = nullptr;
  try {
    data = &CorpusData();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (data && !data->Missing.empty()) {
    result.Error = "skipped: " + data->Missing;
    aState.SkipWithError(data->Missing.c_str());
    std::printf("%s: skipped: %s\n", result.Name.c_str(), data->Missing.c_str());
    return;
  }
  double ns = 0;
  for (auto _ : aState) {
    if (!error.empty())
      break;
    try {
      auto t0 = std::chrono::steady_clock::now();
      for (const std::string& text : data->Selects) {
        if (aSqlite)
          TSqliteDb::TStatement theirs(data->Sqlite, text);
        else
          TQuillDb::TStatement ours(data->Quill, text);
      }
      ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (error.empty()) {
    const double us = ns / double(aState.iterations()) / 1000;
    (aSqlite ? result.SqliteUs : result.QuillUs) = us;
    result.RowsPerRun = static_cast<int64_t>(data->Selects.size());
    result.QuillDone = result.QuillDone || !aSqlite;
  }
  Report(aState, result, aSqlite, error);
}

}  // namespace

void AddCompareSqlResult(const std::string& aName, double aQuillUs, double aSqliteUs, int64_t aRowsPerRun,
                         const std::string& aError)
{
  TResult& result = ResultOf(aName);
  result.QuillUs = aQuillUs;
  result.SqliteUs = aSqliteUs;
  result.RowsPerRun = aRowsPerRun;
  result.QuillDone = true;
  result.Error = aError;
}

void RegisterCompareSqlBenchmarks()
{
  auto add = [](const std::string& aName, std::function<void(benchmark::State&, bool)> aRun) {
    for (bool sqlite : {false, true})
      benchmark::RegisterBenchmark(("CompareSql/" + aName + (sqlite ? "/SQLite" : "/QuillDB")).c_str(),
                                   [aRun, sqlite](benchmark::State& aState) { aRun(aState, sqlite); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
  };
  add("prepare_corpus/" + std::to_string(kCorpusSelects), RunPrepareCorpus);
  RegisterCompareSqlInsertBenchmarks();
  for (int32_t rows : {10000, 100000, 1000000})
    for (const TWorkload& work : MainWorkloads())
      add(work.Name + "/" + std::to_string(rows),
          [work, rows](benchmark::State& aState, bool aSqlite) { RunWorkload(aState, work, rows, aSqlite); });
  for (int32_t small : {1000, 10000})
    for (const TWorkload& work : JoinWorkloads())
      add(work.Name + "/" + std::to_string(small),
          [work, small](benchmark::State& aState, bool aSqlite) { RunWorkload(aState, work, small, aSqlite); });
  const std::vector<TWorkload> smallTables = SmallTableWorkloads();
  for (int32_t tables : {8, 16, 32, 64})
    add(smallTables[0].Name + "/" + std::to_string(tables), [work = smallTables[0], tables](benchmark::State& aState,
                                                                                          bool aSqlite) {
      RunWorkload(aState, work, tables, aSqlite);
    });
  add(smallTables[1].Name + "/80",
      [work = smallTables[1]](benchmark::State& aState, bool aSqlite) { RunWorkload(aState, work, 80, aSqlite); });
}

void FinishCompareSqlBenchmarks()
{
  gMain.reset();
  gJoin.reset();
  gChain.reset();
  gNested.reset();
  gCorpus.reset();
  if (gResults.empty())
    return;
  std::printf("\n%-40s %10s %12s %12s %7s %10s %10s\n", "CompareSql workload/size", "rows/run", "QuillDB us",
              "SQLite us", "ratio", "QuillDB MB", "SQLite MB");
  for (const TResult& result : gResults) {
    if (!result.Error.empty())
      std::printf("%-40s failed: %s\n", result.Name.c_str(), result.Error.c_str());
    else
      std::printf("%-40s %10lld %12.1f %12.1f %7.2f %10s %10s\n", result.Name.c_str(),
                  static_cast<long long>(result.RowsPerRun), result.QuillUs, result.SqliteUs,
                  result.SqliteUs > 0 ? result.QuillUs / result.SqliteUs : 0.0,
                  MegabytesText(result.QuillPeakGrowth).c_str(), MegabytesText(result.SqlitePeakGrowth).c_str());
  }
  std::printf("(MB: growth of the resident size over what it was before the engine's first timed run)\n");
  gResults.clear();
}

}  // namespace quill::bench
