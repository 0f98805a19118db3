// Speed of the SQL tokenizer: tokens per second over a long text of
// statements like the task manager's (keywords, names, literals, comments,
// CR LF line ends), and the cost of a syntax-error position (line and column
// of a token near the end of a full token page).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/sql/front/qvSQLTok.h"

namespace quill {
namespace {

const std::u16string& LongSql()
{
  static const std::u16string text = [] {
    const std::u16string statements =
        u"SELECT * FROM tasklore WHERE (Erledigt = FALSE) AND (Faellig >= DATE '2024-01-31')\r\n"
        u"  ORDER BY Prioritaet DESC, Betreff; -- open tasks\r\n"
        u"UPDATE \"Gruppe\" SET Name = 'Allgemein' WHERE Name = 'Privat''s';\r\n"
        u"INSERT INTO Notizen (ID, Gruppe, Text) VALUES ('{8C1A}', 'Allgemein', 'Zeile 1\r\nZeile 2');\r\n"
        u"/* upgrade of the old layout */ ALTER TABLE tasklore ADD COLUMN Projekt VARCHAR(50), "
        u"ADD Ressource NVARCHAR(80);\r\n"
        u"SELECT COUNT(*), SUM(Fortschritt) / 100.0, MAX(Erstellt) FROM tasklore GROUP BY Kategorie "
        u"HAVING COUNT(*) > 1;\r\n";
    std::u16string result;
    while (result.size() < 1000000)
      result += statements;
    return result;
  }();
  return text;
}

void BM_SqlTokenize(benchmark::State& aState)
{
  const std::u16string& text = LongSql();
  int64_t tokens = 0;
  for (auto _ : aState) {
    TqvSQLTokenizer tokenizer;
    std::unique_ptr<TTokenList> list;
    if (!tokenizer.Tokenize(text.data(), int32_t(text.size()), list, false))
      aState.SkipWithError("the text did not tokenize");
    tokens += list->GetCount();
    benchmark::DoNotOptimize(list->GetKind(list->GetCount() - 1));
  }
  aState.counters["tokens/s"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsRate);
  aState.SetBytesProcessed(aState.iterations() * int64_t(text.size() * sizeof(char16_t)));
}
BENCHMARK(BM_SqlTokenize)->Unit(benchmark::kMillisecond);

void BM_SqlTokenPosition(benchmark::State& aState)
{
  const std::u16string& text = LongSql();
  TqvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> list;
  tokenizer.Tokenize(text.data(), int32_t(text.size()), list, false);
  const int32_t index = qvTokensPerPage - 1;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(list->GetLine(index));
    benchmark::DoNotOptimize(list->GetColumn(index));
  }
}
BENCHMARK(BM_SqlTokenPosition);

}  // namespace
}  // namespace quill
