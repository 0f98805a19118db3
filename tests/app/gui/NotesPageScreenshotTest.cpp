// The notes work page of the main window on the real engine, with the
// ribbon on "Notizen": the group box, the grid with the chosen group's
// notes (newest first, the current one marked) and the editor showing the
// current note. The screenshot is kept for review; the pixels show the
// grid's rows with text, the current row marked, and the editor's text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QStackedWidget>

#include "app/MainNotes.h"
#include "app/MainRibbon.h"
#include "app/NotesPage.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/controls/DBGrid.h"
#include "app/controls/DBMemo.h"
#include "app/tasklist/TodoListView.h"
#include "app/controls/DBSyntaxMemo.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DateTime.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "tests/app/gui/GuiTest.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace NotesPageScreenshot_test {
namespace {

namespace pl = quill::platform;

class NotesPageScreenshot : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    std::filesystem::create_directories(TempDir() / "programm");
    SetProgramFolder(pl::Utf8ToUtf16((TempDir() / "programm").string()));
  }
  void TearDown() override
  {
    if (fWindow)
      fWindow->close();
    fNotes.reset();
    fRibbon.reset();
    fCommands.reset();
    qApp->setStyleSheet(QString());
    fWindow.reset();
    fData.reset();
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }

  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
  std::unique_ptr<TTaskCommands> fCommands;
  std::unique_ptr<TMainRibbon> fRibbon;
  std::unique_ptr<TMainNotes> fNotes;
};

TEST_F(NotesPageScreenshot, TheChosenGroupsNotesBesideTheEditor)
{
  // A stored width of the note grid, and a window wider than at first.
  const std::filesystem::path data = TempDir() / "xdg" / "pelk" / "pelk.tasklore";
  std::filesystem::create_directories(data);
  const std::u16string ini = pl::Utf8ToUtf16((data / "tasklore.ini").string());
  WriteIniString(u"Notizen", u"Grid_breite", u"260", ini);
  fData = std::make_unique<TdmMain>();
  fWindow = std::make_unique<TfrmMain>(*fData);
  fCommands = std::make_unique<TTaskCommands>(*fWindow);
  auto* selection = new TTaskFilterPage(*fWindow, fWindow.get());
  fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *selection);
  fNotes = std::make_unique<TMainNotes>(*fWindow, *fRibbon);
  fWindow->FormCreate();
  ASSERT_TRUE(fWindow->DatabaseOpen());

  quill::TqvTable& groups = fData->TableGruppe();
  groups.Append();
  groups.FieldByName(u"Gruppe")->SetAsString(u"Projekte");
  groups.Post();
  quill::TqvTable& notes = fData->TableNotes();
  const char16_t* const rows[][2] = {{u"Ideen", u"Garten umgraben\nBeet planen"},
                                     {u"Einkauf", u"Milch\nBrot\nÄpfel"},
                                     {u"Telefonate", u"Herr Krüger\nFrau Sommer"}};
  pl::TDateTime date = pl::EncodeDate(2026, 12, 1);
  for (const auto& row : rows) {
    notes.Append();
    notes.FieldByName(u"Titel")->SetAsString(row[0]);
    notes.FieldByName(u"Gruppe")->SetAsString(u"Projekte");
    notes.FieldByName(u"Datum")->SetAsDateTime(date += 1);
    notes.FieldByName(u"Notiz")->SetAsString(row[1]);
    notes.Post();
  }
  TNotesPage& page = fNotes->Page();
  page.FillGroupCombo();
  page.cboGruppe().setCurrentIndex(1);
  page.cboGruppeChange();
  fRibbon->Ribbon().SetActivePage(3);

  TfrmMain& window = *fWindow;
  window.resize(1100, 720);
  ShowAndWait(window);
  ASSERT_EQ(fRibbon->WorkBench().currentWidget(), &page);
  TDBGrid& grid = page.NotesGrid();
  EXPECT_EQ(grid.width(), 260);
  ASSERT_EQ(grid.RowCount(), 3);
  EXPECT_EQ(grid.CellText(0, 0), QStringLiteral("Telefonate"));
  EXPECT_EQ(grid.CurrentRow(), 0);
  EXPECT_EQ(page.MemoNotiz().text(), QStringLiteral("Herr Krüger\nFrau Sommer"));
  QImage image = Screenshot(window, QStringLiteral("mainwindow_notes"));

  // Each row's title cell shows text; the current row is marked: its
  // background differs from the rows below.
  const QPoint origin = grid.viewport()->mapTo(&window, QPoint(0, 0));
  auto cell = [&](int aRow) { return grid.visualRect(grid.model()->index(aRow, 0)).translated(origin); };
  for (int row = 0; row < 3; ++row)
    EXPECT_GT(CountOtherPixels(image, cell(row), image.pixelColor(cell(row).right() - 2, cell(row).center().y())), 20)
        << row;
  const QColor marked = image.pixelColor(cell(0).right() - 2, cell(0).center().y());
  EXPECT_NE(marked, image.pixelColor(cell(1).right() - 2, cell(1).center().y()));
  EXPECT_NE(marked, image.pixelColor(cell(2).right() - 2, cell(2).center().y()));

  // The editor shows the note's text.
  TDBSyntaxMemo& memo = page.MemoNotiz();
  // The first two lines from the text's left edge (past the gutter), not
  // as far as the right margin's line.
  const int left = static_cast<int>(memo.SendScintilla(QsciScintillaBase::SCI_POINTXFROMPOSITION, 0, 0L));
  QRect text(memo.viewport()->mapTo(&window, QPoint(left, 0)), QSize(150, 2 * memo.textHeight(0)));
  EXPECT_GT(CountOtherPixels(image, text, memo.paper()), 50);

  // Back on "Aufgaben": the task list with the details editor below it.
  fRibbon->Ribbon().SetActivePage(0);
  ShowAndWait(window);
  Screenshot(window, QStringLiteral("mainwindow_tasks_beside_notes"));
  QWidget& list = window.todolist1();
  QWidget& details = fCommands->MemoDetails();
  ASSERT_TRUE(details.isVisible());
  EXPECT_GE(details.mapTo(&window, QPoint(0, 0)).y(), list.mapTo(&window, QPoint(0, list.height())).y());
  EXPECT_FALSE(page.isVisible());
}

}  // namespace
}  // namespace NotesPageScreenshot_test
}  // namespace tasklore::test
