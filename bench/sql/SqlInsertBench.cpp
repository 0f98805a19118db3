// 100,000 INSERTs through the SQL statement of the real engine beside
// SQLite's prepared insert in one transaction, in the same run:
//   0: prepared once     "INSERT INTO t VALUES (?, ?)", the two parameters
//                        set and the statement executed per row, inside
//                        one explicit transaction (START TRANSACTION and
//                        COMMIT through a second statement)
//   1: one merged batch  "START TRANSACTION; INSERT INTO t VALUES (1, 'x1');
//                        ...; COMMIT" prepared and executed once (the parser
//                        merges the consecutive INSERTs into one statement)
// Both engines write a new table in a folder of their own (in memory where
// /dev/shm can be written); both row counts must be 100,000. The counters
// give ns per row of each and their ratio, and for the merged batch the
// split of ours into prepare, execution and freeing the statement.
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
    sqlite3_open((fFolder / "bench.db").c_str(), &fDb);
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

void BM_SqlInsertVsSqlite(benchmark::State& aState)
{
  const bool merged = aState.range(0) == 1;
  const std::u16string text = merged ? TQuillInsert::MergedText() : u"";
  double quillNs = 0;
  double sqliteNs = 0;
  TQuillInsert::TPhases phases;
  for (auto _ : aState) {
    aState.PauseTiming();
    auto quill = std::make_unique<TQuillInsert>();
    auto sqlite = std::make_unique<TSqliteInsert>();
    aState.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    try {
      if (merged)
        quill->Merged(text, phases);
      else
        quill->Prepared();
    } catch (const std::exception& e) {
      aState.SkipWithError(e.what());
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    sqlite->Insert();
    auto t2 = std::chrono::steady_clock::now();
    if (quill->Count() != kRows || sqlite->Count() != kRows)
      aState.SkipWithError("a table did not get every row");
    quillNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    sqliteNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double perRow = double(aState.iterations()) * kRows;
  aState.counters["quill_ns_per_row"] = quillNs / perRow;
  aState.counters["sqlite_ns_per_row"] = sqliteNs / perRow;
  aState.counters["ratio"] = sqliteNs > 0 ? quillNs / sqliteNs : 0;
  std::printf("%s, %d rows: QuillDB %.0f ns/row, SQLite %.0f ns/row, ratio %.2f\n",
              merged ? "INSERT as one merged batch" : "INSERT prepared once with parameters", kRows,
              quillNs / perRow, sqliteNs / perRow, sqliteNs > 0 ? quillNs / sqliteNs : 0.0);
  if (merged) {
    aState.counters["prepare_ns_per_row"] = phases.Prepare / perRow;
    aState.counters["execute_ns_per_row"] = phases.Execute / perRow;
    aState.counters["free_ns_per_row"] = phases.Free / perRow;
    std::printf("  QuillDB's merged batch per row: prepare %.0f ns, execute %.0f ns, free %.0f ns\n",
                phases.Prepare / perRow, phases.Execute / perRow, phases.Free / perRow);
  }
}
BENCHMARK(BM_SqlInsertVsSqlite)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quill
