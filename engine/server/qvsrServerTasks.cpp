/*
 * Runs long work on a thread of its own and keeps a status record that other threads can poll or
 * cancel meanwhile. The starter marks the record as threaded, creates the thread and waits for the
 * event that Execute signals first. The task then works in short steps under the session lock and
 * reports between records. Its last acts are to store the final numbers and to clear the running
 * mark. The numbers are guarded by the record's padlock, while the cancel request is an atomic
 * flag that the task tests when it reports progress.
 */
#include "engine/server/qvsrServerTasks.h"

#include <algorithm>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllConvertException.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "platform/Clock.h"
#include "platform/SyncObjs.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerTaskInfo, TqvAbstractTaskInfo)

QV_IMPLEMENT_CLASS_META(TqvServerTaskThread, TqvInitThread, TqvThreadClass, &TqvInitThread::GetExceptionClass)
QV_IMPLEMENT_CLASS(TqvServerDoNothingTaskInfo, TqvServerTaskInfo)
QV_IMPLEMENT_CLASS(TqvServerGetRecCountTaskInfo, TqvServerTaskInfo)

namespace {

// How long the starter waits for a task to begin.
constexpr uint32_t kTaskStartWaitMs = 2000;
// The most records a count handles inside one entry of the session lock.
constexpr uint32_t kCountStepRecords = 100;

}  // namespace

// ---------------------------------------------------------------------------
// TqvServerTaskThread

TqvServerTaskThread::TqvServerTaskThread(TqvServerTaskInfo* aTask)
    : TqvInitThread(platform::TThreadPriority(aTask->GetPriority())), fTask(aTask)
{
}

void TqvServerTaskThread::InitializeThread()
{
  fTask->Initialize();
}

void TqvServerTaskThread::RunThread()
{
  TimeoutStart(0);
  TqvTimeoutNesting nesting;
  TqvSimpleLock& lock = fTask->GetSession()->Lock();
  const uint32_t self = platform::GetCurrentThreadId();
  // The lock is given the task's cancel flag along with the thread id. The catch below swallows
  // what escapes Execute, so a failed run reaches the unregistration too.
  lock.RegisterTaskThread(self, fTask->CancelRequest());
  try {
    fTask->Execute();
  } catch (...) {
    // Execute reports its own failures; whatever still escapes ends the
    // task with its code rather than the thread.
    fTask->FinishRun(0, 0, qvConvertException(std::current_exception()));
    fTask->SetRunning(false);
  }
  lock.UnregisterTaskThread(self);
}

TqvErrorCode qvStartServerTask(TqvServerTaskInfo* aTask)
{
  // Marked before the thread exists, so that the record already counts as threaded when the task's
  // own code begins.
  aTask->BeginThreadStart();
  try {
    aTask->AttachThread(platform::Create<TqvServerTaskThread>(aTask));
  } catch (...) {
    // A failed creation, a failing Initialize included, takes the threaded mark back.
    aTask->AttachThread(nullptr);
    return qvConvertException(std::current_exception());
  }
  // The outcome of the wait is not looked at: a task that has not begun after two seconds still
  // counts as started, and 0 is returned.
  aTask->GetEvent().WaitFor(kTaskStartWaitMs);
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// TqvTaskSessionStep

TqvTaskSessionStep::TqvTaskSessionStep(TqvAbstractSession* aSession) : fSession(aSession)
{
  // If Enter raises, the object was never constructed and its destructor does not run, so there is
  // no Leave without an Enter.
  fSession->Lock().Enter();
}

TqvTaskSessionStep::~TqvTaskSessionStep()
{
  try {
    fSession->Lock().Leave();
  } catch (...) {
    // Only the owner leaves; nothing to undo.
  }
}

// ---------------------------------------------------------------------------
// TqvServerDoNothingTaskInfo

TqvServerDoNothingTaskInfo::TqvServerDoNothingTaskInfo(TqvAbstractSession* aSession, uint32_t aCount)
    : TqvServerTaskInfo(aSession, 3, aCount)
{
  // With aCount 250 the total and the done count are both 250, which gives 100 percent. With 0 the
  // percentage is not computed.
  FinishRun(aCount, int32_t(aCount), qvErrNone);
}

// ---------------------------------------------------------------------------
// TqvServerGetRecCountTaskInfo

TqvServerGetRecCountTaskInfo::TqvServerGetRecCountTaskInfo(TqvAbstractSession* aSession, int32_t aMode,
                                                           IqvRecordCountSource* aCursor, uint32_t aEstimate)
    : TqvServerTaskInfo(aSession, 3, aEstimate), fMode(aMode), fCursor(aCursor), fEstimate(aEstimate)
{
  platform::Assert(aCursor->GetCountTask() == nullptr);
  aCursor->SetCountTask(this);
}

TqvServerGetRecCountTaskInfo::~TqvServerGetRecCountTaskInfo() = default;

void TqvServerGetRecCountTaskInfo::BeforeDestruction()
{
  // The join comes first because the running count uses fCursor until its CountEnd has returned.
  TqvServerTaskInfo::BeforeDestruction();
  if (fCursor) {
    platform::Assert(fCursor->GetCountTask() == this);
    fCursor->SetCountTask(nullptr);
  }
}

void TqvServerGetRecCountTaskInfo::Execute()
{
  SetRunning(true);
  // Signalled after the running mark is set, so a starter woken by it finds the task running.
  GetEvent().SignalEvent();
  uint32_t count = 0;
  TqvErrorCode result = qvErrNone;
  bool begun = false;
  try {
    // An estimate of 5000 reports every 50 records. An estimate of 40 gives 0, which is raised to
    // 1, as the modulo below would otherwise divide by zero.
    const uint32_t reportEvery = std::max<uint32_t>(1, fEstimate / 100);
    {
      TqvTaskSessionStep step(GetSession());
      result = fCursor->CountBegin(fMode);
      // Set for a CountBegin that returned an error code too, so CountEnd follows either way. If
      // entering the step raised, it stays false and CountEnd is skipped.
      begun = true;
    }
    bool atEnd = result != qvErrNone;
    while (!atEnd) {
      // The step ends with each pass, which lets other callers of the session in. A table of 250
      // records takes three steps, the third one meeting the end after 50.
      TqvTaskSessionStep step(GetSession());
      for (uint32_t i = 0; i < kCountStepRecords; ++i) {
        const TqvErrorCode code = fCursor->CountNext();
        if (code != qvErrNone) {
          // Reaching the end is the normal finish and leaves the result at 0.
          if (code != qvErrEOF)
            result = code;
          atEnd = true;
          break;
        }
        ++count;
        if (count % reportEvery == 0 && UpdateProgress(count, int32_t(count), qvErrNone)) {
          result = qvErrUpdateAborted;
          atEnd = true;
          break;
        }
      }
    }
  } catch (...) {
    result = qvConvertException(std::current_exception());
  }
  if (begun) {
    try {
      TqvTaskSessionStep step(GetSession());
      fCursor->CountEnd();
    } catch (...) {
      // The lock failed or the task was cancelled while waiting for it: the
      // clone goes without it, as nobody else uses it.
      fCursor->CountEnd();
    }
  }
  // The final numbers are stored before the running mark is cleared. After a stop this call also
  // stores the last count, which UpdateProgress left out.
  FinishRun(count, int32_t(count), result);
  SetRunning(false);
}

// ---------------------------------------------------------------------------
// TqvServerTaskInfo

TqvServerTaskInfo::TqvServerTaskInfo(TqvAbstractSession* aSession, uint8_t aPriority, uint32_t aTotal)
    : TqvAbstractTaskInfo(aSession), fPriority(aPriority)
{
  fStatus.Total = aTotal;
  fStatus.StartTick = platform::GetTickCount64();
  fStatus.LastTick = fStatus.StartTick;
}

TqvServerTaskInfo::~TqvServerTaskInfo() = default;

void TqvServerTaskInfo::BeforeDestruction()
{
  if (HasThread()) {
    // Requested before the join, so that the task can stop at its next report instead of running
    // to its end.
    fCancelRequested.store(true, std::memory_order_release);
    JoinThread();
  }
  TqvAbstractTaskInfo::BeforeDestruction();
}

void TqvServerTaskInfo::EndForTeardown()
{
  // A task that declines the cancel is waited for until its work is complete.
  if (CancelAtTeardown())
    fCancelRequested.store(true, std::memory_order_release);
  JoinThread();
}

void TqvServerTaskInfo::BeginThreadStart()
{
  fThreaded.store(true, std::memory_order_release);
}

void TqvServerTaskInfo::AttachThread(platform::TThread* aThread)
{
  fThread.reset(aThread);
  if (!aThread)
    fThreaded.store(false, std::memory_order_release);
}

void TqvServerTaskInfo::JoinThread()
{
  // Freeing the thread object waits for its end.
  fThread.reset();
}

void TqvServerTaskInfo::Execute()
{
  // A task kind without an Execute of its own still signals the event, so its starter does not sit
  // out the full wait.
  SetRunning(true);
  fEvent.SignalEvent();
  FinishRun(0, 0, qvErrNotSupported);
  SetRunning(false);
}

TqvErrorCode TqvServerTaskInfo::GetStatus(bool& aFinished, TqvTaskStatus& aStatus)
{
  // The whole record is copied under the padlock, so the numbers and the finished mark belong to
  // the same moment.
  TqvPadlockGuard guard(fPadlock);
  aFinished = fStatus.Finished;
  aStatus = fStatus;
  return qvErrNone;
}

TqvErrorCode TqvServerTaskInfo::Cancel()
{
  TqvPadlockGuard guard(fPadlock);
  if (fCancelRequested.load(std::memory_order_acquire) || fStatus.Finished)
    return qvErrNone;
  fCancelRequested.store(true, std::memory_order_release);
  // A threaded task ends its own record once it notices the flag. Without a thread nobody else
  // would do so, and the record is closed here.
  if (HasThread())
    return qvErrNone;
  fStatus.ResultCode = qvErrUpdateAborted;
  fStatus.LastTick = platform::GetTickCount64();
  fStatus.Finished = true;
  return qvErrNone;
}

bool TqvServerTaskInfo::UpdateProgress(uint32_t aDone, int32_t aSecondCount, TqvErrorCode aResultCode)
{
  // Called before the padlock is entered. A cancel made by the observer is seen by the test that
  // follows.
  if (fProgressObserver)
    fProgressObserver(*this, aDone);
  TqvPadlockGuard guard(fPadlock);
  if (fCancelRequested.load(std::memory_order_acquire))
    return true;
  StoreProgress(aDone, aSecondCount, aResultCode);
  return false;
}

void TqvServerTaskInfo::StoreProgress(uint32_t aDone, int32_t aSecondCount, TqvErrorCode aResultCode)
{
  // The caller holds the padlock.
  fStatus.Done = aDone;
  fStatus.SecondCount = aSecondCount;
  fStatus.ResultCode = aResultCode;
  fStatus.LastTick = platform::GetTickCount64();
  // Large counts are scaled down first so that done * 100 stays in 32 bits.
  const uint32_t total = fStatus.Total;
  // Below 2 to the power of 24 the product is at most 1,677,721,500, which fits. A total of 0
  // leaves the percentage as it was.
  if (aDone < 16777216u) {
    if (total != 0)
      fStatus.Percent = uint8_t(aDone * 100u / total);
  } else if ((total >> 7) != 0) {
    // For 20,000,000 of 40,000,000 this is 156,250 * 100 / 312,500, or 50.
    fStatus.Percent = uint8_t((aDone >> 7) * 100u / (total >> 7));
  }
}

void TqvServerTaskInfo::SetFinished()
{
  TqvPadlockGuard guard(fPadlock);
  fStatus.Finished = true;
}

void TqvServerTaskInfo::FinishRun(uint32_t aDone, int32_t aSecondCount, TqvErrorCode aResultCode)
{
  // One padlock entry covers both the numbers and the mark, so no reader sees a finished task with
  // old numbers.
  TqvPadlockGuard guard(fPadlock);
  StoreProgress(aDone, aSecondCount, aResultCode);
  fStatus.Finished = true;
}

}  // namespace quill
