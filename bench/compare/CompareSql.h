// The SQL rows of the side-by-side comparison (bench/compare/CompareSql.cpp):
// the main program registers the rows after the flags are read and finishes
// them before the engine shuts down.
#pragma once

#include <cstdint>
#include <string>

namespace quill::bench {

// Registers "CompareSql/<workload>/<size>/<engine>", size by size, so one
// data set of each kind serves all rows of its size.
void RegisterCompareSqlBenchmarks();
// The INSERT rows (CompareSqlInsert.cpp), registered by the above.
void RegisterCompareSqlInsertBenchmarks();
// Adds a workload measured elsewhere to the table of the Finish below:
// microseconds per run of each engine (an empty aError: both succeeded).
void AddCompareSqlResult(const std::string& aName, double aQuillUs, double aSqliteUs, int64_t aRowsPerRun,
                         const std::string& aError);
// Frees the data sets (before the engine is finalized) and prints the table
// of every workload that ran with both engines' times and the ratio.
void FinishCompareSqlBenchmarks();

}  // namespace quill::bench
