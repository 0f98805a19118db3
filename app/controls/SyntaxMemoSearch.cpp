// The memo's searches (SyntaxMemo.h): FindText, ReplaceText, ReplaceAll. They
// live apart from SyntaxMemo.cpp because the find dialog calls them and the
// memo makes the dialog: this way the memo needs the dialog's file and the
// dialog this one, and neither file needs the other back.
#include "app/controls/SyntaxMemo.h"

namespace tasklore {

bool TSyntaxMemo::FindText(const QString& aText, const TMemoSearchOptions& aOptions)
{
  if (aText.isEmpty())
    return false;
  int lineFrom = -1;
  int indexFrom = -1;
  int lineTo = -1;
  int indexTo = -1;
  getSelection(&lineFrom, &indexFrom, &lineTo, &indexTo);
  int line = 0;
  int index = 0;
  if (lineFrom < 0)
    getCursorPosition(&line, &index);
  else if (aOptions.Forward) {
    line = lineTo;
    index = indexTo;
  } else {
    line = lineFrom;
    index = indexFrom;
  }
  return findFirst(aText, false, aOptions.MatchCase, aOptions.WholeWord, true, aOptions.Forward, line, index, true);
}

bool TSyntaxMemo::ReplaceText(const QString& aText, const QString& aReplacement, const TMemoSearchOptions& aOptions)
{
  Qt::CaseSensitivity cs = aOptions.MatchCase ? Qt::CaseSensitive : Qt::CaseInsensitive;
  if (hasSelectedText() && selectedText().compare(aText, cs) == 0)
    replaceSelectedText(aReplacement);
  return FindText(aText, aOptions);
}

int TSyntaxMemo::ReplaceAll(const QString& aText, const QString& aReplacement, const TMemoSearchOptions& aOptions)
{
  if (aText.isEmpty())
    return 0;
  int count = 0;
  beginUndoAction();
  // From the start to the end without wrapping: each search starts behind
  // the last replacement, so a replacement holding the text is not found
  // again.
  bool found = findFirst(aText, false, aOptions.MatchCase, aOptions.WholeWord, false, true, 0, 0, false);
  while (found) {
    replace(aReplacement);
    ++count;
    found = findNext();
  }
  endUndoAction();
  return count;
}

}  // namespace tasklore
