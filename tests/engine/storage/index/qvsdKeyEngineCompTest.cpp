/*
 * Checks how key field engines turn one record field into a key image and how they compare such
 * images and the fields themselves. A test fills a small specification, from which a fixture
 * builds a dictionary with one field, one index and one key field. The engine is created from that
 * key field on first use, and records and keys are made through the same fixture. Most checks then
 * compare two values in both argument orders or both sort directions and expect exactly -1, 0 or
 * 1. The engine registry is shared by the whole process, so the test that empties it has to fill
 * it again before it ends.
 */
#include "engine/storage/index/qvsdKeyEngineComp.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "platform/CodePages.h"
#include "platform/Currency.h"
#include "platform/Locales.h"
#include "platform/Variants.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill {
namespace qvsdKeyEngineComp_test {
namespace {

using platform::Variant;
using test::Catch;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kGerman = 0x0407;
// Equal to kGerman in the low 16 bits, with a 1 in the bits above them. An engine that dropped the
// upper bits would sort by the German dictionary order instead, which the phone book cases detect.
constexpr uint32_t kGermanPhoneBook = 0x10407;
constexpr uint32_t kJapanese = 0x0411;
constexpr uint32_t kPolish = 0x0415;

// Describes one field and its key field; the defaults give a plain ascending Int32 key. Some tests
// use designated initializers, which must follow the declaration order, so moving a member here
// can stop them from compiling.
struct TSpec {
  TqvFieldType Type = qvtInt32;
  int32_t Units = 0;
  int32_t DecPl = 0;
  bool Text = false;  // a text key field
  // Takes effect only together with Text, because only the text key field class has this setting.
  bool IgnoreCase = false;
  bool Ascending = true;
  TqvNullBehaviour Nulls = nbTop;
  int32_t OverrideChars = 0;
  int32_t OverrideBytes = 0;
  // Zero adds no locale to the key field. The key then takes over the locale of the field, if that
  // has one.
  uint32_t KeyLocale = 0;  // own locale of the key field
  uint32_t KeyLocaleFlags = 0;
  uint32_t FieldLocale = 0;
  // Applied only when FieldLocale is set, since it is stored in the field's locale descriptor.
  uint16_t FieldCodePage = 0;  // storage code page override of the field
  std::u16string Engine = {};
};

// One field, one index over it, and the key field engine of its segment.
class TSegment {
 public:
  // Builds the descriptors but not the engine. Settings that an engine refuses therefore raise no
  // error here but in the first call of Engine(), where a test can catch it.
  explicit TSegment(const TSpec& aSpec)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    fields->AddField(u"Pad", u"", qvtByte, 0, 0, false);  // the field under test is not at offset 0
    TqvFieldDescriptor* field = fields->AddField(u"F", u"", aSpec.Type, aSpec.Units, aSpec.DecPl, false);
    if (aSpec.FieldLocale) {
      TqvLocaleDescriptor* locale = field->AddLocaleDescriptor();
      locale->SetLocale(aSpec.FieldLocale);
      locale->SetStorageCodePageOverride(aSpec.FieldCodePage);
    }
    // The key field must be complete before the first call of Engine(), which creates the engine
    // from this descriptor.
    TqvIndexDescriptor* index = fDictionary->GetIndicesDescriptor()->AddIndex(u"Key", 0, idUnique, u"");
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    // The class of the key field is fixed when it is added: a null class info gives the plain one,
    // and only with Text set is the cast below valid.
    fKeyField = key->AddKeyField(1, aSpec.Text ? &TqvTextKeyFieldDescriptor::ClassInfo : nullptr);
    if (aSpec.Text)
      static_cast<TqvTextKeyFieldDescriptor*>(fKeyField)->SetIgnoreCase(aSpec.IgnoreCase);
    fKeyField->SetAscending(aSpec.Ascending);
    fKeyField->SetNullBehaviour(aSpec.Nulls);
    fKeyField->SetOverrideLengthChars(aSpec.OverrideChars);
    fKeyField->SetOverrideLengthBytes(aSpec.OverrideBytes);
    fKeyField->SetKeyFieldEngine(aSpec.Engine);
    // Compare flags belong to the locale descriptor, so KeyLocaleFlags have no effect while
    // KeyLocale is zero.
    if (aSpec.KeyLocale) {
      TqvLocaleDescriptor* locale = fKeyField->AddLocaleDescriptor();
      locale->SetLocale(aSpec.KeyLocale);
      locale->SetCompareFlags(aSpec.KeyLocaleFlags);
    }
  }

  TqvKeyFieldDescriptor* KeyField() { return fKeyField; }

  // Creates the engine on the first call and returns the same one afterwards. If creation throws,
  // fEngine stays empty and the next call tries again; the registry test depends on this. There is
  // no lock, so a test with threads has to make the first call before it starts them.
  TqvCompositeKeyFieldEngine& Engine()
  {
    if (!fEngine)
      fEngine = TqvCompositeKeyFieldEngine::CreateForDescriptor(fKeyField);
    return *fEngine;
  }

  // Builds a whole record with the value stored in field 1; field 0 is the padding byte.
  Bytes Record(const Variant& aValue)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    Bytes record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    fields->SetRecordFieldValue(record.data(), 1, aValue);
    return record;
  }

  // Stores bytes as they are, for contents that are awkward to express as a Variant. No length is
  // passed on, so aField must hold as many bytes as the field occupies.
  Bytes RawRecord(const Bytes& aField)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    Bytes record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    fields->SetRecordFieldData(1, record.data(), aField.data());
    return record;
  }

  // Points into aRecord, so the record must outlive the result. The offset comes from the engine,
  // which means that this call may create it.
  const uint8_t* Field(const Bytes& aRecord) { return aRecord.data() + Engine().GetFieldOffset(); }

  Bytes KeyOf(const Bytes& aRecord)
  {
    // The buffer starts zeroed, so that bytes which BuildKeyField might leave alone have a known
    // value when a test compares the whole image.
    Bytes key(static_cast<size_t>(Engine().GetKeyLength()), 0);
    Engine().BuildKeyField(Field(aRecord), key.data());
    return key;
  }

  Bytes Key(const Variant& aValue) { return KeyOf(Record(aValue)); }

  // Both temporary keys live until the end of the full expression, so the pointers stay valid
  // during the comparison.
  int32_t CompareValues(const Variant& aA, const Variant& aB) { return Engine().CompareKeyField(Key(aA).data(), Key(aB).data()); }

 private:
  // Declared first so that it is destroyed last: the engine was created from a descriptor inside
  // this dictionary and must go before it. The default initializer also has it ready for the
  // constructor body.
  std::unique_ptr<TqvDataDictionary> fDictionary = test::NewDictionary();
  // Not owned here; the key field was added to a descriptor of fDictionary.
  TqvKeyFieldDescriptor* fKeyField = nullptr;
  std::unique_ptr<TqvCompositeKeyFieldEngine> fEngine;
};

// Copies the bytes in the machine's own order, the form in which RawRecord hands them to the
// field.
Bytes DoubleBytes(double aValue)
{
  Bytes bytes(8);
  std::memcpy(bytes.data(), &aValue, 8);
  return bytes;
}

// ---------------------------------------------------------------------------
// Order of every type, both directions; records compare as their keys.

struct TOrderCase {
  // Becomes part of the test name, so it must be unique and consist of letters, digits and
  // underscores.
  const char* Name;
  TqvFieldType Type;
  int32_t Units;
  int32_t DecPl;
  Variant A;
  Variant B;
  // Compared for equality and not just by sign, so an engine that returned a raw difference such
  // as 2 would fail.
  int32_t Order;  // ascending
  // Takes precedence over A when it is not empty. Cases that use it leave A and B as default
  // Variants.
  Bytes RawA = {};  // stored bytes instead of the values
  Bytes RawB = {};
};

class KeyFieldOrder : public ::testing::TestWithParam<TOrderCase> {};

// Runs each case once per direction. Keys are compared both ways round and with themselves, and
// the fields in the records have to give the same result as their keys.
TEST_P(KeyFieldOrder, AscendingDescendingAndInPlace)
{
  const TOrderCase& c = GetParam();
  for (bool ascending : {true, false}) {
    TSpec spec;
    spec.Type = c.Type;
    spec.Units = c.Units;
    spec.DecPl = c.DecPl;
    spec.Ascending = ascending;
    TSegment segment(spec);
    TqvCompositeKeyFieldEngine& engine = segment.Engine();
    const Bytes recordA = c.RawA.empty() ? segment.Record(c.A) : segment.RawRecord(c.RawA);
    const Bytes recordB = c.RawB.empty() ? segment.Record(c.B) : segment.RawRecord(c.RawB);
    const Bytes keyA = segment.KeyOf(recordA);
    const Bytes keyB = segment.KeyOf(recordB);
    // Descending order is the exact negation of ascending order, so equal values stay equal at 0.
    const int32_t expected = ascending ? c.Order : -c.Order;
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    EXPECT_EQ(engine.CompareKeyField(keyA.data(), keyB.data()), expected);
    EXPECT_EQ(engine.CompareKeyField(keyB.data(), keyA.data()), -expected);
    EXPECT_EQ(engine.CompareKeyField(keyA.data(), keyA.data()), 0);
    EXPECT_EQ(engine.CompareRecordField(segment.Field(recordA), segment.Field(recordB)), expected);
    // The whole field goes into the key without truncation or conversion, which is what makes the
    // key exact.
    EXPECT_TRUE(engine.GetExactKey());
    // Whole fields are compared where they lie in the record.
    EXPECT_EQ(engine.GetCompareRecordFieldProc(), engine.GetCompareKeyFieldProc());
    // Reading the key back has to return the original value. Comparing the texts also works for
    // NaN, which is unequal to itself as a number. Raw cases have no Variant to compare with.
    if (c.RawA.empty()) {
      Variant value;
      engine.KeyFieldToVariant(keyA.data(), value);
      EXPECT_EQ(platform::Utf16ToUtf8(value.AsString()), platform::Utf16ToUtf8(c.A.AsString()));
    }
  }
}

// By the rules of IEEE 754 a NaN is neither less than, equal to nor greater than anything. An
// index needs a total order, so the cases below expect NaN after every number, infinity included,
// and equal to another NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Several pairs would change their result under a wrong reading of the bytes. As a signed number
// 4294967295 would be -1 and sort before 7; the signed byte 0x80 would sort before 0x7F. In the
// GUID pair the first group is stored low byte first, so 01 00 00 00 is compared with 00 01 00 00
// and the first is greater. Char compares bytes, so "a" (0x61) follows "B" (0x42), while WideChar
// collates and puts "a" first.
INSTANTIATE_TEST_SUITE_P(
    Types, KeyFieldOrder,
    ::testing::Values(
        TOrderCase{"Boolean", qvtBoolean, 0, 0, Variant(false), Variant(true), -1},
        TOrderCase{"BooleanAnyNonZeroIsTrue", qvtBoolean, 0, 0, {}, {}, 0, {1}, {0x80}},
        TOrderCase{"CharBytes", qvtChar, 1, 0, Variant(u"a"), Variant(u"B"), 1},
        TOrderCase{"WideCharCollates", qvtWideChar, 1, 0, Variant(u"a"), Variant(u"B"), -1},
        TOrderCase{"Byte", qvtByte, 3, 0, Variant(1), Variant(255), -1},
        TOrderCase{"Word16", qvtWord16, 5, 0, Variant(2), Variant(65535), -1},
        TOrderCase{"Word32Unsigned", qvtWord32, 10, 0, Variant(7), Variant(4294967295.0), -1},
        TOrderCase{"AutoInc", qvtAutoInc, 10, 0, Variant(2), Variant(2147483649.0), -1},
        TOrderCase{"RecRev", qvtRecRev, 10, 0, Variant(9), Variant(8), 1},
        TOrderCase{"Int8", qvtInt8, 3, 0, Variant(-1), Variant(1), -1},
        TOrderCase{"Int16", qvtInt16, 5, 0, Variant(-300), Variant(300), -1},
        TOrderCase{"Int32", qvtInt32, 10, 0, Variant(-5), Variant(3), -1},
        TOrderCase{"Int64", qvtInt64, 20, 0, Variant(int64_t{-1} << 40), Variant(int64_t{1}), -1},
        TOrderCase{"SingleNaNLast", qvtSingle, 0, 0, Variant(-1.5), Variant(kNaN), -1},
        TOrderCase{"SingleNaNEqualsNaN", qvtSingle, 0, 0, Variant(kNaN), Variant(kNaN), 0},
        TOrderCase{"DoubleNaNAboveInfinity", qvtDouble, 0, 0, Variant(kInf), Variant(kNaN), -1},
        TOrderCase{"DoubleNegativeZero", qvtDouble, 0, 0, Variant(-0.0), Variant(0.0), 0},
        TOrderCase{"DoubleNegative", qvtDouble, 0, 0, Variant(-2.5), Variant(-2.25), -1},
        TOrderCase{"ExtendedNaNLast", qvtExtended, 0, 0, Variant(1e300), Variant(kNaN), -1},
        TOrderCase{"Extended", qvtExtended, 0, 0, Variant(-1.0), Variant(0.5), -1},
        TOrderCase{"Currency", qvtCurrency, 16, 4, Variant(-1.5), Variant(2.0), -1},
        TOrderCase{"BCD", qvtBCD, 16, 4, Variant(10.0), Variant(9.9999), 1},
        TOrderCase{"FmtBCD", qvtFmtBCD, 10, 2, Variant(u"-1.5"), Variant(u"0.25"), -1},
        TOrderCase{"Date", qvtDate, 0, 0, Variant::FromDate(2.0), Variant::FromDate(45000.0), -1},
        TOrderCase{"Time", qvtTime, 0, 0, Variant::FromDate(0.75), Variant::FromDate(0.25), 1},
        TOrderCase{"DateTime", qvtDateTime, 0, 0, Variant::FromDate(-10.5), Variant::FromDate(3.25), -1},
        TOrderCase{"IntervalNaNLast", qvtInterval, 0, 0, {}, {}, -1, DoubleBytes(5.0), DoubleBytes(kNaN)},
        TOrderCase{"ByteArrayUnsigned", qvtByteArray, 4, 0, {}, {}, 1, {1, 2, 0x80, 0}, {1, 2, 0x7F, 0xFF}},
        TOrderCase{"GuidBytes", qvtGuid, 0, 0, Variant(u"{00000001-0000-0000-0000-000000000000}"),
                   Variant(u"{00000100-0000-0000-0000-000000000000}"), 1},
        TOrderCase{"ShortString", qvtShortString, 10, 0, Variant(u"abc"), Variant(u"abd"), -1},
        TOrderCase{"ShortStringPrefix", qvtShortString, 10, 0, Variant(u"ab"), Variant(u"abc"), -1},
        TOrderCase{"NullString", qvtNullString, 10, 0, Variant(u"abd"), Variant(u"abcz"), 1},
        TOrderCase{"NullStringPrefix", qvtNullString, 10, 0, Variant(u"ab"), Variant(u"abc"), -1},
        TOrderCase{"WideString", qvtWideString, 10, 0, Variant(u"\u00E9t\u00E9"), Variant(u"ete"), 1}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---------------------------------------------------------------------------
// NULL behaviours

TEST(KeyFieldEngine, NullBehavioursSetTheNullFlags)
{
  // One expectation for each pairing of null behaviour and direction; the three flags are read
  // from the engine without building any key.
  struct Case {
    TqvNullBehaviour Nulls;
    bool Ascending;
    bool NullsLast;
    bool FilterNulls;
    bool FilterNonNulls;
  };
  // nbTop and nbBottom hold in either direction. nbAsAscend puts nulls first in ascending order
  // and mirrors that for descending order, so only there does the direction change NullsLast. The
  // two filter behaviours each set their own flag and leave NullsLast false.
  const Case cases[] = {
      {nbTop, true, false, false, false},          {nbTop, false, false, false, false},
      {nbBottom, true, true, false, false},        {nbBottom, false, true, false, false},
      {nbAsAscend, true, false, false, false},     {nbAsAscend, false, true, false, false},
      {nbFilterNull, true, false, true, false},    {nbFilterNonNull, false, false, false, true},
  };
  for (const Case& c : cases) {
    TSpec spec;
    spec.Nulls = c.Nulls;
    spec.Ascending = c.Ascending;
    TSegment segment(spec);
    SCOPED_TRACE(platform::Utf16ToUtf8(qvNullBehaviourToIdentifier(c.Nulls)) + (c.Ascending ? " asc" : " desc"));
    EXPECT_EQ(segment.Engine().GetNullsLast(), c.NullsLast);
    EXPECT_EQ(segment.Engine().GetFilterNulls(), c.FilterNulls);
    EXPECT_EQ(segment.Engine().GetFilterNonNulls(), c.FilterNonNulls);
  }
}

// ---------------------------------------------------------------------------
// Case handling and locales

struct TTextCase {
  const char* Name;
  TqvFieldType Type;
  // Zero leaves the key field without a locale; LocaleFlags are then ignored and must not carry an
  // expectation.
  uint32_t Locale;
  uint32_t LocaleFlags;
  bool IgnoreCase;
  const char16_t* A;
  const char16_t* B;
  // For the ascending key; the test negates it for the descending one.
  int32_t Order;
};

class KeyFieldText : public ::testing::TestWithParam<TTextCase> {};

// Uses text key fields throughout, since case handling is a setting of that class. Keys and the
// fields in the records must agree, whether or not a case collates.
TEST_P(KeyFieldText, ComparesUnderCaseAndLocaleRules)
{
  const TTextCase& c = GetParam();
  for (bool ascending : {true, false}) {
    TSpec spec;
    spec.Type = c.Type;
    // The conditional operator binds weaker than the two tests joined by "or", so both character
    // types get one unit and the strings get 20.
    spec.Units = c.Type == qvtChar || c.Type == qvtWideChar ? 1 : 20;
    spec.Text = true;
    spec.IgnoreCase = c.IgnoreCase;
    spec.Ascending = ascending;
    spec.KeyLocale = c.Locale;
    spec.KeyLocaleFlags = c.LocaleFlags;
    TSegment segment(spec);
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    const Bytes a = segment.Record(Variant(c.A));
    const Bytes b = segment.Record(Variant(c.B));
    const int32_t expected = ascending ? c.Order : -c.Order;
    EXPECT_EQ(segment.Engine().CompareKeyField(segment.KeyOf(a).data(), segment.KeyOf(b).data()), expected);
    EXPECT_EQ(segment.Engine().CompareRecordField(segment.Field(a), segment.Field(b)), expected);
    // The full identifier must survive, including the upper bits of the phone book locale, and 0
    // must stay 0.
    EXPECT_EQ(segment.Engine().GetLocaleId(), c.Locale);
  }
}

// Each group moves one factor at a time. "abc" follows "ABC" by bytes (0x61 over 0x41) but
// precedes it when collated. Folding without a locale covers only a-z, so the umlaut pair differs
// there and becomes equal under kGerman. For "Ärger" the second letter decides: in the dictionary
// it reads as "Arger", and r comes after the f of "Affe"; in the phone book it reads as "Aerger",
// and e lies between the d of "Adler" and the f of "Affe".
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFieldText,
    ::testing::Values(
        // Without a locale 8-bit text compares bytes; ignore case folds a-z.
        TTextCase{"ShortBytes", qvtShortString, 0, 0, false, u"abc", u"ABC", 1},
        TTextCase{"ShortNoCase", qvtShortString, 0, 0, true, u"abc", u"ABC", 0},
        TTextCase{"ShortNoCaseStillOrders", qvtShortString, 0, 0, true, u"abc", u"ABD", -1},
        TTextCase{"NullBytes", qvtNullString, 0, 0, false, u"abc", u"ABC", 1},
        TTextCase{"NullNoCase", qvtNullString, 0, 0, true, u"abc", u"ABC", 0},
        TTextCase{"NullNoCaseFoldsOnlyAscii", qvtNullString, 0, 0, true, u"\u00E4", u"\u00C4", 1},
        TTextCase{"CharBytes", qvtChar, 0, 0, false, u"a", u"A", 1},
        TTextCase{"CharNoCase", qvtChar, 0, 0, true, u"a", u"A", 0},
        // UTF-16 text always collates (locale 0: the system locale).
        TTextCase{"WideCase", qvtWideString, 0, 0, false, u"abc", u"ABC", -1},
        TTextCase{"WideNoCase", qvtWideString, 0, 0, true, u"abc", u"ABC", 0},
        TTextCase{"WideCharNoCase", qvtWideChar, 0, 0, true, u"a", u"A", 0},
        // Under a locale, through NORM_IGNORECASE.
        TTextCase{"ShortGermanCase", qvtShortString, kGerman, 0, false, u"abc", u"ABC", -1},
        TTextCase{"ShortGermanNoCase", qvtShortString, kGerman, 0, true, u"\u00E4bc", u"\u00C4BC", 0},
        TTextCase{"NullGermanNoCase", qvtNullString, kGerman, 0, true, u"abc", u"ABC", 0},
        TTextCase{"CharGermanNoCase", qvtChar, kGerman, 0, true, u"\u00E4", u"\u00C4", 0},
        TTextCase{"CharGermanCollates", qvtChar, kGerman, 0, false, u"\u00E4", u"b", -1},
        // German dictionary order: "Ä" is an "A" with an accent.
        TTextCase{"DictionaryUmlautAfterAf", qvtShortString, kGerman, 0, false, u"\u00C4rger", u"Affe", 1},
        // Phone book: "Ä" sorts as "Ae", between "Adler" and "Affe".
        TTextCase{"PhoneBookShortAfterAd", qvtShortString, kGermanPhoneBook, 0, false, u"\u00C4rger", u"Adler", 1},
        TTextCase{"PhoneBookShortBeforeAf", qvtShortString, kGermanPhoneBook, 0, false, u"\u00C4rger", u"Affe", -1},
        TTextCase{"PhoneBookNullBeforeAf", qvtNullString, kGermanPhoneBook, 0, false, u"\u00C4rger", u"Affe", -1},
        TTextCase{"PhoneBookWideBeforeAf", qvtWideString, kGermanPhoneBook, 0, false, u"\u00C4rger", u"Affe", -1},
        TTextCase{"PhoneBookWideAfterAd", qvtWideString, kGermanPhoneBook, 0, false, u"\u00C4rger", u"Adler", 1},
        TTextCase{"PhoneBookEqualsAe", qvtNullString, kGermanPhoneBook, platform::NORM_IGNORENONSPACE, true,
                  u"\u00C4pfel", u"aepfel", 0},
        TTextCase{"PhoneBookWideEqualsAe", qvtWideString, kGermanPhoneBook, platform::NORM_IGNORENONSPACE, true,
                  u"M\u00FCller", u"mueller", 0},
        TTextCase{"IgnoreSymbols", qvtWideString, kGerman, platform::NORM_IGNORESYMBOLS, false, u"a-b.c", u"abc", 0}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// The flags of the locale descriptor and the one derived from IgnoreCase are joined, so neither
// source may overwrite the other.
TEST(KeyFieldEngine, CompareFlagsComeFromIgnoreCaseAndTheLocaleOptions)
{
  TSpec spec;
  spec.Type = qvtWideString;
  spec.Units = 10;
  spec.Text = true;
  spec.IgnoreCase = true;
  spec.KeyLocale = kJapanese;
  spec.KeyLocaleFlags = platform::NORM_IGNOREKANATYPE | platform::NORM_IGNOREWIDTH | platform::SORT_STRINGSORT;
  TSegment segment(spec);
  EXPECT_EQ(segment.Engine().GetCompareFlags(), spec.KeyLocaleFlags | platform::NORM_IGNORECASE);
  // The key reports the code page of its locale although the text itself is UTF-16.
  EXPECT_EQ(segment.Engine().GetKeyCodePage(), 932);
  // Katakana and full-width forms fold on the way in.
  EXPECT_EQ(segment.CompareValues(Variant(u"\u30AB\uFF21"), Variant(u"\u304Ba")), 0);

  // A plain key field ignores case only through its locale's rules.
  TSpec plain;
  plain.Type = qvtWideString;
  plain.Units = 10;
  TSegment segmentPlain(plain);
  // Without IgnoreCase and without a locale there is no source for any flag.
  EXPECT_EQ(segmentPlain.Engine().GetCompareFlags(), 0u);
  EXPECT_EQ(segmentPlain.Engine().GetLocaleDescriptor(), nullptr);
}

// The segment is built outside Catch, so the test also shows that the descriptor accepts the
// locale and that the refusal comes from creating the engine.
TEST(KeyFieldEngine, ALocaleWithoutCodePageIsRefusedAtConstruction)
{
  TSpec spec;
  spec.Type = qvtNullString;
  spec.Units = 10;
  spec.KeyLocale = 0x0999;
  TSegment segment(spec);
  auto e = Catch([&] { segment.Engine(); });
  EXPECT_TRUE(e.Raised);
  EXPECT_EQ(e.Code, qvErrOSUnknown);
}

// ---------------------------------------------------------------------------
// Truncation, conversion and partial comparisons

TEST(KeyFieldEngine, ShortStringOverrideKeepsThreeCharacters)
{
  TSpec spec;
  spec.Type = qvtShortString;
  spec.Units = 10;
  spec.OverrideChars = 3;
  TSegment segment(spec);
  TqvCompositeKeyFieldEngine& engine = segment.Engine();
  // One length byte and three characters.
  EXPECT_EQ(engine.GetKeyLength(), 4);
  EXPECT_EQ(engine.GetKeyChars(), 3);
  EXPECT_EQ(engine.GetUnits(), 3);
  // A shortened key cannot give back the field value, so it must not be reported as exact.
  EXPECT_FALSE(engine.GetExactKey());
  EXPECT_EQ(segment.Key(Variant(u"ABCDEF")), (Bytes{3, 'A', 'B', 'C'}));
  // The length byte holds the real length 2, and the unused place at the end is zero.
  EXPECT_EQ(segment.Key(Variant(u"AB")), (Bytes{2, 'A', 'B', 0}));
  // Records compare through their images.
  EXPECT_NE(engine.GetCompareRecordFieldProc(), engine.GetCompareKeyFieldProc());
  const Bytes a = segment.Record(Variant(u"ABCDEF"));
  const Bytes b = segment.Record(Variant(u"ABCXYZ"));
  // The records differ from the fourth character on, but both images are "ABC".
  EXPECT_EQ(engine.CompareRecordField(segment.Field(a), segment.Field(b)), 0);
  // Five characters are more than the key holds; the comparison still ends after the three that
  // were kept.
  EXPECT_EQ(engine.PartialCompareRecordField(segment.Field(a), segment.Field(b), 5), 0);
}

TEST(KeyFieldEngine, TruncatedTextOfEveryTextType)
{
  struct Case {
    TqvFieldType Type;
    // The complete expected key, with terminator: three characters and one zero byte for 8-bit
    // text, and 3 + 1 units of two bytes, low byte first, for UTF-16.
    Bytes Image;
  };
  const Case cases[] = {
      {qvtNullString, {'A', 'B', 'C', 0}},
      {qvtWideString, {'A', 0, 'B', 0, 'C', 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TSpec spec;
    spec.Type = c.Type;
    spec.Units = 10;
    spec.OverrideChars = 3;
    TSegment segment(spec);
    EXPECT_EQ(segment.Key(Variant(u"ABCDEF")), c.Image) << int(c.Type);
    EXPECT_FALSE(segment.Engine().GetExactKey());
    // Text beyond the limit plays no part: "ABCDEF" is cut to "ABC". In the next check the third
    // character, D against C, still lies inside the key and decides.
    EXPECT_EQ(segment.CompareValues(Variant(u"ABCDEF"), Variant(u"ABC")), 0);
    EXPECT_EQ(segment.CompareValues(Variant(u"ABD"), Variant(u"ABCDEF")), 1);
  }
}

TEST(KeyFieldEngine, MultiByteTextIsCutAtAWholeCharacter)
{
  // Shift-JIS: each of these characters takes two bytes. Three characters
  // would take six bytes, but the key holds three.
  for (TqvFieldType type : {qvtNullString, qvtShortString}) {
    TSpec spec;
    spec.Type = type;
    spec.Units = 10;
    spec.OverrideChars = 3;
    spec.FieldLocale = kJapanese;
    TSegment segment(spec);
    // Three bytes of text plus a length byte or terminator. The images below have this size, so
    // the test stops if it is wrong.
    ASSERT_EQ(segment.Engine().GetKeyLength(), 4);
    // The four characters take eight bytes and fit into the field of ten, so any cut happens in
    // the key. The first character fills two of the three bytes; the second would need two more,
    // so the last byte stays zero. The length byte of the short string accordingly says 2,
    // counting bytes.
    const Bytes key = segment.Key(Variant(u"\u65E5\u672C\u8A9E\u30C6"));
    if (type == qvtNullString)
      EXPECT_EQ(key, (Bytes{0x93, 0xFA, 0, 0}));
    else
      EXPECT_EQ(key, (Bytes{2, 0x93, 0xFA, 0}));
    // Reading the key back yields one whole character; half of a second one would show up here as
    // an extra character.
    Variant value;
    segment.Engine().KeyFieldToVariant(key.data(), value);
    EXPECT_EQ(value.AsString(), u"\u65E5");
  }
  // With room for the bytes (override bytes), the three characters stay.
  TSpec spec;
  spec.Type = qvtNullString;
  spec.Units = 10;
  spec.OverrideChars = 3;
  // Eight bytes have room for three characters of two bytes and the terminator. The fourth
  // character is now dropped by the limit of three characters and not by lack of space.
  spec.OverrideBytes = 8;
  spec.FieldLocale = kJapanese;
  TSegment segment(spec);
  EXPECT_EQ(segment.Key(Variant(u"\u65E5\u672C\u8A9E\u30C6")), (Bytes{0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, 0, 0}));
}

TEST(KeyFieldEngine, TextIsConvertedIntoTheKeysCodePage)
{
  // The field stores Polish (1250), the key compares under German (1252):
  // characters 1252 lacks become "?".
  TSpec spec;
  spec.Type = qvtNullString;
  spec.Units = 10;
  spec.Text = true;
  spec.FieldLocale = kPolish;
  // The key's own locale takes precedence over the one of the field.
  spec.KeyLocale = kGerman;
  TSegment segment(spec);
  TqvCompositeKeyFieldEngine& engine = segment.Engine();
  EXPECT_EQ(engine.GetFieldCodePage(), 1250);
  EXPECT_EQ(engine.GetKeyCodePage(), 1252);
  // Nothing is cut here; the conversion alone is enough to make the key inexact.
  EXPECT_FALSE(engine.GetExactKey());
  const Bytes key = segment.Key(Variant(u"\u0141\u00F3d\u017A"));
  // Four characters and the terminator are checked; the bytes after them are left open.
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 5), (Bytes{'?', 0xF3, 'd', '?', 0}));
  Variant value;
  // The conversion loses information, so the replaced characters do not come back.
  engine.KeyFieldToVariant(key.data(), value);
  EXPECT_EQ(value.AsString(), u"?\u00F3d?");

  // Field and key under one locale: nothing to convert.
  TSpec same;
  same.Type = qvtShortString;
  same.Units = 10;
  // The key field has no locale of its own and inherits this one, so both code pages are the same
  // and the field can be compared in place.
  same.FieldLocale = kGerman;
  TSegment plain(same);
  EXPECT_TRUE(plain.Engine().GetExactKey());
  EXPECT_EQ(plain.Engine().GetCompareRecordFieldProc(), plain.Engine().GetCompareKeyFieldProc());
}

TEST(KeyFieldEngine, PartialComparisons)
{
  struct Case {
    const char* Name;
    TqvFieldType Type;
    uint32_t Locale;
    const char16_t* A;
    const char16_t* B;
    // Either a number of characters or one of the two constants that take the length from the
    // first or the second operand.
    int32_t Length;
    int32_t Order;
  };
  // The length decides whether a prefix counts as equal. For "AB" against "ABC" the length of the
  // first is 2, and both begin with "AB", so the result is 0. The length of the second is 3, and
  // "AB" ends too early, which gives -1. In NullLocaleTwo "AB" meets "ab": the result 1 shows that
  // the prefix is collated, because bytes would put the capitals first.
  const Case cases[] = {
      {"ShortFirst", qvtShortString, 0, u"AB", u"ABC", qvPartialLengthOfFirst, 0},
      {"ShortSecond", qvtShortString, 0, u"AB", u"ABC", qvPartialLengthOfSecond, -1},
      {"ShortTwo", qvtShortString, 0, u"ABX", u"ABC", 2, 0},
      {"ShortThree", qvtShortString, 0, u"ABX", u"ABC", 3, 1},
      {"ShortLocaleFirst", qvtShortString, kGerman, u"AB", u"ABC", qvPartialLengthOfFirst, 0},
      {"ShortLocaleSecond", qvtShortString, kGerman, u"AB", u"ABC", qvPartialLengthOfSecond, -1},
      {"ShortMbcsFirst", qvtShortString, kJapanese, u"AB", u"ABC", qvPartialLengthOfFirst, 0},
      {"ShortMbcsSecond", qvtShortString, kJapanese, u"AB", u"ABC", qvPartialLengthOfSecond, -1},
      // Lengths count characters, not the two bytes of each.
      {"ShortMbcsChars", qvtShortString, kJapanese, u"\u65E5\u672C\u8A9E", u"\u65E5\u672C", 2, 0},
      {"ShortMbcsThreeChars", qvtShortString, kJapanese, u"\u65E5\u672C\u8A9E", u"\u65E5\u672C", 3, 1},
      {"NullFirst", qvtNullString, 0, u"AB", u"ABC", qvPartialLengthOfFirst, 0},
      {"NullSecond", qvtNullString, 0, u"ABC", u"AB", qvPartialLengthOfSecond, 0},
      {"NullTwo", qvtNullString, 0, u"ABX", u"ABC", 2, 0},
      {"NullLocaleTwo", qvtNullString, kGerman, u"ABX", u"abc", 2, 1},
      {"NullLocaleFirst", qvtNullString, kGerman, u"AB", u"ABC", qvPartialLengthOfFirst, 0},
      {"NullMbcsChars", qvtNullString, kJapanese, u"\u65E5\u672C\u8A9E", u"\u65E5\u672C\u30C6", 2, 0},
      {"NullMbcsSecond", qvtNullString, kJapanese, u"\u65E5\u672C", u"\u65E5\u672C\u8A9E", qvPartialLengthOfSecond,
       -1},
      {"WideTwo", qvtWideString, 0, u"ABX", u"ABC", 2, 0},
      {"WideFirst", qvtWideString, kGerman, u"AB", u"ABC", qvPartialLengthOfFirst, 0},
      {"WideSecond", qvtWideString, kGerman, u"AB", u"ABC", qvPartialLengthOfSecond, -1},
  };
  for (const Case& c : cases) {
    for (bool ascending : {true, false}) {
      TSpec spec;
      spec.Type = c.Type;
      spec.Units = 10;
      spec.Ascending = ascending;
      spec.FieldLocale = c.Locale;  // the key field inherits it
      TSegment segment(spec);
      SCOPED_TRACE(std::string(c.Name) + (ascending ? " asc" : " desc"));
      ASSERT_TRUE(segment.Engine().HasPartialCompare());
      const Bytes a = segment.Record(Variant(c.A));
      const Bytes b = segment.Record(Variant(c.B));
      // The constants keep naming the first and second argument in descending order too. An engine
      // that swaps its operands to reverse the order must swap these lengths with them, otherwise
      // a case that expects 0 would fail.
      const int32_t expected = ascending ? c.Order : -c.Order;
      EXPECT_EQ(segment.Engine().PartialCompareKeyField(segment.KeyOf(a).data(), segment.KeyOf(b).data(), c.Length),
                expected);
      EXPECT_EQ(segment.Engine().PartialCompareRecordField(segment.Field(a), segment.Field(b), c.Length), expected);
    }
  }
}

// Partial lengths count bytes here. At length 2 both arrays read 1, 2 and are equal; at length 3
// the 3 meets the 9 and the result is -1.
TEST(KeyFieldEngine, ByteArraysComparePartlyAndByTheirOverrideLength)
{
  TSpec spec;
  spec.Type = qvtByteArray;
  spec.Units = 6;
  TSegment segment(spec);
  const Bytes a = segment.RawRecord({1, 2, 3, 4, 5, 6});
  const Bytes b = segment.RawRecord({1, 2, 9, 9, 9, 9});
  const Bytes keyA = segment.KeyOf(a);
  const Bytes keyB = segment.KeyOf(b);
  EXPECT_EQ(segment.Engine().PartialCompareKeyField(keyA.data(), keyB.data(), 2), 0);
  EXPECT_EQ(segment.Engine().PartialCompareKeyField(keyA.data(), keyB.data(), 3), -1);
  EXPECT_EQ(segment.Engine().CompareKeyField(keyA.data(), keyB.data()), -1);

  // A key of the first two bytes: the rest never counts, records are
  // compared through their images.
  spec.OverrideBytes = 2;
  TSegment prefix(spec);
  EXPECT_EQ(prefix.Engine().GetKeyLength(), 2);
  const Bytes c = prefix.RawRecord({1, 2, 3, 4, 5, 6});
  const Bytes d = prefix.RawRecord({1, 2, 9, 9, 9, 9});
  EXPECT_EQ(prefix.KeyOf(c), (Bytes{1, 2}));
  EXPECT_EQ(prefix.Engine().CompareRecordField(prefix.Field(c), prefix.Field(d)), 0);
  // A length beyond the key is limited to the two bytes it holds, so the differing bytes in the
  // records stay out of reach.
  EXPECT_EQ(prefix.Engine().PartialCompareRecordField(prefix.Field(c), prefix.Field(d), 100), 0);
}

// Single characters are text, yet they have no partial comparison either. Code that wants one has
// to ask HasPartialCompare first, because the record procedure is null for these types.
TEST(KeyFieldEngine, OnlyTextAndByteArraysComparePartly)
{
  for (TqvFieldType type : {qvtInt32, qvtDouble, qvtGuid, qvtChar, qvtWideChar}) {
    TSpec spec;
    spec.Type = type;
    spec.Units = 1;
    TSegment segment(spec);
    EXPECT_FALSE(segment.Engine().HasPartialCompare()) << int(type);
    EXPECT_EQ(segment.Engine().GetPartialCompareRecordFieldProc(), nullptr) << int(type);
  }
}

// ---------------------------------------------------------------------------
// GUIDs, digits, registry

TEST(KeyFieldEngine, TextGuidsCompareAsTheirText)
{
  // The two values are chosen so that the stored bytes and the text give opposite orders.
  const Variant first(u"{00000001-0000-0000-0000-000000000000}");
  const Variant second(u"{00000100-0000-0000-0000-000000000000}");
  TSpec spec;
  spec.Type = qvtGuid;
  TSegment plain(spec);
  EXPECT_EQ(plain.CompareValues(first, second), 1);  // first group stored low byte first
  // The first segment has already read the specification, so changing it affects only the next
  // one.
  spec.Text = true;
  TSegment text(spec);
  // As text the first difference is the sixth digit, 0 against 1, so the first value is smaller.
  EXPECT_EQ(text.CompareValues(first, second), -1);
  // The letter A has to sort after the digit 9. That difference comes first, so the F at the end
  // of the other value does not count.
  EXPECT_EQ(text.CompareValues(Variant(u"{0000000A-0000-0000-0000-000000000000}"),
                               Variant(u"{00000009-0000-0000-0000-00000000000F}")),
            1);
  EXPECT_EQ(text.CompareValues(first, first), 0);
}

TEST(KeyFieldEngine, NumbersOnlyKeepsTheDigits)
{
  // Expected image of the same input for each text type; only the framing of the five digits
  // differs.
  struct Case {
    TqvFieldType Type;
    Bytes Image;
  };
  // Field of 20 characters, key of 5 (six bytes for the 8-bit types).
  const Case cases[] = {
      {qvtNullString, {'1', '2', '3', '4', '5', 0}},
      {qvtShortString, {5, '1', '2', '3', '4', '5'}},
      {qvtWideString, {'1', 0, '2', 0, '3', 0, '4', 0, '5', 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TSpec spec;
    spec.Type = c.Type;
    spec.Units = 20;
    spec.OverrideChars = 5;
    // Spelled differently here and further down: the name of an engine is found regardless of
    // case.
    spec.Engine = u"numbersonly";
    TSegment segment(spec);
    TqvCompositeKeyFieldEngine& engine = segment.Engine();
    EXPECT_TRUE(engine.Is<TqvNumbersOnlyCKFE>());
    EXPECT_FALSE(engine.GetExactKey());
    // The limit applies to the digits found, not to the characters read. The input holds six
    // digits, of which five are kept; cutting the text to "a1b2c" first would leave only "12".
    EXPECT_EQ(segment.Key(Variant(u"a1b2c3d4e5f6")), c.Image) << int(c.Type);
    // Both texts reduce to the digits 012345 and then to 01234, so they are equal although their
    // punctuation differs.
    const Bytes a = segment.Record(Variant(u"(0)123-45"));
    const Bytes b = segment.Record(Variant(u"012 345"));
    EXPECT_EQ(engine.CompareRecordField(segment.Field(a), segment.Field(b)), 0);
    EXPECT_EQ(engine.PartialCompareRecordField(segment.Field(a), segment.Field(b), 2), 0);
  }
  // The image is never the field value, even without truncation.
  TSpec spec;
  spec.Type = qvtNullString;
  spec.Units = 6;
  spec.Engine = u"NumbersOnly";
  TSegment segment(spec);
  // Six characters and a terminator give seven bytes; the three digits move to the front and the
  // rest is zero.
  EXPECT_EQ(segment.Key(Variant(u"x9y8z7")), (Bytes{'9', '8', '7', 0, 0, 0, 0}));
  const Bytes a = segment.Record(Variant(u"x9y8z7"));
  const Bytes b = segment.Record(Variant(u"987"));
  EXPECT_EQ(segment.Engine().CompareRecordField(segment.Field(a), segment.Field(b)), 0);
  // Other types are copied as they are.
  spec.Type = qvtInt32;
  TSegment numbers(spec);
  // 258 is 0x0102 and is stored low byte first. The bytes equal those of the field, but the engine
  // still does not claim an exact key.
  EXPECT_EQ(numbers.Key(Variant(258)), (Bytes{2, 1, 0, 0}));
  EXPECT_FALSE(numbers.Engine().GetExactKey());
}

TEST(KeyFieldEngine, RegistryFindsEnginesByNameAndRefusesTheRest)
{
  TSpec spec;
  spec.Engine = u"Soundex";
  // An unknown name is accepted by the descriptor and refused only when the engine is looked up.
  TSegment unknown(spec);
  auto e = Catch([&] { unknown.Engine(); });
  EXPECT_EQ(e.Code, qvErrUnknownSubEngine);
  EXPECT_EQ(e.Message, "CompositeKeyFieldEngine \"Soundex\" is not registered");
  EXPECT_EQ(e.ClassName, "EqvCompositeKeyFieldEngineException");
  // Checks the name alone, so a wrong one can be found without creating an engine.
  EXPECT_EQ(Catch([&] { TqvCompositeKeyFieldEngine::CheckEngineName(unknown.KeyField()); }).Code,
            qvErrUnknownSubEngine);

  TSpec known;
  known.Engine = u"NUMBERSONLY";
  TSegment numbers(known);
  EXPECT_NO_THROW(TqvCompositeKeyFieldEngine::CheckEngineName(numbers.KeyField()));

  // A name that differs from a registered one only in case counts as taken.
  EXPECT_ANY_THROW(TqvCompositeKeyFieldEngine::RegisterEngine(TqvNumbersOnlyCKFE::ClassInfo, u"numbersOnly"));

  // Unregistering a class removes the classes that inherit from it too.
  TqvCompositeKeyFieldEngine::RegisterEngine(TqvNumbersOnlyCKFE::ClassInfo, u"Digits");
  TqvCompositeKeyFieldEngine::UnregisterEngine(TqvCompositeKeyFieldEngine::ClassInfo);
  EXPECT_EQ(Catch([&] { TqvCompositeKeyFieldEngine::CheckEngineName(numbers.KeyField()); }).Code,
            qvErrUnknownSubEngine);
  // The braces matter: with empty parentheses after TSpec this line would declare a function.
  TSegment plain(TSpec{});
  // A key field that names no engine depends on the registry too, so it fails once the base class
  // is gone.
  EXPECT_EQ(Catch([&] { plain.Engine(); }).Code, qvErrUnknownSubEngine);
  // Finalize and then initialize, in this order, to restore the registrations for every test that
  // runs later in this process. A failed EXPECT above does not leave the function, so this point
  // is still reached.
  qvsdKeyEngineCompFinalize();  // the unit starts again
  qvsdKeyEngineCompInitialize();
  // The earlier attempt threw and left the segment without an engine, so this call creates one
  // from the restored registry.
  EXPECT_TRUE(plain.Engine().ClassType().InheritsFrom(TqvCompositeKeyFieldEngine::ClassInfo));
  EXPECT_FALSE(plain.Engine().Is<TqvNumbersOnlyCKFE>());
}

// All blob types are refused when the engine is created, before any record is touched.
TEST(KeyFieldEngine, BlobFieldsHaveNoKey)
{
  for (TqvFieldType type : {qvtBlob, qvtBlobMemo, qvtBlobGraphic, qvtBlobWideMemo}) {
    TSpec spec;
    spec.Type = type;
    TSegment segment(spec);
    auto e = Catch([&] { segment.Engine(); });
    EXPECT_EQ(e.Code, qvErrNotSupported) << int(type);
    EXPECT_EQ(e.ClassName, "EqvCompositeKeyFieldEngineException");
  }
}

TEST(KeyFieldEngine, FieldInfoDescribesTheSegment)
{
  TSpec spec;
  spec.Type = qvtNullString;
  spec.Units = 30;
  spec.DecPl = 30;
  spec.OverrideChars = 8;
  spec.FieldLocale = kGerman;
  spec.FieldCodePage = 1251;
  TSegment segment(spec);
  // Through this interface the engine describes the key and not the field: the units are the 8 of
  // the override instead of the 30 of the field, while the decimal places pass through unchanged.
  IqvFieldInfo& info = segment.Engine();
  EXPECT_EQ(info.GetFieldType(), qvtNullString);
  EXPECT_EQ(info.GetUnits(), 8);
  EXPECT_EQ(info.GetDecPl(), 30);
  EXPECT_NE(info.GetLocaleDescriptor(), nullptr);
  // The key's code page is the locale's, not the field's storage override.
  EXPECT_EQ(info.GetStorageCodePage(), 1252);
  EXPECT_EQ(segment.Engine().GetFieldCodePage(), 1251);
}

TEST(KeyFieldEngine, OneEngineComparesFromSeveralThreads)
{
  TSpec spec;
  spec.Type = qvtNullString;
  spec.Units = 300;
  spec.KeyLocale = kGermanPhoneBook;
  TSegment segment(spec);
  // A long common start forces each comparison through 280 equal characters before the last word
  // decides, so the threads overlap inside the collation.
  const std::u16string stem(280, u'x');
  const Bytes a = segment.Key(Variant(stem + u"\u00C4rger"));
  const Bytes b = segment.Key(Variant(stem + u"Affe"));
  const Bytes c = segment.Key(Variant(stem + u"Adler"));
  // Created by the calls of Key above, before any thread starts; the threads share this reference
  // and only read the keys.
  TqvCompositeKeyFieldEngine& engine = segment.Engine();
  // Mismatches are counted here and checked once after the threads have ended, so no thread has to
  // report a failure itself.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // In phone book order "Ärger" lies before "Affe" and after "Adler", hence -1 and 1. The
      // partial comparison of 280 characters covers only the common start and must give 0. One
      // round adds at most one to the count.
      for (int i = 0; i < 500; ++i)
        if (engine.CompareKeyField(a.data(), b.data()) != -1 || engine.CompareKeyField(a.data(), c.data()) != 1 ||
            engine.PartialCompareKeyField(a.data(), c.data(), 280) != 0)
          ++wrong;
    });
  // The threads hold references to local variables, so they must end before the count is read and
  // before the function returns.
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Comparisons allocate nothing.

TEST(KeyFieldEngine, ComparisonsAllocateNothing)
{
  // Keeps the segment with its finished records and keys, so that the counted run only reads them.
  struct Probe {
    std::unique_ptr<TSegment> Segment;
    Bytes RecordA, RecordB, KeyA, KeyB;
  };
  // Building records and keys allocates vectors, and KeyOf also creates the engine. All of that is
  // done here, ahead of the counted run.
  auto probe = [](TSpec aSpec, const Variant& aA, const Variant& aB) {
    Probe p;
    p.Segment = std::make_unique<TSegment>(aSpec);
    p.RecordA = p.Segment->Record(aA);
    p.RecordB = p.Segment->Record(aB);
    p.KeyA = p.Segment->KeyOf(p.RecordA);
    p.KeyB = p.Segment->KeyOf(p.RecordB);
    return p;
  };
  // Long enough that a small fixed buffer would not do for converting or collating it.
  const std::u16string longText(300, u'\u00E4');
  std::vector<Probe> probes;
  // The selection covers different ways of comparing: plain numbers, long collated text, ignored
  // case, a key cut in multi-byte text, conversion between two code pages, GUIDs as text and
  // decimal numbers.
  probes.push_back(probe(TSpec{.Type = qvtInt32}, Variant(1), Variant(2)));
  probes.push_back(probe(TSpec{.Type = qvtWideString, .Units = 400, .KeyLocale = kGermanPhoneBook},
                         Variant(longText + u"a"), Variant(longText + u"b")));
  probes.push_back(probe(TSpec{.Type = qvtShortString, .Units = 40, .Text = true, .IgnoreCase = true,
                               .KeyLocale = kGerman},
                         Variant(u"Stra\u00DFe"), Variant(u"STRASSE")));
  probes.push_back(probe(TSpec{.Type = qvtNullString, .Units = 40, .OverrideChars = 3, .FieldLocale = kJapanese},
                         Variant(u"\u65E5\u672C\u8A9E"), Variant(u"\u65E5\u672C")));
  probes.push_back(probe(TSpec{.Type = qvtNullString, .Units = 400, .KeyLocale = kPolish, .FieldLocale = kGerman},
                         Variant(longText), Variant(longText + u"z")));
  probes.push_back(probe(TSpec{.Type = qvtGuid, .Text = true}, Variant(u"{00000001-0000-0000-0000-000000000000}"),
                         Variant(u"{00000002-0000-0000-0000-000000000000}")));
  probes.push_back(probe(TSpec{.Type = qvtFmtBCD, .Units = 12, .DecPl = 2}, Variant(u"1.5"), Variant(u"2")));

  // Compares keys and record fields of every probe, and partly where the type allows it. The sum
  // gives the results a use and lets two runs be compared.
  auto run = [&] {
    int32_t sum = 0;
    for (Probe& p : probes) {
      TqvCompositeKeyFieldEngine& e = p.Segment->Engine();
      sum += e.CompareKeyField(p.KeyA.data(), p.KeyB.data());
      sum += e.CompareRecordField(p.Segment->Field(p.RecordA), p.Segment->Field(p.RecordB));
      if (e.HasPartialCompare()) {
        sum += e.PartialCompareKeyField(p.KeyA.data(), p.KeyB.data(), 2);
        sum += e.PartialCompareRecordField(p.Segment->Field(p.RecordA), p.Segment->Field(p.RecordB),
                                           qvPartialLengthOfFirst);
      }
    }
    return sum;
  };
  const int32_t first = run();  // the thread's collators and buffers come into being
  int32_t second = 0;
  // Only the second run is counted, because the first one may allocate what the thread keeps.
  // Without that first call those allocations would be counted here.
  EXPECT_EQ(test::CountAllocations([&] { second = run(); }), 0);
  // Reused buffers must not change a result, so both runs have to reach the same sum.
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace qvsdKeyEngineComp_test
}  // namespace quill
