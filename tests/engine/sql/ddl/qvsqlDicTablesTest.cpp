// The system tables on the real server engine: opened by name through the
// database proxy, walked with First/Next and FindMatching, read through
// their field proxies, narrowed by TABLE_NAME, materialized into a backing
// table and indexed there.
#include "engine/sql/ddl/qvsqlDicTables.h"

#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/sql/ddl/qvsqlForeignKey.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "tests/engine/sql/ddl/SqlDicTablesTestSupport.h"

namespace quill::test {
namespace qvsqlDicTables_test {
namespace {

using platform::Variant;

TEST_F(SqlDicTablesTest, CatalogueOpensEveryNameAsItsClass)
{
  const std::vector<std::u16string>& names = SqlSystemTableNames();
  // Equal lengths come first, because the loop indexes names with catalogue positions.
  ASSERT_EQ(names.size(), size_t(qvSqlDicTableCount));
  for (int32_t i = 0; i < qvSqlDicTableCount; ++i) {
    const TqvSqlDicTableEntry& entry = SqlDicTableEntry(i);
    SCOPED_TRACE(platform::Utf16ToUtf8(entry.Name));
    EXPECT_EQ(names[size_t(i)], entry.Name);
    // Names are found ignoring case, through the database proxy's OpenTable.
    TProxyPtr table = Proxy()->OpenTable(Owner(), u"", u"", true, 0, u"", platform::LowerCase(entry.Name));
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->IsSystemTable());
    // The catalogue entry names the proxy class, so this ties the opened object to its entry and
    // not merely to a working table.
    EXPECT_EQ(table->ClassName(), entry.ClassName);
    EXPECT_GT(table->GetFieldCount(), 0);
  }
  // Unknown names give null without an exception, and a doubled # is not taken as another spelling
  // of #META.
  EXPECT_EQ(Proxy()->OpenSystemTable(Owner(), u"##META"), nullptr);
  EXPECT_EQ(Proxy()->OpenSystemTable(Owner(), u"#NOTHING"), nullptr);
}

TEST_F(SqlDicTablesTest, SimpleTablesHaveTheirColumnsAndRows)
{
  // #META: 24 rows in catalogue order, #INDICES and #INDEXES among them.
  std::vector<std::u16string> expected;
  // The expected rows are built from the catalogue itself: position, name and description joined
  // by bars. The two literal checks below then pin the numbers 3 and 4, so a reordered catalogue
  // is noticed as well.
  for (int32_t i = 0; i < qvSqlDicTableCount; ++i)
    expected.push_back(platform::IntToStr(i) + u"|" + std::u16string(SqlDicTableEntry(i).Name) + u"|" +
                       std::u16string(SqlDicTableEntry(i).Description));
  EXPECT_EQ(Scan(u"#META"), expected);
  EXPECT_EQ(expected[3], u"3|#INDICES|Indices");
  EXPECT_EQ(expected[4], u"4|#INDEXES|Indexes");
  // #DUMMY has exactly one row, and its single column is NULL.
  EXPECT_EQ(Walk(u"#DUMMY"), std::vector<std::u16string>{u"NULL"});

  // Turns an id list into the "id|name" form of a walked row. Names are cut at 128 characters, the
  // declared width of both name columns.
  const auto listRows = [](const platform::TStringList& aList) {
    std::vector<std::u16string> rows;
    for (int i = 0; i < aList.Count(); ++i)
      rows.push_back(platform::IntToStr(int64_t(qvListId(aList, i))) + u"|" + aList[i].substr(0, 128));
    return rows;
  };
  EXPECT_EQ(Walk(u"#COLLATIONS"), listRows(qvGetLocaleList()));
  EXPECT_EQ(Walk(u"#CODEPAGES"), listRows(qvGetCodePageList()));
  // Two empty lists would also compare equal, so the collation list must have content.
  EXPECT_FALSE(Walk(u"#COLLATIONS").empty());

  CheckColumns(u"#META", {{u"METATABLE_INDEX", qvtWord32, 4},
                          {u"METATABLE_NAME", qvtWideString, 128},
                          {u"METATABLE_DESCRIPTION", qvtWideString, 256}});
  // The only column of #DUMMY carries the name of the table itself.
  CheckColumns(u"#DUMMY", {{u"#DUMMY", qvtBoolean, 1}});
  CheckColumns(u"#SCHEMAS", {{u"SCHEMA_NAME", qvtWideString, 128}, {u"SCHEMA_PATH", qvtWideString, 260}});
  CheckColumns(u"#COLLATIONS", {{u"COLLATION_ID", qvtWord32, 4}, {u"COLLATION_NAME", qvtWideString, 128}});
  CheckColumns(u"#CODEPAGES", {{u"CODEPAGE_ID", qvtWord32, 4}, {u"CODEPAGE_NAME", qvtWideString, 128}});
}

TEST_F(SqlDicTablesTest, SchemasListTheSessionsAliases)
{
  const TqvErrorCode code = fSession->AliasAdd(u"Archiv", FolderPath(), false);
  // An engine without alias support skips the test; any other nonzero code fails it.
  if (code == qvErrNotSupported)
    GTEST_SKIP() << "the engine has no alias handler";
  ASSERT_EQ(code, 0);
  platform::TStringList aliases;
  ASSERT_EQ(fSession->AliasGetList(aliases), 0);
  std::vector<std::u16string> expected;
  for (int i = 0; i < aliases.Count(); ++i) {
    std::u16string line = aliases[i];
    // Aliases are listed as name=path while a row is name|path. Only the first equals sign is
    // replaced, so one inside the path survives.
    line[line.find(u'=')] = u'|';
    expected.push_back(line);
  }
  EXPECT_EQ(Walk(u"#SCHEMAS"), expected);
  // Equal lists alone would not show that the new alias is there, so it is looked up explicitly.
  EXPECT_NE(std::find(expected.begin(), expected.end(), u"Archiv|" + FolderPath()), expected.end());
}

// An unfiltered scan copies the rows into the backing table once; from then
// on counts, reference numbers, indices and ranges are the copy's.
TEST_F(SqlDicTablesTest, ScanMaterializesIntoAnIndexableBackingTable)
{
  TDicPtr meta = OpenDic(u"#META");
  EXPECT_EQ(meta->GetIndexCount(), 0);
  EXPECT_EQ(meta->GetCursor(), nullptr);
  // Before materialization the count walks the rows and the reference
  // number is the row number.
  EXPECT_EQ(meta->GetRecordCount(), qvSqlDicTableCount);
  // First stands on row 0 and the two Next calls lead to row 2, which is why the reference number
  // is 2 and the name #FIELDS. The lower-case field name shows that columns are found ignoring
  // case.
  ASSERT_TRUE(meta->First());
  ASSERT_TRUE(meta->Next());
  ASSERT_TRUE(meta->Next());
  EXPECT_EQ(meta->GetRefNr(), 2);
  EXPECT_EQ(Text(meta->FieldByName(u"metatable_name")), u"#FIELDS");

  // The walk has to be taken before the first scan: it is the independent reference against which
  // the materialized copy is compared.
  const std::vector<std::u16string> walked = Rows(*meta, false);
  EXPECT_EQ(Rows(*meta, true), walked);
  ASSERT_TRUE(meta->IsMaterialized());
  ASSERT_NE(meta->GetBackingTable(), nullptr);
  // The cursor was null before the scan; it exists once there is a backing table.
  EXPECT_NE(meta->GetCursor(), nullptr);
  EXPECT_EQ(meta->GetRecordCount(), qvSqlDicTableCount);
  EXPECT_EQ(meta->GetBackingTable()->GetRecordCount(), qvSqlDicTableCount);
  EXPECT_EQ(Rows(*meta, true), walked) << "a second scan reads the copy";

  // An index on the copy: sorted by name, and a range on it.
  meta->AddIndex(u"ByName", {u"METATABLE_NAME"}, 2, false, true);
  ASSERT_TRUE(meta->HasIndex(u"ByName"));
  meta->SetActiveIndex(u"ByName");
  std::vector<std::u16string> indexed = Rows(*meta, true);
  ASSERT_EQ(indexed.size(), walked.size());
  // The rows keep their catalogue numbers while the index reorders them, so the first and last by
  // name are numbers 22 and 12.
  EXPECT_EQ(indexed.front(), u"22|#ASSEMBLIES|Known assemblies");
  EXPECT_EQ(indexed.back(), u"12|#VIEWS|Views");
  // Index order differs from walk order. Sorting both lists compares their contents alone, proving
  // that the index neither loses nor repeats a row.
  std::sort(indexed.begin(), indexed.end());
  std::vector<std::u16string> all = walked;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(indexed, all);
  // Equal lower and upper bounds select one key. The lower-case constant still finds #TABLES, so
  // the index compares without regard to case.
  meta->SetRange({Variant(u"#tables")}, {Variant(u"#tables")}, 1, 1, true, true, 0);
  EXPECT_EQ(Rows(*meta, true), std::vector<std::u16string>{u"1|#TABLES|Base tables"});
  meta->CancelRange();
  // With the range cancelled the count is that of the whole copy again.
  EXPECT_EQ(meta->GetRecordCount(), qvSqlDicTableCount);
}

TEST_F(SqlDicTablesTest, RefusalsAndTheNullRow)
{
  TDicPtr meta = OpenDic(u"#META");
  TqvErrorCode code = 0;
  // The first argument is what gets refused: the scans elsewhere in these tests pass false there.
  // The error code is checked along with the message.
  EXPECT_EQ(Failure([&] { meta->FindMatching(true, true, [] { return true; }); }, &code),
            u"Capability not supported.");
  EXPECT_EQ(code, 12289);
  EXPECT_EQ(Failure([&] { meta->GetRecordByID(0, 1); }), u"GetRecordByID is not supported on virtual meta-tables");
  // Moving backwards reports that there is no row instead of raising.
  EXPECT_FALSE(meta->Prior());

  // The null row of an outer join: every column NULL until the next move.
  ASSERT_TRUE(meta->First());
  // ClearRecord blanks the values but keeps the position. First stood on row 0, so the following
  // Next reaches row 1, #TABLES, with its values readable again.
  meta->ClearRecord();
  for (int32_t i = 0; i < meta->GetFieldCount(); ++i)
    EXPECT_TRUE(meta->GetField(i)->IsNull());
  ASSERT_TRUE(meta->Next());
  EXPECT_EQ(Text(meta->GetField(1)), u"#TABLES");
  EXPECT_FALSE(meta->GetField(1)->IsNull());

  // Read-only: writes are refused, not carried out.
  EXPECT_EQ(Failure([&] { meta->GetField(1)->SetValue(Variant(u"x")); }),
            u"The value of column #META.METATABLE_NAME cannot be modified in this context");
  meta->InitRecord();
  EXPECT_EQ(meta->InsertRecord(), qvErrNotSupported);
  EXPECT_EQ(meta->PostRecord(), qvErrNotSupported);
  EXPECT_EQ(meta->DeleteRecord(), qvErrNotSupported);

  // No current row before First and after the last row: NULL.
  TDicPtr dummy = OpenDic(u"#META");
  EXPECT_TRUE(dummy->GetField(0)->IsNull());
  // Runs meta past its last row, so that the checks below see the state after the end.
  while (meta->Next()) {
  }
  EXPECT_TRUE(meta->IsEof());
  EXPECT_EQ(Text(meta->GetField(1)), u"NULL");
}

// ASSERT TABLE ... IGNORE ORDER sorts a copy: the backing table's.
TEST_F(SqlDicTablesTest, ASortCopyHoldsEveryRow)
{
  TDicPtr meta = OpenDic(u"#META");
  std::vector<std::u16string> walked = Rows(*meta, false);
  // No scan has happened yet, so asking for the sort copy must itself fill the backing table; the
  // last check of the test confirms that it did.
  std::unique_ptr<IqvSqlTableProxy> sorted = meta->CreateSortTable(Owner());
  ASSERT_NE(sorted, nullptr);
  std::vector<std::u16string> copied = Rows(static_cast<TqvSqlTableProxy&>(*sorted), false);
  // The order of the copy is not under test, so both lists are sorted before they are compared.
  std::sort(walked.begin(), walked.end());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, walked);
  EXPECT_TRUE(meta->IsMaterialized());
}


// ---------------------------------------------------------------------------
// A database holding every feature the catalogue describes

// ---------------------------------------------------------------------------
// Condition trees, made as the parser makes them

// A column reference, or a call name(arguments), as a value expression.
TqvSqlSimpleExpression* Column(TqvSqlNode* aParent, std::u16string aName, std::vector<std::u16string> aArguments = {})
{
  // Builds the nesting expression, term, factor, field reference, with each node created under its
  // parent and then attached to it.
  auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
  TqvSqlTerm* term = expression->AddNewTerm(qvAddOpPlus);
  auto* factor = platform::Create<TqvSqlFacColumn>(term);
  auto* ref = platform::Create<TqvSqlFieldRef>(factor);
  ref->SetFieldName(aName);
  // A call is a field reference with arguments. UPPER with {TABLE_NAME} becomes a reference named
  // UPPER whose one argument is again a Column expression, built by recursion.
  for (const std::u16string& argument : aArguments)
    ref->AddArgument(Column(ref, argument));
  factor->SetFieldRef(ref);
  term->AddFactor(factor);
  return expression;
}

// Has the same nesting as Column, but the factor holds a string literal in place of a field
// reference.
TqvSqlSimpleExpression* Literal(TqvSqlNode* aParent, std::u16string_view aText)
{
  auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
  TqvSqlTerm* term = expression->AddNewTerm(qvAddOpPlus);
  auto* factor = platform::Create<TqvSqlFacLit>(term);
  auto* literal = platform::Create<TqvSQLStringLiteral>(factor);
  literal->SetText(aText);
  factor->SetOperand(literal);
  term->AddFactor(factor);
  return expression;
}

// One comparison: left op right, each side made under the predicate.
struct TComparison {
  std::function<TqvSqlSimpleExpression*(TqvSqlNode*)> Left;
  TqvSqlRelOp Operator;
  std::function<TqvSqlSimpleExpression*(TqvSqlNode*)> Right;
};

// OR-terms of AND-factors.
TqvSqlCondExp* Condition(TqvSqlNode* aParent, const std::vector<std::vector<TComparison>>& aTerms)
{
  // The outer list is joined by OR and the inner lists by AND: {{a, b}, {c}} means (a AND b) OR c.
  // The nodes hang under aParent, and the caller takes the returned root.
  auto* condition = platform::Create<TqvSqlCondExp>(aParent);
  for (const auto& factors : aTerms) {
    TqvSqlCondTerm* term = condition->AddNewTerm();
    for (const TComparison& comparison : factors) {
      TqvSqlCondFactor* factor = term->AddNewFactor();
      auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
      factor->SetPredicate(predicate);
      predicate->SetLeft(comparison.Left(predicate));
      predicate->SetOperator(comparison.Operator);
      predicate->SetRight(comparison.Right(predicate));
    }
  }
  return condition;
}

TComparison NameIs(std::u16string aValue, std::u16string aColumn = u"TABLE_NAME")
{
  // The lambdas capture by value because they run later, when Condition builds the tree and the
  // arguments of this call are gone.
  return {[=](TqvSqlNode* p) { return Column(p, aColumn); }, qvRelOpEqual, [=](TqvSqlNode* p) { return Literal(p, aValue); }};
}

using TRowMap = std::map<std::u16string, std::u16string>;

class SqlDicFixtureTest : public SqlDicTablesTest {
 protected:
  void SetUp() override
  {
    SqlDicTablesTest::SetUp();
    // Projekt has to exist before Aufgabe, whose foreign key is resolved against it.
    MakeProjekt();
    MakeAufgabe();
    // These names exercise the classification of temporary tables: #T and the bare ### are
    // expected as local, ###T as global.
    for (const char16_t* name : {u"#T", u"###T", u"###"}) {
      auto dict = Dictionary({{u"A", qvtInt32}});
      CreateTable(name, dict.get());
    }
    MakeZaehler();
  }

  // Projekt: every kind of default, a table locale with two options, a
  // column locale, a primary key, a unique and a duplicate index, a CHECK.
  void MakeProjekt()
  {
    // The parameters take a raw pointer to this list, so it has to live until CreateTable has
    // returned.
    auto defs = std::make_unique<TqvSqlFieldDefList>();
    // Appends a definition and returns a reference to the stored one, so that settings beyond the
    // common arguments can be made on it afterwards.
    const auto add = [&](std::u16string aName, TqvFieldType aType, int32_t aUnits, int32_t aDecimals = 0,
                         TqvSqlDefaultKind aKind = dkNone, Variant aDefault = {}) -> TqvSqlFieldDef& {
      TqvSqlFieldDef def;
      def.Name = std::move(aName);
      def.Type = aType;
      def.Units = aUnits;
      def.Decimals = aDecimals;
      def.DefaultKind = aKind;
      def.Default = std::move(aDefault);
      return defs->AddField(std::move(def));
    };
    add(u"Id", qvtInt32, 0).Required = true;
    // The reference is used for the next three lines only and not after another add, so it does
    // not depend on the list keeping its elements in place.
    TqvSqlFieldDef& name = add(u"Name", qvtWideString, 40);
    name.Locale.reset(qvNewItem<TqvLocaleDescriptor>(nullptr));
    // 1031 differs from the table's 1036, which lets the #FIELDS test tell a column's own locale
    // from the inherited one.
    name.Locale->SetLocale(1031);
    name.Description = u"Der Name";
    // The decimals value of 1 is what sets this column apart from Name: #FIELDS is expected to
    // show NATIONAL CHARACTER here and NATIONAL CHARACTER VARYING for Name, which has 0.
    add(u"Kurz", qvtWideString, 8, 1);
    add(u"Budget", qvtDouble, 0, 0, dkConstant, Variant(100.0));
    add(u"Start", qvtDate, 0, 0, dkConstant, Variant::FromDate(platform::EncodeDate(2010, 12, 2)));
    add(u"Inhaber", qvtWideString, 30, 0, dkConstant, Variant(u"O'Brien"));
    add(u"Erstellt", qvtDateTime, 0, 0, dkCurrentDate);
    add(u"Schluessel", qvtGuid, 0, 0, dkNewGuid);
    add(u"Aktiv", qvtBoolean, 0, 0, dkConstant, Variant(true));
    add(u"Leer", qvtNullString, 10, 0, dkEmpty);
    add(u"Nutzer", qvtNullString, 20, 0, dkCurrentUser);
    add(u"Menge", qvtInt32, 0, 0, dkConstant, Variant(7));
    // The 250 milliseconds must appear in the default text as 13:45:30.250. Termin below has none,
    // and its text ends with the seconds.
    add(u"Beginn", qvtTime, 0, 0, dkConstant, Variant::FromDate(platform::EncodeTime(13, 45, 30, 250)));
    add(u"Termin", qvtDateTime, 0, 0, dkConstant,
        Variant::FromDate(platform::EncodeDate(2011, 1, 2) + platform::EncodeTime(3, 4, 5, 0)));
    add(u"Anteil", qvtDouble, 0, 0, dkConstant, Variant(0.25));
    TqvSqlCreateTableParams params;
    params.TableName = u"Projekt";
    params.FieldDefs = defs.get();
    params.LocaleId = 1036;
    params.IgnoreNonSpace = true;
    params.UseStringSort = true;
    params.Description = u"Projekte";
    // The initial and growth sizes count blocks, while #TABLES reports bytes: 8 x 8192 = 65536 and
    // 2 x 8192 = 16384.
    params.BlockSize = 8192;
    params.InitialSize = 8;
    params.GrowSize = 2;
    // The #INDICES test expects this name on the primary key.
    params.ConstraintNames = {u"pk_projekt"};
    params.KeyConstraints = {2, 1, 0, 0, 0, -1, 0, 0, -1, 2, 0, -1, 1, 0, -1, 1, 0, -1};
    // The name stands before the at sign and the condition after it; #CHECK_CONSTRAINTS shows them
    // as two columns.
    params.CheckConstraints = {u"BudgetPositiv@Budget > 0"};
    Proxy()->CreateTable(params);
  }

  // Aufgabe: a foreign key to Projekt, cascading deletes, restricting
  // updates.
  void MakeAufgabe()
  {
    auto defs = std::make_unique<TqvSqlFieldDefList>();
    for (auto [name, type] : {std::pair{u"Nr", qvtInt32}, {u"ProjektId", qvtInt32}, {u"Text", qvtBlobMemo}}) {
      TqvSqlFieldDef def;
      def.Name = name;
      def.Type = type;
      defs->AddField(std::move(def));
    }
    // The table parameters store the address of this object, so it must stay alive until
    // CreateTable below has returned.
    TqvSqlForeignKeyConstraint foreign;
    foreign.Name = u"fk_aufgabe";
    foreign.ReferencedTable = u"Projekt";
    // 1 is the position of ProjektId in the new table, counted from 0 after Nr.
    foreign.AddColumn(1, qvtInt32);
    // Delete and update get different actions so that swapped columns in #FOREIGNKEY_CONSTRAINTS
    // would be noticed.
    foreign.DeleteAction = TqvSqlForeignKeyConstraint::faCascade;
    foreign.UpdateAction = TqvSqlForeignKeyConstraint::faRestrict;
    std::vector<std::u16string> masterColumns;
    // Resolving comes before the creation because the constraint needs the resulting index name.
    // It takes the referencing columns by name and type, as Aufgabe does not exist yet.
    foreign.IndexName = Proxy()->ResolveForeignKey(u"Projekt", u"Aufgabe", {u"ProjektId"}, {qvtInt32},
                                                   u"fk_aufgabe", nullptr, masterColumns);
    TqvSqlCreateTableParams params;
    params.TableName = u"Aufgabe";
    params.FieldDefs = defs.get();
    params.ForeignKeys = {&foreign};
    Proxy()->CreateTable(params);
  }

  // Zaehler: an advanced auto-increment, and a token index between two
  // composite ones.
  void MakeZaehler()
  {
    auto dict = Dictionary({{u"Nr", qvtAutoInc}, {u"Wort", qvtWideString, 20}, {u"Dauer", qvtInterval}});
    auto* autoInc =
        static_cast<TqvAdvAutoIncDescriptor*>(dict->AddAutoIncDescriptor(&TqvAdvAutoIncDescriptor::ClassInfo));
    // The start of 100 and the step of 5 come back as AUTOINC_STARTING_VALUE and
    // AUTOINC_INCREMENT_VALUE.
    autoInc->SetInitialValue(100);
    autoInc->SetStep(5);
    AddIndex(dict.get(), u"ByNr", {0}, true);
    // The token key has no segments to list. Standing before ByWort, it reveals a segment walk
    // that stops at the first key that is not composite, since ByWort would then be missing.
    dict->GetIndicesDescriptor()->AddIndex(u"Tokens", 0, idAllowDuplicates, u"",
                                           &TqvMainIndexTokenKeyDescriptor::ClassInfo);
    AddIndex(dict.get(), u"ByWort", {1});
    CreateTable(u"Zaehler", dict.get());
  }

  // Reads the dictionary back from the server, so that expectations follow what was stored rather
  // than what the test asked for. The read is checked with EXPECT because ASSERT needs a function
  // returning void. The caller owns the result.
  std::unique_ptr<TqvDataDictionary> Stored(std::u16string_view aName)
  {
    std::unique_ptr<TqvDataDictionary> dictionary(qvNewItem<TqvServerDataDict>());
    EXPECT_EQ(Server()->InternalTableGetDictionary(aName, u"", dictionary.get()), 0);
    return dictionary;
  }

  // Every row of a scan as column name -> text.
  std::vector<TRowMap> Maps(std::u16string_view aTable, bool aScan = true)
  {
    // aScan chooses the route: true goes through FindMatching, false through First and Next. Both
    // collect rows with the same function, so their results can be compared directly.
    TDicPtr table = OpenDic(aTable);
    std::vector<TRowMap> rows;
    const auto take = [&] {
      TRowMap row;
      for (int32_t i = 0; i < table->GetFieldCount(); ++i)
        row[table->GetField(i)->GetName()] = Text(table->GetField(i));
      rows.push_back(std::move(row));
      // As the FindMatching callback, true asks for the next row; the First/Next loop ignores the
      // value.
      return true;
    };
    if (aScan)
      table->FindMatching(false, true, take);
    else
      for (bool found = table->First(); found; found = table->Next())
        take();
    return rows;
  }
  // Keeps the rows whose column equals the value exactly, letter case included. A column name that
  // does not exist makes at() throw, so a misspelled name cannot pass as an empty result.
  static std::vector<TRowMap> Where(const std::vector<TRowMap>& aRows, std::u16string_view aColumn,
                                    std::u16string_view aValue)
  {
    std::vector<TRowMap> rows;
    for (const TRowMap& row : aRows)
      if (row.at(std::u16string(aColumn)) == aValue)
        rows.push_back(row);
    return rows;
  }

  // Listed in the order in which the engine is expected to number the tables. The position here is
  // the expected TABLE_INDEX, and the tests rely on 4 being Projekt and 5 being Zaehler.
  const std::vector<std::u16string> kTables = {u"###", u"###T", u"#T", u"Aufgabe", u"Projekt", u"Zaehler"};
};

TEST_F(SqlDicFixtureTest, TablesDescribeEveryBaseTable)
{
  const std::vector<TRowMap> rows = Maps(u"#TABLES");
  ASSERT_EQ(rows.size(), kTables.size()) << "no $SQL$ table";
  for (size_t i = 0; i < rows.size(); ++i) {
    const TRowMap& row = rows[i];
    SCOPED_TRACE(platform::Utf16ToUtf8(kTables[i]));
    EXPECT_EQ(row.at(u"TABLE_INDEX"), platform::IntToStr(int64_t(i)));
    EXPECT_EQ(row.at(u"TABLE_NAME"), kTables[i]);
    std::unique_ptr<TqvDataDictionary> stored = Stored(kTables[i]);
    EXPECT_EQ(row.at(u"RECORD_LENGTH"), platform::IntToStr(stored->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(row.at(u"COLUMNS"), platform::IntToStr(stored->GetFieldsDescriptor()->GetFieldCount()));
    EXPECT_EQ(row.at(u"FILES"), platform::IntToStr(stored->GetFilesDescriptor()->GetFileCount()));
    // A table without an indices descriptor must report 0, not NULL.
    EXPECT_EQ(row.at(u"INDICES"), platform::IntToStr(stored->GetIndicesDescriptor()
                                                         ? stored->GetIndicesDescriptor()->GetIndexCount()
                                                         : 0));
    EXPECT_EQ(row.at(u"TABLE_SCHEMA"), Server()->GetName());
    EXPECT_EQ(row.at(u"IS_INSERTABLE_INTO"), u"YES");
    EXPECT_EQ(row.at(u"STREAM_ENGINE"), stored->GetStreamDescriptor()->GetEngineName());
  }
  const auto cell = [&](size_t aRow, const char16_t* aColumn) { return rows[aRow].at(aColumn); };
  // Temporary names and their commit action.
  const std::vector<std::pair<std::u16string, std::u16string>> types = {
      {u"LOCAL TEMPORARY", u"PRESERVE"}, {u"GLOBAL TEMPORARY", u"PRESERVE"}, {u"LOCAL TEMPORARY", u"PRESERVE"},
      {u"BASE TABLE", u"NULL"},          {u"BASE TABLE", u"NULL"},          {u"BASE TABLE", u"NULL"}};
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(cell(i, u"TABLE_TYPE"), types[i].first) << platform::Utf16ToUtf8(kTables[i]);
    EXPECT_EQ(cell(i, u"COMMIT_ACTION"), types[i].second) << platform::Utf16ToUtf8(kTables[i]);
  }
  // Projekt: its file settings, table locale and options, no auto-increment.
  EXPECT_EQ(cell(4, u"TABLE_DESCRIPTION"), u"Projekte");
  EXPECT_EQ(cell(4, u"BLOCK_SIZE"), u"8192");
  EXPECT_EQ(cell(4, u"INITIAL_SIZE"), u"65536");
  EXPECT_EQ(cell(4, u"GROW_SIZE"), u"16384");
  EXPECT_EQ(cell(4, u"DEFAULT_LOCALE"), u"1036");
  EXPECT_EQ(cell(4, u"DEFAULT_COLLATION"), qvLocaleToName(1036));
  // The code page is not set by the fixture but follows from locale 1036, so the expected value is
  // taken from the stored locale descriptor.
  EXPECT_EQ(cell(4, u"DEFAULT_CODEPAGE"), platform::IntToStr(Stored(u"Projekt")->GetOwnLocaleDescriptor()->GetStorageCodePage()));
  EXPECT_EQ(cell(4, u"DEFAULT_CHARACTERSET"),
            qvCodePageToName(Stored(u"Projekt")->GetOwnLocaleDescriptor()->GetStorageCodePage()));
  EXPECT_EQ(cell(4, u"IGNORE_NONSPACE"), u"true");
  EXPECT_EQ(cell(4, u"USE_STRING_SORT"), u"true");
  EXPECT_EQ(cell(4, u"IGNORE_KANA_TYPE"), u"false");
  EXPECT_EQ(cell(4, u"IGNORE_WIDTH"), u"false");
  EXPECT_EQ(cell(4, u"IGNORE_SYMBOLS"), u"false");
  // Without an auto-increment its three columns are NULL, whereas a missing encryption engine
  // below reads as an empty string.
  EXPECT_EQ(cell(4, u"AUTOINC_ENGINE"), u"NULL");
  EXPECT_EQ(cell(4, u"AUTOINC_STARTING_VALUE"), u"NULL");
  EXPECT_EQ(cell(4, u"AUTOINC_INCREMENT_VALUE"), u"NULL");
  EXPECT_EQ(cell(4, u"ENCRYPTION_ENGINE"), u"");
  // Zaehler: the default record and index engines, its auto-increment, no
  // table locale.
  EXPECT_EQ(cell(5, u"RECORD_ENGINE"), u"Static");
  EXPECT_EQ(cell(5, u"INDEX_ENGINE"), Stored(u"Zaehler")->GetIndicesDescriptor()->GetIndicesEngine());
  EXPECT_EQ(cell(5, u"AUTOINC_ENGINE"), Stored(u"Zaehler")->GetAutoIncDescriptor()->GetEngineName());
  EXPECT_EQ(cell(5, u"AUTOINC_STARTING_VALUE"), u"100");
  EXPECT_EQ(cell(5, u"AUTOINC_INCREMENT_VALUE"), u"5");
  // Without a table locale the id is 0, the names read <Default> and the comparison options are
  // NULL rather than false.
  EXPECT_EQ(cell(5, u"DEFAULT_LOCALE"), u"0");
  EXPECT_EQ(cell(5, u"DEFAULT_COLLATION"), u"<Default>");
  EXPECT_EQ(cell(5, u"DEFAULT_CHARACTERSET"), u"<Default>");
  EXPECT_EQ(cell(5, u"IGNORE_WIDTH"), u"NULL");
  // TABLE_NAME is as wide as the longest name.
  TDicPtr tables = OpenDic(u"#TABLES");
  // Aufgabe, Projekt and Zaehler are the longest names with 7 characters each, so the width is
  // fitted to the data and not fixed at 128.
  EXPECT_EQ(tables->FieldByName(u"TABLE_NAME")->GetUnits(), 7);
}

TEST_F(SqlDicFixtureTest, FieldsDescribeEveryColumnAsStored)
{
  const std::vector<TRowMap> rows = Maps(u"#FIELDS");
  // row runs on across all tables while t and f walk the stored dictionaries, so the order of the
  // rows is checked as well as their contents.
  size_t row = 0;
  for (size_t t = 0; t < kTables.size(); ++t) {
    std::unique_ptr<TqvDataDictionary> stored = Stored(kTables[t]);
    TqvFieldsDescriptor* fields = stored->GetFieldsDescriptor();
    for (int32_t f = 0; f < fields->GetFieldCount(); ++f, ++row) {
      // Stops the test before an index past the end when rows are missing; the comparison after
      // the loops catches surplus ones.
      ASSERT_LT(row, rows.size());
      TqvFieldDescriptor* field = fields->GetField(f);
      const TRowMap& r = rows[row];
      SCOPED_TRACE(platform::Utf16ToUtf8(kTables[t] + u"." + field->GetName()));
      EXPECT_EQ(r.at(u"TABLE_INDEX"), platform::IntToStr(int64_t(t)));
      EXPECT_EQ(r.at(u"TABLE_NAME"), kTables[t]);
      EXPECT_EQ(r.at(u"FIELD_INDEX"), platform::IntToStr(f));
      EXPECT_EQ(r.at(u"FIELD_NAME"), field->GetName());
      EXPECT_EQ(r.at(u"FIELD_TYPE_QUILL"), qvFieldTypeToIdentifier(field->GetType()));
      EXPECT_EQ(r.at(u"FIELD_LENGTH"), platform::IntToStr(field->GetLength()));
      EXPECT_EQ(r.at(u"FIELD_UNITS"), platform::IntToStr(field->GetUnits()));
      EXPECT_EQ(r.at(u"FIELD_DECIMALS"), platform::IntToStr(field->GetDecPl()));
      EXPECT_EQ(r.at(u"FIELD_OFFSET"), platform::IntToStr(field->GetOffset()));
      EXPECT_EQ(r.at(u"FIELD_REQUIRED"), field->GetRequired() ? u"true" : u"false");
      EXPECT_EQ(r.at(u"FIELD_HASDEFAULT"), field->GetDefaultValue() ? u"true" : u"false");
      EXPECT_EQ(r.at(u"FIELD_DATABASEALIAS"), Server()->GetName());
    }
  }
  EXPECT_EQ(row, rows.size());

  // Projekt's columns: SQL types, defaults as SQL text, locales.
  const std::vector<TRowMap> projekt = Where(rows, u"TABLE_NAME", u"Projekt");
  // One entry per column, in the order in which MakeProjekt adds them.
  struct TExpect {
    const char16_t* Type;
    const char16_t* Default;
  } const expected[] = {
      {u"INTEGER", u"NULL"},
      {u"NATIONAL CHARACTER VARYING", u"NULL"},
      {u"NATIONAL CHARACTER", u"NULL"},
      {u"DOUBLE PRECISION", u"1E2"},
      {u"DATE", u"DATE'2010-12-02'"},
      {u"NATIONAL CHARACTER VARYING", u"'O''Brien'"},
      {u"TIMESTAMP", u"CURRENT_TIMESTAMP"},
      {u"GUID", u"NEWGUID"},
      {u"BOOLEAN", u"TRUE"},
      {u"CHARACTER VARYING", u"EMPTY"},
      {u"CHARACTER VARYING", u"CURRENT_USER"},
      {u"INTEGER", u"7"},
      {u"TIME", u"TIME'13:45:30.250'"},
      {u"TIMESTAMP", u"TIMESTAMP'2011-01-02 03:04:05'"},
      {u"DOUBLE PRECISION", u"2.5E-1"},
  };
  // The loop reads both lists with one index, so unequal lengths must end the test here.
  ASSERT_EQ(projekt.size(), std::size(expected));
  for (size_t i = 0; i < projekt.size(); ++i) {
    SCOPED_TRACE(platform::Utf16ToUtf8(projekt[i].at(u"FIELD_NAME")));
    EXPECT_EQ(projekt[i].at(u"FIELD_TYPE_SQL"), expected[i].Type);
    // The defaults have to be literals that SQL can read back: the quote in O'Brien is doubled,
    // 100 becomes 1E2 and a date carries its type as a prefix.
    EXPECT_EQ(projekt[i].at(u"FIELD_DEFAULTVALUE"), expected[i].Default);
  }
  EXPECT_EQ(projekt[0].at(u"FIELD_REQUIRED"), u"true");
  EXPECT_EQ(projekt[1].at(u"FIELD_DESC"), u"Der Name");
  // A column locale of its own, and the table's locale for the others.
  EXPECT_EQ(projekt[1].at(u"FIELD_LOCALE"), u"1031");
  EXPECT_EQ(projekt[1].at(u"FIELD_COLLATION"), qvLocaleToName(1031));
  EXPECT_EQ(projekt[1].at(u"LOCALE_DEFINED_AT"), u"COLUMN");
  EXPECT_EQ(projekt[1].at(u"IGNORE_NONSPACE"), u"false");
  // Id is an integer, yet it reports the table's locale like any other column without one of its
  // own.
  EXPECT_EQ(projekt[0].at(u"FIELD_LOCALE"), u"1036");
  EXPECT_EQ(projekt[0].at(u"LOCALE_DEFINED_AT"), u"TABLE");
  EXPECT_EQ(projekt[0].at(u"IGNORE_NONSPACE"), u"true");
  // Without any locale.
  const std::vector<TRowMap> zaehler = Where(rows, u"TABLE_NAME", u"Zaehler");
  ASSERT_EQ(zaehler.size(), 3u);
  EXPECT_EQ(zaehler[2].at(u"FIELD_TYPE_SQL"), u"") << "an interval has no SQL type";
  EXPECT_EQ(zaehler[2].at(u"FIELD_TYPE_QUILL"), u"qvtInterval");
  EXPECT_EQ(zaehler[1].at(u"FIELD_LOCALE"), u"0");
  EXPECT_EQ(zaehler[1].at(u"FIELD_COLLATION"), u"<Default>");
  EXPECT_EQ(zaehler[1].at(u"FIELD_CODEPAGE"), u"0");
  EXPECT_EQ(zaehler[1].at(u"FIELD_CHARACTERSET"), u"<Default>");
  EXPECT_EQ(zaehler[1].at(u"IGNORE_KANA_TYPE"), u"NULL");
  // LOCALE_DEFINED_AT still says TABLE although neither the column nor the table has a locale.
  EXPECT_EQ(zaehler[1].at(u"LOCALE_DEFINED_AT"), u"TABLE");
  EXPECT_EQ(zaehler[0].at(u"FIELD_TYPE_SQL"), u"AUTOINC");
}

TEST_F(SqlDicFixtureTest, FilesListEveryFileWithTheEnginesExtension)
{
  const std::vector<TRowMap> rows = Maps(u"#FILES");
  size_t row = 0;
  for (size_t t = 0; t < kTables.size(); ++t) {
    std::unique_ptr<TqvDataDictionary> stored = Stored(kTables[t]);
    for (int32_t f = 0; f < stored->GetFilesDescriptor()->GetFileCount(); ++f, ++row) {
      ASSERT_LT(row, rows.size());
      TqvFileDescriptor* file = stored->GetFilesDescriptor()->GetFile(f);
      EXPECT_EQ(rows[row].at(u"TABLE_INDEX"), platform::IntToStr(int64_t(t)));
      EXPECT_EQ(rows[row].at(u"TABLE_NAME"), kTables[t]);
      EXPECT_EQ(rows[row].at(u"FILE_INDEX"), platform::IntToStr(f));
      // The main file is expected with the extension qv1 whatever its descriptor says; further
      // files show the extension from their descriptor.
      EXPECT_EQ(rows[row].at(u"FILE_EXTENSION"), f == 0 ? std::u16string(u"qv1") : file->GetExtension());
      EXPECT_EQ(rows[row].at(u"FILE_BLOCKSIZE"), platform::IntToStr(file->GetBlockSize()));
    }
  }
  EXPECT_EQ(row, rows.size());
  EXPECT_EQ(Where(rows, u"TABLE_NAME", u"Projekt").at(0).at(u"FILE_BLOCKSIZE"), u"8192");
}

TEST(SqlDicTablesText, FloatToSqlTextWritesTheShortestExponentForm)
{
  // The mantissa has one digit before the point and at most 15 significant digits:
  // 123456789012345678 is rounded to 1.23456789012346E17. Trailing zeros are dropped, so 100 gives
  // 1E2, and zero still carries an exponent, 0E0.
  const std::pair<double, const char16_t*> cases[] = {
      {1.5, u"1.5E0"}, {100, u"1E2"},        {0.25, u"2.5E-1"},         {-12345.678, u"-1.2345678E4"},
      {1e-10, u"1E-10"}, {0, u"0E0"},       {123456789012345678.0, u"1.23456789012346E17"}};
  for (const auto& [value, text] : cases)
    EXPECT_EQ(FloatToSqlText(value), text) << value;
}

TEST_F(SqlDicFixtureTest, IndicesAndTheirSegmentsAsStored)
{
  const std::vector<TRowMap> indices = Maps(u"#INDICES");
  // #INDEXES is a second name for the same content, so its rows must match in every column.
  EXPECT_EQ(Maps(u"#INDEXES"), indices);
  size_t row = 0;
  for (size_t t = 0; t < kTables.size(); ++t) {
    std::unique_ptr<TqvDataDictionary> stored = Stored(kTables[t]);
    TqvMainIndicesDescriptor* descriptor = stored->GetIndicesDescriptor();
    // A table may have no indices descriptor. The test in the loop condition then skips it without
    // advancing row.
    for (int32_t i = 0; descriptor && i < descriptor->GetIndexCount(); ++i, ++row) {
      ASSERT_LT(row, indices.size());
      TqvIndexDescriptor* index = descriptor->GetIndex(i);
      const TRowMap& r = indices[row];
      SCOPED_TRACE(platform::Utf16ToUtf8(kTables[t] + u"." + index->GetName()));
      EXPECT_EQ(r.at(u"TABLE_INDEX"), platform::IntToStr(int64_t(t)));
      EXPECT_EQ(r.at(u"TABLE_NAME"), kTables[t]);
      EXPECT_EQ(r.at(u"INDEX_INDEX"), platform::IntToStr(i));
      EXPECT_EQ(r.at(u"INDEX_NAME"), index->GetName());
      EXPECT_EQ(r.at(u"INDEX_FILENUMBER"), platform::IntToStr(index->GetFileNumber()));
      EXPECT_EQ(r.at(u"INDEX_ENGINE"), index->GetIndexEngine());
      EXPECT_EQ(r.at(u"INDEX_KEYDESCRIPTOR"), index->GetKeyDescriptor()->ClassName());
      EXPECT_EQ(r.at(u"INDEX_ISDEFAULT"), descriptor->GetDefaultIndex() == i ? u"true" : u"false");
      EXPECT_EQ(r.at(u"CONSTRAINT_NAME"), index->GetConstraintName());
      EXPECT_EQ(r.at(u"INDEX_DATABASEALIAS"), Server()->GetName());
    }
  }
  EXPECT_EQ(row, indices.size());
  // Projekt's primary key, unique and duplicate indices.
  std::map<std::u16string, TRowMap> projekt;
  for (const TRowMap& r : Where(indices, u"TABLE_NAME", u"Projekt"))
    projekt[r.at(u"INDEX_NAME")] = r;
  ASSERT_EQ(projekt.count(u"$SQL$PRIMARYKEY$INDEX#0"), 1u);
  // The primary key and the unique index both refuse duplicates, but their texts differ: only the
  // primary key's mentions ignored nulls.
  EXPECT_EQ(projekt[u"$SQL$PRIMARYKEY$INDEX#0"].at(u"INDEX_ALLOWSDUPS"), u"NO (NULLS IGNORED)");
  EXPECT_EQ(projekt[u"$SQL$PRIMARYKEY$INDEX#0"].at(u"CONSTRAINT_NAME"), u"pk_projekt");
  EXPECT_EQ(projekt[u"$SQL$PRIMARYKEY$INDEX#0"].at(u"INDEX_ISDEFAULT"), u"true");
  EXPECT_EQ(projekt[u"$SQL$UNIQUE$INDEX#0"].at(u"INDEX_ALLOWSDUPS"), u"NO");
  EXPECT_EQ(projekt[u"$SQL$INDEX#0"].at(u"INDEX_ALLOWSDUPS"), u"YES");
  EXPECT_EQ(projekt[u"$SQL$INDEX#0"].at(u"INDEX_KEYDESCRIPTOR"), u"TqvCompKeyDescriptor");
  const std::vector<TRowMap> tokens = Where(indices, u"INDEX_NAME", u"Tokens");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].at(u"INDEX_KEYDESCRIPTOR"), u"TqvMainIndexTokenKeyDescriptor");

  // Segments: every composite key's, the token key passed over without
  // ending its table.
  const std::vector<TRowMap> segments = Maps(u"#INDEXFIELDS");
  // row starts again at 0 because it now counts segments instead of indices.
  row = 0;
  for (size_t t = 0; t < kTables.size(); ++t) {
    std::unique_ptr<TqvDataDictionary> stored = Stored(kTables[t]);
    TqvMainIndicesDescriptor* descriptor = stored->GetIndicesDescriptor();
    for (int32_t i = 0; descriptor && i < descriptor->GetIndexCount(); ++i) {
      // The cast gives null for a key that is not composite, such as Tokens, and the inner loop is
      // then skipped while i goes on to the next index.
      auto* key = dynamic_cast<TqvCompKeyDescriptor*>(descriptor->GetIndex(i)->GetKeyDescriptor());
      for (int32_t k = 0; key && k < key->GetKeyFieldCount(); ++k, ++row) {
        ASSERT_LT(row, segments.size());
        const TRowMap& r = segments[row];
        TqvKeyFieldDescriptor* segment = key->GetKeyField(k);
        EXPECT_EQ(r.at(u"TABLE_NAME"), kTables[t]);
        EXPECT_EQ(r.at(u"INDEX_INDEX"), platform::IntToStr(i));
        EXPECT_EQ(r.at(u"INDEX_NAME"), descriptor->GetIndex(i)->GetName());
        EXPECT_EQ(r.at(u"SEGMENT_INDEX"), platform::IntToStr(k));
        // A segment stores a field number; the system table shows the name that the number has in
        // the table's own dictionary.
        EXPECT_EQ(r.at(u"SEGMENT_FIELD"), stored->GetFieldsDescriptor()->GetField(segment->GetFieldNumber())->GetName());
        EXPECT_EQ(r.at(u"SEGMENT_ASCENDING"), segment->GetAscending() ? u"true" : u"false");
      }
    }
  }
  EXPECT_EQ(row, segments.size());
  std::vector<TRowMap> zaehlerSegments;
  for (const TRowMap& r : Where(segments, u"TABLE_NAME", u"Zaehler"))
    if (r.at(u"INDEX_NAME") == u"ByNr" || r.at(u"INDEX_NAME") == u"ByWort")
      zaehlerSegments.push_back(r);
  ASSERT_EQ(zaehlerSegments.size(), 2u);
  EXPECT_EQ(zaehlerSegments[0].at(u"INDEX_NAME"), u"ByNr");
  EXPECT_EQ(zaehlerSegments[1].at(u"INDEX_NAME"), u"ByWort");
  // INDEX_INDEX is the position among all the table's indices, so Tokens still counts although it
  // adds no segment rows.
  EXPECT_EQ(zaehlerSegments[1].at(u"INDEX_INDEX"),
            platform::IntToStr(Stored(u"Zaehler")->GetIndicesDescriptor()->IndexOfIndex(u"ByWort")));
  EXPECT_EQ(Where(segments, u"INDEX_NAME", u"Tokens").size(), 0u);
  // A segment without any locale reads NULL in the locale columns.
  for (const char16_t* column : {u"LOCALE", u"COLLATION", u"IGNORE_KANA_TYPE", u"IGNORE_NONSPACE", u"IGNORE_SYMBOLS",
                                 u"IGNORE_WIDTH", u"USE_STRING_SORT", u"LOCALE_DEFINED_AT"})
    EXPECT_EQ(zaehlerSegments[1].at(column), u"NULL") << platform::Utf16ToUtf8(column);
  EXPECT_EQ(zaehlerSegments[0].at(u"SEGMENT_NULLBEHAVIOR"), u"NULLS AT TOP");
  // Projekt's Name key is a text key under the column's locale.
  std::vector<TRowMap> byName;
  for (const TRowMap& r : Where(segments, u"TABLE_NAME", u"Projekt"))
    if (r.at(u"SEGMENT_FIELD") == u"Name")
      byName.push_back(r);
  // Just one key of Projekt uses Name, so the checks on byName[0] refer to an unambiguous segment.
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_EQ(byName[0].at(u"LOCALE"), u"1031");
  EXPECT_EQ(byName[0].at(u"COLLATION"), qvLocaleToName(1031));
  // #FIELDS reports COLUMN for the same locale of Name, but seen from the key segment its origin
  // reads OTHER.
  EXPECT_EQ(byName[0].at(u"LOCALE_DEFINED_AT"), u"OTHER");
  EXPECT_EQ(byName[0].at(u"SEGMENT_IGNORECASE"), u"false");
}

TEST_F(SqlDicFixtureTest, ChecksReferencesAndForeignKeys)
{
  EXPECT_EQ(Scan(u"#CHECK_CONSTRAINTS"),
            std::vector<std::u16string>{u"BudgetPositiv|Projekt|Budget > 0|" + Server()->GetName()});
  // Both sides of the foreign key keep a referential-integrity descriptor.
  EXPECT_EQ(Scan(u"#REFERENCES"), (std::vector<std::u16string>{u"Aufgabe|1|" + Server()->GetName(),
                                                                u"Projekt|1|" + Server()->GetName()}));
  // Only the master's reference carries delete and modify actions.
  std::unique_ptr<TqvDataDictionary> aufgabe = Stored(u"Aufgabe");
  // The generated index name is not assumed. The index is found by the FOREIGNKEY part of its name
  // in the stored dictionary of the detail table.
  TqvIndexDescriptor* detailIndex = nullptr;
  for (int32_t i = 0; i < aufgabe->GetIndicesDescriptor()->GetIndexCount(); ++i)
    if (aufgabe->GetIndicesDescriptor()->GetIndex(i)->GetName().find(u"FOREIGNKEY") != std::u16string::npos)
      detailIndex = aufgabe->GetIndicesDescriptor()->GetIndex(i);
  ASSERT_NE(detailIndex, nullptr);
  // The expected name is the constraint name if the index has one and the index name otherwise, so
  // the checks below hold in either case.
  const std::u16string detailName =
      detailIndex->GetConstraintName().empty() ? detailIndex->GetName() : detailIndex->GetConstraintName();
  // The update action comes before the delete action: RESTRICT was set for updates and CASCADE for
  // deletes.
  EXPECT_EQ(Scan(u"#FOREIGNKEY_CONSTRAINTS"),
            std::vector<std::u16string>{u"Aufgabe|" + detailName + u"|Projekt|pk_projekt|RESTRICT|CASCADE"});
  EXPECT_EQ(Scan(u"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS"),
            std::vector<std::u16string>{u"Aufgabe|" + detailName + u"|0|ProjektId"});
  // Id is the primary key column of Projekt, but the row is still filed under Aufgabe, the table
  // that owns the constraint.
  EXPECT_EQ(Scan(u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS"),
            std::vector<std::u16string>{u"Aufgabe|" + detailName + u"|0|Id"});
  CheckColumns(u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
               {{u"FK_CONSTRAINT_TABLE_NAME", qvtWideString, 128},
                {u"FK_CONSTRAINT_NAME", qvtWideString, 128},
                {u"FK_CONSTRAINT_REFERENCED_COLUMNS_INDEX", qvtInt32, 0},
                {u"FK_CONSTRAINT_REFERENCED_COLUMNS_NAME", qvtWideString, 128}});
}

// WHERE TABLE_NAME = constant narrows the per-table system tables to that
// table (TABLE_INDEX keeps its number among all tables) and skips the
// backing table; anything else scans every table.
TEST_F(SqlDicFixtureTest, TableNameFilterNarrowsTheScan)
{
  // Puts the column inside a call, UPPER(TABLE_NAME) = constant, which has to be recognized as a
  // name filter too.
  const auto upper = [](std::u16string aValue) {
    return TComparison{[](TqvSqlNode* p) { return Column(p, u"UPPER", {u"TABLE_NAME"}); }, qvRelOpEqual,
                       [=](TqvSqlNode* p) { return Literal(p, aValue); }};
  };
  // Puts the constant on the left and writes the column in lower case, so neither the order of the
  // sides nor the letter case may matter.
  const auto reversed = [](std::u16string aValue) {
    return TComparison{[=](TqvSqlNode* p) { return Literal(p, aValue); }, qvRelOpEqual,
                       [](TqvSqlNode* p) { return Column(p, u"table_name"); }};
  };
  // Any operator other than equality serves here; the next value after qvRelOpEqual is enough.
  const TComparison other{[](TqvSqlNode* p) { return Column(p, u"TABLE_NAME"); }, qvRelOpEqual + 1,
                          [](TqvSqlNode* p) { return Literal(p, u"Projekt"); }};
  const std::vector<std::u16string> all = kTables;
  struct TCase {
    const char* Title;
    std::vector<std::vector<TComparison>> Where;
    std::vector<std::u16string> Tables;
  } const cases[] = {
      {"equal", {{NameIs(u"Projekt")}}, {u"Projekt"}},
      {"any letter case", {{NameIs(u"projekt")}}, {u"Projekt"}},
      {"constant first", {{reversed(u"Zaehler")}}, {u"Zaehler"}},
      {"UPPER(TABLE_NAME)", {{upper(u"PROJEKT")}}, {u"Projekt"}},
      {"another column", {{NameIs(u"Projekt", u"FIELD_NAME")}}, all},
      {"another operator", {{other}}, all},
      {"two names", {{NameIs(u"Projekt"), NameIs(u"Aufgabe")}}, all},
      {"the same name twice", {{NameIs(u"Projekt"), NameIs(u"PROJEKT")}}, {u"Projekt"}},
      {"a pattern", {{NameIs(u"Pro%")}}, all},
      {"no such table", {{NameIs(u"Fehlt")}}, {}},
      {"an OR", {{NameIs(u"Projekt")}, {NameIs(u"Aufgabe")}}, all},
      {"no WHERE", {}, all},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TDicPtr fields = OpenDic(u"#FIELDS");
    // The statement gets no condition at all for the last case, since Condition with an empty list
    // would still return a tree.
    Owner()->Where.reset(c.Where.empty() ? nullptr : Condition(Owner(), c.Where));
    // The filter is taken from the statement's WHERE, so it has to be applied after the condition
    // is set and before the scan starts.
    fields->ApplySelectFilter(Owner());
    std::vector<std::u16string> scanned;
    std::vector<std::u16string> numbers;
    fields->FindMatching(false, true, [&] {
      const std::u16string name = Text(fields->FieldByName(u"TABLE_NAME"));
      // #FIELDS has one row per column, so successive rows with the same table name are recorded
      // once. A table visited again later would show up as a second entry.
      if (scanned.empty() || scanned.back() != name) {
        scanned.push_back(name);
        numbers.push_back(Text(fields->FieldByName(u"TABLE_INDEX")));
      }
      return true;
    });
    EXPECT_EQ(scanned, c.Tables);
    for (size_t i = 0; i < scanned.size(); ++i) {
      // The expected number is the position in the full list: a scan narrowed to Projekt still has
      // to report 4, not 0.
      const auto at = std::find(kTables.begin(), kTables.end(), scanned[i]) - kTables.begin();
      EXPECT_EQ(numbers[i], platform::IntToStr(int64_t(at))) << "the number among all tables";
    }
    // Covers both directions: a scan without a name filter must leave a copy behind, and one with
    // a filter must not. The name without a table counts as filtered, although its scan is empty.
    EXPECT_EQ(fields->IsMaterialized(), c.Where.empty() || fields->GetTableNameFilter().empty())
        << "a filtered scan is not copied";
  }
  // The filter works the same for #TABLES and #INDICES.
  Owner()->Where.reset(Condition(Owner(), {{NameIs(u"Zaehler")}}));
  TDicPtr tables = OpenDic(u"#TABLES");
  tables->ApplySelectFilter(Owner());
  EXPECT_EQ(Rows(*tables, true).size(), 1u);
  TDicPtr indices = OpenDic(u"#INDICES");
  indices->ApplySelectFilter(Owner());
  const std::vector<std::u16string> zaehler = Rows(*indices, true);
  EXPECT_EQ(zaehler.size(), size_t(Stored(u"Zaehler")->GetIndicesDescriptor()->GetIndexCount()));
  // The prefix is 10 characters long: the digit, a bar, the 7 letters of Zaehler and another bar.
  for (const std::u16string& row : zaehler)
    EXPECT_EQ(row.substr(0, 10), u"5|Zaehler|");
  Owner()->Where.reset();
}

// A system table sorted, joined and counted through its backing table gives
// the rows the walk gives.
TEST_F(SqlDicFixtureTest, MaterializedRowsEqualTheWalk)
{
  for (const char16_t* name : {u"#TABLES", u"#FIELDS", u"#INDICES", u"#INDEXFIELDS", u"#FILES"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(name));
    TDicPtr table = OpenDic(name);
    const std::vector<std::u16string> walked = Rows(*table, false);
    // The count is checked before and after the scan, because it is first obtained by walking the
    // rows and later from the copy.
    EXPECT_EQ(table->GetRecordCount(), static_cast<int32_t>(walked.size()));
    EXPECT_EQ(Rows(*table, true), walked);
    EXPECT_TRUE(table->IsMaterialized());
    EXPECT_EQ(table->GetRecordCount(), static_cast<int32_t>(walked.size()));
    // A sort copy of the materialized table holds the same rows.
    std::unique_ptr<TqvSqlTableProxy> sorted = table->GetBackingTable()->CreateSortTableProxy(Owner());
    std::vector<std::u16string> copied = Rows(*sorted, false);
    std::vector<std::u16string> expected = walked;
    std::sort(copied.begin(), copied.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copied, expected);
  }
  // A join of #FIELDS with #TABLES over an index on the copy's TABLE_NAME:
  // every field finds its table's column count.
  TDicPtr tables = OpenDic(u"#TABLES");
  TDicPtr fields = OpenDic(u"#FIELDS");
  // This scan is needed for its effect: it fills the backing table to which the index is then
  // added.
  Rows(*tables, true);
  tables->AddIndex(u"ByName", {u"TABLE_NAME"}, 0, false, true);
  tables->SetActiveIndex(u"ByName");
  std::map<std::u16string, int32_t> perTable;
  // A nested-loop join. The outer scan delivers one row per column, and for each of them the range
  // on the inner table is set anew to that row's table name.
  fields->FindMatching(false, true, [&] {
    const std::u16string name = Text(fields->FieldByName(u"TABLE_NAME"));
    tables->SetRange({Variant(name)}, {Variant(name)}, 1, 1, true, true, 0);
    int32_t matches = 0;
    tables->FindMatching(false, true, [&] {
      ++matches;
      EXPECT_EQ(Text(tables->FieldByName(u"TABLE_NAME")), name);
      return true;
    });
    // Table names are unique in #TABLES, so every outer row must meet exactly one inner row.
    EXPECT_EQ(matches, 1) << platform::Utf16ToUtf8(name);
    ++perTable[name];
    return true;
  });
  // A table that never occurred in the join reads as 0 from the map and fails here, so a missing
  // table is noticed too.
  for (const std::u16string& name : kTables)
    EXPECT_EQ(perTable[name], Stored(name)->GetFieldsDescriptor()->GetFieldCount()) << platform::Utf16ToUtf8(name);
}

// ---------------------------------------------------------------------------
// Routines, triggers, views and assemblies

class SqlDicRoutinesTest : public SqlDicTablesTest {
 protected:
  void SetUp() override
  {
    SqlDicTablesTest::SetUp();
    auto dict = Dictionary({{u"Nr", qvtInt32}});
    // The triggers stored below belong to this table, and the view's source text names it.
    CreateTable(u"Aufgabe", dict.get());
  }
  TqvSqlPSMDictionary& Routines() { return *Proxy()->GetRoutineDictionary(); }
  // The cast presumes that the database's hub is of this concrete class, which is what gives
  // access to the separate resolvers for routines and triggers.
  TqvDatabaseResolverHub& Hub() { return static_cast<TqvDatabaseResolverHub&>(*Routines().GetResolverHub()); }

  // Each tuple gives name, mode, type, size and decimals in that order.
  void StoreProcedure(std::u16string aName, const std::vector<std::tuple<std::u16string, uint8_t, TqvFieldType, int32_t, int32_t>>& aParams)
  {
    TqvSqlOwned<TqvSqlCREATEPROC> procedure(platform::Create<TqvSqlCREATEPROC>(nullptr));
    procedure->SetProcName(aName);
    for (const auto& [name, mode, type, size, decimals] : aParams)
      procedure->AddParam(name, mode, nullptr, qvDefaultNone, type, size, decimals, u"", 0, u"", 0);
    // The body is an empty block: the tests look at the parameters and the stored texts, not at
    // what the procedure does.
    procedure->SetBlock(platform::Create<TqvSqlStatementBlock>(procedure.get()));
    Routines().Lock();
    // The description and the source text are derived from the name, so a row that mixes up two
    // procedures is noticed.
    Hub().GetStoredProcsResolver()->StoreProcedure(Proxy(), aName, *procedure, u"Beschreibung " + aName,
                                                   u"CREATE PROCEDURE " + aName);
    Routines().Unlock();
  }
  void StoreFunction(std::u16string aName, int32_t aParams)
  {
    TqvSqlOwned<TqvSqlCREATEFUNC> function(platform::Create<TqvSqlCREATEFUNC>(nullptr));
    function->SetName(aName);
    // The parameters are called p0, p1 and so on. Their type with decimals 1 is listed as
    // CHARACTER, with the size 12.
    for (int32_t i = 0; i < aParams; ++i)
      function->AddParam(u"p" + platform::IntToStr(i), qvParamIn, nullptr, qvDefaultNone, qvtNullString, 12, 1, u"",
                         0, u"", 0);
    // The size of the result is the last argument here, 30, unlike AddParam, where it follows the
    // type. It comes back in the RESULT row.
    function->SetReturnType(qvtWideString, 0, 0, u"", 0, u"", 30);
    function->SetBlock(platform::Create<TqvSqlStatementBlock>(function.get()));
    Routines().Lock();
    Hub().GetStoredProcsResolver()->StoreFunction(Proxy(), aName, *function, u"", u"CREATE FUNCTION " + aName);
    Routines().Unlock();
  }
  void StoreTrigger(std::u16string aName, uint8_t aTiming, uint8_t aEvents, bool aWhen)
  {
    TqvSqlOwned<TqvSqlCREATETRIGGER> trigger(platform::Create<TqvSqlCREATETRIGGER>(nullptr));
    trigger->SetTriggerName(aName);
    trigger->SetTableName(u"Aufgabe");
    trigger->SetTiming(aTiming);
    trigger->SetEvents(aEvents);
    trigger->SetNewAlias(u"neu");
    trigger->SetOldAlias(u"alt");
    if (aWhen)
      trigger->SetWhenCondition(Condition(trigger.get(), {{NameIs(u"x", u"neu.Nr")}}));
    trigger->SetBlock(platform::Create<TqvSqlStatementBlock>(trigger.get()));
    Hub().GetTriggerResolver()->StoreTrigger(Proxy(), aName, *trigger, u"Ausloeser", u"CREATE TRIGGER " + aName,
                                             u"Aufgabe");
    // Taken from the tree itself, so the #TRIGGERS test does not depend on how a condition is
    // written out as text.
    if (aWhen)
      fWhenText = platform::Trim(trigger->GetWhenCondition()->ToString());
  }

  // Trimmed text of the latest WHEN condition; it stays empty as long as no trigger with a
  // condition was stored.
  std::u16string fWhenText;
};

TEST_F(SqlDicRoutinesTest, AnEmptyDictionaryListsNothing)
{
  for (const char16_t* name : {u"#FUNCTIONS", u"#PROCEDURES", u"#VIEWS", u"#TRIGGERS", u"#PROCEDURE_ARGUMENTS",
                               u"#FUNCTION_ARGUMENTS"})
    EXPECT_TRUE(Scan(name).empty()) << platform::Utf16ToUtf8(name);
}

TEST_F(SqlDicRoutinesTest, RoutinesAndTheirArguments)
{
  // twice is stored before alone but listed after it, so the position numbers follow the names and
  // not the order of creation.
  StoreProcedure(u"twice", {{u"a", qvParamIn, qvtInt32, 4, 0},
                            {u"b", qvParamOut, qvtWideString, 20, 0},
                            {u"c", qvParamInOut, qvtNullString, 10, 1}});
  StoreProcedure(u"alone", {});
  StoreFunction(u"zwei", 2);
  StoreFunction(u"keins", 0);
  Routines().Lock();
  // Nothing is written into the stream. #VIEWS still lists the entry, because its columns come
  // from the name and the texts passed to AddEnd.
  platform::TStream* view = Routines().AddBegin(IqvSqlPSMDictionary::TRoutineKind::View, u"Sicht");
  ASSERT_NE(view, nullptr);
  Routines().AddEnd(IqvSqlPSMDictionary::TRoutineKind::View, u"Sicht", u"", u"Eine Sicht",
                    u"CREATE VIEW Sicht AS SELECT * FROM Aufgabe");
  Routines().Unlock();

  const std::u16string alias = Server()->GetName();
  EXPECT_EQ(Scan(u"#PROCEDURES"), (std::vector<std::u16string>{u"0|alone|Beschreibung alone|CREATE PROCEDURE alone",
                                                                u"1|twice|Beschreibung twice|CREATE PROCEDURE twice"}));
  EXPECT_EQ(Scan(u"#FUNCTIONS"), (std::vector<std::u16string>{u"0|keins||CREATE FUNCTION keins",
                                                               u"1|zwei||CREATE FUNCTION zwei"}));
  EXPECT_EQ(Scan(u"#VIEWS"), std::vector<std::u16string>{u"0|Sicht|Eine Sicht|CREATE VIEW Sicht AS SELECT * FROM "
                                                         u"Aufgabe|" + alias});
  // A procedure without parameters has no row; its position still counts.
  EXPECT_EQ(Scan(u"#PROCEDURE_ARGUMENTS"),
            (std::vector<std::u16string>{u"1|twice|0|a|INTEGER|IN|4|0",
                                         u"1|twice|1|b|NATIONAL CHARACTER VARYING|OUT|20|0",
                                         u"1|twice|2|c|CHARACTER|INOUT|10|1"}));
  // Every function has its result row first.
  EXPECT_EQ(Scan(u"#FUNCTION_ARGUMENTS"),
            (std::vector<std::u16string>{u"0|keins|NULL|NULL|NATIONAL CHARACTER VARYING|RESULT|30|0",
                                         u"1|zwei|NULL|NULL|NATIONAL CHARACTER VARYING|RESULT|30|0",
                                         u"1|zwei|0|p0|CHARACTER|IN|12|1", u"1|zwei|1|p1|CHARACTER|IN|12|1"}));
  CheckColumns(u"#VIEWS", {{u"VIEW_INDEX", qvtWord32, 4},
                           {u"VIEW_NAME", qvtWideString, 128},
                           {u"VIEW_DESCRIPTION", qvtWideString, 128},
                           {u"VIEW_SOURCE", qvtBlobWideMemo, 0},
                           {u"TABLE_SCHEMA", qvtWideString, 128}});

  // A routine dropped after First reads as no longer found.
  TDicPtr procedures = OpenDic(u"#PROCEDURES");
  // The row is chosen before the deletion. Its number and name stay readable, while the
  // description turns empty and the source NULL.
  ASSERT_TRUE(procedures->First());
  Routines().Lock();
  Routines().Delete(IqvSqlPSMDictionary::TRoutineKind::Procedure, u"alone");
  Routines().Unlock();
  EXPECT_EQ(Row(*procedures), u"0|alone||NULL");
}

TEST_F(SqlDicRoutinesTest, TriggersFromTheirStoredTrees)
{
  StoreTrigger(u"nachher", qvTriggerAfter, qvTriggerInsert | qvTriggerUpdate, false);
  StoreTrigger(u"vorher", qvTriggerBefore, qvTriggerDelete, true);
  // An empty text would make the expected row below wrong in a misleading way, so it is ruled out
  // first.
  ASSERT_FALSE(fWhenText.empty());
  const std::u16string alias = Server()->GetName();
  // Each event is followed by a space, hence "INSERT UPDATE " and "DELETE " with one at the end. A
  // trigger without a condition shows NULL in that column.
  EXPECT_EQ(Scan(u"#TRIGGERS"),
            (std::vector<std::u16string>{
                u"0|nachher|Aufgabe|Ausloeser|" + alias + u"|CREATE TRIGGER nachher|NULL|NULL|AFTER|INSERT UPDATE |neu|alt|ROW",
                u"1|vorher|Aufgabe|Ausloeser|" + alias + u"|CREATE TRIGGER vorher|" + fWhenText +
                    u"|NULL|BEFORE|DELETE |neu|alt|ROW"}));
}

TEST_F(SqlDicRoutinesTest, AssembliesListEachStorageOnce)
{
  StoreFunction(u"zwei", 2);
  std::vector<std::u16string> storages;
  std::vector<std::u16string> functions;
  // Collects the expected rows straight from the resolvers. Those that are not function storages
  // are passed over.
  Hub().EnumResolvers([&](TqvBaseSqlFunctionResolver* aResolver) {
    auto* storage = dynamic_cast<TqvBaseFunctionStorage*>(aResolver);
    if (!storage)
      return;
    std::u16string kind;
    storage->GetKindName(kind);
    const std::u16string row = storage->GetName() + u"|" + kind + u"|" + storage->GetLocation() + u"|" +
                               (storage->GetUnloadable() ? u"true" : u"false");
    // The name is the part of a row before its first bar. Returning here leaves the callback, so a
    // storage met a second time adds neither a row nor its functions again.
    for (const std::u16string& known : storages)
      if (known.substr(0, known.find(u'|')) == storage->GetName())
        return;
    storages.push_back(row);
    storage->EnumFunctions([&](TqvBaseSqlFunction* aFunction) {
      functions.push_back(storage->GetName() + u"|" + aFunction->GetFunctionName());
    });
  });
  std::vector<std::u16string> assemblies = Scan(u"#ASSEMBLIES");
  ASSERT_EQ(assemblies.size(), storages.size());
  int32_t storedProcedures = 0;
  for (size_t i = 0; i < assemblies.size(); ++i) {
    EXPECT_EQ(assemblies[i], platform::IntToStr(int64_t(i)) + u"|" + storages[i]);
    // The comparison counts as 1 or 0, so the sum is the number of rows of the StoredProcs kind.
    storedProcedures += assemblies[i].find(u"|StoredProcs|") != std::u16string::npos;
  }
  EXPECT_EQ(storedProcedures, 1) << "the database's routine storage, once";
  std::vector<std::u16string> listed;
  for (const std::u16string& row : Scan(u"#ASSEMBLYFUNCTIONS")) {
    const size_t first = row.find(u'|');
    // Cuts off the leading number and the last column, leaving what lies between the first and the
    // last bar.
    listed.push_back(row.substr(first + 1, row.rfind(u'|') - first - 1));
  }
  EXPECT_EQ(listed.size(), functions.size());
}

// A table whose dictionary cannot be read: #TABLES gives its number and
// name only, the per-table tables pass over it, nothing raises.
TEST_F(SqlDicTablesTest, AnUnreadableTableListsOnlyItsName)
{
  {
    // The inner scope closes the stream, so the junk is written to disk before the engine looks at
    // the folder.
    std::ofstream junk(TempDir() / "Bruch.qv1", std::ios::binary);
    junk << std::string(8192, 'x');
  }
  auto dict = Dictionary({{u"A", qvtInt32}});
  CreateTable(u"Gut", dict.get());
  TDicPtr tables = OpenDic(u"#TABLES");
  // Whether the damaged file is listed at all depends on the engine. Without it there is nothing
  // to test, so the test is skipped rather than failed.
  if (tables->GetAllTables() != std::vector<std::u16string>{u"Bruch", u"Gut"})
    GTEST_SKIP() << "the folder does not list the damaged file";
  const std::vector<std::u16string> rows = Rows(*tables, true);
  ASSERT_EQ(rows.size(), 2u);
  std::u16string nulls;
  // Starts at 2 because the number and the name, columns 0 and 1, are known without a dictionary;
  // every further column must be NULL.
  for (int32_t i = 2; i < tables->GetFieldCount(); ++i)
    nulls += u"|NULL";
  EXPECT_EQ(rows[0], u"0|Bruch" + nulls);
  EXPECT_EQ(rows[1].substr(0, 6), u"1|Gut|");
  for (const char16_t* name : {u"#FIELDS", u"#FILES", u"#INDICES"}) {
    const std::vector<std::u16string> listed = Scan(name);
    ASSERT_FALSE(listed.empty()) << platform::Utf16ToUtf8(name);
    // Gut keeps the number 1 although Bruch yields no rows here, so the numbering stays the same
    // in all system tables. The prefix "1|Gut|" is 6 characters long.
    for (const std::u16string& row : listed)
      EXPECT_EQ(row.substr(0, 6), u"1|Gut|") << platform::Utf16ToUtf8(name);
  }
}

// Each open system table holds one level of the dictionary cache: a table
// opened after a change sees the new dictionary.
TEST_F(SqlDicTablesTest, TheDictionaryCacheLivesAsLongAsItsTables)
{
  auto one = Dictionary({{u"A", qvtInt32}});
  CreateTable(u"Gut", one.get());
  {
    // The scope matters: when it ends, the last open system table goes and with it the last hold
    // on the cache.
    TDicPtr fields = OpenDic(u"#FIELDS");
    TDicPtr files = OpenDic(u"#FILES");
    EXPECT_EQ(Rows(*fields, false).size(), 1u);
    TqvDataDictionary* cached = Proxy()->GetCachedDictionary(u"Gut");
    ASSERT_NE(cached, nullptr);
    fields.reset();
    // An identical pointer shows that the dictionary was kept and not read again after one of two
    // holders had gone. The lower-case name finds the same entry.
    EXPECT_EQ(Proxy()->GetCachedDictionary(u"gut"), cached) << "still held by #FILES";
  }
  Proxy()->DropTable(u"Gut");
  auto two = Dictionary({{u"A", qvtInt32}, {u"B", qvtNullString, 12}});
  CreateTable(u"Gut", two.get());
  // The new Gut has two columns where the old one had one, so a dictionary left over in the cache
  // would give a single row.
  EXPECT_EQ(Walk(u"#FIELDS").size(), 2u);
}

}  // namespace
}  // namespace qvsqlDicTables_test
}  // namespace quill::test
