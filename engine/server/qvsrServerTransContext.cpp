/*
 * Starts, commits and rolls back the nested transaction levels of one session's databases. The
 * public operations pass through RunOperation to inner ones, which turn exceptions into error
 * codes. A commit checks the state, sends the before-event, acts and sends the after-event, and an
 * error code from the before-event of a start or commit stops it. The transaction frees itself
 * with its outermost level and clears the context's pointer on the way, so fTransaction must be
 * read afresh after each commit or rollback.
 */
#include "engine/server/qvsrServerTransContext.h"

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTableCursor.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerTransContextOwnedTransaction, TqvServerTransaction)
QV_IMPLEMENT_CLASS(TqvServerTransContext, TqvAbstractTransContext)

namespace {

constexpr char16_t kLevelInUse[] = u"The current transaction level is in use. Can't commit or rollback";

TqvBufferManager* BufferManagerOf(TqvServerTransContext* aContext)
{
  // The cast is unchecked: the context must belong to a server engine.
  return static_cast<TqvServerEngine*>(aContext->GetServerEngine())->GetBufferManager();
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvServerTransContextOwnedTransaction

TqvServerTransContextOwnedTransaction::TqvServerTransContextOwnedTransaction(TqvServerTransContext* aContext,
                                                                             bool aFailSafe, bool aSnapshot)
    : TqvServerTransaction(BufferManagerOf(aContext), aContext->GetSession(), aFailSafe || aContext->ForcesFailSafe(),
                           aSnapshot),
      fContext(aContext)
{
}

void TqvServerTransContextOwnedTransaction::BeforeDestruction()
{
  {
    // The pointer is cleared before the inherited destruction undoes the open levels, so nobody
    // reaches a half-destroyed transaction through the context. This block ends first, so the
    // method does not keep the padlock for that work.
    TqvPadlockGuard guard(fContext->fPadlock);
    if (fContext->fTransaction == this)
      fContext->fTransaction = nullptr;
  }
  TqvServerTransaction::BeforeDestruction();
}

// ---------------------------------------------------------------------------
// TqvServerTransContext

TqvServerTransContext::TqvServerTransContext(TqvAbstractSession* aSession, uint32_t aTimeout)
    : TqvAbstractTransContext(aSession, aTimeout)
{
}

TqvServerTransContext::~TqvServerTransContext() = default;

bool TqvServerTransContext::ForcesFailSafe() const
{
  auto* self = const_cast<TqvServerTransContext*>(this);
  // The list stays locked during the walk. Databases that are not server databases are passed
  // over, and one fail-safe folder is enough.
  TqvPadlockGuard guard(self->Databases().Padlock());
  for (TqvAbstractDatabase* database = self->Databases().First(); database;
       database = TDatabases::Next(database))
    if (auto* server = database->AsServerDatabase(); server && server->GetFolder()->IsFailSafe())
      return true;
  return false;
}

TqvErrorCode TqvServerTransContext::StartTransaction(bool aFailSafe, bool aSnapshot)
{
  // Nesting is not stopped here, so a later start inside this level opens a real level of its own.
  return RunOperation([&] { return InternalStartTransaction(aFailSafe, aSnapshot, false, false); });
}

TqvErrorCode TqvServerTransContext::StartTransactionWith(bool aFailSafe, bool aSnapshot,
                                                         std::span<TqvAbstractCursor* const> aCursors)
{
  return RunOperation([&] { return InternalStartTransactionWith(aFailSafe, aSnapshot, false, false, aCursors); });
}

TqvErrorCode TqvServerTransContext::Commit()
{
  return RunOperation([&] { return InternalCommit(); });
}

TqvErrorCode TqvServerTransContext::Rollback()
{
  return RunOperation([&] { return InternalRollback(); });
}

TqvErrorCode TqvServerTransContext::CorruptTransaction()
{
  return RunOperation([&] { return InternalCorrupt(); });
}

TqvErrorCode TqvServerTransContext::TransactionGetLevel(int32_t& aLevel)
{
  return RunOperation([&]() -> TqvErrorCode {
    // Set first, so that the caller gets a defined value without a transaction too.
    aLevel = 0;
    if (!fTransaction)
      return qvErrNoActiveTran;
    aLevel = fTransaction->GetCurrentLevel()->GetDepth();
    return qvErrNone;
  });
}

void TqvServerTransContext::RollbackAll()
{
  TqvAbstractTransContext::RollbackAll();
  TqvPadlockGuard guard(fPadlock);
  // Each pass ends one level or one counted nesting. When the last level goes, the transaction's
  // BeforeDestruction clears fTransaction, which ends the loop. It enters the same padlock on this
  // thread, so the padlock has to be re-entrant.
  while (fTransaction) {
    try {
      fTransaction->Rollback();
    } catch (...) {
      // The transaction frees itself with its last level; one that cannot
      // roll back is freed whole.
      if (fTransaction)
        fTransaction->Free();
    }
  }
}

void TqvServerTransContext::Terminate()
{
  {
    // The padlock covers only the marking and is left before the inherited termination runs.
    TqvPadlockGuard guard(fPadlock);
    if (fTransaction)
      fTransaction->SetFailed();
  }
  TqvAbstractTransContext::Terminate();
}

TqvErrorCode TqvServerTransContext::Start(bool aFailSafe, bool aSnapshot, bool aAfter)
{
  if (fTransaction) {
    // The mark makes the status test that follows refuse the start.
    if (IsClosing())
      fTransaction->MarkCorrupted();
    if (TqvErrorCode code = fTransaction->GetStatusCode(); code != 0)
      return code;
    if (TqvErrorCode code =
            NotifyExtenders(qvevTransactionStart, true,
                            {TqvNotifyArg::Boolean(aFailSafe), TqvNotifyArg::Boolean(aSnapshot),
                             TqvNotifyArg::Object(fTransaction)});
        code != 0)
      return code;
    // Only a level is added: the fail-safe and snapshot wishes of a nested start reach the
    // extenders but do not change the open transaction.
    fTransaction->StartLevel();
  } else {
    if (IsClosing())
      return qvErrTransCorrupt;
    if (TqvErrorCode code = NotifyExtenders(qvevTransactionStart, true,
                                            {TqvNotifyArg::Boolean(aFailSafe), TqvNotifyArg::Boolean(aSnapshot)});
        code != 0)
      return code;
    TqvPadlockGuard guard(fPadlock);
    // Tested again under the padlock because the extenders ran in between, and the context may
    // have begun to close meanwhile. The padlock is left before the after-event is sent.
    if (IsClosing())
      return qvErrTransCorrupt;
    fTransaction = platform::Create<TqvServerTransContextOwnedTransaction>(this, aFailSafe, aSnapshot);
  }
  if (aAfter)
    NotifyExtenders(qvevTransactionStart, false,
                    {TqvNotifyArg::Boolean(aFailSafe), TqvNotifyArg::Boolean(aSnapshot),
                     TqvNotifyArg::Object(fTransaction)});
  return qvErrNone;
}

TqvErrorCode TqvServerTransContext::InternalStartTransaction(bool aFailSafe, bool aSnapshot, bool aStopNesting,
                                                             bool)
{
  try {
    // Nesting is stopped only once the level exists; after a failed start fTransaction may be
    // null.
    TqvErrorCode code = Start(aFailSafe, aSnapshot, true);
    if (code == 0 && aStopNesting)
      fTransaction->StopNesting();
    return code;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTransContext::InternalStartTransactionWith(bool aFailSafe, bool aSnapshot, bool aStopNesting,
                                                                 bool aLastFlag,
                                                                 std::span<TqvAbstractCursor* const> aCursors)
{
  try {
    // Class-record tests: a statement starts a level per execution, and a
    // dynamic_cast compares type names at every step of the hierarchy.
    for (TqvAbstractCursor* cursor : aCursors) {
      // All cursors are checked before anything starts, so a wrong one costs no rollback.
      auto* server = platform::As<TqvServerBaseCursor>(cursor);
      if (!server || server->IsDestroying() || server->GetDatabase()->GetTransContext() != this)
        return qvErrInvalidHandle;
    }
    if (aCursors.empty())
      return InternalStartTransaction(aFailSafe, aSnapshot, aStopNesting, aLastFlag);
    // The after-event is held back until every table is locked, as the level may still be undone.
    TqvErrorCode code = Start(aFailSafe, aSnapshot, false);
    if (code != qvErrNone)
      return code;
    // Each table cursor takes the exclusive lock of its table in the new
    // level; the first failure undoes the level.
    for (TqvAbstractCursor* cursor : aCursors) {
      auto* table = platform::As<TqvServerBaseCursor>(cursor)->AsTableCursor();
      // A server cursor that is no table cursor passes the first loop and is turned away here,
      // with the level already open.
      code = table ? table->AcquireTableAccess(true, false) : qvErrInvalidHandle;
      if (code != qvErrNone)
        break;
    }
    if (code != qvErrNone) {
      // Goes straight to the transaction, so no rollback events are sent for a start that was
      // never announced as done.
      fTransaction->Rollback();
      return code;
    }
    NotifyExtenders(qvevTransactionStart, false,
                    {TqvNotifyArg::Boolean(aFailSafe), TqvNotifyArg::Boolean(aSnapshot),
                     TqvNotifyArg::Object(fTransaction)});
    if (aStopNesting)
      fTransaction->StopNesting();
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTransContext::CheckLevelInUse()
{
  // The callers have already made sure that there is a transaction.
  if (fTransaction->IsLevelInUse())
    return EqvBaseException::SetPendingError(qvErrReEntered, kLevelInUse);
  return qvErrNone;
}

TqvErrorCode TqvServerTransContext::InternalCommit()
{
  try {
    if (!fTransaction)
      return qvErrNoActiveTran;
    if (TqvErrorCode code = CheckLevelInUse(); code != 0)
      return code;
    // A closing context can no longer commit: the mark makes the status test below return its
    // code, and the level stays open for a rollback.
    if (IsClosing())
      fTransaction->MarkCorrupted();
    if (TqvErrorCode code = fTransaction->GetStatusCode(); code != 0)
      return code;
    if (TqvErrorCode code = NotifyExtenders(qvevCommit, true); code != 0)
      return code;
    // This may free the transaction, which is why the after-event carries no transaction object.
    fTransaction->Commit();
    NotifyExtenders(qvevCommit, false);
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTransContext::InternalRollback()
{
  try {
    if (!fTransaction)
      return qvErrNoActiveTran;
    // Unlike a commit, a rollback does not test the status code, since rolling back is the way out
    // of a corrupt or failed transaction.
    if (TqvErrorCode code = CheckLevelInUse(); code != 0)
      return code;
    NotifyExtenders(qvevRollback, true);
    fTransaction->Rollback();
    NotifyExtenders(qvevRollback, false);
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTransContext::InternalCorrupt()
{
  try {
    if (!fTransaction)
      return qvErrNoActiveTran;
    // Nothing is undone here. The open levels and their locks stay until they are rolled back.
    fTransaction->MarkCorrupted();
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

}  // namespace quill
