// Blocks of whole pages straight from the operating system, for the engine
// structures that are placed by address: a block aligned on a power of two
// lets code find the block of any address inside it by clearing the low
// bits (the SQL token pages are 64 KB blocks on 64 KB boundaries).
//
// A block is committed, readable, writable and zero-filled from the start,
// and is returned with VirtualFreeAligned and the size it was allocated
// with. The mapping itself is an anonymous private mmap; the alignment is
// made by mapping size + alignment and giving back the parts before and
// after the aligned block.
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

// Test seam: the aNth call of VirtualAllocAligned from now on (counted from
// 1) fails with ENOMEM as if the system had refused it; 0 cancels a planned
// failure. Costs one relaxed atomic load per allocation.
void FailVirtualAllocation(int64_t aNth) noexcept;

}  // namespace quill::platform
