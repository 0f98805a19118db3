// Threads of the platform: a thread object whose Execute runs in a new
// operating-system thread (std::thread), with a terminated flag, an end hook
// that runs in the ending thread, waiting for the end, freeing itself at its
// end, and a priority; thread priorities as nice values; and the hook by
// which the application's main thread handles messages sent to it while it
// waits for another thread.
//
// Priorities use the scale of the engine's thread priorities: -15 idle,
// -2 lowest, -1 below normal, 0 normal, 1 above normal, 2 highest, 15 time
// critical. On Linux each thread has its own nice value; priority p is nice
// -p (limited to -20..19). Raising a priority above normal needs the right to
// lower nice values; without it the priority stays as it was and the call
// answers false.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Objects.h"

namespace quill::platform {

class TSemaphore;

enum class TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };
using enum TThreadPriority;

// The value of a priority on the scale above.
int32_t ThreadPriorityValue(TThreadPriority aPriority) noexcept;

// A thread's priority by its kernel id (GetCurrentThreadId); false (errno
// set) when the thread cannot be reached or the right is missing.
bool GetThreadPriorityValue(uint32_t aThreadId, int32_t& aPriority) noexcept;
bool SetThreadPriorityValue(uint32_t aThreadId, int32_t aPriority) noexcept;

// The two calls above go through this record; tests replace it to watch
// priority changes without the right to raise priorities. nullptr restores
// the operating system's calls. Returns the record installed before.
struct TThreadPriorityAccess {
  bool (*Get)(uint32_t aThreadId, int32_t& aPriority);
  bool (*Set)(uint32_t aThreadId, int32_t aPriority);
};
const TThreadPriorityAccess* SetThreadPriorityAccess(const TThreadPriorityAccess* aAccess) noexcept;

using TThreadNotifyEvent = std::function<void(TObject* aSender)>;

// A thread. Make it with Create<T>(...): AfterConstruction starts it unless
// it was created suspended (Start starts it later), so Execute never runs
// before the object is complete. Free it with Free(): a thread that still
// runs is asked to end (Terminate) and awaited while the object is whole
// (BeforeDestruction). A thread
// with FreeOnTerminate deletes itself when Execute has ended; nobody else
// frees it or waits for it.
class TThread : public TObject {
  QV_CLASS(TThread)
 public:
  explicit TThread(bool aCreateSuspended);
  ~TThread() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;

  // Starts a thread created suspended; nothing when it has started.
  void Start();
  // Sets the terminated flag, which Execute reads to end early.
  void Terminate() noexcept { fTerminated.store(true, std::memory_order_release); }
  bool Terminated() const noexcept { return fTerminated.load(std::memory_order_acquire); }
  // Execute and the end hook have run.
  bool Finished() const noexcept { return fFinished.load(std::memory_order_acquire); }
  // Waits until the thread has ended and answers its return value; a
  // thread that was never started answers at once.
  int32_t WaitFor();
  // The kernel id; 0 until the thread runs.
  uint32_t ThreadID() const noexcept { return fThreadId.load(std::memory_order_acquire); }

  TThreadPriority Priority() const noexcept { return fPriority.load(std::memory_order_acquire); }
  // Kept, and applied to the running thread (or when it starts).
  void SetPriority(TThreadPriority aPriority);
  bool FreeOnTerminate() const noexcept { return fFreeOnTerminate.load(std::memory_order_acquire); }
  void SetFreeOnTerminate(bool aValue) noexcept { fFreeOnTerminate.store(aValue, std::memory_order_release); }
  // Called in the ending thread after Execute (DoTerminate); set it before
  // the thread starts.
  void SetOnTerminate(TThreadNotifyEvent aEvent) { fOnTerminate = std::move(aEvent); }
  // The exception that ended Execute, nullptr when it ended normally.
  std::exception_ptr FatalException() const { return fFatalException; }
  int32_t ReturnValue() const noexcept { return fReturnValue; }

 protected:
  // The thread's work.
  virtual void Execute() = 0;
  // Runs in the ending thread after Execute: calls OnTerminate when set.
  virtual void DoTerminate();
  void SetReturnValue(int32_t aValue) noexcept { fReturnValue = aValue; }

 private:
  static void ThreadProc(TThread* aThread);
  void Join();

  std::thread fThread;
  std::mutex fJoinMutex;
  // Held while the new thread's handle is stored; the thread passes it
  // before it runs.
  std::mutex fStartGate;
  const bool fCreateSuspended;
  std::atomic<bool> fStarted{false};
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::atomic<bool> fFreeOnTerminate{false};
  std::atomic<uint32_t> fThreadId{0};
  std::atomic<TThreadPriority> fPriority{tpNormal};
  TThreadNotifyEvent fOnTerminate;
  std::exception_ptr fFatalException;
  int32_t fReturnValue = 0;
};

// The application's handler of messages sent to the main thread; none by
// default. Returns the handler installed before.
using TSentMessageDispatcher = void (*)();
TSentMessageDispatcher SetSentMessageDispatcher(TSentMessageDispatcher aDispatcher) noexcept;

// Takes a unit of aSemaphore, waiting without limit. While a dispatcher is
// installed, the wait wakes every 10 ms and runs it, so that a thread which
// sends a message to the waiting (main) thread and waits for the answer
// cannot deadlock with it.
void WaitDispatchingSentMessages(TSemaphore& aSemaphore);

}  // namespace quill::platform
