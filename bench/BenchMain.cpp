// Main of the benchmark program: reads the comparison's own flags, starts
// the engine from the main thread, runs the registered benchmarks, prints
// the comparison's summary and the SQL query table and shuts the engine
// down. Exits with 1 when a comparison run failed.
#include <benchmark/benchmark.h>

#include "bench/compare/CompareBench.h"
#include "bench/compare/CompareData.h"
#include "bench/compare/CompareSql.h"
#include "engine/qvEngine.h"

int main(int argc, char** argv)
{
  if (!quill::bench::ConsumeCompareFlags(argc, argv))
    return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  quill::InitializeEngine();
  quill::bench::RegisterCompareBenchmarks();
  quill::bench::RegisterCompareSqlBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  const int failures = quill::bench::PrintCompareSummary();
  quill::bench::FinishCompareSqlBenchmarks();
  benchmark::Shutdown();
  quill::FinalizeEngine();
  return failures == 0 ? 0 : 1;
}
