#include "engine/storage/qvsrTransaction.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "platform/FileFaults.h"
#include "tests/engine/storage/JournalTestSupport.h"
#include "tests/engine/storage/StorageTestSupport.h"

namespace quill::test {
namespace qvsrTransaction_test {
namespace {

template <class E = EqvBaseException>
TqvErrorCode CodeOf(auto&& aAction, std::u16string* aMessage = nullptr)
{
  try {
    aAction();
  } catch (const E& e) {
    if (aMessage)
      *aMessage = e.GetErrorMessage();
    return e.GetErrorCode();
  }
  return 0;
}

using TransactionTest = StorageTest;

TqvPinnedBlock Append(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, uint8_t aPayload)
{
  TqvBlockAccess access(aFile, 0, u"Test");
  auto header = access.GetHeaderAccess(aTransaction, true);
  TqvPinnedBlock block = header->AllocateBlock(aTransaction, 1);
  std::memcpy(block.Data(), "DATA", 4);
  block.Data()[kPayloadOffset] = aPayload;
  return block;
}

TEST_F(TransactionTest, LevelsMergeMoveDownAndRollBack)
{
  TFilePtr file = CreateTestFile("levels.qvt", 4);
  const TqvCacheCounters before = fManager->GetCounters();
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransactionLevel* outer = transaction->GetCurrentLevel();
  SetPayload(file.get(), 1, transaction.get(), 10);

  // Changed again at level 1: rolling the level back restores level 0's.
  TqvBaseTransactionLevel* inner = transaction->StartLevel();
  EXPECT_EQ(inner->GetNumber(), 1);
  EXPECT_TRUE(transaction->IsNested());
  SetPayload(file.get(), 1, transaction.get(), 11);
  EXPECT_EQ(inner->GetVersionCount() + inner->GetSavedImageCount(), 1);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, transaction.get()), 11);
  EXPECT_EQ(Payload(*fManager, file.get(), 1), 1);
  transaction->Rollback();
  EXPECT_EQ(transaction->GetCurrentLevel(), outer);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, transaction.get()), 10);

  // ... committing it merges its image into level 0's version.
  transaction->StartLevel();
  SetPayload(file.get(), 1, transaction.get(), 12);
  transaction->Commit();
  EXPECT_EQ(outer->GetVersionCount(), 1);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, transaction.get()), 12);

  // A block first changed at level 2 moves down one level per commit.
  transaction->StartLevel();
  TqvBaseTransactionLevel* second = transaction->StartLevel();
  SetPayload(file.get(), 2, transaction.get(), 20);
  EXPECT_EQ(second->GetVersionCount(), 1);
  transaction->Commit();
  EXPECT_EQ(transaction->GetCurrentLevel()->GetVersionCount(), 1);
  transaction->Commit();
  EXPECT_EQ(outer->GetVersionCount(), 2);
  EXPECT_FALSE(transaction->IsNested());

  transaction->Commit();
  EXPECT_EQ(ReadDiskBlock("levels.qvt", 1)[kPayloadOffset], 12);
  EXPECT_EQ(ReadDiskBlock("levels.qvt", 2)[kPayloadOffset], 20);
  const TqvCacheCounters after = fManager->GetCounters();
  EXPECT_EQ(after.Commits - before.Commits, 1);
  EXPECT_EQ(after.NestedCommits - before.NestedCommits, 3);
  EXPECT_EQ(after.NestedRollbacks - before.NestedRollbacks, 1);
}

// A nested level changes a block that a level below changed already in
// that level's image, keeping the image as it was for its own rollback. The
// rollback puts each saved image back (block 0's with the block count the
// transaction sees); a commit hands a saved image down only to a level that
// saved none of that block; a block freed inside such a level, and blocks
// beyond the level's saved images, get versions of their own.
TEST_F(TransactionTest, NestedLevelsChangeOlderVersionsInPlace)
{
  constexpr uint32_t kBlocks = qvMaxSavedImages + 8;
  TFilePtr file = CreateTestFile("inplace.qvt", kBlocks);
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  TqvBaseFile* f = file.get();
  TqvBaseTransactionLevel* outer = tx->GetCurrentLevel();
  SetPayload(f, 1, tx, 10);
  SetPayload(f, 2, tx, 20);
  Append(f, tx, 30).Release();
  EXPECT_EQ(f->GetTransactionBlockCount(), kBlocks + 1);

  TqvBaseTransactionLevel* first = tx->StartLevel();
  SetPayload(f, 1, tx, 11);
  EXPECT_EQ(first->GetVersionCount(), 0);
  EXPECT_EQ(first->GetSavedImageCount(), 1);
  TqvBaseTransactionLevel* second = tx->StartLevel();
  SetPayload(f, 1, tx, 12);
  SetPayload(f, 2, tx, 22);
  SetPayload(f, 2, tx, 23);
  Append(f, tx, 31).Release();
  EXPECT_EQ(second->GetSavedImageCount(), 3) << "blocks 0, 1 and 2, each saved once";
  EXPECT_EQ(second->GetVersionCount(), 1) << "the new block";
  EXPECT_EQ(f->GetTransactionBlockCount(), kBlocks + 2);
  tx->Rollback();
  EXPECT_EQ(Payload(*fManager, f, 1, tx), 11);
  EXPECT_EQ(Payload(*fManager, f, 2, tx), 20);
  EXPECT_EQ(f->GetTransactionBlockCount(), kBlocks + 1);
  EXPECT_FALSE(fManager->IsCached(f, kBlocks + 1));

  // Committed: level 1 keeps its own image of block 1 and takes block 2's.
  tx->StartLevel();
  SetPayload(f, 1, tx, 13);
  SetPayload(f, 2, tx, 24);
  tx->Commit();
  EXPECT_EQ(first->GetSavedImageCount(), 2);
  EXPECT_EQ(Payload(*fManager, f, 1, tx), 13);
  tx->Rollback();
  EXPECT_EQ(tx->GetCurrentLevel(), outer);
  EXPECT_EQ(outer->GetSavedImageCount(), 0);
  EXPECT_EQ(Payload(*fManager, f, 1, tx), 10);
  EXPECT_EQ(Payload(*fManager, f, 2, tx), 20);

  // Freed after a change in place: the level's own version has no content.
  TqvBaseTransactionLevel* level = tx->StartLevel();
  SetPayload(f, 1, tx, 14);
  fManager->DiscardBlock(f, 1, tx);
  EXPECT_EQ(level->GetVersionCount(), 1);
  EXPECT_EQ(Payload(*fManager, f, 1, tx), 0);
  tx->Rollback();
  EXPECT_EQ(Payload(*fManager, f, 1, tx), 10);

  // Past the limit every further block gets a version; both kinds commit.
  for (uint32_t block = 1; block < kBlocks; ++block)
    SetPayload(f, block, tx, uint8_t(block));
  level = tx->StartLevel();
  for (uint32_t block = 1; block < kBlocks; ++block)
    SetPayload(f, block, tx, uint8_t(block + 100));
  EXPECT_EQ(level->GetSavedImageCount(), qvMaxSavedImages);
  EXPECT_EQ(level->GetVersionCount(), int32_t(kBlocks - 1) - qvMaxSavedImages);
  tx->Commit();
  tx->Commit();
  for (uint32_t block : {1u, uint32_t(qvMaxSavedImages), kBlocks - 1})
    EXPECT_EQ(ReadDiskBlock("inplace.qvt", block)[kPayloadOffset], uint8_t(block + 100)) << block;
  EXPECT_EQ(ReadDiskBlock("inplace.qvt", kBlocks)[kPayloadOffset], 30);
}

// Writes aValue into a block through the transaction's holds.
void SetHeldPayload(TqvBlockAccess& aAccess, uint32_t aBlock, TqvBaseTransaction* aTransaction, uint8_t aValue)
{
  TqvPinnedBlock block = aAccess.GetHeldBlock(aTransaction, aBlock, 0);
  block.Data()[kPayloadOffset] = aValue;
}

// A held block must always be the image a fetch for update would answer:
// the version of the current level. Each step below gives the transaction
// another image of the block; a hold that outlived it would write into the
// old one (a level's rollback would keep the change, a commit would lose
// it, a freed block would keep its bytes).
TEST_F(TransactionTest, HeldBlocksAreTheVersionsOfTheCurrentLevel)
{
  TFilePtr file = CreateTestFile("held.qvt", 4);
  TqvBlockAccess access(file.get(), 0, u"Test");
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  SetHeldPayload(access, 1, tx, 10);
  EXPECT_EQ(tx->GetHeldCount(), 1);
  // Served from the hold: the cache is not asked again.
  const int64_t hits = fManager->GetCounters().Hits;
  SetHeldPayload(access, 1, tx, 11);
  EXPECT_EQ(fManager->GetCounters().Hits, hits);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 11);

  // A nested level writes its own version; rolled back, level 0's is seen.
  tx->StartLevel();
  SetHeldPayload(access, 1, tx, 12);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 12);
  tx->Rollback();
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 11);
  // Committed, its image is level 0's.
  SetHeldPayload(access, 1, tx, 13);
  tx->StartLevel();
  SetHeldPayload(access, 1, tx, 14);
  tx->Commit();
  SetHeldPayload(access, 1, tx, 15);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 15);

  // A block set to no content (freed) is not served from its hold.
  SetHeldPayload(access, 2, tx, 20);
  fManager->DiscardBlock(file.get(), 2, tx);
  EXPECT_FALSE(tx->PinHeld(file.get(), 2));
  EXPECT_TRUE(tx->PinHeld(file.get(), 1));

  // The commit writes the last image and lets every hold go: nothing of the
  // file stays pinned.
  SetHeldPayload(access, 3, tx, 30);
  tx->Commit();
  EXPECT_EQ(tx->GetHeldCount(), 0);
  EXPECT_EQ(ReadDiskBlock("held.qvt", 1)[kPayloadOffset], 15);
  EXPECT_EQ(ReadDiskBlock("held.qvt", 3)[kPayloadOffset], 30);
  fManager->DropFileBlocks(file.get());

  // A rollback lets them go too, and the committed image stays.
  TTransactionPtr second = NewTransaction(*fManager);
  SetHeldPayload(access, 3, second.get(), 31);
  second->Rollback();
  EXPECT_EQ(second->GetHeldCount(), 0);
  EXPECT_EQ(Payload(*fManager, file.get(), 3), 30);
  fManager->DropFileBlocks(file.get());
}

// A hold outlives the levels above its own: a nested level's first use
// makes the block part of that level as a fetch for update would (its image
// saved, or, past the level's saved images, a version of its own that the
// hold then pins), its commit hands the hold down, its rollback lets it go.
TEST_F(TransactionTest, HoldsFollowTheLevelsThatUseThem)
{
  constexpr uint32_t kBlocks = qvMaxSavedImages + 4;
  TFilePtr file = CreateTestFile("heldlevels.qvt", kBlocks);
  TqvBlockAccess access(file.get(), 0, u"Test");
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  SetHeldPayload(access, 1, tx, 10);

  TqvBaseTransactionLevel* level = tx->StartLevel();
  const uint64_t epoch = tx->GetHeldEpoch();
  SetHeldPayload(access, 1, tx, 11);
  EXPECT_EQ(tx->GetHeldCount(), 1);
  EXPECT_EQ(tx->GetHeldEpoch(), epoch) << "the same image, changed in place";
  EXPECT_EQ(level->GetSavedImageCount(), 1);
  tx->Commit();
  EXPECT_EQ(tx->GetHeldCount(), 1);
  SetHeldPayload(access, 1, tx, 12);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 12);

  tx->StartLevel();
  SetHeldPayload(access, 1, tx, 13);
  tx->Rollback();
  EXPECT_EQ(tx->GetHeldCount(), 0);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 12);

  // The level's saved images are used up first: the held block gets a
  // version of the level, and the hold follows it.
  SetHeldPayload(access, 1, tx, 14);
  for (uint32_t block = 2; block < kBlocks; ++block)
    SetPayload(file.get(), block, tx, 20);
  level = tx->StartLevel();
  for (uint32_t block = 2; block < kBlocks; ++block)
    SetPayload(file.get(), block, tx, 21);
  EXPECT_EQ(level->GetSavedImageCount(), qvMaxSavedImages);
  const uint64_t before = tx->GetHeldEpoch();
  SetHeldPayload(access, 1, tx, 15);
  EXPECT_NE(tx->GetHeldEpoch(), before);
  EXPECT_EQ(level->GetVersionCount(), int32_t(kBlocks - 2) - qvMaxSavedImages + 1);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 15);
  tx->Commit();
  SetHeldPayload(access, 1, tx, 16);
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 16);
  tx->Commit();
  EXPECT_EQ(ReadDiskBlock("heldlevels.qvt", 1)[kPayloadOffset], 16);
  EXPECT_EQ(ReadDiskBlock("heldlevels.qvt", kBlocks - 1)[kPayloadOffset], 21);
}

TEST_F(TransactionTest, AnAppendedBlockRolledBackVanishes)
{
  TFilePtr file = CreateTestFile("append.qvt", 2);
  TqvBlockAccess access(file.get(), 0, u"Test");
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    Append(file.get(), transaction.get(), 5).Release();
    EXPECT_TRUE(fManager->IsCached(file.get(), 2));
    EXPECT_TRUE(access.IsValidBlockNumber(2, transaction.get()));
    EXPECT_FALSE(access.IsValidBlockNumber(2, nullptr));
    transaction->Rollback();
    EXPECT_FALSE(fManager->IsCached(file.get(), 2));
    EXPECT_EQ(file->GetCommittedBlockCount(), 2u);
  }

  // At a nested level: block 0's count as the transaction sees it comes
  // back from its older image.
  TTransactionPtr transaction = NewTransaction(*fManager);
  SetPayload(file.get(), 1, transaction.get(), 7);
  transaction->StartLevel();
  Append(file.get(), transaction.get(), 6).Release();
  EXPECT_EQ(file->GetTransactionBlockCount(), 3u);
  transaction->Rollback();
  EXPECT_FALSE(fManager->IsCached(file.get(), 2));
  EXPECT_EQ(file->GetTransactionBlockCount(), 2u);
  EXPECT_FALSE(access.IsValidBlockNumber(2, transaction.get()));
  EXPECT_EQ(Payload(*fManager, file.get(), 1, transaction.get()), 7);
  transaction->Commit();
  EXPECT_EQ(ReadDiskBlock("append.qvt", 0)[32], 2);
}

TEST_F(TransactionTest, SnapshotsSeeTheFilesAsTheyFirstReadThem)
{
  TFilePtr a = CreateTestFile("a.qvt", 4);
  TFilePtr b = CreateTestFile("b.qvt", 4);
  int32_t snapshotsOfA = 0;
  a->SetBlockSnapshotCounter(&snapshotsOfA);
  TTransactionPtr snapshot = NewTransaction(*fManager, true);
  TTransactionPtr late = NewTransaction(*fManager, true);
  EXPECT_EQ(fManager->GetSnapshotCount(), 2);
  EXPECT_EQ(Payload(*fManager, a.get(), 1, snapshot.get()), 1);

  auto commit = [&](std::initializer_list<std::tuple<TqvBaseFile*, uint32_t, uint8_t>> aChanges) {
    TTransactionPtr writer = NewTransaction(*fManager);
    for (const auto& [file, block, value] : aChanges)
      SetPayload(file, block, writer.get(), value);
    writer->Commit();
  };
  commit({{a.get(), 2, 22}, {a.get(), 1, 21}});
  // Block 2 was never read by the snapshot, block 1 was: both are old.
  EXPECT_EQ(Payload(*fManager, a.get(), 2, snapshot.get()), 2);
  EXPECT_EQ(Payload(*fManager, a.get(), 1, snapshot.get()), 1);
  EXPECT_EQ(Payload(*fManager, a.get(), 2), 22);
  // Block snapshots of blocks 1, 2 and the header.
  EXPECT_EQ(snapshotsOfA, 3);

  // A second commit of the block does not give the snapshot a newer image.
  commit({{a.get(), 2, 23}});
  EXPECT_EQ(Payload(*fManager, a.get(), 2, snapshot.get()), 2);
  // A snapshot that had not read the file sees it from its first read on.
  EXPECT_EQ(Payload(*fManager, a.get(), 2, late.get()), 23);

  // The snapshots have seen A only; a commit of A and B gives them a link
  // on B, so they see B as it was before that commit.
  commit({{a.get(), 3, 33}, {b.get(), 1, 31}});
  EXPECT_EQ(Payload(*fManager, b.get(), 1, snapshot.get()), 1);
  EXPECT_EQ(Payload(*fManager, b.get(), 1, late.get()), 1);
  EXPECT_EQ(Payload(*fManager, a.get(), 3, snapshot.get()), 3);
  EXPECT_EQ(Payload(*fManager, b.get(), 1), 31);

  // Blocks appended later lie beyond the count the snapshot's link holds.
  {
    TTransactionPtr writer = NewTransaction(*fManager);
    Append(a.get(), writer.get(), 44).Release();
    writer->Commit();
  }
  TqvBlockAccess access(a.get(), 0, u"Test");
  EXPECT_FALSE(access.IsValidBlockNumber(4, snapshot.get()));
  EXPECT_TRUE(access.IsValidBlockNumber(4, nullptr));
  EXPECT_FALSE(access.IsValidBlockNumber(0, nullptr));

  snapshot.reset();
  late.reset();
  EXPECT_EQ(snapshotsOfA, 0);
  EXPECT_EQ(fManager->GetSnapshotCount(), 0);
  EXPECT_EQ(Payload(*fManager, a.get(), 2), 23);
}

TEST_F(TransactionTest, CorruptedAndDeadlockedLevelsAnswerTheirCodes)
{
  const TqvCacheCounters before = fManager->GetCounters();
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransactionLevel* outer = transaction->GetCurrentLevel();
  TqvBaseTransactionLevel* middle = transaction->StartLevel();
  transaction->StartLevel();
  EXPECT_EQ(transaction->GetStatusCode(), 0);

  transaction->MarkDeadlocked(middle);
  transaction->MarkDeadlocked(middle);
  EXPECT_EQ(transaction->GetStatusCode(), qvErrDeadlock);
  EXPECT_FALSE(outer->IsDeadlocked());
  // Deadlocked wins over corrupted.
  transaction->MarkCorrupted();
  EXPECT_EQ(transaction->GetStatusCode(), qvErrDeadlock);

  // The server rolls the levels back down to the deadlocked one.
  for (int i = 0; i < 2; ++i) {
    TqvBaseTransactionLevel* level = transaction->GetCurrentLevel();
    fManager->RollbackTransactionLevel(level);
    level->Free();
  }
  EXPECT_EQ(transaction->GetStatusCode(), 0);
  transaction->MarkCorrupted();
  transaction->MarkCorrupted();
  EXPECT_EQ(transaction->GetStatusCode(), qvErrTransCorrupt);

  TTransactionPtr failed = NewTransaction(*fManager);
  failed->SetFailed();
  EXPECT_EQ(failed->GetStatusCode(), qvErrTransCorrupt);

  const TqvCacheCounters after = fManager->GetCounters();
  EXPECT_EQ(after.Deadlocked - before.Deadlocked, 1);
  EXPECT_EQ(after.Corrupted - before.Corrupted, 2);
}

TEST_F(TransactionTest, EveryCommitStampsBlock0OfEachChangedFile)
{
  TFilePtr a = CreateTestFile("a.qvt", 4);
  TFilePtr b = CreateTestFile("b.qvt", 4);
  TTransactionPtr first = NewTransaction(*fManager);
  const int64_t lsn = first->GetLSN();
  SetPayload(a.get(), 3, first.get(), 30);
  SetPayload(b.get(), 2, first.get(), 20);
  first->Commit();
  EXPECT_EQ(ReadI64(ReadDiskBlock("a.qvt", 0).data() + 8), lsn);
  EXPECT_EQ(ReadI64(ReadDiskBlock("b.qvt", 0).data() + 8), lsn);
  EXPECT_EQ(ReadI64(ReadDiskBlock("a.qvt", 3).data() + 8), lsn);

  TTransactionPtr second = NewTransaction(*fManager);
  const int64_t secondLsn = second->GetLSN();
  EXPECT_GT(secondLsn, lsn);
  SetPayload(b.get(), 1, second.get(), 10);
  second->Commit();
  EXPECT_EQ(ReadI64(ReadDiskBlock("a.qvt", 0).data() + 8), lsn);
  EXPECT_EQ(ReadI64(ReadDiskBlock("b.qvt", 0).data() + 8), secondLsn);
  TqvBlockAccess access(b.get(), 0, u"Test");
  EXPECT_EQ(access.GetFileLSN(), secondLsn);

  // A new manager opening the files goes on above their LSNs.
  first.reset();
  second.reset();
  a.reset();
  b.reset();
  fManager.reset(platform::Create<TqvBufferManager>(u""));
  TFilePtr reopened = OpenFile("b.qvt");
  fManager->OpenFileHeader(reopened.get(), nullptr, false).Release();
  EXPECT_EQ(fManager->GetLastLSN(), secondLsn);
  EXPECT_GT(NewTransaction(*fManager)->GetLSN(), secondLsn);
}

TEST_F(TransactionTest, TheCommitJournalsEveryChangedBlockBeforeWriting)
{
  TFilePtr file = CreateTestFile("j.qvt", 3);
  TFilePtr secret = CreateTestFile("s.qvt", 3, 0, std::make_unique<TXorEncryptionEngine>());
  TFilePtr memory(TqvBaseFile::CreateFileInfo(true, Path("memory"), fManager.get()));
  memory->SetOptions(foInMemory);
  memory->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  const std::vector<uint8_t> oldBlock2 = ReadDiskBlock("j.qvt", 2);
  const std::vector<uint8_t> oldHeader = ReadDiskBlock("j.qvt", 0);
  const std::vector<uint8_t> storedSecret1 = ReadDiskBlock("s.qvt", 1);

  std::vector<TJournalCall> log;
  TTransactionPtr transaction = NewTransaction(*fManager);
  auto* journal = new TRecordingJournal(&log);
  transaction->SetJournalEngine(TqvJournalEnginePtr(journal));
  std::vector<uint8_t> diskWhenFreed;
  journal->OnFreed = [&] { diskWhenFreed = ReadDiskBlock("j.qvt", 2); };
  SetPayload(file.get(), 2, transaction.get(), 42);
  Append(file.get(), transaction.get(), 43).Release();
  fManager->GetNewBlock(memory.get(), transaction.get(), 1).Data()[kPayloadOffset] = 9;
  SetPayload(secret.get(), 1, transaction.get(), 61);
  const int64_t lsn = transaction->GetLSN();
  transaction->Commit();

  // Begin, the blocks of files on disk in the order of their first change
  // (block 0 of "s.qvt" was stamped at the commit), completed; the journal
  // is freed once the files are written.
  std::vector<std::string> kinds;
  std::vector<std::pair<std::u16string, uint32_t>> blocks;
  for (const TJournalCall& call : log) {
    kinds.push_back(call.Kind);
    if (call.Kind == "Block")
      blocks.emplace_back(call.File, call.Block);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"Begin", "Block", "Block", "Block", "Block", "Block", "Completed",
                                             "Finished", "Freed"}));
  EXPECT_EQ(blocks, (std::vector<std::pair<std::u16string, uint32_t>>{
                        {Path("j.qvt"), 2}, {Path("j.qvt"), 0}, {Path("j.qvt"), 3}, {Path("s.qvt"), 1},
                        {Path("s.qvt"), 0}}));

  const TJournalCall& block2 = log[1];
  ASSERT_TRUE(block2.HasBefore);
  EXPECT_EQ(block2.Before, oldBlock2);
  EXPECT_EQ(block2.After[kPayloadOffset], 42);
  EXPECT_EQ(ReadI64(block2.After.data() + 8), lsn);
  const TJournalCall& header = log[2];
  EXPECT_EQ(header.Before, oldHeader);
  EXPECT_EQ(ReadU32(header.After.data() + 32), 4u);
  EXPECT_EQ(ReadI64(header.After.data() + 8), lsn);
  EXPECT_FALSE(log[3].HasBefore);
  EXPECT_EQ(log[3].After[kPayloadOffset], 43);
  // Blocks other than block 0 of an encrypted file as the file stores them.
  EXPECT_EQ(log[4].Before, storedSecret1);
  EXPECT_EQ(log[4].After[kPayloadOffset], uint8_t(61 ^ TXorEncryptionEngine::Key(4096)));
  EXPECT_EQ(log[4].After, ReadDiskBlock("s.qvt", 1));
  EXPECT_EQ(ReadI64(log[5].After.data() + 8), lsn);

  EXPECT_FALSE(log.back().KeptFile);
  ASSERT_FALSE(diskWhenFreed.empty());
  EXPECT_EQ(diskWhenFreed[kPayloadOffset], 42);
  EXPECT_EQ(ReadI64(ReadDiskBlock("j.qvt", 0).data() + 8), lsn);
  EXPECT_EQ(Payload(*fManager, memory.get(), 1), 9);
}

// The file of a finished journal stays open under a working name for the
// next commit of its folder. A folder deleted and made again under its name
// no longer holds that file: its commits create their journals anew.
TEST_F(TransactionTest, ACommitInAFolderMadeAgainCreatesItsJournalAnew)
{
  const std::filesystem::path dir = TempDir() / "db";
  const auto journals = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.path().extension() == ".q$2" || entry.path().extension() == ".q$2~")
        names.push_back(entry.path().filename().string());
    return names;
  };
  for (uint32_t round = 0; round < 2; ++round) {
    std::filesystem::create_directory(dir);
    TFilePtr file = CreateTestTable(*fManager, platform::Utf8ToUtf16((dir / "k.qvt").string()), 3);
    const std::string name = std::to_string(round + 1) + ".q$2";
    TTransactionPtr transaction = NewTransaction(*fManager);
    transaction->SetJournalEngine(
        TqvJournalEnginePtr(Tqv1xRollbackJournalEngine::Create(platform::Utf8ToUtf16((dir / name).string()))));
    SetPayload(file.get(), 1, transaction.get(), uint8_t(50 + round));
    ASSERT_EQ(CodeOf([&] { transaction->Commit(); }), 0) << "round " << round;
    EXPECT_EQ(ReadDiskBlock("db/k.qvt", 1)[kPayloadOffset], 50 + round);
    ASSERT_EQ(journals(), std::vector<std::string>{name + "~"});
    transaction.reset();
    file.reset();
    if (round == 0)
      std::filesystem::remove_all(dir);
  }
  fManager.reset();
  EXPECT_TRUE(journals().empty());
}

// A block of the file handed out as a new block (a free block used again)
// still has the image the file stores: the journal keeps it as the before
// image, so that a rollback journal restores it too. Only blocks beyond the
// committed ones have none.
TEST_F(TransactionTest, ANewBlockInsideTheFileIsJournalledWithItsStoredImage)
{
  CreateTestFile("r.qvt", 3).reset();
  const std::vector<uint8_t> stored = ReadDiskBlock("r.qvt", 2);
  fManager.reset(platform::Create<TqvBufferManager>(Path("")));
  TFilePtr file = OpenFile("r.qvt");
  fManager->OpenFileHeader(file.get(), nullptr, false).Release();

  std::vector<TJournalCall> log;
  TTransactionPtr transaction = NewTransaction(*fManager);
  transaction->SetJournalEngine(TqvJournalEnginePtr(new TRecordingJournal(&log)));
  fManager->GetNewBlock(file.get(), transaction.get(), 2).Data()[kPayloadOffset] = 77;
  transaction->Commit();

  ASSERT_GE(log.size(), 2u);
  const TJournalCall& block = log[1];
  ASSERT_EQ(block.Kind, "Block");
  EXPECT_EQ(block.Block, 2u);
  ASSERT_TRUE(block.HasBefore);
  EXPECT_EQ(block.Before, stored);
  EXPECT_EQ(block.After[kPayloadOffset], 77);
}

TEST_F(TransactionTest, ACommitReadsNothingOnceItsJournalIsComplete)
{
  // A snapshot transaction has seen "a.qvt" only. The commit changes both
  // files, so it gets a view of "b.qvt" as of before, whose image the
  // bulk file's version took over: it must be read again for the snapshot.
  TFilePtr a = CreateTestFile("a.qvt", 3);
  TFilePtr b = CreateTestFile("b.qvt", 3);
  b->SetOptions(foNoDeferredFlush);
  fManager->DropFileBlocks(b.get());
  TTransactionPtr snapshot = NewTransaction(*fManager, true);
  EXPECT_EQ(Payload(*fManager, a.get(), 1, snapshot.get()), 1);

  std::vector<TJournalCall> log;
  TTransactionPtr transaction = NewTransaction(*fManager);
  auto* journal = new TRecordingJournal(&log);
  transaction->SetJournalEngine(TqvJournalEnginePtr(journal));
  int64_t readsWhenCompleted = -1, readsWhenFreed = -1;
  journal->OnCompleted = [&] {
    readsWhenCompleted = platform::TFileFaults::OperationCount(platform::TFileOpKind::fokRead);
  };
  journal->OnFreed = [&] { readsWhenFreed = platform::TFileFaults::OperationCount(platform::TFileOpKind::fokRead); };
  SetPayload(a.get(), 1, transaction.get(), 11);
  SetPayload(b.get(), 1, transaction.get(), 12);
  platform::TFileFaults::Arm();
  transaction->Commit();
  platform::TFileFaults::Disarm();
  EXPECT_GE(readsWhenCompleted, 1);
  EXPECT_EQ(readsWhenFreed, readsWhenCompleted);
  EXPECT_EQ(Payload(*fManager, a.get(), 1, snapshot.get()), 1);
  EXPECT_EQ(Payload(*fManager, b.get(), 1, snapshot.get()), 1);
  EXPECT_EQ(Payload(*fManager, b.get(), 1), 12);
}

// The journal is written and synced without the buffer manager's padlock:
// while the commit waits in it, another thread reads a block of another
// file and the committed image of a block the commit changes, and a
// snapshot that begins meanwhile still sees both changed files as they
// were before the commit.
TEST_F(TransactionTest, ReadersGoOnWhileACommitWritesItsJournal)
{
  TFilePtr a = CreateTestFile("a.qvt", 3);
  TFilePtr b = CreateTestFile("b.qvt", 3);
  TFilePtr other = CreateTestFile("o.qvt", 3);
  std::vector<TJournalCall> log;
  TTransactionPtr transaction = NewTransaction(*fManager);
  auto* journal = new TRecordingJournal(&log);
  transaction->SetJournalEngine(TqvJournalEnginePtr(journal));
  SetPayload(a.get(), 1, transaction.get(), 21);
  SetPayload(b.get(), 1, transaction.get(), 22);

  TTransactionPtr snapshot;
  bool readInTime = false;
  int32_t otherSeen = -1, committedSeen = -1, snapshotSeen = -1;
  // The reader's future outlives the commit: with the padlock held by the
  // commit, the reader would wait for it, and the commit would go on after
  // the time-out.
  std::future<void> reader;
  journal->OnCompleted = [&] {
    reader = std::async(std::launch::async, [&] {
      otherSeen = Payload(*fManager, other.get(), 1);
      committedSeen = Payload(*fManager, a.get(), 1);
      snapshot = NewTransaction(*fManager, true);
      snapshotSeen = Payload(*fManager, a.get(), 1, snapshot.get());
    });
    readInTime = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  transaction->Commit();
  reader.get();
  ASSERT_TRUE(snapshot != nullptr);
  EXPECT_TRUE(readInTime);
  EXPECT_EQ(otherSeen, 1);
  EXPECT_EQ(committedSeen, 1);
  EXPECT_EQ(snapshotSeen, 1);
  EXPECT_EQ(Payload(*fManager, b.get(), 1, snapshot.get()), 1);
  EXPECT_EQ(Payload(*fManager, a.get(), 1), 21);
  EXPECT_EQ(Payload(*fManager, b.get(), 1), 22);
  snapshot.reset();
}

TEST_F(TransactionTest, AFreedBlockHasNoContentAfterTheCommit)
{
  TFilePtr file = CreateTestFile("free.qvt", 4);
  TTransactionPtr transaction = NewTransaction(*fManager);
  {
    TqvBlockAccess access(file.get(), 0, u"Test");
    auto header = access.GetHeaderAccess(transaction.get(), true);
    TqvPinnedBlock block = access.GetBlock(transaction.get(), 2, true, 1);
    header->FreeBlock(transaction.get(), block);
  }
  EXPECT_EQ(Payload(*fManager, file.get(), 2, transaction.get()), 0);
  EXPECT_EQ(Payload(*fManager, file.get(), 2), 2);
  transaction->Commit();
  // Readers see an empty block; the file keeps what it had.
  EXPECT_EQ(Payload(*fManager, file.get(), 2), 0);
  EXPECT_EQ(ReadDiskBlock("free.qvt", 2)[kPayloadOffset], 2);
}

class FailedFlushTest : public TransactionTest, public ::testing::WithParamInterface<platform::TFileOpKind> {};

TEST_P(FailedFlushTest, KeepsTheJournalAndTheFilesForRecovery)
{
  TFilePtr file = CreateTestFile("f.qvt", 5);
  std::vector<TJournalCall> log;
  TTransactionPtr transaction = NewTransaction(*fManager);
  transaction->SetJournalEngine(TqvJournalEnginePtr(new TRecordingJournal(&log)));
  SetPayload(file.get(), 1, transaction.get(), 51);
  SetPayload(file.get(), 3, transaction.get(), 52);
  // Block 3 is written, then blocks 0 and 1 (neighbours) in one write, then
  // the file is synced: the second write, or the sync, fails.
  platform::TFileFaults::FailOperation(GetParam(), GetParam() == platform::TFileOpKind::fokWrite ? 2 : 1, EIO);
  EXPECT_EQ(CodeOf([&] { transaction->Commit(); }), qvErrWriteErr);
  platform::TFileFaults::Disarm();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().Kind, "Freed");
  EXPECT_TRUE(log.back().KeptFile);
  EXPECT_TRUE(file->GetNeedsRecovery());
  // A journal engine that cannot tell what the recovery will do leaves the
  // committed blocks in the cache; the file takes no further commit.
  EXPECT_EQ(Payload(*fManager, file.get(), 1), 51);
  EXPECT_EQ(Payload(*fManager, file.get(), 3), 52);
  TTransactionPtr next = NewTransaction(*fManager);
  SetPayload(file.get(), 1, next.get(), 53);
  std::u16string message;
  EXPECT_EQ(CodeOf([&] { next->Commit(); }, &message), qvErrWriteErr);
  EXPECT_EQ(message, u"File \"" + Path("f.qvt") + u"\" must be recovered before it can be changed again");
  next->Rollback();
  fManager->DropFileBlocks(file.get());
  EXPECT_FALSE(fManager->IsCached(file.get(), 1));

  // Neither does the file opened again, until its folder is recovered.
  file.reset();
  TFilePtr reopened = OpenFile("f.qvt");
  for (bool recovered : {false, true}) {
    if (recovered)
      Tqv1xRollbackJournalEngine::ClassInfo.Recover(Path(""));
    TTransactionPtr again = NewTransaction(*fManager);
    SetPayload(reopened.get(), 1, again.get(), 54);
    EXPECT_EQ(CodeOf([&] { again->Commit(); }), recovered ? 0 : qvErrWriteErr);
    if (again->GetCurrentLevel())
      again->Rollback();
  }
  EXPECT_EQ(ReadDiskBlock("f.qvt", 1)[kPayloadOffset], 54);
}

INSTANTIATE_TEST_SUITE_P(WriteOrSync, FailedFlushTest,
                         ::testing::Values(platform::TFileOpKind::fokWrite, platform::TFileOpKind::fokSync));

// A commit whose table writes fail after its journal is complete is
// reported failed. From then on the cache shows what the folder's recovery
// will make of the files: a rollback journal's before images are written
// back (and read again), or, when that fails too, the file refuses to be
// read; a commit journal is redone by the recovery, so its images stay.
struct TFailedTableWrite {
  const char* Name;
  platform::TFileOpKind Kind;
  // Counted from the commit's start: the journal is written in one piece
  // and synced once, then block 5 (appended), block 3, and blocks 0 and 1
  // (in one write) are written and the file synced.
  int64_t Nth;
  bool Persistent;
  bool Redo;
  // What readers see before the recovery: the commit's payloads (51, 53),
  // the old ones (1, 3), or a refusal.
  enum { kNew, kOld, kRefused } Seen;
};

class FailedTableWriteTest : public TransactionTest, public ::testing::WithParamInterface<TFailedTableWrite> {};

TEST_P(FailedTableWriteTest, LeavesTheCacheAsTheRecoveryWillLeaveTheFiles)
{
  const TFailedTableWrite& c = GetParam();
  const Tqv1xJournalEngineClass& journalClass =
      c.Redo ? Tqv1xCommitJournalEngine::ClassInfo : Tqv1xRollbackJournalEngine::ClassInfo;
  TFilePtr file = CreateTestFile("u.qvt", 5);
  TTransactionPtr transaction = NewTransaction(*fManager);
  transaction->SetJournalEngine(TqvJournalEnginePtr(journalClass.Create(Path("1.q$2"))));
  SetPayload(file.get(), 1, transaction.get(), 51);
  SetPayload(file.get(), 3, transaction.get(), 53);
  Append(file.get(), transaction.get(), 55).Release();
  // A reader holds block 3 across the failure: its entry cannot go.
  TqvPinnedBlock held = fManager->GetBlock(file.get(), nullptr, false, 3);
  platform::TFileFaults::FailOperation(c.Kind, c.Nth, EIO, c.Persistent);
  EXPECT_EQ(CodeOf([&] { transaction->Commit(); }), qvErrWriteErr);
  platform::TFileFaults::Disarm();
  held.Release();
  EXPECT_TRUE(file->GetNeedsRecovery());

  const uint8_t expected1 = c.Seen == TFailedTableWrite::kNew ? 51 : 1;
  const uint8_t expected3 = c.Seen == TFailedTableWrite::kNew ? 53 : 3;
  if (c.Seen == TFailedTableWrite::kRefused) {
    for (uint32_t block : {0u, 1u, 2u}) {
      std::u16string message;
      EXPECT_EQ(CodeOf([&] { Payload(*fManager, file.get(), block); }, &message), qvErrWriteErr) << block;
      EXPECT_EQ(message, u"File \"" + Path("u.qvt") + u"\" must be recovered before it can be read again");
    }
    uint8_t buffer[4096];
    EXPECT_EQ(CodeOf([&] { fManager->ReadCommittedBlocks(file.get(), nullptr, 2, 1, buffer); }), qvErrWriteErr);
  } else {
    TTransactionPtr reader = NewTransaction(*fManager);
    EXPECT_EQ(Payload(*fManager, file.get(), 1, reader.get()), expected1);
    EXPECT_EQ(Payload(*fManager, file.get(), 3, reader.get()), expected3);
    EXPECT_EQ(Payload(*fManager, file.get(), 2, reader.get()), 2);
    EXPECT_EQ(file->GetCommittedBlockCount(), c.Seen == TFailedTableWrite::kNew ? 6u : 5u);
    reader->Rollback();
    if (c.Seen == TFailedTableWrite::kOld) {
      // Written back already: the recovery finds the files as they are.
      EXPECT_EQ(ReadDiskBlock("u.qvt", 1)[kPayloadOffset], 1);
      EXPECT_EQ(ReadDiskBlock("u.qvt", 3)[kPayloadOffset], 3);
      EXPECT_EQ(ReadU32(ReadDiskBlock("u.qvt", 0).data() + 32), 5u);
    }
  }
  // The file still takes no commit before the recovery.
  TTransactionPtr next = NewTransaction(*fManager);
  EXPECT_EQ(CodeOf([&] { SetPayload(file.get(), 2, next.get(), 52); next->Commit(); }), qvErrWriteErr);
  if (next->GetCurrentLevel())
    next->Rollback();

  file.reset();
  journalClass.Recover(Path(""));
  TFilePtr reopened = OpenFile("u.qvt");
  EXPECT_EQ(Payload(*fManager, reopened.get(), 1), expected1);
  EXPECT_EQ(Payload(*fManager, reopened.get(), 3), expected3);
  EXPECT_EQ(ReadU32(ReadDiskBlock("u.qvt", 0).data() + 32), c.Seen == TFailedTableWrite::kNew ? 6u : 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedTableWriteTest,
    ::testing::Values(
        TFailedTableWrite{"WriteFailsOnce", platform::TFileOpKind::fokWrite, 4, false, false, TFailedTableWrite::kOld},
        TFailedTableWrite{"SyncFails", platform::TFileOpKind::fokSync, 2, false, false, TFailedTableWrite::kRefused},
        TFailedTableWrite{"WritesFail", platform::TFileOpKind::fokWrite, 4, true, false, TFailedTableWrite::kRefused},
        TFailedTableWrite{"RedoneWriteFails", platform::TFileOpKind::fokWrite, 4, false, true,
                          TFailedTableWrite::kNew}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(TransactionTest, RollingBackANestedLevelOfABulkFileReadsNothing)
{
  TFilePtr file = CreateTestFile("bulk.qvt", 3);
  file->SetOptions(foNoDeferredFlush);
  fManager->DropFileBlocks(file.get());
  TTransactionPtr transaction = NewTransaction(*fManager);
  SetPayload(file.get(), 1, transaction.get(), 91);
  // Block 0 is changed first at level 1: its version takes the committed
  // image over.
  transaction->StartLevel();
  Append(file.get(), transaction.get(), 92).Release();
  TqvBlockAccess access(file.get(), 0, u"Test");
  EXPECT_TRUE(access.IsValidBlockNumber(3, transaction.get()));
  platform::TFileFaults::Arm();
  transaction->Rollback();
  EXPECT_EQ(platform::TFileFaults::OperationCount(platform::TFileOpKind::fokRead), 0);
  platform::TFileFaults::Disarm();
  EXPECT_FALSE(access.IsValidBlockNumber(3, transaction.get()));
  EXPECT_TRUE(access.IsValidBlockNumber(2, transaction.get()));
  transaction->Commit();
  EXPECT_EQ(ReadDiskBlock("bulk.qvt", 1)[kPayloadOffset], 91);
  EXPECT_EQ(ReadU32(ReadDiskBlock("bulk.qvt", 0).data() + 32), 3u);
}

TEST_F(TransactionTest, AFailedWriteLeavesOnlyTheUnwrittenBlocksQueued)
{
  TFilePtr file = CreateTestFile("w.qvt", 5);
  file->SetOptions(foNoDeferredFlush);
  std::vector<TJournalCall> log;
  TTransactionPtr transaction = NewTransaction(*fManager);
  transaction->SetJournalEngine(TqvJournalEnginePtr(new TRecordingJournal(&log)));
  SetPayload(file.get(), 1, transaction.get(), 51);
  SetPayload(file.get(), 3, transaction.get(), 53);
  // Block 3 is written first, then blocks 0 and 1 (neighbours) in one
  // write, which fails.
  platform::TFileFaults::FailOperation(platform::TFileOpKind::fokWrite, 2, EIO);
  EXPECT_EQ(CodeOf([&] { transaction->Commit(); }), qvErrWriteErr);
  platform::TFileFaults::Disarm();
  transaction->Rollback();
  auto* win32 = platform::As<TqvBaseWin32File>(file.get());
  ASSERT_EQ(win32->PendingWriteCount(), 2);
  EXPECT_EQ(fManager->GetBlockNumber(win32->GetPendingWrite(0)), 0u);
  EXPECT_EQ(fManager->GetBlockNumber(win32->GetPendingWrite(1)), 1u);
  EXPECT_EQ(ReadDiskBlock("w.qvt", 3)[kPayloadOffset], 53);
  EXPECT_NE(ReadDiskBlock("w.qvt", 1)[kPayloadOffset], 51);
  // Block 3 is no longer pinned for the queue: a change of the file takes
  // its image over, and the rollback drops the entry.
  TTransactionPtr next = NewTransaction(*fManager);
  fManager->GetBlock(file.get(), next.get(), true, 3).Release();
  next->Rollback();
  EXPECT_FALSE(fManager->IsCached(file.get(), 3));
  fManager->DropFileBlocks(file.get());
  EXPECT_EQ(win32->PendingWriteCount(), 0);
}

TEST_F(TransactionTest, AFailedRecoveryKeepsCommitsFromTheFolderUntilOneSucceeds)
{
  TFilePtr file = CreateTestFile("r.qvt", 3);
  {
    // A complete rollback journal whose first record is cut short.
    std::ofstream out(TempDir() / "7.q$2", std::ios::binary);
    out << std::string("QVJH\xFF\xFF\xFF\xFF\x02\0\0\0", 12) << std::string(100, 'r');
  }
  EXPECT_EQ(CodeOf([&] { Tqv1xRollbackJournalEngine::ClassInfo.Recover(Path("")); }), qvErrRecoveryFailed);
  std::filesystem::remove(TempDir() / "7.q$2");
  for (bool recovered : {false, true}) {
    if (recovered)
      Tqv1xRollbackJournalEngine::ClassInfo.Recover(Path(""));
    TTransactionPtr transaction = NewTransaction(*fManager);
    SetPayload(file.get(), 1, transaction.get(), uint8_t(recovered ? 72 : 71));
    EXPECT_EQ(CodeOf([&] { transaction->Commit(); }), recovered ? 0 : qvErrWriteErr);
    if (transaction->GetCurrentLevel())
      transaction->Rollback();
    EXPECT_EQ(ReadDiskBlock("r.qvt", 1)[kPayloadOffset], recovered ? 72 : 1);
  }
}

class TRecoveryLog : public TqvBaseLog {
  QV_COMPONENT(TRecoveryLog)
 public:
  using TqvBaseLog::TqvBaseLog;
  void LogEvent(std::u16string_view aText, TqvErrorCode aErrorCode, int32_t, std::u16string_view, int32_t, int32_t,
                uint32_t) override
  {
    Entries.emplace_back(aErrorCode, std::u16string(aText));
  }
  void LogEventFmt(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs,
                   TqvErrorCode aErrorCode, int32_t aLevel, std::u16string_view aCategory, int32_t aArg1,
                   int32_t aArg2, uint32_t aMask) override
  {
    LogEvent(platform::Format(aFormat, aArgs), aErrorCode, aLevel, aCategory, aArg1, aArg2, aMask);
  }
  std::vector<std::pair<TqvErrorCode, std::u16string>> Entries;
};
QV_IMPLEMENT_COMPONENT(TRecoveryLog, TqvBaseLog)

// Files named like journals that are none lie beside a table and two
// complete journals of it: the journals are undone newest first, the
// foreign file stays as it is and is reported once, and the table takes
// commits at once.
TEST_F(TransactionTest, FilesNamedLikeJournalsAreLeftAloneAndHoldUpNothing)
{
  using std::string_literals::operator""s;
  struct TCase {
    const char* Name;
    std::string Bytes;
  };
  const TCase cases[] = {
      {"empty", ""},
      {"shorter than a header", "QVJH\xFF\xFF"s},
      {"a header of zeros", std::string(12, '\0')},
      {"text", "Einkaufsliste: Milch, Brot, Kaffee\n"},
      {"a complete header of an unknown mode, no records", "QVJH\xFF\xFF\xFF\xFF\x07\0\0\0"s},
      {"an incomplete header of an unknown mode, no records", "QVJH\0\0\0\0\x09\0\0\0"s},
  };
  std::unique_ptr<TRecoveryLog, platform::TFreeObject> log(platform::Create<TRecoveryLog>(nullptr));
  TqvBaseJournalEngine::SetRecoveryLog(log.get());
  struct TLogReset {
    ~TLogReset() { TqvBaseJournalEngine::SetRecoveryLog(nullptr); }
  } logReset;
  const auto& rollback = Tqv1xRollbackJournalEngine::ClassInfo;
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = "t" + std::to_string(++n) + ".qvt";
    // Block 1 in three versions: the journals 8 and 9 of the commits from
    // v0 to v1 and from v1 to v2 stay complete, the table holds v2.
    TFilePtr file = CreateTestFile(table, 3);
    std::vector<std::vector<uint8_t>> versions{ReadDiskBlock(table, 1)};
    for (uint8_t payload : {uint8_t(41), uint8_t(42)}) {
      TTransactionPtr transaction = NewTransaction(*fManager);
      SetPayload(file.get(), 1, transaction.get(), payload);
      transaction->Commit();
      versions.push_back(ReadDiskBlock(table, 1));
    }
    file.reset();
    for (uint32_t v = 0; v < 2; ++v) {
      journal::TEnginePtr engine(rollback.Create(Path(std::to_string(8 + v) + ".q$2")));
      engine->BeginJournal();
      journal::TTestJournalBlock block(Path(table), 1, 0, &versions[v], versions[v + 1]);
      engine->JournalBlock(block);
      engine->MarkCompleted();
    }
    const std::filesystem::path foreign = TempDir() / "3.q$2";
    {
      std::ofstream out(foreign, std::ios::binary);
      out << c.Bytes;
    }
    log->Entries.clear();
    EXPECT_EQ(CodeOf([&] { rollback.Recover(Path("")); }), 0);
    const std::u16string report =
        u"\"" + Path("3.q$2") + u"\" is not a QuillDB formatted file, or its file header is corrupt";
    TqvErrorCode pendingCode = 0;
    std::u16string pendingText;
    EqvBaseException::GetPendingError(pendingCode, pendingText);
    EXPECT_EQ(pendingCode, qvErrCannotOpenFile);
    EXPECT_EQ(pendingText, report);
    ASSERT_EQ(log->Entries.size(), 1u);
    EXPECT_EQ(log->Entries[0], std::make_pair(qvErrCannotOpenFile, report));

    EXPECT_EQ(ReadDiskBlock(table, 1), versions[0]);
    EXPECT_FALSE(std::filesystem::exists(TempDir() / "8.q$2"));
    EXPECT_FALSE(std::filesystem::exists(TempDir() / "9.q$2"));
    std::ifstream in(foreign, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.Bytes);

    file = OpenFile(table);
    TTransactionPtr transaction = NewTransaction(*fManager);
    transaction->SetJournalEngine(TqvJournalEnginePtr(rollback.Create(Path("10.q$2"))));
    SetPayload(file.get(), 1, transaction.get(), 43);
    EXPECT_EQ(CodeOf([&] { transaction->Commit(); }), 0);
    if (transaction->GetCurrentLevel())
      transaction->Rollback();
    EXPECT_EQ(ReadDiskBlock(table, 1)[kPayloadOffset], 43);
    EXPECT_FALSE(file->GetNeedsRecovery());
    file.reset();
    std::filesystem::remove(foreign);
  }
}

TEST_F(TransactionTest, AJournalThatFailedOnceCompleteIsRemovedBeforeTheCommitReportsIt)
{
  // The folder sync after the journal took its name makes it durable; it
  // fails after the rename. The journal is removed (its completed flag
  // cleared and synced, then the file deleted), or, when the sync of the
  // cleared flag fails too, the folder waits for recovery.
  for (bool removalFails : {false, true}) {
    SCOPED_TRACE(removalFails ? "the removal fails" : "the removal succeeds");
    const std::string name = removalFails ? "b.qvt" : "a.qvt";
    TFilePtr file = CreateTestFile(name, 3);
    TTransactionPtr transaction = NewTransaction(*fManager);
    transaction->SetJournalEngine(
        TqvJournalEnginePtr(Tqv1xRollbackJournalEngine::ClassInfo.Create(Path(name + ".q$2"))));
    SetPayload(file.get(), 1, transaction.get(), 81);
    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokFolderSync, 1, EIO, removalFails);
    if (removalFails)
      platform::TFileFaults::FailOperation(platform::TFileOpKind::fokSync, 2, EIO, true);
    EXPECT_EQ(CodeOf([&] { transaction->Commit(); }), qvErrWriteErr);
    platform::TFileFaults::Disarm();
    if (transaction->GetCurrentLevel())
      transaction->Rollback();
    EXPECT_EQ(std::filesystem::exists(TempDir() / (name + ".q$2")), removalFails);
    EXPECT_EQ(file->GetNeedsRecovery(), removalFails);

    // The next commit is refused while the folder waits for recovery; once
    // done, a recovery keeps it.
    TTransactionPtr next = NewTransaction(*fManager);
    next->SetJournalEngine(TqvJournalEnginePtr(Tqv1xRollbackJournalEngine::ClassInfo.Create(Path("2.q$2"))));
    SetPayload(file.get(), 1, next.get(), 82);
    EXPECT_EQ(CodeOf([&] { next->Commit(); }), removalFails ? qvErrWriteErr : 0);
    if (next->GetCurrentLevel())
      next->Rollback();
    if (removalFails)
      continue;
    file.reset();
    Tqv1xRollbackJournalEngine::ClassInfo.Recover(Path(""));
    EXPECT_EQ(ReadDiskBlock(name, 1)[kPayloadOffset], 82);
  }
}

TEST_F(TransactionTest, AFailedPreparationDropsThePendingWrites)
{
  TFilePtr file = CreateTestFile("p.qvt", 3);
  const uint32_t fileBlocks = uint32_t(file->GetBlockCount());
  std::vector<TJournalCall> log;
  TTransactionPtr transaction = NewTransaction(*fManager);
  transaction->SetJournalEngine(TqvJournalEnginePtr(new TRecordingJournal(&log)));
  SetPayload(file.get(), 1, transaction.get(), 61);
  for (uint32_t n = 3; n <= fileBlocks + 1; ++n)
    Append(file.get(), transaction.get(), uint8_t(n)).Release();
  // Growing the file for the new blocks fails.
  platform::TFileFaults::FailOperation(platform::TFileOpKind::fokResize, 1, ENOSPC);
  EXPECT_EQ(CodeOf([&] { transaction->Commit(); }), qvErrWriteErr);
  platform::TFileFaults::Disarm();
  transaction->Rollback();
  // Nothing was written: the journal goes, the cache reads the files again.
  EXPECT_EQ(log.back().Kind, "Freed");
  EXPECT_FALSE(log.back().KeptFile);
  EXPECT_FALSE(file->GetNeedsRecovery());
  EXPECT_EQ(file->GetCommittedBlockCount(), 3u);
  EXPECT_FALSE(fManager->IsCached(file.get(), 3));
  EXPECT_EQ(Payload(*fManager, file.get(), 1), 1);
  EXPECT_EQ(ReadDiskBlock("p.qvt", 1)[kPayloadOffset], 1);

  TTransactionPtr next = NewTransaction(*fManager);
  SetPayload(file.get(), 1, next.get(), 62);
  next->Commit();
  EXPECT_EQ(ReadDiskBlock("p.qvt", 1)[kPayloadOffset], 62);
}

TEST_F(TransactionTest, MemoryPressureCommitsABulkFilesTransactionEarly)
{
  TFilePtr file = CreateTestFile("bulk.qvt", 10);
  file->SetOptions(foNoDeferredFlush);
  TTransactionPtr transaction = NewTransaction(*fManager);
  transaction->StartLevel();
  SetPayload(file.get(), 1, transaction.get(), 101);
  fManager->SetMaxRam(0);
  // Nested: the commit is left to the server, which sees the flag.
  fManager->TrimCache(true);
  EXPECT_TRUE(transaction->GetEarlyCommitPending());
  transaction->Commit();
  const TqvCacheCounters before = fManager->GetCounters();
  for (uint32_t n = 2; n < 10; ++n)
    SetPayload(file.get(), n, transaction.get(), uint8_t(100 + n));
  fManager->TrimCache(true);
  EXPECT_GE(fManager->GetCounters().Commits - before.Commits, 1);
  for (uint32_t n = 1; n < 10; ++n)
    EXPECT_EQ(ReadDiskBlock("bulk.qvt", n)[kPayloadOffset], uint8_t(100 + n));
  // The transaction goes on.
  SetPayload(file.get(), 1, transaction.get(), 111);
  transaction->Commit();
  EXPECT_EQ(ReadDiskBlock("bulk.qvt", 1)[kPayloadOffset], 111);
}

// An early commit whose file growth fails takes back what it had taken out
// of the transaction: the transaction is marked failed, so that it never
// commits the rest as if the lost changes were in it.
TEST_F(TransactionTest, AFailedEarlyCommitLeavesATransactionThatCannotCommit)
{
  TFilePtr file = CreateTestFile("bulk.qvt", 3);
  file->SetOptions(foNoDeferredFlush);
  const uint32_t fileBlocks = uint32_t(file->GetBlockCount());
  TTransactionPtr transaction = NewTransaction(*fManager);
  SetPayload(file.get(), 1, transaction.get(), 71);
  for (uint32_t n = 3; n <= fileBlocks + 1; ++n)
    Append(file.get(), transaction.get(), uint8_t(n)).Release();
  fManager->SetMaxRam(0);
  platform::TFileFaults::FailOperation(platform::TFileOpKind::fokResize, 1, ENOSPC);
  EXPECT_EQ(CodeOf([&] { fManager->TrimCache(true); }), qvErrWriteErr);
  platform::TFileFaults::Disarm();
  // The status every commit of the server's transactions checks first.
  EXPECT_EQ(transaction->GetStatusCode(), qvErrTransCorrupt);
  transaction->Rollback();
  EXPECT_EQ(ReadDiskBlock("bulk.qvt", 1)[kPayloadOffset], 1);
  EXPECT_EQ(ReadDiskBlock("bulk.qvt", 2)[kPayloadOffset], 2);
  EXPECT_EQ(Payload(*fManager, file.get(), 2), 2);
}

TEST_F(TransactionTest, BlockAccessesCheckTheBlockNumber)
{
  TFilePtr file = CreateTestFile("check.qvt", 4);
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    TqvPinnedBlock block = fManager->GetBlock(file.get(), transaction.get(), true, 2);
    block.Data()[4] = 7;
    block.Release();
    // A wrong number is refused before anything is journalled or written.
    EXPECT_EQ(CodeOf([&] { transaction->Commit(); }), qvErrFileCorrupt);
    transaction->Rollback();
  }
  {
    // Written behind the cache's back.
    fManager->DropFileBlocks(file.get());
    std::vector<uint8_t> block = ReadDiskBlock("check.qvt", 2);
    block[4] = 7;
    FILE* out = std::fopen((TempDir() / "check.qvt").c_str(), "r+b");
    std::fseek(out, 2 * 4096, SEEK_SET);
    std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }
  TqvBlockAccess access(file.get(), 0, u"Test");
  std::u16string message;
  EXPECT_EQ(CodeOf([&] { access.GetBlock(nullptr, 2, false, 0); }, &message), qvErrFileCorrupt);
  EXPECT_EQ(message, u"Block 2 is identified as block 7 in the block header in file \"" + Path("check.qvt") + u"\"");
  // The same refusal when the number is checked against the file first.
  message.clear();
  EXPECT_EQ(CodeOf([&] { access.GetValidBlock(nullptr, 2, false, 0); }, &message), qvErrFileCorrupt);
  EXPECT_EQ(message, u"Block 2 is identified as block 7 in the block header in file \"" + Path("check.qvt") + u"\"");
  // The pins went with the refusals: the block can be dropped.
  fManager->DropFileBlocks(file.get());
  EXPECT_EQ(access.GetBlock(nullptr, 3, false, 1).Data()[kPayloadOffset], 3);
  EXPECT_EQ(access.GetValidBlock(nullptr, 3, false, 0).Data()[kPayloadOffset], 3);
  EXPECT_EQ(CodeOf([&] { access.ChangePassword(nullptr, u"neu"); }), qvErrNotSupported);
}

}  // namespace
}  // namespace qvsrTransaction_test
}  // namespace quill::test
