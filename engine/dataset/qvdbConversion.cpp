/*
 * Converts field values between engine records and the platform's field buffers, and maps field
 * types and definitions between the two sides. Each mapper class has a constant record, ClassInfo,
 * with its types, its size and its function pointers; qvdbConversionInitialize enters these
 * records into two tables, by engine type and by platform type, and until then lookups find
 * nothing. GetConverters hands out a pair of converters for a field. Fixed-size types get plain
 * functions without an object, while BCD, byte arrays and text get a mapper object made for the
 * field. Such converters carry a bare pointer to that object, so it must live as long as they are
 * used.
 */
#include "engine/dataset/qvdbConversion.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/dataset/qvdb.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "platform/CodePages.h"
#include "platform/DbDefs.h"
#include "platform/DbFields.h"
#include "platform/Extended.h"
#include "platform/Guid.h"

namespace quill {

using platform::TFieldType;
using platform::TFieldAttributes;

namespace {

constexpr char16_t kRecRevReadOnly[] = u"RecRev fields are read-only";
constexpr char16_t kInsufficientFieldSize[] = u"Insufficient field size after translation into storage codepage";

template <class T>
T Load(const void* aBytes)
{
  // Copies instead of dereferencing the pointer, so a value can be read from any address, aligned
  // or not. T has to be a type that may be copied bytewise.
  T value;
  std::memcpy(&value, aBytes, sizeof(T));
  return value;
}

template <class T>
void Store(void* aBytes, T aValue)
{
  // T sets how many bytes are written, so callers name it where the argument alone would deduce a
  // wider type: Store<uint16_t> of 0 writes 2 bytes, whereas a bare 0 would write an int.
  std::memcpy(aBytes, &aValue, sizeof(T));
}

const uint8_t* Bytes(const void* aPointer)
{
  return static_cast<const uint8_t*>(aPointer);
}

uint8_t* Bytes(void* aPointer)
{
  return static_cast<uint8_t*>(aPointer);
}

// Length of zero-terminated text of at most aMax units.
template <class C>
size_t BoundedLength(const C* aText, size_t aMax)
{
  // Text that has no zero within aMax units counts as aMax long, so nothing behind the field is
  // read. The byte case can use memchr.
  if constexpr (sizeof(C) == 1) {
    const void* end = std::memchr(aText, 0, aMax);
    return end ? static_cast<size_t>(static_cast<const C*>(end) - aText) : aMax;
  }
  // Indexes the text directly, so units wider than a byte must be aligned here; the wide string
  // mapper counts with a Length of its own for that reason.
  size_t n = 0;
  while (n < aMax && aText[n] != 0)
    ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Converters of the fixed-size types (Self is not used)

template <size_t N>
void CopyBytes(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // CopyLength recognises the instances for 1, 2, 4 and 8 by their address. Another N would copy
  // just as well but be reported there as 0.
  std::memcpy(aTarget, aSource, N);
}

void BooleanToVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // The platform side is a 16-bit boolean whose true has all bits set: an engine byte of 1 or of
  // 0xFF becomes -1.
  Store<int16_t>(aTarget, Bytes(aSource)[0] >= 1 ? -1 : 0);
}

void BooleanFromVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // Any nonzero 16-bit value is true and is stored as 0xFF, so a value read as true and written
  // back may change its byte from 1 to 0xFF.
  Bytes(aTarget)[0] = Load<int16_t>(aSource) != 0 ? 0xFF : 0;
}

void AnsiCharToVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // The platform expects zero-terminated text, so the target needs 2 bytes for the one character.
  Bytes(aTarget)[0] = Bytes(aSource)[0];
  Bytes(aTarget)[1] = 0;
}

void WideCharToVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // Moves the character and a zero unit, 4 bytes in all; the bytewise copy allows an unaligned
  // engine record.
  std::memcpy(aTarget, aSource, 2);
  Store<uint16_t>(Bytes(aTarget) + 2, 0);
}

void Byte8ToVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // Widened without a sign: the byte 0xFF becomes 255, where Int8ToVcl makes -1 of it.
  Store<uint16_t>(aTarget, Bytes(aSource)[0]);
}

void Int8ToVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // The cast to int8_t comes first so that the sign is extended: the byte 0xFE becomes -2 and not
  // 254.
  Store<int16_t>(aTarget, static_cast<int8_t>(Bytes(aSource)[0]));
}

// The platform's 16-bit fields hold more than a byte: a value beyond the
// column's range is refused rather than cut to its low byte.
void Byte8FromVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // Loaded without a sign, so a negative value in the buffer is refused too: -1 reads as 65535,
  // which is above 255.
  const uint16_t value = Load<uint16_t>(aSource);
  if (value > UINT8_MAX)
    throw platform::ERangeError(platform::SRangeError);
  Bytes(aTarget)[0] = static_cast<uint8_t>(value);
}

void Int8FromVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  const int16_t value = Load<int16_t>(aSource);
  // Both ends are tested: -128 and 127 pass, 128 raises. The cast below keeps the bit pattern, so
  // -1 is stored as 0xFF.
  if (value < INT8_MIN || value > INT8_MAX)
    throw platform::ERangeError(platform::SRangeError);
  Bytes(aTarget)[0] = static_cast<uint8_t>(value);
}

// Stands in the converter's place so that an attempt to write raises a clear error; a copying
// converter would let a client overwrite the value.
void RecRevFromVcl(TqvBaseVclFieldMapper*, const void*, void*)
{
  throw EqvDatabaseError(qvErrReadOnlyField, kRecRevReadOnly);
}

void SingleToVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  Store<double>(aTarget, Load<float>(aSource));
}

void SingleFromVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // Only finite values are tested against float's range: 1e39 raises, while infinities and NaN
  // pass through, as a float can hold them. Digits beyond float's precision are rounded away
  // without an error.
  double value = Load<double>(aSource);
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
    throw platform::ERangeError(platform::SRangeError);
  Store<float>(aTarget, static_cast<float>(value));
}

void ExtendedToVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // The field buffer holds a double, so digits beyond a double's precision are lost on reading and
  // are not there to be written back.
  Store<double>(aTarget, static_cast<double>(platform::BytesToExtended(Bytes(aSource))));
}

void ExtendedFromVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  platform::ExtendedToBytes(Load<double>(aSource), Bytes(aTarget));
}

void CurrencyToVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // The engine keeps ten-thousandths as an integer: 12345 becomes 1.2345. Scaled values beyond
  // 2^53 may be rounded, since a double cannot hold each integer there.
  Store<double>(aTarget, static_cast<double>(Load<int64_t>(aSource)) / 10000.0);
}

void CurrencyFromVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // Rounded to the nearest 1/10,000 (ties to even); NaN and values beyond
  // the 64-bit range are refused rather than converted undefinedly.
  double scaled = std::nearbyint(Load<double>(aSource) * 10000.0);
  // Written as a negated condition so that NaN, for which each comparison is false, raises as
  // well. The upper bound is exclusive because 2^63 itself does not fit a signed 64-bit integer.
  if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
    throw platform::ERangeError(platform::SRangeError);
  Store<int64_t>(aTarget, static_cast<int64_t>(scaled));
}

void GuidToVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  // The 16 bytes hold D1 at 0, D2 at 4, D3 at 6 and D4 at 8; GuidFromVcl writes the same layout,
  // so the two have to change together.
  const uint8_t* b = Bytes(aSource);
  platform::TGUID guid;
  guid.D1 = Load<uint32_t>(b);
  guid.D2 = Load<uint16_t>(b + 4);
  guid.D3 = Load<uint16_t>(b + 6);
  std::memcpy(guid.D4, b + 8, 8);
  std::u16string text = platform::GUIDToString(guid);
  // The text form has 38 characters, braces included, so with the zero byte the target needs 39
  // bytes. The characters are plain ASCII and narrow to one byte without loss.
  uint8_t* out = Bytes(aTarget);
  for (size_t i = 0; i < text.size(); ++i)
    out[i] = static_cast<uint8_t>(text[i]);
  out[text.size()] = 0;
}

void GuidFromVcl(TqvBaseVclFieldMapper*, const void* aSource, void* aTarget)
{
  const char* text = static_cast<const char*>(aSource);
  // Reads 38 characters at most, so a buffer without a closing zero is not overrun. Malformed text
  // is left to StringToGUID.
  size_t n = BoundedLength(text, 38);
  std::u16string wide(text, text + n);
  platform::TGUID guid = platform::StringToGUID(wide);
  uint8_t* b = Bytes(aTarget);
  Store(b, guid.D1);
  Store(b + 4, guid.D2);
  Store(b + 6, guid.D3);
  std::memcpy(b + 8, guid.D4, 8);
}

// ---------------------------------------------------------------------------
// Class operations of the families

void StaticGetFieldDefInfo(const TqvVclFieldMapperClass& aSelf, TqvFieldDescriptor*, TFieldType& aType,
                           TFieldAttributes&, int32_t& aSize)
{
  // Both values come from the class record alone; the field's own units play no part for these
  // types.
  aType = aSelf.VclType;
  aSize = aSelf.VclDataSize;
}

void RecRevGetFieldDefInfo(const TqvVclFieldMapperClass& aSelf, TqvFieldDescriptor* aField, TFieldType& aType,
                           TFieldAttributes& aAttributes, int32_t& aSize)
{
  // Called first for the type and size, then the attribute is added with an OR, so the flags that
  // GetFieldDefInfo set for the field survive.
  StaticGetFieldDefInfo(aSelf, aField, aType, aAttributes, aSize);
  aAttributes |= platform::faReadonly;
}

TqvBaseVclFieldMapper* StaticGetConverters(const TqvVclFieldMapperClass& aSelf, TqvFieldDescriptor*,
                                           TqvFieldConverter& aToVcl, TqvFieldConverter& aFromVcl)
{
  // Both converters have a null Self and no object is created, so the null result is the normal
  // outcome here and not a failure. CopyLength relies on the null Self.
  aToVcl = {aSelf.MapQuillDataToVcl, nullptr};
  aFromVcl = {aSelf.MapVclDataToQuill, nullptr};
  return nullptr;
}

TqvFieldDescriptor* AddFieldDescriptor(const TqvVclFieldMapperClass& aSelf, TqvFieldsDescriptor* aFields,
                                       const platform::TFieldDef& aDef)
{
  // The definition's Size goes in as units and its Precision as decimals, which suits every type
  // but BCD.
  return aFields->AddField(aDef.Name(), u"", aSelf.EngineFieldType, aDef.Size(), aDef.Precision(),
                           aDef.Required());
}

// The platform keeps a BCD definition's digits in Precision and its places
// in Size; the engine field takes them as units and decimals (taking them
// the other way round would shrink the field to Size digits).
TqvFieldDescriptor* BcdAddFieldDescriptor(const TqvVclFieldMapperClass& aSelf, TqvFieldsDescriptor* aFields,
                                          const platform::TFieldDef& aDef)
{
  // A definition with Precision 10 and Size 2 gives a field of 10 units and 2 decimals.
  return aFields->AddField(aDef.Name(), u"", aSelf.EngineFieldType, aDef.Precision(), aDef.Size(),
                           aDef.Required());
}

TqvFieldDescriptor* PaddingAddFieldDescriptor(const TqvVclFieldMapperClass& aSelf, TqvFieldsDescriptor* aFields,
                                              const platform::TFieldDef& aDef)
{
  TqvFieldDescriptor* field = AddFieldDescriptor(aSelf, aFields, aDef);
  // A fixed width is recorded by setting the decimals to the units: a ftFixedChar of 20 gets 20
  // decimals. The text mappers read this back as their padded width, and PaddingGetFieldDefInfo
  // reports it as faFixed.
  if (aDef.DataType() == platform::ftFixedChar || platform::HasFlag(aDef.Attributes(), platform::faFixed)) {
    field->SetDecPl(field->GetUnits());
    // Has to follow SetDecPl, so that what the descriptor derives from its attributes takes the
    // new decimals into account.
    field->ApplyTypeAttributes();
  }
  return field;
}

void VariableGetFieldDefInfo(const TqvVclFieldMapperClass& aSelf, TqvFieldDescriptor* aField, TFieldType& aType,
                             TFieldAttributes&, int32_t& aSize)
{
  aType = aSelf.VclType;
  // The size belongs to the field, not to the class, whose record holds 0 for these types.
  aSize = aField->GetUnits();
}

void PaddingGetFieldDefInfo(const TqvVclFieldMapperClass& aSelf, TqvFieldDescriptor* aField, TFieldType& aType,
                            TFieldAttributes& aAttributes, int32_t& aSize)
{
  VariableGetFieldDefInfo(aSelf, aField, aType, aAttributes, aSize);
  // Decimals above 0 are the mark of a padded text field, as set by PaddingAddFieldDescriptor.
  if (aField->GetDecPl() > 0)
    aAttributes |= platform::faFixed;
}

// Declared ahead because the class records below need its address, while its body needs the class
// TqvInstantiatedVclFieldMapper.
TqvBaseVclFieldMapper* PerFieldGetConverters(const TqvVclFieldMapperClass& aSelf, TqvFieldDescriptor* aField,
                                             TqvFieldConverter& aToVcl, TqvFieldConverter& aFromVcl);

int32_t UnitsSameAsSize(int32_t aSize)
{
  return aSize;
}

int32_t UnitsOfAnsiSize(int32_t aSize)
{
  // Takes off the zero byte that ends the platform's text: a data size of 21 means 20 characters.
  return aSize - 1;
}

int32_t UnitsOfWideSize(int32_t aSize)
{
  // Halves the bytes into units and takes off the zero unit: 42 bytes are 21 units, so 20
  // characters.
  return aSize / 2 - 1;
}

template <class T>
TqvBaseVclFieldMapper* NewMapper(TqvFieldDescriptor* aField)
{
  // The address of this function is the Create entry of a class record, which lets
  // PerFieldGetConverters make the right mapper without knowing its class.
  return platform::Create<T>(aField);
}

// A converter bound to a per-field mapper's member.
template <class T, void (T::*Member)(const void*, void*)>
void CallMember(TqvBaseVclFieldMapper* aSelf, const void* aSource, void* aTarget)
{
  (static_cast<T*>(aSelf)->*Member)(aSource, aTarget);
}

}  // namespace

// ---------------------------------------------------------------------------
// The class tree

constinit const TqvVclFieldMapperClass TqvBaseVclFieldMapper::ClassInfo{
    {"TqvBaseVclFieldMapper", &TqvObject::ClassInfo},
    qvtBoolean,
    platform::ftUnknown,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// The class record of a mapper class.
#define QV_MAPPER_RECORD(Name, Parent, Engine, Vcl, Size, Info, Converters, AddField, Units, ToVcl, FromVcl, New) \
  constinit const TqvVclFieldMapperClass Name::ClassInfo{                                                        \
      {#Name, &Parent::ClassInfo}, Engine, platform::Vcl, Size, Info, Converters, AddField, Units, ToVcl, FromVcl, New};

// A mapper class without members of its own.
#define QV_MAPPER_CLASS(Name, Parent, Engine, Vcl, Size, Info, Converters, AddField, Units, ToVcl, FromVcl) \
  class Name : public Parent {                                                                           \
    QV_CLASS_META(Name, TqvVclFieldMapperClass)                                                          \
   public:                                                                                               \
    using Parent::Parent;                                                                                \
  };                                                                                                     \
  QV_MAPPER_RECORD(Name, Parent, Engine, Vcl, Size, Info, Converters, AddField, Units, ToVcl, FromVcl, nullptr)

// A per-field mapper class's record: its converters come from its objects.
#define QV_PER_FIELD_RECORD(Name, Parent, Engine, Vcl, Info, AddField, Units, New) \
  QV_MAPPER_RECORD(Name, Parent, Engine, Vcl, 0, Info, &PerFieldGetConverters, AddField, Units, nullptr, nullptr, New)

// Fixed-size classes: the class converters, no objects.
#define QV_STATIC_MAPPER(Name, Parent, Engine, Vcl, Size, ToVcl, FromVcl)                                        \
  QV_MAPPER_CLASS(Name, Parent, Engine, Vcl, Size, &StaticGetFieldDefInfo, &StaticGetConverters, &AddFieldDescriptor, \
                  nullptr, ToVcl, FromVcl)

namespace {

// Exists only as a common parent in the class tree. Its function pointers are null, and the
// lookups call them without a test, so such a class must not be put into the registration tables.
QV_MAPPER_CLASS(TqvStaticVclFieldMapper, TqvBaseVclFieldMapper, qvtBoolean, ftUnknown, 0, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr)
QV_STATIC_MAPPER(TqvBooleanVclFieldMapper, TqvStaticVclFieldMapper, qvtBoolean, ftBoolean, 0, &BooleanToVcl,
                 &BooleanFromVcl)
QV_MAPPER_CLASS(TqvBaseCharVclFieldMapper, TqvStaticVclFieldMapper, qvtChar, ftUnknown, 1, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr)
QV_STATIC_MAPPER(TqvAnsiCharVclFieldMapper, TqvBaseCharVclFieldMapper, qvtChar, ftString, 1, &AnsiCharToVcl,
                 &CopyBytes<1>)
QV_STATIC_MAPPER(TqvWideCharVclFieldMapper, TqvBaseCharVclFieldMapper, qvtWideChar, ftWideString, 1, &WideCharToVcl,
                 &CopyBytes<2>)
QV_STATIC_MAPPER(TqvByte8VclFieldMapper, TqvStaticVclFieldMapper, qvtByte, ftWord, 0, &Byte8ToVcl, &Byte8FromVcl)
QV_STATIC_MAPPER(TqvWord16VclFieldMapper, TqvStaticVclFieldMapper, qvtWord16, ftWord, 0, &CopyBytes<2>, &CopyBytes<2>)
QV_STATIC_MAPPER(TqvWord32VclFieldMapper, TqvStaticVclFieldMapper, qvtWord32, ftLongWord, 0, &CopyBytes<4>,
                 &CopyBytes<4>)
QV_STATIC_MAPPER(TqvAutoIncVclFieldMapper, TqvWord32VclFieldMapper, qvtAutoInc, ftAutoInc, 0, &CopyBytes<4>,
                 &CopyBytes<4>)
QV_MAPPER_CLASS(TqvRecRevVclFieldMapper, TqvWord32VclFieldMapper, qvtRecRev, ftLongWord, 0, &RecRevGetFieldDefInfo,
                &StaticGetConverters, &AddFieldDescriptor, nullptr, &CopyBytes<4>, &RecRevFromVcl)
QV_STATIC_MAPPER(TqvInt8VclFieldMapper, TqvStaticVclFieldMapper, qvtInt8, ftSmallint, 0, &Int8ToVcl, &Int8FromVcl)
QV_STATIC_MAPPER(TqvInt16VclFieldMapper, TqvStaticVclFieldMapper, qvtInt16, ftSmallint, 0, &CopyBytes<2>,
                 &CopyBytes<2>)
QV_STATIC_MAPPER(TqvInt32VclFieldMapper, TqvStaticVclFieldMapper, qvtInt32, ftInteger, 0, &CopyBytes<4>,
                 &CopyBytes<4>)
QV_STATIC_MAPPER(TqvInt64VclFieldMapper, TqvStaticVclFieldMapper, qvtInt64, ftLargeint, 0, &CopyBytes<8>,
                 &CopyBytes<8>)
QV_STATIC_MAPPER(TqvBaseBlobVclFieldMapper, TqvInt64VclFieldMapper, qvtBlob, ftUnknown, 0, &CopyBytes<8>,
                 &CopyBytes<8>)
QV_STATIC_MAPPER(TqvBlobVclFieldMapper, TqvBaseBlobVclFieldMapper, qvtBlob, ftBlob, 0, &CopyBytes<8>, &CopyBytes<8>)
QV_STATIC_MAPPER(TqvMemoVclFieldMapper, TqvBaseBlobVclFieldMapper, qvtBlobMemo, ftMemo, 0, &CopyBytes<8>,
                 &CopyBytes<8>)
QV_STATIC_MAPPER(TqvWideMemoVclFieldMapper, TqvMemoVclFieldMapper, qvtBlobWideMemo, ftWideMemo, 0, &CopyBytes<8>,
                 &CopyBytes<8>)
QV_STATIC_MAPPER(TqvGraphicVclFieldMapper, TqvBaseBlobVclFieldMapper, qvtBlobGraphic, ftGraphic, 0, &CopyBytes<8>,
                 &CopyBytes<8>)
QV_MAPPER_CLASS(TqvBaseFloatVclFieldMapper, TqvStaticVclFieldMapper, qvtDouble, ftFloat, 0, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr)
QV_STATIC_MAPPER(TqvSingleVclFieldMapper, TqvBaseFloatVclFieldMapper, qvtSingle, ftFloat, 0, &SingleToVcl,
                 &SingleFromVcl)
QV_STATIC_MAPPER(TqvDoubleVclFieldMapper, TqvBaseFloatVclFieldMapper, qvtDouble, ftFloat, 0, &CopyBytes<8>,
                 &CopyBytes<8>)
QV_STATIC_MAPPER(TqvExtendedVclFieldMapper, TqvBaseFloatVclFieldMapper, qvtExtended, ftFloat, 0, &ExtendedToVcl,
                 &ExtendedFromVcl)
QV_STATIC_MAPPER(TqvCurrencyVclFieldMapper, TqvStaticVclFieldMapper, qvtCurrency, ftCurrency, 0, &CurrencyToVcl,
                 &CurrencyFromVcl)
QV_STATIC_MAPPER(TqvGuidVclFieldMapper, TqvStaticVclFieldMapper, qvtGuid, ftGuid, 38, &GuidToVcl, &GuidFromVcl)
QV_STATIC_MAPPER(TqvDateVclFieldMapper, TqvStaticVclFieldMapper, qvtDate, ftDate, 0, &CopyBytes<4>, &CopyBytes<4>)
QV_STATIC_MAPPER(TqvTimeVclFieldMapper, TqvStaticVclFieldMapper, qvtTime, ftTime, 0, &CopyBytes<4>, &CopyBytes<4>)
QV_MAPPER_CLASS(TqvBaseDateTimeVclFieldMapper, TqvStaticVclFieldMapper, qvtDateTime, ftDateTime, 0, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr)
QV_STATIC_MAPPER(TqvDateTimeVclFieldMapper, TqvBaseDateTimeVclFieldMapper, qvtDateTime, ftDateTime, 0, &CopyBytes<8>,
                 &CopyBytes<8>)
QV_STATIC_MAPPER(TqvIntervalVclFieldMapper, TqvBaseDateTimeVclFieldMapper, qvtInterval, ftDateTime, 0,
                 &CopyBytes<8>, &CopyBytes<8>)

// ---------------------------------------------------------------------------
// Per-field mappers

class TqvInstantiatedVclFieldMapper : public TqvBaseVclFieldMapper {
  // Base of the mappers that keep state for one field, such as its units, code page or scratch
  // buffers. A derived class supplies the two directions and may replace the choice of converters.
  QV_CLASS_META(TqvInstantiatedVclFieldMapper, TqvVclFieldMapperClass)
 public:
  explicit TqvInstantiatedVclFieldMapper(TqvFieldDescriptor*) {}
  virtual void MapQuillDataToVcl(const void* aSource, void* aTarget) = 0;
  virtual void MapVclDataToQuill(const void* aSource, void* aTarget) = 0;
  // Binds both converters to this object. The members are virtual and called through member
  // pointers, so the override of the actual class runs although the base class is named here.
  virtual void SelectConverters(TqvFieldConverter& aToVcl, TqvFieldConverter& aFromVcl)
  {
    aToVcl = {&CallMember<TqvInstantiatedVclFieldMapper, &TqvInstantiatedVclFieldMapper::MapQuillDataToVcl>, this};
    aFromVcl = {&CallMember<TqvInstantiatedVclFieldMapper, &TqvInstantiatedVclFieldMapper::MapVclDataToQuill>, this};
  }
};
// Create is null since the class is abstract; asking PerFieldGetConverters for it ends in an
// assertion.
QV_PER_FIELD_RECORD(TqvInstantiatedVclFieldMapper, TqvBaseVclFieldMapper, qvtBoolean, ftUnknown,
                    &StaticGetFieldDefInfo, &AddFieldDescriptor, nullptr, nullptr)

// BCD: the engine's 64-bit value scaled by 10,000, and the platform's TBcd.
class TqvBcdVclFieldMapper : public TqvInstantiatedVclFieldMapper {
  QV_CLASS_META(TqvBcdVclFieldMapper, TqvVclFieldMapperClass)
 public:
  explicit TqvBcdVclFieldMapper(TqvFieldDescriptor* aField)
      : TqvInstantiatedVclFieldMapper(aField), fPrecision(aField->GetUnits()), fDecimals(aField->GetDecPl())
  {
    // Units of 0 mean that no precision was given. Decimals outside 1 to 4 then become 4, and the
    // precision is 16 more than the decimals: 2 decimals give 18, and 0 decimals give 4 and 20.
    if (fPrecision == 0) {
      if (fDecimals < 1 || fDecimals > 4)
        fDecimals = 4;
      fPrecision = 16 + fDecimals;
    }
    // With 4 decimals and a precision of 20 the value needs no scaling to the field before it is
    // stored, so writing can skip that step.
    fNeedsNormalize = !(fDecimals == 4 && fPrecision == 20);
  }

  void MapQuillDataToVcl(const void* aSource, void* aTarget) override
  {
    platform::TBcd bcd;
    // Reading uses the same arguments for each BCD field and ignores fPrecision and fDecimals: an
    // engine value of 12345 becomes the BCD 1.2345 even in a field with 2 decimals.
    CurrencyToScaledBcdChecked(32, 4, 0, bcd, platform::Currency::FromScaled(Load<int64_t>(aSource)));
    platform::BcdToBytes(bcd, Bytes(aTarget));
  }

  void MapVclDataToQuill(const void* aSource, void* aTarget) override
  {
    platform::TBcd bcd = platform::BytesToBcd(Bytes(aSource), platform::SizeOfTBcd);
    // Scales to the field's precision and decimals before the conversion to the 64-bit form; the
    // other way round, places the field does not have could get into the record.
    if (fNeedsNormalize) {
      platform::TBcd scaled;
      ScaleBcdChecked(bcd, fPrecision, fDecimals, scaled, qvBcdFractionLost);
      bcd = scaled;
    }
    platform::Currency value;
    // A number that passes the field's own limits may still be too large for the scaled 64-bit
    // value, and is then refused.
    if (!BcdToCurrency(bcd, value))
      throw platform::ERangeError(platform::SRangeError);
    Store<int64_t>(aTarget, value.Scaled);
  }

  int32_t Precision() const { return fPrecision; }
  int32_t Decimals() const { return fDecimals; }
  bool NeedsNormalize() const { return fNeedsNormalize; }

 private:
  int32_t fPrecision;
  int32_t fDecimals;
  bool fNeedsNormalize = false;
};
QV_PER_FIELD_RECORD(TqvBcdVclFieldMapper, TqvInstantiatedVclFieldMapper, qvtBCD, ftBCD,
                    &StaticGetFieldDefInfo, &BcdAddFieldDescriptor, nullptr, &NewMapper<TqvBcdVclFieldMapper>)

// Types whose size is the field's units.
class TqvVariableSizeVclFieldMapper : public TqvInstantiatedVclFieldMapper {
  QV_CLASS_META(TqvVariableSizeVclFieldMapper, TqvVclFieldMapperClass)
 public:
  // Negative units become 0. The value is later cast to size_t for copies and buffer sizes, where
  // -1 would turn into a huge number.
  explicit TqvVariableSizeVclFieldMapper(TqvFieldDescriptor* aField)
      : TqvInstantiatedVclFieldMapper(aField), fUnits(std::max(aField->GetUnits(), 0))
  {
  }

 protected:
  // Content only: the zero terminator or length byte of a text field is not counted, which is why
  // text buffers are sized with one unit more.
  int32_t fUnits;
};
QV_PER_FIELD_RECORD(TqvVariableSizeVclFieldMapper, TqvInstantiatedVclFieldMapper, qvtByteArray, ftUnknown,
                    &VariableGetFieldDefInfo, &AddFieldDescriptor, &UnitsSameAsSize, nullptr)

class TqvByteArrayVclFieldMapper : public TqvVariableSizeVclFieldMapper {
  QV_CLASS_META(TqvByteArrayVclFieldMapper, TqvVclFieldMapperClass)
 public:
  using TqvVariableSizeVclFieldMapper::TqvVariableSizeVclFieldMapper;
  // Copies exactly fUnits bytes, with no terminator and no length, so both buffers must have that
  // size. A shorter value has to be filled up by whoever sets the field.
  void MapQuillDataToVcl(const void* aSource, void* aTarget) override
  {
    std::memcpy(aTarget, aSource, static_cast<size_t>(fUnits));
  }
  void MapVclDataToQuill(const void* aSource, void* aTarget) override
  {
    std::memcpy(aTarget, aSource, static_cast<size_t>(fUnits));
  }
};
QV_PER_FIELD_RECORD(TqvByteArrayVclFieldMapper, TqvVariableSizeVclFieldMapper, qvtByteArray, ftBytes,
                    &VariableGetFieldDefInfo, &PaddingAddFieldDescriptor, &UnitsSameAsSize,
                    &NewMapper<TqvByteArrayVclFieldMapper>)

// Text of a padded width (the descriptor's decimals; 0 = not padded).
class TqvBasePaddingVclFieldMapper : public TqvVariableSizeVclFieldMapper {
  QV_CLASS_META(TqvBasePaddingVclFieldMapper, TqvVclFieldMapperClass)
 public:
  // The width is held to the range 0 to fUnits, so padding cannot write past the field: 10 units
  // with 15 decimals pad to 10. The limit 0xFFFF keeps the cast to 16 bits from wrapping.
  explicit TqvBasePaddingVclFieldMapper(TqvFieldDescriptor* aField)
      : TqvVariableSizeVclFieldMapper(aField),
        fPaddedWidth(static_cast<uint16_t>(std::clamp(aField->GetDecPl(), 0, std::min(fUnits, 0xFFFF))))
  {
  }
  virtual void MapQuillDataToVclPadded(const void* aSource, void* aTarget) = 0;
  virtual void MapVclDataToQuillPadded(const void* aSource, void* aTarget) = 0;

  void SelectConverters(TqvFieldConverter& aToVcl, TqvFieldConverter& aFromVcl) override
  {
    // Decided once per field, so no converter call has to test the width again. A width of 0 takes
    // the plain pair of the base class.
    if (fPaddedWidth == 0) {
      TqvVariableSizeVclFieldMapper::SelectConverters(aToVcl, aFromVcl);
      return;
    }
    using Self = TqvBasePaddingVclFieldMapper;
    aToVcl = {&CallMember<Self, &Self::MapQuillDataToVclPadded>, this};
    aFromVcl = {&CallMember<Self, &Self::MapVclDataToQuillPadded>, this};
  }

 protected:
  // Fixed at construction; a later change of the descriptor's decimals does not reach this mapper.
  uint16_t fPaddedWidth;
};
QV_PER_FIELD_RECORD(TqvBasePaddingVclFieldMapper, TqvVariableSizeVclFieldMapper, qvtNullString, ftUnknown,
                    &PaddingGetFieldDefInfo, &PaddingAddFieldDescriptor, &UnitsOfAnsiSize, nullptr)

// Text of one byte per character, stored as a length byte and the
// characters (short strings) or as the characters and a zero byte.
class TqvBaseStringVclFieldMapper : public TqvBasePaddingVclFieldMapper {
  QV_CLASS_META(TqvBaseStringVclFieldMapper, TqvVclFieldMapperClass)
 public:
  // Both scratch buffers are allocated once per field and reused for each value, which saves an
  // allocation per conversion. It also means that one mapper must not translate in two threads at
  // a time.
  explicit TqvBaseStringVclFieldMapper(TqvFieldDescriptor* aField)
      : TqvBasePaddingVclFieldMapper(aField),
        fWide(static_cast<size_t>(fUnits) + 1),
        fNarrow(static_cast<size_t>(fUnits) + 1)
  {
    // A field without a locale descriptor keeps code page 0, which SelectConverters takes as text
    // that is not to be translated.
    if (TqvLocaleDescriptor* locale = aField->GetLocaleDescriptor())
      fCodePage = locale->GetStorageCodePage();
  }

  // A transliterating string field holds the stored bytes in their own
  // code page, so that text the system code page cannot hold (a UTF-8
  // column's) reaches the field whole; any other field holds them as they
  // are, read in the system code page.
  bool BindField(platform::TField* aField) override
  {
    // For a field that is not a string field fField becomes null and the result is false; the
    // converters then copy the bytes untranslated.
    fField = platform::As<platform::TStringField>(aField);
    if (fField)
      fField->SetCodePage(fField->Transliterate() ? fCodePage : platform::CP_ACP);
    return fField != nullptr;
  }

  void SelectConverters(TqvFieldConverter& aToVcl, TqvFieldConverter& aFromVcl) override
  {
    using Self = TqvBaseStringVclFieldMapper;
    // Only the storage code page and the width are settled here. Whether a value really needs
    // translating is tested at each call, because BindField may come after the converters were
    // handed out.
    if (fCodePage == 0) {
      TqvBasePaddingVclFieldMapper::SelectConverters(aToVcl, aFromVcl);
    } else if (fPaddedWidth == 0) {
      aToVcl = {&CallMember<Self, &Self::MapQuillDataToVclTranslate>, this};
      aFromVcl = {&CallMember<Self, &Self::MapVclDataToQuillTranslate>, this};
    } else {
      aToVcl = {&CallMember<Self, &Self::MapQuillDataToVclTranslatePadded>, this};
      aFromVcl = {&CallMember<Self, &Self::MapVclDataToQuillTranslatePadded>, this};
    }
  }

  void MapQuillDataToVcl(const void* aSource, void* aTarget) override { ToVcl(Stored(aSource), aTarget, 0); }
  void MapQuillDataToVclPadded(const void* aSource, void* aTarget) override
  {
    ToVcl(Stored(aSource), aTarget, fPaddedWidth);
  }
  void MapVclDataToQuill(const void* aSource, void* aTarget) override
  {
    // Keeps trailing blanks, as they may be part of an unpadded value.
    StoreText(ClientText(aSource, false), aTarget);
  }
  void MapVclDataToQuillPadded(const void* aSource, void* aTarget) override
  {
    // Takes off the blanks that reading added: with a width of 5, "AB" is shown as "AB" and three
    // blanks and is stored as "AB" again.
    StoreText(ClientText(aSource, true), aTarget);
  }

  virtual void MapQuillDataToVclTranslate(const void* aSource, void* aTarget)
  {
    // Goes back to the plain copy through a virtual call when the bound field needs no other code
    // page.
    if (!Translating())
      return MapQuillDataToVcl(aSource, aTarget);
    ToVcl(ToClientPage(Stored(aSource)), aTarget, 0);
  }
  virtual void MapVclDataToQuillTranslate(const void* aSource, void* aTarget)
  {
    if (!Translating())
      return MapVclDataToQuill(aSource, aTarget);
    StoreText(ToStoragePage(ClientText(aSource, false), false, u".MapVclDataToQuillTranslate"), aTarget);
  }
  virtual void MapQuillDataToVclTranslatePadded(const void* aSource, void* aTarget)
  {
    if (!Translating())
      return MapQuillDataToVclPadded(aSource, aTarget);
    ToVcl(ToClientPage(Stored(aSource)), aTarget, fPaddedWidth);
  }
  virtual void MapVclDataToQuillTranslatePadded(const void* aSource, void* aTarget)
  {
    if (!Translating())
      return MapVclDataToQuillPadded(aSource, aTarget);
    // The text is not trimmed as bytes here; ToStoragePage trims it after widening, where a blank
    // is a whole character and cannot be mistaken for part of another one.
    StoreText(ToStoragePage(ClientText(aSource, false), true, PaddedTranslateAction()), aTarget);
  }

  uint16_t StorageCodePage() const { return fCodePage; }

 protected:
  // The stored characters of an engine value.
  virtual std::string_view Stored(const void* aSource) const = 0;
  // Writes characters as an engine value (the rest of the field zeroed).
  virtual void StoreText(std::string_view aText, void* aTarget) const = 0;
  // The action text of a failing translation of the padded variant.
  virtual const char16_t* PaddedTranslateAction() const { return u".MapVclDataToQuillTranslate"; }

  // The characters, then blanks up to aWidth, then the zero byte.
  void ToVcl(std::string_view aText, void* aTarget, size_t aWidth) const
  {
    char* out = static_cast<char*>(aTarget);
    // Cuts to the units, so the target needs fUnits + 1 bytes at most. With 5 units and a width of
    // 4, "AB" becomes "AB", two blanks and a zero byte at index 4.
    size_t n = std::min(aText.size(), static_cast<size_t>(fUnits));
    std::memcpy(out, aText.data(), n);
    // Text longer than the width is not cut to it; the padding is then empty. The end cannot pass
    // fUnits, because the width is limited to that in the constructor.
    size_t end = std::max(n, aWidth);
    std::memset(out + n, ' ', end - n);
    out[end] = '\0';
  }

 private:
  // The bound field transliterates and holds another code page than the
  // stored one.
  bool Translating() const
  {
    // The test of fField has to come first, since the other two use it. BindField gives a
    // transliterating field the storage code page, so this is true only if the field holds another
    // page afterwards.
    return fField && fField->Transliterate() && ClientCodePage() != fCodePage;
  }
  uint32_t ClientCodePage() const
  {
    // CP_ACP stands for the system's code page and is replaced by its real number; otherwise the
    // comparison with the storage page would find a difference where there is none.
    return fField->CodePage() == platform::CP_ACP ? platform::GetACP() : fField->CodePage();
  }

  // Characters of a platform buffer: at most units of its zero-terminated
  // text; without trailing blanks when aTrim.
  std::string_view ClientText(const void* aSource, bool aTrim) const
  {
    const char* text = static_cast<const char*>(aSource);
    // The length is bounded by the units before any trimming, so the loop below looks only at
    // characters inside the field.
    size_t n = BoundedLength(text, static_cast<size_t>(fUnits));
    while (aTrim && n > 0 && text[n - 1] == ' ')
      --n;
    return std::string_view(text, n);
  }

  [[noreturn]] static void RaiseConversion(platform::TConvertResult aResult)
  {
    // Turns the converter's result into an OS error code, as the raising helper reports the last
    // OS error. The helper must not return, since this function is declared noreturn.
    platform::SetLastOSError(aResult == platform::TConvertResult::crBufferTooSmall ? ENOBUFS : EINVAL);
    qvRaiseLastOSErrorUnknown();
  }

  // Stored characters in the field's code page (through the scratch
  // buffers, sized to the field).
  std::string_view ToClientPage(std::string_view aStored)
  {
    size_t wide = 0, narrow = 0;
    // Goes by way of UTF-16: storage page to fWide, then fWide to the field's page in fNarrow.
    auto r = platform::MultiByteToWideBuf(fCodePage, aStored, fWide.data(), fWide.size(), wide);
    if (r != platform::TConvertResult::crOk)
      RaiseConversion(r);
    // Only fUnits bytes are offered although the buffer has one more, so text that grows too long
    // in the field's page raises instead of being cut.
    r = platform::WideToMultiByteBuf(ClientCodePage(), std::u16string_view(fWide.data(), wide), fNarrow.data(),
                                     static_cast<size_t>(fUnits), narrow);
    if (r != platform::TConvertResult::crOk)
      RaiseConversion(r);
    // A view into the scratch buffer, valid until the next translation by this mapper; callers
    // copy it out at once.
    return std::string_view(fNarrow.data(), narrow);
  }

  // Client characters in the storage code page; with aTrim without
  // trailing blanks. A text that does not fit the field raises.
  std::string_view ToStoragePage(std::string_view aClient, bool aTrim, const char16_t* aAction)
  {
    size_t wide = 0, narrow = 0;
    auto r = platform::MultiByteToWideBuf(ClientCodePage(), aClient, fWide.data(), fWide.size(), wide);
    if (r != platform::TConvertResult::crOk)
      RaiseConversion(r);
    // Trimming before the conversion to storage also lets a value fit whose trailing blanks alone
    // would have exceeded the field.
    while (aTrim && wide > 0 && fWide[wide - 1] == u' ')
      --wide;
    r = platform::WideToMultiByteBuf(fCodePage, std::u16string_view(fWide.data(), wide), fNarrow.data(),
                                     static_cast<size_t>(fUnits), narrow);
    // Told apart from other failures because the user can act on it: in a field of 10 units, six
    // characters that take two bytes each in UTF-8 need 12 and do not fit.
    if (r == platform::TConvertResult::crBufferTooSmall)
      throw EqvDatabaseError(qvNoCode, kInsufficientFieldSize);
    if (r != platform::TConvertResult::crOk) {
      platform::SetLastOSError(EINVAL);
      qvRaiseLastOSError(ClassName() + aAction);
    }
    return std::string_view(fNarrow.data(), narrow);
  }

  // Not owned; null until BindField succeeds, and Translating is false as long as it is.
  platform::TStringField* fField = nullptr;
  uint16_t fCodePage = 0;
  std::vector<char16_t> fWide;
  // Holds the result of a translation in either direction, so the result of one is lost when the
  // next begins.
  std::vector<char> fNarrow;
};
QV_PER_FIELD_RECORD(TqvBaseStringVclFieldMapper, TqvBasePaddingVclFieldMapper, qvtNullString, ftString,
                    &PaddingGetFieldDefInfo, &PaddingAddFieldDescriptor, &UnitsOfAnsiSize, nullptr)

class TqvShortStringVclFieldMapper : public TqvBaseStringVclFieldMapper {
  QV_CLASS_META(TqvShortStringVclFieldMapper, TqvVclFieldMapperClass)
 public:
  using TqvBaseStringVclFieldMapper::TqvBaseStringVclFieldMapper;

 protected:
  std::string_view Stored(const void* aSource) const override
  {
    const char* bytes = static_cast<const char*>(aSource);
    // The length byte is read without a sign, so lengths above 127 do not turn negative, and is
    // limited to the units: a length of 30 in a field of 20 yields 20 characters.
    size_t n = std::min<size_t>(static_cast<uint8_t>(bytes[0]), static_cast<size_t>(fUnits));
    return std::string_view(bytes + 1, n);
  }
  void StoreText(std::string_view aText, void* aTarget) const override
  {
    uint8_t* out = Bytes(aTarget);
    size_t n = std::min(aText.size(), static_cast<size_t>(fUnits));
    // Clears the length byte and all characters first, so nothing of a longer older value remains
    // behind the new one. The length is stored in a single byte, so fUnits must not exceed 255.
    std::memset(out, 0, static_cast<size_t>(fUnits) + 1);
    out[0] = static_cast<uint8_t>(n);
    std::memcpy(out + 1, aText.data(), n);
  }
  const char16_t* PaddedTranslateAction() const override { return u".MapVclDataToQuillTranslatePadded"; }
};
QV_PER_FIELD_RECORD(TqvShortStringVclFieldMapper, TqvBaseStringVclFieldMapper, qvtShortString, ftString,
                    &PaddingGetFieldDefInfo, &PaddingAddFieldDescriptor, &UnitsOfAnsiSize,
                    &NewMapper<TqvShortStringVclFieldMapper>)

class TqvNullStringVclFieldMapper : public TqvBaseStringVclFieldMapper {
  QV_CLASS_META(TqvNullStringVclFieldMapper, TqvVclFieldMapperClass)
 public:
  using TqvBaseStringVclFieldMapper::TqvBaseStringVclFieldMapper;

  // Unpadded text kept as it is stored (every string field of a scan): read
  // by one call instead of the member and its two virtual steps.
  void SelectConverters(TqvFieldConverter& aToVcl, TqvFieldConverter& aFromVcl) override
  {
    // The base makes the choice first; only if it chose the plain unpadded pair is the function
    // exchanged. Self stays as set, and padded or code page fields keep their member calls.
    TqvBaseStringVclFieldMapper::SelectConverters(aToVcl, aFromVcl);
    if (aToVcl.Fn == &CallMember<TqvInstantiatedVclFieldMapper, &TqvInstantiatedVclFieldMapper::MapQuillDataToVcl>)
      aToVcl.Fn = &TextToVcl;
    if (aFromVcl.Fn == &CallMember<TqvInstantiatedVclFieldMapper, &TqvInstantiatedVclFieldMapper::MapVclDataToQuill>)
      aFromVcl.Fn = &TextFromVcl;
  }

  // The characters of a converter that stores the text as it is given.
  static int32_t TextUnitsOf(const TqvFieldConverter& aConverter) noexcept
  {
    // The function's address proves that Self is a mapper of this class, which makes the cast
    // below valid. Any other converter answers 0.
    if (aConverter.Fn != &TextFromVcl || !aConverter.Self)
      return 0;
    return static_cast<const TqvNullStringVclFieldMapper*>(aConverter.Self)->fUnits;
  }
  // The characters of a converter that hands out the text as it is stored.
  static int32_t ReadTextUnitsOf(const TqvFieldConverter& aConverter) noexcept
  {
    // The counterpart for reading: it compares with TextToVcl, so a converter for writing answers
    // 0 here.
    if (aConverter.Fn != &TextToVcl || !aConverter.Self)
      return 0;
    return static_cast<const TqvNullStringVclFieldMapper*>(aConverter.Self)->fUnits;
  }

 protected:
  std::string_view Stored(const void* aSource) const override
  {
    const char* text = static_cast<const char*>(aSource);
    // Text that fills the field without a zero is taken as fUnits characters long, so reading
    // stops at the field's end.
    return std::string_view(text, BoundedLength(text, static_cast<size_t>(fUnits)));
  }
  void StoreText(std::string_view aText, void* aTarget) const override
  {
    uint8_t* out = Bytes(aTarget);
    size_t n = std::min(aText.size(), static_cast<size_t>(fUnits));
    // Zeroes fUnits + 1 bytes before the copy, which ends the text in any case and makes equal
    // texts equal in all their bytes.
    std::memset(out, 0, static_cast<size_t>(fUnits) + 1);
    std::memcpy(out, aText.data(), n);
  }

 private:
  static void TextToVcl(TqvBaseVclFieldMapper* aSelf, const void* aSource, void* aTarget)
  {
    const auto* self = static_cast<const TqvNullStringVclFieldMapper*>(aSelf);
    // The qualified name calls Stored directly instead of through the virtual table. An override
    // of Stored in a derived class would be passed over here.
    self->ToVcl(self->TqvNullStringVclFieldMapper::Stored(aSource), aTarget, 0);
  }
  static void TextFromVcl(TqvBaseVclFieldMapper* aSelf, const void* aSource, void* aTarget)
  {
    // Skips the virtual call of the mapping step; StoreText inside it is still called virtually.
    static_cast<TqvNullStringVclFieldMapper*>(aSelf)->TqvBaseStringVclFieldMapper::MapVclDataToQuill(aSource, aTarget);
  }
};
QV_PER_FIELD_RECORD(TqvNullStringVclFieldMapper, TqvBaseStringVclFieldMapper, qvtNullString, ftString,
                    &PaddingGetFieldDefInfo, &PaddingAddFieldDescriptor, &UnitsOfAnsiSize,
                    &NewMapper<TqvNullStringVclFieldMapper>)

// UTF-16 text: up to units characters and a zero unit.
class TqvWideStringVclFieldMapper : public TqvBasePaddingVclFieldMapper {
  QV_CLASS_META(TqvWideStringVclFieldMapper, TqvVclFieldMapperClass)
 public:
  using TqvBasePaddingVclFieldMapper::TqvBasePaddingVclFieldMapper;

  void MapQuillDataToVcl(const void* aSource, void* aTarget) override { ToVcl(aSource, aTarget, 0); }
  void MapQuillDataToVclPadded(const void* aSource, void* aTarget) override
  {
    ToVcl(aSource, aTarget, fPaddedWidth);
  }
  void MapVclDataToQuill(const void* aSource, void* aTarget) override { FromVcl(aSource, aTarget, false); }
  void MapVclDataToQuillPadded(const void* aSource, void* aTarget) override { FromVcl(aSource, aTarget, true); }

 private:
  // Engine records are packed, so the characters are moved as bytes.
  static char16_t Unit(const void* aText, size_t aIndex)
  {
    // Loads through a byte address, so a string at an odd offset in the record can be read.
    return Load<char16_t>(Bytes(aText) + aIndex * 2);
  }
  static void PutUnit(void* aText, size_t aIndex, char16_t aUnit) { Store(Bytes(aText) + aIndex * 2, aUnit); }

  size_t Length(const void* aText) const
  {
    // Counts UTF-16 units and stops at fUnits if no zero is found. A character made of a surrogate
    // pair counts as two.
    size_t n = 0;
    while (n < static_cast<size_t>(fUnits) && Unit(aText, n) != 0)
      ++n;
    return n;
  }

  void ToVcl(const void* aSource, void* aTarget, size_t aWidth) const
  {
    size_t n = Length(aSource);
    // memmove allows source and target to overlap. Text longer than the width keeps its full
    // length; shorter text is filled with blanks to the width and then ended by a zero unit.
    std::memmove(aTarget, aSource, n * 2);
    size_t end = std::max(n, aWidth);
    for (size_t i = n; i < end; ++i)
      PutUnit(aTarget, i, u' ');
    PutUnit(aTarget, end, u'\0');
  }

  void FromVcl(const void* aSource, void* aTarget, bool aTrim) const
  {
    size_t n = Length(aSource);
    while (aTrim && n > 0 && Unit(aSource, n - 1) == u' ')
      --n;
    // The move comes before the clearing, so an overlapping source is not erased before it is
    // read.
    std::memmove(aTarget, aSource, n * 2);
    // Clears everything from the end of the text to the terminator: 3 characters in a field of 10
    // units leave 8 units, so 16 bytes, to zero.
    std::memset(Bytes(aTarget) + n * 2, 0, (static_cast<size_t>(fUnits) + 1 - n) * 2);
  }
};
QV_PER_FIELD_RECORD(TqvWideStringVclFieldMapper, TqvBasePaddingVclFieldMapper, qvtWideString, ftWideString,
                    &PaddingGetFieldDefInfo, &PaddingAddFieldDescriptor, &UnitsOfWideSize,
                    &NewMapper<TqvWideStringVclFieldMapper>)

TqvBaseVclFieldMapper* PerFieldGetConverters(const TqvVclFieldMapperClass& aSelf, TqvFieldDescriptor* aField,
                                             TqvFieldConverter& aToVcl, TqvFieldConverter& aFromVcl)
{
  // Only the abstract classes have no Create, so reaching this means that one of them was
  // registered by mistake.
  if (!aSelf.Create)
    platform::AssertionFailure();
  // The cast holds as long as each Create entry makes a class derived from
  // TqvInstantiatedVclFieldMapper.
  auto* mapper = static_cast<TqvInstantiatedVclFieldMapper*>(aSelf.Create(aField));
  mapper->SelectConverters(aToVcl, aFromVcl);
  // The new object goes to the caller together with the converters that point to it.
  return mapper;
}

// ---------------------------------------------------------------------------
// Registration tables

const TqvVclFieldMapperClass* gByEngineType[qvFieldTypeCount] = {};
// Null entries mark types without a mapper. The index is checked in the two lookup functions, not
// here.
const TqvVclFieldMapperClass* gByVclType[platform::FieldTypeCount] = {};

}  // namespace

#undef QV_STATIC_MAPPER
#undef QV_PER_FIELD_RECORD
#undef QV_MAPPER_CLASS
#undef QV_MAPPER_RECORD

// Has to run before any lookup. Running it again writes the same entries, so a repeated call does
// no harm to the tables.
void qvdbConversionInitialize()
{
  static const TqvVclFieldMapperClass* const kEngineMappers[] = {
      &TqvBooleanVclFieldMapper::ClassInfo,    &TqvAnsiCharVclFieldMapper::ClassInfo,
      &TqvWideCharVclFieldMapper::ClassInfo,   &TqvByte8VclFieldMapper::ClassInfo,
      &TqvWord16VclFieldMapper::ClassInfo,     &TqvWord32VclFieldMapper::ClassInfo,
      &TqvInt8VclFieldMapper::ClassInfo,       &TqvInt16VclFieldMapper::ClassInfo,
      &TqvInt32VclFieldMapper::ClassInfo,      &TqvInt64VclFieldMapper::ClassInfo,
      &TqvAutoIncVclFieldMapper::ClassInfo,    &TqvSingleVclFieldMapper::ClassInfo,
      &TqvDoubleVclFieldMapper::ClassInfo,     &TqvExtendedVclFieldMapper::ClassInfo,
      &TqvCurrencyVclFieldMapper::ClassInfo,   &TqvDateVclFieldMapper::ClassInfo,
      &TqvTimeVclFieldMapper::ClassInfo,       &TqvDateTimeVclFieldMapper::ClassInfo,
      &TqvIntervalVclFieldMapper::ClassInfo,   &TqvBlobVclFieldMapper::ClassInfo,
      &TqvMemoVclFieldMapper::ClassInfo,       &TqvGraphicVclFieldMapper::ClassInfo,
      &TqvByteArrayVclFieldMapper::ClassInfo,  &TqvShortStringVclFieldMapper::ClassInfo,
      &TqvNullStringVclFieldMapper::ClassInfo, &TqvWideStringVclFieldMapper::ClassInfo,
      &TqvRecRevVclFieldMapper::ClassInfo,     &TqvGuidVclFieldMapper::ClassInfo,
      &TqvBcdVclFieldMapper::ClassInfo,        &TqvWideMemoVclFieldMapper::ClassInfo,
  };
  // The index comes from the class record itself, so two listed classes with the same engine type
  // would overwrite each other and the later one would win.
  for (const TqvVclFieldMapperClass* mapper : kEngineMappers)
    gByEngineType[mapper->EngineFieldType] = mapper;
  // Spelled out and not derived from the first table, because several engine types share one
  // platform type. ftWord, for example, is shown for qvtByte and qvtWord16, and a new ftWord field
  // is made as qvtWord16.
  static const struct {
    TFieldType Type;
    const TqvVclFieldMapperClass* Mapper;
  } kVclMappers[] = {
      {platform::ftBoolean, &TqvBooleanVclFieldMapper::ClassInfo},
      {platform::ftWord, &TqvWord16VclFieldMapper::ClassInfo},
      {platform::ftLongWord, &TqvWord32VclFieldMapper::ClassInfo},
      {platform::ftSmallint, &TqvInt16VclFieldMapper::ClassInfo},
      {platform::ftInteger, &TqvInt32VclFieldMapper::ClassInfo},
      {platform::ftLargeint, &TqvInt64VclFieldMapper::ClassInfo},
      {platform::ftAutoInc, &TqvAutoIncVclFieldMapper::ClassInfo},
      {platform::ftFloat, &TqvDoubleVclFieldMapper::ClassInfo},
      {platform::ftCurrency, &TqvCurrencyVclFieldMapper::ClassInfo},
      {platform::ftBCD, &TqvBcdVclFieldMapper::ClassInfo},
      {platform::ftGuid, &TqvGuidVclFieldMapper::ClassInfo},
      {platform::ftDate, &TqvDateVclFieldMapper::ClassInfo},
      {platform::ftTime, &TqvTimeVclFieldMapper::ClassInfo},
      {platform::ftDateTime, &TqvDateTimeVclFieldMapper::ClassInfo},
      {platform::ftBlob, &TqvBlobVclFieldMapper::ClassInfo},
      {platform::ftFmtMemo, &TqvBlobVclFieldMapper::ClassInfo},
      {platform::ftParadoxOle, &TqvBlobVclFieldMapper::ClassInfo},
      {platform::ftDBaseOle, &TqvBlobVclFieldMapper::ClassInfo},
      {platform::ftTypedBinary, &TqvBlobVclFieldMapper::ClassInfo},
      {platform::ftMemo, &TqvMemoVclFieldMapper::ClassInfo},
      {platform::ftWideMemo, &TqvWideMemoVclFieldMapper::ClassInfo},
      {platform::ftGraphic, &TqvGraphicVclFieldMapper::ClassInfo},
      {platform::ftBytes, &TqvByteArrayVclFieldMapper::ClassInfo},
      {platform::ftString, &TqvNullStringVclFieldMapper::ClassInfo},
      {platform::ftFixedChar, &TqvNullStringVclFieldMapper::ClassInfo},
      {platform::ftWideString, &TqvWideStringVclFieldMapper::ClassInfo},
  };
  for (const auto& entry : kVclMappers)
    gByVclType[entry.Type] = entry.Mapper;
}

void qvdbConversionFinalize()
{
  // After this each lookup answers null: GetConverters gives empty converters and
  // VclTypeToEngineType answers false until the tables are filled again.
  std::fill(std::begin(gByEngineType), std::end(gByEngineType), nullptr);
  std::fill(std::begin(gByVclType), std::end(gByVclType), nullptr);
}

const TqvVclFieldMapperClass* TqvBaseVclFieldMapper::MapperForEngineType(TqvFieldType aType) noexcept
{
  // A type beyond the table answers null just as an unmapped one does, so callers need a single
  // test.
  return aType < qvFieldTypeCount ? gByEngineType[aType] : nullptr;
}

const TqvVclFieldMapperClass* TqvBaseVclFieldMapper::MapperForVclType(TFieldType aType) noexcept
{
  return aType < platform::FieldTypeCount ? gByVclType[aType] : nullptr;
}

TqvFieldDescriptor* TqvBaseVclFieldMapper::FieldDefToFieldDescriptor(TqvFieldsDescriptor* aFields,
                                                                    const platform::TFieldDef& aDef)
{
  // The class record decides how size and precision are passed on, which matters for BCD and for
  // padded text. A platform type without a mapper adds no field and returns null.
  const TqvVclFieldMapperClass* mapper = MapperForVclType(aDef.DataType());
  return mapper ? mapper->AddFieldDescriptor(*mapper, aFields, aDef) : nullptr;
}

int32_t TqvFieldConverter::CopyLength() const noexcept
{
  // Tells a caller how many bytes to copy when the converter is a bare copy, so that it may do
  // without the call. A converter with an object is never one, and 0 means that the converter has
  // to be called.
  if (Self)
    return 0;
  if (Fn == &CopyBytes<1>)
    return 1;
  if (Fn == &CopyBytes<2>)
    return 2;
  if (Fn == &CopyBytes<4>)
    return 4;
  if (Fn == &CopyBytes<8>)
    return 8;
  return 0;
}

int32_t TqvFieldConverter::TextUnits() const noexcept
{
  // Nonzero only for a writing converter of unpadded, untranslated zero-terminated text; its value
  // is the number of characters the field can hold, without the zero byte.
  return TqvNullStringVclFieldMapper::TextUnitsOf(*this);
}

int32_t TqvFieldConverter::ReadTextUnits() const noexcept
{
  // The same for a reading converter; short strings and wide strings answer 0.
  return TqvNullStringVclFieldMapper::ReadTextUnitsOf(*this);
}

TqvBaseVclFieldMapper* TqvBaseVclFieldMapper::GetConverters(TqvFieldDescriptor* aField, TqvFieldConverter& aToVcl,
                                                            TqvFieldConverter& aFromVcl)
{
  // Emptied first, so a hidden or unmapped field leaves no converters of an earlier call behind.
  // Since fixed-size types also return null, the converters and not the result tell whether the
  // field can be converted.
  aToVcl = {};
  aFromVcl = {};
  // The descriptor's flag marks a hidden column.
  if (aField->GetFlag())
    return nullptr;
  const TqvVclFieldMapperClass* mapper = MapperForEngineType(aField->GetType());
  return mapper ? mapper->GetConverters(*mapper, aField, aToVcl, aFromVcl) : nullptr;
}

void TqvBaseVclFieldMapper::GetFieldDefInfo(TqvFieldDescriptor* aField, TFieldType& aType,
                                            TFieldAttributes& aAttributes, int32_t& aSize)
{
  // Defaults for a type without a mapper: such a field is reported as ftUnknown with size 0, but
  // still with its hidden and required attributes.
  aType = platform::ftUnknown;
  aAttributes = platform::faNone;
  aSize = 0;
  // Hidden columns are marked read-only as well, in keeping with GetConverters, which gives them
  // no converters.
  if (aField->GetFlag())
    aAttributes |= platform::faHiddenCol | platform::faReadonly;
  if (aField->GetRequired())
    aAttributes |= platform::faRequired;
  // Called last, because the mappers for record revisions and padded text add their attributes to
  // those already collected.
  if (const TqvVclFieldMapperClass* mapper = MapperForEngineType(aField->GetType()))
    mapper->GetFieldDefInfo(*mapper, aField, aType, aAttributes, aSize);
}

bool TqvBaseVclFieldMapper::VclTypeToEngineType(TFieldType aType, int32_t aVclDataSize, int32_t& aEngineLength,
                                                TqvFieldType& aEngineType)
{
  // Set before the lookup, so the length is 0 when the result is false; aEngineType is left
  // untouched in that case.
  aEngineLength = 0;
  const TqvVclFieldMapperClass* mapper = MapperForVclType(aType);
  if (!mapper)
    return false;
  aEngineType = mapper->EngineFieldType;
  // An ftString of 21 bytes gives 20 units and an ftWideString of 42 bytes gives 20 as well. Types
  // without such a function pass 0.
  int32_t units = mapper->UnitsFromVclSize ? mapper->UnitsFromVclSize(aVclDataSize) : 0;
  int32_t decimals = 0;
  bool required = false;
  // Decimals and required are only there because the call takes them by reference; what it puts
  // into them is dropped, and the engine type and length are the results.
  TqvFieldDescriptor::AdjustTypeAttributes(aEngineType, units, decimals, required, aEngineLength);
  return true;
}

}  // namespace quill
