// The abstract server interface: the server engine component, the session,
// the transaction context, the database and the background-task record (the
// cursor and the statement are in qvsdServerEngineCursor.h). The dataset
// layer holds these objects and calls their virtual operations; the
// in-process engine (qvsrServerEngine) overrides them.
//
// Object tree: an engine has sessions; a session has databases, transaction
// contexts and task records; a database has cursors and statements. Each
// owner keeps its children in a padlocked list (TqvChildList): a child links
// itself in when it is made and out when it is freed; the owner frees what
// is left with FreeUnlessDestroying. The engine counts live sessions,
// databases, transaction contexts, cursors and statements.
//
// Every public operation of a session-owned object answers a code and runs
// its inner part in the frame of qvsdServerEngineFrame.h; operations that
// only read fixed data (versions, GetInfo, GetRegisteredClassNames) run
// without it.
//
// Freeing: every object with Free(). A session's destruction marks its lock
// failed with clean-up (FailedCleanup frees its task records, databases and
// transaction contexts) and waits until a thread still at work in it has
// left, before anything is freed. ReleaseResources may run twice for a child
// (its owner's release, then its own destruction) and must allow that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllList.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "engine/server/qvsdServerEngineFrame.h"
#include "platform/DateTime.h"

namespace quill {

class TqvAbstractSession;
class TqvAbstractTransContext;
class TqvBaseServerEngine;
class TqvIndexDescriptor;
class TqvServerDatabase;

// Server errors raised by the in-process engine's objects.
QV_DECLARE_EXCEPTION(EqvServerEngineException, EqvServerException)

// Item names of a session's description (GetInfo).
inline constexpr char16_t qvInfoSessionID[] = u"Session.ID";
inline constexpr char16_t qvInfoSessionConnectedSince[] = u"Session.ConnectedSince";
inline constexpr char16_t qvInfoSessionUserName[] = u"Session.UserName";
inline constexpr char16_t qvInfoSessionAuthenticated[] = u"Session.Authenticated";

// The transaction operations a database and a transaction context share;
// all answer a code.
class TqvBaseTransContext : public TqvAbstractTimeoutObject {
  QV_CLASS(TqvBaseTransContext)
 public:
  using TqvAbstractTimeoutObject::TqvAbstractTimeoutObject;

  virtual TqvErrorCode StartTransaction(bool aFailSafe, bool aSnapshot) = 0;
  // Also locks the tables of aCursors at the start.
  virtual TqvErrorCode StartTransactionWith(bool aFailSafe, bool aSnapshot,
                                            std::span<TqvAbstractCursor* const> aCursors) = 0;
  virtual TqvErrorCode Commit() = 0;
  virtual TqvErrorCode Rollback() = 0;
  virtual TqvErrorCode CorruptTransaction() = 0;
  // 10257 ("No user transaction is currently in progress.") without one.
  virtual TqvErrorCode TransactionGetLevel(int32_t& aLevel) = 0;
};

// One open database of a session on one folder.
class TqvAbstractDatabase : public TqvBaseTransContext {
  QV_CLASS(TqvAbstractDatabase)
 public:
  // Shares the session's lock and links into its list. Without a
  // transaction context it asks the session for one (TransContextCreate;
  // a failure raises its code) and keeps it as its own.
  TqvAbstractDatabase(TqvAbstractSession* aSession, uint32_t aTimeout, TqvAbstractTransContext* aTransContext);
  // Leaves the context's and the session's lists, frees its statements, its
  // cursors, then its own transaction context.
  ~TqvAbstractDatabase() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;
  // Inherited, then the own transaction context, every cursor and every
  // statement release their resources.
  void ReleaseResources() override;

  // The server engine's own database, without a class-record test; nullptr
  // for every other kind.
  virtual TqvServerDatabase* AsServerDatabase() noexcept { return nullptr; }

  // The transaction context in use: options are inherited through it.
  TqvExtendableServerObject* GetParent() const override;
  // Also sets the own transaction context's time-out.
  void SetTimeout(uint32_t aTimeout) override;

  // The six transaction operations, answered by the context in use.
  TqvErrorCode StartTransaction(bool aFailSafe, bool aSnapshot) override;
  TqvErrorCode StartTransactionWith(bool aFailSafe, bool aSnapshot,
                                    std::span<TqvAbstractCursor* const> aCursors) override;
  TqvErrorCode Commit() override;
  TqvErrorCode Rollback() override;
  TqvErrorCode CorruptTransaction() override;
  TqvErrorCode TransactionGetLevel(int32_t& aLevel) override;

  // Table operations (the task operations answer a task record the caller
  // frees). Table kinds: 0 in files of the folder, 1 in memory of the
  // folder, 2 in memory of this database, 3 owned by one cursor.
  virtual TqvErrorCode TableCreate(bool aOverwrite, std::u16string_view aTableName, std::u16string_view aPassword,
                                   TqvDataDictionary* aDictionary, uint8_t aKind, bool aAllowSystemTables) = 0;
  virtual TqvErrorCode TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                                 TqvAbstractTaskInfo*& aTask) = 0;
  virtual TqvErrorCode TableCopy(std::u16string_view aTableName, std::u16string_view aPassword,
                                 TqvAbstractDatabase* aTarget, TqvAbstractTaskInfo*& aTask) = 0;
  virtual TqvErrorCode TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                         std::u16string_view aIndexName, int32_t aIndexNumber,
                                         TqvAbstractTaskInfo*& aTask) = 0;
  // aMapping is the field map of the restructure (nullptr: by name).
  virtual TqvErrorCode TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                        TqvDataDictionary* aNewDictionary, platform::TObject* aMapping,
                                        bool aAllowSystemTables, TqvAbstractTaskInfo*& aTask) = 0;
  virtual TqvErrorCode TableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                     TqvIndexDescriptor* aIndexDescriptor, bool aFlag) = 0;
  virtual TqvErrorCode TableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                      std::u16string_view aIndexName, int32_t aIndexNumber) = 0;
  virtual TqvErrorCode TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                   std::u16string_view aPassword) = 0;
  virtual TqvErrorCode TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                                    TqvAbstractTaskInfo*& aTask) = 0;
  virtual TqvErrorCode TableDelete(std::u16string_view aTableName, std::u16string_view aPassword) = 0;
  virtual TqvErrorCode TableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) = 0;
  virtual TqvErrorCode TableChangePassword(std::u16string_view aTableName, std::u16string_view aPassword,
                                           std::u16string_view aNewPassword) = 0;
  virtual TqvErrorCode TableExists(std::u16string_view aTableName, std::u16string_view aPassword, bool& aExists,
                                   bool aAllowSystemTables) = 0;
  virtual TqvErrorCode TableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TqvDataDictionary* aDictionary) = 0;
  virtual TqvErrorCode TableGetList(platform::TStringList& aList) = 0;
  virtual TqvErrorCode TableGetAutoIncValue(std::u16string_view aTableName, std::u16string_view aPassword,
                                            int64_t& aValue) = 0;
  virtual TqvErrorCode GetChangedTables(platform::TStringList& aList) = 0;
  // Open modes: 0 read-only, 2 read-write (1 counts as 2); share modes: 0
  // exclusive, 1 shared, 2 shared without other writers.
  virtual TqvErrorCode CursorOpen(TqvAbstractCursor*& aCursor, std::u16string_view aTableName,
                                  std::u16string_view aPassword, uint8_t aOpenMode, uint8_t aShareMode,
                                  uint32_t aTimeout, bool aAllowSystemTables) = 0;
  virtual TqvErrorCode StatementAlloc(TqvAbstractStatement*& aStatement, uint32_t aTimeout) = 0;
  // Allocates, prepares, sets the parameters, executes and (with
  // aOutputParams) reads the parameters back in one call; aStage tells how
  // far it got (0 .. 5).
  virtual TqvErrorCode StatementExecDirect(uint32_t aTimeout, uint8_t aStatementKind, const TqvWideString& aText,
                                           platform::TStream* aPrepareErrors, TqvSqlParamList* aParams,
                                           platform::TStream* aSetParamErrors, TqvAbstractCursor*& aCursor,
                                           uint8_t aLiveMode, platform::TStream* aResultStream,
                                           platform::TStream* aOutputParams, int32_t& aStage) = 0;
  virtual TqvErrorCode GetFreeDiskSpace(int64_t& aKBytes) = 0;
  virtual TqvErrorCode GetPath(std::u16string& aPath) = 0;

  // True when the database's own option "ALLOWSYSTEMTABLEACCESS" (not
  // inherited) is "1".
  bool AllowSystemTableAccess();
  // When the context in use is shared, leaves it for an own new context.
  void UseOwnTransContext();

  TqvAbstractTransContext* GetTransContext() const noexcept { return fTransContext; }
  TqvAbstractTransContext* GetOwnTransContext() const noexcept { return fOwnTransContext; }

  using TCursors = TqvChildList<TqvAbstractCursor, &TqvAbstractCursor::fDatabaseLinks>;
  using TStatements = TqvChildList<TqvAbstractStatement, &TqvAbstractStatement::fDatabaseLinks>;
  TCursors& Cursors() noexcept { return fCursors; }
  TStatements& Statements() noexcept { return fStatements; }

 private:
  friend class TqvAbstractSession;
  friend class TqvAbstractTransContext;
  void LinkToContext(TqvAbstractTransContext* aContext);
  void UnlinkFromContext();

  TqvChildLinks<TqvAbstractDatabase> fSessionLinks;
  TqvAbstractTransContext* fTransContext = nullptr;
  TqvAbstractTransContext* fOwnTransContext = nullptr;
  TqvChildLinks<TqvAbstractDatabase> fContextLinks;
  TCursors fCursors;
  TStatements fStatements;
  bool fCounted = false;
};

// A transaction context: the transactions of one or more databases of a
// session.
class TqvAbstractTransContext : public TqvBaseTransContext {
  QV_CLASS(TqvAbstractTransContext)
 public:
  // Shares the session's lock and links into its list.
  TqvAbstractTransContext(TqvAbstractSession* aSession, uint32_t aTimeout);
  ~TqvAbstractTransContext() override;
  void AfterConstruction() override;
  // Inherited release (Terminate), then every database still using the
  // context moves to an own new context.
  void BeforeDestruction() override;
  // Inherited, then Terminate.
  void ReleaseResources() override;

  // Rolls back everything; nothing here.
  virtual void RollbackAll() {}
  // Marks the context closing, then RollbackAll.
  virtual void Terminate();

  bool IsClosing() const noexcept { return fClosing.load(std::memory_order_acquire); }

  using TDatabases = TqvChildList<TqvAbstractDatabase, &TqvAbstractDatabase::fContextLinks>;
  TDatabases& Databases() noexcept { return fDatabases; }

 private:
  friend class TqvAbstractSession;

  std::atomic<bool> fClosing{false};
  bool fCounted = false;
  TqvChildLinks<TqvAbstractTransContext> fSessionLinks;
  TDatabases fDatabases;
};

// The progress of a background task. Ticks are of the monotonic clock
// (platform/Clock.h).
struct TqvTaskStatus {
  uint64_t StartTick = 0;
  uint64_t LastTick = 0;
  uint32_t Total = 0;
  uint32_t Done = 0;
  int32_t SecondCount = 0;
  TqvErrorCode ResultCode = 0;
  uint8_t Percent = 0;
  bool Finished = false;
};

// The record of a background task of a session (pack, restructure, index
// rebuild, record count, recovery).
class TqvAbstractTaskInfo : public TqvExtendableServerObject {
  QV_CLASS(TqvAbstractTaskInfo)
 public:
  // Links into the session's task list.
  explicit TqvAbstractTaskInfo(TqvAbstractSession* aSession);
  ~TqvAbstractTaskInfo() override;
  // Cancel, then inherited.
  void ReleaseResources() override;

  virtual TqvErrorCode GetStatus(bool& aFinished, TqvTaskStatus& aStatus) = 0;
  virtual TqvErrorCode Cancel() = 0;
  // Teardown of the session: waits until the task's work has ended (a task
  // that must not outlive its session is cancelled first); nothing here.
  virtual void EndForTeardown() {}

 private:
  friend class TqvAbstractSession;
  TqvChildLinks<TqvAbstractTaskInfo> fSessionLinks;
};

// A client's session with the server engine.
class TqvAbstractSession : public TqvAbstractTimeoutObject {
  QV_CLASS(TqvAbstractSession)
 public:
  // The session's lock (with FailedCleanup as its clean-up), the connect
  // time, and the link into the engine's session list.
  TqvAbstractSession(TqvBaseServerEngine* aEngine, uint32_t aTimeout, std::u16string_view aUserName,
                     std::u16string_view aPassword, std::u16string_view aClientAddress);
  // Leaves the engine's list; the lock goes last.
  ~TqvAbstractSession() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;
  // Fail(True, True), then waits until a thread still inside has left and
  // the clean-up has run; then inherited.
  void ReleaseResources() override;
  TqvBaseServerEngine* GetServerEngine() const override { return fServerEngine; }

  // The version the client gave; here the engine's, 30400.
  virtual int32_t GetClientVersion() const;
  virtual int32_t GetServerVersion() const;
  virtual void UnlinkFromEngine();
  // MarkFailed of the session lock.
  virtual void Fail(bool aRunCleanup, bool aWait);
  // The lock's clean-up: releases, then frees every task record, database
  // and transaction context.
  virtual TqvErrorCode FailedCleanup();
  // Never called by the engine; answers 0.
  virtual int32_t DoCallback(int32_t aArg1, int32_t aArg2);
  virtual TqvErrorCode AliasAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aCreateFolder) = 0;
  virtual TqvErrorCode AliasDelete(std::u16string_view aAlias) = 0;
  virtual TqvErrorCode AliasModify(std::u16string_view aAlias, std::u16string_view aNewName,
                                   std::u16string_view aNewPath, bool aCreateFolder) = 0;
  virtual TqvErrorCode AliasGetList(platform::TStringList& aList) = 0;
  virtual TqvErrorCode AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) = 0;
  virtual TqvErrorCode PasswordAdd(std::u16string_view aPassword) = 0;
  virtual TqvErrorCode PasswordRemove(std::u16string_view aPassword) = 0;
  virtual TqvErrorCode PasswordRemoveAll() = 0;
  // The passwords a table is tried with: aPassword alone when given; a
  // session that keeps passwords answers its own list for an empty one.
  virtual platform::TStringList PasswordList(std::u16string_view aPassword) const;
  virtual TqvErrorCode CloseInactiveFolders() = 0;
  virtual TqvErrorCode CloseInactiveTables() = 0;
  // aKind "Name" (an alias) or "Path" (a folder); aTransContext nullptr for
  // an own context.
  virtual TqvErrorCode DatabaseOpen(TqvAbstractDatabase*& aDatabase, std::u16string_view aKind,
                                    std::u16string_view aNameOrPath, TqvAbstractTransContext* aTransContext,
                                    uint8_t aOpenMode, uint8_t aShareMode, uint32_t aTimeout) = 0;
  virtual TqvErrorCode TransContextCreate(TqvAbstractTransContext*& aContext, uint32_t aTimeout) = 0;
  virtual TqvErrorCode GetRegisteredClassNames(int32_t aKind, platform::TStringList& aList) = 0;
  // Appends the session's description: its number and connect time, its
  // user (or "anonymous User"), and its client address when known.
  virtual void GetInfo(platform::TStringList& aList);

  TqvSimpleLock& Lock() noexcept { return fLock; }
  platform::TDateTime GetConnectTime() const noexcept { return fConnectTime; }
  const std::u16string& GetUserName() const noexcept { return fUserName; }
  const std::u16string& GetPassword() const noexcept { return fPassword; }
  const std::u16string& GetClientAddress() const noexcept { return fClientAddress; }
  bool IsAuthenticated() const noexcept { return fAuthenticated; }
  void SetAuthenticated(bool aValue) noexcept { fAuthenticated = aValue; }
  bool IsCleanedUp() const noexcept { return fCleanedUp.load(std::memory_order_acquire); }

  using TDatabases = TqvChildList<TqvAbstractDatabase, &TqvAbstractDatabase::fSessionLinks>;
  using TTransContexts = TqvChildList<TqvAbstractTransContext, &TqvAbstractTransContext::fSessionLinks>;
  using TTasks = TqvChildList<TqvAbstractTaskInfo, &TqvAbstractTaskInfo::fSessionLinks>;
  TDatabases& Databases() noexcept { return fDatabases; }
  TTransContexts& TransContexts() noexcept { return fTransContexts; }
  TTasks& Tasks() noexcept { return fTasks; }

 private:
  friend class TqvBaseServerEngine;

  // Destroyed last.
  TqvSimpleLock fLock;
  TqvBaseServerEngine* fServerEngine;
  TqvChildLinks<TqvAbstractSession> fEngineLinks;
  TDatabases fDatabases;
  TTransContexts fTransContexts;
  TTasks fTasks;
  platform::TDateTime fConnectTime;
  std::u16string fUserName;
  std::u16string fPassword;
  bool fAuthenticated = false;
  std::u16string fClientAddress;
  bool fCounted = false;
  std::atomic<bool> fCleanedUp{false};
};

// What a component attached to the engine hears of server objects (the
// dataset layer's data-access components implement it). Created comes
// before the object's extenders hear of it, so an observer may attach its
// own; Destroyed comes from the object's last destructor steps, when the
// pointer is only an identity.
class IqvServerObjectObserver {
 public:
  virtual void ServerObjectCreated(TqvAbstractServerObject* aObject) = 0;
  virtual void ServerObjectDestroyed(TqvAbstractServerObject* aObject) = 0;

 protected:
  ~IqvServerObjectObserver() = default;
};

// The kinds of objects the engine counts.
enum class TqvServerObjectKind : uint8_t { Session, Database, TransContext, Cursor, Statement };

// Counts aObject in (aIn) or out of its engine's count of aKind, once:
// aCounted tells whether it is counted.
void qvCountServerObject(TqvAbstractServerObject& aObject, TqvServerObjectKind aKind, bool& aCounted, bool aIn);

// The server engine component.
class TqvBaseServerEngine : public TqvStateComponent {
  QV_COMPONENT(TqvBaseServerEngine)
 public:
  explicit TqvBaseServerEngine(platform::TComponent* aOwner);
  ~TqvBaseServerEngine() override;

  // The code of an exception (qvConvertException), logged to the engine's
  // event log when logging is enabled. Never raises.
  virtual TqvErrorCode HandleException(const std::exception_ptr& aException) noexcept;
  // The exception class of server errors (a descendant of
  // EqvBaseException).
  virtual const platform::TExceptionClass& GetServerExceptionClass() const = 0;
  // Tell every attached observer component that is started.
  virtual void NotifyObjectCreated(TqvAbstractServerObject* aObject);
  virtual void NotifyObjectDestroyed(TqvAbstractServerObject* aObject);
  virtual void GetServerID(platform::TGUID& aID) = 0;
  virtual void ReadServerName(std::u16string& aName) = 0;
  // SessionOpenEx with the engine's version as the client version.
  virtual TqvErrorCode SessionOpen(TqvAbstractSession*& aSession, std::u16string_view aUserName,
                                   std::u16string_view aPassword, std::u16string_view aClientName,
                                   uint32_t aTimeout);
  virtual TqvErrorCode SessionOpenEx(TqvAbstractSession*& aSession, std::u16string_view aUserName,
                                     std::u16string_view aPassword, std::u16string_view aClientName,
                                     uint32_t aTimeout, int32_t aClientVersion) = 0;

  // Inherited, then "Sessions", "Databases", "Transaction Contexts",
  // "Cursors", "Statements" and their counts with thousands separators.
  void GetStatisticNames(platform::TStringList& aList) override;
  void GetStatisticValues(platform::TStringList& aList) override;
  // Inherited; a component that implements IqvServerObjectObserver also
  // joins or leaves the observers.
  void AddLink(TqvComponent* aComponent) override;
  void RemoveLink(TqvComponent* aComponent) override;
  bool HasUptime() override { return true; }

  int32_t ObjectCount(TqvServerObjectKind aKind) const noexcept;
  void CountObject(TqvServerObjectKind aKind, int32_t aDelta) noexcept;
  using TSessions = TqvChildList<TqvAbstractSession, &TqvAbstractSession::fEngineLinks>;
  // The sessions, under the engine padlock.
  TSessions& Sessions() noexcept { return fSessions; }

 protected:
  // Inherited, then frees every session.
  void DoStop() override;

 private:
  // Tells the started observers, under the list's read lock.
  void NotifyObservers(TqvAbstractServerObject* aObject, bool aCreated);

  TSessions fSessions;
  TqvListPortal fObservers;
  std::atomic<int32_t> fCounts[5] = {};
};

}  // namespace quill
