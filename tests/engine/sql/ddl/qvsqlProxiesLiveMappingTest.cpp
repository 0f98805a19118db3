// Live results over a real table: a table proxy's cursor seen through a
// mapping cursor laid out as a select list, and the column calculator that
// computes its computed columns.
//   t: 0 a Int32, 1 b Int32, 2 c NullString(20), 3 g BlobGraphic,
//      4 m BlobMemo; index "ByC" over c
//   rows (a, b, c, g, m): (1, 10, "eins", -, "erste"), (2, 20, "zwei",
//      3 bytes, "zweite"), (3, 30, "drei", empty, -), (4, 40, "vier", -, -)
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerCursorMapping.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesLiveMapping.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/engine/qvsqlFilterStatements.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/sql/query/qvsqlColumnCalculator.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"

namespace quill::test {
namespace qvsqlProxiesLiveMapping_test {
namespace {

using platform::Variant;

// A value as text; a byte array as its bytes in hex.
std::u16string Text(const Variant& aValue)
{
  if (aValue.IsNull())
    return u"<null>";
  if (aValue.Type() != platform::varByteArray)
    return aValue.AsString();
  std::u16string text = u"0x";
  for (uint8_t byte : aValue.AsBytes())
    text += platform::IntToHex(byte, 2);
  return text;
}

// A value expression as the SQL front end builds it: the WHERE node of
// "SELECT * FROM x WHERE <expression>;", with what keeps it alive.
struct TExpression {
  std::u16string Text;
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> Batch;
  TqvSqlNode* Node = nullptr;
};

std::unique_ptr<TExpression> ParseExpression(std::u16string_view aText)
{
  auto expression = std::make_unique<TExpression>();
  ParseSqlCondition(aText, expression->Text, expression->Tokens, expression->Batch);
  TqvSqlRootNode* statement = expression->Batch->GetStatement(0);
  if (auto* tableExp = dynamic_cast<TqvSqlTableExp*>(statement))
    statement = tableExp->GetNonJoinTableExp()->GetTerm()->GetFirstPrimary()->GetSelect();
  auto* select = dynamic_cast<TqvSqlSELECT*>(statement);
  if (select)
    expression->Node = select->GetWhere();
  return expression;
}

class SqlLiveMappingTest : public SqlEngineTest {
 protected:
  void SetUp() override
  {
    SqlEngineTest::SetUp();
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    fields->AddField(u"a", u"", qvtInt32, 0, 0, false);
    fields->AddField(u"b", u"", qvtInt32, 0, 0, false);
    fields->AddField(u"c", u"Titel", qvtNullString, 20, 0, false);
    fields->AddField(u"g", u"", qvtBlobGraphic, 0, 0, false);
    fields->AddField(u"m", u"", qvtBlobMemo, 0, 0, false);
    dict->AddBlobDescriptor();
    dict->EnsureIndicesDescriptor();
    TqvIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(u"ByC", 0, idAllowDuplicates, u"");
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(2);
    ASSERT_EQ(fDatabase->TableCreate(false, u"t", u"", dict.get(), 0, false), 0);
    fProxyDatabase = GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 0, 0);
    std::unique_ptr<TqvSqlTableProxy> writer = Open();
    struct TRow {
      int32_t A;
      std::u16string C;
      Variant G;
      Variant M;
    };
    const TRow rows[] = {
        {1, u"eins", Variant::Null(), Variant(std::u16string(u"erste"))},
        {2, u"zwei", Variant::FromBytes({7, 8, 9}, 1), Variant(std::u16string(u"zweite"))},
        {3, u"drei", Variant::FromBytes({}, 1), Variant::Null()},
        {4, u"vier", Variant::Null(), Variant::Null()},
    };
    for (const TRow& row : rows) {
      writer->InitRecord();
      writer->FieldByName(u"a")->SetValue(Variant(row.A), false, true);
      writer->FieldByName(u"b")->SetValue(Variant(row.A * 10), false, true);
      writer->FieldByName(u"c")->SetValue(Variant(row.C), false, true);
      if (!row.G.IsNull())
        writer->FieldByName(u"g")->SetValue(row.G, false, true);
      if (!row.M.IsNull())
        writer->FieldByName(u"m")->SetValue(row.M, false, true);
      ASSERT_EQ(writer->InsertRecord(false), 0);
    }
  }
  void TearDown() override
  {
    fExpressions.clear();
    SqlEngineTest::TearDown();
  }

  std::unique_ptr<TqvSqlTableProxy> Open()
  {
    return fProxyDatabase->OpenTable(nullptr, u"", u"", true, 1, u"", u"t");
  }
  TqvFieldsDescriptor* BaseFields(TqvSqlTableProxy& aProxy) { return aProxy.GetFieldsDescriptor(); }

  // A context whose column references resolve to the base table's fields.
  std::unique_ptr<TqvSqlContext> BaseContext(TqvFieldsDescriptor* aFields)
  {
    auto context = std::make_unique<TqvSqlContext>(nullptr, 45000.0);
    context->SetExternalFieldCallbacks(
        [aFields](std::u16string_view aName, TqvFieldType& aType, const TqvLocaleDescriptor*& aLocale,
                  int32_t& aDecimals, int32_t& aSize) {
          const int32_t index = aFields->IndexOfField(aName);
          if (index >= 0) {
            TqvFieldDescriptor* field = aFields->GetField(index);
            aType = field->GetType();
            aSize = field->GetUnits();
            aDecimals = field->GetDecPl();
            aLocale = field->GetLocaleDescriptor();
          }
          return index;
        },
        [](int32_t, Variant& aValue) { aValue = Variant::Null(); });
    return context;
  }
  // A select-list entry: a plain column, or a computed one.
  TqvSqlLiveColumn Plain(std::u16string_view aName) { return {std::u16string(aName), nullptr}; }
  TqvSqlLiveColumn Computed(std::u16string_view aName, std::u16string_view aExpression)
  {
    fExpressions.push_back(ParseExpression(aExpression));
    EXPECT_NE(fExpressions.back()->Node, nullptr);
    return {std::u16string(aName), fExpressions.back()->Node};
  }

  // The names of the mapping cursor's fields ("*" marks a hidden one).
  static std::vector<std::u16string> Layout(TqvServerMappingCursor* aCursor)
  {
    std::vector<std::u16string> names;
    TqvFieldsDescriptor* fields = aCursor->GetDictionary()->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields->GetFieldCount(); ++i)
      names.push_back(fields->GetField(i)->GetName() + (fields->GetField(i)->GetFlag() ? u"*" : u""));
    return names;
  }
  // Every row of the cursor, its fields as text joined by "|".
  static std::vector<std::u16string> Rows(TqvAbstractCursor* aCursor)
  {
    std::vector<std::u16string> rows;
    TqvFieldsDescriptor* fields = aCursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> buffer(size_t(fields->GetRecordLength()));
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    TqvErrorCode code = 0;
    while ((code = aCursor->RecordGetNext(0, buffer.data())) == 0) {
      std::u16string row;
      for (int32_t f = 0; f < fields->GetFieldCount(); ++f) {
        Variant value;
        aCursor->GetFieldValue(buffer.data(), f, value);
        row += (f ? u"|" : u"") + Text(value);
      }
      rows.push_back(row);
    }
    EXPECT_EQ(code, qvErrEOF) << "the walk ends at the end of the table";
    return rows;
  }
  // The base table's rows.
  std::vector<std::u16string> BaseRows()
  {
    std::vector<std::u16string> rows;
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, u"t", u"", 0, 1, 0, false), 0);
    if (!cursor)
      return rows;
    for (const std::u16string& row : Rows(cursor))
      rows.push_back(row);
    cursor->Free();
    return rows;
  }
  // Reads the first row of aCursor whose field aField holds aValue into
  // aBuffer (the cursor stays on it).
  static bool Find(TqvAbstractCursor* aCursor, int32_t aField, const std::u16string& aValue,
                   std::vector<uint8_t>& aBuffer)
  {
    aBuffer.assign(size_t(aCursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()), 0);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(0, aBuffer.data()) == 0) {
      Variant value;
      aCursor->GetFieldValue(aBuffer.data(), aField, value);
      if (Text(value) == aValue)
        return true;
    }
    return false;
  }

  TqvSqlDatabaseProxy* fProxyDatabase = nullptr;
  std::vector<std::unique_ptr<TExpression>> fExpressions;
};

const std::vector<std::u16string> kBaseRows = {
    u"1|10|eins|<null>|erste", u"2|20|zwei|0x070809|zweite", u"3|30|drei|<null>|<null>", u"4|40|vier|<null>|<null>"};

// Reordered, renamed and left-out columns, a computed column, the key of
// the active index carried hidden, and the WHERE filter.
TEST_F(SqlLiveMappingTest, TheResultShowsTheSelectListOverFilteredBaseRows)
{
  std::unique_ptr<TqvSqlTableProxy> proxy = Open();
  proxy->SetActiveIndex(u"ByC");
  auto context = BaseContext(BaseFields(*proxy));
  proxy->CreateLiveCursorMapping(context.get(), u"a > 1 AND m IS NULL OR a = 2",
                                 {Plain(u"b"), Computed(u"Summe", u"a * 100 + b"), Computed(u"Titel", u"c"),
                                  Plain(u"a")});
  TqvServerMappingCursor* mapping = proxy->GetMappingCursor();
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(proxy->GetResultCursor(), mapping);
  EXPECT_EQ(Layout(mapping), (std::vector<std::u16string>{u"b", u"Summe", u"Titel", u"a", u"c*"}));
  // In the order of c, the rows that pass the filter.
  EXPECT_EQ(Rows(mapping), (std::vector<std::u16string>{u"30|330|drei|3|drei", u"40|440|vier|4|vier",
                                                        u"20|220|zwei|2|zwei"}));
  TqvSqlLiveCursorMappingHandler* handler = proxy->GetLiveMappingHandler();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->ExternalToInternalField(0), 1);
  EXPECT_EQ(handler->ExternalToInternalField(1), -1);
  EXPECT_EQ(handler->ExternalToInternalField(2), -1);
  EXPECT_EQ(handler->ExternalToInternalField(4), 2);
  EXPECT_EQ(handler->InternalToExternalField(0), 3);
  EXPECT_EQ(handler->InternalToExternalField(3), -1);
  // Freeing the proxy frees the mapping cursor with the base cursor.
  proxy.reset();
  EXPECT_EQ(BaseRows(), kBaseRows);
}

// Writes through the result reach the base row: plain columns are stored,
// columns left out untouched, BLOBs kept by number; a write that changes a
// computed column is refused (10502), never half done.
TEST_F(SqlLiveMappingTest, WritesThroughTheResultReachTheBaseTable)
{
  std::unique_ptr<TqvSqlTableProxy> proxy = Open();
  auto context = BaseContext(BaseFields(*proxy));
  proxy->CreateLiveCursorMapping(context.get(), u"",
                                 {Plain(u"a"), Computed(u"Doppelt", u"b * 2"), Plain(u"m")});
  TqvServerMappingCursor* mapping = proxy->GetMappingCursor();
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(Layout(mapping), (std::vector<std::u16string>{u"a", u"Doppelt", u"m"}));
  TqvFieldsDescriptor* fields = mapping->GetDictionary()->GetFieldsDescriptor();

  // The BLOB number is the base row's own.
  std::vector<uint8_t> record;
  ASSERT_TRUE(Find(mapping, 0, u"2", record));
  uint8_t blobBytes[8] = {};
  bool isNull = true;
  fields->GetRecordFieldData(2, record.data(), blobBytes, isNull);
  ASSERT_FALSE(isNull);
  std::vector<uint8_t> base;
  ASSERT_TRUE(Find(proxy->GetCursor(), 0, u"2", base));
  uint8_t baseBlobBytes[8] = {};
  proxy->GetFieldsDescriptor()->GetRecordFieldData(4, base.data(), baseBlobBytes, isNull);
  EXPECT_EQ(std::vector<uint8_t>(blobBytes, blobBytes + 8), std::vector<uint8_t>(baseBlobBytes, baseBlobBytes + 8));

  // a and the computed column changed: refused, nothing stored. a alone:
  // stored, b, c, g and m stay as they were.
  ASSERT_TRUE(Find(mapping, 0, u"2", record));
  fields->SetRecordFieldValue(record.data(), 0, Variant(int32_t{22}));
  fields->SetRecordFieldValue(record.data(), 1, Variant(int32_t{-1}));
  EXPECT_EQ(mapping->RecordModify(record.data(), true), qvErrReadOnlyField);
  EXPECT_EQ(BaseRows(), kBaseRows);
  ASSERT_TRUE(Find(mapping, 0, u"2", record));
  fields->SetRecordFieldValue(record.data(), 0, Variant(int32_t{22}));
  ASSERT_EQ(mapping->RecordModify(record.data(), true), 0);
  std::vector<std::u16string> expected = kBaseRows;
  expected[1] = u"22|20|zwei|0x070809|zweite";
  EXPECT_EQ(BaseRows(), expected);
  EXPECT_EQ(Rows(mapping)[1], u"22|40|zweite");

  // An insert fills the mapped columns, and may give a computed column
  // only the value it computes; a delete removes the base row.
  fields->InitRecord(record.data());
  fields->SetRecordFieldValue(record.data(), 0, Variant(int32_t{5}));
  fields->SetRecordFieldValue(record.data(), 1, Variant(int32_t{99}));
  EXPECT_EQ(mapping->RecordInsert(0, record.data()), qvErrReadOnlyField);
  EXPECT_EQ(BaseRows(), expected);
  fields->InitRecord(record.data());
  fields->SetRecordFieldValue(record.data(), 0, Variant(int32_t{5}));
  ASSERT_EQ(mapping->RecordInsert(0, record.data()), 0);
  expected.push_back(u"5|<null>|<null>|<null>|<null>");
  EXPECT_EQ(BaseRows(), expected);
  ASSERT_TRUE(Find(mapping, 0, u"1", record));
  ASSERT_EQ(mapping->RecordDelete(), 0);
  expected.erase(expected.begin());
  EXPECT_EQ(BaseRows(), expected);
}

TEST_F(SqlLiveMappingTest, AFilterThatDoesNotParseLeavesTheProxyAsItWas)
{
  std::unique_ptr<TqvSqlTableProxy> proxy = Open();
  auto context = BaseContext(BaseFields(*proxy));
  EXPECT_ANY_THROW(proxy->CreateLiveCursorMapping(context.get(), u"a > > 1", {Plain(u"a")}));
  EXPECT_EQ(proxy->GetMappingCursor(), nullptr);
  EXPECT_EQ(Rows(proxy->GetCursor()), kBaseRows);
}

// The column calculator over records of t.
TEST_F(SqlLiveMappingTest, TheCalculatorReadsPlainFieldsAndBlobs)
{
  std::unique_ptr<TqvSqlTableProxy> proxy = Open();
  TqvServerBaseCursor* cursor = proxy->GetCursor();
  TqvFieldsDescriptor* fields = BaseFields(*proxy);
  std::map<int32_t, std::vector<uint8_t>> records;
  for (const char16_t* key : {u"1", u"2", u"3"})
    ASSERT_TRUE(Find(cursor, 0, key, records[key[0] - u'0']));
  // Row 3's buffer gets a new empty BLOB graphic (an empty value written
  // through a proxy is stored as NULL).
  TqvBlobNr empty = 0;
  ASSERT_EQ(cursor->BlobCreate(3, empty), 0);
  uint8_t bytes[8] = {};
  for (int i = 0; i < 8; ++i)
    bytes[i] = uint8_t(empty >> (8 * i));
  fields->SetRecordFieldData(3, records[3].data(), bytes);
  auto calculate = [&](platform::TObject* aCursor, std::u16string_view aExpression, int32_t aRow) {
    std::unique_ptr<TqvSqlColumnCalculator, platform::TFreeObject> calculator(
        platform::Create<TqvSqlColumnCalculator>(fields, aExpression, aCursor));
    Variant value;
    calculator->Calculate(records[aRow].data(), value);
    return value;
  };
  EXPECT_EQ(Text(calculate(nullptr, u"a * 3 + b", 2)), u"26");
  EXPECT_EQ(Text(calculate(nullptr, u"c || '!'", 1)), u"eins!");
  EXPECT_EQ(Text(calculate(cursor, u"m", 1)), u"erste");
  // A BLOB graphic of 3 bytes is a byte array 1 .. 3; an empty BLOB and a
  // NULL BLOB are NULL.
  const Variant graphic = calculate(cursor, u"g", 2);
  ASSERT_FALSE(graphic.IsNull());
  EXPECT_EQ(graphic.LowBound(), 1);
  EXPECT_EQ(graphic.HighBound(), 3);
  EXPECT_EQ(graphic.AsBytes(), (std::vector<uint8_t>{7, 8, 9}));
  ASSERT_FALSE(fields->IsRecordFieldNull(3, records[3].data()));
  EXPECT_TRUE(calculate(cursor, u"g", 3).IsNull());
  EXPECT_TRUE(calculate(cursor, u"g", 1).IsNull());
  EXPECT_TRUE(calculate(cursor, u"m", 3).IsNull());

  // Without a cursor a BLOB field is unknown to the expression.
  std::unique_ptr<TqvSqlColumnCalculator, platform::TFreeObject> noCursor(
      platform::Create<TqvSqlColumnCalculator>(fields, u"g", nullptr));
  EXPECT_FALSE(noCursor->HasCursor());
  TqvFieldType type = qvtBoolean;
  int32_t size = 0;
  int32_t decimals = 0;
  const TqvLocaleDescriptor* locale = nullptr;
  EXPECT_EQ(noCursor->GetFieldInfo(u"G", type, size, decimals, locale), -1);
  EXPECT_EQ(noCursor->GetFieldInfo(u"C", type, size, decimals, locale), 2);
  EXPECT_EQ(type, qvtNullString);
  EXPECT_EQ(size, 20);
  EXPECT_LT(noCursor->GetFieldInfo(u"nichts", type, size, decimals, locale), 0);
  Variant value;
  EXPECT_ANY_THROW(noCursor->Calculate(records[2].data(), value));
}

TEST_F(SqlLiveMappingTest, CalculatorTextsThatDoNotCompileAreRefusedWithTheirPositions)
{
  std::unique_ptr<TqvSqlTableProxy> proxy = Open();
  TqvFieldsDescriptor* fields = BaseFields(*proxy);
  struct TCase {
    const char16_t* Expression;
    const char16_t* Prefix;
  };
  const TCase cases[] = {
      {u"a ] b", u"Invalid token: error at line 1 pos 25"},
      {u"a +", u"Syntax error at line 1 pos 26: "},
      {u"a\n+ * b", u"Syntax error at line 2 pos 3: "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Expression));
    std::u16string message;
    try {
      platform::Create<TqvSqlColumnCalculator>(fields, c.Expression, nullptr)->Free();
    } catch (const EqvBaseException& e) {
      message = e.Message();
    }
    const std::u16string prefix = c.Prefix;
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << platform::Utf16ToUtf8(message);
  }
  // Any other object than a cursor is refused.
  TqvItemPtr<TqvServerDataDict> notACursor(qvNewItem<TqvServerDataDict>());
  EXPECT_THROW(platform::Create<TqvSqlColumnCalculator>(fields, u"a", notACursor.get())->Free(),
               platform::EInvalidCast);
}

}  // namespace
}  // namespace qvsqlProxiesLiveMapping_test
}  // namespace quill::test
