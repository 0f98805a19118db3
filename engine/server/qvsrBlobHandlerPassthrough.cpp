/*
 * Forwards a cursor's BLOB operations straight to fEngine under the caller's transaction, so a
 * change is made at the call and does not wait for the record to be applied. Engine calls that
 * answer with an error code run inside Guarded, which supplies that code. Nothing is remembered
 * between calls, so the insert and modify hooks just report success, while DeleteRecordBlobs still
 * walks the record's BLOB fields.
 */
#include "engine/server/qvsrBlobHandlerPassthrough.h"

#include "engine/storage/qvsrTransaction.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvPassthroughBlobHandler, TqvEngineBlobHandler)

TqvErrorCode TqvPassthroughBlobHandler::CreateBlob(TqvBaseTransaction* aTransaction, int32_t, TqvBlobNr& aBlobNr)
{
  // Zero means no BLOB, as DeleteRecordBlobs also reads it, so a create that fails before a number
  // is assigned does not hand back a stale one.
  aBlobNr = 0;
  return Guarded([&] { fEngine->CreateBlob(aTransaction, aBlobNr); });
}

TqvErrorCode TqvPassthroughBlobHandler::CreateFileBlob(TqvBaseTransaction* aTransaction, int32_t, TqvBlobNr& aBlobNr,
                                                       std::u16string_view aFileName)
{
  aBlobNr = 0;
  return Guarded([&] { fEngine->CreateFileBlob(aTransaction, aFileName, aBlobNr); });
}

TqvErrorCode TqvPassthroughBlobHandler::CreateLinkBlob(TqvBaseTransaction* aTransaction, int32_t, TqvBlobNr& aBlobNr,
                                                       TqvBlobNr aLinkedBlobNr, std::u16string_view aTableName)
{
  aBlobNr = 0;
  // The engine takes the new BLOB's number before the linked one; both have the same type, so mind
  // the order.
  return Guarded([&] { fEngine->CreateLinkBlob(aTransaction, aTableName, aBlobNr, aLinkedBlobNr); });
}

TqvErrorCode TqvPassthroughBlobHandler::DeleteBlob(TqvBaseTransaction* aTransaction, int32_t, TqvBlobNr aBlobNr)
{
  return Guarded([&] { fEngine->DeleteBlob(aTransaction, aBlobNr); });
}

TqvErrorCode TqvPassthroughBlobHandler::DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, int32_t, bool& aDeleted,
                                                          TqvBlobNr aBlobNr)
{
  aDeleted = false;
  return Guarded([&] { aDeleted = fEngine->DeleteBlobIfEmpty(aTransaction, aBlobNr); });
}

TqvErrorCode TqvPassthroughBlobHandler::TruncateBlob(TqvBaseTransaction* aTransaction, int32_t, uint32_t aLength,
                                                     TqvBlobNr aBlobNr)
{
  return Guarded([&] { fEngine->TruncateBlob(aTransaction, aLength, aBlobNr); });
}

TqvErrorCode TqvPassthroughBlobHandler::WriteBlob(TqvBaseTransaction* aTransaction, int32_t, uint32_t aOffset,
                                                  uint32_t aCount, const void* aBuffer, TqvBlobNr aBlobNr)
{
  return Guarded([&] { fEngine->WriteBlob(aTransaction, aOffset, aBuffer, aCount, aBlobNr); });
}

TqvErrorCode TqvPassthroughBlobHandler::GetBlobLength(TqvBaseTransaction* aTransaction, int32_t, uint32_t& aLength,
                                                      TqvBlobNr aBlobNr, bool aStored)
{
  // Cleared before the aStored test, so a refused call also leaves a length of 0.
  aLength = 0;
  if (aStored)
    return qvErrNotSupported;
  return Guarded([&] { return EngineLength(aTransaction, aLength, aBlobNr); });
}

bool TqvPassthroughBlobHandler::GetLinkBlobInfo(TqvBaseTransaction* aTransaction, int32_t, std::u16string& aTableName,
                                                TqvBlobNr& aLinkedBlobNr, TqvBlobNr aBlobNr)
{
  // The result is a bool with no room for an error code, so this call is made without Guarded.
  return fEngine->GetLinkBlobInfo(aTransaction, aTableName, aLinkedBlobNr, aBlobNr);
}

TqvErrorCode TqvPassthroughBlobHandler::ReadBlob(TqvBaseTransaction* aTransaction, int32_t, uint32_t aOffset,
                                                 uint32_t aCount, platform::TStream* aStream, TqvBlobNr aBlobNr,
                                                 bool aStored)
{
  if (aStored)
    return qvErrNotSupported;
  return Guarded([&] { return EngineRead(aTransaction, aOffset, aCount, aStream, aBlobNr); });
}

TqvErrorCode TqvPassthroughBlobHandler::IsBlobCached(int32_t, bool& aCached, TqvBlobNr)
{
  aCached = false;
  return qvErrNotSupported;
}

TqvErrorCode TqvPassthroughBlobHandler::DeleteRecordBlobs(TqvBaseTransaction* aTransaction, const uint8_t* aRecord)
{
  const TqvErrorCode code = Guarded([&] {
    // A field whose number is 0 holds no BLOB and is skipped: numbers 7, 0, 9 lead to deletions of
    // 7 and 9.
    for (int32_t field : fBlobFields)
      if (const TqvBlobNr nr = RecordBlobNr(aRecord, field))
        fEngine->DeleteBlob(aTransaction, nr);
  });
  // A failure at a later field comes after earlier BLOBs were already deleted, so the transaction
  // must not count as good. Without a transaction only the code is returned.
  if (code != 0 && aTransaction)
    aTransaction->SetFailed();
  return code;
}

TqvErrorCode TqvPassthroughBlobHandler::PrepareInsertBlobs(TqvBaseTransaction*, uint8_t*)
{
  return 0;
}

TqvErrorCode TqvPassthroughBlobHandler::PrepareModifyBlobs(TqvBaseTransaction*, uint8_t*)
{
  return 0;
}

TqvErrorCode TqvPassthroughBlobHandler::ApplyModifyBlobs(TqvBaseTransaction*, const uint8_t*, const uint8_t*)
{
  // The two records are not compared, and neither is read here.
  return 0;
}

}  // namespace quill
