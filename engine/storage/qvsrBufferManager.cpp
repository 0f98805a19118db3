#include "engine/storage/qvsrBufferManager.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "engine/foundation/qvllUtils.h"
#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/engines/qvsrTempStorage.h"
#include "engine/storage/qvsrCacheObjects.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvBufferManager, TqvObject)
QV_IMPLEMENT_CLASS(TqvReleaseList, TqvObject)
QV_IMPLEMENT_CLASS(TqvBlockObject, TqvObject)
QV_IMPLEMENT_CLASS(TqvReadOnlyBlock, TqvBlockObject)
QV_IMPLEMENT_CLASS(TqvModifiedBlock, TqvBlockObject)
QV_IMPLEMENT_CLASS(TqvBlockSnapShot, TqvBlockObject)
QV_IMPLEMENT_CLASS(TqvScratchBlock, TqvBlockObject)
QV_IMPLEMENT_CLASS(TqvBlockSnapShotLink, TqvObject)
QV_IMPLEMENT_CLASS(TqvFileSnapShotLink, TqvObject)
QV_IMPLEMENT_CLASS(TqvFlushList, TqvObject)

namespace {

// Scratch areas are allocated alone; block frames come from slabs.
constexpr std::align_val_t kFrameAlignment{4096};
// Lookup nodes, entries and image records kept for reuse at most.
constexpr size_t kMaxFreeNodes = 1024;
constexpr size_t kMaxFreeEntries = 1024;
constexpr size_t kMaxFreeImages = 1024;
// Unforced eviction runs: spacing and time budget.
constexpr int64_t kEvictionSpacingMs = 1000;
constexpr int32_t kSpacedCallsPerClockRead = 64;
constexpr int64_t kEvictionBudgetMs = 150;
// A run looks at the clock for its budget after this many releases only, so
// that the one release a read beyond the limit needs reads no clock.
constexpr int32_t kReleasesPerClockRead = 32;

int64_t NowMs() noexcept
{
  using namespace std::chrono;
  // Never 0, which means "no run yet".
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

int64_t ReadBufferInt64(const uint8_t* aData) noexcept
{
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | aData[i];
  return int64_t(value);
}

void SaturatingIncrement(uint32_t& aCounter) noexcept
{
  if (aCounter != qvCounterMax)
    ++aCounter;
}

std::u16string CountText(int64_t aValue)
{
  return platform::Format(u"%.0n", {double(aValue)});
}

}  // namespace

// The image read for a block without content: zeros of the largest block
// size, mapped read-only so that a write through it faults at once.
uint8_t* qvEmptyBlockImage()
{
  static uint8_t* const image = [] {
    void* area = ::mmap(nullptr, size_t(BlockSize(qvMaxBlockSizeIndex)), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                        0);
    if (area == MAP_FAILED)
      throw std::bad_alloc();
    return static_cast<uint8_t*>(area);
  }();
  return image;
}

// ---------------------------------------------------------------------------
// TqvPinnedBlock, TqvReleaseList

uint32_t TqvPinnedBlock::BlockNumber() const noexcept
{
  return fBlock ? fBlock->Number : 0;
}

TqvBaseFile* TqvPinnedBlock::File() const noexcept
{
  return fBlock ? fBlock->File : nullptr;
}

uint64_t TqvPinnedBlock::ViewStamp() const noexcept
{
  return fBlock ? fBlock->Manager->GetViewStamp() : 0;
}

TqvBufferManager* TqvPinnedBlock::Manager() const noexcept
{
  return fBlock ? fBlock->Manager : nullptr;
}

TqvPinnedBlock TqvPinnedBlock::Share() const noexcept
{
  if (!fBlock)
    return {};
  fBlock->Pins.fetch_add(1);
  return TqvPinnedBlock(fData, fBlock);
}

void TqvPinnedBlock::Unpin() noexcept
{
  TqvReadOnlyBlock* block = fBlock;
  fBlock = nullptr;
  fData = nullptr;
  block->Manager->Unpin(block);
}

uint8_t* TqvReleaseList::Add(TqvPinnedBlock&& aBlock)
{
  uint8_t* data = aBlock.Data();
  fBlocks.push_back(std::move(aBlock));
  return data;
}

// ---------------------------------------------------------------------------
// Block objects

void TqvReadOnlyBlock::CheckImage(const uint8_t* aData)
{
  if (TqvBaseFileHeaderAccessFactory* factory = File->GetHeaderAccessFactory())
    factory->CheckBlockHeader(aData, Number, 0);
}

void TqvReadOnlyBlock::Load()
{
  platform::Assert(Cache == nullptr);
  if (File->GetRefusesReads())
    TqvBufferManager::RaiseReadsRefused(File);
  SetCache(Manager->NewImage(File->GetBlockSizeIndex(), false));
  try {
    File->ReadCacheBlock(this);
  } catch (...) {
    Manager->DeleteImage(Cache);
    SetCache(nullptr);
    throw;
  }
  LSN = ReadBufferInt64(Cache->Data + 8);
}

int32_t TqvReadOnlyBlock::TryRelease()
{
  if (IsPinned() || WritePending.load())
    return 0;
  if (!Cache)
    return 0;
  if (!File->InMemory() || New) {
    // The file holds the image (or there is none): it is dropped.
    if (Cache->State == qvStateMapped) {
      SaturatingIncrement(Evictions[qvStateMapped]);
      ++Manager->fEvictions;
    }
    if (IsNeeded())
      Manager->DisposeImage(this);
    else
      Manager->RemoveEntry(this);
    return 1;
  }
  // A committed image of an in-memory file exists nowhere else.
  return Manager->Demote(this);
}

bool TqvReadOnlyBlock::OnlySpillable() const noexcept
{
  return File->InMemory() && !New;
}

bool TqvModifiedBlock::OnlySpillable() const noexcept
{
  return !Includes(Block->File->GetOptions(), foNoDeferredFlush);
}

int32_t TqvModifiedBlock::TryRelease()
{
  if (Block->IsPinned() || !Cache)
    return 0;
  const bool bulk = Includes(Block->File->GetOptions(), foNoDeferredFlush);
  if (Cache->State == qvStateMapped && bulk && Block->Newest == this && Manager->CommitEarly(this) == 2)
    return 2;
  const int32_t answer = Manager->Demote(this);
  // A bulk operation's versions stay under the limit, so that memory
  // pressure keeps committing them early.
  return answer == qvReleaseNowhere && bulk ? 0 : answer;
}

int32_t TqvBlockSnapShot::TryRelease()
{
  if (Block->IsPinned())
    return 0;
  return Manager->Demote(this);
}

int32_t TqvScratchBlock::TryRelease()
{
  if (UseCount > 0)
    return 0;
  return Manager->Demote(this);
}

// ---------------------------------------------------------------------------
// TqvBufferManager: creation

TqvBufferManager::TqvBufferManager(std::u16string_view aTempStorePath) : fTempStorePath(aTempStorePath)
{
  fTempStorage.reset(TqvNullTempStorage::Create(fTempStorePath));
  SetMaxRam(10);
}

TqvBufferManager::~TqvBufferManager()
{
  TqvBaseJournalEngine::DropSpare(fSpareJournal);
  // Whatever is still cached goes (files should have dropped their blocks).
  try {
    while (fFirstBlock) {
      TqvBaseFile* file = fFirstBlock->File;
      DropFileBlocks(file);
    }
  } catch (...) {
    // A pinned block stays allocated: its holder still uses it.
  }
  for (TqvScratchBlock* scratch : fScratch)
    if (scratch) {
      Unlist(scratch);
      DeleteImage(scratch->Cache);
      delete scratch;
    }
  for (TqvSavedImage* saved : fFreeSaved) {
    DeleteImage(saved->Image);
    delete saved;
  }
  for (int32_t size = 0; size <= qvScratchAreaSizeIndex; ++size)
    for (uint8_t* frame : fFreeFrames[size])
      DeleteFrame(size, frame);
  for (TqvBlockLookupNode* node : fFreeNodes)
    delete node;
  for (void* memory : fFreeEntries)
    ::operator delete(memory, qvEntryAlignment);
  for (TqvCacheBlock* image : fFreeImages)
    delete image;
}

void TqvBufferManager::SetMaxRam(int32_t aMegabytes)
{
  TqvCacheLockGuard guard(fPadlock);
  // Images are always addressable here, so the whole limit is mapped
  // memory: the limit of the address space of a 32-bit process is kept.
  int64_t maxRam = std::clamp<int64_t>(aMegabytes, 0, 1536);
  int64_t virtualMB = 1536;
  platform::TMemoryStatusEx status;
  if (qvGlobalMemoryStatusEx(status)) {
    maxRam = std::min<int64_t>(maxRam, int64_t(status.ullTotalPhys >> 20) * 8 / 10);
    virtualMB = int64_t(status.ullTotalVirtual >> 20) - 1024;
  }
  virtualMB = std::clamp<int64_t>(virtualMB, 16, 1536);
  int64_t mapped = std::min(maxRam, virtualMB);
  fMaxRAM = int32_t(maxRam);
  fLimit[qvRecentlyUsed] = mapped * 128;
  fLimit[qvFrequentlyUsed] = mapped * 128;
  fGhostsToTrim = true;
}

void TqvBufferManager::SetTempStoreSize(int32_t aMegabytes)
{
  TqvCacheLockGuard guard(fPadlock);
  // Spilled images would be lost with their storage.
  platform::Assert(!fTempStorage || fTempStorage->GetInUse() == 0);
  fTempStorage.reset();
  if (aMegabytes > 0 && qvTempStorageClass && qvTempStorageClass->Create) {
    try {
      fTempStorage.reset(qvTempStorageClass->Create(fTempStorePath));
      fTempStorage->SetMaxSize(int64_t(aMegabytes) << 20);
    } catch (...) {
      fTempStorage.reset(TqvNullTempStorage::Create(fTempStorePath));
      throw;
    }
  } else {
    fTempStorage.reset(TqvNullTempStorage::Create(fTempStorePath));
  }
  for (TqvReadOnlyBlock* entry = fFirstBlock; entry; entry = entry->AllNext)
    entry->File->fTempStorage = fTempStorage.get();
  // What was held for want of a temporary storage counts again where there
  // is one now: the next eviction run spills it.
  if (fTempStorage->IsAvailable())
    while (TqvBlockObject* object = fHeldFirst) {
      Unhold(object);
      object->ListState = qvStateMapped;
      qvListAppend<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fResidentFirst[object->Class],
                                                                           fResidentLast[object->Class], object);
      fResidentSize[object->Class] += qvUnitsOf(object->AccountedSizeIndex);
    }
}

int64_t TqvBufferManager::GetAvailableMemory()
{
  TqvCacheLockGuard guard(fPadlock);
  platform::TMemoryStatusEx status;
  if (!qvGlobalMemoryStatusEx(status))
    return 0;
  int64_t unused = std::max<int64_t>(0, fLimit[0] + fLimit[1] - fResidentSize[0] - fResidentSize[1]) * 4096;
  int64_t byAddressSpace = int64_t(status.ullAvailVirtual) - (int64_t(256) << 20) - unused;
  int64_t byMemory = int64_t(status.ullAvailPhys) - (int64_t(32) << 20) - unused;
  return std::max<int64_t>(0, std::min(byAddressSpace, byMemory));
}

int64_t TqvBufferManager::NextLSN()
{
  TqvCacheLockGuard guard(fPadlock);
  return ++fLastLSN;
}

int64_t TqvBufferManager::GetLastLSN()
{
  TqvCacheLockGuard guard(fPadlock);
  return fLastLSN;
}

void TqvBufferManager::RaiseLastLSN(int64_t aValue)
{
  TqvCacheLockGuard guard(fPadlock);
  if (aValue > fLastLSN)
    fLastLSN = aValue;
}

// ---------------------------------------------------------------------------
// Frames and images

uint8_t* TqvBufferManager::NewFrame(int32_t aSizeIndex)
{
  if (aSizeIndex < TqvFrameSlabs::kSizes)
    return fFrameSlabs.Take(aSizeIndex);
  return static_cast<uint8_t*>(::operator new(size_t(qvImageSize(aSizeIndex)), kFrameAlignment));
}

void TqvBufferManager::DeleteFrame(int32_t aSizeIndex, uint8_t* aFrame) noexcept
{
  if (aSizeIndex < TqvFrameSlabs::kSizes)
    fFrameSlabs.Give(aSizeIndex, aFrame);
  else
    ::operator delete(aFrame, kFrameAlignment);
}

uint8_t* TqvBufferManager::AllocFrame(int32_t aSizeIndex)
{
  std::vector<uint8_t*>& frames = fFreeFrames[aSizeIndex];
  if (!frames.empty()) {
    uint8_t* frame = frames.back();
    frames.pop_back();
    fFreeFrameUnits -= qvUnitsOf(aSizeIndex);
    return frame;
  }
  return NewFrame(aSizeIndex);
}

void TqvBufferManager::FreeFrame(int32_t aSizeIndex, uint8_t* aFrame) noexcept
{
  // Frames are kept for the next images up to a quarter of the limit.
  int64_t keep = std::max<int64_t>((fLimit[0] + fLimit[1]) / 4, 64);
  if (fFreeFrameUnits + qvUnitsOf(aSizeIndex) <= keep) {
    try {
      fFreeFrames[aSizeIndex].push_back(aFrame);
      fFreeFrameUnits += qvUnitsOf(aSizeIndex);
      return;
    } catch (...) {
      // No room to keep it: it goes back to its slab.
    }
  }
  DeleteFrame(aSizeIndex, aFrame);
}

TqvCacheBlock* TqvBufferManager::NewImage(int32_t aSizeIndex, bool aZeroed)
{
  uint8_t* frame = AllocFrame(aSizeIndex);
  TqvCacheBlock* image;
  if (!fFreeImages.empty()) {
    image = fFreeImages.back();
    fFreeImages.pop_back();
    *image = TqvCacheBlock();
  } else {
    try {
      image = new TqvCacheBlock();
    } catch (...) {
      FreeFrame(aSizeIndex, frame);
      throw;
    }
  }
  image->SizeIndex = aSizeIndex;
  image->Data = frame;
  if (aZeroed)
    std::memset(frame, 0, size_t(qvImageSize(aSizeIndex)));
  return image;
}

TqvCacheBlock* TqvBufferManager::CopyImage(const TqvCacheBlock& aSource)
{
  TqvCacheBlock* image = NewImage(aSource.SizeIndex, false);
  std::span<uint8_t> data(image->Data, size_t(qvImageSize(aSource.SizeIndex)));
  if (aSource.State == qvStateMapped) {
    std::memcpy(data.data(), aSource.Data, data.size());
    return image;
  }
  try {
    platform::Assert(aSource.Slot != qvNoTempStorageHandle);
    fTempStorage->Read(aSource.Slot, aSource.SizeIndex, data);
  } catch (...) {
    DeleteImage(image);
    throw;
  }
  return image;
}

// A hit on an image that stays in its class is counted as Relink counts
// it, but only marks the object used: the eviction walk moves it. As with
// the object at the end of its list, the object used last counts once.
[[gnu::always_inline]] inline bool TqvBufferManager::CountStayingHit(TqvBlockObject* aObject) noexcept
{
  const int32_t cls = aObject->Accesses[qvStateMapped] >= qvCounterMax - 1 ? qvFrequentlyUsed : qvRecentlyUsed;
  if (aObject->ListState != qvStateMapped || cls != aObject->Class)
    return false;
  if (fResidentLast[cls] != aObject && fLastHit != aObject) {
    SaturatingIncrement(aObject->Accesses[qvStateMapped]);
    ++fHits[qvStateMapped][cls];
    aObject->Referenced = true;
    fLastHit = aObject;
  }
  return true;
}

void TqvBufferManager::AccessImage(TqvBlockObject* aObject)
{
  if (aObject->Cache->State != qvStateMapped) {
    MapImage(aObject, true);
    return;
  }
  if (!CountStayingHit(aObject))
    Relink(aObject, true);
}

void TqvBufferManager::MapImage(TqvBlockObject* aObject, bool aAccess)
{
  TqvCacheBlock* image = aObject->Cache;
  if (image->State == qvStateMapped)
    return;
  uint8_t* frame = AllocFrame(image->SizeIndex);
  try {
    fTempStorage->ReadAndRelease(image->Slot, image->SizeIndex,
                                 std::span<uint8_t>(frame, size_t(qvImageSize(image->SizeIndex))));
  } catch (...) {
    FreeFrame(image->SizeIndex, frame);
    throw;
  }
  image->Data = frame;
  image->Slot = qvNoTempStorageHandle;
  image->State = qvStateMapped;
  aObject->SyncMapped();
  Relink(aObject, aAccess);
  aObject->CheckImage(frame);
}

void TqvBufferManager::DeleteImage(TqvCacheBlock* aImage) noexcept
{
  if (!aImage)
    return;
  if (aImage->State == qvStateMapped) {
    FreeFrame(aImage->SizeIndex, aImage->Data);
  } else if (aImage->Slot != qvNoTempStorageHandle) {
    try {
      fTempStorage->Release(aImage->Slot, aImage->SizeIndex);
    } catch (...) {
      // The slot is lost to this run of the storage; nothing else is.
    }
  }
  if (fFreeImages.size() < kMaxFreeImages) {
    try {
      fFreeImages.push_back(aImage);
      return;
    } catch (...) {
      // Freed below.
    }
  }
  delete aImage;
}

void TqvBufferManager::DisposeImage(TqvReadOnlyBlock* aEntry, TqvCacheBlock* aImage) noexcept
{
  if (!aImage)
    return;
  if (!aEntry || aEntry->Pins.load() == 0) {
    DeleteImage(aImage);
    return;
  }
  // A pinned address stays valid: the image is freed with the last pin. A
  // reader that kept the block sees the change through the view stamp.
  fViewStamp.fetch_add(1, std::memory_order_release);
  aImage->NextRetired = aEntry->Retired;
  aEntry->Retired = aImage;
  aEntry->HasRetired.store(true);
  if (aEntry->Pins.load() == 0)
    FreeRetired(aEntry);
}

void TqvBufferManager::DisposeImage(TqvBlockObject* aObject) noexcept
{
  TqvCacheBlock* image = aObject->Cache;
  aObject->SetCache(nullptr);
  Relink(aObject, false);
  DisposeImage(aObject->Entry(), image);
}

void TqvBufferManager::FreeObjectImage(TqvBlockObject* aObject) noexcept
{
  Unlist(aObject);
  TqvCacheBlock* image = aObject->Cache;
  aObject->SetCache(nullptr);
  DisposeImage(aObject->Entry(), image);
}

void TqvBufferManager::Unpin(TqvReadOnlyBlock* aEntry) noexcept
{
  // Without retired images the pin goes without the padlock; afterwards the
  // entry may be gone at any moment, so it is not touched again. With them,
  // the last pin frees them under the padlock, which keeps the entry alive.
  if (aEntry->HasRetired.load()) {
    try {
      TqvCacheLockGuard guard(fPadlock);
      if (aEntry->Pins.fetch_sub(1) == 1)
        FreeRetired(aEntry);
      return;
    } catch (...) {
      // The padlock could not be taken: the images wait for the next pin.
    }
  }
  aEntry->Pins.fetch_sub(1);
}

void TqvBufferManager::FreeRetired(TqvReadOnlyBlock* aEntry) noexcept
{
  try {
    TqvCacheLockGuard guard(fPadlock);
    if (aEntry->Pins.load() != 0)
      return;
    aEntry->HasRetired.store(false);
    while (TqvCacheBlock* image = aEntry->Retired) {
      aEntry->Retired = image->NextRetired;
      DeleteImage(image);
    }
  } catch (...) {
    // The padlock could not be taken: the images wait for the next release.
  }
}

// ---------------------------------------------------------------------------
// Replacement lists

void TqvBufferManager::Unlist(TqvBlockObject* aObject) noexcept
{
  if (fLastHit == aObject)
    fLastHit = nullptr;
  if (aObject->Held)
    Unhold(aObject);
  if (aObject->ListState == qvStateMapped) {
    qvListRemove<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(
        fResidentFirst[aObject->Class], fResidentLast[aObject->Class], aObject);
    fResidentSize[aObject->Class] -= qvUnitsOf(aObject->AccountedSizeIndex);
    aObject->ListState = qvStateSpilled;
  }
  if (aObject->InGhost) {
    qvListRemove<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(
        fGhostFirst[aObject->GhostClass], fGhostLast[aObject->GhostClass], aObject);
    fGhostSize[aObject->GhostClass] -= qvUnitsOf(aObject->AccountedSizeIndex);
    aObject->InGhost = false;
  }
}

void TqvBufferManager::Relink(TqvBlockObject* aObject, bool aAccess) noexcept
{
  const int32_t state = aObject->Cache ? aObject->Cache->State : qvStateSpilled;
  // Hits take the frame from the object: it must be the mapped image's.
  platform::Assert(aObject->MappedData == (state == qvStateMapped ? aObject->Cache->Data : nullptr));
  const int32_t old = aObject->ListState;
  const int32_t oldClass = aObject->Class;
  const int32_t cls =
      state != qvStateSpilled && aObject->Accesses[size_t(state)] >= qvCounterMax - 1 ? qvFrequentlyUsed : qvRecentlyUsed;
  if (state == old && cls == oldClass && (state == qvStateSpilled || fResidentLast[cls] == aObject))
    return;
  const int32_t sizeIndex = aObject->Cache ? aObject->Cache->SizeIndex : aObject->AccountedSizeIndex;

  // 1. and 2.: off the old resident list (or the held list) and the new
  // state's ghost list.
  if (aObject->Held) {
    Unhold(aObject);
  } else if (old != qvStateSpilled) {
    qvListRemove<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fResidentFirst[oldClass],
                                                                         fResidentLast[oldClass], aObject);
    fResidentSize[oldClass] -= qvUnitsOf(aObject->AccountedSizeIndex);
  }
  if (state != qvStateSpilled && aObject->InGhost) {
    qvListRemove<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(
        fGhostFirst[aObject->GhostClass], fGhostLast[aObject->GhostClass], aObject);
    fGhostSize[aObject->GhostClass] -= qvUnitsOf(aObject->AccountedSizeIndex);
    aObject->InGhost = false;
  }
  // 3.: a promotion shifts 1/500 of one class's limit to the other; an
  // access counts a hit (or a miss, from state 0); a demotion counts an
  // eviction.
  if (aAccess) {
    if (state > old) {
      int32_t from = aObject->Accesses[size_t(state)] == qvCounterMax ? qvRecentlyUsed : qvFrequentlyUsed;
      int64_t share = fLimit[from] / 500;
      fLimit[from] -= share;
      fLimit[1 - from] += share;
      fGhostsToTrim = true;
    }
    if (state == qvStateMapped) {
      SaturatingIncrement(aObject->Accesses[size_t(old)]);
      ++fHits[old][oldClass];
    } else if (state < old) {
      SaturatingIncrement(aObject->Evictions[size_t(old)]);
      ++fEvictions;
    }
  }

  // 4.: a used object that loses its memory is remembered in a ghost list.
  if (state < old && aObject->Accesses[size_t(old)] != 0 && !aObject->InGhost) {
    int32_t ghost = aObject->Accesses[size_t(old)] == qvCounterMax ? qvFrequentlyUsed : qvRecentlyUsed;
    qvListAppend<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fGhostFirst[ghost], fGhostLast[ghost],
                                                                         aObject);
    fGhostSize[ghost] += qvUnitsOf(aObject->AccountedSizeIndex);
    fGhostsToTrim = true;
    aObject->InGhost = true;
    aObject->GhostClass = uint8_t(ghost);
  }

  // 5.
  aObject->ListState = uint8_t(state);
  aObject->Class = uint8_t(cls);
  aObject->Referenced = false;
  if (fLastHit == aObject)
    fLastHit = nullptr;
  if (state != qvStateSpilled) {
    aObject->AccountedSizeIndex = sizeIndex;
    // An image that could only be spilled, while there is no temporary
    // storage, cannot leave memory: it is held outside the limit instead.
    // Counted against it, such images (a large result table of an
    // in-memory file, a large transaction's versions) would push every
    // block of the tables on disk out of the cache, and each scan would
    // read its table again.
    if (state == qvStateMapped && !fTempStorage->IsAvailable() && aObject->OnlySpillable()) {
      qvListAppend<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fHeldFirst, fHeldLast, aObject);
      fHeldSize += qvUnitsOf(sizeIndex);
      aObject->Held = true;
    } else {
      qvListAppend<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fResidentFirst[cls], fResidentLast[cls],
                                                                           aObject);
      fResidentSize[cls] += qvUnitsOf(sizeIndex);
    }
  }
}

int32_t TqvBufferManager::Demote(TqvBlockObject* aObject)
{
  // Images are never unmapped without being spilled: demotion writes the
  // image to the temporary storage when it has room.
  TqvCacheBlock* image = aObject->Cache;
  if (!image || image->State != qvStateMapped)
    return 0;
  if (!fTempStorage->HasRoom(image->SizeIndex))
    return fTempStorage->IsAvailable() ? 0 : qvReleaseNowhere;
  TqvTempStorageHandle slot =
      fTempStorage->Write(std::span<const uint8_t>(image->Data, size_t(qvImageSize(image->SizeIndex))),
                          image->SizeIndex);
  FreeFrame(image->SizeIndex, image->Data);
  image->Data = nullptr;
  image->Slot = slot;
  image->State = qvStateSpilled;
  aObject->SyncMapped();
  Relink(aObject, true);
  return 1;
}

void TqvBufferManager::HoldOutsideLimit(TqvBlockObject* aObject, int32_t aClass) noexcept
{
  const int64_t units = qvUnitsOf(aObject->AccountedSizeIndex);
  qvListRemove<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fResidentFirst[aClass], fResidentLast[aClass],
                                                                       aObject);
  fResidentSize[aClass] -= units;
  qvListAppend<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fHeldFirst, fHeldLast, aObject);
  fHeldSize += units;
  aObject->Held = true;
  aObject->Referenced = false;
}

void TqvBufferManager::Unhold(TqvBlockObject* aObject) noexcept
{
  qvListRemove<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fHeldFirst, fHeldLast, aObject);
  fHeldSize -= qvUnitsOf(aObject->AccountedSizeIndex);
  aObject->Held = false;
  aObject->ListState = qvStateSpilled;
}

void TqvBufferManager::EvictState(bool aForced)
{
  auto over = [this] { return fResidentSize[0] + fResidentSize[1] > fLimit[0] + fLimit[1]; };
  // A cache within its limit has nothing to do, and does not delay the run
  // that the next read over the limit needs. The spacing only keeps
  // unforced runs from walking, again and again, over images that cannot
  // be released (pinned ones).
  if (!over())
    return;
  // A commit's own run cannot release the blocks it queues for writing;
  // once they are written the next run is due at once, or a large commit
  // would leave the cache far over its limit until the spacing ends.
  const bool writesDone = fWritesDone.load(std::memory_order_relaxed) &&
                          fWritesDone.exchange(false, std::memory_order_relaxed);
  if (!aForced && !writesDone && fLastEvictionRun != 0) {
    // This runs on every block access while the cache is over its limit
    // (a long transaction pins what it changed): the clock is read on every
    // kSpacedCallsPerClockRead-th call only.
    if (++fSpacedCalls < kSpacedCallsPerClockRead)
      return;
    fSpacedCalls = 0;
    if (NowMs() - fLastEvictionRun < kEvictionSpacingMs)
      return;
  }
  // The clock is read for the budget every kReleasesPerClockRead releases,
  // and at the end of a run that released nothing (for the spacing).
  int64_t start = 0;
  int32_t releases = 0;
  bool releasedAny = false;
  bool released;
  do {
    released = false;
    for (int32_t cls = qvRecentlyUsed; cls <= qvFrequentlyUsed; ++cls) {
      TqvBlockObject* object = fResidentFirst[cls];
      // The first image this walk moved to the end without releasing it:
      // reaching it again means the rest of the list was seen.
      TqvBlockObject* firstKept = nullptr;
      // Whether the walk gave an object another round since it met
      // firstKept: such an object lies behind it now, so one more lap may
      // release it. Each lap that releases nothing spends a mark or a round,
      // so the laps end.
      bool rounded = false;
      while (object && fResidentSize[cls] > fLimit[cls]) {
        if (object == firstKept) {
          if (!rounded)
            break;
          rounded = false;
          firstKept = nullptr;
        }
        TqvBlockObject* next = object->ListNext;
        if (object->Referenced || object->ExtraRounds != 0) {
          // Used since the walk last passed: a second round at the end.
          // Unused, an object with extra rounds left spends one instead.
          if (!object->Referenced)
            --object->ExtraRounds;
          object->Referenced = false;
          rounded = true;
          if (next) {
            qvListRemove<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fResidentFirst[cls],
                                                                                 fResidentLast[cls], object);
            qvListAppend<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fResidentFirst[cls],
                                                                                 fResidentLast[cls], object);
          } else {
            next = object;
          }
          object = next;
          continue;
        }
        int32_t answer = object->TryRelease();
        if (answer == 1) {
          fLastEvictionRun = 0;
          released = true;
          releasedAny = true;
          if (!over())
            return;
          if (!aForced && ++releases % kReleasesPerClockRead == 0) {
            if (start == 0)
              start = NowMs();
            else if (NowMs() - start > kEvictionBudgetMs)
              return;
          }
        } else if (answer == qvReleaseNowhere) {
          // Only spillable, without a temporary storage: the image became so
          // after it was linked (Relink); it leaves the limit as well.
          HoldOutsideLimit(object, cls);
          fLastEvictionRun = 0;
          released = true;
          releasedAny = true;
          if (!over())
            return;
        } else if (answer == 2) {
          // The transaction was committed: the lists have changed.
          fLastEvictionRun = 0;
          if (!aForced)
            return;
          break;
        } else if (next) {
          // Kept (pinned, or changed by a transaction with nowhere to spill
          // to): it moves behind the others. Left at the front, a long
          // transaction's changed images would be walked over again by
          // every later run before it reached one it can release, which
          // made each read of a full cache cost a walk of the whole list.
          qvListRemove<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fResidentFirst[cls],
                                                                               fResidentLast[cls], object);
          qvListAppend<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fResidentFirst[cls],
                                                                               fResidentLast[cls], object);
          if (!firstKept)
            firstKept = object;
        }
        object = next;
      }
    }
  } while (released && over());
  if (!releasedAny)
    fLastEvictionRun = NowMs();
}

void TqvBufferManager::TrimGhosts() noexcept
{
  // Every block fetch ends here: most change neither a ghost list nor a
  // limit.
  if (!fGhostsToTrim)
    return;
  fGhostsToTrim = false;
  for (int32_t cls = qvRecentlyUsed; cls <= qvFrequentlyUsed; ++cls)
    while (fGhostFirst[cls] && fGhostSize[cls] > fLimit[1 - cls]) {
      TqvBlockObject* object = fGhostFirst[cls];
      qvListRemove<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fGhostFirst[cls], fGhostLast[cls], object);
      fGhostSize[cls] -= qvUnitsOf(object->AccountedSizeIndex);
      object->InGhost = false;
      object->Accesses[qvStateMapped] = 0;
    }
}

void TqvBufferManager::TrimLocked(bool aForced)
{
  EvictState(aForced);
  TrimGhosts();
}

void TqvBufferManager::TrimCache(bool aForced)
{
  TqvCacheLockGuard guard(fPadlock);
  TrimLocked(aForced);
}

// ---------------------------------------------------------------------------
// Entries and the lookup table

void TqvBufferManager::AttachFile(TqvBaseFile* aFile)
{
  platform::Assert(aFile != nullptr);
  if (!aFile->fTempStorage)
    aFile->fTempStorage = fTempStorage.get();
}

// Inlined into every fetch, as Pin is.
[[gnu::always_inline]] inline TqvReadOnlyBlock* TqvBufferManager::FindEntry(TqvBaseFile* aFile,
                                                                         uint32_t aBlockNumber) const noexcept
{
  if (aBlockNumber == 0)
    return aFile->fBlock0;
  TqvBlockLookupNode* node = aFile->fLookupRoot[aBlockNumber >> 24];
  if (!node)
    return nullptr;
  node = static_cast<TqvBlockLookupNode*>(node->Items[(aBlockNumber >> 16) & 0xFF]);
  if (!node)
    return nullptr;
  node = static_cast<TqvBlockLookupNode*>(node->Items[(aBlockNumber >> 8) & 0xFF]);
  if (!node)
    return nullptr;
  return static_cast<TqvReadOnlyBlock*>(node->Items[aBlockNumber & 0xFF]);
}

TqvBlockLookupNode* TqvBufferManager::NewNode(TqvBaseFile* aFile)
{
  TqvBlockLookupNode* node;
  if (!fFreeNodes.empty()) {
    node = fFreeNodes.back();
    fFreeNodes.pop_back();
    *node = TqvBlockLookupNode();
  } else {
    node = new TqvBlockLookupNode();
  }
  qvListAppend<&TqvBlockLookupNode::Prev, &TqvBlockLookupNode::Next>(aFile->fFirstNode, aFile->fLastNode, node);
  ++fNodesInUse;
  return node;
}

void TqvBufferManager::FreeNode(TqvBaseFile* aFile, TqvBlockLookupNode* aNode) noexcept
{
  qvListRemove<&TqvBlockLookupNode::Prev, &TqvBlockLookupNode::Next>(aFile->fFirstNode, aFile->fLastNode, aNode);
  --fNodesInUse;
  if (fFreeNodes.size() < kMaxFreeNodes) {
    try {
      fFreeNodes.push_back(aNode);
      return;
    } catch (...) {
      // Freed below.
    }
  }
  delete aNode;
}

void TqvBufferManager::RemoveFromLookup(TqvBaseFile* aFile, uint32_t aBlockNumber) noexcept
{
  if (aBlockNumber == 0) {
    aFile->fBlock0 = nullptr;
    return;
  }
  // The path down the three levels; empty nodes go, cascading upwards.
  TqvBlockLookupNode*& top = aFile->fLookupRoot[aBlockNumber >> 24];
  if (!top)
    return;
  const uint32_t i2 = (aBlockNumber >> 16) & 0xFF, i1 = (aBlockNumber >> 8) & 0xFF, i0 = aBlockNumber & 0xFF;
  auto* middle = static_cast<TqvBlockLookupNode*>(top->Items[i2]);
  auto* leaf = middle ? static_cast<TqvBlockLookupNode*>(middle->Items[i1]) : nullptr;
  if (leaf && leaf->Items[i0]) {
    leaf->Items[i0] = nullptr;
    --leaf->Count;
  }
  if (leaf && leaf->Count == 0) {
    FreeNode(aFile, leaf);
    middle->Items[i1] = nullptr;
    --middle->Count;
  }
  if (middle && middle->Count == 0) {
    FreeNode(aFile, middle);
    top->Items[i2] = nullptr;
    --top->Count;
  }
  if (top->Count == 0) {
    FreeNode(aFile, top);
    top = nullptr;
  }
}

TqvReadOnlyBlock* TqvBufferManager::CreateEntry(TqvBaseFile* aFile, uint32_t aBlockNumber, bool aNew)
{
  void* memory;
  if (!fFreeEntries.empty()) {
    memory = fFreeEntries.back();
    fFreeEntries.pop_back();
  } else {
    memory = ::operator new(sizeof(TqvReadOnlyBlock), qvEntryAlignment);
  }
  auto* entry = new (memory) TqvReadOnlyBlock(this, aFile, aBlockNumber, aNew);
  if (aBlockNumber == 0) {
    platform::Assert(aFile->fBlock0 == nullptr);
    aFile->fBlock0 = entry;
  } else {
    try {
      TqvBlockLookupNode*& top = aFile->fLookupRoot[aBlockNumber >> 24];
      if (!top)
        top = NewNode(aFile);
      void*& middleSlot = top->Items[(aBlockNumber >> 16) & 0xFF];
      if (!middleSlot) {
        middleSlot = NewNode(aFile);
        ++top->Count;
      }
      auto* middle = static_cast<TqvBlockLookupNode*>(middleSlot);
      void*& leafSlot = middle->Items[(aBlockNumber >> 8) & 0xFF];
      if (!leafSlot) {
        leafSlot = NewNode(aFile);
        ++middle->Count;
      }
      auto* leaf = static_cast<TqvBlockLookupNode*>(leafSlot);
      void*& item = leaf->Items[aBlockNumber & 0xFF];
      platform::Assert(item == nullptr);
      item = entry;
      ++leaf->Count;
    } catch (...) {
      RemoveFromLookup(aFile, aBlockNumber);
      DeleteEntry(entry);
      throw;
    }
  }
  qvListAppend<&TqvReadOnlyBlock::AllPrev, &TqvReadOnlyBlock::AllNext>(fFirstBlock, fLastBlock, entry);
  qvListAppend<&TqvReadOnlyBlock::FilePrev, &TqvReadOnlyBlock::FileNext>(aFile->fFirstBlock, aFile->fLastBlock, entry);
  ++fEntryCount;
  return entry;
}

void TqvBufferManager::RemoveEntry(TqvReadOnlyBlock* aEntry) noexcept
{
  TqvBaseFile* file = aEntry->File;
  // FreeObjectImage without the virtual lookup of the entry: it is this one.
  Unlist(aEntry);
  TqvCacheBlock* cached = aEntry->Cache;
  aEntry->SetCache(nullptr);
  DisposeImage(aEntry, cached);
  while (TqvCacheBlock* image = aEntry->Retired) {
    aEntry->Retired = image->NextRetired;
    DeleteImage(image);
  }
  RemoveFromLookup(file, aEntry->Number);
  qvListRemove<&TqvReadOnlyBlock::AllPrev, &TqvReadOnlyBlock::AllNext>(fFirstBlock, fLastBlock, aEntry);
  qvListRemove<&TqvReadOnlyBlock::FilePrev, &TqvReadOnlyBlock::FileNext>(file->fFirstBlock, file->fLastBlock, aEntry);
  --fEntryCount;
  DeleteEntry(aEntry);
}

void TqvBufferManager::DeleteEntry(TqvReadOnlyBlock* aEntry) noexcept
{
  aEntry->~TqvReadOnlyBlock();
  if (fFreeEntries.size() < kMaxFreeEntries) {
    try {
      fFreeEntries.push_back(aEntry);
      return;
    } catch (...) {
      // Freed below.
    }
  }
  ::operator delete(static_cast<void*>(aEntry), qvEntryAlignment);
}

bool TqvBufferManager::RemoveIfUnused(TqvReadOnlyBlock* aEntry) noexcept
{
  if (aEntry->Cache || aEntry->IsNeeded() || aEntry->IsPinned() || aEntry->WritePending.load())
    return false;
  RemoveEntry(aEntry);
  return true;
}

void TqvBufferManager::LoadEntry(TqvReadOnlyBlock* aEntry)
{
  aEntry->Load();
  Relink(aEntry, true);
}

TqvReadOnlyBlock* TqvBufferManager::HeaderEntry(TqvBaseFile* aFile, const platform::TStringList* aPasswords)
{
  if (TqvReadOnlyBlock* entry = aFile->fBlock0)
    return entry;
  if (aFile->InMemory())
    return CreateEntry(aFile, 0, true);
  // The header is opened once; later loads of block 0 read only the block.
  if (!aFile->GetHeaderAccessFactory()) {
    platform::TStringList none;
    aFile->ReadHeader(aPasswords ? *aPasswords : none);
  }
  TqvReadOnlyBlock* entry = CreateEntry(aFile, 0, false);
  try {
    LoadEntry(entry);
  } catch (...) {
    RemoveEntry(entry);
    throw;
  }
  return entry;
}

[[gnu::always_inline]] inline TqvPinnedBlock TqvBufferManager::Pin(TqvReadOnlyBlock* aEntry, uint8_t* aData) noexcept
{
  // Every caller reads the block's header (its number) first.
  __builtin_prefetch(aData);
  if (aEntry->Pins.load() == 0 && aEntry->HasRetired.load())
    FreeRetired(aEntry);
  aEntry->Pins.fetch_add(1);
  return TqvPinnedBlock(aData, aEntry);
}

void TqvBufferManager::RevertCommittedImage(TqvReadOnlyBlock* aEntry) noexcept
{
  if (!aEntry->IsPinned() && !aEntry->IsNeeded() && !aEntry->WritePending.load()) {
    RemoveEntry(aEntry);
    return;
  }
  if (aEntry->Cache)
    DisposeImage(aEntry);
  aEntry->New = aEntry->NewBeforeCommit;
}

void TqvBufferManager::FreeEntryObjects(TqvReadOnlyBlock* aEntry) noexcept
{
  while (TqvModifiedBlock* version = aEntry->Newest) {
    aEntry->Newest = version->Older;
    FreeVersion(version);
  }
  if (aEntry->Transaction)
    LeaveTransaction(aEntry);
  while (aEntry->FirstLink)
    FreeBlockLink(aEntry->FirstLink);
}

// ---------------------------------------------------------------------------
// Block operations

TqvPinnedBlock TqvBufferManager::OpenFileHeader(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction,
                                                bool aForUpdate, const platform::TStringList* aPasswords)
{
  TqvCacheLockGuard guard(fPadlock);
  AttachFile(aFile);
  TqvReadOnlyBlock* entry = HeaderEntry(aFile, aPasswords);
  TqvPinnedBlock block;
  try {
    if (aForUpdate)
      Modify(entry, aTransaction);
    block = GetBlockData(entry, aTransaction, aForUpdate);
  } catch (...) {
    RemoveIfUnused(entry);
    throw;
  }
  int64_t lsn = ReadBufferInt64(block.Data() + 8);
  if (lsn > fLastLSN)
    fLastLSN = lsn;
  TrimLocked(false);
  return block;
}

bool TqvBufferManager::IsValidBlockNumber(TqvBaseFile* aFile, uint32_t aBlockNumber,
                                          TqvBaseTransaction* aTransaction) const
{
  if (aBlockNumber == 0)
    return false;
  if (aTransaction && aFile->fTransaction == aTransaction)
    return aBlockNumber < aFile->fTransactionBlockCount;
  if (aTransaction && aTransaction->IsSnapshot()) {
    int32_t id = aTransaction->GetSnapshotId();
    if (id >= 0 && size_t(id) < aFile->fSnapshotLinks.size())
      if (TqvFileSnapShotLink* link = aFile->fSnapshotLinks[size_t(id)])
        return aBlockNumber < link->CommittedCount;
  }
  return aBlockNumber < aFile->fCommittedBlockCount;
}

[[gnu::always_inline]] inline TqvPinnedBlock TqvBufferManager::ReadHit(TqvReadOnlyBlock* aEntry,
                                                                      TqvBaseTransaction* aTransaction,
                                                                      bool aForUpdate)
{
  if (aForUpdate)
    return {};
  // The object whose image the read answers, as GetBlockData picks it.
  TqvBlockObject* object;
  if (aTransaction && aEntry->Transaction == aTransaction) {
    __builtin_prefetch(aEntry->NewestFrame);
    TqvModifiedBlock* version = aEntry->Newest;
    if (version->NoContent)
      return {};
    object = version;
  } else {
    if (aEntry->New)
      return {};
    // A snapshot reads the committed image too while the block keeps no
    // image of its own for it and the snapshot's link to the file exists
    // (GetBlockData makes it on the first read of the file).
    if (aTransaction && aTransaction->fSnapshot) {
      const int32_t id = aTransaction->fSnapshotId;
      const std::vector<TqvBlockSnapShotLink*>& blockLinks = aEntry->SnapshotLinkById;
      const std::vector<TqvFileSnapShotLink*>& fileLinks = aEntry->File->fSnapshotLinks;
      if (id < 0 || (size_t(id) < blockLinks.size() && blockLinks[size_t(id)]) || size_t(id) >= fileLinks.size() ||
          !fileLinks[size_t(id)])
        return {};
    }
    object = aEntry;
  }
  // AccessImage's hit without a relink.
  uint8_t* data = object->MappedData;
  if (!data || !CountStayingHit(object))
    return {};
  if (object != aEntry)
    aEntry->NewestFrame = data;
  TqvPinnedBlock block = Pin(aEntry, data);
  // TrimLocked, called only when one of its steps has work.
  if (fResidentSize[0] + fResidentSize[1] > fLimit[0] + fLimit[1] || fGhostsToTrim)
    TrimLocked(false);
  return block;
}

// In line in GetBlock and GetValidBlock: a hit costs no further call; the
// rest of a fetch is GetBlockMissed's.
[[gnu::always_inline]] inline TqvPinnedBlock TqvBufferManager::GetBlockLocked(TqvBaseFile* aFile,
                                                                             TqvBaseTransaction* aTransaction,
                                                                             bool aForUpdate, uint32_t aBlockNumber,
                                                                             TqvBlockKind aKind)
{
  AttachFile(aFile);
  // The committed image's entry carries the rounds: the image a lookup
  // reads again, and the one a transaction's commit leaves behind.
  const uint8_t rounds = aKind == TqvBlockKind::bkIndexNode ? qvIndexNodeRounds : 0;
  TqvReadOnlyBlock* entry = FindEntry(aFile, aBlockNumber);
  if (entry) {
    entry->ExtraRounds = rounds;
    if (TqvPinnedBlock hit = ReadHit(entry, aTransaction, aForUpdate))
      return hit;
  }
  return GetBlockMissed(entry, aFile, aTransaction, aForUpdate, aBlockNumber, rounds);
}

TqvPinnedBlock TqvBufferManager::GetBlockMissed(TqvReadOnlyBlock* aEntry, TqvBaseFile* aFile,
                                                TqvBaseTransaction* aTransaction, bool aForUpdate,
                                                uint32_t aBlockNumber, uint8_t aRounds)
{
  TqvReadOnlyBlock* entry = aEntry;
  if (!entry) {
    entry = CreateEntry(aFile, aBlockNumber, aFile->InMemory());
    entry->ExtraRounds = aRounds;
  }
  TqvPinnedBlock block;
  try {
    if (aForUpdate)
      Modify(entry, aTransaction);
    block = GetBlockData(entry, aTransaction, aForUpdate);
  } catch (...) {
    // An entry whose load failed goes again.
    RemoveIfUnused(entry);
    throw;
  }
  TrimLocked(false);
  return block;
}

TqvPinnedBlock TqvBufferManager::GetBlock(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, bool aForUpdate,
                                          uint32_t aBlockNumber, TqvBlockKind aKind)
{
  TqvCacheLockGuard guard(fPadlock);
  return GetBlockLocked(aFile, aTransaction, aForUpdate, aBlockNumber, aKind);
}

TqvPinnedBlock TqvBufferManager::GetValidBlock(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction,
                                               bool aForUpdate, uint32_t aBlockNumber, TqvBlockKind aKind)
{
  TqvCacheLockGuard guard(fPadlock);
  if (!IsValidBlockNumber(aFile, aBlockNumber, aTransaction))
    return {};
  return GetBlockLocked(aFile, aTransaction, aForUpdate, aBlockNumber, aKind);
}

bool TqvBufferManager::ReadCommittedBlocks(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, uint32_t aFirst,
                                           uint32_t aCount, uint8_t* aBuffer)
{
  if (aCount == 0 || aFile->InMemory() || aFile->GetEncryptionEngine() || (aTransaction && aTransaction->IsSnapshot()))
    return false;
  const size_t blockSize = size_t(aFile->GetBlockSize());
  TqvCacheLockGuard guard(fPadlock);
  AttachFile(aFile);
  if (aFile->GetRefusesReads())
    RaiseReadsRefused(aFile);
  // Checked first: a refusal reads nothing and changes nothing.
  for (uint32_t i = 0; i < aCount; ++i) {
    if (!IsValidBlockNumber(aFile, aFirst + i, aTransaction))
      return false;
    if (const TqvReadOnlyBlock* entry = FindEntry(aFile, aFirst + i))
      if (entry->New || (aTransaction && entry->Transaction == aTransaction))
        return false;
  }
  uint32_t i = 0;
  while (i < aCount) {
    TqvReadOnlyBlock* entry = FindEntry(aFile, aFirst + i);
    if (entry && entry->Cache) {
      AccessImage(entry);
      std::memcpy(aBuffer + i * blockSize, entry->Cache->Data, blockSize);
      ++i;
      continue;
    }
    // Blocks without a cached image: their committed image is the file's
    // (a committed image waiting to be written stays cached until it is).
    uint32_t end = i + 1;
    while (end < aCount) {
      const TqvReadOnlyBlock* next = FindEntry(aFile, aFirst + end);
      if (next && next->Cache)
        break;
      ++end;
    }
    const uint32_t count = end - i;
    aFile->ReadExactAt(int32_t(count * blockSize), aBuffer + i * blockSize,
                       int64_t(aFirst + i) << aFile->GetBlockShift());
    fHits[qvStateSpilled][qvRecentlyUsed] += count;
    fBlocksRead.fetch_add(count);
    i = end;
  }
  return true;
}

TqvPinnedBlock TqvBufferManager::GetNewBlock(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction,
                                             uint32_t aBlockNumber)
{
  TqvCacheLockGuard guard(fPadlock);
  AttachFile(aFile);
  TqvReadOnlyBlock* entry = FindEntry(aFile, aBlockNumber);
  if (!entry)
    entry = CreateEntry(aFile, aBlockNumber, true);
  TqvPinnedBlock block;
  try {
    Modify(entry, aTransaction, true);
    block = GetBlockData(entry, aTransaction, true);
  } catch (...) {
    RemoveIfUnused(entry);
    throw;
  }
  // The block carries its number and the LSN before the trim below: under
  // memory pressure the trim may commit a bulk file's transaction early,
  // and that commit checks every changed block's number.
  uint8_t* data = block.Data();
  for (int i = 0; i < 4; ++i)
    data[4 + i] = uint8_t(aBlockNumber >> (8 * i));
  int64_t lsn = aTransaction->GetLSN();
  for (int i = 0; i < 8; ++i)
    data[8 + i] = uint8_t(uint64_t(lsn) >> (8 * i));
  TrimLocked(false);
  return block;
}

TqvPinnedBlock TqvBufferManager::TouchBlock(TqvBaseFile* aFile, uint32_t aBlockNumber,
                                            TqvBaseTransaction* aTransaction)
{
  TqvCacheLockGuard guard(fPadlock);
  TqvReadOnlyBlock* entry = FindEntry(aFile, aBlockNumber);
  if (!entry)
    return {};
  Modify(entry, aTransaction);
  TqvPinnedBlock block = GetBlockData(entry, aTransaction, true);
  TrimLocked(false);
  return block;
}

void TqvBufferManager::DiscardBlock(TqvBaseFile* aFile, uint32_t aBlockNumber, TqvBaseTransaction* aTransaction)
{
  TqvCacheLockGuard guard(fPadlock);
  TqvReadOnlyBlock* entry = FindEntry(aFile, aBlockNumber);
  if (!entry)
    return;
  // The version holds no image; its memory goes at once.
  Modify(entry, aTransaction, true);
}

void TqvBufferManager::DropFileBlocks(TqvBaseFile* aFile)
{
  TqvCacheLockGuard guard(fPadlock);
  fViewStamp.fetch_add(1, std::memory_order_release);
  // Blocks its transaction holds between calls are let go first.
  if (aFile->fTransaction)
    aFile->fTransaction->ReleaseHeld();
  bool pending = false;
  for (TqvReadOnlyBlock* entry = aFile->fFirstBlock; entry; entry = entry->FileNext) {
    // Freeing a pinned block would pull memory from under its holder.
    platform::Assert(entry->Pins.load() == (entry->WritePending.load() ? 1 : 0));
    pending = pending || entry->WritePending.load();
  }
  if (pending)
    aFile->ClearPendingWrites();
  while (TqvReadOnlyBlock* entry = aFile->fFirstBlock) {
    FreeEntryObjects(entry);
    RemoveEntry(entry);
  }
  if (aFile->fTransaction)
    LeaveFile(aFile);
  while (aFile->fFirstNode)
    FreeNode(aFile, aFile->fFirstNode);
  aFile->fLookupRoot.fill(nullptr);
  aFile->fBlock0 = nullptr;
  // Blocks read ahead go with the cached ones.
  aFile->EndReadAhead();
}

void TqvBufferManager::DropBlocksFrom(TqvBaseFile* aFile, uint32_t aFirst)
{
  TqvCacheLockGuard guard(fPadlock);
  fViewStamp.fetch_add(1, std::memory_order_release);
  for (TqvReadOnlyBlock* entry = aFile->fFirstBlock; entry;) {
    TqvReadOnlyBlock* next = entry->FileNext;
    if (entry->Number >= aFirst)
      RemoveIfUnused(entry);
    entry = next;
  }
}

bool TqvBufferManager::ResetCommittedBlocks(TqvBaseFile* aFile, uint32_t aCount, const uint8_t* aImages)
{
  TqvCacheLockGuard guard(fPadlock);
  TqvBaseFileHeaderAccessFactory* factory = aFile->GetHeaderAccessFactory();
  if (!factory || aCount == 0 || !aFile->InMemory() || aFile->fTransaction || aFile->fLastSnapshotLink ||
      !aFile->fBlock0 || factory->GetBlockCount(aImages) != aCount)
    return false;
  // Everything is checked before anything changes: a block that is pinned,
  // changed, kept for a snapshot, waiting or spilled leaves the work to a
  // transaction.
  uint32_t kept = 0;
  for (TqvReadOnlyBlock* entry = aFile->fFirstBlock; entry; entry = entry->FileNext) {
    if (entry->IsPinned() || entry->IsNeeded() || entry->WritePending.load() || entry->HasRetired.load() ||
        entry->FirstLink)
      return false;
    if (entry->Number < aCount) {
      if (entry->New || !entry->Cache || entry->Cache->State != qvStateMapped)
        return false;
      ++kept;
    }
  }
  if (kept != aCount)
    return false;
  const size_t size = size_t(aFile->GetBlockSize());
  const int64_t lsn = ++fLastLSN;
  fViewStamp.fetch_add(1, std::memory_order_release);
  for (TqvReadOnlyBlock* entry = aFile->fFirstBlock; entry;) {
    TqvReadOnlyBlock* next = entry->FileNext;
    if (entry->Number >= aCount) {
      RemoveEntry(entry);
    } else {
      const uint8_t* image = aImages + size * entry->Number;
      uint8_t* data = entry->Cache->Data;
      std::memcpy(data, image, 8);
      for (int b = 0; b < 8; ++b)
        data[8 + b] = uint8_t(uint64_t(lsn) >> (8 * b));
      std::memcpy(data + 16, image + 16, size - 16);
      entry->LSN = lsn;
      entry->Generation = aFile->fSnapshotCounter;
    }
    entry = next;
  }
  aFile->fCommittedBlockCount = aCount;
  return true;
}

void TqvBufferManager::ReleaseFile(TqvBaseFile* aFile) noexcept
{
  try {
    TqvCacheLockGuard guard(fPadlock);
    DropFileBlocks(aFile);
    FreeFileLinks(aFile);
  } catch (...) {
    // A block still pinned by its holder stays.
  }
}

bool TqvBufferManager::IsCached(TqvBaseFile* aFile, uint32_t aBlockNumber)
{
  TqvCacheLockGuard guard(fPadlock);
  return FindEntry(aFile, aBlockNumber) != nullptr;
}

// ---------------------------------------------------------------------------
// Scratch blocks

TqvScratchBlock* TqvBufferManager::ScratchOf(TqvScratchHandle aHandle) const
{
  uint32_t slot = uint32_t(aHandle);
  uint32_t stamp = uint32_t(aHandle >> 32);
  platform::Assert(slot < fScratch.size() && fScratch[slot] && fScratch[slot]->Tick == stamp);
  return fScratch[slot];
}

TqvScratchHandle TqvBufferManager::AllocScratch(int32_t aBlockSizeIndex, bool aZeroed)
{
  TqvCacheLockGuard guard(fPadlock);
  platform::Assert(aBlockSizeIndex >= 0 && aBlockSizeIndex <= qvScratchAreaSizeIndex);
  if (++fScratchStamp == 0)
    ++fScratchStamp;
  uint32_t slot;
  if (!fFreeScratchSlots.empty()) {
    slot = fFreeScratchSlots.back();
  } else {
    // Every slot may come back: FreeScratch (which destructors call) then
    // finds room for it without allocating.
    fFreeScratchSlots.reserve(fScratch.size() + 1);
    slot = uint32_t(fScratch.size());
    fScratch.push_back(nullptr);
  }
  auto* scratch = new TqvScratchBlock(this, fScratchStamp);
  try {
    scratch->SetCache(NewImage(aBlockSizeIndex, aZeroed));
  } catch (...) {
    delete scratch;
    throw;
  }
  if (!fFreeScratchSlots.empty())
    fFreeScratchSlots.pop_back();
  fScratch[slot] = scratch;
  Relink(scratch, false);
  TrimLocked(false);
  return TqvScratchHandle(scratch->Tick) << 32 | slot;
}

uint8_t* TqvBufferManager::GetScratchData(TqvScratchHandle aHandle)
{
  TqvCacheLockGuard guard(fPadlock);
  TqvScratchBlock* scratch = ScratchOf(aHandle);
  AccessImage(scratch);
  ++scratch->UseCount;
  return scratch->Cache->Data;
}

void TqvBufferManager::ReleaseScratchData(const uint8_t* aData, TqvScratchHandle aHandle)
{
  TqvCacheLockGuard guard(fPadlock);
  TqvScratchBlock* scratch = ScratchOf(aHandle);
  platform::Assert(scratch->UseCount > 0 && scratch->Cache->State == qvStateMapped && scratch->Cache->Data == aData);
  --scratch->UseCount;
}

void TqvBufferManager::FreeScratch(TqvScratchHandle aHandle)
{
  TqvCacheLockGuard guard(fPadlock);
  TqvScratchBlock* scratch = ScratchOf(aHandle);
  platform::Assert(scratch->UseCount == 0);
  uint32_t slot = uint32_t(aHandle);
  fFreeScratchSlots.push_back(slot);
  fScratch[slot] = nullptr;
  FreeObjectImage(scratch);
  delete scratch;
}

// ---------------------------------------------------------------------------
// IqvFileBlockCache

uint32_t TqvBufferManager::GetBlockNumber(const TqvReadOnlyBlock* aBlock) const
{
  return aBlock->Number;
}

uint8_t* TqvBufferManager::GetBlockMemory(TqvReadOnlyBlock* aBlock)
{
  platform::Assert(aBlock->Cache && aBlock->Cache->State == qvStateMapped);
  return aBlock->Cache->Data;
}

const uint8_t* TqvBufferManager::MapBlockForWrite(TqvReadOnlyBlock* aBlock)
{
  // A block waiting to be written is pinned: its committed image stays in
  // memory, so there is nothing to map back.
  TqvCacheBlock* image = aBlock->Cache;
  platform::Assert(image && image->State == qvStateMapped);
  return image->Data;
}

void TqvBufferManager::SetWritePending(TqvReadOnlyBlock* aBlock, bool aPending)
{
  if (aPending) {
    if (!aBlock->WritePending.exchange(true))
      aBlock->Pins.fetch_add(1);
  } else if (aBlock->WritePending.exchange(false)) {
    Unpin(aBlock);
    fWritesDone.store(true, std::memory_order_relaxed);
  }
}

void TqvBufferManager::DropPendingWrite(TqvReadOnlyBlock* aBlock)
{
  TqvCacheLockGuard guard(fPadlock);
  SetWritePending(aBlock, false);
  RevertCommittedImage(aBlock);
}

void TqvBufferManager::CountBlocksRead(int64_t aCount)
{
  fBlocksRead.fetch_add(aCount);
}

void TqvBufferManager::CountBlocksWritten(int64_t aCount)
{
  fBlocksWritten.fetch_add(aCount);
}

// ---------------------------------------------------------------------------
// Statistics

void TqvBufferManager::GetStatNames(platform::TStringList& aNames)
{
  // Without a separate allocated state, the mapped rows carry no middle
  // word: "Block Cache" + " " + "Available".
  static constexpr const char16_t* kNames[] = {
      u"Block Cache Available",        u"Block Cache Used",        u"Block Cache Miss",
      u"Block Cache Hit ",             u"Block Cache Eviction ",   u"Transactions Commited",
      u"Transactions Commited Nested", u"Transactions Rolledback", u"Transactions Rolledback Nested",
      u"Transactions Deadlocked",      u"Transactions Corrupted",  u"Blocks Read",
      u"Blocks Written",               u"Temporary Storage in use"};
  for (const char16_t* name : kNames)
    aNames.Add(name);
}

void TqvBufferManager::GetStatValues(platform::TStringList& aValues)
{
  TqvCacheLockGuard guard(fPadlock);
  aValues.Add(CountText((fLimit[0] + fLimit[1]) * 4) + u" kbyte");
  aValues.Add(CountText((fResidentSize[0] + fResidentSize[1] + fHeldSize) * 4) + u" kbyte");
  aValues.Add(CountText(fHits[qvStateSpilled][0] + fHits[qvStateSpilled][1]));
  aValues.Add(CountText(fHits[qvStateMapped][0] + fHits[qvStateMapped][1]));
  aValues.Add(CountText(fEvictions));
  aValues.Add(CountText(fCommits));
  aValues.Add(CountText(fNestedCommits));
  aValues.Add(CountText(fRollbacks));
  aValues.Add(CountText(fNestedRollbacks));
  aValues.Add(CountText(fDeadlocked));
  aValues.Add(CountText(fCorrupted));
  aValues.Add(CountText(fBlocksRead.load()));
  aValues.Add(CountText(fBlocksWritten.load()));
  aValues.Add(CountText(fTempStorage->GetInUse() / 1024) + u" kbyte");
}

void TqvBufferManager::GetInactiveStatValues(platform::TStringList& aValues)
{
  static constexpr const char16_t* kValues[] = {u"0 kbyte", u"0 kbyte", u"0", u"0", u"0", u"0", u"0",
                                                u"0",       u"0",       u"0", u"0", u"0", u"0", u"0 kbyte"};
  for (const char16_t* value : kValues)
    aValues.Add(value);
}

TqvCacheCounters TqvBufferManager::GetCounters()
{
  TqvCacheLockGuard guard(fPadlock);
  TqvCacheCounters counters;
  counters.Misses = fHits[qvStateSpilled][0] + fHits[qvStateSpilled][1];
  counters.Hits = fHits[qvStateMapped][0] + fHits[qvStateMapped][1];
  counters.Evictions = fEvictions;
  counters.Commits = fCommits;
  counters.NestedCommits = fNestedCommits;
  counters.Rollbacks = fRollbacks;
  counters.NestedRollbacks = fNestedRollbacks;
  counters.Deadlocked = fDeadlocked;
  counters.Corrupted = fCorrupted;
  counters.BlocksRead = fBlocksRead.load();
  counters.BlocksWritten = fBlocksWritten.load();
  for (int i = 0; i < 2; ++i) {
    counters.Limit[i] = fLimit[i];
    counters.Resident[i] = fResidentSize[i];
    counters.Ghost[i] = fGhostSize[i];
  }
  counters.Held = fHeldSize;
  counters.Entries = fEntryCount;
  counters.LookupNodes = fNodesInUse;
  for (const auto& frames : fFreeFrames)
    counters.FreeFrames += int64_t(frames.size());
  return counters;
}

// ---------------------------------------------------------------------------
// What the buffer manager keeps for a transaction: the blocks held pinned
// for it, each for the level it was last changed in, and whether its
// current level is nested

bool TqvBaseTransaction::IsNested() const
{
  return fCurrent && fCurrent->GetDepth() > 0;
}

TqvPinnedBlock TqvBaseTransaction::PinHeld(const TqvBaseFile* aFile, uint32_t aBlockNumber) noexcept
{
  // A block is held once (Hold follows a PinHeld that found nothing): the
  // place found last is looked at first, since the same block is mostly
  // asked for again.
  int32_t i = fHeldLast;
  if (i >= fHeldCount || fHeld[i].Number != aBlockNumber || fHeld[i].File != aFile) {
    for (i = 0; i < fHeldCount; ++i)
      if (fHeld[i].Number == aBlockNumber && fHeld[i].File == aFile)
        break;
    if (i == fHeldCount)
      return {};
    fHeldLast = i;
  }
  THeldBlock& held = fHeld[i];
  if (held.Level == fCurrent)
    return held.Pin.Share();
  // Held for a level below: the block is made part of the current level as
  // a fetch for update would make it, and the hold follows the image that
  // fetch answers.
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
// TqvFlushList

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
    if (fJournal) {
      if (fSpareKeeper)
        fSpareKeeper->FinishJournal(*fJournal);
      else
        fJournal->Finish();
    }
  } catch (...) {
    // The files are in an unknown mix of old and new blocks, or the journal
    // may still be replayed: only a recovery of the folder brings them back
    // to a known state. The journal engine keeps a journal that may be
    // complete when it is freed without Finish, and the files take no
    // further commits. Until the recovery, the cache shows what it will
    // show (UndoFailedFlush).
    for (TqvBaseFile* file : fFiles)
      TqvBufferManager::MarkForRecovery(file);
    if (fJournal && fSpareKeeper)
      fSpareKeeper->UndoFailedFlush(fFiles, *fJournal);
    fJournal.reset();
    throw;
  }
  fJournal.reset();
}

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
        version->SetCache(CopyImage(*older->Cache));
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
          version->SetCache(aEntry->Cache);
          aEntry->SetCache(nullptr);
          Relink(aEntry, false);
        } else {
          version->SetCache(CopyImage(*aEntry->Cache));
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

bool TqvBufferManager::UpdatableAsPinned(const TqvReadOnlyBlock* aEntry, const uint8_t* aData,
                                         const TqvBaseTransaction* aTransaction) const noexcept
{
  // The cases in which Modify changes nothing and GetBlockData answers the
  // version's image, which the read pin already shows.
  if (aEntry->Transaction != aTransaction)
    return false;
  const TqvModifiedBlock* version = aEntry->Newest;
  const TqvBaseTransactionLevel* level = aTransaction->fCurrent;
  if (!version || version->NoContent || !version->MappedData || version->MappedData != aData)
    return false;
  return version->Level == level || (version->Saved && version->Saved->Level == level);
}

TqvPinnedBlock TqvBufferManager::PinForUpdate(const TqvPinnedBlock& aBlock, TqvBaseTransaction* aTransaction)
{
  TqvReadOnlyBlock* entry = aBlock.fBlock;
  if (!entry || !aTransaction || entry->Manager != this)
    return {};
  TqvCacheLockGuard guard(fPadlock);
  if (!UpdatableAsPinned(entry, aBlock.fData, aTransaction))
    return {};
  return Pin(entry, aBlock.fData);
}

TqvPinnedBlock TqvBufferManager::TakeForUpdate(TqvPinnedBlock& aBlock, TqvBaseTransaction* aTransaction)
{
  TqvReadOnlyBlock* entry = aBlock.fBlock;
  if (!entry || !aTransaction || entry->Manager != this)
    return {};
  TqvCacheLockGuard guard(fPadlock);
  if (!UpdatableAsPinned(entry, aBlock.fData, aTransaction))
    return {};
  return std::move(aBlock);
}

TqvPinnedBlock TqvBufferManager::ModifyHeld(TqvBaseTransaction* aTransaction, const TqvPinnedBlock& aHeld)
{
  TqvCacheLockGuard guard(fPadlock);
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
    version->SetCache(saved->Image);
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
    aVersion->SetCache(NewImage(aVersion->Block->File->GetBlockSizeIndex(), true));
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
  TqvCacheLockGuard guard(fPadlock);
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
  TqvCacheLockGuard guard(fPadlock);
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
      snapshot->SetCache(aEntry->Cache);
      aEntry->SetCache(nullptr);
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
      older->SetCache(version->Cache);
      older->NoContent = version->NoContent;
      version->SetCache(nullptr);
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
    aEntry->SetCache(version->NoContent ? nullptr : CopyImage(*version->Cache));
  } else {
    aEntry->SetCache(version->Cache);
    version->SetCache(nullptr);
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
  // The committed image of an in-memory file is only spillable now.
  if (file->InMemory() && aEntry->ListState == qvStateMapped && !aEntry->Held && !fTempStorage->IsAvailable())
    HoldOutsideLimit(aEntry, aEntry->Class);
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

void TqvBufferManager::TakeSpareJournal(TqvBaseJournalEngine& aJournal)
{
  std::lock_guard<std::mutex> guard(fSpareMutex);
  if (fSpareJournal.File)
    aJournal.TakeSpare(fSpareJournal);
}

void TqvBufferManager::FinishJournal(TqvBaseJournalEngine& aJournal)
{
  bool room;
  {
    std::lock_guard<std::mutex> guard(fSpareMutex);
    room = fSpareJournal.File == nullptr;
  }
  if (!room) {
    aJournal.Finish();
    return;
  }
  TqvSpareJournal spare;
  aJournal.FinishToSpare(spare);
  if (!spare.File)
    return;
  std::lock_guard<std::mutex> guard(fSpareMutex);
  if (fSpareJournal.File)
    TqvBaseJournalEngine::DropSpare(spare);
  else
    fSpareJournal = std::move(spare);
}

void TqvBufferManager::RaiseReadsRefused(const TqvBaseFile* aFile)
{
  // The code of a file that waits for its recovery (as for a refused
  // commit).
  throw EqvBufferManagerException(qvErrWriteErr,
                                  u"File \"%s\" must be recovered before it can be read again",
                                  {aFile->GetName()});
}

void TqvBufferManager::UndoFailedFlush(const std::vector<TqvBaseFile*>& aFiles, TqvBaseJournalEngine& aJournal) noexcept
{
  if (!aJournal.RecoveryUndoes())
    return;
  // What the journal restored: the blocks with a before image, and each
  // file's block count before the commit (from its header's before image;
  // a file without one had no blocks; kUnknown: a file without a header
  // format). Blocks from that count on were appended by the commit.
  struct TRestored {
    TqvBaseFile* File;
    uint32_t Number;
    bool operator<(const TRestored& aOther) const noexcept
    {
      return File != aOther.File ? std::less<>()(File, aOther.File) : Number < aOther.Number;
    }
  };
  constexpr uint32_t kUnknown = std::numeric_limits<uint32_t>::max();
  std::vector<TRestored> restored;
  std::vector<uint32_t> counts;
  bool undone = false;
  try {
    counts.assign(aFiles.size(), 0);
    // The blocks still waiting to be written carry the commit's images; a
    // read-ahead may hold some of them too.
    for (TqvBaseFile* file : aFiles) {
      file->EndReadAhead();
      file->ClearPendingWrites();
    }
    aJournal.ReadBeforeImages([&](std::u16string_view aName, uint32_t aNumber, const uint8_t* aImage, int32_t aSize) {
      size_t i = 0;
      while (i < aFiles.size() && aFiles[i]->GetName() != aName)
        ++i;
      if (i == aFiles.size() || aSize != aFiles[i]->GetBlockSize())
        throw EqvBufferManagerException(qvErrFileCorrupt, u"The journal names a block the commit did not write");
      TqvBaseFile* file = aFiles[i];
      file->WriteExactAt(aSize, aImage, int64_t(aNumber) << file->GetBlockShift());
      restored.push_back({file, aNumber});
      if (aNumber == 0) {
        TqvBaseFileHeaderAccessFactory* factory = file->GetHeaderAccessFactory();
        counts[i] = factory ? factory->GetBlockCount(aImage) : kUnknown;
      }
    });
    // A sync that failed before fails again here (it is never retried as
    // a success).
    for (TqvBaseFile* file : aFiles)
      file->FlushBlocks(true);
    std::sort(restored.begin(), restored.end());
    undone = true;
  } catch (...) {
    // Refused below.
  }
  TqvCacheLockGuard guard(fPadlock);
  fViewStamp.fetch_add(1, std::memory_order_release);
  for (size_t i = 0; i < aFiles.size(); ++i) {
    TqvBaseFile* file = aFiles[i];
    if (!undone)
      file->fRefusesReads.store(true, std::memory_order_release);
    else if (counts[i] != kUnknown)
      file->fCommittedBlockCount = counts[i];
    for (TqvReadOnlyBlock* entry = file->fFirstBlock; entry;) {
      TqvReadOnlyBlock* next = entry->FileNext;
      // The versions of a transaction still open stay (it can no longer
      // commit); every committed image the failed commit may have made
      // goes, and is read from the file again.
      const bool appended = undone && entry->Number >= counts[i];
      if (!undone || appended || std::binary_search(restored.begin(), restored.end(), TRestored{file, entry->Number})) {
        if (!entry->IsPinned() && !entry->IsNeeded() && !entry->WritePending.load()) {
          RemoveEntry(entry);
        } else {
          if (entry->Cache)
            DisposeImage(entry);
          entry->New = appended;
        }
      }
      entry = next;
    }
    if (!undone)
      file->EndReadAhead();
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
        TakeSpareJournal(*journal);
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
  flushList->fSpareKeeper = this;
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
  // Work the engines put off until now changes blocks of the transaction
  // before any of them is committed.
  if (aTransaction->fCurrent->GetDepth() == 0)
    aTransaction->RunCommitPreparers();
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
  TqvCacheLockGuard guard(fPadlock);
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
    TqvCacheLockGuard guard(fPadlock);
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
    TakeSpareJournal(*journal);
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
  TqvCacheLockGuard guard(fPadlock);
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
  if (aTransaction->fCurrent->GetDepth() == 0)
    aTransaction->DropCommitPreparers();
  TqvCacheLockGuard guard(fPadlock);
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
  TqvCacheLockGuard guard(fPadlock);
  UndoLevel(aLevel);
  fViewStamp.fetch_add(1, std::memory_order_release);
}

void TqvBufferManager::CountCorrupted()
{
  TqvCacheLockGuard guard(fPadlock);
  ++fCorrupted;
}

void TqvBufferManager::CountDeadlocked()
{
  TqvCacheLockGuard guard(fPadlock);
  ++fDeadlocked;
}

}  // namespace quill
