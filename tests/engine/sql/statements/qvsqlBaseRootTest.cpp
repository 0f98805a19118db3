// The batch on the fakes: transaction rules of data definition, option
// hints, the stop on a code, the clean-up on an exception, ATOMIC blocks,
// parameters, the statement log, simplification and the filter use.
#include <gtest/gtest.h>

#include <optional>

#include "engine/foundation/qvllBde.h"
#include "platform/Clock.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlBaseRoot_test {
namespace {

using platform::Variant;

// Adds nothing to the fixture. Each test gets its own SqlFakesTest object, but the scenarios
// within one test share Log, Database, Statement and Context, so a later scenario that compares
// calls clears the log first.
class BatchTest : public SqlFakesTest {};

TEST_F(BatchTest, AutoCommitOnDdlDecidesBetweenRefusalAndCommitAroundTheStatement)
{
  // Value is what AUTOCOMMITONDDL is set to, with nullopt leaving it unset; On is how the batch
  // must read it.
  struct Case {
    std::optional<std::u16string> Value;
    bool On;
  };
  // "0x" counts as off just as "0" does, and "yes" counts as on just as "1" does, so an exact
  // match against "0" or "1" would not pass these cases.
  const Case cases[] = {{std::nullopt, false}, {u"", false}, {u"0", false}, {u"0x", false},
                        {u"1", true},          {u"yes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value ? platform::Utf16ToUtf8(*c.Value) : "unset");
    // Each case has its own database and executing statement, so neither the option nor the open
    // transaction of one case reaches the next.
    TFakeDatabase database(&Log);
    TFakeExecutingStatement statement(&Log, &database);
    if (c.Value)
      statement.Owner(TqvSqlOptionOwnerKind::Session).InternalSetOption(u"AUTOCOMMITONDDL", *c.Value);
    // The transaction is opened on the database directly, so the DDL statement meets one that the
    // batch did not start itself.
    ASSERT_EQ(database.StartTransaction(false, false), 0);
    TSqlTreeBuilder b;
    b.Statement(u"before").Ddl(u"create").Statement(u"after");
    auto batch = b.Build();
    batch->SetExecutingStatement(&statement);
    batch->Prepare(&database, nullptr);
    // Cleared after the set-up, or the StartTransaction above would show up in the compared calls.
    Log.clear();
    TqvSqlExecResult result;
    if (!c.On) {
      EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { batch->Execute(Context, result); }),
                u"DDL statements cannot execute while a transaction is active");
      // The statement "before" stands ahead of the DDL statement and still does not run, so the
      // refusal has to come from a check of the whole batch, not from reaching the DDL statement.
      EXPECT_EQ(Calls(), TCallLog{}) << "refused before any statement ran";
    } else {
      EXPECT_EQ(batch->Execute(Context, result), 0);
      // The commit comes directly before "create" and the restart directly after it, so "after"
      // runs inside a transaction again, started with the same flags as the first.
      EXPECT_EQ(Calls(), (TCallLog{u"Execute before", u"Commit", u"Execute create", u"StartTransaction(0,0)",
                                   u"Execute after"}));
    }
  }
}

TEST_F(BatchTest, PreCheckCountsTransactionStatementsOfTheBatch)
{
  // No transaction is open on the database here; the refusal rests only on the Begin that precedes
  // the DDL statement in the batch.
  TSqlTreeBuilder b;
  b.Begin().Ddl(u"create").Commit();
  auto batch = b.Build();
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Run(*batch); }),
            u"DDL statements cannot execute while a transaction is active");
  EXPECT_EQ(Database.TransactionLevel(), 0);

  // With AUTOCOMMITONDDL the batch's own transaction is committed before the
  // DDL statement and a new one started after it.
  Statement.Owner(TqvSqlOptionOwnerKind::Database).InternalSetOption(u"AUTOCOMMITONDDL", u"1");
  TSqlTreeBuilder b2;
  b2.Begin().Ddl(u"create").Commit();
  auto batch2 = b2.Build();
  Log.clear();
  EXPECT_EQ(Run(*batch2), 0);
  // The first start is the batch's Begin and the first commit belongs to the DDL statement. The
  // last commit is the batch's own and closes the transaction that was reopened after "create",
  // which is why the level ends at 0.
  EXPECT_EQ(Calls(), (TCallLog{u"StartTransaction(0,0)", u"Commit", u"Execute create", u"StartTransaction(0,0)",
                               u"Commit"}));
  EXPECT_FALSE(Database.InTransaction());
  EXPECT_EQ(Database.TransactionLevel(), 0);
}

TEST_F(BatchTest, OptionHintsSetAndDeleteOnTheNamedOwner)
{
  // Gives the delete hint below something to remove; otherwise the qvErrObjNotFound checked later
  // would prove nothing.
  Statement.Owner(TqvSqlOptionOwnerKind::Database).InternalSetOption(u"OLD", u"1");
  TSqlTreeBuilder b;
  // With three arguments the hint sets an option, with two it deletes one. The owner names differ
  // in case on purpose: "SESSION" is logged as "session".
  b.Option(u"SESSION", u"NONSTRICTASSIGNMENT", u"1").Option(u"database", u"OLD").Statement(u"s");
  auto batch = b.Build();
  Log.clear();
  EXPECT_EQ(Run(*batch), 0);
  EXPECT_EQ(Calls(), (TCallLog{u"SetOption session NONSTRICTASSIGNMENT=1", u"DeleteOption database OLD",
                               u"Execute s"}));
  std::u16string value;
  // The option was set on the session but is read from the statement owner and in lower case, so
  // the lookup passes on to the session and ignores case.
  EXPECT_EQ(Statement.Owner(TqvSqlOptionOwnerKind::Statement).InternalGetOption(u"nonstrictassignment", value), 0);
  EXPECT_EQ(value, u"1");
  EXPECT_EQ(Statement.Owner(TqvSqlOptionOwnerKind::Database).InternalGetOption(u"OLD", value), qvErrObjNotFound);

  TSqlTreeBuilder bad;
  bad.Option(u"foo", u"x").Statement(u"never");
  auto badBatch = bad.Build();
  Log.clear();
  // Caught by hand because both the code and the text are checked. Without the ADD_FAILURE, a run
  // that throws nothing would pass this part unnoticed.
  try {
    Run(*badBatch);
    ADD_FAILURE() << "no exception";
  } catch (const EqvSqlException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrObjNotFound);
    EXPECT_EQ(e.GetErrorMessage(), u"\"foo\" is not a valid option owner");
  }
  EXPECT_EQ(Calls(), TCallLog{});
}

TEST_F(BatchTest, NonzeroCodeStopsTheBatchAndIsItsResult)
{
  TSqlTreeBuilder b;
  // s1 reads 4 rows and s2 reads none, so the 0 expected below tells replacing from adding up,
  // which would give 4.
  b.Statement(u"s1", [](TFakeStatement& s) { s.RowsRead = 4; })
      .Statement(u"s2", [](TFakeStatement& s) {
        s.ResultCode = qvErrKeyViol;
        s.RowsAffected = 1;
      })
      .Statement(u"s3");
  auto batch = b.Build();
  TqvSqlExecResult result;
  EXPECT_EQ(Run(*batch, &result), qvErrKeyViol);
  EXPECT_EQ(Calls(), (TCallLog{u"Execute s1", u"Execute s2"}));
  EXPECT_EQ(result.RowsRead, 0) << "the rows are those of the last statement run";
  EXPECT_EQ(result.RowsAffected, 1);
  // The context reports the count of the failing statement too: its 1 affected row is kept
  // although the batch stopped on its code.
  EXPECT_EQ(Context.GetRowsAffected(), 1);
}

TEST_F(BatchTest, ExceptionClosesTempTablesAndRollsBackTheExplicitTransaction)
{
  // This row is added before the batch begins its transaction, so it must survive the rollback.
  Database.AddTable(u"Notizen").Column(u"id", qvtInt32).Row({Variant(1)});
  Database.AddTempTable(u"#tmp");
  TSqlTreeBuilder b;
  b.Begin()
      .Statement(u"insert",
                 [this](TFakeStatement& s) {
                   // Adds a second row while the batch's transaction is open. The rollback takes
                   // the table from 2 rows back to 1, which the size check at the end relies on.
                   s.OnExecute = [this](TqvSqlContext&) { Database.FindTable(u"Notizen")->Row({Variant(2)}); };
                 })
      .Statement(u"fails", [](TFakeStatement& s) { s.ThrowText = u"boom"; })
      .Statement(u"never");
  auto batch = b.Build();
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Run(*batch); }), u"boom");
  // The temporary tables are closed before the rollback, and the batch does both itself when the
  // exception passes through it.
  EXPECT_EQ(Calls(), (TCallLog{u"StartTransaction(0,0)", u"Execute insert", u"Execute fails", u"CloseTempTables",
                               u"Rollback"}));
  EXPECT_FALSE(Database.InTransaction());
  EXPECT_EQ(Database.FindTable(u"#tmp"), nullptr);
  EXPECT_EQ(Database.FindTable(u"Notizen")->Rows.size(), 1u) << "the insert was rolled back";
}

TEST_F(BatchTest, AtomicBlocksRunInTheirOwnTransaction)
{
  {
    TSqlTreeBuilder b;
    b.Block(true, [](TSqlBlockBuilder& in) { in.Statement(u"a").Statement(u"b"); });
    auto batch = b.Build();
    EXPECT_EQ(Run(*batch), 0);
    // The second flag is 1 for an ATOMIC block, where a BEGIN in the batch logs (0,0).
    EXPECT_EQ(Calls(), (TCallLog{u"StartTransaction(0,1)", u"Execute a", u"Execute b", u"Commit"}));
    EXPECT_FALSE(Database.InTransaction());
  }
  {
    Log.clear();
    TSqlTreeBuilder b;
    b.Block(true, [](TSqlBlockBuilder& in) {
      in.Statement(u"a").Statement(u"fails", [](TFakeStatement& s) { s.ThrowText = u"x"; });
    });
    auto batch = b.Build();
    EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Run(*batch); }), u"x");
    // The order is the reverse of the explicit transaction's: the block rolls back its own
    // transaction as the exception leaves it, and only then does the batch close the temporary
    // tables. There is one Rollback, since the batch finds no transaction left.
    EXPECT_EQ(Calls(),
              (TCallLog{u"StartTransaction(0,1)", u"Execute a", u"Execute fails", u"Rollback", u"CloseTempTables"}));
    EXPECT_FALSE(Database.InTransaction());
  }
  {
    Log.clear();
    TSqlTreeBuilder b;
    b.Begin().Block(true, [](TSqlBlockBuilder& in) { in.Statement(u"a"); });
    auto batch = b.Build();
    EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Run(*batch); }),
              u"Error on ATOMIC request. Explicit transaction already in progress - nested transactions are not "
              u"supported");
    EXPECT_EQ(Database.TransactionLevel(), 0) << "the batch rolled the explicit transaction back";
  }
  {
    Log.clear();
    TSqlTreeBuilder b;
    // The BEGIN sits two plain blocks deep with nothing to commit or roll it back, which is an
    // error even though no statement failed.
    b.Block(false, [](TSqlBlockBuilder& outer) { outer.Block(false, [](TSqlBlockBuilder& in) { in.Begin(); }); });
    auto batch = b.Build();
    EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Run(*batch); }),
              u"A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back");
  }
  {
    // A refused start is the block's result; nothing runs.
    Log.clear();
    Database.StartFailCode = 10763;
    TSqlTreeBuilder b;
    b.Block(true, [](TSqlBlockBuilder& in) { in.Statement(u"a"); });
    auto batch = b.Build();
    EXPECT_EQ(Run(*batch), 10763);
    // Neither Commit nor Rollback follows, because a start that returns a code leaves no
    // transaction to close.
    EXPECT_EQ(Calls(), TCallLog{u"StartTransaction(0,1)"});
    EXPECT_FALSE(Database.InTransaction());
  }
}

TEST_F(BatchTest, ParameterValuesNeedParameters)
{
  TSqlTreeBuilder b;
  b.Statement(u"s");
  auto batch = b.Build();
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { batch->SetParamValue(0, Variant(1), qvtInt32, 4); }),
            u"Error: Attempt to set parameter on non-parameterized query");
  Variant value;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { batch->GetParamValue(0, value); }),
            u"Error: Attempt to get parameter on non-parameterized query");

  auto& statement = static_cast<TqvSqlRootNode&>(*batch->GetStatement(0));
  // Parameters belong to the statement; the batch calls below reach them by index. Two calls make
  // 0 and 1 the valid indexes.
  statement.AddParam();
  statement.AddParam();
  EXPECT_EQ(statement.GetParamCount(), 2);
  // Having parameters is not enough: until the first SetParamValue, reading one fails with the
  // same message as a statement without parameters.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { batch->GetParamValue(0, value); }),
            u"Error: Attempt to get parameter on non-parameterized query")
      << "no value was ever set";
  // Only index 1 is set. Index 0 can then be read without an error: the batch gives a null Variant
  // for it, the statement a null pointer.
  batch->SetParamValue(1, Variant(u"x"), qvtWideString, 10);
  batch->GetParamValue(1, value);
  EXPECT_EQ(value.AsString(), u"x");
  batch->GetParamValue(0, value);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(statement.GetParamValue(0), nullptr);
  ASSERT_NE(statement.GetParamValue(1), nullptr);
  EXPECT_EQ(statement.GetParamType(1), qvtWideString);
  // Index 2 is one past the last parameter and raises a range error, not the SQL exception used
  // when there are no parameters.
  EXPECT_THROW(batch->SetParamValue(2, Variant(1), qvtInt32, 4), platform::ERangeError);
}

uint64_t gTick = 0;
uint64_t SteppingClock()
{
  // Each reading is 7 later than the one before, so an elapsed time of 7 means exactly two
  // readings per statement, one at each end; a third in between would give 14. The start value
  // does not matter, as only differences are logged.
  return gTick += 7;
}

TEST_F(BatchTest, LogLinesOfAnExecutedBatch)
{
  auto previous = platform::SetTickSource(&SteppingClock);
  TSqlTreeBuilder b;
  b.Statement(u"s1", [](TFakeStatement& s) {
     s.RowsRead = 3;
     s.RowsAffected = 2;
   }).Statement(u"s2");
  auto batch = b.Build();
  batch->SetLogging(true);
  // Switching logging on again must not write a second header; the expected lines hold the engine
  // version once.
  batch->SetLogging(true);
  EXPECT_EQ(Run(*batch), 0);
  // Put back before the checks, as later tests would otherwise read the stepping ticks.
  platform::SetTickSource(previous);
  const std::u16string rule(62, u'=');
  EXPECT_EQ(*batch->GetLogLines(),
            (std::vector<std::u16string>{u"Engine version: 3.0400 Linux", rule, u"Executing  s1;",
                                         u"Rows read:3 Affected:2", u"Elapsed time (ms):7", rule, u"Executing  s2;",
                                         u"Rows read:0 Affected:0", u"Elapsed time (ms):7"}));
  batch->IncLogIndent();
  // The run left nine lines, 0 to 8, so this one is index 9. An empty text still gets the indent,
  // three blanks for one level.
  batch->Log(u"");
  batch->DecLogIndent();
  // One more decrease than increase: the level must not go below zero, and "x" comes out without
  // blanks.
  batch->DecLogIndent();
  batch->Log(u"x");
  EXPECT_EQ(batch->GetLogLines()->at(9), u"   ");
  EXPECT_EQ(batch->GetLogLines()->at(10), u"x");
  // Switching logging off discards the lines, so verbose mode below starts a new log with its own
  // header.
  batch->SetLogging(false);
  EXPECT_EQ(batch->GetLogLines(), nullptr);
  batch->SetVerbose(true);
  EXPECT_EQ(*batch->GetLogLines(), (std::vector<std::u16string>{u"Engine version: 3.0400 Linux", u"Verbose=ON"}));
}

TEST_F(BatchTest, SimplifyRepeatsEachStatementAndLogsTheLoops)
{
  TSqlTreeBuilder b;
  // "a" changes twice, adding a quote mark each time, "b" has nothing to simplify, and "c" could
  // change once but has its flag off.
  b.Statement(u"a", [](TFakeStatement& s) { s.SimplifySteps = 2; })
      .Statement(u"b")
      .Statement(u"c", [](TFakeStatement& s) {
        s.SimplifySteps = 1;
        s.SetSimplifyFlag(false);
      });
  auto batch = b.Build();
  batch->SetVerbose(true);
  EXPECT_TRUE(batch->Simplify());
  EXPECT_EQ(static_cast<TFakeStatement*>(batch->GetStatement(2))->SimplifySteps, 1) << "#S- left it alone";
  // Each loop of "a" is logged with its new form, "b" gets "no change", and "c" does not appear at
  // all.
  const std::vector<std::u16string> expected{
      u"Engine version: 3.0400 Linux", u"Verbose=ON", u" ",  u" ", u"Simplifying:  a;",
      u"Simplification Loop 1",        u"New form: a';", u" ", u"Simplification Loop 2", u"New form: a'';",
      u" ",                            u" ",           u"Simplifying:  b;", u"  no change", u" ",
      u" "};
  EXPECT_EQ(*batch->GetLogLines(), expected);
  // "a" has used up its steps and "c" is still switched off with one step left, so a second pass
  // changes nothing.
  EXPECT_FALSE(batch->Simplify());
}

TEST_F(BatchTest, InvalidatingStatementUnbindsTheEarlierOnesNearestFirst)
{
  TSqlTreeBuilder b;
  b.Statement(u"s1").Statement(u"s2").Statement(u"alter", [](TFakeStatement& s) { s.Invalidates = true; });
  auto batch = b.Build();
  EXPECT_EQ(Run(*batch), 0);
  // Both unbinds happen when "alter" is reached but before it executes, going back from s2 to s1.
  EXPECT_EQ(Calls(), (TCallLog{u"Execute s1", u"Execute s2", u"Unbind s2", u"Unbind s1", u"Execute alter"}));
}

TEST_F(BatchTest, FilterUseNeedsExactlyOneStatement)
{
  TSqlTreeBuilder one;
  // Unknown is used because it is neither true nor false, so the check shows that the batch hands
  // the value on unchanged.
  one.Statement(u"f", [](TFakeStatement& s) { s.FilterValue = qvSqlUnknown; });
  auto batch = one.Build();
  EXPECT_TRUE(batch->CanActAsFilter());
  EXPECT_EQ(batch->EvaluateFilter(Context), qvSqlUnknown);

  TSqlTreeBuilder two;
  two.Statement(u"f", [](TFakeStatement& s) { s.FilterValue = qvSqlTrue; }).Statement(u"g");
  auto batch2 = two.Build();
  EXPECT_FALSE(batch2->CanActAsFilter());
  // The first statement would give true, yet the batch raises an error instead of answering from
  // it.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { batch2->EvaluateFilter(Context); }),
            u"Stand-alone SQL statement expected");
  // A batch without statements is refused like one with two, here through the other filter call.
  TSqlTreeBuilder none;
  auto empty = none.Build();
  Variant value;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { empty->GetFilterValue(Context, value); }),
            u"Stand-alone SQL statement expected");
}

TEST_F(BatchTest, TimeoutHintStartsTheDeadlineBeforeTheFirstStatement)
{
  TSqlTreeBuilder b;
  b.Timeout(5).Statement(u"s");
  auto batch = b.Build();
  try {
    Run(*batch);
    ADD_FAILURE() << "no time-out";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrTimeout);
  }
  // "s" was not executed, so the deadline was noticed ahead of it. No Rollback appears, as no
  // transaction was open.
  EXPECT_EQ(Calls(), TCallLog{u"CloseTempTables"});
  TSqlTreeBuilder b2;
  b2.Timeout(0).Statement(u"s");
  auto batch2 = b2.Build();
  Log.clear();
  EXPECT_EQ(Run(*batch2), 0) << "0 is no deadline";
}

platform::TDateTime gNow = 46000.5;
platform::TDateTime FixedNow()
{
  // Every call moves the time on by 1.0, a whole day in TDateTime, so two separate readings can
  // never be equal.
  return gNow += 1.0;
}

TEST_F(BatchTest, StatementTimeIsRenewedPerStatementAndBlocksRunInTheirScope)
{
  auto previous = SetSqlNow(&FixedNow);
  std::vector<platform::TDateTime> times;
  // Notes the statement time seen from inside Execute. It holds a reference to times, so the
  // vector has to outlive every run of these statements.
  auto record = [&times](TFakeStatement& s) {
    s.OnExecute = [&times](TqvSqlContext& c) { times.push_back(c.GetStatementTime()); };
  };
  TSqlTreeBuilder b;
  b.Statement(u"s1", record).Statement(u"s2", record);
  auto batch = b.Build();
  EXPECT_EQ(Run(*batch), 0);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_LT(times[0], times[1]);

  // A block inside a loop body: a nested block, whose statements get their
  // own statement time; BREAK ends it and the loop.
  TqvSqlOwned<TqvSqlStatementBlock> block(platform::Create<TqvSqlStatementBlock>(nullptr));
  TSqlBlockBuilder in(*block);
  in.Statement(u"a", record)
      .Statement(u"break", [](TFakeStatement& s) { s.OnExecute = [](TqvSqlContext& c) { c.BreakLoop(); }; })
      .Statement(u"never");
  block->SetDatabase(&Database);
  times.clear();
  Log.clear();
  const platform::TDateTime before = Context.GetStatementTime();
  // Stands in for the loop statement that would normally surround the block. NextInScope has to
  // enter the first turn before the block runs, so that BREAK finds a loop to end.
  Context.PushScope(qvScopeLoopBody);
  Context.SetScopeEnd(1);
  ASSERT_TRUE(Context.NextInScope());
  TqvSqlExecResult result;
  // BREAK is not a failure: the block returns 0 and merely skips "never".
  EXPECT_EQ(block->Execute(Context, result), 0);
  EXPECT_EQ(Calls(), (TCallLog{u"Execute a", u"Execute break"}));
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GT(times[0], before) << "set again before the statement, not only by the batch";
  EXPECT_TRUE(Context.HasScope()) << "the block popped its own scope only";
  EXPECT_TRUE(Context.IsScopeTerminated()) << "BREAK ended the loop";
  EXPECT_FALSE(Context.NextInScope());
  Context.PopScope();
  SetSqlNow(previous);
}

TEST_F(BatchTest, StatementTreeBookkeeping)
{
  TSqlTreeBuilder b;
  b.Statement(u"s1").Block(false, [](TSqlBlockBuilder& in) { in.Statement(u"inner"); });
  auto batch = b.Build();
  auto* block = static_cast<TqvSqlStatementBlock*>(batch->GetStatement(1));
  TqvSqlRootNode* inner = block->GetStatement(0);
  // The two owners differ for a nested statement: GetOwnerStatement gives the direct parent, while
  // GetOwnerBlock gives the outermost batch, not the block around it.
  EXPECT_EQ(inner->GetOwnerStatement(), block);
  EXPECT_EQ(inner->GetOwnerBlock(), batch.get());
  EXPECT_EQ(batch->GetSubStatements().size(), 2u);
  // Set on the batch after the tree is complete, these three values must still reach a statement
  // two levels down.
  batch->SetCopyBlobs(true);
  batch->SetOptimize(false);
  batch->SetDatabase(&Database);
  EXPECT_TRUE(inner->GetCopyBlobs());
  EXPECT_FALSE(inner->GetOptimize());
  EXPECT_EQ(inner->GetDatabase(), &Database);
  EXPECT_TRUE(batch->IsAncestorOf(inner));
  EXPECT_FALSE(inner->IsAncestorOf(batch.get()));
  EXPECT_FALSE(inner->IsAncestorOf(inner));
  EXPECT_EQ(batch->ToString(), u" s1; inner; ;");
  EXPECT_EQ(block->GetLastStatement(), inner);
  // This frees the nested statement, so inner must not be used from here on.
  block->ClearStatements();
  EXPECT_TRUE(block->GetSubStatements().empty()) << "freed statements leave their owner's list";
  // A null statement is ignored and takes no place in the list.
  block->AddStatement(nullptr);
  EXPECT_EQ(block->GetStatementCount(), 0);
}

}  // namespace
}  // namespace qvsqlBaseRoot_test
}  // namespace quill::sqltest
