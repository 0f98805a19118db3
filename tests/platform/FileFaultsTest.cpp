#include "platform/FileFaults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace quill::platform {
namespace FileFaults_test {
namespace {

namespace fs = std::filesystem;
using K = TFileOpKind;

class FileFaultsTest : public test::TempDirTest {
 protected:
  void TearDown() override
  {
    TFileFaults::Disarm();
    TempDirTest::TearDown();
  }
  std::u16string Path(std::string_view aName) const { return Utf8ToUtf16((TempDir() / aName).string()); }
  std::string Content(std::string_view aName) const
  {
    std::ifstream in(TempDir() / aName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int OpenRW(std::string_view aName, bool aCreate = false) const
  {
    return FileOpen(Path(aName), TFileAccess::faReadWrite, TFileShare::fsNone, aCreate);
  }
  // "0123456789" at the start of the file, synced with its folder.
  void WriteSynced(int aHandle) const
  {
    ASSERT_TRUE(Write(aHandle, "0123456789", 0));
    ASSERT_TRUE(FileSync(aHandle));
    ASSERT_TRUE(SyncFolder(Utf8ToUtf16(TempDir().string())));
  }
  static bool Write(int aHandle, std::string_view aText, int64_t aPosition)
  {
    return FileWriteAt(aHandle, aText.data(), int64_t(aText.size()), aPosition) == int64_t(aText.size());
  }
  // Names in the folder, hidden undo links included.
  size_t EntryCount() const { return size_t(std::distance(fs::directory_iterator(TempDir()), {})); }
};

TEST_F(FileFaultsTest, CountsByKindOnlyWhileArmed)
{
  int handle = OpenRW("a.dat", true);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(Write(handle, "x", 0));
  EXPECT_EQ(TFileFaults::OperationCount(), 0);

  TFileFaults::Arm();
  char c;
  ASSERT_TRUE(Write(handle, "abc", 0));
  ASSERT_EQ(FileReadAt(handle, &c, 1, 0), 1);
  ASSERT_TRUE(FileSync(handle));
  ASSERT_TRUE(FileAllocate(handle, 4096));
  ASSERT_TRUE(FileTruncate(handle, 10));
  ASSERT_TRUE(SyncFolder(Utf8ToUtf16(TempDir().string())));
  int other = OpenRW("b.dat", true);  // creates: an entry change
  ASSERT_GE(other, 0);
  FileClose(other);
  ASSERT_TRUE(RenameFile(Path("b.dat"), Path("c.dat")));
  ASSERT_TRUE(DeleteFile(Path("c.dat")));
  FileClose(handle);

  EXPECT_EQ(TFileFaults::OperationCount(K::fokWrite), 1);
  EXPECT_EQ(TFileFaults::OperationCount(K::fokRead), 1);
  EXPECT_EQ(TFileFaults::OperationCount(K::fokSync), 1);
  EXPECT_EQ(TFileFaults::OperationCount(K::fokResize), 2);
  EXPECT_EQ(TFileFaults::OperationCount(K::fokFolderSync), 1);
  EXPECT_EQ(TFileFaults::OperationCount(K::fokEntry), 3);
  EXPECT_EQ(TFileFaults::OperationCount(), 9);
  TFileFaults::Disarm();
  EXPECT_EQ(TFileFaults::OperationCount(), 0);
}

TEST_F(FileFaultsTest, FailsTheNthOperationOnceOrFromThenOn)
{
  int handle = OpenRW("a.dat", true);
  ASSERT_GE(handle, 0);
  TFileFaults::FailOperation(K::fokWrite, 2, ENOSPC);
  EXPECT_TRUE(Write(handle, "1", 0));
  EXPECT_FALSE(Write(handle, "2", 1));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(Write(handle, "3", 2));
  // The failed write changed nothing.
  EXPECT_EQ(FileGetSize(handle), 3);
  EXPECT_EQ(Content("a.dat"), std::string("1\0" "3", 3));

  TFileFaults::FailOperation(K::fokSync, 1, EIO, true);
  EXPECT_FALSE(FileSync(handle));
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(FileSync(handle));
  EXPECT_TRUE(Write(handle, "4", 3));  // other kinds go on
  FileClose(handle);

  TFileFaults::FailOperation(K::fokEntry, TFileFaults::OperationCount(K::fokEntry) + 1, EACCES);
  EXPECT_EQ(OpenRW("new.dat", true), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(fs::exists(TempDir() / "new.dat"));
}

TEST_F(FileFaultsTest, PowerLossUndoesWhatWasNotSynced)
{
  int handle = OpenRW("t.dat", true);
  ASSERT_GE(handle, 0);
  ASSERT_NO_FATAL_FAILURE(WriteSynced(handle));

  TFileFaults::Arm();
  ASSERT_TRUE(Write(handle, "AB", 2));
  ASSERT_TRUE(FileSync(handle));  // durable from here
  ASSERT_TRUE(Write(handle, "cd", 4));
  ASSERT_TRUE(Write(handle, "XYZ", 9));  // grows the file
  ASSERT_TRUE(FileAllocate(handle, 4096));
  ASSERT_TRUE(FileTruncate(handle, 3));
  ASSERT_TRUE(Write(handle, "q", 0));
  ASSERT_EQ(FileGetSize(handle), 3);
  TFileFaults::PowerLoss();
  EXPECT_FALSE(TFileFaults::Armed());
  EXPECT_EQ(FileGetSize(handle), 10);
  EXPECT_EQ(Content("t.dat"), "01AB456789");
  FileClose(handle);
}

// A torn write: the first bytes of the latest unsynced write survive with
// what they hold at the power loss (also over an earlier unsynced write of
// the same bytes, and beyond the size the file had); a write followed by a
// sync of its file is not the one torn.
TEST_F(FileFaultsTest, PowerLossCanTearTheLatestUnsyncedWrite)
{
  int handle = OpenRW("t.dat", true);
  int other = OpenRW("u.dat", true);
  ASSERT_GE(handle, 0);
  ASSERT_GE(other, 0);
  ASSERT_NO_FATAL_FAILURE(WriteSynced(handle));

  TFileFaults::Arm();
  ASSERT_TRUE(Write(handle, "abcdef", 2));
  ASSERT_TRUE(Write(handle, "WXYZ", 6));  // latest, grows the file to 12
  ASSERT_TRUE(Write(other, "synced", 0));
  ASSERT_TRUE(FileSync(other));
  TFileFaults::PowerLoss(3);
  EXPECT_EQ(Content("t.dat"), "012345WXY9");
  EXPECT_EQ(Content("u.dat"), "synced");

  TFileFaults::Arm();
  ASSERT_TRUE(Write(handle, "tail", 10));
  TFileFaults::PowerLoss(2);
  EXPECT_EQ(Content("t.dat"), "012345WXY9ta");
  FileClose(handle);
  FileClose(other);
}

// A gathered write is one write operation: failed whole, undone whole by a
// power loss, or torn across its pieces.
TEST_F(FileFaultsTest, AGatheredWriteIsOneWrite)
{
  int handle = OpenRW("t.dat", true);
  ASSERT_GE(handle, 0);
  ASSERT_NO_FATAL_FAILURE(WriteSynced(handle));
  const TFileWritePiece pieces[] = {{"ab", 2}, {"", 0}, {"cde", 3}, {"fghi", 4}};

  TFileFaults::FailOperation(K::fokWrite, 1, ENOSPC);
  EXPECT_EQ(FileWriteGatherAt(handle, pieces, 4, 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(Content("t.dat"), "0123456789");
  EXPECT_EQ(FileWriteGatherAt(handle, pieces, 4, 1), 9);
  EXPECT_EQ(TFileFaults::OperationCount(K::fokWrite), 2);
  EXPECT_EQ(Content("t.dat"), "0abcdefghi");
  TFileFaults::PowerLoss();
  EXPECT_EQ(Content("t.dat"), "0123456789");

  TFileFaults::Arm();
  EXPECT_EQ(FileWriteGatherAt(handle, pieces, 4, 6), 9);  // grows the file to 15
  TFileFaults::PowerLoss(4);
  EXPECT_EQ(Content("t.dat"), "012345abcd");
  FileClose(handle);
}

// A disk that wrote out of order: the latest unsynced write survives whole
// (here in another file), the one before it is torn (the file keeping the
// size it grew to, zeros after the torn bytes), earlier ones are undone;
// a file created without a folder sync stays.
TEST_F(FileFaultsTest, PowerLossCanKeepTheLatestWriteAndTearTheOneBefore)
{
  int handle = OpenRW("t.dat", true);
  int other = OpenRW("u.dat", true);
  ASSERT_GE(handle, 0);
  ASSERT_GE(other, 0);
  ASSERT_NO_FATAL_FAILURE(WriteSynced(handle));

  TFileFaults::Arm();
  ASSERT_TRUE(Write(handle, "Q", 0));
  ASSERT_TRUE(Write(handle, "abcdefghijkl", 2));  // grows the file to 14
  ASSERT_TRUE(Write(other, "later", 0));
  int created = OpenRW("new.dat", true);
  ASSERT_GE(created, 0);
  TFileFaults::PowerLoss(3, true);
  EXPECT_FALSE(TFileFaults::Armed());
  EXPECT_EQ(Content("t.dat"), std::string("01abc56789\0\0\0\0", 14));
  EXPECT_EQ(Content("u.dat"), "later");
  EXPECT_TRUE(fs::exists(TempDir() / "new.dat"));
  FileClose(handle);
  FileClose(other);
  FileClose(created);
}

TEST_F(FileFaultsTest, PowerLossRevertsEntriesOfUnsyncedFolders)
{
  std::u16string folder = Utf8ToUtf16(TempDir().string());
  std::ofstream(TempDir() / "keep.dat") << "keep";
  std::ofstream(TempDir() / "old.dat") << "old";
  std::ofstream(TempDir() / "target.dat") << "target";
  std::ofstream(TempDir() / "durable.dat") << "durable";
  ASSERT_TRUE(SyncFolder(folder));
  size_t entries = EntryCount();

  TFileFaults::Arm();
  ASSERT_TRUE(DeleteFile(Path("durable.dat")));
  ASSERT_TRUE(SyncFolder(folder));  // this deletion stays
  int created = OpenRW("new.dat", true);
  ASSERT_GE(created, 0);
  FileClose(created);
  ASSERT_TRUE(DeleteFile(Path("keep.dat")));
  ASSERT_TRUE(RenameFile(Path("old.dat"), Path("target.dat")));  // replaces target
  TFileFaults::PowerLoss();

  EXPECT_FALSE(fs::exists(TempDir() / "durable.dat"));
  EXPECT_FALSE(fs::exists(TempDir() / "new.dat"));
  EXPECT_EQ(Content("keep.dat"), "keep");
  EXPECT_EQ(Content("old.dat"), "old");
  EXPECT_EQ(Content("target.dat"), "target");
  EXPECT_EQ(EntryCount(), entries - 1);  // no hidden links left
}

TEST_F(FileFaultsTest, ARenameWithoutReplaceIsRevertedToo)
{
  std::ofstream(TempDir() / "moved.dat") << "moved";
  std::ofstream(TempDir() / "taken.dat") << "taken";
  ASSERT_TRUE(SyncFolder(Utf8ToUtf16(TempDir().string())));
  TFileFaults::Arm();
  EXPECT_FALSE(RenameFileNoReplace(Path("moved.dat"), Path("TAKEN.dat")));
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(RenameFileNoReplace(Path("moved.dat"), Path("fresh.dat")));
  EXPECT_EQ(TFileFaults::OperationCount(TFileOpKind::fokEntry), 2);
  TFileFaults::PowerLoss();
  EXPECT_EQ(Content("moved.dat"), "moved");
  EXPECT_EQ(Content("taken.dat"), "taken");
  EXPECT_FALSE(fs::exists(TempDir() / "fresh.dat"));
}

TEST_F(FileFaultsTest, NothingReachesTheDiskAfterTheCrashPoint)
{
  int handle = OpenRW("c.dat", true);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(Write(handle, "aaaa", 0));
  ASSERT_TRUE(FileSync(handle));

  TFileFaults::CrashAtOperation(3);
  EXPECT_TRUE(Write(handle, "b", 0));  // 1
  EXPECT_TRUE(Write(handle, "b", 1));  // 2
  EXPECT_FALSE(TFileFaults::Crashed());
  EXPECT_FALSE(FileSync(handle));      // 3: the crash
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(TFileFaults::Crashed());
  EXPECT_FALSE(Write(handle, "c", 2));
  EXPECT_FALSE(SyncFolder(Utf8ToUtf16(TempDir().string())));
  EXPECT_EQ(OpenRW("x.dat", true), -1);
  EXPECT_EQ(Content("c.dat"), "bbaa");
  FileClose(handle);

  TFileFaults::PowerLoss();
  EXPECT_EQ(Content("c.dat"), "aaaa");
  EXPECT_FALSE(fs::exists(TempDir() / "x.dat"));
}

}  // namespace
}  // namespace FileFaults_test
}  // namespace quill::platform
