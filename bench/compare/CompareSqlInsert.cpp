// 100,000 INSERTs through the SQL statement of the real engine beside
// SQLite in one transaction, in the same run, as the rows
// "CompareSql/<workload>/100000/<engine>" (QuillDB first):
//   insert_prepared  "INSERT INTO t VALUES (?, ?)" prepared once, the two
//                    parameters set and the statement executed per row,
//                    inside one explicit transaction (ours: START
//                    TRANSACTION and COMMIT through a second statement)
//   insert_merged    the text "START TRANSACTION; INSERT INTO t VALUES (1,
//                    'x1'); ...; COMMIT" prepared and executed once (our
//                    parser merges the consecutive INSERTs into one
//                    statement); SQLite runs the same text with BEGIN for
//                    START TRANSACTION through sqlite3_exec
// Both engines write a new table in a folder of their own (in memory where
// /dev/shm can be written); both row counts must be 100,000. The counters
// give ns per row, on the SQLite row the ratio QuillDB / SQLite, and for
// our merged batch the split into prepare, execution and freeing the
// statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "bench/compare/CompareEngine.h"
#include "bench/compare/CompareSql.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace quill {
namespace {

using bench::AddCompareSqlResult;
using bench::OpenCompareSqlite;

constexpr int32_t kRows = 100000;

std::filesystem::path NewFolder(const char* aName)
{
  std::error_code error;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, error) || access(base.c_str(), W_OK) != 0)
    base = std::filesystem::temp_directory_path();
  std::filesystem::path folder = base / (std::string("quill_insert_bench_") + aName + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directories(folder);
  return folder;
}

std::u16string RowText(int32_t aRow)
{
  return u"x" + platform::IntToStr(aRow);
}

// The engine with its SQL engine, one session and a database on a new
// folder holding the empty table t (a INT, b NVARCHAR(20)).
class TQuillInsert {
 public:
  TQuillInsert() : fFolder(NewFolder("quill"))
  {
    fSql.reset(platform::Create<TqvSqlEngine>());
    fEngine.reset(platform::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(64);
    fEngine->SetTempStoreSize(0);
    fEngine->SetOptions(0);
    fEngine->SetSqlEngine(fSql.get());
    fEngine->Open();
    fEngine->SessionOpen(fSession, u"bench", u"", u"127.0.0.1", 0);
    fSession->DatabaseOpen(fDatabase, u"Path", platform::Utf8ToUtf16(fFolder.string()) + u"/", nullptr, 2, 1, 0);
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    dict->GetFieldsDescriptor()->AddField(u"a", u"", qvtInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField(u"b", u"", qvtWideString, 20, 0, false);
    fDatabase->TableCreate(false, u"t", u"", dict.get(), 0, false);
  }
  ~TQuillInsert()
  {
    fEngine.reset();
    fSql.reset();
    std::error_code error;
    std::filesystem::remove_all(fFolder, error);
  }

  TqvSqlStatement* Statement(const std::u16string& aText)
  {
    TqvAbstractStatement* statement = nullptr;
    if (fDatabase->StatementAlloc(statement, 0) != 0)
      throw std::runtime_error("no statement");
    auto* sql = dynamic_cast<TqvSqlStatement*>(statement);
    platform::TMemoryStream errors;
    if (sql->Prepare(0, aText, &errors) != 0)
      throw std::runtime_error("prepare failed");
    return sql;
  }
  static void Exec(TqvSqlStatement* aStatement)
  {
    TqvAbstractCursor* cursor = nullptr;
    if (aStatement->Exec(cursor, 0, nullptr) != 0)
      throw std::runtime_error("execution failed");
  }

  void Prepared()
  {
    TqvSqlStatement* transaction = Statement(u"START TRANSACTION");
    Exec(transaction);
    TqvSqlStatement* insert = Statement(u"INSERT INTO t VALUES (?, ?)");
    TqvSqlParamList params(2);
    params[0].Kind = 1;
    params[0].FieldType = qvtInt32;
    params[0].Value.resize(4);
    params[1].Kind = 1;
    params[1].FieldType = qvtWideString;
    for (int32_t row = 0; row < kRows; ++row) {
      for (int i = 0; i < 4; ++i)
        params[0].Value[static_cast<size_t>(i)] = uint8_t(uint32_t(row) >> (8 * i));
      const std::u16string text = RowText(row);
      params[1].Value.assign(reinterpret_cast<const uint8_t*>(text.data()),
                             reinterpret_cast<const uint8_t*>(text.data() + text.size()));
      if (insert->SetParams(&params, nullptr) != 0)
        throw std::runtime_error("parameters refused");
      Exec(insert);
    }
    platform::TMemoryStream errors;
    transaction->Prepare(0, u"COMMIT", &errors);
    Exec(transaction);
    insert->Free();
    transaction->Free();
  }

  static std::u16string MergedText()
  {
    std::u16string text = u"START TRANSACTION;\n";
    text.reserve(static_cast<size_t>(kRows) * 40);
    for (int32_t row = 0; row < kRows; ++row)
      text += u"INSERT INTO t VALUES (" + platform::IntToStr(row) + u", '" + RowText(row) + u"');\n";
    text += u"COMMIT;";
    return text;
  }
  // Nanoseconds of each phase of the merged batch: prepare (tokenizer,
  // recognition, builders, binding), execution, and freeing the statement.
  struct TPhases {
    double Prepare = 0;
    double Execute = 0;
    double Free = 0;
  };
  void Merged(const std::u16string& aText, TPhases& aPhases)
  {
    auto t0 = std::chrono::steady_clock::now();
    TqvSqlStatement* batch = Statement(aText);
    auto t1 = std::chrono::steady_clock::now();
    Exec(batch);
    auto t2 = std::chrono::steady_clock::now();
    batch->Free();
    auto t3 = std::chrono::steady_clock::now();
    aPhases.Prepare += std::chrono::duration<double, std::nano>(t1 - t0).count();
    aPhases.Execute += std::chrono::duration<double, std::nano>(t2 - t1).count();
    aPhases.Free += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }

  int32_t Count()
  {
    TqvAbstractCursor* cursor = nullptr;
    int32_t count = -1;
    if (fDatabase->CursorOpen(cursor, u"t", u"", 0, 1, 0, false) == 0) {
      cursor->GetRecordCount(count);
      cursor->Free();
    }
    return count;
  }

 private:
  std::filesystem::path fFolder;
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> fSql;
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> fEngine;
  TqvAbstractSession* fSession = nullptr;
  TqvAbstractDatabase* fDatabase = nullptr;
};

// SQLite's prepared insert of the same rows in one transaction, on a file
// of its own in the same kind of folder.
class TSqliteInsert {
 public:
  TSqliteInsert() : fFolder(NewFolder("sqlite"))
  {
    fDb = OpenCompareSqlite(fFolder / "bench.db", 64);
    sqlite3_exec(fDb, "CREATE TABLE t(a INTEGER, b TEXT)", nullptr, nullptr, nullptr);
  }
  ~TSqliteInsert()
  {
    sqlite3_close(fDb);
    std::error_code error;
    std::filesystem::remove_all(fFolder, error);
  }
  void Insert()
  {
    sqlite3_exec(fDb, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(fDb, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
    for (int32_t row = 0; row < kRows; ++row) {
      const std::string text = "x" + std::to_string(row);
      sqlite3_bind_int(insert, 1, row);
      sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(fDb, "COMMIT", nullptr, nullptr, nullptr);
  }
  void Merged(const std::string& aText)
  {
    if (sqlite3_exec(fDb, aText.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("SQLite fails the batch: ") + sqlite3_errmsg(fDb));
  }
  int64_t Count()
  {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(fDb, "SELECT count(*) FROM t", -1, &statement, nullptr);
    sqlite3_step(statement);
    const int64_t count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
  }

 private:
  std::filesystem::path fFolder;
  sqlite3* fDb = nullptr;
};

// Our time of each workload, in ns, for the SQLite row that follows.
double gQuillNs[2] = {-1, -1};

void RunInsert(benchmark::State& aState, bool aMerged, bool aSqlite)
{
  const std::string name = std::string(aMerged ? "insert_merged/" : "insert_prepared/") + std::to_string(kRows);
  const std::u16string text = aMerged ? TQuillInsert::MergedText() : u"";
  double ns = 0;
  std::string error;
  TQuillInsert::TPhases phases;
  for (auto _ : aState) {
    aState.PauseTiming();
    std::unique_ptr<TQuillInsert> quill;
    std::unique_ptr<TSqliteInsert> sqlite;
    std::string sqliteText;
    if (aSqlite) {
      sqlite = std::make_unique<TSqliteInsert>();
      if (aMerged) {
        sqliteText = platform::Utf16ToUtf8(text);
        sqliteText.replace(0, std::string("START TRANSACTION").size(), "BEGIN");
      }
    } else {
      quill = std::make_unique<TQuillInsert>();
    }
    aState.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    try {
      if (aSqlite && aMerged)
        sqlite->Merged(sqliteText);
      else if (aSqlite)
        sqlite->Insert();
      else if (aMerged)
        quill->Merged(text, phases);
      else
        quill->Prepared();
    } catch (const std::exception& e) {
      error = e.what();
      break;
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if ((aSqlite ? sqlite->Count() : quill->Count()) != kRows) {
      error = "the table did not get every row";
      break;
    }
  }
  const double perRow = double(aState.iterations()) * kRows;
  double& quillNs = gQuillNs[aMerged ? 1 : 0];
  if (!error.empty()) {
    aState.SkipWithError(error.c_str());
    AddCompareSqlResult(name, 0, 0, kRows, (aSqlite ? "SQLite: " : "QuillDB: ") + error);
    quillNs = -1;
    return;
  }
  aState.counters["ns_per_row"] = ns / perRow;
  if (!aSqlite) {
    quillNs = ns / perRow;
    if (aMerged) {
      aState.counters["prepare_ns_per_row"] = phases.Prepare / perRow;
      aState.counters["execute_ns_per_row"] = phases.Execute / perRow;
      aState.counters["free_ns_per_row"] = phases.Free / perRow;
      std::printf("  QuillDB's merged batch per row: prepare %.0f ns, execute %.0f ns, free %.0f ns\n",
                  phases.Prepare / perRow, phases.Execute / perRow, phases.Free / perRow);
    }
    return;
  }
  if (quillNs < 0)
    return;
  const double sqliteNs = ns / perRow;
  aState.counters["ratio"] = sqliteNs > 0 ? quillNs / sqliteNs : 0;
  std::printf("%s: QuillDB %.0f ns/row, SQLite %.0f ns/row, ratio %.2f\n", name.c_str(), quillNs, sqliteNs,
              sqliteNs > 0 ? quillNs / sqliteNs : 0.0);
  AddCompareSqlResult(name, quillNs * kRows / 1000, sqliteNs * kRows / 1000, kRows, "");
}

}  // namespace

namespace bench {

void RegisterCompareSqlInsertBenchmarks()
{
  for (bool merged : {false, true})
    for (bool sqlite : {false, true})
      benchmark::RegisterBenchmark((std::string("CompareSql/") + (merged ? "insert_merged/" : "insert_prepared/") +
                                    std::to_string(kRows) + (sqlite ? "/SQLite" : "/QuillDB"))
                                       .c_str(),
                                   [merged, sqlite](benchmark::State& aState) { RunInsert(aState, merged, sqlite); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
}

}  // namespace bench
}  // namespace quill
