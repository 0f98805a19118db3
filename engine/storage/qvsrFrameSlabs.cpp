#include "engine/storage/qvsrFrameSlabs.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <new>

namespace quill {

namespace {

constexpr size_t kFirstSlabBytes = size_t(64) << 10;
constexpr size_t kLargestSlabBytes = size_t(1) << 20;
constexpr std::align_val_t kSlabAlignment{4096};
// A size that has made this many slabs belongs to a large cache: its next
// slabs are mapped huge pages, one each. A cache of a few hundred
// megabytes in 4 KB pages misses the processor's address translation on
// nearly every block it touches at random; in huge pages far less often.
constexpr int32_t kSlabsBeforeHuge = 40;
constexpr size_t kHugeSlabBytes = size_t(2) << 20;
// MADV_POPULATE_WRITE (Linux 5.14); an older kernel refuses it and the
// pages fault in on first touch as before.
constexpr int kPopulateWrite = 23;

size_t FrameBytes(int32_t aSizeIndex) noexcept
{
  return size_t(4096) << aSizeIndex;
}

// kHugeSlabBytes at an address aligned to them, backed by huge pages where
// the system gives them; nullptr when it has no memory to map.
uint8_t* MapHugeSlab() noexcept
{
  const size_t span = kHugeSlabBytes * 2;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugeSlabBytes - 1) & ~uintptr_t(kHugeSlabBytes - 1);
  if (aligned > start)
    ::munmap(raw, aligned - start);
  if (aligned + kHugeSlabBytes < start + span)
    ::munmap(reinterpret_cast<void*>(aligned + kHugeSlabBytes), start + span - aligned - kHugeSlabBytes);
  auto* area = reinterpret_cast<uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(area, kHugeSlabBytes, MADV_HUGEPAGE);
#endif
  return area;
}

void FreeSlabArea(uint8_t* aBase, bool aMapped) noexcept
{
  if (aMapped)
    ::munmap(aBase, kHugeSlabBytes);
  else
    ::operator delete(aBase, kSlabAlignment);
}

}  // namespace

TqvFrameSlabs::~TqvFrameSlabs()
{
  for (auto& [base, slab] : fSlabs)
    if (slab.Out == 0)
      FreeSlabArea(slab.Base, slab.Mapped);
}

TqvFrameSlabs::TSlab& TqvFrameSlabs::NewSlab(int32_t aSizeIndex)
{
  const size_t frame = FrameBytes(aSizeIndex);
  size_t bytes = std::max(frame, std::min(kLargestSlabBytes, kFirstSlabBytes << std::min(fMade[aSizeIndex], 4)));
  uint8_t* area = fMade[aSizeIndex] >= kSlabsBeforeHuge ? MapHugeSlab() : nullptr;
  const bool mapped = area != nullptr;
  if (mapped)
    bytes = kHugeSlabBytes;
  else
    area = static_cast<uint8_t*>(::operator new(bytes, kSlabAlignment));
  // The pages are faulted in with one call; pages the allocator had already
  // given out before are present and stay as they are.
  ::madvise(area, bytes, kPopulateWrite);
  const uintptr_t key = reinterpret_cast<uintptr_t>(area);
  TSlab* slab = nullptr;
  try {
    slab = &fSlabs[key];
    slab->Base = area;
    slab->Bytes = bytes;
    slab->Mapped = mapped;
    // Every frame of the slab, and every slab of the size in the open
    // list, has its place from now on: Give never allocates.
    slab->Free.reserve(bytes / frame);
    fOpen[aSizeIndex].reserve(fSlabs.size());
  } catch (...) {
    fSlabs.erase(key);
    FreeSlabArea(area, mapped);
    throw;
  }
  AddOpen(aSizeIndex, *slab);
  ++fMade[aSizeIndex];
  fSlabBytes += int64_t(bytes);
  return *slab;
}

void TqvFrameSlabs::AddOpen(int32_t aSizeIndex, TSlab& aSlab) noexcept
{
  std::vector<TSlab*>& open = fOpen[aSizeIndex];
  open.push_back(&aSlab);
  aSlab.Open = int32_t(open.size() - 1);
}

void TqvFrameSlabs::RemoveOpen(int32_t aSizeIndex, TSlab& aSlab) noexcept
{
  std::vector<TSlab*>& open = fOpen[aSizeIndex];
  TSlab* last = open.back();
  open[size_t(aSlab.Open)] = last;
  last->Open = aSlab.Open;
  open.pop_back();
  aSlab.Open = -1;
}

uint8_t* TqvFrameSlabs::Take(int32_t aSizeIndex)
{
  const size_t frame = FrameBytes(aSizeIndex);
  std::vector<TSlab*>& open = fOpen[aSizeIndex];
  TSlab& slab = open.empty() ? NewSlab(aSizeIndex) : *open.back();
  uint8_t* result;
  if (!slab.Free.empty()) {
    result = slab.Free.back();
    slab.Free.pop_back();
  } else {
    result = slab.Base + slab.Carved;
    slab.Carved += frame;
  }
  ++slab.Out;
  if (slab.Free.empty() && slab.Carved + frame > slab.Bytes)
    RemoveOpen(aSizeIndex, slab);
  return result;
}

void TqvFrameSlabs::Give(int32_t aSizeIndex, uint8_t* aFrame) noexcept
{
  auto it = std::prev(fSlabs.upper_bound(reinterpret_cast<uintptr_t>(aFrame)));
  TSlab& slab = it->second;
  --slab.Out;
  // An empty slab goes back to the allocator unless it is the only one of its
  // size with frames to give: a cache that takes and gives one frame at its
  // limit does not map and unmap a slab each time.
  if (slab.Out == 0 && !(fOpen[aSizeIndex].empty() || (fOpen[aSizeIndex].size() == 1 && slab.Open == 0))) {
    if (slab.Open >= 0)
      RemoveOpen(aSizeIndex, slab);
    FreeSlabArea(slab.Base, slab.Mapped);
    fSlabBytes -= int64_t(slab.Bytes);
    fSlabs.erase(it);
    return;
  }
  slab.Free.push_back(aFrame);
  if (slab.Open < 0)
    AddOpen(aSizeIndex, slab);
}

}  // namespace quill
