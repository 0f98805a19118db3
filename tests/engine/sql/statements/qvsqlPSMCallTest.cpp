// Stored routines run: CALL with its arguments and write-backs, the
// data-access rule, loading and reloading, functions in their three uses,
// and the procedural cursors. Routines are stored through their CREATE
// statements into the fake database's dictionary and read back from it;
// bodies are fake assignments and fake statements.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/ddl/qvsqlProxiesVariantList.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlPSMCall_test {
namespace {

using platform::Variant;
using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;
using TBody = std::function<void(TqvSqlStatementBlock&)>;

// A NULL becomes the visible text "<null>", so an expectation on text tells a NULL apart from an
// empty string, and tables of expected results can hold plain string literals. A string value that
// itself reads "<null>" would look the same.
std::u16string Text(const Variant& aValue)
{
  return aValue.IsNull() ? u"<null>" : aValue.AsString();
}

// Reads one slot of an argument list after a routine has run. An OUT value is written back into
// the list the caller passed in, so slot 0 holds the result of a routine whose first parameter is
// OUT.
Variant ArgumentOf(const IqvVariantList& aList, int32_t aIndex = 0)
{
  Variant value;
  aList.GetValue(aIndex, value);
  return value;
}

// Body statements.
void Set(TqvSqlStatementBlock& aBlock, std::u16string aTarget, std::u16string aSource, int64_t aAdd)
{
  // The node computes target := source + aAdd when the block runs. With a = 5, Set(b, u"o", u"a",
  // 1) leaves 6 in o; a NULL source leaves NULL in the target.
  auto& node = AddStatement<TFakeAssign>(aBlock);
  node.Target = std::move(aTarget);
  node.Source = std::move(aSource);
  node.Add = aAdd;
}
void Return(TqvSqlStatementBlock& aBlock, std::u16string aSource, int64_t aAdd)
{
  // The function's value becomes source + aAdd: with a = 4, Return(b, u"a", 1) gives 5. Running it
  // also counts in TFakeAssign::Runs, which the expected run counts of NullCallClauseAndResult
  // include.
  auto& node = AddStatement<TFakeReturnValue>(aBlock);
  node.Source = std::move(aSource);
  node.Add = aAdd;
}
void Plain(TqvSqlStatementBlock& aBlock, std::u16string aName, TqvErrorCode aCode = 0)
{
  // A statement that touches no variable and answers aCode. A non-zero code is how the tests make
  // a body fail, or give it a result code of its own.
  auto& node = AddStatement<TFakeStatement>(aBlock);
  node.Name = std::move(aName);
  node.ResultCode = aCode;
}

// An aggregate filled by position, so the order Name, Mode, Type matters. {u"a"} alone is an IN
// parameter of type INT32; naming a type means naming the mode too, as in {u"x", qvParamIn,
// qvtByte}.
struct TParam {
  std::u16string Name;
  uint8_t Mode = qvParamIn;
  TqvFieldType Type = qvtInt32;
};

// Base of the fake-tree tests. CreateProcedure and CreateFunction store routines in the fake
// database, Call builds a statement that looks them up there, Run or Failure executes it in the
// shared Context, and Var reads what came back. A routine must be stored before the call that uses
// it runs, and variables must be declared before they serve as arguments.
class SqlCallTest : public SqlTreeTest {
 protected:
  SqlCallTest()
  {
    // The fake nodes write to a log reached through a global setting, so the address of this
    // fixture's member is registered here and must be taken back in the destructor, before Log is
    // gone.
    SetFakeNodeLog(&Log);
    Batch->SetDatabase(&Database);
    // The counter is static and keeps its value from one test to the next, so it starts again at
    // zero here.
    TFakeAssign::Runs = 0;
  }
  // The calls hang below the base fixture's Statement and may hold loaded routines, so they are
  // freed first, while the log and the rest of the fixture still exist. Only then is the log
  // pointer withdrawn.
  ~SqlCallTest() override
  {
    fCalls.clear();
    SetFakeNodeLog(nullptr);
  }

  // A template because procedures and functions take parameters through the same AddParam call.
  // Parameters are added in list order, and that order is the one the arguments of a call are
  // matched against.
  template <class T>
  static void AddParams(T& aRoutine, const std::vector<TParam>& aParams)
  {
    for (const auto& param : aParams)
      aRoutine.AddParam(param.Name, param.Mode, nullptr, qvDefaultNone, param.Type, 0, 0, u"", 0, u"", 0);
  }
  // The block is made with aParent as its parent and filled at once by aBody, so a lambda that
  // captures locals by reference is done with them when this returns. The raw pointer is meant to
  // go straight to SetBlock of that same parent.
  static TqvSqlStatementBlock* Block(TqvSqlNode* aParent, const TBody& aBody)
  {
    auto* block = platform::Create<TqvSqlStatementBlock>(aParent);
    aBody(*block);
    return block;
  }

  // CREATE PROCEDURE through the fake database.
  void CreateProcedure(std::u16string aName, const std::vector<TParam>& aParams, const TBody& aBody,
                       uint8_t aAccess = qvContainsSql)
  {
    // Executing the CREATE node stores the routine in the dictionary, and the node itself is freed
    // on return. A later CALL therefore runs a copy read back from the stored form, never this
    // tree.
    TqvSqlOwned<TqvSqlCREATEPROC> procedure(platform::Create<TqvSqlCREATEPROC>(nullptr));
    procedure->SetProcName(aName);
    AddParams(*procedure, aParams);
    procedure->SetBlock(Block(procedure.get(), aBody));
    procedure->SetDataAccess(aAccess);
    // NO SQL is reserved for CLR routines, so the flag goes along with that level; the lower bound
    // of the data-access tests depends on it.
    procedure->SetClr(aAccess == qvNoSql);
    procedure->SetDatabase(&Database);
    TqvSqlExecResult result;
    // ASSERT_EQ returns from this helper only, not from the test that called it, and it needs a
    // function returning void. A failed CREATE is reported here, and the test then goes on without
    // the routine.
    ASSERT_EQ(procedure->Execute(Context, result), 0);
  }
  // A function built in code (not stored).
  TqvSqlOwned<TqvSqlCREATEFUNC> Function(std::u16string aName, const std::vector<TParam>& aParams,
                                         const TBody& aBody, uint8_t aNullCall = 0,
                                         uint8_t aAccess = qvContainsSql)
  {
    // The node is returned without being executed, so nothing reaches the dictionary. Tests use it
    // to call Evaluate, ExecuteTableFunction or ExecuteAsStatement directly. The declared return
    // type is INT64, whatever the parameters are.
    TqvSqlOwned<TqvSqlCREATEFUNC> function(platform::Create<TqvSqlCREATEFUNC>(nullptr));
    function->SetName(aName);
    AddParams(*function, aParams);
    function->SetReturnType(qvtInt64, 0, 0, u"", 0, u"", 0);
    // An empty aBody (nullptr passed for the std::function) leaves the function without a block,
    // which is the case the tests for a missing body and for a bare return expression need.
    if (aBody)
      function->SetBlock(Block(function.get(), aBody));
    function->SetNullCall(aNullCall);
    function->SetDataAccess(aAccess);
    function->SetClr(aAccess == qvNoSql);
    function->SetDatabase(&Database);
    return function;
  }
  void CreateFunction(std::u16string aName, const std::vector<TParam>& aParams, const TBody& aBody,
                      uint8_t aAccess = qvContainsSql)
  {
    // Builds the same node as Function, with the NULL-call setting left at 0, and then executes it
    // so that the function is stored under its name.
    TqvSqlOwned<TqvSqlCREATEFUNC> function = Function(aName, aParams, aBody, 0, aAccess);
    TqvSqlExecResult result;
    ASSERT_EQ(function->Execute(Context, result), 0);
  }

  // CALL aName(args), or the function form, under the fake statement whose
  // tables resolve column names.
  TqvSqlExecStatement& Call(std::u16string aName, const std::vector<TFactorMaker>& aArgs,
                            bool aFunctionForm = false, TqvSqlNode* aParent = nullptr)
  {
    // Without aParent the call hangs below the fixture's Statement, whose ColumnTables resolve
    // column names in the arguments. With aParent it belongs to another tree, such as a routine's
    // block.
    auto* call = platform::Create<TqvSqlExecStatement>(aParent ? aParent : Statement);
    call->SetRoutineName(aName);
    call->SetFunctionForm(aFunctionForm);
    for (const auto& argument : aArgs)
      call->AddArgument(Expr(call, argument));
    // Only a call without a parent of its own is kept in fCalls. For the others the test must add
    // the call to its tree, as the data-access test does with AddStatement. Growth of fCalls moves
    // the owners, not the nodes, so the returned reference stays valid until the fixture ends.
    if (!aParent)
      fCalls.emplace_back(call);
    // Set once more because the call and its arguments did not exist when the constructor set the
    // database on the batch. A call under a foreign parent needs SetDatabase on that tree's root
    // as well.
    Batch->SetDatabase(&Database);
    return *call;
  }
  TqvErrorCode Run(TqvSqlExecStatement& aCall)
  {
    TqvSqlExecResult result;
    return aCall.Execute(Context, result);
  }
  std::u16string Failure(TqvSqlExecStatement& aCall)
  {
    // The code that Run returns is dropped here: only the text of a thrown engine exception
    // counts. A call that answers a non-zero code has to be checked with Run.
    return MessageOf<EqvBaseException>([&] { Run(aCall); });
  }

  // Declares INT32 variables in the fixture's context with these values.
  void Variables(const std::vector<std::pair<std::u16string, Variant>>& aValues)
  {
    // The declarations carry raw pointers to the definitions, so fDefinitions owns those for the
    // life of the fixture. It holds unique_ptrs, hence a growing vector does not move the
    // definitions. Declaring all names comes before setting values, since a value can only go to a
    // declared variable.
    std::vector<TqvSqlVariableDeclaration> declarations;
    for (const auto& [name, value] : aValues) {
      fDefinitions.push_back(std::make_unique<TqvSqlParmDef>(name, nullptr, qvDefaultNone, qvParamIn, qvtInt32, 0,
                                                             0, u"", 0, u"", 0));
      declarations.push_back({name, fDefinitions.back().get()});
    }
    Context.DeclareVariables(declarations);
    for (const auto& [name, value] : aValues)
      Context.SetValue(name, value, nullptr);
  }
  std::u16string Var(std::u16string_view aName)
  {
    Variant value;
    Context.GetValue(aName, value);
    return Text(value);
  }
  // In an expression a variable looks like a column without a table name. What the name means is
  // settled when it is resolved, so V and an unqualified Column build the same factor.
  static TFactorMaker V(std::u16string aName) { return Column(u"", std::move(aName)); }

  TCallLog Log;
  std::vector<std::unique_ptr<TqvSqlParmDef>> fDefinitions;
  std::vector<TqvSqlOwned<TqvSqlExecStatement>> fCalls;
};

// p(IN a, OUT o, INOUT io, OUT seen): seen := o (as it entered), o := a + 1,
// io := io + 100.
class SqlProcedureCallTest : public SqlCallTest {
 protected:
  SqlProcedureCallTest()
  {
    CreateProcedure(u"p",
                    {{u"a"}, {u"o", qvParamOut}, {u"io", qvParamInOut}, {u"seen", qvParamOut}},
                    [](TqvSqlStatementBlock& b) {
                      // This must come first: it records what o held on entry. After the next
                      // statement o is a + 1, and seen would show that instead of the NULL the
                      // tests look for.
                      Set(b, u"seen", u"o", 0);
                      Set(b, u"o", u"a", 1);
                      Set(b, u"io", u"io", 100);
                    });
    // The starting values differ from the results, so each write-back shows: 77 must not reach the
    // procedure through o, 3 must reach it through io, and 9 in s must be replaced even when the
    // value written is NULL.
    Variables({{u"o", Variant(77)}, {u"io", Variant(3)}, {u"s", Variant(9)}});
  }
};

// OUT enters as NULL and holds the result after; INOUT enters with its
// value; the caller's own variable names do not reach the procedure.
TEST_F(SqlProcedureCallTest, OutAndInOutArgumentsTravelBothWays)
{
  // With a = 5, o becomes 5 + 1 = 6 and io becomes 3 + 100 = 103. The parameter o enters as NULL
  // although the variable holds 77, so seen is NULL and s changes from 9 to NULL.
  TqvSqlExecStatement& call = Call(u"p", {Int(5), V(u"o"), V(u"io"), V(u"s")});
  EXPECT_EQ(Run(call), 0);
  EXPECT_EQ(Var(u"o"), u"6");
  EXPECT_EQ(Var(u"io"), u"103");
  EXPECT_EQ(Var(u"s"), u"<null>");
  EXPECT_EQ(call.ToString(), u"CALL p(5, o, io, s)");
}

// An OUT argument naming a column writes into the current row of its
// table; a literal cannot be written back.
TEST_F(SqlProcedureCallTest, OutIntoAColumnAndALiteralForOut)
{
  Database.AddTable(u"t").Column(u"c", qvtInt32).Column(u"d", qvtInt32).Row({Variant(1), Variant(2)});
  // ColumnTables takes a bare pointer, so the proxy has to live as long as calls run that resolve
  // column names through it. First puts it on the row whose buffer the write-back changes.
  std::unique_ptr<IqvSqlTableProxy> proxy = Database.OpenTable(nullptr, u"", true, 1, u"t");
  auto& table = static_cast<TFakeTableProxy&>(*proxy);
  Statement->ColumnTables.push_back(proxy.get());
  ASSERT_TRUE(table.First());
  // The row starts as c = 1, d = 2. With a = 41 the OUT value 42 goes to c, and d receives seen,
  // which is the 1 that c held on entry. io goes from 3 to 103.
  EXPECT_EQ(Run(Call(u"p", {Int(41), Column(u"t", u"c"), V(u"io"), Column(u"", u"d")})), 0);
  // Only a variable enters an OUT parameter as NULL: a column passes its
  // value.
  EXPECT_EQ(Text(table.Buffer()[0]), u"42");
  EXPECT_EQ(Text(table.Buffer()[1]), u"1");

  // The literal 7 stands in the second place, ahead of io and s, and fails when its value is to be
  // written back. The body has by then computed 103 + 100 = 203 for io, which must not arrive.
  std::u16string message = Failure(Call(u"p", {Int(5), Int(7), V(u"io"), V(u"s")}));
  EXPECT_EQ(message, u"Unknown column 7");
  // Nothing is written back after the failing argument's turn.
  EXPECT_EQ(Var(u"io"), u"103");
}

TEST_F(SqlProcedureCallTest, ArgumentCountMismatchNamesBothCountsAndThePosition)
{
  CreateProcedure(u"one", {{u"a"}}, [](TqvSqlStatementBlock& b) { Plain(b, u"x"); });
  // One parameter against two arguments. The token given as the routine name supplies the position
  // at the end of the message; the second call has no token, so its message ends with the blank
  // after the counts.
  TqvSqlExecStatement& call = Call(u"one", {Int(1), Int(2)});
  std::vector<const TqvSqlToken*> tokens = Tokens(u"CALL one(1, 2)");
  call.SetRoutineNameToken(tokens[1]);
  EXPECT_EQ(Failure(call), u"Argument count mismatch between declaration (stored procedure: 1) and use (call "
                           u"statement:2) " +
                               TokenPositionText(tokens[1]));
  EXPECT_EQ(Failure(Call(u"p", {Int(1)})),
            u"Argument count mismatch between declaration (stored procedure: 4) and use (call statement:1) ");
}

TEST_F(SqlProcedureCallTest, LookupMessages)
{
  // Only f and the fixture's p are stored. The CALL form tells a function apart from a name that
  // does not exist, while the function form finds UPPER without it being stored here and refuses
  // it with the same message as the procedure p.
  CreateFunction(u"f", {}, [](TqvSqlStatementBlock& b) { Return(b, u"", 1); });
  struct TCase {
    const char16_t* Name;
    bool FunctionForm;
    const char16_t* Message;
  } cases[] = {
      {u"f", false, u"Only proper stored procedures may be invoked using the CALL construct"},
      {u"nix", false, u"A stored procedure with the name nix does not exist"},
      {u"nix", true, u"Unknown function:\"nix\""},
      {u"UPPER", true, u"Only functions returning cursors may be called this way"},
      {u"p", true, u"Only functions returning cursors may be called this way"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Failure(Call(c.Name, {}, c.FunctionForm)), c.Message) << platform::Utf16ToUtf8(c.Name);
}

// The formal type decides what passes: ranges for the small integers, type
// families for the rest, the identical type always, NULL everywhere.
TEST(SqlCallArgumentTypes, FormalAgainstActualTable)
{
  // The number rows sit on both sides of a bound: BYTE takes 0 and 255 but not -1 or 256, INT8
  // takes -128 and 127 but not -129 or 128. The check looks at the value, not just the type, so
  // INT64 fits INT32 up to 2147483647. Type families are not symmetric: DOUBLE takes INT8 but not
  // BYTE, and BLOB takes a byte array while a byte array refuses a memo.
  struct TCase {
    TqvFieldType Formal;
    TqvFieldType Actual;
    Variant Value;
    bool Passes;
  } cases[] = {
      {qvtByte, qvtInt32, Variant(0), true},
      {qvtByte, qvtInt32, Variant(255), true},
      {qvtByte, qvtInt32, Variant(256), false},
      {qvtByte, qvtInt32, Variant(-1), false},
      {qvtByte, qvtInt32, Variant(300), false},
      {qvtWord16, qvtInt32, Variant(65535), true},
      {qvtWord16, qvtInt32, Variant(65536), false},
      {qvtWord32, qvtInt64, Variant(int64_t{4294967295}), true},
      {qvtWord32, qvtInt64, Variant(int64_t{4294967296}), false},
      {qvtAutoInc, qvtInt32, Variant(-1), false},
      {qvtRecRev, qvtInt64, Variant(int64_t{4294967295}), true},
      {qvtInt8, qvtInt32, Variant(-128), true},
      {qvtInt8, qvtInt32, Variant(127), true},
      {qvtInt8, qvtInt32, Variant(128), false},
      {qvtInt8, qvtInt32, Variant(-129), false},
      {qvtInt16, qvtInt32, Variant(-32768), true},
      {qvtInt16, qvtInt32, Variant(32768), false},
      {qvtInt32, qvtInt64, Variant(int64_t{2147483647}), true},
      {qvtInt32, qvtInt64, Variant(int64_t{-2147483648}), true},
      {qvtInt32, qvtInt64, Variant(int64_t{2147483648}), false},
      {qvtInt32, qvtInt64, Variant(int64_t{-2147483649}), false},
      {qvtInt32, qvtWideString, Variant(u"abc"), false},
      {qvtInt64, qvtByte, Variant(1), true},
      {qvtInt64, qvtInt32, Variant(1), true},
      {qvtInt64, qvtDouble, Variant(3.5), false},
      {qvtDouble, qvtInt8, Variant(1), true},
      {qvtDouble, qvtByte, Variant(1), false},
      {qvtCurrency, qvtFmtBCD, Variant(1), true},
      {qvtBCD, qvtWideString, Variant(u"1"), false},
      {qvtBlob, qvtByteArray, Variant(1), true},
      {qvtByteArray, qvtBlobMemo, Variant(1), false},
      {qvtWideString, qvtChar, Variant(u"x"), true},
      {qvtBlobWideMemo, qvtNullString, Variant(u"x"), true},
      {qvtChar, qvtInt32, Variant(1), false},
      {qvtBoolean, qvtInt32, Variant(1), false},
      {qvtDate, qvtDateTime, Variant(1.0), false},
      {qvtGuid, qvtWideString, Variant(u"x"), false},
      {qvtGuid, qvtGuid, Variant(u"x"), true},
      {qvtInterval, qvtInterval, Variant(1), true},
      // A NULL fits any type.
      {qvtByte, qvtInt32, Variant::Null(), true},
      {qvtBoolean, qvtWideString, Variant::Null(), true},
  };
  // An empty message stands for "passes", so the result can be compared with the flag directly.
  // Only EqvInternalSQLException is caught; any other exception fails the test. The text " at x"
  // has to appear between "argument" and the expression, which fixes where the caller's position
  // goes.
  for (const auto& c : cases) {
    std::u16string message;
    try {
      TqvSqlExecStatement::CheckArgumentType(c.Formal, c.Actual, c.Value, u"e", u" at x");
    } catch (const EqvInternalSQLException& e) {
      message = e.Message();
    }
    EXPECT_EQ(message.empty(), c.Passes) << int(c.Formal) << " <- " << int(c.Actual) << " "
                                         << platform::Utf16ToUtf8(Text(c.Value));
    if (!c.Passes)
      EXPECT_EQ(message, u"Type mismatch between formal and actual argument at x (expression: \"e\")");
  }
}

TEST_F(SqlCallTest, ATypeMismatchOfACallNamesTheExpression)
{
  // The actual type is that of the literal, not BYTE, so the value decides: 300 is above 255 and
  // refused, 255 passes. No token was set on the call, hence the message carries no position.
  CreateProcedure(u"b", {{u"x", qvParamIn, qvtByte}}, [](TqvSqlStatementBlock& b) { Plain(b, u"x"); });
  EXPECT_EQ(Failure(Call(u"b", {Int(300)})), u"Type mismatch between formal and actual argument (expression: \"300\")");
  EXPECT_EQ(Run(Call(u"b", {Int(255)})), 0);
}

// A routine may be called when its data access is not above the caller's:
// the nearest enclosing routine's, MODIFIES SQL DATA at the top level.
TEST_F(SqlCallTest, DataAccessRuleForEveryCallerAndCallee)
{
  // Indexed by the data-access constant, so the four levels must be the consecutive values 0 to 3,
  // from qvNoSql to qvModifiesSqlData. Level n has the procedure "an" and the function "anf".
  const char16_t* names[] = {u"a0", u"a1", u"a2", u"a3"};
  for (uint8_t callee = qvNoSql; callee <= qvModifiesSqlData; ++callee) {
    CreateProcedure(names[callee], {}, [](TqvSqlStatementBlock& b) { Plain(b, u"x"); }, callee);
    CreateFunction(std::u16string(names[callee]) + u"f", {}, [](TqvSqlStatementBlock& b) { Return(b, u"", 0); },
                   callee);
  }
  const std::u16string refused =
      u"You only call procedures and functions with SQL Data access lower or equal to that of the calling scope";
  for (uint8_t callee = qvNoSql; callee <= qvModifiesSqlData; ++callee) {
    // At the top level anything may be called.
    EXPECT_EQ(Run(Call(names[callee], {})), 0);
    for (uint8_t caller = qvNoSql; caller <= qvModifiesSqlData; ++caller) {
      for (bool function : {false, true}) {
        // The outer procedure is never executed. It only gives the call an enclosing routine with
        // a known level, and the call is then run directly, so a refusal can come from the rule
        // alone.
        TqvSqlOwned<TqvSqlCREATEPROC> outer(platform::Create<TqvSqlCREATEPROC>(nullptr));
        outer->SetDataAccess(caller);
        auto* block = platform::Create<TqvSqlStatementBlock>(outer.get());
        outer->SetBlock(block);
        std::u16string name = std::u16string(names[callee]) + (function ? u"f" : u"");
        // The call gets the block as its parent and is therefore not kept in fCalls; AddStatement
        // places it in the outer tree, which is freed with outer. That tree is separate from the
        // batch and needs its own SetDatabase before the call runs.
        TqvSqlExecStatement& call = Call(name, {}, function, block);
        block->AddStatement(&call);
        outer->SetDatabase(&Database);
        EXPECT_EQ(call.GetCallerDataAccess(), caller);
        std::u16string message;
        try {
          Run(call);
        } catch (const EqvBaseException& e) {
          message = e.Message();
        }
        // No exception leaves the message empty. Callee 1 under caller 2 runs, since 1 <= 2;
        // callee 2 under caller 1 is refused; equal levels run.
        EXPECT_EQ(message, callee <= caller ? u"" : refused)
            << int(caller) << " calls " << int(callee) << (function ? " function" : " procedure");
      }
    }
  }
}

TEST_F(SqlCallTest, ALoadedProcedureIsKeptUntilUnbindAndSeenAnewAfter)
{
  Variables({{u"r", Variant::Null()}});
  CreateProcedure(u"q", {{u"r", qvParamOut}}, [](TqvSqlStatementBlock& b) { Set(b, u"r", u"", 1); });
  TqvSqlExecStatement& call = Call(u"q", {V(u"r")});
  Run(call);
  // The loaded copy hangs below the call and is reused by the next run, which the unchanged
  // pointer shows. The pointer must not be used after Unbind, when the call lets go of the copy.
  TqvSqlCREATEPROC* loaded = call.GetLoadedProcedure();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->GetParent(), &call);
  Run(call);
  EXPECT_EQ(call.GetLoadedProcedure(), loaded);
  EXPECT_EQ(Var(u"r"), u"1");

  // Dropped and created again: the kept one still runs until Unbind.
  Database.Dictionary().Resolvers().StoredProcs()->DeleteProcedure(&Database, u"q");
  // The new body answers 2 where the old one answered 1, so the value of r tells which copy ran.
  // The call does not look at the dictionary again while it holds a loaded procedure; after Unbind
  // the next run loads the new one.
  CreateProcedure(u"q", {{u"r", qvParamOut}}, [](TqvSqlStatementBlock& b) { Set(b, u"r", u"", 2); });
  Run(call);
  EXPECT_EQ(Var(u"r"), u"1");
  call.Unbind();
  EXPECT_EQ(call.GetLoadedProcedure(), nullptr);
  Run(call);
  EXPECT_EQ(Var(u"r"), u"2");
}

// CALL has a stored form, so a procedure that calls another is stored and
// loads back, and its inner CALL runs.
TEST_F(SqlCallTest, AStoredProcedureHoldingACallLoadsBack)
{
  CreateProcedure(u"inner", {{u"x", qvParamInOut}}, [](TqvSqlStatementBlock& b) { Set(b, u"x", u"x", 10); });
  // The inner CALL is built inside the body and stored with it. A run passes v = 1 to y, y on to
  // x, and x becomes 1 + 10 = 11; the value then travels back through both INOUT parameters to v.
  CreateProcedure(u"outer", {{u"y", qvParamInOut}}, [](TqvSqlStatementBlock& b) {
    auto& call = AddStatement<TqvSqlExecStatement>(b);
    call.SetRoutineName(u"inner");
    call.AddArgument(Expr(&call, V(u"y")));
  });
  Variables({{u"v", Variant(1)}});
  EXPECT_EQ(Run(Call(u"outer", {V(u"v")})), 0);
  EXPECT_EQ(Var(u"v"), u"11");

  // Not run, only stored and read back, so two arguments for a routine with one parameter do no
  // harm. The text form prints CALL for the function form too, which is why the flag has to be
  // checked on its own.
  TqvSqlExecStatement& stored = Call(u"inner", {Int(3), V(u"v")}, true);
  stored.SetQualifier(u"db");
  TqvSqlNodePtr copy = RoundTrip(stored, Statement);
  EXPECT_EQ(copy->ToString(), u"CALL db.inner(3, v)");
  EXPECT_TRUE(static_cast<TqvSqlExecStatement&>(*copy).GetFunctionForm());
  EXPECT_TRUE(copy->Is<TqvSqlExecStatement>());
}

// --- Functions ---------------------------------------------------------------

class SqlFunctionCallTest : public SqlCallTest {
 protected:
  // Goes straight to the function and passes the arguments as a typed list, so no call statement,
  // lookup or argument check takes part. Each argument is marked INT32, also when its value is
  // NULL.
  Variant Evaluate(TqvSqlCREATEFUNC& aFunction, const std::vector<Variant>& aArguments)
  {
    platform::TIntfPtr<IqvTypedVariantList> list = CreateTypedVariantList(static_cast<int32_t>(aArguments.size()));
    for (size_t i = 0; i < aArguments.size(); ++i)
      list->SetTyped(static_cast<int32_t>(i), aArguments[i], qvtInt32, 0, nullptr);
    Variant result;
    aFunction.Evaluate(*list, nullptr, Context, result);
    return result;
  }
};

// RETURNS NULL ON NULL INPUT skips the body for a NULL argument; otherwise
// the body runs and "$$RESULT$$" is the value, NULL without RETURN.
TEST_F(SqlFunctionCallTest, NullCallClauseAndResult)
{
  // Runs tells a skipped body from one that merely gave NULL: SET and RETURN count one each, so a
  // full run is 2. For a NULL argument, setting 1 gives 0 runs, while 2 and 0 both run the body
  // and reach NULL because NULL + 1 is NULL. Without RETURN a single run is counted and the result
  // stays NULL.
  struct TCase {
    uint8_t NullCall;
    Variant Argument;
    bool WithReturn;
    const char16_t* Result;
    int64_t Runs;
  } cases[] = {
      {1, Variant::Null(), true, u"<null>", 0},
      {1, Variant(4), true, u"5", 2},
      {2, Variant::Null(), true, u"<null>", 2},
      {0, Variant::Null(), true, u"<null>", 2},
      {0, Variant(4), false, u"<null>", 1},
  };
  for (const auto& c : cases) {
    // The counter adds up across cases, so it goes back to zero before each one.
    TFakeAssign::Runs = 0;
    auto function = Function(u"f", {{u"a"}}, [&](TqvSqlStatementBlock& b) {
      Set(b, u"a", u"a", 0);
      if (c.WithReturn)
        Return(b, u"a", 1);
    }, c.NullCall);
    EXPECT_EQ(Text(Evaluate(*function, {c.Argument})), c.Result) << int(c.NullCall);
    EXPECT_EQ(TFakeAssign::Runs, c.Runs) << int(c.NullCall);
  }
}

TEST_F(SqlFunctionCallTest, ABodyCodeRaisesWithItsTextAndNoBodyAnswers12289)
{
  // The failing statement stands before a valid RETURN, so the test also shows that the value 1
  // does not hide the code. Evaluate has no return code to answer with, and therefore raises an
  // exception that carries the code and its standard text.
  auto function = Function(u"f", {}, [](TqvSqlStatementBlock& b) {
    Plain(b, u"x", qvErrRecNotFound);
    Return(b, u"", 1);
  });
  try {
    Evaluate(*function, {});
    ADD_FAILURE() << "no exception";
  } catch (const EqvSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrRecNotFound);
    EXPECT_EQ(e.Message(), EqvBaseException(qvErrRecNotFound).Message());
  }
  // The scope opened for the function's parameters must be gone even though the body ended in an
  // exception; otherwise later names in the same context would resolve in the dead scope.
  EXPECT_FALSE(Context.HasScope());

  auto bodiless = Function(u"g", {}, nullptr);
  // A function without a body can be entered in three ways: for its value, as a table and as a
  // statement. Each must raise the same code instead of answering something empty.
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { Evaluate(*bodiless, {}); },
           [&] { bodiless->ExecuteTableFunction(Context, nullptr); },
           [&] {
             TqvSqlExecResult result;
             bodiless->ExecuteAsStatement(Context, nullptr, result);
           }}) {
    try {
      action();
      ADD_FAILURE() << "no exception";
    } catch (const EqvBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrNotSupported);
    }
  }
}

// The function form runs the function as a statement: its body's code.
TEST_F(SqlFunctionCallTest, AFunctionRunAsAStatementAnswersItsCode)
{
  // Run as a statement, the function hands the code 7 back as its return value, where Evaluate
  // would raise an exception. The value of RETURN is not looked at in this form.
  CreateFunction(u"coded", {{u"a"}}, [](TqvSqlStatementBlock& b) {
    Plain(b, u"x", 7);
    Return(b, u"a", 0);
  });
  CreateFunction(u"fine", {{u"a"}}, [](TqvSqlStatementBlock& b) { Return(b, u"a", 0); });
  EXPECT_EQ(Run(Call(u"coded", {Int(1)}, true)), 7);
  EXPECT_EQ(Run(Call(u"fine", {Int(1)}, true)), 0);
  EXPECT_EQ(Failure(Call(u"fine", {}, true)),
            u"Argument count mismatch between declaration (stored procedure: 1) and use (call statement:0) ");
}

// The table belongs to the function until its user frees it; then the
// function only forgets it, and freeing the function frees nothing twice.
TEST_F(SqlFunctionCallTest, ATableFunctionsProxyIsForgottenWhenItsUserFreesIt)
{
  TFakeTable& rows = Database.AddTable(u"rows").Column(u"n", qvtInt32).Row({Variant(1)});
  // Names the table that the fake database hands out when it is asked to wrap a cursor.
  // OpenProxies on that table then counts the proxies alive, which is how the test sees both a
  // leak and an early free.
  Database.WrapTable = u"rows";
  auto function = Function(u"tf", {{u"a"}}, [](TqvSqlStatementBlock& b) { Set(b, u"a", u"a", 1); });
  platform::TIntfPtr<IqvVariantList> arguments = CreateVariantList(1);
  arguments->SetValue(0, Variant(1));

  IqvSqlTableProxy* table = function->ExecuteTableFunction(Context, arguments.Get());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(function->GetResultTable(), table);
  EXPECT_EQ(rows.OpenProxies, 1);
  // The function still holds a pointer to the table at this point. Deleting the table must clear
  // that pointer, or the function would free the same proxy again in its next call or its
  // destructor.
  delete table;  // the user is done with it
  EXPECT_EQ(function->GetResultTable(), nullptr);
  EXPECT_EQ(rows.OpenProxies, 0);

  // A table its user never freed goes with the next call and with the node.
  function->ExecuteTableFunction(Context, arguments.Get());
  // Two calls without a delete in between leave one open proxy, not two: the second call frees the
  // table of the first before it keeps its own. Freeing the function then takes the last one.
  function->ExecuteTableFunction(Context, arguments.Get());
  EXPECT_EQ(rows.OpenProxies, 1);
  function.reset();
  EXPECT_EQ(rows.OpenProxies, 0);

  auto expression = Function(u"te", {}, nullptr);
  // A scalar return expression is something to run, so the answer differs from that of a function
  // with no body: the call is invalid as a table, not unsupported.
  expression->SetReturnExpression(platform::Create<TqvSqlCondExp>(expression.get()));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { expression->ExecuteTableFunction(Context, nullptr); }),
            u"Invalid function call");
}

// RETURN of a table: hands out a stand-in cursor, which the fake database's
// WrapCursor never looks at.
class TFakeTableReturn : public TFakeStatement, public IqvSqlReturnStatement {
  QV_SQL_NODE(TFakeTableReturn)
 public:
  explicit TFakeTableReturn(TqvSqlNode* aParent) : TFakeStatement(aParent) {}
  bool ReturnsValue() const override { return false; }
  bool ReturnsTable() const override { return true; }
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override
  {
    // Static, so the address stays valid after the call returns. It serves only as a non-null
    // pointer and must never be read as a cursor or freed.
    static int stand_in = 0;
    aResult.Cursor = reinterpret_cast<TqvAbstractCursor*>(&stand_in);
    return 0;
  }
};
QV_IMPLEMENT_SQL_NODE(TFakeTableReturn, TFakeStatement)

// The function form as a table source: the table is made once and kept by
// the statement, which frees it.
TEST_F(SqlFunctionCallTest, ExecuteForTableKeepsItsTable)
{
  // Reading the stored function back has to create a TFakeTableReturn, which works only while its
  // class is registered. The guard is declared first and so destroyed last, after the nodes of the
  // test, and it also unregisters when an ASSERT leaves the test early.
  struct TRegistration {
    TRegistration() { RegisterSqlNodeClass(TFakeTableReturn::ClassInfo); }
    ~TRegistration() { UnregisterSqlNodeClass(TFakeTableReturn::ClassInfo); }
  } registration;
  TFakeTable& rows = Database.AddTable(u"rows").Column(u"n", qvtInt32).Row({Variant(1)});
  Database.WrapTable = u"rows";
  {
    // The inner block frees the node that made the function, so the table below can only come from
    // the copy that the call loads.
    auto function = Function(u"tab", {}, [](TqvSqlStatementBlock& b) { AddStatement<TFakeTableReturn>(b); });
    function->SetReturnsTableFlag(true);
    TqvSqlExecResult result;
    ASSERT_EQ(function->Execute(Context, result), 0);
  }
  // Built by hand rather than through Call, because the test itself must free the statement to see
  // its table go; fCalls would keep it until the fixture ends.
  TqvSqlOwned<TqvSqlExecStatement> call(platform::Create<TqvSqlExecStatement>(Statement));
  call->SetRoutineName(u"tab");
  call->SetFunctionForm(true);
  Batch->SetDatabase(&Database);
  IqvSqlTableProxy* table = call->ExecuteForTable(Context);
  ASSERT_NE(table, nullptr);
  // The second request answers the same pointer and opens no further proxy, so a caller may ask
  // repeatedly but must not delete the table.
  EXPECT_EQ(call->ExecuteForTable(Context), table);
  EXPECT_EQ(rows.OpenProxies, 1);
  call.reset();
  EXPECT_EQ(rows.OpenProxies, 0);
}

// --- Cursors -----------------------------------------------------------------

class SqlCursorTest : public SqlCallTest {
 protected:
  // Both cursors read the same fake table r, which is not made here: a test calls Rows, or adds
  // the table itself, before it opens a cursor. fSelect is kept to read how often the query was
  // opened.
  SqlCursorTest()
  {
    fSelect = platform::Create<TqvSqlSELECT>(nullptr);
    fSelect->ResultTable = u"r";
    fSelect->SetDatabase(&Database);
    fCursor = TqvSqlParmDef::CreateCursor(u"c", fSelect);
    auto* other = platform::Create<TqvSqlSELECT>(nullptr);
    other->ResultTable = u"r";
    other->SetDatabase(&Database);
    fOther = TqvSqlParmDef::CreateCursor(u"c2", other);
    Declare(Context);
  }

  // The cursor definitions are shared by the contexts they are declared in, while a, b and v get
  // fresh definitions on each call. An open cursor is thus visible through fCursor whatever
  // context opened it, and one context must close it before the next can open it.
  void Declare(TqvSqlContext& aContext)
  {
    std::vector<TqvSqlVariableDeclaration> declarations{{u"c", fCursor.get()}, {u"c2", fOther.get()}};
    for (const char16_t* name : {u"a", u"b", u"v"}) {
      fDefinitions.push_back(std::make_unique<TqvSqlParmDef>(name, nullptr, qvDefaultNone, qvParamIn, qvtInt32, 0,
                                                             0, u"", 0, u"", 0));
      declarations.push_back({name, fDefinitions.back().get()});
    }
    aContext.DeclareVariables(declarations);
  }
  // Row i holds x = 10 * i and y = i, so a fetched value names its row: x = 20 is the second row.
  void Rows(int32_t aCount)
  {
    TFakeTable& table = Database.AddTable(u"r").Column(u"x", qvtInt32).Column(u"y", qvtInt32);
    for (int32_t i = 1; i <= aCount; ++i)
      table.Row({Variant(i * 10), Variant(i)});
  }

  // The node hangs below Statement and is owned by fNodes until the fixture ends, so the reference
  // can be kept and the same statement executed more than once.
  template <class T>
  T& Make(std::u16string aCursor)
  {
    T* node = platform::Create<T>(Statement);
    fNodes.emplace_back(node);
    node->SetCursorName(aCursor);
    return *node;
  }
  TqvSqlFetchStatement& Fetch(uint8_t aOrientation, std::vector<std::u16string> aInto = {u"a"},
                              std::optional<TFactorMaker> aPosition = {}, std::u16string aCursor = u"c")
  {
    auto& fetch = Make<TqvSqlFetchStatement>(aCursor);
    fetch.SetOrientation(aOrientation);
    fetch.SetIntoVariables(std::move(aInto));
    // The position expression takes the FETCH as its parent, so it can only be built once that
    // node exists. Without a position the statement is left as it is, which suits the orientations
    // that take none.
    if (aPosition)
      fetch.SetPosition(Expr(&fetch, *aPosition));
    return fetch;
  }
  TqvErrorCode Exec(TqvSqlRootNode& aNode, TqvSqlContext* aContext = nullptr)
  {
    TqvSqlExecResult result;
    return aNode.Execute(aContext ? *aContext : Context, result);
  }
  std::u16string Fails(TqvSqlRootNode& aNode)
  {
    return MessageOf<EqvSqlPSMException>([&] { Exec(aNode); });
  }
  void OpenCursor(std::u16string aName = u"c")
  {
    auto& open = Make<TqvSqlOpenStatement>(aName);
    ASSERT_EQ(Exec(open), 0);
  }

  TqvSqlSELECT* fSelect = nullptr;
  std::unique_ptr<TqvSqlParmDef> fCursor, fOther;
  std::vector<TqvSqlNodePtr> fNodes;
};

// Each step: orientation, position (ABSOLUTE / RELATIVE), the fetch status
// after it and the value of a (unchanged when nothing was copied).
struct TFetchStep {
  // Status 0 means a row was copied, 1 that none was there. Position is a filler 0 for
  // orientations that take no argument.
  uint8_t Orientation;
  int64_t Position;
  int32_t Status;
  const char16_t* A;
};

struct TFetchCase {
  int32_t Rows;  // of r: (10, 1), (20, 2), ...
  std::vector<TFetchStep> Steps;
};

// Run on the fakes and as SQL on the engine.
std::vector<TFetchCase> FetchCases()
{
  // Positions count from 0: over three rows ABSOLUTE 2 gives 30 and ABSOLUTE 3 finds nothing.
  // RELATIVE counts from the current row, so from 30 a step of -2 gives 10, and another -2 leaves
  // the table with status 1 while a keeps 10. RELATIVE 0 reads the current row again. After a
  // miss, FIRST, LAST or ABSOLUTE finds a row again, which is why such a step follows most misses.
  return {
      {0,
       {{qvFetchNext, 0, 1, u"<null>"},
        {qvFetchFirst, 0, 1, u"<null>"},
        {qvFetchLast, 0, 1, u"<null>"},
        {qvFetchPrior, 0, 1, u"<null>"},
        {qvFetchAbsolute, 0, 1, u"<null>"},
        {qvFetchRelative, 1, 1, u"<null>"}}},
      {1,
       {{qvFetchNext, 0, 0, u"10"},
        {qvFetchNext, 0, 1, u"10"},
        {qvFetchFirst, 0, 0, u"10"},
        {qvFetchCurrent, 0, 0, u"10"},
        {qvFetchPrior, 0, 1, u"10"},
        {qvFetchLast, 0, 0, u"10"},
        {qvFetchAbsolute, 1, 1, u"10"},
        {qvFetchAbsolute, 0, 0, u"10"}}},
      {3,
       {{qvFetchNext, 0, 0, u"10"},
        {qvFetchNext, 0, 0, u"20"},
        {qvFetchLast, 0, 0, u"30"},
        {qvFetchPrior, 0, 0, u"20"},
        {qvFetchFirst, 0, 0, u"10"},
        {qvFetchAbsolute, 2, 0, u"30"},
        {qvFetchRelative, -2, 0, u"10"},
        {qvFetchRelative, -2, 1, u"10"},
        {qvFetchAbsolute, 0, 0, u"10"},
        {qvFetchRelative, 2, 0, u"30"},
        {qvFetchRelative, 0, 0, u"30"},
        {qvFetchAbsolute, 3, 1, u"30"},
        {qvFetchRelative, 1, 1, u"30"}}},
  };
}

TEST_F(SqlCursorTest, FetchStatusForEveryOrientationOverZeroOneAndThreeRows)
{
  for (const TFetchCase& c : FetchCases()) {
    SCOPED_TRACE(c.Rows);
    // Table r is made in the first round and only emptied in later ones, so the cursor's query
    // keeps finding the same table with the rows of the current case.
    if (TFakeTable* old = Database.FindTable(u"r"))
      old->Rows.clear();
    else
      Rows(0);
    TFakeTable& table = *Database.FindTable(u"r");
    for (int32_t i = 1; i <= c.Rows; ++i)
      table.Row({Variant(i * 10), Variant(i)});
    // A new context per case starts with status -1, no cursor open, and a NULL in a. OPEN alone
    // already sets the status to 0, before any row is read.
    TqvSqlContext context(nullptr, 45000.5);
    Declare(context);
    EXPECT_EQ(context.FetchStatus, -1);
    EXPECT_EQ(Exec(Make<TqvSqlOpenStatement>(u"c"), &context), 0);
    EXPECT_EQ(context.FetchStatus, 0);
    for (const auto& step : c.Steps) {
      std::optional<TFactorMaker> position;
      if (step.Orientation == qvFetchAbsolute || step.Orientation == qvFetchRelative)
        position = Int(step.Position);
      // The statement answers 0 also when there is no row. Running off either end is not an error:
      // it shows in FetchStatus alone, and a keeps its last value.
      EXPECT_EQ(Exec(Fetch(step.Orientation, {u"a"}, position), &context), 0);
      Variant a;
      context.GetValue(u"a", a);
      EXPECT_EQ(context.FetchStatus, step.Status) << int(step.Orientation) << " " << step.Position;
      EXPECT_EQ(Text(a), step.A) << int(step.Orientation) << " " << step.Position;
    }
    EXPECT_EQ(Exec(Make<TqvSqlCloseStatement>(u"c"), &context), 0);
    EXPECT_EQ(context.FetchStatus, -1);
  }
}

TEST_F(SqlCursorTest, CursorMessages)
{
  Rows(2);
  auto& open = Make<TqvSqlOpenStatement>(u"c");
  open.SetSourceLine(7);
  // v is a declared integer, not a cursor, which sets this message apart from the one for the
  // unknown name nix. Only OPEN adds the source line and the name.
  auto& openPlain = Make<TqvSqlOpenStatement>(u"v");
  openPlain.SetSourceLine(3);
  EXPECT_EQ(Fails(Make<TqvSqlOpenStatement>(u"nix")), u"Cursor nix is not defined");
  EXPECT_EQ(Fails(Fetch(qvFetchNext, {u"a"}, {}, u"nix")), u"Cursor nix is not defined");
  EXPECT_EQ(Fails(Make<TqvSqlCloseStatement>(u"nix")), u"Cursor nix is not defined");
  EXPECT_EQ(Fails(openPlain), u"Cursor variable expected in line 3: v");
  EXPECT_EQ(Fails(Fetch(qvFetchNext, {u"a"}, {}, u"v")), u"Cursor variable expected");
  EXPECT_EQ(Fails(Make<TqvSqlCloseStatement>(u"v")), u"Cursor variable expected");
  EXPECT_EQ(Fails(Fetch(qvFetchNext)), u"Cursor is not open");
  EXPECT_EQ(Fails(Make<TqvSqlCloseStatement>(u"c")), u"Cursor is already closed");

  EXPECT_EQ(Exec(open), 0);
  // The same node is run a second time without a CLOSE. The checks after it need the cursor open,
  // and those before it need it closed, so the order of this test matters.
  EXPECT_EQ(Fails(open), u"Cursor variable expected in line 7: c");
  EXPECT_EQ(Fails(Fetch(qvFetchAbsolute, {u"a"}, Int(-1))), u"FETCH ABSOLUTE requires a positive argument value");
  EXPECT_EQ(Fails(Fetch(qvFetchAbsolute, {u"a"}, Str(u"x"))), u"Integer expression as argument to FETCH ABSOLUTE");
  EXPECT_EQ(Fails(Fetch(qvFetchRelative, {u"a"}, Str(u"x"))), u"Integer expression as argument to FETCH RELATIVE");
  // Three targets against the two columns x and y. The statement is refused, so no target is
  // filled.
  EXPECT_EQ(Fails(Fetch(qvFetchFirst, {u"a", u"b", u"v"})),
            u"Too many fields specified in FETCH (more than source cursor has)");
  // Fewer targets copy the first columns.
  EXPECT_EQ(Exec(Fetch(qvFetchLast, {u"a", u"b"})), 0);
  EXPECT_EQ(Var(u"a") + u"," + Var(u"b"), u"20,2");

  // CLOSE of another cursor leaves no current position for anyone.
  OpenCursor(u"c2");
  EXPECT_EQ(Exec(Make<TqvSqlCloseStatement>(u"c2")), 0);
  // c itself is still open and was placed on its last row above, yet FETCH CURRENT is refused
  // after the CLOSE of c2.
  EXPECT_EQ(Fails(Fetch(qvFetchCurrent)), u"Error in FETCH: Cursor has no current position established");
}

// OPEN c; FETCH NEXT FROM c INTO a; WHILE @@FETCH_STATUS = 0 DO SET b = a;
// FETCH NEXT FROM c INTO a; END WHILE; CLOSE c: every row once, and the
// FETCH past the last row copies nothing.
TEST_F(SqlCursorTest, AFetchStatusLoopReadsEveryRowOnce)
{
  Rows(3);
  TqvSqlOwned<TqvSqlStatementBlock> batch(platform::Create<TqvSqlStatementBlock>(Statement));
  // Used twice: the first FETCH sets the status that the loop condition reads, the one at the end
  // of the body moves on to the next row.
  auto fetch = [](TqvSqlStatementBlock& aBlock) {
    auto& node = AddStatement<TqvSqlFetchStatement>(aBlock);
    node.SetCursorName(u"c");
    node.SetOrientation(qvFetchNext);
    node.SetIntoVariables({u"a"});
  };
  AddStatement<TqvSqlOpenStatement>(*batch).SetCursorName(u"c");
  fetch(*batch);
  auto& loop = AddStatement<TqvSqlWHILE>(*batch);
  auto* condition = platform::Create<TqvSqlCondExp>(&loop);
  TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
  auto* compare = platform::Create<TqvSqlCPSimple>(factor);
  factor->SetPredicate(compare);
  // The status variable enters the condition as an unqualified column name and is resolved like
  // any other name, anew for each round of the loop.
  compare->SetLeft(Expr(compare, Column(u"", u"@@FETCH_STATUS")));
  compare->SetOperator(qvRelOpEqual);
  compare->SetRight(Expr(compare, Int(0)));
  loop.SetCondition(condition);
  auto* body = platform::Create<TqvSqlStatementBlock>(&loop);
  // The copy must stand before the FETCH. The other way round the first row would be skipped and
  // the last one used twice: b would get 20, 30 and 30, since a FETCH without a row leaves a at
  // 30.
  Set(*body, u"b", u"a", 0);
  fetch(*body);
  loop.SetBody(body);
  AddStatement<TqvSqlCloseStatement>(*batch).SetCursorName(u"c");
  Batch->SetDatabase(&Database);

  EXPECT_EQ(Exec(*batch), 0);
  EXPECT_EQ(Log, (TCallLog{u"Assign b 10", u"Assign b 20", u"Assign b 30"}));
  EXPECT_EQ(Var(u"a"), u"30");
  EXPECT_EQ(Context.FetchStatus, -1);
  EXPECT_FALSE(Context.HasScope());
}

// DECLARE c CURSOR FOR ...; OPEN c; FETCH NEXT FROM c INTO r without CLOSE:
// the call's context closes the cursor, so the next call opens it again.
TEST_F(SqlCursorTest, AProcedureThatLeavesItsCursorOpenRunsTwiceInARow)
{
  Rows(2);
  TqvSqlOwned<TqvSqlCREATEPROC> procedure(platform::Create<TqvSqlCREATEPROC>(nullptr));
  procedure->SetProcName(u"leaves_open");
  AddParams(*procedure, {{u"r", qvParamOut}});
  procedure->SetBlock(Block(procedure.get(), [](TqvSqlStatementBlock& b) {
    auto& declare = AddStatement<TqvSqlDECLAREStatement>(b);
    auto* query = platform::Create<TqvSqlSELECT>(&declare);
    query->ResultTable = u"r";
    // The query makes the declared name a cursor. It belongs to the procedure's own tree and not
    // to the fixture's cursors, so what is tested is a cursor local to the call.
    declare.SetCursorQuery(query);
    declare.AddVariables({TqvSqlName::FromText(u"k")}, qvtInt32, 0, 0, 0, u"", 0, u"", nullptr, qvDefaultNone);
    AddStatement<TqvSqlOpenStatement>(b).SetCursorName(u"k");
    auto& fetch = AddStatement<TqvSqlFetchStatement>(b);
    fetch.SetCursorName(u"k");
    fetch.SetOrientation(qvFetchNext);
    fetch.SetIntoVariables({u"r"});
  }));
  procedure->SetDatabase(&Database);
  // The same procedure node runs twice. If the first run left k open, the second OPEN would be
  // refused. Both runs must give 10: the cursor starts at the first row again and does not go on
  // to 20.
  for (int run = 0; run < 2; ++run) {
    platform::TIntfPtr<IqvVariantList> arguments = CreateVariantList(1);
    TqvSqlExecResult result;
    EXPECT_EQ(procedure->ExecuteProcedure(Context, arguments.Get(), result), 0) << run;
    EXPECT_EQ(Text(ArgumentOf(*arguments)), u"10") << run;
  }
}

// The context that opened a cursor closes it when it ends, so a tree that
// leaves its cursor open runs again.
TEST_F(SqlCursorTest, ACursorLeftOpenIsClosedWhenItsContextEnds)
{
  Rows(1);
  // Both statements are made outside the loop, so the second round reuses the nodes with a new
  // context and nothing but the end of the first context can have closed the cursor.
  auto& open = Make<TqvSqlOpenStatement>(u"c");
  auto& fetch = Fetch(qvFetchNext, {u"a"});
  for (int run = 0; run < 2; ++run) {
    TqvSqlContext context(nullptr, 45000.5);
    Declare(context);
    EXPECT_EQ(Exec(open, &context), 0) << run;
    EXPECT_EQ(Exec(fetch, &context), 0);
    EXPECT_EQ(context.FetchStatus, 0);
    EXPECT_NE(fCursor->GetOpenCursorTable(), nullptr);
  }
  EXPECT_EQ(fCursor->GetOpenCursorTable(), nullptr);
  // Two real openings of the query: the second round did not go on with the result of the first.
  EXPECT_EQ(fSelect->OpenCount, 2);
}

TEST_F(SqlCursorTest, StoredAndTextForms)
{
  auto& open = Make<TqvSqlOpenStatement>(u"c");
  // The line number is not part of the text form, so comparing texts would not notice its loss; it
  // is checked separately on a copy that was stored and read back.
  open.SetSourceLine(12);
  auto& close = Make<TqvSqlCloseStatement>(u"c");
  auto& fetch = Fetch(qvFetchRelative, {u"a", u"b"}, Int(-2));
  auto& plain = Fetch(qvFetchCurrent, {u"a"});
  EXPECT_EQ(open.ToString(), u"OPEN c");
  EXPECT_EQ(close.ToString(), u"CLOSE c");
  EXPECT_EQ(fetch.ToString(), u"FETCH RELATIVE -2 FROM c INTO a, b");
  EXPECT_EQ(plain.ToString(), u"FETCH CURRENT FROM c INTO a");
  // The element type is spelled out because the statements have different classes and share only
  // the base pointer type.
  for (TqvSqlNode* node : std::vector<TqvSqlNode*>{&open, &close, &fetch, &plain}) {
    TqvSqlNodePtr copy = RoundTrip(*node, Statement);
    EXPECT_TRUE(copy->IsEqual(*node)) << platform::Utf16ToUtf8(node->ToString());
    EXPECT_EQ(copy->ToString(), node->ToString());
  }
  EXPECT_EQ(static_cast<TqvSqlOpenStatement&>(*RoundTrip(open, Statement)).GetSourceLine(), 12);
  EXPECT_FALSE(fetch.IsEqual(plain));
  TqvSqlNodePtr clone = fetch.Clone(Statement);
  EXPECT_TRUE(clone->IsEqual(fetch));
}

// ---------------------------------------------------------------------------
// The cursor statements as SQL on a started server engine over a temporary
// folder, through the server statement: the cursor reads a real SELECT's
// result.

class SqlCursorEngineTest : public test::SqlQueryTest {};

TEST_F(SqlCursorEngineTest, FetchStatusForEveryOrientationOverZeroOneAndThreeRows)
{
  // Indexed by the orientation constant, so the order of the words must follow the values of the
  // qvFetch constants, starting with CURRENT.
  const char* const orientations[] = {"CURRENT", "NEXT", "PRIOR", "FIRST", "LAST", "ABSOLUTE", "RELATIVE"};
  for (const TFetchCase& c : FetchCases()) {
    SCOPED_TRACE(c.Rows);
    std::u16string setup = u"CREATE TABLE r (x INTEGER, y INTEGER); CREATE TABLE seen (st INTEGER, a INTEGER)";
    for (int32_t i = 1; i <= c.Rows; ++i)
      setup += u"; INSERT INTO r (x, y) VALUES (" + platform::IntToStr(i * 10) + u", " + platform::IntToStr(i) + u")";
    ASSERT_EQ(Exec(setup), u"done");
    // After every statement the fetch status and a go into seen.
    const std::u16string note = u"; INSERT INTO seen (st, a) VALUES (@@FETCH_STATUS, a)";
    // ORDER BY fixes the row order, so the positions in FetchCases mean the same rows as on the
    // fakes. The whole sequence is one batch because the variable a and the cursor c must last
    // from OPEN to CLOSE.
    std::u16string batch = u"DECLARE a INTEGER; DECLARE c CURSOR FOR SELECT x, y FROM r ORDER BY x; OPEN c" + note;
    for (const TFetchStep& step : c.Steps) {
      batch += u"; FETCH " + platform::Utf8ToUtf16(orientations[step.Orientation]);
      if (step.Orientation == qvFetchAbsolute || step.Orientation == qvFetchRelative)
        batch += u" " + platform::IntToStr(step.Position);
      batch += u" FROM c INTO a" + note;
    }
    batch += u"; CLOSE c" + note;
    EXPECT_EQ(Exec(batch), u"done");
    std::vector<std::u16string> seen;
    // The rows are compared in the order they were inserted, one for each statement of the batch,
    // so the position of a difference names the step that went wrong.
    for (const auto& row : Select(u"SELECT st, a FROM seen"))
      seen.push_back(row.at(0) + u" " + row.at(1));
    fQuery->Close();
    // The list starts with the row noted after OPEN: status 0 while a is still NULL. One row
    // follows for each step, then the one after CLOSE with status -1 and the last value of a. With
    // one row in r the list runs "0 <null>", "0 10", "1 10" and so on to "-1 10".
    std::vector<std::u16string> expected{u"0 <null>"};
    std::u16string last = u"<null>";
    for (const TFetchStep& step : c.Steps) {
      expected.push_back(platform::IntToStr(step.Status) + u" " + step.A);
      last = step.A;
    }
    expected.push_back(u"-1 " + last);
    EXPECT_EQ(seen, expected);
    // The next case creates both tables again under the same names, so they have to go first; the
    // query reading seen was closed for that reason.
    ASSERT_EQ(Exec(u"DROP TABLE r; DROP TABLE seen"), u"done");
  }
}

// ---------------------------------------------------------------------------
// Stored routines made by SQL and called by SQL through the server statement
// on a started engine over a temporary folder.

class SqlCallEngineTest : public test::SqlQueryTest {
 protected:
  // The one row of a query.
  std::vector<std::u16string> Row(const std::u16string& aText)
  {
    // The rows are copied out before the query is closed, so later statements find no open result.
    // For a result without rows the answer is an empty vector, which fails the caller's comparison
    // instead of reading a missing row.
    test::Rows rows = Select(aText);
    fQuery->Close();
    EXPECT_EQ(rows.size(), 1u) << platform::Utf16ToUtf8(aText);
    return rows.empty() ? std::vector<std::u16string>{} : rows.front();
  }
  // The engine's message of a refused statement, without the dataset
  // layer's head and the code after it; "done" when it runs.
  std::u16string Refusal(const std::u16string& aText)
  {
    std::u16string message = Exec(aText);
    // The text up to the first line break and the part from the last " [$" on are cut off. The
    // search for the code runs from the end, so the same characters earlier in a message would
    // stay. "done" contains neither mark and passes through unchanged.
    const size_t head = message.find(u"\r\n");
    if (head != std::u16string::npos)
      message = message.substr(head + 2);
    const size_t code = message.rfind(u" [$");
    return code == std::u16string::npos ? message : message.substr(0, code);
  }
};

TEST_F(SqlCallEngineTest, OutAndInOutArgumentsTravelBothWays)
{
  // p(IN a, OUT o, INOUT io, OUT seen): seen := o (as it entered),
  // o := a + 1, io := io + 100.
  ASSERT_EQ(Exec(u"CREATE PROCEDURE p(IN a INTEGER, OUT o INTEGER, INOUT io INTEGER, OUT seen INTEGER) "
                 u"BEGIN SET seen = o; SET o = a + 1; SET io = io + 100; END"),
            u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE r (o INTEGER, io INTEGER, s INTEGER)"), u"done");
  // The names in VALUES are the batch's variables, not the columns of r. The table carries their
  // values out of the batch, where they would otherwise be lost when it ends.
  EXPECT_EQ(Exec(u"DECLARE o, io, s INTEGER; SET o = 77; SET io = 3; SET s = 9; CALL p(5, o, io, s); "
                 u"INSERT INTO r (o, io, s) VALUES (o, io, s)"),
            u"done");
  EXPECT_EQ(Row(u"SELECT o, io, s FROM r"), (std::vector<std::u16string>{u"6", u"103", u"<null>"}));
}

TEST_F(SqlCallEngineTest, LookupMessages)
{
  ASSERT_EQ(Exec(u"CREATE FUNCTION f() RETURNS INTEGER RETURN 1"), u"done");
  EXPECT_EQ(Refusal(u"CALL f()"), u"Only proper stored procedures may be invoked using the CALL construct");
  EXPECT_EQ(Refusal(u"CALL nix()"), u"A stored procedure with the name nix does not exist");
}

// A stored function runs on its caller's database also when it takes no
// arguments: its body finds the functions it calls and the tables it reads.
TEST_F(SqlCallEngineTest, AFunctionWithoutArgumentsRunsOnItsCallersDatabase)
{
  ASSERT_EQ(Exec(u"CREATE TABLE r (x INTEGER); INSERT INTO r (x) VALUES (1), (2), (3)"), u"done");
  ASSERT_EQ(Exec(u"CREATE FUNCTION twice(a INTEGER) RETURNS INTEGER RETURN 2 * a"), u"done");
  // six has no arguments that could bring a database along, yet it must find the stored function
  // twice: 2 * 3 = 6. rows_in_r must reach the table in the same way and counts 3 rows.
  ASSERT_EQ(Exec(u"CREATE FUNCTION six() RETURNS INTEGER RETURN twice(3)"), u"done");
  ASSERT_EQ(Exec(u"CREATE FUNCTION rows_in_r() RETURNS INTEGER READS SQL DATA "
                 u"BEGIN DECLARE n INTEGER; SET n = (SELECT COUNT(*) FROM r); RETURN n; END"),
            u"done");
  // The condition x = 1 keeps the result to the single row that Row expects; it does not limit the
  // count inside the function, which stays 3.
  EXPECT_EQ(Row(u"SELECT six(), rows_in_r() FROM r WHERE x = 1"), (std::vector<std::u16string>{u"6", u"3"}));
  // The same two functions outside a SELECT, in a VALUES list that reads no table: 6 + 3 = 9.
  ASSERT_EQ(Exec(u"CREATE TABLE seen (n INTEGER); INSERT INTO seen (n) VALUES (six() + rows_in_r())"), u"done");
  EXPECT_EQ(Row(u"SELECT n FROM seen"), (std::vector<std::u16string>{u"9"}));
}

// A routine may be called when its data access is not above the caller's:
// the nearest enclosing routine's, MODIFIES SQL DATA at the top level. The
// rule holds for CALL, for a function standing as a statement and for a
// function called inside any expression of a procedure's or function's
// body. (NO SQL is refused for SQL routines when they are made: the fakes'
// trees alone carry it.)
TEST_F(SqlCallEngineTest, DataAccessRuleForEveryCallerAndCallee)
{
  // Indexed by access level. Level 0 cannot be created from SQL, as the next check shows, so the
  // loops below start at 1.
  const char16_t* clauses[] = {u"NO SQL", u"CONTAINS SQL", u"READS SQL DATA", u"MODIFIES SQL DATA"};
  EXPECT_EQ(Refusal(u"CREATE PROCEDURE a0() NO SQL BEGIN DECLARE x INTEGER; END"),
            u"Only CLR routines may specify NO SQL as SQL-data access indication");
  for (int callee = 1; callee < 4; ++callee) {
    const std::u16string n = platform::IntToStr(callee);
    ASSERT_EQ(Exec(u"CREATE PROCEDURE a" + n + u"() " + clauses[callee] + u" BEGIN DECLARE x INTEGER; END"), u"done");
    ASSERT_EQ(Exec(u"CREATE FUNCTION a" + n + u"f() RETURNS INTEGER " + clauses[callee] + u" RETURN 0"), u"done");
  }
  const std::u16string refused =
      u"You only call procedures and functions with SQL Data access lower or equal to that of the calling scope";
  for (int callee = 1; callee < 4; ++callee) {
    const std::u16string n = platform::IntToStr(callee);
    // At the top level anything may be called.
    EXPECT_EQ(Exec(u"CALL a" + n + u"()"), u"done");
    // The function returns 0, and the bodies below rely on it: f + 1 > 0 holds, and v < 2 + f lets
    // the WHILE run once, taking v from 1 to 2, so an allowed call always comes to an end.
    const std::u16string f = u"a" + n + u"f()";
    // The caller's body around the call: a procedure's, then a function's.
    const std::u16string procedureBodies[] = {
        u"CALL a" + n + u"();",
        f + u";",
        u"DECLARE v INTEGER; SET v = " + f + u";",
        u"DECLARE v INTEGER; IF " + f + u" + 1 > 0 THEN SET v = 1; END IF;",
        u"DECLARE v INTEGER; SET v = 1; WHILE v < 2 + " + f + u" DO SET v = v + 1; END WHILE;",
    };
    // The two shapes a function body can take here: a bare RETURN with an expression, and a block
    // whose SET contains the call.
    const std::u16string functionBodies[] = {
        u"RETURN " + f + u" + 1",
        u"BEGIN DECLARE v INTEGER; SET v = " + f + u"; RETURN v; END",
    };
    for (int caller = 1; caller < 4; ++caller) {
      const std::u16string clause = clauses[caller];
      for (const std::u16string& body : procedureBodies) {
        SCOPED_TRACE(testing::Message() << caller << " calls " << callee << ": " << platform::Utf16ToUtf8(body));
        // Creating the caller succeeds also when its level is too low for the callee. The rule is
        // applied when the call runs, so the refusal is expected from the CALL below and not here.
        ASSERT_EQ(Exec(u"CREATE PROCEDURE outer_p() " + clause + u" BEGIN " + body + u" END"), u"done");
        EXPECT_EQ(Refusal(u"CALL outer_p()"), callee <= caller ? u"done" : refused);
        // The same name is used for the next body, so the procedure must go before the next
        // CREATE.
        ASSERT_EQ(Exec(u"DROP PROCEDURE outer_p"), u"done");
      }
      for (const std::u16string& body : functionBodies) {
        SCOPED_TRACE(testing::Message() << caller << " calls " << callee << ": " << platform::Utf16ToUtf8(body));
        ASSERT_EQ(Exec(u"CREATE FUNCTION outer_f() RETURNS INTEGER " + clause + u" " + body), u"done");
        // The outer function is called from the top level, where any level is allowed, so a
        // refusal here can only come from the call inside its body.
        EXPECT_EQ(Refusal(u"DECLARE v INTEGER; SET v = outer_f()"), callee <= caller ? u"done" : refused);
        ASSERT_EQ(Exec(u"DROP FUNCTION outer_f"), u"done");
      }
    }
  }
}

}  // namespace
}  // namespace qvsqlPSMCall_test
}  // namespace quill::sqltest
