/*
 * Plays the server for dataset-layer tests, with answers that the test sets on the engine object.
 * Sessions and databases keep a pointer to that engine, so one set of fields steers them all and
 * one Record collects what they were asked. Calls are generally recorded before the configured
 * error is looked at, so refused attempts show up too. When the engine has a Folder, table work is
 * passed on to it. TCursorDataSet stands on the client side instead: it owns a real TqvCursor and
 * logs the cursor's callbacks.
 */
#include "tests/engine/dataset/DatasetServerDoubles.h"

#include <utility>

#include "engine/dataset/qvdbDatabase.h"

namespace quill::test {

QV_IMPLEMENT_COMPONENT(TDsEngine, TTestEngine)
QV_IMPLEMENT_CLASS(TDsSession, TTestSession)
QV_IMPLEMENT_CLASS(TDsRichSession, TDsSession)
QV_IMPLEMENT_CLASS(TDsTransContext, TTestTransContext)
QV_IMPLEMENT_CLASS(TDsDatabase, TTestDatabase)
QV_IMPLEMENT_CLASS(TCursorDataSet, platform::TComponent)

TqvErrorCode TDsEngine::SessionOpenEx(TqvAbstractSession*& aSession, std::u16string_view aUserName,
                                      std::u16string_view aPassword, std::u16string_view aClientName,
                                      uint32_t aTimeout, int32_t aClientVersion)
{
  aSession = nullptr;
  // Recorded before the check, so a refused login is still seen by the test. The comparison below
  // is exact, including case.
  Record.SessionOpens.push_back(
      {std::u16string(aUserName), std::u16string(aPassword), std::u16string(aClientName), aTimeout});
  if (aUserName != AcceptedUser || aPassword != AcceptedPassword)
    return qvErrInvalidUserPassword;
  // Read at each login: changing RichSessions affects later sessions, not those already open.
  if (RichSessions)
    aSession = platform::Create<TDsRichSession>(this, aTimeout, aUserName, aPassword, aClientName);
  else
    aSession = platform::Create<TDsSession>(this, aTimeout, aUserName, aPassword, aClientName);
  return qvErrNone;
}

TqvErrorCode TDsSession::AliasGetPath(std::u16string_view aAlias, std::u16string& aPath)
{
  aPath.clear();
  return RunUnlocked([&] {
    // Scans the whole map because its own lookup is case-sensitive while SameText ignores case. If
    // two aliases differ only in case, the first in map order wins: "DB1" comes before "Db1".
    for (const auto& [alias, path] : fEngine->Aliases)
      if (platform::SameText(alias, aAlias)) {
        aPath = path;
        return qvErrNone;
      }
    return qvErrUnknownDb;
  });
}

TqvErrorCode TDsSession::DatabaseOpen(TqvAbstractDatabase*& aDatabase, std::u16string_view aKind,
                                      std::u16string_view aNameOrPath, TqvAbstractTransContext* aTransContext,
                                      uint8_t aOpenMode, uint8_t aShareMode, uint32_t aTimeout)
{
  aDatabase = nullptr;
  fEngine->Record.DatabaseOpens.push_back({std::u16string(aKind), std::u16string(aNameOrPath), aTransContext,
                                           aOpenMode, aShareMode, aTimeout});
  return RunUnlocked([&] {
    // A configured code leaves aDatabase null, though the call is already in the record.
    if (fEngine->DatabaseOpenCode)
      return fEngine->DatabaseOpenCode;
    aDatabase = platform::Create<TDsDatabase>(this, aTimeout, aTransContext);
    return qvErrNone;
  });
}

TqvErrorCode TDsSession::TransContextCreate(TqvAbstractTransContext*& aContext, uint32_t aTimeout)
{
  aContext = nullptr;
  fEngine->Record.ContextTimeouts.push_back(aTimeout);
  return RunUnlocked([&] { aContext = platform::Create<TDsTransContext>(this, aTimeout); });
}

void TDsRichSession::BeforeDestruction()
{
  // Notifiers are told while the session is still whole, before the base class starts its
  // teardown.
  Notifications.NotifyAll();
  TDsSession::BeforeDestruction();
}

TqvErrorCode TDsTransContext::StartTransaction(bool aFailSafe, bool aSnapshot)
{
  return RunOperation([&] {
    LastFailSafe = aFailSafe;
    // Levels count from -1: a first start gives 0 and a nested one 1. Two commits then lead back
    // to -1, and a third answers qvErrNoActiveTran without changing the level.
    ++DsLevel;
  });
}

TqvErrorCode TDsTransContext::Commit()
{
  return RunOperation([&] {
    if (DsLevel < 0)
      return qvErrNoActiveTran;
    --DsLevel;
    return qvErrNone;
  });
}

TqvErrorCode TDsTransContext::Rollback()
{
  // Only the level is modelled, so a rollback ends one level just as a commit does and restores no
  // data.
  return Commit();
}

TqvErrorCode TDsTransContext::TransactionGetLevel(int32_t& aLevel)
{
  return RunOperation([&] {
    // The level is written even when the answer is an error, so the caller then reads -1.
    aLevel = DsLevel;
    return DsLevel < 0 ? qvErrNoActiveTran : qvErrNone;
  });
}

TqvErrorCode TDsDatabase::TableCreate(bool aOverwrite, std::u16string_view aName, std::u16string_view aPassword,
                                      TqvDataDictionary* aDictionary, uint8_t aKind, bool aAllowSystemTables)
{
  return RunOperation([&] {
    // The record keeps the dictionary pointer, not a copy: look into it only while the caller's
    // dictionary is alive.
    Creates.push_back(
        {aOverwrite, std::u16string(aName), std::u16string(aPassword), aDictionary, aKind, aAllowSystemTables});
    // A non-zero TableCode wins over the folder, which is then not touched. aOverwrite is recorded
    // but not passed on, as the folder's TableCreate always replaces.
    if (fEngine->TableCode == 0 && fEngine->Folder)
      return fEngine->Folder->TableCreate(aName, aPassword, aDictionary);
    return fEngine->TableCode;
  });
}

TqvErrorCode TDsDatabase::TablePack(std::u16string_view aName, std::u16string_view, TqvAbstractTaskInfo*& aTask)
{
  aTask = nullptr;
  return RunOperation([&] {
    Packs.emplace_back(aName);
    // Success with a null aTask means the pack is already finished; a task is made only when
    // TableCode is 0.
    if (fEngine->TableCode == 0 && fEngine->PackTask)
      aTask = fEngine->PackTask(GetSession());
    return fEngine->TableCode;
  });
}

TqvErrorCode TDsDatabase::TableRestructure(std::u16string_view aName, std::u16string_view aPassword,
                                          TqvDataDictionary* aDictionary, platform::TObject*, bool,
                                          TqvAbstractTaskInfo*& aTask)
{
  aTask = nullptr;
  return RunOperation([&] {
    Restructures.emplace_back(aName);
    // TableCode plays no part here: the folder alone decides the answer, and aTask stays null
    // because the work is done within the call.
    if (!fEngine->Folder)
      return qvErrNotSupported;
    return fEngine->Folder->TableRestructure(aName, aPassword, aDictionary);
  });
}

TqvErrorCode TDsDatabase::TableExists(std::u16string_view aName, std::u16string_view aPassword, bool& aExists, bool)
{
  aExists = false;
  ++fEngine->Record.TableExistsCalls;
  return RunOperation([&] {
    // The configured code comes first, then the folder, and the Tables set only without a folder.
    // That set is matched by exact case, unlike the aliases.
    if (fEngine->TableExistsCode)
      return fEngine->TableExistsCode;
    if (fEngine->Folder)
      return fEngine->Folder->TableExists(aName, aPassword, aExists);
    aExists = fEngine->Tables.count(std::u16string(aName)) > 0;
    return qvErrNone;
  });
}

TqvErrorCode TDsDatabase::CursorOpen(TqvAbstractCursor*& aCursor, std::u16string_view aTableName,
                                     std::u16string_view aPassword, uint8_t aOpenMode, uint8_t aShareMode,
                                     uint32_t aTimeout, bool aAllowSystemTables)
{
  // Without a folder the base double answers, and the open mode is not noted by this method.
  if (!fEngine->Folder)
    return TTestDatabase::CursorOpen(aCursor, aTableName, aPassword, aOpenMode, aShareMode, aTimeout,
                                     aAllowSystemTables);
  aCursor = nullptr;
  CursorOpenModes.push_back(aOpenMode);
  return RunOperation([&] {
    return fEngine->Folder->CursorOpen(this, aCursor, aTableName, aPassword, aOpenMode, aShareMode, aTimeout);
  });
}

TqvErrorCode TDsDatabase::StatementAlloc(TqvAbstractStatement*& aStatement, uint32_t aTimeout)
{
  if (!fEngine->NewStatement)
    return TTestDatabase::StatementAlloc(aStatement, aTimeout);
  // The factory's result is handed out with code 0 whatever it is, so a test's NewStatement has to
  // return a usable statement.
  aStatement = fEngine->NewStatement(this, aTimeout);
  return 0;
}

TqvErrorCode TDsDatabase::StatementExecDirect(uint32_t aTimeout, uint8_t aKind, const TqvWideString& aText,
                                              platform::TStream* aPrepareErrors, TqvSqlParamList* aParams,
                                              platform::TStream* aSetParamErrors, TqvAbstractCursor*& aCursor,
                                              uint8_t aLiveMode, platform::TStream* aResult,
                                              platform::TStream* aOutput, int32_t& aStage)
{
  if (!fEngine->ExecDirect)
    return TTestDatabase::StatementExecDirect(aTimeout, aKind, aText, aPrepareErrors, aParams, aSetParamErrors,
                                              aCursor, aLiveMode, aResult, aOutput, aStage);
  // The ExecDirect hook is given no cursor parameter, so this path always answers without a
  // cursor.
  aCursor = nullptr;
  fEngine->ExecDirectText = aText;
  // Text and parameters are copied so the test can inspect them after the call. A null list is
  // stored as an empty one, which also clears what an earlier execution left.
  fEngine->ExecDirectParams = aParams ? *aParams : TqvSqlParamList();
  return fEngine->ExecDirect(aPrepareErrors, aSetParamErrors, aResult, aOutput, aStage);
}

TCursorDataSet::TCursorDataSet(platform::TComponent* aOwner, TqvCursorDataSetKind aKind)
    : platform::TComponent(aOwner), fKind(aKind)
{
}

void TCursorDataSet::AfterConstruction()
{
  platform::TComponent::AfterConstruction();
  // Made here and not in the constructor, so the cursor gets a fully constructed dataset both as
  // its owner and as its callback interface.
  fCursor = platform::Create<TqvCursor>(this, this);
}

void TCursorDataSet::BeforeDestruction()
{
  // The field is cleared before the cursor is freed, so Cursor() already answers nullptr during
  // the teardown. This has to precede the base call, while the dataset can still take callbacks.
  if (TqvCursor* cursor = std::exchange(fCursor, nullptr))
    cursor->Free();
  platform::TComponent::BeforeDestruction();
}

void TCursorDataSet::ResolveDatabaseFromAlias()
{
  Log.push_back("resolve");
  // Without an alias or a session the cursor keeps the database it has; the request is logged all
  // the same.
  if (AliasName.empty() || !Session)
    return;
  TqvDatabase* current = fCursor->Database();
  // A database whose alias matches apart from case is kept, so "main" does not replace one opened
  // as "MAIN" and SetDatabase is not called needlessly.
  if (!current || !platform::SameText(current->AliasName(), AliasName))
    fCursor->SetDatabase(Session->FindOrCreateDatabase(AliasName, true));
}

void TCursorDataSet::RaiseDataSetError(std::u16string_view aMsg)
{
  throw EqvDatabaseError(qvNoCode, this, aMsg);
}

void TCursorDataSet::CloseFromCursor()
{
  // Logged even if the dataset is already closed, so the log counts requests and not changes of
  // state.
  Log.push_back("close");
  Open = false;
}

void TCursorDataSet::CheckInactiveFromCursor()
{
  Log.push_back("check");
  if (Open)
    throw EqvDatabaseError(qvNoCode, this, u"Cannot perform this operation on an open dataset");
}

TDsEnginePtr StartDsEngine()
{
  // The smart pointer takes the engine before Open runs, so it is freed even if opening throws.
  TDsEnginePtr engine(platform::Create<TDsEngine>());
  engine->Open();
  return engine;
}

}  // namespace quill::test
