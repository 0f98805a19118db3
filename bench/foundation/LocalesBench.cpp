// Locale-aware comparisons per second against a plain ordinal comparison:
// two 40-character German texts that differ only in their last letter,
// compared under German (1031) with and without NORM_IGNORECASE.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/Locales.h"
#include "platform/SysUtils.h"

namespace quill {
namespace {

const std::u16string kTextA = u"Gro\u00DFe \u00C4nderung an der Stra\u00DFenbahnlinie A";
const std::u16string kTextB = u"Gro\u00DFe \u00C4nderung an der Stra\u00DFenbahnlinie B";

void BM_CompareLocale(benchmark::State& state)
{
  auto flags = static_cast<uint32_t>(state.range(0));
  if (kTextA.size() != 40) {
    state.SkipWithError("texts must hold 40 characters");
    return;
  }
  for (auto _ : state) {
    int32_t order = 0;
    bool ok = platform::CompareStringW(1031, flags, kTextA, kTextB, order);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(order);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareLocale)->ArgName("flags")->Arg(0)->Arg(platform::NORM_IGNORECASE);

void BM_CompareOrdinal(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::CompareStr(kTextA, kTextB));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareOrdinal);

}  // namespace
}  // namespace quill
