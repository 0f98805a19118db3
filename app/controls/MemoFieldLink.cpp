/*
 * Moves text between one dataset field and an editor: LoadFromField brings the field's value in,
 * and UpdateData sends the edited text back through WriteToField. Dataset notifications end in a
 * reload, a write or a new read-only state. Two flags, fLoading and fWriting, keep one direction
 * from setting off the other.
 */
#include "app/controls/MemoFieldLink.h"

#include "platform/DbDataSet.h"
#include "platform/DbFields.h"

namespace tasklore {

namespace pl = quill::platform;

QV_IMPLEMENT_CLASS(TMemoFieldLink, quill::platform::TDataLink)

namespace {

// Sets a flag for a scope.
class TFlagScope {
 public:
  // Restores the earlier value instead of false, so an inner scope does not end an outer one.
  explicit TFlagScope(bool& aFlag) : fFlag(aFlag), fOld(aFlag) { fFlag = true; }
  ~TFlagScope() { fFlag = fOld; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& fFlag;
  bool fOld;
};

}  // namespace

TMemoFieldLink::~TMemoFieldLink()
{
  // Detaches here because virtual calls made during the base destructor no longer reach this
  // class.
  SetDataSource(nullptr);
}

void TMemoFieldLink::Attach(pl::TDataSource* aSource)
{
  SetDataSource(aSource);
  LoadFromField();
}

void TMemoFieldLink::SetDataField(std::u16string_view aName)
{
  fDataField = aName;
  LoadFromField();
}

pl::TField* TMemoFieldLink::Field() const
{
  pl::TDataSet* dataSet = DataSet();
  if (!Active() || dataSet == nullptr || fDataField.empty())
    return nullptr;
  return dataSet->FindField(fDataField);
}

void TMemoFieldLink::UpdateReadOnly()
{
  pl::TField* field = Field();
  // The order matters: a non-null field implies a non-null DataSet(), so the last test may
  // dereference it.
  fEditor.SetEditorReadOnly(field == nullptr || ReadOnly() || !DataSet()->CanModify());
}

void TMemoFieldLink::LoadFromField()
{
  // ShowFieldText changes the editor's text; under this flag TextEdited does not take that for
  // typing.
  TFlagScope loading(fLoading);
  pl::TField* field = Field();
  QString text = field != nullptr ? QString::fromStdU16String(field->GetAsString()) : QString();
  UpdateReadOnly();
  if (text != fEditor.EditorText())
    fEditor.ShowFieldText(text);
  fFieldModified = false;
  fEditor.FieldLoaded();
}

void TMemoFieldLink::TextEdited()
{
  if (fLoading || fWriting)
    return;
  if (!Editing()) {
    // The edit mode's record change must not read the old value back.
    TWriting writing(*this);
    Edit();
  }
  fFieldModified = true;
}

void TMemoFieldLink::WriteToField()
{
  pl::TField* field = Field();
  if (field == nullptr)
    return;
  TWriting writing(*this);
  field->SetAsString(fEditor.EditorText().toStdU16String());
  fFieldModified = false;
}

void TMemoFieldLink::ActiveChanged()
{
  LoadFromField();
}

void TMemoFieldLink::EditingChanged()
{
  UpdateReadOnly();
}

void TMemoFieldLink::LayoutChanged()
{
  LoadFromField();
}

void TMemoFieldLink::RecordChanged(pl::TField* aField)
{
  if (fWriting)
    return;
  // A null field reloads too; a change of another field leaves the text alone.
  if (aField == nullptr || aField == Field())
    LoadFromField();
}

void TMemoFieldLink::UpdateData()
{
  if (fFieldModified)
    WriteToField();
}

}  // namespace tasklore
