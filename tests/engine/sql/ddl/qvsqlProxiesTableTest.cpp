/*
 * Drives the table proxy over small tables and compares what it yields with expected rows, a model
 * map or a second reader. The first fixture keeps one fixed table of eight rows for ranges, scans
 * and index switching; the second creates a numbered table inside each test for inserts, changes,
 * batches, sort copies, notifications and errors. In both, a record is written by InitRecord,
 * SetValue and InsertRecord in that order, and read back inside a FindMatching callback. Active
 * index and range are state of the proxy, so they shape later reads until they are changed or
 * cancelled.
 */
#include "engine/sql/ddl/qvsqlProxiesTable.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/qvsqlException.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {
namespace qvsqlProxiesTable_test {
namespace {

using platform::Variant;

// Rows of the range table as "A/B" texts ("-" for NULL).
std::vector<std::u16string> Rows(TqvSqlTableProxy& aTable)
{
  // The callback reads the two fields from the proxy's current record and returns true to go on.
  // The result keeps the order of the active index and covers only the active range.
  std::vector<std::u16string> rows;
  aTable.FindMatching(false, true, [&] {
    Variant a, b;
    aTable.GetField(0)->GetValue(a);
    aTable.GetField(1)->GetValue(b);
    rows.push_back(a.AsString() + u"/" + (b.IsNull() ? std::u16string(u"-") : b.AsString()));
    return true;
  });
  return rows;
}

class SqlTableProxyRangeTest : public SqlProxyTest {
 protected:
  void SetUp() override
  {
    SqlProxyTest::SetUp();
    // AB covers both fields and ByB only the second, so the same rows can be tested with a
    // two-field key, with a one-field key and in two different orders.
    auto dict = Dictionary({{u"A", qvtInt32}, {u"B", qvtNullString, 10}});
    AddIndex(dict.get(), u"AB", {0, 1});
    AddIndex(dict.get(), u"ByB", {1});
    CreateTable(u"Bereich", dict.get());
    fTable = Open(u"Bereich");
    ASSERT_NE(fTable, nullptr);
    // The rows are listed in the order of AB, with NULL before any text. The scan test relies on
    // this when it takes entry 4 to be 2/abx, and so do the expected lists of the range cases.
    const std::vector<std::pair<int32_t, Variant>> rows = {
        {1, Variant(u"abc")}, {1, Variant(u"abcq")}, {1, Variant(u"abd")}, {2, Variant::Null()},
        {2, Variant(u"abx")}, {3, Variant(u"b")},    {5, Variant::Null()}, {6, Variant(u"abcz")}};
    for (const auto& [a, b] : rows) {
      fTable->InitRecord();
      fTable->GetField(0)->SetValue(Variant(a), false, true);
      fTable->GetField(1)->SetValue(b, false, true);
      ASSERT_EQ(fTable->InsertRecord(false), 0);
    }
  }
  void TearDown() override
  {
    // The proxy is released before the base fixture takes down what it was opened on.
    fTable.reset();
    SqlProxyTest::TearDown();
  }
  TProxyPtr fTable;
};

// Each case checked by the rows the range then yields.
TEST_F(SqlTableProxyRangeTest, RangesYieldTheirRows)
{
  // An unassigned value and NULL are different inputs: NULL is a key value that sorts first, while
  // an unassigned one marks a part of the key that was not given.
  const Variant u;  // unassigned
  const Variant null = Variant::Null();
  struct TCase {
    const char* Name;
    std::u16string Index;
    std::vector<Variant> Low, High;
    int32_t LowCount, HighCount;
    bool LowInclusive, HighInclusive;
    int32_t Partial;
    std::vector<std::u16string> Expected;
  };
  // Some results follow from NULL sorting first: the range from 2/NULL to 3/NULL leaves out 3/b,
  // which comes after its upper end. With partial 3 the last field compares only three characters,
  // so "abcd" acts as "abc" and admits abc and abcq but not abd. The partial field comes on top of
  // the count, hence count 1 compares A in full and B by its prefix.
  const std::vector<TCase> cases = {
      {"one field equal", u"AB", {Variant(2)}, {Variant(2)}, 1, 1, true, true, 0, {u"2/-", u"2/abx"}},
      {"two fields, exclusive ends",
       u"AB",
       {Variant(1), Variant(u"abc")},
       {Variant(2), Variant(u"abx")},
       2,
       2,
       false,
       false,
       0,
       {u"1/abcq", u"1/abd", u"2/-"}},
      {"trailing unassigned passes two fields with the second NULL",
       u"AB",
       {Variant(2), u},
       {Variant(2), Variant(u"zzz")},
       2,
       2,
       true,
       true,
       0,
       {u"2/-", u"2/abx"}},
      {"trailing NULL", u"AB", {Variant(2), null}, {Variant(3), null}, 2, 2, true, true, 0, {u"2/-", u"2/abx"}},
      {"all unassigned: no low bound", u"AB", {u}, {Variant(1)}, 1, 1, true, true, 0,
       {u"1/abc", u"1/abcq", u"1/abd"}},
      {"counts above the key are capped", u"AB", {Variant(5), null, Variant(9)}, {Variant(6), Variant(u"zzz"), Variant(9)},
       3, 3, true, true, 0, {u"5/-", u"6/abcz"}},
      {"partial 3 with count 0 fills the first field", u"ByB", {Variant(u"abc")}, {Variant(u"abc")}, 0, 0, true, true, 3,
       {u"1/abc", u"1/abcq", u"6/abcz"}},
      {"partial 3 with count 1 fills two fields",
       u"AB",
       {Variant(1), Variant(u"abcd")},
       {Variant(1), Variant(u"abcd")},
       1,
       1,
       true,
       true,
       3,
       {u"1/abc", u"1/abcq"}},
  };
  for (const TCase& c : cases) {
    fTable->SetActiveIndex(c.Index);
    fTable->SetRange(c.Low, c.High, c.LowCount, c.HighCount, c.LowInclusive, c.HighInclusive, c.Partial);
    EXPECT_EQ(Rows(*fTable), c.Expected) << c.Name;
    // Without this the range would still be set when the next case switches the index and builds
    // its own.
    fTable->CancelRange();
  }
  fTable->SetActiveIndex(u"AB");
  // One value on a two-field index fixes only A and leaves B open, which gives the three rows with
  // A = 1. The count follows the range and returns to 8 once it is cancelled.
  fTable->SetRangeEqual(Variant(1));
  EXPECT_EQ(fTable->GetRecordCount(), 3);
  fTable->CancelRange();
  EXPECT_EQ(fTable->GetRecordCount(), 8);
  try {
    fTable->SetActiveIndex(u"Fehlt");
    ADD_FAILURE() << "no such index";
  } catch (const EqvSqlDatabaseProxyException& e) {
    // Only the start of the message is compared, because the reason after it is text that the
    // proxy does not fix here.
    EXPECT_NE(std::string(e.what()).find("Unable to set active index to \"Fehlt\" on table \"Bereich\". Reason: "),
              std::string::npos)
        << e.what();
    EXPECT_NE(e.GetErrorCode(), 0);
  }
  // A failed switch must not leave the unknown name behind, or the proxy would report an index
  // that its cursor is not using.
  EXPECT_EQ(fTable->GetActiveIndexName(), u"AB") << "unchanged";
}

// ScanRecords hands over the reference numbers of the range without
// reading; they name the rows FindMatching reads.
TEST_F(SqlTableProxyRangeTest, ScanRecordsAndReadsByReferenceNumber)
{
  // The first pass uses AB with A from 1 to 2, which holds 3 + 2 = 5 rows; the second has no index
  // name and no range and must give all 8.
  for (std::u16string index : {u"AB", u""}) {
    fTable->SetActiveIndex(index);
    if (!index.empty())
      fTable->SetRange({Variant(1)}, {Variant(2)}, 1, 1, true, true, 0);
    std::vector<TqvSqlRefNr> byScan, byFind;
    std::vector<std::u16string> rows;
    fTable->FindMatching(false, true, [&] {
      byFind.push_back(fTable->GetRefNr());
      return true;
    });
    fTable->ScanRecords([&](TqvSqlRefNr aRefNr) {
      byScan.push_back(aRefNr);
      return true;
    });
    // Comparing the vectors checks the order as well as the content, so both ways of reading must
    // walk the rows alike.
    EXPECT_EQ(byScan, byFind);
    EXPECT_EQ(byScan.size(), index.empty() ? 8u : 5u);
    EXPECT_EQ(fTable->GetRefNr(), 0) << "no current record after a scan";
    std::vector<TqvSqlRefNr> firstTwo;
    fTable->ScanRecords([&](TqvSqlRefNr aRefNr) {
      firstTwo.push_back(aRefNr);
      // The callback's result decides whether the scan goes on. After the first row 1 < 2
      // continues, after the second 2 < 2 is false and stops, so the row that ends the scan has
      // still been delivered.
      return firstTwo.size() < 2;
    });
    EXPECT_EQ(firstTwo, std::vector<TqvSqlRefNr>(byScan.begin(), byScan.begin() + 2));
    fTable->CancelRange();
  }
  // The loop ended without an index name, so AB is set again; the positions used below are only
  // right in its order.
  fTable->SetActiveIndex(u"AB");
  std::vector<TqvSqlRefNr> refNrs;
  fTable->ScanRecords([&](TqvSqlRefNr aRefNr) {
    refNrs.push_back(aRefNr);
    return true;
  });
  ASSERT_EQ(refNrs.size(), 8u);
  // Entry 4 in the order of AB is 2/abx. After the read the proxy reports that reference number as
  // its current record, whereas a scan leaves 0.
  ASSERT_EQ(fTable->ReadRecordByID(refNrs[4]), 0);
  Variant b;
  fTable->GetField(1)->GetValue(b);
  EXPECT_EQ(b.AsString(), u"abx");
  EXPECT_EQ(fTable->GetRefNr(), refNrs[4]);
  // Besides filling the record buffer this call moves the cursor, so that Next, which follows,
  // continues from 1/abc to 1/abcq.
  ASSERT_EQ(fTable->GetRecordByID(0, refNrs[0]), 0);
  fTable->GetField(1)->GetValue(b);
  EXPECT_EQ(b.AsString(), u"abc");
  ASSERT_TRUE(fTable->Next()) << "positioned on the record read";
  fTable->GetField(1)->GetValue(b);
  EXPECT_EQ(b.AsString(), u"abcq");
  ASSERT_TRUE(fTable->Last());
  fTable->GetField(1)->GetValue(b);
  EXPECT_EQ(b.AsString(), u"abcz");
  ASSERT_TRUE(fTable->Prior());
  fTable->GetField(0)->GetValue(b);
  EXPECT_EQ(b.AsInteger(), 5);
}

TEST_F(SqlTableProxyRangeTest, SetActiveIndexSwitchesOnlyOnANewName)
{
  fTable->SetActiveIndex(u"ByB");
  int32_t number = -1;
  ASSERT_EQ(fTable->GetCursor()->DoGetIndexID(number), 0);
  const int32_t byB = number;
  // Behind the proxy's back the cursor goes to another index: the same
  // name again does not touch the cursor.
  ASSERT_EQ(fTable->GetCursor()->DoSwitchToIndex(u"AB", -1, false), 0);
  // The proxy compares the name with the one it remembers and does nothing when they are equal.
  // Code that switches the cursor directly therefore leaves the remembered name out of step with
  // it.
  fTable->SetActiveIndex(u"ByB");
  ASSERT_EQ(fTable->GetCursor()->DoGetIndexID(number), 0);
  EXPECT_NE(number, byB);
  EXPECT_EQ(fTable->GetActiveIndexName(), u"ByB");

  // After TakeOverCursor the other proxy's index is made active on the
  // cursor taken over.
  TProxyPtr other = Open(u"Bereich");
  other->SetActiveIndex(u"ByB");
  // The second proxy is put out of step in the same way, so the check after the takeover can only
  // succeed if the index is really set on the cursor and not assumed from the equal name.
  ASSERT_EQ(other->GetCursor()->DoSwitchToIndex(u"AB", -1, false), 0);
  // The pointer is noted before the move, since afterwards the cursor can no longer be asked for
  // through the old proxy.
  TqvServerBaseCursor* taken = other->GetCursor();
  fTable->TakeOverCursor(std::move(other));
  EXPECT_EQ(fTable->GetCursor(), taken);
  ASSERT_EQ(fTable->GetCursor()->DoGetIndexID(number), 0);
  EXPECT_EQ(number, byB);
  // Two rows have NULL in B, 2/- and 5/-; the one inserted earlier comes first.
  EXPECT_EQ(Rows(*fTable).front(), u"2/-") << "NULL first in ByB";
  EXPECT_EQ(fTable->GetField(0)->GetCursor(), taken) << "fields rebound";

  // Index questions.
  EXPECT_TRUE(fTable->HasIndex(u"byb"));
  EXPECT_EQ(fTable->IndexOf(u"ab"), fTable->FindIndexDescriptor(u"AB")->GetIndexNumber());
  // ByB is still the active index and has a single field; AB would give 2.
  EXPECT_EQ(fTable->GetKeyFieldCount(), 1);
  int32_t dupMode = -1;
  std::u16string description;
  std::vector<TqvSqlIndexSegmentInfo> segments;
  // The output variables start with values that differ from the expected ones, so a call that
  // forgot to write them would be noticed.
  bool filtered = true;
  ASSERT_TRUE(fTable->GetIndexInfo(u"AB", dupMode, description, segments, filtered));
  EXPECT_EQ(dupMode, 2);
  EXPECT_FALSE(filtered);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].FieldNo, 0);
  EXPECT_EQ(segments[1].FieldNo, 1);
  EXPECT_FALSE(fTable->GetIndexInfo(u"Fehlt", dupMode, description, segments, filtered));
  EXPECT_TRUE(fTable->HasIndexOnLeadingColumns({u"a", u"B"}, 2));
  // The order of the columns counts: AB starts with A, so it does not serve a search that leads
  // with B.
  EXPECT_FALSE(fTable->HasIndexOnLeadingColumns({u"B", u"A"}, 2));
  EXPECT_FALSE(fTable->HasUniqueIndexFor({u"A", u"B"}, true));
  std::vector<std::u16string> names;
  // AB contains B too, but not as its first field, so ByB is the only match.
  EXPECT_EQ(fTable->FindIndexesForField(fTable->GetField(1), false, true, false, names), 1);
  EXPECT_EQ(names, std::vector<std::u16string>{u"ByB"});
  EXPECT_EQ(fTable->FindIndexForFields({fTable->GetField(0), fTable->GetField(1)}, false, true, false, false), u"AB");
}

class SqlTableProxyTest : public SqlProxyTest {
 protected:
  // Nr (unique index ByNr) and Name.
  TProxyPtr OpenNumbers(std::u16string_view aName = u"Zahlen")
  {
    // The table is created on each call, so a test calls this once per name. The unique index on
    // Nr is what makes a repeated number fail with 9729 in the tests below.
    auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Name", qvtNullString, 12}});
    AddIndex(dict.get(), u"ByNr", {0}, true);
    CreateTable(aName, dict.get());
    return Open(aName);
  }
  static void Fill(TqvSqlTableProxy& aTable, int32_t aNr, std::u16string_view aName)
  {
    // This only fills the record buffer; nothing is stored until the caller inserts. InitRecord
    // comes first so that no value of the record read before remains.
    aTable.InitRecord();
    aTable.GetField(0)->SetValue(Variant(aNr), false, true);
    aTable.GetField(1)->SetValue(Variant(aName), false, true);
  }
  static std::map<int32_t, std::u16string> Contents(TqvSqlTableProxy& aTable,
                                                    std::map<int32_t, TqvSqlRefNr>* aRefNrs = nullptr)
  {
    std::map<int32_t, std::u16string> rows;
    // The scan respects an active range, so callers cancel theirs first to get the whole table.
    // The order of reading does not matter, since the map sorts by number.
    aTable.FindMatching(false, false, [&] {
      Variant nr, name;
      aTable.GetField(0)->GetValue(nr);
      aTable.GetField(1)->GetValue(name);
      rows[nr.AsInteger()] = name.AsString();
      if (aRefNrs)
        (*aRefNrs)[nr.AsInteger()] = aTable.GetRefNr();
      return true;
    });
    return rows;
  }
};

TEST_F(SqlTableProxyTest, EmptyTableHasNoCurrentRecord)
{
  TProxyPtr table = OpenNumbers();
  EXPECT_FALSE(table->First());
  EXPECT_EQ(table->GetRefNr(), 0);
  EXPECT_TRUE(table->IsEof());
  EXPECT_FALSE(table->Last());
  EXPECT_EQ(table->GetRecordCount(), 0);
  EXPECT_EQ(table->GetTableName(), u"Zahlen");
  // Until an alias is set, the table name serves as one.
  EXPECT_EQ(table->GetAlias(), u"Zahlen");
  table->SetAlias(u"z");
  EXPECT_EQ(table->GetAlias(), u"z");
  try {
    // The table has two fields, so 0 and 1 are valid and 2 is the first number out of range.
    table->GetField(2);
    ADD_FAILURE() << "no range error";
  } catch (const EqvSqlTableProxyException& e) {
    EXPECT_STREQ(e.what(), "QuillDB: Field Index out of range (2) [no error code]");
  }
  EXPECT_EQ(table->FirstVisibleField(), table->GetField(0));
}

// A random mix of inserts, key violations, modifies, deletes, ranges,
// scans and reads by reference number through one proxy, against a map,
// with and without bulk mode.
TEST_F(SqlTableProxyTest, ModelOfRandomOperations)
{
  TProxyPtr table = OpenNumbers();
  table->SetActiveIndex(u"ByNr");
  std::map<int32_t, std::u16string> model;
  // The fixed seed gives the same sequence on each run, so a failing step can be repeated.
  std::mt19937 random(4711);
  // Each call draws a random number, so two calls for the same row give different texts. The
  // longest, such as "n12019-99", has 9 characters and fits the 12 of the Name field.
  const auto name = [&](int32_t aNr) { return u"n" + platform::IntToStr(aNr) + u"-" + platform::IntToStr(int32_t(random() % 100)); };
  for (int32_t step = 0; step < 600; ++step) {
    // Values 0 to 3 insert, 4 modifies, 5 deletes, 6 and 7 read a range, 8 and 9 compare the whole
    // table. While the model is empty, 4 and 5 fall through to the range branch.
    const int32_t op = int32_t(random() % 10);
    const int32_t nr = int32_t(random() % 200);
    if (op < 4) {
      const std::u16string text = name(nr);
      Fill(*table, nr, text);
      // The model decides what to expect: a number it already holds must be refused and its old
      // text kept, so the map is changed only after a success.
      const TqvErrorCode code = table->InsertRecord(true);
      if (model.count(nr))
        EXPECT_EQ(code, 9729) << "key violation";
      else {
        EXPECT_EQ(code, 0);
        model[nr] = text;
      }
    } else if (op < 6 && !model.empty()) {
      std::map<int32_t, TqvSqlRefNr> refNrs;
      Contents(*table, &refNrs);
      // The random number need not exist, so the next higher one is taken, and the lowest when
      // there is none above it.
      auto it = refNrs.lower_bound(nr);
      if (it == refNrs.end())
        it = refNrs.begin();
      // PostRecord and DeleteRecord work on the current record, so the row has to be fetched by
      // its reference number first.
      ASSERT_EQ(table->GetRecordByID(2, it->second), 0);
      if (op == 4) {
        const std::u16string text = name(it->first);
        table->GetField(1)->SetValue(Variant(text), false, true);
        ASSERT_EQ(table->PostRecord(), 0);
        model[it->first] = text;
      } else {
        ASSERT_EQ(table->DeleteRecord(), 0);
        model.erase(it->first);
        EXPECT_NE(table->ReadRecordByID(it->second), 0) << "gone";
      }
    } else if (op < 8) {
      const int32_t high = nr + int32_t(random() % 40);
      table->SetRange({Variant(nr)}, {Variant(high)}, 1, 1, true, true, 0);
      std::vector<int32_t> seen, expected;
      // The second argument differs between 6 and 7, yet both must yield the same rows in
      // ascending order.
      table->FindMatching(false, op == 6, [&] {
        Variant value;
        table->GetField(0)->GetValue(value);
        seen.push_back(value.AsInteger());
        return true;
      });
      for (auto it = model.lower_bound(nr); it != model.end() && it->first <= high; ++it)
        expected.push_back(it->first);
      EXPECT_EQ(seen, expected);
      // A range left in place would cut off the rows that the later full comparisons expect to
      // see.
      table->CancelRange();
    } else {
      std::map<int32_t, TqvSqlRefNr> refNrs;
      EXPECT_EQ(Contents(*table, &refNrs), model);
      if (!refNrs.empty()) {
        auto it = refNrs.begin();
        std::advance(it, random() % refNrs.size());
        ASSERT_EQ(table->ReadRecordByID(it->second), 0);
        Variant value;
        table->GetField(1)->GetValue(value);
        EXPECT_EQ(value.AsString(), model[it->first]);
        EXPECT_EQ(table->GetRefNr(), it->second);
      }
    }
    // This holds at steps 50, 150 and so on up to 550, which makes six bursts of 20 rows.
    if (step % 100 == 50) {
      // A burst in bulk mode.
      table->BeginBulkInsert();
      for (int32_t i = 0; i < 20; ++i) {
        // Step 50 gives 2000 to 2019 and step 550 gives 12000 to 12019. The blocks do not overlap
        // and lie above the random numbers, which end at 199, so no insert can hit an existing
        // key.
        const int32_t fresh = 1000 + step * 20 + i;
        Fill(*table, fresh, name(fresh));
        ASSERT_EQ(table->InsertRecord(false), 0);
        // The text is read back from the record buffer because another call of name would draw a
        // new random number and give a different text.
        Variant value;
        table->GetField(1)->GetValue(value);
        model[fresh] = value.AsString();
      }
      // Twenty rows do not fill a batch, so they reach the table only here, before the next step
      // reads it.
      table->EndBulkInsert(false);
    }
  }
  EXPECT_EQ(Contents(*table), model);
  EXPECT_EQ(table->GetRecordCount(), int32_t(model.size()));
}

// Through a sort copy the rows come in the copy's order; a row deleted
// since the copy was made is skipped instead of being tested on the buffer
// of the row read before it.
TEST_F(SqlTableProxyTest, ASortCopySkipsRowsGoneFromTheTable)
{
  TProxyPtr table = OpenNumbers();
  for (int32_t nr = 1; nr <= 4; ++nr) {
    // Number 1 gets "a" and number 4 gets "d", so the names read later show which rows came and in
    // what order.
    Fill(*table, nr, std::u16string(1, char16_t(u'a' + nr - 1)));
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  std::map<int32_t, TqvSqlRefNr> refNrs;
  Contents(*table, &refNrs);
  ASSERT_EQ(refNrs.size(), 4u);

  // The copy holds one row per table row, with the reference number in $$REC#; that number leads
  // back to the row in the table itself.
  CreateTable(u"Kopie", Dictionary({{u"Nr", qvtInt32}, {u"$$REC#", qvtInt64}}).get());
  TProxyPtr copy = Open(u"Kopie");
  ASSERT_NE(copy, nullptr);
  // Inserting from 4 down to 1 gives the copy the reverse order that the scan is expected to
  // follow.
  for (int32_t nr = 4; nr >= 1; --nr) {
    copy->InitRecord();
    copy->GetField(0)->SetValue(Variant(nr), false, true);
    copy->GetField(1)->SetValue(Variant(int64_t(refNrs[nr])), false, true);
    ASSERT_EQ(copy->InsertRecord(false), 0);
  }
  // Ownership of the copy passes to the table's proxy, and the name given here can then be used
  // with SetActiveIndex like that of an index.
  table->AddSortIndex(u"Rueckwaerts", std::move(copy));

  ASSERT_EQ(table->GetRecordByID(2, refNrs[3]), 0);
  // The copy is not told about this deletion and keeps its entry for number 3, which is the
  // situation under test.
  ASSERT_EQ(table->DeleteRecord(), 0);
  EXPECT_NE(table->GetRecordByID(0, refNrs[3]), 0) << "gone";

  table->SetActiveIndex(u"Rueckwaerts");
  std::vector<std::u16string> names;
  std::vector<TqvSqlRefNr> seen;
  table->FindMatching(false, true, [&] {
    Variant name;
    table->GetField(1)->GetValue(name);
    names.push_back(name.AsString());
    seen.push_back(table->GetRefNr());
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::u16string>{u"d", u"b", u"a"}));
  // The reference numbers are those of the table's own rows, not those of the copy.
  EXPECT_EQ(seen, (std::vector<TqvSqlRefNr>{refNrs[4], refNrs[2], refNrs[1]}));
  EXPECT_EQ(table->GetRefNr(), 0) << "no current record after the scan";
}

TEST_F(SqlTableProxyTest, BulkInsertsGoInBatchesOf256)
{
  TProxyPtr table = OpenNumbers();
  TProxyPtr reader = Open(u"Zahlen");
  table->BeginBulkInsert();
  for (int32_t i = 0; i < 300; ++i) {
    Fill(*table, i, u"x");
    ASSERT_EQ(table->InsertRecord(false), 0);
    // At i = 255 the batch holds 256 rows but is still waiting; the next insert finds it full and
    // sends it before keeping its own row.
    if (i == 255)
      EXPECT_EQ(reader->GetRecordCount(), 0) << "nothing before the 257th";
    if (i == 256)
      EXPECT_EQ(reader->GetRecordCount(), 256) << "the first batch";
  }
  EXPECT_EQ(reader->GetRecordCount(), 256);
  table->EndBulkInsert(false);
  EXPECT_EQ(reader->GetRecordCount(), 300) << "the second batch of 44";

  // A cancelled end sends nothing more.
  table->BeginBulkInsert();
  for (int32_t i = 300; i < 600; ++i) {
    Fill(*table, i, u"y");
    table->InsertRecord(false);
  }
  // The 300 rows make one full batch, sent during the loop, and 44 waiting ones, which are
  // dropped. Cancelling does not take back the batch already sent, hence 300 + 256 = 556.
  table->EndBulkInsert(true);
  EXPECT_EQ(reader->GetRecordCount(), 556);

  // A failing batch raises and leaves the table as it found it.
  table->BeginBulkInsert();
  for (int32_t i = 0; i < 10; ++i) {
    Fill(*table, 1000 + i, u"z");
    table->InsertRecord(false);
  }
  // Number 5 is already stored. The eleven rows stay below the batch size, so the violation cannot
  // show at the insert and comes out only when the batch is sent.
  Fill(*table, 5, u"doppelt");
  table->InsertRecord(false);
  try {
    table->EndBulkInsert(false);
    ADD_FAILURE() << "the batch must fail";
  } catch (const EqvSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.GetErrorCode(), 9729);
  }
  // Bulk mode has to end even when sending fails, and the ten valid rows of the batch must not
  // remain either.
  EXPECT_FALSE(table->InBulkMode());
  EXPECT_EQ(reader->GetRecordCount(), 556);
}

TEST_F(SqlTableProxyTest, NotificationsOptionsAndEvents)
{
  TProxyPtr table = OpenNumbers();
  std::vector<int> calls;
  // The keys serve only by their addresses, which tell the two subscribers apart; their values are
  // not used.
  int keyA = 0, keyB = 0;
  table->AddFreeNotification(&keyA, [&] { calls.push_back(1); });
  table->AddFreeNotification(&keyB, [&] { calls.push_back(2); });
  table->AddFreeNotification(&keyA, [&] { calls.push_back(3); });
  table->AddFreeNotification(&keyB, [&] { calls.push_back(4); });
  // Removing a key drops all callbacks registered under it, here 1 and 3. The others keep the
  // order in which they were added.
  table->RemoveFreeNotification(&keyA);

  // NONSTRICTASSIGNMENT: unset is asked again once some option changed
  // (setting an option moves the options stamp), a set value once.
  EXPECT_TRUE(table->IsStrictAssignment());
  EXPECT_TRUE(table->IsStrictAssignment());
  // The second call is answered from the remembered result, so two questions cost one read of the
  // option.
  EXPECT_EQ(fProxyDatabase.OptionReads, 1);
  TqvExtendableServerObject::MoveOptionsStamp();
  EXPECT_TRUE(table->IsStrictAssignment());
  EXPECT_EQ(fProxyDatabase.OptionReads, 2);
  fProxyDatabase.Options[u"NONSTRICTASSIGNMENT"] = u"1";
  TqvExtendableServerObject::MoveOptionsStamp();
  EXPECT_FALSE(table->IsStrictAssignment());
  // The answer stays false although the option has changed and the stamp has moved: once a set
  // value was read it is kept for the life of the proxy, and the count of reads stays at 3.
  fProxyDatabase.Options[u"NONSTRICTASSIGNMENT"] = u"0";
  TqvExtendableServerObject::MoveOptionsStamp();
  EXPECT_FALSE(table->IsStrictAssignment());
  EXPECT_EQ(fProxyDatabase.OptionReads, 3);

  // The cursor event reaches the statement's handler.
  int fired = 0;
  int statement = 0;
  // The statement pointer is only stored and handed back here; it points to an int and must not be
  // followed as a node.
  table->SetCursorEvent([&] { ++fired; }, reinterpret_cast<TqvSqlNode*>(&statement));
  EXPECT_EQ(table->GetCursorEventStatement(), reinterpret_cast<TqvSqlNode*>(&statement));
  table->GetCursor()->FireTableNotifyEvent();
  EXPECT_EQ(fired, 1);

  // The address is kept only for the comparison below, when the proxy has already been destroyed.
  TqvAbstractCursor* cursor = table->GetCursor();
  // The callbacks refer to calls, which is declared after table and would be destroyed before it,
  // so the proxy has to go while the vector still exists.
  table.reset();
  EXPECT_EQ(calls, (std::vector<int>{2, 4}));
  EXPECT_EQ(fProxyDatabase.Forgotten, std::vector<TqvAbstractCursor*>{cursor});
}

}  // namespace
}  // namespace qvsqlProxiesTable_test
}  // namespace quill::test

namespace quill::test {
namespace qvsqlProxiesTable_test {
namespace {

// A count that fails raises with the cursor's code instead of handing an
// undefined number on: here the table is locked for writing by another
// session's transaction.
TEST_F(SqlTableProxyTest, AFailedCountRaises)
{
  TProxyPtr table = OpenNumbers();
  TqvAbstractSession* other = nullptr;
  // A session of its own is needed, because the lock has to be held by someone other than the
  // session that counts.
  ASSERT_EQ(fEngine->SessionOpen(other, u"Bert", u"", u"127.0.0.1", 0), 0);
  TqvAbstractDatabase* otherDatabase = nullptr;
  ASSERT_EQ(other->DatabaseOpen(otherDatabase, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
  TqvAbstractCursor* writer = nullptr;
  ASSERT_EQ(otherDatabase->CursorOpen(writer, u"Zahlen", u"", 2, 1, 0, false), 0);
  auto writing =
      std::make_unique<TqvSqlTableProxy>(nullptr, &fProxyDatabase, dynamic_cast<TqvServerBaseCursor*>(writer), u"Zahlen", u"");
  ASSERT_EQ(otherDatabase->StartTransaction(false, false), 0);
  Fill(*writing, 1, u"eins");
  // The insert inside the open transaction takes the lock, which stays until the rollback below.
  ASSERT_EQ(writing->InsertRecord(false), 0);
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  // Zero stands for no exception, so a count that wrongly succeeds fails the check after the
  // catch.
  TqvErrorCode code = 0;
  try {
    table->GetRecordCount();
  } catch (const EqvSqlTableProxyException& e) {
    code = e.GetErrorCode();
  }
  EXPECT_NE(code, 0);
  // Both transactions are rolled back before the proxies go, so neither stays open and row 1 is
  // not kept.
  fDatabase->Rollback();
  otherDatabase->Rollback();
  writing.reset();
}

}  // namespace
}  // namespace qvsqlProxiesTable_test
}  // namespace quill::test
