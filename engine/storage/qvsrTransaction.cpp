#include "engine/storage/qvsrTransaction.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/engines/qvsrTempStorage.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrCacheObjects.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseTransactionLevel, TqvObject, TqvTransactionLevelClass,
                        &TqvBaseTransactionLevel::Create)
QV_IMPLEMENT_CLASS(TqvBaseTransaction, TqvObject)
QV_IMPLEMENT_CLASS(TqvFlushList, TqvObject)
QV_IMPLEMENT_CLASS(TqvPrivateTransaction, TqvBaseTransaction)
QV_IMPLEMENT_CLASS(TqvBaseTransactionMgr, TqvObject)

namespace {

void WriteInt64(uint8_t* aData, int64_t aValue) noexcept
{
  for (int i = 0; i < 8; ++i)
    aData[i] = uint8_t(uint64_t(aValue) >> (8 * i));
}

int64_t ReadTransactionInt64(const uint8_t* aData) noexcept
{
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | aData[i];
  return int64_t(value);
}

bool TestBit(const std::vector<uint8_t>& aBits, int32_t aIndex) noexcept
{
  size_t byte = size_t(aIndex) >> 3;
  return byte < aBits.size() && (aBits[byte] & (1u << (aIndex & 7))) != 0;
}

void SetBit(std::vector<uint8_t>& aBits, int32_t aIndex)
{
  size_t byte = size_t(aIndex) >> 3;
  if (aBits.size() <= byte)
    aBits.resize(byte + 1, 0);
  aBits[byte] = uint8_t(aBits[byte] | (1u << (aIndex & 7)));
}

void ClearBit(std::vector<uint8_t>& aBits, int32_t aIndex) noexcept
{
  size_t byte = size_t(aIndex) >> 3;
  if (byte < aBits.size())
    aBits[byte] = uint8_t(aBits[byte] & ~(1u << (aIndex & 7)));
}

// Saved-image records kept with their images for reuse (TqvBufferManager::
// fFreeSaved).
constexpr size_t kKeptSavedImages = 16;

template <class T>
void SetAt(std::vector<T*>& aArray, int32_t aIndex, T* aValue)
{
  if (aArray.size() <= size_t(aIndex))
    aArray.resize(size_t(aIndex) + 1, nullptr);
  aArray[size_t(aIndex)] = aValue;
}

template <class T>
T* GetAt(const std::vector<T*>& aArray, int32_t aIndex) noexcept
{
  return aIndex >= 0 && size_t(aIndex) < aArray.size() ? aArray[size_t(aIndex)] : nullptr;
}

}  // namespace

// A changed block as the journal engine sees it: the images exactly as the
// table file stores them. What it reads is taken when it is made, under the
// padlock (the images mapped, the entry pinned by the commit), so that the
// journal may be written without the padlock.
class TqvJournalBlockImage final : public IqvJournalBlock {
 public:
  TqvJournalBlockImage(TqvBufferManager* aManager, TqvReadOnlyBlock* aEntry)
      : fManager(aManager),
        fFile(aEntry->File),
        fNumber(aEntry->Number),
        // A block handed out as new (a free block taken again) that lies
        // among the committed blocks still has the image the file stores: a
        // rollback must put that back as well, or the block would keep what
        // an undone commit wrote into it. Only blocks beyond the committed
        // ones have none.
        fHasCommitted(!aEntry->New || aEntry->Number < aEntry->File->GetCommittedBlockCount()),
        // Without a committed image in memory the file holds it as stored.
        fBefore(aEntry->New ? nullptr : aEntry->Cache)
  {
    platform::Assert(aEntry->Newest != nullptr);
    fAfter = aEntry->Newest->NoContent ? nullptr : aEntry->Newest->Cache;
  }

  std::u16string FileName() const override { return fFile->GetName(); }
  uint32_t BlockNumber() const override { return fNumber; }
  int32_t BlockSizeIndex() const override { return fFile->GetBlockSizeIndex(); }
  bool HasCommittedVersion() const override { return fHasCommitted; }

  void ReadStoredImage(bool aBeforeImage, uint8_t* aBuffer) override
  {
    const int32_t size = fFile->GetBlockSize();
    const int64_t position = int64_t(fNumber) << fFile->GetBlockShift();
    const TqvCacheBlock* image;
    if (aBeforeImage) {
      platform::Assert(fHasCommitted);
      image = fBefore;
      if (!image) {
        fFile->ReadExactAt(size, aBuffer, position);
        return;
      }
    } else {
      image = fAfter;
    }
    if (!image)
      std::memset(aBuffer, 0, size_t(size));
    else if (image->State == qvStateMapped)
      std::memcpy(aBuffer, image->Data, size_t(size));
    else
      fManager->fTempStorage->Read(image->Slot, image->SizeIndex, std::span<uint8_t>(aBuffer, size_t(size)));
    if (TqvBaseEncryptionEngine* engine = fFile->GetEncryptionEngine(); engine && fNumber != 0) {
      TqvPooledBlockBuffer encrypted(fFile->GetBlockSizeIndex());
      engine->EncryptBlock(aBuffer, encrypted.Data(), size, uint32_t(position));
      std::memcpy(aBuffer, encrypted.Data(), size_t(size));
    }
  }

 private:
  TqvBufferManager* fManager;
  TqvBaseFile* fFile;
  uint32_t fNumber;
  bool fHasCommitted;
  const TqvCacheBlock* fBefore;
  const TqvCacheBlock* fAfter = nullptr;
};

// ---------------------------------------------------------------------------
// TqvBaseTransactionLevel

TqvBaseTransactionLevel::TqvBaseTransactionLevel(TqvBaseTransaction* aTransaction)
    : fTransaction(aTransaction),
      fBelow(aTransaction->fCurrent),
      fNumber(aTransaction->fCurrent ? aTransaction->fCurrent->fNumber + 1 : 0)
{
  // Blocks held for the level below are made this level's when next used
  // (PinHeld); a caller that kept an image of one asks for it again.
  ++aTransaction->fLevelStamp;
  aTransaction->fCurrent = this;
}

TqvBaseTransactionLevel* TqvBaseTransactionLevel::Create(TqvBaseTransaction* aTransaction)
{
  return platform::Create<TqvBaseTransactionLevel>(aTransaction);
}

TqvBaseTransactionLevel::~TqvBaseTransactionLevel()
{
  if (!fTransaction)
    return;
  // A level ends by a rollback, which let its holds go, or by its commit
  // into the level below, whose versions the held images now are: they
  // stay, as the level below's.
  fTransaction->HandHeldDown(this);
  ++fTransaction->fLevelStamp;
  if (fTransaction->fCurrent == this)
    fTransaction->fCurrent = fBelow;
}

void TqvBaseTransactionLevel::BeforeDestruction()
{
  platform::Assert(fVersionCount == 0 && fSavedCount == 0 && fLockCount == 0);
}

// ---------------------------------------------------------------------------
// TqvBaseTransaction

TqvBaseTransaction::TqvBaseTransaction(TqvBufferManager* aBufferManager, bool aSnapshot,
                                       platform::TObject* aSession)
    : fBufferManager(aBufferManager), fSession(aSession), fSnapshot(aSnapshot)
{
}

TqvBaseTransaction::~TqvBaseTransaction()
{
  ReleaseHeld();
  // Made and given up without BeforeDestruction (a failed creation).
  try {
    TqvPadlockGuard guard(fBufferManager->fPadlock);
    while (fCurrent) {
      fBufferManager->UndoLevel(fCurrent);
      delete fCurrent;
    }
    fBufferManager->FreeTransactionLinks(this);
    fBufferManager->UnregisterSnapshot(this);
  } catch (...) {
    // Nothing more can be undone here.
  }
}

void TqvBaseTransaction::AfterConstruction()
{
  TqvPadlockGuard guard(fBufferManager->fPadlock);
  if (fSnapshot)
    fBufferManager->RegisterSnapshot(this);
  StartLevel();
  fLSN = fBufferManager->NextLSN();
}

void TqvBaseTransaction::BeforeDestruction()
{
  ReleaseHeld();
  TqvPadlockGuard guard(fBufferManager->fPadlock);
  // Levels the server left open are rolled back: their files and blocks
  // must not point to a freed transaction.
  while (fCurrent) {
    fBufferManager->UndoLevel(fCurrent);
    fCurrent->fLockCount = 0;
    fCurrent->Free();
  }
  fBufferManager->FreeTransactionLinks(this);
  fBufferManager->UnregisterSnapshot(this);
  fJournal.reset();
}

const TqvTransactionLevelClass& TqvBaseTransaction::GetLevelClass() const
{
  return TqvBaseTransactionLevel::ClassInfo;
}

void TqvBaseTransaction::SetFailed()
{
  fFailed.store(true, std::memory_order_release);
}

TqvBaseTransactionLevel* TqvBaseTransaction::StartLevel()
{
  if (fCurrent && fCurrent->fNoNestedLevels) {
    ++fCurrent->fNestingCount;
    return fCurrent;
  }
  const TqvTransactionLevelClass& cls = GetLevelClass();
  platform::Assert(cls.Create != nullptr);
  return cls.Create(this);
}

bool TqvBaseTransaction::EndNested(TqvBaseTransactionLevel* aLevel)
{
  if (aLevel->fNestingCount > 0) {
    --aLevel->fNestingCount;
    return false;
  }
  return true;
}

void TqvBaseTransaction::StopNesting()
{
  fCurrent->fNoNestedLevels = true;
}

bool TqvBaseTransaction::IsNested() const
{
  return fCurrent && fCurrent->GetDepth() > 0;
}

bool TqvBaseTransaction::IsLevelInUse() const
{
  return fCurrent && fCurrent->fLockCount > 0 && fCurrent->fNestingCount == 0;
}

void TqvBaseTransaction::IncLockCount()
{
  ++fCurrent->fLockCount;
}

void TqvBaseTransaction::DecLockCount()
{
  platform::Assert(fCurrent->fLockCount > 0);
  --fCurrent->fLockCount;
}

void TqvBaseTransaction::MarkCorrupted()
{
  if (!fCurrent->fCorrupted.exchange(true))
    fBufferManager->CountCorrupted();
}

void TqvBaseTransaction::MarkDeadlocked(TqvBaseTransactionLevel* aLevel)
{
  for (TqvBaseTransactionLevel* level = fCurrent; level; level = level->fBelow) {
    bool first = !level->fDeadlocked.exchange(true);
    if (level == aLevel) {
      if (first)
        fBufferManager->CountDeadlocked();
      break;
    }
  }
}

TqvErrorCode TqvBaseTransaction::GetStatusCode() const
{
  if (IsFailed())
    return qvErrTransCorrupt;
  if (!fCurrent)
    return 0;
  if (fCurrent->IsDeadlocked())
    return qvErrDeadlock;
  if (fCurrent->IsCorrupted())
    return qvErrTransCorrupt;
  return 0;
}

void TqvBaseTransaction::SetJournalEngine(TqvJournalEnginePtr aEngine)
{
  fJournal = std::move(aEngine);
}

TqvPinnedBlock TqvBaseTransaction::PinHeld(const TqvBaseFile* aFile, uint32_t aBlockNumber) noexcept
{
  for (int32_t i = 0; i < fHeldCount; ++i) {
    THeldBlock& held = fHeld[i];
    if (held.Number != aBlockNumber || held.File != aFile)
      continue;
    if (held.Level == fCurrent)
      return held.Pin.Share();
    // Held for a level below: the block is made part of the current level
    // as a fetch for update would make it, and the hold follows the image
    // that fetch answers.
    try {
      TqvPinnedBlock block = fBufferManager->ModifyHeld(this, held.Pin);
      if (block.Data() != held.Pin.Data()) {
        ++fHeldEpoch;
        held.Pin = block.Share();
      }
      held.Level = fCurrent;
      return block;
    } catch (...) {
      // The caller's own fetch meets the failure again.
      ReleaseHeld(aFile, aBlockNumber);
      return {};
    }
  }
  return {};
}

void TqvBaseTransaction::HandHeldDown(TqvBaseTransactionLevel* aLevel) noexcept
{
  // The images stay: each is the level below's version, or its image
  // changed in place.
  for (int32_t i = 0; i < fHeldCount; ++i)
    if (fHeld[i].Level == aLevel) {
      if (!aLevel->fBelow) {
        ReleaseHeld();
        return;
      }
      fHeld[i].Level = aLevel->fBelow;
    }
}

void TqvBaseTransaction::Hold(const TqvPinnedBlock& aBlock) noexcept
{
  if (!aBlock || !fCurrent)
    return;
  int32_t place = fHeldCount;
  if (place == kHeldBlocks) {
    ++fHeldEpoch;
    place = fHeldNext;
    fHeldNext = (fHeldNext + 1) % kHeldBlocks;
  } else {
    ++fHeldCount;
  }
  THeldBlock& held = fHeld[place];
  held.Pin = aBlock.Share();
  held.File = aBlock.File();
  held.Number = aBlock.BlockNumber();
  held.Level = fCurrent;
}

void TqvBaseTransaction::ReleaseHeld(const TqvBaseFile* aFile, uint32_t aBlockNumber) noexcept
{
  for (int32_t i = 0; i < fHeldCount; ++i) {
    if (fHeld[i].Number != aBlockNumber || fHeld[i].File != aFile)
      continue;
    ++fHeldEpoch;
    // The last hold takes the place; the next place to reuse stays within
    // the holds.
    THeldBlock& last = fHeld[fHeldCount - 1];
    if (&last != &fHeld[i]) {
      fHeld[i].Pin = std::move(last.Pin);
      fHeld[i].File = last.File;
      fHeld[i].Number = last.Number;
      fHeld[i].Level = last.Level;
    }
    last.Pin.Release();
    last.File = nullptr;
    --fHeldCount;
    fHeldNext = 0;
    return;
  }
}

void TqvBaseTransaction::ReleaseHeld() noexcept
{
  const int32_t count = fHeldCount;
  ++fHeldEpoch;
  fHeldCount = 0;
  fHeldNext = 0;
  for (int32_t i = 0; i < count; ++i) {
    fHeld[i].Pin.Release();
    fHeld[i].File = nullptr;
  }
}

// ---------------------------------------------------------------------------
// TqvFlushList, TqvBaseTransactionMgr

TqvFlushList::~TqvFlushList() = default;

void TqvFlushList::Flush(bool aWriteThrough)
{
  const bool writeThrough = aWriteThrough || fJournal != nullptr;
  try {
    for (TqvBaseFile* file : fFiles)
      file->FlushBlocks(writeThrough);
    // The files are written and synced: the journal goes for good. When its
    // removal may not be on the disk, the next recovery replays it, so the
    // commit is not reported done.
    if (fJournal)
      fJournal->Finish();
  } catch (...) {
    // The files are in an unknown mix of old and new blocks, or the journal
    // may still be replayed: only a recovery of the folder brings them back
    // to a known state. The journal engine keeps a journal that may be
    // complete when it is freed without Finish, and the files take no
    // further commits (their pending blocks stay in the cache).
    for (TqvBaseFile* file : fFiles)
      TqvBufferManager::MarkForRecovery(file);
    fJournal.reset();
    throw;
  }
  fJournal.reset();
}

TqvBaseTransactionMgr::~TqvBaseTransactionMgr() = default;

// ---------------------------------------------------------------------------
// TqvBufferManager: reading and changing blocks in transactions

TqvPinnedBlock TqvBufferManager::GetBlockData(TqvReadOnlyBlock* aEntry, TqvBaseTransaction* aTransaction,
                                              bool aForWrite)
{
  if (aTransaction && aEntry->Transaction == aTransaction) {
    TqvModifiedBlock* version = aEntry->Newest;
    if (version->NoContent) {
      if (!aForWrite)
        return Pin(aEntry, qvEmptyBlockImage());
      MakeWritable(version);
    }
    AccessImage(version);
    return Pin(aEntry, version->Cache->Data);
  }
  platform::Assert(!aForWrite);
  if (aTransaction && aTransaction->fSnapshot) {
    if (TqvBlockSnapShotLink* link = GetAt(aEntry->SnapshotLinkById, aTransaction->fSnapshotId)) {
      TqvBlockSnapShot* snapshot = link->Snapshot;
      AccessImage(snapshot);
      return Pin(aEntry, snapshot->Cache->Data);
    }
    EnsureFileLink(aEntry->File, aTransaction);
  }
  if (aEntry->New)
    return Pin(aEntry, qvEmptyBlockImage());
  if (!aEntry->Cache)
    LoadEntry(aEntry);
  else
    AccessImage(aEntry);
  return Pin(aEntry, aEntry->Cache->Data);
}

void TqvBufferManager::Modify(TqvReadOnlyBlock* aEntry, TqvBaseTransaction* aTransaction, bool aNoContent)
{
  if (!aTransaction)
    throw platform::EAssertionFailed(u"Must have a transaction in order to modify a Block.");
  // One transaction at a time changes a block.
  platform::Assert(aEntry->Transaction == nullptr || aEntry->Transaction == aTransaction);
  // A block without content loses its image: a hold of it would keep
  // writing into the old one.
  if (aNoContent && aTransaction->fHeldCount > 0)
    aTransaction->ReleaseHeld(aEntry->File, aEntry->Number);
  TqvBaseTransactionLevel* level = aTransaction->fCurrent;
  if (aEntry->Transaction == aTransaction) {
    TqvModifiedBlock* version = aEntry->Newest;
    if (version->Level->GetDepth() < level->GetDepth()) {
      // A nested level changes a version of a level below in place when it
      // can keep the image as it was: no version, and no copy to move into
      // the level below at its commit.
      if (!aNoContent && !version->NoContent) {
        if (version->Saved && version->Saved->Level == level)
          return;
        if (level->fSavedCount < qvMaxSavedImages) {
          SaveImage(version, level);
          return;
        }
      }
      version = NewVersion(aEntry, level, aNoContent);
    }
    if (aNoContent && !version->NoContent) {
      FreeObjectImage(version);
      version->NoContent = true;
    }
    return;
  }
  JoinFile(aEntry->File, aTransaction);
  TqvModifiedBlock* version = NewVersion(aEntry, level, aNoContent);
  aEntry->Transaction = aTransaction;
  qvListAppend<&TqvReadOnlyBlock::TransPrev, &TqvReadOnlyBlock::TransNext>(aTransaction->fFirstBlock,
                                                                             aTransaction->fLastBlock, aEntry);
  ++aTransaction->fBlockCount;
  if (!aNoContent) {
    MakeWritable(version);
    WriteInt64(version->Cache->Data + 8, aTransaction->fLSN);
  }
}

TqvModifiedBlock* TqvBufferManager::NewVersion(TqvReadOnlyBlock* aEntry, TqvBaseTransactionLevel* aLevel,
                                               bool aNoContent)
{
  TqvModifiedBlock* older = aEntry->Newest;
  // The changing transaction sees another image from now on.
  fViewStamp.fetch_add(1, std::memory_order_release);
  auto* version = new TqvModifiedBlock(this, aEntry, aLevel);
  try {
    if (older) {
      version->NoContent = older->NoContent || aNoContent;
      if (!version->NoContent)
        version->Cache = CopyImage(*older->Cache);
    } else {
      version->NoContent = aEntry->New || aNoContent;
      if (!version->NoContent) {
        if (!aEntry->Cache)
          LoadEntry(aEntry);
        // A bulk-operation file changes blocks without copying them: the
        // version takes the committed image over, which is read from the
        // file again when it is needed (not while it is pinned or waiting to
        // be written, when it must stay as it is).
        if (aEntry->File->GetOptions() == foNoDeferredFlush && !aEntry->IsPinned() && !aEntry->WritePending.load()) {
          version->Cache = aEntry->Cache;
          aEntry->Cache = nullptr;
          Relink(aEntry, false);
        } else {
          version->Cache = CopyImage(*aEntry->Cache);
        }
      }
    }
  } catch (...) {
    delete version;
    throw;
  }
  version->Older = older;
  aEntry->Newest = version;
  qvListAppend<&TqvModifiedBlock::LevelPrev, &TqvModifiedBlock::LevelNext>(aLevel->fFirstVersion,
                                                                             aLevel->fLastVersion, version);
  ++aLevel->fVersionCount;
  Relink(version, false);
  return version;
}

TqvPinnedBlock TqvBufferManager::ModifyHeld(TqvBaseTransaction* aTransaction, const TqvPinnedBlock& aHeld)
{
  TqvPadlockGuard guard(fPadlock);
  TqvReadOnlyBlock* entry = aHeld.fBlock;
  platform::Assert(entry->Transaction == aTransaction);
  Modify(entry, aTransaction);
  return GetBlockData(entry, aTransaction, true);
}

void TqvBufferManager::SaveImage(TqvModifiedBlock* aVersion, TqvBaseTransactionLevel* aLevel)
{
  MapImage(aVersion);
  const TqvCacheBlock& image = *aVersion->Cache;
  TqvSavedImage* saved;
  if (!fFreeSaved.empty() && fFreeSaved.back()->Image->SizeIndex == image.SizeIndex) {
    saved = fFreeSaved.back();
    fFreeSaved.pop_back();
    std::memcpy(saved->Image->Data, image.Data, size_t(qvImageSize(image.SizeIndex)));
  } else {
    saved = new TqvSavedImage();
    try {
      saved->Image = CopyImage(image);
    } catch (...) {
      delete saved;
      throw;
    }
  }
  // The level's changes of the image are another image to a reader that
  // kept the block, as a new version would be.
  fViewStamp.fetch_add(1, std::memory_order_release);
  saved->Version = aVersion;
  saved->Level = aLevel;
  saved->Older = aVersion->Saved;
  aVersion->Saved = saved;
  qvListAppend<&TqvSavedImage::LevelPrev, &TqvSavedImage::LevelNext>(aLevel->fFirstSaved, aLevel->fLastSaved, saved);
  ++aLevel->fSavedCount;
}

void TqvBufferManager::FreeSavedImage(TqvSavedImage* aSaved) noexcept
{
  TqvBaseTransactionLevel* level = aSaved->Level;
  qvListRemove<&TqvSavedImage::LevelPrev, &TqvSavedImage::LevelNext>(level->fFirstSaved, level->fLastSaved, aSaved);
  --level->fSavedCount;
  // The version's newest save is the one of the newest level.
  platform::Assert(aSaved->Version->Saved == aSaved);
  aSaved->Version->Saved = aSaved->Older;
  // A saved image was never handed out: nothing pins it. A few are kept
  // with their records for the next saves.
  if (aSaved->Image && fFreeSaved.size() < kKeptSavedImages) {
    try {
      fFreeSaved.push_back(aSaved);
      return;
    } catch (...) {
      // Freed below.
    }
  }
  DeleteImage(aSaved->Image);
  delete aSaved;
}

void TqvBufferManager::RestoreSavedImages(TqvBaseTransactionLevel* aLevel) noexcept
{
  TqvBaseTransaction* transaction = aLevel->fTransaction;
  while (TqvSavedImage* saved = aLevel->fLastSaved) {
    TqvModifiedBlock* version = saved->Version;
    TqvReadOnlyBlock* entry = version->Block;
    platform::Assert(!version->NoContent);
    // The version takes the saved image back; its changed image goes as a
    // replaced image does (kept until its block is unpinned).
    TqvCacheBlock* changed = version->Cache;
    version->Cache = saved->Image;
    saved->Image = nullptr;
    FreeSavedImage(saved);
    DisposeImage(entry, changed);
    Relink(version, false);
    if (entry->Number == 0 && !transaction->fSnapshot && entry->File->fTransaction == transaction)
      RecountTransactionBlocks(entry);
  }
}

void TqvBufferManager::PassSavedImages(TqvBaseTransactionLevel* aLevel) noexcept
{
  TqvBaseTransactionLevel* below = aLevel->fBelow;
  while (TqvSavedImage* saved = aLevel->fFirstSaved) {
    TqvModifiedBlock* version = saved->Version;
    // The level below drops the version's changes with the version itself,
    // or puts back an image it saved before this level's.
    if (!below || version->Level == below || (saved->Older && saved->Older->Level == below)) {
      FreeSavedImage(saved);
      continue;
    }
    qvListRemove<&TqvSavedImage::LevelPrev, &TqvSavedImage::LevelNext>(aLevel->fFirstSaved, aLevel->fLastSaved,
                                                                       saved);
    --aLevel->fSavedCount;
    saved->Level = below;
    qvListAppend<&TqvSavedImage::LevelPrev, &TqvSavedImage::LevelNext>(below->fFirstSaved, below->fLastSaved, saved);
    ++below->fSavedCount;
  }
}

void TqvBufferManager::FreeVersion(TqvModifiedBlock* aVersion) noexcept
{
  while (TqvSavedImage* saved = aVersion->Saved)
    FreeSavedImage(saved);
  TqvBaseTransactionLevel* level = aVersion->Level;
  qvListRemove<&TqvModifiedBlock::LevelPrev, &TqvModifiedBlock::LevelNext>(level->fFirstVersion, level->fLastVersion,
                                                                             aVersion);
  --level->fVersionCount;
  FreeObjectImage(aVersion);
  delete aVersion;
}

void TqvBufferManager::MakeWritable(TqvModifiedBlock* aVersion)
{
  if (aVersion->NoContent) {
    aVersion->Cache = NewImage(aVersion->Block->File->GetBlockSizeIndex(), true);
    aVersion->NoContent = false;
    fViewStamp.fetch_add(1, std::memory_order_release);
    Relink(aVersion, false);
  } else {
    MapImage(aVersion);
  }
}

void TqvBufferManager::JoinFile(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction)
{
  if (aFile->fTransaction == aTransaction && aTransaction)
    return;
  if (!aTransaction)
    throw platform::EAssertionFailed(u"Must have a transaction in order to modify a File.");
  platform::Assert(aFile->fTransaction == nullptr);
  qvListAppend<&TqvBaseFile::fTransactionPrev, &TqvBaseFile::fTransactionNext>(aTransaction->fFirstFile,
                                                                                 aTransaction->fLastFile, aFile);
  aFile->fTransaction = aTransaction;
  aFile->fTransactionLevel = aTransaction->fCurrent;
  aFile->fTransactionBlockCount = aFile->fCommittedBlockCount;
}

void TqvBufferManager::LeaveFile(TqvBaseFile* aFile) noexcept
{
  TqvBaseTransaction* transaction = aFile->fTransaction;
  qvListRemove<&TqvBaseFile::fTransactionPrev, &TqvBaseFile::fTransactionNext>(transaction->fFirstFile,
                                                                                 transaction->fLastFile, aFile);
  aFile->fTransaction = nullptr;
  aFile->fTransactionLevel = nullptr;
}

void TqvBufferManager::LeaveTransaction(TqvReadOnlyBlock* aEntry) noexcept
{
  TqvBaseTransaction* transaction = aEntry->Transaction;
  qvListRemove<&TqvReadOnlyBlock::TransPrev, &TqvReadOnlyBlock::TransNext>(transaction->fFirstBlock,
                                                                             transaction->fLastBlock, aEntry);
  --transaction->fBlockCount;
  aEntry->Transaction = nullptr;
}

// ---------------------------------------------------------------------------
// Snapshots

void TqvBufferManager::RegisterSnapshot(TqvBaseTransaction* aTransaction)
{
  TqvPadlockGuard guard(fPadlock);
  int32_t id;
  if (fSnapshotCount + 1 > int32_t(fSnapshotBits.size()) * 8) {
    fSnapshotBits.push_back(0);
    id = int32_t(fSnapshotBits.size() - 1) * 8;
  } else {
    id = 0;
    while (TestBit(fSnapshotBits, id))
      ++id;
  }
  platform::Assert(GetAt(fSnapshots, id) == nullptr);
  SetAt(fSnapshots, id, aTransaction);
  SetBit(fSnapshotBits, id);
  ++fSnapshotCount;
  aTransaction->fSnapshotId = id;
}

void TqvBufferManager::UnregisterSnapshot(TqvBaseTransaction* aTransaction)
{
  TqvPadlockGuard guard(fPadlock);
  int32_t id = aTransaction->fSnapshotId;
  if (id < 0)
    return;
  fSnapshots[size_t(id)] = nullptr;
  ClearBit(fSnapshotBits, id);
  while (!fSnapshotBits.empty() && fSnapshotBits.back() == 0)
    fSnapshotBits.pop_back();
  --fSnapshotCount;
  aTransaction->fSnapshotId = -1;
}

TqvFileSnapShotLink* TqvBufferManager::EnsureFileLink(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction)
{
  int32_t id = aTransaction->fSnapshotId;
  if (TqvFileSnapShotLink* link = GetAt(aFile->fSnapshotLinks, id))
    return link;
  auto* link = new TqvFileSnapShotLink();
  try {
    SetAt(aFile->fSnapshotLinks, id, link);
    SetBit(aFile->fSnapshotBits, id);
  } catch (...) {
    if (GetAt(aFile->fSnapshotLinks, id) == link)
      aFile->fSnapshotLinks[size_t(id)] = nullptr;
    delete link;
    throw;
  }
  link->Transaction = aTransaction;
  link->File = aFile;
  link->Counter = ++aFile->fSnapshotCounter;
  link->CommittedCount = aFile->fCommittedBlockCount;
  qvListAppend<&TqvFileSnapShotLink::FilePrev, &TqvFileSnapShotLink::FileNext>(aFile->fFirstSnapshotLink,
                                                                                 aFile->fLastSnapshotLink, link);
  qvListAppend<&TqvFileSnapShotLink::TransPrev, &TqvFileSnapShotLink::TransNext>(aTransaction->fFirstFileLink,
                                                                                   aTransaction->fLastFileLink, link);
  return link;
}

void TqvBufferManager::FreeFileLink(TqvFileSnapShotLink* aLink) noexcept
{
  TqvBaseFile* file = aLink->File;
  TqvBaseTransaction* transaction = aLink->Transaction;
  qvListRemove<&TqvFileSnapShotLink::FilePrev, &TqvFileSnapShotLink::FileNext>(file->fFirstSnapshotLink,
                                                                                 file->fLastSnapshotLink, aLink);
  qvListRemove<&TqvFileSnapShotLink::TransPrev, &TqvFileSnapShotLink::TransNext>(transaction->fFirstFileLink,
                                                                                   transaction->fLastFileLink, aLink);
  int32_t id = transaction->fSnapshotId;
  if (GetAt(file->fSnapshotLinks, id) == aLink)
    file->fSnapshotLinks[size_t(id)] = nullptr;
  ClearBit(file->fSnapshotBits, id);
  ++file->fSnapshotCounter;
  delete aLink;
}

void TqvBufferManager::FreeBlockLink(TqvBlockSnapShotLink* aLink) noexcept
{
  TqvReadOnlyBlock* entry = aLink->Block;
  TqvBaseTransaction* transaction = aLink->Transaction;
  qvListRemove<&TqvBlockSnapShotLink::BlockPrev, &TqvBlockSnapShotLink::BlockNext>(entry->FirstLink,
                                                                                     entry->LastLink, aLink);
  qvListRemove<&TqvBlockSnapShotLink::TransPrev, &TqvBlockSnapShotLink::TransNext>(
      transaction->fFirstBlockLink, transaction->fLastBlockLink, aLink);
  int32_t id = transaction->fSnapshotId;
  if (GetAt(entry->SnapshotLinkById, id) == aLink)
    entry->SnapshotLinkById[size_t(id)] = nullptr;
  TqvBlockSnapShot* snapshot = aLink->Snapshot;
  delete aLink;
  if (--snapshot->RefCount > 0)
    return;
  qvListRemove<&TqvBlockSnapShot::Prev, &TqvBlockSnapShot::Next>(entry->OldestSnapshot, entry->NewestSnapshot,
                                                                   snapshot);
  FreeObjectImage(snapshot);
  delete snapshot;
  if (int32_t* counter = entry->File->fBlockSnapshotCount)
    --*counter;
}

void TqvBufferManager::FreeTransactionLinks(TqvBaseTransaction* aTransaction) noexcept
{
  while (aTransaction->fFirstBlockLink)
    FreeBlockLink(aTransaction->fFirstBlockLink);
  while (aTransaction->fFirstFileLink)
    FreeFileLink(aTransaction->fFirstFileLink);
}

void TqvBufferManager::FreeFileLinks(TqvBaseFile* aFile) noexcept
{
  while (aFile->fFirstSnapshotLink)
    FreeFileLink(aFile->fFirstSnapshotLink);
}

void TqvBufferManager::PreserveSnapshots(TqvReadOnlyBlock* aEntry)
{
  TqvBaseFile* file = aEntry->File;
  if (file->fSnapshotCounter <= aEntry->Generation)
    return;
  if (file->InMemory() && !Includes(file->GetOptions(), foKeepSnapshotImages))
    return;
  // Every snapshot transaction that linked to the file since the block was
  // last committed still sees the image that is about to be replaced: one
  // block snapshot takes it over, and each gets a link to it.
  TqvBlockSnapShot* snapshot = nullptr;
  for (TqvFileSnapShotLink* fileLink = file->fLastSnapshotLink;
       fileLink && fileLink->Counter > aEntry->Generation; fileLink = fileLink->FilePrev) {
    if (!snapshot) {
      if (!aEntry->Cache)
        LoadEntry(aEntry);
      snapshot = new TqvBlockSnapShot(this, aEntry);
      snapshot->Cache = aEntry->Cache;
      aEntry->Cache = nullptr;
      Relink(aEntry, false);
      Relink(snapshot, false);
      qvListAppend<&TqvBlockSnapShot::Prev, &TqvBlockSnapShot::Next>(aEntry->OldestSnapshot,
                                                                       aEntry->NewestSnapshot, snapshot);
      if (int32_t* counter = file->fBlockSnapshotCount)
        ++*counter;
    }
    TqvBaseTransaction* transaction = fileLink->Transaction;
    auto* link = new TqvBlockSnapShotLink();
    SetAt(aEntry->SnapshotLinkById, transaction->fSnapshotId, link);
    link->Snapshot = snapshot;
    link->Transaction = transaction;
    link->Block = aEntry;
    ++snapshot->RefCount;
    qvListAppend<&TqvBlockSnapShotLink::BlockPrev, &TqvBlockSnapShotLink::BlockNext>(aEntry->FirstLink,
                                                                                       aEntry->LastLink, link);
    qvListAppend<&TqvBlockSnapShotLink::TransPrev, &TqvBlockSnapShotLink::TransNext>(
        transaction->fFirstBlockLink, transaction->fLastBlockLink, link);
  }
}

// ---------------------------------------------------------------------------
// Commit

void TqvBufferManager::CommitVersion(TqvReadOnlyBlock* aEntry, bool aForce, bool aIntermediate)
{
  TqvModifiedBlock* version = aEntry->Newest;
  platform::Assert(version != nullptr);
  TqvBaseTransaction* transaction = aEntry->Transaction;
  if (!aForce && version->Level != transaction->fCurrent)
    return;
  TqvBaseTransactionLevel* level = version->Level;

  // Nested: into the level below.
  if (version->Older || level->GetDepth() > 0) {
    TqvBaseTransactionLevel* below = level->fBelow;
    platform::Assert(below != nullptr);
    TqvModifiedBlock* older = version->Older;
    if (older && older->Level == below) {
      TqvCacheBlock* replaced = older->Cache;
      older->Cache = version->Cache;
      older->NoContent = version->NoContent;
      version->Cache = nullptr;
      aEntry->Newest = older;
      FreeVersion(version);
      DisposeImage(aEntry, replaced);
      Relink(older, false);
    } else {
      qvListRemove<&TqvModifiedBlock::LevelPrev, &TqvModifiedBlock::LevelNext>(level->fFirstVersion,
                                                                                 level->fLastVersion, version);
      --level->fVersionCount;
      qvListAppend<&TqvModifiedBlock::LevelPrev, &TqvModifiedBlock::LevelNext>(below->fFirstVersion,
                                                                                 below->fLastVersion, version);
      ++below->fVersionCount;
      version->Level = below;
    }
    return;
  }

  // Outermost: the version becomes the committed image.
  TqvBaseFile* file = aEntry->File;
  if (!aEntry->New)
    PreserveSnapshots(aEntry);
  aEntry->Generation = file->fSnapshotCounter;
  TqvCacheBlock* replaced = aEntry->Cache;
  if (aIntermediate && aEntry->IsPinned()) {
    // The transaction goes on with its version, which its caller holds.
    aEntry->Cache = version->NoContent ? nullptr : CopyImage(*version->Cache);
  } else {
    aEntry->Cache = version->Cache;
    version->Cache = nullptr;
    aEntry->Newest = nullptr;
    FreeVersion(version);
    LeaveTransaction(aEntry);
  }
  DisposeImage(aEntry, replaced);
  Relink(aEntry, false);
  TqvBaseFileHeaderAccessFactory* factory = file->GetHeaderAccessFactory();
  if (!aEntry->Cache) {
    aEntry->New = true;
    return;
  }
  MapImage(aEntry);
  const uint8_t* data = aEntry->Cache->Data;
  if (factory)
    factory->CheckBlockNumber(data, aEntry->Number);
  aEntry->New = false;
  aEntry->LSN = ReadTransactionInt64(data + 8);
  if (!file->InMemory() && !aEntry->WritePending.load())
    file->QueueBlockWrite(aEntry);
  if (aEntry->Number == 0 && factory)
    file->fCommittedBlockCount = factory->GetBlockCount(data);
}

void TqvBufferManager::MarkForRecovery(TqvBaseFile* aFile)
{
  aFile->fNeedsRecovery.store(true, std::memory_order_release);
  TqvBaseJournalEngine::MarkFolderForRecovery(aFile->GetDirectory());
}

void TqvBufferManager::StampHeaders(TqvBaseTransaction* aTransaction)
{
  // A file whose folder waits for recovery may be about to get old images
  // back from a journal: nothing may be committed to it before.
  for (TqvBaseFile* file = aTransaction->fFirstFile; file; file = file->fTransactionNext)
    if (!file->InMemory() &&
        (file->GetNeedsRecovery() || TqvBaseJournalEngine::FolderNeedsRecovery(file->GetDirectory())))
      throw EqvBufferManagerException(qvErrWriteErr,
                                      u"File \"%s\" must be recovered before it can be changed again",
                                      {file->GetName()});
  // Block 0 of every changed file on disk carries the commit's LSN, and it
  // is changed before the journal is written, so that the journal holds its
  // images like those of every other block.
  for (TqvBaseFile* file = aTransaction->fFirstFile; file; file = file->fTransactionNext) {
    if (file->InMemory())
      continue;
    TqvReadOnlyBlock* entry = HeaderEntry(file, nullptr);
    Modify(entry, aTransaction);
    TqvModifiedBlock* version = entry->Newest;
    MakeWritable(version);
    WriteInt64(version->Cache->Data + 8, aTransaction->fLSN);
  }
  LinkSnapshotFiles(aTransaction);
  // Everything the commit reads is brought into memory now, and every image
  // to be written must carry its own block number (8962), before anything
  // is journalled or committed: once the journal is complete, committing
  // the versions does not fail on a read or a bad block.
  for (TqvReadOnlyBlock* entry = aTransaction->fFirstBlock; entry; entry = entry->TransNext) {
    TqvModifiedBlock* version = entry->Newest;
    TqvBaseFile* file = entry->File;
    if (!entry->New && !entry->Cache && file->fSnapshotCounter > entry->Generation)
      LoadEntry(entry);
    if (version->NoContent)
      continue;
    MapImage(version);
    if (TqvBaseFileHeaderAccessFactory* factory = file->GetHeaderAccessFactory())
      factory->CheckBlockNumber(version->Cache->Data, entry->Number);
  }
}

void TqvBufferManager::LinkSnapshotFiles(TqvBaseTransaction* aTransaction)
{
  // A snapshot transaction that has seen one of the files sees all of them
  // as they were before this commit. The links are made before the journal
  // is written (and again, for snapshots that came meanwhile, before the
  // versions are committed), since the images they keep must be read
  // before anything is committed.
  if (fSnapshotCount > 0 && aTransaction->fFirstFile && aTransaction->fFirstFile != aTransaction->fLastFile) {
    std::vector<uint8_t> seen;
    for (TqvBaseFile* file = aTransaction->fFirstFile; file; file = file->fTransactionNext) {
      if (seen.size() < file->fSnapshotBits.size())
        seen.resize(file->fSnapshotBits.size(), 0);
      for (size_t i = 0; i < file->fSnapshotBits.size(); ++i)
        seen[i] = uint8_t(seen[i] | file->fSnapshotBits[i]);
    }
    for (TqvBaseFile* file = aTransaction->fFirstFile; file; file = file->fTransactionNext)
      for (int32_t id = 0; id < int32_t(seen.size()) * 8; ++id)
        if (TestBit(seen, id) && !TestBit(file->fSnapshotBits, id))
          if (TqvBaseTransaction* snapshot = GetAt(fSnapshots, id))
            EnsureFileLink(file, snapshot);
  }
}

void TqvBufferManager::DropFailedJournal(TqvBaseTransaction* aTransaction) noexcept
{
  // No table block was written, but the journal may be complete on the
  // disk (its completed flag written, the sync that followed failed): a
  // recovery would replay it over whatever is committed later. It goes
  // for good now; when that fails, the files wait for a recovery.
  try {
    aTransaction->fJournal->Finish();
  } catch (...) {
    for (TqvBaseFile* file = aTransaction->fFirstFile; file; file = file->fTransactionNext)
      if (!file->InMemory())
        try {
          MarkForRecovery(file);
        } catch (...) {
          // No memory for the folder's mark: the file's own mark holds it.
        }
  }
}

void TqvBufferManager::CommitBlocks(TqvBaseTransaction* aTransaction, TqvFlushList* aFlushList, bool aIntermediate,
                                    bool aJournalled)
{
  TqvBaseTransactionLevel* current = aTransaction->fCurrent;
  fViewStamp.fetch_add(1, std::memory_order_release);
  if (current->GetDepth() > 0) {
    if (aIntermediate)
      return;
    ++fNestedCommits;
    while (TqvModifiedBlock* version = current->fFirstVersion)
      CommitVersion(version->Block, false, false);
    PassSavedImages(current);
    for (TqvBaseFile* file = aTransaction->fFirstFile; file; file = file->fTransactionNext)
      if (file->fTransactionLevel == current)
        file->fTransactionLevel = current->fBelow;
    return;
  }

  if (!aJournalled) {
    ++fCommits;
    StampHeaders(aTransaction);
    if (TqvBaseJournalEngine* journal = aTransaction->fJournal.get()) {
      try {
        journal->BeginJournal();
        for (TqvReadOnlyBlock* entry = aTransaction->fFirstBlock; entry; entry = entry->TransNext)
          if (!entry->File->InMemory()) {
            TqvJournalBlockImage image(this, entry);
            journal->JournalBlock(image);
          }
        journal->MarkCompleted();
      } catch (...) {
        DropFailedJournal(aTransaction);
        throw;
      }
    }
  }

  std::unique_ptr<TqvFlushList, TqvFreeObject> ownFlushList;
  TqvFlushList* flushList = aFlushList;
  // What a failed preparation of the files restores.
  std::vector<std::pair<TqvBaseFile*, uint32_t>> counts;
  std::vector<TqvReadOnlyBlock*> blocks;
  try {
    if (!flushList) {
      ownFlushList.reset(new TqvFlushList());
      flushList = ownFlushList.get();
    }
    for (TqvBaseFile* file = aTransaction->fFirstFile; file; file = file->fTransactionNext)
      counts.emplace_back(file, file->fCommittedBlockCount);
    blocks.reserve(size_t(aTransaction->fBlockCount));
  } catch (...) {
    // Nothing was committed or written (no memory for the lists): a
    // complete journal would be replayed over later commits.
    if (aTransaction->fJournal)
      DropFailedJournal(aTransaction);
    throw;
  }
  for (TqvReadOnlyBlock* entry = aTransaction->fFirstBlock; entry; entry = entry->TransNext) {
    entry->NewBeforeCommit = entry->New;
    blocks.push_back(entry);
  }

  for (TqvReadOnlyBlock* entry : blocks) {
    CommitVersion(entry, false, aIntermediate);
    // A new block of an in-memory file goes to the temporary storage at
    // once when it has room.
    if (entry->File->InMemory() && entry->NewBeforeCommit && !entry->New)
      entry->TryRelease();
  }
  flushList->fJournal = std::move(aTransaction->fJournal);
  try {
    AddTransactionFiles(flushList, aTransaction, aIntermediate);
  } catch (...) {
    // Nothing was written: the files' blocks are read again from the files,
    // and blocks committed without an image get theirs back. An early
    // commit has lost the changes it took out of the transaction that way:
    // the transaction goes on, but may never commit what is left of it.
    if (aIntermediate)
      aTransaction->SetFailed();
    for (TqvReadOnlyBlock* entry : blocks)
      if (!entry->File->InMemory() && !entry->WritePending.load() && entry->Transaction != aTransaction)
        RevertCommittedImage(entry);
    for (const auto& [file, count] : counts) {
      file->fCommittedBlockCount = count;
      if (!file->InMemory())
        try {
          file->ClearPendingWrites();
        } catch (...) {
          // The first error is the one that propagates.
        }
    }
    // No table block was written: the complete journal is not needed. When
    // its removal may not be on the disk the files wait for a recovery.
    if (flushList->fJournal) {
      try {
        flushList->fJournal->Finish();
      } catch (...) {
        for (const auto& entry : counts)
          if (!entry.first->InMemory())
            MarkForRecovery(entry.first);
      }
      flushList->fJournal.reset();
    }
    throw;
  }
  if (ownFlushList)
    ownFlushList->Flush(false);
}

void TqvBufferManager::AddTransactionFiles(TqvFlushList* aFlushList, TqvBaseTransaction* aTransaction,
                                           bool aIntermediate)
{
  for (TqvBaseFile* file = aTransaction->fFirstFile; file; file = file->fTransactionNext) {
    if (file->InMemory())
      continue;
    // Block 0 was stamped with the LSN inside the journalled part.
    TqvReadOnlyBlock* header = file->fBlock0;
    platform::Assert(header && header->LSN == aTransaction->fLSN);
    file->ExtendFile();
    aFlushList->fFiles.push_back(file);
  }
  if (!aIntermediate)
    while (TqvBaseFile* file = aTransaction->fFirstFile)
      LeaveFile(file);
}

void TqvBufferManager::CommitTransaction(TqvBaseTransaction* aTransaction, TqvFlushList* aFlushList,
                                         bool aIntermediate)
{
  if (!aTransaction)
    return;
  // The versions become the committed images. A nested level's become the
  // level below's, and its holds with them (the level's end hands them
  // down).
  if (!aIntermediate && aTransaction->fCurrent->GetDepth() == 0)
    aTransaction->ReleaseHeld();
  // The view stamp moves again once the commit is done: a reader that read
  // the stamp while the commit was under way sees the change.
  struct TAfter {
    std::atomic<uint64_t>& Stamp;
    ~TAfter() { Stamp.fetch_add(1, std::memory_order_release); }
  } after{fViewStamp};
  if (aFlushList && !aIntermediate && aTransaction->fJournal && aTransaction->fCurrent->GetDepth() == 0) {
    CommitJournalled(aTransaction, aFlushList);
    return;
  }
  TqvPadlockGuard guard(fPadlock);
  CommitBlocks(aTransaction, aFlushList, aIntermediate);
  TrimLocked(true);
}

void TqvBufferManager::CommitJournalled(TqvBaseTransaction* aTransaction, TqvFlushList* aFlushList)
{
  // 1. Under the padlock: the headers stamped and every image checked and
  // mapped as for any commit; each block of the transaction pinned, so
  // that nothing of it is released, spilled or committed early while the
  // padlock is free; and what the journal reads of each block taken.
  std::vector<TqvPinnedBlock> pins;
  std::vector<TqvJournalBlockImage> images;
  {
    TqvPadlockGuard guard(fPadlock);
    ++fCommits;
    StampHeaders(aTransaction);
    pins.reserve(size_t(aTransaction->fBlockCount));
    images.reserve(size_t(aTransaction->fBlockCount));
    for (TqvReadOnlyBlock* entry = aTransaction->fFirstBlock; entry; entry = entry->TransNext) {
      pins.push_back(Pin(entry, nullptr));
      if (entry->File->InMemory())
        continue;
      if (entry->Cache && !entry->New)
        MapImage(entry);
      images.emplace_back(this, entry);
    }
  }
  // 2. The journal is written and synced without the padlock: readers of
  // other blocks, and of the committed images of these, go on meanwhile.
  // No other transaction changes these blocks, and a reader only adds a
  // committed image where there was none, which the journal then reads
  // from the file as it was taken.
  TqvBaseJournalEngine* journal = aTransaction->fJournal.get();
  try {
    journal->BeginJournal();
    for (TqvJournalBlockImage& image : images)
      journal->JournalBlock(image);
    journal->MarkCompleted();
  } catch (...) {
    pins.clear();
    DropFailedJournal(aTransaction);
    throw;
  }
  pins.clear();
  // 3. Under the padlock again: snapshot transactions that began meanwhile
  // are linked to every file, and the images they keep are read, before
  // anything is committed; then the commit goes on as ever.
  TqvPadlockGuard guard(fPadlock);
  try {
    LinkSnapshotFiles(aTransaction);
    for (TqvReadOnlyBlock* entry = aTransaction->fFirstBlock; entry; entry = entry->TransNext)
      if (!entry->New && !entry->Cache && entry->File->fSnapshotCounter > entry->Generation)
        LoadEntry(entry);
  } catch (...) {
    DropFailedJournal(aTransaction);
    throw;
  }
  CommitBlocks(aTransaction, aFlushList, false, true);
  TrimLocked(true);
}

int32_t TqvBufferManager::CommitEarly(TqvModifiedBlock* aVersion)
{
  TqvBaseTransaction* transaction = aVersion->Block->Transaction;
  if (transaction->IsNested()) {
    transaction->fEarlyCommitPending = true;
    return 0;
  }
  CommitBlocks(transaction, nullptr, true);
  return 2;
}

// ---------------------------------------------------------------------------
// Rollback

void TqvBufferManager::RecountTransactionBlocks(TqvReadOnlyBlock* aBlock0) noexcept
{
  TqvBaseFile* file = aBlock0->File;
  TqvBaseFileHeaderAccessFactory* factory = file->GetHeaderAccessFactory();
  // Without a version left the committed image counts, and the committed
  // count is kept with it: nothing is read (a bulk file's version took the
  // committed image over, which would have to come from the disk again).
  uint32_t count = file->fCommittedBlockCount;
  try {
    TqvModifiedBlock* version = aBlock0->Newest;
    if (factory && version && !version->NoContent) {
      MapImage(version);
      count = factory->GetBlockCount(version->Cache->Data);
    }
  } catch (...) {
    // The committed count is the safe answer.
  }
  file->fTransactionBlockCount = count;
}

void TqvBufferManager::UndoVersion(TqvReadOnlyBlock* aEntry, TqvBaseTransactionLevel* aLevel)
{
  TqvModifiedBlock* version = aEntry->Newest;
  if (!version || version->Level != aLevel)
    return;
  TqvBaseTransaction* transaction = aEntry->Transaction;
  const bool nested = aLevel->GetDepth() > 0;
  aEntry->Newest = version->Older;
  FreeVersion(version);
  if (aEntry->Number == 0 && nested && !transaction->fSnapshot && aEntry->File->fTransaction == transaction)
    RecountTransactionBlocks(aEntry);
  if (!aEntry->Newest) {
    LeaveTransaction(aEntry);
    // A new block (and an entry left without anything) leaves the cache.
    RemoveIfUnused(aEntry);
  }
}

void TqvBufferManager::UndoLevel(TqvBaseTransactionLevel* aLevel)
{
  aLevel->fTransaction->ReleaseHeld();
  while (TqvModifiedBlock* version = aLevel->fFirstVersion) {
    // The level being undone is the top one: its versions are the newest.
    platform::Assert(version->Block->Newest == version);
    UndoVersion(version->Block, aLevel);
  }
  RestoreSavedImages(aLevel);
  TqvBaseTransaction* transaction = aLevel->fTransaction;
  for (TqvBaseFile* file = transaction->fFirstFile; file;) {
    TqvBaseFile* next = file->fTransactionNext;
    if (file->fTransactionLevel == aLevel || aLevel->fNumber == 0)
      LeaveFile(file);
    file = next;
  }
}

void TqvBufferManager::RollbackTransaction(TqvBaseTransaction* aTransaction)
{
  TqvPadlockGuard guard(fPadlock);
  TqvBaseTransactionLevel* current = aTransaction->fCurrent;
  if (current->GetDepth() > 0) {
    ++fNestedRollbacks;
    UndoLevel(current);
    fViewStamp.fetch_add(1, std::memory_order_release);
    return;
  }
  ++fRollbacks;
  aTransaction->fJournal.reset();
  UndoLevel(current);
  // The transaction sees the committed images again.
  fViewStamp.fetch_add(1, std::memory_order_release);
  platform::Assert(aTransaction->fFirstBlock == nullptr);
  TrimLocked(true);
}

void TqvBufferManager::RollbackTransactionLevel(TqvBaseTransactionLevel* aLevel)
{
  TqvPadlockGuard guard(fPadlock);
  UndoLevel(aLevel);
  fViewStamp.fetch_add(1, std::memory_order_release);
}

void TqvBufferManager::CountCorrupted()
{
  TqvPadlockGuard guard(fPadlock);
  ++fCorrupted;
}

void TqvBufferManager::CountDeadlocked()
{
  TqvPadlockGuard guard(fPadlock);
  ++fDeadlocked;
}

// ---------------------------------------------------------------------------
// TqvPrivateTransaction

void TqvPrivateTransaction::Commit()
{
  TqvBaseTransactionLevel* level = GetCurrentLevel();
  if (!EndNested(level))
    return;
  TqvFlushList flushList;
  GetBufferManager()->CommitTransaction(this, &flushList, false);
  flushList.Flush(false);
  level->Free();
}

void TqvPrivateTransaction::Rollback()
{
  TqvBaseTransactionLevel* level = GetCurrentLevel();
  if (!EndNested(level)) {
    MarkCorrupted();
    return;
  }
  GetBufferManager()->RollbackTransaction(this);
  level->Free();
}

}  // namespace quill
