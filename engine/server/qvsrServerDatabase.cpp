/*
 * Opens the tables of one folder as cursors for a session, answers questions about those tables,
 * and runs statements through the SQL engine. Calls such as CursorOpen check the name, then run an
 * internal method under RunOperation; an open goes from InternalCursorOpen through
 * InternalOpenRootTable and CheckShareRules to CreateTableCursor. Tables are looked up in the
 * database's own list before the folder's, and where both padlocks are needed, the folder's is
 * taken first. The BLOB link handler opens its cursors along the same path, keeps them for later
 * reads, and gives them up when another open needs the table.
 */
#include "engine/server/qvsrServerDatabase.h"

#include <sys/statvfs.h>


#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/server/qvsrServerTransactionMgr.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/engines/qvsrSqlEngineBase.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerDatabase, TqvAbstractDatabase)
QV_IMPLEMENT_CLASS(TqvBlobLinkHandler, TqvBaseBlobLinkHandler)

TqvServerDatabase::TqvServerDatabase(TqvServerSession* aSession, uint8_t aShareMode, uint8_t aOpenMode,
                                     uint32_t aTimeout, TqvServerFolder* aFolder, std::u16string_view aName,
                                     TqvAbstractTransContext* aTransContext)
    : TqvAbstractDatabase(aSession, aTimeout, aTransContext),
      fName(aName),
      fFolder(aFolder),
      fTableList(platform::Create<TqvTableMapper>()),
      fOpenMode(aOpenMode == 1 ? 2 : aOpenMode),
      fShareMode(aShareMode),
      fChangedTablesMark(aFolder->GetEngine()->GetBufferManager()->GetLastLSN())
{
}

// After a normal teardown BeforeDestruction has already unlinked the database, and this call
// returns at the fInFolder test.
TqvServerDatabase::~TqvServerDatabase()
{
  UnlinkFromFolder();
}

// Linking comes last because it makes the database reachable from the folder's list; by then the
// base class is set up and the BLOB link handler exists.
void TqvServerDatabase::AfterConstruction()
{
  TqvAbstractDatabase::AfterConstruction();
  fBlobLinkHandler.reset(platform::Create<TqvBlobLinkHandler>(this));
  LinkToFolder();
}

void TqvServerDatabase::BeforeDestruction()
{
  // The handler's cursors go before the database frees the rest of its
  // cursors.
  fBlobLinkHandler.reset();
  TqvAbstractDatabase::BeforeDestruction();
  // Own tables go after the base class has run its teardown, which frees the remaining cursors; a
  // cursor points at its table, so the reverse order would leave cursors on freed tables.
  FreeOwnTables();
  UnlinkFromFolder();
}

void TqvServerDatabase::FreeOwnTables() noexcept
{
  // In the order of opening tables: the folder's padlock, then the list's
  // (each table leaves the folder's list as it goes).
  TqvPadlockGuard folderGuard(fFolder->TablePadlock());
  TqvTableMapper::TEntries& entries = fTableList->Lock();
  while (!entries.empty()) {
    // The entry is erased before its table is freed, so a Free that throws cannot make the loop
    // meet the same table again. The error is converted and the remaining tables are still
    // released.
    auto last = std::prev(entries.end());
    auto* table = static_cast<TqvServerRootTable*>(last->second);
    entries.erase(last);
    try {
      // A transaction of a context this database shares with others may
      // outlive it: it lets go of the table first.
      table->ReleaseHeldLinks();
      table->Free();
    } catch (...) {
      ErrorFromException(std::current_exception());
    }
  }
  fTableList->Unlock();
}

// Recovery runs under the folder's database padlock, so a second database opening the same folder
// waits until the journals are dealt with and then finds IsRecovered set.
void TqvServerDatabase::LinkToFolder()
{
  TqvServerFolder* folder = fFolder;
  TqvPadlockGuard guard(folder->DatabasePadlock());
  // Journals a crash left in the folder are replayed or discarded before
  // the first database uses it.
  if (!folder->IsInMemory() && !folder->IsReadOnly() && !folder->IsRecovered()) {
    if (const TqvJournalEngineClass* cls = qvGetJournalEngineClass(); cls && cls->Recover) {
      cls->Recover(folder->GetPath());
      // Set only after Recover has returned: if it throws, the folder stays unrecovered and the
      // database does not get onto the list. Without a journal engine that offers Recover the flag
      // also stays unset, and the next database asks again.
      folder->SetRecovered();
      // A replayed journal may have written table headers with LSNs the
      // counter did not know when the folder opened.
      fFolder->GetEngine()->GetBufferManager()->RaiseLastLSN(folder->GetTransactionMgr()->RecomputeCounter());
    }
  }
  // The database becomes the new head of a doubly linked list. With A at the head, linking B gives
  // B -> A, with A's fPrevInFolder pointing back at B.
  fNextInFolder = folder->fFirstDatabase;
  if (fNextInFolder)
    fNextInFolder->fPrevInFolder = this;
  folder->fFirstDatabase = this;
  fInFolder = true;
}

// May be called more than once: both BeforeDestruction and the destructor come here, and fInFolder
// lets only the first call touch the list.
void TqvServerDatabase::UnlinkFromFolder() noexcept
{
  if (!fInFolder)
    return;
  // Without a predecessor the database is the head, so the folder's fFirstDatabase is moved on
  // instead of a neighbour's link. Unlinking B from B -> A makes A the head and leaves A with no
  // predecessor.
  TqvPadlockGuard guard(fFolder->DatabasePadlock());
  (fPrevInFolder ? fPrevInFolder->fNextInFolder : fFolder->fFirstDatabase) = fNextInFolder;
  if (fNextInFolder)
    fNextInFolder->fPrevInFolder = fPrevInFolder;
  fPrevInFolder = fNextInFolder = nullptr;
  fInFolder = false;
}

// The folder answers first, and only qvErrObjNotFound passes the question on to the base class.
// Any other failure of the folder ends the search, so it is not hidden by an inherited option.
TqvErrorCode TqvServerDatabase::InternalGetOption(std::u16string_view aName, std::u16string& aValue)
{
  TqvErrorCode code = fFolder->InternalGetOption(aName, aValue);
  if (code != qvErrObjNotFound)
    return code;
  return TqvAbstractDatabase::InternalGetOption(aName, aValue);
}

TqvErrorCode TqvServerDatabase::InternalGetAllOptions(platform::TStringList& aList)
{
  if (TqvErrorCode code = fFolder->InternalGetOwnOptions(aList); code != qvErrNone)
    return code;
  // Inherited options are collected in a list of their own, so that MergeOptions can tell them
  // from the folder's, which are already in aList.
  platform::TStringList inherited;
  if (TqvErrorCode code = TqvAbstractDatabase::InternalGetAllOptions(inherited); code != qvErrNone)
    return code;
  return MergeOptions(aList, inherited);
}

TqvErrorCode TqvServerDatabase::GetPath(std::u16string& aPath)
{
  aPath = fFolder->GetPath();
  return qvErrNone;
}

namespace {

// The holder's padlock for a scope.
class TOwnListGuard {
 public:
  explicit TOwnListGuard(TqvTableMapper& aList) : fList(aList), fEntries(aList.Lock()) {}
  ~TOwnListGuard() { fList.Unlock(); }
  TOwnListGuard(const TOwnListGuard&) = delete;
  TOwnListGuard& operator=(const TOwnListGuard&) = delete;
  // The reference may be used only while the guard lives; after that another thread may change the
  // entries.
  TqvTableMapper::TEntries& Entries() noexcept { return fEntries; }

 private:
  TqvTableMapper& fList;
  TqvTableMapper::TEntries& fEntries;
};

}  // namespace

// Takes no padlock itself: the caller holds the list's, through TOwnListGuard, during the lookup.
// The result is a borrowed pointer, or nullptr when the name is not in the list; the list keeps
// the table.
TqvServerRootTable* TqvServerDatabase::FindOwnTable(std::u16string_view aName)
{
  TqvTableMapper::TEntries& entries = fTableList->List();
  auto found = entries.find(std::u16string(aName));
  return found == entries.end() ? nullptr : static_cast<TqvServerRootTable*>(found->second);
}

// ---------------------------------------------------------------------------
// Finding and opening tables

TqvErrorCode TqvServerDatabase::InternalOpenRootTable(TqvServerBaseTable*& aTable, std::u16string_view aTableName,
                                                      uint8_t aFlag, std::u16string_view aPassword)
{
  // Resolves a name of the form root or root:path to a table, opening the root's files if it is
  // not open yet. Callers hold the folder's TablePadlock, so that two threads do not open the same
  // root side by side. aTable stays nullptr on any failure before FindChild.
  aTable = nullptr;
  const platform::TStringList passwords = GetSession()->PasswordList(aPassword);
  // Only the first colon splits the name: "orders:items:notes" gives the root "orders" and the
  // child path "items:notes". Without a colon, substr(0, npos) takes the whole name and the path
  // is empty.
  const size_t colon = aTableName.find(u':');
  const std::u16string_view rootPart = aTableName.substr(0, colon);
  const std::u16string_view childPath = colon == std::u16string_view::npos ? u"" : aTableName.substr(colon + 1);
  const std::u16string rootName = fFolder->StripTableExtension(rootPart);

  TqvServerRootTable* root = nullptr;
  TqvErrorCode code = qvErrNone;
  {
    TOwnListGuard own(*fTableList);
    root = FindOwnTable(rootName);
  }
  if (!root)
    root = fFolder->FindTable(rootName);
  if (root) {
    // A table that is already open still has its password checked on each request; being open for
    // one user does not admit the next.
    code = root->CheckPassword(passwords);
  } else if (fFolder->IsInMemory() || fFolder->TableExists(rootName) == qvErrObjNotFound) {
    code = qvErrNoSuchTable;
  } else {
    // Read-write and exclusive towards other processes first; a table whose
    // files cannot be had that way is opened read-only, sharing reading.
    auto open = [&](uint8_t aFileShare, uint8_t aOpenMode) -> TqvErrorCode {
      try {
        // The pointer owns the table until OpenFiles has succeeded, so an error code or an
        // exception frees the half-opened table. Exceptions become error codes here, which lets
        // the caller decide on a second attempt.
        std::unique_ptr<TqvServerRootTable, platform::TFreeObject> table(
            platform::Create<TqvServerRootTable>(fFolder, qvTableKindFiles, aFileShare, aOpenMode, rootName));
        if (TqvErrorCode result = table->OpenFiles(passwords, 0, aFlag); result != qvErrNone)
          return result;
        root = table.release();
        return qvErrNone;
      } catch (...) {
        return ErrorFromException(std::current_exception());
      }
    };
    const uint8_t shareRead = uint8_t(TqvFileShare::fsRead);
    if (fFolder->IsReadOnly()) {
      code = open(shareRead, 0);
    } else {
      code = open(uint8_t(TqvFileShare::fsNone), 2);
      // Only qvErrNoSuchTable leads to the read-only attempt. Other results, such as a failed
      // password check, are returned as they are, since opening the files in another mode would
      // not change them.
      if (code == qvErrNoSuchTable)
        code = open(shareRead, 0);
    }
  }
  // The pending text names the root without its extension; the code alone would not tell the user
  // which table was missing.
  if (code == qvErrNoSuchTable)
    return EqvBaseException::SetPendingError(code, qvRootTableNotFoundText(rootName));
  if (code != qvErrNone)
    return code;
  return root->FindChild(childPath, aTable);
}

// Decides whether a new cursor may join those already on the table. Mode 0 is exclusive and
// tolerates no other cursor. Mode 1 lets others write, mode 2 does not. For example, a mode 2
// request is refused while a writable cursor exists, and a writing mode 1 request is refused by a
// mode 2 cursor. The table's cursor padlock keeps the list still during the walk.
TqvErrorCode TqvServerDatabase::CheckShareRules(TqvServerBaseTable* aTable, uint8_t aOpenMode, uint8_t aShareMode)
{
  TqvPadlockGuard guard(aTable->GetCursorPadlock());
  const TqvServerTableCursor* first = aTable->FirstCursor();
  if (!first)
    return qvErrNone;
  // Looking at the first cursor is enough to find an exclusive one, because an exclusive cursor is
  // alone on its table.
  if (first->GetShareMode() == 0 || aShareMode == 0)
    return qvErrNeedExclAccess;
  for (const TqvServerTableCursor* cursor = first; cursor; cursor = cursor->NextInTable()) {
    const bool writes = cursor->IsWritable();
    if (aShareMode == 1) {
      // A read-only request that lets others write conflicts with nothing but exclusive use, which
      // was ruled out above, so the rest of the list need not be read.
      if (aOpenMode == 0)
        return qvErrNone;
      // An early yes: a writable mode 1 cursor and a mode 2 cursor do not pass these rules
      // together, so finding the first means there is none of the second further on. This holds
      // for cursors that were admitted by these rules.
      if (cursor->GetShareMode() == 1 && writes)
        return qvErrNone;
      if (cursor->GetShareMode() == 2)
        return qvErrNeedExclAccess;
    } else if (writes || (aOpenMode != 0 && cursor->GetShareMode() == 2)) {
      return qvErrNeedExclAccess;
    }
  }
  return qvErrNone;
}

TqvErrorCode TqvServerDatabase::InternalCursorOpen(TqvServerTableCursor*& aCursor, std::u16string_view aTableName,
                                                   std::u16string_view aPassword, uint8_t aRootFlag,
                                                   uint8_t aOpenMode, uint8_t aShareMode, bool aSkipShareChecks,
                                                   uint32_t aTimeout)
{
  aCursor = nullptr;
  // Open mode 1 is treated as 2, as the constructor does for the database, so later tests need
  // only tell 0 (read-only) from the rest.
  if (aOpenMode == 1)
    aOpenMode = 2;
  if (fOpenMode == 0 && aOpenMode != 0)
    return qvErrReadOnlyDb;
  // The folder's padlock is held until the cursor is on the table's list,
  // so that no other thread closes the table in between.
  TqvPadlockGuard folderGuard(fFolder->TablePadlock());
  TqvServerBaseTable* table = nullptr;
  if (TqvErrorCode code = InternalOpenRootTable(table, aTableName, aRootFlag, aPassword); code != qvErrNone)
    return code;
  TqvServerRootTable* root = table->GetRoot();
  // A pack, restructure, recovery or index rebuild holds its table alone
  // until it ends, as an exclusive cursor would.
  if (root->IsHeldByTask())
    return qvErrNeedExclAccess;
  if (!aSkipShareChecks) {
    TqvErrorCode code = CheckShareRules(table, aOpenMode, aShareMode);
    if (code == qvErrNeedExclAccess) {
      // Cursors that go on request (a BLOB link handler's) are closed, and
      // the rules asked once more.
      root->AddUser();
      // Closing on request can take away the table's last cursors. The user added before the call
      // marks the root as in use meanwhile, since root and table are both needed again below.
      root->CanClose(true, true, 1);
      root->RemoveUser();
      // The second answer is final: cursors that did not go on request still count, and the open
      // fails with qvErrNeedExclAccess.
      code = CheckShareRules(table, aOpenMode, aShareMode);
    }
    if (code != qvErrNone)
      return code;
  }
  // The root may have been opened read-only because its files could not be had for writing. This
  // shows only after the open, so a request to write is turned down here and not at the database's
  // own mode test.
  if (root->GetOpenMode() == 0 && aOpenMode != 0)
    return qvErrTableReadOnly;
  const bool cachingBlobs = GetSession()->GetClientVersion() >= 20000;
  return CreateTableCursor(aCursor, cachingBlobs, aShareMode, aOpenMode, aTimeout, table);
}

// The name is checked before RunOperation, so a malformed name fails without starting an
// operation. On failure aCursor is nullptr; on success the caller receives the new cursor.
TqvErrorCode TqvServerDatabase::CursorOpen(TqvAbstractCursor*& aCursor, std::u16string_view aTableName,
                                           std::u16string_view aPassword, uint8_t aOpenMode, uint8_t aShareMode,
                                           uint32_t aTimeout, bool aAllowSystemTables)
{
  aCursor = nullptr;
  if (TqvErrorCode code = CheckQualifiedTableName(aTableName, true, aAllowSystemTables); code != qvErrNone)
    return code;
  return RunOperation([&] {
    TqvServerTableCursor* cursor = nullptr;
    TqvErrorCode code =
        InternalCursorOpen(cursor, aTableName, aPassword, 0, aOpenMode, aShareMode, false, aTimeout);
    aCursor = cursor;
    return code;
  });
}

// ---------------------------------------------------------------------------
// Questions about tables

TqvErrorCode TqvServerDatabase::InternalTableExists(std::u16string_view aTableName, std::u16string_view aPassword)
{
  // For a plain name a look at the own list and the folder is enough, so no password is asked for.
  // A name with a colon needs its root opened to find the child, and there a wrong password comes
  // back as an error.
  TqvPadlockGuard folderGuard(fFolder->TablePadlock());
  const size_t colon = aTableName.find(u':');
  const std::u16string rootName = fFolder->StripTableExtension(aTableName.substr(0, colon));
  bool exists = false;
  {
    TOwnListGuard own(*fTableList);
    exists = FindOwnTable(rootName) != nullptr;
  }
  if (!exists) {
    TqvErrorCode code = fFolder->TableExists(rootName);
    if (code != qvErrNone && code != qvErrObjNotFound)
      return code;
    exists = code == qvErrNone;
  }
  if (!exists)
    return qvErrObjNotFound;
  if (colon == std::u16string_view::npos)
    return qvErrNone;
  TqvServerBaseTable* table = nullptr;
  TqvErrorCode code = InternalOpenRootTable(table, aTableName, 0, aPassword);
  // The missing child or root is reported with the same code as a missing file, so that
  // TableExists has a single "not there" result to handle.
  return code == qvErrNoSuchTable ? qvErrObjNotFound : code;
}

// A missing table is a successful answer: aExists stays false and the code is qvErrNone. Error
// codes are kept for questions that could not be answered. An empty name also gives false, without
// an error.
TqvErrorCode TqvServerDatabase::TableExists(std::u16string_view aTableName, std::u16string_view aPassword,
                                            bool& aExists, bool aAllowSystemTables)
{
  aExists = false;
  if (aTableName.empty())
    return qvErrNone;
  if (TqvErrorCode code = CheckQualifiedTableName(aTableName, true, aAllowSystemTables); code != qvErrNone)
    return code;
  return RunOperation([&]() -> TqvErrorCode {
    // Extenders receive a pointer to aExists itself, so the result has to be written before the
    // closing notification, where they can read it or change it.
    const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::String(aTableName), TqvNotifyArg::Pointer(&aExists)};
    if (TqvErrorCode code = NotifyExtenders(qvevTableExists, true, args); code != qvErrNone)
      return code;
    TqvErrorCode code = InternalTableExists(aTableName, aPassword);
    if (code == qvErrNone)
      aExists = true;
    else if (code == qvErrObjNotFound)
      code = qvErrNone;
    if (code == qvErrNone)
      NotifyExtenders(qvevTableExists, false, args);
    return code;
  });
}

// Merges the folder's tables with the database's own. Each own name carries its table pointer as
// the object, others carry none: folder names "a" and "b" with own tables "b" and "tmp" give a, b
// (pointer), tmp (pointer). A caller that uses the pointers must hold the own list's padlock for
// as long as it does.
TqvErrorCode TqvServerDatabase::InternalTableGetList(platform::TStringList& aList)
{
  aList.Clear();
  const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::Object(&aList)};
  if (TqvErrorCode code = NotifyExtenders(qvevTableList, true, args); code != qvErrNone)
    return code;
  platform::TStringList names;
  if (TqvErrorCode code = fFolder->TableList(names); code != qvErrNone)
    return code;
  platform::TStringList merged;
  // Sorting is switched on before the first Add, since both Find and the ignoring of duplicates
  // depend on a sorted list.
  merged.SetSorted(true);
  merged.SetDuplicates(platform::TDuplicates::dupIgnore);
  for (int i = 0; i < names.Count(); ++i)
    merged.Add(names[i]);
  {
    TOwnListGuard own(*fTableList);
    for (auto& [name, table] : own.Entries()) {
      int index = 0;
      if (merged.Find(name, index))
        merged.PutObject(index, table);
      else
        merged.AddObject(name, table);
    }
  }
  // The list went to the extenders before the work; whatever they put in then is dropped here,
  // while changes made in the closing notification stay.
  aList.Clear();
  for (int i = 0; i < merged.Count(); ++i)
    aList.AddObject(merged[i], merged.GetObject(i));
  NotifyExtenders(qvevTableList, false, args);
  return qvErrNone;
}

TqvErrorCode TqvServerDatabase::TableGetList(platform::TStringList& aList)
{
  return RunOperation([&]() -> TqvErrorCode {
    TqvErrorCode code = InternalTableGetList(aList);
    if (code != qvErrNone)
      return code;
    // Reserved names ("$...") only for databases that may see system
    // tables; the checks' texts are no failure of this operation.
    const bool reserved = AllowSystemTableAccess();
    // Runs from the end, so that Delete shifts only entries already checked.
    for (int i = aList.Count() - 1; i >= 0; --i)
      if (CheckTableName(aList[i], false, reserved) != qvErrNone)
        aList.Delete(i);
    EqvBaseException::ClearPendingText();
    return qvErrNone;
  });
}

TqvErrorCode TqvServerDatabase::InternalTableGetDictionary(std::u16string_view aTableName,
                                                           std::u16string_view aPassword,
                                                           TqvDataDictionary* aDictionary)
{
  // An own table's dictionary is copied from memory; for other names the folder reads it. Both
  // ways check the passwords, and aDictionary is the caller's object, filled in place.
  const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::String(aTableName), TqvNotifyArg::Object(aDictionary)};
  if (TqvErrorCode code = NotifyExtenders(qvevGetDictionary, true, args); code != qvErrNone)
    return code;
  const platform::TStringList passwords = GetSession()->PasswordList(aPassword);
  TqvErrorCode code = qvErrNone;
  TqvServerRootTable* own = nullptr;
  {
    TOwnListGuard guard(*fTableList);
    own = FindOwnTable(aTableName);
    if (own) {
      code = own->CheckPassword(passwords);
      // The copy is made while the list is still locked, so the table cannot be removed from it
      // and freed halfway through Assign.
      if (code == qvErrNone)
        aDictionary->Assign(own->GetDictionary());
    }
  }
  if (!own)
    code = fFolder->ReadTableDictionary(aTableName, passwords, nullptr, aDictionary, 0);
  if (code == qvErrNone)
    NotifyExtenders(qvevGetDictionary, false, args);
  return code;
}

TqvErrorCode TqvServerDatabase::TableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                                   TqvDataDictionary* aDictionary)
{
  if (TqvErrorCode code = CheckTableName(aTableName, true, false); code != qvErrNone)
    return code;
  return RunOperation([&] { return InternalTableGetDictionary(aTableName, aPassword, aDictionary); });
}

// Calls aCallback once per table until it returns 1, and returns the last result, or 0 when there
// are no tables. Since the return value belongs to the callback, errors are thrown. Both padlocks
// stay held across the callbacks, which keeps the table pointers in names valid.
int32_t TqvServerDatabase::ForEachTableDictionary(void* aData, TqvTableDictionaryCallback aCallback, void* aProxy)
{
  TqvPadlockGuard folderGuard(fFolder->TablePadlock());
  TOwnListGuard own(*fTableList);
  platform::TStringList names;
  // This locks the own list again on the same thread, so the list's padlock has to be re-entrant.
  if (TqvErrorCode code = InternalTableGetList(names); code != qvErrNone)
    throw EqvServerEngineException(code);
  int32_t result = 0;
  for (int i = 0; i < names.Count(); ++i) {
    if (auto* table = static_cast<TqvServerRootTable*>(names.GetObject(i))) {
      result = aCallback(aProxy, table->GetDictionary(), aData);
    } else {
      // The dictionary lives for one round only, so a callback must not keep the pointer it is
      // given.
      TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
      if (TqvErrorCode code = InternalTableGetDictionary(names[i], u"", dictionary.get()); code != qvErrNone)
        throw EqvServerEngineException(code);
      result = aCallback(aProxy, dictionary.get(), aData);
    }
    if (result == 1)
      break;
  }
  return result;
}

// Lists the tables changed since the previous call, or since the database was created on the
// first. Only tables on which this database has a server cursor are looked at. The mark and the
// seen LSNs are replaced at the very end, so a call that fails earlier loses no changes.
TqvErrorCode TqvServerDatabase::GetChangedTables(platform::TStringList& aList)
{
  return RunOperation([&]() -> TqvErrorCode {
    const std::initializer_list<TqvNotifyArg> args{TqvNotifyArg::Object(&aList)};
    if (TqvErrorCode code = NotifyExtenders(qvevChangedTables, true, args); code != qvErrNone)
      return code;
    TqvServerTransaction* transaction = nullptr;
    if (auto* context = platform::As<TqvServerTransContext>(GetTransContext()))
      transaction = context->GetTransaction();
    // Read before the tables, so that a later change lies above the mark. Inside a transaction
    // with LSN 50 the mark becomes 49, and a table stamped 50 by its commit still counts as newer.
    const int64_t mark =
        transaction ? transaction->GetLSN() - 1 : fFolder->GetEngine()->GetBufferManager()->GetLastLSN();
    aList.Clear();
    // A commit stamps the table with the LSN its transaction started with,
    // which may lie below the mark of a call made while it was open: a
    // table seen at the last call counts as changed when its LSN is not
    // the one seen then.
    TSeenTables seen;
    Cursors().ForEach([&](TqvAbstractCursor* aCursor) {
      auto* cursor = platform::As<TqvServerTableCursor>(aCursor);
      if (!cursor || aCursor->IsDestroying())
        return;
      TqvServerBaseTable* table = cursor->GetTable();
      std::u16string name = table->GetFullName();
      // Several cursors may stand on one table; the first settles it, and the name is listed once.
      if (seen.count(name) != 0)
        return;
      const int64_t lsn = table->GetTableLSN(transaction);
      auto before = fSeenTables.find(name);
      // Example: the table was seen with LSN 40, the mark is 60, and a commit now stamps it 50.
      // Against the mark it would look unchanged, but 50 differs from 40, so it is listed. The
      // mark serves only tables not seen at the last call.
      if (before != fSeenTables.end() ? lsn != before->second : lsn > fChangedTablesMark)
        aList.Add(name);
      seen.emplace(std::move(name), lsn);
    });
    NotifyExtenders(qvevChangedTables, false, args);
    fChangedTablesMark = mark;
    // Replaces the whole map: a table without a cursor during this call is forgotten, and is
    // measured against the mark when it is opened again.
    fSeenTables = std::move(seen);
    return qvErrNone;
  });
}

TqvErrorCode TqvServerDatabase::TableGetAutoIncValue(std::u16string_view aTableName, std::u16string_view aPassword,
                                                     int64_t& aValue)
{
  aValue = 0;
  if (TqvErrorCode code = CheckQualifiedTableName(aTableName, true, false); code != qvErrNone)
    return code;
  return RunOperation([&]() -> TqvErrorCode {
    TqvServerTableCursor* cursor = nullptr;
    // A short-lived cursor, read-only and sharing with writers, so other cursors stand in its way
    // only if they are exclusive. The owner below frees it once the value has been read, or if
    // reading throws.
    if (TqvErrorCode code = InternalCursorOpen(cursor, aTableName, aPassword, 0, 0, 1, false, GetTimeout());
        code != qvErrNone)
      return code;
    std::unique_ptr<TqvServerTableCursor, platform::TFreeObject> owner(cursor);
    return cursor->DoGetAutoIncValue(aValue);
  });
}

TqvErrorCode TqvServerDatabase::GetFreeDiskSpace(int64_t& aKBytes)
{
  aKBytes = 0;
  return RunOperation([&]() -> TqvErrorCode {
    struct statvfs volume{};
    if (statvfs(platform::Utf16ToUtf8(fFolder->GetPath()).c_str(), &volume) != 0)
      return qvErrOSUnknown;
    // Widened to 64 bits before multiplying, so large volumes do not overflow: 1000 free blocks of
    // 4096 bytes give 4096000 / 1024 = 4000 KB. f_bavail counts the blocks open to ordinary users,
    // without those reserved for the superuser.
    aKBytes = int64_t(uint64_t(volume.f_bavail) * uint64_t(volume.f_frsize) / 1024);
    return qvErrNone;
  });
}

// ---------------------------------------------------------------------------
// Statements

TqvErrorCode TqvServerDatabase::InternalStatementAlloc(TqvAbstractStatement*& aStatement, uint32_t aTimeout)
{
  aStatement = nullptr;
  TqvBaseSqlEngine* sql = fFolder->GetEngine()->GetSqlEngine();
  if (!sql)
    return EqvBaseException::SetPendingError(qvErrNotSupported, u"An SQL Engine is required");
  platform::TObject* created = nullptr;
  TqvErrorCode code = qvErrNone;
  try {
    // The engine hands back a plain TObject. Until the cast below has shown it to be a statement
    // it belongs to this method, which frees it on an exception, on an error code and on a wrong
    // type.
    code = sql->CreateStatement(this, created, int32_t(aTimeout));
  } catch (...) {
    platform::FreeObject(created);
    throw;
  }
  auto* statement = platform::As<TqvAbstractStatement>(created);
  if (code == qvErrNone && !statement)
    code = qvErrNotSupported;
  if (code != qvErrNone) {
    platform::FreeObject(created);
    return code;
  }
  aStatement = statement;
  return qvErrNone;
}

TqvErrorCode TqvServerDatabase::StatementAlloc(TqvAbstractStatement*& aStatement, uint32_t aTimeout)
{
  aStatement = nullptr;
  return RunOperation([&] { return InternalStatementAlloc(aStatement, aTimeout); });
}

TqvErrorCode TqvServerDatabase::StatementExecDirect(uint32_t aTimeout, uint8_t aStatementKind,
                                                    const TqvWideString& aText, platform::TStream* aPrepareErrors,
                                                    TqvSqlParamList* aParams, platform::TStream* aSetParamErrors,
                                                    TqvAbstractCursor*& aCursor, uint8_t aLiveMode,
                                                    platform::TStream* aResultStream,
                                                    platform::TStream* aOutputParams, int32_t& aStage)
{
  // Allocates, prepares, sets parameters, executes and fetches output parameters in one call under
  // one deadline. aStage counts the steps completed, so the caller knows which one failed: if
  // DoSetParams fails, aStage stays 2, for allocated and prepared.
  aCursor = nullptr;
  aStage = 0;
  TqvAbstractStatement* allocated = nullptr;
  TqvErrorCode code = RunInLock([&]() -> TqvErrorCode {
    TimeoutStart(aTimeout);
    // Inner calls keep this deadline.
    TqvTimeoutNesting nesting;
    if (TqvErrorCode result = InternalStatementAlloc(allocated, aTimeout); result != qvErrNone)
      return result;
    aStage = 1;
    auto* statement = platform::As<TqvServerStatement>(allocated);
    if (!statement)
      return qvErrNotSupported;
    statement->SetDirectExecution(true);
    if (TqvErrorCode result = statement->DoPrepare(aStatementKind, aText, aPrepareErrors); result != qvErrNone)
      return result;
    aStage = 2;
    if (TqvErrorCode result = statement->DoSetParams(aParams, aSetParamErrors); result != qvErrNone)
      return result;
    aStage = 3;
    if (TqvErrorCode result = statement->DoExec(aCursor, aLiveMode, aResultStream); result != qvErrNone)
      return result;
    aStage = 4;
    // Output parameters are fetched only when the caller gave a stream for them; without one the
    // stage still reaches 5.
    if (aOutputParams)
      if (TqvErrorCode result = statement->DoGetParams(aParams, aOutputParams); result != qvErrNone)
        return result;
    aStage = 5;
    return qvErrNone;
  });
  // The statement goes in every case, the cursor on failure; a failure of
  // either is not the answer.
  try {
    platform::FreeObject(allocated);
  } catch (...) {
  }
  if (code != qvErrNone && aCursor) {
    try {
      aCursor->Free();
    } catch (...) {
    }
    // The caller sees either a working cursor with qvErrNone or nullptr with an error, even when
    // execution had already produced a cursor before a later step failed.
    aCursor = nullptr;
  }
  return code;
}

TqvErrorCode TqvServerDatabase::CreateTableCursor(TqvServerTableCursor*& aCursor, bool aCachingBlobs,
                                                  uint8_t aShareMode, uint8_t aOpenMode, uint32_t aTimeout,
                                                  TqvServerBaseTable* aTable)
{
  // An exclusive cursor is alone on its table: it takes no cursor-level
  // locks and no portal.
  aCursor =
      TqvServerTableCursor::Create(this, aCachingBlobs, aShareMode != 0, aOpenMode != 0, aTimeout, aTable);
  // Create learns only whether the cursor is exclusive, which would make modes 1 and 2 look alike.
  // The exact mode is stored here because CheckShareRules compares it for every later open.
  aCursor->SetShareMode(aShareMode);
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// TqvBlobLinkHandler

bool TqvBlobLinkHandler::TNameLess::operator()(const std::u16string& a, const std::u16string& b) const
{
  // Names that CompareText takes as equal share one map entry, and so one cursor per table.
  return platform::CompareText(a, b) < 0;
}

TqvBlobLinkHandler::TqvBlobLinkHandler(TqvServerDatabase* aDatabase)
    : TqvBaseBlobLinkHandler(aDatabase), fDatabase(aDatabase)
{
}

void TqvBlobLinkHandler::BeforeDestruction()
{
  // The cursors leave the map under the portal's write side and go after
  // it: freeing a cursor takes its table's cursor padlock, which a table
  // closing its cursors on request holds while it asks this handler
  // (CursorClosing, which needs the write side) to free one.
  decltype(fCursors) cursors;
  // No portal means that WithCursor never got as far as the map, so there are no cursors to take
  // out.
  if (TqvInternalReadWritePortal* portal = fPortal.load(std::memory_order_acquire)) {
    TqvPortalWriteGuard guard(*portal);
    cursors.swap(fCursors);
  }
  for (auto& [name, cursor] : cursors) {
    try {
      // A request of the table under way ends before this returns; none
      // reaches the handler after it.
      cursor->SetTableNotifyEvent(nullptr, nullptr);
      cursor->Free();
    } catch (...) {
      ErrorFromException(std::current_exception());
    }
  }
  TqvBaseBlobLinkHandler::BeforeDestruction();
}

// Creates the portal on first use. The release store pairs with the acquire load, so a thread that
// sees the pointer also sees a fully built portal. Threads that find none queue at the padlock,
// and the first of them creates it for all.
TqvInternalReadWritePortal& TqvBlobLinkHandler::Portal()
{
  if (TqvInternalReadWritePortal* portal = fPortal.load(std::memory_order_acquire))
    return *portal;
  TqvPadlockGuard guard(fCreatePadlock);
  if (!fOwnedPortal) {
    fOwnedPortal = std::make_unique<TqvInternalReadWritePortal>();
    fPortal.store(fOwnedPortal.get(), std::memory_order_release);
  }
  return *fOwnedPortal;
}

int32_t TqvBlobLinkHandler::CursorCount()
{
  TqvPortalReadGuard guard(Portal());
  return int32_t(fCursors.size());
}

// Called when a table wants its cursors closed; aData is the handler registered by WithCursor. The
// write side waits until running reads are done with the cursor. If the cursor is no longer in the
// map, BeforeDestruction has taken it over and frees it, so nothing happens here.
void TqvBlobLinkHandler::CursorClosing(void* aData, TqvServerBaseCursor* aCursor)
{
  auto* handler = static_cast<TqvBlobLinkHandler*>(aData);
  TqvPortalWriteGuard guard(handler->Portal());
  for (auto it = handler->fCursors.begin(); it != handler->fCursors.end(); ++it) {
    if (it->second == aCursor) {
      // Erasing invalidates the iterator, so the loop ends right after the cursor is freed.
      handler->fCursors.erase(it);
      aCursor->Free();
      return;
    }
  }
}

// Runs aAction on the table's cursor, opening one on first use and keeping it for later calls. The
// read side is held to the end, which keeps CursorClosing from freeing the cursor during the
// action. Exceptions, including those of aAction, come back as error codes.
template <class F>
TqvErrorCode TqvBlobLinkHandler::WithCursor(std::u16string_view aTableName, F&& aAction)
{
  try {
    TqvInternalReadWritePortal& portal = Portal();
    TqvPortalReadGuard guard(portal);
    const std::u16string name(aTableName);
    auto found = fCursors.find(name);
    if (found == fCursors.end()) {
      // A reader may take the write side too; the name is looked up again
      // there.
      TqvPortalWriteGuard writeGuard(portal);
      found = fCursors.find(name);
      if (found == fCursors.end()) {
        TqvServerTableCursor* cursor = nullptr;
        if (TqvErrorCode code = fDatabase->InternalCursorOpen(cursor, aTableName, u"", 0, 0, 1, false,
                                                              fDatabase->GetTimeout());
            code != qvErrNone)
          return code;
        try {
          // Until the map has the cursor nothing else would free it, hence the catch when emplace
          // throws.
          found = fCursors.emplace(name, cursor).first;
        } catch (...) {
          cursor->Free();
          throw;
        }
        // Registered after the cursor is in the map, where CursorClosing looks for it. Without
        // this the kept cursor would not go on request and would block exclusive opens of the
        // table.
        cursor->SetTableNotifyEvent(&CursorClosing, this);
      }
    }
    TqvServerTableCursor* cursor = found->second;
    // Table access is held only around the action and not while the cursor waits in the map; both
    // the normal and the throwing path give it back.
    if (TqvErrorCode code = cursor->AcquireTableAccess(false, false); code != qvErrNone)
      return code;
    TqvErrorCode code = qvErrNone;
    try {
      code = aAction(cursor);
    } catch (...) {
      cursor->ReleaseTableAccess();
      throw;
    }
    cursor->ReleaseTableAccess();
    return code;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

// The first read of a table pays for opening it; later reads of the same name find the cursor in
// fCursors.
TqvErrorCode TqvBlobLinkHandler::ReadLinkBlob(std::u16string_view aTableName, uint32_t aOffset, TqvBlobNr aBlobNr,
                                              uint32_t aCount, platform::TStream* aStream)
{
  return WithCursor(aTableName, [&](TqvServerTableCursor* aCursor) {
    return aCursor->DoBlobRead(-1, aOffset, false, aStream, aCount, aBlobNr);
  });
}

TqvErrorCode TqvBlobLinkHandler::GetLinkBlobLength(std::u16string_view aTableName, uint32_t& aLength,
                                                   TqvBlobNr aBlobNr)
{
  // Cleared first, so a failed open leaves the caller with 0 and not with an old length.
  aLength = 0;
  return WithCursor(aTableName, [&](TqvServerTableCursor* aCursor) {
    return aCursor->DoBlobGetLength(-1, aLength, false, aBlobNr);
  });
}


}  // namespace quill
