// The note editor bound to a text field through a TMemoFieldLink: a
// TSyntaxMemo whose text is the field's value in the current record of a
// data source's dataset.
#pragma once

#include <string>
#include <string_view>

#include "app/controls/SyntaxMemo.h"
#include "app/controls/MemoFieldLink.h"

namespace tasklore {

class TDBSyntaxMemo : public TSyntaxMemo, private TMemoFieldLink::IEditor {
 public:
  explicit TDBSyntaxMemo(QWidget* aParent = nullptr);
  ~TDBSyntaxMemo() override;

  quill::platform::TDataSource* DataSource() const { return fLink.DataSource(); }
  void SetDataSource(quill::platform::TDataSource* aSource) { fLink.Attach(aSource); }
  const std::u16string& DataField() const { return fLink.DataField(); }
  void SetDataField(std::u16string_view aName) { fLink.SetDataField(aName); }
  // The bound field of the open dataset (nullptr when there is none).
  quill::platform::TField* Field() const { return fLink.Field(); }
  TMemoFieldLink& DataLink() { return fLink; }
  // Whether the text was edited since it was last read or written.
  bool FieldModified() const { return fLink.FieldModified(); }

  // Reads the field into the memo again (empty without a field).
  void LoadFromField() { fLink.LoadFromField(); }
  // Inserts aText into the caret's line: after the caret when the caret is
  // not at the line's start, at the end of the line otherwise. The dataset
  // goes into edit mode unless it is editing, the whole text is written to
  // the field and read back into the memo.
  void InsertIntoCaretLine(std::u16string_view aText);

 private:
  QString EditorText() const override { return text(); }
  void ShowFieldText(const QString& aText) override;
  void SetEditorReadOnly(bool aReadOnly) override { setReadOnly(aReadOnly); }
  void FieldLoaded() override { setModified(false); }

  TMemoFieldLink fLink;
};

// aLine with aText inserted after its first aColumn characters when aColumn
// is greater than 0, at its end otherwise.
QString InsertIntoLine(const QString& aLine, int aColumn, const QString& aText);

}  // namespace tasklore
