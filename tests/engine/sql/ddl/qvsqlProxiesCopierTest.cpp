/*
 * Checks how a record copier moves rows from one table proxy to another. Each test pairs source
 * and target fields with AddField, which also settles the kind of copier for the pair, then walks
 * the source, calls CopyRecord and inserts the target record. The rows are read back as text and
 * compared. The cases differ in what they pair: equal layouts move as one block, while reordered,
 * missing or converted columns are copied field by field, and BLOBs become links or copies
 * depending on the target and on the owner of the source. The source tables are filled in SetUp,
 * and their proxies must be released before the base TearDown.
 */
#include "engine/sql/ddl/qvsqlProxiesCopier.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server/qvsrServerTableCursor.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/fakes/SqlFakes.h"

namespace quill::test {
namespace qvsqlProxiesCopier_test {
namespace {

using platform::Variant;

// A statement node standing for a joined table expression that reads a
// system table.
class TJoinWithSystemTable : public sqltest::TFakeStatement, public IqvSqlSystemTableReader {
 public:
  using sqltest::TFakeStatement::TFakeStatement;
  // The answer true is what turns BLOB links off for a source that this node owns while its fields
  // are being paired.
  bool UsesSystemTable() const override { return true; }
};

// Supplies the table "Quelle" with the rows 1|Name 1|1.5, 2|NULL|3 and 3|Name 3|4.5, which the
// tests expect to find again in their targets.
class SqlRecordCopierTest : public SqlProxyTest {
 protected:
  void SetUp() override
  {
    SqlProxyTest::SetUp();
    auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Name", qvtNullString, 12}, {u"Wert", qvtDouble}});
    CreateTable(u"Quelle", dict.get());
    fSource = Open(u"Quelle");
    for (int32_t i = 1; i <= 3; ++i) {
      fSource->InitRecord();
      fSource->GetField(0)->SetValue(Variant(i), false, true);
      // Row 2 gets no name, so every copy also has to carry a NULL across.
      if (i != 2)
        fSource->GetField(1)->SetValue(Variant(u"Name " + platform::IntToStr(i)), false, true);
      fSource->GetField(2)->SetValue(Variant(i * 1.5), false, true);
      ASSERT_EQ(fSource->InsertRecord(false), 0);
    }
  }
  void TearDown() override
  {
    // Left to the member's destructor, the proxy would go only after the base TearDown had run.
    fSource.reset();
    SqlProxyTest::TearDown();
  }

  // A proxy on a new cursor-owned temporary table of the layout.
  TProxyPtr Temporary(const std::vector<TColumn>& aColumns)
  {
    auto dict = Dictionary(aColumns);
    TqvServerTableCursor* cursor = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dict.get());
    auto proxy = std::make_unique<TqvSqlTableProxy>(nullptr, &fProxyDatabase, cursor, u"", u"");
    proxy->SetTemporary(true);
    return proxy;
  }
  // Copies every source row with aCopier into aTarget and inserts it.
  static void CopyAll(TqvSqlTableProxy& aSource, TqvSqlTableProxy& aTarget, TqvSqlRecordCopier& aCopier)
  {
    // InitRecord comes before each copy so that a target column without a copier stays NULL
    // instead of keeping the value of the row before. The assertion leaves only this helper; the
    // calling test goes on and fails again on the rows it compares.
    for (bool ok = aSource.First(); ok; ok = aSource.Next()) {
      aTarget.InitRecord();
      aCopier.CopyRecord();
      ASSERT_EQ(aTarget.InsertRecord(false), 0);
    }
  }
  static std::vector<std::u16string> Texts(TqvSqlTableProxy& aTable)
  {
    // Builds one text per row with "|" between the columns and "-" for NULL, so row 2 of "Quelle"
    // reads "2|-|3".
    std::vector<std::u16string> rows;
    for (bool ok = aTable.First(); ok; ok = aTable.Next()) {
      std::u16string row;
      for (int32_t i = 0; i < aTable.GetFieldCount(); ++i) {
        Variant value;
        aTable.GetField(i)->GetValue(value);
        row += (i ? u"|" : u"") + (value.IsNull() ? std::u16string(u"-") : value.AsString());
      }
      rows.push_back(row);
    }
    return rows;
  }

  TProxyPtr fSource;
};

// The pair choices and their copies, value by value.
TEST_F(SqlRecordCopierTest, EqualLayoutsInOrderMoveWholeRecords)
{
  // Types, lengths and order equal those of "Quelle", which is the condition for moving whole
  // records.
  TProxyPtr target = Temporary({{u"Nr", qvtInt32}, {u"Name", qvtNullString, 12}, {u"Wert", qvtDouble}});
  TqvSqlRecordCopier copier(false);
  for (int32_t i = 0; i < 3; ++i)
    copier.AddField(fSource->GetField(i), target->GetField(i));
  EXPECT_TRUE(copier.GetCopier(0)->Is<TqvSqlNarrowMapFieldCopier>());
  CopyAll(*fSource, *target, copier);
  EXPECT_TRUE(copier.IsWholeRecord());
  // Three source rows give three block moves; a copy per field would leave the counter at 0.
  EXPECT_EQ(copier.GetBlockMoves(), 3) << "one block move per record";
  EXPECT_EQ(Texts(*target), (std::vector<std::u16string>{u"1|Name 1|1.5", u"2|-|3", u"3|Name 3|4.5"}));
}

// Three pairings that each break one condition of the block move: the order of the pairs, the full
// set of columns, and equal types.
TEST_F(SqlRecordCopierTest, OutOfOrderOrAColumnLeftOutCopiesPerField)
{
  {
    TProxyPtr target = Temporary({{u"Nr", qvtInt32}, {u"Name", qvtNullString, 12}, {u"Wert", qvtDouble}});
    TqvSqlRecordCopier copier(false);
    // The pairs themselves match column for column; only their order 1, 0, 2 differs from the
    // record.
    copier.AddField(fSource->GetField(1), target->GetField(1));
    copier.AddField(fSource->GetField(0), target->GetField(0));
    copier.AddField(fSource->GetField(2), target->GetField(2));
    CopyAll(*fSource, *target, copier);
    EXPECT_FALSE(copier.IsWholeRecord());
    EXPECT_EQ(copier.GetBlockMoves(), 0);
    EXPECT_EQ(Texts(*target), (std::vector<std::u16string>{u"1|Name 1|1.5", u"2|-|3", u"3|Name 3|4.5"}));
  }
  {
    TProxyPtr target = Temporary({{u"Nr", qvtInt32}, {u"Name", qvtNullString, 12}, {u"Wert", qvtDouble}});
    TqvSqlRecordCopier copier(false);
    // "Wert" gets no copier, so its column has to read NULL in every row.
    copier.AddField(fSource->GetField(0), target->GetField(0));
    copier.AddField(fSource->GetField(1), target->GetField(1));
    CopyAll(*fSource, *target, copier);
    EXPECT_FALSE(copier.IsWholeRecord());
    EXPECT_EQ(Texts(*target), (std::vector<std::u16string>{u"1|Name 1|-", u"2|-|-", u"3|Name 3|-"}));
  }
  {
    // Another type converts through the mapper.
    TProxyPtr target = Temporary({{u"Nr", qvtInt64}, {u"Name", qvtWideString, 20}, {u"Wert", qvtCurrency}});
    // All three columns change type, yet the texts stay the same, since 1.5, 3 and 4.5 fit a
    // currency value exactly.
    TqvSqlRecordCopier copier(false);
    for (int32_t i = 0; i < 3; ++i)
      copier.AddField(fSource->GetField(i), target->GetField(i));
    CopyAll(*fSource, *target, copier);
    EXPECT_FALSE(copier.IsWholeRecord());
    EXPECT_EQ(Texts(*target), (std::vector<std::u16string>{u"1|Name 1|1.5", u"2|-|3", u"3|Name 3|4.5"}));
  }
}

// Positions 255 and 256 take the wide copiers; a value the target cannot
// hold ends the same way in narrow and wide copiers.
TEST_F(SqlRecordCopierTest, WideCopiersFromPosition256AndTheSameMapperAnswers)
{
  // 260 columns put positions 255 and 256, the two sides of the limit, into both tables. The
  // source holds 64-bit and the target 16-bit integers, so some values cannot fit.
  std::vector<TColumn> wide, narrowTarget;
  for (int32_t i = 0; i < 260; ++i) {
    wide.push_back({u"F" + platform::IntToStr(i), qvtInt64});
    narrowTarget.push_back({u"F" + platform::IntToStr(i), qvtInt16});
  }
  auto dict = Dictionary(wide);
  CreateTable(u"Breit", dict.get());
  TProxyPtr source = Open(u"Breit");
  TProxyPtr target = Temporary(narrowTarget);
  TqvSqlRecordCopier copier(false);
  copier.AddField(source->GetField(255), target->GetField(255));
  copier.AddField(source->GetField(256), target->GetField(256));
  copier.AddField(source->GetField(1), target->GetField(1));
  // Position 255 is the last one with a narrow copier and 256 the first with a wide one. Comparing
  // the class info addresses demands exactly these classes.
  EXPECT_EQ(&copier.GetCopier(0)->ClassType(), &TqvSqlNarrowMapFieldCopier::ClassInfo);
  EXPECT_EQ(&copier.GetCopier(1)->ClassType(), &TqvSqlMapFieldCopier::ClassInfo);

  struct TOutcome {
    std::u16string Text;
    TqvErrorCode Code = 0;
  };
  // Runs one copier on fresh records and reports either the target's text or the error code. The
  // target is preset to 7, so a copy that silently did nothing shows up as "7".
  const auto outcome = [&](TqvSqlAbstractFieldCopier* aCopier, int64_t aValue) {
    source->InitRecord();
    aCopier->GetSource()->SetValue(Variant(aValue), false, true);
    target->InitRecord();
    aCopier->GetTarget()->SetValue(Variant(7), false, true);
    TOutcome result;
    try {
      aCopier->Copy();
      Variant value;
      aCopier->GetTarget()->GetValue(value);
      result.Text = value.IsNull() ? u"NULL" : value.AsString();
    } catch (const EqvSqlMapFieldCopierException& e) {
      result.Code = e.GetErrorCode();
    }
    return result;
  };
  // A 16-bit integer holds -32768 to 32767: 123 and -32768 fit, the lower one just so, while 70000
  // and -70000 lie outside on either side.
  for (int64_t value : {int64_t(123), int64_t(-32768), int64_t(70000), int64_t(-70000)}) {
    const TOutcome narrow = outcome(copier.GetCopier(0), value);
    const TOutcome wideOne = outcome(copier.GetCopier(1), value);
    EXPECT_EQ(narrow.Text, wideOne.Text) << value;
    EXPECT_EQ(narrow.Code, wideOne.Code) << value;
    if (value == 123)
      EXPECT_EQ(narrow.Text, u"123");
    // Cutting 70000 down to 16 bits would leave 4464 (70000 - 65536); the copy must raise or give
    // NULL instead.
    if (value == 70000)
      EXPECT_TRUE(narrow.Code != 0 || narrow.Text == u"NULL") << "no silent wrong value";
  }
  // A NULL source makes the target NULL in both.
  source->InitRecord();
  // The target fields start at 1, so a NULL afterwards can only come from the copy.
  target->InitRecord();
  target->GetField(255)->SetValue(Variant(1), false, true);
  target->GetField(256)->SetValue(Variant(1), false, true);
  copier.GetCopier(0)->Copy();
  copier.GetCopier(1)->Copy();
  EXPECT_TRUE(target->GetField(255)->IsNull());
  EXPECT_TRUE(target->GetField(256)->IsNull());

  // A copier target keeps its buffer.
  std::vector<uint8_t> other(size_t(target->GetRecordLength()));
  // Pairing has tied the copier to the target's record buffer, so exchanging that buffer is
  // refused with an assertion.
  EXPECT_THROW(target->SwapRecordBuffer(other.data()), platform::EAssertionFailed);
  // The swap hands back the buffer used until then. It has to be put back, because "other" is
  // destroyed before the source proxy at the end of the test.
  uint8_t* own = source->SwapRecordBuffer(other.data());
  EXPECT_EQ(source->SwapRecordBuffer(own), other.data()) << "the source side may swap";
}

// Adds the table "Notizen" with a memo and a picture BLOB in each of two rows, next to the tables
// of the base fixture.
class SqlBlobCopierTest : public SqlRecordCopierTest {
 protected:
  void SetUp() override
  {
    SqlRecordCopierTest::SetUp();
    auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Memo", qvtBlobMemo}, {u"Bild", qvtBlob}});
    CreateTable(u"Notizen", dict.get());
    fNotes = Open(u"Notizen");
    for (int32_t i = 1; i <= 2; ++i) {
      fNotes->InitRecord();
      fNotes->GetField(0)->SetValue(Variant(i), false, true);
      fNotes->GetField(1)->SetValue(Variant(u"Notiz " + platform::IntToStr(i)), false, true);
      // The first byte is the row number, so a picture that ends up in the wrong row is noticed.
      fNotes->GetField(2)->SetValue(Variant::FromBytes({uint8_t(i), 2, 3}, 1), false, true);
      ASSERT_EQ(fNotes->InsertRecord(false), 0);
    }
  }
  void TearDown() override
  {
    fNotes.reset();
    SqlRecordCopierTest::TearDown();
  }
  std::vector<std::u16string> BlobTexts(TqvSqlTableProxy& aTable)
  {
    // Gives the memo, the picture's first byte and the picture's length, as in "Notiz 1|1,3".
    // Every picture must hold at least one byte, since the first is read without a check.
    std::vector<std::u16string> rows;
    for (bool ok = aTable.First(); ok; ok = aTable.Next()) {
      Variant memo, picture;
      aTable.GetField(1)->GetValue(memo);
      aTable.GetField(2)->GetValue(picture);
      rows.push_back(memo.AsString() + u"|" + platform::IntToStr(picture.AsBytes()[0]) + u"," +
                     platform::IntToStr(int32_t(picture.AsBytes().size())));
    }
    return rows;
  }
  TProxyPtr fNotes;
};

// The same two rows go through four kinds of copy: as links, as links of links, as new BLOBs, and
// by value because of the source's owner.
TEST_F(SqlBlobCopierTest, BlobsBecomeLinksInTemporaryTablesAndCopiesInBaseTables)
{
  const std::vector<std::u16string> expected{u"Notiz 1|1,3", u"Notiz 2|2,3"};
  {
    // Into a temporary table: links to the base table's BLOBs.
    TProxyPtr target = Temporary({{u"Nr", qvtInt32}, {u"Memo", qvtBlobMemo}, {u"Bild", qvtBlob}});
    TqvSqlRecordCopier copier(false);
    for (int32_t i = 0; i < 3; ++i)
      copier.AddField(fNotes->GetField(i), target->GetField(i));
    EXPECT_TRUE(copier.GetCopier(1)->Is<TqvSqlBLOBFieldRefCopier>());
    EXPECT_TRUE(copier.GetCopier(2)->Is<TqvSqlBLOBFieldRefCopier>());
    // The link copies run inside a transaction, whereas the copies by value further down run
    // without one.
    ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
    CopyAll(*fNotes, *target, copier);
    ASSERT_EQ(fDatabase->Commit(), 0);
    // Layout and order are equal here too, but BLOB columns rule out moving the record as one
    // block.
    EXPECT_FALSE(copier.IsWholeRecord());
    EXPECT_EQ(BlobTexts(*target), expected);
    ASSERT_TRUE(target->First());
    EXPECT_TRUE(target->GetField(1)->IsBlobLink());

    // A link of a link leads to the base table's BLOB.
    TProxyPtr second = Temporary({{u"Nr", qvtInt32}, {u"Memo", qvtBlobMemo}, {u"Bild", qvtBlob}});
    TqvSqlRecordCopier linkCopier(false);
    for (int32_t i = 0; i < 3; ++i)
      linkCopier.AddField(target->GetField(i), second->GetField(i));
    EXPECT_TRUE(linkCopier.GetCopier(1)->Is<TqvSqlBLOBFieldRefCopier>()) << "a temporary source whose BLOB links";
    ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
    CopyAll(*target, *second, linkCopier);
    ASSERT_EQ(fDatabase->Commit(), 0);
    EXPECT_EQ(BlobTexts(*second), expected);
  }
  {
    // Into a base table: new BLOBs with the same bytes.
    auto dict = Dictionary({{u"Nr", qvtInt32}, {u"Memo", qvtBlobMemo}, {u"Bild", qvtBlob}});
    CreateTable(u"Kopie", dict.get());
    TProxyPtr target = Open(u"Kopie");
    TqvSqlRecordCopier copier(false);
    for (int32_t i = 0; i < 3; ++i)
      copier.AddField(fNotes->GetField(i), target->GetField(i));
    CopyAll(*fNotes, *target, copier);
    EXPECT_EQ(BlobTexts(*target), expected);
    ASSERT_TRUE(target->First());
    EXPECT_FALSE(target->GetField(1)->IsBlobLink());
    // The copy is its own: changing it leaves the source alone.
    target->GetField(1)->SetValue(Variant(u"geändert"), false, true);
    ASSERT_EQ(target->PostRecord(), 0);
    EXPECT_EQ(BlobTexts(*fNotes), expected);

    // Rows copied without emptying the buffer in between each get a BLOB
    // of their own: no row writes into the BLOB of the row before.
    CreateTable(u"Kopie2", dict.get());
    TProxyPtr again = Open(u"Kopie2");
    TqvSqlRecordCopier copier2(false);
    for (int32_t i = 0; i < 3; ++i)
      copier2.AddField(fNotes->GetField(i), again->GetField(i));
    // The buffer is emptied once, before the loop, so row 2 is copied over a record that still
    // holds row 1 and its BLOBs. If those were reused, both rows would read "Notiz 2|2,3".
    again->InitRecord();
    for (bool ok = fNotes->First(); ok; ok = fNotes->Next()) {
      copier2.CopyRecord();
      ASSERT_EQ(again->InsertRecord(false), 0);
    }
    EXPECT_EQ(BlobTexts(*again), expected);
  }
  {
    // A source joined with a system table copies by value.
    TJoinWithSystemTable* join = platform::Create<TJoinWithSystemTable>(nullptr);
    // The owner counts only while the fields are paired. It is taken off the source before it is
    // freed, so the proxy never points to a dead node, and the copier keeps its decision.
    fNotes->SetOwner(join);
    TProxyPtr target = Temporary({{u"Nr", qvtInt32}, {u"Memo", qvtBlobMemo}, {u"Bild", qvtBlob}});
    TqvSqlRecordCopier copier(false);
    for (int32_t i = 0; i < 3; ++i)
      copier.AddField(fNotes->GetField(i), target->GetField(i));
    fNotes->SetOwner(nullptr);
    join->Free();
    EXPECT_TRUE(copier.GetCopyBlobsByValue());
    EXPECT_FALSE(copier.GetCopier(1)->Is<TqvSqlBLOBFieldRefCopier>());
    CopyAll(*fNotes, *target, copier);
    EXPECT_EQ(BlobTexts(*target), expected);
    // The layout is that of the first case, which produced links; only the source's owner made the
    // difference.
    ASSERT_TRUE(target->First());
    EXPECT_FALSE(target->GetField(1)->IsBlobLink());
  }
}

}  // namespace
}  // namespace qvsqlProxiesCopier_test
}  // namespace quill::test
