// Small server-side types: the server engine's exception classes and the
// lock-failure reason that the lock manager fills.
#pragma once

#include "engine/foundation/qvllException.h"
#include "platform/StringList.h"

namespace quill {

// Raised by the server engine's own objects with their codes (for example
// 12289 for an operation an abstract server object does not offer).
QV_DECLARE_EXCEPTION(EqvServerException, EqvBaseException)
QV_DECLARE_EXCEPTION(EqvServerOSException, EqvServerException)

// Lines that describe why a lock request failed, and one flag.
class TqvLockFailureReason : public platform::TStringList {
  QV_CLASS(TqvLockFailureReason)
 public:
  TqvLockFailureReason() = default;
  bool Flag() const { return fFlag; }
  void SetFlag(bool aFlag) { fFlag = aFlag; }
  // Clears the lines and the flag.
  void Clear() override
  {
    platform::TStringList::Clear();
    fFlag = false;
  }

 private:
  bool fFlag = false;
};

}  // namespace quill
