#include "app/controls/DBSyntaxMemo.h"

#include "platform/DbDataSet.h"
#include "platform/DbFields.h"

namespace tasklore {

namespace pl = quill::platform;

QV_IMPLEMENT_CLASS(TDBSyntaxMemoDataLink, quill::platform::TDataLink)

namespace {

// Sets a flag for a scope.
class TFlagScope {
 public:
  explicit TFlagScope(bool& aFlag) : fFlag(aFlag), fOld(aFlag) { fFlag = true; }
  ~TFlagScope() { fFlag = fOld; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& fFlag;
  bool fOld;
};

QString ToQ(const std::u16string& aText)
{
  return QString::fromStdU16String(aText);
}

}  // namespace

void TDBSyntaxMemoDataLink::ActiveChanged()
{
  fMemo->LoadFromField();
}

void TDBSyntaxMemoDataLink::EditingChanged()
{
  fMemo->UpdateReadOnly();
}

void TDBSyntaxMemoDataLink::LayoutChanged()
{
  fMemo->LoadFromField();
}

void TDBSyntaxMemoDataLink::RecordChanged(pl::TField* aField)
{
  if (fMemo->fWriting)
    return;
  if (aField == nullptr || aField == fMemo->Field())
    fMemo->LoadFromField();
}

void TDBSyntaxMemoDataLink::UpdateData()
{
  if (fMemo->fFieldModified)
    fMemo->WriteToField();
}

TDBSyntaxMemo::TDBSyntaxMemo(QWidget* aParent) : TSyntaxMemo(aParent), fLink(this)
{
  connect(this, &QsciScintilla::textChanged, this, [this] { TextEdited(); });
  UpdateReadOnly();
}

TDBSyntaxMemo::~TDBSyntaxMemo()
{
  fLink.SetDataSource(nullptr);
}

void TDBSyntaxMemo::SetDataSource(pl::TDataSource* aSource)
{
  fLink.SetDataSource(aSource);
  LoadFromField();
}

void TDBSyntaxMemo::SetDataField(std::u16string_view aName)
{
  fDataField = aName;
  LoadFromField();
}

pl::TField* TDBSyntaxMemo::Field() const
{
  pl::TDataSet* dataSet = fLink.DataSet();
  if (!fLink.Active() || dataSet == nullptr || fDataField.empty())
    return nullptr;
  return dataSet->FindField(fDataField);
}

void TDBSyntaxMemo::UpdateReadOnly()
{
  pl::TField* field = Field();
  setReadOnly(field == nullptr || fLink.ReadOnly() || !fLink.DataSet()->CanModify());
}

void TDBSyntaxMemo::LoadFromField()
{
  TFlagScope loading(fLoading);
  pl::TField* field = Field();
  QString text = field != nullptr ? ToQ(field->GetAsString()) : QString();
  UpdateReadOnly();
  bool wasReadOnly = isReadOnly();
  setReadOnly(false);
  if (text != this->text())
    setText(text);
  setReadOnly(wasReadOnly);
  fFieldModified = false;
  setModified(false);
}

void TDBSyntaxMemo::TextEdited()
{
  if (fLoading || fWriting)
    return;
  if (!fLink.Editing()) {
    TFlagScope writing(fWriting);
    // The edit mode's record change must not read the old value back.
    fLink.Edit();
  }
  fFieldModified = true;
}

void TDBSyntaxMemo::WriteToField()
{
  pl::TField* field = Field();
  if (field == nullptr)
    return;
  TFlagScope writing(fWriting);
  field->SetAsString(text().toStdU16String());
  fFieldModified = false;
}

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
  while (old.endsWith(QLatin1Char('\n')) || old.endsWith(QLatin1Char('\r')))
    old.chop(1);
  QString changed = InsertIntoLine(old, CaretColumn() - 1, QString::fromUtf16(aText.data(), aText.size()));
  {
    TFlagScope writing(fWriting);
    if (dataSet != nullptr && dataSet->State() != pl::dsEdit && dataSet->State() != pl::dsInsert)
      dataSet->Edit();
    bool wasReadOnly = isReadOnly();
    setReadOnly(false);
    setSelection(line, 0, line, old.size());
    replaceSelectedText(changed);
    setReadOnly(wasReadOnly);
  }
  if (field == nullptr)
    return;
  WriteToField();
  LoadFromField();
}

}  // namespace tasklore
