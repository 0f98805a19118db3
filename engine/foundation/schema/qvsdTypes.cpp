#include "engine/foundation/schema/qvsdTypes.h"

#include <array>

#include "platform/SysUtils.h"

namespace quill {

const std::u16string_view qvFieldTypeNames[qvFieldTypeCount][3] = {
    {u"qvtBoolean", u"BOOLEAN", u"BOOLEAN"},
    {u"qvtChar", u"SINGLECHAR", u"SINGLECHAR"},
    {u"qvtWideChar", u"NSINGLECHAR", u"NSINGLECHAR"},
    {u"qvtByte", u"BYTE", u"BYTE"},
    {u"qvtWord16", u"WORD", u"WORD"},
    {u"qvtWord32", u"DWORD", u"DWORD"},
    {u"qvtInt8", u"SHORTINT", u"SHORTINT"},
    {u"qvtInt16", u"SMALLINT", u"SMALLINT"},
    {u"qvtInt32", u"INTEGER", u"INTEGER"},
    {u"qvtInt64", u"BIGINT", u"BIGINT"},
    {u"qvtAutoInc", u"AUTOINC", u"AUTOINC"},
    {u"qvtSingle", u"FLOAT", u"FLOAT"},
    {u"qvtDouble", u"DOUBLE PRECISION", u"DOUBLE PRECISION"},
    {u"qvtExtended", u"EXTENDED", u"EXTENDED"},
    {u"qvtCurrency", u"MONEY", u"MONEY"},
    {u"qvtDate", u"DATE", u"DATE"},
    {u"qvtTime", u"TIME", u"TIME"},
    {u"qvtDateTime", u"TIMESTAMP", u"TIMESTAMP"},
    {u"qvtInterval", u"", u""},
    {u"qvtBlob", u"BINARY LARGE OBJECT", u"BINARY LARGE OBJECT"},
    {u"qvtBlobMemo", u"CHARACTER LARGE OBJECT", u"CHARACTER LARGE OBJECT"},
    {u"qvtBlobGraphic", u"IMAGE", u"IMAGE"},
    {u"qvtByteArray", u"BYTEARRAY", u"BYTEARRAY"},
    {u"qvtShortString", u"SHORTSTRING", u"SHORTSTRING"},
    {u"qvtNullString", u"CHARACTER", u"CHARACTER VARYING"},
    {u"qvtWideString", u"NATIONAL CHARACTER", u"NATIONAL CHARACTER VARYING"},
    {u"qvtRecRev", u"RECREV", u"RECREV"},
    {u"qvtGuid", u"GUID", u"GUID"},
    {u"qvtBCD", u"DECIMAL", u"DECIMAL"},
    {u"qvtBlobWideMemo", u"NATIONAL CHARACTER LARGE OBJECT", u"NATIONAL CHARACTER LARGE OBJECT"},
    {u"qvtFmtBCD", u"DECIMAL", u"DECIMAL"},
};

const std::u16string_view qvFieldTypeDisplayNames[qvFieldTypeCount] = {
    u"Boolean",   u"Char",         u"Wide Char",      u"Byte",       u"Word16",        u"Word32",
    u"Int8",      u"Int16",        u"Int32",          u"Int64",      u"AutoInc",       u"Single",
    u"Double",    u"Extended",     u"Currency",       u"Date",       u"Time",          u"DateTime",
    u"Interval",  u"BLOB",         u"BLOB Memo",      u"BLOB Graphic", u"Byte Array",  u"ShortString",
    u"NullString", u"WideString",  u"RecRev",         u"GUID",       u"BCD",           u"BLOB Wide Memo",
    u"Formatted BCD",
};

const std::u16string_view qvLockRequestTypeNames[3] = {u"record lock", u"read lock", u"write lock"};
const std::u16string_view qvLockKindNames[5] = {u"unknown", u"record lock", u"read lock", u"write lock",
                                                u"transaction"};
const uint8_t qvLockResultKinds[9] = {0, 0, 0, 3, 2, 2, 1, 1, 4};
const std::u16string_view qvParamKindNames[5] = {u"", u"IN", u"OUT", u"INOUT", u"RESULT"};

std::u16string_view qvFieldTypeToIdentifier(TqvFieldType aType) noexcept
{
  return qvIsValidFieldType(aType) ? qvFieldTypeNames[aType][0] : std::u16string_view();
}

std::u16string_view qvFieldTypeToDisplayName(TqvFieldType aType) noexcept
{
  return qvIsValidFieldType(aType) ? qvFieldTypeDisplayNames[aType] : std::u16string_view();
}

std::u16string_view qvFieldTypeToSqlName(TqvFieldType aType, bool aVariableForm) noexcept
{
  return qvIsValidFieldType(aType) ? qvFieldTypeNames[aType][aVariableForm ? 2 : 1] : std::u16string_view();
}

bool qvFieldTypeFromIdentifier(std::u16string_view aIdentifier, TqvFieldType& aType) noexcept
{
  for (int t = 0; t < qvFieldTypeCount; ++t) {
    if (platform::SameText(qvFieldTypeNames[t][0], aIdentifier)) {
      aType = static_cast<TqvFieldType>(t);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Attributes

namespace {

int32_t ClampUnits(int32_t aUnits, int32_t aMax)
{
  return aUnits >= 1 && aUnits <= aMax ? aUnits : aMax;
}

int32_t Saturate(int64_t aValue)
{
  return aValue > INT32_MAX ? INT32_MAX : static_cast<int32_t>(aValue);
}

}  // namespace

void qvAdjustTypeAttributes(TqvFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                            int32_t& aLength) noexcept
{
  int32_t units = aUnits, decPl = 0, length = 0;
  switch (aType) {
    case qvtBoolean: units = 0; length = 1; break;
    case qvtChar: units = 1; length = 1; break;
    case qvtWideChar: units = 1; length = 2; break;
    case qvtByte: units = ClampUnits(units, 3); length = 1; break;
    case qvtInt8: units = ClampUnits(units, 3); length = 1; break;
    case qvtWord16: units = ClampUnits(units, 5); length = 2; break;
    case qvtInt16: units = ClampUnits(units, 5); length = 2; break;
    case qvtWord32: units = ClampUnits(units, 10); length = 4; break;
    case qvtInt32: units = ClampUnits(units, 10); length = 4; break;
    case qvtInt64: units = ClampUnits(units, 20); length = 8; break;
    case qvtAutoInc:
    case qvtRecRev:
      units = 10;
      length = 4;
      aRequired = false;
      break;
    case qvtSingle: decPl = aDecPl; length = 4; break;
    case qvtDouble: decPl = aDecPl; length = 8; break;
    case qvtExtended: decPl = aDecPl; length = 10; break;
    case qvtCurrency:
    case qvtBCD:
      decPl = aDecPl >= 0 && aDecPl <= 4 ? aDecPl : 4;
      if (units <= 0 || units > 16 + decPl)
        units = 16 + decPl;
      if (units <= decPl)
        units = decPl + 1;
      length = 8;
      break;
    case qvtDate:
    case qvtTime: units = 0; length = 4; break;
    case qvtDateTime:
    case qvtInterval:
    case qvtBlob:
    case qvtBlobMemo:
    case qvtBlobGraphic:
    case qvtBlobWideMemo: units = 0; length = 8; break;
    case qvtGuid: units = 0; length = 16; break;
    case qvtByteArray: length = units; break;
    case qvtShortString:
      if (units > 255)
        units = 255;
      decPl = aDecPl <= 0 ? aDecPl : units;
      length = units + 1;
      break;
    case qvtNullString:
      decPl = aDecPl <= 0 ? aDecPl : units;
      length = Saturate(static_cast<int64_t>(units) + 1);
      break;
    case qvtWideString:
      decPl = aDecPl <= 0 ? aDecPl : units;
      length = Saturate((static_cast<int64_t>(units) + 1) * 2);
      break;
    case qvtFmtBCD:
      decPl = aDecPl < 0 ? 0 : (aDecPl > 63 ? 63 : aDecPl);
      if (units <= decPl)
        units = decPl + 1;
      else if (units > 64)
        units = 64;
      length = (units + 1) / 2 + 2;
      break;
    default: return;  // not a field type: nothing changes
  }
  aUnits = units;
  aDecPl = decPl;
  aLength = length;
}

// ---------------------------------------------------------------------------
// Type-pair tables

namespace {

using TTable = std::array<std::array<uint8_t, qvFieldTypeCount>, qvFieldTypeCount>;

constexpr bool IsIn(TqvFieldType aType, std::initializer_list<TqvFieldType> aSet)
{
  for (TqvFieldType t : aSet)
    if (t == aType)
      return true;
  return false;
}

constexpr std::initializer_list<TqvFieldType> kStringTypes = {
    qvtChar, qvtWideChar, qvtBlobMemo, qvtShortString, qvtNullString, qvtWideString, qvtBlobWideMemo};
constexpr std::initializer_list<TqvFieldType> kNumericTypes = {
    qvtByte,   qvtWord16, qvtWord32,   qvtInt8,     qvtInt16,  qvtInt32, qvtInt64, qvtAutoInc,
    qvtSingle, qvtDouble, qvtExtended, qvtCurrency, qvtRecRev, qvtBCD,   qvtFmtBCD};
constexpr std::initializer_list<TqvFieldType> kIntegerTypes = {qvtByte,  qvtWord16, qvtWord32, qvtInt8,  qvtInt16,
                                                               qvtInt32, qvtInt64,  qvtAutoInc, qvtRecRev};
constexpr std::initializer_list<TqvFieldType> kFloatTypes = {qvtSingle, qvtDouble, qvtExtended};
constexpr std::initializer_list<TqvFieldType> kDecimalTypes = {qvtCurrency, qvtBCD, qvtFmtBCD};

constexpr int GroupOf(TqvFieldType aType)
{
  if (IsIn(aType, {qvtWord32, qvtAutoInc, qvtRecRev}))
    return 1;
  if (IsIn(aType, {qvtCurrency, qvtBCD, qvtFmtBCD}))
    return 2;
  if (IsIn(aType, {qvtDateTime, qvtInterval}))
    return 3;
  if (IsIn(aType, {qvtBlob, qvtBlobMemo, qvtBlobGraphic, qvtBlobWideMemo}))
    return 4;
  return 0;
}

constexpr bool Interchangeable(TqvFieldType a, TqvFieldType b)
{
  return a == b || (GroupOf(a) != 0 && GroupOf(a) == GroupOf(b));
}

constexpr bool SqlCompatible(TqvFieldType a, TqvFieldType b)
{
  if (IsIn(a, {qvtChar, qvtBlobMemo, qvtShortString, qvtNullString, qvtWideString, qvtBlobWideMemo}))
    return IsIn(b, kStringTypes);
  if (IsIn(a, kNumericTypes))
    return IsIn(b, kNumericTypes);
  if (a == qvtInterval)
    return IsIn(b, {qvtDateTime, qvtInterval});
  if (IsIn(a, {qvtBlob, qvtBlobGraphic}))
    return IsIn(b, {qvtBlob, qvtBlobGraphic});
  return a == b;  // Boolean, WideChar, Date, Time, DateTime, ByteArray, Guid
}

// Width in bits and signedness of an integer type.
constexpr int IntegerBits(TqvFieldType aType)
{
  switch (aType) {
    case qvtByte:
    case qvtInt8: return 8;
    case qvtWord16:
    case qvtInt16: return 16;
    case qvtInt64: return 64;
    default: return 32;
  }
}

constexpr bool IsSigned(TqvFieldType aType)
{
  return IsIn(aType, {qvtInt8, qvtInt16, qvtInt32, qvtInt64});
}

// Integers widen so that a sum of the two fits: two unsigned types give the
// unsigned type of twice the width, any signed operand the signed type of
// twice the width; 32-bit operands and Int64 give Int64.
constexpr TqvFieldType IntegerResult(TqvFieldType a, TqvFieldType b)
{
  int bits = IntegerBits(a) > IntegerBits(b) ? IntegerBits(a) : IntegerBits(b);
  if (bits >= 32)
    return qvtInt64;
  if (IsSigned(a) || IsSigned(b))
    return bits == 8 ? qvtInt16 : qvtInt32;
  return bits == 8 ? qvtWord16 : qvtWord32;
}

constexpr int FloatRank(TqvFieldType aType)
{
  return aType == qvtSingle ? 1 : (aType == qvtDouble ? 2 : (aType == qvtExtended ? 3 : 0));
}

constexpr int DecimalRank(TqvFieldType aType)
{
  return aType == qvtCurrency ? 1 : (aType == qvtBCD ? 2 : (aType == qvtFmtBCD ? 3 : 0));
}

constexpr TqvFieldType NumericResult(TqvFieldType a, TqvFieldType b)
{
  const bool intA = IsIn(a, kIntegerTypes), intB = IsIn(b, kIntegerTypes);
  if (intA && intB)
    return IntegerResult(a, b);
  const int floatRank = FloatRank(a) > FloatRank(b) ? FloatRank(a) : FloatRank(b);
  if (floatRank == 3)
    return qvtExtended;
  if (floatRank == 2)
    return qvtDouble;
  if (floatRank == 1) {
    if (IsIn(a, kDecimalTypes) || IsIn(b, kDecimalTypes))
      return qvtDouble;
    // Single with an integer (or Single): Int64 and AutoInc need Double.
    return IsIn(a, {qvtInt64, qvtAutoInc}) || IsIn(b, {qvtInt64, qvtAutoInc}) ? qvtDouble : qvtSingle;
  }
  const int decimalRank = DecimalRank(a) > DecimalRank(b) ? DecimalRank(a) : DecimalRank(b);
  return decimalRank == 3 ? qvtFmtBCD : (decimalRank == 2 ? qvtBCD : qvtCurrency);
}

constexpr TqvFieldType StringResult(TqvFieldType a, TqvFieldType b)
{
  const bool memo = IsIn(a, {qvtBlobMemo, qvtBlobWideMemo}) || IsIn(b, {qvtBlobMemo, qvtBlobWideMemo});
  const bool wide = IsIn(a, {qvtWideChar, qvtWideString, qvtBlobWideMemo}) ||
                    IsIn(b, {qvtWideChar, qvtWideString, qvtBlobWideMemo});
  if (memo)
    return wide ? qvtBlobWideMemo : qvtBlobMemo;
  const bool singleChars = IsIn(a, {qvtChar, qvtWideChar}) && IsIn(b, {qvtChar, qvtWideChar});
  if (wide)
    return singleChars ? qvtWideChar : qvtWideString;
  if (singleChars)
    return qvtChar;
  return a == qvtShortString && b == qvtShortString ? qvtShortString : qvtNullString;
}

constexpr TqvFieldType SqlResult(TqvFieldType a, TqvFieldType b)
{
  if (a == qvtBoolean)
    return b;
  if (IsIn(a, {qvtGuid, qvtByteArray, qvtBlobGraphic, qvtBlobWideMemo}))
    return a;
  if (a == qvtChar)
    return b == qvtBoolean ? qvtChar : b;
  if (IsIn(a, kStringTypes) && IsIn(b, kStringTypes))
    return StringResult(a, b);
  if (IsIn(a, kNumericTypes) && IsIn(b, kNumericTypes))
    return NumericResult(a, b);
  const bool dateA = IsIn(a, {qvtDate, qvtTime, qvtDateTime}), dateB = IsIn(b, {qvtDate, qvtTime, qvtDateTime});
  if (dateA && dateB)
    return a == b ? a : qvtDateTime;
  if ((a == qvtInterval && IsIn(b, {qvtDate, qvtDateTime})) || (b == qvtInterval && IsIn(a, {qvtDate, qvtDateTime})))
    return qvtDateTime;
  if ((a == qvtInterval && b == qvtTime) || (b == qvtInterval && a == qvtTime))
    return qvtTime;
  return a;  // everything else keeps the first operand's type
}

template <class F>
constexpr TTable BuildTable(F aEntry)
{
  TTable t{};
  for (int a = 0; a < qvFieldTypeCount; ++a)
    for (int b = 0; b < qvFieldTypeCount; ++b)
      t[a][b] = static_cast<uint8_t>(aEntry(static_cast<TqvFieldType>(a), static_cast<TqvFieldType>(b)));
  return t;
}

constexpr TTable kInterchangeable = BuildTable(Interchangeable);
constexpr TTable kSqlCompatible = BuildTable(SqlCompatible);
constexpr TTable kSqlResult = BuildTable(SqlResult);

}  // namespace

bool qvInterchangeable(TqvFieldType aType1, TqvFieldType aType2) noexcept
{
  return qvIsValidFieldType(aType1) && qvIsValidFieldType(aType2) && kInterchangeable[aType1][aType2] != 0;
}

bool qvSqlCompatible(TqvFieldType aType1, TqvFieldType aType2) noexcept
{
  return qvIsValidFieldType(aType1) && qvIsValidFieldType(aType2) && kSqlCompatible[aType1][aType2] != 0;
}

TqvFieldType qvSqlResultType(TqvFieldType aType1, TqvFieldType aType2) noexcept
{
  if (!qvIsValidFieldType(aType1) || !qvIsValidFieldType(aType2))
    return aType1;
  return static_cast<TqvFieldType>(kSqlResult[aType1][aType2]);
}

std::u16string_view qvLockRequestTypeToName(TqvLockRequestType aType) noexcept
{
  return aType <= lrtWriteLock ? qvLockRequestTypeNames[aType] : std::u16string_view();
}

std::u16string_view qvLockResultToKindName(TqvLockResult aResult) noexcept
{
  return aResult <= lrConflictTransaction ? qvLockKindNames[qvLockResultKinds[aResult]] : qvLockKindNames[0];
}

}  // namespace quill
