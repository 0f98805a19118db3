/*
 * Runs numbered scripts of block writes, appends, header changes and nested levels against real
 * tables, and computes in memory what those tables must then hold. ApplyScript and
 * TTestDatabase::Commit take the same script and commit number and derive the same tag for each
 * step, so a block's content shows which step wrote it last. ReadFolder takes the state from the
 * files and Read takes it through the buffer manager; ModelMismatch holds such a state against the
 * model. RunCommitLoop repeats KillCommit scripts in a child process, and KillCommitNumber finds
 * in the files how far it came.
 */
#include "tests/engine/storage/CrashTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill::test::crash {

namespace {

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. Bytes 1, 2, 0, 0 give 513.
uint32_t LoadU32(const uint8_t* aData)
{
  return uint32_t(aData[0]) | uint32_t(aData[1]) << 8 | uint32_t(aData[2]) << 16 | uint32_t(aData[3]) << 24;
}

void StoreU32(uint8_t* aData, uint32_t aValue)
{
  for (int i = 0; i < 4; ++i)
    aData[i] = uint8_t(aValue >> (8 * i));
}

// The byte depends on table, block, tag and index, so content in the wrong place or mixed from two
// writes shows up as a mismatch. Table 1, block 2, tag 3, index 16 gives 29 + 14 + 39 + 4 * 4 + 16
// = 114. The sum is cut to eight bits, so different inputs can share single bytes; the comparison
// relies on the whole range.
uint8_t PatternByte(int aTable, uint32_t aBlock, uint32_t aTag, size_t aIndex)
{
  return uint8_t(aTable * 29 + aBlock * 7 + aTag * 13 + (aIndex >> 2) * (aTag % 7 + 1) + aIndex);
}

// The index is counted from the start of the block, not from aBegin, and PatternMismatch must
// count the same way. The range needs at least four bytes for the tag.
void Fill(uint8_t* aData, size_t aBegin, size_t aEnd, int aTable, uint32_t aBlock, uint32_t aTag)
{
  for (size_t i = aBegin; i < aEnd; ++i)
    aData[i] = PatternByte(aTable, aBlock, aTag, i);
  // Written last, over the first four pattern bytes; this is why PatternMismatch compares the
  // pattern only from aBegin + 4.
  StoreU32(aData + aBegin, aTag);
}

// Empty when aData[aBegin, aEnd) holds the pattern of aTag.
std::string PatternMismatch(const uint8_t* aData, size_t aBegin, size_t aEnd, int aTable, uint32_t aBlock,
                            uint32_t aTag)
{
  uint32_t stored = LoadU32(aData + aBegin);
  // The tag is compared first because a whole block of another step is then reported by its tag
  // instead of by its first differing byte.
  if (stored != aTag)
    return "tag " + std::to_string(stored) + " instead of " + std::to_string(aTag);
  for (size_t i = aBegin + 4; i < aEnd; ++i)
    if (aData[i] != PatternByte(aTable, aBlock, aTag, i))
      return "byte " + std::to_string(i) + " of tag " + std::to_string(aTag) + " differs";
  return {};
}

// Encrypted blocks give up their last bytes to the trailer, so the pattern has to end before it.
int32_t UsableSize(const TTableSpec& aSpec)
{
  int32_t size = BlockSize(aSpec.SizeIndex);
  return aSpec.Encrypted ? size - TqvBlowfishRC4EncryptionEngine::kBlockTrailerSize : size;
}

}  // namespace

// ---------------------------------------------------------------------------
// Content

TModel InitialModel(const std::vector<TTableSpec>& aSpecs)
{
  // Entry 0 of a table stands for the header region, the others for the blocks of that number, so
  // InitialBlocks includes the header block. Tag 0 is what TTestDatabase::Create fills in.
  TModel model;
  for (const TTableSpec& spec : aSpecs)
    model.emplace_back(size_t(spec.InitialBlocks), 0u);
  return model;
}

// Computes the content after the script without touching a file. Levels form a stack of full
// copies: a step changes only the top one, and ending a level either hands its copy down or drops
// it. A script that writes a block out of range or has unbalanced levels throws std::logic_error.
TModel ApplyScript(const TModel& aModel, const TScript& aScript, uint32_t aCommit, std::vector<bool>* aChanged)
{
  // One entry per open level: the content and the tables changed at it.
  struct TLevel {
    TModel Model;
    std::vector<bool> Changed;
  };
  std::vector<TLevel> levels{{aModel, std::vector<bool>(aModel.size(), false)}};
  for (size_t s = 0; s < aScript.size(); ++s) {
    const TStep& step = aScript[s];
    TLevel& top = levels.back();
    switch (step.Kind) {
      case TStepKind::skWrite:
        // Block 0 is refused because the header region has its own step kind; its tag sits at
        // another offset than that of the other blocks.
        if (step.Block == 0 || step.Block >= top.Model[size_t(step.Table)].size())
          throw std::logic_error("a script writes a block the table does not have");
        top.Model[size_t(step.Table)][step.Block] = StepTag(aCommit, s);
        top.Changed[size_t(step.Table)] = true;
        break;
      case TStepKind::skAppend:
        // The new block takes the next number of the table, so an append in a level that is rolled
        // back gives its number free again.
        top.Model[size_t(step.Table)].push_back(StepTag(aCommit, s));
        top.Changed[size_t(step.Table)] = true;
        break;
      case TStepKind::skHeader:
        top.Model[size_t(step.Table)][0] = StepTag(aCommit, s);
        top.Changed[size_t(step.Table)] = true;
        break;
      case TStepKind::skBegin:
        // The new level starts with the content and the change flags of the one around it, so
        // committing it can replace the outer level as a whole without losing earlier changes.
        levels.push_back(levels.back());
        break;
      case TStepKind::skCommitLevel:
      case TStepKind::skRollbackLevel: {
        if (levels.size() < 2)
          throw std::logic_error("a script ends a level it did not begin");
        // Moved out before the pop, which destroys the top entry. On a rollback it is simply
        // dropped and the outer level stands as it was at the begin.
        TLevel ended = std::move(levels.back());
        levels.pop_back();
        if (step.Kind == TStepKind::skCommitLevel)
          levels.back() = std::move(ended);
        break;
      }
    }
  }
  if (levels.size() != 1)
    throw std::logic_error("a script leaves a level open");
  // Only changes that reached the outermost level count: begin, append to table 1, rollback leaves
  // the flag of table 1 false.
  if (aChanged)
    *aChanged = levels.back().Changed;
  return levels.back().Model;
}

void FillBlock(uint8_t* aData, int aTable, uint32_t aBlock, uint32_t aTag, int32_t aUsable)
{
  // The first 16 bytes are left alone: the block number at 4 and the LSN at 8 lie there.
  Fill(aData, 16, size_t(aUsable), aTable, aBlock, aTag);
}

void FillHeaderRegion(uint8_t* aData, int aTable, uint32_t aTag)
{
  Fill(aData, kHeaderRegionOffset, kHeaderRegionOffset + kHeaderRegionSize, aTable, 0, aTag);
}

// ---------------------------------------------------------------------------
// States on the disk

TFolderState ReadFolder(const fs::path& aDir, const std::vector<TTableSpec>& aSpecs)
{
  // The result has one entry per table even when a file is missing or shorter than one block; that
  // entry is then empty.
  TFolderState state;
  for (const TTableSpec& spec : aSpecs) {
    std::ifstream in(aDir / spec.Name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const size_t size = size_t(BlockSize(spec.SizeIndex));
    std::vector<TImage> table;
    if (bytes.size() >= size) {
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      uint32_t count = LoadU32(data + 32);
      std::unique_ptr<TqvBaseEncryptionEngine> engine;
      // The flag and the encryption section are read from the header block, which is itself never
      // decrypted here. If no engine can be created, the header is still returned and the other
      // blocks become empty images.
      if (data[kEncryptedFlagOffset] == 1) {
        TImage section(data + kEncryptionSectionOffset,
                       data + kEncryptionSectionOffset + TqvBlowfishRC4EncryptionEngine::kHeaderSectionSize);
        platform::TStringList none;
        try {
          engine = TqvBaseEncryptionEngine::CreateByName(qvBlowfishRC4EngineName, none, qvEncryptionUserSide, false,
                                                         section);
        } catch (const EqvBaseException&) {
          // Its blocks stay empty.
        }
      }
      // Stops at the header's block count or at the last whole block in the file, whichever comes
      // first. With a count of 10 and bytes for 8 and a half blocks, 8 images result, and
      // ModelMismatch reports both numbers.
      for (uint32_t b = 0; b < count && (size_t(b) + 1) * size <= bytes.size(); ++b) {
        TImage image(data + size_t(b) * size, data + (size_t(b) + 1) * size);
        if (b != 0 && data[kEncryptedFlagOffset] == 1) {
          try {
            if (!engine)
              throw std::runtime_error("no engine");
            // The engine gets the block's byte offset in the file, cut to 32 bits; the product is
            // formed in 64 bits first.
            engine->DecryptBlock(image.data(), int32_t(size), uint32_t(uint64_t(b) * size));
            // The trailer (vector and check value) differs with every write
            // of the same content.
            std::fill(image.end() - TqvBlowfishRC4EncryptionEngine::kBlockTrailerSize, image.end(), uint8_t(0));
          } catch (const std::exception&) {
            // The empty image keeps its place in the table, so the blocks after it keep their
            // numbers.
            image.clear();
          }
        }
        table.push_back(std::move(image));
      }
    }
    state.push_back(std::move(table));
  }
  return state;
}

// Returns the first deviation as text, or an empty string when the state matches. The checks build
// on each other: the header must exist before its count is read, and the counts must agree before
// blocks are indexed by it.
std::string ModelMismatch(const std::vector<TTableSpec>& aSpecs, const TFolderState& aState, const TModel& aModel)
{
  if (aState.size() != aModel.size())
    return "the number of tables differs";
  for (size_t t = 0; t < aModel.size(); ++t) {
    const std::string table = "table " + std::to_string(t) + ": ";
    const std::vector<TImage>& blocks = aState[t];
    if (blocks.empty() || blocks[0].size() != size_t(BlockSize(aSpecs[t].SizeIndex)))
      return table + "no header block";
    uint32_t count = LoadU32(blocks[0].data() + 32);
    if (count != aModel[t].size() || blocks.size() != aModel[t].size())
      return table + std::to_string(count) + " blocks (" + std::to_string(blocks.size()) + " read) instead of " +
             std::to_string(aModel[t].size());
    std::string header = PatternMismatch(blocks[0].data(), kHeaderRegionOffset,
                                         kHeaderRegionOffset + kHeaderRegionSize, int(t), 0, aModel[t][0]);
    if (!header.empty())
      return table + "header region: " + header;
    for (uint32_t b = 1; b < count; ++b) {
      const TImage& image = blocks[b];
      const std::string block = table + "block " + std::to_string(b) + ": ";
      if (image.empty())
        return block + "does not decrypt";
      // A block with the right pattern for this place could still carry a wrong number in its own
      // header, which the pattern does not cover.
      if (LoadU32(image.data() + 4) != b)
        return block + "carries number " + std::to_string(LoadU32(image.data() + 4));
      std::string mismatch =
          PatternMismatch(image.data(), 16, size_t(UsableSize(aSpecs[t])), int(t), b, aModel[t][b]);
      if (!mismatch.empty())
        return block + mismatch;
    }
  }
  return {};
}

int64_t BlockLSN(const TImage& aImage)
{
  // An empty image, as left by a failed decryption, gives -1.
  return aImage.size() >= 16 ? ReadI64(aImage.data() + 8) : -1;
}

// Leaves out bytes 8 to 15 of each block, the LSN. A block without a readable image makes the
// states unequal, even if it is empty in both.
bool EqualIgnoringLSN(const TFolderState& a, const TFolderState& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t t = 0; t < a.size(); ++t) {
    if (a[t].size() != b[t].size())
      return false;
    for (size_t n = 0; n < a[t].size(); ++n) {
      const TImage& x = a[t][n];
      const TImage& y = b[t][n];
      if (x.size() != y.size() || x.size() < 16 || !std::equal(x.begin(), x.begin() + 8, y.begin()) ||
          !std::equal(x.begin() + 16, x.end(), y.begin() + 16))
        return false;
    }
  }
  return true;
}

// Compares every byte, the LSN included, unlike EqualIgnoringLSN. Two empty images at the same
// place count as equal here.
std::string FirstDifference(const TFolderState& a, const TFolderState& b)
{
  if (a.size() != b.size())
    return "the number of tables differs";
  for (size_t t = 0; t < a.size(); ++t) {
    const std::string table = "table " + std::to_string(t);
    if (a[t].size() != b[t].size())
      return table + " has " + std::to_string(a[t].size()) + " blocks instead of " + std::to_string(b[t].size());
    for (size_t n = 0; n < a[t].size(); ++n) {
      const TImage& x = a[t][n];
      const TImage& y = b[t][n];
      // Must come before std::mismatch, which takes the second range to be as long as the first.
      if (x.size() != y.size())
        return table + " block " + std::to_string(n) + " does not decrypt";
      auto differs = std::mismatch(x.begin(), x.end(), y.begin());
      if (differs.first != x.end())
        return table + " block " + std::to_string(n) + " differs at byte " +
               std::to_string(differs.first - x.begin());
    }
  }
  return {};
}

// Gives the tags only, for example "t0: 5 0 0 | t1: 0 ?", where the question mark is a block too
// short to hold a tag.
std::string Describe(const TFolderState& aState)
{
  std::string text;
  for (size_t t = 0; t < aState.size(); ++t) {
    text += (t ? " | t" : "t") + std::to_string(t) + ":";
    for (size_t b = 0; b < aState[t].size(); ++b) {
      const TImage& image = aState[t][b];
      size_t at = b == 0 ? kHeaderRegionOffset : 16;
      text += image.size() >= at + 4 ? " " + std::to_string(LoadU32(image.data() + at)) : std::string(" ?");
    }
  }
  return text;
}

std::vector<std::string> JournalsIn(const fs::path& aDir)
{
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(aDir))
    if (entry.path().extension() == ".q$2" || entry.path().extension() == ".q$2~")
      names.push_back(entry.path().filename().string());
  // The directory order is unspecified. The names sort as text, so 10.q$2 comes before 9.q$2.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// TTestDatabase

TTestDatabase::TTestDatabase(fs::path aDir, std::vector<TTableSpec> aSpecs, bool aSnapshotReader)
    : fDir(std::move(aDir)), fSpecs(std::move(aSpecs)),
      fManager(platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(fDir.string())))
{
  for (const TTableSpec& spec : fSpecs) {
    TFilePtr file(TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16((fDir / spec.Name).string()),
                                              fManager.get()));
    file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
    if (spec.Bulk)
      file->SetOptions(foNoDeferredFlush);
    // The server opens the header when it opens the table.
    fManager->OpenFileHeader(file.get(), nullptr, false).Release();
    fFiles.push_back(std::move(file));
  }
  if (aSnapshotReader) {
    // Stays open until the destructor, so every later commit runs beside a transaction that has
    // already read block 1 of the first table. That table needs at least two blocks.
    fSnapshotReader = NewTransaction(*fManager, true);
    TqvBlockAccess access(File(0), 0, u"Test");
    access.GetBlock(fSnapshotReader.get(), 1, false, true).Release();
  }
}

TTestDatabase::~TTestDatabase()
{
  // The reader and the files were made with the manager, so it goes last.
  fSnapshotReader.reset();
  fFiles.clear();
  fManager.reset();
}

void TTestDatabase::Create(const fs::path& aDir, const std::vector<TTableSpec>& aSpecs)
{
  fs::create_directories(aDir);
  std::unique_ptr<TqvBufferManager, TqvFreeObject> manager(
      platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(aDir.string())));
  for (size_t t = 0; t < aSpecs.size(); ++t) {
    const TTableSpec& spec = aSpecs[t];
    TFilePtr file = CreateTestTable(*manager, platform::Utf8ToUtf16((aDir / spec.Name).string()),
                                    spec.InitialBlocks, spec.SizeIndex, nullptr,
                                    spec.Encrypted ? std::u16string_view(qvBlowfishRC4EngineName) : std::u16string_view(),
                                    [&](uint32_t aNumber, uint8_t* aData, int32_t aUsable) {
                                      FillBlock(aData, int(t), aNumber, 0, aUsable);
                                    });
    // The header region of tag 0.
    TTransactionPtr transaction = NewTransaction(*manager);
    // The header region is filled in a transaction of its own, and the pin is released before the
    // commit. The file then agrees with InitialModel.
    TqvPinnedBlock header = manager->OpenFileHeader(file.get(), transaction.get(), true);
    FillHeaderRegion(header.Data(), int(t), 0);
    header.Release();
    transaction->Commit();
    file->Close();
  }
}

// Carries out the script on the real tables. The step index s counts level steps too, exactly as
// in ApplyScript; otherwise the tags would not agree with the model. Any failure rolls back what
// is open and is thrown on to the caller.
void TTestDatabase::Commit(const TScript& aScript, uint32_t aCommit, const TqvJournalEngineClass& aJournalClass,
                           uint32_t aJournal)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  try {
    transaction->SetJournalEngine(TqvJournalEnginePtr(aJournalClass.Create(JournalName(aJournal))));
    for (size_t s = 0; s < aScript.size(); ++s) {
      const TStep& step = aScript[s];
      // Relies on the three kinds that name a table being declared before the level kinds.
      TqvBaseFile* file = step.Kind <= TStepKind::skHeader ? File(size_t(step.Table)) : nullptr;
      switch (step.Kind) {
        case TStepKind::skWrite: {
          TqvBlockAccess access(file, 0, u"Test");
          TqvPinnedBlock block = access.GetBlock(transaction.get(), step.Block, true, true);
          FillBlock(block.Data(), step.Table, step.Block, StepTag(aCommit, s), file->GetUsableBlockSize());
          break;
        }
        case TStepKind::skAppend: {
          TqvBlockAccess access(file, 0, u"Test");
          auto header = access.GetHeaderAccess(transaction.get(), true);
          TqvPinnedBlock block = header->AllocateBlock(transaction.get(), 1);
          // The pattern uses the number the engine allocated, while the model expects the next one
          // at the table's end; ModelMismatch shows it if they differ.
          FillBlock(block.Data(), step.Table, block.BlockNumber(), StepTag(aCommit, s), file->GetUsableBlockSize());
          break;
        }
        case TStepKind::skHeader: {
          TqvBlockAccess access(file, 0, u"Test");
          auto header = access.GetHeaderAccess(transaction.get(), true);
          FillHeaderRegion(header->GetHeaderData(), step.Table, StepTag(aCommit, s));
          break;
        }
        case TStepKind::skBegin:
          transaction->StartLevel();
          break;
        case TStepKind::skCommitLevel:
        case TStepKind::skRollbackLevel:
          // Level 0 is the outermost one, which only the commit after the loop may end.
          if (transaction->GetCurrentLevel()->GetNumber() == 0)
            throw std::logic_error("a script ends a level it did not begin");
          if (step.Kind == TStepKind::skCommitLevel)
            transaction->Commit();
          else
            transaction->Rollback();
          break;
      }
    }
    transaction->Commit();
  } catch (...) {
    // As the server does after a failed operation or commit: every level
    // still open is rolled back.
    while (transaction->GetCurrentLevel())
      transaction->Rollback();
    throw;
  }
}

TFolderState TTestDatabase::Read() const
{
  TFolderState state;
  for (size_t t = 0; t < fFiles.size(); ++t) {
    TqvBaseFile* file = fFiles[t].get();
    TqvBlockAccess access(file, 0, u"Test");
    std::vector<TImage> table;
    // Blocks are read without a transaction, up to the committed count.
    const uint32_t count = file->GetCommittedBlockCount();
    for (uint32_t b = 0; b < count; ++b) {
      TqvPinnedBlock block = access.GetBlock(nullptr, b, false, true);
      TImage image(block.Data(), block.Data() + file->GetBlockSize());
      // Zeroed as in ReadFolder, so that the trailers do not make two states differ.
      std::fill(image.begin() + file->GetUsableBlockSize(), image.end(), uint8_t(0));
      table.push_back(std::move(image));
    }
    state.push_back(std::move(table));
  }
  return state;
}

bool TTestDatabase::AnyNeedsRecovery() const
{
  for (const TFilePtr& file : fFiles)
    if (file->GetNeedsRecovery())
      return true;
  return false;
}

std::u16string TTestDatabase::JournalName(uint32_t aJournal) const
{
  // Journal 7 becomes 7.q$2 in the folder of the tables, an extension JournalsIn looks for.
  return platform::Utf8ToUtf16((fDir / (std::to_string(aJournal) + ".q$2")).string());
}

// ---------------------------------------------------------------------------
// The kill test

std::vector<TTableSpec> KillTables()
{
  return {{"auftrag.qvt", 0, false, 10}, {"posten.qvt", 1, true, 6}};
}

// The block choices keep within the initial 10 and 6 blocks: 2 to 9 in table 0, 1 to 5 in table 1.
// Commit 12 writes blocks 1 and 6 of table 0, block 3 of table 1 in a committed level, then block
// 9 and an append in a level rolled back, and last appends to table 1 and changes the header of
// table 0.
TScript KillCommit(uint32_t aCommit)
{
  TScript script{Write(0, 1), Write(0, 2 + aCommit % 8), Begin(), Write(1, 1 + aCommit % 5), CommitLevel(),
                 Begin(), Write(0, 2 + (aCommit + 3) % 8), Append(1), RollbackLevel()};
  if (aCommit % 4 == 0)
    script.push_back(Append(1));
  if (aCommit % 3 == 0)
    script.push_back(Header(0));
  if (aCommit % 2 == 1)
    script.push_back(Write(1, 1 + (aCommit + 2) % 5));
  return script;
}

// Replays all commits from the start, so the cost grows with aCommits; 0 gives the initial model.
TModel KillModel(uint32_t aCommits)
{
  TModel model = InitialModel(KillTables());
  for (uint32_t n = 1; n <= aCommits; ++n)
    model = ApplyScript(model, KillCommit(n), n);
  return model;
}

// Block 1 of table 0 is written by the first step of every KillCommit and by no other step, so its
// tag names the last commit the files hold. An image under 20 bytes has no complete tag at offset
// 16.
uint32_t KillCommitNumber(const TFolderState& aState)
{
  if (aState.empty() || aState[0].size() < 2 || aState[0][1].size() < 20)
    return 0;
  return CommitOfTag(LoadU32(aState[0][1].data() + 16));
}

void RunCommitLoop(const fs::path& aDir, const TqvJournalEngineClass& aJournalClass, int aReportFd)
{
  try {
    const std::vector<TTableSpec> tables = KillTables();
    // Taken from the files, so a loop started again in the same folder goes on with the next
    // number and the model stays computable by KillModel.
    uint32_t commit = KillCommitNumber(ReadFolder(aDir, tables));
    TTestDatabase database(aDir, tables);
    for (;;) {
      ++commit;
      database.Commit(KillCommit(commit), commit, aJournalClass, commit);
      uint8_t report[4];
      StoreU32(report, commit);
      // Reported only after Commit has returned. A kill between the two leaves the files one
      // commit ahead of the last report, so the reported number is a lower bound.
      if (::write(aReportFd, report, sizeof report) != ssize_t(sizeof report))
        throw std::runtime_error("the report pipe is closed: " + std::to_string(errno));
    }
  } catch (const EqvBaseException& e) {
    // Only an exception leads out of the loop, and the database is already destroyed by unwinding
    // when a handler runs. The process then ends with status 2, without static destructors or exit
    // handlers.
    std::cerr << "commit loop: " << platform::Utf16ToUtf8(e.GetErrorMessage()) << " [" << e.GetErrorCode() << "]"
              << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "commit loop: " << e.what() << std::endl;
  }
  ::_exit(2);
}

}  // namespace quill::test::crash
