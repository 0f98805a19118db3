// The driver of the server-level fault campaigns: a workload (a few steps
// run through the server engine: a pack, a restructure, SQL statements, a
// recovery) is run once per fault, and what the folder holds afterwards is
// checked by the workload.
// - Crash campaign: a crash at an I/O operation of the workload (through
//   platform::TFileFaults), met in the three ways of the storage campaigns
//   (power loss, power loss tearing the latest unsynced write, killed
//   process); then the engine starts again over the folder.
// - I/O failures: each operation of a kind fails in turn (once): the step
//   answers success or an engine error, and the folder is usable after the
//   engine started again.
// - Allocation failures: each allocation of the calling thread fails in
//   turn (tests/engine/storage/index/AllocationCount.h), with the same
//   demands.
// A workload's check answers which state the folder holds: the one after
// the steps reported done, or after one more (its commit reached the disk
// before its answer did).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerFolder.h"
#include "platform/FileFaults.h"
#include "tests/engine/storage/StorageTestSupport.h"

namespace quill::test::campaign {

// How a run of a workload's steps ended: the steps reported done, and the
// answer and text of the step that failed (0 when every step was done).
struct TRunOutcome {
  int32_t Done = 0;
  TqvErrorCode Code = 0;
  std::string Message;
};

class TWorkload {
 public:
  virtual ~TWorkload() = default;
  virtual std::string Name() const = 0;
  virtual int32_t StepCount() const = 0;
  // Starts an engine over the folder in the workload's start state.
  virtual void Fresh() = 0;
  // Runs the steps in order until one fails. Under failing allocations
  // the test's own work between engine calls is done in an
  // TAllocationPause.
  virtual TRunOutcome Run() = 0;
  // The process is gone: the engine and everything it holds are freed (a
  // crash planned before lets nothing more reach the disk).
  virtual void Stop() = 0;
  // Starts the engine again over the folder and checks what it holds: the
  // state after aDone steps or, when aDone is below the step count, the
  // state after one more. Answers the number of steps the state is after;
  // -1 when it is neither (the test has failed then).
  virtual int32_t Check(const std::string& aWhere, int32_t aDone) = 0;
};

struct TPlan {
  // Every operation is a crash point, met three ways, and every I/O
  // operation and allocation fails in turn.
  bool Full = false;
  // The sampled run: every aStride-th operation and each of the last ones
  // is a crash point met as a power loss, every 3 * aStride-th also in the
  // other two ways; every
  // aFailStride-th operation of each kind and every aAllocationStride-th
  // allocation fails.
  int64_t Stride = 5;
  int64_t FailStride = 7;
  int64_t AllocationStride = 97;
};

struct TCounts {
  int64_t Operations = 0;
  int64_t States = 0;
  // States by the number of steps they are after.
  std::map<int32_t, int64_t> After;
  std::string Text() const;
};

// The point each campaign starts at: 1, or the value of the environment
// variable QUILL_CAMPAIGN_FROM (to go on from a point a run stopped at;
// the printed counts then cover the points from there on). The failing
// I/O campaign starts every kind of operation there.
int64_t FirstPoint();

// The I/O operations of a run without faults.
int64_t CountOperations(TWorkload& aWorkload, platform::TFileOpKind* aKind = nullptr);
// The allocations of the calling thread in a run without faults.
int64_t CountAllocations(TWorkload& aWorkload);

// Each runs until the test fails and prints its counts.
TCounts CrashCampaign(TWorkload& aWorkload, const TPlan& aPlan);
TCounts FailureCampaign(TWorkload& aWorkload, const TPlan& aPlan);
TCounts AllocationCampaign(TWorkload& aWorkload, const TPlan& aPlan);

// What a workload's answer may be under a fault: success, or an engine
// error (not the code of a foreign exception, 15521, unless the engine's
// checked cast raised it). Out of memory (9473) only with aNoMemory.
bool IsCleanAnswer(const TRunOutcome& aOutcome, bool aNoMemory);

// Allocations of the calling thread do not fail while it lives (the
// count of allocations goes on).
class TAllocationPause {
 public:
  TAllocationPause();
  ~TAllocationPause();
  TAllocationPause(const TAllocationPause&) = delete;
  TAllocationPause& operator=(const TAllocationPause&) = delete;

 private:
  bool fWasFailing;
};

// Everything a table holds, as text to compare: the dictionary as stored,
// every record (its RefNr and bytes, the bytes of its BLOBs), the keys of
// every index (bytes and RefNr, in index order), the token index keys of
// its full-text engine with their bit arrays, the auto-increment value,
// and the same for its nested tables. A table that does not open, or an
// index that refuses its walk, is described by its error code.
std::string TableImage(TqvServerFolder& aFolder, std::u16string_view aName);
// The names of the folder's files (journals of zero length left out) and
// the image of every table ("*.qv1"). With aLeftovers the working files a
// process that died, or a task whose commit failed half-way, may leave are
// left out, and counted there when there are any: the target table of a
// pack or restructure ("_PACK...", "_REST..."; kept for the folder's
// recovery after a failed commit, and the next task takes the next free
// name) and the private files of a BLOB cache
// ("QuillDB_BlobCache_<process>_<n>.tmp").
std::string FolderImage(TqvServerFolder& aFolder, const std::filesystem::path& aDir,
                        int64_t* aLeftovers = nullptr);
// Where two images differ first: the line of each.
std::string ImageDifference(const std::string& aActual, const std::string& aExpected);

}  // namespace quill::test::campaign
