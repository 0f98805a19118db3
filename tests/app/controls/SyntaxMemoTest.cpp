// The note editor's behaviour without a display: highlighters and folding,
// wrap modes, the context-menu commands, searching and replacing, the caret
// position and the active line.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <Qsci/qscilexer.h>

#include "app/controls/MemoFindDialog.h"
#include "app/controls/SyntaxMemo.h"
#include "tests/app/support/MemoState.h"

namespace tasklore {
namespace SyntaxMemo_test {
namespace {

using test::TMemoState;

// Each row first sets Pascal and then its own name, so the lexer and the folding are checked on
// every change away from Pascal. The Pascal row sets the same name twice and expects folding to
// stay on.
TEST(SyntaxMemoTest, HighlighterPerStyleNameAndFoldingOnlyForPascal)
{
  struct TCase {
    const char16_t* Name;
    const char* Language;  // nullptr: no lexer
  };
  const TCase cases[] = {{u"HTML", "HTML"}, {u"Javascript", "JavaScript"}, {u"Web", "HTML"},
                         {u"Pascal", "Pascal"}, {u"SQL", "SQL"},           {u"CSharp", "C#"},
                         {u"CSS", "CSS"},       {u"Basic", "Basic"},       {u"Keins", nullptr}};
  // Stops the test when kHighlighters and this table differ in length, so a highlighter added
  // there without a row here is noticed.
  ASSERT_EQ(std::size(cases), std::size(TSyntaxMemo::kHighlighters));
  TSyntaxMemo memo;
  memo.setText(QStringLiteral("begin\n  x := 1;\nend;\n"));
  // Pascal between every two, so folding must go off again each time.
  for (const TCase& c : cases) {
    for (std::u16string_view name : {std::u16string_view(u"Pascal"), std::u16string_view(c.Name)}) {
      memo.SetHighlighter(name);
      bool pascal = name == u"Pascal";
      SCOPED_TRACE(QString::fromUtf16(name.data(), name.size()).toStdString());
      EXPECT_EQ(memo.folding(), pascal ? QsciScintilla::BoxedTreeFoldStyle : QsciScintilla::NoFoldStyle);
      // Turning folding off must also take its margin down to width zero, or an empty strip would
      // stay beside the text.
      EXPECT_EQ(memo.marginWidth(TSyntaxMemo::kFoldMargin) > 0, pascal);
    }
    // Keins stands for no highlighting: the lexer pointer is null, yet Highlighter() still reports
    // a name.
    if (c.Language == nullptr) {
      EXPECT_EQ(memo.lexer(), nullptr);
      EXPECT_EQ(memo.Highlighter(), u"Keins");
    } else {
      ASSERT_NE(memo.lexer(), nullptr);
      EXPECT_STREQ(memo.lexer()->language(), c.Language);
      // HTML and Web both give a lexer whose language is HTML, so the memo has to remember the
      // name it was given; the lexer alone could not tell the two apart.
      EXPECT_EQ(memo.Highlighter(), c.Name);
    }
  }
}

TEST(SyntaxMemoTest, BasicHighlighterStylesCommentsKeywordsStringsAndNumbers)
{
  TSyntaxMemo memo;
  memo.SetHighlighter(u"Basic");
  memo.setText(QStringLiteral("Dim x As Integer ' Zähler\nx = 42 : s = \"If\"\nREM Ende\n"));
  // Scintilla styles text when it needs to paint it, and this memo is never shown. Colouring from
  // 0 to -1, the end of the document, forces the styles to be there before they are read.
  memo.SendScintilla(QsciScintilla::SCI_COLOURISE, 0UL, -1L);
  // Takes a line and a character index, both from zero, and lets the editor turn them into a byte
  // position. An index added to a line start by hand would go wrong behind the ä, which takes two
  // bytes.
  auto styleAt = [&](int aLine, int aIndex) {
    return static_cast<int>(
        memo.SendScintilla(QsciScintilla::SCI_GETSTYLEAT, memo.positionFromLineIndex(aLine, aIndex)));
  };
  EXPECT_EQ(styleAt(0, 0), 2);   // Dim
  EXPECT_EQ(styleAt(0, 4), 0);   // x
  EXPECT_EQ(styleAt(0, 6), 2);   // As
  EXPECT_EQ(styleAt(0, 17), 1);  // the comment
  EXPECT_EQ(styleAt(0, 22), 1);  // its umlaut
  EXPECT_EQ(styleAt(1, 4), 4);   // 42
  EXPECT_EQ(styleAt(1, 14), 3);  // "If" is a string, not a keyword
  EXPECT_EQ(styleAt(2, 5), 1);   // after REM
}

TEST(SyntaxMemoTest, WrapModes)
{
  TSyntaxMemo memo;
  memo.resize(900, 300);
  memo.show();
  QString words;
  for (int i = 0; i < 12; ++i)
    words += QStringLiteral("wort ");
  memo.setText(words + QLatin1Char('\n'));
  memo.SetRightMargin(20);
  auto rows = [&] {
    QApplication::processEvents();
    return memo.SendScintilla(QsciScintilla::SCI_WRAPCOUNT, 0UL);
  };
  EXPECT_EQ(rows(), 1);
  memo.SetWrap(TMemoWrapMode::wmRightMargin);
  EXPECT_EQ(memo.wrapMode(), QsciScintilla::WrapWord);
  // Only a lower bound: 60 / 20 gives 3 rows, but words move to the next row whole and the font's
  // measures may add one.
  EXPECT_GE(rows(), 3);  // 60 characters at 20 per row
  memo.SetWrap(TMemoWrapMode::wmWidth);
  // One pixel is Scintilla's own default for the margin right of the text. The width mode must
  // leave it at that, or lines would break before the editor's edge.
  EXPECT_EQ(memo.SendScintilla(QsciScintilla::SCI_GETMARGINRIGHT), 1);
  EXPECT_EQ(rows(), 1);  // the editor is wide enough
  // Sixty characters cannot fit into 120 pixels, so the same mode that gave one row must now give
  // more, without SetWrap being called again.
  memo.resize(120, 300);
  EXPECT_GE(rows(), 2);
  // The editor is still narrow here, so the single row comes from the mode and not from the room
  // available.
  memo.SetWrap(TMemoWrapMode::wmNone);
  EXPECT_EQ(memo.wrapMode(), QsciScintilla::WrapNone);
  EXPECT_EQ(rows(), 1);
}

TEST(SyntaxMemoTest, ContextMenuCommands)
{
  TSyntaxMemo memo;
  // Created without a parent, so the test owns the menu and has to delete it.
  std::unique_ptr<QMenu> menu(memo.CreateContextMenu(nullptr));
  QStringList texts;
  for (QAction* action : menu->actions())
    if (!action->isSeparator())
      texts << action->text();
  EXPECT_EQ(texts, (QStringList{QStringLiteral("&Alles auswählen"), QStringLiteral("Auswahl aufheben"),
                                QStringLiteral("Markierten Text löschen"), QStringLiteral("&Aktuelle &Zeile löschen"),
                                QStringLiteral("&Suchen"), QStringLiteral("Suchen und Ersetzen")}));
  // Triggers the command at the given place in the list of texts above, 0 to 5. Separators are
  // skipped before i++ is reached, so they do not shift the count, and because i moves on after a
  // hit no second command fires.
  auto trigger = [&](int aIndex) {
    int i = 0;
    for (QAction* action : menu->actions())
      if (!action->isSeparator() && i++ == aIndex)
        action->trigger();
  };

  memo.setText(QStringLiteral("eins\nzwei\ndrei"));
  trigger(0);
  EXPECT_EQ(memo.selectedText(), memo.text());
  trigger(1);
  EXPECT_FALSE(memo.hasSelectedText());
  EXPECT_EQ(memo.text(), QStringLiteral("eins\nzwei\ndrei"));
  // Covers characters 1 and 2 of eins, the "in", so deleting the selection leaves "es".
  memo.setSelection(0, 1, 0, 3);
  trigger(2);
  EXPECT_EQ(memo.text(), QStringLiteral("es\nzwei\ndrei"));
  // The caret stands in the middle of zwei with nothing selected. The command must take the whole
  // line with its line end, or an empty line would stay between es and drei.
  memo.setCursorPosition(1, 2);
  trigger(3);
  EXPECT_EQ(memo.text(), QStringLiteral("es\ndrei"));
  // One undo brings the whole line back, so the deletion has to be a single step in the history.
  memo.undo();
  EXPECT_EQ(memo.text(), QStringLiteral("es\nzwei\ndrei"));
  memo.redo();
  EXPECT_EQ(memo.text(), QStringLiteral("es\ndrei"));

  trigger(4);
  // The dialog is looked up among the memo's children, so it has to be created with the memo as
  // its parent. The assertion comes first because the next line dereferences the result.
  ASSERT_NE(memo.findChild<TMemoFindDialog*>(), nullptr);
  TMemoFindDialog& dialog = *memo.findChild<TMemoFindDialog*>();
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Suchen"));
  EXPECT_FALSE(dialog.ReplaceMode());
  // The same reference is used afterwards: the second command must switch the open dialog to
  // replace mode instead of creating another one.
  trigger(5);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Suchen und Ersetzen"));
  EXPECT_TRUE(dialog.ReplaceMode());
}

TEST(SyntaxMemoTest, WrapMenuChecksOneItemAndEditActionsReachTheMemo)
{
  TSyntaxMemo memo;
  std::unique_ptr<QMenu> menu(memo.CreateWrapMenu(nullptr));
  const QList<QAction*> items = menu->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), QStringLiteral("Kein Umbruch"));
  EXPECT_EQ(items[1]->text(), QStringLiteral("Rechter Rand"));
  EXPECT_EQ(items[2]->text(), QStringLiteral("Formularbreite"));
  auto checked = [&] {
    std::vector<bool> flags;
    for (QAction* item : items)
      flags.push_back(item->isChecked());
    return flags;
  };
  EXPECT_EQ(checked(), (std::vector<bool>{true, false, false}));
  // The item's place in the menu is also the value of its wrap mode. The repeated 1 triggers an
  // item that is already checked; it must stay checked, where a lone checkable action would toggle
  // itself off.
  for (int tag : {2, 1, 1, 0}) {
    items[tag]->trigger();
    std::vector<bool> expected(3, false);
    expected[static_cast<size_t>(tag)] = true;
    EXPECT_EQ(checked(), expected);
    EXPECT_EQ(memo.Wrap(), static_cast<TMemoWrapMode>(tag));
  }

  QObject owner;
  // The order is fixed: redo, undo, cut, copy, paste. The indexes below rely on it.
  const QList<QAction*> actions = memo.CreateEditActions(&owner);
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(actions[0]->toolTip(), QStringLiteral("Stellt den letzten Rückgängmachen - Schritt wieder her"));
  EXPECT_EQ(actions[1]->toolTip(), QStringLiteral("Wideruft die letzten Änderungen"));
  memo.setText(QStringLiteral("Hallo Welt"));
  // Six characters take the blank after Hallo along, which is why the pasted text ends in one.
  memo.setSelection(0, 0, 0, 6);
  actions[2]->trigger();  // cut
  EXPECT_EQ(memo.text(), QStringLiteral("Welt"));
  memo.setCursorPosition(0, 4);
  // Pastes what the cut above put on the clipboard, so the order of these steps matters. The caret
  // at 4 is the end of Welt.
  actions[4]->trigger();  // paste
  EXPECT_EQ(memo.text(), QStringLiteral("WeltHallo "));
  actions[1]->trigger();  // undo
  EXPECT_EQ(memo.text(), QStringLiteral("Welt"));
  actions[0]->trigger();  // redo
  EXPECT_EQ(memo.text(), QStringLiteral("WeltHallo "));
  memo.setSelection(0, 0, 0, 4);
  // Copy replaces the clipboard's "Hallo " by "Welt"; position 10 is the end of the ten characters
  // of "WeltHallo ".
  actions[3]->trigger();  // copy
  memo.setCursorPosition(0, 10);
  actions[4]->trigger();
  EXPECT_EQ(memo.text(), QStringLiteral("WeltHallo Welt"));
}

TEST(SyntaxMemoTest, FindAndReplace)
{
  TSyntaxMemo memo;
  memo.setText(QStringLiteral("eins zwei Eins\ndrei eins einsam"));
  // Gives only where the selection starts, as line and index from zero, which is enough to tell
  // the matches apart.
  auto selection = [&] {
    int lineFrom, indexFrom, lineTo, indexTo;
    memo.getSelection(&lineFrom, &indexFrom, &lineTo, &indexTo);
    return std::make_pair(lineFrom, indexFrom);
  };
  TMemoSearchOptions options;
  // Ignoring case, forwards, wrapping around.
  std::vector<std::pair<int, int>> found;
  // The text holds four matches when case is ignored, einsam among them, so the fifth search has
  // to wrap around to the first.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(memo.FindText(QStringLiteral("eins"), options));
    found.push_back(selection());
  }
  EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{0, 0}, {0, 10}, {1, 5}, {1, 10}, {0, 0}}));
  // Backwards from the first match wraps to the last.
  options.Forward = false;
  // The last forward search left (0, 0) selected. Nothing lies before it, so going back must wrap
  // to einsam at (1, 10).
  ASSERT_TRUE(memo.FindText(QStringLiteral("eins"), options));
  EXPECT_EQ(selection(), std::make_pair(1, 10));
  // Case and whole words.
  options = TMemoSearchOptions{true, true, true};
  memo.setCursorPosition(0, 0);
  ASSERT_TRUE(memo.FindText(QStringLiteral("Eins"), options));
  // With case respected, the eins at the caret is passed over and the capitalised word at index 10
  // is found.
  EXPECT_EQ(selection(), std::make_pair(0, 10));
  // The letters occur only as the beginning of longer words, which a whole-word search must not
  // accept.
  EXPECT_FALSE(memo.FindText(QStringLiteral("ein"), options));

  // Replacing every match, the replacement holding the text.
  options = TMemoSearchOptions{};
  // The replacement contains the searched text, so the search has to go on behind each insertion
  // or it would find its own output again. einsam becomes einsenam, as whole words are not asked
  // for.
  EXPECT_EQ(memo.ReplaceAll(QStringLiteral("eins"), QStringLiteral("einsen"), options), 4);
  EXPECT_EQ(memo.text(), QStringLiteral("einsen zwei einsen\ndrei einsen einsenam"));
  memo.undo();
  EXPECT_EQ(memo.text(), QStringLiteral("eins zwei Eins\ndrei eins einsam"));  // one undo step

  // One at a time: the selected match is replaced and the next selected.
  memo.setCursorPosition(0, 0);
  options.WholeWord = true;
  ASSERT_TRUE(memo.FindText(QStringLiteral("eins"), options));
  // FindText has selected the first match, and ReplaceText works on that selection. It then moves
  // on to Eins, since case is ignored, and leaves it selected for the next call.
  EXPECT_TRUE(memo.ReplaceText(QStringLiteral("eins"), QStringLiteral("1"), options));
  EXPECT_EQ(memo.text(), QStringLiteral("1 zwei Eins\ndrei eins einsam"));
  EXPECT_EQ(memo.selectedText(), QStringLiteral("Eins"));

  // The dialog's buttons.
  TMemoFindDialog& dialog = memo.ShowFindDialog(true);
  dialog.FindEdit().setText(QStringLiteral("zwei"));
  dialog.ReplaceEdit().setText(QStringLiteral("2"));
  QTest::mouseClick(&dialog.ReplaceAllButton(), Qt::LeftButton);
  EXPECT_EQ(memo.text(), QStringLiteral("1 2 Eins\ndrei eins einsam"));
  EXPECT_EQ(dialog.StatusText(), QStringLiteral("1 Stellen ersetzt."));
  dialog.FindEdit().setText(QStringLiteral("vier"));
  QTest::mouseClick(&dialog.FindNextButton(), Qt::LeftButton);
  EXPECT_EQ(dialog.StatusText(), QStringLiteral("„vier“ wurde nicht gefunden."));
  dialog.MatchCaseBox().setChecked(true);
  // The text holds Eins and eins but no EINS, so the search fails only because the case box is
  // set.
  dialog.FindEdit().setText(QStringLiteral("EINS"));
  QTest::mouseClick(&dialog.FindNextButton(), Qt::LeftButton);
  EXPECT_FALSE(dialog.StatusText().isEmpty());
}

TEST(SyntaxMemoTest, CaretPositionFromOneInCharacters)
{
  TSyntaxMemo memo;
  std::vector<std::pair<int, int>> moves;
  memo.OnCaretMove = [&](int aLine, int aColumn) { moves.emplace_back(aLine, aColumn); };
  memo.setText(QStringLiteral("erste\nÄöü xyz\n"));
  // Line and index count from zero here, while CaretLine, CaretColumn and OnCaretMove count from
  // one: (1, 3) becomes 2 and 4. A column counted in bytes would come out as 7.
  memo.setCursorPosition(1, 3);  // after the three umlauts (six bytes)
  EXPECT_EQ(memo.CaretLine(), 2);
  EXPECT_EQ(memo.CaretColumn(), 4);
  // Calling back() on an empty vector is undefined, so the test stops here if no move was
  // reported.
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back(), std::make_pair(2, 4));
  EXPECT_EQ(TSyntaxMemo::CaretPositionText(2, 4), u"Zeile: 2 | Spalte: 4");
  memo.setCursorPosition(0, 0);
  EXPECT_EQ(moves.back(), std::make_pair(1, 1));
  size_t count = moves.size();
  memo.setCursorPosition(0, 0);
  EXPECT_EQ(moves.size(), count);  // no move, no call
}

TEST(SyntaxMemoTest, ActiveLineFollowsTheCaret)
{
  TSyntaxMemo memo;
  memo.setText(QStringLiteral("eins\nzwei\ndrei"));
  memo.SetActiveLineHighlight(true);
  // The line marker and the text colour are separate switches; the end of the test turns one off
  // and expects the other to stay.
  memo.SetShowLineMarker(true);
  EXPECT_EQ(TMemoState::Of(memo).MarkerLines, std::vector<int>{0});
  EXPECT_EQ(TMemoState::Of(memo).IndicatedLines, std::vector<int>{0});
  memo.setCursorPosition(2, 1);
  EXPECT_EQ(TMemoState::Of(memo).MarkerLines, std::vector<int>{2});
  EXPECT_EQ(TMemoState::Of(memo).IndicatedLines, std::vector<int>{2});
  // The text colour covers the whole line, also after typing.
  memo.insert(QStringLiteral("XYZ"));
  long start = memo.SendScintilla(QsciScintilla::SCI_POSITIONFROMLINE, 2UL);
  long end = memo.SendScintilla(QsciScintilla::SCI_GETLINEENDPOSITION, 2UL);
  // Asked at the line's start, Scintilla answers where the indicator's unbroken run ends. If the
  // typed XYZ were left out, the run would stop before the line's end.
  EXPECT_EQ(memo.SendScintilla(QsciScintilla::SCI_INDICATOREND, TSyntaxMemo::kActiveLineIndicator, start), end);
  memo.SetActiveLineHighlight(false);
  EXPECT_TRUE(TMemoState::Of(memo).IndicatedLines.empty());
  EXPECT_EQ(TMemoState::Of(memo).MarkerLines, std::vector<int>{2});
}

TEST(SyntaxMemoTest, LinesWithoutLineEnds)
{
  TSyntaxMemo memo;
  // An empty memo gives an empty list, not a list with one empty string.
  EXPECT_TRUE(memo.Lines().isEmpty());
  memo.setText(QStringLiteral("a\r\nb\n\nc"));
  // Both kinds of line end are stripped, and the empty line in the middle is kept.
  EXPECT_EQ(memo.Lines(), (QStringList{"a", "b", "", "c"}));
  memo.setText(QStringLiteral("a\nb\n"));
  // A line end after the last line does not add an empty entry.
  EXPECT_EQ(memo.Lines(), (QStringList{"a", "b"}));
}

}  // namespace
}  // namespace SyntaxMemo_test
}  // namespace tasklore
