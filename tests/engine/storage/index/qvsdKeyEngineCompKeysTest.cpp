// The composite and no-null key engines: key images, comparisons by field
// count and partial length, NULL order, key filters and key field access.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/foundation/schema/qvsdFilterEngineSimpleExpression.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "platform/FilterExpression.h"
#include "platform/Variants.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill {
namespace qvsdKeyEngineCompKeys_test {
namespace {

using platform::Variant;
using test::Catch;
using Bytes = std::vector<uint8_t>;

// The table: field numbers of the fields the keys are built over.
enum TField : int32_t {
  fNum,    // qvtInt32
  fShort,  // qvtShortString(10)
  fWide,   // qvtWideString(10)
  fSmall,  // qvtInt16, required
  fBytes,  // qvtByteArray(2)
  fGuid,   // qvtGuid
  fText,   // qvtNullString(21)
  fCount
};

// One key segment. OverrideChars cuts a text segment: with 3, fShort takes 4 bytes, a length byte
// and three characters, while 0 leaves the field's full 11.
struct TKeyField {
  int32_t Field = fNum;
  TqvNullBehaviour Nulls = nbTop;
  bool Ascending = true;
  int32_t OverrideChars = 0;
  std::u16string Engine = {};
};

// A table, one index over the key fields, and its key engine.
class TKeyTable {
 public:
  explicit TKeyTable(const std::vector<TKeyField>& aKeyFields, bool aNoNull = false,
                     std::unique_ptr<TqvBaseFilterDescriptor> aFilter = nullptr)
  {
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    // The fields must be added in the order of TField, because the tests use its values as field
    // numbers.
    fields->AddField(u"Num", u"", qvtInt32, 0, 0, false);
    fields->AddField(u"Short", u"", qvtShortString, 10, 0, false);
    fields->AddField(u"Wide", u"", qvtWideString, 10, 0, false);
    fields->AddField(u"Small", u"", qvtInt16, 0, 0, true);
    fields->AddField(u"Bytes", u"", qvtByteArray, 2, 0, false);
    fields->AddField(u"Guid", u"", qvtGuid, 0, 0, false);
    fields->AddField(u"Text", u"", qvtNullString, 21, 0, false);
    TqvIndexDescriptor* index = fDictionary->GetIndicesDescriptor()->AddIndex(
        u"Key", 0, idUnique, u"", aNoNull ? &TqvNoNullCompKeyDescriptor::ClassInfo : nullptr);
    auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (const TKeyField& spec : aKeyFields) {
      TqvKeyFieldDescriptor* keyField = key->AddKeyField(spec.Field);
      keyField->SetNullBehaviour(spec.Nulls);
      keyField->SetAscending(spec.Ascending);
      keyField->SetOverrideLengthChars(spec.OverrideChars);
      keyField->SetKeyFieldEngine(spec.Engine);
    }
    if (aFilter)
      key->SetKeyFilter(std::move(aFilter));
    fKey = key;
  }

  // The engine is made on first use, not in the constructor, so a table whose descriptor names an
  // unknown key field engine can still be built and its error caught later.
  TqvCompKeyEngine& Engine()
  {
    if (!fEngine)
      fEngine = TqvBaseKeyEngine::CreateForDescriptor(fKey);
    return static_cast<TqvCompKeyEngine&>(*fEngine);
  }

  TqvFieldsDescriptor* Fields() { return fDictionary->GetFieldsDescriptor(); }
  TqvCompKeyDescriptor* Descriptor() { return fKey; }

  // A record with the values in field order (Empty leaves a field NULL).
  Bytes Record(const std::vector<Variant>& aValues)
  {
    Bytes record(static_cast<size_t>(Fields()->GetRecordLength()));
    Fields()->InitRecord(record.data());
    // The position of a value is its field number, not its place in the key. Fields beyond the end
    // of the list keep what InitRecord gave them.
    for (size_t i = 0; i < aValues.size(); ++i)
      if (!aValues[i].IsEmpty())
        Fields()->SetRecordFieldValue(record.data(), static_cast<int32_t>(i), aValues[i]);
    return record;
  }

  Bytes KeyOf(const Bytes& aRecord)
  {
    // The 0xCC filler makes a byte that BuildKey leaves unwritten show up in a comparison with an
    // expected image.
    Bytes key(Engine().GetKeyLength(), 0xCC);
    EXPECT_EQ(Engine().BuildKey(aRecord.data(), key.data(), 0, false), qvErrNone);
    return key;
  }

  Bytes Key(const std::vector<Variant>& aValues) { return KeyOf(Record(aValues)); }

 private:
  // Declared before fEngine, so that the engine, made from a descriptor that belongs to this
  // dictionary, is destroyed first.
  std::unique_ptr<TqvDataDictionary> fDictionary = test::NewDictionary();
  TqvCompKeyDescriptor* fKey = nullptr;
  TqvKeyEnginePtr fEngine;
};

// Record writes N as an explicit NULL but skips E, which only holds a place so that later values
// land on their field: {E, E, E, Variant(7)} sets fSmall alone.
const Variant N = Variant::Null();
const Variant E = Variant();  // leave NULL

// ---------------------------------------------------------------------------
// Key lengths and images

struct TImageCase {
  const char* Name;
  std::vector<TKeyField> KeyFields;
  bool NoNull;
  std::vector<Variant> Values;  // Empty: no record, the empty key
  // The number of NULL bitmap bytes before the first segment: 1 for up to eight key fields, 2 for
  // nine, and 0 for the no-null engine.
  int32_t DataOffset;
  Bytes Image;
};

class CompKeyImage : public ::testing::TestWithParam<TImageCase> {};

TEST_P(CompKeyImage, LengthOffsetAndBytes)
{
  const TImageCase& c = GetParam();
  TKeyTable table(c.KeyFields, c.NoNull);
  TqvCompKeyEngine& engine = table.Engine();
  // Compares the addresses of the class records, so the exact class is checked: an engine of the
  // other class would not pass.
  EXPECT_EQ(&engine.ClassType(), c.NoNull ? &TqvNoNullCompKeyEngine::ClassInfo : &TqvCompKeyEngine::ClassInfo);
  EXPECT_EQ(engine.GetKeyLength(), c.Image.size());
  EXPECT_EQ(engine.GetKeyDataOffset(), c.DataOffset);
  EXPECT_EQ(engine.GetKeyFieldCount(), static_cast<int32_t>(c.KeyFields.size()));
  Bytes key(c.Image.size(), 0xCC);
  // No values stands for the empty key, which comes from InitKey and not from a record with NULL
  // fields.
  if (c.Values.empty())
    engine.InitKey(key.data());
  else
    ASSERT_EQ(engine.BuildKey(table.Record(c.Values).data(), key.data(), 0, false), qvErrNone);
  EXPECT_EQ(key, c.Image);
}

Bytes Zeros(size_t aCount)
{
  return Bytes(aCount, 0);
}

Bytes Concat(std::initializer_list<Bytes> aParts)
{
  Bytes all;
  for (const Bytes& part : aParts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<TKeyField> kNum = {{.Field = fNum}};
const std::vector<TKeyField> kNumShort3 = {{.Field = fNum}, {.Field = fShort, .OverrideChars = 3}};
// Nine is the smallest count that needs a second bitmap byte. The same field serves for all
// segments, so one value fills the whole key.
const std::vector<TKeyField> kNineNums(9, TKeyField{.Field = fNum});

// A set bit means NULL, and the lowest bit belongs to the first key field. Two fields with values
// clear bits 0 and 1 of 0xFF, giving 0xFC; a NULL in the second leaves 0xFE, a NULL in the first
// 0xFD. Nine fields with values clear the whole first byte and one bit of the second, giving 0x00,
// 0xFE. Integers are stored with the low byte first, so -2 reads FE FF FF FF.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompKeyImage,
    ::testing::Values(
        // bitmap, Int32, short string of 3 characters (length byte + 3); the
        // bits after the last key field keep the empty key's 1s
        TImageCase{"BuiltWithoutNulls", kNumShort3, false, {Variant(7), Variant(u"ABCDEF")}, 1,
                   Bytes{0xFC, 7, 0, 0, 0, 3, 'A', 'B', 'C'}},
        TImageCase{"NullSegmentKeepsZeros", kNumShort3, false, {Variant(-2), N}, 1,
                   Bytes{0xFE, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        TImageCase{"ShortTextLeavesZerosBehind", kNumShort3, false, {N, Variant(u"A")}, 1,
                   Bytes{0xFD, 0, 0, 0, 0, 1, 'A', 0, 0}},
        TImageCase{"EmptyKeyIsAllNull", kNumShort3, false, {}, 1, Concat({{0xFF}, Zeros(8)})},
        TImageCase{"NineFieldsTakeTwoBitmapBytes", kNineNums, false, {}, 2, Concat({{0xFF, 0xFF}, Zeros(36)})},
        TImageCase{"NineFieldsBuilt", kNineNums, false, {Variant(1)}, 2,
                   Concat({{0x00, 0xFE}, Bytes{1, 0, 0, 0}, Bytes{1, 0, 0, 0}, Bytes{1, 0, 0, 0}, Bytes{1, 0, 0, 0},
                           Bytes{1, 0, 0, 0}, Bytes{1, 0, 0, 0}, Bytes{1, 0, 0, 0}, Bytes{1, 0, 0, 0},
                           Bytes{1, 0, 0, 0}})},
        TImageCase{"NoNullHasNoBitmap", {{.Field = fSmall}}, true, {E, E, E, Variant(0x1234)}, 0, Bytes{0x34, 0x12}},
        TImageCase{"NoNullEmptyKeyIsZeros", {{.Field = fSmall}}, true, {}, 0, Bytes{0, 0}}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST(CompKeyEngine, NoNullKeyKeepsNothingOfTheBufferBefore)
{
  TKeyTable table({{.Field = fSmall}, {.Field = fShort}}, true);
  Bytes key(table.Engine().GetKeyLength(), 0xCC);
  ASSERT_EQ(table.Engine().BuildKey(table.Record({E, Variant(u"AB"), E, Variant(1)}).data(), key.data(), 0, false),
            qvErrNone);
  // 13 bytes: two for Small, then the 11 of Short, of which the length 2 and "AB" use three. The
  // other eight must be zeros and not the 0xCC that was there before.
  EXPECT_EQ(key, Concat({Bytes{1, 0, 2, 'A', 'B'}, Zeros(8)}));
}

// ---------------------------------------------------------------------------
// Comparisons by field count and partial length; records compare as their
// keys.

struct TCompareCase {
  const char* Name;
  std::vector<TKeyField> KeyFields;
  std::vector<Variant> A;
  std::vector<Variant> B;
  // The number of leading key fields compared whole; 0 with no partial length means all, and a
  // count above the fields is cut to them. A PartialLength above 0 adds the next field up to that
  // many characters, so 1 and 3 compare the first field whole and three characters of the second.
  // When the count already covers every field, the last one is the partial one.
  int32_t FieldCount;
  int32_t PartialLength;
  int32_t Result;
};

class CompKeyCompare : public ::testing::TestWithParam<TCompareCase> {};

// Each case is asked through several paths that must agree: built keys in both orders, records
// compared directly, and the base class's way of building keys from the records.
TEST_P(CompKeyCompare, KeysRecordsAndTheBaseAgree)
{
  const TCompareCase& c = GetParam();
  TKeyTable table(c.KeyFields);
  TqvCompKeyEngine& engine = table.Engine();
  const Bytes recordA = table.Record(c.A);
  const Bytes recordB = table.Record(c.B);
  const Bytes keyA = table.KeyOf(recordA);
  const Bytes keyB = table.KeyOf(recordB);
  EXPECT_EQ(engine.CompareKeys(keyA.data(), keyB.data(), c.FieldCount, c.PartialLength), c.Result);
  // (The special lengths name an operand, so only plain ones are symmetric.)
  if (c.PartialLength != qvPartialLengthOfFirst && c.PartialLength != qvPartialLengthOfSecond)
    EXPECT_EQ(engine.CompareKeys(keyB.data(), keyA.data(), c.FieldCount, c.PartialLength), -c.Result);
  // The two records carry different numbers, 1 and 2, yet cases such as FirstFieldOnly must still
  // answer 0, so these numbers do not break a tie.
  EXPECT_EQ(engine.CompareRecords(recordA.data(), recordB.data(), 1, 2, c.FieldCount, c.PartialLength), c.Result);
  // The base builds both keys from the pool and compares them.
  EXPECT_EQ(engine.TqvBaseKeyEngine::CompareRecords(recordA.data(), recordB.data(), 1, 2, c.FieldCount,
                                                    c.PartialLength),
            c.Result);
  // The calls below take neither a field count nor a partial length, so only the cases that
  // compare whole keys can expect the same result from them.
  if (c.FieldCount == 0 && c.PartialLength == 0) {
    EXPECT_EQ(engine.CompareKeysFull(keyA.data(), keyB.data()), c.Result);
    EXPECT_EQ(engine.CompareRecordsSimple(recordA.data(), recordB.data()), c.Result);
    EXPECT_EQ(engine.CompareRecordsRef(recordA.data(), recordB.data(), 5, 6), c.Result);
    // A record checked against a key: segments that are their fields'
    // bytes are compared in place, the others through a built key, and
    // either way as the base does it.
    EXPECT_FALSE(engine.RecordKeyDiffers(recordA.data(), 1, keyA.data()));
    // RecordKeyDiffers tells only whether record and key differ, so the sign of the expected
    // result is dropped.
    EXPECT_EQ(engine.RecordKeyDiffers(recordA.data(), 1, keyB.data()), c.Result != 0);
    EXPECT_EQ(engine.RecordKeyDiffers(recordB.data(), 2, keyA.data()), c.Result != 0);
    EXPECT_EQ(engine.TqvBaseKeyEngine::RecordKeyDiffers(recordA.data(), 1, keyB.data()), c.Result != 0);
  }
}

const std::vector<TKeyField> kNumShort = {{.Field = fNum}, {.Field = fShort}};
// The key order is the reverse of the table's here, while the case values stay in table order:
// {Variant(1), Variant(u"Abcx")} is Num 1 and Short "Abcx", and Short is compared first.
const std::vector<TKeyField> kShortNum = {{.Field = fShort}, {.Field = fNum}};
const std::vector<TKeyField> kNumWide = {{.Field = fNum}, {.Field = fWide}};

// The special lengths take the text length of one operand: for "Abcx" against "Abc" the second
// gives 3 characters and equality, the first gives 4 and the result 1. NULLs under the default
// nbTop come first even in a descending field, and under nbBottom they come last. Under nbAsAscend
// they follow the direction like a smallest value: -1 when ascending, 1 when descending. A partial
// length touches text only, so 12 and 13 still differ under length 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompKeyCompare,
    ::testing::Values(
        TCompareCase{"AllFields", kNumShort, {Variant(1), Variant(u"Abcx")}, {Variant(1), Variant(u"Abcy")}, 0, 0, -1},
        TCompareCase{"FirstFieldOnly", kNumShort, {Variant(1), Variant(u"Abcx")}, {Variant(1), Variant(u"Abcy")}, 1, 0,
                     0},
        TCompareCase{"FieldCountAboveTheFields", kNumShort, {Variant(1), Variant(u"Abcx")},
                     {Variant(1), Variant(u"Abcy")}, 5, 0, -1},
        TCompareCase{"SecondFieldUpToThree", kNumShort, {Variant(1), Variant(u"Abcx")}, {Variant(1), Variant(u"Abcy")},
                     1, 3, 0},
        TCompareCase{"SecondFieldUpToFour", kNumShort, {Variant(1), Variant(u"Abcx")}, {Variant(1), Variant(u"Abcy")},
                     1, 4, -1},
        TCompareCase{"WholeFirstStillDecides", kNumShort, {Variant(1), Variant(u"Abc")}, {Variant(2), Variant(u"Abc")},
                     1, 3, -1},
        TCompareCase{"LastFieldPartlyWhenCountExceeds", kNumShort, {Variant(1), Variant(u"Abcx")},
                     {Variant(1), Variant(u"Abcy")}, 9, 3, 0},
        TCompareCase{"FirstFieldUpToThree", kShortNum, {Variant(1), Variant(u"Abcx")}, {Variant(2), Variant(u"Abcy")},
                     0, 3, 0},
        TCompareCase{"FirstFieldUpToFour", kShortNum, {Variant(1), Variant(u"Abcx")}, {Variant(2), Variant(u"Abcy")},
                     0, 4, -1},
        TCompareCase{"LengthOfTheSecondOperand", kShortNum, {Variant(1), Variant(u"Abcx")},
                     {Variant(2), Variant(u"Abc")}, 0, qvPartialLengthOfSecond, 0},
        TCompareCase{"LengthOfTheFirstOperand", kShortNum, {Variant(1), Variant(u"Abcx")},
                     {Variant(2), Variant(u"Abc")}, 0, qvPartialLengthOfFirst, 1},
        TCompareCase{"NumbersCompareWhollyUnderAPartialLength", kNumShort, {Variant(12), N}, {Variant(13), N}, 0, 1,
                     -1},
        TCompareCase{"WideTextUpToTwo", kNumWide, {Variant(1), E, Variant(u"abX")}, {Variant(1), E, Variant(u"abY")},
                     1, 2, 0},
        TCompareCase{"WideTextWhole", kNumWide, {Variant(1), E, Variant(u"abX")}, {Variant(1), E, Variant(u"abY")}, 0,
                     0, -1},
        TCompareCase{"BothFirstNullSecondDecides", kNumShort, {N, Variant(u"A")}, {N, Variant(u"B")}, 0, 0, -1},
        TCompareCase{"NullBeforeValue", kNumShort, {N, Variant(u"Z")}, {Variant(-100), Variant(u"A")}, 0, 0, -1},
        TCompareCase{"NullBeforeValueInThePartialField", kShortNum, {Variant(1), N}, {Variant(1), Variant(u"A")}, 0, 3,
                     -1},
        TCompareCase{"NullsEqualInThePartialField", kShortNum, {Variant(1), N}, {Variant(2), N}, 0, 3, 0},
        TCompareCase{"NullsLast", {{.Field = fNum, .Nulls = nbBottom}}, {N}, {Variant(5)}, 0, 0, 1},
        TCompareCase{"NullsFirstWhateverTheDirection", {{.Field = fNum, .Ascending = false}}, {N}, {Variant(5)}, 0, 0,
                     -1},
        TCompareCase{"DescendingValues", {{.Field = fNum, .Ascending = false}}, {Variant(4)}, {Variant(5)}, 0, 0, 1},
        TCompareCase{"SecondNumberDecides", {{.Field = fNum}, {.Field = fSmall}}, {Variant(3), E, E, Variant(7)},
                     {Variant(3), E, E, Variant(8)}, 0, 0, -1},
        TCompareCase{"NullAgainstValueInTheSecondNumber", {{.Field = fSmall}, {.Field = fNum}}, {N, E, E, Variant(7)},
                     {Variant(3), E, E, Variant(7)}, 0, 0, -1},
        TCompareCase{"NullsAsAscendDescending", {{.Field = fNum, .Nulls = nbAsAscend, .Ascending = false}}, {N},
                     {Variant(5)}, 0, 0, 1},
        TCompareCase{"NullsAsAscendAscending", {{.Field = fNum, .Nulls = nbAsAscend}}, {N}, {Variant(5)}, 0, 0, -1},
        TCompareCase{"GuidsByBytes",
                     {{.Field = fGuid}},
                     {E, E, E, E, E, Variant(u"{00000001-0000-0000-0000-0000000000AA}")},
                     {E, E, E, E, E, Variant(u"{00000001-0000-0000-0000-0000000000AB}")}, 0, 0, -1}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST(CompKeyEngine, NoNullKeysCompareTheSameWithoutBitmap)
{
  TKeyTable table({{.Field = fSmall}, {.Field = fShort}}, true);
  TqvCompKeyEngine& engine = table.Engine();
  const Bytes a = table.Key({E, Variant(u"Abcx"), E, Variant(1)});
  const Bytes b = table.Key({E, Variant(u"Abcy"), E, Variant(1)});
  EXPECT_EQ(engine.CompareKeysFull(a.data(), b.data()), -1);
  // The texts differ in their fourth character, so the first field alone and three characters of
  // the second find the keys equal, while four characters decide.
  EXPECT_EQ(engine.CompareKeys(a.data(), b.data(), 1, 0), 0);
  EXPECT_EQ(engine.CompareKeys(a.data(), b.data(), 1, 3), 0);
  EXPECT_EQ(engine.CompareKeys(a.data(), b.data(), 1, 4), -1);
  // Without a bitmap the first byte is data. Small 1 is stored as 01 00, and its lowest bit would
  // read as a NULL in a key that has a bitmap.
  EXPECT_FALSE(engine.KeyHasNull(a.data()));
}

// Only a key of one ascending text without NULL bitmap has the plain text
// layout, which orders whole keys as the engine does: on random keys of few
// characters (long shared prefixes, bytes above 127, texts that fill the
// segment, any bytes after the terminating zero) it answers the engine's
// sign.
TEST(CompKeyEngine, ThePlainTextLayoutComparesWholeKeysAsTheEngine)
{
  const struct {
    const char* Name;
    std::vector<TKeyField> KeyFields;
    bool NoNull;
  } others[] = {
      {"with a NULL bitmap", {{.Field = fText}}, false},
      {"descending", {{.Field = fText, .Ascending = false}}, true},
      {"two fields", {{.Field = fText}, {.Field = fNum}}, true},
      {"a short string", {{.Field = fShort}}, true},
      {"an integer", {{.Field = fNum}}, true},
  };
  for (const auto& other : others) {
    TKeyTable table(other.KeyFields, other.NoNull);
    // A MaxLength of 0 is how an engine says that its keys do not have this layout.
    EXPECT_EQ(table.Engine().GetTextKeyLayout().MaxLength, 0) << other.Name;
  }

  TKeyTable table({{.Field = fText}}, true);
  TqvCompKeyEngine& engine = table.Engine();
  const TqvTextKeyLayout layout = engine.GetTextKeyLayout();
  // One byte of the segment is left for the terminating zero.
  ASSERT_EQ(layout.MaxLength, engine.GetKeyLength() - 1);
  const Bytes built = table.Key({E, E, E, E, E, E, Variant(u"abc")});
  // Four bytes are compared, so the zero after "abc" is checked too.
  EXPECT_EQ(std::memcmp(built.data() + layout.At, "abc", 4), 0);

  // The fixed seed gives the same keys in each run, so the round number printed by a failing
  // assertion is enough to find the pair again.
  std::mt19937 random(5);
  // 0x7F, 0x80 and 0xFF lie on both sides of the sign bit: a comparison of signed characters would
  // put 0x80 before 0x7F and be found out.
  const uint8_t letters[] = {'a', 'b', 0x7F, 0x80, 0xFF};
  const auto key = [&] {
    Bytes bytes(size_t(engine.GetKeyLength()));
    // The whole key starts as random bytes, so whatever lies behind the text differs between keys
    // and must not influence the result.
    for (uint8_t& byte : bytes)
      byte = uint8_t(random());
    const size_t length = random() % size_t(layout.MaxLength + 1);
    // About four characters in five become 'a', three quarters by the first draw and a fifth of
    // the rest by the second, which gives the long shared prefixes. No letter is zero, so the text
    // does not end early.
    for (size_t i = 0; i < length; ++i)
      bytes[size_t(layout.At) + i] = random() % 4 != 0 ? 'a' : letters[random() % std::size(letters)];
    // A text of MaxLength characters gets no zero, so both comparisons have to stop at the end of
    // the segment by themselves.
    if (length < size_t(layout.MaxLength))
      bytes[size_t(layout.At) + length] = 0;
    return bytes;
  };
  // Only the engine's answer is reduced to its sign; the layout's Compare must itself answer
  // exactly -1, 0 or 1.
  const auto sign = [](int32_t aValue) { return aValue < 0 ? -1 : (aValue > 0 ? 1 : 0); };
  int32_t equal = 0;
  for (int32_t i = 0; i < 20000; ++i) {
    const Bytes a = key();
    Bytes b = key();
    // Two independent random texts are rarely equal, so every fifth round shares one: 4000 of the
    // 20000. Half of these, where i is also even, then get one byte changed.
    if (i % 5 == 0) {
      // A's text and its zero with B's bytes after them; every other time
      // with one byte changed, in the text or after it.
      const uint8_t* text = a.data() + layout.At;
      // The length is bounded because a text that fills the segment has no zero to stop at.
      const size_t length = ::strnlen(reinterpret_cast<const char*>(text), size_t(layout.MaxLength));
      // The zero is copied along with the text, but not past MaxLength when the text fills the
      // segment.
      std::memcpy(b.data() + layout.At, text, std::min(length + 1, size_t(layout.MaxLength)));
      const size_t at = size_t(layout.At) + random() % size_t(layout.MaxLength);
      // The changed byte may lie in the text, on its zero or behind it. In the last case the keys
      // must still compare equal, which is why the expected sign is taken from the engine and not
      // assumed.
      if (i % 2 == 0)
        b[at] = uint8_t(b[at] + 1);
    }
    const int32_t expected = sign(engine.CompareKeysFull(a.data(), b.data()));
    ASSERT_EQ(layout.Compare(a.data(), b.data()), expected) << i;
    ASSERT_EQ(layout.Compare(b.data(), a.data()), -expected) << i;
    equal += expected == 0 ? 1 : 0;
  }
  // Guards the test itself: without equal pairs, nothing would show that the bytes after the zero
  // are ignored.
  EXPECT_GT(equal, 0);
}

TEST(CompKeyEngine, RecordComparisonRefusesANilRecord)
{
  TKeyTable table(kNumShort);
  const Bytes record = table.Record({Variant(1)});
  // The nil record is passed first to the engine's own comparison and second to the base's, so
  // each is seen to refuse it with an exception.
  EXPECT_EQ(Catch([&] { table.Engine().CompareRecords(nullptr, record.data(), 0, 0, 0, 0); }).Code,
            qvErrInvalidParam);
  EXPECT_EQ(Catch([&] { table.Engine().TqvBaseKeyEngine::CompareRecords(record.data(), nullptr, 0, 0, 0, 0); }).Code,
            qvErrInvalidParam);
}

// ---------------------------------------------------------------------------
// BuildKey: NULL behaviours, key filters, nil records

bool gFilterAnswer = true;
// A plain function has no access to the test's state, so a global sets its answer. The value
// outlives a test, so one that sets it to false has to set it back.
bool KeyFilter(uint32_t, const uint8_t*)
{
  return gFilterAnswer;
}

TEST(CompKeyEngine, BuildKeyAnswersAndNullBits)
{
  struct Case {
    const char* Name;
    TqvNullBehaviour Nulls;
    Variant Value;
    bool IgnoreFilter;
    TqvErrorCode Result;
    bool HasNull;  // after a build that answered 0
  };
  // nbFilterNull keeps records with a NULL in this field out of the index, and nbFilterNonNull
  // those with a value. With IgnoreFilter the key is built in either case, and its NULL bit still
  // tells what the field held.
  const Case cases[] = {
      {"NullFilteredOut", nbFilterNull, N, false, qvKeyNotInIndex, false},
      {"NullKeptWhenFiltersAreIgnored", nbFilterNull, N, true, qvErrNone, true},
      {"ValuePassesNullFilter", nbFilterNull, Variant(3), false, qvErrNone, false},
      {"ValueFilteredOut", nbFilterNonNull, Variant(3), false, qvKeyNotInIndex, false},
      {"ValueKeptWhenFiltersAreIgnored", nbFilterNonNull, Variant(3), true, qvErrNone, false},
      {"NullPassesNonNullFilter", nbFilterNonNull, N, false, qvErrNone, true},
      {"NullInOrdinaryField", nbTop, N, false, qvErrNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The field under test is the second segment. Short always has the value "x", so KeyHasNull
    // after a build depends on Num alone.
    TKeyTable table({{.Field = fShort}, {.Field = fNum, .Nulls = c.Nulls}});
    TqvCompKeyEngine& engine = table.Engine();
    uint8_t* key = engine.AllocKey();
    // A key from AllocKey starts out as the empty key, with its NULL bits set.
    EXPECT_TRUE(engine.KeyHasNull(key));
    EXPECT_EQ(engine.BuildKey(table.Record({c.Value, Variant(u"x")}).data(), key, 0, c.IgnoreFilter), c.Result);
    // After qvKeyNotInIndex the contents of the key are not looked at; only a successful build is
    // held to them.
    if (c.Result == qvErrNone)
      EXPECT_EQ(engine.KeyHasNull(key), c.HasNull);
    engine.FreeKey(key);
  }
}

TEST(CompKeyEngine, KeyFilterDecidesUnlessIgnored)
{
  std::unique_ptr<TqvBaseFilterDescriptor> keyFilter(platform::Create<TqvCallbackFilterDescriptor>(0, &KeyFilter));
  TKeyTable table(kNum, false, std::move(keyFilter));
  TqvCompKeyEngine& engine = table.Engine();
  ASSERT_NE(engine.GetKeyFilter(), nullptr);
  EXPECT_TRUE(engine.GetKeyFilter()->GetActive());
  const Bytes record = table.Record({Variant(9)});
  Bytes key(engine.GetKeyLength(), 0xCC);
  // The same record is refused, built with the filter ignored, and accepted once the answer
  // changes, so the callback's answer alone makes the difference.
  gFilterAnswer = false;
  EXPECT_EQ(engine.BuildKey(record.data(), key.data(), 0, false), qvKeyNotInIndex);
  EXPECT_EQ(engine.BuildKey(record.data(), key.data(), 0, true), qvErrNone);
  // Record comparisons ignore the filter.
  EXPECT_EQ(engine.TqvBaseKeyEngine::CompareRecords(record.data(), record.data(), 0, 0, 0, 0), 0);
  gFilterAnswer = true;
  EXPECT_EQ(engine.BuildKey(record.data(), key.data(), 0, false), qvErrNone);

  // A nil record is answered with an error code, not with an exception as in the record
  // comparisons, and the caller's buffer has to stay as it was.
  const Bytes untouched(engine.GetKeyLength(), 0xCC);
  key = untouched;
  EXPECT_EQ(engine.BuildKey(nullptr, key.data(), 0, true), qvErrInvalidParam);
  EXPECT_EQ(key, untouched);
}

// ---------------------------------------------------------------------------
// Key fields: names, raw access, values, text

TEST(CompKeyEngine, SegmentNamesFindKeyFields)
{
  // Num serves twice, as key fields 0 and 2, and its name must find the first. A segment with its
  // own engine is named by field and engine together, so plain "Short" finds nothing, and "Wide"
  // is a field of the table but not of the key. Case does not matter.
  TKeyTable table({{.Field = fNum}, {.Field = fShort, .Engine = u"NumbersOnly"}, {.Field = fNum}});
  TqvCompKeyEngine& engine = table.Engine();
  const struct {
    const char16_t* Name;
    int32_t Index;
  } cases[] = {{u"Num", 0}, {u"NUM", 0}, {u"Short_NumbersOnly", 1}, {u"short_numbersonly", 1}, {u"Short", -1},
               {u"Wide", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(engine.KeyFieldIndexByName(c.Name), c.Index) << test::Utf8(c.Name);
    EXPECT_EQ(engine.IndexOfField(c.Name), c.Index) << test::Utf8(c.Name);
  }
  EXPECT_EQ(engine.GetFieldCount(), 3);
  EXPECT_EQ(engine.GetKeyFieldEngine(1)->ClassName(), u"TqvNumbersOnlyCKFE");
  // The valid key field numbers are 0 to 2, and the first one beyond them raises an exception.
  EXPECT_EQ(Catch([&] { engine.GetKeyFieldIntf(3); }).Code, qvErrInvalidDescNum);
}

TEST(CompKeyEngine, KeyFieldInfoReadsTheSegments)
{
  for (bool noNull : {false, true}) {
    SCOPED_TRACE(noNull ? "no-null" : "composite");
    TKeyTable table({{.Field = fSmall}, {.Field = fShort}}, noNull);
    TqvCompKeyEngine& engine = table.Engine();
    const Bytes key = table.Key({E, Variant(u"ABC"), E, Variant(5)});
    // The outputs start with values that differ from the expected ones, so an output that the call
    // leaves unset fails its check.
    uint16_t type = 0, units = 0, codePage = 0xFFFF;
    bool isNull = true;
    const uint8_t* data = nullptr;
    // The name wins over the index: 7 is no key field, yet the call succeeds because "Short" is
    // found as key field 1.
    ASSERT_TRUE(engine.GetKeyFieldInfo(7, u"Short", key.data(), type, units, isNull, data, codePage));
    EXPECT_EQ(type, qvtShortString);
    // The length is that of the text, not of the segment, and the data pointer lies behind the
    // length byte, so the comparison below starts at 'A'.
    EXPECT_EQ(units, 3);
    EXPECT_FALSE(isNull);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, "ABC", 3), 0);
    EXPECT_EQ(codePage, engine.GetKeyFieldEngine(1)->GetStorageCodePage());
    // The fields-source view of the same key.
    ASSERT_TRUE(engine.GetRecordFieldRaw(0, codePage, data, isNull, units, type, key.data()));
    EXPECT_EQ(type, qvtInt16);
    // The pointer leads into the key itself: one byte in for the composite key with its bitmap,
    // and at the very start for the no-null key.
    EXPECT_EQ(data, key.data() + engine.GetKeyDataOffset());
    // With an empty name the index counts. Numbers outside the key are answered with false here,
    // while GetKeyFieldIntf raises an exception.
    EXPECT_FALSE(engine.GetKeyFieldInfo(2, {}, key.data(), type, units, isNull, data, codePage));
    EXPECT_FALSE(engine.GetKeyFieldInfo(-1, {}, key.data(), type, units, isNull, data, codePage));
    // A nil key reads as NULL.
    ASSERT_TRUE(engine.GetKeyFieldInfo(1, {}, nullptr, type, units, isNull, data, codePage));
    EXPECT_TRUE(isNull);
    EXPECT_EQ(data, nullptr);
  }
  TKeyTable table(kNumShort);
  const Bytes key = table.Key({N, Variant(u"x")});
  uint16_t type = 0, units = 0, codePage = 0;
  bool isNull = false;
  // Set to the key beforehand, so the check below shows that a NULL segment clears the pointer and
  // does not leave the old one.
  const uint8_t* data = key.data();
  ASSERT_TRUE(table.Engine().GetKeyFieldInfo(0, {}, key.data(), type, units, isNull, data, codePage));
  EXPECT_TRUE(isNull);
  EXPECT_EQ(data, nullptr);
}

TEST(CompKeyEngine, ValuesAndTextOfKeys)
{
  // The key order Short, Num, Wide differs from the table's Num, Short, Wide. The values read back
  // below must come in key order, although the record was filled in table order.
  TKeyTable three({{.Field = fShort}, {.Field = fNum}, {.Field = fWide}});
  const Bytes key = three.Key({Variant(7), Variant(u"Mai"), N});
  Variant value;
  // -1 asks for the whole key, which for several segments is an array with one element each, NULLs
  // included.
  three.Engine().GetKeyFieldAsVariant(key.data(), -1, value);
  ASSERT_EQ(value.Type(), platform::varArray);
  ASSERT_EQ(value.AsArray().size(), 3u);
  EXPECT_EQ(value.AsArray()[0].AsString(), u"Mai");
  EXPECT_EQ(value.AsArray()[1].AsInteger(), 7);
  EXPECT_TRUE(value.AsArray()[2].IsNull());
  three.Engine().GetKeyFieldAsVariant(key.data(), 1, value);
  EXPECT_EQ(value.AsInteger(), 7);
  // The fields-source interface of the engine, which treats the key as a record, reads the same
  // segment.
  three.Engine().GetRecordFieldValue(key.data(), 0, value);
  EXPECT_EQ(value.AsString(), u"Mai");
  // Only -1 has the special meaning: both -2 and the first number after the last key field are
  // refused.
  EXPECT_EQ(Catch([&] { three.Engine().GetKeyFieldAsVariant(key.data(), 3, value); }).Code, qvErrInvalidDescNum);
  EXPECT_EQ(Catch([&] { three.Engine().GetKeyFieldAsVariant(key.data(), -2, value); }).Code, qvErrInvalidDescNum);

  struct Case {
    const char* Name;
    std::vector<TKeyField> KeyFields;
    std::vector<Variant> Values;
    std::u16string Text;
  };
  // Segments are joined by a comma and a space. Texts stand in single quotes with inner quotes
  // doubled, numbers stand bare, and a NULL is written as a word. A segment that cannot become
  // text puts its error message in its own place, and the segments after it still follow, as the 8
  // in the last case shows.
  const Case cases[] = {
      {"ThreeFields", {{.Field = fShort}, {.Field = fNum}, {.Field = fWide}}, {Variant(7), Variant(u"Mai"), N},
       u"'Mai', 7, NULL"},
      {"OneFieldHasNoSeparator", {{.Field = fNum}}, {Variant(-3)}, u"-3"},
      {"QuotesAreDoubled", {{.Field = fWide}}, {E, E, Variant(u"O'Neil")}, u"'O''Neil'"},
      {"AFieldWithoutTextSaysWhy",
       {{.Field = fBytes}, {.Field = fNum}},
       {Variant(8), E, E, E, Variant::FromBytes({1, 2}, 1)},
       u"[Error: Variante des Typs (Array Byte) konnte nicht in Typ (String) konvertiert werden], 8"},
  };
  for (const Case& c : cases) {
    TKeyTable table(c.KeyFields);
    const Bytes k = table.Key(c.Values);
    EXPECT_EQ(test::Utf8(table.Engine().KeyToText(k.data())), test::Utf8(c.Text)) << c.Name;
  }
  // A single segment with -1 is the plain value.
  TKeyTable one(kNum);
  // With one segment the answer is the integer itself, not an array of one element.
  one.Engine().GetKeyFieldAsVariant(one.Key({Variant(4)}).data(), -1, value);
  EXPECT_EQ(value.Type(), platform::varInteger);
}

TEST(CompKeyEngine, FiltersReadKeyFieldsThroughTheEngine)
{
  // Short = 'Abc' and Num > 5, the fields numbered by key field.
  using B = platform::TFilterExpressionBuilder;
  B b;
  // The expression numbers its fields from 1, in key order: 1 is Short, key field 0 of kShortNum,
  // and 2 is Num, key field 1.
  const std::vector<uint8_t> blob = b.Build(
      b.Binary(platform::TCANOperator::coAND,
               b.Compare(platform::TCANOperator::coEQ, b.Field(1, u"Short"), b.ConstText(u"Abc"), false, 0),
               b.Compare(platform::TCANOperator::coGT, b.Field(2, u"Num"), b.ConstInt32(5), false, 0)));
  TKeyTable table(kShortNum);
  // Gives the objects back through their own Free when the unique_ptr ends, also when a failed
  // assertion leaves the test early.
  struct TFree {
    void operator()(platform::TObject* aObject) const { aObject->Free(); }
  };
  std::unique_ptr<TqvBaseFilterDescriptor, TFree> descriptor(
      platform::Create<TqvSimpleExpressionFilterDescriptor>(blob, -1));
  // The key engine is passed as the source of the fields, so what this filter takes for a record
  // is a key. That is why MatchRecord below receives key bytes.
  std::unique_ptr<TqvBaseFilterEngine, TFree> filter(
      TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, descriptor.get(), &table.Engine()));
  // The filter is activated before the first MatchRecord, and the rest of the test makes no sense
  // if that fails, hence the assertion.
  ASSERT_EQ(filter->ActivateFilter(nullptr), qvErrNone);
  // Only Num 7 with "Abc" meets both conditions. Num 3 is not above 5, "Abd" is another text, and
  // a NULL Num does not count as above 5.
  EXPECT_TRUE(filter->MatchRecord(table.Key({Variant(7), Variant(u"Abc")}).data()));
  EXPECT_FALSE(filter->MatchRecord(table.Key({Variant(3), Variant(u"Abc")}).data()));
  EXPECT_FALSE(filter->MatchRecord(table.Key({Variant(7), Variant(u"Abd")}).data()));
  EXPECT_FALSE(filter->MatchRecord(table.Key({N, Variant(u"Abc")}).data()));
}

// ---------------------------------------------------------------------------
// Engine classes

TEST(CompKeyEngine, EngineClassesAndDescriptorChecks)
{
  TKeyTable table(kNum);
  EXPECT_EQ(table.Engine().ClassName(), u"TqvCompKeyEngine");
  // A descriptor of another key class, here the reference key, must be refused by the class check
  // of the composite engine.
  auto ref = std::unique_ptr<TqvRefKeyDescriptor>(qvNewItem<TqvRefKeyDescriptor>(nullptr));
  EXPECT_THROW(TqvCompKeyEngine::CheckDescriptor(ref.get()), platform::EInvalidCast);

  EXPECT_NO_THROW(TqvBaseKeyEngine::ValidateDescriptor(table.Descriptor()));
  // An unknown engine name is accepted when the key field is described. It is reported with the
  // same code by the validation and by the creation of the engine, which table.Engine() puts off
  // until it is called.
  TKeyTable unknown({{.Field = fNum, .Engine = u"NoSuchEngine"}});
  EXPECT_EQ(Catch([&] { TqvBaseKeyEngine::ValidateDescriptor(unknown.Descriptor()); }).Code, qvErrUnknownSubEngine);
  EXPECT_EQ(Catch([&] { unknown.Engine(); }).Code, qvErrUnknownSubEngine);
}

// ---------------------------------------------------------------------------
// Comparisons allocate nothing.

TEST(CompKeyEngine, ComparisonsAllocateNothing)
{
  TKeyTable text({{.Field = fNum}, {.Field = fWide}});
  TKeyTable guid({{.Field = fGuid, .Nulls = nbBottom}});
  // The two texts share "Stra" and part at the fifth character, so the partial lengths 3 and 4 in
  // run stay within the common start, while the full comparisons go beyond it.
  const Bytes ra = text.Record({Variant(1), E, Variant(u"Stra\u00DFe")});
  const Bytes rb = text.Record({Variant(1), E, Variant(u"Strasse")});
  const Bytes ka = text.KeyOf(ra);
  const Bytes kb = text.KeyOf(rb);
  const Bytes ga = guid.Key({E, E, E, E, E, Variant(u"{00000001-0000-0000-0000-0000000000AA}")});
  // An empty value list leaves the Guid NULL, so this pair takes the path of a value against a
  // NULL.
  const Bytes gb = guid.Key({});
  // The records and keys are made outside, because their vectors allocate; inside are only the
  // calls that must manage without the heap. Building the keys has also created both engines
  // already.
  auto run = [&] {
    int32_t sum = text.Engine().CompareKeysFull(ka.data(), kb.data());
    sum += text.Engine().CompareKeys(ka.data(), kb.data(), 1, 3);
    sum += text.Engine().CompareRecords(ra.data(), rb.data(), 0, 0, 0, 0);
    sum += text.Engine().CompareRecords(ra.data(), rb.data(), 1, 0, 1, 4);
    sum += guid.Engine().CompareKeysFull(ga.data(), gb.data());
    // A pooled key is taken and given back within each run, so the second run can be served from
    // what the first one left in the pool.
    uint8_t* key = text.Engine().AllocKey();
    text.Engine().FreeKey(key);
    return sum;
  };
  const int32_t first = run();  // collators, scratch buffers and pool slabs come into being
  int32_t second = 0;
  // The second run is the measured one, and only allocations of this thread count. Its sum is kept
  // to show that the comparisons answer the same once everything they need exists.
  EXPECT_EQ(test::CountAllocations([&] { second = run(); }), 0);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace qvsdKeyEngineCompKeys_test
}  // namespace quill
