// The three-valued result of a search condition and of the filter use of a
// statement: 0 unknown (NULL), 1 false, 2 true. Conditions follow the SQL
// standard's three-valued logic.
#pragma once

#include <cstdint>

namespace quill {

using TqvSqlTruthValue = uint8_t;
inline constexpr TqvSqlTruthValue qvSqlUnknown = 0;
inline constexpr TqvSqlTruthValue qvSqlFalse = 1;
inline constexpr TqvSqlTruthValue qvSqlTrue = 2;

constexpr TqvSqlTruthValue qvSqlTruth(bool aValue) noexcept
{
  return aValue ? qvSqlTrue : qvSqlFalse;
}

}  // namespace quill
