#include "engine/storage/index/qvseBstarTreeBulkBuilder.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrCacheObjects.h"
#include "engine/storage/qvsrTransaction.h"

namespace quill {

// ---------------------------------------------------------------------------
// Key containers

class TqvKeyContainer;

// Class record of key containers: the virtual constructor.
struct TqvKeyContainerClass : platform::TClass {
  TqvKeyContainer* (*Create)(TqvStaticKeyBstarTreeIndexBulkBuilder* aBuilder);
};

// Entries in one scratch area of 4 MiB. While it is filled or read the area
// is mapped; closed, it is left to the buffer manager, which may keep it
// out of memory. Closing sorts the entries (when the class needs it) and
// keeps copies of the first and last entry.
class TqvKeyContainer : public TqvObject {
  QV_CLASS_META(TqvKeyContainer, TqvKeyContainerClass)
 public:
  explicit TqvKeyContainer(TqvStaticKeyBstarTreeIndexBulkBuilder* aBuilder)
      : fBuilder(aBuilder), fManager(aBuilder->GetBufferManager()), fEntrySize(aBuilder->GetEntrySize())
  {
    // Not zeroed: every entry is cleared as it is taken (AddRecord), and
    // nothing reads the area beyond the entries.
    fHandle = fManager->AllocScratch(qvScratchAreaSizeIndex, false);
    try {
      Map();
    } catch (...) {
      fManager->FreeScratch(fHandle);
      throw;
    }
  }
  ~TqvKeyContainer() override
  {
    Unmap();
    fManager->FreeScratch(fHandle);
  }
  TqvKeyContainer(const TqvKeyContainer&) = delete;
  TqvKeyContainer& operator=(const TqvKeyContainer&) = delete;
  static TqvKeyContainer* Create(TqvStaticKeyBstarTreeIndexBulkBuilder* aBuilder)
  {
    return new TqvKeyContainer(aBuilder);
  }

  virtual bool NeedsSort() const { return true; }

  int32_t GetCount() const noexcept { return fCount; }
  bool IsFull() const noexcept { return fCount >= fBuilder->GetEntriesPerContainer(); }
  const uint8_t* First() const noexcept { return fFirst.data(); }
  const uint8_t* Last() const noexcept { return fLast.data(); }

  // The next free entry (the container is mapped and not full); Commit
  // counts it.
  uint8_t* NextEntry() const noexcept { return fData + size_t(fCount) * size_t(fEntrySize); }
  void Commit() noexcept
  {
    const TqvRefNr refNr = TqvStaticKeyBstarTreeIndexBulkBuilder::EntryRefNr(NextEntry(), fEntrySize);
    if (fCount > 0 && refNr <= fLastRefNr)
      fRefNrsRise = false;
    fLastRefNr = refNr;
    ++fCount;
  }
  void AddEntry(const uint8_t* aEntry) noexcept
  {
    std::memcpy(NextEntry(), aEntry, size_t(fEntrySize));
    Commit();
  }
  const uint8_t* EntryAt(int32_t aIndex) const noexcept { return fData + size_t(aIndex) * size_t(fEntrySize); }

  // Sorts (when the class needs it), keeps the first and last entry and
  // unmaps the area. A container without entries keeps none.
  void Close()
  {
    if (fCount > 0) {
      if (NeedsSort())
        Sort();
      fFirst.assign(EntryAt(0), EntryAt(0) + fEntrySize);
      fLast.assign(EntryAt(fCount - 1), EntryAt(fCount - 1) + fEntrySize);
    }
    Unmap();
  }
  void Map()
  {
    if (!fData)
      fData = fManager->GetScratchData(fHandle);
  }
  void Unmap() noexcept
  {
    if (!fData)
      return;
    fManager->ReleaseScratchData(fData, fHandle);
    fData = nullptr;
  }

 private:
  // Sorts the entry numbers, then moves the entries along the cycles of
  // that permutation (one entry in a buffer at a time).
  void Sort()
  {
    if (InOrder())
      return;
    std::vector<uint32_t> order(static_cast<size_t>(fCount));
    std::iota(order.begin(), order.end(), 0u);
    if (fRefNrsRise && fBuilder->TiesGoByRefNr()) {
      // Equal keys keep the order they came in, which is their RefNr
      // order: the keys alone decide, and runs of equal keys (common in
      // the sort indices of query results) are split off whole.
      int32_t depth = 0;
      for (uint32_t n = uint32_t(fCount); n > 1; n >>= 1)
        depth += 2;
      uint32_t seed = 2463534242u;
      SortByKey(order.data(), order.data() + order.size(), depth, seed);
    } else {
      std::sort(order.begin(), order.end(), [this](uint32_t aA, uint32_t aB) {
        return fBuilder->CompareEntries(EntryAt(int32_t(aA)), EntryAt(int32_t(aB))) < 0;
      });
    }
    std::vector<uint8_t> held(static_cast<size_t>(fEntrySize));
    for (uint32_t start = 0; start < uint32_t(fCount); ++start) {
      if (order[start] == start)
        continue;
      std::memcpy(held.data(), EntryAt(int32_t(start)), held.size());
      uint32_t at = start;
      for (;;) {
        const uint32_t from = order[at];
        order[at] = at;
        if (from == start) {
          std::memcpy(fData + size_t(at) * size_t(fEntrySize), held.data(), held.size());
          break;
        }
        std::memcpy(fData + size_t(at) * size_t(fEntrySize), EntryAt(int32_t(from)), held.size());
        at = from;
      }
    }
  }

  // Whether the entries came in their order already (records written in
  // the order of the index's key): equal keys only where ties go by RefNr
  // and the RefNrs rise. One comparison per entry, and on entries in no
  // order it stops at the first one out of place.
  bool InOrder() const
  {
    const bool tiesInOrder = fRefNrsRise && fBuilder->TiesGoByRefNr();
    for (int32_t i = 1; i < fCount; ++i) {
      const int32_t order = fBuilder->CompareKeys(EntryAt(i - 1), EntryAt(i));
      if (order > 0 || (order == 0 && !tiesInOrder))
        return false;
    }
    return true;
  }

  // Entry numbers in [aBegin, aEnd) ordered by key, equal keys by entry
  // number: a three-way quicksort whose ranges of keys equal to the pivot
  // are done at once; past aDepth levels the rest goes to std::sort.
  void SortByKey(uint32_t* aBegin, uint32_t* aEnd, int32_t aDepth, uint32_t& aSeed) const
  {
    const auto before = [this](uint32_t aA, uint32_t aB) {
      const int32_t order = fBuilder->CompareKeys(EntryAt(int32_t(aA)), EntryAt(int32_t(aB)));
      return order != 0 ? order < 0 : aA < aB;
    };
    while (aEnd - aBegin > 16) {
      if (aDepth-- <= 0) {
        std::sort(aBegin, aEnd, before);
        return;
      }
      // The median of three entries picked at random places: rows often
      // come in a repeating pattern, which fixed places would meet with
      // the same key again and again.
      const auto pick = [&] {
        aSeed ^= aSeed << 13;
        aSeed ^= aSeed >> 17;
        aSeed ^= aSeed << 5;
        return aBegin[aSeed % uint32_t(aEnd - aBegin)];
      };
      uint32_t a = pick();
      uint32_t b = pick();
      uint32_t c = pick();
      if (before(b, a))
        std::swap(a, b);
      if (before(c, b)) {
        b = c;
        if (before(b, a))
          b = a;
      }
      // Entries stay where they are while their numbers are sorted.
      const uint8_t* pivot = EntryAt(int32_t(b));
      uint32_t* less = aBegin;
      uint32_t* at = aBegin;
      uint32_t* greater = aEnd;
      while (at < greater) {
        const int32_t order = fBuilder->CompareKeys(EntryAt(int32_t(*at)), pivot);
        if (order < 0)
          std::swap(*less++, *at++);
        else if (order > 0)
          std::swap(*at, *--greater);
        else
          ++at;
      }
      std::sort(less, greater);
      // The smaller side first, the larger one in this loop.
      if (less - aBegin < aEnd - greater) {
        SortByKey(aBegin, less, aDepth, aSeed);
        aBegin = greater;
      } else {
        SortByKey(greater, aEnd, aDepth, aSeed);
        aEnd = less;
      }
    }
    std::sort(aBegin, aEnd, before);
  }

  TqvStaticKeyBstarTreeIndexBulkBuilder* fBuilder;
  TqvBufferManager* fManager;
  int32_t fEntrySize;
  TqvScratchHandle fHandle = 0;
  uint8_t* fData = nullptr;
  int32_t fCount = 0;
  // Whether every entry's RefNr is above the one before it.
  bool fRefNrsRise = true;
  TqvRefNr fLastRefNr = 0;
  std::vector<uint8_t> fFirst;
  std::vector<uint8_t> fLast;
};

// The output of a merge: its entries arrive in order.
class TqvPreSortedKeyContainer : public TqvKeyContainer {
  QV_CLASS_META(TqvPreSortedKeyContainer, TqvKeyContainerClass)
 public:
  using TqvKeyContainer::TqvKeyContainer;
  static TqvKeyContainer* Create(TqvStaticKeyBstarTreeIndexBulkBuilder* aBuilder)
  {
    return new TqvPreSortedKeyContainer(aBuilder);
  }
  bool NeedsSort() const override { return false; }
};

QV_IMPLEMENT_CLASS_META(TqvKeyContainer, TqvObject, TqvKeyContainerClass, &TqvKeyContainer::Create)
QV_IMPLEMENT_CLASS_META(TqvPreSortedKeyContainer, TqvKeyContainer, TqvKeyContainerClass,
                        &TqvPreSortedKeyContainer::Create)

namespace {

using TContainerPtr = std::unique_ptr<TqvKeyContainer>;
using TRun = std::vector<TContainerPtr>;

// Reads a run's entries in order; each container is mapped while it is
// read and freed once it is read.
class TRunReader {
 public:
  explicit TRunReader(TRun aRun) : fRun(std::move(aRun)) { Enter(); }

  // The current entry; nullptr at the end.
  const uint8_t* Current() const noexcept { return fAt < fCount ? fRun[fIndex]->EntryAt(fAt) : nullptr; }
  void Advance()
  {
    if (++fAt < fCount)
      return;
    fRun[fIndex].reset();
    ++fIndex;
    Enter();
  }

 private:
  void Enter()
  {
    fAt = 0;
    fCount = 0;
    while (fIndex < fRun.size()) {
      fRun[fIndex]->Map();
      fCount = fRun[fIndex]->GetCount();
      if (fCount > 0)
        return;
      fRun[fIndex].reset();
      ++fIndex;
    }
  }

  TRun fRun;
  size_t fIndex = 0;
  int32_t fAt = 0;
  int32_t fCount = 0;
};

// Two runs merged into a sink, the first run's entry first on ties (which
// the entry order turns into a key violation anyway). The calling thread's
// time-out is checked every 1000 entries.
template <class TSink>
void MergeInto(const TqvStaticKeyBstarTreeIndexBulkBuilder& aBuilder, TRun aRun1, TRun aRun2, TSink&& aSink)
{
  TRunReader first(std::move(aRun1));
  TRunReader second(std::move(aRun2));
  for (uint32_t entries = 1;; ++entries) {
    if (entries % 1000 == 0)
      TimeoutCheck();
    const uint8_t* a = first.Current();
    const uint8_t* b = second.Current();
    if (!a && !b)
      return;
    if (b && (!a || aBuilder.CompareEntries(b, a) < 0)) {
      aSink(b);
      second.Advance();
    } else {
      aSink(a);
      first.Advance();
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tree builder

// Writes the tree bottom-up from entries in ascending order. The plan is
// made before the first entry: with TL target entries per leaf, the N keys
// go to ceil(N / TL) leaves, spread evenly (leaf j ends after
// floor((j + 1) N / leaves) keys). Each internal level over n nodes plans
// ceil(n / (TI + 1)) nodes, kept between ceil(n / (CI + 1)) and
// floor(n / (CI div 2 + 1)) so that every node but the root holds at least
// the separators a removal keeps (CI div 2), with the children spread
// evenly the same way. Only the current node of each level is held; a
// node is finished when its successor is allocated.
class TqvTreeBuilder : public TqvObject {
  QV_CLASS(TqvTreeBuilder)
 public:
  TqvTreeBuilder(TqvStaticKeyBstarTreeIndexBulkBuilder* aBuilder, TqvBaseTransaction* aTransaction, int64_t aTotal)
      : fEngine(aBuilder->GetTreeEngine()),
        fG(fEngine->GetGeometry()),
        fTransaction(aTransaction),
        fEntrySize(aBuilder->GetEntrySize()),
        fKeyLength(fEngine->GetKeyEngine()->GetKeyLength())
  {
    fHeader = fEngine->GetHeaderAccess(aTransaction, 0, 0, true, true);
    const int32_t ci = fG.InternalCapacity;
    const int32_t cl = fG.LeafCapacity;
    fTI = int32_t(0.8 * ci);
    if (fTI >= ci)
      fTI = ci - 1;
    if (fTI <= ci / 2)
      fTI = ci / 2 + 1;
    fTL = int32_t(0.8 * cl);
    if (fTL >= cl)
      fTL = cl - 1;
    if (fTL < cl / 2)
      fTL = cl / 2 + 1;
    fLeafStart = (cl - fTL) / 2;
    // Leaves, then the internal levels up to the root.
    TLevel leaves;
    leaves.Below = aTotal;
    leaves.Planned = (aTotal + fTL - 1) / fTL;
    fLevels.push_back(std::move(leaves));
    const int64_t minimum = fG.InternalMinimum();
    for (int64_t n = fLevels.back().Planned; n >= 2; n = fLevels.back().Planned) {
      int64_t b = (n + fTI) / (fTI + 1);
      b = std::max(b, (n + ci) / (ci + 1));
      b = std::min(b, n / (minimum + 1));
      TLevel level;
      level.Below = n;
      level.Planned = std::max<int64_t>(b, 1);
      fLevels.push_back(std::move(level));
    }
  }

  ~TqvTreeBuilder() override = default;

  // The next entry (a container entry) into the current leaf.
  void AddEntry(const uint8_t* aEntry)
  {
    TLevel& leaves = fLevels[0];
    if (leaves.Data && leaves.Filled == leaves.Holds) {
      const uint32_t closed = leaves.Number;
      TqvPinnedBlock old = std::move(leaves.Node);
      uint8_t* oldData = leaves.Data;
      StartNode(0);
      qvStoreInt32(oldData + qvBstarNextAt, int32_t(leaves.Number));
      qvStoreInt32(leaves.Data + qvBstarPrevAt, int32_t(closed));
      // The closed leaf's last entry separates it from the new one.
      const int32_t last = fLeafStart + qvLoadUInt16(oldData + qvBstarCountAt) - 1;
      PassUp(1, oldData + fG.LeafKeyAt(last), closed, leaves.Number);
    } else if (!leaves.Data) {
      StartNode(0);
    }
    platform::Assert(leaves.Filled < leaves.Holds);
    uint8_t* entry = leaves.Data + fG.LeafKeyAt(fLeafStart + int32_t(leaves.Filled));
    if (fG.RefKey) {
      std::memcpy(entry, aEntry, size_t(fKeyLength));
    } else {
      std::memcpy(entry, aEntry, size_t(fKeyLength));
      std::memset(entry + fKeyLength, 0, size_t(fG.KeySize - fKeyLength));
      qvStoreInt64(entry + fG.KeySize,
                   TqvStaticKeyBstarTreeIndexBulkBuilder::EntryRefNr(aEntry, fEntrySize));
    }
    ++leaves.Filled;
    qvStoreUInt16(leaves.Data + qvBstarCountAt, uint16_t(leaves.Filled));
    ++fKeys;
  }

  // Entries of RefNr keys (the key is the RefNr, 8 bytes, no RefNr beside
  // it in the leaf), in rising order: AddEntry's leaves, each filled in
  // one pass. The calling thread's time-out is checked before every
  // thousandth entry.
  void AddRefNrs(const std::vector<TqvRefNr>& aRefNrs)
  {
    platform::Assert(fG.RefKey && fKeyLength == 8);
    TLevel& leaves = fLevels[0];
    const size_t count = aRefNrs.size();
    size_t i = 0;
    while (i < count) {
      if ((i + 1) % 1000 == 0)
        TimeoutCheck();
      // The first entry of a leaf (and the one after a time-out check) goes
      // through AddEntry, which closes a full leaf and starts the next.
      uint8_t first[8];
      qvStoreInt64(first, aRefNrs[i]);
      AddEntry(first);
      ++i;
      // Up to the leaf's share, the next check or the last entry.
      size_t n = std::min<size_t>(size_t(leaves.Holds - leaves.Filled), count - i);
      n = std::min(n, 999 - i % 1000);
      uint8_t* at = leaves.Data + fG.LeafKeyAt(fLeafStart + int32_t(leaves.Filled));
      const size_t step = size_t(fG.LeafEntrySize);
      for (size_t k = 0; k < n; ++k, at += step)
        qvStoreInt64(at, aRefNrs[i + k]);
      i += n;
      leaves.Filled += int64_t(n);
      fKeys += int64_t(n);
      qvStoreUInt16(leaves.Data + qvBstarCountAt, uint16_t(leaves.Filled));
    }
  }

  // Every planned node and key must have been written; the top node
  // becomes the root.
  void Finish()
  {
    for (const TLevel& level : fLevels)
      platform::Assert(level.Started == level.Planned && level.Filled == Share(level));
    platform::Assert(fKeys == fLevels[0].Below && fKeys <= INT32_MAX);
    fHeader->SetRootBlock(int32_t(fLevels.back().Number));
    fHeader->SetKeyCount(int32_t(fKeys));
    for (TLevel& level : fLevels)
      level.Node.Release();
  }

  // After a failure: the nodes written so far are freed again and the
  // header is empty.
  void Discard()
  {
    for (TLevel& level : fLevels)
      level.Node.Release();
    TqvBlockAccess* access = fEngine->GetBlockAccess();
    for (uint32_t number : fWritten) {
      TqvPinnedBlock block = access->GetBlock(fTransaction, number, true, 0);
      fHeader->GetFileHeader()->FreeBlock(fTransaction, block);
    }
    fWritten.clear();
    fHeader->SetRootBlock(-1);
    fHeader->SetBlockCount(0);
    fHeader->SetKeyCount(0);
  }

  int32_t GetTargetLeaf() const noexcept { return fTL; }
  int32_t GetTargetInternal() const noexcept { return fTI; }

 private:
  struct TLevel {
    TqvPinnedBlock Node;
    uint8_t* Data = nullptr;
    uint32_t Number = 0;
    int64_t Below = 0;    // entries (leaves) or nodes of the level below
    int64_t Planned = 0;  // nodes of the level
    int64_t Started = 0;  // nodes started so far
    int64_t Filled = 0;   // entries (leaves) or children in the current node
    int64_t Holds = 0;    // Share of the current node, set when it starts
  };

  // What the level's current node is to hold: entries of a leaf, children
  // of an internal node.
  static int64_t Share(const TLevel& aLevel) noexcept
  {
    const int64_t j = aLevel.Started - 1;
    return (j + 1) * aLevel.Below / aLevel.Planned - j * aLevel.Below / aLevel.Planned;
  }

  void StartNode(size_t aLevel)
  {
    TLevel& level = fLevels[aLevel];
    platform::Assert(level.Started < level.Planned);
    TqvPinnedBlock block = fEngine->NewNode(fTransaction, *fHeader, aLevel == 0 ? qvBstarLeaf : qvBstarInternal);
    fWritten.push_back(block.BlockNumber());
    level.Number = block.BlockNumber();
    level.Data = block.Data();
    level.Node = std::move(block);
    level.Filled = 0;
    ++level.Started;
    level.Holds = Share(level);
    if (aLevel == 0)
      qvStoreUInt16(level.Data + qvBstarWindowAt, uint16_t(fLeafStart));
  }

  // A separator (the first S bytes of aEntry) between the nodes aLeft and
  // aRight of the level below goes into level aLevel.
  void PassUp(size_t aLevel, const uint8_t* aEntry, uint32_t aLeft, uint32_t aRight)
  {
    platform::Assert(aLevel < fLevels.size());
    TLevel& level = fLevels[aLevel];
    if (level.Data && level.Filled == level.Holds) {
      platform::Assert(qvLoadUInt32(level.Data + fG.ChildAt(int32_t(level.Filled) - 1)) == aLeft);
      const uint32_t closed = level.Number;
      TqvPinnedBlock old = std::move(level.Node);
      StartNode(aLevel);
      qvStoreUInt32(level.Data + fG.ChildAt(0), aRight);
      level.Filled = 1;
      PassUp(aLevel + 1, aEntry, closed, level.Number);
      return;
    }
    if (!level.Data) {
      StartNode(aLevel);
      qvStoreUInt32(level.Data + fG.ChildAt(0), aLeft);
      level.Filled = 1;
    }
    platform::Assert(qvLoadUInt32(level.Data + fG.ChildAt(int32_t(level.Filled) - 1)) == aLeft);
    const int32_t count = int32_t(level.Filled) - 1;
    std::memcpy(level.Data + fG.SeparatorAt(count), aEntry, size_t(fG.SeparatorSize));
    qvStoreUInt32(level.Data + fG.ChildAt(count + 1), aRight);
    qvStoreUInt16(level.Data + qvBstarCountAt, uint16_t(count + 1));
    ++level.Filled;
  }

  TqvStaticKeyBstarTreeIndexEngine* fEngine;
  const TqvBstarTreeGeometry& fG;
  TqvBaseTransaction* fTransaction;
  int32_t fEntrySize;
  int32_t fKeyLength;
  TqvIndexHeaderAccessPtr fHeader;
  int32_t fTI = 0;
  int32_t fTL = 0;
  int32_t fLeafStart = 0;
  std::vector<TLevel> fLevels;
  std::vector<uint32_t> fWritten;
  int64_t fKeys = 0;
};

namespace {

// Builds a tree of aTotal entries that aFill hands to the builder, then
// finishes it; on a failure the nodes written so far are freed again.
template <class TFill>
void BuildTree(TqvStaticKeyBstarTreeIndexBulkBuilder* aBuilder, TqvBaseTransaction* aTransaction, int64_t aTotal,
               const TFill& aFill)
{
  TqvTreeBuilder tree(aBuilder, aTransaction, aTotal);
  try {
    aFill(tree);
    tree.Finish();
  } catch (...) {
    try {
      tree.Discard();
    } catch (...) {
      // The nodes cannot be freed: the transaction must not commit them.
      aTransaction->MarkCorrupted();
    }
    throw;
  }
}

}  // namespace

QV_IMPLEMENT_CLASS(TqvTreeBuilder, TqvObject)

// ---------------------------------------------------------------------------
// TqvStaticKeyBstarTreeIndexBulkBuilder

QV_IMPLEMENT_CLASS_META(TqvStaticKeyBstarTreeIndexBulkBuilder, TqvBaseIndexBulkBuilder, TqvIndexBulkBuilderClass,
                        &TqvStaticKeyBstarTreeIndexBulkBuilder::Create)

TqvStaticKeyBstarTreeIndexBulkBuilder::TqvStaticKeyBstarTreeIndexBulkBuilder(TqvBaseTransaction* aTransaction,
                                                                             TqvBaseIndexEngine* aIndexEngine)
    : TqvBaseIndexBulkBuilder(aTransaction, aIndexEngine),
      fBufferManager(aTransaction->GetBufferManager()),
      fTreeEngine(platform::As<TqvStaticKeyBstarTreeIndexEngine>(aIndexEngine)),
      fKeys(aIndexEngine->GetKeyEngine()),
      fEntrySize((fKeys->GetKeyLength() + 23) & ~15),
      fEntriesPerContainer(qvImageSize(qvScratchAreaSizeIndex) / fEntrySize),
      fAllowDuplicates(aIndexEngine->GetAllowDuplicates()),
      fUniqueExceptNull(aIndexEngine->GetUniqueExceptNull()),
      fDirect(&fKeys->ClassType() == &TqvRefKeyEngine::ClassInfo && fKeys->GetKeyLength() == 8),
      fKeysFiltered(fKeys->HasKeyFilter())
{
  platform::Assert(fTreeEngine != nullptr);
  aIndexEngine->BeginRebuild(aTransaction);
  fMarked = true;
}

TqvStaticKeyBstarTreeIndexBulkBuilder::~TqvStaticKeyBstarTreeIndexBulkBuilder()
{
  // An unfinished build leaves the mark in place.
  if (fMarked)
    GetIndexEngine()->EndRebuild(nullptr, false);
}

TqvBaseIndexBulkBuilder* TqvStaticKeyBstarTreeIndexBulkBuilder::Create(TqvBaseTransaction* aTransaction,
                                                                       TqvBaseIndexEngine* aIndexEngine)
{
  return new TqvStaticKeyBstarTreeIndexBulkBuilder(aTransaction, aIndexEngine);
}

TqvRefNr TqvStaticKeyBstarTreeIndexBulkBuilder::EntryRefNr(const uint8_t* aEntry, int32_t aEntrySize) noexcept
{
  return qvLoadInt64(aEntry + aEntrySize - 8);
}

void TqvStaticKeyBstarTreeIndexBulkBuilder::Violation(const uint8_t* aEntry) const
{
  GetIndexEngine()->KeyViolation(kvInsert, aEntry, EntryRefNr(aEntry, fEntrySize));
  throw EqvBaseBulkBuilder(qvErrKeyViol);
}

int32_t TqvStaticKeyBstarTreeIndexBulkBuilder::CompareEntries(const uint8_t* aEntry1, const uint8_t* aEntry2) const
{
  if (aEntry1 == aEntry2)
    return 0;
  const int32_t order = fKeys->CompareKeysFull(aEntry1, aEntry2);
  if (order != 0)
    return order;
  if (!fAllowDuplicates || (fUniqueExceptNull && !fKeys->KeyHasNull(aEntry1) && !fKeys->KeyHasNull(aEntry2)))
    Violation(aEntry2);
  const TqvRefNr refNr1 = EntryRefNr(aEntry1, fEntrySize);
  const TqvRefNr refNr2 = EntryRefNr(aEntry2, fEntrySize);
  if (refNr1 == refNr2)
    Violation(aEntry2);
  return refNr1 < refNr2 ? -1 : 1;
}

TqvKeyContainer& TqvStaticKeyBstarTreeIndexBulkBuilder::Current()
{
  if (!fContainers.empty() && fContainers.back()->IsFull())
    fContainers.back()->Close();
  if (fContainers.empty() || fContainers.back()->IsFull())
    fContainers.push_back(TContainerPtr(TqvKeyContainer::ClassInfo.Create(this)));
  return *fContainers.back();
}

TqvErrorCode TqvStaticKeyBstarTreeIndexBulkBuilder::MakeEntry(uint8_t* aEntry, const uint8_t* aRecord,
                                                              TqvRefNr aRefNr) const
{
  std::memset(aEntry, 0, size_t(fEntrySize));
  const TqvErrorCode code = fKeys->BuildKey(aRecord, aEntry, aRefNr, false);
  if (code == 0)
    qvStoreInt64(aEntry + fEntrySize - 8, aRefNr);
  return code;
}

TqvErrorCode TqvStaticKeyBstarTreeIndexBulkBuilder::Add(TqvRefNr aRefNr, const uint8_t* aRecord)
{
  if (fDirect) {
    if ((fDirectRefNrs.empty() || aRefNr > fDirectRefNrs.back()) &&
        fDirectRefNrs.size() < size_t(kDirectEntries)) {
      if (fKeysFiltered) {
        uint8_t key[8];
        const TqvErrorCode code = fKeys->BuildKey(aRecord, key, aRefNr, false);
        if (code != 0)
          return code == qvKeyNotInIndex ? 0 : code;
      }
      if (fDirectRefNrs.empty())
        fDirectRefNrs.reserve(128);
      fDirectRefNrs.push_back(aRefNr);
      ++fTotal;
      return 0;
    }
    SpillDirect();
  }
  TqvKeyContainer& container = Current();
  const TqvErrorCode code = MakeEntry(container.NextEntry(), aRecord, aRefNr);
  if (code != 0)
    return code == qvKeyNotInIndex ? 0 : code;
  container.Commit();
  ++fTotal;
  return 0;
}

TqvErrorCode TqvStaticKeyBstarTreeIndexBulkBuilder::AddRecord(TqvRefNr aRefNr, const uint8_t* aRecord,
                                                              TqvBaseTransaction*)
{
  return Add(aRefNr, aRecord);
}

TqvErrorCode TqvStaticKeyBstarTreeIndexBulkBuilder::AddRecords(const TqvRefNr* aRefNrs,
                                                               const uint8_t* const* aRecords, size_t aCount,
                                                               TqvBaseTransaction*)
{
  size_t i = 0;
  if (fDirect && !fKeysFiltered) {
    // The rising RefNrs at the start of the batch are taken as they are.
    const size_t room = size_t(kDirectEntries) - fDirectRefNrs.size();
    while (i < aCount && i < room &&
           (i > 0 ? aRefNrs[i] > aRefNrs[i - 1] : fDirectRefNrs.empty() || aRefNrs[0] > fDirectRefNrs.back()))
      ++i;
    fDirectRefNrs.insert(fDirectRefNrs.end(), aRefNrs, aRefNrs + i);
    fTotal += int64_t(i);
  }
  for (; i < aCount; ++i)
    if (const TqvErrorCode code = Add(aRefNrs[i], aRecords[i]))
      return code;
  return 0;
}

bool TqvStaticKeyBstarTreeIndexBulkBuilder::RunBefore(const TRun& aRun1, const TRun& aRun2) const
{
  if (aRun1.size() != aRun2.size())
    return aRun1.size() > aRun2.size();
  return CompareEntries(aRun1.front()->First(), aRun2.front()->First()) < 0;
}

void TqvStaticKeyBstarTreeIndexBulkBuilder::InsertRun(std::vector<TRun>& aRuns, TRun aRun) const
{
  auto at = aRuns.begin();
  while (at != aRuns.end() && RunBefore(*at, aRun))
    ++at;
  aRuns.insert(at, std::move(aRun));
}

std::vector<TqvStaticKeyBstarTreeIndexBulkBuilder::TRun> TqvStaticKeyBstarTreeIndexBulkBuilder::FormRuns()
{
  std::sort(fContainers.begin(), fContainers.end(), [this](const TContainerPtr& aA, const TContainerPtr& aB) {
    return CompareEntries(aA->First(), aB->First()) < 0;
  });
  std::vector<TRun> runs;
  std::vector<TContainerPtr> waiting = std::move(fContainers);
  fContainers.clear();
  while (!waiting.empty()) {
    TRun run;
    std::vector<TContainerPtr> later;
    for (TContainerPtr& container : waiting) {
      if (run.empty() || CompareEntries(container->First(), run.back()->Last()) >= 0)
        run.push_back(std::move(container));
      else
        later.push_back(std::move(container));
    }
    runs.push_back(std::move(run));
    waiting = std::move(later);
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [this](const TRun& aA, const TRun& aB) { return RunBefore(aA, aB); });
  return runs;
}

TqvStaticKeyBstarTreeIndexBulkBuilder::TRun TqvStaticKeyBstarTreeIndexBulkBuilder::MergeRuns(TRun aRun1, TRun aRun2)
{
  TRun output;
  MergeInto(*this, std::move(aRun1), std::move(aRun2), [&](const uint8_t* aEntry) {
    if (output.empty() || output.back()->IsFull()) {
      if (!output.empty())
        output.back()->Close();
      output.push_back(TContainerPtr(TqvPreSortedKeyContainer::ClassInfo.Create(this)));
    }
    output.back()->AddEntry(aEntry);
  });
  if (!output.empty())
    output.back()->Close();
  ++fMergeCount;
  return output;
}

void TqvStaticKeyBstarTreeIndexBulkBuilder::WriteTree(TqvBaseTransaction* aTransaction, std::vector<TRun> aRuns,
                                                      int64_t aTotal)
{
  BuildTree(this, aTransaction, aTotal, [&](TqvTreeBuilder& aTree) {
    TRun first = std::move(aRuns[0]);
    TRun second = aRuns.size() > 1 ? std::move(aRuns[1]) : TRun();
    aRuns.clear();
    MergeInto(*this, std::move(first), std::move(second), [&](const uint8_t* aEntry) { aTree.AddEntry(aEntry); });
  });
}

void TqvStaticKeyBstarTreeIndexBulkBuilder::SpillDirect()
{
  fDirect = false;
  const std::vector<TqvRefNr> refNrs = std::move(fDirectRefNrs);
  fDirectRefNrs.clear();
  // Each entry as MakeEntry makes it: the key (the RefNr), blank up to the
  // entry's RefNr, then the RefNr.
  for (const TqvRefNr refNr : refNrs) {
    TqvKeyContainer& container = Current();
    uint8_t* entry = container.NextEntry();
    std::memset(entry, 0, size_t(fEntrySize));
    qvStoreInt64(entry, refNr);
    qvStoreInt64(entry + fEntrySize - 8, refNr);
    container.Commit();
  }
}

void TqvStaticKeyBstarTreeIndexBulkBuilder::WriteDirect(TqvBaseTransaction* aTransaction)
{
  BuildTree(this, aTransaction, fTotal, [&](TqvTreeBuilder& aTree) { aTree.AddRefNrs(fDirectRefNrs); });
  fDirectRefNrs = {};
}

TqvErrorCode TqvStaticKeyBstarTreeIndexBulkBuilder::Finish(TqvBaseTransaction* aTransaction)
{
  fContainerCount = 0;
  fRunCount = 0;
  fMergeCount = 0;
  if (fDirect && !fDirectRefNrs.empty()) {
    platform::Assert(fContainers.empty());
    WriteDirect(aTransaction);
  }
  if (!fContainers.empty()) {
    fContainers.back()->Close();
    if (fContainers.back()->GetCount() == 0)
      fContainers.pop_back();
  }
  fContainerCount = int32_t(fContainers.size());
  if (!fContainers.empty()) {
    std::vector<TRun> runs = FormRuns();
    fRunCount = int32_t(runs.size());
    while (runs.size() > 2) {
      TRun last = std::move(runs.back());
      runs.pop_back();
      TRun before = std::move(runs.back());
      runs.pop_back();
      InsertRun(runs, MergeRuns(std::move(before), std::move(last)));
    }
    WriteTree(aTransaction, std::move(runs), fTotal);
  }
  fMarked = false;
  GetIndexEngine()->EndRebuild(aTransaction, true);
  return 0;
}

// ---------------------------------------------------------------------------
// Unit

void qvseBstarTreeBulkBuilderInitialize()
{
  TqvStaticKeyBstarTreeIndexEngine::SetBulkBuilderClass(&TqvStaticKeyBstarTreeIndexBulkBuilder::ClassInfo);
}

void qvseBstarTreeBulkBuilderFinalize()
{
  TqvStaticKeyBstarTreeIndexEngine::SetBulkBuilderClass(nullptr);
}

}  // namespace quill
