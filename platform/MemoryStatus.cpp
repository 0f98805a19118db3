/*
 * Fills a memory snapshot in bytes, taken afresh on each call. A small parser pulls named lines
 * out of /proc text; the public function runs it on the system-wide figures, with sysinfo as
 * fallback, then on the process's own size, and derives totals, load and remaining address space.
 */
#include "platform/MemoryStatus.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quill::platform {

namespace {

constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

// The values in kB of the named lines of a /proc file; false when the file
// cannot be read. Names that are absent keep their value.
bool ReadProcKb(const char* aPath, const char* const* aNames, uint64_t* aValues, int aCount)
{
  FILE* file = std::fopen(aPath, "re");
  if (!file)
    return false;
  char line[256];
  while (std::fgets(line, sizeof line, file)) {
    for (int i = 0; i < aCount; ++i) {
      size_t length = std::strlen(aNames[i]);
      // The colon test stops a name from matching a longer one that begins with it.
      if (std::strncmp(line, aNames[i], length) == 0 && line[length] == ':') {
        unsigned long long kb = 0;
        // Stores bytes, not kB: "MemTotal: 16 kB" yields 16384.
        if (std::sscanf(line + length + 1, "%llu", &kb) == 1)
          aValues[i] = static_cast<uint64_t>(kb) * 1024;
      }
    }
  }
  std::fclose(file);
  return true;
}

}  // namespace

bool GlobalMemoryStatusEx(TMemoryStatusEx& aStatus)
{
  aStatus = TMemoryStatusEx{};
  static const char* const kMemNames[] = {"MemTotal", "MemAvailable", "SwapTotal", "SwapFree"};
  uint64_t mem[4] = {0, 0, 0, 0};
  // A zero total means MemTotal was not found, so sysinfo then replaces all four values.
  if (!ReadProcKb("/proc/meminfo", kMemNames, mem, 4) || mem[0] == 0) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0)
      return false;
    uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    mem[0] = info.totalram * unit;
    mem[1] = (info.freeram + info.bufferram) * unit;
    mem[2] = info.totalswap * unit;
    mem[3] = info.freeswap * unit;
  }
  // Keeps the unsigned load subtraction below from wrapping.
  if (mem[1] > mem[0])
    mem[1] = mem[0];
  aStatus.ullTotalPhys = mem[0];
  aStatus.ullAvailPhys = mem[1];
  aStatus.ullTotalPageFile = mem[0] + mem[2];
  aStatus.ullAvailPageFile = mem[1] + mem[3];
  // Division truncates, so load rounds up: 1 of 3 available gives 100 - 33 = 67.
  aStatus.dwMemoryLoad = mem[0] ? static_cast<uint32_t>(100 - mem[1] * 100 / mem[0]) : 0;

  struct rlimit limit {};
  uint64_t total = kUserAddressSpace;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < total)
    total = limit.rlim_cur;
  static const char* const kVmNames[] = {"VmSize"};
  uint64_t used = 0;
  // On failure used stays 0 and the whole limit counts as available.
  ReadProcKb("/proc/self/status", kVmNames, &used, 1);
  aStatus.ullTotalVirtual = total;
  aStatus.ullAvailVirtual = used < total ? total - used : 0;
  return true;
}

}  // namespace quill::platform
