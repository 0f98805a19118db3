// The application's helpers: text, settings-file values, folders and the
// password scrambling.
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/Dialogs.h"
#include "app/UDF/tools.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace tools_test {
namespace {

namespace pl = quill::platform;

// Checks the helpers one group at a time, with files in a temporary folder and scripted answers in
// place of real message boxes. Settings and scrambling meet in one test, where a scrambled
// password is written to the settings file, read back and unscrambled. The folder test changes the
// program folder and an environment variable, both shared by the whole process, and ends by
// setting them back.
class ToolsTest : public quill::test::TempDirTest {
 protected:
  std::u16string Name(const char* aFile) const { return pl::Utf8ToUtf16((TempDir() / aFile).string()); }
};

TEST_F(ToolsTest, TextHelpers)
{
  struct TReplace {
    const char16_t* Text;
    // Position counts from 1: in "Hallo Welt" position 7 is the "W", and a count of 4 covers
    // "Welt".
    int Position, Count;
    const char16_t* Replacement;
    const char16_t* Expected;
  };
  const TReplace replaces[] = {
      {u"Hallo Welt", 7, 4, u"Tasklore", u"Hallo Tasklore"},
      {u"Hallo Welt", 1, 6, u"", u"Welt"},  // an empty replacement deletes
      {u"abc", 2, 0, u"X", u"aXbc"},
      {u"abc", 3, 10, u"Z", u"abZ"},        // the count is cut at the end
      {u"abc", 4, 1, u"!", u"abc!"},        // just behind the end appends
  };
  for (const TReplace& r : replaces)
    EXPECT_EQ(ReplaceAt(r.Text, r.Position, r.Count, r.Replacement), r.Expected) << pl::Utf16ToUtf8(r.Expected);

  EXPECT_EQ(UpperCaseAscii(u"alle"), u"ALLE");
  // The braces stand directly beside the letters in ASCII, so a range that is one too wide would
  // change them.
  EXPECT_EQ(UpperCaseAscii(u"\u00E4b\u00DF{z}"), u"\u00E4B\u00DF{Z}");  // only a..z change
  EXPECT_TRUE(IniStrToBool(u"1"));
  // Only the exact text "1" is true: blanks are not trimmed and "01" is not read as a number.
  for (const char16_t* text : {u"-1", u"0", u"", u"True", u" 1", u"01"})
    EXPECT_FALSE(IniStrToBool(text)) << pl::Utf16ToUtf8(text);
  EXPECT_EQ(BoolToIniStr(true), u"1");
  EXPECT_EQ(BoolToIniStr(false), u"0");
}

TEST_F(ToolsTest, FileAndStreamText)
{
  // Text files are in code page 1252: one byte per umlaut, 0x80 the euro.
  std::ofstream(TempDir() / "kategorie.txt", std::ios::binary) << "B\xFCro\r\nGr\xFC\xDF" "e\r\n";
  // The literal above is split after \xDF because the hex escape would otherwise take in the "e"
  // that follows.
  EXPECT_EQ(FileToString(Name("kategorie.txt")), u"B\u00FCro\r\nGr\u00FC\u00DFe\r\n");
  EXPECT_THROW(FileToString(Name("fehlt.txt")), pl::EFOpenError);

  pl::TMemoryStream stream;
  // 13 bytes: 7 for "vorher:", 5 for "Rest " and one for the euro sign.
  stream.WriteBuffer("vorher:Rest \x80", 13);
  stream.SetPosition(7);  // from the current position on
  EXPECT_EQ(StreamToString(stream), u"Rest \u20AC");
}

TEST_F(ToolsTest, MessageBoxesGoThroughTheDialogs)
{
  test::TScriptedDialogs dialogs;
  dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
  dialogs.AnswerMessage(TMessageKind::mkQuestion, idYes);
  EXPECT_EQ(ShowInfo(u"Fertig"), idOK);
  // The scripted idYes must come back as the plain number 6.
  EXPECT_EQ(AskYesNo(u"Aufgabe l\u00F6schen?"), 6);
  EXPECT_EQ(dialogs.Messages(), (std::vector<std::u16string>{u"Fertig", u"Aufgabe l\u00F6schen?"}));
}

TEST_F(ToolsTest, SettingsValuesOpenTheFileEachTime)
{
  const std::u16string ini = Name("tasklore.ini");
  // The file does not exist yet, so the default is returned.
  EXPECT_EQ(ReadIniString(u"Optionen", u"Thema", u"1", ini), u"1");
  WriteIniString(u"Optionen", u"Thema", u"4", ini);
  WriteIniString(u"E-Mail", u"passwort", ScrambleText(u"geheim"), ini);
  // Section and key are found regardless of case.
  EXPECT_EQ(ReadIniString(u"optionen", u"thema", u"1", ini), u"4");
  EXPECT_EQ(UnscrambleText(ReadIniString(u"E-Mail", u"passwort", u"", ini)), u"geheim");
  // A change made behind the helpers' back is seen by the next call.
  std::ofstream(TempDir() / "tasklore.ini", std::ios::binary) << "[Optionen]\nThema=9\n";
  EXPECT_EQ(ReadIniString(u"Optionen", u"Thema", u"1", ini), u"9");
  // The password is never in the file in clear.
  WriteIniString(u"E-Mail", u"passwort", ScrambleText(u"Sommer2026"), ini);
  EXPECT_EQ(FileToString(ini).find(u"Sommer2026"), std::u16string::npos);
}

TEST_F(ToolsTest, Folders)
{
  SetProgramFolder(u"/opt/tasklore");
  EXPECT_EQ(GetProgramFolder(), u"/opt/tasklore/");
  // An empty name returns to the folder of the running executable, which also undoes the setting
  // above for later tests.
  SetProgramFolder(u"");
  EXPECT_EQ(GetProgramFolder(), QCoreApplication::applicationDirPath().toStdU16String() + u"/");

  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied because the pointer from getenv may no longer be valid after setenv.
  std::string savedValue = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", TempDir().c_str(), 1);
  const std::u16string data = pl::Utf8ToUtf16(TempDir().string());
  EXPECT_EQ(GetCommonAppDataFolder(), data);
  // Ends in a separator, unlike GetCommonAppDataFolder for the same folder.
  EXPECT_EQ(GetSpecialFolder(27), data + u"/");
  EXPECT_EQ(GetSpecialFolder(16), data + u"/");
  // Indexes without a folder give an empty text, not a lone separator.
  for (int index : {-1, 7, 17, 20, 21, 26, 28})
    EXPECT_EQ(GetSpecialFolder(index), u"") << index;
  EXPECT_FALSE(GetSpecialFolder(19).empty());
  EXPECT_EQ(GetSpecialFolder(19).back(), u'/');
  // A variable that was not set is removed again, since unset and empty are different states.
  if (saved)
    ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(ToolsTest, ScrambleAlphabetsAreOneSetInTwoOrders)
{
  const std::u16string& source = ScrambleSourceAlphabet();
  const std::u16string& target = ScrambleTargetAlphabet();
  ASSERT_EQ(source.size(), 88u);
  ASSERT_EQ(target.size(), 88u);
  EXPECT_NE(source, target);
  std::u16string a = source, b = target;
  // Sorted copies compare as sets and bring any duplicate next to its twin, where adjacent_find
  // sees it.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::adjacent_find(a.begin(), a.end()), a.end());  // distinct
  for (char16_t c : a)
    EXPECT_TRUE(c > u' ' && c < 0x7F) << int(c);  // printable, not blank
}

TEST_F(ToolsTest, ScrambleRoundTrips)
{
  // Empty and blank input both become a single blank, which unscrambles to itself, so an empty
  // text does not come back empty.
  EXPECT_EQ(ScrambleText(u""), u" ");
  EXPECT_EQ(ScrambleText(u"   \t "), u" ");
  EXPECT_EQ(UnscrambleText(u" "), u" ");
  EXPECT_EQ(UnscrambleText(u""), u" ");
  EXPECT_EQ(UnscrambleText(ScrambleText(u"  Passwort  ")), u"Passwort");  // the input is trimmed
  EXPECT_NE(ScrambleText(u"Passwort"), u"Passwort");
  // Characters outside the alphabets pass through unchanged.
  EXPECT_EQ(ScrambleText(u"\u00E4\u00F6\u00FC\u00DF"), u"\u00E4\u00F6\u00FC\u00DF");  // kept as they are

  // Mixes the alphabet with blanks, umlauts and punctuation, so texts also begin or end with
  // blanks.
  const std::u16string pool = ScrambleSourceAlphabet() + u" \u00E4\u00F6\u00FC\u00C4\u00D6\u00DC\u00DF\u20AC\"';=\\`";
  // The fixed seed gives the same 500 texts on every run, so a failure can be repeated.
  std::mt19937 random(2026);
  for (int round = 0; round < 500; ++round) {
    std::u16string text;
    // Lengths run from 1 to 40.
    for (size_t n = 1 + random() % 40; n > 0; --n)
      text += pool[random() % pool.size()];
    std::u16string trimmed = pl::Trim(text);
    std::u16string scrambled = ScrambleText(text);
    // The result is compared with the trimmed text, or with one blank when trimming leaves
    // nothing.
    EXPECT_EQ(UnscrambleText(scrambled), trimmed.empty() ? u" " : trimmed) << pl::Utf16ToUtf8(text);
  }
}

}  // namespace
}  // namespace tools_test
}  // namespace tasklore
