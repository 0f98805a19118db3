// The fixture of the system-table tests: the real server engine of
// SqlProxyTest, the database proxy of its database, an owner node for the
// system tables (the SELECT stand-in, whose WHERE condition the TABLE_NAME
// filter reads), and rows as texts: the column values joined by "|", NULL
// as "NULL".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server/qvsrServerDatabase.h"
#include "engine/sql/ddl/qvsqlDicTables.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/fakes/SqlFakes.h"

namespace quill::test {

using TDicPtr = std::unique_ptr<TqvSqlDicTable>;

class SqlDicTablesTest : public SqlProxyTest {
 protected:
  void SetUp() override
  {
    SqlProxyTest::SetUp();
    fOwner.reset(platform::Create<sqltest::TqvSqlSELECT>(nullptr));
  }
  void TearDown() override
  {
    fOwner.reset();
    SqlProxyTest::TearDown();
  }

  TqvServerDatabase* Server() const { return static_cast<TqvServerDatabase*>(fDatabase); }
  TqvSqlDatabaseProxy* Proxy() { return GetSqlDatabaseProxy(Server(), 2048, 0); }
  sqltest::TqvSqlSELECT* Owner() const { return fOwner.get(); }

  TDicPtr OpenDic(std::u16string_view aName)
  {
    std::unique_ptr<TqvSqlTableProxy> table = Proxy()->OpenSystemTable(Owner(), aName);
    EXPECT_NE(table, nullptr) << platform::Utf16ToUtf8(aName);
    auto* dic = dynamic_cast<TqvSqlDicTable*>(table.get());
    if (!dic)
      return nullptr;
    table.release();
    return TDicPtr(dic);
  }

  static std::u16string Text(const IqvSqlFieldProxy* aField)
  {
    Variant value;
    aField->GetValue(value);
    if (value.IsNull() || value.IsEmpty())
      return u"NULL";
    if (value.Type() == platform::varBoolean)
      return value.AsBoolean() ? u"true" : u"false";
    return value.AsString();
  }
  static std::u16string Row(const TqvSqlTableProxy& aTable)
  {
    std::u16string row;
    for (int32_t i = 0; i < aTable.GetFieldCount(); ++i)
      row += (i ? u"|" : u"") + Text(aTable.GetField(i));
    return row;
  }
  // The rows of a scan (FindMatching), or of First/Next.
  static std::vector<std::u16string> Rows(TqvSqlTableProxy& aTable, bool aScan)
  {
    std::vector<std::u16string> rows;
    if (aScan) {
      aTable.FindMatching(false, true, [&] {
        rows.push_back(Row(aTable));
        return true;
      });
      return rows;
    }
    for (bool found = aTable.First(); found; found = aTable.Next())
      rows.push_back(Row(aTable));
    return rows;
  }
  std::vector<std::u16string> Scan(std::u16string_view aName) { return Rows(*OpenDic(aName), true); }
  std::vector<std::u16string> Walk(std::u16string_view aName) { return Rows(*OpenDic(aName), false); }

  struct TColumnSpec {
    std::u16string Name;
    TqvFieldType Type;
    int32_t Size;
  };
  // Every column of the table in order, with type and declared size.
  void CheckColumns(std::u16string_view aTable, const std::vector<TColumnSpec>& aColumns)
  {
    SCOPED_TRACE(platform::Utf16ToUtf8(aTable));
    TDicPtr table = OpenDic(aTable);
    ASSERT_EQ(table->GetFieldCount(), static_cast<int32_t>(aColumns.size()));
    for (size_t i = 0; i < aColumns.size(); ++i) {
      TqvSqlFieldProxy* field = table->GetField(int32_t(i));
      EXPECT_EQ(field->GetName(), aColumns[i].Name);
      EXPECT_EQ(field->GetDataType(), aColumns[i].Type) << platform::Utf16ToUtf8(aColumns[i].Name);
      EXPECT_EQ(field->GetUnits(), aColumns[i].Size) << platform::Utf16ToUtf8(aColumns[i].Name);
      EXPECT_EQ(field->GetDecimals(), 0);
    }
  }

  using Variant = platform::Variant;

 private:
  TqvSqlOwned<sqltest::TqvSqlSELECT> fOwner;
};

}  // namespace quill::test
