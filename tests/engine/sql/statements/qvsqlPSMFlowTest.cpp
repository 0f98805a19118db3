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
//               LEAVE; ITERATE; RETURN [condition]; BEGIN s END; TRY s END TRY
//               EMIT name (a fake statement logging "Execute name");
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
      if (Peek() != ";")
        node.SetValue(Condition(&node));
    } else if (keyword == "BEGIN") {
      Statements(Add<TqvSqlStatementBlock>(aBlock));
      Expect("END");
    } else if (keyword == "TRY") {
      Statements(Add<TFakeTry>(aBlock));
      Expect("END");
      Expect("TRY");
    } else if (keyword == "EMIT") {
      Add<TFakeStatement>(aBlock).Name = Wide(Next());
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
  Log.clear();
  std::u16string outcome =
      Run(TRunAs::Batch, "DECLARE i INTEGER DEFAULT 0; DECLARE n INTEGER; REPEAT SET i = i + 1; UNTIL n = 1 END REPEAT;",
          {u"i"}, 50);
  EXPECT_EQ(outcome.rfind(u"EqvServerException", 0), 0u) << platform::Utf16ToUtf8(outcome);
  size_t at = outcome.rfind(u" i=");
  ASSERT_NE(at, std::u16string::npos);
  EXPECT_GT(std::stoll(platform::Utf16ToUtf8(outcome.substr(at + 3))), 1) << "the loop ran more than once";
}

}  // namespace
}  // namespace quill::sqltest
