// Fault campaigns of the storage engine on real tables (EngineWorkload.h):
// the fixed transactions run through every engine, each from the state the
// one before committed.
// - Crash states: a crash at every I/O operation of each transaction, then
//   a power loss that drops unsynced data (second pass: that also tears
//   the latest unsynced write after 512 bytes; third pass: no power loss,
//   everything written stays), then the folder recovered by a fresh
//   process: the tables hold exactly the state before the
//   transaction or after it (after it when its commit was reported done),
//   and every engine's structure is sound.
// - I/O errors: each read, write, sync, resize (growth and truncation),
//   directory entry change (creation, unlink) and folder sync of each
//   transaction fails in turn, once and from then on: the transaction reports an engine error
//   of the file layer; when nothing needs recovery the same transaction
//   then commits at once; after recovery the tables hold the state before
//   or after it and are sound.
// Both run with the rollback journal, and without cache room (every image
// that can go is dropped or spilled at once). The default build runs the
// first three transactions, crashing at every 3rd operation and failing
// every 13th (failures with the cache only); QUILL_ENGINE_FULL_CAMPAIGN=1 (the "slow"
// program) runs all of them at every operation, also with the commit
// journal, and the first random transactions of a fixed seed too; for
// every 17th crash state that leaves a journal it crashes the recovery at
// each of its operations and fails each once; and it prints the counts.
// The folder lies in memory where it can (the hook decides what a crash
// keeps, so real syncs would only cost time).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/storage/engines/qvseStreamEngineSimple.h"
#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvseRecordEngineStatic.h"
#include "engine/storage/qvseRecordEngineVariable.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/FileFaults.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/EngineWorkload.h"

#ifndef QUILL_ENGINE_FULL_CAMPAIGN
#define QUILL_ENGINE_FULL_CAMPAIGN 0
#endif

namespace quill::test {
namespace qvseEngineCampaign_test {
namespace {

using namespace workload;
using platform::TFileFaults;
using K = platform::TFileOpKind;

constexpr bool kFull = QUILL_ENGINE_FULL_CAMPAIGN != 0;
// Crash points and failing operations of the short run: every 13th
// operation and the last few.
constexpr int64_t kShortStride = 3;
constexpr int64_t kShortFailureStride = 13;
// The full run meets the recovery of every 17th crash state with faults.
constexpr int64_t kRecoveryStride = 17;

const Tqv1xJournalEngineClass& kRollbackJournal = Tqv1xRollbackJournalEngine::ClassInfo;
const Tqv1xJournalEngineClass& kCommitJournal = Tqv1xCommitJournalEngine::ClassInfo;

// A journal class, and whether the cache has room (without, every image
// that can go is dropped or spilled as soon as it is released).
// The full run also takes the first transactions of the random work of a
// fixed seed instead of the fixed ones.
struct TScenario {
  const Tqv1xJournalEngineClass* Journal;
  bool NoCache;
  bool Random = false;
};

constexpr uint64_t kRandomSeed = 20261212;
constexpr uint32_t kRandomTransactions = 16;

std::vector<TScenario> Scenarios()
{
  if (kFull)
    return {{&kRollbackJournal, false},
            {&kCommitJournal, false},
            {&kRollbackJournal, true},
            {&kRollbackJournal, false, true},
            {&kCommitJournal, true, true}};
  return {{&kRollbackJournal, false}, {&kRollbackJournal, true}};
}

class EngineCampaignFixture : public StorageTest {
 protected:
  EngineCampaignFixture() { PreferMemoryFolder(); }
  void TearDown() override
  {
    TFileFaults::Disarm();
    StorageTest::TearDown();
  }

  fs::path Dir() const { return TempDir() / "db"; }
  fs::path SnapshotDir(size_t aCommit) const { return TempDir() / ("after" + std::to_string(aCommit)); }
  std::u16string Folder() const { return platform::Utf8ToUtf16(Dir().string()); }

  void Restore(size_t aCommit) const
  {
    fs::remove_all(Dir());
    fs::copy(SnapshotDir(aCommit), Dir());
  }

  // Creates the tables and runs the transactions once without faults, each
  // from a fresh database on the state before it: counts its operations,
  // checks the state it leaves against the model and the structure, and
  // keeps that state as a snapshot.
  void Load(const TScenario& aScenario)
  {
    fJournal = aScenario.Journal;
    fNoCache = aScenario.NoCache;
    fRandom = aScenario.Random;
    fModels.assign(1, InitialModel());
    fTransactions = fRandom ? std::vector<TTransaction>() : FixedTransactions(!kFull);
    for (size_t c = 1; fRandom ? c <= kRandomTransactions : c <= fTransactions.size(); ++c) {
      if (fRandom)
        fTransactions.push_back(RandomTransaction(kRandomSeed, uint32_t(c), fModels.back()));
      fModels.push_back(Apply(fModels.back(), fTransactions[c - 1]));
    }
    fs::remove_all(Dir());
    TWorkloadDatabase::Create(Dir());
    fs::remove_all(SnapshotDir(0));
    fs::copy(Dir(), SnapshotDir(0));
    fRawBlocks.assign(1, RawBlocks(Dir()));
    fOperations.assign(1, 0);
    fCounts.assign(1, {});
    std::vector<std::vector<int32_t>> nodes;
    for (size_t c = 1; c <= fTransactions.size(); ++c) {
      const std::string where = Scenario() + ", transaction " + std::to_string(c);
      {
        TWorkloadDatabase database(Dir(), fNoCache);
        TFileFaults::Arm();
        database.Run(fTransactions[c - 1], *fJournal, uint32_t(c));
        fOperations.push_back(TFileFaults::OperationCount());
        std::vector<int64_t> counts;
        for (int k = 0; k < platform::kFileOpKindCount; ++k)
          counts.push_back(TFileFaults::OperationCount(K(k)));
        fCounts.push_back(counts);
        TFileFaults::Disarm();
      }
      TWorkloadDatabase database(Dir());
      ASSERT_EQ(database.Difference(fModels[c]), "") << where;
      ASSERT_EQ(database.Check(&nodes), "") << where;
      fIndexNodes.push_back(nodes);
      fRawBlocks.push_back(RawBlocks(Dir()));
      fs::remove_all(SnapshotDir(c));
      fs::copy(Dir(), SnapshotDir(c));
    }
  }

  // The blocks 0 .. count-1 of each table as its file stores them.
  static std::vector<std::vector<std::string>> RawBlocks(const fs::path& aDir)
  {
    std::vector<std::vector<std::string>> tables;
    for (const TTableSpec& spec : Tables()) {
      std::ifstream in(aDir / spec.Name, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      std::vector<std::string> blocks;
      if (bytes.size() >= 4096) {
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const size_t size = size_t(BlockSize(data[16]));
        for (size_t b = 0; b < ReadU32(data + 32) && (b + 1) * size <= bytes.size(); ++b)
          blocks.push_back(bytes.substr(b * size, size));
      }
      tables.push_back(std::move(blocks));
    }
    return tables;
  }

  // Where the blocks of the tables that are not encrypted differ from a
  // snapshot's; empty when they do not. An encrypted block is stored with a
  // new random vector whenever it is written (a before image put back
  // too), so those tables are compared by content only. With aAfter the
  // change stamp of index blocks does not count (new nodes take a random
  // one), with aIgnoreLSN the LSN of each block (a transaction run again
  // takes another).
  static std::string BlockDifference(const std::vector<std::vector<std::string>>& aActual,
                                     const std::vector<std::vector<std::string>>& aSnapshot, bool aAfter,
                                     bool aIgnoreLSN)
  {
    for (size_t t = 0; t < Tables().size(); ++t) {
      if (!Tables()[t].Password.empty())
        continue;
      if (aActual[t].size() != aSnapshot[t].size())
        return Tables()[t].Name + " has " + std::to_string(aActual[t].size()) + " blocks instead of " +
               std::to_string(aSnapshot[t].size());
      for (size_t b = 0; b < aActual[t].size(); ++b) {
        const std::string& x = aActual[t][b];
        const std::string& y = aSnapshot[t][b];
        const bool stamped = aAfter && x.compare(0, 4, "QVIH") == 0;
        for (size_t at = 0; at < x.size(); ++at)
          if (x[at] != y[at] && !(aIgnoreLSN && at >= 8 && at < 16) && !(stamped && at >= 16 && at < 24))
            return Tables()[t].Name + " block " + std::to_string(b) + " differs at byte " + std::to_string(at);
      }
    }
    return {};
  }

  // The folder recovered by a fresh process must hold the state before
  // transaction aCommit, or after it (only that when aDone), no journal,
  // and sound engines: the model's content, and the blocks as they were
  // (as the run without faults left them).
  void RecoverAndCheck(size_t aCommit, bool aDone, bool aRunAgain, const std::string& aWhere)
  {
    std::string message;
    TqvErrorCode code = 0;
    try {
      fJournal->Recover(Folder());
    } catch (const EqvBaseException& e) {
      code = e.GetErrorCode();
      message = platform::Utf16ToUtf8(e.GetErrorMessage());
    }
    ASSERT_EQ(code, 0) << aWhere << ": recovery failed: " << message;
    ASSERT_TRUE(JournalsLeft(Dir()).empty()) << aWhere << ": a journal is left";
    const std::vector<std::vector<std::string>> raw = RawBlocks(Dir());
    TWorkloadDatabase database(Dir());
    TState state = database.Read();
    std::string after = database.Difference(state, fModels[aCommit]);
    if (after.empty())
      after = BlockDifference(raw, fRawBlocks[aCommit], true, aRunAgain);
    std::string before = "the commit was reported done";
    if (!aDone) {
      before = database.Difference(state, fModels[aCommit - 1]);
      if (before.empty())
        before = BlockDifference(raw, fRawBlocks[aCommit - 1], false, false);
    }
    ASSERT_TRUE(after.empty() || before.empty())
        << aWhere << ": neither the state after (" << after << ") nor before (" << before << ")";
    ASSERT_EQ(database.Check(), "") << aWhere;
  }

  // Crashes transaction aCommit at operation aPoint (none beyond its
  // operations); the disk keeps what aKeeps says.
  void CrashCase(size_t aCommit, int64_t aPoint, TCrashKeeps aKeeps)
  {
    const std::string where = Scenario() + ", transaction " + std::to_string(aCommit) + ", crash at " +
                              std::to_string(aPoint) + " of " + std::to_string(fOperations[aCommit]) +
                              CrashKindText(aKeeps);
    Restore(aCommit - 1);
    bool done = false;
    std::string message;
    {
      TWorkloadDatabase database(Dir(), fNoCache);
      TFileFaults::Arm();
      TFileFaults::CrashAtOperation(aPoint);
      try {
        database.Run(fTransactions[aCommit - 1], *fJournal, uint32_t(aCommit));
        done = true;
      } catch (const EqvBaseException& e) {
        message = platform::Utf16ToUtf8(e.GetErrorMessage());
      }
      // The process is gone: nothing it would still do reaches the disk.
    }
    EndCrash(aKeeps);
    if (aPoint > fOperations[aCommit]) {
      ASSERT_TRUE(done) << where << ": " << message;
    } else {
      ASSERT_FALSE(done) << where << ": the crash was not reported";
    }
    if (kFull && aKeeps != TCrashKeeps::ckTorn && !fNoCache && !fRandom && aPoint % kRecoveryStride == 0 &&
        JournalLeft())
      RecoveryFaults(aCommit, done, where);
    RecoverAndCheck(aCommit, done, false, where);
  }

  bool JournalLeft() const { return !JournalsLeft(Dir()).empty(); }

  // The recovery of the folder's crash state meets faults itself: a crash
  // at each of its operations with a power loss, and each of its
  // operations failing once (the recovery reports it). Each time a
  // recovery without faults must then leave the state before or after.
  void RecoveryFaults(size_t aCommit, bool aDone, const std::string& aWhere)
  {
    const fs::path state = TempDir() / "crashed";
    fs::remove_all(state);
    fs::copy(Dir(), state);
    auto restore = [&] {
      fs::remove_all(Dir());
      fs::copy(state, Dir());
    };
    TFileFaults::Arm();
    fJournal->Recover(Folder());
    const int64_t operations = TFileFaults::OperationCount();
    int64_t counts[platform::kFileOpKindCount];
    for (int k = 0; k < platform::kFileOpKindCount; ++k)
      counts[k] = TFileFaults::OperationCount(K(k));
    TFileFaults::Disarm();
    for (int64_t m = 1; m <= operations; ++m) {
      restore();
      TFileFaults::CrashAtOperation(m);
      try {
        fJournal->Recover(Folder());
      } catch (const EqvBaseException&) {
      }
      TFileFaults::PowerLoss();
      RecoverAndCheck(aCommit, aDone, false, aWhere + ", recovery crashed at " + std::to_string(m));
      if (HasFatalFailure())
        return;
      ++fRecoveryStates;
    }
    for (int k = 0; k < platform::kFileOpKindCount; ++k)
      for (int64_t n = 1; n <= counts[k]; ++n) {
        const std::string where =
            aWhere + ", recovery failing operation " + std::to_string(n) + " of kind " + std::to_string(k);
        restore();
        TFileFaults::FailOperation(K(k), n, EIO);
        TqvErrorCode code = 0;
        try {
          fJournal->Recover(Folder());
        } catch (const EqvBaseException& e) {
          code = e.GetErrorCode();
        }
        TFileFaults::Disarm();
        EXPECT_NE(code, 0) << where << ": the failure was not reported";
        RecoverAndCheck(aCommit, aDone, false, where);
        if (HasFatalFailure())
          return;
        ++fRecoveryStates;
      }
    restore();
  }

  // Crash points of a transaction: every operation (short run: every
  // 13th and the last three), and one beyond.
  std::vector<int64_t> CrashPoints(size_t aCommit) const
  {
    std::vector<int64_t> points;
    const int64_t operations = fOperations[aCommit];
    for (int64_t k = 1; k <= operations + 1; ++k)
      if (kFull || k % kShortStride == static_cast<int64_t>(aCommit) % kShortStride || k + 3 > operations)
        points.push_back(k);
    return points;
  }

  // Fails the aNth operation of aKind in transaction aCommit (and every
  // later one of the kind with aPersistent).
  void FailureCase(size_t aCommit, K aKind, int64_t aNth, bool aPersistent)
  {
    const std::string where = Scenario() + ", transaction " + std::to_string(aCommit) + ", failing operation " +
                              std::to_string(aNth) + " of kind " + std::to_string(int(aKind)) +
                              (aPersistent ? " from then on" : " once");
    Restore(aCommit - 1);
    bool done = false;
    {
      TWorkloadDatabase database(Dir(), fNoCache);
      TFileFaults::Arm();
      TFileFaults::FailOperation(aKind, aNth, EIO, aPersistent);
      TqvErrorCode code = 0;
      std::string message = "no error";
      try {
        database.Run(fTransactions[aCommit - 1], *fJournal, uint32_t(aCommit));
      } catch (const EqvBaseException& e) {
        code = e.GetErrorCode();
        message = platform::Utf16ToUtf8(e.GetErrorMessage());
      }
      // The file layer's errors: read, write (also a failed sync or
      // growth), open and delete.
      ASSERT_TRUE(code == qvErrReadErr || code == qvErrWriteErr || code == qvErrFileBusy || code == qvErrFileDelete)
          << where << ": not an error of the file layer: " << code << " " << message;
      // The disk works again.
      TFileFaults::FailOperation(aKind, 0, 0);
      if (!database.AnyNeedsRecovery()) {
        try {
          database.Run(fTransactions[aCommit - 1], *fJournal, 100);
          done = true;
        } catch (const EqvBaseException& e) {
          FAIL() << where << ": the transaction failed again: " << platform::Utf16ToUtf8(e.GetErrorMessage());
        }
      }
    }
    TFileFaults::Disarm();
    RecoverAndCheck(aCommit, done, done, where);
  }

  std::string Scenario() const
  {
    return std::string(fJournal->Name) + (fNoCache ? " without cache" : "") + (fRandom ? ", random work" : "");
  }

  const Tqv1xJournalEngineClass* fJournal = nullptr;
  bool fNoCache = false;
  bool fRandom = false;
  // Crash states and failures of recoveries.
  int64_t fRecoveryStates = 0;
  std::vector<TTransaction> fTransactions;
  std::vector<TModel> fModels;
  // The blocks of each table before the first transaction and after each.
  std::vector<std::vector<std::vector<std::string>>> fRawBlocks;
  std::vector<int64_t> fOperations;
  std::vector<std::vector<int64_t>> fCounts;
  // Per state after a transaction: per table the node count of each index.
  std::vector<std::vector<std::vector<int32_t>>> fIndexNodes;
};

#if QUILL_ENGINE_FULL_CAMPAIGN
using EngineCampaignFull = EngineCampaignFixture;
#define QUILL_ENGINE_CAMPAIGN EngineCampaignFull
#else
using EngineCampaign = EngineCampaignFixture;
#define QUILL_ENGINE_CAMPAIGN EngineCampaign
#endif

TEST_F(QUILL_ENGINE_CAMPAIGN, TheWorkloadSplitsAndMergesIndexLeaves)
{
  Load(Scenarios().front());
  ASSERT_FALSE(HasFatalFailure());
  // "ByName" of "kunden": more than one node after the first transaction,
  // fewer after the third, which deletes most rows.
  const int32_t afterFirst = fIndexNodes[0][0][kIndexByName];
  const int32_t afterThird = fIndexNodes[2][0][kIndexByName];
  EXPECT_GT(afterFirst, 2);
  EXPECT_LT(afterThird, afterFirst);
}

// The structural check and the comparison with the model find damage of
// every kind they look at.
TEST_F(QUILL_ENGINE_CAMPAIGN, TheChecksFindDamage)
{
  Load(Scenarios().front());
  ASSERT_FALSE(HasFatalFailure());
  constexpr size_t kKunden = 0;
  constexpr size_t kNotizen = 1;
  using TDamage = std::function<void(TWorkloadDatabase&, TqvBaseTransaction*)>;
  auto header = [](TWorkloadDatabase& aDatabase, size_t aTable, TqvBaseTransaction* aTransaction) {
    return aDatabase.Table(aTable).Access->GetHeaderAccess(aTransaction, true);
  };
  struct TCase {
    const char* Name;
    TDamage Damage;
    const char* Found;  // in the check's answer (nullptr: in the model comparison)
  };
  const TCase cases[] = {
      {"free-block array", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         qvStoreUInt32(header(d, kKunden, t)->GetHeaderData() + 28, 21);
       }, "free-block array of 21"},
      {"a block of nobody", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         header(d, kKunden, t)->AllocateBlock(t, 1).Release();
       }, "belongs to nothing"},
      {"a heap block freed", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         auto access = header(d, kNotizen, t);
         auto& engine = static_cast<TqvVariableRecordEngine&>(*d.Table(kNotizen).Records);
         uint8_t* data = access->GetHeaderData();
         const uint32_t count = qvLoadUInt32(data + 28);
         qvStoreUInt32(data + 104 + 4 * count, qvLoadUInt32(data + engine.GetSectionOffset() + 4));
         qvStoreUInt32(data + 28, count + 1);
       }, "is not a \"DEAD\" block"},
      {"record count", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         auto access = header(d, kKunden, t);
         auto& engine = static_cast<TqvStaticRecordEngine&>(*d.Table(kKunden).Records);
         uint8_t* section = access->GetHeaderData() + engine.GetSectionOffset();
         qvStoreInt32(section, qvLoadInt32(section) + 1);
       }, "the header counts"},
      {"heap map", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         auto& engine = static_cast<TqvVariableRecordEngine&>(*d.Table(kNotizen).Records);
         const uint32_t map = qvLoadUInt32(header(d, kNotizen, t)->GetHeaderData() + engine.GetSectionOffset() + 12);
         ASSERT_NE(map, 0u);
         TqvPinnedBlock block = d.Table(kNotizen).Access->GetBlock(t, map, true, 0);
         ASSERT_GT(qvLoadUInt16(block.Data() + 20), 0);
         qvStoreUInt16(block.Data() + 26, uint16_t(qvLoadUInt16(block.Data() + 26) + 8));
       }, "the heap map lists"},
      {"index key count", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         auto access = d.Table(kKunden).Indices->GetIndexEngine(kIndexByName)->GetHeaderAccess(t, 0, 0, true, true);
         access->SetKeyCount(access->GetKeyCount() + 1);
       }, "header key count"},
      {"a record changed behind its indices", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         TTable& table = d.Table(kKunden);
         TqvRefNr refNr = 0;
         table.Records->GetNextRecord(t, refNr, nullptr, 0);
         std::vector<uint8_t> record(size_t(table.Records->GetRecordLength()));
         table.Records->ReadRecord(t, record.data(), refNr);
         std::vector<uint8_t> changed = record;
         changed[size_t(table.Dict->GetFieldsDescriptor()->GetField(kFieldName)->GetOffset())] ^= 1;
         table.Records->ModifyRecord(t, changed.data(), record.data(), refNr);
       }, "entries that differ"},
      {"a stream chain", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         auto& streams = static_cast<TqvSimpleStreamEngine&>(*d.Table(kKunden).Streams);
         const uint32_t first = qvLoadUInt32(header(d, kKunden, t)->GetHeaderData() + streams.GetSectionOffset());
         TqvPinnedBlock block = d.Table(kKunden).Access->GetBlock(t, first, true, 0);
         std::memcpy(block.Data() + 20, "USER", 4);
       }, "is not of its chain"},
      {"a BLOB of no record", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         TqvBlobNr blob = 0;
         d.Table(kKunden).Blobs->CreateBlob(t, blob);
         const std::string bytes(5000, 'x');
         d.Table(kKunden).Blobs->WriteBlob(t, 0, bytes.data(), uint32_t(bytes.size()), blob);
       }, "BLOBs: "},
      {"a BLOB of the model", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         TTable& table = d.Table(kNotizen);
         TqvFieldsDescriptor* fields = table.Dict->GetFieldsDescriptor();
         std::vector<uint8_t> record(size_t(table.Records->GetRecordLength()));
         for (TqvRefNr refNr = 0;;) {
           table.Records->GetNextRecord(t, refNr, record.data(), refNr);
           ASSERT_NE(refNr, 0) << "no record with a BLOB";
           if (!fields->IsRecordFieldNull(kFieldAnlage, record.data()))
             break;
         }
         const TqvBlobNr blob = TqvBlobNr(qvLoadInt64(fields->GetRecordFieldPtr(kFieldAnlage, record.data())));
         table.Blobs->WriteBlob(t, 0, "?", 1, blob);
       }, nullptr},
      {"a row of the model", [&](TWorkloadDatabase& d, TqvBaseTransaction* t) {
         TTable& table = d.Table(kKunden);
         TqvRefNr refNr = 0;
         table.Records->GetNextRecord(t, refNr, nullptr, 0);
         std::vector<uint8_t> record(size_t(table.Records->GetRecordLength()));
         table.Records->ReadRecord(t, record.data(), refNr);
         std::vector<uint8_t> changed = record;
         changed[size_t(table.Dict->GetFieldsDescriptor()->GetField(kFieldText)->GetOffset())] ^= 1;
         table.Records->ModifyRecord(t, changed.data(), record.data(), refNr);
       }, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Restore(3);
    {
      TWorkloadDatabase database(Dir());
      TTransactionPtr transaction = NewTransaction(database.Manager());
      c.Damage(database, transaction.get());
      ASSERT_FALSE(HasFatalFailure());
      transaction->Commit();
    }
    TWorkloadDatabase database(Dir());
    const std::string found = c.Found ? database.Check() : database.Difference(fModels[3]);
    EXPECT_NE(found.find(c.Found ? c.Found : "differs"), std::string::npos) << found;
  }
}

TEST_F(QUILL_ENGINE_CAMPAIGN, ACrashAtEveryOperationLeavesTheStateBeforeOrAfter)
{
  const auto start = std::chrono::steady_clock::now();
  int64_t states[3] = {0, 0, 0};
  for (const TScenario& scenario : Scenarios()) {
    Load(scenario);
    ASSERT_FALSE(HasFatalFailure());
    for (int pass = 0; pass < 3; ++pass)
      for (size_t c = 1; c <= fTransactions.size(); ++c)
        for (int64_t point : CrashPoints(c)) {
          CrashCase(c, point, kCrashKinds[pass]);
          ASSERT_FALSE(HasFatalFailure());
          ++states[pass];
        }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "engine crash campaign: " << states[0] + states[1] + states[2] + fRecoveryStates
            << " crash states: " << states[0] << " with unsynced data dropped, " << states[1]
            << " with the last unsynced write torn at " << kTornBytes << " bytes, " << states[2]
            << " with everything written kept, " << fRecoveryStates << " recoveries crashed or failing (" << seconds
            << " s)" << std::endl;
  RecordProperty("crash_states_dropped", std::to_string(states[0]));
  RecordProperty("crash_states_torn", std::to_string(states[1]));
  RecordProperty("crash_states_kept", std::to_string(states[2]));
}

TEST_F(QUILL_ENGINE_CAMPAIGN, EachFailingOperationIsReportedAndRecoverable)
{
  const auto start = std::chrono::steady_clock::now();
  int64_t cases = 0;
  for (const TScenario& scenario : Scenarios()) {
    // The short run leaves the scenario without cache to the crash states.
    if (!kFull && scenario.NoCache)
      continue;
    Load(scenario);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t c = 1; c <= fTransactions.size(); ++c)
      for (int kind = 0; kind < platform::kFileOpKindCount; ++kind)
        for (int64_t n = 1; n <= fCounts[c][size_t(kind)]; ++n)
          for (bool persistent : {false, true}) {
            // The short run fails every 13th operation of a kind.
            if (!kFull && n % kShortFailureStride != int64_t(c) % kShortFailureStride &&
                n != fCounts[c][size_t(kind)])
              continue;
            FailureCase(c, K(kind), n, persistent);
            ASSERT_FALSE(HasFatalFailure());
            ++cases;
          }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "engine failure campaign: " << cases << " failing operations (" << seconds << " s)" << std::endl;
  RecordProperty("failure_cases", std::to_string(cases));
}

}  // namespace
}  // namespace qvseEngineCampaign_test
}  // namespace quill::test
