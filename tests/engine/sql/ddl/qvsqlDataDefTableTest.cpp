// CREATE TABLE on the real engine: statement text through the real front
// end, bound to the database's real proxy and run as a batch; the created
// table's data dictionary is then read back and described as text (fields,
// indices, CHECKs), and its foreign keys are exercised with rows.
#include "engine/sql/ddl/qvsqlDataDefTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/fakes/SqlFakes.h"

namespace quill::test {
namespace qvsqlDataDefTable_test {
namespace {

using platform::Variant;

std::string U8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

class SqlCreateTableTest : public SqlProxyTest {
 protected:
  TqvServerDatabase* Server() const { return static_cast<TqvServerDatabase*>(fDatabase); }
  TqvSqlDatabaseProxy& Proxy() { return *GetSqlDatabaseProxy(Server(), 2048, 0); }

  // Parses aText and runs it as a batch; the text of the error it raised
  // ("" when none).
  std::string Run(const std::u16string& aText)
  {
    fTexts.push_back(aText);
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    std::string error = U8(Failure([&] {
      if (!SqlFrontEnd().ParseBatch(fTexts.back(), tokens, batch, failure))
        throw EqvInternalSQLException(u"syntax error at %d:%d", {failure.Line, failure.Column});
      batch->SetExecutingStatement(&fStatement);
      batch->Prepare(&Proxy(), nullptr);
      TqvSqlExecResult result;
      TqvSqlContext context(nullptr, 45000.5);
      batch->Execute(context, result);
    }));
    batch.reset();
    return error;
  }

  bool Exists(std::u16string_view aName) { return Proxy().TableExists(aName, u""); }

  std::unique_ptr<TqvDataDictionary> Stored(std::u16string_view aName)
  {
    std::unique_ptr<TqvDataDictionary> dictionary(qvNewItem<TqvServerDataDict>());
    EXPECT_EQ(Server()->InternalTableGetDictionary(aName, u"", dictionary.get()), 0) << U8(aName);
    return dictionary;
  }

  // One line per field ("name type units.decimals [!] [=default]"), then
  // one per index ("#name dup constraint (fields)"), then the CHECKs
  // ("check name: condition").
  std::string Describe(std::u16string_view aName)
  {
    std::unique_ptr<TqvDataDictionary> dictionary = Stored(aName);
    std::u16string text;
    TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
      TqvFieldDescriptor* field = fields->GetField(i);
      text += field->GetName() + u" " + std::u16string(qvFieldTypeNames[field->GetType()][0]) + u" " +
              platform::IntToStr(field->GetUnits()) + u"." + platform::IntToStr(field->GetDecPl());
      if (field->GetRequired())
        text += u" !";
      if (TqvBaseDefaultValueDescriptor* value = field->GetDefaultValue()) {
        if (auto* constant = dynamic_cast<TqvConstDefaultValueDescriptor*>(value)) {
          Variant v;
          constant->GetAsVariant(v);
          text += u" =" + v.AsString();
        } else {
          text += u" =" + std::u16string(value->ClassName());
        }
      }
      if (!field->GetDescription().empty())
        text += u" '" + field->GetDescription() + u"'";
      text += u"\n";
    }
    if (auto* indices = dictionary->GetIndicesDescriptor()) {
      for (int32_t i = 0; i < indices->GetIndexCount(); ++i) {
        TqvIndexDescriptor* index = indices->GetIndex(i);
        text += u"#" + index->GetName() + u" " + platform::IntToStr(index->GetDuplicates()) + u" " +
                index->GetConstraintName() + u" (";
        auto* key = dynamic_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
        for (int32_t k = 0; key && k < key->GetKeyFieldCount(); ++k)
          text += (k ? u"," : u"") + fields->GetField(key->GetKeyField(k)->GetFieldNumber())->GetName();
        text += u")";
        if (indices->GetDefaultIndex() == index->GetIndexNumber())
          text += u" default";
        text += u"\n";
      }
    }
    if (TqvFieldsValidationsDescriptor* checks = fields->GetValidations())
      for (int32_t i = 0; i < checks->GetValidationCount(); ++i)
        if (auto* check = dynamic_cast<TqvSqlCheckValidationDescriptor*>(checks->GetValidation(i)))
          text += u"check " + check->GetName() + u":" + check->GetConstraint() + u"\n";
    return U8(text);
  }

  // Inserts a row of int values (NULL for absent) through a table proxy.
  TqvErrorCode Insert(std::u16string_view aTable, const std::vector<Variant>& aValues)
  {
    std::unique_ptr<TqvSqlTableProxy> table = Proxy().OpenTable(nullptr, u"", u"", true, 1, u"", aTable);
    table->InitRecord();
    for (size_t i = 0; i < aValues.size(); ++i)
      table->GetField(static_cast<int32_t>(i))->SetValue(aValues[i], false, true);
    return table->InsertRecord(true);
  }
  int32_t RowCount(std::u16string_view aTable)
  {
    std::unique_ptr<TqvSqlTableProxy> table = Proxy().OpenTable(nullptr, u"", u"", true, 0, u"", aTable);
    int32_t count = 0;
    for (bool more = table->First(); more; more = table->Next())
      ++count;
    return count;
  }

  sqltest::TFakeExecutingStatement fStatement;
  std::vector<std::u16string> fTexts;
};

TEST_F(SqlCreateTableTest, ColumnsDefaultsKeysAndChecksReachTheDictionary)
{
  ASSERT_EQ(Run(u"CREATE TABLE Aufgaben DESCRIPTION 'Liste' BLOCKSIZE 16 ("
                u"Nr INT CONSTRAINT pk PRIMARY KEY, Betreff VARCHAR(40) NOT NULL DESCRIPTION 'Titel', "
                u"Prio SMALLINT DEFAULT 3 CHECK (Prio < 6), Preis MONEY, Menge DECIMAL(10, 2) DEFAULT 1.5, "
                u"Notiz TEXT(100), Tag DATE DEFAULT CURRENT_DATE, Schl GUID DEFAULT NEWGUID, Wer VARCHAR DEFAULT USER, "
                u"Leer VARCHAR(5) DEFAULT EMPTY, Lauf AUTOINC(100, 5), Kat CHAR(3) UNIQUE, "
                u"UNIQUE (Betreff, Kat), CONSTRAINT positiv CHECK (Menge > 0))"),
            "");
  EXPECT_EQ(Describe(u"Aufgaben"),
            "Nr qvtInt32 10.0 !\n"
            "Betreff qvtNullString 40.0 ! 'Titel'\n"
            "Prio qvtInt16 5.0 =3\n"
            "Preis qvtCurrency 16.4\n"
            "Menge qvtBCD 10.2 =1.5\n"
            "Notiz qvtBlobMemo 0.0\n"
            "Tag qvtDate 0.0 =TqvCurrentDateTimeDefaultValueDescriptor\n"
            "Schl qvtGuid 0.0 =TqvAutoGuidDefaultValueDescriptor\n"
            "Wer qvtNullString 1.0 =TqvCurrentUserDefaultValueDescriptor\n"
            "Leer qvtNullString 5.0 =TqvEmptyDefaultValueDescriptor\n"
            "Lauf qvtAutoInc 10.0\n"
            "Kat qvtNullString 3.3\n"
            "#Sequential Access Index 0  ()\n"
            "#$SQL$PRIMARYKEY$INDEX#0 1 pk (Nr) default\n"
            "#$SQL$UNIQUE$INDEX#0 1 $SQL$UNIQUE$INDEX#0 (Kat)\n"
            "#$SQL$UNIQUE$INDEX#1 1 $SQL$UNIQUE$INDEX#1 (Betreff,Kat)\n"
            "check $SQL$DEFAULTCHECK0: Prio < 6\n"
            "check positiv: Menge > 0\n");
  std::unique_ptr<TqvDataDictionary> dictionary = Stored(u"Aufgaben");
  EXPECT_EQ(dictionary->GetFilesDescriptor()->GetFile(0)->GetBlockSize(), 16384);
  EXPECT_EQ(dictionary->GetFilesDescriptor()->GetFile(0)->GetDescription(), u"Liste");

  // The defaults and the keys work on rows.
  ASSERT_EQ(Run(u"CREATE TABLE Werte (Nr INT PRIMARY KEY, Prio SMALLINT DEFAULT 3, Lauf AUTOINC(100, 5))"), "");
  EXPECT_EQ(Insert(u"Werte", {Variant(1)}), 0);
  EXPECT_EQ(Insert(u"Werte", {Variant(2)}), 0);
  EXPECT_NE(Insert(u"Werte", {Variant(1)}), 0);
  std::unique_ptr<TqvSqlTableProxy> table = Proxy().OpenTable(nullptr, u"", u"", true, 0, u"", u"Werte");
  std::u16string rows;
  for (bool more = table->First(); more; more = table->Next()) {
    Variant prio, lauf;
    table->GetField(1)->GetValue(prio);
    table->GetField(2)->GetValue(lauf);
    rows += prio.AsString() + u"/" + lauf.AsString() + u" ";
  }
  EXPECT_EQ(U8(rows), "3/100 3/105 ");
}

// The table's default locale and a column's collation, code page and
// compare options become locale descriptors; a "#" name makes a session
// table.
TEST_F(SqlCreateTableTest, LocalesAndSessionTables)
{
  ASSERT_EQ(Run(u"CREATE TABLE Orte DEFAULT CODEPAGE 1252 DEFAULT LOCALE 1031 IGNORE WIDTH (Name VARCHAR(20), "
                u"Kurz CHAR(3) CHARACTER SET 'ANSI - Cyrillic' COLLATE 'German (Germany) Phone Book (DIN)' "
                u"IGNORE SYMBOLS)"),
            "");
  std::unique_ptr<TqvDataDictionary> dictionary = Stored(u"Orte");
  TqvLocaleDescriptor* table = dictionary->GetOwnLocaleDescriptor();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->GetLocale(), 1031u);
  EXPECT_EQ(table->GetStorageCodePageOverride(), 1252);
  EXPECT_TRUE(table->GetIgnoreWidth());
  EXPECT_FALSE(table->GetIgnoreSymbols());
  TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  EXPECT_FALSE(fields->GetField(0)->GetOwnLocaleDescriptor());
  TqvLocaleDescriptor* column = fields->GetField(1)->GetOwnLocaleDescriptor();
  ASSERT_TRUE(column);
  EXPECT_EQ(column->GetLocale(), 0x10407u);
  EXPECT_EQ(column->GetStorageCodePageOverride(), 1251);
  EXPECT_TRUE(column->GetIgnoreSymbols());
  EXPECT_FALSE(column->GetIgnoreWidth());

  EXPECT_EQ(Run(u"CREATE TABLE Orte2 (a CHAR(2) COLLATE 'Klingonisch')"), "Invalid collation name:Klingonisch");
  EXPECT_FALSE(Exists(u"Orte2"));

  ASSERT_EQ(Run(u"CREATE TABLE \"#Zwischen\" (a INT)"), "");
  EXPECT_TRUE(Proxy().HasTempTable(u"#Zwischen"));
  EXPECT_FALSE(Exists(u"Zwischen"));
}

// Each refusal has its text and leaves no table behind.
TEST_F(SqlCreateTableTest, RefusalsCreateNothing)
{
  ASSERT_EQ(Run(u"CREATE TABLE Quelle (a INT)"), "");
  {
    IqvSqlPSMDictionary& dictionary = *Proxy().GetRoutineDictionary();
    sqltest::TFakeNodeRegistration registration;
    dictionary.Lock();
    platform::TStream* stream = dictionary.AddBegin(IqvSqlPSMDictionary::TRoutineKind::View, u"Sicht");
    {
      TqvSqlOwned<sqltest::TFakeStatement> node(platform::Create<sqltest::TFakeStatement>(nullptr));
      TqvSqlPSMWriter writer(*stream);
      writer.WriteNode(*node);
    }
    dictionary.AddEnd(IqvSqlPSMDictionary::TRoutineKind::View, u"Sicht", u"", u"", u"CREATE VIEW Sicht");
    dictionary.Unlock();
  }
  struct TCase {
    const char16_t* Text;
    const char* Error;
  } cases[] = {
      {u"CREATE TABLE t BLOCKSIZE 12 (a INT)", "Invalid block size specified for CREATE TABLE"},
      {u"CREATE TABLE t BLOCK SIZE 8192 (a INT)", "Invalid block size specified for CREATE TABLE"},
      {u"CREATE TABLE t (a INT PRIMARY KEY, PRIMARY KEY (a))", "Only one primary key definition may exist per table"},
      {u"CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY)",
       "Only one primary key definition may exist per table"},
      {u"CREATE TABLE t (a INT, PRIMARY KEY (a, A))", "Compound constraints may refer to the same column only once"},
      {u"CREATE TABLE t (a INT, UNIQUE (a, x))", "Unknown constraint column:\"x\""},
      {u"CREATE TABLE t (a INT, b INT, UNIQUE (a, b), UNIQUE (a, b))",
       "Multiple unique constraints defined for the same set of columns"},
      {u"CREATE TABLE t (a INT, b INT, UNIQUE (a, b), PRIMARY KEY (b), UNIQUE (a, b))",
       "Multiple unique constraints defined for the same set of columns"},
      {u"CREATE TABLE t (a INT UNIQUE, UNIQUE (a))", "Multiple unique constraints defined for the same set of columns"},
      {u"CREATE TABLE t (LIKE Quelle, LIKE Quelle)", "Duplicated field name: a"},
      {u"CREATE TABLE t (a INT, LIKE Fehlt)", "Error in statement: Unable to open table: \"Fehlt\""},
      {u"CREATE TABLE t (a INT REFERENCES Quelle)",
       "Error: Table Quelle does not have a primary key, which matches the requested implicit foreign key "
       "reference. Referring table:t. Constraint name:"},
      {u"CREATE TABLE Sicht (a INT)",
       "Error  at line 1, pos 14: A table (view) named \"Sicht\" already exists in the target database"},
      {u"CREATE TABLE Quelle (a INT)", "Table already exists"},
      // CHECKs must hold without an outer row: a correlated sub-query is
      // refused at column and at table level.
      {u"CREATE TABLE t (b INT CHECK (b IN (SELECT a FROM Quelle WHERE a = b)))",
       "The check condition \" b IN (SELECT a FROM Quelle WHERE a = b)\" is invalid"},
      {u"CREATE TABLE t (b INT CHECK (b > 0), CONSTRAINT k CHECK (b < 9 AND b IN (SELECT a FROM Quelle WHERE a > b)))",
       "The check condition \" b < 9 AND b IN (SELECT a FROM Quelle WHERE a > b)\" is invalid"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(U8(c.Text));
    EXPECT_EQ(Run(c.Text).substr(0, std::string(c.Error).size()), c.Error);
    EXPECT_FALSE(Exists(u"t"));
    EXPECT_FALSE(Exists(u"Sicht"));
  }
  // (a, b) and (b, a) are two keys.
  EXPECT_EQ(Run(u"CREATE TABLE t (a INT, b INT, UNIQUE (a, b), UNIQUE (b, a))"), "");
  EXPECT_TRUE(Exists(u"t"));
}

TEST_F(SqlCreateTableTest, DdlInsideAnAtomicBlockIsRefused)
{
  TqvSqlOwned<TqvSqlStatementBlock> block(platform::Create<TqvSqlStatementBlock>(nullptr));
  block->SetAtomic(true);
  auto* create = platform::Create<TqvSqlCREATETABLE>(block.get());
  block->AddStatement(create);
  create->SetTableName(TqvSqlName::FromText(u"t"));
  auto* element = platform::Create<TqvSqlTableElement>(create);
  create->AddElement(element);
  auto* column = platform::Create<TqvSqlColumn>(element);
  element->SetColumn(column);
  column->SetColumnName(u"a");
  element->SetFieldType(qvtInt32);
  create->SetDatabase(&Proxy());
  TqvSqlContext context(nullptr, 45000.5);
  TqvSqlExecResult result;
  EXPECT_EQ(U8(Failure([&] { create->Execute(context, result); })), "DDL statements not allowed in ATOMIC blocks");
  EXPECT_FALSE(Exists(u"t"));
  block->SetAtomic(false);
  EXPECT_EQ(create->Execute(context, result), 0);
  EXPECT_TRUE(Exists(u"t"));
}

// LIKE copies a table's columns where the clause stands; of the AutoInc
// fields imported the last in column order keeps its type. Keys name the
// columns wherever the imports put them.
TEST_F(SqlCreateTableTest, LikeImportsColumnsInPlace)
{
  ASSERT_EQ(Run(u"CREATE TABLE Quelle (Nr AUTOINC, Name VARCHAR(10) DEFAULT 'x' NOT NULL, Wann DATETIME DEFAULT "
                u"CURRENT_TIMESTAMP)"),
            "");
  ASSERT_EQ(Run(u"CREATE TABLE Kopie (LIKE Quelle, Id INT PRIMARY KEY, LIKE Quelle2, Rest INT, UNIQUE (Rest, Name))"),
            "Error in statement: Unable to open table: \"Quelle2\"");
  EXPECT_FALSE(Exists(u"Kopie"));
  ASSERT_EQ(Run(u"CREATE TABLE Quelle2 (Nr2 AUTOINC, Menge INT)"), "");
  ASSERT_EQ(Run(u"CREATE TABLE Kopie (LIKE Quelle, Id INT PRIMARY KEY, LIKE Quelle2, Rest INT, UNIQUE (Rest, Name))"),
            "");
  EXPECT_EQ(Describe(u"Kopie"),
            "Nr qvtWord32 10.0\n"
            "Name qvtNullString 10.0 ! =x\n"
            "Wann qvtDateTime 0.0 =TqvCurrentDateTimeDefaultValueDescriptor\n"
            "Id qvtInt32 10.0 !\n"
            "Nr2 qvtAutoInc 10.0\n"
            "Menge qvtInt32 10.0\n"
            "Rest qvtInt32 10.0\n"
            "#Sequential Access Index 0  ()\n"
            "#$SQL$PRIMARYKEY$INDEX#0 1 $SQL$PRIMARYKEY$INDEX#0 (Id) default\n"
            "#$SQL$UNIQUE$INDEX#0 1 $SQL$UNIQUE$INDEX#0 (Rest,Name)\n");
}

TEST_F(SqlCreateTableTest, ForeignKeysReferTheirMasters)
{
  ASSERT_EQ(Run(u"CREATE TABLE Projekt (Id INT PRIMARY KEY, Code INT UNIQUE)"), "");
  ASSERT_EQ(Run(u"CREATE TABLE Aufgabe (Nr INT PRIMARY KEY, Projekt INT REFERENCES Projekt ON DELETE CASCADE, "
                u"Code INT, CONSTRAINT fk FOREIGN KEY (Code) REFERENCES Projekt (Code))"),
            "");
  EXPECT_EQ(Insert(u"Projekt", {Variant(1), Variant(10)}), 0);
  EXPECT_EQ(Insert(u"Projekt", {Variant(2), Variant(20)}), 0);
  EXPECT_EQ(Insert(u"Aufgabe", {Variant(1), Variant(1), Variant(10)}), 0);
  EXPECT_EQ(Insert(u"Aufgabe", {Variant(2), Variant(2), Variant(20)}), 0);
  EXPECT_NE(Insert(u"Aufgabe", {Variant(3), Variant(9), Variant(10)}), 0);   // no project 9
  EXPECT_NE(Insert(u"Aufgabe", {Variant(4), Variant(1), Variant(99)}), 0);   // no code 99
  EXPECT_EQ(Insert(u"Aufgabe", {Variant(5), Variant::Null(), Variant::Null()}), 0);
  EXPECT_EQ(RowCount(u"Aufgabe"), 3);
  // Deleting project 1 cascades through the column reference; the code
  // reference restricts, so the delete of a referenced code fails.
  std::unique_ptr<TqvSqlTableProxy> projects = Proxy().OpenTable(nullptr, u"", u"", true, 1, u"", u"Projekt");
  ASSERT_TRUE(projects->First());
  EXPECT_NE(projects->DeleteRecord(), 0);
  projects.reset();
  const std::string detail = Describe(u"Aufgabe");
  EXPECT_NE(detail.find("#$SQL$FOREIGNKEY$DETAIL$INDEX#0$Projekt 2 $SQL$FOREIGNKEY$DETAIL$INDEX#0$Projekt (Projekt)"),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find("#$SQL$FOREIGNKEY$DETAIL$INDEX#1$Projekt 2 fk (Code)"), std::string::npos) << detail;
}

// References of a table to itself are added once the table exists, by the
// statement the ALTER TABLE unit makes; when that fails, the table goes.
std::vector<std::u16string>* gSelfReferences = nullptr;
bool gSelfReferenceFails = false;

TqvSqlRootNode* MakeSelfReference(TqvSqlNode* aParent, std::u16string_view aDatabase, std::u16string_view aTable,
                                  TqvSqlOwned<TqvSqlTableConstraint> aConstraint)
{
  std::u16string text = std::u16string(aTable) + u":" + aConstraint->GetName() + u":" +
                        aConstraint->GetReferencedTable();
  for (int32_t i = 0; i < aConstraint->GetColumnCount(); ++i)
    text += u" " + aConstraint->GetColumn(i)->GetColumnName();
  text += u" ->";
  for (int32_t i = 0; i < aConstraint->GetReferencedColumnCount(); ++i)
    text += u" " + aConstraint->GetReferencedColumn(i)->GetColumnName();
  text += u" " + platform::IntToStr(aConstraint->GetOnUpdate()) + platform::IntToStr(aConstraint->GetOnDelete());
  gSelfReferences->push_back(text);
  auto* statement = platform::Create<sqltest::TFakeStatement>(aParent);
  if (gSelfReferenceFails)
    statement->ThrowText = u"Referenz abgelehnt";
  return statement;
}

// With ALTER TABLE's statement: a reference to a key is added; one without
// referenced column names its own column, which has no key, and leaves
// nothing behind.
TEST_F(SqlCreateTableTest, SelfReferencesThroughAlterTable)
{
  ASSERT_TRUE(GetSqlAddConstraintFactory());
  EXPECT_EQ(Run(u"CREATE TABLE Baum (Id INT PRIMARY KEY, Eltern INT REFERENCES Baum)"),
            "Table \"Baum\" does not have a unique key, which matches the constraint column list. Referring "
            "table:Baum. Column(s):Eltern. Constraint name:");
  EXPECT_FALSE(Exists(u"Baum"));
  ASSERT_EQ(Run(u"CREATE TABLE Baum (Id INT PRIMARY KEY, Eltern INT REFERENCES Baum (Id))"), "");
  EXPECT_EQ(Insert(u"Baum", {Variant(1), Variant::Null()}), 0);
  EXPECT_EQ(Insert(u"Baum", {Variant(2), Variant(1)}), 0);
  EXPECT_NE(Insert(u"Baum", {Variant(3), Variant(7)}), 0);
  EXPECT_EQ(RowCount(u"Baum"), 2);
}

TEST_F(SqlCreateTableTest, SelfReferencesFollowTheTable)
{
  TqvSqlAddConstraintFactory saved = SetSqlAddConstraintFactory(nullptr);
  EXPECT_EQ(Run(u"CREATE TABLE Baum (Id INT PRIMARY KEY, Eltern INT REFERENCES Baum)"), "Capability not supported.");
  EXPECT_FALSE(Exists(u"Baum"));

  std::vector<std::u16string> made;
  gSelfReferences = &made;
  SetSqlAddConstraintFactory(&MakeSelfReference);
  sqltest::TFakeNodeRegistration registration;
  EXPECT_EQ(Run(u"CREATE TABLE Baum (Id INT PRIMARY KEY, Eltern INT REFERENCES Baum ON DELETE CASCADE, "
                u"Ref INT, CONSTRAINT zwei FOREIGN KEY (Ref) REFERENCES baum (Id))"),
            "");
  EXPECT_TRUE(Exists(u"Baum"));
  EXPECT_EQ(made, (std::vector<std::u16string>{u"Baum::Baum Eltern -> Eltern 10", u"Baum:zwei:baum Ref -> Id 11"}));

  gSelfReferenceFails = true;
  made.clear();
  EXPECT_EQ(Run(u"CREATE TABLE Ast (Id INT PRIMARY KEY, Eltern INT REFERENCES Ast (Id))"), "Referenz abgelehnt");
  EXPECT_EQ(made.size(), 1u);
  EXPECT_FALSE(Exists(u"Ast"));
  gSelfReferenceFails = false;
  SetSqlAddConstraintFactory(saved);
  gSelfReferences = nullptr;
}

// CREATE TABLE ... AS saves the query's result table under the new name.
// The query here is a stand-in whose result is a stored table.
class TTableQuery : public sqltest::TqvSqlSELECT {
  QV_SQL_NODE(TTableQuery)

 public:
  using TqvSqlSELECT::TqvSqlSELECT;
  // Binding raises it when set.
  std::u16string BindError;
  void Bind(bool, TqvSqlContext&) override
  {
    if (!BindError.empty())
      throw EqvInternalSQLException(BindError);
  }
  IqvSqlTableProxy* OpenAsTable(TqvSqlContext& aContext) override
  {
    auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
    fTable = database ? database->OpenTable(this, u"", u"", true, 0, u"", ResultTable) : nullptr;
    ++OpenCount;
    return fTable.get();
  }

 private:
  std::unique_ptr<TqvSqlTableProxy> fTable;
};
QV_IMPLEMENT_SQL_NODE(TTableQuery, sqltest::TqvSqlSELECT)

TEST_F(SqlCreateTableTest, TheAsFormSavesTheQueryResult)
{
  ASSERT_EQ(Run(u"CREATE TABLE Quelle (a INT PRIMARY KEY, b VARCHAR(4))"), "");
  ASSERT_EQ(Insert(u"Quelle", {Variant(1), Variant(u"x")}), 0);
  ASSERT_EQ(Insert(u"Quelle", {Variant(2), Variant(u"y")}), 0);
  for (bool noData : {false, true}) {
    SCOPED_TRACE(noData);
    const std::u16string name = noData ? u"Leer" : u"Voll";
    TqvSqlOwned<TqvSqlCREATETABLE> create(platform::Create<TqvSqlCREATETABLE>(nullptr));
    create->SetTableName(TqvSqlName::FromText(name));
    auto* query = platform::Create<TTableQuery>(create.get());
    create->SetQuery(TqvSqlNodePtr(query));
    query->ResultTable = u"Quelle";
    TqvSqlOwned<TqvSqlNodeList> names(platform::Create<TqvSqlNodeList>(create.get()));
    auto* item = platform::Create<TqvSqlInsertItem>(names.get());
    names->Add(item);
    item->SetColumnName(u"Nummer");
    create->SetColumnNames(std::move(names));
    create->SetWithNoData(noData);
    create->SetDatabase(&Proxy());
    TqvSqlContext context(nullptr, 45000.5);
    TqvSqlExecResult result;
    EXPECT_EQ(create->Execute(context, result), 0);
    EXPECT_EQ(Describe(name), "Nummer qvtInt32 10.0 !\nb qvtNullString 4.0\n#Sequential Access Index 0  () default\n");
    EXPECT_EQ(RowCount(name), noData ? 0 : 2);
    EXPECT_EQ(U8(Failure([&] { create->Execute(context, result); })),
              "Error : A table named \"" + U8(name) + "\" already exists in the target database");
    EXPECT_EQ(query->OpenCount, 1);
  }

  // Binding errors wait for the run, which binds again, except an
  // ambiguous name.
  for (const char16_t* error : {u"Ambiguous column name:a", u"Unknown column:a"}) {
    SCOPED_TRACE(U8(error));
    const bool ambiguous = error[0] == u'A';
    TqvSqlOwned<TqvSqlCREATETABLE> create(platform::Create<TqvSqlCREATETABLE>(nullptr));
    create->SetTableName(TqvSqlName::FromText(u"Neu"));
    auto* query = platform::Create<TTableQuery>(create.get());
    create->SetQuery(TqvSqlNodePtr(query));
    query->ResultTable = u"Quelle";
    query->BindError = error;
    create->SetDatabase(&Proxy());
    TqvSqlContext context(nullptr, 45000.5);
    TqvSqlExecResult result;
    EXPECT_EQ(U8(Failure([&] { create->Execute(context, result); })), ambiguous ? U8(error) : "");
    EXPECT_EQ(Exists(u"Neu"), !ambiguous);
  }
}


// A CHECK may read other tables through a sub-query as long as the
// sub-query needs no row of the new table: its own WHERE clause and
// wildcards resolve against its own FROM items, a column that only the new
// row could give refuses the condition (IN and EXISTS alike), and the
// stored text is the condition as written.
TEST_F(SqlCreateTableTest, ChecksWithSubQueriesMustHoldWithoutAnOuterRow)
{
  ASSERT_EQ(Run(u"CREATE TABLE Quelle (a INT, s VARCHAR(10))"), "");
  ASSERT_EQ(Insert(u"Quelle", {Variant(1), Variant(u"x")}), 0);
  ASSERT_EQ(Insert(u"Quelle", {Variant(2), Variant(u"")}), 0);
  // The condition, and its text as stored (or named by the refusal).
  struct TCase {
    const char16_t* Check;
    const char* Text;
    bool Valid;
  } cases[] = {
      {u"b IN (SELECT a FROM Quelle)", "b IN (SELECT ( a) FROM Quelle)", true},
      {u"b IN (SELECT a FROM Quelle WHERE s <> '')", "b IN (SELECT a FROM Quelle WHERE s <>'')", true},
      {u"b IN (SELECT Q.a FROM Quelle Q WHERE Q.s <> '' AND a > 0)",
       "b IN (SELECT Q.a FROM Quelle AS Q WHERE Q.s <>'' AND a > 0)", true},
      {u"b NOT IN (SELECT a FROM Quelle WHERE s IS NULL)", "b NOT IN (SELECT a FROM Quelle WHERE s IS NULL)", true},
      {u"EXISTS (SELECT * FROM Quelle WHERE a = 1)", "EXISTS (SELECT * FROM Quelle WHERE a = 1)", true},
      {u"b IN (SELECT a FROM Quelle WHERE a = b)", "b IN (SELECT a FROM Quelle WHERE a = b)", false},
      {u"b IN (SELECT a FROM Quelle WHERE EXISTS (SELECT * FROM Quelle WHERE a = b))",
       "b IN (SELECT a FROM Quelle WHERE EXISTS (SELECT * FROM Quelle WHERE a = b))", false},
      {u"EXISTS (SELECT * FROM Quelle WHERE a = b)", "EXISTS (SELECT * FROM Quelle WHERE a = b)", false},
      {u"NOT EXISTS (SELECT a FROM Quelle WHERE s = Neu.c)", "NOT EXISTS (SELECT a FROM Quelle WHERE s = Neu.c)",
       false},
      {u"EXISTS (SELECT * FROM Quelle WHERE fehlt = 1)", "EXISTS (SELECT * FROM Quelle WHERE fehlt = 1)", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(U8(c.Check));
    const std::string error =
        Run(u"CREATE TABLE Neu (b INT, c VARCHAR(10), CHECK (" + std::u16string(c.Check) + u"))");
    if (c.Valid) {
      EXPECT_EQ(error, "");
      EXPECT_NE(Describe(u"Neu").find(std::string(": ") + c.Text + "\n"), std::string::npos) << Describe(u"Neu");
      EXPECT_EQ(Run(u"DROP TABLE Neu"), "");
    } else {
      EXPECT_EQ(error, std::string("The check condition \" ") + c.Text + "\" is invalid");
      EXPECT_FALSE(Exists(u"Neu"));
    }
  }
  // The accepted condition holds on rows.
  ASSERT_EQ(Run(u"CREATE TABLE Neu (b INT CHECK (b IN (SELECT a FROM Quelle WHERE s <> '')))"), "");
  EXPECT_EQ(Insert(u"Neu", {Variant(1)}), 0);
  EXPECT_NE(Insert(u"Neu", {Variant(2)}), 0);
  EXPECT_EQ(RowCount(u"Neu"), 1);
}


// An insert refused by a CHECK leaves the record buffer as it was, its new
// memo included: the same buffer is changed and inserted again without
// InitRecord, whether the memo itself was refused (and is set anew) or
// another column was (and the memo is stored as first set).
TEST_F(SqlCreateTableTest, AnInsertRefusedByACheckLeavesTheMemoOfTheBufferUsable)
{
  ASSERT_EQ(Run(u"CREATE TABLE Notizen (Nr INT CHECK (Nr > 0), Notiz TEXT(100) CHECK (Notiz <> 'verboten'))"), "");
  std::unique_ptr<TqvSqlTableProxy> table = Proxy().OpenTable(nullptr, u"", u"", true, 1, u"", u"Notizen");
  TqvSqlFieldProxy* nr = table->FieldByName(u"Nr");
  TqvSqlFieldProxy* memo = table->FieldByName(u"Notiz");
  table->InitRecord();
  nr->SetValue(Variant(1), false, true);
  memo->SetValue(Variant(u"verboten"), false, true);
  EXPECT_NE(table->InsertRecord(true), 0);
  memo->SetValue(Variant(u"erlaubt"), false, true);
  EXPECT_EQ(table->InsertRecord(true), 0);

  table->InitRecord();
  nr->SetValue(Variant(0), false, true);
  memo->SetValue(Variant(u"zweite"), false, true);
  EXPECT_NE(table->InsertRecord(true), 0);
  EXPECT_NE(table->InsertRecord(true), 0);
  nr->SetValue(Variant(2), false, true);
  EXPECT_EQ(table->InsertRecord(true), 0);

  std::vector<std::u16string> rows;
  for (bool more = table->First(); more; more = table->Next()) {
    Variant number, text;
    nr->GetValue(number);
    memo->GetValue(text);
    rows.push_back(number.AsString() + u" " + text.AsString());
  }
  EXPECT_EQ(rows, (std::vector<std::u16string>{u"1 erlaubt", u"2 zweite"}));
}

}  // namespace
}  // namespace qvsqlDataDefTable_test
}  // namespace quill::test
