#include "platform/FilterExpression.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill::platform {
namespace FilterExpression_test {
namespace {

uint16_t U16(const std::vector<uint8_t>& b, size_t p)
{
  return static_cast<uint16_t>(b[p] | (b[p + 1] << 8));
}

uint32_t U32(const std::vector<uint8_t>& b, size_t p)
{
  return b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (static_cast<uint32_t>(b[p + 3]) << 24);
}

TEST(FilterExpressionTest, ComparisonOfAFieldWithATextConstantHasTheFormatsBytes)
{
  // Name = 'Ab', case-insensitive, partial length 3.
  TFilterExpressionBuilder builder;
  auto* root = builder.Compare(TCANOperator::coEQ, builder.Field(2, u"Name"), builder.ConstText(u"Ab"), true, 3);
  std::vector<uint8_t> blob = builder.Build(root);
  const std::vector<uint8_t> expected = {
      // header: version 1, size 60, 3 nodes, nodes at 10, literals at 52
      1, 0, 60, 0, 3, 0, 10, 0, 52, 0,
      // compare node at 0: class 3, operator 3, case flag 1, partial 3, left 16, right 28
      3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 3, 0, 16, 0, 28, 0,
      // field node at 16: class 4, field 2, name at literal 0
      4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
      // constant node at 28: class 5, type 1, size 3, value at literal 5
      5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0, 5, 0,
      // literals: "Name\0", "Ab\0"
      'N', 'a', 'm', 'e', 0, 'A', 'b', 0};
  EXPECT_EQ(blob, expected);
}

TEST(FilterExpressionTest, TreesAreLaidOutRootFirstWithWorkingReferences)
{
  // (A < 5 or not B is blank) and continue
  TFilterExpressionBuilder builder;
  auto* less = builder.Compare(TCANOperator::coLT, builder.Field(1, u"A"), builder.ConstInt32(5));
  auto* blank = builder.Unary(TCANOperator::coNOT, builder.Unary(TCANOperator::coISBLANK, builder.Field(2, u"B")));
  auto* root = builder.Binary(TCANOperator::coAND, builder.Binary(TCANOperator::coOR, less, blank),
                              builder.Continue(true));
  std::vector<uint8_t> blob = builder.Build(root);
  ASSERT_EQ(U16(blob, 2), blob.size());
  EXPECT_EQ(U16(blob, 4), 9);
  const size_t nodes = U16(blob, 6), literals = U16(blob, 8);
  auto node = [&](uint16_t aOffset) { return nodes + aOffset; };
  // Root: and of (or ...) and continue.
  EXPECT_EQ(U32(blob, node(0)), 2u);
  EXPECT_EQ(U32(blob, node(0) + 4), 10u);
  size_t orNode = node(U16(blob, node(0) + 8)), cont = node(U16(blob, node(0) + 10));
  EXPECT_EQ(U32(blob, orNode + 4), 11u);
  EXPECT_EQ(U32(blob, cont), 7u);
  EXPECT_EQ(U16(blob, cont + 8), 1);
  // The constant 5 of the comparison reads back through its literal offset.
  size_t cmp = node(U16(blob, orNode + 8));
  size_t constant = node(U16(blob, cmp + 14));
  EXPECT_EQ(U16(blob, constant + 8), 6);
  EXPECT_EQ(U16(blob, constant + 10), 4);
  EXPECT_EQ(U32(blob, literals + U16(blob, constant + 12)), 5u);
}

TEST(FilterExpressionTest, WideTextCarriesItsByteCount)
{
  TFilterExpressionBuilder builder;
  auto* root = builder.ConstWideText(u"\u00E4b");
  std::vector<uint8_t> blob = builder.Build(root);
  const size_t literal = U16(blob, 8) + U16(blob, U16(blob, 6) + 12);
  EXPECT_EQ(U16(blob, U16(blob, 6) + 8), 0x1007);
  EXPECT_EQ(U16(blob, U16(blob, 6) + 10), 6);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin() + literal, blob.begin() + literal + 6),
            (std::vector<uint8_t>{4, 0, 0xE4, 0, 'b', 0}));
}

TEST(FilterExpressionTest, ExpressionsBeyondSixteenBitOffsetsAreRefused)
{
  TFilterExpressionBuilder builder;
  std::u16string big(33000, u'x');
  EXPECT_THROW(builder.ConstWideText(big), EConvertError);
  // Literals that fit one by one but not together.
  auto* a = builder.ConstWideText(big.substr(0, 20000));
  auto* b = builder.ConstWideText(big.substr(0, 20000));
  EXPECT_THROW(builder.Build(builder.Compare(TCANOperator::coEQ, a, b)), EConvertError);
}

}  // namespace
}  // namespace FilterExpression_test
}  // namespace quill::platform
