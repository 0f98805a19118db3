// CREATE INDEX and DROP INDEX as SQL text on the real engine, with their
// stored and text forms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/ddl/qvsqlDataDefIndex.h"
#include "platform/Streams.h"
#include "tests/engine/sql/ddl/SqlDdlTestSupport.h"

namespace quill::test {
namespace qvsqlDataDefIndex_test {
namespace {

using platform::Variant;

class SqlIndexTest : public SqlDdlTest {
 protected:
  static constexpr int32_t kRows = 200;

  void SetUp() override
  {
    SqlDdlTest::SetUp();
    CreateTasks(kRows);
  }

  // The duplicates mode of an index; -1 when the table has none of that
  // name.
  int32_t DuplicatesMode(std::u16string_view aTable, std::u16string_view aIndex)
  {
    TProxyPtr table = Open(aTable);
    int32_t mode = -1;
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    bool filtered = false;
    if (!table->GetIndexInfo(aIndex, mode, description, segments, filtered))
      return -1;
    return mode;
  }
  std::u16string DefaultIndex(std::u16string_view aTable) { return Open(aTable)->GetDefaultIndexName(); }

  // Inserts aRows rows with Nr 0, 1, ... into a table of the database
  // proxy (session "#" tables too).
  void Fill(std::u16string_view aTable, int32_t aRows)
  {
    std::unique_ptr<IqvSqlTableProxy> table = Proxy().OpenTable(nullptr, u"", true, 1, aTable);
    ASSERT_NE(table, nullptr);
    for (int32_t i = 0; i < aRows; ++i) {
      table->InitRecord();
      table->FieldByName(u"Nr")->SetValue(Variant(i));
      ASSERT_EQ(table->InsertRecord(), 0);
    }
  }
};

TEST_F(SqlIndexTest, DuplicatesModesAndThePrimaryKey)
{
  EXPECT_EQ(Run(u"CREATE INDEX ByProjekt ON Aufgaben (Projekt DESC, Betreff IGNORE CASE NULLS LAST)"), u"done");
  EXPECT_EQ(Run(u"CREATE UNIQUE INDEX ByBetreff ON Aufgaben (Betreff)"), u"done");
  EXPECT_EQ(DuplicatesMode(kTasks, u"ByProjekt"), 2);
  EXPECT_EQ(DuplicatesMode(kTasks, u"ByBetreff"), 1);
  EXPECT_EQ(KeysWhere(u"ByProjekt", Variant(4)).size(), size_t(kRows / 10));
  EXPECT_EQ(DefaultIndex(kTasks), u"Sequential Access Index");

  EXPECT_EQ(Run(u"CREATE PRIMARY INDEX Schluessel ON Aufgaben (ID)"), u"done");
  EXPECT_EQ(DuplicatesMode(kTasks, u"Schluessel"), 1);
  EXPECT_EQ(DefaultIndex(kTasks), u"Schluessel");
  {
    TProxyPtr table = Open(kTasks);
    EXPECT_TRUE(StoredField(*table, u"ID")->GetRequired()) << "a primary key's columns are required";
  }
  // A second primary key is refused; the first stays the default.
  EXPECT_EQ(Run(u"CREATE PRIMARY INDEX Zweiter ON Aufgaben (Betreff)"), u"Table Aufgaben already has a primary key");
  EXPECT_EQ(DuplicatesMode(kTasks, u"Zweiter"), -1);
  EXPECT_EQ(DefaultIndex(kTasks), u"Schluessel");

  // Dropping the primary key gives the table its sequential index back.
  EXPECT_EQ(Run(u"DROP INDEX Aufgaben.Schluessel"), u"done");
  EXPECT_EQ(DuplicatesMode(kTasks, u"Schluessel"), -1);
  EXPECT_EQ(DefaultIndex(kTasks), u"Sequential Access Index");
  EXPECT_EQ(ReadRows().size(), size_t(kRows));
}

TEST_F(SqlIndexTest, RefusalsLeaveTheIndicesAsTheyWere)
{
  const std::vector<std::u16string> before = Indices(kTasks);
  // A name in use keeps the index that has it.
  EXPECT_NE(Run(u"CREATE INDEX ByPrio ON Aufgaben (Betreff)"), u"done");
  EXPECT_EQ(LastCode, qvErrIndexExists);
  EXPECT_EQ(KeysWhere(u"ByPrio", Variant(2)).size(), size_t(kRows / 5)) << "still over Prioritaet";
  // Unique keys over duplicate values fail while building: nothing stays.
  EXPECT_NE(Run(u"CREATE UNIQUE INDEX ByFortschritt ON Aufgaben (Prioritaet)"), u"done");
  EXPECT_EQ(Run(u"CREATE INDEX Neu ON Aufgaben (Nix)"),
            u"Column Nix referenced in CREATE INDEX not found in table Aufgaben");
  EXPECT_EQ(Run(u"CREATE INDEX Neu ON Aufgaben (Betreff COLLATE 'Nirgendwo')"), u"Unknown collation:Nirgendwo");
  EXPECT_EQ(Run(u"CREATE INDEX Neu ON Nirgends (A)"), u"Error in statement: Unable to open table: \"Nirgends\"");
  EXPECT_EQ(Indices(kTasks), before);
  EXPECT_EQ(DefaultIndex(kTasks), u"Sequential Access Index");

  EXPECT_EQ(Run(u"DROP INDEX IF EXISTS Aufgaben.Nix"), u"done");
  EXPECT_NE(Run(u"DROP INDEX Aufgaben.Nix"), u"done");
  EXPECT_NE(LastCode, 0) << "the table proxy's code";
  EXPECT_EQ(Run(u"DROP INDEX Aufgaben.$SQL$FOREIGNKEY$DETAIL$INDEX#0$Projekte"),
            u"Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT instead");
  EXPECT_EQ(Indices(kTasks), before);
}

TEST_F(SqlIndexTest, AnIndexAForeignKeyUsesStays)
{
  auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Aufgabe", qvtNullString, 38}});
  CreateTable(u"Zeiten", dict.get());
  EXPECT_EQ(Run(u"ALTER TABLE Zeiten ADD FOREIGN KEY (Aufgabe) REFERENCES Aufgaben (ID)"), u"done");
  EXPECT_EQ(Run(u"DROP INDEX Aufgaben.ByID"),
            u"Index \"Aufgaben\".\"ByID\" cannot be dropped. It is being referenced from table \"Zeiten\"");
  EXPECT_EQ(DuplicatesMode(kTasks, u"ByID"), 0);
}

TEST_F(SqlIndexTest, SessionTablesTakeNoIndexOnceTheyHoldRows)
{
  ASSERT_EQ(Run(u"CREATE TABLE #Lokal (Nr INT)"), u"done");
  ASSERT_EQ(Run(u"CREATE TABLE ##Geteilt (Nr INT)"), u"done");
  EXPECT_EQ(Run(u"CREATE INDEX Leer ON #Lokal (Nr)"), u"done") << "empty: accepted";
  Fill(u"#Lokal", 3);
  Fill(u"##Geteilt", 3);
  EXPECT_EQ(Run(u"CREATE INDEX Voll ON #Lokal (Nr)"),
            u"You cannot add an index to a non-empty # table. Use a ## or ### table instead");
  EXPECT_EQ(Run(u"CREATE INDEX Voll ON ##Geteilt (Nr)"), u"done");
  EXPECT_EQ(DuplicatesMode(u"##Geteilt", u"Voll"), 2);
}

TEST_F(SqlIndexTest, StreamAndText)
{
  struct Case {
    std::u16string Sql;
    std::u16string Text;
  };
  const Case cases[] = {
      {u"CREATE UNIQUE INDEX i ON db.t (a DESC NULLS ONLY, b)", u"CREATE UNIQUE INDEX i ON t ( a DESC NULLS ONLY,  b NULLS AT TOP)"},
      {u"CREATE PRIMARY INDEX i ON t (a LOCALE 1031 IGNORE WIDTH IGNORE CASE ASC NO NULLS)",
       u"CREATE INDEX i ON t ( a LOCALE:1031 IGNORE WIDTH NO NULLS)"},
      {u"CREATE INDEX i ON t (a NULLS FIRST, b NULLS LAST)", u"CREATE INDEX i ON t ( a NULLS AT TOP,  b NULLS AT BOTTOM)"},
      {u"DROP INDEX t.i", u"DROP INDEX t.i"},
      {u"DROP INDEX IF EXISTS db.t.i", u"DROP INDEX IF EXISTS db.t.i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Sql));
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    ASSERT_TRUE(GetSqlFrontEnd()->ParseBatch(c.Sql, tokens, batch, failure));
    TqvSqlRootNode* statement = batch->GetStatement(0);
    EXPECT_EQ(statement->ToString(), c.Text);
    platform::TMemoryStream stream;
    {
      TqvSqlPSMWriter writer(stream);
      writer.WriteNode(*statement);
    }
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    TqvSqlNodePtr copy = reader.ReadNode(nullptr);
    EXPECT_EQ(copy->ToString(), c.Text);
    EXPECT_TRUE(statement->IsEqual(*copy));
    EXPECT_TRUE(statement->Clone(nullptr)->IsEqual(*statement));
  }
  // All of them in one batch: each builder takes exactly its own items,
  // or the statements after it would come out wrong.
  {
    std::u16string all;
    for (const Case& c : cases)
      all += c.Sql + u";\n";
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    ASSERT_TRUE(GetSqlFrontEnd()->ParseBatch(all, tokens, batch, failure));
    ASSERT_EQ(batch->GetStatementCount(), static_cast<int32_t>(std::size(cases)));
    for (int32_t i = 0; i < batch->GetStatementCount(); ++i)
      EXPECT_EQ(batch->GetStatement(i)->ToString(), cases[i].Text);
  }
  // What the text leaves out: PRIMARY, the database, the ignore-case flag.
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
  TqvSqlParseFailure failure;
  // The tokens point into the text: it lives as long as they do.
  const std::u16string text = u"CREATE PRIMARY INDEX i ON db.t (a IGNORE CASE); DROP INDEX db.t.i";
  ASSERT_TRUE(GetSqlFrontEnd()->ParseBatch(text, tokens, batch, failure));
  auto* create = platform::As<TqvSqlCREATEINDEX>(batch->GetStatement(0));
  ASSERT_NE(create, nullptr);
  EXPECT_TRUE(create->GetPrimary());
  EXPECT_FALSE(create->GetUnique());
  EXPECT_EQ(create->GetDatabaseName(), u"db");
  EXPECT_TRUE(create->GetElement(0)->GetIgnoreCase());
  auto* drop = platform::As<TqvSqlDROPINDEX>(batch->GetStatement(1));
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(drop->GetDatabaseName(), u"db");
  EXPECT_EQ(drop->GetTableName(), u"t");
  EXPECT_EQ(drop->GetIndexName(), u"i");
}

}  // namespace
}  // namespace qvsqlDataDefIndex_test
}  // namespace quill::test
