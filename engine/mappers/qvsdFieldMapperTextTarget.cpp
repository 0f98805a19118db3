/*
 * Turns UTF-16 text into the stored form of character and string fields, and supplies the locale
 * settings and integer digits for converters that produce such text. A TqvTextTarget must be given
 * its field through Init first, because the capacity, the measuring and both writing methods
 * depend on the type, length and code page taken there. Pure ASCII text skips the code page
 * conversion.
 */
#include "engine/mappers/qvsdFieldMapperTextTarget.h"

#include <cstring>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/mappers/qvsdFieldMapperString.h"
#include "engine/mappers/qvsdFieldMapperValues.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"

namespace quill {

namespace {

bool IsAscii(std::u16string_view aText) noexcept
{
  for (char16_t c : aText)
    if (c >= 0x80)
      return false;
  return true;
}

// The bytes of aText in aCodePage written to aBuffer, at most aCapacity,
// whole characters only; answers their number. Characters the code page
// lacks become its default character.
size_t EncodePrefix(uint32_t aCodePage, std::u16string_view aText, char* aBuffer, size_t aCapacity)
{
  // Each ASCII unit becomes one byte, so cutting at the capacity cannot split a character.
  if (IsAscii(aText)) {
    const size_t n = aText.size() < aCapacity ? aText.size() : aCapacity;
    for (size_t i = 0; i < n; ++i)
      aBuffer[i] = static_cast<char>(aText[i]);
    return n;
  }
  size_t units = 0;
  return mappers::EncodeCharByChar(aCodePage, aText, aBuffer, aCapacity, units);
}

}  // namespace

void TqvTextTarget::Init(TqvFieldDescriptor* aField)
{
  Type = aField->GetType();
  Length = aField->GetLength();
  const uint32_t codePage = aField->GetStorageCodePage();
  // Resolved once here, so that later conversions need not ask for the system's code page.
  CodePage = codePage == platform::CP_ACP ? platform::GetACP() : codePage;
}

size_t TqvTextTarget::Capacity() const noexcept
{
  switch (Type) {
    case qvtShortString:
    case qvtNullString: return Length > 1 ? static_cast<size_t>(Length - 1) : 0;
    // Half the bytes, less the terminating unit: a length of 10 holds 4 units. Lengths too short
    // for one unit and its terminator give 0.
    case qvtWideString: return Length > 3 ? static_cast<size_t>(Length / 2 - 1) : 0;
    default: return 1;
  }
}

size_t TqvTextTarget::Measure(std::u16string_view aText) const
{
  if (Type == qvtWideString || Type == qvtWideChar || IsAscii(aText))
    return aText.size();
  // With a capacity of 0 the call serves only for the byte count it leaves in needed.
  char unused;
  size_t needed = 0;
  platform::WideToMultiByteBuf(CodePage, aText, &unused, 0, needed);
  return needed;
}

TqvErrorCode TqvTextTarget::Write(std::u16string_view aText, bool aShorten, uint8_t* aStorage) const
{
  const size_t capacity = Capacity();
  // Tested before the first store, so a refused text leaves the field untouched.
  if (!aShorten && Measure(aText) > capacity)
    return mappers::kRefused;
  if (Type == qvtWideString) {
    // With capacity 3, "ab" followed by U+1F600 (4 units) is first cut to 3, then to 2, as unit 2
    // is a high surrogate.
    size_t n = aText.size() < capacity ? aText.size() : capacity;
    // A cut never separates the halves of a surrogate pair.
    if (n < aText.size() && n > 0 && aText[n - 1] >= 0xD800 && aText[n - 1] <= 0xDBFF)
      --n;
    std::memcpy(aStorage, aText.data(), n * sizeof(char16_t));
    aStorage[2 * n] = aStorage[2 * n + 1] = 0;
    return mappers::kFits;
  }
  // The 8-bit forms; a ShortString's length byte holds at most 255.
  char* chars = reinterpret_cast<char*>(Type == qvtShortString ? aStorage + 1 : aStorage);
  const size_t n = EncodePrefix(CodePage, aText, chars, Type == qvtShortString && capacity > 255 ? 255 : capacity);
  if (Type == qvtShortString)
    aStorage[0] = static_cast<uint8_t>(n);
  else
    chars[n] = 0;
  return mappers::kFits;
}

void TqvTextTarget::WriteChar(char16_t aChar, uint8_t* aStorage) const
{
  if (Type == qvtWideChar) {
    mappers::Store<qvtWord16>(aStorage, aChar);
    return;
  }
  // Room for more than one byte, so that a multi-byte result is seen as such by n and replaced
  // with "?" instead of being stored in part.
  char bytes[8];
  size_t n = 0;
  const std::u16string_view text(&aChar, 1);
  aStorage[0] = platform::WideToMultiByteBuf(CodePage, text, bytes, sizeof bytes, n) ==
                            platform::TConvertResult::crOk &&
                        n == 1
                    ? static_cast<uint8_t>(bytes[0])
                    : static_cast<uint8_t>('?');
}

platform::TFormatSettings qvFieldFormatSettings(TqvFieldDescriptor* aField)
{
  // A locale descriptor whose locale is 0 counts as none.
  const TqvLocaleDescriptor* locale = aField->GetLocaleDescriptor();
  return platform::GetLocaleFormatSettings(locale && locale->GetLocale() != 0 ? locale->GetLocale()
                                                                              : platform::LOCALE_SYSTEM_DEFAULT);
}

size_t qvIntegerText(int64_t aValue, char16_t* aBuffer) noexcept
{
  // Negated as unsigned, since the magnitude of the lowest value, 2^63, does not fit int64_t.
  uint64_t m = aValue < 0 ? 0 - static_cast<uint64_t>(aValue) : static_cast<uint64_t>(aValue);
  char16_t digits[20];
  size_t n = 0;
  // Runs at least once, so 0 gives "0". Digits come out last first: -305 yields 5, 0, 3, which are
  // copied backwards after the sign.
  do {
    digits[n++] = static_cast<char16_t>(u'0' + m % 10);
    m /= 10;
  } while (m != 0);
  size_t length = 0;
  if (aValue < 0)
    aBuffer[length++] = u'-';
  while (n > 0)
    aBuffer[length++] = digits[--n];
  return length;
}

}  // namespace quill
