/*
 * Defines two fixed-length key formats for full-text tokens, each as a descriptor that holds and
 * streams the settings and an engine that builds, compares and decodes keys. An engine checks its
 * descriptor's class, copies the settings at construction and derives its byte offsets from the
 * maximum token size. Building cuts a token to that size, stores its unit count before the text
 * and zero-fills the rest. Comparing caps the stored counts again and hands both token areas to
 * one shared routine, which uses the collation of the locale or, without one, the raw bytes. The
 * initialize function registers descriptors before engines, and the finalize function undoes this
 * in reverse.
 */
#include "engine/server/fulltext/qvsdKeyEngineToken.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "platform/Filer.h"
#include "platform/Locales.h"
#include "platform/Variants.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

QV_IMPLEMENT_ITEM_CLASS(TqvBitArrayTokenKeyDescriptor, TqvBaseKeyDescriptor, TqvKeyDescriptorClass,
                        EqvBitArrayTokenKeyDescriptorException,
                        &qvKeyDescriptorFactory<TqvBitArrayTokenKeyDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvMainIndexTokenKeyDescriptor, TqvBaseKeyDescriptor, TqvKeyDescriptorClass,
                        EqvMainIndexTokenKeyDescriptorException,
                        &qvKeyDescriptorFactory<TqvMainIndexTokenKeyDescriptor>)
QV_IMPLEMENT_ENGINE_CLASS(TqvBitArrayTokenKeyEngine, TqvBaseKeyEngine, TqvKeyEngineClass,
                          &qvKeyEngineFactory<TqvBitArrayTokenKeyEngine>, &TqvBitArrayTokenKeyEngine::CheckDescriptor,
                          &TqvBitArrayTokenKeyEngine::CanRebuildFromRecords)
QV_IMPLEMENT_ENGINE_CLASS(TqvMainIndexTokenKeyEngine, TqvBaseKeyEngine, TqvKeyEngineClass,
                          &qvKeyEngineFactory<TqvMainIndexTokenKeyEngine>,
                          &TqvMainIndexTokenKeyEngine::CheckDescriptor,
                          &TqvMainIndexTokenKeyEngine::CanRebuildFromRecords)

namespace {

bool IsTokenHighSurrogate(char16_t c) noexcept
{
  return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) noexcept
{
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Numbers are stored low byte first and read byte by byte, so a key may lie at any address.
uint16_t Load16(const uint8_t* p) noexcept
{
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void Store16(uint8_t* p, uint16_t aValue) noexcept
{
  p[0] = static_cast<uint8_t>(aValue);
  p[1] = static_cast<uint8_t>(aValue >> 8);
}

uint32_t Load32(const uint8_t* p) noexcept
{
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not overflow a
  // signed int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t aValue) noexcept
{
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(aValue >> (8 * i));
}

// The units of a token that a key keeps: at most M, and never a high
// surrogate last.
size_t KeptUnits(std::u16string_view aToken, int32_t aMaxTokenSize) noexcept
{
  // A negative maximum is raised to 0 first; converted directly to size_t it would become a huge
  // limit.
  size_t n = std::min(aToken.size(), static_cast<size_t>(std::max(aMaxTokenSize, 0)));
  // With a maximum of 3, a token of two letters and a surrogate pair is cut between the halves of
  // the pair; dropping the high half leaves 2 units.
  if (n > 0 && IsTokenHighSurrogate(aToken[n - 1]))
    --n;
  return n;
}

// The count stored at aCount, at most M: a damaged key never makes a
// comparison read beyond its token area.
uint16_t StoredCount(const uint8_t* aCount, int32_t aMaxTokenSize) noexcept
{
  return static_cast<uint16_t>(std::min<int32_t>(Load16(aCount), aMaxTokenSize));
}

// Writes unit aUnit at position aPos of a token area.
void PutUnit(uint8_t* aArea, size_t aPos, char16_t aUnit) noexcept
{
  Store16(aArea + 2 * aPos, aUnit);
}

// The token area of a key as UTF-16 text. Key bytes may lie at any
// address (inside index blocks); unaligned ones are copied into a buffer
// of the calling thread, which grows once to the largest token.
std::u16string_view TokenText(const uint8_t* aArea, uint16_t aCount, std::u16string& aScratch)
{
  // The aligned case returns a view straight into the key, so the result is valid only while the
  // key bytes, or the scratch buffer in the other case, stay unchanged.
  if (reinterpret_cast<uintptr_t>(aArea) % alignof(char16_t) == 0)
    return {reinterpret_cast<const char16_t*>(aArea), aCount};
  // The buffer never shrinks, so it may be longer than the token; the returned view therefore
  // carries aCount and not the buffer's size.
  if (aScratch.size() < aCount)
    aScratch.resize(aCount);
  std::memcpy(aScratch.data(), aArea, 2 * size_t(aCount));
  return {aScratch.data(), aCount};
}

// Two tokens of count c1 and c2 at aArea1 and aArea2: an empty token first;
// with a locale the collation (a failure raises 11047); else the bytes,
// then the counts.
int32_t CompareTokenAreas(const uint8_t* aArea1, uint16_t c1, const uint8_t* aArea2, uint16_t c2, uint32_t aLocale,
                          uint32_t aFlags)
{
  // Empty tokens are settled here, so neither the collation nor the byte comparison below sees a
  // count of 0.
  if (c1 == 0)
    return c2 > 0 ? -1 : 0;
  if (c2 == 0)
    return 1;
  if (aLocale != 0) {
    // Both views are alive during the call, so each key needs its own buffer; sharing one would
    // let the second copy overwrite the first.
    thread_local std::u16string scratch1;
    thread_local std::u16string scratch2;
    int32_t order = 0;
    if (!platform::CompareStringW(aLocale, aFlags, TokenText(aArea1, c1, scratch1), TokenText(aArea2, c2, scratch2),
                                  order))
      throw NewOSError<EqvBaseKeyEngineException>(0, u"TqvTokenKeyEngine.CompareKeys/CompareStringW");
    // The collation may find tokens with different units equal, depending on the flags, so 0 does
    // not mean identical bytes.
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  // This is byte order and not code unit order, because the low byte comes first: U+0100 is stored
  // as 00 01 and sorts before "a", stored as 61 00. When the shared part is equal, the shorter
  // token comes first, so "ab" precedes "abc".
  const int order = std::memcmp(aArea1, aArea2, 2 * size_t(std::min(c1, c2)));
  if (order != 0)
    return order < 0 ? -1 : 1;
  return c1 < c2 ? -1 : (c1 > c2 ? 1 : 0);
}

// The stored MaxTokenSize; one whose keys would not fit is refused (15498).
int32_t ReadMaxTokenSize(const TqvDictionaryItem& aItem, TReader& aReader)
{
  const int32_t value = aReader.ReadInteger();
  // The range is checked before the caller assigns the value, so a refused stream leaves the
  // descriptor's old size in place.
  if (value < 0 || value > qvMaxTokenSizeLimit)
    qvRaiseItemException(aItem.ItemClass(), qvErrIncompatibleStream);
  return value;
}

// A key length computed in 64 bits: one beyond the 32-bit range is one the
// engines refuse.
int32_t ClampedKeyLength(int64_t aLength) noexcept
{
  // A size of 1073741824 gives 2147483652 for the first key format, which becomes INT32_MAX
  // instead of wrapping around; a negative sum becomes -1.
  return static_cast<int32_t>(std::clamp<int64_t>(aLength, -1, INT32_MAX));
}

// The aCount units of a token area as a string.
std::u16string TokenString(const uint8_t* aArea, uint16_t aCount)
{
  // Copying the bytes instead of casting the pointer makes this work for unaligned keys, and the
  // result outlives the key buffer.
  std::u16string token(aCount, u'\0');
  std::memcpy(token.data(), aArea, 2 * size_t(aCount));
  return token;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvBitArrayTokenKeyDescriptor

TqvBitArrayTokenKeyDescriptor::TqvBitArrayTokenKeyDescriptor(TOwner* aOwner) : TqvBaseKeyDescriptor(aOwner) {}

void TqvBitArrayTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue)
{
  // The check comes before the assignment here and in the other setters, so when it raises, the
  // setting keeps its old value.
  CheckNotReadOnly();
  fMaxTokenSize = aValue;
}

void TqvBitArrayTokenKeyDescriptor::SetPerFieldIndex(bool aValue)
{
  CheckNotReadOnly();
  fPerFieldIndex = aValue;
}

void TqvBitArrayTokenKeyDescriptor::SetReverse(bool aValue)
{
  CheckNotReadOnly();
  fReverse = aValue;
}

void TqvBitArrayTokenKeyDescriptor::SetLocale(uint32_t aValue)
{
  CheckNotReadOnly();
  fLocale = aValue;
}

void TqvBitArrayTokenKeyDescriptor::SetFlags(uint32_t aValue)
{
  CheckNotReadOnly();
  fFlags = aValue;
}

int32_t TqvBitArrayTokenKeyDescriptor::GetKeyLength()
{
  // The parts are 2 bytes of segment, 2 of count, 2 per token unit and 2 for an optional field
  // number. A size of 10 with per-field keys gives 20 + 4 + 2 = 26. BuildTokenKey writes exactly
  // this layout, so the two must change together.
  return ClampedKeyLength(2 * int64_t(fMaxTokenSize) + 4 + (fPerFieldIndex ? 2 : 0));
}

bool TqvBitArrayTokenKeyDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  // The base comparison must run first, since the cast below relies on it to have ruled out items
  // of another class.
  if (!TqvBaseKeyDescriptor::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvBitArrayTokenKeyDescriptor*>(aOther);
  return fMaxTokenSize == other->fMaxTokenSize && fPerFieldIndex == other->fPerFieldIndex &&
         fReverse == other->fReverse && fLocale == other->fLocale && fFlags == other->fFlags;
}

void TqvBitArrayTokenKeyDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseKeyDescriptor::WriteToStream(aWriter, aVersion);
  // This is the version of the class's own part of the stream. The values after it carry no names,
  // so ReadFromStream must read them in the same order and with the same types.
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(fMaxTokenSize);
  aWriter.WriteBoolean(fPerFieldIndex);
  aWriter.WriteBoolean(fReverse);
  aWriter.WriteInteger(static_cast<int32_t>(fLocale));
  aWriter.WriteInteger(static_cast<int32_t>(fFlags));
}

void TqvBitArrayTokenKeyDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseKeyDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // The check stands before the first assignment; the base part and the version have been read
  // from the stream by then.
  CheckNotReadOnly();
  fMaxTokenSize = ReadMaxTokenSize(*this, aReader);
  fPerFieldIndex = aReader.ReadBoolean();
  fReverse = aReader.ReadBoolean();
  fLocale = static_cast<uint32_t>(aReader.ReadInteger());
  fFlags = static_cast<uint32_t>(aReader.ReadInteger());
}

// ---------------------------------------------------------------------------
// TqvMainIndexTokenKeyDescriptor

TqvMainIndexTokenKeyDescriptor::TqvMainIndexTokenKeyDescriptor(TOwner* aOwner) : TqvBaseKeyDescriptor(aOwner) {}

void TqvMainIndexTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue)
{
  CheckNotReadOnly();
  fMaxTokenSize = aValue;
}

void TqvMainIndexTokenKeyDescriptor::SetIncludeLocation(bool aValue)
{
  CheckNotReadOnly();
  fIncludeLocation = aValue;
}

void TqvMainIndexTokenKeyDescriptor::SetLocale(uint32_t aValue)
{
  CheckNotReadOnly();
  fLocale = aValue;
}

void TqvMainIndexTokenKeyDescriptor::SetFlags(uint32_t aValue)
{
  CheckNotReadOnly();
  fFlags = aValue;
}

int32_t TqvMainIndexTokenKeyDescriptor::GetKeyLength()
{
  // The parts are 2 bytes of count, 2 per token unit and 4 for an optional location, which comes
  // last. A size of 10 gives 22, or 26 with the location.
  return ClampedKeyLength(2 * int64_t(fMaxTokenSize) + 2 + (fIncludeLocation ? 4 : 0));
}

bool TqvMainIndexTokenKeyDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvBaseKeyDescriptor::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvMainIndexTokenKeyDescriptor*>(aOther);
  return fMaxTokenSize == other->fMaxTokenSize && fIncludeLocation == other->fIncludeLocation &&
         fLocale == other->fLocale && fFlags == other->fFlags;
}

void TqvMainIndexTokenKeyDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseKeyDescriptor::WriteToStream(aWriter, aVersion);
  // A target version below the threshold cannot express a location, so writing is refused rather
  // than dropping the setting silently. The base part has already been written at this point.
  if (fIncludeLocation && aVersion < qvDictTokenKeyLocationThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  // Version 2 is used only when a location is included, so a descriptor without one still produces
  // the version 1 layout.
  aWriter.WriteInteger(fIncludeLocation ? 2 : 1);
  aWriter.WriteInteger(fMaxTokenSize);
  aWriter.WriteInteger(static_cast<int32_t>(fLocale));
  aWriter.WriteInteger(static_cast<int32_t>(fFlags));
  if (fIncludeLocation)
    aWriter.WriteBoolean(true);
}

void TqvMainIndexTokenKeyDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseKeyDescriptor::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  CheckNotReadOnly();
  fMaxTokenSize = ReadMaxTokenSize(*this, aReader);
  fLocale = static_cast<uint32_t>(aReader.ReadInteger());
  fFlags = static_cast<uint32_t>(aReader.ReadInteger());
  // The version test must come first: a version 1 stream has no such value, and reading one would
  // consume bytes that belong to whatever follows.
  fIncludeLocation = version >= 2 && aReader.ReadBoolean();
}

// ---------------------------------------------------------------------------
// TqvBitArrayTokenKeyEngine

namespace {

// The class is checked before the downcast, so a descriptor of another class raises while the
// constructor's base argument is evaluated, before a member is read from it.
TqvBitArrayTokenKeyDescriptor& BitArrayDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  TqvBitArrayTokenKeyEngine::CheckDescriptor(aDescriptor);
  return *static_cast<TqvBitArrayTokenKeyDescriptor*>(aDescriptor);
}

TqvMainIndexTokenKeyDescriptor& MainIndexDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  TqvMainIndexTokenKeyEngine::CheckDescriptor(aDescriptor);
  return *static_cast<TqvMainIndexTokenKeyDescriptor*>(aDescriptor);
}

}  // namespace

TqvBitArrayTokenKeyEngine::TqvBitArrayTokenKeyEngine(TqvBaseKeyDescriptor* aDescriptor)
    : TqvBaseKeyEngine(&BitArrayDescriptor(aDescriptor)),
      fPerFieldIndex(BitArrayDescriptor(aDescriptor).GetPerFieldIndex()),
      fMaxTokenSize(BitArrayDescriptor(aDescriptor).GetMaxTokenSize()),
      fReverse(BitArrayDescriptor(aDescriptor).GetReverse()),
      fLocale(BitArrayDescriptor(aDescriptor).GetLocale()),
      fFlags(BitArrayDescriptor(aDescriptor).GetFlags())
{
  // A negative size made a key length the base refused already.
  platform::Assert(fMaxTokenSize >= 0);
}

void TqvBitArrayTokenKeyEngine::CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  if (!platform::As<TqvBitArrayTokenKeyDescriptor>(aDescriptor))
    throw platform::EInvalidCast(u"Invalid class typecast");
}

// aKey must have room for GetKeyLength() bytes, all of which are written. The token is cut before
// it is reversed, so with a maximum of 3 "abcd" becomes "cba" and not "dcb".
void TqvBitArrayTokenKeyEngine::BuildTokenKey(uint16_t aSegment, std::u16string_view aToken, uint8_t* aKey,
                                              int16_t aFieldNumber)
{
  Store16(aKey, aSegment);
  const size_t n = KeptUnits(aToken, fMaxTokenSize);
  Store16(aKey + 2, static_cast<uint16_t>(n));
  uint8_t* area = aKey + 4;
  if (!fReverse) {
    for (size_t i = 0; i < n; ++i)
      PutUnit(area, i, aToken[i]);
  } else {
    for (size_t i = 0; i < n;) {
      // A surrogate pair moves as a whole and keeps its inner order. For the 4 units a, high, low,
      // b, the a goes to position 3, the pair to 1 and 2, and b to 0, giving b, high, low, a. An
      // unpaired surrogate is placed like an ordinary unit.
      if (IsTokenHighSurrogate(aToken[i]) && i + 1 < n && IsLowSurrogate(aToken[i + 1])) {
        PutUnit(area, n - 2 - i, aToken[i]);
        PutUnit(area, n - 1 - i, aToken[i + 1]);
        i += 2;
      } else {
        PutUnit(area, n - 1 - i, aToken[i]);
        ++i;
      }
    }
  }
  // Clearing the unused units keeps old buffer contents out of the key, so equal input gives
  // identical bytes. KeptUnits returns at most the maximum, so the subtraction cannot wrap.
  std::memset(area + 2 * n, 0, 2 * (size_t(fMaxTokenSize) - n));
  // The field number has a fixed offset after the full token area, whatever the token's length. A
  // negative number survives the cast: -1 is stored as 0xFFFF and read back as a signed value.
  if (fPerFieldIndex)
    Store16(area + 2 * size_t(fMaxTokenSize), static_cast<uint16_t>(aFieldNumber));
}

bool TqvBitArrayTokenKeyEngine::GetKeyFieldInfo(int32_t, std::u16string_view, const uint8_t*, uint16_t&,
                                                uint16_t&, bool&, const uint8_t*&, uint16_t&)
{
  // The output parameters are left untouched.
  return false;
}

IqvFieldInfo* TqvBitArrayTokenKeyEngine::GetKeyFieldIntf(int32_t)
{
  throw EqvBitArrayTokenKeyEngineException(qvErrInvalidDescNum);
}

void TqvBitArrayTokenKeyEngine::InitKey(uint8_t* aKey)
{
  if (aKey)
    std::memset(aKey, 0, GetKeyLength());
}

TqvErrorCode TqvBitArrayTokenKeyEngine::BuildKey(const uint8_t*, uint8_t*, TqvRefNr, bool)
{
  // Neither the record nor the key buffer is touched; keys of this format are made by
  // BuildTokenKey, which needs a segment, a token and a field number.
  return qvErrNotSupported;
}

// Orders by unsigned segment, then token, then signed field number. The segment comes first, so
// the keys of one segment lie together in the order.
int32_t TqvBitArrayTokenKeyEngine::CompareTokens(const uint8_t* aKey1, const uint8_t* aKey2) const
{
  const uint16_t segment1 = Load16(aKey1);
  const uint16_t segment2 = Load16(aKey2);
  if (segment1 != segment2)
    return segment1 < segment2 ? -1 : 1;
  int32_t order = CompareTokenAreas(aKey1 + 4, StoredCount(aKey1 + 2, fMaxTokenSize), aKey2 + 4,
                                    StoredCount(aKey2 + 2, fMaxTokenSize), fLocale, fFlags);
  // The field decides only between tokens that compare equal, which under a locale may include
  // tokens with different units.
  if (order == 0 && fPerFieldIndex) {
    const size_t at = 4 + 2 * size_t(fMaxTokenSize);
    const auto field1 = static_cast<int16_t>(Load16(aKey1 + at));
    const auto field2 = static_cast<int16_t>(Load16(aKey2 + at));
    order = field1 < field2 ? -1 : (field1 > field2 ? 1 : 0);
  }
  return order;
}

int32_t TqvBitArrayTokenKeyEngine::CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t, int32_t)
{
  // The field count and partial length are ignored, so a partial comparison gives the same result
  // as a full one.
  return CompareTokens(aKey1, aKey2);
}

int32_t TqvBitArrayTokenKeyEngine::CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2)
{
  return CompareTokens(aKey1, aKey2);
}

// Field 0 is the segment, 1 the token as stored, so still reversed if the engine reverses, and 2
// the field number if the key has one. Passing -1 returns all of them as an array.
void TqvBitArrayTokenKeyEngine::GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue)
{
  const int32_t count = fPerFieldIndex ? 3 : 2;
  if (aField < -1 || aField >= count)
    throw EqvBitArrayTokenKeyEngineException(qvErrInvalidDescNum);
  std::vector<platform::Variant> elements;
  elements.emplace_back(static_cast<int32_t>(Load16(aKey)));
  const uint16_t units = StoredCount(aKey + 2, fMaxTokenSize);
  // An empty token is reported as Null and not as an empty string.
  if (units == 0) {
    elements.push_back(platform::Variant::Null());
  } else {
    elements.emplace_back(TokenString(aKey + 4, units));
  }
  if (fPerFieldIndex)
    elements.emplace_back(static_cast<int32_t>(static_cast<int16_t>(Load16(aKey + 4 + 2 * size_t(fMaxTokenSize)))));
  aValue = aField == -1 ? platform::Variant::ArrayOf(std::move(elements)) : elements[size_t(aField)];
}

void TqvBitArrayTokenKeyEngine::GetCollators(std::vector<TqvCollatorUse>& aCollators) const
{
  if (fLocale != 0)
    aCollators.push_back({fLocale, fFlags});
}

// ---------------------------------------------------------------------------
// TqvMainIndexTokenKeyEngine

// The attributes of one key field; it lives as long as its engine.
class TqvMainIndexTokenKeyEngine::TFieldInfo : public IqvFieldInfo {
 public:
  TFieldInfo(TqvFieldType aType, int32_t aUnits, TqvLocaleDescriptor* aLocale)
      : fType(aType), fUnits(aUnits), fLocale(aLocale)
  {
  }
  virtual ~TFieldInfo() = default;
  // Reference counting does nothing here: releasing an interface never deletes the object, and
  // holding one does not keep it alive once the engine is gone.
  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }
  TqvFieldType GetFieldType() override { return fType; }
  int32_t GetUnits() override { return fUnits; }
  int32_t GetDecPl() override { return 0; }
  TqvLocaleDescriptor* GetLocaleDescriptor() override { return fLocale; }
  uint16_t GetStorageCodePage() override { return 0; }

 private:
  TqvFieldType fType;
  int32_t fUnits;
  // Not owned; the engine holds the descriptor, and the pointer is null when the engine has no
  // locale.
  TqvLocaleDescriptor* fLocale;
};

namespace {

constexpr char16_t kTokenName[] = u"Token";
constexpr char16_t kLocationName[] = u"Location";

}  // namespace

TqvMainIndexTokenKeyEngine::TqvMainIndexTokenKeyEngine(TqvBaseKeyDescriptor* aDescriptor)
    : TqvBaseKeyEngine(&MainIndexDescriptor(aDescriptor)),
      fMaxTokenSize(MainIndexDescriptor(aDescriptor).GetMaxTokenSize()),
      fIncludeLocation(MainIndexDescriptor(aDescriptor).GetIncludeLocation()),
      fLocale(MainIndexDescriptor(aDescriptor).GetLocale()),
      fFlags(MainIndexDescriptor(aDescriptor).GetFlags())
{
  platform::Assert(fMaxTokenSize >= 0);
  // The locale descriptor must be set up before the two field infos below, because they copy its
  // raw pointer.
  if (fLocale != 0) {
    fLocaleDescriptor.reset(qvNewItem<TqvLocaleDescriptor>(nullptr));
    fLocaleDescriptor->SetLocale(fLocale);
    fLocaleDescriptor->SetCompareFlags(fFlags);
  }
  fTokenInfo = std::make_unique<TFieldInfo>(qvtWideString, fMaxTokenSize, fLocaleDescriptor.get());
  // Created even when keys have no location; GetKeyFieldIntf then withholds it.
  fLocationInfo = std::make_unique<TFieldInfo>(qvtAutoInc, 4, fLocaleDescriptor.get());
}

// Defined here, where TFieldInfo is a complete type, because destroying the owned field infos
// needs its full definition.
TqvMainIndexTokenKeyEngine::~TqvMainIndexTokenKeyEngine() = default;

void TqvMainIndexTokenKeyEngine::CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  if (!platform::As<TqvMainIndexTokenKeyDescriptor>(aDescriptor))
    throw platform::EInvalidCast(u"Invalid class typecast");
}

// The count is at offset 0, the token at 2 and the optional location right after the full token
// area. aKey must have room for GetKeyLength() bytes; without a location in the key, aLocation is
// ignored.
void TqvMainIndexTokenKeyEngine::BuildTokenKey(std::u16string_view aToken, uint32_t aLocation, uint8_t* aKey)
{
  const size_t n = KeptUnits(aToken, fMaxTokenSize);
  Store16(aKey, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i)
    PutUnit(aKey + 2, i, aToken[i]);
  std::memset(aKey + 2 + 2 * n, 0, 2 * (size_t(fMaxTokenSize) - n));
  if (fIncludeLocation)
    Store32(aKey + 2 + 2 * size_t(fMaxTokenSize), aLocation);
}

bool TqvMainIndexTokenKeyEngine::GetKeyFieldInfo(int32_t aIndex, std::u16string_view aName, const uint8_t* aKey,
                                                 uint16_t& aType, uint16_t& aUnits, bool& aIsNull,
                                                 const uint8_t*& aData, uint16_t& aCodePage)
{
  // A name that is not empty overrides aIndex. An unknown name returns before any output is set.
  if (!aName.empty()) {
    aIndex = KeyFieldIndexByName(aName);
    if (aIndex < 0)
      return false;
  }
  aCodePage = 0;
  if (aIndex == 0) {
    aType = qvtWideString;
    // Without a key this describes the column itself: the units are the maximum size, and the
    // value is null with no data. With a key the units are the stored count, and aData points into
    // the key, so it is valid only as long as the key bytes are.
    const uint16_t count = aKey ? StoredCount(aKey, fMaxTokenSize) : 0;
    aUnits = aKey ? count : static_cast<uint16_t>(fMaxTokenSize);
    aIsNull = count == 0;
    aData = count == 0 ? nullptr : aKey + 2;
    return true;
  }
  if (aIndex == 1 && fIncludeLocation) {
    aType = qvtAutoInc;
    aUnits = 4;
    aIsNull = aKey == nullptr;
    // The location is the last 4 bytes: with a size of 10 the key has 26 bytes and the location
    // starts at 22, where BuildTokenKey stored it.
    aData = aKey ? aKey + GetKeyLength() - 4 : nullptr;
    return true;
  }
  return false;
}

int32_t TqvMainIndexTokenKeyEngine::KeyFieldIndexByName(std::u16string_view aName) const
{
  if (platform::SameText(aName, kTokenName))
    return 0;
  // The location's name is matched only when keys carry one, so a successful lookup always gives
  // an index that GetKeyFieldInfo accepts.
  if (fIncludeLocation && platform::SameText(aName, kLocationName))
    return 1;
  return -1;
}

IqvFieldInfo* TqvMainIndexTokenKeyEngine::GetKeyFieldIntf(int32_t aIndex)
{
  if (aIndex == 0)
    return fTokenInfo.get();
  if (aIndex == 1 && fIncludeLocation)
    return fLocationInfo.get();
  // An unknown index gives null here, whereas the other engine raises, so callers must test the
  // result.
  return nullptr;
}

void TqvMainIndexTokenKeyEngine::InitKey(uint8_t* aKey)
{
  if (aKey)
    std::memset(aKey, 0, GetKeyLength());
}

TqvErrorCode TqvMainIndexTokenKeyEngine::BuildKey(const uint8_t*, uint8_t*, TqvRefNr, bool)
{
  // A record alone yields no key here: the result says so, and the key buffer stays untouched.
  // Keys come from BuildTokenKey.
  return qvKeyNotInIndex;
}

int32_t TqvMainIndexTokenKeyEngine::CompareCounted(const uint8_t* aKey1, uint16_t aCount1, const uint8_t* aKey2,
                                                   uint16_t aCount2) const
{
  // The counts are passed in so that CompareKeys can shorten them for a prefix match. The location
  // takes no part, so keys that differ only in it compare equal.
  return CompareTokenAreas(aKey1 + 2, aCount1, aKey2 + 2, aCount2, fLocale, fFlags);
}

int32_t TqvMainIndexTokenKeyEngine::CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t,
                                                int32_t aPartialLength)
{
  uint16_t c1 = StoredCount(aKey1, fMaxTokenSize);
  uint16_t c2 = StoredCount(aKey2, fMaxTokenSize);
  // A length of 0 or less compares whole tokens. The two special lengths are tested only inside
  // this branch, so it works only while both constants are positive.
  if (aPartialLength > 0) {
    int32_t limit = aPartialLength;
    // Limiting both keys to the first one's count makes it a prefix: "ab" against "abcd" compares
    // 2 units and gives 0. An empty first token cuts both counts to 0 and so matches every key.
    if (aPartialLength == qvPartialLengthOfFirst)
      limit = c1;
    else if (aPartialLength == qvPartialLengthOfSecond)
      limit = c2;
    c1 = static_cast<uint16_t>(std::min<int32_t>(c1, limit));
    c2 = static_cast<uint16_t>(std::min<int32_t>(c2, limit));
  }
  return CompareCounted(aKey1, c1, aKey2, c2);
}

int32_t TqvMainIndexTokenKeyEngine::CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2)
{
  return CompareCounted(aKey1, StoredCount(aKey1, fMaxTokenSize), aKey2, StoredCount(aKey2, fMaxTokenSize));
}

void TqvMainIndexTokenKeyEngine::GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue)
{
  // Set before the range check, so aValue is Null both for an empty token and when the check
  // raises.
  aValue = platform::Variant::Null();
  if (aField < -1 || aField > GetKeyFieldCount() - 1)
    throw EqvMainIndexTokenKeyEngineException(qvErrInvalidDescNum);
  // Both -1 and 0 return the token alone; unlike the other engine, -1 builds no array and leaves
  // out the location.
  if (aField <= 0) {
    const uint16_t count = StoredCount(aKey, fMaxTokenSize);
    if (count > 0)
      aValue = platform::Variant(TokenString(aKey + 2, count));
    return;
  }
  // The location keeps its bits but becomes signed, so 0xFFFFFFFF is returned as -1. The offset
  // relies on the range check above to have ruled out keys without a location.
  aValue = platform::Variant(static_cast<int32_t>(Load32(aKey + GetKeyLength() - 4)));
}

void TqvMainIndexTokenKeyEngine::GetCollators(std::vector<TqvCollatorUse>& aCollators) const
{
  if (fLocale != 0)
    aCollators.push_back({fLocale, fFlags});
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Both functions below walk these tables, so a class added here is registered and unregistered
// without further changes.
const TqvRegisterableDescriptorClass* const kDescriptors[] = {
    &TqvBitArrayTokenKeyDescriptor::ClassInfo,
    &TqvMainIndexTokenKeyDescriptor::ClassInfo,
};

const TqvRegisterableEngineClass* const kEngines[] = {
    &TqvBitArrayTokenKeyEngine::ClassInfo,
    &TqvMainIndexTokenKeyEngine::ClassInfo,
};

}  // namespace

void qvsdKeyEngineTokenInitialize()
{
  for (const TqvRegisterableDescriptorClass* cls : kDescriptors)
    TqvBaseRegisterableDescriptor::Register(*cls);
  for (const TqvRegisterableEngineClass* cls : kEngines)
    TqvBaseRegisterableEngine::Register(*cls);
}

void qvsdKeyEngineTokenFinalize()
{
  // Engines go before descriptors, and each table is walked backwards, the exact reverse of
  // registration; a change to the order above must be mirrored here.
  for (auto it = std::rbegin(kEngines); it != std::rend(kEngines); ++it)
    TqvBaseRegisterableEngine::Unregister(**it);
  for (auto it = std::rbegin(kDescriptors); it != std::rend(kDescriptors); ++it)
    TqvBaseRegisterableDescriptor::Unregister(**it);
}

}  // namespace quill
