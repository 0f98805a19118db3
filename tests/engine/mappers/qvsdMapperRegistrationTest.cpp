// The registration table: the 54 rows written out as data, the pairs they
// give, and the registry compared with them pair by pair.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mappers/qvsdFieldMapper.h"
#include "tests/engine/mappers/ConverterTestSupport.h"

namespace quill {
namespace {

struct TRow {
  const char* Class;
  TqvFieldType Source;
  std::vector<TqvFieldType> Targets;
};

std::vector<TRow> Rows()
{
  const std::vector<TqvFieldType> numeric = {
      qvtBoolean, qvtInt8,     qvtInt16,    qvtInt32,    qvtInt64,      qvtByte,        qvtWord16,
      qvtWord32,  qvtAutoInc,  qvtRecRev,   qvtSingle,   qvtDouble,     qvtExtended,    qvtCurrency,
      qvtBCD,     qvtByteArray, qvtChar,    qvtWideChar, qvtNullString, qvtShortString, qvtWideString};
  const std::vector<TqvFieldType> dates = {qvtDateTime,   qvtDate,        qvtTime,      qvtByteArray,
                                           qvtNullString, qvtShortString, qvtWideString};
  const std::vector<TqvFieldType> chars = {
      qvtBoolean, qvtChar,   qvtWideChar, qvtInt8,     qvtInt16,    qvtInt32,     qvtInt64,
      qvtByte,    qvtWord16, qvtWord32,   qvtAutoInc,  qvtRecRev,   qvtSingle,    qvtDouble,
      qvtExtended, qvtCurrency, qvtBCD,   qvtByteArray, qvtShortString, qvtNullString, qvtWideString};
  const std::vector<TqvFieldType> parsed = {
      qvtBoolean, qvtInt8,   qvtInt16,  qvtInt32,    qvtInt64,  qvtByte,     qvtWord16, qvtAutoInc,
      qvtRecRev,  qvtWord32, qvtSingle, qvtDouble,   qvtExtended, qvtBCD,    qvtCurrency, qvtDate,
      qvtTime,    qvtDateTime, qvtByteArray, qvtGuid, qvtChar,   qvtWideChar};
  const std::vector<TqvFieldType> blobs = {qvtBlob, qvtBlobMemo, qvtBlobWideMemo, qvtBlobGraphic};
  return {
      {"TqvBooleanMapper", qvtBoolean, numeric},
      {"TqvInt8Mapper", qvtInt8, numeric},
      {"TqvInt16Mapper", qvtInt16, numeric},
      {"TqvInt32Mapper", qvtInt32, numeric},
      {"TqvInt64Mapper", qvtInt64, numeric},
      {"TqvByte8Mapper", qvtByte, numeric},
      {"TqvWord16Mapper", qvtWord16, numeric},
      {"TqvWord32Mapper", qvtWord32, numeric},
      {"TqvWord32Mapper", qvtAutoInc, numeric},
      {"TqvWord32Mapper", qvtRecRev, numeric},
      {"TqvSingleMapper", qvtSingle, numeric},
      {"TqvDoubleMapper", qvtDouble, numeric},
      {"TqvExtendedMapper", qvtExtended, numeric},
      {"TqvCurrencyMapper", qvtCurrency, numeric},
      {"TqvCurrencyMapper", qvtBCD, numeric},
      {"TqvTimeMapper", qvtTime, dates},
      {"TqvDateMapper", qvtDate, dates},
      {"TqvDateTimeMapper", qvtDateTime, dates},
      {"TqvGuidMapper", qvtGuid, {qvtGuid, qvtByteArray, qvtNullString, qvtShortString, qvtWideString}},
      {"TqvShortStringToShortStringMapper", qvtShortString, {qvtShortString}},
      {"TqvShortStringToNullStringMapper", qvtShortString, {qvtNullString}},
      {"TqvNullStringToNullStringMapper", qvtNullString, {qvtNullString}},
      {"TqvNullStringToShortStringMapper", qvtNullString, {qvtShortString}},
      {"TqvWideStringToAnsiStringMapper", qvtWideString, {qvtNullString, qvtShortString}},
      {"TqvAnsiStringToWideStringMapper", qvtShortString, {qvtWideString}},
      {"TqvAnsiStringToWideStringMapper", qvtNullString, {qvtWideString}},
      {"TqvWideStringToWideStringMapper", qvtWideString, {qvtWideString}},
      {"TqvCharMapper", qvtChar, chars},
      {"TqvWideCharMapper", qvtWideChar, chars},
      {"TqvShortStringMapper", qvtShortString, parsed},
      {"TqvNullStringMapper", qvtNullString, parsed},
      {"TqvWideStringMapper", qvtWideString, parsed},
      {"TqvByteArrayMapper", qvtByteArray, {qvtByteArray, qvtGuid, qvtNullString, qvtShortString, qvtWideString}},
      {"TqvBlobMapper", qvtBlob, blobs},
      {"TqvBlobMapper", qvtBlobMemo, {qvtBlob, qvtBlobGraphic}},
      {"TqvBlobMapper", qvtBlobWideMemo, {qvtBlob, qvtBlobWideMemo, qvtBlobGraphic}},
      {"TqvBlobMapper", qvtBlobGraphic, blobs},
      {"TqvBlobMemoToBlobMemoMapper", qvtBlobMemo, {qvtBlobMemo}},
      {"TqvBlobMemoToBlobWideMemoMapper", qvtBlobMemo, {qvtBlobWideMemo}},
      {"TqvBlobWideMemoToBlobMemoMapper", qvtBlobWideMemo, {qvtBlobMemo}},
      {"TqvNullStringToBlobMapper", qvtNullString, blobs},
      {"TqvShortStringToBlobMapper", qvtShortString, blobs},
      {"TqvWideStringToBlobMapper", qvtWideString, blobs},
      {"TqvBlobToNullStringMapper", qvtBlob, {qvtNullString}},
      {"TqvBlobToNullStringMapper", qvtBlobGraphic, {qvtNullString}},
      {"TqvBlobToNullStringMapper", qvtBlobMemo, {qvtNullString}},
      {"TqvBlobToShortStringMapper", qvtBlob, {qvtShortString}},
      {"TqvBlobToShortStringMapper", qvtBlobGraphic, {qvtShortString}},
      {"TqvBlobToShortStringMapper", qvtBlobMemo, {qvtShortString}},
      {"TqvBlobToWideStringMapper", qvtBlob, {qvtWideString}},
      {"TqvBlobToWideStringMapper", qvtBlobGraphic, {qvtWideString}},
      {"TqvBlobToWideStringMapper", qvtBlobMemo, {qvtWideString}},
      {"TqvBlobWideMemoToAnsiStringMapper", qvtBlobWideMemo, {qvtNullString, qvtShortString}},
      {"TqvBlobWideMemoToWideStringMapper", qvtBlobWideMemo, {qvtWideString}},
  };
}

TEST(MapperRegistrationTable, HoldsExactlyThePairsOfItsRowsOneClassEach)
{
  const std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 54u);
  std::set<std::pair<int, int>> pairs;
  size_t registrations = 0;
  for (const TRow& row : rows)
    for (TqvFieldType target : row.Targets) {
      ++registrations;
      EXPECT_TRUE(pairs.insert({row.Source, target}).second) << "a pair listed twice";
      SCOPED_TRACE(testing::Message() << row.Class << " " << int(row.Source) << " -> " << int(target));
      ASSERT_EQ(TqvBaseFieldMapper::GetMapperCount(row.Source, target), 1);
      EXPECT_STREQ(TqvBaseFieldMapper::GetMapper(row.Source, target, 0)->Name, row.Class);
    }
  EXPECT_EQ(registrations, 503u);
  EXPECT_EQ(pairs.size(), 503u);
  int empty = 0;
  for (int source = 0; source < qvFieldTypeCount; ++source)
    for (int target = 0; target < qvFieldTypeCount; ++target) {
      const bool listed = pairs.count({source, target}) != 0;
      if (source == qvtInterval || source == qvtFmtBCD || target == qvtInterval || target == qvtFmtBCD)
        EXPECT_FALSE(listed) << source << " -> " << target;
      if (!listed) {
        ++empty;
        EXPECT_EQ(TqvBaseFieldMapper::GetMapperCount(TqvFieldType(source), TqvFieldType(target)), 0)
            << source << " -> " << target;
      }
    }
  EXPECT_EQ(empty, 961 - 503);
}

TEST(MapperRegistrationTable, PairsWithIntervalOrFmtBcdYieldNoConverter)
{
  for (TqvFieldType odd : {qvtInterval, qvtFmtBCD})
    for (int other = 0; other < qvFieldTypeCount; ++other) {
      const TqvFieldType type = TqvFieldType(other);
      for (TqvDataLossAction action : {dlaBestFit, dlaFail}) {
        test::TConversion from(test::TFieldDef{u"S", odd, 10, 2}, test::TFieldDef{u"T", type, 10, 2}, action);
        EXPECT_FALSE(from.HasConverter()) << int(odd) << " -> " << other;
        test::TConversion into(test::TFieldDef{u"S", type, 10, 2}, test::TFieldDef{u"T", odd, 10, 2}, action);
        EXPECT_FALSE(into.HasConverter()) << other << " -> " << int(odd);
      }
    }
}

}  // namespace
}  // namespace quill
