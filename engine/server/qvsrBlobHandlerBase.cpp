/*
 * Holds what the concrete BLOB handlers build on. ErrorFromException turns an exception into a
 * code, through the owning cursor where there is one. The null handler refuses BLOB operations but
 * lets the record hooks succeed, so records without BLOBs pass through the same calls. The
 * engine-backed base collects the BLOB field numbers and wraps the link handler in two callables
 * once, at construction; its length and read helpers then pass these to the engine with each
 * request.
 */
#include "engine/server/qvsrBlobHandlerBase.h"

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/storage/qvsrBlockData.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvBaseBlobLinkHandler, TqvExtendableServerObject)
QV_IMPLEMENT_CLASS(TqvBaseBlobHandler, TqvObject)
QV_IMPLEMENT_CLASS(TqvNullBlobHandler, TqvBaseBlobHandler)
QV_IMPLEMENT_CLASS(TqvEngineBlobHandler, TqvBaseBlobHandler)

TqvErrorCode TqvBaseBlobHandler::ErrorFromException(const std::exception_ptr& aException)
{
  if (fCursor)
    return fCursor->ErrorFromException(aException);
  return qvConvertException(aException);
}

// ---------------------------------------------------------------------------
// Null handler

TqvErrorCode TqvNullBlobHandler::CreateBlob(TqvBaseTransaction*, int32_t, TqvBlobNr& aBlobNr)
{
  // The number is cleared although the call fails, so the caller is not left with a stale one.
  aBlobNr = 0;
  return qvErrNotSupported;
}

TqvErrorCode TqvNullBlobHandler::CreateFileBlob(TqvBaseTransaction*, int32_t, TqvBlobNr& aBlobNr,
                                                std::u16string_view)
{
  aBlobNr = 0;
  return qvErrNotSupported;
}

TqvErrorCode TqvNullBlobHandler::CreateLinkBlob(TqvBaseTransaction*, int32_t, TqvBlobNr& aBlobNr, TqvBlobNr,
                                                std::u16string_view)
{
  aBlobNr = 0;
  return qvErrNotSupported;
}

TqvErrorCode TqvNullBlobHandler::DeleteBlob(TqvBaseTransaction*, int32_t, TqvBlobNr)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvNullBlobHandler::DeleteBlobIfEmpty(TqvBaseTransaction*, int32_t, bool& aDeleted, TqvBlobNr)
{
  aDeleted = false;
  return qvErrNotSupported;
}

TqvErrorCode TqvNullBlobHandler::TruncateBlob(TqvBaseTransaction*, int32_t, uint32_t, TqvBlobNr)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvNullBlobHandler::WriteBlob(TqvBaseTransaction*, int32_t, uint32_t, uint32_t, const void*, TqvBlobNr)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvNullBlobHandler::GetBlobLength(TqvBaseTransaction*, int32_t, uint32_t& aLength, TqvBlobNr, bool)
{
  aLength = 0;
  return qvErrNotSupported;
}

// There is no code to answer here and the call does not raise: false with an empty name and number
// 0 reads as not a link BLOB.
bool TqvNullBlobHandler::GetLinkBlobInfo(TqvBaseTransaction*, int32_t, std::u16string& aTableName,
                                         TqvBlobNr& aLinkedBlobNr, TqvBlobNr)
{
  aTableName.clear();
  aLinkedBlobNr = 0;
  return false;
}

TqvErrorCode TqvNullBlobHandler::ReadBlob(TqvBaseTransaction*, int32_t, uint32_t, uint32_t, platform::TStream*,
                                          TqvBlobNr, bool)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvNullBlobHandler::IsBlobCached(int32_t, bool& aCached, TqvBlobNr)
{
  aCached = false;
  return qvErrNotSupported;
}

// This hook and the three below answer 0, because a record change in a table without BLOBs has
// nothing to do here and must not fail.
TqvErrorCode TqvNullBlobHandler::DeleteRecordBlobs(TqvBaseTransaction*, const uint8_t*)
{
  return 0;
}

TqvErrorCode TqvNullBlobHandler::PrepareInsertBlobs(TqvBaseTransaction*, uint8_t*)
{
  return 0;
}

TqvErrorCode TqvNullBlobHandler::PrepareModifyBlobs(TqvBaseTransaction*, uint8_t*)
{
  return 0;
}

TqvErrorCode TqvNullBlobHandler::ApplyModifyBlobs(TqvBaseTransaction*, const uint8_t*, const uint8_t*)
{
  return 0;
}

// ---------------------------------------------------------------------------
// Handlers over a BLOB engine

TqvEngineBlobHandler::TqvEngineBlobHandler(TqvServerTableCursor* aCursor, TqvFieldsDescriptor* aFields,
                                           TqvBaseBlobLinkHandler* aLinkHandler, TqvBaseBlobEngine* aEngine)
    : TqvBaseBlobHandler(aCursor), fFields(aFields), fLinkHandler(aLinkHandler), fEngine(aEngine)
{
  // The link handler is not asserted: without one the two callables stay as default-constructed
  // and the engine receives them like that.
  platform::Assert(aFields != nullptr && aEngine != nullptr);
  aFields->GetBlobFields(&fBlobFields);
  if (aLinkHandler) {
    // The callables keep the bare pointer, so the link handler must outlive their use. They also
    // change the order of the arguments: the engine passes stream, count and number, while
    // ReadLinkBlob takes number, count and stream.
    fReadLink = [aLinkHandler](std::u16string_view aTableName, uint32_t aOffset, platform::TStream* aStream,
                               uint32_t aCount, TqvBlobNr aLinkedBlobNr) {
      return aLinkHandler->ReadLinkBlob(aTableName, aOffset, aLinkedBlobNr, aCount, aStream);
    };
    fLinkLength = [aLinkHandler](std::u16string_view aTableName, TqvBlobNr aLinkedBlobNr, uint32_t& aLength) {
      return aLinkHandler->GetLinkBlobLength(aTableName, aLength, aLinkedBlobNr);
    };
  }
}

// The number lies in the record as a 64-bit integer. A null pointer from the descriptor stands for
// a NULL field and becomes 0.
TqvBlobNr TqvEngineBlobHandler::RecordBlobNr(const uint8_t* aRecord, int32_t aField) const
{
  const uint8_t* data = fFields->GetRecordFieldPtr(aField, aRecord);
  return data ? TqvBlobNr(qvLoadInt64(data)) : 0;
}

void TqvEngineBlobHandler::SetRecordBlobNull(uint8_t* aRecord, int32_t aField) const
{
  fFields->SetRecordFieldNull(aField, aRecord, true);
}

// Goes straight to the engine, so a handler that keeps copies gets the stored length here and must
// look at its copy itself.
TqvErrorCode TqvEngineBlobHandler::EngineLength(TqvBaseTransaction* aTransaction, uint32_t& aLength,
                                                TqvBlobNr aBlobNr)
{
  return fEngine->GetBlobLength(aTransaction, aLength, fLinkLength, aBlobNr);
}

TqvErrorCode TqvEngineBlobHandler::EngineRead(TqvBaseTransaction* aTransaction, uint32_t aOffset, uint32_t aCount,
                                              platform::TStream* aStream, TqvBlobNr aBlobNr)
{
  return fEngine->ReadBlob(aTransaction, aOffset, aBlobNr, aCount, fReadLink, aStream);
}

}  // namespace quill
