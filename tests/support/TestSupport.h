// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace quill::test {

// A fresh temporary folder for one test, removed with the fixture.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& TempDir() const { return fDir; }
  // Called in a fixture's constructor: the folder is made in memory
  // (/dev/shm) when that can be written, else in the temporary folder.
  // Crash campaigns decide what a crash keeps through platform::TFileFaults,
  // so the real syncs of a disk only cost them time.
  void PreferMemoryFolder() { fPreferMemory = true; }

 private:
  std::filesystem::path fDir;
  bool fPreferMemory = false;
};

}  // namespace quill::test

