// The application's table changes through TqvQuery, as its start-up runs
// them: ADD COLUMN with a default on the task table, and the address
// defaults as one batch of ALTER COLUMN ... SET DEFAULT lines.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"

namespace quill::test {
namespace qvsqlDataDefQuery_test {
namespace {

using platform::Variant;

// The helpers read tables back through cursors of fDatabase rather than through SQL, so the checks
// do not rest on the query under test. Each one frees its cursor before it returns, so none of
// them keeps one open when the next ALTER TABLE runs.
class SqlDataDefQueryTest : public SqlQueryTest {
 protected:
  // "done", or the code and message TqvQuery raised.
  std::u16string Exec(const std::u16string& aText) { return SqlQueryTest::Exec(aText, true); }

  // The values of every row, field by field, in storage order.
  std::vector<std::vector<std::u16string>> Rows(std::u16string_view aTable)
  {
    std::vector<std::vector<std::u16string>> rows;
    TqvAbstractCursor* cursor = nullptr;
    // EXPECT lets the function go on after a failure, and GoogleTest's ASSERT macros cannot be
    // used where a value is returned; hence the separate null test below.
    EXPECT_EQ(fDatabase->CursorOpen(cursor, aTable, u"", 0, 1, 0, false), 0);
    if (!cursor)
      return rows;
    const int32_t fields = cursor->GetDictionary()->GetFieldsDescriptor()->GetFieldCount();
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    // Any non-zero code ends the walk, a read error as well as the end of the table; callers
    // notice lost rows by comparing counts or whole contents.
    while (cursor->RecordGetNext(0, buffer.data()) == 0) {
      std::vector<std::u16string> row;
      for (int32_t f = 0; f < fields; ++f) {
        Variant value;
        cursor->GetFieldValue(buffer.data(), f, value);
        // NULL gets a text of its own, so a column without a value differs from one holding 0 or
        // an empty text.
        row.push_back(value.IsNull() ? std::u16string(u"<null>") : value.AsString());
      }
      rows.push_back(row);
    }
    cursor->Free();
    return rows;
  }
  std::vector<std::u16string> FieldNames(std::u16string_view aTable)
  {
    std::vector<std::u16string> names;
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, aTable, u"", 0, 1, 0, false), 0);
    if (!cursor)
      return names;
    // A cursor opened anew for each call shows the columns as they stand after the latest ALTER,
    // in dictionary order.
    TqvFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
    for (int32_t f = 0; f < fields->GetFieldCount(); ++f)
      names.push_back(fields->GetField(f)->GetName());
    cursor->Free();
    return names;
  }

  // The keys of an index in its order: the first field of every record.
  std::vector<std::u16string> KeysInOrder(std::u16string_view aTable, std::u16string_view aIndex)
  {
    std::vector<std::u16string> keys;
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, aTable, u"", 0, 1, 0, false), 0);
    if (!cursor)
      return keys;
    // The index has to be active before SetToBegin, so that the walk starts at its first key and
    // follows it instead of the storage order.
    EXPECT_EQ(cursor->SwitchToIndex(aIndex, -1, false), 0);
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(0, buffer.data()) == 0) {
      Variant value;
      cursor->GetFieldValue(buffer.data(), 0, value);
      keys.push_back(value.AsString());
    }
    cursor->Free();
    return keys;
  }
};

TEST_F(SqlDataDefQueryTest, TheTaskTableGetsItsCustomerColumn)
{
  CreateTable(u"tasklore", {{u"ID", qvtNullString, 38},  {u"Betreff", qvtNullString, 80}, {u"Prioritaet", qvtInt32},
                            {u"Fortschritt", qvtInt32},   {u"Erledigt", qvtBoolean},      {u"Faellig", qvtDateTime},
                            {u"Beginn", qvtDateTime},     {u"Kategorie", qvtNullString, 40}, {u"Projekt", qvtInt32},
                            {u"Status", qvtInt16},        {u"Aufwand", qvtDouble},        {u"Erinnerung", qvtBoolean},
                            {u"Gruppe", qvtNullString, 20}, {u"Erstellt", qvtDateTime},   {u"Notiz", qvtBlobMemo}});
  ASSERT_EQ(Exec(u"CREATE UNIQUE INDEX ByID ON tasklore (ID)"), u"done");
  // ByPrio is not unique: i % 5 puts 400 of the 2000 rows under each priority, so its order also
  // depends on how equal keys are kept.
  ASSERT_EQ(Exec(u"CREATE INDEX ByPrio ON tasklore (Prioritaet)"), u"done");
  fQuery->SetSQL(u"INSERT INTO tasklore (ID, Betreff, Prioritaet, Projekt, Aufwand, Notiz) VALUES (:i, :b, :p, :j, :a, "
                 u":n)");
  fQuery->Prepare();
  constexpr int32_t kRows = 2000;
  for (int32_t i = 0; i < kRows; ++i) {
    // Starting at 100000 gives each ID six digits, T-100000 to T-101999, unique as ByID demands
    // and all of one length.
    fQuery->Params().ParamByName(u"i")->SetAsString(u"T-" + platform::IntToStr(100000 + i));
    fQuery->Params().ParamByName(u"b")->SetAsString(u"Aufgabe " + platform::IntToStr(i));
    fQuery->Params().ParamByName(u"p")->SetAsInteger(i % 5);
    fQuery->Params().ParamByName(u"j")->SetAsInteger(i % 10);
    fQuery->Params().ParamByName(u"a")->SetAsFloat(i * 0.25);
    fQuery->Params().ParamByName(u"n")->SetAsString(i % 7 == 0 ? u"Notiz " + platform::IntToStr(i) : u"");
    fQuery->ExecSQL();
  }
  const auto before = Rows(u"tasklore");
  ASSERT_EQ(before.size(), size_t(kRows));
  const std::vector<std::u16string> byPrio = KeysInOrder(u"tasklore", u"ByPrio");
  ASSERT_EQ(byPrio.size(), size_t(kRows));

  EXPECT_EQ(Exec(u"alter table \"tasklore\" add column Kunden Int default 0"), u"done");
  std::vector<std::u16string> names = FieldNames(u"tasklore");
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.back(), u"Kunden");
  auto expected = before;
  // ADD COLUMN with a default fills the rows already stored: each old row is expected unchanged
  // with 0 at its end, not NULL.
  for (auto& row : expected)
    row.push_back(u"0");
  const auto after = Rows(u"tasklore");
  EXPECT_EQ(after, expected);
  // The full key sequence is compared, so the 400 rows of one priority must also keep their order
  // among themselves.
  EXPECT_EQ(KeysInOrder(u"tasklore", u"ByPrio"), byPrio);
  EXPECT_EQ(KeysInOrder(u"tasklore", u"ByID").size(), size_t(kRows));

  const std::u16string again = Exec(u"alter table \"tasklore\" add column Kunden Int default 0");
  // Exec answers code and message parted by a colon, and only the code is compared. Had the
  // statement succeeded, find would give npos and the whole text "done" would fail the comparison.
  EXPECT_EQ(again.substr(0, again.find(u':')), platform::IntToStr(qvErrNameNotUnique)) << platform::Utf16ToUtf8(again);
  EXPECT_EQ(FieldNames(u"tasklore").size(), 16u);
  EXPECT_EQ(Rows(u"tasklore"), after);
}

// A WideString column cast into UTF-8 text fails on any loss: a value whose
// bytes exceed the new column answers 10002 and the table keeps it whole;
// into a column that holds its bytes the value reads back as written.
TEST_F(SqlDataDefQueryTest, ACastIntoUtf8TextRefusesAnyLossAndKeepsTheValueWhole)
{
  CreateTable(u"w", {{u"s", qvtWideString, 10}});
  // Ten characters of three bytes each in UTF-8.
  const std::u16string text = u"\u65e5\u672c\u8a9e\u306e\u6587\u5b57\u5217\u3067\u3059\u3002";
  fQuery->SetSQL(u"INSERT INTO w (s) VALUES (:s)");
  fQuery->Params().ParamByName(u"s")->SetAsWideString(text);
  fQuery->ExecSQL();
  const std::vector<std::vector<std::u16string>> stored{{text}};
  // The text needs 10 * 3 = 30 bytes. 21 bytes would hold exactly seven characters, 29 would cut
  // the tenth after two of its bytes; so both a cut between characters and one inside a character
  // must be refused.
  for (const char16_t* units : {u"21", u"29"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(units));
    const std::u16string refused =
        Exec(u"ALTER TABLE w ALTER COLUMN s CAST AS VARCHAR(" + std::u16string(units) + u") CODEPAGE 65001 IGNORE");
    EXPECT_EQ(refused.substr(0, refused.find(u':')), platform::IntToStr(qvErrInvalidFieldXForm))
        << platform::Utf16ToUtf8(refused);
    EXPECT_EQ(Rows(u"w"), stored);
  }
  // Exactly 30 bytes: the smallest length that loses nothing.
  ASSERT_EQ(Exec(u"ALTER TABLE w ALTER COLUMN s CAST AS VARCHAR(30) CODEPAGE 65001 IGNORE"), u"done");
  EXPECT_EQ(Rows(u"w"), stored);
}

TEST_F(SqlDataDefQueryTest, TheAddressDefaultsAreOneBatch)
{
  const std::vector<std::u16string> columns = {u"Anrede", u"Land", u"Kundentyp", u"Rabatt",
                                               u"Zahlziel", u"Mahnstufe", u"Bonus"};
  std::vector<TColumn> definition = {{u"Name", qvtNullString, 40}};
  for (const std::u16string& column : columns)
    definition.push_back({column, qvtInt32});
  CreateTable(u"Adressen", definition);
  // Stored before any default exists, with only Name and Rabatt given, to show what SET DEFAULT
  // does to older rows.
  ASSERT_EQ(Exec(u"INSERT INTO Adressen (Name, Rabatt) VALUES ('Alt', 3)"), u"done");

  std::u16string batch;
  for (const std::u16string& column : columns)
    batch += u"Alter table Adressen Alter column " + column + u" set default 0;\r\n";
  EXPECT_EQ(Exec(batch), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO Adressen (Name) VALUES ('Neu')"), u"done");
  // SET DEFAULT works only on later inserts: Alt keeps NULL in six columns and its 3, while Neu
  // gets 0 in all seven.
  EXPECT_EQ(Rows(u"Adressen"), (std::vector<std::vector<std::u16string>>{
                                   {u"Alt", u"<null>", u"<null>", u"<null>", u"3", u"<null>", u"<null>", u"<null>"},
                                   {u"Neu", u"0", u"0", u"0", u"0", u"0", u"0", u"0"}}));

  // A misspelt column stops the batch there, with an error.
  CreateTable(u"Adressen2", definition);
  batch.clear();
  // Index 3 is Rabatt, so the fourth of the seven lines names a column that does not exist.
  for (size_t i = 0; i < columns.size(); ++i)
    batch += u"Alter table Adressen2 Alter column " + (i == 3 ? u"Rabat" : columns[i]) + u" set default 0;\r\n";
  const std::u16string stopped = Exec(batch);
  EXPECT_NE(stopped.find(u"Column Rabat not found in table"), std::u16string::npos) << platform::Utf16ToUtf8(stopped);
  ASSERT_EQ(Exec(u"INSERT INTO Adressen2 (Name) VALUES ('Neu')"), u"done");
  // Lines before the error stay in force and later ones have no effect: Anrede, Land and Kundentyp
  // default to 0, Rabatt and the three after it stay NULL.
  EXPECT_EQ(Rows(u"Adressen2"), (std::vector<std::vector<std::u16string>>{
                                    {u"Neu", u"0", u"0", u"0", u"<null>", u"<null>", u"<null>", u"<null>"}}));
}

}  // namespace
}  // namespace qvsqlDataDefQuery_test
}  // namespace quill::test
