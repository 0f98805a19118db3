// DELETE and UPDATE on the fake tables: a model test against a std::map in
// implicit and explicit transactions with failing statements, the SET
// semantics, assignment compatibility, messages, stored forms, time-out
// checks, INSERT's three forms and the cursor-event unbinding from another
// thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/sql/expressions/qvsqlCondExpCase.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/fakes/SqlFakeQuery.h"

namespace quill::sqltest {
namespace qvsqlDataManip_test {
namespace {

using platform::Variant;

// The fixture builds statement trees by hand, without a parser, on a fake table t. A test makes a
// statement with NewStatement or NewInsert, hangs conditions, SET items or value rows on it,
// executes it through Run and then reads the outcome straight from the table's rows. Batch,
// Context and Database are shared by all the helpers, so statements made in one test run one after
// another against the same data.
class DataManipTest : public SqlTreeTest {
 protected:
  // The column order k, v, w, s is fixed for the whole fixture: each row literal and each
  // Values[i] index relies on it. The unique index covers column 0, so only k can raise a key
  // violation. Of the four columns only w declares a default, 7; the others fall back to NULL.
  DataManipTest()
  {
    TFakeTable& t = Database.AddTable(u"t");
    t.Column(u"k", qvtInt32).Column(u"v", qvtInt32).Column(u"w", qvtInt32, Variant(7)).Column(u"s", qvtWideString);
    t.Index(u"pk", {0}, true);
    Table = &t;
  }

  // The table reference is created under the statement and the database is set before the
  // statement is returned, because binding looks the table up by its name in that database. A test
  // that needs another table changes TableName on the reference before the first run.
  template <class T>
  T& NewStatement(std::u16string aAlias = {})
  {
    T& statement = AddStatement<T>(*Batch);
    auto* ref = platform::Create<TFakeTableRef>(&statement);
    ref->TableName = u"t";
    ref->Alias = std::move(aAlias);
    statement.SetTableRef(ref);
    statement.SetDatabase(&Database);
    return statement;
  }
  // WHERE column op value under aStatement.
  TqvSqlCondExp* Where(TqvSqlSearchedStatement& aStatement, std::u16string aColumn, TqvSqlRelOp aOp,
                       const TFactorMaker& aValue, std::u16string aQualifier = {})
  {
    // Each node is created with its parent and then handed to that parent through a setter or an
    // AddNew call. The result is one term with one factor. The condition is returned so that a
    // test can add further factors to term 0, which are then joined by AND.
    auto* condition = platform::Create<TqvSqlCondExp>(&aStatement);
    TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
    auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
    factor->SetPredicate(predicate);
    predicate->SetLeft(Expr(predicate, Column(std::move(aQualifier), std::move(aColumn))));
    predicate->SetOperator(aOp);
    predicate->SetRight(Expr(predicate, aValue));
    aStatement.SetCondition(condition);
    return condition;
  }
  // SET aColumn = expression (aMakers joined by "+"), NULL (none) or DEFAULT.
  TqvSqlUpdateItem& Set(TqvSqlUPDATE& aUpdate, std::u16string aColumn, std::vector<TFactorMaker> aMakers,
                        bool aDefault = false)
  {
    auto* item = platform::Create<TqvSqlUpdateItem>(&aUpdate);
    item->SetColumnName(aColumn);
    item->SetDefault(aDefault);
    // No makers means the item gets no expression: it stands for NULL, or for DEFAULT when
    // aDefault is set. With {Column(u"", u"w"), Int(2)} the loop below makes two terms of one
    // factor each, which is w + 2.
    if (!aMakers.empty()) {
      auto* expression = platform::Create<TqvSqlSimpleExpression>(item);
      for (const TFactorMaker& maker : aMakers) {
        // The term has to exist before the maker is called, as the maker creates its factor under
        // that term.
        TqvSqlTerm* term = expression->AddNewTerm();
        term->AddFactor(maker(term));
      }
      item->SetExpression(expression);
    }
    // Items are stored in call order, and the statement's text lists them in that order. The item
    // is returned so that a test can still give it a parser token.
    aUpdate.GetUpdateList().Add(item);
    return *item;
  }
  // Leaving aColumns out and passing an empty vector are different things: the first sets no
  // column list at all, so the INSERT addresses the table's own columns, while the second would
  // set a list without entries. The table is given by name, not through a table reference as in
  // NewStatement.
  TqvSqlINSERT& NewInsert(std::optional<std::vector<std::u16string>> aColumns = {}, std::u16string aTable = u"t")
  {
    TqvSqlINSERT& insert = AddStatement<TqvSqlINSERT>(*Batch);
    insert.SetTableName(aTable);
    insert.SetDatabase(&Database);
    if (aColumns) {
      auto* list = platform::Create<TqvSqlNodeList>(&insert);
      for (const std::u16string& name : *aColumns) {
        auto* item = platform::Create<TqvSqlInsertItem>(list);
        item->SetColumnName(name);
        list->Add(item);
      }
      insert.SetColumns(list);
    }
    return insert;
  }
  using TItem = std::optional<TFactorMaker>;  // nullopt: DEFAULT; a null maker: NULL
  // Converts rows of test items into the fake VALUES node. Rows need not have equal lengths, which
  // lets a test give fewer or more items than there are target columns.
  TFakeValues& Values(TqvSqlINSERT& aInsert, const std::vector<std::vector<TItem>>& aRows)
  {
    auto* values = platform::Create<TFakeValues>(&aInsert);
    for (const auto& row : aRows) {
      std::vector<std::pair<IqvSqlValueList::TItemKind, TqvSqlNode*>> items;
      for (const TItem& item : row) {
        // The order of the checks matters. An empty optional is DEFAULT and must be ruled out
        // before the optional is dereferenced; an optional that holds an empty maker is NULL;
        // anything else is an expression built under the VALUES node.
        if (!item)
          items.emplace_back(IqvSqlValueList::TItemKind::Default, nullptr);
        else if (!*item)
          items.emplace_back(IqvSqlValueList::TItemKind::Null, nullptr);
        else
          items.emplace_back(IqvSqlValueList::TItemKind::Expression, Expr(values, *item));
      }
      values->AddItems(items);
    }
    aInsert.SetValues(values);
    return *values;
  }
  void FromTable(TqvSqlINSERT& aInsert, std::u16string aTable)
  {
    // The query is a stand-alone table read placed under the INSERT. The source table is found by
    // name when the statement runs, so its rows may be filled before or after this call.
    auto* query = platform::Create<TFakeTableQuery>(&aInsert);
    query->TableName = std::move(aTable);
    aInsert.SetQuery(query);
  }
  // CASE WHEN TRUE THEN aThen ELSE aElse END as a factor.
  static TFactorMaker CaseOf(const TFactorMaker& aThen, const TFactorMaker& aElse)
  {
    // The makers are captured by value because the returned lambda is called later, from Set, when
    // the arguments of CaseOf are already gone.
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacFunc>(aTerm);
      auto* node = platform::Create<TqvSqlsfCase>(factor);
      auto* list = platform::Create<TqvSqlWhenClauseList>(node);
      auto* clause = platform::Create<TqvSqlWhenClause>(list);
      auto* condition = platform::Create<TqvSqlCondExp>(clause);
      // The term and factor are created while the predicate's parent is being worked out, and the
      // same factor is fetched again below as GetTerm(0)->GetFactor(0) to receive the predicate.
      // As the predicate's value is true, the THEN result is the one assigned, but both results
      // still take part in the type check.
      auto* predicate = platform::Create<TFakePredicate>(condition->AddNewTerm()->AddNewFactor());
      predicate->Value = Variant(true);
      predicate->Text = u"p";
      condition->GetTerm(0)->GetFactor(0)->SetPredicate(predicate);
      clause->SetCondition(condition);
      clause->SetResult(Expr(clause, aThen));
      list->Add(clause);
      node->SetSearchedClauses(list);
      node->SetElse(Expr(node, aElse));
      factor->SetOperand(node);
      return factor;
    };
  }
  // A failure reaches the caller in one of two ways. A key violation comes back as the code, with
  // the result beside it; binding errors, type errors and time-outs are thrown and pass through
  // here, so tests for those wrap the call in try or EXPECT_THROW.
  std::pair<TqvErrorCode, TqvSqlExecResult> Run(TqvSqlRootNode& aStatement)
  {
    TqvSqlExecResult result;
    TqvErrorCode code = aStatement.Execute(Context, result);
    return {code, result};
  }
  // Reads the rows directly from the fake table, in its natural order and without running a query,
  // so the check does not depend on the code under test. NULL becomes "<null>", which keeps it
  // apart from an empty string.
  std::vector<std::vector<std::u16string>> Rows() const
  {
    std::vector<std::vector<std::u16string>> rows;
    for (const TFakeRow& row : Table->Rows) {
      std::vector<std::u16string> texts;
      for (const Variant& value : row.Values)
        texts.push_back(value.IsNull() ? u"<null>" : value.AsString());
      rows.push_back(texts);
    }
    return rows;
  }
  // Writes rows past the statements: for aCount 3 they are (1, 10, 1, x), (2, 20, 2, x) and (3,
  // 30, 3, x). The values differ by column, so a mixed-up assignment shows. Zero adds nothing.
  void Fill(int aCount)
  {
    for (int k = 1; k <= aCount; ++k)
      Table->Row({Variant(k), Variant(k * 10), Variant(k), Variant(u"x")});
  }

  // Held as a member so that the fake query engine is in place for the whole test. Its
  // BuildersCreated counter is what shows whether a statement kept its row builder between runs.
  TFakeQueryEngineInstall QueryEngine;
  // Points into Database. Tests add further tables after this pointer was taken and keep using it,
  // so AddTable must leave existing tables where they are.
  TFakeTable* Table = nullptr;
};

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The model run: random DELETE, UPDATE and INSERT statements in implicit and
// explicit transactions against a table t (k with a unique index, v), and
// the table as a list of (k, v) rows beside it; -1 stands for NULL. It runs
// on the fakes (the statement trees built as the parser builds them) and on
// a started server engine over a temporary folder (the same statements as
// SQL text through the server statement).

using TModelRow = std::pair<int, int>;
using TModelRows = std::vector<TModelRow>;

// One random statement in a form that both backends can turn into their own: a tree or SQL text.
// Op and Value matter only for DELETE and the UPDATE kinds, Delta only for the UPDATE kinds and
// Rows only for InsertValues and InsertQuery; InsertDefaults uses none of them.
struct TDmlStep {
  enum TKind { Delete, UpdateValue, UpdateKey, InsertValues, InsertQuery, InsertDefaults } Kind = Delete;
  TqvSqlRelOp Op = qvRelOpEqual;  // WHERE k <op> Value (DELETE, UPDATE)
  int Value = 0;
  int Delta = 0;     // SET v = v + Delta or k = k + Delta
  TModelRows Rows;   // the INSERT's rows (InsertQuery: the rows of src)
};

// What RunDmlModel needs from a table under test. An implementation must turn NULL into -1 and
// back, and must report a key violation as a returned code, because the runner compares codes and
// does not expect exceptions.
class TDmlBackend {
 public:
  virtual ~TDmlBackend() = default;
  // Adds rows to t outside any statement of the run.
  virtual void Append(const TModelRows& aRows) = 0;
  // The runner pairs each start with one Commit or Rollback before it starts again, so an
  // implementation need not handle nesting. A transaction may still be open when the run ends.
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual TqvErrorCode Run(const TDmlStep& aStep) = 0;
  // The rows of t; in natural order when NaturalOrder answers true, else
  // in any order.
  virtual TModelRows Rows() = 0;
  virtual bool NaturalOrder() const = 0;
  // Whether an UPDATE of keys that meets a key of a row it has yet to
  // change fails (the fakes change and check the rows one by one in
  // natural order); false: the engine may visit the rows in another order,
  // so such an update either changes every row or none.
  virtual bool KeysCheckedInNaturalOrder() const = 0;
  // Called after each statement, whether it succeeded or failed, with the runner's own idea of
  // whether an explicit transaction is open.
  virtual void CheckTransaction(bool aExplicitOpen) = 0;
};

// For each step the runner first works out on its own list what the statement must do, then runs
// it on the backend and compares the code and all the rows. A statement that must fail has to
// leave the table exactly as the model had it, which proves that its earlier rows were undone.
void RunDmlModel(TDmlBackend& aBackend)
{
  // The fixed seed makes a failing step repeatable. The raw generator output is reduced with %
  // instead of a standard distribution, because the C++ standard fixes the former for a given seed
  // but not the latter.
  std::mt19937 random(107);
  TModelRows model;
  // The first keys are 0, 2, ... 78, so 80 is the next free one. Stepping by two leaves gaps: an
  // UPDATE of key 10 by 1 finds 11 free, while one by 2 meets 12. Both outcomes are wanted in the
  // run.
  int nextKey = 80;
  for (int k = 0; k < 40; ++k)
    model.emplace_back(k * 2, k);
  aBackend.Append(model);
  // The list is taken by value, so sorting leaves the model's own order alone; the steps below
  // depend on that order.
  auto sorted = [](TModelRows aRows) {
    std::sort(aRows.begin(), aRows.end());
    return aRows;
  };
  // Duplicates count in both forms of comparison. That matters because several rows may be equal,
  // such as the (NULL, NULL) rows of DEFAULT VALUES.
  auto same = [&](const TModelRows& aRows, const TModelRows& aExpected) {
    return aBackend.NaturalOrder() ? aRows == aExpected : sorted(aRows) == sorted(aExpected);
  };
  auto check = [&] {
    const TModelRows rows = aBackend.Rows();
    EXPECT_TRUE(same(rows, model));
  };
  // A NULL key satisfies no comparison, as in SQL. Without the first test -1 would count as
  // smaller than each value and be deleted or updated by "k <". Real keys start at 0 and only
  // grow, so none can be mistaken for the marker.
  auto matches = [](int aKey, TqvSqlRelOp aOp, int aValue) {
    if (aKey == -1)
      return false;
    switch (aOp) {
      case qvRelOpLess: return aKey < aValue;
      case qvRelOpGreaterEqual: return aKey >= aValue;
      default: return aKey == aValue;
    }
  };
  const TqvSqlRelOp ops[] = {qvRelOpLess, qvRelOpGreaterEqual, qvRelOpEqual};
  bool explicitOpen = false;
  // The snapshot is taken when an explicit transaction starts and is put back on rollback. Outside
  // an explicit transaction it is stale and must not be used.
  TModelRows committed = model;
  int failures = 0;
  int inserted = 0;
  for (int step = 0; step < 200; ++step) {
    SCOPED_TRACE(step);
    // Each step draws exactly one number here, whichever state it is in. On average a transaction
    // opens in one of ten steps and closes in one of eight. The step that opens a transaction also
    // runs its statement inside it.
    if (!explicitOpen && random() % 10 == 0) {
      aBackend.StartTransaction();
      explicitOpen = true;
      committed = model;
    } else if (explicitOpen && random() % 8 == 0) {
      if (random() % 2) {
        aBackend.Commit();
      } else {
        aBackend.Rollback();
        // Only the rows go back; nextKey keeps its value, so the run does not return to key
        // numbers handed out in the transaction that was undone.
        model = committed;
      }
      explicitOpen = false;
      // Checked at once, before another statement changes the table, so that a loss on commit or a
      // leftover after rollback is reported at its own step.
      check();
    }
    // Rows come back between explicit transactions, so that the table
    // never runs dry.
    if (!explicitOpen && model.size() < 25) {
      TModelRows rows;
      for (int i = 0; i < 10; ++i, nextKey += 2)
        rows.emplace_back(nextKey, i);
      aBackend.Append(rows);
      // The new rows go to the end of the model because a backend with natural order has to return
      // them last.
      model.insert(model.end(), rows.begin(), rows.end());
    }
    TDmlStep statement;
    statement.Op = ops[random() % 3];
    // 0 is DELETE, 1 and 2 are an UPDATE of v, 3 an UPDATE of k, 4 INSERT with VALUES, 5 INSERT
    // from a query and 6 DEFAULT VALUES. Updates of v are therefore twice as frequent as any other
    // kind.
    int kind = static_cast<int>(random() % 7);
    // The upper bound lies a little above nextKey, so conditions that match no row occur as well;
    // such a statement must succeed and change nothing.
    statement.Value = static_cast<int>(random() % static_cast<unsigned>(nextKey + 4));
    // Starting from nextKey gives a usable bound even when no row has a key. With keys from 0 to
    // 78 and nextKey 80, a "less" deletion uses a value from 0 to 5 and removes at most 0, 2 and
    // 4, and a "greater or equal" one uses 75 to 80 and removes at most 76 and 78.
    int minKey = nextKey;
    for (const auto& row : model)
      if (row.first != -1)
        minKey = std::min(minKey, row.first);
    // Deletions stay small: a few keys at either end, or one.
    if (kind == 0 && statement.Op == qvRelOpLess)
      statement.Value = minKey + static_cast<int>(random() % 6);
    else if (kind == 0 && statement.Op == qvRelOpGreaterEqual)
      statement.Value = nextKey - static_cast<int>(random() % 6);
    // Starts as a copy of the model and is changed as the statement would change it. An empty
    // optional means that the statement has to fail with a key violation.
    std::optional<TModelRows> expected = model;
    // What an update of keys that met a key on its way would give when it
    // changed every row: unique keys there leave its outcome to the visit
    // order.
    std::optional<TModelRows> orderDependent;
    // New rows for INSERT: a fresh key, or now and then one that exists.
    auto newRows = [&] {
      // One to three rows. Each has a one in four chance of taking a key from the model, which is
      // certain to clash; if the row picked there has a NULL key, a fresh key is used instead.
      TModelRows rows(1 + random() % 3);
      for (auto& row : rows) {
        int existing = model.empty() ? -1 : model[random() % model.size()].first;
        if (random() % 4 == 0 && existing != -1) {
          row.first = existing;
        } else {
          row.first = nextKey;
          nextKey += 2;
        }
        row.second = static_cast<int>(random() % 50);
      }
      return rows;
    };
    // Each row is compared with the rows added before it by the same statement as well as with the
    // old ones, so two equal keys in one INSERT also clash. NULL keys are exempt, as the unique
    // index admits several of them. After the reset the function must return, since there is no
    // list left to add to.
    auto append = [&](const TModelRows& aRows) {
      for (const auto& row : aRows) {
        for (const auto& other : *expected)
          if (row.first != -1 && other.first == row.first) {
            expected.reset();
            return;
          }
        expected->push_back(row);
      }
    };
    if (kind == 4 || kind == 5) {
      statement.Kind = kind == 4 ? TDmlStep::InsertValues : TDmlStep::InsertQuery;
      statement.Rows = newRows();
      append(statement.Rows);
    } else if (kind == 6) {
      statement.Kind = TDmlStep::InsertDefaults;
      // Neither k nor v has a declared default, so the row is (NULL, NULL). It can't clash, and
      // this kind always succeeds.
      append({{-1, -1}});
    } else if (kind == 0) {
      statement.Kind = TDmlStep::Delete;
      std::erase_if(*expected, [&](const auto& r) { return matches(r.first, statement.Op, statement.Value); });
    } else {
      // Delta runs from 0 to 4. With 0 a row is given the key it already has, which is no clash.
      statement.Delta = static_cast<int>(random() % 5);
      const bool keys = kind == 3;
      statement.Kind = keys ? TDmlStep::UpdateKey : TDmlStep::UpdateValue;
      // Holds the outcome of changing all matching rows at once, without looking at clashes on the
      // way. It is needed only for backends that may visit the rows in another order.
      TModelRows all = model;
      for (size_t i = 0; i < all.size(); ++i)
        if (matches(model[i].first, statement.Op, statement.Value)) {
          if (keys)
            all[i].first += statement.Delta;
          else if (all[i].second != -1)
            all[i].second += statement.Delta;
        }
      for (size_t i = 0; expected && i < expected->size(); ++i) {
        auto& row = (*expected)[i];
        // The condition is tested on the key in the model, which is the key before the statement,
        // and not on the changed copy. A row moved by this update is thus judged only once, by its
        // old key. The indexes of both lists agree, as an UPDATE neither adds nor removes rows.
        if (!matches(model[i].first, statement.Op, statement.Value))
          continue;
        // The new key is compared with the list as it stands now: rows before i already hold their
        // new keys, later ones still their old ones. With keys 10 and 12 in this order and Delta
        // 2, row 10 meets the old 12 and the statement fails, though the final keys 12 and 14
        // would differ.
        if (keys) {
          int key = row.first + statement.Delta;
          for (size_t j = 0; j < expected->size(); ++j)
            if (j != i && (*expected)[j].first == key) {
              expected.reset();
              break;
            }
          // The reset above ends the inner loop but not this pass of the outer one, so the list
          // has to be tested again before it is written.
          if (expected)
            (*expected)[i].first = key;
        } else if (row.second != -1) {
          row.second += statement.Delta;
        }
      }
      // Decides whether a clash on the way was only a matter of order. Keys 10 and 12 both moved
      // by 2 end as 12 and 14, without a duplicate, so success is allowed too. If only 10 moves,
      // the result holds 12 twice and the statement must fail in any order. NULL keys are left out
      // because they do not clash.
      if (keys && !expected && !aBackend.KeysCheckedInNaturalOrder()) {
        std::vector<int> keysAfter;
        for (const auto& row : all)
          if (row.first != -1)
            keysAfter.push_back(row.first);
        std::sort(keysAfter.begin(), keysAfter.end());
        if (std::adjacent_find(keysAfter.begin(), keysAfter.end()) == keysAfter.end())
          orderDependent = all;
      }
    }
    const TqvErrorCode code = aBackend.Run(statement);
    // When an order-dependent update succeeded, the model takes over the full outcome. When it
    // failed, expected is empty and the last branch demands the key violation, so a partly applied
    // update passes in neither case.
    if (orderDependent && code == 0) {
      // The engine changed every row: the whole update counts.
      model = *orderDependent;
    } else if (expected) {
      EXPECT_EQ(code, 0);
      // Has to come before the model is replaced, as the number of inserted rows is the difference
      // in size between the two lists.
      inserted += kind >= 4 ? static_cast<int>(expected->size() - model.size()) : 0;
      model = *expected;
    } else {
      EXPECT_EQ(code, qvErrKeyViol);
      // The model stays as it was, so the check below requires that the failed statement left no
      // trace.
      ++failures;
    }
    check();
    aBackend.CheckTransaction(explicitOpen);
  }
  // These floors guard the test itself. If a change to the random choices made clashes or inserts
  // rare, the comparisons would still pass while covering little; more than 8 failures and more
  // than 40 inserted rows are required.
  EXPECT_GT(failures, 8);
  EXPECT_GT(inserted, 40);
}

// The statements as trees on the fake tables.
class TFakeDml : public TDmlBackend {
 public:
  // Building the trees is left to the callback because the helpers for it are members of the
  // fixture. The table and the database are held by reference and must outlive the backend.
  explicit TFakeDml(std::function<TqvErrorCode(const TDmlStep&)> aRun, TFakeTable& aTable, TFakeDatabase& aDatabase)
      : fRun(std::move(aRun)), fTable(aTable), fDatabase(aDatabase)
  {
  }
  void Append(const TModelRows& aRows) override
  {
    // A row needs a value for each of the four columns. The model does not track w and s, so they
    // get constants.
    for (const auto& [k, v] : aRows)
      fTable.Row({Variant(k), Variant(v), Variant(0), Variant(u"")});
  }
  void StartTransaction() override
  {
    ASSERT_EQ(fDatabase.StartTransaction(false, false), 0);
    // The fake keeps the transaction level and the mark for an explicit transaction apart, and
    // starting one does not set the other here. Both have to be set, or CheckTransaction would see
    // a level of 1 without an open explicit transaction. Commit and Rollback clear the mark again.
    fDatabase.SetInTransaction(true);
  }
  void Commit() override
  {
    fDatabase.Commit();
    fDatabase.SetInTransaction(false);
  }
  void Rollback() override
  {
    fDatabase.Rollback();
    fDatabase.SetInTransaction(false);
  }
  TqvErrorCode Run(const TDmlStep& aStep) override { return fRun(aStep); }
  TModelRows Rows() override
  {
    TModelRows rows;
    // NULL becomes -1 here, matching the marker in the model.
    auto value = [](const Variant& v) { return v.IsNull() ? -1 : int(v.AsInteger()); };
    for (const TFakeRow& row : fTable.Rows)
      rows.emplace_back(value(row.Values[0]), value(row.Values[1]));
    return rows;
  }
  bool NaturalOrder() const override { return true; }
  bool KeysCheckedInNaturalOrder() const override { return true; }
  // Outside an explicit transaction the level must be back at 0 after each statement, which shows
  // that the implicit transaction was closed even when the statement failed. Inside one it must
  // stay at 1.
  void CheckTransaction(bool aExplicitOpen) override
  {
    EXPECT_EQ(fDatabase.InTransaction(), aExplicitOpen);
    EXPECT_EQ(fDatabase.TransactionLevel(), aExplicitOpen ? 1 : 0);
  }

 private:
  std::function<TqvErrorCode(const TDmlStep&)> fRun;
  TFakeTable& fTable;
  TFakeDatabase& fDatabase;
};

// Each step builds a new statement in the batch, so binding is exercised anew each time. src has
// to exist with a and b in this order, because an INSERT from it pairs them with k and v by
// position.
TEST_F(DataManipTest, ModelOfRandomStatementsInImplicitAndExplicitTransactions)
{
  TFakeTable& source = Database.AddTable(u"src");
  source.Column(u"a", qvtInt32).Column(u"b", qvtInt32);
  TFakeDml backend(
      [&](const TDmlStep& aStep) {
        TqvSqlRootNode* statement = nullptr;
        switch (aStep.Kind) {
          case TDmlStep::InsertValues: {
            auto& insert = NewInsert(std::vector<std::u16string>{u"k", u"v"});
            std::vector<std::vector<TItem>> items;
            for (const auto& row : aStep.Rows)
              items.push_back({TItem(Int(row.first)), TItem(Int(row.second))});
            Values(insert, items);
            statement = &insert;
            break;
          }
          case TDmlStep::InsertQuery: {
            // The source rows are replaced directly, without a statement, so src holds just this
            // step's rows whatever an earlier step left in it.
            source.Rows.clear();
            for (const auto& row : aStep.Rows)
              source.Row({Variant(row.first), Variant(row.second)});
            auto& insert = NewInsert(std::vector<std::u16string>{u"k", u"v"});
            FromTable(insert, u"src");
            statement = &insert;
            break;
          }
          case TDmlStep::InsertDefaults: {
            auto& insert = NewInsert();
            insert.SetDefaultValues(true);
            statement = &insert;
            break;
          }
          case TDmlStep::Delete: {
            auto& del = NewStatement<TqvSqlDELETE>();
            Where(del, u"k", aStep.Op, Int(aStep.Value));
            statement = &del;
            break;
          }
          default: {
            auto& update = NewStatement<TqvSqlUPDATE>();
            Where(update, u"k", aStep.Op, Int(aStep.Value));
            // The same column stands on both sides of the assignment, so one branch serves both
            // UPDATE kinds: k = k + Delta or v = v + Delta.
            const std::u16string column = aStep.Kind == TDmlStep::UpdateKey ? u"k" : u"v";
            Set(update, column, {Column(u"", column), Int(aStep.Delta)});
            statement = &update;
            break;
          }
        }
        return Run(*statement).first;
      },
      *Table, Database);
  RunDmlModel(backend);
}

// Of the v values 10 to 50 three are at least 30, hence 3 rows affected, while all 5 are read. The
// condition is qualified by the alias x. A DELETE that matches nothing succeeds with 0, and one
// without a condition removes the 2 rows that are left.
TEST_F(DataManipTest, DeleteCountsRowsAndCommitsItsImplicitTransaction)
{
  Fill(5);
  auto& del = NewStatement<TqvSqlDELETE>(u"x");
  Where(del, u"v", qvRelOpGreaterEqual, Int(30), u"x");
  auto [code, result] = Run(del);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(result.RowsAffected, 3);
  EXPECT_EQ(result.RowsRead, 5);
  EXPECT_EQ(Table->Rows.size(), 2u);
  EXPECT_EQ(Database.TransactionLevel(), 0);

  auto& none = NewStatement<TqvSqlDELETE>();
  Where(none, u"k", qvRelOpEqual, Int(99));
  auto [code2, result2] = Run(none);
  EXPECT_EQ(code2, 0);
  EXPECT_EQ(result2.RowsAffected, 0);

  auto& all = NewStatement<TqvSqlDELETE>();
  auto [code3, result3] = Run(all);
  EXPECT_EQ(result3.RowsAffected, 2);
  EXPECT_TRUE(Table->Rows.empty());
}

// Swapping v and w shows that both expressions see the old row: (2, 20, 2) becomes (2, 2, 20). If
// v were stored before w was computed, w would end as 2.
TEST_F(DataManipTest, UpdateComputesAllValuesFromTheRowAsRead)
{
  Fill(3);
  auto& update = NewStatement<TqvSqlUPDATE>();
  Set(update, u"v", {Column(u"", u"w")});
  Set(update, u"w", {Column(u"", u"v")});
  Set(update, u"s", {});
  auto [code, result] = Run(update);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(result.RowsAffected, 3);
  using R = std::vector<std::vector<std::u16string>>;
  EXPECT_EQ(Rows(), (R{{u"1", u"1", u"10", u"<null>"}, {u"2", u"2", u"20", u"<null>"}, {u"3", u"3", u"30", u"<null>"}}));
}

// w goes back to its declared 7, while v, which declares no default, becomes NULL. Row 1 fails the
// condition and stays as filled. The expected text takes the condition from the node itself, so
// only the UPDATE's own part is pinned here.
TEST_F(DataManipTest, SetDefaultStoresTheDeclaredDefaultOrNull)
{
  Fill(2);
  auto& update = NewStatement<TqvSqlUPDATE>();
  Set(update, u"w", {}, true);
  Set(update, u"v", {}, true);
  Where(update, u"k", qvRelOpEqual, Int(2));
  EXPECT_EQ(Run(update).first, 0);
  using R = std::vector<std::vector<std::u16string>>;
  EXPECT_EQ(Rows(), (R{{u"1", u"10", u"1", u"x"}, {u"2", u"<null>", u"7", u"x"}}));
  EXPECT_EQ(update.ToString(), u"UPDATE  t SET w = DEFAULT , v = DEFAULT  WHERE " + update.GetCondition()->ToString());
}

// Which source type may be assigned to which target type: strictly or
// with NONSTRICTASSIGNMENT, from a parameter (NULL or not) or a column.
struct TAssignmentCase {
  TqvFieldType Source, Target;
  // ParameterNull has a meaning only together with Parameter. Accepted is the expected verdict for
  // the whole combination.
  bool Strict, Parameter, ParameterNull, Accepted;
};

// The table serves the direct check of the rule and the engine test, which runs the strict cases
// without a parameter. It sets pairs side by side: a string goes into an integer only
// non-strictly, a timestamp into a date strictly only from a parameter, and an integer into a GUID
// only as a NULL parameter. A new strict column case needs its types in the engine test's sqlType.
std::vector<TAssignmentCase> AssignmentCases()
{
  return {
      {qvtInt32, qvtInt32, true, false, false, true},     {qvtInt16, qvtDouble, true, false, false, true},
      {qvtFmtBCD, qvtByte, true, false, false, true},     {qvtWideString, qvtInt32, true, false, false, false},
      {qvtWideString, qvtNullString, true, false, false, true}, {qvtBlob, qvtByteArray, true, false, false, true},
      {qvtBoolean, qvtInt32, true, false, false, false},  {qvtInt32, qvtBoolean, true, false, false, false},
      {qvtDate, qvtDateTime, true, false, false, false},  {qvtDateTime, qvtDate, true, true, false, true},
      {qvtDateTime, qvtDate, true, false, false, false},  {qvtWideString, qvtGuid, true, true, false, true},
      {qvtWideString, qvtGuid, true, false, false, false}, {qvtInt32, qvtGuid, true, true, true, true},
      {qvtInt32, qvtGuid, true, true, false, false},      {qvtWideString, qvtInt32, false, false, false, true},
      {qvtBlob, qvtInt32, false, false, false, false},    {qvtBlob, qvtWideString, false, false, false, true},
      {qvtBlobMemo, qvtInt32, false, false, false, false}, {qvtBlobMemo, qvtNullString, false, false, false, true},
      {qvtGuid, qvtDate, false, false, false, true},
  };
}

TEST_F(DataManipTest, AssignmentCompatibilityMatrix)
{
  for (const TAssignmentCase& c : AssignmentCases()) {
    SCOPED_TRACE(testing::Message() << int(c.Source) << " -> " << int(c.Target) << " strict " << c.Strict);
    // Calls the rule on its own, without a statement, so a wrong verdict points at the rule and
    // not at binding.
    auto check = [&] { SqlCheckAssignment(c.Source, 0, c.Target, 0, u"col", c.Strict, c.Parameter, c.ParameterNull); };
    if (c.Accepted)
      EXPECT_NO_THROW(check());
    else
      EXPECT_THROW(check(), EqvInternalSQLException);
  }
  try {
    // Text to text has to pass in silence. Were it refused, the caught message would name another
    // target type and the comparison below would fail.
    SqlCheckAssignment(qvtNullString, 0, qvtWideString, 5, u"name", true, false, false);
    SqlCheckAssignment(qvtWideString, 3, qvtInt32, 0, u"name", true, false, false);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(),
                 "Type mismatch: The source value type (NATIONAL CHARACTER) and the target site type (column: name, "
                 "[INTEGER]) are not assignment compatible");
  }
}

// The mismatch is thrown and the first row still holds 10 afterwards. With NONSTRICTASSIGNMENT set
// for the session the same assignment converts '12' to 12.
TEST_F(DataManipTest, UpdateRefusesAStringForAnIntegerColumnUnlessNonStrict)
{
  Fill(2);
  auto& update = NewStatement<TqvSqlUPDATE>();
  Set(update, u"v", {Str(u"12")});
  try {
    Run(update);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(),
                 "Type mismatch: The source value type (CHARACTER) and the target site type (column: v, [INTEGER]) are "
                 "not assignment compatible");
  }
  EXPECT_EQ(Table->Rows[0].Values[1].AsInteger(), 10);

  TFakeOptionOwner session(u"session", nullptr, nullptr);
  session.InternalSetOption(u"NONSTRICTASSIGNMENT", u"1");
  Database.SessionOptions = &session;
  auto& loose = NewStatement<TqvSqlUPDATE>();
  Set(loose, u"v", {Str(u"12")});
  EXPECT_EQ(Run(loose).first, 0);
  EXPECT_EQ(Table->Rows[1].Values[1].AsInteger(), 12);
  // session is a local object, so the pointer is taken back before it goes out of scope.
  Database.SessionOptions = nullptr;
}

// A SET item whose CASE results do not agree is refused when the statement
// is bound, before any row is touched; agreeing results are assigned.
TEST_F(DataManipTest, UpdateRefusesACaseWithMismatchingResultsAtBinding)
{
  Fill(2);
  auto& update = NewStatement<TqvSqlUPDATE>();
  Set(update, u"v", {CaseOf(Int(1), Str(u"a"))});
  try {
    // Bind is called directly instead of Run, which proves that the mismatch is found while
    // binding. A failed bind must leave the statement unbound and the rows as they were.
    update.Bind(false, Context);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(), "Error: Type mismatch between cases in CASE statement");
  }
  EXPECT_FALSE(update.IsBound());
  EXPECT_EQ(Table->Rows[0].Values[1].AsInteger(), 10);
  EXPECT_EQ(Table->Rows[1].Values[1].AsInteger(), 20);

  auto& agreeing = NewStatement<TqvSqlUPDATE>();
  // Both results are integers and the WHEN condition is true, so each row gets 5.
  Set(agreeing, u"v", {CaseOf(Int(5), Int(6))});
  EXPECT_EQ(Run(agreeing).first, 0);
  EXPECT_EQ(Table->Rows[0].Values[1].AsInteger(), 5);
  EXPECT_EQ(Table->Rows[1].Values[1].AsInteger(), 5);
}

// Three different messages are pinned: one for a table that can't be opened, one for an unknown
// SET column, qualified by the alias when there is one, and one for an unknown name in the
// condition. All three are thrown, not returned as codes.
TEST_F(DataManipTest, MessagesForUnknownTablesAndColumns)
{
  auto& del = NewStatement<TqvSqlDELETE>();
  static_cast<TFakeTableRef*>(del.GetTableRef())->TableName = u"missing";
  try {
    Run(del);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(), "Error in statement: Unable to open table: \"missing\"");
  }
  auto& update = NewStatement<TqvSqlUPDATE>(u"a");
  Set(update, u"nope", {Int(1)});
  try {
    Run(update);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(), "Error in statement: Unknown column: a.nope");
  }
  auto& where = NewStatement<TqvSqlDELETE>();
  Where(where, u"zz", qvRelOpEqual, Int(1));
  try {
    Run(where);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(), "Error in statement: Unable to resolve the identifier \"zz\"");
  }
}

// Statements naming what does not exist, the token of the unknown name
// and the message with its position; run on the engine as they are written.
struct TTokenCase {
  std::u16string Text;
  // Zero-based index into the tokens of Text, with punctuation counted and white space not. In
  // "INSERT INTO t (k, zz)" the tokens are INSERT, INTO, t, (, k, the comma and zz, so zz is 6.
  // The position in the message counts characters from 1: 18 of them stand before zz, which gives
  // 19.
  size_t Token;
  const char* Message;
};

// The texts must be complete SQL, because the engine test executes them as they stand; the tree
// test only takes their tokens.
std::vector<TTokenCase> TokenMessageCases()
{
  return {
      {u"UPDATE t SET nope = 1", 3, "Error in statement: Unknown column nope at line 1, pos 14"},
      {u"INSERT INTO t (k, zz)\n VALUES (1, 2)", 6, "Error in statement: Unknown column zz at line 1, pos 19"},
      {u"INSERT INTO nowhere DEFAULT VALUES", 2,
       "Error in statement: Unable to open table \"nowhere\"  at line 1, pos 13"},
  };
}

TEST_F(DataManipTest, MessagesNameTheParsersTokenWithItsPosition)
{
  // Each statement's unknown name comes from the tokens of its text.
  for (const TTokenCase& c : TokenMessageCases()) {
    SCOPED_TRACE(c.Message);
    const TqvSqlToken* token = Tokens(c.Text).at(c.Token);
    TqvSqlRootNode* statement = nullptr;
    // The shape of the tree is chosen from the text: a leading U means UPDATE, the word DEFAULT
    // means INSERT with default values, anything else an INSERT with VALUES whose second column is
    // unknown. A new case has to fit one of these three shapes.
    if (c.Text[0] == u'U') {
      auto& update = NewStatement<TqvSqlUPDATE>();
      Set(update, u"", {Int(1)}).SetColumnToken(token);
      statement = &update;
    } else if (c.Text.find(u"DEFAULT") != std::u16string::npos) {
      auto& insert = NewInsert();
      // The insert already names the existing table t, so the expected message also shows that the
      // token's name wins over the plain one.
      insert.SetTableToken(token);
      insert.SetDefaultValues(true);
      statement = &insert;
    } else {
      auto& insert = NewInsert(std::vector<std::u16string>{u"k", u""});
      static_cast<TqvSqlInsertItem*>(insert.GetColumns()->GetItem(1))->SetColumnToken(token);
      Values(insert, {{TItem(Int(1)), TItem(Int(2))}});
      statement = &insert;
    }
    try {
      Run(*statement);
      ADD_FAILURE() << "no error";
    } catch (const EqvInternalSQLException& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
  EXPECT_TRUE(Table->Rows.empty());
  EXPECT_EQ(Database.TransactionLevel(), 0);
}

// After the DELETE keys 1, 2 and 3 remain. Setting all to 1 succeeds for the first row and clashes
// at the second, so there is a change to undo. The earlier DELETE must survive this, as the 3 rows
// show, and the explicit transaction must stay open until the rollback brings back the fourth.
TEST_F(DataManipTest, FailedRowInsideAnExplicitTransactionUndoesOnlyTheStatement)
{
  Fill(4);
  ASSERT_EQ(Database.StartTransaction(false, false), 0);
  Database.SetInTransaction(true);
  auto& first = NewStatement<TqvSqlDELETE>();
  Where(first, u"k", qvRelOpEqual, Int(4));
  EXPECT_EQ(Run(first).first, 0);
  auto& clash = NewStatement<TqvSqlUPDATE>();
  Set(clash, u"k", {Int(1)});
  auto [code, result] = Run(clash);
  EXPECT_EQ(code, qvErrKeyViol);
  EXPECT_EQ(result.RowsAffected, 0);
  EXPECT_TRUE(Database.InTransaction());
  EXPECT_EQ(Database.TransactionLevel(), 1);
  EXPECT_EQ(Table->Rows.size(), 3u);
  EXPECT_EQ(Table->Rows[1].Values[0].AsInteger(), 2);
  Database.Rollback();
  Database.SetInTransaction(false);
  EXPECT_EQ(Table->Rows.size(), 4u);
}

TEST_F(DataManipTest, StoredFormsAndTextsRoundTrip)
{
  auto& del = NewStatement<TqvSqlDELETE>(u"x");
  Where(del, u"k", qvRelOpLess, Int(3), u"x");
  auto& update = NewStatement<TqvSqlUPDATE>();
  Set(update, u"v", {Column(u"", u"w"), Int(2)});
  Set(update, u"s", {});
  Set(update, u"w", {}, true);
  Where(update, u"k", qvRelOpEqual, Int(1));
  for (TqvSqlRootNode* node : {static_cast<TqvSqlRootNode*>(&del), static_cast<TqvSqlRootNode*>(&update)}) {
    // The copy goes through the stored form and the clone through memory; both must equal their
    // source, and the copy must give the same text too. The two statements together cover an
    // alias, a sum, NULL, DEFAULT and a condition.
    TqvSqlNodePtr copy = RoundTrip(*node, Batch.get());
    EXPECT_TRUE(copy->IsEqual(*node));
    EXPECT_EQ(copy->ToString(), node->ToString());
    TqvSqlNodePtr clone = node->Clone(Batch.get());
    EXPECT_TRUE(clone->IsEqual(*node));
  }
  EXPECT_EQ(del.ToString(), u"DELETE FROM  t x  WHERE " + del.GetCondition()->ToString());
  EXPECT_FALSE(del.IsEqual(update));
  // The table was named in lower case, so this also pins that names are compared without regard to
  // case.
  EXPECT_TRUE(del.ReferencesTable(u"T"));
  EXPECT_TRUE(update.ReferencesColumn(u"", u"w"));

  // A DELETE's unqualified columns are its target's.
  auto& plain = NewStatement<TqvSqlDELETE>();
  // The column carries no qualifier here, yet it must be found under t and under no other table
  // name.
  Where(plain, u"v", qvRelOpEqual, Int(1));
  EXPECT_TRUE(plain.ReferencesColumn(u"t", u"v"));
  EXPECT_FALSE(plain.ReferencesColumn(u"t", u"k"));
  EXPECT_FALSE(plain.ReferencesColumn(u"other", u"v"));
}

// An unqualified column in the DELETE's own condition belongs to its target table, but one inside
// a sub-query may belong to the sub-query's tables. The test therefore holds on to both field
// references and looks at their table names after the search.
TEST_F(DataManipTest, ReferencesColumnQualifiesTheDeleteItselfButNotItsSubQueries)
{
  // DELETE FROM t WHERE v = 1 AND EXISTS (SELECT ... WHERE c = 2)
  auto& del = NewStatement<TqvSqlDELETE>();
  TqvSqlCondExp* condition = Where(del, u"v", qvRelOpEqual, Int(1));
  TqvSqlCondFactor* factor = condition->GetTerm(0)->AddNewFactor();
  auto* exists = platform::Create<TqvSqlCPExists>(factor);
  factor->SetPredicate(exists);
  auto* select = platform::Create<TqvSqlSELECT>(exists);
  exists->SetSubQuery(select);
  auto* inner = platform::Create<TqvSqlCondExp>(select);
  TqvSqlCondFactor* innerFactor = inner->AddNewTerm()->AddNewFactor();
  auto* compare = platform::Create<TqvSqlCPSimple>(innerFactor);
  innerFactor->SetPredicate(compare);
  compare->SetLeft(Expr(compare, Column(u"", u"c")));
  compare->SetOperator(qvRelOpEqual);
  compare->SetRight(Expr(compare, Int(2)));
  select->Where.reset(inner);

  std::vector<TqvSqlFieldRef*> refs;
  // The callback is a plain function, so the lambda captures nothing and the list travels through
  // the first void pointer. The walk also enters the sub-query, which is why two references are
  // found, the outer one first.
  del.ForEachNode(
      [](void* aRefs, TqvSqlNode* aNode, void*) {
        if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode))
          static_cast<std::vector<TqvSqlFieldRef*>*>(aRefs)->push_back(ref);
      },
      &refs, nullptr, true);
  ASSERT_EQ(refs.size(), 2u);
  // This call has to come before the checks of the table names, because it is the search that puts
  // t into the outer reference. The inner one must stay without a qualifier.
  EXPECT_TRUE(del.ReferencesColumn(u"t", u"v"));
  EXPECT_EQ(refs[0]->GetTableName(), u"t");
  EXPECT_EQ(refs[1]->GetTableName(), u"");
  EXPECT_FALSE(del.ReferencesColumn(u"t", u"c"));
}

// Counts the time-out checks and can make a chosen one expire. With ExpireAt 2 the first check
// gets 0 and calls Continue, so Checks becomes 1; the second gets 1 and the statement throws
// without calling Continue, so Checks stays at 1. With ExpireAt 0 nothing expires.
class CountingTimeout : public IqvOperationTimeout {
 public:
  uint32_t GetRemaining() override { return ExpireAt && Checks + 1 >= ExpireAt ? 1 : 0; }
  void Continue() override { ++Checks; }
  int Checks = 0;
  int ExpireAt = 0;
};

// UPDATE checks once per 128 rows and DELETE once per 100 deletions, so 300 updated and 250
// deleted rows both give 3 checks. The later parts make a check expire to see what is undone,
// first in an implicit and then in an explicit transaction.
TEST_F(DataManipTest, TimeoutChecksOfUpdateAndDelete)
{
  Fill(300);
  CountingTimeout timeout;
  IqvOperationTimeout* previous = qvSetThreadTimeout(&timeout);
  auto& update = NewStatement<TqvSqlUPDATE>();
  Set(update, u"v", {Int(0)});
  EXPECT_EQ(Run(update).first, 0);
  EXPECT_EQ(timeout.Checks, 3);  // before rows 1, 129 and 257

  timeout.Checks = 0;
  auto& del = NewStatement<TqvSqlDELETE>();
  Where(del, u"k", qvRelOpGreater, Int(50));
  EXPECT_EQ(Run(del).second.RowsAffected, 250);
  EXPECT_EQ(timeout.Checks, 3);  // after 1, 101 and 201 deletions

  // A time-out in phase 2 undoes the statement.
  timeout.Checks = 0;
  timeout.ExpireAt = 1;
  auto& again = NewStatement<TqvSqlDELETE>();
  EXPECT_THROW(Run(again), EqvBaseException);
  EXPECT_EQ(Table->Rows.size(), 50u);
  EXPECT_EQ(Database.TransactionLevel(), 0);

  // An exception in a later row of an UPDATE inside an explicit
  // transaction undoes the statement and leaves the transaction open.
  ASSERT_EQ(Database.StartTransaction(false, false), 0);
  Database.SetInTransaction(true);
  Fill(0);
  // The new keys start at 1000 to stay clear of the 50 rows that are left. With 250 rows in all,
  // the second check falls after 128 rows have been updated, so there is work to undo. No row
  // holds v = 2 beforehand, so finding one afterwards would be a leftover.
  for (int k = 1000; k < 1200; ++k)
    Table->Row({Variant(k), Variant(1), Variant(1), Variant(u"")});
  timeout.Checks = 0;
  timeout.ExpireAt = 2;
  auto& late = NewStatement<TqvSqlUPDATE>();
  Set(late, u"v", {Int(2)});
  EXPECT_THROW(Run(late), EqvBaseException);
  EXPECT_EQ(timeout.Checks, 1);
  EXPECT_TRUE(std::all_of(Table->Rows.begin(), Table->Rows.end(),
                          [](const TFakeRow& r) { return r.Values[1].AsInteger() != 2; }));
  EXPECT_TRUE(Database.InTransaction());
  EXPECT_EQ(Database.TransactionLevel(), 1);
  Database.Rollback();
  Database.SetInTransaction(false);
  // The thread keeps a pointer to the time-out object, which is local to this test, so the
  // previous one has to be put back before the test ends.
  qvSetThreadTimeout(previous);
}

TEST_F(DataManipTest, CursorEventUnbindsOnlyWhileNoQueryHoldsTheLock)
{
  Fill(2);
  auto& update = NewStatement<TqvSqlUPDATE>();
  Set(update, u"v", {Int(1)});
  EXPECT_EQ(Run(update).first, 0);
  ASSERT_TRUE(update.IsBound());
  auto* proxy = static_cast<TFakeTableProxy*>(update.GetTableProxy());
  // The lock plays the part of a running query. An event that arrives meanwhile must leave the
  // statement bound, as the run still uses its proxy and expressions; the same event without the
  // lock unbinds it.
  update.Lock();
  proxy->FireCursorEvent();
  EXPECT_TRUE(update.IsBound());
  update.Unlock();
  proxy->FireCursorEvent();
  EXPECT_FALSE(update.IsBound());
  EXPECT_EQ(Run(update).first, 0);
  EXPECT_TRUE(update.IsBound());
  // The proxy is read from the table reference again, not from the earlier pointer, because the
  // statement has been bound anew since then. Binding must have registered the statement for
  // cursor events once more.
  EXPECT_EQ(static_cast<TFakeTableRef*>(update.GetTableRef())->Proxy()->GetCursorEventStatement(), &update);
}

}  // namespace
}  // namespace qvsqlDataManip_test
}  // namespace quill::sqltest

namespace quill::sqltest {
namespace qvsqlDataManip_test {
namespace {

using R = std::vector<std::vector<std::u16string>>;

TEST_F(DataManipTest, InsertValuesWithDefaultNullAndExpressionItems)
{
  // The first row gives only k, so v and w are filled from their defaults: NULL and 7. The second
  // names NULL and DEFAULT explicitly and ends up the same. s is not in the list and becomes NULL.
  auto& partial = NewInsert(std::vector<std::u16string>{u"k", u"v", u"w"});
  Values(partial, {{TItem(Int(1))}, {TItem(Int(2)), TItem(TFactorMaker()), std::nullopt}});
  auto [code, result] = Run(partial);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(result.RowsAffected, 2);
  EXPECT_EQ(Rows(), (R{{u"1", u"<null>", u"7", u"<null>"}, {u"2", u"<null>", u"7", u"<null>"}}));

  // The list runs against the table's order, which shows that values follow the listed names. An
  // explicit NULL for w is stored as NULL and does not turn into the default 7.
  auto& nulls = NewInsert(std::vector<std::u16string>{u"w", u"k"});
  Values(nulls, {{TItem(TFactorMaker()), TItem(Int(3))}});
  EXPECT_EQ(Run(nulls).first, 0);
  EXPECT_EQ(Rows().back(), (std::vector<std::u16string>{u"3", u"<null>", u"<null>", u"<null>"}));

  auto& defaults = NewInsert();
  defaults.SetDefaultValues(true);
  auto [code2, result2] = Run(defaults);
  EXPECT_EQ(code2, 0);
  EXPECT_EQ(result2.RowsAffected, 1);
  EXPECT_EQ(Rows().back(), (std::vector<std::u16string>{u"<null>", u"<null>", u"7", u"<null>"}));
  EXPECT_EQ(Database.TransactionLevel(), 0);
}

// With a column list a short row is filled up, as the test above shows, but without a list a
// single value for the four columns is an error. Too many values are an error in both forms, with
// the two counts in the message. Nothing may be inserted and no transaction left open.
TEST_F(DataManipTest, InsertColumnCountMessages)
{
  struct TCase {
    std::optional<std::vector<std::u16string>> Columns;
    size_t Items;
    const char* Message;
  };
  const TCase cases[] = {
      {std::nullopt, 1,
       "Error in INSERT statement:Source table expression's column count does not match target table"},
      {std::vector<std::u16string>{u"k", u"v"}, 3,
       "Column number mismatch. Source has more columns than target (3 vs 2)"},
      {std::nullopt, 5, "Column number mismatch. Source has more columns than target (5 vs 4)"},
  };
  for (const TCase& c : cases) {
    auto& insert = NewInsert(c.Columns);
    Values(insert, {std::vector<TItem>(c.Items, TItem(Int(1)))});
    try {
      Run(insert);
      ADD_FAILURE() << c.Message;
    } catch (const EqvInternalSQLException& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
  EXPECT_TRUE(Table->Rows.empty());
  EXPECT_EQ(Database.TransactionLevel(), 0);
}

// In the first statement the row with key 1 is already stored when its twin fails, and it has to
// go again. Inside the explicit transaction key 6 is undone likewise, while key 5 from the earlier
// statement stays.
TEST_F(DataManipTest, FailingInsertRowUndoesTheWholeStatementAlsoInsideAnExplicitTransaction)
{
  auto& two = NewInsert(std::vector<std::u16string>{u"k"});
  Values(two, {{TItem(Int(1))}, {TItem(Int(1))}});
  auto [code, result] = Run(two);
  EXPECT_EQ(code, qvErrKeyViol);
  EXPECT_EQ(result.RowsAffected, 0);
  EXPECT_TRUE(Table->Rows.empty());

  ASSERT_EQ(Database.StartTransaction(false, false), 0);
  Database.SetInTransaction(true);
  auto& first = NewInsert(std::vector<std::u16string>{u"k"});
  Values(first, {{TItem(Int(5))}});
  EXPECT_EQ(Run(first).first, 0);
  auto& clash = NewInsert(std::vector<std::u16string>{u"k"});
  Values(clash, {{TItem(Int(6))}, {TItem(Int(5))}});
  EXPECT_EQ(Run(clash).first, qvErrKeyViol);
  EXPECT_TRUE(Database.InTransaction());
  EXPECT_EQ(Database.TransactionLevel(), 1);
  EXPECT_EQ(Rows(), (R{{u"5", u"<null>", u"7", u"<null>"}}));
  Database.Commit();
  Database.SetInTransaction(false);
}

TEST_F(DataManipTest, InsertDoubleIntoDecimalIsScaledOrOverflows)
{
  TFakeTable& money = Database.AddTable(u"money");
  money.Column(u"amount", qvtBCD);
  // Six digits in all and two after the point leave four before it. 1234.5678 fits and is cut, not
  // rounded, to 1234.56, which is 12345600 in units of one ten-thousandth. 123456.5 needs six
  // digits before the point and overflows.
  money.Columns[0].Units = 6;
  money.Columns[0].Decimals = 2;
  auto& fits = NewInsert({}, u"money");
  Values(fits, {{TItem(Fake(Variant(1234.5678), qvtDouble))}});
  EXPECT_EQ(Run(fits).first, 0);
  ASSERT_EQ(money.Rows.size(), 1u);
  EXPECT_EQ(money.Rows[0].Values[0].AsCurrency().Scaled, 12345600);

  auto& overflow = NewInsert({}, u"money");
  Values(overflow, {{TItem(Fake(Variant(123456.5), qvtDouble))}});
  try {
    Run(overflow);
    FAIL();
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 9985);
    EXPECT_NE(std::string(e.what()).find("BCD overflow"), std::string::npos) << e.what();
  }
  EXPECT_EQ(money.Rows.size(), 1u);
}

TEST_F(DataManipTest, InsertFromAQueryPairsVisibleColumnsAndChecksTheirTypes)
{
  TFakeTable& source = Database.AddTable(u"src");
  source.Column(u"a", qvtInt32).Column(u"b", qvtInt32);
  // The hidden column must be skipped on the source side; if it counted, the source would offer
  // three columns for the two targets k and v. The rows still need a value for it.
  TFakeColumn hidden;
  hidden.Name = u"hidden";
  hidden.Hidden = true;
  source.Columns.push_back(hidden);
  source.Row({Variant(1), Variant(10), Variant(0)}).Row({Variant(2), Variant::Null(), Variant(0)});
  auto& insert = NewInsert(std::vector<std::u16string>{u"k", u"v"});
  FromTable(insert, u"src");
  auto [code, result] = Run(insert);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(result.RowsAffected, 2);
  EXPECT_EQ(Rows(), (R{{u"1", u"10", u"7", u"<null>"}, {u"2", u"<null>", u"7", u"<null>"}}));

  // Without a column list the two visible source columns face all four columns of t, which is
  // refused.
  auto& count = NewInsert();
  FromTable(count, u"src");
  try {
    Run(count);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(),
                 "Error in INSERT statement:Source table expression's column count does not match target table");
  }
  TFakeTable& texts = Database.AddTable(u"texts");
  texts.Column(u"name", qvtWideString).Column(u"n", qvtInt32);
  texts.Row({Variant(u"x"), Variant(1)});
  auto& types = NewInsert(std::vector<std::u16string>{u"k", u"v"});
  FromTable(types, u"texts");
  try {
    Run(types);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(),
                 "Error in statement: The type for source column 0 (column name \"name\") is incompatible with the "
                 "type for target column 0 (column name \"k\")");
  }
  // A failing query insert undoes itself only.
  source.Row({Variant(1), Variant(3), Variant(0)});
  ASSERT_EQ(Database.StartTransaction(false, false), 0);
  Database.SetInTransaction(true);
  auto& clash = NewInsert(std::vector<std::u16string>{u"k", u"v"});
  FromTable(clash, u"src");
  EXPECT_EQ(Run(clash).first, qvErrKeyViol);
  EXPECT_EQ(Table->Rows.size(), 2u);
  EXPECT_TRUE(Database.InTransaction());
  Database.Rollback();
  Database.SetInTransaction(false);
}

TEST_F(DataManipTest, InsertMessagesTextsAndStoredForms)
{
  auto& missing = NewInsert({}, u"nowhere");
  missing.SetDefaultValues(true);
  try {
    Run(missing);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(), "Error in statement: Unable to open table: \"nowhere\"");
  }
  // Without a token the message has no position and qualifies the unknown column with the table
  // name, unlike the messages built from the parser's tokens.
  auto& unknown = NewInsert(std::vector<std::u16string>{u"k", u"zz"});
  Values(unknown, {{TItem(Int(1)), TItem(Int(2))}});
  try {
    Run(unknown);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(), "Error in statement: Unknown column: t.zz");
  }

  auto& defaults = NewInsert();
  defaults.SetDefaultValues(true);
  EXPECT_EQ(defaults.ToString(), u"INSERT INTO t DEFAULT VALUES ");
  auto& values = NewInsert(std::vector<std::u16string>{u"k", u"v"});
  values.SetDatabaseName(u"db");
  auto* rows = platform::Create<TFakeValues>(&values);
  rows->AddRow({Variant(1), std::nullopt});
  values.SetValues(rows);
  EXPECT_EQ(values.ToString(), u"INSERT INTO db.t(k, v) " + rows->ToString());
  auto& plain = NewInsert();
  FromTable(plain, u"src");
  EXPECT_EQ(plain.ToString(), u"INSERT INTO t SELECT * FROM src");

  for (TqvSqlINSERT* node : {&defaults, &values}) {
    TqvSqlNodePtr copy = RoundTrip(*node, Batch.get());
    EXPECT_TRUE(copy->IsEqual(*node));
    EXPECT_EQ(copy->ToString(), node->ToString());
    EXPECT_TRUE(node->Clone(Batch.get())->IsEqual(*node));
  }

  // The old form: no marker and version, and then no qualifier.
  platform::TMemoryStream stream;
  {
    TqvSqlPSMWriter writer(stream);
    writer.WriteNode(values);
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(stream.Size()));
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // The stored form begins with the marker 0xFF and four more bytes, followed at offset 5 by the
  // length of the node's name, the name itself and then the node's data. The offsets below depend
  // on this layout, so the test stops here if the marker is not there.
  ASSERT_EQ(bytes[0], 0xFF);
  size_t nameLength = bytes[5];
  size_t data = 6 + nameLength;
  // The old form starts directly with the length byte of the name. The part copied next skips six
  // bytes of data, four for the qualifier's length and two for "db", so another database name
  // above would need another number here.
  std::vector<uint8_t> old(bytes.begin() + 5, bytes.begin() + static_cast<std::ptrdiff_t>(data));
  // Leave out the qualifier: Int32 length and its two bytes.
  old.insert(old.end(), bytes.begin() + static_cast<std::ptrdiff_t>(data + 4 + 2), bytes.end());
  platform::TMemoryStream oldStream;
  oldStream.WriteBuffer(old.data(), static_cast<int64_t>(old.size()));
  oldStream.SetPosition(0);
  TqvSqlPSMReader reader(oldStream);
  TqvSqlNodePtr read = reader.ReadNode(Batch.get());
  auto* insert = dynamic_cast<TqvSqlINSERT*>(read.get());
  ASSERT_NE(insert, nullptr);
  // A form without a qualifier must read back as an empty database name, with the table, the
  // columns and the rows unharmed.
  EXPECT_EQ(insert->GetDatabaseName(), u"");
  EXPECT_EQ(insert->ToString(), u"INSERT INTO t(k, v) " + rows->ToString());
}

}  // namespace
}  // namespace qvsqlDataManip_test
}  // namespace quill::sqltest

namespace quill::sqltest {
namespace qvsqlDataManip_test {
namespace {

TEST_F(DataManipTest, CursorEventsFromAnotherThreadNeverUnbindARunningStatement)
{
  Fill(20);
  auto& update = NewStatement<TqvSqlUPDATE>();
  // The event thread holds one proxy pointer while the statement unbinds and binds again many
  // times, so the table reference has to keep that proxy instead of replacing it.
  static_cast<TFakeTableRef*>(update.GetTableRef())->KeepProxy = true;
  Set(update, u"v", {Column(u"", u"v"), Int(1)});
  // The first run binds the statement, so the proxy can be fetched before the thread starts. It
  // also adds 1 to each v, which the final check takes into account.
  ASSERT_EQ(Run(update).first, 0);
  auto* proxy = static_cast<TFakeTableProxy*>(update.GetTableProxy());

  // Both variables are shared by the two threads, so they are atomic: done tells the event thread
  // to stop, and fired lets this thread see that events really arrive.
  std::atomic<bool> done{false};
  std::atomic<int> fired{0};
  std::thread events([&] {
    while (!done.load()) {
      proxy->FireCursorEvent();
      fired.fetch_add(1);
      std::this_thread::yield();
    }
  });
  // The runs start once the event thread fires and go on until it has
  // fired a few times more while they run, however the threads are
  // scheduled.
  while (fired.load() == 0)
    std::this_thread::yield();
  const int firedBefore = fired.load();
  int failures = 0, runs = 0;
  // At least 300 runs are made, and more if fewer than 10 further events have come in by then.
  // Otherwise a slow event thread could let the test pass without any overlap.
  for (; runs < 300 || fired.load() < firedBefore + 10; ++runs)
    failures += Run(update).first != 0 ? 1 : 0;
  done = true;
  // The thread is joined before the rows and the statement are looked at, and before proxy and the
  // atomics go out of scope.
  events.join();
  EXPECT_EQ(failures, 0);
  // Each v started at k * 10 and grew by 1 in the first run and in each counted one. After 300
  // runs the row with k = 3 must hold 30 + 1 + 300 = 331; a run cut short by an event would leave
  // a smaller number.
  for (const TFakeRow& row : Table->Rows)
    EXPECT_EQ(row.Values[1].AsInteger(), row.Values[0].AsInteger() * 10 + 1 + runs);
  // Idle, the statement unbinds at the event and binds again when run.
  proxy->FireCursorEvent();
  EXPECT_FALSE(update.IsBound());
  EXPECT_EQ(Run(update).first, 0);
  EXPECT_TRUE(update.IsBound());
}

}  // namespace
}  // namespace qvsqlDataManip_test
}  // namespace quill::sqltest

namespace quill::sqltest {
namespace qvsqlDataManip_test {
namespace {

// A NULL of a text type and an integer are accepted for the integer column, while a text value is
// refused although its declared type is the same as the NULL's. The verdict thus depends on the
// parameter's value as well as on its type.
TEST_F(DataManipTest, ParameterExceptionsOfTheAssignmentRule)
{
  Fill(2);
  struct TCase {
    Variant Value;
    TqvFieldType Type;
    bool Accepted;
  };
  const TCase cases[] = {{Variant::Null(), qvtWideString, true}, {Variant(u"x"), qvtWideString, false},
                         {Variant(5), qvtInt32, true}};
  // The parameters are numbered in the batch before their values are set.
  std::vector<TqvSqlUPDATE*> updates;
  // Each Param() takes the next number in the batch, so statement i uses parameter i. All
  // statements are therefore built before the loop that sets the values.
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& update = NewStatement<TqvSqlUPDATE>();
    Set(update, u"v", {Param()});
    updates.push_back(&update);
  }
  for (size_t i = 0; i < std::size(cases); ++i)
    Batch->SetParamValue(static_cast<int32_t>(i), cases[i].Value, cases[i].Type, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    if (cases[i].Accepted)
      EXPECT_EQ(Run(*updates[i]).first, 0);
    else
      EXPECT_THROW(Run(*updates[i]), EqvInternalSQLException);
  }
  EXPECT_EQ(Table->Rows[0].Values[1].AsInteger(), 5);
}

// Two runs of one bound statement must share a single row builder, also when the second finds no
// row. Unbind drops it, and the next run binds again and creates the second one.
TEST_F(DataManipTest, RowBuilderIsKeptUntilUnbinding)
{
  Fill(3);
  auto& del = NewStatement<TqvSqlDELETE>();
  Where(del, u"k", qvRelOpEqual, Int(2));
  EXPECT_EQ(Run(del).second.RowsAffected, 1);
  EXPECT_EQ(Run(del).second.RowsAffected, 0);
  EXPECT_EQ(QueryEngine.Engine.BuildersCreated, 1);
  del.Unbind();
  EXPECT_FALSE(del.IsBound());
  EXPECT_EQ(Run(del).second.RowsAffected, 0);
  EXPECT_TRUE(del.IsBound());
  EXPECT_EQ(QueryEngine.Engine.BuildersCreated, 2);
}

// ---------------------------------------------------------------------------
// The same statements on a started server engine over a temporary folder.

class DataManipEngineTest : public test::SqlQueryTest {
 protected:
  // The base class has to set up the engine first. The tables have the same columns, default and
  // unique index as the fake ones, so both sets of tests can expect the same rows.
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    ASSERT_EQ(Exec(u"CREATE TABLE t (k INTEGER, v INTEGER, w INTEGER DEFAULT 7, s VARCHAR(20))"), u"done");
    ASSERT_EQ(Exec(u"CREATE UNIQUE INDEX pk ON t (k)"), u"done");
    ASSERT_EQ(Exec(u"CREATE TABLE src (a INTEGER, b INTEGER)"), u"done");
  }
  // The code of a statement's failure (0: none) and its message.
  TqvErrorCode Code(const std::u16string& aText)
  {
    // With the second argument set, a failure comes back as "code: message", and the part before
    // the colon is the number. Text without a readable number counts as -1.
    const std::u16string outcome = Exec(aText, true);
    if (outcome == u"done")
      return 0;
    const size_t colon = outcome.find(u':');
    int64_t code = -1;
    if (colon == std::u16string::npos || !platform::TryStrToInt64(outcome.substr(0, colon), code))
      code = -1;
    // A key violation is the only failure the callers count on. Any other is reported here with
    // its statement, since the bare code that goes back to the model run would say little.
    if (code != qvErrKeyViol)
      ADD_FAILURE() << platform::Utf16ToUtf8(aText) << ": " << platform::Utf16ToUtf8(outcome);
    return static_cast<TqvErrorCode>(code);
  }
};

class TEngineDml : public TDmlBackend {
 public:
  // SQL text goes out through two callbacks because executing and selecting are the fixture's
  // business; the backend only writes and reads text.
  TEngineDml(std::function<TqvErrorCode(const std::u16string&)> aRun,
                      std::function<test::Rows(const std::u16string&)> aSelect)
      : fRun(std::move(aRun)), fSelect(std::move(aSelect))
  {
  }
  static std::u16string Number(int aValue) { return aValue == -1 ? u"NULL" : platform::IntToStr(aValue); }
  // The rows (80, 0) and (82, -1) give " VALUES (80, 0), (82, NULL)"; with aExtra each row also
  // gets 0 and '' for w and s. An empty list would give no VALUES at all, so callers must pass at
  // least one row, as the model run does.
  static std::u16string ValuesOf(const TModelRows& aRows, bool aExtra)
  {
    std::u16string text;
    for (const auto& [k, v] : aRows)
      text += (text.empty() ? u" VALUES (" : u", (") + Number(k) + u", " + Number(v) + (aExtra ? u", 0, '')" : u")");
    return text;
  }
  void Append(const TModelRows& aRows) override
  {
    EXPECT_EQ(fRun(u"INSERT INTO t (k, v, w, s)" + ValuesOf(aRows, true)), 0);
  }
  void StartTransaction() override { EXPECT_EQ(fRun(u"START TRANSACTION"), 0); }
  void Commit() override { EXPECT_EQ(fRun(u"COMMIT"), 0); }
  void Rollback() override { EXPECT_EQ(fRun(u"ROLLBACK"), 0); }
  TqvErrorCode Run(const TDmlStep& aStep) override
  {
    // Only the three operators of the model run are known here; any other would silently become
    // "=".
    const std::u16string where =
        u" WHERE k " + std::u16string(aStep.Op == qvRelOpLess ? u"<" : aStep.Op == qvRelOpGreaterEqual ? u">=" : u"=") +
        u" " + platform::IntToStr(aStep.Value);
    switch (aStep.Kind) {
      case TDmlStep::InsertValues:
        return fRun(u"INSERT INTO t (k, v)" + ValuesOf(aStep.Rows, false));
      case TDmlStep::InsertQuery:
        // src is emptied and filled by statements of their own. In an explicit transaction a
        // rollback takes these back too, which does no harm because src is rewritten before each
        // use.
        EXPECT_EQ(fRun(u"DELETE FROM src"), 0);
        EXPECT_EQ(fRun(u"INSERT INTO src (a, b)" + ValuesOf(aStep.Rows, false)), 0);
        return fRun(u"INSERT INTO t (k, v) SELECT a, b FROM src");
      case TDmlStep::InsertDefaults:
        return fRun(u"INSERT INTO t DEFAULT VALUES");
      case TDmlStep::Delete:
        return fRun(u"DELETE FROM t" + where);
      case TDmlStep::UpdateKey:
        return fRun(u"UPDATE t SET k = k + " + platform::IntToStr(aStep.Delta) + where);
      default:
        return fRun(u"UPDATE t SET v = v + " + platform::IntToStr(aStep.Delta) + where);
    }
  }
  TModelRows Rows() override
  {
    TModelRows rows;
    auto value = [](const std::u16string& aText) { return aText == u"<null>" ? -1 : platform::StrToInt(aText); };
    for (const auto& row : fSelect(u"SELECT k, v FROM t"))
      rows.emplace_back(value(row.at(0)), value(row.at(1)));
    return rows;
  }
  // The SELECT has no ORDER BY, so the model run compares the rows as sorted lists.
  bool NaturalOrder() const override { return false; }
  bool KeysCheckedInNaturalOrder() const override { return false; }
  // Nothing is asserted here. On the engine a wrong transaction state can show only in the rows,
  // which the run compares after each commit, rollback and statement.
  void CheckTransaction(bool) override {}

 private:
  std::function<TqvErrorCode(const std::u16string&)> fRun;
  std::function<test::Rows(const std::u16string&)> fSelect;
};

TEST_F(DataManipEngineTest, ModelOfRandomStatementsInImplicitAndExplicitTransactions)
{
  TEngineDml backend(
      [&](const std::u16string& aText) { return Code(aText); },
      [&](const std::u16string& aText) {
        // The rows are taken first and the query is closed afterwards, since the next statement of
        // the run goes through the same query object.
        test::Rows rows = Select(aText);
        fQuery->Close();
        return rows;
      });
  RunDmlModel(backend);
}

// The scenarios of the tests above as SQL on the engine, with the rows and
// messages the fakes give.

class DataManipRowsEngineTest : public DataManipEngineTest {
 protected:
  // There is no ORDER BY, so tests that compare whole lists or use back() rely on the engine
  // returning the rows in the order they were inserted.
  test::Rows TableRows()
  {
    test::Rows rows = Select(u"SELECT k, v, w, s FROM t");
    fQuery->Close();
    return rows;
  }
  // The rows the fakes' Fill(aCount) writes: k, k * 10, k, 'x'.
  void Fill(int aCount)
  {
    // Each row is an INSERT of its own. A failed ASSERT_EQ leaves only this helper, so the calling
    // test goes on and fails at its own checks.
    for (int k = 1; k <= aCount; ++k)
      ASSERT_EQ(Exec(u"INSERT INTO t (k, v, w, s) VALUES (" + platform::IntToStr(k) + u", " +
                     platform::IntToStr(k * 10) + u", " + platform::IntToStr(k) + u", 'x')"),
                u"done");
  }
};

TEST_F(DataManipRowsEngineTest, UpdateComputesAllValuesFromTheRowAsRead)
{
  Fill(3);
  EXPECT_EQ(Exec(u"UPDATE t SET v = w, w = v, s = NULL"), u"done");
  EXPECT_EQ(TableRows(), (test::Rows{{u"1", u"1", u"10", u"<null>"}, {u"2", u"2", u"20", u"<null>"},
                                     {u"3", u"3", u"30", u"<null>"}}));
}

TEST_F(DataManipRowsEngineTest, SetDefaultStoresTheDeclaredDefaultOrNull)
{
  Fill(2);
  EXPECT_EQ(Exec(u"UPDATE t SET w = DEFAULT, v = DEFAULT WHERE k = 2"), u"done");
  EXPECT_EQ(TableRows(), (test::Rows{{u"1", u"10", u"1", u"x"}, {u"2", u"<null>", u"7", u"x"}}));
}

TEST_F(DataManipRowsEngineTest, FailedRowInsideAnExplicitTransactionUndoesOnlyTheStatement)
{
  Fill(4);
  EXPECT_EQ(Exec(u"START TRANSACTION"), u"done");
  EXPECT_EQ(Exec(u"DELETE FROM t WHERE k = 4"), u"done");
  EXPECT_EQ(Code(u"UPDATE t SET k = 1"), qvErrKeyViol);
  // The count is read inside the open transaction and has to show the DELETE but nothing of the
  // failed UPDATE.
  EXPECT_EQ(TableRows().size(), 3u);
  EXPECT_EQ(Exec(u"ROLLBACK"), u"done");
  EXPECT_EQ(TableRows().size(), 4u);
}

TEST_F(DataManipRowsEngineTest, InsertValuesWithDefaultNullAndExpressionItems)
{
  EXPECT_EQ(Exec(u"INSERT INTO t (k, v, w) VALUES (1), (2, NULL, DEFAULT)"), u"done");
  EXPECT_EQ(TableRows(), (test::Rows{{u"1", u"<null>", u"7", u"<null>"}, {u"2", u"<null>", u"7", u"<null>"}}));
  EXPECT_EQ(Exec(u"INSERT INTO t (w, k) VALUES (NULL, 3)"), u"done");
  EXPECT_EQ(TableRows().back(), (std::vector<std::u16string>{u"3", u"<null>", u"<null>", u"<null>"}));
  EXPECT_EQ(Exec(u"INSERT INTO t DEFAULT VALUES"), u"done");
  EXPECT_EQ(TableRows().back(), (std::vector<std::u16string>{u"<null>", u"<null>", u"7", u"<null>"}));
}

TEST_F(DataManipRowsEngineTest, InsertColumnCountMessages)
{
  // The loop looks for the message between a line break and the closing error code, so it must
  // match as a whole and not just in part. The code appears twice, in hexadecimal and in decimal:
  // $3CA0 is 15520.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"INSERT INTO t VALUES (1)",
       u"Error in INSERT statement:Source table expression's column count does not match target table"},
      {u"INSERT INTO t (k, v) VALUES (1, 1, 1)", u"Column number mismatch. Source has more columns than target (3 vs 2)"},
      {u"INSERT INTO t VALUES (1, 1, 1, 1, 1)", u"Column number mismatch. Source has more columns than target (5 vs 4)"},
  };
  // The dataset layer puts its own head before the engine's message.
  for (const auto& [sql, message] : cases)
    EXPECT_NE(Exec(sql).find(u"\r\n" + std::u16string(message) + u" [$3CA0/15520]"), std::u16string::npos)
        << platform::Utf16ToUtf8(sql);
  EXPECT_TRUE(TableRows().empty());
}

TEST_F(DataManipRowsEngineTest, FailingInsertRowUndoesTheWholeStatementAlsoInsideAnExplicitTransaction)
{
  EXPECT_EQ(Code(u"INSERT INTO t (k) VALUES (1), (1)"), qvErrKeyViol);
  EXPECT_TRUE(TableRows().empty());
  EXPECT_EQ(Exec(u"START TRANSACTION"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO t (k) VALUES (5)"), u"done");
  EXPECT_EQ(Code(u"INSERT INTO t (k) VALUES (6), (5)"), qvErrKeyViol);
  EXPECT_EQ(TableRows(), (test::Rows{{u"5", u"<null>", u"7", u"<null>"}}));
  EXPECT_EQ(Exec(u"COMMIT"), u"done");
  // Read again after COMMIT to show that the failed statement did not spoil the transaction for
  // the one that succeeded.
  EXPECT_EQ(TableRows(), (test::Rows{{u"5", u"<null>", u"7", u"<null>"}}));
}

TEST_F(DataManipRowsEngineTest, DeleteCountsRowsAndCommitsItsImplicitTransaction)
{
  Fill(5);
  EXPECT_EQ(Exec(u"DELETE FROM t WHERE v >= 30"), u"done");
  // The count has to be read before TableRows, which runs a SELECT on the same query object.
  EXPECT_EQ(fQuery->RowsAffected(), 3);
  EXPECT_EQ(TableRows().size(), 2u);
  EXPECT_EQ(Exec(u"DELETE FROM t WHERE k = 99"), u"done");
  EXPECT_EQ(fQuery->RowsAffected(), 0);
  EXPECT_EQ(Exec(u"DELETE FROM t"), u"done");
  EXPECT_EQ(fQuery->RowsAffected(), 2);
  EXPECT_TRUE(TableRows().empty());
}

TEST_F(DataManipRowsEngineTest, UpdateRefusesMismatchingValuesBeforeTouchingARow)
{
  Fill(2);
  const std::u16string text = Exec(u"UPDATE t SET v = '12'");
  EXPECT_NE(text.find(u"Type mismatch: The source value type (CHARACTER) and the target site type (column: v, "
                      u"[INTEGER]) are not assignment compatible"),
            std::u16string::npos)
      << platform::Utf16ToUtf8(text);
  const std::u16string cases = Exec(u"UPDATE t SET v = CASE WHEN k = 1 THEN 1 ELSE 'a' END");
  EXPECT_NE(cases.find(u"Error: Type mismatch between cases in CASE statement"), std::u16string::npos)
      << platform::Utf16ToUtf8(cases);
  // Both refusals must have left the rows as filled; this is what shows that the types are checked
  // before any row is written.
  EXPECT_EQ(TableRows(), (test::Rows{{u"1", u"10", u"1", u"x"}, {u"2", u"20", u"2", u"x"}}));
  EXPECT_EQ(Exec(u"UPDATE t SET v = CASE WHEN 1 = 1 THEN 5 ELSE 6 END"), u"done");
  EXPECT_EQ(TableRows(), (test::Rows{{u"1", u"5", u"1", u"x"}, {u"2", u"5", u"2", u"x"}}));
}

TEST_F(DataManipRowsEngineTest, MessagesForUnknownTablesAndColumns)
{
  for (const TTokenCase& c : TokenMessageCases()) {
    // Here the engine's own parser supplies the tokens, so the positions in the messages are
    // checked against the real text. The message is searched for inside a longer one.
    const std::u16string message = Exec(c.Text);
    EXPECT_NE(message.find(platform::Utf8ToUtf16(c.Message)), std::u16string::npos) << platform::Utf16ToUtf8(message);
  }
  const std::u16string missing = Exec(u"DELETE FROM missing");
  EXPECT_NE(missing.find(u"Unable to open table"), std::u16string::npos) << platform::Utf16ToUtf8(missing);
  const std::u16string where = Exec(u"DELETE FROM t WHERE zz = 1");
  EXPECT_NE(where.find(u"zz"), std::u16string::npos) << platform::Utf16ToUtf8(where);
  EXPECT_TRUE(TableRows().empty());
}

TEST_F(DataManipRowsEngineTest, InsertFromAQueryPairsColumnsAndChecksTheirTypes)
{
  ASSERT_EQ(Exec(u"INSERT INTO src (a, b) VALUES (1, 10), (2, NULL)"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO t (k, v) SELECT a, b FROM src"), u"done");
  EXPECT_EQ(fQuery->RowsAffected(), 2);
  EXPECT_EQ(TableRows(), (test::Rows{{u"1", u"10", u"7", u"<null>"}, {u"2", u"<null>", u"7", u"<null>"}}));
  const std::u16string count = Exec(u"INSERT INTO t SELECT * FROM src");
  EXPECT_NE(count.find(u"Error in INSERT statement:Source table expression's column count does not match target "
                       u"table"),
            std::u16string::npos)
      << platform::Utf16ToUtf8(count);
  // One call runs both statements, separated by a semicolon.
  ASSERT_EQ(Exec(u"CREATE TABLE texts (name VARCHAR(10), n INTEGER); INSERT INTO texts VALUES ('x', 1)"), u"done");
  const std::u16string types = Exec(u"INSERT INTO t (k, v) SELECT name, n FROM texts");
  EXPECT_NE(types.find(u"Error in statement: The type for source column 0 (column name \"name\") is incompatible "
                       u"with the type for target column 0 (column name \"k\")"),
            std::u16string::npos)
      << platform::Utf16ToUtf8(types);
  // A failing query insert undoes itself only.
  ASSERT_EQ(Exec(u"INSERT INTO src (a, b) VALUES (1, 3)"), u"done");
  EXPECT_EQ(Exec(u"START TRANSACTION"), u"done");
  EXPECT_EQ(Code(u"INSERT INTO t (k, v) SELECT a, b FROM src"), qvErrKeyViol);
  EXPECT_EQ(TableRows().size(), 2u);
  EXPECT_EQ(Exec(u"ROLLBACK"), u"done");
  EXPECT_EQ(TableRows().size(), 2u);
}

// The strict column-to-column cases of the matrix as UPDATE ... SET target
// = source on the engine. The session option NONSTRICTASSIGNMENT is set on
// a session object that TqvQuery does not reach, and parameters are the
// batch's own: those cases are the fakes'.
TEST_F(DataManipRowsEngineTest, AssignmentCompatibilityOfColumnTypes)
{
  // Names the SQL type for each field type in the strict column cases. A type not listed gives an
  // empty name, so CREATE TABLE fails and the ASSERT around it ends the test.
  auto sqlType = [](TqvFieldType aType) -> std::u16string {
    switch (aType) {
      case qvtInt16: return u"SMALLINT";
      case qvtInt32: return u"INTEGER";
      case qvtByte: return u"BYTE";
      case qvtDouble: return u"DOUBLE PRECISION";
      case qvtFmtBCD: return u"DECIMAL(10, 2)";
      case qvtWideString: return u"NVARCHAR(10)";
      case qvtNullString: return u"VARCHAR(10)";
      case qvtBlob: return u"BLOB";
      case qvtByteArray: return u"BYTEARRAY(10)";
      case qvtBoolean: return u"BOOLEAN";
      case qvtDate: return u"DATE";
      case qvtDateTime: return u"TIMESTAMP";
      case qvtGuid: return u"GUID";
      default: return u"";
    }
  };
  for (const TAssignmentCase& c : AssignmentCases()) {
    if (!c.Strict || c.Parameter)
      continue;
    const std::u16string source = sqlType(c.Source);
    const std::u16string target = sqlType(c.Target);
    SCOPED_TRACE(platform::Utf16ToUtf8(source + u" -> " + target));
    // The source value is NULL, so an accepted case needs no conversion and only the types decide.
    // A refused pair must be refused even for this NULL, unlike a NULL parameter.
    ASSERT_EQ(Exec(u"CREATE TABLE m (s " + source + u", d " + target + u"); INSERT INTO m (s) VALUES (NULL)"), u"done");
    const std::u16string outcome = Exec(u"UPDATE m SET d = s");
    if (c.Accepted)
      EXPECT_EQ(outcome, u"done");
    else
      EXPECT_NE(outcome.find(u"Type mismatch: The source value type"), std::u16string::npos)
          << platform::Utf16ToUtf8(outcome);
    // Each case creates m with other column types, so the table has to be gone before the next
    // one.
    ASSERT_EQ(Exec(u"DROP TABLE m"), u"done");
  }
}

// A parameter's value follows the column's rule: a NULL of a text type and
// an integer go into the integer column, a text is refused.
TEST_F(DataManipRowsEngineTest, ParameterValuesFollowTheAssignmentRule)
{
  Fill(2);
  fQuery->SetSQL(u"UPDATE t SET v = :p WHERE k = 1");
  platform::TParam* parameter = fQuery->Params().ParamByName(u"p");
  ASSERT_NE(parameter, nullptr);
  // The type is set first and the value cleared afterwards, so the parameter is a NULL that still
  // has a text type, which is the case under test.
  parameter->SetDataType(platform::ftWideString);
  parameter->Clear();
  EXPECT_NO_THROW(fQuery->ExecSQL());
  EXPECT_EQ(TableRows().at(0).at(1), u"<null>");
  fQuery->SetSQL(u"UPDATE t SET v = :p WHERE k = 1");
  fQuery->Params().ParamByName(u"p")->SetAsWideString(u"x");
  // Through the query object the refusal arrives as a database error, not as the internal SQL
  // exception that the fakes' tests catch.
  EXPECT_THROW(fQuery->ExecSQL(), EqvDatabaseError);
  fQuery->SetSQL(u"UPDATE t SET v = :p WHERE k = 1");
  fQuery->Params().ParamByName(u"p")->SetAsInteger(5);
  EXPECT_NO_THROW(fQuery->ExecSQL());
  EXPECT_EQ(TableRows(), (test::Rows{{u"1", u"5", u"1", u"x"}, {u"2", u"20", u"2", u"x"}}));
}

TEST_F(DataManipRowsEngineTest, InsertDoubleIntoDecimalIsScaledOrOverflows)
{
  ASSERT_EQ(Exec(u"CREATE TABLE amounts (amount DECIMAL(6, 2))"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO amounts VALUES (CAST(1234.5678 AS DOUBLE PRECISION))"), u"done");
  const std::u16string overflow = Exec(u"INSERT INTO amounts VALUES (CAST(123456.5 AS DOUBLE PRECISION))", true);
  // The first six characters are the error number, the colon and a blank. The SELECT afterwards
  // finds just the first amount, cut to 1234.56, so the overflowing row was not stored.
  EXPECT_EQ(overflow.substr(0, 6), u"9985: ") << platform::Utf16ToUtf8(overflow);
  EXPECT_NE(overflow.find(u"BCD overflow"), std::u16string::npos) << platform::Utf16ToUtf8(overflow);
  EXPECT_EQ(Select(u"SELECT amount FROM amounts"), (test::Rows{{u"1234.56"}}));
  fQuery->Close();
}

}  // namespace
}  // namespace qvsqlDataManip_test
}  // namespace quill::sqltest
