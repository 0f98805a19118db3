/*
 * Gives each test a folder named after its suite and name, and removes it afterwards, ignoring
 * removal errors.
 */
#include "tests/support/TestSupport.h"

#include <stdexcept>

namespace quill::test {

void TempDirTest::SetUp()
{
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized names such as A/B.C/0 would otherwise point into missing subfolders.
  for (char& c : name)
    if (c == '/')
      c = '_';
  fDir = MakeTempFolder("quill-" + name + "-", fPreferMemory);
  if (fDir.empty())
    throw std::runtime_error("no temporary folder for " + name);
}

void TempDirTest::TearDown()
{
  std::error_code ec;
  std::filesystem::remove_all(fDir, ec);
}

}  // namespace quill::test

