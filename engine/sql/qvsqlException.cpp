/*
 * Builds both message-carrying forms of the code-less SQL error; the formatting one expands its
 * arguments first and delegates, so one body sets the text.
 */
#include "engine/sql/qvsqlException.h"

#include <string>

namespace quill {

EqvInternalSQLException::EqvInternalSQLException(std::u16string_view aMsg)
{
  InitNoCode(aMsg);
  SetMessage(std::u16string(aMsg));
}

EqvInternalSQLException::EqvInternalSQLException(std::u16string_view aFormat,
                                                 std::initializer_list<platform::TVarRec> aArgs)
    : EqvInternalSQLException(platform::Format(aFormat, aArgs))
{
}

}  // namespace quill
