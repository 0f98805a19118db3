// The record mapper engine over the mixed numeric and date workload of the
// mapper tests: one iteration maps one record (the engine's MapRecord into
// an initialised target buffer), so the time per iteration is the time per
// record. The workload cycles through a pool of varied source records;
// 1,000,000 records are mapped per run.
#include <benchmark/benchmark.h>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "tests/engine/mappers/MappingWorkload.h"
#include "tests/engine/mappers/TaskTableWorkload.h"

namespace quill::bench {
namespace {

void BM_MapRecordMixedLayout(benchmark::State& aState)
{
  test::TMappingWorkload workload(1024, aState.range(0) != 0);
  TqvRecordMapperEnginePtr engine = workload.NewEngine();
  std::vector<uint8_t> target = workload.Target.NewRecord();
  workload.Target.AutoIncSets.reserve(1100000);
  engine->BeforeMapping();
  size_t next = 0;
  for (auto _ : aState) {
    workload.Target.Fields()->InitRecord(target.data());
    const TqvErrorCode result = engine->MapRecord(workload.Records[next].data(), target.data());
    if (result != 0)
      aState.SkipWithError("a record failed");
    benchmark::DoNotOptimize(target.data());
    next = (next + 1) % workload.Records.size();
  }
  engine->AfterMapping();
  aState.SetItemsProcessed(aState.iterations());
  aState.SetLabel("ns per record = time per iteration");
}
// Argument 0: numbers and dates into numbers and dates (ten fields and a
// new auto-increment field); 1: five of them also into text fields.
BENCHMARK(BM_MapRecordMixedLayout)->Arg(0)->Arg(1)->Iterations(1000000)->Unit(benchmark::kNanosecond);

// The task table's rows, with their subject, notes, resource, category,
// project and details memo: argument 0 maps the earlier 15-field layout
// into the 16-field one (strings copied, the memo copied by the target
// cursor); argument 1 maps the 16-field layout into its widened copy
// (strings into wide strings and another code page, the details memo into
// a wide string, the notes into a wide memo). The target's BLOBs are
// dropped every 1,024 records, inside the timed loop, so that the in-memory
// BLOB map stays small; 200,000 records are mapped per run.
void BM_MapRecordTaskTable(benchmark::State& aState)
{
  const bool widened = aState.range(0) != 0;
  test::TFakeMapperCursor source(test::TaskTableLayout(!widened));
  test::TFakeMapperCursor target(widened ? test::WidenedTaskTableLayout() : test::TaskTableLayout());
  const std::vector<std::vector<uint8_t>> records = test::GenerateTaskRows(source, 1024, 7);
  TqvRecordMapperDescriptor mapper;
  mapper.MapByName(source.Fields(), target.Fields(), dlaBestFit);
  TqvRecordMapperEnginePtr engine = TqvBaseRecordMapperEngine::CreateForDescriptor(&mapper, &source, &target);
  std::vector<uint8_t> buffer = target.NewRecord();
  engine->BeforeMapping();
  size_t next = 0;
  for (auto _ : aState) {
    target.Fields()->InitRecord(buffer.data());
    const TqvErrorCode result = engine->MapRecord(records[next].data(), buffer.data());
    if (result != 0)
      aState.SkipWithError("a record failed");
    benchmark::DoNotOptimize(buffer.data());
    if (++next == records.size()) {
      next = 0;
      target.Blobs.clear();
      target.BlobCalls.clear();
    }
  }
  engine->AfterMapping();
  aState.SetItemsProcessed(aState.iterations());
  aState.SetLabel("ns per record = time per iteration");
}
BENCHMARK(BM_MapRecordTaskTable)->Arg(0)->Arg(1)->Iterations(200000)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace quill::bench
