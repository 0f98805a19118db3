// Costs of the engine's locks: padlock lock/unlock, a read through the
// read/write portal (alone and with a second reading thread), and a push plus
// pop on the lock-free stack.
#include <benchmark/benchmark.h>

#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllSyncPortal.h"

namespace quill {
namespace {

void BM_PadlockLockUnlock(benchmark::State& state)
{
  TqvPadlock padlock(state.range(0) != 0);
  for (auto _ : state) {
    padlock.Lock();
    padlock.Unlock();
  }
}
BENCHMARK(BM_PadlockLockUnlock)->ArgName("spin")->Arg(0)->Arg(1);

TqvInternalReadWritePortal& SharedPortal()
{
  static TqvInternalReadWritePortal portal;
  return portal;
}

void BM_PortalRead(benchmark::State& state)
{
  TqvInternalReadWritePortal& portal = SharedPortal();
  for (auto _ : state) {
    portal.BeginRead();
    portal.EndRead();
  }
}
BENCHMARK(BM_PortalRead)->Threads(1)->Threads(2)->UseRealTime();

TqvThreadSafeStack& SharedStack()
{
  static TqvThreadSafeStack stack;
  return stack;
}

void BM_StackPushPop(benchmark::State& state)
{
  TqvThreadSafeStack& stack = SharedStack();
  int item = 0;
  for (auto _ : state) {
    stack.Push(&item);
    benchmark::DoNotOptimize(stack.Pop());
  }
}
BENCHMARK(BM_StackPushPop)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace quill
