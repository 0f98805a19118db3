#include "engine/sql/query/qvsqlTableExpRefNrSet.h"

#include "platform/VirtualMemory.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlRefNrPool, platform::TObject)
QV_IMPLEMENT_CLASS(TqvSqlRefNrSet, platform::TObject)
QV_IMPLEMENT_CLASS(TqvSqlPoolManager, TqvObject)

// ---------------------------------------------------------------------------
// TqvSqlRefNrPool

TqvSqlRefNrPool::~TqvSqlRefNrPool()
{
  while (fNewest) {
    TBlock* previous = fNewest->Previous;
    delete fNewest;
    fNewest = previous;
  }
}

TqvSqlRefNrEntry* TqvSqlRefNrPool::GetEntry()
{
  if (fUsed >= kBlockSlots) {
    TBlock* block = new TBlock;
    block->Previous = fNewest;
    fNewest = block;
    fUsed = 0;
    ++fBlockCount;
  }
  return &fNewest->Slots[fUsed++];
}

// ---------------------------------------------------------------------------
// TqvSqlRefNrSet

TqvSqlRefNrSet::TqvSqlRefNrSet() : fPool(std::make_unique<TqvSqlRefNrPool>())
{
  fBuckets.fill(nullptr);
}

TqvSqlRefNrSet::~TqvSqlRefNrSet() = default;

bool TqvSqlRefNrSet::Contains(TqvSqlSetRefNr aRefNr) const noexcept
{
  for (const TqvSqlRefNrEntry* entry = fBuckets[BucketOf(aRefNr)]; entry; entry = entry->Next)
    if (entry->RefNr == aRefNr)
      return true;
  return false;
}

void TqvSqlRefNrSet::Add(TqvSqlSetRefNr aRefNr)
{
  if (Contains(aRefNr))
    return;
  TqvSqlRefNrEntry*& head = fBuckets[BucketOf(aRefNr)];
  TqvSqlRefNrEntry* entry = fPool->GetEntry();
  entry->RefNr = aRefNr;
  entry->Next = head;
  head = entry;
  ++fCount;
}

void TqvSqlRefNrSet::AddAll(const TqvSqlRefNrSet& aOther)
{
  // A set joined with itself stays as it is (and its chains must not grow
  // while they are walked).
  if (&aOther == this)
    return;
  aOther.ForEach([this](TqvSqlSetRefNr aRefNr) { Add(aRefNr); });
}

void TqvSqlRefNrSet::ForEach(const TqvSqlRefNrCallback& aCallback) const
{
  for (const TqvSqlRefNrEntry* head : fBuckets)
    for (const TqvSqlRefNrEntry* entry = head; entry; entry = entry->Next)
      aCallback(entry->RefNr);
}

void TqvSqlRefNrSet::Filter(const TqvSqlRefNrSet& aOther, bool aRemovePresent)
{
  if (&aOther == this) {
    // Every entry is present in itself: a difference empties the set, an
    // intersection keeps it.
    if (aRemovePresent) {
      fBuckets.fill(nullptr);
      fCount = 0;
    }
    return;
  }
  for (TqvSqlRefNrEntry*& head : fBuckets) {
    TqvSqlRefNrEntry** link = &head;
    while (TqvSqlRefNrEntry* entry = *link) {
      if (aOther.Contains(entry->RefNr) == aRemovePresent) {
        *link = entry->Next;
        --fCount;
      } else {
        link = &entry->Next;
      }
    }
  }
}

void TqvSqlRefNrSet::Clear()
{
  fPool = std::make_unique<TqvSqlRefNrPool>();
  fBuckets.fill(nullptr);
  fCount = 0;
}

// ---------------------------------------------------------------------------
// TqvSqlPoolManager

namespace {
constexpr uint64_t kPageStep = 4096;
}  // namespace

TqvSqlPoolManager::TqvSqlPoolManager(uint32_t aItemSize, uint32_t aItemCount) : fItemSize(aItemSize), fPageSize(0)
{
  // An item of no bytes still takes one.
  uint64_t itemSize = aItemSize == 0 ? 1 : aItemSize;
  const uint64_t pageSize = (itemSize + kPageStep - 1) / kPageStep * kPageStep;
  // Raised until the page holds whole items: none crosses a page boundary.
  while (pageSize % itemSize != 0)
    ++itemSize;
  if (pageSize > UINT32_MAX)
    return;
  fItemSize = uint32_t(itemSize);
  fPageSize = uint32_t(pageSize);
  if (aItemCount == 0)
    return;
  // 64-bit arithmetic: a product of two 32-bit numbers never wraps here,
  // and a range the address space cannot hold is refused by the system.
  const uint64_t bytes = uint64_t(aItemCount) * itemSize;
  const uint64_t reserved = (bytes + pageSize - 1) / pageSize * pageSize;
  void* base = platform::VirtualReserve(reserved);
  if (!base)
    return;
  fBase = static_cast<uint8_t*>(base);
  fReservedSize = reserved;
  fCommittedEnd = fBase;
  fNext = fBase;
  fEnd = fBase + bytes;
}

TqvSqlPoolManager::~TqvSqlPoolManager()
{
  if (fBase)
    platform::VirtualRelease(fBase, fReservedSize);
}

void* TqvSqlPoolManager::Alloc() noexcept
{
  if (!fBase)
    return nullptr;
  if (fNext >= fCommittedEnd) {
    // The range is used up once the committed part reaches its end; the
    // last page may serve items beyond the count asked for.
    if (fCommittedEnd >= fEnd || !platform::VirtualCommit(fCommittedEnd, fPageSize))
      return nullptr;
    fCommittedEnd += fPageSize;
  }
  void* item = fNext;
  fNext += fItemSize;
  return item;
}

}  // namespace quill
