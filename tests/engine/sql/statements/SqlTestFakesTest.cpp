// The fakes later SQL tests build on: they must behave as the contracts
// say, or those tests prove nothing.
#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace SqlTestFakes_test {
namespace {

using platform::Variant;

// The three rows are entered as ids 3, 1, 2 with names c, a, b, so that entry order, id order and
// name order differ and a test can tell which one a scan followed.
class SqlTestFakesTest : public SqlFakesTest {
 protected:
  SqlTestFakesTest()
  {
    // Only "pk" is unique: its key is column 0, the id, while "byName" sorts by column 1 and lets
    // names repeat. Name carries the default "neu", which the insert test relies on.
    Database.AddTable(u"Aufgaben")
        .Column(u"id", qvtInt32)
        .Column(u"Name", qvtWideString, Variant(u"neu"))
        .Index(u"byName", {1}, false)
        .Index(u"pk", {0}, true)
        .Row({Variant(3), Variant(u"c")})
        .Row({Variant(1), Variant(u"a")})
        .Row({Variant(2), Variant(u"b")});
  }
  // Walks the table from First in whatever order and range are set at the moment, so the same call
  // shows natural order, index order or a range. It reads column 1 and leaves the cursor behind
  // the last row.
  std::vector<std::u16string> Names(IqvSqlTableProxy& aTable)
  {
    std::vector<std::u16string> names;
    for (bool ok = aTable.First(); ok; ok = aTable.Next()) {
      Variant value;
      aTable.GetField(1)->GetValue(value);
      names.push_back(value.IsNull() ? u"<null>" : value.AsString());
    }
    return names;
  }
};

TEST_F(SqlTestFakesTest, TableProxyOrdersRangesAndRefusesDuplicateKeys)
{
  // The name is found regardless of case; the next open shows that an unknown table gives a null
  // pointer and no exception.
  auto table = Database.OpenTable(nullptr, u"", true, 1, u"aufgaben");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(Database.OpenTable(nullptr, u"", true, 1, u"fehlt"), nullptr);
  EXPECT_EQ(Names(*table), (std::vector<std::u16string>{u"c", u"a", u"b"})) << "natural order";
  table->SetActiveIndex(u"BYNAME");
  EXPECT_EQ(Names(*table), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  // The start bound is included and the end bound is not: of a, b, c the range from b to c keeps
  // only b.
  table->SetRange({Variant(u"b")}, {Variant(u"c")}, 1, 1, true, false, 0);
  EXPECT_EQ(Names(*table), (std::vector<std::u16string>{u"b"}));
  table->CancelRange();
  // The message names the table as it was declared, not as it was spelled when it was opened.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { table->SetActiveIndex(u"nope"); }),
            u"Index nope of table Aufgaben cannot be used: it does not exist");

  table->InitRecord();
  EXPECT_EQ(table->FieldByName(u"NAME")->IsNull(), false) << "the default was applied";
  table->FieldByName(u"id")->SetValue(Variant(2));
  // Id 2 is taken. The unique index refuses the row although no step so far has made "pk" the
  // active one.
  EXPECT_EQ(table->InsertRecord(), qvErrKeyViol);
  // The refused insert left the record buffer usable, so the id is changed in place without
  // another InitRecord.
  table->FieldByName(u"id")->SetNull();
  EXPECT_EQ(table->InsertRecord(), 0);
  EXPECT_EQ(table->InsertRecord(), 0) << "keys holding a NULL may repeat";
  table->FieldByName(u"id")->SetValue(Variant(4));
  EXPECT_EQ(table->InsertRecord(), 0);

  table->SetActiveIndex(u"pk");
  ASSERT_TRUE(table->Last());
  // The reference number identifies the row independently of its key: it still finds the row after
  // the id has become 9.
  TqvSqlRefNr last = table->GetRefNr();
  table->FieldByName(u"id")->SetValue(Variant(1));
  // A refused post changes nothing in the table; the same record is then given a free id and
  // posted.
  EXPECT_EQ(table->PostRecord(), qvErrKeyViol);
  table->FieldByName(u"id")->SetValue(Variant(9));
  EXPECT_EQ(table->PostRecord(), 0);
  EXPECT_EQ(table->GetRecordByID(0, last), 0);
  EXPECT_EQ(table->DeleteRecord(), 0);
  // The number of a deleted row gets an error of its own and is not matched to some other row.
  EXPECT_EQ(table->GetRecordByID(0, last), qvErrRecDeleted);
  // Three rows from the fixture, plus three accepted inserts (two with a NULL id, one with id 4),
  // minus the deleted one.
  EXPECT_EQ(Database.FindTable(u"Aufgaben")->Rows.size(), 5u);

  auto readOnly = Database.OpenTable(nullptr, u"", false, 0, u"Aufgaben");
  ASSERT_TRUE(readOnly->First());
  // Fetching the field is allowed in a table opened this way; the refusal comes from SetValue.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { readOnly->GetField(0)->SetValue(Variant(5)); }),
            u"The value of column Aufgaben.id cannot be modified in this context");
  // The table has two columns, so 2 is the first index out of range.
  EXPECT_THROW(readOnly->GetField(2), platform::ERangeError);

  std::vector<int> freed;
  int key1 = 0, key2 = 0;
  // Notifications are registered under an address, which is also what removes them. Only the
  // second is left when the table goes away, hence the single 2 below.
  readOnly->AddFreeNotification(&key1, [&] { freed.push_back(1); });
  readOnly->AddFreeNotification(&key2, [&] { freed.push_back(2); });
  readOnly->RemoveFreeNotification(&key1);
  int events = 0;
  readOnly->SetCursorEvent([&] { ++events; }, nullptr);
  static_cast<TFakeTableProxy&>(*readOnly).FireCursorEvent();
  EXPECT_EQ(events, 1);
  // The table must be released here: freed is declared later and would be destroyed first, while
  // the remaining callback still writes to it.
  readOnly.reset();
  EXPECT_EQ(freed, std::vector<int>{2});
}

TEST_F(SqlTestFakesTest, NestedTransactionsRestoreTheirSnapshot)
{
  // The reference is used across the rollback, so the snapshot has to be put back into the same
  // table object.
  TFakeTable& table = *Database.FindTable(u"Aufgaben");
  EXPECT_EQ(Database.StartTransaction(false, false), 0);
  table.Row({Variant(4)});
  EXPECT_EQ(Database.StartTransaction(true, false), 0);
  table.Row({Variant(5)});
  EXPECT_EQ(Database.TransactionLevel(), 2);
  // Ends only the inner level: the rows went from 3 to 4 to 5, and the snapshot taken at the inner
  // start had 4. The outer commit then keeps those 4.
  Database.Rollback();
  EXPECT_EQ(table.Rows.size(), 4u);
  Database.Commit();
  EXPECT_EQ(table.Rows.size(), 4u);
  try {
    // No level is open any more, so Commit raises. The Rollback after it, in the same state,
    // passes silently.
    Database.Commit();
    ADD_FAILURE() << "no exception";
  } catch (const EqvSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrNoActiveTran);
  }
  Database.Rollback();
  // Calls are logged even when they fail or have nothing to do: the refused Commit and the last
  // Rollback are both listed. Flags appear as 0 and 1.
  EXPECT_EQ(Calls(), (TCallLog{u"StartTransaction(0,0)", u"StartTransaction(1,0)", u"Rollback", u"Commit",
                               u"Commit", u"Rollback"}));
}

TEST_F(SqlTestFakesTest, RowBuilderScansNestedTablesUnderTheCondition)
{
  // Has to exist before GetSqlQueryEngine is called, since the builder is expected to come from
  // this fake engine; its counter is checked below.
  TFakeQueryEngineInstall install;
  Database.AddTable(u"Gruppe").Column(u"g", qvtInt32).Row({Variant(10)}).Row({Variant(20)});
  auto tasks = Database.OpenTable(nullptr, u"", false, 0, u"Aufgaben");
  auto groups = Database.OpenTable(nullptr, u"", false, 0, u"Gruppe");
  TqvSqlOwned<TFakeCondition> condition(platform::Create<TFakeCondition>(nullptr));
  // Judges the row on which tasks currently stands: id 1 is true, id 2 unknown and id 3 false, so
  // one scan covers all three truth values.
  condition->Truth = [&](TqvSqlContext&) {
    Variant id;
    tasks->GetField(0)->GetValue(id);
    return id.AsInteger() == 2 ? qvSqlUnknown : qvSqlTruth(id.AsInteger() != 3);
  };
  auto builder = GetSqlQueryEngine()->CreateRowBuilder(Context, false, condition.get(), nullptr, &Database);
  builder->AddTable(tasks.get());
  builder->AddTable(groups.get());
  std::vector<std::u16string> rows;
  int64_t read = 0;
  builder->BuildRows(Context, true, read, [&] {
    Variant id, g;
    tasks->GetField(0)->GetValue(id);
    groups->GetField(0)->GetValue(g);
    rows.push_back(id.AsString() + u"/" + g.AsString());
    return true;
  });
  EXPECT_EQ(rows, (std::vector<std::u16string>{u"1/10", u"1/20"})) << "unknown and false rows are left out";
  // The count fits groups as the outer loop: 2 group rows plus 3 task rows for each of them, 8 in
  // all. With tasks outside it would be 3 + 3 * 2 = 9. Rows the condition drops are counted too.
  EXPECT_EQ(read, 2 + 2 * 3);
  EXPECT_EQ(install.Engine.BuildersCreated, 1);
  int calls = 0;
  // The first call makes calls 1, and 1 < 1 is false, so the scan ends although a second row would
  // qualify.
  builder->BuildRows(Context, true, read, [&] { return ++calls < 1; });
  EXPECT_EQ(calls, 1) << "a false answer stops the scan";
}

TEST_F(SqlTestFakesTest, SelectStandInFollowsTheNullRules)
{
  TqvSqlOwned<TqvSqlSELECT> select(platform::Create<TqvSqlSELECT>(nullptr));
  select->Columns = {u"x"};
  const Variant n = Variant::Null();
  // The expected answers for one list of rows and one value: IN, = ALL, = ANY and < ALL, in that
  // order.
  struct Case {
    std::vector<Variant> Rows;
    Variant Value;
    TqvSqlTruthValue In, AllEq, AnyEq, AllLess;
  };
  // Over no rows ALL is true and ANY false, even for a NULL value. Otherwise a NULL matters only
  // if no other row decides: 1 against {2, NULL} is unknown for IN, but = ALL is already false
  // because of the 2. Against {1, NULL}, IN is true and < ALL false, since 1 < 1 fails.
  const Case cases[] = {
      {{}, Variant(1), qvSqlFalse, qvSqlTrue, qvSqlFalse, qvSqlTrue},
      {{}, n, qvSqlFalse, qvSqlTrue, qvSqlFalse, qvSqlTrue},
      {{Variant(1), Variant(2)}, Variant(1), qvSqlTrue, qvSqlFalse, qvSqlTrue, qvSqlFalse},
      {{Variant(2), n}, Variant(1), qvSqlUnknown, qvSqlFalse, qvSqlUnknown, qvSqlUnknown},
      {{Variant(1), n}, Variant(1), qvSqlTrue, qvSqlUnknown, qvSqlTrue, qvSqlFalse},
      {{Variant(1)}, n, qvSqlUnknown, qvSqlUnknown, qvSqlUnknown, qvSqlUnknown},
      {{Variant(5), Variant(6)}, Variant(1), qvSqlFalse, qvSqlFalse, qvSqlFalse, qvSqlTrue},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    select->Rows.clear();
    for (const Variant& v : c.Rows)
      select->Rows.push_back({v});
    EXPECT_EQ(select->ContainsValue(Context, c.Value, false), c.In) << "case " << i;
    // Operator 1 tests equality and 3, used below, tests less-than with the value on the left: 1 <
    // ALL {5, 6} is true.
    EXPECT_EQ(select->CompareAll(Context, 1, c.Value), c.AllEq) << "case " << i;
    EXPECT_EQ(select->CompareAny(Context, 1, c.Value), c.AnyEq) << "case " << i;
    EXPECT_EQ(select->CompareAll(Context, 3, c.Value), c.AllLess) << "case " << i;
  }
  // The rows of the last case still hold one value each, so the refusal goes by the column list.
  select->Columns = {u"x", u"y"};
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { select->ContainsValue(Context, Variant(1), false); }),
            u"Error in IN clause: Single-column query expected");
  // The interface must be found from a plain node pointer as well, not just from the concrete
  // type.
  EXPECT_NE(platform::Supports<IqvSqlSelect>(static_cast<TqvSqlNode*>(select.get())), nullptr);
}

TEST_F(SqlTestFakesTest, RoutineDictionaryKeepsStreamsOfTrees)
{
  IqvSqlPSMDictionary& dictionary = *Database.GetPSMDictionary();
  using K = IqvSqlPSMDictionary::TRoutineKind;
  TSqlTreeBuilder b;
  // The table name put into the statement is what FindReferencing looks for later; no table
  // Notizen has to exist for that.
  b.Statement(u"body", [](TFakeStatement& s) { s.Tables = {u"Notizen"}; });
  auto tree = b.Build();
  dictionary.Lock();
  // AddBegin hands out the stream the tree is written to, and AddEnd completes the entry with its
  // texts. The writing has to happen between the two.
  TqvSqlPSMWriter writer(*dictionary.AddBegin(K::Procedure, u"p1"));
  writer.WriteNode(*tree);
  dictionary.AddEnd(K::Procedure, u"p1", u"", u"desc", u"CREATE PROCEDURE p1 ...");
  dictionary.Unlock();
  EXPECT_EQ(Database.Dictionary().LockDepth, 0);
  EXPECT_TRUE(dictionary.RoutineExists(K::Procedure, u"P1"));
  // Procedures and functions are looked up separately, so the same name under the other kind is
  // unknown.
  EXPECT_FALSE(dictionary.RoutineExists(K::Function, u"p1"));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { dictionary.AddBegin(K::Procedure, u"p1"); }),
            u"Error in ProcedureAddBegin: Procedure already exists: p1");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { dictionary.AddBegin(K::Function, u" "); }),
            u"Function name cannot be blank");

  platform::TStream* stream = dictionary.GetBegin(K::Procedure, u"p1");
  ASSERT_NE(stream, nullptr);
  // The reader works on the dictionary's stream, so the tree is read completely before GetEnd
  // gives the stream back.
  TqvSqlPSMReader reader(*stream);
  TqvSqlNodePtr read = reader.ReadNode(nullptr);
  dictionary.GetEnd(K::Procedure, u"p1");
  EXPECT_TRUE(tree->IsEqual(*read));
  std::u16string referrer;
  // The search goes through the stored tree and ignores case: "notizen" finds the statement that
  // names Notizen.
  EXPECT_TRUE(dictionary.FindReferencing(K::Procedure, u"notizen", referrer));
  EXPECT_EQ(referrer, u"p1");
  EXPECT_FALSE(dictionary.FindReferencing(K::Procedure, u"Gruppe", referrer));
  dictionary.Delete(K::Procedure, u"p1");
  EXPECT_EQ(dictionary.GetBegin(K::Procedure, u"p1"), nullptr);
}

TEST_F(SqlTestFakesTest, FrontEndParsesRegisteredTexts)
{
  TFakeFrontEnd frontEnd;
  // The callback builds a new tree when the registered text is parsed, so the batch handed out can
  // belong to the caller.
  frontEnd.Register(u"COMMIT", [](const TTokenList&) {
    TSqlTreeBuilder b;
    b.Commit();
    return b.Build();
  });
  // Reached through the global accessor, which shows that creating frontEnd was enough to install
  // it.
  IqvSqlFrontEnd& installed = *GetSqlFrontEnd();
  EXPECT_TRUE(installed.IsReservedWord(u"commit"));
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
  TqvSqlParseFailure failure;
  const std::u16string ok = u"COMMIT";
  ASSERT_TRUE(installed.ParseBatch(ok, tokens, batch, failure));
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->ToString(), u" COMMIT WORK;");
  const std::u16string other = u"\n  ROLLBACK";
  EXPECT_FALSE(installed.ParseBatch(other, tokens, batch, failure));
  // The batch of the successful parse before must not survive a failed one.
  EXPECT_EQ(batch, nullptr);
  EXPECT_EQ(failure.Kind, TqvSqlParseFailure::TKind::Syntax);
  EXPECT_EQ(failure.Line, 2);
  EXPECT_EQ(failure.Column, 3);
  const std::u16string bad = u"COMMIT ]";
  EXPECT_FALSE(installed.ParseBatch(bad, tokens, batch, failure));
  // A character that forms no token is reported as such, even after a registered text, and is kept
  // apart from a syntax failure.
  EXPECT_EQ(failure.Kind, TqvSqlParseFailure::TKind::InvalidToken);
}

}  // namespace
}  // namespace SqlTestFakes_test
}  // namespace quill::sqltest
