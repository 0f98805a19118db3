// The note-options dialog: it shows the stored options, previews every
// change on the editor, switches the three pickers together, saves, and a
// cancel leaves the editor exactly as it was.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/NotizOptionen.h"
#include "app/controls/ColorPicker.h"
#include "app/controls/SyntaxMemo.h"
#include "app/vNotizOptionen.h"
#include "platform/SysUtils.h"
#include "tests/app/support/MemoState.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace vNotizOptionen_test {
namespace {

namespace pl = quill::platform;
using test::TMemoState;

// Every test starts with the ini file, the options object and the editor in agreement. A later
// difference between them therefore comes from the dialog.
class NotizOptionenDialogTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    // Must run first, as the next line already needs the temporary directory.
    TempDirTest::SetUp();
    fOptions = std::make_unique<TNotizOptionen>(pl::Utf8ToUtf16((TempDir() / "tasklore.ini").string()));
    fOptions->RandCol = 60;
    // The colour has red in its lowest byte, so 0x0000C0 is the same as QColor(0xC0, 0, 0), which
    // the dialog is expected to show.
    fOptions->RandFarbe = 0x0000C0;
    fOptions->ActiveLine = true;
    fOptions->ShowLineMarker = false;
    // Written to disk so that a second options object can read back what is stored, apart from
    // what fOptions holds in memory.
    fOptions->SaveNoteOptions();
    fMemo.setText(QStringLiteral("eins\nzwei\ndrei\n"));
    // Lines count from 0, so the cursor is in "zwei". The line marker is later expected on this
    // line, as {1}.
    fMemo.setCursorPosition(1, 0);
    fOptions->ApplyNoteOptions(fMemo);
  }

  // Clicks the middle of a cell of a picker's selection area; answers its
  // colour.
  static QColor ClickCell(TColorPicker& aPicker, size_t aCell)
  {
    // Copied before the click, so the answer is the colour that was offered at that moment. at()
    // throws if the current style has no such cell.
    const TColorPicker::TCell cell = aPicker.Cells().at(aCell);
    QTest::mouseClick(&aPicker.SelectionArea(), Qt::LeftButton, {}, cell.Rect.center());
    return cell.Color;
  }

  // A pointer, because the file's path is known only once SetUp has the temporary directory.
  std::unique_ptr<TNotizOptionen> fOptions;
  TSyntaxMemo fMemo;
};

TEST_F(NotizOptionenDialogTest, ShowsTheStoredOptionsAndPreviewsEveryChange)
{
  TMemoState before = TMemoState::Of(fMemo);
  TfrmNotizOptionen dialog(*fOptions, fMemo);
  dialog.resize(900, 500);
  EXPECT_EQ(dialog.RandCol().value(), 60);
  EXPECT_TRUE(dialog.RandAnzeigen().isChecked());
  EXPECT_EQ(dialog.RandFarbe().SelectedColor(), QColor(0xC0, 0, 0));
  EXPECT_TRUE(dialog.AktiveZeile().isChecked());
  // SetUp does not set this colour or the next one, so both values come from TNotizOptionen
  // itself.
  EXPECT_EQ(dialog.Hintergrund().SelectedColor(), ToQColor(12419407));
  EXPECT_EQ(dialog.Schriftfarbe().SelectedColor(), ToQColor(14806254));
  EXPECT_FALSE(dialog.Zeilenmarkierung().isChecked());
  EXPECT_EQ(TMemoState::Of(fMemo), before);  // opening changes nothing
  EXPECT_EQ(dialog.Speichern().text(), QStringLiteral("Speichern"));
  EXPECT_EQ(dialog.Abbrechen().text(), QStringLiteral("&Abbrechen"));

  // From here on each control is changed and the editor checked straight away, without saving: the
  // preview must not wait for a button.
  dialog.RandCol().setValue(30);
  EXPECT_EQ(fMemo.edgeColumn(), 30);
  dialog.RandAnzeigen().setChecked(false);
  EXPECT_EQ(fMemo.edgeMode(), QsciScintilla::EdgeNone);
  dialog.AktiveZeile().setChecked(false);
  EXPECT_EQ(TMemoState::Of(fMemo).CaretLineVisible, 0);
  dialog.Zeilenmarkierung().setChecked(true);
  EXPECT_EQ(TMemoState::Of(fMemo).MarkerLines, std::vector<int>{1});
  // The cells are clicked by their position, so the dialog is shown and its events are processed
  // first to give the pickers their final layout.
  dialog.show();
  QApplication::processEvents();
  // Only the palette with 48 cells and the cube with 216 have a cell 20; the list ends at 15. The
  // dialog therefore has to open in one of those two styles.
  QColor picked = ClickCell(dialog.RandFarbe(), 20);
  EXPECT_EQ(dialog.RandFarbe().SelectedColor(), picked);
  EXPECT_EQ(fMemo.edgeColor(), picked);
  picked = ClickCell(dialog.Hintergrund(), 7);
  EXPECT_EQ(TMemoState::Of(fMemo).CaretLineBack, ToTColor(picked));
  picked = ClickCell(dialog.Schriftfarbe(), 0);
  EXPECT_EQ(TMemoState::Of(fMemo).TextColour, ToTColor(picked));
  // Nothing was stored.
  TNotizOptionen stored(fOptions->IniFileName());
  stored.LoadNoteOptions();
  // The file still says 60 although the editor was previewing 30.
  EXPECT_EQ(stored.RandCol, 60);
}

TEST_F(NotizOptionenDialogTest, AnyPickersHeaderSwitchesAllThree)
{
  TfrmNotizOptionen dialog(*fOptions, fMemo);
  TColorPicker* pickers[] = {&dialog.RandFarbe(), &dialog.Hintergrund(), &dialog.Schriftfarbe()};
  // The position is both the header button's number and the value of the style, which is why the
  // loop below can cast one to the other.
  const QString names[] = {"Liste", "Palette", "Würfel", "Spektrum"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(pickers[0]->HeaderButton(i).text(), names[i]);
  // The order 3, 0, 2, 1 makes every click after the first a real change, also from one picker to
  // the next, which goes from 1 to 3. No picker can pass just by keeping its old style.
  for (int picker = 0; picker < 3; ++picker)
    for (int style : {3, 0, 2, 1}) {
      QTest::mouseClick(&pickers[picker]->HeaderButton(style), Qt::LeftButton);
      for (TColorPicker* each : pickers) {
        EXPECT_EQ(each->SelectionStyle(), static_cast<TColorSelectionStyle>(style));
        EXPECT_TRUE(each->HeaderButton(style).isChecked());
      }
    }
  // The offers of each style.
  pickers[0]->SetSelectionStyle(TColorSelectionStyle::csList);
  EXPECT_EQ(pickers[0]->Cells().size(), 16u);
  EXPECT_EQ(pickers[0]->Cells()[9].Name, QStringLiteral("Rot"));
  pickers[0]->SetSelectionStyle(TColorSelectionStyle::csPalette);
  EXPECT_EQ(pickers[0]->Cells().size(), 48u);
  pickers[0]->SetSelectionStyle(TColorSelectionStyle::csCube);
  EXPECT_EQ(pickers[0]->Cells().size(), 216u);
  pickers[0]->SetSelectionStyle(TColorSelectionStyle::csSpectrum);
  // The spectrum is continuous and has no cells. Its colour follows from the point and the size of
  // the area, so ColorAt is checked against SpectrumColor for the same two values.
  EXPECT_TRUE(pickers[0]->Cells().empty());
  QSize area = pickers[0]->SelectionArea().size();
  QPoint point(area.width() / 3, area.height() / 2);
  EXPECT_EQ(pickers[0]->ColorAt(point), SpectrumColor(point, area));
  QTest::mouseClick(&pickers[0]->SelectionArea(), Qt::LeftButton, {}, point);
  EXPECT_EQ(pickers[0]->SelectedColor(), SpectrumColor(point, area));
  EXPECT_EQ(fMemo.edgeColor(), SpectrumColor(point, area));
}

TEST_F(NotizOptionenDialogTest, SaveStoresAndCancelRestoresTheEditorExactly)
{
  TMemoState before = TMemoState::Of(fMemo);
  // Cancel after changing everything the dialog can change.
  QTimer::singleShot(0, [] {
    auto* dialog = dynamic_cast<TfrmNotizOptionen*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->RandCol().setValue(12);
    dialog->RandAnzeigen().setChecked(false);
    dialog->AktiveZeile().setChecked(false);
    dialog->Zeilenmarkierung().setChecked(true);
    dialog->RandFarbe().SetSelectedColor(Qt::red);
    dialog->SetSelectionStyle(TColorSelectionStyle::csCube);
    dialog->Abbrechen().click();
  });
  RunNoteOptionsDialog(*fOptions, fMemo);
  // Compares the whole recorded editor state and not single settings, so any preview that
  // cancelling fails to undo shows up.
  EXPECT_EQ(TMemoState::Of(fMemo), before);
  EXPECT_EQ(fOptions->RandCol, 60);

  // Save: the file, the object and the editor hold the dialog's values.
  QTimer::singleShot(0, [] {
    auto* dialog = dynamic_cast<TfrmNotizOptionen*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->RandCol().setValue(44);
    dialog->Zeilenmarkierung().setChecked(true);
    dialog->Speichern().click();
  });
  RunNoteOptionsDialog(*fOptions, fMemo);
  EXPECT_EQ(fOptions->RandCol, 44);
  EXPECT_TRUE(fOptions->ShowLineMarker);
  TNotizOptionen stored(fOptions->IniFileName());
  stored.LoadNoteOptions();
  EXPECT_EQ(stored.RandCol, 44);
  EXPECT_TRUE(stored.ShowLineMarker);
  // A colour nobody touched has to survive the way through the picker and the file unchanged.
  EXPECT_EQ(stored.RandFarbe, 0x0000C0);
  EXPECT_EQ(fMemo.edgeColumn(), 44);
  EXPECT_EQ(TMemoState::Of(fMemo).MarkerLines, std::vector<int>{1});
}

}  // namespace
}  // namespace vNotizOptionen_test
}  // namespace tasklore
