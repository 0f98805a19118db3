// Locale services in the manner of Windows locale ids (LCIDs), on ICU: the
// process-wide "system" default locale and the calling thread's locale, the
// normalisation of the default and language-neutral ids, the set of
// supported locales and code pages with their Windows-style facts (a
// locale's default ANSI code page, a code page's name), number and date
// format settings per locale, and locale-aware comparison, case mapping and
// sort keys.
//
// Everything comes from fixed tables and ICU's locale data; nothing is read
// from the Linux environment, so stored data and orderings never depend on
// the machine. The supported locales are a fixed set of 142 ids, alternate
// sorts included (German phone book 0x10407, Spanish traditional 0x040A, the
// Chinese stroke, pronunciation and Bopomofo sorts, ...).
//
// An LCID is (sort id shl 16) or language id; a language id is (sublanguage
// shl 10) or primary language.
//
// Comparison flags map onto ICU collator attributes: no flag compares
// letters, accents, case and kana type (quaternary strength); NORM_IGNORECASE drops case
// (secondary strength); NORM_IGNORENONSPACE drops accents but keeps case
// (primary strength with the case level); both give primary strength;
// NORM_IGNORESYMBOLS makes blanks, punctuation, symbols and currency signs
// ignorable (alternate handling "shifted"). Without SORT_STRINGSORT the
// "word sort" applies: hyphen and apostrophe weigh only after the letters,
// so "co-op" sorts next to "coop"; with SORT_STRINGSORT they are symbols
// like the others. NORM_IGNOREKANATYPE and NORM_IGNOREWIDTH fold the input
// before it is compared (katakana to hiragana; full-width ASCII, the
// ideographic space, full-width signs and half-width katakana to their
// ordinary forms). Japanese collation (ICU's data) ignores width by
// itself, and wherever case is ignored, so are kana type and width.
//
// A collator is created once per (ICU locale, flags) and cloned once per
// thread that uses it; a comparison allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace quill::platform {

using LCID = uint32_t;

constexpr LCID LOCALE_NEUTRAL = 0x0000;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

constexpr uint16_t LangIdFromLcid(LCID aLocale) noexcept { return static_cast<uint16_t>(aLocale & 0xFFFF); }
constexpr uint16_t SortIdFromLcid(LCID aLocale) noexcept { return static_cast<uint16_t>((aLocale >> 16) & 0xF); }
constexpr uint16_t PrimaryLangId(uint16_t aLangId) noexcept { return static_cast<uint16_t>(aLangId & 0x3FF); }
constexpr uint16_t SubLangId(uint16_t aLangId) noexcept { return static_cast<uint16_t>(aLangId >> 10); }

// Comparison flags (CompareStringW, LCMapSortKey).
constexpr uint32_t NORM_IGNORECASE = 0x00000001;
constexpr uint32_t NORM_IGNORENONSPACE = 0x00000002;
constexpr uint32_t NORM_IGNORESYMBOLS = 0x00000004;
constexpr uint32_t SORT_STRINGSORT = 0x00001000;
constexpr uint32_t NORM_IGNOREKANATYPE = 0x00010000;
constexpr uint32_t NORM_IGNOREWIDTH = 0x00020000;

// Mapping flags (LCMapString).
constexpr uint32_t LCMAP_LOWERCASE = 0x00000100;
constexpr uint32_t LCMAP_UPPERCASE = 0x00000200;
constexpr uint32_t LCMAP_SORTKEY = 0x00000400;

// The process-wide system default locale: 1033 (English, United States)
// until the host sets another. Setting an unsupported id fails.
LCID GetSystemDefaultLCID() noexcept;
bool SetSystemDefaultLCID(LCID aLocale);

// The calling thread's locale: the system default until the thread sets its
// own. Setting an unsupported id fails; 0 returns the thread to the default.
LCID GetThreadLocale() noexcept;
bool SetThreadLocale(LCID aLocale);

// LOCALE_SYSTEM_DEFAULT, LOCALE_USER_DEFAULT and LOCALE_NEUTRAL (and the
// neutral language with either default sublanguage) become the system
// default locale; a neutral sublanguage becomes the language's default
// sublanguage (1); the sort id is kept. Other ids are returned unchanged.
LCID ConvertDefaultLocale(LCID aLocale) noexcept;

// True for a supported locale id (default ids are not normalised here).
bool IsValidLocale(LCID aLocale) noexcept;
// Every supported locale id, alternate sorts included, in ascending order.
std::vector<LCID> EnumSystemLocales();

// The locale's default ANSI code page (0 for locales that use Unicode only);
// false (errno EINVAL) for an unsupported locale. Default ids are normalised.
bool GetLocaleAnsiCodePage(LCID aLocale, uint32_t& aCodePage) noexcept;

// Every supported code page (those of platform/CodePages.h), ascending.
std::vector<uint32_t> EnumSystemCodePages();
// The code page's Windows-style name: the number, padded to six characters,
// and its description in parentheses, e.g. "1252  (ANSI - Latin I)"; false
// (errno EINVAL) for an unsupported code page.
bool GetCodePageName(uint32_t aCodePage, std::u16string& aName);

// The ICU locale that stands for a locale id, with its collation keyword
// (e.g. "de_DE@collation=phonebook" for 0x10407); empty for an unsupported
// id. Default ids are normalised.
std::string IcuLocaleForLcid(LCID aLocale);

// Number, currency and date settings of a locale from ICU's data (Gregorian
// calendar, Latin digits): decimal and thousands separators, currency
// string, position and decimals, date and time separators, short date
// format (four-digit years) and long time format in the notation of
// platform/DateTime.h (hours 0-23). An unsupported id gives the settings'
// built-in defaults. Built anew on every call; callers cache.
TFormatSettings GetLocaleFormatSettings(LCID aLocale);

// Locale-aware comparison of two strings under the flags above: aOrder
// becomes -1, 0 or 1. False (errno EINVAL) for an unsupported locale or a
// flag outside the set above, or when ICU cannot build the collator (errno
// ENOMEM or EINVAL); aOrder is then 0 and must not be used.
bool CompareStringW(LCID aLocale, uint32_t aFlags, std::u16string_view a, std::u16string_view b,
                    int32_t& aOrder) noexcept;
// Whether two texts compare equal under CompareStringW (aEqual), with the
// same failures. Printable ASCII texts compared ignoring case (and nothing
// else but SORT_STRINGSORT or the folds) under a locale that leaves ASCII
// as the root collation has it are equal exactly when they are equal but
// for ASCII case, and are answered so: no collator is built for them.
bool EqualStringsW(LCID aLocale, uint32_t aFlags, std::u16string_view a, std::u16string_view b, bool& aEqual) noexcept;
// The same for 8-bit text in the locale's ANSI code page (the system code
// page for locales that use Unicode only).
bool CompareStringA(LCID aLocale, uint32_t aFlags, std::string_view a, std::string_view b, int32_t& aOrder) noexcept;

// The version of the order that CompareStringW and the sort keys give under
// a locale and comparison flags: ICU's collator version of the locale (four
// bytes, the first one highest), which changes whenever the order of some
// texts may change (new collation data for the language or the Unicode
// root order, a new collation builder). Whatever ICU is linked, texts
// compare the same as long as the version is the same. Width and kana
// folding follow Unicode decompositions, which never change. False (errno
// EINVAL) for an unsupported locale or an invalid flag.
bool GetCollatorVersion(LCID aLocale, uint32_t aFlags, uint32_t& aVersion) noexcept;
// The Unicode version of the character data behind case mapping and
// normalisation (e.g. "15.0"): text mapped under another version may map
// differently.
std::u16string GetCharacterDataVersion();

// Sort key of a text under the comparison flags: bytes that compare
// (unsigned, lexicographically) as CompareStringW compares the texts; the
// key ends with a zero byte and holds no other zero byte.
bool LCMapSortKey(LCID aLocale, uint32_t aFlags, std::u16string_view aText, std::vector<uint8_t>& aKey);

// Maps a text: LCMAP_LOWERCASE or LCMAP_UPPERCASE (simple case mapping of
// each character, the same for every locale, so the length is kept), or
// LCMAP_SORTKEY with comparison flags (the sort key bytes packed two to a
// code unit, low byte first, a last odd byte padded with zero). False
// (errno EINVAL) for an unsupported locale or invalid flags.
bool LCMapString(LCID aLocale, uint32_t aFlags, std::u16string_view aText, std::u16string& aResult);

}  // namespace quill::platform
