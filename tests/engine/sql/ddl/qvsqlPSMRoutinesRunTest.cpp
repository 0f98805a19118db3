// Stored routines end to end on the real engine: CREATE PROCEDURE and
// CREATE FUNCTION store their trees in the database's routine dictionary
// through the database proxy; a CALL and function references in SET
// statements read them back and run them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server/qvsrServerSession.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {
namespace qvsqlPSMRoutinesRun_test {
namespace {

using platform::Variant;

// One operand of a sum, made under its term.
using TOperand = std::function<TqvSqlFac*(TqvSqlTerm*)>;

TOperand Name(std::u16string aName, std::vector<TOperand> aArguments = {});

// aOperands added up, as a value expression under aParent.
TqvSqlSimpleExpression* Sum(TqvSqlNode* aParent, const std::vector<TOperand>& aOperands)
{
  auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
  for (const auto& operand : aOperands) {
    TqvSqlTerm* term = expression->AddNewTerm(qvAddOpPlus);
    term->AddFactor(operand(term));
  }
  return expression;
}

// A variable, or a call name(arguments) when arguments are given.
TOperand Name(std::u16string aName, std::vector<TOperand> aArguments)
{
  return [=](TqvSqlTerm* aTerm) -> TqvSqlFac* {
    auto* factor = platform::Create<TqvSqlFacColumn>(aTerm);
    auto* ref = platform::Create<TqvSqlFieldRef>(factor);
    ref->SetFieldName(aName);
    for (const auto& argument : aArguments)
      ref->AddArgument(Sum(ref, {argument}));
    factor->SetFieldRef(ref);
    return factor;
  };
}

TOperand Int(int64_t aValue)
{
  return [=](TqvSqlTerm* aTerm) -> TqvSqlFac* {
    auto* factor = platform::Create<TqvSqlFacLit>(aTerm);
    auto* literal = platform::Create<TqvSqlIntegerLiteral>(factor);
    literal->SetValue(aValue);
    factor->SetOperand(literal);
    return factor;
  };
}

// A condition that is just the sum (what SET and RETURN take).
TqvSqlCondExp* Value(TqvSqlNode* aParent, const std::vector<TOperand>& aOperands)
{
  auto* condition = platform::Create<TqvSqlCondExp>(aParent);
  TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
  auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
  factor->SetPredicate(predicate);
  predicate->SetLeft(Sum(predicate, aOperands));
  return condition;
}

void Set(TqvSqlStatementBlock& aBlock, std::u16string aTarget, const std::vector<TOperand>& aOperands)
{
  auto* set = platform::Create<TqvSqlSETStatement>(&aBlock);
  set->SetTarget(TqvSqlName::FromText(std::move(aTarget)));
  set->SetExpression(Value(set, aOperands));
  aBlock.AddStatement(set);
}

class SqlRoutinesRunTest : public SqlProxyTest {
 protected:
  TqvSqlDatabaseProxy& Proxy()
  {
    return *GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, dmPersistant);
  }
  // Runs a definition statement and frees it.
  void Create(TqvSqlRootNode* aDefinition)
  {
    TqvSqlOwned<TqvSqlRootNode> definition(aDefinition);
    definition->SetDatabase(&Proxy());
    TqvSqlExecResult result;
    ASSERT_EQ(definition->Execute(fContext, result), 0);
  }
  void Declare(const std::vector<std::pair<std::u16string, Variant>>& aValues)
  {
    std::vector<TqvSqlVariableDeclaration> declarations;
    for (const auto& [name, value] : aValues) {
      fDefinitions.push_back(std::make_unique<TqvSqlParmDef>(name, nullptr, qvDefaultNone, qvParamIn, qvtInt32, 4,
                                                             0, u"", 0, u"", 0));
      declarations.push_back({name, fDefinitions.back().get()});
    }
    fContext.DeclareVariables(declarations);
    for (const auto& [name, value] : aValues)
      fContext.SetValue(name, value, nullptr);
  }
  std::u16string Var(std::u16string_view aName)
  {
    Variant value;
    fContext.GetValue(aName, value);
    return value.IsNull() ? u"<null>" : value.AsString();
  }

  TqvSqlContext fContext{nullptr, 45000.5};
  std::vector<std::unique_ptr<TqvSqlParmDef>> fDefinitions;
};

// CREATE PROCEDURE twice(IN a INTEGER, OUT b INTEGER, INOUT c INTEGER)
//   BEGIN SET b = a + a; SET c = c + 1; END
// CREATE FUNCTION plus_ten(x INTEGER) RETURNS INTEGER BEGIN RETURN x + 10; END
// CREATE FUNCTION plus_one(x INTEGER) RETURNS INTEGER RETURN x + 1
// then CALL twice(21, b, c); SET r = plus_ten(b); SET s = plus_one(r) + r.
TEST_F(SqlRoutinesRunTest, CreatedRoutinesAreCalledFromTheDictionary)
{
  auto* procedure = platform::Create<TqvSqlCREATEPROC>(nullptr);
  procedure->SetProcName(u"twice");
  procedure->AddParam(u"a", qvParamIn, nullptr, qvDefaultNone, qvtInt32, 4, 0, u"", 0, u"", 0);
  procedure->AddParam(u"b", qvParamOut, nullptr, qvDefaultNone, qvtInt32, 4, 0, u"", 0, u"", 0);
  procedure->AddParam(u"c", qvParamInOut, nullptr, qvDefaultNone, qvtInt32, 4, 0, u"", 0, u"", 0);
  auto* body = platform::Create<TqvSqlStatementBlock>(procedure);
  Set(*body, u"b", {Name(u"a"), Name(u"a")});
  Set(*body, u"c", {Name(u"c"), Int(1)});
  procedure->SetBlock(body);
  Create(procedure);

  auto* plusTen = platform::Create<TqvSqlCREATEFUNC>(nullptr);
  plusTen->SetName(u"plus_ten");
  plusTen->AddParam(u"x", qvParamIn, nullptr, qvDefaultNone, qvtInt32, 4, 0, u"", 0, u"", 0);
  plusTen->SetReturnType(qvtInt32, 0, 0, u"", 0, u"", 4);
  auto* block = platform::Create<TqvSqlStatementBlock>(plusTen);
  auto* ret = platform::Create<TqvSqlRETURN>(block);
  ret->SetValue(Value(ret, {Name(u"x"), Int(10)}));
  block->AddStatement(ret);
  plusTen->SetBlock(block);
  Create(plusTen);

  auto* plusOne = platform::Create<TqvSqlCREATEFUNC>(nullptr);
  plusOne->SetName(u"plus_one");
  plusOne->AddParam(u"x", qvParamIn, nullptr, qvDefaultNone, qvtInt32, 4, 0, u"", 0, u"", 0);
  plusOne->SetReturnType(qvtInt32, 0, 0, u"", 0, u"", 4);
  plusOne->SetReturnExpression(Value(plusOne, {Name(u"x"), Int(1)}));
  Create(plusOne);

  TqvSqlDatabaseProxy& proxy = Proxy();
  IqvSqlPSMDictionary& dictionary = *proxy.GetRoutineDictionary();
  dictionary.Lock();
  EXPECT_TRUE(dictionary.RoutineExists(IqvSqlPSMDictionary::TRoutineKind::Procedure, u"twice"));
  EXPECT_TRUE(dictionary.RoutineExists(IqvSqlPSMDictionary::TRoutineKind::Function, u"plus_ten"));
  dictionary.Unlock();

  Declare({{u"b", Variant(77)}, {u"c", Variant(5)}, {u"r", Variant::Null()}, {u"s", Variant::Null()}});
  TqvSqlOwned<TqvSqlStatementBlock> batch(platform::Create<TqvSqlStatementBlock>(nullptr));
  auto* call = platform::Create<TqvSqlExecStatement>(batch.get());
  call->SetRoutineName(u"twice");
  call->AddArgument(Sum(call, {Int(21)}));
  call->AddArgument(Sum(call, {Name(u"b")}));
  call->AddArgument(Sum(call, {Name(u"c")}));
  batch->AddStatement(call);
  Set(*batch, u"r", {Name(u"plus_ten", {Name(u"b")})});
  Set(*batch, u"s", {Name(u"plus_one", {Name(u"r")}), Name(u"r")});
  batch->SetDatabase(&proxy);

  for (int run = 0; run < 2; ++run) {
    fContext.SetValue(u"c", Variant(5), nullptr);
    TqvSqlExecResult result;
    EXPECT_EQ(batch->Execute(fContext, result), 0);
    EXPECT_EQ(Var(u"b"), u"42");
    EXPECT_EQ(Var(u"c"), u"6");
    EXPECT_EQ(Var(u"r"), u"52");
    EXPECT_EQ(Var(u"s"), u"105");
  }
  EXPECT_FALSE(fContext.HasScope());
}

}  // namespace
}  // namespace qvsqlPSMRoutinesRun_test
}  // namespace quill::test
