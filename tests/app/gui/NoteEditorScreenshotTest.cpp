// The note editor and its options on screen: the editor with its right
// margin, active line and line marker under several highlighters (margin
// and active-line colours found in the pixels where they belong), the
// options dialog in each colour-picker style, and the caret position in the
// status-bar panel after the caret moved.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/NotizOptionen.h"
#include "app/controls/ColorPicker.h"
#include "app/controls/SyntaxMemo.h"
#include "app/vNotizOptionen.h"
#include "platform/SysUtils.h"
#include "tests/app/gui/GuiTest.h"

namespace tasklore::test {
namespace NoteEditorScreenshot_test {
namespace {

namespace pl = quill::platform;

const QColor kEdge(0xC0, 0x20, 0x30);
const QColor kLineBack = ToQColor(TNotizOptionen::kDefaultActiveLineHGFarbe);
const QColor kLineText = ToQColor(TNotizOptionen::kDefaultActiveLineVGFarbe);

const char* const kSamples[][2] = {
    {"Keins", "Einkauf am Samstag\nMilch, Brot, Kaffee und noch etwas Obst\nBank: Überweisung prüfen\n"},
    {"Pascal", "procedure Hallo;\nbegin\n  WriteLn('Hallo Welt'); { Gruß }\nend;\n"},
    {"SQL", "SELECT Titel, Datum\nFROM Notizen WHERE Gruppe = 'Allgemein'\nORDER BY Datum DESC;\n"},
    {"Basic", "Dim Summe As Integer\nFor i = 1 To 10: Summe = Summe + i: Next ' Schleife\nPrint \"Fertig\"\n"}};

// The rectangle of a document line in the memo's own coordinates, right of
// the margins.
QRect LineRect(TSyntaxMemo& aMemo, int aLine)
{
  long pos = aMemo.SendScintilla(QsciScintilla::SCI_POSITIONFROMLINE, static_cast<unsigned long>(aLine));
  int y = static_cast<int>(aMemo.SendScintilla(QsciScintilla::SCI_POINTYFROMPOSITION, 0UL, pos));
  int height =
      static_cast<int>(aMemo.SendScintilla(QsciScintilla::SCI_TEXTHEIGHT, static_cast<unsigned long>(aLine)));
  int left = 0;
  for (int margin = 0; margin < 5; ++margin)
    left += aMemo.marginWidth(margin);
  QPoint origin = aMemo.viewport()->mapTo(&aMemo, QPoint(left, y));
  return QRect(origin, QSize(aMemo.viewport()->width() - left, height));
}

TEST(NoteEditorScreenshot, MarginAndActiveLineInSeveralHighlighters)
{
  for (const auto& sample : kSamples) {
    SCOPED_TRACE(sample[0]);
    TSyntaxMemo memo;
    memo.resize(640, 240);
    memo.SetHighlighter(pl::Utf8ToUtf16(sample[0]));
    memo.setText(QString::fromUtf8(sample[1]));
    memo.SetRightMargin(40);
    memo.SetRightMarginVisible(true);
    memo.SetRightMarginColor(kEdge);
    memo.SetActiveLineHighlight(true);
    memo.SetActiveLineBackground(kLineBack);
    memo.SetActiveLineForeground(kLineText);
    memo.SetShowLineMarker(true);
    memo.setCaretWidth(0);  // no blinking caret in the pixels
    memo.setCursorPosition(1, 3);
    ShowAndWait(memo);
    QImage image = Screenshot(memo, QStringLiteral("note_editor_%1").arg(sample[0]));

    // The margin: one column of its colour over the text area's height,
    // at column 40.
    QRect text = LineRect(memo, 0);
    int bestX = -1;
    int bestCount = 0;
    for (int x = text.left(); x < text.right(); ++x) {
      int count = CountPixels(image, QRect(x, 0, 1, image.height()), kEdge);
      if (count > bestCount) {
        bestCount = count;
        bestX = x;
      }
    }
    // The column counts characters of the fixed-pitch font.
    long columns = memo.SendScintilla(QsciScintilla::SCI_TEXTWIDTH,
                                      static_cast<unsigned long>(QsciScintilla::STYLE_DEFAULT), QByteArray(40, 'n').constData());
    EXPECT_NEAR(bestX, text.left() + columns, 3);
    EXPECT_GE(bestCount, memo.viewport()->height() * 8 / 10);

    // The caret's line has the background, its neighbours do not; the text
    // on it is drawn in the active line's text colour.
    QRect active = LineRect(memo, 1);
    QRect before = LineRect(memo, 0);
    EXPECT_GE(CountPixels(image, active, kLineBack), active.width() * active.height() / 2);
    EXPECT_EQ(CountPixels(image, before, kLineBack), 0);
    EXPECT_GT(CountPixels(image, active, kLineText), 5);
    EXPECT_EQ(CountPixels(image, before, kLineText), 0);
    // The marker in the gutter, on the caret's line only.
    QRect gutter(memo.viewport()->mapTo(&memo, QPoint(0, 0)).x(), active.top(), TSyntaxMemo::kGutterWidth,
                 active.height());
    EXPECT_GT(CountPixels(image, gutter, TSyntaxMemo::LineMarkerColor()), 10);
    EXPECT_EQ(CountPixels(image, gutter.translated(0, -active.height()), TSyntaxMemo::LineMarkerColor()), 0);
  }
}

TEST(NoteEditorScreenshot, OptionsDialogInEachPickerStyle)
{
  QTemporaryDir dir;
  TNotizOptionen options(pl::Utf8ToUtf16(dir.filePath(QStringLiteral("tasklore.ini")).toStdString()));
  TSyntaxMemo memo;
  TfrmNotizOptionen dialog(options, memo);
  dialog.resize(900, 520);
  ShowAndWait(dialog);
  TColorPicker* pickers[] = {&dialog.RandFarbe(), &dialog.Hintergrund(), &dialog.Schriftfarbe()};
  for (int style = 0; style < 4; ++style) {
    QTest::mouseClick(&pickers[style % 3]->HeaderButton(style), Qt::LeftButton);
    QString name = QString::fromUtf16(TColorPicker::kStyleNames[style]);
    SCOPED_TRACE(name.toStdString());
    QImage image = Screenshot(dialog, QStringLiteral("note_options_%1").arg(style));
    for (TColorPicker* picker : pickers) {
      QWidget& area = picker->SelectionArea();
      QRect areaRect(area.mapTo(&dialog, QPoint(0, 0)), area.size());
      if (style == 3) {
        // The spectrum: the colours the picker answers for its points.
        for (QPoint point : {QPoint(10, 10), QPoint(area.width() / 2, area.height() / 2),
                             QPoint(area.width() - 20, area.height() - 20)}) {
          EXPECT_EQ(image.pixelColor(areaRect.topLeft() + point), SpectrumColor(point, area.size()));
        }
        continue;
      }
      // Every offered colour fills most of its cell.
      ASSERT_FALSE(picker->Cells().empty());
      for (const TColorPicker::TCell& cell : picker->Cells()) {
        QRect rect = cell.Rect.translated(areaRect.topLeft());
        int filled = CountPixels(image, rect, cell.Color);
        int width = style == 0 ? std::min(rect.width(), 24) : rect.width();
        EXPECT_GE(filled, width * rect.height() / 3) << cell.Name.toStdString();
      }
      if (style == 0)  // the names beside the swatches
        EXPECT_GT(CountOtherPixels(image, areaRect.adjusted(30, 0, 0, 0), dialog.palette().window().color()), 200);
    }
    // The swatch shows the selected colour.
    QWidget& swatch = pickers[0]->Swatch();
    QRect swatchRect(swatch.mapTo(&dialog, QPoint(0, 0)), swatch.size());
    EXPECT_GE(CountPixels(image, swatchRect, pickers[0]->SelectedColor()),
              swatchRect.width() * swatchRect.height() / 2);
  }
}

TEST(NoteEditorScreenshot, CaretPanelFollowsTheCaret)
{
  QWidget window;
  auto* memo = new TSyntaxMemo(&window);
  auto* status = new QStatusBar(&window);
  QLabel* panels[4];
  for (QLabel*& panel : panels) {
    panel = new QLabel(status);
    status->addWidget(panel, 1);
  }
  panels[0]->setText(QStringLiteral("Tasklore"));
  memo->OnCaretMove = [&](int aLine, int aColumn) {
    panels[3]->setText(QString::fromStdU16String(TSyntaxMemo::CaretPositionText(aLine, aColumn)));
  };
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(memo);
  layout->addWidget(status);
  memo->setText(QStringLiteral("Erste Zeile\nZweite Zeile mit Ümlaut\nDritte\n"));
  window.resize(640, 240);
  ShowAndWait(window);
  memo->setFocus();
  QImage empty = Screenshot(window, QStringLiteral("note_caret_start"));
  QRect panel(panels[3]->mapTo(&window, QPoint(0, 0)), panels[3]->size());

  QTest::keyClick(memo, Qt::Key_Down);
  for (int i = 0; i < 15; ++i)
    QTest::keyClick(memo, Qt::Key_Right);
  for (int i = 0; i < 50 && panels[3]->text() != QStringLiteral("Zeile: 2 | Spalte: 16"); ++i)
    QTest::qWait(20);
  EXPECT_EQ(panels[3]->text(), QStringLiteral("Zeile: 2 | Spalte: 16"));
  QTest::keyClick(memo, Qt::Key_Right);  // over the umlaut: one column
  for (int i = 0; i < 50 && panels[3]->text() != QStringLiteral("Zeile: 2 | Spalte: 17"); ++i)
    QTest::qWait(20);
  EXPECT_EQ(panels[3]->text(), QStringLiteral("Zeile: 2 | Spalte: 17"));
  QImage image = Screenshot(window, QStringLiteral("note_caret_moved"));
  QColor background = window.palette().window().color();
  EXPECT_GT(CountOtherPixels(image, panel, background), CountOtherPixels(empty, panel, background) + 20);
}

}  // namespace
}  // namespace NoteEditorScreenshot_test
}  // namespace tasklore::test
