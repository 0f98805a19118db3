// Main of the benchmark program: starts the engine from the main thread,
// runs the registered benchmarks and shuts the engine down.
#include <benchmark/benchmark.h>

#include "engine/qvEngine.h"

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  quill::InitializeEngine();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quill::FinalizeEngine();
  return 0;
}
