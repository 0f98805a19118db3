// Main of every test program: starts the engine from the main thread, as a
// host does, runs the tests and shuts the engine down.
#include <gtest/gtest.h>

#include "engine/qvEngine.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // The host's system settings, pinned so that no test depends on them.
  quill::platform::SetSystemCodePage(1252);
  quill::platform::SetSystemDefaultLCID(1033);
  quill::InitializeEngine();
  int result = RUN_ALL_TESTS();
  quill::FinalizeEngine();
  return result;
}
