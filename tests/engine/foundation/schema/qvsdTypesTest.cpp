/*
 * Pins the field type helpers to fixed expectations: attribute adjustment, type names,
 * interchangeable types, SQL pair results and lock names. The tests share no state; each one
 * compares literal rows or values with what the functions return. Several loops use the type code
 * both as counter and as array index, so they rely on the codes running from 0 to qvFieldTypeCount
 * - 1 in the order of the tables. Code 31, one past the last type, plays the unknown type and must
 * be tolerated by the functions that receive it.
 */
#include "engine/foundation/schema/qvsdTypes.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill {
namespace qvsdTypes_test {
namespace {

// The adjusting function changes units, decimals and the required flag in place and returns the
// stored length in bytes through its last argument. Of the types given here with the flag set,
// AutoInc and RecRev lose it, while Boolean and Single keep it.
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
  // Integer units outside the type's digits become the maximum: Byte 4 and Byte 0 both give 3,
  // while 2 stays. Currency and BCD need one digit before the decimals, so Currency 3/4 becomes
  // 5/4. Positive decimals on text mark a fixed length and are raised to the units, 20/5 giving
  // 20/20. Lengths include terminators: WideString 10 takes (10 + 1) * 2 = 22 bytes. FmtBCD takes
  // two bytes plus one per two digits, so 5 digits need 2 + 3 = 5. NullString with INT32_MAX units
  // keeps INT32_MAX as length, because adding a terminator would overflow.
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
    // No row expects -99, so a type for which the length is not written fails the length check.
    int32_t units = c.Units, decPl = c.DecPl, length = -99;
    bool required = c.Required;
    qvAdjustTypeAttributes(c.Type, units, decPl, required, length);
    // Several rows share a type, so the label adds the original units and decimals; the working
    // copies have been changed by now.
    std::string label = platform::Utf16ToUtf8(qvFieldTypeToIdentifier(c.Type)) + " " + std::to_string(c.Units) + "/" +
                        std::to_string(c.DecPl);
    EXPECT_EQ(units, c.ExpUnits) << label;
    EXPECT_EQ(decPl, c.ExpDecPl) << label;
    EXPECT_EQ(required, c.ExpRequired) << label;
    EXPECT_EQ(length, c.ExpLength) << label;
    // Adjusted attributes are a fixed point.
    int32_t u2 = units, d2 = decPl, l2 = -99;
    bool r2 = required;
    // The results go through the function a second time. BCD 2/2, for example, becomes 3/2 and
    // must then stay 3/2, so applying the attributes repeatedly cannot drift.
    qvAdjustTypeAttributes(c.Type, u2, d2, r2, l2);
    EXPECT_EQ(u2, units) << label;
    EXPECT_EQ(d2, decPl) << label;
  }
  // An unknown type must leave its arguments alone, which is checked through their sum, 5 + 2 + 77
  // = 84, and the flag that stays set.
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
  // The flag selects the VARYING form for character types. DECIMAL and DOUBLE PRECISION have no
  // such form and come back plain even with the flag set.
  EXPECT_EQ(qvFieldTypeToSqlName(qvtNullString, false), u"CHARACTER");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtNullString, true), u"CHARACTER VARYING");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtWideString, true), u"NATIONAL CHARACTER VARYING");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtBCD, false), u"DECIMAL");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtFmtBCD, true), u"DECIMAL");
  // A type without an SQL name yields empty text rather than an error, and so does the identifier
  // of an unknown type below.
  EXPECT_EQ(qvFieldTypeToSqlName(qvtInterval, false), u"");
  EXPECT_EQ(qvFieldTypeToSqlName(qvtDouble, true), u"DOUBLE PRECISION");
  EXPECT_EQ(qvFieldTypeToIdentifier(static_cast<TqvFieldType>(31)), u"");
  // Column 0 of the name table must lead back to its own index, which fails if a row is misplaced.
  // The assertion ends the test on a failed lookup, since the found type would then mean nothing.
  for (int t = 0; t < qvFieldTypeCount; ++t) {
    TqvFieldType found = qvtBoolean;
    ASSERT_TRUE(qvFieldTypeFromIdentifier(qvFieldTypeNames[t][0], found)) << t;
    EXPECT_EQ(found, t);
    EXPECT_FALSE(qvFieldTypeDisplayNames[t].empty());
  }
  TqvFieldType found;
  // The lookup ignores case. Names that match no type, the empty one included, are reported
  // through the return value.
  EXPECT_TRUE(qvFieldTypeFromIdentifier(u"QVTBLOBMEMO", found));
  EXPECT_EQ(found, qvtBlobMemo);
  EXPECT_FALSE(qvFieldTypeFromIdentifier(u"qvtInt128", found));
  EXPECT_FALSE(qvFieldTypeFromIdentifier(u"", found));
}

TEST(qvsdTypesTest, InterchangeableTypesAreExactlyTheGroups)
{
  // A group of n types adds n * (n - 1) ordered pairs, so 3, 3, 2 and 4 members add 6, 6, 2 and
  // 12. With the 31 pairs of a type with itself the total is 57, and an additional or lost pair
  // shifts it.
  int pairs = 0;
  for (int a = 0; a < qvFieldTypeCount; ++a)
    for (int b = 0; b < qvFieldTypeCount; ++b) {
      TqvFieldType ta = static_cast<TqvFieldType>(a), tb = static_cast<TqvFieldType>(b);
      EXPECT_EQ(qvInterchangeable(ta, tb), qvInterchangeable(tb, ta));
      pairs += qvInterchangeable(ta, tb);
    }
  // 31 types with themselves, plus the ordered pairs inside groups of 3, 3, 2, 4.
  EXPECT_EQ(pairs, 31 + 6 + 6 + 2 + 12);
  // The count alone would accept wrong members, so these checks name pairs from the four groups
  // and then near misses, such as signed against unsigned 32-bit integers.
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

// Every pair of the 31 types: row = running type, column = next type; "."
// is incompatible, else the combined type's code in base 31 (0-9, A-U).
TEST(qvsdTypesTest, SqlPairTableForAll961Pairs)
{
  // Order matters: Char followed by WideChar gives 2, WideChar, but WideChar followed by Char is
  // incompatible. The result can be a third type: Byte with Int8 gives 7, Int16, which holds both
  // ranges. Rows and columns follow the type codes, so a new type needs a new row, a new column
  // and a new digit.
  const char* const rows[qvFieldTypeCount] = {
      "0..............................",  // Boolean
      ".12.................K..NOP...T.",  // Char
      "..2............................",  // WideChar
      "...44577895BCDE...........Q.S.U",  // Byte
      "...44588895BCDE...........Q.S.U",  // Word16
      "...55599995BCDE...........Q.S.U",  // Word32
      "...88967899BCDE...........Q.S.U",  // Int8
      "...88977899BCDE...........Q.S.U",  // Int16
      "...88988899BCDE...........Q.S.U",  // Int32
      "...99999999CCDE...........Q.S.U",  // Int64
      "...55599995CCDE...........Q.S.U",  // AutoInc
      "...BBBBBBBBBCDE...........Q.C.C",  // Single
      "...CCCCCCCCCCDE...........Q.C.C",  // Double
      "...DDDDDDDDDDDE...........Q.D.D",  // Extended
      "...EEEEEEEEEEEE...........Q.S.U",  // Currency
      "...............F...............",  // Date
      "................G..............",  // Time
      ".................H.............",  // DateTime
      ".................II............",  // Interval
      "...................J.L.........",  // Blob
      ".KK.................K..KKK...T.",  // BlobMemo
      "...................L.L.........",  // BlobGraphic
      "......................M........",  // ByteArray
      ".NN.................K..NOP...T.",  // ShortString
      ".OO.................K..OOP...T.",  // NullString
      ".PP.................T..PPP...T.",  // WideString
      "...55599999BCDE...........Q.S.U",  // RecRev
      "...........................R...",  // Guid
      "...SSSSSSSSCCDS...........Q.S.U",  // BCD
      ".TT.................T..TTT...T.",  // BlobWideMemo
      "...UUUUUUUUUUUU...........Q.U.U",  // FmtBCD
  };
  // A character's position is the type code it stands for, so A is 10 and U is 30.
  const std::string digits = "0123456789ABCDEFGHIJKLMNOPQRSTU";
  for (int a = 0; a < qvFieldTypeCount; ++a)
    for (int b = 0; b < qvFieldTypeCount; ++b) {
      auto first = static_cast<TqvFieldType>(a);
      auto next = static_cast<TqvFieldType>(b);
      char code = rows[a][b];
      SCOPED_TRACE(platform::Utf16ToUtf8(qvFieldTypeToIdentifier(first)) + " " +
                   platform::Utf16ToUtf8(qvFieldTypeToIdentifier(next)));
      EXPECT_EQ(qvSqlCompatible(first, next), code != '.');
      // An incompatible pair returns the running type unchanged. The dot has to be sorted out
      // before the search, because it is not among the digits and has no position.
      EXPECT_EQ(qvSqlResultType(first, next), code == '.' ? first : static_cast<TqvFieldType>(digits.find(code)));
    }
  EXPECT_FALSE(qvSqlCompatible(static_cast<TqvFieldType>(31), qvtInt32));
  EXPECT_EQ(qvSqlResultType(static_cast<TqvFieldType>(31), qvtInt32), static_cast<TqvFieldType>(31));
}

TEST(qvsdTypesTest, LockNamesAndOtherTables)
{
  EXPECT_EQ(qvLockRequestTypeToName(lrtReadLock), u"read lock");
  // Indexed by the lock result's value. The loop runs up to lrConflictTransaction, so a result
  // added before it needs an entry here, or the loop reads past the end of the array.
  const std::u16string_view kinds[] = {u"unknown",   u"unknown",     u"unknown",     u"write lock", u"read lock",
                                       u"read lock", u"record lock", u"record lock", u"transaction"};
  for (int r = 0; r <= lrConflictTransaction; ++r)
    EXPECT_EQ(qvLockResultToKindName(static_cast<TqvLockResult>(r)), kinds[r]) << r;
  EXPECT_EQ(qvParamKindNames[3], u"INOUT");
  EXPECT_EQ(qvBatchOption(gboBackwards), 4);
  // Building a view makes this a comparison of characters; two bare pointers would be compared by
  // address.
  EXPECT_EQ(std::u16string_view(qvJournalFileExtension), u"q$2");
}

}  // namespace
}  // namespace qvsdTypes_test
}  // namespace quill
