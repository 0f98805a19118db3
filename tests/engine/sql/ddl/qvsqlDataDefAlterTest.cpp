// ALTER TABLE as SQL text on the real engine: the application's two
// statements on tables with rows, each action with its refusals, and the
// statement's stored and text forms.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/server/qvsrServerTableSwap.h"
#include "engine/sql/ddl/qvsqlDataDefAlter.h"
#include "engine/sql/ddl/qvsqlDataDefDrop.h"
#include "engine/sql/ddl/qvsqlDataDefIndex.h"
#include "engine/sql/ddl/qvsqlDataDefSupport.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "platform/FileFaults.h"
#include "platform/Streams.h"
#include "tests/engine/sql/ddl/SqlDdlTestSupport.h"

namespace quill::test {

QV_IMPLEMENT_SQL_NODE(TRefersTo, TqvSqlRootNode)

namespace qvsqlDataDefAlter_test {

namespace {

using platform::Variant;

// The constant default of a stored field as text; "" without one.
std::u16string ConstantDefault(TqvFieldDescriptor* aField)
{
  auto* constant = dynamic_cast<TqvConstDefaultValueDescriptor*>(aField->GetDefaultValue());
  if (!constant)
    return u"";
  Variant value;
  constant->GetAsVariant(value);
  return value.AsString();
}

// The application's task table: fifteen fields, a few thousand rows.
class SqlAlterApplicationTest : public SqlDdlTest {
 protected:
  static constexpr int32_t kRows = 3000;

  void CreateTaskTable()
  {
    auto dict = Dictionary({{u"ID", qvtNullString, 38},
                            {u"Betreff", qvtNullString, 80},
                            {u"Prioritaet", qvtInt32},
                            {u"Fortschritt", qvtInt32},
                            {u"Erledigt", qvtBoolean},
                            {u"Faellig", qvtDateTime},
                            {u"Beginn", qvtDateTime},
                            {u"Kategorie", qvtNullString, 40},
                            {u"Projekt", qvtInt32},
                            {u"Status", qvtInt16},
                            {u"Aufwand", qvtDouble},
                            {u"Erinnerung", qvtBoolean},
                            {u"Gruppe", qvtNullString, 20},
                            {u"Erstellt", qvtDateTime},
                            {u"Notiz", qvtBlobMemo}});
    AddIndex(dict.get(), u"ByID", {0}, true);
    AddIndex(dict.get(), u"ByPrio", {2});
    CreateTable(u"tasklore", dict.get());
    TProxyPtr table = Open(u"tasklore");
    for (int32_t i = 0; i < kRows; ++i) {
      table->InitRecord();
      const auto set = [&](std::u16string_view aColumn, const Variant& aValue) {
        table->FieldByName(aColumn)->SetValue(aValue, false, true);
      };
      set(u"ID", Key(i));
      set(u"Betreff", u"Aufgabe " + platform::IntToStr(i));
      set(u"Prioritaet", i % 5);
      set(u"Fortschritt", (i * 7) % 101);
      set(u"Erledigt", i % 3 == 0);
      set(u"Faellig", Variant::FromDate(45000.0 + i % 400));
      if (i % 4 != 0)
        set(u"Kategorie", u"Kategorie " + platform::IntToStr(i % 4));
      set(u"Projekt", i % 10);
      set(u"Status", i % 3);
      set(u"Aufwand", i * 0.25);
      set(u"Gruppe", u"G" + platform::IntToStr(i % 6));
      if (i % 7 == 0)
        set(u"Notiz", u"Notiz zur Aufgabe " + platform::IntToStr(i));
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }
};

TEST_F(SqlAlterApplicationTest, AddColumnWithDefaultZeroKeepsEveryRowAndASecondRunChangesNothing)
{
  CreateTaskTable();
  const TRows before = ReadRows(u"tasklore");
  ASSERT_EQ(before.size(), size_t(kRows));

  EXPECT_EQ(Run(u"alter table \"tasklore\" add column Kunden Int default 0"), u"done");

  std::vector<std::u16string> columns = Columns(u"tasklore");
  ASSERT_EQ(columns.size(), size_t(16));
  EXPECT_EQ(columns.back(), u"Kunden");
  {
    TProxyPtr table = Open(u"tasklore");
    TqvFieldDescriptor* kunden = StoredField(*table, u"Kunden");
    EXPECT_EQ(kunden->GetType(), qvtInt32);
    EXPECT_EQ(ConstantDefault(kunden), u"0");
  }
  TRows expected = before;
  for (auto& [key, row] : expected)
    row[u"Kunden"] = u"0";
  const TRows after = ReadRows(u"tasklore");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(KeysWhere(u"ByPrio", Variant(3), u"tasklore").size(), size_t(kRows / 5));
  EXPECT_EQ(KeysWhere(u"ByID", Variant(Key(2999)), u"tasklore"), std::vector<std::u16string>{Key(2999)});

  // Again: the server refuses the existing column with its code, and
  // nothing changes.
  const std::u16string second = Run(u"alter table \"tasklore\" add column Kunden Int default 0");
  EXPECT_EQ(second, u"Duplicated field name: Kunden");
  EXPECT_EQ(LastCode, qvErrNameNotUnique);
  EXPECT_EQ(Columns(u"tasklore").size(), size_t(16));
  EXPECT_EQ(ReadRows(u"tasklore"), after);
}

class SqlAlterDefaultsTest : public SqlDdlTest {
 protected:
  static inline const std::vector<std::u16string> kColumns = {u"Anrede", u"Land", u"Kundentyp", u"Rabatt",
                                                              u"Zahlziel", u"Mahnstufe", u"Bonus"};

  void SetUp() override
  {
    SqlDdlTest::SetUp();
    std::vector<TColumn> columns = {{u"Name", qvtNullString, 40}};
    for (const std::u16string& column : kColumns)
      columns.push_back({column, qvtInt32});
    auto dict = Dictionary(columns);
    CreateTable(u"Adressen", dict.get());
    TProxyPtr table = Open(u"Adressen");
    for (int32_t i = 0; i < 200; ++i) {
      table->InitRecord();
      table->FieldByName(u"Name")->SetValue(Variant(u"Kunde " + platform::IntToStr(i)), false, true);
      table->FieldByName(u"Rabatt")->SetValue(Variant(i), false, true);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }

  static std::u16string Batch(const std::vector<std::u16string>& aColumns)
  {
    std::u16string text;
    for (const std::u16string& column : aColumns)
      text += u"Alter table Adressen Alter column " + column + u" set default 0;\r\n";
    return text;
  }

  // The constant default of each column, in order.
  std::vector<std::u16string> Defaults()
  {
    TProxyPtr table = Open(u"Adressen");
    std::vector<std::u16string> defaults;
    for (const std::u16string& column : kColumns)
      defaults.push_back(ConstantDefault(StoredField(*table, column)));
    return defaults;
  }
};

TEST_F(SqlAlterDefaultsTest, SevenSetDefaultLinesRunAsOneBatch)
{
  EXPECT_EQ(Run(Batch(kColumns)), u"done");
  EXPECT_EQ(Defaults(), std::vector<std::u16string>(7, u"0"));

  // A row inserted without the seven columns reads 0 in each; the old rows
  // keep their values.
  {
    TProxyPtr table = Open(u"Adressen");
    table->InitRecord();
    table->FieldByName(u"Name")->SetValue(Variant(u"Neu"), false, true);
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  TProxyPtr table = Open(u"Adressen");
  int32_t rows = 0;
  table->FindMatching(false, true, [&] {
    ++rows;
    Variant name;
    table->FieldByName(u"Name")->GetValue(name);
    if (name.AsString() == u"Neu")
      for (const std::u16string& column : kColumns) {
        Variant value;
        table->FieldByName(column)->GetValue(value);
        EXPECT_EQ(value.IsNull() ? std::u16string(u"<null>") : value.AsString(), u"0") << platform::Utf16ToUtf8(column);
      }
    else if (name.AsString() == u"Kunde 17") {
      Variant value;
      table->FieldByName(u"Rabatt")->GetValue(value);
      EXPECT_EQ(value.AsInteger(), 17);
    }
    return true;
  });
  EXPECT_EQ(rows, 201);
}

TEST_F(SqlAlterDefaultsTest, AMisspeltColumnStopsTheBatchThereWithAnError)
{
  std::vector<std::u16string> columns = kColumns;
  columns[3] = u"Rabat";
  const std::u16string result = Run(Batch(columns));
  EXPECT_EQ(result, u"Column Rabat not found in table");
  EXPECT_EQ(Defaults(), (std::vector<std::u16string>{u"0", u"0", u"0", u"", u"", u"", u""}));
}

// A file-entry failure (creation, rename or deletion) at each position of a
// two-statement batch on the table with rows: a batch that answers "done"
// set both defaults; a failing one raises, stops there (the second default
// is never set after a failed first) and leaves each table whole, as before
// or fully as after. The rows survive every position.
TEST_F(SqlAlterDefaultsTest, AFailedFileEntryInASetDefaultFailsTheStatementAndKeepsTheTableWhole)
{
  const auto rows = [&] {
    std::vector<std::u16string> result;
    TProxyPtr table = Open(u"Adressen");
    table->FindMatching(false, true, [&] {
      Variant name, discount;
      table->FieldByName(u"Name")->GetValue(name);
      table->FieldByName(u"Rabatt")->GetValue(discount);
      result.push_back(name.AsString() + u"|" + (discount.IsNull() ? u"<null>" : discount.AsString()));
      return true;
    });
    return result;
  };
  const std::vector<std::u16string> before = rows();
  ASSERT_EQ(before.size(), size_t(200));
  const std::u16string batch = Batch({u"Anrede", u"Land"});
  int32_t failures = 0, renameFailures = 0;
  for (int64_t nth = 1;; ++nth) {
    SCOPED_TRACE("entry operation " + std::to_string(nth));
    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokEntry, nth, EIO);
    const std::u16string result = Run(batch);
    const bool landed = platform::TFileFaults::OperationCount(platform::TFileOpKind::fokEntry) >= nth;
    platform::TFileFaults::Disarm();
    const std::vector<std::u16string> defaults = Defaults();
    if (!landed || result == u"done") {
      // Done also when only the cleaning up after a completed swap failed.
      EXPECT_EQ(result, u"done");
      EXPECT_EQ(defaults[0], u"0");
      EXPECT_EQ(defaults[1], u"0");
    } else {
      ++failures;
      EXPECT_NE(LastCode, 0) << platform::Utf16ToUtf8(result);
      EXPECT_TRUE(defaults[1].empty() || defaults[0] == u"0");
      if (result == u"Error when renaming a file")
        ++renameFailures;
    }
    EXPECT_EQ(rows(), before);
    if (!landed)
      break;
    // A failed swap leaves nothing in the way of running the batch again (a
    // failed commit leaves the folder waiting for its recovery instead).
    if (result == u"Error when renaming a file") {
      EXPECT_EQ(Run(batch), u"done");
      EXPECT_EQ(Defaults()[1], u"0");
      EXPECT_EQ(rows(), before);
    }
    // A fresh folder for the next position.
    TearDown();
    SetUp();
  }
  EXPECT_GT(failures, 2);
  // The swap's renames (each statement's first two) fail with their own error.
  EXPECT_GE(renameFailures, 4);
}

// ALTER TABLE's actions on the task-shaped table "Aufgaben".
// Every file-entry operation failing from the n-th on, in one SET DEFAULT
// on the table with rows. When the new table took its place but its
// backup or the swap's intent file could not be deleted, the statement
// says so ("Error when deleting a file") instead of "done", the change
// stands and the leftovers stay in the folder; the next change of the
// table removes them first and runs. Rows survive every position.
TEST_F(SqlAlterDefaultsTest, LeftoversOfACompletedSwapAreReportedAndGoBeforeTheNextChange)
{
  const auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(TempDir())) {
      const std::string name = entry.path().filename().string();
      if (name.find("_Backup") != std::string::npos || name.find(".qvswap") != std::string::npos)
        names.push_back(name);
    }
    return names;
  };
  const auto rows = [&] {
    std::vector<std::u16string> result;
    TProxyPtr table = Open(u"Adressen");
    table->FindMatching(false, true, [&] {
      Variant name, discount;
      table->FieldByName(u"Name")->GetValue(name);
      table->FieldByName(u"Rabatt")->GetValue(discount);
      result.push_back(name.AsString() + u"|" + (discount.IsNull() ? u"<null>" : discount.AsString()));
      return true;
    });
    return result;
  };
  const std::vector<std::u16string> before = rows();
  ASSERT_EQ(before.size(), size_t(200));
  int32_t reported = 0;
  for (int64_t nth = 1;; ++nth) {
    SCOPED_TRACE("entry operations from " + std::to_string(nth));
    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokEntry, nth, EIO, true);
    const std::u16string result = Run(Batch({u"Anrede"}));
    const bool landed = platform::TFileFaults::OperationCount(platform::TFileOpKind::fokEntry) >= nth;
    platform::TFileFaults::Disarm();
    if (!Proxy().TableExists(u"Adressen")) {
      // The undo of a swap could not rename the table back either: the
      // folder's next open does.
      EXPECT_NE(result, u"done");
      EXPECT_EQ(qvResolveTableSwaps(FolderPath()), 1);
      EXPECT_EQ(Defaults()[0], u"");
    }
    EXPECT_EQ(rows(), before);
    if (!landed) {
      EXPECT_EQ(result, u"done");
      EXPECT_EQ(Defaults()[0], u"0");
      EXPECT_TRUE(leftovers().empty());
      break;
    }
    EXPECT_NE(result, u"done") << "a disk that refuses every later step leaves something to report";
    if (Defaults()[0] == u"0") {
      ++reported;
      EXPECT_EQ(result, u"Error when deleting a file");
      EXPECT_EQ(LastCode, qvErrFileDelete);
      EXPECT_FALSE(leftovers().empty());
      EXPECT_EQ(Run(Batch({u"Land"})), u"done");
      EXPECT_EQ(Defaults()[1], u"0");
      EXPECT_EQ(Defaults()[0], u"0");
      EXPECT_TRUE(leftovers().empty());
      EXPECT_EQ(rows(), before);
    }
    TearDown();
    SetUp();
  }
  EXPECT_GE(reported, 2);
}

// A SET DEFAULT whose swap left its backup and intent file behind, then
// DROP TABLE or RENAME TO: the change stands when the folder is opened
// next (the dropped table does not come back, the renamed one is not
// restored under its old name).
TEST_F(SqlAlterDefaultsTest, ADropOrRenameAfterLeftoversOfASwapOutlastsTheNextOpen)
{
  const auto leftOver = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
      if (entry.path().filename().string().find(".qvswap") != std::string::npos)
        return true;
    return false;
  };
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "DROP TABLE" : "RENAME TO");
    // The first failing entry operation from which on the swap completes
    // but cannot clean up.
    for (int64_t nth = 1;; ++nth) {
      ASSERT_LT(nth, 100) << "no failure left leftovers";
      platform::TFileFaults::FailOperation(platform::TFileOpKind::fokEntry, nth, EIO, true);
      const std::u16string result = Run(Batch({u"Anrede"}));
      platform::TFileFaults::Disarm();
      if (result == u"Error when deleting a file" && Defaults()[0] == u"0" && leftOver())
        break;
      TearDown();
      SetUp();
    }
    EXPECT_EQ(Run(drop ? u"DROP TABLE Adressen" : u"ALTER TABLE Adressen RENAME TO Kunden IGNORE"), u"done");
    EXPECT_FALSE(leftOver());
    qvResolveTableSwaps(FolderPath());
    EXPECT_FALSE(Proxy().TableExists(u"Adressen"));
    EXPECT_EQ(Proxy().TableExists(u"Kunden"), !drop);
    TearDown();
    SetUp();
  }
}

class SqlAlterActionsTest : public SqlDdlTest {
 protected:
  static constexpr int32_t kRows = 300;

  void SetUp() override
  {
    SqlDdlTest::SetUp();
    CreateTasks(kRows);
    fBefore = ReadRows();
  }
  void TearDown() override
  {
    fOpen.reset();
    SqlDdlTest::TearDown();
  }

  // The stored field, through a proxy kept open until the next statement.
  TqvFieldDescriptor* Field(std::u16string_view aName)
  {
    fOpen = Open(kTasks);
    return StoredField(*fOpen, aName);
  }
  std::u16string Run(const std::u16string& aText)
  {
    fOpen.reset();
    return SqlDdlTest::Run(aText);
  }

  TRows fBefore;
  TProxyPtr fOpen;
};

TEST_F(SqlAlterActionsTest, DefaultsNotNullAndDescriptions)
{
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Fortschritt SET DEFAULT 5"), u"done");
  EXPECT_EQ(ConstantDefault(Field(u"Fortschritt")), u"5");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER Fortschritt DROP DEFAULT"), u"done");
  EXPECT_EQ(Field(u"Fortschritt")->GetDefaultValue(), nullptr);
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Faellig SET DEFAULT CURRENT_DATE"), u"done");
  EXPECT_TRUE(Field(u"Faellig")->GetDefaultValue()->Is<TqvCurrentDateTimeDefaultValueDescriptor>());
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Faellig SET DEFAULT NULL"), u"done");
  EXPECT_EQ(Field(u"Faellig")->GetDefaultValue(), nullptr);
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Betreff SET DEFAULT EMPTY"), u"done");
  EXPECT_TRUE(Field(u"Betreff")->GetDefaultValue()->Is<TqvEmptyDefaultValueDescriptor>());

  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Betreff ADD CONSTRAINT NOT NULL"), u"done");
  EXPECT_TRUE(Field(u"Betreff")->GetRequired());
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Betreff DROP CONSTRAINT NOT NULL"), u"done");
  EXPECT_FALSE(Field(u"Betreff")->GetRequired());
  // Rows holding NULL refuse it with the restructure's code.
  EXPECT_NE(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Kategorie ADD CONSTRAINT NOT NULL"), u"done");
  EXPECT_NE(LastCode, 0);
  EXPECT_FALSE(Field(u"Kategorie")->GetRequired());

  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Notiz SET DESCRIPTION 'Freitext'"), u"done");
  EXPECT_EQ(Field(u"Notiz")->GetDescription(), u"Freitext");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben SET DESCRIPTION 'Aufgabenliste'"), u"done");
  TProxyPtr table = Open(kTasks);
  EXPECT_EQ(table->GetCursor()->GetDictionary()->GetFilesDescriptor()->GetFile(0)->GetDescription(),
            u"Aufgabenliste");
  table.reset();
  EXPECT_EQ(ReadRows(), fBefore);
}

TEST_F(SqlAlterActionsTest, CastConvertsTheRowsAndRefusesUnknownNames)
{
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Fortschritt CAST AS VARCHAR(10) IGNORE"), u"done");
  EXPECT_EQ(Field(u"Fortschritt")->GetType(), qvtNullString);
  fOpen.reset();
  EXPECT_EQ(ReadRows(), fBefore) << "every number reads as the same text";

  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Betreff CAST AS VARCHAR(80) COLLATE 'Nirgendwo' IGNORE"),
            u"Invalid collation name:Nirgendwo");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Betreff CAST AS VARCHAR(80) CHARACTER SET 'Nirgendwo' IGNORE"),
            u"Invalid character set:Nirgendwo");
  EXPECT_EQ(Field(u"Betreff")->GetUnits(), 80);
  EXPECT_EQ(Field(u"Betreff")->GetOwnLocaleDescriptor(), nullptr);
}

TEST_F(SqlAlterActionsTest, ColumnReferrersRefuseRestrictAndDrop)
{
  struct Case {
    TRoutineKind Kind;
    std::u16string Word;
  };
  for (const Case& c : {Case{TRoutineKind::Trigger, u"the trigger"},
                        Case{TRoutineKind::Function, u"the user-defined function"},
                        Case{TRoutineKind::Procedure, u"the stored procedure"}, Case{TRoutineKind::View, u"the view"}}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Word));
    Store(c.Kind, u"Leser", {u"Aufgaben.Betreff"}, c.Kind == TRoutineKind::Trigger ? u"Aufgaben" : u"");
    const std::u16string tail = u" It is referred to from " + c.Word + u" \"Leser\"";
    EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Betreff RENAME TO Titel RESTRICT"),
              u"The column \"Aufgaben.Betreff\" cannot be renamed." + tail);
    EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Betreff CAST AS VARCHAR(90) RESTRICT"),
              u"The column \"Aufgaben.Betreff\" cannot be recast." + tail);
    EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP COLUMN Betreff"), u"The column \"Aufgaben.Betreff\" cannot be dropped." + tail);
    Forget(c.Kind, u"Leser");
  }
  // An index over the column.
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER Prioritaet RENAME Rang RESTRICT"),
            u"The column \"Prioritaet\" cannot be renamed. It is referred to from the index \"ByPrio\"");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP Prioritaet RESTRICT"),
            u"The column \"Prioritaet\" cannot be dropped. It is referred to from the index \"ByPrio\"");
  EXPECT_EQ(ReadRows(), fBefore) << "nothing changed so far";

  // IGNORE renames under the referrer's nose; the values move along.
  Store(TRoutineKind::View, u"Offen", {u"Aufgaben.Betreff"});
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Betreff RENAME TO Titel IGNORE"), u"done");
  TRows rows = ReadRows();
  ASSERT_EQ(rows.size(), fBefore.size());
  EXPECT_EQ(rows.at(Key(42)).at(u"Titel"), fBefore.at(Key(42)).at(u"Betreff"));
  EXPECT_EQ(rows.at(Key(42)).count(u"Betreff"), 0u);
}

// Referrers made by SQL itself: a view that reads the column, and another
// table whose stored CHECK reads it through a sub-query (at column or
// table level). Each refuses RENAME and CAST with RESTRICT, and DROP, with
// its own message; once it is gone the same statement runs.
TEST_F(SqlAlterActionsTest, ViewsAndOtherTablesChecksReferToAColumn)
{
  struct Case {
    std::u16string Create;
    std::u16string Drop;
    std::u16string Referrer;
  };
  const Case cases[] = {
      {u"CREATE VIEW Offen AS SELECT ID, Betreff FROM Aufgaben WHERE NOT Erledigt", u"DROP VIEW Offen",
       u"the view \"Offen\""},
      {u"CREATE TABLE Zeiten (Nr INT, Aufgabe VARCHAR(80), CONSTRAINT Bekannt CHECK (Aufgabe IN (SELECT "
       u"Aufgaben.Betreff FROM Aufgaben)))",
       u"DROP TABLE Zeiten", u"the table \"Zeiten\""},
      {u"CREATE TABLE Notizen (Titel VARCHAR(80) CHECK (Titel IN (SELECT Betreff FROM Aufgaben)))",
       u"DROP TABLE Notizen", u"the table \"Notizen\""},
  };
  struct Verb {
    std::u16string Sql;
    std::u16string Word;
  };
  const Verb verbs[] = {
      {u"ALTER TABLE Aufgaben ALTER COLUMN Betreff RENAME TO Titel RESTRICT", u"renamed"},
      {u"ALTER TABLE Aufgaben ALTER COLUMN Betreff CAST AS VARCHAR(90) RESTRICT", u"recast"},
      {u"ALTER TABLE Aufgaben DROP COLUMN Betreff", u"dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Create));
    ASSERT_EQ(Run(c.Create), u"done");
    for (const Verb& verb : verbs)
      EXPECT_EQ(Run(verb.Sql),
                u"The column \"Aufgaben.Betreff\" cannot be " + verb.Word + u". It is referred to from " + c.Referrer);
    // Another column of the table is free to change.
    EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ALTER COLUMN Kategorie CAST AS VARCHAR(50) RESTRICT"), u"done");
    EXPECT_EQ(Run(c.Drop), u"done");
  }
  EXPECT_EQ(Field(u"Betreff")->GetUnits(), 80);
  EXPECT_EQ(Run(verbs[1].Sql), u"done");
  EXPECT_EQ(Field(u"Betreff")->GetUnits(), 90);
  EXPECT_EQ(Run(verbs[0].Sql), u"done");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP COLUMN Titel"), u"done");
  TRows expected = fBefore;
  for (auto& [key, row] : expected) {
    row.erase(u"Betreff");
  }
  TRows rows = ReadRows();
  ASSERT_EQ(rows.size(), expected.size());
  for (auto& [key, row] : rows)
    row.erase(u"Kategorie");
  for (auto& [key, row] : expected)
    row.erase(u"Kategorie");
  EXPECT_EQ(rows, expected);
}

// A CHECK that reads a memo column is evaluated on every row while the
// table is rewritten: the memo's text is read from the new table's record
// (a row whose text breaks the condition refuses the constraint, one
// where it holds takes it), and a later restructure of the table checks
// its rows with it again.
TEST_F(SqlAlterActionsTest, ChecksReadMemosWhileTheTableIsRewritten)
{
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD CONSTRAINT Sieben CHECK (Notiz IS NULL OR Notiz <> 'Notiz zur Aufgabe 7')"),
            u"Fields validation \"Sieben\" failed: CHECK CONSTRAINT \" Notiz IS NULL OR Notiz <>'Notiz zur Aufgabe "
            u"7'\" failed");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD CONSTRAINT Notizen CHECK (Notiz IS NULL OR Notiz LIKE 'Notiz zur %')"),
            u"done");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD COLUMN Kunden INT DEFAULT 0"), u"done");
  TRows expected = fBefore;
  for (auto& [key, row] : expected)
    row[u"Kunden"] = u"0";
  EXPECT_EQ(ReadRows(), expected);
  // The stored CHECK holds for new rows too.
  TProxyPtr table = Open(kTasks);
  table->InitRecord();
  table->FieldByName(u"ID")->SetValue(Variant(u"neu"), false, true);
  table->FieldByName(u"Notiz")->SetValue(Variant(u"Anders"), false, true);
  EXPECT_EQ(Failure([&] { table->InsertRecord(false); }),
            u"Fields validation \"Notizen\" failed: CHECK CONSTRAINT \" Notiz IS NULL OR Notiz LIKE 'Notiz zur "
            u"%'\" failed");
  table->InitRecord();
  table->FieldByName(u"ID")->SetValue(Variant(u"neu"), false, true);
  table->FieldByName(u"Notiz")->SetValue(Variant(u"Notiz zur neuen Aufgabe"), false, true);
  EXPECT_EQ(table->InsertRecord(false), 0);
}

// A restructure checks and fills each row of the new table as an insert
// through a cursor of the database does: a CHECK compares text under the
// session's literal locale (German sorts "Ä" with "A", before "B"; the
// code units without a locale put it after "Z"), and a CURRENT_USER default
// of an added column is the session's user.
TEST_F(SqlAlterActionsTest, ARestructureRunsTheRulesOfTheNewTableInTheSession)
{
  ASSERT_EQ(fSession->SetOption(u"SQL_DEFAULT_LOCALE", u"1031"), 0);
  auto dict = Dictionary({{u"Name", qvtNullString, 20}});
  CreateTable(u"Namen", dict.get());
  CreateTable(u"Leer", dict.get());
  {
    TProxyPtr table = Open(u"Namen");
    table->InitRecord();
    table->FieldByName(u"Name")->SetValue(Variant(u"Äpfel"), false, true);
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  EXPECT_EQ(Run(u"ALTER TABLE Leer ADD CONSTRAINT Vorn CHECK (Name < 'B')"), u"done");
  EXPECT_EQ(Run(u"INSERT INTO Leer VALUES ('Äpfel')"), u"done");
  EXPECT_NE(Run(u"INSERT INTO Leer VALUES ('Cäsar')"), u"done");
  EXPECT_EQ(Run(u"ALTER TABLE Namen ADD CONSTRAINT Vorn CHECK (Name < 'B')"), u"done");
  EXPECT_NE(Run(u"ALTER TABLE Namen ADD CONSTRAINT Hinten CHECK (Name > 'Z')"), u"done");

  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD COLUMN Wer VARCHAR(20) DEFAULT CURRENT_USER"), u"done");
  TRows rows = ReadRows();
  std::set<std::u16string> users;
  for (auto& [key, row] : rows) {
    users.insert(row[u"Wer"]);
    row.erase(u"Wer");
  }
  EXPECT_EQ(users, std::set<std::u16string>{u"Anna"});
  EXPECT_EQ(rows, fBefore);
}

TEST_F(SqlAlterActionsTest, DropColumn)
{
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP COLUMN IF EXISTS Nix"), u"done");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP COLUMN Nix"), u"Column \"Aufgaben\".\"Nix\" not found");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP COLUMN Kategorie RESTRICT"), u"done");
  TRows expected = fBefore;
  for (auto& [key, row] : expected)
    row.erase(u"Kategorie");
  EXPECT_EQ(ReadRows(), expected);

  auto dict = Dictionary({{u"Einzig", qvtInt32}});
  CreateTable(u"Einzeln", dict.get());
  EXPECT_EQ(Run(u"ALTER TABLE Einzeln DROP Einzig"), u"The table descriptor requires a minimum of one column definition");
  EXPECT_EQ(LastCode, qvErrInvalidRecStruct);
  EXPECT_EQ(Columns(u"Einzeln"), std::vector<std::u16string>{u"Einzig"});
}

TEST_F(SqlAlterActionsTest, RenameTableChecksReferrersAndAnswersTheServersCode)
{
  struct Case {
    TRoutineKind Kind;
    std::u16string Word;
  };
  for (const Case& c : {Case{TRoutineKind::Trigger, u"the trigger"},
                        Case{TRoutineKind::Function, u"the user-defined function"},
                        Case{TRoutineKind::Procedure, u"the stored procedure"}}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Word));
    // A trigger on another table that reads this one.
    Store(c.Kind, u"Leser", {u"Aufgaben"}, c.Kind == TRoutineKind::Trigger ? u"Andere" : u"");
    EXPECT_EQ(Run(u"ALTER TABLE Aufgaben RENAME TO Erledigt RESTRICT"),
              u"The table \"Aufgaben\" cannot be renamed. It is referred to from " + c.Word + u" \"Leser\"");
    Forget(c.Kind, u"Leser");
  }
  Store(TRoutineKind::View, u"Offen", {u"Aufgaben"});
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben RENAME TO Erledigt RESTRICT"),
            u"The table \"Aufgaben\" cannot be renamed. It is referred to from the view \"Offen\"");
  EXPECT_TRUE(Proxy().TableExists(u"Aufgaben"));
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben RENAME TO Erledigt IGNORE"), u"done");
  EXPECT_FALSE(Proxy().TableExists(u"Aufgaben"));
  EXPECT_EQ(ReadRows(u"Erledigt"), fBefore);

  // A name in use: the statement answers the server's code, which stops
  // the batch before the statement after it.
  auto dict = Dictionary({{u"A", qvtInt32}});
  CreateTable(u"Andere", dict.get());
  const std::u16string result = Run(u"ALTER TABLE Erledigt RENAME TO Andere IGNORE; ALTER TABLE Erledigt DROP Kategorie");
  EXPECT_EQ(result.substr(0, 5), u"code ");
  EXPECT_NE(result, u"code 0");
  EXPECT_EQ(ReadRows(u"Erledigt"), fBefore);
  EXPECT_EQ(Columns(u"Andere"), std::vector<std::u16string>{u"A"});
}

TEST_F(SqlAlterActionsTest, KeysAndForeignKeysComeAndGo)
{
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD CONSTRAINT Schluessel PRIMARY KEY (ID)"), u"done");
  EXPECT_TRUE(Field(u"ID")->GetRequired());
  EXPECT_EQ(fOpen->GetDefaultIndexName(), u"$SQL$PRIMARYKEY$INDEX#");
  EXPECT_EQ(fOpen->FindConstraintIndexName(u"Schluessel", true), u"$SQL$PRIMARYKEY$INDEX#");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD UNIQUE (Betreff)"), u"done");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD UNIQUE (Betreff)"),
            u"Table Aufgaben already has a unique constraint with this set of columns");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD UNIQUE (Nix)"),
            u"Column Nix referenced in table constraint not found in table Aufgaben");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD COLUMN Nummer INT UNIQUE"), u"done");
  EXPECT_EQ(Indices(kTasks), (std::vector<std::u16string>{u"Sequential Access Index", u"ByID", u"ByPrio",
                                                          u"$SQL$PRIMARYKEY$INDEX#", u"$SQL$UNIQUE$INDEX#0",
                                                          u"$SQL$UNIQUE$INDEX#1"}));

  // A detail table refers to the primary key.
  auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Aufgabe", qvtNullString, 38}});
  CreateTable(u"Zeiten", dict.get());
  EXPECT_EQ(Run(u"ALTER TABLE Zeiten ADD CONSTRAINT ZuAufgabe FOREIGN KEY (Aufgabe) REFERENCES Aufgaben"), u"done");
  const std::vector<std::u16string> detail = Indices(u"Zeiten");
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[1], u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$Aufgaben");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP CONSTRAINT Schluessel"),
            u"Index \"Aufgaben\".\"$SQL$PRIMARYKEY$INDEX#\" cannot be dropped. It is being referenced from table "
            u"\"Zeiten\"");
  EXPECT_EQ(Run(u"DROP TABLE Aufgaben"),
            u"The table \"Aufgaben\" cannot be dropped. It is referred to from the table \"Zeiten\"");

  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben RENAME Erledigt RESTRICT"),
            u"The table \"Aufgaben\" cannot be renamed. It is referred to from the table \"Zeiten\"");
  // A master that cannot be opened stops the drop before anything changes.
  {
    TProxyPtr held = Open(kTasks);
    EXPECT_EQ(Run(u"ALTER TABLE Zeiten DROP CONSTRAINT ZuAufgabe"),
              u"Error in statement: Unable to open table: \"Aufgaben\"");
  }
  EXPECT_EQ(Indices(u"Zeiten").size(), 2u);
  // Dropping the foreign key unlinks both sides: the key can go then.
  EXPECT_EQ(Run(u"ALTER TABLE Zeiten DROP CONSTRAINT ZuAufgabe"), u"done");
  EXPECT_EQ(Indices(u"Zeiten").size(), 1u);
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP CONSTRAINT Schluessel"), u"done");
  EXPECT_EQ(Open(kTasks)->GetDefaultIndexName(), u"Sequential Access Index");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP CONSTRAINT IF EXISTS Schluessel"), u"done");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP CONSTRAINT Schluessel"), u"No such constraint found:\"Schluessel\"");

  TqvSqlOwned<TqvSqlALTERTABLE> blank(platform::Create<TqvSqlALTERTABLE>(nullptr));
  blank->SetTableName(TqvSqlName::FromText(u"Aufgaben"));
  blank->SetAction(TqvSqlALTERTABLE::aaDropConstraint);
  blank->SetDatabase(&Proxy());
  TqvSqlContext context(nullptr, 45000.0);
  TqvSqlExecResult result;
  EXPECT_EQ(Failure([&] { blank->Execute(context, result); }), u"Name of constraint to drop cannot be blank");
  EXPECT_EQ(ReadRows().size(), size_t(kRows));
}

// Stands in for the SQL engine's check statement: every row passes; the
// texts it was made for are counted.
class TAcceptAllCheck : public TqvBaseSqlCheckStatement {
  QV_CLASS_META(TAcceptAllCheck, TqvSqlCheckStatementClass)
 public:
  TAcceptAllCheck(TqvFieldsDescriptor* aFields, std::u16string_view aConstraint, IqvRuleCursor* aCursor,
                  TqvFieldDescriptor* aField)
      : TqvBaseSqlCheckStatement(aFields, aConstraint, aCursor, aField)
  {
    ++Made;
  }
  bool Evaluate() override { return true; }
  static inline int32_t Made = 0;
};

QV_IMPLEMENT_CLASS_META(TAcceptAllCheck, TqvBaseSqlCheckStatement, TqvSqlCheckStatementClass,
                        &qvSqlCheckStatementFactory<TAcceptAllCheck>)

TEST_F(SqlAlterActionsTest, CheckConstraintsComeAndGo)
{
  const TqvSqlCheckStatementClass* previous = SqlCheckStatementClass;
  SqlCheckStatementClass = &TAcceptAllCheck::ClassInfo;
  struct TRestore {
    const TqvSqlCheckStatementClass* Previous;
    ~TRestore() { SqlCheckStatementClass = Previous; }
  } restore{previous};
  TAcceptAllCheck::Made = 0;
  // "name: condition" of each stored CHECK.
  const auto checks = [&] {
    std::vector<std::u16string> texts;
    TProxyPtr table = Open(kTasks);
    TqvFieldsValidationsDescriptor* validations = table->GetFieldsDescriptor()->GetValidations();
    for (int32_t i = 0; validations && i < validations->GetValidationCount(); ++i)
      if (auto* check = dynamic_cast<TqvSqlCheckValidationDescriptor*>(validations->GetValidation(i)))
        texts.push_back(check->GetName() + u": " + check->GetConstraint());
    return texts;
  };
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD CONSTRAINT Positiv CHECK (Fortschritt >= 0)"), u"done");
  EXPECT_GT(TAcceptAllCheck::Made, 0) << "the rows were checked while restructuring";
  const std::vector<std::u16string> added = checks();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].substr(0, 9), u"Positiv: ");
  EXPECT_NE(added[0].find(u"Fortschritt"), std::u16string::npos) << platform::Utf16ToUtf8(added[0]);
  // A condition that needs an outer row is refused before anything changes.
  auto dict = Dictionary({{u"Stufe", qvtInt32}});
  CreateTable(u"Stufen", dict.get());
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD CONSTRAINT Fremd CHECK (Prioritaet IN (SELECT Stufe FROM Stufen WHERE "
                u"Stufe <= Fortschritt))"),
            u"The check condition \" Prioritaet IN (SELECT Stufe FROM Stufen WHERE Stufe <= Fortschritt)\" is invalid");
  EXPECT_EQ(checks(), added);
  // One whose sub-query reads only its own table stands.
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD CONSTRAINT Stufe CHECK (Prioritaet IN (SELECT Stufe FROM Stufen WHERE "
                u"Stufe >= 0))"),
            u"done");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP CONSTRAINT Stufe"), u"done");
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP CONSTRAINT Positiv"), u"done");
  EXPECT_EQ(checks(), std::vector<std::u16string>{});
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben DROP CONSTRAINT IF EXISTS Positiv"), u"done");
  EXPECT_EQ(ReadRows(), fBefore);
}

TEST_F(SqlAlterActionsTest, APrimaryKeyWhoseColumnsCannotBeRequiredIsTakenAwayAgain)
{
  auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Name", qvtNullString, 20}});
  CreateTable(u"Liste", dict.get());
  {
    TProxyPtr table = Open(u"Liste");
    for (int32_t i = 0; i < 3; ++i) {
      table->InitRecord();
      if (i < 2)
        table->FieldByName(u"Nr")->SetValue(Variant(i), false, true);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }
  // The key takes the NULL (duplicates mode 1), the required flag does not.
  EXPECT_NE(Run(u"ALTER TABLE Liste ADD PRIMARY KEY (Nr)"), u"done");
  EXPECT_EQ(Indices(u"Liste"), std::vector<std::u16string>{u"Sequential Access Index"});
  EXPECT_EQ(Open(u"Liste")->GetDefaultIndexName(), u"Sequential Access Index");
  EXPECT_EQ(ReadRows(u"Liste").size(), 1u) << "rows keyed by their (absent) ID column";
}

TEST_F(SqlAlterActionsTest, AMissingOrBusyTableIsNamedWithItsPosition)
{
  EXPECT_EQ(Run(u"ALTER TABLE Nirgends ADD COLUMN A INT"), u"Error in statement: Unable to open table \"Nirgends\"  at line 1, pos 13");
  TProxyPtr held = Open(kTasks);
  EXPECT_EQ(Run(u"ALTER TABLE Aufgaben ADD COLUMN A INT"), u"Error in statement: Unable to open table \"Aufgaben\"  at line 1, pos 13");
  held.reset();
  EXPECT_EQ(ReadRows(), fBefore);
}

TEST_F(SqlAlterActionsTest, NoTableStatementRunsInsideAnAtomicBlock)
{
  TqvSqlOwned<TqvSqlStatementBlock> block(platform::Create<TqvSqlStatementBlock>(nullptr));
  block->SetAtomic(true);
  auto* alter = platform::Create<TqvSqlALTERTABLE>(block.get());
  block->AddStatement(alter);
  alter->SetTableName(TqvSqlName::FromText(u"Aufgaben"));
  alter->SetAction(TqvSqlALTERTABLE::aaTableDescription);
  auto* index = platform::Create<TqvSqlCREATEINDEX>(block.get());
  block->AddStatement(index);
  index->SetTableName(TqvSqlName::FromText(u"Aufgaben"));
  auto* dropIndex = platform::Create<TqvSqlDROPINDEX>(block.get());
  block->AddStatement(dropIndex);
  dropIndex->SetTableName(TqvSqlName::FromText(u"Aufgaben"));
  dropIndex->SetIndexName(TqvSqlName::FromText(u"ByPrio"));
  auto* drop = platform::Create<TqvSqlDROPTABLE>(block.get());
  block->AddStatement(drop);
  drop->SetTableName(TqvSqlName::FromText(u"Aufgaben"));
  block->SetDatabase(&Proxy());
  TqvSqlContext context(nullptr, 45000.0);
  for (int32_t i = 0; i < block->GetStatementCount(); ++i) {
    TqvSqlExecResult result;
    EXPECT_EQ(Failure([&] { block->GetStatement(i)->Execute(context, result); }),
              u"DDL statements not allowed in ATOMIC blocks");
  }
  EXPECT_EQ(Indices(kTasks), (std::vector<std::u16string>{u"Sequential Access Index", u"ByID", u"ByPrio"}));
}

// Every form through the node stream and back, and the text forms.
TEST_F(SqlAlterActionsTest, StreamAndText)
{
  struct Case {
    std::u16string Sql;
    std::u16string Text;
  };
  const Case cases[] = {
      {u"ALTER TABLE db.t ADD COLUMN k INT DEFAULT 0 NOT NULL", u"ALTER TABLE db.t ADD k INT DEFAULT  0 NOT NULL"},
      {u"ALTER TABLE t ALTER COLUMN c SET DEFAULT 0", u"ALTER TABLE t ALTER  c SET DEFAULT  0"},
      {u"ALTER TABLE t ALTER COLUMN c DROP DEFAULT", u"ALTER TABLE t ALTER  c DROP DEFAULT"},
      {u"ALTER TABLE t ALTER c CAST AS VARCHAR(20) LOCALE 1031 IGNORE WIDTH RESTRICT",
       u"ALTER TABLE t ALTER  c SET DEFAULT NULL"},
      {u"ALTER TABLE t ALTER c CAST NUMERIC(10, 2) IGNORE", u"ALTER TABLE t ALTER  c SET DEFAULT NULL"},
      {u"ALTER TABLE t ALTER c RENAME TO d IGNORE", u"ALTER TABLE t ALTER  c SET DEFAULT NULL"},
      {u"ALTER TABLE t DROP COLUMN IF EXISTS c RESTRICT", u"ALTER TABLE t DROP  c"},
      {u"ALTER TABLE t ADD CONSTRAINT k UNIQUE (a, b)", u"ALTER TABLE tADD CONSTRAINT"},
      {u"ALTER TABLE t DROP CONSTRAINT IF EXISTS k", u"ALTER TABLE tDROP CONSTRAINT"},
      {u"ALTER TABLE t ALTER c SET DESCRIPTION 'Text'", u"ALTER TABLE t"},
      {u"ALTER TABLE t SET DESCRIPTION 'Text'", u"ALTER TABLE t"},
      {u"ALTER TABLE t RENAME u RESTRICT", u"ALTER TABLE t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Sql));
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    ASSERT_TRUE(GetSqlFrontEnd()->ParseBatch(c.Sql, tokens, batch, failure));
    TqvSqlRootNode* statement = batch->GetStatement(0);
    ASSERT_TRUE(statement->Is<TqvSqlALTERTABLE>());
    EXPECT_EQ(statement->ToString(), c.Text);
    platform::TMemoryStream stream;
    {
      TqvSqlPSMWriter writer(stream);
      writer.WriteNode(*statement);
    }
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    TqvSqlNodePtr copy = reader.ReadNode(nullptr);
    EXPECT_TRUE(statement->IsEqual(*copy));
    EXPECT_TRUE(copy->IsEqual(*statement));
    TqvSqlNodePtr clone = statement->Clone(nullptr);
    EXPECT_TRUE(clone->IsEqual(*statement));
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
  // Fields the forms above set, read back from the stream.
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
  TqvSqlParseFailure failure;
  // The tokens point into the text: it lives as long as they do.
  const std::u16string text =
      u"ALTER TABLE t ALTER c CAST AS VARCHAR(20) LOCALE 1031 IGNORE WIDTH RESTRICT; ALTER TABLE t DROP COLUMN IF "
      u"EXISTS c";
  ASSERT_TRUE(GetSqlFrontEnd()->ParseBatch(text, tokens, batch, failure));
  platform::TMemoryStream stream;
  {
    TqvSqlPSMWriter writer(stream);
    writer.WriteNode(*batch->GetStatement(0));
    writer.WriteNode(*batch->GetStatement(1));
  }
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  TqvSqlOwned<TqvSqlALTERTABLE> cast = reader.ReadNodeAs<TqvSqlALTERTABLE>(nullptr);
  EXPECT_TRUE(cast->GetCast());
  EXPECT_EQ(cast->GetNewType(), qvtNullString);
  EXPECT_EQ(cast->GetNewSize(), 20);
  EXPECT_EQ(cast->GetNewDecimals(), 0);
  EXPECT_EQ(cast->GetLocaleId(), 1031);
  ASSERT_NE(cast->GetCompareFlags(), nullptr);
  EXPECT_TRUE(cast->GetCompareFlags()->fIgnoreWidth);
  EXPECT_EQ(cast->GetOption(), TqvSqlALTERTABLE::aoRestrict);
  TqvSqlOwned<TqvSqlALTERTABLE> drop = reader.ReadNodeAs<TqvSqlALTERTABLE>(nullptr);
  EXPECT_EQ(drop->GetAction(), TqvSqlALTERTABLE::aaDropColumn);
  EXPECT_TRUE(drop->GetIfExists());
  EXPECT_EQ(drop->GetColumnName(), u"c");
}

}  // namespace
}  // namespace qvsqlDataDefAlter_test
}  // namespace quill::test
