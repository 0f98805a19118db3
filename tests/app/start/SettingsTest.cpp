// The settings file "tasklore.ini": the defaults of a fresh installation,
// the flag forms per section, the stored form of passwords, and the file's
// mode.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "app/Settings.h"
#include "app/UDF/tools.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace Settings_test {
namespace {

class SettingsTest : public quill::test::TempDirTest {
 protected:
  std::u16string Ini() const { return quill::platform::Utf8ToUtf16((TempDir() / "tasklore.ini").string()); }
  std::u16string Stored(std::u16string_view aSection, std::u16string_view aKey) const
  {
    // The marker tells a key that is absent from the file apart from one stored with an empty
    // value.
    return ReadIniString(aSection, aKey, u"<fehlt>", Ini());
  }
};

TEST_F(SettingsTest, AFreshInstallationReadsTheDefaults)
{
  struct TCase {
    const char16_t* Section;
    const char16_t* Key;
    const char16_t* Value;
  };
  const TCase cases[] = {
      {u"Optionen", u"Thema", u"1"},        {u"Optionen", u"ColPreview", u"1"},
      {u"Optionen", u"ColHints", u"0"},     {u"Optionen", u"AskBeforeDelete", u"1"},
      {u"Optionen", u"DaysUDue", u"1"},     {u"Optionen", u"PreviewHeight", u"32"},
      {u"Notizen", u"Rand_col", u"80"},     {u"Notizen", u"Rand", u"1"},
      {u"Notizen", u"Rand_farbe", u"15780518"}, {u"Notizen", u"ActiveLine", u"0"},
      {u"Notizen", u"ShowLineMarker", u"0"}, {u"Notizen", u"ActiveLine_HGFarbe", u"12419407"},
      {u"Notizen", u"ActiveLine_VGFarbe", u"14806254"}, {u"E-Mail", u"SMTP-Server", u""},
      {u"E-Mail", u"SMTP-Port", u""},       {u"E-Mail", u"Benutzername", u""},
      {u"E-Mail", u"passwort", u""},        {u"E-Mail", u"email", u""},
      {u"E-Mail", u"Kopie", u"0"},          {u"E-Mail", u"Anmeldung", u"0"},
      {u"Proxy", u"Proxy-Server", u""},     {u"Proxy", u"Proxy-Port", u""},
      {u"Proxy", u"Benutzername", u""},     {u"Proxy", u"passwort", u""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ReadSetting(c.Section, c.Key, Ini()), c.Value) << quill::platform::Utf16ToUtf8(c.Key);
  // The loop above checks just the rows listed here. Comparing the counts makes the test fail when
  // a default is added or dropped in the program without a matching row in this table.
  EXPECT_EQ(SettingDefaults().size(), std::size(cases));
  // The colours as the platform's colour values.
  EXPECT_EQ(SettingDefault(u"notizen", u"RAND_FARBE"), u"15780518");
  // Both sides are literals: these three lines tie the decimal strings of the table to their
  // hexadecimal form.
  EXPECT_EQ(15780518, 0xF0CAA6);
  EXPECT_EQ(12419407, 0xBD814F);
  EXPECT_EQ(14806254, 0xE1ECEE);
  // Preview column: one default for the check box and the mode.
  EXPECT_TRUE(ReadSettingFlag(u"Optionen", u"ColPreview", Ini()));
  EXPECT_FALSE(ReadSettingFlag(u"Optionen", u"ColHints", Ini()));
  EXPECT_TRUE(ReadSettingFlag(u"Notizen", u"Rand", Ini()));
  // Reading creates nothing.
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "tasklore.ini"));
}

TEST_F(SettingsTest, FlagsAreWrittenInTheirSectionsForm)
{
  WriteSettingFlag(u"Optionen", u"ColHints", true, Ini());
  WriteSettingFlag(u"E-Mail", u"Kopie", true, Ini());
  WriteSettingFlag(u"Notizen", u"Rand", true, Ini());
  WriteSettingFlag(u"Notizen", u"ActiveLine", false, Ini());
  EXPECT_EQ(Stored(u"Optionen", u"ColHints"), u"1");
  EXPECT_EQ(Stored(u"E-Mail", u"Kopie"), u"1");
  // The same true value is written as "-1" in the notes section but as "1" in the two other
  // sections, so the form depends on the section passed in.
  EXPECT_EQ(Stored(u"Notizen", u"Rand"), u"-1");
  EXPECT_EQ(Stored(u"Notizen", u"ActiveLine"), u"0");
  for (const char16_t* text : {u"1", u"-1", u"True", u"true", u"7"}) {
    // Writes the raw text past WriteSettingFlag, so that the reader meets forms the writer does
    // not produce. Nonzero numbers count as true, and so does the word in either spelling.
    WriteIniString(u"Notizen", u"Rand", text, Ini());
    EXPECT_TRUE(ReadSettingFlag(u"Notizen", u"Rand", Ini())) << quill::platform::Utf16ToUtf8(text);
  }
  for (const char16_t* text : {u"0", u"False"}) {
    WriteIniString(u"Notizen", u"Rand", text, Ini());
    EXPECT_FALSE(ReadSettingFlag(u"Notizen", u"Rand", Ini()));
  }
  // The file is its owner's alone.
  struct stat info = {};
  // An assertion, because the mode below means nothing when stat has failed and left the structure
  // zeroed.
  ASSERT_EQ(::stat((TempDir() / "tasklore.ini").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 is read and write for the
  // owner, with nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, PasswordsAreStoredScrambledAndAnEmptyOneAsABlank)
{
  WritePassword(u"E-Mail", u"Geheim 42!", Ini());
  std::u16string stored = Stored(u"E-Mail", u"passwort");
  EXPECT_NE(stored, u"Geheim 42!");
  // Being unequal is not enough: a stored form that merely wraps the password would pass the line
  // above, so the readable word must not occur anywhere in it.
  EXPECT_EQ(stored.find(u"Geheim"), std::u16string::npos);
  EXPECT_EQ(ReadPassword(u"E-Mail", Ini()), u"Geheim 42!");

  WritePassword(u"Proxy", u"   ", Ini());
  // Three blanks go in and a single one is stored, which also comes back as one blank rather than
  // as an empty password.
  EXPECT_EQ(Stored(u"Proxy", u"passwort"), u" ");
  EXPECT_EQ(ReadPassword(u"Proxy", Ini()), u" ");
  // A key never written reads as no password.
  EXPECT_EQ(ReadPassword(u"Gibtsnicht", Ini()), u"");
}

TEST_F(SettingsTest, LayoutValuesFallBackToTheCurrentValue)
{
  // Nothing has been written yet, so the value passed in comes back.
  EXPECT_EQ(ReadLayoutValue(u"Splitter", u"Position", 123, Ini()), 123);
  WriteLayoutValue(u"Splitter", u"Position", 321, Ini());
  EXPECT_EQ(ReadLayoutValue(u"Splitter", u"Position", 123, Ini()), 321);
  WriteIniString(u"Splitter", u"Position", u"kaputt", Ini());
  // Text that is no number counts like a missing value: the result is the 123 passed in, not the
  // 321 stored before it.
  EXPECT_EQ(ReadLayoutValue(u"Splitter", u"Position", 123, Ini()), 123);
}

}  // namespace
}  // namespace Settings_test
}  // namespace tasklore
