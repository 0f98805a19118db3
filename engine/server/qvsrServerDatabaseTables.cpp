// The server database's operations that create, delete, rename, empty and
// re-key tables and add or drop their indices.
//
// Tables in files and the in-memory tables of the folder belong to the
// folder, which does the work on them; the database's own tables (kind 2,
// names beginning with exactly "##") live in its own list, which is changed
// only under the folder's table padlock and then the list's padlock. An own
// table is replaced or removed only when it can close: its cursors are asked
// to go (those that go on request do), and nothing else may use it;
// otherwise the answer is 10031 and the table stays as it was.
//
// Creating a table whose name is taken without aOverwrite answers 13060,
// also for an own table or an in-memory table of the folder, and changes
// nothing.
#include <exception>
#include <memory>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/StringList.h"

namespace quill {

namespace {

// The folder's table padlock, then the own list's padlock, for a scope.
class TTablesGuard {
 public:
  // Takes the folder's padlock before the list's, the order that opening a table also uses; taking
  // them the other way round could deadlock with a thread that is opening one.
  TTablesGuard(TqvServerFolder& aFolder, TqvTableMapper& aList) : fFolder(aFolder), fList(aList)
  {
    fFolder.Lock();
    // A destructor does not run for an object whose constructor threw, so a failing list lock has
    // to give the folder's padlock back here, or the folder would stay locked.
    try {
      fEntries = &fList.Lock();
    } catch (...) {
      fFolder.Unlock();
      throw;
    }
  }
  ~TTablesGuard()
  {
    // Released in the reverse order of taking.
    fList.Unlock();
    fFolder.Unlock();
  }
  // A copy would unlock both padlocks a second time.
  TTablesGuard(const TTablesGuard&) = delete;
  TTablesGuard& operator=(const TTablesGuard&) = delete;
  // The reference may be used only while the guard lives, because the list's padlock is what keeps
  // other threads from changing the entries.
  TqvTableMapper::TEntries& Entries() noexcept { return *fEntries; }

 private:
  TqvServerFolder& fFolder;
  TqvTableMapper& fList;
  TqvTableMapper::TEntries* fEntries = nullptr;
};

using TCursorPtr = std::unique_ptr<TqvServerTableCursor, platform::TFreeObject>;

// Adding or dropping an index: the folder's extenders hear of it first and
// last, the database's inside that; aChange runs on an exclusive
// read-write cursor of the table, freed before the after-events.
template <class Change>
TqvErrorCode ChangeIndex(TqvServerDatabase& aDatabase, uint8_t aEvent, TqvNotifyArgs aArgs,
                         std::u16string_view aTableName, std::u16string_view aPassword, Change aChange)
{
  // Tested before any event, so extenders hear nothing of a change that a read-only database
  // cannot make.
  if (aDatabase.GetOpenMode() == 0)
    return qvErrReadOnlyDb;
  TqvServerFolder* folder = aDatabase.GetFolder();
  // An extender refuses by answering a code, which goes to the caller as it is. When the folder's
  // extenders refuse, the database's are not asked, and the table has not been opened yet in
  // either case.
  if (TqvErrorCode code = folder->NotifyExtenders(aEvent, true, aArgs); code != qvErrNone)
    return code;
  if (TqvErrorCode code = aDatabase.NotifyExtenders(aEvent, true, aArgs); code != qvErrNone)
    return code;
  TqvErrorCode code = qvErrNone;
  {
    TqvServerTableCursor* cursor = nullptr;
    // Open mode 2 with share mode 0 asks for an exclusive read-write cursor, and the false keeps
    // the share checks on. One other cursor on the table, even a shared read-only one, therefore
    // gives 10253 unless it closes on request.
    code = aDatabase.InternalCursorOpen(cursor, aTableName, aPassword, 0, 2, 0, false, aDatabase.GetTimeout());
    if (code != qvErrNone)
      return code;
    // From here the cursor is freed on each way out of the block, also when aChange raises.
    TCursorPtr owner(cursor);
    code = aChange(*cursor);
    // The database's after-event goes out while the exclusive cursor is still open. The folder's
    // follows below, once the block has freed it. Neither is sent when the change failed.
    if (code == qvErrNone)
      aDatabase.NotifyExtenders(aEvent, false, aArgs);
  }
  if (code == qvErrNone)
    folder->NotifyExtenders(aEvent, false, aArgs);
  return code;
}

}  // namespace

// Only a request for qvTableKindFiles is resolved by name; another kind is taken as asked. The
// order of the tests matters: on an in-memory folder a name such as "##Temp" becomes a folder
// memory table, because the folder is tested first, while on a folder on disk the same name gives
// a table of the database's own list.
uint8_t TqvServerDatabase::ResolveTableKind(std::u16string_view aTableName, uint8_t aKind) const
{
  if (aKind != qvTableKindFiles)
    return aKind;
  if (fFolder->IsInMemory() || IsInMemoryTableName(aTableName))
    return qvTableKindFolderMemory;
  if (IsGlobalTempTableName(aTableName))
    return qvTableKindDatabaseMemory;
  return qvTableKindFiles;
}

bool TqvServerDatabase::CanCloseOwnTable(TqvServerRootTable* aTable)
{
  // The table is held in use while its cursors are asked to close, and that use is given back
  // before the count is read. A count of 0 then means that nobody is left and the caller may free
  // the table; with one other user the count is 1 and the answer is false. The caller must hold
  // the list's padlock, so that no one can find the table between this answer and its removal.
  aTable->AddUser();
  const bool closable = aTable->CanClose(true, true, 1);
  aTable->RemoveUser();
  return closable && aTable->GetUsers() == 0;
}

// ---------------------------------------------------------------------------
// Create

TqvErrorCode TqvServerDatabase::InternalTableCreate(bool aOverwrite, std::u16string_view aTableName,
                                                    std::u16string_view aPassword, TqvDataDictionary* aDictionary,
                                                    uint8_t aKind, bool aKeepOpen)
{
  if (fOpenMode == 0)
    return qvErrReadOnlyDb;
  uint8_t kind = ResolveTableKind(aTableName, aKind);
  // The kind is passed by address, so an extender may change it in the before-event. That is why
  // the code below reads the variable kind again and not aKind.
  const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::Boolean(aOverwrite), TqvNotifyArg::String(aTableName),
                                                 TqvNotifyArg::Object(aDictionary), TqvNotifyArg::Pointer(&kind)};
  if (TqvErrorCode code = NotifyExtenders(qvevTableCreate, true, args); code != qvErrNone)
    return code;
  // Taken after the before-event, so the extenders run without these padlocks. The guard lives to
  // the end of the function, which keeps the iterator own valid throughout and also means that the
  // after-event is sent with both padlocks held.
  TTablesGuard guard(*fFolder, *fTableList);
  TqvTableMapper::TEntries& entries = guard.Entries();
  auto own = entries.find(std::u16string(aTableName));
  if (!aOverwrite) {
    // A name that is taken answers as for a table on disk: nothing was
    // made, and the existing table stays as it is.
    if (own != entries.end())
      return qvErrTableExists;
    // Asked only for the two memory kinds. For a table in files the folder's TableCreate gets
    // aOverwrite and decides itself.
    if ((kind == qvTableKindFolderMemory || kind == qvTableKindDatabaseMemory) &&
        fFolder->TableExists(aTableName) == qvErrNone)
      return qvErrTableExists;
  }
  TqvErrorCode code = qvErrNone;
  if (kind == qvTableKindDatabaseMemory) {
    TqvServerRootTable* table = nullptr;
    // The new table is made before the old one is asked to close, so a failed creation leaves the
    // old table and its cursors untouched. Its name is set in a separate step.
    code = fFolder->CreateRootTable(u"", aPassword, table, kind, aDictionary, 0);
    if (code != qvErrNone)
      return code;
    table->SetOwnTableName(aTableName);
    if (own == entries.end()) {
      fTableList->Add(aTableName, table);
    } else {
      auto* old = static_cast<TqvServerRootTable*>(own->second);
      // When the old table cannot close, the new one is not in the list yet and is simply freed;
      // the entry still points to the old table.
      if (!CanCloseOwnTable(old)) {
        table->Free();
        return qvErrTableOpen;
      }
      // The entry is switched to the new table before the old one is freed, so the list holds no
      // pointer to a freed table.
      own->second = table;
      old->Free();
    }
  } else {
    // Reached with an own table only when aOverwrite is set, as the check above has returned
    // otherwise. The own table must go because names are looked up in the own list first, and it
    // would hide the folder's new table.
    if (own != entries.end()) {
      auto* old = static_cast<TqvServerRootTable*>(own->second);
      if (!CanCloseOwnTable(old))
        return qvErrTableOpen;
      entries.erase(own);
      old->Free();
    }
    code = fFolder->TableCreate(aOverwrite, aTableName, kind, aDictionary, 0, aPassword, aKeepOpen);
  }
  if (code == qvErrNone)
    NotifyExtenders(qvevTableCreate, false, args);
  return code;
}

// Checks the arguments before the inner operation runs. aAllowSystemTables matters only to the
// name check and is not passed on.
TqvErrorCode TqvServerDatabase::TableCreate(bool aOverwrite, std::u16string_view aTableName,
                                            std::u16string_view aPassword, TqvDataDictionary* aDictionary,
                                            uint8_t aKind, bool aAllowSystemTables)
{
  if (TqvErrorCode code = CheckTableName(aTableName, false, aAllowSystemTables); code != qvErrNone)
    return code;
  if (!aDictionary)
    return qvErrInvalidParam;
  // This call is outside RunOperation, so what it raises is turned into an error code here. It
  // works on the caller's dictionary itself, not on a copy.
  try {
    aDictionary->ValidateAndUpgrade(true);
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
  // RunOperation supplies the frame. Code that already runs in one calls InternalTableCreate
  // directly and must have made the checks above itself.
  return RunOperation([&] { return InternalTableCreate(aOverwrite, aTableName, aPassword, aDictionary, aKind); });
}

// ---------------------------------------------------------------------------
// Delete, rename, empty

TqvErrorCode TqvServerDatabase::InternalTableDelete(std::u16string_view aTableName, std::u16string_view aPassword)
{
  if (fOpenMode == 0)
    return qvErrReadOnlyDb;
  const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::String(aTableName)};
  if (TqvErrorCode code = NotifyExtenders(qvevTableDelete, true, args); code != qvErrNone)
    return code;
  const platform::TStringList passwords = GetSession()->PasswordList(aPassword);
  TqvErrorCode code = qvErrNone;
  {
    // The inner block releases both padlocks before the after-event is sent.
    TTablesGuard guard(*fFolder, *fTableList);
    TqvTableMapper::TEntries& entries = guard.Entries();
    // The own list is searched first, as when a table is opened. If the folder has a table of the
    // same name, only the own one is deleted.
    if (auto own = entries.find(std::u16string(aTableName)); own != entries.end()) {
      auto* table = static_cast<TqvServerRootTable*>(own->second);
      // The password comes before CanCloseOwnTable, which closes cursors: a caller with a wrong
      // password must not make other users lose theirs.
      if (code = table->CheckPassword(passwords); code != qvErrNone)
        return code;
      if (!CanCloseOwnTable(table))
        return qvErrTableOpen;
      entries.erase(own);
      table->Free();
    } else {
      code = fFolder->TableDelete(aTableName, passwords, 0);
    }
  }
  if (code == qvErrNone)
    NotifyExtenders(qvevTableDelete, false, args);
  return code;
}

TqvErrorCode TqvServerDatabase::TableDelete(std::u16string_view aTableName, std::u16string_view aPassword)
{
  if (TqvErrorCode code = CheckTableName(aTableName, true, false); code != qvErrNone)
    return code;
  return RunOperation([&] { return InternalTableDelete(aTableName, aPassword); });
}

TqvErrorCode TqvServerDatabase::InternalTableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                                    std::u16string_view aPassword)
{
  if (fOpenMode == 0)
    return qvErrReadOnlyDb;
  const platform::TStringList passwords = GetSession()->PasswordList(aPassword);
  {
    TTablesGuard guard(*fFolder, *fTableList);
    TqvTableMapper::TEntries& entries = guard.Entries();
    // The new name must be free in the own list and in the folder. Renaming an own table to its
    // present name finds the table itself and answers qvErrTableExists. The cursors are not asked
    // to close, since the table object stays the same.
    if (auto own = entries.find(std::u16string(aOldName)); own != entries.end()) {
      // An own table changes its name in the list only; no event.
      if (entries.count(std::u16string(aNewName)) != 0 || fFolder->TableExists(aNewName) == qvErrNone)
        return qvErrTableExists;
      auto* table = static_cast<TqvServerRootTable*>(own->second);
      if (TqvErrorCode code = table->CheckPassword(passwords); code != qvErrNone)
        return code;
      // The entries are keyed by name, so the table is taken out and entered again under the new
      // name. The pointer was read before, because erase makes the iterator own invalid. Both
      // steps happen under the list's padlock, so no lookup sees the table missing.
      entries.erase(own);
      table->SetOwnTableName(aNewName);
      entries.emplace(std::u16string(aNewName), table);
      return qvErrNone;
    }
  }
  // Reached only for a table that is not in the own list. The guard's block has ended, so the
  // extenders and the folder's rename run without the padlocks taken above.
  const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::String(aOldName), TqvNotifyArg::String(aNewName)};
  if (TqvErrorCode code = NotifyExtenders(qvevTableRename, true, args); code != qvErrNone)
    return code;
  TqvErrorCode code = fFolder->TableRename(aOldName, aNewName, 0, passwords);
  if (code == qvErrNone)
    NotifyExtenders(qvevTableRename, false, args);
  return code;
}

TqvErrorCode TqvServerDatabase::TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                            std::u16string_view aPassword)
{
  if (TqvErrorCode code = CheckTableName(aOldName, true, false); code != qvErrNone)
    return code;
  if (TqvErrorCode code = CheckTableName(aNewName, false, false); code != qvErrNone)
    return code;
  return RunOperation([&] { return InternalTableRename(aOldName, aNewName, aPassword); });
}

TqvErrorCode TqvServerDatabase::InternalTableEmpty(std::u16string_view aTableName, std::u16string_view aPassword)
{
  if (fOpenMode == 0)
    return qvErrReadOnlyDb;
  const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::String(aTableName)};
  if (TqvErrorCode code = NotifyExtenders(qvevTableEmpty, true, args); code != qvErrNone)
    return code;
  const platform::TStringList passwords = GetSession()->PasswordList(aPassword);
  TqvErrorCode code = qvErrNone;
  {
    TTablesGuard guard(*fFolder, *fTableList);
    TqvTableMapper::TEntries& entries = guard.Entries();
    if (auto own = entries.find(std::u16string(aTableName)); own != entries.end()) {
      auto* old = static_cast<TqvServerRootTable*>(own->second);
      if (code = old->CheckPassword(passwords); code != qvErrNone)
        return code;
      // A fresh table with the old one's password, kind, dictionary and
      // table flag takes its place; the old one goes only when it can.
      TqvServerRootTable* fresh = nullptr;
      // Made before the old table is asked to close, so a failure here changes nothing. The
      // password and dictionary are read from the old table, which is why it has to live until
      // this call is done.
      code = fFolder->CreateRootTable(u"", old->GetPassword(), fresh, old->GetKind(), old->GetDictionary(),
                                      old->GetTableFlag());
      if (code != qvErrNone)
        return code;
      // The name comes from the old table and not from aTableName, so the spelling it was created
      // with is kept.
      fresh->SetOwnTableName(old->GetName());
      if (!CanCloseOwnTable(old)) {
        fresh->Free();
        return qvErrTableOpen;
      }
      // The entry and its key stay, and only the table behind them changes. A lookup finds either
      // the full table or the empty one.
      own->second = fresh;
      old->Free();
    } else {
      code = fFolder->TableEmpty(aTableName, passwords, 0);
    }
  }
  if (code == qvErrNone)
    NotifyExtenders(qvevTableEmpty, false, args);
  return code;
}

TqvErrorCode TqvServerDatabase::TableEmpty(std::u16string_view aTableName, std::u16string_view aPassword)
{
  if (TqvErrorCode code = CheckTableName(aTableName, true, false); code != qvErrNone)
    return code;
  return RunOperation([&] { return InternalTableEmpty(aTableName, aPassword); });
}

// ---------------------------------------------------------------------------
// Indices and password

TqvErrorCode TqvServerDatabase::InternalTableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                                      TqvIndexDescriptor* aIndexDescriptor, bool aFlag)
{
  // The array lives until ChangeIndex returns, so the before-events and after-events of both the
  // folder and the database are given the same values.
  const TqvNotifyArg args[]{TqvNotifyArg::String(aTableName), TqvNotifyArg::Object(aIndexDescriptor),
                            TqvNotifyArg::Boolean(aFlag)};
  return ChangeIndex(*this, qvevAddIndex, args, aTableName, aPassword,
                     [&](TqvServerTableCursor& aCursor) { return aCursor.AddIndex(aIndexDescriptor, aFlag); });
}

TqvErrorCode TqvServerDatabase::TableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                              TqvIndexDescriptor* aIndexDescriptor, bool aFlag)
{
  // The name may be a qualified one, as InternalCursorOpen takes it, so an index can also be added
  // to a child table. Delete, rename and empty use the plain CheckTableName instead.
  if (TqvErrorCode code = CheckQualifiedTableName(aTableName, true, false); code != qvErrNone)
    return code;
  return RunOperation([&] { return InternalTableAddIndex(aTableName, aPassword, aIndexDescriptor, aFlag); });
}

TqvErrorCode TqvServerDatabase::InternalTableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                                       std::u16string_view aIndexName, int32_t aIndexNumber)
{
  const TqvNotifyArg args[]{TqvNotifyArg::String(aTableName), TqvNotifyArg::String(aIndexName),
                            TqvNotifyArg::Integer(aIndexNumber)};
  // The lambda may capture by reference because ChangeIndex runs it before it returns. The index
  // name and number both go to the cursor, which chooses between them.
  return ChangeIndex(*this, qvevDropIndex, args, aTableName, aPassword,
                     [&](TqvServerTableCursor& aCursor) { return aCursor.DropIndex(aIndexName, aIndexNumber); });
}

TqvErrorCode TqvServerDatabase::TableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                               std::u16string_view aIndexName, int32_t aIndexNumber)
{
  if (TqvErrorCode code = CheckQualifiedTableName(aTableName, true, false); code != qvErrNone)
    return code;
  if (TqvErrorCode code = qvCheckIdentifier(aIndexName, qvErrInvalidIndexName, true, true); code != qvErrNone)
    return code;
  return RunOperation([&] { return InternalTableDropIndex(aTableName, aPassword, aIndexName, aIndexNumber); });
}

TqvErrorCode TqvServerDatabase::InternalTableChangePassword(std::u16string_view aTableName,
                                                            std::u16string_view aPassword,
                                                            std::u16string_view aNewPassword)
{
  TqvServerTableCursor* cursor = nullptr;
  // There is no test of the open mode here, because InternalCursorOpen answers 10501 for a writing
  // open of a read-only database. Share mode 1 lets other shared cursors stay open, unlike the
  // index changes, which need the table alone. No extender events are sent from here.
  if (TqvErrorCode code = InternalCursorOpen(cursor, aTableName, aPassword, 0, 2, 1, false, GetTimeout());
      code != qvErrNone)
    return code;
  // Frees the cursor after DoChangePassword has given its answer, whether it succeeded, failed or
  // raised.
  TCursorPtr owner(cursor);
  return cursor->DoChangePassword(aNewPassword);
}

TqvErrorCode TqvServerDatabase::TableChangePassword(std::u16string_view aTableName, std::u16string_view aPassword,
                                                    std::u16string_view aNewPassword)
{
  if (TqvErrorCode code = CheckTableName(aTableName, true, false); code != qvErrNone)
    return code;
  return RunOperation([&] { return InternalTableChangePassword(aTableName, aPassword, aNewPassword); });
}

}  // namespace quill
