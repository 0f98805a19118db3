// The update description's reader and the version comparison.
#include <gtest/gtest.h>

#include "app/WebUpdateInfo.h"
#include "platform/SysUtils.h"

namespace tasklore {
namespace WebUpdateInfo_test {
namespace {

namespace pl = quill::platform;

// Feeds literal texts to the reader of update descriptions and compares pairs of version numbers,
// without files or network. A good description must give its version, news and file names in
// order, a broken one must raise EConvertError, and comparisons are judged by their sign.
TEST(WebUpdateInfo, ReadsVersionWhatsNewAndFiles)
{
  // The text mixes a byte order mark, both kinds of line end, padded keys and keys in other case.
  // The literal is split after \x9F because the "e" that follows would otherwise be read as a
  // further hex digit.
  TUpdateDescription d = ParseUpdateDescription(
      "\xEF\xBB\xBF# Tasklore 3.13\r\n"
      "  version = 3.13 \r\n"
      "\r\n"
      "New=Projekte lassen sich umbenennen.\r\n"
      "NEW=\n"
      "New=Gr\xC3\xB6\xC3\x9F" "ere Vorschau\n"
      "; a comment\n"
      "Signature=skipped, as every unknown key\n"
      "File=tasklore\n"
      "file = tasklore.rav\n"
      "File=Kurze Hilfe.txt");
  EXPECT_EQ(d.Version, u"3.13");
  // The empty NEW= line still counts as a line of text, hence the two line ends in a row.
  EXPECT_EQ(d.WhatsNew, u"Projekte lassen sich umbenennen.\n\nGr\u00F6\u00DFere Vorschau");
  EXPECT_EQ(d.Files, (std::vector<std::u16string>{u"tasklore", u"tasklore.rav", u"Kurze Hilfe.txt"}));

  TUpdateDescription bare = ParseUpdateDescription("Version=4");
  EXPECT_EQ(bare.Version, u"4");
  EXPECT_TRUE(bare.Files.empty());
  EXPECT_TRUE(bare.WhatsNew.empty());
}

TEST(WebUpdateInfo, RefusesBrokenDescriptionsAndUnsafeNames)
{
  const char* const invalid[] = {
      "",                                   // no version
      "New=nur Text",                       // no version
      "Version=3.13\nVersion=3.14",         // twice
      "Version=3.x",  "Version=3..1", "Version=.3", "Version=3.", "Version=1.2.3.4.5", "Version=1234567890",
      "Version=3.13\nFile",                 // no "="
      "Version=3.13\nFile=../tasklore",     "Version=3.13\nFile=..",    "Version=3.13\nFile=.",
      "Version=3.13\nFile=a..b",            "Version=3.13\nFile=Data/tasklore.qv1",
      "Version=3.13\nFile=\\etc\\passwd",   "Version=3.13\nFile=/etc/passwd",
      "Version=3.13\nFile=",                "Version=3.13\nFile=a\tb",
      "Version=3.13\nFile=tasklore\nFile=tasklore",
  };
  for (const char* text : invalid)
    EXPECT_THROW(ParseUpdateDescription(text), pl::EConvertError) << text;
  // The limit is exceeded by the 13 bytes of the version line. The rest is one comment line, so
  // only the size can be the reason for refusal.
  EXPECT_THROW(ParseUpdateDescription("Version=3.13\n" + std::string(kMaxUpdateDescriptionSize, '#')),
               pl::EConvertError);
}

TEST(WebUpdateInfo, ComparesVersionsNumberByNumber)
{
  struct TCase {
    const char16_t* A;
    const char16_t* B;
    int Sign;
  };
  // Parts compare as numbers, so 3.12 is above 3.2 because 12 > 2. A missing part counts as 0.
  const TCase cases[] = {
      {u"3.12", u"3.12", 0},   {u"3.12", u"3.12.0", 0}, {u"3.13", u"3.12", 1},  {u"3.12", u"3.2", 1},
      {u"3.12", u"4", -1},     {u"3.12.1", u"3.12", 1}, {u"10.0", u"9.99", 1},  {u"03.12", u"3.12", 0},
  };
  for (const TCase& c : cases) {
    int sign = CompareVersions(c.A, c.B);
    // Reduces the result to -1, 0 or 1, since only its sign matters.
    EXPECT_EQ((sign > 0) - (sign < 0), c.Sign) << pl::Utf16ToUtf8(c.A) << " " << pl::Utf16ToUtf8(c.B);
    int reverse = CompareVersions(c.B, c.A);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.Sign);
  }
}

}  // namespace
}  // namespace WebUpdateInfo_test
}  // namespace tasklore
