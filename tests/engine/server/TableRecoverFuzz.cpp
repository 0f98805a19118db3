// Fuzz target of table recovery: the input is a whole table file (the seeds
// are the storage fuzz target's table files and tables written by the
// server, tools/MakeRecoverCorpus.cpp), which a server database recovers
// into "fuzz_Recovered" and "fuzz_Failed". Any damage must end in
// a result code; a crash, a sanitizer report, a task that never finishes,
// or a clean result that did not read every block fails the run. The
// recovered tables are walked afterwards, as they must be sound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>
#include <algorithm>

#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "tests/engine/storage/TableFuzzSupport.h"

namespace {

using namespace quill;

struct TRecoverWorld {
  fuzz::TFuzzFolder Folder{"recover"};
  TqvServerEngine* Engine = nullptr;
  TqvAbstractSession* Session = nullptr;
  TqvAbstractDatabase* Database = nullptr;

  TRecoverWorld()
  {
    Engine = platform::Create<TqvServerEngine>();
    Engine->SetMaxRAM(32);
    Engine->SetTempStoreSize(0);
    Engine->Open();
    if (Engine->SessionOpen(Session, u"Fuzz", u"", u"", 0) != 0 ||
        Session->DatabaseOpen(Database, u"Path", platform::Utf8ToUtf16(Folder.Path.string() + "/"), nullptr, 2, 1,
                              0) != 0)
      std::abort();
  }
};

// Every record of a recovered table, walked once; the walk must end.
void WalkRecovered(TqvServerFolder* aFolder, std::u16string_view aName)
{
  fuzz::Guarded([&] {
    auto* table = platform::Create<TqvServerRootTable>(aFolder, qvTableKindFiles, uint8_t(0), uint8_t(0), aName);
    platform::TStringList passwords;
    passwords.Add(u"Geheim");
    if (table->OpenFiles(passwords, 0, 0) != 0) {
      table->Free();
      return;
    }
    std::vector<uint8_t> record(size_t(std::max(table->GetRecordLength(), 1)) + 64);
    uint64_t steps = 0;
    for (TqvRefNr refNr = 0;;) {
      table->GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      if (++steps > 1000000)
        fuzz::WalkDidNotEnd("recovered records");
    }
    table->Free();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  static TRecoverWorld world;
  // Recovery is about damaged blocks, not short files (which the table
  // file target covers): the input is padded with zero blocks to 128 KiB,
  // so that a mutation that shortened it still leaves every block the
  // header counts.
  std::vector<uint8_t> file(aData, aData + aSize);
  file.resize(std::max<size_t>(file.size() + (4096 - file.size() % 4096) % 4096, 131072), 0);
  fuzz::WriteFile(world.Folder.Path / "fuzz.qv1", file.data(), file.size());
  TqvAbstractTaskInfo* task = nullptr;
  if (world.Database->TableRecover(u"fuzz", u"Geheim", task) != 0)
    return 0;
  bool finished = false;
  TqvTaskStatus status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    task->GetStatus(finished, status);
    if (finished)
      break;
    if (std::chrono::steady_clock::now() > deadline)
      fuzz::WalkDidNotEnd("recovery task");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  task->Free();
  if (status.ResultCode == 0 && status.Done != status.Total)
    std::abort();
  TqvServerFolder* folder = static_cast<TqvServerDatabase*>(world.Database)->GetFolder();
  WalkRecovered(folder, u"fuzz_Recovered");
  WalkRecovered(folder, u"fuzz_Failed");
  return 0;
}
