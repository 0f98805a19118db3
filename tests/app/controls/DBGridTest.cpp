// The data-aware grid on the "Notizen" layout: its rows follow the dataset
// (opening, posting, deleting, closing), its current row follows the
// dataset and a chosen row moves the dataset, an edit redraws only the
// current row, and the column-state text survives a round trip while a
// damaged one changes nothing it cannot read.
#include <gtest/gtest.h>

#include <QHeaderView>

#include "app/controls/DBGrid.h"
#include "platform/DbFields.h"
#include "tests/app/support/NotesTable.h"

namespace tasklore {
namespace DBGrid_test {
namespace {

namespace pl = quill::platform;

class DBGridTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    for (const char16_t* title : {u"A", u"B", u"C"})
      fNotes.AddNote(title, u"");
    fGrid.AddColumn(u"Titel", QStringLiteral("Titel"), 120);
    fGrid.AddColumn(u"Gruppe", QStringLiteral("Gruppe"), 80);
    fGrid.SetDataSource(fNotes.Source());
  }
  void TearDown() override { fGrid.SetDataSource(nullptr); }
  QString Titel() { return QString::fromStdU16String(fNotes.Data().FieldByName(u"Titel")->GetAsString()); }
  std::vector<QString> Column(int aColumn) const
  {
    std::vector<QString> cells;
    for (int row = 0; row < fGrid.RowCount(); ++row)
      cells.push_back(fGrid.CellText(row, aColumn));
    return cells;
  }

  test::TNotesTable fNotes;
  TDBGrid fGrid;
};

TEST_F(DBGridTest, RowsAndTheCurrentRowFollowTheDataset)
{
  EXPECT_EQ(fGrid.RowCount(), 0);  // closed
  fNotes.Data().Open();
  EXPECT_EQ(Column(0), (std::vector<QString>{"A", "B", "C"}));
  EXPECT_EQ(Column(1), (std::vector<QString>{"Allgemein", "Allgemein", "Allgemein"}));
  EXPECT_EQ(fGrid.CurrentRow(), 0);
  EXPECT_EQ(fGrid.model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Gruppe"));

  // The dataset moves: the grid's row follows; a chosen row moves it.
  fNotes.Data().Last();
  EXPECT_EQ(fGrid.CurrentRow(), 2);
  EXPECT_EQ(fGrid.selectionModel()->selectedRows().value(0).row(), 2);
  fGrid.SelectRow(1);
  EXPECT_EQ(Titel(), QStringLiteral("B"));
  fGrid.selectRow(0);  // as a click does
  EXPECT_EQ(Titel(), QStringLiteral("A"));

  // Reading the rows neither moves the dataset nor runs its scroll events.
  int scrolls = 0;
  fNotes.Data().BeforeScroll = [&scrolls](pl::TDataSet*) { ++scrolls; };
  fNotes.Data().Next();
  EXPECT_EQ(scrolls, 1);
  fGrid.RefreshRows();
  EXPECT_EQ(scrolls, 1);
  EXPECT_EQ(Titel(), QStringLiteral("B"));
  EXPECT_EQ(fGrid.CurrentRow(), 1);
  fNotes.Data().BeforeScroll = nullptr;

  // An edit redraws the current row; its post and a delete read the rows.
  fNotes.Data().Edit();
  fNotes.Data().FieldByName(u"Titel")->SetAsString(u"B2");
  EXPECT_EQ(fGrid.CellText(1, 0), QStringLiteral("B2"));
  fNotes.Data().Post();
  fNotes.Data().Append();
  fNotes.Data().FieldByName(u"Titel")->SetAsString(u"D");
  EXPECT_EQ(fGrid.RowCount(), 3);  // not yet
  fNotes.Data().Post();
  EXPECT_EQ(Column(0), (std::vector<QString>{"A", "B2", "C", "D"}));
  EXPECT_EQ(fGrid.CurrentRow(), 3);
  fNotes.Data().First();
  fNotes.Data().Delete();
  EXPECT_EQ(Column(0), (std::vector<QString>{"B2", "C", "D"}));
  EXPECT_EQ(fGrid.CurrentRow(), 0);
  fNotes.Data().Close();
  EXPECT_EQ(fGrid.RowCount(), 0);
  EXPECT_EQ(fGrid.CurrentRow(), -1);
}

TEST_F(DBGridTest, ColumnStateText)
{
  QHeaderView* header = fGrid.horizontalHeader();
  EXPECT_EQ(fGrid.ColumnState(), u"Titel=120;Gruppe=80");
  fGrid.ApplyColumnState(u"Gruppe=60;Titel=200");
  EXPECT_EQ(header->logicalIndex(0), 1);
  EXPECT_EQ(header->sectionSize(0), 200);
  EXPECT_EQ(header->sectionSize(1), 60);
  EXPECT_EQ(fGrid.ColumnState(), u"Gruppe=60;Titel=200");

  // What cannot be read is skipped: unknown fields, no number, widths out
  // of range, repeated fields, entries without "=".
  for (std::u16string_view damaged : {u"Notiz=50", u"Titel=breit", u"Titel=0;Gruppe=99999", u"Gruppe=70;Gruppe=10",
                                      u";;=5;Titel", u""}) {
    SCOPED_TRACE(std::string(damaged.begin(), damaged.end()));
    fGrid.ApplyColumnState(u"Gruppe=60;Titel=200");
    fGrid.ApplyColumnState(damaged);
    const std::u16string state = fGrid.ColumnState();
    if (damaged == u"Gruppe=70;Gruppe=10")
      EXPECT_EQ(state, u"Gruppe=70;Titel=200");
    else
      EXPECT_EQ(state, u"Gruppe=60;Titel=200");
  }
  // Names ignore case; a column the text leaves out keeps its place after
  // those it names.
  fGrid.ApplyColumnState(u"titel=90");
  EXPECT_EQ(fGrid.ColumnState(), u"Titel=90;Gruppe=60");
}

}  // namespace
}  // namespace DBGrid_test
}  // namespace tasklore
