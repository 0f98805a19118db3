// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace quill::test {

// A fresh temporary folder for one test, removed with the fixture.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& TempDir() const { return fDir; }

 private:
  std::filesystem::path fDir;
};

}  // namespace quill::test

