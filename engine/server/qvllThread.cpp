#include "engine/server/qvllThread.h"

#include "engine/foundation/qvllSync.h"
#include "platform/SyncObjs.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvThread, platform::TThread, TqvThreadClass, &TqvThread::GetExceptionClass)
QV_IMPLEMENT_CLASS_META(TqvInitThread, TqvThread, TqvThreadClass, &TqvInitThread::GetExceptionClass)

namespace {

bool IdentToThreadPriority(std::u16string_view aIdent, int32_t& aValue)
{
  return platform::IdentToInt(aIdent, aValue, qvThreadPriorityNames);
}

bool ThreadPriorityToIdent(int32_t aValue, std::u16string& aIdent)
{
  return platform::IntToIdent(aValue, aIdent, qvThreadPriorityNames);
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvThread

TqvThread::TqvThread(bool aCreateSuspended, platform::TThreadPriority aPriority, std::u16string aName)
    : platform::TThread(aCreateSuspended), fName(std::move(aName))
{
  SetPriority(aPriority);
}

void TqvThread::AfterConstruction()
{
  if (fName.empty())
    fName = ClassName();
  platform::TThread::AfterConstruction();
}

const platform::TExceptionClass& TqvThread::GetExceptionClass()
{
  return EqvThread::ClassInfo;
}

void TqvThread::Execute()
{
  try {
    Run();
  } catch (const platform::Exception&) {
    HandleException(std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// TqvInitThread

// The start-up semaphore (released once the thread has initialised) and the
// exception of a failed initialisation.
struct TqvInitThread::THandshake {
  platform::TSemaphore Started{0, 1};
  std::exception_ptr Failure;
};

TqvInitThread::TqvInitThread(platform::TThreadPriority aPriority, std::u16string aName)
    : TqvThread(false, aPriority, std::move(aName)), fHandshake(std::make_shared<THandshake>())
{
}

TqvInitThread::~TqvInitThread() = default;

const platform::TExceptionClass& TqvInitThread::GetExceptionClass()
{
  return EqvInitThread::ClassInfo;
}

void TqvInitThread::AfterConstruction()
{
  const std::shared_ptr<THandshake> handshake = fHandshake;
  TqvThread::AfterConstruction();
  if (qvIsMainThread())
    platform::WaitDispatchingSentMessages(handshake->Started);
  else
    handshake->Started.WaitFor(platform::INFINITE);
  // A thread that started well may be gone already (FreeOnTerminate): only
  // a failed one, which does not free itself, is touched here.
  if (std::exception_ptr failure = std::exchange(handshake->Failure, nullptr)) {
    // The thread ends at once; the object may only go once it has.
    WaitFor();
    std::rethrow_exception(failure);
  }
}

void TqvInitThread::Run()
{
  const std::shared_ptr<THandshake> handshake = fHandshake;
  try {
    InitializeThread();
  } catch (...) {
    // The creator frees this thread when its creation fails.
    Terminate();
    SetFreeOnTerminate(false);
    handshake->Failure = std::current_exception();
    handshake->Started.Release();
    return;
  }
  handshake->Started.Release();
  try {
    RunThread();
  } catch (...) {
    FinalizeThread();
    throw;
  }
  FinalizeThread();
}

void qvllThreadInitialize()
{
  platform::RegisterIntegerConsts(qvThreadPriorityTypeName, &IdentToThreadPriority, &ThreadPriorityToIdent);
}

void qvllThreadFinalize()
{
  platform::UnregisterIntegerConsts(qvThreadPriorityTypeName);
}

}  // namespace quill
