/*
 * Creates random GUIDs and converts them between their fields and the registry text. Writing goes
 * through PutHex and reading through ReadHex, both with fixed digit counts. The two raising
 * readers wrap TryStringToGUID, so they accept the same texts.
 */
#include "platform/Guid.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/SysUtils.h"

namespace quill::platform {

namespace {

// Writes exactly aDigits digits, the highest first, and returns the position after them so calls
// can be chained. 0x0A with 2 digits gives "0A".
char16_t* PutHex(char16_t* aText, uint64_t aValue, int aDigits)
{
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  for (int shift = (aDigits - 1) * 4; shift >= 0; shift -= 4)
    *aText++ = kDigits[(aValue >> shift) & 0xF];
  return aText;
}

// The value of the aDigits hexadecimal digits at aText[aPos]; false for any
// other character.
bool ReadHex(std::u16string_view aText, size_t aPos, int aDigits, uint64_t& aValue)
{
  aValue = 0;
  for (int i = 0; i < aDigits; ++i) {
    // The caller must have checked that the text reaches aPos + aDigits.
    char16_t c = aText[aPos + i];
    int digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else
      return false;
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 16 + 15 = 31.
    aValue = aValue << 4 | static_cast<uint64_t>(digit);
  }
  return true;
}

}  // namespace

bool CreateGUID(TGUID& aGuid) noexcept
{
  uint8_t bytes[16];
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until all 16 are there.
  while (done < sizeof bytes) {
    ssize_t got = getrandom(bytes + done, sizeof bytes - done, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  TGUID guid;
  // Assembled by shifts, so the result does not depend on the machine's byte order.
  guid.D1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  guid.D2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  // Version 4 (random) in the top nibble of D3, variant 10xx in D4[0].
  guid.D3 = static_cast<uint16_t>(((bytes[6] | bytes[7] << 8) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i)
    guid.D4[i] = bytes[8 + i];
  // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF.
  guid.D4[0] = static_cast<uint8_t>((guid.D4[0] & 0x3F) | 0x80);
  aGuid = guid;
  return true;
}

// Two braces, four dashes and 32 digits fill the 38 units; the caller provides the room.
void GUIDToText(const TGUID& aGuid, char16_t* aText) noexcept
{
  char16_t* p = aText;
  *p++ = u'{';
  p = PutHex(p, aGuid.D1, 8);
  *p++ = u'-';
  p = PutHex(p, aGuid.D2, 4);
  *p++ = u'-';
  p = PutHex(p, aGuid.D3, 4);
  *p++ = u'-';
  for (int i = 0; i < 8; ++i) {
    // Sets off the first two bytes of D4 as a group of their own.
    if (i == 2)
      *p++ = u'-';
    p = PutHex(p, aGuid.D4[i], 2);
  }
  *p = u'}';
}

std::u16string GUIDToString(const TGUID& aGuid)
{
  char16_t text[GUIDTextLength];
  GUIDToText(aGuid, text);
  return std::u16string(text, GUIDTextLength);
}

bool TryStringToGUID(std::u16string_view aText, TGUID& aGuid) noexcept
{
  // "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}"
  bool ok = aText.size() == 38 && aText[0] == u'{' && aText[9] == u'-' && aText[14] == u'-' &&
            aText[19] == u'-' && aText[24] == u'-' && aText[37] == u'}';
  TGUID guid;
  uint64_t v = 0;
  // After a failure the remaining reads are skipped. The fields may then hold leftovers of v, but
  // guid is dropped.
  ok = ok && ReadHex(aText, 1, 8, v);
  guid.D1 = static_cast<uint32_t>(v);
  ok = ok && ReadHex(aText, 10, 4, v);
  guid.D2 = static_cast<uint16_t>(v);
  ok = ok && ReadHex(aText, 15, 4, v);
  guid.D3 = static_cast<uint16_t>(v);
  for (int i = 0; ok && i < 8; ++i) {
    // The first two bytes stand at 20 and 22; the other six start at 25, past the dash at 24, and
    // end before the brace at 37.
    ok = ReadHex(aText, i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2), 2, v);
    guid.D4[i] = static_cast<uint8_t>(v);
  }
  if (ok)
    aGuid = guid;
  return ok;
}

TGUID StringToGUID(std::u16string_view aText)
{
  TGUID guid;
  if (!TryStringToGUID(aText, guid))
    throw EConvertError(Format(u"'%s' ist kein g\u00FCltiger GUID-Wert", {aText}));
  return guid;
}

// Differs from StringToGUID only in the wording of the error.
TGUID CLSIDTextToGUID(std::u16string_view aText)
{
  TGUID guid;
  if (!TryStringToGUID(aText, guid))
    throw EConvertError(Format(u"'%s' kein g\u00FCltiger Wert f\u00FCr GUID", {aText}));
  return guid;
}

}  // namespace quill::platform
