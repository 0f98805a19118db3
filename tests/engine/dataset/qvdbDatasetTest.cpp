// TqvDataset on the memory table cursor: opening and field access, editing
// and posting, navigation with bookmarks and batches, BLOB streams.
//
// The fixture makes its server cursors through TableCursor(); the same test
// bodies run on a real table by opening a table cursor there instead.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbBlob.h"
#include "engine/dataset/qvdbDataset.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "platform/DbDefs.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "platform/Streams.h"
#include "platform/Variants.h"
#include "tests/engine/dataset/DatasetTableDoubles.h"
#include "tests/engine/dataset/DatasetTestSupport.h"

namespace quill {
namespace {

using platform::TField;
using test::CatchDatabaseError;
using test::MakeComponent;
using test::TComponentPtr;
using test::TTableDataSet;

// The table "Tasks": ID (unique key), Subject (required), Notes (narrow
// memo, code page 1252), Wide (wide memo), Data (BLOB), Rev (record
// revision). Two datasets "Tasks" and "Other" on it.
class DatasetFixture : public test::SessionFixture {
 protected:
  void SetUp() override
  {
    SessionFixture::SetUp();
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
    fDatabase->SetAliasPath(u"/srv/daten");
    fData = NewDataSet(u"Tasks");
    fOther = NewDataSet(u"Other");
  }
  void TearDown() override
  {
    fData.reset();
    fOther.reset();
    fDatabase.reset();
    SessionFixture::TearDown();
  }
  virtual bool WithRecRev() const { return true; }

  // A server cursor on the table.
  TqvAbstractCursor* TableCursor(TqvAbstractDatabase* aDatabase)
  {
    auto* cursor = platform::Create<test::TMemServerCursor>(static_cast<test::TTestDatabase*>(aDatabase), fTable, 0);
    fCursors.push_back(cursor);
    return cursor;
  }
  test::TMemServerCursor& Cursor(TTableDataSet& aDataSet)
  {
    return *static_cast<test::TMemServerCursor*>(aDataSet.ServerCursor());
  }

  TComponentPtr<TTableDataSet> NewDataSet(std::u16string_view aName)
  {
    auto dataSet = MakeComponent<TTableDataSet>(nullptr);
    dataSet->SetName(aName);
    dataSet->SetDatabase(fDatabase.get());
    dataSet->Factory = [this](TqvAbstractDatabase* aDatabase) { return TableCursor(aDatabase); };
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

  test::TMemServerTable fTable;
  TComponentPtr<TqvDatabase> fDatabase;
  TComponentPtr<TTableDataSet> fData;
  TComponentPtr<TTableDataSet> fOther;
  std::vector<TqvAbstractCursor*> fCursors;
};

// ---------------------------------------------------------------------------
// Opening, record buffers, field access

using DatasetOpen = DatasetFixture;

TEST_F(DatasetOpen, LayoutFieldDefinitionsAndNames)
{
  fData->Open();
  ASSERT_TRUE(fData->Active());
  // The bookmark of the current index; no calculated fields.
  EXPECT_EQ(fData->BookmarkSize(), fTable.BookmarkSize());
  EXPECT_EQ(fData->RecordBufferSize(), fTable.RecordLength() + fTable.BookmarkSize() + 5);
  EXPECT_EQ(fData->RecordSize(), fTable.RecordLength());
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

TEST_F(DatasetOpen, FieldValuesRoundTripAndReadOnlyFieldsRefuse)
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
  EXPECT_NE(raised.Message.find(u"QuillDB: Tasks (FieldName: Subject)"), std::u16string::npos) << platform::Utf16ToUtf8(raised.Message);
  fData->Cancel();
  // Values can only be set while editing.
  subject->SetReadOnly(false);
  EXPECT_TRUE(CatchDatabaseError([&] { subject->SetAsString(u"neu"); }).Raised);
}

// ---------------------------------------------------------------------------
// Editing and posting

using DatasetEdit = DatasetFixture;

TEST_F(DatasetEdit, AppendPostsWithoutLockAndAKeyViolationKeepsTheInsert)
{
  Fill(2);
  int inserts = Calls("RecordInsert");
  AddRow(*fData, 3, u"Neu");
  EXPECT_EQ(Calls("RecordInsert"), inserts + 1);
  ASSERT_EQ(fTable.Rows.size(), 3u);
  EXPECT_EQ(fTable.Rows.back().LockedBy, nullptr);
  EXPECT_EQ(fData->State(), platform::dsBrowse);
  EXPECT_EQ(Id(*fData), 3);

  fData->Append();
  fData->FieldByName(u"ID")->SetAsInteger(2);
  fData->FieldByName(u"Subject")->SetAsString(u"Doppelt");
  auto raised = CatchDatabaseError([&] { fData->Post(); });
  EXPECT_EQ(raised.Code, qvErrKeyViol);
  EXPECT_NE(raised.Message.find(u"QuillDB: Tasks: "), std::u16string::npos);
  EXPECT_EQ(fData->State(), platform::dsInsert);
  EXPECT_EQ(fData->FieldByName(u"Subject")->GetAsString(), u"Doppelt");
  fData->FieldByName(u"ID")->SetAsInteger(4);
  fData->Post();
  EXPECT_EQ(fTable.Rows.size(), 4u);
}

TEST_F(DatasetEdit, RequiredFieldRaisesTheGermanTextBeforeTheServer)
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
  EXPECT_EQ(Calls("RecordInsert"), inserts);
  EXPECT_EQ(fData->State(), platform::dsInsert);
}

TEST_F(DatasetEdit, EditLocksAndASecondEditIsRefused)
{
  Fill(2);
  fOther->Open();
  fData->Edit();
  EXPECT_EQ(fTable.Rows[0].LockedBy, fData->ServerCursor());
  auto raised = CatchDatabaseError([&] { fOther->Edit(); });
  EXPECT_EQ(raised.Code, qvErrLocked);
  EXPECT_NE(raised.Message.find(u"QuillDB: Other: "), std::u16string::npos);
  EXPECT_EQ(fOther->State(), platform::dsBrowse);

  fData->FieldByName(u"Subject")->SetAsString(u"geändert");
  fData->Post();
  EXPECT_EQ(fTable.Rows[0].LockedBy, nullptr);
  fOther->Edit();
  EXPECT_EQ(fOther->FieldByName(u"Subject")->GetAsString(), u"geändert");
  fOther->Cancel();
  EXPECT_EQ(fTable.Rows[0].LockedBy, nullptr);
}

TEST_F(DatasetEdit, OptimisticLockingTakesNoLockAndReportsAConcurrentDelete)
{
  Fill(2);
  fData->SetOptions(dsoOptimisticLocks);
  fOther->Open();
  fData->Edit();
  EXPECT_EQ(fTable.Rows[0].LockedBy, nullptr);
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

TEST_F(DatasetEdit, OptimisticLockingDetectsAConcurrentChange)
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

TEST_F(DatasetEdit, PostAndKeepEditingStoresAndKeepsTheLock)
{
  Fill(1);
  fOther->Open();
  fData->Append();
  fData->FieldByName(u"ID")->SetAsInteger(9);
  fData->FieldByName(u"Subject")->SetAsString(u"bleibt");
  fData->PostAndKeepEditing();
  EXPECT_EQ(fData->State(), platform::dsEdit);
  ASSERT_EQ(fTable.Rows.size(), 2u);
  EXPECT_EQ(fTable.Rows[1].LockedBy, fData->ServerCursor());
  fOther->Last();
  EXPECT_EQ(CatchDatabaseError([&] { fOther->Edit(); }).Code, qvErrLocked);
  fData->FieldByName(u"Subject")->SetAsString(u"fertig");
  fData->Post();
  EXPECT_EQ(fTable.Rows[1].LockedBy, nullptr);
  fOther->Edit();
  EXPECT_EQ(fOther->FieldByName(u"Subject")->GetAsString(), u"fertig");
  fOther->Cancel();
}

TEST_F(DatasetEdit, DeleteIgnoresOnlyARecordThatIsGone)
{
  Fill(3);
  fOther->Open();
  fData->Delete();  // record 1
  // The other dataset still shows record 1, which is gone.
  fOther->Delete();
  EXPECT_EQ(fTable.Rows.size(), 2u);
  // A record that exists but that the cursor's filter hides raises.
  fData->First();
  EXPECT_EQ(Id(*fData), 2);
  Cursor(*fData).Filter = [this](const uint8_t* aRecord) {
    int32_t id = 0;
    bool isNull = true;
    fTable.Fields()->GetRecordFieldData(0, aRecord, &id, isNull);
    return id != 2;
  };
  EXPECT_EQ(CatchDatabaseError([&] { fData->Delete(); }).Code, qvErrNoCurrRec);
  EXPECT_EQ(fTable.Rows.size(), 2u);
}

class DatasetNoRecRev : public DatasetFixture {
  bool WithRecRev() const override { return false; }
};

TEST_F(DatasetNoRecRev, OptimisticLockingNeedsARecRevField)
{
  Fill(1);
  fData->SetOptions(dsoOptimisticLocks);
  auto raised = CatchDatabaseError([&] { fData->Edit(); });
  EXPECT_EQ(raised.Code, qvErrNotSupported);
  EXPECT_NE(raised.Message.find(TqvDataset::kRecRevRequired), std::u16string::npos);
  EXPECT_EQ(fData->State(), platform::dsBrowse);
}

}  // namespace
}  // namespace quill
