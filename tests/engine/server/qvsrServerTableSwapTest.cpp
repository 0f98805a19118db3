// The table swap's intent file and its resolution at every stage a swap can
// be interrupted at, on plain files whose contents tell old from new.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerTableSwap.h"
#include "platform/FileFaults.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace quill::test {
namespace qvsrServerTableSwap_test {
namespace {

class TableSwapTest : public TempDirTest {
 protected:
  // Source "T" with a main file and "x1"; target "_PACK" with a main file,
  // "x1" and "x2" (a file the source does not have).
  TqvTableSwap Swap() const
  {
    TqvTableSwap swap;
    swap.Folder = platform::Utf8ToUtf16(TempDir().string()) + u"/";
    swap.SourceName = u"T";
    swap.Source = {u"T.qv1", u"T.x1", u"T.x2"};
    swap.Backup = {u"T_Backup.qv1", u"T_Backup.x1", u"T_Backup.x2"};
    swap.Target = {u"_PACK.qv1", u"_PACK.x1", u"_PACK.x2"};
    swap.Flags = {qvSwapHasSource | qvSwapHasTarget, qvSwapHasSource | qvSwapHasTarget, qvSwapHasTarget};
    return swap;
  }
  void Put(const std::string& aName, const std::string& aContent) const
  {
    std::ofstream(TempDir() / aName, std::ios::binary) << aContent;
  }
  void PutIntent(const std::vector<uint8_t>& aBytes) const
  {
    std::ofstream out(TempDir() / "T.qvswap", std::ios::binary);
    out.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
  }
  // Every file of the folder with its content.
  std::map<std::string, std::string> Folder() const
  {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(TempDir())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      files[entry.path().filename().string()] = content.str();
    }
    return files;
  }
};

TEST_F(TableSwapTest, TheIntentFileReadsBackAndRefusesEveryDamage)
{
  const TqvTableSwap swap = Swap();
  const std::vector<uint8_t> bytes = qvEncodeTableSwap(swap);
  TqvTableSwap read;
  ASSERT_TRUE(qvDecodeTableSwap(bytes, read));
  EXPECT_EQ(read.Source, swap.Source);
  EXPECT_EQ(read.Backup, swap.Backup);
  EXPECT_EQ(read.Target, swap.Target);
  EXPECT_EQ(read.Flags, swap.Flags);
  // Every shortened file (a write the crash cut off), and every changed
  // byte, reads as no intent file.
  for (size_t length = 0; length < bytes.size(); ++length) {
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
    EXPECT_FALSE(qvDecodeTableSwap(cut, read)) << length;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::vector<uint8_t> changed = bytes;
    changed[i] ^= 0x20;
    EXPECT_FALSE(qvDecodeTableSwap(changed, read)) << i;
  }
}

// The folder as a swap left it at each stage, and what the resolution at
// the next open makes of it.
TEST_F(TableSwapTest, TheResolutionCompletesOrUndoesTheSwapFromEveryStage)
{
  using TFiles = std::map<std::string, std::string>;
  const TFiles before{{"T.qv1", "old"}, {"T.x1", "old 1"}, {"_PACK.qv1", "new"}, {"_PACK.x1", "new 1"},
                      {"_PACK.x2", "new 2"}};
  const TFiles undone{{"T.qv1", "old"}, {"T.x1", "old 1"}};
  const TFiles done{{"T.qv1", "new"}, {"T.x1", "new 1"}, {"T.x2", "new 2"}};
  struct TStage {
    const char* Name;
    TFiles Files;
    TFiles Expected;
  };
  const TStage stages[] = {
      {"intent written, nothing renamed", before, undone},
      {"main file renamed to the backup", {{"T_Backup.qv1", "old"}, {"T.x1", "old 1"}, {"_PACK.qv1", "new"},
                                           {"_PACK.x1", "new 1"}, {"_PACK.x2", "new 2"}}, undone},
      {"source renamed", {{"T_Backup.qv1", "old"}, {"T_Backup.x1", "old 1"}, {"_PACK.qv1", "new"},
                          {"_PACK.x1", "new 1"}, {"_PACK.x2", "new 2"}}, undone},
      {"target partly renamed", {{"T_Backup.qv1", "old"}, {"T_Backup.x1", "old 1"}, {"_PACK.qv1", "new"},
                                 {"T.x1", "new 1"}, {"T.x2", "new 2"}}, undone},
      {"target renamed", {{"T_Backup.qv1", "old"}, {"T_Backup.x1", "old 1"}, {"T.qv1", "new"},
                          {"T.x1", "new 1"}, {"T.x2", "new 2"}}, done},
      {"backup partly deleted", {{"T_Backup.qv1", "old"}, {"T.qv1", "new"}, {"T.x1", "new 1"}, {"T.x2", "new 2"}},
       done},
      {"backup deleted", done, done},
  };
  for (const TStage& stage : stages) {
    for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
      std::filesystem::remove(entry.path());
    for (const auto& [name, content] : stage.Files)
      Put(name, content);
    Put("Other_Backup.qv1", "user's own");
    PutIntent(qvEncodeTableSwap(Swap()));
    EXPECT_EQ(qvResolveTableSwaps(Swap().Folder), 1) << stage.Name;
    TFiles expected = stage.Expected;
    expected["Other_Backup.qv1"] = "user's own";
    EXPECT_EQ(Folder(), expected) << stage.Name;
    // A second open finds nothing to do.
    EXPECT_EQ(qvResolveTableSwaps(Swap().Folder), 0) << stage.Name;
  }
}

TEST_F(TableSwapTest, WithoutAValidIntentFileNothingIsTouched)
{
  Put("T.qv1", "mine");
  Put("T_Backup.qv1", "my own backup");
  Put("_PACK.qv1", "left over");
  EXPECT_EQ(qvResolveTableSwaps(Swap().Folder), 0);
  const std::map<std::string, std::string> files{
      {"T.qv1", "mine"}, {"T_Backup.qv1", "my own backup"}, {"_PACK.qv1", "left over"}};
  EXPECT_EQ(Folder(), files);
  // A torn intent file was never synced whole, so nothing was renamed after
  // it: it goes alone.
  std::vector<uint8_t> torn = qvEncodeTableSwap(Swap());
  torn.resize(torn.size() / 2);
  PutIntent(torn);
  EXPECT_EQ(qvResolveTableSwaps(Swap().Folder), 1);
  EXPECT_EQ(Folder(), files);
  // Neither main file there: somebody else changed the folder; the intent
  // file stays and nothing is deleted.
  std::filesystem::remove(TempDir() / "T.qv1");
  std::filesystem::remove(TempDir() / "T_Backup.qv1");
  PutIntent(qvEncodeTableSwap(Swap()));
  EXPECT_EQ(qvResolveTableSwaps(Swap().Folder), 0);
  EXPECT_EQ(Folder().count("_PACK.qv1"), 1u);
  EXPECT_EQ(Folder().count("T.qvswap"), 1u);
}

TEST_F(TableSwapTest, ASwapPutsTheTargetInPlaceAndLeavesNothingElse)
{
  Put("T.qv1", "old");
  Put("T.x1", "old 1");
  Put("_PACK.qv1", "new");
  Put("_PACK.x1", "new 1");
  Put("_PACK.x2", "new 2");
  bool swapped = false;
  EXPECT_EQ(qvSwapTableFiles(Swap(), swapped), 0);
  EXPECT_TRUE(swapped);
  const std::map<std::string, std::string> done{{"T.qv1", "new"}, {"T.x1", "new 1"}, {"T.x2", "new 2"}};
  EXPECT_EQ(Folder(), done);
}

// A failure of each file-entry operation of a swap in turn (the intent
// file's creation, each rename, each deletion): the swap reports success
// only with the target in place, says "swapped" exactly when the folder
// holds the new table, and otherwise answers the failing step's code with
// the old table back; nothing else stays behind.
TEST_F(TableSwapTest, AFailedStepAnswersItsCodeWithTheTableOldOrNewNeverHalf)
{
  using TFiles = std::map<std::string, std::string>;
  const TFiles undone{{"T.qv1", "old"}, {"T.x1", "old 1"}};
  const TFiles done{{"T.qv1", "new"}, {"T.x1", "new 1"}, {"T.x2", "new 2"}};
  int32_t failedUndone = 0;
  for (int64_t nth = 1;; ++nth) {
    SCOPED_TRACE("entry operation " + std::to_string(nth));
    for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
      std::filesystem::remove(entry.path());
    Put("T.qv1", "old");
    Put("T.x1", "old 1");
    Put("_PACK.qv1", "new");
    Put("_PACK.x1", "new 1");
    Put("_PACK.x2", "new 2");
    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokEntry, nth, EIO);
    bool swapped = false;
    const TqvErrorCode code = qvSwapTableFiles(Swap(), swapped);
    const bool landed = platform::TFileFaults::OperationCount(platform::TFileOpKind::fokEntry) >= nth;
    platform::TFileFaults::Disarm();
    EXPECT_EQ(Folder(), swapped ? done : undone) << "code " << code;
    if (!swapped) {
      ++failedUndone;
      EXPECT_NE(code, 0);
    }
    if (!landed) {
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(swapped);
      break;
    }
  }
  // The intent file's creation and the five renames each undo the swap.
  EXPECT_EQ(failedUndone, 6);
}

// Every file-entry operation failing from the n-th on (a disk that keeps
// refusing): the swap answers 0 only with the new table in place and
// nothing left over. Once the target's main file has its place, only the
// cleaning up can fail: the swap then says "swapped" with the delete's
// code, and keeps the backup and the intent file, which the resolution of
// the table (before its next task) or of the folder removes. Nothing is
// lost at any position.
TEST_F(TableSwapTest, ACompletedSwapWhoseLeftoversCannotGoReportsItAndKeepsThemForTheResolution)
{
  using TFiles = std::map<std::string, std::string>;
  const TFiles undone{{"T.qv1", "old"}, {"T.x1", "old 1"}};
  const TFiles done{{"T.qv1", "new"}, {"T.x1", "new 1"}, {"T.x2", "new 2"}};
  int32_t leftOver = 0;
  for (int64_t nth = 1;; ++nth) {
    SCOPED_TRACE("entry operations from " + std::to_string(nth));
    for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
      std::filesystem::remove(entry.path());
    Put("T.qv1", "old");
    Put("T.x1", "old 1");
    Put("_PACK.qv1", "new");
    Put("_PACK.x1", "new 1");
    Put("_PACK.x2", "new 2");
    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokEntry, nth, EIO, true);
    bool swapped = false;
    const TqvErrorCode code = qvSwapTableFiles(Swap(), swapped);
    const bool landed = platform::TFileFaults::OperationCount(platform::TFileOpKind::fokEntry) >= nth;
    platform::TFileFaults::Disarm();
    if (!landed) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(Folder(), done);
      break;
    }
    EXPECT_NE(code, 0) << "a disk that refuses every later step never gives a clean swap";
    if (swapped) {
      ++leftOver;
      EXPECT_EQ(code, qvErrFileDelete);
      TFiles files = Folder();
      EXPECT_EQ(files.count("T.qvswap"), 1u);
      for (const auto& [name, content] : done)
        EXPECT_EQ(files[name], content) << name;
      // The table's own resolution finishes the swap.
      EXPECT_EQ(qvResolveTableSwap(Swap().Folder, u"T"), 0);
      EXPECT_EQ(Folder(), done);
    } else {
      // The old table whole; the target's files may stay when even the
      // intent file could not be written (nothing points at them then).
      qvResolveTableSwaps(Swap().Folder);
      TFiles files = Folder();
      for (const auto& [name, content] : undone)
        EXPECT_EQ(files[name], content) << name;
      EXPECT_EQ(files.count("T_Backup.qv1") + files.count("T_Backup.x1") + files.count("T.x2") +
                    files.count("T.qvswap"),
                0u);
    }
    EXPECT_EQ(qvResolveTableSwap(Swap().Folder, u"T"), 0) << "nothing left to resolve";
  }
  // The two backup deletions and the intent file's.
  EXPECT_EQ(leftOver, 3);
}

}  // namespace
}  // namespace qvsrServerTableSwap_test
}  // namespace quill::test
