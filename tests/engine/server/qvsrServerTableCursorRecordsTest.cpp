#include <atomic>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Clock.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/RecordTableSupport.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {
namespace qvsrServerTableCursorRecords_test {
namespace {

using TCursorPtr = std::unique_ptr<TqvServerTableCursor, platform::TFreeObject>;

std::u16string PendingText()
{
  TqvErrorCode code = 0;
  std::u16string text;
  EqvBaseException::GetPendingError(code, text);
  return text;
}

// One session with a database on the in-memory folder "#records" (or a
// folder on disk), and the record table "R" created through the folder.
class RecordCursorTest : public TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    fEngine = StartServerEngine();
    TimeoutStart(0, true);
  }
  void TearDown() override
  {
    fCursors.clear();
    fEngine.reset();
    TempDirTest::TearDown();
  }

  TqvServerSession* OpenSession(std::u16string_view aUser)
  {
    TqvAbstractSession* session = nullptr;
    EXPECT_EQ(fEngine->SessionOpen(session, aUser, u"", u"127.0.0.1", 0), 0);
    return static_cast<TqvServerSession*>(session);
  }
  TqvServerDatabase* OpenDatabase(TqvServerSession* aSession, std::u16string_view aPath)
  {
    TqvAbstractDatabase* database = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(database, u"Path", aPath, nullptr, 2, 1, 0), 0);
    return static_cast<TqvServerDatabase*>(database);
  }
  // The table "R" made by the database, in memory (aOnDisk: in the test's
  // folder).
  void MakeTable(bool aWithRefIntegrity = false, bool aOnDisk = false)
  {
    fSession = OpenSession(u"Anna");
    fPath = aOnDisk ? platform::Utf8ToUtf16(TempDir().string()) + u"/" : u"#records";
    fDb = OpenDatabase(fSession, fPath);
    auto dict = RecordDictionary(aWithRefIntegrity);
    ASSERT_EQ(fDb->TableCreate(false, u"R", u"", dict.get(), 0, false), 0);
    FindTable();
  }
  // The open table "R" (through a cursor of the database).
  void FindTable()
  {
    TqvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(fDb->CursorOpen(cursor, u"R", u"", 2, 1, 0, false), 0);
    fCursors.emplace_back(static_cast<TqvServerTableCursor*>(cursor));
    fTable = static_cast<TqvServerTableCursor*>(cursor)->GetTable();
    fFields = fTable->GetDescriptor()->GetFieldsDescriptor();
    TEventLog::Instance().Reset(fFields);
  }
  // A cursor of the database on the index aIndex ("ByNr", "ByName"; empty:
  // storage order).
  TqvServerTableCursor* Cursor(std::u16string_view aIndex = u"ByNr", TqvAbstractDatabase* aDatabase = nullptr,
                               uint32_t aTimeout = 0)
  {
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ((aDatabase ? aDatabase : fDb)->CursorOpen(cursor, u"R", u"", 2, 1, aTimeout, false), 0);
    fCursors.emplace_back(static_cast<TqvServerTableCursor*>(cursor));
    EXPECT_EQ(cursor->SwitchToIndex(aIndex, aIndex.empty() ? -1 : 0, false), 0);
    return static_cast<TqvServerTableCursor*>(cursor);
  }
  // The auto-increment counter as a new cursor sees it.
  int64_t AutoIncValue()
  {
    int64_t value = -1;
    EXPECT_EQ(Cursor()->GetAutoIncValue(value), 0);
    return value;
  }
  std::vector<uint8_t> Record(const TRecordRow& aRow) { return MakeRecord(fFields, aRow); }
  // Records 2, 4, ... aLast named "x", inserted in one transaction.
  void FillEvenNumbers(int32_t aLast)
  {
    TqvServerTableCursor* filling = Cursor();
    ASSERT_EQ(fDb->StartTransaction(false, false), 0);
    for (int32_t nr = 2; nr <= aLast; nr += 2)
      ASSERT_EQ(Insert(filling, {nr, std::nullopt, u"x"}), 0);
    ASSERT_EQ(fDb->Commit(), 0);
  }
  TqvErrorCode Insert(TqvAbstractCursor* aCursor, const TRecordRow& aRow, uint8_t aLockType = 0)
  {
    std::vector<uint8_t> record = Record(aRow);
    return aCursor->RecordInsert(aLockType, record.data());
  }
  // The rows the cursor shows from its beginning, in its order.
  std::vector<TRecordRow> Rows(TqvAbstractCursor* aCursor)
  {
    std::vector<TRecordRow> rows;
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    TqvErrorCode code = 0;
    while ((code = aCursor->RecordGetNext(0, record.data())) == 0)
      rows.push_back(ReadRow(fFields, record.data()));
    EXPECT_EQ(code, qvErrEOF);
    return rows;
  }
  std::vector<int32_t> Nrs(TqvAbstractCursor* aCursor)
  {
    std::vector<int32_t> nrs;
    for (const TRecordRow& row : Rows(aCursor))
      nrs.push_back(row.Nr);
    return nrs;
  }
  // Positions aCursor on the record with aNr (index ByNr) and reads it.
  TRecordRow Current(TqvAbstractCursor* aCursor)
  {
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    EXPECT_EQ(aCursor->RecordGet(0, record.data()), 0);
    return ReadRow(fFields, record.data());
  }
  // Positions aCursor (on ByNr) on the record aNr.
  TqvErrorCode GoTo(TqvAbstractCursor* aCursor, int32_t aNr)
  {
    std::vector<uint8_t> key = Record({aNr});
    TqvErrorCode code = aCursor->SetToKey(0, 1, key.data(), false, 0);
    return code != 0 ? code : aCursor->RecordGetNext(0, nullptr);
  }
  // Something that happens while a walk stands on a record.
  struct TWalkChange {
    const char* Name;
    // Made once by another cursor, the walk standing on aNr.
    std::function<void(int32_t aNr)> Change;
    // Made by the walking cursor, then by the fresh one.
    std::function<void(TqvServerTableCursor* aCursor)> Act;
  };
  // Gives the record aCursor stands on the name aName.
  void Rename(TqvServerTableCursor* aCursor, const char16_t* aName)
  {
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    ASSERT_EQ(aCursor->RecordGet(0, record.data()), 0);
    TRecordRow row = ReadRow(fFields, record.data());
    row.Name = aName;
    std::vector<uint8_t> changed = Record(row);
    ASSERT_EQ(aCursor->RecordModify(changed.data(), true), 0);
  }
  // The changes every walk must see: aOther (on ByNr) renames the next
  // record, deletes the next two or inserts one right after; the walking
  // cursor changes its own record.
  std::vector<TWalkChange> ChangesAround(TqvServerTableCursor* aOther)
  {
    return {
        {"the next record renamed",
         [this, aOther](int32_t aNr) {
           ASSERT_EQ(GoTo(aOther, aNr + 2), 0);
           Rename(aOther, u"renamed");
         },
         nullptr},
        {"the next two records deleted",
         [this, aOther](int32_t aNr) {
           for (int32_t nr : {aNr + 2, aNr + 4}) {
             ASSERT_EQ(GoTo(aOther, nr), 0);
             ASSERT_EQ(aOther->RecordDelete(), 0);
           }
         },
         nullptr},
        {"a record inserted right after",
         [this, aOther](int32_t aNr) { ASSERT_EQ(Insert(aOther, {aNr + 1, std::nullopt, u"new"}), 0); }, nullptr},
        {"its record changed", nullptr, [this](TqvServerTableCursor* aCursor) { Rename(aCursor, u"own"); }},
    };
  }
  // For each change and each of a few places of a walk on ByNr over even
  // numbers (early in the first run, in the middle of a long one, at a
  // leaf's end or near it): a cursor from aOpen walks to the place, the
  // change happens, and the rest of its walk must be what a fresh cursor
  // from aOpen reads from the same record after doing the same.
  void ExpectWalksGoOnAsFresh(const std::vector<TWalkChange>& aChanges,
                              const std::function<TqvServerTableCursor*()>& aOpen)
  {
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    auto rest = [&](TqvServerTableCursor* aCursor) {
      std::vector<TRecordRow> rows;
      TqvErrorCode code = 0;
      while ((code = aCursor->RecordGetNext(0, record.data())) == 0)
        rows.push_back(ReadRow(fFields, record.data()));
      EXPECT_EQ(code, qvErrEOF);
      return rows;
    };
    for (const TWalkChange& c : aChanges) {
      for (int32_t at : {8, 1000, 2202}) {
        SCOPED_TRACE(std::string(c.Name) + " at " + std::to_string(at));
        TqvServerTableCursor* cursor = aOpen();
        ASSERT_EQ(cursor->SetToBegin(), 0);
        int32_t nr = 0;
        while (nr < at) {
          ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
          nr = ReadRow(fFields, record.data()).Nr;
        }
        ASSERT_EQ(nr, at);
        if (c.Change)
          c.Change(at);
        if (c.Act)
          c.Act(cursor);
        const std::vector<TRecordRow> walked = rest(cursor);
        TqvServerTableCursor* fresh = aOpen();
        ASSERT_EQ(GoTo(fresh, at), 0);
        if (c.Act)
          c.Act(fresh);
        const std::vector<TRecordRow> expected = rest(fresh);
        EXPECT_EQ(walked, expected);
        EXPECT_GT(expected.size(), 3u);
      }
    }
  }

  TServerEnginePtr fEngine;
  TqvServerSession* fSession = nullptr;
  std::u16string fPath;
  TqvServerDatabase* fDb = nullptr;
  TqvServerBaseTable* fTable = nullptr;
  TqvFieldsDescriptor* fFields = nullptr;
  std::vector<TCursorPtr> fCursors;
};

// ---------------------------------------------------------------------------
// Insert

TEST_F(RecordCursorTest, InsertAssignsAutoIncrementDefaultsAndRevision)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  struct TCase {
    TRecordRow Given;
    TRecordRow Stored;
  };
  const TCase cases[] = {
      // NULL and 0 draw the next value; a given value stays and draws none.
      {{10}, {10, 1u, std::nullopt, 0u, 1, std::nullopt}},
      {{11, 0u}, {11, 2u, std::nullopt, 0u, 1, std::nullopt}},
      {{12, 7u, u"x", 5u, 3}, {12, 7u, u"x", 5u, 3, std::nullopt}},
      {{13}, {13, 3u, std::nullopt, 0u, 1, std::nullopt}},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> record = Record(c.Given);
    ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0) << RowText(c.Given);
    EXPECT_EQ(ReadRow(fFields, record.data()), c.Stored) << RowText(ReadRow(fFields, record.data()));
    // The cursor stands on the new record.
    EXPECT_EQ(Current(cursor), c.Stored);
  }
  std::vector<TRecordRow> expected;
  for (const TCase& c : cases)
    expected.push_back(c.Stored);
  EXPECT_EQ(Rows(cursor), expected);
  const int64_t value = AutoIncValue();
  EXPECT_EQ(value, 3);
}

TEST_F(RecordCursorTest, InsertOptionsSwitchDefaultsAutoIncrementAndValidationOff)
{
  MakeTable();
  struct TCase {
    const char16_t* Option;
    TRecordRow Given;
    TRecordRow Stored;
  };
  const TCase cases[] = {
      {u"INSERT_OPTIONS_SETDEFAULT", {1, 5u}, {1, 5u, std::nullopt, 0u, std::nullopt}},
      {u"INSERT_OPTIONS_SETAUTOINC", {2}, {2, std::nullopt, std::nullopt, 0u, 1}},
      {u"INSERT_OPTIONS_VALIDATE", {3, 6u, std::nullopt, std::nullopt, 2000}, {3, 6u, std::nullopt, 0u, 2000}},
  };
  for (const TCase& c : cases) {
    TqvServerTableCursor* cursor = Cursor();
    ASSERT_EQ(cursor->SetOption(c.Option, u"False"), 0);
    std::vector<uint8_t> record = Record(c.Given);
    ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0) << platform::Utf16ToUtf8(c.Option);
    ASSERT_EQ(GoTo(cursor, c.Given.Nr), 0);
    EXPECT_EQ(Current(cursor), c.Stored) << platform::Utf16ToUtf8(c.Option) << " " << RowText(Current(cursor));
  }
  EXPECT_EQ(AutoIncValue(), 0);
}

// A table whose only rule is a required field checks it at every write
// path, the option switching it off as for a table with rules.
TEST_F(RecordCursorTest, RequiredFieldsWithoutOtherRulesAreCheckedAtInsertAndModify)
{
  fSession = OpenSession(u"Anna");
  fDb = OpenDatabase(fSession, u"#records");
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  dict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
  dict->GetFieldsDescriptor()->AddField(u"Code", u"", qvtInt32, 0, 0, true);
  ASSERT_EQ(fDb->TableCreate(false, u"Q", u"", dict.get(), 0, false), 0);
  auto open = [&] {
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDb->CursorOpen(cursor, u"Q", u"", 2, 1, 0, false), 0);
    fCursors.emplace_back(static_cast<TqvServerTableCursor*>(cursor));
    return static_cast<TqvServerTableCursor*>(cursor);
  };
  TqvServerTableCursor* reader = open();
  fFields = reader->GetTable()->GetDescriptor()->GetFieldsDescriptor();
  auto record = [&](int32_t aNr, std::optional<int32_t> aCode) {
    std::vector<uint8_t> bytes(size_t(fFields->GetRecordLength()));
    fFields->InitRecord(bytes.data());
    fFields->SetRecordFieldValue(bytes.data(), 0, platform::Variant(aNr));
    if (aCode)
      fFields->SetRecordFieldValue(bytes.data(), 1, platform::Variant(*aCode));
    return bytes;
  };
  TqvServerTableCursor* writer = open();
  std::vector<uint8_t> missing = record(1, std::nullopt);
  EXPECT_EQ(writer->RecordInsert(0, missing.data()), qvErrRequiredErr);
  std::vector<uint8_t> given = record(2, 20);
  ASSERT_EQ(writer->RecordInsert(0, given.data()), 0);
  std::vector<uint8_t> cleared = record(2, std::nullopt);
  EXPECT_EQ(writer->RecordModify(cleared.data(), true), qvErrRequiredErr);
  TqvServerTableCursor* unchecked = open();
  ASSERT_EQ(unchecked->SetOption(u"INSERT_OPTIONS_VALIDATE", u"False"), 0);
  std::vector<uint8_t> third = record(3, std::nullopt);
  EXPECT_EQ(unchecked->RecordInsert(0, third.data()), 0);
  // The cursor that only read sees what the writers left.
  std::vector<uint8_t> read(size_t(fFields->GetRecordLength()));
  ASSERT_EQ(reader->SetToBegin(), 0);
  std::vector<std::pair<int32_t, bool>> rows;
  while (reader->RecordGetNext(0, read.data()) == 0) {
    platform::Variant nr;
    platform::Variant code;
    fFields->GetRecordFieldValue(read.data(), 0, nr);
    fFields->GetRecordFieldValue(read.data(), 1, code);
    rows.emplace_back(int32_t(nr.AsInt64(platform::DefaultFormatSettings())), code.IsNull());
  }
  EXPECT_EQ(rows, (std::vector<std::pair<int32_t, bool>>{{2, false}, {3, true}}));
}

// With forced nested transactions a write inside the caller's transaction
// runs in a level of its own: its failure rolls back only that level.
TEST_F(RecordCursorTest, ForcedNestedLevelsKeepTheCallersTransactionUsable)
{
  MakeTable(true);
  TqvServerTableCursor* cursor = Cursor();
  cursor->ForceNestedTransactions();
  new TRecordEventExtender(nullptr, cursor);
  ASSERT_EQ(fDb->StartTransaction(false, false), 0);
  ASSERT_EQ(Insert(cursor, {1}), 0);
  TEventLog::Instance().Answer("extender", 33, false, qvErrDetailRecordsExist);
  EXPECT_EQ(Insert(cursor, {2}), qvErrDetailRecordsExist);
  ASSERT_EQ(fDb->Commit(), 0);
  TEventLog::Instance().Reset(fFields);
  EXPECT_EQ(Nrs(cursor), (std::vector<int32_t>{1}));
  EXPECT_EQ(AutoIncValue(), 1);
}

TEST_F(RecordCursorTest, FailedInsertsLeaveNothingAndGiveTheValueBack)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  ASSERT_EQ(Insert(cursor, {10, std::nullopt, u"a"}), 0);
  ASSERT_EQ(Insert(cursor, {20, std::nullopt, u"b"}), 0);
  ASSERT_EQ(cursor->SetRange(1, 0, true, Record({15}).data(), false, 0, 1, true, Record({5}).data(), false), 0);
  struct TCase {
    const char* What;
    TRecordRow Given;
    uint8_t LockType;
    TqvErrorCode Code;
  };
  const TCase cases[] = {
      {"duplicate key", {10}, 0, qvErrKeyViol},
      {"validation", {30, std::nullopt, std::nullopt, std::nullopt, 2000}, 0, qvErrMaxValErr},
      {"locked insert outside the range", {30}, 2, qvErrRecordLockFailed},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> record = Record(c.Given);
    EXPECT_EQ(cursor->RecordInsert(c.LockType, record.data()), c.Code) << c.What;
    // The caller's auto-increment field is NULL again.
    EXPECT_EQ(ReadRow(fFields, record.data()).Id, std::nullopt) << c.What;
    const int64_t value = AutoIncValue();
    EXPECT_EQ(value, 2) << c.What;
  }
  ASSERT_EQ(cursor->ResetRange(), 0);
  EXPECT_EQ(Nrs(cursor), (std::vector<int32_t>{10, 20}));
  // A key violation's text, naming the index, outlives the rollback.
  std::vector<uint8_t> duplicate = Record({20});
  ASSERT_EQ(cursor->RecordInsert(0, duplicate.data()), qvErrKeyViol);
  EXPECT_NE(PendingText().find(u"ByNr"), std::u16string::npos) << platform::Utf16ToUtf8(PendingText());
  // The next insert draws the value the failures gave back.
  std::vector<uint8_t> record = Record({30});
  ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0);
  EXPECT_EQ(ReadRow(fFields, record.data()).Id, 3u);
}

// A failing insert puts the cursor back on the record it was on; one whose
// caller reads no position afterwards (an SQL INSERT's cursor) leaves it at
// the start, and the next insert stands on its new record either way.
TEST_F(RecordCursorTest, AFailedInsertPutsThePositionBackUnlessItsCallerReadsNone)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  for (int32_t nr : {10, 20, 30})
    ASSERT_EQ(Insert(cursor, {nr}), 0);
  const uint8_t options = qvInsertSetAutoInc | qvInsertValidate;
  for (bool pathBack : {true, false}) {
    const uint8_t flags = pathBack ? options : uint8_t(options | qvInsertNoPathBack);
    ASSERT_EQ(GoTo(cursor, 20), 0);
    std::vector<uint8_t> duplicate = Record({10});
    ASSERT_EQ(cursor->DoRecordInsert(0, flags, duplicate.data()), qvErrKeyViol) << pathBack;
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0) << pathBack;
    EXPECT_EQ(ReadRow(fFields, record.data()).Nr, pathBack ? 30 : 10) << pathBack;
    const int32_t nr = pathBack ? 25 : 15;
    std::vector<uint8_t> added = Record({nr});
    ASSERT_EQ(cursor->DoRecordInsert(0, flags, added.data()), 0) << pathBack;
    EXPECT_EQ(Current(cursor).Nr, nr) << pathBack;
  }
  EXPECT_EQ(Nrs(cursor), (std::vector<int32_t>{10, 15, 20, 25, 30}));
}

// A record that the cursor's index leaves out (its key NULL, the index
// filtering NULLs) is inserted without moving the cursor, also after
// inserts that each stood on their own record.
TEST_F(RecordCursorTest, AnInsertOutsideTheCursorsIndexLeavesItWhereItStood)
{
  fSession = OpenSession(u"Anna");
  fDb = OpenDatabase(fSession, u"#records");
  auto dict = RecordDictionary();
  TqvIndexDescriptor* named = dict->GetIndicesDescriptor()->AddIndex(u"NamedOnly", 0, idAllowDuplicates, u"");
  static_cast<TqvCompKeyDescriptor*>(named->GetKeyDescriptor())->AddKeyField(rfName)->SetNullBehaviour(nbFilterNull);
  ASSERT_EQ(fDb->TableCreate(false, u"R", u"", dict.get(), 0, false), 0);
  FindTable();
  TqvServerTableCursor* cursor = Cursor(u"NamedOnly");
  for (const TRecordRow& row : {TRecordRow(1, std::nullopt, u"a"), TRecordRow(2, std::nullopt, u"b"),
                                TRecordRow(3, std::nullopt, u"c")}) {
    ASSERT_EQ(Insert(cursor, row), 0);
    EXPECT_EQ(Current(cursor).Nr, row.Nr);
  }
  std::vector<uint8_t> key = Record({0, std::nullopt, u"a"});
  ASSERT_EQ(cursor->SetToKey(0, 1, key.data(), false, 0), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(Insert(cursor, {4}), 0);
  EXPECT_EQ(Current(cursor).Nr, 1);
  std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  EXPECT_EQ(ReadRow(fFields, record.data()).Nr, 2);
  EXPECT_EQ(Nrs(cursor), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(Nrs(Cursor()), (std::vector<int32_t>{1, 2, 3, 4}));
}

// An append moves to the end (the beginning) before its insert: a refused
// one leaves the cursor there, wherever it stood before; a done one stands
// on its record and hands that record's bookmark out (or, asked without a
// bookmark buffer, answers only that it stands there).
TEST_F(RecordCursorTest, AnAppendMovesFirstAndStandsWhereTheMoveAndTheInsertLeaveIt)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  for (int32_t nr : {10, 20, 30})
    ASSERT_EQ(Insert(cursor, {nr}), 0);
  int32_t size = 0;
  ASSERT_EQ(cursor->DoGetBookmarkSize(size), 0);
  struct TCase {
    bool ToEnd;
    int32_t Nr;
    TqvErrorCode Code;
    // The record a step away from the end the move went to (a refused
    // append), or the record the cursor stands on (a done one).
    int32_t Then;
    bool WithBuffer = true;
  } const cases[] = {
      {true, 10, qvErrKeyViol, 30},
      {false, 30, qvErrKeyViol, 10},
      {true, 25, 0, 25},
      {false, 5, 0, 5},
      {true, 27, 0, 27, false},
      {false, 20, qvErrKeyViol, 5, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ToEnd << " " << c.Nr);
    ASSERT_EQ(GoTo(cursor, 20), 0);
    std::vector<uint8_t> record = Record({c.Nr});
    std::vector<uint8_t> bookmark(size_t(size), 0);
    TqvErrorCode bookmarkCode = -1;
    ASSERT_EQ(cursor->RecordAppendWithBookmark(c.ToEnd, 0, record.data(), c.WithBuffer ? bookmark.data() : nullptr,
                                               size, bookmarkCode),
              c.Code);
    std::vector<uint8_t> read(size_t(fFields->GetRecordLength()));
    if (c.Code != 0) {
      EXPECT_EQ(bookmarkCode, qvErrNoCurrRec);
      ASSERT_EQ(c.ToEnd ? cursor->RecordGetPrior(0, read.data()) : cursor->RecordGetNext(0, read.data()), 0);
      EXPECT_EQ(ReadRow(fFields, read.data()).Nr, c.Then);
      continue;
    }
    ASSERT_EQ(bookmarkCode, 0);
    EXPECT_EQ(Current(cursor).Nr, c.Then);
    if (!c.WithBuffer)
      continue;
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->SetToBookmark(bookmark.data(), size), 0);
    EXPECT_EQ(Current(cursor).Nr, c.Then);
  }
  EXPECT_EQ(Nrs(cursor), (std::vector<int32_t>{5, 10, 20, 25, 27, 30}));
}

TEST_F(RecordCursorTest, DuplicateInsideAUserTransactionLeavesTheLevelUsable)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  ASSERT_EQ(fDb->StartTransaction(false, false), 0);
  ASSERT_EQ(Insert(cursor, {1}), 0);
  std::vector<uint8_t> duplicate = Record({1});
  EXPECT_EQ(cursor->RecordInsert(0, duplicate.data()), qvErrKeyViol);
  EXPECT_EQ(ReadRow(fFields, duplicate.data()).Id, std::nullopt);
  ASSERT_EQ(Insert(cursor, {2}), 0);
  ASSERT_EQ(fDb->Commit(), 0);
  std::vector<TRecordRow> rows = Rows(cursor);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Id, 2u);
}

// ---------------------------------------------------------------------------
// Modify and delete

TEST_F(RecordCursorTest, ModifyChecksTheRevisionAndAppliesModifyDefaults)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  ASSERT_EQ(Insert(cursor, {1, std::nullopt, u"a"}), 0);
  std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
  ASSERT_EQ(cursor->RecordGet(0, record.data()), 0);
  std::vector<uint8_t> stale = record;
  TRecordRow row = ReadRow(fFields, record.data());
  row.Name = u"b";
  std::vector<uint8_t> changed = Record(row);
  ASSERT_EQ(cursor->RecordModify(changed.data(), true), 0);
  EXPECT_EQ(ReadRow(fFields, changed.data()).Rev, 1u);
  EXPECT_EQ(Current(cursor), (TRecordRow{1, 1u, u"b", 1u, 1, 1}));
  // The image read before the change carries the old revision.
  EXPECT_EQ(cursor->RecordModify(stale.data(), true), qvErrOptRecLockFailed);
  EXPECT_EQ(Current(cursor).Name, u"b");
}

TEST_F(RecordCursorTest, ModifyOutOfTheRangeLeavesTheCursorOnTheCrack)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  for (int32_t nr : {1, 2, 3, 4, 5})
    ASSERT_EQ(Insert(cursor, {nr}), 0);
  ASSERT_EQ(cursor->SetRange(1, 0, true, Record({4}).data(), false, 0, 1, true, Record({2}).data(), false), 0);
  std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  ASSERT_EQ(ReadRow(fFields, record.data()).Nr, 3);
  TRecordRow moved = ReadRow(fFields, record.data());
  moved.Nr = 9;
  std::vector<uint8_t> changed = Record(moved);
  // A record that leaves the range cannot stay locked.
  EXPECT_EQ(cursor->RecordModify(changed.data(), false), qvErrRecordLockFailed);
  ASSERT_EQ(cursor->RecordModify(changed.data(), true), 0);
  EXPECT_EQ(cursor->RecordGet(0, record.data()), qvErrRecDeleted);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
  EXPECT_EQ(ReadRow(fFields, record.data()).Nr, 4);
  EXPECT_EQ(cursor->RecordGetNext(0, record.data()), qvErrEOF);
  ASSERT_EQ(cursor->ResetRange(), 0);
  EXPECT_EQ(Nrs(cursor), (std::vector<int32_t>{1, 2, 4, 5, 9}));
}

TEST_F(RecordCursorTest, DeleteLeavesTheCursorOnTheCrackInBothOrders)
{
  MakeTable();
  for (std::u16string_view index : {u"ByNr", u""}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(index));
    TqvServerTableCursor* cursor = Cursor(index);
    for (int32_t nr : {1, 2, 3})
      ASSERT_EQ(Insert(cursor, {nr}), 0);
    // Storage order reuses the slots of records deleted before.
    const std::vector<int32_t> order = Nrs(cursor);
    ASSERT_EQ(order.size(), 3u);
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
    ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
    ASSERT_EQ(cursor->RecordDelete(), 0);
    EXPECT_EQ(cursor->RecordGet(0, record.data()), qvErrRecDeleted);
    ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
    EXPECT_EQ(ReadRow(fFields, record.data()).Nr, order[2]);
    ASSERT_EQ(cursor->RecordGetPrior(0, record.data()), 0);
    EXPECT_EQ(ReadRow(fFields, record.data()).Nr, order[0]);
    EXPECT_EQ(Nrs(cursor), (std::vector<int32_t>{order[0], order[2]}));
    ASSERT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(0, nullptr) == 0)
      ASSERT_EQ(cursor->RecordDelete(), 0);
    EXPECT_TRUE(Nrs(cursor).empty());
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(RecordCursorTest, StepsEndAtTheTableAndAtTheRange)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  for (int32_t nr : {1, 2, 3, 4})
    ASSERT_EQ(Insert(cursor, {nr}), 0);
  std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
  ASSERT_EQ(cursor->SetToEnd(), 0);
  EXPECT_EQ(cursor->RecordGetNext(0, record.data()), qvErrEOF);
  ASSERT_EQ(cursor->RecordGetPrior(0, record.data()), 0);
  EXPECT_EQ(ReadRow(fFields, record.data()).Nr, 4);
  ASSERT_EQ(cursor->RecordGetNext(0, record.data()), qvErrEOF);
  EXPECT_EQ(cursor->RecordGet(0, record.data()), qvErrEOF);
  // An exclusive end: the first key beyond it ends the walk.
  ASSERT_EQ(cursor->SetRange(1, 0, false, Record({3}).data(), false, 0, 1, false, Record({1}).data(), false), 0);
  EXPECT_EQ(Nrs(cursor), (std::vector<int32_t>{2}));
  ASSERT_EQ(cursor->SetToEnd(), 0);
  ASSERT_EQ(cursor->RecordGetPrior(0, record.data()), 0);
  EXPECT_EQ(ReadRow(fFields, record.data()).Nr, 2);
  EXPECT_EQ(cursor->RecordGetPrior(0, record.data()), qvErrBOF);
  EXPECT_EQ(cursor->RecordGetPrior(0, record.data()), qvErrBOF);
}

std::atomic<uint64_t> gTicks{1000};
uint64_t ReadTicks()
{
  return gTicks.load();
}
std::atomic<uint64_t> gTicksPerRecord{100};
// Rejects every record and lets gTicksPerRecord ms pass per record.
bool RejectSlowly(uint32_t, const uint8_t*)
{
  gTicks += gTicksPerRecord;
  return false;
}

TEST_F(RecordCursorTest, FilterTimesOutOnALongScanAndEndsOnAShortOne)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  for (int32_t nr = 1; nr <= 20; ++nr)
    ASSERT_EQ(Insert(cursor, {nr}), 0);
  struct TClock {
    platform::TTickSource Previous = platform::SetTickSource(&ReadTicks);
    ~TClock() { platform::SetTickSource(Previous); }
  } clock;
  TqvBaseFilterEngine* filter = nullptr;
  ASSERT_EQ(cursor->AddCallbackFilter(0, &RejectSlowly, filter), 0);
  ASSERT_EQ(cursor->ActivateFilter(filter), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  gTicksPerRecord = 100;
  const uint64_t start = gTicks;
  EXPECT_EQ(cursor->RecordGetNext(0, nullptr), qvErrFilterTimeout);
  EXPECT_GE(gTicks - start, 500u);
  EXPECT_LT(gTicks - start, 2000u);
  // A scan that ends within the 500 ms reaches the end.
  gTicksPerRecord = 10;
  ASSERT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(cursor->RecordGetNext(0, nullptr), qvErrEOF);
  // Without a filter time-out a long scan reaches the end too.
  gTicksPerRecord = 100;
  ASSERT_EQ(cursor->SetFilterTimeout(0), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(cursor->RecordGetNext(0, nullptr), qvErrEOF);
}

std::atomic<uint64_t> gClockReads{0};
uint64_t CountClockReads()
{
  ++gClockReads;
  return 1000;
}
bool RejectAll(uint32_t, const uint8_t*)
{
  return false;
}

// A filtered step that refuses many records looks at its deadline on the
// 1st, 2nd, 4th ... 64th refusal and then on every 64th, not on each one.
TEST_F(RecordCursorTest, AFilteredStepReadsTheClockOnPowersOfTwoThenEvery64Refusals)
{
  MakeTable();
  TqvServerTableCursor* cursor = Cursor();
  for (int32_t nr = 1; nr <= 1000; ++nr)
    ASSERT_EQ(Insert(cursor, {nr}), 0);
  TqvBaseFilterEngine* filter = nullptr;
  ASSERT_EQ(cursor->AddCallbackFilter(0, &RejectAll, filter), 0);
  ASSERT_EQ(cursor->ActivateFilter(filter), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  struct TClock {
    platform::TTickSource Previous = platform::SetTickSource(&CountClockReads);
    ~TClock() { platform::SetTickSource(Previous); }
  } clock;
  gClockReads = 0;
  EXPECT_EQ(cursor->RecordGetNext(0, nullptr), qvErrEOF);
  // The start of the filter's time-out, 7 looks up to the 64th refusal and
  // 14 at 128 ... 960; the operation around it may read the clock too.
  EXPECT_GE(gClockReads.load(), 22u);
  EXPECT_LT(gClockReads.load(), 40u);
}

// The record a change-making filter stands on, and the change it makes there.
TqvFieldsDescriptor* gChangeFields = nullptr;
int32_t gChangeAt = 0;
std::function<void()> gChange;
// Passes every hundredth Nr; makes the change when it meets gChangeAt.
bool PassHundredsAndChange(uint32_t, const uint8_t* aRecord)
{
  const int32_t nr = ReadRow(gChangeFields, aRecord).Nr;
  if (nr == gChangeAt && gChange) {
    std::function<void()> change = std::move(gChange);
    gChange = nullptr;
    change();
  }
  return nr % 100 == 0;
}

// A filtered step keeps its leaf and data block pinned while it runs over
// refused records. A change made from the filter in the middle of such a
// step (inserts that split leaves, the current record deleted, deletes that
// merge leaves) must leave the rest of the walk as the same change made
// between two calls does, where every step finds its place again.
TEST_F(RecordCursorTest, AChangeInTheMiddleOfAFilteredStepIsSeenAsOneBetweenTwoSteps)
{
  MakeTable();
  gChangeFields = fFields;
  TqvServerTableCursor* filling = Cursor();
  for (int32_t nr = 2; nr <= 4000; nr += 2)
    ASSERT_EQ(Insert(filling, {nr}), 0);
  struct TCase {
    const char* Name;
    std::function<void(TqvServerTableCursor*)> Change;  // through another cursor of the session
  };
  const TCase cases[] = {
      {"inserts after the current record split leaves",
       [&](TqvServerTableCursor* aOther) {
         for (int32_t nr = 57; nr <= 1501; nr += 2)
           ASSERT_EQ(Insert(aOther, {nr}), 0);
       }},
      {"the current record is deleted",
       [&](TqvServerTableCursor* aOther) {
         ASSERT_EQ(GoTo(aOther, 56), 0);
         ASSERT_EQ(aOther->RecordDelete(), 0);
       }},
      {"deletes after the current record merge leaves",
       [&](TqvServerTableCursor* aOther) {
         for (int32_t nr = 58; nr <= 2598; nr += 2) {
           if (nr % 100 == 0)
             continue;
           ASSERT_EQ(GoTo(aOther, nr), 0);
           ASSERT_EQ(aOther->RecordDelete(), 0);
         }
       }},
  };
  std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each run starts from the filled table: its changes are rolled back.
    auto run = [&](bool aInFilter) {
      std::vector<int32_t> seen;
      EXPECT_EQ(fDb->StartTransaction(false, false), 0);
      TqvServerTableCursor* cursor = Cursor();
      TqvServerTableCursor* other = Cursor();
      TqvBaseFilterEngine* filter = nullptr;
      if (aInFilter) {
        EXPECT_EQ(cursor->AddCallbackFilter(0, &PassHundredsAndChange, filter), 0);
        EXPECT_EQ(cursor->ActivateFilter(filter), 0);
        gChangeAt = 56;
        gChange = [&] { c.Change(other); };
      }
      EXPECT_EQ(cursor->SetToBegin(), 0);
      TqvErrorCode code = 0;
      while ((code = cursor->RecordGetNext(0, record.data())) == 0) {
        const int32_t nr = ReadRow(fFields, record.data()).Nr;
        if (!aInFilter && nr == 56)
          c.Change(other);
        if (nr % 100 == 0)
          seen.push_back(nr);
      }
      EXPECT_EQ(code, qvErrEOF);
      EXPECT_FALSE(gChange) << "the filter never met the record of the change";
      gChange = nullptr;
      EXPECT_EQ(fDb->Rollback(), 0);
      return seen;
    };
    const std::vector<int32_t> between = run(false);
    const std::vector<int32_t> inFilter = run(true);
    EXPECT_EQ(inFilter, between);
    EXPECT_GE(between.size(), 30u);
  }
}


// A walk record by record keeps its leaf and data block pinned from one
// step to the next: a change another cursor makes between two steps (the
// record ahead changed, deleted, a record inserted before it, two changes
// of one block in one transaction) shows at the next step as a fresh
// cursor reads it, inside a user transaction and with every change
// committed on its own, in memory and on disk.
TEST_F(RecordCursorTest, AWalkRecordByRecordSeesChangesMadeBetweenItsSteps)
{
  for (bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "on disk" : "in memory");
    fCursors.clear();
    MakeTable(false, onDisk);
    ASSERT_NO_FATAL_FAILURE(FillEvenNumbers(3000));
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    auto rename = [&](TqvServerTableCursor* aOther, int32_t aNr, const char16_t* aName) {
      ASSERT_EQ(GoTo(aOther, aNr), 0);
      ASSERT_EQ(aOther->RecordGet(0, record.data()), 0);
      TRecordRow row = ReadRow(fFields, record.data());
      row.Name = aName;
      std::vector<uint8_t> changed = Record(row);
      ASSERT_EQ(aOther->RecordModify(changed.data(), true), 0);
    };
    auto remove = [&](TqvServerTableCursor* aOther, int32_t aNr) {
      ASSERT_EQ(GoTo(aOther, aNr), 0);
      ASSERT_EQ(aOther->RecordDelete(), 0);
    };
    struct TCase {
      const char* Name;
      // Called at every step with the Nr the walk just read; answers True
      // when it changed something.
      std::function<bool(TqvServerTableCursor*, int32_t)> Change;
    };
    const TCase cases[] = {
        {"the next record changed",
         [&](TqvServerTableCursor* aOther, int32_t aNr) {
           if (aNr != 56)
             return false;
           rename(aOther, 58, u"changed");
           return true;
         }},
        {"the next two records deleted",
         [&](TqvServerTableCursor* aOther, int32_t aNr) {
           if (aNr != 100)
             return false;
           remove(aOther, 102);
           remove(aOther, 104);
           return true;
         }},
        {"a record inserted right after the current one",
         [&](TqvServerTableCursor* aOther, int32_t aNr) {
           if (aNr != 150)
             return false;
           EXPECT_EQ(Insert(aOther, {151, std::nullopt, u"new"}), 0);
           return true;
         }},
        {"one block changed twice, a step between",
         [&](TqvServerTableCursor* aOther, int32_t aNr) {
           if (aNr == 200)
             rename(aOther, 202, u"first");
           else if (aNr == 202)
             rename(aOther, 204, u"second");
           return aNr == 200 || aNr == 202;
         }},
    };
    for (bool inTransaction : {true, false}) {
      for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (inTransaction ? ", in a transaction" : ", committed"));
        if (inTransaction)
          ASSERT_EQ(fDb->StartTransaction(false, false), 0);
        TqvServerTableCursor* cursor = Cursor();
        TqvServerTableCursor* other = Cursor();
        ASSERT_EQ(cursor->SetToBegin(), 0);
        std::vector<TRecordRow> seen;
        int32_t lastChange = 0;
        TqvErrorCode code = 0;
        while ((code = cursor->RecordGetNext(0, record.data())) == 0) {
          const TRecordRow row = ReadRow(fFields, record.data());
          seen.push_back(row);
          if (c.Change(other, row.Nr)) {
            lastChange = row.Nr;
            seen.clear();
          }
        }
        EXPECT_EQ(code, qvErrEOF);
        ASSERT_NE(lastChange, 0);
        std::vector<TRecordRow> fresh;
        for (const TRecordRow& row : Rows(Cursor()))
          if (row.Nr > lastChange)
            fresh.push_back(row);
        EXPECT_EQ(seen, fresh);
        EXPECT_GT(fresh.size(), 1000u);
        if (inTransaction)
          ASSERT_EQ(fDb->Rollback(), 0);
      }
    }
  }
}

// A run of steps reads the records ahead of it and hands them out one per
// step: whatever happens between two steps (a change by another session,
// or the walking cursor moved by key, sent back to a bookmark, given a
// range end, turned, stepping without a buffer or changing its record), the
// walk goes on as a fresh cursor does that stands on the same record and
// does the same, at several points of the run, in memory and on disk.
TEST_F(RecordCursorTest, AWalkThatReadsAheadAnswersWhatAFreshCursorReads)
{
  for (bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "on disk" : "in memory");
    fCursors.clear();
    MakeTable(false, onDisk);
    ASSERT_NO_FATAL_FAILURE(FillEvenNumbers(4000));
    TqvServerTableCursor* other = Cursor(u"ByNr", OpenDatabase(OpenSession(u"Bernd"), fPath));
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    // Another session's changes, and the walking cursor's own moves.
    std::vector<TWalkChange> changes = ChangesAround(other);
    changes.insert(changes.end(), {
        {"moved by key", nullptr, [&](TqvServerTableCursor* aCursor) { ASSERT_EQ(GoTo(aCursor, 3000), 0); }},
        {"sent back to a bookmark after three steps", nullptr,
         [&](TqvServerTableCursor* aCursor) {
           int32_t size = 0;
           ASSERT_EQ(aCursor->DoGetBookmarkSize(size), 0);
           std::vector<uint8_t> bookmark(static_cast<size_t>(size));
           ASSERT_EQ(aCursor->GetBookmark(bookmark.data(), size), 0);
           for (int32_t i = 0; i < 3; ++i)
             ASSERT_EQ(aCursor->RecordGetNext(0, record.data()), 0);
           ASSERT_EQ(aCursor->SetToBookmark(bookmark.data(), size), 0);
         }},
        {"a range end ahead", nullptr,
         [&](TqvServerTableCursor* aCursor) {
           ASSERT_EQ(aCursor->SetRange(1, 0, true, Record({2400}).data(), false, 0, 1, true, Record({2}).data(),
                                       false),
                     0);
         }},
        {"a step back", nullptr,
         [&](TqvServerTableCursor* aCursor) { ASSERT_EQ(aCursor->RecordGetPrior(0, record.data()), 0); }},
        {"a step without a buffer", nullptr,
         [&](TqvServerTableCursor* aCursor) { ASSERT_EQ(aCursor->RecordGetNext(0, nullptr), 0); }},
    });
    ExpectWalksGoOnAsFresh(changes, [&] { return Cursor(); });
  }
}

// A cursor without locks (a query's result is read through one: a table of
// the session's own, read without the portal) reads ahead as well: a change
// another cursor of the table makes between two steps (the next record
// renamed, the next two deleted, one inserted right after), or the walking
// cursor changing its own record, shows at the next step as a fresh cursor
// reads it, early in the first run, in the middle of a long one and near a
// leaf's end.
TEST_F(RecordCursorTest, AWalkOfATemporaryTableThatReadsAheadSeesChangesMadeBetweenItsSteps)
{
  MakeTable();
  auto dictionary = RecordDictionary(false);
  fCursors.emplace_back(TqvServerTableCursor::CreateTemporary(fDb, 0, dictionary.get()));
  TqvServerTableCursor* first = fCursors.back().get();
  ASSERT_FALSE(first->GetLocking());
  fFields = first->GetTable()->GetDescriptor()->GetFieldsDescriptor();
  // Another cursor of the temporary table on ByNr.
  auto alone = [&] {
    fCursors.emplace_back(TqvServerTableCursor::Create(fDb, false, false, true, 0, first->GetTable()));
    EXPECT_EQ(fCursors.back()->SwitchToIndex(u"ByNr", 0, false), 0);
    return fCursors.back().get();
  };
  TqvServerTableCursor* other = alone();
  for (int32_t nr = 2; nr <= 4000; nr += 2)
    ASSERT_EQ(Insert(other, {nr, std::nullopt, u"x"}), 0);
  ExpectWalksGoOnAsFresh(ChangesAround(other), alone);
}

// A walk that turns back and forth, inside leaves and across their ends,
// steps from the record it stands on to its neighbour in either direction,
// committed and inside a transaction, on an index of NULL-able integer keys
// (ByNr) and one of text keys (ByName).
TEST_F(RecordCursorTest, AWalkThatTurnsStepsToTheNeighbourInEitherDirection)
{
  MakeTable(false, true);
  TqvServerTableCursor* filling = Cursor();
  constexpr int32_t kRows = 2000;
  ASSERT_EQ(fDb->StartTransaction(false, false), 0);
  for (int32_t nr = 1; nr <= kRows; ++nr) {
    // Names in the order of the numbers: "n0001" ...
    std::u16string name = platform::IntToStr(10000 + nr);
    name[0] = u'n';
    ASSERT_EQ(Insert(filling, {nr, std::nullopt, name}), 0);
  }
  ASSERT_EQ(fDb->Commit(), 0);
  std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
  for (const char16_t* index : {u"ByNr", u"ByName"}) {
    for (bool inTransaction : {false, true}) {
      SCOPED_TRACE(platform::Utf16ToUtf8(index) + (inTransaction ? ", in a transaction" : ", committed"));
      if (inTransaction)
        ASSERT_EQ(fDb->StartTransaction(false, false), 0);
      TqvServerTableCursor* cursor = Cursor(index);
      ASSERT_EQ(cursor->SetToBegin(), 0);
      // Runs of 1 to 40 steps, forward runs longer than backward ones,
      // until the walk has gone past the end; the model is the Nr the walk
      // stands on.
      std::mt19937 random(17);
      int32_t at = 0;
      int32_t steps = 0;
      while (at <= kRows) {
        const bool forward = random() % 3 != 0;
        for (int32_t run = int32_t(random() % 40) + 1; run > 0 && at <= kRows; --run) {
          const TqvErrorCode code =
              forward ? cursor->RecordGetNext(0, record.data()) : cursor->RecordGetPrior(0, record.data());
          ++steps;
          if (forward ? at == kRows : at <= 1) {
            ASSERT_EQ(code, forward ? qvErrEOF : qvErrBOF) << "step " << steps;
            at = forward ? kRows + 1 : 0;
            break;
          }
          ASSERT_EQ(code, 0) << "step " << steps;
          at += forward ? 1 : -1;
          ASSERT_EQ(ReadRow(fFields, record.data()).Nr, at) << "step " << steps;
        }
      }
      EXPECT_GT(steps, kRows);
      if (inTransaction)
        ASSERT_EQ(fDb->Rollback(), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// Events

TEST_F(RecordCursorTest, RecordEventsReachTheIntegrityEngineFirstThenTheExtenders)
{
  MakeTable(true);
  TqvServerTableCursor* cursor = Cursor();
  new TRecordEventExtender(nullptr, cursor);
  std::vector<uint8_t> record = Record({1, std::nullopt, u"a"});
  ASSERT_EQ(cursor->RecordInsert(0, record.data()), 0);
  std::vector<uint8_t> read(record.size());
  ASSERT_EQ(cursor->RecordGet(0, read.data()), 0);
  std::vector<uint8_t> changed = Record({2, 1u, u"b", 0u});
  ASSERT_EQ(cursor->RecordModify(changed.data(), true), 0);
  ASSERT_EQ(cursor->RecordDelete(), 0);

  const std::vector<TEventCall> calls = TEventLog::Instance().Calls();
  ASSERT_EQ(calls.size(), 14u);
  const int64_t inserted = calls[2].Args.at(2);
  EXPECT_NE(inserted, 0);
  const int64_t buffer = int64_t(reinterpret_cast<intptr_t>(record.data()));
  const int64_t readBuffer = int64_t(reinterpret_cast<intptr_t>(read.data()));
  const int64_t changedBuffer = int64_t(reinterpret_cast<intptr_t>(changed.data()));
  // The old image of modify and the image of delete are the cursor's own.
  const int64_t own = calls[6].Args.at(1);
  const std::vector<TEventCall> expected = {
      {"RI", 33, true, {0, buffer, 0}, 1},
      {"extender", 33, true, {0, buffer, 0}, 1},
      {"RI", 33, false, {0, buffer, inserted}, 1},
      {"extender", 33, false, {0, buffer, inserted}, 1},
      {"RI", 32, false, {0, readBuffer, inserted}, 1},
      {"extender", 32, false, {0, readBuffer, inserted}, 1},
      {"RI", 34, true, {changedBuffer, own, 1, inserted}, 2},
      {"extender", 34, true, {changedBuffer, own, 1, inserted}, 2},
      {"RI", 34, false, {changedBuffer, own, 1, inserted}, 2},
      {"extender", 34, false, {changedBuffer, own, 1, inserted}, 2},
      {"RI", 35, true, {own, inserted}, 2},
      {"extender", 35, true, {own, inserted}, 2},
      {"RI", 35, false, {own, inserted}, 2},
      {"extender", 35, false, {own, inserted}, 2},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i], expected[i]) << i << ": " << calls[i].Listener << " " << calls[i].Event;
  }
}

TEST_F(RecordCursorTest, AVetoBeforeTheChangeLeavesEverythingAsItWas)
{
  MakeTable(true);
  TqvServerTableCursor* cursor = Cursor();
  new TRecordEventExtender(nullptr, cursor);
  ASSERT_EQ(Insert(cursor, {1, std::nullopt, u"a"}), 0);
  TEventLog& log = TEventLog::Instance();
  struct TCase {
    const char* What;
    std::string Listener;
    int32_t Event;
  };
  const TCase cases[] = {{"insert by RI", "RI", 33},
                         {"insert by extender", "extender", 33},
                         {"modify by RI", "RI", 34},
                         {"modify by extender", "extender", 34},
                         {"delete by RI", "RI", 35},
                         {"delete by extender", "extender", 35}};
  for (const TCase& c : cases) {
    ASSERT_EQ(GoTo(cursor, 1), 0);
    log.Reset(fFields);
    log.Answer(c.Listener, c.Event, true, qvErrMasterMissing);
    std::vector<uint8_t> record = Record({2, std::nullopt, u"b"});
    TqvErrorCode code = c.Event == 33   ? cursor->RecordInsert(0, record.data())
                        : c.Event == 34 ? cursor->RecordModify(record.data(), true)
                                        : cursor->RecordDelete();
    EXPECT_EQ(code, qvErrMasterMissing) << c.What;
    const std::vector<TEventCall> calls = log.Calls();
    // A veto of the engine keeps the extenders from hearing the event.
    EXPECT_EQ(calls.size(), c.Listener == "RI" ? 1u : 2u) << c.What;
    EXPECT_EQ(Rows(cursor), (std::vector<TRecordRow>{{1, 1u, u"a", 0u, 1, std::nullopt}})) << c.What;
    const int64_t value = AutoIncValue();
    EXPECT_EQ(value, 1) << c.What;
  }
}

TEST_F(RecordCursorTest, AFailingAfterEventCorruptsTheUserTransaction)
{
  MakeTable(true);
  TqvServerTableCursor* cursor = Cursor();
  new TRecordEventExtender(nullptr, cursor);
  ASSERT_EQ(Insert(cursor, {1, std::nullopt, u"a"}), 0);
  const std::vector<TRecordRow> before = Rows(cursor);
  for (int32_t event : {33, 34, 35}) {
    SCOPED_TRACE(event);
    TEventLog& log = TEventLog::Instance();
    log.Reset(fFields);
    ASSERT_EQ(fDb->StartTransaction(false, false), 0);
    ASSERT_EQ(Insert(cursor, {5, std::nullopt, u"e"}), 0);
    log.Answer("extender", event, false, qvErrDetailRecordsExist);
    ASSERT_EQ(GoTo(cursor, 1), 0);
    std::vector<uint8_t> record = Record({2, 1u, u"b", 0u});
    TqvErrorCode code = event == 33   ? cursor->RecordInsert(0, record.data())
                        : event == 34 ? cursor->RecordModify(record.data(), true)
                                      : cursor->RecordDelete();
    EXPECT_EQ(code, qvErrDetailRecordsExist);
    EXPECT_EQ(fDb->Commit(), qvErrTransCorrupt);
    ASSERT_EQ(fDb->Rollback(), 0);
    log.Reset(fFields);
    EXPECT_EQ(Rows(cursor), before);
    // Outside a transaction the same failure rolls its own level back.
    log.Answer("extender", event, false, qvErrDetailRecordsExist);
    ASSERT_EQ(GoTo(cursor, 1), 0);
    record = Record({2, 1u, u"b", 0u});
    code = event == 33   ? cursor->RecordInsert(0, record.data())
           : event == 34 ? cursor->RecordModify(record.data(), true)
                         : cursor->RecordDelete();
    EXPECT_EQ(code, qvErrDetailRecordsExist);
    log.Reset(fFields);
    EXPECT_EQ(Rows(cursor), before);
  }
}


// ---------------------------------------------------------------------------
// Two sessions on two threads

TEST_F(RecordCursorTest, ARecordLockedByAnotherSessionIsRefusedAtOnceWithItsReason)
{
  MakeTable();
  TqvServerTableCursor* anna = Cursor();
  ASSERT_EQ(Insert(anna, {1}), 0);
  TqvServerDatabase* berndDb = OpenDatabase(OpenSession(u"Bernd"), fPath);
  TqvServerTableCursor* bernd = Cursor(u"ByNr", berndDb);
  ASSERT_EQ(GoTo(anna, 1), 0);
  ASSERT_EQ(anna->RecordGet(2, nullptr), 0);
  ASSERT_EQ(GoTo(bernd, 1), 0);
  std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
  struct TCase {
    const char* What;
    TqvErrorCode Code;
  };
  std::thread other([&] {
    TimeoutStart(0, true);
    ASSERT_EQ(bernd->RecordGet(0, record.data()), 0);
    const TCase cases[] = {{"read with lock", bernd->RecordGet(2, record.data())},
                           {"modify", bernd->RecordModify(record.data(), true)},
                           {"delete", bernd->RecordDelete()}};
    const TqvErrorCode expected[] = {qvErrLocked, qvErrRecordLockFailed, qvErrLocked};
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(cases[i].Code, expected[i]) << cases[i].What;
    // The last refusal's reason names the lock and the other session.
    const std::string text = platform::Utf16ToUtf8(PendingText());
    EXPECT_NE(text.find("LockError."), std::string::npos) << text;
    EXPECT_NE(text.find("The conflict occured with the following session:"), std::string::npos) << text;
  });
  other.join();
  EXPECT_EQ(Rows(anna).size(), 1u);
}

// The writes probe the table's locks first: another session's table lock
// refuses them with 10245 before anything changes; an insert with a lock
// type keeps the new record locked.
TEST_F(RecordCursorTest, AnotherSessionsTableLockRefusesWritesAndALockedInsertKeepsItsLock)
{
  MakeTable();
  TqvServerTableCursor* anna = Cursor();
  ASSERT_EQ(Insert(anna, {1}), 0);
  TqvServerDatabase* berndDb = OpenDatabase(OpenSession(u"Bernd"), fPath);
  TqvServerTableCursor* bernd = Cursor(u"ByNr", berndDb);
  ASSERT_EQ(bernd->LockTable(2), 0);
  ASSERT_EQ(GoTo(anna, 1), 0);
  std::vector<uint8_t> record = Record({2});
  EXPECT_EQ(anna->RecordInsert(0, record.data()), qvErrFileLocked);
  EXPECT_NE(platform::Utf16ToUtf8(PendingText()).find("LockError."), std::string::npos);
  EXPECT_EQ(ReadRow(fFields, record.data()).Id, std::nullopt);
  ASSERT_EQ(bernd->UnlockTable(2, true), 0);
  ASSERT_EQ(anna->RecordInsert(2, record.data()), 0);
  uint8_t state = 0;
  ASSERT_EQ(anna->RecordIsLocked(0, state), 0);
  EXPECT_EQ(state, 1);
  ASSERT_EQ(GoTo(bernd, 2), 0);
  ASSERT_EQ(bernd->RecordIsLocked(0, state), 0);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(Nrs(anna), (std::vector<int32_t>{1, 2}));
}

// An insert run holds the probe between its records: another session's
// table lock is refused until the run ends. A run begun under another
// session's table lock holds nothing, and each of its records is refused
// with the reason.
TEST_F(RecordCursorTest, AnInsertRunHoldsTheProbeBetweenItsRecords)
{
  MakeTable();
  TqvServerTableCursor* anna = Cursor();
  TqvServerDatabase* berndDb = OpenDatabase(OpenSession(u"Bernd"), fPath);
  TqvServerTableCursor* bernd = Cursor(u"ByNr", berndDb);
  anna->BeginInsertRun();
  ASSERT_EQ(Insert(anna, {1}), 0);
  EXPECT_EQ(bernd->LockTable(2), qvErrFileLocked) << "between two records of the run";
  ASSERT_EQ(Insert(anna, {2}), 0);
  anna->EndInsertRun();
  ASSERT_EQ(bernd->LockTable(2), 0);
  anna->BeginInsertRun();
  std::vector<uint8_t> record = Record({3});
  EXPECT_EQ(anna->RecordInsert(0, record.data()), qvErrFileLocked);
  EXPECT_NE(platform::Utf16ToUtf8(PendingText()).find("LockError."), std::string::npos);
  anna->EndInsertRun();
  ASSERT_EQ(bernd->UnlockTable(2, true), 0);
  ASSERT_EQ(anna->RecordInsert(0, record.data()), 0);
  EXPECT_EQ(bernd->LockTable(2), 0) << "the run gave the probe back";
  EXPECT_EQ(Nrs(anna), (std::vector<int32_t>{1, 2, 3}));
}

// A temporary table lives as long as its last cursor, also inside a
// transaction that read or wrote it: when the last cursor goes, every link
// the session's transaction holds on the table goes with it (the shared link
// of an outer level that an inner level converted for a write as well); the
// levels left then commit or roll back without it, and the session's next
// transaction works. Steps: "b" starts a (nested) level, "c" commits it,
// "a" rolls it back; "r", "w", "e" and "x" with a cursor's number read a
// record, insert one, empty the table and free the cursor (cursor 1 is a
// second cursor on the same table).
TEST_F(RecordCursorTest, ATemporaryTableFreedInsideATransactionLeavesNoLinkBehind)
{
  MakeTable(false, true);
  auto dictionary = RecordDictionary(false);
  auto* context = static_cast<TqvServerTransContext*>(fDb->GetTransContext());
  auto links = [context] {
    int32_t count = 0;
    if (TqvServerTransaction* transaction = context->GetTransaction()) {
      count = transaction->TableLinkCount();
      for (TqvServerTransactionLevel* level = transaction->GetCurrentServerLevel(); level;
           level = level->GetBelowLevel())
        count += level->LinkCount();
    }
    return count;
  };
  const char* const cases[] = {
      "b r0 b w0 x0 x1 c c",    "b r0 b w0 x0 x1 a c",    "b r0 b w0 x1 x0 a a", "b r0 b w0 x0 x1 c a",
      "b r0 b b w0 x0 x1 c c c", "b r0 b b w0 x0 x1 a c a", "b r0 b w0 c x0 x1 c", "b r0 b w0 a x0 x1 c",
      "b r0 w0 x0 x1 c",        "b w0 x0 x1 a",           "b b r0 w0 x0 x1 a c", "b r0 b w1 x0 x1 c c",
      "b r1 b w0 x1 c x0 a",    "b r0 b e0 x0 x1 c c",    "b r0 b e1 x1 a x0 c", "b r0 x0 b w1 x1 c c",
  };
  std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
  for (const char* steps : cases) {
    SCOPED_TRACE(steps);
    TqvServerTableCursor* cursors[2] = {TqvServerTableCursor::CreateTemporary(fDb, 0, dictionary.get()), nullptr};
    cursors[1] = TqvServerTableCursor::Create(fDb, false, false, true, 0, cursors[0]->GetTable());
    const std::u16string name = cursors[0]->GetRootTable()->GetName();
    for (int32_t nr = 1; nr <= 3; ++nr)
      ASSERT_EQ(Insert(cursors[0], {nr, std::nullopt, u"x"}), 0);
    int32_t next = 10;
    std::istringstream in(steps);
    std::string step;
    while (in >> step) {
      SCOPED_TRACE(step);
      TqvServerTableCursor* cursor = step.size() > 1 ? cursors[step[1] - '0'] : nullptr;
      switch (step[0]) {
        case 'b':
          ASSERT_EQ(fDb->StartTransaction(false, false), 0);
          break;
        case 'c':
          ASSERT_EQ(fDb->Commit(), 0);
          break;
        case 'a':
          ASSERT_EQ(fDb->Rollback(), 0);
          break;
        case 'r':
          ASSERT_EQ(cursor->SetToBegin(), 0);
          ASSERT_EQ(cursor->RecordGetNext(0, record.data()), 0);
          break;
        case 'w':
          ASSERT_EQ(Insert(cursor, {next++, std::nullopt, u"w"}), 0);
          break;
        case 'e':
          ASSERT_EQ(cursor->SetToBegin(), 0);
          while (cursor->RecordGetNext(0, nullptr) == 0)
            ASSERT_EQ(cursor->RecordDelete(), 0);
          EXPECT_TRUE(Nrs(cursor).empty());
          break;
        case 'x':
          cursor->Free();
          cursors[step[1] - '0'] = nullptr;
          break;
        default:
          FAIL() << "unknown step";
      }
    }
    ASSERT_EQ(cursors[0], nullptr);
    ASSERT_EQ(cursors[1], nullptr);
    {
      TqvPadlockGuard guard(fDb->GetFolder()->TablePadlock());
      EXPECT_EQ(fDb->GetFolder()->FindTable(name), nullptr) << "the table went with its last cursor";
    }
    EXPECT_EQ(links(), 0);
    int32_t level = 0;
    EXPECT_EQ(fDb->TransactionGetLevel(level), qvErrNoActiveTran);
  }
  // The session goes on: a new temporary table written and read inside a
  // transaction, and the folder's table.
  TCursorPtr temporary(TqvServerTableCursor::CreateTemporary(fDb, 0, dictionary.get()));
  ASSERT_EQ(fDb->StartTransaction(false, false), 0);
  ASSERT_EQ(Insert(temporary.get(), {7, std::nullopt, u"t"}), 0);
  EXPECT_EQ(Nrs(temporary.get()), std::vector<int32_t>{7});
  ASSERT_EQ(Insert(Cursor(), {8, std::nullopt, u"t"}), 0);
  ASSERT_EQ(fDb->Commit(), 0);
  EXPECT_EQ(Nrs(Cursor()), std::vector<int32_t>{8});
}

// A database's own table goes with its database, also while a transaction
// of a context the database shares with another one has read or written it
// (at one level, read outside and written in a nested level, or read in a
// snapshot): the transaction lets go of the table, and its levels then end
// through the other database, committed or rolled back, the other
// database's writes kept or undone with them.
TEST_F(RecordCursorTest, ADatabaseFreedInsideASharedTransactionTakesItsOwnTablesOutOfIt)
{
  MakeTable(false, true);
  TqvAbstractTransContext* abstract = nullptr;
  ASSERT_EQ(fSession->TransContextCreate(abstract, 0), 0);
  std::unique_ptr<TqvAbstractTransContext, platform::TFreeObject> context(abstract);
  auto open = [&] {
    TqvAbstractDatabase* database = nullptr;
    EXPECT_EQ(fSession->DatabaseOpen(database, u"Path", fPath, context.get(), 2, 1, 0), 0);
    return database;
  };
  TqvAbstractDatabase* other = open();
  ASSERT_NE(other, nullptr);
  TqvServerTableCursor* kept = Cursor(u"ByNr", other);
  auto dictionary = RecordDictionary(false);
  struct TCase {
    const char* Name;
    bool Snapshot;
    bool Nested;
    bool Commit;
  };
  const TCase cases[] = {
      {"one level, committed", false, false, true}, {"one level, rolled back", false, false, false},
      {"nested, committed", false, true, true},     {"nested, rolled back", false, true, false},
      {"snapshot", true, false, true},
  };
  int32_t nr = 0;
  std::vector<int32_t> committed;
  for (const TCase& run : cases) {
    SCOPED_TRACE(run.Name);
    TqvAbstractDatabase* owner = open();
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(owner->TableCreate(false, u"##Notiz", u"", dictionary.get(), 0, false), 0);
    TqvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(owner->CursorOpen(cursor, u"##Notiz", u"", 2, 1, 0, false), 0);
    ASSERT_EQ(Insert(cursor, {1, std::nullopt, u"n"}), 0);
    ASSERT_EQ(context->StartTransaction(false, run.Snapshot), 0);
    if (run.Snapshot)
      EXPECT_EQ(Nrs(kept), committed);
    else
      ASSERT_EQ(Insert(kept, {++nr, std::nullopt, u"k"}), 0);
    EXPECT_EQ(Nrs(cursor), std::vector<int32_t>{1});
    if (run.Nested)
      ASSERT_EQ(context->StartTransaction(false, false), 0);
    if (!run.Snapshot)
      ASSERT_EQ(Insert(cursor, {2, std::nullopt, u"n"}), 0);
    cursor->Free();
    owner->Free();
    auto* transaction = static_cast<TqvServerTransContext*>(context.get())->GetTransaction();
    ASSERT_NE(transaction, nullptr);
    EXPECT_EQ(transaction->TableLinkCount(), 1) << "only the other database's table";
    if (run.Nested)
      ASSERT_EQ(context->Commit(), 0);
    ASSERT_EQ(run.Commit ? context->Commit() : context->Rollback(), 0);
    int32_t level = 0;
    EXPECT_EQ(context->TransactionGetLevel(level), qvErrNoActiveTran);
    if (run.Commit && !run.Snapshot)
      committed.push_back(nr);
    EXPECT_EQ(Nrs(kept), committed);
  }
}

TEST_F(RecordCursorTest, WithADeadlineTheOtherSessionWaitsForTheLock)
{
  MakeTable();
  TqvServerTableCursor* anna = Cursor();
  ASSERT_EQ(Insert(anna, {1, std::nullopt, std::nullopt, std::nullopt, 0}), 0);
  TqvServerDatabase* berndDb = OpenDatabase(OpenSession(u"Bernd"), fPath);
  TqvServerTableCursor* bernd = Cursor(u"ByNr", berndDb, 10000);
  ASSERT_EQ(GoTo(anna, 1), 0);
  ASSERT_EQ(GoTo(bernd, 1), 0);
  std::vector<uint8_t> mine(size_t(fFields->GetRecordLength()));
  ASSERT_EQ(anna->RecordGet(2, mine.data()), 0);
  std::atomic<bool> granted{false};
  std::atomic<TqvErrorCode> code{-1};
  std::thread other([&] {
    std::vector<uint8_t> record(mine.size());
    code = bernd->RecordGet(2, record.data());
    granted = true;
  });
  platform::SleepMs(100);
  EXPECT_FALSE(granted);
  // The modify that releases the lock lets the waiter in.
  fFields->SetRecordFieldValue(mine.data(), rfQty, platform::Variant(int32_t{5}));
  ASSERT_EQ(anna->RecordModify(mine.data(), true), 0);
  other.join();
  EXPECT_EQ(code, 0);
}

// A step that must wait for the record lock waits outside the table's
// portal: the holder's commit, which releases the lock, is not held up, and
// the record read is the one the holder committed.
TEST_F(RecordCursorTest, AStepWaitingForTheLockLetsTheHolderCommit)
{
  MakeTable();
  TqvServerTableCursor* anna = Cursor();
  ASSERT_EQ(Insert(anna, {1, std::nullopt, std::nullopt, std::nullopt, 0}), 0);
  TqvServerDatabase* berndDb = OpenDatabase(OpenSession(u"Bernd"), fPath);
  TqvServerTableCursor* bernd = Cursor(u"ByNr", berndDb, 5000);
  ASSERT_EQ(GoTo(anna, 1), 0);
  std::vector<uint8_t> mine(size_t(fFields->GetRecordLength()));
  ASSERT_EQ(anna->RecordGet(2, mine.data()), 0);
  std::atomic<TqvErrorCode> code{-1};
  std::vector<uint8_t> seen(mine.size());
  std::thread other([&] { code = bernd->RecordGetNext(2, seen.data()); });
  platform::SleepMs(100);
  const uint64_t start = platform::GetTickCount64();
  fFields->SetRecordFieldValue(mine.data(), rfQty, platform::Variant(int32_t{5}));
  ASSERT_EQ(anna->RecordModify(mine.data(), true), 0);
  EXPECT_LT(platform::GetTickCount64() - start, 2000u);
  other.join();
  EXPECT_EQ(code, 0);
  // The record comes as the holder left it.
  EXPECT_EQ(ReadRow(fFields, seen.data()).Nr, 1);
  EXPECT_EQ(ReadRow(fFields, seen.data()).Qty, 5);
}

TEST_F(RecordCursorTest, IncrementsThroughLockAndModifyFromTwoThreadsLoseNothing)
{
  MakeTable();
  TqvServerTableCursor* anna = Cursor(u"ByNr", nullptr, 20000);
  ASSERT_EQ(Insert(anna, {1, std::nullopt, std::nullopt, std::nullopt, 0}), 0);
  TqvServerDatabase* berndDb = OpenDatabase(OpenSession(u"Bernd"), fPath);
  TqvServerTableCursor* bernd = Cursor(u"ByNr", berndDb, 20000);
  ASSERT_EQ(GoTo(anna, 1), 0);
  ASSERT_EQ(GoTo(bernd, 1), 0);
  constexpr int kRounds = 150;
  auto increment = [&](TqvServerTableCursor* aCursor, std::atomic<int>& aFailures) {
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    for (int i = 0; i < kRounds; ++i) {
      if (aCursor->RecordGet(2, record.data()) != 0) {
        ++aFailures;
        continue;
      }
      platform::Variant qty;
      fFields->GetRecordFieldValue(record.data(), rfQty, qty);
      fFields->SetRecordFieldValue(record.data(), rfQty, platform::Variant(int32_t(qty.AsInteger() + 1)));
      if (aCursor->RecordModify(record.data(), true) != 0)
        ++aFailures;
    }
  };
  std::atomic<int> failures{0};
  std::thread first([&] { increment(anna, failures); });
  std::thread second([&] { increment(bernd, failures); });
  first.join();
  second.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Current(anna).Qty, 2 * kRounds);
}


// ---------------------------------------------------------------------------
// Random changes against a model

// The rows by Nr, their memos (absent: NULL) and the auto-increment
// counter.
struct TModel {
  std::map<int32_t, TRecordRow> Rows;
  std::map<int32_t, std::string> Memos;
  uint32_t AutoInc = 0;
};

// The table files of the model run lie in memory (/dev/shm) where they can:
// the run commits hundreds of times, and what it checks is not the disk.
class RecordModelTest : public RecordCursorTest {
 protected:
  RecordModelTest() { PreferMemoryFolder(); }
};

TEST_F(RecordModelTest, RandomChangesAgreeWithAModelAcrossTransactionsAndAReopen)
{
  MakeTable(false, true);
  TModel model;
  std::mt19937 random(29);
  auto pick = [&](int aCount) { return int(random() % uint32_t(aCount)); };
  const std::u16string names[] = {u"Apfel", u"Birne", u"Kiwi", u"Quitte"};
  auto randomName = [&]() -> std::optional<std::u16string> {
    int n = pick(5);
    return n == 4 ? std::nullopt : std::optional<std::u16string>(names[n]);
  };
  auto existing = [&]() {
    auto it = model.Rows.begin();
    std::advance(it, pick(int(model.Rows.size())));
    return it->first;
  };
  auto check = [&](const std::string& aWhen) {
    SCOPED_TRACE(aWhen);
    TqvServerTableCursor* byNr = Cursor();
    std::vector<TRecordRow> expected;
    for (const auto& [nr, row] : model.Rows)
      expected.push_back(row);
    const std::vector<TRecordRow> rows = Rows(byNr);
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(rows[i], expected[i]) << RowText(rows[i]) << " / " << RowText(expected[i]);
    // The memos, read through the cursor.
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    ASSERT_EQ(byNr->SetToBegin(), 0);
    while (byNr->RecordGetNext(0, record.data()) == 0) {
      const int32_t nr = ReadRow(fFields, record.data()).Nr;
      const uint8_t* field = fFields->GetRecordFieldPtr(rfMemo, record.data());
      auto memo = model.Memos.find(nr);
      ASSERT_EQ(field != nullptr, memo != model.Memos.end()) << nr;
      if (!field)
        continue;
      const TqvBlobNr blob = TqvBlobNr(qvLoadInt64(field));
      uint32_t length = 0;
      ASSERT_EQ(byNr->BlobGetLength(rfMemo, length, false, blob), 0) << nr;
      platform::TMemoryStream stream;
      ASSERT_EQ(byNr->BlobRead(rfMemo, 0, false, &stream, length, blob), 0) << nr;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size())), memo->second)
          << nr;
    }
    // ByName: the names in key order (NULL first), the rows all there.
    std::vector<std::optional<std::u16string>> names;
    for (const TRecordRow& row : expected)
      names.push_back(row.Name);
    std::sort(names.begin(), names.end());
    std::vector<std::optional<std::u16string>> byNameOrder;
    std::multiset<int32_t> byNameNrs;
    for (const TRecordRow& row : Rows(Cursor(u"ByName"))) {
      byNameOrder.push_back(row.Name);
      byNameNrs.insert(row.Nr);
    }
    EXPECT_EQ(byNameOrder, names);
    std::multiset<int32_t> storageNrs;
    for (const TRecordRow& row : Rows(Cursor(u"")))
      storageNrs.insert(row.Nr);
    std::multiset<int32_t> modelNrs;
    for (const auto& [nr, row] : model.Rows)
      modelNrs.insert(nr);
    EXPECT_EQ(byNameNrs, modelNrs);
    EXPECT_EQ(storageNrs, modelNrs);
    const int64_t value = AutoIncValue();
    EXPECT_EQ(value, int64_t(model.AutoInc));
  };

  for (int round = 0; round < 3; ++round) {
    TqvServerTableCursor* cursor = Cursor();
    bool inTransaction = false;
    TModel snapshot;
    for (int step = 0; step < 250; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      const int kind = pick(12);
      if (kind == 0 && !inTransaction) {
        ASSERT_EQ(fDb->StartTransaction(false, false), 0) << where;
        snapshot = model;
        inTransaction = true;
      } else if (kind == 1 && inTransaction) {
        if (pick(3) == 0) {
          ASSERT_EQ(fDb->Rollback(), 0) << where;
          model = snapshot;
        } else {
          ASSERT_EQ(fDb->Commit(), 0) << where;
        }
        inTransaction = false;
      } else if (kind < 7 || model.Rows.empty()) {
        TRecordRow row{pick(120)};
        row.Name = randomName();
        if (pick(3) != 0)
          row.Qty = pick(20) == 0 ? 2000 : pick(50);
        if (pick(10) == 0)
          row.Id = uint32_t(5000 + row.Nr);
        std::vector<uint8_t> record = Record(row);
        // A third of the rows get a memo, written before the insert.
        std::optional<std::string> memo;
        if (pick(3) == 0) {
          memo = std::string(size_t(1 + pick(3000)), char('a' + pick(26)));
          TqvBlobNr blob = 0;
          ASSERT_EQ(cursor->BlobCreate(rfMemo, blob), 0) << where;
          ASSERT_EQ(cursor->BlobWrite(rfMemo, 0, uint32_t(memo->size()), memo->data(), blob), 0) << where;
          uint8_t number[8];
          qvStoreInt64(number, int64_t(blob));
          fFields->SetRecordFieldData(rfMemo, record.data(), number);
        }
        const TqvErrorCode expected = row.Qty && *row.Qty > 1000  ? qvErrMaxValErr
                                      : model.Rows.count(row.Nr) ? qvErrKeyViol
                                                                 : 0;
        // Inside the caller's transaction a value drawn by an insert that
        // fails its validation stays drawn; only a key violation gives it
        // back. An insert with cached BLOBs runs in a level of its own.
        const bool ownLevel = cursor->GetBlobHandler()->HasCachedBlobs();
        ASSERT_EQ(cursor->RecordInsert(0, record.data()), expected) << where << " insert " << RowText(row);
        if (expected == qvErrMaxValErr && inTransaction && !ownLevel && !row.Id)
          ++model.AutoInc;
        if (expected == 0) {
          if (!row.Id)
            row.Id = ++model.AutoInc;
          row.Rev = 0u;
          if (!row.Qty)
            row.Qty = 1;
          model.Rows[row.Nr] = row;
          if (memo)
            model.Memos[row.Nr] = *memo;
        }
      } else if (kind < 10) {
        const int32_t nr = existing();
        ASSERT_EQ(GoTo(cursor, nr), 0) << where;
        std::vector<uint8_t> current(size_t(fFields->GetRecordLength()));
        ASSERT_EQ(cursor->RecordGet(0, current.data()), 0) << where;
        TRecordRow row = ReadRow(fFields, current.data());
        ASSERT_EQ(row, model.Rows[nr]) << where;
        TRecordRow changed = row;
        if (pick(2) == 0)
          changed.Nr = pick(120);
        changed.Name = randomName();
        changed.Qty = !inTransaction && pick(10) == 0 ? 2000 : pick(50);
        std::vector<uint8_t> record = Record(changed);
        // The memo stays with the row.
        if (const uint8_t* memo = fFields->GetRecordFieldPtr(rfMemo, current.data()))
          fFields->SetRecordFieldData(rfMemo, record.data(), memo);
        const TqvErrorCode expected = *changed.Qty > 1000 ? qvErrMaxValErr
                                      : changed.Nr != nr && model.Rows.count(changed.Nr) ? qvErrKeyViol
                                                                                          : 0;
        ASSERT_EQ(cursor->RecordModify(record.data(), true), expected) << where << " modify " << RowText(changed);
        if (expected == 0) {
          changed.Rev = *row.Rev + 1;
          changed.Touched = 1;
          model.Rows.erase(nr);
          model.Rows[changed.Nr] = changed;
          if (auto memo = model.Memos.find(nr); memo != model.Memos.end()) {
            std::string text = memo->second;
            model.Memos.erase(memo);
            model.Memos[changed.Nr] = text;
          }
        }
      } else {
        const int32_t nr = existing();
        ASSERT_EQ(GoTo(cursor, nr), 0) << where;
        ASSERT_EQ(cursor->RecordDelete(), 0) << where;
        model.Rows.erase(nr);
        model.Memos.erase(nr);
      }
    }
    if (inTransaction)
      ASSERT_EQ(fDb->Commit(), 0);
    check("round " + std::to_string(round));
    // The engine goes and comes back: everything committed is there.
    fCursors.clear();
    fEngine.reset();
    fEngine = StartServerEngine();
    fSession = OpenSession(u"Anna");
    fDb = OpenDatabase(fSession, fPath);
    FindTable();
    check("reopened after round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace qvsrServerTableCursorRecords_test
}  // namespace quill::test
