#include "engine/storage/qvsrBufferManager.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <span>

#include "engine/foundation/qvllUtils.h"
#include "engine/storage/engines/qvsrTempStorage.h"
#include "engine/storage/qvsrCacheObjects.h"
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

TqvPinnedBlock::TqvPinnedBlock(TqvPinnedBlock&& aOther) noexcept : fData(aOther.fData), fBlock(aOther.fBlock)
{
  aOther.fData = nullptr;
  aOther.fBlock = nullptr;
}

TqvPinnedBlock& TqvPinnedBlock::operator=(TqvPinnedBlock&& aOther) noexcept
{
  if (this != &aOther) {
    Release();
    fData = aOther.fData;
    fBlock = aOther.fBlock;
    aOther.fData = nullptr;
    aOther.fBlock = nullptr;
  }
  return *this;
}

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

void TqvPinnedBlock::Release() noexcept
{
  TqvReadOnlyBlock* block = fBlock;
  fBlock = nullptr;
  fData = nullptr;
  if (block)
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
  Cache = Manager->NewImage(File->GetBlockSizeIndex(), false);
  try {
    File->ReadCacheBlock(this);
  } catch (...) {
    Manager->DeleteImage(Cache);
    Cache = nullptr;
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

int32_t TqvModifiedBlock::TryRelease()
{
  if (Block->IsPinned() || !Cache)
    return 0;
  if (Cache->State == qvStateMapped && Includes(Block->File->GetOptions(), foNoDeferredFlush) &&
      Block->Newest == this && Manager->CommitEarly(this) == 2)
    return 2;
  return Manager->Demote(this);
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
  TqvPadlockGuard guard(fPadlock);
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
}

void TqvBufferManager::SetTempStoreSize(int32_t aMegabytes)
{
  TqvPadlockGuard guard(fPadlock);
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
}

int64_t TqvBufferManager::GetAvailableMemory()
{
  TqvPadlockGuard guard(fPadlock);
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
  TqvPadlockGuard guard(fPadlock);
  return ++fLastLSN;
}

int64_t TqvBufferManager::GetLastLSN()
{
  TqvPadlockGuard guard(fPadlock);
  return fLastLSN;
}

void TqvBufferManager::RaiseLastLSN(int64_t aValue)
{
  TqvPadlockGuard guard(fPadlock);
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

void TqvBufferManager::AccessImage(TqvBlockObject* aObject)
{
  if (aObject->Cache->State != qvStateMapped) {
    MapImage(aObject, true);
    return;
  }
  // A hit on an image that stays in its class is counted as Relink counts
  // it, but only marks the object used: the eviction walk moves it. As with
  // the object at the end of its list, the object used last counts once.
  const int32_t cls = aObject->Accesses[qvStateMapped] >= qvCounterMax - 1 ? qvFrequentlyUsed : qvRecentlyUsed;
  if (aObject->ListState == qvStateMapped && cls == aObject->Class) {
    if (fResidentLast[cls] == aObject || fLastHit == aObject)
      return;
    SaturatingIncrement(aObject->Accesses[qvStateMapped]);
    ++fHits[qvStateMapped][cls];
    aObject->Referenced = true;
    fLastHit = aObject;
    return;
  }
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
  aObject->Cache = nullptr;
  Relink(aObject, false);
  DisposeImage(aObject->Entry(), image);
}

void TqvBufferManager::FreeObjectImage(TqvBlockObject* aObject) noexcept
{
  Unlist(aObject);
  TqvCacheBlock* image = aObject->Cache;
  aObject->Cache = nullptr;
  DisposeImage(aObject->Entry(), image);
}

void TqvBufferManager::Unpin(TqvReadOnlyBlock* aEntry) noexcept
{
  // Without retired images the pin goes without the padlock; afterwards the
  // entry may be gone at any moment, so it is not touched again. With them,
  // the last pin frees them under the padlock, which keeps the entry alive.
  if (aEntry->HasRetired.load()) {
    try {
      TqvPadlockGuard guard(fPadlock);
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
    TqvPadlockGuard guard(fPadlock);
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
  const int32_t old = aObject->ListState;
  const int32_t oldClass = aObject->Class;
  const int32_t cls =
      state != qvStateSpilled && aObject->Accesses[size_t(state)] >= qvCounterMax - 1 ? qvFrequentlyUsed : qvRecentlyUsed;
  if (state == old && cls == oldClass && (state == qvStateSpilled || fResidentLast[cls] == aObject))
    return;
  const int32_t sizeIndex = aObject->Cache ? aObject->Cache->SizeIndex : aObject->AccountedSizeIndex;

  // 1. and 2.: off the old resident list and the new state's ghost list.
  if (old != qvStateSpilled) {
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
  if (state != qvStateSpilled)
    fResidentSize[cls] += qvUnitsOf(sizeIndex);

  // 3.: a promotion shifts 1/500 of one class's limit to the other; an
  // access counts a hit (or a miss, from state 0); a demotion counts an
  // eviction.
  if (aAccess) {
    if (state > old) {
      int32_t from = aObject->Accesses[size_t(state)] == qvCounterMax ? qvRecentlyUsed : qvFrequentlyUsed;
      int64_t share = fLimit[from] / 500;
      fLimit[from] -= share;
      fLimit[1 - from] += share;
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
    qvListAppend<&TqvBlockObject::ListPrev, &TqvBlockObject::ListNext>(fResidentFirst[cls], fResidentLast[cls],
                                                                         aObject);
  }
}

int32_t TqvBufferManager::Demote(TqvBlockObject* aObject)
{
  // Images are never unmapped without being spilled: demotion writes the
  // image to the temporary storage when it has room.
  TqvCacheBlock* image = aObject->Cache;
  if (!image || image->State != qvStateMapped || !fTempStorage->HasRoom(image->SizeIndex))
    return 0;
  TqvTempStorageHandle slot =
      fTempStorage->Write(std::span<const uint8_t>(image->Data, size_t(qvImageSize(image->SizeIndex))),
                          image->SizeIndex);
  FreeFrame(image->SizeIndex, image->Data);
  image->Data = nullptr;
  image->Slot = slot;
  image->State = qvStateSpilled;
  Relink(aObject, true);
  return 1;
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
      while (object && object != firstKept && fResidentSize[cls] > fLimit[cls]) {
        TqvBlockObject* next = object->ListNext;
        if (object->Referenced) {
          // Used since the walk last passed: a second round at the end.
          object->Referenced = false;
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
  TqvPadlockGuard guard(fPadlock);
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

TqvReadOnlyBlock* TqvBufferManager::FindEntry(TqvBaseFile* aFile, uint32_t aBlockNumber) const noexcept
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
  FreeObjectImage(aEntry);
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

TqvPinnedBlock TqvBufferManager::Pin(TqvReadOnlyBlock* aEntry, uint8_t* aData) noexcept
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
  TqvPadlockGuard guard(fPadlock);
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

TqvPinnedBlock TqvBufferManager::GetBlock(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, bool aForUpdate,
                                          uint32_t aBlockNumber)
{
  TqvPadlockGuard guard(fPadlock);
  return GetBlockLocked(aFile, aTransaction, aForUpdate, aBlockNumber);
}

TqvPinnedBlock TqvBufferManager::GetValidBlock(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction,
                                               bool aForUpdate, uint32_t aBlockNumber)
{
  TqvPadlockGuard guard(fPadlock);
  if (!IsValidBlockNumber(aFile, aBlockNumber, aTransaction))
    return {};
  return GetBlockLocked(aFile, aTransaction, aForUpdate, aBlockNumber);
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

TqvPinnedBlock TqvBufferManager::GetBlockLocked(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction,
                                                bool aForUpdate, uint32_t aBlockNumber)
{
  AttachFile(aFile);
  TqvReadOnlyBlock* entry = FindEntry(aFile, aBlockNumber);
  if (!entry)
    entry = CreateEntry(aFile, aBlockNumber, aFile->InMemory());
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

bool TqvBufferManager::ReadCommittedBlocks(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, uint32_t aFirst,
                                           uint32_t aCount, uint8_t* aBuffer)
{
  if (aCount == 0 || aFile->InMemory() || aFile->GetEncryptionEngine() || (aTransaction && aTransaction->IsSnapshot()))
    return false;
  const size_t blockSize = size_t(aFile->GetBlockSize());
  TqvPadlockGuard guard(fPadlock);
  AttachFile(aFile);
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
  TqvPadlockGuard guard(fPadlock);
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
  TqvPadlockGuard guard(fPadlock);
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
  TqvPadlockGuard guard(fPadlock);
  TqvReadOnlyBlock* entry = FindEntry(aFile, aBlockNumber);
  if (!entry)
    return;
  // The version holds no image; its memory goes at once.
  Modify(entry, aTransaction, true);
}

void TqvBufferManager::DropFileBlocks(TqvBaseFile* aFile)
{
  TqvPadlockGuard guard(fPadlock);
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

void TqvBufferManager::ReleaseFile(TqvBaseFile* aFile) noexcept
{
  try {
    TqvPadlockGuard guard(fPadlock);
    DropFileBlocks(aFile);
    FreeFileLinks(aFile);
  } catch (...) {
    // A block still pinned by its holder stays.
  }
}

bool TqvBufferManager::IsCached(TqvBaseFile* aFile, uint32_t aBlockNumber)
{
  TqvPadlockGuard guard(fPadlock);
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
  TqvPadlockGuard guard(fPadlock);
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
    scratch->Cache = NewImage(aBlockSizeIndex, aZeroed);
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
  TqvPadlockGuard guard(fPadlock);
  TqvScratchBlock* scratch = ScratchOf(aHandle);
  AccessImage(scratch);
  ++scratch->UseCount;
  return scratch->Cache->Data;
}

void TqvBufferManager::ReleaseScratchData(const uint8_t* aData, TqvScratchHandle aHandle)
{
  TqvPadlockGuard guard(fPadlock);
  TqvScratchBlock* scratch = ScratchOf(aHandle);
  platform::Assert(scratch->UseCount > 0 && scratch->Cache->State == qvStateMapped && scratch->Cache->Data == aData);
  --scratch->UseCount;
}

void TqvBufferManager::FreeScratch(TqvScratchHandle aHandle)
{
  TqvPadlockGuard guard(fPadlock);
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
  TqvPadlockGuard guard(fPadlock);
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
  TqvPadlockGuard guard(fPadlock);
  aValues.Add(CountText((fLimit[0] + fLimit[1]) * 4) + u" kbyte");
  aValues.Add(CountText((fResidentSize[0] + fResidentSize[1]) * 4) + u" kbyte");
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
  TqvPadlockGuard guard(fPadlock);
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
  counters.Entries = fEntryCount;
  counters.LookupNodes = fNodesInUse;
  for (const auto& frames : fFreeFrames)
    counters.FreeFrames += int64_t(frames.size());
  return counters;
}

}  // namespace quill
