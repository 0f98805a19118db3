// Test tables for the journal tests: real files of a simple block layout of
// their own, the changed blocks a commit hands to its journal, and a commit
// done the way the buffer manager does it (journal, table writes with a
// sync of each file, journal removal).
//
// Test block layout: bytes 0-3 "TTBK", 4-7 the block number, 8-15 the
// version (the commit) that wrote the block, then a pattern of table, block
// and version; block 0 also holds the table's block count at 16-19. The
// state of a table is its blocks 0 to count-1: what lies beyond the count
// (blocks appended by a commit that was undone) does not belong to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace quill::test::journal {

namespace fs = std::filesystem;

using TImage = std::vector<uint8_t>;

inline uint32_t LoadUInt32(const uint8_t* aData)
{
  return uint32_t(aData[0]) | uint32_t(aData[1]) << 8 | uint32_t(aData[2]) << 16 | uint32_t(aData[3]) << 24;
}

inline void StoreUInt32(uint8_t* aData, uint32_t aValue)
{
  for (int i = 0; i < 4; ++i)
    aData[i] = uint8_t(aValue >> (8 * i));
}

inline TImage TableBlock(int aTable, uint32_t aBlock, uint32_t aVersion, int32_t aSizeIndex, uint32_t aCount = 0)
{
  TImage image(size_t(BlockSize(aSizeIndex)));
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = uint8_t(aTable * 31 + aBlock * 7 + aVersion * 13 + i);
  std::memcpy(image.data(), "TTBK", 4);
  StoreUInt32(image.data() + 4, aBlock);
  StoreUInt32(image.data() + 8, aVersion);
  StoreUInt32(image.data() + 12, 0);
  if (aBlock == 0)
    StoreUInt32(image.data() + 16, aCount);
  return image;
}

struct TTableSpec {
  std::string Name;
  int32_t SizeIndex = 0;
};

// Blocks 0 to count-1 of each table.
using TTableState = std::vector<TImage>;
using TFolderState = std::vector<TTableState>;

// A change of one block by a commit.
struct TChange {
  int Table;
  uint32_t Block;
};

// A table of aBlocks blocks, all of version 0.
inline TTableState NewTable(int aTable, uint32_t aBlocks, int32_t aSizeIndex)
{
  TTableState table;
  for (uint32_t b = 0; b < aBlocks; ++b)
    table.push_back(TableBlock(aTable, b, 0, aSizeIndex, aBlocks));
  return table;
}

// The state after a commit of version aVersion that changes aChanges (a
// block at the count is appended). Block 0 of every changed table is
// stamped.
inline TFolderState Apply(const std::vector<TTableSpec>& aSpecs, const TFolderState& aState,
                          const std::vector<TChange>& aChanges, uint32_t aVersion)
{
  TFolderState state = aState;
  std::vector<bool> changed(state.size(), false);
  for (const TChange& change : aChanges) {
    TTableState& table = state[size_t(change.Table)];
    int32_t sizeIndex = aSpecs[size_t(change.Table)].SizeIndex;
    if (change.Block > table.size())
      throw std::logic_error("blocks are appended one by one");
    if (change.Block == table.size())
      table.emplace_back();
    table[change.Block] = TableBlock(change.Table, change.Block, aVersion, sizeIndex);
    changed[size_t(change.Table)] = true;
  }
  for (size_t t = 0; t < state.size(); ++t)
    if (changed[t])
      state[t][0] = TableBlock(int(t), 0, aVersion, aSpecs[t].SizeIndex, uint32_t(state[t].size()));
  return state;
}

// One changed block as the buffer manager hands it to the journal.
class TTestJournalBlock : public IqvJournalBlock {
 public:
  TTestJournalBlock(std::u16string aFileName, uint32_t aNumber, int32_t aSizeIndex, const TImage* aBefore,
                    TImage aAfter)
      : fFileName(std::move(aFileName)), fNumber(aNumber), fSizeIndex(aSizeIndex), fBefore(aBefore),
        fAfter(std::move(aAfter))
  {
  }
  std::u16string FileName() const override { return fFileName; }
  uint32_t BlockNumber() const override { return fNumber; }
  int32_t BlockSizeIndex() const override { return fSizeIndex; }
  bool HasCommittedVersion() const override { return fBefore != nullptr; }
  void ReadStoredImage(bool aBeforeImage, uint8_t* aBuffer) override
  {
    const TImage& image = aBeforeImage ? *fBefore : fAfter;
    if (aBeforeImage && !fBefore)
      throw std::logic_error("no committed version");
    std::memcpy(aBuffer, image.data(), image.size());
    ++Reads;
  }
  int Reads = 0;

 private:
  std::u16string fFileName;
  uint32_t fNumber;
  int32_t fSizeIndex;
  const TImage* fBefore;
  TImage fAfter;
};

// The buffer manager's blocks as the file layer sees them.
class TTestBlockCache : public IqvFileBlockCache {
 public:
  struct TBlock {
    uint32_t Number;
    TImage Image;
  };
  TqvReadOnlyBlock* Add(uint32_t aNumber, TImage aImage)
  {
    fBlocks.push_back(TBlock{aNumber, std::move(aImage)});
    return reinterpret_cast<TqvReadOnlyBlock*>(&fBlocks.back());
  }
  void Clear() { fBlocks.clear(); }
  uint32_t GetBlockNumber(const TqvReadOnlyBlock* aBlock) const override
  {
    return reinterpret_cast<const TBlock*>(aBlock)->Number;
  }
  uint8_t* GetBlockMemory(TqvReadOnlyBlock* aBlock) override { return Of(aBlock).Image.data(); }
  const uint8_t* MapBlockForWrite(TqvReadOnlyBlock* aBlock) override { return Of(aBlock).Image.data(); }
  void SetWritePending(TqvReadOnlyBlock*, bool) override {}
  void DropPendingWrite(TqvReadOnlyBlock*) override {}
  void CountBlocksRead(int64_t) override {}
  void CountBlocksWritten(int64_t) override {}

 private:
  static TBlock& Of(TqvReadOnlyBlock* aBlock) { return *reinterpret_cast<TBlock*>(aBlock); }
  std::deque<TBlock> fBlocks;
};

struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};
struct TEngineFree {
  void operator()(TqvBaseJournalEngine* aEngine) const { aEngine->Free(); }
};
using TEnginePtr = std::unique_ptr<TqvBaseJournalEngine, TEngineFree>;

// A folder of test tables.
class TTestFolder {
 public:
  TTestFolder(fs::path aDir, std::vector<TTableSpec> aSpecs) : fDir(std::move(aDir)), fSpecs(std::move(aSpecs)) {}

  const fs::path& Dir() const { return fDir; }
  std::u16string Folder() const { return platform::IncludeTrailingPathDelimiter(platform::Utf8ToUtf16(fDir.string())); }
  const std::vector<TTableSpec>& Specs() const { return fSpecs; }
  std::u16string TableName(size_t aTable) const { return Folder() + platform::Utf8ToUtf16(fSpecs[aTable].Name); }
  std::u16string JournalName(uint32_t aNumber) const
  {
    return Folder() + platform::Utf8ToUtf16(std::to_string(aNumber)) + qvJournalExtension;
  }
  TImage Block(size_t aTable, uint32_t aBlock) const { return Initial(aTable, aBlock); }

  // Writes every table (outside the fault hook: the start of a test is on
  // the disk).
  void Write(const TFolderState& aState) const
  {
    for (size_t t = 0; t < fSpecs.size(); ++t) {
      std::ofstream out(fDir / fSpecs[t].Name, std::ios::binary | std::ios::trunc);
      for (const TImage& block : aState[t])
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
  }
  // Blocks 0 to count-1 of each table as far as the file holds them.
  TFolderState Read() const
  {
    TFolderState state;
    for (size_t t = 0; t < fSpecs.size(); ++t) {
      std::ifstream in(fDir / fSpecs[t].Name, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      size_t size = size_t(BlockSize(fSpecs[t].SizeIndex));
      TTableState table;
      uint32_t count = bytes.size() >= 20 ? LoadUInt32(reinterpret_cast<const uint8_t*>(bytes.data()) + 16) : 0;
      for (uint32_t b = 0; b < count && (b + 1) * size <= bytes.size(); ++b)
        table.emplace_back(bytes.begin() + std::ptrdiff_t(b * size), bytes.begin() + std::ptrdiff_t((b + 1) * size));
      state.push_back(std::move(table));
    }
    return state;
  }
  // The journal files left in the folder, under their name or their working
  // name.
  std::vector<std::string> Journals() const
  {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fDir))
      if (entry.path().extension() == ".q$2" || entry.path().extension() == ".q$2~")
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void RemoveJournals() const
  {
    for (const std::string& name : Journals())
      fs::remove(fDir / name);
  }

 private:
  TImage Initial(size_t aTable, uint32_t aBlock) const
  {
    return TableBlock(int(aTable), aBlock, 0, fSpecs[aTable].SizeIndex);
  }
  fs::path fDir;
  std::vector<TTableSpec> fSpecs;
};

// The version of every block of a state, for failure messages:
// "t0: 0 1 1 | t1: 0 2".
inline std::string Describe(const TFolderState& aState)
{
  std::string text;
  for (size_t t = 0; t < aState.size(); ++t) {
    text += (t ? " | t" : "t") + std::to_string(t) + ":";
    for (const TImage& block : aState[t])
      text += " " + std::to_string(block.size() >= 12 ? LoadUInt32(block.data() + 8) : 0xFFFFFFFFu);
  }
  return text;
}

// Commits as the buffer manager will: the journal is written and completed,
// the changed files are grown for their new blocks, the blocks written and
// each file synced, and the journal removed. A failure before any table
// block is written drops the journal with Finish; a failure after that
// frees the engine without Finish, which keeps a journal that may be
// complete for the recovery.
class TCommitRunner {
 public:
  enum class TPhase { cpJournal, cpTables, cpFinish, cpDone };

  explicit TCommitRunner(const TTestFolder& aFolder) : fFolder(aFolder) {}
  ~TCommitRunner() { CloseTables(); }

  void OpenTables()
  {
    for (size_t t = 0; t < fFolder.Specs().size(); ++t) {
      TqvBaseFile* file = TqvBaseFile::CreateFileInfo(true, fFolder.TableName(t), &fCache);
      fTables.emplace_back(file);
      file->SetBlockSizeIndex(fFolder.Specs()[t].SizeIndex);
      file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsReadWrite, false, false);
    }
  }
  void CloseTables()
  {
    for (auto& file : fTables)
      file->ClearPendingWrites();
    fTables.clear();
    fCache.Clear();
  }

  // The phase the last commit reached (cpDone when it succeeded).
  TPhase Reached() const { return fPhase; }
  // Operation counts of the fault hook after each table file's sync in the
  // last commit.
  const std::vector<int64_t>& TableSyncOps() const { return fTableSyncOps; }

  void Commit(const TqvJournalEngineClass& aClass, uint32_t aNumber, const TFolderState& aBefore,
              const TFolderState& aAfter, const std::vector<TChange>& aChanges)
  {
    fPhase = TPhase::cpJournal;
    fTableSyncOps.clear();
    // The changed blocks in the order of their first change, then block 0
    // of each changed table: its stamp is part of the journalled commit.
    std::vector<TChange> blocks;
    auto add = [&](TChange aChange) {
      for (const TChange& c : blocks)
        if (c.Table == aChange.Table && c.Block == aChange.Block)
          return;
      blocks.push_back(aChange);
    };
    for (const TChange& c : aChanges)
      if (c.Block != 0)
        add(c);
    for (const TChange& c : aChanges)
      add({c.Table, 0});

    TEnginePtr engine(aClass.Create(fFolder.JournalName(aNumber)));
    std::vector<bool> changed(fTables.size(), false);
    try {
      engine->BeginJournal();
      for (const TChange& c : blocks) {
        const TTableState& before = aBefore[size_t(c.Table)];
        TTestJournalBlock block(fFolder.TableName(size_t(c.Table)), c.Block, fFolder.Specs()[size_t(c.Table)].SizeIndex,
                                c.Block < before.size() ? &before[c.Block] : nullptr,
                                aAfter[size_t(c.Table)][c.Block]);
        engine->JournalBlock(block);
      }
      engine->MarkCompleted();
      for (size_t t = 0; t < fTables.size(); ++t) {
        for (const TChange& c : blocks)
          if (size_t(c.Table) == t)
            changed[t] = true;
        if (!changed[t])
          continue;
        for (uint32_t b = 0; b < aAfter[t].size(); ++b)
          if (b >= aBefore[t].size() || aAfter[t][b] != aBefore[t][b])
            fTables[t]->QueueBlockWrite(fCache.Add(b, aAfter[t][b]));
        fTables[t]->ExtendFile();
      }
    } catch (...) {
      Abandon(*engine);
      throw;
    }
    fPhase = TPhase::cpTables;
    try {
      for (size_t t = 0; t < fTables.size(); ++t)
        if (changed[t]) {
          fTables[t]->FlushBlocks(true);
          fTableSyncOps.push_back(platform::TFileFaults::OperationCount());
        }
    } catch (...) {
      for (auto& file : fTables)
        file->ClearPendingWrites();
      throw;
    }
    fPhase = TPhase::cpFinish;
    engine->Finish();
    fPhase = TPhase::cpDone;
  }

 private:
  void Abandon(TqvBaseJournalEngine& aEngine)
  {
    for (auto& file : fTables)
      file->ClearPendingWrites();
    try {
      aEngine.Finish();
    } catch (...) {
      // The folder needs recovery; the commit's own error is reported.
    }
  }

  const TTestFolder& fFolder;
  TTestBlockCache fCache;
  std::vector<std::unique_ptr<TqvBaseFile, TFileFree>> fTables;
  TPhase fPhase = TPhase::cpDone;
  std::vector<int64_t> fTableSyncOps;
};

}  // namespace quill::test::journal
