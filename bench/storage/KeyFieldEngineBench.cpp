// Key segment comparisons per second through the key field engines: an
// Int32 key, a 40-character text key under German collation (UTF-16 and
// 8-bit in code page 1252; the two texts differ only in their last letter)
// and a GUID key (bytes, and as text under a text key field).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "platform/Variants.h"

namespace quill {
namespace {

// Both texts are exactly 40 characters long and share their first 39, so a comparison finds no
// difference in the characters before the final A or B.
const std::u16string kTextA = u"Gro\u00DFe \u00C4nderung an der Stra\u00DFenbahnlinie A";
const std::u16string kTextB = u"Gro\u00DFe \u00C4nderung an der Stra\u00DFenbahnlinie B";

// One field, a key over it and two keys built from two values.
class TKeyPair {
 public:
  // The steps depend on each other: the field must exist before the index can refer to it as field
  // 0, the engine is made from the finished key field, and Build needs the engine for the key
  // length and field offset. A locale of 0 adds no locale descriptor.
  TKeyPair(TqvFieldType aType, int32_t aUnits, uint32_t aLocale, bool aTextKeyField, const platform::Variant& aA,
           const platform::Variant& aB)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    fields->AddField(u"F", u"", aType, aUnits, 0, false);
    TqvIndexDescriptor* index = fDictionary->GetIndicesDescriptor()->AddIndex(u"Key", 0, idUnique, u"");
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    TqvKeyFieldDescriptor* keyField =
        key->AddKeyField(0, aTextKeyField ? &TqvTextKeyFieldDescriptor::ClassInfo : nullptr);
    if (aLocale)
      keyField->AddLocaleDescriptor()->SetLocale(aLocale);
    fEngine = TqvCompositeKeyFieldEngine::CreateForDescriptor(keyField);
    fKeyA = Build(aA);
    fKeyB = Build(aB);
  }

  int32_t Compare() const { return fEngine->CompareKeyField(fKeyA.data(), fKeyB.data()); }

 private:
  // Turns one value into a bare key segment by way of a full record, since the engine reads its
  // input from record layout. BuildKeyField gets the address of the field inside the record, not
  // the record's start.
  std::vector<uint8_t> Build(const platform::Variant& aValue)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    fields->SetRecordFieldValue(record.data(), 0, aValue);
    std::vector<uint8_t> key(static_cast<size_t>(fEngine->GetKeyLength()));
    fEngine->BuildKeyField(record.data() + fEngine->GetFieldOffset(), key.data());
    return key;
  }

  // Declared before fEngine so that it is destroyed after it; the engine is made from a descriptor
  // this dictionary owns.
  std::unique_ptr<TqvDataDictionary> fDictionary{qvNewItem<TqvDataDictionary>()};
  std::unique_ptr<TqvCompositeKeyFieldEngine> fEngine;
  std::vector<uint8_t> fKeyA;
  std::vector<uint8_t> fKeyB;
};

void Run(benchmark::State& aState, const TKeyPair& aPair)
{
  // Equal keys give 0 and are rejected too, so a pair whose difference got lost while building the
  // keys is not timed.
  if (aPair.Compare() >= 0) {
    aState.SkipWithError("the first key must sort first");
    return;
  }
  for (auto _ : aState)
    benchmark::DoNotOptimize(aPair.Compare());
  aState.SetItemsProcessed(aState.iterations());
}

void BM_KeyFieldCompareInt32(benchmark::State& aState)
{
  // The mixed signs test the order as well: compared as unsigned numbers, -17 would be 4294967279
  // and sort after 4711, and Run would skip. The temporary pair lives until Run returns, and its
  // construction is outside the timed loop.
  Run(aState, TKeyPair(qvtInt32, 0, 0, false, platform::Variant(-17), platform::Variant(4711)));
}
BENCHMARK(BM_KeyFieldCompareInt32);

void BM_KeyFieldCompareGermanText(benchmark::State& aState)
{
  if (kTextA.size() != 40) {
    aState.SkipWithError("texts must hold 40 characters");
    return;
  }
  const auto type = static_cast<TqvFieldType>(aState.range(0));
  // 0x0407 is the Windows locale identifier for German (Germany).
  Run(aState, TKeyPair(type, 40, 0x0407, true, platform::Variant(kTextA), platform::Variant(kTextB)));
}
BENCHMARK(BM_KeyFieldCompareGermanText)->ArgName("type")->Arg(qvtWideString)->Arg(qvtNullString);

void BM_KeyFieldCompareGuid(benchmark::State& aState)
{
  const bool asText = aState.range(0) != 0;
  // The GUIDs differ only in their last digit, AA against AB, so the first sorts lower both as
  // bytes and as text.
  Run(aState, TKeyPair(qvtGuid, 0, 0, asText, platform::Variant(u"{00000001-0000-0000-0000-0000000000AA}"),
                       platform::Variant(u"{00000001-0000-0000-0000-0000000000AB}")));
}
BENCHMARK(BM_KeyFieldCompareGuid)->ArgName("text")->Arg(0)->Arg(1);

}  // namespace
}  // namespace quill
