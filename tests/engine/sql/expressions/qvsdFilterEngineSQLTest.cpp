/*
 * Checks the stored form of a SQL filter descriptor and the engine that applies its condition to
 * records. The descriptor tests write a condition to a memory stream and read it back, either
 * whole through ReadFromStream or from the kind byte on through CreateFromStream. The engine tests
 * go from condition text to descriptor to engine, and the engine takes its statement from the
 * global SqlFilterStatementClass. A TStatementClassScope must therefore be in place before Engine
 * is called. TDivisionFilter serves as that statement, and its shared evaluation count shows which
 * records reached it.
 */
#include "engine/sql/expressions/qvsdFilterEngineSQL.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/sql/qvsqlException.h"
#include "platform/Streams.h"
#include "platform/Variants.h"

namespace quill {
namespace qvsdFilterEngineSQL_test {
namespace {

// Descriptors and engines are released with Free(), so a unique_ptr holding one needs this deleter
// in place of delete.
struct TFree {
  void operator()(platform::TObject* aObject) const { aObject->Free(); }
};
template <class T>
using TOwned = std::unique_ptr<T, TFree>;

// A table of three fields: Num (Int32), Name (NullString 20), Memo (BLOB memo).
class TFilterRows {
 public:
  TFilterRows() : fDictionary(qvNewItem<TqvDataDictionary>())
  {
    // The order fixes the indexes the tests use as plain numbers: Num is 0, Name 1, Memo 2.
    Fields()->AddField(u"Num", u"", qvtInt32, 0, 0, false);
    Fields()->AddField(u"Name", u"", qvtNullString, 20, 0, false);
    Fields()->AddField(u"Memo", u"", qvtBlobMemo, 0, 0, false);
  }
  TqvFieldsDescriptor* Fields() const { return fDictionary->GetFieldsDescriptor(); }
  std::vector<uint8_t> Row(int32_t aNum) const
  {
    std::vector<uint8_t> record(static_cast<size_t>(Fields()->GetRecordLength()));
    // InitRecord comes first because only Num is set afterwards; the other two fields keep what it
    // leaves in them.
    Fields()->InitRecord(record.data());
    Fields()->SetRecordFieldValue(record.data(), 0, platform::Variant(aNum));
    return record;
  }

 private:
  std::unique_ptr<TqvDataDictionary> fDictionary;
};

// The fields of a descriptor, from a source that says it can read BLOBs
// (as a cursor does).
class TCursorLikeSource : public TqvInterfacedObject, public IqvFieldsSource {
  QV_CLASS(TCursorLikeSource)
 public:
  // The descriptor is borrowed, so the TFilterRows that owns it must outlive this source.
  explicit TCursorLikeSource(TqvFieldsDescriptor* aFields) : fFields(aFields) {}
  int32_t _AddRef() noexcept override { return TqvInterfacedObject::_AddRef(); }
  int32_t _Release() noexcept override { return TqvInterfacedObject::_Release(); }
  bool GetRecordFieldRaw(int32_t aIndex, uint16_t& aCodePage, const uint8_t*& aData, bool& aIsNull, uint16_t& aUnits,
                         uint16_t& aType, const uint8_t* aRecord) override
  {
    return fFields->GetRecordFieldRaw(aIndex, aCodePage, aData, aIsNull, aUnits, aType, aRecord);
  }
  void GetRecordFieldValue(const uint8_t* aRecord, int32_t aIndex, platform::Variant& aValue) override
  {
    fFields->GetRecordFieldValue(aRecord, aIndex, aValue);
  }
  // Nonzero although GetCursor gives null: the BLOB test needs only the claim, as no test here
  // reads a memo's content.
  int32_t HasCursor() override { return 1; }
  int32_t IndexOfField(std::u16string_view aName) const override { return fFields->IndexOfField(aName); }
  int32_t GetFieldCount() const override { return fFields->GetFieldCount(); }
  IqvFieldInfo* GetFieldInfo(int32_t aIndex) override { return fFields->GetFieldInfo(aIndex); }
  platform::TObject* GetCursor() override { return nullptr; }
  int32_t GetKeyDataOffset() override { return 0; }

 private:
  TqvFieldsDescriptor* fFields;
};
QV_IMPLEMENT_CLASS(TCursorLikeSource, TqvInterfacedObject)

// The filter statement of the tests: the condition "100 / Num > 10" over
// the field its text names; a zero raises as the division would.
class TDivisionFilter : public TqvBaseSqlFilterStatement {
  QV_CLASS_META(TDivisionFilter, TqvSqlFilterStatementClass)
 public:
  TDivisionFilter(IqvFieldsSource* aSource, std::u16string_view aCondition)
      : TqvBaseSqlFilterStatement(aSource, aCondition)
  {
    TqvLocaleDescriptor* locale = nullptr;
    int32_t decimals = 0, units = 0;
    // The whole condition text is taken as a column name. A negative index means the field is
    // unknown or hidden, and raising here makes the construction of the engine fail.
    fField = GetFieldInfo(aCondition, fType, locale, decimals, units);
    if (fField < 0)
      throw EqvInternalSQLException(u"Unknown column %s", {aCondition});
  }
  bool Evaluate() override
  {
    // Counted before anything can return or raise, so a record with a zero divisor counts as well.
    ++Evaluations;
    platform::Variant value;
    GetFieldValue(fField, value);
    if (value.IsNull())
      return false;
    const int32_t divisor = value.AsInteger();
    if (divisor == 0)
      throw EqvInternalSQLException(u"Division by zero");
    // Integer division: 5 gives 20 and passes, 50 gives 2 and fails. Of the positive divisors just
    // 1 to 9 match, since 100 / 9 is 11 and 100 / 10 is exactly 10.
    return 100 / divisor > 10;
  }
  // Static because the engine makes the statement itself; all instances share it, so a test sets
  // it to 0 before counting.
  static inline int32_t Evaluations = 0;

 private:
  int32_t fField = -1;
  TqvFieldType fType = qvtInt32;
};
QV_IMPLEMENT_CLASS_META(TDivisionFilter, TqvBaseSqlFilterStatement, TqvSqlFilterStatementClass,
                        &qvSqlFilterStatementFactory<TDivisionFilter>)

// Installs a statement class for one test and puts the previous one back.
class TStatementClassScope {
 public:
  // The old class is saved before the body overwrites it. The destructor restores it also when a
  // failed ASSERT or an exception ends the test early.
  explicit TStatementClassScope(const TqvSqlFilterStatementClass* aClass) : fPrevious(SqlFilterStatementClass)
  {
    SqlFilterStatementClass = aClass;
  }
  ~TStatementClassScope() { SqlFilterStatementClass = fPrevious; }

 private:
  const TqvSqlFilterStatementClass* fPrevious;
};

// The bytes begin with the class name, so they suit ReadFromStream but not ReadBody. They are
// copied out because the stream's memory ends with the stream.
std::vector<uint8_t> Written(TqvBaseFilterDescriptor& aDescriptor)
{
  platform::TMemoryStream stream;
  EXPECT_EQ(aDescriptor.WriteToStream(&stream, 30400), 0);
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  return std::vector<uint8_t>(bytes, bytes + stream.Size());
}

// The descriptor the class function reads from aBytes (the part after the
// class name); the exception's code when it raises.
TqvErrorCode ReadBody(const std::vector<uint8_t>& aBytes, std::u16string* aText = nullptr)
{
  // Calls the class function directly, so no class name is looked up. Success gives 0; an
  // exception of another type is not caught and fails the calling test.
  platform::TMemoryStream stream;
  if (!aBytes.empty())
    stream.WriteBuffer(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  stream.SetPosition(0);
  try {
    TOwned<TqvBaseFilterDescriptor> descriptor(TqvSqlFilterDescriptor::ClassInfo.CreateFromStream(&stream));
    if (aText)
      *aText = platform::As<TqvSqlFilterDescriptor>(descriptor.get())->GetCondition();
    return 0;
  } catch (const EqvSqlFilterDescriptorException& error) {
    return error.GetErrorCode();
  }
}

TEST(SqlFilterDescriptorTest, RoundTripsThroughTheRegistry)
{
  for (std::u16string text : {std::u16string(), std::u16string(u"a=1"), std::u16string(u"Name LIKE 'Ä€%'"),
                              std::u16string(300, u'x')}) {
    // The 300-character text has a count that does not fit in one byte, so the reader must use
    // more than the count's lowest byte.
    TOwned<TqvSqlFilterDescriptor> descriptor(platform::Create<TqvSqlFilterDescriptor>(std::u16string_view(text)));
    std::vector<uint8_t> bytes = Written(*descriptor);
    platform::TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream.SetPosition(0);
    TqvBaseFilterDescriptor* read = nullptr;
    ASSERT_EQ(TqvBaseFilterDescriptor::ReadFromStream(&stream, read), 0);
    TOwned<TqvBaseFilterDescriptor> owned(read);
    auto* sql = platform::As<TqvSqlFilterDescriptor>(read);
    ASSERT_NE(sql, nullptr);
    EXPECT_EQ(sql->GetCondition(), text);
    // The reader must stop exactly where the writer did, or whatever follows a descriptor in a
    // stream would be read from the wrong place.
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(bytes.size()));
  }
}

TEST(SqlFilterDescriptorTest, WritesTheClassNameKindTwoAndUtf16)
{
  TOwned<TqvSqlFilterDescriptor> descriptor(platform::Create<TqvSqlFilterDescriptor>(std::u16string_view(u"a=1")));
  // 22 is the length of the class name that follows it.
  std::vector<uint8_t> expected{22};
  for (char c : std::string("TqvSqlFilterDescriptor"))
    expected.push_back(static_cast<uint8_t>(c));
  // Kind 2, then the Int32 count 3, low byte first. It counts UTF-16 units, not bytes, so 6 bytes
  // of text follow.
  for (uint8_t b : std::vector<uint8_t>{2, 3, 0, 0, 0, 'a', 0, '=', 0, '1', 0})
    expected.push_back(b);
  EXPECT_EQ(Written(*descriptor), expected);
  TOwned<TqvSqlFilterDescriptor> empty(platform::Create<TqvSqlFilterDescriptor>(std::u16string_view(u"")));
  // An empty condition still writes its kind and a zero count: 28 bytes in all.
  EXPECT_EQ(Written(*empty).size(), 1u + 22 + 1 + 4);
}

TEST(SqlFilterDescriptorTest, KindOneIsWidenedWithTheSystemCodePage)
{
  std::u16string text;
  // Kind 1 stores one byte per character, so the count 3 is followed by 3 bytes where kind 2 would
  // have 6.
  ASSERT_EQ(ReadBody({1, 3, 0, 0, 0, 'a', '=', '1'}, &text), 0);
  EXPECT_EQ(text, u"a=1");
  // 0xC4 and 0x80 are Ä and € in code page 1252.
  ASSERT_EQ(ReadBody({1, 2, 0, 0, 0, 0xC4, 0x80}, &text), 0);
  EXPECT_EQ(text, u"Ä€");
}

TEST(SqlFilterDescriptorTest, BadKindsCountsAndEveryTruncationGive15498)
{
  // Kinds 0 and 3 lie just outside the valid 1 and 2. The zero count is well formed, so the kind
  // alone causes the refusal.
  EXPECT_EQ(ReadBody({0, 0, 0, 0, 0}), qvErrIncompatibleStream);
  EXPECT_EQ(ReadBody({3, 0, 0, 0, 0}), qvErrIncompatibleStream);
  EXPECT_EQ(ReadBody({2, 0xFF, 0xFF, 0xFF, 0xFF}), qvErrIncompatibleStream);  // negative count
  // A count of 2147483647 with a single unit behind it; doubled to bytes it would no longer fit an
  // Int32.
  EXPECT_EQ(ReadBody({2, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}), qvErrIncompatibleStream);
  for (const std::vector<uint8_t>& whole :
       {std::vector<uint8_t>{2, 2, 0, 0, 0, 'a', 0, 'b', 0}, std::vector<uint8_t>{1, 2, 0, 0, 0, 'a', 'b'}}) {
    // The whole body must read first, so that each failure below is due to the cut. Cut 0 lacks
    // the kind, cuts 1 to 4 end before the count is complete, and later ones shorten the text.
    ASSERT_EQ(ReadBody(whole), 0);
    for (size_t cut = 0; cut < whole.size(); ++cut)
      EXPECT_EQ(ReadBody(std::vector<uint8_t>(whole.begin(), whole.begin() + cut)), qvErrIncompatibleStream)
          << "cut at " << cut;
  }
}

class SqlFilterEngineTest : public ::testing::Test {
 protected:
  TOwned<TqvBaseFilterEngine> Engine(std::u16string_view aCondition, IqvFieldsSource* aSource = nullptr)
  {
    // The descriptor is freed on return, so the engine must not depend on it afterwards.
    TOwned<TqvSqlFilterDescriptor> descriptor(platform::Create<TqvSqlFilterDescriptor>(aCondition));
    return TOwned<TqvBaseFilterEngine>(TqvBaseFilterEngine::CreateForDescriptor(
        TqvBaseFilterEngine::ClassInfo, descriptor.get(), aSource ? aSource : fRows.Fields()));
  }

  // A fixture member outlives the locals of the test body, so engines can keep pointing at its
  // fields.
  TFilterRows fRows;
};

TEST_F(SqlFilterEngineTest, WithoutAStatementClassNoEngineIsMade)
{
  TStatementClassScope none(nullptr);
  try {
    Engine(u"Num");
    FAIL() << "no statement class must refuse";
  } catch (const EqvSqlFilterEngineException& error) {
    EXPECT_EQ(error.GetErrorCode(), qvErrNotSupported);
  }
}

TEST_F(SqlFilterEngineTest, ARecordWhoseEvaluationRaisesIsRejectedAndTheScanGoesOn)
{
  TStatementClassScope scope(&TDivisionFilter::ClassInfo);
  // Lower case on purpose: the field is Num, and names match regardless of case.
  TOwned<TqvBaseFilterEngine> engine = Engine(u"num");
  engine->ActivateFilter(nullptr);
  EXPECT_TRUE(engine->MatchRecord(nullptr));
  TDivisionFilter::Evaluations = 0;
  std::vector<bool> verdicts;
  // 5 gives 20 and passes, 0 raises and is rejected, 2 gives 50 and passes, 50 gives 2 and fails.
  // Each Row is a temporary that lives only through its own MatchRecord call.
  for (int32_t num : {5, 0, 2, 50})
    verdicts.push_back(engine->MatchRecord(fRows.Row(num).data()));
  EXPECT_EQ(verdicts, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(TDivisionFilter::Evaluations, 4);
  // Between tests the statement holds no record.
  auto* statement = static_cast<TqvSqlFilterEngine*>(engine.get())->GetStatement();
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(statement->GetRecordBuffer(), nullptr);
  platform::Variant value;
  statement->GetFieldValue(0, value);
  EXPECT_TRUE(value.IsNull());
  // An inactive engine passes without asking the statement.
  engine->DeactivateFilter(nullptr);
  // The zero would raise and be rejected if it were evaluated; the pass and the unchanged count
  // show that it was not.
  EXPECT_TRUE(engine->MatchRecord(fRows.Row(0).data()));
  EXPECT_EQ(TDivisionFilter::Evaluations, 4);
}

TEST_F(SqlFilterEngineTest, CreateDescriptorAndCloneKeepTheCondition)
{
  TStatementClassScope scope(&TDivisionFilter::ClassInfo);
  TOwned<TqvBaseFilterEngine> engine = Engine(u"Num");
  engine->ActivateFilter(nullptr);
  TOwned<TqvBaseFilterDescriptor> descriptor(engine->CreateDescriptor());
  EXPECT_EQ(platform::As<TqvSqlFilterDescriptor>(descriptor.get())->GetCondition(), u"Num");
  TOwned<TqvBaseFilterEngine> clone(engine->Clone(fRows.Fields()));
  EXPECT_TRUE(clone->MatchRecord(fRows.Row(5).data()));
  // The clone is never activated here, yet it rejects 50, so it takes over the active state of its
  // original.
  EXPECT_FALSE(clone->MatchRecord(fRows.Row(50).data()));
}

TEST_F(SqlFilterEngineTest, BlobFieldsAreHiddenWhenTheSourceCannotReadThem)
{
  TStatementClassScope scope(&TDivisionFilter::ClassInfo);
  TOwned<TqvBaseFilterEngine> engine = Engine(u"Num");
  TqvBaseSqlFilterStatement* statement = static_cast<TqvSqlFilterEngine*>(engine.get())->GetStatement();
  TqvFieldType type = qvtBoolean;
  TqvLocaleDescriptor* locale = nullptr;
  int32_t decimals = -1, units = -1;
  // Memo exists but is reported as -1, because the plain fields descriptor does not claim to read
  // BLOBs.
  EXPECT_EQ(statement->GetFieldInfo(u"MEMO", type, locale, decimals, units), -1);
  EXPECT_LT(statement->GetFieldInfo(u"Missing", type, locale, decimals, units), 0);
  EXPECT_EQ(statement->GetFieldInfo(u"name", type, locale, decimals, units), 1);
  EXPECT_EQ(type, qvtNullString);
  EXPECT_EQ(units, 20);

  // Declared before the engine that uses it, so this reference keeps the source alive until that
  // engine is gone.
  platform::TIntfPtr<IqvFieldsSource> cursorLike(platform::Create<TCursorLikeSource>(fRows.Fields()));
  TOwned<TqvBaseFilterEngine> withCursor = Engine(u"Num", cursorLike.Get());
  statement = static_cast<TqvSqlFilterEngine*>(withCursor.get())->GetStatement();
  EXPECT_EQ(statement->GetFieldInfo(u"Memo", type, locale, decimals, units), 2);
  EXPECT_EQ(type, qvtBlobMemo);
}

TEST_F(SqlFilterEngineTest, AConditionTheStatementRefusesFailsTheEngine)
{
  TStatementClassScope scope(&TDivisionFilter::ClassInfo);
  // An exception raised while the statement is built reaches the caller unchanged, unlike one
  // raised in Evaluate, which only rejects the record.
  EXPECT_THROW(Engine(u"Nothing"), EqvInternalSQLException);
}

}  // namespace
}  // namespace qvsdFilterEngineSQL_test
}  // namespace quill
