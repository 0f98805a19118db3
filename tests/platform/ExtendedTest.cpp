/*
 * Converts Extended values to their ten stored bytes and back, first against fixed byte patterns,
 * then as round trips at the extremes of the range. ToBytes returns an array, so a whole value
 * compares at once.
 */
#include "platform/Extended.h"

#include <array>
#include <cmath>

#include <gtest/gtest.h>

namespace quill::platform {
namespace Extended_test {
namespace {

using TBytes = std::array<uint8_t, 10>;

TBytes ToBytes(Extended aValue)
{
  TBytes b{};
  ExtendedToBytes(aValue, b.data());
  return b;
}

TEST(ExtendedTest, StoredFormIsMantissaThenSignAndExponent)
{
  struct Case {
    Extended Value;
    TBytes Bytes;
  };
  // Bytes run low to high: -2.5 is -1.25 * 2^1, so the mantissa, its leading 1 bit stored, ends in
  // A0, and 0xC000 joins the sign bit to the exponent 1 + 16383.
  const Case cases[] = {
      {1.0L, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {-2.5L, {0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0}},
      {0.0L, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {3.14159265358979323846264338327950288L, {0x35, 0xC2, 0x68, 0x21, 0xA2, 0xDA, 0x0F, 0xC9, 0x00, 0x40}},
      {INFINITY, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToBytes(c.Value), c.Bytes) << static_cast<double>(c.Value);
    EXPECT_EQ(BytesToExtended(c.Bytes.data()), c.Value);
  }
}

TEST(ExtendedTest, EveryKindOfValueRoundTrips)
{
  const Extended values[] = {std::numeric_limits<Extended>::denorm_min(), std::numeric_limits<Extended>::max(),
                             -std::numeric_limits<Extended>::min(), 1e-4000L, 1.0L / 3, -0.0L};
  for (Extended v : values) {
    TBytes b = ToBytes(v);
    Extended back = BytesToExtended(b.data());
    EXPECT_EQ(back, v);
    // -0.0 equals 0.0, so a lost sign shows only here.
    EXPECT_EQ(std::signbit(back), std::signbit(v));
    EXPECT_EQ(ToBytes(back), b);
  }
  TBytes nan = ToBytes(std::numeric_limits<Extended>::quiet_NaN());
  EXPECT_TRUE(std::isnan(BytesToExtended(nan.data())));
}

}  // namespace
}  // namespace Extended_test
}  // namespace quill::platform
