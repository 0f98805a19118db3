// The session component of the dataset layer and its notifications.
//
// TqvSession opens one server session on a server engine with a user name
// and password and is how everything else of the layer reaches the engine:
// databases and transaction contexts link to it (and follow its state), it
// creates implicit databases for alias names, forwards its time-out to what
// it owns, and can be the calling thread's default session, which datasets
// and databases take when none is set.
//
// Login: the session opens with UserName and Password (or the layer's
// default login when empty); while the server answers 10036 ("Unknown user
// name or password.") and fewer than PasswordRetries retries were made, the
// OnLogin handler (else the layer's login callback, in the thread that
// started the engine only) may change name and password and ask for another
// try. So a handler that always asks for another try causes at most
// PasswordRetries + 1 opens.
//
// Default session: one per thread. A session that is the default of one
// thread raises 8455 ("Default session has been used in another thread")
// when its Default is read in another thread. A thread that ends, or a
// session that is freed, leaves no default behind.
//
// Notifications: TqvSessionNotifications keeps the notifiers registered to
// hear when the session stops. Registering answers a 16-byte handle of ids,
// not addresses: the id of the notifications object, the registry id of the
// notifier's item (qvRegisterObject: generations make a stale id name
// nothing), the tick of the registration and their xor. Unregistering with
// a forged, stale or repeated handle does nothing; no memory is probed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dataset/qvdb.h"
#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllUtils.h"

namespace quill {

class TqvAbstractSession;
class TqvBaseServerEngine;
class TqvDatabase;
class TqvSessionNotifications;
class TqvTransContext;
struct TqvDefaultSessionSlot;

// ---------------------------------------------------------------------------
// Interfaces

// A registered notifier's handle, returned by value; all zero is the empty
// handle.
struct TqvSessionNotifierHandle {
  uint32_t Owner = 0;  // id of the notifications object
  uint32_t Item = 0;   // registry id of the notifier's item
  uint32_t Tick = 0;   // tick count (32 bits) of the registration, never 0
  uint32_t Check = 0;  // Owner ^ Item ^ Tick
  bool operator==(const TqvSessionNotifierHandle&) const = default;
};

// {62A6E9AD-95E2-44E7-9453-521AAA3225DC}: told when a session ends.
class IqvSessionNotifier : public virtual platform::IInterface {
 public:
  virtual void Notify() = 0;

 protected:
  ~IqvSessionNotifier() = default;
};

// {71FF0375-69C1-44DF-B24A-D4228619DE5A}: the notifiers of a session.
class IqvSessionNotifications : public virtual platform::IInterface {
 public:
  // The empty handle for nullptr.
  virtual TqvSessionNotifierHandle RegisterNotifier(IqvSessionNotifier* aNotifier) = 0;
  // Frees the registration the handle names; anything else is ignored.
  virtual void UnregisterNotifier(const TqvSessionNotifierHandle& aHandle) = 0;

 protected:
  ~IqvSessionNotifications() = default;
};

// {17B64C3F-3929-498A-B0FB-7982F7D6BC6E}: an operation of a server session
// that a client session passes on unchanged (the in-process server session
// has none).
class IqvSessionExtension : public virtual platform::IInterface {
 public:
  virtual int32_t Execute(void* aArgument) = 0;

 protected:
  ~IqvSessionExtension() = default;
};

// {46D1D328-F233-4A87-A3E1-A174196EB260}: requests of a server session
// across a connection (the in-process server session has none). A client
// session passes them on, with a time-out of 0 replaced by its own.
class IqvSessionRequests : public virtual platform::IInterface {
 public:
  virtual TqvErrorCode SendRequest(void* aRequest, uint32_t aTimeout) = 0;
  virtual TqvErrorCode ReceiveReply(void* aReply, uint32_t aTimeout) = 0;
  virtual void CancelRequest(void* aRequest) = 0;

 protected:
  ~IqvSessionRequests() = default;
};

// ---------------------------------------------------------------------------
// Notifications

class TqvSessionNotifierItem : public platform::TObject {
  QV_CLASS(TqvSessionNotifierItem)
 public:
  // Registered in the object registry; linked by its parent.
  TqvSessionNotifierItem(TqvSessionNotifications* aParent, IqvSessionNotifier* aNotifier, uint32_t aTick);
  // Tick 0, the notifier released (exceptions swallowed), unlinked from the
  // parent under its padlock, registry id freed.
  ~TqvSessionNotifierItem() override;

  uint32_t Tick() const noexcept { return fTick.load(std::memory_order_acquire); }
  TqvObjectHandle Id() const noexcept { return fId; }

 private:
  friend class TqvSessionNotifications;

  std::atomic<uint32_t> fTick;
  TqvSessionNotifications* fParent;
  TqvSessionNotifierItem* fNext = nullptr;
  TqvSessionNotifierItem* fPrior = nullptr;
  platform::TIntfPtr<IqvSessionNotifier> fNotifier;
  bool fLinked = false;
  const TqvObjectHandle fId;
};

// The notifiers of one session; owned by the session, so not counted.
class TqvSessionNotifications : public TqvObject, public IqvSessionNotifications {
  QV_CLASS(TqvSessionNotifications)
 public:
  TqvSessionNotifications();
  // Frees the items still registered, without notifying.
  ~TqvSessionNotifications() override;

  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }
  TqvSessionNotifierHandle RegisterNotifier(IqvSessionNotifier* aNotifier) override;
  void UnregisterNotifier(const TqvSessionNotifierHandle& aHandle) override;

  // Notifies each registered notifier once (exceptions swallowed) and frees
  // its item, until the list is empty.
  void NotifyAll();
  int32_t Count() const;
  TqvObjectHandle Id() const noexcept { return fId; }

 private:
  friend class TqvSessionNotifierItem;
  // Under the padlock.
  void Link(TqvSessionNotifierItem* aItem);
  void Unlink(TqvSessionNotifierItem* aItem);
  // The first item, taken out of the list with tick 0; nullptr when empty.
  TqvSessionNotifierItem* TakeFirst();

  mutable TqvPadlock fPadlock;
  TqvSessionNotifierItem* fHead = nullptr;
  TqvSessionNotifierItem* fTail = nullptr;
  const TqvObjectHandle fId;
};

// ---------------------------------------------------------------------------
// Sessions

// aResult starts False; set it to try again with the changed name and
// password.
using TqvLoginEvent = std::function<void(platform::TObject* aSender, std::u16string& aUserName,
                                         std::u16string& aPassword, bool& aResult)>;
// The layer's login callback: True to try again.
using TqvLoginCallback = std::function<bool(std::u16string& aUserName, std::u16string& aPassword)>;

// The layer's default login, used when a session's UserName or Password is
// empty; both empty unless the host sets them.
void qvdbSetDefaultLogin(std::u16string_view aUserName, std::u16string_view aPassword);
void qvdbGetDefaultLogin(std::u16string& aUserName, std::u16string& aPassword);
// The layer's login callback (none unless the host sets one); asked only in
// the thread that started the engine, when a session has no OnLogin.
void qvdbSetLoginCallback(TqvLoginCallback aCallback);

class TqvBaseSession : public TqvDataAccessStateComponent,
                       public IqvSessionNotifier,
                       public IqvSessionNotifications,
                       public IqvSessionExtension,
                       public IqvSessionRequests {
  QV_DATA_ACCESS_COMPONENT(TqvBaseSession)
 public:
  // The session's messages.
  static constexpr char16_t kNotConnected[] = u"The session is not connected to a server engine.";
  static constexpr char16_t kDefaultInOtherThread[] = u"Default session has been used in another thread";
  static constexpr char16_t kDefaultLocaleOption[] = u"SQL_DEFAULT_LOCALE";
  static constexpr char16_t kClientName[] = u"direct";
  // The time-out that -1 stands for.
  static constexpr int32_t kDefaultTimeout = 10000;

  explicit TqvBaseSession(platform::TComponent* aOwner);
  ~TqvBaseSession() override;
  // No longer the default session, then the inherited work (closing).
  void BeforeDestruction() override;

  // Not counted: the owner frees the component.
  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }

  virtual TqvBaseServerEngine* GetServerEngine() const = 0;
  // Timeout, -1 answered as 10000.
  virtual int32_t GetTimeout() const;
  // The engine, else 15465.
  virtual TqvBaseServerEngine* GetServerEngineChecked();
  // The server session's and then every linked database's and transaction
  // context's time-out.
  virtual void TimeoutChanged();
  // Find or create the implicit database, then activate it.
  virtual TqvDatabase* OpenDatabase(std::u16string_view aAliasName);
  // The implicit database of the alias, else nullptr.
  virtual TqvDatabase* FindDatabase(std::u16string_view aAliasName);
  // The alias name must pass CheckAliasName (10067, 10014 when empty); the
  // implicit database of the name (ignoring case), else nullptr unless
  // aCreate, else a new one owned by this session.
  TqvDatabase* FindOrCreateDatabase(std::u16string_view aAliasName, bool aCreate);

  // aPath cleared; the alias-name check's code, else (the session must be
  // started) the server session's AliasGetPath.
  TqvErrorCode GetAliasPath(std::u16string_view aAliasName, std::u16string& aPath);
  bool AliasExists(std::u16string_view aAliasName);

  // The server session while started, else nullptr.
  TqvAbstractSession* ServerSession() const noexcept { return fServerSession; }

  const std::u16string& UserName() const noexcept { return fUserName; }
  void SetUserName(std::u16string_view aValue);
  const std::u16string& CurrentUserName() const noexcept { return fCurrentUserName; }
  const std::u16string& Password() const noexcept { return fPassword; }
  void SetPassword(std::u16string_view aValue);
  int32_t PasswordRetries() const noexcept { return fPasswordRetries; }
  void SetPasswordRetries(int32_t aValue) noexcept { fPasswordRetries = aValue; }
  bool BeepOnLoginError() const noexcept { return fBeepOnLoginError; }
  void SetBeepOnLoginError(bool aValue) noexcept { fBeepOnLoginError = aValue; }
  int32_t Timeout() const noexcept { return fTimeout; }
  void SetTimeout(int32_t aValue);
  bool ClientLocaleAsDefault() const noexcept { return fClientLocaleAsDefault; }
  // Needs an inactive session on every call.
  void SetClientLocaleAsDefault(bool aValue);
  const TqvLoginEvent& OnLogin() const noexcept { return fOnLogin; }
  void SetOnLogin(TqvLoginEvent aEvent) { fOnLogin = std::move(aEvent); }

  // Whether this is the calling thread's default session; 8455 when it is
  // the default of another thread.
  bool GetDefault();
  // True: the calling thread's default (a previous default of the thread
  // is set to False first); False: no thread's default.
  void SetDefault(bool aValue);
  // The calling thread's default session, or nullptr.
  static TqvBaseSession* GetThreadDefaultSession();

  TqvDatabase* GetDefaultDatabase() const noexcept { return fDefaultDatabase; }
  TqvTransContext* GetDefaultTransContext() const noexcept { return fDefaultTransContext; }
  // Set by the database's and the context's Default.
  void SetDefaultDatabase(TqvDatabase* aDatabase) noexcept { fDefaultDatabase = aDatabase; }
  void SetDefaultTransContext(TqvTransContext* aContext) noexcept { fDefaultTransContext = aContext; }
  int32_t DatabaseCount() const noexcept { return static_cast<int32_t>(fDatabases.size()); }
  TqvDatabase* Databases(int32_t aIndex) const { return fDatabases.at(aIndex); }
  int32_t TransContextCount() const noexcept { return static_cast<int32_t>(fTransContexts.size()); }
  TqvTransContext* TransContexts(int32_t aIndex) const { return fTransContexts.at(aIndex); }

  // The notifications object, created on first use (installed by
  // compare-exchange); when the server session has notifications of its
  // own, the session registers itself there.
  IqvSessionNotifications* GetSessionNotifications();
  // IqvSessionNotifier: notifies the session's own notifiers.
  void Notify() override;
  // IqvSessionNotifications, answered by the notifications object.
  TqvSessionNotifierHandle RegisterNotifier(IqvSessionNotifier* aNotifier) override;
  void UnregisterNotifier(const TqvSessionNotifierHandle& aHandle) override;
  // Passed on to the server session when it implements them; else 0, and
  // 11278 ("Cannot locate or connect to network server.") for the requests
  // (a cancel does nothing). A time-out of 0 becomes GetTimeout.
  int32_t Execute(void* aArgument) override;
  TqvErrorCode SendRequest(void* aRequest, uint32_t aTimeout) override;
  TqvErrorCode ReceiveReply(void* aReply, uint32_t aTimeout) override;
  void CancelRequest(void* aRequest) override;

  void AddLink(TqvComponent* aComponent) override;
  void RemoveLink(TqvComponent* aComponent) override;

 protected:
  // OnLogin's answer; else the layer's callback in the thread that started
  // the engine; else False.
  virtual bool DoLogin(std::u16string& aUserName, std::u16string& aPassword);
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;

 private:
  friend struct TqvDefaultSessionSlot;
  // The requests interface of the server session, or nullptr.
  IqvSessionRequests* ServerRequests() const;
  uint32_t RequestTimeout(uint32_t aTimeout) const;
  void RegisterWithServerSession(TqvSessionNotifications& aNotifications);
  void FreeServerSession() noexcept;

  TqvAbstractSession* fServerSession = nullptr;  // owned
  TqvDefaultSessionSlot* fDefaultSlot = nullptr;
  std::vector<TqvDatabase*> fDatabases;
  std::vector<std::pair<std::u16string, TqvDatabase*>> fImplicitDatabases;
  TqvDatabase* fDefaultDatabase = nullptr;
  std::vector<TqvTransContext*> fTransContexts;
  TqvTransContext* fDefaultTransContext = nullptr;
  std::u16string fUserName;
  std::u16string fCurrentUserName;
  std::u16string fPassword;
  int32_t fPasswordRetries = 3;
  bool fBeepOnLoginError = true;
  int32_t fTimeout = -1;
  TqvLoginEvent fOnLogin;
  std::atomic<TqvSessionNotifications*> fNotifications{nullptr};
  bool fClientLocaleAsDefault = false;
};

class TqvSession : public TqvBaseSession {
  QV_DATA_ACCESS_COMPONENT(TqvSession)
 public:
  explicit TqvSession(platform::TComponent* aOwner) : TqvBaseSession(aOwner) {}
  // Closes, then lets go of the engine.
  void BeforeDestruction() override;

  TqvBaseServerEngine* GetServerEngine() const override { return fServerEngine; }
  TqvBaseServerEngine* ServerEngine() const noexcept { return fServerEngine; }
  // Needs an inactive session when it changes; moves the mutual link.
  virtual void SetServerEngine(TqvBaseServerEngine* aEngine);

  // An engine that goes away closes the session first.
  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override;
  bool DependsOn(TqvStateComponent* aOther) override;

 private:
  TqvBaseServerEngine* fServerEngine = nullptr;
};

}  // namespace quill
