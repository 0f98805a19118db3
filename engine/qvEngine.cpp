/*
 * Walks one table of start and end functions under a mutex with a nesting count: the outermost
 * InitializeEngine runs it forward, the outermost FinalizeEngine runs it backward.
 */
#include "engine/qvEngine.h"

#include <iterator>
#include <mutex>

#include "engine/dataset/qvdbInit.h"
#include "engine/foundation/qvllInit.h"
#include "engine/foundation/schema/qvsdInit.h"
#include "engine/mappers/qvsdMapperInit.h"
#include "engine/server/qvsrServerInit.h"
#include "engine/sql/qvsqlInit.h"
#include "engine/storage/qvsrInit.h"

namespace quill {

namespace {

struct TSubsystem {
  void (*Initialize)();
  void (*Finalize)();
};

// In dependency order; finalised in reverse.
constexpr TSubsystem kSubsystems[] = {
    {&InitializeFoundation, &FinalizeFoundation},
    {&InitializeSchema, &FinalizeSchema},
    {&InitializeStorage, &FinalizeStorage},
    {&InitializeMappers, &FinalizeMappers},
    {&InitializeServer, &FinalizeServer},
    {&InitializeSql, &FinalizeSql},
    {&InitializeDataset, &FinalizeDataset},
};

std::mutex gInitMutex;
int gInitCount = 0;

// Ends the first aCount subsystems, the last of them first: with 3, storage, then schema, then
// foundation.
void FinalizeFirst(size_t aCount)
{
  while (aCount > 0)
    kSubsystems[--aCount].Finalize();
}

}  // namespace

void InitializeEngine()
{
  std::lock_guard<std::mutex> guard(gInitMutex);
  if (gInitCount > 0) {
    ++gInitCount;
    return;
  }
  // A subsystem that fails to start undoes the ones started before it.
  size_t started = 0;
  try {
    for (; started < std::size(kSubsystems); ++started)
      kSubsystems[started].Initialize();
  } catch (...) {
    // started still indexes the subsystem that raised, so that one is not finalised; gInitCount
    // stays 0, and a later call starts from the beginning.
    FinalizeFirst(started);
    throw;
  }
  gInitCount = 1;
}

void FinalizeEngine()
{
  std::lock_guard<std::mutex> guard(gInitMutex);
  // A call without a matching start does nothing, which keeps the count from going below 0.
  if (gInitCount == 0 || --gInitCount > 0)
    return;
  FinalizeFirst(std::size(kSubsystems));
}

}  // namespace quill
