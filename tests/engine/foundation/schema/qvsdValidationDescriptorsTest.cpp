/*
 * Checks the validation rules of a field inside a data dictionary built in memory: what they
 * store, how they are written and read back, and which errors they raise. The fixture gives each
 * test a new dictionary with one Int32 field and that field's rule list. Tests add a rule, write
 * it with WriteBody, read the bytes into a second rule with ReadBody and compare the two with
 * IsEqual. Failures go through Catch, which hands back the error's code, message and class name
 * for comparison.
 */
#include "engine/foundation/schema/qvsdValidationDescriptors.h"

#include <string>

#include <gtest/gtest.h>

#include "DictSamples.h"
#include "SchemaTestSupport.h"

namespace quill {
namespace qvsdValidationDescriptors_test {
namespace {

using test::Catch;
using test::Int32Bytes;
using test::ReadBody;
using test::WriteBody;

class ValidationDescriptors : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The order is fixed by the calls: the field is added through the dictionary, and the rule
    // list is made by the field.
    dict = test::NewDictionary();
    field = dict->GetFieldsDescriptor()->AddField(u"Value", u"", qvtInt32, 0, 0, false);
    rules = field->AddValidations();
  }

  template <class T>
  T* Add(std::u16string_view aName)
  {
    // The cast relies on AddValidation creating an object of exactly the class whose ClassInfo it
    // gets, so both must come from the same T.
    return static_cast<T*>(rules->AddValidation(aName, &T::ClassInfo));
  }

  // Holds the dictionary for the length of a test. The two raw pointers below are obtained through
  // it and are not deleted here.
  std::unique_ptr<TqvDataDictionary> dict;
  TqvFieldDescriptor* field = nullptr;
  TqvFieldValidationsDescriptor* rules = nullptr;
};

// Asking for both sides leaves the server alone, whether the request comes from the setter or from
// a stream. The written condition is searched with its length in front, 9 for the nine characters
// of "Value > 0".
TEST_F(ValidationDescriptors, SqlCheckAppliesAtTheServerOnly)
{
  auto* check = Add<TqvSqlCheckValidationDescriptor>(u"Check");
  check->SetApplyAt(qvApplyAtServer | qvApplyAtClient);
  EXPECT_EQ(check->GetApplyAt(), qvApplyAtServer);
  check->SetConstraint(u"Value > 0");
  check->SetErrorMessage(u"positive");

  // A stream whose client flag is set still reads as server only.
  std::string body = WriteBody(*check);
  const std::string sides = std::string("\x02\x01\x09\x08", 4);  // Int(1), server, no client
  const size_t at = body.find(sides);
  // Without a match the position would be npos, and patching a byte relative to it would hit the
  // wrong place.
  ASSERT_NE(at, std::string::npos);
  // Turns the fourth byte of the match, the client flag, from False (08) into True (09).
  body[at + 3] = '\x09';
  auto* read = Add<TqvSqlCheckValidationDescriptor>(u"Read");
  ReadBody(*read, body);
  EXPECT_EQ(read->GetApplyAt(), qvApplyAtServer);
  EXPECT_EQ(read->GetConstraint(), u"Value > 0");
  EXPECT_EQ(read->GetErrorMessage(), u"positive");
  // The condition is always a UTF-16 string value.
  EXPECT_NE(body.find(std::string("\x12\x09\x00\x00\x00V\x00", 7)), std::string::npos);
  // Rules differing only in name, or in the message, are equal.
  read->SetErrorMessage(u"other");
  EXPECT_TRUE(read->IsEqual(check));
  // Conditions are compared with case, so a changed first letter is enough to make the rules
  // differ.
  read->SetConstraint(u"value > 0");
  EXPECT_FALSE(read->IsEqual(check));
}

TEST_F(ValidationDescriptors, MinMaxBodyReadsBackExactlyWhatWasWritten)
{
  auto* range = Add<TqvMinMaxValidationDescriptor>(u"Range");
  // The bound is kept as raw field bytes, low byte first, so this value appears in the body as 04
  // 03 02 01.
  range->SetMaximum(Int32Bytes(0x01020304));
  std::string body = WriteBody(*range);
  // Only a maximum: Bool False, then Bool True and its four bytes.
  EXPECT_NE(body.find(std::string("\x02\x01\x08\x09\x04\x03\x02\x01\x08", 9)), std::string::npos);
  auto* read = Add<TqvMinMaxValidationDescriptor>(u"Read");
  // The minimum is set beforehand to show that reading clears a bound the stream lacks instead of
  // keeping the old one.
  read->SetMinimum(Int32Bytes(7));
  ReadBody(*read, body);
  EXPECT_FALSE(read->GetMinimum().has_value());
  EXPECT_EQ(read->GetMaximum(), Int32Bytes(0x01020304));
  EXPECT_TRUE(read->IsEqual(range));

  range->SetMinimum(Int32Bytes(-1));
  range->AddKeyField()->SetAscending(false);
  ReadBody(*read, WriteBody(*range));
  EXPECT_TRUE(read->IsEqual(range));
  ASSERT_NE(read->GetKeyField(), nullptr);
  // A key field added without a number refers to the field that owns the rule and resolves to it.
  EXPECT_EQ(read->GetKeyField()->GetFieldNumber(), qvOwningFieldNumber);
  EXPECT_EQ(read->GetKeyField()->GetFieldDescriptor(), field);

  // A bound must be as long as the field; after the field changes, neither
  // validation nor the writer takes the old one.
  EXPECT_EQ(Catch([&] { range->SetMinimum(std::string(3, '\0')); }).Code, qvErrInvalidParam);
  // Shrinks the field from four bytes to two, so the four-byte bounds stored above no longer fit.
  field->SetType(qvtInt16);
  field->ApplyTypeAttributes();
  dict->GetFieldsDescriptor()->RecalcOffsets();
  EXPECT_EQ(Catch([&] { range->CheckValid(); }).Code, qvErrInvalidDesc);
  EXPECT_EQ(Catch([&] { WriteBody(*range); }).Code, qvErrInvalidDesc);
}

TEST_F(ValidationDescriptors, KeyedRulesNeedAFieldOfASupportedType)
{
  auto* frozen = Add<TqvNoChangeValidationDescriptor>(u"Frozen");
  EXPECT_EQ(frozen->GetKeyField(), nullptr);
  // A successful check has a side effect: it adds the missing key field, which was null a line
  // earlier and now points at the owning field.
  frozen->CheckValid();
  ASSERT_NE(frozen->GetKeyField(), nullptr);
  EXPECT_EQ(frozen->GetKeyField()->GetFieldDescriptor(), field);

  TqvFieldDescriptor* memo = dict->GetFieldsDescriptor()->AddField(u"Memo", u"", qvtBlobMemo, 0, 0, false);
  // Adding the rule to a memo field succeeds; the unsupported type shows up when the rule is
  // checked.
  auto* range = static_cast<TqvMinMaxValidationDescriptor*>(
      memo->AddValidations()->AddValidation(u"Range", &TqvMinMaxValidationDescriptor::ClassInfo));
  auto e = Catch([&] { range->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidFieldDesc);
  EXPECT_EQ(e.Message, "\"TqvMinMaxValidationDescriptor\" is not supported for field type \"qvtBlobMemo\"");
  EXPECT_EQ(e.ClassName, "EqvMinMaxValidationDescriptorException");

  // Without a field above, the rule has nothing to check.
  TqvItemPtr<TqvFieldValidationsDescriptor> loose(TqvFieldValidationsDescriptor::ClassInfo.Create(nullptr));
  // The list was created with a null parent, so the search upwards for a field descriptor ends
  // without a result.
  auto* orphan = loose->AddValidation(u"Orphan", &TqvNoChangeValidationDescriptor::ClassInfo);
  e = Catch([&] { orphan->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrObjNotFound);
  EXPECT_EQ(e.Message, "No related Descriptor of type TqvFieldDescriptor could be found");
}

TEST_F(ValidationDescriptors, ListsTakeTheirRuleClassesAndUniqueNames)
{
  Add<TqvMinMaxValidationDescriptor>(u"A");
  Add<TqvNoChangeValidationDescriptor>(u"B");
  Add<TqvSqlCheckValidationDescriptor>(u"C");
  // Names are compared without case, so "c" collides with "C". The message quotes the name as it
  // was passed.
  auto e = Catch([&] { Add<TqvSqlCheckValidationDescriptor>(u"c"); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
  EXPECT_EQ(e.Message, "Duplicated validation descriptor name: c");

  // The record-level list accepts the SQL check but refuses the range rule, whose class does not
  // derive from the base class the message names.
  TqvFieldsValidationsDescriptor* records = dict->GetFieldsDescriptor()->AddValidations();
  records->AddValidation(u"Check", &TqvSqlCheckValidationDescriptor::ClassInfo);
  e = Catch([&] { records->AddValidation(u"Range", &TqvMinMaxValidationDescriptor::ClassInfo); });
  EXPECT_EQ(e.Code, qvErrInvalidParam);
  EXPECT_EQ(e.Message,
            "TqvFieldsValidationsDescriptor.AddValidation: aClass must be of type "
            "TqvBaseFieldsValidationDescriptor but is of type TqvMinMaxValidationDescriptor");

  // The record-level list does not read a field rule from a stream.
  std::string body = WriteBody(*rules);
  EXPECT_EQ(Catch([&] { ReadBody(*records, body); }).Code, qvErrIncompatibleStream);
  // The writer refuses 19999 as the version to write for instead of producing a body.
  EXPECT_EQ(Catch([&] { WriteBody(*rules, 19999); }).Code, qvErrIncompatibleVersion);

  // Older streams name the field list "TqvValidationsDescriptor".
  EXPECT_EQ(TqvBaseRegisterableDescriptor::FindClassByName(TqvFieldValidationsDescriptor::ClassInfo,
                                                           u"TqvValidationsDescriptor"),
            &TqvFieldValidationsDescriptor::ClassInfo);
}

}  // namespace
}  // namespace qvsdValidationDescriptors_test
}  // namespace quill
