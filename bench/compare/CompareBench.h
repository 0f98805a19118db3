// The side-by-side comparison of QuillDB with SQLite and LevelDB: every
// workload runs for every engine that supports its table shape, in the same
// process run, on the same generated data, and a summary table with each
// engine's time and the ratios QuillDB / other follows the benchmarks'
// output. The main program calls these in this order.
#pragma once

namespace quill::bench {

// Registers the benchmarks "Compare/<workload>/<engine>" (after the flags
// are read).
void RegisterCompareBenchmarks();
// Prints the summary of the Compare benchmarks that ran (nothing when none
// did) and removes the temporary folders. Answers the number of runs that
// failed (an engine error, or data read back that differs from the data
// loaded), which the summary lists.
int PrintCompareSummary();

}  // namespace quill::bench
