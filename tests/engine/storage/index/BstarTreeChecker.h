// Checks a B*-tree index block by block against every invariant the engine
// keeps, for the tests of the changing operations and of the bulk build:
// node signatures and numbers, node types and windows, one leaf depth,
// entries in ascending order (keys unique where the index says so),
// separators bounding their subtrees, the leaf chain in both directions,
// the fill bounds (the rightmost leaf may hold a single entry), and the
// header's root, block and key counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"

namespace quill::test {

struct TBstarEntry {
  std::vector<uint8_t> Key;
  TqvRefNr RefNr = 0;
};

struct TBstarTreeReport {
  // Empty when every invariant holds; otherwise the first one broken.
  std::string Error;
  // The entries in leaf-chain order.
  std::vector<TBstarEntry> Entries;
  int32_t Height = 0;  // levels, 0 for an empty index
  int32_t Leaves = 0;
  int32_t Nodes = 0;
  // The node blocks, sorted.
  std::vector<uint32_t> Blocks;
};

// aRelaxedLeaves: leaves other than the root may hold fewer than half of
// their capacity (a bulk-built tree); they must still hold one entry.
TBstarTreeReport CheckBstarTree(TqvStaticKeyBstarTreeIndexEngine& aEngine, TqvBaseTransaction* aTransaction,
                                bool aRelaxedLeaves = false);

}  // namespace quill::test
