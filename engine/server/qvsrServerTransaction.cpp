/*
 * Records which tables each transaction level has locked and ends the levels by commit or
 * rollback. A link stands for a transaction's claim on one table and can be in the transaction's
 * map, in its level's list and in one of the table's lists. AcquireTableLink finds or makes the
 * link, whose constructor asks the table for a verdict. Committing a nested level passes its links
 * down, committing the outermost one frees them, and a rollback brings back the shared links that
 * were converted. A table's lock-queue padlock guards its lists and the link states, while
 * fLinkWork is held during the work on a level's links.
 */
#include "engine/server/qvsrServerTransaction.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransactionMgr.h"
#include "engine/server/qvsrTableLockContainer.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerTransactionLevelTableLink, TqvObject)
QV_IMPLEMENT_CLASS_META(TqvServerTransactionLevel, TqvBaseTransactionLevel, TqvTransactionLevelClass,
                        &TqvServerTransactionLevel::Create)
QV_IMPLEMENT_CLASS(TqvServerTransaction, TqvBaseTransaction)

namespace {

// Waits shorter than this are not worth a wait: the request is answered.
constexpr uint32_t kMinimumWait = 5;

}  // namespace

// ---------------------------------------------------------------------------
// TqvTableLinkUser

TqvTableLinkUser::~TqvTableLinkUser()
{
  UnlinkFromTableLock();
}

void TqvTableLinkUser::LinkToTableLock(TqvServerTransactionLevelTableLink* aLink)
{
  // A user hangs on one link at a time and must be unlinked before it is linked again.
  platform::Assert(fTableLink == nullptr && aLink != nullptr);
  fTableLink = aLink;
  fPrevUser = nullptr;
  fNextUser = aLink->fFirstUser;
  if (aLink->fFirstUser)
    aLink->fFirstUser->fPrevUser = this;
  else
    aLink->fLastUser = this;
  aLink->fFirstUser = this;
}

void TqvTableLinkUser::UnlinkFromTableLock() noexcept
{
  // Calling this for an unlinked user does nothing, so the destructor may run after the link has
  // already detached its users.
  TqvServerTransactionLevelTableLink* link = fTableLink;
  if (!link)
    return;
  (fPrevUser ? fPrevUser->fNextUser : link->fFirstUser) = fNextUser;
  (fNextUser ? fNextUser->fPrevUser : link->fLastUser) = fPrevUser;
  fPrevUser = fNextUser = nullptr;
  fTableLink = nullptr;
}

// ---------------------------------------------------------------------------
// TqvServerTransactionLevelTableLink

TqvServerTransactionLevelTableLink::TqvServerTransactionLevelTableLink(
    TqvServerTransactionLevel* aLevel, TqvLockFailureReason* aReason,
    TqvServerTransactionLevelTableLink* aConvertsFrom, bool aExclusive, TqvServerRootTable* aTable)
    : fReason(aReason), fLevel(aLevel), fTable(aTable), fExclusive(aExclusive)
{
  TqvServerTransaction* transaction = aLevel->GetServerTransaction();
  // A snapshot transaction reads such a table without asking for a lock: the link is granted with
  // no conflict test and goes to a list apart from the granted one.
  if (transaction->IsSnapshot() && aTable->GetKind() != qvTableKindCursor) {
    platform::Assert(!aExclusive && aConvertsFrom == nullptr);
    fState = TqvTableLinkState::lsGranted;
    fSnapshot = true;
    fReason = nullptr;
    AddToTransaction();
    AddToLevel(aLevel);
    TqvPadlockGuard guard(aTable->fLockQueuePadlock);
    AddToTable();
    return;
  }
  // Held from the verdict until the link is in the table's list. Otherwise another request could
  // be granted in between on the strength of lists that lack this one.
  TqvPadlockGuard guard(aTable->fLockQueuePadlock);
  if (aConvertsFrom) {
    // The link to convert must be granted, not yet in conversion, of the same transaction and
    // table, and from this level or one below it.
    platform::Assert(aConvertsFrom->fTable == aTable && aConvertsFrom->GetTransaction() == transaction &&
                     aConvertsFrom->fLevel->GetNumber() <= aLevel->GetNumber() &&
                     aConvertsFrom->fConvertedTo == nullptr && aConvertsFrom->IsGranted());
    fConvertsFrom = aConvertsFrom;
    aConvertsFrom->fConvertedTo = this;
    fState = TqvTableLinkState::lsConverting;
    // 0 grants, 1 waits, anything else refuses. A waiting conversion takes only the table's
    // converting slot: it is in no level list, and the old link keeps both its granted place and
    // the transaction's map entry.
    switch (aTable->CheckLockConflict(this)) {
      case 0:
        fState = TqvTableLinkState::lsGranted;
        fReason = nullptr;
        FinishConversion();
        break;
      case 1:
        AddToTable();
        break;
      default:
        fState = TqvTableLinkState::lsRefused;
        break;
    }
    return;
  }
  // A request that has to wait enters the same three lists as a granted one, and AddToTable picks
  // the waiting list by its state. A refused one enters none, so freeing it disturbs nothing.
  switch (aTable->CheckLockConflict(this)) {
    case 0:
      fState = TqvTableLinkState::lsGranted;
      fReason = nullptr;
      AddToTransaction();
      AddToLevel(aLevel);
      AddToTable();
      break;
    case 1:
      AddToTransaction();
      AddToLevel(aLevel);
      AddToTable();
      break;
    default:
      fState = TqvTableLinkState::lsRefused;
      break;
  }
}

TqvServerTransactionLevelTableLink::~TqvServerTransactionLevelTableLink()
{
  // Users are detached and the conversion ties cut on both sides before the link goes, so that no
  // user and no other link keeps a pointer to it.
  DetachUsers();
  TqvPadlockGuard guard(fTable->fLockQueuePadlock);
  if (fConvertsFrom) {
    fConvertsFrom->fConvertedTo = nullptr;
    fConvertsFrom = nullptr;
  }
  if (fConvertedTo) {
    fConvertedTo->fConvertsFrom = nullptr;
    fConvertedTo = nullptr;
  }
  // Does nothing if the entry was handed to another link, whose place in the map therefore
  // survives.
  RemoveFromTransaction();
  RemoveFromLevel();
  // A link that a commit or rollback has already taken off the table does not run the queue a
  // second time.
  if (fInTableList) {
    RemoveFromTable();
    fTable->ProcessLockQueue();
  }
  fEvent.reset();
}

TqvServerTransaction* TqvServerTransactionLevelTableLink::GetTransaction() const noexcept
{
  return fLevel->GetServerTransaction();
}

int32_t TqvServerTransactionLevelTableLink::UserCount() const noexcept
{
  int32_t count = 0;
  for (TqvTableLinkUser* user = fFirstUser; user; user = user->fNextUser)
    ++count;
  return count;
}

void TqvServerTransactionLevelTableLink::PrepareWait()
{
  // Under the padlock the link is either granted already and needs no event, or gets one before
  // another thread can decide the request.
  TqvPadlockGuard guard(fTable->fLockQueuePadlock);
  if (!IsGranted() && !fEvent)
    fEvent = std::make_unique<TqvEvent>();
}

TqvErrorCode TqvServerTransactionLevelTableLink::Wait()
{
  TqvEvent* event = nullptr;
  {
    // The state changes under the padlock when another thread decides the
    // request.
    TqvPadlockGuard guard(fTable->fLockQueuePadlock);
    if (IsGranted())
      return 0;
    // A refused link has nothing to wait for. Without PrepareWait there is no event, and the
    // answer is given at once.
    if (fState != TqvTableLinkState::lsRefused)
      event = fEvent.get();
  }
  if (event) {
    const uint32_t remaining = TimeoutRemaining();
    // With 5 left the request is answered straight away, with 6 it waits.
    if (remaining > kMinimumWait)
      event->WaitFor(remaining);
  }
  TqvPadlockGuard guard(fTable->fLockQueuePadlock);
  // The state decides, not the outcome of the wait, so a grant that arrives just as the time runs
  // out still counts.
  return IsGranted() ? 0 : qvErrLockTimeout;
}

void TqvServerTransactionLevelTableLink::AddToTransaction()
{
  platform::Assert(!fInTransactionList);
  TqvServerTransaction* transaction = GetTransaction();
  // A transaction has one entry for each table, and a second would fail the assertion. The
  // iterator is kept, so that removal needs neither a key nor a search.
  auto [it, added] = transaction->fLinks.emplace(TqvServerTransaction::LinkKey(fTable), this);
  platform::Assert(added);
  fTransactionEntry = it;
  fInTransactionList = true;
}

void TqvServerTransactionLevelTableLink::RemoveFromTransaction() noexcept
{
  if (!fInTransactionList)
    return;
  TqvServerTransaction* transaction = GetTransaction();
  transaction->fLinks.erase(fTransactionEntry);
  fInTransactionList = false;
}

void TqvServerTransactionLevelTableLink::TakeTransactionEntry(TqvServerTransactionLevelTableLink* aLink) noexcept
{
  platform::Assert(aLink->fInTransactionList && !fInTransactionList && aLink->fTable == fTable);
  // Both links are for the same table, so the key still fits and only the value changes. Clearing
  // the other link's mark keeps its destructor from erasing the entry.
  fTransactionEntry = aLink->fTransactionEntry;
  fTransactionEntry->second = this;
  fInTransactionList = true;
  aLink->fInTransactionList = false;
}

void TqvServerTransactionLevelTableLink::AddToLevel(TqvServerTransactionLevel* aLevel)
{
  platform::Assert(!fInLevelList);
  // This changes the level of the link as well as its list, so a link that other threads can
  // already reach is moved under the table's padlock.
  fLevel = aLevel;
  fPrevInLevel = aLevel->fLastLink;
  fNextInLevel = nullptr;
  (aLevel->fLastLink ? aLevel->fLastLink->fNextInLevel : aLevel->fFirstLink) = this;
  aLevel->fLastLink = this;
  fInLevelList = true;
}

void TqvServerTransactionLevelTableLink::RemoveFromLevel() noexcept
{
  if (!fInLevelList)
    return;
  (fPrevInLevel ? fPrevInLevel->fNextInLevel : fLevel->fFirstLink) = fNextInLevel;
  (fNextInLevel ? fNextInLevel->fPrevInLevel : fLevel->fLastLink) = fPrevInLevel;
  fPrevInLevel = fNextInLevel = nullptr;
  fInLevelList = false;
}

void TqvServerTransactionLevelTableLink::AddToTable()
{
  // The caller holds the table's lock-queue padlock and has set the state, which selects the list.
  platform::Assert(!fInTableList);
  TqvServerRootTable* table = fTable;
  TqvServerTransactionLevelTableLink** first = nullptr;
  TqvServerTransactionLevelTableLink** last = nullptr;
  if (fState == TqvTableLinkState::lsConverting) {
    // One conversion at a time waits on a table.
    platform::Assert(table->fConverting == nullptr);
    table->fConverting = this;
    fInTableList = true;
    return;
  }
  if (fSnapshot) {
    first = &table->fFirstSnapshot;
    last = &table->fLastSnapshot;
  } else if (fState == TqvTableLinkState::lsGranted) {
    first = &table->fFirstGranted;
    last = &table->fLastGranted;
  } else {
    platform::Assert(fState == TqvTableLinkState::lsWaiting);
    first = &table->fFirstWaiting;
    last = &table->fLastWaiting;
  }
  // New links go to the end, so the waiting list keeps the order of arrival.
  fPrevInTable = *last;
  fNextInTable = nullptr;
  (*last ? (*last)->fNextInTable : *first) = this;
  *last = this;
  fInTableList = true;
}

void TqvServerTransactionLevelTableLink::RemoveFromTable() noexcept
{
  if (!fInTableList)
    return;
  TqvServerRootTable* table = fTable;
  fInTableList = false;
  // The converting slot is recognised by the pointer. For the lists, the state must still be the
  // one under which the link was added, or the wrong ends would be changed.
  if (table->fConverting == this) {
    table->fConverting = nullptr;
    return;
  }
  TqvServerTransactionLevelTableLink** first;
  TqvServerTransactionLevelTableLink** last;
  if (fSnapshot) {
    first = &table->fFirstSnapshot;
    last = &table->fLastSnapshot;
  } else if (fState == TqvTableLinkState::lsGranted) {
    first = &table->fFirstGranted;
    last = &table->fLastGranted;
  } else {
    first = &table->fFirstWaiting;
    last = &table->fLastWaiting;
  }
  (fPrevInTable ? fPrevInTable->fNextInTable : *first) = fNextInTable;
  (fNextInTable ? fNextInTable->fPrevInTable : *last) = fPrevInTable;
  fPrevInTable = fNextInTable = nullptr;
}

void TqvServerTransactionLevelTableLink::MoveUsersTo(TqvServerTransactionLevelTableLink* aTarget) noexcept
{
  // Each pass takes the first user and puts it at the front of the target, so A, B, C arrive as C,
  // B, A. The target must be another link, or the loop would not end.
  while (TqvTableLinkUser* user = fFirstUser) {
    user->UnlinkFromTableLock();
    user->LinkToTableLock(aTarget);
  }
}

void TqvServerTransactionLevelTableLink::DetachUsers() noexcept
{
  while (TqvTableLinkUser* user = fFirstUser)
    user->UnlinkFromTableLock();
}

void TqvServerTransactionLevelTableLink::FinishConversion()
{
  // The new link must be marked granted and be in no table list when this is called, or the
  // assertions in AddToTable fail.
  TqvServerTransactionLevelTableLink* old = fConvertsFrom;
  platform::Assert(old != nullptr);
  // A grant happens while other links go (their destructors, a commit
  // letting its tables go): the list entry changes hands, no key is made.
  TakeTransactionEntry(old);
  old->RemoveFromTable();
  // A shared link from a lower level is kept instead. Taken at level 0 and converted at level 1,
  // it stays in level 0's list but leaves the table's list and the map, until a commit merges it
  // or a rollback puts it back.
  if (old->fLevel == fLevel) {
    // The old link has nothing left to stand for: the new one replaces it.
    old->RemoveFromLevel();
    // Users and ties are moved before the old link is freed, as its destructor would detach the
    // users and cut the ties.
    old->MoveUsersTo(this);
    old->fConvertedTo = nullptr;
    fConvertsFrom = nullptr;
    old->Free();
  }
  AddToLevel(fLevel);
  AddToTable();
}

// ---------------------------------------------------------------------------
// TqvServerTransactionLevel

TqvBaseTransactionLevel* TqvServerTransactionLevel::Create(TqvBaseTransaction* aTransaction)
{
  return platform::Create<TqvServerTransactionLevel>(aTransaction);
}

TqvServerTransaction* TqvServerTransactionLevel::GetServerTransaction() const noexcept
{
  return static_cast<TqvServerTransaction*>(GetTransaction());
}

int32_t TqvServerTransactionLevel::LinkCount() const noexcept
{
  int32_t count = 0;
  for (TqvServerTransactionLevelTableLink* link = fFirstLink; link; link = link->fNextInLevel)
    ++count;
  return count;
}

// ---------------------------------------------------------------------------
// TqvServerTransaction

TqvServerTransaction::TqvServerTransaction(TqvBufferManager* aBufferManager, TqvAbstractSession* aSession,
                                           bool aFailSafe, bool aSnapshot)
    : TqvBaseTransaction(aBufferManager, aSnapshot, aSession), fOwningSession(aSession), fFailSafe(aFailSafe)
{
}

TqvServerTransaction::~TqvServerTransaction() = default;

void TqvServerTransaction::BeforeDestruction()
{
  // Levels left open are undone, innermost first, and their links go with
  // them; the inherited destruction frees the levels.
  {
    std::lock_guard<std::recursive_mutex> busy(fLinkWork);
    for (TqvServerTransactionLevel* level = GetCurrentServerLevel(); level; level = level->GetBelowLevel()) {
      // Each level has its own try, so a failed undo does not keep that level's links, or those of
      // the levels below, from being released.
      try {
        GetBufferManager()->RollbackTransactionLevel(level);
      } catch (...) {
        // Nothing more can be undone here.
      }
      ReleaseLevelLinks(level);
    }
  }
  TqvBaseTransaction::BeforeDestruction();
}

const TqvTransactionLevelClass& TqvServerTransaction::GetLevelClass() const
{
  return TqvServerTransactionLevel::ClassInfo;
}

std::u16string TqvServerTransaction::LinkKey(TqvServerRootTable* aTable)
{
  const std::u16string& path = aTable->GetFolder()->GetPath();
  const std::u16string& name = aTable->GetName();
  // Path "data" and name "orders" give "DATA/ORDERS", and "data/" gives the same key because no
  // second slash is added. Only the letters a to z are folded; other units stay as they are.
  const bool slash = path.empty() || path.back() != u'/';
  std::u16string key;
  key.resize(path.size() + (slash ? 1 : 0) + name.size());
  char16_t* out = key.data();
  auto fold = [&out](std::u16string_view aText) {
    for (const char16_t unit : aText)
      *out++ = unit >= u'a' && unit <= u'z' ? char16_t(unit - (u'a' - u'A')) : unit;
  };
  fold(path);
  if (slash)
    *out++ = u'/';
  fold(name);
  return key;
}

bool TqvTableLinkKeyLess::operator()(const std::u16string& aLeft, const std::u16string& aRight) const noexcept
{
  // Compared from the last unit backwards. Tables of one folder share the whole path, so "DATA/A"
  // and "DATA/B" are told apart at the first step. If one key is the tail of the other, the
  // shorter one comes first.
  const char16_t* left = aLeft.data() + aLeft.size();
  const char16_t* right = aRight.data() + aRight.size();
  for (size_t n = std::min(aLeft.size(), aRight.size()); n > 0; --n)
    if (*--left != *--right)
      return *left < *right;
  return aLeft.size() < aRight.size();
}

int TqvTableLinkKeyLess::Compare(std::u16string_view aKey, const TqvTableLinkProbe& aProbe) noexcept
{
  // The probe's units from its last one backwards: the name, the slash,
  // the path.
  size_t left = aKey.size();
  int order = 0;
  auto part = [&](std::u16string_view aText, bool aFold) {
    for (size_t i = aText.size(); i-- > 0;) {
      if (left == 0) {
        // The stored key ended first, so it is the shorter one and sorts before the probe.
        order = -1;
        return false;
      }
      const char16_t unit = aText[i];
      const char16_t folded = aFold && unit >= u'a' && unit <= u'z' ? char16_t(unit - (u'a' - u'A')) : unit;
      const char16_t stored = aKey[--left];
      if (stored != folded) {
        order = stored < folded ? -1 : 1;
        return false;
      }
    }
    return true;
  };
  // For path "data" and name "orders" the stored "DATA/ORDERS" is used up exactly and gives 0.
  // "X/DATA/ORDERS" has two units left over and gives 1.
  if (part(aProbe.Name, true) && (!aProbe.Slash || part(u"/", false)) && part(aProbe.Path, true))
    order = left == 0 ? 0 : 1;
  return order;
}

TqvServerTransactionLevelTableLink* TqvServerTransaction::FindTableLink(TqvServerRootTable* aTable) const
{
  const std::u16string& path = aTable->GetFolder()->GetPath();
  // The rule for the slash has to match the one in LinkKey.
  const TqvTableLinkProbe probe{path, path.empty() || path.back() != u'/', aTable->GetName()};
  auto found = fLinks.find(probe);
  return found == fLinks.end() ? nullptr : found->second;
}

void TqvServerTransaction::Commit()
{
  if (TqvErrorCode code = GetStatusCode(); code != 0)
    throw EqvServerEngineException(code);
  auto* level = GetCurrentServerLevel();
  // When EndNested says that the level itself does not end yet, nothing is written and no lock is
  // let go.
  if (!EndNested(level))
    return;
  if (level->GetNumber() > 0)
    CommitNested(level);
  else
    CommitOutermost(level);
}

void TqvServerTransaction::CommitNested(TqvServerTransactionLevel* aLevel)
{
  std::unique_lock<std::recursive_mutex> busy(fLinkWork);
  // The blocks are committed before the links move. The locks outlast this level, since the level
  // below takes them over.
  GetBufferManager()->CommitTransaction(this, nullptr, false);
  TqvServerTransactionLevel* below = aLevel->GetBelowLevel();
  while (TqvServerTransactionLevelTableLink* link = aLevel->fFirstLink) {
    // Other threads read a link's level (for its transaction) under the
    // table's lock-queue padlock.
    TqvPadlockGuard guard(link->fTable->fLockQueuePadlock);
    link->RemoveFromLevel();
    link->AddToLevel(below);
    TqvServerTransactionLevelTableLink* old = link->fConvertsFrom;
    // Merged only when the shared link sits directly below. With a shared link at level 0 and its
    // conversion at level 2, committing level 2 moves the conversion to level 1, and the commit of
    // level 1 then frees the shared link.
    if (old && old->fLevel == below) {
      old->RemoveFromLevel();
      old->MoveUsersTo(link);
      old->fConvertedTo = nullptr;
      link->fConvertsFrom = nullptr;
      old->Free();
    }
  }
  busy.unlock();
  EndLevel(aLevel);
}

void TqvServerTransaction::CommitOutermost(TqvServerTransactionLevel* aLevel)
{
  // Each exclusive table leaves its granted list before the files are
  // written, and would then look unused to whoever frees unused tables (no
  // user, no link in its lists) while the commit still unlocks it and frees
  // its link: the commit is one of its users until then, however it ends.
  struct THeld {
    TqvServerTransactionLevelTableLink* Link;
    TqvServerRootTable* Table;
  };
  struct THeldTables {
    std::vector<THeld> Entries;
    size_t Released = 0;
    ~THeldTables()
    {
      // Entries before Released have already given up their user. If three tables are held and the
      // first is done, only the other two are let go here.
      for (size_t i = Released; i < Entries.size(); ++i)
        Entries[i].Table->RemoveUser();
    }
  } heldTables;
  std::vector<THeld>& held = heldTables.Entries;
  // Released before the level ends, which frees the transaction.
  std::unique_lock<std::recursive_mutex> busy(fLinkWork);
  TqvFlushList flushList;
  // The tables whose commit access was taken (the first ones held).
  size_t accessed = 0;
  try {
    // The journal comes from the folder of the first table held exclusively.
    if (!GetJournalEngine() && GetChangedBlockCount() > 0) {
      for (TqvServerTransactionLevelTableLink* link = aLevel->fFirstLink; link; link = link->fNextInLevel)
        if (link->fExclusive && link->fTable->GetKind() == qvTableKindFiles) {
          if (TqvServerTransactionMgr* manager = link->fTable->GetFolder()->GetTransactionMgr())
            SetJournalEngine(manager->CreateJournal(int32_t(uint32_t(GetLSN()))));
          break;
        }
    }
    auto holds = [](const TqvServerTransactionLevelTableLink* aLink) {
      return aLink->fExclusive && aLink->IsGranted() && !aLink->fSnapshot;
    };
    size_t count = 0;
    for (TqvServerTransactionLevelTableLink* link = aLevel->fFirstLink; link; link = link->fNextInLevel)
      count += holds(link);
    // With the room reserved, push_back cannot fail, so each entry is recorded together with the
    // use taken for it.
    held.reserve(count);
    // The commit uses every table it holds before it waits for the first.
    for (TqvServerTransactionLevelTableLink* link = aLevel->fFirstLink; link; link = link->fNextInLevel)
      if (holds(link)) {
        held.push_back({link, link->fTable});
        link->fTable->AddUser();
      }
    // Counts only the calls that returned. If the third of five raises, accessed is 2 and the
    // handler ends the access of the first two tables.
    for (; accessed < held.size(); ++accessed)
      held[accessed].Table->BeginCommitAccess();
    for (TqvServerTransactionLevelTableLink* link = aLevel->fFirstLink; link;) {
      // Read before the link may be freed. Shared and snapshot links go here, ahead of the block
      // commit, and only the exclusive ones remain for the steps after it.
      TqvServerTransactionLevelTableLink* next = link->fNextInLevel;
      if (!holds(link)) {
        link->fTable->FlushEngines(this);
        link->Free();
      }
      link = next;
    }
    // The files to be written are gathered in flushList. The writing itself comes later, once the
    // commit access to the tables has ended.
    GetBufferManager()->CommitTransaction(this, &flushList, false);
  } catch (...) {
    // Nothing was committed: the tables are let go and the transaction is
    // rolled back, which ends it.
    for (size_t i = 0; i < accessed; ++i) {
      held[i].Table->EndCommitAccess(nullptr);
      held[i].Table->EndCommitPadlock();
    }
    // Rollback may free the transaction together with this mutex, so it must be unlocked by then.
    // The tables stay in use until heldTables goes out of scope, after the rollback.
    busy.unlock();
    Rollback();
    throw;
  }
  // The blocks are committed: every table is let go and the files are
  // written whatever fails on the way; the first failure propagates at the
  // end.
  std::exception_ptr failure;
  auto attempt = [&failure](auto&& aStep) {
    try {
      aStep();
    } catch (...) {
      if (!failure)
        failure = std::current_exception();
    }
  };
  for (const THeld& entry : held) {
    TqvServerRootTable* table = entry.Table;
    attempt([&] { table->FlushEngines(this); });
    attempt([&] { table->EndCommitAccess(this); });
    // The link leaves the list and the queue is run in one padlock entry, so waiting requests are
    // judged without this lock.
    TqvPadlockGuard guard(table->fLockQueuePadlock);
    entry.Link->RemoveFromTable();
    attempt([&] { table->ProcessLockQueue(); });
  }
  // Files that could not be written are the failure to report: they are
  // left to a recovery.
  try {
    flushList.Flush(false);
  } catch (...) {
    failure = std::current_exception();
  }
  for (const THeld& entry : held) {
    // The commit padlock, unlike the commit access, is kept until the files have been written. The
    // link is freed before the use is given up, because its destructor still enters the table's
    // padlock.
    entry.Table->EndCommitPadlock();
    entry.Link->Free();
    entry.Table->RemoveUser();
    ++heldTables.Released;
  }
  busy.unlock();
  // This frees the transaction, so only local variables may be touched afterwards.
  EndLevel(aLevel);
  if (failure)
    std::rethrow_exception(failure);
}

void TqvServerTransaction::EndLevel(TqvServerTransactionLevel* aLevel)
{
  aLevel->Free();
  // Without a level left the transaction frees itself, and no caller may use a member after this
  // returns.
  if (!GetCurrentLevel()) {
    Free();
    return;
  }
  // An early commit that was put off is made up for once the remaining level is not nested. The
  // mark is cleared first, so that it is done once.
  if (GetEarlyCommitPending() && !IsNested()) {
    SetEarlyCommitPending(false);
    GetBufferManager()->CommitTransaction(this, nullptr, true);
  }
}

namespace {
std::atomic<uint64_t> gRollbackCount{0};
}  // namespace

uint64_t qvServerRollbackCount() noexcept
{
  return gRollbackCount.load(std::memory_order_acquire);
}

void TqvServerTransaction::Rollback()
{
  // Counts every call, those that only mark the transaction corrupted included. Levels undone
  // after a deadlock do not pass through here.
  gRollbackCount.fetch_add(1, std::memory_order_acq_rel);
  auto* level = GetCurrentServerLevel();
  // A start that was merely counted has no level of its own to undo. The enclosing level is marked
  // corrupted instead, which makes a later Commit raise until it is rolled back.
  if (!EndNested(level)) {
    MarkCorrupted();
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> busy(fLinkWork);
    // The blocks are restored before the links go, so a transaction waiting for one of the tables
    // is not let in while the undone changes are still there.
    GetBufferManager()->RollbackTransaction(this);
    ReleaseLevelLinks(level);
  }
  EndLevel(level);
}

void TqvServerTransaction::ReleaseLevelLinks(TqvServerTransactionLevel* aLevel)
{
  while (TqvServerTransactionLevelTableLink* link = aLevel->fFirstLink) {
    TqvServerRootTable* table = link->fTable;
    // The link is freed (its destructor enters the padlock again) before
    // the padlock is let go: a table left without links may be freed by
    // another thread from then on.
    TqvPadlockGuard guard(table->fLockQueuePadlock);
    // A waiting conversion is in no level list, so a link found here with this pointer set has
    // been granted and its shared link lies in a lower level.
    if (TqvServerTransactionLevelTableLink* old = link->fConvertsFrom) {
      // The conversion is undone: the shared link stands for the table
      // again, with the cursors that used the new one.
      old->TakeTransactionEntry(link);
      link->RemoveFromTable();
      old->fConvertedTo = nullptr;
      link->fConvertsFrom = nullptr;
      // The shared link is still in the granted state and so returns to the granted list. The
      // queue runs afterwards, when waiting shared requests no longer meet the exclusive link.
      old->AddToTable();
      link->MoveUsersTo(old);
      table->ProcessLockQueue();
    } else {
      table->FlushEngines(this);
      table->ReleaseTransactionLocks(this);
      link->RemoveFromTable();
      table->ProcessLockQueue();
    }
    link->RemoveFromLevel();
    link->Free();
  }
  // AcquireTableLink reuses an exclusive link of a lower level, so the level being undone may have
  // changed tables that only those levels list. Their engines are flushed too, while their locks
  // stay.
  for (TqvServerTransactionLevel* level = aLevel->GetBelowLevel(); level; level = level->GetBelowLevel())
    for (TqvServerTransactionLevelTableLink* link = level->fFirstLink; link; link = link->fNextInLevel)
      link->fTable->FlushEngines(this);
}

void TqvServerTransaction::RollbackLevelsAsDeadlocked(TqvServerTransactionLevel* aLevel)
{
  std::lock_guard<std::recursive_mutex> busy(fLinkWork);
  // The levels are undone from the innermost down to aLevel but not freed. With the shared link at
  // level 1 and the current level 3, levels 3, 2 and 1 lose their changes and locks, and level 0
  // keeps its own.
  MarkDeadlocked(aLevel);
  for (TqvServerTransactionLevel* level = GetCurrentServerLevel(); level; level = level->GetBelowLevel()) {
    GetBufferManager()->RollbackTransactionLevel(level);
    ReleaseLevelLinks(level);
    if (level == aLevel)
      break;
  }
}

TqvErrorCode TqvServerTransaction::AcquireTableLink(TqvServerRootTable* aTable, bool aExclusive, bool aWait,
                                                    TqvLockFailureReason* aReason,
                                                    TqvServerTransactionLevelTableLink*& aLink)
{
  aLink = nullptr;
  if (TqvErrorCode code = GetStatusCode(); code != 0)
    return code;
  TqvServerTransactionLevel* level = GetCurrentServerLevel();
  TqvServerTransactionLevelTableLink* existing = FindTableLink(aTable);
  TqvServerTransactionLevelTableLink* link = nullptr;
  if (existing) {
    // An exclusive link also serves a shared request, and a shared link serves another shared one,
    // whichever level took it.
    if (!aExclusive || existing->fExclusive) {
      aLink = existing;
      return 0;
    }
    if (existing->fSnapshot)
      return qvErrTableReadOnly;
    {
      // The test for a waiting conversion and the new conversion are one
      // step: two conversions racing each other cannot both wait.
      TqvPadlockGuard guard(aTable->fLockQueuePadlock);
      // As the only granted link on the table and one of this very level, it can be made exclusive
      // in place. A link from a lower level needs a conversion, since undoing this level has to
      // restore the shared lock.
      if (aTable->fFirstGranted == existing && existing->fNextInTable == nullptr && existing->fLevel == level) {
        existing->fExclusive = true;
        aLink = existing;
        return 0;
      }
      // If transactions A and B both share the table and A already waits to convert, B finds the
      // slot taken. B then gives up the level with its shared link, which is the one A is waiting
      // for.
      if (!aTable->fConverting)
        link = new TqvServerTransactionLevelTableLink(level, aReason, existing, true, aTable);
    }
    if (!link) {
      // Another transaction waits to convert its shared link on the table:
      // both would wait for each other.
      RollbackLevelsAsDeadlocked(existing->fLevel);
      return qvErrDeadlock;
    }
  } else {
    link = new TqvServerTransactionLevelTableLink(level, aReason, nullptr, aExclusive, aTable);
  }
  bool refused = false;
  {
    TqvPadlockGuard guard(aTable->fLockQueuePadlock);
    // Read under the padlock because other threads may change the state of a link that the table
    // already lists.
    refused = link->fState == TqvTableLinkState::lsRefused;
  }
  if (refused) {
    link->Free();
    return qvErrSessionLockConflict;
  }
  // Without aWait no event is made, so Wait only reports whether the link was granted at once.
  if (aWait)
    link->PrepareWait();
  if (TqvErrorCode code = link->Wait(); code != 0) {
    // Freeing the timed-out request takes it off the table and runs the queue for the others.
    // After a failed conversion the shared link is as it was and can be converted again.
    link->Free();
    return code;
  }
  // The link outlives this call, so it must not keep pointing at the caller's reason record.
  link->SetFailureReason(nullptr);
  aLink = link;
  return 0;
}

}  // namespace quill
