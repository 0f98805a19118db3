/*
 * Checks how default values reach record buffers, from descriptor to stored bytes. Each test adds
 * fields to a fresh dictionary, attaches default descriptors to them, has a handler built from the
 * field list, and applies it to a raw record that is then read back. That order matters, because
 * both the handler and the record's length are derived from the fields as they stand at that
 * moment. The handler also gets a cursor double, which supplies the session's user name and counts
 * how often it is asked.
 */
#include "engine/storage/engines/qvsdDefaultValueEngine.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RuleTestDoubles.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/DateTime.h"
#include "platform/Variants.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"

namespace quill {
namespace qvsdDefaultValueEngine_test {
namespace {

using test::Catch;

class DefaultValues : public ::testing::Test {
 protected:
  void SetUp() override
  {
    dict = test::NewDictionary();
    fields = dict->GetFieldsDescriptor();
  }

  // Fields are numbered from 0 in the order they are added, and the tests address them by those
  // numbers. The final false leaves the field optional, so a record can hold NULL in it.
  TqvFieldDescriptor* AddField(std::u16string_view aName, TqvFieldType aType, int32_t aUnits = 0)
  {
    return fields->AddField(aName, u"", aType, aUnits, 0, false);
  }

  // The cast is unchecked: it relies on AddDefaultValue creating an object of the class whose
  // ClassInfo it is given.
  template <class T>
  T* AddDefault(TqvFieldDescriptor* aField)
  {
    return static_cast<T*>(aField->AddDefaultValue(&T::ClassInfo));
  }

  TqvConstDefaultValueDescriptor* AddConst(TqvFieldDescriptor* aField, int32_t aValue)
  {
    auto* descriptor = AddDefault<TqvConstDefaultValueDescriptor>(aField);
    descriptor->SetAsVariant(platform::Variant(aValue));
    return descriptor;
  }

  // Returns null when no field has a default for aSide, so a test that expects a handler must have
  // attached one first. Side 1 is the client.
  std::unique_ptr<TqvDefaultValueHandler> Handler(int32_t aSide = 0)
  {
    return TqvDefaultValueHandler::CreateForFields(fields, aSide, &cursor);
  }

  // Call it after the last field is added or changed, since the buffer is sized from the current
  // record length. InitRecord leaves the optional fields NULL, which the tests take as their
  // starting point.
  std::vector<uint8_t> NewRecord()
  {
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    return record;
  }

  platform::Variant Value(const std::vector<uint8_t>& aRecord, int32_t aField)
  {
    platform::Variant value;
    fields->GetRecordFieldValue(aRecord.data(), aField, value);
    return value;
  }

  // Owns the field list; fields points into it and is valid only while dict lives.
  std::unique_ptr<TqvDataDictionary> dict;
  TqvFieldsDescriptor* fields = nullptr;
  test::TTestRuleCursor cursor{u"annabelle"};
};

TEST_F(DefaultValues, InsertAndModifyFollowTheFlags)
{
  struct TCase {
    bool OnInsert;
    bool OnModify;
    bool Overwrite;
    bool UserValue;  // the record holds 99 before the defaults
    bool Insert;     // insert or modify defaults applied
    int32_t Expected;  // -1: NULL afterwards
  };
  // The flag for the operation decides first, then the overwrite flag decides whether an existing
  // value survives. In the second case an insert default meets 99 without overwrite, so 99 stays;
  // in the third overwrite is set and 7 replaces it. In the eighth a modify-only default is
  // offered an insert, so the field stays NULL even with overwrite set.
  const TCase cases[] = {
      {true, false, false, false, true, 7},    {true, false, false, true, true, 99},
      {true, false, true, true, true, 7},      {true, false, false, false, false, -1},
      {false, true, false, false, false, 7},   {false, true, false, true, false, 99},
      {false, true, true, true, false, 7},     {false, true, true, false, true, -1},
      {true, true, false, false, false, 7},
  };
  TqvFieldDescriptor* field = AddField(u"Qty", qvtInt32);
  TqvConstDefaultValueDescriptor* descriptor = AddConst(field, 7);
  for (const TCase& c : cases) {
    descriptor->SetApplyOnInsert(c.OnInsert);
    descriptor->SetApplyOnModify(c.OnModify);
    descriptor->SetOverwriteNonNull(c.Overwrite);
    // Built anew for each case, after the flags are set, so the result does not depend on whether
    // an existing handler notices later flag changes.
    auto handler = Handler();
    ASSERT_NE(handler, nullptr);
    std::vector<uint8_t> record = NewRecord();
    if (c.UserValue)
      fields->SetRecordFieldValue(record.data(), 0, platform::Variant(int32_t{99}));
    if (c.Insert)
      handler->ApplyInsertDefaults(record.data());
    else
      handler->ApplyModifyDefaults(record.data());
    const platform::Variant value = Value(record, 0);
    if (c.Expected < 0)
      EXPECT_TRUE(value.IsNull()) << &c - cases;
    else
      EXPECT_EQ(value.AsInteger(), c.Expected) << &c - cases;
  }
}

TEST_F(DefaultValues, HandlersExistOnlyForDefaultsOfTheirSide)
{
  AddField(u"Plain", qvtInt32);
  EXPECT_EQ(Handler(0), nullptr);
  EXPECT_EQ(Handler(1), nullptr);

  TqvConstDefaultValueDescriptor* clientOnly = AddConst(AddField(u"Qty", qvtInt32), 5);
  clientOnly->SetApplyAt(qvApplyAtClient);
  EXPECT_EQ(Handler(0), nullptr);
  auto client = Handler(1);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetEngineCount(), 1);
  // Engines are looked up by field number, not by their position among the engines: the single
  // engine belongs to field 1, and field 0 has none.
  EXPECT_EQ(client->GetFieldEngine(0), nullptr);
  EXPECT_TRUE(client->GetFieldEngine(1)->Is<TqvConstDefaultValueEngine>());
  std::vector<uint8_t> record = NewRecord();
  client->ApplyInsertDefaults(record.data());
  EXPECT_EQ(Value(record, 1).AsInteger(), 5);
  EXPECT_TRUE(Value(record, 0).IsNull());
}

TEST_F(DefaultValues, ApplyFieldDefaultWritesWhateverTheFieldHolds)
{
  AddConst(AddField(u"Qty", qvtInt32), 7);
  AddField(u"Plain", qvtInt32);
  auto handler = Handler();
  std::vector<uint8_t> record = NewRecord();
  fields->SetRecordFieldValue(record.data(), 0, platform::Variant(int32_t{99}));
  EXPECT_TRUE(handler->ApplyFieldDefault(record.data(), 0));
  EXPECT_EQ(Value(record, 0).AsInteger(), 7);
  EXPECT_FALSE(handler->ApplyFieldDefault(record.data(), 1));
  // The record has just two fields, so 9 is out of range; that gives false, the same answer as for
  // a field without a default.
  EXPECT_FALSE(handler->ApplyFieldDefault(record.data(), 9));
  EXPECT_TRUE(Value(record, 1).IsNull());
}

TEST_F(DefaultValues, CurrentDateAndTimeAreTheLocalClock)
{
  AddDefault<TqvCurrentDateTimeDefaultValueDescriptor>(AddField(u"Day", qvtDate));
  AddDefault<TqvCurrentDateTimeDefaultValueDescriptor>(AddField(u"At", qvtTime));
  AddDefault<TqvCurrentDateTimeDefaultValueDescriptor>(AddField(u"Stamp", qvtDateTime));
  auto handler = Handler();
  std::vector<uint8_t> record = NewRecord();
  // The clock is read on both sides of the insert, so the stored time can be checked against a
  // range instead of an exact value.
  const platform::TTimeStamp before = platform::DateTimeToTimeStamp(platform::Now());
  handler->ApplyInsertDefaults(record.data());
  const platform::TTimeStamp after = platform::DateTimeToTimeStamp(platform::Now());
  // Time counts from midnight, so a change of date would make the range run backwards and leave
  // the expected date ambiguous.
  if (before.Date != after.Date)
    GTEST_SKIP() << "midnight passed during the insert";

  const uint8_t* data = record.data();
  EXPECT_EQ(qvLoadInt32(data + fields->GetField(0)->GetOffset()), before.Date);
  const int32_t time = qvLoadInt32(data + fields->GetField(1)->GetOffset());
  EXPECT_GE(time, before.Time);
  EXPECT_LE(time, after.Time);
  // A date-time field holds a double counting milliseconds; its eight bytes are loaded as an
  // integer and reinterpreted, not converted.
  const double stamp = std::bit_cast<double>(qvLoadInt64(data + fields->GetField(2)->GetOffset()));
  EXPECT_GE(stamp, platform::TimeStampToMSecs(before));
  EXPECT_LE(stamp, platform::TimeStampToMSecs(after));
  // The converter reads them as the same moment.
  EXPECT_EQ(Value(record, 0).AsDateTime(), platform::TimeStampToDateTime({0, before.Date}));
}

TEST_F(DefaultValues, CurrentUserIsTakenOnceInTheFieldsFormat)
{
  AddDefault<TqvCurrentUserDefaultValueDescriptor>(AddField(u"Short", qvtShortString, 4));
  AddDefault<TqvCurrentUserDefaultValueDescriptor>(AddField(u"Wide", qvtWideString, 20));
  AddDefault<TqvCurrentUserDefaultValueDescriptor>(AddField(u"Zero", qvtNullString, 20));
  auto handler = Handler();
  // One call for each of the three fields, made while the handler is built. The insert below must
  // neither ask again nor see the changed name.
  EXPECT_EQ(cursor.UserNameCalls, 3);
  cursor.UserName = u"someone else";
  std::vector<uint8_t> record = NewRecord();
  handler->ApplyInsertDefaults(record.data());
  // The field holds four characters, so "annabelle" is cut to "anna".
  EXPECT_EQ(Value(record, 0).AsString(), u"anna");
  EXPECT_EQ(Value(record, 1).AsString(), u"annabelle");
  EXPECT_EQ(Value(record, 2).AsString(), u"annabelle");
  EXPECT_EQ(cursor.UserNameCalls, 3);
}

TEST_F(DefaultValues, GuidsAreNewAndWellFormed)
{
  AddDefault<TqvAutoGuidDefaultValueDescriptor>(AddField(u"Code", qvtGuid));
  auto handler = Handler();
  std::u16string previous;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> record = NewRecord();
    handler->ApplyInsertDefaults(record.data());
    const std::u16string text = Value(record, 0).AsString();
    // 36 characters of digits and dashes plus two braces. With the opening brace at index 0, the
    // third group starts at 15 with the version digit and the fourth at 20 with the variant digit.
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(text[15], u'4');  // version 4
    EXPECT_NE(std::u16string(u"89AB").find(text[20]), std::u16string::npos);
    EXPECT_NE(text, previous);
    previous = text;
  }
}

TEST_F(DefaultValues, EmptyValuesAreNotNull)
{
  AddDefault<TqvEmptyDefaultValueDescriptor>(AddField(u"Name", qvtShortString, 10));
  AddDefault<TqvEmptyDefaultValueDescriptor>(AddField(u"Count", qvtInt32));
  auto handler = Handler();
  std::vector<uint8_t> record = NewRecord();
  handler->ApplyInsertDefaults(record.data());
  // The null flag is checked separately, because an empty text alone would not show that the field
  // counts as filled.
  EXPECT_FALSE(fields->IsRecordFieldNull(0, record.data()));
  EXPECT_EQ(Value(record, 0).AsString(), u"");
  EXPECT_EQ(Value(record, 1).AsInteger(), 0);
}

TEST_F(DefaultValues, AConstantNeverReachesBeyondItsField)
{
  TqvFieldDescriptor* wide = AddField(u"Wide", qvtInt64);
  TqvConstDefaultValueDescriptor* descriptor = AddConst(wide, -1);
  AddField(u"Next", qvtInt32);
  // The field becomes shorter than the value made for it.
  wide->SetType(qvtInt16);
  fields->RecalcOffsets();
  // The test depends on this: the constant keeps its 8 bytes while the field now takes 2, so the
  // engine has to cut it.
  ASSERT_EQ(descriptor->GetValue().size(), 8u);
  auto handler = Handler();
  std::vector<uint8_t> record = NewRecord();
  // The neighbour is filled first, so bytes written past the short field would change 1234. The
  // constant -1 has every bit set, so its shortened form still reads as -1.
  fields->SetRecordFieldValue(record.data(), 1, platform::Variant(int32_t{1234}));
  handler->ApplyInsertDefaults(record.data());
  EXPECT_EQ(Value(record, 0).AsInteger(), -1);
  EXPECT_EQ(Value(record, 1).AsInteger(), 1234);
}

TEST_F(DefaultValues, AnUnregisteredEngineIsRefused)
{
  AddDefault<TqvEmptyDefaultValueDescriptor>(AddField(u"Name", qvtShortString, 10));
  TqvBaseRegisterableEngine::Unregister(TqvEmptyDefaultValueEngine::ClassInfo);
  auto e = Catch([&] { Handler(); });
  // The registry is shared by the whole process, so the class is put back before the checks; other
  // tests here need it to build their handlers.
  TqvBaseRegisterableEngine::Register(TqvEmptyDefaultValueEngine::ClassInfo);
  EXPECT_EQ(e.Code, qvErrUnknownSubEngine);
  EXPECT_EQ(e.Message, "Unknown DefaultValue engine: \"TqvEmptyDefaultValueEngine\"");
  EXPECT_EQ(e.ClassName, std::string("EqvBaseDefaultValueEngineException"));
}

}  // namespace
}  // namespace qvsdDefaultValueEngine_test
}  // namespace quill
