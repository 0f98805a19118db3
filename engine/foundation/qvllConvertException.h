// Turning any exception into an engine error code, with its explanation left
// as the calling thread's pending error, for operations that must answer a
// code instead of raising.
#pragma once

#include <exception>

#include "engine/foundation/qvllTypes.h"

namespace quill {

// The code for an exception, storing the explanation as the pending error:
//   an IqvErrorInfo with a code: that code; explicit text plus its custom
//     infos as blocks (so a later re-raise keeps them), else no explanation;
//   an IqvErrorInfo without code: 15520, the exception's message;
//   an operating-system error (EOSError, std::system_error): 11047, the
//     message with OSError, Exception.Class and Exception.Message blocks;
//   out of memory (EOutOfMemory, std::bad_alloc): 9473, no explanation;
//   anything else: 15521, "Unexpected exception object raised: [class] text"
//     with Exception.Class and Exception.Message blocks.
TqvErrorCode qvConvertException(const std::exception_ptr& aException);

}  // namespace quill
