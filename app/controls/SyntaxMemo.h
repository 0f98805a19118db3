// The code-editor memo of the notes page, on QScintilla: a right margin
// drawn as the edge column in its own colour; the active line shown with a
// background (the caret line), a text colour (an indicator over the caret's
// line) and a marker in the gutter; syntax highlighters chosen by the
// names of the style box; three word-wrap modes; the editing commands of
// the context menu and the find and find-and-replace dialogs; and the
// caret position as text for the status bar.
//
// Margins, left to right: the gutter (margin 1, kGutterWidth pixels, the
// active-line marker kLineMarker) and the fold margin (margin 2, shown only
// while folding is on). Colours are QColors; TColor values of the settings
// file are converted by app/controls/Colors.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QColor>
#include <Qsci/qsciscintilla.h>

class QMenu;
class QsciLexer;

namespace tasklore {

class TMemoFindDialog;

// How lines wrap: not at all, at the right margin's column, at the
// editor's width (the word-wrap menu's tags 0, 1, 2).
enum class TMemoWrapMode : uint8_t { wmNone = 0, wmRightMargin = 1, wmWidth = 2 };

// Options of a search (the find dialogs' check boxes).
struct TMemoSearchOptions {
  bool MatchCase = false;
  bool WholeWord = false;
  bool Forward = true;
};

class TSyntaxMemo : public QsciScintilla {
 public:
  static constexpr int kGutterMargin = 1;
  static constexpr int kFoldMargin = 2;
  static constexpr int kGutterWidth = 16;
  static constexpr int kLineMarker = 1;
  // The indicator that gives the active line its text colour.
  static constexpr int kActiveLineIndicator = 8;
  // The colours of the active-line marker (an arrow in the gutter).
  static QColor LineMarkerColor() { return QColor(0x20, 0x50, 0xA0); }

  explicit TSyntaxMemo(QWidget* aParent = nullptr);
  ~TSyntaxMemo() override;

  // The right margin: its column, whether it is shown, and its colour.
  void SetRightMargin(int aColumn);
  void SetRightMarginVisible(bool aVisible);
  void SetRightMarginColor(const QColor& aColor);
  int RightMargin() const { return edgeColumn(); }

  // The active line: highlighted (caret-line background and the text
  // colour), its colours, and the marker in the gutter.
  void SetActiveLineHighlight(bool aOn);
  void SetActiveLineBackground(const QColor& aColor);
  void SetActiveLineForeground(const QColor& aColor);
  void SetShowLineMarker(bool aOn);
  bool ActiveLineHighlight() const { return fActiveLine; }
  bool ShowLineMarker() const { return fLineMarker; }

  // The syntax highlighter of a style-box name: "HTML", "Javascript",
  // "Web", "Pascal", "SQL", "CSharp", "CSS", "Basic"; "Keins" and any
  // other name mean none. Folding is on only for "Pascal".
  void SetHighlighter(std::u16string_view aName);
  const std::u16string& Highlighter() const { return fHighlighter; }
  static const std::u16string_view kHighlighters[9];

  void SetWrap(TMemoWrapMode aMode);
  TMemoWrapMode Wrap() const { return fWrap; }

  // The context menu's commands.
  void ClearSelection();
  void DeleteSelection();
  void DeleteCurrentLine();
  // The context menu: "&Alles auswählen", "Auswahl aufheben", "Markierten
  // Text löschen", "&Aktuelle &Zeile löschen", "&Suchen", "Suchen und
  // Ersetzen". The caller owns it.
  QMenu* CreateContextMenu(QWidget* aParent);

  // The word-wrap menu: "Kein Umbruch" (checked at first), "Rechter Rand",
  // "Formularbreite" with the tags 0, 1, 2 as their data; a click checks
  // the item at the clicked item's tag alone and sets that wrap mode. The
  // caller owns it.
  QMenu* CreateWrapMenu(QWidget* aParent);
  // The toolbar's editing actions, in this order: redo ("Stellt den letzten
  // Rückgängmachen - Schritt wieder her"), undo ("Wideruft die letzten
  // Änderungen"), cut, copy, paste; children of aParent.
  QList<QAction*> CreateEditActions(QObject* aParent);

  // Searches: select the next match after the selection (or before it
  // backwards), wrapping around; false when there is none.
  bool FindText(const QString& aText, const TMemoSearchOptions& aOptions);
  // Replaces the selected match (when the selection is one) and selects
  // the next; answers whether a next match was found.
  bool ReplaceText(const QString& aText, const QString& aReplacement, const TMemoSearchOptions& aOptions);
  // Replaces every match in the text; answers their number.
  int ReplaceAll(const QString& aText, const QString& aReplacement, const TMemoSearchOptions& aOptions);
  // The memo's find dialog, and its find-and-replace dialog (one dialog,
  // kept while the memo lives).
  TMemoFindDialog& ShowFindDialog(bool aReplace);

  // The caret: line and column counted from 1 (the column in characters).
  int CaretLine() const;
  int CaretColumn() const;
  // "Zeile: " + line + " | Spalte: " + column.
  static std::u16string CaretPositionText(int aLine, int aColumn);
  // Called with the caret's line and column (from 1) whenever either
  // changes.
  std::function<void(int aLine, int aColumn)> OnCaretMove;

  // The text as lines (no line ends), and from lines: what a text file
  // holds of the editor.
  QStringList Lines() const;

  // Moves made by code report the caret at once (the editor's own
  // notification comes with its next repaint).
  void setCursorPosition(int aLine, int aIndex) override;
  void setSelection(int aLineFrom, int aIndexFrom, int aLineTo, int aIndexTo) override;

 protected:
  void contextMenuEvent(QContextMenuEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;

 private:
  void CaretMoved();
  void UpdateActiveLine();
  void UpdateWrapMargin();

  std::unique_ptr<QsciLexer> fLexer;
  std::unique_ptr<TMemoFindDialog> fFindDialog;
  std::u16string fHighlighter = u"Keins";
  TMemoWrapMode fWrap = TMemoWrapMode::wmNone;
  bool fActiveLine = false;
  bool fLineMarker = false;
  int fMarkerLine = -1;
  int fLastLine = -1;
  int fLastColumn = -1;
};

}  // namespace tasklore
