// The data-aware task list on a task table: every add, cell edit, write-back
// and delete reaches exactly the item's row; reading and reloading follow
// the dataset; the data-link reactions of the list's own sequences are
// suppressed. The body runs on every task-table factory of the
// instantiation at the end.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tasklist/DBTodoList.h"
#include "platform/DateTime.h"
#include "platform/DbDataSet.h"
#include "platform/DbErrors.h"
#include "platform/DbFields.h"
#include "platform/DbLinks.h"
#include "platform/Objects.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/app/tasklist/TaskTable.h"

namespace tasklore::test {
namespace DBTodoList_test {
namespace {

namespace pl = quill::platform;

// A row as text, field by field; NULL is "<NULL>".
using TRow = std::vector<std::u16string>;

std::string Utf8(std::u16string_view aText)
{
  return pl::Utf16ToUtf8(aText);
}

// The fixture opens two datasets on one table. fData is linked to the list through fSource, while
// fOther has no link to it. fOther therefore shows what really reached the table, and it also
// plays the other user who changes rows behind the list's back.
class DBTodoListModel : public ::testing::TestWithParam<TTaskTableKind> {
 protected:
  void SetUp() override
  {
    fTable = GetParam().New();
    fData = fTable->NewDataSet();
    fOther = fTable->NewDataSet();
    fSource.reset(pl::Create<pl::TDataSource>(nullptr));
    fSource->SetDataSet(fData);
    // The field bindings come before the data source and the opening, because opening the dataset
    // already loads the list through them.
    fList.SetTodoFields(TTodoFields::TaskTable());
    fList.SetDataSource(fSource.get());
    fData->Open();
    fOther->Open();
  }

  void TearDown() override
  {
    // The list is detached first, so that cancelling a pending row no longer reaches it. Several
    // tests end with such a row, for instance after AddItem.
    fList.SetDataSource(nullptr);
    if (fData->Active() && fData->State() != pl::dsBrowse)
      fData->Cancel();
  }

  // Every row as the other dataset reads it now (posted rows only).
  std::vector<TRow> Rows()
  {
    // Reopening makes the dataset read the table afresh. The loop leaves it behind the last row,
    // so a caller that needs a certain record afterwards has to locate it.
    fOther->Close();
    fOther->Open();
    std::vector<TRow> rows;
    for (; !fOther->Eof(); fOther->Next()) {
      TRow row;
      for (pl::TField* field : fOther->Fields())
        row.push_back(field->IsNull() ? u"<NULL>" : field->GetAsString());
      rows.push_back(row);
    }
    return rows;
  }

  std::u16string Cell(const TRow& aRow, std::u16string_view aField)
  {
    // Rows stores the values in the order of Fields(), so the field's index is also the position
    // in the row. A position outside the row throws.
    return aRow.at(static_cast<size_t>(fOther->FieldByName(aField)->Index()));
  }

  // Appends and posts a row through the other dataset.
  void AddRow(std::u16string_view aKey, std::u16string_view aSubject, int32_t aStatus = 0)
  {
    // Fields not set here, such as the dates, stay NULL. The list gets no item for the row until
    // it is reloaded.
    fOther->Append();
    fOther->FieldByName(u"key")->SetAsString(aKey);
    fOther->FieldByName(u"subject")->SetAsString(aSubject);
    fOther->FieldByName(u"Status")->SetAsInteger(aStatus);
    fOther->Post();
  }

  // Gives every bound property a value that differs from a new item's.
  static void FillItem(TTodoItem& aItem, int aSeed)
  {
    // The seed changes the texts, dates and completion, while status, priority and the complete
    // flag are the same for every seed. The remainder keeps the day between 1 and 28, which is
    // valid in any month: seed 3 gives the 4th of March, April and May and a completion of 43.
    // Seeds above 60 would leave the percentage range.
    std::u16string n = pl::IntToStr(aSeed);
    aItem.SetSubject(u"Aufgabe " + n);
    aItem.SetCategory(u"gr\u00FCn " + n);
    aItem.SetNotesText(u"Zeile eins\r\nZeile " + n + u"\r\n");
    aItem.SetStatus(TTodoStatus::tsInProgress);
    aItem.SetPriority(TTodoPriority::tpHigh);
    aItem.SetCreationDate(pl::EncodeDate(2026, 3, aSeed % 28 + 1));
    aItem.SetDueDate(pl::EncodeDate(2026, 4, aSeed % 28 + 1));
    aItem.SetCompletionDate(pl::EncodeDate(2026, 5, aSeed % 28 + 1));
    aItem.SetComplete(true);
    aItem.SetCompletion(static_cast<TCompletion>(40 + aSeed));
    aItem.SetResource(u"Anna " + n);
    aItem.SetProject(u"Projekt " + n);
  }

  // The row's fields hold the item's bound values.
  void ExpectRowHolds(const TRow& aRow, const TTodoItem& aItem)
  {
    EXPECT_EQ(Cell(aRow, u"key"), aItem.DBKey());
    EXPECT_EQ(Cell(aRow, u"subject"), aItem.Subject());
    EXPECT_EQ(Cell(aRow, u"notes"), aItem.Notes().Text());
    EXPECT_EQ(Cell(aRow, u"Kategorie"), aItem.Category());
    EXPECT_EQ(Cell(aRow, u"Status"), pl::IntToStr(static_cast<int32_t>(aItem.Status())));
    EXPECT_EQ(Cell(aRow, u"Priority"), pl::IntToStr(static_cast<int32_t>(aItem.Priority())));
    EXPECT_EQ(Cell(aRow, u"Progress"), pl::IntToStr(aItem.Completion()));
    EXPECT_EQ(Cell(aRow, u"Resource"), aItem.Resource());
    EXPECT_EQ(Cell(aRow, u"Projekt"), aItem.Project());
    // Rows left this dataset behind its last record, so the item's row is looked up again. The
    // flag and the dates are compared as typed values, which avoids depending on their text
    // format.
    fOther->Locate(u"key", pl::Variant(aItem.DBKey()), pl::loNone);
    EXPECT_EQ(fOther->FieldByName(u"Complete")->GetAsBoolean(), aItem.Complete());
    // NULL and the item's date 0 both become -1.0 and so compare equal. A field that held a real 0
    // instead of NULL would give 0.0 and fail.
    auto date = [this](std::u16string_view aName) {
      pl::TField* field = fOther->FieldByName(aName);
      return field->IsNull() ? -1.0 : field->GetAsDateTime();
    };
    EXPECT_EQ(date(u"creationDa"), aItem.CreationDate() == 0 ? -1.0 : aItem.CreationDate());
    EXPECT_EQ(date(u"dueDate"), aItem.DueDate() == 0 ? -1.0 : aItem.DueDate());
    EXPECT_EQ(date(u"CompDate"), aItem.CompletionDate() == 0 ? -1.0 : aItem.CompletionDate());
  }

  // Three posted tasks, loaded into the list.
  void ThreeTasks()
  {
    AddRow(u"{K1}", u"eins");
    AddRow(u"{K2}", u"zwei");
    AddRow(u"{K3}", u"drei");
    fList.Reload();
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(fList.Items().Count(), 3);
  }

  // Members are destroyed from the last to the first: the list goes before the data source, and
  // the source before the table. Keep this order, so that neither outlives what it is linked to.
  // The two raw dataset pointers are not freed by the fixture.
  std::unique_ptr<TTaskTable> fTable;
  pl::TDataSet* fData = nullptr;
  pl::TDataSet* fOther = nullptr;
  std::unique_ptr<pl::TDataSource, pl::TFreeObject> fSource;
  TDBTodoList fList;
};

TEST_P(DBTodoListModel, AddItemAppendsOneUnpostedRowWithANewKey)
{
  TTodoItem& item = fList.AddItem();
  // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(item.DBKey().size(), 38u);
  EXPECT_TRUE(std::regex_match(Utf8(item.DBKey()),
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")));
  EXPECT_EQ(fData->State(), pl::dsInsert);
  EXPECT_TRUE(Rows().empty()) << "the row is not posted yet";
  EXPECT_EQ(fData->FieldByName(u"key")->GetAsString(), item.DBKey());
  EXPECT_EQ(fData->FieldByName(u"subject")->GetAsString(), u"");
  EXPECT_FALSE(fData->FieldByName(u"Complete")->GetAsBoolean());
  // Together with the line above this tells a written false from a field that was left NULL.
  EXPECT_FALSE(fData->FieldByName(u"Complete")->IsNull());
  EXPECT_EQ(fData->FieldByName(u"Progress")->GetAsInteger(), 0);
  EXPECT_TRUE(fData->FieldByName(u"dueDate")->IsNull()) << "date 0 is no date";

  fData->Post();
  std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  ExpectRowHolds(rows[0], item);

  // Two items never get the same key.
  EXPECT_NE(fList.AddItem().DBKey(), item.DBKey());
}

TEST_P(DBTodoListModel, InsertRecordForItemWritesTheItemsValuesAndTakesTheKeyOfTheHandler)
{
  int asked = 0;
  fList.OnCreateDBKey = [&](TDBTodoList&, TTodoItem&, std::u16string& aKey) {
    EXPECT_TRUE(aKey.empty());
    ++asked;
    aKey = u"{EIGENER-SCHLUESSEL}";
  };
  // Items().Add() creates an item without a row or a key, unlike AddItem. The row comes into being
  // with InsertRecordForItem, which asks the handler because the key is still empty.
  TTodoItem& item = fList.Items().Add();
  FillItem(item, 3);
  fList.InsertRecordForItem(item);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(item.DBKey(), u"{EIGENER-SCHLUESSEL}");
  fData->Post();
  std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  ExpectRowHolds(rows[0], item);

  // An item that has a key keeps it.
  TTodoItem& keyed = fList.Items().Add();
  keyed.SetDBKey(u"{SCHON-DA}");
  fList.InsertRecordForItem(keyed);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(keyed.DBKey(), u"{SCHON-DA}");
}

TEST_P(DBTodoListModel, ASecondAddItemPostsTheFirstRow)
{
  TTodoItem& first = fList.AddItem();
  // The first item is still used after this call, so the test relies on items keeping their
  // address while the list grows.
  TTodoItem& second = fList.AddItem();
  // One row is visible: appending the second row posted the first, and the second is still pending
  // in fData.
  std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Cell(rows[0], u"key"), first.DBKey());
  EXPECT_EQ(fData->State(), pl::dsInsert);
  EXPECT_EQ(fData->FieldByName(u"key")->GetAsString(), second.DBKey());
  fData->Post();
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_P(DBTodoListModel, EditDoneChangesExactlyTheEditedColumnsField)
{
  struct TCase {
    TTodoData Column;
    const char16_t* Field;  // nullptr: no field changes
  };
  // The last three columns have no bound field. For them EditDone still has to fire its event but
  // must leave the whole row unchanged.
  const TCase cases[] = {
      {TTodoData::tdSubject, u"subject"},           {TTodoData::tdCompletion, u"Progress"},
      {TTodoData::tdNotes, u"notes"},               {TTodoData::tdPriority, u"Priority"},
      {TTodoData::tdDueDate, u"dueDate"},           {TTodoData::tdStatus, u"Status"},
      {TTodoData::tdComplete, u"Complete"},         {TTodoData::tdCompletionDate, u"CompDate"},
      {TTodoData::tdCreationDate, u"creationDa"},   {TTodoData::tdResource, u"Resource"},
      {TTodoData::tdProject, u"Projekt"},           {TTodoData::tdCategory, u"Kategorie"},
      {TTodoData::tdHandle, nullptr},               {TTodoData::tdImage, nullptr},
      {TTodoData::tdTotalTime, nullptr},
  };
  ThreeTasks();
  int seed = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Field ? Utf8(c.Field) : "no field");
    TTodoItem& item = fList.Items()[1];
    // All bound properties change in memory, yet one column is reported as edited. An EditDone
    // that wrote the whole item would show up as changes in the other fields.
    FillItem(item, seed++);
    item.SetImageIndex(seed);
    item.SetTotalTime(seed);
    // The snapshot is taken between filling the item and EditDone, so any difference afterwards
    // comes from EditDone.
    std::vector<TRow> before = Rows();
    int edits = 0;
    fList.OnEditDone = [&](TCustomTodoList&, TTodoData aColumn, TTodoItem& aItem) {
      EXPECT_EQ(aColumn, c.Column);
      EXPECT_EQ(&aItem, &item);
      ++edits;
    };
    fList.EditDone(c.Column, item);
    EXPECT_EQ(edits, 1);
    EXPECT_EQ(fData->State(), pl::dsBrowse) << "the edit is posted";
    std::vector<TRow> after = Rows();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]);
    for (size_t f = 0; f < after[1].size(); ++f) {
      bool edited = c.Field && fOther->Fields()[static_cast<int32_t>(f)]->FieldName() == c.Field;
      // This needs a new value that differs from the row's. Status works although every seed sets
      // the same one: the row keeps the 0 from AddRow until the status case comes, and then
      // becomes 2.
      if (edited)
        EXPECT_NE(after[1][f], before[1][f]);
      else
        EXPECT_EQ(after[1][f], before[1][f]) << Utf8(fOther->Fields()[static_cast<int32_t>(f)]->FieldName());
    }
  }
}

TEST_P(DBTodoListModel, UpdateRecordForItemWritesEveryBoundField)
{
  ThreeTasks();
  TTodoItem& item = fList.Items()[2];
  FillItem(item, 7);
  std::vector<TRow> before = Rows();
  fList.UpdateRecordForItem(item);
  EXPECT_EQ(fData->State(), pl::dsBrowse);
  std::vector<TRow> after = Rows();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  // The row is compared with the item as a whole, after the other two rows have proved untouched.
  // A write that went to a wrong record would fail in one of these checks.
  ExpectRowHolds(after[2], item);
  EXPECT_EQ(Cell(after[2], u"Details"), Cell(before[2], u"Details")) << "unbound fields stay";
  EXPECT_EQ(Cell(after[2], u"ID"), Cell(before[2], u"ID"));

  // Clearing a date in the item clears the field.
  item.SetDueDate(0);
  fList.UpdateRecordForItem(item);
  EXPECT_EQ(Cell(Rows()[2], u"dueDate"), u"<NULL>");
}

TEST_P(DBTodoListModel, DeleteItemAndRecordDeletesExactlyTheItemsRow)
{
  ThreeTasks();
  // The reference passed in is dead after the call, so the checks below fetch the items anew by
  // index.
  fList.DeleteItemAndRecord(fList.Items()[1]);
  std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Cell(rows[0], u"key"), u"{K1}");
  EXPECT_EQ(Cell(rows[1], u"key"), u"{K3}");
  ASSERT_EQ(fList.Items().Count(), 2);
  EXPECT_EQ(fList.Items()[1].DBKey(), u"{K3}");

  // An item without a key goes alone.
  TTodoItem& keyless = fList.Items().Add();
  // The list goes from three items back to two, while the table keeps its two rows.
  fList.DeleteItemAndRecord(keyless);
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(fList.Items().Count(), 2);
}

TEST_P(DBTodoListModel, AnItemWhoseRowWasDeletedElsewhereWritesNothing)
{
  ThreeTasks();
  // The assertion matters because Delete acts on the current record: had the search failed,
  // another row would go and the test would check the wrong case.
  ASSERT_TRUE(fOther->Locate(u"key", pl::Variant(u"{K2}"), pl::loNone));
  fOther->Delete();
  std::vector<TRow> before = Rows();
  TTodoItem& orphan = fList.Items()[1];
  FillItem(orphan, 5);
  // No row has the key {K2} any more. Both calls have to return without an exception and without
  // writing to whatever record is current.
  fList.EditDone(TTodoData::tdSubject, orphan);
  fList.UpdateRecordForItem(orphan);
  EXPECT_EQ(Rows(), before);
  fList.DeleteItemAndRecord(orphan);
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(fList.Items().Count(), 2);

  // An item without a key never finds a row, not even a row without one
  // or with an empty key, also when keys are the table's numbers.
  fOther->Append();
  // The key field is not set here and stays NULL, while the next row gets an empty text as its
  // key. An empty item key must match neither of them.
  fOther->FieldByName(u"subject")->SetAsString(u"ohne Schl\u00FCssel");
  fOther->Post();
  AddRow(u"", u"leerer Schl\u00FCssel");
  before = Rows();
  TTodoItem& keyless = fList.Items().Add();
  keyless.SetSubject(u"neu");
  fList.EditDone(TTodoData::tdSubject, keyless);
  fList.UpdateRecordForItem(keyless);
  TTodoFields fields = TTodoFields::TaskTable();
  // Only the flag changes and the key field stays the same, so this tries the number lookup with
  // an empty key.
  fields.AutoIncKey = true;
  fList.SetTodoFields(fields);
  fList.EditDone(TTodoData::tdSubject, keyless);
  EXPECT_EQ(Rows(), before);
}

TEST_P(DBTodoListModel, ReloadFillsTheItemsInTheDataSetsOrderAndKeepsItsRecord)
{
  AddRow(u"{K1}", u"eins");
  AddRow(u"{K2}", u"zwei");
  AddRow(u"{K3}", u"drei");
  fData->Close();
  fData->Open();  // the dataset's opening reloads the list
  ASSERT_EQ(fList.Items().Count(), 3);
  // The dataset now stands on {K2}. Reload walks through all rows to fill the items and has to
  // come back to this record, which the check after the loop shows.
  fData->Next();
  fList.Reload();
  ASSERT_EQ(fList.Items().Count(), 3);
  const char16_t* keys[] = {u"{K1}", u"{K2}", u"{K3}"};
  const char16_t* subjects[] = {u"eins", u"zwei", u"drei"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fList.Items()[i].DBKey(), keys[i]);
    EXPECT_EQ(fList.Items()[i].Subject(), subjects[i]);
  }
  EXPECT_EQ(fData->FieldByName(u"key")->GetAsString(), u"{K2}");

  // Closing the dataset empties the list.
  fData->Close();
  EXPECT_EQ(fList.Items().Count(), 0);
}

TEST_P(DBTodoListModel, ARefreshOrAFilterLeavesTheItemsUntilReload)
{
  ThreeTasks();
  ASSERT_TRUE(fOther->Locate(u"key", pl::Variant(u"{K1}"), pl::loNone));
  fOther->Edit();
  fOther->FieldByName(u"subject")->SetAsString(u"ge\u00E4ndert");
  fOther->Post();
  AddRow(u"{K4}", u"vier");

  // Refresh reads the current record's item again, so the dataset is first put on the changed row
  // {K1}. The new row {K4} gets no item from it.
  fData->First();
  fData->Refresh();
  ASSERT_EQ(fList.Items().Count(), 3);
  EXPECT_EQ(fList.Items()[0].Subject(), u"ge\u00E4ndert") << "the current record's item is read again";
  EXPECT_EQ(fList.ItemIndex(), 0);

  // The filter matches one row of four. The item count stays 3 until Reload makes it 1, and after
  // the filter is off it stays 1 until Reload makes it 4.
  fData->SetFilterText(u"subject = 'zwei'");
  fData->SetFiltered(true);
  EXPECT_EQ(fList.Items().Count(), 3);
  fList.Reload();
  ASSERT_EQ(fList.Items().Count(), 1);
  EXPECT_EQ(fList.Items()[0].DBKey(), u"{K2}");
  fData->SetFiltered(false);
  EXPECT_EQ(fList.Items().Count(), 1);
  fList.Reload();
  EXPECT_EQ(fList.Items().Count(), 4);
}

TEST_P(DBTodoListModel, ScrollingToARowThatNoItemHasChangesNothing)
{
  ThreeTasks();
  AddRow(u"{FREMD}", u"fremd");
  fList.Items()[1].Select();
  // The last row was added after the list was loaded and has no item, so the selection must stay
  // on item 1.
  fData->Last();
  EXPECT_EQ(fData->FieldByName(u"key")->GetAsString(), u"{FREMD}");
  EXPECT_EQ(fList.ItemIndex(), 1);
  EXPECT_EQ(fList.Items().Count(), 3);
  EXPECT_EQ(fList.Items()[2].Subject(), u"drei");

  // Scrolling to a row of an item selects that item and reads the row.
  fData->First();
  EXPECT_EQ(fList.ItemIndex(), 0);
}

TEST_P(DBTodoListModel, TheListsOwnSequencesSuppressTheDataLinkReactions)
{
  ThreeTasks();
  fList.Items()[0].Select();
  TDBTodoListDataLink& link = fList.DataLink();
  std::vector<std::u16string> subjects;
  for (int i = 0; i < fList.Items().Count(); ++i)
    subjects.push_back(fList.Items()[i].Subject());
  // Runs one sequence with fresh counters. The first check makes sure that the link heard
  // something at all, as the second would also hold with zeros. The second demands that every
  // reaction was suppressed: two record changes and one scroll need a count of three. The
  // selection has to stay on item 0, chosen above.
  auto run = [&](const char* aWhat, auto aSequence) {
    SCOPED_TRACE(aWhat);
    link.ResetCounts();
    aSequence();
    const TDBTodoListDataLink::TCounts& c = link.Counts();
    EXPECT_GT(c.RecordChanged, 0);
    EXPECT_EQ(c.Suppressed, c.RecordChanged + c.DataSetScrolled);
    EXPECT_EQ(fList.ItemIndex(), 0);
  };
  // The items' subjects differ from the rows' while the list writes, so a
  // reaction that re-read a row would show.
  fList.Items()[2].SetSubject(u"nur im Speicher");
  run("DoItemSelect", [&] { fList.DoItemSelect(&fList.Items()[1]); });
  EXPECT_EQ(fData->FieldByName(u"key")->GetAsString(), u"{K2}") << "the dataset follows the selection";
  run("EditDone", [&] { fList.EditDone(TTodoData::tdResource, fList.Items()[1]); });
  run("UpdateRecordForItem", [&] { fList.UpdateRecordForItem(fList.Items()[1]); });
  run("AddItem", [&] { fList.AddItem(); });
  // Index 3 is the item that AddItem has just appended, so the order of these runs matters.
  // Afterwards the table again ends with {K3}, which the scroll to the last row below depends on.
  run("DeleteItemAndRecord", [&] { fList.DeleteItemAndRecord(fList.Items()[3]); });
  EXPECT_EQ(fList.Items()[2].Subject(), u"nur im Speicher");

  // A scroll of someone else's is heard: the row's item is selected and
  // read.
  fData->Last();
  EXPECT_EQ(fList.ItemIndex(), 2);
  EXPECT_EQ(fList.Items()[2].Subject(), u"drei");
  fData->First();
  fList.Items()[1].SetSubject(u"nur im Speicher");
  // The counters are reset after First, so that they hold the reactions to Next alone.
  link.ResetCounts();
  fData->Next();
  EXPECT_GT(link.Counts().DataSetScrolled, 0);
  EXPECT_EQ(link.Counts().Suppressed, 0);
  EXPECT_EQ(fList.ItemIndex(), 1);
  EXPECT_EQ(fList.Items()[1].Subject(), u"zwei");
}

TEST_P(DBTodoListModel, DatesMapZeroToNullAndRoundTripExactly)
{
  TTodoItem& item = fList.Items().Add();
  item.SetCreationDate(pl::EncodeDate(2026, 12, 12));
  // Day 0 is 30 December 1899, so this date is -1. It proves that exactly 0 means no date and that
  // negative values are kept.
  item.SetDueDate(pl::EncodeDate(1899, 12, 29));  // before the epoch: negative
  item.SetCompletionDate(0);
  fList.InsertRecordForItem(item);
  fData->Post();
  TRow row = Rows().at(0);
  EXPECT_EQ(Cell(row, u"CompDate"), u"<NULL>");
  EXPECT_NE(Cell(row, u"creationDa"), u"<NULL>");

  // A row with NULL dates reads as date 0.
  AddRow(u"{OHNE-DATUM}", u"ohne Datum");
  fList.Reload();
  ASSERT_EQ(fList.Items().Count(), 2);
  EXPECT_EQ(fList.Items()[0].CreationDate(), pl::EncodeDate(2026, 12, 12));
  EXPECT_EQ(fList.Items()[0].DueDate(), pl::EncodeDate(1899, 12, 29));
  EXPECT_EQ(fList.Items()[0].CompletionDate(), 0);
  EXPECT_EQ(fList.Items()[1].CreationDate(), 0);
  EXPECT_EQ(fList.Items()[1].DueDate(), 0);
}

TEST_P(DBTodoListModel, OutOfRangeValuesReadAsTheNearestValidOnes)
{
  struct TCase {
    int32_t Status, Priority, Progress;
    TTodoStatus WantStatus;
    TTodoPriority WantPriority;
    TCompletion WantProgress;
  };
  // Each row has to be read with its values pulled to the nearer end of the range: 150 percent
  // becomes 100 and -3 becomes 0. The third row lies within all ranges and must come through
  // unchanged.
  const TCase cases[] = {
      {7, -2, 150, TTodoStatus::tsDeferred, TTodoPriority::tpLowest, 100},
      {-1, 5, -3, TTodoStatus::tsNotStarted, TTodoPriority::tpHighest, 0},
      {2, 3, 55, TTodoStatus::tsInProgress, TTodoPriority::tpHigh, 55},
  };
  for (const TCase& c : cases) {
    fOther->Append();
    // The key is built from the status, giving {K7}, {K-1} and {K2}, so a further case needs a
    // status of its own to keep the keys distinct.
    fOther->FieldByName(u"key")->SetAsString(u"{K" + pl::IntToStr(c.Status) + u"}");
    fOther->FieldByName(u"Status")->SetAsInteger(c.Status);
    fOther->FieldByName(u"Priority")->SetAsInteger(c.Priority);
    fOther->FieldByName(u"Progress")->SetAsInteger(c.Progress);
    fOther->Post();
  }
  std::vector<TRow> before = Rows();
  fList.Reload();
  ASSERT_EQ(fList.Items().Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fList.Items()[i].Status(), cases[i].WantStatus) << i;
    EXPECT_EQ(fList.Items()[i].Priority(), cases[i].WantPriority) << i;
    EXPECT_EQ(fList.Items()[i].Completion(), cases[i].WantProgress) << i;
  }
  EXPECT_EQ(Rows(), before) << "reading leaves the rows as they are";
}

TEST_P(DBTodoListModel, ABindingToAMissingFieldRaisesFieldNotFound)
{
  TTodoFields fields = TTodoFields::TaskTable();
  fields.SubjectField = u"Betreff";
  fList.SetTodoFields(fields);
  try {
    fList.AddItem();
    FAIL() << "no error";
  } catch (const pl::EDatabaseError& e) {
    // The message is expected in German, the language that the test program's main pins.
    EXPECT_NE(std::string(e.what()).find("Feld 'Betreff' nicht gefunden"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fList.Updating()) << "the flag is cleared on the way out";
  // The error came after the row was appended, so the unposted row has to be dropped before the
  // next steps.
  fData->Cancel();
  AddRow(u"{K1}", u"eins");
  EXPECT_THROW(fList.Reload(), pl::EDatabaseError);
  // Reload disables the controls while it reads and has to enable them again when an exception
  // ends it, or the dataset would stay silent for its controls.
  EXPECT_FALSE(fData->ControlsDisabled());

  // Field names are matched ignoring case.
  fields.SubjectField = u"sUbJeCt";
  fList.SetTodoFields(fields);
  fList.Reload();
  ASSERT_EQ(fList.Items().Count(), 1);
  EXPECT_EQ(fList.Items()[0].Subject(), u"eins");
}

TEST_P(DBTodoListModel, AutoIncKeyPostsTheRowAndTakesTheTablesNumber)
{
  TTodoFields fields = TTodoFields::TaskTable();
  fields.KeyField = u"ID";
  fields.AutoIncKey = true;
  fList.SetTodoFields(fields);
  TTodoItem& item = fList.AddItem();
  EXPECT_FALSE(item.DBKey().empty());
  // The table gives the number when the row is posted, so AddItem has to post first and then goes
  // back to editing the same row. That is why the row is already visible below, unlike with a key
  // made by the list.
  EXPECT_EQ(fData->State(), pl::dsEdit);
  std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Cell(rows[0], u"ID"), item.DBKey());
  EXPECT_EQ(Cell(rows[0], u"subject"), u"");
  EXPECT_EQ(Cell(rows[0], u"Progress"), u"0");
  fData->Post();
  item.SetSubject(u"per Nummer");
  fList.EditDone(TTodoData::tdSubject, item);
  EXPECT_EQ(Cell(Rows()[0], u"subject"), u"per Nummer");
}

TEST_P(DBTodoListModel, TheControlsInsertAndDeleteAskTheirEvents)
{
  ThreeTasks();
  // Both handlers capture this variable by reference, so setting it to true later switches both
  // from refusing to allowing.
  bool allow = false;
  fList.OnItemInsert = [&](TCustomTodoList&, TTodoItem&, bool& aAllow) { aAllow = allow; };
  fList.OnItemDelete = [&](TCustomTodoList&, TTodoItem&, bool& aAllow) { aAllow = allow; };
  TTodoItem& item = fList.Items().Add();
  EXPECT_FALSE(fList.DoItemInsert(item));
  EXPECT_TRUE(item.DBKey().empty());
  EXPECT_FALSE(fList.DoItemDelete(fList.Items()[0]));
  EXPECT_EQ(Rows().size(), 3u);
  allow = true;
  EXPECT_TRUE(fList.DoItemInsert(item));
  EXPECT_EQ(item.DBKey().size(), 38u);
  EXPECT_TRUE(fList.DoItemDelete(fList.Items()[0]));
  std::vector<TRow> rows = Rows();
  // Three rows plus the new one minus the deleted one make three. The inserted row was still
  // pending, and deleting another item's row posted it.
  ASSERT_EQ(rows.size(), 3u) << "the new row was posted, the first deleted";
  EXPECT_EQ(Cell(rows[0], u"key"), u"{K2}");
}

TEST_P(DBTodoListModel, FreeingTheDataSourceClearsTheList)
{
  ThreeTasks();
  // The list has to notice that the source is being destroyed and drop its pointer. TearDown later
  // detaches the list once more, which must do no harm.
  fSource.reset();
  EXPECT_EQ(fList.DataSource(), nullptr);
  EXPECT_EQ(fList.Items().Count(), 0);
  EXPECT_FALSE(fList.DatabaseActive());
  fList.AddItem();  // no table: the item alone
  EXPECT_EQ(fList.Items().Count(), 1);
  EXPECT_EQ(Rows().size(), 3u);
}

// A CSV file of the task list in the temporary folder, removed afterwards.
class TCsvFile {
 public:
  // The process id keeps test programs running side by side apart, and the counter separates the
  // files within one process.
  explicit TCsvFile(const std::string& aBytes)
      : fPath(std::filesystem::temp_directory_path() /
              ("tasklore-csv-" + std::to_string(::getpid()) + "-" + std::to_string(++fCount) + ".csv"))
  {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before anyone reads it. Binary mode keeps line ends as given.
    std::ofstream(fPath, std::ios::binary) << aBytes;
  }
  // The other constructor first creates an empty file, which SaveToCSV then fills. As that
  // constructor has finished by then, the destructor removes the file even if saving throws.
  explicit TCsvFile(const TCustomTodoList& aList) : TCsvFile(std::string()) { aList.SaveToCSV(Name()); }
  ~TCsvFile() { std::filesystem::remove(fPath); }
  std::u16string Name() const { return pl::Utf8ToUtf16(fPath.string()); }

 private:
  static inline int fCount = 0;
  std::filesystem::path fPath;
};

TEST_P(DBTodoListModel, LoadFromCSVReplacesEveryRowByTheFilesLines)
{
  ThreeTasks();
  // This list has no table behind it and merely serves to produce the file, so the import has to
  // make new keys for its items.
  TTodoList source;
  FillItem(source.Items().Add(), 1);
  FillItem(source.Items().Add(), 2);
  TCsvFile file(source);

  fList.LoadFromCSV(file.Name());
  ASSERT_EQ(fList.Items().Count(), 2);
  std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 2u) << "the three rows of the list are gone";
  for (int i = 0; i < 2; ++i) {
    const TTodoItem& item = fList.Items()[i];
    EXPECT_EQ(item.DBKey().size(), 38u);
    EXPECT_EQ(item.Subject(), source.Items()[i].Subject());
    EXPECT_EQ(item.DueDate(), source.Items()[i].DueDate());
    ExpectRowHolds(rows[static_cast<size_t>(i)], item);
  }
  EXPECT_EQ(fData->State(), pl::dsBrowse) << "every row is posted";

  // Without replacing, the lines are added to what is there.
  fList.SetReplaceOnImport(false);
  fList.LoadFromCSV(file.Name());
  // The second import adds its two lines to the two rows of the first.
  EXPECT_EQ(Rows().size(), 4u);

  // An empty file deletes every row and adds none.
  fList.SetReplaceOnImport(true);
  // The braces are needed: with parentheses this would declare a function instead of an object.
  TCsvFile empty{std::string()};
  fList.LoadFromCSV(empty.Name());
  EXPECT_EQ(fList.Items().Count(), 0);
  EXPECT_TRUE(Rows().empty());
}

TEST_P(DBTodoListModel, LoadFromCSVStopsAtABadLineAndKeepsWhatWasWritten)
{
  ThreeTasks();
  TTodoList source;
  FillItem(source.Items().Add(), 1);
  TCsvFile good(source);
  std::ifstream in(pl::Utf16ToUtf8(good.Name()), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line with three columns stands between two good copies. One remaining item then proves
  // both that the first copy was kept and that reading stopped before the second.
  TCsvFile file(bytes + "Kurz,nur,drei\r\n" + bytes);

  EXPECT_THROW(fList.LoadFromCSV(file.Name()), pl::EStringListError);
  ASSERT_EQ(fList.Items().Count(), 1) << "the line read before the bad one stays";
  EXPECT_EQ(fData->State(), pl::dsBrowse) << "the bad line's row is not left pending";
  std::vector<TRow> rows = Rows();
  // The three old rows are gone as well: the replacing import deletes them, and the error does not
  // bring them back.
  ASSERT_EQ(rows.size(), 1u);
  ExpectRowHolds(rows[0], fList.Items()[0]);

  EXPECT_THROW(fList.LoadFromCSV(u"/nicht/da.csv"), pl::Exception);
}

// Every test runs once per factory, on the in-memory table and on the real engine. The name
// function makes the kind's name part of the test name, so it must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(TaskTable, DBTodoListModel,
                         ::testing::Values(TTaskTableKind{"InMemory", &NewMemTaskTable},
                                           TTaskTableKind{"RealEngine", &NewRealTaskTable}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
}  // namespace DBTodoList_test
}  // namespace tasklore::test
