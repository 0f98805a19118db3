// Variant arithmetic: kinds of results, checked overflow, division rules.
#include "platform/VariantArith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quill::platform {
namespace VariantArith_test {
namespace {

using TOp = std::function<Variant(const Variant&, const Variant&)>;

// One operation with its expected outcome. In rows that expect an error, Type is a filler: an
// operation that throws never reaches the check of the kind.
struct TCase {
  const char* Name;
  TOp Op;
  Variant A, B;
  TVarType Type;
  std::u16string Text;  // the result as text; "!" + class name for an error
};

TEST(VariantArith, Table)
{
  // Two 32-bit integers give a 32-bit result unless it overflows; then it widens to 2147483648 as
  // Int64. One Int64 operand keeps the result Int64, even for 1+1, and beyond that range an error
  // is raised. Currency counts ten-thousandths: 5 times 5000 scaled is 0.0005 * 0.5 = 0.00025, a
  // tie that goes to the even 0.0002. Integer division cuts toward zero, so -7 by 2 is -3.
  const std::vector<TCase> cases = {
      {"int+int", VarAdd, Variant(2), Variant(3), varInteger, u"5"},
      {"int32 overflow widens", VarAdd, Variant(INT32_MAX), Variant(1), varInt64, u"2147483648"},
      {"int64+int", VarAdd, Variant(int64_t(1)), Variant(1), varInt64, u"2"},
      {"int64 overflow", VarAdd, Variant(INT64_MAX), Variant(1), varNull, u"!EVariantOverflowError"},
      {"int64 sub overflow", VarSub, Variant(INT64_MIN), Variant(1), varNull, u"!EVariantOverflowError"},
      {"int64 mul overflow", VarMul, Variant(INT64_MIN), Variant(-1), varNull, u"!EVariantOverflowError"},
      {"min div -1", VarIntDiv, Variant(INT64_MIN), Variant(-1), varNull, u"!EVariantOverflowError"},
      {"int div truncates", VarIntDiv, Variant(-7), Variant(2), varInteger, u"-3"},
      {"int div zero", VarIntDiv, Variant(1), Variant(0), varNull, u"!EZeroDivide"},
      {"real div of ints", VarDiv, Variant(7), Variant(2), varDouble, u"3.5"},
      {"uint64 beyond int64", VarAdd, Variant::FromUInt64(UINT64_MAX), Variant(0), varNull,
       u"!EVariantOverflowError"},
      {"float side", VarMul, Variant(3), Variant(0.5), varDouble, u"1.5"},
      {"currency exact", VarAdd, Variant(Currency::FromScaled(1)), Variant(Currency::FromScaled(2)), varCurrency,
       u"0.0003"},
      {"currency product rounds to even", VarMul, Variant(Currency::FromScaled(5)),
       Variant(Currency::FromScaled(5000)), varCurrency, u"0.0002"},
      {"currency overflow", VarMul, Variant(Currency::FromScaled(INT64_MAX)), Variant(2), varNull,
       u"!EVariantOverflowError"},
      {"currency times huge integer", VarMul, Variant(Currency::FromScaled(INT64_MIN)), Variant(INT64_MAX), varNull,
       u"!EVariantOverflowError"},
      {"currency division", VarDiv, Variant(Currency::FromScaled(10000)), Variant(3), varCurrency, u"0.3333"},
      {"strings concatenate", VarAdd, Variant(u"ab"), Variant(u"cd"), varString, u"abcd"},
      {"text with number", VarAdd, Variant(u"1.5"), Variant(2), varDouble, u"3.5"},
      {"text not a number", VarSub, Variant(u"x"), Variant(2), varNull, u"!EVariantTypeCastError"},
      {"null", VarMul, Variant::Null(), Variant(2), varNull, u""},
      {"date plus number", VarAdd, Variant::FromDate(1.0), Variant(1), varDate, u""},
      {"date minus date", VarSub, Variant::FromDate(3.0), Variant::FromDate(1.0), varDouble, u"2"},
      {"bytes refused", VarAdd, Variant::FromBytes({1}, 1), Variant(1), varNull, u"!EVariantTypeCastError"},
  };
  for (const TCase& c : cases) {
    try {
      Variant r = c.Op(c.A, c.B);
      EXPECT_EQ(r.Type(), c.Type) << c.Name;
      // Null has no text to convert to, and the date row checks just its kind; both leave Text
      // empty.
      if (!c.Text.empty())
        EXPECT_EQ(r.AsString(), c.Text) << c.Name;
    } catch (const Exception& e) {
      // An error in a row that expects a value fails here too, since its Text has no "!" and so
      // cannot match.
      EXPECT_EQ(u"!" + e.ClassName(), c.Text) << c.Name;
    }
  }
}

TEST(VariantArith, NegateAndFiniteness)
{
  // The negated value, 2147483648, is one beyond the 32-bit range, so the result widens. Int64 and
  // Currency have no wider kind to go to and raise an overflow.
  EXPECT_EQ(VarNeg(Variant(INT32_MIN)).Type(), varInt64);
  EXPECT_THROW(VarNeg(Variant(INT64_MIN)), EVariantOverflowError);
  EXPECT_THROW(VarNeg(Variant(Currency::FromScaled(INT64_MIN))), EVariantOverflowError);
  EXPECT_EQ(VarNeg(Variant(2.5)).AsDouble(), -2.5);
  EXPECT_TRUE(VarNeg(Variant::Null()).IsNull());
  // Real division by zero yields a non-finite value, unlike the integer division in the table,
  // which raises EZeroDivide.
  EXPECT_FALSE(VarIsFinite(VarDiv(Variant(1.0), Variant(0.0))));
  EXPECT_FALSE(VarIsFinite(Variant(std::nan(""))));
  EXPECT_TRUE(VarIsFinite(Variant(1)));
  EXPECT_TRUE(VarIsInteger(Variant::FromByte(1)));
  // Boolean is not counted as an integer, although it converts to one.
  EXPECT_FALSE(VarIsInteger(Variant(true)));
}

}  // namespace
}  // namespace VariantArith_test
}  // namespace quill::platform
