// UPDATE and DELETE written as SQL text, run through TqvQuery on the real
// engine: the row builder finds their rows. Every case starts from the same
// table and compares the rows left behind and the rows affected with a
// model that applies the statement to the same data in memory.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"

namespace quill::test {
namespace qvsqlRowBuilderStatement_test {
namespace {

using platform::Variant;

// One row of the table t (k, v, s); nullopt / empty optional is NULL.
struct TRow {
  std::optional<int32_t> K;
  std::optional<int32_t> V;
  std::optional<std::u16string> S;
  bool operator==(const TRow&) const = default;
};

std::u16string Text(const std::optional<int32_t>& aValue)
{
  return aValue ? platform::IntToStr(*aValue) : std::u16string(u"<null>");
}

std::u16string SqlValue(const std::optional<int32_t>& aValue)
{
  return aValue ? platform::IntToStr(*aValue) : std::u16string(u"NULL");
}

// aText with each apostrophe doubled (the inside of a string literal).
std::u16string Quoted(const std::u16string& aText)
{
  std::u16string quoted;
  for (char16_t c : aText) {
    quoted += c;
    if (c == u'\'')
      quoted += c;
  }
  return quoted;
}

std::vector<std::u16string> Cells(const TRow& aRow)
{
  return {Text(aRow.K), Text(aRow.V), aRow.S ? *aRow.S : std::u16string(u"<null>")};
}

class RowBuilderStatementTest : public SqlQueryTest {
 protected:
  // "done", or the code and message TqvQuery raised.
  std::u16string Exec(const std::u16string& aText) { return SqlQueryTest::Exec(aText, true); }

  // The table t with an index on k and the rows of Model.
  void MakeTable()
  {
    ASSERT_EQ(Exec(u"CREATE TABLE t (k INTEGER, v INTEGER, s VARCHAR(20))"), u"done");
    ASSERT_EQ(Exec(u"CREATE INDEX byk ON t (k)"), u"done");
    for (const TRow& row : Model) {
      const std::u16string s = row.S ? u"'" + *row.S + u"'" : std::u16string(u"NULL");
      ASSERT_EQ(Exec(u"INSERT INTO t VALUES (" + SqlValue(row.K) + u", " + SqlValue(row.V) + u", " + s + u")"),
                u"done");
    }
  }

  // The rows of aTable in storage order, field by field.
  std::vector<std::vector<std::u16string>> Rows(std::u16string_view aTable)
  {
    std::vector<std::vector<std::u16string>> rows;
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, aTable, u"", 0, 1, 0, false), 0);
    if (!cursor)
      return rows;
    const int32_t fields = cursor->GetDictionary()->GetFieldsDescriptor()->GetFieldCount();
    std::vector<uint8_t> buffer(size_t(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(0, buffer.data()) == 0) {
      std::vector<std::u16string> row;
      for (int32_t f = 0; f < fields; ++f) {
        Variant value;
        cursor->GetFieldValue(buffer.data(), f, value);
        row.push_back(value.IsNull() ? std::u16string(u"<null>") : value.AsString());
      }
      rows.push_back(row);
    }
    cursor->Free();
    return rows;
  }
  std::vector<std::vector<std::u16string>> ModelRows() const
  {
    std::vector<std::vector<std::u16string>> rows;
    for (const TRow& row : Model)
      rows.push_back(Cells(row));
    return rows;
  }

  // k 1..8; v repeats and has NULLs; s has NULLs, an apostrophe-free mix.
  std::vector<TRow> Model = {
      {1, 10, u"anna"}, {2, 20, u"bert"},      {3, 10, std::nullopt}, {4, std::nullopt, u"anton"},
      {5, 30, u"carl"}, {6, 20, u"alma"},      {7, 30, u"dora"},      {8, std::nullopt, std::nullopt},
  };
};

// One statement and what it does to a row of the model: nullopt deletes
// it, a changed row updates it, the same row leaves it.
struct TCase {
  const char16_t* Sql;
  std::function<bool(const TRow&)> Matches;
  std::function<std::optional<TRow>(const TRow&)> Apply;
};

std::optional<TRow> Deleted(const TRow&)
{
  return std::nullopt;
}

TEST_F(RowBuilderStatementTest, UpdateAndDeleteChangeExactlyTheRowsTheirConditionSelects)
{
  const std::vector<TCase> cases = {
      {u"DELETE FROM t WHERE k > 5", [](const TRow& r) { return r.K > 5; }, Deleted},
      // A row satisfying both OR terms (k = 2, v = 20) is deleted once.
      {u"DELETE FROM t WHERE k = 2 OR v = 20 OR s = 'carl'",
       [](const TRow& r) { return r.K == 2 || r.V == 20 || r.S == u"carl"; }, Deleted},
      {u"DELETE FROM t WHERE k BETWEEN 3 AND 6 AND s IS NOT NULL",
       [](const TRow& r) { return r.K >= 3 && r.K <= 6 && r.S; }, Deleted},
      {u"DELETE FROM t WHERE v IS NULL", [](const TRow& r) { return !r.V; }, Deleted},
      {u"DELETE FROM t", [](const TRow&) { return true; }, Deleted},
      {u"DELETE FROM t WHERE k > 100", [](const TRow&) { return false; }, Deleted},
      {u"UPDATE t SET v = v + 100 WHERE s LIKE 'a%' OR k < 2",
       [](const TRow& r) { return (r.S && r.S->starts_with(u"a")) || r.K < 2; },
       [](const TRow& r) {
         TRow changed = r;
         if (changed.V)
           *changed.V += 100;
         return std::optional<TRow>(changed);
       }},
      // SET a = b, b = a swaps: every value comes from the row as read.
      {u"UPDATE t SET k = v, v = k WHERE k <= 3", [](const TRow& r) { return r.K <= 3; },
       [](const TRow& r) { return std::optional<TRow>(TRow{r.V, r.K, r.S}); }},
      {u"UPDATE t SET s = NULL, v = 0 WHERE k IN (2, 4, 8)",
       [](const TRow& r) { return r.K == 2 || r.K == 4 || r.K == 8; },
       [](const TRow& r) { return std::optional<TRow>(TRow{r.K, 0, std::nullopt}); }},
      {u"UPDATE t AS x SET x.s = 'z' WHERE x.k = 7 OR x.k = 7",
       [](const TRow& r) { return r.K == 7; },
       [](const TRow& r) { return std::optional<TRow>(TRow{r.K, r.V, u"z"}); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Sql));
    MakeTable();
    std::vector<TRow> expected;
    int32_t affected = 0;
    for (const TRow& row : Model) {
      if (!c.Matches(row)) {
        expected.push_back(row);
        continue;
      }
      ++affected;
      if (std::optional<TRow> changed = c.Apply(row))
        expected.push_back(*changed);
    }
    ASSERT_EQ(Exec(c.Sql), u"done");
    EXPECT_EQ(fQuery->RowsAffected(), affected);
    std::vector<std::vector<std::u16string>> want;
    for (const TRow& row : expected)
      want.push_back(Cells(row));
    std::vector<std::vector<std::u16string>> got = Rows(u"t");
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    ASSERT_EQ(Exec(u"DROP TABLE t"), u"done");
  }
}

// The statement's time-out reaches the search: with a deadline already as
// good as passed the DELETE stops with the time-out code and leaves every
// row; without one it runs. (The builder's own check every 1024 rows is
// counted in qvsqlRowBuilderTest.cpp.)
TEST_F(RowBuilderStatementTest, AStatementTimeOutStopsTheSearch)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (k INTEGER, v INTEGER, s VARCHAR(20))"), u"done");
  std::u16string insert = u"INSERT INTO t VALUES ";
  for (int32_t k = 0; k < 3000; ++k)
    insert += (k ? u", (" : u"(") + platform::IntToStr(k) + u", " + platform::IntToStr(k % 7) + u", NULL)";
  ASSERT_EQ(Exec(insert), u"done");

  const auto run = [&](uint32_t aTimeout) {
    TqvAbstractStatement* statement = nullptr;
    EXPECT_EQ(fDatabase->StatementAlloc(statement, aTimeout), 0);
    platform::TMemoryStream errors;
    TqvErrorCode code = statement->Prepare(0, u"DELETE FROM t WHERE v = 3", &errors);
    if (code == 0) {
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      code = statement->Exec(cursor, 0, &result);
    }
    statement->Free();
    return code;
  };
  EXPECT_EQ(run(1), qvErrTimeout);
  EXPECT_EQ(RecordCount(u"t"), 3000);
  EXPECT_EQ(run(0), 0);
  EXPECT_EQ(RecordCount(u"t"), 3000 - 3000 / 7 - 1);
}

// The application's renaming of a note group: one UPDATE inside the
// dataset's transaction, names with an apostrophe and umlauts. A rollback
// restores the rows; a commit keeps exactly the old name's rows renamed.
TEST_F(RowBuilderStatementTest, TheNoteGroupRenameChangesTheGroupsRowsInsideTheTransaction)
{
  ASSERT_EQ(Exec(u"CREATE TABLE Notizen (Gruppe VARCHAR(40), Titel VARCHAR(40))"), u"done");
  const std::vector<std::vector<std::u16string>> rows = {
      {u"Müller's Liste", u"eins"}, {u"Arbeit", u"zwei"},   {u"müller's liste", u"drei"},
      {u"Müller's Liste", u"vier"}, {u"Müller", u"fünf"},   {u"Allgemein", u"sechs"},
  };
  for (const auto& row : rows)
    ASSERT_EQ(Exec(u"INSERT INTO Notizen VALUES ('" + Quoted(row[0]) + u"', '" + row[1] + u"')"), u"done");
  const std::u16string rename =
      u"Update notizen set gruppe= 'Bäcker''s Grüße' where Gruppe='Müller''s Liste'";
  const auto sorted = [](std::vector<std::vector<std::u16string>> aRows) {
    std::sort(aRows.begin(), aRows.end());
    return aRows;
  };

  fDatabaseComponent->StartTransaction();
  ASSERT_EQ(Exec(rename), u"done");
  EXPECT_EQ(fQuery->RowsAffected(), 2);
  fDatabaseComponent->Rollback();
  EXPECT_EQ(sorted(Rows(u"Notizen")), sorted(rows));

  fDatabaseComponent->StartTransaction();
  ASSERT_EQ(Exec(rename), u"done");
  fDatabaseComponent->Commit();
  auto renamed = rows;
  renamed[0][0] = renamed[3][0] = u"Bäcker's Grüße";
  EXPECT_EQ(sorted(Rows(u"Notizen")), sorted(renamed));
}

// A row the statement cannot store undoes the statement's earlier rows and
// leaves the caller's transaction open with its own work.
TEST_F(RowBuilderStatementTest, AFailingRowUndoesOnlyTheStatement)
{
  MakeTable();
  ASSERT_EQ(Exec(u"CREATE UNIQUE INDEX byv ON t (s)"), u"done");
  fDatabaseComponent->StartTransaction();
  ASSERT_EQ(Exec(u"UPDATE t SET s = 'neu' WHERE k = 1"), u"done");
  // Two rows get the same text: the second one violates the index.
  EXPECT_NE(Exec(u"UPDATE t SET s = 'doppelt' WHERE k IN (2, 3)"), u"done");
  EXPECT_TRUE(fDatabaseComponent->InTransaction());
  fDatabaseComponent->Commit();
  Model[0].S = u"neu";
  auto want = ModelRows();
  auto got = Rows(u"t");
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// The table "Notes" (Id, Ref, Title) with a full-text index over Title
// whose words (lower case, at most 20 characters) are the keys of its main
// index "Tokens"; Ref is the location index.
TqvItemPtr<TqvServerDataDict> NotesDictionary()
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  TqvMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Id", u"", qvtAutoInc, 0, 0, false);
  fields->AddField(u"Ref", u"", qvtWord32, 0, 0, true);
  fields->AddField(u"Title", u"", qvtWideString, 120, 0, false);
  dict->AddAutoIncDescriptor();
  for (const auto& [name, field] : {std::pair{u"ById", 0}, std::pair{u"ByRef", 1}}) {
    TqvIndexDescriptor* index = indices->AddIndex(name, 0, idUnique, u"");
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
  }
  TqvIndexDescriptor* tokens =
      indices->AddIndex(u"Tokens", 0, idAllowDuplicates, u"", &TqvMainIndexTokenKeyDescriptor::ClassInfo);
  auto* tokenKey = static_cast<TqvMainIndexTokenKeyDescriptor*>(tokens->GetKeyDescriptor());
  tokenKey->SetIncludeLocation(true);
  tokenKey->SetMaxTokenSize(20);
  auto* fulltext = static_cast<TqvFulltextDescriptor*>(dict->GetCustomDescsDescriptor()->AddCustomDescriptor(
      qvFulltextDescriptorName, &TqvFulltextDescriptor::ClassInfo));
  TqvFulltextIndexDescriptor* index = fulltext->AddFulltextIndex(u"", nullptr, indices->IndexOfIndex(u"ByRef"));
  static_cast<TqvFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->AddTokenExtractor(u"Title"))
      ->SetFieldNumber(2);
  TqvTokenFilterHubDescriptor* filters = index->GetTokenFilterHub();
  filters->AddTokenFilter(u"Split", &TqvCategorySeparatorTokenFilterDescriptor::ClassInfo);
  filters->AddTokenFilter(u"Lower", &TqvLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
  auto* main = static_cast<TqvMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->AddTokenIndex(u"Main", &TqvMainIndexTokenIndexDescriptor::ClassInfo));
  main->SetMainIndexNumber(indices->IndexOfIndex(u"Tokens"));
  dict->ValidateAndUpgrade(false);
  return dict;
}

TEST_F(RowBuilderStatementTest, ContainsFindsTheRecordsThroughTheFullTextIndex)
{
  const std::vector<std::u16string> titles = {
      u"Apfel Birne",  u"Apfel",         u"Birne Kirsche",
      u"Pflaume",      u"apfel kirsche", u"Donaudampfschifffahrtsgesellschaft heute",
  };
  struct TCase {
    const char16_t* Condition;
    std::vector<int32_t> Deleted;  // positions in titles
  };
  const TCase cases[] = {
      {u"CONTAINS(Tokens, 'apfel')", {0, 1, 4}},
      {u"CONTAINS(Tokens, 'apfel' AND 'birne')", {0}},
      {u"CONTAINS(Tokens, 'apfel' AND NOT 'birne')", {1, 4}},
      {u"CONTAINS(Tokens, NOT 'apfel')", {2, 3, 5}},  // a negated first word: all others
      {u"CONTAINS(Tokens, NOT 'apfel' AND 'kirsche')", {2}},
      {u"CONTAINS(Tokens, 'pflaume' OR 'kirsche')", {2, 3, 4}},
      {u"CONTAINS(Tokens, 'nichts')", {}},
      // Longer than the key's 20 characters: cut as the stored word was.
      {u"CONTAINS(Tokens, 'donaudampfschifffahrtsgesellschaftskapitaen')", {5}},
      {u"NOT CONTAINS(Tokens, 'kirsche')", {0, 1, 3, 5}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Condition));
    auto dict = NotesDictionary();
    ASSERT_EQ(fDatabase->TableCreate(false, u"Notes", u"", dict.get(), 0, false), 0);
    for (size_t i = 0; i < titles.size(); ++i)
      ASSERT_EQ(Exec(u"INSERT INTO Notes (Ref, Title) VALUES (" + platform::IntToStr(int32_t(i) + 1) + u", '" +
                     titles[i] + u"')"),
                u"done");
    ASSERT_EQ(Exec(u"DELETE FROM Notes WHERE " + std::u16string(c.Condition)), u"done");
    EXPECT_EQ(fQuery->RowsAffected(), int32_t(c.Deleted.size()));
    std::vector<std::u16string> left;
    for (const auto& row : Rows(u"Notes"))
      left.push_back(row[2]);
    std::vector<std::u16string> expected;
    for (size_t i = 0; i < titles.size(); ++i)
      if (std::find(c.Deleted.begin(), c.Deleted.end(), int32_t(i)) == c.Deleted.end())
        expected.push_back(titles[i]);
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    ASSERT_EQ(Exec(u"DROP TABLE Notes"), u"done");
  }
  auto dict = NotesDictionary();
  ASSERT_EQ(fDatabase->TableCreate(false, u"Notes", u"", dict.get(), 0, false), 0);
  const std::u16string refused = Exec(u"DELETE FROM Notes WHERE CONTAINS(ByRef, 'apfel')");
  EXPECT_TRUE(refused.starts_with(u"15520: ")) << platform::Utf16ToUtf8(refused);
  EXPECT_NE(refused.find(u"QuillDB: The index \"ByRef\" is not a full-text index. Only full-text indices can be "
                         u"used in a CONTAINS clause [no error code]"),
            std::u16string::npos)
      << platform::Utf16ToUtf8(refused);
}

// A SELECT searches one full-text table; a second table in the FROM list
// is refused before any row is read.
TEST_F(RowBuilderStatementTest, ContainsSelectsFromOneTableAndRefusesAJoin)
{
  auto dict = NotesDictionary();
  ASSERT_EQ(fDatabase->TableCreate(false, u"Notes", u"", dict.get(), 0, false), 0);
  for (const char16_t* title : {u"Apfel Birne", u"Kirsche", u"apfel"})
    ASSERT_EQ(Exec(u"INSERT INTO Notes (Ref, Title) VALUES (" + platform::IntToStr(int32_t(RecordCount(u"Notes")) + 1) +
                   u", '" + title + u"')"),
              u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE other (x INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO other VALUES (1)"), u"done");
  EXPECT_EQ(Select(u"SELECT Title FROM Notes WHERE CONTAINS(Tokens, 'apfel') ORDER BY Ref"),
            (quill::test::Rows{{u"Apfel Birne"}, {u"apfel"}}));
  const std::u16string refused = Refusal(u"SELECT Title FROM Notes, other WHERE CONTAINS(Tokens, 'apfel')");
  EXPECT_NE(refused.find(u"CONTAINS search on multi-table queries is not currently supported"), std::u16string::npos)
      << platform::Utf16ToUtf8(refused);
}

}  // namespace
}  // namespace qvsqlRowBuilderStatement_test
}  // namespace quill::test
