#include "engine/foundation/schema/qvsdTypes.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill {
namespace {

TEST(qvsdTypesTest, AdjustTypeAttributesGivesUnitsDecimalsAndLengthForEveryType)
{
  struct Case {
    TqvFieldType Type;
    int32_t Units, DecPl;
    bool Required;
    int32_t ExpUnits, ExpDecPl;
    bool ExpRequired;
    int32_t ExpLength;
  };
  const Case cases[] = {
      {qvtBoolean, 5, 2, true, 0, 0, true, 1},
      {qvtChar, 7, 3, false, 1, 0, false, 1},
      {qvtWideChar, 0, 0, false, 1, 0, false, 2},
      {qvtByte, 2, 1, false, 2, 0, false, 1},
      {qvtByte, 4, 0, false, 3, 0, false, 1},
      {qvtInt8, 0, 0, false, 3, 0, false, 1},
      {qvtWord16, 6, 0, false, 5, 0, false, 2},
      {qvtInt16, 5, 0, false, 5, 0, false, 2},
      {qvtWord32, -1, 0, false, 10, 0, false, 4},
      {qvtInt32, 0, 0, false, 10, 0, false, 4},
      {qvtInt32, 15, 3, false, 10, 0, false, 4},
      {qvtInt32, 7, 0, false, 7, 0, false, 4},
      {qvtInt64, 21, 0, false, 20, 0, false, 8},
      {qvtAutoInc, 3, 1, true, 10, 0, false, 4},
      {qvtRecRev, 0, 0, true, 10, 0, false, 4},
      {qvtSingle, 7, 3, true, 7, 3, true, 4},
      {qvtDouble, -2, 9, false, -2, 9, false, 8},
      {qvtExtended, 0, 0, false, 0, 0, false, 10},
      {qvtCurrency, 30, 2, false, 18, 2, false, 8},
      {qvtCurrency, 3, 4, false, 5, 4, false, 8},
      {qvtCurrency, 10, 7, false, 10, 4, false, 8},
      {qvtCurrency, 0, -1, false, 20, 4, false, 8},
      {qvtBCD, 2, 2, false, 3, 2, false, 8},
      {qvtBCD, 6, 2, false, 6, 2, false, 8},
      {qvtDate, 8, 1, false, 0, 0, false, 4},
      {qvtTime, 0, 0, false, 0, 0, false, 4},
      {qvtDateTime, 0, 0, false, 0, 0, false, 8},
      {qvtInterval, 3, 3, false, 0, 0, false, 8},
      {qvtBlob, 9, 0, false, 0, 0, false, 8},
      {qvtBlobMemo, 0, 0, false, 0, 0, false, 8},
      {qvtBlobGraphic, 0, 0, false, 0, 0, false, 8},
      {qvtBlobWideMemo, 0, 0, false, 0, 0, false, 8},
      {qvtByteArray, 12, 5, false, 12, 0, false, 12},
      {qvtShortString, 300, 0, false, 255, 0, false, 256},
      {qvtShortString, 300, 7, false, 255, 255, false, 256},
      {qvtShortString, 0, 0, false, 0, 0, false, 1},
      {qvtNullString, 20, 5, false, 20, 20, false, 21},
      {qvtNullString, 20, 0, false, 20, 0, false, 21},
      {qvtNullString, 20, -3, false, 20, -3, false, 21},
      {qvtNullString, INT32_MAX, 0, false, INT32_MAX, 0, false, INT32_MAX},
      {qvtWideString, 10, 1, false, 10, 10, false, 22},
      {qvtGuid, 38, 0, false, 0, 0, false, 16},
      {qvtFmtBCD, 10, 2, false, 10, 2, false, 7},
      {qvtFmtBCD, 70, 2, false, 64, 2, false, 34},
      {qvtFmtBCD, 0, 0, false, 1, 0, false, 3},
      {qvtFmtBCD, 5, 70, false, 64, 63, false, 34},
      {qvtFmtBCD, 5, -2, false, 5, 0, false, 5},
  };
  for (const Case& c : cases) {
    int32_t units = c.Units, decPl = c.DecPl, length = -99;
    bool required = c.Required;
    qvAdjustTypeAttributes(c.Type, units, decPl, required, length);
    std::string label = platform::Utf16ToUtf8(qvFieldTypeToIdentifier(c.Type)) + " " + std::to_string(c.Units) + "/" +
                        std::to_string(c.DecPl);
    EXPECT_EQ(units, c.ExpUnits) << label;
    EXPECT_EQ(decPl, c.ExpDecPl) << label;
    EXPECT_EQ(required, c.ExpRequired) << label;
    EXPECT_EQ(length, c.ExpLength) << label;
    // Adjusted attributes are a fixed point.
    int32_t u2 = units, d2 = decPl, l2 = -99;
    bool r2 = required;
    qvAdjustTypeAttributes(c.Type, u2, d2, r2, l2);
    EXPECT_EQ(u2 * 1000 + d2, units * 1000 + decPl) << label;
  }
  int32_t units = 5, decPl = 2, length = 77;
  bool required = true;
  qvAdjustTypeAttributes(static_cast<TqvFieldType>(31), units, decPl, required, length);
  EXPECT_EQ(units + decPl + length, 84);
  EXPECT_TRUE(required);
}

TEST(qvsdTypesTest, NamesOfTypes)
{
  EXPECT_EQ(qvFieldTypeToIdentifier(qvtInt32), u"qvtInt32");
  EXPECT_EQ(qvFieldTypeToDisplayName(qvtWideChar), u"Wide Char");
  EXPECT_EQ(qvFieldTypeToDisplayName(qvtFmtBCD), u"Formatted BCD");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtNullString, false), u"CHARACTER");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtNullString, true), u"CHARACTER VARYING");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtWideString, true), u"NATIONAL CHARACTER VARYING");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtBCD, false), u"DECIMAL");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtFmtBCD, true), u"DECIMAL");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtInterval, false), u"");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtDouble, true), u"DOUBLE PRECISION");
  EXPECT_EQ(qvFieldTypeToIdentifier(static_cast<TqvFieldType>(31)), u"");
  for (int t = 0; t < qvFieldTypeCount; ++t) {
    TqvFieldType found = qvtBoolean;
    ASSERT_TRUE(qvFieldTypeFromIdentifier(qvFieldTypeNames[t][0], found)) << t;
    EXPECT_EQ(found, t);
    EXPECT_FALSE(qvFieldTypeDisplayNames[t].empty());
  }
  TqvFieldType found;
  EXPECT_TRUE(qvFieldTypeFromIdentifier(u"QVTBLOBMEMO", found));
  EXPECT_EQ(found, qvtBlobMemo);
  EXPECT_FALSE(qvFieldTypeFromIdentifier(u"qvtInt128", found));
  EXPECT_FALSE(qvFieldTypeFromIdentifier(u"", found));
}

TEST(qvsdTypesTest, InterchangeableTypesAreExactlyTheGroups)
{
  int pairs = 0;
  for (int a = 0; a < qvFieldTypeCount; ++a)
    for (int b = 0; b < qvFieldTypeCount; ++b) {
      TqvFieldType ta = static_cast<TqvFieldType>(a), tb = static_cast<TqvFieldType>(b);
      EXPECT_EQ(qvInterchangeable(ta, tb), qvInterchangeable(tb, ta));
      pairs += qvInterchangeable(ta, tb);
    }
  // 31 types with themselves, plus the ordered pairs inside groups of 3, 3, 2, 4.
  EXPECT_EQ(pairs, 31 + 6 + 6 + 2 + 12);
  EXPECT_TRUE(qvInterchangeable(qvtWord32, qvtAutoInc));
  EXPECT_TRUE(qvInterchangeable(qvtRecRev, qvtAutoInc));
  EXPECT_TRUE(qvInterchangeable(qvtCurrency, qvtFmtBCD));
  EXPECT_TRUE(qvInterchangeable(qvtInterval, qvtDateTime));
  EXPECT_TRUE(qvInterchangeable(qvtBlobGraphic, qvtBlobWideMemo));
  EXPECT_FALSE(qvInterchangeable(qvtInt32, qvtWord32));
  EXPECT_FALSE(qvInterchangeable(qvtDate, qvtDateTime));
  EXPECT_FALSE(qvInterchangeable(qvtNullString, qvtShortString));
  EXPECT_FALSE(qvInterchangeable(qvtInt32, static_cast<TqvFieldType>(40)));
}

TEST(qvsdTypesTest, SqlCompatibilityIsReadRowFirst)
{
  struct Case {
    TqvFieldType A, B;
    bool Compatible;
  };
  const Case cases[] = {
      {qvtBoolean, qvtBoolean, true},   {qvtBoolean, qvtInt32, false},      {qvtInt32, qvtBoolean, false},
      {qvtChar, qvtWideChar, true},     {qvtWideChar, qvtChar, false},      {qvtWideChar, qvtWideChar, true},
      {qvtNullString, qvtBlobWideMemo, true}, {qvtBlobMemo, qvtWideString, true}, {qvtChar, qvtInt32, false},
      {qvtByte, qvtFmtBCD, true},       {qvtRecRev, qvtExtended, true},     {qvtCurrency, qvtNullString, false},
      {qvtInterval, qvtDateTime, true}, {qvtDateTime, qvtInterval, false},  {qvtDate, qvtDateTime, false},
      {qvtBlob, qvtBlobGraphic, true},  {qvtBlobGraphic, qvtBlobMemo, false}, {qvtGuid, qvtGuid, true},
      {qvtByteArray, qvtBlob, false},   {qvtTime, qvtTime, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvSqlCompatible(c.A, c.B), c.Compatible)
        << platform::Utf16ToUtf8(qvFieldTypeToIdentifier(c.A)) << " " << platform::Utf16ToUtf8(qvFieldTypeToIdentifier(c.B));
  // Every type is compatible with itself.
  for (int t = 0; t < qvFieldTypeCount; ++t)
    EXPECT_TRUE(qvSqlCompatible(static_cast<TqvFieldType>(t), static_cast<TqvFieldType>(t))) << t;
}

TEST(qvsdTypesTest, SqlResultTypes)
{
  for (int t = 0; t < qvFieldTypeCount; ++t) {
    TqvFieldType type = static_cast<TqvFieldType>(t);
    EXPECT_EQ(qvSqlResultType(qvtBoolean, type), type);
    EXPECT_EQ(qvSqlResultType(qvtChar, type), type == qvtBoolean ? qvtChar : type);
    for (TqvFieldType own : {qvtGuid, qvtByteArray, qvtBlobGraphic, qvtBlobWideMemo})
      EXPECT_EQ(qvSqlResultType(own, type), own);
  }
  struct Case {
    TqvFieldType A, B, Result;
  };
  const Case cases[] = {
      {qvtByte, qvtByte, qvtWord16},    {qvtByte, qvtInt8, qvtInt16},       {qvtWord16, qvtInt8, qvtInt32},
      {qvtWord32, qvtInt8, qvtInt64},   {qvtWord32, qvtInt16, qvtInt64},    {qvtWord32, qvtInt32, qvtInt64},
      {qvtWord32, qvtInt64, qvtInt64},  {qvtInt16, qvtSingle, qvtSingle},   {qvtByte, qvtSingle, qvtSingle},
      {qvtInt64, qvtSingle, qvtDouble}, {qvtAutoInc, qvtSingle, qvtDouble}, {qvtDate, qvtTime, qvtDateTime},
      {qvtInt32, qvtDouble, qvtDouble}, {qvtInt32, qvtCurrency, qvtCurrency}, {qvtBCD, qvtFmtBCD, qvtFmtBCD},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvSqlResultType(c.A, c.B), c.Result)
        << platform::Utf16ToUtf8(qvFieldTypeToIdentifier(c.A)) << " " << platform::Utf16ToUtf8(qvFieldTypeToIdentifier(c.B));
}

TEST(qvsdTypesTest, LockNamesAndOtherTables)
{
  EXPECT_EQ(qvLockRequestTypeToName(lrtReadLock), u"read lock");
  const std::u16string_view kinds[] = {u"unknown",   u"unknown",     u"unknown",     u"write lock", u"read lock",
                                       u"read lock", u"record lock", u"record lock", u"transaction"};
  for (int r = 0; r <= lrConflictTransaction; ++r)
    EXPECT_EQ(qvLockResultToKindName(static_cast<TqvLockResult>(r)), kinds[r]) << r;
  EXPECT_EQ(qvParamKindNames[3], u"INOUT");
  EXPECT_EQ(qvBatchOption(gboBackwards), 4);
  EXPECT_EQ(std::u16string_view(qvJournalFileExtension), u"q$2");
}

}  // namespace
}  // namespace quill
