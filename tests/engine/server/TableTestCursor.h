// A table cursor whose lock parts are the real ones of TqvServerTableCursor
// and whose other inner parts only record their calls (FrameTestCursor.h);
// its position (path status and record) is set by the test.
#pragma once

#include "engine/server/qvsrServerTableCursor.h"
#include "tests/engine/server/FrameTestCursor.h"

namespace quill::test {

class TTableTestCursor : public TFrameInnerParts<TqvServerTableCursor> {
  QV_CLASS(TTableTestCursor)
 public:
  TTableTestCursor(TqvAbstractDatabase* aDatabase, TqvServerBaseTable* aTable, bool aLocking = true)
      : TFrameInnerParts(3, aDatabase, false, aLocking, true, 0u, aTable)
  {
  }
  TqvErrorCode AcquireTableAccess(bool aWrite, bool aNoWait) override
  {
    return TqvServerTableCursor::AcquireTableAccess(aWrite, aNoWait);
  }
  void ReleaseTableAccess() override { TqvServerTableCursor::ReleaseTableAccess(); }
  TqvErrorCode DoRecordIsLocked(uint8_t aType, uint8_t& aState) override
  {
    return TqvServerTableCursor::DoRecordIsLocked(aType, aState);
  }
  TqvErrorCode DoRecordRelLock(bool aAll) override { return TqvServerTableCursor::DoRecordRelLock(aAll); }
  TqvErrorCode DoIsTableLocked(uint8_t aType, uint8_t& aState) override
  {
    return TqvServerTableCursor::DoIsTableLocked(aType, aState);
  }
  TqvErrorCode DoLockTable(uint8_t aType) override { return TqvServerTableCursor::DoLockTable(aType); }
  TqvErrorCode DoUnlockTable(uint8_t aType, bool aAll) override
  {
    return TqvServerTableCursor::DoUnlockTable(aType, aAll);
  }
  TqvErrorCode GetPathStatus(TqvRefNr& aRefNr) override
  {
    aRefNr = Position;
    return PathStatus;
  }
  TqvRefNr Position = 1;
  TqvErrorCode PathStatus = qvErrNone;
};

}  // namespace quill::test
