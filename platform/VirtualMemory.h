// Blocks of whole pages straight from the operating system, for the engine
// structures that are placed by address: a block aligned on a power of two
// lets code find the block of any address inside it by clearing the low
// bits (the SQL token pages are 64 KB blocks on 64 KB boundaries).
//
// A block is committed, readable, writable and zero-filled from the start,
// and is returned with VirtualFreeAligned and the size it was allocated
// with. The mapping itself is an anonymous private mmap; the alignment is
// made by mapping size + alignment and giving back the parts before and
// after the aligned block. A few freed blocks are kept per thread and
// handed out again (cleared) to the next allocation of their size.
//
// Address ranges that are reserved first and made usable page by page (the
// query engine's pool manager) use VirtualReserve, VirtualCommit and
// VirtualRelease: the reservation is an anonymous mapping without access
// and without swap reservation, a commit makes pages of it readable and
// writable (zero-filled on first touch), and the release unmaps the whole
// range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::platform {

// A zero-filled block of aSize bytes (a multiple of the system page size)
// whose address is a multiple of aAlignment (a power of two, at least the
// page size); nullptr with errno set when the system refuses it.
void* VirtualAllocAligned(size_t aSize, size_t aAlignment) noexcept;
// Returns a block of VirtualAllocAligned to the system.
void VirtualFreeAligned(void* aBlock, size_t aSize) noexcept;
// The same for a block of which only the first aWritten bytes were ever
// written (the rest still reads as zeros): a kept block is cleared only
// there when it is handed out again. A small SQL statement writes a few
// hundred bytes of its 64 KB token page; clearing the whole page for the
// next statement cost more than tokenizing it.
void VirtualFreeAligned(void* aBlock, size_t aSize, size_t aWritten) noexcept;

// Reserves aSize bytes of address space without access; nullptr when the
// system refuses it (also for a size of 0).
void* VirtualReserve(uint64_t aSize) noexcept;
// Makes aSize bytes at aAddress (inside a reservation, on page boundaries)
// readable and writable; false when the system refuses.
bool VirtualCommit(void* aAddress, uint64_t aSize) noexcept;
// Gives a whole reservation back.
void VirtualRelease(void* aAddress, uint64_t aSize) noexcept;

// Test seam: the aNth call of VirtualAllocAligned from now on (counted from
// 1) fails with ENOMEM as if the system had refused it; 0 cancels a planned
// failure. Costs one relaxed atomic load per allocation.
void FailVirtualAllocation(int64_t aNth) noexcept;

}  // namespace quill::platform
