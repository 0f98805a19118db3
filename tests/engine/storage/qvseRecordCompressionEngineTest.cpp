/*
 * Checks how a record is packed into a shorter byte form and unpacked again. The fixture builds a
 * nine-field dictionary, takes the engine its compression descriptor selects, and gives the tests
 * byte-vector wrappers around packing and unpacking. The tests compare packed bytes with
 * hand-written ones, send them back through unpacking, feed in overlong strings and damaged input,
 * and finally check which engine a missing, known or unknown name yields.
 */
#include "engine/storage/qvseRecordCompressionEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {
namespace qvseRecordCompressionEngine_test {
namespace {

using TBytes = std::vector<uint8_t>;

// Nine fields: three strings of 20 characters, an Int32 and five Int16.
class CompressionTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fDict.reset(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = fDict->GetFieldsDescriptor();
    fields->AddField(u"Kurz", u"", qvtShortString, 20, 0, false);
    fields->AddField(u"Text", u"", qvtNullString, 20, 0, false);
    fields->AddField(u"Breit", u"", qvtWideString, 20, 0, false);
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    // Nine fields need nine null bits, so these five push the null map into a second byte.
    for (int i = 0; i < 5; ++i)
      fields->AddField(u"Zahl" + platform::IntToStr(i), u"", qvtInt16, 0, 0, false);
    auto* record =
        static_cast<TqvHeapRecordDescriptor*>(fDict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
    fEngine = TqvBaseRecordCompressionEngine::CreateForDescriptor(record->AddRecordCompressionDescriptor(), 30400);
    // Read only after the last AddField, since every buffer in the tests is sized from it.
    fLength = fields->GetRecordLength();
  }

  TqvFieldsDescriptor* Fields() { return fDict->GetFieldsDescriptor(); }

  TBytes EmptyRecord()
  {
    TBytes record(static_cast<size_t>(fLength));
    Fields()->InitRecord(record.data());
    return record;
  }

  // The record with "abc" in the three strings and 0x01020304 in "Nr".
  TBytes AbcRecord()
  {
    TBytes record = EmptyRecord();
    // The arrays have the full field size: a length byte plus 20 characters, 20 characters plus a
    // terminator, and 21 two-byte units for the wide string.
    const uint8_t shortString[21] = {3, 'a', 'b', 'c'};
    const uint8_t nullString[21] = {'a', 'b', 'c', 0};
    const uint8_t wideString[42] = {'a', 0, 'b', 0, 'c', 0, 0, 0};
    const uint8_t nr[4] = {4, 3, 2, 1};
    // Fields are addressed by the order of the AddField calls in SetUp. Setting a field also
    // clears its null bit, which the 0xF0 in the first test's expected bytes relies on.
    Fields()->SetRecordFieldData(0, record.data(), shortString);
    Fields()->SetRecordFieldData(1, record.data(), nullString);
    Fields()->SetRecordFieldData(2, record.data(), wideString);
    Fields()->SetRecordFieldData(3, record.data(), nr);
    return record;
  }

  TBytes Compress(const TBytes& aRecord)
  {
    // The buffer is only as long as a plain record, so the packed form must never exceed fLength.
    // The resize then keeps just the bytes Compress reports.
    TBytes output(size_t(fLength), 0xCD);
    output.resize(fEngine->Compress(aRecord.data(), output.data()));
    return output;
  }

  TBytes Expand(const TBytes& aCompressed)
  {
    // The 0xCD fill makes any byte that Expand leaves unwritten show up when the result is
    // compared with the source record.
    TBytes record(size_t(fLength), 0xCD);
    fEngine->Expand(aCompressed.data(), uint32_t(aCompressed.size()), record.data());
    return record;
  }

  // Declared before fEngine, so it is destroyed after the engine made from its descriptor.
  TqvItemPtr<TqvServerDataDict> fDict;
  TqvRecordCompressionEnginePtr fEngine;
  int32_t fLength = 0;
};

TEST_F(CompressionTest, NullFieldsTakeNoBytesAndStringsTheirUsedLength)
{
  ASSERT_NE(platform::As<TqvSmartRecordCompressionEngine>(fEngine.get()), nullptr);
  // All fields null: the 2-byte null map alone (the record's null-flag
  // bytes as they are, unused bits included).
  const TBytes empty = EmptyRecord();
  EXPECT_EQ(Compress(empty), (TBytes{0xFF, 0xFF}));
  EXPECT_EQ(Expand(Compress(empty)), empty);

  const TBytes record = AbcRecord();
  // Bit i of the map stands for field i. Fields 0..3 are set, so the low four bits of the first
  // byte are clear, giving 0xF0; in the second byte bit 0 is field 8 and the other seven are
  // unused but set. The total is 2 + 4 + 4 + 8 + 4 = 22 bytes.
  const TBytes expected = {0xF0, 0xFF,                                  // fields 4..8 null
                           3, 'a', 'b', 'c',                            // ShortString: 4 bytes
                           'a', 'b', 'c', 0,                            // NullString: 4 bytes
                           'a', 0, 'b', 0, 'c', 0, 0, 0,                // WideString: 8 bytes
                           4, 3, 2, 1};                                 // Int32 whole
  EXPECT_EQ(Compress(record), expected);
  EXPECT_EQ(Expand(expected), record);
}

TEST_F(CompressionTest, StringsWithoutTerminatorStayInsideTheirFields)
{
  // Every byte of the three strings set, none a terminator; the length
  // byte beyond the field.
  TBytes record = AbcRecord();
  std::vector<uint8_t> shortString(21, 'S');
  shortString[0] = 200;
  const std::vector<uint8_t> nullString(21, 'N');
  const std::vector<uint8_t> wideString(42, 'W');
  Fields()->SetRecordFieldData(0, record.data(), shortString.data());
  Fields()->SetRecordFieldData(1, record.data(), nullString.data());
  Fields()->SetRecordFieldData(2, record.data(), wideString.data());
  const TBytes compressed = Compress(record);
  // Without a terminator each string takes its whole field, and the five null Int16 fields add
  // nothing: 90 bytes.
  EXPECT_EQ(compressed.size(), 2u + 21 + 21 + 42 + 4);
  EXPECT_LE(compressed.size(), size_t(fLength));
  EXPECT_EQ(compressed[2], 20);  // the length byte cut to the field
  TBytes expected = record;
  // The length byte is the first byte of the record, and it is the only one the round trip
  // changes.
  expected[0] = 20;
  EXPECT_EQ(Expand(compressed), expected);
}

TEST_F(CompressionTest, ExpandingDamagedBytesRaisesCorruption)
{
  const TBytes compressed = Compress(AbcRecord());
  // Every shorter form lacks bytes of a field.
  for (size_t length = 0; length < compressed.size(); ++length) {
    const TBytes cut(compressed.begin(), compressed.begin() + std::ptrdiff_t(length));
    EXPECT_EQ(ErrorOf<EqvSmartRecordCompressionEngineException>([&] { Expand(cut); }), qvErrFileCorrupt) << length;
  }
  TBytes tooLong = compressed;
  // Index 2 is the first byte after the null map. Packing cuts such a length to 20, but unpacking
  // refuses it.
  tooLong[2] = 21;  // a ShortString length byte beyond the field
  EXPECT_EQ(ErrorOf([&] { Expand(tooLong); }), qvErrFileCorrupt);
}

TEST_F(CompressionTest, TheNullEngineAndUnknownNames)
{
  TqvRecordCompressionEnginePtr null = TqvBaseRecordCompressionEngine::CreateForDescriptor(nullptr, 30400);
  ASSERT_NE(platform::As<TqvNullRecordCompressionEngine>(null.get()), nullptr);
  TBytes output(size_t(fLength), 0xCD);
  const TBytes record = AbcRecord();
  EXPECT_EQ(null->Compress(record.data(), output.data()), 0u);
  // A result of 0 also means that nothing was written: the fill is intact.
  EXPECT_EQ(output, TBytes(size_t(fLength), 0xCD));
  EXPECT_EQ(ErrorOf<EqvNullRecordCompressionEngineException>(
                [&] { null->Expand(record.data(), uint32_t(record.size()), output.data()); }),
            qvErrNotSupported);

  auto* descriptor = static_cast<TqvHeapRecordDescriptor*>(fDict->GetRecordDescriptor())->GetRecordCompressionDescriptor();
  descriptor->SetCompressionEngine(u"null");
  // The temporary engine lives until the comparison is done, so the raw pointer is still valid
  // there.
  EXPECT_NE(platform::As<TqvNullRecordCompressionEngine>(
                TqvBaseRecordCompressionEngine::CreateForDescriptor(descriptor, 30400).get()),
            nullptr);
  // Setting an unknown name raises nothing by itself; the error comes when the descriptor is
  // checked or an engine is created from it.
  descriptor->SetCompressionEngine(u"Nope");
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { TqvBaseRecordCompressionEngine::CheckDescriptor(descriptor); }, &message),
            qvErrUnknownSubEngine);
  EXPECT_NE(message.find(u"Unknown RecordCompression engine: \"Nope\""), std::u16string::npos);
  EXPECT_EQ(ErrorOf([&] { TqvBaseRecordCompressionEngine::CreateForDescriptor(descriptor, 30400); }),
            qvErrUnknownSubEngine);
}

}  // namespace
}  // namespace qvseRecordCompressionEngine_test
}  // namespace quill::test
