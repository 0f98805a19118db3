// Costs on the path of every server operation: entering the session lock
// again (re-entry) and for the first time, a time-out check inside a record
// loop, and an uncontended record lock taken and dropped.
#include <benchmark/benchmark.h>

#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/server/qvsrTableLockContainer.h"
#include "engine/server/qvsrTimeoutHandling.h"

namespace quill {
namespace {

void BM_SessionLockReEntry(benchmark::State& state)
{
  TqvSimpleLock lock(nullptr);
  TimeoutStart(0);
  lock.Enter();
  for (auto _ : state) {
    lock.Enter();
    lock.Leave();
  }
  lock.Leave();
}
BENCHMARK(BM_SessionLockReEntry);

void BM_SessionLockFirstEntry(benchmark::State& state)
{
  TqvSimpleLock lock(nullptr);
  TimeoutStart(0);
  for (auto _ : state) {
    lock.Enter();
    lock.Leave();
  }
}
BENCHMARK(BM_SessionLockFirstEntry);

void BM_TimeoutCheck(benchmark::State& state)
{
  TimeoutStart(state.range(0) != 0 ? 3600000 : 0);
  for (auto _ : state)
    TimeoutCheck();
  TimeoutStart(0);
}
BENCHMARK(BM_TimeoutCheck)->ArgName("deadline")->Arg(0)->Arg(1);

void BM_RecordLockAcquireRelease(benchmark::State& state)
{
  // Other cursors' record locks around the one taken, as on a busy table.
  TqvTableLockContainer container;
  auto* cursor = platform::Create<TqvExtendableServerObject>(nullptr);
  auto* other = platform::Create<TqvExtendableServerObject>(nullptr);
  for (TqvRefNr refNr = 0; refNr < state.range(0); ++refNr)
    container.AcquireRecordLock(nullptr, other, nullptr, true, 2 * refNr);
  TqvRefNr refNr = state.range(0) | 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(container.AcquireRecordLock(nullptr, cursor, nullptr, false, refNr));
    container.ReleaseRecordLock(cursor, nullptr, refNr);
  }
  container.ReleaseAllLocks(other);
  cursor->Free();
  other->Free();
}
BENCHMARK(BM_RecordLockAcquireRelease)->ArgName("locked")->Arg(0)->Arg(1000);

}  // namespace
}  // namespace quill
