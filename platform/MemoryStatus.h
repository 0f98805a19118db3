// The operating system's memory status in the extended form the engine's
// buffer manager sizes its cache with: physical memory, the commit limit
// (physical memory plus swap) and the process's address space.
#pragma once

#include <cstdint>

namespace quill::platform {

struct TMemoryStatusEx {
  uint32_t dwMemoryLoad = 0;          // percent of physical memory in use
  uint64_t ullTotalPhys = 0;
  uint64_t ullAvailPhys = 0;
  uint64_t ullTotalPageFile = 0;      // physical memory plus swap
  uint64_t ullAvailPageFile = 0;
  uint64_t ullTotalVirtual = 0;       // the process's address-space limit
  uint64_t ullAvailVirtual = 0;       // that limit less the address space in use
  uint64_t ullAvailExtendedVirtual = 0;
};

// Physical memory and swap from /proc/meminfo ("MemAvailable" as available
// memory), or from sysinfo when that cannot be read; the address space from
// the address-space resource limit (128 TiB without one) and the process's
// "VmSize". False (errno set) when neither source answers.
bool GlobalMemoryStatusEx(TMemoryStatusEx& aStatus);

}  // namespace quill::platform
