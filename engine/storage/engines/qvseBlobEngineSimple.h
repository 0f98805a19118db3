// The simple BLOB engine ("qv1xSimple"): every BLOB is a chain of whole
// BLOB blocks of the table file. The BLOB number is the block number of the
// chain's first block in its low 32 bits (the high 32 bits are 0 and not
// used to find the BLOB); the first block stays while the BLOB lives.
//
// BLOB block "QVBH" (owner id = the BLOB descriptor's id; little-endian):
//   0   4  "QVBH"
//   4   4  own block number
//   8   8  LSN
//   16  1  kind: 0 data, 1 file, 2 link (meaningful in the first block)
//   17  4  next block of the chain, -1 for none
//   21  4  length (first block): data BLOB: its length in bytes; file
//          BLOB: name length + 1; link BLOB: name length + 12
//   25  2  bytes of data held in this block
//   27  ..  data, up to C = usable block size - 27 bytes
// File BLOB, first block: at 27 the name length (2 bytes), at 29 the name in
// the system code page (at most C - 2 bytes). Link BLOB, first block: at 27
// the name length (4 bytes), at 31 the linked table's name in the system
// code page, then the linked BLOB number (8 bytes); the name is at most
// C - 12 bytes. Every block of a chain but the last holds C bytes.
// A data BLOB ends below 2 GB (15490). Counts, lengths, names and next links
// read from a block are checked before they are used (8962), and a chain
// longer than the file has blocks is a loop (8962).
#pragma once

#include <cstdint>
#include <string>

#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/qvsrBufferManager.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvSimpleBlobEngineException, EqvBaseBlobEngineException)

class TqvSimpleBlobEngine : public TqvBaseBlobEngine {
  QV_CLASS_META(TqvSimpleBlobEngine, TqvBlobEngineClass)
 public:
  TqvSimpleBlobEngine(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                      const TqvBlockAccessList& aBlockAccesses);
  static TqvBaseBlobEngine* Create(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                   const TqvBlockAccessList& aBlockAccesses);

  void CreateBlob(TqvBaseTransaction* aTransaction, TqvBlobNr& aBlobNr) override;
  // A name that does not fit the first block raises 15490.
  void CreateLinkBlob(TqvBaseTransaction* aTransaction, std::u16string_view aTableName, TqvBlobNr& aBlobNr,
                      TqvBlobNr aLinkedBlobNr) override;
  void CreateFileBlob(TqvBaseTransaction* aTransaction, std::u16string_view aFileName, TqvBlobNr& aBlobNr) override;
  void DeleteBlob(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr) override;
  bool DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr) override;
  // 12289 for a link BLOB without callback.
  TqvErrorCode GetBlobLength(TqvBaseTransaction* aTransaction, uint32_t& aLength,
                             const TqvGetLinkBlobLengthProc& aLinkCallback, TqvBlobNr aBlobNr) override;
  bool GetFileBlobName(TqvBaseTransaction* aTransaction, std::u16string& aFileName, TqvBlobNr aBlobNr) override;
  bool GetLinkBlobInfo(TqvBaseTransaction* aTransaction, std::u16string& aTableName, TqvBlobNr& aLinkedBlobNr,
                       TqvBlobNr aBlobNr) override;
  TqvErrorCode ReadBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, TqvBlobNr aBlobNr, uint32_t aCount,
                        const TqvReadLinkBlobProc& aLinkCallback, platform::TStream* aStream) override;
  // File and link BLOBs are read-only (10502); 10029 beyond the length.
  void TruncateBlob(TqvBaseTransaction* aTransaction, uint32_t aLength, TqvBlobNr aBlobNr) override;
  // File and link BLOBs are read-only (10502); 9998 past the end; 15490 for
  // an end beyond 2 GB - 1.
  void WriteBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, const void* aBuffer, uint32_t aCount,
                 TqvBlobNr aBlobNr) override;

  // C, the data bytes a block holds.
  uint32_t GetCapacity() const noexcept { return fCapacity; }

 private:
  // The first block of a BLOB (10030, 15409, 11896), checked.
  TqvPinnedBlock GetBlobBlock(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, bool aForUpdate);
  // The next block of a chain, checked (8962 for a link that names no block
  // of the file or a chain that loops); an empty block at the end.
  struct TWalk {
    uint32_t Steps = 0;
    uint32_t Limit = 0;
  };
  TWalk StartWalk(TqvBaseTransaction* aTransaction);
  TqvPinnedBlock NextBlock(TqvBaseTransaction* aTransaction, const TqvPinnedBlock& aBlock, bool aForUpdate,
                           TWalk& aWalk);
  // A checked BLOB block of a chain.
  TqvPinnedBlock ChainBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber, bool aForUpdate);
  TqvPinnedBlock NewBlock(TqvBaseTransaction* aTransaction);
  // The first block's length field, checked against the kind.
  uint32_t LengthOf(const TqvPinnedBlock& aFirst) const;
  std::u16string FileNameOf(const TqvPinnedBlock& aFirst) const;
  void LinkInfoOf(const TqvPinnedBlock& aFirst, std::u16string& aTableName, TqvBlobNr& aLinkedBlobNr) const;
  void CheckWritable(const TqvPinnedBlock& aFirst, TqvBlobNr aBlobNr) const;
  // Frees the blocks of the chain from aNext on.
  void FreeChain(TqvBaseTransaction* aTransaction, uint32_t aNext);

  [[noreturn]] void RaiseDamaged(uint32_t aBlock) const;

  uint32_t fCapacity;
};

// Unit start and end: registers the engine as "qv1xSimple" and removes it.
void qvseBlobEngineSimpleInitialize();
void qvseBlobEngineSimpleFinalize();

}  // namespace quill
