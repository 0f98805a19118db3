// The link of a text editor to a text or memo field: the editor shows the
// field's value in the current record of a data source's dataset.
//
// The link reads the field whenever the record or the field changes (not
// while the editor itself writes it). The first change the user makes puts
// the dataset into edit mode (through the data source, so AutoEdit rules);
// the edited text goes into the field when the dataset asks its links for
// their pending values (UpdateRecord, which Post calls first). While the
// dataset is closed, has no such field or cannot be changed, the editor is
// read-only.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "platform/DbLinks.h"

namespace quill::platform {
class TField;
}

namespace tasklore {

class TMemoFieldLink : public quill::platform::TDataLink {
  QV_CLASS(TMemoFieldLink)
 public:
  // What the link needs of its editor.
  class IEditor {
   public:
    virtual QString EditorText() const = 0;
    // Shows aText, also in a read-only editor.
    virtual void ShowFieldText(const QString& aText) = 0;
    virtual void SetEditorReadOnly(bool aReadOnly) = 0;
    // The field was read into the editor (its text is the field's now).
    virtual void FieldLoaded() {}

   protected:
    ~IEditor() = default;
  };

  explicit TMemoFieldLink(IEditor& aEditor) : fEditor(aEditor) {}
  ~TMemoFieldLink() override;

  // Both read the field again.
  void Attach(quill::platform::TDataSource* aSource);
  const std::u16string& DataField() const { return fDataField; }
  void SetDataField(std::u16string_view aName);
  // The bound field of the open dataset (nullptr when there is none).
  quill::platform::TField* Field() const;
  // Whether the text was edited since it was last read or written.
  bool FieldModified() const { return fFieldModified; }

  // Reads the field into the editor again (empty without a field).
  void LoadFromField();
  // The editor's text changed: the first change of the user puts the
  // dataset into edit mode.
  void TextEdited();
  void WriteToField();
  void UpdateReadOnly();

  // While one lives, the editor's own changes are not the user's and the
  // dataset's record changes do not read the field back.
  class TWriting {
   public:
    explicit TWriting(TMemoFieldLink& aLink) : fLink(aLink), fOld(aLink.fWriting) { aLink.fWriting = true; }
    ~TWriting() { fLink.fWriting = fOld; }
    TWriting(const TWriting&) = delete;
    TWriting& operator=(const TWriting&) = delete;

   private:
    TMemoFieldLink& fLink;
    bool fOld;
  };

 protected:
  void ActiveChanged() override;
  void EditingChanged() override;
  void LayoutChanged() override;
  void RecordChanged(quill::platform::TField* aField) override;
  void UpdateData() override;

 private:
  IEditor& fEditor;
  std::u16string fDataField;
  bool fLoading = false;
  bool fWriting = false;
  bool fFieldModified = false;
};

}  // namespace tasklore
