/*
 * Keeps a task list and the rows of a dataset in step, in both directions. Dataset events arrive
 * through the data link, which reloads all items or selects and re-reads the one of the current
 * row. Inserts, edits, selections and deletions of items go the other way and, except for a new
 * row, find their row by its key. Both directions share the fUpdating flag: while the list itself
 * moves or writes the dataset, the link ignores the record changes and scrolls this causes. One
 * column table drives the reading and writing of whole records, and columns without a bound field
 * are skipped.
 */
#include "app/tasklist/DBTodoList.h"

#include <algorithm>

#include "platform/Component.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/Guid.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace tasklore {

namespace pl = quill::platform;

// Hears when the list's data source is freed and tells the list.
class TDBTodoListFreeWatch : public pl::TComponent {
  QV_CLASS(TDBTodoListFreeWatch)
 public:
  TDBTodoListFreeWatch(pl::TComponent* aOwner, TDBTodoList* aList) : TComponent(aOwner), fList(aList) {}

  void Notification(pl::TComponent* aComponent, pl::TOperation aOperation) override
  {
    TComponent::Notification(aComponent, aOperation);
    // Everything heard is passed on; the list decides whether the component is its data source.
    fList->Notification(aComponent, aOperation);
  }

 private:
  TDBTodoList* fList;
};

QV_IMPLEMENT_CLASS(TDBTodoListFreeWatch, quill::platform::TComponent)
QV_IMPLEMENT_CLASS(TDBTodoListDataLink, quill::platform::TDataLink)

// Sets the list's updating flag for one of its own dataset sequences.
class TDBTodoList::TUpdating {
 public:
  // The former value is kept and put back, so a guard opened inside another one does not clear the
  // flag too early.
  explicit TUpdating(TDBTodoList& aList) : fList(aList), fOld(aList.fUpdating) { fList.fUpdating = true; }
  ~TUpdating() { fList.fUpdating = fOld; }
  TUpdating(const TUpdating&) = delete;
  TUpdating& operator=(const TUpdating&) = delete;

 private:
  TDBTodoList& fList;
  bool fOld;
};

namespace {

// Limits the value while it is still a 32-bit integer and casts afterwards, so a stored progress
// of 150 becomes 100 and -5 becomes 0 instead of being narrowed to something else.
template <class T>
T Clamped(int32_t aValue, int32_t aMax)
{
  return static_cast<T>(std::clamp(aValue, 0, aMax));
}

// Date 0 is "no date": NULL in the table.
void WriteDate(pl::TField* aField, TDateTime aValue)
{
  if (aValue == 0)
    aField->Clear();
  else
    aField->SetAsDateTime(aValue);
}

TDateTime ReadDate(const pl::TField* aField)
{
  return aField->IsNull() ? 0 : aField->GetAsDateTime();
}

// The columns a record holds besides the key, with the name of the field
// that holds each (empty: the table has none), in the order they are read
// and written.
struct TRecordColumn {
  // Field is a pointer to member: the table names a slot of TTodoFields, and
  // fTodoFields.*column.Field gives the name bound at that moment. A new column needs an entry
  // here and a case in both ReadColumn and WriteField.
  TTodoData Column;
  std::u16string TTodoFields::*Field;
};
constexpr TRecordColumn kRecordColumns[] = {
    {TTodoData::tdSubject, &TTodoFields::SubjectField},
    {TTodoData::tdCategory, &TTodoFields::CategoryField},
    {TTodoData::tdNotes, &TTodoFields::NotesField},
    {TTodoData::tdStatus, &TTodoFields::StatusField},
    {TTodoData::tdPriority, &TTodoFields::PriorityField},
    {TTodoData::tdCreationDate, &TTodoFields::CreationDateField},
    {TTodoData::tdDueDate, &TTodoFields::DueDateField},
    {TTodoData::tdCompletionDate, &TTodoFields::CompletionDateField},
    {TTodoData::tdComplete, &TTodoFields::CompleteField},
    {TTodoData::tdCompletion, &TTodoFields::CompletionField},
    {TTodoData::tdResource, &TTodoFields::ResourceField},
    {TTodoData::tdProject, &TTodoFields::ProjectField},
    {TTodoData::tdImage, &TTodoFields::ImageField},
    {TTodoData::tdTotalTime, &TTodoFields::TotalTimeField}};

// The name of the field that holds aColumn; nullptr for the handle, which
// no field holds.
const std::u16string* ColumnField(const TTodoFields& aFields, TTodoData aColumn)
{
  for (const TRecordColumn& column : kRecordColumns)
    if (column.Column == aColumn)
      return &(aFields.*column.Field);
  return nullptr;
}

// Sets aColumn of aItem from its field.
void ReadColumn(TTodoData aColumn, const pl::TField* aField, TTodoItem& aItem)
{
  switch (aColumn) {
    case TTodoData::tdSubject: aItem.SetSubject(aField->GetAsString()); break;
    case TTodoData::tdCompletion: aItem.SetCompletion(Clamped<TCompletion>(aField->GetAsInteger(), 100)); break;
    case TTodoData::tdNotes: aItem.SetNotesText(aField->GetAsString()); break;
    case TTodoData::tdPriority:
      aItem.SetPriority(Clamped<TTodoPriority>(aField->GetAsInteger(), kPriorityCount - 1));
      break;
    case TTodoData::tdDueDate: aItem.SetDueDate(ReadDate(aField)); break;
    case TTodoData::tdStatus: aItem.SetStatus(Clamped<TTodoStatus>(aField->GetAsInteger(), kStatusCount - 1)); break;
    case TTodoData::tdImage: aItem.SetImageIndex(aField->GetAsInteger()); break;
    case TTodoData::tdComplete: aItem.SetComplete(aField->GetAsBoolean()); break;
    case TTodoData::tdTotalTime: aItem.SetTotalTime(aField->GetAsFloat()); break;
    case TTodoData::tdCompletionDate: aItem.SetCompletionDate(ReadDate(aField)); break;
    case TTodoData::tdCreationDate: aItem.SetCreationDate(ReadDate(aField)); break;
    case TTodoData::tdResource: aItem.SetResource(aField->GetAsString()); break;
    case TTodoData::tdProject: aItem.SetProject(aField->GetAsString()); break;
    case TTodoData::tdCategory: aItem.SetCategory(aField->GetAsString()); break;
    case TTodoData::tdHandle: break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TTodoFields

TTodoFields TTodoFields::TaskTable()
{
  // Image index and total time stay unbound, so they are neither read nor written for this table.
  // AutoIncKey keeps its default false, which makes InsertRecordForItem supply the key.
  TTodoFields fields;
  fields.KeyField = u"KEY";
  fields.SubjectField = u"SUBJECT";
  fields.NotesField = u"NOTES";
  fields.CompleteField = u"COMPLETE";
  fields.DueDateField = u"DUEDATE";
  fields.CategoryField = u"Kategorie";
  fields.CreationDateField = u"CreationDa";
  fields.CompletionField = u"Progress";
  fields.CompletionDateField = u"COMPDATE";
  fields.ResourceField = u"RESOURCE";
  fields.PriorityField = u"Priority";
  fields.StatusField = u"STATUS";
  fields.ProjectField = u"Projekt";
  return fields;
}

// ---------------------------------------------------------------------------
// TDBTodoListDataLink

void TDBTodoListDataLink::ActiveChanged()
{
  // Reacts to opening and closing alike, whatever the updating flag says: Reload fills the list
  // from an open dataset and just clears it for a closed one.
  ++fCounts.ActiveChanged;
  fList->Reload();
}

void TDBTodoListDataLink::RecordChanged(pl::TField* aField)
{
  ++fCounts.RecordChanged;
  // Without this test the list's own field writes would come back here, and a half-filled row
  // could be read over the item that is being written.
  if (fList->fUpdating) {
    ++fCounts.Suppressed;
    return;
  }
  if (TTodoItem* item = fList->SelectCurrentRecordItem())
    fList->ReadRecord(*item);
}

void TDBTodoListDataLink::DataSetChanged()
{
  ++fCounts.DataSetChanged;
  // The flag is not tested here, because the inherited call leads on to RecordChanged, which tests
  // it and does the counting.
  TDataLink::DataSetChanged();  // a record change
}

void TDBTodoListDataLink::DataSetScrolled(int32_t aDistance)
{
  ++fCounts.DataSetScrolled;
  // The inherited call runs on down to RecordChanged, so a scroll during an update is counted as
  // suppressed there and once more below.
  TDataLink::DataSetScrolled(aDistance);  // a dataset change
  if (fList->fUpdating) {
    ++fCounts.Suppressed;
    return;
  }
  fList->SelectCurrentRecordItem();
}

// ---------------------------------------------------------------------------
// TDBTodoList

TDBTodoList::TDBTodoList()
    : fDataLink(std::make_unique<TDBTodoListDataLink>(this)),
      fFreeWatch(pl::Create<TDBTodoListFreeWatch>(nullptr, this))
{
}

TDBTodoList::~TDBTodoList()
{
  // Unbinds while the members still exist, since an ActiveChanged caused by this runs Reload on
  // them.
  fDataLink->SetDataSource(nullptr);
}

pl::TDataSource* TDBTodoList::DataSource() const
{
  return fDataLink->DataSource();
}

void TDBTodoList::SetDataSource(pl::TDataSource* aSource)
{
  pl::TDataSource* old = fDataLink->DataSource();
  if (old == aSource)
    return;
  // The free notification moves along with the binding, so the watch no longer waits for a source
  // the list has let go.
  if (old)
    fFreeWatch->RemoveFreeNotification(old);
  fDataLink->SetDataSource(aSource);
  if (aSource)
    fFreeWatch->FreeNotification(aSource);
}

void TDBTodoList::Notification(pl::TComponent* aComponent, pl::TOperation aOperation)
{
  // The pointer comparison has to come before the link is cut, as the link is the one place that
  // knows the bound source.
  if (aOperation != pl::opRemove || aComponent == nullptr || aComponent != fDataLink->DataSource())
    return;
  fDataLink->SetDataSource(nullptr);
  Items().Clear();
}

pl::TDataSet* TDBTodoList::DataSet() const
{
  pl::TDataSource* source = fDataLink->DataSource();
  return source ? source->DataSet() : nullptr;
}

bool TDBTodoList::DatabaseActive() const
{
  pl::TDataSet* dataSet = DataSet();
  return dataSet && dataSet->Active();
}

bool TDBTodoList::LocateItem(const TTodoItem& aItem)
{
  // Callers first make sure that the dataset is open, that a key field is bound and that the item
  // has a key. They also hold a TUpdating, because finding the row moves the dataset and the link
  // would hear that as a scroll.
  return DataSet()->Locate(fTodoFields.KeyField, pl::Variant(aItem.DBKey()), pl::loNone);
}

void TDBTodoList::Reload()
{
  // Gathers the change reports of Clear and of every Add into a single one at EndUpdate; 200 rows
  // would otherwise cause 201 of them.
  BeginUpdate();
  if (!DatabaseActive()) {
    Items().Clear();
    EndUpdate();
    return;
  }
  pl::TDataSet* dataSet = DataSet();
  dataSet->DisableControls();
  try {
    Items().Clear();
    pl::TBookmark bookmark = dataSet->GetBookmark();
    // Declared inside the try block so that the flag has its old value again before EndUpdate and
    // EnableControls run, after a failure as well as after success.
    TUpdating updating(*this);
    dataSet->First();
    while (!dataSet->Eof()) {
      ReadRecord(Items().Add());
      dataSet->Next();
    }
    dataSet->GotoBookmark(bookmark);
  } catch (...) {
    EndUpdate();
    // The first error is the one to report; enabling the controls makes
    // the links read the current record, which may fail the same way.
    try {
      dataSet->EnableControls();
    } catch (...) {
    }
    throw;
  }
  // The list's users hear of the new items first; then, with the updating
  // flag cleared, the links hear of the current record (which selects its
  // item).
  EndUpdate();
  dataSet->EnableControls();
}

TTodoItem& TDBTodoList::AddItem()
{
  // Goes straight to the collection, so OnItemInsert is not asked; DoItemInsert is the way that
  // lets a handler refuse.
  TTodoItem& item = Items().Add();
  InsertRecordForItem(item);
  return item;
}

void TDBTodoList::InsertRecordForItem(TTodoItem& aItem)
{
  if (!DatabaseActive())
    return;
  // A key the item already has is kept, and with AutoIncKey none is made because the table assigns
  // it. Whatever OnCreateDBKey leaves in key is used as it is; the GUID is made only when no
  // handler is set.
  if (aItem.DBKey().empty() && !fTodoFields.AutoIncKey) {
    std::u16string key;
    if (OnCreateDBKey) {
      OnCreateDBKey(*this, aItem, key);
    } else {
      pl::TGUID guid;
      if (!pl::CreateGUID(guid))
        throw pl::EOSError(u"Es konnte keine GUID erzeugt werden");
      key = pl::GUIDToString(guid);
    }
    aItem.SetDBKey(key);
  }
  pl::TDataSet* dataSet = DataSet();
  TUpdating updating(*this);
  dataSet->Append();
  // These start values are what an AutoIncKey row is posted with. In the other case WriteRecord
  // replaces them with the item's own values.
  if (!fTodoFields.SubjectField.empty())
    dataSet->FieldByName(fTodoFields.SubjectField)->SetAsString(u"");
  if (!fTodoFields.CompleteField.empty())
    dataSet->FieldByName(fTodoFields.CompleteField)->SetAsBoolean(false);
  if (!fTodoFields.CompletionField.empty())
    dataSet->FieldByName(fTodoFields.CompletionField)->SetAsInteger(0);
  if (fTodoFields.AutoIncKey) {
    // The post has to come before the key is read, since the table gives the value then. Edit
    // reopens the same row for further writes.
    dataSet->Post();
    if (!fTodoFields.KeyField.empty())
      aItem.SetDBKey(dataSet->FieldByName(fTodoFields.KeyField)->GetAsString());
    dataSet->Edit();
  } else {
    WriteRecord(aItem);
  }
}

void TDBTodoList::EditDone(TTodoData aColumn, TTodoItem& aItem)
{
  // The handler runs first, so a change it makes to the edited property still reaches the row.
  TCustomTodoList::EditDone(aColumn, aItem);
  // An item without a key has no row of its own: an empty key would find a
  // row that is not the item's.
  if (!DatabaseActive() || fTodoFields.KeyField.empty() || aItem.DBKey().empty())
    return;
  TUpdating updating(*this);
  if (!LocateItem(aItem))
    return;
  pl::TDataSet* dataSet = DataSet();
  dataSet->Edit();
  // Just the edited column is written; the row's other fields keep what they hold, even where the
  // item differs.
  WriteField(aColumn, aItem);
  dataSet->Post();
}

void TDBTodoList::UpdateRecordForItem(TTodoItem& aItem)
{
  if (!DatabaseActive() || aItem.DBKey().empty() || fTodoFields.KeyField.empty())
    return;
  TUpdating updating(*this);
  if (!LocateItem(aItem))
    return;
  pl::TDataSet* dataSet = DataSet();
  dataSet->Edit();
  WriteRecord(aItem);
  dataSet->Post();
}

void TDBTodoList::DeleteRecord(TTodoItem& aItem)
{
  // Removes the row and leaves the item in the list; taking the item out is up to the caller.
  if (!DatabaseActive() || aItem.DBKey().empty() || fTodoFields.KeyField.empty())
    return;
  TUpdating updating(*this);
  if (LocateItem(aItem))
    DataSet()->Delete();
}

void TDBTodoList::DeleteItemAndRecord(TTodoItem& aItem)
{
  // The row goes first because its key is read from the item. Items().Delete then frees the item,
  // so aItem must not be used after this call.
  DeleteRecord(aItem);
  Items().Delete(aItem.Index());
}

void TDBTodoList::LoadFromCSV(std::u16string_view aFileName)
{
  // Counting down keeps i valid, because a deletion shifts only the items behind it.
  if (fReplaceOnImport)
    for (int i = Items().Count() - 1; i >= 0; --i)
      DeleteItemAndRecord(Items()[i]);
  ReadCSVLines(aFileName, [this](const pl::TStringList& aFields) {
    // The reference stays good while the list grows, as the collection holds its items through
    // pointers.
    TTodoItem& item = AddItem();
    try {
      SetItemFromCSV(item, aFields);
    } catch (...) {
      // The new row holds only the initial values: it goes with its item.
      if (DatabaseActive()) {
        pl::TDataSet* dataSet = DataSet();
        TUpdating updating(*this);
        // Cancel drops what is pending before the row is looked up. A new row that was not posted
        // disappears with it, and the deletion below finds no row; a row already posted for
        // AutoIncKey loses just its open edit and is then deleted by its key.
        if (dataSet->State() == pl::dsInsert || dataSet->State() == pl::dsEdit)
          dataSet->Cancel();
      }
      DeleteItemAndRecord(item);
      throw;
    }
    UpdateRecordForItem(item);
  });
}

bool TDBTodoList::DoItemInsert(TTodoItem& aItem)
{
  bool allow = TCustomTodoList::DoItemInsert(aItem);
  // The handler is asked before the dataset is touched, so a refused item gets no row.
  // DoItemDelete keeps the same order, and a refused deletion leaves the row alone.
  if (allow)
    InsertRecordForItem(aItem);
  return allow;
}

bool TDBTodoList::DoItemDelete(TTodoItem& aItem)
{
  bool allow = TCustomTodoList::DoItemDelete(aItem);
  if (allow)
    DeleteRecord(aItem);
  return allow;
}

void TDBTodoList::DoItemSelect(TTodoItem* aItem)
{
  TCustomTodoList::DoItemSelect(aItem);
  if (!aItem || !DatabaseActive() || fTodoFields.KeyField.empty() || aItem->DBKey().empty())
    return;
  // Moving the dataset to the selected item's row would be heard as a scroll and select an item in
  // turn; the flag stops that echo. Selecting nothing leaves the dataset where it is.
  TUpdating updating(*this);
  LocateItem(*aItem);
}

TTodoItem* TDBTodoList::SelectCurrentRecordItem()
{
  if (!DatabaseActive() || fTodoFields.KeyField.empty())
    return nullptr;
  pl::TDataSet* dataSet = DataSet();
  if (dataSet->IsEmpty())
    return nullptr;
  std::u16string key = dataSet->FieldByName(fTodoFields.KeyField)->GetAsString();
  // A row without a key belongs to no item.
  if (key.empty())
    return nullptr;
  // The search runs in list order, so the first item wins if two hold the same key.
  for (int i = 0; i < Items().Count(); ++i) {
    TTodoItem& item = Items()[i];
    if (item.DBKey() == key) {
      item.Select();
      return &item;
    }
  }
  return nullptr;
}

void TDBTodoList::ReadRecord(TTodoItem& aItem)
{
  pl::TDataSet* dataSet = DataSet();
  // Reads the row the dataset stands on, so the caller has to position it. The key is set first,
  // and change handlers fired by the later setters already see it.
  if (!fTodoFields.KeyField.empty())
    aItem.SetDBKey(dataSet->FieldByName(fTodoFields.KeyField)->GetAsString());
  for (const TRecordColumn& column : kRecordColumns) {
    const std::u16string& name = fTodoFields.*column.Field;
    if (!name.empty())
      ReadColumn(column.Column, dataSet->FieldByName(name), aItem);
  }
}

void TDBTodoList::WriteRecord(const TTodoItem& aItem)
{
  // The dataset must be in insert or edit mode here; the callers do Append or Edit before. The key
  // is written too, which gives an appended row its identity.
  if (!fTodoFields.KeyField.empty())
    DataSet()->FieldByName(fTodoFields.KeyField)->SetAsString(aItem.DBKey());
  for (const TRecordColumn& column : kRecordColumns)
    WriteField(column.Column, aItem);
}

void TDBTodoList::WriteField(TTodoData aColumn, const TTodoItem& aItem)
{
  const std::u16string* name = ColumnField(fTodoFields, aColumn);
  // A null pointer means a column that no field can hold, an empty name one that is not bound;
  // both leave the row as it is.
  if (!name || name->empty())
    return;
  pl::TField* field = DataSet()->FieldByName(*name);
  switch (aColumn) {
    case TTodoData::tdSubject: field->SetAsString(aItem.Subject()); break;
    case TTodoData::tdCompletion: field->SetAsInteger(aItem.Completion()); break;
    case TTodoData::tdNotes: field->SetAsString(aItem.Notes().Text()); break;
    case TTodoData::tdPriority: field->SetAsInteger(static_cast<int32_t>(aItem.Priority())); break;
    case TTodoData::tdDueDate: WriteDate(field, aItem.DueDate()); break;
    case TTodoData::tdStatus: field->SetAsInteger(static_cast<int32_t>(aItem.Status())); break;
    case TTodoData::tdImage: field->SetAsInteger(aItem.ImageIndex()); break;
    case TTodoData::tdComplete: field->SetAsBoolean(aItem.Complete()); break;
    case TTodoData::tdTotalTime: field->SetAsFloat(aItem.TotalTime()); break;
    case TTodoData::tdCompletionDate: WriteDate(field, aItem.CompletionDate()); break;
    case TTodoData::tdCreationDate: WriteDate(field, aItem.CreationDate()); break;
    case TTodoData::tdResource: field->SetAsString(aItem.Resource()); break;
    case TTodoData::tdProject: field->SetAsString(aItem.Project()); break;
    case TTodoData::tdCategory: field->SetAsString(aItem.Category()); break;
    case TTodoData::tdHandle: break;
  }
}

}  // namespace tasklore
