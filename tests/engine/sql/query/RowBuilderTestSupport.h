// The fixture of the tests that drive the row builder directly on real
// tables: L (a, n) and R (b, m) joined into Res (x, y, seq), conditions
// parsed from SQL text and bound to L and R through a statement that
// resolves their columns.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/ddl/qvsqlProxiesField.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::test {

class RowBuilderTablesTest : public SqlProxyTest {
 protected:
  using TRows = std::vector<std::u16string>;

  RowBuilderTablesTest() : Executing(nullptr, &FakeDatabase), Context(nullptr, 45000.5) {}

  void SetUp() override
  {
    SqlProxyTest::SetUp();
    CreateTable(u"L", Dictionary({{u"a", qvtInt32}, {u"n", qvtInt32}}).get());
    CreateTable(u"R", Dictionary({{u"b", qvtInt32}, {u"m", qvtInt32}}).get());
    CreateTables();
    // Res keeps the order rows were written in through its counter.
    auto result = Dictionary({{u"x", qvtInt32}, {u"y", qvtInt32}, {u"seq", qvtAutoInc}});
    result->AddAutoIncDescriptor();
    AddIndex(result.get(), u"BySeq", {2}, true);
    CreateTable(u"Res", result.get());
    Left = Open(u"L");
    Right = Open(u"R");
    Result = Open(u"Res");
    ASSERT_TRUE(Left && Right && Result);
    Batch.reset(platform::Create<TqvSqlBlock>(nullptr));
    Statement = &sqltest::AddStatement<sqltest::TFakeStatement>(*Batch);
    Statement->ColumnTables = {Left.get(), Right.get()};
    Batch->SetExecutingStatement(&Executing);
  }
  void TearDown() override
  {
    Conditions.clear();
    Batch.reset();
    Parsed.clear();
    Left.reset();
    Right.reset();
    Result.reset();
    SqlProxyTest::TearDown();
  }
  // The test's own further tables, created before Res.
  virtual void CreateTables() {}

  static void Insert(TqvSqlTableProxy& aTable, const std::vector<platform::Variant>& aValues)
  {
    aTable.InitRecord();
    for (size_t i = 0; i < aValues.size(); ++i)
      aTable.GetField(int32_t(i))->SetValue(aValues[i], false, true);
    ASSERT_EQ(aTable.InsertRecord(false), 0);
  }

  // Parses aText, kept with its tree for the test; its single SELECT, if
  // it is one.
  TqvSqlSELECT* ParseKept(std::u16string aText)
  {
    Texts.push_back(std::move(aText));
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> block;
    TqvSqlParseFailure failure;
    EXPECT_TRUE(GetSqlFrontEnd()->ParseBatch(Texts.back(), tokens, block, failure));
    TqvSqlRootNode* statement = block->GetStatement(0);
    if (auto* expression = dynamic_cast<TqvSqlTableExp*>(statement))
      statement = expression->GetSingleSelect();
    Parsed.push_back({std::move(tokens), std::move(block)});
    return dynamic_cast<TqvSqlSELECT*>(statement);
  }

  // aText as the WHERE condition of the test's statement (its columns are
  // those of L and R).
  TqvSqlCondExp* Condition(const std::u16string& aText)
  {
    auto* select = ParseKept(u"SELECT * FROM x WHERE " + aText + u";");
    EXPECT_NE(select, nullptr);
    if (!select)
      return nullptr;
    TqvSqlNodePtr copy = select->GetWhere()->Clone(Statement);
    Conditions.emplace_back(static_cast<TqvSqlCondExp*>(copy.release()));
    return Conditions.back().get();
  }

  // A builder over L and R writing L's first column and R's first column
  // into Res.
  std::unique_ptr<TqvSqlRowBuilder> JoinBuilder(TqvSqlCondExp* aCondition)
  {
    auto builder = std::make_unique<TqvSqlRowBuilder>(&Context, false, false, aCondition, Batch.get(), nullptr,
                                                      nullptr, nullptr);
    builder->AddTable(Left.get());
    builder->AddTable(Right.get());
    builder->SetTargetTable(Result.get());
    builder->AddTargetField(Left->GetField(0), Result->GetField(0));
    builder->AddTargetField(Right->GetField(0), Result->GetField(1));
    return builder;
  }

  // Res's rows as "x|y" in the order they were written.
  TRows ResultRows()
  {
    TRows rows;
    Result->SetActiveIndex(u"BySeq");
    for (bool ok = Result->First(); ok; ok = Result->Next()) {
      std::u16string row;
      for (int32_t f = 0; f < 2; ++f) {
        platform::Variant value;
        Result->GetField(f)->GetValue(value);
        row += (f ? u"|" : u"") + (value.IsNull() ? std::u16string(u"-") : value.AsString());
      }
      rows.push_back(row);
    }
    return rows;
  }

  struct TParsed {
    std::unique_ptr<TTokenList> Tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> Block;
  };

  sqltest::TFakeNodeRegistration Registration;
  sqltest::TFakeDatabase FakeDatabase;
  sqltest::TFakeExecutingStatement Executing;
  TqvSqlContext Context;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> Batch;
  sqltest::TFakeStatement* Statement = nullptr;
  TProxyPtr Left;
  TProxyPtr Right;
  TProxyPtr Result;
  std::deque<std::u16string> Texts;
  std::deque<TParsed> Parsed;
  std::vector<TqvSqlOwned<TqvSqlCondExp>> Conditions;
};

}  // namespace quill::test
