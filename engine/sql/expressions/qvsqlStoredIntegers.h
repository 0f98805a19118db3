// The integer column types whose stored bytes the fast paths of filters and
// of DISTINCT read straight from a record, and the reading itself
// (little-endian, widened to 64 bits with the type's sign).
#pragma once

#include <cstdint>

#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/expressions/qvsqlCondExpNode.h"

namespace quill {

inline bool SqlIsStoredIntegerType(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtInt8:
    case qvtInt16:
    case qvtInt32:
    case qvtInt64:
    case qvtByte:
    case qvtWord16:
    case qvtWord32:
      return true;
    default:
      return false;
  }
}

// The value of a column of a type SqlIsStoredIntegerType takes, at aData:
// read as the filters' range checks read it.
inline int64_t SqlReadStoredInteger(TqvFieldType aType, const uint8_t* aData) noexcept
{
  return TqvRecordRangeCheck::ReadInteger(aType, aData);
}

// Whether "aLeft aOperator aRight" holds for two integers that are not NULL
// (an operator other than the six comparisons counts as "<>").
inline bool SqlIntegerComparisonHolds(TqvSqlRelOp aOperator, int64_t aLeft, int64_t aRight) noexcept
{
  switch (aOperator) {
    case qvRelOpEqual:
      return aLeft == aRight;
    case qvRelOpLessEqual:
      return aLeft <= aRight;
    case qvRelOpLess:
      return aLeft < aRight;
    case qvRelOpGreater:
      return aLeft > aRight;
    case qvRelOpGreaterEqual:
      return aLeft >= aRight;
    default:
      return aLeft != aRight;
  }
}

}  // namespace quill
