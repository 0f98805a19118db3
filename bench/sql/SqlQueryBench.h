// Queries of the SQL engine beside SQLite (bench/sql/SqlQueryBench.cpp): the
// main program registers the rows after the flags are read and finishes
// them before the engine shuts down.
#pragma once

namespace quill::bench {

// Registers "SqlQuery/<workload>/<rows>", size by size, so one data set of
// each kind serves all rows of its size.
void RegisterSqlQueryBenchmarks();
// Frees the data sets (before the engine is finalized) and prints the table
// of every row that ran with both engines' times and the ratio.
void FinishSqlQueryBenchmarks();

}  // namespace quill::bench
