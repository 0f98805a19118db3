/*
 * Moves text between length-prefixed, zero-terminated and UTF-16 string storage, changing code
 * pages where needed. GetConverter accepts the type pairs of its kind and builds an instance,
 * whose Init must run before any value: it settles code pages, capacities, trimming and mode, and
 * stores a routine in PutBytes or PutWide. For each value FromField reads the source text and
 * passes it to that routine, which copies, decodes or encodes it into the target. Decoded and wide
 * text passes through the conversion's Work and Source buffers, so one conversion handles one
 * value at a time. Best fit shortens, check refuses, and a failed code page conversion raises.
 */
#include "engine/mappers/qvsdFieldMapperString.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperValues.h"
#include "platform/CodePages.h"
#include "platform/SysUtils.h"

namespace quill {

using namespace mappers;

QV_IMPLEMENT_MAPPER_OF(TqvStringMapperOf, smShortStringToShortString, "TqvShortStringToShortStringMapper")
QV_IMPLEMENT_MAPPER_OF(TqvStringMapperOf, smShortStringToNullString, "TqvShortStringToNullStringMapper")
QV_IMPLEMENT_MAPPER_OF(TqvStringMapperOf, smNullStringToNullString, "TqvNullStringToNullStringMapper")
QV_IMPLEMENT_MAPPER_OF(TqvStringMapperOf, smNullStringToShortString, "TqvNullStringToShortStringMapper")
QV_IMPLEMENT_MAPPER_OF(TqvStringMapperOf, smWideStringToAnsiString, "TqvWideStringToAnsiStringMapper")
QV_IMPLEMENT_MAPPER_OF(TqvStringMapperOf, smAnsiStringToWideString, "TqvAnsiStringToWideStringMapper")
QV_IMPLEMENT_MAPPER_OF(TqvStringMapperOf, smWideStringToWideString, "TqvWideStringToWideStringMapper")

// ---------------------------------------------------------------------------
// Text helpers

namespace mappers {

// aLength is the storage length with the length byte included. A length byte beyond the field is
// cut to it: with aLength 11 a stored 200 yields 10 characters. The view points into the storage.
std::string_view ShortStringValue(const uint8_t* aStorage, int32_t aLength) noexcept
{
  const size_t capacity = aLength > 1 ? static_cast<size_t>(aLength - 1) : 0;
  const size_t n = aStorage[0] < capacity ? aStorage[0] : capacity;
  return {reinterpret_cast<const char*>(aStorage + 1), n};
}

// The last byte is reserved for the terminator and not searched, so a value without a zero ends
// after aLength - 1 characters.
std::string_view NullStringValue(const uint8_t* aStorage, int32_t aLength) noexcept
{
  const size_t capacity = aLength > 1 ? static_cast<size_t>(aLength - 1) : 0;
  const void* zero = std::memchr(aStorage, 0, capacity);
  const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - aStorage) : capacity;
  return {reinterpret_cast<const char*>(aStorage), n};
}

// aLength counts bytes, terminator included: 22 bytes hold 10 units, and 3 or fewer give an empty
// text. The result is a view of aBuffer, good until the buffer is next changed.
std::u16string_view WideStringValue(const uint8_t* aStorage, int32_t aLength, std::u16string& aBuffer)
{
  const size_t capacity = aLength > 3 ? static_cast<size_t>(aLength / 2 - 1) : 0;
  if (aBuffer.size() < capacity)
    aBuffer.resize(capacity);
  size_t n = 0;
  for (; n < capacity; ++n) {
    char16_t unit;
    // Copied bytewise because the storage may not be aligned for char16_t.
    std::memcpy(&unit, aStorage + 2 * n, 2);
    if (unit == 0)
      break;
    aBuffer[n] = unit;
  }
  return {aBuffer.data(), n};
}

// Removes only the character 32, not tabs or other white space; a text of blanks alone becomes
// empty.
std::string_view TrimTrailingBlanks(std::string_view aText) noexcept
{
  size_t n = aText.size();
  while (n > 0 && aText[n - 1] == ' ')
    --n;
  return aText.substr(0, n);
}

std::u16string_view TrimTrailingBlanks(std::u16string_view aText) noexcept
{
  size_t n = aText.size();
  while (n > 0 && aText[n - 1] == u' ')
    --n;
  return aText.substr(0, n);
}

// Takes at most aUnits units without splitting a surrogate pair: for "a" followed by a pair,
// aUnits 2 gives just "a". The first test also guarantees that aText[aUnits] exists when the pair
// test reads it.
std::u16string_view WholeCharPrefix(std::u16string_view aText, size_t aUnits) noexcept
{
  if (aUnits >= aText.size())
    return aText;
  if (aUnits > 0 && aText[aUnits - 1] >= 0xD800 && aText[aUnits - 1] <= 0xDBFF && aText[aUnits] >= 0xDC00 &&
      aText[aUnits] <= 0xDFFF)
    --aUnits;
  return aText.substr(0, aUnits);
}

// Tries the whole text in one call and goes character by character only if that does not fit.
// Returns false just for an invalid code page; a shortened text is a success, with aBytes written
// and aUnits taken from aText.
bool EncodeFit(uint32_t aCodePage, std::u16string_view aText, char* aOut, size_t aCapacity, size_t& aBytes,
               size_t& aUnits)
{
  aBytes = aUnits = 0;
  // An empty text succeeds before the code page is looked at.
  if (aText.empty())
    return true;
  // Every character takes one byte at least and two code units at most: no
  // more than twice the capacity in units can fit, and the cut keeps pairs
  // whole.
  const std::u16string_view text = WholeCharPrefix(aText, 2 * aCapacity);
  size_t written = 0;
  switch (platform::WideToMultiByteBuf(aCodePage, text, aOut, aCapacity, written)) {
    case platform::TConvertResult::crOk: aBytes = written, aUnits = text.size(); return true;
    case platform::TConvertResult::crInvalidCodePage: return false;
    case platform::TConvertResult::crBufferTooSmall: break;
  }
  // Character by character, up to the first that does not fit.
  aBytes = EncodeCharByChar(aCodePage, text, aOut, aCapacity, aUnits);
  return true;
}

// Writes whole characters only. In UTF-8 with capacity 4, "aéé" takes 1 + 2 bytes and stops, as
// the last character would need a fifth: 3 bytes are returned and aUnits is 2.
size_t EncodeCharByChar(uint32_t aCodePage, std::u16string_view aText, char* aOut, size_t aCapacity,
                        size_t& aUnits)
{
  size_t written = 0;
  aUnits = 0;
  for (size_t i = 0; i < aText.size();) {
    // Asking for a prefix of one unit gives an empty result only where it would split a pair,
    // which marks a character of two units.
    const size_t units = WholeCharPrefix(aText.substr(i), 1).empty() ? 2 : 1;
    char bytes[8];
    size_t n = 0;
    // Each character goes to a local buffer first, so its size is known before any of it reaches
    // aOut. A failed conversion ends the loop just as a full target does.
    if (platform::WideToMultiByteBuf(aCodePage, aText.substr(i, units), bytes, sizeof bytes, n) !=
            platform::TConvertResult::crOk ||
        written + n > aCapacity)
      break;
    std::memcpy(aOut + written, bytes, n);
    written += n;
    i += units;
    aUnits = i;
  }
  return written;
}

// The caller must have made sure that the text fits, for a ShortString within 255 bytes, as its
// length is stored in one byte.
void StoreBytes(TqvFieldType aType, std::string_view aBytes, uint8_t* aStorage) noexcept
{
  uint8_t* chars = aType == qvtShortString ? aStorage + 1 : aStorage;
  // An empty view may have a null data pointer, which memmove must not be given. memmove allows
  // the text to overlap the target, and the length or terminator is written afterwards so that it
  // cannot overwrite characters still to be moved.
  if (!aBytes.empty())
    std::memmove(chars, aBytes.data(), aBytes.size());
  if (aType == qvtShortString)
    aStorage[0] = static_cast<uint8_t>(aBytes.size());
  else
    aStorage[aBytes.size()] = 0;
}

// Needs 2 x size + 2 bytes of storage. Everything is written bytewise, so aStorage need not be
// aligned.
void StoreUnits(std::u16string_view aText, uint8_t* aStorage) noexcept
{
  if (!aText.empty())
    std::memmove(aStorage, aText.data(), aText.size() * 2);
  aStorage[2 * aText.size()] = aStorage[2 * aText.size() + 1] = 0;
}

}  // namespace mappers

namespace {

bool IsStringType(TqvFieldType aType) noexcept
{
  return aType == qvtShortString || aType == qvtNullString || aType == qvtWideString;
}

// Where the characters of an 8-bit target start.
inline char* Chars(TqvFieldType aType, uint8_t* aStorage) noexcept
{
  return reinterpret_cast<char*>(aType == qvtShortString ? aStorage + 1 : aStorage);
}

// Completes a value whose characters were encoded in place at Chars(): they are already there, and
// only the length byte or terminator is missing.
inline void FinishBytes(TqvFieldType aType, uint8_t* aStorage, size_t aCount) noexcept
{
  if (aType == qvtShortString)
    aStorage[0] = static_cast<uint8_t>(aCount);
  else
    aStorage[aCount] = 0;
}

// ---------------------------------------------------------------------------
// 8-bit text into 8-bit targets, bytes copied

template <TqvFieldType T, bool Trim>
TqvErrorCode CopyFit(TqvStringConversion& aSelf, std::string_view aText, uint8_t* aTarget)
{
  // The cut counts bytes and could split a longer character, which is why Init sends a shorter
  // target with a known multi-byte code page to the Convert routines. Trimming follows the cut:
  // "ab   c" into 4 bytes is cut to "ab" and two blanks, then stored as "ab".
  std::string_view text = aText.substr(0, aSelf.TargetCapacity());
  if constexpr (Trim)
    text = TrimTrailingBlanks(text);
  StoreBytes(T, text, aTarget);
  return kFits;
}

// Trims before measuring, so trailing blanks do not cause a refusal: "ab" with three blanks fits a
// capacity of 2. A refused value leaves the target untouched.
template <TqvFieldType T, bool Trim>
TqvErrorCode CopyCheck(TqvStringConversion& aSelf, std::string_view aText, uint8_t* aTarget)
{
  std::string_view text = aText;
  if constexpr (Trim)
    text = TrimTrailingBlanks(text);
  if (text.size() > aSelf.TargetCapacity())
    return kRefused;
  StoreBytes(T, text, aTarget);
  return kFits;
}

// ---------------------------------------------------------------------------
// UTF-16 text into 8-bit targets

template <TqvFieldType T, bool Trim>
TqvErrorCode EncodeFitTo(TqvStringConversion& aSelf, std::u16string_view aText, uint8_t* aTarget)
{
  char* out = Chars(T, aTarget);
  size_t bytes = 0, units = 0;
  // EncodeFit fails only on an invalid code page, which is an error and not a value that does not
  // fit, so it raises in best fit too.
  if (!EncodeFit(aSelf.EncodeCodePage, aText, out, aSelf.TargetCapacity(), bytes, units))
    aSelf.RaiseConversionError(u"WideCharToMultiByte");
  if constexpr (Trim) {
    // A blank is one byte 32 in every code page, and no byte of a longer
    // character is 32.
    while (bytes > 0 && out[bytes - 1] == ' ')
      --bytes;
  }
  FinishBytes(T, aTarget, bytes);
  return kFits;
}

template <TqvFieldType T, bool Trim>
TqvErrorCode EncodeCheckTo(TqvStringConversion& aSelf, std::u16string_view aText, uint8_t* aTarget)
{
  std::u16string_view text = aText;
  if constexpr (Trim)
    text = TrimTrailingBlanks(text);
  char* out = Chars(T, aTarget);
  size_t written = 0;
  switch (platform::WideToMultiByteBuf(aSelf.EncodeCodePage, text, out, aSelf.TargetCapacity(), written)) {
    case platform::TConvertResult::crOk: FinishBytes(T, aTarget, written); return kFits;
    // The encoder works directly in the target and may have left part of the text there, so a
    // refused value is closed as an empty string.
    case platform::TConvertResult::crBufferTooSmall: FinishBytes(T, aTarget, 0); return kRefused;
    default: aSelf.RaiseConversionError(u"WideCharToMultiByte");
  }
}

// 8-bit text decoded with the source's code page.
std::u16string_view Decode(TqvStringConversion& aSelf, std::string_view aText)
{
  // One unit is reserved per source byte. Any result other than crOk raises, a buffer too small
  // included. The returned view lies in the Work buffer and is overwritten by the next decode.
  char16_t* work = aSelf.WorkBuffer(aText.size());
  size_t written = 0;
  if (platform::MultiByteToWideBuf(aSelf.DecodeCodePage, aText, work, aText.size(), written) !=
      platform::TConvertResult::crOk)
    aSelf.RaiseConversionError(u"MultiByteToWideChar");
  return {work, written};
}

// Goes through UTF-16 even when both code pages are the same, because EncodeFit can then shorten
// at a character boundary.
template <TqvFieldType T, bool Trim>
TqvErrorCode ConvertFit(TqvStringConversion& aSelf, std::string_view aText, uint8_t* aTarget)
{
  return EncodeFitTo<T, Trim>(aSelf, Decode(aSelf, aText), aTarget);
}

template <TqvFieldType T, bool Trim>
TqvErrorCode ConvertCheck(TqvStringConversion& aSelf, std::string_view aText, uint8_t* aTarget)
{
  return EncodeCheckTo<T, Trim>(aSelf, Decode(aSelf, aText), aTarget);
}

// ---------------------------------------------------------------------------
// Into qvtWideString targets

template <bool Trim>
TqvErrorCode WideFit(TqvStringConversion& aSelf, std::u16string_view aText, uint8_t* aTarget)
{
  // Here the capacity counts UTF-16 units: a target of 12 bytes has 5. The cut comes first, so
  // blanks left at its end are trimmed as well.
  std::u16string_view text = WholeCharPrefix(aText, aSelf.TargetCapacity());
  if constexpr (Trim)
    text = TrimTrailingBlanks(text);
  StoreUnits(text, aTarget);
  return kFits;
}

// A refused copy leaves the target untouched, a refused decode empty.
template <bool Trim, bool EmptyOnRefusal = false>
TqvErrorCode WideCheck(TqvStringConversion& aSelf, std::u16string_view aText, uint8_t* aTarget)
{
  std::u16string_view text = aText;
  if constexpr (Trim)
    text = TrimTrailingBlanks(text);
  if (text.size() > aSelf.TargetCapacity()) {
    if constexpr (EmptyOnRefusal)
      StoreUnits({}, aTarget);
    return kRefused;
  }
  StoreUnits(text, aTarget);
  return kFits;
}

template <bool Trim>
TqvErrorCode DecodeFit(TqvStringConversion& aSelf, std::string_view aText, uint8_t* aTarget)
{
  return WideFit<Trim>(aSelf, Decode(aSelf, aText), aTarget);
}

// Blanks are trimmed from the 8-bit text, which saves decoding them, so WideCheck is called
// without its own trimming.
template <bool Trim>
TqvErrorCode DecodeCheck(TqvStringConversion& aSelf, std::string_view aText, uint8_t* aTarget)
{
  std::string_view text = aText;
  if constexpr (Trim)
    text = TrimTrailingBlanks(text);
  return WideCheck<false, true>(aSelf, Decode(aSelf, text), aTarget);
}

// A WideString source copied into a target that holds every value of it.
template <bool Trim>
TqvErrorCode WideCopy(TqvStringConversion&, std::u16string_view aText, uint8_t* aTarget)
{
  // Has no capacity test of its own; it relies on Init choosing it only when the target's storage
  // is at least as long as the source's.
  StoreUnits(Trim ? TrimTrailingBlanks(aText) : aText, aTarget);
  return kFits;
}

// ---------------------------------------------------------------------------
// Field routines: the source field's value handed to the prepared routine

template <TqvFieldType S>
TqvErrorCode FromField(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  // The readers expect a storage length, so it is rebuilt from the capacity: a WideString of 22
  // bytes has SourceCapacity 10 and passes 2 x 10 + 2 = 22. A ShortString field longer than 256
  // bytes passes 256, the most its length byte can describe.
  auto& self = *static_cast<TqvStringConversion*>(aData);
  if constexpr (S == qvtShortString)
    return self.PutBytes(self, ShortStringValue(aSource, self.SourceCapacity + 1), aTarget);
  else if constexpr (S == qvtNullString)
    return self.PutBytes(self, NullStringValue(aSource, self.SourceCapacity + 1), aTarget);
  else
    return self.PutWide(self, WideStringValue(aSource, 2 * self.SourceCapacity + 2, self.Source), aTarget);
}

template <TqvFieldType T, bool Trim>
TqvStringConversion::TBytesRoutine BytesRoutine(bool aConvert, bool aCheck)
{
  if (aConvert)
    return aCheck ? &ConvertCheck<T, Trim> : &ConvertFit<T, Trim>;
  return aCheck ? &CopyCheck<T, Trim> : &CopyFit<T, Trim>;
}

// Sets PutWide for a wide source and PutBytes for an 8-bit one; the other member is not touched,
// so only the one matching the source may be called.
template <bool Trim>
void ChooseRoutines(TqvStringConversion& aSelf, bool aWideSource, bool aConvert, bool aCheck, bool aTargetHoldsAll)
{
  switch (aSelf.TargetType) {
    case qvtWideString:
      if (aWideSource)
        aSelf.PutWide = aTargetHoldsAll ? &WideCopy<Trim> : (aCheck ? &WideCheck<Trim> : &WideFit<Trim>);
      else
        aSelf.PutBytes = aCheck ? &DecodeCheck<Trim> : &DecodeFit<Trim>;
      break;
    case qvtShortString:
      if (aWideSource)
        aSelf.PutWide = aCheck ? &EncodeCheckTo<qvtShortString, Trim> : &EncodeFitTo<qvtShortString, Trim>;
      else
        aSelf.PutBytes = BytesRoutine<qvtShortString, Trim>(aConvert, aCheck);
      break;
    default:
      if (aWideSource)
        aSelf.PutWide = aCheck ? &EncodeCheckTo<qvtNullString, Trim> : &EncodeFitTo<qvtNullString, Trim>;
      else
        aSelf.PutBytes = BytesRoutine<qvtNullString, Trim>(aConvert, aCheck);
      break;
  }
}

// Converts a storage length into characters, or units for a WideString, without the length byte or
// terminator: a ShortString of 300 bytes gives 255, a WideString of 12 gives 5. Other types, whose
// length sets no such bound, give INT32_MAX.
int32_t ValueCapacity(TqvFieldType aType, int32_t aLength) noexcept
{
  switch (aType) {
    case qvtShortString: return aLength > 256 ? 255 : (aLength > 1 ? aLength - 1 : 0);
    case qvtNullString: return aLength > 1 ? aLength - 1 : 0;
    case qvtWideString: return aLength > 3 ? aLength / 2 - 1 : 0;
    default: return INT32_MAX;
  }
}

const char16_t* TypeWord(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtShortString: return u"ShortString";
    case qvtWideString: return u"WideString";
    default: return u"NullString";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvStringConversion

void TqvStringConversion::Init(const char* aClassName, TqvFieldDescriptor* aSourceField,
                               TqvFieldDescriptor* aTargetField, bool aBestFit)
{
  ClassName = aClassName;
  TargetType = aTargetField->GetType();
  TargetLength = aTargetField->GetLength();
  const TqvFieldType sourceType = aSourceField->GetType();
  const bool stringSource = IsStringType(sourceType);
  SourceCapacity = ValueCapacity(sourceType, aSourceField->GetLength());
  // A source that is no string field has no known longest value. INT64_MAX keeps every target from
  // counting as large enough.
  const int64_t sourceLength = stringSource ? aSourceField->GetLength() : INT64_MAX;
  const bool wideSource = sourceType == qvtWideString || sourceType == qvtBlobWideMemo;
  // Trimming depends on both fields: the source's GetDecPl must be 0 and the target's above 0.
  const bool trim = aSourceField->GetDecPl() == 0 && aTargetField->GetDecPl() > 0;
  const bool check = !aBestFit;

  const uint32_t sourceCodePage = aSourceField->GetStorageCodePage();
  const uint32_t targetCodePage = aTargetField->GetStorageCodePage();
  // A field without a code page is taken to use the system's ANSI one. The raw values are kept for
  // the test below, since 8-bit text with an unstated code page on either side is copied and not
  // converted.
  DecodeCodePage = sourceCodePage != 0 ? sourceCodePage : platform::GetACP();
  EncodeCodePage = targetCodePage != 0 ? targetCodePage : platform::GetACP();

  bool convert = false;
  if (!wideSource && TargetType != qvtWideString && sourceCodePage != 0 && targetCodePage != 0) {
    if (sourceCodePage != targetCodePage) {
      convert = true;
    } else if (TargetLength < sourceLength) {
      // With equal code pages conversion matters only where a cut could split a character: UTF-8
      // into a shorter field converts, while a single-byte code page is still copied.
      const uint32_t maxCharSize = platform::MaxCharSize(targetCodePage);
      if (maxCharSize == 0) {
        // qvRaiseLastOSError reports the last OS error, so one is set first. Raising here reports
        // the bad code page at creation and not at the first value.
        platform::SetLastOSError(EINVAL);
        qvRaiseLastOSError(platform::Format(u"%s.Create/GetCPInfo", {ClassName}));
      }
      convert = maxCharSize > 1;
    }
  }
  const bool targetHoldsAll = TargetLength >= sourceLength;
  // A byte copy into a target that holds every value never refuses one.
  // Encoding UTF-16 into 8-bit text is no copy: a character may take more
  // bytes than its two (UTF-8 up to four), so the byte lengths of the two
  // fields say nothing about the fit and the check always runs.
  const bool checkCopy = check && !targetHoldsAll;
  // The whole or-expression is the condition: with any conversion or a wide side the mode stands
  // as given, and only a plain byte copy may drop its check.
  const bool fullCheck = convert || wideSource || TargetType == qvtWideString ? check : checkCopy;
  // Trimming becomes a template argument here, so the routines do not test it for each value.
  if (trim)
    ChooseRoutines<true>(*this, wideSource, convert, fullCheck, targetHoldsAll);
  else
    ChooseRoutines<false>(*this, wideSource, convert, fullCheck, targetHoldsAll);

  // The action texts name the target type, or for decoding into UTF-16 the
  // source type.
  ConversionName = TargetType == qvtWideString && !wideSource ? std::u16string(u"From") + TypeWord(sourceType)
                                                              : std::u16string(u"To") + TypeWord(TargetType);
  ConversionName += check ? u"ConvertCheck" : u"Convert";

  // Sized once for the longest field value, so converting does not allocate again. Other sources
  // have a SourceCapacity of INT32_MAX, far too much to reserve, and let WorkBuffer grow as
  // needed.
  if (stringSource) {
    Work.resize(static_cast<size_t>(SourceCapacity));
    if (wideSource)
      Source.resize(static_cast<size_t>(SourceCapacity));
  }
}

size_t TqvStringConversion::TargetCapacity() const noexcept
{
  // Counts bytes for 8-bit targets and units for a WideString, always without the length byte or
  // terminator.
  return static_cast<size_t>(ValueCapacity(TargetType, TargetLength));
}

// Returns nullptr for types that FromField cannot read.
TqvFieldMapperRoutine TqvStringConversion::FieldRoutine(TqvFieldType aSourceType) noexcept
{
  switch (aSourceType) {
    case qvtShortString: return &FromField<qvtShortString>;
    case qvtNullString: return &FromField<qvtNullString>;
    case qvtWideString: return &FromField<qvtWideString>;
    default: return nullptr;
  }
}

// Must be called directly after the failed conversion, as it reports the last OS error. The text
// after the class name reads, for example, "ToShortStringConvertCheck/WideCharToMultiByte".
void TqvStringConversion::RaiseConversionError(const char16_t* aFunction) const
{
  qvRaiseLastOSError(platform::Format(u"%s.%s/%s", {ClassName, ConversionName, aFunction}));
}

// Grows but does not shrink. Growing may move the buffer, so pointers and views from earlier calls
// must not be kept.
char16_t* TqvStringConversion::WorkBuffer(size_t aUnits)
{
  if (Work.size() < aUnits)
    Work.resize(aUnits);
  return Work.data();
}

// ---------------------------------------------------------------------------
// The seven classes

namespace {

// The types one mapper class accepts; a class with a single source or target type repeats it in
// both places.
struct TPair {
  TqvFieldType Source1, Source2, Target1, Target2;
};

// Indexed by the mapper kind K, so the rows must stay in the order of the TqvStringMapperKind
// values.
constexpr TPair kPairs[] = {
    {qvtShortString, qvtShortString, qvtShortString, qvtShortString},
    {qvtShortString, qvtShortString, qvtNullString, qvtNullString},
    {qvtNullString, qvtNullString, qvtNullString, qvtNullString},
    {qvtNullString, qvtNullString, qvtShortString, qvtShortString},
    {qvtWideString, qvtWideString, qvtShortString, qvtNullString},
    {qvtShortString, qvtNullString, qvtWideString, qvtWideString},
    {qvtWideString, qvtWideString, qvtWideString, qvtWideString},
};

}  // namespace

template <TqvStringMapperKind K>
TqvStringMapperOf<K>::TqvStringMapperOf(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter)
{
  // Init comes first because the routine in the converter works on what it prepares. The converter
  // points at the Conversion member, so this instance must outlive its use.
  Conversion.Init(ClassInfo.Name, aSourceField, aTargetField, qvMapperBestFit(aDescriptor));
  aConverter = {TqvStringConversion::FieldRoutine(aSourceField->GetType()), &Conversion};
}

template <TqvStringMapperKind K>
TqvFieldMapperPtr TqvStringMapperOf<K>::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                                     TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                                     TqvFieldMapperDescriptor* aDescriptor,
                                                     TqvFieldMapperConverter& aConverter)
{
  // Emptied first, so a pair that is declined leaves no routine behind.
  aConverter = {};
  const TPair& pair = kPairs[K];
  const TqvFieldType source = aSourceField->GetType(), target = aTargetField->GetType();
  if ((source != pair.Source1 && source != pair.Source2) || (target != pair.Target1 && target != pair.Target2))
    return nullptr;
  // The constructor fills aConverter. The caller must hold on to the returned mapper, as the
  // converter's data lies inside it.
  return TqvFieldMapperPtr(new TqvStringMapperOf<K>(aSourceField, aTargetField, aDescriptor, aConverter));
}

// A further kind needs its instantiation here, a row in kPairs and its class metadata at the top.
template class TqvStringMapperOf<smShortStringToShortString>;
template class TqvStringMapperOf<smShortStringToNullString>;
template class TqvStringMapperOf<smNullStringToNullString>;
template class TqvStringMapperOf<smNullStringToShortString>;
template class TqvStringMapperOf<smWideStringToAnsiString>;
template class TqvStringMapperOf<smAnsiStringToWideString>;
template class TqvStringMapperOf<smWideStringToWideString>;

}  // namespace quill
