// The BLOB mappers on real tables: the conversions of the mappers' BLOB
// tests (tests/engine/mappers/qvsrFieldMapperBlobTest.cpp) with two table
// cursors as the mapping's source and target, each on a table of the folder
// holding the one field of the conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "tests/engine/server/TableChangeTestSupport.h"

namespace quill::test {
namespace qvsrServerTableCursorMapper_test {
namespace {

// The conversions run on single stored values: a source and a target table are made, FindMapper
// supplies a converter for their two fields, and the converter turns one field buffer into the
// other. BLOB content goes into the source cursor before the conversion and is read from the
// target cursor after it, so the field buffers carry only BLOB numbers. Expected results are plain
// byte strings for BLOB and string targets alike.
constexpr uint32_t kMiB = 1u << 20;

// Units is the length given to AddField and stays 0 for BLOBs. With CodePage 0 the field gets no
// locale descriptor.
struct TField {
  TqvFieldType Type;
  int32_t Units = 0;
  uint16_t CodePage = 0;
};

// CursorFor and Convert both branch on this list, so a further BLOB type used in a case has to be
// added here too.
bool IsBlob(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

std::string Encode(uint32_t aCodePage, std::u16string_view aText)
{
  std::string bytes;
  platform::WideToMultiByte(aCodePage, aText, bytes);
  return bytes;
}

std::string Utf16Bytes(std::u16string_view aText)
{
  return std::string(reinterpret_cast<const char*>(aText.data()), 2 * aText.size());
}

class TableCursorMapperTest : public TableChangeTest {
 protected:
  // A cursor on a new table of one field "F" of aField's kind.
  TqvServerTableCursor* CursorFor(const TField& aField)
  {
    TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
    TqvFieldDescriptor* field =
        dictionary->GetFieldsDescriptor()->AddField(u"F", u"", aField.Type, aField.Units, 0, false);
    if (aField.CodePage != 0) {
      TqvLocaleDescriptor* locale = field->AddLocaleDescriptor();
      // One locale serves each case; only the override tells 1250, 1251 and 1252 apart.
      locale->SetLocale(1033);
      locale->SetStorageCodePageOverride(aField.CodePage);
    }
    if (IsBlob(aField.Type))
      dictionary->AddBlobDescriptor();
    // The counter gives T1, T2 and so on, so the two tables of a conversion never share a name in
    // the folder.
    return Open(NewTable(u"T" + platform::IntToStr(++fTables), dictionary.get()));
  }

  // Converts aValue (BLOB bytes for a BLOB source, else the stored bytes of
  // the field) from a table of aSource into a table of aTarget; the target
  // value into aResult: the BLOB's bytes, or the stored bytes of the field.
  TqvErrorCode Convert(const TField& aSource, const TField& aTarget, const std::string& aValue, std::string& aResult,
                       TqvDataLossAction aAction = dlaFail)
  {
    TqvServerTableCursor* source = CursorFor(aSource);
    TqvServerTableCursor* target = CursorFor(aTarget);
    TqvFieldDescriptor* sourceField = source->GetTableDescriptor()->GetFieldsDescriptor()->GetField(0);
    TqvFieldDescriptor* targetField = target->GetTableDescriptor()->GetFieldsDescriptor()->GetField(0);
    TqvFieldMapperDescriptor descriptor(u"F", u"F", aAction);
    TqvFieldMapperConverter converter;
    TqvFieldMapperPtr mapper =
        TqvBaseFieldMapper::FindMapper(sourceField, source, targetField, target, &descriptor, converter);
    // An ASSERT macro returns without a value and can't be used in a function with a result, hence
    // the EXPECT and the early return. The -1 fails a caller that expects 0.
    EXPECT_FALSE(converter.IsEmpty());
    if (converter.IsEmpty())
      return -1;
    IqvMapperCursor& sourceSeam = *source;
    IqvMapperCursor& targetSeam = *target;
    std::string stored = aValue;
    // A BLOB field stores a number, not content: the value goes into a new BLOB, and the 8 bytes
    // of its number take its place in stored.
    if (IsBlob(aSource.Type)) {
      uint64_t number = 0;
      EXPECT_EQ(sourceSeam.DoBlobCreate(0, number), 0);
      EXPECT_EQ(sourceSeam.DoBlobWrite(0, number, 0, aValue.data(), int64_t(aValue.size())), 0);
      stored.assign(reinterpret_cast<const char*>(&number), 8);
    }
    // The converter gets bare pointers without lengths, so a short value is padded with zeros to
    // the field's length; the max keeps a longer one from being cut.
    stored.resize(std::max<size_t>(stored.size(), size_t(sourceField->GetLength())), '\0');
    std::string result(size_t(targetField->GetLength()), '\0');
    const TqvErrorCode code = converter(reinterpret_cast<const uint8_t*>(stored.data()),
                                        reinterpret_cast<uint8_t*>(result.data()));
    aResult = result;
    // The target field now holds the number of the new BLOB. memcpy fetches it because a char
    // buffer promises no alignment for 64 bits.
    if (code == 0 && IsBlob(aTarget.Type)) {
      uint64_t number = 0;
      std::memcpy(&number, result.data(), 8);
      int64_t length = 0;
      EXPECT_EQ(targetSeam.DoBlobGetLength(0, number, length), 0);
      platform::TMemoryStream stream;
      EXPECT_EQ(targetSeam.DoBlobRead(0, number, 0, length, &stream), 0);
      aResult.assign(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
    }
    return code;
  }

  int fTables = 0;
};

// Bytes must arrive unchanged where one side is not text or where both memos have the same code
// page.
TEST_F(TableCursorMapperTest, BlobsAreCopiedByTheTargetCursor)
{
  // One byte over 1 MiB, so a copy in power-of-two pieces up to that size ends with a piece of one
  // byte.
  std::string large(kMiB + 1, 'x');
  // The pattern repeats after 251 bytes, a prime, so a piece copied to or from a wrong
  // power-of-two offset shows.
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = char(i * 7 % 251);
  // The 15 bytes are 14 characters and the literal's own terminator, so a zero stands in the
  // middle and at the end. A copy stopping at the first zero would give 9 bytes.
  const std::string bytes("Notiz \xE9t\xE9\0zwei", 15);
  const std::pair<TField, TField> pairs[] = {
      {{qvtBlob}, {qvtBlob}},
      {{qvtBlobGraphic}, {qvtBlob}},
      {{qvtBlob}, {qvtBlobMemo}},
      {{qvtBlobMemo, 0, 1252}, {qvtBlobMemo, 0, 1252}},
  };
  for (const auto& [source, target] : pairs) {
    // The cast gives both list elements one type, as large is not const.
    for (const std::string* value : {&bytes, static_cast<const std::string*>(&large)}) {
      SCOPED_TRACE(testing::Message() << int(source.Type) << " into " << int(target.Type) << ", "
                                      << value->size() << " bytes");
      std::string result;
      ASSERT_EQ(Convert(source, target, *value, result), 0);
      EXPECT_TRUE(result == *value);
    }
  }
}

TEST_F(TableCursorMapperTest, MemosAndStringsConvertThroughTheCursors)
{
  struct TCase {
    TField Source;
    std::string Value;
    TField Target;
    std::string Result;
  };
  const TCase cases[] = {
      {{qvtBlobMemo, 0, 1252}, Encode(1252, u"\u00E9 \u00F1 \u20AC"), {qvtBlobMemo, 0, 1250},
       Encode(1250, u"\u00E9 ? \u20AC")},
      {{qvtBlobMemo, 0, 1251}, Encode(1251, u"\u0416\u0438"), {qvtBlobWideMemo}, Utf16Bytes(u"\u0416\u0438")},
      {{qvtBlobWideMemo}, Utf16Bytes(u"\u0416\u0438") + "x", {qvtBlobMemo, 0, 1251}, Encode(1251, u"\u0416\u0438")},
      {{qvtWideString, 10}, Utf16Bytes(u"ab\u0416"), {qvtBlob}, Utf16Bytes(u"ab\u0416")},
      {{qvtNullString, 10, 1252}, Encode(1252, u"\u00E9\u00F1"), {qvtBlobMemo, 0, 1250}, Encode(1250, u"\u00E9?")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Source.Type) << " into " << int(c.Target.Type));
    std::string result;
    ASSERT_EQ(Convert(c.Source, c.Target, c.Value, result), 0);
    EXPECT_EQ(result, c.Result);
  }
  // A memo into a string field: the stored text, cut at its end.
  std::string result;
  ASSERT_EQ(Convert({qvtBlobMemo, 0, 1251}, {qvtNullString, 10, 1251}, Encode(1251, u"\u0416\u0438"), result), 0);
  EXPECT_EQ(result.substr(0, result.find('\0')), Encode(1251, u"\u0416\u0438"));
  // Too long for the field: refused under check, cut under best fit.
  const std::string memo(300, 'm');
  EXPECT_EQ(Convert({qvtBlobMemo}, {qvtShortString, 20}, memo, result), qvErrInvalidFieldXForm);
  ASSERT_EQ(Convert({qvtBlobMemo}, {qvtShortString, 20}, memo, result, dlaBestFit), 0);
  // The field begins with a length byte, 20 here, and the text follows it. The cast to uint8_t
  // keeps a length above 127 from turning negative.
  EXPECT_EQ(result.substr(1, size_t(uint8_t(result[0]))), memo.substr(0, 20));
}

}  // namespace
}  // namespace qvsrServerTableCursorMapper_test
}  // namespace quill::test
