// The in-process session (TqvServerSession): what a client gets from the
// server engine's SessionOpen. Through it the client opens databases (by
// alias, by folder path, or in memory with a path starting with "#"),
// creates transaction contexts, manages aliases (forwarded to the engine's
// alias handler), keeps the table passwords it knows, asks for registered
// engine classes and closes unused folders and tables. Also the record of
// one background task (TqvServerTaskInfo): progress, result, cancellation.
//
// Alias operations, closing folders and tables, opening a database and the
// class-name lists run without the session lock (the alias handler, the
// engine's folder list and the folder's database list have padlocks of
// their own); the password operations run in the session lock.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/server/qvsdServerEngine.h"
#include "platform/Threads.h"

namespace quill {

class TqvServerEngine;
class TqvServerFolder;
class TqvLocaleDescriptor;

class TqvServerSession : public TqvAbstractSession {
  QV_CLASS(TqvServerSession)
 public:
  TqvServerSession(TqvServerEngine* aEngine, uint32_t aTimeout, std::u16string_view aUserName,
                   std::u16string_view aPassword, std::u16string_view aClientAddress, int32_t aClientVersion);
  ~TqvServerSession() override;

  int32_t GetClientVersion() const override { return fClientVersion; }
  TqvServerEngine* GetEngine() const;

  // Aliases: name check, time-out, events 4 to 8 before and after, the
  // engine's alias handler (12289 without one). The list holds one line
  // "alias=path" per alias, names that are not identifiers left out.
  TqvErrorCode AliasAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aCreateFolder) override;
  TqvErrorCode AliasDelete(std::u16string_view aAlias) override;
  TqvErrorCode AliasModify(std::u16string_view aAlias, std::u16string_view aNewName, std::u16string_view aNewPath,
                           bool aCreateFolder) override;
  TqvErrorCode AliasGetList(platform::TStringList& aList) override;
  TqvErrorCode AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) override;

  // Passwords, in the session lock; the internal operations run without
  // it (the SQL layer calls them). Add: empty 9986, present 10009; remove:
  // empty 9986, absent 8712.
  TqvErrorCode PasswordAdd(std::u16string_view aPassword) override;
  TqvErrorCode PasswordRemove(std::u16string_view aPassword) override;
  TqvErrorCode PasswordRemoveAll() override;
  TqvErrorCode InternalPasswordAdd(std::u16string_view aPassword);
  TqvErrorCode InternalPasswordRemove(std::u16string_view aPassword);
  TqvErrorCode InternalPasswordRemoveAll();
  // aPassword alone, or every password of the session when it is empty.
  platform::TStringList PasswordList(std::u16string_view aPassword) const override;

  // Events 9 and 10 around the engine's closing of unused folders and
  // tables; no session lock.
  TqvErrorCode CloseInactiveFolders() override;
  TqvErrorCode CloseInactiveTables() override;

  // aKind "Name" (an alias) or "Path" (a folder), in any letter case; the
  // path trimmed, made absolute, given a trailing delimiter (10018 when the
  // folder does not exist); a path starting with "#" is an in-memory
  // folder. The share rules against the folder's open databases (10253).
  TqvErrorCode DatabaseOpen(TqvAbstractDatabase*& aDatabase, std::u16string_view aKind,
                            std::u16string_view aNameOrPath, TqvAbstractTransContext* aTransContext,
                            uint8_t aOpenMode, uint8_t aShareMode, uint32_t aTimeout) override;
  TqvErrorCode TransContextCreate(TqvAbstractTransContext*& aContext, uint32_t aTimeout) override;
  // Kinds: 0 auto-increment engines, 1 BLOB engines, 3 encryption engines,
  // 4 default-value descriptors, 5 field-validation descriptors, 6 record
  // engines, 7 action descriptors; any other 8712.
  TqvErrorCode GetRegisteredClassNames(int32_t aKind, platform::TStringList& aList) override;
  // The locale of the option "SQL_DEFAULT_LOCALE" (read once per session);
  // nullptr when the option is absent or not a positive number.
  TqvLocaleDescriptor* GetDefaultLocale();

 private:
  TqvErrorCode OpenOnFolder(TqvAbstractDatabase*& aDatabase, std::u16string_view aName, uint32_t aTimeout,
                            uint8_t aShareMode, uint8_t aOpenMode, TqvServerFolder* aFolder,
                            TqvAbstractTransContext* aTransContext);

  int32_t fClientVersion;
  std::vector<std::u16string> fPasswords;
  std::unique_ptr<TqvLocaleDescriptor> fDefaultLocale;
  bool fLocaleLoaded = false;
};

// The record of a background task: its status under a padlock, the cancel
// request and the running flag the task thread keeps, and the thread that
// runs the task (qvsrServerTasks.h), which the record owns and joins when it
// goes: freeing a running task asks it to stop and waits for its thread.
//
// While a thread runs the task (from the moment a starter attaches one),
// Cancel only requests: the work stops at its next progress report, and the
// thread sets the result and the finished flag at its end (FinishRun), so
// that the status tells what happened. A task without a thread is finished
// by Cancel at once with 13062. A finished task ignores Cancel.
class TqvServerTaskInfo : public TqvAbstractTaskInfo {
  QV_CLASS(TqvServerTaskInfo)
 public:
  TqvServerTaskInfo(TqvAbstractSession* aSession, uint8_t aPriority, uint32_t aTotal);
  ~TqvServerTaskInfo() override;
  // Cancels and joins the thread (see the top).
  void BeforeDestruction() override;

  TqvErrorCode GetStatus(bool& aFinished, TqvTaskStatus& aStatus) override;
  TqvErrorCode Cancel() override;
  // True ("stop") after a cancel request, changing nothing; else stores
  // the counts and the result code and computes the percent.
  bool UpdateProgress(uint32_t aDone, int32_t aSecondCount, TqvErrorCode aResultCode);
  void SetFinished();
  // Called on the task's thread at every progress report, before the
  // cancel request is looked at; set it before the task starts.
  using TProgressObserver = std::function<void(TqvServerTaskInfo& aTask, uint32_t aDone)>;
  void SetProgressObserver(TProgressObserver aObserver) { fProgressObserver = std::move(aObserver); }
  // The last report of a run: stores the counts and the result also after
  // a cancel request, then sets the finished flag.
  void FinishRun(uint32_t aDone, int32_t aSecondCount, TqvErrorCode aResultCode);
  virtual void Initialize() {}
  // The work, run by the task thread after Initialize. Every Execute sets
  // the running flag and signals the event first, and ends (also on
  // failure) with FinishRun and the running flag cleared. The base has no
  // work and finishes with 12289.
  virtual void Execute();
  // Whether teardown of the session or engine cancels the task before it
  // joins it (a count, a recovery), or lets it run to its end (pack,
  // restructure, copy, index rebuild).
  virtual bool CancelAtTeardown() const { return false; }
  // Teardown: cancels when CancelAtTeardown says so, then waits until the
  // thread has ended.
  void EndForTeardown() override;

  // The thread that runs the task; the record owns it from now on. Called
  // by the starter before the thread runs (nullptr when the start failed).
  void AttachThread(platform::TThread* aThread);
  // Marks the task as run by a thread from now on (before the thread
  // exists, so that a cancel in between only requests).
  void BeginThreadStart();
  // Waits until the task's thread has ended; nothing without one.
  void JoinThread();
  bool HasThread() const noexcept { return fThreaded.load(std::memory_order_acquire); }

  uint8_t GetPriority() const noexcept { return fPriority; }
  bool IsCancelRequested() const noexcept { return fCancelRequested.load(std::memory_order_acquire); }
  const std::atomic<bool>* CancelRequest() const noexcept { return &fCancelRequested; }
  void SetRunning(bool aRunning) noexcept { fRunning.store(aRunning, std::memory_order_release); }
  bool IsRunning() const noexcept { return fRunning.load(std::memory_order_acquire); }
  TqvEvent& GetEvent() noexcept { return fEvent; }

 private:
  // Under the padlock.
  void StoreProgress(uint32_t aDone, int32_t aSecondCount, TqvErrorCode aResultCode);

  uint8_t fPriority;
  TqvPadlock fPadlock;
  TqvTaskStatus fStatus;
  std::atomic<bool> fCancelRequested{false};
  std::atomic<bool> fRunning{false};
  std::atomic<bool> fThreaded{false};
  TqvEvent fEvent;
  TProgressObserver fProgressObserver;
  std::unique_ptr<platform::TThread, platform::TFreeObject> fThread;
};

}  // namespace quill
