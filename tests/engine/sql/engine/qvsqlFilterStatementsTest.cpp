// SQL record filters and CHECK constraints on the real engine: the
// statements made directly over a record layout, the filter of a server
// cursor and of a TqvTable, and CHECK constraints of tables that INSERT,
// UPDATE and ALTER TABLE meet.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/engine/qvsqlFilterStatements.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/sql/expressions/qvsdFilterEngineSQL.h"
#include "platform/DbFields.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"

namespace quill::test {
namespace qvsqlFilterStatements_test {
namespace {

using platform::Variant;

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(std::u16string(aText));
}

// The message of what aAction raised ("" when nothing was raised).
template <class F>
std::u16string Raised(F&& aAction)
{
  try {
    aAction();
  } catch (const EqvBaseException& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return platform::Utf8ToUtf16(e.what());
  }
  return u"";
}

class SqlFilterStatementsTest : public SqlEngineTest {
 protected:
  void SetUp() override
  {
    SqlEngineTest::SetUp();
    fDict.reset(qvNewItem<TqvServerDataDict>());
    fFields = fDict->GetFieldsDescriptor();
    fFields->AddField(u"a", u"", qvtInt32, 0, 0, false);
    fFields->AddField(u"s", u"", qvtNullString, 20, 0, false);
    fFields->RecalcOffsets();
  }

  // A record of the layout a, s.
  std::vector<uint8_t> Record(std::optional<int32_t> aA, std::u16string_view aS = u"")
  {
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()), 0);
    fFields->InitRecord(record.data());
    if (aA)
      fFields->SetRecordFieldValue(record.data(), 0, Variant(*aA));
    if (!aS.empty())
      fFields->SetRecordFieldValue(record.data(), 1, Variant(std::u16string(aS)));
    return record;
  }

  // "done", or the code of the failing step (with the prepare's error text).
  std::u16string Exec(const std::u16string& aText)
  {
    TqvSqlStatement* statement = NewStatement();
    if (!statement)
      return u"no statement";
    platform::TMemoryStream errors;
    TqvErrorCode code = statement->Prepare(0, aText, &errors);
    std::u16string text = u"done";
    if (code != 0) {
      text = platform::IntToStr(code) + u" " + ErrorTextOf(errors);
    } else {
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      code = statement->Exec(cursor, 0, &result);
      if (code != 0)
        text = platform::IntToStr(code);
    }
    statement->Free();
    return text;
  }

  // The first column of every row of aTable read through a cursor with the
  // SQL filter aCondition.
  std::vector<std::u16string> Filtered(std::u16string_view aTable, std::u16string_view aCondition)
  {
    std::vector<std::u16string> values;
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, aTable, u"", 0, 1, 0, false), 0);
    if (!cursor)
      return values;
    TqvSqlFilterDescriptor descriptor(aCondition);
    TqvBaseFilterEngine* handle = nullptr;
    EXPECT_EQ(cursor->AddFilter(&descriptor, handle), 0);
    EXPECT_EQ(cursor->ActivateFilter(handle), 0);
    std::vector<uint8_t> buffer(size_t(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(0, buffer.data()) == 0) {
      Variant value;
      cursor->GetFieldValue(buffer.data(), 0, value);
      values.push_back(value.IsNull() ? u"<null>" : value.AsString());
    }
    cursor->Free();
    return values;
  }

  // Sets field aField of the record whose first field is aKey through a
  // cursor of aTable: the modify's code.
  TqvErrorCode Modify(std::u16string_view aTable, int32_t aKey, int32_t aField, const Variant& aValue)
  {
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, aTable, u"", 2, 1, 0, false), 0);
    if (!cursor)
      return -1;
    TqvFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> buffer(size_t(fields->GetRecordLength()));
    TqvErrorCode code = 8708;
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(0, buffer.data()) == 0) {
      Variant key;
      cursor->GetFieldValue(buffer.data(), 0, key);
      if (key.IsNull() || key.AsInteger() != aKey)
        continue;
      fields->SetRecordFieldValue(buffer.data(), aField, aValue);
      code = cursor->RecordModify(buffer.data(), true);
      break;
    }
    cursor->Free();
    return code;
  }

  TqvItemPtr<TqvServerDataDict> fDict;
  TqvFieldsDescriptor* fFields = nullptr;
};

// One condition as a filter and as a CHECK: a filter passes only true, a
// check fails only false.
TEST_F(SqlFilterStatementsTest, AFilterPassesOnlyTrueACheckFailsOnlyFalse)
{
  struct TCase {
    const char16_t* Condition;
    std::optional<int32_t> A;
    const char16_t* S;
    bool FilterPasses;
    bool CheckPasses;
  };
  const TCase cases[] = {
      {u"a > 5", 6, u"", true, true},
      {u"a > 5", 5, u"", false, false},
      {u"a > 5", std::nullopt, u"", false, true},
      {u"a = 5 AND s = 'x'", 5, u"", false, true},  // unknown AND true
      {u"a = 5 AND s = 'x'", 4, u"", false, false},  // unknown AND false
      {u"a = 5 OR s = 'x'", 5, u"", true, true},     // unknown OR true
      {u"s LIKE 'Ab%'", 0, u"Abend", true, true},
      {u"NOT (a BETWEEN 1 AND 3)", 2, u"", false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Condition) + " a=" + (c.A ? std::to_string(*c.A) : "NULL"));
    const std::vector<uint8_t> record = Record(c.A, c.S);
    std::unique_ptr<TqvSqlFilterStatement, platform::TFreeObject> filter(
        platform::Create<TqvSqlFilterStatement>(static_cast<IqvFieldsSource*>(fFields), c.Condition));
    EXPECT_EQ(filter->EvaluateRecord(record.data()), c.FilterPasses);
    std::unique_ptr<TqvSqlCheckStatement, platform::TFreeObject> check(
        platform::Create<TqvSqlCheckStatement>(fFields, c.Condition, nullptr, nullptr));
    EXPECT_EQ(check->Check(nullptr, nullptr, record.data(), nullptr), c.CheckPasses);
  }
}

// One statement run over many records answers each as a statement made for
// that record alone does, also where the condition reads a field more than
// once (its value is then kept for the rest of the record) and where a
// record raises half-way.
TEST_F(SqlFilterStatementsTest, AStatementKeepsNoValueFromOneRecordToTheNext)
{
  struct TRow {
    std::optional<int32_t> A;
    const char16_t* S;
  };
  const TRow rows[] = {{1, u"x"},  {3, u"yes"}, {std::nullopt, u"x"}, {5, u""},  {4, u"y"},
                       {3, u""},   {9, u"x"},   {2, u"yz"},           {3, u"y"}, {std::nullopt, u""}};
  struct TCase {
    const char16_t* Condition;
    const char* Passing;  // one character per row
  };
  const TCase cases[] = {
      {u"a BETWEEN 2 AND 4", "0100110110"},
      {u"a NOT BETWEEN 2 AND 4", "1001001000"},
      {u"a = 3 OR a = 5 OR a IS NULL", "0111010011"},
      {u"a > 1 AND a * 2 < 9", "0100110110"},
      {u"s = 'x' OR s LIKE 'y%'", "1110101110"},
      {u"a BETWEEN 2 AND 4 AND 10 / (a - 3) > 0", "0000100000"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Condition));
    std::unique_ptr<TqvSqlFilterStatement, platform::TFreeObject> filter(
        platform::Create<TqvSqlFilterStatement>(static_cast<IqvFieldsSource*>(fFields), c.Condition));
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const std::vector<uint8_t> record = Record(rows[i].A, rows[i].S);
        std::unique_ptr<TqvSqlFilterStatement, platform::TFreeObject> fresh(
            platform::Create<TqvSqlFilterStatement>(static_cast<IqvFieldsSource*>(fFields), c.Condition));
        const bool expected = c.Passing[i] == '1';
        EXPECT_EQ(fresh->EvaluateRecord(record.data()), expected);
        EXPECT_EQ(filter->EvaluateRecord(record.data()), expected);
      }
  }
}

TEST_F(SqlFilterStatementsTest, TextsThatAreNoSingleConditionAreRefusedWithTheirPositions)
{
  auto filter = [&](std::u16string_view aText) {
    return Raised([&] {
      platform::Create<TqvSqlFilterStatement>(static_cast<IqvFieldsSource*>(fFields), aText)->Free();
    });
  };
  auto check = [&](std::u16string_view aText) {
    return Raised([&] { platform::Create<TqvSqlCheckStatement>(fFields, aText, nullptr, nullptr)->Free(); });
  };
  // A second statement after the condition.
  EXPECT_EQ(filter(u"a > 5; SELECT * FROM y"),
            u"The statement \"a > 5; SELECT * FROM y\" cannot be used as a stand-alone SQL filter statement");
  // Positions on the condition's first line count the 22 characters of
  // "SELECT * FROM x WHERE "; later lines are the condition's own.
  struct TCase {
    const char16_t* Condition;
    const char16_t* Prefix;
  };
  const TCase cases[] = {
      {u"a > > 5", u"Syntax error at line 1 pos 27: "},
      {u"a >\n> 5", u"Syntax error at line 2 pos 1: "},
      {u"a > 5 AND", u"Syntax error at line 1 pos 32: "},
      {u"a ] 5", u"Invalid token: error at line 1 pos 25"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Condition));
    for (const std::u16string& message : {filter(c.Condition), check(c.Condition)}) {
      const std::u16string prefix = c.Prefix;
      EXPECT_EQ(message.substr(0, prefix.size()), prefix) << Utf8(message);
    }
  }
}

TEST_F(SqlFilterStatementsTest, InsertingAndUpdatingTellWhetherAnOldRecordIsThere)
{
  const std::vector<uint8_t> oldRecord = Record(1);
  const std::vector<uint8_t> newRecord = Record(2);
  struct TCase {
    const char16_t* Condition;
    bool WithOld;
    bool Passes;
  };
  const TCase cases[] = {
      {u"INSERTING", false, true},  {u"INSERTING", true, false},
      {u"UPDATING", false, false},  {u"UPDATING", true, true},
      {u"NOT DELETING", true, true}, {u"UPDATING AND OLD$a < a", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Condition) + (c.WithOld ? " with old" : " without old"));
    std::unique_ptr<TqvSqlCheckStatement, platform::TFreeObject> check(
        platform::Create<TqvSqlCheckStatement>(fFields, c.Condition, nullptr, nullptr));
    EXPECT_EQ(check->Check(nullptr, c.WithOld ? oldRecord.data() : nullptr, newRecord.data(), nullptr), c.Passes);
  }
}

TEST_F(SqlFilterStatementsTest, TheEngineInstallsItsStatements)
{
  EXPECT_EQ(SqlFilterStatementClass, &TqvSqlFilterStatement::ClassInfo);
  EXPECT_EQ(SqlCheckStatementClass, &TqvSqlCheckStatement::ClassInfo);
}

// The filter of a server cursor over a real table, and a TqvTable with an
// SQL filter.
TEST_F(SqlFilterStatementsTest, FilteredCursorsAndTablesShowOnlyMatchingRows)
{
  CreateTable(u"t", {{u"a", qvtInt32}, {u"s", qvtNullString, 20}});
  for (const char16_t* row : {u"(3, 'drei')", u"(5, 'f\u00FCnf')", u"(6, 'sechs')", u"(NULL, 'leer')",
                              u"(10, 'zehn')"})
    ASSERT_EQ(Exec(u"INSERT INTO t VALUES " + std::u16string(row)), u"done");
  EXPECT_EQ(Filtered(u"t", u"a > 5"), (std::vector<std::u16string>{u"6", u"10"}));
  EXPECT_EQ(Filtered(u"t", u"s = 'f\u00FCnf' OR a IS NULL"), (std::vector<std::u16string>{u"5", u"<null>"}));

  std::unique_ptr<TqvSession, platform::TFreeObject> session(platform::Create<TqvSession>(nullptr));
  session->SetName(u"Session1");
  session->SetServerEngine(fEngine.get());
  std::unique_ptr<TqvDatabase, platform::TFreeObject> database(platform::Create<TqvDatabase>(nullptr));
  database->SetName(u"Database1");
  database->SetSession(session.get());
  database->SetAliasPath(FolderPath());
  std::unique_ptr<TqvTable, platform::TFreeObject> table(platform::Create<TqvTable>(nullptr));
  table->SetDatabase(database.get());
  table->SetTableName(u"t");
  table->SetFilterType(TqvFilterType::ftSqlWhere);
  table->SetFilterText(u"a >= 5 AND s <> 'sechs'");
  table->SetFiltered(true);
  table->Open();
  std::vector<std::u16string> seen;
  for (table->First(); !table->Eof(); table->Next())
    seen.push_back(table->FieldByName(u"s")->GetAsString());
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"f\u00FCnf", u"zehn"}));
  // Changed while open, the filter applies at once.
  table->SetFilterText(u"a < 5");
  seen.clear();
  for (table->First(); !table->Eof(); table->Next())
    seen.push_back(table->FieldByName(u"s")->GetAsString());
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"drei"}));
  table->Close();
}

// CHECK constraints of a table: the comparison rejects the equal value and
// passes NULL; a memo is read through its field's code page (an empty memo
// is NULL); ALTER TABLE ADD CHECK checks the rows already there.
TEST_F(SqlFilterStatementsTest, ChecksOfTablesAreEvaluatedOnInsertUpdateAndAlter)
{
  CreateTable(u"t", {{u"a", qvtInt32}, {u"b", qvtInt32}});
  ASSERT_EQ(Exec(u"INSERT INTO t VALUES (7, 1), (8, 2)"), u"done");
  // Rows that pass: the constraint is added.
  EXPECT_EQ(Exec(u"ALTER TABLE t ADD CONSTRAINT Groesser CHECK (a > 5)"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO t VALUES (6, 3)"), u"done");
  EXPECT_NE(Exec(u"INSERT INTO t VALUES (5, 4)"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO t VALUES (NULL, 5)"), u"done");
  EXPECT_EQ(Modify(u"t", 7, 0, Variant(int32_t{2})), qvErrExprValErr);
  EXPECT_EQ(Modify(u"t", 7, 0, Variant(int32_t{9})), 0);
  EXPECT_EQ(RecordCount(u"t"), 4);
  // A row that fails: the constraint is refused and the table keeps its
  // rows and constraints.
  EXPECT_NE(Exec(u"ALTER TABLE t ADD CONSTRAINT Klein CHECK (b < 3)"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO t VALUES (20, 30)"), u"done");
  EXPECT_EQ(RecordCount(u"t"), 5);

  // A memo stored in code page 1251.
  {
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    dict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    TqvFieldDescriptor* memo = dict->GetFieldsDescriptor()->AddField(u"m", u"", qvtBlobMemo, 0, 0, false);
    memo->AddLocaleDescriptor()->SetStorageCodePageOverride(1251);
    dict->AddBlobDescriptor();
    ASSERT_EQ(fDatabase->TableCreate(false, u"memos", u"", dict.get(), 0, false), 0);
  }
  EXPECT_EQ(Exec(u"ALTER TABLE memos ADD CONSTRAINT Haus CHECK (m IS NULL OR m = '\u0434\u043E\u043C')"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO memos VALUES (1, '\u0434\u043E\u043C')"), u"done");
  EXPECT_NE(Exec(u"INSERT INTO memos VALUES (2, '\u0434\u0443\u043C')"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO memos VALUES (3, '')"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO memos VALUES (4, NULL)"), u"done");
  EXPECT_EQ(RecordCount(u"memos"), 3);
  // Straight over a cursor of the table: the stored memo is read through
  // the code page, an empty memo is NULL, and without a cursor the memo is
  // unknown to the CHECK (which then fails).
  {
    TqvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(fDatabase->CursorOpen(cursor, u"memos", u"", 2, 1, 0, false), 0);
    TqvFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> stored(size_t(fields->GetRecordLength()));
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetNext(0, stored.data()), 0);
    std::vector<uint8_t> empty = stored;
    TqvBlobNr blobNr = 0;
    ASSERT_EQ(cursor->BlobCreate(1, blobNr), 0);
    uint8_t bytes[8] = {};
    for (int i = 0; i < 8; ++i)
      bytes[i] = uint8_t(blobNr >> (8 * i));
    fields->SetRecordFieldData(1, empty.data(), bytes);
    auto* rules = dynamic_cast<IqvRuleCursor*>(cursor);
    ASSERT_NE(rules, nullptr);
    auto passes = [&](std::u16string_view aCondition, IqvRuleCursor* aCursor, const std::vector<uint8_t>& aRecord) {
      std::unique_ptr<TqvSqlCheckStatement, platform::TFreeObject> check(
          platform::Create<TqvSqlCheckStatement>(fields, aCondition, aCursor, nullptr));
      EXPECT_EQ(check->HasCursor(), aCursor != nullptr);
      return check->Check(nullptr, nullptr, aRecord.data(), nullptr);
    };
    EXPECT_TRUE(passes(u"m = '\u0434\u043E\u043C'", rules, stored));
    EXPECT_FALSE(passes(u"m = '\u00E4\u00EE\u00EC'", rules, stored));
    EXPECT_FALSE(passes(u"m IS NOT NULL", rules, empty));
    EXPECT_TRUE(passes(u"m IS NOT NULL", rules, stored));
    EXPECT_FALSE(passes(u"m IS NOT NULL OR Nr = 1", nullptr, stored));
    cursor->Free();
  }

  // INSERTING and UPDATING in a table's CHECK.
  CreateTable(u"aktionen", {{u"a", qvtInt32}});
  EXPECT_EQ(Exec(u"ALTER TABLE aktionen ADD CONSTRAINT NurNeu CHECK (INSERTING OR a > 100)"), u"done");
  EXPECT_EQ(Exec(u"INSERT INTO aktionen VALUES (1)"), u"done");
  EXPECT_EQ(Modify(u"aktionen", 1, 0, Variant(int32_t{2})), qvErrExprValErr);
  EXPECT_EQ(Modify(u"aktionen", 1, 0, Variant(int32_t{200})), 0);
}

}  // namespace
}  // namespace qvsqlFilterStatements_test
}  // namespace quill::test
