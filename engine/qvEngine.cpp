#include "engine/qvEngine.h"

#include <mutex>

#include "engine/foundation/qvllInit.h"
#include "engine/foundation/schema/qvsdInit.h"
#include "engine/storage/qvsrInit.h"

namespace quill {

namespace {
std::mutex gInitMutex;
int gInitCount = 0;
}  // namespace

void InitializeEngine()
{
  std::lock_guard<std::mutex> guard(gInitMutex);
  if (gInitCount > 0) {
    ++gInitCount;
    return;
  }
  // A subsystem that fails to start undoes the ones started before it.
  InitializeFoundation();
  try {
    InitializeSchema();
    try {
      InitializeStorage();
    } catch (...) {
      FinalizeSchema();
      throw;
    }
  } catch (...) {
    FinalizeFoundation();
    throw;
  }
  gInitCount = 1;
}

void FinalizeEngine()
{
  std::lock_guard<std::mutex> guard(gInitMutex);
  if (gInitCount == 0 || --gInitCount > 0)
    return;
  FinalizeStorage();
  FinalizeSchema();
  FinalizeFoundation();
}

}  // namespace quill
