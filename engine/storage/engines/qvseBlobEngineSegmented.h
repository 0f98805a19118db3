// The segmented BLOB engine ("ft4jGfqqqii", the default BLOB engine): every
// BLOB is a small tree of heap segments of the table file. Tiny BLOBs live in
// one 13-byte root segment, BLOBs that fit one segment in the root as data,
// larger ones are a root index whose entries point to data segments or to
// further index segments. The BLOB number is the address of the root segment
// (segment number low, block number high); the root never moves, so the
// number never changes while the BLOB lives. Every other segment may move or
// be replaced as the BLOB grows and shrinks.
//
// Header section (the BLOB descriptor's, "Blob" by default; 4 bytes):
//   0  4  the heap's first heap map block (0: none yet)
// Heap data blocks carry the common block header only (16 bytes); see the
// heap engine for their layout and for the heap map.
//
// Segments (byte 0 is the kind; integers little-endian):
//   0  empty BLOB (root only): 13 bytes, bytes 1..12 never read
//   1  file BLOB, 8-bit name (root only): the file name in the system code
//      page, zero bytes up to 12 when shorter
//   2  link BLOB, 8-bit name (root only): 1..8 the linked BLOB number, then
//      the linked table's name in the system code page; zero bytes up to 13
//      bytes when shorter (the name ends at the first zero byte)
//   3  small BLOB (root only): 13 bytes, data at 1..11, its length (1..11)
//      at 12
//   4  data: the data bytes (a root holds at least 12, a child at least 1)
//   5  index: n >= 1 entries of 12 bytes: child segment number (4), child
//      block number (4), end offset (4), the BLOB offset just past the last
//      byte under that child; ends strictly ascending. Child i covers the
//      offsets from the previous end (0 for the first) to its own end; a
//      data child of size S under end E holds the bytes E-(S-1) .. E-1. The
//      length of a BLOB with an index root is its last end.
//   6  file BLOB, UTF-16 name (root only): zero characters up to 6 when
//      shorter
//   7  link BLOB, UTF-16 name (root only): as kind 2 with a UTF-16 name
// A root is at least 13 bytes, so that it can always become an empty or
// small BLOB in place. New file and link BLOBs take kinds 1 and 2 in files
// of a version below 30000, kinds 6 and 7 from 30000 on; all are read.
// Everything read from a segment is checked before it is used: sizes, kinds
// where a child is expected, entry counts, end offsets against the child
// ranges and the data sizes, child addresses (a damaged tree raises 8962).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/qvsrHeapEngineBase.h"

namespace quill {

class TqvSegmentedBlobEngine;

QV_DECLARE_EXCEPTION(EqvSegmentedBlobEngineException, EqvBaseBlobEngineException)

// Keeps the heap's first map block in the engine's header section.
class TqvSegmentedBlobHeapHeaderHandler : public TqvHeapHeaderHandler {
  QV_CLASS_META(TqvSegmentedBlobHeapHeaderHandler, TqvHeapHeaderHandlerClass)
 public:
  // aOwner is the segmented BLOB engine (its section offset).
  explicit TqvSegmentedBlobHeapHeaderHandler(TqvBaseSubEngine* aOwner);
  static TqvHeapHeaderHandler* Create(TqvBaseSubEngine* aOwner);

  uint32_t GetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader) override;
  void SetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader, uint32_t aBlock) override;

 private:
  int32_t fSectionOffset;
};

class TqvSegmentedBlobEngine : public TqvBaseBlobEngine {
  QV_CLASS_META(TqvSegmentedBlobEngine, TqvBlobEngineClass)
 public:
  // The descriptor must be a heap BLOB descriptor with a heap descriptor
  // (10004); with a transaction the 4-byte section is created and set to 0,
  // else found.
  TqvSegmentedBlobEngine(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                         const TqvBlockAccessList& aBlockAccesses);
  ~TqvSegmentedBlobEngine() override;
  static TqvBaseBlobEngine* Create(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                   const TqvBlockAccessList& aBlockAccesses);
  // A heap BLOB descriptor (10004) with a heap descriptor (10004), which
  // the heap family checks.
  static void AdjustDictionary(TqvBaseBlobDescriptor* aDescriptor);
  static const TqvHeapHeaderHandlerClass& GetHeapHeaderHandlerClass();

  void CreateBlob(TqvBaseTransaction* aTransaction, TqvBlobNr& aBlobNr) override;
  // The name ends at its first zero character.
  void CreateLinkBlob(TqvBaseTransaction* aTransaction, std::u16string_view aTableName, TqvBlobNr& aBlobNr,
                      TqvBlobNr aLinkedBlobNr) override;
  void CreateFileBlob(TqvBaseTransaction* aTransaction, std::u16string_view aFileName, TqvBlobNr& aBlobNr) override;
  // Frees the root and every segment below it.
  void DeleteBlob(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr) override;
  // False without a transaction.
  bool DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr) override;
  // 11896 for a root of unknown kind; 12289 for a link BLOB without
  // callback.
  TqvErrorCode GetBlobLength(TqvBaseTransaction* aTransaction, uint32_t& aLength,
                             const TqvGetLinkBlobLengthProc& aLinkCallback, TqvBlobNr aBlobNr) override;
  bool GetFileBlobName(TqvBaseTransaction* aTransaction, std::u16string& aFileName, TqvBlobNr aBlobNr) override;
  bool GetLinkBlobInfo(TqvBaseTransaction* aTransaction, std::u16string& aTableName, TqvBlobNr& aLinkedBlobNr,
                       TqvBlobNr aBlobNr) override;
  TqvErrorCode ReadBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, TqvBlobNr aBlobNr, uint32_t aCount,
                        const TqvReadLinkBlobProc& aLinkCallback, platform::TStream* aStream) override;
  // 10029 beyond the length; file and link BLOBs only to 0 (they become
  // empty data BLOBs), else 10502.
  void TruncateBlob(TqvBaseTransaction* aTransaction, uint32_t aLength, TqvBlobNr aBlobNr) override;
  // 9998 past the end, 10502 for file and link BLOBs, 15490 for an end
  // beyond 4 GB - 1.
  void WriteBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, const void* aBuffer, uint32_t aCount,
                 TqvBlobNr aBlobNr) override;
  void FlushHeap(TqvBaseTransaction* aTransaction) override;

  // A header handler of GetHeapHeaderHandlerClass for this engine.
  TqvHeapHeaderHandlerPtr CreateHeapHeaderHandler();

  int32_t GetSectionOffset() const noexcept { return fSectionOffset; }
  TqvBaseHeapEngine* GetHeapEngine() const noexcept { return fHeap.get(); }

 private:
  // An index entry: the child's address and its end offset.
  struct TLink {
    uint32_t Segment = 0;
    uint32_t Block = 0;
    uint32_t End = 0;
  };
  using TLinks = std::vector<TLink>;
  // A run of bytes taken piece by piece from up to two spans.
  struct TSource;

  TqvHeapSegment GetRoot(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, bool aForUpdate);
  // A child segment (data or index), checked; addresses that name no live
  // segment raise 8962.
  TqvHeapSegment GetChild(TqvBaseTransaction* aTransaction, const TLink& aLink, bool aForUpdate);
  // The length of a root of kind 0, 3, 4 or 5.
  uint32_t RootLength(const TqvHeapSegment& aRoot) const;
  // The entries of an index segment covering aStart .. aEnd (aEnd checked
  // unless it is a root's).
  TLinks DecodeEntries(const uint8_t* aData, uint16_t aLength, uint32_t aStart, uint32_t aEnd, bool aCheckEnd,
                       uint32_t aBlock) const;
  static void EncodeEntries(uint8_t* aData, const TLinks& aLinks);
  static size_t ChildSearch(const TLinks& aLinks, uint64_t aOffset);
  static bool SameLinks(const TLinks& aLeft, const TLinks& aRight) noexcept;
  std::u16string RootFileName(const TqvHeapSegment& aRoot) const;
  void RootLinkInfo(const TqvHeapSegment& aRoot, std::u16string& aTableName, TqvBlobNr& aLinkedBlobNr) const;

  // The data of a child segment found in a block image (checked once per
  // image with aCheckBlock), checked as GetChild checks it.
  const uint8_t* ChildData(const uint8_t* aBlockData, const TLink& aLink, bool aCheckBlock, uint16_t& aLength);
  void ReadChild(TqvBaseTransaction* aTransaction, const TLink& aLink, uint32_t aStart, uint64_t& aOffset,
                 uint64_t& aCount, platform::TStream* aStream, int aDepth);
  // Reads the children from aLinks[aFirst] on (aStart: where aLinks[0]
  // begins) while bytes are wanted. Children in consecutive blocks are read
  // as a run with one read (ReadRun).
  void ReadLinks(TqvBaseTransaction* aTransaction, const TLinks& aLinks, size_t aFirst, uint32_t aStart,
                 uint64_t& aOffset, uint64_t& aCount, platform::TStream* aStream, int aDepth);
  // The children aLinks[aFirst .. aEnd - 1], whose segments lie in the
  // blocks from the first one's to the last one's, from images of those
  // blocks read together (TqvBaseHeapEngine::ReadDataBlocks); false, having
  // read nothing, when the heap has them fetched one by one.
  bool ReadRun(TqvBaseTransaction* aTransaction, const TLinks& aLinks, size_t aFirst, size_t aEnd, uint32_t aStart,
               uint64_t& aOffset, uint64_t& aCount, platform::TStream* aStream, int aDepth);
  // The bytes aStart .. aStart + aCount - 1 of the tree under aLink.
  std::vector<uint8_t> ReadBytes(TqvBaseTransaction* aTransaction, const TLink& aLink, uint32_t aCount);

  // New data segments holding the source, their ends counted on from aEnd.
  void StoreData(TqvBaseTransaction* aTransaction, TSource& aSource, uint32_t aEnd, TLinks& aLinks);
  // New index segments holding the links in order, one link per segment.
  TLinks PackLinks(TqvBaseTransaction* aTransaction, const TLinks& aLinks);
  // Makes the root an index of aLinks, packing them a level up until the
  // root's block has room.
  void StoreRootIndex(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, TLinks aLinks);
  // Writes into a root that holds its bytes itself (aRoot, fetched for
  // update, is taken over).
  void WriteFlat(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, TqvHeapSegment aRoot, uint32_t aOffset,
                 const uint8_t* aBuffer, uint32_t aCount, uint32_t aLength, uint32_t aNewLength);
  void WriteTree(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, uint32_t aOffset, const uint8_t* aBuffer,
                 uint32_t aCount);
  void WriteChild(TqvBaseTransaction* aTransaction, TLink& aLink, uint32_t aStart, bool aLast, TSource& aSource,
                  uint64_t& aOffset, TLinks& aNewLinks, int aDepth);

  void TruncateTree(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, uint32_t aLength);
  // Truncates the tree under aLink to aLength; a deleted child leaves
  // aLink zero.
  void TruncateChild(TqvBaseTransaction* aTransaction, TLink& aLink, uint32_t aStart, uint32_t aLength, int aDepth);
  // The root with a single entry left: its data pulled into the root when
  // it fits one segment, else index levels with one entry pulled up.
  void CollapseRoot(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, TLink aLink);
  // Resizes the root in place (11896 when its block refuses: only a root
  // stored shorter than 13 bytes can fail to grow to 13).
  uint8_t* ResizeRoot(TqvBaseTransaction* aTransaction, TqvHeapSegment& aRoot, TqvBlobNr aBlobNr, uint32_t aSize);

  [[noreturn]] void RaiseDamaged(uint32_t aBlock) const;
  [[noreturn]] void RaiseUnknownKind() const;

  int32_t fSectionOffset = 0;
  TqvHeapEnginePtr fHeap;
};

// Unit start and end: registers the engine as "ft4jGfqqqii" and removes it.
void qvseBlobEngineSegmentedInitialize();
void qvseBlobEngineSegmentedFinalize();

}  // namespace quill
