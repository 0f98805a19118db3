// The table cursor's BLOB side: the choice of its BLOB handler, and (until
// they are built) the BLOB, named-stream, auto-increment and password inner
// parts, which answer 12289 ("Capability not supported.").
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrBlobHandlerCaching.h"
#include "engine/server/qvsrBlobHandlerPassthrough.h"

namespace quill {

void TqvServerTableCursor::CreateBlobHandler(bool aCachingBlobs)
{
  TqvBaseBlobEngine* engine = fTable->GetBlobEngine();
  TqvBaseTableDescriptor* descriptor = fTable->GetDescriptor();
  TqvFieldsDescriptor* fields = descriptor ? descriptor->GetFieldsDescriptor() : nullptr;
  if (!engine || !fields || fTable->GetBlobFields().empty()) {
    fBlobHandler = std::make_unique<TqvNullBlobHandler>(this);
    return;
  }
  // The database's link handler comes with the server database; without it
  // link BLOBs answer 12289.
  if (aCachingBlobs)
    fBlobHandler = std::make_unique<TqvCachingBlobHandler>(this, fields, nullptr, engine);
  else
    fBlobHandler = std::make_unique<TqvPassthroughBlobHandler>(this, fields, nullptr, engine);
}

TqvErrorCode TqvServerTableCursor::DoGetAutoIncValue(int64_t& aValue)
{
  aValue = 0;
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoSetAutoIncValue(int64_t)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoBlobCreate(int32_t, TqvBlobNr& aBlobNr)
{
  aBlobNr = 0;
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoBlobCreateFile(int32_t, TqvBlobNr& aBlobNr, std::u16string_view)
{
  aBlobNr = 0;
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoBlobFree(int32_t, TqvBlobNr)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoBlobFreeIfEmpty(int32_t, TqvBlobNr)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoBlobRead(int32_t, uint32_t, bool, platform::TStream*, uint32_t, TqvBlobNr)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoBlobWrite(int32_t, uint32_t, uint32_t, const void*, TqvBlobNr)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoBlobTruncate(int32_t, uint32_t, TqvBlobNr)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoBlobGetLength(int32_t, uint32_t& aLength, bool, TqvBlobNr)
{
  aLength = 0;
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoBlobIsCached(int32_t, bool& aCached, TqvBlobNr)
{
  aCached = false;
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoGetStreamNames(platform::TStringList&)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoWriteStream(std::u16string_view, platform::TStream*)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoReadStream(std::u16string_view, platform::TStream*)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoDeleteStream(std::u16string_view)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoChangePassword(std::u16string_view)
{
  return qvErrNotSupported;
}

}  // namespace quill
