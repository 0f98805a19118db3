/*
 * Gives the time-limited server objects their time-out and session lock, the last step from
 * exception to error code, and locked versions of the option operations. Each option method runs
 * the inherited one inside RunInLock.
 */
#include "engine/server/qvsdServerEngineFrame.h"

namespace quill {

// The class record of TqvAbstractTimeoutObject is in qvsdServerEngineObjects.cpp.

TqvAbstractTimeoutObject::TqvAbstractTimeoutObject(TqvExtendableServerObject* aParent, uint32_t aTimeout,
                                                   TqvSimpleLock* aSessionLock)
    : TqvExtendableServerObject(aParent), fTimeout(aTimeout), fSessionLock(aSessionLock)
{
}

TqvErrorCode TqvAbstractTimeoutObject::FrameError(const std::exception_ptr& aException) noexcept
{
  // The conversion can itself throw, and an exception leaving a noexcept function would end the
  // process, so a fixed code stands in.
  try {
    return ErrorFromException(aException);
  } catch (...) {
    return qvErrUnknownException;
  }
}

TqvErrorCode TqvAbstractTimeoutObject::DeleteOption(std::u16string_view aName)
{
  // The qualified name matters: an unqualified call would reach this override again and recurse
  // without end.
  return RunInLock([&] { return TqvExtendableServerObject::DeleteOption(aName); });
}

TqvErrorCode TqvAbstractTimeoutObject::SetOption(std::u16string_view aName, std::u16string_view aValue)
{
  return RunInLock([&] { return TqvExtendableServerObject::SetOption(aName, aValue); });
}

TqvErrorCode TqvAbstractTimeoutObject::GetOwnOption(std::u16string_view aName, std::u16string& aValue)
{
  // Cleared ahead of RunInLock, so a call that fails early does not leave the caller's old text
  // behind.
  aValue.clear();
  return RunInLock([&] { return TqvExtendableServerObject::GetOwnOption(aName, aValue); });
}

TqvErrorCode TqvAbstractTimeoutObject::GetOption(std::u16string_view aName, std::u16string& aValue)
{
  aValue.clear();
  return RunInLock([&] { return TqvExtendableServerObject::GetOption(aName, aValue); });
}

TqvErrorCode TqvAbstractTimeoutObject::GetOwnOptions(platform::TStringList& aList)
{
  // Unlike the single-value getters, nothing is cleared here before the inherited call.
  return RunInLock([&] { return TqvExtendableServerObject::GetOwnOptions(aList); });
}

TqvErrorCode TqvAbstractTimeoutObject::GetAllOptions(platform::TStringList& aList)
{
  return RunInLock([&] { return TqvExtendableServerObject::GetAllOptions(aList); });
}

}  // namespace quill
