/*
 * Supplies the engine's locks, a lock-free stack of pointers, a pool of reusable event handles and
 * a few per-thread facts. The stack keeps its nodes in pages and moves them between two lists, one
 * of entries and one of free nodes, each changed by compare-exchange on a single 64-bit head. The
 * event pool stores idle handles on such a stack. TqvEvent draws its handle from the global pool
 * while one exists, between qvllSyncInitialize and qvllSyncFinalize, and otherwise creates and
 * deletes the handle itself.
 */
#include "engine/foundation/qvllSync.h"

#include <new>

#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvPadlock, TqvObject)
QV_IMPLEMENT_CLASS(TqvThreadSafeStack, TqvObject)
QV_IMPLEMENT_CLASS(TqvEventPool, TqvObject)
QV_IMPLEMENT_CLASS(TqvEvent, TqvObject)

namespace {

constexpr int kSpinCount = 4000;

// Tells an x86 processor that this is a spin-wait loop; on other architectures it does nothing.
inline void CpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvPadlock

TqvPadlock::TqvPadlock(bool aUseSpinCount) : fUseSpinCount(aUseSpinCount) {}

TqvPadlock::~TqvPadlock() = default;

void TqvPadlock::Lock()
{
  // Spinning can spare the thread a sleep when the holder is about to let go. After 4000 failed
  // tries it blocks like a padlock without spinning.
  if (fUseSpinCount) {
    for (int i = 0; i < kSpinCount; ++i) {
      if (fMutex.try_lock())
        return;
      CpuRelax();
    }
  }
  fMutex.lock();
}

void TqvPadlock::Unlock()
{
  fMutex.unlock();
}

// Creates the padlock on first use and returns with it locked. aUseSpinCount matters only to the
// thread whose padlock gets installed; a padlock already there keeps its own setting.
void TqvPadlock::EnsureAndLock(std::atomic<TqvPadlock*>& aPadlock, bool aUseSpinCount)
{
  TqvPadlock* padlock = aPadlock.load(std::memory_order_acquire);
  if (!padlock) {
    TqvPadlock* created = new TqvPadlock(aUseSpinCount);
    // Locked while still private to this thread, so that no other thread can take it between
    // installation and return.
    created->Lock();
    if (aPadlock.compare_exchange_strong(padlock, created, std::memory_order_acq_rel))
      return;  // installed: we hold its lock
    // Another thread installed its padlock first; padlock now holds it.
    created->Unlock();
    created->Free();
  }
  padlock->Lock();
}

// ---------------------------------------------------------------------------
// TqvThreadSafeStack
//
// Node index i (1-based) lies in page (i-1) / 511 at slot (i-1) mod 511.
// Page p is found in chunk p / kChunkPages of the directory, at slot
// p mod kChunkPages. Chunks are installed on first use by compare-exchange;
// a page's slot is written once, before any of its nodes is published.

namespace {
constexpr uint32_t kChunkPages = 1024;
constexpr uint32_t kChunks = 256;
constexpr uint32_t kMaxPages = kChunkPages * kChunks;  // 133,955,584 nodes

// The low half of a head is the index of the first node, 0 for an empty list; the high half is a
// sequence number.
inline uint32_t IndexOf(uint64_t aHead) noexcept
{
  return static_cast<uint32_t>(aHead);
}

// Raises the sequence with every change: sequence 5 with index 7, given index 9, becomes sequence
// 6 with index 9. Without it, a head that went from one node to another and back would look
// unchanged, and PopList could install an outdated successor.
inline uint64_t NextHead(uint64_t aOld, uint32_t aIndex) noexcept
{
  return (((aOld >> 32) + 1) << 32) | aIndex;
}
}  // namespace

// Nodes are linked by index, because a full pointer would leave no room for the sequence in a
// 64-bit head. Next is atomic since PopList may read it while another thread relinks the node.
struct TqvThreadSafeStack::Node {
  std::atomic<uint32_t> Next{0};
  std::atomic<void*> Data{nullptr};
};

// Pages are freed only with the stack. A thread holding an outdated index in PopList can therefore
// still read the node.
struct TqvThreadSafeStack::Page {
  Node Nodes[kNodesPerPage];
};

struct TqvThreadSafeStack::Chunk {
  std::atomic<Page*> Pages[kChunkPages] = {};
};

struct TqvThreadSafeStack::Directory {
  std::atomic<Chunk*> Chunks[kChunks] = {};
};

// Makes the first 511 nodes at once, so the first pushes need no allocation.
TqvThreadSafeStack::TqvThreadSafeStack() : fDirectory(new Directory())
{
  try {
    AddPage();
  } catch (...) {
    // The first page failed: a chunk may be made already (no page is).
    for (std::atomic<Chunk*>& slot : fDirectory->Chunks)
      delete slot.load(std::memory_order_relaxed);
    delete fDirectory;
    throw;
  }
}

// No other thread may use the stack any more. Pointers still stored are dropped, not deleted, so
// an owner must empty the stack first, as TqvEventPool does with Trim.
TqvThreadSafeStack::~TqvThreadSafeStack()
{
  fStackHead.store(0, std::memory_order_relaxed);
  fFreeHead.store(0, std::memory_order_relaxed);
  for (std::atomic<Chunk*>& slot : fDirectory->Chunks) {
    Chunk* chunk = slot.load(std::memory_order_acquire);
    if (!chunk)
      continue;
    for (std::atomic<Page*>& page : chunk->Pages)
      delete page.load(std::memory_order_acquire);
    delete chunk;
  }
  delete fDirectory;
}

TqvThreadSafeStack::Node* TqvThreadSafeStack::NodeAt(uint32_t aIndex) const noexcept
{
  // Index 1000 gives n = 999, which is page 1, slot 488. Index 0 means no node and must not be
  // passed.
  uint32_t n = aIndex - 1;
  uint32_t page = n / kNodesPerPage;
  Chunk* chunk = fDirectory->Chunks[page / kChunkPages].load(std::memory_order_acquire);
  Page* p = chunk->Pages[page % kChunkPages].load(std::memory_order_acquire);
  return &p->Nodes[n % kNodesPerPage];
}

uint32_t TqvThreadSafeStack::PopList(std::atomic<uint64_t>& aHead) noexcept
{
  uint64_t old = aHead.load(std::memory_order_acquire);
  for (;;) {
    uint32_t index = IndexOf(old);
    if (index == 0)
      return 0;
    // The node may be popped and reused by another thread meanwhile; then
    // the sequence has moved and the compare-exchange fails.
    uint32_t next = NodeAt(index)->Next.load(std::memory_order_relaxed);
    // On failure old receives the current head, and the loop starts over with it. The weak form
    // may also fail without cause, which costs only another round.
    if (aHead.compare_exchange_weak(old, NextHead(old, next), std::memory_order_acq_rel,
                                    std::memory_order_acquire))
      return index;
  }
}

// Puts a chain that is already linked from aFirst to aLast in front of the list; for a single node
// both are the same. The last link is set before the exchange, so other threads see only a
// complete chain.
void TqvThreadSafeStack::PushList(std::atomic<uint64_t>& aHead, uint32_t aFirst, uint32_t aLast) noexcept
{
  Node* last = NodeAt(aLast);
  uint64_t old = aHead.load(std::memory_order_relaxed);
  do {
    last->Next.store(IndexOf(old), std::memory_order_relaxed);
  } while (!aHead.compare_exchange_weak(old, NextHead(old, aFirst), std::memory_order_release,
                                        std::memory_order_relaxed));
}

void TqvThreadSafeStack::AddPage()
{
  // Claims a page number of its own for each thread; compare-exchange keeps the count from passing
  // kMaxPages. If an allocation below fails, the number stays used, but its nodes are never
  // published.
  uint32_t pageNo = fPageCount.load(std::memory_order_relaxed);
  do {
    if (pageNo >= kMaxPages)
      throw platform::EOutOfMemory(u"Zu wenig Arbeitsspeicher");
  } while (!fPageCount.compare_exchange_weak(pageNo, pageNo + 1, std::memory_order_acq_rel));

  std::atomic<Chunk*>& chunkSlot = fDirectory->Chunks[pageNo / kChunkPages];
  Chunk* chunk = chunkSlot.load(std::memory_order_acquire);
  if (!chunk) {
    Chunk* created = new Chunk();
    if (chunkSlot.compare_exchange_strong(chunk, created, std::memory_order_acq_rel))
      chunk = created;
    else
      delete created;
  }

  Page* page = new Page();
  // Page 0 holds indices 1 to 511, page 1 holds 512 to 1022. Starting at 1 keeps 0 free as the end
  // mark.
  uint32_t first = pageNo * kNodesPerPage + 1;
  uint32_t last = first + kNodesPerPage - 1;
  for (uint32_t i = 0; i + 1 < static_cast<uint32_t>(kNodesPerPage); ++i)
    page->Nodes[i].Next.store(first + i + 1, std::memory_order_relaxed);
  // Must come before PushList, which itself finds the last node through this slot, as do other
  // threads once the nodes are published.
  chunk->Pages[pageNo % kChunkPages].store(page, std::memory_order_release);
  PushList(fFreeHead, first, last);
}

void TqvThreadSafeStack::Push(void* aData)
{
  uint32_t index;
  // A loop, because other threads may take all the new nodes before this one gets any.
  while ((index = PopList(fFreeHead)) == 0)
    AddPage();
  // Relaxed order is enough: the release exchange in PushList publishes the value to the thread
  // that pops the node.
  NodeAt(index)->Data.store(aData, std::memory_order_relaxed);
  PushList(fStackHead, index, index);
  // Counted after the list has changed, so the count can briefly differ from the number of entries
  // while other threads work.
  fCount.fetch_add(1, std::memory_order_acq_rel);
}

// A nullptr answer means empty, so a null pointer that was pushed cannot be told apart from it.
void* TqvThreadSafeStack::Pop() noexcept
{
  uint32_t index = PopList(fStackHead);
  if (index == 0)
    return nullptr;
  // Read before the node goes to the free list, where another Push could take it and overwrite the
  // data.
  void* data = NodeAt(index)->Data.load(std::memory_order_relaxed);
  PushList(fFreeHead, index, index);
  fCount.fetch_sub(1, std::memory_order_acq_rel);
  return data;
}

// ---------------------------------------------------------------------------
// Events

namespace {
std::atomic<TqvEventPool*> gEventPool{nullptr};
}  // namespace

TqvEventPool::TqvEventPool(int32_t aInitialCount, int32_t aRetainCount) : fRetainCount(aRetainCount)
{
  try {
    for (int32_t i = 0; i < aInitialCount; ++i) {
      auto* handle = new platform::TEventObject(false, false);
      try {
        fStack.Push(handle);
      } catch (...) {
        // This handle never reached the stack, so the Trim below would miss it.
        delete handle;
        throw;
      }
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the handles already pushed are
    // deleted here.
    fRetainCount.store(0);
    Trim();
    throw;
  }
}

TqvEventPool::~TqvEventPool()
{
  fRetainCount.store(0, std::memory_order_relaxed);
  Trim();
}

// A pooled handle comes back in whatever state it was released; TqvEvent resets it.
platform::TEventObject* TqvEventPool::Acquire()
{
  if (void* p = fStack.Pop())
    return static_cast<platform::TEventObject*>(p);
  return new platform::TEventObject(false, false);
}

void TqvEventPool::Release(platform::TEventObject* aHandle)
{
  // The retain count is not applied here; surplus handles stay until Trim runs.
  if (aHandle)
    fStack.Push(aHandle);
}

void TqvEventPool::Trim()
{
  while (fStack.Count() > fRetainCount.load(std::memory_order_relaxed)) {
    void* p = fStack.Pop();
    // The count may be ahead of the list while other threads work, so an empty stack also ends the
    // loop.
    if (!p)
      break;
    delete static_cast<platform::TEventObject*>(p);
  }
}

TqvEventPool* qvGlobalEventPool() noexcept
{
  return gEventPool.load(std::memory_order_acquire);
}

TqvEvent::TqvEvent()
{
  if (TqvEventPool* pool = qvGlobalEventPool()) {
    fHandle = pool->Acquire();
    // The previous owner may have left the handle signalled, which would end the first wait at
    // once.
    fHandle->ResetEvent();
  } else {
    fHandle = new platform::TEventObject(false, false);
  }
}

TqvEvent::~TqvEvent()
{
  // What counts is whether a pool exists now, not where the handle came from: one created without
  // a pool may end up in it.
  TqvEventPool* pool = qvGlobalEventPool();
  if (pool) {
    try {
      pool->Release(fHandle);
      return;
    } catch (...) {
      // No memory for a node: close the handle instead.
    }
  }
  delete fHandle;
}

platform::TWaitResult TqvEvent::WaitFor(uint32_t aTimeoutMs)
{
  // A timeout of 0 waits without limit, so it cannot be used to poll the event.
  return fHandle->WaitFor(aTimeoutMs == 0 ? platform::INFINITE : aTimeoutMs);
}

void TqvEvent::SignalEvent()
{
  fHandle->SetEvent();
}

// ---------------------------------------------------------------------------
// Thread-local facts

namespace {
// Starts false in every thread, so the main thread has to be marked through qvSetMainThread.
thread_local bool tMainThread = false;
thread_local TqvThreadCallback tThreadCallback;
// Beside the callback: asked without the callback's initialisation guard.
constinit thread_local bool tHasThreadCallback = false;
}  // namespace

bool qvIsMainThread() noexcept
{
  return tMainThread;
}

void qvSetMainThread(bool aValue) noexcept
{
  tMainThread = aValue;
}

void qvSetThreadCallback(TqvThreadCallback aCallback)
{
  tThreadCallback = std::move(aCallback);
  // Derived from the stored callback so that both agree; setting an empty callback clears the
  // flag.
  tHasThreadCallback = static_cast<bool>(tThreadCallback);
}

bool qvHasThreadCallback() noexcept
{
  return tHasThreadCallback;
}

void qvCallThreadCallback()
{
  if (tThreadCallback)
    tThreadCallback();
}

// ---------------------------------------------------------------------------
// Unit start and end

void qvllSyncInitialize()
{
  // Starts with 250 handles, and Trim keeps up to 2500. A further call finds the pool and changes
  // nothing.
  if (!gEventPool.load(std::memory_order_acquire))
    gEventPool.store(new TqvEventPool(250, 2500), std::memory_order_release);
}

void qvllSyncFinalize()
{
  // The pointer is taken out before the pool is freed, so events made or destroyed afterwards
  // handle their own handles, and a second call does nothing.
  if (TqvEventPool* pool = gEventPool.exchange(nullptr, std::memory_order_acq_rel))
    pool->Free();
}

}  // namespace quill
