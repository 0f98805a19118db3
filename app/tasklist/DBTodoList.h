// The data-aware task list: a task list whose items mirror the rows of a
// dataset (the task table). Every row is read into a TTodoItem; adding an
// item appends a row with a new GUID key; the end of a cell edit writes that
// one field back; a whole item can be written back on request; deleting an
// item deletes its row. Rows are found by their key field alone (Locate,
// exact and case-sensitive), so a write reaches the item's own row or none.
//
// The list reaches the data only through the dataset framework (a
// TDataSource, its TDataSet and a TDataLink of its own); it needs no display.
//
// Dates: an item's date 0 means "no date" and is stored as NULL; a NULL
// date reads as 0. Status, priority and progress values outside their range
// read as the nearest valid value (the row is not changed by reading).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/tasklist/TodoList.h"
#include "platform/DbLinks.h"

namespace quill::platform {
class TComponent;
class TDataSet;
class TDataSource;
}  // namespace quill::platform

namespace tasklore {

class TDBTodoList;
class TDBTodoListFreeWatch;

// The names of the dataset fields bound to the item's properties (an empty
// name: the property is not stored). Names are matched ignoring case.
class TTodoFields {
 public:
  std::u16string NotesField;
  std::u16string CompletionDateField;
  std::u16string SubjectField;
  std::u16string DueDateField;
  std::u16string CreationDateField;
  std::u16string ResourceField;
  std::u16string CompleteField;
  std::u16string StatusField;
  std::u16string ImageField;
  std::u16string PriorityField;
  std::u16string KeyField;
  std::u16string CompletionField;
  std::u16string ProjectField;
  std::u16string CategoryField;
  // The key is the table's auto-increment value, known after the post.
  bool AutoIncKey = false;
  std::u16string TotalTimeField;

  // The bindings of the main window's list on the "tasklore" table.
  static TTodoFields TaskTable();
};

// The list's data link: it hears the dataset's events and passes them to
// the list. It counts the reactions it heard and those it suppressed
// because the list was moving or writing the dataset itself.
class TDBTodoListDataLink : public quill::platform::TDataLink {
  QV_CLASS(TDBTodoListDataLink)
 public:
  explicit TDBTodoListDataLink(TDBTodoList* aList) : fList(aList) {}

  struct TCounts {
    int32_t ActiveChanged = 0;
    int32_t RecordChanged = 0;
    int32_t DataSetChanged = 0;
    int32_t DataSetScrolled = 0;
    // Record changes and scrolls that arrived while the list's updating
    // flag was set and did nothing.
    int32_t Suppressed = 0;
  };
  const TCounts& Counts() const { return fCounts; }
  void ResetCounts() { fCounts = TCounts(); }

 protected:
  void ActiveChanged() override;
  void RecordChanged(quill::platform::TField* aField) override;
  void DataSetChanged() override;
  void DataSetScrolled(int32_t aDistance) override;

 private:
  TDBTodoList* fList;
  TCounts fCounts;
};

// (Sender, the item, the key to use: empty on entry).
using TCreateDBKeyEvent = std::function<void(TDBTodoList& aSender, TTodoItem& aItem, std::u16string& aDBKey)>;

class TDBTodoList : public TCustomTodoList {
 public:
  TDBTodoList();
  ~TDBTodoList() override;

  quill::platform::TDataSource* DataSource() const;
  // Binds the list to a data source (nullptr: none). The list hears when
  // the data source is freed.
  void SetDataSource(quill::platform::TDataSource* aSource);
  TDBTodoListDataLink& DataLink() { return *fDataLink; }

  const TTodoFields& TodoFields() const { return fTodoFields; }
  // Copies the bindings.
  void SetTodoFields(const TTodoFields& aFields) { fTodoFields = aFields; }

  TCreateDBKeyEvent OnCreateDBKey;
  // Whether a CSV import replaces the rows of the list (true from creation).
  bool ReplaceOnImport() const { return fReplaceOnImport; }
  void SetReplaceOnImport(bool aValue) { fReplaceOnImport = aValue; }
  // True while the list itself moves or writes the dataset.
  bool Updating() const { return fUpdating; }

  // A data source, a dataset on it, and that dataset open.
  bool DatabaseActive() const;

  // Adds an item and inserts its row (InsertRecordForItem).
  TTodoItem& AddItem();
  // Gives the item a key when it has none (OnCreateDBKey, else a new GUID
  // text), appends a row and writes the item into it; the row stays
  // unposted (the dataset posts it when it next leaves insert mode). With
  // AutoIncKey the row is posted at once with its initial values and the
  // item takes the key the table gave it; the row is then left in edit mode.
  void InsertRecordForItem(TTodoItem& aItem);
  // Writes every bound field of the item into its row and posts it; nothing
  // when the row is not found.
  void UpdateRecordForItem(TTodoItem& aItem);
  // Deletes the item's row (when found), then frees the item.
  void DeleteItemAndRecord(TTodoItem& aItem);
  // Rebuilds the items from the dataset's rows, in the dataset's order, and
  // leaves the dataset on the row it was on.
  void Reload();

  bool DoItemInsert(TTodoItem& aItem) override;
  bool DoItemDelete(TTodoItem& aItem) override;
  void DoItemSelect(TTodoItem* aItem) override;
  // Fires OnEditDone, then writes the field of the edited column into the
  // item's row and posts it (tdHandle writes nothing but posts).
  void EditDone(TTodoData aColumn, TTodoItem& aItem) override;
  // Replaces the tasks by the CSV file's lines: with ReplaceOnImport every
  // item is deleted with its row (from the last to the first), then each
  // line becomes an item with a new row (AddItem) holding the line's values
  // (UpdateRecordForItem). A line that fails (too few fields, a value that
  // does not convert) stops the reading: the rows written before it stay,
  // and the failing line leaves neither an item nor a row behind.
  void LoadFromCSV(std::u16string_view aFileName) override;

  // A component of the list's neighbourhood is going: when it is the data
  // source, the list lets go of it and clears its items.
  void Notification(quill::platform::TComponent* aComponent, quill::platform::TOperation aOperation);

 private:
  friend class TDBTodoListDataLink;
  class TUpdating;

  quill::platform::TDataSet* DataSet() const;
  // Locates the item's row by its key; false when it is not there.
  bool LocateItem(const TTodoItem& aItem);
  void DeleteRecord(TTodoItem& aItem);
  // Makes the item whose key is the current row's the current item; the
  // item, or nullptr when none has that key.
  TTodoItem* SelectCurrentRecordItem();
  void ReadRecord(TTodoItem& aItem);
  void WriteRecord(const TTodoItem& aItem);
  // Writes the property of one column into its bound field (nothing when
  // the column is not bound).
  void WriteField(TTodoData aColumn, const TTodoItem& aItem);

  std::unique_ptr<TDBTodoListDataLink> fDataLink;
  TTodoFields fTodoFields;
  bool fUpdating = false;
  bool fReplaceOnImport = true;
  // Hears when the data source is freed.
  std::unique_ptr<TDBTodoListFreeWatch, quill::platform::TFreeObject> fFreeWatch;
};

}  // namespace tasklore
