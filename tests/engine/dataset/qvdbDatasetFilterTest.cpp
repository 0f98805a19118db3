// Server filters, Locate, Lookup and FindRecord of TqvDataset on a table in
// the "tasklore" layout filled with generated tasks. Every filter text the
// task list builds is checked against a plain predicate over the generated
// data, under German settings.
//
// Each test runs three times: on a TTableDataSet over a memory table made
// from the application's field definitions through the field-type mappers,
// on a TqvTable "tasklore" made with CreateTable from the same definitions
// in the double database's folder, and on such a TqvTable of the real
// engine in a temporary folder. The bodies touch the table only through the
// dataset, Table() (call counts, kept by the doubles alone) and Faults()
// (every server cursor is wrapped in a fault-injecting TFaultCursor).
#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbConversion.h"
#include "engine/dataset/qvdbDataset.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "engine/sql/expressions/qvsdFilterEngineSQL.h"
#include "platform/DateTime.h"
#include "platform/DbDefs.h"
#include "platform/DbErrors.h"
#include "platform/DbFields.h"
#include "platform/Locales.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/engine/dataset/DatasetRealEngine.h"
#include "tests/engine/dataset/DatasetTableDoubles.h"
#include "tests/engine/dataset/DatasetTestSupport.h"
#include "tests/engine/dataset/FaultCursor.h"

namespace quill {
namespace qvdbDatasetFilter_test {
namespace {

using platform::TDateTime;
using platform::TFieldType;
using platform::Variant;
using test::CatchDatabaseError;
using test::MakeComponent;
using test::TComponentPtr;
using test::TTableDataSet;

// The expected side of each test: predicates run on these copies, not on the dataset, so a fault
// in the filter code can't spoil the expectation too. Entry i of fTasks holds the row with key
// K(1000 + i).
struct TTask {
  std::u16string Key;
  std::u16string Subject;
  TDateTime Dates[3] = {0, 0, 0};  // creationDa, dueDate, CompDate; 0 = NULL
  int32_t Priority = 0;
  bool Complete = false;
  std::u16string Kategorie;
  std::u16string Projekt;
};

// Index d names the same date here and in TTask::Dates, so both orders must stay alike. The
// spelling differs in case from the table's creationDa and dueDate, so field names have to be
// found whatever their case.
const char16_t* const kDateFields[3] = {u"CreationDa", u"DueDate", u"CompDate"};
// The values are chosen as edge cases: "rot" and "ROT" differ in case alone, "grün" leaves ASCII,
// and the apostrophe in "Mama's Liste" must be doubled in a filter text.
const char16_t* const kCategories[] = {u"rot", u"grün", u"blau", u"Mama's Liste", u"ROT"};
const char16_t* const kProjects[] = {u"Haus", u"Büro", u"Garten"};

// Makes a string literal for a filter text. An apostrophe inside is doubled, or it would end the
// literal early: Mama's Liste becomes 'Mama''s Liste'.
std::u16string Quoted(std::u16string_view aText)
{
  std::u16string result = u"'";
  for (char16_t c : aText) {
    result += c;
    if (c == u'\'')
      result += c;
  }
  return result + u"'";
}

enum class TFilterTable { MemoryDataSet, TqvTableFromCreateTable, RealEngine };

using test::TFaultTable;

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of the enum.
void PrintTo(TFilterTable aKind, std::ostream* aStream)
{
  *aStream << static_cast<int>(aKind);
}

// Builds the table, fills it through the dataset itself and keeps a copy of each row in fTasks. A
// test starts with a closed dataset, so it can set filter properties before or after Open.
class DatasetFilterFixture : public test::SessionFixture, public ::testing::WithParamInterface<TFilterTable> {
 protected:
  void SetUp() override
  {
    SessionFixture::SetUp();
    if (Real())
      UseRealEngine();
    fEngine->Folder = &fFolder;
    // The old locale and settings are saved before the change, because both are shared state that
    // would otherwise leak into other tests.
    fOldLocale = platform::GetThreadLocale();
    fOldSettings = platform::DefaultFormatSettings();
    platform::SetThreadLocale(1031);
    platform::DefaultFormatSettings() = platform::GetLocaleFormatSettings(1031);
    fDatabase = MakeComponent<TqvDatabase>(nullptr);
    fDatabase->SetName(u"Database1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(Real() ? fReal->Path() : u"/srv/daten");
    if (GetParam() != TFilterTable::MemoryDataSet) {
      // The typed pointer is for the setup calls alone; fData owns the table from the next line
      // on.
      auto* table = platform::Create<TFaultTable>(nullptr);
      fData.reset(table);
      table->SetName(u"tbtodo");
      table->SetDatabase(fDatabase.get());
      table->SetTableName(u"tasklore");
      DefineTaskTable(table->FieldDefs());
      table->CreateTable();
      // The double database keeps the created table in fFolder, and its counters are read from
      // there. With the real engine fMemTable stays null.
      if (!Real())
        fMemTable = fFolder.Find(u"tasklore")->Table.get();
    } else {
      auto* dataSet = platform::Create<TTableDataSet>(nullptr);
      fData.reset(dataSet);
      dataSet->SetName(u"tbtodo");
      dataSet->SetDatabase(fDatabase.get());
      // Each opening gets a new cursor, but the rows live in fOwnTable, so they outlast the Close
      // at the end of Generate and any reopening in a test.
      dataSet->Factory = [this](TqvAbstractDatabase* aDatabase, uint32_t aTimeout) {
        return TableCursor(aDatabase, aTimeout);
      };
      platform::TFieldDefs fieldDefs(nullptr);
      DefineTaskTable(fieldDefs);
      // A field that can't be mapped is a fatal failure: SetUp ends here and GoogleTest skips the
      // test body, while TearDown still runs.
      for (int32_t i = 0; i < fieldDefs.Count(); ++i)
        ASSERT_NE(TqvBaseVclFieldMapper::FieldDefToFieldDescriptor(fOwnTable.Fields(), *fieldDefs[i]), nullptr);
      fMemTable = &fOwnTable;
    }
    Generate(300);
  }
  // Takes things down in reverse order of use: the dataset before the database it is attached to,
  // and the database before the session, which the base class handles last.
  void TearDown() override
  {
    fData.reset();
    fDatabase.reset();
    platform::SetThreadLocale(fOldLocale);
    platform::DefaultFormatSettings() = fOldSettings;
    SessionFixture::TearDown();
  }
  bool Real() const { return GetParam() == TFilterTable::RealEngine; }
  // Whether the server's calls are counted (Table()): on the doubles.
  bool Counted() const { return !Real(); }

  // The task table's 16 fields as the application defines them.
  static void DefineTaskTable(platform::TFieldDefs& aFieldDefs)
  {
    struct TDef {
      const char16_t* Name;
      TFieldType Type;
      int32_t Size;
    };
    // Just the strings carry a size. Generate fills nine of these fields; ID, notes, Resource,
    // Status, Progress, Details and Kunden are never assigned by the tests.
    const TDef defs[] = {{u"ID", platform::ftAutoInc, 0},       {u"key", platform::ftString, 40},
                         {u"subject", platform::ftString, 80},  {u"notes", platform::ftString, 254},
                         {u"creationDa", platform::ftDate, 0},  {u"dueDate", platform::ftDate, 0},
                         {u"CompDate", platform::ftDate, 0},    {u"Resource", platform::ftString, 60},
                         {u"Status", platform::ftInteger, 0},   {u"Priority", platform::ftInteger, 0},
                         {u"Progress", platform::ftInteger, 0}, {u"Complete", platform::ftBoolean, 0},
                         {u"Kategorie", platform::ftString, 80}, {u"Projekt", platform::ftString, 80},
                         {u"Details", platform::ftMemo, 0},     {u"Kunden", platform::ftInteger, 0}};
    for (const TDef& def : defs) {
      platform::TFieldDef* fieldDef = aFieldDefs.AddFieldDef();
      fieldDef->SetName(def.Name);
      fieldDef->SetDataType(def.Type);
      fieldDef->SetSize(def.Size);
    }
  }
  // Must not be called with the real engine, where fMemTable is null; callers test Counted()
  // first.
  test::TMemServerTable& Table() { return *fMemTable; }

  // Puts the fault-injecting cursor around the memory cursor, as Faults() expects to find it. The
  // static_cast checks nothing, so the dataset must pass a TTestDatabase.
  TqvAbstractCursor* TableCursor(TqvAbstractDatabase* aDatabase, uint32_t aTimeout)
  {
    return platform::Create<test::TFaultCursor>(platform::Create<test::TMemServerCursor>(
        static_cast<test::TTestDatabase*>(aDatabase), fOwnTable, aTimeout));
  }
  // The wrapper around the open dataset's server cursor.
  test::TFaultCursor& Faults()
  {
    // The wrapper belongs to the cursor of the current opening. Fetch it after Open, and again
    // after a reopening.
    auto* wrapper = platform::As<test::TFaultCursor>(fData->ServerCursor());
    EXPECT_NE(wrapper, nullptr);
    return *wrapper;
  }

  // aCount tasks with dates in March and April 2026 (some NULL), every
  // priority, category and project.
  void Generate(int32_t aCount)
  {
    // The fixed seed gives the same rows in each run, and the plain remainder avoids the library's
    // distributions, whose results may differ between implementations. An added or reordered draw
    // changes all values after it, and some test expects at least one row for each of its
    // conditions.
    std::mt19937 random(36);
    fData->Open();
    for (int32_t i = 0; i < aCount; ++i) {
      TTask task;
      // Keys run from K1000 to K1299 for 300 tasks, so they are unique and LookupKeepsThePosition
      // can use K9 as a key that doesn't exist.
      task.Key = u"K" + platform::IntToStr(1000 + i);
      // Each seventh task, beginning with "Einkauf 0" and "Einkauf 7", gets the other word, which
      // gives the partial-key search a small group to find.
      task.Subject = (i % 7 == 0 ? u"Einkauf " : u"Aufgabe ") + platform::IntToStr(i);
      // About one date in six is NULL. Otherwise the offset 0 to 60 reaches from 1 March to 30
      // April, 31 + 30 = 61 days.
      for (TDateTime& date : task.Dates)
        date = random() % 6 == 0 ? 0 : platform::EncodeDate(2026, 3, 1) + static_cast<double>(random() % 61);
      task.Priority = static_cast<int32_t>(random() % 5);
      task.Complete = random() % 3 == 0;
      task.Kategorie = kCategories[random() % std::size(kCategories)];
      task.Projekt = kProjects[random() % std::size(kProjects)];
      fData->Append();
      fData->FieldByName(u"key")->SetAsString(task.Key);
      fData->FieldByName(u"subject")->SetAsString(task.Subject);
      // A date of 0 is not assigned, so the field stays NULL in the table instead of holding day
      // zero.
      for (int d = 0; d < 3; ++d)
        if (task.Dates[d] != 0)
          fData->FieldByName(kDateFields[d])->SetAsDateTime(task.Dates[d]);
      fData->FieldByName(u"Priority")->SetAsInteger(task.Priority);
      fData->FieldByName(u"Complete")->SetAsBoolean(task.Complete);
      fData->FieldByName(u"Kategorie")->SetAsString(task.Kategorie);
      fData->FieldByName(u"Projekt")->SetAsString(task.Projekt);
      fData->Post();
      // Kept in the order of posting. The tests compare lists with Keys() element by element, so
      // they rely on a walk in that same order.
      fTasks.push_back(task);
    }
    fData->Close();
  }

  // Gives the keys in generation order, so front() is the match a forward search must find and
  // back() the one for the flipped order.
  std::vector<std::u16string> Expected(const std::function<bool(const TTask&)>& aPredicate) const
  {
    std::vector<std::u16string> keys;
    for (const TTask& task : fTasks)
      if (aPredicate(task))
        keys.push_back(task.Key);
    return keys;
  }
  // The keys from the first record to the end.
  std::vector<std::u16string> Keys()
  {
    // Moves the dataset: afterwards it stands at the end, not on the record it had before. Whether
    // rejected rows are skipped depends on the filter active at the time.
    std::vector<std::u16string> keys;
    fData->First();
    while (!fData->Eof()) {
      keys.push_back(Key());
      fData->Next();
    }
    return keys;
  }
  std::u16string Key() { return fData->FieldByName(u"key")->GetAsString(); }
  // Formats with the German settings made in SetUp, so 10 March 2026 becomes 10.03.2026, the form
  // the filter texts use.
  static std::u16string Date(TDateTime aValue)
  {
    return platform::DateToStr(aValue, platform::DefaultFormatSettings());
  }

  test::TMemTableFolder fFolder;
  test::TMemServerTable fOwnTable;
  // Points to fOwnTable or to the table inside fFolder and owns neither.
  test::TMemServerTable* fMemTable = nullptr;
  // Declared before fData, so that even without TearDown the dataset would be destroyed first.
  TComponentPtr<TqvDatabase> fDatabase;
  TComponentPtr<TqvDataset> fData;
  std::vector<TTask> fTasks;
  platform::LCID fOldLocale = 0;
  platform::TFormatSettings fOldSettings;
};

// The texts of the selection page and the project box select exactly the
// rows the predicate selects.
TEST_P(DatasetFilterFixture, TaskListFilterTextsSelectThePredicatesRows)
{
  struct TCase {
    std::u16string Text;
    std::function<bool(const TTask&)> Predicate;
  };
  std::vector<TCase> cases;
  for (int32_t p = 0; p <= 4; ++p)
    cases.push_back({u"priority=" + platform::IntToStr(p), [p](const TTask& t) { return t.Priority == p; }});
  // The predicate compares exactly, so the filter for 'rot' must leave out the rows with 'ROT',
  // and the other way round.
  for (const char16_t* category : kCategories) {
    std::u16string c = category;
    cases.push_back({u"kategorie=" + Quoted(c), [c](const TTask& t) { return t.Kategorie == c; }});
    // Field names appear in both cases over the list, as in complete and Complete, and so do AND
    // and and.
    cases.push_back({u"kategorie=" + Quoted(c) + u" AND complete=0",
                     [c](const TTask& t) { return t.Kategorie == c && !t.Complete; }});
  }
  cases.push_back({u"Complete=0", [](const TTask& t) { return !t.Complete; }});
  // Both spellings of the Boolean value, 0 and false, have to select the same rows.
  cases.push_back({u"complete=false", [](const TTask& t) { return !t.Complete; }});
  const TDateTime from = platform::EncodeDate(2026, 3, 10);
  const TDateTime to = platform::EncodeDate(2026, 3, 31);
  for (int d = 0; d < 3; ++d) {
    std::u16string f = kDateFields[d];
    // Captured by value, like the other predicates here, because they are stored in cases and run
    // after this loop round has ended.
    auto in = [d, from, to](const TTask& t) { return t.Dates[d] != 0 && t.Dates[d] >= from && t.Dates[d] <= to; };
    std::u16string both = f + u" >= '" + Date(from) + u"'" + u" and " + f + u"<=" + u"'" + Date(to) + u"'";
    cases.push_back({both, in});
    // No NULL check is needed here: a NULL date is 0 in TTask and so lies below the lower bound
    // anyway.
    cases.push_back({f + u" >= '" + Date(from) + u"'", [d, from](const TTask& t) { return t.Dates[d] >= from; }});
    // With an upper bound alone the check for 0 matters: 0 <= 31 March holds, yet a NULL date must
    // not be selected by the filter.
    cases.push_back({f + u" <= '" + Date(to) + u"'",
                     [d, to](const TTask& t) { return t.Dates[d] != 0 && t.Dates[d] <= to; }});
    cases.push_back({both + u" AND complete=0" + u" and Projekt=" + Quoted(u"Büro"),
                     [in](const TTask& t) { return in(t) && !t.Complete && t.Projekt == u"Büro"; }});
  }
  for (const char16_t* project : kProjects) {
    std::u16string p = project;
    cases.push_back({u"Projekt=" + Quoted(p), [p](const TTask& t) { return t.Projekt == p; }});
    cases.push_back({u"complete=false and Projekt=" + Quoted(p),
                     [p](const TTask& t) { return !t.Complete && t.Projekt == p; }});
    cases.push_back({u"priority=3 AND Projekt=" + Quoted(p),
                     [p](const TTask& t) { return t.Priority == 3 && t.Projekt == p; }});
  }

  // Filtered is on and the dataset open for the whole loop, so each new text replaces the active
  // filter of the case before.
  fData->SetFiltered(true);
  fData->Open();
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Text));
    fData->SetFilterText(c.Text);
    std::vector<std::u16string> expected = Expected(c.Predicate);
    // Guards the case itself: with no expected rows, a filter that rejects everything would pass
    // unnoticed.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Keys(), expected);
  }
  // The German short date of the bounds: both ends inclusive.
  EXPECT_EQ(Date(from), u"10.03.2026");
}

TEST_P(DatasetFilterFixture, FilteredSwitchesTheServerFilterOnAndOff)
{
  fData->SetFilterText(u"priority=2");
  fData->Open();
  EXPECT_EQ(Keys().size(), fTasks.size());  // filter made, not active
  fData->SetFiltered(true);
  const std::vector<std::u16string> expected = Expected([](const TTask& t) { return t.Priority == 2; });
  EXPECT_EQ(Keys(), expected);
  // The count is that of the rows a walk visits.
  EXPECT_EQ(fData->RecordCount(), int32_t(expected.size()));
  fData->SetFiltered(false);
  EXPECT_EQ(Keys().size(), fTasks.size());
  EXPECT_EQ(fData->RecordCount(), int32_t(fTasks.size()));

  // The same text again: no server call.
  auto count = [&](const char* aName) { return Counted() ? Table().Count(aName) : 0; };
  // With the real engine both are 0 and unused, since the comparisons below are skipped there.
  int adds = count("AddFilter"), removes = count("RemoveFilter");
  fData->SetFilterText(u"priority=2");
  if (Counted()) {
    EXPECT_EQ(Table().Count("AddFilter"), adds);
    EXPECT_EQ(Table().Count("RemoveFilter"), removes);
  }
  // A new text replaces the filter: the old one is removed.
  fData->SetFilterText(u"priority=4");
  if (Counted()) {
    // Filtered is off at this point, so the exchange of the server filter happens at once and
    // doesn't wait for Filtered.
    EXPECT_EQ(Table().Count("AddFilter"), adds + 1);
    EXPECT_EQ(Table().Count("RemoveFilter"), removes + 1);
  }
  fData->SetFiltered(true);
  EXPECT_EQ(Keys(), Expected([](const TTask& t) { return t.Priority == 4; }));
  fData->SetFiltered(false);

  // An empty text while Filtered shows every row.
  fData->SetFiltered(true);
  fData->SetFilterText(u"");
  EXPECT_EQ(Keys().size(), fTasks.size());

  // Reopening makes the filter again from the stored text, active at once.
  fData->SetFilterText(u"priority=1");
  fData->Close();
  fData->Open();
  EXPECT_EQ(Keys(), Expected([](const TTask& t) { return t.Priority == 1; }));
}

TEST_P(DatasetFilterFixture, FindNextUsesTheFilterWhileFilteredIsOff)
{
  // Filtered is never set in this test; the Find methods have to apply the filter on their own for
  // the length of each search.
  fData->SetFilterText(u"kategorie='blau' and complete=false");
  fData->Open();
  std::vector<std::u16string> found;
  for (bool ok = fData->FindFirst(); ok; ok = fData->FindNext())
    found.push_back(Key());
  EXPECT_EQ(found, Expected([](const TTask& t) { return t.Kategorie == u"blau" && !t.Complete; }));
  // Found reports on the latest Find call, and the loop above ended because that one failed.
  EXPECT_FALSE(fData->Found());
  // The filter is off again: Next reaches the rows it rejects.
  fData->First();
  EXPECT_EQ(Key(), fTasks[0].Key);

  std::vector<std::u16string> backwards;
  for (bool ok = fData->FindLast(); ok; ok = fData->FindPrior())
    backwards.push_back(Key());
  // The backward search collects the matches from last to first, so the list is turned round
  // before it is compared.
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, found);
}

TEST_P(DatasetFilterFixture, CallbackFilterSeesTheRecordUnderFilter)
{
  int calls = 0;
  fData->SetOnFilterRecord([&](platform::TDataSet* aDataSet, bool& aAccept) {
    ++calls;
    // In this state the field values are those of the record being judged, not of the current
    // record, so the handler can use FieldByName as usual.
    EXPECT_EQ(aDataSet->State(), platform::dsFilter);
    aAccept = aDataSet->FieldByName(u"Priority")->GetAsInteger() >= 3;
  });
  // The text and the handler apply together: a row must be in 'Haus' and have a priority of at
  // least 3.
  fData->SetFilterText(u"Projekt='Haus'");
  fData->SetFiltered(true);
  fData->Open();
  EXPECT_EQ(Keys(), Expected([](const TTask& t) { return t.Priority >= 3 && t.Projekt == u"Haus"; }));
  EXPECT_GT(calls, 0);
  // The dataset must leave the filter state once the walk is done, or later calls would still see
  // the record under filter.
  EXPECT_EQ(fData->State(), platform::dsBrowse);
}

TEST_P(DatasetFilterFixture, NeverEndingCallbackFilterEndsWhenTheHandlerCancels)
{
  // Set before Open and expected to reach the server in a single call, which the count at the end
  // checks.
  fData->SetFilterTimeout(20);
  fData->Open();
  int asked = 0;
  // Assigns the result of the comparison: the first two questions answer false and the search goes
  // on, the third answers true and cancels it.
  fData->OnServerFilterTimeout = [&](TqvDataset*, bool& aCancel) { aCancel = ++asked == 3; };
  fData->SetFiltered(true);
  // Filtered is already on, so assigning the handler starts a search, and the error comes out of
  // the assignment itself.
  auto raised = CatchDatabaseError([&] {
    fData->SetOnFilterRecord([](platform::TDataSet*, bool& aAccept) {
      // None of the 300 rows is accepted and each costs at least a millisecond, so a single search
      // lasts long enough for the timeout to be reported three times.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      aAccept = false;
    });
  });
  EXPECT_TRUE(raised.Raised);
  EXPECT_EQ(raised.Code, qvErrFilterTimeout);
  EXPECT_EQ(asked, 3);
  if (Counted())
    EXPECT_EQ(Table().Count("SetFilterTimeout"), 1);
}

TEST_P(DatasetFilterFixture, FilterErrors)
{
  fData->Open();
  // An SQL condition needs the front end's filter statement: without one
  // it is refused.
  struct TNoStatementClass {
    // Clears the global class pointer and remembers the old value; the destructor puts it back
    // however the test is left. It stays cleared to the end of the test, which the reopening below
    // needs as well.
    const TqvSqlFilterStatementClass* Previous = std::exchange(SqlFilterStatementClass, nullptr);
    ~TNoStatementClass() { SqlFilterStatementClass = Previous; }
  } noStatementClass;
  fData->SetFilterType(ftSqlWhere);
  auto raised = CatchDatabaseError([&] { fData->SetFilterText(u"Priority > 2"); });
  EXPECT_EQ(raised.Code, qvErrNotSupported);
  fData->SetFilterText(u"");
  fData->SetFilterType(ftSimple);
  // A parse error comes before any server call.
  int adds = Counted() ? Table().Count("AddFilter") : 0;
  EXPECT_THROW(fData->SetFilterText(u"priority = = 3"), platform::EDatabaseError);
  if (Counted())
    EXPECT_EQ(Table().Count("AddFilter"), adds);
  // Reopening with an SQL condition stored fails and leaves the dataset closed.
  fData->Close();
  fData->SetFilterType(ftSqlWhere);
  // The dataset is closed, so the text is just stored and raises nothing yet; the refusal comes
  // with Open.
  fData->SetFilterText(u"Priority > 2");
  EXPECT_EQ(CatchDatabaseError([&] { fData->Open(); }).Code, qvErrNotSupported);
  EXPECT_FALSE(fData->Active());
}

// Stands in for the SQL engine's condition descriptor: registered under its
// name, it records what the dataset hands it (its stream form behind the
// class name: kind, int32 length, characters).
class TSqlConditionDouble : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TSqlConditionDouble, TqvFilterDescriptorClass)
 public:
  // Reads in the order of the stream form. The length counts characters of two bytes each, so a
  // text of 3 characters takes 1 + 4 + 6 = 11 bytes.
  explicit TSqlConditionDouble(platform::TStream* aStream)
  {
    uint8_t kind = 0;
    int32_t length = -1;
    aStream->ReadBuffer(&kind, 1);
    aStream->ReadBuffer(&length, 4);
    // A negative length is taken as 0, because the cast to size_t would turn it into a huge size.
    std::u16string text(static_cast<size_t>(std::max(length, 0)), u'\0');
    if (length > 0)
      aStream->ReadBuffer(text.data(), static_cast<int64_t>(length) * 2);
    Kind = kind;
    Text = text;
    // Bytes left after the text; anything but 0 means the written form and the one read here
    // differ.
    Rest = aStream->Size() - aStream->Position();
  }
  // Static, because the test never holds the instance that gets built and can read the results
  // only through the class. The values stay from one run to the next until another construction
  // overwrites them.
  static inline int Kind = 0;
  static inline std::u16string Text;
  static inline int64_t Rest = -1;
};

// Carries the name of the real descriptor, its base class and registry, and the factory that
// builds the double from a stream. constinit makes it ready before any dynamic initialisation
// runs.
constinit const TqvFilterDescriptorClass TSqlConditionDouble::ClassInfo{
    {{"TqvSqlFilterDescriptor", &TqvBaseFilterDescriptor::ClassInfo}, &TqvBaseFilterDescriptor::GetRegistry},
    &qvFilterDescriptorFactory<TSqlConditionDouble>};

TEST_P(DatasetFilterFixture, AnSqlConditionReachesTheRegisteredDescriptor)
{
  EXPECT_EQ(fData->SimpleExpressionFilterClass(), &TqvSimpleExpressionFilterDescriptor::ClassInfo);
  // The SQL engine registers its descriptor at start-up; the double stands
  // in for it during the test.
  EXPECT_EQ(fData->SqlFilterClass(), &TqvSqlFilterDescriptor::ClassInfo);
  // The real class leaves the registry first, since both use the same name.
  TqvBaseRegisterableDescriptor::Unregister(TqvSqlFilterDescriptor::ClassInfo);
  TqvBaseRegisterableDescriptor::Register(TSqlConditionDouble::ClassInfo);
  // Undoes the exchange in reverse order however the test ends. The registry is shared by the
  // process, so later tests would otherwise still get the double.
  struct TUnregister {
    ~TUnregister()
    {
      TqvBaseRegisterableDescriptor::Unregister(TSqlConditionDouble::ClassInfo);
      TqvBaseRegisterableDescriptor::Register(TqvSqlFilterDescriptor::ClassInfo);
    }
  } unregister;
  // The dataset has to ask the registry anew here; the class returned before the exchange must not
  // stick.
  EXPECT_EQ(fData->SqlFilterClass(), &TSqlConditionDouble::ClassInfo);
  fData->Open();
  fData->SetFilterType(ftSqlWhere);
  // No filter engine stands behind the double: the cursor refuses it.
  const std::u16string condition = u"Kategorie = 'gr\u00FCn' AND Priority > 2";
  bool raised = false;
  // Any kind of exception counts as a refusal; what the test is after is the data recorded before
  // it.
  try {
    fData->SetFilterText(condition);
  } catch (...) {
    raised = true;
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(TSqlConditionDouble::Kind, 2);
  EXPECT_EQ(TSqlConditionDouble::Text, condition);
  EXPECT_EQ(TSqlConditionDouble::Rest, 0);
}

TEST_P(DatasetFilterFixture, LocateFindsTheFirstMatchInTheCurrentOrder)
{
  fData->Open();
  EXPECT_TRUE(fData->Locate(u"Priority", Variant(3), platform::loNone));
  auto withThree = Expected([](const TTask& t) { return t.Priority == 3; });
  EXPECT_EQ(Key(), withThree.front());
  // Also from the match itself, and from behind it.
  EXPECT_TRUE(fData->Locate(u"Priority", Variant(3), platform::loNone));
  EXPECT_EQ(Key(), withThree.front());
  fData->Last();
  EXPECT_TRUE(fData->Locate(u"Priority", Variant(3), platform::loNone));
  EXPECT_EQ(Key(), withThree.front());
  // In the flipped order the walk begins at the other end, so the first match is the one generated
  // last.
  fData->SetFlipOrder(true);
  EXPECT_TRUE(fData->Locate(u"Priority", Variant(3), platform::loNone));
  EXPECT_EQ(Key(), withThree.back());
  fData->SetFlipOrder(false);

  // Partial and case-insensitive.
  EXPECT_TRUE(fData->Locate(u"subject", Variant(u"ei"), platform::loPartialKey | platform::loCaseInsensitive));
  EXPECT_EQ(Key(), Expected([](const TTask& t) { return t.Subject.starts_with(u"Einkauf"); }).front());
  // The same search without loCaseInsensitive finds nothing, as the subjects begin with a capital
  // "Ei".
  EXPECT_FALSE(fData->Locate(u"subject", Variant(u"ei"), platform::loPartialKey));
  EXPECT_TRUE(fData->Locate(u"Kategorie", Variant(u"rot"), platform::loCaseInsensitive));
  // Ignoring case, 'rot' also matches 'ROT', so the first row with either spelling is the right
  // answer.
  EXPECT_EQ(Key(), Expected([](const TTask& t) { return t.Kategorie == u"rot" || t.Kategorie == u"ROT"; }).front());

  // Several fields, joined with AND.
  EXPECT_TRUE(fData->Locate(u"Kategorie;Complete;Projekt", Variant::ArrayOf({Variant(u"blau"), Variant(true),
                                                                              Variant(u"Garten")}),
                            platform::loNone));
  EXPECT_EQ(Key(), Expected([](const TTask& t) {
                     return t.Kategorie == u"blau" && t.Complete && t.Projekt == u"Garten";
                   }).front());

  // No match: False, the record stays.
  std::u16string before = Key();
  // "lila" is not among kCategories, so no row can match.
  EXPECT_FALSE(fData->Locate(u"Kategorie", Variant(u"lila"), platform::loNone));
  EXPECT_EQ(Key(), before);
  // Moves on from the kept record, which shows that the cursor and not just the field values
  // stayed in place.
  fData->Next();
  EXPECT_NE(Key(), before);
}

// A record deleted between the search and the re-read is searched again,
// at most 100 times.
TEST_P(DatasetFilterFixture, LocateRepeatsOnADeletedRecord)
{
  fData->Open();
  test::TFaultCursor& faults = Faults();
  // Three re-reads fail and the fourth works. Each failure leads to a new search, so LocateRecord
  // is called 3 + 1 = 4 times.
  faults.Fail("RecordGet", qvErrRecDeleted, 3);
  int locates = faults.Count("LocateRecord");
  EXPECT_TRUE(fData->Locate(u"key", Variant(fTasks[42].Key), platform::loNone));
  EXPECT_EQ(Key(), fTasks[42].Key);
  EXPECT_EQ(faults.Count("LocateRecord"), locates + 4);

  // With -1 the fault doesn't wear off. The first search and its 100 repeats make 101 calls, then
  // the error is passed on.
  faults.Fail("RecordGet", qvErrRecDeleted, -1);
  locates = faults.Count("LocateRecord");
  EXPECT_EQ(CatchDatabaseError([&] { fData->Locate(u"key", Variant(fTasks[7].Key), platform::loNone); }).Code,
            qvErrRecDeleted);
  EXPECT_EQ(faults.Count("LocateRecord"), locates + 101);
  // Ends the lasting fault, so that closing the dataset in TearDown meets no injected error.
  faults.Heal();
}

TEST_P(DatasetFilterFixture, LookupKeepsThePosition)
{
  fData->Open();
  // Goes from the first record to the sixth, fTasks[5] with key K1005. The Next below must
  // therefore reach fTasks[6], not the neighbour of the record looked up.
  fData->MoveBy(5);
  std::u16string here = Key();
  Variant value = fData->Lookup(u"key", Variant(fTasks[200].Key), u"subject;Priority");
  // Fatal on failure, because the next lines index into the array. Its elements follow the order
  // of the result fields.
  ASSERT_EQ(value.Type(), platform::varArray);
  EXPECT_EQ(value.AsArray()[0].AsString(), fTasks[200].Subject);
  EXPECT_EQ(value.AsArray()[1].AsInteger(), fTasks[200].Priority);
  EXPECT_EQ(Key(), here);
  fData->Next();
  EXPECT_EQ(Key(), fTasks[6].Key);
  // A key without a row gives Null, and the position must survive the failed search too.
  EXPECT_TRUE(fData->Lookup(u"key", Variant(u"K9"), u"subject").IsNull());
  EXPECT_EQ(Key(), fTasks[6].Key);
}

// Names the runs in the test output. GoogleTest wants such names unique and made of letters,
// digits or underscores.
std::string FilterTableName(const ::testing::TestParamInfo<TFilterTable>& aInfo)
{
  switch (aInfo.param) {
    case TFilterTable::MemoryDataSet:
      return "MemoryDataSet";
    case TFilterTable::TqvTableFromCreateTable:
      return "TqvTableFromCreateTable";
    case TFilterTable::RealEngine:
      break;
  }
  return "RealEngine";
}

// Turns each test above into three, with names such as
// Tables/DatasetFilterFixture.FilterErrors/RealEngine.
INSTANTIATE_TEST_SUITE_P(Tables, DatasetFilterFixture,
                         ::testing::Values(TFilterTable::MemoryDataSet, TFilterTable::TqvTableFromCreateTable,
                                           TFilterTable::RealEngine),
                         FilterTableName);

}  // namespace
}  // namespace qvdbDatasetFilter_test
}  // namespace quill
