/*
 * Puts off changes to the BLOBs of existing records until the record change itself is applied. A
 * BLOB created, changed or deleted here has an entry in fEntries with a state: Created ones are
 * new and live in the table's engine, Copied ones have a private copy in a temporary file that
 * takes the writes, ToDelete ones wait for their deletion. The operations look the entry up with
 * Find and act by state. The record hooks then settle the entries: PrepareModifyBlobs turns
 * emptied BLOBs into NULL fields, and ApplyModifyBlobs copies back, deletes or releases.
 */
#include "engine/server/qvsrBlobHandlerCaching.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Files.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvCachingBlobHandler, TqvEngineBlobHandler)

namespace {

// Copies move through memory in pieces of this size.
constexpr uint32_t kCopyChunk = 1 << 20;

constexpr std::u16string_view kAction = u"BLOB Cache";

// For an entry whose state does not allow the call. As it never returns, the switch cases that end
// in it need no break.
[[noreturn]] void RaiseCacheState()
{
  throw EqvBaseBlobHandlerException(qvErrBlobError);
}

// Turns an answered code into an exception, so that a failure inside TCache::Change leads to its
// rollback; Guarded makes it a code again at the outside.
void CheckCode(TqvErrorCode aCode)
{
  if (aCode != 0)
    throw EqvBaseBlobHandlerException(aCode);
}

}  // namespace

// The temporary table file that holds the copies: one BLOB field whose BLOBs
// the default BLOB engine keeps. Teardown: engine, block access, file; the
// file is deleted last.
class TqvCachingBlobHandler::TCache {
 public:
  TCache(TqvBufferManager* aManager, const std::u16string& aFolder) : fManager(aManager)
  {
    // The destructor does not run for an object whose constructor raised, so the parts made so far
    // and the file are cleaned up here.
    try {
      Open(aFolder);
    } catch (...) {
      Close();
      throw;
    }
  }
  ~TCache() { Close(); }

  TqvBaseBlobEngine* Engine() const noexcept { return fEngine.get(); }

  // Runs aChange in a transaction of its own, committed when it succeeds.
  template <typename TChange>
  void Change(TChange&& aChange)
  {
    std::unique_ptr<TqvBaseTransaction, TqvFreeObject> transaction(
        platform::Create<TqvPrivateTransaction>(fManager, false, nullptr));
    try {
      aChange(transaction.get());
      transaction->Commit();
    } catch (...) {
      if (transaction->GetCurrentLevel())
        transaction->Rollback();
      // In Open the engine does not exist until the end of the change, so a failure there can
      // arrive with fEngine still null. The success path needs no such test, because by then Open
      // has set it.
      if (fEngine)
        fEngine->FlushHeap(transaction.get());
      throw;
    }
    fEngine->FlushHeap(transaction.get());
  }

 private:
  void Open(const std::u16string& aFolder)
  {
    fDictionary.reset(qvNewItem<TqvServerDataDict>());
    fDictionary->GetFieldsDescriptor()->AddField(u"CachedBlob", u"", qvtBlob, 0, 0, false);
    fDictionary->AddBlobDescriptor();
    fDictionary->ValidateAndUpgrade(true);

    // Once this has filled fNativeName, Close deletes the file, even when a later step of Open
    // raises.
    fFileName =
        qvReservePrivateFileName(platform::IncludeTrailingPathDelimiter(aFolder), u"QuillDB_BlobCache_", kAction,
                                 fNativeName);
    fFile = TqvBaseFile::CreateFileInfo(true, fFileName, fManager);
    fFile->SetSecondEngineName(u"ft4jGfqqqii");
    fFile->SetHighestOwnerId(fDictionary->GetCurrentID());
    fFile->SetOptions(foNoDeferredFlush);
    fFile->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    fAccess = std::make_unique<TqvBlockAccess>(fFile, 0, fFileName);
    Change([&](TqvBaseTransaction* aTransaction) {
      platform::TStringList passwords;
      fFile->InitHeaderAccess(aTransaction, passwords, qv2xHeaderSignature);
      fEngine = TqvBaseBlobEngine::CreateForDictionary(fDictionary.get(), {fAccess.get()}, aTransaction);
    });
  }

  // Serves both the destructor and a constructor that failed half way, so members may still be
  // unset. The engine goes before the block access it was built on, and that before the file.
  void Close() noexcept
  {
    try {
      fEngine.reset();
      fAccess.reset();
      if (fFile) {
        // Freeing the file drops its blocks from the cache and closes it.
        TqvBaseFile* file = fFile;
        fFile = nullptr;
        file->Free();
      }
    } catch (...) {
      // A file that cannot be closed is deleted all the same.
    }
    // The path kept when the file was made: deleting allocates nothing.
    if (!fNativeName.empty())
      platform::DeleteNativeFile(fNativeName);
  }

  TqvBufferManager* fManager;
  std::u16string fFileName;
  std::string fNativeName;
  TqvItemPtr<TqvServerDataDict> fDictionary;
  TqvBaseFile* fFile = nullptr;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvBlobEnginePtr fEngine;
};

// No file is made yet. CopyIn opens the cache for the first BLOB that needs a copy, so a cursor
// that only creates or deletes BLOBs works without one.
TqvCachingBlobHandler::TqvCachingBlobHandler(TqvServerTableCursor* aCursor, TqvFieldsDescriptor* aFields,
                                             TqvBaseBlobLinkHandler* aLinkHandler, TqvBaseBlobEngine* aEngine)
    : TqvEngineBlobHandler(aCursor, aFields, aLinkHandler, aEngine)
{
}

// Defined here because destroying fCache needs the complete TCache, which is defined above in this
// file.
TqvCachingBlobHandler::~TqvCachingBlobHandler() = default;

// ---------------------------------------------------------------------------
// Entries and copies

bool TqvCachingBlobHandler::Find(int32_t aFieldNo, TqvBlobNr aBlobNr, TEntry& aEntry) const
{
  const auto it = fEntries.find(aBlobNr);
  if (it == fEntries.end())
    return false;
  // Either side may be -1 and then matches. Otherwise the fields must agree: number 7 entered for
  // field 3 and asked for under field 4 raises.
  if (aFieldNo != -1 && it->second.FieldNo != -1 && aFieldNo != it->second.FieldNo)
    RaiseCacheState();
  // A copy of the entry, so callers can go on using its Copy and FieldNo after RemoveEntry has
  // erased the original.
  aEntry = it->second;
  return true;
}

// Overwrites an entry of the same number without deleting its copy; callers that replace a Copied
// entry call RemoveEntry first.
void TqvCachingBlobHandler::AddEntry(TqvBlobNr aBlobNr, TState aState, int32_t aFieldNo, TqvBlobNr aCopy)
{
  fEntries[aBlobNr] = TEntry{aState, aFieldNo, aCopy};
}

void TqvCachingBlobHandler::RemoveEntry(TqvBlobNr aBlobNr)
{
  const auto it = fEntries.find(aBlobNr);
  if (it == fEntries.end())
    return;
  const TqvBlobNr copy = it->second.Copy;
  fEntries.erase(it);
  if (copy != 0)
    fCache->Change([&](TqvBaseTransaction* aTransaction) { fCache->Engine()->DeleteBlob(aTransaction, copy); });
}

TqvErrorCode TqvCachingBlobHandler::DiscardChanges()
{
  return Guarded([&] {
    // The numbers are gathered first, because RemoveEntry erases from the map and would break the
    // loop over it. Created entries stay: their BLOBs are in the engine already, and later calls
    // must still treat them as new.
    std::vector<TqvBlobNr> dropped;
    for (const auto& [number, entry] : fEntries)
      if (entry.State != TState::Created)
        dropped.push_back(number);
    for (TqvBlobNr number : dropped)
      RemoveEntry(number);
  });
}

uint32_t TqvCachingBlobHandler::CopyLength(TqvBlobNr aCopy)
{
  uint32_t length = 0;
  // No transaction and no link resolver: copies are committed data BLOBs, never links.
  CheckCode(fCache->Engine()->GetBlobLength(nullptr, length, nullptr, aCopy));
  return length;
}

// Asked before a first copy is made. A copy is a plain data BLOB, so changing a file or link BLOB
// through one would lose what it refers to; it is refused as read-only.
void TqvCachingBlobHandler::CheckWritable(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr)
{
  std::u16string name;
  TqvBlobNr linked = 0;
  if (fEngine->GetFileBlobName(aTransaction, name, aBlobNr) ||
      fEngine->GetLinkBlobInfo(aTransaction, name, linked, aBlobNr))
    throw EqvBaseBlobHandlerException(qvErrReadOnlyField);
}

// Answers the number of a new copy with the first aLimit bytes of the BLOB, or all of it if
// shorter: limit 100 on 300 bytes copies 100, limit 500 copies 300. No entry refers to the copy
// yet, so the caller must either add one or delete the copy.
TqvBlobNr TqvCachingBlobHandler::CopyIn(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, uint32_t aLimit)
{
  uint32_t length = 0;
  CheckCode(EngineLength(aTransaction, length, aBlobNr));
  const uint32_t count = std::min(length, aLimit);
  if (!fCache) {
    TqvBlockAccess* access = fEngine->GetBlockAccess();
    fCache = std::make_unique<TCache>(access->GetBufferManager(), platform::ExtractFilePath(access->GetFileName()));
  }
  TqvBlobNr copy = 0;
  fCache->Change([&](TqvBaseTransaction* aCacheTransaction) {
    TqvBaseBlobEngine* cache = fCache->Engine();
    cache->CreateBlob(aCacheTransaction, copy);
    uint32_t offset = 0;
    while (offset < count) {
      platform::TMemoryStream stream;
      CheckCode(EngineRead(aTransaction, offset, std::min(count - offset, kCopyChunk), &stream, aBlobNr));
      // Without this a read that brings nothing would repeat for ever at the same offset.
      if (stream.Size() == 0)
        break;
      cache->WriteBlob(aCacheTransaction, offset, stream.Memory(), uint32_t(stream.Size()), copy);
      offset += uint32_t(stream.Size());
    }
  });
  return copy;
}

// Overwrites from the start and then cuts what the copy no longer has: a copy of 300 bytes over a
// stored 900 writes bytes 0 to 299 and truncates to 300. A copy at least as long as the BLOB needs
// no cut.
void TqvCachingBlobHandler::CopyBack(TqvBaseTransaction* aTransaction, TqvBlobNr aCopy, TqvBlobNr aBlobNr)
{
  const uint32_t length = CopyLength(aCopy);
  uint32_t offset = 0;
  while (offset < length) {
    platform::TMemoryStream stream;
    CheckCode(fCache->Engine()->ReadBlob(nullptr, offset, aCopy, std::min(length - offset, kCopyChunk), nullptr,
                                         &stream));
    // Stopping quietly here would leave new bytes in front of old ones, so a copy that ends early
    // is an error.
    if (stream.Size() == 0)
      RaiseCacheState();
    fEngine->WriteBlob(aTransaction, offset, stream.Memory(), uint32_t(stream.Size()), aBlobNr);
    offset += uint32_t(stream.Size());
  }
  uint32_t stored = 0;
  CheckCode(EngineLength(aTransaction, stored, aBlobNr));
  if (stored > length)
    fEngine->TruncateBlob(aTransaction, length, aBlobNr);
}

// ---------------------------------------------------------------------------
// BLOB operations

TqvErrorCode TqvCachingBlobHandler::CreateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo,
                                               TqvBlobNr& aBlobNr)
{
  aBlobNr = 0;
  return Guarded([&] {
    TqvBlobNr nr = 0;
    fEngine->CreateBlob(aTransaction, nr);
    // New BLOBs go straight into the table's engine, since no stored record holds them yet. The
    // number reaches the caller only once the entry exists; after a failure it is 0.
    AddEntry(nr, TState::Created, aFieldNo);
    aBlobNr = nr;
  });
}

TqvErrorCode TqvCachingBlobHandler::CreateFileBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo,
                                                   TqvBlobNr& aBlobNr, std::u16string_view aFileName)
{
  aBlobNr = 0;
  return Guarded([&] {
    TqvBlobNr nr = 0;
    fEngine->CreateFileBlob(aTransaction, aFileName, nr);
    AddEntry(nr, TState::Created, aFieldNo);
    aBlobNr = nr;
  });
}

TqvErrorCode TqvCachingBlobHandler::CreateLinkBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo,
                                                   TqvBlobNr& aBlobNr, TqvBlobNr aLinkedBlobNr,
                                                   std::u16string_view aTableName)
{
  aBlobNr = 0;
  return Guarded([&] {
    TqvBlobNr nr = 0;
    fEngine->CreateLinkBlob(aTransaction, aTableName, nr, aLinkedBlobNr);
    AddEntry(nr, TState::Created, aFieldNo);
    aBlobNr = nr;
  });
}

// A BLOB without an entry is only marked; the engine deletes it in ApplyModifyBlobs. One created
// here is deleted at once, and deleting a marked one again is an error.
TqvErrorCode TqvCachingBlobHandler::DeleteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo,
                                               TqvBlobNr aBlobNr)
{
  return Guarded([&] {
    TEntry entry;
    if (!Find(aFieldNo, aBlobNr, entry)) {
      AddEntry(aBlobNr, TState::ToDelete, aFieldNo);
      return;
    }
    switch (entry.State) {
      case TState::Created:
        fEngine->DeleteBlob(aTransaction, aBlobNr);
        RemoveEntry(aBlobNr);
        break;
      case TState::ToDelete:
        RaiseCacheState();
      case TState::Copied:
        RemoveEntry(aBlobNr);
        // The copy is gone now, but a known field number is kept: called with -1 for an entry of
        // field 3, the new entry still says 3.
        AddEntry(aBlobNr, TState::ToDelete, aFieldNo != -1 ? aFieldNo : entry.FieldNo);
        break;
    }
  });
}

TqvErrorCode TqvCachingBlobHandler::DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, int32_t aFieldNo,
                                                      bool& aDeleted, TqvBlobNr aBlobNr)
{
  aDeleted = false;
  return Guarded([&] {
    TEntry entry;
    // An unchanged BLOB is left alone even when it is empty; PrepareModifyBlobs asks the engine
    // about those.
    if (!Find(aFieldNo, aBlobNr, entry))
      return;
    switch (entry.State) {
      case TState::Created:
        if (fEngine->DeleteBlobIfEmpty(aTransaction, aBlobNr)) {
          RemoveEntry(aBlobNr);
          aDeleted = true;
        }
        break;
      case TState::ToDelete:
        break;
      case TState::Copied:
        // An emptied BLOB of a record goes when the change is applied; the
        // field that holds it becomes NULL now.
        if (CopyLength(entry.Copy) == 0) {
          RemoveEntry(aBlobNr);
          AddEntry(aBlobNr, TState::ToDelete, aFieldNo != -1 ? aFieldNo : entry.FieldNo);
          aDeleted = true;
        }
        break;
    }
  });
}

TqvErrorCode TqvCachingBlobHandler::TruncateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo,
                                                 uint32_t aLength, TqvBlobNr aBlobNr)
{
  return Guarded([&] {
    TEntry entry;
    if (!Find(aFieldNo, aBlobNr, entry)) {
      CheckWritable(aTransaction, aBlobNr);
      // Bytes behind aLength would be cut anyway, so they are not copied.
      const TqvBlobNr copy = CopyIn(aTransaction, aBlobNr, aLength);
      try {
        // A length beyond the BLOB's is refused as the engine refuses it.
        fCache->Change([&](TqvBaseTransaction* aCache) { fCache->Engine()->TruncateBlob(aCache, aLength, copy); });
      } catch (...) {
        // No entry refers to the copy yet, so RemoveEntry could not delete it later.
        fCache->Change([&](TqvBaseTransaction* aCache) { fCache->Engine()->DeleteBlob(aCache, copy); });
        throw;
      }
      AddEntry(aBlobNr, TState::Copied, aFieldNo, copy);
      return;
    }
    switch (entry.State) {
      case TState::Created:
        fEngine->TruncateBlob(aTransaction, aLength, aBlobNr);
        break;
      case TState::ToDelete:
        RaiseCacheState();
      case TState::Copied:
        fCache->Change(
            [&](TqvBaseTransaction* aCache) { fCache->Engine()->TruncateBlob(aCache, aLength, entry.Copy); });
        break;
    }
  });
}

TqvErrorCode TqvCachingBlobHandler::WriteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset,
                                              uint32_t aCount, const void* aBuffer, TqvBlobNr aBlobNr)
{
  return Guarded([&] {
    TEntry entry;
    if (!Find(aFieldNo, aBlobNr, entry)) {
      CheckWritable(aTransaction, aBlobNr);
      // The whole BLOB is copied even for a small write, because CopyBack later makes the stored
      // BLOB equal to the copy, down to its length.
      const TqvBlobNr copy = CopyIn(aTransaction, aBlobNr, UINT32_MAX);
      try {
        fCache->Change([&](TqvBaseTransaction* aCache) {
          fCache->Engine()->WriteBlob(aCache, aOffset, aBuffer, aCount, copy);
        });
      } catch (...) {
        fCache->Change([&](TqvBaseTransaction* aCache) { fCache->Engine()->DeleteBlob(aCache, copy); });
        throw;
      }
      AddEntry(aBlobNr, TState::Copied, aFieldNo, copy);
      return;
    }
    switch (entry.State) {
      case TState::Created:
        fEngine->WriteBlob(aTransaction, aOffset, aBuffer, aCount, aBlobNr);
        break;
      case TState::ToDelete:
        RaiseCacheState();
      case TState::Copied:
        fCache->Change([&](TqvBaseTransaction* aCache) {
          fCache->Engine()->WriteBlob(aCache, aOffset, aBuffer, aCount, entry.Copy);
        });
        break;
    }
  });
}

TqvErrorCode TqvCachingBlobHandler::GetBlobLength(TqvBaseTransaction* aTransaction, int32_t aFieldNo,
                                                  uint32_t& aLength, TqvBlobNr aBlobNr, bool aStored)
{
  aLength = 0;
  return Guarded([&] {
    TEntry entry;
    // aStored is tested first, so a request for the stored BLOB does not even check the field
    // number. A Created BLOB has its bytes in the engine and takes the same way.
    if (aStored || !Find(aFieldNo, aBlobNr, entry) || entry.State == TState::Created)
      return EngineLength(aTransaction, aLength, aBlobNr);
    if (entry.State == TState::ToDelete)
      return qvErrBlobError;
    aLength = CopyLength(entry.Copy);
    return TqvErrorCode(0);
  });
}

bool TqvCachingBlobHandler::GetLinkBlobInfo(TqvBaseTransaction* aTransaction, int32_t aFieldNo,
                                            std::u16string& aTableName, TqvBlobNr& aLinkedBlobNr,
                                            TqvBlobNr aBlobNr)
{
  aTableName.clear();
  aLinkedBlobNr = 0;
  TEntry entry;
  // A copy is a data BLOB; a BLOB to be deleted is no link any more.
  if (Find(aFieldNo, aBlobNr, entry) && entry.State != TState::Created)
    return false;
  // Reached for links just made too, as CreateLinkBlob has put them into the engine. An exception
  // passes to the caller, since there is no Guarded here.
  return fEngine->GetLinkBlobInfo(aTransaction, aTableName, aLinkedBlobNr, aBlobNr);
}

TqvErrorCode TqvCachingBlobHandler::ReadBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset,
                                             uint32_t aCount, platform::TStream* aStream, TqvBlobNr aBlobNr,
                                             bool aStored)
{
  return Guarded([&] {
    TEntry entry;
    if (aStored || !Find(aFieldNo, aBlobNr, entry) || entry.State == TState::Created)
      return EngineRead(aTransaction, aOffset, aCount, aStream, aBlobNr);
    if (entry.State == TState::ToDelete)
      return qvErrBlobError;
    return fCache->Engine()->ReadBlob(nullptr, aOffset, entry.Copy, aCount, nullptr, aStream);
  });
}

TqvErrorCode TqvCachingBlobHandler::IsBlobCached(int32_t aFieldNo, bool& aCached, TqvBlobNr aBlobNr)
{
  aCached = false;
  return Guarded([&] {
    TEntry entry;
    // True for any entry, so also for a BLOB just created or marked for deletion, not just for one
    // with a copy.
    aCached = Find(aFieldNo, aBlobNr, entry);
  });
}

// ---------------------------------------------------------------------------
// Record hooks

template <typename TAction>
TqvErrorCode TqvCachingBlobHandler::RecordHook(TqvBaseTransaction* aTransaction, TAction&& aAction)
{
  // A hook works field by field and may fail after some are done, so the transaction is marked
  // failed in addition to the code.
  const TqvErrorCode code = Guarded(std::forward<TAction>(aAction));
  if (code != 0 && aTransaction)
    aTransaction->SetFailed();
  return code;
}

TqvErrorCode TqvCachingBlobHandler::DeleteRecordBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aRecord)
{
  return RecordHook(aTransaction, [&] {
    for (int32_t field : fBlobFields) {
      const TqvBlobNr nr = RecordBlobNr(aRecord, field);
      if (nr == 0)
        continue;
      // Whatever was pending for the BLOB is void, as the stored BLOB itself goes now.
      RemoveEntry(nr);
      fEngine->DeleteBlob(aTransaction, nr);
    }
  });
}

TqvErrorCode TqvCachingBlobHandler::PrepareInsertBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord)
{
  fInsertTaken.clear();
  if (!HasCachedBlobs())
    return 0;
  return RecordHook(aTransaction, [&] {
    for (int32_t field : fBlobFields) {
      const TqvBlobNr nr = RecordBlobNr(aNewRecord, field);
      if (nr == 0)
        continue;
      TEntry entry;
      const bool cached = Find(field, nr, entry);
      // A Copied or ToDelete entry belongs to a BLOB of an existing record, which a new record
      // must not hold as well.
      if (cached && entry.State != TState::Created)
        RaiseCacheState();
      const bool deleted = fEngine->DeleteBlobIfEmpty(aTransaction, nr);
      if (cached) {
        // Without its entry the BLOB counts as stored with the record, so a later write to it
        // makes a copy.
        RemoveEntry(nr);
        // Remembered, should the insert fail, unless the record no longer
        // holds it.
        if (!deleted)
          fInsertTaken.emplace_back(nr, entry.FieldNo);
      }
      if (deleted)
        SetRecordBlobNull(aNewRecord, field);
    }
  });
}

TqvErrorCode TqvCachingBlobHandler::RestoreInsertBlobs()
{
  return Guarded([&] {
    // An entry made since then under the same number is not overwritten. Clearing the list
    // afterwards makes a second call do nothing.
    for (const auto& [number, field] : fInsertTaken)
      if (fEntries.count(number) == 0)
        AddEntry(number, TState::Created, field);
    fInsertTaken.clear();
  });
}

TqvErrorCode TqvCachingBlobHandler::PrepareModifyBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord)
{
  if (!HasCachedBlobs())
    return 0;
  return RecordHook(aTransaction, [&] {
    for (int32_t field : fBlobFields) {
      const TqvBlobNr nr = RecordBlobNr(aNewRecord, field);
      if (nr == 0)
        continue;
      TEntry entry;
      if (!Find(field, nr, entry)) {
        if (fEngine->DeleteBlobIfEmpty(aTransaction, nr))
          SetRecordBlobNull(aNewRecord, field);
        continue;
      }
      switch (entry.State) {
        case TState::Created:
          // A new BLOB with content keeps its entry, because ApplyModifyBlobs accepts a new number
          // only with a Created one.
          if (fEngine->DeleteBlobIfEmpty(aTransaction, nr)) {
            RemoveEntry(nr);
            SetRecordBlobNull(aNewRecord, field);
          }
          break;
        case TState::Copied:
          if (CopyLength(entry.Copy) == 0) {
            RemoveEntry(nr);
            // ApplyModifyBlobs then meets this number in the old record and a NULL in the new one,
            // and deletes the stored BLOB.
            AddEntry(nr, TState::ToDelete, field);
            SetRecordBlobNull(aNewRecord, field);
          }
          break;
        case TState::ToDelete:
          RaiseCacheState();
      }
    }
  });
}

// Compares the two records field by field. If a field held 7 and now holds 12, 7 must be ToDelete
// and 12 Created: 7 is deleted in the engine and 12 merely loses its entry, being stored already.
TqvErrorCode TqvCachingBlobHandler::ApplyModifyBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                                     const uint8_t* aNewRecord)
{
  if (!HasCachedBlobs())
    return 0;
  return RecordHook(aTransaction, [&] {
    for (int32_t field : fBlobFields) {
      const TqvBlobNr oldNr = RecordBlobNr(aOldRecord, field);
      const TqvBlobNr newNr = RecordBlobNr(aNewRecord, field);
      TEntry oldEntry;
      TEntry newEntry;
      const bool oldCached = oldNr != 0 && Find(field, oldNr, oldEntry);
      const bool newCached = newNr != 0 && Find(field, newNr, newEntry);
      if (oldNr != 0 && oldNr == newNr) {
        // The same BLOB: a copy goes back over it.
        if (!oldCached)
          continue;
        if (oldEntry.State != TState::Copied)
          RaiseCacheState();
        CopyBack(aTransaction, oldEntry.Copy, oldNr);
        // Only after CopyBack, since this deletes the copy it reads from.
        RemoveEntry(oldNr);
        continue;
      }
      // A removed or replaced BLOB must be one to delete, a new one one
      // created here; both are checked before anything changes.
      if (oldNr != 0 && (!oldCached || oldEntry.State != TState::ToDelete))
        RaiseCacheState();
      if (newNr != 0 && (!newCached || newEntry.State != TState::Created))
        RaiseCacheState();
      if (oldNr != 0) {
        fEngine->DeleteBlob(aTransaction, oldNr);
        RemoveEntry(oldNr);
      }
      if (newNr != 0)
        RemoveEntry(newNr);
    }
  });
}

}  // namespace quill
