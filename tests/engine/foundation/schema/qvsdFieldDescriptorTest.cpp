/*
 * Checks single fields: the attributes a type imposes, the checks on names and attributes,
 * equality, conversion between Variants and raw field bytes, and the stream body. The fixture adds
 * fields to a fresh dictionary, where creation corrects attributes that do not suit the type.
 * Setters called later do not correct them, so CheckValid has to find the mismatch. CheckValid on
 * the fields descriptor also has a side effect: it adds the storage descriptors that some field
 * types need.
 */
#include "engine/foundation/schema/qvsdFieldDescriptor.h"

#include <vector>

#include <gtest/gtest.h>

#include "SchemaTestSupport.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "platform/Variants.h"

namespace quill {
namespace qvsdFieldDescriptor_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

class FieldDescriptor : public ::testing::Test {
 protected:
  TqvFieldDescriptor* Add(std::u16string_view aName, TqvFieldType aType, int32_t aUnits = 0, int32_t aDecPl = 0,
                          bool aRequired = false)
  {
    return Dict->GetFieldsDescriptor()->AddField(aName, u"", aType, aUnits, aDecPl, aRequired);
  }

  std::unique_ptr<TqvDataDictionary> Dict = test::NewDictionary();
};

TEST_F(FieldDescriptor, TypeRulesApplyAtCreation)
{
  // Units 3 and required are both overruled by the type: the field ends up with 10 units, 4 bytes
  // and not required.
  TqvFieldDescriptor* counter = Add(u"Counter", qvtAutoInc, 3, 0, true);
  EXPECT_FALSE(counter->GetRequired());
  EXPECT_EQ(counter->GetUnits(), 10);
  EXPECT_EQ(counter->GetLength(), 4);
  EXPECT_EQ(Add(u"Short", qvtShortString, 300)->GetUnits(), 255);

  // The field checks its name itself (the fields descriptor checks first
  // when it adds one).
  auto e = Catch([&] {
    // Creating the item directly goes around the check in AddField, so the error must come from
    // the field. The pointer would own the item if creation succeeded.
    TqvItemPtr<TqvFieldDescriptor>(qvNewItem<TqvFieldDescriptor>(Dict->GetFieldsDescriptor(), std::u16string_view(u" Lead"),
                                                                 std::u16string_view(), qvtInt32, 0, 0, false));
  });
  EXPECT_EQ(e.Code, qvErrInvalidFieldName);
  EXPECT_EQ(e.Message, "Invalid field name. Leading/trailing spaces are not allowed.");
  EXPECT_EQ(e.ClassName, "EqvFieldDescriptorException");
  // Only the 31 field types exist.
  e = Catch([&] { Add(u"Odd", static_cast<TqvFieldType>(31)); });
  EXPECT_EQ(e.Code, qvErrInvalidFieldType);
  // The count covers Counter and Short; the two failed attempts must leave nothing behind in the
  // list.
  EXPECT_EQ(Dict->GetFieldsDescriptor()->GetFieldCount(), 2);
}

TEST_F(FieldDescriptor, CheckValidNamesTheFirstWrongAttribute)
{
  struct TCase {
    TqvFieldType Type;
    int32_t Units;
    // Spoil changes one attribute after creation, when the type's rules no longer correct it. The
    // last case needs no change: a string of 0 units can be created and fails only in CheckValid.
    void (*Spoil)(TqvFieldDescriptor*);
    TqvErrorCode Code;
    const char* Message;
  };
  const TCase cases[] = {
      {qvtShortString, 20, [](TqvFieldDescriptor* f) { f->SetUnits(300); }, qvErrInvalidRecStruct,
       "fdUnits is wrong for field 0 (F). Expected 255 found 300."},
      {qvtInt32, 0, [](TqvFieldDescriptor* f) { f->SetDecPl(2); }, qvErrInvalidRecStruct,
       "fdDecPl is wrong for field 0 (F). Expected 0 found 2."},
      {qvtAutoInc, 0, [](TqvFieldDescriptor* f) { f->SetRequired(true); }, qvErrInvalidRecStruct,
       "fdRequired is wrong for field 0 (F). Expected False found True."},
      {qvtInt32, 0, [](TqvFieldDescriptor* f) { f->SetLength(8); }, qvErrInvalidRecStruct,
       "fdLength is wrong for field 0 (F). Expected 4 found 8."},
      {qvtNullString, 0, [](TqvFieldDescriptor*) {}, qvErrInvalidFieldDesc, "Units must be > 0"},
  };
  for (const TCase& c : cases) {
    // A new dictionary for each case keeps the field at number 0 with the name F, as the expected
    // messages say.
    auto dict = test::NewDictionary();
    TqvFieldDescriptor* field = dict->GetFieldsDescriptor()->AddField(u"F", u"", c.Type, c.Units, 0, false);
    c.Spoil(field);
    auto e = Catch([&] { field->CheckValid(); });
    EXPECT_EQ(e.Code, c.Code) << c.Message;
    EXPECT_EQ(e.Message, c.Message);
    EXPECT_EQ(e.ClassName, "EqvFieldDescriptorException");
  }
}

TEST_F(FieldDescriptor, CheckValidAddsAutoIncAndBlobStorage)
{
  Add(u"Counter", qvtAutoInc);
  Add(u"Memo", qvtBlobMemo);
  // Adding the fields alone creates no storage descriptors. These checks make sure that the ones
  // found later come from CheckValid.
  ASSERT_EQ(Dict->GetAutoIncDescriptor(), nullptr);
  ASSERT_EQ(Dict->GetBlobDescriptor(), nullptr);
  Dict->GetFieldsDescriptor()->CheckValid();
  ASSERT_NE(Dict->GetAutoIncDescriptor(), nullptr);
  ASSERT_NE(Dict->GetBlobDescriptor(), nullptr);
  EXPECT_EQ(Dict->GetBlobDescriptor()->ClassName(), u"TqvHeapBlobDescriptor");
  EXPECT_EQ(Dict->GetBlobDescriptor()->GetHeaderSection(), "Blob");
}

TEST_F(FieldDescriptor, RenamesAreUniqueIgnoringCase)
{
  TqvFieldDescriptor* name = Add(u"Name", qvtInt32);
  Add(u"Other", qvtInt32);
  auto e = Catch([&] { name->SetName(u"OTHER"); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
  EXPECT_EQ(e.Message, "Name not unique in this context.");
  // A change of letter case alone clashes with the field itself.
  EXPECT_EQ(Catch([&] { name->SetName(u"NAME"); }).Code, qvErrNameNotUnique);
  EXPECT_EQ(Catch([&] { name->SetName(u"a,b"); }).Message, "Invalid field name. \",\" is not a valid character.");
  name->SetName(u"Title");
  EXPECT_EQ(name->GetName(), u"Title");
}

TEST_F(FieldDescriptor, EqualityTreatsInterchangeableTypesAlike)
{
  auto other = test::NewDictionary();
  TqvFieldDescriptor* a = Add(u"X", qvtWord32);
  // Word32 and AutoInc count as equal here, while a different flag or a default value on one side
  // alone is enough to make the fields unequal.
  TqvFieldDescriptor* b = other->GetFieldsDescriptor()->AddField(u"X", u"", qvtAutoInc, 0, 0, false);
  EXPECT_TRUE(a->IsEqual(b));
  b->SetFlag(true);
  EXPECT_FALSE(a->IsEqual(b));
  b->SetFlag(false);
  a->AddDefaultValue(nullptr);
  EXPECT_FALSE(a->IsEqual(b));
  TqvFieldDescriptor* c = other->GetFieldsDescriptor()->AddField(u"Y", u"", qvtInt32, 0, 0, false);
  EXPECT_FALSE(c->IsEqual(a));
}

TEST_F(FieldDescriptor, VariantsInAndOutOfTheFieldBytes)
{
  TqvFieldDescriptor* number = Add(u"N", qvtInt16);
  // The buffer starts with other values than zero, so that the zeros written for null can be seen.
  uint8_t bytes[2] = {0x11, 0x22};
  number->VariantToBuffer(bytes, platform::Variant::Null());
  EXPECT_EQ(bytes[0] | bytes[1], 0);
  number->VariantToBuffer(bytes, platform::Variant(-2));
  // As a 16-bit number, -2 is 0xFFFE, stored with the low byte first: 0xFE, then 0xFF.
  EXPECT_EQ(bytes[0], 0xFE);
  EXPECT_EQ(bytes[1], 0xFF);
  platform::Variant value;
  number->BufferToVariant(bytes, value);
  EXPECT_EQ(value.AsInteger(), -2);
  // A null buffer stands for a null field value, the reverse of writing a null Variant.
  number->BufferToVariant(nullptr, value);
  EXPECT_TRUE(value.IsNull());
  // A value that does not fit leaves zeros and its error reaches the caller.
  bytes[0] = bytes[1] = 0x33;
  // 70000 is beyond the Int16 maximum of 32767. The buffer is refilled first, so the zeros
  // afterwards come from the failed call and not from an earlier one.
  EXPECT_ANY_THROW(number->VariantToBuffer(bytes, platform::Variant(70000)));
  EXPECT_EQ(bytes[0] | bytes[1], 0);
}

TEST_F(FieldDescriptor, OlderStreamsCannotHoldLocalesOrValidations)
{
  TqvFieldDescriptor* field = Add(u"F", qvtInt32);
  EXPECT_NO_THROW(WriteBody(*field, 19999));
  field->AddValidations(nullptr);
  auto e = Catch([&] { WriteBody(*field, 19999); });
  EXPECT_EQ(e.Code, qvErrIncompatibleVersion);
  EXPECT_EQ(e.ClassName, "EqvFieldDescriptorException");
  // The validations have to go first, so that the second error can be put down to the locale
  // alone.
  field->RemoveValidations();
  field->AddLocaleDescriptor(nullptr);
  EXPECT_EQ(Catch([&] { WriteBody(*field, 19999); }).Code, qvErrIncompatibleVersion);
}

TEST_F(FieldDescriptor, BodyReadsBackAndRefusesUnknownClasses)
{
  TqvFieldDescriptor* source = Add(u"F", qvtNullString, 12);
  source->AddDefaultValue(&TqvCurrentUserDefaultValueDescriptor::ClassInfo)->SetApplyOnModify(true);
  source->AddValidations(nullptr);
  source->SetFlag(true);
  const std::string body = WriteBody(*source);

  auto other = test::NewDictionary();
  TqvFieldDescriptor* target = other->GetFieldsDescriptor()->AddField(u"F", u"", qvtNullString, 12, 0, false);
  ReadBody(*target, body);
  EXPECT_TRUE(target->IsEqual(source));
  // Equal bytes are a stronger check than IsEqual, since the body also carries the item ID, which
  // IsEqual leaves out.
  EXPECT_EQ(WriteBody(*target), body);

  std::string bad = body;
  // Seven characters replace the seven of TqvCurr, so the name keeps its length and the rest of
  // the body stays readable. The remaining entUser explains the odd name in the expected message.
  bad.replace(bad.find("TqvCurrentUserDefaultValueDescriptor"), 7, "TqvNone");
  auto e = Catch([&] { ReadBody(*target, bad); });
  EXPECT_EQ(e.Code, qvErrUnsupportedDescriptor);
  EXPECT_EQ(e.Message, "DefaultValueDescriptor class is not supported: TqvNoneentUserDefaultValueDescriptor");

  // A stored length the field's type does not give is refused.
  TqvFieldDescriptor* wrong = other->GetFieldsDescriptor()->AddField(u"G", u"", qvtNullString, 11, 0, false);
  // The body was written for 12 units, which take 13 bytes with the terminating zero, while a
  // field of 11 units gives 12.
  EXPECT_EQ(Catch([&] { ReadBody(*wrong, body); }).Code, qvErrIncompatibleStream);
}

}  // namespace
}  // namespace qvsdFieldDescriptor_test
}  // namespace quill
