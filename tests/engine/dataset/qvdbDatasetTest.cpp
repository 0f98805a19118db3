// TqvDataset: opening and field access, editing and posting, navigation with
// bookmarks and batches, BLOB streams.
//
// The fixture makes its server cursors through TableCursor() and sees the
// table through datasets (RowCount, Locked). The suites of DatasetOnTables
// run twice: on the memory table cursor, and on a real table of the real
// engine (a unique index over ID there, so that the table's order is the
// order the IDs are added in). What only the memory table records (call
// counts, the stored BLOB bytes) is checked on it alone (Counted()), and
// so are the tests that change its BLOBs behind the dataset. Faults are
// injected on both kinds through a TFaultCursor wrapped around the server
// cursor (fWrapCursors, Faults(...)).
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbBlob.h"
#include "engine/dataset/qvdbDataset.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "platform/DbDefs.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "platform/Streams.h"
#include "platform/Variants.h"
#include "tests/engine/dataset/DatasetRealEngine.h"
#include "tests/engine/dataset/DatasetTableDoubles.h"
#include "tests/engine/dataset/DatasetTestSupport.h"
#include "tests/engine/dataset/FaultCursor.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill {
namespace qvdbDataset_test {
namespace {

using platform::TField;
using test::CatchDatabaseError;
using test::MakeComponent;
using test::TComponentPtr;
using test::TTableDataSet;

enum class TTableKind { Memory, RealEngine };

void PrintTo(TTableKind aKind, std::ostream* aStream)
{
  *aStream << (aKind == TTableKind::Memory ? "Memory" : "RealEngine");
}

// The table "Tasks": ID (unique key), Subject (required), Notes (narrow
// memo, code page 1252), Wide (wide memo), Data (BLOB), Rev (record
// revision). Two datasets "Tasks" and "Other" on it.
class DatasetFixture : public test::SessionFixture {
 protected:
  void SetUp() override
  {
    SessionFixture::SetUp();
    if (Real())
      UseRealEngine();
    fTable.AddField(u"ID", qvtInt32);
    fTable.AddField(u"Subject", qvtNullString, 20, true);
    fTable.AddField(u"Notes", qvtBlobMemo)->AddLocaleDescriptor()->SetStorageCodePageOverride(1252);
    fTable.AddField(u"Wide", qvtBlobWideMemo);
    fTable.AddField(u"Data", qvtBlob);
    if (WithRecRev())
      fTable.AddField(u"Rev", qvtRecRev);
    fTable.KeyField = 0;
    fDatabase = MakeComponent<TqvDatabase>(nullptr);
    fDatabase->SetName(u"Database1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(Real() ? fReal->Path() : u"/srv/daten");
    if (Real()) {
      fSession2 = MakeComponent<TqvSession>(nullptr);
      fSession2->SetName(u"Session2");
      fSession2->SetServerEngine(fReal->Engine());
      // A refused record lock is answered when the wait ends.
      fSession2->SetTimeout(kShortWait);
      fDatabase2 = MakeComponent<TqvDatabase>(nullptr);
      fDatabase2->SetName(u"Database2");
      fDatabase2->SetSession(fSession2.get());
      fDatabase2->SetAliasPath(fReal->Path());
    }
    fData = NewDataSet(u"Tasks");
    fOther = NewDataSet(u"Other", true);
  }
  void TearDown() override
  {
    fProbe.reset();
    fData.reset();
    fOther.reset();
    fDatabase2.reset();
    fSession2.reset();
    fDatabase.reset();
    SessionFixture::TearDown();
  }
  static constexpr int32_t kShortWait = 200;
  virtual bool WithRecRev() const { return true; }
  virtual TTableKind Kind() const { return TTableKind::Memory; }
  bool Real() const { return Kind() == TTableKind::RealEngine; }
  // Whether the server's calls are counted (Calls): on the memory table.
  bool Counted() const { return !Real(); }

  // A server cursor on the table. The real table is made when the first
  // dataset opens, from the memory table's dictionary as it is then.
  TqvAbstractCursor* TableCursor(TqvAbstractDatabase* aDatabase, uint32_t aTimeout)
  {
    TqvAbstractCursor* cursor = BareTableCursor(aDatabase, aTimeout);
    return fWrapCursors ? platform::Create<test::TFaultCursor>(cursor) : cursor;
  }
  TqvAbstractCursor* BareTableCursor(TqvAbstractDatabase* aDatabase, uint32_t aTimeout)
  {
    if (Real()) {
      if (!fRealShape) {
        TqvErrorCode code =
            test::TRealDatasetFolder::CreateTable(*fDatabase, u"Tasks", fTable.Dictionary(), fTable.KeyField);
        if (code != 0)
          throw EqvDatabaseError(fDatabase.get(), code);
        fRealShape = std::make_unique<test::TMemServerTable>();
        TqvErrorCode read = aDatabase->TableGetDictionary(u"Tasks", u"", fRealShape->Dictionary());
        if (read != 0)
          throw EqvDatabaseError(fDatabase.get(), read);
      }
      TqvErrorCode code = 0;
      TqvAbstractCursor* cursor = test::TRealDatasetFolder::OpenCursor(aDatabase, u"Tasks", aTimeout, code);
      if (!cursor)
        throw EqvDatabaseError(fDatabase.get(), code);
      return cursor;
    }
    auto* cursor =
        platform::Create<test::TMemServerCursor>(static_cast<test::TTestDatabase*>(aDatabase), fTable, aTimeout);
    fCursors.push_back(cursor);
    return cursor;
  }
  // A record filter on the dataset's server cursor, set behind the
  // dataset's back, that hides the record aId.
  void HideFromCursor(TTableDataSet& aDataSet, int32_t aId)
  {
    if (!Real()) {
      Cursor(aDataSet).Filter = [this, aId](const uint8_t* aRecord) { return IdOf(fTable, aRecord) != aId; };
      return;
    }
    sHiddenShape = fRealShape.get();
    TqvBaseFilterEngine* handle = nullptr;
    auto hide = [](uint32_t aUserData, const uint8_t* aRecord) {
      return IdOf(*sHiddenShape, aRecord) != static_cast<int32_t>(aUserData);
    };
    ASSERT_EQ(aDataSet.ServerCursor()->AddCallbackFilter(static_cast<uint32_t>(aId), hide, handle), 0);
    ASSERT_EQ(aDataSet.ServerCursor()->ActivateFilter(handle), 0);
  }
  static int32_t IdOf(const test::TMemServerTable& aShape, const uint8_t* aRecord)
  {
    int32_t id = 0;
    bool isNull = true;
    aShape.Fields()->GetRecordFieldData(0, aRecord, &id, isNull);
    return id;
  }
  static inline const test::TMemServerTable* sHiddenShape = nullptr;

  test::TMemServerCursor& Cursor(TTableDataSet& aDataSet)
  {
    TqvAbstractCursor* cursor = aDataSet.ServerCursor();
    if (auto* wrapper = platform::As<test::TFaultCursor>(cursor))
      cursor = wrapper->Inner();
    return *static_cast<test::TMemServerCursor*>(cursor);
  }
  // The fault-injecting wrapper around the dataset's server cursor (the
  // cursors opened after fWrapCursors was set).
  test::TFaultCursor& Faults(TTableDataSet& aDataSet)
  {
    auto* wrapper = platform::As<test::TFaultCursor>(aDataSet.ServerCursor());
    EXPECT_NE(wrapper, nullptr);
    return *wrapper;
  }

  // With aElsewhere on the real engine, the dataset works in a session of
  // its own (as another user would): a record lock held by "Tasks" is a
  // conflict with another session there (10241), not within its own
  // (10254).
  TComponentPtr<TTableDataSet> NewDataSet(std::u16string_view aName, bool aElsewhere = false)
  {
    auto dataSet = MakeComponent<TTableDataSet>(nullptr);
    dataSet->SetName(aName);
    dataSet->SetDatabase(aElsewhere && fDatabase2 ? fDatabase2.get() : fDatabase.get());
    dataSet->Factory = [this](TqvAbstractDatabase* aDatabase, uint32_t aTimeout) {
      return TableCursor(aDatabase, aTimeout);
    };
    return dataSet;
  }

  void AddRow(TTableDataSet& aDataSet, int32_t aId, std::u16string_view aSubject = u"x")
  {
    aDataSet.Append();
    aDataSet.FieldByName(u"ID")->SetAsInteger(aId);
    aDataSet.FieldByName(u"Subject")->SetAsString(aSubject);
    aDataSet.Post();
  }
  void Fill(int32_t aCount)
  {
    fData->Open();
    for (int32_t i = 1; i <= aCount; ++i)
      AddRow(*fData, i, u"Aufgabe " + platform::IntToStr(i));
    fData->First();
  }
  int32_t Id(TTableDataSet& aDataSet) { return aDataSet.FieldByName(u"ID")->GetAsInteger(); }
  // The IDs from the current record to the end, reading Next.
  std::vector<int32_t> ReadToEnd(TTableDataSet& aDataSet)
  {
    std::vector<int32_t> ids;
    while (!aDataSet.Eof()) {
      ids.push_back(Id(aDataSet));
      aDataSet.Next();
    }
    return ids;
  }
  int Calls(const char* aName) const { return fTable.Count(aName); }
  // The record length and the size of the bookmarks of the table's
  // default index, as the table (or the real table's stored dictionary)
  // says.
  int32_t RecordLength() const { return Real() ? fRealShape->RecordLength() : fTable.RecordLength(); }
  int32_t BookmarkSize() const { return Real() ? fRealShape->BookmarkSize() : fTable.BookmarkSize(); }

  // What any table shows to a dataset of its own ("Probe"): the number of
  // records, and whether a record is locked by another cursor (the probe's
  // Edit of it is refused with 10241).
  int32_t RowCount()
  {
    OpenProbe();
    return fProbe->RecordCount();
  }
  bool Locked(int32_t aId)
  {
    OpenProbe();
    fProbe->Refresh();
    fProbe->First();
    while (!fProbe->Eof() && Id(*fProbe) != aId)
      fProbe->Next();
    EXPECT_FALSE(fProbe->Eof()) << "no record " << aId;
    auto raised = CatchDatabaseError([&] { fProbe->Edit(); });
    if (!raised.Raised) {
      fProbe->Cancel();
      return false;
    }
    EXPECT_EQ(raised.Code, qvErrLocked);
    return true;
  }
  void OpenProbe()
  {
    if (!fProbe)
      fProbe = NewDataSet(u"Probe", true);
    if (!fProbe->Active())
      fProbe->Open();
  }

  test::TMemServerTable fTable;
  // The real table's dictionary as stored, once made.
  std::unique_ptr<test::TMemServerTable> fRealShape;
  TComponentPtr<TqvDatabase> fDatabase;
  // The other session's database on the real engine.
  TComponentPtr<TqvSession> fSession2;
  TComponentPtr<TqvDatabase> fDatabase2;
  TComponentPtr<TTableDataSet> fData;
  TComponentPtr<TTableDataSet> fOther;
  TComponentPtr<TTableDataSet> fProbe;
  std::vector<TqvAbstractCursor*> fCursors;
  // Whether the server cursors opened from now on are wrapped in a
  // TFaultCursor.
  bool fWrapCursors = false;
};

// The suites that run on both kinds of table.
class DatasetOnTables : public DatasetFixture, public ::testing::WithParamInterface<TTableKind> {
 protected:
  TTableKind Kind() const override { return GetParam(); }
};

std::string TableKindName(const ::testing::TestParamInfo<TTableKind>& aInfo)
{
  return aInfo.param == TTableKind::Memory ? "Memory" : "RealEngine";
}

// ---------------------------------------------------------------------------
// Opening, record buffers, field access

using DatasetOpen = DatasetOnTables;
// The cases that need an alias of the double engine: on the memory table.
using DatasetOpenOnMemory = DatasetFixture;

TEST_P(DatasetOpen, LayoutFieldDefinitionsAndNames)
{
  fData->Open();
  ASSERT_TRUE(fData->Active());
  // The bookmark of the current index; no calculated fields.
  EXPECT_EQ(fData->BookmarkSize(), BookmarkSize());
  EXPECT_EQ(fData->RecordBufferSize(), RecordLength() + BookmarkSize() + 5);
  EXPECT_EQ(fData->RecordSize(), RecordLength());
  EXPECT_EQ(fData->FieldDefs().Count(), 6);
  EXPECT_TRUE(fData->HasRecRev());
  EXPECT_TRUE(fData->FieldByName(u"Subject")->Required());
  EXPECT_NE(platform::As<TqvMemoField>(fData->FieldByName(u"Notes")), nullptr);
  EXPECT_EQ(fData->ClientCursor()->Name(), u"Tasks_Cursor");
  EXPECT_EQ(fData->Version().substr(0, 7), u"3.0400 ");
  EXPECT_EQ(fData->GetEffectiveTimeout(), 10000);
  EXPECT_TRUE(fData->IsEmpty());
  EXPECT_TRUE(fData->Bof() && fData->Eof());

  fData->Close();
  EXPECT_EQ(fData->BuffersHandedOut(), 0);
  EXPECT_EQ(fData->ServerCursor(), nullptr);
  fData->Open();
  EXPECT_TRUE(fData->Active());
}

TEST_P(DatasetOpen, FieldValuesRoundTripAndReadOnlyFieldsRefuse)
{
  Fill(0);
  AddRow(*fData, 7, u"Einkaufen");
  EXPECT_EQ(Id(*fData), 7);
  EXPECT_EQ(fData->FieldByName(u"Subject")->GetAsString(), u"Einkaufen");
  EXPECT_TRUE(fData->FieldByName(u"Data")->IsNull());

  fData->Edit();
  TField* subject = fData->FieldByName(u"Subject");
  subject->SetReadOnly(true);
  auto raised = CatchDatabaseError([&] { subject->SetAsString(u"neu"); });
  EXPECT_EQ(raised.Code, qvErrReadOnlyField);
  // Errors name the dataset and the field.
  EXPECT_NE(raised.Message.find(u"QuillDB: Tasks (FieldName: Subject)"), std::u16string::npos)
      << platform::Utf16ToUtf8(raised.Message);
  fData->Cancel();
  // Values can only be set while editing.
  subject->SetReadOnly(false);
  EXPECT_TRUE(CatchDatabaseError([&] { subject->SetAsString(u"neu"); }).Raised);
}

// 8-bit text goes into the record up to the field's size and its first
// zero, over whatever the field held, and OnValidate sees it as written.
TEST_P(DatasetOpen, TextIsCutToTheFieldsSizeAndAtItsFirstZero)
{
  Fill(0);
  fData->Append();
  fData->FieldByName(u"ID")->SetAsInteger(1);
  TField* subject = fData->FieldByName(u"Subject");
  std::string validated;
  subject->SetOnValidate([&](TField* aSender) {
    char text[64] = {};
    aSender->GetData(text);
    validated = text;
  });
  const struct {
    std::string_view Written;
    std::string_view Read;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst"},
      {"kurz", "kurz"},
      {std::string_view("vor\0nach", 8), "vor"},
      {"", ""},
      {"gespeichert", "gespeichert"},
  };
  for (const auto& c : cases) {
    subject->SetAsAnsiString(c.Written);
    EXPECT_EQ(subject->GetAsAnsiString(), c.Read) << c.Written;
    EXPECT_EQ(validated, c.Read) << c.Written;
  }
  subject->SetOnValidate(nullptr);
  fData->Post();
  fData->Close();
  fData->Open();
  EXPECT_EQ(fData->FieldByName(u"Subject")->GetAsAnsiString(), "gespeichert");
}

TEST_P(DatasetOpen, PersistentAndCalculatedFields)
{
  Fill(3);
  fData->Close();
  // Persistent fields: ID, Subject and a calculated label.
  auto persist = NewDataSet(u"Persist");
  auto* id = platform::Create<platform::TIntegerField>(persist.get());
  id->SetFieldName(u"ID");
  id->SetDataSet(persist.get());
  auto* subject = platform::Create<platform::TStringField>(persist.get());
  subject->SetFieldName(u"Subject");
  subject->SetSize(20);
  subject->SetDataSet(persist.get());
  auto* label = platform::Create<platform::TIntegerField>(persist.get());
  label->SetFieldName(u"Twice");
  label->SetFieldKind(platform::fkCalculated);
  label->SetDataSet(persist.get());
  persist->OnCalcFields = [&](platform::TDataSet*) { label->SetAsInteger(2 * id->GetAsInteger()); };
  persist->Open();
  EXPECT_EQ(persist->RecordBufferSize(), RecordLength() + BookmarkSize() + 1 + 4 + 5);
  std::vector<int32_t> twice;
  for (bool block : {false, true}) {
    persist->SetBlockReadSize(block ? 1 << 20 : 0);
    persist->First();
    twice.clear();
    while (!persist->Eof()) {
      twice.push_back(label->GetAsInteger());
      persist->Next();
    }
    EXPECT_EQ(twice, (std::vector<int32_t>{2, 4, 6})) << "block " << block;
  }
  persist->SetBlockReadSize(0);
  // Calculated fields take no values from outside a calculation, data
  // fields only while editing.
  persist->First();
  EXPECT_TRUE(CatchDatabaseError([&] { subject->SetAsString(u"nein"); }).Raised);
  persist->Edit();
  subject->SetAsString(u"ja");
  // A write while editing calculates the fields again at once.
  id->SetAsInteger(5);
  EXPECT_EQ(label->GetAsInteger(), 10);
  id->SetAsInteger(1);
  persist->Post();
  EXPECT_EQ(subject->GetAsString(), u"ja");
  EXPECT_EQ(label->GetAsInteger(), 2);
  persist->Close();
}

TEST_P(DatasetOpen, ClosesWithItsDatabaseAndItsSession)
{
  fData->SetTimeout(1234);
  Fill(1);
  EXPECT_EQ(fData->ServerCursor()->GetTimeout(), 1234u);
  fData->SetTimeout(-1);
  EXPECT_EQ(fData->ServerCursor()->GetTimeout(), 10000u);
  fDatabase->Close();
  EXPECT_FALSE(fData->Active());
  fData->Open();
  EXPECT_TRUE(fData->Active());
  fSession.reset();
  EXPECT_FALSE(fData->Active());
  EXPECT_EQ(fData->Session(), nullptr);

  // Without a database the dataset cannot open.
  auto lost = NewDataSet(u"Lost");
  lost->SetDatabase(nullptr);
  auto raised = CatchDatabaseError([&] { lost->Open(); });
  EXPECT_NE(raised.Message.find(TqvCursor::kCannotOpenDatabase), std::u16string::npos)
      << platform::Utf16ToUtf8(raised.Message);
  EXPECT_FALSE(lost->Active());
}

TEST_F(DatasetOpenOnMemory, AnAliasNameOpensTheSessionsImplicitDatabase)
{
  fEngine->Aliases[u"Daten"] = u"/srv/daten";
  auto byAlias = NewDataSet(u"ByAlias");
  byAlias->SetAliasName(u"  Daten ");
  EXPECT_EQ(byAlias->AliasName(), u"Daten");
  byAlias->SetSession(fSession.get());
  byAlias->Open();
  ASSERT_NE(byAlias->Database(), nullptr);
  EXPECT_TRUE(byAlias->Database()->IsImplicit());
  EXPECT_EQ(byAlias->Database()->AliasName(), u"Daten");
  EXPECT_EQ(byAlias->Session(), fSession.get());
  // Only the spelling changes while open; another name needs a closed dataset.
  byAlias->SetAliasName(u"DATEN");
  EXPECT_EQ(byAlias->AliasName(), u"DATEN");
  EXPECT_THROW(byAlias->SetAliasName(u"Anders"), platform::EDatabaseError);
  EXPECT_EQ(byAlias->AliasName(), u"DATEN");
  byAlias->Close();
}

TEST_P(DatasetOpen, ActiveRuntimeFollowsActiveAndUpdateErrorsCarryTheCode)
{
  EXPECT_FALSE(fData->ActiveRuntime());
  fData->SetActiveRuntime(true);
  EXPECT_TRUE(fData->Active());
  fData->Close();
  EXPECT_FALSE(fData->ActiveRuntime());

  EqvDatabaseError error(fData.get(), qvErrKeyViol);
  platform::EUpdateError previous(u"vorher", u"", 77, 0, nullptr);
  platform::EUpdateError update = fData->PSGetUpdateException(error, &previous);
  EXPECT_EQ(update.Message(), error.Message());
  EXPECT_EQ(update.ErrorCode(), qvErrKeyViol);
  EXPECT_EQ(update.PreviousError(), 77);
  EXPECT_NE(update.OriginalException(), nullptr);
  EXPECT_EQ(fData->PSGetUpdateException(error, nullptr).PreviousError(), 0);
}

TEST(DatasetProvider, QuestionMarksOutsideLiteralsAndCommentsBecomeNumberedParams)
{
  const struct {
    const char16_t* Sql;
    const char16_t* Expected;
  } kCases[] = {
      {u"select * from t where a = ? and b = ?", u"select * from t where a = :P1 and b = :P2"},
      {u"select '?', 'it''s ?' from t where a = ?", u"select '?', 'it''s ?' from t where a = :P1"},
      {u"select \"a?\" from t -- kein ?\nwhere b = ?", u"select \"a?\" from t -- kein ?\nwhere b = :P1"},
      {u"select /* ? */ ? from t", u"select /* ? */ :P1 from t"},
      {u"select 'offen ?", u"select 'offen ?"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(qvNumberQuestionMarkParams(c.Sql), c.Expected) << platform::Utf16ToUtf8(c.Sql);
}

// ---------------------------------------------------------------------------
// Editing and posting

using DatasetEdit = DatasetOnTables;

TEST_P(DatasetEdit, AppendPostsWithoutLockAndAKeyViolationKeepsTheInsert)
{
  Fill(2);
  int inserts = Calls("RecordInsert");
  AddRow(*fData, 3, u"Neu");
  if (Counted())
    EXPECT_EQ(Calls("RecordInsert"), inserts + 1);
  ASSERT_EQ(RowCount(), 3);
  EXPECT_FALSE(Locked(3));
  EXPECT_EQ(fData->State(), platform::dsBrowse);
  EXPECT_EQ(Id(*fData), 3);

  fData->Append();
  fData->FieldByName(u"ID")->SetAsInteger(2);
  fData->FieldByName(u"Subject")->SetAsString(u"Doppelt");
  fData->FieldByName(u"Notes")->SetAsString(u"Notiz");
  auto* notes = platform::As<platform::TBlobField>(fData->FieldByName(u"Notes"));
  auto raised = CatchDatabaseError([&] { fData->Post(); });
  EXPECT_EQ(raised.Code, qvErrKeyViol);
  EXPECT_NE(raised.Message.find(u"QuillDB: Tasks: "), std::u16string::npos);
  EXPECT_EQ(fData->State(), platform::dsInsert);
  EXPECT_EQ(fData->FieldByName(u"Subject")->GetAsString(), u"Doppelt");
  EXPECT_TRUE(notes->Modified());
  fData->FieldByName(u"ID")->SetAsInteger(4);
  fData->Post();
  EXPECT_EQ(RowCount(), 4);
  EXPECT_FALSE(notes->Modified());
  EXPECT_EQ(notes->GetAsString(), u"Notiz");
}

// An append leaves the records where they were until its post: cancelled,
// refused and cancelled, or followed by Last, the dataset stands on the last
// record, wherever it stood before the append (also in flipped order, where
// the last record is the first of the index).
TEST_P(DatasetEdit, AnAppendThatDoesNotPostLeavesTheDatasetOnTheLastRecord)
{
  Fill(3);
  for (bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "flipped" : "in index order");
    fData->SetFlipOrder(flipped);
    const int32_t last = flipped ? 1 : 3;
    fData->First();
    fData->Append();
    fData->FieldByName(u"ID")->SetAsInteger(9);
    fData->Cancel();
    EXPECT_EQ(Id(*fData), last);

    fData->First();
    fData->Append();
    fData->FieldByName(u"ID")->SetAsInteger(2);
    fData->FieldByName(u"Subject")->SetAsString(u"Doppelt");
    EXPECT_EQ(CatchDatabaseError([&] { fData->Post(); }).Code, qvErrKeyViol);
    fData->Cancel();
    EXPECT_EQ(Id(*fData), last);

    fData->First();
    fData->Append();
    fData->Last();
    EXPECT_EQ(fData->State(), platform::dsBrowse);
    EXPECT_EQ(Id(*fData), last);
    fData->Next();
    EXPECT_TRUE(fData->Eof());
    EXPECT_EQ(Id(*fData), last);
  }
  EXPECT_EQ(RowCount(), 3);
}

TEST_P(DatasetEdit, RequiredFieldRaisesTheGermanTextBeforeTheServer)
{
  Fill(0);
  int inserts = Calls("RecordInsert");
  fData->Append();
  fData->FieldByName(u"ID")->SetAsInteger(1);
  try {
    fData->Post();
    FAIL() << "no error";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Feld 'Subject' muss einen Wert haben");
  }
  if (Counted())
    EXPECT_EQ(Calls("RecordInsert"), inserts);
  EXPECT_EQ(fData->State(), platform::dsInsert);
  EXPECT_EQ(RowCount(), 0);
}

TEST_P(DatasetEdit, EditLocksAndASecondEditIsRefused)
{
  Fill(2);
  fOther->Open();
  fData->Edit();
  EXPECT_TRUE(Locked(1));
  auto raised = CatchDatabaseError([&] { fOther->Edit(); });
  EXPECT_EQ(raised.Code, qvErrLocked);
  EXPECT_NE(raised.Message.find(u"QuillDB: Other: "), std::u16string::npos);
  EXPECT_EQ(fOther->State(), platform::dsBrowse);

  fData->FieldByName(u"Subject")->SetAsString(u"geändert");
  fData->Post();
  EXPECT_FALSE(Locked(1));
  fOther->Edit();
  EXPECT_EQ(fOther->FieldByName(u"Subject")->GetAsString(), u"geändert");
  fOther->Cancel();
  EXPECT_FALSE(Locked(1));
}

TEST_P(DatasetEdit, OptimisticLockingTakesNoLockAndReportsAConcurrentDelete)
{
  Fill(2);
  fData->SetOptions(dsoOptimisticLocks);
  fOther->Open();
  fData->Edit();
  EXPECT_FALSE(Locked(1));
  EXPECT_TRUE(CatchDatabaseError([&] { fData->SetOptions(TqvDataSetOption::None); }).Raised);

  fOther->Delete();
  fData->FieldByName(u"Subject")->SetAsString(u"zu spät");
  auto raised = CatchDatabaseError([&] { fData->Post(); });
  EXPECT_EQ(raised.Code, qvErrOptRecLockRecDel);
  EXPECT_EQ(fData->State(), platform::dsEdit);
  // Cancelling without a record is no error.
  fData->Cancel();
  EXPECT_EQ(fData->State(), platform::dsBrowse);
}

TEST_P(DatasetEdit, OptimisticLockingDetectsAConcurrentChange)
{
  Fill(1);
  fData->SetOptions(dsoOptimisticLocks);
  fOther->Open();
  fData->Edit();
  fOther->Edit();
  fOther->FieldByName(u"Subject")->SetAsString(u"zuerst");
  fOther->Post();
  fData->FieldByName(u"Subject")->SetAsString(u"danach");
  EXPECT_EQ(CatchDatabaseError([&] { fData->Post(); }).Code, qvErrOptRecLockFailed);
  fData->Cancel();
  fData->Refresh();
  EXPECT_EQ(fData->FieldByName(u"Subject")->GetAsString(), u"zuerst");
}

TEST_P(DatasetEdit, PostAndKeepEditingStoresAndKeepsTheLock)
{
  Fill(1);
  fOther->Open();
  fData->Append();
  fData->FieldByName(u"ID")->SetAsInteger(9);
  fData->FieldByName(u"Subject")->SetAsString(u"bleibt");
  fData->PostAndKeepEditing();
  EXPECT_EQ(fData->State(), platform::dsEdit);
  ASSERT_EQ(RowCount(), 2);
  EXPECT_TRUE(Locked(9));
  fOther->Last();
  EXPECT_EQ(CatchDatabaseError([&] { fOther->Edit(); }).Code, qvErrLocked);
  fData->FieldByName(u"Subject")->SetAsString(u"fertig");
  fData->Post();
  EXPECT_FALSE(Locked(9));
  fOther->Edit();
  EXPECT_EQ(fOther->FieldByName(u"Subject")->GetAsString(), u"fertig");
  fOther->Cancel();
}

TEST_P(DatasetEdit, DeleteIgnoresOnlyARecordThatIsGone)
{
  Fill(3);
  fOther->Open();
  fData->Delete();  // record 1
  // The other dataset still shows record 1, which is gone.
  fOther->Delete();
  EXPECT_EQ(RowCount(), 2);
  // A record that exists but that the cursor's filter hides raises.
  fData->First();
  EXPECT_EQ(Id(*fData), 2);
  HideFromCursor(*fData, 2);
  EXPECT_EQ(CatchDatabaseError([&] { fData->Delete(); }).Code, qvErrNoCurrRec);
  EXPECT_EQ(RowCount(), 2);
}

TEST_P(DatasetEdit, InsertDefaultsShowAtOnceAndValidationsRunBeforeTheServer)
{
  // Prio: 3 by default, 1 to 5 allowed, both also at the client.
  TqvFieldDescriptor* prio = fTable.AddField(u"Prio", qvtInt32);
  auto* preset = static_cast<TqvConstDefaultValueDescriptor*>(
      prio->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo));
  preset->SetAsVariant(platform::Variant(int32_t{3}));
  auto* range = static_cast<TqvMinMaxValidationDescriptor*>(
      prio->AddValidations()->AddValidation(u"Range", &TqvMinMaxValidationDescriptor::ClassInfo));
  auto bytes = [](int32_t aValue) { return std::string(reinterpret_cast<const char*>(&aValue), 4); };
  range->SetMinimum(bytes(1));
  range->SetMaximum(bytes(5));
  range->SetApplyAt(qvApplyAtServer | qvApplyAtClient);
  fTable.Dictionary()->ValidateAndUpgrade(false);

  Fill(0);
  fData->Append();
  EXPECT_EQ(fData->FieldByName(u"Prio")->GetAsInteger(), 3);
  fData->FieldByName(u"ID")->SetAsInteger(1);
  fData->FieldByName(u"Subject")->SetAsString(u"x");
  fData->FieldByName(u"Prio")->SetAsInteger(9);
  int inserts = Calls("RecordInsert");
  auto raised = CatchDatabaseError([&] { fData->Post(); });
  EXPECT_TRUE(raised.Raised);
  EXPECT_NE(raised.Code, 0);
  EXPECT_NE(raised.Message.find(u"QuillDB: Tasks: "), std::u16string::npos);
  if (Counted())
    EXPECT_EQ(Calls("RecordInsert"), inserts);
  EXPECT_EQ(fData->State(), platform::dsInsert);
  EXPECT_EQ(RowCount(), 0);
  fData->FieldByName(u"Prio")->SetAsInteger(5);
  fData->Post();
  EXPECT_EQ(RowCount(), 1);
}

// The edit-error event may retry: here it waits until the other dataset
// gave the record up.
TEST_P(DatasetEdit, TheEditErrorEventRetries)
{
  Fill(1);
  fData->SetTimeout(kShortWait);
  fOther->Open();
  fOther->Edit();
  int asked = 0;
  fData->OnEditError = [&](platform::TDataSet*, platform::EDatabaseError&, platform::TDataAction& aAction) {
    ++asked;
    fOther->Cancel();
    aAction = platform::daRetry;
  };
  fData->Edit();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(fData->State(), platform::dsEdit);
  EXPECT_TRUE(Locked(1));
  fData->Cancel();
  // "Fail" raises the error again.
  fOther->Edit();
  fData->OnEditError = [&](platform::TDataSet*, platform::EDatabaseError&, platform::TDataAction& aAction) {
    aAction = platform::daFail;
  };
  EXPECT_EQ(CatchDatabaseError([&] { fData->Edit(); }).Code, qvErrLocked);
  fOther->Cancel();
}

// Closing with a pending edit: BeforeClose still sees the edit and may post
// it; what it leaves unposted is cancelled and its lock given back.
TEST_P(DatasetEdit, BeforeCloseFindsThePendingEditAndMayPostIt)
{
  Fill(2);
  std::vector<platform::TDataSetState> seen;
  bool post = true;
  fData->BeforeClose = [&](platform::TDataSet* aDataSet) {
    seen.push_back(aDataSet->State());
    if (post && aDataSet->State() != platform::dsBrowse)
      aDataSet->Post();
  };
  fData->Edit();
  fData->FieldByName(u"Subject")->SetAsString(u"getippt");
  fData->Close();
  fData->Open();
  fData->Append();  // an insert too
  fData->FieldByName(u"ID")->SetAsInteger(3);
  fData->FieldByName(u"Subject")->SetAsString(u"neu");
  fData->Close();
  EXPECT_EQ(seen, (std::vector<platform::TDataSetState>{platform::dsEdit, platform::dsInsert}));

  // Without a post the edit is dropped and the record unlocked.
  post = false;
  fData->Open();
  fData->Edit();
  fData->FieldByName(u"Subject")->SetAsString(u"verworfen");
  fData->Close();
  EXPECT_EQ(seen.back(), platform::dsEdit);
  EXPECT_FALSE(fData->Active());
  EXPECT_EQ(fData->State(), platform::dsInactive);
  EXPECT_FALSE(Locked(1));
  EXPECT_EQ(RowCount(), 3);
  fData->Open();
  EXPECT_EQ(fData->FieldByName(u"Subject")->GetAsString(), u"getippt");
  fData->Last();
  EXPECT_EQ(fData->FieldByName(u"Subject")->GetAsString(), u"neu");
}

class DatasetNoRecRev : public DatasetOnTables {
  bool WithRecRev() const override { return false; }
};

TEST_P(DatasetNoRecRev, OptimisticLockingNeedsARecRevField)
{
  Fill(1);
  fData->SetOptions(dsoOptimisticLocks);
  auto raised = CatchDatabaseError([&] { fData->Edit(); });
  EXPECT_EQ(raised.Code, qvErrNotSupported);
  EXPECT_NE(raised.Message.find(TqvDataset::kRecRevRequired), std::u16string::npos);
  EXPECT_EQ(fData->State(), platform::dsBrowse);
}

INSTANTIATE_TEST_SUITE_P(Tables, DatasetOpen, ::testing::Values(TTableKind::Memory, TTableKind::RealEngine),
                         TableKindName);

INSTANTIATE_TEST_SUITE_P(Tables, DatasetEdit, ::testing::Values(TTableKind::Memory, TTableKind::RealEngine),
                         TableKindName);

INSTANTIATE_TEST_SUITE_P(Tables, DatasetNoRecRev, ::testing::Values(TTableKind::Memory, TTableKind::RealEngine),
                         TableKindName);

}  // namespace
}  // namespace qvdbDataset_test
}  // namespace quill

namespace quill {
namespace qvdbDataset_test {
namespace {

// ---------------------------------------------------------------------------
// Navigation, bookmarks, batches

using DatasetNavigation = DatasetOnTables;
// The allocation count (the real table cursor allocates as it moves): on
// the memory table.
using DatasetNavigationOnMemory = DatasetFixture;

// Random navigation, bookmark jumps, FlipOrder switches, edits, and inserts
// and deletes through a second dataset, checked after every step against a
// model: the IDs in table order, the current ID, BOF and EOF.
TEST_P(DatasetNavigation, RandomStepsFollowTheModel)
{
  Fill(6);
  fData->SetOptions(dsoRecNoSupport);
  fOther->Open();
  std::vector<int32_t> ids{1, 2, 3, 4, 5, 6};
  int32_t nextId = 7;
  bool flip = false;
  size_t pos = 0;  // index into the view
  bool bof = true, eof = false;
  std::vector<std::pair<platform::TBookmark, int32_t>> marks;
  auto view = [&] {
    std::vector<int32_t> v = ids;
    if (flip)
      std::reverse(v.begin(), v.end());
    return v;
  };
  auto indexOf = [&](int32_t aId) {
    auto v = view();
    return static_cast<size_t>(std::find(v.begin(), v.end(), aId) - v.begin());
  };
  // After a refresh: the current record, else the next in view order, else
  // the prior.
  auto refreshed = [&](int32_t aCurrent, std::vector<int32_t> aOldView) {
    auto v = view();
    bof = eof = v.empty();
    if (v.empty())
      return;
    if (std::find(v.begin(), v.end(), aCurrent) != v.end()) {
      pos = indexOf(aCurrent);
      return;
    }
    auto at = std::find(aOldView.begin(), aOldView.end(), aCurrent);
    for (auto it = at; it != aOldView.end(); ++it)
      if (std::find(v.begin(), v.end(), *it) != v.end()) {
        pos = indexOf(*it);
        return;
      }
    for (auto it = at; it != aOldView.begin();)
      if (std::find(v.begin(), v.end(), *--it) != v.end()) {
        pos = indexOf(*it);
        return;
      }
  };

  std::mt19937 random(4711);
  for (int step = 0; step < 600; ++step) {
    auto v = view();
    int32_t current = v.empty() ? 0 : v[pos];
    int op = static_cast<int>(random() % 13);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0:
        fData->First();
        pos = 0;
        bof = true;
        eof = v.empty();
        break;
      case 1:
        fData->Last();
        pos = v.empty() ? 0 : v.size() - 1;
        eof = true;
        bof = v.empty();
        break;
      case 2:
      case 3:
      case 4: {
        int32_t distance = op == 2 ? 1 : (op == 3 ? -1 : static_cast<int32_t>(random() % 7) - 3);
        int32_t moved = fData->MoveBy(distance);
        int32_t expected = 0;
        if ((distance > 0 && !eof) || (distance < 0 && !bof)) {
          bof = eof = false;
          int32_t room = distance > 0 ? static_cast<int32_t>(v.size()) - 1 - static_cast<int32_t>(pos)
                                      : static_cast<int32_t>(pos);
          expected = std::min(std::abs(distance), std::max(room, 0));
          pos = distance > 0 ? pos + static_cast<size_t>(expected) : pos - static_cast<size_t>(expected);
          if (expected < std::abs(distance))
            (distance > 0 ? eof : bof) = true;
        }
        EXPECT_EQ(std::abs(moved), expected);
        break;
      }
      case 5:
        if (!v.empty()) {
          size_t target = random() % v.size();
          fData->SetRecNo(static_cast<int32_t>(target) + 1);
          pos = target;
          bof = eof = false;
        }
        break;
      case 6:
        if (!v.empty())
          marks.emplace_back(fData->GetBookmark(), current);
        break;
      case 7:
        if (!marks.empty()) {
          auto& [mark, id] = marks[random() % marks.size()];
          bool alive = std::find(ids.begin(), ids.end(), id) != ids.end();
          EXPECT_EQ(fData->BookmarkValid(mark), alive);
          if (alive) {
            fData->GotoBookmark(mark);
            pos = indexOf(id);
            bof = eof = false;
          }
        }
        break;
      case 8:
        fData->SetFlipOrder(!fData->FlipOrder());
        flip = !flip;
        refreshed(current, v);
        break;
      case 9:
        if (!v.empty()) {
          fData->Edit();
          fData->FieldByName(u"Subject")->SetAsString(u"Schritt " + platform::IntToStr(step));
          fData->Post();
          bof = eof = false;
        }
        break;
      case 10:
        AddRow(*fOther, nextId);
        ids.push_back(nextId++);
        fData->Refresh();
        refreshed(current, v);
        break;
      case 11:
      case 12:
        if (!ids.empty()) {
          size_t victim = random() % ids.size();
          fOther->First();
          fOther->MoveBy(static_cast<int32_t>(victim));
          ASSERT_EQ(Id(*fOther), ids[victim]);
          fOther->Delete();
          ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(victim));
          fData->Refresh();
          refreshed(current, v);
        }
        break;
    }
    v = view();
    ASSERT_EQ(fData->IsEmpty(), v.empty());
    ASSERT_EQ(fData->Bof(), bof);
    ASSERT_EQ(fData->Eof(), eof);
    ASSERT_EQ(fData->RecordCount(), static_cast<int32_t>(ids.size()));
    if (!v.empty()) {
      ASSERT_EQ(Id(*fData), v[pos]);
      ASSERT_EQ(fData->RecNo(), static_cast<int32_t>(pos) + 1);
    }
  }
}

TEST_F(DatasetNavigationOnMemory, ScrollingAndBlockReadingAllocateNothing)
{
  Fill(40);
  auto scroll = [&] {
    while (!fData->Eof())
      fData->Next();
    while (!fData->Bof())
      fData->Prior();
  };
  // Once through first: the double counts its calls in a map.
  scroll();
  EXPECT_EQ(test::CountAllocations(scroll), 0);
  fData->SetBlockReadSize(1 << 20);
  EXPECT_EQ(test::CountAllocations([&] {
              while (!fData->Eof())
                fData->Next();
            }),
            0);
}

TEST_P(DatasetNavigation, FlipOrderMirrorsEndsAndBookmarkOrder)
{
  fWrapCursors = true;
  Fill(3);
  fData->SetFlipOrder(true);
  fData->First();
  EXPECT_EQ(Id(*fData), 3);
  auto third = fData->GetBookmark();
  fData->Last();
  EXPECT_EQ(Id(*fData), 1);
  auto first = fData->GetBookmark();
  EXPECT_EQ(fData->CompareBookmarks(first, third), 1);
  EXPECT_EQ(fData->CompareBookmarks({}, third), -1);
  EXPECT_EQ(fData->CompareBookmarks(first, {}), 1);
  fData->SetFlipOrder(false);
  EXPECT_EQ(fData->CompareBookmarks(first, third), -1);
  EXPECT_EQ(fData->CompareBookmarks({}, third), 1);
  EXPECT_EQ(fData->CompareBookmarks({}, {}), 0);
  // A failing comparison answers the server's code (negated when flipped).
  Faults(*fData).Fail("CompareBookmarks", qvErrReadErr);
  EXPECT_EQ(fData->CompareBookmarks(first, third), qvErrReadErr);
  fData->SetFlipOrder(true);
  Faults(*fData).Fail("CompareBookmarks", qvErrReadErr);
  EXPECT_EQ(fData->CompareBookmarks(first, third), -qvErrReadErr);
  fData->SetFlipOrder(false);
  EXPECT_EQ(fData->CompareBookmarks(first, third), -1);
  // Record numbers need the option.
  EXPECT_EQ(fData->RecNo(), -1);
}

TEST_P(DatasetNavigation, KeyAsVariantFieldJoinsTheKey)
{
  fData->SetOptions(dsoAddKeyAsVariantField);
  Fill(0);
  TField* key = fData->FieldByName(u"_Key");
  ASSERT_NE(platform::As<TqvKeyAsVariantField>(key), nullptr);
  platform::Variant value;
  fData->GetKeyAsVariant(value);
  EXPECT_TRUE(value.IsEmpty());
  AddRow(*fData, 10, u"abc");
  // The key of the bookmark: the memory cursor's first two fields, the
  // real table's index over ID.
  const std::u16string joined = Real() ? u"10" : u"10, abc";
  EXPECT_EQ(key->GetAsString(), joined);
  key->SetAsVariant(platform::Variant(int32_t{1}));
  EXPECT_EQ(key->GetAsString(), joined);
  // In block reading the key needs the batch's bookmarks.
  fData->SetBlockReadOptions(qvBatchOption(gboBlobs));
  fData->SetBlockReadSize(1 << 20);
  EXPECT_EQ(CatchDatabaseError([&] { fData->GetKeyAsVariant(value); }).Code, qvErrNotSupported);
  EXPECT_EQ(CatchDatabaseError([&] { fData->GetBookmark(); }).Code, qvErrNotSupported);
  fData->SetBlockReadSize(0);
  fData->SetBlockReadOptions(qvBatchOption(gboBookmarks) | qvBatchOption(gboBlobs));
  fData->SetBlockReadSize(1 << 20);
  EXPECT_EQ(key->GetAsString(), joined);
  platform::TBookmark mark = fData->GetBookmark();
  // BLOBs of a batch are read only.
  EXPECT_EQ(CatchDatabaseError([&] { fData->CreateBlobStream(fData->FieldByName(u"Notes"), platform::bmWrite); }).Code,
            qvErrReadOnlyField);
  EXPECT_EQ(fData->OpenBlobStreams(), 0);
  fData->SetBlockReadSize(0);
  EXPECT_EQ(fData->CompareBookmarks(mark, fData->GetBookmark()), 0);
}

TEST_P(DatasetNavigation, FilterTimeOutsAreRetriedUntilTheHandlerCancels)
{
  fWrapCursors = true;
  Fill(3);
  test::TFaultCursor& faults = Faults(*fData);
  faults.Fail("RecordGetNext", qvErrFilterTimeout, 3);
  int reads = faults.Count("RecordGetNext");
  fData->Next();
  EXPECT_EQ(Id(*fData), 2);
  EXPECT_EQ(faults.Count("RecordGetNext") - reads, 4);

  int asked = 0;
  fData->OnServerFilterTimeout = [&](TqvDataset*, bool& aCancel) { aCancel = ++asked == 2; };
  faults.Fail("RecordGetNext", qvErrFilterTimeout, 5);
  EXPECT_EQ(CatchDatabaseError([&] { fData->Next(); }).Code, qvErrFilterTimeout);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Id(*fData), 2);
  faults.Heal();

  // Backwards the same (here while Last fills the ring).
  asked = 0;
  fData->OnServerFilterTimeout = [&](TqvDataset*, bool&) { ++asked; };
  faults.Fail("RecordGetPrior", qvErrFilterTimeout, 2);
  fData->Last();
  fData->Prior();
  EXPECT_EQ(Id(*fData), 2);
  EXPECT_EQ(asked, 2);

  // Batches are retried the same way.
  fData->OnServerFilterTimeout = nullptr;
  faults.Fail("RecordGetBatchEx", qvErrFilterTimeout, 2);
  int batches = faults.Count("RecordGetBatchEx");
  fData->First();
  fData->SetBlockReadSize(1 << 20);
  EXPECT_EQ(faults.Count("RecordGetBatchEx") - batches, 3);
  EXPECT_EQ(ReadToEnd(*fData), (std::vector<int32_t>{1, 2, 3}));
}

TEST_P(DatasetNavigation, GotoCurrentTakesTheOtherDatasetsRecord)
{
  Fill(4);
  auto beside = NewDataSet(u"Beside");
  beside->Open();
  beside->Last();
  beside->Prior();
  fData->GotoCurrent(beside.get());
  EXPECT_EQ(Id(*fData), 3);
  fData->Next();
  EXPECT_EQ(Id(*fData), 4);
  // A dataset of another session cannot lend its position.
  if (fDatabase2) {
    fOther->Open();
    EXPECT_EQ(CatchDatabaseError([&] { fData->GotoCurrent(fOther.get()); }).Code, qvErrDifferentTables);
    EXPECT_EQ(Id(*fData), 4);
  }
}

TEST_P(DatasetNavigation, AFailingReadMidScrollReachesTheCaller)
{
  fWrapCursors = true;
  Fill(5);
  Faults(*fData).Fail("RecordGetNext", qvErrReadErr, 1, 2);
  test::TRaised raised;
  std::vector<int32_t> seen;
  for (int i = 0; i < 6 && !raised.Raised && !fData->Eof(); ++i) {
    seen.push_back(Id(*fData));
    raised = CatchDatabaseError([&] { fData->Next(); });
  }
  EXPECT_TRUE(raised.Raised);
  EXPECT_EQ(raised.Code, qvErrReadErr);
  EXPECT_FALSE(fData->Eof());
  // The dataset stays usable.
  fData->First();
  EXPECT_EQ(ReadToEnd(*fData), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// Block reading yields the records plain navigation yields, for budgets from
// one byte to the whole table, with and without BLOBs, bookmarks and
// FlipOrder; one server call per batch and none per record.
TEST_P(DatasetNavigation, BlockReadingReturnsWhatNavigationReturns)
{
  // The server calls are counted at the dataset's cursor, on both kinds.
  fWrapCursors = true;
  Fill(7);
  auto calls = [&](const char* aName) { return Faults(*fData).Count(aName); };
  // Some records carry BLOBs.
  for (int32_t id : {2, 5}) {
    fData->First();
    fData->MoveBy(id - 1);
    fData->Edit();
    fData->FieldByName(u"Notes")->SetAsString(u"Notiz " + platform::IntToStr(id));
    fData->FieldByName(u"Data")->SetAsString(u"bytes");
    fData->Post();
  }
  const uint8_t kBlobs = qvBatchOption(gboBlobs), kMarks = qvBatchOption(gboBookmarks);
  const int32_t recordLength = RecordLength();
  for (bool flip : {false, true}) {
    for (uint8_t options : {uint8_t(0), kBlobs, kMarks, uint8_t(kBlobs | kMarks)}) {
      const int32_t entry = 4 + recordLength + ((options & kMarks) ? BookmarkSize() : 0);
      for (int32_t budget : {1, 8, 9, entry, entry + 8, entry * 2 + 8, entry * 3 + 9, 1 << 20}) {
        SCOPED_TRACE("flip " + std::to_string(flip) + " options " + std::to_string(options) + " budget " +
                     std::to_string(budget));
        fData->SetFlipOrder(flip);
        fData->First();
        std::vector<int32_t> plain = ReadToEnd(*fData);
        fData->SetBlockReadOptions(options);
        int batches = calls("RecordGetBatchEx"), nexts = calls("RecordGetNext") + calls("RecordGetPrior");
        int reads = calls("BlobRead") + calls("BlobGetLength") + calls("RecordGet");
        fData->SetBlockReadSize(budget);
        EXPECT_EQ(fData->State(), platform::dsBlockRead);
        std::vector<int32_t> blocked;
        while (!fData->Eof()) {
          int32_t id = Id(*fData);
          blocked.push_back(id);
          if (options & kBlobs) {
            EXPECT_EQ(fData->FieldByName(u"Notes")->GetAsString(),
                      id == 2 || id == 5 ? u"Notiz " + platform::IntToStr(id) : u"");
          }
          fData->Next();
        }
        // Budgets of 8 bytes or less give an empty first batch: no data.
        if (budget <= 8)
          EXPECT_TRUE(blocked.empty());
        else
          EXPECT_EQ(blocked, plain);
        EXPECT_EQ(calls("RecordGetNext") + calls("RecordGetPrior"), nexts);
        EXPECT_EQ(calls("BlobRead") + calls("BlobGetLength") + calls("RecordGet"), reads);
        if (!(options & kBlobs) && budget > 8) {
          int32_t perBatch = (budget - 8 + entry - 1) / entry;
          EXPECT_EQ(calls("RecordGetBatchEx") - batches, 7 / perBatch + 1);
        }
        fData->SetBlockReadSize(0);
        EXPECT_EQ(fData->State(), platform::dsBrowse);
      }
    }
  }
}

TEST_P(DatasetNavigation, ABlockReadSizeSetWhileClosedAppliesOnOpen)
{
  Fill(4);
  fData->Close();
  fData->SetBlockReadSize(1 << 20);
  EXPECT_TRUE(fData->IsUniDirectional());
  int reads = Calls("RecordGetNext") + Calls("RecordGet");
  fData->Open();
  EXPECT_EQ(fData->State(), platform::dsBlockRead);
  EXPECT_EQ(ReadToEnd(*fData), (std::vector<int32_t>{1, 2, 3, 4}));
  if (Counted())
    EXPECT_EQ(Calls("RecordGetNext") + Calls("RecordGet"), reads);
  // Closing from within a scroll only empties the buffers.
  fData->BeforeScroll = [](platform::TDataSet* aDataSet) { aDataSet->Close(); };
  fData->First();
  EXPECT_TRUE(fData->Active());
  fData->BeforeScroll = nullptr;
  // Closing keeps the size for the next open.
  fData->Close();
  EXPECT_EQ(fData->BlockReadSize(), 1 << 20);
  fData->SetBlockReadSize(0);
  EXPECT_EQ(fData->BlockReadSize(), 0);
  fData->Open();
  EXPECT_EQ(fData->State(), platform::dsBrowse);
  EXPECT_EQ(Id(*fData), 1);
}

TEST_P(DatasetNavigation, DamagedBatchStreamsRaise)
{
  fWrapCursors = true;
  Fill(3);
  fData->First();
  fData->Edit();
  fData->FieldByName(u"Notes")->SetAsString(u"Notiz");
  fData->Post();
  auto put = [](platform::TStream* aStream, int64_t aOffset, int32_t aValue) {
    aStream->SetPosition(aOffset);
    aStream->WriteBuffer(&aValue, 4);
  };
  const int32_t notesOffset = (Real() ? fRealShape->Fields() : fTable.Fields())->GetField(2)->GetOffset();
  const std::vector<std::pair<const char*, std::function<void(platform::TStream*)>>> kDamages = {
      {"count beyond the entries", [&](platform::TStream* s) { put(s, 4, 1000); }},
      {"negative count", [&](platform::TStream* s) { put(s, 4, -1); }},
      {"entry longer than the stream", [&](platform::TStream* s) { put(s, 8, 1 << 30); }},
      {"entry shorter than a record", [&](platform::TStream* s) { put(s, 8, 3); }},
      {"BLOB offset outside the entry", [&](platform::TStream* s) { put(s, 12 + notesOffset, 0x7FFFFF); }},
      {"stream shorter than its header", [&](platform::TStream* s) { s->SetSize(4); }},
  };
  for (const auto& [name, damage] : kDamages) {
    SCOPED_TRACE(name);
    Faults(*fData).DamageBatch = damage;
    auto raised = CatchDatabaseError([&] { fData->SetBlockReadSize(1 << 20); });
    EXPECT_TRUE(raised.Raised);
    EXPECT_EQ(raised.Code, qvErrReadErr);
    // Block reading is off again, the dataset on its first record.
    EXPECT_EQ(fData->BlockReadSize(), 0);
    EXPECT_EQ(fData->State(), platform::dsBrowse);
    Faults(*fData).DamageBatch = nullptr;
    fData->First();
    EXPECT_EQ(Id(*fData), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, DatasetNavigation, ::testing::Values(TTableKind::Memory, TTableKind::RealEngine),
                         TableKindName);

}  // namespace
}  // namespace qvdbDataset_test
}  // namespace quill

namespace quill {
namespace qvdbDataset_test {
namespace {

// ---------------------------------------------------------------------------
// BLOB streams and memo fields

using DatasetBlob = DatasetOnTables;
// The cases that need BLOBs changed behind the dataset: on the memory table.
using DatasetBlobOnMemory = DatasetFixture;

std::unique_ptr<platform::TStream> Stream(TTableDataSet& aDataSet, std::u16string_view aField,
                                          platform::TBlobStreamMode aMode)
{
  return std::unique_ptr<platform::TStream>(aDataSet.CreateBlobStream(aDataSet.FieldByName(aField), aMode));
}

TEST_P(DatasetBlob, LargeWritesGoInPiecesOf512KB)
{
  Fill(1);
  fData->Edit();
  std::vector<uint8_t> data(1200000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  {
    auto stream = Stream(*fData, u"Data", platform::bmWrite);
    EXPECT_EQ(stream->Write(data.data(), static_cast<int32_t>(data.size())), 1200000);
    EXPECT_EQ(stream->Size(), 1200000);
  }
  if (Counted())
    EXPECT_EQ(fTable.BlobWrites, (std::vector<uint32_t>{524288, 524288, 151424}));
  auto* field = platform::As<platform::TBlobField>(fData->FieldByName(u"Data"));
  EXPECT_TRUE(field->Modified());
  fData->Post();
  EXPECT_FALSE(field->Modified());

  int reads = Calls("BlobRead");
  std::vector<uint8_t> back(data.size() + 10);
  auto stream = Stream(*fData, u"Data", platform::bmRead);
  EXPECT_EQ(stream->Read(back.data(), static_cast<int32_t>(back.size())), 1200000);
  back.resize(data.size());
  EXPECT_EQ(back, data);
  if (Counted())
    EXPECT_EQ(Calls("BlobRead") - reads, 3);
  // Positions beyond 32 bits are kept.
  EXPECT_EQ(stream->Seek(int64_t{1} << 33, platform::TSeekOrigin::soBeginning), int64_t{1} << 33);
}

TEST_P(DatasetBlob, MemosStoreTextInTheirCodePageOrAsUtf16)
{
  Fill(1);
  fData->Edit();
  fData->FieldByName(u"Notes")->SetAsString(u"Bären");
  fData->FieldByName(u"Wide")->SetAsString(u"Bären");
  fData->Post();
  auto blobOf = [&](int32_t aField) {
    uint64_t number = 0;
    bool isNull = true;
    fTable.Fields()->GetRecordFieldData(aField, fTable.Rows[0].Data.data(), &number, isNull);
    return isNull ? std::string("<null>") : fTable.Blobs[number];
  };
  if (!Real()) {
    EXPECT_EQ(blobOf(2), std::string("B\xE4ren"));
    EXPECT_EQ(blobOf(3).size(), 10u);
  }
  EXPECT_EQ(fData->FieldByName(u"Notes")->GetAsString(), u"Bären");
  EXPECT_EQ(fData->FieldByName(u"Wide")->GetAsString(), u"Bären");
  EXPECT_EQ(fData->FieldByName(u"Wide")->GetAsVariant().AsString(), u"Bären");
  // Assigning nothing clears the memo.
  fData->Edit();
  fData->FieldByName(u"Notes")->SetAsVariant(platform::Variant());
  fData->Post();
  EXPECT_TRUE(fData->FieldByName(u"Notes")->IsNull() || fData->FieldByName(u"Notes")->GetAsString().empty());
}

TEST_F(DatasetBlobOnMemory, AStaleBlobNumberIsReadAfresh)
{
  Fill(1);
  fData->Edit();
  fData->FieldByName(u"Notes")->SetAsString(u"alt");
  fData->Post();
  // Another dataset replaced the BLOB: new number, the old one freed.
  auto& row = fTable.Rows[0];
  uint64_t old = 0;
  bool isNull = true;
  fTable.Fields()->GetRecordFieldData(2, row.Data.data(), &old, isNull);
  uint64_t fresh = 99;
  fTable.Blobs[fresh] = "neu";
  fTable.Blobs.erase(old);
  fTable.Fields()->SetRecordFieldData(2, row.Data.data(), &fresh);
  EXPECT_EQ(fData->FieldByName(u"Notes")->GetAsString(), u"neu");

  // Gone with the same number in the record: the error is raised.
  fTable.Blobs.erase(fresh);
  EXPECT_EQ(CatchDatabaseError([&] { fData->FieldByName(u"Notes")->GetAsString(); }).Code, qvErrSegmentDeleted);

  // The record itself is gone: the read ends quietly and the field is NULL.
  fTable.Blobs[fresh] = "neu";
  EXPECT_EQ(fData->FieldByName(u"Notes")->GetAsString(), u"neu");
  fTable.Blobs.erase(fresh);
  fTable.Rows.clear();
  std::vector<uint8_t> buffer(8);
  auto stream = Stream(*fData, u"Notes", platform::bmRead);
  EXPECT_EQ(stream->Read(buffer.data(), 8), 0);
  stream.reset();
  EXPECT_TRUE(fData->FieldByName(u"Notes")->IsNull());
}

// The same through the real table: another dataset replaces the BLOB (its
// memo emptied, then written again under a new number), or deletes the
// record. The memory table keeps a BLOB's number and its BLOBs beyond the
// record, so this runs on the real engine.
class DatasetBlobOnRealEngine : public DatasetFixture {
 protected:
  TTableKind Kind() const override { return TTableKind::RealEngine; }
};

TEST_F(DatasetBlobOnRealEngine, AStaleBlobNumberIsReadAfreshAfterAnotherDatasetsChange)
{
  fWrapCursors = true;
  Fill(1);
  fData->Edit();
  fData->FieldByName(u"Notes")->SetAsString(u"alt");
  fData->Post();
  fOther->Open();
  fOther->Edit();
  fOther->FieldByName(u"Notes")->Clear();
  fOther->Post();
  fOther->Edit();
  fOther->FieldByName(u"Notes")->SetAsString(u"neu");
  fOther->Post();
  test::TFaultCursor& faults = Faults(*fData);
  int reads = faults.Count("RecordGet");
  EXPECT_EQ(fData->FieldByName(u"Notes")->GetAsString(), u"neu");
  EXPECT_GT(faults.Count("RecordGet"), reads);

  // A BLOB that stays unreadable under the number the record still holds
  // raises its error.
  faults.Fail("BlobRead", qvErrSegmentDeleted, -1);
  faults.Fail("BlobGetLength", qvErrSegmentDeleted, -1);
  EXPECT_EQ(CatchDatabaseError([&] { fData->FieldByName(u"Notes")->GetAsString(); }).Code, qvErrSegmentDeleted);
  faults.Heal();

  // The record itself is gone: the read ends quietly and the field is NULL.
  fOther->Delete();
  EXPECT_EQ(RowCount(), 0);
  std::vector<uint8_t> buffer(8);
  auto stream = Stream(*fData, u"Notes", platform::bmRead);
  EXPECT_EQ(stream->Read(buffer.data(), 8), 0);
  stream.reset();
  EXPECT_TRUE(fData->FieldByName(u"Notes")->IsNull());
}

TEST_P(DatasetBlob, OpenStreamsPinTheDataset)
{
  Fill(2);
  fData->Edit();
  auto stream = Stream(*fData, u"Notes", platform::bmRead);
  EXPECT_EQ(fData->OpenBlobStreams(), 1);
  for (auto operation : std::vector<std::function<void()>>{[&] { fData->Post(); }, [&] { fData->Cancel(); }}) {
    auto raised = CatchDatabaseError(operation);
    EXPECT_NE(raised.Message.find(TqvDataset::kBlobStreamsOpen), std::u16string::npos);
    EXPECT_EQ(fData->State(), platform::dsEdit);
  }
  stream.reset();
  fData->Cancel();
  stream = Stream(*fData, u"Notes", platform::bmRead);
  for (auto operation :
       std::vector<std::function<void()>>{[&] { fData->Next(); }, [&] { fData->Close(); }, [&] { fData->Edit(); }}) {
    auto raised = CatchDatabaseError(operation);
    EXPECT_NE(raised.Message.find(TqvDataset::kBlobStreamsOpen), std::u16string::npos);
  }
  EXPECT_TRUE(fData->Active());
  stream.reset();
  EXPECT_EQ(fData->OpenBlobStreams(), 0);
  fData->Next();
  fData->Close();
}

TEST_P(DatasetBlob, StreamRulesAndErrors)
{
  Fill(1);
  TField* notes = fData->FieldByName(u"Notes");
  EXPECT_EQ(CatchDatabaseError([&] { fData->CreateBlobStream(nullptr, platform::bmRead); }).Code, qvErrInvalidParam);
  EXPECT_EQ(CatchDatabaseError([&] { Stream(*fData, u"ID", platform::bmRead); }).Code, qvErrNotABlob);
  auto notEditing = CatchDatabaseError([&] { Stream(*fData, u"Notes", platform::bmWrite); });
  EXPECT_NE(notEditing.Message.find(u"The BLOB stream is being opened for read/write access but the DataSet is not "
                                    u"being edited"),
            std::u16string::npos);
  EXPECT_EQ(fData->OpenBlobStreams(), 0);
  {
    auto stream = Stream(*fData, u"Notes", platform::bmRead);
    EXPECT_EQ(stream->Seek(0, platform::TSeekOrigin::soEnd), 0);
    EXPECT_EQ(CatchDatabaseError([&] { stream->SetSize(0); }).Code, qvErrReadOnlyField);
  }
  // A write stream empties the BLOB at once and marks the field modified.
  fData->Edit();
  notes->SetAsString(u"Text");
  fData->Post();
  fData->Edit();
  Stream(*fData, u"Notes", platform::bmWrite).reset();
  EXPECT_TRUE(platform::As<platform::TBlobField>(notes)->Modified());
  EXPECT_EQ(notes->GetAsString(), u"");
  // CloseBlob frees the empty BLOB and makes the field NULL.
  size_t blobs = fTable.Blobs.size();
  EXPECT_FALSE(notes->IsNull());
  fData->CloseBlob(notes);
  EXPECT_TRUE(notes->IsNull());
  if (!Real())
    EXPECT_EQ(fTable.Blobs.size(), blobs - 1);
  fData->Post();
}

INSTANTIATE_TEST_SUITE_P(Tables, DatasetBlob, ::testing::Values(TTableKind::Memory, TTableKind::RealEngine),
                         TableKindName);

}  // namespace
}  // namespace qvdbDataset_test
}  // namespace quill
