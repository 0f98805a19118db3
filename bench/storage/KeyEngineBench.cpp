// Key comparisons per second through the composite key engine (the NULL
// bitmap, the segment walk and the key field engine): an Int32 key, a
// 40-character text key under German collation (UTF-16 and 8-bit in code
// page 1252; the two texts differ only in their last letter) and a GUID key.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "platform/Variants.h"

namespace quill {
namespace {

const std::u16string kTextA = u"Gro\u00DFe \u00C4nderung an der Stra\u00DFenbahnlinie A";
const std::u16string kTextB = u"Gro\u00DFe \u00C4nderung an der Stra\u00DFenbahnlinie B";

// One field, an index over it, its key engine and two keys built from two
// records.
class TKeys {
 public:
  TKeys(TqvFieldType aType, int32_t aUnits, uint32_t aLocale, const platform::Variant& aA,
        const platform::Variant& aB)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    fields->AddField(u"F", u"", aType, aUnits, 0, false);
    TqvIndexDescriptor* index = fDictionary->GetIndicesDescriptor()->AddIndex(u"Key", 0, idUnique, u"");
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    TqvKeyFieldDescriptor* keyField = key->AddKeyField(0);
    if (aLocale)
      keyField->AddLocaleDescriptor()->SetLocale(aLocale);
    fEngine = TqvBaseKeyEngine::CreateForDescriptor(key);
    fKeyA = Build(aA);
    fKeyB = Build(aB);
  }
  ~TKeys()
  {
    fEngine->FreeKey(fKeyA);
    fEngine->FreeKey(fKeyB);
  }

  int32_t Compare() const { return fEngine->CompareKeysFull(fKeyA, fKeyB); }

 private:
  uint8_t* Build(const platform::Variant& aValue)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    fields->SetRecordFieldValue(record.data(), 0, aValue);
    uint8_t* key = fEngine->AllocKey();
    fEngine->BuildKey(record.data(), key, 0, false);
    return key;
  }

  std::unique_ptr<TqvDataDictionary> fDictionary{qvNewItem<TqvDataDictionary>()};
  TqvKeyEnginePtr fEngine;
  uint8_t* fKeyA = nullptr;
  uint8_t* fKeyB = nullptr;
};

void Run(benchmark::State& aState, const TKeys& aKeys)
{
  if (aKeys.Compare() >= 0) {
    aState.SkipWithError("the first key must sort first");
    return;
  }
  for (auto _ : aState)
    benchmark::DoNotOptimize(aKeys.Compare());
  aState.SetItemsProcessed(aState.iterations());
}

void BM_KeyCompareInt32(benchmark::State& aState)
{
  Run(aState, TKeys(qvtInt32, 0, 0, platform::Variant(-17), platform::Variant(4711)));
}
BENCHMARK(BM_KeyCompareInt32);

void BM_KeyCompareGermanText(benchmark::State& aState)
{
  if (kTextA.size() != 40) {
    aState.SkipWithError("texts must hold 40 characters");
    return;
  }
  const auto type = static_cast<TqvFieldType>(aState.range(0));
  Run(aState, TKeys(type, 40, 0x0407, platform::Variant(kTextA), platform::Variant(kTextB)));
}
BENCHMARK(BM_KeyCompareGermanText)->ArgName("type")->Arg(qvtWideString)->Arg(qvtNullString);

void BM_KeyCompareGuid(benchmark::State& aState)
{
  Run(aState, TKeys(qvtGuid, 0, 0, platform::Variant(u"{00000001-0000-0000-0000-0000000000AA}"),
                    platform::Variant(u"{00000001-0000-0000-0000-0000000000AB}")));
}
BENCHMARK(BM_KeyCompareGuid);

}  // namespace
}  // namespace quill
