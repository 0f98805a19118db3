// How a table cursor reaches its table: the root table and the current
// transaction, the write check, the table access (a table link inside a
// transaction, the root table's portal outside one) and the file-lock probe
// of the writes. Every other unit of the cursor calls these; they call none
// of them.
#include "engine/server/qvsrServerTableCursor.h"

#include <exception>
#include <utility>

#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"

namespace quill {

void TqvServerTableCursor::CheckCode(TqvErrorCode aCode)
{
  if (aCode != 0)
    throw EqvServerEngineException(aCode);
}

TqvServerRootTable* TqvServerTableCursor::GetRootTable() const noexcept
{
  return fTable->GetRoot();
}

TqvErrorCode TqvServerTableCursor::CheckWriteAccess()
{
  return CheckWriteAccessIn(GetCurrentTransaction());
}

bool TqvServerTableCursor::SnapshotsKeptInMainFile() const
{
  TqvServerRootTable* root = GetRootTable();
  return root->GetFileCount() > 0 && (static_cast<uint8_t>(root->GetFile(0)->GetOptions()) & 0x03) != 0x01;
}

void TqvServerTableCursor::UseLink(TqvServerTransactionLevelTableLink* aLink)
{
  if (GetTableLink() == aLink)
    return;
  UnlinkFromTableLock();
  LinkToTableLock(aLink);
}

TqvErrorCode TqvServerTableCursor::AcquireTableAccess(bool aWrite, bool aNoWait)
{
  return AcquireTableAccessIn(GetCurrentTransaction(), aWrite, aNoWait);
}

TqvErrorCode TqvServerTableCursor::AcquireTableAccessIn(TqvServerTransaction* aTransaction, bool aWrite,
                                                        bool aNoWait)
{
  if (!aTransaction && !GetTableLink())
    return AcquirePortalAccess(aWrite);
  return AcquireLinkAccess(aTransaction, aWrite, aNoWait);
}

TqvErrorCode TqvServerTableCursor::AcquirePortalAccess(bool aWrite)
{
  if (aWrite)
    return qvErrNoActiveTran;
  if (!fLocking)
    return qvErrNone;
  try {
    // A read inside one the cursor already holds (each step of a batch read
    // under its frame's read access) takes nothing more from the portal:
    // this thread holds it for reading until the outer one ends.
    if (fPortalReads == 0)
      fPortalEntry = GetRootTable()->GetPortal().BeginRead(fPortalEntry);
    ++fPortalReads;
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTableCursor::AcquireLinkAccess(TqvServerTransaction* aTransaction, bool aWrite, bool aNoWait)
{
  try {
    TqvServerTransaction* transaction = aTransaction;
    if (!transaction) {
      // A link outlives its transaction only while the level frees it.
      UnlinkFromTableLock();
      return aWrite ? qvErrNoActiveTran : qvErrNone;
    }
    if (TqvServerTransactionLevelTableLink* held = GetTableLink()) {
      if (TqvErrorCode code = transaction->GetStatusCode(); code != qvErrNone)
        return code;
      if (!aWrite || held->IsExclusive())
        return qvErrNone;
      if (held->IsSnapshot())
        return qvErrTableReadOnly;
      if (TqvServerTransactionLevelTableLink* converted = held->GetConvertedTo()) {
        UseLink(converted);
        return qvErrNone;
      }
    }
    // The transaction keeps one link per table: the one the cursor holds,
    // the one another cursor took, or the one it converted to. The
    // transaction finds it, upgrades it in place or converts it (10255 for
    // a second conversion), or requests a new one on its newest level.
    TqvServerTransactionLevelTableLink* link = nullptr;
    GetReasons().Clear();
    TqvErrorCode code = transaction->AcquireTableLink(GetRootTable(), aWrite, !aNoWait, &GetReasons(), link);
    if (code == qvErrSessionLockConflict || code == qvErrLockTimeout || code == qvErrFileLocked)
      return LockError(code);
    if (code != qvErrNone)
      return code;
    UseLink(link);
    platform::Assert(link->IsGranted());
    platform::Assert(!aWrite || (link->IsExclusive() && !link->GetConvertedTo()));
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

void TqvServerTableCursor::ReleaseTableAccess()
{
  // What the read access took is given back, also when the inner part
  // started a transaction meanwhile; the thread's entry in the portal stays
  // kept for the cursor's next read.
  if (fPortalReads > 0 && --fPortalReads == 0)
    GetRootTable()->GetPortal().EndRead(fPortalEntry, true);
}

TqvErrorCode TqvServerTableCursor::AcquireFileLockProbe(bool& aNewlyGranted)
{
  aNewlyGranted = false;
  if (!fLocking || fRunProbe)
    return qvErrNone;
  return AcquireFileLockProbeIn(GetCurrentTransaction(), aNewlyGranted);
}

TqvErrorCode TqvServerTableCursor::AcquireFileLockProbeIn(TqvServerTransaction* aTransaction, bool& aNewlyGranted)
{
  aNewlyGranted = false;
  if (!fLocking || fRunProbe)
    return qvErrNone;
  // The probe the cursor's last write parked, when nobody asked the table
  // for a lock since.
  if (fTable->GetLockContainer().ResumeParkedRecordLock(aTransaction, this)) {
    aNewlyGranted = true;
    return qvErrNone;
  }
  TqvLockResult result =
      fTable->GetLockContainer().AcquireRecordLock(aTransaction, this, &GetReasons(), false, fPseudoRefNr);
  if (!qvLockGranted(result))
    return LockError(qvErrFileLocked);
  aNewlyGranted = result == lrGrantedNew;
  return qvErrNone;
}

void TqvServerTableCursor::ReleaseFileLockProbe()
{
  // Parked: released for everybody else, taken back cheaply by the next
  // write of a cursor that writes one record after another.
  fTable->GetLockContainer().ParkRecordLock(this, fPseudoRefNr);
}

void TqvServerTableCursor::BeginInsertRun()
{
  if (!fLocking || fRunProbe)
    return;
  if (fTable->GetLockContainer().ResumeParkedRecordLock(GetCurrentTransaction(), this)) {
    fRunProbe = true;
    fRunProbeNew = true;
    return;
  }
  // Without waiting and without a reason: a refusal here is only asked
  // again, with both, by the run's first write.
  const TqvLockResult result =
      fTable->GetLockContainer().AcquireRecordLock(GetCurrentTransaction(), this, nullptr, true, fPseudoRefNr);
  if (!qvLockGranted(result))
    return;
  fRunProbe = true;
  fRunProbeNew = result == lrGrantedNew;
}

void TqvServerTableCursor::EndInsertRun() noexcept
{
  if (!fRunProbe)
    return;
  fRunProbe = false;
  if (std::exchange(fRunProbeNew, false))
    ReleaseFileLockProbe();
}

}  // namespace quill
