// Set operations over real result tables: a random model of small operands
// (repeated rows, NULL rows, one and two columns) for every operator and
// chains mixing ALL, the merged column types, the refusals with their
// texts, what a failure leaves of the caller's transaction, and a row the
// result table refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpSetOps.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {
namespace qvsqlTableExpSetOps_test {
namespace {

using platform::Variant;

struct TRow {
  std::optional<int32_t> A;
  std::optional<std::u16string> B;
  bool operator<(const TRow& aOther) const { return std::tie(A, B) < std::tie(aOther.A, aOther.B); }
  bool operator==(const TRow& aOther) const = default;
};
using TRows = std::vector<TRow>;

template <class F>
std::string Failure(F&& aAction)
{
  try {
    aAction();
  } catch (const EqvBaseException& e) {
    return platform::Utf16ToUtf8(e.GetErrorMessage());
  }
  return "";
}

// The operators as the model applies them, left to right.
enum class TOp { Union, UnionAll, Except, ExceptAll, Intersect, IntersectAll };

TRows Distinct(TRows aRows)
{
  std::sort(aRows.begin(), aRows.end());
  aRows.erase(std::unique(aRows.begin(), aRows.end()), aRows.end());
  return aRows;
}

TRows Apply(TOp aOp, const TRows& aLeft, const TRows& aRight)
{
  std::map<TRow, int> right;
  for (const TRow& row : aRight)
    ++right[row];
  TRows out;
  switch (aOp) {
    case TOp::UnionAll:
    case TOp::Union:
      out = aLeft;
      out.insert(out.end(), aRight.begin(), aRight.end());
      return aOp == TOp::Union ? Distinct(out) : out;
    case TOp::Except:
      for (const TRow& row : aLeft)
        if (!right.count(row))
          out.push_back(row);
      return Distinct(out);
    case TOp::ExceptAll:
      for (const TRow& row : aLeft)
        if (right[row] > 0)
          --right[row];
        else
          out.push_back(row);
      return out;
    case TOp::Intersect:
    case TOp::IntersectAll:
      for (const TRow& row : aOp == TOp::Intersect ? Distinct(aLeft) : aLeft)
        if (right[row] > 0) {
          out.push_back(row);
          if (aOp == TOp::IntersectAll)
            --right[row];
          else
            right[row] = 0;
        }
      return out;
  }
  return out;
}

class SqlSetOperationsTest : public SqlProxyTest {
 protected:
  TqvServerDatabase* Server() const { return static_cast<TqvServerDatabase*>(fDatabase); }
  TqvSqlDatabaseProxy* Proxy() { return GetSqlDatabaseProxy(Server(), 2048, 0); }
  bool ServerInTransaction() const
  {
    return dynamic_cast<TqvServerTransContext*>(Server()->GetTransContext())->GetTransaction() != nullptr;
  }

  static std::unique_ptr<TqvSqlFieldDefList> Defs(const std::vector<TColumn>& aColumns)
  {
    auto defs = std::make_unique<TqvSqlFieldDefList>();
    for (const TColumn& column : aColumns) {
      TqvSqlFieldDef def;
      def.Name = column.Name;
      def.Type = column.Type;
      def.Units = column.Units;
      defs->AddField(std::move(def));
    }
    return defs;
  }
  // A result table holding aRows: (A Int32) or (A Int32, B NullString 8).
  TProxyPtr Table(const TRows& aRows, bool aTwoColumns, std::u16string aFirstName = u"A")
  {
    std::vector<TColumn> columns{{aFirstName, qvtInt32}};
    if (aTwoColumns)
      columns.push_back({u"B", qvtNullString, 8});
    TProxyPtr table = Proxy()->CreateTempTable(nullptr, *Defs(columns));
    for (const TRow& row : aRows) {
      table->InitRecord();
      table->GetField(0)->SetValue(row.A ? Variant(*row.A) : Variant::Null(), false, true);
      if (aTwoColumns)
        table->GetField(1)->SetValue(row.B ? Variant(*row.B) : Variant::Null(), false, true);
      EXPECT_EQ(table->InsertRecord(false), 0);
    }
    return table;
  }
  static TRows Rows(TqvSqlTableProxy& aTable)
  {
    TRows rows;
    aTable.FindMatching(false, true, [&] {
      Variant a, b;
      TRow row;
      aTable.GetField(0)->GetValue(a);
      if (!a.IsNull())
        row.A = int32_t(a.AsInt64());
      if (aTable.GetFieldCount() > 1) {
        aTable.GetField(1)->GetValue(b);
        if (!b.IsNull())
          row.B = b.AsString();
      }
      rows.push_back(row);
      return true;
    });
    return rows;
  }
  static TRows RandomRows(std::mt19937& aRandom, bool aTwoColumns)
  {
    TRows rows(aRandom() % 7);
    for (TRow& row : rows) {
      if (aRandom() % 4)
        row.A = int32_t(aRandom() % 3);
      if (aTwoColumns && aRandom() % 4)
        row.B = (aRandom() % 2) ? u"x" : u"X";
    }
    return rows;
  }

  // Runs aFirst followed by the operands: a UNION/EXCEPT chain, or an
  // INTERSECT chain when every operator is one.
  TRows Run(const TRows& aFirst, const std::vector<std::pair<TOp, TRows>>& aOperands, bool aTwoColumns)
  {
    TProxyPtr first = Table(aFirst, aTwoColumns);
    std::vector<TProxyPtr> tables;
    std::vector<TqvSqlSetOperand> operands;
    bool intersect = false;
    for (const auto& [op, rows] : aOperands) {
      tables.push_back(Table(rows, aTwoColumns));
      intersect = op == TOp::Intersect || op == TOp::IntersectAll;
      operands.push_back({op == TOp::Except || op == TOp::ExceptAll ? qvSqlSetExcept : qvSqlSetUnion,
                          op == TOp::UnionAll || op == TOp::ExceptAll || op == TOp::IntersectAll, tables.back().get()});
    }
    TProxyPtr result = intersect ? SqlRunIntersect(nullptr, *Proxy(), nullptr, *first, operands, u"q")
                                 : SqlRunSetOperations(nullptr, *Proxy(), nullptr, *first, operands, u"q");
    return Rows(*result);
  }
};

TEST_F(SqlSetOperationsTest, EveryOperatorFollowsTheModel)
{
  std::mt19937 random(11);
  const TOp ops[] = {TOp::Union, TOp::UnionAll, TOp::Except, TOp::ExceptAll, TOp::Intersect, TOp::IntersectAll};
  for (int round = 0; round < 60; ++round) {
    const bool two = round % 2;
    const TOp op = ops[round % 6];
    const TRows left = RandomRows(random, two);
    const TRows right = RandomRows(random, two);
    TRows got = Run(left, {{op, right}}, two);
    TRows expected = Apply(op, left, right);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(got, expected) << "round " << round << " op " << int(op);
    ASSERT_FALSE(ServerInTransaction()) << "round " << round;
  }
}

TEST_F(SqlSetOperationsTest, ChainsApplyFromLeftToRight)
{
  const TRows a{{1, {}}, {1, {}}, {2, {}}};
  const TRows b{{2, {}}, {3, {}}};
  const TRows c{{3, {}}, {3, {}}, {std::nullopt, {}}, {std::nullopt, {}}};
  // A UNION B UNION ALL C keeps C's duplicates only.
  TRows got = Run(a, {{TOp::Union, b}, {TOp::UnionAll, c}}, false);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (TRows{{{}, {}}, {{}, {}}, {1, {}}, {2, {}}, {3, {}}, {3, {}}, {3, {}}}));
  // A UNION ALL B UNION C has none.
  got = Run(a, {{TOp::UnionAll, b}, {TOp::Union, c}}, false);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (TRows{{{}, {}}, {1, {}}, {2, {}}, {3, {}}}));
  // EXCEPT removes NULL rows with NULL rows and keeps one copy of the rest;
  // EXCEPT ALL removes one row per operand row.
  EXPECT_EQ(Run(c, {{TOp::Except, TRows{{{}, {}}}}}, false), (TRows{{3, {}}}));
  TRows all = Run(c, {{TOp::ExceptAll, TRows{{{}, {}}, {3, {}}}}}, false);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (TRows{{{}, {}}, {3, {}}}));
  // INTERSECT ALL: each operand row matches one row; (NULL, x) meets
  // (NULL, x).
  EXPECT_EQ(Run(TRows{{{}, u"x"}, {{}, u"x"}, {1, u"x"}}, {{TOp::IntersectAll, TRows{{{}, u"x"}, {1, u"X"}}}}, true),
            (TRows{{{}, u"x"}}));
  // Result names come from the first operand.
  TProxyPtr first = Table({{1, {}}}, false, u"First");
  TProxyPtr second = Table({{2, {}}}, false, u"Second");
  TProxyPtr result = SqlRunSetOperations(nullptr, *Proxy(), nullptr, *first, {{qvSqlSetUnion, false, second.get()}}, u"");
  EXPECT_EQ(result->GetField(0)->GetName(), u"First");
}

TEST_F(SqlSetOperationsTest, MergedTypesAndRefusals)
{
  // Integer with Double: Double; short strings of 3 and 10: 10 wide.
  TProxyPtr ints = Proxy()->CreateTempTable(nullptr, *Defs({{u"N", qvtInt32}, {u"S", qvtNullString, 3}}));
  TProxyPtr reals = Proxy()->CreateTempTable(nullptr, *Defs({{u"R", qvtDouble}, {u"T", qvtNullString, 10}}));
  ints->InitRecord();
  ints->GetField(0)->SetValue(Variant(int32_t(1)), false, true);
  ints->GetField(1)->SetValue(Variant(u"abc"), false, true);
  ASSERT_EQ(ints->InsertRecord(false), 0);
  reals->InitRecord();
  reals->GetField(0)->SetValue(Variant(1.5), false, true);
  reals->GetField(1)->SetValue(Variant(u"abcdefghij"), false, true);
  ASSERT_EQ(reals->InsertRecord(false), 0);
  TProxyPtr merged = SqlRunSetOperations(nullptr, *Proxy(), nullptr, *ints, {{qvSqlSetUnion, true, reals.get()}}, u"");
  EXPECT_EQ(merged->GetField(0)->GetDataType(), qvtDouble);
  EXPECT_EQ(merged->GetField(1)->GetUnits(), 10);
  std::vector<std::u16string> values;
  for (bool found = merged->First(); found; found = merged->Next()) {
    Variant n, s;
    merged->GetField(0)->GetValue(n);
    merged->GetField(1)->GetValue(s);
    values.push_back(platform::FloatToStr(n.AsDouble()) + u"|" + s.AsString());
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"1|abc", u"1.5|abcdefghij"}));

  // 2 against 3 columns, for every operator, before a row is copied.
  TProxyPtr two = Table({{1, u"a"}}, true);
  TProxyPtr three = Proxy()->CreateTempTable(nullptr, *Defs({{u"A", qvtInt32}, {u"B", qvtInt32}, {u"C", qvtInt32}}));
  const std::string mismatch = "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"SELECT 1\"";
  for (uint8_t op : {qvSqlSetUnion, qvSqlSetExcept})
    EXPECT_EQ(Failure([&] {
                SqlRunSetOperations(nullptr, *Proxy(), nullptr, *two, {{op, false, three.get()}}, u"SELECT 1");
              }),
              mismatch);
  EXPECT_EQ(Failure([&] { SqlRunIntersect(nullptr, *Proxy(), nullptr, *two, {{0, true, three.get()}}, u"SELECT 1"); }),
            mismatch);
  // Incompatible types.
  TProxyPtr text = Proxy()->CreateTempTable(nullptr, *Defs({{u"A", qvtNullString, 4}, {u"B", qvtNullString, 4}}));
  EXPECT_NE(Failure([&] { SqlRunSetOperations(nullptr, *Proxy(), nullptr, *two, {{0, true, text.get()}}, u""); })
                .find("Union/except/intersect error: Types"),
            std::string::npos);

  // Large objects: EXCEPT refuses with its own text, UNION and INTERSECT
  // without ALL with the sort's text; the ALL forms run.
  auto memo = [&] {
    TProxyPtr table = Proxy()->CreateTempTable(nullptr, *Defs({{u"A", qvtInt32}, {u"Memo", qvtBlobMemo}}));
    table->InitRecord();
    table->GetField(0)->SetValue(Variant(int32_t(1)), false, true);
    table->GetField(1)->SetValue(Variant(u"Text"), false, true);
    EXPECT_EQ(table->InsertRecord(false), 0);
    return table;
  };
  TProxyPtr m1 = memo();
  TProxyPtr m2 = memo();
  EXPECT_EQ(Failure([&] { SqlRunSetOperations(nullptr, *Proxy(), nullptr, *m1, {{qvSqlSetExcept, false, m2.get()}}, u""); }),
            "All columns participating in an EXCEPT statement must be sortable (Memo)");
  const std::string largeObject =
      "Columns of large object type are not allowed in contexts where ordering is required: Memo.";
  EXPECT_EQ(Failure([&] { SqlRunSetOperations(nullptr, *Proxy(), nullptr, *m1, {{qvSqlSetUnion, false, m2.get()}}, u""); }),
            largeObject);
  EXPECT_EQ(Failure([&] { SqlRunIntersect(nullptr, *Proxy(), nullptr, *m1, {{0, false, m2.get()}}, u""); }), largeObject);
  EXPECT_EQ(Rows(*SqlRunSetOperations(nullptr, *Proxy(), nullptr, *m1, {{qvSqlSetUnion, true, m2.get()}}, u"")).size(),
            2u);
  EXPECT_EQ(Rows(*SqlRunIntersect(nullptr, *Proxy(), nullptr, *m1, {{0, true, m2.get()}}, u"")).size(), 1u);
  EXPECT_FALSE(ServerInTransaction());
}

TEST_F(SqlSetOperationsTest, AFailureLeavesTheCallersTransactionAlone)
{
  auto dict = Dictionary({{u"A", qvtInt32}});
  CreateTable(u"Kept", dict.get());
  auto insertRow = [&](int32_t aValue) {
    TProxyPtr kept = Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Kept");
    kept->InitRecord();
    kept->GetField(0)->SetValue(Variant(aValue), false, true);
    ASSERT_EQ(kept->InsertRecord(false), 0);
  };
  auto count = [&] {
    TProxyPtr kept = Proxy()->OpenTable(nullptr, u"", u"", false, 0, u"", u"Kept");
    return Rows(*kept).size();
  };
  TProxyPtr two = Table({{1, u"a"}}, true);
  TProxyPtr memo = Proxy()->CreateTempTable(nullptr, *Defs({{u"A", qvtInt32}, {u"Memo", qvtBlobMemo}}));
  auto failingUnion = [&] {
    SqlRunSetOperations(nullptr, *Proxy(), nullptr, *memo, {{qvSqlSetUnion, false, memo.get()}}, u"");
  };

  // Inside an explicit transaction: the row inserted before the failing
  // UNION stays, the transaction stays open and commits it.
  ASSERT_EQ(Proxy()->StartTransaction(false, true), 0);
  Proxy()->SetInTransaction(true);
  insertRow(7);
  // Duplicate-free results work inside it too.
  EXPECT_EQ(Run({{1, {}}, {1, {}}}, {{TOp::Union, TRows{{1, {}}, {2, {}}}}}, false), (TRows{{1, {}}, {2, {}}}));
  EXPECT_EQ(Run({{1, {}}, {1, {}}, {3, {}}}, {{TOp::Except, TRows{{3, {}}}}}, false), (TRows{{1, {}}}));
  EXPECT_NE(Failure(failingUnion), "");
  EXPECT_TRUE(Proxy()->InTransaction());
  EXPECT_TRUE(ServerInTransaction());
  EXPECT_EQ(count(), 1u);
  Proxy()->Commit();
  Proxy()->SetInTransaction(false);
  EXPECT_EQ(count(), 1u);

  // Outside: nothing is left open.
  EXPECT_NE(Failure(failingUnion), "");
  EXPECT_FALSE(ServerInTransaction());
  EXPECT_EQ(count(), 1u);
}

// Refuses every record insert of the cursor it is attached to.
class TRefuseInserts : public TqvBaseEngineExtender {
  QV_CLASS(TRefuseInserts)
 public:
  using TqvBaseEngineExtender::TqvBaseEngineExtender;
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs) override
  {
    return aEvent == qvevRecordInsert && aBefore ? qvErrLocked : qvErrNone;
  }
};
QV_IMPLEMENT_CLASS(TRefuseInserts, TqvBaseEngineExtender)

// On the database: while armed, every table cursor made from then on (the
// set operation's result among them) refuses its inserts.
class TRefuseInNewCursors : public TqvBaseEngineExtender {
  QV_CLASS(TRefuseInNewCursors)
 public:
  using TqvBaseEngineExtender::TqvBaseEngineExtender;
  TqvErrorCode Notify(uint8_t aEvent, bool, TqvNotifyArgs aArgs) override
  {
    if (Armed && aEvent == qvevChildCreated && aArgs.size() == 1)
      if (auto* cursor = dynamic_cast<TqvServerTableCursor*>(aArgs[0].AsObject()))
        new TRefuseInserts(nullptr, cursor);
    return qvErrNone;
  }
  bool Armed = false;
};
QV_IMPLEMENT_CLASS(TRefuseInNewCursors, TqvBaseEngineExtender)

// A row the result table refuses fails the operation with the table's
// code (it does not vanish from a result reported as complete), for every
// operator; outside an explicit transaction nothing is left open.
TEST_F(SqlSetOperationsTest, ARowTheResultRefusesFailsTheOperationWithItsCode)
{
  TProxyPtr first = Table({{1, {}}, {2, {}}}, false);
  TProxyPtr second = Table({{2, {}}, {3, {}}}, false);
  auto* refuser = new TRefuseInNewCursors(nullptr, Server());
  for (bool intersect : {false, true})
    for (uint8_t op : {qvSqlSetUnion, qvSqlSetExcept})
      for (bool all : {false, true}) {
        if (intersect && op == qvSqlSetExcept)
          continue;
        SCOPED_TRACE(std::to_string(intersect) + " " + std::to_string(op) + " " + std::to_string(all));
        const std::vector<TqvSqlSetOperand> operands{{op, all, second.get()}};
        TqvErrorCode code = 0;
        refuser->Armed = true;
        try {
          TProxyPtr result = intersect ? SqlRunIntersect(nullptr, *Proxy(), nullptr, *first, operands, u"q")
                                       : SqlRunSetOperations(nullptr, *Proxy(), nullptr, *first, operands, u"q");
        } catch (const EqvBaseException& e) {
          code = e.GetErrorCode();
        }
        refuser->Armed = false;
        EXPECT_EQ(code, qvErrLocked);
        EXPECT_FALSE(ServerInTransaction());
      }
  // Unarmed, the same operation runs.
  EXPECT_EQ(Run({{1, {}}, {2, {}}}, {{TOp::Union, TRows{{2, {}}, {3, {}}}}}, false),
            (TRows{{1, {}}, {2, {}}, {3, {}}}));
  refuser->Free();
}

}  // namespace
}  // namespace qvsqlTableExpSetOps_test
}  // namespace quill::test
