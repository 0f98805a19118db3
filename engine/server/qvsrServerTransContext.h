// The in-process transaction context (TqvServerTransContext): the object
// through which one or more databases of a session start, commit and roll
// back transactions. It owns at most one server transaction
// (TqvServerTransContextOwnedTransaction), whose levels nest: a start while
// one is open starts a nested level; commit and rollback end the innermost
// level; the transaction leaves the context when its outermost level ends.
//
// Public operations run in the frame (time-out, session lock); the inner
// operations (Internal...) are what table cursors, the SQL engine and the
// server tasks call. Events: 12 start, 13 commit, 14 rollback (a failed
// rollback before-event does not stop the rollback). Codes: 10257 without a
// transaction, 8455 while the level holds locks, 15443 corrupt or
// terminated, 10255 deadlocked.
#pragma once

#include <cstdint>
#include <span>

#include "engine/foundation/qvllSync.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerTransaction.h"

namespace quill {

class TqvServerTransContext;

// The transaction a context owns; it clears the context's reference when
// it goes.
class TqvServerTransContextOwnedTransaction : public TqvServerTransaction {
  QV_CLASS(TqvServerTransContextOwnedTransaction)
 public:
  // The buffer manager and owning session are those of the context's
  // engine and session; a context of a fail-safe folder makes it
  // fail-safe.
  TqvServerTransContextOwnedTransaction(TqvServerTransContext* aContext, bool aFailSafe, bool aSnapshot);
  void BeforeDestruction() override;

  TqvServerTransContext* GetContext() const noexcept { return fContext; }

 private:
  TqvServerTransContext* fContext;
};

class TqvServerTransContext : public TqvAbstractTransContext {
  QV_CLASS(TqvServerTransContext)
 public:
  TqvServerTransContext(TqvAbstractSession* aSession, uint32_t aTimeout);
  ~TqvServerTransContext() override;

  TqvErrorCode StartTransaction(bool aFailSafe, bool aSnapshot) override;
  TqvErrorCode StartTransactionWith(bool aFailSafe, bool aSnapshot,
                                    std::span<TqvAbstractCursor* const> aCursors) override;
  TqvErrorCode Commit() override;
  TqvErrorCode Rollback() override;
  TqvErrorCode CorruptTransaction() override;
  TqvErrorCode TransactionGetLevel(int32_t& aLevel) override;
  // Rolls back the innermost level until no transaction is left.
  void RollbackAll() override;
  // Marks the transaction failed, then the inherited termination.
  void Terminate() override;

  // aStopNesting: later starts inside the new level only raise its nesting
  // count (implicit transactions end exactly their level).
  TqvErrorCode InternalStartTransaction(bool aFailSafe, bool aSnapshot, bool aStopNesting, bool aLastFlag);
  // Every cursor must be a table cursor of a database of this context
  // (9990); each takes its table's write access in the new level.
  TqvErrorCode InternalStartTransactionWith(bool aFailSafe, bool aSnapshot, bool aStopNesting, bool aLastFlag,
                                            std::span<TqvAbstractCursor* const> aCursors);
  TqvErrorCode InternalCommit();
  TqvErrorCode InternalRollback();
  TqvErrorCode InternalCorrupt();

  // The current transaction; nullptr when none.
  TqvServerTransContextOwnedTransaction* GetTransaction() const noexcept { return fTransaction; }
  // Whether the databases of the context's folders demand fail-safe
  // transactions.
  bool ForcesFailSafe() const;

 private:
  friend class TqvServerTransContextOwnedTransaction;
  // A start; the after-event is left to the caller with aAfter false.
  TqvErrorCode Start(bool aFailSafe, bool aSnapshot, bool aAfter);
  TqvErrorCode CheckLevelInUse();

  TqvPadlock fPadlock;
  TqvServerTransContextOwnedTransaction* fTransaction = nullptr;
};

}  // namespace quill
