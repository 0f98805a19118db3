#include "engine/foundation/qvllSyncPortal.h"

#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvThreadStates, TqvObject)
QV_IMPLEMENT_CLASS(TqvInternalReadWritePortal, TqvObject)

// ---------------------------------------------------------------------------
// TqvThreadStates

TqvThreadStates::TqvThreadStates()
{
  for (std::atomic<Entry*>& head : fBuckets)
    head.store(nullptr, std::memory_order_relaxed);
}

TqvThreadStates::~TqvThreadStates()
{
  for (std::atomic<Entry*>& head : fBuckets) {
    Entry* entry = head.load(std::memory_order_acquire);
    while (entry) {
      Entry* next = entry->Next.load(std::memory_order_relaxed);
      delete entry;
      entry = next;
    }
  }
}

TqvThreadStates::Entry* TqvThreadStates::FindThread(uint32_t aThreadId) noexcept
{
  for (Entry* e = fBuckets[Bucket(aThreadId)].load(std::memory_order_acquire); e;
       e = e->Next.load(std::memory_order_acquire)) {
    if (e->ThreadId.load(std::memory_order_acquire) == aThreadId)
      return e;
  }
  return nullptr;
}

TqvThreadStates::Entry* TqvThreadStates::FindOrAddThread(uint32_t aThreadId)
{
  if (Entry* own = FindThread(aThreadId))
    return own;

  std::atomic<Entry*>& head = fBuckets[Bucket(aThreadId)];
  Entry* entry = nullptr;
  for (Entry* e = head.load(std::memory_order_acquire); e; e = e->Next.load(std::memory_order_acquire)) {
    if (e->InUse.load(std::memory_order_relaxed) != kInUse &&
        e->InUse.exchange(kInUse, std::memory_order_acq_rel) != kInUse) {
      entry = e;
      break;
    }
  }
  if (!entry) {
    entry = new Entry();  // in use, read count 0, no thread
    // Linked by compare-exchange with the next pointer set first, so that a
    // thread walking the chain never sees it cut short.
    Entry* old = head.load(std::memory_order_relaxed);
    do {
      entry->Next.store(old, std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(old, entry, std::memory_order_release, std::memory_order_relaxed));
  }
  // The entry is this thread's alone once it is marked in use: its releaser
  // cleared the thread id before it cleared the mark.
  platform::Assert(entry->ThreadId.load(std::memory_order_relaxed) == 0);
  entry->ThreadId.store(aThreadId, std::memory_order_release);
  return entry;
}

int32_t TqvThreadStates::TakeBackLeases() noexcept
{
  int32_t taken = 0;
  for (std::atomic<Entry*>& head : fBuckets) {
    for (Entry* e = head.load(std::memory_order_acquire); e; e = e->Next.load(std::memory_order_acquire)) {
      uint32_t leased = 1;
      if (e->Lease.load(std::memory_order_seq_cst) == 1 &&
          e->Lease.compare_exchange_strong(leased, 0, std::memory_order_seq_cst))
        ++taken;
    }
  }
  return taken;
}

void TqvThreadStates::ReleaseThread(Entry* aEntry) noexcept
{
  // Only the owning thread releases its entry; the next thread that claims
  // it sees the cleared id through the mark's release.
  aEntry->ThreadId.store(0, std::memory_order_relaxed);
  aEntry->InUse.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// TqvInternalReadWritePortal
//
// The counter holds kUnits units. A reader takes one; a writer takes all
// kUnits at once, so it succeeds only when no reader holds a unit. A writer
// that already reads hands its own unit back while it waits and takes it
// again once it writes (the counter then stays at -1 until the write ends).
//
// A lease is a unit a finished read left taken on its thread's entry. The
// thread's next read and a writer race for it by compare-and-swap on the
// entry; the one that wins owns the unit. Every step of the race is
// sequentially consistent: the reader keeps the lease and then looks for a
// waiting writer, the writer counts itself waiting and then looks for
// leases, so at least one of the two sees the other and the unit goes back.

TqvInternalReadWritePortal::TqvInternalReadWritePortal() = default;

TqvInternalReadWritePortal::~TqvInternalReadWritePortal()
{
  try {
    BeginWrite();
  } catch (...) {
    // The thread table could not take an entry; nobody may use the portal
    // any more anyway.
  }
}

TqvThreadStates::Entry* TqvInternalReadWritePortal::BeginReadOutOfLine(TqvThreadStates::Entry* aKept)
{
  uint32_t self = platform::GetCurrentThreadId();
  // Only the thread itself sets its id into an entry and clears it again:
  // a kept entry that still shows the id is still the thread's one.
  TqvThreadStates::Entry* entry = aKept && aKept->ThreadId.load(std::memory_order_relaxed) == self
                                      ? aKept
                                      : fThreadStates.FindOrAddThread(self);
  ++entry->ReadCount;
  if (fWriterThread.load(std::memory_order_acquire) == self || entry->ReadCount > 1)
    return entry;  // nested read, or a read under the own write lock: no unit

  // The unit the thread's last read kept, unless a writer took it back
  // (only this thread sets the lease, so a cleared one stays cleared).
  uint32_t leased = 1;
  if (entry->Lease.load(std::memory_order_relaxed) == 1 &&
      entry->Lease.compare_exchange_strong(leased, 0, std::memory_order_seq_cst)) {
    if (fWritersWaiting.load(std::memory_order_seq_cst) == 0)
      return entry;
    // A writer came after the lease was kept: it goes first.
    ReturnUnits(1);
  }

  fReadEvent.WaitFor(platform::INFINITE);
  for (;;) {
    if (fCounter.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0)
      return entry;
    // A writer holds the units: give ours back and wait for it to finish.
    if (fCounter.fetch_add(1, std::memory_order_acq_rel) + 1 == kUnits)
      fWriteEvent.SetEvent();
    platform::YieldThread();
    fReadEvent.WaitFor(platform::INFINITE);
  }
}

bool TqvInternalReadWritePortal::BeginWrite()
{
  uint32_t self = platform::GetCurrentThreadId();
  if (fWriterThread.load(std::memory_order_acquire) == self) {
    ++fWriterRecursion;
    return true;
  }

  fReadEvent.ResetEvent();  // new readers wait from now on
  uint32_t generation = fGeneration.load(std::memory_order_acquire);
  // A writer that holds the lock at this call's start may change the data
  // before this call succeeds, though the generation it took is older.
  bool otherWriter = fWriterThread.load(std::memory_order_acquire) != 0;

  TqvThreadStates::Entry* entry = fThreadStates.FindThread(self);
  bool reads = entry && entry->ReadCount > 0;
  if (reads)
    fCounter.fetch_add(1, std::memory_order_seq_cst);  // do not wait for ourselves

  // Counted before the first try for the units: a reader that hands back
  // the last unit after that try sees the count and wakes this writer.
  fWritersWaiting.fetch_add(1, std::memory_order_seq_cst);
  struct TWaitEnd {
    std::atomic<int32_t>& Count;
    ~TWaitEnd() { Count.fetch_sub(1, std::memory_order_seq_cst); }
  } waitEnd{fWritersWaiting};
  // The units finished reads kept go back now, the writer's own lease
  // among them; a read that keeps one later sees this writer counted and
  // gives it back itself. No writer needs waking for these units: this one
  // tries for them at once, and one that waits meanwhile is woken by
  // whoever ends up writing.
  if (int32_t leases = fThreadStates.TakeBackLeases(); leases > 0)
    fCounter.fetch_add(leases, std::memory_order_seq_cst);
  for (;;) {
    if (fCounter.fetch_add(-kUnits, std::memory_order_seq_cst) == kUnits)
      break;
    if (fCounter.fetch_add(kUnits, std::memory_order_seq_cst) != 0)
      fWriteEvent.WaitFor(platform::INFINITE);  // readers still hold units
  }

  fReadEvent.ResetEvent();
  if (reads)
    fCounter.fetch_sub(1, std::memory_order_acq_rel);

  fWriterThread.store(self, std::memory_order_release);
  uint32_t newGeneration = fGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
  ++fWriterRecursion;
  return !otherWriter && newGeneration == generation + 1;
}

void TqvInternalReadWritePortal::EndReadOutOfLine(TqvThreadStates::Entry* aEntry, bool aKeep)
{
  uint32_t self = platform::GetCurrentThreadId();
  // The entry a read began with stays the thread's until its last end.
  TqvThreadStates::Entry* entry = aEntry && aEntry->ThreadId.load(std::memory_order_relaxed) == self
                                      ? aEntry
                                      : fThreadStates.FindOrAddThread(self);
  if (--entry->ReadCount > 0)
    return;
  if (!aKeep)
    fThreadStates.ReleaseThread(entry);
  if (fWriterThread.load(std::memory_order_acquire) == self)
    return;  // the read took no unit

  if (aKeep)
    KeepLease(entry);
  else
    ReturnUnits(1);
}

void TqvInternalReadWritePortal::ReturnUnits(int32_t aCount) noexcept
{
  int32_t counter = fCounter.fetch_add(aCount, std::memory_order_seq_cst) + aCount;
  // All units back while a writer waits for them, or a writer has just
  // subtracted its units and this was the last reader: wake the writer. A
  // signal nobody waits for only makes a later writer retry once. Without a
  // writer counted as waiting the event (and its mutex) is left alone: a
  // writer counts itself before it tries for the units, so one that tried
  // before this reader gave its unit back is seen here.
  if (counter == kUnits ? fWritersWaiting.load(std::memory_order_seq_cst) != 0
                        : (counter <= 0 && counter % kUnits == 0))
    fWriteEvent.SetEvent();
}

void TqvInternalReadWritePortal::ReturnLease(TqvThreadStates::Entry* aEntry) noexcept
{
  uint32_t leased = 1;
  if (aEntry->Lease.load(std::memory_order_relaxed) == 1 &&
      aEntry->Lease.compare_exchange_strong(leased, 0, std::memory_order_seq_cst))
    ReturnUnits(1);
}

void TqvInternalReadWritePortal::ReleaseKept(TqvThreadStates::Entry* aEntry) noexcept
{
  if (aEntry && aEntry->ThreadId.load(std::memory_order_relaxed) == platform::GetCurrentThreadId() &&
      aEntry->ReadCount == 0) {
    ReturnLease(aEntry);
    fThreadStates.ReleaseThread(aEntry);
  }
}

void TqvInternalReadWritePortal::EndWrite()
{
  uint32_t self = platform::GetCurrentThreadId();
  platform::Assert(fWriterThread.load(std::memory_order_acquire) == self);
  TqvThreadStates::Entry* entry = fThreadStates.FindOrAddThread(self);
  if (--fWriterRecursion == 0) {
    fWriterThread.store(0, std::memory_order_release);
    fCounter.fetch_add(kUnits, std::memory_order_acq_rel);
    fWriteEvent.SetEvent();
    fReadEvent.SetEvent();
  }
  if (entry->ReadCount == 0)
    fThreadStates.ReleaseThread(entry);
}

void TqvInternalReadWritePortal::EnsureAndBeginRead(std::atomic<TqvInternalReadWritePortal*>& aPortal)
{
  TqvInternalReadWritePortal* portal = aPortal.load(std::memory_order_acquire);
  if (!portal) {
    auto* created = new TqvInternalReadWritePortal();
    created->BeginRead();
    if (aPortal.compare_exchange_strong(portal, created, std::memory_order_acq_rel))
      return;  // installed: we read on it
    created->EndRead();
    created->Free();
  }
  portal->BeginRead();
}

}  // namespace quill
