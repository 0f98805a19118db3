// The note editor bound to a text field: a TSyntaxMemo whose text is the
// field's value in the current record of a data source's dataset.
//
// The link reads the field whenever the record or the field changes (not
// while the memo itself writes it). The first change the user makes puts
// the dataset into edit mode (through the data source, so AutoEdit rules);
// the edited text goes into the field when the dataset asks its links for
// their pending values (UpdateRecord, which Post calls first). While the
// dataset is closed, has no such field or cannot be changed, the memo is
// read-only.
#pragma once

#include <string>
#include <string_view>

#include "app/controls/SyntaxMemo.h"
#include "platform/DbLinks.h"

namespace quill::platform {
class TField;
}

namespace tasklore {

class TDBSyntaxMemo;

class TDBSyntaxMemoDataLink : public quill::platform::TDataLink {
  QV_CLASS(TDBSyntaxMemoDataLink)
 public:
  explicit TDBSyntaxMemoDataLink(TDBSyntaxMemo* aMemo) : fMemo(aMemo) {}

 protected:
  void ActiveChanged() override;
  void EditingChanged() override;
  void LayoutChanged() override;
  void RecordChanged(quill::platform::TField* aField) override;
  void UpdateData() override;

 private:
  TDBSyntaxMemo* fMemo;
};

class TDBSyntaxMemo : public TSyntaxMemo {
 public:
  explicit TDBSyntaxMemo(QWidget* aParent = nullptr);
  ~TDBSyntaxMemo() override;

  quill::platform::TDataSource* DataSource() const { return fLink.DataSource(); }
  void SetDataSource(quill::platform::TDataSource* aSource);
  const std::u16string& DataField() const { return fDataField; }
  void SetDataField(std::u16string_view aName);
  // The bound field of the open dataset (nullptr when there is none).
  quill::platform::TField* Field() const;
  TDBSyntaxMemoDataLink& DataLink() { return fLink; }
  // Whether the text was edited since it was last read or written.
  bool FieldModified() const { return fFieldModified; }

  // Reads the field into the memo again (empty without a field).
  void LoadFromField();
  // Inserts aText into the caret's line: after the caret when the caret is
  // not at the line's start, at the end of the line otherwise. The dataset
  // goes into edit mode unless it is editing, the whole text is written to
  // the field and read back into the memo.
  void InsertIntoCaretLine(std::u16string_view aText);

 private:
  friend class TDBSyntaxMemoDataLink;
  void TextEdited();
  void WriteToField();
  void UpdateReadOnly();

  TDBSyntaxMemoDataLink fLink;
  std::u16string fDataField;
  bool fLoading = false;
  bool fWriting = false;
  bool fFieldModified = false;
};

// aLine with aText inserted after its first aColumn characters when aColumn
// is greater than 0, at its end otherwise.
QString InsertIntoLine(const QString& aLine, int aColumn, const QString& aText);

}  // namespace tasklore
