// Crash tests of the commit path: scripted commits through the buffer
// manager's real commit (transactions with nested levels, a journal engine,
// a flush list), the content every commit should leave, the states a folder
// of "TST!" tables holds on the disk, and the commit loop of the kill test's
// child process.
//
// Block layout of crash-test tables (the "TST!" format of
// StorageTestSupport.h): every block but block 0 carries from byte 16 to its
// usable end a pattern of its table, its number and a tag naming the write
// that made it (the tag itself at 16-19); block 0 carries such a pattern for
// its own tag in bytes 1024-2047, a header region that commits change. Tag 0
// is the content a table was created with; step s of commit c writes tag
// c * 64 + s + 1. A table's state is its blocks 0 to count-1 as plaintext:
// what lies beyond the count (blocks of a commit that was undone) does not
// belong to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/qvseJournalEngine1x.h"
#include "tests/engine/storage/StorageTestSupport.h"

namespace quill::test::crash {

namespace fs = std::filesystem;

struct TTableSpec {
  std::string Name;
  int32_t SizeIndex = 0;
  // Encrypted by the engine "ft4jGfqqqii" (without password).
  bool Encrypted = false;
  uint32_t InitialBlocks = 2;
  // Opened with the no-deferred-flush option of bulk work, whose changed
  // blocks take the committed image over instead of copying it (a commit's
  // before images are then read from the file).
  bool Bulk = false;
};

// One step of a commit script.
enum class TStepKind : uint8_t {
  skWrite,          // changes block Block of table Table
  skAppend,         // appends a block to table Table
  skHeader,         // changes the header region of table Table
  skBegin,          // starts a nested level
  skCommitLevel,    // commits the current nested level into the one below
  skRollbackLevel,  // rolls the current nested level back
};
struct TStep {
  TStepKind Kind;
  int Table = 0;
  uint32_t Block = 0;
};
using TScript = std::vector<TStep>;

inline TStep Write(int aTable, uint32_t aBlock)
{
  return {TStepKind::skWrite, aTable, aBlock};
}
inline TStep Append(int aTable)
{
  return {TStepKind::skAppend, aTable, 0};
}
inline TStep Header(int aTable)
{
  return {TStepKind::skHeader, aTable, 0};
}
inline TStep Begin()
{
  return {TStepKind::skBegin};
}
inline TStep CommitLevel()
{
  return {TStepKind::skCommitLevel};
}
inline TStep RollbackLevel()
{
  return {TStepKind::skRollbackLevel};
}

inline constexpr uint32_t kStepsPerCommit = 64;
inline constexpr int32_t kHeaderRegionOffset = 1024;
inline constexpr int32_t kHeaderRegionSize = 1024;

inline uint32_t StepTag(uint32_t aCommit, size_t aStep)
{
  return aCommit * kStepsPerCommit + uint32_t(aStep) + 1;
}
inline uint32_t CommitOfTag(uint32_t aTag)
{
  return aTag / kStepsPerCommit;
}

// The content a folder should hold: per table the tag of every block
// (index 0: the header region of block 0); the count of blocks is the size.
using TModel = std::vector<std::vector<uint32_t>>;
TModel InitialModel(const std::vector<TTableSpec>& aSpecs);
// The content after commit aCommit of aScript (what a rolled-back level did
// is gone). aChanged gets, per table, whether the commit changes it.
TModel ApplyScript(const TModel& aModel, const TScript& aScript, uint32_t aCommit,
                   std::vector<bool>* aChanged = nullptr);

void FillBlock(uint8_t* aData, int aTable, uint32_t aBlock, uint32_t aTag, int32_t aUsable);
void FillHeaderRegion(uint8_t* aData, int aTable, uint32_t aTag);

using TImage = std::vector<uint8_t>;
// Per table the plaintext images of blocks 0 to count-1.
using TFolderState = std::vector<std::vector<TImage>>;

// Reads the tables of aDir straight from the disk (no buffer manager, no
// sharing rule): blocks 0 to count-1 as far as the file holds them, blocks of
// encrypted tables decrypted; a block that does not decrypt is empty.
TFolderState ReadFolder(const fs::path& aDir, const std::vector<TTableSpec>& aSpecs);
// Empty when aState holds exactly the content of aModel (block counts,
// block numbers, patterns and header regions); else what differs.
std::string ModelMismatch(const std::vector<TTableSpec>& aSpecs, const TFolderState& aState, const TModel& aModel);
int64_t BlockLSN(const TImage& aImage);
// Equal but for the LSN of each block (bytes 8-15).
bool EqualIgnoringLSN(const TFolderState& a, const TFolderState& b);
// Where two states differ first, for failure messages; empty when equal.
std::string FirstDifference(const TFolderState& a, const TFolderState& b);
// The tags of a state's blocks, for failure messages: "t0: 0 65 0 | t1: 0".
std::string Describe(const TFolderState& aState);
// The journal files in aDir, sorted, those under their working name
// ("*.q$2~") too.
std::vector<std::string> JournalsIn(const fs::path& aDir);

// A folder's tables opened as a server opens them (the file, then its
// header), with a buffer manager of their own. Each run of commits and each
// check uses a fresh one.
class TTestDatabase {
 public:
  // With aSnapshotReader, a snapshot transaction reads block 1 of the first
  // table and stays open while the database is used: commits then keep the
  // images it may still read, and give it a view of every other table they
  // change (as of before them).
  TTestDatabase(fs::path aDir, std::vector<TTableSpec> aSpecs, bool aSnapshotReader = false);
  // The snapshot reader goes first, then the files, then the buffer manager.
  ~TTestDatabase();

  // Creates the tables of aSpecs in aDir with their initial content (tag 0).
  static void Create(const fs::path& aDir, const std::vector<TTableSpec>& aSpecs);

  // Commit aCommit of aScript the way the server runs it: one transaction
  // with a journal engine of aJournalClass writing journal aJournal, the
  // steps, then the outermost commit through a flush list. Any failure rolls
  // every level back and propagates.
  void Commit(const TScript& aScript, uint32_t aCommit, const TqvJournalEngineClass& aJournalClass,
              uint32_t aJournal);

  // Blocks 0 to count-1 of every table as this buffer manager reads them
  // (decrypted, the block numbers checked; as ReadFolder answers them).
  TFolderState Read() const;

  TqvBufferManager& Manager() const noexcept { return *fManager; }
  TqvBaseFile* File(size_t aTable) const { return fFiles.at(aTable).get(); }
  // Some table file takes no further commits until its folder is recovered.
  bool AnyNeedsRecovery() const;
  std::u16string JournalName(uint32_t aJournal) const;

 private:
  fs::path fDir;
  std::vector<TTableSpec> fSpecs;
  std::unique_ptr<TqvBufferManager, TqvFreeObject> fManager;
  std::vector<TFilePtr> fFiles;
  TTransactionPtr fSnapshotReader;
};

// The kill test: a child process commits in a loop; commit n changes blocks
// of both tables (the first carries the commit number in block 1), in nested
// levels too, and appends to the second now and then.
std::vector<TTableSpec> KillTables();
TScript KillCommit(uint32_t aCommit);
// The content after commits 1 to aCommits.
TModel KillModel(uint32_t aCommits);
// The number of the last commit a kill-test folder holds (from block 1 of
// its first table); 0 for a new folder or when it cannot be read.
uint32_t KillCommitNumber(const TFolderState& aState);
// The child's work: opens the folder, and from the commit after the one it
// holds on commits with journals of aJournalClass, writing each commit's
// number (4 bytes, little-endian) to aReportFd after Commit returned. Never
// returns; a failure ends the process with status 2.
[[noreturn]] void RunCommitLoop(const fs::path& aDir, const TqvJournalEngineClass& aJournalClass, int aReportFd);

}  // namespace quill::test::crash
