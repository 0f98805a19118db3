// The memory of statement trees.
//
// A statement that prepares a text makes an arena and makes it the thread's
// current one (TqvSqlArenaScope) while its batch is built and simplified.
// Every node made then, and the item vectors of the nodes that use
// TqvSqlArenaAllocator, is drawn from the arena's chunks by moving a
// pointer; freeing such a block only counts it out. The chunks go back to
// the heap when the holder has let go of the arena and the last block drawn
// from it is freed, so a node that outlives its statement (handed to a
// longer-lived tree) stays valid; it only keeps the chunks alive.
// Outside a scope the blocks come from the heap.
//
// Every block carries an 8-byte header naming its arena (none for a heap
// block), so freeing needs no lookup and a block may be freed on any
// thread. Blocks are 8-byte aligned: what lives in them (nodes, vectors of
// pointers) needs no more, which qvCreateSqlNode and the allocator check. An arena is filled by one thread at a time: the one whose scope
// is open on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace quill {

class TqvSqlNodeArena {
 public:
  // A new, empty arena, held by the caller (Release lets go of it).
  static TqvSqlNodeArena* Make();
  // The holder lets go; the chunks are freed now when no block is left,
  // else with the last block.
  void Release() noexcept { Unref(); }

  // The alignment of every block.
  static constexpr std::size_t kGrain = 8;

  // aSize bytes (kGrain-aligned) from the thread's current arena, or from
  // the heap when none is current. Raises std::bad_alloc. The usual case,
  // a block that fits in the chunk in use, is inline: the rewrite of a
  // large condition draws thousands of small blocks, and the call cost as
  // much as taking one (so the compiler is told to inline it).
  [[gnu::always_inline]] static void* Allocate(std::size_t aSize)
  {
    TqvSqlNodeArena* arena = tCurrent;
    if (arena && aSize <= kInlineLimit) [[likely]] {
      const std::size_t total = ((aSize + kGrain - 1) & ~std::size_t(kGrain - 1)) + kGrain;
      if (static_cast<std::size_t>(arena->fEnd - arena->fNext) >= total) [[likely]] {
        char* block = arena->fNext;
        arena->fNext = block + total;
        arena->fRefs.fetch_add(1, std::memory_order_relaxed);
        // The block's header: its arena.
        *reinterpret_cast<TqvSqlNodeArena**>(block) = arena;
        return block + kGrain;
      }
    }
    return AllocateOutOfLine(aSize);
  }
  // Frees a block Allocate gave (nullptr does nothing). A block of an arena
  // that other blocks still hold is counted out inline (forced, as above).
  [[gnu::always_inline]] static void Deallocate(void* aBlock) noexcept
  {
    if (!aBlock)
      return;
    TqvSqlNodeArena* arena = *(static_cast<TqvSqlNodeArena**>(aBlock) - 1);
    if (arena && arena->fRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) [[likely]]
      return;
    DeallocateLast(aBlock, arena);
  }
  // The thread's current arena (nullptr outside every scope).
  static TqvSqlNodeArena* Current() noexcept;
  // The arena a block of Allocate was drawn from (nullptr: the heap).
  static TqvSqlNodeArena* ArenaOf(const void* aBlock) noexcept;

  // Bytes taken from the heap for chunks (for tests and measurements).
  std::size_t GetChunkBytes() const noexcept { return fChunkBytes; }

  TqvSqlNodeArena(const TqvSqlNodeArena&) = delete;
  TqvSqlNodeArena& operator=(const TqvSqlNodeArena&) = delete;

 private:
  friend class TqvSqlArenaScope;
  struct TChunk {
    TChunk* Next;
    std::size_t Size;
    bool Mapped;  // mapped on its own (munmap), else from malloc
  };

  // The largest block Allocate takes inline (no overflow in its rounding).
  static constexpr std::size_t kInlineLimit = 64 * 1024;

  TqvSqlNodeArena() = default;
  ~TqvSqlNodeArena();
  static void* AllocateOutOfLine(std::size_t aSize);
  // A heap block (aArena nullptr), or the last block of aArena, already
  // counted out.
  static void DeallocateLast(void* aBlock, TqvSqlNodeArena* aArena) noexcept;
  void* Take(std::size_t aTotal);
  void* TakeFromNewChunk(std::size_t aTotal);
  void Unref() noexcept;

  std::atomic<std::size_t> fRefs{1};
  char* fNext = nullptr;
  char* fEnd = nullptr;
  TChunk* fChunks = nullptr;
  std::size_t fNextChunkSize;
  std::size_t fChunkBytes = 0;

  // The thread's current arena (nullptr outside every scope).
  static inline thread_local TqvSqlNodeArena* tCurrent = nullptr;
};

struct TqvSqlArenaRelease {
  void operator()(TqvSqlNodeArena* aArena) const noexcept { aArena->Release(); }
};
// A held arena.
using TqvSqlArenaPtr = std::unique_ptr<TqvSqlNodeArena, TqvSqlArenaRelease>;

// Makes aArena the thread's current arena while it lives (nullptr: the
// heap); the arena current before comes back at its end.
class TqvSqlArenaScope {
 public:
  explicit TqvSqlArenaScope(TqvSqlNodeArena* aArena) noexcept;
  ~TqvSqlArenaScope();
  TqvSqlArenaScope(const TqvSqlArenaScope&) = delete;
  TqvSqlArenaScope& operator=(const TqvSqlArenaScope&) = delete;

 private:
  TqvSqlNodeArena* fPrevious;
};

// A standard allocator over TqvSqlNodeArena::Allocate: the item vectors of
// statement nodes built inside a scope live in the statement's arena. All
// instances are equal (a block names its arena itself).
template <class T>
struct TqvSqlArenaAllocator {
  static_assert(alignof(T) <= TqvSqlNodeArena::kGrain);
  using value_type = T;
  TqvSqlArenaAllocator() noexcept = default;
  template <class U>
  TqvSqlArenaAllocator(const TqvSqlArenaAllocator<U>&) noexcept  // NOLINT: rebinding
  {
  }
  T* allocate(std::size_t aCount)
  {
    if (aCount > std::size_t(-1) / 2 / sizeof(T))
      throw std::bad_array_new_length();
    return static_cast<T*>(TqvSqlNodeArena::Allocate(aCount * sizeof(T)));
  }
  void deallocate(T* aBlock, std::size_t) noexcept { TqvSqlNodeArena::Deallocate(aBlock); }
  template <class U>
  bool operator==(const TqvSqlArenaAllocator<U>&) const noexcept
  {
    return true;
  }
};

}  // namespace quill
