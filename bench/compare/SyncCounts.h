// Counts of the calls that make file data durable, made by anything in the
// benchmark program: the engine's file layer and the SQLite and LevelDB
// libraries alike. SyncCounts.cpp defines fsync, fdatasync, sync_file_range
// and msync in the program itself; the program's own calls bind to them
// when it is linked, and the shared libraries' calls at load time, because
// the program exports them (bench/CMakeLists.txt). Each counts and forwards
// to the C library's function (dlsym with RTLD_NEXT), so all three engines
// are counted the same way.
#pragma once

#include <cstdint>

namespace quill::bench {

struct TSyncCounts {
  int64_t Fsync = 0;
  int64_t Fdatasync = 0;
  int64_t SyncFileRange = 0;
  int64_t Msync = 0;

  int64_t Total() const noexcept { return Fsync + Fdatasync + SyncFileRange + Msync; }
  TSyncCounts operator-(const TSyncCounts& aOther) const noexcept
  {
    return {Fsync - aOther.Fsync, Fdatasync - aOther.Fdatasync, SyncFileRange - aOther.SyncFileRange,
            Msync - aOther.Msync};
  }
};

// The calls made since the program started (all threads).
TSyncCounts ReadSyncCounts() noexcept;

}  // namespace quill::bench
