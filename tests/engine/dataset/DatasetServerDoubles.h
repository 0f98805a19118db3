// Server doubles for the dataset layer's session, database, transaction
// context and cursor components, built on the server test doubles: an
// engine that checks user name and password as a server does (10036 for a
// wrong pair), sessions with aliases that record every database opened,
// transaction contexts with real transaction levels (10257 without one),
// databases that record table creation and pack and know which tables
// exist. A "rich" session also implements the interfaces a client session
// forwards (notifications, extension, requests). Beside them, a dataset
// double for the client cursor that logs what the cursor asks of it.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/dataset/qvdbCursor.h"
#include "engine/dataset/qvdbSession.h"
#include "platform/Component.h"
#include "tests/engine/server/ServerTestDoubles.h"

namespace quill::test {

struct TDatabaseOpenCall {
  std::u16string Kind;
  std::u16string NameOrPath;
  TqvAbstractTransContext* Context = nullptr;
  uint8_t OpenMode = 0;
  uint8_t ShareMode = 0;
  uint32_t Timeout = 0;
};

struct TSessionOpenCall {
  std::u16string UserName;
  std::u16string Password;
  std::u16string ClientName;
  uint32_t Timeout = 0;
};

// What the server saw, shared by every object of one engine.
struct TServerRecord {
  std::vector<TSessionOpenCall> SessionOpens;
  std::vector<TDatabaseOpenCall> DatabaseOpens;
  std::vector<uint32_t> ContextTimeouts;
  int TableExistsCalls = 0;
};

class TTestDatabase;

// The tables of a database folder, behind the databases of a TDsEngine:
// when an engine has one, its databases open cursors on, create and look
// for tables there.
class ITableFolder {
 public:
  virtual ~ITableFolder() = default;
  virtual TqvErrorCode CursorOpen(TTestDatabase* aDatabase, TqvAbstractCursor*& aCursor,
                                  std::u16string_view aTableName, std::u16string_view aPassword, uint8_t aOpenMode,
                                  uint8_t aShareMode, uint32_t aTimeout) = 0;
  // Replaces a table of that name with an empty one of aDictionary.
  virtual TqvErrorCode TableCreate(std::u16string_view aTableName, std::u16string_view aPassword,
                                   TqvDataDictionary* aDictionary) = 0;
  virtual TqvErrorCode TableExists(std::u16string_view aTableName, std::u16string_view aPassword, bool& aExists) = 0;
  // Gives a table aDictionary with its rows kept (fields carried over by
  // name, new ones given their insert defaults); 12289 unless the folder
  // can.
  virtual TqvErrorCode TableRestructure(std::u16string_view, std::u16string_view, TqvDataDictionary*)
  {
    return qvErrNotSupported;
  }
};

class TDsEngine : public TTestEngine {
  QV_COMPONENT(TDsEngine)
 public:
  explicit TDsEngine(platform::TComponent* aOwner = nullptr) : TTestEngine(aOwner) {}
  // 10036 unless user name and password are the accepted ones.
  TqvErrorCode SessionOpenEx(TqvAbstractSession*& aSession, std::u16string_view aUserName,
                             std::u16string_view aPassword, std::u16string_view aClientName, uint32_t aTimeout,
                             int32_t aClientVersion) override;

  std::u16string AcceptedUser;
  std::u16string AcceptedPassword;
  // Sessions made implement the forwarded interfaces.
  bool RichSessions = false;
  // Answered by DatabaseOpen when not 0.
  TqvErrorCode DatabaseOpenCode = 0;
  std::map<std::u16string, std::u16string> Aliases;
  // Tables that exist; an error code answered by TableExists when not 0.
  std::set<std::u16string> Tables;
  TqvErrorCode TableExistsCode = 0;
  // Answered by TableCreate and TablePack.
  TqvErrorCode TableCode = 0;
  // Makes the task record TablePack answers (none when empty: the pack
  // counts as done at once).
  std::function<TqvAbstractTaskInfo*(TqvAbstractSession* aSession)> PackTask;
  // The tables of the databases; nullptr: none (see ITableFolder).
  ITableFolder* Folder = nullptr;
  // Makes the statements StatementAlloc hands out (the test database's
  // own when empty).
  std::function<TqvAbstractStatement*(TqvAbstractDatabase* aDatabase, uint32_t aTimeout)> NewStatement;
  // Answers StatementExecDirect when set (12289 otherwise, as without an SQL
  // engine): the code, the stage reached, and what it writes into the
  // streams it is given (prepare errors, set-parameter errors, result,
  // output parameters).
  std::function<TqvErrorCode(platform::TStream* aPrepareErrors, platform::TStream* aSetParamErrors,
                             platform::TStream* aResult, platform::TStream* aOutput, int32_t& aStage)>
      ExecDirect;
  // The text and parameter list of the last one-call execution.
  TqvWideString ExecDirectText;
  TqvSqlParamList ExecDirectParams;
  TServerRecord Record;
};

class TDsSession : public TTestSession {
  QV_CLASS(TDsSession)
 public:
  TDsSession(TDsEngine* aEngine, uint32_t aTimeout, std::u16string_view aUserName, std::u16string_view aPassword,
             std::u16string_view aClientName)
      : TTestSession(aEngine, aTimeout, aUserName, aPassword, aClientName), fEngine(aEngine)
  {
  }
  TqvErrorCode AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) override;
  TqvErrorCode DatabaseOpen(TqvAbstractDatabase*& aDatabase, std::u16string_view aKind,
                            std::u16string_view aNameOrPath, TqvAbstractTransContext* aTransContext,
                            uint8_t aOpenMode, uint8_t aShareMode, uint32_t aTimeout) override;
  TqvErrorCode TransContextCreate(TqvAbstractTransContext*& aContext, uint32_t aTimeout) override;

  TDsEngine& Engine() const { return *fEngine; }

 private:
  TDsEngine* fEngine;
};

// A session of a server that also serves the interfaces a client session
// forwards; its own notifiers hear when it is freed.
class TDsRichSession : public TDsSession,
                       public IqvSessionNotifications,
                       public IqvSessionExtension,
                       public IqvSessionRequests {
  QV_CLASS(TDsRichSession)
 public:
  using TDsSession::TDsSession;
  void BeforeDestruction() override;

  TqvSessionNotifierHandle RegisterNotifier(IqvSessionNotifier* aNotifier) override
  {
    return Notifications.RegisterNotifier(aNotifier);
  }
  void UnregisterNotifier(const TqvSessionNotifierHandle& aHandle) override
  {
    Notifications.UnregisterNotifier(aHandle);
  }
  int32_t Execute(void* aArgument) override
  {
    LastArgument = aArgument;
    return 77;
  }
  TqvErrorCode SendRequest(void* aRequest, uint32_t aTimeout) override
  {
    LastArgument = aRequest;
    LastTimeout = aTimeout;
    return 5;
  }
  TqvErrorCode ReceiveReply(void* aReply, uint32_t aTimeout) override
  {
    LastArgument = aReply;
    LastTimeout = aTimeout;
    return 6;
  }
  void CancelRequest(void* aRequest) override { LastArgument = aRequest; }

  TqvSessionNotifications Notifications;
  void* LastArgument = nullptr;
  uint32_t LastTimeout = 0;
};

// Transaction levels: -1 without a transaction.
class TDsTransContext : public TTestTransContext {
  QV_CLASS(TDsTransContext)
 public:
  using TTestTransContext::TTestTransContext;
  TqvErrorCode StartTransaction(bool aFailSafe, bool aSnapshot) override;
  TqvErrorCode Commit() override;
  TqvErrorCode Rollback() override;
  TqvErrorCode TransactionGetLevel(int32_t& aLevel) override;

  int32_t DsLevel = -1;
  bool LastFailSafe = false;
};

struct TTableCreateCall {
  bool Overwrite = false;
  std::u16string Name;
  std::u16string Password;
  TqvDataDictionary* Dictionary = nullptr;
  uint8_t Kind = 0;
  bool AllowSystemTables = false;
};

class TDsDatabase : public TTestDatabase {
  QV_CLASS(TDsDatabase)
 public:
  TDsDatabase(TDsSession* aSession, uint32_t aTimeout, TqvAbstractTransContext* aContext)
      : TTestDatabase(aSession, aTimeout, aContext), fEngine(&aSession->Engine())
  {
  }
  TqvErrorCode TableCreate(bool aOverwrite, std::u16string_view aName, std::u16string_view aPassword,
                           TqvDataDictionary* aDictionary, uint8_t aKind, bool aAllowSystemTables) override;
  TqvErrorCode TablePack(std::u16string_view aName, std::u16string_view aPassword,
                         TqvAbstractTaskInfo*& aTask) override;
  TqvErrorCode TableExists(std::u16string_view aName, std::u16string_view aPassword, bool& aExists,
                           bool aAllowSystemTables) override;
  // Through the folder, at once (no task record); 12289 without a folder.
  TqvErrorCode TableRestructure(std::u16string_view aName, std::u16string_view aPassword,
                                TqvDataDictionary* aDictionary, platform::TObject* aMapping, bool aAllowSystemTables,
                                TqvAbstractTaskInfo*& aTask) override;
  TqvErrorCode CursorOpen(TqvAbstractCursor*& aCursor, std::u16string_view aTableName, std::u16string_view aPassword,
                          uint8_t aOpenMode, uint8_t aShareMode, uint32_t aTimeout, bool aAllowSystemTables) override;

  TqvErrorCode StatementAlloc(TqvAbstractStatement*& aStatement, uint32_t aTimeout) override;
  TqvErrorCode StatementExecDirect(uint32_t aTimeout, uint8_t aKind, const TqvWideString& aText,
                                   platform::TStream* aPrepareErrors, TqvSqlParamList* aParams,
                                   platform::TStream* aSetParamErrors, TqvAbstractCursor*& aCursor, uint8_t aLiveMode,
                                   platform::TStream* aResult, platform::TStream* aOutput, int32_t& aStage) override;

  std::vector<TTableCreateCall> Creates;
  // The open mode of each CursorOpen.
  std::vector<uint8_t> CursorOpenModes;
  std::vector<std::u16string> Packs;
  std::vector<std::u16string> Restructures;

 private:
  TDsEngine* fEngine;
};

// A dataset as its client cursor sees it: an alias name and a session from
// which it resolves its database, an open flag that refuses database
// changes, and a log of every call.
class TCursorDataSet : public platform::TComponent, public IqvCursorDataSet {
  QV_CLASS(TCursorDataSet)
 public:
  explicit TCursorDataSet(platform::TComponent* aOwner = nullptr,
                          TqvCursorDataSetKind aKind = TqvCursorDataSetKind::Table);
  void AfterConstruction() override;
  // Frees the cursor while the dataset is whole.
  void BeforeDestruction() override;

  TqvCursorDataSetKind CursorDataSetKind() const override { return fKind; }
  void ResolveDatabaseFromAlias() override;
  [[noreturn]] void RaiseDataSetError(std::u16string_view aMsg) override;
  void CloseFromCursor() override;
  void CheckInactiveFromCursor() override;
  void DatabaseTimeoutChanged() override { Log.push_back("timeout"); }
  void ReleaseServerStatement() override { Log.push_back("release"); }

  TqvCursor* Cursor() const { return fCursor; }

  std::u16string AliasName;
  TqvBaseSession* Session = nullptr;
  bool Open = false;
  std::vector<std::string> Log;

 private:
  TqvCursorDataSetKind fKind;
  TqvCursor* fCursor = nullptr;  // owned as a component
};

// An engine of these doubles, started, freed at the end of the scope.
using TDsEnginePtr = std::unique_ptr<TDsEngine, TFreeServerObject>;
TDsEnginePtr StartDsEngine();

}  // namespace quill::test
