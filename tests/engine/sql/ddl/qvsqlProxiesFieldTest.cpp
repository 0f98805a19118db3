/*
 * Stores values through field proxies and checks what comes back, covering conversion, truncation,
 * NULL, BLOBs, defaults, grouping keys and lookup by name. The usual path is a dictionary, a
 * created table, an opened proxy, InitRecord, SetValue, InsertRecord, then a cursor move and
 * GetValue. SetValue and GetValue work on the proxy's current record, so some tests skip the
 * insert and examine the record's bytes directly. The BLOB tests keep one open table in their
 * fixture, and one of them injects write failures that have to be disarmed before normal work goes
 * on.
 */
#include "engine/sql/ddl/qvsqlProxiesField.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/sql/qvsqlException.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/DateTime.h"
#include "platform/FileFaults.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {
namespace qvsqlProxiesField_test {
namespace {

using platform::Variant;

// The marker returned when nothing is thrown contains no field name, so the tests that merely
// search the message for a "[Field: ...]" part fail as well when an expected error does not come.
std::string MessageOf(const std::function<void()>& aAction)
{
  try {
    aAction();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

class SqlFieldProxyTest : public SqlProxyTest {
 protected:
  // Stores aValue into column aColumn of a new row, inserts it and reads
  // the table's only row back.
  Variant RoundTrip(TqvSqlTableProxy& aTable, int32_t aColumn, const Variant& aValue, bool aTruncate = false,
                    bool aDecimals = true)
  {
    // Begins a new row; without it the value would go into the record left over from the previous
    // read.
    aTable.InitRecord();
    aTable.GetField(aColumn)->SetValue(aValue, aTruncate, aDecimals);
    EXPECT_EQ(aTable.InsertRecord(false), 0);
    // Callers run many values through one table and the rows add up, so the read goes to the last
    // row, the one just inserted.
    EXPECT_TRUE(aTable.Last());
    Variant read;
    aTable.GetField(aColumn)->GetValue(read);
    return read;
  }
};

// Every stored type through SetValue, the table and GetValue: NULL, the
// ends of each range and values just beyond them.
TEST_F(SqlFieldProxyTest, ValuesRoundTripThroughARealTable)
{
  // The order of the columns matters: the cases below address them by position, from 0 for Bo to
  // 16 for Ch.
  auto dict = Dictionary({{u"Bo", qvtBoolean},      {u"By", qvtByte},        {u"I8", qvtInt8},
                          {u"I16", qvtInt16},       {u"W16", qvtWord16},     {u"I32", qvtInt32},
                          {u"W32", qvtWord32},      {u"I64", qvtInt64},      {u"Dbl", qvtDouble},
                          {u"Cur", qvtCurrency},    {u"Dat", qvtDate},       {u"DT", qvtDateTime},
                          {u"Ss", qvtShortString, 5}, {u"Ns", qvtNullString, 5}, {u"Ws", qvtWideString, 5},
                          {u"Gu", qvtGuid},         {u"Ch", qvtChar}});
  CreateTable(u"Typen", dict.get());
  TProxyPtr table = Open(u"Typen");
  ASSERT_NE(table, nullptr);
  struct TCase {
    int32_t Column;
    Variant In;
    std::u16string Out;  // the value read, as text; "<null>" for NULL
  };
  // The limits of the 32-bit column are passed both as 32-bit and as 64-bit variants, since the
  // source type must not matter while the value fits. The lowest values are written as a
  // subtraction because their positive counterpart does not fit the signed type. Null and an empty
  // variant must both store NULL.
  const std::vector<TCase> cases = {
      {0, Variant(true), u"True"},
      {0, Variant(false), u"False"},
      {1, Variant(0), u"0"},
      {1, Variant(255), u"255"},
      {2, Variant(-128), u"-128"},
      {2, Variant(127), u"127"},
      {3, Variant(-32768), u"-32768"},
      {3, Variant(32767), u"32767"},
      {4, Variant(65535), u"65535"},
      {5, Variant(int32_t(-2147483647 - 1)), u"-2147483648"},
      {5, Variant(int32_t(2147483647)), u"2147483647"},
      {5, Variant(int64_t(-2147483647 - 1)), u"-2147483648"},
      {5, Variant(int64_t(2147483647)), u"2147483647"},
      {6, Variant(int64_t(4294967295)), u"4294967295"},
      {6, Variant(0), u"0"},
      {7, Variant(int64_t(-9223372036854775807 - 1)), u"-9223372036854775808"},
      {7, Variant(int64_t(9223372036854775807)), u"9223372036854775807"},
      {7, Variant(int32_t(-2147483647 - 1)), u"-2147483648"},
      {8, Variant(-1.5), u"-1.5"},
      {9, Variant(platform::Currency::FromScaled(12345)), u"1.2345"},
      {12, Variant(u"abcde"), u"abcde"},
      {13, Variant(u"äbcde"), u"äbcde"},
      {14, Variant(u"wxyz€"), u"wxyz€"},
      {15, Variant(u"{01234567-89AB-CDEF-0123-456789ABCDEF}"), u"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {16, Variant(u"x"), u"x"},
      {5, Variant::Null(), u"<null>"},
      {12, Variant(), u"<null>"},
  };
  for (const TCase& c : cases) {
    Variant read = RoundTrip(*table, c.Column, c.In);
    // NULL is mapped to a marker first, so it cannot be mistaken for an empty text. The database's
    // format settings are passed so that numbers such as 1.2345 are written in its format.
    EXPECT_EQ(read.IsNull() ? std::u16string(u"<null>") : read.AsString(fProxyDatabase.GetFormatSettings()), c.Out)
        << "column " << c.Column;
    // The column's own NULL state and the value read must agree.
    EXPECT_EQ(table->GetField(c.Column)->IsNull(), read.IsNull());
  }
  // Dates keep their day number.
  Variant date = RoundTrip(*table, 10, Variant::FromDate(45000.0));
  // A whole day number is compared exactly.
  EXPECT_EQ(date.AsDouble(), 45000.0);
  // The quarter is 6 o'clock. The tolerance of 1e-8 days is a little under one millisecond, which
  // leaves room for rounding in the stored form.
  Variant stamp = RoundTrip(*table, 11, Variant::FromDate(45000.25));
  EXPECT_NEAR(stamp.AsDouble(), 45000.25, 1e-8);
}

// A value that does not fit raises the conversion's text with the column's
// name; text too wide is refused without truncation and cut with it.
TEST_F(SqlFieldProxyTest, FailedConversionsNameTheColumnAndTruncationIsChosen)
{
  auto dict = Dictionary({{u"Klein", qvtByte}, {u"Kurz", qvtNullString, 5}, {u"Breit", qvtWideString, 3},
                          {u"I8", qvtInt8}, {u"W32", qvtWord32}, {u"I32", qvtInt32}});
  CreateTable(u"Fehler", dict.get());
  TProxyPtr table = Open(u"Fehler");
  table->InitRecord();
  // These values lie one step outside their range: 256 above 255, -129 below -128 and 4294967296
  // above 4294967295. The message must show the full number, not one already cut to the target
  // size.
  EXPECT_EQ(MessageOf([&] { table->GetField(0)->SetValue(Variant(256), false, true); }),
            "Value out of range for the target column type: 256 [Field: Klein]");
  EXPECT_EQ(MessageOf([&] { table->GetField(3)->SetValue(Variant(-129), false, true); }),
            "Value out of range for the target column type: -129 [Field: I8]");
  EXPECT_EQ(MessageOf([&] { table->GetField(4)->SetValue(Variant(int64_t(4294967296)), false, true); }),
            "Value out of range for the target column type: 4294967296 [Field: W32]");
  for (const int64_t wide : {int64_t(2147483648LL), int64_t(-2147483649LL)})
    EXPECT_EQ(MessageOf([&] { table->GetField(5)->SetValue(Variant(wide), false, true); }),
              "Value out of range for the target column type: " + std::to_string(wide) + " [Field: I32]");
  // For text that is too wide the test pins the column name in the message and leaves the rest of
  // the wording open.
  EXPECT_NE(MessageOf([&] { table->GetField(1)->SetValue(Variant(u"abcdef"), false, true); }).find("[Field: Kurz]"),
            std::string::npos);
  EXPECT_NE(MessageOf([&] { table->GetField(2)->SetValue(Variant(u"abcd"), false, true); }).find("[Field: Breit]"),
            std::string::npos);
  EXPECT_THROW(table->GetField(0)->SetValue(Variant(u"text"), false, true), EqvInternalSQLException)
      << "a text that is no number";

  // Starts over, so the values read below come from the truncating calls and not from the failed
  // ones.
  table->InitRecord();
  // A cut value still counts as stored: the call returns true and the text keeps its first 5
  // units.
  EXPECT_TRUE(table->GetField(1)->SetValue(Variant(u"abcdef"), true, true));
  EXPECT_TRUE(table->GetField(2)->SetValue(Variant(u"abcd"), true, true));
  Variant value;
  table->GetField(1)->GetValue(value);
  EXPECT_EQ(value.AsString(), u"abcde");
  table->GetField(2)->GetValue(value);
  EXPECT_EQ(value.AsString(), u"abc");
  // The contract's form: flags choose truncation; a read-only cursor is
  // refused by name.
  table->GetField(1)->SetValue(Variant(u"uvwxyz"), qvSqlSetAllowTruncation);
  // "uvwxyz" has six units and the column five, so the flag must have led to the same cut as the
  // boolean form.
  table->GetField(1)->GetValue(value);
  EXPECT_EQ(value.AsString(), u"uvwxy");
  // Same text, no flag: truncation has to be asked for.
  EXPECT_THROW(table->GetField(1)->SetValue(Variant(u"uvwxyz"), 0u), EqvInternalSQLException);
}

// Decimals: a fixed-length text column (decimals = its minimum length)
// stores a value without its trailing blanks only when decimals apply.
TEST_F(SqlFieldProxyTest, DecimalsAppliedOrNot)
{
  // Length 6 with 4 decimals makes this the fixed form described above.
  auto dict = Dictionary({{u"Fest", qvtShortString, 6, 4}});
  CreateTable(u"Dezimal", dict.get());
  TProxyPtr table = Open(u"Dezimal");
  table->InitRecord();
  TqvSqlFieldProxy* field = table->GetField(0);
  // The input has four characters, two of them blanks. With decimals applied the length byte is 2,
  // otherwise the blanks stay and it is 4.
  field->SetValue(Variant(u"ab  "), false, true);
  EXPECT_EQ(field->GetDataPtr()[0], 2) << "length byte of the stored text without blanks";
  field->SetValue(Variant(u"ab  "), false, false);
  EXPECT_EQ(field->GetDataPtr()[0], 4) << "stored as given";
}

// A text into a wide-text column: the column's bytes hold exactly its units
// (a zero unit too) and zeros after them, over whatever the record held;
// the fixed form drops trailing blanks only where decimals apply; text that
// does not fit is refused or cut; the column is no longer NULL.
TEST_F(SqlFieldProxyTest, WideTextStoresItsUnitsAndZerosAfterThem)
{
  // Two columns of the same width: Breit has no decimals and keeps blanks, Fest has decimals of 2
  // and can lose them.
  auto dict = Dictionary({{u"Breit", qvtWideString, 4}, {u"Fest", qvtWideString, 4, 2}});
  CreateTable(u"Breit", dict.get());
  TProxyPtr table = Open(u"Breit");
  struct TCase {
    int32_t Column;
    std::u16string In;
    bool Truncate;
    bool Decimals;
    std::u16string Stored;  // the units the column holds before its zeros
  };
  // Texts with a zero unit are built with an explicit length, because building from the bare
  // literal would stop at the zero. In the last case just the one trailing blank goes; three units
  // stay, above the minimum of 2.
  const std::vector<TCase> cases = {
      {0, u"abcd", false, true, u"abcd"},
      {0, u"x", false, true, u"x"},
      {0, u"", false, true, u""},
      {0, std::u16string(u"a\0b", 3), false, true, std::u16string(u"a\0b", 3)},
      {0, u"abcde", true, true, u"abcd"},
      {1, u"ab  ", false, true, u"ab"},
      {1, u"ab  ", false, false, u"ab  "},
      {1, u"wx\u20ac ", false, true, u"wx\u20ac"},
  };
  for (const TCase& c : cases) {
    table->InitRecord();
    TqvSqlFieldProxy* field = table->GetField(c.Column);
    // Fills the column with a byte pattern that no expected result contains, so bytes that
    // SetValue fails to overwrite are seen. This has to follow InitRecord and precede SetValue.
    std::memset(field->GetDataPtr(), 0xEE, size_t(field->GetSize()));
    EXPECT_TRUE(field->SetValue(Variant(c.In), c.Truncate, c.Decimals));
    // The expected image covers the whole column: "x" gives its two bytes and then zeros up to the
    // column's size.
    std::vector<uint8_t> expected(size_t(field->GetSize()), 0);
    std::memcpy(expected.data(), c.Stored.data(), c.Stored.size() * 2);
    const uint8_t* data = field->GetDataPtr();
    EXPECT_EQ(std::vector<uint8_t>(data, data + field->GetSize()), expected) << "column " << c.Column;
    // The text is written to the data bytes, but the NULL state is kept apart from them, so it is
    // checked separately; even the empty text is not NULL.
    EXPECT_FALSE(field->IsNull());
  }
  table->InitRecord();
  EXPECT_NE(MessageOf([&] { table->GetField(0)->SetValue(Variant(u"abcde"), false, true); }).find("[Field: Breit]"),
            std::string::npos);
  // The length is counted in units and not up to the first zero, so "abcd" with a zero after it is
  // five units in a column of four.
  EXPECT_NE(MessageOf([&] { table->GetField(0)->SetValue(Variant(std::u16string(u"abcd\0", 5)), false, true); })
                .find("[Field: Breit]"),
            std::string::npos)
      << "a zero unit counts";
}

// Uses counter values above the signed 32-bit range: 0xFFFFFFF1 must read as 4294967281, where a
// signed reading would give -15.
TEST_F(SqlFieldProxyTest, AutoIncReadsAsUnsigned32Bit)
{
  auto dict = Dictionary({{u"Nr", qvtAutoInc}, {u"Name", qvtNullString, 10}});
  CreateTable(u"Zaehler", dict.get());
  TProxyPtr table = Open(u"Zaehler");
  // The proxy reports two types: the one its values are read as, and the one the column was
  // defined with.
  EXPECT_EQ(table->GetField(0)->GetDataType(), qvtWord32);
  EXPECT_EQ(table->GetField(0)->GetRealType(), qvtAutoInc);
  // Sets the last number used, so the next insert takes the one after it.
  ASSERT_EQ(table->GetCursor()->SetAutoIncValue(0xFFFFFFF0), 0);
  table->InitRecord();
  table->GetField(1)->SetValue(Variant(u"a"), false, true);
  ASSERT_EQ(table->InsertRecord(false), 0);
  // The test never sets Nr; the insert assigns it and also leaves it in the database's
  // LastAutoInc.
  EXPECT_EQ(fProxyDatabase.LastAutoInc, int64_t(0xFFFFFFF1));
  ASSERT_TRUE(table->First());
  Variant value;
  table->GetField(0)->GetValue(value);
  EXPECT_EQ(value.AsInt64(), int64_t(0xFFFFFFF1));
}

// Gives its tests one open table with an integer key at 0 and three kinds of BLOB at 1 to 3, plus
// helpers that read through the same proxy.
class SqlFieldProxyBlobTest : public SqlFieldProxyTest {
 protected:
  void SetUp() override
  {
    SqlFieldProxyTest::SetUp();
    auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Memo", qvtBlobMemo}, {u"Wide", qvtBlobWideMemo}, {u"Bin", qvtBlob}});
    CreateTable(u"Notizen", dict.get());
    fTable = Open(u"Notizen");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use fTable
    // without checking it.
    ASSERT_NE(fTable, nullptr);
  }
  void TearDown() override
  {
    // The proxy is released before the base class tears down the environment it was opened in.
    fTable.reset();
    SqlFieldProxyTest::TearDown();
  }
  // Counts by walking the table, so the cursor is moved and the current record is no longer the
  // one set before.
  int32_t Rows()
  {
    int32_t rows = 0;
    for (bool ok = fTable->First(); ok; ok = fTable->Next())
      ++rows;
    return rows;
  }
  // Takes the BLOB number from the current record, so it also sees a BLOB that SetValue has
  // written while the row is not yet posted.
  uint32_t BlobLength(int32_t aColumn)
  {
    uint32_t length = 0;
    EXPECT_EQ(fTable->GetCursor()->DoBlobGetLength(aColumn, length, false, fTable->GetField(aColumn)->GetBlobNr()), 0);
    return length;
  }
  TProxyPtr fTable;
};

// Inserts one row with the three BLOB kinds, then changes the memo of the stored row twice: to a
// shorter text and to an empty one.
TEST_F(SqlFieldProxyBlobTest, MemosAndByteArraysRoundTrip)
{
  fTable->InitRecord();
  fTable->GetField(0)->SetValue(Variant(1), false, true);
  fTable->GetField(1)->SetValue(Variant(u"Grüße aus dem Memo"), false, true);
  fTable->GetField(2)->SetValue(Variant(u"Wide ∑"), false, true);
  fTable->GetField(3)->SetValue(Variant::FromBytes({1, 2, 3, 4, 5}, 1), false, true);
  ASSERT_EQ(fTable->InsertRecord(false), 0);
  ASSERT_TRUE(fTable->First());
  Variant value;
  fTable->GetField(1)->GetValue(value);
  EXPECT_EQ(value.AsString(), u"Grüße aus dem Memo");
  // The text has 18 characters and takes one byte for each, the umlaut and the sharp s included.
  EXPECT_EQ(BlobLength(1), 18u) << "8-bit text in the code page";
  fTable->GetField(2)->GetValue(value);
  EXPECT_EQ(value.AsString(), u"Wide ∑");
  // Six units of two bytes each.
  EXPECT_EQ(BlobLength(2), 12u);
  fTable->GetField(3)->GetValue(value);
  ASSERT_EQ(value.Type(), platform::varByteArray);
  EXPECT_EQ(value.AsBytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // The array's lower bound is kept along with its bytes.
  EXPECT_EQ(value.LowBound(), 1);
  EXPECT_EQ(BlobLength(3), 5u);

  // A shorter text truncates the BLOB; '' frees it and reads NULL.
  fTable->GetField(1)->SetValue(Variant(u"kurz"), false, true);
  // The length is already 4 before PostRecord, because SetValue writes the BLOB at once and the
  // post stores the row.
  EXPECT_EQ(BlobLength(1), 4u);
  ASSERT_EQ(fTable->PostRecord(), 0);
  ASSERT_TRUE(fTable->First());
  fTable->GetField(1)->GetValue(value);
  EXPECT_EQ(value.AsString(), u"kurz");
  // The number must be fetched before the column is emptied, since a NULL column no longer leads
  // to the old BLOB.
  const uint64_t blobNr = fTable->GetField(1)->GetBlobNr();
  // Returns true although the column ends up NULL: emptying is a successful store.
  EXPECT_TRUE(fTable->GetField(1)->SetValue(Variant(u""), false, true));
  EXPECT_TRUE(fTable->GetField(1)->IsNull());
  uint32_t length = 0;
  EXPECT_NE(fTable->GetCursor()->DoBlobGetLength(1, length, false, blobNr), 0) << "the BLOB is gone";
  // The post stores the NULL, so that the fresh read below finds it in the table and not just in
  // the record.
  ASSERT_EQ(fTable->PostRecord(), 0);
  ASSERT_TRUE(fTable->First());
  fTable->GetField(1)->GetValue(value);
  EXPECT_TRUE(value.IsNull());
  EXPECT_FALSE(fTable->GetField(3)->IsBlobLink());
}

// A BLOB that cannot be created, or created but not written, fails the
// value with the cursor's code: the row is not inserted as if all were well,
// and no BLOB of the failed value stays.
TEST_F(SqlFieldProxyBlobTest, FailedBlobCreateOrWriteRaises)
{
  // How many writes a BLOB's create and its write make on this folder.
  platform::TFileFaults::Arm();
  // A trial run on the real table measures the writes, so the test does not depend on a fixed
  // number of them.
  uint64_t probe = 0;
  ASSERT_EQ(fTable->GetCursor()->DoBlobCreate(1, probe), 0);
  const int64_t createWrites = platform::TFileFaults::OperationCount(platform::TFileOpKind::fokWrite);
  ASSERT_EQ(fTable->GetCursor()->DoBlobWrite(1, 0, 3, "abc", probe), 0);
  // Both checks guard the loop below: create must write at least once for failure 1 to hit it, and
  // the BLOB write must add at least one more for createWrites + 1 to hit that.
  ASSERT_GT(createWrites, 0);
  ASSERT_GT(platform::TFileFaults::OperationCount(platform::TFileOpKind::fokWrite), createWrites);
  // Frees the trial BLOB so that nothing of it is left for the real attempts.
  ASSERT_EQ(fTable->GetCursor()->DoBlobFree(1, probe), 0);
  platform::TFileFaults::Disarm();

  // The writes are counted from 1: the create's first, the write's first.
  for (int64_t failAt : {int64_t(1), createWrites + 1}) {
    // Clears the fault and the count of the previous round before the next failure is set.
    platform::TFileFaults::Disarm();
    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokWrite, failAt, EIO);
    fTable->InitRecord();
    fTable->GetField(0)->SetValue(Variant(7), false, true);
    // Stays 0 unless the field's exception arrives, so a silent success fails the check below.
    TqvErrorCode code = 0;
    try {
      fTable->GetField(1)->SetValue(Variant(u"Notiz"), false, true);
      // Runs just when SetValue did not throw; the row it would add is then noticed by the row
      // count.
      fTable->InsertRecord(false);
    } catch (const EqvSqlFieldProxyException& e) {
      code = e.GetErrorCode();
    }
    // Disarmed before the checks, because Rows reads the table and must not meet the injected
    // failure.
    platform::TFileFaults::Disarm();
    EXPECT_NE(code, 0) << "failing write " << failAt;
    EXPECT_TRUE(fTable->GetField(1)->IsNull());
    EXPECT_EQ(Rows(), 0);
  }
}

// Two proxies on one table and a clone look up names. The index is shared through the root table,
// while each lookup has to return the field of the proxy that was asked.
TEST_F(SqlFieldProxyTest, FieldByNameIgnoresCaseThroughTheSharedIndex)
{
  auto dict = Dictionary({{u"Betreff", qvtNullString, 10},
                          {u"Datum", qvtDate},
                          {u"Dat", qvtInt32},
                          {u"Datum_2", qvtInt32}});
  CreateTable(u"Aufgaben", dict.get());
  TProxyPtr first = Open(u"Aufgaben");
  TProxyPtr second = Open(u"Aufgaben");
  auto* root = first->GetTableCursor()->GetRootTable();
  // Opening the table twice has not created the index; the first FieldByName does.
  EXPECT_EQ(root->FindExtender<TqvSqlFieldProxyListExtender>(), nullptr);
  EXPECT_EQ(first->FieldByName(u"DATUM"), first->GetField(1));
  auto* index = root->FindExtender<TqvSqlFieldProxyListExtender>();
  ASSERT_NE(index, nullptr) << "made on first use";
  EXPECT_EQ(second->FieldByName(u"betreff"), second->GetField(0));
  // The second proxy's lookup must find the existing index and not replace it.
  EXPECT_EQ(root->FindExtender<TqvSqlFieldProxyListExtender>(), index) << "one index per root table";
  EXPECT_EQ(first->FieldByName(u"Fehlt"), nullptr);
  // Names that begin like others, and names one letter short or long.
  const struct {
    // "Dat" begins "Datum", which begins "Datum_2", so a lookup that compared only the shorter
    // length would return the wrong field. The empty name must match nothing.
    const char16_t* Name;
    int32_t Field;  // -1: none
  } names[] = {{u"dat", 2}, {u"DAT", 2}, {u"datum_2", 3}, {u"DATUM_2", 3}, {u"datu", -1},
               {u"Datum_", -1}, {u"Datum_22", -1}, {u"Da", -1}, {u"", -1}};
  for (const auto& n : names)
    EXPECT_EQ(first->FieldByName(n.Name), n.Field < 0 ? nullptr : first->GetField(n.Field))
        << platform::Utf16ToUtf8(n.Name);

  TProxyPtr clone = first->Clone(nullptr);
  ASSERT_TRUE(clone->IsTemporary());
  // The result is compared with the clone's own field; a field of first would point at another
  // record.
  EXPECT_EQ(clone->FieldByName(u"dAtUm"), clone->GetField(1));
  EXPECT_EQ(clone->FieldByName(u"Fehlt"), nullptr);
}

// Reads column values from a grouping key in place of the current record. The key carries its
// index, and a column that is not part of that index cannot be read.
TEST_F(SqlFieldProxyTest, GroupKeyNeedsTheColumnInTheGroupingIndex)
{
  auto dict = Dictionary({{u"A", qvtInt32}, {u"B", qvtInt32}});
  AddIndex(dict.get(), u"ByA", {0});
  AddIndex(dict.get(), u"ByB", {1});
  CreateTable(u"Gruppen", dict.get());
  TProxyPtr table = Open(u"Gruppen");
  TqvSqlGroupKey key;
  // The buffer holds four leading bytes and then room for a whole record. The key points into the
  // vector, so it must not be resized while the key is in use.
  std::vector<uint8_t> keyRecord(size_t(4 + table->GetRecordLength()), 0);
  key.Key = keyRecord.data();
  key.Index = table->FindIndexDescriptor(u"ByA");
  key.Fields = table->GetFieldsDescriptor();
  key.KeyDataOffset = 4;
  Variant value;
  EXPECT_EQ(MessageOf([&] { table->GetField(1)->GetValue(&key, false, value, qvtInt32); }),
            "Referenced field \"B\" must be in the grouping list.");
  // A key value sits at the column's normal record offset, counted from KeyDataOffset.
  qvStoreInt32(keyRecord.data() + 4 + table->GetField(0)->GetOffset(), 42);
  table->GetField(0)->GetValue(&key, false, value, qvtInt32);
  EXPECT_EQ(value.AsInteger(), 42);
  // The 42 is still in the buffer; the bit alone makes the value NULL.
  keyRecord[0] = 1;  // NULL bit of key field 0
  table->GetField(0)->GetValue(&key, false, value, qvtInt32);
  EXPECT_TRUE(value.IsNull());

  // Another grouping index: the position found for the first one is not
  // reused.
  key.Index = table->FindIndexDescriptor(u"ByB");
  // Clears the NULL bit first: it belongs to the first key field, which is now B.
  keyRecord[0] = 0;
  qvStoreInt32(keyRecord.data() + 4 + table->GetField(1)->GetOffset(), 7);
  table->GetField(1)->GetValue(&key, false, value, qvtInt32);
  EXPECT_EQ(value.AsInteger(), 7);
  EXPECT_EQ(MessageOf([&] { table->GetField(0)->GetValue(&key, false, value, qvtInt32); }),
            "Referenced field \"A\" must be in the grouping list.");
  // Back to the first index: the position must be worked out again, and 42 is still there because
  // B's 7 went to a different offset.
  key.Index = table->FindIndexDescriptor(u"ByA");
  table->GetField(0)->GetValue(&key, false, value, qvtInt32);
  EXPECT_EQ(value.AsInteger(), 42);
}

// Each column but the last gets a default descriptor before the table is created, and ApplyDefault
// then fills the record without any insert.
TEST_F(SqlFieldProxyTest, ApplyDefaultGivesEachKindsValueAndNullWithout)
{
  auto dict = Dictionary({{u"Konst", qvtInt32}, {u"Leer", qvtNullString, 10}, {u"Heute", qvtDate},
                          {u"Zeit", qvtTime}, {u"Jetzt", qvtDateTime}, {u"Id", qvtGuid},
                          {u"Wer", qvtNullString, 20}, {u"Ohne", qvtInt32}});
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  // The cast relies on the class passed to AddDefaultValue being the one cast to; change both
  // together.
  static_cast<TqvConstDefaultValueDescriptor*>(
      fields->GetField(0)->AddDefaultValue(&TqvConstDefaultValueDescriptor::ClassInfo))
      ->SetAsVariant(Variant(17));
  fields->GetField(1)->AddDefaultValue(&TqvEmptyDefaultValueDescriptor::ClassInfo);
  for (int32_t i : {2, 3, 4})
    fields->GetField(i)->AddDefaultValue(&TqvCurrentDateTimeDefaultValueDescriptor::ClassInfo);
  fields->GetField(5)->AddDefaultValue(&TqvAutoGuidDefaultValueDescriptor::ClassInfo);
  fields->GetField(6)->AddDefaultValue(&TqvCurrentUserDefaultValueDescriptor::ClassInfo);
  CreateTable(u"Vorgaben", dict.get());
  TProxyPtr table = Open(u"Vorgaben");
  table->InitRecord();
  // Covers the seven columns with a default; the eighth is handled separately below.
  for (int32_t i = 0; i < 7; ++i)
    EXPECT_TRUE(table->GetField(i)->ApplyDefault()) << i;
  // Stores 5 first, so that the NULL expected afterwards must come from ApplyDefault clearing the
  // column.
  table->GetField(7)->SetValue(Variant(5), false, true);
  EXPECT_FALSE(table->GetField(7)->ApplyDefault());
  EXPECT_TRUE(table->GetField(7)->IsNull());
  Variant value;
  table->GetField(0)->GetValue(value);
  EXPECT_EQ(value.AsInteger(), 17);
  table->GetField(1)->GetValue(value);
  EXPECT_EQ(value.AsString(), u"");
  // The clock is read after the defaults were applied, so the times differ slightly. The tolerance
  // of 0.01 days is 14.4 minutes.
  const double now = platform::Now();
  table->GetField(2)->GetValue(value);
  // One current-time default serves three types: the date column keeps the whole day, the time
  // column the fraction, and the last one both.
  EXPECT_EQ(value.AsDouble(), std::floor(now));
  table->GetField(3)->GetValue(value);
  EXPECT_NEAR(value.AsDouble(), now - std::floor(now), 0.01);
  table->GetField(4)->GetValue(value);
  EXPECT_NEAR(value.AsDouble(), now, 0.01);
  table->GetField(5)->GetValue(value);
  // 32 hex digits, four hyphens and two braces make 38. The length is checked because the value is
  // new on each run.
  EXPECT_EQ(value.AsString().size(), 38u);
  table->GetField(6)->GetValue(value);
  EXPECT_EQ(value.AsString(), fSession->GetUserName());
}

}  // namespace
}  // namespace qvsqlProxiesField_test
}  // namespace quill::test
