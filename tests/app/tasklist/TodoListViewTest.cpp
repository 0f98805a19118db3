// The task-list control's model and view without a display: the columns,
// texts, flags, sorting, preview layout, editors, in-place editing that
// moves on, and the events the view passes to the list.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QTest>

#include "app/controls/DateField.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoListView.h"
#include "platform/DateTime.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/DbLinks.h"
#include "platform/Objects.h"
#include "platform/Variants.h"
#include "platform/DbErrors.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/app/tasklist/TaskTable.h"

namespace tasklore::test {
namespace TodoListView_test {
namespace {

namespace pl = quill::platform;

// Each test gets a fresh fixture with an empty fList. Views and models are locals built over it,
// so they are destroyed before the list they refer to.
class TodoListViewTest : public ::testing::Test {
 protected:
  // Sets the fields after the item has joined the list and returns a reference into it. The
  // display test still uses its first reference after a second Add, so the items must stay where
  // they are in memory when the collection grows.
  TTodoItem& Add(const char16_t* aSubject, TTodoPriority aPriority, TCompletion aCompletion = 0)
  {
    TTodoItem& item = fList.Items().Add();
    item.SetSubject(aSubject);
    item.SetPriority(aPriority);
    item.SetCompletion(aCompletion);
    return item;
  }

  // The subjects in the order the view shows them.
  std::u16string Order(TTodoListView& aView)
  {
    // Goes through the view's model and ItemAt, so it follows the sorted rows and not the list's
    // own order. The subjects are joined without a separator, which is why the callers use single
    // letters: rows C, A, B give "CAB".
    std::u16string order;
    for (int row = 0; row < aView.model()->rowCount(); ++row)
      order += aView.ItemAt(aView.model()->index(row, 0))->Subject();
    return order;
  }

  TTodoList fList;
};

TEST_F(TodoListViewTest, TheMainWindowsColumnsCaptionsWidthsAndEditableFlags)
{
  struct TColumn {
    const char* Caption;
    int Width;
    bool Editable;
  };
  // The position in the table is the model column, and the other tests address columns by these
  // same numbers: 1 is the subject, 3 the priority, 8 the check box and 11 the project.
  const TColumn want[] = {{"", 25, false},
                          {"Aufgabe", 100, true},
                          {"Beschreibung", 100, true},
                          {"Priorität", 100, true},
                          {"Kategorie", 100, true},
                          {"Erstellt am", 100, true},
                          {"Fertig bis", 100, true},
                          {"Fortschritt", 100, true},
                          {"Beendet?", 100, true},
                          {"Fertig gestellt am", 100, true},
                          {"Status", 100, true},
                          {"Projekt", 100, false}};
  // Flags belong to a cell. Without a row, index(0, c) would be invalid and would report no flags
  // at all.
  Add(u"a", TTodoPriority::tpLow);
  TTodoListView view(fList);
  QAbstractItemModel* model = view.model();
  ASSERT_EQ(model->columnCount(), 12);
  for (int c = 0; c < 12; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(model->headerData(c, Qt::Horizontal).toString(), QString::fromUtf8(want[c].Caption));
    EXPECT_EQ(view.columnWidth(c), want[c].Width);
    Qt::ItemFlags flags = model->index(0, c).flags();
    // Either flag counts as editable, because column 8 is changed by ticking its box and not by
    // opening an editor.
    bool editable = flags.testFlag(Qt::ItemIsEditable) || flags.testFlag(Qt::ItemIsUserCheckable);
    EXPECT_EQ(editable, want[c].Editable);
  }
  EXPECT_TRUE(model->index(0, 8).flags().testFlag(Qt::ItemIsUserCheckable)) << "complete is a check box";
  EXPECT_TRUE(view.header()->stretchLastSection());
  EXPECT_EQ(view.header()->height(), 22);
  EXPECT_EQ(view.Categories(), QStringList({"grün", "gelb", "rot", "blau"}));
}

TEST_F(TodoListViewTest, DisplayTextsDatesPriorityStatusAndCheckState)
{
  TTodoItem& item = Add(u"Einkaufen", TTodoPriority::tpHighest, 40);
  item.SetDueDate(pl::EncodeDate(2026, 12, 24));
  item.SetStatus(TTodoStatus::tsNotStarted);
  // Two lines with a closing line break: the column shows just "Milch", while the hint further
  // down shows "Milch\r\nBrot" without the break at the end.
  item.SetNotesText(u"Milch\r\nBrot\r\n");
  // Completing the item leaves its progress alone: column 7 is still expected to read "40%", not
  // "100%".
  item.SetComplete(true);
  TTodoItem& other = Add(u"Putzen", TTodoPriority::tpLowest);
  other.SetStatus(TTodoStatus::tsDeferred);
  // The bare model does not sort, so row 0 is "Einkaufen" and row 1 "Putzen" as they were added. A
  // view would put "Putzen", which has the lowest priority, first.
  TTodoListModel model(fList);
  auto text = [&](int aRow, int aColumn) { return model.index(aRow, aColumn).data().toString(); };
  EXPECT_EQ(text(0, 1), "Einkaufen");
  EXPECT_EQ(text(0, 2), "Milch") << "the notes' first line";
  EXPECT_EQ(text(0, 3), "Sehr hoch");
  EXPECT_EQ(text(1, 3), "Sehr niedrig");
  EXPECT_EQ(text(0, 5), "") << "no creation date";
  EXPECT_EQ(text(0, 6), "24.12.2026");
  EXPECT_EQ(text(0, 7), "40%");
  // The trailing space is part of the expected text, and the comparison is exact.
  EXPECT_EQ(text(0, 10), "Noch nicht gestartet ");
  EXPECT_EQ(text(1, 10), QString::fromUtf8("Zurückgestellt"));
  EXPECT_EQ(model.index(0, 8).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(model.index(1, 8).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  // The edit role hands the editors a real QDate where the display role gives formatted text. A
  // missing date is an invalid QDate here and an empty string there.
  EXPECT_EQ(model.index(0, 6).data(Qt::EditRole).toDate(), QDate(2026, 12, 24));
  EXPECT_FALSE(model.index(0, 5).data(Qt::EditRole).toDate().isValid());

  // Hints give full texts, only when switched on.
  EXPECT_FALSE(model.index(0, 2).data(Qt::ToolTipRole).isValid());
  model.SetShowHints(true);
  EXPECT_EQ(model.index(0, 2).data(Qt::ToolTipRole).toString(), "Milch\r\nBrot");

  // An item's change reaches the views.
  int changes = 0;
  // Connected only after the items are filled in, so the count covers the one setter below, which
  // must cause exactly one notification.
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
  item.SetSubject(u"Einkaufen gehen");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(text(0, 1), "Einkaufen gehen");
}

TEST_F(TodoListViewTest, SortedByPriorityAndAHeaderClickSortsAscendingByItsColumn)
{
  Add(u"B", TTodoPriority::tpHigh);
  Add(u"C", TTodoPriority::tpLowest);
  Add(u"A", TTodoPriority::tpNormal);
  TTodoListView view(fList);
  // Wide enough for all columns: 25 + 11 * 100 = 1125 pixels, so the header does not have to
  // scroll before it is clicked.
  view.resize(1300, 300);
  view.show();
  // Ascending by priority without any click: C is lowest, A normal, B high.
  EXPECT_EQ(Order(view), u"CAB");
  EXPECT_EQ(fList.SortColumn(), 3);
  for (int click = 0; click < 2; ++click) {  // a second click does not reverse
    QHeaderView* header = view.header();
    // Column 1 starts after the 25 pixels of column 0, so this is x = 35. The ten pixels keep the
    // click away from the section's edge, where a press would start a resize.
    QPoint at(header->sectionViewportPosition(1) + 10, 5);
    // The click goes to the viewport, because that is the widget in which a Qt scroll area
    // receives its mouse events.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(Order(view), u"ABC") << click;
    EXPECT_EQ(fList.SortColumn(), 1);
  }
  // The list's items keep their own order.
  EXPECT_EQ(fList.Items()[0].Subject(), u"B");
}

TEST_F(TodoListViewTest, NotesColumnRemovedAndInsertedAgainAndThePreviewLayout)
{
  Add(u"A", TTodoPriority::tpNormal).SetNotesText(u"Notiz\r\n");
  TTodoListView view(fList);
  view.resize(1300, 300);
  view.show();
  EXPECT_EQ(view.visualRect(view.model()->index(0, 1)).height(), 22);

  view.RemoveNotesColumn();
  // The preview makes the rows taller without adding a column: the count stays at the 11 left by
  // the removal.
  view.SetPreview(true);
  ASSERT_EQ(view.model()->columnCount(), 11);
  // The columns behind the notes move up by one, so priority is now 2 instead of 3. Fixed numbers
  // no longer hold, and ColumnOf has to be asked; it answers -1 for a column that is not there.
  EXPECT_EQ(view.model()->headerData(2, Qt::Horizontal).toString(), QString::fromUtf8("Priorität"));
  EXPECT_EQ(view.Model().ColumnOf(TTodoData::tdNotes), -1);
  // The row's 22 pixels plus a preview of 32 by default. SetPreviewHeight replaces the 32 and not
  // the whole height, so 40 gives 62.
  EXPECT_EQ(view.visualRect(view.model()->index(0, 1)).height(), 22 + 32);
  view.SetPreviewHeight(40);
  EXPECT_EQ(view.visualRect(view.model()->index(0, 1)).height(), 22 + 40);
  // Removing twice must do nothing. Taking out whatever stands at position 2 would now lose the
  // priority column.
  view.RemoveNotesColumn();
  EXPECT_EQ(view.model()->columnCount(), 11);

  view.InsertNotesColumn();
  // The second insert must not add another notes column: 12 columns are expected, not 13.
  view.InsertNotesColumn();
  view.SetPreview(false);
  ASSERT_EQ(view.model()->columnCount(), 12);
  EXPECT_EQ(view.model()->headerData(2, Qt::Horizontal).toString(), "Beschreibung");
  EXPECT_TRUE(view.model()->index(0, 2).flags().testFlag(Qt::ItemIsEditable));
  EXPECT_EQ(view.model()->index(0, 2).data().toString(), "Notiz");
  EXPECT_EQ(view.columnWidth(2), 100);
  EXPECT_EQ(view.visualRect(view.model()->index(0, 1)).height(), 22);
}

TEST_F(TodoListViewTest, EditorsAndEditingThatMovesOnToTheNextColumn)
{
  TTodoItem& item = Add(u"alt", TTodoPriority::tpNormal);
  item.SetDueDate(pl::EncodeDate(2026, 12, 24));
  std::vector<TTodoData> edited;
  // Collects the finished columns in order; the whole sequence is compared once the due date is
  // done.
  fList.OnEditDone = [&](TCustomTodoList&, TTodoData aColumn, TTodoItem&) { edited.push_back(aColumn); };
  TTodoListView view(fList);
  view.resize(1300, 300);
  view.show();
  QAbstractItemModel* model = view.model();

  // Subject: a line edit; Return writes it and moves on to the notes.
  QModelIndex subject = model->index(0, 1);
  view.setCurrentIndex(subject);
  view.edit(subject);
  // No other editor is open yet, so a search by type is enough. The later editors are fetched by
  // cell, since an editable combo box holds a line edit of its own.
  auto* line = view.findChild<QLineEdit*>();
  ASSERT_NE(line, nullptr);
  // Selects "alt" so that the typed keys replace it and are not added to it.
  line->selectAll();
  QTest::keyClicks(line, "neu");
  QTest::keyClick(line, Qt::Key_Return);
  EXPECT_EQ(item.Subject(), u"neu");
  EXPECT_EQ(edited, std::vector<TTodoData>{TTodoData::tdSubject});
  EXPECT_EQ(view.currentIndex().column(), 2);
  // The move opens the next cell's editor by itself; nothing here calls edit() again until the
  // status column.
  EXPECT_TRUE(view.Editing());
  QWidget* notes = view.indexWidget(view.currentIndex());
  ASSERT_NE(notes, nullptr);
  QTest::keyClick(notes, Qt::Key_Return);  // a new line in the notes
  EXPECT_EQ(view.currentIndex().column(), 2);
  // Return belongs to the text in this editor, so Tab is the way out. It still counts as a
  // finished edit and puts tdNotes into the recorded sequence.
  QTest::keyClick(notes, Qt::Key_Tab);
  EXPECT_EQ(view.currentIndex().column(), 3);

  // Priority: a combo box of the priority texts.
  auto* combo = qobject_cast<QComboBox*>(view.indexWidget(view.currentIndex()));
  ASSERT_NE(combo, nullptr);
  ASSERT_EQ(combo->count(), 5);
  EXPECT_EQ(combo->itemText(4), "Sehr hoch");
  // The entries rise with the priority: normal stands at 2 and the highest at 4.
  EXPECT_EQ(combo->currentIndex(), 2);
  // Changes only the combo box. The item gets the value when Return commits the editor.
  combo->setCurrentIndex(4);
  QTest::keyClick(combo, Qt::Key_Return);
  EXPECT_EQ(item.Priority(), TTodoPriority::tpHighest);
  EXPECT_EQ(view.currentIndex().column(), 4);

  // Category: editable, offering the category list; then the creation
  // date: "dd.MM.yyyy", empty for no date, typed with its dots.
  combo = qobject_cast<QComboBox*>(view.indexWidget(view.currentIndex()));
  ASSERT_NE(combo, nullptr);
  EXPECT_TRUE(combo->isEditable());
  EXPECT_EQ(combo->itemText(0), QString::fromUtf8("grün"));
  // Sets the text and not an index, and the item's category is expected to be that text.
  combo->setCurrentText("rot");
  QTest::keyClick(combo, Qt::Key_Return);
  EXPECT_EQ(item.Category(), u"rot");
  auto* date = dynamic_cast<TDateField*>(view.indexWidget(view.currentIndex()));
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(date->Format(), "dd.MM.yyyy");
  EXPECT_EQ(date->LineEdit().text(), "");
  // Day and month may be typed without leading zeros although the format is "dd.MM.yyyy":
  // "2.1.2026" is read as 2 January.
  QTest::keyClicks(&date->LineEdit(), "2.1.2026");
  QTest::keyClick(&date->LineEdit(), Qt::Key_Return);
  EXPECT_EQ(item.CreationDate(), pl::EncodeDate(2026, 1, 2));
  // The due date, shown and typed over in full.
  EXPECT_EQ(view.currentIndex().column(), 6);
  date = dynamic_cast<TDateField*>(view.indexWidget(view.currentIndex()));
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(date->LineEdit().text(), "24.12.2026");
  // Nothing is selected first, unlike with the subject, so the editor itself has to let the ten
  // typed characters replace the date shown. The result is 5 January, day before month.
  QTest::keyClicks(&date->LineEdit(), "05.01.2027");
  QTest::keyClick(&date->LineEdit(), Qt::Key_Tab);
  EXPECT_EQ(item.DueDate(), pl::EncodeDate(2027, 1, 5));
  EXPECT_EQ(view.currentIndex().column(), 7);
  // One entry for each editor that was left, in column order from 1 to 6. An editor that reported
  // twice or not at all would show up here.
  EXPECT_EQ((std::vector<TTodoData>{TTodoData::tdSubject, TTodoData::tdNotes, TTodoData::tdPriority,
                                    TTodoData::tdCategory, TTodoData::tdCreationDate, TTodoData::tdDueDate}),
            edited);

  // The project column is not editable: the move from the status ends
  // there.
  view.closePersistentEditor(view.currentIndex());
  QModelIndex status = model->index(0, 10);
  view.setCurrentIndex(status);
  view.edit(status);
  combo = qobject_cast<QComboBox*>(view.indexWidget(status));
  ASSERT_NE(combo, nullptr);
  QTest::keyClick(combo, Qt::Key_Return);
  // The next column would be 11. As it takes no editor, the current cell stays at 10 and editing
  // is over.
  EXPECT_EQ(view.currentIndex().column(), 10);
  EXPECT_FALSE(view.Editing());
}

TEST_F(TodoListViewTest, TheViewPassesSelectionKeysAndTheCompleteClickToTheList)
{
  Add(u"A", TTodoPriority::tpNormal);
  Add(u"B", TTodoPriority::tpLowest);
  std::vector<std::u16string> selected;
  // The item is a pointer and may be null when nothing is selected; "-" would stand for that in
  // the record.
  fList.OnItemSelect = [&](TCustomTodoList&, TTodoItem* aItem) {
    selected.push_back(aItem ? aItem->Subject() : u"-");
  };
  int completeClicks = 0;
  fList.OnCompleteClick = [&](TCustomTodoList&, TTodoItem& aItem) {
    // The item must already carry its new state when the event arrives, so that a handler can rely
    // on Complete().
    EXPECT_TRUE(aItem.Complete());
    ++completeClicks;
  };
  // Both handlers read this variable through a reference, so setting it to false further down
  // turns them into refusals without replacing them.
  bool allow = true;
  int inserts = 0, deletes = 0;
  fList.OnItemInsert = [&](TCustomTodoList&, TTodoItem&, bool& aAllow) { ++inserts, aAllow = allow; };
  fList.OnItemDelete = [&](TCustomTodoList&, TTodoItem&, bool& aAllow) { ++deletes, aAllow = allow; };
  int keys = 0;
  TTodoListView view(fList);
  // Counts every key the view offers and claims only F2. A key left unhandled goes on to the
  // view's own treatment.
  view.OnKeyDown = [&](int aKey, Qt::KeyboardModifiers, bool& aHandled) {
    ++keys;
    aHandled = aKey == Qt::Key_F2;
  };
  view.resize(1300, 300);
  view.show();

  view.setCurrentIndex(view.model()->index(0, 1));  // sorted by priority: B first
  // ItemIndex counts in the list's order: B is in view row 0 but is item 1. Mixing up the two
  // numberings would select the wrong item.
  EXPECT_EQ(fList.ItemIndex(), 1);
  EXPECT_EQ(selected, std::vector<std::u16string>{u"B"});
  fList.SetItemIndex(0);  // the list moves the view, without a select event
  EXPECT_EQ(view.ItemAt(view.currentIndex())->Subject(), u"A");
  EXPECT_EQ(selected.size(), 1u);

  // View row 1 is A, the list's item 0. Ticking through the view's model has to map the row back
  // before it changes the item.
  EXPECT_TRUE(view.model()->setData(view.model()->index(1, 8), Qt::Checked, Qt::CheckStateRole));
  EXPECT_EQ(completeClicks, 1);
  EXPECT_TRUE(fList.Items()[0].Complete());

  // F2 is Qt's usual key to start editing, so an open editor here would mean that aHandled was
  // ignored.
  QTest::keyClick(&view, Qt::Key_F2);
  EXPECT_FALSE(view.Editing()) << "the handler took F2";
  // Insert and Delete first ask the list's events and act only with their consent: the count goes
  // from 2 to 3 and back to 2.
  QTest::keyClick(&view, Qt::Key_Insert);
  EXPECT_EQ(inserts, 1);
  EXPECT_EQ(fList.Items().Count(), 3);
  QTest::keyClick(&view, Qt::Key_Delete);
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(fList.Items().Count(), 2);
  allow = false;
  QTest::keyClick(&view, Qt::Key_Insert);
  QTest::keyClick(&view, Qt::Key_Delete);
  EXPECT_EQ(fList.Items().Count(), 2);
  // F2, then Insert and Delete twice each. The refused keys count too, since OnKeyDown is
  // independent of what the list allows.
  EXPECT_EQ(keys, 5);
}

TEST_F(TodoListViewTest, AnEditInTheViewReachesTheItemsRow)
{
  std::unique_ptr<TTaskTable> table = NewMemTaskTable();
  pl::TDataSet* data = table->NewDataSet();
  std::unique_ptr<pl::TDataSource, pl::TFreeObject> source(pl::Create<pl::TDataSource>(nullptr));
  source->SetDataSet(data);
  TDBTodoList list;
  // The field mapping and the source are in place before the table is opened, so the list can fill
  // itself when that happens.
  list.SetTodoFields(TTodoFields::TaskTable());
  list.SetDataSource(source.get());
  data->Open();
  TTodoListView view(list);
  list.AddItem();
  list.AddItem();
  // One Post follows two inserts, yet both records are looked up by key below, so the first must
  // not depend on this call.
  data->Post();
  ASSERT_EQ(view.model()->rowCount(), 2);
  // Takes the item's position in the list and finds its cell in the view, whichever row the
  // sorting has given it.
  QModelIndex subject = view.ViewIndex(1, 1);
  EXPECT_TRUE(view.model()->setData(subject, QString("im Raster")));
  ASSERT_TRUE(data->Locate(u"key", pl::Variant(list.Items()[1].DBKey()), pl::loNone));
  EXPECT_EQ(data->FieldByName(u"subject")->GetAsString(), u"im Raster");
  // The neighbouring record must still be empty, which shows that the edit went to the right row.
  // This also leaves the table on item 0, so the next edit of item 1 cannot rely on the current
  // record.
  ASSERT_TRUE(data->Locate(u"key", pl::Variant(list.Items()[0].DBKey()), pl::loNone));
  EXPECT_EQ(data->FieldByName(u"subject")->GetAsString(), u"");

  // An error of the table is shown, not thrown through Qt's event loop;
  // the item keeps the new value.
  {
    TScriptedDialogs dialogs;
    // The answer is prepared beforehand because the message appears, and has to be answered,
    // inside the setData call.
    dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
    // Makes the table refuse every record while the hook is set.
    data->BeforePost = [](pl::TDataSet*) { throw pl::EDatabaseError(u"Schl\u00FCsselverletzung."); };
    EXPECT_TRUE(view.model()->setData(subject, QString("abgelehnt")));
    EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{u"Schl\u00FCsselverletzung."});
    EXPECT_EQ(list.Items()[1].Subject(), u"abgelehnt");
    data->BeforePost = nullptr;
    // Drops the record edit that the refused post left pending. The hook is removed first so that
    // later posts go through again.
    data->Cancel();
  }

  // A reload rebuilds the rows of the view.
  data->Close();
  EXPECT_EQ(view.model()->rowCount(), 0);
  data->Open();
  EXPECT_EQ(view.model()->rowCount(), 2);
  // The current record's item is the list's and the view's current item.
  EXPECT_EQ(list.ItemIndex(), 0);
  EXPECT_EQ(view.ItemAt(view.currentIndex()), &list.Items()[0]);
  // Now the table leads: moving its current record has to carry the list's and the view's current
  // item along.
  data->Last();
  EXPECT_EQ(view.ItemAt(view.currentIndex()), &list.Items()[1]);
  list.SetDataSource(nullptr);
}

}  // namespace
}  // namespace TodoListView_test
}  // namespace tasklore::test
