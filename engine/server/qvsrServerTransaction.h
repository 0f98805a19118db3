// Server transactions: the storage transaction (qvsrTransaction.h) with
// table-level locks. Each level of a transaction holds, for every table it
// has touched, one table link (TqvServerTransactionLevelTableLink): a shared
// or exclusive lock on that root table, granted, waiting, converting from a
// shared link of the same transaction, or refused. The root table's own
// lock queue (qvsrServerTables.h) decides the grants.
//
//   nested commit      the level's blocks go into the enclosing level and its
//                      links move there; a link converted inside replaces
//                      the shared link it converted when that is now on the
//                      same level (its cursors move over)
//   outermost commit   every exclusive table is held (a user, then the
//                      commit padlock and the portal's write side) and the
//                      shared links are released; the blocks are committed
//                      and the lock containers freed from the transaction;
//                      the files are flushed; then the tables are let go. A
//                      failure before the blocks are committed lets go of
//                      what was held and rolls back; after it, every table
//                      is let go and the files are flushed whatever fails;
//                      the flush's failure, else the first, is raised last
//   rollback           the level's blocks are undone; a converting link is
//                      undone (the shared link it came from is restored with
//                      its cursors), any other link released
//   deadlock           RollbackLevelsAsDeadlocked marks a level and every
//                      deeper one, undoes their blocks and releases their
//                      links; the levels stay until the client rolls back
//
// A transaction's link list is keyed by the folder path, "/" and the table
// name, compared without regard to letter case. The transaction frees
// itself when its last level ends. Its own lists are used only by the
// thread of its session; links of one table change only inside that table's
// lock-queue padlock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/qvsrTypes.h"
#include "engine/storage/qvsrTransaction.h"

namespace quill {

class TqvServerRootTable;
class TqvServerTransaction;
class TqvServerTransactionLevel;
class TqvServerTransactionLevelTableLink;
class TqvAbstractSession;
class TqvEvent;

// A table's key in a transaction's link list as its parts, for lookups
// that compare with the stored keys without building the string: the path
// and the name are folded while they are compared.
struct TqvTableLinkProbe {
  std::u16string_view Path;
  bool Slash;
  std::u16string_view Name;
};
// Orders keys by their units from the last one backwards: keys of one
// folder share the long path at their start and mostly differ in the
// name at their end. Keys are equal exactly when their strings are. A
// probe sorts where its key string would.
struct TqvTableLinkKeyLess {
  using is_transparent = void;
  bool operator()(const std::u16string& aLeft, const std::u16string& aRight) const noexcept;
  bool operator()(const std::u16string& aKey, const TqvTableLinkProbe& aProbe) const noexcept
  {
    return Compare(aKey, aProbe) < 0;
  }
  bool operator()(const TqvTableLinkProbe& aProbe, const std::u16string& aKey) const noexcept
  {
    return Compare(aKey, aProbe) > 0;
  }
  // <0, 0, >0 as aKey sorts before, with or after the probe's key.
  static int Compare(std::u16string_view aKey, const TqvTableLinkProbe& aProbe) noexcept;
};

// A transaction's links by their tables' keys.
using TqvTableLinkList = std::map<std::u16string, TqvServerTransactionLevelTableLink*, TqvTableLinkKeyLess>;

// What uses a table link (a table cursor): the link it uses, and its
// neighbours in the link's user list. Links move their users when a
// conversion ends or is undone, and detach them when they go.
class TqvTableLinkUser {
 public:
  TqvTableLinkUser() = default;
  virtual ~TqvTableLinkUser();
  TqvTableLinkUser(const TqvTableLinkUser&) = delete;
  TqvTableLinkUser& operator=(const TqvTableLinkUser&) = delete;

  TqvServerTransactionLevelTableLink* GetTableLink() const noexcept { return fTableLink; }
  // Adds the user at the head of aLink's list (it must be in none).
  void LinkToTableLock(TqvServerTransactionLevelTableLink* aLink);
  // Leaves the list of its link, if any.
  void UnlinkFromTableLock() noexcept;

 private:
  friend class TqvServerTransactionLevelTableLink;
  TqvServerTransactionLevelTableLink* fTableLink = nullptr;
  TqvTableLinkUser* fPrevUser = nullptr;
  TqvTableLinkUser* fNextUser = nullptr;
};

// Link states.
enum class TqvTableLinkState : uint8_t { lsWaiting = 0, lsConverting = 1, lsGranted = 2, lsRefused = 3 };

class TqvServerTransactionLevelTableLink : public TqvObject {
  QV_CLASS(TqvServerTransactionLevelTableLink)
 public:
  // A link of aLevel on aTable. A snapshot transaction's link on a table
  // that is not cursor-owned is granted at once and blocks nothing
  // (aExclusive must be false). With aConvertsFrom (a granted shared link of
  // the same transaction on aTable, at aLevel or an outer level) the link
  // upgrades it; otherwise it is a new request. The table's grant check
  // decides: granted, waiting (in the table's queue or its converting
  // place) or refused. aReason, when given, is filled by a refusal or wait.
  TqvServerTransactionLevelTableLink(TqvServerTransactionLevel* aLevel, TqvLockFailureReason* aReason,
                                     TqvServerTransactionLevelTableLink* aConvertsFrom, bool aExclusive,
                                     TqvServerRootTable* aTable);
  // Detaches its users, clears the back references of the links it
  // converts from or to, leaves the transaction's, the level's and the
  // table's lists (the table grants what may now be granted) and gives its
  // event back.
  ~TqvServerTransactionLevelTableLink() override;

  // Gives a waiting or converting link an event to wait on.
  void PrepareWait();
  // When the link is not granted and has an event, waits while more than
  // 5 ms of the thread's deadline remain (at most that long). 0 when the
  // link is granted now, else 10249.
  TqvErrorCode Wait();

  TqvTableLinkState GetState() const noexcept { return fState; }
  bool IsGranted() const noexcept { return fState == TqvTableLinkState::lsGranted; }
  bool IsExclusive() const noexcept { return fExclusive; }
  bool IsSnapshot() const noexcept { return fSnapshot; }
  TqvServerTransactionLevel* GetLevel() const noexcept { return fLevel; }
  TqvServerTransaction* GetTransaction() const noexcept;
  TqvServerRootTable* GetTable() const noexcept { return fTable; }
  TqvServerTransactionLevelTableLink* GetConvertsFrom() const noexcept { return fConvertsFrom; }
  TqvServerTransactionLevelTableLink* GetConvertedTo() const noexcept { return fConvertedTo; }
  TqvLockFailureReason* GetFailureReason() const noexcept { return fReason; }
  void SetFailureReason(TqvLockFailureReason* aReason) noexcept { fReason = aReason; }
  TqvServerTransactionLevelTableLink* NextInLevel() const noexcept { return fNextInLevel; }
  TqvServerTransactionLevelTableLink* NextInTable() const noexcept { return fNextInTable; }
  TqvServerTransactionLevelTableLink* PrevInTable() const noexcept { return fPrevInTable; }
  TqvTableLinkUser* FirstUser() const noexcept { return fFirstUser; }
  int32_t UserCount() const noexcept;
  bool InTransactionList() const noexcept { return fInTransactionList; }
  bool InTableList() const noexcept { return fInTableList; }

 private:
  friend class TqvServerTransaction;
  friend class TqvServerTransactionLevel;
  friend class TqvServerRootTable;
  friend class TqvTableLinkUser;

  // List operations; each asserts the link's membership. The table lists
  // run under the table's lock-queue padlock (the caller holds it).
  void AddToTransaction();
  void RemoveFromTransaction() noexcept;
  // Takes aLink's entry in the transaction's list (a link of the same
  // table and transaction that leaves it): nothing is made, nothing fails.
  void TakeTransactionEntry(TqvServerTransactionLevelTableLink* aLink) noexcept;
  void AddToLevel(TqvServerTransactionLevel* aLevel);
  void RemoveFromLevel() noexcept;
  void AddToTable();
  void RemoveFromTable() noexcept;
  // Every user moves to aTarget.
  void MoveUsersTo(TqvServerTransactionLevelTableLink* aTarget) noexcept;
  void DetachUsers() noexcept;
  // The conversion ended granted (under the table's lock-queue padlock):
  // the old link leaves the lists (and is freed when on the same level),
  // this one takes its place.
  void FinishConversion();

  TqvLockFailureReason* fReason;
  bool fInTransactionList = false;
  // The link's entry in its transaction's list while it is in it: leaving
  // the list (in destructors) neither makes a key nor searches.
  TqvTableLinkList::iterator fTransactionEntry;
  bool fInLevelList = false;
  TqvServerTransactionLevel* fLevel = nullptr;
  TqvServerTransactionLevelTableLink* fPrevInLevel = nullptr;
  TqvServerTransactionLevelTableLink* fNextInLevel = nullptr;
  bool fInTableList = false;
  TqvServerRootTable* fTable;
  TqvServerTransactionLevelTableLink* fPrevInTable = nullptr;
  TqvServerTransactionLevelTableLink* fNextInTable = nullptr;
  TqvTableLinkState fState = TqvTableLinkState::lsWaiting;
  bool fExclusive;
  bool fSnapshot = false;
  TqvServerTransactionLevelTableLink* fConvertsFrom = nullptr;
  TqvServerTransactionLevelTableLink* fConvertedTo = nullptr;
  std::unique_ptr<TqvEvent> fEvent;
  TqvTableLinkUser* fFirstUser = nullptr;
  TqvTableLinkUser* fLastUser = nullptr;
};

class TqvServerTransactionLevel : public TqvBaseTransactionLevel {
  QV_CLASS_META(TqvServerTransactionLevel, TqvTransactionLevelClass)
 public:
  using TqvBaseTransactionLevel::TqvBaseTransactionLevel;
  static TqvBaseTransactionLevel* Create(TqvBaseTransaction* aTransaction);

  TqvServerTransaction* GetServerTransaction() const noexcept;
  TqvServerTransactionLevel* GetBelowLevel() const noexcept
  {
    return static_cast<TqvServerTransactionLevel*>(GetBelow());
  }
  TqvServerTransactionLevelTableLink* FirstLink() const noexcept { return fFirstLink; }
  int32_t LinkCount() const noexcept;

 private:
  friend class TqvServerTransactionLevelTableLink;
  friend class TqvServerTransaction;
  TqvServerTransactionLevelTableLink* fFirstLink = nullptr;
  TqvServerTransactionLevelTableLink* fLastLink = nullptr;
};

// How many transaction levels of this process have been rolled back; what a
// rollback undoes (a dropped stored routine, say) may come back, so caches
// of absent things are valid only while this count stays.
uint64_t qvServerRollbackCount() noexcept;

class TqvServerTransaction : public TqvBaseTransaction {
  QV_CLASS(TqvServerTransaction)
 public:
  // Make it with platform::Create. aSession is the owning session (may be
  // nullptr: a transaction of the engine itself, such as a table creation);
  // aFailSafe has no effect on the storage transaction.
  TqvServerTransaction(TqvBufferManager* aBufferManager, TqvAbstractSession* aSession, bool aFailSafe,
                       bool aSnapshot);
  ~TqvServerTransaction() override;
  // Releases the links of levels still open, then the inherited
  // destruction.
  void BeforeDestruction() override;

  const TqvTransactionLevelClass& GetLevelClass() const override;
  // Ends the current level (see the top of the header). The transaction
  // frees itself when its outermost level ended. The outermost commit ends
  // the transaction also when it fails: a commit that wrote nothing rolls
  // back, one whose files could not be written leaves them to a recovery;
  // the failure propagates afterwards. A level marked corrupted or
  // deadlocked is refused (15443, 10255) and stays.
  void Commit() override;
  void Rollback() override;
  // Marks aLevel and every deeper level deadlocked, undoes their blocks and
  // releases their links, innermost first; the levels stay.
  void RollbackLevelsAsDeadlocked(TqvServerTransactionLevel* aLevel);

  // A table lock of the newest level, as a cursor takes it: the link the
  // transaction holds for aTable is used when it suffices (an exclusive one,
  // or a shared one for a shared request); a shared link is made exclusive
  // in place when it is the table's only granted link and on the newest
  // level, else converted; a second conversion waiting on the table is a
  // deadlock (10255, the levels from the link's level on rolled back and
  // marked). A request that must wait waits when aWait is set (10249 when it
  // is not granted in time); a refused one answers 10254. 0 when granted;
  // aLink is the link the transaction now holds for the table.
  TqvErrorCode AcquireTableLink(TqvServerRootTable* aTable, bool aExclusive, bool aWait,
                                TqvLockFailureReason* aReason, TqvServerTransactionLevelTableLink*& aLink);
  // The link that represents aTable in this transaction; nullptr when none.
  TqvServerTransactionLevelTableLink* FindTableLink(TqvServerRootTable* aTable) const;

  TqvAbstractSession* GetOwningSession() const noexcept { return fOwningSession; }
  bool GetFailSafe() const noexcept { return fFailSafe; }
  TqvServerTransactionLevel* GetCurrentServerLevel() const noexcept
  {
    return static_cast<TqvServerTransactionLevel*>(GetCurrentLevel());
  }
  int32_t TableLinkCount() const noexcept { return int32_t(fLinks.size()); }

  // The key of a table in the link list: its folder's path and its name,
  // ASCII letters upper-cased (names match without regard to letter case),
  // so that the list compares keys unit by unit.
  static std::u16string LinkKey(TqvServerRootTable* aTable);

  // Held while the transaction's commit, rollback or destruction works on
  // its links. A table that lets go of the links of open transactions from
  // another thread (TqvServerRootTable::ReleaseHeldLinks) tries it without
  // waiting and leaves the links of a transaction that holds it: that
  // transaction frees them itself.
  std::recursive_mutex& LinkWork() noexcept { return fLinkWork; }

 private:
  friend class TqvServerTransactionLevelTableLink;

  // Releases (or undoes) every link of aLevel; then the tables of the
  // enclosing levels' links forget the transaction's cached heap state.
  void ReleaseLevelLinks(TqvServerTransactionLevel* aLevel);
  void CommitNested(TqvServerTransactionLevel* aLevel);
  void CommitOutermost(TqvServerTransactionLevel* aLevel);
  // Frees the level; the transaction frees itself when none remains. An
  // early commit the buffer manager put off while the transaction was
  // nested runs once it is not nested any more.
  void EndLevel(TqvServerTransactionLevel* aLevel);

  TqvTableLinkList fLinks;
  std::recursive_mutex fLinkWork;
  TqvAbstractSession* fOwningSession;
  bool fFailSafe;
};

}  // namespace quill
