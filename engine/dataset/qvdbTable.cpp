/*
 * Opens a table as a server cursor and creates, looks up or packs it through the database
 * component. The setters fix the name, password and modes that the next opening passes to the
 * server, so a real change to them needs a closed table. Creating, looking up and packing run with
 * the client cursor activated for the time of the call and then put back as it was. Opening may
 * itself switch the table to read-only, which later shows in whether it can be modified.
 */
#include "engine/dataset/qvdbTable.h"

#include <memory>
#include <utility>

#include "engine/dataset/qvdbConversion.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "platform/DbDefs.h"
#include "platform/SysUtils.h"

namespace quill {

using namespace platform;

QV_IMPLEMENT_CLASS(TqvTable, TqvIndexDataSet)

TqvTable::TqvTable(TComponent* aOwner) : TqvIndexDataSet(aOwner) {}

void TqvTable::SetTableName(std::u16string_view aValue)
{
  // The comparison ignores case, so a change of case alone skips the check and the property event.
  if (SameText(aValue, fTableName)) {
    fTableName = aValue;
    return;
  }
  CheckInactive();
  fTableName = aValue;
  DataEvent(dePropertyChange, 0);
}

void TqvTable::SetPassword(std::u16string_view aValue)
{
  // No shortcut for an equal value here: even the same password goes through the check. Checking
  // before assigning keeps the old password when the check raises.
  CheckInactive();
  fPassword = aValue;
  DataEvent(dePropertyChange, 0);
}

void TqvTable::SetReadOnly(bool aValue)
{
  // Setting the present value again is accepted while the table is open.
  if (aValue == fReadOnly)
    return;
  CheckInactive();
  fReadOnly = aValue;
}

void TqvTable::SetExclusive(bool aValue)
{
  if (aValue == fExclusive)
    return;
  CheckInactive();
  fExclusive = aValue;
}

void TqvTable::SetWriteOnly(bool aValue)
{
  if (aValue == WriteOnly())
    return;
  CheckInactive();
  TqvDataset::SetWriteOnly(aValue);
  SetInternalWriteOnly(aValue);
}

bool TqvTable::GetCanModify() const
{
  // Without a database only the table's own flag counts. That flag is also set by the read-only
  // retry in CreateServerCursor.
  TqvDatabase* database = const_cast<TqvTable*>(this)->Database();
  return Active() && !fReadOnly && !(database && database->ReadOnly());
}

void TqvTable::PSSetCommandText(std::u16string_view aText)
{
  // An empty text keeps the present table name.
  if (!aText.empty())
    SetTableName(aText);
}

// The return type is deduced, so this body must stand above the methods that call it.
template <class F>
auto TqvTable::WithClientCursor(F&& aOperation)
{
  TqvCursor* cursor = ClientCursor();
  const bool wasActive = cursor->GetActive();
  // Built before Activate, so the old state comes back after a normal return, a failed activation
  // or an exception from the operation. The catch keeps errors inside the destructor, since one
  // leaving it would end the program.
  struct TRestore {
    TqvCursor* Cursor;
    bool Active;
    ~TRestore()
    {
      try {
        if (Cursor->GetActive() != Active)
          Cursor->SetActive(Active);
      } catch (...) {
      }
    }
  } restore{cursor, wasActive};
  cursor->Activate();
  return aOperation();
}

// ---------------------------------------------------------------------------
// Opening

void TqvTable::CreateServerCursor()
{
  TqvDatabase* database = Database();
  TqvAbstractDatabase* server = database ? database->ServerDatabase() : nullptr;
  if (!server)
    return;
  for (;;) {
    // Worked out anew in each pass, so the retry sees the changed fReadOnly.
    const bool readOnly = fReadOnly || database->ReadOnly();
    TqvAbstractCursor* cursor = nullptr;
    TqvErrorCode code = server->CursorOpen(cursor, fTableName, fPassword,
                                           readOnly ? TqvDatabase::kOpenReadOnly : TqvDatabase::kOpenReadWrite,
                                           fExclusive ? TqvDatabase::kShareExclusive : TqvDatabase::kShareShared,
                                           static_cast<uint32_t>(GetEffectiveTimeout()),
                                           server->AllowSystemTableAccess());
    // The server may hand out a cursor together with an error code; such a cursor is attached just
    // to be released.
    if (cursor) {
      SetServerCursor(cursor);
      if (code == qvErrNone) {
        try {
          // A failure here would otherwise leave a half-opened table holding its server cursor.
          ResolveOpenIndex();
        } catch (...) {
          ReleaseServerCursor();
          throw;
        }
        return;
      }
      ReleaseServerCursor();
    }
    // A table that cannot be written opens read-only, once.
    if ((code == qvErrReadOnlyDb || code == qvErrTableReadOnly) && !fReadOnly) {
      // Ends the retries as well: with the flag set, a second read-only error falls through to
      // Check. The flag stays set after the opening.
      fReadOnly = true;
      continue;
    }
    Check(code);
    return;
  }
}

// ---------------------------------------------------------------------------
// Creating, checking, packing

void TqvTable::CreateTable(uint8_t aTableKind, bool aWithoutIndices)
{
  InternalCreateTable(0, aTableKind, aWithoutIndices);
}

void TqvTable::InternalCreateTable(uint8_t aBlockSizeIndex, uint8_t aTableKind, bool aWithoutIndices)
{
  CheckInactive();
  if (fTableName.empty())
    RaiseError(qvErrInvalidTableName);
  if (FieldDefs().Count() == 0)
    InitFieldDefsFromFields();
  WithClientCursor([&] {
    // Owned here, so the dictionary is freed whether the creation succeeds or raises.
    std::unique_ptr<TqvDataDictionary, TFreeObject> dictionary(qvNewItem<TqvDataDictionary>());
    dictionary->GetFilesDescriptor()->GetFile(0)->SetBlockSizeIndex(aBlockSizeIndex);
    TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
    for (int32_t i = 0; i < FieldDefs().Count(); ++i) {
      TFieldDef* def = FieldDefs()[i];
      if (!TqvBaseVclFieldMapper::FieldDefToFieldDescriptor(fields, *def))
        throw EqvDatabaseError(this, qvErrInvalidFieldType,
                               Format(kFieldTypeNotSupported, {FieldTypeName(def->DataType()), def->Name()}));
    }
    // Three cases: no index descriptor at all, one built from IndexDefs, or, with IndexDefs empty,
    // the one the new dictionary came with.
    if (aWithoutIndices) {
      dictionary->RemoveIndicesDescriptor();
    } else if (IndexDefs().Count() > 0) {
      // A new indices descriptor in place of the new dictionary's (which
      // holds the sequential access index alone).
      dictionary->AddIndicesDescriptor();
      IndexDefsToDescriptors(dictionary.get());
    }
    // Called last before the creation, so the handler sees the finished dictionary and its changes
    // reach the server.
    if (OnCreateTable)
      OnCreateTable(this, dictionary.get());
    Check(Database()->CreateTable(true, fTableName, fPassword, dictionary.get(), aTableKind));
  });
}

bool TqvTable::TableExists()
{
  // An open table answers without asking the server.
  if (Active())
    return true;
  if (fTableName.empty())
    return false;
  TqvDatabase* database = Database();
  if (!database || !database->IsValidDatabase())
    return false;
  return WithClientCursor([&] { return database->TableExists(fTableName, fPassword); });
}

TqvErrorCode TqvTable::InternalPackTable(TqvAbstractTaskInfo*& aTask)
{
  // Cleared first, so the caller holds null even when the check or the activation raises.
  aTask = nullptr;
  CheckInactive();
  return WithClientCursor([&] { return Database()->PackTable(fTableName, fPassword, aTask); });
}

TqvAbstractTaskInfo* TqvTable::PackTable()
{
  TqvAbstractTaskInfo* task = nullptr;
  // Turns the code that InternalPackTable returns into an exception, before the task is handed
  // out.
  Check(InternalPackTable(task));
  return task;
}

}  // namespace quill
