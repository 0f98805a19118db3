/*
 * Exercises the platform's file functions against real files in a temporary folder, above all
 * their lookup of names without regard to case. The tests set up and inspect the disk through
 * std::filesystem and streams, which take names exactly as spelt, and call the functions under
 * test with other spellings, so both sides can be compared. The same table of open pairs checks
 * the sharing rule twice, inside one process and across a fork. Failures are checked through errno
 * directly after the failing call, or from a saved copy. The tests need a file system that keeps
 * names differing only in case apart.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace quill::platform {
namespace Files_test {
namespace {

namespace fs = std::filesystem;

class FilesTest : public test::TempDirTest {
 protected:
  // Ends in a delimiter, so Path can append a name by plain concatenation.
  std::u16string Dir() const { return IncludeTrailingPathDelimiter(Utf8ToUtf16(TempDir().string())); }
  std::u16string Path(std::u16string_view aName) const { return Dir() + std::u16string(aName); }
  // Bypasses the functions under test: the name lands on the disk exactly as spelt, even beside a
  // case variant, and a file of that very name loses its old content.
  void Touch(const fs::path& aPath, std::string_view aContent = "x") const
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next step looks at it.
    std::ofstream(TempDir() / aPath) << aContent;
  }
};

TEST(FilePaths, ExpandAndSplit)
{
  // A closing delimiter survives only if the input ended in one: /a//b/ gives /a/b/, but /a/b/..
  // and /a/. both give /a. Going up from the root stays at the root, and .b and ..c are ordinary
  // names, not steps.
  struct Case {
    std::u16string_view In, Out;
  } cases[] = {
      {u"/a/b/../c/./d", u"/a/c/d"},
      {u"/a//b/", u"/a/b/"},
      {u"/..", u"/"},
      {u"/", u"/"},
      {u"/a/b/..", u"/a"},
      {u"/a/.", u"/a"},
      {u"/a/b.dat", u"/a/b.dat"},
      {u"/a/.b/..c/", u"/a/.b/..c/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExpandFileName(c.In), c.Out) << Utf16ToUtf8(c.In);
  // A relative name is completed with the current directory, which is read here because it depends
  // on where the test runs.
  std::u16string cwd = Utf8ToUtf16(fs::current_path().string());
  EXPECT_EQ(ExpandFileName(u"x/y.dat"), IncludeTrailingPathDelimiter(cwd) + u"x/y.dat");

  // The path part keeps its delimiter, so path and name put together give the input again; a bare
  // name has an empty path.
  EXPECT_EQ(ExtractFilePath(u"/a/b/c.dat"), u"/a/b/");
  EXPECT_EQ(ExtractFilePath(u"c.dat"), u"");
  EXPECT_EQ(ExtractFileName(u"/a/b/c.dat"), u"c.dat");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"/a"), u"/a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"/a/"), u"/a/");
}

TEST_F(FilesTest, NamesAreFoundWithoutRegardToCase)
{
  fs::create_directory(TempDir() / "Daten");
  Touch("Daten/notizen.qvt");
  Touch(u8"Daten/übersicht.qvt");
  // Folder and file are both misspelt, and the answer carries the disk's spelling for each.
  EXPECT_EQ(ResolveFileNameCase(Path(u"DATEN/Notizen.QVT")), Path(u"Daten/notizen.qvt"));
  // Ü and ü differ outside ASCII, so folding only A to Z would miss this file.
  EXPECT_EQ(ResolveFileNameCase(Path(u"daten/ÜBERSICHT.qvt")), Path(u"Daten/übersicht.qvt"));
  // From the first missing component on, the rest stays as given.
  EXPECT_EQ(ResolveFileNameCase(Path(u"DATEN/Neu/Notizen.QVT")), Path(u"Daten/Neu/Notizen.QVT"));
  EXPECT_TRUE(FileExists(Path(u"daten/NOTIZEN.qvt")));
  // The folder Daten matches the name but is not a file, so the answer is still no.
  EXPECT_FALSE(FileExists(Path(u"daten")));
  EXPECT_TRUE(DirectoryExists(Path(u"DATEN")));
  // A letter outside ASCII may fold to an ASCII one: the Kelvin sign is a k.
  Touch(u8"Daten/\u212Aonten.qvt");
  // The Kelvin sign takes three bytes in UTF-8 and K takes one, so names of different byte length
  // can still match.
  EXPECT_EQ(ResolveFileNameCase(Path(u"daten/KONTEN.qvt")), Path(u"Daten/\u212Aonten.qvt"));

  // An exact spelling wins over a case variant.
  Touch("Daten/Notizen.qvt");
  // Both spellings now exist in the folder. Each must find itself, whichever of them the folder
  // lists first.
  EXPECT_EQ(ResolveFileNameCase(Path(u"Daten/Notizen.qvt")), Path(u"Daten/Notizen.qvt"));
  EXPECT_EQ(ResolveFileNameCase(Path(u"Daten/notizen.qvt")), Path(u"Daten/notizen.qvt"));
}

TEST_F(FilesTest, NamesInAFolderSpeltOutsideAsciiAreFoundRenamedAndCreated)
{
  // The folder's name is longer in UTF-8 than in UTF-16: a name cut at the
  // wrong place would miss the folder.
  fs::create_directory(TempDir() / u8"Überträge");
  Touch(u8"Überträge/Notizen.qvt");
  // Überträge has 9 UTF-16 units but 11 UTF-8 bytes, because Ü and ä take two bytes each; a
  // position counted in one form is wrong in the other.
  EXPECT_EQ(ResolveFileNameCase(Path(u"Überträge/NOTIZEN.qvt")), Path(u"Überträge/Notizen.qvt"));
  EXPECT_TRUE(FileExists(Path(u"Überträge/notizen.QVT")));
  EXPECT_TRUE(RenameFile(Path(u"Überträge/notizen.qvt"), Path(u"Überträge/Konten.qvt")));
  EXPECT_TRUE(fs::exists(TempDir() / u8"Überträge/Konten.qvt"));
  // A rename onto a case variant replaces it.
  Touch(u8"Überträge/Neu.qvt");
  EXPECT_TRUE(RenameFile(Path(u"Überträge/neu.qvt"), Path(u"Überträge/KONTEN.qvt")));
  // The source is gone and no file called KONTEN.qvt was made: the content of Neu.qvt now sits
  // under the existing spelling Konten.qvt.
  EXPECT_FALSE(fs::exists(TempDir() / u8"Überträge/Neu.qvt"));
  EXPECT_FALSE(fs::exists(TempDir() / u8"Überträge/KONTEN.qvt"));
  EXPECT_TRUE(fs::exists(TempDir() / u8"Überträge/Konten.qvt"));
  // Opening with the create flag also goes to the existing variant and empties it, so the one byte
  // from Touch becomes size 0 below.
  int handle = FileOpen(Path(u"Überträge/KONTEN.qvt"), TFileAccess::faReadWrite, TFileShare::fsNone, true);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(FileClose(handle));
  EXPECT_EQ(fs::file_size(TempDir() / u8"Überträge/Konten.qvt"), 0u);
  EXPECT_TRUE(SyncFolder(Path(u"Überträge")));
  EXPECT_TRUE(DeleteFile(Path(u"Überträge/konten.qvt")));
  EXPECT_FALSE(fs::exists(TempDir() / u8"Überträge/Konten.qvt"));
}

TEST_F(FilesTest, ListFilesSkipsFolders)
{
  fs::create_directory(TempDir() / "Daten");
  // A folder named like a data file: the kind of the entry must decide, not its name.
  fs::create_directory(TempDir() / "Daten/sub.q$2");
  Touch("Daten/7.q$2");
  Touch(u8"Daten/übersicht.qvt");
  // The link points to a folder, so it is left out too; judging the link itself without following
  // it would not show that.
  fs::create_symlink(TempDir() / "Daten/sub.q$2", TempDir() / "Daten/link");
  std::vector<std::u16string> names;
  ASSERT_TRUE(ListFiles(Path(u"DATEN"), names));
  // The order in which a folder lists its entries is not fixed, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"7.q$2", u"übersicht.qvt"}));
  // A missing folder is a failure with an error code, which tells it apart from an empty folder.
  EXPECT_FALSE(ListFiles(Path(u"missing"), names));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, CreatingACaseVariantReplacesTheExistingFile)
{
  Touch("notizen.qvt", "old content");
  int handle = FileOpen(Path(u"Notizen.qvt"), TFileAccess::faReadWrite, TFileShare::fsNone, true);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(FileGetSize(handle), 0);
  EXPECT_TRUE(FileClose(handle));
  // No second file may appear beside the old one, and the old one must have lost its 11 bytes.
  EXPECT_FALSE(fs::exists(TempDir() / "Notizen.qvt"));
  EXPECT_EQ(fs::file_size(TempDir() / "notizen.qvt"), 0u);

  // A new file in a folder spelt otherwise on the disk lands in that folder.
  fs::create_directory(TempDir() / "Daten");
  handle = FileOpen(Path(u"DATEN/neu.qvt"), TFileAccess::faReadWrite, TFileShare::fsNone, true);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(FileClose(handle));
  EXPECT_TRUE(fs::exists(TempDir() / "Daten/neu.qvt"));
  EXPECT_TRUE(SyncFolder(Path(u"daten")));
  EXPECT_TRUE(DeleteFile(Path(u"DATEN/NEU.qvt")));
  EXPECT_FALSE(fs::exists(TempDir() / "Daten/neu.qvt"));
}

TEST_F(FilesTest, OwnNamesAreCreatedAndRenamedAsGiven)
{
  // A file left under the name is cut to length 0, and the sharing rule
  // holds as for any open.
  Touch("7.q$2~", "left over");
  int handle = FileCreateExact(Path(u"7.q$2~"), TFileAccess::faReadWrite, TFileShare::fsNone);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(FileGetSize(handle), 0);
  // The first handle is still open and shares nothing, so a second create of the same file has to
  // fail rather than cut the file under its owner.
  EXPECT_EQ(FileCreateExact(Path(u"7.q$2~"), TFileAccess::faReadWrite, TFileShare::fsNone), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(FileClose(handle));
  EXPECT_TRUE(RenameFileExact(Path(u"7.q$2~"), Path(u"7.q$2")));
  EXPECT_FALSE(fs::exists(TempDir() / "7.q$2~"));
  EXPECT_TRUE(fs::exists(TempDir() / "7.q$2"));
  // The rename above took the source away, so repeating it has nothing to move.
  EXPECT_FALSE(RenameFileExact(Path(u"7.q$2~"), Path(u"8.q$2")));
  EXPECT_EQ(errno, ENOENT);

  // In a folder spelt otherwise on the disk both land in that folder.
  fs::create_directory(TempDir() / u8"Überträge");
  // Only the folder part is spelt differently here; the file name itself is already the one wanted
  // on the disk.
  handle = FileCreateExact(Path(u"ÜBERTRÄGE/9.q$2~"), TFileAccess::faReadWrite, TFileShare::fsNone);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(FileClose(handle));
  EXPECT_TRUE(fs::exists(TempDir() / u8"Überträge/9.q$2~"));
  EXPECT_TRUE(RenameFileExact(Path(u"überträge/9.q$2~"), Path(u"überträge/9.q$2")));
  EXPECT_FALSE(fs::exists(TempDir() / u8"Überträge/9.q$2~"));
  EXPECT_TRUE(fs::exists(TempDir() / u8"Überträge/9.q$2"));
}

TEST_F(FilesTest, ReadWriteGrowAndTruncate)
{
  int handle = FileOpen(Path(u"f.dat"), TFileAccess::faReadWrite, TFileShare::fsNone, true);
  ASSERT_GE(handle, 0);
  // Writing 6 bytes at offset 10 of an empty file makes it 16 bytes long, with a gap of 10 bytes
  // in front.
  EXPECT_EQ(FileWriteAt(handle, "abcdef", 6, 10), 6);
  EXPECT_EQ(FileGetSize(handle), 16);
  // The buffer could take 32 bytes, but from offset 12 only 16 - 12 = 4 are left: the last four
  // letters, cdef.
  char buf[32] = {};
  // A read across the end answers the bytes that exist.
  EXPECT_EQ(FileReadAt(handle, buf, 32, 12), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  EXPECT_EQ(FileReadAt(handle, buf, 4, -1), -1);
  EXPECT_EQ(errno, EINVAL);

  EXPECT_TRUE(FileAllocate(handle, 8192));
  EXPECT_EQ(FileGetSize(handle), 8192);
  struct stat st;
  // st_blocks counts units of 512 bytes, so 8192 bytes need at least 16 of them. The size alone
  // would look the same for a sparse file.
  ASSERT_EQ(::fstat(handle, &st), 0);
  EXPECT_GE(st.st_blocks * 512, 8192);  // the space is allocated, not a hole
  EXPECT_TRUE(FileAllocate(handle, 100));  // never shrinks
  EXPECT_EQ(FileGetSize(handle), 8192);
  EXPECT_TRUE(FileTruncate(handle, 12));
  EXPECT_EQ(FileGetSize(handle), 12);
  EXPECT_TRUE(FileSync(handle));
  EXPECT_TRUE(FileClose(handle));

  // Without the create flag a missing file stays missing and the open fails.
  EXPECT_EQ(FileOpen(Path(u"missing.dat"), TFileAccess::faRead, TFileShare::fsReadWrite, false), -1);
  EXPECT_EQ(errno, ENOENT);
  // The system itself would open a folder for reading, so the refusal has to come from FileOpen.
  EXPECT_EQ(FileOpen(Dir(), TFileAccess::faRead, TFileShare::fsReadWrite, false), -1);
  EXPECT_EQ(errno, EISDIR);
}

// A gathered write lays its pieces end to end, also past the most pieces
// one system call takes and with empty pieces among them.
TEST_F(FilesTest, AGatheredWriteLaysItsPiecesEndToEnd)
{
  int handle = FileOpen(Path(u"g.dat"), TFileAccess::faReadWrite, TFileShare::fsNone, true);
  ASSERT_GE(handle, 0);
  std::string bytes;
  // The letters repeat every 23 bytes, so a piece that is lost, doubled or shifted by a few bytes
  // shows up as wrong letters.
  for (int i = 0; i < 9000; ++i)
    bytes += char('a' + i % 23);
  std::vector<TFileWritePiece> pieces;
  // Lengths run 1, 2, 3, 0, 5, 6, 7, 1, 0 and so on, with the last piece cut to what is left. An
  // empty piece does not advance the position but does raise the piece count, so the next length
  // is not zero and the loop ends.
  for (size_t at = 0, length = 0; at < bytes.size(); at += length) {
    length = std::min(bytes.size() - at, size_t(pieces.size() % 5 == 3 ? 0 : 1 + pieces.size() % 7));
    pieces.push_back({bytes.data() + at, int64_t(length)});
  }
  // Linux takes at most 1024 pieces in one call, so this many forces the write to be split. The
  // lengths average 3.2 bytes, which gives about 2800 pieces.
  ASSERT_GT(pieces.size(), 2000u);
  EXPECT_EQ(FileWriteGatherAt(handle, pieces.data(), int32_t(pieces.size()), 5), int64_t(bytes.size()));
  // Filled with question marks so that a byte the read leaves untouched cannot pass for a correct
  // one. The five extra bytes are the gap before write offset 5, which must read as zeros.
  std::string back(bytes.size() + 5, '?');
  ASSERT_EQ(FileReadAt(handle, back.data(), int64_t(back.size()), 0), int64_t(back.size()));
  EXPECT_EQ(back, std::string(5, '\0') + bytes);

  const TFileWritePiece bad[] = {{"x", 1}, {"y", -1}};
  // One negative length among the pieces fails the whole call.
  EXPECT_EQ(FileWriteGatherAt(handle, bad, 2, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // A count of 1 leaves out the bad piece, so the negative offset alone causes this refusal.
  EXPECT_EQ(FileWriteGatherAt(handle, bad, 1, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(FileClose(handle));
}

// Two opens of one file: whether the second is admitted beside the first.
struct ShareCase {
  // An access says what an open does, a share what it lets others do. The second open is admitted
  // only if the first one's share allows its access and its own share allows the access the first
  // already has.
  TFileAccess FirstAccess;
  TFileShare FirstShare;
  TFileAccess SecondAccess;
  TFileShare SecondShare;
  bool Admitted;
};

// Sharing nothing conflicts with any other open, whichever comes first. Order does not matter
// otherwise either: a writer and an open that denies writing exclude each other both ways round.
constexpr ShareCase kShareCases[] = {
    {TFileAccess::faReadWrite, TFileShare::fsNone, TFileAccess::faRead, TFileShare::fsReadWrite, false},
    // two readers that deny writing
    {TFileAccess::faRead, TFileShare::fsRead, TFileAccess::faRead, TFileShare::fsRead, true},
    // a writer where writing is denied
    {TFileAccess::faRead, TFileShare::fsRead, TFileAccess::faReadWrite, TFileShare::fsReadWrite, false},
    // denies writing while one writes
    {TFileAccess::faReadWrite, TFileShare::fsRead, TFileAccess::faRead, TFileShare::fsRead, false},
    {TFileAccess::faReadWrite, TFileShare::fsRead, TFileAccess::faRead, TFileShare::fsReadWrite, true},
    {TFileAccess::faReadWrite, TFileShare::fsReadWrite, TFileAccess::faWrite, TFileShare::fsReadWrite, true},
    {TFileAccess::faWrite, TFileShare::fsReadWrite, TFileAccess::faRead, TFileShare::fsNone, false},
    // one that denies writing is refused by a writer, not by a reader
    {TFileAccess::faWrite, TFileShare::fsReadWrite, TFileAccess::faWrite, TFileShare::fsRead, false},
    {TFileAccess::faRead, TFileShare::fsReadWrite, TFileAccess::faWrite, TFileShare::fsRead, true},
    {TFileAccess::faRead, TFileShare::fsReadWrite, TFileAccess::faRead, TFileShare::fsRead, true},
    {TFileAccess::faRead, TFileShare::fsReadWrite, TFileAccess::faReadWrite, TFileShare::fsNone, false},
};

TEST_F(FilesTest, SharingRuleInsideTheProcess)
{
  using A = TFileAccess;
  using S = TFileShare;
  Touch("s.dat");
  for (const ShareCase& c : kShareCases) {
    // The two opens spell the name differently but mean the same file, so the rule must follow the
    // file and not the text of its name.
    int first = FileOpen(Path(u"S.DAT"), c.FirstAccess, c.FirstShare, false);
    ASSERT_GE(first, 0);
    int second = FileOpen(Path(u"s.dat"), c.SecondAccess, c.SecondShare, false);
    EXPECT_EQ(second >= 0, c.Admitted) << int(c.FirstAccess) << int(c.FirstShare) << int(c.SecondAccess)
                                       << int(c.SecondShare);
    if (second >= 0)
      FileClose(second);
    else
      EXPECT_EQ(errno, EBUSY);
    // Each case must start with no open left, or the share of one case would decide the next.
    FileClose(first);
  }
  // Closing ends the share.
  int again = FileOpen(Path(u"s.dat"), A::faReadWrite, S::fsNone, false);
  // Sharing nothing succeeds only if no handle from the loop is still counted.
  EXPECT_GE(again, 0);
  FileClose(again);
}

// The same rule between processes, where only the lock bytes carry it: a
// child holds the first open while this process tries the second.
TEST_F(FilesTest, SharingRuleBetweenProcessesCaseByCase)
{
  Touch("q.dat");
  for (const ShareCase& c : kShareCases) {
    // One pipe carries the child's report that its open is done, the other keeps the child alive,
    // and its file open, until the parent has tried its own.
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither the remaining tests nor the exit handlers
    // copied from the parent. Its end also closes the file and drops the locks.
    if (child == 0) {
      int handle = FileOpen(Path(u"q.dat"), c.FirstAccess, c.FirstShare, false);
      char answer = handle >= 0 ? 'y' : 'n';
      (void)!::write(toParent[1], &answer, 1);
      (void)!::read(toChild[0], &answer, 1);
      ::_exit(0);
    }
    char answer = 0;
    // Blocks until the child has tried its open; without this wait the parent could get in first.
    ASSERT_EQ(::read(toParent[0], &answer, 1), 1);
    // If the child had failed to open the file, the second open would be tested against nothing.
    ASSERT_EQ(answer, 'y');
    int second = FileOpen(Path(u"Q.dat"), c.SecondAccess, c.SecondShare, false);
    // Saved at once, because the check and its output below may change errno before it is
    // compared.
    int error = errno;
    EXPECT_EQ(second >= 0, c.Admitted) << int(c.FirstAccess) << int(c.FirstShare) << int(c.SecondAccess)
                                       << int(c.SecondShare);
    if (second >= 0)
      FileClose(second);
    else
      EXPECT_EQ(error, EBUSY);
    char go = 'x';
    ASSERT_EQ(::write(toChild[1], &go, 1), 1);
    int status = 0;
    // The child's locks last until it has ended, so the next case may not start before this wait
    // returns.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Each case makes four new descriptors, which would pile up over the table.
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
      ::close(fd);
  }
}

TEST_F(FilesTest, SharingRuleBetweenProcesses)
{
  Touch("p.dat");
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds the file exclusively until the parent says so.
    int handle = FileOpen(Path(u"p.dat"), TFileAccess::faReadWrite, TFileShare::fsNone, false);
    char c = handle >= 0 ? 'y' : 'n';
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);
    ::_exit(0);
  }
  char answer = 0;
  // Waits for the child's report, so that the open below meets a file already held.
  ASSERT_EQ(::read(toParent[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  // This process has no open of the file: only the child's locks refuse it.
  EXPECT_EQ(FileOpen(Path(u"p.dat"), TFileAccess::faRead, TFileShare::fsReadWrite, false), -1);
  EXPECT_EQ(errno, EBUSY);
  char go = 'x';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The very same open works once the child is gone, which shows that the child's hold was the
  // only reason for the refusal.
  int handle = FileOpen(Path(u"p.dat"), TFileAccess::faRead, TFileShare::fsReadWrite, false);
  EXPECT_GE(handle, 0);
  FileClose(handle);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
    ::close(fd);
}

TEST_F(FilesTest, ReadOnlyAndFileSystemName)
{
  Touch("ro.dat");
  EXPECT_FALSE(FileIsReadOnly(Path(u"ro.dat")));
  // Takes the write permission away from everyone, the owner included.
  fs::permissions(TempDir() / "ro.dat", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_TRUE(FileIsReadOnly(Path(u"RO.dat")));
  // A writable file of exactly that spelling is the one meant.
  Touch("RO.dat");
  // Two files now differ only in case, one writable and one not, so a lookup that settled for the
  // variant would give the wrong answer here.
  EXPECT_FALSE(FileIsReadOnly(Path(u"RO.dat")));
  EXPECT_TRUE(FileIsReadOnly(Path(u"ro.dat")));

  // The names the size limits know, or the file system's own name.
  std::u16string name = GetFileSystemName(Path(u"ro.dat"));
  EXPECT_FALSE(name.empty());
  // Neither the file nor its folders exist, yet the answer is that of the file system they would
  // lie on.
  EXPECT_EQ(GetFileSystemName(Path(u"no/such/folder/x.dat")), name);
  EXPECT_EQ(GetFileSystemName(u"/dev/shm/"), u"NTFS");  // tmpfs
}

TEST_F(FilesTest, DeleteRenameAndFolderSync)
{
  Touch("a.dat", "A");
  EXPECT_TRUE(RenameFile(Path(u"A.DAT"), Path(u"b.dat")));
  EXPECT_TRUE(fs::exists(TempDir() / "b.dat"));
  EXPECT_TRUE(DeleteFile(Path(u"B.dat")));
  EXPECT_FALSE(fs::exists(TempDir() / "b.dat"));
  // No spelling of the name is left, so the second delete reports a missing file.
  EXPECT_FALSE(DeleteFile(Path(u"b.dat")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(SyncFolder(Dir()));
}

TEST_F(FilesTest, ARenameWithoutReplaceRefusesAnyExistingTarget)
{
  Touch("a.dat", "A");
  Touch("b.dat", "B");
  // The exact name, a case variant of it, and a case variant of the source itself: even a rename
  // that would only change the case of a.dat counts as an existing target.
  for (const char16_t* target : {u"b.dat", u"B.DAT", u"A.dat"}) {
    EXPECT_FALSE(RenameFileNoReplace(Path(u"a.dat"), Path(target)));
    EXPECT_EQ(errno, EEXIST);
  }
  // A refused rename leaves the source where it was.
  EXPECT_TRUE(fs::exists(TempDir() / "a.dat"));
  EXPECT_TRUE(RenameFileNoReplace(Path(u"A.DAT"), Path(u"c.dat")));
  EXPECT_FALSE(fs::exists(TempDir() / "a.dat"));
  EXPECT_TRUE(fs::exists(TempDir() / "c.dat"));
  EXPECT_FALSE(RenameFileNoReplace(Path(u"a.dat"), Path(u"d.dat")));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, LookupsInAScopeSeeTheProcessesOwnChanges)
{
  // A fatal assertion returns from the function it stands in, so a bad handle ends only this
  // lambda, not the test.
  const auto close = [](int aHandle) {
    ASSERT_GE(aHandle, 0);
    EXPECT_TRUE(FileClose(aHandle));
  };
  {
    TFolderLookupScope lookups;
    // Asked before the file exists, so that a remembered miss would be caught by the same question
    // after the creation.
    EXPECT_FALSE(FileExists(Path(u"Notizen.qvt")));
    close(FileOpen(Path(u"NOTIZEN.qvt"), TFileAccess::faReadWrite, TFileShare::fsNone, true));
    EXPECT_TRUE(FileExists(Path(u"notizen.QVT")));
    // The lookup must give the spelling used at creation, not the one asked for first.
    EXPECT_EQ(ResolveFileNameCase(Path(u"notizen.qvt")), Path(u"NOTIZEN.qvt"));
    EXPECT_TRUE(RenameFile(Path(u"notizen.qvt"), Path(u"Konten.qvt")));
    // After the rename the old name must be forgotten and the new one known, within the same
    // scope.
    EXPECT_FALSE(FileExists(Path(u"Notizen.qvt")));
    EXPECT_TRUE(FileExists(Path(u"KONTEN.qvt")));
    {
      // A nested scope leaves the outer one's lookups as they are.
      TFolderLookupScope inner;
      EXPECT_TRUE(DeleteFile(Path(u"konten.qvt")));
    }
    // The delete went through the inner scope, now closed; the outer one must not still answer
    // with the file it found earlier.
    EXPECT_FALSE(FileExists(Path(u"Konten.qvt")));
    EXPECT_FALSE(fs::exists(TempDir() / "Konten.qvt"));

    // The functions that take names as given must keep the scope's lookups up to date as well.
    close(FileCreateExact(Path(u"7.q$2~"), TFileAccess::faReadWrite, TFileShare::fsNone));
    EXPECT_TRUE(FileExists(Path(u"7.Q$2~")));
    EXPECT_TRUE(RenameFileExact(Path(u"7.q$2~"), Path(u"7.q$2")));
    EXPECT_FALSE(FileExists(Path(u"7.Q$2~")));
    EXPECT_TRUE(FileExists(Path(u"7.Q$2")));
    // The source is found by a case variant, and afterwards the old name is gone and the new one
    // has its given spelling.
    EXPECT_TRUE(RenameFileNoReplace(Path(u"7.Q$2"), Path(u"8.q$2")));
    EXPECT_FALSE(FileExists(Path(u"7.q$2")));
    EXPECT_EQ(ResolveFileNameCase(Path(u"8.Q$2")), Path(u"8.q$2"));
  }
  // Once the scope is closed, entries made by any means are found again.
  Touch("Neu.qvt");
  EXPECT_TRUE(FileExists(Path(u"neu.qvt")));
}

}  // namespace
}  // namespace Files_test
}  // namespace quill::platform
