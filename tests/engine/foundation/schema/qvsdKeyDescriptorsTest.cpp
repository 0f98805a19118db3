/*
 * Checks the keys of indices: their length and null rules, their validation, the fields and files
 * they hold in place, and their streamed bodies at several versions. The two parameterised suites
 * build their own dictionary for a case, while the KeyDescriptors fixture supplies six integer
 * fields and an index whose composite key is still empty. Key fields refer to dictionary fields by
 * number, so the tests add fields first, then key fields, and only then measure, validate or
 * write. Stream tests write a body at a chosen version and read it into another object to compare
 * the two.
 */
#include "engine/foundation/schema/qvsdKeyDescriptors.h"

#include <vector>

#include <gtest/gtest.h>

#include "SchemaTestSupport.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "platform/Locales.h"
#include "platform/Streams.h"

namespace quill {
namespace qvsdKeyDescriptors_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

// One field of the table together with the overrides of its key field. An override of 0 leaves the
// length of the field itself in force.
struct TKeyFieldDef {
  TqvFieldType Type;
  int32_t Units;
  int32_t OverrideChars;
  int32_t OverrideBytes;
};

// Expected lengths of the same fields under both key classes. CompLength is larger by the null
// bitmap, one byte for each started group of eight key fields: three fields add 1 (27 against 26),
// nine fields add 2 (11 against 9).
struct TKeyLengthCase {
  const char* Name;
  std::vector<TKeyFieldDef> Fields;
  int32_t CompLength;
  int32_t NoNullLength;
};

class KeyLength : public ::testing::TestWithParam<TKeyLengthCase> {};

TEST_P(KeyLength, CompositeWithAndWithoutNullBitmap)
{
  const TKeyLengthCase& c = GetParam();
  // The casts give the braced list a single element type, which the loop needs to deduce it.
  for (const TqvKeyDescriptorClass* keyClass :
       {static_cast<const TqvKeyDescriptorClass*>(&TqvCompKeyDescriptor::ClassInfo),
        static_cast<const TqvKeyDescriptorClass*>(&TqvNoNullCompKeyDescriptor::ClassInfo)}) {
    // A new dictionary for each key class, so that the field numbers start at 0 again and match
    // the loop counter passed to AddKeyField.
    auto dict = test::NewDictionary();
    TqvIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(u"Key", 0, idUnique, u"", keyClass);
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (size_t i = 0; i < c.Fields.size(); ++i) {
      const TKeyFieldDef& f = c.Fields[i];
      // The last argument marks the field as required. A key without null bitmap accepts nothing
      // else, and CheckValid at the end of the loop would raise otherwise.
      dict->GetFieldsDescriptor()->AddField(u"F" + platform::IntToStr(static_cast<int64_t>(i)), u"", f.Type, f.Units,
                                            0, true);
      TqvKeyFieldDescriptor* keyField = key->AddKeyField(static_cast<int32_t>(i));
      keyField->SetOverrideLengthChars(f.OverrideChars);
      keyField->SetOverrideLengthBytes(f.OverrideBytes);
    }
    const bool noNull = keyClass == &TqvNoNullCompKeyDescriptor::ClassInfo;
    EXPECT_EQ(key->GetKeyLength(), noNull ? c.NoNullLength : c.CompLength) << keyClass->Name;
    // Measured over the fields alone, as a key in no dictionary is.
    int32_t length = 0;
    // Starts as true although these required fields give false, so the comparison below fails if
    // MeasureOver leaves it untouched.
    bool nulls = true;
    ASSERT_TRUE(key->MeasureOver(*dict->GetFieldsDescriptor(), length, nulls)) << keyClass->Name;
    EXPECT_EQ(length, key->GetKeyLength()) << keyClass->Name;
    EXPECT_EQ(nulls, key->MayContainNulls()) << keyClass->Name;
    EXPECT_NO_THROW(dict->GetIndicesDescriptor()->GetIndex(1)->CheckValid());
  }
}

// Lengths without the bitmap: IntTextBool is 4 + 21 + 1 = 26, as a null string takes one byte more
// than its units. With 100 units, 10 override characters give 11, and 40 override bytes replace
// that by 40. Override bytes below the characters (5 against 10) do not count, so 11 stays. Wide
// strings take two bytes a character plus two, 10 * 2 + 2 = 22, and ignore override bytes, 100 * 2
// + 2 = 202. A byte array of 16 shrinks to an override of 8 but does not grow to 20.
INSTANTIATE_TEST_SUITE_P(
    Lengths, KeyLength,
    ::testing::Values(
        TKeyLengthCase{"IntTextBool", {{qvtInt32, 0, 0, 0}, {qvtNullString, 20, 0, 0}, {qvtBoolean, 0, 0, 0}}, 27, 26},
        TKeyLengthCase{"NullStringBothOverrides", {{qvtNullString, 100, 10, 40}}, 41, 40},
        TKeyLengthCase{"NullStringChars", {{qvtNullString, 100, 10, 0}}, 12, 11},
        TKeyLengthCase{"NullStringCharsNotBelowUnits", {{qvtNullString, 10, 10, 0}}, 12, 11},
        TKeyLengthCase{"ShortStringBytesBelowChars", {{qvtShortString, 100, 10, 5}}, 12, 11},
        TKeyLengthCase{"WideChars", {{qvtWideString, 100, 10, 0}}, 23, 22},
        TKeyLengthCase{"WideIgnoresBytes", {{qvtWideString, 100, 0, 40}}, 203, 202},
        TKeyLengthCase{"ByteArrayBytes", {{qvtByteArray, 16, 0, 8}}, 9, 8},
        TKeyLengthCase{"ByteArrayBytesAboveLength", {{qvtByteArray, 16, 0, 20}}, 17, 16},
        TKeyLengthCase{"NineFieldsTwoBitmapBytes",
                       std::vector<TKeyFieldDef>(9, TKeyFieldDef{qvtInt8, 3, 0, 0}), 11, 9}),
    [](const auto& info) { return std::string(info.param.Name); });

class KeyDescriptors : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Only F0 is required; F1 to F5 may be null. The tests on nulls and on the strict key class
    // depend on this split.
    for (int i = 0; i < 6; ++i)
      Dict->GetFieldsDescriptor()->AddField(u"F" + platform::IntToStr(i), u"", qvtInt32, 0, 0, i == 0);
    Index = Dict->GetIndicesDescriptor()->AddIndex(u"ByF", 0, idUnique, u"Index");
    // Without a key class AddIndex creates a composite key, which makes this cast valid. The key
    // has no fields yet and would not pass CheckValid.
    Key = static_cast<TqvCompKeyDescriptor*>(Index->GetKeyDescriptor());
  }

  // Holds the dictionary for the length of a test. Index and Key are plain pointers to objects
  // inside it and are not deleted here.
  std::unique_ptr<TqvDataDictionary> Dict = test::NewDictionary();
  TqvIndexDescriptor* Index = nullptr;
  TqvCompKeyDescriptor* Key = nullptr;
};

TEST_F(KeyDescriptors, KeyFieldsFollowRemovedFieldsAndRefuseTheirOwn)
{
  TqvKeyFieldDescriptor* keyField = Key->AddKeyField(5);
  TqvKeyFieldDescriptor* first = Key->AddKeyField(0);
  TqvFieldsDescriptor* fields = Dict->GetFieldsDescriptor();
  // Removing F3 moves F5 from number 5 to 4, and the key field must move along or it would point
  // at another field. F0 lies before the gap, so its key field keeps number 0.
  fields->RemoveField(3);
  EXPECT_EQ(keyField->GetFieldNumber(), 4);
  EXPECT_EQ(keyField->GetFieldDescriptor()->GetName(), u"F5");
  EXPECT_EQ(first->GetFieldNumber(), 0);

  // Number 4 is now F5, which the key uses. The refusal has to come before anything changes: the
  // count, the field and the key field's number are checked to be as before.
  auto e = Catch([&] { fields->RemoveField(4); });
  EXPECT_EQ(e.Code, qvErrInUse);
  EXPECT_EQ(e.Message, "Cannot remove field F5 because it is still referenced by an index");
  EXPECT_EQ(e.ClassName, "EqvKeyFieldDescriptorException");
  EXPECT_EQ(fields->GetFieldCount(), 5);
  EXPECT_EQ(fields->GetField(4)->GetName(), u"F5");
  EXPECT_EQ(keyField->GetFieldNumber(), 4);
  // Clearing with notices is refused as a whole, too.
  EXPECT_EQ(Catch([&] { fields->Clear(true); }).Code, qvErrInUse);
  EXPECT_EQ(fields->GetFieldCount(), 5);
}

TEST_F(KeyDescriptors, IndicesRefuseTheRemovalOfTheirFiles)
{
  TqvFilesDescriptor* files = Dict->GetFilesDescriptor();
  files->AddFile(u"idx", 1, u"Indices");
  // File 0 exists from the start, so the file just added is number 1 and this index lives in it.
  // ByF keeps file 0 in use as well, yet the message names file 1.
  Dict->GetIndicesDescriptor()->AddIndex(u"InIdx", 1, idUnique, u"");
  auto e = Catch([&] { files->Clear(true); });
  EXPECT_EQ(e.Code, qvErrInUse);
  EXPECT_EQ(e.Message, "Cannot remove file 1 because it is still referenced by an index");
  EXPECT_EQ(e.ClassName, "EqvIndexDescriptorException");
  EXPECT_EQ(files->GetFileCount(), 2);
  EXPECT_EQ(Index->GetFileDescriptor(), files->GetFile(0));
}

TEST_F(KeyDescriptors, CheckValidMessages)
{
  auto e = Catch([&] { Key->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidDesc);
  EXPECT_EQ(e.Message, "Composite key requires a minimum of one field");
  EXPECT_EQ(e.ClassName, "EqvCompKeyDescriptorException");

  // AddKeyField accepts a number outside the six fields, 0 to 5. The mistake shows up when the key
  // is validated or measured.
  TqvKeyFieldDescriptor* keyField = Key->AddKeyField(9);
  e = Catch([&] { Key->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidDescNum);
  EXPECT_EQ(e.Message, "Invalid field number: 9");
  EXPECT_EQ(e.ClassName, "EqvKeyFieldDescriptorException");
  // A number outside the fields names no field, and its key has no length.
  EXPECT_EQ(keyField->GetFieldDescriptor(), nullptr);
  EXPECT_EQ(Catch([&] { Key->GetKeyLength(); }).Message, "Invalid field number: 9");
  int32_t length = 0;
  bool nulls = false;
  // MeasureOver and IsValidFor answer false for the same key for which GetKeyLength and CheckValid
  // raise, so callers can test a key without catching anything.
  EXPECT_FALSE(Key->MeasureOver(*Dict->GetFieldsDescriptor(), length, nulls));
  EXPECT_FALSE(Key->IsValidFor(Dict.get()));

  TqvIndexDescriptor* strict = Dict->GetIndicesDescriptor()->AddIndex(
      u"Strict", 0, idUnique, u"", &TqvNoNullCompKeyDescriptor::ClassInfo);
  auto* noNull = static_cast<TqvCompKeyDescriptor*>(strict->GetKeyDescriptor());
  // F0 is required and passes. Adding F1, which may be null, makes the same index invalid, and the
  // message gives the field's name instead of its number.
  noNull->AddKeyField(0);
  EXPECT_NO_THROW(strict->CheckValid());
  noNull->AddKeyField(1);
  e = Catch([&] { strict->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidDesc);
  EXPECT_EQ(e.Message, "Field \"F1\" is not marked as required");
  EXPECT_EQ(e.ClassName, "EqvNoNullCompKeyDescriptorException");

  // Created directly and kept outside the list, because AddIndex refuses a file number that does
  // not exist and CheckValid would never get to see it.
  TqvItemPtr<TqvIndexDescriptor> stray(
      qvNewItem<TqvIndexDescriptor>(Dict->GetIndicesDescriptor(), std::u16string_view(u"Stray"), 3,
                                    static_cast<const TqvKeyDescriptorClass*>(&TqvRefKeyDescriptor::ClassInfo)));
  e = Catch([&] { stray->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidDescNum);
  EXPECT_EQ(e.Message, "Invalid file number: 3");
  EXPECT_FALSE(stray->IsValidFor(Dict.get()));

  EXPECT_EQ(Catch([&] { Dict->GetIndicesDescriptor()->AddIndex(u"", 0, idUnique, u""); }).Code,
            qvErrInvalidIndexName);
  // Index names are compared without regard to case, so "byf" clashes with the "ByF" of the
  // fixture.
  EXPECT_EQ(Catch([&] { Dict->GetIndicesDescriptor()->AddIndex(u"byf", 0, idUnique, u""); }).Message,
            "Duplicated index name: byf");
}

TEST_F(KeyDescriptors, NullsOfKeys)
{
  TqvKeyFieldDescriptor* required = Key->AddKeyField(0);
  EXPECT_FALSE(Key->MayContainNulls());
  // One field that may be null is enough to make the whole key nullable.
  TqvKeyFieldDescriptor* optional = Key->AddKeyField(1);
  EXPECT_TRUE(Key->MayContainNulls());
  int32_t length = 0;
  bool nulls = false;
  ASSERT_TRUE(Key->MeasureOver(*Dict->GetFieldsDescriptor(), length, nulls));
  EXPECT_TRUE(nulls);
  // With nbFilterNull the optional field no longer counts as a source of nulls, although the
  // dictionary field itself is unchanged.
  optional->SetNullBehaviour(nbFilterNull);
  EXPECT_FALSE(Key->MayContainNulls());
  // The variable is still true from the first measurement, so the false below must have been
  // written by this call.
  ASSERT_TRUE(Key->MeasureOver(*Dict->GetFieldsDescriptor(), length, nulls));
  EXPECT_FALSE(nulls);
  EXPECT_FALSE(required->MayContainNulls());
  // Index 0 is the one the dictionary came with. Its key cannot be null and is 8 bytes long.
  EXPECT_FALSE(Dict->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor()->MayContainNulls());
  EXPECT_EQ(Dict->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor()->GetKeyLength(), 8);
}

TEST_F(KeyDescriptors, DuplicatesModesInTheStream)
{
  Key->AddKeyField(0);
  Index->SetDuplicates(idUniqueIgnoreNulls);
  // Version 20000 has no way to store idUniqueIgnoreNulls, so writing raises instead of falling
  // back to another mode. At 20400 the three modes below go through.
  auto e = Catch([&] { WriteBody(*Index, 20000); });
  EXPECT_EQ(e.Code, qvErrIncompatibleVersion);
  EXPECT_EQ(e.ClassName, "EqvIndexDescriptorException");
  for (TqvIndexDuplicates mode : {idUnique, idUniqueIgnoreNulls, idAllowDuplicates}) {
    Index->SetDuplicates(mode);
    const std::string body = WriteBody(*Index, 20400);
    // Starts with other settings than the source: no description and an empty key. What matches
    // afterwards came from the body.
    TqvIndexDescriptor* copy = Dict->GetIndicesDescriptor()->AddIndex(u"Copy", 0, idUnique, u"");
    ReadBody(*copy, body);
    EXPECT_EQ(copy->GetDuplicates(), mode);
    EXPECT_EQ(copy->GetDescription(), u"Index");
    EXPECT_TRUE(copy->GetKeyDescriptor()->IsEqual(Key));
    // The next round adds "Copy" again, which would be refused as a duplicate name if this one
    // stayed.
    Dict->GetIndicesDescriptor()->RemoveIndexByName(u"Copy");
  }
}

TEST_F(KeyDescriptors, OlderKeyBodies)
{
  TqvKeyFieldDescriptor* keyField = Key->AddKeyField(2);
  // Without "BKD" a key reads as one without filter.
  const std::string older = WriteBody(*Key, 19999);
  EXPECT_EQ(older.find("BKD"), std::string::npos);
  // A key without a parent is enough to read a body into; no dictionary is looked up for that.
  TqvCompKeyDescriptor copy(nullptr);
  ReadBody(copy, older);
  EXPECT_EQ(copy.GetKeyFilter(), nullptr);
  EXPECT_EQ(copy.GetKeyFieldCount(), 1);

  keyField->SetOverrideLengthBytes(4);
  EXPECT_EQ(Catch([&] { WriteBody(*Key, 19999); }).Code, qvErrIncompatibleVersion);
  // Put back to 0 so that the second refusal is due to the key field's own locale alone. Version
  // 19999 can hold neither of the two for a plain key field.
  keyField->SetOverrideLengthBytes(0);
  keyField->AddLocaleDescriptor(nullptr);
  EXPECT_EQ(Catch([&] { WriteBody(*Key, 19999); }).Code, qvErrIncompatibleVersion);
}

struct TExtTextCase {
  const char* Name;
  uint32_t Locale;  // 0: no own locale
  uint32_t Flags;
  int32_t Version;
};

class ExtTextKeyField : public ::testing::TestWithParam<TExtTextCase> {};

// The older body keeps the locale as an id and five options; it reads back
// as written, with or without a locale.
TEST_P(ExtTextKeyField, LocaleRoundTrips)
{
  const TExtTextCase& c = GetParam();
  auto dict = test::NewDictionary();
  dict->GetFieldsDescriptor()->AddField(u"Name", u"", qvtNullString, 20, 0, false);
  auto* key = static_cast<TqvCompKeyDescriptor*>(
      dict->GetIndicesDescriptor()->AddIndex(u"ByName", 0, idUnique, u"")->GetKeyDescriptor());
  auto* source = static_cast<TqvExtTextKeyFieldDescriptor*>(
      key->AddKeyField(0, &TqvExtTextKeyFieldDescriptor::ClassInfo));
  source->SetIgnoreCase(true);
  source->SetAscending(false);
  if (c.Locale != 0) {
    TqvLocaleDescriptor* locale = source->AddLocaleDescriptor(nullptr);
    locale->SetLocale(c.Locale);
    locale->SetCompareFlags(c.Flags);
  }
  const std::string body = WriteBody(*source, c.Version);
  auto* target = static_cast<TqvExtTextKeyFieldDescriptor*>(
      key->AddKeyField(0, &TqvExtTextKeyFieldDescriptor::ClassInfo));
  // The target gets another locale beforehand. Reading must replace it, or remove it when the body
  // has none; a reader that merely skipped a missing locale would leave 1049 behind.
  target->AddLocaleDescriptor(nullptr)->SetLocale(1049);
  ReadBody(*target, body);
  EXPECT_TRUE(target->GetIgnoreCase());
  EXPECT_FALSE(target->GetAscending());
  if (c.Locale == 0) {
    EXPECT_EQ(target->GetOwnLocaleDescriptor(), nullptr);
  } else {
    ASSERT_NE(target->GetOwnLocaleDescriptor(), nullptr);
    EXPECT_EQ(target->GetOwnLocaleDescriptor()->GetLocale(), c.Locale);
    EXPECT_EQ(target->GetOwnLocaleDescriptor()->GetCompareFlags(), c.Flags);
  }
  // Comparing the bytes also covers whatever the getters above do not ask for.
  EXPECT_EQ(WriteBody(*target, c.Version), body);
}

// 0x31006 has five bits set, one for each option the older body can keep, so that case shows that
// none of them is lost.
INSTANTIATE_TEST_SUITE_P(Bodies, ExtTextKeyField,
                         ::testing::Values(TExtTextCase{"OlderWithLocale", 1031, 0x1002, 19999},
                                           TExtTextCase{"OlderWithoutLocale", 0, 0, 19999},
                                           TExtTextCase{"OlderAllOptions", 1036, 0x31006, 19999},
                                           TExtTextCase{"CurrentWithLocale", 1031, 0x20004, 30400},
                                           TExtTextCase{"CurrentWithoutLocale", 0, 0, 30400}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A filter class of the tests: its data is one byte.
class TByteFilter : public TqvBaseFilterDescriptor {
  QV_CLASS_META(TByteFilter, TqvFilterDescriptorClass)
 public:
  // Reads the value byte alone, so the stream must already be past the class name that
  // WriteToStream puts in front. Without a stream the value stays 0.
  explicit TByteFilter(platform::TStream* aStream)
  {
    if (aStream)
      aStream->ReadBuffer(&Value, 1);
  }
  // Passes on the registry of the base class, so this class is entered in the same list as other
  // filters. ClassInfo below needs the address of this function.
  static platform::TStringList** GetRegistry() { return TqvBaseFilterDescriptor::GetRegistry(); }
  TqvErrorCode WriteToStream(platform::TStream* aStream, int32_t) override
  {
    // The name goes first, preceded by its length: "TByteFilter" has 11 characters. On reading,
    // this name decides which registered class is created, so it must match the one in ClassInfo.
    const uint8_t name[] = {11, 'T', 'B', 'y', 't', 'e', 'F', 'i', 'l', 't', 'e', 'r'};
    aStream->WriteBuffer(name, sizeof name);
    aStream->WriteBuffer(&Value, 1);
    return 0;
  }
  uint8_t Value = 0;
};

// constinit requires the initial value to be a compile-time constant, so the entry is ready before
// any code that might register it runs.
constinit const TqvFilterDescriptorClass TByteFilter::ClassInfo{
    {{"TByteFilter", &TqvBaseFilterDescriptor::ClassInfo}, &TByteFilter::GetRegistry},
    &qvFilterDescriptorFactory<TByteFilter>};

TEST_F(KeyDescriptors, KeyFiltersTravelInTheBody)
{
  // Must come before the body is read, since the filter class is found by its name. It is undone
  // further down to show the same body failing.
  TqvBaseRegisterableDescriptor::Register(TByteFilter::ClassInfo);
  Key->AddKeyField(0);
  auto filter = std::make_unique<TByteFilter>(nullptr);
  filter->Value = 42;
  // The key takes over the filter, and the local pointer is empty from here on.
  Key->SetKeyFilter(std::move(filter));
  EXPECT_EQ(Catch([&] { WriteBody(*Key, 19999); }).Code, qvErrIncompatibleVersion);
  const std::string body = WriteBody(*Key);
  TqvCompKeyDescriptor copy(nullptr);
  ReadBody(copy, body);
  auto* read = platform::As<TByteFilter>(copy.GetKeyFilter());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Value, 42);
  EXPECT_EQ(WriteBody(copy), body);
  TqvBaseRegisterableDescriptor::Unregister(TByteFilter::ClassInfo);
  // Unknown now: the filter reader's code is raised.
  auto e = Catch([&] { ReadBody(copy, body); });
  EXPECT_EQ(e.Code, qvErrNotSupported);
}

}  // namespace
}  // namespace qvsdKeyDescriptors_test
}  // namespace quill
