// Main of every test program: starts the engine from the main thread, as a
// host does, runs the tests and shuts the engine down.
#include <gtest/gtest.h>

#include "engine/qvEngine.h"

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  quill::InitializeEngine();
  int result = RUN_ALL_TESTS();
  quill::FinalizeEngine();
  return result;
}
