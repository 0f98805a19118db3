#include "engine/sql/statements/qvsqlNodeArena.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace quill {

namespace {

// The header before every block: its arena (nullptr for a heap block).
// Blocks are kGrain-aligned: a merged INSERT of many rows holds about ten
// blocks per row, and a header and rounding to 16 bytes would cost each of
// them 8 bytes more.
struct TBlockHeader {
  TqvSqlNodeArena* Arena;
};
static_assert(sizeof(TBlockHeader) == TqvSqlNodeArena::kGrain);

// The first chunk holds a small statement's tree; chunks double up to the
// largest size, which stays below the size the C library maps on its own
// (mapped memory is returned and faulted in again per statement).
constexpr std::size_t kFirstChunk = 4096 - 64;
constexpr std::size_t kLargestChunk = 64 * 1024 - 64;
// Once a batch has taken this much (a text of many thousand statements),
// the arena maps chunks of a huge page each and asks the kernel to back
// them with huge pages: such a tree is written once, front to back, and a
// fault per 4 KB page would cost more than building the nodes.
constexpr std::size_t kMappedAfter = 1024 * 1024;
constexpr std::size_t kMappedChunk = 2 * 1024 * 1024;

// A chunk of kMappedChunk bytes at an address aligned to its size, or
// nullptr when the system has none to give.
void* MapChunk() noexcept
{
  const std::size_t span = kMappedChunk * 2;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kMappedChunk - 1) & ~std::uintptr_t(kMappedChunk - 1);
  if (aligned > start)
    munmap(raw, aligned - start);
  if (aligned + kMappedChunk < start + span)
    munmap(reinterpret_cast<void*>(aligned + kMappedChunk), start + span - aligned - kMappedChunk);
  void* chunk = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(chunk, kMappedChunk, MADV_HUGEPAGE);
#endif
  return chunk;
}

constexpr std::size_t RoundUp(std::size_t aSize) noexcept
{
  return (aSize + TqvSqlNodeArena::kGrain - 1) & ~std::size_t(TqvSqlNodeArena::kGrain - 1);
}

}  // namespace

TqvSqlNodeArena* TqvSqlNodeArena::Make()
{
  auto* arena = new TqvSqlNodeArena();
  arena->fNextChunkSize = kFirstChunk;
  return arena;
}

TqvSqlNodeArena::~TqvSqlNodeArena()
{
  while (fChunks) {
    TChunk* next = fChunks->Next;
    if (fChunks->Mapped)
      munmap(fChunks, fChunks->Size);
    else
      std::free(fChunks);
    fChunks = next;
  }
}

TqvSqlNodeArena* TqvSqlNodeArena::Current() noexcept
{
  return tCurrent;
}

TqvSqlNodeArena* TqvSqlNodeArena::ArenaOf(const void* aBlock) noexcept
{
  return (static_cast<const TBlockHeader*>(aBlock) - 1)->Arena;
}

// Inline in AllocateOutOfLine.
inline void* TqvSqlNodeArena::Take(std::size_t aTotal)
{
  if (static_cast<std::size_t>(fEnd - fNext) >= aTotal) [[likely]] {
    void* block = fNext;
    fNext += aTotal;
    return block;
  }
  return TakeFromNewChunk(aTotal);
}

void* TqvSqlNodeArena::AllocateOutOfLine(std::size_t aSize)
{
  if (aSize > std::size_t(-1) / 2)
    throw std::bad_alloc();
  const std::size_t total = RoundUp(aSize) + sizeof(TBlockHeader);
  TqvSqlNodeArena* arena = tCurrent;
  void* raw;
  if (arena) {
    raw = arena->Take(total);
    arena->fRefs.fetch_add(1, std::memory_order_relaxed);
  } else {
    raw = std::malloc(total);
    if (!raw)
      throw std::bad_alloc();
  }
  auto* header = static_cast<TBlockHeader*>(raw);
  header->Arena = arena;
  return header + 1;
}

void TqvSqlNodeArena::DeallocateLast(void* aBlock, TqvSqlNodeArena* aArena) noexcept
{
  if (aArena)
    delete aArena;
  else
    std::free(static_cast<TBlockHeader*>(aBlock) - 1);
}

void* TqvSqlNodeArena::TakeFromNewChunk(std::size_t aTotal)
{
  constexpr std::size_t head = (sizeof(TChunk) + 15) & ~std::size_t(15);
  // A block larger than a quarter of the next chunk gets a chunk of its
  // own; the chunk in use goes on filling.
  if (aTotal > fNextChunkSize / 4) {
    auto* chunk = static_cast<TChunk*>(std::malloc(head + aTotal));
    if (!chunk)
      throw std::bad_alloc();
    chunk->Size = head + aTotal;
    chunk->Mapped = false;
    chunk->Next = fChunks;
    fChunks = chunk;
    fChunkBytes += chunk->Size;
    return reinterpret_cast<char*>(chunk) + head;
  }
  std::size_t size = fNextChunkSize;
  TChunk* chunk = nullptr;
  if (fChunkBytes >= kMappedAfter) {
    chunk = static_cast<TChunk*>(MapChunk());
    if (chunk) {
      size = kMappedChunk;
      chunk->Mapped = true;
    }
  }
  if (!chunk) {
    chunk = static_cast<TChunk*>(std::malloc(size));
    if (!chunk)
      throw std::bad_alloc();
    chunk->Mapped = false;
  }
  chunk->Size = size;
  chunk->Next = fChunks;
  fChunks = chunk;
  fChunkBytes += size;
  if (fNextChunkSize < kLargestChunk)
    fNextChunkSize = fNextChunkSize * 2 + 64 > kLargestChunk ? kLargestChunk : fNextChunkSize * 2 + 64;
  fNext = reinterpret_cast<char*>(chunk) + head + aTotal;
  fEnd = reinterpret_cast<char*>(chunk) + size;
  return reinterpret_cast<char*>(chunk) + head;
}

void TqvSqlNodeArena::Unref() noexcept
{
  if (fRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete this;
}

TqvSqlArenaScope::TqvSqlArenaScope(TqvSqlNodeArena* aArena) noexcept : fPrevious(TqvSqlNodeArena::tCurrent)
{
  TqvSqlNodeArena::tCurrent = aArena;
}

TqvSqlArenaScope::~TqvSqlArenaScope()
{
  TqvSqlNodeArena::tCurrent = fPrevious;
}

}  // namespace quill
