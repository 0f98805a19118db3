/*
 * Turns a byte array into another byte array, a GUID or a string. The constructor compares the
 * field lengths and code pages once and picks either a plain copy or a routine that goes through
 * UTF-16; a pair that cannot work gets no routine. The routines receive the mapper instance as
 * their data pointer and rely on the limits fixed there. The decoding routines share the
 * instance's Work buffer, so one instance must not run two conversions at the same time.
 */
#include "engine/mappers/qvsdFieldMapperByteArray.h"

#include <cstring>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperString.h"
#include "engine/mappers/qvsdFieldMapperValues.h"
#include "platform/CodePages.h"

namespace quill {

using namespace mappers;

QV_IMPLEMENT_CLASS_META(TqvByteArrayMapper, TqvBaseFieldMapper, TqvFieldMapperClass,
                        &TqvByteArrayMapper::GetConverter)

namespace {

TqvByteArrayMapper& Self(void* aData)
{
  return *static_cast<TqvByteArrayMapper*>(aData);
}

[[noreturn]] void RaiseConversionError(const TqvByteArrayMapper& aSelf, const char16_t* aFunction)
{
  qvRaiseLastOSError(
      platform::Format(u"%s.%s/%s", {TqvByteArrayMapper::ClassInfo.Name, aSelf.ConversionName, aFunction}));
}

// The source's bytes decoded; nothing for a first byte of zero.
std::u16string_view DecodeBytes(TqvByteArrayMapper& aSelf, std::string_view aBytes)
{
  if (aBytes.empty() || aBytes[0] == 0)
    return {};
  // Work holds one UTF-16 unit per source byte; in UTF-8, for instance, a four-byte character
  // needs only two units. The constructor sizes it to SourceLength for the decoding routines, so
  // their calls do not allocate.
  if (aSelf.Work.size() < aBytes.size())
    aSelf.Work.resize(aBytes.size());
  size_t written = 0;
  if (platform::MultiByteToWideBuf(aSelf.SourceCodePage, aBytes, aSelf.Work.data(), aSelf.Work.size(), written) !=
      platform::TConvertResult::crOk)
    RaiseConversionError(aSelf, u"MultiByteToWideChar");
  // The view points into Work and is valid only until the next DecodeBytes call on the same
  // instance.
  return {aSelf.Work.data(), written};
}

std::string_view Bytes(const TqvByteArrayMapper& aSelf, const uint8_t* aSource)
{
  return {reinterpret_cast<const char*>(aSource), static_cast<size_t>(aSelf.SourceLength)};
}

TqvErrorCode CopyPrefix(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  if (Self(aData).CopyCount > 0)
    std::memcpy(aTarget, aSource, static_cast<size_t>(Self(aData).CopyCount));
  return kFits;
}

template <TqvFieldType T>
TqvErrorCode CopyString(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  // CopyCount is at most SourceLength and the target's capacity. A 10-byte source and a
  // ShortString field of 6 bytes give a capacity of 5, so the first 5 bytes are stored.
  StoreBytes(T, Bytes(Self(aData), aSource).substr(0, static_cast<size_t>(Self(aData).CopyCount)), aTarget);
  return kFits;
}

template <TqvFieldType T, bool Check>
TqvErrorCode ConvertString(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  TqvByteArrayMapper& self = Self(aData);
  const std::u16string_view text = DecodeBytes(self, Bytes(self, aSource));
  // The text is encoded directly into the target, after the length byte of a ShortString, so
  // StoreBytes below receives text that already lies in its final place.
  char* out = reinterpret_cast<char*>(T == qvtShortString ? aTarget + 1 : aTarget);
  // One byte of the field goes to the length byte or the terminator, and a length byte counts no
  // further than 255: a ShortString field of 21 bytes holds 20, one of 300 bytes holds 255 rather
  // than 299.
  const size_t capacity = static_cast<size_t>(self.TargetLength - 1 > 255 && T == qvtShortString
                                                  ? 255
                                                  : self.TargetLength - 1);
  size_t bytes = 0;
  if constexpr (Check) {
    switch (platform::WideToMultiByteBuf(self.TargetCodePage, text, out, capacity, bytes)) {
      case platform::TConvertResult::crOk: break;
      // The encoder may have written part of the text before it ran out of room, so the target is
      // set to the empty string before the refusal.
      case platform::TConvertResult::crBufferTooSmall: StoreBytes(T, {}, aTarget); return kRefused;
      default: RaiseConversionError(self, u"WideCharToMultiByte");
    }
  } else {
    size_t units = 0;
    if (!EncodeFit(self.TargetCodePage, text, out, capacity, bytes, units))
      RaiseConversionError(self, u"WideCharToMultiByte");
  }
  StoreBytes(T, {out, bytes}, aTarget);
  return kFits;
}

template <bool Check>
TqvErrorCode ToWideString(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  TqvByteArrayMapper& self = Self(aData);
  const std::string_view bytes = Bytes(self, aSource);
  std::u16string_view text = DecodeBytes(self, bytes);
  const size_t units = static_cast<size_t>(self.TargetUnits);
  if (text.size() > units) {
    if (Check) {
      StoreUnits({}, aTarget);
      return kRefused;
    }
    // The text up to its first zero byte, cut at a whole character.
    const size_t zero = bytes.find('\0');
    // The second decoding overwrites Work, and with it the old text. It happens only when the
    // whole text is too long, so zero bytes inside a fitting text stay: the bytes A, B, 0, C, D
    // are stored as five units in a target of 5 units, but as "AB" in a target of 3.
    text = WholeCharPrefix(DecodeBytes(self, zero == std::string_view::npos ? bytes : bytes.substr(0, zero)), units);
  }
  StoreUnits(text, aTarget);
  return kFits;
}

}  // namespace

TqvByteArrayMapper::TqvByteArrayMapper(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                                       TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter)
{
  SourceLength = aSourceField->GetLength();
  TargetLength = aTargetField->GetLength();
  TargetUnits = aTargetField->GetUnits();
  // The unresolved code pages are kept apart from the resolved members because 0 matters below: it
  // means that an 8-bit target gets the bytes unconverted, which the resolved system code page
  // would hide.
  const uint32_t sourceCodePage = aSourceField->GetStorageCodePage();
  const uint32_t targetCodePage = aTargetField->GetStorageCodePage();
  SourceCodePage = sourceCodePage != 0 ? sourceCodePage : platform::GetACP();
  TargetCodePage = targetCodePage != 0 ? targetCodePage : platform::GetACP();
  const bool check = !qvMapperBestFit(aDescriptor);
  const TqvFieldType target = aTargetField->GetType();
  TqvFieldMapperRoutine routine = nullptr;
  switch (target) {
    case qvtByteArray:
    case qvtGuid: {
      const int32_t length = target == qvtGuid ? 16 : TargetLength;
      CopyCount = SourceLength < length ? SourceLength : length;
      // Under check the whole source must fit a byte array, and a GUID
      // needs 16 bytes.
      const bool whole = target == qvtGuid ? SourceLength >= 16 : TargetLength >= SourceLength;
      // With a source of 8 bytes and a GUID target, best fit copies 8 bytes and leaves the other 8
      // alone, while checking leaves the routine unset and so declines the pair.
      if (!check || whole)
        routine = &CopyPrefix;
      break;
    }
    case qvtWideString:
      ConversionName = check ? u"ToWideStringCheck" : u"ToWideString";
      if (!check || SourceLength <= TargetUnits) {
        Work.resize(static_cast<size_t>(SourceLength));
        routine = check ? &ToWideString<true> : &ToWideString<false>;
      }
      break;
    default: {
      // A copy that would cut the source goes through UTF-16 in a code page
      // of longer characters, so that it ends on a whole character.
      const int32_t capacity = target == qvtShortString && TargetLength - 1 > 255 ? 255 : TargetLength - 1;
      // If both fields are UTF-8 (65001), a 20-byte source and a target capacity of 10 convert,
      // since a plain cut could split a character. If both are 1252, the same lengths are copied,
      // as each character is one byte.
      const bool convert = sourceCodePage != 0 && targetCodePage != 0 &&
                           (sourceCodePage != targetCodePage ||
                            (platform::MaxCharSize(targetCodePage) > 1 && capacity < SourceLength));
      ConversionName = std::u16string(target == qvtShortString ? u"ToShortString" : u"ToNullString") + u"Convert" +
                       (check ? u"Check" : u"");
      if (convert) {
        Work.resize(static_cast<size_t>(SourceLength));
        if (target == qvtShortString)
          routine = check ? &ConvertString<qvtShortString, true> : &ConvertString<qvtShortString, false>;
        else
          routine = check ? &ConvertString<qvtNullString, true> : &ConvertString<qvtNullString, false>;
      } else if (!check || SourceLength <= capacity) {
        // Under checking this point is reached only when the whole source fits, so the minimum
        // shortens the copy in best fit alone.
        CopyCount = SourceLength < capacity ? SourceLength : capacity;
        routine = target == qvtShortString ? &CopyString<qvtShortString> : &CopyString<qvtNullString>;
      }
      break;
    }
  }
  // A declined pair also gets a null data pointer, so nothing refers to the instance when
  // GetConverter frees it.
  aConverter = {routine, routine ? this : nullptr};
}

TqvFieldMapperPtr TqvByteArrayMapper::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                                   TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                                   TqvFieldMapperDescriptor* aDescriptor,
                                                   TqvFieldMapperConverter& aConverter)
{
  aConverter = {};
  const TqvFieldType target = aTargetField->GetType();
  // The types must be filtered here because the constructor treats each target it has no case for
  // as a NullString.
  if (aSourceField->GetType() != qvtByteArray ||
      (target != qvtByteArray && target != qvtGuid && target != qvtShortString && target != qvtNullString &&
       target != qvtWideString))
    return nullptr;
  TqvFieldMapperPtr mapper(new TqvByteArrayMapper(aSourceField, aTargetField, aDescriptor, aConverter));
  if (aConverter.IsEmpty())
    return nullptr;
  return mapper;
}

}  // namespace quill
