// Model test of the dataset's buffer ring and cursor bookkeeping: random
// navigation, edits, inserts, deletes, bookmarks, record numbers and
// searches on an in-memory dataset, with a data link whose window (the
// ring size) is 1 to 10 records, checked after every step against a
// vector of the expected rows.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdb.h"
#include "platform/DbLinks.h"
#include "platform/Variants.h"
#include "tests/support/MemDataSet.h"

namespace quill::test {
namespace DbDataSetModel_test {
namespace {

using namespace platform;

struct TRow {
  int32_t Id;
  int32_t Value;
  std::u16string Name;
};

// A link that only shows a window of the ring.
class TWindowLink : public TDataLink {};

class DataSetModel : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override
  {
    fTable.AddField(u"Id", qvtInt32);
    fTable.AddField(u"Value", qvtInt32);
    fTable.AddField(u"Name", qvtNullString, 12);
    fDataSet = Create<TMemDataSet>(nullptr);
    fDataSet->SetTable(&fTable);
    fSource = Create<TDataSource>(nullptr);
    fSource->SetDataSet(fDataSet);
    fLink.SetBufferCount(GetParam());
    fLink.SetDataSource(fSource);
    fRandom.seed(static_cast<uint64_t>(GetParam()) * 7919);
  }

  void TearDown() override
  {
    fLink.SetDataSource(nullptr);
    fSource->Free();
    fDataSet->Free();
  }

  int Random(int aBound) { return static_cast<int>(fRandom() % static_cast<uint64_t>(aBound)); }

  std::u16string RandomName()
  {
    static const char16_t* kNames[] = {u"Anna", u"B\u00E4r", u"Clara", u"", u"Dora", u"Emil"};
    return kNames[Random(6)];
  }

  // The expected flags after a Resync: the ring holds records unless the
  // table is empty.
  void AfterResync()
  {
    if (fRows.empty())
      fCur = -1;
    fBof = fEof = fRows.empty();
  }

  void SetFields(const TRow& aRow)
  {
    fDataSet->FieldByName(u"Id")->SetAsInteger(aRow.Id);
    fDataSet->FieldByName(u"Value")->SetAsInteger(aRow.Value);
    fDataSet->FieldByName(u"Name")->SetAsString(aRow.Name);
  }

  TRow NewRow() { return TRow{fNextId++, Random(8), RandomName()}; }

  void MoveModel(int aDistance)
  {
    if (!((aDistance > 0 && !fEof) || (aDistance < 0 && !fBof)))
      return;
    fBof = fEof = false;
    int target = fCur + aDistance;
    if (target > static_cast<int>(fRows.size()) - 1) {
      target = static_cast<int>(fRows.size()) - 1;
      fEof = true;
    }
    if (target < 0) {
      target = 0;
      fBof = true;
    }
    fCur = target;
  }

  void Step(int aOperation)
  {
    switch (aOperation) {
      case 0:
        fDataSet->Next();
        MoveModel(1);
        break;
      case 1:
        fDataSet->Prior();
        MoveModel(-1);
        break;
      case 2:
        fDataSet->First();
        fCur = fRows.empty() ? -1 : 0;
        fBof = true;
        fEof = fRows.empty();
        break;
      case 3:
        fDataSet->Last();
        fCur = static_cast<int>(fRows.size()) - 1;
        fEof = true;
        fBof = fRows.empty();
        break;
      case 4: {
        int distance = Random(13) - 6;
        fDataSet->MoveBy(distance);
        MoveModel(distance);
        break;
      }
      case 5:  // edit and post
        if (fRows.empty())
          break;
        fDataSet->Edit();
        fRows[static_cast<size_t>(fCur)].Value = Random(8);
        fDataSet->FieldByName(u"Value")->SetAsInteger(fRows[static_cast<size_t>(fCur)].Value);
        fDataSet->Post();
        AfterResync();
        break;
      case 6:  // edit and cancel
        if (fRows.empty())
          break;
        fDataSet->Edit();
        fDataSet->FieldByName(u"Value")->SetAsInteger(99);
        fDataSet->Cancel();
        AfterResync();
        break;
      case 7:  // insert or append, and post: the new row stands last
      case 8: {
        TRow row = NewRow();
        if (aOperation == 7)
          fDataSet->Insert();
        else
          fDataSet->Append();
        SetFields(row);
        fDataSet->Post();
        fRows.push_back(row);
        fCur = static_cast<int>(fRows.size()) - 1;
        AfterResync();
        break;
      }
      case 9:  // insert and cancel: back to the record before
        fDataSet->Insert();
        SetFields(NewRow());
        fDataSet->Cancel();
        AfterResync();
        break;
      case 10:  // append and cancel: the last record
        fDataSet->Append();
        fDataSet->Cancel();
        fCur = static_cast<int>(fRows.size()) - 1;
        AfterResync();
        break;
      case 11:  // delete: the next record, else the one before
        if (fRows.empty())
          break;
        fDataSet->Delete();
        fRows.erase(fRows.begin() + fCur);
        fCur = std::min(fCur, static_cast<int>(fRows.size()) - 1);
        AfterResync();
        break;
      case 12:
        if (!fRows.empty()) {
          fBookmark = fDataSet->GetBookmark();
          fBookmarkId = fRows[static_cast<size_t>(fCur)].Id;
        }
        break;
      case 13: {  // back to the bookmark, which fails when its row is gone
        if (fBookmark.empty())
          break;
        auto it = std::find_if(fRows.begin(), fRows.end(), [&](const TRow& r) { return r.Id == fBookmarkId; });
        if (it == fRows.end()) {
          EXPECT_THROW(fDataSet->GotoBookmark(fBookmark), EqvDatabaseError);
          break;
        }
        fDataSet->GotoBookmark(fBookmark);
        fCur = static_cast<int>(it - fRows.begin());
        AfterResync();
        break;
      }
      case 14: {
        int number = Random(static_cast<int>(fRows.size()) + 2);
        fDataSet->SetRecNo(number);
        if (number >= 1 && number <= static_cast<int>(fRows.size())) {
          fCur = number - 1;
          AfterResync();
        }
        break;
      }
      case 15: {
        int value = Random(8);
        bool found = fDataSet->Locate(u"Value", Variant(value), loNone);
        auto it = std::find_if(fRows.begin(), fRows.end(), [&](const TRow& r) { return r.Value == value; });
        EXPECT_EQ(found, it != fRows.end());
        if (found) {
          fCur = static_cast<int>(it - fRows.begin());
          AfterResync();
        }
        break;
      }
      case 16: {  // InsertRecord / AppendRecord
        TRow row = NewRow();
        std::vector<Variant> values{Variant(row.Id), Variant(row.Value), Variant(row.Name)};
        if (Random(2) == 0)
          fDataSet->InsertRecord(values);
        else
          fDataSet->AppendRecord(values);
        fRows.push_back(row);
        fCur = static_cast<int>(fRows.size()) - 1;
        AfterResync();
        break;
      }
    }
  }

  // Reads the fields of the dataset's active record.
  TRow Current() const
  {
    return TRow{fDataSet->FieldByName(u"Id")->GetAsInteger(), fDataSet->FieldByName(u"Value")->GetAsInteger(),
                fDataSet->FieldByName(u"Name")->GetAsString()};
  }

  void Verify(int aStep, int aOperation)
  {
    SCOPED_TRACE(testing::Message() << "step " << aStep << ", operation " << aOperation);
    ASSERT_EQ(fDataSet->State(), dsBrowse);
    ASSERT_EQ(fDataSet->IsEmpty(), fRows.empty());
    ASSERT_EQ(fDataSet->Bof(), fBof);
    ASSERT_EQ(fDataSet->Eof(), fEof);
    ASSERT_EQ(fDataSet->RecordCount(), static_cast<int32_t>(fRows.size()));
    if (fRows.empty())
      return;
    const TRow& expected = fRows[static_cast<size_t>(fCur)];
    TRow actual = Current();
    ASSERT_EQ(actual.Id, expected.Id);
    ASSERT_EQ(actual.Value, expected.Value);
    ASSERT_EQ(actual.Name, expected.Name);
    ASSERT_EQ(fDataSet->RecNo(), fCur + 1);
    // The link's window: consecutive rows around the active one.
    int32_t active = fLink.ActiveRecord();
    ASSERT_GE(active, 0);
    ASSERT_LT(active, fLink.BufferCount());
    ASSERT_GE(fLink.RecordCount(), active + 1);
    for (int32_t i = 0; i < fLink.RecordCount(); ++i) {
      fLink.SetActiveRecord(i);
      int row = fCur - active + i;
      ASSERT_GE(row, 0);
      ASSERT_LT(row, static_cast<int>(fRows.size()));
      EXPECT_EQ(fDataSet->FieldByName(u"Id")->GetAsInteger(), fRows[static_cast<size_t>(row)].Id) << "window " << i;
    }
    fLink.SetActiveRecord(active);
    // The ring is full whenever the table has enough rows.
    EXPECT_EQ(fDataSet->BufferedRecords(), std::min<int32_t>(GetParam(), static_cast<int32_t>(fRows.size())));
  }

  TMemTable fTable;
  TMemDataSet* fDataSet = nullptr;
  TDataSource* fSource = nullptr;
  TWindowLink fLink;
  std::mt19937_64 fRandom;
  std::vector<TRow> fRows;
  int fCur = -1;
  bool fBof = true;
  bool fEof = true;
  int32_t fNextId = 1;
  TBookmark fBookmark;
  int32_t fBookmarkId = 0;
};

TEST_P(DataSetModel, RandomOperationsMatchTheModel)
{
  // Some rows first, so that the ring is full from the start.
  for (int i = 0; i < 12; ++i) {
    TRow row = NewRow();
    fDataSet->Open();
    fDataSet->AppendRecord({Variant(row.Id), Variant(row.Value), Variant(row.Name)});
    fRows.push_back(row);
  }
  fDataSet->Close();
  fDataSet->Open();
  fCur = 0;
  fBof = true;
  fEof = false;
  Verify(-1, -1);
  for (int step = 0; step < 1500; ++step) {
    // Inserts a little more often than deletes, so the table neither dies
    // out nor grows too long to leave its ends.
    int operation = Random(17);
    if (operation == 11 && fRows.size() < 4 && Random(2) == 0)
      operation = 7;
    Step(operation);
    Verify(step, operation);
    if (HasFatalFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(RingSizes, DataSetModel, ::testing::Range(1, 11));

}  // namespace
}  // namespace DbDataSetModel_test
}  // namespace quill::test
