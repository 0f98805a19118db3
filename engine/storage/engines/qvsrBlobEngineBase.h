// BLOB engines: the sub-engine family that stores the values of a table's
// BLOB fields inside the table file, apart from the records. A BLOB is named
// by a BLOB number, an unsigned 64-bit value the engine hands out when it
// creates the BLOB (0 never names one); a record's BLOB field holds it in its
// 8 bytes. There are three kinds of BLOB: data BLOBs, whose bytes the engine
// stores; file BLOBs, which name an external file whose content is theirs;
// and link BLOBs, which name a BLOB of another table of the same database and
// are read through a link callback of the caller. File and link BLOBs are
// read-only. The table's BLOB descriptor names the engine ("ft4jGfqqqii", the
// segmented engine, by default; "qv1xSimple", chains of whole blocks).
//
// Lengths and offsets are unsigned 32-bit; an offset plus a count is
// computed in 64 bits, so a write that would end beyond what the engine can
// address is refused (15490) instead of wrapping around. Every change runs
// inside the caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/qvsrRecordEngineBase.h"

namespace quill::platform {
class TStream;
}  // namespace quill::platform

namespace quill {

class TqvBaseBlobEngine;
class TqvBaseBlobDescriptor;

QV_DECLARE_EXCEPTION(EqvBaseBlobEngineException, EqvBaseSubEngineException)

using TqvBlobNr = uint64_t;
using TqvBlobEnginePtr = std::unique_ptr<TqvBaseBlobEngine>;

// Link callbacks. A read receives the linked table's name, the offset, the
// stream to write to, the byte count and the linked BLOB number; a length
// query the table name and the linked BLOB number. Both answer an error
// code (0: success).
using TqvReadLinkBlobProc = std::function<TqvErrorCode(std::u16string_view aTableName, uint32_t aOffset,
                                                       platform::TStream* aStream, uint32_t aCount,
                                                       TqvBlobNr aLinkedBlobNr)>;
using TqvGetLinkBlobLengthProc =
    std::function<TqvErrorCode(std::u16string_view aTableName, TqvBlobNr aLinkedBlobNr, uint32_t& aLength)>;

// Class record of BLOB engines: the virtual constructor and the
// engine-specific check of a BLOB descriptor.
struct TqvBlobEngineClass : TqvSubEngineClass {
  // With a transaction the engine creates its header section (a new
  // table); without one it opens it.
  TqvBaseBlobEngine* (*Create)(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                               const TqvBlockAccessList& aBlockAccesses);
  void (*AdjustDictionary)(TqvBaseBlobDescriptor* aDescriptor);
};

class TqvBaseBlobEngine : public TqvBaseSubEngine {
  QV_CLASS_META(TqvBaseBlobEngine, TqvBlobEngineClass)
 public:
  // The engine id is the descriptor's, the file version and the block
  // access those of the descriptor's file.
  TqvBaseBlobEngine(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                    const TqvBlockAccessList& aBlockAccesses);

  // Class functions.
  static platform::TStringList** GetEngineList();
  // CheckDescriptor with the table's BLOB descriptor.
  static void CheckDictionary(TqvBaseTableDescriptor* aTable);
  // Nothing in the base.
  static void AdjustDictionary(TqvBaseBlobDescriptor* aDescriptor);
  // Nothing for nullptr; else the class registered under the descriptor's
  // engine name adjusts it (15503 "Unknown BLOB engine" when none is).
  static void CheckDescriptor(TqvBaseBlobDescriptor* aDescriptor);
  static TqvBlobEnginePtr CreateForDictionary(TqvBaseTableDescriptor* aTable, const TqvBlockAccessList& aBlockAccesses,
                                              TqvBaseTransaction* aTransaction);
  // nullptr without a descriptor; 15503 for an unknown engine name.
  static TqvBlobEnginePtr CreateForDescriptor(TqvBaseBlobDescriptor* aDescriptor,
                                              const TqvBlockAccessList& aBlockAccesses,
                                              TqvBaseTransaction* aTransaction);

  // A new, empty data BLOB.
  virtual void CreateBlob(TqvBaseTransaction* aTransaction, TqvBlobNr& aBlobNr) = 0;
  virtual void CreateLinkBlob(TqvBaseTransaction* aTransaction, std::u16string_view aTableName, TqvBlobNr& aBlobNr,
                              TqvBlobNr aLinkedBlobNr) = 0;
  virtual void CreateFileBlob(TqvBaseTransaction* aTransaction, std::u16string_view aFileName,
                              TqvBlobNr& aBlobNr) = 0;
  // Frees the BLOB's storage.
  virtual void DeleteBlob(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr) = 0;
  // Deletes the BLOB when it is an empty data BLOB; true when it did.
  virtual bool DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr) = 0;
  // The length in bytes (a file BLOB: its file's size; a link BLOB: through
  // the callback).
  virtual TqvErrorCode GetBlobLength(TqvBaseTransaction* aTransaction, uint32_t& aLength,
                                     const TqvGetLinkBlobLengthProc& aLinkCallback, TqvBlobNr aBlobNr) = 0;
  // True and the name for a file BLOB, else false and an empty name.
  virtual bool GetFileBlobName(TqvBaseTransaction* aTransaction, std::u16string& aFileName, TqvBlobNr aBlobNr) = 0;
  // True, the table name and the linked number for a link BLOB, else false,
  // an empty name and 0.
  virtual bool GetLinkBlobInfo(TqvBaseTransaction* aTransaction, std::u16string& aTableName, TqvBlobNr& aLinkedBlobNr,
                               TqvBlobNr aBlobNr) = 0;
  // Writes at most aCount bytes from aOffset on to the stream (fewer at the
  // end of the BLOB, none at or past its end).
  virtual TqvErrorCode ReadBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, TqvBlobNr aBlobNr,
                                uint32_t aCount, const TqvReadLinkBlobProc& aLinkCallback,
                                platform::TStream* aStream) = 0;
  // Shortens the BLOB to aLength bytes.
  virtual void TruncateBlob(TqvBaseTransaction* aTransaction, uint32_t aLength, TqvBlobNr aBlobNr) = 0;
  // Writes aCount bytes at aOffset (at most the current length), extending
  // the BLOB when the write passes its end.
  virtual void WriteBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, const void* aBuffer, uint32_t aCount,
                         TqvBlobNr aBlobNr) = 0;
  // Called when a transaction level of the file ends; nothing in the base.
  virtual void FlushHeap(TqvBaseTransaction* aTransaction);

  // File BLOBs: the external file, named relative to the table's folder,
  // is opened for reading through the file layer. 15440 when it cannot be
  // opened, 15441 when it cannot be read, 15442 when it cannot be closed;
  // other failures raise. ReadFileBlob writes up to aCount bytes from
  // aOffset to the stream; GetFileBlobLength answers the file's size (15490
  // for a file of 4 GB or more).
  TqvErrorCode ReadFileBlob(std::u16string_view aFileName, uint32_t aOffset, platform::TStream* aStream,
                            uint32_t aCount);
  TqvErrorCode GetFileBlobLength(std::u16string_view aFileName, uint32_t& aLength);

  TqvBlockAccess* GetBlockAccess() const noexcept { return fBlockAccess; }

 protected:
  // aData written to the stream in pieces a stream transfer can take.
  static void WriteToStream(platform::TStream* aStream, const uint8_t* aData, uint64_t aCount);
  // Tells a memory stream that aCount bytes follow at its position, so a
  // read of many segments grows it once.
  static void ExpectStreamBytes(platform::TStream* aStream, uint64_t aCount);

 private:
  TqvBlockAccess* fBlockAccess;
};

// Unit start and end: the family joins the families that check
// dictionaries, and leaves them.
void qvsrBlobEngineBaseInitialize();
void qvsrBlobEngineBaseFinalize();

}  // namespace quill
