// The dataset layer over a started server engine with its SQL engine, on a
// real folder, driven through the public classes only (TqvQuery, TqvTable
// and, where a path has no component, the server cursor a component
// holds): live results counted, filtered, cloned and read in blocks,
// index switches the server refuses, parameters named more than once,
// defaults and checks that need the cursor's session or BLOBs, BLOB
// streams of block reading, bookmark comparisons that fail, integer
// columns of every width and passwords kept out of stored routines.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerCursorMapping.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "platform/DbFields.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/dataset/DatasetRealEngine.h"
#include "tests/engine/dataset/DatasetTestSupport.h"
#include "tests/engine/dataset/FaultCursor.h"

namespace quill {
namespace qvdbRealEngineDefects_test {
namespace {

using test::CatchDatabaseError;
using test::MakeComponent;
using test::TComponentPtr;

using Rows = std::vector<std::vector<std::u16string>>;

using test::TFaultTable;

class RealEngineDefects : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fSql.reset(platform::Create<TqvSqlEngine>());
    auto* engine = platform::Create<TqvServerEngine>();
    engine->SetOptions(0);
    engine->SetSqlEngine(fSql.get());
    fFolder = std::make_unique<test::TRealDatasetFolder>(engine);
    fSession = MakeComponent<TqvSession>(nullptr);
    fSession->SetName(u"Session1");
    fSession->SetServerEngine(engine);
    fSession->SetUserName(u"anna");
    fSession->SetPassword(u"geheim");
    fDatabase = MakeComponent<TqvDatabase>(nullptr);
    fDatabase->SetName(u"Database1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(fFolder->Path());
    fQuery = MakeComponent<TqvQuery>(nullptr);
    fQuery->SetName(u"Query1");
    fQuery->SetDatabase(fDatabase.get());
  }
  void TearDown() override
  {
    fTable.reset();
    fQuery.reset();
    fDatabase.reset();
    fSession.reset();
    fFolder.reset();
    fSql.reset();
    EqvBaseException::StorePendingError(0, u"");
  }

  void Exec(const std::u16string& aText)
  {
    auto query = MakeComponent<TqvQuery>(nullptr);
    query->SetDatabase(fDatabase.get());
    query->SetSQL(aText);
    query->ExecSQL();
  }
  // t: a = 1..3, b = 4 - a.
  void MakeNumbers()
  {
    Exec(u"CREATE TABLE t (a INTEGER, b INTEGER)");
    Exec(u"INSERT INTO t VALUES (1, 3), (2, 2), (3, 1)");
  }
  // A table on aTable's index aIndex, open.
  TComponentPtr<TqvTable> OpenTable(const std::u16string& aTable, const std::u16string& aIndex)
  {
    auto table = MakeComponent<TqvTable>(nullptr);
    table->SetDatabase(fDatabase.get());
    table->SetTableName(aTable);
    table->SetIndexName(aIndex);
    table->Open();
    return table;
  }
  void OpenLive(const std::u16string& aText)
  {
    fQuery->Close();
    fQuery->SetRequestLive(true);
    fQuery->SetSQL(aText);
    fQuery->Open();
    ASSERT_TRUE(fQuery->CanModify());
  }
  // The visible fields of every row from the first, as texts.
  static Rows Walk(platform::TDataSet& aData)
  {
    Rows rows;
    for (aData.First(); !aData.Eof(); aData.Next()) {
      std::vector<std::u16string> row;
      for (int32_t f = 0; f < aData.Fields().Count(); ++f)
        if (aData.Fields()[f]->Visible())
          row.push_back(aData.Fields()[f]->IsNull() ? u"<null>" : aData.Fields()[f]->GetAsString());
      rows.push_back(row);
    }
    return rows;
  }
  Rows Select(const std::u16string& aText)
  {
    auto query = MakeComponent<TqvQuery>(nullptr);
    query->SetDatabase(fDatabase.get());
    query->SetSQL(aText);
    query->Open();
    return Walk(*query);
  }
  TqvServerMappingCursor& Mapping()
  {
    auto* mapping = platform::As<TqvServerMappingCursor>(fQuery->ServerCursor());
    EXPECT_NE(mapping, nullptr);
    return *mapping;
  }

  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> fSql;
  std::unique_ptr<test::TRealDatasetFolder> fFolder;
  TComponentPtr<TqvSession> fSession;
  TComponentPtr<TqvDatabase> fDatabase;
  TComponentPtr<TqvQuery> fQuery;
  TComponentPtr<TFaultTable> fTable;
};

// The record count of a live result equals the rows a walk visits, with
// the WHERE (a filter of the base table's cursor beside the mapping
// cursor's own), with a client filter, and with both.
TEST_F(RealEngineDefects, LiveResultsCountTheRowsAWalkVisits)
{
  MakeNumbers();
  struct TCase {
    const char16_t* Sql;
    const char16_t* Filter;  // nullptr: not filtered
    int32_t Rows;
  };
  const TCase kCases[] = {
      {u"SELECT * FROM t", u"a >= 2", 2},
      {u"SELECT * FROM t WHERE a >= 2", nullptr, 2},
      {u"SELECT * FROM t WHERE a >= 2", u"b = 1", 1},
      {u"SELECT * FROM t WHERE a > 5", nullptr, 0},
      {u"SELECT * FROM t", nullptr, 3},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Sql) + (c.Filter ? " / " + platform::Utf16ToUtf8(c.Filter) : ""));
    fQuery->Close();
    fQuery->SetFiltered(c.Filter != nullptr);
    fQuery->SetFilterText(c.Filter ? c.Filter : u"");
    OpenLive(c.Sql);
    EXPECT_EQ(fQuery->RecordCount(), c.Rows);
    EXPECT_EQ(int32_t(Walk(*fQuery).size()), c.Rows);
    // The count leaves the position where it was.
    if (c.Rows > 0) {
      fQuery->Last();
      const std::u16string last = fQuery->FieldByName(u"a")->GetAsString();
      EXPECT_EQ(fQuery->RecordCount(), c.Rows);
      EXPECT_EQ(fQuery->FieldByName(u"a")->GetAsString(), last);
      fQuery->Prior();
      fQuery->Next();
      EXPECT_EQ(fQuery->FieldByName(u"a")->GetAsString(), last);
    }
  }
}

// A clone of a live result's base cursor (what a referential-integrity
// target or a lookup makes) takes the WHERE along and leaves out the
// mapping cursor's filter, which belongs to the mapping cursor alone.
TEST_F(RealEngineDefects, AClonedLiveBaseCursorKeepsTheWhere)
{
  MakeNumbers();
  fQuery->SetFilterText(u"b = 1");
  fQuery->SetFiltered(true);
  OpenLive(u"SELECT * FROM t WHERE a >= 2");
  TqvAbstractCursor* clone = nullptr;
  ASSERT_EQ(Mapping().GetSource()->Clone(0, clone), qvErrNone);
  std::unique_ptr<TqvAbstractCursor, platform::TFreeObject> owned(clone);
  int32_t count = -1;
  EXPECT_EQ(clone->GetRecordCount(count), qvErrNone);
  EXPECT_EQ(count, 2);
  int32_t walked = 0;
  clone->SetToBegin();
  while (clone->RecordGetNext(0, nullptr) == qvErrNone)
    ++walked;
  EXPECT_EQ(walked, 2);
  // The query still sees its own filter.
  EXPECT_EQ(fQuery->RecordCount(), 1);
}

// Block reading over a live result returns what navigation returns, the
// BLOBs and bookmarks of each row included.
TEST_F(RealEngineDefects, BlockReadingOverALiveResult)
{
  Exec(u"CREATE TABLE n (a INTEGER, notiz CLOB)");
  Exec(u"INSERT INTO n VALUES (1, 'eins'), (2, NULL), (3, 'drei'), (4, 'vier')");
  OpenLive(u"SELECT a, notiz FROM n WHERE a > 1");
  const Rows plain = Walk(*fQuery);
  ASSERT_EQ(plain.size(), 3u);
  const uint8_t kBlobs = qvBatchOption(gboBlobs), kMarks = qvBatchOption(gboBookmarks);
  for (uint8_t options : {uint8_t(0), kBlobs, kMarks, uint8_t(kBlobs | kMarks)}) {
    for (int32_t budget : {40, 1 << 16}) {
      SCOPED_TRACE("options " + std::to_string(options) + " budget " + std::to_string(budget));
      fQuery->First();
      fQuery->SetBlockReadOptions(options);
      fQuery->SetBlockReadSize(budget);
      EXPECT_EQ(fQuery->State(), platform::dsBlockRead);
      Rows blocked;
      while (!fQuery->Eof()) {
        std::vector<std::u16string> row{fQuery->FieldByName(u"a")->GetAsString()};
        if (options & kBlobs) {
          platform::TField* notiz = fQuery->FieldByName(u"notiz");
          row.push_back(notiz->IsNull() ? u"<null>" : notiz->GetAsString());
        }
        blocked.push_back(row);
        fQuery->Next();
      }
      Rows expected = plain;
      if (!(options & kBlobs))
        for (auto& row : expected)
          row.resize(1);
      EXPECT_EQ(blocked, expected);
      fQuery->SetBlockReadSize(0);
    }
  }
}

// A switch of index that the server refuses leaves the index, the key
// buffers and the range as they were; the next switch works.
TEST_F(RealEngineDefects, ARefusedIndexSwitchChangesNothing)
{
  MakeNumbers();
  Exec(u"CREATE INDEX ByA ON t (a)");
  Exec(u"CREATE INDEX ByB ON t (b)");
  fTable = MakeComponent<TFaultTable>(nullptr);
  fTable->SetDatabase(fDatabase.get());
  fTable->SetTableName(u"t");
  fTable->SetIndexName(u"ByA");
  fTable->Open();
  auto range = [&](int32_t aFrom, int32_t aTo) {
    fTable->SetRangeStart();
    fTable->FieldByName(u"a")->SetAsInteger(aFrom);
    fTable->SetRangeEnd();
    fTable->FieldByName(u"a")->SetAsInteger(aTo);
    fTable->ApplyRange();
  };
  range(2, 2);
  EXPECT_EQ(Walk(*fTable), (Rows{{u"2", u"2"}}));
  for (TqvErrorCode code : {qvErrNoSuchIndex, qvErrFileLocked, qvErrReadErr}) {
    SCOPED_TRACE(code);
    fTable->Faults().Fail("SwitchToIndex", code);
    EXPECT_EQ(CatchDatabaseError([&] { fTable->SetIndexName(u"ByB"); }).Code, code);
    EXPECT_EQ(fTable->IndexName(), u"ByA");
    EXPECT_EQ(Walk(*fTable), (Rows{{u"2", u"2"}}));
    range(1, 2);
    EXPECT_EQ(Walk(*fTable), (Rows{{u"1", u"3"}, {u"2", u"2"}}));
    range(2, 2);
  }
  fTable->SetIndexName(u"ByB");
  EXPECT_EQ(fTable->IndexName(), u"ByB");
  EXPECT_EQ(Walk(*fTable), (Rows{{u"3", u"1"}, {u"2", u"2"}, {u"1", u"3"}}));
  fTable->SetRangeStart();
  fTable->FieldByName(u"b")->SetAsInteger(2);
  fTable->SetRangeEnd();
  fTable->FieldByName(u"b")->SetAsInteger(2);
  fTable->ApplyRange();
  EXPECT_EQ(Walk(*fTable), (Rows{{u"2", u"2"}}));
}

// Every reference of a parameter gets its value, however often the name
// appears and whatever stands between.
TEST_F(RealEngineDefects, AParameterNamedTwiceGivesEveryReferenceItsValue)
{
  MakeNumbers();
  fQuery->SetSQL(u"SELECT a FROM t WHERE a = :x OR b = :x ORDER BY a");
  fQuery->Params().ParamByName(u"x")->SetAsInteger(3);
  fQuery->Open();
  EXPECT_EQ(Walk(*fQuery), (Rows{{u"1"}, {u"3"}}));
  // A third reference after another parameter takes the right value.
  fQuery->Close();
  fQuery->SetSQL(u"SELECT a FROM t WHERE (a = :x OR b = :x) AND a <> :y ORDER BY a");
  fQuery->Params().ParamByName(u"x")->SetAsInteger(3);
  fQuery->Params().ParamByName(u"y")->SetAsInteger(1);
  fQuery->Open();
  EXPECT_EQ(Walk(*fQuery), (Rows{{u"3"}}));
  // The same through a prepared statement, and with a new value.
  fQuery->Close();
  fQuery->Prepare();
  fQuery->Params().ParamByName(u"x")->SetAsInteger(2);
  fQuery->Params().ParamByName(u"y")->SetAsInteger(0);
  fQuery->Open();
  EXPECT_EQ(Walk(*fQuery), (Rows{{u"2"}}));
  // A new text keeps the value of the name for all its references.
  fQuery->Close();
  fQuery->SetSQL(u"SELECT a FROM t WHERE b = :x OR a = :x");
  fQuery->Open();
  EXPECT_EQ(Walk(*fQuery), (Rows{{u"2"}}));
}

// A CURRENT_USER default posted through a table stores the user, as an
// insert through the server's own cursor does.
TEST_F(RealEngineDefects, CurrentUserDefaultsStoreTheUserThroughATable)
{
  Exec(u"CREATE TABLE u (n INTEGER, wer VARCHAR(20) DEFAULT CURRENT_USER)");
  Exec(u"INSERT INTO u (n) VALUES (1)");
  fTable = MakeComponent<TFaultTable>(nullptr);
  fTable->SetDatabase(fDatabase.get());
  fTable->SetTableName(u"u");
  fTable->Open();
  fTable->Append();
  EXPECT_EQ(fTable->FieldByName(u"wer")->GetAsString(), u"anna");
  fTable->FieldByName(u"n")->SetAsInteger(2);
  fTable->Post();
  fTable->Close();
  OpenLive(u"SELECT n, wer FROM u");
  fQuery->Append();
  fQuery->FieldByName(u"n")->SetAsInteger(3);
  fQuery->Post();
  fQuery->Close();
  EXPECT_EQ(Select(u"SELECT n, wer FROM u ORDER BY n"), (Rows{{u"1", u"anna"}, {u"2", u"anna"}, {u"3", u"anna"}}));
}

// A CHECK on a memo column holds for rows posted through a live result:
// the check reads the memo through the cursor it runs for.
TEST_F(RealEngineDefects, ChecksOnMemosHoldThroughALiveResult)
{
  Exec(u"CREATE TABLE m (n INTEGER, notiz CLOB, CONSTRAINT Gut CHECK (notiz IS NULL OR notiz LIKE 'gut%'))");
  OpenLive(u"SELECT n, notiz FROM m");
  fQuery->Append();
  fQuery->FieldByName(u"n")->SetAsInteger(1);
  fQuery->FieldByName(u"notiz")->SetAsString(u"gut gemacht");
  fQuery->Post();
  fQuery->Append();
  fQuery->FieldByName(u"n")->SetAsInteger(2);
  fQuery->FieldByName(u"notiz")->SetAsString(u"schlecht");
  EXPECT_TRUE(CatchDatabaseError([&] { fQuery->Post(); }).Raised);
  fQuery->Cancel();
  fQuery->Close();
  EXPECT_EQ(Select(u"SELECT n, notiz FROM m"), (Rows{{u"1", u"gut gemacht"}}));
}

// A BLOB stream of block reading refuses positions outside the BLOB as a
// memory stream does: reads there give nothing.
TEST_F(RealEngineDefects, BlockReadBlobStreamsReadNothingOutsideTheBlob)
{
  Exec(u"CREATE TABLE n (a INTEGER, notiz CLOB)");
  Exec(u"INSERT INTO n VALUES (1, 'abcdef')");
  fTable = MakeComponent<TFaultTable>(nullptr);
  fTable->SetDatabase(fDatabase.get());
  fTable->SetTableName(u"n");
  fTable->Open();
  fTable->SetBlockReadOptions(qvBatchOption(gboBlobs));
  fTable->SetBlockReadSize(1 << 16);
  ASSERT_EQ(fTable->State(), platform::dsBlockRead);
  std::unique_ptr<platform::TStream> stream(
      fTable->CreateBlobStream(fTable->FieldByName(u"notiz"), platform::bmRead));
  char bytes[16] = {};
  struct TCase {
    int64_t Offset;
    platform::TSeekOrigin Origin;
    int32_t Read;
    const char* Text;
  };
  const TCase kCases[] = {
      {2, platform::TSeekOrigin::soBeginning, 4, "cdef"},   {-8, platform::TSeekOrigin::soBeginning, 0, ""},
      {-1, platform::TSeekOrigin::soEnd, 1, "f"},           {-7, platform::TSeekOrigin::soEnd, 0, ""},
      {6, platform::TSeekOrigin::soBeginning, 0, ""},       {1LL << 32, platform::TSeekOrigin::soBeginning, 0, ""},
      {(1LL << 32) + 1, platform::TSeekOrigin::soBeginning, 0, ""},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Offset);
    EXPECT_EQ(stream->Seek(c.Offset, c.Origin), c.Origin == platform::TSeekOrigin::soEnd ? 6 + c.Offset : c.Offset);
    std::fill(std::begin(bytes), std::end(bytes), 0);
    EXPECT_EQ(stream->Read(bytes, 8), c.Read);
    EXPECT_EQ(std::string(bytes), c.Text);
  }
  stream.reset();
  fTable->SetBlockReadSize(0);
}

// A comparison of bookmarks that the server refuses answers its code.
TEST_F(RealEngineDefects, AFailingBookmarkComparisonAnswersItsCode)
{
  MakeNumbers();
  Exec(u"CREATE INDEX ByA ON t (a)");
  fTable = MakeComponent<TFaultTable>(nullptr);
  fTable->SetDatabase(fDatabase.get());
  fTable->SetTableName(u"t");
  fTable->SetIndexName(u"ByA");
  fTable->Open();
  platform::TBookmark first = fTable->GetBookmark();
  fTable->Last();
  platform::TBookmark last = fTable->GetBookmark();
  EXPECT_EQ(fTable->CompareBookmarks(first, last), -1);
  platform::TBookmark damaged = last;
  damaged[damaged.size() / 2] ^= 0x5A;
  int32_t order = 0;
  const TqvErrorCode expected = fTable->ServerCursor()->CompareBookmarks(first.data(), damaged.data(), order);
  ASSERT_NE(expected, qvErrNone);
  EXPECT_EQ(fTable->CompareBookmarks(first, damaged), expected);
  fTable->SetFlipOrder(true);
  EXPECT_EQ(fTable->CompareBookmarks(first, last), 1);
  EXPECT_EQ(fTable->CompareBookmarks(first, damaged), -expected);
}

// The record Locate finds carries the bookmark its search took along: the
// one a scan gives the same record, which leads back to it. A bookmark the
// cursor cannot give fails the Locate with the cursor's code.
TEST_F(RealEngineDefects, LocatedRecordsCarryTheirBookmark)
{
  MakeNumbers();
  Exec(u"CREATE INDEX ByA ON t (a)");
  auto table = OpenTable(u"t", u"ByA");
  ASSERT_TRUE(table->Locate(u"a", platform::Variant(int32_t(2)), platform::loNone));
  const platform::TBookmark located = table->GetBookmark();
  table->First();
  table->Next();
  ASSERT_EQ(table->FieldByName(u"a")->GetAsInteger(), 2);
  EXPECT_EQ(table->GetBookmark(), located);
  table->Last();
  table->GotoBookmark(located);
  EXPECT_EQ(table->FieldByName(u"b")->GetAsInteger(), 2);
  table.reset();

  fTable = MakeComponent<TFaultTable>(nullptr);
  fTable->SetDatabase(fDatabase.get());
  fTable->SetTableName(u"t");
  fTable->SetIndexName(u"ByA");
  fTable->Open();
  fTable->Faults().Fail("GetBookmark", qvErrReadErr);
  EXPECT_EQ(CatchDatabaseError([&] { fTable->Locate(u"a", platform::Variant(int32_t(3)), platform::loNone); }).Code,
            qvErrReadErr);
  fTable->Faults().Heal();
  ASSERT_TRUE(fTable->Locate(u"a", platform::Variant(int32_t(3)), platform::loNone));
  EXPECT_EQ(fTable->FieldByName(u"b")->GetAsInteger(), 1);
}

// A search on a 64-bit integer key takes the value of every integer kind as
// the field's own write takes it (its OnValidate sees the value, a text is
// converted), finds the row of that value, and a search that finds nothing
// leaves the record found before current, with its bookmark.
TEST_F(RealEngineDefects, SearchesOnALargeintKeyTakeEveryIntegerKind)
{
  Exec(u"CREATE TABLE w (k LARGEINT, s VARCHAR(10))");
  Exec(u"INSERT INTO w VALUES (5000000000, 'big'), (7, 'seven'), (-3, 'neg')");
  Exec(u"CREATE INDEX ByK ON w (k)");
  auto table = OpenTable(u"w", u"ByK");
  platform::TField* key = table->FieldByName(u"k");
  ASSERT_EQ(key->DataType(), platform::ftLargeint);
  std::vector<int64_t> validated;
  key->SetOnValidate([&](platform::TField* aField) { validated.push_back(aField->GetAsLargeInt()); });
  struct TCase {
    platform::Variant Value;
    int64_t Key;
    const char16_t* Text;
  };
  const TCase cases[] = {
      {platform::Variant(int64_t{5000000000}), 5000000000, u"big"},
      {platform::Variant(int32_t{7}), 7, u"seven"},
      {platform::Variant::FromSmallInt(-3), -3, u"neg"},
      {platform::Variant(u"5000000000"), 5000000000, u"big"},
      {platform::Variant(int64_t{7}), 7, u"seven"},
  };
  for (const TCase& c : cases) {
    validated.clear();
    ASSERT_TRUE(table->Locate(u"k", c.Value, platform::loNone)) << c.Key;
    EXPECT_EQ(validated, std::vector<int64_t>{c.Key});
    EXPECT_EQ(key->GetAsLargeInt(), c.Key);
    EXPECT_EQ(table->FieldByName(u"s")->GetAsString(), c.Text);
  }
  const platform::TBookmark found = table->GetBookmark();
  EXPECT_FALSE(table->Locate(u"k", platform::Variant(int64_t{8}), platform::loNone));
  EXPECT_EQ(table->FieldByName(u"s")->GetAsString(), u"seven");
  EXPECT_EQ(table->GetBookmark(), found);
  table->First();
  table->GotoBookmark(found);
  EXPECT_EQ(key->GetAsLargeInt(), 7);
}

// A record posted through a table is the one the table shows next, as the
// server stored it (with the number it drew for the AUTOINC column), and
// its bookmark finds it again; a posted record the filter hides is not the
// one shown.
TEST_F(RealEngineDefects, APostedRecordIsShownAsTheServerStoredIt)
{
  Exec(u"CREATE TABLE p (id AUTOINC, a INTEGER)");
  Exec(u"CREATE INDEX ByA ON p (a)");
  Exec(u"INSERT INTO p (a) VALUES (1), (2)");
  auto table = OpenTable(u"p", u"ByA");
  table->Append();
  table->FieldByName(u"a")->SetAsInteger(5);
  table->Post();
  ASSERT_EQ(table->FieldByName(u"a")->GetAsInteger(), 5);
  const std::u16string id = table->FieldByName(u"id")->GetAsString();
  EXPECT_EQ(Select(u"SELECT id FROM p WHERE a = 5"), (Rows{{id}}));
  const platform::TBookmark posted = table->GetBookmark();
  table->First();
  ASSERT_EQ(table->FieldByName(u"a")->GetAsInteger(), 1);
  table->GotoBookmark(posted);
  EXPECT_EQ(table->FieldByName(u"a")->GetAsInteger(), 5);
  EXPECT_EQ(table->FieldByName(u"id")->GetAsString(), id);

  table->SetFilterText(u"a < 3");
  table->SetFiltered(true);
  table->Append();
  table->FieldByName(u"a")->SetAsInteger(9);
  table->Post();
  EXPECT_EQ(table->FieldByName(u"a")->GetAsInteger(), 2);
  EXPECT_EQ(Select(u"SELECT a FROM p ORDER BY a"), (Rows{{u"1"}, {u"2"}, {u"5"}, {u"9"}}));
}

// The bookmark of a posted record is the one a scan gives that record,
// whatever happened before it was asked for: the server cursor moved by
// its user, an insert begun and cancelled, a further record posted.
TEST_F(RealEngineDefects, APostedRecordsBookmarkIsTheOneAScanGivesIt)
{
  MakeNumbers();
  Exec(u"CREATE INDEX ByA ON t (a)");
  auto table = OpenTable(u"t", u"ByA");
  const auto post = [&](int32_t aValue) {
    table->Append();
    table->FieldByName(u"a")->SetAsInteger(aValue);
    table->FieldByName(u"b")->SetAsInteger(0);
    table->Post();
  };
  struct TCase {
    const char* Name;
    std::function<void()> Between;
    int32_t Shown;
  };
  const TCase kCases[] = {
      {"asked at once", [] {}, 10},
      {"server cursor moved", [&] { ASSERT_EQ(table->ServerCursor()->SetToBegin(), qvErrNone); }, 20},
      {"insert cancelled",
       [&] {
         table->Insert();
         table->Cancel();
       },
       30},
      {"further record posted", [&] { post(41); }, 41},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    post(c.Shown == 41 ? 40 : c.Shown);
    c.Between();
    ASSERT_EQ(table->FieldByName(u"a")->GetAsInteger(), c.Shown);
    const platform::TBookmark posted = table->GetBookmark();
    platform::TBookmark scanned;
    for (table->First(); !table->Eof(); table->Next())
      if (table->FieldByName(u"a")->GetAsInteger() == c.Shown)
        scanned = table->GetBookmark();
    EXPECT_EQ(posted, scanned);
    table->GotoBookmark(posted);
    EXPECT_EQ(table->FieldByName(u"a")->GetAsInteger(), c.Shown);
  }
}

// Text of a UTF-8 column reads back as the text that was stored, through
// a read-only and a live result and through a table; written through the
// dataset layer it is stored as UTF-8 again.
TEST_F(RealEngineDefects, Utf8ColumnsReadAndWriteTheirText)
{
  const std::u16string kCjk = u"\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3067\u3059";
  Exec(u"CREATE TABLE w (n INTEGER, s VARCHAR(40) CODEPAGE 65001)");
  Exec(u"INSERT INTO w VALUES (1, '" + kCjk + u"'), (2, 'Gr\u00FC\u00DFe')");
  const Rows expected{{u"1", kCjk}, {u"2", u"Gr\u00FC\u00DFe"}};
  EXPECT_EQ(Select(u"SELECT n, s FROM w ORDER BY n"), expected);
  OpenLive(u"SELECT n, s FROM w");
  EXPECT_EQ(Walk(*fQuery), expected);
  fQuery->Close();
  fTable = MakeComponent<TFaultTable>(nullptr);
  fTable->SetDatabase(fDatabase.get());
  fTable->SetTableName(u"w");
  fTable->Open();
  EXPECT_EQ(Walk(*fTable), expected);
  // The text in the system code page, as the ANSI accessors give it.
  fTable->Last();
  EXPECT_EQ(fTable->FieldByName(u"s")->GetAsAnsiString(), "Gr\xFC\xDF" "e");
  fTable->Append();
  fTable->FieldByName(u"n")->SetAsInteger(3);
  fTable->FieldByName(u"s")->SetAsString(kCjk + u"!");
  fTable->Post();
  // A text longer than the column is cut at a whole character: its 40
  // bytes hold 13 characters of three bytes each.
  fTable->Append();
  fTable->FieldByName(u"n")->SetAsInteger(4);
  fTable->FieldByName(u"s")->SetAsString(kCjk + kCjk);
  fTable->Post();
  fTable->Close();
  EXPECT_EQ(Select(u"SELECT n FROM w WHERE s = '" + kCjk + u"!'"), (Rows{{u"3"}}));
  EXPECT_EQ(Select(u"SELECT s FROM w WHERE n = 4"), (Rows{{kCjk + kCjk.substr(0, 3)}}));
}

// Integer columns narrower than 64 bits read back as the stored values
// through a table, a read-only result and a live result, at the ends of
// each width (the top values of DWORD and AUTOINC columns are above the
// signed 32-bit range; the engine numbers an AUTOINC column from its
// seed). Written through a table, the ends are stored and a value beyond
// them is refused, not cut to the column's bytes.
TEST_F(RealEngineDefects, NarrowIntegerColumnsKeepTheirValues)
{
  struct TCase {
    const char16_t* Type;
    std::vector<int64_t> Values;
    int64_t Lo, Hi;  // the column's range; Lo > Hi: not written
  };
  const TCase kCases[] = {
      {u"BYTE", {0, 127, 128, 255}, 0, 255},
      {u"WORD", {32767, 32768, 40000, 65535}, 0, 65535},
      {u"DWORD", {2147483647, 2147483648LL, 3000000000LL, 4294967295LL}, 0, 4294967295LL},
      {u"SHORTINT", {-128, -1, 0, 127}, -128, 127},
      {u"AUTOINC(2147483646, 1)", {2147483646, 2147483647, 2147483648LL, 2147483649LL}, 1, 0},
  };
  int32_t table = 0;
  for (const TCase& c : kCases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Type));
    const bool numbered = c.Lo > c.Hi;
    const std::u16string name = u"u" + platform::IntToStr(++table);
    Exec(u"CREATE TABLE " + name + u" (n INTEGER, v " + c.Type + u")");
    Rows expected;
    for (size_t i = 0; i < c.Values.size(); ++i) {
      const std::u16string n = platform::IntToStr(int32_t(i)), v = platform::IntToStr(c.Values[i]);
      Exec(numbered ? u"INSERT INTO " + name + u" (n) VALUES (" + n + u")"
                    : u"INSERT INTO " + name + u" VALUES (" + n + u", " + v + u")");
      expected.push_back({n, v});
    }
    auto values = [&](platform::TDataSet& aData) {
      std::vector<int64_t> read;
      for (aData.First(); !aData.Eof(); aData.Next()) {
        platform::TField* v = aData.FieldByName(u"v");
        read.push_back(v->GetAsLargeInt());
        EXPECT_EQ(v->GetAsVariant().AsInt64(), read.back());
      }
      return read;
    };
    EXPECT_EQ(Select(u"SELECT n, v FROM " + name + u" ORDER BY n"), expected);
    OpenLive(u"SELECT n, v FROM " + name);
    EXPECT_EQ(Walk(*fQuery), expected);
    EXPECT_EQ(values(*fQuery), c.Values);
    fQuery->Close();
    fTable = MakeComponent<TFaultTable>(nullptr);
    fTable->SetDatabase(fDatabase.get());
    fTable->SetTableName(name);
    fTable->Open();
    EXPECT_EQ(Walk(*fTable), expected);
    EXPECT_EQ(values(*fTable), c.Values);
    if (!numbered) {
      for (int64_t end : {c.Lo, c.Hi}) {
        fTable->Append();
        fTable->FieldByName(u"n")->SetAsInteger(100);
        platform::TField* v = fTable->FieldByName(u"v");
        EXPECT_ANY_THROW(v->SetAsLargeInt(end == c.Lo ? end - 1 : end + 1));
        v->SetAsLargeInt(end);
        fTable->Post();
        EXPECT_EQ(Select(u"SELECT v FROM " + name + u" WHERE n = 100"), (Rows{{platform::IntToStr(end)}}));
        fTable->Delete();
      }
    }
    fTable.reset();
  }
}

// A routine holding a password literal (SET PASSWORDS with passwords,
// ENCRYPT WITH) is not stored: its tree and its source would keep the
// password. The refusal's text holds no password, and nothing of the
// routine remains; routines without passwords are stored as before.
TEST_F(RealEngineDefects, PasswordsNeverReachAStoredRoutine)
{
  Exec(u"CREATE TABLE t (a INTEGER)");
  const char16_t* const kRefused[] = {
      u"CREATE PROCEDURE p() BEGIN SET PASSWORDS ADD 'Geheim1', 'Geheim2'; END",
      u"CREATE PROCEDURE p() BEGIN SET PASSWORDS 'Geheim3'; END",
      u"CREATE FUNCTION f() RETURNS INTEGER BEGIN SET PASSWORDS REMOVE 'Geheim4'; RETURN 1; END",
      u"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN SET PASSWORDS ADD 'Geheim5'; END",
      u"CREATE PROCEDURE p() BEGIN CREATE TABLE g ENCRYPTION 'ft4jGfqqqii' ENCRYPT WITH 'Geheim6' (a INTEGER); END",
      // The text EXECUTE IMMEDIATE runs: a literal, pieces of literals, a
      // text nested once more, a variable set from a literal.
      u"CREATE PROCEDURE p() BEGIN EXECUTE IMMEDIATE 'SET PASSWORDS ADD ''Geheim7'''; END",
      u"CREATE PROCEDURE p() BEGIN EXECUTE IMMEDIATE "
      u"'CREATE TABLE g ENCRYPTION ''ft4jGfqqqii'' ENCRYPT WITH ''Geheim8'' (a INTEGER)'; END",
      u"CREATE FUNCTION f() RETURNS INTEGER BEGIN EXECUTE IMMEDIATE 'SET PASSWORDS ''Geh' || 'eim9'''; RETURN 1; END",
      u"CREATE PROCEDURE p() BEGIN EXECUTE IMMEDIATE 'SET PASSWORDS ADD ''' || 'Geheim10' || ''''; END",
      u"CREATE PROCEDURE p() BEGIN EXECUTE IMMEDIATE 'EXECUTE IMMEDIATE ''SET PASSWORDS REMOVE ''''Geheim11'''''''; END",
      u"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN DECLARE s VARCHAR(60); "
      u"SET s = 'SET PASSWORDS ADD ''Geheim12'''; EXECUTE IMMEDIATE s; END",
  };
  for (const char16_t* text : kRefused) {
    SCOPED_TRACE(platform::Utf16ToUtf8(text));
    const test::TRaised raised = CatchDatabaseError([&] { Exec(text); });
    EXPECT_TRUE(raised.Raised);
    EXPECT_EQ(raised.Message.find(u"Geheim"), std::u16string::npos) << platform::Utf16ToUtf8(raised.Message);
  }
  EXPECT_EQ(Select(u"SELECT PROCEDURE_NAME FROM #PROCEDURES"), Rows{});
  EXPECT_EQ(Select(u"SELECT FUNCTION_NAME FROM #FUNCTIONS"), Rows{});
  EXPECT_EQ(Select(u"SELECT TRIGGER_NAME FROM #TRIGGERS"), Rows{});
  // Without passwords: SET PASSWORDS alone clears the list and holds none.
  Exec(u"CREATE PROCEDURE p() MODIFIES SQL DATA BEGIN SET PASSWORDS; INSERT INTO t VALUES (1); END");
  Exec(u"CALL p()");
  EXPECT_EQ(Select(u"SELECT a FROM t"), (Rows{{u"1"}}));
  // A password the routine is given when it runs is not stored: the
  // routine is, and it runs with it.
  Exec(u"CREATE PROCEDURE q(pw VARCHAR(20)) BEGIN EXECUTE IMMEDIATE 'SET PASSWORDS ADD ''' || pw || ''''; END");
  Exec(u"CALL q('Geheim13')");
  EXPECT_EQ(Select(u"SELECT PROCEDURE_NAME FROM #PROCEDURES ORDER BY PROCEDURE_NAME"), (Rows{{u"p"}, {u"q"}}));
}

}  // namespace
}  // namespace qvdbRealEngineDefects_test
}  // namespace quill
