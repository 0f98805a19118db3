/*
 * Converts text between UTF-16 and code-page bytes, quotes it and maps it by locale, comparing
 * each result with a literal. Results come back through an out parameter, which several tests fill
 * beforehand so that a call that leaves it untouched shows up. Failing calls go through
 * ExpectOSError, which checks the raised error down to the action text stored in it.
 */
#include "engine/foundation/qvllWideString.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"

namespace quill {
namespace qvllWideString_test {
namespace {

// Runs aCall, which must raise the operating-system error with aAction.
template <class Call>
void ExpectOSError(Call aCall, const std::u16string& aAction)
{
  try {
    aCall();
    // Reached only when aCall returns normally. ADD_FAILURE records the failure without throwing,
    // and an exception of another type leaves this function and fails the test in gtest.
    ADD_FAILURE() << "no error raised";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047);
    EXPECT_EQ(e.GetOSError(), EINVAL);
    // Searching backwards from position 0 can match only at index 0, so this is a starts-with
    // test. The text after the colon is left uncompared.
    EXPECT_EQ(e.GetErrorMessage().rfind(u"Operating system error in " + aAction + u": ", 0), 0u)
        << platform::Utf16ToUtf8(e.GetErrorMessage());
    EXPECT_EQ(e.GetCustomInfos().Values(qvInfoAction), aAction);
  }
}

TEST(WideStringTest, CodePageZeroIsTheEngineDefault)
{
  TqvWideString wide;
  qvStringToWideString("abc", 0, wide);
  EXPECT_EQ(wide, u"abc");
  qvStringToWideString("\x80", 0, wide);  // the euro sign in 1252
  EXPECT_EQ(wide, u"\u20AC");

  // The system code page outlives this test, so it is saved here and put back at the end. Only the
  // switch itself is an ASSERT; the checks after it are EXPECTs, so a mismatch still reaches the
  // restoring call.
  uint32_t saved = platform::GetACP();
  ASSERT_TRUE(platform::SetSystemCodePage(1251));
  // Byte C6 is U+0416 in 1251 but U+00C6 in 1252, so the result shows which code page a 0 was
  // resolved to.
  qvStringToOleWideString("\xC6", 0, wide);
  EXPECT_EQ(wide, u"\u0416");
  std::string bytes;
  qvWideStringToString(u"\u0416", 0, bytes);
  EXPECT_EQ(bytes, "\xC6");
  platform::SetSystemCodePage(saved);
}

TEST(WideStringTest, ConversionsInBothDirections)
{
  struct Case {
    uint16_t CodePage;
    std::u16string Wide;
    std::string Bytes;
  };
  // A hex escape takes in every hex digit that follows, so "\xDF" and "e" must stay separate
  // literals, as must "\xE1" and "d". The last two rows have characters of several bytes: three
  // characters give six bytes in 932, and two give 2 + 3 bytes in 65001.
  const Case cases[] = {
      {1252, u"Gr\u00FC\u00DFe", "Gr\xFC\xDF" "e"},
      {1250, u"\u0159\u00E1d", "\xF8\xE1" "d"},
      {932, u"\u65E5\u672C\u8A9E", "\x93\xFA\x96\x7B\x8C\xEA"},
      {65001, u"\u00E4\u20AC", "\xC3\xA4\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    TqvWideString wide;
    qvStringToWideString(c.Bytes, c.CodePage, wide);
    EXPECT_EQ(wide, c.Wide) << c.CodePage;
    // The string and the array below are reused from call to call, so each conversion must replace
    // the old content; appending would fail the next comparison.
    std::string bytes;
    qvWideStringToString(c.Wide, c.CodePage, bytes);
    EXPECT_EQ(bytes, c.Bytes) << c.CodePage;
    qvOleWideStringToString(c.Wide, c.CodePage, bytes);
    EXPECT_EQ(bytes, c.Bytes) << c.CodePage;
    TqvDynByteArray array;
    qvWideStringToBytes(c.Wide, c.CodePage, array);
    EXPECT_EQ(std::string(array.begin(), array.end()), c.Bytes) << c.CodePage;
    qvWideStringBufferToBytes(c.Wide.data(), static_cast<int32_t>(c.Wide.size()), c.CodePage, array);
    EXPECT_EQ(std::string(array.begin(), array.end()), c.Bytes) << c.CodePage;
    qvWideStringBufferToString(c.Wide.data(), static_cast<int32_t>(c.Wide.size()), c.CodePage, bytes);
    EXPECT_EQ(bytes, c.Bytes) << c.CodePage;
  }
  // Part of a buffer; characters the code page lacks become "?".
  std::string bytes;
  // The count is in UTF-16 units: 3 takes a, U+0416 and b and leaves c out.
  qvWideStringBufferToString(u"a\u0416bc", 3, 1252, bytes);
  EXPECT_EQ(bytes, "a?b");
}

TEST(WideStringTest, EmptyInputsGiveEmptyResultsWithoutConverting)
{
  // Even an unknown code page is not looked at for an empty text.
  TqvWideString wide = u"old";
  qvStringToWideString("", 4711, wide);
  EXPECT_EQ(wide, u"");
  std::string bytes = "old";
  qvWideStringToString(u"", 4711, bytes);
  EXPECT_EQ(bytes, "");
  TqvDynByteArray array{1, 2};
  qvWideStringBufferToBytes(u"abc", 0, 1252, array);
  EXPECT_TRUE(array.empty());
  array = {1};
  // A negative count is treated like an empty text, so code page 4711 raises nothing here.
  qvWideStringBufferToBytes(u"abc", -5, 4711, array);
  EXPECT_TRUE(array.empty());
  bytes = "old";
  // A null buffer gives an empty result even though the count says 3.
  qvWideStringBufferToString(nullptr, 3, 1252, bytes);
  EXPECT_EQ(bytes, "");
}

TEST(WideStringTest, UnknownCodePageRaisesWithTheFirstActionText)
{
  TqvWideString wide;
  std::string bytes;
  TqvDynByteArray array;
  // The action text names the routine that does the conversion, not always the one called: the Ole
  // variant reports qvStringToWideString, and qvWideStringToBytes reports qvWideStringToString.
  ExpectOSError([&] { qvStringToWideString("abc", 4711, wide); }, u"qvStringToWideString/MultiByteToWideChar/1");
  ExpectOSError([&] { qvStringToOleWideString("abc", 4711, wide); }, u"qvStringToWideString/MultiByteToWideChar/1");
  ExpectOSError([&] { qvWideStringToString(u"abc", 4711, bytes); }, u"qvWideStringToString/WideCharToMultiByte/1");
  ExpectOSError([&] { qvWideStringToBytes(u"abc", 4711, array); }, u"qvWideStringToString/WideCharToMultiByte/1");
  ExpectOSError([&] { qvWideStringBufferToBytes(u"abc", 3, 4711, array); },
                u"qvWideStringBufferToBytes/WideCharToMultiByte/1");
  ExpectOSError([&] { qvWideStringBufferToString(u"abc", 3, 4711, bytes); },
                u"qvWideStringBufferToString/WideCharToMultiByte/1");
}

TEST(WideStringTest, QuotedStrings)
{
  struct Case {
    std::u16string Text;
    char16_t Quote;
    std::u16string Quoted;
  };
  // The quote goes at both ends and is doubled inside, so a lone ' becomes four. The other kind of
  // quote stays single, as the last row shows.
  const Case cases[] = {
      {u"it's", u'\'', u"'it''s'"},
      {u"", u'\'', u"''"},
      {u"'", u'\'', u"''''"},
      {u"a\"b\"", u'"', u"\"a\"\"b\"\"\""},
      {u"it's", u'"', u"\"it's\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvWideQuotedStr(c.Text, c.Quote), c.Quoted);
}

TEST(WideStringTest, LocaleMapping)
{
  TqvWideString result = u"old";
  qvWideLCMapString(u"", 1031, platform::LCMAP_UPPERCASE, result);
  EXPECT_EQ(result, u"");
  // U+00DF stays as it is instead of becoming SS, so the result is as long as the source.
  qvWideLCMapString(u"Stra\u00DFe \u00E4", 1031, platform::LCMAP_UPPERCASE, result);
  EXPECT_EQ(result, u"STRA\u00DFE \u00C4");
  qvWideLCMapString(u"\u00C4BC", 1031, platform::LCMAP_LOWERCASE, result);
  EXPECT_EQ(result, u"\u00E4bc");

  // Sort keys compare as the texts do under the locale.
  TqvWideString phoneBook, plain;
  qvWideLCMapString(u"M\u00FCller", 0x10407, platform::LCMAP_SORTKEY, phoneBook);
  qvWideLCMapString(u"Muller", 0x10407, platform::LCMAP_SORTKEY, plain);
  // A sort key is a byte sequence packed into UTF-16 units, first byte in the low half: 01 02
  // arrives as 0x0201. Unpacking low byte first restores the order in which keys must be compared.
  auto bytesOf = [](const TqvWideString& aKey) {
    std::string bytes;
    for (char16_t unit : aKey) {
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
  };
  // In phone book order U+00FC sorts like "ue", so the name compares as "Mueller" and comes before
  // "Muller", because e precedes l.
  EXPECT_LT(bytesOf(phoneBook), bytesOf(plain));

  ExpectOSError([&] { qvWideLCMapString(u"abc", 0x0999, platform::LCMAP_UPPERCASE, result); },
                u"qvWideLCMapStringW");
}

}  // namespace
}  // namespace qvllWideString_test
}  // namespace quill
