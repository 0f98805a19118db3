// Structure changes of the table proxy on a task-shaped table of a few
// thousand rows: every change keeps every row, converting only what it
// names, and a change that cannot be made leaves the table as it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/qvsqlException.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "tests/engine/sql/ddl/SqlTaskTableSupport.h"

namespace quill::test {
namespace qvsqlProxiesTableStructure_test {
namespace {

using platform::Variant;

// Tests divide this by five to predict how many rows share a priority (3000 / 5 = 600), so it has
// to stay a multiple of five, and large enough for the row Key(2999) to exist.
constexpr int32_t kRows = 3000;

// Only exceptions of type E, or derived from it, become text; any other type passes through to the
// calling test. The fixed text for a quiet run differs from the expected messages, so a missing
// exception shows up as a readable mismatch.
template <class E>
std::string RaisedText(const std::function<void()>& aAction)
{
  try {
    aAction();
  } catch (const E& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// Stands in for the SQL engine's check statement: "<column> >= <n>", true
// for NULL or a value of at least n.
class TAtLeastCheck : public TqvBaseSqlCheckStatement {
  QV_CLASS_META(TAtLeastCheck, TqvSqlCheckStatementClass)
 public:
  TAtLeastCheck(TqvFieldsDescriptor* aFields, std::u16string_view aConstraint, IqvRuleCursor* aCursor,
                TqvFieldDescriptor* aField)
      : TqvBaseSqlCheckStatement(aFields, aConstraint, aCursor, aField)
  {
    // The constraint must contain " >= " with a single space on each side. For "Prioritaet >= 1"
    // the separator is found at 10, so the column is the first 10 characters and the limit is read
    // from position 14.
    const size_t at = aConstraint.find(u" >= ");
    TqvFieldType type;
    TqvLocaleDescriptor* locale;
    int32_t decimals;
    int32_t units;
    // Resolving the column once here leaves a handle with which Evaluate fetches the value; the
    // type, locale, decimals and units handed back as well play no part in the comparison.
    fHandle = ResolveName(aConstraint.substr(0, at), type, locale, decimals, units);
    fLimit = platform::StrToInt(aConstraint.substr(at + 4));
  }
  bool Evaluate() override
  {
    platform::Variant value;
    GetValue(fHandle, value);
    // NULL is tested first, so AsInteger is not asked for the number of a NULL. With a limit of 1,
    // NULL and 1 pass while 0 fails.
    return value.IsNull() || value.AsInteger() >= fLimit;
  }

 private:
  int32_t fHandle = -1;
  int32_t fLimit = 0;
};

QV_IMPLEMENT_CLASS_META(TAtLeastCheck, TqvBaseSqlCheckStatement, TqvSqlCheckStatementClass,
                        &qvSqlCheckStatementFactory<TAtLeastCheck>)

class SqlTableStructureTest : public SqlTaskTableTest {
 protected:
  void SetUp() override
  {
    // The class pointer is global, so its former value is kept before it is replaced; without that
    // TearDown could not restore it and later tests in the same process would go on using
    // TAtLeastCheck.
    fPreviousCheck = SqlCheckStatementClass;
    SqlCheckStatementClass = &TAtLeastCheck::ClassInfo;
    SqlTaskTableTest::SetUp();
    CreateTasks(kRows);
    // The snapshot is taken before any structure change and is what the tests compare with. Rows
    // are held by key, so the size check also shows that the keys are distinct: two equal keys
    // would leave 2999 entries.
    fBefore = ReadRows();
    ASSERT_EQ(fBefore.size(), size_t(kRows));
  }
  void TearDown() override
  {
    // The base fixture is taken down first, so whatever it still does runs with the same check
    // class that was active while the test ran.
    SqlTaskTableTest::TearDown();
    SqlCheckStatementClass = fPreviousCheck;
  }

  // The stored dictionary's field of that name (nullptr when none).
  TqvFieldDescriptor* StoredField(TqvSqlTableProxy& aTable, std::u16string_view aName)
  {
    // The proxy must have a cursor here, and a successful restructure takes it away, so callers
    // reopen the table before asking. The field belongs to that cursor's dictionary and should not
    // be used once the proxy is gone.
    TqvFieldsDescriptor* fields = aTable.GetCursor()->GetDictionary()->GetFieldsDescriptor();
    const int32_t number = fields->IndexOfField(aName);
    return number < 0 ? nullptr : fields->GetField(number);
  }

  // fBefore with aChange applied to every row.
  TRows Expected(const std::function<void(TRow&)>& aChange)
  {
    // Working on a copy keeps fBefore untouched, so each call starts again from the original rows
    // and changes do not add up between calls.
    TRows rows = fBefore;
    for (auto& [key, row] : rows)
      aChange(row);
    return rows;
  }

  TRows fBefore;
  const TqvSqlCheckStatementClass* fPreviousCheck = nullptr;
};

TEST_F(SqlTableStructureTest, AddColumnWithAConstantDefaultFillsEveryExistingRow)
{
  TProxyPtr table = Open(kTasks);
  TqvSqlFieldDef def;
  def.Name = u"Stunden";
  def.Description = u"Geplante Stunden";
  def.Type = qvtInt32;
  def.DefaultKind = dkConstant;
  def.Default = Variant(8);
  // Zero means success. Afterwards the proxy object still exists but has no cursor, which is why
  // the checks below go through a newly opened proxy.
  ASSERT_EQ(table->AddColumn(def), 0);
  EXPECT_EQ(table->GetCursor(), nullptr) << "the restructure needed the table to itself";

  EXPECT_EQ(ReadRows(), Expected([](TRow& aRow) { aRow[u"Stunden"] = u"8"; }));
  // The indices were rebuilt over the new layout.
  EXPECT_EQ(KeysWhere(u"ByPrio", Variant(3)).size(), size_t(kRows / 5));
  EXPECT_EQ(KeysWhere(u"ByID", Variant(Key(2999))), std::vector<std::u16string>{Key(2999)});
  TProxyPtr reopened = Open(kTasks);
  EXPECT_EQ(StoredField(*reopened, u"Stunden")->GetDescription(), u"Geplante Stunden");
  // New rows take the default too.
  reopened->InitRecord();
  // Only the key is set after InitRecord; Stunden is left alone so that the 8 read back below can
  // only come from the stored default.
  reopened->FieldByName(u"ID")->SetValue(Variant(u"neu"), false, true);
  ASSERT_EQ(reopened->InsertRecord(false), 0);
  EXPECT_EQ(ReadRows().at(u"neu").at(u"Stunden"), u"8");

  // An auto-increment column with its own start and step; a text column
  // with its locale.
  TqvSqlFieldDef counter;
  counter.Name = u"Lfd";
  counter.Type = qvtAutoInc;
  counter.AutoIncStart = 100;
  counter.AutoIncStep = 5;
  // This proxy has to let go of the table before the next AddColumn, since a table open elsewhere
  // refuses the change.
  reopened.reset();
  // The temporary proxy lives until the end of this statement, so the table is closed again before
  // the next one opens it.
  ASSERT_EQ(Open(kTasks)->AddColumn(counter), 0);
  TqvSqlFieldDef text;
  text.Name = u"Ort";
  text.Type = qvtNullString;
  text.Units = 20;
  text.Locale.reset(qvNewItem<TqvLocaleDescriptor>(nullptr));
  text.Locale->SetLocale(1031);
  ASSERT_EQ(Open(kTasks)->AddColumn(text), 0);
  reopened = Open(kTasks);
  // The cast gives nullptr for a missing or different kind of descriptor, and the assertion after
  // it stops the test before the pointer is used.
  auto* autoInc = dynamic_cast<TqvAdvAutoIncDescriptor*>(reopened->GetCursor()->GetDictionary()->GetAutoIncDescriptor());
  ASSERT_NE(autoInc, nullptr);
  EXPECT_EQ(autoInc->GetInitialValue(), 100);
  EXPECT_EQ(autoInc->GetStep(), 5);
  ASSERT_NE(StoredField(*reopened, u"Ort")->GetOwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(StoredField(*reopened, u"Ort")->GetOwnLocaleDescriptor()->GetLocale(), 1031u);
  // The one row above kRows is "neu", which has to survive both later restructures.
  EXPECT_EQ(ReadRows().size(), size_t(kRows + 1));
}

TEST_F(SqlTableStructureTest, DropRenameAndTypeChangesConvertAsTheMappersSay)
{
  // The column is stored as "Kategorie"; the lower-case spelling shows that the name is matched
  // without regard to case.
  ASSERT_EQ(Open(kTasks)->DropColumn(u"kategorie"), 0);
  EXPECT_EQ(ReadRows(), Expected([](TRow& aRow) { aRow.erase(u"Kategorie"); }));

  ASSERT_EQ(Open(kTasks)->RenameColumn(u"Betreff", u"Titel"), 0);
  TRows renamed = Expected([](TRow& aRow) {
    aRow.erase(u"Kategorie");
    // The value has to be copied before Betreff is erased; the other way round, the lookup would
    // create an empty entry and Titel would lose its text.
    aRow[u"Titel"] = aRow[u"Betreff"];
    aRow.erase(u"Betreff");
  });
  EXPECT_EQ(ReadRows(), renamed);

  // Integer to text: the number's text; the key of ByPrio follows.
  ASSERT_EQ(Open(kTasks)->AlterColumnType(u"Prioritaet", qvtNullString, 10, 0, nullptr), 0);
  TProxyPtr table = Open(kTasks);
  EXPECT_EQ(StoredField(*table, u"Prioritaet")->GetType(), qvtNullString);
  table.reset();
  EXPECT_EQ(ReadRows(), renamed) << "the texts read the same";
  // The search value is now a text as well, because the index key took over the column's new type.
  EXPECT_EQ(KeysWhere(u"ByPrio", Variant(u"4")).size(), size_t(kRows / 5));

  // A value that does not convert: refused, nothing changed.
  EXPECT_NE(Open(kTasks)->AlterColumnType(u"Titel", qvtInt32, 0, 0, nullptr), 0);
  ASSERT_EQ(Open(kTasks)->AlterColumnType(u"Fortschritt", qvtInt16, 0, 0, nullptr), 0);
  table = Open(kTasks);
  EXPECT_EQ(StoredField(*table, u"Fortschritt")->GetType(), qvtInt16);
  table.reset();
  EXPECT_EQ(ReadRows(), renamed);

  // Betreff became Titel above, so the old name is unknown by now. An unknown column raises an
  // exception, unlike a failed conversion, which is reported by the return code.
  EXPECT_EQ(RaisedText<EqvInternalSQLException>([&] { Open(kTasks)->DropColumn(u"Betreff"); }),
            "Column Betreff not found in table");
}

TEST_F(SqlTableStructureTest, RequiredFlagsAndDefaultsRestructureOnlyWhenTheyChange)
{
  TProxyPtr table = Open(kTasks);
  // The cursor serves as the sign of a restructure throughout this test: still there means that
  // nothing was rebuilt, nullptr means that the table was rewritten and must be reopened.
  EXPECT_EQ(table->SetColumnRequired(u"ID", false), 0);
  EXPECT_NE(table->GetCursor(), nullptr) << "no restructure for the current value";
  EXPECT_EQ(table->DropColumnDefault(u"Betreff"), 0);
  EXPECT_NE(table->GetCursor(), nullptr) << "no default to drop: no restructure";

  EXPECT_EQ(table->SetColumnRequired(u"ID", true), 0);
  EXPECT_EQ(table->GetCursor(), nullptr);
  // Open runs before the assignment releases the old proxy, so two exist for a moment; by the next
  // change only the new one is left.
  table = Open(kTasks);
  EXPECT_TRUE(StoredField(*table, u"ID")->GetRequired());

  // SetRequiredColumns: one restructure for what is not required yet; a
  // NULL among the rows refuses it with the restructure's code.
  table->SetRequiredColumns({u"ID", u"Betreff"});
  table = Open(kTasks);
  EXPECT_TRUE(StoredField(*table, u"Betreff")->GetRequired());
  table->SetRequiredColumns({u"Betreff"});
  EXPECT_NE(table->GetCursor(), nullptr) << "nothing left to change";
  // Kategorie holds at least one NULL, so the rows cannot meet the new rule. The reopened table
  // then shows that the flag was not stored.
  EXPECT_THROW(table->SetRequiredColumns({u"Kategorie"}), EqvSqlDatabaseProxyException);
  table = Open(kTasks);
  EXPECT_FALSE(StoredField(*table, u"Kategorie")->GetRequired());

  // Defaults: a constant, a special one, dropped again.
  EXPECT_EQ(table->SetColumnDefault(u"Fortschritt", Variant(5)), 0);
  table = Open(kTasks);
  auto* constant = dynamic_cast<TqvConstDefaultValueDescriptor*>(StoredField(*table, u"Fortschritt")->GetDefaultValue());
  ASSERT_NE(constant, nullptr);
  Variant value;
  constant->GetAsVariant(value);
  EXPECT_EQ(value.AsInteger(), 5);
  // Of the six flags only the last is set, and it selects the current date and time, as the
  // descriptor's type confirms after reopening.
  EXPECT_EQ(table->SetColumnSpecialDefault(u"Faellig", false, false, false, false, false, true), 0);
  table = Open(kTasks);
  EXPECT_TRUE(StoredField(*table, u"Faellig")->GetDefaultValue()->Is<TqvCurrentDateTimeDefaultValueDescriptor>());
  EXPECT_EQ(table->DropColumnDefault(u"Fortschritt"), 0);
  table = Open(kTasks);
  EXPECT_EQ(StoredField(*table, u"Fortschritt")->GetDefaultValue(), nullptr);

  EXPECT_EQ(table->SetColumnDescription(u"Notiz", u"Freitext"), 0);
  table = Open(kTasks);
  EXPECT_EQ(StoredField(*table, u"Notiz")->GetDescription(), u"Freitext");
  EXPECT_EQ(table->SetTableDescription(u"Aufgabenliste"), 0);
  table = Open(kTasks);
  EXPECT_EQ(table->GetCursor()->GetDictionary()->GetFilesDescriptor()->GetFile(0)->GetDescription(), u"Aufgabenliste");
  table.reset();
  // A default set on an existing column does not reach into stored rows, unlike the one given with
  // AddColumn, which fills them.
  EXPECT_EQ(ReadRows(), fBefore) << "none of these changed a value";
}

TEST_F(SqlTableStructureTest, ATableOpenElsewhereAnswers10031AndStaysAsItWas)
{
  // The second proxy only has to stay open: its hold on the table is what makes AddColumn fail,
  // and its nine fields show that the old layout is still in use.
  TProxyPtr reader = Open(kTasks);
  TProxyPtr table = Open(kTasks);
  TqvSqlFieldDef def;
  def.Name = u"Stunden";
  def.Type = qvtInt32;
  EXPECT_EQ(table->AddColumn(def), qvErrTableOpen);
  EXPECT_EQ(reader->GetFieldCount(), 9);
  reader.reset();
  EXPECT_EQ(Columns().size(), 9u);
  EXPECT_EQ(ReadRows(), fBefore);
}

TEST_F(SqlTableStructureTest, CheckConstraintsAndTheDefaultIndex)
{
  TProxyPtr table = Open(kTasks);
  // Rows that break a new constraint refuse it.
  EXPECT_THROW(table->AddCheckConstraint(u"Prio", u"Prioritaet >= 1"), EqvSqlTableProxyException);
  table = Open(kTasks);
  // A table without validations has no validations descriptor at all, rather than an empty one, so
  // callers must test for nullptr.
  EXPECT_EQ(table->GetFieldsDescriptor()->GetValidations(), nullptr);

  // An empty name is replaced by the default one checked below, and that is the name needed to
  // drop the constraint later.
  table->AddCheckConstraint(u"", u"Prioritaet >= 0");
  table = Open(kTasks);
  TqvFieldsValidationsDescriptor* validations = table->GetFieldsDescriptor()->GetValidations();
  ASSERT_NE(validations, nullptr);
  ASSERT_EQ(validations->GetValidationCount(), 1);
  auto* check = dynamic_cast<TqvSqlCheckValidationDescriptor*>(validations->GetValidation(0));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->GetName(), u"$SQL$DEFAULTCHECK");
  EXPECT_EQ(check->GetConstraintName(), u"$SQL$DEFAULTCHECK");
  EXPECT_EQ(check->GetConstraint(), u"Prioritaet >= 0");
  EXPECT_EQ(check->GetErrorMessage(), u"CHECK CONSTRAINT \"Prioritaet >= 0\" failed");

  table->AddCheckConstraint(u"Fortschritt", u"Fortschritt >= 0");
  table = Open(kTasks);
  EXPECT_FALSE(table->DropCheckConstraint(u"Unbekannt"));
  EXPECT_NE(table->GetCursor(), nullptr) << "nothing dropped: no restructure";
  // The stored name is in capitals, so this drop also shows that constraint names are matched
  // without regard to case.
  EXPECT_TRUE(table->DropCheckConstraint(u"$sql$defaultcheck"));
  table = Open(kTasks);
  // The descriptor has to be fetched again, since the earlier pointer came from a proxy that has
  // been replaced. Only the named constraint is gone, and the other has moved to position 0.
  validations = table->GetFieldsDescriptor()->GetValidations();
  ASSERT_EQ(validations->GetValidationCount(), 1);
  EXPECT_EQ(validations->GetValidation(0)->GetName(), u"Fortschritt");

  EXPECT_FALSE(table->HasPrimaryKey());
  table->SetDefaultIndex(u"ByPrio");
  table = Open(kTasks);
  EXPECT_EQ(table->GetDefaultIndexName(), u"ByPrio");
  table.reset();
  EXPECT_EQ(ReadRows(), fBefore);
}

}  // namespace
}  // namespace qvsqlProxiesTableStructure_test
}  // namespace quill::test
