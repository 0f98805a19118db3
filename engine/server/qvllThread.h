// The engine's own threads. TqvThread gives a thread a name, runs its work
// (Run) so that an exception of the platform's family goes to
// HandleException instead of ending the thread abnormally, and calls its end
// hook (OnTerminate) directly in the ending thread. TqvInitThread adds a
// start-up handshake: its creation returns only after the new thread has run
// InitializeThread, and an exception raised there is raised again in the
// creating thread (the very exception, carried as std::exception_ptr), so
// the creation fails; RunThread and FinalizeThread then never run.
//
// While the process's main thread waits for the handshake it runs the
// platform's sent-message dispatcher (platform/Threads.h), so a start-up
// that waits for the main thread cannot deadlock with it.
//
// Threads are made with platform::Create<T>(...) and freed with Free(), or
// free themselves at their end (FreeOnTerminate).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "engine/foundation/qvllException.h"
#include "platform/IntegerConsts.h"
#include "platform/Threads.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvThread, EqvBaseException)
QV_DECLARE_EXCEPTION(EqvInitThread, EqvThread)

// Thread priorities on the platform's scale, with the names under which
// component settings stream them (registered with the platform's integer
// identifiers as "TqvThreadPriority").
using TqvThreadPriority = int32_t;
inline constexpr char16_t qvThreadPriorityTypeName[] = u"TqvThreadPriority";
inline constexpr platform::TIdentMapEntry qvThreadPriorityNames[] = {
    {-15, u"IDLE"}, {-2, u"LOWEST"}, {-1, u"BELOW_NORMAL"}, {0, u"NORMAL"},
    {1, u"ABOVE_NORMAL"}, {2, u"HIGHEST"}, {15, u"TIME_CRITICAL"},
};

// Class record of the engine's threads: the exception class they raise.
struct TqvThreadClass : platform::TClass {
  const platform::TExceptionClass& (*GetExceptionClass)();
};

class TqvThread : public platform::TThread {
  QV_CLASS_META(TqvThread, TqvThreadClass)
 public:
  // aName empty: the class name.
  TqvThread(bool aCreateSuspended, platform::TThreadPriority aPriority, std::u16string aName = {});
  void AfterConstruction() override;

  static const platform::TExceptionClass& GetExceptionClass();
  const std::u16string& GetName() const noexcept { return fName; }

 protected:
  // Run; an exception of the platform's family goes to HandleException,
  // any other ends the thread (FatalException).
  void Execute() override;
  // The thread's work; nothing here.
  virtual void Run() {}
  virtual void HandleException(const std::exception_ptr& aException) {}

 private:
  std::u16string fName;
};

class TqvInitThread : public TqvThread {
  QV_CLASS_META(TqvInitThread, TqvThreadClass)
 public:
  explicit TqvInitThread(platform::TThreadPriority aPriority, std::u16string aName = {});
  ~TqvInitThread() override;
  // Starts the thread and waits until it has initialised; raises the
  // exception of a failed initialisation once the thread has ended.
  void AfterConstruction() override;

  static const platform::TExceptionClass& GetExceptionClass();

 protected:
  // InitializeThread, the handshake, then RunThread and FinalizeThread.
  void Run() override;
  virtual void InitializeThread() {}
  virtual void FinalizeThread() {}
  virtual void RunThread() {}

 private:
  struct THandshake;
  // Shared by the creator and the thread: a thread that frees itself at
  // its end may be gone before the creator has finished reading it.
  std::shared_ptr<THandshake> fHandshake;
};

// Unit start and end: the names of TqvThreadPriority.
void qvllThreadInitialize();
void qvllThreadFinalize();

}  // namespace quill
