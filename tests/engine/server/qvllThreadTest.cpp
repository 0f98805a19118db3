/*
 * Tests a thread class whose creator waits until the new thread has initialised. TStepThread
 * appends each stage of its life to a vector that the test owns, and runs the two callables it was
 * given in its initialisation and its work. The tests create such threads, wait for their end and
 * compare the steps and the exception state. They cover failure in either stage, message handling
 * during the wait, and a thread that frees itself.
 */
#include "engine/server/qvllThread.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvsrTypes.h"
#include "platform/IntegerConsts.h"
#include "platform/SyncObjs.h"

namespace quill {
namespace qvllThread_test {
namespace {

// Shared by all step vectors, since a worker may append while the test thread copies.
std::mutex gStepsMutex;

// A copy of the steps recorded so far.
std::vector<std::string> Snapshot(const std::vector<std::string>& aSteps)
{
  std::lock_guard<std::mutex> guard(gStepsMutex);
  return aSteps;
}

// Records the steps of its life; its initialisation and its work may raise.
class TStepThread : public TqvInitThread {
  QV_CLASS_META(TStepThread, TqvThreadClass)
 public:
  TStepThread(std::vector<std::string>* aSteps, std::function<void()> aInit, std::function<void()> aRun)
      : TqvInitThread(platform::tpNormal), fSteps(aSteps), fInit(std::move(aInit)), fRun(std::move(aRun))
  {
  }
  // What HandleException received; stays null when no exception got there.
  std::exception_ptr Handled;

 protected:
  void InitializeThread() override
  {
    // Delays the first step, so that a creator returning too early would likely find the vector
    // empty.
    platform::SleepMs(20);
    Step("initialize");
    if (fInit)
      fInit();
  }
  void RunThread() override
  {
    Step("run");
    if (fRun)
      fRun();
  }
  void FinalizeThread() override { Step("finalize"); }
  void HandleException(const std::exception_ptr& aException) override { Handled = aException; }

 private:
  void Step(const char* aStep)
  {
    std::lock_guard<std::mutex> guard(gStepsMutex);
    fSteps->push_back(aStep);
  }
  // Not owned: the vector has to outlive the thread's last step.
  std::vector<std::string>* fSteps;
  std::function<void()> fInit;
  std::function<void()> fRun;
};
QV_IMPLEMENT_CLASS_META(TStepThread, TqvInitThread, TqvThreadClass, &TStepThread::GetExceptionClass)

TEST(InitThread, TheCreatorReturnsOnlyAfterTheThreadInitialised)
{
  std::vector<std::string> steps;
  TStepThread* thread = platform::Create<TStepThread>(&steps, nullptr, nullptr);
  // Only the first step is certain here; the thread may already have added "run", hence the locked
  // copy.
  EXPECT_EQ(Snapshot(steps).front(), "initialize");
  EXPECT_EQ(thread->GetName(), u"TStepThread");
  thread->WaitFor();
  // After WaitFor the thread adds nothing more, so the vector is read without the lock.
  EXPECT_EQ(steps, (std::vector<std::string>{"initialize", "run", "finalize"}));
  EXPECT_FALSE(thread->FatalException());
  thread->Free();
}

TEST(InitThread, AFailedInitialisationFailsTheCreationWithTheSameException)
{
  std::vector<std::string> steps;
  try {
    platform::Create<TStepThread>(&steps, [] { throw EqvServerException(qvErrLocked, u"no start"); }, nullptr);
    FAIL() << "the creation did not raise";
  } catch (const EqvServerException& e) {
    EXPECT_EQ(e.ClassType().Name, std::string("EqvServerException"));
    EXPECT_EQ(e.GetErrorCode(), qvErrLocked);
    EXPECT_EQ(e.GetErrorMessage(), u"no start");
  }
  // Neither the work nor the finalisation runs after a failed initialisation.
  EXPECT_EQ(steps, std::vector<std::string>{"initialize"});
}

TEST(InitThread, ExceptionsOfTheWorkGoToHandleExceptionAndFinalizeStillRuns)
{
  std::vector<std::string> steps;
  TStepThread* thread =
      platform::Create<TStepThread>(&steps, nullptr, [] { throw EqvInitThread(qvErrNotSupported); });
  thread->WaitFor();
  EXPECT_EQ(steps, (std::vector<std::string>{"initialize", "run", "finalize"}));
  ASSERT_TRUE(thread->Handled);
  EXPECT_THROW(std::rethrow_exception(thread->Handled), EqvInitThread);
  EXPECT_FALSE(thread->FatalException());
  thread->Free();
  // An exception outside the platform's family ends the thread instead.
  steps.clear();
  // An int goes past HandleException and shows up in FatalException, yet the finalisation still
  // runs.
  thread = platform::Create<TStepThread>(&steps, nullptr, [] { throw 7; });
  thread->WaitFor();
  EXPECT_EQ(steps.back(), "finalize");
  EXPECT_FALSE(thread->Handled);
  EXPECT_TRUE(thread->FatalException());
  thread->Free();
}

TEST(InitThread, TheMainThreadHandlesSentMessagesWhileItWaits)
{
  ASSERT_TRUE(qvIsMainThread());
  static std::atomic<int> dispatched{0};
  // A static keeps its value when the test is repeated in one process.
  dispatched = 0;
  platform::TSentMessageDispatcher previous = platform::SetSentMessageDispatcher([] { ++dispatched; });
  std::vector<std::string> steps;
  // The initialisation waits for the main thread to handle a message.
  TStepThread* thread = platform::Create<TStepThread>(&steps, [] {
    // Creation waits for this loop and the loop waits for a dispatch, so without dispatching the
    // test would hang rather than fail.
    while (dispatched == 0)
      platform::SleepMs(1);
  }, nullptr);
  platform::SetSentMessageDispatcher(previous);
  EXPECT_GT(dispatched, 0);
  thread->Free();
}

TEST(InitThread, AThreadThatFreesItselfGoesAtItsEnd)
{
  std::vector<std::string> steps;
  platform::TSemaphore finalized(0, 1);
  class TSelfFreeing : public TStepThread {
   public:
    TSelfFreeing(std::vector<std::string>* aSteps, platform::TSemaphore* aDone)
        : TStepThread(aSteps, nullptr, nullptr), fDone(aDone)
    {
      SetFreeOnTerminate(true);
    }
    // Signals from the destructor, because the test has no pointer it could still use to watch the
    // thread.
    ~TSelfFreeing() override { fDone->Release(); }

   private:
    platform::TSemaphore* fDone;
  };
  // The result is dropped: the thread may already have freed itself.
  platform::Create<TSelfFreeing>(&steps, &finalized);
  EXPECT_EQ(finalized.WaitFor(10000), platform::TWaitResult::wrSignaled);
  EXPECT_EQ(steps.size(), 3u);
}

TEST(InitThread, ThreadClassesNameTheirExceptionClassesAndPrioritiesHaveNames)
{
  EXPECT_EQ(&TqvThread::ClassInfo.GetExceptionClass(), &EqvThread::ClassInfo);
  EXPECT_EQ(&TqvInitThread::ClassInfo.GetExceptionClass(), &EqvInitThread::ClassInfo);
  platform::TIdentToInt toInt = platform::FindIdentToInt(qvThreadPriorityTypeName);
  platform::TIntToIdent toIdent = platform::FindIntToIdent(qvThreadPriorityTypeName);
  ASSERT_TRUE(toInt && toIdent);
  int32_t value = 0;
  EXPECT_TRUE(toInt(u"BELOW_NORMAL", value));
  EXPECT_EQ(value, -1);
  std::u16string name;
  EXPECT_TRUE(toIdent(15, name));
  // Names and values map both ways, negative ones included; 3 has no name and gives false.
  EXPECT_EQ(name, u"TIME_CRITICAL");
  EXPECT_FALSE(toIdent(3, name));
}

}  // namespace
}  // namespace qvllThread_test
}  // namespace quill
