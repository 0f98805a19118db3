/*
 * Reports text changes of the note editor to its field link and inserts text into the caret's
 * line, passing the result through the field and back into the memo.
 */
#include "app/controls/DBSyntaxMemo.h"

#include "platform/DbDataSet.h"
#include "platform/DbFields.h"

namespace tasklore {

namespace pl = quill::platform;

TDBSyntaxMemo::TDBSyntaxMemo(QWidget* aParent) : TSyntaxMemo(aParent), fLink(*this)
{
  connect(this, &QsciScintilla::textChanged, this, [this] { fLink.TextEdited(); });
  fLink.UpdateReadOnly();
}

TDBSyntaxMemo::~TDBSyntaxMemo()
{
  fLink.SetDataSource(nullptr);
}

void TDBSyntaxMemo::ShowFieldText(const QString& aText)
{
  bool wasReadOnly = isReadOnly();
  setReadOnly(false);
  setText(aText);
  setReadOnly(wasReadOnly);
}

// With "abc" and "X", column 1 gives "aXbc"; column 0 or one past the end gives "abcX".
QString InsertIntoLine(const QString& aLine, int aColumn, const QString& aText)
{
  if (aColumn > 0 && aColumn <= aLine.size())
    return aLine.left(aColumn) + aText + aLine.mid(aColumn);
  return aLine + aText;
}

void TDBSyntaxMemo::InsertIntoCaretLine(std::u16string_view aText)
{
  pl::TField* field = Field();
  pl::TDataSet* dataSet = fLink.DataSet();
  int line = CaretLine() - 1;
  QString old = text(line);
  // The line's text includes its line break; without this, text added at the end would land behind
  // it.
  while (old.endsWith(QLatin1Char('\n')) || old.endsWith(QLatin1Char('\r')))
    old.chop(1);
  QString changed = InsertIntoLine(old, CaretColumn() - 1, QString::fromUtf16(aText.data(), aText.size()));
  {
    TMemoFieldLink::TWriting writing(fLink);
    if (dataSet != nullptr && dataSet->State() != pl::dsEdit && dataSet->State() != pl::dsInsert)
      dataSet->Edit();
    // Scintilla refuses edits to a read-only document, so the state is lifted for the replacement.
    bool wasReadOnly = isReadOnly();
    setReadOnly(false);
    setSelection(line, 0, line, old.size());
    replaceSelectedText(changed);
    setReadOnly(wasReadOnly);
  }
  // Without a field the insertion stays in the memo; reloading would empty it.
  if (field == nullptr)
    return;
  fLink.WriteToField();
  LoadFromField();
}

}  // namespace tasklore
