// Fault campaigns (FaultCampaign.h) of work that runs through the server
// engine and its SQL engine, each a workload of steps:
// - "Struktur": ALTER TABLE ADD COLUMN, CREATE INDEX, ALTER TABLE DROP
//   COLUMN and DROP INDEX as SQL on a table with rows, an auto-increment
//   column and a unique index; "Index": one CREATE INDEX at every point;
// - "Volltext": SQL INSERT and UPDATE on a table with a full-text index
//   (token indices with bit arrays, a token main index with a filter);
// - "Transaktion": START TRANSACTION, INSERT, UPDATE, DELETE and COMMIT,
//   each a statement of its own;
// - "Wiederherstellung": the recovery of a table with an overwritten block.
// After every crash the folder opens again and holds, table by table, every
// record with its BLOBs, the named streams (the stored dictionary among
// them), every index's keys, the token indices with their bit arrays and
// the auto-increment value exactly as after the steps reported done, or
// after one more; no backup, swap or intent file and no journal is left.
// What a dead process or a failed commit may leave besides is counted, not
// compared: a pack's or restructure's target table and a BLOB cache's
// private file (FolderImage). A recovery is a salvage that may be run
// again: a state between is one from which running it again reaches the
// state after it. The same holds when each I/O operation or each
// allocation of the steps' thread fails in turn: the failing step answers
// an engine error, and the engine started again finds the folder in one of
// those states. The states are compared with the folder images of runs
// without faults. The default run takes a sample (each case's TPlan);
// QUILL_SQL_FULL_CAMPAIGN=1 (the "slow" program) takes every point and
// prints the counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "platform/FileFaults.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/FaultCampaign.h"
#include "tests/engine/server/fulltext/FulltextTableSupport.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"
#include "tests/engine/storage/index/AllocationCount.h"

#ifndef QUILL_SQL_FULL_CAMPAIGN
#define QUILL_SQL_FULL_CAMPAIGN 0
#endif

namespace quill::test {
namespace qvsrServerSqlCampaign_test {
namespace {

namespace fs = std::filesystem;
using campaign::TAllocationPause;
using campaign::TRunOutcome;

constexpr bool kFull = QUILL_SQL_FULL_CAMPAIGN != 0;

class SqlCampaignTest;

// A step: SQL text run as one statement, or an action on the fixture.
struct TStep {
  std::u16string Sql;
  TqvErrorCode (*Action)(SqlCampaignTest& aTest, std::string& aMessage) = nullptr;
};

struct TCase {
  const char* Name;
  // Makes the start state in the running engine's folder (failures fail
  // the test); the engine is stopped after it.
  void (*Setup)(SqlCampaignTest& aTest);
  // Changes the stopped engine's folder after the setup.
  void (*Damage)(SqlCampaignTest& aTest);
  std::vector<TStep> Steps;
  campaign::TPlan Plan;
  // A salvage that may be run again: a state that is neither before nor
  // after it must reach the state after it when the steps run again.
  bool Repeatable = false;
};

void PrintTo(const TCase& aCase, std::ostream* aOut)
{
  *aOut << aCase.Name;
}

class SqlCampaignTest : public TempDirTest, public campaign::TWorkload, public ::testing::WithParamInterface<TCase> {
 public:
  SqlCampaignTest() { PreferMemoryFolder(); }

  void TearDown() override
  {
    StopFailingAllocations();
    platform::TFileFaults::Disarm();
    Stop();
    TempDirTest::TearDown();
  }

  fs::path Dir() const { return TempDir() / "db"; }
  std::u16string FolderPath() const { return platform::Utf8ToUtf16(Dir().string()) + u"/"; }

  // Starts the engine with a session and a database on the folder; answers
  // the code of the step that failed (the fixture then has no database).
  TqvErrorCode Start()
  {
    fSql.reset(platform::Create<TqvSqlEngine>());
    fEngine.reset(platform::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(32);
    fEngine->SetTempStoreSize(0);
    fEngine->SetOptions(0);
    fEngine->SetSqlEngine(fSql.get());
    fEngine->Open();
    TqvAbstractSession* session = nullptr;
    if (TqvErrorCode code = fEngine->SessionOpen(session, u"Anna", u"", u"127.0.0.1", 0); code != 0)
      return code;
    fSession = static_cast<TqvServerSession*>(session);
    TqvAbstractDatabase* database = nullptr;
    if (TqvErrorCode code = fSession->DatabaseOpen(database, u"Path", FolderPath(), nullptr, 2, 1, 0); code != 0)
      return code;
    fDatabase = static_cast<TqvServerDatabase*>(database);
    return 0;
  }

  // Runs aText as one statement; the answer of the failing call.
  TqvErrorCode Sql(const std::u16string& aText, std::string& aMessage)
  {
    TqvAbstractStatement* statement = nullptr;
    TqvErrorCode code = fDatabase->StatementAlloc(statement, 0);
    if (code != 0)
      return code;
    std::optional<platform::TMemoryStream> errors;
    std::optional<platform::TMemoryStream> result;
    {
      TAllocationPause pause;
      errors.emplace();
      result.emplace();
    }
    code = statement->Prepare(0, aText, &*errors);
    if (code != 0) {
      TAllocationPause pause;
      aMessage = platform::Utf16ToUtf8(StatementErrorText(*errors));
    } else {
      TqvAbstractCursor* cursor = nullptr;
      code = statement->Exec(cursor, 0, &*result);
      if (code != 0) {
        TAllocationPause pause;
        aMessage = platform::Utf16ToUtf8(StatementErrorText(*result));
      }
      if (cursor)
        cursor->Free();
    }
    statement->Free();
    return code;
  }

  // aText must run.
  void Exec(const std::u16string& aText)
  {
    std::string message;
    ASSERT_EQ(Sql(aText, message), 0) << platform::Utf16ToUtf8(aText) << ": " << message;
  }

  // Runs a server task to its end; its result.
  static TqvErrorCode WaitTask(TqvAbstractTaskInfo* aTask)
  {
    bool finished = false;
    TqvTaskStatus status;
    for (;;) {
      aTask->GetStatus(finished, status);
      if (finished)
        break;
      std::this_thread::yield();
    }
    aTask->Free();
    return status.ResultCode;
  }

  // --- The workload

  std::string Name() const override { return GetParam().Name; }
  int32_t StepCount() const override { return int32_t(GetParam().Steps.size()); }

  void Fresh() override
  {
    Stop();
    const fs::path start = TempDir() / "start";
    if (!fs::exists(start)) {
      fs::create_directories(Dir());
      ASSERT_EQ(Start(), 0);
      GetParam().Setup(*this);
      Stop();
      if (GetParam().Damage)
        GetParam().Damage(*this);
      fs::copy(Dir(), start);
    }
    fs::remove_all(Dir());
    fs::copy(start, Dir());
    EXPECT_EQ(Start(), 0) << "the start state does not open";
  }

  TRunOutcome Run() override
  {
    TRunOutcome outcome;
    if (!fDatabase)
      return {0, qvErrRecoveryFailed, "no database"};
    const std::vector<TStep>& steps = GetParam().Steps;
    for (const TStep& step : steps) {
      std::string message;
      const TqvErrorCode code = step.Action ? step.Action(*this, message) : Sql(step.Sql, message);
      if (code != 0) {
        TAllocationPause pause;
        outcome.Code = code;
        outcome.Message = message;
        return outcome;
      }
      ++outcome.Done;
    }
    return outcome;
  }

  void Stop() override
  {
    fSession = nullptr;
    fDatabase = nullptr;
    fEngine.reset();
    fSql.reset();
  }

  int32_t Check(const std::string& aWhere, int32_t aDone) override
  {
    const std::string image = Image(true);
    for (int32_t after = aDone; after <= std::min(aDone + 1, StepCount()); ++after)
      if (image == fImages[size_t(after)])
        return after;
    if (GetParam().Repeatable && image.find("the folder does not open") == std::string::npos) {
      Start();
      const TRunOutcome outcome = Run();
      Stop();
      EXPECT_EQ(outcome.Code, 0) << aWhere << ", run again: " << outcome.Message;
      const std::string repeated = Image(true);
      EXPECT_EQ(campaign::ImageDifference(repeated, fImages.back()), "") << aWhere << ", run again";
      ++fRepeated;
      return StepCount();
    }
    ADD_FAILURE() << aWhere << ": the folder holds neither the state after " << aDone << " steps ("
                  << campaign::ImageDifference(image, fImages[size_t(aDone)]) << ") nor after one more ("
                  << (aDone < StepCount() ? campaign::ImageDifference(image, fImages[size_t(aDone) + 1])
                                          : std::string("none"))
                  << ")";
    return -1;
  }

  // The folder as an engine started over it finds it; with aLeftovers
  // without the working files a fault may leave (counted).
  std::string Image(bool aLeftovers)
  {
    if (TqvErrorCode code = Start(); code != 0) {
      Stop();
      return "the folder does not open: " + std::to_string(code) + "\n";
    }
    std::string image =
        campaign::FolderImage(*fEngine->OpenFolder(FolderPath()), Dir(), aLeftovers ? &fLeftovers : nullptr);
    Stop();
    return image;
  }

  // Prints what the checks met besides the two states.
  void PrintNotes()
  {
    if (fLeftovers > 0)
      std::cout << Name() << ": " << fLeftovers << " states with working files left\n";
    if (fRepeated > 0)
      std::cout << Name() << ": " << fRepeated << " states reached the end by running the steps again\n";
  }

  // The folder images after 0 .. StepCount() steps, made before a
  // campaign: each from the start state, the steps run, the engine stopped
  // and the folder opened again.
  void MakeImages()
  {
    std::vector<std::string>& images = fImages;
    {
      for (int32_t steps = 0; steps <= StepCount(); ++steps) {
        Fresh();
        for (int32_t s = 0; s < steps; ++s) {
          const TStep& step = GetParam().Steps[size_t(s)];
          std::string message;
          const TqvErrorCode code = step.Action ? step.Action(*this, message) : Sql(step.Sql, message);
          EXPECT_EQ(code, 0) << Name() << ", step " << s + 1 << ": " << message;
        }
        Stop();
        images.push_back(Image(false));
      }
    }
  }

  std::vector<std::string> fImages;
  int64_t fLeftovers = 0;
  int64_t fRepeated = 0;
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> fSql;
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> fEngine;
  TqvServerSession* fSession = nullptr;    // the engine's
  TqvServerDatabase* fDatabase = nullptr;  // the session's
};

// --- The cases

std::u16string Number(int32_t aValue)
{
  return platform::IntToStr(aValue);
}

void StructureSetup(SqlCampaignTest& aTest)
{
  aTest.Exec(u"CREATE TABLE Aufgaben (Lfd AUTOINC, Nr INTEGER NOT NULL, Titel VARCHAR(40), Prio INTEGER)");
  aTest.Exec(u"CREATE UNIQUE INDEX ByNr ON Aufgaben (Nr)");
  std::u16string text = u"START TRANSACTION; ";
  for (int32_t nr = 1; nr <= 60; ++nr)
    text += u"INSERT INTO Aufgaben (Nr, Titel, Prio) VALUES (" + Number(nr) + u", 'Aufgabe " + Number(nr) + u"', " +
            Number(nr % 7) + u"); ";
  aTest.Exec(text + u"DELETE FROM Aufgaben WHERE Nr > 50; COMMIT");
}

void FulltextSetup(SqlCampaignTest& aTest)
{
  ASSERT_EQ(aTest.fDatabase->TableCreate(false, u"Notes", u"", NotesDictionary().get(), 0, false), 0);
  std::u16string text = u"START TRANSACTION; ";
  for (int32_t ref = 1; ref <= 12; ++ref)
    text += u"INSERT INTO Notes (Ref, Title, Body, Memo, Num) VALUES (" + Number(ref) + u", 'Notiz " + Number(ref) +
            u" Einkauf', 'Milch Brot Butter " + Number(ref * 7) + u"', 'Termin beim Arzt', " + Number(ref * 9) +
            u"); ";
  aTest.Exec(text + u"COMMIT");
}

void AccountsSetup(SqlCampaignTest& aTest)
{
  aTest.Exec(u"CREATE TABLE Konten (Lfd AUTOINC, Nr INTEGER NOT NULL, Inhaber VARCHAR(30), Betrag INTEGER)");
  aTest.Exec(u"CREATE UNIQUE INDEX KontoNr ON Konten (Nr)");
  aTest.Exec(u"CREATE INDEX ByBetrag ON Konten (Betrag)");
  std::u16string text = u"START TRANSACTION; ";
  for (int32_t nr = 1; nr <= 40; ++nr)
    text += u"INSERT INTO Konten (Nr, Inhaber, Betrag) VALUES (" + Number(nr) + u", 'Inhaber " + Number(nr) + u"', " +
            Number(1000 + nr) + u"); ";
  aTest.Exec(text + u"COMMIT");
}

void RecoverySetup(SqlCampaignTest& aTest)
{
  aTest.Exec(u"CREATE TABLE Posten (Lfd AUTOINC, Nr INTEGER NOT NULL, Zeile VARCHAR(60))");
  aTest.Exec(u"CREATE UNIQUE INDEX PostenNr ON Posten (Nr)");
  std::u16string text = u"START TRANSACTION; ";
  for (int32_t nr = 1; nr <= 300; ++nr)
    text += u"INSERT INTO Posten (Nr, Zeile) VALUES (" + Number(nr) + u", 'Posten Nummer " + Number(nr) +
            u" mit etwas Text'); ";
  aTest.Exec(text + u"COMMIT");
}

// Overwrites the block that holds row 150's text.
void RecoveryDamage(SqlCampaignTest& aTest)
{
  const fs::path file = aTest.Dir() / "Posten.qv1";
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = bytes.find("Posten Nummer 150 ");
  ASSERT_NE(at, std::string::npos);
  const size_t blockSize = 4096;
  for (size_t i = at / blockSize * blockSize + 16; i < (at / blockSize + 1) * blockSize; ++i)
    bytes[i] = char(0xA5 ^ (i * 31));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

TqvErrorCode RecoverPosten(SqlCampaignTest& aTest, std::string& aMessage)
{
  TqvAbstractTaskInfo* task = nullptr;
  const TqvErrorCode code = aTest.fDatabase->TableRecover(u"Posten", u"", task);
  if (code != 0) {
    TAllocationPause pause;
    TqvErrorCode pending = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(pending, text);
    aMessage = std::to_string(pending) + " " + platform::Utf16ToUtf8(text);
  }
  return code != 0 ? code : SqlCampaignTest::WaitTask(task);
}

const TCase kCases[] = {
    {"Struktur",
     StructureSetup,
     nullptr,
     {{u"ALTER TABLE Aufgaben ADD COLUMN Notiz VARCHAR(20)"},
      {u"CREATE INDEX ByPrio ON Aufgaben (Prio)"},
      {u"ALTER TABLE Aufgaben DROP COLUMN Titel"},
      {u"DROP INDEX Aufgaben.ByPrio"}},
     {false, 23, 29}},
    // Every point of one CREATE INDEX: the index is built in the level that
    // adds it.
    {"Index", StructureSetup, nullptr, {{u"CREATE INDEX ByPrio ON Aufgaben (Prio, Titel)"}}, {false, 1, 5}},
    {"Volltext",
     FulltextSetup,
     nullptr,
     {{u"INSERT INTO Notes (Ref, Title, Body, Num) VALUES (100, 'Neue Notiz Garten', 'Rosen schneiden', 3)"},
      {u"UPDATE Notes SET Body = 'Kaese Wein Oliven', Num = 20 WHERE Ref = 4"},
      {u"INSERT INTO Notes (Ref, Title, Memo, Num) VALUES (101, 'Reise', 'Koffer packen Zug buchen', 70)"},
      {u"UPDATE Notes SET Title = 'Notiz Urlaub', Memo = 'Strand' WHERE Ref BETWEEN 6 AND 8"}},
     {false, 11, 17}},
    {"Transaktion",
     AccountsSetup,
     nullptr,
     {{u"START TRANSACTION"},
      {u"INSERT INTO Konten (Nr, Inhaber, Betrag) VALUES (41, 'Neu', 500), (42, 'Auch neu', 600)"},
      {u"UPDATE Konten SET Betrag = Betrag - 100 WHERE Nr BETWEEN 10 AND 20"},
      {u"DELETE FROM Konten WHERE Nr IN (3, 5, 7, 41)"},
      {u"COMMIT"}},
     {false, 7, 11}},
    {"Wiederherstellung",
     RecoverySetup,
     RecoveryDamage,
     {{u"", RecoverPosten}},
     {false, 7, 13},
     true},
};

TEST_P(SqlCampaignTest, ACrashLeavesEveryTableBeforeOrAfterTheInterruptedStep)
{
  campaign::TPlan plan = GetParam().Plan;
  plan.Full = kFull;
  MakeImages();
  const campaign::TCounts counts = campaign::CrashCampaign(*this, plan);
  EXPECT_GT(counts.States, 0);
  PrintNotes();
}

TEST_P(SqlCampaignTest, AFailingOperationAnswersAnEngineErrorAndLeavesAUsableFolder)
{
  campaign::TPlan plan = GetParam().Plan;
  plan.Full = kFull;
  MakeImages();
  const campaign::TCounts counts = campaign::FailureCampaign(*this, plan);
  EXPECT_GT(counts.States, 0);
  PrintNotes();
}

TEST_P(SqlCampaignTest, AFailingAllocationAnswersAnEngineErrorAndLeavesAUsableFolder)
{
  campaign::TPlan plan = GetParam().Plan;
  plan.Full = kFull;
  MakeImages();
  const campaign::TCounts counts = campaign::AllocationCampaign(*this, plan);
  EXPECT_GT(counts.States, 0);
  PrintNotes();
}

// Each allocation of an UPDATE inside a transaction failing in turn: the
// statement answers success or 9473 and is freed cleanly (a row range list
// once lost the flag of a range it had taken, and freeing it read past
// the flags), and the rollback leaves the table as it was.
using SqlStatementAllocationTest = SqlCampaignTest;

TEST_F(SqlStatementAllocationTest, AStatementInATransactionAnswersAFailingAllocationAndIsFreedCleanly)
{
  fs::create_directories(Dir());
  ASSERT_EQ(Start(), 0);
  AccountsSetup(*this);
  Stop();
  const std::string before = Image(false);
  ASSERT_EQ(Start(), 0);
  const std::u16string update = u"UPDATE Konten SET Betrag = Betrag - 100 WHERE Nr BETWEEN 10 AND 20";
  long nth = 1;
  for (;; ++nth) {
    Exec(u"START TRANSACTION");
    std::string message;
    FailAllocations(nth, false);
    TqvErrorCode code = -1;
    EXPECT_NO_THROW(code = Sql(update, message))
        << "allocation " << nth;
    const bool failed = AllocationFailed();
    StopFailingAllocations();
    EXPECT_TRUE(code == 0 || code == qvErrNoMemory) << "allocation " << nth << ": " << code << " " << message;
    // A statement that failed may have ended the transaction already.
    Sql(u"ROLLBACK", message);
    if (!failed || ::testing::Test::HasFailure())
      break;
  }
  EXPECT_GT(nth, 100);
  Stop();
  EXPECT_EQ(campaign::ImageDifference(Image(false), before), "");
}

// Each allocation of an UPDATE committed on its own failing in turn, and
// another row changed and committed after it: no journal is left beside the
// tables (a complete journal left by a failed commit would be replayed over
// the later commits when the folder opens), and the folder opened again
// holds the last change.
TEST_F(SqlStatementAllocationTest, ACommitWithoutMemoryLeavesNoJournalBehind)
{
  fs::create_directories(Dir());
  ASSERT_EQ(Start(), 0);
  AccountsSetup(*this);
  auto journals = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(Dir()))
      count += entry.path().extension() == ".q$2" && fs::file_size(entry.path()) > 0;
    return count;
  };
  const std::u16string update = u"UPDATE Konten SET Betrag = Betrag + 1 WHERE Nr = 7";
  long count = 0;
  {
    std::string message;
    FailAllocations(0, false);
    EXPECT_EQ(Sql(update, message), 0) << message;
    count = StopFailingAllocations();
  }
  for (long nth = 1; nth <= count; ++nth) {
    std::string message;
    FailAllocations(nth, false);
    TqvErrorCode code = -1;
    EXPECT_NO_THROW(code = Sql(update, message)) << "allocation " << nth;
    StopFailingAllocations();
    EXPECT_TRUE(code == 0 || code == qvErrNoMemory) << "allocation " << nth << ": " << code << " " << message;
    EXPECT_EQ(journals(), 0) << "allocation " << nth;
    Exec(u"UPDATE Konten SET Inhaber = 'Stand " + Number(int32_t(nth)) + u"' WHERE Nr = 30");
    if (::testing::Test::HasFailure())
      return;
  }
  std::cout << "an UPDATE committed on its own: " << count << " failing allocations\n";
  EXPECT_GT(count, 100);
  Stop();
  // The record of row 30 holds the last text (the image shows its bytes).
  std::string last;
  {
    std::ostringstream hex;
    for (const char c : "Stand " + std::to_string(count))
      hex << std::hex << std::setw(2) << std::setfill('0') << int(uint8_t(c));
    last = hex.str();
  }
  EXPECT_NE(Image(false).find(last), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Workloads, SqlCampaignTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TCase>& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
}  // namespace qvsrServerSqlCampaign_test
}  // namespace quill::test
