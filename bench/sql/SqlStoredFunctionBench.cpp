// A stored SQL function called once per row over 10^5 rows:
//   CREATE FUNCTION next_of(x INTEGER) RETURNS INTEGER BEGIN RETURN x + 1; END
// built as the parser builds it, written to its stored form and read back
// as the routine dictionary hands it out, then evaluated with each row's
// value as a function reference does. The counter gives ns per call,
// including the context of its own that every call makes (variables
// declared, body unbound and run in a routine scope, "$$RESULT$$" read).
// No peer: SQLite has no procedural SQL.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "engine/sql/ddl/qvsqlProxiesVariantList.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/Streams.h"

namespace quill {
namespace {

constexpr int64_t kRows = 100000;

// "x + 1" as a condition.
TqvSqlCondExp* NextOf(TqvSqlNode* aParent)
{
  auto* condition = platform::Create<TqvSqlCondExp>(aParent);
  TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
  auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
  factor->SetPredicate(predicate);
  auto* sum = platform::Create<TqvSqlSimpleExpression>(predicate);
  TqvSqlTerm* first = sum->AddNewTerm(qvAddOpPlus);
  auto* column = platform::Create<TqvSqlFacColumn>(first);
  auto* ref = platform::Create<TqvSqlFieldRef>(column);
  ref->SetFieldName(u"x");
  column->SetFieldRef(ref);
  first->AddFactor(column);
  TqvSqlTerm* second = sum->AddNewTerm(qvAddOpPlus);
  auto* one = platform::Create<TqvSqlFacLit>(second);
  auto* literal = platform::Create<TqvSqlIntegerLiteral>(one);
  literal->SetValue(1);
  one->SetOperand(literal);
  second->AddFactor(one);
  predicate->SetLeft(sum);
  return condition;
}

TqvSqlOwned<TqvSqlCREATEFUNC> StoredFunction()
{
  TqvSqlOwned<TqvSqlCREATEFUNC> function(platform::Create<TqvSqlCREATEFUNC>(nullptr));
  function->SetName(u"next_of");
  function->AddParam(u"x", qvParamIn, nullptr, qvDefaultNone, qvtInt32, 4, 0, u"", 0, u"", 0);
  function->SetReturnType(qvtInt32, 0, 0, u"", 0, u"", 4);
  auto* block = platform::Create<TqvSqlStatementBlock>(function.get());
  auto* ret = platform::Create<TqvSqlRETURN>(block);
  ret->SetValue(NextOf(ret));
  block->AddStatement(ret);
  function->SetBlock(block);

  platform::TMemoryStream stream;
  {
    TqvSqlPSMWriter writer(stream);
    writer.WriteNode(*function);
  }
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  return reader.ReadNodeAs<TqvSqlCREATEFUNC>(nullptr);
}

void BM_SqlStoredFunctionPerRow(benchmark::State& aState)
{
  TqvSqlOwned<TqvSqlCREATEFUNC> function = StoredFunction();
  platform::TIntfPtr<IqvTypedVariantList> arguments = CreateTypedVariantList(1);
  arguments->SetTyped(0, platform::Variant::Null(), qvtInt32, 4, nullptr);
  TqvSqlContext caller(nullptr, 45000.0);
  double ns = 0;
  for (auto _ : aState) {
    platform::Variant result;
    int64_t sum = 0;
    auto start = std::chrono::steady_clock::now();
    for (int32_t row = 0; row < kRows; ++row) {
      arguments->SetExistingValue(0, platform::Variant(row));
      function->Evaluate(*arguments, nullptr, caller, result);
      sum += result.AsInt64();
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (sum != kRows * (kRows + 1) / 2)
      aState.SkipWithError("the function gave wrong results");
  }
  const double perCall = ns / (double(aState.iterations()) * kRows);
  aState.counters["ns_per_call"] = perCall;
  std::printf("Stored function per row, %lld rows: %.1f ns/call\n", static_cast<long long>(kRows), perCall);
}
BENCHMARK(BM_SqlStoredFunctionPerRow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quill
