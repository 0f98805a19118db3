// The pass-through BLOB handler: a cursor opened without BLOB caching
// changes its table's BLOBs directly through the table's BLOB engine.
#pragma once

#include "engine/server/qvsrBlobHandlerBase.h"

namespace quill {

// Adds no data members to the base class and inherits its constructors. The overrides take
// aFieldNo to fit the shared interface but ignore it, so a wrong field number is not noticed here.
class TqvPassthroughBlobHandler : public TqvEngineBlobHandler {
  QV_CLASS(TqvPassthroughBlobHandler)
 public:
  using TqvEngineBlobHandler::TqvEngineBlobHandler;

  // On success aBlobNr receives the number the engine assigned; it is set to 0 before the engine
  // is called.
  TqvErrorCode CreateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr) override;
  TqvErrorCode CreateFileBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr,
                              std::u16string_view aFileName) override;
  TqvErrorCode CreateLinkBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr& aBlobNr,
                              TqvBlobNr aLinkedBlobNr, std::u16string_view aTableName) override;
  // Takes effect in the engine at once, without waiting for a record change to be applied.
  TqvErrorCode DeleteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, TqvBlobNr aBlobNr) override;
  // aDeleted becomes true only when the engine reports a deletion, and is false if the call fails.
  // The record is not touched here.
  TqvErrorCode DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, int32_t aFieldNo, bool& aDeleted,
                                 TqvBlobNr aBlobNr) override;
  TqvErrorCode TruncateBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aLength,
                            TqvBlobNr aBlobNr) override;
  // Takes the count before the buffer, while the engine's own WriteBlob takes the buffer first.
  TqvErrorCode WriteBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset, uint32_t aCount,
                         const void* aBuffer, TqvBlobNr aBlobNr) override;
  // The stored-version flag is refused (12289): there is nothing else.
  TqvErrorCode GetBlobLength(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t& aLength,
                             TqvBlobNr aBlobNr, bool aStored) override;
  bool GetLinkBlobInfo(TqvBaseTransaction* aTransaction, int32_t aFieldNo, std::u16string& aTableName,
                       TqvBlobNr& aLinkedBlobNr, TqvBlobNr aBlobNr) override;
  TqvErrorCode ReadBlob(TqvBaseTransaction* aTransaction, int32_t aFieldNo, uint32_t aOffset, uint32_t aCount,
                        platform::TStream* aStream, TqvBlobNr aBlobNr, bool aStored) override;
  // 12289: nothing is cached.
  TqvErrorCode IsBlobCached(int32_t aFieldNo, bool& aCached, TqvBlobNr aBlobNr) override;
  // Deletes every BLOB the record holds, in field order; a failure marks
  // the transaction as failed.
  TqvErrorCode DeleteRecordBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aRecord) override;
  // Succeeds without reading or changing aNewRecord, so fields with empty BLOBs keep their
  // numbers.
  TqvErrorCode PrepareInsertBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord) override;
  TqvErrorCode PrepareModifyBlobs(TqvBaseTransaction* aTransaction, uint8_t* aNewRecord) override;
  TqvErrorCode ApplyModifyBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                const uint8_t* aNewRecord) override;
  // Constantly false, since changes go directly to the engine and none are held back for a later
  // record change.
  bool HasCachedBlobs() override { return false; }
};

}  // namespace quill
