/*
 * Decides how SQL expressions treat field types: which kinds can be combined, what type two
 * operands yield, and which variant type and integer range belong to a field type. SqlCommonType
 * picks the numeric or the string rule, and SqlWiderField builds on it to choose between two
 * fields. Further functions settle the locale of two operands, join binary values and add a time
 * span to a date. The functions keep no state between calls.
 */
#include "engine/sql/expressions/qvsqlCondExpTypes.h"

#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/foundation/schema/qvsdTypeClasses.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/qvsqlException.h"
#include "platform/CodePages.h"
#include "platform/VariantArith.h"

namespace quill {

using platform::TVarType;
using platform::Variant;

// An interval result column is turned into a string of size 1; other types keep their type, size
// and decimals.
void SqlResultColumnType(TqvFieldType& aType, int32_t& aSize, int32_t& aDecimals) noexcept
{
  if (aType != qvtInterval)
    return;
  aType = qvtNullString;
  aSize = 1;
  aDecimals = 0;
}

bool SqlIsStringType(TqvFieldType aType) noexcept
{
  return qvIsTextFieldType(aType);
}

// Binary and graphic blobs can be concatenated although they are tested apart from the string
// types.
bool SqlIsConcatType(TqvFieldType aType) noexcept
{
  return SqlIsStringType(aType) || aType == qvtBlob || aType == qvtBlobGraphic;
}

bool SqlIsIntegerType(TqvFieldType aType) noexcept
{
  return qvIsIntegerFieldType(aType);
}

bool SqlIsNumericType(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtSingle:
    case qvtDouble:
    case qvtExtended:
    case qvtCurrency:
    case qvtBCD:
    case qvtFmtBCD:
      return true;
    default:
      // Integer types reach this branch, so a new integer type needs no case here.
      return SqlIsIntegerType(aType);
  }
}

bool SqlIsDateTimeType(TqvFieldType aType) noexcept
{
  return aType == qvtDate || aType == qvtTime || aType == qvtDateTime;
}

// Strings count as addends, but dates and times do not; SqlIsAdditiveType lets those in.
bool SqlIsAddendType(TqvFieldType aType) noexcept
{
  return SqlIsNumericType(aType) || SqlIsStringType(aType);
}

bool SqlIsAdditiveType(TqvFieldType aType) noexcept
{
  return SqlIsAddendType(aType) || SqlIsDateTimeType(aType);
}

// The order of the tests matters. Two integers are caught first, so Int32 with Int32 gives Int64
// and not Int32. An integer with another numeric type takes that type, as Int32 with Currency
// gives Currency. Two different non-integer types, such as Single and Double, give Extended.
TqvFieldType SqlNumericResultType(TqvFieldType a, TqvFieldType b) noexcept
{
  bool intA = SqlIsIntegerType(a);
  bool intB = SqlIsIntegerType(b);
  if (intA && intB)
    return qvtInt64;
  if (a == b)
    return a;
  if (intA)
    return b;
  if (intB)
    return a;
  return qvtExtended;
}

namespace {

// Row and column of a string type in the result table; -1 for others.
int StringIndex(TqvFieldType aType) noexcept
{
  // These numbers index kStringResult, so they must stay in step with the order of its rows and
  // columns.
  switch (aType) {
    case qvtChar:
      return 0;
    case qvtWideChar:
      return 1;
    case qvtBlobMemo:
      return 2;
    case qvtShortString:
      return 3;
    case qvtNullString:
      return 4;
    case qvtWideString:
      return 5;
    case qvtBlobWideMemo:
      return 6;
    default:
      return -1;
  }
}

// Short names keep the table below readable. Ch appears in none of its cells, because two Ch
// operands already give NS; WC has no constant here since no cell yields it either.
constexpr TqvFieldType Ch = qvtChar;
constexpr TqvFieldType BM = qvtBlobMemo;
constexpr TqvFieldType SS = qvtShortString;
constexpr TqvFieldType NS = qvtNullString;
constexpr TqvFieldType WS = qvtWideString;
constexpr TqvFieldType BWM = qvtBlobWideMemo;

// Left type by row, right type by column: Ch, WC, BM, SS, NS, WS, BWM.
constexpr TqvFieldType kStringResult[7][7] = {
    {NS, WS, BM, NS, NS, WS, BWM},         // Ch
    {WS, WS, BWM, WS, WS, WS, BWM},        // WC
    {BM, BWM, BM, BM, BM, BWM, BWM},       // BM
    {SS, WS, BM, SS, NS, WS, BWM},         // SS
    {NS, WS, BM, NS, NS, WS, BWM},         // NS
    {WS, WS, BWM, WS, WS, WS, BWM},        // WS
    {BWM, BWM, BWM, BWM, BWM, BWM, BWM},   // BWM
};
static_assert(Ch == qvtChar);

}  // namespace

// The operand order can matter: Ch with SS reads row 0, column 3 and gives NS, while SS with Ch
// reads row 3, column 0 and gives SS. If either type is no string type, the left one is returned,
// which also keeps -1 from being used as an index.
TqvFieldType SqlStringResultType(TqvFieldType a, TqvFieldType b) noexcept
{
  int row = StringIndex(a);
  int column = StringIndex(b);
  if (row < 0 || column < 0)
    return a;
  return kStringResult[row][column];
}

// Mixed kinds, such as a number with a string, keep the left type.
TqvFieldType SqlCommonType(TqvFieldType a, TqvFieldType b) noexcept
{
  if (SqlIsNumericType(a) && SqlIsNumericType(b))
    return SqlNumericResultType(a, b);
  if (SqlIsStringType(a) && SqlIsStringType(b))
    return SqlStringResultType(a, b);
  return a;
}

// Returns one of its two arguments, b only when the common type differs from that of a. Int64 with
// Int32 stays Int64, so a is returned; Single with Double gives Extended, which is not the type of
// a, so b is returned even though it is not Extended either.
IqvSqlFieldProxy* SqlWiderField(IqvSqlFieldProxy* a, IqvSqlFieldProxy* b)
{
  TqvFieldType typeA = a->GetDataType();
  return SqlCommonType(typeA, b->GetDataType()) != typeA ? b : a;
}

// Several field types share one variant type: Extended and Interval are carried as a double, and
// both BCD types as varFMTBcd. Types without a case, the text types among them, become strings.
TVarType SqlVarType(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtBoolean:
      return platform::varBoolean;
    case qvtByte:
      return platform::varByte;
    case qvtWord16:
      return platform::varWord;
    case qvtWord32:
      return platform::varLongWord;
    case qvtInt8:
      return platform::varShortInt;
    case qvtInt16:
      return platform::varSmallInt;
    case qvtInt32:
    case qvtAutoInc:
    case qvtRecRev:
      return platform::varInteger;
    case qvtInt64:
      return platform::varInt64;
    case qvtSingle:
      return platform::varSingle;
    case qvtDouble:
    case qvtExtended:
    case qvtInterval:
      return platform::varDouble;
    case qvtCurrency:
      return platform::varCurrency;
    case qvtDate:
    case qvtTime:
    case qvtDateTime:
      return platform::varDate;
    case qvtBlob:
    case qvtBlobGraphic:
    case qvtByteArray:
      return platform::varByteArray;
    case qvtBCD:
    case qvtFmtBCD:
      return platform::varFMTBcd;
    default:
      return platform::varString;
  }
}

bool SqlIsNumericValue(const Variant& aValue) noexcept
{
  switch (aValue.Type()) {
    case platform::varSingle:
    case platform::varDouble:
    case platform::varCurrency:
    case platform::varFMTBcd:
      return true;
    default:
      return platform::VarIsInteger(aValue);
  }
}

// False means there is no range to check, as for Int64 or a non-integer type. aRange is then left
// untouched, so test the result before reading it.
bool SqlIntegerRange(TqvFieldType aType, TqvSqlIntegerRange& aRange) noexcept
{
  switch (aType) {
    case qvtByte:
      aRange = {0, 255, u"Range error while casting: byte value out of range:%d"};
      return true;
    case qvtWord16:
      aRange = {0, 65535, u"Range error while casting: word value out of range:%d"};
      return true;
    case qvtWord32:
    case qvtAutoInc:
    case qvtRecRev:
      aRange = {0, 4294967295LL, u"Range error while casting: dword value out of range:%d"};
      return true;
    case qvtInt8:
      aRange = {-128, 127, u"Range error while casting: shortint value out of range:%d"};
      return true;
    case qvtInt16:
      aRange = {-32768, 32767, u"Range error while casting: smallint value out of range:%d"};
      return true;
    case qvtInt32:
      aRange = {INT32_MIN, INT32_MAX, u"Range error while casting: integer value out of range:%d"};
      return true;
    default:
      return false;
  }
}

void SqlRaiseBcdOverflow()
{
  throw EqvBcdOverflow(qvErrOutOfRange, u"BCD overflow");
}

// A missing locale or a string literal's default one fits with any other; only two real, distinct
// descriptors are compared.
bool SqlLocalesCompatible(const TqvLocaleDescriptor* a, const TqvLocaleDescriptor* b)
{
  if (!a || !b || a == b)
    return true;
  if (a->GetStringLiteralDefault() || b->GetStringLiteralDefault())
    return true;
  return a->IsEqual(b);
}

// aLocale is set even when the result is false. The left locale wins unless it is null or a
// literal's default, so a literal on the left of a column takes the column's locale. It can come
// out null when b is null.
bool SqlCommonLocale(const TqvLocaleDescriptor* a, const TqvLocaleDescriptor* b, const TqvLocaleDescriptor*& aLocale)
{
  aLocale = a && !a->GetStringLiteralDefault() ? a : b;
  return SqlLocalesCompatible(a, b);
}

namespace {

// Byte arrays are appended as they are and a single byte as one byte. Other values go through
// their string form in the system's ANSI code page, so a number contributes its text and not its
// binary form.
void AppendBytes(const Variant& aValue, std::vector<uint8_t>& aBytes)
{
  if (aValue.Type() == platform::varByteArray) {
    // The array counts from 1 to its upper bound.
    const auto& bytes = aValue.AsBytes();
    // The bound is cut to the bytes really held: a bound of 5 over 3 bytes appends 3, and a bound
    // of 0 appends nothing.
    int32_t count = aValue.HighBound();
    if (count > static_cast<int32_t>(bytes.size()))
      count = static_cast<int32_t>(bytes.size());
    if (count > 0)
      aBytes.insert(aBytes.end(), bytes.begin(), bytes.begin() + count);
    return;
  }
  if (aValue.Type() == platform::varByte) {
    aBytes.push_back(static_cast<uint8_t>(aValue.AsInteger()));
    return;
  }
  std::string text;
  platform::WideToMultiByte(platform::GetACP(), aValue.AsString(), text);
  aBytes.insert(aBytes.end(), text.begin(), text.end());
}

}  // namespace

// The result is based at 1, the base AppendBytes counts from, so it can serve as an operand of the
// next concatenation without losing a byte.
Variant SqlConcatBinary(const Variant& aLeft, const Variant& aRight)
{
  std::vector<uint8_t> bytes;
  AppendBytes(aLeft, bytes);
  AppendBytes(aRight, bytes);
  return Variant::FromBytes(std::move(bytes), 1);
}

platform::TDateTime SqlAddTimeToDateTime(platform::TDateTime aValue, int32_t aHours, int32_t aMinutes,
                                         int32_t aSeconds)
{
  platform::TTimeStamp stamp = platform::DateTimeToTimeStamp(aValue);
  // The sum is taken in 64 bits, since 597 hours in milliseconds already exceed a signed 32-bit
  // integer.
  int64_t msecs = stamp.Time + (static_cast<int64_t>(aHours) * 3600 + static_cast<int64_t>(aMinutes) * 60 +
                                static_cast<int64_t>(aSeconds)) *
                                   platform::MSecsPerSec;
  int64_t days = msecs / platform::MSecsPerDay;
  msecs %= platform::MSecsPerDay;
  // Division truncates towards zero, so a negative remainder has to borrow a day. 01:00 minus 2
  // hours gives -3600000 ms and 0 days, which becomes 82800000 ms, or 23:00, on the day before.
  if (msecs < 0) {
    msecs += platform::MSecsPerDay;
    --days;
  }
  int64_t day = stamp.Date + days;
  // The largest day number of the time stamp form (9999-12-31).
  constexpr int64_t kLastDay = 3652059;
  if (day < 1 || day > kLastDay) {
    // Outside the years 1..9999: the time stamp conversion raises its error.
    platform::DateTimeToTimeStamp(static_cast<double>(day - platform::DateDelta));
    // Day 0 lies below the first valid day, so this conversion is there to raise the error should
    // the one above return.
    platform::TimeStampToDateTime(platform::TTimeStamp{0, 0});
  }
  return platform::TimeStampToDateTime(
      platform::TTimeStamp{static_cast<int32_t>(msecs), static_cast<int32_t>(day)});
}

}  // namespace quill
