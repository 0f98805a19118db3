// Folder listing and file copies.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/UDF/dateitools.h"
#include "platform/StringList.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace dateitools_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;

// Runs the folder and file helpers against real files in a temporary folder. The fixture turns
// relative names into the UTF-16 paths the helpers take, and writes and reads contents byte for
// byte, so a test sets up a tree, calls a helper and then looks at the disk. The copy tests build
// on the state their earlier steps leave behind, so the order of those steps matters.
class DateitoolsTest : public quill::test::TempDirTest {
 protected:
  std::u16string Name(const fs::path& aPath) const { return pl::Utf8ToUtf16((TempDir() / aPath).string()); }
  void Put(const fs::path& aPath, const std::string& aText) const
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next call; an existing file is replaced.
    std::ofstream(TempDir() / aPath, std::ios::binary) << aText;
  }
  std::string Get(const fs::path& aPath) const
  {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(TempDir() / aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // src: "Daten.qv1", "notes.TXT", "readme", subfolder "Archiv" (with a file).
  void MakeSource() const
  {
    // Creates "src" along with "Archiv"; Put needs both, because an ofstream makes no folders.
    fs::create_directories(TempDir() / "src" / "Archiv");
    Put("src/Daten.qv1", "tabelle");
    Put("src/notes.TXT", "notiz");
    Put("src/readme", "lies");
    Put("src/Archiv/alt.qv1", "alt");
  }
};

TEST_F(DateitoolsTest, PathsAndMasks)
{
  // An empty path stays empty; a separator added here would turn it into the root folder.
  EXPECT_EQ(WithTrailingBackslash(u""), u"");
  EXPECT_EQ(WithTrailingBackslash(u"/daten"), u"/daten/");
  EXPECT_EQ(WithTrailingBackslash(u"/daten/"), u"/daten/");
  EXPECT_TRUE(FolderExists(Name("")));
  EXPECT_FALSE(FolderExists(Name("fehlt")));
  Put("datei", "x");
  EXPECT_FALSE(FolderExists(Name("datei")));
  EXPECT_FALSE(FolderExists(u""));

  struct TCase {
    const char16_t* Name;
    const char16_t* Mask;
    bool Match;
  };
  // "*.*" also takes names without a dot, an empty mask takes any name, "?" stands for exactly one
  // character, and case is ignored even for umlauts. For "a*c*" on "abc" the first star takes "b"
  // and the second nothing.
  const TCase cases[] = {
      {u"readme", u"*.*", true},  {u"a.b.c", u"*.*", true},     {u"Daten.QV1", u"*.qv1", true},
      {u"tasklore.ini", u"*.INI", true}, {u"x.ini.bak", u"*.ini", false}, {u"Notiz1.txt", u"notiz?.TXT", true},
      {u"Notiz12.txt", u"notiz?.txt", false}, {u"\u00C4rger.txt", u"\u00E4*", true}, {u"abc", u"", true},
      {u"abc", u"a*c*", true},    {u"ab", u"a*c", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(MatchesMask(c.Name, c.Mask), c.Match) << pl::Utf16ToUtf8(c.Name) << " " << pl::Utf16ToUtf8(c.Mask);
}

TEST_F(DateitoolsTest, ListFiles)
{
  MakeSource();
  pl::TStringList list;
  EXPECT_TRUE(ListFiles(Name("src"), u"*.*", &list));
  EXPECT_EQ(list.Text(), u"Archiv\r\nDaten.qv1\r\nnotes.TXT\r\nreadme\r\n");  // subfolders too, no "." or ".."
  list.Clear();
  EXPECT_TRUE(ListFiles(Name("src"), u"*.txt", &list));
  EXPECT_EQ(list.Text(), u"notes.TXT\r\n");
  list.Clear();
  EXPECT_FALSE(ListFiles(Name("fehlt"), u"*.*", &list));
  // A missing folder is reported by the return value alone and adds no entries.
  EXPECT_EQ(list.Count(), 0);
  EXPECT_THROW(ListFiles(Name("src"), u"*.*", nullptr), pl::EAssertionFailed);
}

TEST_F(DateitoolsTest, CopyFolderFiles)
{
  MakeSource();
  fs::create_directory(TempDir() / "dst");
  // Longer than the "lies" that replaces it, so leftover bytes of the old text would show.
  Put("dst/readme", "alter Inhalt");
  struct TCase {
    const char* Source;
    const char* Target;
    const char16_t* Mask;
    int Expected;
  };
  // The cases share "dst" and run in this order: the first fills it, the second overwrites one
  // copy.
  const TCase cases[] = {
      {"src", "dst", u"*.*", 3},      // subfolder skipped, existing target replaced
      {"src", "dst", u"*.QV1", 1},
      {"src", "fehlt", u"*.*", 0},     // the target is not created
      {"fehlt", "dst", u"*.*", 0},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(CopyFolderFiles(Name(c.Source), Name(c.Target), c.Mask), c.Expected) << c.Source << " " << c.Target;
  EXPECT_EQ(Get("dst/readme"), "lies");
  EXPECT_FALSE(fs::exists(TempDir() / "dst" / "Archiv"));
  EXPECT_FALSE(fs::exists(TempDir() / "fehlt"));

  // Only the copies that succeed count: a folder in a target file's place.
  fs::remove(TempDir() / "dst" / "notes.TXT");
  fs::create_directory(TempDir() / "dst" / "notes.TXT");
  // "Daten.qv1" and "readme" are copied; "notes.TXT" fails without an exception and without
  // stopping the others.
  EXPECT_EQ(CopyFolderFiles(Name("src"), Name("dst"), u"*.*"), 2);
}

TEST_F(DateitoolsTest, CopyFileKeepDate)
{
  Put("quelle.txt", "Inhalt");
  ::chmod((TempDir() / "quelle.txt").c_str(), 0640);
  // 400 days back, so a copy stamped with the current time cannot pass.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(TempDir() / "quelle.txt", old);
  Put("ziel.txt", "ein viel l\xC3\xA4ngerer alter Inhalt");

  CopyFileKeepDate(Name("quelle.txt"), Name("ziel.txt"));
  EXPECT_EQ(Get("ziel.txt"), "Inhalt");
  EXPECT_EQ(fs::last_write_time(TempDir() / "ziel.txt"), old);
  struct stat info {};
  ASSERT_EQ(::stat((TempDir() / "ziel.txt").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must replace those
  // "ziel.txt" already had.
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  EXPECT_THROW(CopyFileKeepDate(Name("fehlt.txt"), Name("neu.txt")), pl::EFOpenError);
  // The failed open of the source must leave no empty target behind.
  EXPECT_FALSE(fs::exists(TempDir() / "neu.txt"));
  EXPECT_THROW(CopyFileKeepDate(Name("quelle.txt"), Name("fehlt/neu.txt")), pl::EFCreateError);
  // A copy onto itself is refused instead of emptying the file.
  EXPECT_THROW(CopyFileKeepDate(Name("quelle.txt"), Name("quelle.txt")), pl::EFCreateError);
  EXPECT_EQ(Get("quelle.txt"), "Inhalt");
}

}  // namespace
}  // namespace dateitools_test
}  // namespace tasklore
