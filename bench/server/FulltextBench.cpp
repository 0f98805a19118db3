// The per-token paths of full-text indexing: the category test of every
// code unit, building and comparing token keys, and collecting a record's
// unique tokens in a sorted wide-string list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/server/fulltext/qvllWideStringCategories.h"
#include "engine/server/fulltext/qvllWideStringList.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "platform/Locales.h"

namespace quill {
namespace {

const std::u16string kText =
    u"Die Aufgabe \u201EBericht schreiben\u201C ist f\u00E4llig am 12.03.; "
    u"Pr\u00FCfung durch M\u00FCller-L\u00FCdenscheid (siehe Notiz), danach Versand an alle Abteilungen und Stra\u00DFenmeistereien.";

std::vector<std::u16string> Tokens()
{
  std::vector<std::u16string> tokens;
  std::u16string current;
  for (char16_t c : kText) {
    if (CharInCategories(c, qvDefaultSeparatorCategories)) {
      if (!current.empty())
        tokens.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty())
    tokens.push_back(current);
  return tokens;
}

void BM_CharInCategories(benchmark::State& aState)
{
  CharInCategories(u' ', qvDefaultSeparatorCategories);
  for (auto _ : aState) {
    int separators = 0;
    for (char16_t c : kText)
      separators += CharInCategories(c, qvDefaultSeparatorCategories);
    benchmark::DoNotOptimize(separators);
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(kText.size()));
}
BENCHMARK(BM_CharInCategories);

// Builds the key of every token and compares each with the previous one;
// range(0) is the locale (0: bytes).
void BM_BitArrayTokenKeys(benchmark::State& aState)
{
  TqvItemPtr<TqvBitArrayTokenKeyDescriptor> descriptor(qvNewItem<TqvBitArrayTokenKeyDescriptor>(nullptr));
  descriptor->SetLocale(static_cast<uint32_t>(aState.range(0)));
  descriptor->SetFlags(aState.range(0) ? platform::NORM_IGNORECASE : 0);
  TqvKeyEnginePtr owner = TqvBaseKeyEngine::CreateForDescriptor(descriptor.get());
  auto* engine = static_cast<TqvBitArrayTokenKeyEngine*>(owner.get());
  const std::vector<std::u16string> tokens = Tokens();
  std::vector<uint8_t> a(engine->GetKeyLength());
  std::vector<uint8_t> b(engine->GetKeyLength());
  for (auto _ : aState) {
    int32_t sum = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
      engine->BuildTokenKey(1, tokens[i], (i & 1) ? a.data() : b.data(), 0);
      sum += engine->CompareKeysFull(a.data(), b.data());
    }
    benchmark::DoNotOptimize(sum);
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(tokens.size()));
}
BENCHMARK(BM_BitArrayTokenKeys)->Arg(0)->Arg(1031);

// A record's unique tokens, lower-cased, in a sorted list.
void BM_UniqueTokenList(benchmark::State& aState)
{
  const std::vector<std::u16string> tokens = Tokens();
  for (auto _ : aState) {
    TqvWideStringList list(nullptr, TqvWideStringLowerCaseTransformer::CreateLowerCase(1031));
    list.SetSorted(true);
    for (const std::u16string& token : tokens)
      list.Add(token);
    benchmark::DoNotOptimize(list.GetCount());
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(tokens.size()));
}
BENCHMARK(BM_UniqueTokenList);

}  // namespace
}  // namespace quill
