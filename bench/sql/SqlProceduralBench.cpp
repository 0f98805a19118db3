// A procedural loop of 10^6 rounds:
//   DECLARE i INTEGER DEFAULT 0;
//   WHILE i < 1000000 DO SET i = i + 1; END WHILE
// built as the parser builds it (condition, value expression, column
// factor naming the variable, integer literal) and run as a routine body in
// a context of its own. The counter gives ns per round: the condition, the
// loop scope, the body block and the SET. No peer: SQLite has no
// procedural SQL.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"

namespace quill {
namespace {

constexpr int64_t kRounds = 1000000;

void AddVariable(TqvSqlSimpleExpression& aExpression, uint8_t aOp)
{
  TqvSqlTerm* term = aExpression.AddNewTerm(aOp);
  auto* factor = platform::Create<TqvSqlFacColumn>(term);
  auto* ref = platform::Create<TqvSqlFieldRef>(factor);
  ref->SetFieldName(u"i");
  factor->SetFieldRef(ref);
  term->AddFactor(factor);
}

void AddInteger(TqvSqlSimpleExpression& aExpression, uint8_t aOp, int64_t aValue)
{
  TqvSqlTerm* term = aExpression.AddNewTerm(aOp);
  auto* factor = platform::Create<TqvSqlFacLit>(term);
  auto* literal = platform::Create<TqvSqlIntegerLiteral>(factor);
  literal->SetValue(aValue);
  factor->SetOperand(literal);
  term->AddFactor(factor);
}

// "i < 10^6" (aCompare) or the bare value "i + 1", as a condition.
TqvSqlCondExp* Condition(TqvSqlNode* aParent, bool aCompare)
{
  auto* condition = platform::Create<TqvSqlCondExp>(aParent);
  TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
  auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
  factor->SetPredicate(predicate);
  auto* left = platform::Create<TqvSqlSimpleExpression>(predicate);
  AddVariable(*left, qvAddOpPlus);
  if (!aCompare)
    AddInteger(*left, qvAddOpPlus, 1);
  predicate->SetLeft(left);
  if (aCompare) {
    auto* right = platform::Create<TqvSqlSimpleExpression>(predicate);
    AddInteger(*right, qvAddOpPlus, kRounds);
    predicate->SetOperator(qvRelOpLess);
    predicate->SetRight(right);
  }
  return condition;
}

void BM_SqlWhileLoopWithSet(benchmark::State& aState)
{
  TqvSqlOwned<TqvSqlStatementBlock> body(platform::Create<TqvSqlStatementBlock>(nullptr));
  auto* declare = platform::Create<TqvSqlDECLAREStatement>(body.get());
  body->AddStatement(declare);
  auto* zero = platform::Create<TqvSqlIntegerLiteral>(declare);
  zero->SetValue(0);
  declare->AddVariables({TqvSqlName::FromText(u"i")}, qvtInt32, 4, 0, 0, u"", 0, u"", zero, qvDefaultLiteral);
  auto* loop = platform::Create<TqvSqlWHILE>(body.get());
  body->AddStatement(loop);
  loop->SetCondition(Condition(loop, true));
  auto* loopBody = platform::Create<TqvSqlStatementBlock>(loop);
  loop->SetBody(loopBody);
  auto* set = platform::Create<TqvSqlSETStatement>(loopBody);
  loopBody->AddStatement(set);
  set->SetTarget(TqvSqlName::FromText(u"i"));
  set->SetExpression(Condition(set, false));

  TqvSqlLocalNames names;
  SqlCollectDeclaredVariables(*body, names);
  double ns = 0;
  for (auto _ : aState) {
    TqvSqlContext context(nullptr, 45000.0);
    context.DeclareVariables(names);
    TqvSqlExecResult result;
    auto start = std::chrono::steady_clock::now();
    TqvErrorCode code = body->Execute(context, result);
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (code != 0 || context.FindVariable(u"i")->AsInt64() != kRounds)
      aState.SkipWithError("the loop did not count to the end");
  }
  const double perRound = ns / (double(aState.iterations()) * kRounds);
  aState.counters["ns_per_round"] = perRound;
  std::printf("WHILE loop with SET, %lld rounds: %.1f ns/round\n", static_cast<long long>(kRounds), perRound);
}
BENCHMARK(BM_SqlWhileLoopWithSet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quill
