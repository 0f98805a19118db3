/*
 * Walks an index tree from the root its header names and reports the first broken rule as text.
 * Visit descends recursively with the bounds that the parent's separators set and gathers entries
 * and leaves from left to right; CheckChain then compares the leaf links with that order, and the
 * header's counts are checked last. Fail throws a private type that CheckBstarTree catches, so a
 * break at any depth ends the walk. The visited blocks, the first leaf's depth and the last entry
 * are shared by the recursive calls, so a checker serves one run.
 */
#include "tests/engine/storage/index/BstarTreeChecker.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"

namespace quill::test {
namespace {

// Not derived from std::exception, so CheckBstarTree can tell a broken invariant from an exception
// of the engine.
struct TBroken {
  std::string Text;
};

struct TLeafLink {
  uint32_t Block;
  int32_t Prev;
  int32_t Next;
};

class TChecker {
 public:
  TChecker(TqvStaticKeyBstarTreeIndexEngine& aEngine, TqvBaseTransaction* aTransaction, bool aRelaxed)
      : fEngine(aEngine),
        fGeometry(aEngine.GetGeometry()),
        fKeys(aEngine.GetKeyEngine()),
        fTransaction(aTransaction),
        fRelaxed(aRelaxed)
  {
  }

  void Run(TBstarTreeReport& aReport)
  {
    TqvIndexHeaderAccessPtr header = fEngine.GetHeaderAccess(fTransaction, 0, 0, false, false);
    const int32_t root = header->GetRootBlock();
    const int32_t blocks = header->GetBlockCount();
    const int32_t keys = header->GetKeyCount();
    if (root == -1) {
      if (blocks != 0 || keys != 0)
        Fail("empty index with block count " + std::to_string(blocks) + ", key count " + std::to_string(keys));
      return;
    }
    Visit(uint32_t(root), 0, nullptr, nullptr, true, aReport);
    CheckChain();
    // Depths count from 0, so a root that is itself a leaf gives height 1.
    aReport.Height = fLeafDepth + 1;
    aReport.Leaves = int32_t(fLeaves.size());
    aReport.Nodes = int32_t(fSeen.size());
    aReport.Blocks.assign(fSeen.begin(), fSeen.end());
    std::sort(aReport.Blocks.begin(), aReport.Blocks.end());
    if (aReport.Nodes != blocks)
      Fail("header block count " + std::to_string(blocks) + ", tree has " + std::to_string(aReport.Nodes));
    if (int32_t(aReport.Entries.size()) != keys)
      Fail("header key count " + std::to_string(keys) + ", tree has " + std::to_string(aReport.Entries.size()));
  }

 private:
  [[noreturn]] static void Fail(const std::string& aText) { throw TBroken{aText}; }
  static std::string At(uint32_t aBlock) { return " (block " + std::to_string(aBlock) + ")"; }

  // An entry: key bytes, RefNr, and whether the RefNr takes part in order.
  struct TEntry {
    const uint8_t* Key;
    TqvRefNr RefNr;
  };

  int32_t CompareEntries(const TEntry& aA, const TEntry& aB, bool aWithRefNr) const
  {
    const int32_t order = fKeys->CompareKeysFull(aA.Key, aB.Key);
    if (order != 0 || !aWithRefNr)
      return order;
    return aA.RefNr < aB.RefNr ? -1 : (aA.RefNr > aB.RefNr ? 1 : 0);
  }

  std::vector<uint8_t> ReadNode(uint32_t aBlock)
  {
    TqvBlockAccess* access = fEngine.GetBlockAccess();
    // Checked before the block is fetched, so a bad child number becomes a report text that names
    // it.
    if (!access->IsValidBlockNumber(aBlock, fTransaction))
      Fail("child block number outside the file" + At(aBlock));
    TqvPinnedBlock block = access->GetBlock(fTransaction, aBlock, false, 0);
    // Copied out of the pinned block, because Visit keeps pointers into these bytes while it
    // descends and the pin ends with this method.
    std::vector<uint8_t> data(block.Data(), block.Data() + access->GetUsableBlockSize());
    if (!qvHasSignature(data.data(), "QVIH") || qvLoadUInt32(data.data() + 4) != aBlock)
      Fail("not an index block" + At(aBlock));
    return data;
  }

  // Visits a subtree whose entries must lie above aLow and not above aHigh.
  void Visit(uint32_t aBlock, int32_t aDepth, const TEntry* aLow, const TEntry* aHigh, bool aRoot,
             TBstarTreeReport& aReport)
  {
    // Also stops the recursion when a child number leads back to a node above it.
    if (!fSeen.insert(aBlock).second)
      Fail("node reached twice" + At(aBlock));
    if (aDepth >= qvBstarMaxDepth)
      Fail("tree too deep" + At(aBlock));
    const std::vector<uint8_t> node = ReadNode(aBlock);
    const uint8_t* data = node.data();
    const uint8_t type = data[qvBstarTypeAt];
    const int32_t start = qvLoadUInt16(data + qvBstarWindowAt);
    const int32_t count = qvLoadUInt16(data + qvBstarCountAt);
    const bool separatorRefNr = fGeometry.SeparatorRefNr;
    // The low bound is exclusive and the high one inclusive: between separators 10 and 20 a child
    // may hold 11 to 20. Where separators carry no RefNr, an entry whose key equals the low
    // separator is refused whatever its RefNr.
    const auto inBounds = [&](const TEntry& aEntry) {
      if (aLow && CompareEntries(aEntry, *aLow, separatorRefNr) <= 0)
        return false;
      return !(aHigh && CompareEntries(aEntry, *aHigh, separatorRefNr) > 0);
    };
    if (type == qvBstarInternal) {
      if (start != 0 || count > fGeometry.InternalCapacity)
        Fail("internal window " + std::to_string(start) + "/" + std::to_string(count) + At(aBlock));
      // A root may hold a single separator, and so two children.
      if (count < (aRoot ? 1 : fGeometry.InternalMinimum()))
        Fail("internal node under its minimum: " + std::to_string(count) + At(aBlock));
      if (qvLoadInt32(data + qvBstarPrevAt) != -1 || qvLoadInt32(data + qvBstarNextAt) != -1)
        Fail("internal node with leaf links" + At(aBlock));
      std::vector<TEntry> separators;
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* key = data + fGeometry.SeparatorAt(i);
        separators.push_back({key, separatorRefNr ? qvLoadInt64(key + fGeometry.KeySize) : 0});
        if (i > 0 && CompareEntries(separators[size_t(i - 1)], separators[size_t(i)], separatorRefNr) >= 0)
          Fail("separators out of order" + At(aBlock));
        if (!inBounds(separators.back()))
          Fail("separator outside its parent's bounds" + At(aBlock));
      }
      // A node of count separators has count + 1 children. The first inherits the node's own low
      // bound and the last its high bound; separators is no longer changed here, so the addresses
      // passed down stay valid.
      for (int32_t i = 0; i <= count; ++i) {
        const TEntry* low = i == 0 ? aLow : &separators[size_t(i - 1)];
        const TEntry* high = i == count ? aHigh : &separators[size_t(i)];
        Visit(qvLoadUInt32(data + fGeometry.ChildAt(i)), aDepth + 1, low, high, false, aReport);
      }
      return;
    }
    if (type != qvBstarLeaf)
      Fail("node type " + std::to_string(type) + At(aBlock));
    // The first leaf reached sets the depth that the other leaves must match.
    if (fLeafDepth < 0)
      fLeafDepth = aDepth;
    else if (fLeafDepth != aDepth)
      Fail("leaves at depths " + std::to_string(fLeafDepth) + " and " + std::to_string(aDepth));
    if (start + count > fGeometry.LeafCapacity)
      Fail("leaf window " + std::to_string(start) + "/" + std::to_string(count) + At(aBlock));
    // The rightmost leaf may hold less: an insert beyond the last entry
    // leaves the full leaf before it as it is.
    const bool rightmost = qvLoadInt32(data + qvBstarNextAt) == -1;
    const int32_t minimum = aRoot || fRelaxed || rightmost ? 1 : fGeometry.LeafMinimum();
    if (count < minimum)
      Fail("leaf under its minimum: " + std::to_string(count) + At(aBlock));
    if (data[qvBstarIndexAt] != uint8_t(fEngine.GetIndexNumber()))
      Fail("leaf of another index number" + At(aBlock));
    const bool uniqueKeys = !fEngine.GetAllowDuplicates();
    for (int32_t slot = start; slot < start + count; ++slot) {
      const uint8_t* key = data + fGeometry.LeafKeyAt(slot);
      // In a reference-key index the key bytes are the RefNr itself; otherwise it follows the key.
      const TEntry entry{key, qvLoadInt64(fGeometry.RefKey ? key : key + fGeometry.KeySize)};
      if (!inBounds(entry))
        Fail("entry outside its parent's bounds" + At(aBlock));
      // fLast carries over from leaf to leaf, so the order is checked across leaf borders too.
      if (fLast) {
        const int32_t order = CompareEntries(*fLast, entry, true);
        if (order >= 0)
          Fail("entries out of order" + At(aBlock));
        // Equal keys with rising RefNrs pass the order check above, so uniqueness needs its own
        // test. An index that is unique except for NULL still accepts equal keys that hold a NULL.
        const bool sameKey = fKeys->CompareKeysFull(fLast->Key, entry.Key) == 0;
        if (sameKey && (uniqueKeys || (fEngine.GetUniqueExceptNull() && !fKeys->KeyHasNull(key))))
          Fail("equal keys in an index that refuses them" + At(aBlock));
      }
      TBstarEntry copy;
      copy.Key.assign(key, key + fKeys->GetKeyLength());
      copy.RefNr = entry.RefNr;
      aReport.Entries.push_back(std::move(copy));
      // The key is copied into a member because node is local to this call, while fLast is read
      // again when the next leaf is visited.
      fLastCopy = aReport.Entries.back().Key;
      fLastEntry = {fLastCopy.data(), entry.RefNr};
      fLast = &fLastEntry;
    }
    fLeaves.push_back({aBlock, qvLoadInt32(data + qvBstarPrevAt), qvLoadInt32(data + qvBstarNextAt)});
  }

  void CheckChain() const
  {
    for (size_t i = 0; i < fLeaves.size(); ++i) {
      const int32_t prev = i == 0 ? -1 : int32_t(fLeaves[i - 1].Block);
      const int32_t next = i + 1 == fLeaves.size() ? -1 : int32_t(fLeaves[i + 1].Block);
      if (fLeaves[i].Prev != prev || fLeaves[i].Next != next)
        Fail("leaf chain broken" + At(fLeaves[i].Block));
    }
  }

  TqvStaticKeyBstarTreeIndexEngine& fEngine;
  const TqvBstarTreeGeometry& fGeometry;
  TqvBaseKeyEngine* fKeys;
  TqvBaseTransaction* fTransaction;
  bool fRelaxed;
  std::unordered_set<uint32_t> fSeen;
  std::vector<TLeafLink> fLeaves;
  int32_t fLeafDepth = -1;
  std::vector<uint8_t> fLastCopy;
  TEntry fLastEntry{nullptr, 0};
  const TEntry* fLast = nullptr;
};

}  // namespace

TBstarTreeReport CheckBstarTree(TqvStaticKeyBstarTreeIndexEngine& aEngine, TqvBaseTransaction* aTransaction,
                                bool aRelaxedLeaves)
{
  // Entries gathered before a break stay in the report, while Height, Leaves, Nodes and Blocks are
  // filled only once the walk and the chain check have passed.
  TBstarTreeReport report;
  try {
    TChecker(aEngine, aTransaction, aRelaxedLeaves).Run(report);
  } catch (const TBroken& e) {
    report.Error = e.Text;
  } catch (const std::exception& e) {
    report.Error = std::string("exception: ") + e.what();
  }
  return report;
}

}  // namespace quill::test
