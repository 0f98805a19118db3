/*
 * Turns UTF-16 text into the bytes a field stores, and back into UTF-8 for test messages.
 * StoredText copies the units of a wide type directly; for other types it encodes through the
 * field's code page and lets StoredBytes lay the result out.
 */
#include "tests/engine/mappers/TextValues.h"

#include <algorithm>
#include <cstring>

#include "platform/CodePages.h"
#include "platform/SysUtils.h"

namespace quill::test {

uint32_t FieldCodePage(TqvFieldDescriptor* aField)
{
  const uint32_t codePage = aField->GetStorageCodePage();
  return codePage != 0 ? codePage : platform::GetACP();
}

std::string Encode(uint32_t aCodePage, std::u16string_view aText)
{
  std::string bytes;
  platform::WideToMultiByte(aCodePage != 0 ? aCodePage : platform::GetACP(), aText, bytes);
  return bytes;
}

std::vector<uint8_t> StoredBytes(TqvFieldDescriptor* aField, const std::string& aBytes)
{
  // The extra byte leaves room for a closing zero or for a ShortString's leading length byte: six
  // bytes in a field of length 4 give a storage of seven.
  const size_t length = std::max<size_t>(static_cast<size_t>(aField->GetLength()), aBytes.size() + 1);
  std::vector<uint8_t> storage(length, 0);
  switch (aField->GetType()) {
    case qvtShortString:
      storage[0] = static_cast<uint8_t>(aBytes.size());
      std::memcpy(storage.data() + 1, aBytes.data(), aBytes.size());
      break;
    default: std::memcpy(storage.data(), aBytes.data(), aBytes.size()); break;
  }
  return storage;
}

std::vector<uint8_t> StoredText(TqvFieldDescriptor* aField, std::u16string_view aText)
{
  switch (aField->GetType()) {
    case qvtWideString:
    case qvtWideChar: {
      // Two bytes per UTF-16 unit, plus two for a zero unit at the end.
      const size_t length = std::max<size_t>(static_cast<size_t>(aField->GetLength()), 2 * aText.size() + 2);
      std::vector<uint8_t> storage(length, 0);
      std::memcpy(storage.data(), aText.data(), 2 * aText.size());
      return storage;
    }
    default: return StoredBytes(aField, Encode(FieldCodePage(aField), aText));
  }
}

std::string Show(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

}  // namespace quill::test
