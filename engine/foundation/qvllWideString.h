// Conversion between the engine's two text forms: 8-bit text in a code page
// (the short-string, null-string and memo field kinds) and UTF-16 (wide
// fields and wide memos); quoting of wide strings; and the locale mapping
// of wide strings (upper case, lower case, sort keys).
//
// The engine's wide string, the platform's string and the COM-compatible
// wide string are all std::u16string here, so the copies between them are
// plain copies. Code page 0 stands for the engine's default code page
// (qvDefaultAnsiCodePage). An empty input gives an empty result without a
// conversion.
//
// A failed conversion raises the operating-system error (code 11047) with
// an action text that names the routine, the system call and the pass, e.g.
// "qvStringToWideString/MultiByteToWideChar/1". The platform converts a
// whole string in one call, which both measures and fills the result; the
// only way it fails, an unknown code page, is the failure of the first
// (measuring) pass, whose text it carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/qvllTypes.h"

namespace quill {

// 8-bit text to UTF-16.
void qvStringToWideString(std::string_view aText, uint16_t aCodePage, TqvWideString& aResult);
void qvStringToOleWideString(std::string_view aText, uint16_t aCodePage, std::u16string& aResult);

// UTF-16 to 8-bit text; characters the code page lacks become "?".
void qvWideStringToString(const TqvWideString& aText, uint16_t aCodePage, std::string& aResult);
void qvOleWideStringToString(std::u16string_view aText, uint16_t aCodePage, std::string& aResult);
void qvWideStringToBytes(const TqvWideString& aText, uint16_t aCodePage, TqvDynByteArray& aResult);
// aLength code units from aBuffer; a length of 0 or below gives an empty
// result.
void qvWideStringBufferToBytes(const char16_t* aBuffer, int32_t aLength, uint16_t aCodePage,
                               TqvDynByteArray& aResult);
void qvWideStringBufferToString(const char16_t* aBuffer, int32_t aLength, uint16_t aCodePage, std::string& aResult);

// Copies between the wide-string forms.
inline TqvWideString qvUnicodeToWideString(std::u16string_view aText) { return TqvWideString(aText); }
inline std::u16string qvWideStringToUnicode(const TqvWideString& aText) { return aText; }
inline TqvWideString qvOleWideStringToWideString(std::u16string_view aText) { return TqvWideString(aText); }
inline std::u16string qvWideStringToOleWideString(const TqvWideString& aText) { return aText; }

// aQuote + aText + aQuote, with every aQuote inside aText doubled.
TqvWideString qvWideQuotedStr(const TqvWideString& aText, char16_t aQuote);

// The locale mapping of a text (platform::LCMapString): LCMAP_LOWERCASE or
// LCMAP_UPPERCASE give the mapped text; LCMAP_SORTKEY (with comparison
// flags) gives the sort key's bytes packed two to a code unit, low byte
// first. A failure raises the operating-system error with the action
// "qvWideLCMapStringW".
void qvWideLCMapString(const TqvWideString& aText, uint32_t aLocale, uint32_t aMapFlags, TqvWideString& aResult);

}  // namespace quill
