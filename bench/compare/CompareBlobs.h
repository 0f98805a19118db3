// The BLOB side of the side-by-side comparison: QuillDB's driver for the
// BLOB shapes (a key index and a BLOB field, the table's BLOB engine), and
// the BLOB size sweep, BLOBs of 10 bytes to 10 MB written whole, in 4 KB
// appends and at offsets, and read back (QuillDB and SQLite).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bench/compare/CompareEngine.h"

namespace quill::bench {

// A driver that runs the BLOB shapes (tsBlobs, tsBlobSweep) itself and
// hands every other shape to aRecords.
std::unique_ptr<TCompareEngine> WithQuillBlobs(std::unique_ptr<TCompareEngine> aRecords);

// One row of the sweep: the table is new (shape tsBlobSweep); Prepare (may
// be empty) runs unmeasured, Run is measured and answers its units and its
// durable transactions.
struct TBlobSweepRow {
  std::string Name;
  const char* Unit;
  std::function<void(TCompareEngine&)> Prepare;
  std::function<std::pair<int64_t, int64_t>(TCompareEngine&)> Run;
};

// The rows of the sweep for this run's options: sizes 10 B, 100 B, 1 KB,
// 10 KB, 100 KB, 1 MB and 10 MB while a size fits the run's byte budget
// (160 bytes per row of --compare_rows: 32 MB by default, 160 KB in the
// smoke run), as many BLOBs of a size as the budget holds (1 to 1,000).
std::vector<TBlobSweepRow> BlobSweepRows();

}  // namespace quill::bench
