// CREATE TABLE text through the real grammar, parser and data-definition
// builders: what the nodes hold, their text forms, their stored forms read
// back, and the refusals of the builders and of the name look-ups. The
// query of the AS form is a fake SELECT that the fixture's builder makes.
#include "engine/sql/front/qvSQLParseDataDef.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/ddl/qvsqlDataDefElements.h"
#include "engine/sql/ddl/qvsqlDataDefTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Streams.h"
#include "tests/engine/sql/fakes/SqlFakes.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill {
namespace qvSQLParseDataDef_test {
namespace {

// Gives narrow text, so that results can be compared with plain string literals and printed in
// failure messages, which the UTF-16 names and statements cannot do directly.
std::string U8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// Stands in for the builder of SELECT: it reads nothing of the query and makes an empty fake node
// under aParent. It must still skip the production, because the builder of CREATE TABLE goes on
// behind the query and Create checks that nothing recorded is left over.
TqvSqlNode* BuildDataDefQuery(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // The node is owned here until release, so an exception from SkipProduction frees it; after that
  // the caller has the raw pointer.
  TqvSqlOwned<sqltest::TqvSqlSELECT> select(platform::Create<sqltest::TqvSqlSELECT>(aParent));
  aParser.SkipProduction(u"SelectStatement");
  return select.release();
}

// Swaps the SELECT builder for the fake one around each test and keeps text, tokens and batch of
// the latest statement alive. A pointer that Create returns belongs to fBatch, so it is valid only
// until the next Create or TearDown; a test that needs two statements at once has to clone a node
// of the first.
class SqlDataDefBuildTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The registration outlives the fixture, so the builder found here is kept and put back in
    // TearDown; otherwise later tests in the same process would build fake queries.
    fSavedQuery = GetSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, &BuildDataDefQuery);
  }
  void TearDown() override
  {
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, fSavedQuery);
    // The batch is freed before the tokens it was built from, the same order as in Create.
    fBatch.reset();
    fTokens.reset();
  }

  // Parses and builds aText; every item and token recognition recorded is
  // consumed. Yields the first statement as a CREATE TABLE.
  TqvSqlCREATETABLE* Create(std::u16string aText)
  {
    // The tokenizer gets a pointer into fText, so the results of the previous text go first, the
    // batch before its tokens, and only then is the text replaced.
    fBatch.reset();
    fTokens.reset();
    fText = std::move(aText);
    TqvSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(fText.data(), static_cast<int32_t>(fText.size()), fTokens, false));
    TqvSQLParser parser(fTokens.get());
    // Parse only recognizes the text and records items; nodes come from Build. A syntax error
    // therefore shows as false here and is reported as a test failure, while a refusal by a
    // builder leaves as an exception, which BuildError relies on.
    if (!parser.Parse()) {
      ADD_FAILURE() << "syntax error: " << U8(fText);
      return nullptr;
    }
    // Taken between the two passes, when the position is the end of what Parse recorded. Build
    // goes through the same items again and has to stop at the same place; a builder that forgets
    // an item or takes one too many fails the comparison below.
    const int32_t items = parser.GetOutputPosition();
    parser.Build();
    // The fixture takes the batch over before the local parser goes, which keeps the returned
    // statement alive.
    fBatch = parser.TakeResult();
    EXPECT_EQ(parser.GetOutputPosition(), items) << U8(fText);
    EXPECT_EQ(parser.GetTokenIndex(), fTokens->GetCount()) << U8(fText);
    if (!fBatch || fBatch->GetStatementCount() < 1)
      return nullptr;
    // Null if the first statement is of another class, so callers assert the pointer before they
    // use it.
    return dynamic_cast<TqvSqlCREATETABLE*>(fBatch->GetStatement(0));
  }
  // The text of the exception that building aText raises. The text must be correct syntax, since a
  // syntax error makes Create record a failure instead of throwing.
  std::string BuildError(std::u16string aText)
  {
    return U8(sqltest::MessageOf<EqvInternalSQLException>([&] { Create(std::move(aText)); }));
  }

  // Writes aNode and reads it back under aParent.
  static TqvSqlNodePtr RoundTrip(const TqvSqlNode& aNode)
  {
    platform::TMemoryStream stream;
    {
      // The writer has its own scope, so it is finished with the stream before the position goes
      // back to the start for reading.
      TqvSqlPSMWriter writer(stream);
      writer.WriteNode(aNode);
    }
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    // The copy has no parent and belongs to the returned pointer; it does not need the stream or
    // the reader, which end here.
    return reader.ReadNode(nullptr);
  }

  // Declared first, so it is set up before any batch exists and goes after the last one. Members
  // are destroyed in reverse order: batch, tokens, text, then this.
  sqltest::TFakeNodeRegistration fRegistration;
  std::u16string fText;
  std::unique_ptr<TTokenList> fTokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  TqvSqlQueryBuilder fSavedQuery = nullptr;
};

// An option that is left out has a default, and one that is given is kept as written: BLOCK 16
// gives 16 and BLOCKSIZE 8192 gives 8192, with no conversion between the two.
TEST_F(SqlDataDefBuildTest, TableOptionsAndTheirDefaults)
{
  TqvSqlCREATETABLE* plain = Create(u"CREATE TABLE t (a INT)");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->GetBlockSize(), 4);
  EXPECT_EQ(plain->GetInitialSize(), 4);
  EXPECT_EQ(plain->GetGrowSize(), 1);
  EXPECT_EQ(plain->GetDatabaseName(), u"");
  // The keyword is accepted as one word or two, with the same result.
  for (const char16_t* text : {u"CREATE TABLE t BLOCK SIZE 8192 (a INT)", u"CREATE TABLE t BLOCKSIZE 8192 (a INT)"}) {
    TqvSqlCREATETABLE* table = Create(text);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->GetBlockSize(), 8192) << U8(text);
  }
  TqvSqlCREATETABLE* full = Create(
      u"CREATE TABLE db.\"Auf gaben\" DESCRIPTION 'Liste' BLOCK 16 INITIAL SIZE 8 GROWSIZE 2 STORAGE ENGINE "
      u"'Variable' ENCRYPTION 'Blowfish' ENCRYPT WITH 'geheim' DEFAULT CODEPAGE 1252 DEFAULT COLLATION 'German (Germany) Dictionary' "
      u"IGNORE WIDTH USE STRING SORT (a INT)");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->GetDatabaseName(), u"db");
  EXPECT_EQ(full->GetTableName(), u"Auf gaben");
  EXPECT_EQ(full->GetDescription(), u"Liste");
  EXPECT_EQ(full->GetBlockSize(), 16);
  EXPECT_EQ(full->GetInitialSize(), 8);
  EXPECT_EQ(full->GetGrowSize(), 2);
  EXPECT_EQ(full->GetStorageEngine(), u"Variable");
  EXPECT_EQ(full->GetEncryptionEngine(), u"Blowfish");
  EXPECT_EQ(full->GetPassword(), u"geheim");
  EXPECT_EQ(full->GetDefaultCodePage(), 1252);
  EXPECT_EQ(full->GetDefaultCollation(), u"German (Germany) Dictionary");
  // No locale is written in the statement; 1031 is looked up from the name of the default
  // collation.
  EXPECT_EQ(full->GetDefaultLocale(), 1031);
  ASSERT_TRUE(full->GetCompareFlags());
  EXPECT_TRUE(full->GetCompareFlags()->fIgnoreWidth);
  EXPECT_TRUE(full->GetCompareFlags()->fUseStringSort);
  EXPECT_FALSE(full->GetCompareFlags()->fIgnoreSymbols);
  // The text form is a short one: of all these options only the block size appears, and the
  // database name is missing too. The table name is quoted because of its space, and the column
  // shows DEFAULT NULL though none was written.
  EXPECT_EQ(U8(full->ToString()), "CREATE TABLE \"Auf gaben\" BLOCKSIZE: 16 K ( a INT DEFAULT NULL ) ");
}

// The builder checks the prefix against the kind of table: "##x" is a good local name but is
// refused as a global one, which needs three signs. The refusal comes while building, so the
// statements are correct syntax.
TEST_F(SqlDataDefBuildTest, TemporaryTablesMustCarryTheirPrefix)
{
  const std::string local = "The name of a local temporary table must start with either a # or a ## prefix";
  const std::string global = "The name of a global temporary table must start with a ### prefix";
  EXPECT_EQ(BuildError(u"CREATE LOCAL TEMPORARY TABLE x (a INT)"), local);
  EXPECT_EQ(BuildError(u"CREATE GLOBAL TEMPORARY TABLE \"##x\" (a INT)"), global);
  for (const char16_t* text : {u"CREATE LOCAL TEMPORARY TABLE \"#x\" (a INT)",
                               u"CREATE LOCAL TEMPORARY TABLE \"##x\" (a INT)",
                               u"CREATE GLOBAL TEMPORARY TABLE \"###x\" (a INT)"}) {
    TqvSqlCREATETABLE* table = Create(text);
    EXPECT_TRUE(table) << U8(text);
  }
}

// One statement with a column for each case, addressed by index. The letters skip c, so d is
// column 2, e is 3, and q is 15.
TEST_F(SqlDataDefBuildTest, ColumnDefinitionsHoldTypesDefaultsAndInlineConstraints)
{
  TqvSqlCREATETABLE* table = Create(
      u"CREATE TABLE t (a INT CONSTRAINT pk PRIMARY KEY, b INT REFERENCES u (id) ON DELETE CASCADE, "
      u"d DATE DEFAULT CURRENT_DATE, e INT DEFAULT -5 NOT NULL, f VARCHAR(10) DEFAULT NULL, "
      u"g TEXT(100) DESCRIPTION 'Notiz', h DECIMAL, i MONEY, j AUTOINC(100), "
      u"k CHAR(3) CHARACTER SET 'ANSI - Latin I' COLLATE 'German (Germany) Dictionary' IGNORE SYMBOLS, "
      u"l INT CONSTRAINT c1 CHECK (l > 0) CONSTRAINT u1 UNIQUE CONSTRAINT c2 CHECK (l < 9), "
      u"m INT CONSTRAINT fk REFERENCES u ON UPDATE SET NULL ON DELETE SET DEFAULT ON UPDATE CASCADE, "
      u"n TIMESTAMP DEFAULT LOCALTIMESTAMP, o GUID DEFAULT NEWGUID, p VARCHAR DEFAULT USER, q INT DEFAULT EMPTY)");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->GetElementCount(), 16);
  auto column = [&](int32_t i) { return table->GetElement(i); };

  EXPECT_TRUE(column(0)->GetPrimaryKey());
  // NOT NULL is not written for this column; PRIMARY KEY implies it.
  EXPECT_TRUE(column(0)->GetNotNull());
  EXPECT_EQ(column(0)->GetPrimaryKeyName(), u"pk");

  EXPECT_TRUE(column(1)->GetReferences());
  EXPECT_EQ(column(1)->GetReferencedTable(), u"u");
  ASSERT_TRUE(column(1)->GetReferencedColumn());
  EXPECT_EQ(column(1)->GetReferencedColumn()->GetColumnName(), u"id");
  // An action that is not written is RESTRICT; only ON DELETE was given here.
  EXPECT_EQ(column(1)->GetOnUpdate(), raRestrict);
  EXPECT_EQ(column(1)->GetOnDelete(), raCascade);

  // The kind tells which form of DEFAULT was used: NULL is 0, a literal 1, EMPTY 2, CURRENT_DATE
  // 3, LOCALTIMESTAMP 5, NEWGUID 6 and USER 7. Only kind 1 is checked for a literal node, and kind
  // 0 for having none.
  EXPECT_EQ(column(2)->GetDefaultKind(), 3);
  EXPECT_EQ(column(3)->GetDefaultKind(), 1);
  ASSERT_TRUE(column(3)->GetDefaultLiteral());
  // The default is evaluated instead of compared as text, which shows that the minus sign became
  // part of the value.
  TqvSqlContext context(nullptr, 45000.5);
  platform::Variant value;
  column(3)->GetDefaultLiteral()->GetValue(context, value);
  EXPECT_EQ(value.AsInteger(), -5);
  EXPECT_TRUE(column(3)->GetNotNull());
  EXPECT_EQ(column(4)->GetDefaultKind(), 0);
  EXPECT_FALSE(column(4)->GetDefaultLiteral());

  // Expected type, size and decimals by column index. VARCHAR(10) and CHAR(3) are both
  // qvtNullString and differ in Decimals, 0 against 1; VARCHAR without a length has size 1.
  // TEXT(100) drops its length, DECIMAL and MONEY get size 16, and the number of AUTOINC(100) goes
  // to the initial value, not the size.
  struct TType {
    int32_t Column;
    TqvFieldType Type;
    int32_t Size, Decimals;
  };
  for (const TType& t : {TType{4, qvtNullString, 10, 0}, TType{5, qvtBlobMemo, 0, 0}, TType{6, qvtBCD, 16, 0},
                         TType{7, qvtCurrency, 16, 4}, TType{8, qvtAutoInc, 0, 0}, TType{9, qvtNullString, 3, 1},
                         TType{14, qvtNullString, 1, 0}}) {
    SCOPED_TRACE(t.Column);
    EXPECT_EQ(column(t.Column)->GetFieldType(), t.Type);
    EXPECT_EQ(column(t.Column)->GetSize(), t.Size);
    EXPECT_EQ(column(t.Column)->GetDecimals(), t.Decimals);
  }
  EXPECT_EQ(column(5)->GetDescription(), u"Notiz");
  EXPECT_EQ(column(8)->GetAutoIncInitial(), 100);
  // The step is 1 if only the initial value is given.
  EXPECT_EQ(column(8)->GetAutoIncStep(), 1);
  // Code page and locale come from the names: 'ANSI - Latin I' gives 1252 and the German collation
  // 1031.
  EXPECT_EQ(column(9)->GetCodePage(), 1252);
  EXPECT_EQ(column(9)->GetLocale(), 1031);
  ASSERT_TRUE(column(9)->GetCompareFlags());
  EXPECT_TRUE(column(9)->GetCompareFlags()->fIgnoreSymbols);

  // A later constraint of a kind replaces the earlier one's name and
  // condition.
  EXPECT_TRUE(column(10)->GetUnique());
  EXPECT_EQ(column(10)->GetUniqueName(), u"u1");
  EXPECT_EQ(column(10)->GetCheckName(), u"c2");
  ASSERT_TRUE(column(10)->GetCheck());
  EXPECT_NE(column(10)->GetCheck()->ToString().find(u"9"), std::u16string::npos);

  EXPECT_EQ(column(11)->GetForeignKeyName(), u"fk");
  // REFERENCES u without a column list leaves this null; the table name alone is kept.
  EXPECT_FALSE(column(11)->GetReferencedColumn());
  // ON UPDATE was given twice, first SET NULL and then CASCADE, and the last one counts. The ON
  // DELETE between them is not affected.
  EXPECT_EQ(column(11)->GetOnUpdate(), raCascade);
  EXPECT_EQ(column(11)->GetOnDelete(), raSetDefault);

  EXPECT_EQ(column(12)->GetDefaultKind(), 5);
  EXPECT_EQ(column(13)->GetDefaultKind(), 6);
  EXPECT_EQ(column(14)->GetDefaultKind(), 7);
  EXPECT_EQ(column(15)->GetDefaultKind(), 2);
}

// Columns, LIKE clauses and constraints share one list in the text but are kept in three lists,
// each in the order written.
TEST_F(SqlDataDefBuildTest, TableConstraintsAndLikeClauses)
{
  TqvSqlCREATETABLE* table = Create(
      u"CREATE TABLE t (a INT, LIKE u, b INT, CONSTRAINT pk PRIMARY KEY (a, b), UNIQUE (b), "
      u"CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES m (x, y) ON DELETE SET NULL, CHECK (a < b), LIKE db.v)");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->GetElementCount(), 2);
  ASSERT_EQ(table->GetLikeClauseCount(), 2);
  // The position is the number of columns before the clause: LIKE u follows only a, so 1; LIKE
  // db.v follows a and b, so 2. Constraints and other LIKE clauses do not count.
  EXPECT_EQ(table->GetLikeClause(0)->GetPosition(), 1);
  EXPECT_EQ(table->GetLikeClause(0)->GetTableName(), u"u");
  EXPECT_EQ(table->GetLikeClause(0)->GetDatabaseName(), u"");
  EXPECT_EQ(table->GetLikeClause(1)->GetPosition(), 2);
  EXPECT_EQ(U8(table->GetLikeClause(1)->ToString()), "LIKE db.v");

  ASSERT_EQ(table->GetConstraintCount(), 4);
  TqvSqlTableConstraint* primary = table->GetConstraint(0);
  EXPECT_EQ(primary->GetKind(), TqvSqlTableConstraint::ckPrimaryKey);
  EXPECT_EQ(primary->GetName(), u"pk");
  EXPECT_EQ(primary->GetColumnCount(), 2);
  EXPECT_EQ(table->GetConstraint(1)->GetKind(), TqvSqlTableConstraint::ckUnique);
  TqvSqlTableConstraint* foreign = table->GetConstraint(2);
  EXPECT_EQ(foreign->GetKind(), TqvSqlTableConstraint::ckForeignKey);
  EXPECT_EQ(foreign->GetReferencedTable(), u"m");
  ASSERT_EQ(foreign->GetReferencedColumnCount(), 2);
  EXPECT_EQ(foreign->GetReferencedColumn(1)->GetColumnName(), u"y");
  EXPECT_EQ(foreign->GetOnUpdate(), raRestrict);
  EXPECT_EQ(foreign->GetOnDelete(), raSetNull);
  EXPECT_EQ(table->GetConstraint(3)->GetKind(), TqvSqlTableConstraint::ckCheck);

  // Constraint texts leave names, referenced columns and actions out.
  EXPECT_EQ(U8(primary->ToString()), "PRIMARY KEY ( a,  b) ");
  EXPECT_EQ(U8(foreign->ToString()), "FOREIGN KEY ( a,  b)  REFERENCES m");
  // The columns come first, then the constraints in order. The LIKE clauses do not appear in the
  // text of the table at all.
  EXPECT_EQ(U8(table->ToString()),
            "CREATE TABLE t ( a INT DEFAULT NULL ,  b INT DEFAULT NULL ) PRIMARY KEY ( a,  b) UNIQUE ( b) "
            "FOREIGN KEY ( a,  b)  REFERENCES m" +
                U8(table->GetConstraint(3)->ToString()));
}

// The text of a column is a normal form, not the input: it starts with a space, names the resolved
// type, and fills in what was left out, such as the step of AUTOINC or both RESTRICT actions.
// Locale and code page print as numbers if given as numbers, and as names if given as names.
TEST_F(SqlDataDefBuildTest, ColumnTextForms)
{
  struct TCase {
    const char16_t* Column;
    const char* Text;
  } cases[] = {
      {u"a INT PRIMARY KEY", " a INT DEFAULT NULL  NOT NULL PRIMARY KEY"},
      {u"a VARCHAR", " a NULLSTRING(1) DEFAULT NULL "},
      {u"a AUTOINC(100)", " a AUTOINC(100, 1) DEFAULT NULL "},
      {u"a INT REFERENCES t", " a INT DEFAULT NULL  FOREIGN KEY REFERENCES t ON UPDATE RESTRICT ON DELETE RESTRICT"},
      {u"a INT REFERENCES t (b) ON UPDATE CASCADE ON DELETE SET NULL",
       " a INT DEFAULT NULL  FOREIGN KEY REFERENCES t ( b) ON UPDATE CASCADE ON DELETE SET NULL"},
      {u"a CHAR(2) CODEPAGE 1252 LOCALE 1031", " a NULLSTRING(2) DEFAULT NULL  LOCALE 1031 CODEPAGE 1252"},
      {u"a CHAR(2) CHARACTER SET 'ANSI - Latin I' COLLATE 'German (Germany) Dictionary' UNIQUE",
       " a NULLSTRING(2) DEFAULT NULL  UNIQUE COLLATION 'German (Germany) Dictionary' CHARACTER SET 'ANSI - Latin I'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(U8(c.Column));
    TqvSqlCREATETABLE* table = Create(u"CREATE TABLE t (" + std::u16string(c.Column) + u")");
    ASSERT_TRUE(table);
    EXPECT_EQ(U8(table->GetElement(0)->ToString()), c.Text);
  }
}

// Every node of the definitions survives its stored form: the copy read
// back equals the original, field by field and node by node.
TEST_F(SqlDataDefBuildTest, StoredFormsReadBackEqual)
{
  const char16_t* texts[] = {
      u"CREATE TABLE t DESCRIPTION 'Ä' BLOCKSIZE 8 DEFAULT CHARACTER SET 'ANSI - Latin I' DEFAULT LOCALE 1031 ("
      u"a AUTOINC(5, 2) CONSTRAINT pk PRIMARY KEY, b VARCHAR(4) CHARACTER SET 'ANSI - Latin I' COLLATE 'German (Germany) Dictionary' "
      u"IGNORE WIDTH DEFAULT 'x' NOT NULL CHECK (b <> 'y') DESCRIPTION 'Feld', c INT CONSTRAINT r "
      u"REFERENCES m (id) ON DELETE CASCADE, LIKE db.v, UNIQUE (a, b), CONSTRAINT f FOREIGN KEY (c) "
      u"REFERENCES m (id) ON UPDATE SET NULL, CHECK (a < 3))",
      u"CREATE TABLE t (x, y) AS (SELECT a, b FROM u) WITH NO DATA",
  };
  for (const char16_t* text : texts) {
    SCOPED_TRACE(U8(text));
    TqvSqlCREATETABLE* table = Create(text);
    ASSERT_TRUE(table);
    TqvSqlNodePtr copy = RoundTrip(*table);
    auto* read = dynamic_cast<TqvSqlCREATETABLE*>(copy.get());
    ASSERT_TRUE(read);
    // The database name and the compare flags are not stored.
    table->SetDatabaseName(TqvSqlName());
    // Both are cleared in the original, because the copy cannot have them and would differ. The
    // clone below is taken after this and compared with the same cleared table.
    table->SetCompareFlags(nullptr);
    EXPECT_TRUE(table->IsEqual(*read));
    // Compared both ways, so that a check made on only one side cannot hide a difference.
    EXPECT_TRUE(read->IsEqual(*table));
    for (int32_t i = 0; i < table->GetElementCount(); ++i)
      EXPECT_EQ(U8(read->GetElement(i)->ToString()), U8(table->GetElement(i)->ToString()));
    // A clone is the same statement.
    TqvSqlNodePtr clone = table->Clone(nullptr);
    EXPECT_TRUE(clone->IsEqual(*table));
  }
  // A column that differs in one field is another column.
  TqvSqlCREATETABLE* one = Create(u"CREATE TABLE t (a INT REFERENCES m ON DELETE CASCADE)");
  // The next Create frees the batch that holds the first table, so its column is cloned to outlive
  // it.
  TqvSqlNodePtr first = one->GetElement(0)->Clone(nullptr);
  TqvSqlCREATETABLE* other = Create(u"CREATE TABLE t (a INT REFERENCES m ON DELETE SET NULL)");
  EXPECT_FALSE(first->IsEqual(*other->GetElement(0)));
}

// A constraint stored before referenced columns and actions were kept reads
// them as RESTRICT: a stored definition never cascades unless it said so.
TEST_F(SqlDataDefBuildTest, FirstVersionConstraintsRestrict)
{
  platform::TMemoryStream stream;
  {
    TqvSqlOwned<TqvSqlColumn> column(platform::Create<TqvSqlColumn>(nullptr));
    column->SetColumnName(u"a");
    TqvSqlPSMWriter writer(stream);
    // The head of a stored node: marker, a 1 for the first form, and the class name by which the
    // reader makes the object. The fields follow in a fixed order, so no write here may be moved
    // or left out.
    writer.WriteByte(qvSqlNodeMarker);
    writer.WriteInt32(1);
    writer.WriteShortString("TqvSqlTableConstraint");
    writer.WriteBoolean(false);
    writer.WriteAnsiString(u"fk");
    // The number of columns, followed by that many nodes.
    writer.WriteInt32(1);
    writer.WriteNode(*column);
    writer.WriteBoolean(false);
    writer.WriteBoolean(false);
    // The stream ends with the referenced table. The reader has to know from the head that no
    // referenced columns or actions follow, and fill in an empty list and RESTRICT.
    writer.WriteAnsiString(u"Master");
  }
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  TqvSqlOwned<TqvSqlTableConstraint> constraint = reader.ReadNodeAs<TqvSqlTableConstraint>(nullptr);
  EXPECT_EQ(constraint->GetKind(), TqvSqlTableConstraint::ckForeignKey);
  EXPECT_EQ(constraint->GetName(), u"fk");
  EXPECT_EQ(constraint->GetReferencedTable(), u"Master");
  EXPECT_EQ(constraint->GetReferencedColumnCount(), 0);
  EXPECT_EQ(constraint->GetOnUpdate(), raRestrict);
  EXPECT_EQ(constraint->GetOnDelete(), raRestrict);
}

// Unknown names do not stop the build: they are kept as text and looked up only when a locale,
// code page, text form or stored form is asked for, and that is where the exception comes from.
TEST_F(SqlDataDefBuildTest, UnknownCollationAndCharacterSetNames)
{
  TqvSqlCREATETABLE* table =
      Create(u"CREATE TABLE t (a CHAR(2) COLLATE 'Klingonisch', b CHAR(2) CHARACTER SET 'Runen')");
  ASSERT_TRUE(table);
  EXPECT_EQ(U8(sqltest::MessageOf<EqvInternalSQLException>([&] { table->GetElement(0)->GetLocale(); })),
            "Invalid collation name:Klingonisch");
  EXPECT_EQ(U8(sqltest::MessageOf<EqvInternalSQLException>([&] { table->GetElement(1)->ToString(); })),
            "Invalid character set:Runen");
  platform::TMemoryStream stream;
  TqvSqlPSMWriter writer(stream);
  // Writing needs the looked-up values too. Column a is reached first, so its collation is
  // reported and not the character set of b.
  EXPECT_EQ(U8(sqltest::MessageOf<EqvInternalSQLException>([&] { writer.WriteNode(*table); })),
            "Invalid collation name:Klingonisch");

  TqvSqlCREATETABLE* defaults = Create(u"CREATE TABLE t DEFAULT COLLATION 'Klingonisch' (a INT)");
  ASSERT_TRUE(defaults);
  // A default collation that came from the text knows its place, and the message adds it: the
  // opening quote is the 34th character of the statement.
  EXPECT_EQ(U8(sqltest::MessageOf<EqvInternalSQLException>([&] { defaults->GetDefaultLocale(); })),
            "Invalid collation name:Klingonisch  at line 1, pos 34");
  // The same name made from plain text has no place, so the message ends after the name.
  defaults->SetDefaultCollation(TqvSqlName::FromText(u"Klingonisch"));
  EXPECT_EQ(U8(sqltest::MessageOf<EqvInternalSQLException>([&] { defaults->GetDefaultLocale(); })),
            "Invalid collation name:Klingonisch");
  TqvSqlCREATETABLE* codePage = Create(u"CREATE TABLE t DEFAULT CHARACTER SET 'Runen' (a INT)");
  ASSERT_TRUE(codePage);
  EXPECT_EQ(U8(sqltest::MessageOf<EqvInternalSQLException>([&] { codePage->GetDefaultCodePage(); })),
            "Invalid character set:Runen");
}

TEST_F(SqlDataDefBuildTest, TheAsFormHoldsItsQueryAndNames)
{
  TqvSqlCREATETABLE* table = Create(u"CREATE TABLE t (x, y) AS (SELECT a, b FROM u) WITH NO DATA");
  ASSERT_TRUE(table);
  // The query is the fake node of BuildDataDefQuery, so it is tested by the interface and not by
  // its contents.
  EXPECT_TRUE(platform::Supports<IqvSqlSelect>(table->GetQuery()));
  ASSERT_TRUE(table->GetColumnNames());
  ASSERT_EQ(table->GetColumnNames()->GetCount(), 2);
  EXPECT_EQ(static_cast<TqvSqlInsertItem*>(table->GetColumnNames()->GetItem(1))->GetColumnName(), u"y");
  EXPECT_TRUE(table->GetWithNoData());
  TqvSqlCREATETABLE* withData = Create(u"CREATE TABLE t AS (SELECT a FROM u) WITH DATA");
  ASSERT_TRUE(withData);
  EXPECT_FALSE(withData->GetWithNoData());
  // Without a name list there is no list object, as opposed to an empty one.
  EXPECT_FALSE(withData->GetColumnNames());
}

// The grammar knows these statements, but building needs a registered builder for the kind;
// without one, each ends in the same error code.
TEST_F(SqlDataDefBuildTest, FormsWithoutABuilderAreNotSupported)
{
  const std::pair<TqvSqlDdlKind, const char16_t*> forms[] = {
      {TqvSqlDdlKind::CreateView, u"CREATE VIEW v AS SELECT a FROM t"},
      {TqvSqlDdlKind::DropAlias, u"DROP ALIAS a"},
      {TqvSqlDdlKind::AlterAlias, u"ALTER ALIAS a SET NAME TO b"}};
  for (const auto& [kind, text] : forms) {
    SCOPED_TRACE(U8(text));
    const TqvSqlStatementBuilder saved = GetSqlDdlBuilder(kind);
    // Takes the builder away for this kind only. The saved one is put back at the end of the
    // round, as the registration is shared with other tests.
    RegisterSqlDdlBuilder(kind, nullptr);
    // Caught here because the error code is wanted, not the message, and so that the builder is
    // restored after the exception.
    try {
      Create(text);
      ADD_FAILURE() << "built";
    } catch (const EqvSqlException& e) {
      EXPECT_EQ(e.GetErrorCode(), 12289);
    }
    RegisterSqlDdlBuilder(kind, saved);
  }
}

}  // namespace
}  // namespace qvSQLParseDataDef_test
}  // namespace quill
