// The exception of SQL errors that have no engine error code: the front
// end's "Invalid token" and syntax errors, the statement tree's errors and
// the token functions' refusals. Its message is exactly the text it was
// raised with (no "QuillDB: " prefix, no code suffix); its error code is 0,
// so the server interface answers it as 15520 with that text.
#pragma once

#include <initializer_list>
#include <string_view>

#include "engine/foundation/qvllException.h"

namespace quill {

class EqvInternalSQLException : public EqvBaseException {
  QV_EXCEPTION_CLASSINFO(EqvInternalSQLException, EqvBaseException)

 public:
  EqvInternalSQLException() = default;
  explicit EqvInternalSQLException(std::u16string_view aMsg);
  EqvInternalSQLException(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs);
};

}  // namespace quill
