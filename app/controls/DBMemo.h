// A plain-text editor bound to a text or memo field: a QPlainTextEdit whose
// text is the field's value in the current record of a data source's
// dataset (the task's "Ausführliche Details").
//
// The link reads the field whenever the record or the field changes (not
// while the editor itself writes it). The first change the user makes puts
// the dataset into edit mode (through the data source, so AutoEdit rules);
// the edited text goes into the field when the dataset asks its links for
// their pending values (UpdateRecord, which Post calls first). While the
// dataset is closed, has no such field or cannot be changed, the editor is
// read-only. OnExit hears when the editor loses the focus.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QPlainTextEdit>

#include "platform/DbLinks.h"

namespace quill::platform {
class TField;
}

namespace tasklore {

class TDBMemo;

class TDBMemoDataLink : public quill::platform::TDataLink {
  QV_CLASS(TDBMemoDataLink)
 public:
  explicit TDBMemoDataLink(TDBMemo* aMemo) : fMemo(aMemo) {}

 protected:
  void ActiveChanged() override;
  void EditingChanged() override;
  void LayoutChanged() override;
  void RecordChanged(quill::platform::TField* aField) override;
  void UpdateData() override;

 private:
  TDBMemo* fMemo;
};

class TDBMemo : public QPlainTextEdit {
 public:
  explicit TDBMemo(QWidget* aParent = nullptr);
  ~TDBMemo() override;

  quill::platform::TDataSource* DataSource() const { return fLink.DataSource(); }
  void SetDataSource(quill::platform::TDataSource* aSource);
  const std::u16string& DataField() const { return fDataField; }
  void SetDataField(std::u16string_view aName);
  // The bound field of the open dataset (nullptr when there is none).
  quill::platform::TField* Field() const;
  // Whether the text was edited since it was last read or written.
  bool FieldModified() const { return fFieldModified; }
  // Reads the field into the editor again (empty without a field).
  void LoadFromField();

  std::function<void()> OnExit;

 protected:
  void focusOutEvent(QFocusEvent* aEvent) override;

 private:
  friend class TDBMemoDataLink;
  void TextEdited();
  void WriteToField();
  void UpdateReadOnly();

  TDBMemoDataLink fLink;
  std::u16string fDataField;
  bool fLoading = false;
  bool fWriting = false;
  bool fFieldModified = false;
};

}  // namespace tasklore
