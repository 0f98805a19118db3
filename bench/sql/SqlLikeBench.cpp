// The LIKE predicate row by row beside SQLite's LIKE, over 10^6 generated
// texts (5 to 20 characters of "abcdeABC", a NULL in every 101st row and
// "abcab" in every 1000th):
//   patterns 'abc%', '%abc%', '%a%b%c%' and the exact 'abcab',
//   each case-sensitive (SQLite with PRAGMA case_sensitive_like = ON) and
//   with IGNORE CASE (SQLite's default ASCII case folding).
// Our predicate is the real one over a column factor whose field proxy
// reads the current row's text; SQLite counts the same predicate over an
// in-memory table of the same texts in the same run. Both counts must
// agree; the counters give ns per value of each and their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLike.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "platform/SysUtils.h"

namespace quill {
namespace {

using platform::Variant;

// Counts the rows that satisfy a LIKE condition, once by walking an expression tree and once by an
// SQLite query, and rejects the run if the counts differ. Texts() holds the generated rows
// together with the index of the current one. The benchmark moves that index, TTextField reads the
// row it points to, and the condition tree sees the new value without being rebuilt. SQLite gets
// the same rows from TSqlite, whose single connection serves all pattern and case combinations.
constexpr int32_t kValues = 1000000;

struct TTexts {
  std::vector<std::u16string> Values;
  std::vector<std::string> Utf8;
  std::vector<uint8_t> Null;
  // The row that TTextField reads. It is state shared by the whole process, so only one loop may
  // drive it at a time.
  int32_t Current = 0;
};

TTexts& Texts()
{
  static TTexts texts = [] {
    TTexts t;
    // The fixed seed makes every run generate the same texts, so counts and timings can be
    // compared between runs.
    std::mt19937 random(123);
    const char alphabet[] = "abcdeABC";
    t.Values.resize(kValues);
    t.Utf8.resize(kValues);
    t.Null.resize(kValues);
    for (int32_t i = 0; i < kValues; ++i) {
      std::string text;
      if (i % 1000 == 0) {
        // Planted so that the exact pattern has matches. Ten of these 1000 rows are also multiples
        // of 101 and read as NULL, for example rows 0 and 101000, which leaves at least 990
        // matches.
        text = "abcab";
      } else {
        int length = 5 + static_cast<int>(random() % 16);
        for (int k = 0; k < length; ++k)
          text += alphabet[random() % 8];
      }
      t.Utf8[i] = text;
      t.Values[i] = platform::Utf8ToUtf16(text);
      // A NULL row keeps its generated text in the other two vectors, so readers must check this
      // flag first.
      t.Null[i] = i % 101 == 0;
    }
    return t;
  }();
  return texts;
}

// A read-only column without a table behind it: the setters do nothing, and the value comes from
// the row at Texts().Current. That index must be below kValues whenever the field is read.
class TTextField : public IqvSqlFieldProxy {
 public:
  std::u16string GetName() const override { return u"s"; }
  TqvFieldType GetDataType() const override { return qvtWideString; }
  // Matches the longest generated text, 5 + 15 = 20 characters.
  int32_t GetUnits() const override { return 20; }
  int32_t GetDecimals() const override { return 0; }
  const TqvLocaleDescriptor* GetLocale() const override { return nullptr; }
  int32_t GetCodePage() const override { return 2048; }
  bool IsHidden() const override { return false; }
  IqvSqlTableProxy* GetTableProxy() const override { return nullptr; }
  uint8_t* GetDataPtr() override { return nullptr; }
  bool IsNull() const override { return Texts().Null[static_cast<size_t>(Texts().Current)] != 0; }
  void GetValue(Variant& aValue) const override
  {
    const TTexts& texts = Texts();
    if (IsNull())
      aValue = Variant::Null();
    else
      aValue = Variant(texts.Values[static_cast<size_t>(texts.Current)]);
  }
  void SetValue(const Variant&, uint32_t) override {}
  void SetNull() override {}
  bool ApplyDefault() override { return false; }
};

const char16_t* const kPatterns[] = {u"abc%", u"%abc%", u"%a%b%c%", u"abcab"};

struct TSqlite {
  sqlite3* Db = nullptr;
  TSqlite()
  {
    sqlite3_open(":memory:", &Db);
    sqlite3_exec(Db, "CREATE TABLE t(s TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
    const TTexts& texts = Texts();
    for (int32_t i = 0; i < kValues; ++i) {
      // SQLITE_STATIC relies on the Utf8 strings staying unchanged. Since this constructor calls
      // Texts(), that static is complete first and is destroyed after the connection.
      texts.Null[i] ? sqlite3_bind_null(insert, 1) : sqlite3_bind_text(insert, 1, texts.Utf8[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TSqlite() { sqlite3_close(Db); }
  int64_t Count(const std::string& aSql)
  {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(Db, aSql.c_str(), -1, &statement, nullptr);
    sqlite3_step(statement);
    int64_t count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
  }
};

TSqlite& Sqlite()
{
  static TSqlite sqlite;
  return sqlite;
}

void BM_SqlLikeVsSqlite(benchmark::State& aState)
{
  const char16_t* pattern = kPatterns[aState.range(0)];
  const bool ignoreCase = aState.range(1) != 0;
  // Declared before the condition because the tree keeps a pointer to it, and locals are destroyed
  // in reverse order.
  TTextField field;
  TqvSqlContext context(nullptr, 45000.0);

  TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(nullptr));
  TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
  auto* like = platform::Create<TqvSqlCPLike>(factor);
  factor->SetPredicate(like);
  {
    // Left operand: an expression of one term with one column factor. Setting the proxy on the
    // field reference by hand ties it straight to the field above, so no table or cursor is
    // needed.
    auto* value = platform::Create<TqvSqlSimpleExpression>(like);
    TqvSqlTerm* term = value->AddNewTerm();
    auto* column = platform::Create<TqvSqlFacColumn>(term);
    term->AddFactor(column);
    auto* ref = platform::Create<TqvSqlFieldRef>(column);
    ref->SetFieldName(u"s");
    column->SetFieldRef(ref);
    ref->SetFieldProxy(&field);
    like->SetValue(value);
  }
  {
    // Right operand: the pattern as a string literal, wrapped in the same expression and term
    // layers.
    auto* text = platform::Create<TqvSqlSimpleExpression>(like);
    TqvSqlTerm* term = text->AddNewTerm();
    auto* literalFactor = platform::Create<TqvSqlFacLit>(term);
    term->AddFactor(literalFactor);
    auto* literal = platform::Create<TqvSQLStringLiteral>(literalFactor);
    literal->SetText(pattern);
    literal->SetWide(true);
    literalFactor->SetOperand(literal);
    like->SetPattern(text);
  }
  like->SetIgnoreCase(ignoreCase);
  // Runs once, after both operands and the case flag are set, and so stays out of the time per
  // value.
  like->Prepare(context);

  TSqlite& sqlite = Sqlite();
  sqlite3_exec(sqlite.Db, ignoreCase ? "PRAGMA case_sensitive_like = OFF" : "PRAGMA case_sensitive_like = ON",
               nullptr, nullptr, nullptr);
  // The pattern is pasted between quotes, so an entry of kPatterns must not contain a single
  // quote.
  const std::string sql = "SELECT count(*) FROM t WHERE s LIKE '" + platform::Utf16ToUtf8(pattern) + "'";
  TTexts& texts = Texts();
  double quillNs = 0;
  double sqliteNs = 0;
  for (auto _ : aState) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t ours = 0;
    // The loop leaves Current at kValues, one past the last row, and the next pass starts again
    // from 0.
    for (texts.Current = 0; texts.Current < kValues; ++texts.Current)
      if (condition->GetTruthValue(context) == qvSqlTrue)
        ++ours;
    auto t1 = std::chrono::steady_clock::now();
    int64_t theirs = sqlite.Count(sql);
    auto t2 = std::chrono::steady_clock::now();
    // Two zero counts would agree without proving anything, and the planted rows match every
    // pattern, so zero is an error as well.
    if (ours != theirs || ours == 0)
      aState.SkipWithError("the two engines counted different rows");
    quillNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    sqliteNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    benchmark::DoNotOptimize(ours);
  }
  const double perValue = double(aState.iterations()) * kValues;
  aState.counters["quill_ns_per_value"] = quillNs / perValue;
  aState.counters["sqlite_ns_per_value"] = sqliteNs / perValue;
  aState.counters["ratio"] = sqliteNs > 0 ? quillNs / sqliteNs : 0;
  std::printf("LIKE '%s'%s over %d values: QuillDB %.1f ns/value, SQLite %.1f ns/value, ratio %.2f\n",
              platform::Utf16ToUtf8(pattern).c_str(), ignoreCase ? " IGNORE CASE" : "", kValues, quillNs / perValue,
              sqliteNs / perValue, sqliteNs > 0 ? quillNs / sqliteNs : 0.0);
}
// Four patterns times two case modes give eight cases, each averaged over three passes, or
// 3,000,000 values.
BENCHMARK(BM_SqlLikeVsSqlite)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quill
