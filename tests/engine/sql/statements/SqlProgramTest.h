// A small procedural language for the statement tests: TProgramReader
// builds its programs into real statement trees, and SqlProgramTest runs
// them as a batch or a routine body and describes the outcome in one line.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/fakes/SqlFakeExpressions.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {

using platform::Variant;

// Reads a small procedural language into statement trees, each node made
// under its parent as the parser makes it:
//
//   statements  DECLARE a, b INTEGER|TIME|TIMESTAMP|DATE [DEFAULT n|CURRENT_DATE]
//               SET [q.]name = NULL | DEFAULT | condition
//               IF c THEN s {ELSEIF c THEN s} [ELSE s] END IF
//               WHILE c DO s END WHILE;  REPEAT s UNTIL c END REPEAT
//               LEAVE; ITERATE; RETURN [condition | SELECT]; BEGIN s END;
//               TRY s {CATCH c [s]} END TRY
//               SIGNAL value; LOG(value {, value}); EXECUTE value
//               SELECT (a fake query); FAIL 'text' (a fake statement raising
//               EqvInternalSQLException with the text)
//               EMIT name (a fake statement logging "Execute name" and
//               referencing the table name);
//               CODE n (a fake statement answering code n)
//   conditions  OR and AND of [NOT] value [= <> < <= > >= value]
//   values      operands joined by + and -: integers, 'text', NULL, TRUE,
//               FALSE, RAISE (a factor whose evaluation raises "raised"),
//               names and q.names
// Statements end with ";".
class TProgramReader {
 public:
  // The whole text is split before any parsing, so the other methods only move fPos through
  // fTokens.
  explicit TProgramReader(const std::string& aText) { Tokenize(aText); }

  // Stops in front of a stop word without consuming it, because the construct that opened the
  // block has to check it. Every statement needs its own ";", compound ones too, as in "END IF;".
  // The loop always ends, since Statement takes at least one token each time round.
  void Statements(TqvSqlStatementBlock& aBlock)
  {
    while (!AtEnd() && !IsStop(Peek())) {
      Statement(aBlock);
      Expect(";");
    }
  }
  // AND binds tighter than OR: the inner loop fills one term with factors, the outer loop adds
  // terms. "a = 1 OR b = 2 AND c = 3" gives two terms, the second with two factors. It ends at the
  // first token that continues neither loop, so a block may follow without a separator.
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
    // "SET a=b<>1;" becomes SET, a, =, b, <>, 1 and ";". Blanks only separate tokens and are
    // dropped.
    size_t i = 0;
    while (i < aText.size()) {
      char c = aText[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '@') {
        // Letters and digits run together, so "12" and "a1" are one token each, while a minus sign
        // is a token of its own.
        size_t start = i;
        while (i < aText.size() && (std::isalnum(static_cast<unsigned char>(aText[i])) || aText[i] == '_' ||
                                    aText[i] == '$' || aText[i] == '@'))
          ++i;
        fTokens.push_back(aText.substr(start, i - start));
      } else if (c == '\'') {
        // The token keeps its quotes, which is how Operand tells 'NULL' the text from NULL the
        // keyword. A quote cannot be escaped inside a text, and the closing one must be there.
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
  // These words end a statement list, so none of them can begin a statement. A new construct with
  // a closing or dividing word of its own needs that word here, or its inner block would read past
  // it.
  static bool IsStop(const std::string& aToken)
  {
    return aToken == "END" || aToken == "ELSE" || aToken == "ELSEIF" || aToken == "UNTIL" || aToken == "CATCH";
  }
  // At the end it answers an empty token, which equals no keyword, so Accept simply fails there.
  // That token is static because a reference to it is returned.
  const std::string& Peek() const
  {
    static const std::string none;
    return AtEnd() ? none : fTokens[fPos];
  }
  // Running out of tokens records a test failure and returns an empty token instead of throwing,
  // so the callers unwind normally.
  std::string Next()
  {
    if (AtEnd()) {
      ADD_FAILURE() << "program ends early";
      return {};
    }
    return fTokens[fPos++];
  }
  // Moves on only when the whole token matches, case included, so callers can try alternatives one
  // after another.
  bool Accept(const std::string& aToken)
  {
    if (Peek() != aToken)
      return false;
    ++fPos;
    return true;
  }
  // The token is consumed even when it is the wrong one; the mismatch is a non-fatal failure and
  // reading goes on behind it.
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
  // Calls back into Statements, which is what lets constructs nest to any depth. The caller still
  // has to hand the returned block to its node.
  template <class T>
  T* Block(TqvSqlNode* aParent)
  {
    auto* block = platform::Create<T>(aParent);
    Statements(*block);
    return block;
  }

  // Reads one statement up to, but not including, its ";". An unknown keyword records a failure
  // and adds nothing to the block.
  void Statement(TqvSqlStatementBlock& aBlock)
  {
    std::string keyword = Next();
    if (keyword == "DECLARE") {
      Declare(Add<TqvSqlDECLAREStatement>(aBlock));
    } else if (keyword == "SET") {
      auto& set = Add<TqvSqlSETStatement>(aBlock);
      std::string name = Next();
      // Only the "." shows that the name just read was a qualifier; the target is then the name
      // behind it.
      if (Accept(".")) {
        set.SetQualifier(TqvSqlName::FromText(Wide(name)));
        name = Next();
      }
      set.SetTarget(TqvSqlName::FromText(Wide(name)));
      Expect("=");
      // NULL and DEFAULT count as the whole value once they come first. "SET a = NULL + 1;"
      // therefore fails at "+", where ";" is expected.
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
        // Kept in a local so that the tokens are taken in text order: condition, THEN, block.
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
      // The body comes before the condition here; it ends because UNTIL is a stop word.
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
      // A query becomes the node's table and a condition becomes its value. A bare "RETURN;" sets
      // neither.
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
      auto& node = Add<TqvSqlTRY>(aBlock);
      node.SetBlock(Block<TqvSqlStatementBlock>(&node));
      // The loop may run zero times, which leaves a TRY without any CATCH branch.
      while (Accept("CATCH")) {
        TqvSqlCondExp* condition = Condition(&node);
        TqvSqlStatementBlock* block = nullptr;
        // A CATCH with nothing behind its condition passes a null block rather than an empty one,
        // as in "CATCH TRUE END TRY".
        if (Peek() != "CATCH" && Peek() != "END")
          block = Block<TqvSqlStatementBlock>(&node);
        node.AddCatchBlock(condition, block);
      }
      Expect("END");
      Expect("TRY");
    } else if (keyword == "SIGNAL") {
      auto& node = Add<TqvSqlTHROW>(aBlock);
      // Read with Value, not Condition, so NOT, comparisons, AND and OR are not accepted here.
      node.SetExpression(Value(&node));
    } else if (keyword == "EXECUTE") {
      auto& node = Add<TqvSqlExecuteStatement>(aBlock);
      node.SetExpression(Value(&node));
    } else if (keyword == "LOG") {
      auto& node = Add<TqvSqlLogStatement>(aBlock);
      Expect("(");
      // At least one argument is needed, since a value is read before any comma is looked for.
      do
        node.AddArgument(Value(&node));
      while (Accept(","));
      Expect(")");
    } else if (keyword == "SELECT") {
      Add<TqvSqlSELECT>(aBlock);
    } else if (keyword == "FAIL") {
      auto& fake = Add<TFakeStatement>(aBlock);
      std::string text = Next();
      fake.Name = u"fail";
      // Cuts off the quotes the tokenizer kept: 'boom' has 6 characters, so 4 are taken from index
      // 1.
      fake.ThrowText = Wide(text.substr(1, text.size() - 2));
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

  // All the names of one DECLARE share its type and default.
  void Declare(TqvSqlDECLAREStatement& aNode)
  {
    std::vector<TqvSqlName> names;
    do
      names.push_back(TqvSqlName::FromText(Wide(Next())));
    while (Accept(","));
    std::string typeName = Next();
    // Any type name other than these three falls through to the integer type, without a failure.
    TqvFieldType type = typeName == "TIME"        ? qvtTime
                        : typeName == "TIMESTAMP" ? qvtDateTime
                        : typeName == "DATE"      ? qvtDate
                                                  : qvtInt32;
    TqvSqlLiteral* literal = nullptr;
    int32_t kind = qvDefaultNone;
    if (Accept("DEFAULT")) {
      std::string value = Next();
      if (value == "CURRENT_DATE") {
        // CURRENT_DATE is carried by the kind alone, and the literal stays null.
        kind = 3;
      } else {
        auto* integer = platform::Create<TqvSqlIntegerLiteral>(&aNode);
        // The default is a single token, so it has to be an unsigned integer; "-" would arrive
        // alone and make stoll throw.
        integer->SetValue(std::stoll(value));
        literal = integer;
        kind = qvDefaultLiteral;
      }
    }
    aNode.AddVariables(names, type, type == qvtInt32 ? 4 : 0, 0, 0, u"", 0, u"", literal, kind);
  }

  // NOT is taken once at most and negates the whole comparison: "NOT a = 1" is a negated factor
  // around "a = 1".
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
    // Whole tokens are compared, so "<" cannot match "<=" and the table's order does not matter.
    // With no operator the predicate keeps only its left side, as for a plain "flag".
    for (auto [text, code] : kOperators)
      if (Accept(text)) {
        predicate->SetOperator(code);
        predicate->SetRight(Value(predicate));
        return;
      }
  }

  // Builds a flat list in which each operator belongs to the term after it: "10 - 3 + 2" gives
  // +10, -3, +2. Each term holds exactly one factor, and there are no parentheses.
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

  // Nests the literal under its factor. aSetup may be empty, as for NULL, which has no value to
  // set.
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

  // The first character decides between number and text, then come the keywords, and whatever is
  // left is a name. Keywords match in capitals only, so "null" reads as a column or variable name.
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
    if (token == "RAISE") {
      auto* factor = platform::Create<TFakeFactor>(aTerm);
      factor->Type = qvtInt32;
      factor->ThrowText = u"raised";
      factor->Text = u" RAISE";
      return factor;
    }
    if (token == "TRUE" || token == "FALSE")
      return LiteralFactor<TqvSqlBooleanLiteral>(
          aTerm, [&](TqvSqlBooleanLiteral& l) { l.SetValue(Variant(token == "TRUE")); });
    auto* factor = platform::Create<TqvSqlFacColumn>(aTerm);
    auto* ref = platform::Create<TqvSqlFieldRef>(factor);
    // For "q.a" the token already read becomes the table name and the next one the field name.
    if (Accept(".")) {
      ref->SetTableName(Wide(token));
      token = Next();
    }
    ref->SetFieldName(Wide(token));
    factor->SetFieldRef(ref);
    return factor;
  }

  std::vector<std::string> fTokens;
  // Index of the next unread token. It only grows, so there is no way to put a token back.
  size_t fPos = 0;
};

enum class TRunAs { Batch, Function, Procedure };

class SqlProgramTest : public SqlFakesTest {
 protected:
  // Reads aProgram into the batch or into the body of a function or
  // procedure, runs it in a fresh context as the statement layer or a
  // routine call does, and describes the outcome: the result code or the
  // exception's class and message, then "name=value" for each of aNames,
  // then the fake statements that ran. The scope stack must be empty
  // afterwards, whatever happened.
  std::u16string Run(TRunAs aRunAs, const std::string& aProgram, std::vector<std::u16string> aNames,
                     std::optional<int32_t> aTimeout = {})
  {
    // Starts the log afresh, so a test can call Run several times and see only the last program's
    // statements.
    Log.clear();
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
    TqvSqlOwned<TqvSqlCREATEFUNC> function(platform::Create<TqvSqlCREATEFUNC>(nullptr));
    TqvSqlOwned<TqvSqlCREATEPROC> procedure(platform::Create<TqvSqlCREATEPROC>(nullptr));
    TqvSqlContext context(nullptr, 45000.5);
    // Points at the block the program is read into: the batch itself, or a new block that the
    // routine is given below. The other trees stay empty.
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
    // Catches a stray stop word, such as one END too many, at which Statements would stop quietly.
    EXPECT_TRUE(reader.AtEnd()) << aProgram;
    std::u16string outcome;
    try {
      TqvSqlExecResult result;
      TqvErrorCode code = 0;
      if (aRunAs == TRunAs::Batch) {
        // The timeout reaches batches only; the routine branch ignores aTimeout.
        batch->SetTimeoutHint(aTimeout);
        batch->SetExecutingStatement(&Statement);
        batch->Prepare(&Database, nullptr);
        // Variables are gathered from the finished tree and declared in the context before
        // anything executes.
        SqlCollectDeclaredVariables(*batch, names);
        context.DeclareVariables(names);
        code = batch->Execute(context, result);
      } else {
        // A routine supplies its own variable list, and its body is executed directly, without the
        // Prepare step.
        context.DeclareVariables(aRunAs == TRunAs::Function ? function->BuildVariableList()
                                                            : procedure->BuildVariableList());
        code = body->Execute(context, result);
      }
      // Only the code is described. What the program put into result, such as a returned value,
      // does not show in the outcome.
      outcome = platform::Format(u"%d", {code});
    } catch (const EqvBaseException& e) {
      outcome = e.ClassName() + u": " + e.Message();
    }
    // Also checked after an exception, so statements must close their scopes while unwinding.
    EXPECT_FALSE(context.HasScope()) << "scopes left after: " << aProgram;
    EXPECT_FALSE(context.TypeEvaluation) << aProgram;
    for (const std::u16string& name : aNames) {
      Variant* value = context.FindVariable(name);
      // "?" means the context knows no such variable, which differs from one that holds null: "
      // a=3 b=NULL c=?".
      outcome += u" " + name + u"=" + (!value ? u"?" : value->IsNull() ? u"NULL" : value->AsString());
    }
    if (!context.ErrorText.empty())
      outcome += u" error=" + context.ErrorText;
    std::u16string ran;
    // Keeps the entries that begin with "Execute " and drops those 8 characters, so "Execute x"
    // adds "x". Other log entries are passed over.
    for (const std::u16string& entry : Log)
      if (entry.rfind(u"Execute ", 0) == 0)
        ran += (ran.empty() ? u"" : u",") + entry.substr(8);
    // A full outcome can read "0 a=3 [x,y]"; the brackets are missing when nothing was logged as
    // executed.
    if (!ran.empty())
      outcome += u" [" + ran + u"]";
    return outcome;
  }
};

}  // namespace quill::sqltest
