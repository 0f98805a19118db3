// The name checks of the server engine for table names: a plain table name,
// the child-table path that follows it, and the qualified name made of both
// ("Orders:Lines:Notes"). Each answers 0 or an error code and leaves the
// reason as the thread's pending error text (through qvCheckIdentifier), so
// that an exception raised with the code explains it.
#pragma once

#include <string_view>

#include "engine/foundation/qvllBde.h"

namespace quill {

// A single table name: a child separator ":" is refused (10039 "Invalid
// table name."); a name of more than two characters in angle brackets is
// checked by the text between them; the name must be an identifier (empty
// not allowed, a leading "$" only with aAllowReserved). An error for an
// empty name becomes 10024 ("Table does not exist.") when aRequired is set.
TqvErrorCode CheckTableName(std::u16string_view aName, bool aRequired, bool aAllowReserved);

// A path of child-table names separated by ":": each part is "." (the table
// itself), ".." (the owning table) or an identifier (leading "$" allowed);
// the first failing part answers 10039.
TqvErrorCode CheckChildTableName(std::u16string_view aName);

// A table name, optionally followed by ":" and a child-table path: the head
// by CheckTableName (not required, aAllowReserved), the rest by
// CheckChildTableName. An error for an empty name becomes 10024 when
// aRequired is set.
TqvErrorCode CheckQualifiedTableName(std::u16string_view aName, bool aRequired, bool aAllowReserved);

}  // namespace quill
