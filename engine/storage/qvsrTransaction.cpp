/*
 * Keeps the level stack of a storage transaction and the work tied to its start and end, while the
 * buffer manager does the undo and commit of blocks. Constructing a level puts it on top as
 * fCurrent and destroying it uncovers the one below. StartLevel calls must be matched by an
 * EndNested check, since a level closed to nesting only counts its inner starts. Commit preparers
 * wait in a list until a commit runs them or the transaction's end drops them.
 */
#include "engine/storage/qvsrTransaction.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrCacheObjects.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseTransactionLevel, TqvObject, TqvTransactionLevelClass,
                        &TqvBaseTransactionLevel::Create)
QV_IMPLEMENT_CLASS(TqvBaseTransaction, TqvObject)
QV_IMPLEMENT_CLASS(TqvPrivateTransaction, TqvBaseTransaction)
QV_IMPLEMENT_CLASS(TqvBaseTransactionMgr, TqvObject)

// ---------------------------------------------------------------------------
// TqvBaseTransactionLevel

TqvBaseTransactionLevel::TqvBaseTransactionLevel(TqvBaseTransaction* aTransaction)
    : fTransaction(aTransaction),
      fBelow(aTransaction->fCurrent),
      fNumber(aTransaction->fCurrent ? aTransaction->fCurrent->fNumber + 1 : 0)
{
  // Blocks held for the level below are made this level's when next used
  // (PinHeld); a caller that kept an image of one asks for it again.
  ++aTransaction->fLevelStamp;
  // Set last, because the initializers above still read the old top: the first level gets number
  // 0, one opened on it number 1.
  aTransaction->fCurrent = this;
}

TqvBaseTransactionLevel* TqvBaseTransactionLevel::Create(TqvBaseTransaction* aTransaction)
{
  return platform::Create<TqvBaseTransactionLevel>(aTransaction);
}

TqvBaseTransactionLevel::~TqvBaseTransactionLevel()
{
  if (!fTransaction)
    return;
  // A level ends by a rollback, which let its holds go, or by its commit
  // into the level below, whose versions the held images now are: they
  // stay, as the level below's.
  fTransaction->HandHeldDown(this);
  ++fTransaction->fLevelStamp;
  if (fTransaction->fCurrent == this)
    fTransaction->fCurrent = fBelow;
}

void TqvBaseTransactionLevel::BeforeDestruction()
{
  platform::Assert(fVersionCount == 0 && fSavedCount == 0 && fLockCount == 0);
}

// ---------------------------------------------------------------------------
// TqvBaseTransaction

TqvBaseTransaction::TqvBaseTransaction(TqvBufferManager* aBufferManager, bool aSnapshot,
                                       platform::TObject* aSession)
    : fBufferManager(aBufferManager), fSession(aSession), fSnapshot(aSnapshot)
{
}

void TqvBaseTransaction::AddCommitPreparer(IqvCommitPreparer* aPreparer)
{
  if (std::find(fCommitPreparers.begin(), fCommitPreparers.end(), aPreparer) == fCommitPreparers.end())
    fCommitPreparers.push_back(aPreparer);
}

void TqvBaseTransaction::RemoveCommitPreparer(IqvCommitPreparer* aPreparer) noexcept
{
  std::erase(fCommitPreparers, aPreparer);
}

void TqvBaseTransaction::RunCommitPreparers()
{
  // A preparer may register again while it runs (its work changes blocks
  // through the engine); it then runs once more.
  while (!fCommitPreparers.empty()) {
    IqvCommitPreparer* preparer = fCommitPreparers.front();
    // Taken off the list before it runs: were it still there, AddCommitPreparer would take a new
    // registration for a duplicate, and the later erase would lose it.
    fCommitPreparers.erase(fCommitPreparers.begin());
    preparer->PrepareCommit(this);
  }
}

void TqvBaseTransaction::DropCommitPreparers() noexcept
{
  // The callbacks run over a private copy, so one that calls RemoveCommitPreparer or
  // AddCommitPreparer cannot upset the loop.
  std::vector<IqvCommitPreparer*> preparers = std::move(fCommitPreparers);
  fCommitPreparers.clear();
  for (IqvCommitPreparer* preparer : preparers)
    preparer->CommitDropped(this);
}

TqvBaseTransaction::~TqvBaseTransaction()
{
  DropCommitPreparers();
  ReleaseHeld();
  // Made and given up without BeforeDestruction (a failed creation).
  try {
    // The padlock is taken inside the try as well, since an exception leaving a destructor ends
    // the program. After BeforeDestruction has run, fCurrent is null and the loop does nothing.
    TqvCacheLockGuard guard(fBufferManager->fPadlock);
    while (fCurrent) {
      fBufferManager->UndoLevel(fCurrent);
      delete fCurrent;
    }
    fBufferManager->FreeTransactionLinks(this);
    fBufferManager->UnregisterSnapshot(this);
  } catch (...) {
    // Nothing more can be undone here.
  }
}

void TqvBaseTransaction::AfterConstruction()
{
  TqvCacheLockGuard guard(fBufferManager->fPadlock);
  if (fSnapshot)
    fBufferManager->RegisterSnapshot(this);
  // StartLevel and GetLevelClass are virtual; called from the constructor they would miss the
  // overrides of a derived transaction, such as its own level class.
  StartLevel();
  fLSN = fBufferManager->NextLSN();
}

void TqvBaseTransaction::BeforeDestruction()
{
  DropCommitPreparers();
  ReleaseHeld();
  TqvCacheLockGuard guard(fBufferManager->fPadlock);
  // Levels the server left open are rolled back: their files and blocks
  // must not point to a freed transaction.
  while (fCurrent) {
    fBufferManager->UndoLevel(fCurrent);
    // The level's BeforeDestruction asserts that no locks are left. Freeing the level then sets
    // fCurrent to the one below, which moves the loop on.
    fCurrent->fLockCount = 0;
    fCurrent->Free();
  }
  fBufferManager->FreeTransactionLinks(this);
  fBufferManager->UnregisterSnapshot(this);
  fJournal.reset();
}

const TqvTransactionLevelClass& TqvBaseTransaction::GetLevelClass() const
{
  return TqvBaseTransactionLevel::ClassInfo;
}

void TqvBaseTransaction::SetFailed()
{
  fFailed.store(true, std::memory_order_release);
}

TqvBaseTransactionLevel* TqvBaseTransaction::StartLevel()
{
  // After StopNesting, two further starts give a nesting count of 2 and the same level; the first
  // two EndNested calls then answer false, and only the third lets the level end.
  if (fCurrent && fCurrent->fNoNestedLevels) {
    ++fCurrent->fNestingCount;
    return fCurrent;
  }
  const TqvTransactionLevelClass& cls = GetLevelClass();
  platform::Assert(cls.Create != nullptr);
  return cls.Create(this);
}

bool TqvBaseTransaction::EndNested(TqvBaseTransactionLevel* aLevel)
{
  if (aLevel->fNestingCount > 0) {
    --aLevel->fNestingCount;
    return false;
  }
  return true;
}

void TqvBaseTransaction::StopNesting()
{
  fCurrent->fNoNestedLevels = true;
}

bool TqvBaseTransaction::IsLevelInUse() const
{
  return fCurrent && fCurrent->fLockCount > 0 && fCurrent->fNestingCount == 0;
}

void TqvBaseTransaction::IncLockCount()
{
  ++fCurrent->fLockCount;
}

void TqvBaseTransaction::DecLockCount()
{
  platform::Assert(fCurrent->fLockCount > 0);
  --fCurrent->fLockCount;
}

void TqvBaseTransaction::MarkCorrupted()
{
  // The exchange answers the old flag, so a level marked several times is counted once.
  if (!fCurrent->fCorrupted.exchange(true))
    fBufferManager->CountCorrupted();
}

void TqvBaseTransaction::MarkDeadlocked(TqvBaseTransactionLevel* aLevel)
{
  // Marks from the top down to and including aLevel: with levels 2, 1 and 0 and aLevel 1, levels 2
  // and 1 are marked and 0 stays usable. The deadlock is counted once, when aLevel itself is first
  // marked.
  for (TqvBaseTransactionLevel* level = fCurrent; level; level = level->fBelow) {
    bool first = !level->fDeadlocked.exchange(true);
    if (level == aLevel) {
      if (first)
        fBufferManager->CountDeadlocked();
      break;
    }
  }
}

TqvErrorCode TqvBaseTransaction::GetStatusCode() const
{
  if (IsFailed())
    return qvErrTransCorrupt;
  if (!fCurrent)
    return 0;
  // Looking at the top level is enough for a deadlock further down, because MarkDeadlocked also
  // marks the levels above its target.
  if (fCurrent->IsDeadlocked())
    return qvErrDeadlock;
  if (fCurrent->IsCorrupted())
    return qvErrTransCorrupt;
  return 0;
}

void TqvBaseTransaction::SetJournalEngine(TqvJournalEnginePtr aEngine)
{
  fJournal = std::move(aEngine);
}

// ---------------------------------------------------------------------------
// TqvBaseTransactionMgr

TqvBaseTransactionMgr::~TqvBaseTransactionMgr() = default;

// ---------------------------------------------------------------------------
// TqvPrivateTransaction

void TqvPrivateTransaction::Commit()
{
  TqvBaseTransactionLevel* level = GetCurrentLevel();
  if (!EndNested(level))
    return;
  TqvFlushList flushList;
  GetBufferManager()->CommitTransaction(this, &flushList, false);
  flushList.Flush(false);
  // Freed only after the commit, as a level must hold no versions, saved images or locks when it
  // goes.
  level->Free();
}

void TqvPrivateTransaction::Rollback()
{
  TqvBaseTransactionLevel* level = GetCurrentLevel();
  if (!EndNested(level)) {
    // The inner part shares its level with the outer work and cannot be undone alone. The mark
    // makes GetStatusCode report the level as corrupt until the outer caller ends it.
    MarkCorrupted();
    return;
  }
  GetBufferManager()->RollbackTransaction(this);
  level->Free();
}

}  // namespace quill
