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

TqvInitThread::TqvInitThread(platform::TThreadPriority aPriority, std::u16string aName)
    : TqvThread(false, aPriority, std::move(aName)), fStartup(std::make_unique<platform::TSemaphore>(0, 1))
{
}

TqvInitThread::~TqvInitThread() = default;

const platform::TExceptionClass& TqvInitThread::GetExceptionClass()
{
  return EqvInitThread::ClassInfo;
}

void TqvInitThread::AfterConstruction()
{
  TqvThread::AfterConstruction();
  if (qvIsMainThread())
    platform::WaitDispatchingSentMessages(*fStartup);
  else
    fStartup->WaitFor(platform::INFINITE);
  if (std::exception_ptr failure = std::exchange(fStartupException, nullptr)) {
    // The thread ends at once; the object may only go once it has.
    WaitFor();
    std::rethrow_exception(failure);
  }
}

void TqvInitThread::Run()
{
  try {
    InitializeThread();
  } catch (...) {
    // The creator frees this thread when its creation fails.
    Terminate();
    SetFreeOnTerminate(false);
    fStartupException = std::current_exception();
    fStartup->Release();
    return;
  }
  fStartup->Release();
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
