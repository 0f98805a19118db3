/*
 * Answers questions about field types and lock codes from constant tables indexed by enum value.
 * Names come straight from arrays, while units, decimals and byte length are worked out per type
 * in one switch. The questions about pairs of types are written as rules, which the compiler
 * expands into square tables; at run time a call is a range check and an array access. Adding or
 * renumbering a field type therefore means changing the name arrays, the switch, the groups and
 * the SQL rules together.
 */
#include "engine/foundation/schema/qvsdTypes.h"

#include <array>

#include "platform/SysUtils.h"

namespace quill {

// Row number equals enum value, so the order of the rows must follow the enum. Column 0 is the
// identifier, column 1 the SQL name and column 2 the SQL name of the variable form, which differs
// only for qvtNullString and qvtWideString. qvtInterval has no SQL name, and qvtBCD and qvtFmtBCD
// share DECIMAL, so an SQL name does not always lead back to one type.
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

// In the same order as qvFieldTypeNames, since both are indexed by the type.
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
// Indexed by lock result, giving an index into qvLockKindNames. Results 0 to 2 give 0 "unknown", 3
// gives 3 "write lock", 4 and 5 give 2 "read lock", 6 and 7 give 1 "record lock", and 8 gives 4
// "transaction".
const uint8_t qvLockResultKinds[9] = {0, 0, 0, 3, 2, 2, 1, 1, 4};
const std::u16string_view qvParamKindNames[5] = {u"", u"IN", u"OUT", u"INOUT", u"RESULT"};

// A value outside the enum gives an empty view here and in the two functions below, so the array
// is not indexed out of range.
std::u16string_view qvFieldTypeToIdentifier(TqvFieldType aType) noexcept
{
  return qvIsValidFieldType(aType) ? qvFieldTypeNames[aType][0] : std::u16string_view();
}

std::u16string_view qvFieldTypeToDisplayName(TqvFieldType aType) noexcept
{
  return qvIsValidFieldType(aType) ? qvFieldTypeDisplayNames[aType] : std::u16string_view();
}

// For qvtNullString the result is CHARACTER, or CHARACTER VARYING when aVariableForm is set. An
// empty result can also mean a valid type without an SQL name.
std::u16string_view qvFieldTypeToSqlName(TqvFieldType aType, bool aVariableForm) noexcept
{
  return qvIsValidFieldType(aType) ? qvFieldTypeNames[aType][aVariableForm ? 2 : 1] : std::u16string_view();
}

// Searches column 0 with letter case ignored. When nothing matches, aType keeps the caller's
// value, so the return value has to be tested first.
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

// A value out of range becomes the maximum, even when it is too small: with a maximum of 3, 2
// stays 2 while both 0 and 7 become 3.
int32_t ClampUnits(int32_t aUnits, int32_t aMax)
{
  return aUnits >= 1 && aUnits <= aMax ? aUnits : aMax;
}

// Limits upward only. It takes 64 bits so that callers can finish their arithmetic before the
// result is narrowed.
int32_t Saturate(int64_t aValue)
{
  return aValue > INT32_MAX ? INT32_MAX : static_cast<int32_t>(aValue);
}

}  // namespace

// Turns requested attributes into the ones the type can have and derives the byte length. Work is
// done on local copies that are stored at the end, so an unknown type changes nothing. decPl
// starts at 0, so a case that does not set it discards the caller's decimals.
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
    // The units are fixed whatever was asked for, and this is the only case that touches
    // aRequired: it is cleared.
    case qvtAutoInc:
    case qvtRecRev:
      units = 10;
      length = 4;
      aRequired = false;
      break;
    // The floating-point types keep the caller's units and decimals unchecked; only the length is
    // fixed.
    case qvtSingle: decPl = aDecPl; length = 4; break;
    case qvtDouble: decPl = aDecPl; length = 8; break;
    case qvtExtended: decPl = aDecPl; length = 10; break;
    case qvtCurrency:
    case qvtBCD:
      // Decimals outside 0 to 4 become 4. Units are then limited to 16 digits plus the decimals,
      // so the decimals must be settled first: units 30 with 9 decimals give 20 and 4, and units 0
      // with 2 decimals give 18 and 2.
      decPl = aDecPl >= 0 && aDecPl <= 4 ? aDecPl : 4;
      if (units <= 0 || units > 16 + decPl)
        units = 16 + decPl;
      // Leaves at least one digit before the decimal point: units 2 with 2 decimals become 3.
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
    // One byte per unit, with no limit applied to the units.
    case qvtByteArray: length = units; break;
    case qvtShortString:
      if (units > 255)
        units = 255;
      // For the three string types a positive value is replaced by the units, while zero or a
      // negative value is kept. Here the units are capped first, so 300 units with 5 decimals give
      // 255 for both, and a length of 256.
      decPl = aDecPl <= 0 ? aDecPl : units;
      length = units + 1;
      break;
    case qvtNullString:
      decPl = aDecPl <= 0 ? aDecPl : units;
      // Added in 64 bits, because units of INT32_MAX plus 1 would overflow 32 bits; the length
      // then stops at INT32_MAX. 20 units take 21 bytes.
      length = Saturate(static_cast<int64_t>(units) + 1);
      break;
    case qvtWideString:
      decPl = aDecPl <= 0 ? aDecPl : units;
      // Two bytes per character, with one character extra: 20 units take 42 bytes. The limit is
      // reached from 1073741823 units on, where the product would be 2147483648.
      length = Saturate((static_cast<int64_t>(units) + 1) * 2);
      break;
    case qvtFmtBCD:
      // Capping the decimals at 63 keeps decPl + 1 within the 64 digits allowed, so the two limits
      // below cannot conflict. Units 5 with 8 decimals become 9.
      decPl = aDecPl < 0 ? 0 : (aDecPl > 63 ? 63 : aDecPl);
      if (units <= decPl)
        units = decPl + 1;
      else if (units > 64)
        units = 64;
      // Two digits per byte, rounded up, plus 2 bytes: 10 digits take 7 bytes, 11 take 8 and 64
      // take 34.
      length = (units + 1) / 2 + 2;
      break;
    default: return;  // not a field type: nothing changes
  }
  // Reached only for a known type, since the default case has returned.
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

// Number of the interchange group a type belongs to; 0 means none. The numbers serve only for
// comparison with each other.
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

// The test against 0 is needed because types without a group all share that number: without it
// qvtBoolean and qvtGuid would be interchangeable. qvtBlob and qvtBlobMemo are, both being in
// group 4.
constexpr bool Interchangeable(TqvFieldType a, TqvFieldType b)
{
  return a == b || (GroupOf(a) != 0 && GroupOf(a) == GroupOf(b));
}

// The pairs the SQL engine may combine, row = the running (first) type,
// and the type of the combination. The table is not symmetric: Char then
// WideChar combines, WideChar then Char does not; Byte with Byte widens to
// Word16. Every pair not listed is incompatible (its result type is the
// first type).
struct TSqlPairRule {
  TqvFieldType First;
  // The second types that give the same result with First. The lists live as long as the static
  // rule table that holds them.
  std::initializer_list<TqvFieldType> Next;
  TqvFieldType Result;
};

// FindSqlPair takes the first rule that fits, so a pair should stand in one rule only. Results
// depend on the running type: Byte then Int8 gives Int16, but Int8 then Byte gives Int32. A fold
// over several operands goes left to right: Byte with Int8 gives Int16, that with Word32 gives
// Int64, and that with Single gives Double.
constexpr TSqlPairRule kSqlPairRules[] = {
    {qvtBoolean, {qvtBoolean}, qvtBoolean},
    {qvtChar, {qvtChar}, qvtChar},
    {qvtChar, {qvtWideChar}, qvtWideChar},
    {qvtChar, {qvtBlobMemo}, qvtBlobMemo},
    {qvtChar, {qvtShortString}, qvtShortString},
    {qvtChar, {qvtNullString}, qvtNullString},
    {qvtChar, {qvtWideString}, qvtWideString},
    {qvtChar, {qvtBlobWideMemo}, qvtBlobWideMemo},
    {qvtWideChar, {qvtWideChar}, qvtWideChar},
    {qvtByte, {qvtByte, qvtWord16}, qvtWord16},
    {qvtByte, {qvtWord32, qvtAutoInc}, qvtWord32},
    {qvtByte, {qvtInt8, qvtInt16}, qvtInt16},
    {qvtByte, {qvtInt32}, qvtInt32},
    {qvtByte, {qvtInt64}, qvtInt64},
    {qvtByte, {qvtSingle}, qvtSingle},
    {qvtByte, {qvtDouble}, qvtDouble},
    {qvtByte, {qvtExtended}, qvtExtended},
    {qvtByte, {qvtCurrency}, qvtCurrency},
    {qvtByte, {qvtRecRev}, qvtRecRev},
    {qvtByte, {qvtBCD}, qvtBCD},
    {qvtByte, {qvtFmtBCD}, qvtFmtBCD},
    {qvtWord16, {qvtByte, qvtWord16}, qvtWord16},
    {qvtWord16, {qvtWord32, qvtAutoInc}, qvtWord32},
    {qvtWord16, {qvtInt8, qvtInt16, qvtInt32}, qvtInt32},
    {qvtWord16, {qvtInt64}, qvtInt64},
    {qvtWord16, {qvtSingle}, qvtSingle},
    {qvtWord16, {qvtDouble}, qvtDouble},
    {qvtWord16, {qvtExtended}, qvtExtended},
    {qvtWord16, {qvtCurrency}, qvtCurrency},
    {qvtWord16, {qvtRecRev}, qvtRecRev},
    {qvtWord16, {qvtBCD}, qvtBCD},
    {qvtWord16, {qvtFmtBCD}, qvtFmtBCD},
    {qvtWord32, {qvtByte, qvtWord16, qvtWord32, qvtAutoInc}, qvtWord32},
    {qvtWord32, {qvtInt8, qvtInt16, qvtInt32, qvtInt64}, qvtInt64},
    {qvtWord32, {qvtSingle}, qvtSingle},
    {qvtWord32, {qvtDouble}, qvtDouble},
    {qvtWord32, {qvtExtended}, qvtExtended},
    {qvtWord32, {qvtCurrency}, qvtCurrency},
    {qvtWord32, {qvtRecRev}, qvtRecRev},
    {qvtWord32, {qvtBCD}, qvtBCD},
    {qvtWord32, {qvtFmtBCD}, qvtFmtBCD},
    {qvtInt8, {qvtByte, qvtWord16, qvtInt32}, qvtInt32},
    {qvtInt8, {qvtWord32, qvtInt64, qvtAutoInc}, qvtInt64},
    {qvtInt8, {qvtInt8}, qvtInt8},
    {qvtInt8, {qvtInt16}, qvtInt16},
    {qvtInt8, {qvtSingle}, qvtSingle},
    {qvtInt8, {qvtDouble}, qvtDouble},
    {qvtInt8, {qvtExtended}, qvtExtended},
    {qvtInt8, {qvtCurrency}, qvtCurrency},
    {qvtInt8, {qvtRecRev}, qvtRecRev},
    {qvtInt8, {qvtBCD}, qvtBCD},
    {qvtInt8, {qvtFmtBCD}, qvtFmtBCD},
    {qvtInt16, {qvtByte, qvtWord16, qvtInt32}, qvtInt32},
    {qvtInt16, {qvtWord32, qvtInt64, qvtAutoInc}, qvtInt64},
    {qvtInt16, {qvtInt8, qvtInt16}, qvtInt16},
    {qvtInt16, {qvtSingle}, qvtSingle},
    {qvtInt16, {qvtDouble}, qvtDouble},
    {qvtInt16, {qvtExtended}, qvtExtended},
    {qvtInt16, {qvtCurrency}, qvtCurrency},
    {qvtInt16, {qvtRecRev}, qvtRecRev},
    {qvtInt16, {qvtBCD}, qvtBCD},
    {qvtInt16, {qvtFmtBCD}, qvtFmtBCD},
    {qvtInt32, {qvtByte, qvtWord16, qvtInt8, qvtInt16, qvtInt32}, qvtInt32},
    {qvtInt32, {qvtWord32, qvtInt64, qvtAutoInc}, qvtInt64},
    {qvtInt32, {qvtSingle}, qvtSingle},
    {qvtInt32, {qvtDouble}, qvtDouble},
    {qvtInt32, {qvtExtended}, qvtExtended},
    {qvtInt32, {qvtCurrency}, qvtCurrency},
    {qvtInt32, {qvtRecRev}, qvtRecRev},
    {qvtInt32, {qvtBCD}, qvtBCD},
    {qvtInt32, {qvtFmtBCD}, qvtFmtBCD},
    {qvtInt64, {qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtAutoInc}, qvtInt64},
    {qvtInt64, {qvtSingle, qvtDouble}, qvtDouble},
    {qvtInt64, {qvtExtended}, qvtExtended},
    {qvtInt64, {qvtCurrency}, qvtCurrency},
    {qvtInt64, {qvtRecRev}, qvtRecRev},
    {qvtInt64, {qvtBCD}, qvtBCD},
    {qvtInt64, {qvtFmtBCD}, qvtFmtBCD},
    {qvtAutoInc, {qvtByte, qvtWord16, qvtWord32, qvtAutoInc}, qvtWord32},
    {qvtAutoInc, {qvtInt8, qvtInt16, qvtInt32, qvtInt64}, qvtInt64},
    {qvtAutoInc, {qvtSingle, qvtDouble}, qvtDouble},
    {qvtAutoInc, {qvtExtended}, qvtExtended},
    {qvtAutoInc, {qvtCurrency}, qvtCurrency},
    {qvtAutoInc, {qvtRecRev}, qvtRecRev},
    {qvtAutoInc, {qvtBCD}, qvtBCD},
    {qvtAutoInc, {qvtFmtBCD}, qvtFmtBCD},
    {qvtSingle, {qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtAutoInc, qvtSingle}, qvtSingle},
    {qvtSingle, {qvtDouble, qvtBCD, qvtFmtBCD}, qvtDouble},
    {qvtSingle, {qvtExtended}, qvtExtended},
    {qvtSingle, {qvtCurrency}, qvtCurrency},
    {qvtSingle, {qvtRecRev}, qvtRecRev},
    {qvtDouble, {qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtAutoInc, qvtSingle, qvtDouble, qvtBCD, qvtFmtBCD}, qvtDouble},
    {qvtDouble, {qvtExtended}, qvtExtended},
    {qvtDouble, {qvtCurrency}, qvtCurrency},
    {qvtDouble, {qvtRecRev}, qvtRecRev},
    {qvtExtended, {qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtAutoInc, qvtSingle, qvtDouble, qvtExtended, qvtBCD, qvtFmtBCD}, qvtExtended},
    {qvtExtended, {qvtCurrency}, qvtCurrency},
    {qvtExtended, {qvtRecRev}, qvtRecRev},
    {qvtCurrency, {qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtAutoInc, qvtSingle, qvtDouble, qvtExtended, qvtCurrency}, qvtCurrency},
    {qvtCurrency, {qvtRecRev}, qvtRecRev},
    {qvtCurrency, {qvtBCD}, qvtBCD},
    {qvtCurrency, {qvtFmtBCD}, qvtFmtBCD},
    {qvtDate, {qvtDate}, qvtDate},
    {qvtTime, {qvtTime}, qvtTime},
    {qvtDateTime, {qvtDateTime}, qvtDateTime},
    {qvtInterval, {qvtDateTime, qvtInterval}, qvtInterval},
    {qvtBlob, {qvtBlob}, qvtBlob},
    {qvtBlob, {qvtBlobGraphic}, qvtBlobGraphic},
    {qvtBlobMemo, {qvtChar, qvtWideChar, qvtBlobMemo, qvtShortString, qvtNullString, qvtWideString}, qvtBlobMemo},
    {qvtBlobMemo, {qvtBlobWideMemo}, qvtBlobWideMemo},
    {qvtBlobGraphic, {qvtBlob, qvtBlobGraphic}, qvtBlobGraphic},
    {qvtByteArray, {qvtByteArray}, qvtByteArray},
    {qvtShortString, {qvtChar, qvtWideChar, qvtShortString}, qvtShortString},
    {qvtShortString, {qvtBlobMemo}, qvtBlobMemo},
    {qvtShortString, {qvtNullString}, qvtNullString},
    {qvtShortString, {qvtWideString}, qvtWideString},
    {qvtShortString, {qvtBlobWideMemo}, qvtBlobWideMemo},
    {qvtNullString, {qvtChar, qvtWideChar, qvtShortString, qvtNullString}, qvtNullString},
    {qvtNullString, {qvtBlobMemo}, qvtBlobMemo},
    {qvtNullString, {qvtWideString}, qvtWideString},
    {qvtNullString, {qvtBlobWideMemo}, qvtBlobWideMemo},
    {qvtWideString, {qvtChar, qvtWideChar, qvtShortString, qvtNullString, qvtWideString}, qvtWideString},
    {qvtWideString, {qvtBlobMemo, qvtBlobWideMemo}, qvtBlobWideMemo},
    {qvtRecRev, {qvtByte, qvtWord16, qvtWord32}, qvtWord32},
    {qvtRecRev, {qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtAutoInc}, qvtInt64},
    {qvtRecRev, {qvtSingle}, qvtSingle},
    {qvtRecRev, {qvtDouble}, qvtDouble},
    {qvtRecRev, {qvtExtended}, qvtExtended},
    {qvtRecRev, {qvtCurrency}, qvtCurrency},
    {qvtRecRev, {qvtRecRev}, qvtRecRev},
    {qvtRecRev, {qvtBCD}, qvtBCD},
    {qvtRecRev, {qvtFmtBCD}, qvtFmtBCD},
    {qvtGuid, {qvtGuid}, qvtGuid},
    {qvtBCD, {qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtAutoInc, qvtCurrency, qvtBCD}, qvtBCD},
    {qvtBCD, {qvtSingle, qvtDouble}, qvtDouble},
    {qvtBCD, {qvtExtended}, qvtExtended},
    {qvtBCD, {qvtRecRev}, qvtRecRev},
    {qvtBCD, {qvtFmtBCD}, qvtFmtBCD},
    {qvtBlobWideMemo, {qvtChar, qvtWideChar, qvtBlobMemo, qvtShortString, qvtNullString, qvtWideString, qvtBlobWideMemo}, qvtBlobWideMemo},
    {qvtFmtBCD, {qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtAutoInc, qvtSingle, qvtDouble, qvtExtended, qvtCurrency, qvtBCD, qvtFmtBCD}, qvtFmtBCD},
    {qvtFmtBCD, {qvtRecRev}, qvtRecRev},

};

// Returns the rule itself, so that compatibility and result type come from one source and cannot
// disagree; nullptr means the pair is not listed.
constexpr const TSqlPairRule* FindSqlPair(TqvFieldType a, TqvFieldType b)
{
  for (const TSqlPairRule& rule : kSqlPairRules)
    if (rule.First == a && IsIn(b, rule.Next))
      return &rule;
  return nullptr;
}

constexpr bool SqlCompatible(TqvFieldType a, TqvFieldType b)
{
  return FindSqlPair(a, b) != nullptr;
}

// The fallback to the first type looks like a real result: Boolean with Guid gives Boolean, just
// as Boolean with Boolean does. Only the compatibility table tells them apart.
constexpr TqvFieldType SqlResult(TqvFieldType a, TqvFieldType b)
{
  const TSqlPairRule* rule = FindSqlPair(a, b);
  return rule ? rule->Result : a;
}

// Calls aEntry for every ordered pair, with the first type as row and the second as column;
// swapping them would break the SQL tables, which are not symmetric. A bool is stored as 0 or 1, a
// type as its number.
template <class F>
constexpr TTable BuildTable(F aEntry)
{
  TTable t{};
  for (int a = 0; a < qvFieldTypeCount; ++a)
    for (int b = 0; b < qvFieldTypeCount; ++b)
      t[a][b] = static_cast<uint8_t>(aEntry(static_cast<TqvFieldType>(a), static_cast<TqvFieldType>(b)));
  return t;
}

// Being constexpr, the three tables are computed by the compiler, so the linear searches through
// the rules cost nothing at run time.
constexpr TTable kInterchangeable = BuildTable(Interchangeable);
constexpr TTable kSqlCompatible = BuildTable(SqlCompatible);
constexpr TTable kSqlResult = BuildTable(SqlResult);

}  // namespace

// Both types are checked before the table is indexed; the && stops at the first invalid one, and
// the answer is then false.
bool qvInterchangeable(TqvFieldType aType1, TqvFieldType aType2) noexcept
{
  return qvIsValidFieldType(aType1) && qvIsValidFieldType(aType2) && kInterchangeable[aType1][aType2] != 0;
}

bool qvSqlCompatible(TqvFieldType aType1, TqvFieldType aType2) noexcept
{
  return qvIsValidFieldType(aType1) && qvIsValidFieldType(aType2) && kSqlCompatible[aType1][aType2] != 0;
}

// An invalid type on either side returns aType1 unchanged, so the result is itself invalid when
// aType1 was. Call qvSqlCompatible to learn whether the pair may be combined.
TqvFieldType qvSqlResultType(TqvFieldType aType1, TqvFieldType aType2) noexcept
{
  if (!qvIsValidFieldType(aType1) || !qvIsValidFieldType(aType2))
    return aType1;
  return static_cast<TqvFieldType>(kSqlResult[aType1][aType2]);
}

// A value above lrtWriteLock gives an empty view.
std::u16string_view qvLockRequestTypeToName(TqvLockRequestType aType) noexcept
{
  return aType <= lrtWriteLock ? qvLockRequestTypeNames[aType] : std::u16string_view();
}

// Two lookups, result to kind and kind to name: result 5 leads to kind 2, "read lock". Unlike the
// other name functions, a value beyond the last result gives "unknown" and not an empty view.
std::u16string_view qvLockResultToKindName(TqvLockResult aResult) noexcept
{
  return aResult <= lrConflictTransaction ? qvLockKindNames[qvLockResultKinds[aResult]] : qvLockKindNames[0];
}

}  // namespace quill
