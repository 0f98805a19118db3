/*
 * Checks default value descriptors as parts of a field: which field types a descriptor class
 * accepts, how a constant follows changes of its field, and what its stream body holds. The
 * fixture supplies a fresh dictionary, and the tests add fields to it and attach descriptors
 * through AddDefaultValue, where a null class gives a constant. Stream tests write a body with
 * WriteBody, for an older stream version or the current one, and read it into a second constant to
 * compare settings and value.
 */
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"

#include <gtest/gtest.h>

#include "SchemaTestSupport.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "platform/Variants.h"

namespace quill {
namespace qvsdDefaultValueDescriptors_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

class DefaultValues : public ::testing::Test {
 protected:
  TqvFieldDescriptor* Add(std::u16string_view aName, TqvFieldType aType, int32_t aUnits = 0)
  {
    return Dict->GetFieldsDescriptor()->AddField(aName, u"", aType, aUnits, 0, false);
  }
  std::unique_ptr<TqvDataDictionary> Dict = test::NewDictionary();
};

TEST_F(DefaultValues, ClassesRefuseFieldTypes)
{
  TqvFieldDescriptor* number = Add(u"Number", qvtInt32);
  // Attaching a class that does not suit the field type succeeds at this point; the mismatch is
  // raised later, by the field's CheckValid.
  number->AddDefaultValue(&TqvCurrentUserDefaultValueDescriptor::ClassInfo);
  auto e = Catch([&] { number->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidFieldDesc);
  EXPECT_EQ(e.Message, "\"TqvCurrentUserDefaultValueDescriptor\" is not supported for field type \"qvtInt32\"");
  EXPECT_EQ(e.ClassName, "EqvBaseDefaultValueDescriptorException");

  struct TCase {
    const TqvDefaultValueDescriptorClass* Class;
    TqvFieldType Accepted, Refused;
  };
  for (TCase c : {TCase{&TqvCurrentDateTimeDefaultValueDescriptor::ClassInfo, qvtTime, qvtInt64},
                  TCase{&TqvCurrentUserDefaultValueDescriptor::ClassInfo, qvtWideString, qvtChar},
                  TCase{&TqvAutoGuidDefaultValueDescriptor::ClassInfo, qvtGuid, qvtByteArray},
                  TCase{&TqvEmptyDefaultValueDescriptor::ClassInfo, qvtNullString, qvtInterval},
                  TCase{&TqvConstDefaultValueDescriptor::ClassInfo, qvtFmtBCD, qvtBlob}}) {
    // The unsupported types form a bit set with a bit for a field type: a clear bit means the type
    // is accepted, a set bit that it is refused.
    EXPECT_FALSE(c.Class->UnsupportedFieldTypes() & qvFieldTypeBit(c.Accepted)) << c.Class->Name;
    EXPECT_TRUE(c.Class->UnsupportedFieldTypes() & qvFieldTypeBit(c.Refused)) << c.Class->Name;
  }

  // Any class is refused on a BLOB field when it is made.
  TqvFieldDescriptor* memo = Add(u"Memo", qvtBlobMemo);
  e = Catch([&] { memo->AddDefaultValue(&TqvEmptyDefaultValueDescriptor::ClassInfo); });
  EXPECT_EQ(e.Code, qvErrInvalidFieldDesc);
  EXPECT_EQ(e.Message, "\"TqvEmptyDefaultValueDescriptor\" is not supported for field type \"qvtBlobMemo\"");
  EXPECT_EQ(memo->GetDefaultValue(), nullptr);
}

TEST_F(DefaultValues, ConstantFollowsTheField)
{
  TqvFieldDescriptor* text = Add(u"Text", qvtNullString, 10);
  auto* constant = static_cast<TqvConstDefaultValueDescriptor*>(text->AddDefaultValue(nullptr));
  // Ten units take 11 bytes because of the terminating zero, and a constant without a value is all
  // zeros.
  EXPECT_EQ(constant->GetValue(), TqvDynByteArray(11, 0));
  constant->SetAsVariant(platform::Variant(std::u16string(u"hello")));
  text->SetUnits(20);
  // The new size takes effect through the type attributes: 20 units give 21 bytes, and the stored
  // text must survive the move to the longer buffer.
  text->ApplyTypeAttributes();
  platform::Variant value;
  constant->GetAsVariant(value);
  EXPECT_EQ(value.AsString(), u"hello");
  EXPECT_EQ(constant->GetValue().size(), 21u);

  // A value the field's new type cannot take leaves zeros and raises 10002.
  text->SetType(qvtInt16);
  text->ApplyTypeAttributes();
  // The text hello has no Int16 value. ApplyTypeAttributes stands outside Catch, so it must not
  // throw; the error belongs to reading the constant. The value then has the two bytes of an
  // Int16.
  auto e = Catch([&] { constant->GetAsVariant(value); });
  EXPECT_EQ(e.Code, qvErrInvalidFieldXForm);
  EXPECT_EQ(e.ClassName, "EqvConstDefaultValueDescriptorException");
  EXPECT_EQ(constant->GetValue(), TqvDynByteArray(2, 0));
}

TEST_F(DefaultValues, OlderStreamsHoldOnlyTheDefaultSettings)
{
  TqvFieldDescriptor* number = Add(u"Number", qvtInt32);
  auto* constant = static_cast<TqvConstDefaultValueDescriptor*>(number->AddDefaultValue(nullptr));
  constant->SetAsVariant(platform::Variant(7));
  // Version 19999 has no room for the apply settings, so writing works while they are still at
  // their defaults and must raise once they differ, instead of losing them silently.
  const std::string older = WriteBody(*constant, 19999);
  EXPECT_EQ(older.find("BDVD"), std::string::npos);

  constant->SetApplyOnModify(true);
  constant->SetApplyAt(qvApplyAtServer);
  auto e = Catch([&] { WriteBody(*constant, 19999); });
  EXPECT_EQ(e.Code, qvErrIncompatibleVersion);

  const std::string current = WriteBody(*constant);
  TqvFieldDescriptor* other = Add(u"Other", qvtInt32);
  auto* copy = static_cast<TqvConstDefaultValueDescriptor*>(other->AddDefaultValue(nullptr));
  ReadBody(*copy, current);
  EXPECT_TRUE(copy->IsEqual(constant));
  EXPECT_EQ(copy->GetApplyAt(), qvApplyAtServer);
  // Without "BDVD" every setting is the default again.
  ReadBody(*copy, older);
  // The copy held the changed settings from the current body just before, so these checks show
  // that reading an older body resets them and does not merely leave them alone.
  EXPECT_TRUE(copy->GetApplyOnInsert());
  EXPECT_FALSE(copy->GetApplyOnModify());
  EXPECT_FALSE(copy->GetOverwriteNonNull());
  EXPECT_EQ(copy->GetApplyAt(), qvApplyAtServer | qvApplyAtClient);
  platform::Variant value;
  copy->GetAsVariant(value);
  EXPECT_EQ(value.AsInteger(), 7);

  // Another identifier where "BDVD" stands is a damaged stream.
  std::string bad = current;
  // The replacement has the same length, so the bytes behind the identifier keep their places and
  // the identifier alone causes the error.
  bad.replace(bad.find("BDVD"), 4, "BDVX");
  EXPECT_EQ(Catch([&] { ReadBody(*copy, bad); }).Code, qvErrIncompatibleStream);
}

}  // namespace
}  // namespace qvsdDefaultValueDescriptors_test
}  // namespace quill
