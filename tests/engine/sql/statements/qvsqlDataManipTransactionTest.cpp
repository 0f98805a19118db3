// START TRANSACTION, COMMIT, ROLLBACK and SET PASSWORDS on the fakes; the
// transaction statements also as SQL on a started server engine.
#include <gtest/gtest.h>

#include "tests/engine/sql/ddl/SqlParsedBatchSupport.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlDataManipTransaction_test {
namespace {

using platform::Variant;

// ForEachNode callback: aUser is the caller's vector, so the nodes end up in visiting order.
void CollectNodes(void* aUser, TqvSqlNode* aNode, void*)
{
  static_cast<std::vector<TqvSqlNode*>*>(aUser)->push_back(aNode);
}

class TransactionStatementTest : public SqlFakesTest {
 protected:
  TransactionStatementTest()
  {
    // The row with id 1 exists before a transaction starts, so it must survive each rollback. The
    // tests measure what an insert left behind against it.
    Database.AddTable(u"Notizen").Column(u"id", qvtInt32).Row({Variant(1)});
  }
  std::function<void(TFakeStatement&)> Insert(int32_t aId)
  {
    // Two stages: the outer function sets up the fake statement while the tree is built, the inner
    // one adds the row when that statement executes. The row therefore falls inside the
    // transaction opened by the preceding Begin. Both capture the fixture, so a batch must not
    // outlive the test.
    return [this, aId](TFakeStatement& s) {
      s.OnExecute = [this, aId](TqvSqlContext&) { Database.FindTable(u"Notizen")->Row({Variant(aId)}); };
    };
  }
  size_t Rows() { return Database.FindTable(u"Notizen")->Rows.size(); }
};

TEST_F(TransactionStatementTest, RollbackUndoesAndCommitKeeps)
{
  TSqlTreeBuilder b;
  // Two transactions in one batch: id 2 is inserted and rolled back, then id 3 is inserted and
  // committed, which leaves 1 and 3. The argument of Begin(true) reaches the database as the first
  // number of StartTransaction(1,0).
  b.Begin().Statement(u"insert", Insert(2)).Rollback().Begin(true).Statement(u"insert", Insert(3)).Commit();
  auto batch = b.Build();
  EXPECT_EQ(Run(*batch), 0);
  EXPECT_EQ(Database.FindTable(u"Notizen")->ColumnTexts(0), (std::vector<std::u16string>{u"1", u"3"}));
  EXPECT_EQ(Calls(), (TCallLog{u"StartTransaction(0,0)", u"Execute insert", u"Rollback", u"StartTransaction(1,0)",
                               u"Execute insert", u"Commit"}));
  EXPECT_FALSE(Database.InTransaction());
}

struct TRefusalCase {
  const char* Name;
  // Appends the statements to a builder supplied by the caller, so each run gets a fresh tree.
  std::function<void(TSqlTreeBuilder&)> Build;
  const char* Sql;  // the same batch as SQL text
  std::u16string Message;
};

// Run as trees on the fakes and as SQL on the engine.
std::vector<TRefusalCase> RefusalCases()
{
  // The last case shows that a successful COMMIT ends the transaction: the second one gets the
  // same refusal as a COMMIT that never had a START TRANSACTION.
  return {
      {"second BEGIN", [](TSqlTreeBuilder& b) { b.Begin().Begin(); }, "START TRANSACTION; START TRANSACTION",
       u"Explicit transaction already in progress - nested transactions are not supported"},
      {"COMMIT alone", [](TSqlTreeBuilder& b) { b.Commit(); }, "COMMIT",
       u"No explicit transaction is currently in progress"},
      {"ROLLBACK alone", [](TSqlTreeBuilder& b) { b.Rollback(); }, "ROLLBACK",
       u"No explicit transaction is currently in progress"},
      {"COMMIT after COMMIT", [](TSqlTreeBuilder& b) { b.Begin().Commit().Commit(); },
       "START TRANSACTION; COMMIT; COMMIT", u"No explicit transaction is currently in progress"},
  };
}

TEST_F(TransactionStatementTest, RefusalsAndTheirMessages)
{
  for (const TRefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.Name);
    TSqlTreeBuilder b;
    c.Build(b);
    auto batch = b.Build();
    // These refusals arrive as exceptions and not as a result code of Run, so the message is the
    // thing to compare.
    EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Run(*batch); }), c.Message);
    // This matters most for the second BEGIN: its first BEGIN did start a transaction, so the
    // failing batch must have ended it by the time the exception gets here.
    EXPECT_FALSE(Database.InTransaction());
    EXPECT_EQ(Database.TransactionLevel(), 0);
  }
}

TEST_F(TransactionStatementTest, ServerRefusals)
{
  // A refused start is the statement's result and marks nothing.
  Database.StartFailCode = 10763;
  TSqlTreeBuilder b;
  b.Begin().Statement(u"never");
  auto batch = b.Build();
  // A refused start comes back as the return value of Run, unlike the refused commit below, which
  // throws.
  EXPECT_EQ(Run(*batch), 10763);
  EXPECT_FALSE(Database.InTransaction());
  Database.StartFailCode = 0;

  // A refused commit raises before the state is cleared, so the batch rolls
  // the transaction back.
  Log.clear();
  // The start now succeeds again and only the commit is refused, so the batch fails with a
  // transaction open and a row already inserted.
  Database.CommitFailCode = 10241;
  TSqlTreeBuilder b2;
  b2.Begin().Statement(u"insert", Insert(2)).Commit();
  auto batch2 = b2.Build();
  // Caught by hand because the error code is compared here, not the message.
  try {
    Run(*batch2);
    // Reached only when Run returns normally; without it the check in the handler would be skipped
    // in silence.
    ADD_FAILURE() << "no exception";
  } catch (const EqvSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.GetErrorCode(), 10241);
  }
  // Commit is logged although it was refused. The cleanup after it closes the temporary tables
  // first and rolls back second.
  EXPECT_EQ(Calls(), (TCallLog{u"StartTransaction(0,0)", u"Execute insert", u"Commit", u"CloseTempTables",
                               u"Rollback"}));
  // The insert had made it two rows; the rollback leaves just the row from the constructor.
  EXPECT_EQ(Rows(), 1u);
  EXPECT_FALSE(Database.InTransaction());
}

TEST_F(TransactionStatementTest, TextsAndVisits)
{
  TSqlTreeBuilder b;
  // This batch is built but never executed, so the nested Begin and the order of the statements
  // raise no refusal. Only the texts and the visit depend on them.
  b.Begin()
      .Begin(true)
      .Commit()
      .Rollback()
      .SetPasswords(TqvSqlSetPasswords::kClear, {})
      .SetPasswords(TqvSqlSetPasswords::kAdd, {u"a", u"b"})
      .SetPasswords(TqvSqlSetPasswords::kRemove, {u"a"})
      .SetPasswords(TqvSqlSetPasswords::kReplace, {u"x"});
  auto batch = b.Build();
  // SET PASSWORDS writes its passwords as '***': the texts go into plan logs.
  const std::u16string texts[] = {u" START TRANSACTION",          u" START TRANSACTION SNAPSHOT",
                                  u" COMMIT WORK",                u" ROLLBACK WORK",
                                  u"SET PASSWORDS",               u"SET PASSWORDS ADD '***', '***'",
                                  u"SET PASSWORDS REMOVE '***'", u"SET PASSWORDS '***'"};
  // The loop runs over the batch and indexes texts with the same number, so a statement added to
  // the builder chain needs its text at the same place in the array. The leading blank of the four
  // transaction texts is part of what is compared.
  for (int32_t i = 0; i < batch->GetStatementCount(); ++i)
    EXPECT_EQ(batch->GetStatement(i)->ToString(), texts[i]);

  std::vector<TqvSqlNode*> visited;
  batch->ForEachNode(CollectNodes, &visited, nullptr, true);
  ASSERT_EQ(visited.size(), 5u) << "the batch and the four transaction statements; SET PASSWORDS reports nothing";
  EXPECT_EQ(visited[0], batch.get());
  // The batch takes index 0, so transaction statement i is found at visited[i + 1].
  EXPECT_EQ(visited[4], batch->GetStatement(3));

  // Assign refuses a source of another class. The message names the source first, here the commit,
  // and then the target, here the begin.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { batch->GetStatement(0)->Assign(*batch->GetStatement(2)); }),
            u"TqvSqlCommitTransaction not compatible with TqvSqlBeginTransaction");
}

TEST_F(TransactionStatementTest, SetPasswordsChangesTheListWhenBound)
{
  Database.Passwords = {u"old", u"a"};
  struct Case {
    int32_t Mode;
    std::vector<std::u16string> List;
    std::vector<std::u16string> After;
  };
  // Each After list is what the mode makes of the starting list old, a: clear empties it, replace
  // discards both entries, add appends p3 at the end, and remove takes out a and keeps old.
  const Case cases[] = {{TqvSqlSetPasswords::kClear, {}, {}},
                        {TqvSqlSetPasswords::kReplace, {u"p1", u"p2"}, {u"p1", u"p2"}},
                        {TqvSqlSetPasswords::kAdd, {u"p3"}, {u"old", u"a", u"p3"}},
                        {TqvSqlSetPasswords::kRemove, {u"a"}, {u"old"}}};
  for (const Case& c : cases) {
    // The previous case has changed the list in the shared fake, so each one starts from the same
    // two entries again.
    Database.Passwords = {u"old", u"a"};
    TSqlTreeBuilder b;
    b.SetPasswords(c.Mode, c.List);
    auto batch = b.Build();
    // The list is compared between Prepare and Execute, so a change that happened only on
    // execution would fail the test.
    batch->Prepare(&Database, nullptr);
    EXPECT_EQ(Database.Passwords, c.After) << "mode " << c.Mode << ", after the prepare pass alone";
    TqvSqlExecResult result;
    EXPECT_EQ(batch->Execute(Context, result), 0);
  }
}

TEST_F(TransactionStatementTest, SetPasswordsEquality)
{
  // With nullopt AddPassword is never called, which gives a node without a password list, as
  // opposed to one that holds passwords.
  auto make = [](int32_t aMode, std::optional<std::vector<std::u16string>> aList) {
    TqvSqlOwned<TqvSqlSetPasswords> node(platform::Create<TqvSqlSetPasswords>(nullptr));
    node->SetMode(aMode);
    if (aList)
      for (const auto& p : *aList)
        node->AddPassword(p);
    if (aList && aList->empty())
      node->AddPassword(u"");
    return node;
  };
  using L = std::vector<std::u16string>;
  EXPECT_TRUE(make(0, std::nullopt)->IsEqual(*make(0, std::nullopt)));
  // Without lists the mode decides, so 0 and 1 differ here, while modes 1 and 3 below are equal
  // because their lists match.
  EXPECT_FALSE(make(0, std::nullopt)->IsEqual(*make(1, std::nullopt)));
  EXPECT_TRUE(make(1, L{u"a", u"b"})->IsEqual(*make(3, L{u"a", u"b"}))) << "modes are not compared with lists";
  EXPECT_FALSE(make(1, L{u"a", u"b"})->IsEqual(*make(1, L{u"a", u"B"}))) << "passwords are case-sensitive";
  EXPECT_FALSE(make(1, L{u"a"})->IsEqual(*make(1, std::nullopt)));
  // A common beginning is not enough: the lists must also have the same length.
  EXPECT_FALSE(make(1, L{u"a"})->IsEqual(*make(1, L{u"a", u"b"})));
}

// ---------------------------------------------------------------------------
// The same statements as SQL on a started server engine over a temporary
// folder.

class TransactionStatementEngineTest : public test::SqlParsedBatchTest {
 protected:
  // The base class must have started the engine before SQL can run. A failed ASSERT in SetUp keeps
  // the test body from running against a missing table.
  void SetUp() override
  {
    SqlParsedBatchTest::SetUp();
    ASSERT_EQ(Run(u"CREATE TABLE Notizen (id INTEGER); INSERT INTO Notizen (id) VALUES (1)"), 0);
  }
  // Reads the ids through a table cursor, not through a SELECT, and in the order the cursor
  // delivers them. A table that does not open and a table without rows both give an empty list.
  std::vector<std::u16string> Ids()
  {
    std::vector<std::u16string> ids;
    test::TProxyPtr table = Open(u"Notizen");
    for (bool ok = table && table->First(); ok; ok = table->Next()) {
      Variant value;
      table->GetField(0)->GetValue(value);
      ids.push_back(value.AsString());
    }
    return ids;
  }
  // No explicit transaction is left open: a new one starts and ends.
  void ExpectNoTransaction() { EXPECT_EQ(Run(u"START TRANSACTION; ROLLBACK"), 0); }
};

TEST_F(TransactionStatementEngineTest, RollbackUndoesAndCommitKeeps)
{
  EXPECT_EQ(Run(u"START TRANSACTION; INSERT INTO Notizen (id) VALUES (2); ROLLBACK; "
                u"START TRANSACTION; INSERT INTO Notizen (id) VALUES (3); COMMIT"),
            0);
  EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"1", u"3"}));
  ExpectNoTransaction();
}

TEST_F(TransactionStatementEngineTest, RefusalsAndTheirMessages)
{
  for (const TRefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Run(platform::Utf8ToUtf16(c.Sql)); }), c.Message);
    // Also protects the next case: with a transaction left open, the lone COMMIT would succeed
    // instead of being refused.
    ExpectNoTransaction();
  }
}

}  // namespace
}  // namespace qvsqlDataManipTransaction_test
}  // namespace quill::sqltest
