#include "tests/support/TestSupport.h"

#include <unistd.h>


namespace quill::test {

void TempDirTest::SetUp()
{
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/')
      c = '_';
  std::filesystem::path base = std::filesystem::temp_directory_path();
  if (fPreferMemory && ::access("/dev/shm", W_OK | X_OK) == 0)
    base = "/dev/shm";
  fDir = base / ("quill-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(fDir);
  std::filesystem::create_directories(fDir);
}

void TempDirTest::TearDown()
{
  std::error_code ec;
  std::filesystem::remove_all(fDir, ec);
}

}  // namespace quill::test

