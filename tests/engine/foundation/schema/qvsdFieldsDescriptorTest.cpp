/*
 * Checks how a dictionary's fields are laid out in a record, read and written there, renumbered,
 * validated, compared and streamed. The tests add fields through the fields descriptor of a
 * dictionary, then look at offsets and lengths, at the bytes of a plain vector used as the record,
 * or at the error a call raises. The layout test runs from a table of field mixes and layout
 * versions. The other tests build their own dictionaries, so no state passes from one to the next.
 * Errors come back from a catching helper as a value whose code, message and class name can be
 * compared.
 */
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "SchemaTestSupport.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "platform/Variants.h"

namespace quill {
namespace qvsdFieldsDescriptor_test {
namespace {

using test::Catch;
using test::ReadBody;
using test::WriteBody;

// Units is the string capacity for text types. The fixed-size types in the table pass 0, except
// the Int8 fields, where the value has no effect on the length.
struct TFieldDef {
  TqvFieldType Type;
  int32_t Units;
};

// One row of the layout table: the fields to add and the numbers expected back. Offsets needs one
// entry per field, because the test loops over this list and a shorter one would leave the last
// fields unchecked.
struct TLayoutCase {
  const char* Name;
  std::vector<TFieldDef> Fields;
  int32_t LayoutVersion;
  std::vector<int32_t> Offsets;
  int32_t DataLength;
  // In the rows of layouts 2 and 3 this is DataLength rounded up to a multiple of 4, so 33 gives
  // 36. In the layout 1 row the bitmap follows the data directly, at 3.
  int32_t NullFlagsOffset;
  // The rounded data length plus 4 bytes of bitmap for every 32 fields begun: 33 fields give 36 +
  // 8 = 44, and 65 give 68 + 12 = 80. The layout 1 row also comes to 8, although its bitmap starts
  // one byte earlier.
  int32_t RecordLength;
};

// A dictionary whose layout version a test chooses (stored dictionaries of
// the older layouts are read with their version).
class TLayoutDictionary : public TqvDataDictionary {
 public:
  void SetLayoutVersion(int32_t aVersion) { fVersion = aVersion; }
};

std::vector<TFieldDef> ManyBytes(int aCount)
{
  // The 3 units do not widen an Int8 field: 33 of these fields are expected to take 33 bytes of
  // data.
  return std::vector<TFieldDef>(static_cast<size_t>(aCount), TFieldDef{qvtInt8, 3});
}

// The offsets expected of one-byte fields packed without gaps, so that field i starts at byte i.
std::vector<int32_t> Ascending(int aCount)
{
  std::vector<int32_t> offsets;
  for (int i = 0; i < aCount; ++i)
    offsets.push_back(i);
  return offsets;
}

class FieldsLayout : public ::testing::TestWithParam<TLayoutCase> {};

TEST_P(FieldsLayout, OffsetsLengthsBitmapAndNulls)
{
  const TLayoutCase& c = GetParam();
  std::unique_ptr<TLayoutDictionary> dict(qvNewItem<TLayoutDictionary>());
  // The version is chosen before any field is added, so all that is measured below belongs to that
  // layout.
  dict->SetLayoutVersion(c.LayoutVersion);
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  // The names F0, F1 and so on are made from the index because the descriptor refuses empty and
  // repeated names.
  for (size_t i = 0; i < c.Fields.size(); ++i)
    fields->AddField(u"F" + platform::IntToStr(static_cast<int64_t>(i)), u"", c.Fields[i].Type, c.Fields[i].Units,
                     0, false);

  for (size_t i = 0; i < c.Offsets.size(); ++i)
    EXPECT_EQ(fields->GetField(static_cast<int32_t>(i))->GetOffset(), c.Offsets[i]) << "field " << i;
  EXPECT_EQ(fields->GetDataLength(), c.DataLength);
  EXPECT_EQ(fields->GetNullFlagsOffset(), c.NullFlagsOffset);
  EXPECT_EQ(fields->GetRecordLength(), c.RecordLength);
  EXPECT_NO_THROW(fields->CheckValid());

  // Each field's flag is its own bit of the little-endian bitmap words, and
  // setting a field NULL zeroes exactly its bytes.
  const int32_t n = fields->GetFieldCount();
  std::vector<uint8_t> record(static_cast<size_t>(c.RecordLength));
  for (int32_t i = 0; i < n; ++i) {
    // The data is filled with a value other than zero, so that bytes cleared by the NULL call can
    // be told from bytes it left alone.
    std::memset(record.data(), 0xAB, static_cast<size_t>(fields->GetDataLength()));
    // The flags start at zero for each field, so a bit left from the previous round cannot hide a
    // wrong one. The range runs to the end of the record, which in the layout 1 row takes in the
    // byte after the four bitmap bytes.
    std::memset(record.data() + c.NullFlagsOffset, 0, static_cast<size_t>(c.RecordLength - c.NullFlagsOffset));
    fields->SetRecordFieldNull(i, record.data(), true);
    // Rounds up to whole words: 33 fields give (33 + 31) / 32 = 2 words. All words are looked at,
    // so a flag set in the wrong word is noticed as well.
    for (int32_t word = 0; word < (n + 31) / 32; ++word) {
      const uint8_t* w = record.data() + c.NullFlagsOffset + 4 * word;
      // The word is put together byte by byte, which gives the same value on any host and needs no
      // alignment; in layout 1 the bitmap starts at the odd offset 3.
      const uint32_t value = w[0] | (w[1] << 8) | (w[2] << 16) | (uint32_t{w[3]} << 24);
      // Field 32 belongs to word 1, bit 0, so word 0 must stay zero while word 1 reads 1.
      EXPECT_EQ(value, word == i / 32 ? uint32_t{1} << (i % 32) : 0u) << "field " << i << " word " << word;
    }
    const TqvFieldDescriptor* field = fields->GetField(i);
    for (int32_t b = 0; b < fields->GetDataLength(); ++b) {
      const bool inField = b >= field->GetOffset() && b < field->GetOffset() + field->GetLength();
      // An assertion that stops the test at the first wrong byte, instead of reporting each
      // further byte of the same mistake.
      ASSERT_EQ(record[static_cast<size_t>(b)], inField ? 0 : 0xAB) << "field " << i << " byte " << b;
    }
    EXPECT_TRUE(fields->IsRecordFieldNull(i, record.data()));
    // A NULL field has no data pointer to offer, so callers have to expect nullptr here.
    EXPECT_EQ(fields->GetRecordFieldPtr(i, record.data()), nullptr);
    fields->SetRecordFieldNull(i, record.data(), false);
    EXPECT_FALSE(fields->IsRecordFieldNull(i, record.data()));
  }
}

// The rows cover what moves the numbers: string overhead (10 units of null string take 11 bytes, 5
// wide units take 12, 4 short string units take 5), fields at odd offsets, the bitmap position per
// layout version, and field counts just past one and two bitmap words.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FieldsLayout,
    ::testing::Values(
        TLayoutCase{"IntBoolText", {{qvtInt32, 0}, {qvtBoolean, 0}, {qvtNullString, 10}}, 3, {0, 4, 5}, 16, 16, 20},
        TLayoutCase{"Unaligned", {{qvtBoolean, 0}, {qvtWord16, 0}}, 3, {0, 1}, 3, 4, 8},
        TLayoutCase{"UnalignedLayout1", {{qvtBoolean, 0}, {qvtWord16, 0}}, 1, {0, 1}, 3, 3, 8},
        TLayoutCase{"WideAndShort", {{qvtWideString, 5}, {qvtShortString, 4}, {qvtInt64, 0}}, 3, {0, 12, 17}, 25,
                    28, 32},
        TLayoutCase{"ThirtyThree", ManyBytes(33), 3, Ascending(33), 33, 36, 44},
        TLayoutCase{"SixtyFive", ManyBytes(65), 2, Ascending(65), 65, 68, 80}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(FieldsDescriptor, InitRecordMakesEveryFieldNull)
{
  auto dict = test::NewDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  for (int i = 0; i < 5; ++i)
    fields->AddField(u"F" + platform::IntToStr(i), u"", qvtInt16, 0, 0, false);
  // Filled with 0x5A so that the zeros expected below must have been written by InitRecord.
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()), 0x5A);
  fields->InitRecord(record.data());
  const int32_t bitmap = fields->GetNullFlagsOffset();
  // Five Int16 fields hold 10 bytes of data. The loop runs up to the bitmap, so padding between
  // the data and the flags has to be cleared too.
  for (int32_t b = 0; b < bitmap; ++b)
    EXPECT_EQ(record[static_cast<size_t>(b)], 0) << b;
  // NULL flags are set by whole bytes: five fields need bits 0 to 4, yet the entire first byte
  // becomes 0xFF. The other three bytes of the word stay zero, so the bits past the last field are
  // not uniform.
  EXPECT_EQ(record[static_cast<size_t>(bitmap)], 0xFF);
  EXPECT_EQ(record[static_cast<size_t>(bitmap) + 1], 0);
  EXPECT_EQ(record[static_cast<size_t>(bitmap) + 2], 0);
  EXPECT_EQ(record[static_cast<size_t>(bitmap) + 3], 0);
}

// Follows two fields through the raw and the variant accessors. Id takes bytes 0 to 3 and Name
// starts at byte 4, which the direct looks into the record rely on.
TEST(FieldsDescriptor, FieldDataAndValuesInTheRecord)
{
  auto dict = test::NewDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Id", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Name", u"", qvtNullString, 8, 0, false);
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  fields->InitRecord(record.data());

  const uint8_t id[4] = {1, 2, 3, 4};
  fields->SetRecordFieldData(0, record.data(), id);
  // Starts as the opposite of the expected answer, so a call that left it alone would fail the
  // check.
  bool isNull = true;
  uint8_t back[4] = {};
  fields->GetRecordFieldData(0, record.data(), back, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(std::memcmp(back, id, 4), 0);
  // Passing nullptr as the data is the way to store NULL: the flag is set and the four bytes of Id
  // are zeroed.
  fields->SetRecordFieldData(0, record.data(), nullptr);
  EXPECT_TRUE(fields->IsRecordFieldNull(0, record.data()));
  EXPECT_EQ(std::memcmp(record.data(), "\0\0\0\0", 4), 0);

  // The field was added as "Name", so this also shows that the lookup ignores letter case.
  fields->SetRecordFieldValueByName(record.data(), u"name", platform::Variant(std::u16string(u"Quill")));
  platform::Variant value;
  fields->GetRecordFieldValue(record.data(), 1, value);
  EXPECT_EQ(value.AsString(), u"Quill");
  fields->SetRecordFieldValue(record.data(), 1, platform::Variant::Null());
  fields->GetRecordFieldValue(record.data(), 1, value);
  EXPECT_TRUE(value.IsNull());
  // Byte 4 is the first byte of Name, so storing a NULL variant clears the old text as well as
  // setting the flag.
  EXPECT_EQ(record[4], 0);
  // A nullptr record reads as all fields NULL.
  EXPECT_TRUE(fields->IsRecordFieldNull(1, nullptr));

  // Bad numbers: 9999 for the accessors, False for the raw ones.
  auto e = Catch([&] { fields->IsRecordFieldNull(2, record.data()); });
  EXPECT_EQ(e.Code, qvErrInvalidDescNum);
  EXPECT_EQ(e.Message, "Index out of bounds: 2");
  // A name that is not found turns into index -1, which then fails the ordinary bounds check; the
  // message therefore shows the number and not the name.
  EXPECT_EQ(Catch([&] { fields->SetRecordFieldValueByName(record.data(), u"Nope", platform::Variant(1)); }).Message,
            "Index out of bounds: -1");
  const uint8_t* data = nullptr;
  uint16_t length = 0;
  TqvFieldType type = qvtBoolean;
  EXPECT_FALSE(fields->GetRecordFieldBuffer(2, record.data(), data, length, type));
}

TEST(FieldsDescriptor, RawAccessOfShortStrings)
{
  auto dict = test::NewDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"S", u"", qvtShortString, 10, 0, false);
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  fields->InitRecord(record.data());
  // A short string is stored as a length byte followed by its characters, so 10 units need 11
  // bytes. The bytes after "abc" are zero.
  const uint8_t value[11] = {3, 'a', 'b', 'c'};
  fields->SetRecordFieldData(0, record.data(), value);
  // The code page starts at 1 because 0 is the expected answer, so an output left unset would be
  // noticed.
  uint16_t codePage = 1, units = 0, type = 0;
  const uint8_t* data = nullptr;
  bool isNull = true;
  ASSERT_TRUE(fields->GetRecordFieldRaw(0, codePage, data, isNull, units, type, record.data()));
  EXPECT_FALSE(isNull);
  // The units are the current length taken from the length byte, not the capacity of 10.
  EXPECT_EQ(units, 3);
  EXPECT_EQ(type, qvtShortString);
  // The pointer goes past the length byte and into the record itself, so it can be used only as
  // long as the record exists.
  EXPECT_EQ(data, record.data() + 1);
  EXPECT_EQ(codePage, 0);
  EXPECT_FALSE(fields->GetRecordFieldRaw(1, codePage, data, isNull, units, type, record.data()));
}

// Records renumbering notices.
class TProbe : public TqvDictionaryItem {
 public:
  using TqvDictionaryItem::TqvDictionaryItem;
  // A new number of -1 means that the field is being removed. The flag tells the notice sent
  // before the change from the one sent after it.
  void FieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override
  {
    Log.push_back({aBefore, aOld, aNew});
  }
  struct TNotice {
    bool Before;
    int32_t Old, New;
    // Lets a whole log be compared with an expected vector, which checks the number and order of
    // the notices as well as their content.
    bool operator==(const TNotice&) const = default;
  };
  std::vector<TNotice> Log;
};

TEST(FieldsDescriptor, RemovingFieldsRenumbersAndNotifies)
{
  auto dict = test::NewDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"A", u"", qvtInt32, 0, 0, false);
  fields->AddField(u"B", u"", qvtBoolean, 0, 0, false);
  fields->AddField(u"C", u"", qvtInt16, 0, 0, false);
  TProbe probe(nullptr);
  fields->AddFieldChangeNotify(&probe);

  // B and C move down to numbers 0 and 1, but the log holds just the pair for the removed field.
  // Listeners have to work out the shift of the later fields themselves.
  fields->RemoveField(0);
  EXPECT_EQ(probe.Log, (std::vector<TProbe::TNotice>{{true, 0, -1}, {false, 0, -1}}));
  EXPECT_EQ(fields->GetField(0)->GetName(), u"B");
  EXPECT_EQ(fields->GetField(1)->GetNumber(), 1);
  // With the four bytes of A gone, B sits at 0 and C directly after it at 1, giving 1 + 2 = 3
  // bytes of data, aligned to 4.
  EXPECT_EQ(fields->GetField(1)->GetOffset(), 1);
  EXPECT_EQ(fields->GetDataLength(), 3);
  EXPECT_EQ(fields->GetAlignedDataLength(), 4);

  probe.Log.clear();
  // C is the last field, so nothing after it is renumbered and the second notice is not sent.
  fields->RemoveField(1);
  EXPECT_EQ(probe.Log, (std::vector<TProbe::TNotice>{{true, 1, -1}}));
  fields->RemoveField(5);  // ignored
  EXPECT_EQ(fields->GetFieldCount(), 1);

  probe.Log.clear();
  fields->Clear(true);
  // Clearing sends both notices, even though the one field left has none after it.
  EXPECT_EQ(probe.Log, (std::vector<TProbe::TNotice>{{true, 0, -1}, {false, 0, -1}}));
  // The probe is declared after the dictionary and so is destroyed before it. Taking it off the
  // list keeps the descriptor from holding a pointer to a dead object.
  fields->RemoveFieldChangeNotify(&probe);
}

TEST(FieldsDescriptor, StructureErrors)
{
  auto dict = test::NewDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  auto e = Catch([&] { fields->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrInvalidRecStruct);
  EXPECT_EQ(e.Message, "FieldsDescriptor requires a minimum of one field");

  fields->AddField(u"Name", u"", qvtInt32, 0, 0, false);
  // Names are compared without regard to case, and the message quotes the name being added, not
  // the one already there.
  e = Catch([&] { fields->AddField(u"NAME", u"", qvtInt32, 0, 0, false); });
  EXPECT_EQ(e.Code, qvErrNameNotUnique);
  EXPECT_EQ(e.Message, "Duplicated field name: NAME");
  EXPECT_EQ(e.ClassName, "EqvFieldsDescriptorException");
  e = Catch([&] { fields->AddField(u"", u"", qvtInt32, 0, 0, false); });
  EXPECT_EQ(e.Code, qvErrInvalidFieldName);
  EXPECT_EQ(e.Message, "Invalid field name. Empty string is not allowed.");
  // Both refused additions must leave the list as it was.
  EXPECT_EQ(fields->GetFieldCount(), 1);

  fields->AddField(u"Next", u"", qvtInt32, 0, 0, false);
  // Next follows a four-byte field, so 4 is the right offset and 5 leaves a gap that CheckValid
  // has to report.
  fields->GetField(1)->SetOffset(5);
  e = Catch([&] { fields->CheckValid(); });
  EXPECT_EQ(e.Message, "fdOffset is wrong for field 1 (Next). Expected 4 found 5.");
  fields->RecalcOffsets();
  EXPECT_NO_THROW(fields->CheckValid());

  // Adding a second auto-increment field is accepted; the limit of one is enforced by CheckValid.
  fields->AddField(u"Counter", u"", qvtAutoInc, 0, 0, false);
  fields->AddField(u"Counter2", u"", qvtAutoInc, 0, 0, false);
  e = Catch([&] { fields->CheckValid(); });
  EXPECT_EQ(e.Code, qvErrDuplicateAutoInc);

  // A field whose length changes without the offsets being laid out again
  // leaves stored lengths the fields do not give: refused before any record
  // is laid out from them.
  fields->RemoveField(3);
  fields->GetField(2)->SetType(qvtInt64);
  fields->GetField(2)->ApplyTypeAttributes();
  EXPECT_EQ(Catch([&] { fields->GetRecordLength(); }).Code, qvErrInvalidRecStruct);
  EXPECT_EQ(Catch([&] { fields->CheckValid(); }).Code, qvErrInvalidRecStruct);
  fields->RecalcOffsets();
  // Name and Next take 4 bytes each, Counter now takes 8, and three fields need one bitmap word of
  // 4.
  EXPECT_EQ(fields->GetRecordLength(), 4 + 4 + 8 + 4);

  // Records beyond the 32-bit range are refused.
  fields->AddField(u"Big", u"", qvtByteArray, 0x7FFFFF00, 0, false);
  // The data already holds 16 + 0x7FFFFF00 bytes. Another 0x1000 would make 0x80000F10, past the
  // signed 32-bit limit of 0x7FFFFFFF, so the error comes from AddField itself.
  e = Catch([&] { fields->AddField(u"Bigger", u"", qvtByteArray, 0x1000, 0, false); });
  EXPECT_EQ(e.Code, qvErrRecordTooBig);
}

TEST(FieldsDescriptor, CompatibleRecords)
{
  auto a = test::NewDictionary();
  auto b = test::NewDictionary();
  // Two descriptors without fields do not count as compatible.
  EXPECT_FALSE(a->GetFieldsDescriptor()->IsRecordCompatible(b->GetFieldsDescriptor(), nullptr));
  a->GetFieldsDescriptor()->AddField(u"X", u"", qvtWord32, 0, 0, false);
  a->GetFieldsDescriptor()->AddField(u"M", u"", qvtBlobMemo, 0, 0, false);
  b->GetFieldsDescriptor()->AddField(u"Y", u"", qvtAutoInc, 0, 0, false);
  b->GetFieldsDescriptor()->AddField(u"G", u"", qvtBlob, 0, 0, false);
  std::vector<int32_t> blobs;
  // Names play no part, and Word32 matches AutoInc as BlobMemo matches Blob. The list receives the
  // numbers of the blob fields, here 1.
  EXPECT_TRUE(a->GetFieldsDescriptor()->IsRecordCompatible(b->GetFieldsDescriptor(), &blobs));
  EXPECT_EQ(blobs, std::vector<int32_t>{1});
  auto c = test::NewDictionary();
  c->GetFieldsDescriptor()->AddField(u"X", u"", qvtInt32, 0, 0, false);
  c->GetFieldsDescriptor()->AddField(u"M", u"", qvtBlobMemo, 0, 0, false);
  // Names and blob types agree here, so the refusal comes from Word32 against Int32, although both
  // take four bytes.
  EXPECT_FALSE(a->GetFieldsDescriptor()->IsRecordCompatible(c->GetFieldsDescriptor(), nullptr));
}

// The body of a fields descriptor with one Int32 field.
std::string OneFieldBody()
{
  auto dict = test::NewDictionary();
  dict->GetFieldsDescriptor()->AddField(u"Id", u"", qvtInt32, 0, 0, false);
  return WriteBody(*dict->GetFieldsDescriptor());
}

TEST(FieldsDescriptor, DamagedStreamsAreRefused)
{
  // The body ends with Int(data length) Int(aligned) Bool(validations):
  // 02 04 02 04 08.
  const std::string good = OneFieldBody();
  // Pins the tail before it is edited. If the stream format changes, the test stops here instead
  // of damaging the wrong bytes below.
  ASSERT_EQ(good.substr(good.size() - 5), std::string("\x02\x04\x02\x04\x08", 5));
  {
    auto dict = test::NewDictionary();
    EXPECT_NO_THROW(ReadBody(*dict->GetFieldsDescriptor(), good));
    EXPECT_EQ(dict->GetFieldsDescriptor()->GetRecordLength(), 8);
  }
  struct TDamage {
    const char* What;
    // Counted back from the end of the body: 4 reaches the value byte of the data length and 2
    // that of the aligned length.
    size_t FromEnd;
    char Byte;
  };
  for (TDamage d : {TDamage{"data length", 4, '\x03'}, TDamage{"aligned length", 2, '\x08'}}) {
    std::string bad = good;
    bad[bad.size() - d.FromEnd] = d.Byte;
    auto dict = test::NewDictionary();
    EXPECT_EQ(Catch([&] { ReadBody(*dict->GetFieldsDescriptor(), bad); }).Code, qvErrIncompatibleStream) << d.What;
  }
  {
    std::string bad = good;
    size_t at = bad.find("qvtInt32");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same eight letters, so nothing else in the stream shifts and the
    // unknown type name is the sole damage.
    bad.replace(at, 8, "qvtInt99");
    auto dict = test::NewDictionary();
    EXPECT_EQ(Catch([&] { ReadBody(*dict->GetFieldsDescriptor(), bad); }).Code, qvErrIncompatibleStream);
  }
  {
    // A count the stream cannot hold, and a negative one.
    auto dict = test::NewDictionary();
    std::string empty = WriteBody(*dict->GetFieldsDescriptor());
    size_t at = empty.find(std::string("\x02\x02\x02\x00", 4));
    ASSERT_NE(at, std::string::npos);
    for (char count : {'\x7F', '\xFF'}) {
      std::string bad = empty;
      // The byte after the second Int marker is the field count. 0x7F reads as 127 fields and 0xFF
      // as -1.
      bad[at + 3] = count;
      EXPECT_EQ(Catch([&] { ReadBody(*dict->GetFieldsDescriptor(), bad); }).Code, qvErrIncompatibleStream);
    }
  }
}

// The fields take 1 + 2 = 3 bytes. An aligned length of 3, as when the bitmap follows the data
// directly, and one of 4 are both accepted, while a wrong data length or an alignment beyond 4 is
// refused.
TEST(FieldsDescriptor, LengthsOfOlderLayoutsAreChecked)
{
  auto dict = test::NewDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"A", u"", qvtBoolean, 0, 0, false);
  fields->AddField(u"B", u"", qvtWord16, 0, 0, false);
  EXPECT_NO_THROW(fields->SetStoredLengths(3, 3));
  EXPECT_NO_THROW(fields->SetStoredLengths(3, 4));
  EXPECT_EQ(Catch([&] { fields->SetStoredLengths(2, 4); }).Code, qvErrIncompatibleStream);
  EXPECT_EQ(Catch([&] { fields->SetStoredLengths(3, 8); }).Code, qvErrIncompatibleStream);
}

TEST(FieldsDescriptor, ReadOnlyDictionaryRefusesChangesAndCachesTheLength)
{
  auto dict = test::NewDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"A", u"", qvtInt32, 0, 0, false);
  dict->MakeReadOnly();
  // Four bytes of data plus one bitmap word, asked for once the dictionary is read only.
  EXPECT_EQ(fields->GetRecordLength(), 8);
  auto e = Catch([&] { fields->AddField(u"B", u"", qvtInt32, 0, 0, false); });
  EXPECT_EQ(e.Code, qvErrDictReadOnly);
  EXPECT_EQ(e.Message, "The data dictionary is read only");
  EXPECT_EQ(Catch([&] { fields->RemoveField(0); }).Code, qvErrDictReadOnly);
  // The refusal reaches the fields too: renaming one through its own pointer fails like a change
  // to the list.
  EXPECT_EQ(Catch([&] { fields->GetField(0)->SetName(u"C"); }).Code, qvErrDictReadOnly);
  EXPECT_EQ(fields->GetFieldCount(), 1);
}

}  // namespace
}  // namespace qvsdFieldsDescriptor_test
}  // namespace quill
