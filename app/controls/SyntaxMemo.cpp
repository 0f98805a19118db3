/*
 * Sets up a Scintilla editor with selectable highlighting, a marked active line, wrapping at a
 * column and caret reports. Caret and text signals run into CaretMoved, which refreshes the line
 * marking through UpdateActiveLine and calls OnCaretMove when the position really changed.
 * Whatever alters the font, the edge column, the wrap mode or the width must end in
 * UpdateWrapMargin, since the right margin is computed from them. Menus, edit actions and the find
 * dialog work on the same editor object.
 */
#include "app/controls/SyntaxMemo.h"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <Qsci/qscilexercpp.h>
#include <Qsci/qscilexercsharp.h>
#include <Qsci/qscilexercss.h>
#include <Qsci/qscilexerhtml.h>
#include <Qsci/qscilexerjavascript.h>
#include <Qsci/qscilexerpascal.h>
#include <Qsci/qscilexersql.h>

#include "app/controls/BasicLexer.h"
#include "app/controls/MemoFindDialog.h"

namespace tasklore {

// These names are what SetHighlighter compares with; "Keins" stands for no lexer.
const std::u16string_view TSyntaxMemo::kHighlighters[9] = {u"HTML", u"Javascript", u"Web",   u"Pascal", u"SQL",
                                                            u"CSharp", u"CSS",       u"Basic", u"Keins"};

TSyntaxMemo::TSyntaxMemo(QWidget* aParent) : QsciScintilla(aParent)
{
  // Scintilla positions are byte offsets, so with UTF-8 they differ from character counts as soon
  // as a letter takes more than one byte.
  setUtf8(true);
  setMarginWidth(0, 0);
  setMarginType(kGutterMargin, SymbolMargin);
  setMarginWidth(kGutterMargin, kGutterWidth);
  // The mask has one bit per marker number; this margin shows the line marker alone.
  setMarginMarkerMask(kGutterMargin, 1 << kLineMarker);
  setMarginWidth(kFoldMargin, 0);
  markerDefine(RightArrow, kLineMarker);
  setMarkerBackgroundColor(LineMarkerColor(), kLineMarker);
  setMarkerForegroundColor(LineMarkerColor(), kLineMarker);
  // This indicator recolours the text itself, which is how the active line gets a foreground
  // colour.
  indicatorDefine(TextColorIndicator, kActiveLineIndicator);
  // A fixed-pitch font, so that the right margin's column counts
  // characters; the active line stays marked while the focus is elsewhere.
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  SendScintilla(SCI_SETCARETLINEVISIBLEALWAYS, 1UL);
  // The horizontal scroll range follows the longest line shown.
  SendScintilla(SCI_SETSCROLLWIDTH, 1UL);
  // Tracking widens the range but does not shrink it, hence the start at 1 pixel.
  SendScintilla(SCI_SETSCROLLWIDTHTRACKING, 1UL);
  setEdgeMode(EdgeNone);
  setEdgeColumn(80);
  setWrapMode(WrapNone);
  connect(this, &QsciScintilla::cursorPositionChanged, this, [this](int, int) { CaretMoved(); });
  // An edit can leave the caret on its line, where CaretMoved would skip the marking; the direct
  // call covers the newly typed characters.
  connect(this, &QsciScintilla::textChanged, this, [this] {
    UpdateActiveLine();
    CaretMoved();
  });
}

TSyntaxMemo::~TSyntaxMemo()
{
  // The dialog refers to this memo and is also its child widget, so it goes while the memo is
  // still whole.
  fFindDialog.reset();
  // Members are destroyed before the QsciScintilla base, which must not be left holding the lexer
  // that fLexer owns.
  setLexer(nullptr);
}

void TSyntaxMemo::SetRightMargin(int aColumn)
{
  setEdgeColumn(aColumn);
  // In the right-margin wrap mode the text area ends at this column.
  UpdateWrapMargin();
}

void TSyntaxMemo::SetRightMarginVisible(bool aVisible)
{
  setEdgeMode(aVisible ? EdgeLine : EdgeNone);
}

void TSyntaxMemo::SetRightMarginColor(const QColor& aColor)
{
  setEdgeColor(aColor);
}

void TSyntaxMemo::SetActiveLineHighlight(bool aOn)
{
  fActiveLine = aOn;
  // Scintilla paints the line's background by itself; the text colour needs UpdateActiveLine.
  setCaretLineVisible(aOn);
  UpdateActiveLine();
}

void TSyntaxMemo::SetActiveLineBackground(const QColor& aColor)
{
  setCaretLineBackgroundColor(aColor);
}

void TSyntaxMemo::SetActiveLineForeground(const QColor& aColor)
{
  setIndicatorForegroundColor(aColor, kActiveLineIndicator);
}

void TSyntaxMemo::SetShowLineMarker(bool aOn)
{
  fLineMarker = aOn;
  UpdateActiveLine();
}

void TSyntaxMemo::UpdateActiveLine()
{
  // The text colour: the indicator covers exactly the caret's line.
  int line = CaretLine() - 1;
  SendScintilla(SCI_SETINDICATORCURRENT, static_cast<unsigned long>(kActiveLineIndicator));
  // Clears the whole text, because the line marked before may have moved or been split since.
  SendScintilla(SCI_INDICATORCLEARRANGE, 0UL, SendScintilla(SCI_GETLENGTH));
  if (fActiveLine) {
    long start = SendScintilla(SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
    long end = SendScintilla(SCI_GETLINEENDPOSITION, static_cast<unsigned long>(line));
    // The third argument is a length: a line from byte 40 to 52 gets 12 bytes, without its line
    // break.
    SendScintilla(SCI_INDICATORFILLRANGE, static_cast<unsigned long>(start), end - start);
  }
  // A marker moves along with its line when text is inserted above, so it is removed by marker
  // number and not by the remembered line. -1 means that none is set.
  if (fMarkerLine >= 0)
    markerDeleteAll(kLineMarker);
  fMarkerLine = -1;
  if (fLineMarker) {
    markerAdd(line, kLineMarker);
    fMarkerLine = line;
  }
}

// Chooses a lexer by name, gives its styles the fixed-pitch font and swaps it in for the old one.
// An unknown name gives no lexer and is recorded as "Keins"; "Web" shares the HTML lexer but keeps
// its own name.
void TSyntaxMemo::SetHighlighter(std::u16string_view aName)
{
  std::unique_ptr<QsciLexer> lexer;
  if (aName == u"HTML" || aName == u"Web")
    lexer = std::make_unique<QsciLexerHTML>();
  else if (aName == u"Javascript")
    lexer = std::make_unique<QsciLexerJavaScript>();
  else if (aName == u"Pascal")
    lexer = std::make_unique<QsciLexerPascal>();
  else if (aName == u"SQL")
    lexer = std::make_unique<QsciLexerSQL>();
  else if (aName == u"CSharp")
    lexer = std::make_unique<QsciLexerCSharp>();
  else if (aName == u"CSS")
    lexer = std::make_unique<QsciLexerCSS>();
  else if (aName == u"Basic")
    lexer = std::make_unique<TBasicLexer>();
  // Folding goes off first and comes back only with the Pascal highlighter.
  setFolding(NoFoldStyle, kFoldMargin);
  if (lexer) {
    // The highlighter's styles in the editor's fixed-pitch font, keeping
    // their weight and slant.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (int style = 0; style <= 127; ++style) {
      // A style without a description is one the lexer does not use.
      if (lexer->description(style).isEmpty())
        continue;
      QFont font = fixed;
      font.setBold(lexer->font(style).bold());
      font.setItalic(lexer->font(style).italic());
      lexer->setFont(font, style);
    }
    lexer->setDefaultFont(fixed);
  }
  // The old lexer must outlive setLexer, which still detaches the editor from it; only then is it
  // deleted.
  std::unique_ptr<QsciLexer> old = std::move(fLexer);
  fLexer = std::move(lexer);
  setLexer(fLexer.get());
  old.reset();
  fHighlighter = fLexer ? std::u16string(aName) : std::u16string(u"Keins");
  if (aName == u"Pascal")
    setFolding(BoxedTreeFoldStyle, kFoldMargin);
  // The lexer may have changed the default style's font, and with it the width of a blank.
  UpdateWrapMargin();
}

void TSyntaxMemo::SetWrap(TMemoWrapMode aMode)
{
  fWrap = aMode;
  // The modes other than wmNone all wrap at words; UpdateWrapMargin makes the difference between
  // them.
  setWrapMode(aMode == TMemoWrapMode::wmNone ? WrapNone : WrapWord);
  UpdateWrapMargin();
}

void TSyntaxMemo::UpdateWrapMargin()
{
  // Wrapping at the right margin: the text area ends at the margin's
  // column, the rest of the width is an empty margin on the right.
  long right = 1;
  if (fWrap == TMemoWrapMode::wmRightMargin) {
    // The edge column counts widths of a blank of the default style.
    QByteArray blanks(std::max(0, edgeColumn()), ' ');
    // Measures a string of as many blanks as the edge column, so 80 columns of 8 pixels give 640.
    long width = SendScintilla(SCI_TEXTWIDTH, static_cast<unsigned long>(STYLE_DEFAULT), blanks.constData());
    long left = SendScintilla(SCI_GETMARGINLEFT);
    for (int margin = 0; margin < 5; ++margin)
      left += marginWidth(margin);
    // With a viewport of 800, 30 pixels on the left and a width of 640, the right margin becomes
    // 130. In a viewport of 600 the result would be negative, so it stays at 1 and the text wraps
    // at the window's edge.
    right = std::max(1L, viewport()->width() - left - width);
  }
  SendScintilla(SCI_SETMARGINRIGHT, 0UL, right);
}

void TSyntaxMemo::resizeEvent(QResizeEvent* aEvent)
{
  QsciScintilla::resizeEvent(aEvent);
  UpdateWrapMargin();
}

void TSyntaxMemo::ClearSelection()
{
  int line = 0;
  int index = 0;
  getCursorPosition(&line, &index);
  // Setting the caret where it already stands drops the selection without moving it.
  setCursorPosition(line, index);
}

void TSyntaxMemo::DeleteSelection()
{
  removeSelectedText();
}

void TSyntaxMemo::DeleteCurrentLine()
{
  SendScintilla(SCI_LINEDELETE);
}

QMenu* TSyntaxMemo::CreateContextMenu(QWidget* aParent)
{
  auto* menu = new QMenu(aParent);
  menu->addAction(QStringLiteral("&Alles auswählen"), this, [this] { selectAll(true); });
  menu->addAction(QStringLiteral("Auswahl aufheben"), this, [this] { ClearSelection(); });
  menu->addAction(QStringLiteral("Markierten Text löschen"), this, [this] { DeleteSelection(); });
  menu->addAction(QStringLiteral("&Aktuelle &Zeile löschen"), this, [this] { DeleteCurrentLine(); });
  menu->addSeparator();
  menu->addAction(QStringLiteral("&Suchen"), this, [this] { ShowFindDialog(false); });
  menu->addAction(QStringLiteral("Suchen und Ersetzen"), this, [this] { ShowFindDialog(true); });
  return menu;
}

// Builds a menu whose entries behave like radio buttons. The index of an entry is cast to
// TMemoWrapMode, so the order of the texts must match the order of the enum's values.
QMenu* TSyntaxMemo::CreateWrapMenu(QWidget* aParent)
{
  auto* menu = new QMenu(aParent);
  const QString texts[] = {QStringLiteral("Kein Umbruch"), QStringLiteral("Rechter Rand"),
                           QStringLiteral("Formularbreite")};
  for (int tag = 0; tag < 3; ++tag) {
    QAction* item = menu->addAction(texts[tag]);
    item->setCheckable(true);
    item->setChecked(tag == 0);
    item->setData(tag);
    // A checkable action toggles itself when clicked, so a second click on the current entry would
    // uncheck it; the loop sets every check mark anew. It compares positions in the menu, so
    // nothing may be inserted before these entries.
    connect(item, &QAction::triggered, this, [this, menu, item] {
      int position = item->data().toInt();
      const QList<QAction*> items = menu->actions();
      for (int i = 0; i < items.size(); ++i)
        items[i]->setChecked(i == position);
      SetWrap(static_cast<TMemoWrapMode>(position));
    });
  }
  return menu;
}

QList<QAction*> TSyntaxMemo::CreateEditActions(QObject* aParent)
{
  struct TCommand {
    const char* Text;
    const char* Hint;
    void (QsciScintilla::*Run)();
  };
  const TCommand commands[] = {
      {"Wiederherstellen", "Stellt den letzten Rückgängmachen - Schritt wieder her", &QsciScintilla::redo},
      {"Rückgängig", "Wideruft die letzten Änderungen", &QsciScintilla::undo},
      {"Ausschneiden", "", &QsciScintilla::cut},
      {"Kopieren", "", &QsciScintilla::copy},
      {"Einfügen", "", &QsciScintilla::paste}};
  QList<QAction*> actions;
  for (const TCommand& command : commands) {
    auto* action = new QAction(QString::fromUtf8(command.Text), aParent);
    // An empty hint falls back to the action's text.
    action->setToolTip(QString::fromUtf8(*command.Hint ? command.Hint : command.Text));
    // Copied for the lambda, because the command table is gone once this method returns.
    auto run = command.Run;
    connect(action, &QAction::triggered, this, [this, run] { (this->*run)(); });
    actions << action;
  }
  return actions;
}

void TSyntaxMemo::contextMenuEvent(QContextMenuEvent* aEvent)
{
  std::unique_ptr<QMenu> menu(CreateContextMenu(this));
  // exec returns when the menu has closed, so the menu can be deleted at the end of this scope.
  menu->exec(aEvent->globalPos());
}

// FindText, ReplaceText and ReplaceAll are in SyntaxMemoSearch.cpp.

TMemoFindDialog& TSyntaxMemo::ShowFindDialog(bool aReplace)
{
  // Made at the first call and then reused.
  if (!fFindDialog)
    fFindDialog = std::make_unique<TMemoFindDialog>(*this);
  fFindDialog->SetReplaceMode(aReplace);
  // The search field has one line, so a selection across lines is not taken over and the earlier
  // search text stays.
  if (hasSelectedText() && !selectedText().contains(QLatin1Char('\n')))
    fFindDialog->FindEdit().setText(selectedText());
  fFindDialog->show();
  fFindDialog->raise();
  return *fFindDialog;
}

int TSyntaxMemo::CaretLine() const
{
  long pos = SendScintilla(SCI_GETCURRENTPOS);
  return static_cast<int>(SendScintilla(SCI_LINEFROMPOSITION, static_cast<unsigned long>(pos))) + 1;
}

// Counts characters from the start of the line, from 1. After "äb" the caret is 3 bytes in, but 2
// characters, so the column is 3.
int TSyntaxMemo::CaretColumn() const
{
  long pos = SendScintilla(SCI_GETCURRENTPOS);
  long line = SendScintilla(SCI_LINEFROMPOSITION, static_cast<unsigned long>(pos));
  long start = SendScintilla(SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
  return static_cast<int>(SendScintilla(SCI_COUNTCHARACTERS, static_cast<unsigned long>(start), pos)) + 1;
}

std::u16string TSyntaxMemo::CaretPositionText(int aLine, int aColumn)
{
  QString text = QStringLiteral("Zeile: %1 | Spalte: %2").arg(aLine).arg(aColumn);
  return text.toStdU16String();
}

// Signals and the setters below both lead here, so an unchanged position is dropped. The new
// position is stored before OnCaretMove runs; a callback that moves the caret is thus compared
// with the current values.
void TSyntaxMemo::CaretMoved()
{
  int line = CaretLine();
  int column = CaretColumn();
  if (line != fLastLine)
    UpdateActiveLine();
  if (line == fLastLine && column == fLastColumn)
    return;
  fLastLine = line;
  fLastColumn = column;
  if (OnCaretMove)
    OnCaretMove(line, column);
}

void TSyntaxMemo::setCursorPosition(int aLine, int aIndex)
{
  QsciScintilla::setCursorPosition(aLine, aIndex);
  // Reports the move at once instead of waiting for the editor's signal, which then finds nothing
  // new.
  CaretMoved();
}

void TSyntaxMemo::setSelection(int aLineFrom, int aIndexFrom, int aLineTo, int aIndexTo)
{
  QsciScintilla::setSelection(aLineFrom, aIndexFrom, aLineTo, aIndexTo);
  CaretMoved();
}

QStringList TSyntaxMemo::Lines() const
{
  QString all = text();
  // Splitting an empty text would give one empty line instead of none.
  if (all.isEmpty())
    return {};
  // "\r\n" comes first in the pattern so that it counts as one break, not two.
  QStringList lines = all.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
  // A final line break ends the last line and opens no new one: "a\nb\n" gives "a" and "b", while
  // "a\n\n" keeps one empty line after "a".
  if (lines.back().isEmpty())
    lines.removeLast();
  return lines;
}

}  // namespace tasklore
