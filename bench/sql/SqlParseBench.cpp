// Speed of the SQL front end's recognition: nanoseconds per statement over
// the SQL corpus (../shared/sqllogictest), tokenizing and recognizing each
// text, with and without the failure memo and the look-ahead; and parentheses around a joined
// table in FROM, which without the memo cost about twice as much per level.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLTok.h"
#include "tests/engine/sql/front/SqlCorpusFiles.h"

namespace quill {
namespace {

const std::vector<std::u16string>& Corpus()
{
  static const std::vector<std::u16string> texts = [] {
    std::filesystem::path folder = test::SqlCorpusFolder(QUILL_BENCH_SOURCE_DIR);
    return folder.empty() ? std::vector<std::u16string>{} : test::LoadSqlCorpus(folder);
  }();
  return texts;
}

// aMode: bit 0 the failure memo, bit 1 the look-ahead.
bool Recognize(const std::u16string& aText, int64_t aMode)
{
  TqvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  if (!tokenizer.Tokenize(aText.data(), static_cast<int32_t>(aText.size()), tokens, false))
    return false;
  TqvSQLParser parser(tokens.get());
  parser.SetMemoise((aMode & 1) != 0);
  parser.SetLookahead((aMode & 2) != 0);
  return parser.Parse();
}

// Arg: 3 memo and look-ahead (the default), 1 memo, 2 look-ahead, 0 neither.
void BM_SqlParseCorpus(benchmark::State& aState)
{
  const auto& texts = Corpus();
  if (texts.empty()) {
    aState.SkipWithError("the corpus ../shared/sqllogictest is not beside the source tree");
    return;
  }
  const int64_t mode = aState.range(0);
  int64_t statements = 0;
  int64_t accepted = 0;
  double seconds = 0;
  for (auto _ : aState) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& text : texts)
      accepted += Recognize(text, mode) ? 1 : 0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    statements += static_cast<int64_t>(texts.size());
  }
  aState.counters["ns/statement"] = seconds * 1e9 / double(statements);
  aState.counters["accepted"] = double(accepted) / double(aState.iterations());
}
BENCHMARK(BM_SqlParseCorpus)->Arg(3)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);

// Args: nesting depth, mode as above.
void BM_SqlParseNestedJoin(benchmark::State& aState)
{
  const int depth = static_cast<int>(aState.range(0));
  std::u16string text = u"SELECT * FROM " + std::u16string(static_cast<size_t>(depth), u'(') +
                        u"a JOIN b ON a.x = b.x" + std::u16string(static_cast<size_t>(depth), u')');
  for (auto _ : aState)
    if (!Recognize(text, aState.range(1)))
      aState.SkipWithError("the text was not recognised");
}
BENCHMARK(BM_SqlParseNestedJoin)
    ->Args({4, 3})->Args({4, 0})->Args({8, 3})->Args({8, 0})->Args({12, 3})->Args({12, 2})->Args({12, 0})
    ->Args({61, 3})  // the deepest the save stack admits
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quill
