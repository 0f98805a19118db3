/*
 * Ties session-owned components to their server objects: a database and a transaction context are
 * each opened through the started server session and freed on stop or destruction. The common base
 * holds the session link and the time-out; a changed time-out goes to the live server object and,
 * for a database, on to the datasets of its cursors. In the database, SetSession and
 * SetTransContext call each other to keep context and session in step, and their early returns on
 * an equal value end that exchange. Linked cursors are sorted into lists by dataset kind, which
 * stopping and time-out changes walk.
 */
#include "engine/dataset/qvdbDatabase.h"

#include <algorithm>
#include <utility>

#include "engine/dataset/qvdbCursor.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/server/qvsdServerEngine.h"

namespace quill {

QV_IMPLEMENT_DATA_ACCESS_COMPONENT(TqvSessionOwnedDataAccessStateComponent, TqvDataAccessStateComponent)
QV_IMPLEMENT_DATA_ACCESS_COMPONENT(TqvDatabase, TqvSessionOwnedDataAccessStateComponent)
QV_IMPLEMENT_DATA_ACCESS_COMPONENT(TqvTransContext, TqvSessionOwnedDataAccessStateComponent)

namespace {

constexpr char16_t kKindName[] = u"Name";
constexpr char16_t kKindPath[] = u"Path";

// The server session of a started session; the session's own check raises
// when it is not started.
TqvAbstractSession& StartedServerSession(TqvBaseSession& aSession)
{
  if (!aSession.ServerSession())
    aSession.CheckStarted();
  return *aSession.ServerSession();
}

// A linear search keeps the list free of duplicates, so a component linked twice is listed once,
// at the place of its first link.
template <class T>
void AddOnce(std::vector<T*>& aList, T* aItem)
{
  if (std::find(aList.begin(), aList.end(), aItem) == aList.end())
    aList.push_back(aItem);
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSessionOwnedDataAccessStateComponent

TqvSessionOwnedDataAccessStateComponent::TqvSessionOwnedDataAccessStateComponent(platform::TComponent* aOwner)
    : TqvDataAccessStateComponent(aOwner)
{
}

void TqvSessionOwnedDataAccessStateComponent::AfterConstruction()
{
  TqvDataAccessStateComponent::AfterConstruction();
  // The owner's loading state counts as well as the component's own; in either case the default
  // session is left to Loaded.
  const bool loading = InState(platform::csLoading) || (Owner() && Owner()->InState(platform::csLoading));
  if (!loading)
    AssignDefaultSession();
}

void TqvSessionOwnedDataAccessStateComponent::Loaded()
{
  AssignDefaultSession();
  TqvDataAccessStateComponent::Loaded();
}

void TqvSessionOwnedDataAccessStateComponent::SetSession(TqvBaseSession* aSession)
{
  if (aSession == fSession)
    return;
  // The check raises before anything is touched, so a refused change leaves the old session and
  // its link intact.
  CheckInactive();
  RemoveMutualLink(fSession);
  fSession = aSession;
  AddMutualLink(aSession);
}

void TqvSessionOwnedDataAccessStateComponent::AssignDefaultSession()
{
  if (!fSession)
    if (TqvBaseSession* session = TqvBaseSession::GetThreadDefaultSession())
      SetSession(session);
}

void TqvSessionOwnedDataAccessStateComponent::RequireSession()
{
  if (!fSession)
    RaiseErrorMsg(kNoOwningSession);
}

void TqvSessionOwnedDataAccessStateComponent::SetTimeout(int32_t aValue)
{
  if (aValue == fTimeout)
    return;
  // Stored before the call, because the TimeoutChanged overrides read the new value back through
  // GetEffectiveTimeout.
  fTimeout = aValue;
  TimeoutChanged();
}

int32_t TqvSessionOwnedDataAccessStateComponent::GetEffectiveTimeout() const
{
  // Zero is a value of its own; only a negative one defers. With fTimeout -1 and a session
  // answering 5000 the result is 5000, while fTimeout 0 gives 0 whatever the session says.
  if (fTimeout >= 0)
    return fTimeout;
  return fSession ? fSession->GetTimeout() : TqvBaseSession::kDefaultTimeout;
}

void TqvSessionOwnedDataAccessStateComponent::LinkNotification(TqvComponent* aSender, int32_t aOperation,
                                                               uint32_t aParam)
{
  if (aOperation == qvLinkDestroying && aSender && aSender == fSession) {
    // Deactivated while fSession is still set, so that the stop can use the session; the pointer
    // is dropped only afterwards.
    SetActive(false);
    fSession = nullptr;
  }
  TqvDataAccessStateComponent::LinkNotification(aSender, aOperation, aParam);
}

bool TqvSessionOwnedDataAccessStateComponent::DependsOn(TqvStateComponent* aOther)
{
  // Without the null test, a null aOther would equal an unset fSession and count as a dependency.
  return (aOther && aOther == fSession) || TqvDataAccessStateComponent::DependsOn(aOther);
}

// ---------------------------------------------------------------------------
// TqvDatabase

TqvDatabase::TqvDatabase(platform::TComponent* aOwner) : TqvSessionOwnedDataAccessStateComponent(aOwner) {}

// DoStop leaves the field null, so the server database is freed here only if it is still held.
TqvDatabase::~TqvDatabase()
{
  if (TqvAbstractDatabase* database = std::exchange(fServerDatabase, nullptr))
    database->Free();
}

void TqvDatabase::Loaded()
{
  // The session must be there before a default remembered during loading can be registered with
  // it, so it is assigned ahead of the inherited Loaded.
  AssignDefaultSession();
  if (fStoredDefault && Session())
    Session()->SetDefaultDatabase(this);
  TqvSessionOwnedDataAccessStateComponent::Loaded();
}

void TqvDatabase::StartTransaction(bool aSnapshot)
{
  CheckStarted();
  CheckError(fServerDatabase->StartTransaction(fFailSafe, aSnapshot));
}

void TqvDatabase::Commit()
{
  CheckStarted();
  CheckError(fServerDatabase->Commit());
}

void TqvDatabase::Rollback()
{
  CheckStarted();
  CheckError(fServerDatabase->Rollback());
}

bool TqvDatabase::InTransaction()
{
  if (State() != qvsStarted)
    return false;
  // Starts at -1 so that a level the server leaves unset reads as no transaction. Level 0 already
  // counts as one: the outermost transaction answers true.
  int32_t level = -1;
  TqvErrorCode code = fServerDatabase->TransactionGetLevel(level);
  if (code == qvErrNoActiveTran)
    return false;
  CheckError(code);
  return level >= 0;
}

TqvErrorCode TqvDatabase::CreateTable(bool aOverwrite, std::u16string_view aTableName, std::u16string_view aPassword,
                                      TqvDataDictionary* aDictionary, uint8_t aTableKind)
{
  // Parameters are judged before the state, so a bad one returns its code even when the database
  // is not started; only then can CheckStarted raise.
  if (!aDictionary)
    return qvErrInvalidParam;
  if (aTableName.empty())
    return qvErrInvalidTableName;
  CheckStarted();
  return fServerDatabase->TableCreate(aOverwrite, aTableName, aPassword, aDictionary, aTableKind,
                                      fServerDatabase->AllowSystemTableAccess());
}

TqvErrorCode TqvDatabase::PackTable(std::u16string_view aTableName, std::u16string_view aPassword,
                                    TqvAbstractTaskInfo*& aTask)
{
  // Cleared first, so the caller never keeps an old task pointer when the empty-name return is
  // taken or CheckStarted raises.
  aTask = nullptr;
  if (aTableName.empty())
    return qvErrInvalidTableName;
  CheckStarted();
  return fServerDatabase->TablePack(aTableName, aPassword, aTask);
}

bool TqvDatabase::TableExists(std::u16string_view aTableName, std::u16string_view aPassword)
{
  if (aTableName.empty())
    return false;
  CheckStarted();
  // One answer serves both the name check and the server call, so the two agree on whether system
  // tables may be named.
  const bool allowSystemTables = fServerDatabase->AllowSystemTableAccess();
  CheckError(CheckQualifiedTableName(aTableName, true, allowSystemTables));
  bool exists = false;
  CheckError(fServerDatabase->TableExists(aTableName, aPassword, exists, allowSystemTables));
  return exists;
}

// IsValidDatabase is in qvdbSession.cpp, beside TqvBaseSession::AliasExists
// that it asks.

void TqvDatabase::SetTransContext(TqvTransContext* aContext)
{
  if (aContext == fTransContext)
    return;
  CheckInactive();
  RemoveMutualLink(fTransContext);
  fTransContext = aContext;
  AddMutualLink(aContext);
  // The database follows its context into that session. fTransContext is already set here, so the
  // SetSession override finds a context of the right session and does not replace it.
  if (aContext && aContext->Session())
    SetSession(aContext->Session());
}

void TqvDatabase::SetSession(TqvBaseSession* aSession)
{
  // An implicit database belongs to the session that made it; the call returns silently instead of
  // raising.
  if (fImplicit)
    return;
  TqvSessionOwnedDataAccessStateComponent::SetSession(aSession);
  // A context of another session cannot stay, so the new session's default takes its place, which
  // may be null. The SetSession call coming back from SetTransContext finds the same session and
  // returns early.
  if (Session() && (!fTransContext || fTransContext->Session() != Session()))
    SetTransContext(Session()->GetDefaultTransContext());
}

void TqvDatabase::AssignDefaultSession()
{
  TqvSessionOwnedDataAccessStateComponent::AssignDefaultSession();
  // Also serves a database that already had a session but no context, a case the inherited method
  // leaves alone.
  if (Session() && !fTransContext)
    SetTransContext(Session()->GetDefaultTransContext());
}

void TqvDatabase::SetAliasName(std::u16string_view aValue)
{
  std::u16string name = platform::Trim(aValue);
  // A change of letter case alone, such as "sales" to "Sales", is stored even while the database
  // is active or implicit, since it still names the same alias.
  if (platform::SameText(name, fAliasName)) {
    fAliasName = std::move(name);
    return;
  }
  if (fImplicit)
    RaiseErrorMsg(kAliasOfImplicit);
  CheckInactive();
  fAliasName = std::move(name);
  // Name and path exclude each other, so a new name drops the path. Emptying the name leaves the
  // path as it is.
  if (!fAliasName.empty())
    fAliasPath.clear();
}

void TqvDatabase::SetAliasPath(std::u16string_view aValue)
{
  // " /data/sales/ " becomes "/data/sales". Only one delimiter goes, so "/data//" becomes
  // "/data/", and the size test keeps "/" from turning into an empty path.
  std::u16string path = platform::Trim(aValue);
  // One trailing delimiter goes; the root keeps its own.
  if (path.size() > 1 && path.back() == u'/')
    path.pop_back();
  // Another spelling of the same path is stored as it is, open or not.
  if (platform::SameText(path, fAliasPath)) {
    fAliasPath = std::move(path);
    return;
  }
  if (fImplicit)
    RaiseErrorMsg(kAliasOfImplicit);
  CheckInactive();
  fAliasPath = std::move(path);
  // The counterpart of SetAliasName: a path that is set drops the name, which DoStart would
  // otherwise prefer.
  if (!fAliasPath.empty())
    fAliasName.clear();
}

void TqvDatabase::SetReadOnly(bool aValue)
{
  if (aValue == fReadOnly)
    return;
  CheckInactive();
  fReadOnly = aValue;
}

void TqvDatabase::SetExclusive(bool aValue)
{
  if (aValue == fExclusive)
    return;
  CheckInactive();
  fExclusive = aValue;
}

bool TqvDatabase::GetDefault() const
{
  return Session() && Session()->GetDefaultDatabase() == this;
}

void TqvDatabase::SetDefault(bool aValue)
{
  // During loading the session may not be assigned yet, so the wish is kept for Loaded to carry
  // out.
  if (InState(platform::csLoading)) {
    fStoredDefault = aValue;
    return;
  }
  // Passing false to a database that is not the default returns here, so it cannot clear a default
  // held by another one.
  if (aValue == GetDefault() || !Session())
    return;
  Session()->SetDefaultDatabase(aValue ? this : nullptr);
}

void TqvDatabase::TimeoutChanged()
{
  // Without a server database there is nothing to update, since DoStart passes the effective
  // time-out when it opens one. The datasets are told in either case.
  if (fServerDatabase)
    fServerDatabase->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
  // Walks a copy, so a dataset that links or unlinks a cursor during the call does not disturb the
  // loop.
  for (TqvCursor* cursor : std::vector<TqvCursor*>(fCursors))
    cursor->DataSet()->DatabaseTimeoutChanged();
}

void TqvDatabase::AddLink(TqvComponent* aComponent)
{
  TqvSessionOwnedDataAccessStateComponent::AddLink(aComponent);
  auto* cursor = platform::As<TqvCursor>(aComponent);
  if (!cursor)
    return;
  // Every cursor enters the general list; table and statement cursors also enter the list of their
  // kind. The kind is read only now, so it must not change while the cursor is linked.
  AddOnce(fCursors, cursor);
  switch (cursor->DataSet()->CursorDataSetKind()) {
    case TqvCursorDataSetKind::Table:
      AddOnce(fTableCursors, cursor);
      break;
    case TqvCursorDataSetKind::Statement:
      AddOnce(fStatementCursors, cursor);
      break;
    case TqvCursorDataSetKind::Other:
      break;
  }
}

void TqvDatabase::RemoveLink(TqvComponent* aComponent)
{
  TqvSessionOwnedDataAccessStateComponent::RemoveLink(aComponent);
  if (auto* cursor = platform::As<TqvCursor>(aComponent)) {
    // Erased from all three lists without asking the dataset for its kind; erasing from a list
    // that lacks the cursor does nothing.
    std::erase(fCursors, cursor);
    std::erase(fTableCursors, cursor);
    std::erase(fStatementCursors, cursor);
  }
}

void TqvDatabase::LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam)
{
  const bool destroying = aOperation == qvLinkDestroying && aSender;
  // An implicit database lives as long as its session.
  const bool sessionGoes = destroying && fImplicit && aSender == Session();
  // The context goes the same way as the session in the base: stop first, then forget. The flag
  // for a departing session was taken above because the inherited call below clears Session().
  if (destroying && aSender == fTransContext) {
    SetActive(false);
    fTransContext = nullptr;
  }
  TqvSessionOwnedDataAccessStateComponent::LinkNotification(aSender, aOperation, aParam);
  if (sessionGoes)
    Free();  // nothing touches this object afterwards
}

bool TqvDatabase::DependsOn(TqvStateComponent* aOther)
{
  return (aOther && aOther == fTransContext) || TqvSessionOwnedDataAccessStateComponent::DependsOn(aOther);
}

void TqvDatabase::DoActivate()
{
  TqvSessionOwnedDataAccessStateComponent::DoActivate();
  RequireSession();
  // Checked at activation, so a database with neither name nor path fails before DoStart asks the
  // server for anything.
  if (fAliasName.empty() && fAliasPath.empty())
    RaiseErrorMsg(kAliasRequired);
}

void TqvDatabase::DoStart()
{
  TqvSessionOwnedDataAccessStateComponent::DoStart();
  RequireSession();
  TqvAbstractSession& server = StartedServerSession(*Session());
  // The context is optional: without one, the server is given null.
  TqvAbstractTransContext* context = fTransContext ? fTransContext->ServerTransContext() : nullptr;
  // The name decides when it is set; the setters empty the other value, so at most one of the two
  // is filled.
  const bool byName = !fAliasName.empty();
  TqvAbstractDatabase* database = nullptr;
  TqvErrorCode code = server.DatabaseOpen(database, byName ? kKindName : kKindPath, byName ? fAliasName : fAliasPath,
                                          context, fReadOnly ? kOpenReadOnly : kOpenReadWrite,
                                          fExclusive ? kShareExclusive : kShareShared,
                                          static_cast<uint32_t>(GetEffectiveTimeout()));
  // A database handed back along with an error is freed before CheckError raises, as nothing else
  // would own it. fServerDatabase is set only after success.
  if (code != qvErrNone && database)
    std::exchange(database, nullptr)->Free();
  CheckError(code);
  fServerDatabase = database;
}

void TqvDatabase::DoStop()
{
  TqvSessionOwnedDataAccessStateComponent::DoStop();
  // Statement datasets release their server statements while the server database still exists. The
  // list is copied because a release may change the links.
  for (TqvCursor* cursor : std::vector<TqvCursor*>(fStatementCursors))
    cursor->DataSet()->ReleaseServerStatement();
  if (TqvAbstractDatabase* database = std::exchange(fServerDatabase, nullptr))
    database->Free();
}

// ---------------------------------------------------------------------------
// TqvTransContext

TqvTransContext::TqvTransContext(platform::TComponent* aOwner) : TqvSessionOwnedDataAccessStateComponent(aOwner) {}

TqvTransContext::~TqvTransContext()
{
  if (TqvAbstractTransContext* context = std::exchange(fServerTransContext, nullptr))
    context->Free();
}

void TqvTransContext::Loaded()
{
  AssignDefaultSession();
  // Needs the session assigned just above; with none available, the remembered default is not
  // applied.
  if (fStoredDefault && Session())
    Session()->SetDefaultTransContext(this);
  TqvSessionOwnedDataAccessStateComponent::Loaded();
}

bool TqvTransContext::GetDefault() const
{
  return Session() && Session()->GetDefaultTransContext() == this;
}

void TqvTransContext::SetDefault(bool aValue)
{
  if (InState(platform::csLoading)) {
    fStoredDefault = aValue;
    return;
  }
  // Without a session there is nowhere to register, so the call has no effect. Clearing works only
  // for the context that is the current default.
  if (aValue == GetDefault() || !Session())
    return;
  Session()->SetDefaultTransContext(aValue ? this : nullptr);
}

void TqvTransContext::TimeoutChanged()
{
  // A context not yet started needs no update: DoStart passes the effective time-out on creation.
  if (fServerTransContext)
    fServerTransContext->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
}

void TqvTransContext::AddLink(TqvComponent* aComponent)
{
  TqvSessionOwnedDataAccessStateComponent::AddLink(aComponent);
  // Only databases are listed; other linked components get the inherited handling alone.
  if (auto* database = platform::As<TqvDatabase>(aComponent))
    AddOnce(fDatabases, database);
}

void TqvTransContext::RemoveLink(TqvComponent* aComponent)
{
  TqvSessionOwnedDataAccessStateComponent::RemoveLink(aComponent);
  if (auto* database = platform::As<TqvDatabase>(aComponent))
    std::erase(fDatabases, database);
}

void TqvTransContext::DoActivate()
{
  TqvSessionOwnedDataAccessStateComponent::DoActivate();
  RequireSession();
}

void TqvTransContext::DoStart()
{
  TqvSessionOwnedDataAccessStateComponent::DoStart();
  RequireSession();
  TqvAbstractSession& server = StartedServerSession(*Session());
  TqvAbstractTransContext* context = nullptr;
  TqvErrorCode code = server.TransContextCreate(context, static_cast<uint32_t>(GetEffectiveTimeout()));
  // Follows the database's DoStart: a context returned with an error is freed before the raise,
  // and the field is set only on success.
  if (code != qvErrNone && context)
    std::exchange(context, nullptr)->Free();
  CheckError(code);
  fServerTransContext = context;
}

void TqvTransContext::DoStop()
{
  TqvSessionOwnedDataAccessStateComponent::DoStop();
  // The field is emptied before Free, so ServerTransContext() no longer hands out the object while
  // it is going away, and the destructor finds nothing left to free.
  if (TqvAbstractTransContext* context = std::exchange(fServerTransContext, nullptr))
    context->Free();
}

}  // namespace quill
