/*
 * Converts text between 8-bit code pages and UTF-16, quotes wide strings and runs locale mappings
 * on them. The public conversions are thin shells over ToWide and ToBytes, which settle empty
 * text, resolve the code page and turn a platform failure into a raised error. Callers of ToBytes
 * hand in the action text that this error will carry. The byte-array forms convert into a local
 * string first and copy it over at the end.
 */
#include "engine/foundation/qvllWideString.h"

#include <algorithm>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllUtils.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"

namespace quill {

namespace {

constexpr char16_t kStringToWide[] = u"qvStringToWideString/MultiByteToWideChar/1";
constexpr char16_t kWideToString[] = u"qvWideStringToString/WideCharToMultiByte/1";
constexpr char16_t kBufferToBytes[] = u"qvWideStringBufferToBytes/WideCharToMultiByte/1";
constexpr char16_t kBufferToString[] = u"qvWideStringBufferToString/WideCharToMultiByte/1";
constexpr char16_t kLCMapString[] = u"qvWideLCMapStringW";

uint32_t CodePageOrDefault(uint16_t aCodePage) noexcept
{
  return aCodePage == 0 ? qvDefaultAnsiCodePage() : aCodePage;
}

void ToWide(std::string_view aText, uint16_t aCodePage, std::u16string& aResult)
{
  // Because empty text is settled here, an unknown code page raises no error for it.
  if (aText.empty()) {
    aResult.clear();
    return;
  }
  if (!platform::MultiByteToWide(CodePageOrDefault(aCodePage), aText, aResult))
    qvRaiseLastOSError(kStringToWide);
}

void ToBytes(std::u16string_view aText, uint16_t aCodePage, std::string& aResult, const char16_t* aAction)
{
  if (aText.empty()) {
    aResult.clear();
    return;
  }
  if (!platform::WideToMultiByte(CodePageOrDefault(aCodePage), aText, aResult))
    qvRaiseLastOSError(aAction);
}

std::u16string_view BufferView(const char16_t* aBuffer, int32_t aLength) noexcept
{
  // The sign test has to come before the cast: a length of -1 cast to size_t would be huge. A null
  // buffer also gives an empty view, whatever the length says.
  return aLength > 0 && aBuffer ? std::u16string_view(aBuffer, static_cast<size_t>(aLength)) : std::u16string_view();
}

void AssignBytes(const std::string& aBytes, TqvDynByteArray& aResult)
{
  aResult.assign(aBytes.begin(), aBytes.end());
}

}  // namespace

void qvStringToWideString(std::string_view aText, uint16_t aCodePage, TqvWideString& aResult)
{
  ToWide(aText, aCodePage, aResult);
}

void qvStringToOleWideString(std::string_view aText, uint16_t aCodePage, std::u16string& aResult)
{
  ToWide(aText, aCodePage, aResult);
}

void qvWideStringToString(const TqvWideString& aText, uint16_t aCodePage, std::string& aResult)
{
  ToBytes(aText, aCodePage, aResult, kWideToString);
}

void qvOleWideStringToString(std::u16string_view aText, uint16_t aCodePage, std::string& aResult)
{
  ToBytes(aText, aCodePage, aResult, kWideToString);
}

void qvWideStringToBytes(const TqvWideString& aText, uint16_t aCodePage, TqvDynByteArray& aResult)
{
  // The local string leaves aResult untouched when ToBytes raises.
  std::string bytes;
  ToBytes(aText, aCodePage, bytes, kWideToString);
  AssignBytes(bytes, aResult);
}

void qvWideStringBufferToBytes(const char16_t* aBuffer, int32_t aLength, uint16_t aCodePage,
                               TqvDynByteArray& aResult)
{
  std::string bytes;
  ToBytes(BufferView(aBuffer, aLength), aCodePage, bytes, kBufferToBytes);
  AssignBytes(bytes, aResult);
}

void qvWideStringBufferToString(const char16_t* aBuffer, int32_t aLength, uint16_t aCodePage, std::string& aResult)
{
  ToBytes(BufferView(aBuffer, aLength), aCodePage, aResult, kBufferToString);
}

TqvWideString qvWideQuotedStr(const TqvWideString& aText, char16_t aQuote)
{
  // One extra unit for each inner quote and two for the outer ones. For a"b quoted with " this
  // reserves 3 + 1 + 2 = 6 units, the exact length of "a""b".
  size_t count = static_cast<size_t>(std::count(aText.begin(), aText.end(), aQuote));
  TqvWideString result;
  result.reserve(aText.size() + count + 2);
  result += aQuote;
  for (char16_t c : aText) {
    result += c;
    if (c == aQuote)
      result += aQuote;
  }
  result += aQuote;
  return result;
}

void qvWideLCMapString(const TqvWideString& aText, uint32_t aLocale, uint32_t aMapFlags, TqvWideString& aResult)
{
  if (aText.empty()) {
    aResult.clear();
    return;
  }
  // Mapping into a local string keeps aResult intact on a failure, and lets aText and aResult be
  // the same object.
  TqvWideString mapped;
  if (!platform::LCMapString(aLocale, aMapFlags, aText, mapped))
    qvRaiseLastOSError(kLCMapString);
  aResult = std::move(mapped);
}

}  // namespace quill
