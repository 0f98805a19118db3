/*
 * Runs each TThread object in its own std::thread and maps engine priorities to nice values. Start
 * creates the thread behind a gate; ThreadProc then publishes the kernel id, applies the stored
 * priority, runs Execute and the end hook, marks the thread finished and may delete the object.
 * Other threads share the object through its atomics, while Join is the single place that reaps
 * the handle. Two process-wide atomic pointers hold the replaceable priority calls and the message
 * handler that runs during semaphore waits.
 */
#include "platform/Threads.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"

namespace quill::platform {

QV_IMPLEMENT_CLASS(TThread, TObject)

namespace {

// Indexed by the enum's ordinal, so the order must match TThreadPriority: tpIdle (0) gives -15,
// tpTimeCritical (6) gives 15.
constexpr int32_t kPriorityValues[] = {-15, -2, -1, 0, 1, 2, 15};
constexpr uint32_t kDispatchSliceMs = 10;

bool OSGetPriority(uint32_t aThreadId, int32_t& aPriority)
{
  // getpriority can return -1 as a real nice value, so only errno, cleared beforehand, tells a
  // failure from priority 1.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(aThreadId));
  if (nice == -1 && errno != 0)
    return false;
  aPriority = -nice;
  return true;
}

bool OSSetPriority(uint32_t aThreadId, int32_t aPriority)
{
  int nice = std::clamp(-aPriority, -20, 19);
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(aThreadId), nice) == 0;
}

constexpr TThreadPriorityAccess kOSPriorityAccess{&OSGetPriority, &OSSetPriority};
std::atomic<const TThreadPriorityAccess*> gPriorityAccess{&kOSPriorityAccess};
std::atomic<TSentMessageDispatcher> gDispatcher{nullptr};

}  // namespace

int32_t ThreadPriorityValue(TThreadPriority aPriority) noexcept
{
  return kPriorityValues[static_cast<size_t>(aPriority)];
}

bool GetThreadPriorityValue(uint32_t aThreadId, int32_t& aPriority) noexcept
{
  return gPriorityAccess.load(std::memory_order_acquire)->Get(aThreadId, aPriority);
}

bool SetThreadPriorityValue(uint32_t aThreadId, int32_t aPriority) noexcept
{
  return gPriorityAccess.load(std::memory_order_acquire)->Set(aThreadId, aPriority);
}

const TThreadPriorityAccess* SetThreadPriorityAccess(const TThreadPriorityAccess* aAccess) noexcept
{
  // Storing the system record in place of nullptr keeps the pointer non-null, so the two calls
  // above need no check. Only the pointer is kept: a record must outlive its installation.
  return gPriorityAccess.exchange(aAccess ? aAccess : &kOSPriorityAccess, std::memory_order_acq_rel);
}

TThread::TThread(bool aCreateSuspended) : fCreateSuspended(aCreateSuspended) {}

TThread::~TThread()
{
  // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
  // process, so the handle is let go.
  if (fThread.joinable() && fThread.get_id() == std::this_thread::get_id()) {
    // Freed at its own end (FreeOnTerminate).
    fThread.detach();
    return;
  }
  Terminate();
  Join();
}

void TThread::BeforeDestruction()
{
  // Execute may still use members of the derived class, so the wait has to end before any
  // destructor runs. The destructor's own Join then finds nothing left to join.
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) {
    Terminate();
    Join();
  }
  TObject::BeforeDestruction();
}

void TThread::AfterConstruction()
{
  TObject::AfterConstruction();
  if (!fCreateSuspended)
    Start();
}

void TThread::Start()
{
  // The exchange lets one caller through, even when several call Start at once. If the thread
  // cannot be created, the flag is reset and Start can be tried again.
  if (fStarted.exchange(true, std::memory_order_acq_rel))
    return;
  // The new thread waits for this lock: a thread that frees itself must not
  // end before its handle is stored.
  std::lock_guard<std::mutex> guard(fStartGate);
  try {
    fThread = std::thread(&TThread::ThreadProc, this);
  } catch (...) {
    fStarted.store(false, std::memory_order_release);
    throw;
  }
}

void TThread::ThreadProc(TThread* aThread)
{
  aThread->fStartGate.lock();
  aThread->fStartGate.unlock();
  const uint32_t id = GetCurrentThreadId();
  aThread->fThreadId.store(id, std::memory_order_release);
  // A priority set before the id was known has only been stored, so it is applied here.
  if (aThread->Priority() != tpNormal)
    SetThreadPriorityValue(id, ThreadPriorityValue(aThread->Priority()));
  try {
    aThread->Execute();
  } catch (...) {
    // An exception leaving a std::thread function would terminate the process; it is kept for
    // FatalException instead.
    aThread->fFatalException = std::current_exception();
  }
  try {
    aThread->DoTerminate();
  } catch (...) {
    // The end hook must not take the thread down.
  }
  // Read after the end hook, so the hook can still decide whether the object frees itself.
  const bool freeSelf = aThread->FreeOnTerminate();
  aThread->fFinished.store(true, std::memory_order_release);
  if (freeSelf)
    delete aThread;
}

void TThread::DoTerminate()
{
  if (fOnTerminate)
    fOnTerminate(this);
}

void TThread::Join()
{
  // Serializes callers: a second one blocks until the first has joined, then finds the handle no
  // longer joinable.
  std::lock_guard<std::mutex> guard(fJoinMutex);
  if (fThread.joinable())
    fThread.join();
}

int32_t TThread::WaitFor()
{
  Assert(!FreeOnTerminate() && fThread.get_id() != std::this_thread::get_id());
  Join();
  return fReturnValue;
}

void TThread::SetPriority(TThreadPriority aPriority)
{
  fPriority.store(aPriority, std::memory_order_release);
  // The kernel may reuse the id of an ended thread, so a finished one is left alone.
  if (uint32_t id = ThreadID(); id != 0 && !Finished())
    SetThreadPriorityValue(id, ThreadPriorityValue(aPriority));
}

TSentMessageDispatcher SetSentMessageDispatcher(TSentMessageDispatcher aDispatcher) noexcept
{
  return gDispatcher.exchange(aDispatcher, std::memory_order_acq_rel);
}

void WaitDispatchingSentMessages(TSemaphore& aSemaphore)
{
  for (;;) {
    // Loaded anew each round: once the handler is removed, the next round becomes a plain
    // unlimited wait.
    TSentMessageDispatcher dispatcher = gDispatcher.load(std::memory_order_acquire);
    if (!dispatcher) {
      aSemaphore.WaitFor(INFINITE);
      return;
    }
    if (aSemaphore.WaitFor(kDispatchSliceMs) == TWaitResult::wrSignaled)
      return;
    dispatcher();
  }
}

}  // namespace quill::platform
