/*
 * Tests the two key engines for full-text tokens: the bit-array key, with a segment, a token and
 * an optional field number, and the main-index key, with a token and an optional location.
 * TFixture makes an engine from a descriptor, and BitArrayKey and MainIndexKey run InitKey and
 * then BuildTokenKey on a buffer to produce a key. The tests check its bytes, the comparisons, the
 * values read back out of it and the answers to record-key calls. The last tests stream the
 * descriptors through Write and Read, including bytes that the reader must refuse.
 */
#include "engine/server/fulltext/qvsdKeyEngineToken.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "platform/Filer.h"
#include "platform/Locales.h"
#include "platform/Variants.h"

namespace quill {
namespace qvsdKeyEngineToken_test {
namespace {

using TBytes = std::vector<uint8_t>;

// The defaults let a test name only the leading settings: {4, true} means four units with a field
// number, forward, locale 0. The order of the members is thus part of the initializers below and
// cannot change without them.
struct TBitArraySettings {
  int32_t MaxTokenSize = 4;
  bool PerField = false;
  bool Reverse = false;
  uint32_t Locale = 0;
  uint32_t Flags = 0;
};

TqvItemPtr<TqvBitArrayTokenKeyDescriptor> BitArrayDescriptor(const TBitArraySettings& s)
{
  TqvItemPtr<TqvBitArrayTokenKeyDescriptor> d(qvNewItem<TqvBitArrayTokenKeyDescriptor>(nullptr));
  d->SetMaxTokenSize(s.MaxTokenSize);
  d->SetPerFieldIndex(s.PerField);
  d->SetReverse(s.Reverse);
  d->SetLocale(s.Locale);
  d->SetFlags(s.Flags);
  return d;
}

TqvItemPtr<TqvMainIndexTokenKeyDescriptor> MainIndexDescriptor(int32_t aMax, bool aLocation, uint32_t aLocale = 0,
                                                               uint32_t aFlags = 0)
{
  TqvItemPtr<TqvMainIndexTokenKeyDescriptor> d(qvNewItem<TqvMainIndexTokenKeyDescriptor>(nullptr));
  d->SetMaxTokenSize(aMax);
  d->SetIncludeLocation(aLocation);
  d->SetLocale(aLocale);
  d->SetFlags(aFlags);
  return d;
}

// An engine with its descriptor.
template <class D, class E>
struct TFixture {
  // Declared before Owner and so destroyed after it: the engine does not outlive the descriptor it
  // was made for.
  TqvItemPtr<D> Descriptor;
  TqvKeyEnginePtr Owner;
  // The engine held by Owner under its own type, not owned here. It is null if the factory made an
  // engine of another class.
  E* Engine = nullptr;

  explicit TFixture(TqvItemPtr<D> aDescriptor) : Descriptor(std::move(aDescriptor))
  {
    // Goes through the factory, so the tests also cover the way from a descriptor class to its
    // engine.
    Owner = TqvBaseKeyEngine::CreateForDescriptor(Descriptor.get());
    Engine = dynamic_cast<E*>(Owner.get());
  }
};

using TBitArray = TFixture<TqvBitArrayTokenKeyDescriptor, TqvBitArrayTokenKeyEngine>;
using TMainIndex = TFixture<TqvMainIndexTokenKeyDescriptor, TqvMainIndexTokenKeyEngine>;

// The buffer is filled with 0xEE first, so a byte that neither InitKey nor BuildTokenKey writes
// stays EE and shows up in a layout comparison.
TBytes BitArrayKey(TBitArray& f, uint16_t aSegment, std::u16string_view aToken, int16_t aField = 0)
{
  TBytes key(size_t(f.Engine->GetKeyLength()), 0xEE);
  f.Engine->InitKey(key.data());
  f.Engine->BuildTokenKey(aSegment, aToken, key.data(), aField);
  return key;
}

// The location is passed even if the key has no room for it; the engine then leaves it out.
TBytes MainIndexKey(TMainIndex& f, std::u16string_view aToken, uint32_t aLocation = 0)
{
  TBytes key(size_t(f.Engine->GetKeyLength()), 0xEE);
  f.Engine->InitKey(key.data());
  f.Engine->BuildTokenKey(aToken, aLocation, key.data());
  return key;
}

// A key is a 2-byte segment, a 2-byte count of units, room for MaxTokenSize units of 2 bytes and,
// with PerField, a 2-byte field number, low byte first throughout. With M = 4 that makes 12 or 14
// bytes. Unused units are zero, and the field number stays behind the full token area however
// short the token is.
TEST(TokenKeyTest, BitArrayLayouts)
{
  struct TCase {
    TBitArraySettings Settings;
    std::u16string Token;
    int16_t Field;
    TBytes Expected;
  };
  const std::u16string pair = u"\U0001F600";  // D83D DE00
  // A reversed token keeps the inner order of a surrogate pair: a, D83D, DE00, b becomes b, D83D,
  // DE00, a, since swapped halves would not be valid UTF-16. The 7 of the first case is not
  // stored, as PerField is off; -2 is stored as FE FF.
  const TCase cases[] = {
      {{4}, u"ab", 7, {0x34, 0x12, 2, 0, 'a', 0, 'b', 0, 0, 0, 0, 0}},
      {{4, true}, u"ab", -2, {0x34, 0x12, 2, 0, 'a', 0, 'b', 0, 0, 0, 0, 0, 0xFE, 0xFF}},
      {{4, false, true}, u"abc", 0, {0x34, 0x12, 3, 0, 'c', 0, 'b', 0, 'a', 0, 0, 0}},
      {{4, false, true}, u"a" + pair + u"b", 0, {0x34, 0x12, 4, 0, 'b', 0, 0x3D, 0xD8, 0x00, 0xDE, 'a', 0}},
      // 25 units under M = 4: the first 4; a high surrogate as unit 4: 3.
      {{4}, u"abcdefghijklmnopqrstuvwxy", 0, {0x34, 0x12, 4, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0}},
      {{4}, u"abc" + pair, 0, {0x34, 0x12, 3, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0}},
      {{4, true, true}, u"ab" + pair, 9, {0x34, 0x12, 4, 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0, 'a', 0, 9, 0}},
      // An empty token: count 0, the field number still stored.
      {{4, true}, u"", 5, {0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}},
  };
  for (const TCase& c : cases) {
    TBitArray f(BitArrayDescriptor(c.Settings));
    ASSERT_NE(f.Engine, nullptr);
    EXPECT_EQ(BitArrayKey(f, 0x1234, c.Token, c.Field), c.Expected);
  }
  // A key built over an old one leaves nothing of it.
  TBitArray f(BitArrayDescriptor({4}));
  TBytes key = BitArrayKey(f, 1, u"wxyz");
  // No InitKey in between: BuildTokenKey itself has to zero the three units left over from "wxyz".
  f.Engine->BuildTokenKey(1, u"a", key.data(), 0);
  EXPECT_EQ(key, (TBytes{1, 0, 1, 0, 'a', 0, 0, 0, 0, 0, 0, 0}));
}

// The key is a 2-byte count, room for three units and, if included, a 4-byte location, so 8 or 12
// bytes. The location sits at offset 8 whatever the length of the token.
TEST(TokenKeyTest, MainIndexLayouts)
{
  TMainIndex plain(MainIndexDescriptor(3, false));
  EXPECT_EQ(MainIndexKey(plain, u"xy", 0x11223344), (TBytes{2, 0, 'x', 0, 'y', 0, 0, 0}));
  TMainIndex located(MainIndexDescriptor(3, true));
  EXPECT_EQ(MainIndexKey(located, u"xy", 0x11223344), (TBytes{2, 0, 'x', 0, 'y', 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
  // An over-long search text: M units, and the location stays intact.
  EXPECT_EQ(MainIndexKey(located, u"abcdefgh", 7), (TBytes{3, 0, 'a', 0, 'b', 0, 'c', 0, 7, 0, 0, 0}));
  // The third unit would be the first half of the pair, so the token stops after two units and the
  // third place is zero.
  EXPECT_EQ(MainIndexKey(located, u"ab\U0001F600", 7), (TBytes{2, 0, 'a', 0, 'b', 0, 0, 0, 7, 0, 0, 0}));
}

// The lengths follow from the layouts: 2 + 2 + 20 * 2 = 44 for a bit-array key and 2 more with the
// field number, 2 + 20 * 2 = 42 for a main-index key and 4 more with the location.
TEST(TokenKeyTest, KeyLengths)
{
  EXPECT_EQ(BitArrayDescriptor({20})->GetKeyLength(), 44);
  EXPECT_EQ(BitArrayDescriptor({20, true})->GetKeyLength(), 46);
  EXPECT_EQ(MainIndexDescriptor(20, false)->GetKeyLength(), 42);
  EXPECT_EQ(MainIndexDescriptor(20, true)->GetKeyLength(), 46);
  EXPECT_FALSE(MainIndexDescriptor(20, true)->MayContainNulls());
  TqvItemPtr<TqvBitArrayTokenKeyDescriptor> defaults(qvNewItem<TqvBitArrayTokenKeyDescriptor>(nullptr));
  EXPECT_EQ(defaults->GetMaxTokenSize(), 20);
  EXPECT_FALSE(defaults->MayContainNulls());
  // Too long for a key: the engine refuses it.
  TqvItemPtr<TqvMainIndexTokenKeyDescriptor> huge = MainIndexDescriptor(40000, false);
  // The descriptor accepts 40000; it is the making of the engine that raises, for a key of 2 +
  // 40000 * 2 = 80002 bytes. A try block is used so that the error code can be read.
  try {
    TqvBaseKeyEngine::CreateForDescriptor(huge.get());
    FAIL() << "made";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrKeyTooBig);
  }
}

// Comparison results count by their sign only; this brings them to the -1, 0 and 1 of the tables.
int Sign(int32_t v)
{
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// The parts are compared in the order segment, token, field number, and a later part counts only
// if the earlier ones are equal. So "ab" with field 3 stands before "ac" with field -3.
TEST(TokenKeyTest, BitArrayCompares)
{
  struct TCase {
    TBitArraySettings Settings;
    uint16_t Segment1;
    std::u16string Token1;
    int16_t Field1;
    uint16_t Segment2;
    std::u16string Token2;
    int16_t Field2;
    int Expected;
  };
  // Read as signed, segment 0x8000 would be -32768 and would sort before 1. Under locale 1031 the
  // unit E4 stands before "b" (62), the reverse of the byte order that locale 0 gives.
  const TCase cases[] = {
      {{4}, 1, u"zz", 0, 2, u"aa", 0, -1},       // segment first
      {{4}, 0x8000, u"a", 0, 1, u"a", 0, 1},     // unsigned segments
      {{4}, 1, u"", 0, 1, u"a", 0, -1},          // empty first
      {{4}, 1, u"", 0, 1, u"", 0, 0},
      {{4}, 1, u"a", 0, 1, u"", 0, 1},
      {{4}, 1, u"B", 0, 1, u"a", 0, -1},         // bytes: 42 00 < 61 00
      {{4}, 1, u"\u00FF", 0, 1, u"\u0100", 0, 1},  // low byte first: FF 00 > 00 01
      {{4}, 1, u"ab", 0, 1, u"abc", 0, -1},
      {{4}, 1, u"abc", 0, 1, u"ABC", 0, 1},      // locale 0: case counts
      {{4, false, false, 1031, platform::NORM_IGNORECASE}, 1, u"abc", 0, 1, u"ABC", 0, 0},
      {{4, false, false, 1031}, 1, u"\u00E4", 0, 1, u"b", 0, -1},  // collation, not bytes
      {{4, true}, 1, u"ab", 3, 1, u"ab", -3, 1},  // then the field number, signed
      {{4, true}, 1, u"ab", 3, 1, u"ac", -3, -1},
  };
  for (const TCase& c : cases) {
    TBitArray f(BitArrayDescriptor(c.Settings));
    const TBytes k1 = BitArrayKey(f, c.Segment1, c.Token1, c.Field1);
    const TBytes k2 = BitArrayKey(f, c.Segment2, c.Token2, c.Field2);
    EXPECT_EQ(Sign(f.Engine->CompareKeysFull(k1.data(), k2.data())), c.Expected);
    // The last two arguments must not change the answer of this engine; in the next check,
    // swapping the keys must flip the sign.
    EXPECT_EQ(Sign(f.Engine->CompareKeys(k1.data(), k2.data(), 1, 1)), c.Expected);
    EXPECT_EQ(Sign(f.Engine->CompareKeysFull(k2.data(), k1.data())), -c.Expected);
  }
}

TEST(TokenKeyTest, MainIndexCompares)
{
  TMainIndex plain(MainIndexDescriptor(8, true));
  const TBytes abc = MainIndexKey(plain, u"abc", 1);
  const TBytes abcdef = MainIndexKey(plain, u"abcdef", 2);
  const TBytes empty = MainIndexKey(plain, u"", 3);
  EXPECT_EQ(plain.Engine->CompareKeysFull(abc.data(), abcdef.data()), -1);
  // The last argument limits the comparison to so many units, and the first three of both keys
  // agree.
  EXPECT_EQ(plain.Engine->CompareKeys(abc.data(), abcdef.data(), 0, 3), 0);  // prefix
  // Here the limit is the length of the first key. With "abc" first, three units are compared and
  // found equal; with "abcdef" first, all six count and that key is greater.
  EXPECT_EQ(plain.Engine->CompareKeys(abc.data(), abcdef.data(), 0, qvPartialLengthOfFirst), 0);
  EXPECT_EQ(plain.Engine->CompareKeys(abcdef.data(), abc.data(), 0, qvPartialLengthOfFirst), 1);
  EXPECT_EQ(plain.Engine->CompareKeys(empty.data(), abc.data(), 0, 0), -1);
  // The location takes no part.
  EXPECT_EQ(plain.Engine->CompareKeysFull(abc.data(), MainIndexKey(plain, u"abc", 99).data()), 0);
  TMainIndex nocase(MainIndexDescriptor(8, false, 1031, platform::NORM_IGNORECASE));
  EXPECT_EQ(nocase.Engine->CompareKeysFull(MainIndexKey(nocase, u"\u00C4pfel").data(),
                                           MainIndexKey(nocase, u"\u00E4PFEL").data()),
            0);
  // A comparison the locale services cannot make raises.
  TMainIndex broken(MainIndexDescriptor(8, false, 0x7777));
  // The unusable locale goes unnoticed while keys are built and surfaces only in the comparison.
  const TBytes a = MainIndexKey(broken, u"a");
  const TBytes b = MainIndexKey(broken, u"b");
  try {
    broken.Engine->CompareKeysFull(a.data(), b.data());
    FAIL() << "answered";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrOSUnknown);
  }
}

// Each key has 4 + 8 * 2 = 20 bytes, so with one byte in front they start at offsets 1 and 21 and
// their 16-bit units lie at odd places. A locale comparison works on whole units rather than
// bytes, and the engine has to cope with that.
TEST(TokenKeyTest, UnalignedKeysCompareUnderALocale)
{
  TBitArray f(BitArrayDescriptor({8, false, false, 1031, platform::NORM_IGNORECASE}));
  const TBytes k1 = BitArrayKey(f, 1, u"Apfel");
  const TBytes k2 = BitArrayKey(f, 1, u"apfel");
  std::vector<uint8_t> block(k1.size() + k2.size() + 2);
  std::copy(k1.begin(), k1.end(), block.begin() + 1);
  std::copy(k2.begin(), k2.end(), block.begin() + 1 + k1.size());
  EXPECT_EQ(f.Engine->CompareKeysFull(block.data() + 1, block.data() + 1 + k1.size()), 0);
}

TEST(TokenKeyTest, ValuesAndFields)
{
  TBitArray bits(BitArrayDescriptor({4, true}));
  const TBytes key = BitArrayKey(bits, 5, u"ab", -1);
  platform::Variant value;
  // Field -1 asks for the whole key, which comes as an array of segment, token and field number; 0
  // to 2 ask for one part.
  bits.Engine->GetKeyFieldAsVariant(key.data(), -1, value);
  ASSERT_EQ(value.Type(), platform::varArray);
  ASSERT_EQ(value.AsArray().size(), 3u);
  EXPECT_EQ(value.AsArray()[0].AsInteger(), 5);
  EXPECT_EQ(value.AsArray()[1].AsString(), u"ab");
  EXPECT_EQ(value.AsArray()[2].AsInteger(), -1);
  // An empty token reads as Null, not as an empty string.
  bits.Engine->GetKeyFieldAsVariant(BitArrayKey(bits, 5, u"").data(), 1, value);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(bits.Engine->KeyToText(key.data()), u"5, 'ab', -1");
  // These are the nearest numbers outside the accepted range of -1 to 2.
  for (int32_t field : {-2, 3}) {
    try {
      bits.Engine->GetKeyFieldAsVariant(key.data(), field, value);
      ADD_FAILURE() << field;
    } catch (const EqvBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrInvalidDescNum);
    }
  }
  // No key fields are counted, although the parts can be read by number. BuildKey reports its
  // refusal as a return code and does not raise.
  EXPECT_EQ(bits.Engine->GetKeyFieldCount(), 0);
  EXPECT_EQ(bits.Engine->BuildKey(nullptr, nullptr, 0, false), qvErrNotSupported);
  EXPECT_TRUE(bits.Engine->IsRecordKeyEngine());

  TMainIndex main(MainIndexDescriptor(4, true, 1031, platform::NORM_IGNORECASE));
  const TBytes mkey = MainIndexKey(main, u"xyz", 0x01020304);
  // For a main-index key, -1 gives the token alone, although this key also holds a location.
  main.Engine->GetKeyFieldAsVariant(mkey.data(), -1, value);
  EXPECT_EQ(value.AsString(), u"xyz");
  main.Engine->GetKeyFieldAsVariant(mkey.data(), 1, value);
  EXPECT_EQ(value.AsInteger(), 0x01020304);
  main.Engine->GetKeyFieldAsVariant(MainIndexKey(main, u"").data(), 0, value);
  EXPECT_TRUE(value.IsNull());
  for (int32_t field : {-2, 2}) {
    // Given a value beforehand, so that the test can see it set to Null even though the call
    // raises.
    value = platform::Variant(int32_t(1));
    EXPECT_THROW(main.Engine->GetKeyFieldAsVariant(mkey.data(), field, value), EqvBaseException);
    EXPECT_TRUE(value.IsNull());
  }
  EXPECT_EQ(main.Engine->GetKeyFieldCount(), 2);
  EXPECT_EQ(main.Engine->KeyFieldIndexByName(u"token"), 0);
  EXPECT_EQ(main.Engine->KeyFieldIndexByName(u"LOCATION"), 1);
  EXPECT_EQ(main.Engine->KeyFieldIndexByName(u"Other"), -1);
  // codePage starts at 99, so the 0 expected below must have been written by the call.
  uint16_t type = 0, units = 0, codePage = 99;
  bool isNull = false;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(main.Engine->GetKeyFieldInfo(0, u"", mkey.data(), type, units, isNull, data, codePage));
  EXPECT_EQ(type, qvtWideString);
  EXPECT_EQ(units, 3);
  EXPECT_FALSE(isNull);
  // The result points into the key, behind the 2-byte count, so it is good only as long as the key
  // itself.
  EXPECT_EQ(data, mkey.data() + 2);
  EXPECT_EQ(codePage, 0);
  // Without a key the answer describes the field: null, with the maximum of 4 units instead of an
  // actual length.
  ASSERT_TRUE(main.Engine->GetKeyFieldInfo(0, u"", nullptr, type, units, isNull, data, codePage));
  EXPECT_EQ(units, 4);
  EXPECT_TRUE(isNull);
  // With -1 the field is found by its name, without regard to case. A name that fits no field
  // makes the call fail even with a valid number, as (0, "Nope") shows below.
  ASSERT_TRUE(main.Engine->GetKeyFieldInfo(-1, u"location", mkey.data(), type, units, isNull, data, codePage));
  EXPECT_EQ(type, qvtAutoInc);
  // Offset 10 is 2 for the count plus 4 * 2 for the token area, even though "xyz" uses only three
  // units.
  EXPECT_EQ(data, mkey.data() + 10);
  EXPECT_FALSE(main.Engine->GetKeyFieldInfo(2, u"", mkey.data(), type, units, isNull, data, codePage));
  EXPECT_FALSE(main.Engine->GetKeyFieldInfo(0, u"Nope", mkey.data(), type, units, isNull, data, codePage));
  IqvFieldInfo* token = main.Engine->GetKeyFieldIntf(0);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->GetFieldType(), qvtWideString);
  EXPECT_EQ(token->GetUnits(), 4);
  ASSERT_NE(token->GetLocaleDescriptor(), nullptr);
  EXPECT_EQ(token->GetLocaleDescriptor()->GetLocale(), 1031u);
  EXPECT_EQ(main.Engine->GetKeyFieldIntf(1)->GetFieldType(), qvtAutoInc);
  EXPECT_EQ(main.Engine->GetKeyFieldIntf(2), nullptr);

  // Without the location there is no field 1, neither by name nor by number, and with locale 0 the
  // token has no locale descriptor.
  TMainIndex plain(MainIndexDescriptor(4, false));
  EXPECT_EQ(plain.Engine->GetKeyFieldCount(), 1);
  EXPECT_EQ(plain.Engine->KeyFieldIndexByName(u"Location"), -1);
  EXPECT_EQ(plain.Engine->GetKeyFieldIntf(1), nullptr);
  EXPECT_EQ(plain.Engine->GetKeyFieldIntf(0)->GetLocaleDescriptor(), nullptr);
  EXPECT_THROW(plain.Engine->GetKeyFieldAsVariant(mkey.data(), 1, value), EqvBaseException);
}

// Given a record, the main-index engine answers that there is no key for the index, and
// accordingly its descriptor does not allow a rebuild from records. The descriptor of the
// bit-array key does allow it.
TEST(TokenKeyTest, MainIndexKeysAreNotRecordKeys)
{
  TMainIndex main(MainIndexDescriptor(4, false, 1031, 1));
  uint8_t record[8] = {};
  EXPECT_EQ(main.Engine->BuildKey(record, nullptr, 1, false), qvKeyNotInIndex);
  EXPECT_FALSE(main.Engine->IsRecordKeyEngine());
  EXPECT_FALSE(TqvBaseKeyEngine::DescriptorAllowsRebuildFromRecords(main.Descriptor.get()));
  EXPECT_TRUE(TqvBaseKeyEngine::DescriptorAllowsRebuildFromRecords(BitArrayDescriptor({4}).get()));
  std::vector<TqvCollatorUse> collators;
  // An engine reports the locale and flags its order depends on. With locale 0 it reports nothing,
  // since the bytes are compared directly.
  main.Engine->GetCollators(collators);
  ASSERT_EQ(collators.size(), 1u);
  EXPECT_EQ(collators[0].Locale, 1031u);
  EXPECT_EQ(collators[0].Flags, 1u);
  // Cleared first, so that the empty list afterwards speaks for the bit-array engine.
  collators.clear();
  TBitArray bits(BitArrayDescriptor({4}));
  bits.Engine->GetCollators(collators);
  EXPECT_TRUE(collators.empty());
  TBitArray localized(BitArrayDescriptor({4, false, true, 1031, 0}));
  localized.Engine->GetCollators(collators);
  EXPECT_EQ(collators.size(), 1u);
  // An engine for a descriptor of another class is an invalid cast.
  TqvItemPtr<TqvRefKeyDescriptor> ref(qvNewItem<TqvRefKeyDescriptor>(nullptr));
  EXPECT_THROW(TqvMainIndexTokenKeyEngine::CheckDescriptor(ref.get()), platform::EInvalidCast);
  EXPECT_THROW(TqvBitArrayTokenKeyEngine{ref.get()}, platform::EInvalidCast);
}

// ---------------------------------------------------------------------------
// Stream form

std::string Write(TqvDictionaryItem& aItem, int32_t aVersion)
{
  TqvMemoryStream stream;
  {
    // The writer buffers its output and passes on what is left when it is destroyed, so its block
    // has to end before the stream is read.
    platform::TWriter writer(&stream, 256);
    aItem.WriteToStream(writer, aVersion);
  }
  return std::string(static_cast<const char*>(stream.Memory()), size_t(stream.Size()));
}

void Read(TqvDictionaryItem& aItem, std::string aBytes)
{
  TqvStaticMemoryStream stream(aBytes.data(), int32_t(aBytes.size()));
  platform::TReader reader(&stream, 256);
  aItem.ReadFromStream(reader);
}

TEST(TokenKeyStreamTest, RoundTripsAndVersions)
{
  TqvItemPtr<TqvBitArrayTokenKeyDescriptor> bits = BitArrayDescriptor({33, true, true, 1031, 3});
  TqvItemPtr<TqvBitArrayTokenKeyDescriptor> bitsCopy(qvNewItem<TqvBitArrayTokenKeyDescriptor>(nullptr));
  const std::string bitBytes = Write(*bits, qvDictStreamVersion);
  Read(*bitsCopy, bitBytes);
  EXPECT_TRUE(bitsCopy->IsEqual(bits.get()));
  EXPECT_EQ(Write(*bitsCopy, qvDictStreamVersion), bitBytes);
  // The own part: Int 1, Int 33, True, True, Int 1031, Int 3.
  EXPECT_EQ(bitBytes.substr(bitBytes.size() - 11), std::string("\x02\x01\x02\x21\x09\x09\x03\x07\x04\x02\x03", 11));

  for (bool location : {false, true}) {
    TqvItemPtr<TqvMainIndexTokenKeyDescriptor> main = MainIndexDescriptor(12, location, 1031, 1);
    TqvItemPtr<TqvMainIndexTokenKeyDescriptor> copy(qvNewItem<TqvMainIndexTokenKeyDescriptor>(nullptr));
    // Starts from the opposite value, so the read has to set the flag both ways, also for version
    // 1, whose bytes carry no flag for the location.
    copy->SetIncludeLocation(!location);
    const std::string bytes = Write(*main, qvDictStreamVersion);
    Read(*copy, bytes);
    EXPECT_TRUE(copy->IsEqual(main.get()));
    // Version 2 exactly with the location.
    const std::string tail = location ? std::string("\x02\x02\x02\x0C\x03\x07\x04\x02\x01\x09", 10)
                                      : std::string("\x02\x01\x02\x0C\x03\x07\x04\x02\x01", 9);
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  }
  // The location needs dictionary version 20700.
  TqvItemPtr<TqvMainIndexTokenKeyDescriptor> located = MainIndexDescriptor(12, true);
  // One version below the threshold the writer raises rather than drop the location silently. A
  // descriptor without the location can still be written for that version.
  try {
    Write(*located, qvDictTokenKeyLocationThreshold - 1);
    FAIL() << "written";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleVersion);
  }
  EXPECT_NO_THROW(Write(*MainIndexDescriptor(12, false), qvDictTokenKeyLocationThreshold - 1));
  EXPECT_NO_THROW(Write(*located, qvDictTokenKeyLocationThreshold));
}

TEST(TokenKeyStreamTest, ReaderRefusals)
{
  // Own parts after a valid key-descriptor part, with a wrong version or a
  // MaxTokenSize whose key would not fit.
  TqvItemPtr<TqvBitArrayTokenKeyDescriptor> bits = BitArrayDescriptor({20});
  const std::string bitBytes = Write(*bits, qvDictStreamVersion);
  // The ten bytes are version and size with two bytes each, two False of one byte, then locale and
  // flags with two bytes each. The main-index part has no booleans here, hence 8 below. The
  // ASSERTs make sure that the cut falls right before the version.
  const std::string bitHead = bitBytes.substr(0, bitBytes.size() - 10);  // before Int(1) Int(20) ...
  ASSERT_EQ(bitBytes.substr(bitHead.size(), 4), std::string("\x02\x01\x02\x14", 4));
  TqvItemPtr<TqvMainIndexTokenKeyDescriptor> main = MainIndexDescriptor(20, false);
  const std::string mainBytes = Write(*main, qvDictStreamVersion);
  const std::string mainHead = mainBytes.substr(0, mainBytes.size() - 8);
  ASSERT_EQ(mainBytes.substr(mainHead.size(), 4), std::string("\x02\x01\x02\x14", 4));
  // Locale 0 and flags 0, the valid end that the cases share.
  const std::string rest = std::string("\x02\x00\x02\x00", 4);
  struct TCase {
    bool BitArray;
    std::string Bytes;
  };
  // 04 introduces a four-byte integer: FF FF FF FF is -1, and 00 80 00 00 is 32768, whose key
  // would need 4 + 32768 * 2 = 65540 bytes. In the last case 02 FF is -1 in a single byte. The
  // remaining cases differ from a good stream only in the version.
  const TCase cases[] = {
      {true, bitHead + std::string("\x02\x02\x02\x14\x08\x08", 6) + rest},
      {true, bitHead + std::string("\x02\x01\x04\xFF\xFF\xFF\xFF\x08\x08", 9) + rest},
      {true, bitHead + std::string("\x02\x01\x04\x00\x80\x00\x00\x08\x08", 9) + rest},
      {false, mainHead + std::string("\x02\x03\x02\x14", 4) + rest},
      {false, mainHead + std::string("\x02\x00\x02\x14", 4) + rest},
      {false, mainHead + std::string("\x02\x01\x02\xFF", 4) + rest},
  };
  for (const TCase& c : cases) {
    // The first branch is cast to the base class so that both branches have a common type.
    // release() hands the descriptor over to target.
    TqvItemPtr<TqvDictionaryItem> target(c.BitArray
                                             ? static_cast<TqvDictionaryItem*>(BitArrayDescriptor({20}).release())
                                             : MainIndexDescriptor(20, false).release());
    try {
      Read(*target, c.Bytes);
      ADD_FAILURE() << "read";
    } catch (const EqvBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleStream);
    }
  }
}

}  // namespace
}  // namespace qvsdKeyEngineToken_test
}  // namespace quill
