#include "platform/Guid.h"

namespace quill::platform {

namespace {

void AppendHex(std::u16string& aText, uint64_t aValue, int aDigits)
{
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  for (int shift = (aDigits - 1) * 4; shift >= 0; shift -= 4)
    aText += kDigits[(aValue >> shift) & 0xF];
}

}  // namespace

std::u16string GUIDToString(const TGUID& aGuid)
{
  std::u16string text;
  text.reserve(38);
  text += u'{';
  AppendHex(text, aGuid.D1, 8);
  text += u'-';
  AppendHex(text, aGuid.D2, 4);
  text += u'-';
  AppendHex(text, aGuid.D3, 4);
  text += u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2)
      text += u'-';
    AppendHex(text, aGuid.D4[i], 2);
  }
  text += u'}';
  return text;
}

}  // namespace quill::platform
