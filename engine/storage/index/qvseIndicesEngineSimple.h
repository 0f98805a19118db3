// The simple indices engine ("ft4jGfqqqii"): the indices engine of every
// table. Besides keeping the indices in step with the records (base class),
// it gives each index its persistent header entry: every file of the table
// has one indices header block, found through a 4-byte entry in the file
// header's section named by the indices descriptor ("Indices" for a table's
// indices), and that block keeps per index number its key length, key count,
// root block and block count.
//
// File header section (4 bytes): the signed 32-bit number of the file's
// indices header block, -1 while the file has none.
//
// Indices header block (integers little-endian):
//   0     4  "QVIH" (the signature of index nodes as well)
//   4     4  own block number
//   8     8  LSN (common block header)
//   16    8  change stamp
//   24   12  not used
//   36    1  0 (not a node: nodes are 1 internal, 2 leaf)
//   37    3  not used
//   40  512  key length per index number 0..255 (unsigned 16-bit)
//   552 1024 key count per index number (signed 32-bit)
//   1576 1024 root block per index number (signed 32-bit, -1: empty index)
//   2600 1024 index blocks in use per index number (signed 32-bit)
//   3624  32 rebuild marks: bit n mod 8 of byte n div 8 set while index n
//            must be rebuilt before use (a change failed half-way or a
//            rebuild did not finish); zero in blocks that predate them
//   3656 ..  not used
// A new block has bytes 16..3655 zero, then every root -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrBufferManager.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvSimpleIndicesEngineException, EqvBaseIndicesEngineException)

// Offsets in the indices header block.
inline constexpr int32_t qvIndicesHeaderTypeAt = 36;
inline constexpr int32_t qvIndicesHeaderKeyLengthsAt = 40;
inline constexpr int32_t qvIndicesHeaderKeyCountsAt = 552;
inline constexpr int32_t qvIndicesHeaderRootsAt = 1576;
inline constexpr int32_t qvIndicesHeaderBlockCountsAt = 2600;
inline constexpr int32_t qvIndicesHeaderRebuildMarksAt = 3624;
inline constexpr int32_t qvIndicesHeaderEnd = 3656;
// Index numbers an indices header block has room for.
inline constexpr int32_t qvIndicesHeaderEntries = 256;

class TqvSimpleIndicesEngine : public TqvBaseIndicesEngine {
  QV_CLASS_META(TqvSimpleIndicesEngine, TqvIndicesEngineClass)
 public:
  // With a transaction (a new table): every file gets its header section
  // (aOpenExisting goes to the lookup) holding -1, then every index is
  // added and the collation recorded. Without one (an open table): every
  // index's section entry must name an indices header block whose key
  // length for the index is the key engine's (8961 otherwise); indices
  // whose collation changed are marked stale.
  TqvSimpleIndicesEngine(TqvBaseIndicesDescriptor* aIndicesDescriptor, bool aOpenExisting,
                         TqvBaseTransaction* aTransaction, TqvBaseRecordEngine* aRecordEngine,
                         const TqvBlockAccessList& aFileAccesses, TqvBaseStreamEngine* aStreamEngine);
  static TqvBaseIndicesEngine* Create(TqvBaseIndicesDescriptor* aIndicesDescriptor, bool aOpenExisting,
                                      TqvBaseTransaction* aTransaction, TqvBaseRecordEngine* aRecordEngine,
                                      const TqvBlockAccessList& aFileAccesses, TqvBaseStreamEngine* aStreamEngine);

  // Creates the file's indices header block when it has none; sets the
  // index's key length and makes it an empty index.
  void IndexAdded(TqvBaseTransaction* aTransaction, int32_t aIndex) override;
  // Moves the entries of the following index numbers down by one in every
  // file's block and resets the last.
  void IndexDropped(TqvBaseTransaction* aTransaction, int32_t aIndex) override;
  // Reads the index's section entry again from its file's committed header.
  void IndexRestored(int32_t aIndex) override;
  const TqvIndexHeaderAccessClass& GetHeaderAccessClass() const override;

  // The offset of the section entry in the header of index aIndex's file.
  uint16_t GetSectionOffset(int32_t aIndex) const;
  // The indices header block of index aIndex's file as last read from its
  // section entry (-2 when not known), so that an operation need not read
  // the file header first. The block never moves once it exists; a number
  // that does not lead to it is read from the section entry again.
  int32_t GetKnownHeaderBlock(int32_t aIndex) const noexcept;
  void SetKnownHeaderBlock(int32_t aIndex, int32_t aBlock) noexcept;
  // The owner id of the indices header blocks (0 in a "QV!1" file).
  int32_t GetHeaderOwnerId(TqvBlockAccess* aAccess) const;

 private:
  std::u16string SectionName() const;
  // IndexAdded with the file's header access and the offset of the
  // section entry in it.
  void AddEntry(TqvBaseTransaction* aTransaction, int32_t aIndex, TqvBaseFileHeaderAccess& aHeader,
                int32_t aOffset);

  std::vector<uint16_t> fSectionOffsets;
  std::vector<int32_t> fHeaderBlocks;
  bool fOpenExisting;
};

// One index's four header values (and its rebuild mark) for one operation;
// the indices header block is read on first use, for writing with the
// write-index-entry flag.
class TqvSimpleIndicesHeaderAccess : public TqvBaseIndexHeaderAccess {
  QV_CLASS_META(TqvSimpleIndicesHeaderAccess, TqvIndexHeaderAccessClass)
 public:
  TqvSimpleIndicesHeaderAccess(TqvBaseTransaction* aTransaction, int32_t aFieldCount, int32_t aPartialLength,
                               bool aWriteIndexEntry, bool aWriteFileHeader, TqvBaseIndexEngine* aIndexEngine);
  static TqvBaseIndexHeaderAccess* Create(TqvBaseTransaction* aTransaction, int32_t aFieldCount,
                                          int32_t aPartialLength, bool aWriteIndexEntry, bool aWriteFileHeader,
                                          TqvBaseIndexEngine* aIndexEngine);

  int32_t GetRootBlock() override;
  void SetRootBlock(int32_t aBlock) override;
  int32_t GetBlockCount() override;
  void SetBlockCount(int32_t aCount) override;
  int32_t GetKeyCount() override;
  void GetEntry(int32_t& aRoot, int32_t& aBlockCount, int32_t& aKeyCount) override;
  void SetKeyCount(int32_t aCount) override;
  void AddKeyCount(int32_t aDelta) override;
  int64_t GetHeaderLSN() override;
  bool GetRebuildNeeded() override;
  void SetRebuildNeeded(bool aValue) override;
  void GetEntryAndMark(int32_t& aRoot, int32_t& aBlockCount, int32_t& aKeyCount, bool& aRebuildNeeded) override;
  // Serves several operations of the transaction (opened for writing): the
  // block is pinned only through the transaction's hold of it, and its
  // image is used while the hold epoch is unchanged; after a level started
  // or ended the hold is asked again (which makes the block the current
  // level's) and must still answer the same image. Each operation that
  // reads the block moves its change stamp once, as a new access would.
  bool KeepHeld() noexcept override
  {
    fKeepHeld = true;
    return true;
  }
  void EndOperation() noexcept override;

 private:
  // The indices header block (8961 when the file has none or the block is
  // a node).
  uint8_t* Block();
  // Block past the image answered again within an operation.
  uint8_t* OpenBlock();
  uint8_t* FetchBlock();
  // The block number in the section entry.
  int32_t ReadHeaderBlockNumber();
  uint8_t* WritableBlock();

  uint16_t fSectionOffset;
  TqvPinnedBlock fBlock;
  bool fKeepHeld = false;
  // The operation moved the block's change stamp.
  bool fStamped = false;
  uint8_t* fHeldData = nullptr;
  uint64_t fHeldEpoch = 0;
  uint64_t fHeldLevelStamp = 0;
  const TqvBaseFile* fHeldFile = nullptr;
  uint32_t fHeldNumber = 0;
};

// Unit start and end: registers the engine as "ft4jGfqqqii" and removes it.
void qvseIndicesEngineSimpleInitialize();
void qvseIndicesEngineSimpleFinalize();

}  // namespace quill
