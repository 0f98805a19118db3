// The task-list control on screen: a list at 40, 75 and 95 % progress (and
// one task at 0 % without notes) in preview mode and with the notes column.
// The screenshots are kept for review; the pixels show the three progress
// colours, the bar's length in its steps, and the preview lines.
#include <gtest/gtest.h>

#include <QPalette>

#include "app/tasklist/TodoListView.h"
#include "platform/DateTime.h"
#include "tests/app/gui/GuiTest.h"

namespace tasklore::test {
namespace TodoListScreenshot_test {
namespace {

namespace pl = quill::platform;

class TodoListScreenshot : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Add(u"Angebot schreiben", TTodoPriority::tpHigh, 40, u"Preise mit dem Einkauf abstimmen\r\n");
    Add(u"Rechnung pr\u00FCfen", TTodoPriority::tpNormal, 75, u"Betrag und Skonto kontrollieren\r\n");
    Add(u"Server umziehen", TTodoPriority::tpHighest, 95, u"Wartungsfenster am Samstag\r\n");
    Add(u"Ohne Notizen", TTodoPriority::tpLow, 0, u"");
  }

  void Add(const char16_t* aSubject, TTodoPriority aPriority, TCompletion aCompletion, const char16_t* aNotes)
  {
    TTodoItem& item = fList.Items().Add();
    item.SetSubject(aSubject);
    item.SetPriority(aPriority);
    item.SetCompletion(aCompletion);
    item.SetNotesText(aNotes);
    item.SetCategory(u"gr\u00FCn");
    item.SetCreationDate(pl::EncodeDate(2026, 12, 1));
    item.SetDueDate(pl::EncodeDate(2026, 12, 18));
    item.SetStatus(aCompletion > 0 ? TTodoStatus::tsInProgress : TTodoStatus::tsNotStarted);
    item.SetComplete(aCompletion >= 95);
  }

  // The cell's rectangle in the view widget's (and its grab's) coordinates,
  // the first 22 pixels of the row.
  QRect CellRect(TTodoListView& aView, int aItem, int aColumn)
  {
    QRect rect = aView.visualRect(aView.ViewIndex(aItem, aColumn));
    rect.setHeight(TTodoListView::kRowHeight);
    return rect.translated(aView.viewport()->mapTo(&aView, QPoint(0, 0)));
  }

  // The runs of the bar's colour on the cell's middle line: the filled
  // segments.
  static int Segments(const QImage& aImage, const QRect& aCell, const QColor& aColour)
  {
    int runs = 0;
    bool inRun = false;
    for (int x = aCell.left(); x <= aCell.right(); ++x) {
      bool hit = aImage.pixel(x, aCell.center().y()) == aColour.rgb();
      runs += hit && !inRun;
      inRun = hit;
    }
    return runs;
  }

  TTodoList fList;
};

TEST_F(TodoListScreenshot, ProgressColoursAndPreviewLines)
{
  TTodoListView view(fList);
  view.RemoveNotesColumn();
  view.SetPreview(true);
  view.SetPreviewHeight(32);
  view.resize(1200, 260);
  ShowAndWait(view);
  QImage image = Screenshot(view, QStringLiteral("todolist-preview"));

  const int progress = view.Model().ColumnOf(TTodoData::tdCompletion);
  ASSERT_GE(progress, 0);
  const QColor colours[] = {TTodoItemDelegate::kProgressNormal, TTodoItemDelegate::kProgressLevel1,
                            TTodoItemDelegate::kProgressLevel2};
  struct TCase {
    int Item;
    int Colour;  // index into colours, -1 for none
    int Tenths;  // filled segments
  };
  const TCase cases[] = {{0, 0, 4}, {1, 1, 8}, {2, 2, 10}, {3, -1, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Item);
    QRect cell = CellRect(view, c.Item, progress);
    for (int k = 0; k < 3; ++k) {
      int count = CountPixels(image, cell, colours[k]);
      if (k == c.Colour)
        EXPECT_GT(count, 50) << "colour " << k;
      else
        EXPECT_EQ(count, 0) << "colour " << k;
    }
    if (c.Colour >= 0)
      EXPECT_EQ(Segments(image, cell, colours[c.Colour]), c.Tenths);
  }

  // Each task with notes has a preview line under its row; the task
  // without notes has an empty one.
  const QColor base = view.palette().color(QPalette::Base);
  for (int item = 0; item < 4; ++item) {
    SCOPED_TRACE(item);
    QRect row = CellRect(view, item, 1);
    QRect preview(row.left(), row.top() + TTodoListView::kRowHeight + 2, 400, 30);
    int ink = CountOtherPixels(image, preview, base);
    if (item < 3)
      EXPECT_GT(ink, 30);
    else
      EXPECT_EQ(ink, 0);
  }

  // A selected task's preview line is highlighted with its row.
  view.setCurrentIndex(view.ViewIndex(1, 1));
  image = Screenshot(view, QStringLiteral("todolist-preview-selected"));
  const QColor highlight = view.palette().color(QPalette::Active, QPalette::Highlight);
  QRect row = CellRect(view, 1, 1);
  QRect preview(row.left(), row.top() + TTodoListView::kRowHeight, 300, 32);
  EXPECT_GT(CountPixels(image, preview, highlight), 300 * 32 / 2);
  EXPECT_GT(CountPixels(image, row, highlight), row.width() * row.height() / 2);
}

TEST_F(TodoListScreenshot, ColumnsWithTheNotesColumn)
{
  TTodoListView view(fList);
  view.resize(1300, 160);
  ShowAndWait(view);
  QImage image = Screenshot(view, QStringLiteral("todolist-columns"));
  // Rows are 22 pixels high: the four rows fit in 88 pixels below the
  // header, and each row's bar has its colour.
  const int progress = view.Model().ColumnOf(TTodoData::tdCompletion);
  const int rows = view.ViewIndex(1, 0).row() - view.ViewIndex(0, 0).row();
  EXPECT_EQ(CellRect(view, 1, progress).top() - CellRect(view, 0, progress).top(), 22 * rows);
  EXPECT_GT(CountPixels(image, CellRect(view, 0, progress), TTodoItemDelegate::kProgressNormal), 20);
  EXPECT_GT(CountPixels(image, CellRect(view, 1, progress), TTodoItemDelegate::kProgressLevel1), 20);
  EXPECT_GT(CountPixels(image, CellRect(view, 2, progress), TTodoItemDelegate::kProgressLevel2), 20);
  // The notes column shows the first line of the notes.
  QRect notes = CellRect(view, 0, 2);
  EXPECT_GT(CountOtherPixels(image, notes, view.palette().color(QPalette::Base)), 20);
}

}  // namespace
}  // namespace TodoListScreenshot_test
}  // namespace tasklore::test
