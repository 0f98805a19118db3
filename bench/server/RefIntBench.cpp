// What references cost: inserts into a detail table whose reference
// requires its master, and deletes of masters whose reference cascades to
// their details, beside SQLite with PRAGMA foreign_keys=ON on the same rows
// (both in memory, each round in a transaction rolled back afterwards). The
// same inserts into a detail table without the reference show what the
// check itself costs. Counters: nanoseconds per operation and the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/Variants.h"

namespace quill {
namespace {

// Builds the same master and detail rows in a QuillDB engine and in SQLite, then times inserts and
// cascading deletes on both. TQuillSide and TSqliteSide each set up their tables and masters once,
// outside the timed sections, and free them at the end. The dictionary functions attach the
// references, which link the tables by name and by the index ByCust. Each round changes rows
// inside a transaction and rolls it back, so the next one starts from the same state.
constexpr int32_t kMasters = 1000;
constexpr int32_t kDetailsPerMaster = 10;

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point aStart)
{
  return std::chrono::duration<double>(TClock::now() - aStart).count();
}

// Gives the new index a single key field. The cast relies on AddIndex creating a compound key when
// no key class is passed.
void AddIndex(TqvServerDataDict* aDict, std::u16string_view aName, int32_t aField, bool aUnique)
{
  TqvIndexDescriptor* index =
      aDict->GetIndicesDescriptor()->AddIndex(aName, 0, aUnique ? idUnique : idAllowDuplicates, u"");
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(aField);
}

// The reference finds rows of aTarget through that table's index ByCust, using the value of field
// aSource in the own table. Each table used as a target therefore needs an index of that name on
// the customer number.
void AddReference(TqvServerDataDict* aDict, std::u16string_view aTarget, int32_t aSource,
                  const TqvActionDescriptorClass* aAction)
{
  TqvReferenceDescriptor* reference = EnsureRefIntegrityDescriptor(aDict)->AddReference();
  static_cast<TqvTableTargetCursorDescriptor*>(reference->GetTargetCursor())->SetTableName(aTarget);
  reference->SetTargetIndexName(u"ByCust");
  static_cast<TqvFieldSourceDescriptor*>(reference->AddSource())->SetFieldNumber(aSource);
  reference->AddAction(aAction);
}

// Master (Cust: CustNo), detail (Ord: OrderNo, CustNo), both indexed on
// the customer ("ByCust").
TqvItemPtr<TqvServerDataDict> MasterDictionary(bool aCascade)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  dict->GetFieldsDescriptor()->AddField(u"CustNo", u"", qvtInt32, 0, 0, true);
  AddIndex(dict.get(), u"ByCust", 0, true);
  // The master points at its details here, the reverse of the detail's own reference, with CustNo
  // as field 0.
  if (aCascade)
    AddReference(dict.get(), u"Ord", 0, &TqvCascadeDeleteActionDescriptor::ClassInfo);
  return dict;
}

TqvItemPtr<TqvServerDataDict> DetailDictionary(bool aRequired, std::u16string_view aMaster)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  dict->GetFieldsDescriptor()->AddField(u"OrderNo", u"", qvtInt32, 0, 0, true);
  dict->GetFieldsDescriptor()->AddField(u"CustNo", u"", qvtInt32, 0, 0, false);
  AddIndex(dict.get(), u"ByOrder", 0, true);
  // Duplicates are allowed because ten details share a customer; in this table CustNo is field 1.
  AddIndex(dict.get(), u"ByCust", 1, false);
  // Without aRequired the master's name is not used, and the table differs only in lacking the
  // reference.
  if (aRequired)
    AddReference(dict.get(), aMaster, 1, &TqvTargetRequiredActionDescriptor::ClassInfo);
  return dict;
}

// Holds the engine, the three open cursors and the ready-made detail records. The masters are
// inserted here, before any benchmark transaction, so the rollbacks do not remove them.
struct TQuillSide {
  TQuillSide()
  {
    Engine.reset(platform::Create<TqvServerEngine>());
    Engine->SetMaxRAM(256);
    Engine->SetTempStoreSize(0);
    Engine->Open();
    TqvAbstractSession* session = nullptr;
    Engine->SessionOpen(session, u"Bench", u"", u"127.0.0.1", 0);
    session->DatabaseOpen(Database, u"Path", u"#refintbench", nullptr, 2, 1, 0);
    // Cust names Ord as its cascade target before Ord exists, so the order of creation does not
    // follow the references.
    Database->TableCreate(false, u"Cust", u"", MasterDictionary(true).get(), 1, false);
    Database->TableCreate(false, u"Ord", u"", DetailDictionary(true, u"Cust").get(), 1, false);
    Database->TableCreate(false, u"Plain", u"", DetailDictionary(false, u"Cust").get(), 1, false);
    Database->CursorOpen(Cust, u"Cust", u"", 2, 1, 0, false);
    Database->CursorOpen(Ord, u"Ord", u"", 2, 1, 0, false);
    Database->CursorOpen(Plain, u"Plain", u"", 2, 1, 0, false);
    TqvFieldsDescriptor* fields = Cust->GetTableDescriptor()->GetFieldsDescriptor();
    for (int32_t i = 0; i < kMasters; ++i) {
      std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
      fields->InitRecord(record.data());
      fields->SetRecordFieldValue(record.data(), 0, platform::Variant(i));
      Cust->RecordInsert(0, record.data());
    }
    fields = Ord->GetTableDescriptor()->GetFieldsDescriptor();
    // Record i gets order number i and customer i % 1000, so record 2345 belongs to customer 345
    // and each customer ends up with ten. Consecutive inserts thus go to different customers.
    // Building the records beforehand keeps this work out of the timings.
    for (int32_t i = 0; i < kMasters * kDetailsPerMaster; ++i) {
      std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
      fields->InitRecord(record.data());
      fields->SetRecordFieldValue(record.data(), 0, platform::Variant(i));
      fields->SetRecordFieldValue(record.data(), 1, platform::Variant(i % kMasters));
      // The records are laid out by Ord's descriptor but are also inserted into Plain. That works
      // because DetailDictionary gives both tables the same fields, which must stay so.
      Details.push_back(std::move(record));
    }
  }
  // The cursors are plain pointers and must be freed by hand, before the engine they work on.
  ~TQuillSide()
  {
    Plain->Free();
    Ord->Free();
    Cust->Free();
    Engine.reset();
  }

  std::unique_ptr<TqvServerEngine, platform::TFreeObject> Engine;
  TqvAbstractDatabase* Database = nullptr;
  TqvAbstractCursor* Cust = nullptr;
  TqvAbstractCursor* Ord = nullptr;
  TqvAbstractCursor* Plain = nullptr;
  std::vector<std::vector<uint8_t>> Details;
};

// The SQLite counterpart, with the same masters and two statements prepared once, so that parsing
// SQL is not part of the timings.
struct TSqliteSide {
  TSqliteSide()
  {
    sqlite3_open(":memory:", &Db);
    Exec("PRAGMA foreign_keys=ON");
    Exec("CREATE TABLE Cust(CustNo INTEGER PRIMARY KEY)");
    Exec("CREATE TABLE Ord(OrderNo INTEGER PRIMARY KEY, CustNo INTEGER REFERENCES Cust(CustNo) ON DELETE CASCADE)");
    // SQLite does not index a referencing column by itself. Without this index each cascading
    // delete would scan the whole of Ord, while QuillDB has ByCust for it.
    Exec("CREATE INDEX OrdByCust ON Ord(CustNo)");
    Exec("BEGIN");
    for (int32_t i = 0; i < kMasters; ++i)
      Exec(("INSERT INTO Cust VALUES(" + std::to_string(i) + ")").c_str());
    Exec("COMMIT");
    sqlite3_prepare_v2(Db, "INSERT INTO Ord VALUES(?, ?)", -1, &Insert, nullptr);
    sqlite3_prepare_v2(Db, "DELETE FROM Cust WHERE CustNo = ?", -1, &Delete, nullptr);
  }
  ~TSqliteSide()
  {
    // sqlite3_close refuses to close a connection that still has statements, so they are finalized
    // first.
    sqlite3_finalize(Insert);
    sqlite3_finalize(Delete);
    sqlite3_close(Db);
  }
  void Exec(const char* aSql) { sqlite3_exec(Db, aSql, nullptr, nullptr, nullptr); }

  sqlite3* Db = nullptr;
  sqlite3_stmt* Insert = nullptr;
  sqlite3_stmt* Delete = nullptr;
};

// Inserts of every detail row: with the reference, without it, and SQLite.
void BM_RefIntDetailInserts(benchmark::State& aState)
{
  // Both sides are set up once and serve all rounds.
  TQuillSide quill;
  TSqliteSide sqlite;
  double withRef = 0;
  double plain = 0;
  double lite = 0;
  for (auto _ : aState) {
    // Both QuillDB insert runs share one transaction. Starting it and rolling it back stay outside
    // the measured spans.
    quill.Database->StartTransaction(false, false);
    auto start = TClock::now();
    for (std::vector<uint8_t>& record : quill.Details)
      if (quill.Ord->RecordInsert(0, record.data()) != 0)
        aState.SkipWithError("insert with reference failed");
    const double a = Seconds(start);
    start = TClock::now();
    for (std::vector<uint8_t>& record : quill.Details)
      if (quill.Plain->RecordInsert(0, record.data()) != 0)
        aState.SkipWithError("plain insert failed");
    const double b = Seconds(start);
    // Empties both detail tables again. The next round inserts the same order numbers, which the
    // unique index ByOrder would otherwise reject.
    quill.Database->Rollback();

    sqlite.Exec("BEGIN");
    start = TClock::now();
    for (int32_t i = 0; i < kMasters * kDetailsPerMaster; ++i) {
      sqlite3_bind_int(sqlite.Insert, 1, i);
      sqlite3_bind_int(sqlite.Insert, 2, i % kMasters);
      if (sqlite3_step(sqlite.Insert) != SQLITE_DONE)
        aState.SkipWithError("SQLite insert failed");
      // The reset readies the statement for the next pair of values and leaves none active when
      // the transaction is rolled back.
      sqlite3_reset(sqlite.Insert);
    }
    const double c = Seconds(start);
    sqlite.Exec("ROLLBACK");
    aState.SetIterationTime(a + b + c);
    withRef += a;
    plain += b;
    lite += c;
  }
  // Three rounds of 1000 * 10 rows make 30000 inserts, so a total of 0.06 s comes out as 2000 ns
  // each.
  const double count = double(aState.iterations()) * kMasters * kDetailsPerMaster;
  aState.counters["ref_ns"] = withRef / count * 1e9;
  aState.counters["noref_ns"] = plain / count * 1e9;
  aState.counters["sqlite_ns"] = lite / count * 1e9;
  // The share of the reference check: 1.5 means that inserts with it take half as long again. The
  // test for zero avoids a division by zero.
  aState.counters["ref/noref"] = plain > 0 ? withRef / plain : 0;
  aState.counters["ref/sqlite"] = lite > 0 ? withRef / lite : 0;
}
BENCHMARK(BM_RefIntDetailInserts)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Deletes of every master, each cascading to its details.
void BM_RefIntCascadeDeletes(benchmark::State& aState)
{
  TQuillSide quill;
  TSqliteSide sqlite;
  // The details are committed before the first round, so each rollback below returns to full
  // tables rather than empty ones.
  quill.Database->StartTransaction(false, false);
  for (std::vector<uint8_t>& record : quill.Details)
    quill.Ord->RecordInsert(0, record.data());
  quill.Database->Commit();
  sqlite.Exec("BEGIN");
  for (int32_t i = 0; i < kMasters * kDetailsPerMaster; ++i) {
    sqlite3_bind_int(sqlite.Insert, 1, i);
    sqlite3_bind_int(sqlite.Insert, 2, i % kMasters);
    sqlite3_step(sqlite.Insert);
    sqlite3_reset(sqlite.Insert);
  }
  sqlite.Exec("COMMIT");

  double ours = 0;
  double lite = 0;
  for (auto _ : aState) {
    quill.Database->StartTransaction(false, false);
    auto start = TClock::now();
    // Each round starts again at the first master. The loop moves forward after each delete
    // without repositioning, and ends when RecordGetNext returns something other than 0. The
    // measured time includes this walk, whereas SQLite is given the keys.
    quill.Cust->SetToBegin();
    while (quill.Cust->RecordGetNext(0, nullptr) == 0)
      if (quill.Cust->RecordDelete() != 0)
        aState.SkipWithError("cascade delete failed");
    const double a = Seconds(start);
    // Brings back the masters together with their cascaded details for the next round.
    quill.Database->Rollback();

    sqlite.Exec("BEGIN");
    start = TClock::now();
    for (int32_t i = 0; i < kMasters; ++i) {
      sqlite3_bind_int(sqlite.Delete, 1, i);
      if (sqlite3_step(sqlite.Delete) != SQLITE_DONE)
        aState.SkipWithError("SQLite delete failed");
      sqlite3_reset(sqlite.Delete);
    }
    const double b = Seconds(start);
    sqlite.Exec("ROLLBACK");
    aState.SetIterationTime(a + b);
    ours += a;
    lite += b;
  }
  // Counts masters only, 3000 in three rounds, so the time per operation covers one master and its
  // ten details.
  const double count = double(aState.iterations()) * kMasters;
  aState.counters["quill_ns"] = ours / count * 1e9;
  aState.counters["sqlite_ns"] = lite / count * 1e9;
  aState.counters["quill/sqlite"] = lite > 0 ? ours / lite : 0;
}
BENCHMARK(BM_RefIntCascadeDeletes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
