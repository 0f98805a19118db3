// The table cursor's record operations. Until they are built in full, the
// record under the cursor is read without lock (what positioning needs);
// every other record operation answers 12289 ("Capability not supported.").
#include <exception>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"

namespace quill {

TqvErrorCode TqvServerTableCursor::DoRecordGet(uint8_t aLockType, uint8_t* aRecord)
{
  if (aLockType != 0)
    return qvErrNotSupported;
  TqvRefNr refNr = 0;
  TqvErrorCode code = GetPathStatus(refNr);
  if (code != qvErrNone)
    return code;
  uint8_t* buffer = aRecord ? aRecord : GetOwnRecordBuffer();
  try {
    return WithReadAccess([&] {
      fTable->GetRecordEngine()->ReadRecord(ReadTransaction(), buffer, refNr);
      return NotifyExtenders(qvevRecordRead, false,
                             {TqvNotifyArg::Integer(0), TqvNotifyArg::Pointer(buffer), TqvNotifyArg::Int64Ptr(&refNr)});
    });
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTableCursor::DoRecordGetNext(uint8_t, uint8_t*)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoRecordGetPrior(uint8_t, uint8_t*)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoRecordInsert(uint8_t, uint8_t, uint8_t*)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoRecordModify(uint8_t*, bool)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerTableCursor::DoRecordDelete()
{
  return qvErrNotSupported;
}

}  // namespace quill
