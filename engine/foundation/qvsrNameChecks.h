// The name checks of the server engine: a plain table name, the child-table
// path that follows it, the qualified name made of both
// ("Orders:Lines:Notes") and alias names. Each answers 0 or an error code
// and leaves the reason as the thread's pending error text (through
// qvCheckIdentifier), so that an exception raised with the code explains
// it. Beside them, the tests by which a table name asks for a temporary or
// an in-memory table.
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

// An alias name: an identifier (10067 "Invalid alias name.", leading "$"
// allowed). An error for an empty name becomes 10014 ("Unknown database.")
// when aRequired is set.
TqvErrorCode CheckAliasName(std::u16string_view aName, bool aRequired);

// These look only at the leading characters:
// "#" and a character other than "#" (a table private to one cursor).
bool IsLocalTempTableName(std::u16string_view aName) noexcept;
// "##" and a character other than "#" (a table of one database).
bool IsGlobalTempTableName(std::u16string_view aName) noexcept;
// At least 3 characters in angle brackets, or "###" and a character other
// than "#" (a table held in memory by its folder).
bool IsInMemoryTableName(std::u16string_view aName) noexcept;

}  // namespace quill
