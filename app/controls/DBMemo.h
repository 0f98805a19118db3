// A plain-text editor bound to a text or memo field through a
// TMemoFieldLink: a QPlainTextEdit whose text is the field's value in the
// current record of a data source's dataset (the task's "Ausführliche
// Details"). OnExit hears when the editor loses the focus.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QPlainTextEdit>

#include "app/controls/MemoFieldLink.h"

namespace tasklore {

class TDBMemo : public QPlainTextEdit, private TMemoFieldLink::IEditor {
 public:
  explicit TDBMemo(QWidget* aParent = nullptr);
  ~TDBMemo() override;

  quill::platform::TDataSource* DataSource() const { return fLink.DataSource(); }
  void SetDataSource(quill::platform::TDataSource* aSource) { fLink.Attach(aSource); }
  const std::u16string& DataField() const { return fLink.DataField(); }
  void SetDataField(std::u16string_view aName) { fLink.SetDataField(aName); }
  // The bound field of the open dataset (nullptr when there is none).
  quill::platform::TField* Field() const { return fLink.Field(); }
  // Whether the text was edited since it was last read or written.
  bool FieldModified() const { return fLink.FieldModified(); }
  // Reads the field into the editor again (empty without a field).
  void LoadFromField() { fLink.LoadFromField(); }

  std::function<void()> OnExit;

 protected:
  void focusOutEvent(QFocusEvent* aEvent) override;

 private:
  QString EditorText() const override { return toPlainText(); }
  void ShowFieldText(const QString& aText) override { setPlainText(aText); }
  void SetEditorReadOnly(bool aReadOnly) override { setReadOnly(aReadOnly); }

  TMemoFieldLink fLink;
};

}  // namespace tasklore
