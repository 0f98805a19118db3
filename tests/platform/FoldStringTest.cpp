/*
 * Checks the folding of text into composed, decomposed, digit and ligature forms, and the flags
 * and buffers it refuses. Fold calls the function twice, first without a buffer for the length and
 * then to fill one.
 */
#include "platform/FoldString.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quill::platform {
namespace FoldString_test {
namespace {

std::u16string Fold(uint32_t aFlags, std::u16string_view aText)
{
  const int32_t needed = FoldStringW(aFlags, aText, nullptr, 0);
  // Zero means failure, but empty input gives zero as well.
  if (needed == 0)
    return u"<error>";
  std::u16string out(size_t(needed), u'\0');
  const int32_t written = FoldStringW(aFlags, aText, out.data(), needed);
  out.resize(size_t(written));
  return out;
}

TEST(FoldStringTest, Forms)
{
  EXPECT_EQ(Fold(MAP_PRECOMPOSED, u"A\u0308ra"), u"\u00C4ra");
  EXPECT_EQ(Fold(MAP_COMPOSITE, u"\u00C4ra"), u"A\u0308ra");
  EXPECT_EQ(Fold(MAP_FOLDDIGITS, u"\u00B2\uFF13"), u"23");
  EXPECT_EQ(Fold(MAP_EXPAND_LIGATURES, u"\uFB00"), u"ff");
  EXPECT_EQ(Fold(MAP_FOLDCZONE | MAP_COMPOSITE, u"\uFF21\u00C4"), u"AA\u0308");
}

TEST(FoldStringTest, Refusals)
{
  // No flag, contradictory pairs, and unknown bits, alone or beside a valid flag.
  for (uint32_t flags : {0u, MAP_PRECOMPOSED | MAP_COMPOSITE, MAP_EXPAND_LIGATURES | MAP_COMPOSITE,
                         MAP_EXPAND_LIGATURES | MAP_PRECOMPOSED, 0x1u, MAP_PRECOMPOSED | 0x100u}) {
    errno = 0;
    EXPECT_EQ(FoldStringW(flags, u"a", nullptr, 0), 0) << flags;
    EXPECT_EQ(errno, EINVAL) << flags;
  }
  EXPECT_EQ(FoldStringW(MAP_PRECOMPOSED, u"", nullptr, 0), 0);
  char16_t small[2];
  errno = 0;
  // Each letter splits into a base and a mark, so four units are needed and two are offered.
  EXPECT_EQ(FoldStringW(MAP_COMPOSITE, u"\u00C4\u00D6", small, 2), 0);
  EXPECT_EQ(errno, ENOBUFS);
}

}  // namespace
}  // namespace FoldString_test
}  // namespace quill::platform
