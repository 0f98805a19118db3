// End to end: an engine started from saved settings opens, by alias, a
// database on a folder of real tables that a killed process left with a
// journal; and sessions of several threads opening databases on one folder
// while another thread closes inactive folders.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrAliasHandler.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvsrBufferManager.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/ServerFolderTestSupport.h"
#include "tests/engine/storage/ChildProcess.h"
#include "tests/engine/storage/EngineWorkload.h"

namespace quill::test {
namespace qvsrServerStart_test {
namespace {

namespace fs = std::filesystem;
using namespace workload;

// Whether a journal that the recovery acts on is in the folder: a ".q$2"
// file that begins with the journal header's signature. A kill between the
// creation of the file and the write of its header leaves a file without
// it, which the recovery leaves alone as not one of its journals.
bool HasJournal(const fs::path& aDir)
{
  for (const auto& entry : fs::directory_iterator(aDir)) {
    if (entry.path().extension() != ".q$2")
      continue;
    std::ifstream file(entry.path(), std::ios::binary);
    char signature[4] = {};
    if (file.read(signature, 4) && std::string_view(signature, 4) == "QVJH")
      return true;
  }
  return false;
}

int64_t HeaderLSN(const fs::path& aFile)
{
  std::ifstream file(aFile, std::ios::binary);
  uint8_t data[16] = {};
  file.read(reinterpret_cast<char*>(data), 16);
  int64_t value = 0;
  for (int i = 15; i >= 8; --i)
    value = value << 8 | data[i];
  return value;
}

class ServerStartTest : public TempDirTest {};

TEST_F(ServerStartTest, AnEngineFromSavedSettingsRecoversTheFolderOfAnAlias)
{
  const fs::path dir = TempDir() / "db";
  TWorkloadDatabase::Create(dir);
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random{uint32_t(seed)};
  // Kill the workload until a journal is left behind (a commit was under
  // way), going on from the transactions the last child reported.
  uint32_t reported = 0;
  for (int attempt = 0; attempt < 40 && !HasJournal(dir); ++attempt) {
    if (attempt > 0) {
      // The previous child's state must be whole before the next goes on.
      Tqv1xRollbackJournalEngine::ClassInfo.Recover(platform::Utf8ToUtf16(dir.string()));
    }
    TChildProcess child(QUILL_WORKLOAD_CHILD, {dir.string(), std::to_string(seed), std::to_string(reported + 1),
                                               "Tqv1xRollbackJournalEngine", std::to_string(TChildProcess::kReportFd)});
    ASSERT_TRUE(child.WaitForReports(1, 60));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    const int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status));
    // Transactions reported are committed; the one under way may be too.
    reported = child.LastReported();
    if (!HasJournal(dir)) {
      TWorkloadDatabase check(dir);
      if (check.Difference(check.Read(), RandomModel(seed, reported)).empty())
        continue;
      reported += 1;
    }
  }
  ASSERT_TRUE(HasJournal(dir)) << "no kill left a journal";

  // The settings of the engine that will open the folder.
  TqvSettingValues settings;
  {
    TServerEnginePtr configured(platform::Create<TqvServerEngine>());
    configured->SetMaxRAM(32);
    configured->SetTempStoreSize(0);
    ASSERT_EQ(configured->GetAliasHandler()->Add(u"Daten", platform::Utf8ToUtf16(dir.string()), false), 0);
    configured->SaveSettings(settings);
    configured->GetAliasHandler()->SaveSettings(settings);
  }
  TServerEnginePtr engine(platform::Create<TqvServerEngine>());
  engine->ApplySettings(settings);
  engine->GetAliasHandler()->ApplySettings(settings);
  EXPECT_EQ(settings.Warnings(), u"");
  engine->Open();
  TqvAbstractSession* session = nullptr;
  ASSERT_EQ(engine->SessionOpen(session, u"Anna", u"", u"", 0), 0);
  TqvAbstractDatabase* database = nullptr;
  ASSERT_EQ(session->DatabaseOpen(database, u"Name", u"Daten", nullptr, 2, 1, 0), 0);
  EXPECT_FALSE(HasJournal(dir)) << "the journal is replayed when the database opens";
  int64_t highest = 0;
  for (const TTableSpec& spec : Tables())
    highest = std::max(highest, HeaderLSN(dir / spec.Name));
  EXPECT_GT(engine->GetBufferManager()->GetLastLSN(), highest);
  TqvServerFolder* folder = static_cast<TqvServerDatabase*>(database)->GetFolder();
  for (const char16_t* name : {u"kunden", u"Notizen", u"GEHEIM.qv1"})
    EXPECT_EQ(folder->TableExists(name), 0) << platform::Utf16ToUtf8(name);
  platform::TStringList list;
  ASSERT_EQ(folder->TableList(list), 0);
  EXPECT_EQ(list.Count(), 3);
  {
    TWorkloadDatabase check(dir);
    const TState state = check.Read();
    const bool before = check.Difference(state, RandomModel(seed, reported)).empty();
    const bool after = check.Difference(state, RandomModel(seed, reported + 1)).empty();
    EXPECT_TRUE(before || after) << "the committed transactions and no half of one";
  }
  database->Free();

  // Stopping frees the sessions and the folders.
  engine->Close();
  EXPECT_EQ(engine->ObjectCount(TqvServerObjectKind::Session), 0);
  EXPECT_EQ(engine->GetFolderCount(), 0);
  engine->SetOptions(qvServerOption(TqvServerEngineOption::seoIsSecure));
  engine->Open();
  EXPECT_EQ(engine->SessionOpen(session, u"Anna", u"", u"", 0), qvErrInvalidUserPassword);
}

// Sessions of several threads open databases on one folder (one folder
// object) while another thread closes inactive folders; then the engine
// stops.
TEST_F(ServerStartTest, SessionsOfSeveralThreadsOnOneFolder)
{
  TServerEnginePtr engine = StartServerEngine();
  const std::u16string path = platform::Utf8ToUtf16(TempDir().string());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread closer([&] {
    TqvAbstractSession* session = nullptr;
    if (engine->SessionOpen(session, u"closer", u"", u"", 0) != 0)
      return;
    while (!done.load())
      if (session->CloseInactiveFolders() != 0)
        ++failures;
    session->Free();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      TqvAbstractSession* session = nullptr;
      if (engine->SessionOpen(session, u"worker", u"", u"", 0) != 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < 30; ++i) {
        TqvAbstractDatabase* first = nullptr;
        TqvAbstractDatabase* second = nullptr;
        if (session->DatabaseOpen(first, u"Path", path, nullptr, 2, 1, 0) != 0 ||
            session->DatabaseOpen(second, u"Path", path, nullptr, 0, 1, 0) != 0 ||
            static_cast<TqvServerDatabase*>(first)->GetFolder() != static_cast<TqvServerDatabase*>(second)->GetFolder())
          ++failures;
        if (second)
          second->Free();
        if (first)
          first->Free();
      }
      session->Free();
    });
  for (std::thread& thread : threads)
    thread.join();
  done = true;
  closer.join();
  EXPECT_EQ(failures.load(), 0);
  engine->Close();
  EXPECT_EQ(engine->GetFolderCount(), 0);
}

}  // namespace
}  // namespace qvsrServerStart_test
}  // namespace quill::test
