// Scanning a table shaped like the task table (without its memo) through
// TqvTable, reading every field of every row, beside SQLite's
// sqlite3_step loop reading the same columns of the same generated rows,
// in the same run and on the same folder (in memory when /dev/shm can be
// written, so that both read from memory alike). Three scans: plain
// navigation, block reading (batches of 1 MB), and a server filter
// ("priority=3") beside SQLite's WHERE. Each iteration times both engines;
// the counter vs_sqlite is the dataset's time over SQLite's (the goal is
// 1.5 or less), rows_per_s the dataset's rate.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/server/qvsrServerEngine.h"
#include "platform/DateTime.h"
#include "platform/DbDefs.h"
#include "platform/DbFields.h"
#include "platform/Objects.h"
#include "platform/SysUtils.h"
#include "tests/support/TempFolder.h"

namespace quill::bench {
namespace {

namespace pl = platform;
// Generates one table from a row number and a column number, stores it both through the dataset
// layer and in a SQLite file, and times full reads of the two. The column table drives everything:
// the field definitions, the SQL text, the fill loops and the scan loops all walk it, so both
// sides hold the same values in the same order. TScanTables builds and fills both stores in its
// constructor. Scan then sets the table's filter or block size, alternates the two reads, and
// turns the summed times into counters.
template <class T>
using TPtr = std::unique_ptr<T, pl::TFreeObject>;

// One column as both engines need it: name, type and size for the dataset's field definition, and
// the SQLite column type. Size is 0 for the types that take none.
struct TColumn {
  const char16_t* Name;
  pl::TFieldType Type;
  int32_t Size;
  const char* SqlType;
};
// The position in this array is the c that Text, Number and Date switch on, so moving or inserting
// a column means renumbering their cases.
const TColumn kColumns[] = {
    {u"ID", pl::ftInteger, 0, "INTEGER"},       {u"key", pl::ftString, 40, "TEXT"},
    {u"subject", pl::ftString, 80, "TEXT"},     {u"notes", pl::ftString, 254, "TEXT"},
    {u"creationDa", pl::ftDate, 0, "REAL"},     {u"dueDate", pl::ftDate, 0, "REAL"},
    {u"CompDate", pl::ftDate, 0, "REAL"},       {u"Resource", pl::ftString, 60, "TEXT"},
    {u"Status", pl::ftInteger, 0, "INTEGER"},   {u"Priority", pl::ftInteger, 0, "INTEGER"},
    {u"Progress", pl::ftInteger, 0, "INTEGER"}, {u"Complete", pl::ftBoolean, 0, "INTEGER"},
    {u"Kategorie", pl::ftString, 80, "TEXT"},   {u"Projekt", pl::ftString, 80, "TEXT"},
    {u"Kunden", pl::ftInteger, 0, "INTEGER"},
};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));
const char16_t* const kCategories[] = {u"rot", u"gr\u00FCn", u"blau", u"gelb"};
const char16_t* const kProjects[] = {u"Haus", u"B\u00FCro", u"Garten"};

// Row i's value of column c: text, number, or a day of 2026.
std::u16string Text(int32_t i, int c)
{
  // Row 5 gets the key {K5}, the subject "Aufgabe 5", the resource Anna, the second category and
  // the third project. The last three repeat after 5, 4 and 3 rows.
  switch (c) {
    case 1:
      return u"{K" + pl::IntToStr(i) + u"}";
    case 2:
      return u"Aufgabe " + pl::IntToStr(i);
    case 3:
      return u"Eine kurze Beschreibung der Aufgabe " + pl::IntToStr(i % 97);
    case 7:
      return i % 5 == 0 ? u"Anna" : u"Bernd";
    case 12:
      return kCategories[i % 4];
    case 13:
      return kProjects[i % 3];
  }
  return u"";
}
// Covers the integer columns and the boolean one, whose value is 1 for every third row. Row 4 gets
// ID 5, status 0, priority 3, progress 4, complete 0 and Kunden 4.
int32_t Number(int32_t i, int c)
{
  switch (c) {
    case 0:
      return i + 1;
    case 8:
      return i % 4;
    case 9:
      // Runs through 0, 2, 4, 1, 3 and starts again, so the filter on priority 3 keeps exactly one
      // row in five, 20,000 of 100,000.
      return (i * 7) % 5;
    case 10:
      return i % 101;
    case 11:
      return i % 3 == 0;
    case 14:
      return i % 1000;
  }
  return 0;
}
double Date(int32_t i, int c)
{
  // The factor c + 3 makes the three date columns differ, and the remainder stays below 365, so
  // the day never leaves 2026. Row 100 of column 4 gives 700 % 365 = 335, which is 2 December.
  return pl::EncodeDate(2026, 1, 1) + static_cast<double>((i * (c + 3)) % 365);
}

// One generated table in both engines, in a temporary folder.
struct TScanTables {
  explicit TScanTables(int32_t aRows) : Rows(aRows)
  {
    Dir = test::MakeTempFolder("quill-scan-", true);
    if (Dir.empty())
      throw std::runtime_error("no temporary folder");
    Engine.reset(pl::Create<TqvServerEngine>());
    Engine->SetMaxRAM(256);
    Engine->SetTempStoreSize(0);
    Engine->SetOptions(0);
    Engine->Open();
    Session.reset(pl::Create<TqvSession>(nullptr));
    Session->SetServerEngine(Engine.get());
    Database.reset(pl::Create<TqvDatabase>(nullptr));
    Database->SetSession(Session.get());
    Database->SetAliasPath(pl::Utf8ToUtf16(Dir.string()));
    Table.reset(pl::Create<TqvTable>(nullptr));
    Table->SetDatabase(Database.get());
    Table->SetTableName(u"tasklore");
    // The definitions must be complete before CreateTable, and the table must be open before
    // FillQuill asks for its fields.
    for (const TColumn& column : kColumns) {
      pl::TFieldDef* def = Table->FieldDefs().AddFieldDef();
      def->SetName(column.Name);
      def->SetDataType(column.Type);
      def->SetSize(column.Size);
    }
    Table->CreateTable();
    Table->Open();
    FillQuill();
    FillSqlite();
  }
  ~TScanTables()
  {
    // Each object goes before the one it was attached to. The members' own destruction would keep
    // this order too, but it would come only after the body, when the folder has already been
    // removed.
    Table.reset();
    Database.reset();
    Session.reset();
    Engine.reset();
    if (Sqlite)
      sqlite3_close(Sqlite);
    std::error_code ignored;
    // This overload reports a failure through the error code, so a file that cannot be deleted
    // does not throw out of the destructor.
    std::filesystem::remove_all(Dir, ignored);
  }

  void FillQuill()
  {
    // The fields are looked up by name once, so the row loop does not repeat the search for each
    // value.
    pl::TField* fields[kColumnCount];
    for (int c = 0; c < kColumnCount; ++c)
      fields[c] = Table->FieldByName(kColumns[c].Name);
    for (int32_t i = 0; i < Rows; ++i) {
      // Rows are committed in groups of 10,000, which bounds the size of a transaction. A group
      // starts at rows 0, 10000 and so on and ends at 9999, 19999 or the last row, so a shorter
      // last group is committed as well.
      if (i % 10000 == 0)
        Database->StartTransaction();
      Table->Append();
      for (int c = 0; c < kColumnCount; ++c) {
        switch (kColumns[c].Type) {
          case pl::ftString:
            fields[c]->SetAsString(Text(i, c));
            break;
          case pl::ftDate:
            fields[c]->SetAsDateTime(Date(i, c));
            break;
          case pl::ftBoolean:
            fields[c]->SetAsBoolean(Number(i, c) != 0);
            break;
          default:
            fields[c]->SetAsInteger(Number(i, c));
        }
      }
      Table->Post();
      if (i % 10000 == 9999 || i == Rows - 1)
        Database->Commit();
    }
  }
  void FillSqlite()
  {
    if (sqlite3_open((Dir / "tasklore.sqlite").c_str(), &Sqlite) != SQLITE_OK)
      throw std::runtime_error("sqlite open");
    // Both texts grow column by column and stay open; the closing parenthesis is added where each
    // is used. They begin as "CREATE TABLE tasklore(ID INTEGER, key TEXT" and "INSERT INTO
    // tasklore VALUES(?, ?".
    std::string create = "CREATE TABLE tasklore(", insert = "INSERT INTO tasklore VALUES(";
    for (int c = 0; c < kColumnCount; ++c) {
      create += (c ? ", " : "") + pl::Utf16ToUtf8(kColumns[c].Name) + " " + kColumns[c].SqlType;
      insert += c ? ", ?" : "?";
    }
    Exec(create + ")");
    // One transaction around all rows, as SQLite would otherwise commit after every insert.
    Exec("BEGIN");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Sqlite, (insert + ")").c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(Sqlite));
    for (int32_t i = 0; i < Rows; ++i) {
      for (int c = 0; c < kColumnCount; ++c) {
        if (kColumns[c].Type == pl::ftString) {
          std::string text = pl::Utf16ToUtf8(Text(i, c));
          // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because the string is
          // gone before the step below. Parameters count from 1, hence c + 1.
          sqlite3_bind_text(statement, c + 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else if (kColumns[c].Type == pl::ftDate) {
          sqlite3_bind_double(statement, c + 1, Date(i, c));
        } else {
          sqlite3_bind_int(statement, c + 1, Number(i, c));
        }
      }
      if (sqlite3_step(statement) != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(Sqlite));
      // Without the reset, the binds for the next row would be refused.
      sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    Exec("COMMIT");
  }
  void Exec(const std::string& aSql)
  {
    if (sqlite3_exec(Sqlite, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(Sqlite));
  }

  // Every field of every row the dataset shows; the rows read.
  int64_t ScanQuill()
  {
    pl::TField* fields[kColumnCount];
    for (int c = 0; c < kColumnCount; ++c)
      fields[c] = Table->FieldByName(kColumns[c].Name);
    int64_t rows = 0;
    // The sums have no meaning of their own; they use every value read, so that the compiler
    // cannot drop the reads.
    double sum = 0;
    size_t length = 0;
    // First makes every call a full scan from the top, under the filter and block size that Scan
    // has set on the table.
    for (Table->First(); !Table->Eof(); Table->Next()) {
      for (int c = 0; c < kColumnCount; ++c) {
        switch (kColumns[c].Type) {
          case pl::ftString:
            length += fields[c]->GetAsString().size();
            break;
          case pl::ftDate:
            sum += fields[c]->GetAsDateTime();
            break;
          case pl::ftBoolean:
            sum += fields[c]->GetAsBoolean();
            break;
          default:
            sum += fields[c]->GetAsInteger();
        }
      }
      ++rows;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(length);
    return rows;
  }
  // The same columns of the same rows through sqlite3_step.
  int64_t ScanSqlite(const char* aWhere)
  {
    std::string select = "SELECT ";
    for (int c = 0; c < kColumnCount; ++c)
      select += (c ? ", " : "") + pl::Utf16ToUtf8(kColumns[c].Name);
    // aWhere is empty or starts with a space, since it is appended directly to the table name.
    select += std::string(" FROM tasklore") + aWhere;
    sqlite3_stmt* statement = nullptr;
    // Prepared anew in each call, so the measured time includes compiling the SELECT, just as
    // ScanQuill's includes looking up the fields.
    if (sqlite3_prepare_v2(Sqlite, select.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(Sqlite));
    int64_t rows = 0;
    double sum = 0;
    size_t length = 0;
    // Anything but a row ends the loop, an error included; a scan cut short shows up in Scan's
    // comparison of the row counts.
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < kColumnCount; ++c) {
        if (kColumns[c].Type == pl::ftString) {
          benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
          length += static_cast<size_t>(sqlite3_column_bytes(statement, c));
        } else if (kColumns[c].Type == pl::ftDate) {
          sum += sqlite3_column_double(statement, c);
        } else {
          sum += sqlite3_column_int(statement, c);
        }
      }
      ++rows;
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(length);
    return rows;
  }

  int32_t Rows;
  std::filesystem::path Dir;
  TPtr<TqvServerEngine> Engine;
  TPtr<TqvSession> Session;
  TPtr<TqvDatabase> Database;
  TPtr<TqvTable> Table;
  sqlite3* Sqlite = nullptr;
};

enum class TScan { Plain, Block, Filter };

void Scan(benchmark::State& aState, TScan aScan)
{
  // Made for each run and freed at its end (the engine must be gone before
  // the program finalizes it); a fixed iteration count makes one run one
  // call.
  TScanTables tables(static_cast<int32_t>(aState.range(0)));
  TqvTable& table = *tables.Table;
  // The filter text here and the WHERE clause below must select the same rows, or the check after
  // the loop fails.
  table.SetFilterText(aScan == TScan::Filter ? u"priority=3" : u"");
  table.SetFiltered(aScan == TScan::Filter);
  table.SetBlockReadSize(aScan == TScan::Block ? 1 << 20 : 0);
  const char* where = aScan == TScan::Filter ? " WHERE Priority=3" : "";
  double quillSeconds = 0, sqliteSeconds = 0;
  int64_t quillRows = 0, sqliteRows = 0;
  for (auto _ : aState) {
    auto start = std::chrono::steady_clock::now();
    // The row counts are overwritten in each iteration while the seconds add up, so the counts
    // stand for one scan and the times for all of them.
    quillRows = tables.ScanQuill();
    auto middle = std::chrono::steady_clock::now();
    sqliteRows = tables.ScanSqlite(where);
    auto end = std::chrono::steady_clock::now();
    const double quill = std::chrono::duration<double>(middle - start).count();
    quillSeconds += quill;
    sqliteSeconds += std::chrono::duration<double>(end - middle).count();
    // Only the dataset's time is reported as the iteration time; SQLite's enters just the ratio.
    aState.SetIterationTime(quill);
  }
  table.Close();
  // Zero rows count as a failure too, since two empty scans would agree with each other.
  if (quillRows != sqliteRows || quillRows == 0)
    aState.SkipWithError("the engines read different rows");
  aState.counters["rows"] = static_cast<double>(quillRows);
  aState.counters["vs_sqlite"] = sqliteSeconds > 0 ? quillSeconds / sqliteSeconds : 0;
  // The library multiplies the value by the iterations and divides by the measured time: 100,000
  // rows in 3 iterations taking 1.5 s together give 200,000 rows per second.
  aState.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(quillRows), benchmark::Counter::kIsIterationInvariantRate);
}

void DatasetScan_Plain(benchmark::State& aState) { Scan(aState, TScan::Plain); }
void DatasetScan_Block(benchmark::State& aState) { Scan(aState, TScan::Block); }
void DatasetScan_Filter(benchmark::State& aState) { Scan(aState, TScan::Filter); }
// UseManualTime makes the library take the time given to SetIterationTime, which leaves SQLite's
// half of each iteration out of the result.
BENCHMARK(DatasetScan_Plain)->Arg(100000)->Arg(1000000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DatasetScan_Block)->Arg(100000)->Arg(1000000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DatasetScan_Filter)->Arg(100000)->Arg(1000000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill::bench
