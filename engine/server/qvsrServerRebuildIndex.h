// Index rebuild as a server task: every key of one index of a table is
// dropped and built again from the table's records.
//
// The rebuild runs in two transactions. The first marks the index for
// rebuilding (the mark that makes every search and change refuse it with
// 8965) and is committed at once. The second drops the keys, gathers the
// key of every record in the index's bulk key builder, which writes the
// tree at the end, clears the mark, records the collation and is
// committed. So a rebuild that fails (a duplicate in a unique index: 9729),
// is cancelled (13062) or is cut off by a crash leaves an empty, marked
// index that is refused until a rebuild completes; an index is never half
// built and never silently incomplete.
//
// Whose transactions these are depends on who runs the rebuild. The task
// the database starts works in transactions of the engine itself that
// hold the table exclusively. The SQL engine runs the rebuild of an index
// it has just added through a table cursor, on its own thread, while its
// session's transaction may already hold the table (a private result table
// that the running statement created and filled, or any table inside an
// explicit transaction): there both transactions are levels of the
// cursor's transaction context and the lock is the cursor's write access,
// so the session's own hold is used (or converted) instead of being waited
// for until the lock times out (10249). Another session's hold on the
// table is waited for as for any write through a cursor; inside an open
// transaction of the session the rebuild's levels end with it, and where
// that transaction's level takes no nested levels (a running statement's) a
// failed rebuild fails the transaction, as a failed cursor write does.
//
// Memory stays bounded however large the table is: the bulk builder keeps
// its keys in 4 MiB key containers of the buffer manager, which it may keep
// out of memory while they are not in use, and while the rebuild runs the
// index's file carries the no-deferred-flush option of bulk work, under
// which the buffer manager writes changed blocks out early when the cache
// needs room (their before images come from the file), instead of holding
// the whole new tree in the cache until the commit.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/server/qvsrServerSession.h"

namespace quill::platform {
class TStringList;
}

namespace quill {

class TqvServerBaseTable;
class TqvServerFolder;
class TqvServerRootTable;
class TqvServerTableCursor;

// The rebuild of index aIndex of a table. Total: the table's record count.
class TqvBaseServerRebuildIndexTaskInfo : public TqvServerTaskInfo {
  QV_CLASS(TqvBaseServerRebuildIndexTaskInfo)
 public:
  // aTable (a root or child table) in transactions of the engine that hold
  // it exclusively.
  TqvBaseServerRebuildIndexTaskInfo(TqvAbstractSession* aSession, TqvServerBaseTable* aTable, int32_t aIndex);
  // aCursor's table in levels of the cursor's transaction context, with the
  // cursor's write access (see the top of the header). The cursor must stay
  // open while the task runs.
  TqvBaseServerRebuildIndexTaskInfo(TqvServerTableCursor* aCursor, int32_t aIndex);

  // Done counts the records seen, the second count the records whose keys
  // were committed. Takes the session lock for each step of at most 100
  // records; a progress report every 10th record.
  void Execute() override;

  TqvServerBaseTable* GetTable() const noexcept { return fTable; }
  int32_t GetIndex() const noexcept { return fIndex; }

 private:
  TqvErrorCode Rebuild(uint32_t& aDone, uint32_t& aCommitted);

  TqvServerBaseTable* fTable;
  int32_t fIndex;
  // The cursor whose session's transactions the rebuild uses; nullptr for
  // transactions of the engine.
  TqvServerTableCursor* fCursor = nullptr;
};

// The task the database starts: it holds one user of the root table, which
// it gives back (closing a disk table nothing else uses) when it goes.
class TqvServerRebuildIndexTaskInfo : public TqvBaseServerRebuildIndexTaskInfo {
  QV_CLASS(TqvServerRebuildIndexTaskInfo)
 public:
  // Takes over the caller's user of aRoot.
  TqvServerRebuildIndexTaskInfo(TqvAbstractSession* aSession, TqvServerRootTable* aRoot, TqvServerBaseTable* aTable,
                                int32_t aIndex);
  ~TqvServerRebuildIndexTaskInfo() override;
  // Joins the thread, then lets the table go.
  void BeforeDestruction() override;

 private:
  TqvServerRootTable* fRoot;
  bool fHoldsRoot = true;
};

// The task for index aIndexName (when not empty) or aIndexNumber of table
// aName (a root name, optionally with a child path): 9997 for an index the
// table does not have, 12289 for an index whose keys cannot be built from
// records, 10253 when the table is open elsewhere. Not started yet.
TqvErrorCode qvPrepareTableRebuildIndex(TqvAbstractSession* aSession, TqvServerFolder* aFolder,
                                        std::u16string_view aName, const platform::TStringList& aPasswords,
                                        std::u16string_view aIndexName, int32_t aIndexNumber,
                                        TqvServerRebuildIndexTaskInfo*& aTask);

}  // namespace quill
