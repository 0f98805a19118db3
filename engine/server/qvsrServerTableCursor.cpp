#include "engine/server/qvsrServerTableCursor.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllSyncPortal.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/engines/qvsrFilterEngineHub.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerTableCursor, TqvServerBaseCursor)

// ---------------------------------------------------------------------------
// Creation and destruction

TqvServerTableCursor* TqvServerTableCursor::Create(TqvAbstractDatabase* aDatabase, bool aCachingBlobs, bool aLocking,
                                                   bool aWritable, uint32_t aTimeout, TqvServerBaseTable* aTable)
{
  return platform::Create<TqvServerTableCursor>(aDatabase, aCachingBlobs, aLocking, aWritable, aTimeout, aTable);
}

TqvServerTableCursor* TqvServerTableCursor::CreateTemporary(TqvAbstractDatabase* aDatabase, uint32_t aTimeout,
                                                            TqvDataDictionary* aDictionary)
{
  if (!aDictionary)
    throw EqvServerEngineException(qvErrNotSupported);
  // Temporary tables use the smallest blocks. The caller's dictionary
  // stays as it is (it may be read-only): where a block size must change,
  // the table takes a copy with the change. The table copies the
  // dictionary it is given in any case, so one that needs no change is
  // handed on as it is.
  const TqvFilesDescriptor* given = aDictionary->GetFilesDescriptor();
  bool smallest = given != nullptr;
  for (int32_t i = 0; smallest && i < given->GetFileCount(); ++i)
    smallest = given->GetFile(i)->GetBlockSizeIndex() == 0;
  if (smallest)
    return CreateTemporaryTable(aDatabase, aTimeout, aDictionary, nullptr);
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  dictionary->Assign(aDictionary);
  return CreateTemporary(aDatabase, aTimeout, std::move(dictionary));
}

TqvServerTableCursor* TqvServerTableCursor::CreateTemporary(TqvAbstractDatabase* aDatabase, uint32_t aTimeout,
                                                            TqvItemPtr<TqvServerDataDict>&& aDictionary)
{
  TqvItemPtr<TqvServerDataDict> dictionary = std::move(aDictionary);
  if (!dictionary)
    throw EqvServerEngineException(qvErrNotSupported);
  // Writable and without caches, as a copy would be.
  dictionary->MakeWritable();
  if (TqvFilesDescriptor* files = dictionary->GetFilesDescriptor())
    for (int32_t i = 0; i < files->GetFileCount(); ++i)
      if (files->GetFile(i)->GetBlockSizeIndex() != 0)
        files->GetFile(i)->SetBlockSizeIndex(0);
  return CreateTemporaryTable(aDatabase, aTimeout, nullptr, &dictionary);
}

TqvServerTableCursor* TqvServerTableCursor::TakeReusedTemporary(TqvAbstractDatabase* aDatabase, uint32_t aTimeout,
                                                                const std::u16string& aKey,
                                                                const std::vector<uint8_t>& aDictionary,
                                                                std::vector<uint8_t>* aFirstRecord,
                                                                TqvRefNr* aFirstRefNr)
{
  if (aFirstRecord)
    aFirstRecord->clear();
  auto* database = dynamic_cast<TqvServerDatabase*>(aDatabase);
  if (!database)
    return nullptr;
  TqvServerFolder* folder = database->GetFolder();
  // Taken with a user held against closing until the cursor is on it.
  TqvServerRootTable* table = folder->TakeReusableTable(aKey, aDictionary);
  if (!table)
    return nullptr;
  TqvServerTableCursor* cursor = nullptr;
  try {
    cursor = Create(aDatabase, false, false, true, aTimeout, table);
  } catch (...) {
    TqvPadlockGuard guard(folder->TablePadlock());
    table->RemoveUser();
    if (table->CanClose(false, false, 0) && table->GetUsers() == 0)
      table->Free();
    return nullptr;
  }
  table->RemoveUser();
  // A parked table is in no transaction: its committed state answers,
  // read without the session's transaction, which would otherwise hold a
  // link to the table from before the caller's writes (one inside an open
  // transaction).
  bool empty = false;
  bool firstOnly = false;
  try {
    TqvPortalReadGuard guard(table->GetPortal());
    if (TqvBaseRecordEngine* records = table->GetRecordEngine()) {
      empty = records->IsEmptyInAddOrder(nullptr);
      // The one record a new table takes first stays for the caller to
      // write over or delete: cheaper than new blocks for the next records.
      if (!empty && aFirstRecord) {
        aFirstRecord->resize(size_t(records->GetRecordLength()));
        firstOnly = records->HoldsFirstAddedOnly(nullptr, aFirstRecord->data(), aFirstRefNr);
      }
    }
  } catch (...) {
    cursor->ErrorFromException(std::current_exception());
    empty = firstOnly = false;
  }
  if (empty || firstOnly)
    return cursor;
  if (aFirstRecord)
    aFirstRecord->clear();
  if (cursor->RestoreTableImages(*table->GetMadeImages()))
    return cursor;
  // Not as made: the table goes with this cursor.
  table->SetReuse(nullptr, {});
  cursor->Free();
  return nullptr;
}

bool TqvServerTableCursor::MakeTableReusable(std::u16string aKey)
{
  auto images = std::make_unique<TqvTableImages>();
  if (!SaveTableImages(*images))
    return false;
  GetRootTable()->SetReuse(std::move(images), std::move(aKey));
  return true;
}

TqvServerTableCursor* TqvServerTableCursor::CreateTemporaryTable(TqvAbstractDatabase* aDatabase, uint32_t aTimeout,
                                                                 TqvDataDictionary* aDictionary,
                                                                 TqvItemPtr<TqvServerDataDict>* aOwned)
{
  auto* database = dynamic_cast<TqvServerDatabase*>(aDatabase);
  if (!database)
    throw EqvServerEngineException(qvErrNotSupported);
  TqvServerFolder* folder = database->GetFolder();
  TqvServerRootTable* table = nullptr;
  {
    TqvPadlockGuard guard(folder->TablePadlock());
    CheckCode(aOwned ? folder->CreateRootTable(u"", u"", table, qvTableKindCursor, std::move(*aOwned), 0)
                     : folder->CreateRootTable(u"", u"", table, qvTableKindCursor, aDictionary, 0));
    // Held against closing until the cursor is on it.
    table->AddUser();
  }
  try {
    TqvServerTableCursor* cursor = Create(aDatabase, false, false, true, aTimeout, table);
    table->RemoveUser();
    return cursor;
  } catch (...) {
    TqvPadlockGuard guard(folder->TablePadlock());
    table->RemoveUser();
    if (table->CanClose(false, false, 0) && table->GetUsers() == 0)
      table->Free();
    throw;
  }
}

TqvServerTableCursor::TqvServerTableCursor(TqvAbstractDatabase* aDatabase, bool aCachingBlobs, bool aLocking,
                                           bool aWritable, uint32_t aTimeout, TqvServerBaseTable* aTable)
    : TqvServerBaseCursor(aDatabase, aWritable, aTimeout),
      fTable(aTable),
      fLocking(aLocking),
      fPseudoRefNr(static_cast<TqvRefNr>((uint64_t(qvPseudoRefNrBlock) << 32) | uint32_t(GetHandle()))),
      fCachingBlobs(aCachingBlobs)
{
  fOwnRecord = fTable->AllocRecordBuffer();
  LinkToTable();
}

TqvServerTableCursor::~TqvServerTableCursor()
{
  // As in BeforeDestruction, for a cursor that did not pass it.
  if (fTable && fPortalEntry)
    GetRootTable()->GetPortal().ReleaseKept(fPortalEntry);
  UnlinkFromTableLock();
  FreeKeyBuffers();
  fSparePath.reset();
  fPath.reset();
  fBlobHandler.reset();
  fRefIntegrity.reset();
  if (fTable)
    fTable->FreeRecordBuffer(fOwnRecord);
  UnlinkFromTable();
}

void TqvServerTableCursor::AfterConstruction()
{
  CreateBlobHandler(fCachingBlobs);
  fFulltext = TqvBaseFulltextCursorEngine::CreateForTableEngine(fTable->GetFulltextEngine(), this);
  fRefIntegrity.reset(TqvBaseRefIntegrityEngine::CreateForTable(fTable->GetDescriptor(), this));
  // Index 0, or storage order for a table without indices. The own
  // implementation, not a descendant's.
  qvRaiseIfError(TqvServerTableCursor::DoSwitchToIndex({}, 0, false));
  TqvServerBaseCursor::AfterConstruction();
}

void TqvServerTableCursor::BeforeDestruction()
{
  // The pinned blocks first: the table may close its files below.
  ReleaseStepHolds();
  ReleaseCountSource();
  if (fTable)
    fTable->GetLockContainer().ReleaseAllLocks(this);
  UnlinkFromTableLock();
  TqvServerBaseCursor::BeforeDestruction();
  // The path belongs to the index, which may go with the table below.
  FreeKeyBuffers();
  fSparePath.reset();
  fPath.reset();
  fIndexEngine = nullptr;
  if (fTable)
    fTable->FreeRecordBuffer(fOwnRecord);
  // The portal entry the reads kept goes back with its unit when this
  // thread read last; a cursor freed by another thread leaves both to that
  // thread's next read of the table, which finds the entry as its own, or
  // to the table's next writer, which takes the unit back.
  if (fTable && fPortalEntry)
    GetRootTable()->GetPortal().ReleaseKept(std::exchange(fPortalEntry, nullptr));
  UnlinkFromTable();
}

void TqvServerTableCursor::ReleaseResources()
{
  TqvServerBaseCursor::ReleaseResources();
  fFulltext.reset();
  fBlobHandler.reset();
  fRefIntegrity.reset();
}

void TqvServerTableCursor::LinkToTable()
{
  TqvPadlockGuard guard(fTable->fCursorPadlock);
  fPrevInTable = nullptr;
  fNextInTable = fTable->fFirstCursor;
  if (fNextInTable)
    fNextInTable->fPrevInTable = this;
  else
    fTable->fLastCursor = this;
  fTable->fFirstCursor = this;
  fInTableList = true;
}

void TqvServerTableCursor::UnlinkFromTable() noexcept
{
  if (!fTable)
    return;
  TqvServerRootTable* root = fTable->GetRoot();
  // One user more while the cursor leaves, so that nobody frees the table
  // under it.
  root->AddUser();
  {
    TqvPadlockGuard guard(fTable->fCursorPadlock);
    if (fInTableList) {
      if (fPrevInTable)
        fPrevInTable->fNextInTable = fNextInTable;
      else
        fTable->fFirstCursor = fNextInTable;
      if (fNextInTable)
        fNextInTable->fPrevInTable = fPrevInTable;
      else
        fTable->fLastCursor = fPrevInTable;
      fPrevInTable = fNextInTable = nullptr;
      fInTableList = false;
    }
  }
  fTable = nullptr;
  // A cursor-owned table lives as long as its last cursor.
  if (root->GetKind() == qvTableKindCursor && !root->IsDestroying() && root->CanClose(false, false, 1)) {
    TqvServerFolder* folder = root->GetFolder();
    TqvPadlockGuard guard(folder->TablePadlock());
    root->RemoveUser();
    // One made to be reused may stay with the folder for the next.
    if (root->CanClose(false, false, 0) && !folder->ParkReusableTable(root))
      root->Free();
    return;
  }
  root->RemoveUser();
}

// ---------------------------------------------------------------------------
// Clones

TqvErrorCode TqvServerTableCursor::DoClone(uint8_t aOpenMode, bool aAnyMode, TqvAbstractCursor*& aCursor)
{
  aCursor = nullptr;
  TqvServerTableCursor* clone = nullptr;
  try {
    const bool writable = (aAnyMode || IsWritable()) && aOpenMode != 0;
    // A table with a name is opened again through the database, as any
    // cursor is, sharing it with this one; a cursor-owned temporary table
    // has no name to be found by and is reached directly.
    TqvServerRootTable* root = GetRootTable();
    TqvServerDatabase* database = GetDatabase() ? GetDatabase()->AsServerDatabase() : nullptr;
    if (database && root && root->GetKind() != qvTableKindCursor) {
      TqvErrorCode code = database->InternalCursorOpen(clone, fTable->GetFullName(), GetTablePassword(),
                                                       root->GetTableFlag(), writable ? 2 : 0, 1, true, GetTimeout());
      if (code != qvErrNone)
        return code;
    } else {
      clone = Create(GetDatabase(), fCachingBlobs, fLocking, writable, GetTimeout(), fTable);
    }
    TqvErrorCode code = clone->TqvServerTableCursor::DoSwitchToIndex({}, fIndexEngine ? fIndexEngine->GetIndexNumber()
                                                                                       : -1,
                                                                     false);
    if (code == qvErrNone) {
      clone->fPath->Assign(fPath.get());
      CopyRangeTo(*clone);
      // A filter tied to this cursor (one that clones to nothing) stays
      // behind.
      bool complete = true;
      clone->AddRecordFilterEngine(
          qvCloneFilters(GetRecordFilter(), static_cast<IqvFieldsSource*>(clone), complete));
    }
    if (code != qvErrNone) {
      clone->Free();
      return code;
    }
    aCursor = clone;
    return qvErrNone;
  } catch (...) {
    if (clone)
      clone->Free();
    return ErrorFromException(std::current_exception());
  }
}

void TqvServerTableCursor::CopyRangeTo(TqvServerTableCursor& aClone) const
{
  TqvBaseKeyEngine* keys = GetKeyEngine();
  const auto copyBound = [keys](const TqvCursorRangeBound& aFrom, TqvCursorRangeBound& aTo) {
    aTo.FieldCount = aFrom.FieldCount;
    aTo.PartialLength = aFrom.PartialLength;
    aTo.Exclusive = aFrom.Exclusive;
    aTo.Active = aFrom.Active;
    if (aFrom.Active && keys)
      keys->CopyKey(aFrom.Key, aTo.Key);
  };
  copyBound(fRangeStart, aClone.fRangeStart);
  copyBound(fRangeEnd, aClone.fRangeEnd);
}

TqvServerTableCursor* TqvServerTableCursor::CloneForCount(bool aFilters, bool& aComplete)
{
  aComplete = true;
  TqvOwnTableCursor clone(Create(GetDatabase(), fCachingBlobs, fLocking, false, GetTimeout(), fTable));
  TqvErrorCode code =
      clone->SwitchIndex({}, fIndexEngine ? fIndexEngine->GetIndexNumber() : -1, false);
  if (code != qvErrNone)
    throw EqvServerEngineException(code);
  CopyRangeTo(*clone);
  if (aFilters) {
    clone->AddRecordFilterEngine(
        qvCloneFilters(GetRecordFilter(), static_cast<IqvFieldsSource*>(clone.get()), aComplete));
    // The key-field source lives as long as a key filter engine holds it:
    // without a key filter, or with one that clones to nothing, it goes.
    const platform::TIntfPtr<IqvFieldsSource> keySource(clone->GetKeyFieldsSource());
    clone->AddKeyFilterEngine(qvCloneFilters(GetKeyFilter(), keySource.Get(), aComplete));
  }
  clone->fPath->SetToBegin();
  return clone.release();
}

// ---------------------------------------------------------------------------
// Table, options and rule-cursor answers

TqvDataDictionary* TqvServerTableCursor::GetDictionary()
{
  return fTable ? fTable->GetRoot()->GetDictionary() : nullptr;
}

TqvBaseTableDescriptor* TqvServerTableCursor::GetTableDescriptor()
{
  return fTable ? fTable->GetDescriptor() : nullptr;
}

std::u16string TqvServerTableCursor::GetTableName()
{
  return fTable->GetName();
}

std::u16string TqvServerTableCursor::GetRootTableName()
{
  return GetRootTable()->GetName();
}

std::u16string TqvServerTableCursor::GetTablePassword()
{
  return GetRootTable()->GetPassword();
}

void TqvServerTableCursor::SetTableNotifyEvent(TqvTableNotifyEvent aEvent, void* aData)
{
  TqvPadlockGuard guard(fTable->fCursorPadlock);
  TqvServerBaseCursor::SetTableNotifyEvent(aEvent, aData);
}

TqvErrorCode TqvServerTableCursor::InternalGetInheritedOption(std::u16string_view aName, std::u16string& aValue)
{
  TqvErrorCode code = fTable->InternalGetOption(aName, aValue);
  if (code != qvErrObjNotFound)
    return code;
  return TqvServerBaseCursor::InternalGetInheritedOption(aName, aValue);
}

TqvErrorCode TqvServerTableCursor::InternalGetInheritedOptions(platform::TStringList& aList)
{
  TqvErrorCode code = fTable->InternalGetAllOptions(aList);
  if (code != qvErrNone)
    return code;
  TqvExtendableServerObject* parent = GetParent();
  if (!parent)
    return qvErrNone;
  platform::TStringList own;
  code = parent->InternalGetOwnOptions(own);
  if (code != qvErrNone)
    return code;
  return MergeOptions(aList, own);
}

std::u16string TqvServerTableCursor::GetSessionUserName()
{
  TqvAbstractSession* session = GetSession();
  return session ? session->GetUserName() : std::u16string();
}

TqvErrorCode TqvServerTableCursor::RuleBlobGetLength(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t& aLength)
{
  return DoBlobGetLength(aField, aLength, aOld, TqvBlobNr(aBlobNr));
}

TqvErrorCode TqvServerTableCursor::RuleBlobRead(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t aLength,
                                                platform::TStream* aStream)
{
  return DoBlobRead(aField, 0, aOld, aStream, aLength, TqvBlobNr(aBlobNr));
}

// ---------------------------------------------------------------------------
// Cursor-level locks

TqvErrorCode TqvServerTableCursor::DoRecordIsLocked(uint8_t, uint8_t& aState)
{
  aState = 0;
  TqvRefNr refNr = 0;
  TqvErrorCode code = GetPathStatus(refNr);
  if (code == qvErrNone)
    aState = static_cast<uint8_t>(fTable->GetLockContainer().IsRecordLocked(this, refNr));
  return code;
}

TqvErrorCode TqvServerTableCursor::DoRecordRelLock(bool aAll)
{
  if (aAll) {
    fTable->GetLockContainer().ReleaseRecordLocks(this);
    return qvErrNone;
  }
  TqvRefNr refNr = 0;
  TqvErrorCode code = GetPathStatus(refNr);
  if (code == qvErrNone)
    fTable->GetLockContainer().ReleaseRecordLock(this, nullptr, refNr);
  // The record's change was cancelled: the BLOB changes kept apart for it
  // go too, so the stored BLOBs show again and stay as stored.
  if (fBlobHandler) {
    const TqvErrorCode discarded = fBlobHandler->DiscardChanges();
    if (code == qvErrNone)
      code = discarded;
  }
  return code;
}

TqvErrorCode TqvServerTableCursor::DoIsTableLocked(uint8_t aLockType, uint8_t& aState)
{
  aState = 0;
  if (aLockType == 1)
    aState = static_cast<uint8_t>(fTable->GetLockContainer().IsReadLocked(this));
  else if (aLockType == 2)
    aState = static_cast<uint8_t>(fTable->GetLockContainer().IsWriteLocked(this));
  return qvErrNone;
}

TqvErrorCode TqvServerTableCursor::DoLockTable(uint8_t aLockType)
{
  TqvLockResult result = lrConflictUnknown;
  TqvTableLockContainer& container = fTable->GetLockContainer();
  if (aLockType == 1)
    result = container.AcquireReadLock(GetCurrentTransaction(), this, &GetReasons(), false);
  else if (aLockType == 2)
    result = container.AcquireWriteLock(GetCurrentTransaction(), this, &GetReasons(), false);
  if (qvLockGranted(result))
    return qvErrNone;
  return LockError(qvErrFileLocked);
}

TqvErrorCode TqvServerTableCursor::DoUnlockTable(uint8_t aLockType, bool aAll)
{
  try {
    TqvTableLockContainer& container = fTable->GetLockContainer();
    if (aAll)
      container.ReleaseTableLocks(this);
    else if (aLockType == 1)
      container.ReleaseReadLock(this);
    else if (aLockType == 2)
      container.ReleaseWriteLock(this);
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

}  // namespace quill
