// The child process of the engine kill loop: runs the random work of a seed
// on a folder of workload tables (EngineWorkload.h) until it is killed,
// reporting the number of each transaction once its commit returned.
//   quill_storage_workload_child <folder> <seed> <first transaction>
//                                <journal engine class> <report fd>
//                                [nocache]
// The folder is recovered first, as opening it in a server would; the
// model of the transactions before the first is made again from the seed.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "engine/qvEngine.h"
#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/EngineWorkload.h"

int main(int argc, char** argv)
{
  using namespace quill;
  using namespace quill::test::workload;
  if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "nocache")) {
    std::cerr << "usage: " << argv[0]
              << " <folder> <seed> <first transaction> <journal engine class> <report fd> [nocache]" << std::endl;
    return 1;
  }
  // The settings of the test programs.
  platform::SetSystemCodePage(1252);
  platform::SetSystemDefaultLCID(1033);
  InitializeEngine();
  qvSetGlobalMemoryStatusProc([](platform::TMemoryStatusEx& aStatus) {
    aStatus = test::FixedMemoryStatus();
    return true;
  });
  const fs::path folder = argv[1];
  const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  uint32_t number = uint32_t(std::strtoul(argv[3], nullptr, 10));
  const TqvJournalEngineClass* journalClass = TqvBaseJournalEngine::FindClass(platform::Utf8ToUtf16(argv[4]));
  const int reportFd = std::atoi(argv[5]);
  if (!journalClass || number == 0) {
    std::cerr << "bad arguments" << std::endl;
    return 1;
  }
  try {
    journalClass->Recover(platform::Utf8ToUtf16(folder.string()));
    TModel model = RandomModel(seed, number - 1);
    TWorkloadDatabase database(folder, argc == 7);
    for (;; ++number) {
      TTransaction transaction = RandomTransaction(seed, number, model);
      database.Run(transaction, *journalClass, number);
      model = Apply(model, transaction);
      uint8_t report[4];
      qvStoreUInt32(report, number);
      if (::write(reportFd, report, sizeof report) != ssize_t(sizeof report)) {
        std::cerr << "the report pipe is closed: " << errno << std::endl;
        return 2;
      }
    }
  } catch (const EqvBaseException& e) {
    std::cerr << "workload child: " << platform::Utf16ToUtf8(e.GetErrorMessage()) << " [" << e.GetErrorCode() << "]"
              << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "workload child: " << e.what() << std::endl;
  }
  return 2;
}
