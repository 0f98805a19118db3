// The DDL bases: IsDDL, the ATOMIC-block check, and DDL under the batch's
// transaction rules.
#include <gtest/gtest.h>

#include "engine/sql/ddl/qvsqlDataDefBase.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace qvsqlDataDefBase_test {

// A CREATE statement that checks the ATOMIC rule first thing, as the table
// and index statements do.
class TTestCreate : public TqvSqlCREATE {
  QV_SQL_NODE(TTestCreate)

 public:
  explicit TTestCreate(TqvSqlNode* aParent) : TqvSqlCREATE(aParent) {}
  void Assign(const TqvSqlNode& aSource) override { TqvSqlCREATE::Assign(AssignSource<TTestCreate>(aSource)); }
  bool IsEqual(const TqvSqlNode& aOther) const override { return EqualCandidate<TTestCreate>(aOther); }
  void LoadFromPSM(TqvSqlPSMReader&) override {}
  void SaveToPSM(TqvSqlPSMWriter&) const override {}
  std::u16string ToString() const override { return u" CREATE TEST"; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }
  void Bind(bool, TqvSqlContext&) override {}
  TqvErrorCode Execute(TqvSqlContext&, TqvSqlExecResult&) override
  {
    CheckNotInAtomicBlock();
    if (TCallLog* log = FakeNodeLog())
      log->push_back(u"Execute create");
    return 0;
  }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unbind() override {}
};
QV_IMPLEMENT_SQL_NODE(TTestCreate, TqvSqlCREATE)

namespace {

class DataDefBaseTest : public SqlFakesTest {};

TEST_F(DataDefBaseTest, DdlIsRefusedInsideAtomicBlocksOnly)
{
  {
    TSqlTreeBuilder b;
    AddStatement<TTestCreate>(b.Target());
    auto batch = b.Build();
    EXPECT_TRUE(batch->GetStatement(0)->IsDDL());
    EXPECT_EQ(Run(*batch), 0);
    EXPECT_EQ(Calls(), TCallLog{u"Execute create"});
  }
  struct Case {
    bool OuterAtomic, InnerAtomic;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << c.OuterAtomic << c.InnerAtomic);
    TSqlTreeBuilder b;
    b.Block(c.OuterAtomic, [&](TSqlBlockBuilder& in) {
      in.Block(c.InnerAtomic, [](TSqlBlockBuilder& inner) { AddStatement<TTestCreate>(inner.Target()); });
    });
    auto batch = b.Build();
    Log.clear();
    if (c.OuterAtomic || c.InnerAtomic) {
      EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Run(*batch); }),
                u"DDL statements not allowed in ATOMIC blocks");
      EXPECT_EQ(Calls(), (TCallLog{u"StartTransaction(0,1)", u"Rollback", u"CloseTempTables"}));
      EXPECT_FALSE(Database.InTransaction());
    } else {
      EXPECT_EQ(Run(*batch), 0);
      EXPECT_EQ(Calls(), TCallLog{u"Execute create"});
    }
  }
}

// The same blocks as SQL through TqvQuery on a started engine over a
// temporary folder, CREATE TABLE standing for the DDL statement. A row is
// written first in the outer block: an ATOMIC block that refuses the DDL
// takes back what it wrote, and the table is not made.
class DataDefBaseEngineTest : public test::SqlQueryTest {};

TEST_F(DataDefBaseEngineTest, DdlIsRefusedInsideAtomicBlocksOnly)
{
  ASSERT_EQ(Exec(u"CREATE TABLE log (n INTEGER)"), u"done");
  struct Case {
    bool OuterAtomic, InnerAtomic;
  };
  int32_t n = 0;
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << c.OuterAtomic << c.InnerAtomic);
    const std::u16string number = platform::IntToStr(++n);
    const std::u16string outcome =
        Exec(std::u16string(u"BEGIN ") + (c.OuterAtomic ? u"ATOMIC " : u"") + u"INSERT INTO log (n) VALUES (" +
             number + u"); BEGIN " + (c.InnerAtomic ? u"ATOMIC " : u"") + u"CREATE TABLE made" + number +
             u" (a INTEGER); END; END");
    const bool refused = c.OuterAtomic || c.InnerAtomic;
    if (refused)
      EXPECT_NE(outcome.find(u"DDL statements not allowed in ATOMIC blocks"), std::u16string::npos)
          << platform::Utf16ToUtf8(outcome);
    else
      EXPECT_EQ(outcome, u"done");
    // The row stays unless the ATOMIC block that wrote it failed.
    EXPECT_EQ(Select(u"SELECT COUNT(*) FROM log WHERE n = " + number),
              (test::Rows{{c.OuterAtomic ? u"0" : u"1"}}));
    fQuery->Close();
    EXPECT_EQ(Exec(u"DROP TABLE made" + number) == u"done", !refused);
  }
}

}  // namespace
}  // namespace qvsqlDataDefBase_test
}  // namespace quill::sqltest
