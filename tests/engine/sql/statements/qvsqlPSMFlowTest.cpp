#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace {

using platform::Variant;

// A TRY block as the checks of RETURN see it.
class TFakeTry : public TqvSqlStatementBlock, public IqvSqlTryBlock {
  QV_SQL_NODE(TFakeTry)
 public:
  explicit TFakeTry(TqvSqlNode* aParent) : TqvSqlStatementBlock(aParent) {}
};
QV_IMPLEMENT_SQL_NODE(TFakeTry, TqvSqlStatementBlock)

// Reads a small procedural language into statement trees, each node made
// under its parent as the parser makes it:
//
//   statements  DECLARE a, b INTEGER|TIME|TIMESTAMP|DATE [DEFAULT n|CURRENT_DATE]
//               SET [q.]name = NULL | DEFAULT | condition
//               IF c THEN s {ELSEIF c THEN s} [ELSE s] END IF
//               WHILE c DO s END WHILE;  REPEAT s UNTIL c END REPEAT
//               LEAVE; ITERATE; RETURN [condition | SELECT]; BEGIN s END;
//               TRY s END TRY
//               EMIT name (a fake statement logging "Execute name" and
//               referencing the table name);
//               CODE n (a fake statement answering code n)
//   conditions  OR and AND of [NOT] value [= <> < <= > >= value]
//   values      operands joined by + and -: integers, 'text', NULL, TRUE,
//               FALSE, names and q.names
// Statements end with ";".
class TProgramReader {
 public:
  explicit TProgramReader(const std::string& aText) { Tokenize(aText); }

  void Statements(TqvSqlStatementBlock& aBlock)
  {
    while (!AtEnd() && !IsStop(Peek())) {
      Statement(aBlock);
      Expect(";");
    }
  }
  TqvSqlCondExp* Condition(TqvSqlNode* aParent)
  {
    auto* condition = platform::Create<TqvSqlCondExp>(aParent);
    do {
      TqvSqlCondTerm* term = condition->AddNewTerm();
      do
        Factor(*term->AddNewFactor());
      while (Accept("AND"));
    } while (Accept("OR"));
    return condition;
  }
  bool AtEnd() const { return fPos >= fTokens.size(); }

 private:
  void Tokenize(const std::string& aText)
  {
    size_t i = 0;
    while (i < aText.size()) {
      char c = aText[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '@') {
        size_t start = i;
        while (i < aText.size() && (std::isalnum(static_cast<unsigned char>(aText[i])) || aText[i] == '_' ||
                                    aText[i] == '$' || aText[i] == '@'))
          ++i;
        fTokens.push_back(aText.substr(start, i - start));
      } else if (c == '\'') {
        size_t end = aText.find('\'', i + 1);
        fTokens.push_back(aText.substr(i, end - i + 1));
        i = end + 1;
      } else if ((c == '<' || c == '>') && i + 1 < aText.size() && (aText[i + 1] == '=' || aText[i + 1] == '>')) {
        fTokens.push_back(aText.substr(i, 2));
        i += 2;
      } else {
        fTokens.push_back(std::string(1, c));
        ++i;
      }
    }
  }
  static bool IsStop(const std::string& aToken)
  {
    return aToken == "END" || aToken == "ELSE" || aToken == "ELSEIF" || aToken == "UNTIL";
  }
  const std::string& Peek() const
  {
    static const std::string none;
    return AtEnd() ? none : fTokens[fPos];
  }
  std::string Next()
  {
    if (AtEnd()) {
      ADD_FAILURE() << "program ends early";
      return {};
    }
    return fTokens[fPos++];
  }
  bool Accept(const std::string& aToken)
  {
    if (Peek() != aToken)
      return false;
    ++fPos;
    return true;
  }
  void Expect(const std::string& aToken)
  {
    std::string token = Next();
    EXPECT_EQ(token, aToken);
  }
  static std::u16string Wide(const std::string& aText) { return platform::Utf8ToUtf16(aText); }

  template <class T>
  T& Add(TqvSqlStatementBlock& aBlock)
  {
    return AddStatement<T>(aBlock);
  }
  template <class T>
  T* Block(TqvSqlNode* aParent)
  {
    auto* block = platform::Create<T>(aParent);
    Statements(*block);
    return block;
  }

  void Statement(TqvSqlStatementBlock& aBlock)
  {
    std::string keyword = Next();
    if (keyword == "DECLARE") {
      Declare(Add<TqvSqlDECLAREStatement>(aBlock));
    } else if (keyword == "SET") {
      auto& set = Add<TqvSqlSETStatement>(aBlock);
      std::string name = Next();
      if (Accept(".")) {
        set.SetQualifier(TqvSqlName::FromText(Wide(name)));
        name = Next();
      }
      set.SetTarget(TqvSqlName::FromText(Wide(name)));
      Expect("=");
      if (Accept("NULL"))
        set.SetValueKind(TqvSqlSETStatement::kValueNull);
      else if (Accept("DEFAULT"))
        set.SetValueKind(TqvSqlSETStatement::kValueDefault);
      else
        set.SetExpression(Condition(&set));
    } else if (keyword == "IF") {
      auto& node = Add<TqvSqlIfStatement>(aBlock);
      node.SetCondition(Condition(&node));
      Expect("THEN");
      node.SetThenBlock(Block<TqvSqlStatementBlock>(&node));
      while (Accept("ELSEIF")) {
        TqvSqlCondExp* condition = Condition(&node);
        Expect("THEN");
        node.AddElseIf(condition, Block<TqvSqlStatementBlock>(&node));
      }
      if (Accept("ELSE"))
        node.SetElseBlock(Block<TqvSqlStatementBlock>(&node));
      Expect("END");
      Expect("IF");
    } else if (keyword == "WHILE") {
      auto& node = Add<TqvSqlWHILE>(aBlock);
      node.SetCondition(Condition(&node));
      Expect("DO");
      node.SetBody(Block<TqvSqlStatementBlock>(&node));
      Expect("END");
      Expect("WHILE");
    } else if (keyword == "REPEAT") {
      auto& node = Add<TqvSqlREPEAT>(aBlock);
      node.SetBody(Block<TqvSqlStatementBlock>(&node));
      Expect("UNTIL");
      node.SetCondition(Condition(&node));
      Expect("END");
      Expect("REPEAT");
    } else if (keyword == "LEAVE") {
      Add<TqvSqlBreakStatement>(aBlock);
    } else if (keyword == "ITERATE") {
      Add<TqvSqlContinueStatement>(aBlock);
    } else if (keyword == "RETURN") {
      auto& node = Add<TqvSqlRETURN>(aBlock);
      if (Accept("SELECT")) {
        auto* query = platform::Create<TqvSqlSELECT>(&node);
        query->Columns = {u"x"};
        query->Rows = {{Variant(int32_t(1))}, {Variant(int32_t(2))}};
        node.SetTable(query);
      } else if (Peek() != ";")
        node.SetValue(Condition(&node));
    } else if (keyword == "BEGIN") {
      Statements(Add<TqvSqlStatementBlock>(aBlock));
      Expect("END");
    } else if (keyword == "TRY") {
      Statements(Add<TFakeTry>(aBlock));
      Expect("END");
      Expect("TRY");
    } else if (keyword == "EMIT") {
      auto& fake = Add<TFakeStatement>(aBlock);
      fake.Name = Wide(Next());
      fake.Tables = {fake.Name};
    } else if (keyword == "CODE") {
      auto& fake = Add<TFakeStatement>(aBlock);
      fake.Name = u"code";
      fake.ResultCode = std::stoi(Next());
    } else {
      ADD_FAILURE() << "unknown statement " << keyword;
    }
  }

  void Declare(TqvSqlDECLAREStatement& aNode)
  {
    std::vector<TqvSqlName> names;
    do
      names.push_back(TqvSqlName::FromText(Wide(Next())));
    while (Accept(","));
    std::string typeName = Next();
    TqvFieldType type = typeName == "TIME"        ? qvtTime
                        : typeName == "TIMESTAMP" ? qvtDateTime
                        : typeName == "DATE"      ? qvtDate
                                                  : qvtInt32;
    TqvSqlLiteral* literal = nullptr;
    int32_t kind = qvDefaultNone;
    if (Accept("DEFAULT")) {
      std::string value = Next();
      if (value == "CURRENT_DATE") {
        kind = 3;
      } else {
        auto* integer = platform::Create<TqvSqlIntegerLiteral>(&aNode);
        integer->SetValue(std::stoll(value));
        literal = integer;
        kind = qvDefaultLiteral;
      }
    }
    aNode.AddVariables(names, type, type == qvtInt32 ? 4 : 0, 0, 0, u"", 0, u"", literal, kind);
  }

  void Factor(TqvSqlCondFactor& aFactor)
  {
    if (Accept("NOT"))
      aFactor.SetNot(true);
    auto* predicate = platform::Create<TqvSqlCPSimple>(&aFactor);
    aFactor.SetPredicate(predicate);
    predicate->SetLeft(Value(predicate));
    static const std::pair<const char*, TqvSqlRelOp> kOperators[] = {
        {"=", qvRelOpEqual},     {"<=", qvRelOpLessEqual},    {"<", qvRelOpLess},
        {">", qvRelOpGreater},   {">=", qvRelOpGreaterEqual}, {"<>", qvRelOpNotEqual}};
    for (auto [text, code] : kOperators)
      if (Accept(text)) {
        predicate->SetOperator(code);
        predicate->SetRight(Value(predicate));
        return;
      }
  }

  TqvSqlSimpleExpression* Value(TqvSqlNode* aParent)
  {
    auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
    uint8_t op = qvAddOpPlus;
    for (;;) {
      TqvSqlTerm* term = expression->AddNewTerm(op);
      term->AddFactor(Operand(term));
      if (Accept("+"))
        op = qvAddOpPlus;
      else if (Accept("-"))
        op = qvAddOpMinus;
      else
        return expression;
    }
  }

  template <class L>
  TqvSqlFac* LiteralFactor(TqvSqlTerm* aTerm, const std::function<void(L&)>& aSetup)
  {
    auto* factor = platform::Create<TqvSqlFacLit>(aTerm);
    auto* literal = platform::Create<L>(factor);
    if (aSetup)
      aSetup(*literal);
    factor->SetOperand(literal);
    return factor;
  }

  TqvSqlFac* Operand(TqvSqlTerm* aTerm)
  {
    std::string token = Next();
    if (std::isdigit(static_cast<unsigned char>(token[0])))
      return LiteralFactor<TqvSqlIntegerLiteral>(aTerm,
                                                 [&](TqvSqlIntegerLiteral& l) { l.SetValue(std::stoll(token)); });
    if (token[0] == '\'')
      return LiteralFactor<TqvSQLStringLiteral>(
          aTerm, [&](TqvSQLStringLiteral& l) { l.SetText(Wide(token.substr(1, token.size() - 2))); });
    if (token == "NULL")
      return LiteralFactor<TqvSqlNullLiteral>(aTerm, {});
    if (token == "TRUE" || token == "FALSE")
      return LiteralFactor<TqvSqlBooleanLiteral>(
          aTerm, [&](TqvSqlBooleanLiteral& l) { l.SetValue(Variant(token == "TRUE")); });
    auto* factor = platform::Create<TqvSqlFacColumn>(aTerm);
    auto* ref = platform::Create<TqvSqlFieldRef>(factor);
    if (Accept(".")) {
      ref->SetTableName(Wide(token));
      token = Next();
    }
    ref->SetFieldName(Wide(token));
    factor->SetFieldRef(ref);
    return factor;
  }

  std::vector<std::string> fTokens;
  size_t fPos = 0;
};

enum class TRunAs { Batch, Function, Procedure };

class PSMFlowTest : public SqlFakesTest {
 protected:
  PSMFlowTest() { RegisterSqlNodeClass(TFakeTry::ClassInfo); }
  ~PSMFlowTest() override { UnregisterSqlNodeClass(TFakeTry::ClassInfo); }

  // Reads aProgram into the batch or into the body of a function or
  // procedure, runs it in a fresh context as the statement layer or a
  // routine call does, and describes the outcome: the result code or the
  // exception's class and message, then "name=value" for each of aNames,
  // then the fake statements that ran. The scope stack must be empty
  // afterwards, whatever happened.
  std::u16string Run(TRunAs aRunAs, const std::string& aProgram, std::vector<std::u16string> aNames,
                     std::optional<int32_t> aTimeout = {})
  {
    Log.clear();
    TqvSqlOwned<TqvSqlBlock> batch(platform::Create<TqvSqlBlock>());
    TqvSqlOwned<TqvSqlCREATEFUNC> function(platform::Create<TqvSqlCREATEFUNC>(nullptr));
    TqvSqlOwned<TqvSqlCREATEPROC> procedure(platform::Create<TqvSqlCREATEPROC>(nullptr));
    TqvSqlContext context(nullptr, 45000.5);
    TqvSqlStatementBlock* body = batch.get();
    TqvSqlLocalNames names;
    if (aRunAs == TRunAs::Function) {
      function->SetName(u"f");
      function->SetReturnType(qvtInt32, 0, 0, u"", 0, u"", 4);
      body = platform::Create<TqvSqlStatementBlock>(function.get());
      function->SetBlock(body);
    } else if (aRunAs == TRunAs::Procedure) {
      procedure->SetProcName(u"p");
      body = platform::Create<TqvSqlStatementBlock>(procedure.get());
      procedure->SetBlock(body);
    }
    TProgramReader reader(aProgram);
    reader.Statements(*body);
    EXPECT_TRUE(reader.AtEnd()) << aProgram;
    std::u16string outcome;
    try {
      TqvSqlExecResult result;
      TqvErrorCode code = 0;
      if (aRunAs == TRunAs::Batch) {
        batch->SetTimeoutHint(aTimeout);
        batch->SetExecutingStatement(&Statement);
        batch->Prepare(&Database, nullptr);
        SqlCollectDeclaredVariables(*batch, names);
        context.DeclareVariables(names);
        code = batch->Execute(context, result);
      } else {
        context.DeclareVariables(aRunAs == TRunAs::Function ? function->BuildVariableList()
                                                            : procedure->BuildVariableList());
        code = body->Execute(context, result);
      }
      outcome = platform::Format(u"%d", {code});
    } catch (const EqvBaseException& e) {
      outcome = e.ClassName() + u": " + e.Message();
    }
    EXPECT_FALSE(context.HasScope()) << "scopes left after: " << aProgram;
    EXPECT_FALSE(context.TypeEvaluation) << aProgram;
    for (const std::u16string& name : aNames) {
      Variant* value = context.FindVariable(name);
      outcome += u" " + name + u"=" + (!value ? u"?" : value->IsNull() ? u"NULL" : value->AsString());
    }
    std::u16string ran;
    for (const std::u16string& entry : Log)
      if (entry.rfind(u"Execute ", 0) == 0)
        ran += (ran.empty() ? u"" : u",") + entry.substr(8);
    if (!ran.empty())
      outcome += u" [" + ran + u"]";
    return outcome;
  }
};

// ---------------------------------------------------------------------------
// Control flow

TEST_F(PSMFlowTest, ControlFlowProgramsEndWhereTheyShould)
{
  struct TCase {
    const char* Title;
    TRunAs RunAs;
    const char* Program;
    std::vector<std::u16string> Names;
    std::u16string Expected;
  };
  const TRunAs B = TRunAs::Batch, F = TRunAs::Function, P = TRunAs::Procedure;
  const TCase cases[] = {
      {"WHILE counts", B, "DECLARE i INTEGER DEFAULT 0; WHILE i < 3 DO SET i = i + 1; EMIT r; END WHILE; EMIT after;",
       {u"i"}, u"0 i=3 [r,r,r,after]"},
      {"WHILE on unknown never runs", B, "DECLARE i INTEGER; WHILE i < 3 DO EMIT r; END WHILE;", {u"i"},
       u"0 i=NULL"},
      {"REPEAT runs once on a true UNTIL", B, "DECLARE i INTEGER DEFAULT 5; REPEAT SET i = i + 1; UNTIL TRUE END REPEAT;",
       {u"i"}, u"0 i=6"},
      {"REPEAT until", B,
       "DECLARE i INTEGER DEFAULT 0; REPEAT SET i = i + 1; EMIT r; UNTIL i >= 2 END REPEAT; EMIT after;", {u"i"},
       u"0 i=2 [r,r,after]"},
      {"LEAVE in an IF ends the WHILE", B,
       "DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; IF i = 3 THEN LEAVE; EMIT no; END IF; "
       "EMIT r; END WHILE; EMIT after;",
       {u"i"}, u"0 i=3 [r,r,after]"},
      {"LEAVE ends only the innermost loop", B,
       "DECLARE i, j, n INTEGER DEFAULT 0; WHILE i < 3 DO SET i = i + 1; SET j = 0; "
       "WHILE TRUE DO SET j = j + 1; SET n = n + 1; IF j = 2 THEN LEAVE; END IF; END WHILE; END WHILE;",
       {u"i", u"j", u"n"}, u"0 i=3 j=2 n=6"},
      {"ITERATE skips the rest of a WHILE body", B,
       "DECLARE i, s INTEGER DEFAULT 0; WHILE i < 5 DO SET i = i + 1; IF i = 2 OR i = 4 THEN ITERATE; END IF; "
       "SET s = s + i; END WHILE;",
       {u"i", u"s"}, u"0 i=5 s=9"},
      {"ITERATE in REPEAT goes to UNTIL", B,
       "DECLARE i INTEGER DEFAULT 0; REPEAT SET i = i + 1; ITERATE; EMIT no; UNTIL i = 3 END REPEAT;", {u"i"},
       u"0 i=3"},
      {"ITERATE in the inner loop of two", B,
       "DECLARE i, j, n INTEGER DEFAULT 0; WHILE i < 2 DO SET i = i + 1; SET j = 0; "
       "REPEAT SET j = j + 1; BEGIN ITERATE; END; SET n = n + 100; UNTIL j = 3 END REPEAT; SET n = n + 1; "
       "END WHILE;",
       {u"i", u"j", u"n"}, u"0 i=2 j=3 n=2"},
      {"a code ends the loop with that code", B,
       "DECLARE i INTEGER DEFAULT 0; WHILE i < 5 DO SET i = i + 1; IF i = 2 THEN CODE 8711; END IF; END WHILE; "
       "EMIT after;",
       {u"i"}, u"8711 i=2 [code]"},
      {"IF picks the first true branch", B,
       "DECLARE i, r INTEGER DEFAULT 2; IF i = 1 THEN SET r = 10; ELSEIF i = 2 THEN SET r = 20; "
       "ELSEIF i > 1 THEN SET r = 30; ELSE SET r = 40; END IF;",
       {u"r"}, u"0 r=20"},
      {"IF takes ELSE on unknown", B,
       "DECLARE i, r INTEGER; IF i = 1 THEN SET r = 1; ELSEIF i <> 1 THEN SET r = 2; ELSE SET r = 3; END IF;",
       {u"r"}, u"0 r=3"},
      {"IF without ELSE runs nothing", B,
       "DECLARE i INTEGER; IF i = 1 THEN EMIT a; ELSEIF FALSE THEN EMIT b; END IF; EMIT after;", {u"i"},
       u"0 i=NULL [after]"},
      {"LEAVE outside loops", B, "DECLARE i INTEGER; IF TRUE THEN LEAVE; END IF;", {},
       u"EqvInternalSQLException: BREAK may not appear outside loops"},
      {"ITERATE outside loops", B, "ITERATE;", {},
       u"EqvInternalSQLException: CONTINUE may not appear outside loops"},
      {"LEAVE in a procedure body", P, "EMIT p; LEAVE;", {},
       u"EqvInternalSQLException: BREAK may not appear outside loops [p]"},
      {"RETURN from inside loops and IFs", F,
       "DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO REPEAT SET i = i + 1; IF i = 4 THEN RETURN i + 100; EMIT no; "
       "END IF; UNTIL FALSE END REPEAT; END WHILE; EMIT after;",
       {u"i", u"$$RESULT$$"}, u"0 i=4 $$RESULT$$=104"},
      {"RETURN SELECT runs the query and ends the function", F, "WHILE TRUE DO RETURN SELECT; END WHILE; EMIT no;",
       {u"$$RESULT$$"}, u"0 $$RESULT$$=NULL [SELECT]"},
      {"RETURN NULL", F, "RETURN NULL; EMIT no;", {u"$$RESULT$$"}, u"0 $$RESULT$$=NULL"},
      {"no RETURN leaves the result NULL", F, "EMIT body;", {u"$$RESULT$$"}, u"0 $$RESULT$$=NULL [body]"},
      {"a failing RETURN value keeps the result", F, "SET $$RESULT$$ = 7; RETURN unknown_name;",
       {u"$$RESULT$$"},
       u"EqvInternalSQLException: Error in statement: Unable to resolve the identifier \"unknown_name\" "
       u"$$RESULT$$=7"},
      {"RETURN in TRY", F, "TRY RETURN 1; END TRY;", {},
       u"EqvSqlPSMException: Calling RETURN from within a TRY..CATCH..END block is not supported"},
      {"RETURN in a procedure", P, "WHILE TRUE DO RETURN; END WHILE;", {},
       u"EqvInternalSQLException: Calling RETURN from a procedure is not allowed"},
      {"RETURN bound by a batch's prepare pass", B, "EMIT a; IF FALSE THEN RETURN 1; END IF;", {},
       u"EqvInternalSQLException: Error in statement: Method not implemented:TqvSqlRETURN.Bind"},
      {"RETURN in loops of a batch is bound too", B, "WHILE FALSE DO REPEAT RETURN; UNTIL TRUE END REPEAT; END WHILE;",
       {}, u"EqvInternalSQLException: Error in statement: Method not implemented:TqvSqlRETURN.Bind"},
      {"an exception in a loop leaves balanced scopes", B,
       "DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; IF i = 3 THEN SET i = nope; END IF; "
       "END WHILE;",
       {u"i"}, u"EqvInternalSQLException: Error in statement: Unable to resolve the identifier \"nope\" i=3"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Run(c.RunAs, c.Program, c.Names), c.Expected) << c.Title;
}

TEST_F(PSMFlowTest, RepeatUntilUnknownRunsUntilTheBatchTimesOut)
{
  std::u16string outcome =
      Run(TRunAs::Batch, "DECLARE i INTEGER DEFAULT 0; DECLARE n INTEGER; REPEAT SET i = i + 1; UNTIL n = 1 END REPEAT;",
          {u"i"}, 50);
  // The batch's deadline stays with the thread until the next operation
  // sets one: end it here.
  TimeoutStart(0, true);
  EXPECT_EQ(outcome.rfind(u"EqvServerException", 0), 0u) << platform::Utf16ToUtf8(outcome);
  size_t at = outcome.rfind(u" i=");
  ASSERT_NE(at, std::u16string::npos);
  EXPECT_GT(std::stoll(platform::Utf16ToUtf8(outcome.substr(at + 3))), 1) << "the loop ran more than once";
  // A loop with an empty body stops at the deadline too.
  outcome = Run(TRunAs::Batch, "WHILE TRUE DO END WHILE;", {}, 50);
  TimeoutStart(0, true);
  EXPECT_EQ(outcome.rfind(u"EqvServerException", 0), 0u) << platform::Utf16ToUtf8(outcome);
}

// ---------------------------------------------------------------------------
// DECLARE and SET

TEST_F(PSMFlowTest, DeclaredVariablesAndAssignments)
{
  struct TCase {
    const char* Title;
    TRunAs RunAs;
    const char* Program;
    std::vector<std::u16string> Names;
    std::u16string Expected;
  };
  const TRunAs B = TRunAs::Batch, F = TRunAs::Function, P = TRunAs::Procedure;
  const TCase cases[] = {
      {"an inner DECLARE is visible before and after its block", F,
       "SET x = 1; BEGIN DECLARE x INTEGER DEFAULT 50; SET x = x + 1; END; SET x = x + 10; RETURN x;",
       {u"x", u"$$RESULT$$"}, u"0 x=12 $$RESULT$$=12"},
      {"the same in a batch, inside a loop body", B,
       "SET n = 0; WHILE n < 2 DO DECLARE n INTEGER; SET n = n + 1; END WHILE;", {u"n"},
       u"0 n=2"},
      {"each variable gets the default", P, "DECLARE a, b INTEGER DEFAULT 5; SET a = a + 1;", {u"a", u"b"},
       u"0 a=6 b=5"},
      {"SET DEFAULT gives the declared default back", B,
       "DECLARE a INTEGER DEFAULT 5; DECLARE b INTEGER; SET a = 9; SET b = 9; SET a = DEFAULT; SET b = DEFAULT;",
       {u"a", u"b"}, u"0 a=5 b=NULL"},
      {"SET NULL", B, "DECLARE a INTEGER DEFAULT 5; SET a = NULL;", {u"a"}, u"0 a=NULL"},
      {"SET of an undeclared name", B, "DECLARE a INTEGER; SET b = 1;", {u"a"},
       u"EqvInternalSQLException: Error in TqvSqlContext.SetValue - local variable b not found a=NULL"},
      {"SET DEFAULT of an undeclared name", B, "SET b = DEFAULT;", {},
       u"EqvInternalSQLException: Error in TqvSqlContext.SetValue - local variable b not found"},
      {"SET DEFAULT of a column", B, "SET t.c = DEFAULT;", {},
       u"EqvSqlPSMException: DEFAULT cannot be used in this context"},
      {"a column nothing resolves", B, "SET t.c = 1;", {}, u"EqvSqlPSMException: Cannot bind field in SET t.c 1"},
      {"TIME into a TIMESTAMP variable", B, "DECLARE t TIME; DECLARE ts TIMESTAMP DEFAULT 3; SET ts = t;",
       {u"ts"},
       u"EqvSqlPSMException: You cannot directly assign an expression of type TIME to a variable of type "
       u"TIMESTAMP ts=3"},
      {"a failing expression keeps the old value", B, "DECLARE a INTEGER DEFAULT 5; SET a = a + nope;", {u"a"},
       u"EqvInternalSQLException: Error in statement: Unable to resolve the identifier \"nope\" a=5"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Run(c.RunAs, c.Program, c.Names), c.Expected) << c.Title;
}

TEST_F(PSMFlowTest, DateDefaultsAndTheTimestampCheck)
{
  // CURRENT_DATE is the date part of the statement time; a DATE goes into a
  // TIMESTAMP variable, a TIME does not (also when bound for execution).
  EXPECT_EQ(Run(TRunAs::Batch, "DECLARE d DATE DEFAULT CURRENT_DATE; DECLARE ts TIMESTAMP; SET ts = d;", {}), u"0");
  TqvSqlOwned<TqvSqlBlock> batch(platform::Create<TqvSqlBlock>());
  TProgramReader reader("DECLARE d DATE DEFAULT CURRENT_DATE; DECLARE t TIME; DECLARE ts TIMESTAMP; SET ts = t;");
  reader.Statements(*batch);
  TqvSqlLocalNames names;
  SqlCollectDeclaredVariables(*batch, names);
  TqvSqlContext context(nullptr, 45000.75);
  context.DeclareVariables(names);
  EXPECT_DOUBLE_EQ(context.FindVariable(u"D")->AsDouble(), 45000.0);
  auto* set = static_cast<TqvSqlSETStatement*>(batch->GetStatement(3));
  set->Bind(true, context);  // the prepare pass checks nothing
  EXPECT_EQ(MessageOf<EqvSqlPSMException>([&] { set->Bind(false, context); }),
            u"You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP");
}

TEST_F(PSMFlowTest, SetWritesAColumnTheParentResolves)
{
  Database.AddTable(u"t").Column(u"c", qvtInt32).Column(u"d", qvtInt32).Row({Variant(int32_t(1)), Variant(int32_t(2))});
  std::unique_ptr<IqvSqlTableProxy> table = Database.OpenTable(nullptr, u"", true, 1, u"t");
  ASSERT_TRUE(table->First());
  TqvSqlOwned<TFakeStatement> owner(platform::Create<TFakeStatement>(nullptr));
  owner->ColumnTables.push_back(table.get());
  TqvSqlOwned<TqvSqlStatementBlock> block(platform::Create<TqvSqlStatementBlock>(owner.get()));
  TProgramReader reader("SET t.c = t.d + 40; SET t.d = NULL;");
  reader.Statements(*block);
  TqvSqlExecResult result;
  for (int32_t i = 0; i < block->GetStatementCount(); ++i)
    EXPECT_EQ(block->GetStatement(i)->Execute(Context, result), 0);
  Variant value;
  table->FieldByName(u"c")->GetValue(value);
  EXPECT_EQ(value.AsInt64(), 42);
  table->FieldByName(u"d")->GetValue(value);
  EXPECT_TRUE(value.IsNull());
}

TEST_F(PSMFlowTest, DeclareGivesEachVariableItsOwnLiteralAndOneCursorName)
{
  TqvSqlOwned<TqvSqlDECLAREStatement> declare(platform::Create<TqvSqlDECLAREStatement>(nullptr));
  auto* literal = platform::Create<TqvSqlIntegerLiteral>(declare.get());
  literal->SetValue(5);
  declare->AddVariables({TqvSqlName::FromText(u"a"), TqvSqlName::FromText(u"b")}, qvtInt32, 4, 0, 1252, u"cs", 1031,
                        u"co", literal, qvDefaultLiteral);
  ASSERT_EQ(declare->GetDeclarationCount(), 2);
  TqvSqlParmDef* a = declare->GetDeclaration(0);
  TqvSqlParmDef* b = declare->GetDeclaration(1);
  ASSERT_NE(a->GetDefaultLiteral(), nullptr);
  EXPECT_NE(a->GetDefaultLiteral(), b->GetDefaultLiteral());
  EXPECT_EQ(a->GetDefaultLiteral()->GetParent(), declare.get());
  EXPECT_EQ(a->GetMode(), qvParamInOut);
  EXPECT_EQ(b->GetCodePage(), 1252);
  EXPECT_EQ(b->GetLocale(), 1031);
  EXPECT_EQ(b->GetCollation(), u"co");
  EXPECT_EQ(declare->ToString(), u"DECLARE a, b");
  EXPECT_THROW(declare->GetDeclaration(2), platform::EListError);

  // A cursor: the first name declares it with a copy of the query, a
  // second name is refused.
  TqvSqlOwned<TqvSqlDECLAREStatement> cursor(platform::Create<TqvSqlDECLAREStatement>(nullptr));
  auto* query = platform::Create<TqvSqlSELECT>(cursor.get());
  query->Columns = {u"x"};
  cursor->SetCursorQuery(query);
  EXPECT_EQ(MessageOf<EqvSqlPSMException>([&] {
              cursor->AddVariables({TqvSqlName::FromText(u"c1"), TqvSqlName::FromText(u"c2")}, qvtInt32, 4, 0, 0,
                                   u"", 0, u"", nullptr, qvDefaultNone);
            }),
            u"DECLARE CURSOR must have only one local name");
  ASSERT_EQ(cursor->GetDeclarationCount(), 1);
  EXPECT_TRUE(cursor->GetDeclaration(0)->IsCursor());
  EXPECT_NE(cursor->GetDeclaration(0)->GetCursorQuery(), query);
  EXPECT_TRUE(cursor->GetDeclaration(0)->GetCursorQuery()->IsEqual(*query));
}

TEST_F(PSMFlowTest, RoutinesAndBatchesCollectEveryDeclaration)
{
  TqvSqlOwned<TqvSqlCREATEPROC> procedure(platform::Create<TqvSqlCREATEPROC>(nullptr));
  procedure->AddParam(u"X", qvParamIn, nullptr, 0, qvtInt64, 8, 0, u"", 0, u"", 0);
  auto* body = platform::Create<TqvSqlStatementBlock>(procedure.get());
  procedure->SetBlock(body);
  TProgramReader reader(
      "DECLARE z INTEGER; IF TRUE THEN WHILE FALSE DO DECLARE x, b INTEGER; END WHILE; ELSEIF FALSE THEN "
      "DECLARE c INTEGER; ELSE REPEAT DECLARE a, Z INTEGER; UNTIL TRUE END REPEAT; END IF;");
  reader.Statements(*body);
  std::u16string names;
  for (const auto& entry : procedure->BuildVariableList())
    names += entry.Name + u" ";
  EXPECT_EQ(names, u"a b c X z ");
  // The parameter wins over the DECLARE of its name.
  EXPECT_EQ(procedure->BuildVariableList()[3].Definition, procedure->GetParam(0));

  TqvSqlOwned<TqvSqlBlock> batch(platform::Create<TqvSqlBlock>());
  TProgramReader batchReader("BEGIN DECLARE q INTEGER; END; DECLARE p, Q TIME;");
  batchReader.Statements(*batch);
  TqvSqlLocalNames collected;
  SqlCollectDeclaredVariables(*batch, collected);
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[1].Name, u"q");
  EXPECT_EQ(collected[1].Definition->GetDataType(), qvtInt32);
}

TEST_F(PSMFlowTest, BranchesAndLoopsAnswerForTheTablesTheirStatementsUse)
{
  TqvSqlOwned<TqvSqlBlock> batch(platform::Create<TqvSqlBlock>());
  TProgramReader reader(
      "IF FALSE THEN EMIT a; ELSEIF TRUE THEN EMIT b; ELSE EMIT c; END IF; WHILE FALSE DO EMIT d; END WHILE; "
      "REPEAT EMIT e; UNTIL TRUE END REPEAT; SET x = 1; RETURN 1; LEAVE;");
  reader.Statements(*batch);
  const char16_t* tables[] = {u"a", u"b", u"c", u"d", u"e"};
  std::u16string answers;
  for (int32_t i = 0; i < batch->GetStatementCount(); ++i) {
    answers += u"|";
    for (const char16_t* table : tables)
      if (batch->GetStatement(i)->ReferencesTable(table))
        answers += table;
  }
  EXPECT_EQ(answers, u"|abc|d|e|||");
}

// ---------------------------------------------------------------------------
// Stored forms, copies and texts

TqvSqlNodePtr RoundTrip(const TqvSqlNode& aNode)
{
  platform::TMemoryStream stream;
  {
    TqvSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
  }
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  TqvSqlNodePtr copy = reader.ReadNode(nullptr);
  EXPECT_EQ(stream.Position(), stream.Size());
  return copy;
}

TEST_F(PSMFlowTest, StatementsRoundTripCopyAndCompare)
{
  TqvSqlOwned<TqvSqlBlock> batch(platform::Create<TqvSqlBlock>());
  TProgramReader reader(
      "DECLARE a, b INTEGER DEFAULT 7; SET a = b + 1; SET t.c = NULL; SET a = DEFAULT; "
      "IF a = 1 THEN LEAVE; ELSEIF a = 2 THEN ITERATE; ELSEIF a = 3 THEN EMIT x; ELSE RETURN; END IF; "
      "IF a < 1 THEN EMIT y; END IF; WHILE a < 3 DO SET a = a + 1; END WHILE; "
      "REPEAT EMIT z; UNTIL a > 1 END REPEAT; RETURN a - 1;");
  reader.Statements(*batch);
  for (int32_t i = 0; i < batch->GetStatementCount(); ++i) {
    TqvSqlRootNode& statement = *batch->GetStatement(i);
    TqvSqlNodePtr copy = RoundTrip(statement);
    SCOPED_TRACE(platform::Utf16ToUtf8(statement.ToString()));
    ASSERT_EQ(copy->ClassName(), statement.ClassName());
    EXPECT_TRUE(copy->IsEqual(statement));
    EXPECT_EQ(copy->ToString(), statement.ToString());
    TqvSqlNodePtr clone = statement.Clone(nullptr);
    EXPECT_TRUE(clone->IsEqual(statement));
    for (int32_t j = 0; j < batch->GetStatementCount(); ++j)
      if (j != i && batch->GetStatement(j)->ClassName() == statement.ClassName())
        EXPECT_FALSE(batch->GetStatement(j)->IsEqual(statement)) << j;
  }
  auto* set = static_cast<TqvSqlSETStatement*>(batch->GetStatement(2));
  auto setCopy = RoundTrip(*set);
  EXPECT_TRUE(static_cast<TqvSqlSETStatement&>(*setCopy).IsColumnTarget());
  EXPECT_EQ(static_cast<TqvSqlSETStatement&>(*setCopy).GetQualifier(), u"t");
  EXPECT_EQ(set->ToString(), u"SET t.c NULL");
  EXPECT_FALSE(batch->GetStatement(6)->IsEqual(*batch->GetStatement(7))) << "WHILE is no REPEAT";
  EXPECT_EQ(batch->GetStatement(5)->ToString(), u"IF  a < 1 THEN  y;  END IF");
  EXPECT_EQ(batch->GetStatement(6)->ToString(), u"WHILE  a < 3 DO SET a a +  1;  END WHILE");
  EXPECT_EQ(batch->GetStatement(7)->ToString(), u" REPEAT z;  UNTIL  a > 1 END REPEAT");
  EXPECT_EQ(batch->GetStatement(8)->ToString(), u" RETURN  a -  1");
  EXPECT_TRUE(static_cast<TqvSqlRETURN&>(*batch->GetStatement(8)).ReturnsValue());
}

// Writes the envelope of a DECLARE node; the test writes its data.
void DeclareEnvelope(TqvSqlPSMWriter& aWriter)
{
  aWriter.WriteByte(qvSqlNodeMarker);
  aWriter.WriteInt32(1);
  aWriter.WriteShortString("TqvSqlDECLAREStatement");
}

void OldDeclaration(TqvSqlPSMWriter& aWriter, std::u16string_view aName, const TqvSqlNode* aDefault)
{
  aWriter.WriteAnsiString(aName);
  aWriter.WriteInt32(qvtInt32);
  aWriter.WriteInt32(0);
  aWriter.WriteInt32(4);
  aWriter.WriteAnsiString(u"");
  aWriter.WriteAnsiString(u"");
  aWriter.WriteInt32(0);
  aWriter.WriteInt32(0);
  aWriter.WriteInt32(aDefault ? qvDefaultLiteral : qvDefaultNone);
  aWriter.WriteOptionalNode(aDefault);
}

TEST_F(PSMFlowTest, DeclareReadsItsThreeStoredForms)
{
  TqvSqlOwned<TqvSqlSELECT> query(platform::Create<TqvSqlSELECT>(nullptr));
  query->Columns = {u"k"};
  TqvSqlOwned<TqvSqlIntegerLiteral> five(platform::Create<TqvSqlIntegerLiteral>(nullptr));
  five->SetValue(5);
  auto read = [](platform::TMemoryStream& aStream) {
    aStream.SetPosition(0);
    TqvSqlPSMReader reader(aStream);
    TqvSqlOwned<TqvSqlDECLAREStatement> node = reader.ReadNodeAs<TqvSqlDECLAREStatement>(nullptr);
    EXPECT_EQ(aStream.Position(), aStream.Size());
    return node;
  };
  auto describe = [](const TqvSqlDECLAREStatement& aNode) {
    std::u16string text;
    for (int32_t i = 0; i < aNode.GetDeclarationCount(); ++i) {
      TqvSqlParmDef* d = aNode.GetDeclaration(i);
      text += d->GetName() + (d->IsCursor() ? u":cursor" : d->GetDefaultLiteral() ? u":default" : u"") + u" ";
    }
    return text + (aNode.GetCursorQuery() ? u"+query" : u"");
  };

  // The current form: a cursor query per declaration.
  platform::TMemoryStream current;
  {
    TqvSqlPSMWriter writer(current);
    DeclareEnvelope(writer);
    writer.WriteInt32(-3);
    writer.WriteInt32(2);
    OldDeclaration(writer, u"v", five.get());
    writer.WriteOptionalNode(nullptr);
    OldDeclaration(writer, u"c", nullptr);
    writer.WriteOptionalNode(query.get());
  }
  auto node = read(current);
  EXPECT_EQ(describe(*node), u"v:default c:cursor +query");
  EXPECT_EQ(node->GetDeclaration(0)->GetMode(), qvParamInOut);
  EXPECT_TRUE(RoundTrip(*node)->IsEqual(*node));

  // The oldest form: the count first, no cursor queries.
  platform::TMemoryStream oldest;
  {
    TqvSqlPSMWriter writer(oldest);
    DeclareEnvelope(writer);
    writer.WriteInt32(2);
    OldDeclaration(writer, u"v", five.get());
    OldDeclaration(writer, u"w", nullptr);
  }
  EXPECT_EQ(describe(*read(oldest)), u"v:default w ");

  // -2: one cursor query after the declarations, for the last name.
  platform::TMemoryStream middle;
  {
    TqvSqlPSMWriter writer(middle);
    DeclareEnvelope(writer);
    writer.WriteInt32(-2);
    writer.WriteInt32(1);
    OldDeclaration(writer, u"c", nullptr);
    writer.WriteOptionalNode(query.get());
  }
  EXPECT_EQ(describe(*read(middle)), u"c:cursor +query");

  // An unknown mark and a count beyond the stream are refused.
  for (int32_t mark : {-1, -4, 1000}) {
    platform::TMemoryStream bad;
    {
      TqvSqlPSMWriter writer(bad);
      DeclareEnvelope(writer);
      writer.WriteInt32(mark);
      writer.WriteInt32(0);
    }
    bad.SetPosition(0);
    TqvSqlPSMReader reader(bad);
    try {
      reader.ReadNode(nullptr);
      ADD_FAILURE() << mark;
    } catch (const EqvSqlPSMException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleStream) << mark;
    }
  }
}

}  // namespace
}  // namespace quill::sqltest
