// The child process of the commit kill test: commits in a loop in a folder
// of kill-test tables until it is killed (CrashTestSupport.h).
//   quill_storage_commit_child <folder> <journal engine class> <report fd>
#include <cstdlib>
#include <iostream>
#include <string>

#include "engine/qvEngine.h"
#include "engine/storage/qvseJournalEngine1x.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/CrashTestSupport.h"

int main(int argc, char** argv)
{
  using namespace quill;
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <folder> <journal engine class> <report fd>" << std::endl;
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
  test::TTestFormatRegistration format;
  const TqvJournalEngineClass* journalClass = TqvBaseJournalEngine::FindClass(platform::Utf8ToUtf16(argv[2]));
  if (!journalClass) {
    std::cerr << "unknown journal engine class " << argv[2] << std::endl;
    return 1;
  }
  test::crash::RunCommitLoop(argv[1], *journalClass, std::atoi(argv[3]));
}
