// The B*-tree index engine ("ft4jGfqqqii"): the keys of one index, all of
// one stored size, in a tree of blocks of the table file. Leaves hold (key,
// RefNr) entries in ascending order and are chained both ways; internal
// nodes hold separators and child block numbers. The index's root block,
// block count and key count live in its header entry (indices engine).
//
// Sizes, from the usable block size U and the key length:
//   K  stored key size: the key length, above 32 rounded up to a multiple
//      of 4 (the bytes past the key length are zero)
//   L  leaf entry: K + 8 (the RefNr follows the key); K for the reference
//      key index, whose key is the RefNr
//   CL leaf capacity (U - 40) div L
//   S  separator: K + 8 when the index allows duplicates (and is not the
//      reference key index): the separator carries the RefNr; else K
//   E  internal entry S + 4;  CI internal capacity (U - 44) div E
//
// Node block (integers little-endian):
//   0  4  "QVIH"              28  4  next leaf, -1: none (internal: -1)
//   4  4  own block number    32  2  window start: first slot in use
//   8  8  LSN                 34  2  entry count
//   16 8  change stamp        36  1  node type: 1 internal, 2 leaf
//   24 4  previous leaf, -1:  37  1  index number, low 8 bits
//         none (internal: -1) 38  2  reserved
//   40 .. entries
// Leaf slot i (0 .. CL - 1): key at 40 + i L, RefNr at 40 + i L + K. The
// entries fill the window start .. start + count - 1; the free slots on
// both sides let an insert move the shorter side. Internal node: window
// start 0; child i (0 .. count) at 40 + i E, separator i (0 .. count - 1)
// at 44 + i E, its RefNr (when it carries one) at 44 + i E + K. Child i
// holds the entries not above separator i and above separator i - 1; the
// last child those above the last separator. Entries order by the key
// engine's CompareKeysFull, equal keys by RefNr (signed) where the RefNr is
// part of the entry.
//
// Change stamp: a new node starts with the low 32 bits 0 and the high 32
// bits (a random number 0 .. 65534) shl 16 + the low 16 bits of the
// creating transaction's LSN; every fetch for writing adds one. Paths cache
// their leaf's stamp and LSN to notice changes cheaply.
//
// Every count, slot window and block number read from a node is checked
// before it is used: a damaged index answers 8965 ("Corrupt index."), 15409
// or 15424, never reads outside a block, and walks along links and down the
// tree are bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrCacheLock.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvStaticKeyBstarTreeIndexEngineException, EqvBaseIndexEngineException)

// Node layout.
inline constexpr int32_t qvBstarStampAt = 16;
inline constexpr int32_t qvBstarPrevAt = 24;
inline constexpr int32_t qvBstarNextAt = 28;
inline constexpr int32_t qvBstarWindowAt = 32;
inline constexpr int32_t qvBstarCountAt = 34;
inline constexpr int32_t qvBstarTypeAt = 36;
inline constexpr int32_t qvBstarIndexAt = 37;
inline constexpr int32_t qvBstarEntriesAt = 40;
inline constexpr uint8_t qvBstarInternal = 1;
inline constexpr uint8_t qvBstarLeaf = 2;
// Deeper trees are damaged ones (a tree of 4-entry nodes this deep holds
// more keys than an index can count).
inline constexpr int32_t qvBstarMaxDepth = 32;

// The sizes of the entries and capacities of the nodes of an index.
struct TqvBstarTreeGeometry {
  int32_t KeySize = 0;            // K
  int32_t LeafEntrySize = 0;      // L
  int32_t LeafCapacity = 0;       // CL
  int32_t SeparatorSize = 0;      // S
  int32_t InternalEntrySize = 0;  // E
  int32_t InternalCapacity = 0;   // CI
  bool SeparatorRefNr = false;    // separators (and searches) carry the RefNr
  bool RefKey = false;            // the key is the RefNr

  int32_t LeafKeyAt(int32_t aSlot) const noexcept { return qvBstarEntriesAt + aSlot * LeafEntrySize; }
  int32_t ChildAt(int32_t aIndex) const noexcept { return qvBstarEntriesAt + aIndex * InternalEntrySize; }
  int32_t SeparatorAt(int32_t aIndex) const noexcept { return qvBstarEntriesAt + 4 + aIndex * InternalEntrySize; }
  // The fewest entries a node other than the root keeps after a removal:
  // (CL + 1) div 2 in leaves; CI div 2 in internal nodes, so that two
  // neighbours that cannot lend merge into one node with the separator
  // between them.
  int32_t LeafMinimum() const noexcept { return (LeafCapacity + 1) / 2; }
  int32_t InternalMinimum() const noexcept { return InternalCapacity / 2; }
};

// The geometry for a usable block size and a key length.
TqvBstarTreeGeometry qvBstarTreeGeometry(int32_t aUsableBlockSize, int32_t aKeyLength, bool aSeparatorRefNr,
                                         bool aRefKey);
// The usable bytes a block needs to hold four internal and three leaf
// entries of the index.
int32_t qvBstarTreeNeededUsable(int32_t aKeyLength, bool aSeparatorRefNr, bool aRefKey);

// Copies of the internal nodes descents went through, kept by their owner
// for as long as it knows them unchanged: a descent searches a copy in
// place of fetching the node. Searches in no key order pass several nodes
// of a level, so up to kSlots (and 128 KB) are kept by block number: the
// root in the first slot, the others in free slots, then in turn.
struct TqvBstarLevelCopies {
  static constexpr int32_t kSlots = 32;
  // The slots in use (0: none), each Stride bytes.
  int32_t Count = 0;
  // The slot the next copy takes once all are in use (1 .. kSlots - 1).
  int32_t Next = 1;
  size_t Stride = 0;
  uint32_t Numbers[kSlots] = {};
  std::vector<uint8_t> Images;

  // The copy of node aNumber, nullptr when there is none.
  const uint8_t* Find(uint32_t aNumber) const noexcept
  {
    for (int32_t i = 0; i < Count; ++i)
      if (Numbers[i] == aNumber)
        return Images.data() + size_t(i) * Stride;
    return nullptr;
  }
  void Clear() noexcept
  {
    Count = 0;
    Next = 1;
  }
};

// A path of the B*-tree: the base path and the cached leaf location (leaf
// block, slot, the leaf's stamp and LSN when they were taken).
class TqvStaticKeyBstarTreeIndexPath : public TqvBaseIndexPath {
  QV_CLASS_META(TqvStaticKeyBstarTreeIndexPath, TqvIndexPathClass)
 public:
  explicit TqvStaticKeyBstarTreeIndexPath(TqvBaseIndexEngine* aIndexEngine) : TqvBaseIndexPath(aIndexEngine) {}
  static TqvBaseIndexPath* Create(TqvBaseIndexEngine* aIndexEngine);

  void Assign(platform::TPersistent* aSource) override;
  void Clear() override;

  uint32_t GetLeafBlock() const noexcept { return fLeafBlock; }
  int32_t GetSlot() const noexcept { return fSlot; }
  int64_t GetStamp() const noexcept { return fStamp; }
  int64_t GetLSN() const noexcept { return fLSN; }
  void SetLeaf(uint32_t aBlock, int32_t aSlot, int64_t aStamp, int64_t aLSN) noexcept
  {
    fLeafBlock = aBlock;
    fSlot = aSlot;
    fStamp = aStamp;
    fLSN = aLSN;
  }
  void SetSlot(int32_t aSlot) noexcept { fSlot = aSlot; }

  // The root a search last found in the index's header, with what it was
  // valid for: the buffer manager's view stamp read before the header was
  // (0: none), the transaction it was read in and, inside a transaction,
  // the index's write and mark counters read before it. It describes the
  // index, not the position, so Clear keeps it.
  struct TKnownRoot {
    uint64_t ViewStamp = 0;
    const TqvBaseTransaction* Transaction = nullptr;
    uint64_t Writes = 0;
    uint64_t Marks = 0;
    bool operator==(const TKnownRoot&) const noexcept = default;
  };
  const TKnownRoot& GetKnownRootView() const noexcept { return fKnownRootView; }
  int32_t GetKnownRoot() const noexcept { return fKnownRoot; }
  void SetKnownRoot(const TKnownRoot& aView, int32_t aRoot) noexcept
  {
    fKnownRootView = aView;
    fKnownRoot = aRoot;
  }

  // The internal nodes of the path's searches under one known root view:
  // the second search under a view copies those it passes, the later ones
  // search the copies (a path searched once per view copies nothing).
  // Like the known root they describe the index, so Clear keeps them.
  // aView is the engine's LevelsView: inside a transaction its Writes is
  // the count of the tree's structure changes, so that the copies outlive
  // the changes of leaves alone (a run of deletes or inserts).
  TqvBstarLevelCopies* LevelsFor(const TKnownRoot& aView);

 private:
  uint32_t fLeafBlock = 0;
  int32_t fSlot = 0;
  int64_t fStamp = 0;
  int64_t fLSN = 0;
  TKnownRoot fKnownRootView;
  // The view the copies belong to and the searches made under it so far.
  TKnownRoot fLevelsView;
  uint32_t fLevelsSearches = 0;
  std::unique_ptr<TqvBstarLevelCopies> fLevels;
  int32_t fKnownRoot = -1;
};

class TqvBstarTreeWork;

class TqvStaticKeyBstarTreeIndexEngine : public TqvBaseIndexEngine {
  QV_CLASS_META(TqvStaticKeyBstarTreeIndexEngine, TqvIndexEngineClass)
 public:
  // A file whose blocks cannot hold three leaf and four internal entries
  // raises 15494.
  TqvStaticKeyBstarTreeIndexEngine(TqvBaseIndicesEngine* aIndicesEngine, TqvIndexDescriptor* aIndexDescriptor,
                                   TqvKeyEnginePtr aKeyEngine);
  ~TqvStaticKeyBstarTreeIndexEngine() override;
  static TqvBaseIndexEngine* Create(TqvBaseIndicesEngine* aIndicesEngine, TqvIndexDescriptor* aIndexDescriptor,
                                    TqvKeyEnginePtr aKeyEngine);
  // The key descriptor's check; then the index file's block size grows
  // (never shrinks) until a block holds four internal and three leaf
  // entries; when even the largest does not, 15494 "Maximum key size has
  // been exceeded. Index: #<number> <name>".
  static void AdjustDictionary(TqvIndexDescriptor* aIndexDescriptor);

  const TqvIndexPathClass& GetPathClass() const override;
  // A path before, after or on a key finds its place again: in its cached
  // leaf when that is unchanged or changed in place, else from the root;
  // a path whose entry has gone stands between the neighbours, deleted.
  void SyncPath(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath) override;
  // The bulk builder: the class SetBulkBuilderClass named (the B*-tree's
  // own, TqvStaticKeyBstarTreeIndexBulkBuilder, from start-up on), else the
  // base's default builder. The builder writes nodes through this engine,
  // so it names itself here at start-up and the engine never names it.
  const TqvIndexBulkBuilderClass& GetBulkBuilderClass() const override;
  static void SetBulkBuilderClass(const TqvIndexBulkBuilderClass* aClass) noexcept;
  // A new node of type aType (qvBstarLeaf or qvBstarInternal), allocated in
  // the index's file and counted in the header's block count: signature,
  // number, a new change stamp, no links, no entries. Held pinned for
  // writing.
  TqvPinnedBlock NewNode(TqvBaseTransaction* aTransaction, TqvBaseIndexHeaderAccess& aHeader, uint8_t aType);
  // Root -1 and block and key counts 0; frees the old tree's nodes (a
  // damaged part of it is left alone, so a damaged index can be rebuilt).
  void DropAllKeys(TqvBaseTransaction* aTransaction) override;
  // On success with a path of this engine, the path stands where the entry
  // was, between keys, deleted.
  bool DeleteKey(TqvBaseTransaction* aTransaction, const uint8_t* aKey, TqvBaseIndexPath* aPath,
                 TqvRefNr aRefNr) override;
  // On success with a path of this engine, the path is on the new entry.
  bool InsertKey(TqvBaseTransaction* aTransaction, const uint8_t* aKey, TqvBaseIndexPath* aPath,
                 TqvRefNr aRefNr) override;
  // Search modes as TqvSearchMode; a mode outside 0..10 raises 9986.
  bool SetToKey(TqvBaseTransaction* aTransaction, const uint8_t* aKey, TqvBaseFilterEngine* aKeyFilter, int32_t aMode,
                TqvBaseIndexPath* aPath, TqvRefNr aRefNr, int32_t aFieldCount, int32_t aPartialLength) override;
  bool GetNextKey(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter) override;
  bool GetPriorKey(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                   TqvBaseFilterEngine* aKeyFilter) override;
  // A path on a key whose leaf the hold kept, unchanged since, steps from
  // there without a sync or a header; otherwise as GetNextKey (GetPriorKey),
  // and the hold keeps the leaf the path lands in.
  bool StepKey(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
               TqvBaseFilterEngine* aKeyFilter, bool aForward) override;
  // The steps within the held leaf StepKey would take without a walk,
  // each entry checked as StepInLeaf checks it; the path is written once,
  // where the run stops.
  bool StepInHeldLeaf(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                      TqvBaseFilterEngine* aKeyFilter, bool aForward, TLeafVisit aVisit, void* aContext) override;
  // The entries StepInLeaf would step to next, each checked as it checks
  // it; the path stays where it is.
  bool PeekHeldLeaf(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                    bool aForward, TLeafPeek aPeek, void* aContext, TPeekedLeaf& aLeaf) override;
  // The path placed on a looked-at entry as StepInLeaf places it.
  bool StepToPeeked(TqvBaseIndexPath* aPath, const TPeekedLeaf& aLeaf, const uint8_t* aKey, TqvRefNr aRefNr,
                    int32_t aPlace, bool aForward) override;
  void GetKeyCount(TqvBaseTransaction* aTransaction, int32_t& aCount) override;

  // Visit the keys of the range from its start (IteratePrior: from its
  // end): each key the key filter passes goes to the key callback (1
  // skips it, 2 stops), then its record, when the record filter passes it,
  // to the record callback (1 stops). Needs the record engine (12289).
  // Reaching the range's end leaves the path after last (before first).
  void IterateNext(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
                   TqvBaseFilterEngine* aRecordFilter, const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound,
                   void* aContext, const TqvRecordCallback& aRecordCallback, const TqvKeyCallback& aKeyCallback,
                   uint8_t* aRecordBuffer) override;
  void IteratePrior(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
                    TqvBaseFilterEngine* aRecordFilter, const TqvRangeBound& aEndBound,
                    const TqvRangeBound& aStartBound, void* aContext, const TqvRecordCallback& aRecordCallback,
                    const TqvKeyCallback& aKeyCallback, uint8_t* aRecordBuffer) override;
  void IterateHeld(TqvIndexProbeHold& aHold, bool aForward, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                   TqvBaseFilterEngine* aKeyFilter, TqvBaseFilterEngine* aRecordFilter,
                   const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound, void* aContext,
                   const TqvRecordCallback& aRecordCallback, const TqvKeyCallback& aKeyCallback,
                   uint8_t* aRecordBuffer) override;
  // One descent to the key's entry and the record read, without a range
  // walk (a join's probe of a primary key per outer row).
  TqvRefNr ProbeUniqueHeld(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                           const uint8_t* aKey, uint8_t* aRecordBuffer) override;
  // One descent to the range's first key, then the entries of each leaf
  // are compared with the end bound in place (no path step per entry).
  int64_t CountRangeHeld(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                         const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound) override;
  // The 1-based position of the path's key within the range (from its end
  // with aFromEnd): 8705 below the start, 8706 beyond the end, the path's
  // status otherwise. Without filters whole leaves are counted.
  TqvErrorCode RecNoGet(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, bool aFromEnd, int32_t& aRecNo,
                        TqvBaseFilterEngine* aKeyFilter, TqvBaseFilterEngine* aRecordFilter,
                        const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound) override;
  // Puts the path on the aRecNo-th key of the range; 8705 for 0 (before
  // first), 8706 beyond the range (after last).
  TqvErrorCode RecNoSet(TqvBaseTransaction* aTransaction, int32_t aRecNo, bool aFromEnd,
                        TqvBaseFilterEngine* aKeyFilter, TqvBaseFilterEngine* aRecordFilter,
                        const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound,
                        TqvBaseIndexPath* aPath) override;
  // The keys of the range: exact when its ends share a leaf, else
  // estimated from the two root-to-leaf paths and the header's counts,
  // never above the key count.
  TqvErrorCode EstimateRangeCount(TqvBaseTransaction* aTransaction, const TqvRangeBound& aStartBound, bool aReverse,
                                  int32_t& aCount, const TqvRangeBound& aEndBound) override;

  const TqvBstarTreeGeometry& GetGeometry() const noexcept { return fGeometry; }

  // Moves with every change of an internal node, of the root and with
  // every node allocated or freed: the internal nodes a path copied are
  // as they were while it stands still (and the view stamp with it).
  uint64_t GetStructureChanges() const noexcept { return fStructureChanges.load(std::memory_order_acquire); }
  void CountStructureChange() noexcept { fStructureChanges.fetch_add(1, std::memory_order_acq_rel); }
  // The view a path's level copies are valid for: the buffer manager's
  // view stamp, and inside a transaction the transaction, the structure
  // changes (in Writes) and the mark changes. Read before the nodes are.
  TqvStaticKeyBstarTreeIndexPath::TKnownRoot LevelsView(const TqvBaseTransaction* aTransaction) const noexcept;
  // The view a path's known root is valid for: as LevelsView, with the
  // write counter in Writes (every change of the index's entry moves it).
  TqvStaticKeyBstarTreeIndexPath::TKnownRoot RootView(const TqvBaseTransaction* aTransaction) const noexcept;

  // The rightmost leaf as the last insert of a transaction left it (its
  // change stamp, the tree's root and counts then), so that the next
  // insert of the transaction beyond the last key goes to it without a
  // descent. Any change since (a rollback included) shows in the stamp or
  // the counts, and the insert then descends as ever.
  struct TLastLeaf {
    const TqvBaseTransaction* Transaction = nullptr;
    int64_t TransactionLSN = 0;
    uint32_t Block = 0;
    int64_t Stamp = 0;
    int32_t Root = -1;
    int32_t KeyCount = 0;
    int32_t BlockCount = 0;
    // The leaf's image as the transaction holds it, usable while the
    // transaction's hold epoch and level stamp are these (nullptr: fetched
    // by the next append).
    uint8_t* Image = nullptr;
    uint64_t HeldEpoch = 0;
    uint64_t LevelStamp = 0;
  };
  // The remembered leaf of aTransaction when aKey lies strictly beyond the
  // last key it held. Under the insert lock, as SetLastLeaf.
  bool GetLastLeaf(const TqvBaseTransaction* aTransaction, const uint8_t* aKey, TLastLeaf& aLeaf);
  // Remembers aLeaf with the last key it holds (nullptr: forgets it).
  void SetLastLeaf(const TLastLeaf& aLeaf, const uint8_t* aLastKey);
  // After an append into the remembered leaf: only its stamp, the key count
  // and its last key moved.
  void AdvanceLastLeaf(int64_t aStamp, int32_t aKeyCount, const uint8_t* aLastKey) noexcept;

 private:
  friend class TqvBstarTreeWork;

  TqvStaticKeyBstarTreeIndexPath* OwnPath(TqvBaseIndexPath* aPath) const;
  // InsertKey's entry beyond the last key into the remembered leaf while it
  // has room, without a tree work: false, having changed nothing, when the
  // general insert has to run.
  // With aChecked false the header is not checked yet (a kept one): the
  // entry's read checks it too and sets aChecked when it is usable; a
  // header that is not is left for CheckUsable to refuse.
  bool AppendToLastLeaf(TqvBaseTransaction* aTransaction, TqvBaseIndexHeaderAccess& aHeader, const uint8_t* aKey,
                        TqvStaticKeyBstarTreeIndexPath* aPath, TqvRefNr aRefNr, bool& aChecked);
  TqvIndexHeaderAccessPtr OpenHeader(TqvBaseTransaction* aTransaction, int32_t aFieldCount, int32_t aPartialLength,
                                     bool aWrite);
  // The header of a search or step through aPath: without transaction, and
  // while the buffer manager's view stamp is the one the path saw when it
  // last read the header, the root the path kept (no header object, no
  // header block fetch); otherwise the header read by OpenHeader.
  struct TReadHeader;
  void OpenReadHeader(TqvBaseTransaction* aTransaction, TqvStaticKeyBstarTreeIndexPath* aPath, int32_t aFieldCount,
                      int32_t aPartialLength, TReadHeader& aHeader);
  // GetNextKey (aForward) and GetPriorKey; with a hold, it keeps the leaf
  // the path lands in.
  bool StepKey(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
               bool aForward, TqvIndexStepHold* aHold = nullptr);
  void Iterate(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, TqvBaseFilterEngine* aKeyFilter,
               TqvBaseFilterEngine* aRecordFilter, const TqvRangeBound& aEndBound, const TqvRangeBound& aStartBound,
               void* aContext, const TqvRecordCallback& aRecordCallback, const TqvKeyCallback& aKeyCallback,
               uint8_t* aRecordBuffer, bool aForward, TqvIndexProbeHold* aHold = nullptr);

  // The header of an insert or a delete (under fWriteLock): the kept one
  // when it belongs to the transaction's current holds, else a new one,
  // kept for the next write of the level (none is kept without
  // transaction: aOwn has it then). Checked as OpenHeader does; with
  // aChecked the check of a kept header is left to the caller, told by
  // *aChecked false.
  TqvBaseIndexHeaderAccess& WriteHeader(TqvBaseTransaction* aTransaction, TqvIndexHeaderAccessPtr& aOwn,
                                        bool* aChecked = nullptr);

  // A step of a path that stands on an entry of the held leaf aNode to its
  // neighbour in the same leaf, without a key filter: the path is placed
  // there as the navigation's step would place it. False (path unchanged)
  // when the neighbour lies in another leaf.
  bool StepInLeaf(TqvStaticKeyBstarTreeIndexPath* aPath, const uint8_t* aNode, bool aForward);
  // Whether the path stands on the last entry (first, backwards) of aNode
  // and no leaf follows (precedes) it: the step from there ends the walk.
  static bool AtChainEnd(const TqvStaticKeyBstarTreeIndexPath* aPath, const uint8_t* aNode, bool aForward) noexcept;
  // The leaf the hold keeps when the path stands on an entry of it and
  // StepKey may start there without a sync; nullptr otherwise.
  const uint8_t* HeldLeaf(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction,
                          TqvStaticKeyBstarTreeIndexPath* aPath);
  // HeldLeaf, when the path's slot lies among its entries, with their
  // first slot and the slot after their last; nullptr otherwise.
  const uint8_t* HeldLeafEntries(TqvIndexStepHold& aHold, TqvBaseTransaction* aTransaction,
                                 TqvStaticKeyBstarTreeIndexPath* aPath, int32_t& aStart, int32_t& aEnd);
  // A count of CountRangeHeld that the hold's last leaf answers whole,
  // without a walk set up: both ends whole integer keys, the start
  // inclusive, the path's known root still valid, and the range starting
  // after the leaf's first entry and ending before its last (or the leaf
  // is the last one). False (nothing changed) when it cannot tell.
  bool CountInKeptLeaf(TqvIndexProbeHold& aHold, TqvBaseTransaction* aTransaction,
                       const TqvStaticKeyBstarTreeIndexPath* aPath, const TqvRangeBound& aEndBound,
                       const TqvRangeBound& aStartBound, int64_t& aCount);
  // Whether the entry aKey/aRefNr lies beyond aFromKey/aFromRefNr in the
  // walk's direction, as the entries of a sound leaf do.
  bool EntryBeyond(const uint8_t* aKey, TqvRefNr aRefNr, const uint8_t* aFromKey, TqvRefNr aFromRefNr,
                   bool aForward) const;

  TqvBstarTreeGeometry fGeometry;
  // The key engine's single integer segment (the composite key engine's
  // GetIntegerKeyLayout, any other's GetIntegerKeyWidth), asked once: the
  // navigation compares such keys in place.
  TqvIntegerKeyLayout fIntegerKey;
  // The composite key engine's single plain text segment
  // (GetTextKeyLayout), asked once: compared in place as well.
  TqvTextKeyLayout fTextKey;
  // The keys are the records' reference numbers themselves (the key engine
  // is a TqvRefKeyEngine): 8 bytes, in reference-number order.
  bool fRefNrKeys = false;
  // Inserts and deletes of several transactions may run at once: each
  // takes the lock once, for the kept header and the remembered leaf. The
  // buffer manager's kind of lock: taken and left without a library call
  // while nobody else holds it.
  class TWriteLock {
   public:
    void lock() noexcept { fLock.Lock(); }
    void unlock() noexcept { fLock.Unlock(); }

   private:
    TqvCacheLock fLock;
  };
  TWriteLock fWriteLock;
  TLastLeaf fLastLeaf;
  std::vector<uint8_t> fLastLeafKey;
  // The header kept for the writes of one transaction level: valid while
  // the transaction (and its LSN), its hold epoch and the engine's mark
  // changes are those it was opened with. It pins nothing between calls.
  TqvIndexHeaderAccessPtr fKeptHeader;
  const TqvBaseTransaction* fKeptTransaction = nullptr;
  int64_t fKeptLSN = 0;
  uint64_t fKeptEpoch = 0;
  uint64_t fKeptMarks = 0;
  // The root the last insert or delete of a transaction left in the header,
  // with the view stamp and counters read after it (under fWriteLock): a
  // search of the same transaction with the same view takes it as a path's
  // known root, instead of opening the header again.
  void RememberWrittenRoot(TqvBaseTransaction* aTransaction, int32_t aRoot);
  TqvStaticKeyBstarTreeIndexPath::TKnownRoot fWrittenRootView;
  int32_t fWrittenRoot = -1;
  // The path a delete without a path of this index searches with.
  std::unique_ptr<TqvStaticKeyBstarTreeIndexPath> fDeletePath;
  // In an index whose keys are the reference numbers, the leaves the
  // deletes without a path of this index found their entries in (the
  // sequential index: the record's delete passes the path of another
  // index). The records of one data block (the block number in a
  // reference number's high half) have neighbouring numbers and share a
  // set of two leaves, tried before a descent; a leaf is only taken when it
  // holds the entry (FindInLeaf), so the numbers need no reset when the
  // tree changes. One set per block of the file (a power of two, at most
  // kMaxLeafSets; blocks beyond share sets), made at the first such delete
  // and grown with the file, under fWriteLock; emptied when the tree is
  // dropped or the mark changes count moves.
  static constexpr size_t kMinLeafSets = 1024;
  static constexpr size_t kMaxLeafSets = 65536;
  std::unique_ptr<uint32_t[]> fLeafSets;
  size_t fLeafSetCount = 0;
  uint64_t fLeafSetMarks = 0;
  // The set of two leaf numbers for aRefNr (nullptr: none kept).
  uint32_t* LeafSet(TqvRefNr aRefNr);
  std::atomic<uint64_t> fStructureChanges{0};
};

// Unit start and end: registers the engine as "ft4jGfqqqii" and removes it.
void qvseIndexEngineStaticKeyBstarTreeInitialize();
void qvseIndexEngineStaticKeyBstarTreeFinalize();

}  // namespace quill
