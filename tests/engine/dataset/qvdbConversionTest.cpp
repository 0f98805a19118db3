/*
 * Checks the mappers that carry field values between the engine's record layout and the platform's
 * dataset buffers, and that turn the field definitions of one side into those of the other. Most
 * tests build a TOneField, which adds one engine field to a test table; Bind asks the mapper class
 * for the two converters, and ToVcl and FromVcl then run them on separate buffers. Expected values
 * are literals or come from the descriptor's own variant conversion, so a converter is not
 * measured against itself. Descriptor settings are finished before Bind, and Bind precedes any
 * conversion. The string tests also switch the system code page.
 */
#include "engine/dataset/qvdbConversion.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdb.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "platform/CodePages.h"
#include "platform/DbDefs.h"
#include "platform/DbFields.h"
#include "platform/FmtBcd.h"
#include "platform/Variants.h"
#include "tests/support/MemDataSet.h"

namespace quill {
namespace qvdbConversion_test {
namespace {

using namespace platform;
using test::TMemTable;

// A per-field mapper freed with the test.
struct TMapperRef {
  // Stays null when GetConverters makes no mapper, as for a hidden field.
  TqvBaseVclFieldMapper* Object = nullptr;
  ~TMapperRef() { FreeObject(Object); }
};

// One engine field with its converters and buffers on both sides.
class TOneField {
 public:
  // What units and decimals mean goes with the type: precision and places for a BCD, characters
  // and padded width for a string. So (qvtNullString, 5, 5) is a blank-padded field and
  // (qvtNullString, 5) a plain one.
  TOneField(TqvFieldType aType, int32_t aUnits = 0, int32_t aDecimals = 0)
  {
    fField = fTable.AddField(u"F", aType, aUnits, aDecimals);
  }
  TqvFieldDescriptor* Field() const { return fField; }
  TqvFieldsDescriptor* Fields() const { return fTable.Fields(); }

  // Has to run before ToVcl or FromVcl, which call the converters filled in here. Both converters
  // stay empty for a hidden field and for a type without a mapper, so tests of those look at them
  // instead of calling them.
  void Bind()
  {
    fMapper.Object = TqvBaseVclFieldMapper::GetConverters(fField, fToVcl, fFromVcl);
    // Four times the engine length leaves room for text that grows in another code page: a
    // null-terminated field of 5 units has 6 engine bytes and gets 6 * 4 + 64 = 88. The 0xCC fill
    // makes a missing terminator or an unwritten byte show up, which zeros would hide.
    fVcl.assign(static_cast<size_t>(fField->GetLength()) * 4 + 64, 0xCC);
  }

  // The engine bytes of a value, to the platform buffer.
  const uint8_t* ToVcl(const std::vector<uint8_t>& aEngine)
  {
    // The result points into fVcl, so it holds only until the next ToVcl or Bind on the same
    // object. Compare it or copy it before converting again.
    fToVcl(aEngine.data(), fVcl.data());
    return fVcl.data();
  }
  // A platform buffer back to engine bytes (zeros before).
  std::vector<uint8_t> FromVcl(const void* aVcl)
  {
    // Zeros first, because a short string need not fill the field: the bytes behind it then
    // compare equal to an engine record that was zeroed too.
    std::vector<uint8_t> engine(static_cast<size_t>(fField->GetLength()), 0);
    fFromVcl(aVcl, engine.data());
    return engine;
  }
  std::vector<uint8_t> EngineBytes(const Variant& aValue)
  {
    std::vector<uint8_t> bytes(static_cast<size_t>(fField->GetLength()), 0);
    // Goes through the descriptor and not through the converters, which makes these bytes an
    // independent reference for both directions.
    fField->VariantToBuffer(bytes.data(), aValue);
    return bytes;
  }
  Variant EngineValue(const std::vector<uint8_t>& aBytes)
  {
    Variant value;
    fField->BufferToVariant(aBytes.data(), value);
    return value;
  }

  TqvFieldConverter fToVcl, fFromVcl;
  TMapperRef fMapper;

 private:
  TMemTable fTable;
  TqvFieldDescriptor* fField = nullptr;
  std::vector<uint8_t> fVcl;
};

template <class T>
T Load(const uint8_t* aBytes)
{
  // Copied instead of read through a cast pointer, since a byte buffer promises neither the
  // alignment nor the type of T.
  T value;
  std::memcpy(&value, aBytes, sizeof(T));
  return value;
}

// The value of a platform buffer of aType, as text.
std::u16string VclText(TFieldType aType, const uint8_t* aBuffer)
{
  // Each case reads exactly the width the platform type has in its buffer, so a converter that
  // writes another width gives a wrong number here.
  switch (aType) {
    case ftBoolean:
      return IntToStr(Load<int16_t>(aBuffer));
    case ftString:
    case ftGuid: {
      std::u16string text;
      // Decodes in the current system code page, so an expected text with umlauts holds only while
      // that page matches the bytes in the buffer.
      MultiByteToWide(CP_ACP, reinterpret_cast<const char*>(aBuffer), text);
      return text;
    }
    case ftWideString:
      return std::u16string(reinterpret_cast<const char16_t*>(aBuffer));
    case ftWord:
      return IntToStr(Load<uint16_t>(aBuffer));
    case ftLongWord:
      return IntToStr(Load<uint32_t>(aBuffer));
    case ftSmallint:
      return IntToStr(Load<int16_t>(aBuffer));
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      // Dates and times arrive as 32-bit counts, days and milliseconds, not as floating-point
      // values.
      return IntToStr(Load<int32_t>(aBuffer));
    case ftLargeint:
      return IntToStr(Load<int64_t>(aBuffer));
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
      return FloatToStr(Load<double>(aBuffer));
    case ftBCD: {
      std::u16string text;
      TryBcdToStr(BytesToBcd(aBuffer, SizeOfTBcd), text, DefaultFormatSettings());
      return text;
    }
    case ftBytes:
      // Needs at least three bytes. The fourth byte of the four-byte case is covered by the round
      // trip, which compares the whole array.
      return IntToStr(aBuffer[0]) + u"," + IntToStr(aBuffer[1]) + u"," + IntToStr(aBuffer[2]);
    case ftBlob:
    case ftMemo:
    case ftWideMemo:
    case ftGraphic:
      return IntToStr(Load<int64_t>(aBuffer));
    default:
      // Matches no expected text, so a platform type not handled above fails its comparison.
      return u"?";
  }
}

TEST(FieldMapping, EveryEngineTypeRoundTrips)
{
  // Units and Decimals go to the engine field; VclType, VclSize and VclText are what the platform
  // side must show. VclSize is 0 for types of fixed width, the character count for strings and 38
  // for a GUID in its braced text form.
  struct TCase {
    TqvFieldType Type;
    int32_t Units, Decimals;
    Variant Value;
    TFieldType VclType;
    int32_t VclSize;
    std::u16string VclText;
  };
  // The date rows count days with 0001-01-01 as day 1: 45306 + 693594 = 738900. Half a day is
  // 43200000 ms. The combined row is 738900 * 86400000 + 0.4375 * 86400000 = 63840997800000.
  // Currency is scaled by 10000, so 12345678 reads as 1234.5678 and -125000 as -12.5.
  const TCase kCases[] = {
      {qvtBoolean, 0, 0, Variant(true), ftBoolean, 0, u"-1"},
      {qvtChar, 1, 0, Variant(u"x"), ftString, 1, u"x"},
      {qvtWideChar, 1, 0, Variant(u"\u00E4"), ftWideString, 1, u"\u00E4"},
      {qvtByte, 0, 0, Variant::FromByte(200), ftWord, 0, u"200"},
      {qvtWord16, 0, 0, Variant::FromWord(65000), ftWord, 0, u"65000"},
      {qvtWord32, 0, 0, Variant::FromLongWord(4000000000u), ftLongWord, 0, u"4000000000"},
      {qvtInt8, 0, 0, Variant::FromShortInt(-3), ftSmallint, 0, u"-3"},
      {qvtInt16, 0, 0, Variant::FromSmallInt(-300), ftSmallint, 0, u"-300"},
      {qvtInt32, 0, 0, Variant(-70000), ftInteger, 0, u"-70000"},
      {qvtInt64, 0, 0, Variant(int64_t{-5000000000000}), ftLargeint, 0, u"-5000000000000"},
      {qvtAutoInc, 0, 0, Variant(17), ftAutoInc, 0, u"17"},
      {qvtSingle, 0, 0, Variant::FromSingle(0.5f), ftFloat, 0, u"0.5"},
      {qvtDouble, 0, 0, Variant(12.25), ftFloat, 0, u"12.25"},
      {qvtExtended, 0, 0, Variant(2.5), ftFloat, 0, u"2.5"},
      {qvtCurrency, 0, 4, Variant(Currency::FromScaled(12345678)), ftCurrency, 0, u"1234.5678"},
      {qvtBCD, 20, 4, Variant(Currency::FromScaled(-125000)), ftBCD, 0, u"-12.5"},
      {qvtBCD, 6, 2, Variant(Currency::FromScaled(99990000)), ftBCD, 0, u"9999"},
      {qvtGuid, 0, 0, Variant(u"{01234567-89AB-CDEF-0123-456789ABCDEF}"), ftGuid, 38,
       u"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {qvtDate, 0, 0, Variant::FromDate(45306.0), ftDate, 0, u"738900"},
      {qvtTime, 0, 0, Variant::FromDate(0.5), ftTime, 0, u"43200000"},
      {qvtDateTime, 0, 0, Variant::FromDate(45306.4375), ftDateTime, 0, u"63840997800000"},
      {qvtByteArray, 4, 0, Variant::FromBytes({7, 8, 9, 10}, 0), ftBytes, 4, u"7,8,9"},
      {qvtShortString, 10, 0, Variant(u"Gr\u00FC\u00DFe"), ftString, 10, u"Gr\u00FC\u00DFe"},
      {qvtNullString, 10, 0, Variant(u"Gr\u00FC\u00DFe"), ftString, 10, u"Gr\u00FC\u00DFe"},
      {qvtWideString, 10, 0, Variant(u"\u041F\u0440\u0438"), ftWideString, 10, u"\u041F\u0440\u0438"},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(Utf16ToUtf8(qvFieldTypeToIdentifier(c.Type)));
    TOneField f(c.Type, c.Units, c.Decimals);
    TFieldType type;
    TFieldAttributes attributes;
    int32_t size;
    TqvBaseVclFieldMapper::GetFieldDefInfo(f.Field(), type, attributes, size);
    EXPECT_EQ(type, c.VclType);
    EXPECT_EQ(size, c.VclSize);
    EXPECT_EQ(attributes, faNone);
    f.Bind();
    // An empty converter would throw when called, so the test stops here instead.
    ASSERT_TRUE(f.fToVcl);
    std::vector<uint8_t> engine = f.EngineBytes(c.Value);
    const uint8_t* vcl = f.ToVcl(engine);
    EXPECT_EQ(VclText(c.VclType, vcl), c.VclText);
    std::vector<uint8_t> back = f.FromVcl(vcl);
    if (c.Type == qvtBoolean)
      EXPECT_EQ(back[0], 0xFF) << "True is stored as $FF";
    else
      EXPECT_EQ(back, engine);
    // A byte array has no plain text form to compare; the byte comparison above has already
    // settled it.
    if (c.Type != qvtByteArray)
      EXPECT_EQ(f.EngineValue(back).AsString(), f.EngineValue(engine).AsString());
  }
  // BLOB fields carry only their 8-byte reference.
  for (TqvFieldType type : {qvtBlob, qvtBlobMemo, qvtBlobWideMemo, qvtBlobGraphic}) {
    TOneField f(type);
    f.Bind();
    // Eight different values, so that a swapped or shortened reference cannot pass.
    std::vector<uint8_t> engine{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(f.FromVcl(f.ToVcl(engine)), engine);
  }
  // A Boolean stored as 1 reads as True.
  TOneField flag(qvtBoolean);
  flag.Bind();
  EXPECT_EQ(Load<int16_t>(flag.ToVcl({1})), -1);
  EXPECT_EQ(Load<int16_t>(flag.ToVcl({0})), 0);
}

TEST(FieldMapping, RegistrationTables)
{
  int engineMappers = 0;
  for (int t = 0; t < qvFieldTypeCount; ++t)
    engineMappers += TqvBaseVclFieldMapper::MapperForEngineType(static_cast<TqvFieldType>(t)) ? 1 : 0;
  // Registering a mapper for another engine type, or dropping one, moves this count; the number
  // has to change together with the registration.
  EXPECT_EQ(engineMappers, 30);
  EXPECT_EQ(TqvBaseVclFieldMapper::MapperForEngineType(qvtFmtBCD), nullptr);
  EXPECT_EQ(TqvBaseVclFieldMapper::MapperForEngineType(qvtNullString)->ClassName(), u"TqvNullStringVclFieldMapper");
  // RecRev reuses the 32-bit word conversion, which is why it appears as ftLongWord further down.
  // Only writing differs: it is refused.
  EXPECT_TRUE(TqvBaseVclFieldMapper::MapperForEngineType(qvtRecRev)->InheritsFrom(
      *TqvBaseVclFieldMapper::MapperForEngineType(qvtWord32)));
  int vclMappers = 0;
  for (int t = 0; t < FieldTypeCount; ++t)
    vclMappers += TqvBaseVclFieldMapper::MapperForVclType(static_cast<TFieldType>(t)) ? 1 : 0;
  // Lower than the engine count because the two sides do not pair off one to one: ftFixedChar and
  // ftString, for instance, both lead to qvtNullString.
  EXPECT_EQ(vclMappers, 26);
  EXPECT_EQ(TqvBaseVclFieldMapper::MapperForVclType(ftTypedBinary)->ClassName(), u"TqvBlobVclFieldMapper");
  EXPECT_EQ(TqvBaseVclFieldMapper::MapperForVclType(ftVarBytes), nullptr);
  EXPECT_EQ(TqvBaseVclFieldMapper::MapperForVclType(ftFMTBcd), nullptr);

  TOneField bcd(qvtFmtBCD, 10, 2);
  TFieldType type;
  TFieldAttributes attributes;
  int32_t size;
  TqvBaseVclFieldMapper::GetFieldDefInfo(bcd.Field(), type, attributes, size);
  // Without a mapper the definition is answered as ftUnknown and no exception is raised, so a
  // caller has to look at the type.
  EXPECT_EQ(type, ftUnknown);
  bcd.Bind();
  EXPECT_FALSE(bcd.fToVcl);
}

TEST(FieldMapping, HiddenRequiredAndRecRevFields)
{
  TOneField hidden(qvtInt32);
  hidden.Field()->SetFlag(true);
  TFieldType type;
  TFieldAttributes attributes;
  int32_t size;
  TqvBaseVclFieldMapper::GetFieldDefInfo(hidden.Field(), type, attributes, size);
  EXPECT_EQ(type, ftInteger);
  // Hiding a field makes it read-only as well, although only the one flag was set.
  EXPECT_EQ(attributes, faHiddenCol | faReadonly);
  hidden.Bind();
  // The type is still reported, but no value crosses in either direction.
  EXPECT_FALSE(hidden.fToVcl);
  EXPECT_FALSE(hidden.fFromVcl);
  EXPECT_EQ(hidden.fMapper.Object, nullptr);

  TMemTable table;
  TqvFieldDescriptor* required = table.AddField(u"R", qvtNullString, 5, 0, true);
  TqvBaseVclFieldMapper::GetFieldDefInfo(required, type, attributes, size);
  EXPECT_EQ(attributes, faRequired);

  TOneField revision(qvtRecRev);
  TqvBaseVclFieldMapper::GetFieldDefInfo(revision.Field(), type, attributes, size);
  EXPECT_EQ(type, ftLongWord);
  EXPECT_EQ(attributes, faReadonly);
  revision.Bind();
  // Reading works as for any 32-bit word; the lowest byte comes first.
  EXPECT_EQ(Load<int32_t>(revision.ToVcl({42, 0, 0, 0})), 42);
  int32_t value = 7;
  try {
    revision.FromVcl(&value);
    FAIL() << "RecRev fields are written by the engine only";
  } catch (const EqvDatabaseError& e) {
    // Caught by hand because both code and message count. The message carries the code in
    // hexadecimal and decimal: $2906 is 10502.
    EXPECT_EQ(e.GetErrorCode(), qvErrReadOnlyField);
    EXPECT_EQ(e.Message(), u"RecRev fields are read-only [$2906/10502]");
  }
}

TEST(FieldMapping, PaddedStrings)
{
  // A null-terminated field of units 5 and padded width 5.
  TOneField text(qvtNullString, 5, 5);
  TFieldType type;
  TFieldAttributes attributes;
  int32_t size;
  TqvBaseVclFieldMapper::GetFieldDefInfo(text.Field(), type, attributes, size);
  // The padded width alone makes the field faFixed; no attribute was set on the descriptor.
  EXPECT_EQ(attributes, faFixed);
  text.Bind();
  const uint8_t* vcl = text.ToVcl({'a', 'b', 0, 0, 0, 0});
  // Compared with an explicit length of 6, so that the zero after the blanks is checked too: two
  // letters, three blanks, terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vcl), 6), std::string("ab   \0", 6));
  // Trailing blanks go on the way back, whether or not they reach the full width. Padding cannot
  // be told from blanks a user typed, so those do not survive in a padded field either.
  EXPECT_EQ(text.FromVcl("ab \0"), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0}));
  EXPECT_EQ(text.FromVcl("     "), (std::vector<uint8_t>(6, 0))) << "blanks only: empty";

  TOneField shortText(qvtShortString, 4, 4);
  shortText.Bind();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(shortText.ToVcl({1, 'z', 0, 0, 0})), 5),
            std::string("z   \0", 5));
  // A short string keeps its length in the first byte, and that length is taken after the blanks
  // are dropped: four characters come in, 2 is stored.
  EXPECT_EQ(shortText.FromVcl("zz  "), (std::vector<uint8_t>{2, 'z', 'z', 0, 0}));

  TOneField wide(qvtWideString, 4, 4);
  wide.Bind();
  std::vector<uint8_t> engine = wide.EngineBytes(Variant(u"\u00E4"));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide.ToVcl(engine))), u"\u00E4   ");
  EXPECT_EQ(wide.FromVcl(u"\u00E4  "), engine);
}

// A bound string field that transliterates takes the column's storage code
// page and holds the stored bytes unchanged; set to another page (the
// system's) it gets them translated. Without transliteration the bytes pass
// as they are.
class TranslatedStrings : public ::testing::Test {
 protected:
  // Later tests in this process depend on the page too, so it is put back even when a test stopped
  // early on a failed assertion.
  void TearDown() override { SetSystemCodePage(1252); }

  static std::string Bytes(uint32_t aCodePage, std::u16string_view aText)
  {
    std::string bytes;
    WideToMultiByte(aCodePage, aText, bytes);
    return bytes;
  }
};

TEST_F(TranslatedStrings, StoragePageAndClientPage)
{
  // UTF-8 makes the two forms differ in length: the text has 5 bytes in page 1252 and 7 in UTF-8,
  // so bytes passed on untranslated cannot look right by chance.
  ASSERT_TRUE(SetSystemCodePage(CP_UTF8));
  const std::u16string text = u"Gr\u00FC\u00DFe";
  for (TqvFieldType type : {qvtNullString, qvtShortString}) {
    SCOPED_TRACE(Utf16ToUtf8(qvFieldTypeToIdentifier(type)));
    TOneField f(type, 10);
    f.Field()->AddLocaleDescriptor()->SetStorageCodePageOverride(1252);
    f.Bind();
    TStringField* field = Create<TStringField>(nullptr);
    ASSERT_TRUE(f.fMapper.Object->BindField(field));
    std::string stored = Bytes(1252, text);
    std::vector<uint8_t> engine(static_cast<size_t>(f.Field()->GetLength()), 0);
    // The two layouts are built by hand: a length byte and then the characters, or the characters
    // with the zeros already in place behind them as terminator.
    if (type == qvtShortString) {
      engine[0] = static_cast<uint8_t>(stored.size());
      std::memcpy(engine.data() + 1, stored.data(), stored.size());
    } else {
      std::memcpy(engine.data(), stored.data(), stored.size());
    }
    EXPECT_EQ(field->CodePage(), 1252u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.ToVcl(engine))), stored);
    EXPECT_EQ(f.FromVcl(stored.c_str()), engine);
    // Changed after binding and without binding again: the converters look at the bound field's
    // page on each call.
    field->SetCodePage(CP_ACP);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.ToVcl(engine))), Bytes(CP_UTF8, text));
    EXPECT_EQ(f.FromVcl(Bytes(CP_UTF8, text).c_str()), engine);
    // Without transliteration the bytes pass unchanged, and the field bound
    // so reads them in the system code page.
    field->SetTransliterate(false);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.ToVcl(engine))), stored);
    ASSERT_TRUE(f.fMapper.Object->BindField(field));
    EXPECT_EQ(field->CodePage(), CP_ACP);
    // Created without an owner, so nothing else frees it.
    field->Free();
  }
  // A text whose storage form is longer than the field is refused.
  TOneField narrow(qvtNullString, 5);
  narrow.Field()->AddLocaleDescriptor()->SetStorageCodePageOverride(1252);
  narrow.Bind();
  TStringField* field = Create<TStringField>(nullptr);
  narrow.fMapper.Object->BindField(field);
  field->SetCodePage(CP_ACP);
  SetSystemCodePage(1252);
  // Five umlauts are five bytes in page 1252 and just fit. The size is the field's fixed 5 + 1 in
  // any case; what counts is that the conversion does not throw.
  EXPECT_EQ(narrow.FromVcl(Bytes(1252, u"\u00E4\u00E4\u00E4\u00E4\u00E4").c_str()).size(), 6u);
  TOneField utf8(qvtNullString, 5);
  utf8.Field()->AddLocaleDescriptor()->SetStorageCodePageOverride(CP_UTF8);
  utf8.Bind();
  utf8.fMapper.Object->BindField(field);
  field->SetCodePage(CP_ACP);
  try {
    // Three characters are three bytes for the client but two each in UTF-8, so the limit applies
    // to the stored form and not to what the client sent.
    utf8.FromVcl(Bytes(1252, u"\u00E4\u00E4\u00E4").c_str());
    FAIL() << "six bytes do not fit five";
  } catch (const EqvDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Insufficient field size after translation into storage codepage [no error code]");
  }
  field->Free();
}

TEST_F(TranslatedStrings, PaddedAndLongFields)
{
  // The bytes used below, 0xDF and 0xE4, stand for the same letters in pages 1250 and 1252, so the
  // literals hold in either page.
  ASSERT_TRUE(SetSystemCodePage(1250));
  TStringField* field = Create<TStringField>(nullptr);
  // Padded: blank-filled for the client, then the zero byte.
  TOneField padded(qvtNullString, 8, 8);
  padded.Field()->AddLocaleDescriptor()->SetStorageCodePageOverride(1252);
  padded.Bind();
  padded.fMapper.Object->BindField(field);
  const uint8_t* vcl = padded.ToVcl({'a', 0xDF, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vcl), 9), std::string("a\xDF      \0", 9));
  EXPECT_EQ(padded.FromVcl("a\xDF    "), (std::vector<uint8_t>{'a', 0xDF, 0, 0, 0, 0, 0, 0, 0}));
  // A field longer than 65,536 characters translates whole.
  const size_t units = 70000;
  // 70000 is beyond 65536, so a length kept in 16 bits would come out as 4464.
  TOneField large(qvtNullString, static_cast<int32_t>(units));
  large.Field()->AddLocaleDescriptor()->SetStorageCodePageOverride(1252);
  large.Bind();
  large.fMapper.Object->BindField(field);
  std::vector<uint8_t> engine(units + 1, 0xE4);  // "ä" in both pages
  engine.back() = 0;
  const uint8_t* client = large.ToVcl(engine);
  // Counting up to the first zero proves that nothing was cut and that no gap was left in the
  // middle.
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(client)), units);
  EXPECT_EQ(large.FromVcl(client), engine);
  field->Free();
}

TEST(FieldMapping, BcdNormalisationAndRanges)
{
  // The returned vector lives until the end of the full expression, which is long enough for the
  // data() pointers passed straight into FromVcl below.
  auto bcdOf = [](std::u16string_view aText) {
    TBcd value;
    EXPECT_TRUE(TryStrToBcd(aText, value, DefaultFormatSettings()));
    std::vector<uint8_t> bytes(SizeOfTBcd);
    BcdToBytes(value, bytes.data());
    return bytes;
  };
  // A descriptor without units and places maps as precision 20 with 4
  // places, which needs no normalising.
  TOneField plain(qvtBCD, 20, 4);
  plain.Field()->SetUnits(0);
  plain.Field()->SetDecPl(0);
  plain.Bind();
  // 1.23456 * 10000 = 12345.6, stored as 12346.
  EXPECT_EQ(Load<int64_t>(plain.FromVcl(bcdOf(u"1.23456").data()).data()), 12346) << "rounded to 4 places";
  // 10^15 scaled by 10000 is 10^19, more than the 9.22 * 10^18 a signed 64-bit value holds.
  EXPECT_THROW(plain.FromVcl(bcdOf(u"1000000000000000").data()), ERangeError) << "beyond the currency range";

  TOneField scaled(qvtBCD, 10, 2);
  scaled.Bind();
  // Normalising cuts where the plain mapping rounds: 1.239 becomes 1.23 and is stored as 12300,
  // not 12400.
  EXPECT_EQ(Load<int64_t>(scaled.FromVcl(bcdOf(u"1.239").data()).data()), 12300) << "places beyond 2 dropped";
  // The widest value of precision 10 with 2 places: eight digits before the point.
  EXPECT_EQ(Load<int64_t>(scaled.FromVcl(bcdOf(u"-99999999.99").data()).data()), -999999999900);
  EXPECT_THROW(scaled.FromVcl(bcdOf(u"123456789").data()), EqvBcdOverflow) << "nine digits before the point";

  TOneField money(qvtCurrency);
  money.Bind();
  // Two values beyond the scaled 64-bit range, then the two kinds of double that have no integer
  // form at all.
  for (double value : {1e15, -1e16, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(money.FromVcl(&value), ERangeError) << value;
  double fine = -922337203685.0;
  EXPECT_EQ(Load<int64_t>(money.FromVcl(&fine).data()), -9223372036850000);

  TOneField single(qvtSingle);
  single.Bind();
  // A single ends near 3.4 * 10^38, so this is refused, not turned into infinity.
  double big = 1e39;
  EXPECT_THROW(single.FromVcl(&big), ERangeError);
  double ok = -1e30;
  EXPECT_FLOAT_EQ(Load<float>(single.FromVcl(&ok).data()), -1e30f);
}

TEST(FieldMapping, DefinitionsBecomeFieldDescriptors)
{
  struct TCase {
    TFieldType Type;
    int32_t Size, Precision;
    TFieldAttributes Attributes;
    TqvFieldType EngineType;
    int32_t Units, Decimals;
  };
  // For strings the fixed attribute, or ftFixedChar, repeats the size as padded width. For a BCD
  // the definition's Size holds the places and Precision the digits, so (2, 12) turns into units
  // 12 and decimals 2. An integer gets 10 units although none were given.
  const TCase kCases[] = {
      {ftFixedChar, 10, 0, faNone, qvtNullString, 10, 10},
      {ftString, 10, 0, faNone, qvtNullString, 10, 0},
      {ftString, 10, 0, faFixed, qvtNullString, 10, 10},
      {ftWideString, 20, 0, faFixed, qvtWideString, 20, 20},
      {ftBytes, 6, 0, faNone, qvtByteArray, 6, 0},
      {ftBCD, 2, 12, faNone, qvtBCD, 12, 2},
      {ftInteger, 0, 0, faNone, qvtInt32, 10, 0},
      {ftGuid, 38, 0, faNone, qvtGuid, 0, 0},
      {ftMemo, 0, 0, faNone, qvtBlobMemo, 0, 0},
      {ftFmtMemo, 0, 0, faNone, qvtBlob, 0, 0},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(Utf16ToUtf8(FieldTypeName(c.Type)));
    TMemTable table;
    TFieldDefs defs(nullptr);
    TFieldDef* def = defs.Add(u"F", c.Type, c.Size, true);
    def->SetPrecision(c.Precision);
    // Or-ed in, to keep the attributes the definition already has.
    def->SetAttributes(def->Attributes() | c.Attributes);
    TqvFieldDescriptor* field = TqvBaseVclFieldMapper::FieldDefToFieldDescriptor(table.Fields(), *def);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->GetType(), c.EngineType);
    EXPECT_EQ(field->GetUnits(), c.Units);
    EXPECT_EQ(field->GetDecPl(), c.Decimals);
    EXPECT_TRUE(field->GetRequired());
  }
  TMemTable table;
  TFieldDefs defs(nullptr);
  // A type without a mapper answers null and does not raise, so callers have to test the result.
  EXPECT_EQ(TqvBaseVclFieldMapper::FieldDefToFieldDescriptor(table.Fields(), *defs.Add(u"V", ftVarBytes, 8)),
            nullptr);
  EXPECT_EQ(TqvBaseVclFieldMapper::FieldDefToFieldDescriptor(table.Fields(), *defs.Add(u"B", ftFMTBcd, 2)),
            nullptr);

  // Parameter types and sizes to engine types and stored lengths.
  const struct {
    TFieldType Type;
    int32_t Size;
    TqvFieldType EngineType;
    // Sizes pass through unchanged here. A GUID parameter counts its 16 binary bytes, unlike the
    // 38 characters of a GUID field definition.
    int32_t Length;
  } kParams[] = {{ftString, 21, qvtNullString, 21},
                 {ftWideString, 42, qvtWideString, 42},
                 {ftInteger, 4, qvtInt32, 4},
                 {ftBytes, 8, qvtByteArray, 8},
                 {ftLargeint, 8, qvtInt64, 8},
                 {ftGuid, 16, qvtGuid, 16}};
  for (const auto& p : kParams) {
    // Start values that no row expects, so an output left unwritten is noticed.
    int32_t length = -1;
    TqvFieldType type = qvtBoolean;
    EXPECT_TRUE(TqvBaseVclFieldMapper::VclTypeToEngineType(p.Type, p.Size, length, type));
    EXPECT_EQ(type, p.EngineType);
    EXPECT_EQ(length, p.Length);
  }
  int32_t length = -1;
  TqvFieldType type = qvtBoolean;
  EXPECT_FALSE(TqvBaseVclFieldMapper::VclTypeToEngineType(ftVarBytes, 8, length, type));
  // The length is reset even when the type is refused; it started at -1.
  EXPECT_EQ(length, 0);
}

}  // namespace
}  // namespace qvdbConversion_test
}  // namespace quill
