#include "app/controls/DBMemo.h"

#include "app/tasklist/TodoListModel.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"

namespace tasklore {

namespace pl = quill::platform;

QV_IMPLEMENT_CLASS(TDBMemoDataLink, quill::platform::TDataLink)

namespace {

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

}  // namespace

void TDBMemoDataLink::ActiveChanged()
{
  fMemo->LoadFromField();
}

void TDBMemoDataLink::EditingChanged()
{
  fMemo->UpdateReadOnly();
}

void TDBMemoDataLink::LayoutChanged()
{
  fMemo->LoadFromField();
}

void TDBMemoDataLink::RecordChanged(pl::TField* aField)
{
  if (fMemo->fWriting)
    return;
  if (aField == nullptr || aField == fMemo->Field())
    fMemo->LoadFromField();
}

void TDBMemoDataLink::UpdateData()
{
  if (fMemo->fFieldModified)
    fMemo->WriteToField();
}

TDBMemo::TDBMemo(QWidget* aParent) : QPlainTextEdit(aParent), fLink(this)
{
  connect(this, &QPlainTextEdit::textChanged, this, [this] { TextEdited(); });
  UpdateReadOnly();
}

TDBMemo::~TDBMemo()
{
  fLink.SetDataSource(nullptr);
}

void TDBMemo::SetDataSource(pl::TDataSource* aSource)
{
  fLink.SetDataSource(aSource);
  LoadFromField();
}

void TDBMemo::SetDataField(std::u16string_view aName)
{
  fDataField = aName;
  LoadFromField();
}

pl::TField* TDBMemo::Field() const
{
  pl::TDataSet* dataSet = fLink.DataSet();
  if (!fLink.Active() || dataSet == nullptr || fDataField.empty())
    return nullptr;
  return dataSet->FindField(fDataField);
}

void TDBMemo::UpdateReadOnly()
{
  pl::TField* field = Field();
  setReadOnly(field == nullptr || fLink.ReadOnly() || !fLink.DataSet()->CanModify());
}

void TDBMemo::LoadFromField()
{
  TFlagScope loading(fLoading);
  pl::TField* field = Field();
  QString text = field != nullptr ? QString::fromStdU16String(field->GetAsString()) : QString();
  UpdateReadOnly();
  if (text != toPlainText())
    setPlainText(text);
  fFieldModified = false;
}

void TDBMemo::TextEdited()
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

void TDBMemo::WriteToField()
{
  pl::TField* field = Field();
  if (field == nullptr)
    return;
  TFlagScope writing(fWriting);
  field->SetAsString(toPlainText().toStdU16String());
  fFieldModified = false;
}

void TDBMemo::focusOutEvent(QFocusEvent* aEvent)
{
  QPlainTextEdit::focusOutEvent(aEvent);
  if (OnExit)
    RunShowingErrors(OnExit);
}

}  // namespace tasklore
