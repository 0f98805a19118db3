// The type rules of value expressions: the classes of field types, the
// result types of arithmetic and of string operations, the locale rules of
// string operands, the variant kind of a field type, and the two value
// helpers of the expression unit (byte-array concatenation, adding a time to
// a date-time).
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/DateTime.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;
class IqvSqlFieldProxy;

// Char, WideChar, BlobMemo, ShortString, NullString, WideString,
// BlobWideMemo.
bool SqlIsStringType(TqvFieldType aType) noexcept;
// The string types plus Blob and BlobGraphic.
bool SqlIsConcatType(TqvFieldType aType) noexcept;
// Byte, Word16, Word32, Int8, Int16, Int32, Int64, AutoInc, RecRev.
bool SqlIsIntegerType(TqvFieldType aType) noexcept;
// The integer types plus Single, Double, Extended, Currency, BCD, FmtBCD.
bool SqlIsNumericType(TqvFieldType aType) noexcept;
// Date, Time, DateTime.
bool SqlIsDateTimeType(TqvFieldType aType) noexcept;
// What may stand before "+": the numeric, string and date/time types
// without Blob, BlobGraphic, ByteArray, Guid, Boolean and Interval.
bool SqlIsAdditiveType(TqvFieldType aType) noexcept;
// SqlIsAdditiveType without the date/time types.
bool SqlIsAddendType(TqvFieldType aType) noexcept;

// Arithmetic: two integer types give Int64, equal types themselves, one
// integer type the other type, two different non-integer types Extended.
TqvFieldType SqlNumericResultType(TqvFieldType a, TqvFieldType b) noexcept;
// String operations (a table over the seven string types); a when either
// is no string type.
TqvFieldType SqlStringResultType(TqvFieldType a, TqvFieldType b) noexcept;
// The numeric result type of two numeric types, the string result type of
// two string types, else a.
TqvFieldType SqlCommonType(TqvFieldType a, TqvFieldType b) noexcept;
// b when the common type of the two fields' types differs from a's type,
// else a.
IqvSqlFieldProxy* SqlWiderField(IqvSqlFieldProxy* a, IqvSqlFieldProxy* b);
// The column type that holds the values of an expression of type aType in
// a result table. No field stores an interval: an interval standing alone
// as a value (an interval literal's value is the empty text) is held as a
// text of one unit; every other type is its own column type.
void SqlResultColumnType(TqvFieldType& aType, int32_t& aSize, int32_t& aDecimals) noexcept;
// The variant kind that holds a value of the field type.
platform::TVarType SqlVarType(TqvFieldType aType) noexcept;
// True for the numeric value kinds: the integers, Single, Double, Currency
// and FMTBcd.
bool SqlIsNumericValue(const platform::Variant& aValue) noexcept;

// The value range of an integer type of at most 32 bits, with the message
// a cast out of that range raises (one %d for the value).
struct TqvSqlIntegerRange {
  int64_t Low;
  int64_t High;
  const char16_t* CastMessage;
};
// aRange := the range of Byte, Word16, Word32, AutoInc, RecRev, Int8, Int16
// or Int32; false for other types.
bool SqlIntegerRange(TqvFieldType aType, TqvSqlIntegerRange& aRange) noexcept;

// Raises EqvBcdOverflow (out of range, "BCD overflow").
[[noreturn]] void SqlRaiseBcdOverflow();

// Compatible when either is absent, when they are equal, or when either is
// the default locale of string literals.
bool SqlLocalesCompatible(const TqvLocaleDescriptor* a, const TqvLocaleDescriptor* b);
// aLocale := a when it is present and not the literal default, else b;
// answers whether the two are compatible.
bool SqlCommonLocale(const TqvLocaleDescriptor* a, const TqvLocaleDescriptor* b, const TqvLocaleDescriptor*& aLocale);

// The bytes of aLeft followed by those of aRight as a byte array with
// bounds 1..n. A byte array contributes its bytes, a Byte one byte, any
// other value its text in the system ANSI code page.
platform::Variant SqlConcatBinary(const platform::Variant& aLeft, const platform::Variant& aRight);
// aValue moved by the hours, minutes and seconds (any sign, any size; the
// time of day carries fully into the day). A result outside the years
// 1..9999 raises EConvertError.
platform::TDateTime SqlAddTimeToDateTime(platform::TDateTime aValue, int32_t aHours, int32_t aMinutes,
                                         int32_t aSeconds);

}  // namespace quill
