// The record mapper engine over the mixed numeric and date workload of the
// mapper tests: one iteration maps one record (the engine's MapRecord into
// an initialised target buffer), so the time per iteration is the time per
// record. The workload cycles through a pool of varied source records;
// 1,000,000 records are mapped per run.
#include <benchmark/benchmark.h>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "tests/engine/mappers/MappingWorkload.h"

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

}  // namespace
}  // namespace quill::bench
