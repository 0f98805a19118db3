#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <unordered_set>
#include <utility>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrTransaction.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvStaticKeyBstarTreeIndexPath, TqvBaseIndexPath, TqvIndexPathClass,
                        &TqvStaticKeyBstarTreeIndexPath::Create)
QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvStaticKeyBstarTreeIndexEngine, TqvBaseIndexEngine, TqvIndexEngineClass,
                              &TqvStaticKeyBstarTreeIndexEngine::Create,
                              &TqvStaticKeyBstarTreeIndexEngine::AdjustDictionary)

namespace {

int32_t StoredKeySize(int32_t aKeyLength)
{
  return aKeyLength > 32 ? (aKeyLength + 3) & ~3 : aKeyLength;
}

// How a search compares a key (and RefNr) with an entry.
enum TCompare : uint8_t {
  cmKey,        // CompareKeysFull
  cmKeyRefNr,   // CompareKeysFull, equal keys by RefNr
  cmNullAware,  // equal keys without a NULL are equal, others by RefNr
  cmPartial,    // CompareKeys with the header access's field count and partial length
};

// One level of a descent: the node, the child (or slot) followed, and the
// node's window.
struct TLevel {
  uint32_t Block = 0;
  int32_t Position = 0;
  int32_t Start = 0;
  int32_t Count = 0;
};

int32_t BstarCompareRefNrs(TqvRefNr aA, TqvRefNr aB) noexcept
{
  return aA < aB ? -1 : (aA > aB ? 1 : 0);
}

uint16_t Start(const uint8_t* aNode) noexcept
{
  return qvLoadUInt16(aNode + qvBstarWindowAt);
}

uint16_t Count(const uint8_t* aNode) noexcept
{
  return qvLoadUInt16(aNode + qvBstarCountAt);
}

void SetStart(uint8_t* aNode, int32_t aValue) noexcept
{
  qvStoreUInt16(aNode + qvBstarWindowAt, uint16_t(aValue));
}

void SetCount(uint8_t* aNode, int32_t aValue) noexcept
{
  qvStoreUInt16(aNode + qvBstarCountAt, uint16_t(aValue));
}

int32_t Prev(const uint8_t* aNode) noexcept
{
  return qvLoadInt32(aNode + qvBstarPrevAt);
}

int32_t Next(const uint8_t* aNode) noexcept
{
  return qvLoadInt32(aNode + qvBstarNextAt);
}

void SetPrev(uint8_t* aNode, int32_t aValue) noexcept
{
  qvStoreInt32(aNode + qvBstarPrevAt, aValue);
}

void SetNext(uint8_t* aNode, int32_t aValue) noexcept
{
  qvStoreInt32(aNode + qvBstarNextAt, aValue);
}

int64_t Stamp(const uint8_t* aNode) noexcept
{
  return qvLoadInt64(aNode + qvBstarStampAt);
}

int64_t BlockLSN(const uint8_t* aNode) noexcept
{
  return qvLoadInt64(aNode + 8);
}

// A leaf entry: the key, blank up to the stored key size, then the RefNr
// unless the key is the RefNr itself.
void StoreLeafEntry(const TqvBstarTreeGeometry& aGeometry, TqvBaseKeyEngine* aKeys, uint8_t* aNode, int32_t aSlot,
                    const uint8_t* aKey, TqvRefNr aRefNr)
{
  uint8_t* entry = aNode + aGeometry.LeafKeyAt(aSlot);
  aKeys->CopyKey(aKey, entry);
  const int32_t length = aKeys->GetKeyLength();
  if (aGeometry.KeySize > length)
    std::memset(entry + length, 0, size_t(aGeometry.KeySize - length));
  if (!aGeometry.RefKey)
    qvStoreInt64(entry + aGeometry.KeySize, aRefNr);
}

// The high half of a new node's change stamp: a random number, and the low
// bits of the creating transaction's LSN.
uint32_t NewStampHigh(int64_t aLSN)
{
  thread_local std::minstd_rand random{std::random_device{}()};
  const uint32_t number = uint32_t(random() % 65535u);
  return (number << 16) + uint32_t(aLSN & 0xFFFF);
}

TqvBaseFilterEngine* ActiveFilter(TqvBaseFilterEngine* aFilter)
{
  return aFilter && aFilter->AnyActive() ? aFilter : nullptr;
}

// The first slot of a leaf between aLo and aHi whose entry does not lie
// below aKey (aAbove: lies above it), aHi when none; a key of the integer
// layout aLayout (of width sizeof(T)) compared whole: NULL first or last
// by the layout, then the value, as the searches order them.
template <class T>
int32_t IntegerFirstNotBelow(const TqvIntegerKeyLayout& aLayout, const TqvBstarTreeGeometry& aGeometry,
                             const uint8_t* aNode, const uint8_t* aKey, int32_t aLo, int32_t aHi, bool aAbove)
{
  const bool keyNull = aLayout.NullMask != 0 && (aKey[aLayout.NullByte] & aLayout.NullMask) != 0;
  T value;
  std::memcpy(&value, aKey + aLayout.At, sizeof value);
  while (aLo < aHi) {
    const int32_t mid = int32_t((uint32_t(aLo) + uint32_t(aHi)) >> 1);
    const uint8_t* entry = aNode + aGeometry.LeafKeyAt(mid);
    const bool entryNull = aLayout.NullMask != 0 && (entry[aLayout.NullByte] & aLayout.NullMask) != 0;
    int32_t order;
    if (keyNull || entryNull) {
      order = keyNull ? (entryNull ? 0 : -aLayout.NullOrder) : aLayout.NullOrder;
    } else {
      T other;
      std::memcpy(&other, entry + aLayout.At, sizeof other);
      order = value < other ? -1 : (value > other ? 1 : 0);
    }
    if (order > 0 || (aAbove && order == 0))
      aLo = mid + 1;
    else
      aHi = mid;
  }
  return aLo;
}

int32_t IntegerFirstNotBelow(const TqvIntegerKeyLayout& aLayout, const TqvBstarTreeGeometry& aGeometry,
                             const uint8_t* aNode, const uint8_t* aKey, int32_t aLo, int32_t aHi, bool aAbove)
{
  return aLayout.Width == 8 ? IntegerFirstNotBelow<int64_t>(aLayout, aGeometry, aNode, aKey, aLo, aHi, aAbove)
                            : IntegerFirstNotBelow<int32_t>(aLayout, aGeometry, aNode, aKey, aLo, aHi, aAbove);
}

// IntegerFirstNotBelow for a slot expected close after aLo: the steps from
// aLo double until one passes the slot, then the last step is halved. A
// few entries on costs a few comparisons, whatever the leaf holds. With
// aCheckBefore the entry before aLo must lie below aKey too, else -1
// comes back at once (the caller searches the whole leaf then).
template <class T>
int32_t IntegerFirstNotBelowNear(const TqvIntegerKeyLayout& aLayout, const TqvBstarTreeGeometry& aGeometry,
                                 const uint8_t* aNode, const uint8_t* aKey, int32_t aLo, int32_t aHi, bool aAbove,
                                 bool aCheckBefore)
{
  const bool keyNull = aLayout.NullMask != 0 && (aKey[aLayout.NullByte] & aLayout.NullMask) != 0;
  T value;
  std::memcpy(&value, aKey + aLayout.At, sizeof value);
  // Whether the entry in aSlot lies below the key (aAbove: or equals it).
  const auto below = [&](int32_t aSlot) {
    const uint8_t* entry = aNode + aGeometry.LeafKeyAt(aSlot);
    const bool entryNull = aLayout.NullMask != 0 && (entry[aLayout.NullByte] & aLayout.NullMask) != 0;
    int32_t order;
    if (keyNull || entryNull) {
      order = keyNull ? (entryNull ? 0 : -aLayout.NullOrder) : aLayout.NullOrder;
    } else {
      T other;
      std::memcpy(&other, entry + aLayout.At, sizeof other);
      order = value < other ? -1 : (value > other ? 1 : 0);
    }
    return order > 0 || (aAbove && order == 0);
  };
  if (aCheckBefore && !below(aLo - 1))
    return -1;
  int32_t step = 1;
  while (aLo + step <= aHi && below(aLo + step - 1)) {
    aLo += step;
    step *= 2;
  }
  int32_t hi = std::min(aLo + step - 1, aHi);
  while (aLo < hi) {
    const int32_t mid = int32_t((uint32_t(aLo) + uint32_t(hi)) >> 1);
    if (below(mid))
      aLo = mid + 1;
    else
      hi = mid;
  }
  return aLo;
}

int32_t IntegerFirstNotBelowNear(const TqvIntegerKeyLayout& aLayout, const TqvBstarTreeGeometry& aGeometry,
                                 const uint8_t* aNode, const uint8_t* aKey, int32_t aLo, int32_t aHi, bool aAbove,
                                 bool aCheckBefore)
{
  return aLayout.Width == 8
             ? IntegerFirstNotBelowNear<int64_t>(aLayout, aGeometry, aNode, aKey, aLo, aHi, aAbove, aCheckBefore)
             : IntegerFirstNotBelowNear<int32_t>(aLayout, aGeometry, aNode, aKey, aLo, aHi, aAbove, aCheckBefore);
}

// Frees a key buffer of a key engine on scope exit.
class TKey {
 public:
  explicit TKey(TqvBaseKeyEngine* aEngine) : fEngine(aEngine), fKey(aEngine->AllocKey()) {}
  ~TKey() { fEngine->FreeKey(fKey); }
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  uint8_t* Get() const noexcept { return fKey; }

 private:
  TqvBaseKeyEngine* fEngine;
  uint8_t* fKey;
};

// Raises the transaction's lock count while it lives.
class TLockCount {
 public:
  explicit TLockCount(TqvBaseTransaction* aTransaction) : fTransaction(aTransaction)
  {
    if (fTransaction)
      fTransaction->IncLockCount();
  }
  ~TLockCount()
  {
    if (fTransaction)
      fTransaction->DecLockCount();
  }
  TLockCount(const TLockCount&) = delete;
  TLockCount& operator=(const TLockCount&) = delete;

 private:
  TqvBaseTransaction* fTransaction;
};

}  // namespace

TqvBstarTreeGeometry qvBstarTreeGeometry(int32_t aUsableBlockSize, int32_t aKeyLength, bool aSeparatorRefNr,
                                         bool aRefKey)
{
  TqvBstarTreeGeometry g;
  g.RefKey = aRefKey;
  g.SeparatorRefNr = aSeparatorRefNr && !aRefKey;
  g.KeySize = StoredKeySize(aKeyLength);
  g.LeafEntrySize = aRefKey ? g.KeySize : g.KeySize + 8;
  g.LeafCapacity = g.LeafEntrySize > 0 ? std::max(0, (aUsableBlockSize - qvBstarEntriesAt) / g.LeafEntrySize) : 0;
  g.SeparatorSize = g.SeparatorRefNr ? g.KeySize + 8 : g.KeySize;
  g.InternalEntrySize = g.SeparatorSize + 4;
  g.InternalCapacity = std::max(0, (aUsableBlockSize - qvBstarEntriesAt - 4) / g.InternalEntrySize);
  return g;
}

int32_t qvBstarTreeNeededUsable(int32_t aKeyLength, bool aSeparatorRefNr, bool aRefKey)
{
  const int32_t k = StoredKeySize(aKeyLength);
  const int32_t f = aSeparatorRefNr && !aRefKey ? 1 : 0;
  const int32_t r = aRefKey ? 0 : 1;
  return std::max(44 + 4 * (k + 4 + 8 * f), 40 + 3 * (k + 8 * r));
}

// ---------------------------------------------------------------------------
// TqvStaticKeyBstarTreeIndexPath

TqvBaseIndexPath* TqvStaticKeyBstarTreeIndexPath::Create(TqvBaseIndexEngine* aIndexEngine)
{
  return new TqvStaticKeyBstarTreeIndexPath(aIndexEngine);
}

void TqvStaticKeyBstarTreeIndexPath::Assign(platform::TPersistent* aSource)
{
  // The usual source, a path of this class on the same index (a cursor
  // keeping its position around a write): every field is overwritten, so
  // neither the class checks nor the clearing first are needed.
  if (aSource && aSource != this && &aSource->ClassType() == &ClassInfo) {
    auto* source = static_cast<TqvStaticKeyBstarTreeIndexPath*>(aSource);
    if (source->GetIndexEngine() == GetIndexEngine()) {
      CopyBaseFrom(*source);
      SetLeaf(source->fLeafBlock, source->fSlot, source->fStamp, source->fLSN);
      return;
    }
  }
  TqvBaseIndexPath::Assign(aSource);
  auto* source = platform::As<TqvStaticKeyBstarTreeIndexPath>(aSource);
  if (source && source != this && source->GetIndexEngine() == GetIndexEngine())
    SetLeaf(source->fLeafBlock, source->fSlot, source->fStamp, source->fLSN);
}

TqvBstarLevelCopies* TqvStaticKeyBstarTreeIndexPath::LevelsFor(const TKnownRoot& aView)
{
  if (aView.ViewStamp == 0)
    return nullptr;
  if (!(fLevelsView == aView)) {
    fLevelsView = aView;
    fLevelsSearches = 0;
    if (fLevels)
      fLevels->Clear();
  }
  if (fLevelsSearches < 2 && ++fLevelsSearches < 2)
    return nullptr;
  if (!fLevels) {
    try {
      fLevels = std::make_unique<TqvBstarLevelCopies>();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return fLevels.get();
}

void TqvStaticKeyBstarTreeIndexPath::Clear()
{
  TqvBaseIndexPath::Clear();
  SetLeaf(0, 0, 0, 0);
}

namespace {

// The header of a search that knows the index's root already: it answers
// the root and the search limits; the index's counts and marks it does not
// hold, and nothing may change through it.
class TKnownRootHeader final : public TqvBaseIndexHeaderAccess {
 public:
  TKnownRootHeader(int32_t aRoot, int32_t aFieldCount, int32_t aPartialLength, TqvBaseIndexEngine* aEngine)
      : TqvBaseIndexHeaderAccess(nullptr, aFieldCount, aPartialLength, false, false, aEngine), fRoot(aRoot)
  {
  }

  int32_t GetRootBlock() override { return fRoot; }
  void SetRootBlock(int32_t) override { platform::AssertionFailure(); }
  int32_t GetBlockCount() override { platform::AssertionFailure(); }
  void SetBlockCount(int32_t) override { platform::AssertionFailure(); }
  int32_t GetKeyCount() override { platform::AssertionFailure(); }
  void SetKeyCount(int32_t) override { platform::AssertionFailure(); }
  int64_t GetHeaderLSN() override { platform::AssertionFailure(); }
  bool GetRebuildNeeded() override { return false; }
  void SetRebuildNeeded(bool) override { platform::AssertionFailure(); }

 private:
  int32_t fRoot;
};

}  // namespace

// ---------------------------------------------------------------------------
// The nodes one operation fetched for writing, held until it ends. Most
// operations change one or two, which are kept without a heap allocation.

class TqvWrittenNodes {
 public:
  template <class F>
  const TqvPinnedBlock* FindIf(F&& aMatch) const
  {
    for (size_t i = 0; i < fCount; ++i)
      if (aMatch(fFirst[i]))
        return &fFirst[i];
    for (const TqvPinnedBlock& block : fMore)
      if (aMatch(block))
        return &block;
    return nullptr;
  }
  uint8_t* Find(uint32_t aNumber) const noexcept
  {
    const TqvPinnedBlock* block =
        FindIf([aNumber](const TqvPinnedBlock& aBlock) { return aBlock.BlockNumber() == aNumber; });
    return block ? block->Data() : nullptr;
  }
  void Add(TqvPinnedBlock&& aBlock)
  {
    if (fCount < fFirst.size())
      fFirst[fCount++] = std::move(aBlock);
    else
      fMore.push_back(std::move(aBlock));
  }
  // Takes the node out (empty when it is not held).
  TqvPinnedBlock Take(uint32_t aNumber) noexcept
  {
    TqvPinnedBlock taken;
    for (size_t i = 0; i < fCount; ++i)
      if (fFirst[i].BlockNumber() == aNumber) {
        taken = std::move(fFirst[i]);
        for (size_t j = i + 1; j < fCount; ++j)
          fFirst[j - 1] = std::move(fFirst[j]);
        --fCount;
        if (!fMore.empty()) {
          fFirst[fCount++] = std::move(fMore.front());
          fMore.erase(fMore.begin());
        }
        return taken;
      }
    auto it = std::find_if(fMore.begin(), fMore.end(),
                           [aNumber](const TqvPinnedBlock& aBlock) { return aBlock.BlockNumber() == aNumber; });
    if (it != fMore.end()) {
      taken = std::move(*it);
      fMore.erase(it);
    }
    return taken;
  }

 private:
  std::array<TqvPinnedBlock, 4> fFirst;
  size_t fCount = 0;
  std::vector<TqvPinnedBlock> fMore;
};

// ---------------------------------------------------------------------------
// The work of one operation: the transaction, the index header, the nodes
// fetched for writing (held until the operation ends) and the leaf the
// navigation stands in.

using TPath = TqvStaticKeyBstarTreeIndexPath;

class TqvBstarTreeWork {
 public:
  TqvBstarTreeWork(TqvStaticKeyBstarTreeIndexEngine& aEngine, TqvBaseTransaction* aTransaction,
                   TqvBaseIndexHeaderAccess& aHeader)
      : E(aEngine),
        G(aEngine.fGeometry),
        Keys(aEngine.GetKeyEngine()),
        Tx(aTransaction),
        H(aHeader),
        Access(aEngine.GetBlockAccess()),
        fIntegerWidth(aEngine.fIntegerKey.Width),
        fIntegerAt(aEngine.fIntegerKey.At),
        fNullByte(aEngine.fIntegerKey.NullByte),
        fNullMask(aEngine.fIntegerKey.NullMask),
        fNullOrder(aEngine.fIntegerKey.NullOrder),
        fRising(aEngine.fIntegerKey.NullMask == 0 && !aEngine.GetAllowDuplicates() &&
                !aEngine.GetUniqueExceptNull()),
        fTextKey(aEngine.fTextKey)
  {
  }

  bool Changed() const noexcept { return fChanged; }
  // Whether QuickSync took the path's leaf from the caller's hold: the
  // search that kept it there asked for the lines a removal from it moves.
  bool LeafFromHold() const noexcept { return fLeafFromHold; }

  // The root's number, read from the header once per operation: the work
  // is the only writer of the index's entry while it runs, and every root
  // change goes through SetRoot.
  int32_t Root()
  {
    if (!fRootKnown) {
      fRoot = H.GetRootBlock();
      fRootKnown = true;
    }
    return fRoot;
  }
  // The root as the caller read it from the header in this operation.
  void KnowRoot(int32_t aRoot) noexcept
  {
    fRoot = aRoot;
    fRootKnown = true;
  }
  void SetRoot(int32_t aRoot)
  {
    E.CountStructureChange();
    H.SetRootBlock(aRoot);
    fRoot = aRoot;
    fRootKnown = true;
  }

  // ---- Nodes

  struct TNode {
    TqvPinnedBlock Pin;
    uint8_t* Data = nullptr;
    uint32_t Number = 0;
  };

  [[noreturn]] void Damaged(uint32_t aBlock) const
  {
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrIndexCorrupt, u"Index block is damaged [%s, block %d]",
                                                    {Access->GetFileName(), int64_t(int32_t(aBlock))});
  }

  // A node's type and window must fit the index (aType 0: either type).
  void Check(const uint8_t* aData, uint32_t aNumber, uint8_t aType) const
  {
    const uint8_t type = aData[qvBstarTypeAt];
    if ((type != qvBstarLeaf && type != qvBstarInternal) || (aType != 0 && type != aType))
      Damaged(aNumber);
    const int32_t start = Start(aData);
    const int32_t count = Count(aData);
    if (type == qvBstarLeaf ? start + count > G.LeafCapacity : (start != 0 || count > G.InternalCapacity))
      Damaged(aNumber);
  }

  uint8_t* FindWritten(uint32_t aNumber) const noexcept { return fWrites.Find(aNumber); }

  TNode Read(uint32_t aNumber, uint8_t aType)
  {
    TNode node;
    node.Number = aNumber;
    if (uint8_t* data = FindWritten(aNumber)) {
      node.Data = data;
    } else if (fKeeping && FromKept(aNumber, node.Pin)) {
      node.Data = node.Pin.Data();
    } else {
      node.Pin = qvReadIndexBlock(Access, Tx, aNumber, false, 0);
      node.Data = node.Pin.Data();
      if (fKeeping && int64_t(aNumber) == int64_t(Root()))
        fKeptRoot.Keep(node.Pin.Share(), Tx, fKeptStamp);
    }
    Check(node.Data, aNumber, aType);
    return node;
  }

  // ---- Nodes kept from one walk to the next (TqvIndexProbeHold)

  // The walk starts from the hold's root and leaf, read after aStamp, and
  // keeps the root it fetches; the hold's spare leaves serve it in place.
  void UseKept(TqvIndexProbeHold& aHold, uint64_t aStamp) noexcept
  {
    fKeeping = true;
    fKeptStamp = aStamp;
    fKeptRoot = std::move(aHold.Root);
    fKeptLeaf = std::move(aHold.Leaf);
    fSpares = &aHold;
  }
  // The root and the leaf the walk ended in go back to the hold, the leaf
  // as its last one (tried first by the next probe): a spare it was swaps
  // places with the last leaf.
  void ReturnKept(TqvIndexProbeHold& aHold) noexcept
  {
    aHold.Root = std::move(fKeptRoot);
    if (fLeaf.Data && fLeaf.Pin && !fKeptLeaf.Find(Tx, fLeaf.Number)) {
      if (TqvRecordBlockHold* spare = SpareOf(aHold, fLeaf.Number)) {
        std::swap(*spare, fKeptLeaf);
      } else {
        SpareKeptLeaf(aHold);
        fKeptLeaf.Keep(std::move(fLeaf.Pin), Tx, fKeptStamp);
      }
      fLeaf = TNode();
    }
    aHold.Leaf = std::move(fKeptLeaf);
    fSpares = nullptr;
  }
  TqvRecordBlockHold* SpareOf(TqvIndexProbeHold& aHold, uint32_t aNumber) const noexcept
  {
    for (TqvRecordBlockHold& spare : aHold.SpareLeaves)
      if (spare.Find(Tx, aNumber))
        return &spare;
    return nullptr;
  }
  // A new last leaf comes: the one kept before becomes a spare in place of
  // the oldest.
  void SpareKeptLeaf(TqvIndexProbeHold& aHold) noexcept
  {
    if (fKeptLeaf.GetNumber() == 0)
      return;
    aHold.SpareLeaves[aHold.NextSpare] = std::move(fKeptLeaf);
    aHold.NextSpare = (aHold.NextSpare + 1) % TqvIndexProbeHold::kSpareLeaves;
  }
  // The first entry not below aBound (inclusive, an integer key compared
  // whole) looked for in the kept leaf alone, without a descent: only where
  // the leaf's first entry lies below the bound and either one of its
  // entries does not or no leaf follows it, so that no entry of the range
  // lies in another leaf before it (in the last case the range is empty
  // and the slot past the leaf's end). Counts whose keys ascend (one per
  // outer row of a correlated query) mostly start in the leaf the count
  // before ended in. The leaf becomes the one the navigation stands in.
  bool FirstInKeptLeaf(const TqvRangeBound& aBound, uint32_t& aNumber, int32_t& aSlot)
  {
    if (!fKeeping || !aBound.Active || aBound.Exclusive || !WholeInteger(aBound))
      return false;
    // Pinned once more only where it answers.
    const uint32_t number = fKeptLeaf.GetNumber();
    const uint8_t* node = fKeptLeaf.Find(Tx, number);
    if (!node || fKeptLeaf.GetFile() != Access->GetFile())
      return false;
    // The hold stays with its cursor when the cursor turns to another
    // index: a leaf of another index of the file serves nothing here.
    if (node[qvBstarTypeAt] != qvBstarLeaf || node[qvBstarIndexAt] != uint8_t(E.GetIndexNumber()))
      return false;
    Check(node, number, qvBstarLeaf);
    const int32_t start = Start(node);
    const int32_t end = start + Count(node);
    const int32_t slot = FirstNotBelow(node, aBound.Key, start, end, false);
    if (slot == start || (slot == end && Next(node) != -1))
      return false;
    UseLeaf(fKeptLeaf.Share(), number);
    aNumber = number;
    aSlot = slot;
    return true;
  }
  // A whole integer key of an index that holds each key once, looked for
  // in the kept leaf alone: 1 with the slot of its entry, 0 where the key
  // lies between two entries of the leaf (no entry has it), -1 where the
  // leaf cannot tell (no usable kept leaf, or the key lies before its first
  // entry or past its last). Keys probed one outer row after another (a
  // join reading a table by its primary key) mostly lie in the leaf the
  // probe before ended in. On 0 and 1 the leaf becomes the one the
  // navigation stands in.
  int32_t UniqueInKeptLeaf(const TqvRangeBound& aBound, uint32_t& aNumber, int32_t& aSlot)
  {
    if (!fKeeping || !aBound.Active || !WholeInteger(aBound))
      return -1;
    const int32_t answer = UniqueInLeaf(fKeptLeaf, aBound, aNumber, aSlot);
    if (answer >= 0 || !fSpares)
      return answer;
    // Probes in no key order: the leaves before the last one.
    for (const TqvRecordBlockHold& spare : fSpares->SpareLeaves)
      if (const int32_t inSpare = UniqueInLeaf(spare, aBound, aNumber, aSlot); inSpare >= 0)
        return inSpare;
    return -1;
  }
  // UniqueInKeptLeaf in one kept leaf, pinned once more only where it
  // answers.
  int32_t UniqueInLeaf(const TqvRecordBlockHold& aLeaf, const TqvRangeBound& aBound, uint32_t& aNumber,
                       int32_t& aSlot)
  {
    const uint32_t number = aLeaf.GetNumber();
    const uint8_t* node = aLeaf.Find(Tx, number);
    if (!node || aLeaf.GetFile() != Access->GetFile())
      return -1;
    if (node[qvBstarTypeAt] != qvBstarLeaf || node[qvBstarIndexAt] != uint8_t(E.GetIndexNumber()))
      return -1;
    Check(node, number, qvBstarLeaf);
    const int32_t start = Start(node);
    const int32_t end = start + Count(node);
    if (end == start)
      return -1;
    // Outside the leaf's first and last entries the leaf cannot tell; the
    // halving runs only for a key inside them.
    const int32_t first = KeyOrder(node, aBound.Key, start);
    if (first < 0 || KeyOrder(node, aBound.Key, end - 1) > 0)
      return -1;
    int32_t slot = start;
    if (first != 0) {
      // Numbers spread evenly over the leaf (a counter's keys) lie where
      // their value places them: the halving runs on the guess's side only.
      // The slot is the first whose entry does not lie below the key; the
      // key lies above the entry at start and not above the one at end - 1.
      int32_t lo = start + 1;
      int32_t hi = end - 1;
      const int32_t guess = GuessSlot(node, aBound.Key, start, end - 1);
      // Mostly the guess itself or its neighbour is the slot.
      if (guess > start && guess < end) {
        if (KeyOrder(node, aBound.Key, guess) <= 0) {
          hi = guess;
          if (lo < hi && KeyOrder(node, aBound.Key, guess - 1) > 0)
            lo = hi;
        } else {
          lo = guess + 1;
          if (lo < hi && KeyOrder(node, aBound.Key, lo) <= 0)
            hi = lo;
        }
      }
      slot = lo < hi ? FirstNotBelow(node, aBound.Key, lo, hi, false) : lo;
    }
    const bool equal = KeyOrder(node, aBound.Key, slot) == 0;
    UseLeaf(aLeaf.Share(), number);
    aNumber = number;
    aSlot = slot;
    return equal ? 1 : 0;
  }
  // The entry of reference number aRefNr looked for in node aNumber alone,
  // without a descent, in an index whose keys are the reference numbers:
  // when the node is a leaf of this index that holds the entry, the path
  // stands on it and the leaf is the one the navigation stands in. Each
  // key has one entry, and a node leaves the tree only when it is freed
  // (its signature overwritten), so a leaf holding the entry is the one a
  // descent finds. False, with nothing changed, for any other node.
  bool FindInLeaf(uint32_t aNumber, TqvRefNr aRefNr, TPath* aPath)
  {
    if (aNumber == 0 || !fRising || fIntegerWidth != 8 || fIntegerAt != 0)
      return false;
    TqvPinnedBlock pin = Access->GetValidBlock(Tx, aNumber, false, 0, TqvBlockKind::bkIndexNode);
    if (!pin)
      return false;
    const uint8_t* node = pin.Data();
    if (!qvHasSignature(node, "QVIH") || qvLoadUInt32(node + 4) != aNumber || node[qvBstarTypeAt] != qvBstarLeaf ||
        node[qvBstarIndexAt] != uint8_t(E.GetIndexNumber()))
      return false;
    const int32_t start = Start(node);
    const int32_t count = Count(node);
    // A window that does not fit is left for the descent to report.
    if (count == 0 || start + count > G.LeafCapacity)
      return false;
    bool found;
    const int32_t slot = SearchRising<int64_t>(node, true, int64_t(aRefNr), found);
    if (!found || LeafRefNr(node, slot) != aRefNr)
      return false;
    aPath->Clear();
    UseLeaf(std::move(pin), aNumber);
    Place(aPath, node, aNumber, slot, ppOnKey);
    return true;
  }

  // The order of an integer key compared whole against the entry at aSlot.
  int32_t KeyOrder(const uint8_t* aNode, const uint8_t* aKey, int32_t aSlot) const
  {
    const bool keyNull = fNullMask != 0 && (aKey[fNullByte] & fNullMask) != 0;
    if (fIntegerWidth == 8) {
      int64_t value;
      std::memcpy(&value, aKey + fIntegerAt, sizeof value);
      return IntegerOrder<int64_t>(value, keyNull, LeafKey(aNode, aSlot));
    }
    int32_t value;
    std::memcpy(&value, aKey + fIntegerAt, sizeof value);
    return IntegerOrder<int32_t>(value, keyNull, LeafKey(aNode, aSlot));
  }
  // The slot an integer key would have if the values between the entries
  // at aFirst and aLast rose evenly; -1 where an end or the key is NULL or
  // the ends are equal.
  int32_t GuessSlot(const uint8_t* aNode, const uint8_t* aKey, int32_t aFirst, int32_t aLast) const
  {
    const auto isNull = [this](const uint8_t* aEntry) {
      return fNullMask != 0 && (aEntry[fNullByte] & fNullMask) != 0;
    };
    const uint8_t* low = LeafKey(aNode, aFirst);
    const uint8_t* high = LeafKey(aNode, aLast);
    if (isNull(aKey) || isNull(low) || isNull(high))
      return -1;
    const auto value = [this](const uint8_t* aEntry) -> double {
      if (fIntegerWidth == 8) {
        int64_t number;
        std::memcpy(&number, aEntry + fIntegerAt, sizeof number);
        return double(number);
      }
      int32_t number;
      std::memcpy(&number, aEntry + fIntegerAt, sizeof number);
      return double(number);
    };
    const double from = value(low);
    const double to = value(high);
    if (!(to > from))
      return -1;
    const double at = double(aFirst) + (value(aKey) - from) * double(aLast - aFirst) / (to - from);
    return at < double(aFirst) || at > double(aLast) ? -1 : int32_t(at + 0.5);
  }
  // The path on the entry at aSlot of the leaf the navigation stands in.
  void PlaceOnKey(TPath* aPath, uint32_t aNumber, int32_t aSlot) const
  {
    aPath->Clear();
    Place(aPath, fLeaf.Data, aNumber, aSlot, ppOnKey);
  }
  // The first slot of a leaf between aLo and aHi whose entry does not lie
  // below aKey (aAbove: lies above it), aHi when none; an integer key
  // compared whole (fIntegerWidth not 0), in SearchInteger's order.
  int32_t FirstNotBelow(const uint8_t* aNode, const uint8_t* aKey, int32_t aLo, int32_t aHi, bool aAbove) const
  {
    return IntegerFirstNotBelow(E.fIntegerKey, G, aNode, aKey, aLo, aHi, aAbove);
  }
  // The order of an integer key (aValue, or NULL with aKeyNull) against a
  // node's entry: NULL first or last by the layout, then the value.
  template <class T>
  int32_t IntegerOrder(T aValue, bool aKeyNull, const uint8_t* aEntry) const
  {
    const bool entryNull = fNullMask != 0 && (aEntry[fNullByte] & fNullMask) != 0;
    if (aKeyNull || entryNull)
      return aKeyNull ? (entryNull ? 0 : -fNullOrder) : fNullOrder;
    T other;
    std::memcpy(&other, aEntry + fIntegerAt, sizeof other);
    return aValue < other ? -1 : (aValue > other ? 1 : 0);
  }
  bool FromKept(uint32_t aNumber, TqvPinnedBlock& aPin) const noexcept
  {
    for (const TqvRecordBlockHold* kept : {&fKeptRoot, &fKeptLeaf})
      if (FromHold(*kept, aNumber, aPin))
        return true;
    if (fSpares)
      for (const TqvRecordBlockHold& spare : fSpares->SpareLeaves)
        if (FromHold(spare, aNumber, aPin))
          return true;
    return false;
  }
  bool FromHold(const TqvRecordBlockHold& aHold, uint32_t aNumber, TqvPinnedBlock& aPin) const noexcept
  {
    if (!aHold.Find(Tx, aNumber))
      return false;
    aPin = aHold.Share();
    if (aPin.File() == Access->GetFile())
      return true;
    aPin.Release();
    return false;
  }

  // The node fetched for writing once per operation. An internal node
  // written counts as a change of the tree's structure.
  uint8_t* Write(uint32_t aNumber, uint8_t aType)
  {
    if (uint8_t* data = FindWritten(aNumber)) {
      fLeaf = TNode();
      Check(data, aNumber, aType);
      if (data[qvBstarTypeAt] == qvBstarInternal)
        E.CountStructureChange();
      return data;
    }
    TqvPinnedBlock block = FetchForWrite(aNumber);
    Check(block.Data(), aNumber, aType);
    if (block.Data()[qvBstarTypeAt] == qvBstarInternal)
      E.CountStructureChange();
    fChanged = true;
    uint8_t* data = block.Data();
    fWrites.Add(std::move(block));
    return data;
  }

  // A node fetched for update, its change stamp moved. The leaf the
  // navigation stands in was checked when it was read; when its image is
  // already the transaction's writable one (a node changed before in the
  // same level), that pin is taken for update as it is.
  TqvPinnedBlock FetchForWrite(uint32_t aNumber)
  {
    if (Tx && fLeaf.Number == aNumber && fLeaf.Pin) {
      TqvPinnedBlock block = Access->GetBufferManager()->TakeForUpdate(fLeaf.Pin, Tx);
      if (block) {
        fLeaf = TNode();
        qvStoreInt64(block.Data() + qvBstarStampAt, int64_t(uint64_t(Stamp(block.Data())) + 1));
        return block;
      }
    }
    fLeaf = TNode();
    return qvReadIndexBlock(Access, Tx, aNumber, true, 0);
  }

  uint8_t* NewNode(uint8_t aType, uint32_t& aNumber)
  {
    fLeaf = TNode();
    TqvPinnedBlock block = E.NewNode(Tx, H, aType);
    fChanged = true;
    uint8_t* data = block.Data();
    aNumber = block.BlockNumber();
    fWrites.Add(std::move(block));
    return data;
  }

  void FreeNode(uint32_t aNumber)
  {
    E.CountStructureChange();
    fLeaf = TNode();
    TqvPinnedBlock block = fWrites.Take(aNumber);
    platform::Assert(bool(block));
    H.GetFileHeader()->FreeBlock(Tx, block);
    H.SetBlockCount(std::max(0, H.GetBlockCount() - 1));
  }

  // A copy of a leaf entry that the next leaf of a walk is checked against.
  void KeepBoundary(const uint8_t* aEntry)
  {
    fBoundary.resize(size_t(G.LeafEntrySize));
    std::memcpy(fBoundary.data(), aEntry, fBoundary.size());
  }

  // Two stored leaf entries in index order (key, then RefNr).
  int32_t CompareEntries(const uint8_t* aA, const uint8_t* aB) const
  {
    const int32_t order = Keys->CompareKeysFull(aA, aB);
    return order != 0 ? order : BstarCompareRefNrs(EntryRefNr(aA, true), EntryRefNr(aB, true));
  }

  // The leaf the navigation stands in, kept pinned between steps.
  const uint8_t* Leaf(uint32_t aNumber)
  {
    if (!fLeaf.Data || fLeaf.Number != aNumber)
      fLeaf = Read(aNumber, qvBstarLeaf);
    return fLeaf.Data;
  }

  // The leaf the navigation stands in, when it is node aNumber, kept in
  // aHold as fetched in the work's transaction after the view stamp aStamp
  // was read; the hold is emptied otherwise.
  void KeepLeaf(TqvRecordBlockHold& aHold, uint32_t aNumber, uint64_t aStamp) noexcept
  {
    if (TqvPinnedBlock pin = TakeLeaf(aNumber))
      aHold.Keep(std::move(pin), Tx, aStamp);
    else
      aHold.Release();
  }

  // The entries RemoveAt shifts to take the entry at aSlot out of leaf
  // aNumber (the one the navigation stands in, or the one aHold keeps),
  // asked for ahead: a leaf read from memory is otherwise waited for line
  // by line while they move.
  void PrefetchRemoval(const TqvRecordBlockHold* aHold, uint32_t aNumber, int32_t aSlot) const noexcept
  {
    const uint8_t* node = fLeaf.Data && fLeaf.Number == aNumber ? fLeaf.Data : nullptr;
    if (!node && aHold)
      node = aHold->Find(Tx, aNumber);
    if (!node || node[qvBstarTypeAt] != qvBstarLeaf)
      return;
    const int32_t start = Start(node);
    const int32_t count = Count(node);
    if (aSlot < start || aSlot >= start + count - 1 || start + count > G.LeafCapacity)
      return;
    const bool front = aSlot < start + count / 2;
    const uint8_t* from = LeafKey(node, front ? start : aSlot);
    const uint8_t* to = LeafKey(node, front ? aSlot + 1 : start + count);
    for (const uint8_t* line = from; line < to; line += 64)
      __builtin_prefetch(line, 1);
    __builtin_prefetch(to - 1, 1);
  }

  // A leaf the caller kept pinned becomes the one the navigation stands in.
  void UseLeaf(TqvPinnedBlock&& aPin, uint32_t aNumber)
  {
    fLeaf.Pin = std::move(aPin);
    fLeaf.Data = fLeaf.Pin.Data();
    fLeaf.Number = aNumber;
  }

  // The pinned leaf the navigation stands in when it is node aNumber, taken
  // out; empty otherwise.
  TqvPinnedBlock TakeLeaf(uint32_t aNumber) noexcept
  {
    if (!fLeaf.Data || fLeaf.Number != aNumber || !fLeaf.Pin)
      return {};
    fLeaf.Data = nullptr;
    return std::move(fLeaf.Pin);
  }

  // Leaves a walk may pass before the chain counts as damaged.
  int64_t LeafLimit() const
  {
    TqvBaseFile* file = Access->GetFile();
    return int64_t(std::max(file->GetCommittedBlockCount(), file->GetTransactionBlockCount())) + 2;
  }

  // ---- Entries

  const uint8_t* LeafKey(const uint8_t* aNode, int32_t aSlot) const noexcept { return aNode + G.LeafKeyAt(aSlot); }
  TqvRefNr LeafRefNr(const uint8_t* aNode, int32_t aSlot) const noexcept
  {
    const uint8_t* key = LeafKey(aNode, aSlot);
    return qvLoadInt64(G.RefKey ? key : key + G.KeySize);
  }
  const uint8_t* SeparatorKey(const uint8_t* aNode, int32_t aIndex) const noexcept
  {
    return aNode + G.SeparatorAt(aIndex);
  }
  TqvRefNr SeparatorRefNr(const uint8_t* aNode, int32_t aIndex) const noexcept
  {
    return G.SeparatorRefNr ? qvLoadInt64(SeparatorKey(aNode, aIndex) + G.KeySize) : 0;
  }
  uint32_t Child(const uint8_t* aNode, int32_t aIndex) const noexcept
  {
    return qvLoadUInt32(aNode + G.ChildAt(aIndex));
  }
  void SetChild(uint8_t* aNode, int32_t aIndex, uint32_t aBlock) const noexcept
  {
    qvStoreUInt32(aNode + G.ChildAt(aIndex), aBlock);
  }
  // The (key, RefNr) of a stored entry: a leaf entry or a separator.
  TqvRefNr EntryRefNr(const uint8_t* aEntry, bool aLeaf) const noexcept
  {
    if (aLeaf)
      return qvLoadInt64(G.RefKey ? aEntry : aEntry + G.KeySize);
    return G.SeparatorRefNr ? qvLoadInt64(aEntry + G.KeySize) : 0;
  }

  // Two whole keys: an integer key compared here (as the key engine's
  // NULL bit and number segment do: the value in the machine's order), any
  // other by the key engine.
  template <class T>
  static int32_t CompareInteger(const uint8_t* aA, const uint8_t* aB) noexcept
  {
    T a;
    T b;
    std::memcpy(&a, aA, sizeof a);
    std::memcpy(&b, aB, sizeof b);
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  int32_t CompareFull(const uint8_t* aKey, const uint8_t* aEntry) const
  {
    if (fNullMask == 0) {
      if (fIntegerWidth == 8)
        return CompareInteger<int64_t>(aKey + fIntegerAt, aEntry + fIntegerAt);
      if (fIntegerWidth == 4)
        return CompareInteger<int32_t>(aKey + fIntegerAt, aEntry + fIntegerAt);
      if (fTextKey.MaxLength != 0)
        return fTextKey.Compare(aKey, aEntry);
      return Keys->CompareKeysFull(aKey, aEntry);
    }
    return CompareNullableInteger(aKey, aEntry);
  }
  // An integer key with a NULL bitmap: the NULL bits first.
  [[gnu::noinline]] int32_t CompareNullableInteger(const uint8_t* aKey, const uint8_t* aEntry) const
  {
    const bool nullKey = (aKey[fNullByte] & fNullMask) != 0;
    const bool nullEntry = (aEntry[fNullByte] & fNullMask) != 0;
    if (nullKey || nullEntry)
      return nullKey ? (nullEntry ? 0 : -fNullOrder) : fNullOrder;
    return fIntegerWidth == 8 ? CompareInteger<int64_t>(aKey + fIntegerAt, aEntry + fIntegerAt)
                              : CompareInteger<int32_t>(aKey + fIntegerAt, aEntry + fIntegerAt);
  }

  int32_t Compare(const uint8_t* aKey, TqvRefNr aRefNr, const uint8_t* aEntry, TqvRefNr aEntryRefNr,
                  TCompare aMode) const
  {
    int32_t result;
    switch (aMode) {
      case cmKey: return CompareFull(aKey, aEntry);
      case cmKeyRefNr:
        result = CompareFull(aKey, aEntry);
        return result != 0 ? result : BstarCompareRefNrs(aRefNr, aEntryRefNr);
      case cmNullAware:
        result = Keys->CompareKeysFull(aKey, aEntry);
        if (result != 0 || !Keys->KeyHasNull(aEntry))
          return result;
        return BstarCompareRefNrs(aRefNr, aEntryRefNr);
      case cmPartial:
        // Without a partial length every field count covers an integer
        // or text key's one segment whole.
        if ((fIntegerWidth != 0 || fTextKey.MaxLength != 0) && H.GetPartialLength() == 0)
          return CompareFull(aKey, aEntry);
        return Keys->CompareKeys(aKey, aEntry, H.GetFieldCount(), H.GetPartialLength());
    }
    return 0;
  }

  // Binary search over a node's entries: the slot (leaf) or separator
  // (internal) found, else the insertion position.
  int32_t Search(const uint8_t* aNode, const uint8_t* aKey, TqvRefNr aRefNr, TCompare aMode, bool& aFound) const
  {
    const bool leaf = aNode[qvBstarTypeAt] == qvBstarLeaf;
    // An integer key compared whole (every search of a join's probe): the
    // searched value is read once and each entry compared inline.
    if ((fIntegerWidth == 8 || fIntegerWidth == 4) &&
        (aMode == cmKey || (aMode == cmPartial && H.GetPartialLength() == 0)))
      return fIntegerWidth == 8 ? SearchInteger<int64_t>(aNode, leaf, aKey, aFound)
                                : SearchInteger<int32_t>(aNode, leaf, aKey, aFound);
    // So is a plain text key.
    if (fTextKey.MaxLength != 0 && (aMode == cmKey || (aMode == cmPartial && H.GetPartialLength() == 0)))
      return SearchText(aNode, leaf, aKey, aFound);
    return SearchSlots(aNode, leaf, aFound, [&](int32_t aSlot) {
      return leaf ? Compare(aKey, aRefNr, LeafKey(aNode, aSlot), LeafRefNr(aNode, aSlot), aMode)
                  : Compare(aKey, aRefNr, SeparatorKey(aNode, aSlot), SeparatorRefNr(aNode, aSlot), aMode);
    });
  }

  // The binary search of Search and its specialisations: aOrderAt(slot)
  // orders the searched key against the node's entry at that slot.
  template <class TOrderAt>
  [[gnu::always_inline]] int32_t SearchSlots(const uint8_t* aNode, bool aLeaf, bool& aFound,
                                             const TOrderAt& aOrderAt) const
  {
    int32_t lo = Start(aNode);
    int32_t hi = lo + Count(aNode) - 1;
    aFound = false;
    while (lo <= hi) {
      const int32_t mid = int32_t((uint32_t(lo) + uint32_t(hi)) >> 1);
      PrefetchNextSteps(aNode, aLeaf, lo, mid, hi);
      const int32_t order = aOrderAt(mid);
      if (order < 0) {
        hi = mid - 1;
      } else if (order > 0) {
        lo = mid + 1;
      } else {
        aFound = true;
        return mid;
      }
    }
    return lo;
  }

  // The entries the next step of a binary search between aLo and aHi
  // compares with, on either side of aMid, asked for while aMid is
  // compared: a node read from memory costs a wait per step otherwise.
  void PrefetchNextSteps(const uint8_t* aNode, bool aLeaf, int32_t aLo, int32_t aMid, int32_t aHi) const
  {
    if (aHi - aLo <= 8)
      return;
    const int32_t below = int32_t((uint32_t(aLo) + uint32_t(aMid - 1)) >> 1);
    const int32_t above = int32_t((uint32_t(aMid + 1) + uint32_t(aHi)) >> 1);
    __builtin_prefetch(aLeaf ? LeafKey(aNode, below) : SeparatorKey(aNode, below));
    __builtin_prefetch(aLeaf ? LeafKey(aNode, above) : SeparatorKey(aNode, above));
  }

  // Search for a whole integer key (see CompareFull and
  // CompareNullableInteger for the order: NULL first or last by the
  // layout, then the value).
  template <class T>
  [[gnu::always_inline]] int32_t SearchInteger(const uint8_t* aNode, bool aLeaf, const uint8_t* aKey,
                                               bool& aFound) const
  {
    const bool keyNull = fNullMask != 0 && (aKey[fNullByte] & fNullMask) != 0;
    T value;
    std::memcpy(&value, aKey + fIntegerAt, sizeof value);
    if (fRising)
      return SearchRising<T>(aNode, aLeaf, value, aFound);
    return SearchSlots(aNode, aLeaf, aFound, [&](int32_t aSlot) {
      return IntegerOrder(value, keyNull, aLeaf ? LeafKey(aNode, aSlot) : SeparatorKey(aNode, aSlot));
    });
  }

  // SearchInteger in a node whose keys rise strictly (fRising), where the
  // slot of an equal key and the insertion position are both the first slot
  // whose key does not lie below the value. The halving picks its half by
  // a conditional move instead of a branch: the steps of a search for a
  // random key cannot be foreseen, and a mispredicted branch per step costs
  // more than the step. The candidates of the next step are asked for while
  // a step compares, as in SearchSlots.
  template <class T>
  int32_t SearchRising(const uint8_t* aNode, bool aLeaf, T aValue, bool& aFound) const
  {
    const int32_t start = Start(aNode);
    const int32_t entries = Count(aNode);
    aFound = false;
    if (entries == 0)
      return start;
    const size_t stride = size_t(aLeaf ? G.LeafEntrySize : G.InternalEntrySize);
    const uint8_t* first = (aLeaf ? LeafKey(aNode, start) : SeparatorKey(aNode, start)) + fIntegerAt;
    const auto at = [first, stride](int32_t aSlot) {
      T number;
      std::memcpy(&number, first + size_t(aSlot) * stride, sizeof number);
      return number;
    };
    int32_t base = 0;
    int32_t count = entries;
    if (aLeaf && entries >= kGuessedLeafEntries)
      GuessWindow<T>(first, stride, entries, aValue, base, count);
    // The prefetches while the candidates lie apart, then the last steps,
    // which stay within a few cache lines.
    while (count >= 16) {
      const int32_t half = count >> 1;
      __builtin_prefetch(first + size_t(base + (half >> 1)) * stride);
      __builtin_prefetch(first + size_t(base + half + (half >> 1)) * stride);
      base = at(base + half) < aValue ? base + half : base;
      count -= half;
    }
    while (count > 1) {
      const int32_t half = count >> 1;
      base = at(base + half) < aValue ? base + half : base;
      count -= half;
    }
    base += at(base) < aValue ? 1 : 0;
    aFound = base < entries && at(base) == aValue;
    return start + base;
  }

  // A leaf's keys mostly rise evenly (counters, record numbers): the value
  // lies near the slot the leaf's first and last keys place it at. The
  // window of slots around that guess is asked for at once, and only when
  // its ends enclose the value does the halving run inside it; otherwise
  // on the side of the leaf beyond the end that failed. Either way the
  // halving's range [aBase, aBase + aCount] holds the first slot whose key
  // does not lie below the value, every key before aBase lies below it and
  // the key at aBase + aCount (inside the leaf) does not: the answer is the
  // one the halving over the whole leaf gives, and the steps of a node read
  // from memory wait on two lines instead of one per step.
  static constexpr int32_t kGuessedLeafEntries = 32;
  static constexpr int32_t kGuessReach = 16;
  template <class T>
  [[gnu::always_inline]] static void GuessWindow(const uint8_t* aFirst, size_t aStride, int32_t aEntries,
                                                 T aValue, int32_t& aBase, int32_t& aCount)
  {
    const auto at = [aFirst, aStride](int32_t aSlot) {
      T number;
      std::memcpy(&number, aFirst + size_t(aSlot) * aStride, sizeof number);
      return number;
    };
    const int32_t last = aEntries - 1;
    const T low = at(0);
    const T high = at(last);
    if (!(low < aValue)) {
      aBase = 0;
      aCount = 1;
      return;
    }
    if (high < aValue) {
      aBase = last;
      aCount = 1;
      return;
    }
    // low < aValue <= high: the answer lies in [1, last]. The distances are
    // taken unsigned, which holds any difference of two keys.
    const double above = double(uint64_t(int64_t(aValue)) - uint64_t(int64_t(low)));
    const double span = double(uint64_t(int64_t(high)) - uint64_t(int64_t(low)));
    int32_t guess = int32_t(above / span * double(last));
    guess = std::clamp(guess, int32_t(1), last);
    const int32_t from = std::max(int32_t(1), guess - kGuessReach);
    const int32_t to = std::min(last, guess + kGuessReach);
    for (const uint8_t* line = aFirst + size_t(from - 1) * aStride; line <= aFirst + size_t(to) * aStride;
         line += 64)
      __builtin_prefetch(line);
    __builtin_prefetch(aFirst + size_t(to) * aStride);
    // The key before the window lies below the value (the first key does),
    // the window's last key does not (the leaf's last key does not).
    if (from > 1 && !(at(from - 1) < aValue)) {
      aBase = 1;
      aCount = from - 1;
    } else if (to < last && at(to) < aValue) {
      aBase = to + 1;
      aCount = last - to;
    } else {
      aBase = from;
      aCount = to - from + 1;
    }
  }

  // Search for a whole plain text key (TqvTextKeyLayout).
  int32_t SearchText(const uint8_t* aNode, bool aLeaf, const uint8_t* aKey, bool& aFound) const
  {
    return SearchSlots(aNode, aLeaf, aFound, [&](int32_t aSlot) {
      return fTextKey.Compare(aKey, aLeaf ? LeafKey(aNode, aSlot) : SeparatorKey(aNode, aSlot));
    });
  }

  void WriteLeafEntry(uint8_t* aNode, int32_t aSlot, const uint8_t* aKey, TqvRefNr aRefNr) const
  {
    StoreLeafEntry(G, Keys, aNode, aSlot, aKey, aRefNr);
  }

  // ---- Paths

  // The path on slot aSlot of a leaf, or between keys next to it.
  void Place(TPath* aPath, const uint8_t* aNode, uint32_t aNumber, int32_t aSlot, TqvPathPosition aPosition) const
  {
    aPath->SetRefNr(LeafRefNr(aNode, aSlot));
    Keys->CopyKey(LeafKey(aNode, aSlot), aPath->GetKey());
    aPath->SetKeyValid(true);
    aPath->SetDeleted(false);
    aPath->SetPosition(aPosition);
    aPath->SetLeaf(aNumber, aSlot, Stamp(aNode), BlockLSN(aNode));
  }

  // The leftmost (rightmost) leaf below aRoot.
  uint32_t EdgeLeaf(int32_t aRoot, bool aLeftmost)
  {
    uint32_t number = uint32_t(aRoot);
    for (int32_t depth = 0;; ++depth) {
      if (depth >= qvBstarMaxDepth)
        Damaged(number);
      TNode node = Read(number, 0);
      if (node.Data[qvBstarTypeAt] == qvBstarLeaf) {
        fLeaf = std::move(node);
        return number;
      }
      number = Child(node.Data, aLeftmost ? 0 : Count(node.Data));
    }
  }

  // Whether the path's entry came from the index: the entry it stands on,
  // or one taken away under it (a deleted path between keys). A step from
  // such a path must end beyond that entry in the walk's direction; it may
  // end on an equal entry only from between keys, when the entry came back.
  // So a walk over a damaged index never returns to an entry and cannot go
  // round in circles, also across calls whose paths are found again by
  // search in out-of-order nodes. (A path a search put between keys holds
  // the searched key, which may be partial, and is not compared.)
  static bool IsOrdered(const TPath* aPath)
  {
    const TqvPathPosition position = aPath->GetPosition();
    return aPath->GetKeyValid() &&
           (position == ppOnKey || ((position == ppBeforeKey || position == ppAfterKey) && aPath->IsDeleted()));
  }

  // Whether entry (aKey, aRefNr) lies beyond (aFromKey, aFromRefNr) in the
  // walk's direction (or equals it, with aMayEqual).
  bool MovedOn(const uint8_t* aKey, TqvRefNr aRefNr, const uint8_t* aFromKey, TqvRefNr aFromRefNr, bool aForward,
               bool aMayEqual) const
  {
    int32_t order = CompareFull(aKey, aFromKey);
    if (order == 0)
      order = BstarCompareRefNrs(aRefNr, aFromRefNr);
    if (!aForward)
      order = -order;
    return order > 0 || (order == 0 && aMayEqual);
  }

  // One step of GetNextKey or GetPriorKey: the path is found again (Sync),
  // then moved (Step), and must end beyond the entry it stood on before.
  bool SyncAndStep(TPath* aPath, TqvBaseFilterEngine* aFilter, bool aForward)
  {
    const bool ordered = IsOrdered(aPath);
    const bool mayEqual = aPath->GetPosition() != ppOnKey;
    // Only a path on (or beside) a key has one to compare the step with: a
    // first step from either end takes no key buffer.
    std::optional<TKey> from;
    const TqvRefNr fromRefNr = aPath->GetRefNr();
    if (ordered) {
      from.emplace(Keys);
      Keys->CopyKey(aPath->GetKey(), from->Get());
    }
    Sync(aPath);
    if (!Step(aPath, aFilter, aForward, false))
      return false;
    if (ordered && !MovedOn(aPath->GetKey(), aPath->GetRefNr(), from->Get(), fromRefNr, aForward, mayEqual))
      Damaged(aPath->GetLeafBlock());
    return true;
  }

  // One step to the next (prior) key the filter passes; at the end the
  // path stands after last (before first) and the answer is False. With
  // aTimeout every move to another leaf runs the time-out check.
  bool Step(TPath* aPath, TqvBaseFilterEngine* aFilter, bool aForward, bool aTimeout)
  {
    TqvPathPosition position = aPath->GetPosition();
    // Every entry a step lands on lies beyond the one before it (see
    // IsOrdered): a leaf whose entries are out of order is refused.
    bool ordered = IsOrdered(aPath);
    bool mayEqual = position != ppOnKey;
    uint32_t number;
    int32_t slot;
    const uint8_t* node;
    if (aForward) {
      if (position == ppAfterLast || position == ppNone)
        return false;
      if (position == ppBeforeFirst) {
        const int32_t root = Root();
        if (root == -1)
          return false;
        number = EdgeLeaf(root, true);
        node = Leaf(number);
        slot = Start(node);
        position = ppBeforeKey;
      } else {
        number = aPath->GetLeafBlock();
        node = Leaf(number);
        slot = aPath->GetSlot();
      }
    } else {
      if (position == ppBeforeFirst || position == ppNone)
        return false;
      if (position == ppAfterLast) {
        const int32_t root = Root();
        if (root == -1)
          return false;
        number = EdgeLeaf(root, false);
        node = Leaf(number);
        slot = Start(node) + Count(node) - 1;
        position = ppAfterKey;
      } else {
        number = aPath->GetLeafBlock();
        node = Leaf(number);
        slot = aPath->GetSlot();
      }
    }
    const int64_t limit = LeafLimit();
    int64_t leaves = 0;
    for (;;) {
      int32_t start = Start(node);
      int32_t end = start + Count(node);
      const bool inside = slot >= start && slot < end;
      if (aForward && !(position == ppBeforeKey && inside)) {
        slot = std::max(slot + 1, start);
        while (slot >= end) {
          const int32_t next = Next(node);
          if (next == -1) {
            aPath->SetToEnd();
            return false;
          }
          if (++leaves > limit)
            Damaged(number);
          if (aTimeout)
            TimeoutCheck();
          const bool bounded = end > start;
          if (bounded)
            KeepBoundary(LeafKey(node, end - 1));
          node = Leaf(uint32_t(next));
          // The chain runs in entry order, so a loop cannot go unnoticed.
          if (Prev(node) != int32_t(number) ||
              (bounded && Count(node) > 0 && CompareEntries(fBoundary.data(), LeafKey(node, Start(node))) >= 0))
            Damaged(uint32_t(next));
          number = uint32_t(next);
          start = Start(node);
          end = start + Count(node);
          slot = start;
        }
      } else if (!aForward && !(position == ppAfterKey && inside)) {
        slot = std::min(slot - 1, end - 1);
        while (slot < start) {
          const int32_t prior = Prev(node);
          if (prior == -1) {
            aPath->SetToBegin();
            return false;
          }
          if (++leaves > limit)
            Damaged(number);
          if (aTimeout)
            TimeoutCheck();
          const bool bounded = end > start;
          if (bounded)
            KeepBoundary(LeafKey(node, start));
          node = Leaf(uint32_t(prior));
          if (Next(node) != int32_t(number) ||
              (bounded && Count(node) > 0 &&
               CompareEntries(LeafKey(node, Start(node) + Count(node) - 1), fBoundary.data()) >= 0))
            Damaged(uint32_t(prior));
          number = uint32_t(prior);
          start = Start(node);
          end = start + Count(node);
          slot = end - 1;
        }
      }
      if (ordered && !MovedOn(LeafKey(node, slot), LeafRefNr(node, slot), aPath->GetKey(), aPath->GetRefNr(),
                              aForward, mayEqual))
        Damaged(number);
      Place(aPath, node, number, slot, ppOnKey);
      position = ppOnKey;
      ordered = true;
      mayEqual = false;
      if (!aFilter || aFilter->MatchRecord(aPath->GetKey()))
        return true;
    }
  }

  // Down to the leaf where (aKey, aRefNr) belongs; the leaf stays pinned.
  // With copied levels (UseLevels) an internal node copied before is
  // searched in its copy, and one fetched is copied.
  uint32_t DescendLeaf(int32_t aRoot, const uint8_t* aKey, TqvRefNr aRefNr, TCompare aMode)
  {
    uint32_t number = uint32_t(aRoot);
    bool found;
    for (int32_t depth = 0;; ++depth) {
      if (depth >= qvBstarMaxDepth)
        Damaged(number);
      if (fLevels)
        if (const uint8_t* copy = fLevels->Find(number)) {
          number = Child(copy, Search(copy, aKey, aRefNr, aMode, found));
          continue;
        }
      TNode node = Read(number, 0);
      if (node.Data[qvBstarTypeAt] == qvBstarLeaf) {
        fLeaf = std::move(node);
        return number;
      }
      if (fLevels)
        CopyLevel(depth, node);
      number = Child(node.Data, Search(node.Data, aKey, aRefNr, aMode, found));
    }
  }

  // Descents take internal nodes from (and copy them into) aLevels.
  void UseLevels(TqvBstarLevelCopies* aLevels) noexcept { fLevels = aLevels; }

  // The checked internal node aNode, met at aDepth, is copied: the root
  // into the first slot, any other into a free slot or the next in turn.
  void CopyLevel(int32_t aDepth, const TNode& aNode)
  {
    TqvBstarLevelCopies& levels = *fLevels;
    const size_t stride = size_t(G.ChildAt(G.InternalCapacity)) + 4;
    if (levels.Stride != stride) {
      levels.Clear();
      levels.Images.clear();
      levels.Stride = stride;
    }
    // At most 128 KB of copies (at least four nodes of the largest blocks).
    const int32_t slots =
        std::clamp(int32_t((size_t(128) << 10) / stride), int32_t(4), TqvBstarLevelCopies::kSlots);
    int32_t slot;
    if (aDepth == 0 || levels.Count == 0) {
      slot = 0;
    } else if (levels.Count < slots) {
      slot = levels.Count;
    } else {
      slot = levels.Next < slots ? levels.Next : 1;
      levels.Next = slot + 1 < slots ? slot + 1 : 1;
    }
    const size_t end = (size_t(slot) + 1) * stride;
    if (levels.Images.size() < end) {
      try {
        levels.Images.resize(end);
      } catch (const std::bad_alloc&) {
        // No room for the copy: the descent goes on without copies.
        fLevels = nullptr;
        return;
      }
    }
    std::memcpy(levels.Images.data() + size_t(slot) * stride, aNode.Data, size_t(G.ChildAt(Count(aNode.Data))) + 4);
    levels.Numbers[slot] = aNode.Number;
    levels.Count = std::max(levels.Count, slot + 1);
  }

  // The internal nodes from the root down to node aTarget, searched by an
  // entry of aTarget; a tree that does not lead there is damaged.
  std::vector<TLevel> DescendTo(const uint8_t* aKey, TqvRefNr aRefNr, uint32_t aTarget)
  {
    std::vector<TLevel> levels;
    const TCompare mode = G.SeparatorRefNr ? cmKeyRefNr : cmKey;
    uint32_t number = uint32_t(Root());
    for (int32_t depth = 0; number != aTarget; ++depth) {
      if (depth >= qvBstarMaxDepth)
        Damaged(aTarget);
      TNode node = Read(number, 0);
      if (node.Data[qvBstarTypeAt] != qvBstarInternal)
        Damaged(aTarget);
      bool found;
      const int32_t position = Search(node.Data, aKey, aRefNr, mode, found);
      levels.push_back({number, position, 0, Count(node.Data)});
      number = Child(node.Data, position);
    }
    return levels;
  }

  // The first slot of a leaf at or before aSlot whose key equals aKey in
  // the search limits, where aSlot's does and the slots between are in
  // index order.
  int32_t FirstEqualInLeaf(const uint8_t* aNode, const uint8_t* aKey, int32_t aSlot, int32_t aFieldCount,
                           int32_t aPartialLength) const
  {
    int32_t lo = Start(aNode);
    int32_t hi = aSlot;
    while (lo < hi) {
      const int32_t mid = int32_t((uint32_t(lo) + uint32_t(hi)) >> 1);
      if (Keys->CompareKeys(aKey, LeafKey(aNode, mid), aFieldCount, aPartialLength) == 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }

  // Positions a path by key and search mode (the heart of SetToKey).
  bool Find(const uint8_t* aKey, TqvBaseFilterEngine* aFilter, int32_t aMode, TPath* aPath, TqvRefNr aRefNr)
  {
    // The path's own key buffer is about to take other keys.
    std::unique_ptr<TKey> copy;
    if (aKey == aPath->GetKey()) {
      copy = std::make_unique<TKey>(Keys);
      Keys->CopyKey(aKey, copy->Get());
      aKey = copy->Get();
    }
    const int32_t fieldCount = H.GetFieldCount();
    const int32_t partialLength = H.GetPartialLength();
    const bool exact = G.SeparatorRefNr && aRefNr != 0 && fieldCount == 0 && partialLength == 0;
    aPath->Clear();
    const int32_t root = Root();
    if (root == -1)
      return false;
    const TCompare mode = exact ? cmKeyRefNr : cmPartial;
    const uint32_t number = DescendLeaf(root, aKey, aRefNr, mode);
    const uint8_t* node = fLeaf.Data;
    if (Count(node) == 0)
      Damaged(number);
    bool found;
    const int32_t slot = Search(node, aKey, aRefNr, mode, found);
    if (found) {
      Place(aPath, node, number, slot, ppOnKey);
      // A field count that covers every field of a key of a unique index
      // (no NULL exception) finds the one entry of that key: without a key
      // filter there is nothing to walk over.
      const bool onlyEntry = Keys->GetKeyFieldCount() > 0 && fieldCount >= Keys->GetKeyFieldCount() &&
                             partialLength == 0 && !aFilter &&
                             !E.GetAllowDuplicates() && !E.GetUniqueExceptNull();
      const bool walk = (aMode == smAfterEqual || aMode == smBeforeEqual || (E.GetAllowDuplicates() && !exact) ||
                         (fieldCount != 0 && !onlyEntry) || partialLength != 0) &&
                        !(aMode >= smExact && aMode <= smExactOrNext2);
      if (walk) {
        const bool back = aMode == smFirstEqual || aMode == smFirstEqualOrNext || aMode == smBeforeEqual;
        // The first of equal keys (a join's probe of a key with duplicates)
        // is found by halving inside the leaf; the walk below only runs
        // when the equal keys may go on in the leaf before.
        if (!aFilter && !exact && (aMode == smFirstEqual || aMode == smFirstEqualOrNext)) {
          const int32_t first = FirstEqualInLeaf(node, aKey, slot, fieldCount, partialLength);
          Place(aPath, node, number, first, ppOnKey);
          if (first > Start(node))
            return true;
        }
        while (Step(aPath, nullptr, !back, false) &&
               Keys->CompareKeys(aKey, aPath->GetKey(), fieldCount, partialLength) == 0) {
        }
        if (aMode == smFirstEqual || aMode == smFirstEqualOrNext)
          Step(aPath, aFilter, true, false);
        else if (aMode == smLastEqual || aMode == smLastEqualOrPrior)
          Step(aPath, aFilter, false, false);
      }
      return true;
    }
    const int32_t start = Start(node);
    const int32_t end = start + Count(node);
    if (slot >= start && slot < end)
      Place(aPath, node, number, slot, ppBeforeKey);
    else
      Place(aPath, node, number, end - 1, ppAfterKey);
    switch (aMode) {
      case smFirstEqualOrNext:
      case smAfterEqual:
      case smExactOrNext:
      case smExactOrNext2: Step(aPath, aFilter, true, false); break;
      case smLastEqualOrPrior:
      case smBeforeEqual:
      case smExactOrPrior:
      case smExactOrPrior2: Step(aPath, aFilter, false, false); break;
      default: break;
    }
    return !aPath->IsOnCrack();
  }

  // Re-validates a path (SyncPath).
  void Sync(TPath* aPath)
  {
    const TqvPathPosition position = aPath->GetPosition();
    if (position != ppBeforeKey && position != ppAfterKey && position != ppOnKey)
      return;
    if (!aPath->GetKeyValid()) {
      if (TqvBaseRecordEngine* records = E.GetRecordEngine()) {
        std::vector<uint8_t> record(size_t(std::max(records->GetRecordLength(), 1)));
        records->ReadRecord(Tx, record.data(), aPath->GetRefNr());
        if (Keys->BuildKey(record.data(), aPath->GetKey(), aPath->GetRefNr(), true) == 0)
          aPath->SetKeyValid(true);
      }
    }
    if (QuickSync(aPath))
      return;
    if (Root() == -1) {
      aPath->SetToBegin();
      return;
    }
    if (!aPath->GetKeyValid()) {
      aPath->Clear();
      return;
    }
    const bool deleted = aPath->IsDeleted();
    const TqvRefNr refNr = aPath->GetRefNr();
    TKey key(Keys);
    Keys->CopyKey(aPath->GetKey(), key.Get());
    const int32_t fieldCount = H.GetFieldCount();
    const int32_t partialLength = H.GetPartialLength();
    H.SetSearchLimits(0, 0);
    const bool found = Find(key.Get(), nullptr, smFirstEqual, aPath, refNr);
    H.SetSearchLimits(fieldCount, partialLength);
    if (found && aPath->IsOnRecord()) {
      aPath->SetPosition(position);
      aPath->SetDeleted(deleted);
      return;
    }
    // The entry has gone: between its neighbours, deleted.
    const TqvPathPosition now = aPath->GetPosition();
    if (position == ppBeforeKey && (now == ppAfterKey || now == ppOnKey)) {
      if (Step(aPath, nullptr, true, false))
        aPath->SetPosition(ppBeforeKey);
    } else if (position == ppAfterKey && (now == ppBeforeKey || now == ppOnKey)) {
      if (Step(aPath, nullptr, false, false))
        aPath->SetPosition(ppAfterKey);
    }
    aPath->SetDeleted(true);
    aPath->SetRefNr(refNr);
    Keys->CopyKey(key.Get(), aPath->GetKey());
    aPath->SetKeyValid(true);
  }

  // The path checked in its cached leaf: True when that settled it. The
  // leaf stays pinned as the one the navigation stands in, so that a step
  // after the check does not fetch it again.
  bool QuickSync(TPath* aPath)
  {
    const uint32_t number = aPath->GetLeafBlock();
    if (number == 0)
      return false;
    TqvPinnedBlock block;
    // The leaf the path's search kept in the caller's hold serves once,
    // while it is what a fetch would answer.
    if (TqvRecordBlockHold* hold = aPath->GetLeafHold(); hold && hold->Find(Tx, number) &&
                                                         hold->GetFile() == Access->GetFile()) {
      block = hold->Take();
      fLeafFromHold = bool(block);
    }
    if (!block) {
      try {
        // Checked and fetched under one acquire of the buffer manager.
        block = Access->GetValidBlock(Tx, number, false, 0, TqvBlockKind::bkIndexNode);
      } catch (const EqvBaseException&) {
        return false;
      }
      if (!block)
        return false;
    }
    const uint8_t* node = block.Data();
    if (!qvHasSignature(node, "QVIH") || qvLoadUInt32(node + 4) != number || node[qvBstarTypeAt] != qvBstarLeaf ||
        node[qvBstarIndexAt] != uint8_t(E.GetIndexNumber()) || Start(node) + Count(node) > G.LeafCapacity)
      return false;
    const int64_t stamp = Stamp(node);
    const int64_t lsn = BlockLSN(node);
    if (stamp == aPath->GetStamp() && lsn == aPath->GetLSN()) {
      KeepQuickLeaf(std::move(block), number);
      return true;
    }
    const auto high = [](int64_t aStamp) { return uint32_t(uint64_t(aStamp) >> 32); };
    const auto low = [](int64_t aStamp) { return uint32_t(uint64_t(aStamp)); };
    if (high(stamp) != high(aPath->GetStamp()) || low(stamp) <= low(aPath->GetStamp()) || !aPath->GetKeyValid() ||
        Count(node) == 0)
      return false;
    bool found;
    const int32_t slot =
        Search(node, aPath->GetKey(), aPath->GetRefNr(), G.SeparatorRefNr ? cmKeyRefNr : cmKey, found);
    const int32_t start = Start(node);
    const int32_t end = start + Count(node);
    if (!found && !(slot > start && slot < end))
      return false;
    if (found) {
      aPath->SetLeaf(number, slot, stamp, lsn);
      aPath->SetRefNr(LeafRefNr(node, slot));
      Keys->CopyKey(LeafKey(node, slot), aPath->GetKey());
    } else {
      aPath->SetDeleted(true);
      if (aPath->GetPosition() == ppAfterKey) {
        aPath->SetLeaf(number, slot - 1, stamp, lsn);
      } else {
        aPath->SetPosition(ppBeforeKey);
        aPath->SetLeaf(number, slot, stamp, lsn);
      }
    }
    KeepQuickLeaf(std::move(block), number);
    return true;
  }

  // The leaf QuickSync checked becomes the one the navigation stands in,
  // unless this operation holds that node for writing (then its written
  // image is the one to read).
  void KeepQuickLeaf(TqvPinnedBlock&& aBlock, uint32_t aNumber)
  {
    if (FindWritten(aNumber))
      return;
    UseLeaf(std::move(aBlock), aNumber);
  }

  // ---- Insert

  void AddKeys(int32_t aDelta) { H.AddKeyCount(aDelta); }

  void PlaceNew(TPath* aPath, uint32_t aNumber, int32_t aSlot, const uint8_t* aKey, TqvRefNr aRefNr)
  {
    fPlacedLeaf = aNumber;
    if (!aPath)
      return;
    aPath->SetRefNr(aRefNr);
    if (aKey != aPath->GetKey())
      Keys->CopyKey(aKey, aPath->GetKey());
    aPath->SetKeyValid(true);
    aPath->SetDeleted(false);
    aPath->SetPosition(ppOnKey);
    aPath->SetLeaf(aNumber, aSlot, 0, 0);
    fPath = aPath;
  }

  // Inserts into a leaf with room, moving the side with fewer entries.
  void LeafInsert(uint8_t* aNode, uint32_t aNumber, int32_t aSlot, const uint8_t* aKey, TqvRefNr aRefNr,
                  TPath* aPath)
  {
    const int32_t capacity = G.LeafCapacity;
    const size_t size = size_t(G.LeafEntrySize);
    int32_t b = Start(aNode);
    const int32_t c = Count(aNode);
    int32_t s = aSlot;
    const auto at = [&](int32_t aAt) { return aNode + G.LeafKeyAt(aAt); };
    if (s <= b + c / 2) {
      if (b > 0) {
        std::memmove(at(b - 1), at(b), size_t(s - b) * size);
        --s;
        --b;
      } else {
        const int32_t n = (capacity - c - 1) >> 1;
        std::memmove(at(s + n + 1), at(s), size_t(c - s) * size);
        std::memmove(at(n), at(0), size_t(s) * size);
        s += n;
        b = n;
      }
    } else if (b + c >= capacity) {
      const int32_t n = (capacity - c - 1) >> 1;
      std::memmove(at(n), at(b), size_t(s - b) * size);
      if (b - n != 1)
        std::memmove(at(n + (s - b) + 1), at(s), size_t(b + c - s) * size);
      s = s + n - b;
      b = n;
    } else if (s < b + c) {
      std::memmove(at(s + 1), at(s), size_t(b + c - s) * size);
    }
    WriteLeafEntry(aNode, s, aKey, aRefNr);
    SetStart(aNode, b);
    SetCount(aNode, c + 1);
    PlaceNew(aPath, aNumber, s, aKey, aRefNr);
  }

  void InsertSeparator(uint8_t* aNode, int32_t aCount, int32_t aPosition, const uint8_t* aSeparator,
                       uint32_t aRight) const
  {
    std::memmove(aNode + G.SeparatorAt(aPosition + 1), aNode + G.SeparatorAt(aPosition),
                 size_t(aCount - aPosition) * size_t(G.InternalEntrySize));
    std::memcpy(aNode + G.SeparatorAt(aPosition), aSeparator, size_t(G.SeparatorSize));
    SetChild(aNode, aPosition + 1, aRight);
  }

  // An entry beyond the last one of the index goes straight into the
  // rightmost leaf the transaction's previous insert left (when it has
  // room): no descent. Answers false, having changed nothing, when the
  // remembered leaf does not fit.
  bool Append(const uint8_t* aKey, TqvRefNr aRefNr, TPath* aPath)
  {
    // Strictly beyond the last key the leaf held: never a duplicate, and
    // after the last entry whatever the RefNr.
    TqvStaticKeyBstarTreeIndexEngine::TLastLeaf last;
    if (!E.GetLastLeaf(Tx, aKey, last))
      return false;
    // Nothing is written yet: the root read with the counts is the
    // operation's.
    int32_t root, blocks, keys;
    H.GetEntry(root, blocks, keys);
    fRoot = root;
    fRootKnown = true;
    if (root != last.Root || keys != last.KeyCount || blocks != last.BlockCount)
      return false;
    TqvPinnedBlock block;
    try {
      block = Access->GetHeldBlock(Tx, last.Block, 0, true, TqvBlockKind::bkIndexNode);
    } catch (const EqvBaseException&) {
      return false;
    }
    uint8_t* node = block.Data();
    // The same change stamp: the leaf is as the last insert left it, still
    // the rightmost one, and its last key the one compared above.
    if (!node || !qvHasSignature(node, "QVIH") || qvLoadUInt32(node + 4) != last.Block ||
        node[qvBstarTypeAt] != qvBstarLeaf || node[qvBstarIndexAt] != uint8_t(E.GetIndexNumber()) ||
        Stamp(node) != last.Stamp || Next(node) != -1 || Count(node) == 0 || Start(node) + Count(node) > G.LeafCapacity)
      return false;
    // Fetched for writing as Write does; a full leaf is split by the insert
    // that follows, which finds it among the nodes written.
    qvStoreInt64(node + qvBstarStampAt, int64_t(uint64_t(Stamp(node)) + 1));
    fLeaf = TNode();
    fChanged = true;
    fWrites.Add(std::move(block));
    if (Count(node) >= G.LeafCapacity)
      return false;
    LeafInsert(node, last.Block, Start(node) + Count(node), aKey, aRefNr, aPath);
    // The counts were compared above: the header is written, not read again.
    H.SetKeyCount(int32_t(uint32_t(last.KeyCount) + 1));
    fAppended = true;
    fAppendedLeaf = node;
    fAppendedKeyCount = last.KeyCount + 1;
    fAppendedBlockCount = last.BlockCount;
    return true;
  }

  // After an insert: the leaf it went into is remembered for the next
  // insert of the transaction when it is the rightmost one.
  void RememberLastLeaf()
  {
    // An append into the remembered leaf (written, so still pinned) left
    // it the rightmost one of the same root and block count.
    if (fAppendedLeaf) {
      E.AdvanceLastLeaf(Stamp(fAppendedLeaf), fAppendedKeyCount,
                        LeafKey(fAppendedLeaf, Start(fAppendedLeaf) + Count(fAppendedLeaf) - 1));
      return;
    }
    TqvStaticKeyBstarTreeIndexEngine::TLastLeaf last;
    const uint8_t* node = fPlacedLeaf != 0 ? FindWritten(fPlacedLeaf) : nullptr;
    const uint8_t* lastKey = nullptr;
    if (Tx && node && Next(node) == -1 && Count(node) > 0) {
      last.Transaction = Tx;
      last.TransactionLSN = Tx->GetLSN();
      last.Block = fPlacedLeaf;
      last.Stamp = Stamp(node);
      last.Root = Root();
      // An append changed nothing but the key count it wrote.
      last.KeyCount = fAppended ? fAppendedKeyCount : H.GetKeyCount();
      last.BlockCount = fAppended ? fAppendedBlockCount : H.GetBlockCount();
      lastKey = LeafKey(node, Start(node) + Count(node) - 1);
    }
    E.SetLastLeaf(last, lastKey);
  }

  bool Insert(const uint8_t* aKey, TqvRefNr aRefNr, TPath* aPath)
  {
    // A remembered leaf means a root: Append reads it with the counts.
    if (Tx && Append(aKey, aRefNr, aPath))
      return true;
    const int32_t root = Root();
    if (root == -1) {
      uint32_t number;
      uint8_t* node = NewNode(qvBstarLeaf, number);
      const int32_t slot = G.LeafCapacity >> 1;
      SetStart(node, slot);
      WriteLeafEntry(node, slot, aKey, aRefNr);
      SetCount(node, 1);
      SetRoot(int32_t(number));
      H.SetKeyCount(1);
      PlaceNew(aPath, number, slot, aKey, aRefNr);
      return true;
    }
    // Down to the leaf, remembering the way; then the duplicate check.
    std::vector<TLevel> levels;
    const TCompare descent = G.SeparatorRefNr ? cmKeyRefNr : cmKey;
    uint32_t number = uint32_t(root);
    int32_t slot;
    {
      TNode node = Read(number, 0);
      while (node.Data[qvBstarTypeAt] == qvBstarInternal) {
        if (int32_t(levels.size()) >= qvBstarMaxDepth)
          Damaged(number);
        bool found;
        const int32_t position = Search(node.Data, aKey, aRefNr, descent, found);
        levels.push_back({number, position, 0, Count(node.Data)});
        number = Child(node.Data, position);
        node = Read(number, 0);
      }
      const uint8_t* leaf = node.Data;
      if (Count(leaf) == 0)
        Damaged(number);
      bool found;
      if (G.SeparatorRefNr && E.GetUniqueExceptNull()) {
        slot = Search(leaf, aKey, aRefNr, cmNullAware, found);
        if (found)
          return false;
        // An equal key without NULL may end the leaf before or start the
        // one after.
        if (!Keys->KeyHasNull(aKey)) {
          const int32_t start = Start(leaf);
          const int32_t end = start + Count(leaf);
          const int32_t neighbour = slot == start ? Prev(leaf) : (slot == end ? Next(leaf) : -1);
          if (neighbour != -1) {
            TNode other = Read(uint32_t(neighbour), qvBstarLeaf);
            if (Count(other.Data) > 0) {
              Search(other.Data, aKey, aRefNr, cmNullAware, found);
              if (found)
                return false;
            }
          }
        }
      } else {
        slot = Search(leaf, aKey, aRefNr, G.SeparatorRefNr ? cmKeyRefNr : cmKey, found);
        if (found)
          return false;
      }
      // The leaf stays pinned for the write below.
      fLeaf = std::move(node);
    }
    uint8_t* leaf = Write(number, qvBstarLeaf);
    const int32_t capacity = G.LeafCapacity;
    if (Count(leaf) < capacity) {
      LeafInsert(leaf, number, slot, aKey, aRefNr, aPath);
      AddKeys(1);
      return true;
    }
    // A full leaf (its window starts at 0) splits: the upper part goes to
    // a new right neighbour, into the middle of its slots. An entry beyond
    // the last one of the whole index (ascending keys) leaves the leaf full
    // and starts the new rightmost leaf alone, at its first slot, so that
    // ascending inserts fill every leaf; only the rightmost leaf may then
    // hold fewer entries than the minimum, and a removal there borrows from
    // or merges with its full left neighbour as ever.
    if (Start(leaf) != 0)
      Damaged(number);
    uint32_t rightNumber;
    uint8_t* right = NewNode(qvBstarLeaf, rightNumber);
    const int32_t oldNext = Next(leaf);
    if (slot == capacity && oldNext == -1) {
      WriteLeafEntry(right, 0, aKey, aRefNr);
      SetStart(right, 0);
      SetCount(right, 1);
      SetNext(right, -1);
      SetPrev(right, int32_t(number));
      SetNext(leaf, int32_t(rightNumber));
      PlaceNew(aPath, rightNumber, 0, aKey, aRefNr);
    } else {
      int32_t split = capacity >> 1;
      if (slot > split && (capacity & 1) != 0)
        ++split;
      const int32_t rightStart = split >> 1;
      const int32_t rightCount = capacity - split;
      std::memcpy(right + G.LeafKeyAt(rightStart), leaf + G.LeafKeyAt(split),
                  size_t(rightCount) * size_t(G.LeafEntrySize));
      SetStart(right, rightStart);
      SetCount(right, rightCount);
      SetCount(leaf, split);
      SetNext(right, oldNext);
      SetPrev(right, int32_t(number));
      SetNext(leaf, int32_t(rightNumber));
      if (oldNext != -1)
        SetPrev(Write(uint32_t(oldNext), qvBstarLeaf), int32_t(rightNumber));
      if (slot > split)
        LeafInsert(right, rightNumber, slot - split + rightStart, aKey, aRefNr, aPath);
      else if (slot == split && split >= rightCount)
        LeafInsert(right, rightNumber, rightStart, aKey, aRefNr, aPath);
      else
        LeafInsert(leaf, number, slot, aKey, aRefNr, aPath);
    }
    // The left leaf's last entry travels up as the separator.
    std::vector<uint8_t> separator(size_t(G.SeparatorSize));
    std::memcpy(separator.data(), leaf + G.LeafKeyAt(Start(leaf) + Count(leaf) - 1), separator.size());
    uint32_t leftNumber = number;
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
      uint8_t* parent = Write(level->Block, qvBstarInternal);
      const int32_t count = Count(parent);
      const int32_t position = level->Position;
      if (position > count || Child(parent, position) != leftNumber)
        Damaged(level->Block);
      if (count < G.InternalCapacity) {
        InsertSeparator(parent, count, position, separator.data(), rightNumber);
        SetCount(parent, count + 1);
        AddKeys(1);
        return true;
      }
      // A full node: all its entries and the new one in a work area, the
      // lower half stays, the upper half goes to a new node, the middle
      // separator travels up.
      const int32_t ci = G.InternalCapacity;
      std::vector<uint8_t> work(size_t(G.ChildAt(ci + 2) + 8));
      std::memcpy(work.data() + qvBstarEntriesAt, parent + qvBstarEntriesAt,
                  size_t(ci) * size_t(G.InternalEntrySize) + 4);
      InsertSeparator(work.data(), ci, position, separator.data(), rightNumber);
      uint32_t newNumber;
      uint8_t* added = NewNode(qvBstarInternal, newNumber);
      const int32_t middle = ci >> 1;
      std::memcpy(parent + qvBstarEntriesAt, work.data() + qvBstarEntriesAt,
                  size_t(middle) * size_t(G.InternalEntrySize) + 4);
      SetCount(parent, middle);
      std::memcpy(separator.data(), work.data() + G.SeparatorAt(middle), separator.size());
      std::memcpy(added + qvBstarEntriesAt, work.data() + G.ChildAt(middle + 1),
                  size_t(ci - middle) * size_t(G.InternalEntrySize) + 4);
      SetCount(added, ci - middle);
      leftNumber = level->Block;
      rightNumber = newNumber;
    }
    uint32_t rootNumber;
    uint8_t* newRoot = NewNode(qvBstarInternal, rootNumber);
    SetChild(newRoot, 0, leftNumber);
    std::memcpy(newRoot + G.SeparatorAt(0), separator.data(), separator.size());
    SetChild(newRoot, 1, rightNumber);
    SetCount(newRoot, 1);
    SetRoot(int32_t(rootNumber));
    AddKeys(1);
    return true;
  }

  // ---- Delete

  // Moves leaf entries; a tracked path on one of them moves along.
  void MoveEntries(const uint8_t* aFrom, uint32_t aFromNumber, int32_t aFromSlot, uint8_t* aTo, uint32_t aToNumber,
                   int32_t aToSlot, int32_t aCount)
  {
    std::memmove(aTo + G.LeafKeyAt(aToSlot), aFrom + G.LeafKeyAt(aFromSlot),
                 size_t(aCount) * size_t(G.LeafEntrySize));
    if (fPath && fPath->GetLeafBlock() == aFromNumber && fPath->GetSlot() >= aFromSlot &&
        fPath->GetSlot() < aFromSlot + aCount)
      fPath->SetLeaf(aToNumber, aToSlot + (fPath->GetSlot() - aFromSlot), 0, 0);
  }

  // Removes entry aSlot of node aNumber, then keeps the tree balanced. The
  // path (aPath, at the leaf level) stands where the entry was.
  void RemoveAt(uint32_t aNumber, int32_t aSlot, TPath* aPath)
  {
    uint8_t* node = Write(aNumber, 0);
    const bool leaf = node[qvBstarTypeAt] == qvBstarLeaf;
    const bool isRoot = int32_t(aNumber) == Root();
    int32_t start = Start(node);
    int32_t count = Count(node);
    // The entry removed, for the separator and rebalance steps. A leaf's
    // is only needed when it was the last one: nothing moves then, and it
    // is read where it stood (the node stays this operation's written
    // image, and both steps read it before they change the node). An
    // internal node's is copied before the entries behind it close up: on
    // the stack for the usual key sizes.
    const uint8_t* removed = nullptr;
    std::array<uint8_t, 128> removedInline;
    std::vector<uint8_t> removedLarge;
    if (leaf) {
      if (aSlot < start || aSlot >= start + count)
        Damaged(aNumber);
      removed = node + G.LeafKeyAt(aSlot);
      const bool last = aSlot == start + count - 1;
      int32_t following = aSlot;
      if (!last) {
        if (aSlot < start + count / 2) {
          std::memmove(node + G.LeafKeyAt(start + 1), node + G.LeafKeyAt(start),
                       size_t(aSlot - start) * size_t(G.LeafEntrySize));
          SetStart(node, ++start);
          following = aSlot + 1;
        } else {
          std::memmove(node + G.LeafKeyAt(aSlot), node + G.LeafKeyAt(aSlot + 1),
                       size_t(start + count - 1 - aSlot) * size_t(G.LeafEntrySize));
        }
      }
      SetCount(node, --count);
      if (aPath) {
        fPath = aPath;
        aPath->SetDeleted(true);
        if (count == 0) {
          // No neighbour here: the next navigation finds the place from
          // the root.
          aPath->SetPosition(ppBeforeKey);
          aPath->SetLeaf(0, 0, 0, 0);
        } else if (last) {
          aPath->SetPosition(ppAfterKey);
          aPath->SetLeaf(aNumber, aSlot - 1, 0, 0);
        } else {
          aPath->SetPosition(ppBeforeKey);
          aPath->SetLeaf(aNumber, following, 0, 0);
        }
      }
      if (!last)
        removed = nullptr;
      if (!isRoot && last && count > 0)
        KeepSeparator(aNumber, removed);
    } else {
      if (aSlot < 0 || aSlot >= count)
        Damaged(aNumber);
      const size_t removedSize = size_t(G.SeparatorSize);
      uint8_t* copy = removedInline.data();
      if (removedSize > removedInline.size()) {
        removedLarge.resize(removedSize);
        copy = removedLarge.data();
      }
      std::memcpy(copy, node + G.SeparatorAt(aSlot), removedSize);
      removed = copy;
      std::memmove(node + G.SeparatorAt(aSlot), node + G.SeparatorAt(aSlot + 1),
                   size_t(count - 1 - aSlot) * size_t(G.InternalEntrySize));
      SetCount(node, --count);
    }
    if (isRoot) {
      if (count > 0)
        return;
      if (leaf) {
        SetRoot(-1);
        FreeNode(aNumber);
        H.SetBlockCount(0);
        if (fPath) {
          fPath->SetToBegin();
          fPath = nullptr;
        }
      } else {
        const uint32_t child = Child(node, 0);
        FreeNode(aNumber);
        SetRoot(int32_t(child));
        uint8_t* newRoot = Write(child, 0);
        SetPrev(newRoot, -1);
        SetNext(newRoot, -1);
      }
      return;
    }
    if (count < (leaf ? G.LeafMinimum() : G.InternalMinimum()))
      Rebalance(aNumber, leaf, removed);
  }

  // After the last entry of a leaf went: the separator above it that was
  // that entry becomes the leaf's new last entry.
  void KeepSeparator(uint32_t aNumber, const uint8_t* aRemoved)
  {
    std::vector<TLevel> levels = DescendTo(aRemoved, EntryRefNr(aRemoved, true), aNumber);
    if (levels.empty())
      Damaged(aNumber);
    const uint8_t* node = FindWritten(aNumber);
    const uint8_t* last = node + G.LeafKeyAt(Start(node) + Count(node) - 1);
    const TLevel& parent = levels.back();
    if (parent.Position < parent.Count) {
      std::memcpy(Write(parent.Block, qvBstarInternal) + G.SeparatorAt(parent.Position), last,
                  size_t(G.SeparatorSize));
      return;
    }
    size_t k = levels.size() - 1;
    while (k > 0 && levels[k].Position == levels[k].Count)
      --k;
    const TLevel& ancestor = levels[k];
    if (ancestor.Position >= ancestor.Count)
      return;
    const bool equal = Keys->CompareKeysFull(SeparatorKey(Read(ancestor.Block, qvBstarInternal).Data,
                                                          ancestor.Position),
                                             aRemoved) == 0;
    if (equal)
      std::memcpy(Write(ancestor.Block, qvBstarInternal) + G.SeparatorAt(ancestor.Position), last,
                  size_t(G.SeparatorSize));
  }

  // A node below its minimum borrows from or merges with a neighbour.
  void Rebalance(uint32_t aNumber, bool aLeaf, const uint8_t* aRemoved)
  {
    uint8_t* node = Write(aNumber, 0);
    const int32_t count = Count(node);
    // The parent is found by an entry of the node: its last, or the one
    // just removed when none is left.
    std::vector<uint8_t> probe(size_t(aLeaf ? G.LeafEntrySize : G.SeparatorSize));
    if (count > 0)
      std::memcpy(probe.data(),
                  aLeaf ? node + G.LeafKeyAt(Start(node) + count - 1) : node + G.SeparatorAt(count - 1),
                  probe.size());
    else
      std::memcpy(probe.data(), aRemoved, probe.size());
    std::vector<TLevel> levels = DescendTo(probe.data(), EntryRefNr(probe.data(), aLeaf), aNumber);
    if (levels.empty())
      Damaged(aNumber);
    const TLevel parentLevel = levels.back();
    uint8_t* parent = Write(parentLevel.Block, qvBstarInternal);
    const int32_t parentCount = Count(parent);
    const int32_t j = parentLevel.Position;
    if (parentCount == 0 || j > parentCount || Child(parent, j) != aNumber)
      Damaged(parentLevel.Block);
    const bool fromRight = j == 0;
    const uint32_t siblingNumber = Child(parent, fromRight ? j + 1 : j - 1);
    uint8_t* sibling = Write(siblingNumber, aLeaf ? qvBstarLeaf : qvBstarInternal);
    const int32_t siblingCount = Count(sibling);
    const uint32_t leftNumber = fromRight ? aNumber : siblingNumber;
    const uint32_t rightNumber = fromRight ? siblingNumber : aNumber;
    uint8_t* left = fromRight ? node : sibling;
    uint8_t* right = fromRight ? sibling : node;
    const int32_t leftPosition = fromRight ? j : j - 1;
    const int32_t capacity = aLeaf ? G.LeafCapacity : G.InternalCapacity;
    if (aLeaf) {
      // The rightmost leaf may be far below the minimum: a neighbour lends
      // only when both end at least at the minimum, else the two merge
      // (together they then fit into one leaf).
      if (siblingCount + count >= 2 * G.LeafMinimum()) {
        // Both leaves end with half of their entries.
        const int32_t target = (siblingCount + count) >> 1;
        const int32_t moved = target - count;
        int32_t start = Start(node);
        const int32_t siblingStart = Start(sibling);
        if (fromRight) {
          if (start + count + moved > capacity) {
            const int32_t centred = (capacity - count - moved) >> 1;
            MoveEntries(node, aNumber, start, node, aNumber, centred, count);
            start = centred;
            SetStart(node, start);
          }
          MoveEntries(sibling, siblingNumber, siblingStart, node, aNumber, start + count, moved);
          SetStart(sibling, siblingStart + moved);
          SetCount(sibling, siblingCount - moved);
          SetCount(node, count + moved);
          std::memcpy(parent + G.SeparatorAt(j), node + G.LeafKeyAt(start + count + moved - 1),
                      size_t(G.SeparatorSize));
        } else {
          if (start < moved) {
            MoveEntries(node, aNumber, start, node, aNumber, moved, count);
            start = moved;
          }
          MoveEntries(sibling, siblingNumber, siblingStart + siblingCount - moved, node, aNumber, start - moved,
                      moved);
          SetStart(node, start - moved);
          SetCount(node, count + moved);
          SetCount(sibling, siblingCount - moved);
          std::memcpy(parent + G.SeparatorAt(j - 1), sibling + G.LeafKeyAt(siblingStart + siblingCount - moved - 1),
                      size_t(G.SeparatorSize));
        }
        return;
      }
      // Merge the right leaf into the left one.
      const int32_t leftCount = Count(left);
      const int32_t rightCount = Count(right);
      if (leftCount + rightCount > capacity)
        Damaged(leftNumber);
      int32_t leftStart = Start(left);
      if (leftStart + leftCount + rightCount > capacity) {
        const int32_t centred = (capacity - leftCount - rightCount) >> 1;
        MoveEntries(left, leftNumber, leftStart, left, leftNumber, centred, leftCount);
        leftStart = centred;
        SetStart(left, leftStart);
      }
      MoveEntries(right, rightNumber, Start(right), left, leftNumber, leftStart + leftCount, rightCount);
      SetCount(left, leftCount + rightCount);
      SetCount(right, 0);
      const int32_t following = Next(right);
      SetNext(left, following);
      if (following != -1)
        SetPrev(Write(uint32_t(following), qvBstarLeaf), int32_t(leftNumber));
      RemoveAt(parentLevel.Block, leftPosition, nullptr);
      FreeNode(rightNumber);
      return;
    }
    if (siblingCount > G.InternalMinimum()) {
      // Rotate one entry through the parent.
      if (fromRight) {
        std::memcpy(node + G.SeparatorAt(count), parent + G.SeparatorAt(j), size_t(G.SeparatorSize));
        SetChild(node, count + 1, Child(sibling, 0));
        std::memcpy(parent + G.SeparatorAt(j), sibling + G.SeparatorAt(0), size_t(G.SeparatorSize));
        std::memmove(sibling + G.ChildAt(0), sibling + G.ChildAt(1),
                     size_t(siblingCount - 1) * size_t(G.InternalEntrySize) + 4);
      } else {
        std::memmove(node + G.ChildAt(1), node + G.ChildAt(0), size_t(count) * size_t(G.InternalEntrySize) + 4);
        SetChild(node, 0, Child(sibling, siblingCount));
        std::memcpy(node + G.SeparatorAt(0), parent + G.SeparatorAt(j - 1), size_t(G.SeparatorSize));
        std::memcpy(parent + G.SeparatorAt(j - 1), sibling + G.SeparatorAt(siblingCount - 1),
                    size_t(G.SeparatorSize));
      }
      SetCount(sibling, siblingCount - 1);
      SetCount(node, count + 1);
      return;
    }
    // Merge: the left node takes the separator between them and all of the
    // right node's entries.
    const int32_t leftCount = Count(left);
    const int32_t rightCount = Count(right);
    if (leftCount + rightCount + 1 > capacity)
      Damaged(leftNumber);
    std::memcpy(left + G.SeparatorAt(leftCount), parent + G.SeparatorAt(leftPosition), size_t(G.SeparatorSize));
    std::memcpy(left + G.ChildAt(leftCount + 1), right + G.ChildAt(0),
                size_t(rightCount) * size_t(G.InternalEntrySize) + 4);
    SetCount(left, leftCount + rightCount + 1);
    RemoveAt(parentLevel.Block, leftPosition, nullptr);
    FreeNode(rightNumber);
  }

  // The tracked path takes its leaf's final stamp and LSN.
  void FinishPath()
  {
    if (!fPath || fPath->GetLeafBlock() == 0)
      return;
    const uint32_t number = fPath->GetLeafBlock();
    if (const uint8_t* node = FindWritten(number)) {
      fPath->SetLeaf(number, fPath->GetSlot(), Stamp(node), BlockLSN(node));
    } else {
      TNode read = Read(number, qvBstarLeaf);
      fPath->SetLeaf(number, fPath->GetSlot(), Stamp(read.Data), BlockLSN(read.Data));
    }
  }

  // ---- Free

  // Frees the subtree at aNumber, children first. Blocks that are not
  // nodes of this index, or were met before, are left alone.
  void FreeTree(uint32_t aNumber, int32_t aDepth, std::unordered_set<uint32_t>& aSeen)
  {
    if (aDepth >= qvBstarMaxDepth || !aSeen.insert(aNumber).second || !Access->IsValidBlockNumber(aNumber, Tx))
      return;
    TqvPinnedBlock block;
    try {
      block = Access->GetBlock(Tx, aNumber, true, E.GetBlockOwnerID());
    } catch (const EqvBaseException&) {
      return;
    }
    const uint8_t* node = block.Data();
    const uint8_t type = node[qvBstarTypeAt];
    if (!qvHasSignature(node, "QVIH") || qvLoadUInt32(node + 4) != aNumber ||
        (type != qvBstarLeaf && type != qvBstarInternal))
      return;
    if (type == qvBstarInternal) {
      const int32_t count = std::min<int32_t>(Count(node), G.InternalCapacity);
      std::vector<uint32_t> children;
      for (int32_t i = 0; i <= count; ++i)
        children.push_back(Child(node, i));
      for (uint32_t child : children)
        FreeTree(child, aDepth + 1, aSeen);
    }
    H.GetFileHeader()->FreeBlock(Tx, block);
  }

  // ---- Ranges

  // The path between its range's ends: whether (aKey) lies beyond a bound
  // (below a start bound, above an end bound; equal to an exclusive one).
  bool Beyond(const uint8_t* aKey, const TqvRangeBound& aBound, bool aUpper) const
  {
    const int32_t order = Keys->CompareKeys(aKey, aBound.Key, aBound.FieldCount, aBound.PartialLength);
    return aUpper ? (order > 0 || (order == 0 && aBound.Exclusive)) : (order < 0 || (order == 0 && aBound.Exclusive));
  }

  // Whether a bound's key is compared whole as an integer (BeyondEnd,
  // FirstNotBelow): any field count covers an integer key's one segment.
  bool WholeInteger(const TqvRangeBound& aBound) const noexcept
  {
    return fIntegerWidth != 0 && aBound.PartialLength == 0;
  }

  // Beyond for the upper end of a forward walk, an integer key compared
  // whole as the searches compare it (any field count covers its one
  // segment).
  bool BeyondEnd(const uint8_t* aKey, const TqvRangeBound& aBound) const
  {
    const int32_t order = fIntegerWidth != 0 && aBound.PartialLength == 0
                              ? CompareFull(aKey, aBound.Key)
                              : Keys->CompareKeys(aKey, aBound.Key, aBound.FieldCount, aBound.PartialLength);
    return order > 0 || (order == 0 && aBound.Exclusive);
  }

  // Locates a bound with the search limits it carries.
  bool FindBound(const TqvRangeBound& aBound, TqvBaseFilterEngine* aFilter, int32_t aMode, TPath* aPath)
  {
    const int32_t fieldCount = H.GetFieldCount();
    const int32_t partialLength = H.GetPartialLength();
    H.SetSearchLimits(aBound.FieldCount, aBound.PartialLength);
    const bool found = Find(aBound.Key, aFilter, aMode, aPath, 0);
    H.SetSearchLimits(fieldCount, partialLength);
    return found;
  }

  // The levels from the root to a leaf entry (key, RefNr).
  std::vector<TLevel> DescendPath(const uint8_t* aKey, TqvRefNr aRefNr, int32_t aLeafSlot)
  {
    std::vector<TLevel> levels;
    const TCompare mode = G.SeparatorRefNr ? cmKeyRefNr : cmKey;
    uint32_t number = uint32_t(Root());
    for (int32_t depth = 0;; ++depth) {
      if (depth >= qvBstarMaxDepth)
        Damaged(number);
      TNode node = Read(number, 0);
      TLevel level{number, 0, Start(node.Data), Count(node.Data)};
      if (node.Data[qvBstarTypeAt] == qvBstarLeaf) {
        level.Position = aLeafSlot;
        levels.push_back(level);
        return levels;
      }
      bool found;
      level.Position = Search(node.Data, aKey, aRefNr, mode, found);
      levels.push_back(level);
      number = Child(node.Data, level.Position);
    }
  }

  // Entry order of two paths' entries (key, then RefNr).
  int32_t CompareEntries(const TPath& aA, const TPath& aB) const
  {
    const int32_t order = Keys->CompareKeysFull(aA.GetKey(), aB.GetKey());
    return order != 0 ? order : BstarCompareRefNrs(aA.GetRefNr(), aB.GetRefNr());
  }

  TqvStaticKeyBstarTreeIndexEngine& E;
  const TqvBstarTreeGeometry& G;
  TqvBaseKeyEngine* Keys;
  TqvBaseTransaction* Tx;
  TqvBaseIndexHeaderAccess& H;
  TqvBlockAccess* Access;

 private:
  TqvWrittenNodes fWrites;
  bool fKeeping = false;
  uint64_t fKeptStamp = 0;
  TqvRecordBlockHold fKeptRoot;
  TqvRecordBlockHold fKeptLeaf;
  // The hold whose spare leaves serve the walk (UseKept to ReturnKept).
  TqvIndexProbeHold* fSpares = nullptr;
  TNode fLeaf;
  std::vector<uint8_t> fBoundary;
  TPath* fPath = nullptr;
  // The leaf an insert placed its entry in (0: none yet).
  uint32_t fPlacedLeaf = 0;
  // Set by Append: the header's counts after it.
  bool fAppended = false;
  int32_t fAppendedKeyCount = 0;
  int32_t fAppendedBlockCount = 0;
  const uint8_t* fAppendedLeaf = nullptr;
  bool fChanged = false;
  bool fLeafFromHold = false;
  int32_t fRoot = -1;
  bool fRootKnown = false;
  // The path's copied internal levels (UseLevels); nullptr otherwise.
  TqvBstarLevelCopies* fLevels = nullptr;
  // The engine's integer key layout (TqvIntegerKeyLayout): keys compared
  // inline when the width is not 0.
  int32_t fIntegerWidth;
  int32_t fIntegerAt;
  int32_t fNullByte;
  uint8_t fNullMask;
  int32_t fNullOrder;
  // Each key is in the index once and has no NULL bit: a node's integer
  // keys rise strictly (SearchRising).
  bool fRising;
  // The engine's plain text key layout (MaxLength 0: none).
  const TqvTextKeyLayout fTextKey;
};

// ---------------------------------------------------------------------------
// TqvStaticKeyBstarTreeIndexEngine

TqvStaticKeyBstarTreeIndexEngine::TqvStaticKeyBstarTreeIndexEngine(TqvBaseIndicesEngine* aIndicesEngine,
                                                                   TqvIndexDescriptor* aIndexDescriptor,
                                                                   TqvKeyEnginePtr aKeyEngine)
    : TqvBaseIndexEngine(aIndicesEngine, aIndexDescriptor, std::move(aKeyEngine))
{
  fGeometry = qvBstarTreeGeometry(GetBlockAccess()->GetUsableBlockSize(), GetKeyEngine()->GetKeyLength(),
                                  GetAllowDuplicates(), GetRefKey());
  if (fGeometry.LeafCapacity < 3 || fGeometry.InternalCapacity < 4)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrKeyTooBig,
                                                    u"Maximum key size has been exceeded. Index: #%d %s",
                                                    {int64_t(GetIndexNumber()), GetIndexName()});
  if (const auto* keys = platform::As<TqvCompKeyEngine>(GetKeyEngine())) {
    fIntegerKey = keys->GetIntegerKeyLayout();
    fTextKey = keys->GetTextKeyLayout();
  } else
    fIntegerKey.Width = GetKeyEngine()->GetIntegerKeyWidth(fIntegerKey.At);
  fRefNrKeys = &GetKeyEngine()->ClassType() == &TqvRefKeyEngine::ClassInfo && GetKeyEngine()->GetKeyLength() == 8;
  // A record-number key is one signed 64-bit number, stored little-endian:
  // on such a machine it is searched as an integer key, without a call to
  // the key engine per entry.
  if (fRefNrKeys && std::endian::native == std::endian::little) {
    fIntegerKey = TqvIntegerKeyLayout();
    fIntegerKey.Width = 8;
  }
}

TqvStaticKeyBstarTreeIndexEngine::~TqvStaticKeyBstarTreeIndexEngine() = default;

TqvBaseIndexEngine* TqvStaticKeyBstarTreeIndexEngine::Create(TqvBaseIndicesEngine* aIndicesEngine,
                                                             TqvIndexDescriptor* aIndexDescriptor,
                                                             TqvKeyEnginePtr aKeyEngine)
{
  return new TqvStaticKeyBstarTreeIndexEngine(aIndicesEngine, aIndexDescriptor, std::move(aKeyEngine));
}

void TqvStaticKeyBstarTreeIndexEngine::AdjustDictionary(TqvIndexDescriptor* aIndexDescriptor)
{
  TqvBaseIndexEngine::AdjustDictionary(aIndexDescriptor);
  TqvBaseKeyDescriptor* key = aIndexDescriptor->GetKeyDescriptor();
  const bool refKey = key->InheritsFrom(TqvRefKeyDescriptor::ClassInfo);
  const TqvIndexDuplicates mode = aIndexDescriptor->GetDuplicates();
  const bool separatorRefNr =
      mode != idUnique && !refKey && !(mode == idUniqueIgnoreNulls && !key->MayContainNulls());
  const int32_t needed = qvBstarTreeNeededUsable(key->GetKeyLength(), separatorRefNr, refKey);
  TqvDataDictionary* dictionary = aIndexDescriptor->FindDataDictionary();
  TqvFileDescriptor* file = aIndexDescriptor->GetFileDescriptor();
  if (!dictionary || !file)
    return;
  for (uint8_t index = file->GetBlockSizeIndex(); index <= qvMaxBlockSizeIndex; ++index) {
    if (dictionary->BlockSizeFromIndex(index) < needed)
      continue;
    if (index > file->GetBlockSizeIndex())
      file->SetBlockSizeIndex(index);
    return;
  }
  throw EqvStaticKeyBstarTreeIndexEngineException(qvErrKeyTooBig, u"Maximum key size has been exceeded. Index: #%d %s",
                                                  {int64_t(aIndexDescriptor->GetIndexNumber()),
                                                   aIndexDescriptor->GetName()});
}

const TqvIndexPathClass& TqvStaticKeyBstarTreeIndexEngine::GetPathClass() const
{
  return TqvStaticKeyBstarTreeIndexPath::ClassInfo;
}

TqvStaticKeyBstarTreeIndexPath* TqvStaticKeyBstarTreeIndexEngine::OwnPath(TqvBaseIndexPath* aPath) const
{
  if (!aPath || aPath->GetIndexEngine() != this)
    return nullptr;
  // Paths are mostly of the class itself: its record is compared before
  // the class tree is walked.
  if (&aPath->ClassType() == &TqvStaticKeyBstarTreeIndexPath::ClassInfo)
    return static_cast<TqvStaticKeyBstarTreeIndexPath*>(aPath);
  return platform::As<TqvStaticKeyBstarTreeIndexPath>(aPath);
}

TqvIndexHeaderAccessPtr TqvStaticKeyBstarTreeIndexEngine::OpenHeader(TqvBaseTransaction* aTransaction,
                                                                     int32_t aFieldCount, int32_t aPartialLength,
                                                                     bool aWrite)
{
  TqvIndexHeaderAccessPtr header = GetHeaderAccess(aTransaction, aFieldCount, aPartialLength, aWrite, aWrite);
  CheckUsable(*header);
  return header;
}

struct TqvStaticKeyBstarTreeIndexEngine::TReadHeader {
  std::optional<TKnownRootHeader> Known;
  TqvIndexHeaderAccessPtr Read;

  TqvBaseIndexHeaderAccess& Get() { return Known ? static_cast<TqvBaseIndexHeaderAccess&>(*Known) : *Read; }
};

void TqvStaticKeyBstarTreeIndexEngine::OpenReadHeader(TqvBaseTransaction* aTransaction, TPath* aPath,
                                                      int32_t aFieldCount, int32_t aPartialLength,
                                                      TReadHeader& aHeader)
{
  // The committed index changes only with a new block image or a commit,
  // each of which moves the view stamp; the header was usable when the root
  // was kept, and a rebuild mark set since came with a commit. Inside a
  // transaction its own writes change its versions in place: every change
  // of the index's entry (root, keys, rebuild mark) opens the header for
  // writing and so moves the write counter, and a mark set through the
  // engine moves the mark counter. The counters and the stamp are read
  // before the header, so a change after them is seen by the next call.
  if (GetRebuilding() || GetCollationStale()) {
    aHeader.Read = OpenHeader(aTransaction, aFieldCount, aPartialLength, false);
    return;
  }
  const TPath::TKnownRoot view = RootView(aTransaction);
  if (aPath->GetKnownRootView() == view) {
    aHeader.Known.emplace(aPath->GetKnownRoot(), aFieldCount, aPartialLength, this);
    return;
  }
  if (aTransaction) {
    // The transaction's last insert or delete left the root under the same
    // view: the header would answer it again.
    std::unique_lock<TWriteLock> guard(fWriteLock);
    if (fWrittenRootView == view) {
      const int32_t root = fWrittenRoot;
      guard.unlock();
      aPath->SetKnownRoot(view, root);
      aHeader.Known.emplace(root, aFieldCount, aPartialLength, this);
      return;
    }
  }
  aHeader.Read = OpenHeader(aTransaction, aFieldCount, aPartialLength, false);
  aPath->SetKnownRoot(view, aHeader.Read->GetRootBlock());
}

namespace {

// The order of two whole keys of an index: an integer key (the
// record-number index's among them) compares as its number and a plain
// text key in place, as the searches compare them; any other through the
// key engine. In line in the appends, which ask it for every key.
[[gnu::always_inline]] inline int32_t OrderOfKeys(const TqvIntegerKeyLayout& aInteger, const TqvTextKeyLayout& aText,
                                                  TqvBaseKeyEngine* aKeys, const uint8_t* aA, const uint8_t* aB)
{
  if (aInteger.Width == 8 && aInteger.NullMask == 0) {
    const int64_t a = qvLoadInt64(aA + aInteger.At);
    const int64_t b = qvLoadInt64(aB + aInteger.At);
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (aInteger.Width != 0)
    return aInteger.Compare(aA, aB);
  if (aText.MaxLength != 0)
    return aText.Compare(aA, aB);
  return aKeys->CompareKeysFull(aA, aB);
}

}  // namespace

bool TqvStaticKeyBstarTreeIndexEngine::GetLastLeaf(const TqvBaseTransaction* aTransaction, const uint8_t* aKey,
                                                   TLastLeaf& aLeaf)
{
  if (fLastLeaf.Block == 0 || fLastLeaf.Transaction != aTransaction ||
      fLastLeaf.TransactionLSN != aTransaction->GetLSN() ||
      OrderOfKeys(fIntegerKey, fTextKey, GetKeyEngine(), aKey, fLastLeafKey.data()) <= 0)
    return false;
  aLeaf = fLastLeaf;
  return true;
}

void TqvStaticKeyBstarTreeIndexEngine::SetLastLeaf(const TLastLeaf& aLeaf, const uint8_t* aLastKey)
{
  fLastLeaf = TLastLeaf();
  if (!aLastKey)
    return;
  try {
    // Mostly the same size as the key it replaces: copied in place.
    if (fLastLeafKey.size() == size_t(fGeometry.KeySize))
      std::memcpy(fLastLeafKey.data(), aLastKey, fLastLeafKey.size());
    else
      fLastLeafKey.assign(aLastKey, aLastKey + fGeometry.KeySize);
  } catch (...) {
    // No room for the key: nothing is remembered.
    return;
  }
  fLastLeaf = aLeaf;
}

void TqvStaticKeyBstarTreeIndexEngine::AdvanceLastLeaf(int64_t aStamp, int32_t aKeyCount,
                                                       const uint8_t* aLastKey) noexcept
{
  if (fLastLeaf.Block == 0 || fLastLeafKey.size() != size_t(fGeometry.KeySize)) {
    fLastLeaf = TLastLeaf();
    return;
  }
  fLastLeaf.Stamp = aStamp;
  fLastLeaf.KeyCount = aKeyCount;
  // A RefNr or integer key of 8 bytes is copied without a call.
  if (fLastLeafKey.size() == 8)
    std::memcpy(fLastLeafKey.data(), aLastKey, 8);
  else
    std::memcpy(fLastLeafKey.data(), aLastKey, fLastLeafKey.size());
}

void TqvStaticKeyBstarTreeIndexEngine::SyncPath(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath)
{
  TPath* path = OwnPath(aPath);
  if (!path)
    return;
  TqvIndexHeaderAccessPtr header = OpenHeader(aTransaction, 0, 0, false);
  TqvBstarTreeWork work(*this, aTransaction, *header);
  work.Sync(path);
}

TqvPinnedBlock TqvStaticKeyBstarTreeIndexEngine::NewNode(TqvBaseTransaction* aTransaction,
                                                         TqvBaseIndexHeaderAccess& aHeader, uint8_t aType)
{
  CountStructureChange();
  TqvPinnedBlock block = aHeader.GetFileHeader()->AllocateBlock(aTransaction, GetBlockOwnerID());
  uint8_t* data = block.Data();
  qvSetSignature(data, "QVIH");
  qvStoreUInt32(data + 4, block.BlockNumber());
  // Blank past byte 16 as allocated.
  qvStoreUInt32(data + qvBstarStampAt + 4, NewStampHigh(aTransaction ? aTransaction->GetLSN() : 0));
  SetPrev(data, -1);
  SetNext(data, -1);
  data[qvBstarTypeAt] = aType;
  data[qvBstarIndexAt] = uint8_t(GetIndexNumber());
  aHeader.SetBlockCount(int32_t(uint32_t(aHeader.GetBlockCount()) + 1));
  return block;
}

namespace {

// Set by the bulk builder's unit at start-up, cleared at its end.
const TqvIndexBulkBuilderClass* gBulkBuilderClass = nullptr;

}  // namespace

const TqvIndexBulkBuilderClass& TqvStaticKeyBstarTreeIndexEngine::GetBulkBuilderClass() const
{
  return gBulkBuilderClass ? *gBulkBuilderClass : TqvBaseIndexEngine::GetBulkBuilderClass();
}

void TqvStaticKeyBstarTreeIndexEngine::SetBulkBuilderClass(const TqvIndexBulkBuilderClass* aClass) noexcept
{
  gBulkBuilderClass = aClass;
}

uint32_t* TqvStaticKeyBstarTreeIndexEngine::LeafSet(TqvRefNr aRefNr)
{
  const uint64_t marks = GetMarkChanges();
  TqvBaseFile* file = GetBlockAccess()->GetFile();
  const size_t blocks = size_t(std::max(file->GetCommittedBlockCount(), file->GetTransactionBlockCount()));
  const size_t wanted = std::clamp(std::bit_ceil(std::max<size_t>(blocks, 1)), kMinLeafSets, kMaxLeafSets);
  if (wanted > fLeafSetCount) {
    fLeafSets.reset(new (std::nothrow) uint32_t[wanted * 2]());
    fLeafSetCount = fLeafSets ? wanted : 0;
    fLeafSetMarks = marks;
    if (!fLeafSets)
      return nullptr;
  } else if (fLeafSetMarks != marks) {
    std::fill_n(fLeafSets.get(), fLeafSetCount * 2, uint32_t(0));
    fLeafSetMarks = marks;
  }
  return fLeafSets.get() + (size_t(qvRefNrBlock(aRefNr)) & (fLeafSetCount - 1)) * 2;
}

void TqvStaticKeyBstarTreeIndexEngine::DropAllKeys(TqvBaseTransaction* aTransaction)
{
  // A damaged tree's unreachable nodes stay as they are: no delete may
  // take them for leaves of the tree.
  {
    std::lock_guard<TWriteLock> guard(fWriteLock);
    fLeafSets.reset();
    fLeafSetCount = 0;
  }
  TqvIndexHeaderAccessPtr header = GetHeaderAccess(aTransaction, 0, 0, true, true);
  CountStructureChange();
  const int32_t root = header->GetRootBlock();
  header->SetRootBlock(-1);
  header->SetBlockCount(0);
  header->SetKeyCount(0);
  if (root == -1)
    return;
  TqvBstarTreeWork work(*this, aTransaction, *header);
  std::unordered_set<uint32_t> seen;
  work.FreeTree(uint32_t(root), 0, seen);
}

TqvBaseIndexHeaderAccess& TqvStaticKeyBstarTreeIndexEngine::WriteHeader(TqvBaseTransaction* aTransaction,
                                                                         TqvIndexHeaderAccessPtr& aOwn,
                                                                         bool* aChecked)
{
  if (!aTransaction) {
    aOwn = OpenHeader(aTransaction, 0, 0, true);
    return *aOwn;
  }
  const uint64_t marks = GetMarkChanges();
  if (fKeptHeader && fKeptTransaction == aTransaction && fKeptLSN == aTransaction->GetLSN() &&
      fKeptEpoch == aTransaction->GetHeldEpoch() && fKeptMarks == marks &&
      fKeptHeader->GetIndexNumber() == GetIndexNumber()) {
    CountHeaderWrite();
    // The mark is read from the held image: another engine of the same
    // file in the transaction could have set it.
    if (aChecked)
      *aChecked = false;
    else
      CheckUsable(*fKeptHeader);
    return *fKeptHeader;
  }
  fKeptHeader.reset();
  TqvIndexHeaderAccessPtr header = OpenHeader(aTransaction, 0, 0, true);
  // Not kept during a rebuild, nor when the header's class cannot.
  if (GetRebuilding() || !header->KeepHeld()) {
    aOwn = std::move(header);
    return *aOwn;
  }
  fKeptHeader = std::move(header);
  fKeptTransaction = aTransaction;
  fKeptLSN = aTransaction->GetLSN();
  fKeptEpoch = aTransaction->GetHeldEpoch();
  fKeptMarks = marks;
  return *fKeptHeader;
}

TPath::TKnownRoot TqvStaticKeyBstarTreeIndexEngine::LevelsView(const TqvBaseTransaction* aTransaction) const noexcept
{
  // Without transaction every change of the committed index comes with a
  // new block image or a commit, and so with a new view stamp. Inside one
  // its own changes of internal nodes or the root move the structure
  // count (those of leaves do not matter to the copies), a rollback moves
  // the stamp.
  TPath::TKnownRoot view;
  view.ViewStamp = GetBlockAccess()->GetBufferManager()->GetViewStamp();
  view.Transaction = aTransaction;
  if (aTransaction) {
    view.Writes = GetStructureChanges();
    view.Marks = GetMarkChanges();
  }
  return view;
}

TPath::TKnownRoot TqvStaticKeyBstarTreeIndexEngine::RootView(const TqvBaseTransaction* aTransaction) const noexcept
{
  TPath::TKnownRoot view;
  view.ViewStamp = GetBlockAccess()->GetBufferManager()->GetViewStamp();
  view.Transaction = aTransaction;
  if (aTransaction) {
    view.Writes = GetWriteCount();
    view.Marks = GetMarkChanges();
  }
  return view;
}

void TqvStaticKeyBstarTreeIndexEngine::RememberWrittenRoot(TqvBaseTransaction* aTransaction, int32_t aRoot)
{
  if (!aTransaction || GetRebuilding() || GetCollationStale()) {
    fWrittenRootView = TPath::TKnownRoot();
    return;
  }
  // Read after the operation's changes: a change after them moves one of
  // the counters or the stamp.
  fWrittenRoot = aRoot;
  fWrittenRootView = RootView(aTransaction);
}

bool TqvStaticKeyBstarTreeIndexEngine::InsertKey(TqvBaseTransaction* aTransaction, const uint8_t* aKey,
                                                 TqvBaseIndexPath* aPath, TqvRefNr aRefNr)
{
  std::lock_guard<TWriteLock> guard(fWriteLock);
  TqvIndexHeaderAccessPtr own;
  bool checked = true;
  TqvBaseIndexHeaderAccess& header = WriteHeader(aTransaction, own, &checked);
  // The kept header pins nothing between calls. A refused header ends no
  // operation, as when the check ran before the operation began.
  struct TEnd {
    TqvBaseIndexHeaderAccess& Header;
    bool Refused = false;
    ~TEnd()
    {
      if (!Refused)
        Header.EndOperation();
    }
  } end{header};
  TPath* path = OwnPath(aPath);
  if (aTransaction && AppendToLastLeaf(aTransaction, header, aKey, path, aRefNr, checked))
    return true;
  if (!checked) {
    end.Refused = true;
    CheckUsable(header);
    end.Refused = false;
  }
  TqvBstarTreeWork work(*this, aTransaction, header);
  try {
    const bool inserted = work.Insert(aKey, aRefNr, path);
    work.FinishPath();
    if (inserted)
      work.RememberLastLeaf();
    RememberWrittenRoot(aTransaction, work.Root());
    return inserted;
  } catch (...) {
    if (work.Changed())
      MarkRebuildNeeded(aTransaction);
    throw;
  }
}

bool TqvStaticKeyBstarTreeIndexEngine::AppendToLastLeaf(TqvBaseTransaction* aTransaction,
                                                        TqvBaseIndexHeaderAccess& aHeader, const uint8_t* aKey,
                                                        TPath* aPath, TqvRefNr aRefNr, bool& aChecked)
{
  // As TqvBstarTreeWork::Append, for a leaf with room: strictly beyond the
  // last key the leaf held, so never a duplicate and after its last entry.
  if (fLastLeaf.Block == 0 || fLastLeaf.Transaction != aTransaction ||
      fLastLeaf.TransactionLSN != aTransaction->GetLSN() ||
      OrderOfKeys(fIntegerKey, fTextKey, GetKeyEngine(), aKey, fLastLeafKey.data()) <= 0)
    return false;
  int32_t root, blocks, keys;
  if (aChecked || GetRebuilding()) {
    aHeader.GetEntry(root, blocks, keys);
  } else {
    // The check CheckUsable makes, with the entry's read; a stale
    // collation is refused before the header block is touched.
    if (GetCollationStale())
      return false;
    bool rebuildNeeded;
    aHeader.GetEntryAndMark(root, blocks, keys, rebuildNeeded);
    if (rebuildNeeded)
      return false;
  }
  aChecked = true;
  if (root != fLastLeaf.Root || keys != fLastLeaf.KeyCount || blocks != fLastLeaf.BlockCount)
    return false;
  const TqvBstarTreeGeometry& geometry = fGeometry;
  const uint32_t number = fLastLeaf.Block;
  // The image kept from the append before while the transaction still
  // holds it writable; otherwise the held block, kept for the next append
  // when the transaction holds it.
  uint8_t* node = fLastLeaf.Image;
  TqvPinnedBlock block;
  if (!node || aTransaction->GetHeldEpoch() != fLastLeaf.HeldEpoch ||
      aTransaction->GetLevelStamp() != fLastLeaf.LevelStamp) {
    fLastLeaf.Image = nullptr;
    try {
      block = GetBlockAccess()->GetHeldBlock(aTransaction, number, 0, true, TqvBlockKind::bkIndexNode);
    } catch (const EqvBaseException&) {
      return false;
    }
    node = block.Data();
    if (!node)
      return false;
    const TqvPinnedBlock held = aTransaction->PinHeld(block.File(), number);
    if (held && held.Data() == node) {
      fLastLeaf.Image = node;
      fLastLeaf.HeldEpoch = aTransaction->GetHeldEpoch();
      fLastLeaf.LevelStamp = aTransaction->GetLevelStamp();
    }
  }
  // The same change stamp: the leaf is as the last insert left it, still
  // the rightmost one, and its last key the one compared above.
  const int32_t start = Start(node);
  const int32_t count = Count(node);
  if (!qvHasSignature(node, "QVIH") || qvLoadUInt32(node + 4) != number || node[qvBstarTypeAt] != qvBstarLeaf ||
      node[qvBstarIndexAt] != uint8_t(GetIndexNumber()) || Stamp(node) != fLastLeaf.Stamp || Next(node) != -1 ||
      count == 0 || count >= geometry.LeafCapacity || start + count > geometry.LeafCapacity)
    return false;
  qvStoreInt64(node + qvBstarStampAt, int64_t(uint64_t(Stamp(node)) + 1));
  int32_t first = start;
  if (start + count >= geometry.LeafCapacity) {
    // No slot past the window: the entries move down to leave as many free
    // slots before them as after.
    first = (geometry.LeafCapacity - count - 1) >> 1;
    std::memmove(node + geometry.LeafKeyAt(first), node + geometry.LeafKeyAt(start),
                 size_t(count) * size_t(geometry.LeafEntrySize));
  }
  const int32_t slot = first + count;
  try {
    StoreLeafEntry(geometry, GetKeyEngine(), node, slot, aKey, aRefNr);
    SetStart(node, first);
    SetCount(node, count + 1);
    // The counts were compared above: the header is written, not read again.
    aHeader.SetKeyCount(int32_t(uint32_t(keys) + 1));
  } catch (...) {
    MarkRebuildNeeded(aTransaction);
    throw;
  }
  if (aPath) {
    aPath->SetRefNr(aRefNr);
    // Every key engine copies a key as its bytes; an integer key's eight
    // in one move.
    if (const size_t length = GetKeyEngine()->GetKeyLength(); aKey == aPath->GetKey())
      ;
    else if (length == 8)
      std::memcpy(aPath->GetKey(), aKey, 8);
    else
      std::memcpy(aPath->GetKey(), aKey, length);
    aPath->SetKeyValid(true);
    aPath->SetDeleted(false);
    aPath->SetPosition(ppOnKey);
    aPath->SetLeaf(number, slot, Stamp(node), BlockLSN(node));
  }
  AdvanceLastLeaf(Stamp(node), keys + 1, node + geometry.LeafKeyAt(slot));
  RememberWrittenRoot(aTransaction, root);
  return true;
}

bool TqvStaticKeyBstarTreeIndexEngine::DeleteKey(TqvBaseTransaction* aTransaction, const uint8_t* aKey,
                                                 TqvBaseIndexPath* aPath, TqvRefNr aRefNr)
{
  std::lock_guard<TWriteLock> guard(fWriteLock);
  TqvIndexHeaderAccessPtr ownHeader;
  bool checked = true;
  TqvBaseIndexHeaderAccess& header = WriteHeader(aTransaction, ownHeader, &checked);
  // The kept header's check, made here with the read of the root: the mark
  // and the root come from one read of the header's entry. A refused header
  // ends no operation.
  int32_t root = -1;
  const bool rootRead = !checked && !GetRebuilding();
  if (rootRead) {
    if (GetCollationStale())
      CheckUsable(header);
    int32_t blocks, keys;
    bool rebuildNeeded;
    header.GetEntryAndMark(root, blocks, keys, rebuildNeeded);
    if (rebuildNeeded)
      CheckUsable(header);
  }
  // The kept header pins nothing between calls.
  struct TEnd {
    TqvBaseIndexHeaderAccess& Header;
    ~TEnd() { Header.EndOperation(); }
  } end{header};
  // Read before any node is: the search for the entry takes the internal
  // nodes from the path's copies.
  const TPath::TKnownRoot levelsView = LevelsView(aTransaction);
  TqvBstarTreeWork work(*this, aTransaction, header);
  if (rootRead)
    work.KnowRoot(root);
  if (work.Root() == -1)
    return false;
  TPath* own = OwnPath(aPath);
  TPath* path = own;
  try {
    bool found;
    // An integer key compares as its number and a plain text key in place,
    // without a call to the key engine (as EntryBeyond and the searches
    // compare).
    if (own && own->IsOnRecord() && own->GetRefNr() == aRefNr && own->GetKeyValid() &&
        (fIntegerKey.Width != 0   ? fIntegerKey.Compare(own->GetKey(), aKey)
         : fTextKey.MaxLength != 0 ? fTextKey.Compare(own->GetKey(), aKey)
                                   : GetKeyEngine()->CompareKeysFull(own->GetKey(), aKey)) == 0) {
      work.Sync(own);
      found = own->IsOnRecord() && !own->IsDeleted();
    } else {
      if (!path) {
        // The search's own path, kept for the engine's next delete (under
        // fWriteLock).
        if (!fDeletePath)
          fDeletePath = std::make_unique<TPath>(this);
        path = fDeletePath.get();
      }
      const bool sound = !GetRebuilding() && !GetCollationStale();
      // The sequential index's entry is mostly found in a leaf a delete
      // of a neighbouring number found before.
      uint32_t* leaves = sound && !own && fRefNrKeys && TqvRefNr(qvLoadInt64(aKey)) == aRefNr
                             ? LeafSet(aRefNr)
                             : nullptr;
      found = leaves && (work.FindInLeaf(leaves[0], aRefNr, path) ||
                         (leaves[1] != leaves[0] && work.FindInLeaf(leaves[1], aRefNr, path)));
      if (found) {
        if (path->GetLeafBlock() != leaves[0])
          std::swap(leaves[0], leaves[1]);
      } else {
        if (sound)
          work.UseLevels(path->LevelsFor(levelsView));
        found = work.Find(aKey, nullptr, smFirstEqual, path, aRefNr) && path->IsOnRecord() &&
                path->GetRefNr() == aRefNr;
        if (found && leaves) {
          leaves[1] = leaves[0];
          leaves[0] = path->GetLeafBlock();
        }
      }
    }
    if (!found)
      return false;
    // A leaf the caller's search kept has its lines on their way already.
    if (!work.LeafFromHold())
      work.PrefetchRemoval(nullptr, path->GetLeafBlock(), path->GetSlot());
    work.RemoveAt(path->GetLeafBlock(), path->GetSlot(), own);
    work.AddKeys(-1);
    work.FinishPath();
    RememberWrittenRoot(aTransaction, work.Root());
    return true;
  } catch (...) {
    if (work.Changed())
      MarkRebuildNeeded(aTransaction);
    throw;
  }
}

bool TqvStaticKeyBstarTreeIndexEngine::SetToKey(TqvBaseTransaction* aTransaction, const uint8_t* aKey,
                                                TqvBaseFilterEngine* aKeyFilter, int32_t aMode,
                                                TqvBaseIndexPath* aPath, TqvRefNr aRefNr, int32_t aFieldCount,
                                                int32_t aPartialLength)
{
  TPath* path = OwnPath(aPath);
  if (!path || aMode < smFirstEqual || aMode > smExactOrPrior2)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrInvalidParam);
  try {
    const TPath::TKnownRoot levelsView = LevelsView(aTransaction);
    TReadHeader header;
    OpenReadHeader(aTransaction, path, aFieldCount, aPartialLength, header);
    if (header.Get().GetRootBlock() == -1) {
      switch (aMode) {
        case smFirstEqualOrNext:
        case smAfterEqual:
        case smExactOrNext:
        case smExactOrNext2: path->SetToEnd(); return true;
        case smLastEqualOrPrior:
        case smBeforeEqual:
        case smExactOrPrior:
        case smExactOrPrior2: path->SetToBegin(); return true;
        default: path->Clear(); return false;
      }
    }
    TqvBstarTreeWork work(*this, aTransaction, header.Get());
    // The internal nodes copied under the view read before the header are
    // as they were.
    if (!GetRebuilding() && !GetCollationStale())
      work.UseLevels(path->LevelsFor(levelsView));
    const bool found = work.Find(aKey, ActiveFilter(aKeyFilter), aMode, path, aRefNr);
    if (TqvRecordBlockHold* hold = path->GetLeafHold(); hold && aTransaction) {
      work.KeepLeaf(*hold, path->GetLeafBlock(), levelsView.ViewStamp);
      // The leaf is kept for a change through the path, mostly the delete
      // of the entry found, which comes after the caller read its record.
      if (found && path->IsOnRecord())
        work.PrefetchRemoval(hold, path->GetLeafBlock(), path->GetSlot());
    }
    return found;
  } catch (...) {
    switch (aMode) {
      case smFirstEqualOrNext:
      case smAfterEqual:
      case smLastEqual:
      case smExactOrNext:
      case smExactOrNext2: path->SetToEnd(); break;
      default: path->SetToBegin(); break;
    }
    throw;
  }
}

bool TqvStaticKeyBstarTreeIndexEngine::GetNextKey(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                                                  TqvBaseFilterEngine* aKeyFilter)
{
  return StepKey(aTransaction, aPath, aKeyFilter, true);
}

bool TqvStaticKeyBstarTreeIndexEngine::GetPriorKey(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                                                   TqvBaseFilterEngine* aKeyFilter)
{
  return StepKey(aTransaction, aPath, aKeyFilter, false);
}

// In line in the walks of a held leaf below, which ask it for every entry.
[[gnu::always_inline]] inline bool TqvStaticKeyBstarTreeIndexEngine::EntryBeyond(const uint8_t* aKey, TqvRefNr aRefNr,
                                                                                const uint8_t* aFromKey,
                                                                                TqvRefNr aFromRefNr,
                                                                                bool aForward) const
{
  // Keys that are reference numbers compare as 8-byte words.
  int32_t order = fRefNrKeys              ? BstarCompareRefNrs(TqvRefNr(qvLoadInt64(aKey)), TqvRefNr(qvLoadInt64(aFromKey)))
                  : fIntegerKey.Width != 0 ? fIntegerKey.Compare(aKey, aFromKey)
                                           : GetKeyEngine()->CompareKeysFull(aKey, aFromKey);
  if (order == 0)
    order = BstarCompareRefNrs(aRefNr, aFromRefNr);
  return aForward ? order > 0 : order < 0;
}

bool TqvStaticKeyBstarTreeIndexEngine::StepInLeaf(TPath* aPath, const uint8_t* aNode, bool aForward)
{
  const int32_t start = Start(aNode);
  const int32_t end = start + Count(aNode);
  const int32_t from = aPath->GetSlot();
  const int32_t slot = aForward ? from + 1 : from - 1;
  if (from < start || from >= end || slot < start || slot >= end)
    return false;
  // The entry must lie beyond the path's one in the walk's direction, as
  // every step of the navigation checks (a leaf out of order is damaged).
  const uint8_t* key = aNode + fGeometry.LeafKeyAt(slot);
  const TqvRefNr refNr = qvLoadInt64(fGeometry.RefKey ? key : key + fGeometry.KeySize);
  uint8_t* fromKey = aPath->GetKey();
  if (!EntryBeyond(key, refNr, fromKey, aPath->GetRefNr(), aForward)) {
    TKnownRootHeader header(-1, 0, 0, this);
    TqvBstarTreeWork(*this, nullptr, header).Damaged(aPath->GetLeafBlock());
  }
  aPath->SetRefNr(refNr);
  if (fRefNrKeys)
    std::memcpy(fromKey, key, 8);
  else
    GetKeyEngine()->CopyKey(key, fromKey);
  aPath->SetLeaf(aPath->GetLeafBlock(), slot, Stamp(aNode), BlockLSN(aNode));
  return true;
}

bool TqvStaticKeyBstarTreeIndexEngine::AtChainEnd(const TPath* aPath, const uint8_t* aNode, bool aForward) noexcept
{
  const int32_t start = Start(aNode);
  const int32_t count = Count(aNode);
  return count > 0 && aPath->GetSlot() == (aForward ? start + count - 1 : start) &&
         (aForward ? Next(aNode) : Prev(aNode)) == -1;
}

const uint8_t* TqvStaticKeyBstarTreeIndexEngine::HeldLeaf(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction,
                                                          TPath* aPath)
{
  // The path stands on the entry it took from the held leaf when the leaf is
  // still the image a fetch would answer (same transaction and view stamp),
  // no write reached the index since, and the leaf's change stamp and LSN
  // are the path's: the sync would find it there and change nothing.
  if (!aPath || aPath->GetPosition() != ppOnKey || !aPath->GetKeyValid() || aPath->IsDeleted() || GetRebuilding() ||
      GetCollationStale() || aHold.Writes != GetWriteCount())
    return nullptr;
  const uint8_t* node = aHold.Block.Find(aTransaction, aPath->GetLeafBlock());
  if (!node || Stamp(node) != aPath->GetStamp() || BlockLSN(node) != aPath->GetLSN())
    return nullptr;
  return node;
}

const uint8_t* TqvStaticKeyBstarTreeIndexEngine::HeldLeafEntries(TqvIndexStepHold& aHold,
                                                                 TqvBaseTransaction* aTransaction, TPath* aPath,
                                                                 int32_t& aStart, int32_t& aEnd)
{
  const uint8_t* node = HeldLeaf(aHold, aTransaction, aPath);
  if (!node)
    return nullptr;
  aStart = Start(node);
  aEnd = aStart + Count(node);
  const int32_t slot = aPath->GetSlot();
  return slot < aStart || slot >= aEnd ? nullptr : node;
}

bool TqvStaticKeyBstarTreeIndexEngine::StepKey(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction,
                                               TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter, bool aForward)
{
  TPath* path = OwnPath(aPath);
  if (const uint8_t* node = HeldLeaf(aHold, aTransaction, path)) {
    // Most steps stay in the leaf: no walk is set up for them. The last
    // step of a run, from the edge entry of the edge leaf, ends there, as
    // the walk would end it.
    if (!ActiveFilter(aKeyFilter)) {
      if (StepInLeaf(path, node, aForward))
        return true;
      if (AtChainEnd(path, node, aForward)) {
        aHold.Release();
        if (aForward)
          path->SetToEnd();
        else
          path->SetToBegin();
        return false;
      }
    }
    const uint64_t stamp = aHold.Block.GetStamp();
    TKnownRootHeader header(-1, 0, 0, this);
    TqvBstarTreeWork work(*this, aTransaction, header);
    work.UseLeaf(aHold.Block.Take(), path->GetLeafBlock());
    try {
      if (work.Step(path, ActiveFilter(aKeyFilter), aForward, false)) {
        aHold.Block.Keep(work.TakeLeaf(path->GetLeafBlock()), aTransaction, stamp);
        return true;
      }
    } catch (...) {
      if (aForward)
        path->SetToEnd();
      else
        path->SetToBegin();
      throw;
    }
    if (aForward)
      path->SetToEnd();
    else
      path->SetToBegin();
    return false;
  }
  aHold.Release();
  return StepKey(aTransaction, aPath, aKeyFilter, aForward, &aHold);
}

bool TqvStaticKeyBstarTreeIndexEngine::StepInHeldLeaf(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction,
                                                      TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
                                                      bool aForward, TLeafVisit aVisit, void* aContext)
{
  TPath* path = OwnPath(aPath);
  int32_t start = 0;
  int32_t end = 0;
  const uint8_t* node =
      ActiveFilter(aKeyFilter) ? nullptr : HeldLeafEntries(aHold, aTransaction, path, start, end);
  if (!node)
    return false;
  const int32_t from = path->GetSlot();
  const int32_t step = aForward ? 1 : -1;
  const uint8_t* lastKey = path->GetKey();
  TqvRefNr lastRefNr = path->GetRefNr();
  int32_t at = from;
  // The path goes where the run stopped (or failed), as the single steps
  // would have left it.
  const auto place = [&] {
    if (at == from)
      return;
    path->SetRefNr(lastRefNr);
    if (fRefNrKeys)
      std::memcpy(path->GetKey(), lastKey, 8);
    else
      GetKeyEngine()->CopyKey(lastKey, path->GetKey());
    path->SetLeaf(path->GetLeafBlock(), at, Stamp(node), BlockLSN(node));
  };
  bool stopped = false;
  try {
    for (int32_t slot = from + step; slot >= start && slot < end; slot += step) {
      const uint8_t* key = node + fGeometry.LeafKeyAt(slot);
      const TqvRefNr refNr = qvLoadInt64(fGeometry.RefKey ? key : key + fGeometry.KeySize);
      if (!EntryBeyond(key, refNr, lastKey, lastRefNr, aForward)) {
        place();
        TKnownRootHeader header(-1, 0, 0, this);
        TqvBstarTreeWork(*this, nullptr, header).Damaged(path->GetLeafBlock());
      }
      at = slot;
      lastKey = key;
      lastRefNr = refNr;
      if (aVisit(aContext, key, refNr)) {
        stopped = true;
        break;
      }
    }
  } catch (...) {
    place();
    throw;
  }
  place();
  return stopped;
}

bool TqvStaticKeyBstarTreeIndexEngine::PeekHeldLeaf(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction,
                                                    TqvBaseIndexPath* aPath, bool aForward, TLeafPeek aPeek,
                                                    void* aContext, TPeekedLeaf& aLeaf)
{
  TPath* path = OwnPath(aPath);
  int32_t start = 0;
  int32_t end = 0;
  const uint8_t* node = HeldLeafEntries(aHold, aTransaction, path, start, end);
  if (!node)
    return false;
  const int32_t from = path->GetSlot();
  aLeaf.Path = path;
  aLeaf.Block = path->GetLeafBlock();
  aLeaf.Stamp = Stamp(node);
  aLeaf.LSN = BlockLSN(node);
  aLeaf.KeySize = fRefNrKeys ? 8 : GetKeyEngine()->GetKeyLength();
  const int32_t step = aForward ? 1 : -1;
  const uint8_t* lastKey = path->GetKey();
  TqvRefNr lastRefNr = path->GetRefNr();
  for (int32_t slot = from + step; slot >= start && slot < end; slot += step) {
    const uint8_t* key = node + fGeometry.LeafKeyAt(slot);
    const TqvRefNr refNr = qvLoadInt64(fGeometry.RefKey ? key : key + fGeometry.KeySize);
    if (!EntryBeyond(key, refNr, lastKey, lastRefNr, aForward) || aPeek(aContext, key, refNr, slot))
      break;
    lastKey = key;
    lastRefNr = refNr;
  }
  return true;
}

bool TqvStaticKeyBstarTreeIndexEngine::StepToPeeked(TqvBaseIndexPath* aPath, const TPeekedLeaf& aLeaf,
                                                    const uint8_t* aKey, TqvRefNr aRefNr, int32_t aPlace,
                                                    bool aForward)
{
  // The path PeekHeldLeaf took as its own.
  if (!aPath || aPath != aLeaf.Path)
    return false;
  TPath* path = static_cast<TPath*>(aPath);
  if (path->GetPosition() != ppOnKey || !path->GetKeyValid() || path->IsDeleted() || GetRebuilding() ||
      GetCollationStale() || path->GetLeafBlock() != aLeaf.Block || path->GetStamp() != aLeaf.Stamp || path->GetLSN() != aLeaf.LSN ||
      path->GetSlot() != (aForward ? aPlace - 1 : aPlace + 1))
    return false;
  path->SetRefNr(aRefNr);
  // The key's bytes as CopyKey copies them (KeySize is the key's length;
  // most are one 8-byte number).
  if (aLeaf.KeySize == 8)
    std::memcpy(path->GetKey(), aKey, 8);
  else
    std::memcpy(path->GetKey(), aKey, size_t(aLeaf.KeySize));
  path->SetLeaf(aLeaf.Block, aPlace, aLeaf.Stamp, aLeaf.LSN);
  return true;
}

bool TqvStaticKeyBstarTreeIndexEngine::StepKey(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                                               TqvBaseFilterEngine* aKeyFilter, bool aForward, TqvIndexStepHold* aHold)
{
  TPath* path = OwnPath(aPath);
  if (!path)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrInvalidParam);
  if (aForward ? path->IsEOF() : path->IsBOF())
    return false;
  // Read before any block is fetched: a change after them shows at the
  // next step through the hold.
  const uint64_t writes = aHold ? GetWriteCount() : 0;
  const uint64_t stamp = aHold ? GetBlockAccess()->GetBufferManager()->GetViewStamp() : 0;
  // A path that found no key starts from the end it walks away from; the
  // walk ends, or fails, at the end it walks towards.
  const auto toEnd = [path, aForward] {
    if (aForward)
      path->SetToEnd();
    else
      path->SetToBegin();
  };
  try {
    TReadHeader header;
    OpenReadHeader(aTransaction, path, 0, 0, header);
    TqvBstarTreeWork work(*this, aTransaction, header.Get());
    bool moved;
    if (path->GetPosition() == ppNone) {
      if (aForward)
        path->SetToBegin();
      else
        path->SetToEnd();
      moved = work.Step(path, ActiveFilter(aKeyFilter), aForward, false);
    } else {
      moved = work.SyncAndStep(path, ActiveFilter(aKeyFilter), aForward);
    }
    if (moved) {
      if (aHold) {
        aHold->Block.Keep(work.TakeLeaf(path->GetLeafBlock()), aTransaction, stamp);
        aHold->Writes = writes;
      }
      return true;
    }
    toEnd();
    return false;
  } catch (...) {
    toEnd();
    throw;
  }
}

void TqvStaticKeyBstarTreeIndexEngine::GetKeyCount(TqvBaseTransaction* aTransaction, int32_t& aCount)
{
  aCount = OpenHeader(aTransaction, 0, 0, false)->GetKeyCount();
}

// ---- Iteration

void TqvStaticKeyBstarTreeIndexEngine::IterateNext(
    TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
    TqvBaseFilterEngine* aRecordFilter, const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound,
    void* aContext, const TqvRecordCallback& aRecordCallback, const TqvKeyCallback& aKeyCallback,
    uint8_t* aRecordBuffer)
{
  Iterate(aTransaction, aPath, aKeyFilter, aRecordFilter, aEndBound, aStartBound, aContext, aRecordCallback,
          aKeyCallback, aRecordBuffer, true);
}

void TqvStaticKeyBstarTreeIndexEngine::IteratePrior(
    TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
    TqvBaseFilterEngine* aRecordFilter, const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound,
    void* aContext, const TqvRecordCallback& aRecordCallback, const TqvKeyCallback& aKeyCallback,
    uint8_t* aRecordBuffer)
{
  Iterate(aTransaction, aPath, aKeyFilter, aRecordFilter, aEndBound, aStartBound, aContext, aRecordCallback,
          aKeyCallback, aRecordBuffer, false);
}

void TqvStaticKeyBstarTreeIndexEngine::IterateHeld(TqvIndexProbeHold& aHold, bool aForward,
                                                   TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                                                   TqvBaseFilterEngine* aKeyFilter, TqvBaseFilterEngine* aRecordFilter,
                                                   const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound,
                                                   void* aContext, const TqvRecordCallback& aRecordCallback,
                                                   const TqvKeyCallback& aKeyCallback, uint8_t* aRecordBuffer)
{
  Iterate(aTransaction, aPath, aKeyFilter, aRecordFilter, aEndBound, aStartBound, aContext, aRecordCallback,
          aKeyCallback, aRecordBuffer, aForward, &aHold);
}

namespace {

// The blocks of a hold while a walk or a probe runs: they go back to the
// hold (the root and leaf it ended in) when it ends, and are let go when it
// fails, the spare leaves and data blocks with them. Letting them go is
// always safe (the next walk fetches them again), so a walk that ends while
// an exception unwinds past it lets them go too; one that sets Finished on
// its way out returns them without the question.
struct TKeptBlocks {
  TqvIndexProbeHold* Hold;
  TqvBstarTreeWork& Work;
  bool Finished = false;
  TKeptBlocks(TqvIndexProbeHold* aHold, TqvBstarTreeWork& aWork) : Hold(aHold), Work(aWork) {}
  TKeptBlocks(const TKeptBlocks&) = delete;
  TKeptBlocks& operator=(const TKeptBlocks&) = delete;
  ~TKeptBlocks()
  {
    if (!Hold)
      return;
    if (!Finished && std::uncaught_exceptions() > 0) {
      Hold->Release();
      return;
    }
    Work.ReturnKept(*Hold);
  }
};

}  // namespace

TqvRefNr TqvStaticKeyBstarTreeIndexEngine::ProbeUniqueHeld(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction,
                                                           TqvBaseIndexPath* aPath, const uint8_t* aKey,
                                                           uint8_t* aRecordBuffer)
{
  TqvBaseRecordEngine* records = GetRecordEngine();
  TPath* path = OwnPath(aPath);
  const int32_t keyFields = GetKeyEngine()->GetKeyFieldCount();
  if (!records || !path || keyFields <= 0 || GetAllowDuplicates() || GetUniqueExceptNull())
    return TqvBaseIndexEngine::ProbeUniqueHeld(aHold, aTransaction, aPath, aKey, aRecordBuffer);
  TLockCount lock(aTransaction);
  const uint64_t keepStamp = GetBlockAccess()->GetBufferManager()->GetViewStamp();
  TReadHeader header;
  OpenReadHeader(aTransaction, path, 0, 0, header);
  TqvBstarTreeWork work(*this, aTransaction, header.Get());
  TKeptBlocks keep{&aHold, work};
  work.UseKept(aHold, keepStamp);
  TqvRefNr refNr = 0;
  if (header.Get().GetRootBlock() != -1) {
    // Every key field searched: the search stops on the key's one entry.
    TqvRangeBound bound;
    bound.Key = aKey;
    bound.FieldCount = keyFields;
    bound.Active = 1;
    uint32_t number = 0;
    int32_t slot = 0;
    const int32_t inKept = work.UniqueInKeptLeaf(bound, number, slot);
    if (inKept == 1)
      work.PlaceOnKey(path, number, slot);
    else if (inKept < 0)
      work.FindBound(bound, nullptr, smFirstEqual, path);
    if (inKept != 0 && path->GetPosition() == ppOnKey && path->IsOnRecord()) {
      refNr = path->GetRefNr();
      records->ReadRecord(aHold.RecordHoldFor(refNr), aTransaction, aRecordBuffer, refNr);
      CheckEntryRecord(path->GetKey(), refNr, aRecordBuffer);
    }
  }
  path->SetToEnd();
  keep.Finished = true;
  return refNr;
}

void TqvStaticKeyBstarTreeIndexEngine::Iterate(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                                               TqvBaseFilterEngine* aKeyFilter, TqvBaseFilterEngine* aRecordFilter,
                                               const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound,
                                               void* aContext, const TqvRecordCallback& aRecordCallback,
                                               const TqvKeyCallback& aKeyCallback, uint8_t* aRecordBuffer,
                                               bool aForward, TqvIndexProbeHold* aHold)
{
  TqvBaseRecordEngine* records = GetRecordEngine();
  if (!records)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrNotSupported, u"Iterate requires a RecordEngine");
  TPath* path = OwnPath(aPath);
  if (!path)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrInvalidParam);
  TLockCount lock(aTransaction);
  // Read before any block is fetched: the blocks kept for the next walk
  // are checked against it.
  const uint64_t keepStamp = aHold ? GetBlockAccess()->GetBufferManager()->GetViewStamp() : 0;
  // A probe per outer row of a join comes here: the root the path found
  // last serves while nothing it depends on moved.
  TReadHeader header;
  OpenReadHeader(aTransaction, path, 0, 0, header);
  TqvBstarTreeWork work(*this, aTransaction, header.Get());
  // The hold's root and leaf belong to this walk while it runs (a walk the
  // callback starts from the same cursor finds them gone) and go back at
  // its end; a failed walk lets them go. Without a hold the block of the
  // last record stays pinned for the next.
  TqvRecordBlockHold held;
  TKeptBlocks keep{aHold, work};
  if (aHold)
    work.UseKept(*aHold, keepStamp);
  TqvBaseFilterEngine* keyFilter = ActiveFilter(aKeyFilter);
  TqvBaseFilterEngine* recordFilter = ActiveFilter(aRecordFilter);
  // Walking backwards the range starts at its end.
  const TqvRangeBound& from = aForward ? aStartBound : aEndBound;
  const TqvRangeBound& to = aForward ? aEndBound : aStartBound;
  const auto stopAtEnd = [&] {
    if (aForward)
      path->SetToEnd();
    else
      path->SetToBegin();
  };
  if (header.Get().GetRootBlock() == -1) {
    stopAtEnd();
    return;
  }
  bool hasStop = false;
  TqvRefNr stop = 0;
  // A range whose two ends are one key (an equality, as a join probes with)
  // is found with one descent: each entry reached is compared with the far
  // end instead of a second descent looking for the last one.
  const bool oneKey = from.Active && to.Active && !from.Exclusive && !to.Exclusive &&
                      from.FieldCount == to.FieldCount && from.PartialLength == to.PartialLength &&
                      GetKeyEngine()->CompareKeys(from.Key, to.Key, from.FieldCount, from.PartialLength) == 0;
  // A whole key of a unique index has one entry at most: the walk ends on
  // it without a step to the entry after it (which may lie in the next
  // leaf).
  const int32_t keyFields = GetKeyEngine()->GetKeyFieldCount();
  const bool singleEntry = oneKey && keyFields > 0 && from.FieldCount >= keyFields && from.PartialLength == 0 &&
                           !GetAllowDuplicates() && !GetUniqueExceptNull();
  if (to.Active && !oneKey) {
    const int32_t mode = aForward ? (to.Exclusive ? smBeforeEqual : smLastEqualOrPrior)
                                  : (to.Exclusive ? smAfterEqual : smFirstEqualOrNext);
    work.FindBound(to, keyFilter, mode, path);
    if (!path->IsOnRecord()) {
      stopAtEnd();
      return;
    }
    hasStop = true;
    stop = path->GetRefNr();
  }
  if (from.Active) {
    const int32_t mode = aForward ? (from.Exclusive ? smAfterEqual : smFirstEqualOrNext)
                                  : (from.Exclusive ? smBeforeEqual : smLastEqualOrPrior);
    work.FindBound(from, keyFilter, mode, path);
    if (!path->IsOnRecord() || (to.Active && work.Beyond(path->GetKey(), to, aForward))) {
      stopAtEnd();
      return;
    }
    if (aForward)
      path->SetBeforeCurrent();
    else
      path->SetAfterCurrent();
  } else if (aForward) {
    path->SetToBegin();
  } else {
    path->SetToEnd();
  }
  // Every record is checked against its entry's key before the record
  // filter sees it: a filter must not hide an entry that names the wrong
  // record.
  const TqvRecordCallback checked = [&](void* aParameter, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
    CheckEntryRecord(path->GetKey(), aRefNr, aRecord);
    if (recordFilter && !recordFilter->MatchRecord(aRecord))
      return 0;
    return aRecordCallback(aParameter, aRecord, aRefNr);
  };
  // Records next to each other in index order often share a data block:
  // the block of the last record stays pinned for the next.
  while (work.Step(path, keyFilter, aForward, true)) {
    if (oneKey && work.Beyond(path->GetKey(), to, aForward)) {
      stopAtEnd();
      return;
    }
    const TqvRefNr refNr = path->GetRefNr();
    uint8_t answer = 0;
    if (aKeyCallback)
      answer = aKeyCallback(aContext, path->GetKey(), refNr);
    if (answer == 2)
      return;
    if (answer != 1 && aRecordCallback) {
      TqvRecordBlockHold& block = aHold ? aHold->RecordHoldFor(refNr) : held;
      if (aRecordBuffer) {
        records->ReadRecord(block, aTransaction, aRecordBuffer, refNr);
        CheckEntryRecord(path->GetKey(), refNr, aRecordBuffer);
        if ((!recordFilter || recordFilter->MatchRecord(aRecordBuffer)) &&
            aRecordCallback(aContext, aRecordBuffer, refNr) == 1)
          return;
      } else if (records->ProcessRecord(block, aTransaction, nullptr, nullptr, aContext, checked, refNr) == 1) {
        return;
      }
    }
    if ((hasStop && refNr == stop) || singleEntry) {
      stopAtEnd();
      return;
    }
  }
}

int64_t TqvStaticKeyBstarTreeIndexEngine::CountRangeHeld(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction,
                                                         TqvBaseIndexPath* aPath, const TqvRangeBound& aEndBound,
                                                         const TqvRangeBound& aStartBound)
{
  TPath* path = OwnPath(aPath);
  if (!path)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrInvalidParam);
  TLockCount lock(aTransaction);
  // Counts whose keys ascend (one per outer row of a correlated query)
  // mostly lie inside the leaf the count before ended in.
  if (int64_t count = 0; CountInKeptLeaf(aHold, aTransaction, path, aEndBound, aStartBound, count)) {
    path->SetToEnd();
    return count;
  }
  const uint64_t keepStamp = GetBlockAccess()->GetBufferManager()->GetViewStamp();
  TReadHeader header;
  OpenReadHeader(aTransaction, path, 0, 0, header);
  TqvBstarTreeWork work(*this, aTransaction, header.Get());
  // The kept blocks serve the count as they serve a walk (Iterate).
  // Let go while an exception unwinds, as TKeptBlocks does.
  struct TKeep {
    TqvIndexProbeHold& Hold;
    TqvBstarTreeWork& Work;
    ~TKeep()
    {
      if (std::uncaught_exceptions() > 0)
        Hold.Release();
      else
        Work.ReturnKept(Hold);
    }
  } keep{aHold, work};
  work.UseKept(aHold, keepStamp);
  path->SetToEnd();
  if (header.Get().GetRootBlock() == -1)
    return 0;
  uint32_t number = 0;
  int32_t slot = 0;
  if (!work.FirstInKeptLeaf(aStartBound, number, slot)) {
    if (aStartBound.Active) {
      work.FindBound(aStartBound, nullptr, aStartBound.Exclusive ? smAfterEqual : smFirstEqualOrNext, path);
      if (!path->IsOnRecord()) {
        path->SetToEnd();
        return 0;
      }
      path->SetBeforeCurrent();
    } else {
      path->SetToBegin();
    }
    // The first entry as a walk's step finds it; from there on the leaves
    // are read in place.
    if (!work.Step(path, nullptr, true, true))
      return 0;
    number = path->GetLeafBlock();
    slot = path->GetSlot();
    path->SetToEnd();
  }
  const uint8_t* node = work.Leaf(number);
  const int64_t limit = work.LeafLimit();
  int64_t count = 0;
  // An integer end compared whole is found in each leaf by halving.
  const bool halving = aEndBound.Active && work.WholeInteger(aEndBound);
  for (int64_t leaves = 0;;) {
    const int32_t end = Start(node) + Count(node);
    if (halving) {
      const int32_t stop = work.FirstNotBelow(node, aEndBound.Key, slot, end, !aEndBound.Exclusive);
      count += stop - slot;
      if (stop < end)
        return count;
    } else {
      for (; slot < end; ++slot) {
        if (aEndBound.Active && work.BeyondEnd(work.LeafKey(node, slot), aEndBound))
          return count;
        ++count;
      }
    }
    const int32_t next = Next(node);
    if (next == -1)
      return count;
    if (++leaves > limit)
      work.Damaged(number);
    TimeoutCheck();
    node = work.Leaf(uint32_t(next));
    // The chain runs in entry order.
    if (Prev(node) != int32_t(number))
      work.Damaged(uint32_t(next));
    number = uint32_t(next);
    slot = Start(node);
  }
}

bool TqvStaticKeyBstarTreeIndexEngine::CountInKeptLeaf(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction,
                                                       const TPath* aPath, const TqvRangeBound& aEndBound,
                                                       const TqvRangeBound& aStartBound, int64_t& aCount)
{
  if (fIntegerKey.Width == 0 || !aStartBound.Active || aStartBound.Exclusive || aStartBound.PartialLength != 0 ||
      !aEndBound.Active || aEndBound.PartialLength != 0 || GetRebuilding() || GetCollationStale())
    return false;
  // The header is as the path last found it usable (OpenReadHeader's known
  // root), and the tree not empty.
  const TPath::TKnownRoot view = RootView(aTransaction);
  if (!(aPath->GetKnownRootView() == view) || aPath->GetKnownRoot() == -1)
    return false;
  // The leaf as a fetch would answer it now, a sound leaf of this index.
  // Anything else goes the walk's way, which reports a damaged leaf.
  const uint32_t number = aHold.Leaf.GetNumber();
  const uint8_t* node = aHold.Leaf.Find(aTransaction, number);
  if (!node || aHold.Leaf.GetFile() != GetBlockAccess()->GetFile() || node[qvBstarTypeAt] != qvBstarLeaf ||
      node[qvBstarIndexAt] != uint8_t(GetIndexNumber()))
    return false;
  const int32_t start = Start(node);
  const int32_t end = start + Count(node);
  if (end > fGeometry.LeafCapacity)
    return false;
  // An entry of the range before the leaf's first one would lie in an
  // earlier leaf, one past its last in a later leaf. Counts of ascending
  // keys start where the last one ended, when the entry before that place
  // still lies below the start.
  const int32_t last = aHold.LeafSlot;
  int32_t slot = -1;
  if (last > start && last <= end)
    slot = IntegerFirstNotBelowNear(fIntegerKey, fGeometry, node, aStartBound.Key, last, end, false, true);
  if (slot < 0)
    slot = IntegerFirstNotBelow(fIntegerKey, fGeometry, node, aStartBound.Key, start, end, false);
  if (slot == start)
    return false;
  const int32_t stop = IntegerFirstNotBelowNear(fIntegerKey, fGeometry, node, aEndBound.Key, slot, end,
                                                !aEndBound.Exclusive, false);
  if (stop == end && Next(node) != -1)
    return false;
  aHold.LeafSlot = stop;
  aCount = stop - slot;
  return true;
}

// ---- Record numbers

namespace {

// Whether the record engine's filtered read accepts a record.
bool RecordPasses(TqvBaseRecordEngine* aRecords, TqvBaseTransaction* aTransaction, TqvBaseFilterEngine* aFilter,
                  TqvRefNr aRefNr)
{
  if (!aFilter)
    return true;
  static const TqvRecordCallback accept = [](void*, const uint8_t*, TqvRefNr) -> uint8_t { return 1; };
  return aRecords->ProcessRecord(aTransaction, nullptr, aFilter, nullptr, accept, aRefNr) == 1;
}

}  // namespace

TqvErrorCode TqvStaticKeyBstarTreeIndexEngine::RecNoGet(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                                                        bool aFromEnd, int32_t& aRecNo,
                                                        TqvBaseFilterEngine* aKeyFilter,
                                                        TqvBaseFilterEngine* aRecordFilter,
                                                        const TqvRangeBound& aEndBound,
                                                        const TqvRangeBound& aStartBound)
{
  TqvBaseFilterEngine* keyFilter = ActiveFilter(aKeyFilter);
  TqvBaseFilterEngine* recordFilter = ActiveFilter(aRecordFilter);
  TqvBaseRecordEngine* records = GetRecordEngine();
  if (recordFilter && !records)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrNotSupported,
                                                    u"RecNoGet requires a RecordEngine if a filter is active");
  TPath* path = OwnPath(aPath);
  if (!path)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrInvalidParam);
  TqvIndexHeaderAccessPtr header = OpenHeader(aTransaction, 0, 0, false);
  TqvBstarTreeWork work(*this, aTransaction, *header);
  work.Sync(path);
  if (TqvErrorCode code = path->GetStatusCode())
    return code;
  if (!path->GetKeyValid())
    return qvErrNoCurrRec;
  if (aStartBound.Active && work.Beyond(path->GetKey(), aStartBound, false))
    return qvErrBOF;
  if (aEndBound.Active && work.Beyond(path->GetKey(), aEndBound, true))
    return qvErrEOF;
  const bool forward = !aFromEnd;
  const TqvErrorCode noStart = forward ? qvErrEOF : qvErrBOF;
  const TqvRangeBound& first = forward ? aStartBound : aEndBound;
  TPath walker(this);
  if (first.Active) {
    const int32_t mode = forward ? (first.Exclusive ? smAfterEqual : smFirstEqualOrNext)
                                 : (first.Exclusive ? smBeforeEqual : smLastEqualOrPrior);
    work.FindBound(first, keyFilter, mode, &walker);
    if (!walker.IsOnRecord())
      return noStart;
    if (forward)
      walker.SetBeforeCurrent();
    else
      walker.SetAfterCurrent();
  } else if (forward) {
    walker.SetToBegin();
  } else {
    walker.SetToEnd();
  }
  const uint32_t targetLeaf = path->GetLeafBlock();
  const int32_t targetSlot = path->GetSlot();
  if (!keyFilter && !recordFilter) {
    // Whole leaves at a time.
    if (!work.Step(&walker, nullptr, forward, false))
      return noStart;
    uint32_t number = walker.GetLeafBlock();
    int32_t slot = walker.GetSlot();
    int64_t count = 0;
    const int64_t limit = work.LeafLimit();
    for (int64_t leaves = 0;; ++leaves) {
      if (leaves > limit)
        work.Damaged(number);
      const uint8_t* node = work.Leaf(number);
      const int32_t start = Start(node);
      const int32_t end = start + Count(node);
      if (number == targetLeaf) {
        const int64_t here = forward ? int64_t(targetSlot) - slot + 1 : int64_t(slot) - targetSlot + 1;
        if (here <= 0)
          return noStart;
        aRecNo = int32_t(std::min<int64_t>(count + here, INT32_MAX));
        return 0;
      }
      count += forward ? end - slot : slot - start + 1;
      const int32_t link = forward ? Next(node) : Prev(node);
      if (link == -1)
        return qvErrNoCurrRec;
      TimeoutCheck();
      number = uint32_t(link);
      node = work.Leaf(number);
      slot = forward ? Start(node) : Start(node) + Count(node) - 1;
    }
  }
  int64_t count = 0;
  while (work.Step(&walker, keyFilter, forward, true)) {
    if (RecordPasses(records, aTransaction, recordFilter, walker.GetRefNr()))
      ++count;
    if (walker.GetLeafBlock() == targetLeaf && walker.GetSlot() == targetSlot) {
      aRecNo = int32_t(std::min<int64_t>(count, INT32_MAX));
      return 0;
    }
  }
  return qvErrNoCurrRec;
}

TqvErrorCode TqvStaticKeyBstarTreeIndexEngine::RecNoSet(TqvBaseTransaction* aTransaction, int32_t aRecNo,
                                                        bool aFromEnd, TqvBaseFilterEngine* aKeyFilter,
                                                        TqvBaseFilterEngine* aRecordFilter,
                                                        const TqvRangeBound& aEndBound,
                                                        const TqvRangeBound& aStartBound, TqvBaseIndexPath* aPath)
{
  TPath* path = OwnPath(aPath);
  if (!path)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrInvalidParam);
  const bool forward = !aFromEnd;
  // Beyond the range: after last forwards, before first backwards.
  const auto pastEnd = [&]() -> TqvErrorCode {
    if (forward) {
      path->SetToEnd();
      return qvErrEOF;
    }
    path->SetToBegin();
    return qvErrBOF;
  };
  if (aRecNo <= 0) {
    if (forward) {
      path->SetToBegin();
      return qvErrBOF;
    }
    path->SetToEnd();
    return qvErrEOF;
  }
  TqvBaseFilterEngine* keyFilter = ActiveFilter(aKeyFilter);
  TqvBaseFilterEngine* recordFilter = ActiveFilter(aRecordFilter);
  TqvBaseRecordEngine* records = GetRecordEngine();
  if (recordFilter && !records)
    throw EqvStaticKeyBstarTreeIndexEngineException(qvErrNotSupported,
                                                    u"RecNoSet requires a RecordEngine if a filter is active");
  try {
    TqvIndexHeaderAccessPtr header = OpenHeader(aTransaction, 0, 0, false);
    if (header->GetRootBlock() == -1)
      return pastEnd();
    TqvBstarTreeWork work(*this, aTransaction, *header);
    const TqvRangeBound& last = forward ? aEndBound : aStartBound;
    const TqvRangeBound& first = forward ? aStartBound : aEndBound;
    TPath endMark(this);
    const bool hasEnd = last.Active;
    if (hasEnd) {
      const int32_t mode = forward ? (last.Exclusive ? smBeforeEqual : smLastEqualOrPrior)
                                   : (last.Exclusive ? smAfterEqual : smFirstEqualOrNext);
      work.FindBound(last, keyFilter, mode, &endMark);
      if (!endMark.IsOnRecord())
        return pastEnd();
    }
    if (first.Active) {
      const int32_t mode = forward ? (first.Exclusive ? smAfterEqual : smFirstEqualOrNext)
                                   : (first.Exclusive ? smBeforeEqual : smLastEqualOrPrior);
      work.FindBound(first, keyFilter, mode, path);
      if (!path->IsOnRecord())
        return pastEnd();
      // A start beyond the end leaves an empty range.
      if (hasEnd && work.CompareEntries(*path, endMark) * (forward ? 1 : -1) > 0)
        return pastEnd();
      if (forward)
        path->SetBeforeCurrent();
      else
        path->SetAfterCurrent();
    } else if (forward) {
      path->SetToBegin();
    } else {
      path->SetToEnd();
    }
    int64_t remaining = aRecNo;
    if (!keyFilter && !recordFilter) {
      if (!work.Step(path, nullptr, forward, false))
        return pastEnd();
      uint32_t number = path->GetLeafBlock();
      int32_t slot = path->GetSlot();
      const int64_t limit = work.LeafLimit();
      for (int64_t leaves = 0;; ++leaves) {
        if (leaves > limit)
          work.Damaged(number);
        const uint8_t* node = work.Leaf(number);
        const int32_t start = Start(node);
        const int32_t end = start + Count(node);
        int64_t available = forward ? end - slot : slot - start + 1;
        if (hasEnd && number == endMark.GetLeafBlock()) {
          const int64_t toEnd =
              forward ? int64_t(endMark.GetSlot()) - slot + 1 : int64_t(slot) - endMark.GetSlot() + 1;
          if (toEnd <= 0 || remaining > toEnd)
            return pastEnd();
          available = toEnd;
        }
        if (remaining <= available) {
          const int32_t target = int32_t(forward ? slot + remaining - 1 : slot - remaining + 1);
          work.Place(path, node, number, target, ppOnKey);
          return 0;
        }
        remaining -= available;
        const int32_t link = forward ? Next(node) : Prev(node);
        if (link == -1)
          return pastEnd();
        TimeoutCheck();
        number = uint32_t(link);
        node = work.Leaf(number);
        slot = forward ? Start(node) : Start(node) + Count(node) - 1;
      }
    }
    while (work.Step(path, keyFilter, forward, true)) {
      if (RecordPasses(records, aTransaction, recordFilter, path->GetRefNr()) && --remaining == 0)
        return path->GetStatusCode();
      if (hasEnd && path->GetLeafBlock() == endMark.GetLeafBlock() && path->GetSlot() == endMark.GetSlot())
        return pastEnd();
    }
    return pastEnd();
  } catch (...) {
    path->SetToBegin();
    throw;
  }
}

// ---- Range counts

TqvErrorCode TqvStaticKeyBstarTreeIndexEngine::EstimateRangeCount(TqvBaseTransaction* aTransaction,
                                                                  const TqvRangeBound& aStartBound, bool aReverse,
                                                                  int32_t& aCount, const TqvRangeBound& aEndBound)
{
  aCount = 0;
  const TqvRangeBound& startBound = aReverse ? aEndBound : aStartBound;
  const TqvRangeBound& endBound = aReverse ? aStartBound : aEndBound;
  TqvIndexHeaderAccessPtr header = OpenHeader(aTransaction, 0, 0, false);
  if (header->GetRootBlock() == -1)
    return 0;
  TqvBstarTreeWork work(*this, aTransaction, *header);
  TPath first(this);
  TPath last(this);
  if (startBound.Active) {
    if (work.FindBound(startBound, nullptr, startBound.Exclusive ? smAfterEqual : smFirstEqualOrNext, &first))
      first.SetBeforeCurrent();
    else
      first.SetToEnd();
  } else {
    first.SetToBegin();
  }
  if (!work.Step(&first, nullptr, true, false))
    first.SetToEnd();
  if (endBound.Active) {
    if (work.FindBound(endBound, nullptr, endBound.Exclusive ? smBeforeEqual : smLastEqualOrPrior, &last))
      last.SetAfterCurrent();
    else
      last.SetToBegin();
  } else {
    last.SetToEnd();
  }
  if (!work.Step(&last, nullptr, false, false))
    last.SetToBegin();
  if (!first.IsOnRecord() || !last.IsOnRecord())
    return 0;
  if (first.GetLeafBlock() == last.GetLeafBlock()) {
    aCount = std::max(0, last.GetSlot() - first.GetSlot() + 1);
    return 0;
  }
  if (work.CompareEntries(first, last) > 0)
    return 0;
  // The two root-to-leaf paths and the header's counts.
  const std::vector<TLevel> a = work.DescendPath(first.GetKey(), first.GetRefNr(), first.GetSlot());
  const std::vector<TLevel> b = work.DescendPath(last.GetKey(), last.GetRefNr(), last.GetSlot());
  const double keys = std::max(0, header->GetKeyCount());
  if (a.size() != b.size() || a.empty() || keys <= 0)
    return 0;
  const int32_t height = int32_t(a.size()) - 1;
  const double leafCapacity = fGeometry.LeafCapacity;
  const double internalCapacity = fGeometry.InternalCapacity;
  const double fanOut = a[0].Count + 1.0;
  const double blocks = std::max(1, header->GetBlockCount());
  double fill;
  if (height == 0) {
    fill = keys / leafCapacity;
  } else if (height == 1) {
    fill = keys / ((blocks - 1) * leafCapacity);
  } else if (height == 2) {
    fill = keys / ((blocks - 1 - fanOut) * leafCapacity);
  } else {
    double c = 0.5;
    double t = fanOut + 1;
    for (int32_t round = 0; round < 100; ++round) {
      t = fanOut + 1;
      double s = fanOut + 1;
      for (int32_t i = 0; i < height - 2; ++i) {
        t *= (internalCapacity + 1) * c;
        s += t;
      }
      const double next = std::pow((blocks - s) / fanOut, 1.0 / (height - 1)) / (internalCapacity + 1);
      if (!std::isfinite(next) || next <= 0)
        break;
      const bool settled = std::fabs(next - c) < 0.0001;
      c = next;
      if (settled)
        break;
    }
    fill = keys / ((internalCapacity + 1) * leafCapacity * t * c);
  }
  if (!std::isfinite(fill) || fill <= 0)
    fill = 0.5;
  fill = std::min(fill, 1.0);
  double weight = 1;
  double inside = 2;
  double outside = 0;
  for (int32_t level = height; level >= 0; --level) {
    const TLevel& p = a[size_t(level)];
    const TLevel& q = b[size_t(level)];
    const double e = level == height ? 0 : 1;
    if (p.Block != q.Block)
      inside += weight * (p.Start + p.Count - p.Position) + weight * (q.Position - q.Start + e);
    else if (q.Position > p.Position)
      inside += weight * (q.Position - p.Position);
    outside += weight * (p.Position - p.Start + e) + weight * (q.Start + q.Count - q.Position);
    weight = level == height ? leafCapacity * fill : weight * internalCapacity * fill;
  }
  const double estimate = inside + outside > 0 ? std::trunc(inside * keys / (inside + outside)) : 0;
  aCount = std::isfinite(estimate) ? int32_t(std::clamp(estimate, 0.0, keys)) : 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Unit

void qvseIndexEngineStaticKeyBstarTreeInitialize()
{
  TqvBaseSubEngine::RegisterEngine(TqvStaticKeyBstarTreeIndexEngine::ClassInfo, u"ft4jGfqqqii");
}

void qvseIndexEngineStaticKeyBstarTreeFinalize()
{
  TqvBaseSubEngine::UnregisterEngine(TqvStaticKeyBstarTreeIndexEngine::ClassInfo);
}

}  // namespace quill
