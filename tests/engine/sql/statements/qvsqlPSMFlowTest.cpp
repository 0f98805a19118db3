/*
 * Runs small SQL programs built from DECLARE, SET, IF, WHILE, REPEAT, LEAVE, ITERATE and RETURN
 * and checks where they end, then checks the statement nodes themselves: their variables, table
 * references, stored bytes, copies and texts. The control flow programs sit in one table that two
 * tests walk, once on the fakes and once on the engine, so a new row reaches both. Running a
 * program gives one string, which the table tests compare whole. The node tests parse a program
 * into a block and pick statements by index, so inserting a statement shifts the indexes used
 * later. A test that lets a batch time out has to clear the thread's deadline before another batch
 * runs.
 */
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
#include "tests/engine/sql/statements/SqlProgramEngineTest.h"
#include "tests/engine/sql/statements/SqlProgramTest.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlPSMFlow_test {
namespace {

using platform::Variant;

using PSMFlowTest = SqlProgramTest;
using PSMFlowEngineTest = SqlProgramEngineTest;

// ---------------------------------------------------------------------------
// Control flow

struct TFlowCase {
  const char* Title;
  // Decides how the program is treated, which matters for RETURN: a function accepts it, while a
  // procedure and a batch refuse it with different messages.
  TRunAs RunAs;
  const char* Program;
  // Variables whose end values are appended to the outcome, in this order. An empty list appends
  // none, even if the program declares some.
  std::vector<std::u16string> Names;
  // The return code, or the exception's class and message, then name=value for the entries of
  // Names, then the trace of the EMIT statements in brackets. The brackets are left out when
  // nothing was emitted, as in "0 i=6".
  std::u16string Expected;
};

// Run on the fakes and on the engine (where the program needs no fake).
std::vector<TFlowCase> ControlFlowCases()
{
  const TRunAs B = TRunAs::Batch, F = TRunAs::Function, P = TRunAs::Procedure;
  // The counters in the expected texts prove which statements ran. With LEAVE in the inner loop, j
  // reaches 2 in each of the 3 outer passes, so n ends at 3 * 2 = 6. With ITERATE at i = 2 and i =
  // 4, only 1 + 3 + 5 is summed, so s = 9. In the nested REPEAT the ITERATE skips n + 100 but
  // still evaluates UNTIL, so n counts just the 2 outer passes. A condition on a NULL variable is
  // unknown: WHILE does not enter, and IF falls through to ELSE.
  return {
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
       u"EqvSqlPSMException: Calling RETURN from within a TRY..CATCH..END block is not supported "
       u"error=Calling RETURN from within a TRY..CATCH..END block is not supported"},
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
}

TEST_F(PSMFlowTest, ControlFlowProgramsEndWhereTheyShould)
{
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the title in the
  // failure text tells which row it was.
  for (const TFlowCase& c : ControlFlowCases())
    EXPECT_EQ(Run(c.RunAs, c.Program, c.Names), c.Expected) << c.Title;
}

TEST_F(PSMFlowEngineTest, ControlFlowProgramsEndWhereTheyShould)
{
  // Counts the rows that really ran, because the filter in the loop may pass over some without a
  // sound.
  int ran = 0;
  // Rows for which EngineText gives nothing are skipped; they are covered on the fakes alone.
  for (const TFlowCase& c : ControlFlowCases())
    if (EngineText(c.Program)) {
      EXPECT_EQ(Run(c.RunAs, c.Program, c.Names), c.Expected) << c.Title;
      ++ran;
    }
  // Without this floor the test would pass even if the filter rejected the whole table. At least
  // 21 of the 26 rows have to run, so removing or excluding rows may call for a new limit.
  EXPECT_GT(ran, 20);
}

// n is NULL, so UNTIL n = 1 stays unknown. REPEAT ends only on a true condition and goes on here,
// where WHILE with the same unknown condition would stop.
TEST_F(PSMFlowTest, RepeatUntilUnknownRunsUntilTheBatchTimesOut)
{
  std::u16string outcome =
      Run(TRunAs::Batch, "DECLARE i INTEGER DEFAULT 0; DECLARE n INTEGER; REPEAT SET i = i + 1; UNTIL n = 1 END REPEAT;",
          {u"i"}, 50);
  // The batch's deadline stays with the thread until the next operation
  // sets one: end it here.
  TimeoutStart(0, true);
  // rfind with start position 0 can match at the very beginning only, so this is a test for the
  // prefix.
  EXPECT_EQ(outcome.rfind(u"EqvServerException", 0), 0u) << platform::Utf16ToUtf8(outcome);
  // The variables follow the exception's message, so the search runs from the end and cannot stop
  // at similar text inside the message.
  size_t at = outcome.rfind(u" i=");
  ASSERT_NE(at, std::u16string::npos);
  // The offset 3 skips the characters of " i=". stoll stops at the first character that is no
  // digit, so text after the number would do no harm.
  EXPECT_GT(std::stoll(platform::Utf16ToUtf8(outcome.substr(at + 3))), 1) << "the loop ran more than once";
  // A loop with an empty body stops at the deadline too.
  outcome = Run(TRunAs::Batch, "WHILE TRUE DO END WHILE;", {}, 50);
  // Needed again because the second batch has set a deadline of its own, which would otherwise run
  // into the next test.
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
  // In the first row the inner DECLARE names the same variable as the outer SET and does not reset
  // it to 50: x goes 1, 2, then 12. In the loop row the DECLARE runs in both passes without
  // setting n back to NULL, so n still counts to 2. The rows that fail also print the variable
  // afterwards, which shows that a refused SET leaves the old value in place.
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
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
  // The block is only parsed here, not run, so that the SET node can be bound by hand in both
  // modes.
  TProgramReader reader("DECLARE d DATE DEFAULT CURRENT_DATE; DECLARE t TIME; DECLARE ts TIMESTAMP; SET ts = t;");
  reader.Statements(*batch);
  TqvSqlLocalNames names;
  // Binding looks up variables in the context, so the declarations have to be collected from the
  // block and declared there first.
  SqlCollectDeclaredVariables(*batch, names);
  // A statement time of 45000.75 is day 45000 at three quarters of the day; CURRENT_DATE has to
  // drop the fraction and give 45000.
  TqvSqlContext context(nullptr, 45000.75);
  context.DeclareVariables(names);
  EXPECT_DOUBLE_EQ(context.FindVariable(u"D")->AsDouble(), 45000.0);
  // Index 3 is the SET, after the three DECLARE statements; the cast depends on that order.
  auto* set = static_cast<TqvSqlSETStatement*>(batch->GetStatement(3));
  // An exception here would fail the test, so the type check must not fire while the first
  // argument is true.
  set->Bind(true, context);  // the prepare pass checks nothing
  EXPECT_EQ(MessageOf<EqvSqlPSMException>([&] { set->Bind(false, context); }),
            u"You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP");
}

TEST_F(PSMFlowTest, SetWritesAColumnTheParentResolves)
{
  Database.AddTable(u"t").Column(u"c", qvtInt32).Column(u"d", qvtInt32).Row({Variant(int32_t(1)), Variant(int32_t(2))});
  std::unique_ptr<IqvSqlTableProxy> table = Database.OpenTable(nullptr, u"", true, 1, u"t");
  // The table has to stand on its row before the SET statements can read and write fields.
  ASSERT_TRUE(table->First());
  // The fake parent offers the table's columns. The block is created under it, so a SET that meets
  // t.c finds the column through its parent and not among the variables.
  TqvSqlOwned<TFakeStatement> owner(platform::Create<TFakeStatement>(nullptr));
  owner->ColumnTables.push_back(table.get());
  TqvSqlOwned<TqvSqlStatementBlock> block(platform::Create<TqvSqlStatementBlock>(owner.get()));
  TProgramReader reader("SET t.c = t.d + 40; SET t.d = NULL;");
  reader.Statements(*block);
  TqvSqlExecResult result;
  // The order matters: the first statement reads d while it is still 2 and stores 2 + 40 = 42 in
  // c, and only then does the second set d to NULL.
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
  // One literal is handed over for two names, so at least one variable needs a copy of it.
  auto* literal = platform::Create<TqvSqlIntegerLiteral>(declare.get());
  literal->SetValue(5);
  declare->AddVariables({TqvSqlName::FromText(u"a"), TqvSqlName::FromText(u"b")}, qvtInt32, 4, 0, 1252, u"cs", 1031,
                        u"co", literal, qvDefaultLiteral);
  ASSERT_EQ(declare->GetDeclarationCount(), 2);
  TqvSqlParmDef* a = declare->GetDeclaration(0);
  TqvSqlParmDef* b = declare->GetDeclaration(1);
  // A null literal on both sides is excluded first; otherwise the comparison below would say
  // nothing about copies.
  ASSERT_NE(a->GetDefaultLiteral(), nullptr);
  EXPECT_NE(a->GetDefaultLiteral(), b->GetDefaultLiteral());
  EXPECT_EQ(a->GetDefaultLiteral()->GetParent(), declare.get());
  EXPECT_EQ(a->GetMode(), qvParamInOut);
  EXPECT_EQ(b->GetCodePage(), 1252);
  EXPECT_EQ(b->GetLocale(), 1031);
  EXPECT_EQ(b->GetCollation(), u"co");
  EXPECT_EQ(declare->ToString(), u"DECLARE a, b");
  // Index 2 is one past the last declaration.
  EXPECT_THROW(declare->GetDeclaration(2), platform::EListError);

  // A cursor: the first name declares it with a copy of the query, a
  // second name is refused.
  TqvSqlOwned<TqvSqlDECLAREStatement> cursor(platform::Create<TqvSqlDECLAREStatement>(nullptr));
  auto* query = platform::Create<TqvSqlSELECT>(cursor.get());
  query->Columns = {u"x"};
  // The query has to be set before the names are added, because it is what turns the first name
  // into a cursor.
  cursor->SetCursorQuery(query);
  EXPECT_EQ(MessageOf<EqvSqlPSMException>([&] {
              cursor->AddVariables({TqvSqlName::FromText(u"c1"), TqvSqlName::FromText(u"c2")}, qvtInt32, 4, 0, 0,
                                   u"", 0, u"", nullptr, qvDefaultNone);
            }),
            u"DECLARE CURSOR must have only one local name");
  // The refusal comes at the second name, after c1 has been added, so one declaration remains in
  // the statement.
  ASSERT_EQ(cursor->GetDeclarationCount(), 1);
  EXPECT_TRUE(cursor->GetDeclaration(0)->IsCursor());
  // The declaration holds an equal query in a node of its own, not the node given to
  // SetCursorQuery.
  EXPECT_NE(cursor->GetDeclaration(0)->GetCursorQuery(), query);
  EXPECT_TRUE(cursor->GetDeclaration(0)->GetCursorQuery()->IsEqual(*query));
}

TEST_F(PSMFlowTest, RoutinesAndBatchesCollectEveryDeclaration)
{
  TqvSqlOwned<TqvSqlCREATEPROC> procedure(platform::Create<TqvSqlCREATEPROC>(nullptr));
  // Named X so that it collides with the x declared deep inside the body.
  procedure->AddParam(u"X", qvParamIn, nullptr, 0, qvtInt64, 8, 0, u"", 0, u"", 0);
  auto* body = platform::Create<TqvSqlStatementBlock>(procedure.get());
  procedure->SetBlock(body);
  TProgramReader reader(
      "DECLARE z INTEGER; IF TRUE THEN WHILE FALSE DO DECLARE x, b INTEGER; END WHILE; ELSEIF FALSE THEN "
      "DECLARE c INTEGER; ELSE REPEAT DECLARE a, Z INTEGER; UNTIL TRUE END REPEAT; END IF;");
  reader.Statements(*body);
  std::u16string names;
  // The declarations sit in an IF branch, an ELSEIF, an ELSE and two loops, and all are found. The
  // list is ordered without regard to case, and names that differ in case alone give one entry: x
  // joins the parameter X, and Z joins the earlier z.
  for (const auto& entry : procedure->BuildVariableList())
    names += entry.Name + u" ";
  EXPECT_EQ(names, u"a b c X z ");
  // The parameter wins over the DECLARE of its name.
  EXPECT_EQ(procedure->BuildVariableList()[3].Definition, procedure->GetParam(0));

  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
  TProgramReader batchReader("BEGIN DECLARE q INTEGER; END; DECLARE p, Q TIME;");
  batchReader.Statements(*batch);
  TqvSqlLocalNames collected;
  SqlCollectDeclaredVariables(*batch, collected);
  // The inner q and the later Q are one variable. The first declaration wins, so its type is
  // INTEGER and not TIME.
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[1].Name, u"q");
  EXPECT_EQ(collected[1].Definition->GetDataType(), qvtInt32);
}

TEST_F(PSMFlowTest, BranchesAndLoopsAnswerForTheTablesTheirStatementsUse)
{
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
  TProgramReader reader(
      "IF FALSE THEN EMIT a; ELSEIF TRUE THEN EMIT b; ELSE EMIT c; END IF; WHILE FALSE DO EMIT d; END WHILE; "
      "REPEAT EMIT e; UNTIL TRUE END REPEAT; SET x = 1; RETURN 1; LEAVE;");
  reader.Statements(*batch);
  const char16_t* tables[] = {u"a", u"b", u"c", u"d", u"e"};
  std::u16string answers;
  // Each statement contributes a bar and then the tables it answers for. The IF gives "|abc" from
  // its three branches, the loops give "|d" and "|e", and SET, RETURN and LEAVE give a bare bar
  // each. The name in an EMIT serves as the table name.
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
    // The writer's scope closes before the stream is rewound, so nothing it does at its end can
    // fall into the reading.
    TqvSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
  }
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  TqvSqlNodePtr copy = reader.ReadNode(nullptr);
  // A node must read back exactly the bytes it wrote. In a larger tree, one field too few or too
  // many would shift all nodes stored behind it.
  EXPECT_EQ(stream.Position(), stream.Size());
  return copy;
}

TEST_F(PSMFlowTest, StatementsRoundTripCopyAndCompare)
{
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>());
  // The indexes used below follow from this text: 0 DECLARE, 1 to 3 SET, 4 and 5 IF, 6 WHILE, 7
  // REPEAT, 8 RETURN.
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
    // Compares statements of one class with each other, such as the three SET statements, so an
    // IsEqual that looked at the class alone would fail.
    for (int32_t j = 0; j < batch->GetStatementCount(); ++j)
      if (j != i && batch->GetStatement(j)->ClassName() == statement.ClassName())
        EXPECT_FALSE(batch->GetStatement(j)->IsEqual(statement)) << j;
  }
  auto* set = static_cast<TqvSqlSETStatement*>(batch->GetStatement(2));
  auto setCopy = RoundTrip(*set);
  EXPECT_TRUE(static_cast<TqvSqlSETStatement&>(*setCopy).IsColumnTarget());
  EXPECT_EQ(static_cast<TqvSqlSETStatement&>(*setCopy).GetQualifier(), u"t");
  EXPECT_EQ(set->ToString(), u"SET t.c NULL");
  // The loop above skips pairs of different classes, so this pair is compared on its own.
  EXPECT_FALSE(batch->GetStatement(6)->IsEqual(*batch->GetStatement(7))) << "WHILE is no REPEAT";
  // The texts are compared to the letter, doubled blanks included.
  EXPECT_EQ(batch->GetStatement(5)->ToString(), u"IF  a < 1 THEN  y;  END IF");
  EXPECT_EQ(batch->GetStatement(6)->ToString(), u"WHILE  a < 3 DO SET a a +  1;  END WHILE");
  EXPECT_EQ(batch->GetStatement(7)->ToString(), u" REPEAT z;  UNTIL  a > 1 END REPEAT");
  EXPECT_EQ(batch->GetStatement(8)->ToString(), u" RETURN  a -  1");
  EXPECT_TRUE(static_cast<TqvSqlRETURN&>(*batch->GetStatement(8)).ReturnsValue());
}

// Writes the envelope of a DECLARE node; the test writes its data.
void DeclareEnvelope(TqvSqlPSMWriter& aWriter)
{
  // The bytes are written by hand so that the test pins the stored layout itself and would notice
  // if the reading and writing code changed together.
  aWriter.WriteByte(qvSqlNodeMarker);
  aWriter.WriteInt32(1);
  aWriter.WriteShortString("TqvSqlDECLAREStatement");
}

// Writes the fields that the three stored forms share for one declaration. The cursor query is
// left to the caller, since the forms place it differently or lack it.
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
  // The kind has to agree with the node that follows: a literal is announced only when one is
  // written.
  aWriter.WriteInt32(aDefault ? qvDefaultLiteral : qvDefaultNone);
  aWriter.WriteOptionalNode(aDefault);
}

TEST_F(PSMFlowTest, DeclareReadsItsThreeStoredForms)
{
  TqvSqlOwned<TqvSqlSELECT> query(platform::Create<TqvSqlSELECT>(nullptr));
  query->Columns = {u"k"};
  TqvSqlOwned<TqvSqlIntegerLiteral> five(platform::Create<TqvSqlIntegerLiteral>(nullptr));
  five->SetValue(5);
  // Rewinds, reads one DECLARE and checks that nothing is left over in the stream.
  auto read = [](platform::TMemoryStream& aStream) {
    aStream.SetPosition(0);
    TqvSqlPSMReader reader(aStream);
    TqvSqlOwned<TqvSqlDECLAREStatement> node = reader.ReadNodeAs<TqvSqlDECLAREStatement>(nullptr);
    EXPECT_EQ(aStream.Position(), aStream.Size());
    return node;
  };
  // Gives name:cursor, name:default or the bare name for each declaration, then "+query" if the
  // statement itself holds a cursor query.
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
    // The oldest form starts with the count, which is not negative, so a negative number here can
    // mark a newer form. The count then follows it.
    writer.WriteInt32(-3);
    writer.WriteInt32(2);
    OldDeclaration(writer, u"v", five.get());
    // In this form an empty slot is written for a variable that is no cursor, so that the next
    // declaration starts at the right place.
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
    // Read as a count of 2, not as a mark, because it is not negative.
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
      // Without this, a stream that was wrongly accepted would pass unnoticed.
      ADD_FAILURE() << mark;
    } catch (const EqvSqlPSMException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleStream) << mark;
    }
  }
}

}  // namespace
}  // namespace qvsqlPSMFlow_test
}  // namespace quill::sqltest
