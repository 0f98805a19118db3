// The classes of field types that value conversion, filters and SQL share:
// which types hold a binary integer and which hold text.
#pragma once

#include "engine/foundation/schema/qvsdTypes.h"

namespace quill {

// Byte, Word16, Word32, Int8, Int16, Int32, Int64, AutoInc, RecRev.
constexpr bool qvIsIntegerFieldType(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtByte:
    case qvtWord16:
    case qvtWord32:
    case qvtInt8:
    case qvtInt16:
    case qvtInt32:
    case qvtInt64:
    case qvtAutoInc:
    case qvtRecRev:
      return true;
    default:
      return false;
  }
}

// Char, WideChar, BlobMemo, ShortString, NullString, WideString,
// BlobWideMemo.
constexpr bool qvIsTextFieldType(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtChar:
    case qvtWideChar:
    case qvtBlobMemo:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
    case qvtBlobWideMemo:
      return true;
    default:
      return false;
  }
}

}  // namespace quill
