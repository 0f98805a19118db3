// The table cursor: a server cursor on one server table. This unit holds
// its place in the table's cursor list and how it reaches its table:
//   - inside a transaction through a table link of the transaction's newest
//     level (TqvTableLinkUser), shared for reading, exclusive for writing,
//     kept until the level ends; a second writer of the transaction
//     converts the shared link and every cursor on it moves to the new one;
//   - outside a transaction only reading, under the root table's portal
//     (read side) for the length of one operation;
//   - cursor-level table and record locks in the table's lock container,
//     and the file-lock probe of the write operations (a record lock on the
//     cursor's pseudo reference number, which no stored record has).
// A refused lock answers its code through LockError, with the reasons of
// the refusal as the pending error text.
#pragma once

#include <cstdint>

#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/server/qvsrTableLockContainer.h"

namespace quill {

class TqvServerBaseTable;
class TqvServerRootTable;

// The block number of the pseudo reference numbers.
inline constexpr uint32_t qvPseudoRefNrBlock = 0x7FFFFFFF;

class TqvServerTableCursor : public TqvServerBaseCursor, public TqvTableLinkUser {
  QV_CLASS(TqvServerTableCursor)
 public:
  // aLocking False for cursors on temporary tables (no probe, no portal).
  // The cursor puts itself at the head of aTable's cursor list.
  TqvServerTableCursor(TqvAbstractDatabase* aDatabase, bool aLocking, bool aWritable, uint32_t aTimeout,
                       TqvServerBaseTable* aTable);
  ~TqvServerTableCursor() override;
  // Drops every container lock of the cursor, leaves its table link and
  // the table's cursor list.
  void BeforeDestruction() override;

  TqvServerBaseTable* GetTable() const noexcept { return fTable; }
  TqvServerRootTable* GetRootTable() const noexcept;
  bool GetLocking() const noexcept { return fLocking; }
  TqvRefNr GetPseudoRefNr() const noexcept { return fPseudoRefNr; }
  TqvServerTableCursor* NextInTable() const noexcept { return fNextInTable; }
  // The share mode the database opened the cursor with (0 exclusive, 1
  // shared, 2 shared without other writers); its share rules read it.
  uint8_t GetShareMode() const noexcept { return fShareMode; }
  void SetShareMode(uint8_t aShareMode) noexcept { fShareMode = aShareMode; }
  // The current transaction of the cursor's transaction context, or
  // nullptr.
  TqvServerTransaction* GetCurrentTransaction() const;

  // 10763 for a snapshot transaction on a table whose main file keeps block
  // snapshots; otherwise the transaction's state (0, 15443, 10255).
  TqvErrorCode CheckWriteAccess() override;
  // Read or write access: 10257 for a write without transaction, 10763 for
  // a write through a snapshot link, 10255 for a second conversion on the
  // table, 10249 when the lock is not granted in time, else the refusal
  // through LockError. Exceptions become the result.
  TqvErrorCode AcquireTableAccess(bool aWrite, bool aNoWait) override;
  // Leaves the portal when the read access took it (counted, so that a
  // transaction started in between does not keep the portal taken).
  void ReleaseTableAccess() override;

  TqvErrorCode DoRecordIsLocked(uint8_t aLockType, uint8_t& aState) override;
  TqvErrorCode DoRecordRelLock(bool aAll) override;
  TqvErrorCode DoIsTableLocked(uint8_t aLockType, uint8_t& aState) override;
  // 1 read, 2 write; a refusal answers LockError(10245).
  TqvErrorCode DoLockTable(uint8_t aLockType) override;
  TqvErrorCode DoUnlockTable(uint8_t aLockType, bool aAll) override;

  // The file-lock probe of a write operation (cursors with the locking
  // flag only): 0, or LockError(10245) when refused. aNewlyGranted tells
  // whether ReleaseFileLockProbe must give it back.
  TqvErrorCode AcquireFileLockProbe(bool& aNewlyGranted);
  void ReleaseFileLockProbe();

  // Fills aLink's failure reasons (when it has a list) with the conflict of
  // its request on aTable with aConflicting (nullptr when unknown).
  static void DescribeTransactionLockConflict(TqvServerRootTable* aTable, TqvServerTransactionLevelTableLink* aLink,
                                              TqvServerTransactionLevelTableLink* aConflicting);

 protected:
  // The state of the cursor's position (0 on a record) and the reference
  // number of the record there.
  virtual TqvErrorCode GetPathStatus(TqvRefNr& aRefNr) = 0;

 private:
  void LinkToTable();
  void UnlinkFromTable() noexcept;
  // Moves the cursor onto aLink (leaving the link it used).
  void UseLink(TqvServerTransactionLevelTableLink* aLink);

  TqvServerBaseTable* fTable;
  bool fLocking;
  TqvRefNr fPseudoRefNr;
  // Read access without transaction took the portal.
  int32_t fPortalReads = 0;
  bool fInTableList = false;
  TqvServerTableCursor* fPrevInTable = nullptr;
  TqvServerTableCursor* fNextInTable = nullptr;
  uint8_t fShareMode = 1;
};

}  // namespace quill
