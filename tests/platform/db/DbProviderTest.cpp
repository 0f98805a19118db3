// The provider helpers of the framework: the table and the order read from
// a SELECT text, and the selection of index definitions by options.
#include <gtest/gtest.h>

#include "platform/DbDefs.h"
#include "platform/DbProvider.h"

namespace quill::platform {
namespace DbProvider_test {
namespace {

TEST(DbProviderTest, TableNameFromSql)
{
  struct Case {
    const char16_t* Sql;
    const char16_t* Table;
  };
  const Case cases[] = {
      {u"SELECT * FROM tasklore", u"tasklore"},
      {u"select Titel from Notizen where Gruppe = ? order by Titel", u"Notizen"},
      {u"SELECT * FROM \"Meine Tabelle\" t WHERE t.a = 1", u"Meine Tabelle"},
      {u"SELECT * FROM tasklore AS t ORDER BY 1", u"tasklore"},
      {u"SELECT * FROM tasklore;", u"tasklore"},
      // FROM inside a comment, a text or a sub-query does not count.
      {u"SELECT 'FROM x' AS a /* FROM y */ FROM z -- FROM w\n", u"z"},
      {u"SELECT (SELECT 1 FROM a) FROM b", u"b"},
      // Anything but one table by name.
      {u"SELECT * FROM a, b", u""},
      {u"SELECT * FROM a JOIN b ON a.x = b.x", u""},
      {u"SELECT * FROM a t LEFT JOIN b ON 1 = 1", u""},
      {u"SELECT * FROM (SELECT * FROM a) d", u""},
      {u"SELECT 1", u""},
      {u"", u""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TableNameFromSql(c.Sql), c.Table) << std::string(c.Sql, c.Sql + std::char_traits<char16_t>::length(c.Sql));
}

TEST(DbProviderTest, IndexForOrderBy)
{
  auto def = IndexForOrderBy(u"SELECT * FROM t ORDER BY Faellig DESC, \"Titel X\" asc, Status");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->Fields(), u"Faellig;Titel X;Status");
  EXPECT_EQ(def->DescFields(), u"Faellig");
  // An ORDER BY of a sub-query is not the statement's.
  EXPECT_EQ(IndexForOrderBy(u"SELECT * FROM t WHERE a IN (SELECT a FROM u ORDER BY a)"), nullptr);
  // Positions and expressions give no index.
  EXPECT_EQ(IndexForOrderBy(u"SELECT * FROM t ORDER BY 2"), nullptr);
  EXPECT_EQ(IndexForOrderBy(u"SELECT * FROM t ORDER BY UPPER(a)"), nullptr);
  EXPECT_EQ(IndexForOrderBy(u"SELECT * FROM t ORDER BY"), nullptr);
  EXPECT_EQ(IndexForOrderBy(u"SELECT * FROM t"), nullptr);
}

TEST(DbProviderTest, SelectIndexDefsByOptions)
{
  TIndexDefs defs(nullptr);
  defs.Add(u"pk", u"ID", ixPrimary | ixUnique);
  defs.Add(u"byName", u"Name", ixCaseInsensitive);
  defs.Add(u"byMail", u"Mail", ixUnique);
  auto names = [](const TIndexDefs& aDefs) {
    std::u16string text;
    for (int32_t i = 0; i < aDefs.Count(); ++i)
      text += aDefs[i]->Name() + u" ";
    return text;
  };
  EXPECT_EQ(names(*SelectIndexDefs(defs, ixNone)), u"pk byName byMail ");
  EXPECT_EQ(names(*SelectIndexDefs(defs, ixUnique)), u"pk byMail ");
  EXPECT_EQ(names(*SelectIndexDefs(defs, ixPrimary | ixCaseInsensitive)), u"pk byName ");
  auto copy = SelectIndexDefs(defs, ixPrimary);
  EXPECT_EQ((*copy)[0]->Fields(), u"ID");
  EXPECT_EQ((*copy)[0]->Options(), ixPrimary | ixUnique);
}

}  // namespace
}  // namespace DbProvider_test
}  // namespace quill::platform
