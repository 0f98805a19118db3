/*
 * Checks conversion between UTF-16 and Windows code pages through strings, caller-supplied buffers
 * and a lookup table. The string forms return a bool, the buffer forms a TConvertResult plus the
 * length written or needed. CP_ACP stands for a settable system page that the tests share, so a
 * test that changes it has to put it back.
 */
#include "platform/CodePages.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace quill::platform {
namespace CodePages_test {
namespace {

TEST(CodePagesTest, RoundTripsThroughSingleAndDoubleBytePages)
{
  struct Case {
    uint32_t CodePage;
    std::u16string Text;
    std::string Bytes;
  };
  // Bytes holds the literal encodings, so a mistake made alike in both directions still shows. The
  // literal is split before the e because the hex escape would otherwise swallow that letter as
  // another digit.
  const Case cases[] = {
      {1252, u"Gr\u00FC\u00DFe \u20AC", "Gr\xFC\xDF" "e \x80"},
      {1251, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {1250, u"\u0159", "\xF8"},
      {932, u"\u65E5\u672C", "\x93\xFA\x96\x7B"},
      {CP_UTF8, u"\u00E4\u20AC", "\xC3\xA4\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    std::string bytes;
    // Starts at the opposite of the expected answer, so a call that leaves the flag unwritten
    // fails.
    bool usedDefault = true;
    ASSERT_TRUE(WideToMultiByte(c.CodePage, c.Text, bytes, &usedDefault)) << c.CodePage;
    EXPECT_EQ(bytes, c.Bytes) << c.CodePage;
    EXPECT_FALSE(usedDefault);
    std::u16string back;
    ASSERT_TRUE(MultiByteToWide(c.CodePage, bytes, back));
    EXPECT_EQ(back, c.Text) << c.CodePage;
  }
}

TEST(CodePagesTest, UnmappableCharactersBecomeTheDefaultCharacter)
{
  // Cyrillic U+0416 is missing from 1252 and becomes a question mark, while 936 has it as the two
  // bytes A7 A8 and reports no substitution.
  for (uint32_t cp : {1252u, 936u}) {
    std::string bytes;
    bool usedDefault = false;
    ASSERT_TRUE(WideToMultiByte(cp, u"a\u0416b", bytes, &usedDefault));
    EXPECT_EQ(bytes, cp == 1252 ? "a?b" : "a\xA7\xA8" "b") << cp;
    EXPECT_EQ(usedDefault, cp == 1252) << cp;
  }
  std::string bytes;
  bool usedDefault = false;
  ASSERT_TRUE(WideToMultiByte(932, u"x\u0E01", bytes, &usedDefault));
  EXPECT_EQ(bytes, "x?");
  EXPECT_TRUE(usedDefault);
}

TEST(CodePagesTest, EveryByteOfASingleBytePageRoundTrips)
{
  // The zero byte is included, so the converters must go by length. Bytes that a page leaves
  // undefined, such as 0x81 in 1252, need distinct wide values too, or they could not come back.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i)
    all[static_cast<size_t>(i)] = static_cast<char>(i);
  for (uint32_t cp : {874u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u, 1258u}) {
    std::u16string wide;
    std::string back;
    ASSERT_TRUE(MultiByteToWide(cp, all, wide));
    ASSERT_TRUE(WideToMultiByte(cp, wide, back));
    EXPECT_EQ(back, all) << cp;
    EXPECT_TRUE(IsSingleByteCodePage(cp));
  }
}

// A text widens byte by byte to what the page gives each byte alone, also
// where runs of ASCII of every length stand before, between and after bytes
// from the page's upper half.
TEST(CodePagesTest, SingleBytePagesWidenAsciiRunsAndUpperBytesAlike)
{
  for (uint32_t cp : {1251u, 1252u, 20127u}) {
    char16_t single[256];
    // The expected values come from the converter itself, so the test is about long and one-byte
    // input agreeing, not about the mapping.
    for (int b = 0; b < 256; ++b) {
      std::u16string one;
      ASSERT_TRUE(MultiByteToWide(cp, std::string(1, static_cast<char>(b)), one));
      ASSERT_EQ(one.size(), 1u);
      single[b] = one[0];
    }
    for (size_t before = 0; before < 20; ++before)
      for (size_t after : {0u, 3u, 8u, 17u}) {
        std::string text;
        for (size_t i = 0; i < before; ++i)
          text += static_cast<char>('a' + i);
        text += "\xC4\xE9";
        for (size_t i = 0; i < after; ++i)
          text += static_cast<char>(0x20 + 3 * i);
        std::u16string wide;
        ASSERT_TRUE(MultiByteToWide(cp, text, wide));
        ASSERT_EQ(wide.size(), text.size());
        // Where char is signed, 0xC4 would be a negative index without the cast.
        for (size_t i = 0; i < text.size(); ++i)
          EXPECT_EQ(wide[i], single[static_cast<unsigned char>(text[i])]) << cp << " at " << i;
      }
  }
}

TEST(CodePagesTest, UnknownPagesFailAndBuffersReportTheirNeed)
{
  std::u16string wide;
  // Cleared first, so that EINVAL must come from the call below.
  errno = 0;
  EXPECT_FALSE(MultiByteToWide(4711, "x", wide));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(IsValidCodePage(4711));
  EXPECT_EQ(MaxCharSize(4711), 0u);
  EXPECT_EQ(MaxCharSize(950), 2u);

  char16_t buf[2];
  size_t written = 0;
  // On a short buffer, written reports the units needed, here 3. Two units are enough for two
  // letters, as no room for a terminator is required.
  EXPECT_EQ(MultiByteToWideBuf(1252, "abc", buf, 2, written), TConvertResult::crBufferTooSmall);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(MultiByteToWideBuf(1252, "ab", buf, 2, written), TConvertResult::crOk);
  EXPECT_EQ(MultiByteToWideBuf(4711, "ab", buf, 2, written), TConvertResult::crInvalidCodePage);
}

TEST(CodePagesTest, BufferFormsOfDoubleBytePagesAndTheSingleByteTable)
{
  // "Ａ" (full-width A) is two bytes in Shift-JIS.
  char16_t wide[4];
  size_t written = 0;
  // Three bytes become two units: the reported need counts output, not input.
  EXPECT_EQ(MultiByteToWideBuf(932, "\x82\x60x", wide, 1, written), TConvertResult::crBufferTooSmall);
  EXPECT_EQ(written, 2u);
  ASSERT_EQ(MultiByteToWideBuf(932, "\x82\x60x", wide, 4, written), TConvertResult::crOk);
  EXPECT_EQ(std::u16string(wide, written), u"\uFF21x");

  char bytes[4];
  bool usedDefault = false;
  // The full-width letter takes two bytes and the substitute for U+00E4 one, hence 3.
  EXPECT_EQ(WideToMultiByteBuf(932, u"\uFF21\u00E4", bytes, 2, written, &usedDefault),
            TConvertResult::crBufferTooSmall);
  EXPECT_EQ(written, 3u);
  ASSERT_EQ(WideToMultiByteBuf(932, u"\uFF21\u00E4", bytes, 4, written, &usedDefault), TConvertResult::crOk);
  EXPECT_EQ(std::string(bytes, written), "\x82\x60?");
  EXPECT_TRUE(usedDefault);

  const char16_t* table = SingleByteToWideTable(1252);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0x80], u'\u20AC');
  EXPECT_EQ(table[0xE4], u'\u00E4');
  // Holds while the system page is 1252, so the next test must restore the page it found.
  EXPECT_EQ(SingleByteToWideTable(CP_ACP), table);
  EXPECT_EQ(SingleByteToWideTable(932), nullptr);
  EXPECT_EQ(SingleByteToWideTable(4711), nullptr);
}

TEST(CodePagesTest, SystemCodePageIsSetExplicitly)
{
  uint32_t saved = GetACP();
  EXPECT_FALSE(SetSystemCodePage(4711));
  ASSERT_TRUE(SetSystemCodePage(1251));
  std::string bytes;
  // 0xC6 is U+0416 in page 1251; 1252 would have given a question mark.
  ASSERT_TRUE(WideToMultiByte(CP_ACP, u"\u0416", bytes));
  EXPECT_EQ(bytes, "\xC6");
  SetSystemCodePage(saved);
}

TEST(CodePagesTest, ConvertersWorkFromSeveralThreads)
{
  // The strings are local to each thread, so whatever the threads share lies inside the
  // converters.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        std::string bytes;
        std::u16string back;
        EXPECT_TRUE(WideToMultiByte(949, u"\uD55C\uAD6D\uC5B4", bytes));
        EXPECT_TRUE(MultiByteToWide(949, bytes, back));
        EXPECT_EQ(back, u"\uD55C\uAD6D\uC5B4");
      }
    });
  for (auto& t : threads)
    t.join();
}

}  // namespace
}  // namespace CodePages_test
}  // namespace quill::platform
