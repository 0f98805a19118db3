/*
 * Checks that listed error codes give their own texts while unlisted ones, 0 and negative codes
 * among them, give the shared unknown text, and that a code's category is cut out of its bits.
 */
#include "engine/foundation/qvllBde.h"

#include <gtest/gtest.h>

namespace quill {
namespace qvllBde_test {
namespace {

TEST(ErrorTableTest, KnownCodesGiveTheirTextsAndOthersTheUnknownText)
{
  struct Case {
    TqvErrorCode Code;
    const char16_t* Text;
  };
  const Case cases[] = {
      {8455, u"System has been illegally re-entered."},
      {9729, u"Key violation."},
      {10051, u"Invalid Filter"},
      {12040, u"Higher table level required"},
      {15414,
       u"A TqvServerEngine without file header access factories has been detected. Please add \"qvseAllEngines\" to "
       u"your program's USES clause, and recompile."},
      {15507, u"A SIGNAL has be raised"},
      {15522, u"Message is unrecognized."},
      {0, qvUnknownErrorCodeText},
      {8707, qvUnknownErrorCodeText},
      {9220, qvUnknownErrorCodeText},
      {15512, qvUnknownErrorCodeText},
      {qvErrNoErrorCode, qvUnknownErrorCodeText},
      {-1, qvUnknownErrorCodeText},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvErrorCodeToText(c.Code), c.Text) << c.Code;
  EXPECT_EQ(std::u16string(qvUnknownErrorCodeText), u"Unknown (server exception object has unknown error code)");
}

TEST(ErrorTableTest, CategoryIsBitsEightToFifteen)
{
  // 9729 is 0x2601, so its category is 0x26, which is 38. 15521 is 0x3CA1 and gives 60; the
  // 0x7A0000 set above it must not show through. -1 has every bit set and gives 255, not a
  // negative number.
  EXPECT_EQ(qvErrorCategory(9729), 38);
  EXPECT_EQ(qvErrorCategory(15521), 60);
  EXPECT_EQ(qvErrorCategory(0x7A0000 | 15521), 60);
  EXPECT_EQ(qvErrorCategory(qvErrEOF), qvErrCatNotFound);
  EXPECT_EQ(qvErrorCategory(-1), 255);
}

}  // namespace
}  // namespace qvllBde_test
}  // namespace quill
