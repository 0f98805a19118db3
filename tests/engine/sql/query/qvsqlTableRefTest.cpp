// FROM items and table expressions over the fake database: which table a
// FROM item opens and which column a qualified name finds through it, the
// pass-through of a table expression of one SELECT, the refusals of the
// shapes that do not run yet, and the registration of FROM items in a
// query's internal table list.
#include "engine/sql/query/qvsqlTableRef.h"

#include <gtest/gtest.h>

#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill {
namespace qvsqlTableRef_test {
namespace {

using sqltest::MessageOf;

// Builds FROM items and table expressions by hand as node trees and opens them over a fake
// database. The fixture gives the statement a database with tables t and u; Named makes items that
// name a table, and Derived makes items around the one-SELECT expression from SelectExp. The tests
// then check the proxy an open returns, the one the item keeps and the number of proxies the fake
// database still counts as open. Refused shapes are recognised by their exact message.
std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// The code of the E that aAction raises (0 when it raises nothing).
template <class E>
TqvErrorCode CodeOf(const std::function<void()>& aAction)
{
  try {
    aAction();
  } catch (const E& e) {
    return e.GetErrorCode();
  }
  ADD_FAILURE() << "no exception";
  return 0;
}

// A database whose other databases do not exist.
class TNoOtherDatabases : public sqltest::TFakeDatabase {
 public:
  std::unique_ptr<IqvSqlTableProxy> OpenTable(TqvSqlNode* aOwner, std::u16string_view aDatabaseName, bool aWritable,
                                              int32_t aOpenMode, std::u16string_view aTableName) override
  {
    // The database name is checked before the table name, so even a table that exists here is
    // refused under another database; an empty name goes on to the fake.
    if (!aDatabaseName.empty())
      throw EqvSqlDatabaseProxyException(qvErrDirNotFound, u"Directory not found");
    return TFakeDatabase::OpenTable(aOwner, aDatabaseName, aWritable, aOpenMode, aTableName);
  }
};

// A RETURN of a table: hands out a stand-in cursor, which the fake
// database's WrapCursor turns into its WrapTable.
class TTableFunctionBody : public sqltest::TFakeStatement, public IqvSqlReturnStatement {
  QV_SQL_NODE(TTableFunctionBody)
 public:
  explicit TTableFunctionBody(TqvSqlNode* aParent) : TFakeStatement(aParent) {}
  bool ReturnsValue() const override { return false; }
  bool ReturnsTable() const override { return true; }
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override
  {
    // Only the address matters, as a non-null marker; it must never be used as a real cursor.
    // Being static, it stays valid after Execute returns.
    static int standIn = 0;
    aResult.Cursor = reinterpret_cast<TqvAbstractCursor*>(&standIn);
    return 0;
  }
};
QV_IMPLEMENT_SQL_NODE(TTableFunctionBody, sqltest::TFakeStatement)

class SqlTableRefTest : public sqltest::SqlTreeTest {
 protected:
  SqlTableRefTest()
  {
    // Both tables have a column a, while b exists only in t and c only in u, so a lookup that
    // lands in the wrong table shows up.
    Database.AddTable(u"t").Column(u"a", qvtInt32).Column(u"b", qvtWideString).Row({1, u"x"});
    Database.AddTable(u"u").Column(u"a", qvtInt32).Column(u"c", qvtInt32);
    Statement->SetDatabase(&Database);
  }

  // A named FROM item under the statement.
  TqvSqlOwned<TqvSqlTableRef> Named(std::u16string aTable, std::u16string aAlias = {}, std::u16string aDb = {})
  {
    TqvSqlOwned<TqvSqlTableRef> ref(platform::Create<TqvSqlTableRef>(Statement));
    ref->SetTableName(aTable);
    ref->SetAlias(aAlias);
    ref->SetDatabaseName(aDb);
    return ref;
  }
  // A table expression of one fake SELECT under aParent, whose result is
  // the table aResult.
  TqvSqlTableExp* SelectExp(TqvSqlNode* aParent, std::u16string aResult, sqltest::TqvSqlSELECT** aSelect = nullptr)
  {
    // The chain runs from expression to non-join expression, term, primary and SELECT, each node
    // created under the one that then takes it.
    auto* exp = platform::Create<TqvSqlTableExp>(aParent);
    auto* nonJoin = platform::Create<TqvSqlNonJoinTableExp>(exp);
    exp->SetNonJoinTableExp(nonJoin);
    auto* term = platform::Create<TqvSqlNonJoinTableTerm>(nonJoin);
    nonJoin->SetTerm(term);
    auto* primary = platform::Create<TqvSqlNonJoinTablePrimary>(term);
    term->SetFirstPrimary(primary);
    auto* select = platform::Create<sqltest::TqvSqlSELECT>(primary);
    primary->SetSelect(select);
    // The opened proxy answers to this name, so callers pass a table of the fixture, t or u. The
    // two rows below are what Execute reports as RowsRead.
    select->ResultTable = std::move(aResult);
    select->Columns = {u"a"};
    select->Rows = {{1}, {2}};
    if (aSelect)
      *aSelect = select;
    // The statement hands its database down to its queries.
    Statement->SetDatabase(&Database);
    return exp;
  }
  TqvSqlOwned<TqvSqlTableRef> Derived(std::u16string aResult, std::u16string aAlias = {})
  {
    TqvSqlOwned<TqvSqlTableRef> ref(platform::Create<TqvSqlTableRef>(Statement));
    // The item has to exist first, because the expression is created with it as parent.
    ref->SetTableExp(SelectExp(ref.get(), std::move(aResult)));
    ref->SetAlias(aAlias);
    return ref;
  }
};

TEST_F(SqlTableRefTest, QualifiedColumnsAreFoundOnlyThroughTheNameThatQualifiesTheItem)
{
  struct TCase {
    std::u16string Alias;
    std::u16string Qualifier;
    std::u16string Column;
    bool Found;
  };
  // Without an alias the table name qualifies the item; with alias x it no longer does, so t.b
  // finds nothing although b exists. Case is ignored, so T.B finds b.
  const TCase cases[] = {
      {u"", u"t", u"a", true},   {u"", u"T", u"B", true},    {u"", u"t", u"z", false},
      {u"x", u"x", u"b", true},  {u"x", u"t", u"b", false},  {u"x", u"u", u"a", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Alias + u"/" + c.Qualifier + u"." + c.Column));
    auto ref = Named(u"t", c.Alias);
    // Nothing has opened the item before this call, yet the field found belongs to its open table:
    // the lookup opens the item itself.
    IqvSqlFieldProxy* field = ref->FindColumn(Context, c.Qualifier, u"", c.Column);
    EXPECT_EQ(field != nullptr, c.Found);
    if (field) {
      EXPECT_EQ(field->GetTableProxy(), ref->GetOpenTable());
      // The spelling may differ, as the query can say B where the table has b.
      EXPECT_TRUE(platform::SameText(field->GetName(), c.Column));
    }
    EXPECT_EQ(ref->GetCorrelationName(), c.Alias.empty() ? u"t" : c.Alias);
  }
}

TEST_F(SqlTableRefTest, NamedTablesOpenOnceUntilUnbindAndMissingOnesAnswerNothing)
{
  auto ref = Named(u"t", u"x");
  IqvSqlTableProxy* table = ref->Open(Context, Statement, false);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->GetTableName(), u"t");
  EXPECT_EQ(ref->Open(Context, Statement, false), table);
  EXPECT_EQ(ref->OpenByQualifier(Context, Statement, u"X"), table);
  // Table u exists in the database, but the qualifier is held against this item's name only.
  EXPECT_EQ(ref->OpenByQualifier(Context, Statement, u"u"), nullptr);
  EXPECT_TRUE(ref->HasField(u"B"));
  EXPECT_TRUE(ref->UsesTable(table));
  // Two opens and a matching qualifier lookup have shared one proxy; a count of 2 would mean that
  // a repeated open leaks or duplicates it.
  EXPECT_EQ(Database.FindTable(u"t")->OpenProxies, 1);
  ref->Unbind();
  EXPECT_EQ(ref->GetOpenTable(), nullptr);
  EXPECT_EQ(Database.FindTable(u"t")->OpenProxies, 0);
  // The field test looks only at a table that is already open. The same column was found above,
  // and asking for it now does not reopen the item.
  EXPECT_FALSE(ref->HasField(u"b"));

  auto missing = Named(u"nothing");
  EXPECT_EQ(missing->Open(Context, Statement, false), nullptr);
}

TEST_F(SqlTableRefTest, AMissingDatabaseIsReportedWithItsNameAndPosition)
{
  TNoOtherDatabases other;
  other.AddTable(u"t");
  Statement->SetDatabase(&other);
  std::vector<const TqvSqlToken*> tokens = Tokens(u"SELECT * FROM nodb.t");
  auto ref = Named(u"t");
  // Token 3 is nodb, after SELECT, the star and FROM. It gives the item both the database name and
  // the position for the message: 14 characters precede it, hence pos 15.
  ref->SetDatabaseToken(tokens[3]);
  std::u16string message;
  try {
    ref->Open(Context, Statement, false);
    ADD_FAILURE() << "no exception";
  } catch (const EqvSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrDirNotFound);
    message = e.Message();
  }
  EXPECT_NE(message.find(u"(\"nodb\" at line 1, pos 15)"), std::u16string::npos) << Utf8(message);
  EXPECT_EQ(message.find(u"<[!"), std::u16string::npos) << Utf8(message);
  // The statement outlives the local database, so its pointer must go back to the fixture's before
  // other is destroyed.
  Statement->SetDatabase(&Database);
}

TEST_F(SqlTableRefTest, DerivedTablesOpenTheirQueryResult)
{
  auto ref = Derived(u"u", u"d");
  IqvSqlTableProxy* result = ref->Open(Context, Statement, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetTableName(), u"u");
  IqvSqlFieldProxy* field = ref->FindColumn(Context, u"d", u"", u"c");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->GetTableProxy()->GetTableName(), u"u");
  // The result proxy is still called u, but the alias d is the only name that qualifies the item.
  EXPECT_EQ(ref->FindColumn(Context, u"u", u"", u"c"), nullptr);
  EXPECT_EQ(ref->GetCorrelationName(), u"d");
  EXPECT_EQ(Derived(u"u")->GetCorrelationName(), u"UNNAMED");
}

TEST_F(SqlTableRefTest, TableFunctionsRunTheirRoutineOnceAndKeepTheResult)
{
  // Keeps the class registered for this test only. The destructor also runs when an ASSERT leaves
  // early, and as the first local it goes last, after the nodes made below.
  struct TRegistration {
    TRegistration() { RegisterSqlNodeClass(TTableFunctionBody::ClassInfo); }
    ~TRegistration() { UnregisterSqlNodeClass(TTableFunctionBody::ClassInfo); }
  } registration;
  Database.AddTable(u"rows").Column(u"n", qvtInt32).Row({1});
  Database.WrapTable = u"rows";
  {
    // This node is gone at the end of the block, so the item below can reach tf only through what
    // executing the CREATE left behind.
    TqvSqlOwned<TqvSqlCREATEFUNC> function(platform::Create<TqvSqlCREATEFUNC>(nullptr));
    function->SetName(u"tf");
    function->SetReturnType(qvtInt64, 0, 0, u"", 0, u"", 0);
    auto* body = platform::Create<TqvSqlStatementBlock>(function.get());
    sqltest::AddStatement<TTableFunctionBody>(*body);
    function->SetBlock(body);
    function->SetReturnsTableFlag(true);
    function->SetDatabase(&Database);
    TqvSqlExecResult created;
    ASSERT_EQ(function->Execute(Context, created), 0);
  }
  TqvSqlOwned<TqvSqlTableRef> ref(platform::Create<TqvSqlTableRef>(Statement));
  ref->SetFunctionName(u"tf");
  ref->SetAlias(u"r");
  ASSERT_TRUE(ref->IsTableFunction());
  IqvSqlTableProxy* result = ref->Open(Context, Statement, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetTableName(), u"rows");
  EXPECT_EQ(ref->Open(Context, Statement, false), result);
  // Still one proxy after the second open, so the routine's result was kept and not produced
  // again.
  EXPECT_EQ(Database.FindTable(u"rows")->OpenProxies, 1);
  IqvSqlFieldProxy* field = ref->FindColumn(Context, u"r", u"", u"n");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->GetTableProxy(), result);
  EXPECT_EQ(ref->MapField(Context, field), field);
  EXPECT_EQ(ref->ToString(), u"");
  // Freeing the item closes its result without a call to Unbind, which the count of 0 confirms.
  ref.reset();
  EXPECT_EQ(Database.FindTable(u"rows")->OpenProxies, 0);
}

TEST_F(SqlTableRefTest, OneSelectPassesThroughAndOtherShapesAreRefused)
{
  sqltest::TqvSqlSELECT* select = nullptr;
  TqvSqlOwned<TqvSqlTableExp> exp(SelectExp(Statement, u"t", &select));
  EXPECT_EQ(exp->GetSingleSelect(), select);
  TqvSqlExecResult result;
  EXPECT_EQ(exp->Execute(Context, result), 0);
  EXPECT_EQ(result.RowsRead, 2);
  IqvSqlTableProxy* table = exp->OpenResult(Context, true);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->GetTableName(), u"t");
  // Execute and OpenResult together have opened the SELECT just once.
  EXPECT_EQ(select->OpenCount, 1);
  EXPECT_FALSE(exp->CanActAsFilter());

  // A UNION operand (running it needs real result tables: see
  // qvsqlTableExpSetOpsTest.cpp).
  auto* term = platform::Create<TqvSqlNonJoinTableTerm>(exp.get());
  auto* primary = platform::Create<TqvSqlNonJoinTablePrimary>(term);
  term->SetFirstPrimary(primary);
  primary->SetSelect(platform::Create<sqltest::TqvSqlSELECT>(primary));
  // The same expression now has two operands. Its first SELECT is still in place, but it no longer
  // stands for the whole result, so GetSingleSelect must answer null.
  exp->AddSetOperand(term, false, true);
  EXPECT_EQ(exp->GetSingleSelect(), nullptr);
  EXPECT_FALSE(exp->CanActAsFilter());
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { exp->EvaluateFilter(Context); }),
            u"Set operations are not supported in this context");

  // A joined table.
  TqvSqlOwned<TqvSqlTableExp> joined(platform::Create<TqvSqlTableExp>(Statement));
  auto* join = platform::Create<TqvSqlJoinTableExp>(joined.get());
  joined->SetJoinTableExp(join);
  // A join without ON or USING is refused when it binds.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { joined->OpenResult(Context, true); }),
            u"Error in statement: ON or USING clause expected");
  // A filter refuses a join for its shape, so the same incomplete join gives a different message
  // here than when it binds.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { joined->EvaluateFilter(Context); }),
            u"Only simple SELECTs are supported in SQL filters");

  // A routine as a table source.
  TqvSqlOwned<TqvSqlTableExp> routine(platform::Create<TqvSqlTableExp>(Statement));
  auto* nonJoin = platform::Create<TqvSqlNonJoinTableExp>(routine.get());
  routine->SetNonJoinTableExp(nonJoin);
  auto* routineTerm = platform::Create<TqvSqlNonJoinTableTerm>(nonJoin);
  nonJoin->SetTerm(routineTerm);
  auto* routinePrimary = platform::Create<TqvSqlNonJoinTablePrimary>(routineTerm);
  routineTerm->SetFirstPrimary(routinePrimary);
  // The call names no routine; the refusal depends on the kind of source and not on what it would
  // return.
  routinePrimary->SetRoutineCall(platform::Create<TqvSqlExecStatement>(routinePrimary));
  platform::Variant value;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { routine->GetFilterValue(Context, value); }),
            u"Only SELECT is allowed in SQL filter expressions");
}

TEST_F(SqlTableRefTest, FromItemsRegisterWithUnnamedEntriesAndUniqueAliases)
{
  TqvInternalTableRefList tables;
  // An empty list raises for index 0 instead of answering null.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { tables.GetItem(0); }), u"Index out of range");
  TqvSqlAliasIndex aliases;
  auto named = Named(u"t", u"x");
  auto first = Derived(u"u");
  auto second = Derived(u"u", u"d");
  auto third = Derived(u"t");
  // The order of this list fixes the indices checked below: named 0, first 1, second 2, third 3.
  for (TqvSqlTableRef* item : {named.get(), first.get(), second.get(), third.get()})
    SqlAddTableRefToSelect(*item, Context, Statement, tables, aliases);
  ASSERT_EQ(tables.GetCount(), 4);
  EXPECT_EQ(tables.GetItem(0)->GetName(), u"t");
  EXPECT_FALSE(tables.GetItem(0)->GetPreOpened());
  EXPECT_EQ(tables.GetItem(0)->GetFromItem(), named.get());
  EXPECT_EQ(tables.GetItem(1)->GetName(), u"$$UNNAMED");
  // An alias does not become the entry's name: d is numbered like the derived tables without one,
  // so the next of them gets _3.
  EXPECT_EQ(tables.GetItem(2)->GetName(), u"$$UNNAMED_2");
  EXPECT_EQ(tables.GetItem(3)->GetName(), u"$$UNNAMED_3");
  // A derived table is registered with its result already open, whereas the named table at index 0
  // is not.
  EXPECT_TRUE(tables.GetItem(3)->GetPreOpened());
  EXPECT_EQ(tables.GetItem(3)->GetTable()->GetTableName(), u"t");
  EXPECT_EQ(tables.IndexOfName(u"$$unnamed_2"), 2);
  // Only items with an alias of their own are entered, each with its index in tables: x and, for
  // index 2, d.
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[1], (std::pair<std::u16string, int32_t>(u"d", 2)));

  std::vector<const TqvSqlToken*> tokens = Tokens(u"SELECT * FROM u X");
  auto clash = Named(u"u");
  // X meets the alias x registered above, as case is ignored, although the two items name
  // different tables. It is token 4 and follows 16 characters, hence pos 17.
  clash->SetAliasToken(tokens[4]);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>(
                [&] { SqlAddTableRefToSelect(*clash, Context, Statement, tables, aliases); }),
            u"Error in statement: Ambiguous table reference:X at line 1, pos 17");
}

}  // namespace
}  // namespace qvsqlTableRef_test
}  // namespace quill
