/*
 * Converts a single character, 8-bit or UTF-16, into numbers, Booleans, byte arrays, characters
 * and strings. GetConverter splits the work: text targets get a mapper instance that holds the
 * code pages and the target length, while the other targets get a routine that ignores its data
 * pointer, so no instance is made. Characters for text targets pass through Decoded to UTF-16 and
 * are then encoded for the target, unless an unchanged copy will do. The source type and, where it
 * matters, the checking mode are template parameters, so each routine is fixed when the converter
 * is chosen.
 */
#include "engine/mappers/qvsdFieldMapperChar.h"

#include <cstring>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperString.h"
#include "engine/mappers/qvsdFieldMapperValues.h"
#include "platform/CodePages.h"

namespace quill {

using namespace mappers;

QV_IMPLEMENT_MAPPER_OF(TqvCharMapperOf, qvtChar, "TqvCharMapper")
QV_IMPLEMENT_MAPPER_OF(TqvCharMapperOf, qvtWideChar, "TqvWideCharMapper")

namespace {

template <TqvFieldType S>
using TMapper = TqvCharMapperOf<S>;

// The stored value without any code page. That is enough for the number and Boolean routines,
// which compare it only with ASCII digits and letters.
template <TqvFieldType S>
char16_t Character(const uint8_t* aSource) noexcept
{
  if constexpr (S == qvtChar)
    return aSource[0];
  else
    return Load<qvtWord16>(aSource);
}

template <TqvFieldType S>
[[noreturn]] void RaiseConversionError(const TMapper<S>& aSelf, const char16_t* aFunction)
{
  // The action text names the class, the conversion and the system function, for example
  // "TqvCharMapper.ToCharConvertCheck/WideCharToMultiByte".
  qvRaiseLastOSError(platform::Format(u"%s.%s/%s", {TMapper<S>::ClassInfo.Name, aSelf.ConversionName, aFunction}));
}

// ---------------------------------------------------------------------------
// Numbers and Booleans (no instance)

bool IsDigit(char16_t c) noexcept
{
  return c >= u'0' && c <= u'9';
}

template <TqvFieldType S, TqvFieldType T, bool Check>
TqvErrorCode ToNumber(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  const char16_t c = Character<S>(aSource);
  if (Check && !IsDigit(c))
    return kRefused;
  // Only the ten ASCII digits have a value, so "7" gives 7; best fit turns every other character
  // into 0, where checking has already refused it.
  const int64_t value = IsDigit(c) ? c - u'0' : 0;
  // These two targets are stored as integers scaled by 10000, so "7" is written as 70000.
  if constexpr (T == qvtCurrency || T == qvtBCD)
    Store<T>(aTarget, value * 10000);
  else
    Store<T>(aTarget, static_cast<TStoredType<T>>(value));
  return kFits;
}

template <TqvFieldType S, bool Check>
TqvErrorCode ToBoolean(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  const char16_t c = Character<S>(aSource);
  bool value;
  // The two source types follow different rules. A qvtChar is false for 0, F and N (capitals
  // only), and best fit takes everything else as true. A qvtWideChar knows no letters: best fit
  // takes the digits 1 to 9 as true and everything else as false, so "T" is true from a qvtChar
  // and false from a qvtWideChar.
  if constexpr (S == qvtChar) {
    const bool isFalse = c == u'0' || c == u'F' || c == u'N';
    if (Check && !isFalse && c != u'1' && c != u'T' && c != u'Y')
      return kRefused;
    value = !isFalse;
  } else {
    if (Check && c != u'0' && c != u'1')
      return kRefused;
    value = IsDigit(c) && c != u'0';
  }
  aTarget[0] = value ? 0xFF : 0;
  return kFits;
}

// ---------------------------------------------------------------------------
// Characters and strings

// The source character as UTF-16: a qvtChar decoded with its code page; 0
// for a zero character or a byte that decodes to nothing (a lone lead
// byte).
template <TqvFieldType S>
char16_t Decoded(const TMapper<S>& aSelf, const uint8_t* aSource)
{
  if constexpr (S == qvtWideChar) {
    return Load<qvtWord16>(aSource);
  } else {
    if (aSource[0] == 0)
      return 0;
    char16_t unit = 0;
    size_t written = 0;
    const char byte = static_cast<char>(aSource[0]);
    char16_t units[2];
    // Only an unknown code page raises an error here. After any other result the count in written
    // decides, and a count of 0 yields the zero character.
    switch (platform::MultiByteToWideBuf(aSelf.SourceCodePage, {&byte, 1}, units, 2, written)) {
      case platform::TConvertResult::crInvalidCodePage: RaiseConversionError(aSelf, u"MultiByteToWideChar");
      default: break;
    }
    if (written > 0)
      unit = units[0];
    return unit;
  }
}

// The byte copied unchanged.
TqvErrorCode CopyChar(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  aTarget[0] = aSource[0];
  return kFits;
}

// A qvtChar into a qvtChar of another code page: exactly one byte, or
// refused.
template <TqvFieldType S, bool Check>
TqvErrorCode ToChar(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  const char16_t unit = Decoded(self, aSource);
  // The zero character stands for "no character" and is stored directly, without asking the
  // encoder.
  if (unit == 0) {
    aTarget[0] = 0;
    return kFits;
  }
  char bytes[8];
  size_t n = 0;
  if (platform::WideToMultiByteBuf(self.TargetCodePage, {&unit, 1}, bytes, sizeof bytes, n) ==
      platform::TConvertResult::crInvalidCodePage)
    RaiseConversionError(self, u"WideCharToMultiByte");
  // Byte 0xE9 in code page 1252 is U+00E9, which takes two bytes in UTF-8, so n is 2 and the value
  // cannot be stored in one byte. A refusal leaves the target byte as it was.
  if (n != 1) {
    // A character of two bytes: a qvtChar source is refused under both
    // actions, a qvtWideChar source only under check.
    if (S == qvtChar || Check)
      return kRefused;
    aTarget[0] = 0;
    return kFits;
  }
  aTarget[0] = static_cast<uint8_t>(bytes[0]);
  return kFits;
}

template <TqvFieldType S>
TqvErrorCode ToWideChar(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  Store<qvtWord16>(aTarget, Decoded(*static_cast<TMapper<S>*>(aData), aSource));
  return kFits;
}

template <TqvFieldType S>
TqvErrorCode ToWideString(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  const char16_t unit = Decoded(*static_cast<TMapper<S>*>(aData), aSource);
  StoreUnits(unit == 0 ? std::u16string_view() : std::u16string_view(&unit, 1), aTarget);
  return kFits;
}

// A qvtChar copied unchanged into an 8-bit string (a zero byte makes a
// ShortString of one zero byte and an empty NullString).
template <TqvFieldType T>
TqvErrorCode CopyToString(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  StoreBytes(T, {reinterpret_cast<const char*>(aSource), 1}, aTarget);
  return kFits;
}

// The character encoded into an 8-bit string of the target's code page.
template <TqvFieldType S, TqvFieldType T, bool Check>
TqvErrorCode ToString(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  const char16_t unit = Decoded(self, aSource);
  // One byte is taken by the length byte or the terminator. GetConverter declines lengths of 0 and
  // less, so this cannot go negative; a length of 1 gives a capacity of 0, and then checking
  // refuses every character but zero.
  const size_t capacity = static_cast<size_t>(self.TargetLength - 1);
  // One character takes a few bytes at most; a refused one leaves the
  // target alone.
  char bytes[8];
  size_t n = 0;
  if (unit != 0) {
    switch (platform::WideToMultiByteBuf(self.TargetCodePage, {&unit, 1}, bytes, sizeof bytes, n)) {
      case platform::TConvertResult::crOk: break;
      default: RaiseConversionError(self, u"WideCharToMultiByte");
    }
    if (n > capacity) {
      if (Check)
        return kRefused;
      // A character cannot be cut, so best fit stores the empty string when its bytes do not all
      // fit, for example two bytes in a field of length 2.
      n = 0;
    }
  }
  StoreBytes(T, {bytes, n}, aTarget);
  return kFits;
}

template <TqvFieldType S, bool Check>
TqvFieldMapperRoutine NumberRoutine(TqvFieldType aTarget, int32_t aTargetLength)
{
  // ForType turns the runtime target type into a compile-time one, so that the matching ToNumber
  // instance can be named. For a type outside its list the result is null and the switch below
  // decides.
  if (TqvFieldMapperRoutine routine =
          ForType<qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtByte, qvtWord16, qvtWord32, qvtAutoInc, qvtRecRev,
                  qvtSingle, qvtDouble, qvtExtended, qvtCurrency, qvtBCD>(
              aTarget, [](auto t) -> TqvFieldMapperRoutine { return &ToNumber<S, decltype(t)::value, Check>; }))
    return routine;
  switch (aTarget) {
    case qvtBoolean: return &ToBoolean<S, Check>;
    case qvtByteArray:
      if (S == qvtChar)
        return &CopyBytes<1>;
      // The two bytes of a UTF-16 unit are copied whole or not at all, so a one-byte target is
      // declined in best fit too.
      return aTargetLength < 2 ? nullptr : &CopyBytes<2>;
    default: return nullptr;
  }
}

// Decides which targets get a mapper instance. The constructor handles a type without a case as a
// NullString and TargetWord names it as a wide string, so a type added here needs its own case in
// both.
bool IsTextTarget(TqvFieldType aType) noexcept
{
  return aType == qvtChar || aType == qvtWideChar || aType == qvtShortString || aType == qvtNullString ||
         aType == qvtWideString;
}

const char16_t* TargetWord(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtChar: return u"ToChar";
    case qvtWideChar: return u"ToWideChar";
    case qvtShortString: return u"ToShortString";
    case qvtNullString: return u"ToNullString";
    default: return u"ToWideString";
  }
}

}  // namespace

template <TqvFieldType S>
TqvCharMapperOf<S>::TqvCharMapperOf(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                                    TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter)
{
  TargetType = aTargetField->GetType();
  TargetLength = aTargetField->GetLength();
  // A qvtWideChar is already UTF-16, so its field is not asked for a code page; Decoded does not
  // use SourceCodePage for it.
  const uint32_t sourceCodePage = S == qvtChar ? aSourceField->GetStorageCodePage() : 0;
  const uint32_t targetCodePage = aTargetField->GetStorageCodePage();
  SourceCodePage = sourceCodePage != 0 ? sourceCodePage : platform::GetACP();
  TargetCodePage = targetCodePage != 0 ? targetCodePage : platform::GetACP();
  const bool check = !qvMapperBestFit(aDescriptor);
  // A qvtWideChar source always converts; a qvtChar only between two
  // different code pages.
  const bool convert = S == qvtWideChar || (sourceCodePage != 0 && targetCodePage != 0 &&
                                            sourceCodePage != targetCodePage);
  ConversionName = std::u16string(TargetWord(TargetType)) + u"Convert" + (check ? u"Check" : u"");
  TqvFieldMapperRoutine routine = nullptr;
  switch (TargetType) {
    case qvtChar:
      if (!convert)
        routine = &CopyChar;
      else
        routine = check ? &ToChar<S, true> : &ToChar<S, false>;
      break;
    // The wide targets have no checking variant, because one source character gives at most one
    // UTF-16 unit.
    case qvtWideChar: routine = S == qvtWideChar ? &CopyBytes<2> : &ToWideChar<S>; break;
    case qvtWideString: routine = &ToWideString<S>; break;
    case qvtShortString:
      if (!convert)
        routine = &CopyToString<qvtShortString>;
      else
        routine = check ? &ToString<S, qvtShortString, true> : &ToString<S, qvtShortString, false>;
      break;
    default:
      if (!convert)
        routine = &CopyToString<qvtNullString>;
      else
        routine = check ? &ToString<S, qvtNullString, true> : &ToString<S, qvtNullString, false>;
      break;
  }
  // The data pointer is this instance, so the converter may be called only while the mapper
  // returned by GetConverter lives.
  aConverter = {routine, this};
}

template <TqvFieldType S>
TqvFieldMapperPtr TqvCharMapperOf<S>::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                                   TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                                   TqvFieldMapperDescriptor* aDescriptor,
                                                   TqvFieldMapperConverter& aConverter)
{
  aConverter = {};
  if (aSourceField->GetType() != S)
    return nullptr;
  const TqvFieldType target = aTargetField->GetType();
  if (IsTextTarget(target)) {
    if (aTargetField->GetLength() <= 0)
      return nullptr;
    return TqvFieldMapperPtr(new TqvCharMapperOf<S>(aSourceField, aTargetField, aDescriptor, aConverter));
  }
  const bool check = !qvMapperBestFit(aDescriptor);
  // The data is tied to the class record instead of an instance, which is why nullptr is returned
  // below even when the pair is accepted.
  aConverter = ClassConverter(ClassInfo, check ? NumberRoutine<S, true>(target, aTargetField->GetLength())
                                               : NumberRoutine<S, false>(target, aTargetField->GetLength()));
  return nullptr;
}

// The member templates are defined in this source file, so the two supported source types are
// instantiated here for other translation units to link to.
template class TqvCharMapperOf<qvtChar>;
template class TqvCharMapperOf<qvtWideChar>;

}  // namespace quill
