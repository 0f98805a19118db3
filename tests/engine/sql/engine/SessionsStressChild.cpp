// The child process of the session kill test: starts a server engine with
// its SQL engine over a folder holding the table "Konten"
// (SessionsStressWork.h) and runs the eight sessions' transfers until it is
// killed, reporting the number of commits so far (4 bytes, little-endian)
// after each commit.
//   quill_sql_stress_child <folder> <report fd>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/qvEngine.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "tests/engine/sql/engine/SessionsStressWork.h"

int main(int argc, char** argv)
{
  using namespace quill;
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <folder> <report fd>" << std::endl;
    return 1;
  }
  // The settings of the test programs.
  platform::SetSystemCodePage(1252);
  platform::SetSystemDefaultLCID(1033);
  InitializeEngine();
  const std::u16string folder = platform::Utf8ToUtf16(argv[1]);
  const int reportFd = std::atoi(argv[2]);
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> sql(platform::Create<TqvSqlEngine>());
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> engine(platform::Create<TqvServerEngine>());
  engine->SetMaxRAM(32);
  engine->SetTempStoreSize(0);
  engine->SetOptions(0);
  engine->SetSqlEngine(sql.get());
  engine->Open();
  std::mutex reportLock;
  uint32_t commits = 0;
  const auto report = [&] {
    std::lock_guard<std::mutex> guard(reportLock);
    uint8_t bytes[4];
    qvStoreUInt32(bytes, ++commits);
    if (::write(reportFd, bytes, sizeof bytes) != ssize_t(sizeof bytes)) {
      std::cerr << "the report pipe is closed: " << errno << std::endl;
      ::_exit(2);
    }
  };
  constexpr int32_t kThreads = 8;
  std::vector<test::stress::TStats> stats(kThreads);
  std::vector<std::thread> threads;
  // An answer that is no engine error ends the child with status 3 at its
  // thread's next commit; a worker that cannot start ends with status 2.
  const auto fail = [&](const test::stress::TStats& aStats, int aStatus) {
    std::lock_guard<std::mutex> guard(reportLock);
    for (const std::string& failure : aStats.Failures)
      std::cerr << "stress child: " << failure << std::endl;
    ::_exit(aStatus);
  };
  for (int32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      test::stress::TStats& own = stats[size_t(t)];
      test::stress::TransferWorker(*engine, folder, t, -1, own, [&] {
        if (!own.Failures.empty())
          fail(own, 3);
        report();
      });
      fail(own, 2);
    });
  for (std::thread& thread : threads)
    thread.join();
  ::_exit(2);
}
