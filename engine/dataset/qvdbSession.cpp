/*
 * Opens and closes a server session on an engine and keeps the lists of databases, transaction
 * contexts and notifiers that hang on it. Starting works out a name and password, asks the engine
 * for a session, retries refused logins and publishes the session pointer only after success;
 * requests, alias lookups and time-out changes then go through that pointer. Stopping tells the
 * notifiers first and frees the server session last. The login defaults are shared by all sessions
 * under one mutex, while each notifier list has its own padlock. Foreign code, such as a notifier
 * or the login callback, is called with neither lock held here.
 */
#include "engine/dataset/qvdbSession.h"

#include <algorithm>
#include <mutex>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/server/qvsdServerEngine.h"
#include "platform/Beep.h"
#include "platform/Clock.h"
#include "platform/Locales.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSessionNotifierItem, platform::TObject)
QV_IMPLEMENT_CLASS(TqvSessionNotifications, TqvObject)
QV_IMPLEMENT_DATA_ACCESS_COMPONENT(TqvBaseSession, TqvDataAccessStateComponent)
QV_IMPLEMENT_DATA_ACCESS_COMPONENT(TqvSession, TqvBaseSession)

// ---------------------------------------------------------------------------
// Layer-wide login

namespace {

// Guards the three values below. It is held just long enough to copy them in or out.
std::mutex gLoginMutex;
std::u16string gDefaultUserName;
std::u16string gDefaultPassword;
TqvLoginCallback gLoginCallback;

}  // namespace

void qvdbSetDefaultLogin(std::u16string_view aUserName, std::u16string_view aPassword)
{
  // Name and password change under one lock, so a reader gets both from the same call and not a
  // mix of two logins.
  std::lock_guard<std::mutex> guard(gLoginMutex);
  gDefaultUserName = aUserName;
  gDefaultPassword = aPassword;
}

void qvdbGetDefaultLogin(std::u16string& aUserName, std::u16string& aPassword)
{
  std::lock_guard<std::mutex> guard(gLoginMutex);
  aUserName = gDefaultUserName;
  aPassword = gDefaultPassword;
}

void qvdbSetLoginCallback(TqvLoginCallback aCallback)
{
  std::lock_guard<std::mutex> guard(gLoginMutex);
  gLoginCallback = std::move(aCallback);
}

// ---------------------------------------------------------------------------
// Default sessions: qvdbSessionDefault.cpp

// ---------------------------------------------------------------------------
// TqvSessionNotifierItem

TqvSessionNotifierItem::TqvSessionNotifierItem(TqvSessionNotifications* aParent, IqvSessionNotifier* aNotifier,
                                               uint32_t aTick)
    : fTick(aTick), fParent(aParent), fNotifier(aNotifier), fId(qvRegisterObject(this))
{
}

TqvSessionNotifierItem::~TqvSessionNotifierItem()
{
  fTick.store(0, std::memory_order_release);
  // The notifier is released before the padlock is taken, so its release code does not run under
  // the list's lock.
  fNotifier.Reset();
  if (fParent) {
    // An item already taken out by TakeFirst or UnregisterNotifier comes through here too; Unlink
    // then returns at once.
    TqvPadlockGuard guard(fParent->fPadlock);
    fParent->Unlink(this);
  }
  qvUnregisterObject(fId);
}

// ---------------------------------------------------------------------------
// TqvSessionNotifications

TqvSessionNotifications::TqvSessionNotifications() : fId(qvRegisterObject(this)) {}

TqvSessionNotifications::~TqvSessionNotifications()
{
  // Each item leaves the list before it is deleted, and the padlock is free again by then, because
  // the item's destructor takes it itself.
  while (TqvSessionNotifierItem* item = TakeFirst())
    delete item;
  qvUnregisterObject(fId);
}

void TqvSessionNotifications::Link(TqvSessionNotifierItem* aItem)
{
  // Appends at the tail, while TakeFirst takes from the head, so notifiers are told in the order
  // they registered.
  aItem->fPrior = fTail;
  aItem->fNext = nullptr;
  if (fTail)
    fTail->fNext = aItem;
  else
    fHead = aItem;
  fTail = aItem;
  aItem->fLinked = true;
}

void TqvSessionNotifications::Unlink(TqvSessionNotifierItem* aItem)
{
  // The flag makes a second call harmless. Without it an item already taken out, whose fPrior and
  // fNext are both null, would look like the sole item, and fHead and fTail would be set to null
  // with the others still registered.
  if (!aItem->fLinked)
    return;
  if (aItem->fPrior)
    aItem->fPrior->fNext = aItem->fNext;
  else
    fHead = aItem->fNext;
  if (aItem->fNext)
    aItem->fNext->fPrior = aItem->fPrior;
  else
    fTail = aItem->fPrior;
  aItem->fPrior = aItem->fNext = nullptr;
  aItem->fLinked = false;
}

TqvSessionNotifierItem* TqvSessionNotifications::TakeFirst()
{
  // Taking one item per lock lets the caller notify and delete it without the padlock, so a
  // notifier may register or unregister others meanwhile.
  TqvPadlockGuard guard(fPadlock);
  TqvSessionNotifierItem* item = fHead;
  if (item) {
    item->fTick.store(0, std::memory_order_release);
    Unlink(item);
  }
  return item;
}

TqvSessionNotifierHandle TqvSessionNotifications::RegisterNotifier(IqvSessionNotifier* aNotifier)
{
  if (!aNotifier)
    return {};
  // Only the low 32 bits of the millisecond count are kept. They wrap to 0 about every 49.7 days,
  // hence the test that follows.
  uint32_t tick = static_cast<uint32_t>(platform::GetTickCount64());
  if (tick == 0)
    tick = 1;  // 0 marks an item that was notified or is going
  auto* item = new TqvSessionNotifierItem(this, aNotifier, tick);
  {
    TqvPadlockGuard guard(fPadlock);
    Link(item);
  }
  // For example, Owner 5, Item 9 and Tick 1000 give Check 996: 5 xor 9 is 12, and 12 xor 1000 is
  // 996.
  return {fId, item->Id(), tick, fId ^ item->Id() ^ tick};
}

void TqvSessionNotifications::UnregisterNotifier(const TqvSessionNotifierHandle& aHandle)
{
  try {
    // Sorts out handles of other lists, the empty handle and damaged ones before the padlock or
    // the registry is touched.
    if (aHandle.Owner != fId || aHandle.Item == 0 || aHandle.Check != (aHandle.Owner ^ aHandle.Item ^ aHandle.Tick))
      return;
    TqvSessionNotifierItem* found = nullptr;
    {
      TqvPadlockGuard guard(fPadlock);
      // The registry names a live object or nothing; it counts only when it
      // is one of this list's items, found by address without touching it.
      platform::TObject* object = qvObjectOfHandle(aHandle.Item);
      if (!object)
        return;
      TqvSessionNotifierItem* item = fHead;
      while (item && static_cast<platform::TObject*>(item) != object)
        item = item->fNext;
      // The tick must match as well, so an item is given up only to the handle made by its own
      // registration.
      if (!item || &item->ClassType() != &TqvSessionNotifierItem::ClassInfo || item->Tick() != aHandle.Tick)
        return;
      Unlink(item);
      found = item;
    }
    // Deleted after the padlock is released, since the item's destructor releases the notifier and
    // then takes the padlock again.
    delete found;
  } catch (...) {
    // Unregistering never fails its caller.
  }
}

void TqvSessionNotifications::NotifyAll()
{
  // The list is read afresh on each round, so a notifier registered during the loop is told in the
  // same run. One that unregisters itself from inside Notify is no longer in the list, so its
  // handle is ignored and the item is deleted once, below.
  while (TqvSessionNotifierItem* item = TakeFirst()) {
    try {
      if (item->fNotifier)
        item->fNotifier->Notify();
    } catch (...) {
      // One notifier's failure does not keep the others from hearing.
    }
    delete item;
  }
}

int32_t TqvSessionNotifications::Count() const
{
  TqvPadlockGuard guard(fPadlock);
  int32_t count = 0;
  for (TqvSessionNotifierItem* item = fHead; item; item = item->fNext)
    ++count;
  return count;
}

// ---------------------------------------------------------------------------
// TqvBaseSession

TqvBaseSession::TqvBaseSession(platform::TComponent* aOwner) : TqvDataAccessStateComponent(aOwner) {}

TqvBaseSession::~TqvBaseSession()
{
  // Items still registered at this point are freed with the notifications object and are not
  // notified; notifying belongs to DoStop.
  FreeServerSession();
  delete fNotifications.exchange(nullptr, std::memory_order_acq_rel);
}

void TqvBaseSession::BeforeDestruction()
{
  SetDefault(false);
  TqvDataAccessStateComponent::BeforeDestruction();
}

void TqvBaseSession::FreeServerSession() noexcept
{
  // The member is cleared before Free runs, so a call that comes back here finds nullptr, and
  // calling this twice does no harm.
  if (TqvAbstractSession* session = std::exchange(fServerSession, nullptr))
    session->Free();
}

int32_t TqvBaseSession::GetTimeout() const
{
  // Only -1 is replaced; with fTimeout at 2500 the answer is 2500, and 0 stays 0.
  return fTimeout == -1 ? kDefaultTimeout : fTimeout;
}

TqvBaseServerEngine* TqvBaseSession::GetServerEngineChecked()
{
  TqvBaseServerEngine* engine = GetServerEngine();
  if (!engine)
    RaiseError(qvErrNotConnected);
  return engine;
}

void TqvBaseSession::TimeoutChanged()
{
  if (fServerSession)
    fServerSession->SetTimeout(static_cast<uint32_t>(GetTimeout()));
  // Loops over a copy, because a database that links or unlinks during its call changes fDatabases
  // and would invalidate the iterators. The contexts below are treated alike.
  for (TqvDatabase* database : std::vector<TqvDatabase*>(fDatabases))
    database->TimeoutChanged();
  for (TqvTransContext* context : std::vector<TqvTransContext*>(fTransContexts))
    context->TimeoutChanged();
}

void TqvBaseSession::SetTimeout(int32_t aValue)
{
  fTimeout = aValue;
  TimeoutChanged();
}

void TqvBaseSession::SetUserName(std::u16string_view aValue)
{
  // An unchanged value returns before CheckInactive, so setting the same name again is accepted in
  // an active session too.
  if (aValue == fUserName)
    return;
  CheckInactive();
  fUserName = aValue;
}

void TqvBaseSession::SetPassword(std::u16string_view aValue)
{
  if (aValue == fPassword)
    return;
  CheckInactive();
  fPassword = aValue;
}

void TqvBaseSession::SetClientLocaleAsDefault(bool aValue)
{
  CheckInactive();
  fClientLocaleAsDefault = aValue;
}

TqvDatabase* TqvBaseSession::FindOrCreateDatabase(std::u16string_view aAliasName, bool aCreate)
{
  CheckError(CheckAliasName(aAliasName, true));
  // Only databases made here are searched. One that was linked with the same alias by other means
  // is in fDatabases but is not found.
  for (const auto& [name, database] : fImplicitDatabases)
    if (platform::SameText(name, aAliasName))
      return database;
  if (!aCreate)
    return nullptr;
  TqvDatabase* database = platform::Create<TqvDatabase>(this);
  try {
    // The entry refers to the database by plain pointer; RemoveLink drops it when the database
    // unlinks from the session.
    fImplicitDatabases.emplace_back(std::u16string(aAliasName), database);
    database->SetSession(this);
    database->SetAliasName(aAliasName);
    database->MarkImplicit();
  } catch (...) {
    database->Free();
    throw;
  }
  return database;
}

TqvDatabase* TqvBaseSession::FindDatabase(std::u16string_view aAliasName)
{
  return FindOrCreateDatabase(aAliasName, false);
}

TqvDatabase* TqvBaseSession::OpenDatabase(std::u16string_view aAliasName)
{
  TqvDatabase* database = FindOrCreateDatabase(aAliasName, true);
  database->Open();
  return database;
}

TqvErrorCode TqvBaseSession::GetAliasPath(std::u16string_view aAliasName, std::u16string& aPath)
{
  aPath.clear();
  // A bad name is answered as a code even when the session is stopped. The check for a started
  // session comes after it, and must come before fServerSession is used, which is null until
  // DoStart succeeds.
  if (TqvErrorCode code = CheckAliasName(aAliasName, true))
    return code;
  CheckStarted();
  return fServerSession->AliasGetPath(aAliasName, aPath);
}

bool TqvBaseSession::AliasExists(std::u16string_view aAliasName)
{
  std::u16string path;
  // Success with an empty path also counts as no such alias.
  return GetAliasPath(aAliasName, path) == qvErrNone && !path.empty();
}

// A database's check of its alias or path: here rather than in
// qvdbDatabase.cpp, beside the session's AliasExists that it asks, so that
// the database's file needs nothing of the session's.
bool TqvDatabase::IsValidDatabase()
{
  if (GetActive())
    return true;
  if (!Session())
    return false;
  // The alias name goes before the path: when both are set, only the alias is checked.
  if (!fAliasName.empty())
    return Session()->AliasExists(fAliasName);
  // With neither alias nor path there is nothing to refute, so the answer is True.
  if (fAliasPath.empty())
    return true;
  try {
    // A path is tested by really opening the database and closing it again; any exception on the
    // way means False.
    Open();
    Close();
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Notifications and forwarded interfaces

void TqvBaseSession::RegisterWithServerSession(TqvSessionNotifications& aNotifications)
{
  // The session registers itself and not its notifiers one by one, so news from the server session
  // arrives in Notify and goes on to the whole list through NotifyAll.
  if (auto* server = platform::Supports<IqvSessionNotifications>(fServerSession))
    server->RegisterNotifier(this);
}

IqvSessionNotifications* TqvBaseSession::GetSessionNotifications()
{
  TqvSessionNotifications* current = fNotifications.load(std::memory_order_acquire);
  if (current)
    return current;
  auto fresh = std::make_unique<TqvSessionNotifications>();
  TqvSessionNotifications* expected = nullptr;
  // Of several threads arriving together one installs its object. The others get that one back in
  // expected, and their own is deleted by the unique_ptr.
  if (!fNotifications.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
    return expected;  // another thread installed one first
  current = fresh.release();
  // Reached only by the installing thread. When no server session is open yet, DoStart does this
  // registration later.
  if (fServerSession)
    RegisterWithServerSession(*current);
  return current;
}

void TqvBaseSession::Notify()
{
  // Loads the pointer directly instead of calling GetSessionNotifications, so a session nobody
  // listens to does not create a list just to stop.
  if (TqvSessionNotifications* notifications = fNotifications.load(std::memory_order_acquire))
    notifications->NotifyAll();
}

TqvSessionNotifierHandle TqvBaseSession::RegisterNotifier(IqvSessionNotifier* aNotifier)
{
  return GetSessionNotifications()->RegisterNotifier(aNotifier);
}

void TqvBaseSession::UnregisterNotifier(const TqvSessionNotifierHandle& aHandle)
{
  GetSessionNotifications()->UnregisterNotifier(aHandle);
}

int32_t TqvBaseSession::Execute(void* aArgument)
{
  if (auto* server = platform::Supports<IqvSessionExtension>(fServerSession))
    return server->Execute(aArgument);
  return 0;
}

IqvSessionRequests* TqvBaseSession::ServerRequests() const
{
  return platform::Supports<IqvSessionRequests>(fServerSession);
}

uint32_t TqvBaseSession::RequestTimeout(uint32_t aTimeout) const
{
  // With Timeout left at -1, a request time-out of 0 becomes 10000, while 500 stays 500.
  return aTimeout == 0 ? static_cast<uint32_t>(GetTimeout()) : aTimeout;
}

TqvErrorCode TqvBaseSession::SendRequest(void* aRequest, uint32_t aTimeout)
{
  IqvSessionRequests* server = ServerRequests();
  return server ? server->SendRequest(aRequest, RequestTimeout(aTimeout)) : qvErrNetworkUnreachable;
}

TqvErrorCode TqvBaseSession::ReceiveReply(void* aReply, uint32_t aTimeout)
{
  IqvSessionRequests* server = ServerRequests();
  return server ? server->ReceiveReply(aReply, RequestTimeout(aTimeout)) : qvErrNetworkUnreachable;
}

void TqvBaseSession::CancelRequest(void* aRequest)
{
  if (IqvSessionRequests* server = ServerRequests())
    server->CancelRequest(aRequest);
}

// ---- Links

void TqvBaseSession::AddLink(TqvComponent* aComponent)
{
  TqvDataAccessStateComponent::AddLink(aComponent);
  if (auto* database = platform::As<TqvDatabase>(aComponent)) {
    // Linking the same component again must not enter it twice, or TimeoutChanged would reach it
    // twice.
    if (std::find(fDatabases.begin(), fDatabases.end(), database) == fDatabases.end())
      fDatabases.push_back(database);
  } else if (auto* context = platform::As<TqvTransContext>(aComponent)) {
    if (std::find(fTransContexts.begin(), fTransContexts.end(), context) == fTransContexts.end())
      fTransContexts.push_back(context);
  }
}

void TqvBaseSession::RemoveLink(TqvComponent* aComponent)
{
  TqvDataAccessStateComponent::RemoveLink(aComponent);
  if (auto* database = platform::As<TqvDatabase>(aComponent)) {
    std::erase(fDatabases, database);
    // The defaults and the alias entries are plain pointers, so they are cleared together with the
    // link and do not outlive it.
    if (fDefaultDatabase == database)
      fDefaultDatabase = nullptr;
    std::erase_if(fImplicitDatabases, [&](const auto& aEntry) { return aEntry.second == database; });
  } else if (auto* context = platform::As<TqvTransContext>(aComponent)) {
    std::erase(fTransContexts, context);
    if (fDefaultTransContext == context)
      fDefaultTransContext = nullptr;
  }
}

// ---- States

bool TqvBaseSession::DoLogin(std::u16string& aUserName, std::u16string& aPassword)
{
  if (fOnLogin) {
    bool result = false;
    fOnLogin(this, aUserName, aPassword, result);
    return result;
  }
  TqvLoginCallback callback;
  {
    // The callback is copied under the lock and called after it, because std::mutex is not
    // recursive and a callback that sets the default login or the callback would otherwise
    // deadlock.
    std::lock_guard<std::mutex> guard(gLoginMutex);
    callback = gLoginCallback;
  }
  if (callback && qvIsMainThread())
    return callback(aUserName, aPassword);
  return false;
}

void TqvBaseSession::DoActivate()
{
  TqvDataAccessStateComponent::DoActivate();
  // Called for its error alone: a session without an engine fails here, before DoStart tries to
  // open anything.
  GetServerEngineChecked();
}

void TqvBaseSession::DoStart()
{
  TqvDataAccessStateComponent::DoStart();
  platform::Assert(fServerSession == nullptr);
  std::u16string userName = fUserName;
  std::u16string password = fPassword;
  // Each half is filled in on its own. A session with a name but no password keeps its name and
  // takes the default password.
  if (userName.empty() || password.empty()) {
    std::u16string defaultUser, defaultPassword;
    qvdbGetDefaultLogin(defaultUser, defaultPassword);
    if (userName.empty())
      userName = std::move(defaultUser);
    if (password.empty())
      password = std::move(defaultPassword);
  }
  TqvBaseServerEngine* engine = GetServerEngineChecked();
  const uint32_t timeout = static_cast<uint32_t>(GetTimeout());
  TqvAbstractSession* session = nullptr;
  // A refused open that still handed out a session must not leak it.
  auto open = [&] {
    TqvErrorCode code = engine->SessionOpen(session, userName, password, kClientName, timeout);
    // The pointer is set to null as the session is freed, so neither the next try nor the catch
    // block below meets a freed session.
    if (code != qvErrNone && session)
      std::exchange(session, nullptr)->Free();
    return code;
  };
  try {
    TqvErrorCode result = open();
    // With fPasswordRetries at 3 and every login refused, there are four opens, three beeps and
    // three DoLogin calls; the fourth refusal ends the loop and CheckError raises it. Any other
    // error code leaves the loop at once. DoLogin changes the local name and password, which the
    // open lambda captured by reference.
    for (int32_t retries = 0; retries < fPasswordRetries && result == qvErrInvalidUserPassword;) {
      if (fBeepOnLoginError)
        platform::Beep();
      if (!DoLogin(userName, password))
        break;
      ++retries;
      result = open();
    }
    CheckError(result);
  } catch (...) {
    if (session)
      session->Free();
    throw;
  }
  // Assigned only after a successful open, so a failed login leaves the session without a server
  // session.
  fServerSession = session;
  if (TqvSessionNotifications* notifications = fNotifications.load(std::memory_order_acquire))
    RegisterWithServerSession(*notifications);
  if (fClientLocaleAsDefault)
    CheckError(fServerSession->SetOption(kDefaultLocaleOption, platform::IntToStr(platform::GetThreadLocale())));
  // This is the name the server accepted, which may come from the default login or the login
  // handler; fUserName keeps what was set.
  fCurrentUserName = userName;
}

void TqvBaseSession::DoStop()
{
  // Notifiers run first, while the server session still exists, so they can finish work that needs
  // it.
  Notify();
  fCurrentUserName.clear();
  TqvDataAccessStateComponent::DoStop();
  FreeServerSession();
}

// ---------------------------------------------------------------------------
// TqvSession

void TqvSession::BeforeDestruction()
{
  SetDefault(false);
  // The server session came from this engine, so it is closed before the link to the engine is
  // given up.
  Close();
  RemoveMutualLink(fServerEngine);
  fServerEngine = nullptr;
  TqvBaseSession::BeforeDestruction();
}

void TqvSession::SetServerEngine(TqvBaseServerEngine* aEngine)
{
  if (aEngine == fServerEngine)
    return;
  // The engine cannot be exchanged under an open server session, which belongs to the old one.
  CheckInactive();
  RemoveMutualLink(fServerEngine);
  fServerEngine = aEngine;
  AddMutualLink(aEngine);
}

void TqvSession::LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam)
{
  if (aOperation == qvLinkDestroying && aSender && aSender == fServerEngine) {
    // Closing comes before the pointer is cleared, so the stop still runs with the engine set.
    SetActive(false);
    fServerEngine = nullptr;
  }
  TqvBaseSession::LinkNotification(aSender, aOperation, aParam);
}

bool TqvSession::DependsOn(TqvStateComponent* aOther)
{
  // The null test matters in a session without an engine, where a null aOther would otherwise
  // equal fServerEngine and count as a dependency.
  return (aOther && aOther == fServerEngine) || TqvBaseSession::DependsOn(aOther);
}

}  // namespace quill
