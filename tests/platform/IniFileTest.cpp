// Settings files: names ignoring case, order kept, values verbatim, UTF-8,
// and every write on disk (mode 0600 for a new file) before the call returns.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/IniFile.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace quill::platform {
namespace IniFile_test {
namespace {

class IniFileTest : public test::TempDirTest {
 protected:
  std::u16string Name(const char* aFile = "tasklore.ini") const { return Utf8ToUtf16((TempDir() / aFile).string()); }
  std::string Disk(const char* aFile = "tasklore.ini") const
  {
    std::ifstream in(TempDir() / aFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Put(const std::string& aText, const char* aFile = "tasklore.ini") const
  {
    std::ofstream(TempDir() / aFile, std::ios::binary) << aText;
  }
};

TEST_F(IniFileTest, ReadsValuesVerbatimAndNamesIgnoringCase)
{
  Put("\xEF\xBB\xBF; Kommentar\r\n[Optionen]\r\nThema=3\r\n  AskBeforeDelete = 1\r\n\r\n[E-Mail]\npasswort= \n"
      "SMTP-Server=a=b\nBenutzername=J\xC3\xBCrgen \nleer=\n");
  TIniFile ini(Name());
  struct TCase {
    const char16_t* Section;
    const char16_t* Key;
    const char16_t* Expected;
  };
  const TCase cases[] = {
      {u"Optionen", u"Thema", u"3"},
      {u"OPTIONEN", u"thema", u"3"},                  // names ignore case
      {u"optionen", u"askbeforedelete", u" 1"},       // blanks around the key dropped, the value's kept
      {u"E-Mail", u"passwort", u" "},                 // a stored blank reads back as a blank
      {u"E-Mail", u"SMTP-Server", u"a=b"},            // everything after the first "="
      {u"E-Mail", u"Benutzername", u"J\u00FCrgen "},  // UTF-8, trailing blank kept
      {u"E-Mail", u"leer", u""},                      // present but empty: not the default
      {u"E-Mail", u"fehlt", u"default"},
      {u"Fehlt", u"Thema", u"default"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ini.ReadString(c.Section, c.Key, u"default"), c.Expected)
        << Utf16ToUtf8(c.Section) << "/" << Utf16ToUtf8(c.Key);
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::u16string>{u"", u"Optionen", u"E-Mail"}));
  EXPECT_EQ(ini.ReadSection(u"e-mail"),
            (std::vector<std::u16string>{u"passwort", u"SMTP-Server", u"Benutzername", u"leer"}));
}

TEST_F(IniFileTest, UpdatesKeepOrderAndAreOnDiskAtOnce)
{
  Put("[Optionen]\nThema=1\nColHints=0\n[Spalten]\n0=120\n");
  {
    TIniFile ini(Name());
    ini.WriteString(u"optionen", u"THEMA", u"5");          // an update keeps the key's place and spelling
    ini.WriteString(u"Notizen", u"Rand", u"-1");            // new section at the end
    ini.WriteString(u"Spalten", u"1", u" 80");              // new key at the end of its section
    ini.WriteString(u"Notizen", u"Gr\u00F6\u00DFe", u"gro\u00DF=klein");
    // Each write reached the disk before the call returned.
    EXPECT_EQ(Disk(),
              "[Optionen]\nThema=5\nColHints=0\n\n[Spalten]\n0=120\n1= 80\n\n[Notizen]\nRand=-1\n"
              "Gr\xC3\xB6\xC3\x9F" "e=gro\xC3\x9F=klein\n");
    ini.DeleteKey(u"Optionen", u"colhints");
    ini.EraseSection(u"SPALTEN");
  }
  EXPECT_EQ(Disk(), "[Optionen]\nThema=5\n\n[Notizen]\nRand=-1\nGr\xC3\xB6\xC3\x9F" "e=gro\xC3\x9F=klein\n");
  TIniFile again(Name());
  EXPECT_EQ(again.ReadString(u"notizen", u"GR\u00D6SSE", u"?"), u"?");  // folding, not full case mapping
  EXPECT_EQ(again.ReadString(u"notizen", u"gr\u00F6\u00DFe", u"?"), u"gro\u00DF=klein");
}

// What the file form cannot hold is refused before anything is written, so
// no value ever comes back as a forged key or section.
TEST_F(IniFileTest, RefusesWhatWouldReadBackAsOtherLines)
{
  TIniFile ini(Name());
  ini.WriteString(u"E-Mail", u"SMTP-Server", u"mail.example.org");
  const std::string before = Disk();
  struct TCase {
    const char16_t* Section;
    const char16_t* Key;
    const char16_t* Value;
  };
  const TCase cases[] = {
      {u"E-Mail", u"SMTP-Server", u"x\npasswort=klar"},
      {u"E-Mail", u"SMTP-Server", u"x\r[Proxy]"},
      {u"E-Mail", u"a=b", u"1"},
      {u"E-Mail", u"  [Proxy", u"1"},
      {u"E-Mail", u"zwei\nZeilen", u"1"},
      {u"Proxy]x", u"Proxy-Port", u"1"},
      {u"Pro\nxy", u"Proxy-Port", u"1"},
  };
  for (const TCase& c : cases) {
    try {
      ini.WriteString(c.Section, c.Key, c.Value);
      ADD_FAILURE() << "accepted " << Utf16ToUtf8(c.Key);
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()).find("klar"), std::string::npos);  // the value is not in the message
    }
  }
  EXPECT_EQ(Disk(), before);
  EXPECT_EQ(TIniFile(Name()).ReadString(u"E-Mail", u"SMTP-Server", u""), u"mail.example.org");
}

TEST_F(IniFileTest, MissingFileReadsEmptyAndNewFileIsPrivate)
{
  TIniFile ini(Name());
  EXPECT_TRUE(ini.ReadSections().empty());
  EXPECT_EQ(ini.ReadString(u"Optionen", u"Thema", u"1"), u"1");
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "tasklore.ini"));  // reading creates nothing
  ini.WriteString(u"E-Mail", u"passwort", u"xyz");
  struct stat info {};
  ASSERT_EQ(::stat((TempDir() / "tasklore.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An existing file keeps its mode; no temporary file stays behind.
  ::chmod((TempDir() / "tasklore.ini").c_str(), 0640);
  ini.WriteString(u"E-Mail", u"passwort", u"abc");
  ASSERT_EQ(::stat((TempDir() / "tasklore.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(TempDir()), std::filesystem::directory_iterator()), 1);
}

TEST_F(IniFileTest, FailedWriteRaisesAndLeavesNoTrace)
{
  TIniFile ini(Name());
  std::filesystem::create_directory(TempDir() / "tasklore.ini");
  EXPECT_THROW(TIniFile{Name()}, EFOpenError);  // a folder is not a missing file
  EXPECT_THROW(ini.WriteString(u"Optionen", u"Thema", u"2"), EFCreateError);
  EXPECT_TRUE(std::filesystem::is_directory(TempDir() / "tasklore.ini"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(TempDir()), std::filesystem::directory_iterator()), 1);
  TIniFile nowhere(Name("fehlt/tasklore.ini"));
  EXPECT_THROW(nowhere.WriteString(u"Optionen", u"Thema", u"2"), EFCreateError);
}

}  // namespace
}  // namespace IniFile_test
}  // namespace quill::platform
