/*
 * Holds the shared bookkeeping for sessions, databases, transaction contexts and task records
 * (linking, release and freeing), while derived classes supply the table and transaction work. A
 * constructor links its object into the owner's list; counting waits for AfterConstruction and is
 * undone at the start of BeforeDestruction. A database passes its transaction calls to the context
 * in use, which it either owns or borrows. Tear-down runs from the engine's stop through a
 * session's release and its lock to FailedCleanup, where tasks, databases and contexts go in that
 * order. The engine also tells started observers of created and destroyed objects.
 */
#include "engine/server/qvsdServerEngine.h"

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllUtils.h"
#include "platform/SyncObjs.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvBaseTransContext, TqvAbstractTimeoutObject)
QV_IMPLEMENT_CLASS(TqvAbstractDatabase, TqvBaseTransContext)
QV_IMPLEMENT_CLASS(TqvAbstractTransContext, TqvBaseTransContext)
QV_IMPLEMENT_CLASS(TqvAbstractTaskInfo, TqvExtendableServerObject)
// The class record of TqvAbstractSession is in qvsdServerEngineObjects.cpp.
QV_IMPLEMENT_COMPONENT(TqvBaseServerEngine, TqvStateComponent)

namespace {

constexpr char16_t kAllowSystemTableAccess[] = u"ALLOWSYSTEMTABLEACCESS";

}  // namespace

void qvCountServerObject(TqvAbstractServerObject& aObject, TqvServerObjectKind aKind, bool& aCounted, bool aIn)
{
  // Makes a repeated call harmless: with aCounted already false, a second count-out returns here
  // and the total drops by 1, not 2.
  if (aCounted == aIn)
    return;
  // An object without an engine touches no total, yet its flag still changes below, so later calls
  // stay balanced.
  if (TqvBaseServerEngine* engine = aObject.GetServerEngine())
    engine->CountObject(aKind, aIn ? 1 : -1);
  aCounted = aIn;
}

// ---------------------------------------------------------------------------
// TqvAbstractDatabase

TqvAbstractDatabase::TqvAbstractDatabase(TqvAbstractSession* aSession, uint32_t aTimeout,
                                         TqvAbstractTransContext* aTransContext)
    : TqvBaseTransContext(aSession, aTimeout, aSession->GetSessionLock())
{
  TqvAbstractTransContext* context = aTransContext;
  if (!context) {
    // Asks for the context before the database joins the session's list, so a raised code leaves
    // no half-built database linked there.
    qvRaiseIfError(aSession->TransContextCreate(context, aTimeout));
    // Set just for a context made here. One passed in by the caller is borrowed, and this pointer
    // stays null so that the database does not free it.
    fOwnTransContext = context;
  }
  aSession->Databases().Append(this);
  LinkToContext(context);
}

TqvAbstractDatabase::~TqvAbstractDatabase()
{
  // Does nothing when BeforeDestruction has run, as that has already set fTransContext to null.
  UnlinkFromContext();
  GetSession()->Databases().Remove(this);
}

void TqvAbstractDatabase::AfterConstruction()
{
  TqvBaseTransContext::AfterConstruction();
  qvCountServerObject(*this, TqvServerObjectKind::Database, fCounted, true);
}

void TqvAbstractDatabase::BeforeDestruction()
{
  qvCountServerObject(*this, TqvServerObjectKind::Database, fCounted, false);
  TqvBaseTransContext::BeforeDestruction();
  // The children go while the database is whole: statements, then cursors,
  // then the own transaction context.
  fStatements.FreeAll();
  fCursors.FreeAll();
  // Must come before the context is freed. A context still listing this database would call
  // UseOwnTransContext on it and give a dying database a new context.
  UnlinkFromContext();
  // Other databases may be borrowing this context. If A owns it and B shares it, freeing A leaves
  // B in the context's list, and the context's BeforeDestruction then moves B to a new context of
  // its own.
  FreeUnlessDestroying(std::exchange(fOwnTransContext, nullptr));
}

void TqvAbstractDatabase::ReleaseResources()
{
  TqvBaseTransContext::ReleaseResources();
  // A borrowed context is left alone, because releasing it would roll back the work of the other
  // databases that share it.
  if (fOwnTransContext)
    fOwnTransContext->ReleaseResources();
  fCursors.ForEach([](TqvAbstractCursor* aCursor) { aCursor->ReleaseResources(); });
  fStatements.ForEach([](TqvAbstractStatement* aStatement) { aStatement->ReleaseResources(); });
}

TqvExtendableServerObject* TqvAbstractDatabase::GetParent() const
{
  return fTransContext;
}

void TqvAbstractDatabase::SetTimeout(uint32_t aTimeout)
{
  TqvBaseTransContext::SetTimeout(aTimeout);
  // A borrowed context keeps its own time-out, since other databases may depend on it.
  if (fOwnTransContext)
    fOwnTransContext->SetTimeout(aTimeout);
}

TqvErrorCode TqvAbstractDatabase::StartTransaction(bool aFailSafe, bool aSnapshot)
{
  // This and the forwards below use fTransContext without a null test: the constructor sets it and
  // BeforeDestruction clears it, so they may be called only between the two.
  return fTransContext->StartTransaction(aFailSafe, aSnapshot);
}

TqvErrorCode TqvAbstractDatabase::StartTransactionWith(bool aFailSafe, bool aSnapshot,
                                                       std::span<TqvAbstractCursor* const> aCursors)
{
  return fTransContext->StartTransactionWith(aFailSafe, aSnapshot, aCursors);
}

TqvErrorCode TqvAbstractDatabase::Commit()
{
  return fTransContext->Commit();
}

TqvErrorCode TqvAbstractDatabase::Rollback()
{
  return fTransContext->Rollback();
}

TqvErrorCode TqvAbstractDatabase::CorruptTransaction()
{
  return fTransContext->CorruptTransaction();
}

TqvErrorCode TqvAbstractDatabase::TransactionGetLevel(int32_t& aLevel)
{
  return fTransContext->TransactionGetLevel(aLevel);
}

bool TqvAbstractDatabase::AllowSystemTableAccess()
{
  std::u16string value;
  // A failed lookup counts as no, and so does a value other than exactly "1", for example "true"
  // or "01".
  return GetOwnOption(kAllowSystemTableAccess, value) == qvErrNone && value == u"1";
}

void TqvAbstractDatabase::UseOwnTransContext()
{
  // The null test keeps a database with neither pointer set from passing as one that already has
  // its own context.
  if (fTransContext && fTransContext == fOwnTransContext)
    return;
  TqvAbstractTransContext* context = nullptr;
  // Creates the new context while the old link still stands, so if this raises, the database keeps
  // the context it had.
  qvRaiseIfError(GetSession()->TransContextCreate(context, GetTimeout()));
  UnlinkFromContext();
  fOwnTransContext = context;
  LinkToContext(context);
}

void TqvAbstractDatabase::LinkToContext(TqvAbstractTransContext* aContext)
{
  fTransContext = aContext;
  aContext->Databases().Append(this);
  // GetParent answers the context, so a new context changes where options are inherited from; the
  // stamp has to move with it.
  MoveOptionsStamp();
}

void TqvAbstractDatabase::UnlinkFromContext()
{
  // Clears the pointer before leaving the list, so a second call finds null and does nothing.
  if (TqvAbstractTransContext* context = std::exchange(fTransContext, nullptr))
    context->Databases().Remove(this);
}

// ---------------------------------------------------------------------------
// TqvAbstractTransContext

TqvAbstractTransContext::TqvAbstractTransContext(TqvAbstractSession* aSession, uint32_t aTimeout)
    : TqvBaseTransContext(aSession, aTimeout, aSession->GetSessionLock())
{
  aSession->TransContexts().Append(this);
}

TqvAbstractTransContext::~TqvAbstractTransContext()
{
  GetSession()->TransContexts().Remove(this);
}

void TqvAbstractTransContext::AfterConstruction()
{
  TqvBaseTransContext::AfterConstruction();
  qvCountServerObject(*this, TqvServerObjectKind::TransContext, fCounted, true);
}

void TqvAbstractTransContext::BeforeDestruction()
{
  qvCountServerObject(*this, TqvServerObjectKind::TransContext, fCounted, false);
  TqvBaseTransContext::BeforeDestruction();
  // A database never stays without a context: each one still here gets an
  // own new one (also when this was its own).
  TqvPadlockGuard guard(fDatabases.Padlock());
  // Ends because UseOwnTransContext takes the database out of this list on each pass. Two
  // databases sharing the context need two passes and come out with two separate contexts.
  while (TqvAbstractDatabase* database = fDatabases.First()) {
    // Without this, UseOwnTransContext would find the dying context to be the database's own and
    // return at once, and the loop would meet the same database for ever.
    if (database->fOwnTransContext == this)
      database->fOwnTransContext = nullptr;
    database->UseOwnTransContext();
  }
}

void TqvAbstractTransContext::ReleaseResources()
{
  TqvBaseTransContext::ReleaseResources();
  Terminate();
}

void TqvAbstractTransContext::Terminate()
{
  // Set before the rollback, so that code asking IsClosing during RollbackAll already gets true.
  // Nothing here resets it.
  fClosing.store(true, std::memory_order_release);
  RollbackAll();
}

// ---------------------------------------------------------------------------
// TqvAbstractTaskInfo

TqvAbstractTaskInfo::TqvAbstractTaskInfo(TqvAbstractSession* aSession) : TqvExtendableServerObject(aSession)
{
  aSession->Tasks().Append(this);
}

TqvAbstractTaskInfo::~TqvAbstractTaskInfo()
{
  GetSession()->Tasks().Remove(this);
}

void TqvAbstractTaskInfo::ReleaseResources()
{
  // Cancels first, while the record still has its resources. The answered code is dropped, so a
  // failed cancel does not stop the release.
  Cancel();
  TqvExtendableServerObject::ReleaseResources();
}

// ---------------------------------------------------------------------------
// TqvAbstractSession

TqvAbstractSession::TqvAbstractSession(TqvBaseServerEngine* aEngine, uint32_t aTimeout,
                                       std::u16string_view aUserName, std::u16string_view aPassword,
                                       std::u16string_view aClientAddress)
    : TqvAbstractTimeoutObject(nullptr, aTimeout, nullptr),
      fLock([this] { FailedCleanup(); }),
      fServerEngine(aEngine),
      fConnectTime(platform::Now()),
      fUserName(aUserName),
      fPassword(aPassword),
      fClientAddress(aClientAddress)
{
  // The base class is constructed before the member fLock, so it is given nullptr and receives the
  // lock here. Databases and contexts copy it from GetSessionLock when they are made, so it must
  // be in place before the first child.
  SetSessionLock(&fLock);
  // Comes after the lock is set, so that code walking the engine's list does not meet a session
  // without one.
  fServerEngine->Sessions().Append(this);
}

TqvAbstractSession::~TqvAbstractSession()
{
  fServerEngine->Sessions().Remove(this);
}

void TqvAbstractSession::AfterConstruction()
{
  TqvAbstractTimeoutObject::AfterConstruction();
  qvCountServerObject(*this, TqvServerObjectKind::Session, fCounted, true);
}

void TqvAbstractSession::BeforeDestruction()
{
  qvCountServerObject(*this, TqvServerObjectKind::Session, fCounted, false);
  TqvAbstractTimeoutObject::BeforeDestruction();
}

// An empty password gives an empty list, not a list holding one empty string.
platform::TStringList TqvAbstractSession::PasswordList(std::u16string_view aPassword) const
{
  platform::TStringList list;
  if (!aPassword.empty())
    list.Add(aPassword);
  return list;
}

void TqvAbstractSession::ReleaseResources()
{
  // Background tasks end before the session fails: a pack or restructure
  // runs to its end (it takes the session lock step by step), a count or
  // recovery is cancelled; either way its thread is joined. A thread that
  // tears the session down from inside its lock cannot let a task wait for
  // it: the tasks are cancelled then.
  if (fLock.OwnerThread() == platform::GetCurrentThreadId())
    fTasks.ForEach([](TqvAbstractTaskInfo* aTask) { aTask->Cancel(); });
  // A task class that does not override EndForTeardown passes straight through here and is
  // cancelled later, when FailedCleanup releases it.
  fTasks.ForEach([](TqvAbstractTaskInfo* aTask) { aTask->EndForTeardown(); });
  Fail(true, true);
  // A thread still at work in the session may take longer than the wait of
  // Fail: its objects must not be freed under it. Its cancel flag makes it
  // leave at its next time-out check.
  fLock.WaitUntilCleanedUp();
  TqvAbstractTimeoutObject::ReleaseResources();
}

int32_t TqvAbstractSession::GetClientVersion() const
{
  return qvEngineVersion;
}

int32_t TqvAbstractSession::GetServerVersion() const
{
  return qvEngineVersion;
}

void TqvAbstractSession::UnlinkFromEngine()
{
  fServerEngine->Sessions().Remove(this);
}

void TqvAbstractSession::Fail(bool aRunCleanup, bool aWait)
{
  fLock.MarkFailed(aRunCleanup, aWait);
}

// Works in two rounds: everything releases its resources first, and only then is anything freed,
// so no object is gone while another is still letting go.
TqvErrorCode TqvAbstractSession::FailedCleanup()
{
  // Outside the lists' padlocks, as FreeAll: a database releasing its
  // resources tells its extenders, whose padlock a closing SQL proxy holds
  // while it frees the databases it opened in this session.
  fTasks.ForEachUnlocked([](TqvAbstractTaskInfo* aTask) { aTask->ReleaseResources(); });
  fDatabases.ForEachUnlocked([](TqvAbstractDatabase* aDatabase) { aDatabase->ReleaseResources(); });
  // A context owned by a database was already released through that database in the loop above, so
  // Terminate and RollbackAll can run again here and must accept it.
  fTransContexts.ForEachUnlocked([](TqvAbstractTransContext* aContext) { aContext->ReleaseResources(); });
  fTasks.FreeAll();
  // Databases go before contexts. In the reverse order a freed context would make its remaining
  // databases create new contexts in the middle of the clean-up.
  fDatabases.FreeAll();
  fTransContexts.FreeAll();
  // Stored last with release order, so a thread that reads true from IsCleanedUp also sees the
  // results of the clean-up above.
  fCleanedUp.store(true, std::memory_order_release);
  return qvErrNone;
}

int32_t TqvAbstractSession::DoCallback(int32_t aArg1, int32_t aArg2)
{
  return 0;
}

void TqvAbstractSession::GetInfo(platform::TStringList& aList)
{
  const std::u16string since = qvDateTimeToStr(fConnectTime, platform::DefaultFormatSettings());
  // Lines join readable text with tagged items. An unauthenticated user "ann" gives "Username: ann
  // [not authenticated]" followed by tags for the name and "0"; an anonymous user gets an empty
  // name tag and no authenticated tag, and the client address has no tag.
  aList.Add(qvCustomInfoTag(qvInfoSessionID, platform::UIntToStr(GetHandle())) + u"Connected since: " + since +
            qvCustomInfoTag(qvInfoSessionConnectedSince, since));
  if (!fUserName.empty())
    aList.Add(u"Username: " + fUserName + u" [" + (fAuthenticated ? u"authenticated" : u"not authenticated") + u"]" +
              qvCustomInfoTag(qvInfoSessionUserName, fUserName) +
              qvCustomInfoTag(qvInfoSessionAuthenticated, fAuthenticated ? u"1" : u"0"));
  else
    aList.Add(u"anonymous User" + qvCustomInfoTag(qvInfoSessionUserName, u""));
  if (!fClientAddress.empty())
    aList.Add(u"Connected from: " + fClientAddress);
}

// ---------------------------------------------------------------------------
// TqvBaseServerEngine

TqvBaseServerEngine::TqvBaseServerEngine(platform::TComponent* aOwner)
    : TqvStateComponent(aOwner), fObservers(new TqvSortedList())
{
}

TqvBaseServerEngine::~TqvBaseServerEngine() = default;

TqvErrorCode TqvBaseServerEngine::HandleException(const std::exception_ptr& aException) noexcept
{
  try {
    return qvConvertException(aException, GetEventLogEnabled() ? EventLog() : nullptr);
  } catch (...) {
    // Converting or logging can itself raise, and an exception leaving a noexcept method would end
    // the process, so a fixed code is answered instead.
    return qvErrUnknownException;
  }
}

void TqvBaseServerEngine::NotifyObservers(TqvAbstractServerObject* aObject, bool aCreated)
{
  TqvWriteableList* list = fObservers.BeginRead();
  try {
    for (int32_t i = 0; i < list->Count(); ++i) {
      auto* component = static_cast<TqvStateComponent*>(list->Get(i));
      // Relies on the order of the state values: qvsStopped and those below it count as not
      // started.
      if (component->State() <= qvsStopped)
        continue;
      // Not tested for null, because AddLink admits only state components that implement the
      // interface.
      auto* observer = dynamic_cast<IqvServerObjectObserver*>(component);
      if (aCreated)
        observer->ServerObjectCreated(aObject);
      else
        observer->ServerObjectDestroyed(aObject);
    }
  } catch (...) {
    // An observer that raises must not leave the list read-locked. The exception goes on to the
    // caller, and the observers after it are not told.
    fObservers.EndRead();
    throw;
  }
  fObservers.EndRead();
}

void TqvBaseServerEngine::NotifyObjectCreated(TqvAbstractServerObject* aObject)
{
  NotifyObservers(aObject, true);
}

void TqvBaseServerEngine::NotifyObjectDestroyed(TqvAbstractServerObject* aObject)
{
  NotifyObservers(aObject, false);
}

TqvErrorCode TqvBaseServerEngine::SessionOpen(TqvAbstractSession*& aSession, std::u16string_view aUserName,
                                              std::u16string_view aPassword, std::u16string_view aClientName,
                                              uint32_t aTimeout)
{
  return SessionOpenEx(aSession, aUserName, aPassword, aClientName, aTimeout, qvEngineVersion);
}

void TqvBaseServerEngine::GetStatisticNames(platform::TStringList& aList)
{
  TqvStateComponent::GetStatisticNames(aList);
  // Names and values are paired by position, so this order must match TqvServerObjectKind, which
  // indexes fCounts. A new kind needs a name here, an enum value in the same place and a larger
  // array.
  for (const char16_t* name : {u"Sessions", u"Databases", u"Transaction Contexts", u"Cursors", u"Statements"})
    aList.Add(name);
}

void TqvBaseServerEngine::GetStatisticValues(platform::TStringList& aList)
{
  TqvStateComponent::GetStatisticValues(aList);
  for (const std::atomic<int32_t>& count : fCounts)
    aList.Add(qvFormatThousands(count.load(std::memory_order_acquire)));
}

void TqvBaseServerEngine::AddLink(TqvComponent* aComponent)
{
  TqvStateComponent::AddLink(aComponent);
  if (platform::As<TqvStateComponent>(aComponent) && dynamic_cast<IqvServerObjectObserver*>(aComponent))
    fObservers.Add(aComponent);
}

void TqvBaseServerEngine::RemoveLink(TqvComponent* aComponent)
{
  TqvStateComponent::RemoveLink(aComponent);
  // Works by pointer without the type test of AddLink, so it is also called for components that
  // never joined the observers.
  fObservers.Remove(aComponent);
}

int32_t TqvBaseServerEngine::ObjectCount(TqvServerObjectKind aKind) const noexcept
{
  return fCounts[static_cast<size_t>(aKind)].load(std::memory_order_acquire);
}

void TqvBaseServerEngine::CountObject(TqvServerObjectKind aKind, int32_t aDelta) noexcept
{
  fCounts[static_cast<size_t>(aKind)].fetch_add(aDelta, std::memory_order_acq_rel);
}

void TqvBaseServerEngine::DoStop()
{
  TqvStateComponent::DoStop();
  // Freeing a session waits for a thread still working in it, so stopping the engine can take as
  // long as that thread needs to leave.
  fSessions.FreeAll();
}

}  // namespace quill
