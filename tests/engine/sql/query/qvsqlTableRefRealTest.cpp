// FROM items over the real engine: a stored table opened through the
// database proxy, its correlation name on the proxy, and a column-name list
// presenting the table under new column names, made again on every open.
#include <gtest/gtest.h>

#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/fakes/SqlFakes.h"

namespace quill::test {
namespace qvsqlTableRefReal_test {
namespace {

// Opens FROM items against a real stored table. SetUp creates zwei with two integer columns and
// gives the fake statement a proxy over the fixture's database; Item then builds items under that
// statement. The test compares the field names offered with and without a column list. The block
// holding the statement is freed before the base fixture takes the database down.
class SqlTableRefRealTest : public SqlProxyTest {
 protected:
  void SetUp() override
  {
    SqlProxyTest::SetUp();
    auto dict = Dictionary({{u"A", qvtInt32}, {u"B", qvtInt32}});
    CreateTable(u"zwei", dict.get());
    fBatch.reset(platform::Create<TqvSqlBlock>(nullptr));
    fStatement = platform::Create<sqltest::TFakeStatement>(fBatch.get());
    fBatch->AddStatement(fStatement);
    fStatement->SetDatabase(GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, 0));
  }
  void TearDown() override
  {
    fBatch.reset();
    SqlProxyTest::TearDown();
  }
  // Returns an item that is not open yet. With an empty aColumns no list is set at all, so the
  // table keeps its stored names.
  TqvSqlOwned<TqvSqlTableRef> Item(std::vector<std::u16string> aColumns)
  {
    TqvSqlOwned<TqvSqlTableRef> ref(platform::Create<TqvSqlTableRef>(fStatement));
    ref->SetTableName(u"zwei");
    ref->SetAlias(u"z");
    if (!aColumns.empty()) {
      // The list is created under the item and each entry under the list; only the item itself
      // sits in an owning pointer.
      auto* list = platform::Create<TqvSqlNodeList>(ref.get());
      for (const std::u16string& name : aColumns) {
        auto* item = platform::Create<TqvSqlInsertItem>(list);
        item->SetColumnName(name);
        list->Add(item);
      }
      ref->SetColumnList(list);
    }
    return ref;
  }

  sqltest::TFakeNodeRegistration fRegistration;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  // Not freed on its own: it belongs to fBatch, so it dangles once TearDown has reset the block.
  sqltest::TFakeStatement* fStatement = nullptr;
  TqvSqlContext fContext{nullptr, 45000.5};
};

TEST_F(SqlTableRefRealTest, AColumnListRenamesTheTableOnEveryOpen)
{
  auto plain = Item({});
  IqvSqlTableProxy* table = plain->Open(fContext, fStatement, false);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->GetAlias(), u"z");
  EXPECT_TRUE(table->FieldByName(u"A"));

  auto renamed = Item({u"p", u"q"});
  IqvSqlTableProxy* first = renamed->Open(fContext, fStatement, false);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->GetFieldCount(), 2);
  EXPECT_EQ(first->GetField(0)->GetName(), u"p");
  EXPECT_EQ(first->GetField(1)->GetName(), u"q");
  // The new names replace the stored ones by position, A by p and B by q, so the old names no
  // longer find anything.
  EXPECT_EQ(first->FieldByName(u"A"), nullptr);
  EXPECT_TRUE(renamed->FindColumn(fContext, u"z", u"", u"q"));
  EXPECT_EQ(renamed->FindColumn(fContext, u"z", u"", u"B"), nullptr);
  // Each open makes the copy again; the item keeps only the newest.
  IqvSqlTableProxy* second = renamed->Open(fContext, fStatement, false);
  ASSERT_TRUE(second);
  // The second open has replaced the item's table, so the pointer in first must not be used from
  // here on.
  EXPECT_EQ(renamed->GetOpenTable(), second);
  EXPECT_EQ(second->GetField(0)->GetName(), u"p");
  renamed->Unbind();
  EXPECT_EQ(renamed->GetOpenTable(), nullptr);
}

}  // namespace
}  // namespace qvsqlTableRefReal_test
}  // namespace quill::test
