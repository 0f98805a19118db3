// Server tasks: the task thread and its start, cancellation that only
// requests, joins at teardown, the session lock shared step by step with a
// task thread, and the record-count task over an in-memory count source.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "platform/SyncObjs.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {
namespace qvsrServerTasks_test {
namespace {

using namespace std::chrono_literals;

// Runs the call and gives the code of the EqvBaseException it throws, or 0 when it returns
// normally. The lock tests also use it inside std::thread bodies, where an exception that left the
// thread function would end the whole process.
TqvErrorCode CodeOf(const std::function<void()>& aCall)
{
  try {
    aCall();
  } catch (const EqvBaseException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

// A task of aSteps steps, each inside the session lock for aStepMs; a
// progress report after every step. Records the thread it ran on and
// whether it ever ran with a deadline.
class TStepTask : public TqvServerTaskInfo {
 public:
  TStepTask(TqvAbstractSession* aSession, uint32_t aSteps, uint32_t aStepMs, bool aCancelAtTeardown = false)
      : TqvServerTaskInfo(aSession, 3, aSteps), fSteps(aSteps), fStepMs(aStepMs), fCancelAtTeardown(aCancelAtTeardown)
  {
  }
  void Execute() override
  {
    // Thread and HadDeadline are stored before the event is signalled, so whoever waits on the
    // event finds them already set.
    SetRunning(true);
    Thread = platform::GetCurrentThreadId();
    HadDeadline = TimeoutDeadline() != qvNoDeadline;
    GetEvent().SignalEvent();
    TqvErrorCode result = 0;
    uint32_t done = 0;
    try {
      while (done < fSteps) {
        // With the gate closed the loop neither takes the session lock nor calls UpdateProgress,
        // so a cancel goes unnoticed and the run cannot end until a test opens the gate.
        if (!Gate.load())
          std::this_thread::sleep_for(1ms);
        else {
          // The step lives only for this block. Its lock is given up at the end of each pass,
          // which is what lets the session's own thread in between two steps. UpdateProgress is
          // still called inside it.
          TqvTaskSessionStep step(GetSession());
          std::this_thread::sleep_for(std::chrono::milliseconds(fStepMs));
          ++done;
          // A true answer means stop. The step just made is already counted in done, so a
          // cancelled run reports it too.
          if (UpdateProgress(done, int32_t(done), 0)) {
            result = qvErrUpdateAborted;
            break;
          }
        }
      }
    } catch (const EqvBaseException& e) {
      // A step that throws ends the run with the exception's code, so the cancelled or failed run
      // still reaches FinishRun below.
      result = e.GetErrorCode();
    }
    // Stored before FinishRun, so a test that has seen the task finished can compare Steps with
    // the reported Done.
    Steps = done;
    FinishRun(done, int32_t(done), result);
    // Written only after FinishRun, so a finished status does not yet promise this value. The
    // tests read it after Free, of the task or of the session, has returned.
    if (StepsOut)
      *StepsOut = done;
    SetRunning(false);
  }
  // Decides what EndForTeardown does with a running task: false lets it run to its last step, true
  // cancels it.
  bool CancelAtTeardown() const override { return fCancelAtTeardown; }

  std::atomic<bool> Gate{true};
  std::atomic<uint32_t> Thread{0};
  // Starts as true, so a test that finds false knows that Execute ran and saw no deadline.
  std::atomic<bool> HadDeadline{true};
  std::atomic<uint32_t> Steps{0};
  // Set at the end of the run; outlives the task.
  std::atomic<uint32_t>* StepsOut = nullptr;

 private:
  uint32_t fSteps;
  uint32_t fStepMs;
  bool fCancelAtTeardown;
};

TqvTaskStatus StatusOf(TqvServerTaskInfo* aTask, bool& aFinished)
{
  TqvTaskStatus status;
  EXPECT_EQ(aTask->GetStatus(aFinished, status), 0);
  return status;
}

// Polls up to 5000 times with a sleep of 1 ms, so a hanging task fails the test after some seconds
// instead of blocking it. The ASSERT leaves only this helper; the calling test goes on.
void WaitFinished(TqvServerTaskInfo* aTask)
{
  bool finished = false;
  for (int i = 0; i < 5000 && !finished; ++i) {
    StatusOf(aTask, finished);
    if (!finished)
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(finished);
}

class ServerTasksTest : public ServerFolderTest {
 protected:
  void SetUp() override
  {
    ServerFolderTest::SetUp();
    TqvAbstractSession* session = nullptr;
    ASSERT_EQ(fEngine->SessionOpen(session, u"Anna", u"", u"", 0), 0);
    fSession = static_cast<TqvServerSession*>(session);
  }
  void TearDown() override
  {
    // Null when a test has already freed the session itself. The session has to go before the base
    // class takes down the engine it was opened on.
    if (fSession)
      fSession->Free();
    ServerFolderTest::TearDown();
  }

  TqvServerSession* fSession = nullptr;
};

TEST_F(ServerTasksTest, ATaskRunsOnItsOwnThreadWithoutDeadlineAndReportsItsResult)
{
  auto* task = platform::Create<TStepTask>(fSession, 3u, 1u);
  // Gives the test's thread a deadline of 50 ms before the start, to show that the task's thread
  // does not take it over.
  TimeoutStart(50);
  ASSERT_EQ(qvStartServerTask(task), 0);
  EXPECT_TRUE(task->HasThread());
  WaitFinished(task);
  bool finished = false;
  const TqvTaskStatus status = StatusOf(task, finished);
  EXPECT_EQ(status.ResultCode, 0);
  EXPECT_EQ(status.Done, 3u);
  EXPECT_EQ(status.Percent, 100);
  EXPECT_NE(task->Thread.load(), platform::GetCurrentThreadId());
  EXPECT_FALSE(task->HadDeadline.load());
  // A cancel after the end changes nothing.
  EXPECT_EQ(task->Cancel(), 0);
  EXPECT_EQ(StatusOf(task, finished).ResultCode, 0);
  task->Free();
}

TEST_F(ServerTasksTest, CancelOnlyRequestsWhileTheThreadRunsAndTheThreadReportsTheEnd)
{
  auto* task = platform::Create<TStepTask>(fSession, 1000u, 0u);
  // Closed before the start, so the cancel below surely arrives while the run is still going.
  task->Gate = false;
  ASSERT_EQ(qvStartServerTask(task), 0);
  ASSERT_EQ(task->Cancel(), 0);
  // Preset to the opposite of what is expected, so the false checked below must come from
  // GetStatus.
  bool finished = true;
  StatusOf(task, finished);
  EXPECT_FALSE(finished) << "only the thread finishes a task it runs";
  EXPECT_TRUE(task->IsCancelRequested());
  task->Gate = true;
  WaitFinished(task);
  const TqvTaskStatus status = StatusOf(task, finished);
  EXPECT_EQ(status.ResultCode, qvErrUpdateAborted);
  // The number of steps made before the stop is left open, so the report is compared with the
  // task's own count and not with a fixed number.
  EXPECT_EQ(status.Done, task->Steps.load()) << "the run's last report is kept after the cancel";
  task->Free();
}

TEST_F(ServerTasksTest, FreeingARunningTaskCancelsAndReturnsOnlyAfterItsThreadEnded)
{
  auto* task = platform::Create<TStepTask>(fSession, 100000u, 1u);
  // The start value would fail the check below. Passing it therefore proves both that the thread
  // wrote its count before Free returned and that the run was cut short: 100000 steps of 1 ms
  // would need at least 100 seconds.
  std::atomic<uint32_t> steps{UINT32_MAX};
  task->StepsOut = &steps;
  ASSERT_EQ(qvStartServerTask(task), 0);
  std::this_thread::sleep_for(5ms);
  task->Free();
  EXPECT_LT(steps.load(), 100000u) << "the run ended, cancelled, before Free returned";
  // The lock is free again and no task thread is registered.
  EXPECT_EQ(fSession->Lock().OwnerThread(), 0u);
  EXPECT_FALSE(fSession->Lock().IsTaskThread(0));
  EXPECT_EQ(fSession->Lock().WaitingCount(), 0);
}

TEST_F(ServerTasksTest, SessionTeardownLetsAPackLikeTaskFinishAndCancelsACount)
{
  auto* runToEnd = platform::Create<TStepTask>(fSession, 40u, 1u, false);
  auto* cancelled = platform::Create<TStepTask>(fSession, 100000u, 1u, true);
  ASSERT_EQ(qvStartServerTask(runToEnd), 0);
  ASSERT_EQ(qvStartServerTask(cancelled), 0);
  // The teardown hook of each task, as the session's teardown calls it.
  runToEnd->EndForTeardown();
  cancelled->EndForTeardown();
  EXPECT_EQ(runToEnd->Steps.load(), 40u) << "ran to its end";
  EXPECT_LT(cancelled->Steps.load(), 100000u);
  bool finished = false;
  EXPECT_EQ(StatusOf(runToEnd, finished).ResultCode, 0);
  EXPECT_EQ(StatusOf(cancelled, finished).ResultCode, qvErrUpdateAborted);
  // The session's own teardown (and so the engine's stop) waits for a
  // task still running, which ends its run unhindered.
  auto* late = platform::Create<TStepTask>(fSession, 30u, 1u, false);
  // Kept outside the task, because the task may no longer be touched after the session is freed.
  std::atomic<uint32_t> lateSteps{0};
  late->StepsOut = &lateSteps;
  ASSERT_EQ(qvStartServerTask(late), 0);
  fSession->Free();
  // Keeps TearDown from freeing the session a second time.
  fSession = nullptr;
  EXPECT_EQ(lateSteps.load(), 30u);
}

TEST_F(ServerTasksTest, ATaskWithoutThreadIsFinishedByCancelAtOnce)
{
  auto* task = platform::Create<TStepTask>(fSession, 5u, 0u);
  // The task was never started, so no thread could report its end; Cancel itself has to set the
  // result and the finished state.
  ASSERT_EQ(task->Cancel(), 0);
  bool finished = false;
  EXPECT_EQ(StatusOf(task, finished).ResultCode, qvErrUpdateAborted);
  EXPECT_TRUE(finished);
  task->Free();
}

// The session's own thread works in the session non-stop while a task
// takes the lock step by step: neither side is refused.
TEST_F(ServerTasksTest, TheSessionsThreadAndATaskThreadShareTheLockStepByStep)
{
  auto* task = platform::Create<TStepTask>(fSession, 100u, 1u);
  ASSERT_EQ(qvStartServerTask(task), 0);
  int entries = 0;
  TqvErrorCode refused = 0;
  bool finished = false;
  while (!finished) {
    // Renewed on each pass, so every Enter has its own 2000 ms. One deadline for the whole loop
    // would run down, and Enter refuses a caller with too little time left.
    TimeoutStart(2000);
    refused = CodeOf([&] {
      fSession->Lock().Enter();
      std::this_thread::sleep_for(100us);
      fSession->Lock().Leave();
    });
    if (refused != 0)
      break;
    ++entries;
    StatusOf(task, finished);
  }
  EXPECT_EQ(refused, 0);
  EXPECT_GT(entries, 0);
  WaitFinished(task);
  EXPECT_EQ(StatusOf(task, finished).ResultCode, 0);
  EXPECT_EQ(task->Steps.load(), 100u);
  task->Free();
}

// The phases order the two threads: at 1 the task thread holds the lock, at 2 the test's thread
// holds it and the task thread may try again. Waiting is allowed here when the holder or the
// caller is a registered task thread.
TEST_F(ServerTasksTest, LockRulesAroundATaskThread)
{
  TqvSimpleLock& lock = fSession->Lock();
  std::atomic<bool> cancel{false};
  std::atomic<int> phase{0};
  // -1 means that Enter has not returned yet, which keeps a waiting thread apart from one that got
  // the lock with 0.
  std::atomic<TqvErrorCode> taskCode{-1};
  std::atomic<bool> refused{false};
  // A task thread that holds the lock until the caller below was refused
  // once and then queues for it again (10 s at most, should it never).
  std::thread taskThread([&] {
    lock.RegisterTaskThread(platform::GetCurrentThreadId(), &cancel);
    TimeoutStart(0);
    lock.Enter();
    phase = 1;
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    // Both conditions are needed. After the refusal alone, the lock could be released before the
    // second Enter has queued, and that call would find it free instead of waiting.
    while (!(refused.load() && lock.WaitingCount() > 0) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(1ms);
    lock.Leave();
    while (phase.load() < 2)
      std::this_thread::sleep_for(1ms);
    // Meets the lock held by another thread: waits until cancelled.
    taskCode = CodeOf([&] { lock.Enter(); });
    lock.UnregisterTaskThread(platform::GetCurrentThreadId());
  });
  while (phase.load() < 1)
    std::this_thread::sleep_for(1ms);
  // Too little time left for the step: 8455; enough: the caller waits.
  TimeoutStart(20);
  EXPECT_EQ(CodeOf([&] { lock.Enter(); }), qvErrReEntered);
  refused = true;
  TimeoutStart(5000);
  ASSERT_EQ(CodeOf([&] { lock.Enter(); }), 0);
  // A thread that is not a task thread is refused at once.
  std::atomic<TqvErrorCode> otherCode{-1};
  // Has the same 5000 ms as the call that just waited with success, so the refusal cannot come
  // from the time left. The lock now belongs to the test's thread, and neither side is registered
  // as a task thread.
  std::thread other([&] {
    TimeoutStart(5000);
    otherCode = CodeOf([&] { lock.Enter(); });
  });
  other.join();
  EXPECT_EQ(otherCode.load(), qvErrReEntered);
  phase = 2;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(taskCode.load(), -1) << "the task thread waits for the lock";
  // Set while the test's thread still holds the lock, so only the cancel can end the wait. Leave
  // comes after the join for the same reason.
  cancel = true;
  taskThread.join();
  EXPECT_EQ(taskCode.load(), qvErrUpdateAborted);
  lock.Leave();
  EXPECT_EQ(lock.WaitingCount(), 0);
}

// An in-memory cursor for the count: aRecords records, then 8706 or a
// failure code.
class TCountSource : public IqvRecordCountSource {
 public:
  TqvErrorCode CountBegin(int32_t aMode) override
  {
    Mode = aMode;
    fPos = 0;
    ++Begun;
    return BeginCode;
  }
  TqvErrorCode CountNext() override
  {
    if (Delay.count() != 0)
      std::this_thread::sleep_for(Delay);
    // With Records at 250, the first 250 calls answer 0 and the next one answers EndCode. An
    // EndCode other than qvErrEOF plays a read failure after the last good record.
    if (fPos >= Records)
      return EndCode;
    ++fPos;
    return 0;
  }
  void CountEnd() noexcept override { ++Ended; }
  TqvServerGetRecCountTaskInfo* GetCountTask() const override { return fTask; }
  void SetCountTask(TqvServerGetRecCountTaskInfo* aTask) override { fTask = aTask; }

  uint32_t Records = 0;
  TqvErrorCode BeginCode = 0;
  TqvErrorCode EndCode = qvErrEOF;
  std::chrono::microseconds Delay{0};
  int32_t Mode = -1;
  int Begun = 0;
  int Ended = 0;

 private:
  uint32_t fPos = 0;
  // Link back to the task counting this source. The tests expect it to be set once the task is
  // created and null again after the task is freed.
  TqvServerGetRecCountTaskInfo* fTask = nullptr;
};

TEST_F(ServerTasksTest, TheRecordCountTaskCountsEveryRecord)
{
  struct TCase {
    uint32_t Records;
    TqvErrorCode BeginCode, EndCode;
    uint32_t Done;
    TqvErrorCode Result;
  };
  // The end of the records counts as success, so qvErrEOF becomes result 0. A failure after 250
  // records keeps Done at 250 beside its code, while a failing CountBegin leaves Done at 0
  // although 10 records are there.
  const TCase cases[] = {
      {0, 0, qvErrEOF, 0, 0},          {1, 0, qvErrEOF, 1, 0},       {12345, 0, qvErrEOF, 12345, 0},
      {250, 0, qvErrFileCorrupt, 250, qvErrFileCorrupt}, {10, qvErrNoSuchIndex, qvErrEOF, 0, qvErrNoSuchIndex},
  };
  for (const TCase& c : cases) {
    TCountSource source;
    source.Records = c.Records;
    source.BeginCode = c.BeginCode;
    source.EndCode = c.EndCode;
    auto* task = platform::Create<TqvServerGetRecCountTaskInfo>(fSession, 3, &source, 1000u);
    EXPECT_EQ(source.GetCountTask(), task);
    ASSERT_EQ(qvStartServerTask(task), 0);
    WaitFinished(task);
    bool finished = false;
    const TqvTaskStatus status = StatusOf(task, finished);
    EXPECT_EQ(status.Done, c.Done) << c.Records;
    EXPECT_EQ(status.ResultCode, c.Result) << c.Records;
    EXPECT_EQ(source.Mode, 3);
    // Holds for the failing CountBegin too: CountEnd is called once in each case, and before the
    // task shows as finished.
    EXPECT_EQ(source.Ended, 1) << "the clone is freed";
    task->Free();
    EXPECT_EQ(source.GetCountTask(), nullptr);
  }
}

TEST_F(ServerTasksTest, ACancelledCountStopsAndTeardownCancelsIt)
{
  TCountSource source;
  source.Records = 1000000;
  // A million records at 20 microseconds or more each take at least 20 seconds, so the cancel
  // after 20 ms meets a count still under way.
  source.Delay = 20us;
  auto* task = platform::Create<TqvServerGetRecCountTaskInfo>(fSession, 0, &source, 1000u);
  ASSERT_EQ(qvStartServerTask(task), 0);
  std::this_thread::sleep_for(20ms);
  task->Cancel();
  WaitFinished(task);
  bool finished = false;
  TqvTaskStatus status = StatusOf(task, finished);
  EXPECT_EQ(status.ResultCode, qvErrUpdateAborted);
  EXPECT_LT(status.Done, 1000000u);
  task->Free();

  TCountSource second;
  second.Records = 1000000;
  second.Delay = 20us;
  auto* running = platform::Create<TqvServerGetRecCountTaskInfo>(fSession, 0, &second, 1000u);
  ASSERT_EQ(qvStartServerTask(running), 0);
  // No Cancel comes first: the teardown hook alone must stop the count and wait for its thread, as
  // the status is read directly afterwards.
  running->EndForTeardown();
  status = StatusOf(running, finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.ResultCode, qvErrUpdateAborted);
  EXPECT_EQ(second.Ended, 1);
  running->Free();
}

TEST_F(ServerTasksTest, TheDoNothingTaskIsFinishedFromTheStart)
{
  // Never handed to qvStartServerTask. The 77 given here comes back as Done, with the task already
  // finished.
  auto* task = platform::Create<TqvServerDoNothingTaskInfo>(fSession, 77u);
  bool finished = false;
  const TqvTaskStatus status = StatusOf(task, finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.Done, 77u);
  EXPECT_EQ(status.ResultCode, 0);
  task->Free();
}

}  // namespace
}  // namespace qvsrServerTasks_test
}  // namespace quill::test
