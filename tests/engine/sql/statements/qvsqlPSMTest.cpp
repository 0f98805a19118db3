/*
 * Builds CREATE FUNCTION, CREATE PROCEDURE and CREATE TRIGGER nodes by hand, executes them against
 * a fake database, and checks what its routine dictionary then holds or which exception text comes
 * back. Small helpers fill a body with fake statements, Outcome turns an execution into a string,
 * and Load rebuilds a tree from the stored bytes. The case tables pair a hand-built definition
 * with SQL text for the same definition, so that the engine tests at the end check the same
 * expected texts on a started engine. Tests on the fakes look at the dictionary's lock depth after
 * a definition, which has to be 0 again whether it was stored or refused. Statement classes that
 * appear in a stored tree have to be registered before the tree is read back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/SysUtils.h"
#include "engine/sql/ddl/qvsqlDataDefSupport.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlPSM_test {
namespace {

using TRoutineKind = IqvSqlPSMDictionary::TRoutineKind;

// A RETURN statement of the kind the test sets: 0 a value, 1 a table, 2
// neither. It can be made to fail while it is written.
//
// Stored form: Int32 kind.
class TFakeReturn : public TqvSqlRootNode, public IqvSqlReturnStatement {
  QV_SQL_NODE(TFakeReturn)
 public:
  explicit TFakeReturn(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}
  // The one field that is stored, copied and compared.
  int32_t Kind = 0;
  // Makes SaveToPSM throw, to break the writing of a tree on purpose. It takes no part in copying,
  // comparing or storing.
  bool FailWrite = false;
  // With Kind 2 both this and ReturnsTable answer false, which is how a bare RETURN looks to the
  // checks of a definition.
  bool ReturnsValue() const override { return Kind == 0; }
  bool ReturnsTable() const override { return Kind == 1; }
  void Assign(const TqvSqlNode& aSource) override { Kind = AssignSource<TFakeReturn>(aSource).Kind; }
  bool IsEqual(const TqvSqlNode& aOther) const override
  {
    // EqualCandidate can give null for the other node, so the pointer is tested before Kind is
    // read.
    const auto* other = EqualCandidate<TFakeReturn>(aOther);
    return other && other->Kind == Kind;
  }
  void LoadFromPSM(TqvSqlPSMReader& aReader) override { Kind = aReader.ReadInt32(); }
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override
  {
    if (FailWrite)
      throw EqvInternalSQLException(u"write failed");
    aWriter.WriteInt32(Kind);
  }
  std::u16string ToString() const override { return u"RETURN"; }
  // The node has no children, so the walk visits the node itself and ends.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }
  // The definitions are checked and stored but their bodies are not run, so from here on the
  // members do nothing or answer false.
  void Bind(bool, TqvSqlContext&) override {}
  TqvErrorCode Execute(TqvSqlContext&, TqvSqlExecResult&) override { return 0; }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}
};
QV_IMPLEMENT_SQL_NODE(TFakeReturn, TqvSqlRootNode)

// A query standing as a statement: a SELECT, with or without INTO.
class TFakeQueryStatement : public TqvSqlSELECT, public IqvSqlTableExp {
  QV_SQL_NODE(TFakeQueryStatement)
 public:
  explicit TFakeQueryStatement(TqvSqlNode* aParent) : TqvSqlSELECT(aParent) {}
  // Tells a SELECT INTO from a stand-alone query. A function refuses the second directly in its
  // body but accepts the first if its data access allows it.
  bool Into = false;
  // The query is not opened while a routine is being defined, so there is no result to give.
  IqvSqlTableProxy* OpenResult(TqvSqlContext&, bool) override { return nullptr; }
  // This overload would hide the ones inherited from the SELECT; the using declaration below
  // brings them back.
  bool DependsOnTable(TqvSqlContext&, IqvSqlTableRef*) override { return false; }
  bool IsSelectInto() const override { return Into; }
  bool IsUnique(TqvSqlContext&) override { return false; }
  using TqvSqlSELECT::DependsOnTable;
};
QV_IMPLEMENT_SQL_NODE(TFakeQueryStatement, TqvSqlSELECT)

// A statement that reads one table through a FROM item.
class TFakeFromStatement : public TFakeStatement {
  QV_SQL_NODE(TFakeFromStatement)
 public:
  explicit TFakeFromStatement(TqvSqlNode* aParent) : TFakeStatement(aParent) {}
  ~TFakeFromStatement() override = default;
  TqvSqlOwned<TFakeTableRef> From;
  // Also visits the FROM item, so that a walk over a routine's body arrives at the table reference
  // and not just at the statement.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override
  {
    aCallback(aUserData, this, aData);
    VisitChild(From.get(), aCallback, aUserData, aData, aIncludeQueries);
  }
};
QV_IMPLEMENT_SQL_NODE(TFakeFromStatement, TFakeStatement)

// Statements of a test body, added to a block as the parser adds them.
void Return(TqvSqlStatementBlock& aBlock, int32_t aKind)
{
  AddStatement<TFakeReturn>(aBlock).Kind = aKind;
}
// aInto chooses between a SELECT INTO and a stand-alone query.
void Query(TqvSqlStatementBlock& aBlock, bool aInto)
{
  AddStatement<TFakeQueryStatement>(aBlock).Into = aInto;
}
// An INSERT without table or values is enough, because the definition is checked and stored but
// not run.
void Insert(TqvSqlStatementBlock& aBlock)
{
  AddStatement<TqvSqlINSERT>(aBlock);
}
// Adds a statement that no data access rule objects to. The default name turns up in the expected
// texts, such as the "s;" at the end of a trigger's text.
void Plain(TqvSqlStatementBlock& aBlock, std::u16string aName = u"s")
{
  AddStatement<TFakeStatement>(aBlock).Name = std::move(aName);
}
// Puts statements one block deeper, for the rules that look into inner blocks and those that look
// at the top level alone.
void Nested(TqvSqlStatementBlock& aBlock, const std::function<void(TqvSqlStatementBlock&)>& aBody)
{
  aBody(AddStatement<TqvSqlStatementBlock>(aBlock));
}

using TBody = std::function<void(TqvSqlStatementBlock&)>;

// An empty body function gives an empty block. With a null parent the caller has to own the block;
// with a parent it still has to be handed over through SetBlock.
TqvSqlStatementBlock* MakeBlock(TqvSqlNode* aParent, const TBody& aBody)
{
  auto* block = platform::Create<TqvSqlStatementBlock>(aParent);
  if (aBody)
    aBody(*block);
  return block;
}

// What executing a definition gives: "stored" or the exception's class and
// message.
template <class TNode>
std::u16string Outcome(TNode& aNode, TqvSqlContext& aContext)
{
  // Catches the engine's base exception alone, so an exception of another family is not turned
  // into text and fails the test.
  try {
    TqvSqlExecResult result;
    TqvErrorCode code = aNode.Execute(aContext, result);
    return code == 0 ? u"stored" : platform::Format(u"code %d", {code});
  } catch (const EqvBaseException& e) {
    // The class name and message are joined by ": ", which the engine tests split again at the
    // first occurrence.
    return e.ClassName() + u": " + e.Message();
  }
}

// Sets up the fake database with one table and offers builders for the three kinds of definition.
// The builders return nodes that are ready to execute, and a test changes them before it calls
// Outcome.
class RoutineDefinitionTest : public SqlFakesTest {
 protected:
  RoutineDefinitionTest()
  {
    // Stored trees name their classes as text, so reading back a RETURN depends on this
    // registration.
    RegisterSqlNodeClass(TFakeReturn::ClassInfo);
    Database.AddTable(u"Aufgaben").Column(u"ID", qvtInt32).Column(u"Titel", qvtWideString);
  }
  // Takes the registration back, so that it does not reach into tests that follow.
  ~RoutineDefinitionTest() override { UnregisterSqlNodeClass(TFakeReturn::ClassInfo); }

  // An empty aBody leaves the function without a block, so that a test can give it a RETURN
  // expression or query, or no body at all.
  TqvSqlOwned<TqvSqlCREATEFUNC> Function(std::u16string_view aName, const TBody& aBody)
  {
    TqvSqlOwned<TqvSqlCREATEFUNC> node(platform::Create<TqvSqlCREATEFUNC>(nullptr));
    node->SetName(aName);
    node->SetSource(u"CREATE FUNCTION " + std::u16string(aName));
    // The plain RETURNS INTEGER that the cases start from; the last argument is the size.
    node->SetReturnType(qvtInt32, 0, 0, u"", 0, u"", 4);
    if (aBody)
      node->SetBlock(MakeBlock(node.get(), aBody));
    node->SetDatabase(&Database);
    return node;
  }
  // Unlike Function, this makes a block even for an empty aBody, so a procedure from here has a
  // body in each case.
  TqvSqlOwned<TqvSqlCREATEPROC> Procedure(std::u16string_view aName, const TBody& aBody)
  {
    TqvSqlOwned<TqvSqlCREATEPROC> node(platform::Create<TqvSqlCREATEPROC>(nullptr));
    node->SetProcName(aName);
    node->SetSource(u"CREATE PROCEDURE " + std::u16string(aName));
    node->SetBlock(MakeBlock(node.get(), aBody));
    // Comes after the block has been set, because setting the database on a procedure also passes
    // it to the statements of its body.
    node->SetDatabase(&Database);
    return node;
  }
  // The body is a single plain statement. Events, timing and aliases are left unset, and a test
  // that depends on them sets them itself.
  TqvSqlOwned<TqvSqlCREATETRIGGER> Trigger(std::u16string_view aName, std::u16string_view aTable)
  {
    TqvSqlOwned<TqvSqlCREATETRIGGER> node(platform::Create<TqvSqlCREATETRIGGER>(nullptr));
    node->SetTriggerName(aName);
    node->SetTableName(aTable);
    node->SetSource(u"CREATE TRIGGER " + std::u16string(aName));
    node->SetBlock(MakeBlock(node.get(), [](TqvSqlStatementBlock& b) { Plain(b); }));
    node->SetDatabase(&Database);
    return node;
  }
  // Takes a name in the dictionary with an entry whose texts are empty. That is enough for a test
  // of taken names, but Load has nothing to read from such an entry.
  void StoreOther(TRoutineKind aKind, std::u16string_view aName)
  {
    Database.Dictionary().AddBegin(aKind, aName);
    Database.Dictionary().AddEnd(aKind, aName, u"", u"", u"");
  }
  // The stored tree of a routine, read back.
  template <class T>
  TqvSqlOwned<T> Load(TRoutineKind aKind, std::u16string_view aName)
  {
    const auto* routine = Database.Dictionary().Find(aKind, aName);
    // Fails the test and returns null, so a caller that uses the result at once relies on having
    // checked that the routine was stored.
    if (!routine) {
      ADD_FAILURE() << "not stored";
      return nullptr;
    }
    platform::TMemoryStream stream;
    // The stored code is copied into a stream, so the tree that comes back owes nothing to the
    // dictionary's entry.
    stream.WriteBuffer(routine->Code.data(), static_cast<int32_t>(routine->Code.size()));
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    return reader.ReadNodeAs<T>(nullptr);
  }
};

// ---------------------------------------------------------------------------
// Definitions stored or refused

// The definitions of a function f: the tree the fakes store, the SQL text
// the engine runs (after Prelude, when given), and the outcome: "stored" or
// the exception's class and message. aStoreOther stores another routine of
// a name on the fakes.
struct TFunctionCase {
  const char* Title;
  // Applied to the finished function, after the body was built. May be empty, and then has to be
  // skipped, since calling an empty function object throws.
  std::function<void(TqvSqlCREATEFUNC&)> Setup;
  TBody Body;
  std::u16string Expected;
  // The same definition as SQL, for the engine test. Setup, Body and this text have to be changed
  // together.
  const char16_t* Sql;
  // SQL that runs first on the engine, to take the name. On the fakes, Setup does this through
  // aStoreOther.
  const char16_t* Prelude = nullptr;
};

using TStoreOther = std::function<void(TRoutineKind, std::u16string_view)>;

std::vector<TFunctionCase> FunctionDefinitionCases()
{
  const std::u16string internal = u"EqvInternalSQLException: ";
  const std::u16string psm = u"EqvSqlPSMException: ";
  // The returned closure copies its captures. References to the two arguments would dangle,
  // because it is called long after this lambda has returned.
  auto access = [](uint8_t aAccess, bool aClr = false) {
    return [=](TqvSqlCREATEFUNC& f) {
      f.SetDataAccess(aAccess);
      f.SetClr(aClr);
    };
  };
  // Sets RETURNS TABLE alone; whether the RETURN statements agree with it is left to the
  // definition's check.
  auto table = [](TqvSqlCREATEFUNC& f) { f.SetReturnsTableFlag(true); };
  // The engine's SELECT INTO writes a new table; the tables' counterpart
  // of a returned table is RETURN SELECT.
  return {
      {"value RETURN", {}, [](auto& b) { Return(b, 0); }, u"stored",
       u"CREATE FUNCTION f() RETURNS INTEGER BEGIN RETURN 0; END"},
      {"NO SQL", access(qvNoSql), [](auto& b) { Return(b, 0); },
       internal + u"Only CLR routines may specify NO SQL as SQL-data access indication",
       u"CREATE FUNCTION f() RETURNS INTEGER NO SQL BEGIN RETURN 0; END"},
      {"NO SQL with CLR", access(qvNoSql, true), [](auto& b) { Return(b, 0); }, u"stored",
       u"CREATE FUNCTION f() RETURNS INTEGER LANGUAGE CLR NO SQL BEGIN RETURN 0; END"},
      {"INSERT under READS", access(qvReadsSqlData),
       [](auto& b) {
         // The INSERT stands in an inner block, so the data access check has to look below the top
         // level to find it.
         Nested(b, [](auto& inner) { Insert(inner); });
         Return(b, 0);
       },
       internal + u"Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke INSERT, "
                  u"UPDATE or DELETE",
       u"CREATE FUNCTION f() RETURNS INTEGER READS SQL DATA BEGIN BEGIN INSERT INTO r (a) VALUES (1); END; "
       u"RETURN 0; END"},
      {"SELECT under CONTAINS", {},
       [](auto& b) {
         // A SELECT INTO, so the rule on stand-alone queries cannot be what refuses this function;
         // the missing READS SQL DATA is.
         Query(b, true);
         Return(b, 0);
       },
       internal + u"Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke "
                  u"SELECT",
       u"CREATE FUNCTION f() RETURNS INTEGER BEGIN SELECT a INTO r2 FROM r; RETURN 0; END"},
      {"SELECT INTO under READS", access(qvReadsSqlData),
       [](auto& b) {
         // Same body as the row before, now stored, since READS SQL DATA allows the query.
         Query(b, true);
         Return(b, 0);
       },
       u"stored", u"CREATE FUNCTION f() RETURNS INTEGER READS SQL DATA BEGIN SELECT a INTO r2 FROM r; RETURN 0; END"},
      {"SELECT under MODIFIES", access(qvModifiesSqlData),
       [](auto& b) {
         Query(b, true);
         Return(b, 0);
       },
       u"stored",
       u"CREATE FUNCTION f() RETURNS INTEGER MODIFIES SQL DATA BEGIN SELECT a INTO r2 FROM r; RETURN 0; END"},
      {"no RETURN", {}, [](auto& b) { Plain(b); }, psm + u"Semantic error: Function \"f\" must return a value",
       u"CREATE FUNCTION f() RETURNS INTEGER BEGIN DECLARE v INTEGER; END"},
      {"bare RETURN before a stand-alone query", access(qvReadsSqlData),
       [](auto& b) {
         // This function breaks two rules, with a stand-alone query and a RETURN without a value.
         // The expected text fixes which one is reported: the RETURN.
         Query(b, false);
         Nested(b, [](auto& inner) { Return(inner, 2); });
       },
       psm + u"Semantic error: Return of function \"f\" must return a value",
       u"CREATE FUNCTION f() RETURNS INTEGER READS SQL DATA BEGIN SELECT a FROM r; BEGIN RETURN; END; END"},
      {"RETURNS TABLE, value RETURN", table, [](auto& b) { Return(b, 0); },
       psm + u"Semantic error on function \"f\" : Type mismatch between RETURNS and RETURN statement",
       u"CREATE FUNCTION f() RETURNS TABLE BEGIN RETURN 0; END"},
      {"RETURNS TABLE, table then value", table,
       [](auto& b) {
         // The first RETURN matches RETURNS TABLE and the second does not, so looking at the first
         // alone would not be enough.
         Return(b, 1);
         Return(b, 0);
       },
       psm + u"Semantic error on function \"f\" : Type mismatch between RETURNS and RETURN statement",
       u"CREATE FUNCTION f() RETURNS TABLE READS SQL DATA BEGIN RETURN SELECT a FROM r; RETURN 0; END"},
      {"RETURNS TABLE, tables only", table,
       [](auto& b) {
         // RETURN statements in inner blocks count too, and here all of them return a table.
         Return(b, 1);
         Nested(b, [](auto& inner) { Return(inner, 1); });
       },
       u"stored",
       u"CREATE FUNCTION f() RETURNS TABLE READS SQL DATA BEGIN RETURN SELECT a FROM r; "
       u"BEGIN RETURN SELECT a FROM r; END; END"},
      {"table then value without RETURNS TABLE", {},
       [](auto& b) {
         // The same two RETURN statements as in the refused case above, but without RETURNS TABLE
         // the mixture is stored.
         Return(b, 1);
         Return(b, 0);
       },
       u"stored",
       u"CREATE FUNCTION f() RETURNS INTEGER READS SQL DATA BEGIN RETURN SELECT a FROM r; RETURN 0; END"},
      {"stand-alone SELECT", access(qvReadsSqlData),
       [](auto& b) {
         // The query stands directly in the function's block, which is refused although READS SQL
         // DATA is given.
         Query(b, false);
         Return(b, 0);
       },
       psm + u"Semantic error on function \"f\" : Stand-alone table expressions cannot appear in functions",
       u"CREATE FUNCTION f() RETURNS INTEGER READS SQL DATA BEGIN SELECT a FROM r; RETURN 0; END"},
      {"nested plain SELECT", access(qvReadsSqlData),
       [](auto& b) {
         // The same query one block deeper is accepted, so the rule on stand-alone queries covers
         // the top level of the body alone.
         Nested(b, [](auto& inner) { Query(inner, false); });
         Return(b, 0);
       },
       u"stored",
       u"CREATE FUNCTION f() RETURNS INTEGER READS SQL DATA BEGIN BEGIN SELECT a FROM r; END; RETURN 0; END"},
  };
}

// Functions whose body is a RETURN expression or query, and names already
// taken.
std::vector<TFunctionCase> FunctionWithoutABlockCases(const TStoreOther& aStoreOther)
{
  // One text serves both directions: RETURNS TABLE with a value, and a scalar type with a query.
  const std::u16string mismatch =
      u"EqvSqlPSMException: Semantic error on function \"f\" : Type mismatch between RETURNS and RETURN statement";
  return {
      {"RETURN expression",
       [](TqvSqlCREATEFUNC& f) { f.SetReturnExpression(platform::Create<TqvSqlCondExp>(&f)); }, {}, u"stored",
       u"CREATE FUNCTION f() RETURNS INTEGER RETURN 1"},
      {"RETURNS TABLE with a RETURN expression",
       [](TqvSqlCREATEFUNC& f) {
         f.SetReturnsTableFlag(true);
         f.SetReturnExpression(platform::Create<TqvSqlCondExp>(&f));
       },
       {}, mismatch, u"CREATE FUNCTION f() RETURNS TABLE RETURN 1"},
      {"SELECT body without RETURNS TABLE",
       [](TqvSqlCREATEFUNC& f) {
         // Without READS SQL DATA the data access rule could refuse the query first and hide the
         // mismatch this row is about.
         f.SetDataAccess(qvReadsSqlData);
         f.SetReturnQuery(platform::Create<TqvSqlSELECT>(&f));
       },
       {}, mismatch, u"CREATE FUNCTION f() RETURNS INTEGER READS SQL DATA RETURN SELECT a FROM r"},
      {"RETURNS TABLE with a SELECT body",
       [](TqvSqlCREATEFUNC& f) {
         f.SetDataAccess(qvReadsSqlData);
         f.SetReturnsTableFlag(true);
         f.SetReturnQuery(platform::Create<TqvSqlSELECT>(&f));
       },
       {}, u"stored", u"CREATE FUNCTION f() RETURNS TABLE READS SQL DATA RETURN SELECT a FROM r"},
      {"a function of that name",
       [=](TqvSqlCREATEFUNC& f) {
         f.SetReturnExpression(platform::Create<TqvSqlCondExp>(&f));
         // Stored as F while the new function is f, so the check for taken names has to ignore
         // case.
         aStoreOther(TRoutineKind::Function, u"F");
       },
       {}, u"EqvSqlPSMException: A function with the name f already exists",
       u"CREATE FUNCTION f() RETURNS INTEGER RETURN 1", u"CREATE FUNCTION F() RETURNS INTEGER RETURN 2"},
      {"a procedure of that name",
       [=](TqvSqlCREATEFUNC& f) {
         f.SetReturnExpression(platform::Create<TqvSqlCondExp>(&f));
         // Functions and procedures share their names: a procedure blocks a function of the same
         // name, with a message of its own.
         aStoreOther(TRoutineKind::Procedure, u"f");
       },
       {}, u"EqvSqlPSMException: A procedure with the name f already exists",
       u"CREATE FUNCTION f() RETURNS INTEGER RETURN 1", u"CREATE PROCEDURE f() BEGIN DECLARE x INTEGER; END"},
  };
}

TEST_F(RoutineDefinitionTest, FunctionDefinitionsAreStoredOrRefusedWithTheirTexts)
{
  for (const TFunctionCase& c : FunctionDefinitionCases()) {
    SCOPED_TRACE(c.Title);
    // The rows all define f. A function left over from the row before would turn the next outcome
    // into "already exists".
    Database.Dictionary().Delete(TRoutineKind::Function, u"f");
    auto f = Function(u"f", c.Body);
    if (c.Setup)
      c.Setup(*f);
    EXPECT_EQ(Outcome(*f, Context), c.Expected);
    // Checks the dictionary as well as the outcome, so a definition that was refused after being
    // stored would be noticed.
    EXPECT_EQ(Database.Dictionary().Find(TRoutineKind::Function, u"f") != nullptr, c.Expected == u"stored");
    // A refusal in the middle of a definition must give the lock back too.
    EXPECT_EQ(Database.Dictionary().LockDepth, 0);
  }
}

TEST_F(RoutineDefinitionTest, FunctionsWithoutABlockAndTakenNames)
{
  for (const TFunctionCase& c : FunctionWithoutABlockCases([this](TRoutineKind aKind, std::u16string_view aName) {
         StoreOther(aKind, aName);
       })) {
    SCOPED_TRACE(c.Title);
    Database.Dictionary().Delete(TRoutineKind::Function, u"f");
    // One of the rows stores a procedure f, which would block the functions of later rows.
    Database.Dictionary().Delete(TRoutineKind::Procedure, u"f");
    auto f = Function(u"f", {});
    // Called without a test for empty, as each row of this table has a Setup.
    c.Setup(*f);
    EXPECT_EQ(Outcome(*f, Context), c.Expected);
    EXPECT_EQ(Database.Dictionary().LockDepth, 0);
  }
}

TEST_F(RoutineDefinitionTest, ExternalFunctionIsRefusedAndNothingIsStored)
{
  auto f = Function(u"ext", {});
  // No block, no RETURN expression and no query: such a function counts as external.
  ASSERT_FALSE(f->HasBody());
  // Written out instead of using Outcome, because the error code is checked as well and the
  // message is searched for a part.
  try {
    TqvSqlExecResult result;
    f->Execute(Context, result);
    ADD_FAILURE() << "no exception";
  } catch (const EqvSqlException& e) {
    EXPECT_EQ(e.GetErrorCode(), 12289);
    EXPECT_NE(e.Message().find(u"Capability not supported."), std::u16string::npos);
  }
  EXPECT_EQ(Database.Dictionary().Find(TRoutineKind::Function, u"ext"), nullptr);
  // The refusal leaves neither an entry nor a held lock.
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);
  // The walks that expect a body find none and do nothing.
  EXPECT_FALSE(f->Simplify());
  EXPECT_FALSE(f->ReferencesTable(u"Aufgaben"));
  EXPECT_FALSE(f->ReturnsTable());
  f->Unbind();
}

TEST_F(RoutineDefinitionTest, AFailedTreeWriteStoresNothingAndTheNameStaysFree)
{
  auto f = Function(u"f", [](auto& b) { Return(b, 0); });
  // The body holds the fake RETURN alone, so statement 0 is known to have this type. The write
  // fails while the tree is being stored, after the checks of the definition have passed.
  static_cast<TFakeReturn*>(f->GetBlock()->GetStatement(0))->FailWrite = true;
  EXPECT_EQ(Outcome(*f, Context), u"EqvInternalSQLException: write failed");
  EXPECT_EQ(Database.Dictionary().Find(TRoutineKind::Function, u"f"), nullptr);
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);

  // Storing under the same name again succeeds only if the failed attempt left no half-made entry
  // behind.
  auto again = Function(u"f", [](auto& b) { Return(b, 0); });
  EXPECT_EQ(Outcome(*again, Context), u"stored");
  EXPECT_EQ(Load<TqvSqlCREATEFUNC>(TRoutineKind::Function, u"f")->GetBlock()->GetStatementCount(), 1);
}

// The counterpart of TFunctionCase for procedures; the fields are used in the same way by both the
// fake and the engine test.
struct TProcedureCase {
  const char* Title;
  std::function<void(TqvSqlCREATEPROC&)> Setup;
  TBody Body;
  std::u16string Expected;
  const char16_t* Sql;
  const char16_t* Prelude = nullptr;
};

// aStoreOther takes a name on the fakes. The engine test passes a function that does nothing,
// because there Prelude takes the name.
std::vector<TProcedureCase> ProcedureDefinitionCases(const TStoreOther& aStoreOther)
{
  // Both null-call values, 1 and 2, are refused, so a procedure has to leave the clause unset. The
  // INSERT row without Setup shows the default data access, CONTAINS SQL, which does not allow
  // changes to data. The last row stores P and defines p, so taken names are found without regard
  // to case here as well.
  return {
      {"plain body", {}, [](auto& b) { Plain(b); }, u"stored", u"CREATE PROCEDURE p() BEGIN DECLARE x INTEGER; END"},
      {"RETURNS NULL ON NULL INPUT", [](TqvSqlCREATEPROC& p) { p.SetNullCall(1); }, [](auto& b) { Plain(b); },
       u"EqvInternalSQLException: Procedures may not specify a Null-call clause",
       u"CREATE PROCEDURE p() RETURNS NULL ON NULL INPUT BEGIN DECLARE x INTEGER; END"},
      {"CALLED ON NULL INPUT", [](TqvSqlCREATEPROC& p) { p.SetNullCall(2); }, [](auto& b) { Plain(b); },
       u"EqvInternalSQLException: Procedures may not specify a Null-call clause",
       u"CREATE PROCEDURE p() CALLED ON NULL INPUT BEGIN DECLARE x INTEGER; END"},
      {"NO SQL", [](TqvSqlCREATEPROC& p) { p.SetDataAccess(qvNoSql); }, [](auto& b) { Plain(b); },
       u"EqvInternalSQLException: Only CLR routines may specify NO SQL as SQL-data access indication",
       u"CREATE PROCEDURE p() NO SQL BEGIN DECLARE x INTEGER; END"},
      {"INSERT under CONTAINS", {}, [](auto& b) { Insert(b); },
       u"EqvInternalSQLException: Only routines with MODIFIES SQL DATA in their SQL-data access indicator may "
       u"invoke INSERT, UPDATE or DELETE",
       u"CREATE PROCEDURE p() BEGIN INSERT INTO r (a) VALUES (1); END"},
      {"INSERT under MODIFIES", [](TqvSqlCREATEPROC& p) { p.SetDataAccess(qvModifiesSqlData); },
       [](auto& b) { Insert(b); }, u"stored",
       u"CREATE PROCEDURE p() MODIFIES SQL DATA BEGIN INSERT INTO r (a) VALUES (1); END"},
      {"a function of that name", [=](TqvSqlCREATEPROC&) { aStoreOther(TRoutineKind::Function, u"p"); },
       [](auto& b) { Plain(b); }, u"EqvSqlPSMException: A function with the name p already exists",
       u"CREATE PROCEDURE p() BEGIN DECLARE x INTEGER; END", u"CREATE FUNCTION p() RETURNS INTEGER RETURN 1"},
      {"a procedure of that name", [=](TqvSqlCREATEPROC&) { aStoreOther(TRoutineKind::Procedure, u"P"); },
       [](auto& b) { Plain(b); }, u"EqvSqlPSMException: A procedure with the name p already exists",
       u"CREATE PROCEDURE p() BEGIN DECLARE x INTEGER; END", u"CREATE PROCEDURE P() BEGIN DECLARE y INTEGER; END"},
  };
}

TEST_F(RoutineDefinitionTest, ProcedureDefinitionsAreStoredOrRefused)
{
  for (const TProcedureCase& c : ProcedureDefinitionCases([this](TRoutineKind aKind, std::u16string_view aName) {
         StoreOther(aKind, aName);
       })) {
    SCOPED_TRACE(c.Title);
    // Both kinds are deleted, since one of the rows stores a function p and others store a
    // procedure p.
    Database.Dictionary().Delete(TRoutineKind::Function, u"p");
    Database.Dictionary().Delete(TRoutineKind::Procedure, u"p");
    auto p = Procedure(u"p", c.Body);
    if (c.Setup)
      c.Setup(*p);
    EXPECT_EQ(Outcome(*p, Context), c.Expected);
    if (c.Expected == u"stored") {
      const auto* routine = Database.Dictionary().Find(TRoutineKind::Procedure, u"p");
      // Stops here if nothing was stored, because the next line reads from the entry.
      ASSERT_NE(routine, nullptr);
      EXPECT_EQ(routine->Source, u"CREATE PROCEDURE p");
    }
    EXPECT_EQ(Database.Dictionary().LockDepth, 0);
  }
}

TEST_F(RoutineDefinitionTest, DuplicateParameterNamesAreRefusedIgnoringCase)
{
  auto f = Function(u"f", {});
  f->AddParam(u"Menge", qvParamIn, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0);
  // The names differ in case alone. The message ends in a blank, behind which the engine adds the
  // position when the definition comes from SQL text.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>(
                [&] { f->AddParam(u"MENGE", qvParamIn, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0); }),
            u"Duplicate name in parameter list:\"MENGE\" ");
  auto p = Procedure(u"p", {});
  // An OUT and an IN parameter of one name are duplicates too; the mode makes no difference.
  p->AddParam(u"a", qvParamOut, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>(
                [&] { p->AddParam(u"A", qvParamIn, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0); }),
            u"Duplicate name in parameter list:\"A\" ");
  // The refused parameter must not have been added before the exception was thrown.
  EXPECT_EQ(f->GetParamCount(), 1);
  EXPECT_EQ(p->GetParamCount(), 1);
}

// Triggers on an existing table, a missing one, one another session holds
// and session tables (on the fakes "Sitzung" is one; the engine names its
// session tables with "#").
struct TTriggerCase {
  // The name used on the fakes.
  std::u16string Table;
  std::u16string Expected;
  // The name used in the engine's SQL. It differs from Table for Sitzung alone, which needs the
  // "#" there to be a session table.
  std::u16string EngineTable;
};

std::vector<TTriggerCase> TriggerCases()
{
  // The table's state decides the message. A missing table cannot be opened, one held elsewhere
  // can be opened but not for exclusive use, and a session table is refused because of what it is.
  return {
      {u"Aufgaben", u"stored", u"Aufgaben"},
      {u"Fehlt", u"EqvInternalSQLException: Error in statement: Unable to open table: \"Fehlt\"", u"Fehlt"},
      {u"Belegt",
       u"EqvInternalSQLException: Error in statement: Unable to obtain exclusive access to table: \"Belegt\"",
       u"Belegt"},
      {u"Sitzung", u"EqvInternalSQLException: Triggers on temporary tables are not supported", u"#Sitzung"},
      {u"#Hash", u"EqvInternalSQLException: Triggers on temporary tables are not supported", u"#Hash"},
  };
}

TEST_F(RoutineDefinitionTest, TriggerDefinitionsOpenSharedThenExclusive)
{
  Database.AddTempTable(u"Sitzung");
  // Added as an ordinary table, so it is the "#" in the name alone that has it treated as
  // temporary.
  Database.AddTable(u"#Hash");
  // Stands for a table that another session has open: the first, shared opening succeeds and the
  // exclusive one fails.
  Database.AddTable(u"Belegt").HeldByOtherSession = true;
  for (const TTriggerCase& c : TriggerCases()) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Table));
    // A name of its own for each row, so that no row can fail because the name is taken.
    auto t = Trigger(u"t_" + c.Table, c.Table);
    EXPECT_EQ(Outcome(*t, Context), c.Expected);
    const auto* stored = Database.Dictionary().Find(TRoutineKind::Trigger, u"t_" + c.Table);
    EXPECT_EQ(stored != nullptr, c.Expected == u"stored");
    if (stored)
      EXPECT_EQ(stored->Target, c.Table);
    // The missing table gives null here, and there is nothing to check then.
    if (TFakeTable* table = Database.FindTable(c.Table)) {
      // The definition opens the table in two ways, and both openings have to be closed again on
      // success as well as on refusal.
      EXPECT_EQ(table->OpenProxies, 0);
      EXPECT_FALSE(table->OpenExclusive);
    }
    EXPECT_EQ(Database.Dictionary().LockDepth, 0);
  }
}

TEST_F(RoutineDefinitionTest, TriggerOnATableOpenInThisSessionIsRefused)
{
  // The proxy in open keeps the table open in this session. That is enough to prevent exclusive
  // use, just as another session's hold is.
  auto open = Database.OpenTable(nullptr, u"", false, 0, u"Aufgaben");
  auto t = Trigger(u"t", u"Aufgaben");
  EXPECT_EQ(Outcome(*t, Context),
            u"EqvInternalSQLException: Error in statement: Unable to obtain exclusive access to table: \"Aufgaben\"");
  // Closes the table. The same trigger node is then executed a second time, so a refusal must
  // leave it usable.
  open.reset();
  EXPECT_EQ(Outcome(*t, Context), u"stored");
  // A second trigger of that name: the dictionary's refusal passes, the
  // table is closed and the lock released.
  EXPECT_EQ(Outcome(*Trigger(u"T", u"Aufgaben"), Context),
            u"EqvInternalSQLException: Error in TriggerAddBegin: Trigger already exists: T");
  EXPECT_EQ(Database.FindTable(u"Aufgaben")->OpenProxies, 0);
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);
}

// ---------------------------------------------------------------------------
// Stored forms

TEST_F(RoutineDefinitionTest, StoredFunctionRoundTripsWithInParametersWithoutDefaults)
{
  auto f = Function(u"Netto", [](auto& b) {
    Plain(b, u"one");
    Return(b, 0);
  });
  // The literal is created under the function and then given to the parameter as its default.
  auto* literal = platform::Create<TqvSqlIntegerLiteral>(f.get());
  literal->SetValue(7);
  // OUT and a default are given on purpose, although neither survives storing: the loaded
  // parameter is IN and has no default.
  f->AddParam(u"Betrag", qvParamOut, literal, qvDefaultLiteral, qvtWideString, 40, 1, u"UTF16", 1200, u"DE_CI", 1031);
  f->AddParam(u"Satz", qvParamIn, nullptr, 0, qvtDouble, 0, 2, u"", 0, u"", 0);
  // The decimals (4) come second and the size (8) last, with locale, collation, code page and
  // character set in between.
  f->SetReturnType(qvtCurrency, 4, 1031, u"coll", 1252, u"WIN1252", 8);
  f->SetDescription(u"Nettobetrag");
  f->SetNullCall(1);
  f->SetDeterministic(true);
  ASSERT_EQ(Outcome(*f, Context), u"stored");
  const auto* routine = Database.Dictionary().Find(TRoutineKind::Function, u"Netto");
  EXPECT_EQ(routine->Description, u"Nettobetrag");
  EXPECT_EQ(routine->Source, u"CREATE FUNCTION Netto");

  auto loaded = Load<TqvSqlCREATEFUNC>(TRoutineKind::Function, u"Netto");
  // The built function counts as parsed and the one read from its stored form does not.
  EXPECT_FALSE(loaded->GetParsed());
  EXPECT_TRUE(f->GetParsed());
  EXPECT_EQ(loaded->GetName(), u"Netto");
  EXPECT_EQ(loaded->GetDescription(), u"Nettobetrag");
  EXPECT_EQ(loaded->GetSource(), u"CREATE FUNCTION Netto");
  EXPECT_EQ(loaded->GetResultDataType(), qvtCurrency);
  EXPECT_EQ(loaded->GetResultSize(), 8);
  EXPECT_EQ(loaded->GetResultDecimals(), 4);
  EXPECT_EQ(loaded->GetNullCall(), 1);
  // The data access was not set in this test, so this is also a check of the default.
  EXPECT_EQ(loaded->GetDataAccess(), qvContainsSql);
  EXPECT_TRUE(loaded->IsDeterministic());
  ASSERT_EQ(loaded->GetArgumentCount(), 2);
  const TqvSqlParmDef& betrag = *loaded->GetParam(0);
  EXPECT_EQ(betrag.GetName(), u"Betrag");
  // A stored function keeps neither the mode nor the default of a parameter, but it keeps the
  // type, size and character settings checked below.
  EXPECT_EQ(betrag.GetMode(), qvParamIn);
  EXPECT_EQ(betrag.GetDefaultLiteral(), nullptr);
  EXPECT_EQ(betrag.GetDefaultKind(), 0);
  EXPECT_EQ(betrag.GetDataType(), qvtWideString);
  EXPECT_EQ(betrag.GetSize(), 40);
  EXPECT_EQ(betrag.GetDecimals(), 1);
  EXPECT_EQ(betrag.GetCharacterSet(), u"UTF16");
  EXPECT_EQ(betrag.GetCodePage(), 1200);
  EXPECT_EQ(betrag.GetCollation(), u"DE_CI");
  EXPECT_EQ(betrag.GetLocale(), 1031);
  EXPECT_EQ(loaded->GetParam(1)->GetDataType(), qvtDouble);
  EXPECT_EQ(loaded->GetParam(1)->GetDecimals(), 2);
  // Not stored: the result character settings.
  EXPECT_EQ(loaded->GetResultCollation(), u"");
  // The result's type, size and decimals are stored, so a loaded function differs from its
  // definition in the character settings of its result.
  EXPECT_EQ(loaded->GetResultLocale(), 0);
  // The block is used on the next line, so the test has to stop here if it is missing.
  ASSERT_NE(loaded->GetBlock(), nullptr);
  EXPECT_TRUE(loaded->GetBlock()->IsEqual(*f->GetBlock()));
  // The body was a block, so the other two kinds of body must be empty after loading.
  EXPECT_EQ(loaded->GetReturnExpression(), nullptr);
  EXPECT_EQ(loaded->GetReturnQuery(), nullptr);

  // A loaded function equals its definition once the parameters agree.
  auto plain = Function(u"NETTO", [](auto& b) {
    Plain(b, u"one");
    Return(b, 0);
  });
  // Different parameter names and empty character settings. Equality looks at the modes, types,
  // sizes, decimals and defaults of the parameters.
  plain->AddParam(u"x", qvParamIn, nullptr, 0, qvtWideString, 40, 1, u"", 0, u"", 0);
  plain->AddParam(u"y", qvParamIn, nullptr, 0, qvtDouble, 0, 2, u"", 0, u"", 0);
  // The two also differ in the case of the function's name, the return type and the description,
  // and still count as equal.
  EXPECT_TRUE(plain->IsEqual(*loaded));
  EXPECT_FALSE(f->IsEqual(*loaded));  // Betrag was OUT with a default
}

TEST_F(RoutineDefinitionTest, StoredFunctionBodiesOfEveryKindRoundTrip)
{
  auto expression = Function(u"e", {});
  expression->SetReturnExpression(platform::Create<TqvSqlCondExp>(expression.get()));
  // Gives the expression some content, so that the comparison after loading has more than an empty
  // node to look at.
  expression->GetReturnExpression()->AddNewTerm();
  ASSERT_EQ(Outcome(*expression, Context), u"stored");
  auto loaded = Load<TqvSqlCREATEFUNC>(TRoutineKind::Function, u"e");
  ASSERT_NE(loaded->GetReturnExpression(), nullptr);
  EXPECT_TRUE(loaded->IsEqual(*expression));
  EXPECT_EQ(loaded->GetBlock(), nullptr);

  auto query = Function(u"q", {});
  // Both settings are needed for the definition to be accepted: READS SQL DATA for the query, and
  // RETURNS TABLE to match it.
  query->SetDataAccess(qvReadsSqlData);
  query->SetReturnsTableFlag(true);
  auto* select = platform::Create<TqvSqlSELECT>(query.get());
  select->Columns = {u"ID"};
  select->Rows = {{platform::Variant(int32_t{1})}};
  query->SetReturnQuery(select);
  ASSERT_EQ(Outcome(*query, Context), u"stored");
  auto loadedQuery = Load<TqvSqlCREATEFUNC>(TRoutineKind::Function, u"q");
  ASSERT_NE(loadedQuery->GetReturnQuery(), nullptr);
  EXPECT_TRUE(loadedQuery->GetReturnQuery()->IsEqual(*select));
  // The loaded function answers this from its query, since the flag itself is lost, as the last
  // check shows.
  EXPECT_TRUE(loadedQuery->ReturnsTable());
  EXPECT_EQ(loadedQuery->GetDataAccess(), qvReadsSqlData);
  // RETURNS TABLE itself is not stored.
  EXPECT_FALSE(loadedQuery->GetReturnsTableFlag());
}

TEST_F(RoutineDefinitionTest, StoredProcedureKeepsModesAndTheLocaleOfItsContext)
{
  std::unique_ptr<TqvLocaleDescriptor> german(qvNewItem<TqvLocaleDescriptor>(nullptr));
  german->SetLocale(1031);
  // Executing the definition with this context is what gives the procedure its locale; nothing
  // else in the test sets one.
  TqvSqlContext context(german.get(), 45000.5);
  auto p = Procedure(u"Buchen", [](auto& b) { Plain(b, u"buchen"); });
  p->AddParam(u"a", qvParamIn, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0);
  p->AddParam(u"b", qvParamOut, nullptr, 0, qvtWideString, 20, 0, u"cs", 1200, u"co", 1031);
  // With IN, OUT and INOUT present, all three modes are checked. Unlike a function, a procedure
  // keeps them when stored.
  p->AddParam(u"c", qvParamInOut, nullptr, 0, qvtDate, 0, 0, u"", 0, u"", 0);
  p->SetDescription(u"Bucht");
  p->SetDataAccess(qvModifiesSqlData);
  ASSERT_EQ(Outcome(*p, context), u"stored");
  // Destroyed before the locale is read, so a procedure that merely pointed to the context's
  // locale would be caught.
  german.reset();  // the procedure keeps a locale of its own

  ASSERT_NE(p->GetLocale(), nullptr);
  EXPECT_EQ(p->GetLocale()->GetLocale(), 1031u);
  auto loaded = Load<TqvSqlCREATEPROC>(TRoutineKind::Procedure, u"Buchen");
  ASSERT_NE(loaded->GetLocale(), nullptr);
  EXPECT_EQ(loaded->GetLocale()->GetLocale(), 1031u);
  EXPECT_EQ(loaded->GetProcName(), u"Buchen");
  EXPECT_EQ(loaded->GetDescription(), u"Bucht");
  EXPECT_EQ(loaded->GetDataAccess(), qvModifiesSqlData);
  EXPECT_EQ(loaded->GetSource(), u"CREATE PROCEDURE Buchen");
  ASSERT_EQ(loaded->GetParamCount(), 3);
  EXPECT_EQ(loaded->GetParam(0)->GetMode(), qvParamIn);
  EXPECT_EQ(loaded->GetParam(1)->GetMode(), qvParamOut);
  EXPECT_EQ(loaded->GetParam(2)->GetMode(), qvParamInOut);
  EXPECT_EQ(loaded->GetParam(1)->GetCollation(), u"co");
  EXPECT_EQ(loaded->GetParam(1)->GetCodePage(), 1200);
  EXPECT_EQ(loaded->GetParam(2)->GetDataType(), qvtDate);
  EXPECT_TRUE(loaded->GetBlock()->IsEqual(*p->GetBlock()));
  // The names a, b and c stand in this text one after the other without a separator, hence
  // "(abc)".
  EXPECT_EQ(loaded->ToString(), u"CREATE PROCEDURE Buchen(abc) AS  buchen; ");
  // The database set on a loaded procedure reaches the statements of its body.
  EXPECT_EQ(loaded->GetBlock()->GetStatement(0)->GetDatabase(), nullptr);
  loaded->SetDatabase(&Database);
  EXPECT_EQ(loaded->GetBlock()->GetStatement(0)->GetDatabase(), &Database);

  // Without a locale in the context none is stored.
  auto plain = Procedure(u"Ohne", [](auto& b) { Plain(b); });
  ASSERT_EQ(Outcome(*plain, Context), u"stored");
  // Context has no locale, so a null locale has to survive storing and loading.
  EXPECT_EQ(Load<TqvSqlCREATEPROC>(TRoutineKind::Procedure, u"Ohne")->GetLocale(), nullptr);
}

TEST_F(RoutineDefinitionTest, VersionOneProcedureStreamHasNoLocale)
{
  platform::TMemoryStream stream;
  {
    TqvSqlPSMWriter writer(stream);
    // The start of a stored node: the marker byte, the version of the form, here 1, and the class
    // name.
    writer.WriteByte(0xFF);
    writer.WriteInt32(1);
    writer.WriteShortString("TqvSqlCREATEPROC");
    // The engine version. In version 2 the locale follows here; in version 1 the name comes at
    // once, and a reader that expected a locale would take the name's length for it.
    writer.WriteInt32(30400);
    writer.WriteAnsiString(u"Alt");
    writer.WriteWideString(u"alte Prozedur");
    // One parameter follows; its fields run to the two zeros after the empty strings.
    writer.WriteInt32(1);
    writer.WriteAnsiString(u"x");
    writer.WriteInt32(qvtInt32);
    writer.WriteInt32(4);
    writer.WriteInt32(0);
    // The mode is already part of the version 1 form, so the loaded parameter has to be INOUT and
    // not a default.
    writer.WriteInt32(qvParamInOut);
    writer.WriteAnsiString(u"");
    writer.WriteAnsiString(u"");
    writer.WriteInt32(0);
    writer.WriteInt32(0);
    // The block has no parent, so it is owned here for as long as it takes to write it.
    TqvSqlOwned<TqvSqlStatementBlock> block(MakeBlock(nullptr, [](auto& b) { Plain(b, u"alt"); }));
    writer.WriteNode(*block);
    writer.WriteWideString(u"CREATE PROCEDURE Alt");
    writer.WriteInt32(0);
    // The data access is the last field of the form.
    writer.WriteInt32(qvContainsSql);
  }
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  auto loaded = reader.ReadNodeAs<TqvSqlCREATEPROC>(nullptr);
  // The reader must end exactly where version 1 ends and must not look for fields that only
  // version 2 has.
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(loaded->GetLocale(), nullptr);
  EXPECT_EQ(loaded->GetProcName(), u"Alt");
  EXPECT_EQ(loaded->GetDescription(), u"alte Prozedur");
  ASSERT_EQ(loaded->GetParamCount(), 1);
  EXPECT_EQ(loaded->GetParam(0)->GetMode(), qvParamInOut);
  EXPECT_EQ(loaded->GetBlock()->GetStatementCount(), 1);
  EXPECT_EQ(loaded->GetSource(), u"CREATE PROCEDURE Alt");
}

// The first bytes of each stored form: the node envelope, the engine
// version, then (procedures and triggers) the locale id and the name.
TEST_F(RoutineDefinitionTest, StoredFormsBeginWithTheEngineVersion)
{
  std::unique_ptr<TqvLocaleDescriptor> german(qvNewItem<TqvLocaleDescriptor>(nullptr));
  german->SetLocale(1031);
  // One context for all three definitions. The function's stored form shows no locale even so.
  TqvSqlContext context(german.get(), 45000.5);
  auto f = Function(u"f", [](auto& b) { Return(b, 0); });
  auto p = Procedure(u"p", [](auto& b) { Plain(b); });
  auto t = Trigger(u"t", u"Aufgaben");
  ASSERT_EQ(Outcome(*f, context), u"stored");
  ASSERT_EQ(Outcome(*p, context), u"stored");
  ASSERT_EQ(Outcome(*t, context), u"stored");
  auto bytes = [](std::initializer_list<int> aValues) { return std::vector<uint8_t>(aValues.begin(), aValues.end()); };
  // Takes the first aCount bytes. The min guards against a stored form that is shorter: the
  // comparison then fails instead of reading past the end.
  auto head = [&](TRoutineKind aKind, std::u16string_view aName, size_t aCount) {
    const auto& code = Database.Dictionary().Find(aKind, aName)->Code;
    return std::vector<uint8_t>(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(std::min(aCount, code.size())));
  };
  // The marker 0xFF, the version 1 as four bytes with the lowest first, and the length of the
  // class name: 16 for TqvSqlCREATEFUNC.
  std::vector<uint8_t> function = bytes({0xFF, 1, 0, 0, 0, 16});
  for (char c : std::string("TqvSqlCREATEFUNC"))
    function.push_back(static_cast<uint8_t>(c));
  // C0 76 00 00 is 0x76C0 = 30400, the engine version. The length 1 and the letter f follow
  // directly, with no locale between.
  for (int b : std::initializer_list<int>{0xC0, 0x76, 0, 0, 1, 0, 0, 0, 'f'})
    function.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(head(TRoutineKind::Function, u"f", function.size()), function);

  // Version 2 of the form, the one that carries a locale.
  std::vector<uint8_t> procedure = bytes({0xFF, 2, 0, 0, 0, 16});
  for (char c : std::string("TqvSqlCREATEPROC"))
    procedure.push_back(static_cast<uint8_t>(c));
  // After the engine version comes 07 04 00 00, which is 0x0407 = 1031, the locale of the context,
  // and then the length and the name.
  for (int b : std::initializer_list<int>{0xC0, 0x76, 0, 0, 0x07, 0x04, 0, 0, 1, 0, 0, 0, 'p'})
    procedure.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(head(TRoutineKind::Procedure, u"p", procedure.size()), procedure);

  // The same layout as for procedures; the length is 19 because TqvSqlCREATETRIGGER has 19
  // letters.
  std::vector<uint8_t> trigger = bytes({0xFF, 2, 0, 0, 0, 19});
  for (char c : std::string("TqvSqlCREATETRIGGER"))
    trigger.push_back(static_cast<uint8_t>(c));
  for (int b : std::initializer_list<int>{0xC0, 0x76, 0, 0, 0x07, 0x04, 0, 0, 1, 0, 0, 0, 't'})
    trigger.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(head(TRoutineKind::Trigger, u"t", trigger.size()), trigger);
}

TEST_F(RoutineDefinitionTest, StoredTriggerRoundTrips)
{
  auto t = Trigger(u"Protokoll", u"Aufgaben");
  t->SetSchemaName(u"haupt");
  t->SetDescription(u"schreibt mit");
  // The events are bits and can be combined; the loaded value has to hold both.
  t->SetEvents(qvTriggerInsert | qvTriggerDelete);
  t->SetTiming(qvTriggerAfter);
  t->SetOldAlias(u"alt");
  t->SetNewAlias(u"neu");
  auto* columns = platform::Create<TqvSqlNodeList>(t.get());
  // The list owns the order too: Titel before ID, unlike the table, and the comparison after
  // loading covers it.
  for (const char16_t* name : {u"Titel", u"ID"})
    static_cast<TqvSqlColumn*>(columns->Add(platform::Create<TqvSqlColumn>(columns)))->SetColumnName(name);
  t->SetUpdateColumns(columns);
  t->SetWhenCondition(platform::Create<TqvSqlCondExp>(t.get()));
  // Adds a term, so that the stored condition is not empty.
  t->GetWhenCondition()->AddNewTerm();
  ASSERT_EQ(Outcome(*t, Context), u"stored");

  auto loaded = Load<TqvSqlCREATETRIGGER>(TRoutineKind::Trigger, u"Protokoll");
  EXPECT_EQ(loaded->GetTriggerName(), u"Protokoll");
  EXPECT_EQ(loaded->GetSchemaName(), u"haupt");
  EXPECT_EQ(loaded->GetTableName(), u"Aufgaben");
  EXPECT_EQ(loaded->GetDescription(), u"schreibt mit");
  EXPECT_EQ(loaded->GetEvents(), qvTriggerInsert | qvTriggerDelete);
  EXPECT_EQ(loaded->GetTiming(), qvTriggerAfter);
  EXPECT_EQ(loaded->GetOldAlias(), u"alt");
  EXPECT_EQ(loaded->GetNewAlias(), u"neu");
  EXPECT_EQ(loaded->GetSource(), u"CREATE TRIGGER Protokoll");
  // The trigger was executed with Context, which has no locale, so none may appear after loading.
  EXPECT_EQ(loaded->GetLocale(), nullptr);
  ASSERT_NE(loaded->GetUpdateColumns(), nullptr);
  EXPECT_TRUE(loaded->GetUpdateColumns()->IsEqual(*columns));
  ASSERT_NE(loaded->GetWhenCondition(), nullptr);
  EXPECT_TRUE(loaded->GetWhenCondition()->IsEqual(*t->GetWhenCondition()));
  EXPECT_TRUE(loaded->GetBlock()->IsEqual(*t->GetBlock()));
  // The blanks are part of the expected text, and events appear in the order INSERT, DELETE. The
  // condition's own text is taken from the original trigger.
  EXPECT_EQ(loaded->ToString(), u"CREATE TRIGGER haupt.Protokoll AFTER  INSERT  DELETE  ON Aufgaben  WHEN (" +
                                    t->GetWhenCondition()->ToString() + u")  s; ");
}

TEST_F(RoutineDefinitionTest, DamagedStreamsAreRefusedAsIncompatible)
{
  auto p = Procedure(u"p", [](auto& b) { Plain(b); });
  // Gives the stream one parameter, so that there are a field type and a mode to damage.
  p->AddParam(u"a", qvParamInOut, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0);
  ASSERT_EQ(Outcome(*p, Context), u"stored");
  std::vector<uint8_t> code = Database.Dictionary().Find(TRoutineKind::Procedure, u"p")->Code;
  // Adds up to 30: marker 1, version 4 and name length 1 make 6, then the 16 letters of the class
  // name, the engine version and the locale.
  const size_t head = 6 + 16 + 4 + 4;  // envelope, version, locale
  // Comes to 60. The terms are the name p (length 4 plus 1 letter), the empty description, the
  // parameter count, the parameter's name a, and its type, size and decimals. Changing a name or
  // the description in this test moves the offset.
  const size_t modeOffset = head + 5 + 4 + 4 + 5 + 4 + 4 + 4;
  // Gives "read" or the error code as text. The bytes are taken by value, so the original stays
  // intact for the next case.
  auto read = [](std::vector<uint8_t> aCode) {
    platform::TMemoryStream stream;
    stream.WriteBuffer(aCode.data(), static_cast<int32_t>(aCode.size()));
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    try {
      reader.ReadNode(nullptr);
      return std::u16string(u"read");
    } catch (const EqvBaseException& e) {
      return platform::Format(u"%d", {e.GetErrorCode()});
    }
  };
  // The undamaged bytes must be readable; otherwise the refusals below would prove nothing.
  EXPECT_EQ(read(code), u"read");
  struct TCase {
    const char* Title;
    size_t Offset;
    uint8_t Value;
  };
  // The offsets hit the lowest byte of a four-byte number. The count at 30 + 9 = 39 becomes 127
  // with one parameter in the stream, the type at 60 - 12 = 48 becomes 200, and the mode at 60
  // becomes 3.
  const TCase cases[] = {
      {"parameter count", head + 5 + 4, 0x7F},
      {"field type", modeOffset - 12, 200},
      {"mode", modeOffset, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    std::vector<uint8_t> damaged = code;
    damaged[c.Offset] = c.Value;
    EXPECT_EQ(read(damaged), u"15498");
  }
  // The last three bytes are cut off, so the final field is incomplete. A stream that ends early
  // gives the same error code as a damaged value.
  EXPECT_EQ(read(std::vector<uint8_t>(code.begin(), code.end() - 3)), u"15498");
}

TEST_F(RoutineDefinitionTest, StoredRoutinesAreFoundThroughTheDatabaseHub)
{
  auto f = Function(u"Netto", [](auto& b) { Return(b, 0); });
  f->AddParam(u"a", qvParamIn, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0);
  // Takes the name of a built-in function on purpose; storing it is allowed, although a search
  // will not find it.
  auto abs = Function(u"ABS", [](auto& b) { Return(b, 0); });
  auto p = Procedure(u"Buchen", [](auto& b) { Plain(b); });
  ASSERT_EQ(Outcome(*f, Context), u"stored");
  ASSERT_EQ(Outcome(*abs, Context), u"stored");
  ASSERT_EQ(Outcome(*p, Context), u"stored");
  auto* hub = dynamic_cast<TqvDatabaseResolverHub*>(Database.Dictionary().GetResolverHub());
  // The dynamic cast gives null if the dictionary's hub is of another type, and the test cannot go
  // on then.
  ASSERT_NE(hub, nullptr);

  TqvBaseSqlFunctionResolver* resolver = nullptr;
  // The resolver is filled by the call and tells who found the function, here the one for stored
  // routines. The name is found although its case differs.
  TqvSqlCREATE* found = hub->FindFunction(u"netto", resolver);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(resolver, hub->GetStoredProcsResolver());
  ASSERT_TRUE(found->InheritsFrom(TqvSqlCREATEFUNC::ClassInfo));
  EXPECT_EQ(static_cast<TqvSqlAbstractFunc*>(found)->GetArgumentCount(), 1);
  // A routine that was found has to be given back when it is no longer used; the test does so
  // after each search.
  SqlReleaseRoutine(found);

  // A built-in hides the stored function of its name.
  found = hub->FindFunction(u"ABS", resolver);
  EXPECT_NE(resolver, hub->GetStoredProcsResolver());
  EXPECT_FALSE(found->InheritsFrom(TqvSqlCREATEFUNC::ClassInfo));
  SqlReleaseRoutine(found);

  // Procedures are searched through another method, which also takes the database. The name keeps
  // its stored spelling, Buchen, whatever the case of the search.
  TqvSqlCREATE* procedure = hub->FindRoutine(&Database, u"BUCHEN", false);
  ASSERT_NE(procedure, nullptr);
  ASSERT_TRUE(procedure->InheritsFrom(TqvSqlCREATEPROC::ClassInfo));
  EXPECT_EQ(static_cast<TqvSqlCREATEPROC*>(procedure)->GetProcName(), u"Buchen");
  SqlReleaseRoutine(procedure);
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);
}

// ---------------------------------------------------------------------------
// Local names, parameters, OLD/NEW, references

TEST_F(RoutineDefinitionTest, VariableListHoldsParametersThenTheResult)
{
  auto f = Function(u"f", [](auto& b) { Return(b, 0); });
  // Declared before Anzahl but listed after it, because the list is ordered by name and not by
  // declaration.
  f->AddParam(u"zahl", qvParamIn, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0);
  f->AddParam(u"Anzahl", qvParamIn, nullptr, 0, qvtInt16, 2, 0, u"", 0, u"", 0);
  f->SetReturnType(qvtWideString, 1, 1031, u"c", 1200, u"cs", 30);
  const TqvSqlLocalNames& names = f->BuildVariableList();
  std::vector<std::u16string> order;
  for (const auto& entry : names)
    order.push_back(entry.Name);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"$$RESULT$$", u"Anzahl", u"zahl"}));
  // The result is an entry like a parameter, with mode OUT and the function's return type. Its
  // size and decimals come from SetReturnType; its collation and locale stay empty although they
  // were given there.
  auto* result = static_cast<TqvSqlParmDef*>(names[0].Definition);
  EXPECT_EQ(result->GetMode(), qvParamOut);
  EXPECT_EQ(result->GetDataType(), qvtWideString);
  EXPECT_EQ(result->GetSize(), 30);
  EXPECT_EQ(result->GetDecimals(), 1);
  EXPECT_EQ(result->GetDefaultKind(), 0);
  EXPECT_EQ(result->GetCollation(), u"");
  EXPECT_EQ(result->GetLocale(), 0);
  EXPECT_EQ(names[2].Definition, f->GetParam(0));
  // A second call gives the same list object, so the definitions taken from it remain usable.
  EXPECT_EQ(&f->BuildVariableList(), &names);

  // The context declares them; a parameter named like the result wins.
  TqvSqlContext context(nullptr, 45000.5);
  context.DeclareVariables(names);
  // Variables are found in the context without regard to case, the result variable included.
  EXPECT_GE(context.IndexOfVariable(u"$$result$$"), 0);
  EXPECT_GE(context.IndexOfVariable(u"ZAHL"), 0);
  auto g = Function(u"g", [](auto& b) { Return(b, 0); });
  g->AddParam(u"$$Result$$", qvParamIn, nullptr, 0, qvtInt64, 8, 0, u"", 0, u"", 0);
  // One entry and not two: the parameter takes the place that the result would have had.
  ASSERT_EQ(g->BuildVariableList().size(), 1u);
  EXPECT_EQ(g->BuildVariableList()[0].Definition, g->GetParam(0));

  auto p = Procedure(u"p", [](auto& b) { Plain(b); });
  p->AddParam(u"b", qvParamOut, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0);
  p->AddParam(u"a", qvParamIn, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0);
  // A procedure has no result, so its list holds the parameters alone, again in the order of their
  // names.
  ASSERT_EQ(p->BuildVariableList().size(), 2u);
  EXPECT_EQ(p->BuildVariableList()[0].Name, u"a");
}

TEST_F(RoutineDefinitionTest, ParameterDefinitionsCopyAndCompare)
{
  // Serves as parent of the literals and queries created below; the function itself is not tested
  // here.
  auto owner = Function(u"f", {});
  auto literal = [&](int64_t aValue) {
    auto* node = platform::Create<TqvSqlIntegerLiteral>(owner.get());
    node->SetValue(aValue);
    return node;
  };
  TqvSqlParmDef base(u"a", literal(5), qvDefaultLiteral, qvParamIn, qvtInt32, 4, 0, u"", 0, u"", 0);
  std::unique_ptr<TqvSqlParmDef> copy = base.Copy();
  ASSERT_NE(copy->GetDefaultLiteral(), nullptr);
  // The copy has a literal node of its own with the same value.
  EXPECT_NE(copy->GetDefaultLiteral(), base.GetDefaultLiteral());
  EXPECT_TRUE(copy->IsEqual(base));
  platform::Variant value;
  copy->GetDefaultLiteralValue(Context, value);
  EXPECT_EQ(value.AsInt64(), 5);
  EXPECT_EQ(copy->ToString(), u"a");

  struct TCase {
    const char* Title;
    std::unique_ptr<TqvSqlParmDef> Other;
    bool Equal;
  };
  // The first row shows what does not count: the name and the character settings differ, and the
  // two are still equal. Each other row changes one thing that does count, such as the literal's
  // value from 5 to 6 or the size from 4 to 8.
  TCase cases[] = {
      {"other name", std::make_unique<TqvSqlParmDef>(u"B", literal(5), 1, qvParamIn, qvtInt32, 4, 0, u"x", 9, u"y", 7),
       true},
      {"other literal", std::make_unique<TqvSqlParmDef>(u"a", literal(6), 1, qvParamIn, qvtInt32, 4, 0, u"", 0, u"", 0),
       false},
      {"no literal", std::make_unique<TqvSqlParmDef>(u"a", nullptr, 1, qvParamIn, qvtInt32, 4, 0, u"", 0, u"", 0),
       false},
      {"other kind", std::make_unique<TqvSqlParmDef>(u"a", literal(5), 3, qvParamIn, qvtInt32, 4, 0, u"", 0, u"", 0),
       false},
      {"other mode", std::make_unique<TqvSqlParmDef>(u"a", literal(5), 1, qvParamOut, qvtInt32, 4, 0, u"", 0, u"", 0),
       false},
      {"other type", std::make_unique<TqvSqlParmDef>(u"a", literal(5), 1, qvParamIn, qvtInt64, 4, 0, u"", 0, u"", 0),
       false},
      {"other size", std::make_unique<TqvSqlParmDef>(u"a", literal(5), 1, qvParamIn, qvtInt32, 8, 0, u"", 0, u"", 0),
       false},
      {"other decimals",
       std::make_unique<TqvSqlParmDef>(u"a", literal(5), 1, qvParamIn, qvtInt32, 4, 1, u"", 0, u"", 0), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    EXPECT_EQ(base.IsEqual(*c.Other), c.Equal);
  }

  auto select = [&](std::u16string aColumn) {
    auto* node = platform::Create<TqvSqlSELECT>(owner.get());
    node->Columns = {std::move(aColumn)};
    return node;
  };
  auto cursor = TqvSqlParmDef::CreateCursor(u"c1", select(u"ID"));
  EXPECT_TRUE(cursor->IsCursor());
  // Cursors compare by their query. The case of the name makes no difference, but another column
  // does.
  EXPECT_TRUE(cursor->IsEqual(*TqvSqlParmDef::CreateCursor(u"C1", select(u"ID"))));
  EXPECT_FALSE(cursor->IsEqual(*TqvSqlParmDef::CreateCursor(u"c1", select(u"Titel"))));
  EXPECT_FALSE(cursor->IsEqual(base));
  // Copying a cursor definition does not bring its query along, so the result cannot stand in for
  // the original.
  EXPECT_EQ(cursor->Copy()->GetCursorQuery(), nullptr);
}

TEST_F(RoutineDefinitionTest, TriggerResolvesOldAndNewColumns)
{
  // Both tables have a column of the same name, so the table part of the result shows which row
  // set answered.
  Database.AddTable(u"Alt").Column(u"Wert", qvtInt32);
  Database.AddTable(u"Neu").Column(u"Wert", qvtInt32);
  auto oldRows = Database.OpenTable(nullptr, u"", false, 0, u"Alt");
  auto newRows = Database.OpenTable(nullptr, u"", false, 0, u"Neu");
  auto t = Trigger(u"t", u"Aufgaben");
  // Stands beside the prefix OLD and does not replace it; both are tried below.
  t->SetOldAlias(u"vorher");
  const std::u16string at = u" at line 2, pos 7";
  // Puts the three possible ends into one string: Table.Column for a field, "nil" for a null
  // result, or the exception's class and message.
  auto resolve = [&](std::u16string_view aTable, std::u16string_view aColumn, bool aRaise) -> std::u16string {
    try {
      IqvSqlFieldProxy* field = t->ResolveColumn(&Context, false, aTable, aColumn, at, nullptr, 0, nullptr, aRaise);
      return field ? field->GetTableProxy()->GetTableName() + u"." + field->GetName() : u"nil";
    } catch (const EqvBaseException& e) {
      return e.ClassName() + u": " + e.Message();
    }
  };
  // Until the row tables are set, both prefixes are refused, and with different texts for OLD and
  // NEW.
  EXPECT_EQ(resolve(u"old", u"Wert", true), u"EqvSqlPSMException: Invalid use of OLD. pseudo-table prefix.");
  EXPECT_EQ(resolve(u"NEW", u"Wert", true), u"EqvSqlPSMException: Invalid use of trigger pseudo-table prefix.");
  t->SetOldRowTable(oldRows.get());
  t->SetNewRowTable(newRows.get());
  struct TCase {
    std::u16string Table;
    std::u16string Column;
    bool Raise;
    std::u16string Expected;
  };
  // A known prefix with an unknown column gives null even when asked to raise; the exception is
  // left to the cases where the prefix is empty or unknown. Those two have messages of their own,
  // and both carry the position text.
  const TCase cases[] = {
      {u"OLD", u"wert", true, u"Alt.Wert"},
      {u"Vorher", u"Wert", true, u"Alt.Wert"},
      {u"new", u"Wert", true, u"Neu.Wert"},
      {u"old", u"Fehlt", true, u"nil"},
      {u"neu", u"Wert", false, u"nil"},  // no NEW alias was given
      {u"", u"Wert", false, u"nil"},
      {u"", u"Wert", true, u"EqvSqlPSMException: Unknown column Wert at line 2, pos 7"},
      {u"x", u"Wert", true, u"EqvInternalSQLException: No node could resolve the column name x.Wert  at line 2, pos 7"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Table));
    EXPECT_EQ(resolve(c.Table, c.Column, c.Raise), c.Expected);
  }
}

TEST_F(RoutineDefinitionTest, ReferencesAskTheBodies)
{
  // Gives a body with one statement that reads aTable. The table name is captured by value,
  // because the body function is called after this lambda has returned.
  auto reading = [](std::u16string aTable) {
    return [=](TqvSqlStatementBlock& b) {
      auto& statement = AddStatement<TFakeFromStatement>(b);
      statement.From.reset(platform::Create<TFakeTableRef>(&statement));
      statement.From->TableName = aTable;
      statement.Tables = {aTable};
    };
  };
  auto t = Trigger(u"t", u"Aufgaben");
  // Replaces the plain body that the fixture's builder has set.
  t->SetBlock(MakeBlock(t.get(), reading(u"Notizen")));
  auto* columns = platform::Create<TqvSqlNodeList>(t.get());
  static_cast<TqvSqlColumn*>(columns->Add(platform::Create<TqvSqlColumn>(columns)))->SetColumnName(u"Titel");
  t->SetUpdateColumns(columns);
  EXPECT_TRUE(t->ReferencesTable(u"NOTIZEN"));
  EXPECT_FALSE(t->ReferencesTable(u"Aufgaben"));  // the target itself does not count
  // The columns of the UPDATE list count as columns of the trigger's target table, whichever case
  // is used. That is why the same column asked for on Notizen is not found below, although the
  // body reads that table.
  EXPECT_TRUE(t->ReferencesColumn(u"aufgaben", u"TITEL"));
  EXPECT_FALSE(t->ReferencesColumn(u"Aufgaben", u"ID"));
  EXPECT_FALSE(t->ReferencesColumn(u"Notizen", u"Titel"));

  auto f = Function(u"f", reading(u"Gruppe"));
  EXPECT_TRUE(f->ReferencesTable(u"Gruppe"));
  EXPECT_FALSE(f->ReferencesTable(u"Notizen"));
  auto p = Procedure(u"p", reading(u"Gruppe"));
  EXPECT_TRUE(p->ReferencesTable(u"gruppe"));
  EXPECT_FALSE(p->ReferencesTable(u"Aufgaben"));
}

TEST_F(RoutineDefinitionTest, FunctionsCopyAndCompareProceduresAndTriggersDoNot)
{
  auto f = Function(u"f", [](auto& b) { Return(b, 0); });
  f->SetSchemaName(u"db");
  f->AddParam(u"a", qvParamIn, nullptr, 0, qvtInt32, 4, 0, u"", 0, u"", 0);
  // The one setting here that a clone does not take over; schema, data access and the
  // deterministic mark are copied.
  f->SetDescription(u"not copied");
  f->SetDataAccess(qvReadsSqlData);
  f->SetDeterministic(true);
  TqvSqlNodePtr copy = f->Clone(nullptr);
  auto& clone = static_cast<TqvSqlCREATEFUNC&>(*copy);
  EXPECT_TRUE(clone.IsEqual(*f));
  EXPECT_EQ(clone.GetDescription(), u"");
  EXPECT_EQ(clone.GetSchemaName(), u"db");
  EXPECT_EQ(clone.GetDataAccess(), qvReadsSqlData);
  EXPECT_TRUE(clone.IsDeterministic());
  // The body is copied as well, so a change to the clone does not reach the original's block.
  EXPECT_NE(clone.GetBlock(), f->GetBlock());
  // The schema name takes part in the comparison, so changing it alone makes the two unequal.
  clone.SetSchemaName(u"other");
  EXPECT_FALSE(clone.IsEqual(*f));

  auto p = Procedure(u"p", [](auto& b) { Plain(b); });
  auto t = Trigger(u"t", u"Aufgaben");
  const std::u16string notImplemented = u"Error in statement: Method not implemented:";
  // Procedures and triggers refuse to be copied or compared, even with themselves, so code that
  // handles routines in general cannot rely on Clone or IsEqual.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { p->Clone(nullptr); }), notImplemented);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { p->IsEqual(*p); }), notImplemented);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { t->Clone(nullptr); }), notImplemented);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { t->Assign(*t); }), notImplemented);
  EXPECT_EQ(f->ToString(), u"TqvSqlCREATEFUNC.ToString - not impl");
}

// ---------------------------------------------------------------------------
// The definitions above as SQL through TqvQuery on a started engine over a
// temporary folder: the same cases, stored or refused with the same texts.
// What the node tests read back from the fakes' dictionary (stored forms,
// copies, comparisons, the variable list) has no SQL of its own; the
// references a drop asks for are tested on the engine where the drops are
// (the data-definition and routine-drop tests).

class RoutineDefinitionEngineTest : public test::SqlQueryTest {
 protected:
  void SetUp() override
  {
    // The base class comes first, since the tables below are created through what it sets up.
    SqlQueryTest::SetUp();
    // The case tables' SQL names r, and the triggers are created on Aufgaben.
    ASSERT_EQ(Exec(u"CREATE TABLE r (a INTEGER); CREATE TABLE Aufgaben (ID INTEGER, Titel VARCHAR(40))"), u"done");
  }
  // "stored", or the engine's message without the dataset layer's head and
  // code.
  std::u16string Outcome(const std::u16string& aText)
  {
    // Exec gives "done" on success, otherwise the whole error text.
    std::u16string message = Exec(aText);
    if (message == u"done")
      return u"stored";
    // Drops the text up to and including the first line break. A message without a line break is
    // kept whole.
    const size_t head = message.find(u"\r\n");
    if (head != std::u16string::npos)
      message = message.substr(head + 2);
    // Searched from the end, so that only the code behind the message is cut off and not a bracket
    // within it.
    const size_t code = message.rfind(u" [$");
    return code == std::u16string::npos ? message : message.substr(0, code);
  }
  // An expected outcome of the fakes without the exception's class.
  static std::u16string Text(const std::u16string& aExpected)
  {
    // Cuts at the first ": " alone, so "EqvInternalSQLException: Error in statement: x" keeps
    // "Error in statement: x". The word "stored" has no such mark and passes unchanged.
    const size_t colon = aExpected.find(u": ");
    return colon == std::u16string::npos ? aExpected : aExpected.substr(colon + 2);
  }
  bool Exists(TRoutineKind aKind, std::u16string_view aName)
  {
    TqvSqlPSMDictionary& routines =
        *GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, dmPersistant)->GetRoutineDictionary();
    // The lookup happens while this lock is held; the lock ends with the function, after the
    // result has been formed.
    TqvSqlDictionaryLock lock(routines);
    return routines.RoutineExists(aKind, aName);
  }
};

TEST_F(RoutineDefinitionEngineTest, FunctionAndProcedureDefinitionsAreStoredOrRefusedWithTheirTexts)
{
  // Brings function and procedure cases into one shape, so that a single loop can run both.
  struct TRun {
    const char* Title;
    std::u16string Expected;
    const char16_t* Sql;
    const char16_t* Prelude;
    TRoutineKind Kind;
    const char16_t* Name;
  };
  std::vector<TRun> runs;
  // Passed in where the fakes would store another routine. It is not called here, because the
  // rows' Setup functions are not run on the engine.
  const TStoreOther none = [](TRoutineKind, std::u16string_view) {};
  for (const auto& cases : {FunctionDefinitionCases(), FunctionWithoutABlockCases(none)})
    for (const TFunctionCase& c : cases)
      runs.push_back({c.Title, c.Expected, c.Sql, c.Prelude, TRoutineKind::Function, u"f"});
  for (const TProcedureCase& c : ProcedureDefinitionCases(none))
    runs.push_back({c.Title, c.Expected, c.Sql, c.Prelude, TRoutineKind::Procedure, u"p"});
  for (const TRun& c : runs) {
    SCOPED_TRACE(c.Title);
    const std::u16string name = c.Name;
    // Both kinds are dropped before each row, as a leftover from the row before would take the
    // name. IF EXISTS keeps this from failing when there is none.
    ASSERT_EQ(Exec(u"DROP FUNCTION IF EXISTS " + name + u" NORESTRICT; DROP PROCEDURE IF EXISTS " + name +
                   u" NORESTRICT"),
              u"done");
    if (c.Prelude)
      ASSERT_EQ(Exec(c.Prelude), u"done");
    EXPECT_EQ(Outcome(c.Sql), Text(c.Expected)) << platform::Utf16ToUtf8(c.Sql);
    // With a Prelude a routine of that name may already exist, so its presence would say nothing
    // about the refused definition.
    if (!c.Prelude)
      EXPECT_EQ(Exists(c.Kind, name), c.Expected == u"stored");
  }
}

TEST_F(RoutineDefinitionEngineTest, DuplicateParametersAndExternalFunctions)
{
  // The position is the routine name's.
  EXPECT_EQ(Outcome(u"CREATE FUNCTION f(Menge INTEGER, MENGE INTEGER) RETURNS INTEGER RETURN 1"),
            u"Duplicate name in parameter list:\"MENGE\"  at line 1, pos 17");
  // The name p begins at position 18, behind the 17 characters of "CREATE PROCEDURE ". The
  // function's case above gives 17 in the same way.
  EXPECT_EQ(Outcome(u"CREATE PROCEDURE p(OUT a INTEGER, IN A INTEGER) BEGIN DECLARE x INTEGER; END"),
            u"Duplicate name in parameter list:\"A\"  at line 1, pos 18");
  const std::u16string external = Exec(u"CREATE FUNCTION ext() RETURNS INTEGER EXTERNAL NAME lib.ext", true);
  // With the second argument set, the text from Exec starts with the error code, so the code and
  // part of the message can be checked separately.
  EXPECT_EQ(external.substr(0, 7), u"12289: ") << platform::Utf16ToUtf8(external);
  EXPECT_NE(external.find(u"Capability not supported."), std::u16string::npos) << platform::Utf16ToUtf8(external);
  // The refused definitions must leave nothing behind under their names.
  EXPECT_FALSE(Exists(TRoutineKind::Function, u"f"));
  EXPECT_FALSE(Exists(TRoutineKind::Procedure, u"p"));
  EXPECT_FALSE(Exists(TRoutineKind::Function, u"ext"));
}

// A built-in hides a stored function of its name; the stored one is found
// by its name in any case.
TEST_F(RoutineDefinitionEngineTest, StoredRoutinesAreFoundByNameAndBuiltinsComeFirst)
{
  ASSERT_EQ(Exec(u"CREATE FUNCTION Netto(a INTEGER) RETURNS INTEGER RETURN a - 1"), u"done");
  // Returns 99 so that its result could not be mistaken for that of the built-in.
  ASSERT_EQ(Exec(u"CREATE FUNCTION ABS(a INTEGER) RETURNS INTEGER RETURN 99"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO r (a) VALUES (-5)"), u"done");
  // For a = -5 the stored function gives -5 - 1 = -6, found although it is called as NETTO. ABS
  // gives 5 and not 99, so the built-in was used.
  EXPECT_EQ(Select(u"SELECT NETTO(a), ABS(a) FROM r"), (test::Rows{{u"-6", u"5"}}));
}

TEST_F(RoutineDefinitionEngineTest, TriggerDefinitionsOpenSharedThenExclusive)
{
  ASSERT_EQ(Exec(u"CREATE TABLE Belegt (a INTEGER)"), u"done");
  // A second session with its own database object, so that the table can be held by someone else.
  TqvAbstractDatabase* other = OpenDatabase(OpenSession(u"Bert"));
  ASSERT_NE(other, nullptr);
  TqvAbstractCursor* held = nullptr;
  // The open cursor is what blocks exclusive use of Belegt; it has to stay open until the loop is
  // done.
  ASSERT_EQ(other->CursorOpen(held, u"Belegt", u"", 0, 1, 0, false), 0);
  for (const TTriggerCase& c : TriggerCases()) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.EngineTable));
    // A session table lives as long as the batch that made it.
    const std::u16string session =
        c.EngineTable[0] == u'#' ? u"CREATE TABLE " + c.EngineTable + u" (a INTEGER); " : u"";
    std::u16string expected = Text(c.Expected);
    // The name starts behind the 40 characters of "CREATE TRIGGER t_Belegt AFTER INSERT ON ",
    // hence position 41. The other messages come without a position.
    if (c.Table == u"Belegt")
      expected += u" at line 1, pos 41";  // the table name's position
    // The "#" is left out of the trigger's name. For a session table, the statement that creates
    // it runs in the same batch as the trigger.
    EXPECT_EQ(Outcome(session + u"CREATE TRIGGER t_" + c.Table.substr(c.Table[0] == u'#' ? 1 : 0) +
                      u" AFTER INSERT ON " + c.EngineTable + u" FOR EACH ROW BEGIN LEAVE; END"),
              expected);
  }
  held->Free();
  EXPECT_TRUE(Exists(TRoutineKind::Trigger, u"t_Aufgaben"));
  // Checked before the trigger is created below, so it shows that the refusal stored nothing.
  EXPECT_FALSE(Exists(TRoutineKind::Trigger, u"t_Belegt"));
  // Once the other session lets the table go, the trigger is made.
  EXPECT_EQ(Outcome(u"CREATE TRIGGER t_Belegt AFTER INSERT ON Belegt FOR EACH ROW BEGIN LEAVE; END"), u"stored");
}

TEST_F(RoutineDefinitionEngineTest, TriggerOnATableOpenInThisSessionIsRefused)
{
  TqvAbstractCursor* open = nullptr;
  // The cursor belongs to the same database object that runs the CREATE TRIGGER, so the session
  // stands in its own way.
  ASSERT_EQ(fDatabase->CursorOpen(open, u"Aufgaben", u"", 0, 1, 0, false), 0);
  const std::u16string trigger = u"CREATE TRIGGER t AFTER INSERT ON Aufgaben FOR EACH ROW BEGIN LEAVE; END";
  EXPECT_EQ(Outcome(trigger),
            u"Error in statement: Unable to obtain exclusive access to table: \"Aufgaben\" at line 1, pos 34");
  // After the cursor is freed, the same SQL text is stored without any change.
  open->Free();
  EXPECT_EQ(Outcome(trigger), u"stored");
  // T and t are one name. This message comes without a position, unlike the one about exclusive
  // access.
  EXPECT_EQ(Outcome(u"CREATE TRIGGER T AFTER INSERT ON Aufgaben FOR EACH ROW BEGIN LEAVE; END"),
            u"Error in TriggerAddBegin: Trigger already exists: T");
}

}  // namespace
}  // namespace qvsqlPSM_test
}  // namespace quill::sqltest
