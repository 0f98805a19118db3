// Views on the real engine: CREATE VIEW and DROP VIEW built from text and
// run against the database's routine dictionary, and OpenStoredView
// reading a stored view back and running it. The table expressions come
// from a test query node that reads one real table of the view's database
// (the query engine's own table expressions are not used here).
#include "engine/sql/ddl/qvsqlDataDefView.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Streams.h"
#include "tests/engine/sql/ddl/SqlParsedBatchSupport.h"
#include "tests/engine/sql/fakes/SqlFakes.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::test {
namespace qvsqlDataDefView_test {

// SELECT * FROM name as a table expression and a FROM item: its result is
// the table opened through the statement's database proxy, or, as the
// engine's own FROM items do, the stored view of that name.
//
// Stored form: AnsiString table name.
class TTestTableQuery : public TqvSqlNode, public IqvSqlTableExp, public IqvSqlTableRef {
  QV_SQL_NODE(TTestTableQuery)

 public:
  explicit TTestTableQuery(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  // The table name is the node's whole persistent state: it is what gets copied, compared, stored
  // and printed. fResult stays out of all four, so a clone or a node read back from a stream
  // starts without an open table.
  std::u16string TableName;

  void Assign(const TqvSqlNode& aSource) override
  {
    TableName = AssignSource<TTestTableQuery>(aSource).TableName;
  }
  bool IsEqual(const TqvSqlNode& aOther) const override
  {
    auto* other = EqualCandidate<TTestTableQuery>(aOther);
    return other && other->TableName == TableName;
  }
  void LoadFromPSM(TqvSqlPSMReader& aReader) override { TableName = aReader.ReadAnsiString(); }
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override { aWriter.WriteAnsiString(TableName); }
  std::u16string ToString() const override { return u"SELECT * FROM " + TableName; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }

  // The base table is tried first and the stored view only when no such table opens, so a table
  // hides a view of the same name. The returned pointer is borrowed: fResult owns the proxy until
  // Unbind, the next open or the node's end. The result is null when neither exists.
  IqvSqlTableProxy* OpenResult(TqvSqlContext& aContext, bool) override
  {
    // The node must sit under a statement whose database is set, because it has no database of its
    // own.
    IqvSqlDatabaseProxy* database = GetOwnerStatement()->GetDatabase();
    fResult = database->OpenTable(this, u"", false, 0, TableName);
    if (!fResult)
      fResult = OpenStoredView(this, nullptr, aContext, TableName, *database);
    return fResult.get();
  }
  bool DependsOnTable(TqvSqlContext&, IqvSqlTableRef*) override { return false; }
  bool IsSelectInto() const override { return false; }
  bool IsUnique(TqvSqlContext&) override { return false; }

  // Shares fResult with OpenResult, so opening the node a second time through either method
  // replaces the proxy handed out before.
  IqvSqlTableProxy* Open(TqvSqlContext& aContext, TqvSqlNode*, bool) override { return OpenResult(aContext, false); }
  std::u16string GetTableName() const override { return TableName; }
  std::u16string GetAlias() const override { return {}; }
  std::u16string GetCorrelationName() const override { return TableName; }
  bool GetJoinSideMark() const override { return false; }
  void Unbind() override { fResult.reset(); }

 private:
  std::unique_ptr<IqvSqlTableProxy> fResult;
};

QV_IMPLEMENT_SQL_NODE(TTestTableQuery, TqvSqlNode)

namespace {

// TableExp: the last token of the text is the table's name.
TqvSqlNode* BuildTestQuery(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // The owner holds the node while the parser runs, so an exception from the parser cannot leak
  // it; release passes it to the caller.
  TqvSqlOwned<TTestTableQuery> query(platform::Create<TTestTableQuery>(aParent));
  // Skipping the production first leaves its final token in LastToken. For "SELECT * FROM t" that
  // is t; a text that went on after the table name would yield its own last token instead.
  aParser.SkipProduction(u"TableExp");
  query->TableName = TqvSqlName(aParser.LastToken()).Text();
  return query.release();
}

using TKind = IqvSqlPSMDictionary::TRoutineKind;

class SqlViewTest : public SqlParsedBatchTest {
 protected:
  void SetUp() override
  {
    SqlParsedBatchTest::SetUp();
    // SetUp runs for every test, but the node class is registered once per process, hence the
    // static flag.
    static bool registered = false;
    if (!registered) {
      RegisterSqlNodeClass(TTestTableQuery::ClassInfo);
      registered = true;
    }
    // The builder is process-wide state. The previous one is kept so that TearDown can put it back
    // for other suites in the same program.
    fSaved = GetSqlQueryBuilder(TqvSqlQueryProduction::TableExp);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, &BuildTestQuery);
    // Every test starts from t(a, b) holding the single row 1, 10, which is where the recurring
    // "a,b | 1 10" comes from.
    CreateTable(u"t", Dictionary({{u"a", qvtInt32}, {u"b", qvtInt32}}).get());
    AddRow(1, 10);
  }
  void TearDown() override
  {
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, fSaved);
    SqlParsedBatchTest::TearDown();
  }
  // Fields are set by position: 0 is a and 1 is b. A failed ASSERT in here ends this helper, not
  // the calling test.
  void AddRow(int32_t a, int32_t b)
  {
    std::unique_ptr<IqvSqlTableProxy> table = Proxy().OpenTable(nullptr, u"", true, 1, u"t");
    ASSERT_TRUE(table);
    table->InitRecord();
    table->GetField(0)->SetValue(platform::Variant(a));
    table->GetField(1)->SetValue(platform::Variant(b));
    ASSERT_EQ(table->InsertRecord(), 0);
  }
  // The dictionary is queried between Lock and Unlock, as in the other direct uses of it in this
  // fixture.
  bool Exists(std::u16string_view aName)
  {
    IqvSqlPSMDictionary& dictionary = *Proxy().GetRoutineDictionary();
    dictionary.Lock();
    bool exists = dictionary.RoutineExists(TKind::View, aName);
    dictionary.Unlock();
    return exists;
  }
  // The message a batch raises; "done" when it runs through.
  std::string Outcome(std::u16string aText)
  {
    try {
      // A batch that ends with a nonzero code but no exception gives "code", which keeps it apart
      // from both success and a raised message.
      return Run(std::move(aText)) == 0 ? "done" : "code";
    } catch (const EqvBaseException& e) {
      return platform::Utf16ToUtf8(e.Message());
    }
  }
  // The view opened through a batch with verbose logging: its columns and
  // rows as text.
  std::string Open(std::u16string_view aView)
  {
    // The batch is declared before the table, so the table proxy is destroyed first and never
    // outlives the statement it was opened with.
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch(platform::Create<TqvSqlBlock>(nullptr));
    batch->SetDatabase(&Proxy());
    batch->SetVerbose(true);
    std::unique_ptr<IqvSqlTableProxy> table = OpenStoredView(nullptr, batch.get(), fContext, aView, Proxy());
    // The lines are copied because the batch dies with this call, and they are taken before the
    // null check so that a view that is not found refreshes fLog too. No log at all gives an empty
    // list.
    fLog = batch->GetLogLines() ? *batch->GetLogLines() : std::vector<std::u16string>{};
    if (!table)
      return "none";
    std::string text;
    // Column names are joined by commas, then each row adds " |" and its values with a leading
    // space: two columns and one row give "a,b | 1 10".
    for (int32_t i = 0; i < table->GetFieldCount(); ++i)
      text += (i ? "," : "") + platform::Utf16ToUtf8(table->GetField(i)->GetName());
    for (bool row = table->First(); row && !table->IsEof(); row = table->Next()) {
      text += " |";
      for (int32_t i = 0; i < table->GetFieldCount(); ++i) {
        platform::Variant value;
        table->GetField(i)->GetValue(value);
        text += " " + platform::Utf16ToUtf8(value.AsString());
      }
    }
    return text;
  }
  // A stored routine of the kind whose tree refers to aTables.
  void StoreReferrer(TKind aKind, std::u16string_view aName, std::vector<std::u16string> aTables)
  {
    IqvSqlPSMDictionary& dictionary = *Proxy().GetRoutineDictionary();
    dictionary.Lock();
    // The tree has to go into the stream that AddBegin returns before AddEnd completes the entry
    // under the same kind and name, all under one lock.
    platform::TStream* stream = dictionary.AddBegin(aKind, aName);
    {
      TqvSqlOwned<sqltest::TFakeStatement> node(platform::Create<sqltest::TFakeStatement>(nullptr));
      node->Tables = std::move(aTables);
      TqvSqlPSMWriter writer(*stream);
      writer.WriteNode(*node);
    }
    // A trigger entry also names its table, here t; the other kinds pass an empty string.
    dictionary.AddEnd(aKind, aName, aKind == TKind::Trigger ? u"t" : u"", u"", u"");
    dictionary.Unlock();
  }

  sqltest::TFakeNodeRegistration fRegistration;
  TqvSqlQueryBuilder fSaved = nullptr;
  // Log lines of the latest Open; every call replaces them.
  std::vector<std::u16string> fLog;
};

TEST_F(SqlViewTest, AViewRunsItsStoredQueryAtEveryUse)
{
  ASSERT_EQ(Run(u"CREATE VIEW v AS SELECT * FROM t"), 0);
  EXPECT_TRUE(Exists(u"v"));
  EXPECT_EQ(Open(u"v"), "a,b | 1 10");
  // The log shows the definition it ran.
  ASSERT_GE(fLog.size(), 2u);
  auto at = std::find(fLog.begin(), fLog.end(), u"View definition:");
  ASSERT_NE(at, fLog.end());
  // The definition is expected in the line after the heading, so this check has to come before
  // at[1] is read.
  ASSERT_NE(at + 1, fLog.end());
  EXPECT_EQ(at[1], u"VIEW v AS SELECT * FROM t");
  // A change of the base table shows at the next use.
  AddRow(2, 20);
  EXPECT_EQ(Open(u"v"), "a,b | 1 10 | 2 20");
  // An unknown view gives a null proxy, not an exception.
  EXPECT_EQ(Open(u"nothere"), "none");
}

TEST_F(SqlViewTest, AColumnListRenamesAndAMismatchFailsAtUse)
{
  // Both statements succeed although short names one column for the two of t: the count is not
  // compared at creation, only when the view is opened.
  ASSERT_EQ(Run(u"CREATE VIEW named (x, y) AS SELECT * FROM t; CREATE VIEW short (x) AS SELECT * FROM t"), 0);
  EXPECT_EQ(Open(u"named"), "x,y | 1 10");
  EXPECT_EQ(platform::Utf16ToUtf8(sqltest::MessageOf<EqvInternalSQLException>([&] { Open(u"short"); })),
            "Mismatch between the number of column in the view definition and in the source table expression");
  // A view over a view, read through it.
  ASSERT_EQ(Run(u"CREATE VIEW outer_v AS SELECT * FROM named"), 0);
  // No table is called named, so the query node falls through to OpenStoredView. outer_v has no
  // column list and takes over x and y from the inner view.
  EXPECT_TRUE(Exists(u"outer_v"));
  EXPECT_EQ(Open(u"outer_v"), "x,y | 1 10");
}

TEST_F(SqlViewTest, CreateViewRefusals)
{
  ASSERT_EQ(Run(u"CREATE VIEW v AS SELECT * FROM t"), 0);
  // Each text is paired with its exact message. Position 13 is where the view name starts: "CREATE
  // " takes 7 characters and "VIEW " another 5. In the third case the parameter stands in a later
  // statement of the batch and still stops the view.
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"CREATE VIEW t AS SELECT * FROM t", "Error at line 1, pos 13: A table named \"t\" already exists in this database"},
      {u"CREATE VIEW w AS SELECT * FROM #tmp", "Views on temporary tables are not supported"},
      {u"CREATE VIEW w AS SELECT * FROM t; SET x = ?", "View definition cannot have parameters."},
      {u"CREATE VIEW v AS SELECT * FROM t", "Error in ViewAddBegin: View already exists: v"},
  };
  for (const auto& [text, outcome] : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(text));
    EXPECT_EQ(Outcome(text), outcome);
  }
  // Two of the refused texts would have created w, so this shows they failed before anything was
  // stored.
  EXPECT_FALSE(Exists(u"w"));
  // Not refused inside an ATOMIC block.
  EXPECT_EQ(Outcome(u"BEGIN ATOMIC CREATE VIEW w AS SELECT * FROM t; END"), "done");
  EXPECT_TRUE(Exists(u"w"));
}

// A tree that cannot be written stores nothing and blocks nothing.
TEST_F(SqlViewTest, AViewWhoseTreeFailsToBeWrittenLeavesNothing)
{
  TqvSqlOwned<TqvSqlCREATEVIEW> view(platform::Create<TqvSqlCREATEVIEW>(nullptr));
  view->SetViewName(TqvSqlName::FromText(u"v"));
  // A fake condition stands where the table expression belongs, which makes Execute raise.
  view->SetQuery(platform::Create<sqltest::TFakeCondition>(view.get()));
  view->SetDatabase(&Proxy());
  TqvSqlExecResult result;
  EXPECT_THROW(view->Execute(fContext, result), EqvBaseException);
  EXPECT_FALSE(Exists(u"v"));
  // Creating the same name again would report an existing view if the failed attempt had left an
  // entry behind.
  EXPECT_EQ(Outcome(u"CREATE VIEW v AS SELECT * FROM t"), "done");
  EXPECT_EQ(Open(u"v"), "a,b | 1 10");
}

TEST_F(SqlViewTest, DropViewIsRefusedByEachKindOfReferrer)
{
  ASSERT_EQ(Run(u"CREATE VIEW v AS SELECT * FROM t"), 0);
  const std::vector<std::pair<TKind, std::string>> referrers = {
      {TKind::Trigger, "The view \"v\" cannot be dropped. It is referred to from the trigger \"r\""},
      {TKind::Function, "The view \"v\" cannot be dropped. It is referred to from the user-defined function \"r\""},
      {TKind::Procedure, "The view \"v\" cannot be dropped. It is referred to from the stored procedure \"r\""},
      {TKind::View, "The view \"v\" cannot be dropped. It is referred to from the view \"r\""},
  };
  // The referrer r is deleted at the end of each round, so the next message can come only from the
  // next kind, and the final DROP finds no referrer left.
  for (const auto& [kind, message] : referrers) {
    StoreReferrer(kind, u"r", {u"v"});
    EXPECT_EQ(Outcome(u"DROP VIEW v"), message);
    IqvSqlPSMDictionary& dictionary = *Proxy().GetRoutineDictionary();
    dictionary.Lock();
    dictionary.Delete(kind, u"r");
    dictionary.Unlock();
  }
  EXPECT_TRUE(Exists(u"v"));
  EXPECT_EQ(Outcome(u"DROP VIEW v RESTRICT"), "done");
  EXPECT_FALSE(Exists(u"v"));
  // IF EXISTS turns the missing view into a success; the same statement without it raises.
  EXPECT_EQ(Outcome(u"DROP VIEW IF EXISTS v"), "done");
  EXPECT_EQ(Outcome(u"DROP VIEW v"), "Unknown view:\"v\"");
}

TEST_F(SqlViewTest, StoredAndCopiedForms)
{
  TqvSqlOwned<TqvSqlCREATEVIEW> view(platform::Create<TqvSqlCREATEVIEW>(nullptr));
  view->SetViewName(TqvSqlName::FromText(u"v"));
  view->SetDatabaseName(TqvSqlName::FromText(u"db"));
  view->SetDescription(TqvSqlName::FromText(u"d"));
  auto* columns = platform::Create<TqvSqlNodeList>(view.get());
  auto* column = platform::Create<TqvSqlInsertItem>(columns);
  column->SetColumnName(u"x");
  columns->Add(column);
  view->SetColumns(columns);
  auto* query = platform::Create<TTestTableQuery>(view.get());
  query->TableName = u"t";
  view->SetQuery(query);
  TqvSqlOwned<TqvSqlDROPVIEW> drop(platform::Create<TqvSqlDROPVIEW>(nullptr));
  drop->SetViewName(TqvSqlName::FromText(u"v"));
  drop->SetIfExists(true);

  // The text leaves out the database name and the description although both are set, so equal
  // texts alone do not prove equal nodes.
  EXPECT_EQ(platform::Utf16ToUtf8(view->ToString()), "VIEW v(x) AS SELECT * FROM t");
  EXPECT_EQ(platform::Utf16ToUtf8(drop->ToString()), "DROP VIEW v IF EXISTS");
  for (TqvSqlNode* node : std::initializer_list<TqvSqlNode*>{view.get(), drop.get()}) {
    platform::TMemoryStream stream;
    TqvSqlPSMWriter(stream).WriteNode(*node);
    // Writing leaves the position at the end of the stream, so it must go back to 0 before the
    // node can be read.
    stream.SetPosition(0);
    TqvSqlNodePtr back = TqvSqlPSMReader(stream).ReadNode(nullptr);
    EXPECT_TRUE(back->IsEqual(*node));
    EXPECT_EQ(back->ToString(), node->ToString());
    EXPECT_TRUE(node->Clone(nullptr)->IsEqual(*node));
  }
  TqvSqlNodePtr copy = view->Clone(nullptr);
  // Checked by itself because ToString does not show the description.
  EXPECT_EQ(static_cast<TqvSqlCREATEVIEW&>(*copy).GetDescription(), u"d");
  // query still points into the original view's tree. Renaming its table makes the two differ,
  // which shows that the clone has a query node of its own and that IsEqual compares down into it.
  query->TableName = u"u";
  EXPECT_FALSE(copy->IsEqual(*view));
}

}  // namespace
}  // namespace qvsqlDataDefView_test
}  // namespace quill::test
