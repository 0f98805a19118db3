// Records per second through a simple-expression filter of three
// comparisons joined by "and" (an integer, a currency against a double and a
// text), evaluated on records of a fields descriptor. The text comparison is
// against a UTF-16 field (read in place) or an 8-bit field (converted per
// record). Every fourth record fails the first comparison, so the others
// are not asked for it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "platform/FilterExpression.h"

namespace quill {
namespace {

using platform::TCANOperator;

void BM_FilterThreeComparisons(benchmark::State& aState)
{
  const bool wideText = aState.range(0) == 0;
  std::unique_ptr<TqvDataDictionary> dictionary(qvNewItem<TqvDataDictionary>());
  TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  fields->AddField(u"Num", u"", qvtInt32, 0, 0, false);
  fields->AddField(u"Money", u"", qvtCurrency, 0, 4, false);
  fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
  fields->AddField(u"Wide", u"", qvtWideString, 20, 0, false);
  // A table in use has its dictionary's caches active.
  dictionary->ActivateCache();

  // 1024 records: Num = i mod 4, Money = 12.5, Name and Wide "Hello".
  const size_t length = static_cast<size_t>(fields->GetRecordLength());
  std::vector<uint8_t> records(1024 * length);
  for (size_t i = 0; i < 1024; ++i) {
    uint8_t* record = records.data() + i * length;
    fields->InitRecord(record);
    int32_t num = static_cast<int32_t>(i % 4);
    int64_t money = 125000;
    uint8_t name[21] = "Hello";
    char16_t wide[21] = u"Hello";
    fields->SetRecordFieldData(0, record, &num);
    fields->SetRecordFieldData(1, record, &money);
    fields->SetRecordFieldData(2, record, name);
    fields->SetRecordFieldData(3, record, wide);
  }

  platform::TFilterExpressionBuilder b;
  auto* num = b.Compare(TCANOperator::coGT, b.Field(1, u"Num"), b.ConstInt32(0));
  auto* money = b.Compare(TCANOperator::coLT, b.Field(2, u"Money"), b.ConstDouble(20.0));
  auto* text = wideText ? b.Compare(TCANOperator::coEQ, b.Field(4, u"Wide"), b.ConstWideText(u"Hello"))
                        : b.Compare(TCANOperator::coEQ, b.Field(3, u"Name"), b.ConstText(u"Hello"));
  auto* root = b.Binary(TCANOperator::coAND, b.Binary(TCANOperator::coAND, num, money), text);
  TqvSimpleExpressionFilterDescriptor* descriptor =
      platform::Create<TqvSimpleExpressionFilterDescriptor>(b.Build(root), -1);
  TqvBaseFilterEngine* engine =
      TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor, fields);
  descriptor->Free();
  engine->ActivateFilter(nullptr);

  int64_t passed = 0;
  for (auto _ : aState)
    for (size_t i = 0; i < 1024; ++i)
      passed += engine->MatchRecord(records.data() + i * length);
  if (passed != static_cast<int64_t>(aState.iterations()) * 768)
    aState.SkipWithError("wrong number of records passed");
  engine->Free();
  dictionary->DeactivateCache();
  aState.SetItemsProcessed(aState.iterations() * 1024);
}
BENCHMARK(BM_FilterThreeComparisons)->ArgName("ansi")->Arg(0)->Arg(1);

}  // namespace
}  // namespace quill
