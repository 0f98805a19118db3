/*
 * Runs a thread class through its life: created suspended or running, started, waited for, ended
 * by request or by an exception, and freed by its owner or by itself. Work is passed in as a
 * function, and atomics carry what it saw back to the test. Later tests swap the sent-message
 * dispatcher and the tick source, which are shared by the process, and put the previous ones back.
 * The last test registers a pair of name and value converters and removes it again.
 */
#include "platform/Threads.h"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/IntegerConsts.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"

namespace quill::platform {
namespace Threads_test {
namespace {

// A thread whose work is a function; records the thread its end hook ran in.
class TFnThread : public TThread {
 public:
  TFnThread(bool aSuspended, std::function<void(TFnThread&)> aWork) : TThread(aSuspended), fWork(std::move(aWork)) {}
  using TThread::SetReturnValue;
  std::atomic<uint32_t> TerminatedIn{0};
  // Set by a test before the start; the flag must outlive the thread, because the destructor
  // writes to it. Null means nobody is watching.
  std::atomic<bool>* Destroyed = nullptr;
  ~TFnThread() override
  {
    if (Destroyed)
      Destroyed->store(true);
  }

 protected:
  void Execute() override { fWork(*this); }
  void DoTerminate() override
  {
    // Recorded before the base class runs its part, so the id is in place when an OnTerminate
    // handler is called from there.
    TerminatedIn = GetCurrentThreadId();
    TThread::DoTerminate();
  }

 private:
  std::function<void(TFnThread&)> fWork;
};

TEST(ThreadsTest, ASuspendedThreadRunsOnlyAfterStartAndEndsWithItsReturnValue)
{
  std::atomic<bool> ran{false};
  TFnThread* thread = Create<TFnThread>(true, [&](TFnThread& aSelf) {
    ran = true;
    aSelf.SetReturnValue(42);
  });
  // Gives a thread that started too early time to show itself. Until Start the id is 0.
  SleepMs(5);
  EXPECT_FALSE(ran);
  EXPECT_EQ(thread->ThreadID(), 0u);
  thread->Start();
  EXPECT_EQ(thread->WaitFor(), 42);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(thread->Finished());
  EXPECT_NE(thread->ThreadID(), GetCurrentThreadId());
  // The end hook ran on the worker itself, not on the thread that waited.
  EXPECT_EQ(thread->TerminatedIn.load(), thread->ThreadID());
  thread->Free();
}

TEST(ThreadsTest, FreeingARunningThreadTerminatesAndAwaitsIt)
{
  std::atomic<bool> sawTerminate{false};
  TFnThread* thread = Create<TFnThread>(false, [&](TFnThread& aSelf) {
    while (!aSelf.Terminated())
      SleepMs(1);
    sawTerminate = true;
  });
  // The work loops until Terminated is set, so Free must first request the end and then wait for
  // it. The captured flag is a local, and a thread still running after Free would write to a dead
  // variable.
  thread->Free();
  EXPECT_TRUE(sawTerminate);
}

TEST(ThreadsTest, AnExceptionOfExecuteIsKeptAndTheEndHookStillRuns)
{
  std::atomic<int> hooks{0};
  // Created suspended so that the handler is in place before the work can throw.
  TFnThread* thread = Create<TFnThread>(true, [](TFnThread&) { throw EConvertError(u"bad"); });
  thread->SetOnTerminate([&](TObject* aSender) {
    EXPECT_EQ(aSender, thread);
    ++hooks;
  });
  thread->Start();
  thread->WaitFor();
  ASSERT_TRUE(thread->FatalException());
  EXPECT_THROW(std::rethrow_exception(thread->FatalException()), EConvertError);
  // WaitFor returns after the hook has run, so the count is final here.
  EXPECT_EQ(hooks, 1);
  thread->Free();
}

TEST(ThreadsTest, AThreadThatFreesItselfIsGoneAfterItsEnd)
{
  std::atomic<bool> destroyed{false};
  TSemaphore ended(0, 1);
  TFnThread* thread = Create<TFnThread>(true, [](TFnThread&) {});
  thread->Destroyed = &destroyed;
  // From Start on the thread may delete itself at any moment, so the pointer is not used again;
  // the semaphore and the flag report instead.
  thread->SetFreeOnTerminate(true);
  thread->SetOnTerminate([&](TObject*) { ended.Release(); });
  thread->Start();
  ASSERT_EQ(ended.WaitFor(5000), TWaitResult::wrSignaled);
  // The hook releases the semaphore before the destructor runs, hence the bounded poll of up to
  // 500 rounds.
  for (int i = 0; i < 500 && !destroyed; ++i)
    SleepMs(1);
  EXPECT_TRUE(destroyed);
}

TEST(ThreadsTest, PrioritiesAreNiceValuesOfTheThread)
{
  EXPECT_EQ(ThreadPriorityValue(tpIdle), -15);
  EXPECT_EQ(ThreadPriorityValue(tpNormal), 0);
  EXPECT_EQ(ThreadPriorityValue(tpTimeCritical), 15);
  // Lowering a priority needs no right; the thread reports it as its nice value.
  std::atomic<int32_t> seen{99};
  TFnThread* thread = Create<TFnThread>(true, [&](TFnThread&) {
    int32_t value = 99;
    if (GetThreadPriorityValue(GetCurrentThreadId(), value))
      seen = value;
  });
  thread->SetPriority(tpLowest);
  thread->Start();
  thread->WaitFor();
  EXPECT_EQ(seen, -2);
  thread->Free();
}

TEST(ThreadsTest, TheMainThreadsWaitRunsTheDispatcherUntilTheSemaphoreIsReleased)
{
  // Static because the dispatcher lambda captures nothing and can reach the counter only that way.
  static std::atomic<int> dispatched{0};
  TSemaphore semaphore(0, 1);
  TSentMessageDispatcher previous = SetSentMessageDispatcher([] { ++dispatched; });
  std::thread releaser([&] {
    // The unit is released after three dispatches, so the wait can end only if it keeps calling
    // the dispatcher while it blocks.
    while (dispatched < 3)
      SleepMs(1);
    semaphore.Release();
  });
  WaitDispatchingSentMessages(semaphore);
  releaser.join();
  SetSentMessageDispatcher(previous);
  EXPECT_GE(dispatched, 3);
  // The wait took the unit it was waiting for; nothing is left over.
  EXPECT_EQ(semaphore.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(ClockTest, TheTickSourceCanBeReplacedAndRestored)
{
  // 2^33 does not fit in 32 bits, so a tick count narrowed on its way would show.
  static std::atomic<uint64_t> fake{uint64_t{1} << 33};
  uint64_t before = GetTickCount64();
  TTickSource previous = SetTickSource([] { return fake.load(); });
  EXPECT_EQ(GetTickCount64(), uint64_t{1} << 33);
  fake += 5;
  EXPECT_EQ(GetTickCount64(), (uint64_t{1} << 33) + 5);
  SetTickSource(previous);
  EXPECT_GE(GetTickCount64(), before);
}

TEST(IntegerConstsTest, NamesAndValuesRoundTripThroughTheRegisteredPair)
{
  // Static for the lambdas, which use the table without capturing it.
  static constexpr TIdentMapEntry kMap[] = {{-1, u"LOW"}, {0, u"NORMAL"}, {7, u"HIGH"}};
  RegisterIntegerConsts(u"TTestLevel", [](std::u16string_view aIdent, int32_t& aValue) {
    return IdentToInt(aIdent, aValue, kMap);
  }, [](int32_t aValue, std::u16string& aIdent) { return IntToIdent(aValue, aIdent, kMap); });
  // Type names are found without regard to case, and so are the identifiers, as "high" shows
  // below.
  TIdentToInt toInt = FindIdentToInt(u"ttestlevel");
  TIntToIdent toIdent = FindIntToIdent(u"TTestLevel");
  ASSERT_TRUE(toInt && toIdent);
  int32_t value = 0;
  EXPECT_TRUE(toInt(u"high", value));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(toInt(u"MEDIUM", value));
  std::u16string name;
  EXPECT_TRUE(toIdent(-1, name));
  EXPECT_EQ(name, u"LOW");
  EXPECT_FALSE(toIdent(3, name));
  UnregisterIntegerConsts(u"TTestLevel");
  EXPECT_EQ(FindIdentToInt(u"TTestLevel"), nullptr);
}

}  // namespace
}  // namespace Threads_test
}  // namespace quill::platform
