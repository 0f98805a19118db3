// A fresh temporary folder, without GoogleTest: the benchmarks make theirs
// the same way as the tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quill::test {

// Makes a new folder named aPrefix plus six random characters in the
// temporary folder, or in memory (/dev/shm) with aPreferMemory when that
// can be written: for many small commits, or crash campaigns that decide
// what a crash keeps themselves, real disk syncs only cost time. The
// folder's path, or an empty path when none could be made. The caller
// removes the folder.
inline std::filesystem::path MakeTempFolder(std::string_view aPrefix, bool aPreferMemory = false)
{
  std::filesystem::path base = std::filesystem::temp_directory_path();
  if (aPreferMemory && ::access("/dev/shm", W_OK | X_OK) == 0)
    base = "/dev/shm";
  std::string pattern = (base / (std::string(aPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return {};
  return pattern;
}

}  // namespace quill::test
