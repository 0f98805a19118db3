// Turning any exception into an engine error code, with its explanation left
// as the calling thread's pending error, for operations that must answer a
// code instead of raising.
#pragma once

#include <exception>
#include <string>

#include "engine/foundation/qvllTypes.h"

namespace quill {

class TqvBaseLog;

// The code for an exception, storing the explanation as the pending error:
//   an IqvErrorInfo with a code: that code; explicit text plus its custom
//     infos as blocks (so a later re-raise keeps them), else no explanation;
//   an IqvErrorInfo without code: 15520, the exception's message;
//   an operating-system error (EOSError, std::system_error): 11047, the
//     message with OSError, Exception.Class and Exception.Message blocks;
//   out of memory (EOutOfMemory, std::bad_alloc): 9473, no explanation;
//   anything else: 15521, "Unexpected exception object raised: [class] text"
//     with Exception.Class and Exception.Message blocks.
// When aLog is given, one entry "Exception Cvt: " + the exception's message
// is written to it with the code (level 3, category "default", 0, 0, mask
// $0FFFFFFF); a failing log does not change the answer.
TqvErrorCode qvConvertException(const std::exception_ptr& aException, TqvBaseLog* aLog = nullptr);

// Runs aCall; 0 when it returns, else the code of what it raised.
template <class F>
TqvErrorCode qvGuarded(F&& aCall) noexcept
{
  try {
    aCall();
    return 0;
  } catch (...) {
    return qvConvertException(std::current_exception());
  }
}

// The class name and message of any exception: the class record's name for
// the platform's exceptions, the standard class for the standard library's,
// "unknown" for anything else.
void qvDescribeException(const std::exception_ptr& aException, std::u16string& aClassName,
                         std::u16string& aMessage);

}  // namespace quill
