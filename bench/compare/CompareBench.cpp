// The workloads of the side-by-side comparison, their registration for each
// engine that supports their table shape (and for QuillDB's table variants
// where a workload takes them), and the summary tables.
//
// Each benchmark run makes a new folder and a new table, prepares it
// without measuring (a load, LevelDB's compaction, a warm-up pass), and
// measures one pass of the workload with a steady clock, counting the
// sync calls made meanwhile. All read workloads are warm: the table was
// just loaded (in key order) and the same pass ran once before, so the
// files are in the operating system's cache and each engine's own cache
// holds what fits in its limit.
//
// The process is warm too: freed memory stays with the process (malloc
// neither trims nor maps blocks below 32 MB of its own), and a bulk write
// workload runs once unmeasured in a folder of its own before the measured
// run. Otherwise an engine would pay for mapping fresh memory depending on
// what ran before it (half the time of a small bulk load).
#include "bench/compare/CompareBench.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/compare/CompareBlobs.h"
#include "bench/compare/CompareData.h"
#include "bench/compare/CompareEngine.h"
#include "bench/compare/SyncCounts.h"

namespace quill::bench {

std::string_view ShapeName(TTableShape aShape)
{
  switch (aShape) {
    case TTableShape::tsHeap:
      return "Heap";
    case TTableShape::tsIntKey:
      return "IntKey";
    case TTableShape::tsIntKeyTwoIndices:
      return "IntKeyTwoIndices";
    case TTableShape::tsTextKey:
      return "TextKey";
    case TTableShape::tsBlobs:
      return "Blobs";
    case TTableShape::tsBlobSweep:
      return "BlobSweep";
  }
  return "?";
}

std::unique_ptr<TCompareReader> TCompareEngine::NewReader()
{
  throw std::logic_error("NewReader not supported");
}
uint64_t TCompareEngine::LookupInt(int64_t)
{
  throw std::logic_error("LookupInt not supported");
}
uint64_t TCompareEngine::RangeScan(int64_t, int32_t)
{
  throw std::logic_error("RangeScan not supported");
}
uint64_t TCompareEngine::LookupText(std::string_view)
{
  throw std::logic_error("LookupText not supported");
}
void TCompareEngine::WriteBlobs(const std::vector<TCompareBlob>&)
{
  throw std::logic_error("WriteBlobs not supported");
}
uint64_t TCompareEngine::ReadBlob(int64_t)
{
  throw std::logic_error("ReadBlob not supported");
}
void TCompareEngine::AppendBlobs(const std::vector<TCompareBlob>&, int32_t)
{
  throw std::logic_error("AppendBlobs not supported");
}
void TCompareEngine::WriteBlobsAt(const std::vector<TCompareBlobPatch>&)
{
  throw std::logic_error("WriteBlobsAt not supported");
}
uint64_t TCompareEngine::IndexScan()
{
  throw std::logic_error("IndexScan not supported");
}
void TCompareEngine::DeleteRows(const std::vector<TCompareRow>&)
{
  throw std::logic_error("DeleteRows not supported");
}
void TCompareEngine::UpdateValue(int64_t, int64_t)
{
  throw std::logic_error("UpdateValue not supported");
}

const std::vector<TCompareEngineInfo>& CompareEngines()
{
  static const std::vector<TCompareEngineInfo> engines = {
      {"QuillDB", &QuillSupports, &NewQuillEngine},
      {"SQLite", &SqliteSupports, &NewSqliteEngine},
      {"LevelDB", &LevelDbSupports, &NewLevelDbEngine},
  };
  return engines;
}

const std::vector<TCompareEngineInfo>& CompareVariants()
{
  static const std::vector<TCompareEngineInfo> variants = {
      {"QuillEncrypted", &QuillSupports, &NewQuillEncryptedEngine},
      {"QuillCompressed", &QuillSupports, &NewQuillCompressedEngine},
  };
  return variants;
}

const std::vector<TCompareEngineInfo>& CompareCursorEngines()
{
  static const std::vector<TCompareEngineInfo> cursors = {
      {"QuillCursor", &QuillCursorSupports, &NewQuillCursorEngine},
      {"QuillDataset", &QuillDatasetSupports, &NewQuillDatasetEngine},
  };
  return cursors;
}

namespace {

namespace fs = std::filesystem;

// What the measured part did.
struct TDone {
  int64_t Units = 0;
  // Durable transactions among them (for the syncs per transaction).
  int64_t Transactions = 0;
};

struct TWorkload {
  std::string Name;
  TTableShape Shape;
  bool LargeCache;
  // What one unit of the time per unit is.
  const char* Unit;
  // Not measured.
  std::function<void(TCompareEngine&, const TCompareData&)> Prepare;
  std::function<TDone(TCompareEngine&, const TCompareData&)> Run;
  // A write workload without Prepare that allocates much memory, run once
  // unmeasured first.
  bool WarmUpRun = false;
};

// The workloads that QuillDB's table variants run too: the bulk loads by
// key without and with the two further indices, the full scans and the
// range scans, with the headline cache.
bool TakesVariants(const TWorkload& aWorkload)
{
  // The scans also with the large cache, where the images are read (and
  // decrypted) once and then served from the cache.
  static const char* const kNames[] = {"BulkLoad/Heap/Ascending",
                                       "BulkLoad/IntKey/Ascending",
                                       "BulkLoad/IntKeyTwoIndices/Ascending",
                                       "FullScan/Heap",
                                       "FullScan/IntKey",
                                       "RangeScan/IntKey",
                                       "FullScan/Heap/LargeCache",
                                       "FullScan/IntKey/LargeCache",
                                       "RangeScan/IntKey/LargeCache"};
  return std::find(std::begin(kNames), std::end(kNames), aWorkload.Name) != std::end(kNames);
}

// The workloads that QuillDB's server cursor and dataset layer run too:
// loads, durable inserts, point lookups, scans in key order and durable
// updates by the integer key.
bool TakesCursor(const TWorkload& aWorkload)
{
  static const char* const kNames[] = {"BulkLoad/IntKey/Ascending",
                                       "BulkLoad/IntKey/Random",
                                       "DurableInsert/IntKey",
                                       "PointLookup/IntKey",
                                       "PointLookup/IntKey/LargeCache",
                                       "IndexScan/IntKey",
                                       "IndexScan/IntKey/LargeCache",
                                       "DurableUpdate/IntKey"};
  return std::find(std::begin(kNames), std::end(kNames), aWorkload.Name) != std::end(kNames);
}

void Expect(uint64_t aGot, uint64_t aWanted, const char* aWhat)
{
  if (aGot != aWanted)
    throw std::runtime_error(std::string(aWhat) + " read other data than was loaded");
}

// --- The passes (each checks what it read) ---------------------------------

// Runs the reads of a pass between BeginReads and EndReads.
template <class F>
void Reads(TCompareEngine& aEngine, F&& aReads)
{
  aEngine.BeginReads();
  aReads();
  aEngine.EndReads();
}

void LoadInKeyOrder(TCompareEngine& aEngine, const TCompareData& aData)
{
  aEngine.BulkLoad(aData.Rows());
  aEngine.Settle();
}

TDone FullScanPass(TCompareEngine& aEngine, const TCompareData& aData)
{
  uint64_t got = 0;
  Reads(aEngine, [&] { got = aEngine.FullScan(); });
  Expect(got, aData.TableDigest(), "the full scan");
  return {int64_t(aData.Rows().size()), 0};
}

TDone LookupIntPass(TCompareEngine& aEngine, const TCompareData& aData)
{
  uint64_t got = 0;
  Reads(aEngine, [&] {
    for (int64_t key : aData.LookupKeys())
      got += aEngine.LookupInt(key);
  });
  Expect(got, aData.LookupDigest(), "the lookups");
  return {int64_t(aData.LookupKeys().size()), 0};
}

TDone LookupTextPass(TCompareEngine& aEngine, const TCompareData& aData)
{
  uint64_t got = 0;
  Reads(aEngine, [&] {
    for (std::string_view text : aData.LookupTexts())
      got += aEngine.LookupText(text);
  });
  Expect(got, aData.LookupDigest(), "the lookups");
  return {int64_t(aData.LookupTexts().size()), 0};
}

TDone RangeScanPass(TCompareEngine& aEngine, const TCompareData& aData)
{
  uint64_t got = 0;
  Reads(aEngine, [&] {
    for (const TCompareData::TRange& range : aData.Ranges())
      got += aEngine.RangeScan(range.FromKey, range.Count);
  });
  Expect(got, aData.RangesDigest(), "the range scans");
  return {int64_t(aData.Ranges().size()), 0};
}

TDone IndexScanPass(TCompareEngine& aEngine, const TCompareData& aData)
{
  uint64_t got = 0;
  Reads(aEngine, [&] { got = aEngine.IndexScan(); });
  Expect(got, aData.TableDigest(), "the index scan");
  return {int64_t(aData.Rows().size()), 0};
}

TDone ReadBlobPass(TCompareEngine& aEngine, const TCompareData& aData)
{
  uint64_t got = 0;
  Reads(aEngine, [&] {
    for (int64_t key : aData.BlobReadKeys())
      got += aEngine.ReadBlob(key);
  });
  Expect(got, aData.BlobsDigest(), "the BLOB reads");
  return {int64_t(aData.BlobReadKeys().size()), 0};
}

std::vector<TWorkload> Workloads()
{
  std::vector<TWorkload> list;
  // 1. Bulk loads in one transaction, by key ascending and in a random
  // order, without and with a key index and with two more indices; with the
  // headline cache and with a large one.
  for (bool large : {false, true})
    for (TTableShape shape : {TTableShape::tsHeap, TTableShape::tsIntKey, TTableShape::tsIntKeyTwoIndices})
      for (bool random : {false, true})
        list.push_back({"BulkLoad/" + std::string(ShapeName(shape)) + (random ? "/Random" : "/Ascending") +
                            (large ? "/LargeCache" : ""),
                        shape, large, "row", nullptr,
                        [random](TCompareEngine& aEngine, const TCompareData& aData) {
                          aEngine.BulkLoad(random ? aData.RandomRows() : aData.Rows());
                          return TDone{int64_t(aData.Rows().size()), 1};
                        },
                        true});
  // The same for a unique text key: by text ascending and in a random
  // order.
  for (bool large : {false, true})
    for (bool random : {false, true})
      list.push_back({std::string("BulkLoad/TextKey") + (random ? "/Random" : "/Ascending") +
                          (large ? "/LargeCache" : ""),
                      TTableShape::tsTextKey, large, "row", nullptr,
                      [random](TCompareEngine& aEngine, const TCompareData& aData) {
                        aEngine.BulkLoad(random ? aData.RandomRows() : aData.TextOrderRows());
                        return TDone{int64_t(aData.Rows().size()), 1};
                      },
                      true});
  // 2.-4. Warm reads, with the headline cache and with a large one.
  auto warm = [](auto aPass) {
    return [aPass](TCompareEngine& aEngine, const TCompareData& aData) {
      LoadInKeyOrder(aEngine, aData);
      aPass(aEngine, aData);
    };
  };
  for (bool large : {false, true}) {
    const std::string suffix = large ? "/LargeCache" : "";
    list.push_back({"PointLookup/IntKey" + suffix, TTableShape::tsIntKey, large, "lookup", warm(LookupIntPass),
                    LookupIntPass});
    list.push_back({"PointLookup/TextKey" + suffix, TTableShape::tsTextKey, large, "lookup", warm(LookupTextPass),
                    LookupTextPass});
    list.push_back({"FullScan/Heap" + suffix, TTableShape::tsHeap, large, "row", warm(FullScanPass), FullScanPass});
    list.push_back(
        {"FullScan/IntKey" + suffix, TTableShape::tsIntKey, large, "row", warm(FullScanPass), FullScanPass});
    list.push_back({"RangeScan/IntKey" + suffix, TTableShape::tsIntKey, large, "scan", warm(RangeScanPass),
                    RangeScanPass});
    // Every row in the order of the index.
    for (TTableShape shape : {TTableShape::tsIntKey, TTableShape::tsTextKey})
      list.push_back({"IndexScan/" + std::string(ShapeName(shape)) + suffix, shape, large, "row",
                      warm(IndexScanPass), IndexScanPass});
    // Every row deleted by its key, in a random order, in one transaction.
    for (TTableShape shape : {TTableShape::tsIntKey, TTableShape::tsTextKey})
      list.push_back({"Delete/" + std::string(ShapeName(shape)) + "/Random" + suffix, shape, large, "row",
                      LoadInKeyOrder, [](TCompareEngine& aEngine, const TCompareData& aData) {
                        aEngine.DeleteRows(aData.RandomRows());
                        return TDone{int64_t(aData.Rows().size()), 1};
                      }});
  }
  // 5. Single-row durable transactions into a new table.
  for (TTableShape shape : {TTableShape::tsHeap, TTableShape::tsIntKey})
    list.push_back({"DurableInsert/" + std::string(ShapeName(shape)), shape, false, "commit", nullptr,
                    [](TCompareEngine& aEngine, const TCompareData& aData) {
                      const int64_t commits = CompareOptions().Commits();
                      for (int64_t i = 0; i < commits; ++i)
                        aEngine.InsertDurable(aData.RandomRows()[size_t(i)]);
                      return TDone{commits, commits};
                    }});
  // Single-row durable updates of one field of rows found by key.
  list.push_back({"DurableUpdate/IntKey", TTableShape::tsIntKey, false, "commit", LoadInKeyOrder,
                  [](TCompareEngine& aEngine, const TCompareData& aData) {
                    const int64_t commits = std::min<int64_t>(CompareOptions().Commits(),
                                                              int64_t(aData.LookupKeys().size()));
                    for (int64_t i = 0; i < commits; ++i)
                      aEngine.UpdateValue(aData.LookupKeys()[size_t(i)], 1);
                    return TDone{commits, commits};
                  }});
  // 6. BLOBs written in one transaction, and read back by key.
  list.push_back({"BlobWrite", TTableShape::tsBlobs, false, "BLOB", nullptr,
                  [](TCompareEngine& aEngine, const TCompareData& aData) {
                    aEngine.WriteBlobs(aData.Blobs());
                    return TDone{int64_t(aData.Blobs().size()), 1};
                  },
                  true});
  list.push_back({"BlobRead", TTableShape::tsBlobs, false, "BLOB",
                  [](TCompareEngine& aEngine, const TCompareData& aData) {
                    aEngine.WriteBlobs(aData.Blobs());
                    aEngine.Settle();
                    ReadBlobPass(aEngine, aData);
                  },
                  ReadBlobPass});
  // 7. The BLOB size sweep (CompareBlobs.cpp).
  for (TBlobSweepRow& row : BlobSweepRows()) {
    std::function<void(TCompareEngine&, const TCompareData&)> prepare;
    if (row.Prepare)
      prepare = [p = row.Prepare](TCompareEngine& aEngine, const TCompareData&) { p(aEngine); };
    list.push_back({row.Name, TTableShape::tsBlobSweep, false, row.Unit, prepare,
                    [r = row.Run](TCompareEngine& aEngine, const TCompareData&) {
                      const auto [units, transactions] = r(aEngine);
                      return TDone{units, transactions};
                    }});
  }
  return list;
}

// --- Results ------------------------------------------------------------

struct TSample {
  double SecondsPerUnit = 0;
  double SyncsPerTransaction = -1;  // -1: no transactions measured
};

struct TRowResults {
  const char* Unit = "";
  std::map<std::string, std::vector<TSample>> ByEngine;
};

// Rows in the order of registration.
std::vector<std::string> gRowOrder;
std::map<std::string, TRowResults> gResults;
int gFolderCount = 0;
std::vector<std::string> gFailures;

fs::path RunFolder()
{
  return CompareOptions().Folder / ("quill-compare-" + std::to_string(::getpid()));
}

// A new, empty folder for one table.
fs::path NewFolder(std::string_view aEngine)
{
  fs::path folder = RunFolder() / (std::string(aEngine) + "-" + std::to_string(++gFolderCount));
  fs::create_directories(folder);
  return folder;
}

void RemoveFolder(const fs::path& aFolder)
{
  std::error_code ignored;
  fs::remove_all(aFolder, ignored);
}

// The sizes of the files in a folder (and its subfolders), added up.
uint64_t FolderBytes(const fs::path& aFolder)
{
  uint64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(aFolder, error))
    if (entry.is_regular_file(error))
      bytes += entry.file_size(error);
  return bytes;
}

// Keeps freed memory in the process (see the top); once.
void KeepFreedMemory()
{
  static const bool done = [] {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    return true;
  }();
  (void)done;
}

void RunWorkload(benchmark::State& aState, const TWorkload& aWorkload, const TCompareEngineInfo& aEngine)
{
  KeepFreedMemory();
  const TCompareData& data = CompareData();
  const int32_t cacheMB = aWorkload.LargeCache ? CompareOptions().LargeCacheMB : CompareOptions().CacheMB;
  for (auto _ : aState) {
    const fs::path folder = NewFolder(aEngine.Name);
    std::unique_ptr<TCompareEngine> engine = aEngine.Create();
    try {
      if (aWorkload.WarmUpRun) {
        const fs::path warmUp = NewFolder(aEngine.Name);
        std::unique_ptr<TCompareEngine> first = aEngine.Create();
        first->Open(warmUp, aWorkload.Shape, cacheMB);
        aWorkload.Run(*first, data);
        first->Close();
        first.reset();
        RemoveFolder(warmUp);
      }
      engine->Open(folder, aWorkload.Shape, cacheMB);
      if (aWorkload.Prepare)
        aWorkload.Prepare(*engine, data);
      const TSyncCounts syncsBefore = ReadSyncCounts();
      const TCompareEngine::TBlockReads readsBefore = engine->BlockReads();
      const auto start = std::chrono::steady_clock::now();
      const TDone done = aWorkload.Run(*engine, data);
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      const TSyncCounts syncs = ReadSyncCounts() - syncsBefore;
      const TCompareEngine::TBlockReads readsAfter = engine->BlockReads();
      engine->Close();
      engine.reset();
      const uint64_t folderBytes = FolderBytes(folder);
      RemoveFolder(folder);

      aState.SetIterationTime(seconds.count());
      TSample sample;
      sample.SecondsPerUnit = seconds.count() / double(done.Units);
      aState.counters[std::string("us/") + aWorkload.Unit] = sample.SecondsPerUnit * 1e6;
      aState.counters[std::string(aWorkload.Unit) + "s/s"] = double(done.Units) / seconds.count();
      // Blocks read per unit (each one decrypted in an encrypted table), and
      // what the read-ahead prepared: used, and decrypted for nothing.
      if (readsBefore.Read >= 0 && readsAfter.Read >= 0) {
        aState.counters[std::string("blocks/") + aWorkload.Unit] =
            double(readsAfter.Read - readsBefore.Read) / double(done.Units);
        const int64_t aheadRead = readsAfter.AheadRead - readsBefore.AheadRead;
        if (readsBefore.AheadRead >= 0 && aheadRead > 0) {
          const int64_t aheadUsed = readsAfter.AheadUsed - readsBefore.AheadUsed;
          aState.counters[std::string("ahead/") + aWorkload.Unit] = double(aheadUsed) / double(done.Units);
          aState.counters[std::string("unused ahead/") + aWorkload.Unit] =
              double(aheadRead - aheadUsed) / double(done.Units);
        }
        const int64_t aheadSkipped = readsAfter.AheadSkipped - readsBefore.AheadSkipped;
        if (readsBefore.AheadSkipped >= 0 && aheadSkipped > 0)
          aState.counters[std::string("skipped ahead/") + aWorkload.Unit] =
              double(aheadSkipped) / double(done.Units);
      }
      // What a loaded table takes on the disk, per row.
      if (aWorkload.Name.starts_with("BulkLoad/"))
        aState.counters["bytes/row"] = double(folderBytes) / double(done.Units);
      if (done.Transactions > 0) {
        sample.SyncsPerTransaction = double(syncs.Total()) / double(done.Transactions);
        aState.counters["syncs/txn"] = sample.SyncsPerTransaction;
        aState.counters["fsync"] = double(syncs.Fsync);
        aState.counters["fdatasync"] = double(syncs.Fdatasync);
        if (syncs.SyncFileRange + syncs.Msync > 0)
          aState.counters["other syncs"] = double(syncs.SyncFileRange + syncs.Msync);
      }
      TRowResults& row = gResults[aWorkload.Name];
      row.Unit = aWorkload.Unit;
      row.ByEngine[std::string(aEngine.Name)].push_back(sample);
    } catch (const std::exception& e) {
      engine.reset();
      RemoveFolder(folder);
      aState.SkipWithError(e.what());
      gFailures.push_back("Compare/" + aWorkload.Name + "/" + std::string(aEngine.Name) + ": " + e.what());
      break;
    }
  }
}

double Median(std::vector<double> aValues)
{
  std::sort(aValues.begin(), aValues.end());
  const size_t n = aValues.size();
  return n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
}

// The median of one engine's samples of a row; false without samples.
bool MedianOf(const TRowResults& aRow, std::string_view aEngine, bool aSyncs, double& aValue)
{
  auto it = aRow.ByEngine.find(std::string(aEngine));
  if (it == aRow.ByEngine.end() || it->second.empty())
    return false;
  std::vector<double> values;
  for (const TSample& sample : it->second)
    values.push_back(aSyncs ? sample.SyncsPerTransaction : sample.SecondsPerUnit);
  aValue = Median(values);
  return !aSyncs || aValue >= 0;
}

std::string FormatTime(double aSeconds)
{
  char text[32];
  if (aSeconds >= 1)
    std::snprintf(text, sizeof text, "%.2f s", aSeconds);
  else if (aSeconds >= 1e-3)
    std::snprintf(text, sizeof text, "%.2f ms", aSeconds * 1e3);
  else if (aSeconds >= 1e-6)
    std::snprintf(text, sizeof text, "%.2f us", aSeconds * 1e6);
  else
    std::snprintf(text, sizeof text, "%.0f ns", aSeconds * 1e9);
  return text;
}

// QuillDB's server cursor and dataset layer beside SQLite and QuillDB's
// storage driver, each layer also against the one below it (nothing when
// neither ran).
void PrintCursorSummary()
{
  const std::string_view storage = CompareEngines()[0].Name;
  const std::string_view sqlite = CompareEngines()[1].Name;
  const std::string_view cursor = CompareCursorEngines()[0].Name;
  const std::string_view dataset = CompareCursorEngines()[1].Name;
  bool any = false;
  for (const auto& [name, row] : gResults)
    any = any || row.ByEngine.count(std::string(cursor)) > 0 || row.ByEngine.count(std::string(dataset)) > 0;
  if (!any)
    return;
  std::printf("\nQuillDB's server table cursor (public cursor operations, implicit or user transactions) and its\n"
              "dataset layer (TqvTable: Append/Post, Locate, First/Next, fields read through TField) beside\n"
              "SQLite's prepared statements and QuillDB's storage engine (the same rows and durability); median\n"
              "time per unit; C/storage = cursor / storage, D/cursor = dataset / cursor, C/SQLite and D/SQLite\n"
              "against SQLite (above 1: the upper layer is slower)\n\n");
  std::printf("%-34s %-7s %12s %12s %12s %12s %9s %9s %9s %9s\n", "workload", "unit", storage.data(), cursor.data(),
              dataset.data(), sqlite.data(), "C/storage", "D/cursor", "C/SQLite", "D/SQLite");
  for (const std::string& name : gRowOrder) {
    auto found = gResults.find(name);
    if (found == gResults.end())
      continue;
    const TRowResults& row = found->second;
    double raw = 0, ours = 0, layer = 0, lite = 0;
    const bool haveCursor = MedianOf(row, cursor, false, ours);
    const bool haveDataset = MedianOf(row, dataset, false, layer);
    if (!haveCursor && !haveDataset)
      continue;
    const bool haveRaw = MedianOf(row, storage, false, raw);
    const bool haveLite = MedianOf(row, sqlite, false, lite);
    auto time = [](bool aHave, double aValue) { return aHave ? FormatTime(aValue) : std::string("-"); };
    auto ratio = [](bool aHave, double aValue, bool aHaveBelow, double aBelow) {
      char cell[32];
      if (aHave && aHaveBelow && aBelow > 0)
        std::snprintf(cell, sizeof cell, "%9.2f", aValue / aBelow);
      else
        std::snprintf(cell, sizeof cell, "%9s", "-");
      return std::string(cell);
    };
    std::printf("%-34s %-7s %12s %12s %12s %12s %s %s %s %s\n", name.c_str(), row.Unit, time(haveRaw, raw).c_str(),
                time(haveCursor, ours).c_str(), time(haveDataset, layer).c_str(), time(haveLite, lite).c_str(),
                ratio(haveCursor, ours, haveRaw, raw).c_str(), ratio(haveDataset, layer, haveCursor, ours).c_str(),
                ratio(haveCursor, ours, haveLite, lite).c_str(), ratio(haveDataset, layer, haveLite, lite).c_str());
  }
}

// QuillDB's table variants beside its plain table (nothing when no variant
// ran).
void PrintVariantSummary()
{
  const std::vector<TCompareEngineInfo>& variants = CompareVariants();
  const std::string_view plain = CompareEngines()[0].Name;
  bool any = false;
  for (const auto& [name, row] : gResults)
    for (const TCompareEngineInfo& variant : variants)
      any = any || row.ByEngine.count(std::string(variant.Name)) > 0;
  if (!any)
    return;
  std::printf("\nQuillDB's table variants beside its plain table (the same workload, cache and data): encrypted\n"
              "file (Blowfish/RC4), compressed records (variable record engine, \"Smart\"); median time per unit;\n"
              "ratio = variant / plain (above 1: the variant is slower)\n\n");
  std::printf("%-46s %-7s %17s", "workload", "unit", plain.data());
  for (const TCompareEngineInfo& variant : variants)
    std::printf(" %17s", variant.Name.data());
  for (const TCompareEngineInfo& variant : variants)
    std::printf(" %17s", (std::string(variant.Name) + "/Q").c_str());
  std::printf("\n");
  for (const std::string& name : gRowOrder) {
    auto found = gResults.find(name);
    if (found == gResults.end())
      continue;
    const TRowResults& row = found->second;
    bool ran = false;
    for (const TCompareEngineInfo& variant : variants)
      ran = ran || row.ByEngine.count(std::string(variant.Name)) > 0;
    if (!ran)
      continue;
    double ours = 0;
    const bool haveOurs = MedianOf(row, plain, false, ours);
    std::printf("%-46s %-7s %17s", name.c_str(), row.Unit, haveOurs ? FormatTime(ours).c_str() : "-");
    for (const TCompareEngineInfo& variant : variants) {
      double value = 0;
      std::printf(" %17s", MedianOf(row, variant.Name, false, value) ? FormatTime(value).c_str() : "-");
    }
    for (const TCompareEngineInfo& variant : variants) {
      double value = 0;
      if (haveOurs && ours > 0 && MedianOf(row, variant.Name, false, value))
        std::printf(" %17.2f", value / ours);
      else
        std::printf(" %17s", "-");
    }
    std::printf("\n");
  }
}

// Four threads look keys up, first alone, then while this thread commits
// single rows durably in a loop (new keys beyond the loaded ones), until
// they are done. Each reader takes every fourth lookup key; together they
// must answer the digest of all lookups in both passes.
constexpr int kConcurrentReaders = 4;

void RunConcurrentLookups(benchmark::State& aState, const TCompareEngineInfo& aEngine)
{
  using TClock = std::chrono::steady_clock;
  KeepFreedMemory();
  const TCompareData& data = CompareData();
  for (auto _ : aState) {
    const fs::path folder = NewFolder(aEngine.Name);
    std::unique_ptr<TCompareEngine> engine = aEngine.Create();
    try {
      engine->Open(folder, TTableShape::tsIntKey, CompareOptions().CacheMB);
      LoadInKeyOrder(*engine, data);
      std::vector<std::unique_ptr<TCompareReader>> readers;
      for (int i = 0; i < kConcurrentReaders; ++i)
        readers.push_back(engine->NewReader());
      const std::vector<int64_t>& keys = data.LookupKeys();
      // One pass of every reader; answers the seconds until the last one
      // ended. aWhileRunning runs on this thread until they all ended.
      const auto pass = [&](const std::function<void(const std::atomic<int>&)>& aWhileRunning) {
        std::atomic<int> running{kConcurrentReaders};
        std::vector<uint64_t> digests(kConcurrentReaders, 0);
        std::vector<std::thread> threads;
        std::atomic<bool> go{false};
        for (int r = 0; r < kConcurrentReaders; ++r)
          threads.emplace_back([&, r] {
            while (!go.load())
              std::this_thread::yield();
            uint64_t digest = 0;
            for (size_t i = size_t(r); i < keys.size(); i += kConcurrentReaders)
              digest += readers[size_t(r)]->LookupInt(keys[i]);
            digests[size_t(r)] = digest;
            running.fetch_sub(1);
          });
        const auto start = TClock::now();
        go.store(true);
        aWhileRunning(running);
        for (std::thread& thread : threads)
          thread.join();
        const std::chrono::duration<double> seconds = TClock::now() - start;
        uint64_t digest = 0;
        for (uint64_t value : digests)
          digest += value;
        Expect(digest, data.LookupDigest(), "the concurrent lookups");
        return seconds.count();
      };
      // The same pass once unmeasured: every block the lookups need cached.
      pass([](const std::atomic<int>&) {});
      const double alone = pass([](const std::atomic<int>&) {});
      int64_t commits = 0;
      int64_t nextKey = 0;
      for (const TCompareRow& row : data.Rows())
        nextKey = std::max(nextKey, row.Key + 1);
      const double withWriter = pass([&](const std::atomic<int>& aRunning) {
        TCompareRow row = data.Rows().front();
        while (aRunning.load() > 0) {
          row.Key = nextKey++;
          engine->InsertDurable(row);
          ++commits;
        }
      });
      readers.clear();
      engine->Close();
      engine.reset();
      RemoveFolder(folder);
      aState.SetIterationTime(withWriter);
      const double lookups = double(keys.size());
      aState.counters["lookups/s alone"] = lookups / alone;
      aState.counters["lookups/s writing"] = lookups / withWriter;
      aState.counters["kept"] = alone / withWriter;
      aState.counters["commits/s"] = double(commits) / withWriter;
    } catch (const std::exception& e) {
      engine.reset();
      RemoveFolder(folder);
      aState.SkipWithError(e.what());
      gFailures.push_back("Compare/ConcurrentLookups/IntKey/" + std::string(aEngine.Name) + ": " + e.what());
      break;
    }
  }
}

}  // namespace

void RegisterCompareBenchmarks()
{
  static const std::vector<TWorkload> workloads = Workloads();
  for (const TWorkload& workload : workloads) {
    gRowOrder.push_back(workload.Name);
    std::vector<const TCompareEngineInfo*> takers;
    for (const TCompareEngineInfo& engine : CompareEngines())
      takers.push_back(&engine);
    if (TakesVariants(workload))
      for (const TCompareEngineInfo& engine : CompareVariants())
        takers.push_back(&engine);
    if (TakesCursor(workload))
      for (const TCompareEngineInfo& engine : CompareCursorEngines())
        takers.push_back(&engine);
    for (const TCompareEngineInfo* taker : takers) {
      const TCompareEngineInfo& engine = *taker;
      if (!engine.Supports(workload.Shape))
        continue;
      benchmark::RegisterBenchmark(("Compare/" + workload.Name + "/" + std::string(engine.Name)).c_str(),
                                   [&workload, &engine](benchmark::State& aState) {
                                     RunWorkload(aState, workload, engine);
                                   })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  // Readers beside a durable writer: QuillDB's table only (SQLite's
  // rollback journal locks readers out of a commit by design).
  const TCompareEngineInfo& quill = CompareEngines()[0];
  benchmark::RegisterBenchmark(("Compare/ConcurrentLookups/IntKey/" + std::string(quill.Name)).c_str(),
                               [&quill](benchmark::State& aState) { RunConcurrentLookups(aState, quill); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

int PrintCompareSummary()
{
  RemoveFolder(RunFolder());
  for (const std::string& failure : gFailures)
    std::printf("FAILED %s\n", failure.c_str());
  if (gResults.empty())
    return int(gFailures.size());
  const std::vector<TCompareEngineInfo>& engines = CompareEngines();
  const TCompareOptions& options = CompareOptions();
  std::printf("\nSide by side: %lld rows, cache %d MB (LargeCache rows %d MB); median time per unit over the "
              "runs of each row;\nratio = QuillDB / other engine (below 1: QuillDB is faster; - : not measured)\n\n",
              static_cast<long long>(options.Rows), options.CacheMB, options.LargeCacheMB);
  std::printf("%-46s %-7s", "workload", "unit");
  for (const TCompareEngineInfo& engine : engines)
    std::printf(" %11s", engine.Name.data());
  for (size_t i = 1; i < engines.size(); ++i)
    std::printf(" %11s", ("Q/" + std::string(engines[i].Name)).c_str());
  std::printf("\n");
  for (const std::string& name : gRowOrder) {
    auto found = gResults.find(name);
    if (found == gResults.end())
      continue;
    const TRowResults& row = found->second;
    std::printf("%-46s %-7s", name.c_str(), row.Unit);
    for (const TCompareEngineInfo& engine : engines) {
      double value = 0;
      std::printf(" %11s", MedianOf(row, engine.Name, false, value) ? FormatTime(value).c_str() : "-");
    }
    double ours = 0;
    const bool haveOurs = MedianOf(row, engines[0].Name, false, ours);
    for (size_t i = 1; i < engines.size(); ++i) {
      double theirs = 0;
      if (haveOurs && MedianOf(row, engines[i].Name, false, theirs) && theirs > 0)
        std::printf(" %11.2f", ours / theirs);
      else
        std::printf(" %11s", "-");
    }
    std::printf("\n");
  }

  PrintVariantSummary();
  PrintCursorSummary();

  std::printf("\nSync calls (fsync, fdatasync, sync_file_range, msync) per durable transaction, median:\n\n");
  std::printf("%-46s %-7s", "workload", "");
  std::vector<TCompareEngineInfo> synced = engines;
  for (const TCompareEngineInfo& cursor : CompareCursorEngines())
    synced.push_back(cursor);
  for (const TCompareEngineInfo& engine : synced)
    std::printf(" %11s", engine.Name.data());
  std::printf("\n");
  for (const std::string& name : gRowOrder) {
    auto found = gResults.find(name);
    if (found == gResults.end())
      continue;
    bool any = false;
    std::string line;
    for (const TCompareEngineInfo& engine : synced) {
      double value = 0;
      char cell[32];
      if (MedianOf(found->second, engine.Name, true, value)) {
        any = true;
        std::snprintf(cell, sizeof cell, " %11.2f", value);
      } else {
        std::snprintf(cell, sizeof cell, " %11s", "-");
      }
      line += cell;
    }
    if (any)
      std::printf("%-46s %-7s%s\n", name.c_str(), "", line.c_str());
  }
  std::fflush(stdout);
  return int(gFailures.size());
}

}  // namespace quill::bench
