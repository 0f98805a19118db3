#include "platform/Locales.h"

#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/uchar.h>
#include <unicode/udata.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/unum.h>
#include <unicode/ures.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/CodePages.h"

namespace quill::platform {

namespace {

// ---------------------------------------------------------------------------
// Supported locales

struct TLocaleRow {
  LCID Id;
  uint16_t AnsiCodePage;  // 0: the locale uses Unicode only
  const char* Icu;        // ICU locale when ICU's own LCID mapping is not the one wanted
};

// Ascending by id. The ICU column keeps the alternate sorts and names the
// regions ICU no longer knows; Georgian has one order in ICU for both sorts,
// and the Hungarian technical sort is the order without the Hungarian
// double-letter rules (ICU's root order).
constexpr TLocaleRow kLocales[] = {
    {0x00401, 1256, nullptr},  // Arabic (Saudi Arabia)
    {0x00402, 1251, nullptr},  // Bulgarian
    {0x00403, 1252, nullptr},  // Catalan
    {0x00404, 950, "zh_TW@collation=stroke"},  // Chinese (Taiwan) Stroke Count
    {0x00405, 1250, nullptr},  // Czech
    {0x00406, 1252, nullptr},  // Danish
    {0x00407, 1252, nullptr},  // German (Germany) Dictionary
    {0x00408, 1253, nullptr},  // Greek
    {0x00409, 1252, nullptr},  // English (United States)
    {0x0040A, 1252, "es_ES@collation=traditional"},  // Spanish (Traditional Sort) Traditional
    {0x0040B, 1252, nullptr},  // Finnish
    {0x0040C, 1252, nullptr},  // French (France)
    {0x0040D, 1255, nullptr},  // Hebrew
    {0x0040E, 1250, nullptr},  // Hungarian
    {0x0040F, 1252, nullptr},  // Icelandic
    {0x00410, 1252, nullptr},  // Italian (Italy)
    {0x00411, 932, nullptr},  // Japanese XJIS
    {0x00412, 949, nullptr},  // Korean Dictionary
    {0x00413, 1252, nullptr},  // Dutch (Netherlands)
    {0x00414, 1252, nullptr},  // Norwegian (Bokmal)
    {0x00415, 1250, nullptr},  // Polish
    {0x00416, 1252, nullptr},  // Portuguese (Brazil)
    {0x00418, 1250, nullptr},  // Romanian
    {0x00419, 1251, nullptr},  // Russian
    {0x0041A, 1250, nullptr},  // Croatian
    {0x0041B, 1250, nullptr},  // Slovak
    {0x0041C, 1250, nullptr},  // Albanian
    {0x0041D, 1252, nullptr},  // Swedish
    {0x0041E, 874, nullptr},  // Thai
    {0x0041F, 1254, nullptr},  // Turkish
    {0x00420, 1256, nullptr},  // Urdu
    {0x00421, 1252, nullptr},  // Indonesian
    {0x00422, 1251, nullptr},  // Ukrainian
    {0x00423, 1251, nullptr},  // Belarusian
    {0x00424, 1250, nullptr},  // Slovenian
    {0x00425, 1257, nullptr},  // Estonian
    {0x00426, 1257, nullptr},  // Latvian
    {0x00427, 1257, nullptr},  // Lithuanian
    {0x00429, 1256, nullptr},  // Farsi
    {0x0042A, 1258, nullptr},  // Vietnamese
    {0x0042B, 0, nullptr},  // Armenian
    {0x0042C, 1254, nullptr},  // Azeri (Latin)
    {0x0042D, 1252, nullptr},  // Basque
    {0x0042F, 1251, nullptr},  // FYRO Macedonian
    {0x00436, 1252, nullptr},  // Afrikaans
    {0x00437, 0, "ka_GE"},  // Georgian Traditional
    {0x00438, 1252, nullptr},  // Faroese
    {0x00439, 0, nullptr},  // Hindi
    {0x0043E, 1252, nullptr},  // Malay (Malaysia)
    {0x0043F, 1251, nullptr},  // Kazakh
    {0x00440, 1251, nullptr},  // Kyrgyz (Cyrillic)
    {0x00441, 1252, nullptr},  // Swahili
    {0x00443, 1254, nullptr},  // Uzbek (Latin)
    {0x00444, 1251, nullptr},  // Tatar
    {0x00446, 0, nullptr},  // Punjabi
    {0x00447, 0, nullptr},  // Gujarati
    {0x00449, 0, nullptr},  // Tamil
    {0x0044A, 0, nullptr},  // Telugu
    {0x0044B, 0, nullptr},  // Kannada
    {0x0044E, 0, nullptr},  // Marathi
    {0x0044F, 0, nullptr},  // Sanskrit
    {0x00450, 1251, nullptr},  // Mongolian (Cyrillic)
    {0x00456, 1252, nullptr},  // Galician
    {0x00457, 0, nullptr},  // Konkani
    {0x0045A, 0, nullptr},  // Syriac
    {0x00465, 0, nullptr},  // Divehi
    {0x00801, 1256, nullptr},  // Arabic (Iraq)
    {0x00804, 936, "zh_CN@collation=pinyin"},  // Chinese (PRC) Pronunciation
    {0x00807, 1252, nullptr},  // German (Switzerland)
    {0x00809, 1252, nullptr},  // English (United Kingdom)
    {0x0080A, 1252, nullptr},  // Spanish (Mexico)
    {0x0080C, 1252, nullptr},  // French (Belgium)
    {0x00810, 1252, nullptr},  // Italian (Switzerland)
    {0x00813, 1252, nullptr},  // Dutch (Belgium)
    {0x00814, 1252, nullptr},  // Norwegian (Nynorsk)
    {0x00816, 1252, nullptr},  // Portuguese (Portugal)
    {0x0081A, 1250, "sr_Latn_RS"},  // Serbian (Latin)
    {0x0081D, 1252, nullptr},  // Swedish (Finland)
    {0x0082C, 1251, nullptr},  // Azeri (Cyrillic)
    {0x0083E, 1252, nullptr},  // Malay (Brunei Darussalam)
    {0x00843, 1251, nullptr},  // Uzbek (Cyrillic)
    {0x00C01, 1256, nullptr},  // Arabic (Egypt)
    {0x00C04, 950, "zh_HK@collation=stroke"},  // Chinese (Hong Kong S.A.R.) Stroke Count
    {0x00C07, 1252, nullptr},  // German (Austria)
    {0x00C09, 1252, nullptr},  // English (Australia)
    {0x00C0A, 1252, "es_ES"},  // Spanish (International Sort) International
    {0x00C0C, 1252, nullptr},  // French (Canada)
    {0x00C1A, 1251, "sr_Cyrl_RS"},  // Serbian (Cyrillic)
    {0x01001, 1256, nullptr},  // Arabic (Libya)
    {0x01004, 936, "zh_SG@collation=pinyin"},  // Chinese (Singapore) Pronunciation
    {0x01007, 1252, nullptr},  // German (Luxembourg)
    {0x01009, 1252, nullptr},  // English (Canada)
    {0x0100A, 1252, nullptr},  // Spanish (Guatemala)
    {0x0100C, 1252, nullptr},  // French (Switzerland)
    {0x01401, 1256, nullptr},  // Arabic (Algeria)
    {0x01404, 950, "zh_MO@collation=pinyin"},  // Chinese (Macau S.A.R.) Pronunciation
    {0x01407, 1252, nullptr},  // German (Liechtenstein)
    {0x01409, 1252, nullptr},  // English (New Zealand)
    {0x0140A, 1252, nullptr},  // Spanish (Costa Rica)
    {0x0140C, 1252, nullptr},  // French (Luxembourg)
    {0x01801, 1256, nullptr},  // Arabic (Morocco)
    {0x01809, 1252, nullptr},  // English (Ireland)
    {0x0180A, 1252, nullptr},  // Spanish (Panama)
    {0x0180C, 1252, nullptr},  // French (Monaco)
    {0x01C01, 1256, nullptr},  // Arabic (Tunisia)
    {0x01C09, 1252, nullptr},  // English (South Africa)
    {0x01C0A, 1252, nullptr},  // Spanish (Dominican Republic)
    {0x02001, 1256, nullptr},  // Arabic (Oman)
    {0x02009, 1252, nullptr},  // English (Jamaica)
    {0x0200A, 1252, nullptr},  // Spanish (Venezuela)
    {0x02401, 1256, nullptr},  // Arabic (Yemen)
    {0x02409, 1252, nullptr},  // English (Caribbean)
    {0x0240A, 1252, nullptr},  // Spanish (Colombia)
    {0x02801, 1256, nullptr},  // Arabic (Syria)
    {0x02809, 1252, nullptr},  // English (Belize)
    {0x0280A, 1252, nullptr},  // Spanish (Peru)
    {0x02C01, 1256, nullptr},  // Arabic (Jordan)
    {0x02C09, 1252, nullptr},  // English (Trinidad)
    {0x02C0A, 1252, nullptr},  // Spanish (Argentina)
    {0x03001, 1256, nullptr},  // Arabic (Lebanon)
    {0x03009, 1252, nullptr},  // English (Zimbabwe)
    {0x0300A, 1252, nullptr},  // Spanish (Ecuador)
    {0x03401, 1256, nullptr},  // Arabic (Kuwait)
    {0x03409, 1252, nullptr},  // English (Philippines)
    {0x0340A, 1252, nullptr},  // Spanish (Chile)
    {0x03801, 1256, nullptr},  // Arabic (U.A.E.)
    {0x0380A, 1252, nullptr},  // Spanish (Uruguay)
    {0x03C01, 1256, nullptr},  // Arabic (Bahrain)
    {0x03C0A, 1252, nullptr},  // Spanish (Paraguay)
    {0x04001, 1256, nullptr},  // Arabic (Qatar)
    {0x0400A, 1252, nullptr},  // Spanish (Bolivia)
    {0x0440A, 1252, nullptr},  // Spanish (El Salvador)
    {0x0480A, 1252, nullptr},  // Spanish (Honduras)
    {0x04C0A, 1252, nullptr},  // Spanish (Nicaragua)
    {0x0500A, 1252, nullptr},  // Spanish (Puerto Rico)
    {0x10407, 1252, "de_DE@collation=phonebook"},  // German (Germany) Phone Book (DIN)
    {0x1040E, 1250, "und"},  // Hungarian Technical
    {0x10437, 0, "ka_GE"},  // Georgian Modern
    {0x20804, 936, "zh_CN@collation=stroke"},  // Chinese (PRC) Stroke Count
    {0x21004, 936, "zh_SG@collation=stroke"},  // Chinese (Singapore) Stroke Count
    {0x21404, 950, "zh_MO@collation=stroke"},  // Chinese (Macau S.A.R.) Stroke Count
    {0x30404, 950, "zh_TW@collation=zhuyin"},  // Chinese (Taiwan) Bopomofo
};

const TLocaleRow* FindRow(LCID aLocale) noexcept
{
  auto it = std::lower_bound(std::begin(kLocales), std::end(kLocales), aLocale,
                             [](const TLocaleRow& aRow, LCID aId) { return aRow.Id < aId; });
  return it != std::end(kLocales) && it->Id == aLocale ? it : nullptr;
}

std::atomic<LCID> gSystemLocale{1033};
thread_local LCID tThreadLocale = 0;

bool Fail(int aError) noexcept
{
  errno = aError;
  return false;
}

// ICU falls back to its default locale before the root when data for a
// locale is missing; the default would come from the environment, so it is
// pinned to the root once, before any locale data is used.
void PinIcuDefaultLocale()
{
  static std::once_flag once;
  std::call_once(once, [] {
    UErrorCode err = U_ZERO_ERROR;
    uloc_setDefault("und", &err);
  });
}

std::string IcuLocaleOfRow(const TLocaleRow& aRow)
{
  if (aRow.Icu)
    return aRow.Icu;
  char buffer[ULOC_FULLNAME_CAPACITY];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(aRow.Id, buffer, sizeof buffer, &err);
  if (U_FAILURE(err) || n <= 0 || n >= static_cast<int32_t>(sizeof buffer))
    return "und";
  return std::string(buffer, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Code pages

struct TCodePageRow {
  uint32_t CodePage;
  const char16_t* Name;
};

constexpr TCodePageRow kCodePages[] = {
    {874, u"874   (ANSI/OEM - Thai)"},
    {932, u"932   (ANSI/OEM - Japanese Shift-JIS)"},
    {936, u"936   (ANSI/OEM - Simplified Chinese GBK)"},
    {949, u"949   (ANSI/OEM - Korean)"},
    {950, u"950   (ANSI/OEM - Traditional Chinese Big5)"},
    {1250, u"1250  (ANSI - Central Europe)"},
    {1251, u"1251  (ANSI - Cyrillic)"},
    {1252, u"1252  (ANSI - Latin I)"},
    {1253, u"1253  (ANSI - Greek)"},
    {1254, u"1254  (ANSI - Turkish)"},
    {1255, u"1255  (ANSI - Hebrew)"},
    {1256, u"1256  (ANSI - Arabic)"},
    {1257, u"1257  (ANSI - Baltic)"},
    {1258, u"1258  (ANSI/OEM - Viet Nam)"},
    {20127, u"20127 (US-ASCII)"},
    {28591, u"28591 (ISO 8859-1 Latin I)"},
    {65001, u"65001 (UTF-8)"},
};

// ---------------------------------------------------------------------------
// Format settings

bool IsBidiMark(char16_t c) noexcept
{
  return c == 0x200E || c == 0x200F || c == 0x061C;
}

bool IsBlank(char16_t c) noexcept
{
  return c == u' ' || c == 0x00A0 || c == 0x202F || c == 0x2009;
}

bool IsPatternLetter(char16_t c) noexcept
{
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Appends a literal character to a format in the notation of
// platform/DateTime.h: letters, separators and quotes are quoted.
void AppendLiteral(std::u16string& aFormat, char16_t c)
{
  if (c == u'\'')
    aFormat += u"\"'\"";
  else if (IsPatternLetter(c) || c == u'/' || c == u':' || c == u'"')
    aFormat.append({u'\'', c, u'\''});
  else
    aFormat += c;
}

// Converts an ICU date or time pattern into the platform's notation. The
// separator is the first character that stands between two fields; it
// becomes "/" (dates) or ":" (times). Fields the platform does not write
// (eras, weekdays, day periods) are dropped with the blanks around them.
std::u16string ConvertDatePattern(std::u16string_view aPattern, bool aTime, char16_t& aSeparator)
{
  struct Token {
    bool Field;
    char16_t Letter;
    size_t Count;
  };
  std::vector<Token> tokens;
  for (size_t i = 0; i < aPattern.size();) {
    char16_t c = aPattern[i];
    if (c == u'\'') {
      if (i + 1 < aPattern.size() && aPattern[i + 1] == u'\'') {
        tokens.push_back({false, u'\'', 1});
        i += 2;
        continue;
      }
      for (++i; i < aPattern.size(); ++i) {
        if (aPattern[i] == u'\'') {
          if (i + 1 < aPattern.size() && aPattern[i + 1] == u'\'') {
            tokens.push_back({false, u'\'', 1});
            ++i;
            continue;
          }
          break;
        }
        tokens.push_back({false, aPattern[i], 1});
      }
      ++i;
    } else if (IsPatternLetter(c)) {
      size_t n = 1;
      while (i + n < aPattern.size() && aPattern[i + n] == c)
        ++n;
      tokens.push_back({true, c, n});
      i += n;
    } else {
      if (!IsBidiMark(c))
        tokens.push_back({false, c, 1});
      ++i;
    }
  }

  auto kept = [aTime](const Token& t) {
    if (aTime)
      return t.Letter == u'H' || t.Letter == u'h' || t.Letter == u'k' || t.Letter == u'K' || t.Letter == u'm' ||
             t.Letter == u's' || t.Letter == u'S';
    return t.Letter == u'd' || t.Letter == u'M' || t.Letter == u'L' || t.Letter == u'y';
  };

  aSeparator = aTime ? u':' : u'/';
  bool seenField = false;
  for (const Token& t : tokens) {
    if (t.Field) {
      seenField = seenField || kept(t);
    } else if (seenField && !IsBlank(t.Letter)) {
      aSeparator = t.Letter;
      break;
    }
  }

  std::u16string format;
  for (const Token& t : tokens) {
    if (!t.Field) {
      if (t.Letter == aSeparator)
        format += aTime ? u':' : u'/';
      else if (IsBlank(t.Letter))
        format += u' ';
      else
        AppendLiteral(format, t.Letter);
      continue;
    }
    if (!kept(t))
      continue;
    size_t n = std::min<size_t>(t.Count, 2);
    switch (t.Letter) {
      case u'd': format.append(n, u'd'); break;
      case u'M':
      case u'L': format.append(n, u'm'); break;
      case u'y': format += u"yyyy"; break;
      case u'm': format.append(n, u'n'); break;
      case u's': format.append(n, u's'); break;
      case u'S': format += u"zzz"; break;
      default: format.append(n, u'h'); break;
    }
  }
  // Dropped fields leave blanks behind.
  std::u16string result;
  for (char16_t c : format)
    if (c != u' ' || (!result.empty() && result.back() != u' '))
      result += c;
  while (!result.empty() && result.back() == u' ')
    result.pop_back();
  return result;
}

// Position of the currency sign in a positive currency pattern: 0 "$1",
// 1 "1$", 2 "$ 1", 3 "1 $".
uint8_t CurrencyFormatOf(std::u16string_view aPattern)
{
  size_t sign = aPattern.find(u'\u00A4');
  size_t number = aPattern.find_first_of(u"#0123456789");
  if (sign == std::u16string_view::npos || number == std::u16string_view::npos)
    return 0;
  if (sign < number) {
    bool blank = false;
    for (size_t i = sign + 1; i < number; ++i)
      blank = blank || IsBlank(aPattern[i]);
    return blank ? 2 : 0;
  }
  size_t last = aPattern.find_last_of(u"#0123456789");
  bool blank = false;
  for (size_t i = last + 1; i < sign; ++i)
    blank = blank || IsBlank(aPattern[i]);
  return blank ? 3 : 1;
}

// Form of negative amounts, as one of the sixteen arrangements of sign,
// currency, number, blank and parentheses.
uint8_t NegCurrFormatOf(std::u16string_view aNegative, uint8_t aCurrencyFormat)
{
  static constexpr const char16_t* kForms[] = {u"($1)", u"-$1",  u"$-1",  u"$1-",  u"(1$)",  u"-1$",
                                               u"1-$",  u"1$-",  u"-1 $", u"-$ 1", u"1 $-",  u"$ 1-",
                                               u"$ -1", u"1- $", u"($ 1)", u"(1 $)"};
  std::u16string shape;
  bool inNumber = false;
  for (char16_t c : aNegative) {
    bool numberChar = c == u'#' || c == u',' || c == u'.' || (c >= u'0' && c <= u'9');
    if (numberChar) {
      if (!inNumber)
        shape += u'1';
      inNumber = true;
      continue;
    }
    inNumber = false;
    if (c == u'\u00A4')
      shape += u'$';
    else if (c == u'-' || c == u'(' || c == u')')
      shape += c;
    else if (IsBlank(c) && (shape.empty() || shape.back() != u' '))
      shape += u' ';
  }
  for (uint8_t i = 0; i < 16; ++i)
    if (shape == kForms[i])
      return i;
  static constexpr uint8_t kDefault[] = {1, 5, 9, 8};
  return kDefault[aCurrencyFormat & 3];
}

std::u16string NumberSymbol(const UNumberFormat* aFormat, UNumberFormatSymbol aSymbol)
{
  UChar buffer[32];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = unum_getSymbol(aFormat, aSymbol, buffer, 32, &err);
  if (U_FAILURE(err) || n <= 0 || n > 32)
    return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(n));
}

std::u16string DatePattern(const char* aLocale, UDateFormatStyle aTimeStyle, UDateFormatStyle aDateStyle)
{
  static const UChar kUtc[] = {u'U', u'T', u'C', 0};
  UErrorCode err = U_ZERO_ERROR;
  UDateFormat* format = udat_open(aTimeStyle, aDateStyle, aLocale, kUtc, -1, nullptr, 0, &err);
  if (U_FAILURE(err) || !format)
    return {};
  UChar buffer[128];
  int32_t n = udat_toPattern(format, false, buffer, 128, &err);
  udat_close(format);
  if (U_FAILURE(err) || n <= 0 || n > 128)
    return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Collation

constexpr uint32_t kCollatorFlags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | SORT_STRINGSORT;
constexpr uint32_t kFoldFlags = NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;
constexpr uint32_t kCompareFlags = kCollatorFlags | kFoldFlags;

// Word sort: hyphen and apostrophe weigh nothing at the first level, so
// they decide only between texts that are otherwise equal.
constexpr char16_t kWordSortRules[] = u"&[last primary ignorable]<<'-'<<\\'";

int ErrnoOf(UErrorCode aError) noexcept
{
  return aError == U_MEMORY_ALLOCATION_ERROR ? ENOMEM : EINVAL;
}

// The locale's collation, with the word-sort rules added unless aStringSort
// (building a tailoring from rules costs milliseconds: done once per
// locale and kind, the flags' attributes are set on clones).
UCollator* BuildTailoring(const std::string& aLocale, bool aStringSort, UErrorCode& aError)
{
  UCollator* collator = ucol_open(aLocale.c_str(), &aError);
  if (U_FAILURE(aError))
    return nullptr;
  if (!aStringSort) {
    int32_t length = 0;
    const UChar* rules = ucol_getRules(collator, &length);
    std::u16string all(reinterpret_cast<const char16_t*>(rules), static_cast<size_t>(length));
    all += kWordSortRules;
    UParseError parseError;
    UCollator* tailored = ucol_openRules(reinterpret_cast<const UChar*>(all.data()), static_cast<int32_t>(all.size()),
                                         UCOL_DEFAULT, UCOL_DEFAULT, &parseError, &aError);
    ucol_close(collator);
    if (U_FAILURE(aError))
      return nullptr;
    collator = tailored;
  }
  return collator;
}

// Sets the attributes the flags ask for on a clone of a tailoring.
bool SetFlagAttributes(UCollator* aCollator, uint32_t aFlags, UErrorCode& aError)
{
  // Without a flag, the fourth level keeps the distinctions that some
  // locales (Japanese: kana type and width) put below the case.
  UColAttributeValue strength = (aFlags & NORM_IGNORESYMBOLS) ? UCOL_TERTIARY : UCOL_QUATERNARY;
  if (aFlags & NORM_IGNORENONSPACE) {
    strength = UCOL_PRIMARY;
    if (!(aFlags & NORM_IGNORECASE))
      ucol_setAttribute(aCollator, UCOL_CASE_LEVEL, UCOL_ON, &aError);
  } else if (aFlags & NORM_IGNORECASE) {
    strength = UCOL_SECONDARY;
  }
  ucol_setAttribute(aCollator, UCOL_STRENGTH, strength, &aError);
  if (aFlags & NORM_IGNORESYMBOLS) {
    ucol_setAttribute(aCollator, UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &aError);
    ucol_setMaxVariable(aCollator, UCOL_REORDER_CODE_CURRENCY, &aError);
  }
  return U_SUCCESS(aError);
}

// The collators of the process, one per (ICU locale, flags), kept for the
// life of the process; threads use clones of them. Each is a clone of the
// locale's tailoring with the flags' attributes.
class TCollatorPrototypes {
 public:
  ~TCollatorPrototypes()
  {
    for (auto& [key, collator] : fCollators)
      ucol_close(collator);
    for (auto& [key, collator] : fTailorings)
      ucol_close(collator);
  }

  UCollator* Clone(const std::string& aLocale, uint32_t aFlags, UErrorCode& aError)
  {
    std::lock_guard<std::mutex> guard(fMutex);
    auto key = std::make_pair(aLocale, aFlags);
    auto it = fCollators.find(key);
    if (it == fCollators.end()) {
      UCollator* collator = Build(aLocale, aFlags, aError);
      if (!collator)
        return nullptr;
      it = fCollators.emplace(std::move(key), collator).first;
    }
    return ucol_clone(it->second, &aError);
  }

  // The version of the locale's own collation; the flags set attributes
  // only, and the word-sort rules are ours, so one version per locale.
  uint32_t Version(const std::string& aLocale, UErrorCode& aError)
  {
    std::lock_guard<std::mutex> guard(fMutex);
    auto it = fVersions.find(aLocale);
    if (it != fVersions.end())
      return it->second;
    UCollator* collator = ucol_open(aLocale.c_str(), &aError);
    if (U_FAILURE(aError))
      return 0;
    UVersionInfo info;
    ucol_getVersion(collator, info);
    ucol_close(collator);
    uint32_t version = (uint32_t{info[0]} << 24) | (uint32_t{info[1]} << 16) | (uint32_t{info[2]} << 8) | info[3];
    fVersions.emplace(aLocale, version);
    return version;
  }

 private:
  // The collator for the flags: a clone of the locale's tailoring of the
  // kind they ask for; called with fMutex held.
  UCollator* Build(const std::string& aLocale, uint32_t aFlags, UErrorCode& aError)
  {
    const bool stringSort = (aFlags & (SORT_STRINGSORT | NORM_IGNORESYMBOLS)) != 0;
    auto key = std::make_pair(aLocale, stringSort);
    auto it = fTailorings.find(key);
    if (it == fTailorings.end()) {
      UCollator* tailoring = BuildTailoring(aLocale, stringSort, aError);
      if (!tailoring)
        return nullptr;
      it = fTailorings.emplace(std::move(key), tailoring).first;
    }
    UCollator* collator = ucol_clone(it->second, &aError);
    if (collator && !SetFlagAttributes(collator, aFlags, aError)) {
      ucol_close(collator);
      return nullptr;
    }
    return U_SUCCESS(aError) ? collator : nullptr;
  }

  std::mutex fMutex;
  std::map<std::pair<std::string, bool>, UCollator*> fTailorings;
  std::map<std::pair<std::string, uint32_t>, UCollator*> fCollators;
  std::map<std::string, uint32_t> fVersions;
};

TCollatorPrototypes& Prototypes()
{
  static TCollatorPrototypes prototypes;
  return prototypes;
}

// The calling thread's clones by (locale id, collator flags).
struct TThreadCollators {
  std::unordered_map<uint64_t, UCollator*> Map;
  ~TThreadCollators()
  {
    for (auto& [key, collator] : Map)
      ucol_close(collator);
  }
};

// The thread's collator for a concrete locale id; nullptr with errno set.
UCollator* ThreadCollator(LCID aLocale, uint32_t aFlags) noexcept
{
  thread_local TThreadCollators collators;
  // Comparisons in a row mostly ask for the same collator.
  thread_local uint64_t lastKey = 0;
  thread_local UCollator* last = nullptr;
  uint64_t key = (static_cast<uint64_t>(aLocale) << 32) | aFlags;
  if (last && key == lastKey)
    return last;
  auto it = collators.Map.find(key);
  if (it != collators.Map.end()) {
    lastKey = key;
    last = it->second;
    return last;
  }
  const TLocaleRow* row = FindRow(aLocale);
  if (!row) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    PinIcuDefaultLocale();
    UErrorCode err = U_ZERO_ERROR;
    UCollator* clone = Prototypes().Clone(IcuLocaleOfRow(*row), aFlags, err);
    if (!clone || U_FAILURE(err)) {
      if (clone)
        ucol_close(clone);
      errno = ErrnoOf(err);
      return nullptr;
    }
    collators.Map.emplace(key, clone);
    lastKey = key;
    last = clone;
    return clone;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

// Width folding: a full-width or half-width form becomes its ordinary form
// when that is one UTF-16 unit (ICU's <wide> and <narrow> decompositions).
char16_t FoldWidth(char16_t c) noexcept
{
  if (c < 0x3000 || U16_IS_SURROGATE(c))
    return c;
  auto type = static_cast<UDecompositionType>(u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE));
  if (type != U_DT_WIDE && type != U_DT_NARROW)
    return c;
  UErrorCode err = U_ZERO_ERROR;
  static const UNormalizer2* nfkc = unorm2_getNFKCInstance(&err);
  if (!nfkc)
    return c;
  UChar out[4];
  err = U_ZERO_ERROR;
  int32_t n = unorm2_getRawDecomposition(nfkc, c, out, 4, &err);
  return U_SUCCESS(err) && n == 1 ? static_cast<char16_t>(out[0]) : c;
}

// Kana folding: katakana become hiragana.
char16_t FoldKana(char16_t c) noexcept
{
  if ((c >= 0x30A1 && c <= 0x30F6) || c == 0x30FD || c == 0x30FE)
    return static_cast<char16_t>(c - 0x60);
  return c;
}

std::u16string_view Fold(std::u16string_view aText, uint32_t aFlags, std::u16string& aBuffer)
{
  if (!(aFlags & kFoldFlags))
    return aText;
  aBuffer.assign(aText);
  for (char16_t& c : aBuffer) {
    if (aFlags & NORM_IGNOREWIDTH)
      c = FoldWidth(c);
    if (aFlags & NORM_IGNOREKANATYPE)
      c = FoldKana(c);
  }
  return aBuffer;
}

bool CheckTexts(uint32_t aFlags, size_t aLength1, size_t aLength2) noexcept
{
  return !(aFlags & ~kCompareFlags) && aLength1 <= INT32_MAX && aLength2 <= INT32_MAX;
}

// Whether a locale's collation leaves printable ASCII (blank to tilde) as
// the root order has it. There every such character has a first-level
// weight of its own, its two cases differing only at the third level; with
// word sort, hyphen and apostrophe instead have second-level weights of
// their own; and no sequence of them contracts. So under NORM_IGNORECASE
// two printable ASCII texts compare equal exactly when they are equal but
// for ASCII case. A locale breaks that where its tailoring maps a printable
// ASCII character or an all-ASCII sequence anew (Turkish dotless i, Danish
// "aa", Czech "ch"), makes symbols ignorable, adds the case level or orders
// digits by value. A locale with no collation data of its own (its bundle
// and every parent's leave the collations to the root bundle) has no
// tailoring at all and is answered from the bundle, without loading the
// root collation; the others are read from the locale's collator as ICU
// ships it, which opens at a fraction of the cost of building the word-sort
// tailoring.
bool CollatesAsRootBundle(const std::string& aIcuLocale)
{
  // Keywords (a collation type, collator settings) may change the order:
  // such locales are read from their collator.
  if (aIcuLocale.empty() || aIcuLocale.find('@') != std::string::npos)
    return false;
  UErrorCode err = U_ZERO_ERROR;
  // The locale's own bundle must be found: where only the root's is (a
  // script variant such as Cyrillic Azeri), the collator still takes the
  // language's tailoring.
  UResourceBundle* bundle = ures_open(U_ICUDATA_NAME U_TREE_SEPARATOR_STRING "coll", aIcuLocale.c_str(), &err);
  const char* found = U_SUCCESS(err) ? ures_getLocaleByType(bundle, ULOC_ACTUAL_LOCALE, &err) : nullptr;
  const bool own = U_SUCCESS(err) && found && std::string_view(found) != "root";
  UResourceBundle* collations = own ? ures_getByKey(bundle, "collations", nullptr, &err) : nullptr;
  const char* actual = own && U_SUCCESS(err) ? ures_getLocaleByType(collations, ULOC_ACTUAL_LOCALE, &err) : nullptr;
  const bool root = own && U_SUCCESS(err) && actual && std::string_view(actual) == "root";
  if (collations)
    ures_close(collations);
  if (bundle)
    ures_close(bundle);
  return root;
}

bool AsciiCollatesAsRoot(const TLocaleRow& aRow)
{
  PinIcuDefaultLocale();
  if (CollatesAsRootBundle(IcuLocaleOfRow(aRow)))
    return true;
  UErrorCode err = U_ZERO_ERROR;
  UCollator* collator = ucol_open(IcuLocaleOfRow(aRow).c_str(), &err);
  if (U_FAILURE(err)) {
    if (collator)
      ucol_close(collator);
    return false;
  }
  bool plain = ucol_getAttribute(collator, UCOL_ALTERNATE_HANDLING, &err) == UCOL_NON_IGNORABLE &&
               ucol_getAttribute(collator, UCOL_CASE_LEVEL, &err) == UCOL_OFF &&
               ucol_getAttribute(collator, UCOL_NUMERIC_COLLATION, &err) == UCOL_OFF && U_SUCCESS(err);
  USet* tailored = plain ? ucol_getTailoredSet(collator, &err) : nullptr;
  plain = plain && tailored && U_SUCCESS(err);
  std::u16string text(16, u'\0');
  for (int32_t i = 0, n = plain ? uset_getItemCount(tailored) : 0; plain && i < n; ++i) {
    UChar32 first = 0;
    UChar32 last = 0;
    UErrorCode itemErr = U_ZERO_ERROR;
    int32_t length = uset_getItem(tailored, i, &first, &last, reinterpret_cast<UChar*>(text.data()),
                                  static_cast<int32_t>(text.size()), &itemErr);
    if (itemErr == U_BUFFER_OVERFLOW_ERROR) {
      text.resize(static_cast<size_t>(length));
      itemErr = U_ZERO_ERROR;
      length = uset_getItem(tailored, i, &first, &last, reinterpret_cast<UChar*>(text.data()),
                            static_cast<int32_t>(text.size()), &itemErr);
    }
    if (U_FAILURE(itemErr))
      plain = false;
    else if (length == 0)
      plain = first > 0x7F;  // a range of single characters
    else
      plain = std::any_of(text.begin(), text.begin() + length, [](char16_t c) { return c > 0x7F; });
  }
  if (tailored)
    uset_close(tailored);
  ucol_close(collator);
  return plain;
}

// AsciiCollatesAsRoot per supported locale, decided on first use: 0 not yet
// known, 1 yes, -1 no.
std::atomic<int8_t> gAsciiAsRoot[std::size(kLocales)];

bool KnownAsciiAsRoot(const TLocaleRow& aRow) noexcept
{
  std::atomic<int8_t>& known = gAsciiAsRoot[&aRow - kLocales];
  int8_t state = known.load(std::memory_order_acquire);
  if (state == 0) {
    try {
      state = AsciiCollatesAsRoot(aRow) ? 1 : -1;
    } catch (const std::bad_alloc&) {
      return false;
    }
    known.store(state, std::memory_order_release);
  }
  return state > 0;
}

bool IsPrintableAscii(std::u16string_view aText) noexcept
{
  return std::all_of(aText.begin(), aText.end(), [](char16_t c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

// ---------------------------------------------------------------------------

LCID GetSystemDefaultLCID() noexcept
{
  return gSystemLocale.load(std::memory_order_relaxed);
}

bool SetSystemDefaultLCID(LCID aLocale)
{
  if (!FindRow(aLocale))
    return Fail(EINVAL);
  gSystemLocale.store(aLocale, std::memory_order_relaxed);
  return true;
}

LCID GetThreadLocale() noexcept
{
  return tThreadLocale != 0 ? tThreadLocale : GetSystemDefaultLCID();
}

bool SetThreadLocale(LCID aLocale)
{
  if (aLocale != 0 && !FindRow(aLocale))
    return Fail(EINVAL);
  tThreadLocale = aLocale;
  return true;
}

LCID ConvertDefaultLocale(LCID aLocale) noexcept
{
  uint16_t lang = LangIdFromLcid(aLocale);
  if (PrimaryLangId(lang) == 0) {
    if (lang == LOCALE_NEUTRAL || lang == LOCALE_USER_DEFAULT || lang == LOCALE_SYSTEM_DEFAULT)
      return GetSystemDefaultLCID();
    return aLocale;
  }
  if (SubLangId(lang) == 0)
    return aLocale | (1u << 10);
  return aLocale;
}

bool IsValidLocale(LCID aLocale) noexcept
{
  return FindRow(aLocale) != nullptr;
}

std::vector<LCID> EnumSystemLocales()
{
  std::vector<LCID> result;
  result.reserve(std::size(kLocales));
  for (const TLocaleRow& row : kLocales)
    result.push_back(row.Id);
  return result;
}

bool GetLocaleAnsiCodePage(LCID aLocale, uint32_t& aCodePage) noexcept
{
  aCodePage = 0;
  const TLocaleRow* row = FindRow(ConvertDefaultLocale(aLocale));
  if (!row)
    return Fail(EINVAL);
  aCodePage = row->AnsiCodePage;
  return true;
}

std::vector<uint32_t> EnumSystemCodePages()
{
  std::vector<uint32_t> result;
  for (const TCodePageRow& row : kCodePages)
    if (IsValidCodePage(row.CodePage))
      result.push_back(row.CodePage);
  return result;
}

bool GetCodePageName(uint32_t aCodePage, std::u16string& aName)
{
  aName.clear();
  for (const TCodePageRow& row : kCodePages)
    if (row.CodePage == aCodePage && IsValidCodePage(aCodePage)) {
      aName = row.Name;
      return true;
    }
  return Fail(EINVAL);
}

std::string IcuLocaleForLcid(LCID aLocale)
{
  const TLocaleRow* row = FindRow(ConvertDefaultLocale(aLocale));
  return row ? IcuLocaleOfRow(*row) : std::string();
}

TFormatSettings GetLocaleFormatSettings(LCID aLocale)
{
  TFormatSettings settings;
  LCID locale = ConvertDefaultLocale(aLocale);
  // Formats belong to the language and region; the sort id does not matter.
  const TLocaleRow* row = FindRow(LangIdFromLcid(locale));
  if (!row)
    row = FindRow(locale);
  if (!row)
    return settings;
  PinIcuDefaultLocale();

  char name[ULOC_FULLNAME_CAPACITY];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uloc_getBaseName(IcuLocaleOfRow(*row).c_str(), name, sizeof name, &err);
  if (U_FAILURE(err) || n <= 0 || n >= static_cast<int32_t>(sizeof name))
    return settings;
  std::string icuLocale = std::string(name, static_cast<size_t>(n)) + "@calendar=gregorian;numbers=latn";

  err = U_ZERO_ERROR;
  UNumberFormat* currency = unum_open(UNUM_CURRENCY, nullptr, 0, icuLocale.c_str(), nullptr, &err);
  if (U_SUCCESS(err) && currency) {
    std::u16string decimal = NumberSymbol(currency, UNUM_DECIMAL_SEPARATOR_SYMBOL);
    std::u16string thousands = NumberSymbol(currency, UNUM_GROUPING_SEPARATOR_SYMBOL);
    std::u16string symbol = NumberSymbol(currency, UNUM_CURRENCY_SYMBOL);
    if (decimal.size() == 1)
      settings.DecimalSeparator = decimal[0];
    if (thousands.size() == 1)
      settings.ThousandSeparator = thousands[0];
    if (!symbol.empty())
      settings.CurrencyString = symbol;
    int32_t decimals = unum_getAttribute(currency, UNUM_FRACTION_DIGITS);
    if (decimals >= 0 && decimals <= 18)
      settings.CurrencyDecimals = static_cast<uint8_t>(decimals);
    UChar buffer[128];
    UErrorCode patternErr = U_ZERO_ERROR;
    int32_t length = unum_toPattern(currency, false, buffer, 128, &patternErr);
    if (U_SUCCESS(patternErr) && length > 0 && length <= 128) {
      std::u16string pattern;
      for (int32_t i = 0; i < length; ++i)
        if (!IsBidiMark(buffer[i]))
          pattern += static_cast<char16_t>(buffer[i]);
      size_t split = pattern.find(u';');
      std::u16string positive = pattern.substr(0, split);
      std::u16string negative = split == std::u16string::npos ? u"-" + positive : pattern.substr(split + 1);
      settings.CurrencyFormat = CurrencyFormatOf(positive);
      settings.NegCurrFormat = NegCurrFormatOf(negative, settings.CurrencyFormat);
    }
  }
  if (currency)
    unum_close(currency);

  std::u16string shortDate = DatePattern(icuLocale.c_str(), UDAT_NONE, UDAT_SHORT);
  if (!shortDate.empty())
    settings.ShortDateFormat = ConvertDatePattern(shortDate, false, settings.DateSeparator);
  std::u16string longTime = DatePattern(icuLocale.c_str(), UDAT_MEDIUM, UDAT_NONE);
  if (!longTime.empty())
    settings.LongTimeFormat = ConvertDatePattern(longTime, true, settings.TimeSeparator);
  return settings;
}

bool CompareStringW(LCID aLocale, uint32_t aFlags, std::u16string_view a, std::u16string_view b,
                    int32_t& aOrder) noexcept
{
  aOrder = 0;
  if (!CheckTexts(aFlags, a.size(), b.size()))
    return Fail(EINVAL);
  UCollator* collator = ThreadCollator(ConvertDefaultLocale(aLocale), aFlags & kCollatorFlags);
  if (!collator)
    return false;
  thread_local std::u16string foldA;
  thread_local std::u16string foldB;
  try {
    a = Fold(a, aFlags, foldA);
    b = Fold(b, aFlags, foldB);
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM);
  }
  aOrder = ucol_strcoll(collator, reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                        reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()));
  return true;
}

bool EqualStringsW(LCID aLocale, uint32_t aFlags, std::u16string_view a, std::u16string_view b, bool& aEqual) noexcept
{
  aEqual = false;
  if (!CheckTexts(aFlags, a.size(), b.size()))
    return Fail(EINVAL);
  const LCID locale = ConvertDefaultLocale(aLocale);
  const uint32_t collatorFlags = aFlags & kCollatorFlags;
  if ((collatorFlags & ~SORT_STRINGSORT) == NORM_IGNORECASE && IsPrintableAscii(a) && IsPrintableAscii(b)) {
    const TLocaleRow* row = FindRow(locale);
    if (!row)
      return Fail(EINVAL);
    if (KnownAsciiAsRoot(*row)) {
      aEqual = a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
                 return AsciiUpper(x) == AsciiUpper(y);
               });
      return true;
    }
  }
  int32_t order = 0;
  if (!CompareStringW(locale, aFlags, a, b, order))
    return false;
  aEqual = order == 0;
  return true;
}

bool CompareStringA(LCID aLocale, uint32_t aFlags, std::string_view a, std::string_view b, int32_t& aOrder) noexcept
{
  aOrder = 0;
  uint32_t codePage = 0;
  if (!GetLocaleAnsiCodePage(aLocale, codePage))
    return false;
  thread_local std::u16string wideA;
  thread_local std::u16string wideB;
  try {
    if (!MultiByteToWide(codePage, a, wideA) || !MultiByteToWide(codePage, b, wideB))
      return false;
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM);
  }
  return CompareStringW(aLocale, aFlags, wideA, wideB, aOrder);
}

bool GetCollatorVersion(LCID aLocale, uint32_t aFlags, uint32_t& aVersion) noexcept
{
  aVersion = 0;
  if (!CheckTexts(aFlags, 0, 0))
    return Fail(EINVAL);
  const TLocaleRow* row = FindRow(ConvertDefaultLocale(aLocale));
  if (!row)
    return Fail(EINVAL);
  try {
    PinIcuDefaultLocale();
    UErrorCode err = U_ZERO_ERROR;
    uint32_t version = Prototypes().Version(IcuLocaleOfRow(*row), err);
    if (U_FAILURE(err))
      return Fail(ErrnoOf(err));
    aVersion = version;
    return true;
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM);
  }
}

bool LCMapSortKey(LCID aLocale, uint32_t aFlags, std::u16string_view aText, std::vector<uint8_t>& aKey)
{
  aKey.clear();
  if (!CheckTexts(aFlags, aText.size(), 0))
    return Fail(EINVAL);
  UCollator* collator = ThreadCollator(ConvertDefaultLocale(aLocale), aFlags & kCollatorFlags);
  if (!collator)
    return false;
  thread_local std::u16string fold;
  aText = Fold(aText, aFlags, fold);
  const UChar* text = reinterpret_cast<const UChar*>(aText.data());
  auto length = static_cast<int32_t>(aText.size());
  aKey.resize(aText.size() * 4 + 16);
  int32_t need = ucol_getSortKey(collator, text, length, aKey.data(), static_cast<int32_t>(aKey.size()));
  if (need > static_cast<int32_t>(aKey.size())) {
    aKey.resize(static_cast<size_t>(need));
    need = ucol_getSortKey(collator, text, length, aKey.data(), need);
  }
  if (need <= 0 || need > static_cast<int32_t>(aKey.size())) {
    aKey.clear();
    return Fail(EINVAL);
  }
  aKey.resize(static_cast<size_t>(need));
  return true;
}

bool LCMapString(LCID aLocale, uint32_t aFlags, std::u16string_view aText, std::u16string& aResult)
{
  if (aFlags & LCMAP_SORTKEY) {
    std::vector<uint8_t> key;
    if (!LCMapSortKey(aLocale, aFlags & ~LCMAP_SORTKEY, aText, key)) {
      aResult.clear();
      return false;
    }
    aResult.assign((key.size() + 1) / 2, u'\0');
    for (size_t i = 0; i < key.size(); ++i)
      aResult[i / 2] = static_cast<char16_t>(aResult[i / 2] | (key[i] << (8 * (i % 2))));
    return true;
  }
  if ((aFlags != LCMAP_LOWERCASE && aFlags != LCMAP_UPPERCASE) || !IsValidLocale(ConvertDefaultLocale(aLocale))) {
    aResult.clear();
    return Fail(EINVAL);
  }
  std::u16string mapped;
  mapped.reserve(aText.size());
  for (size_t i = 0; i < aText.size();) {
    UChar32 c;
    U16_NEXT(aText.data(), i, aText.size(), c);
    c = aFlags == LCMAP_LOWERCASE ? u_tolower(c) : u_toupper(c);
    if (U_IS_BMP(c)) {
      mapped += static_cast<char16_t>(c);
    } else {
      mapped += static_cast<char16_t>(U16_LEAD(c));
      mapped += static_cast<char16_t>(U16_TRAIL(c));
    }
  }
  aResult = std::move(mapped);
  return true;
}

std::u16string GetCharacterDataVersion()
{
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(version, text);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace quill::platform
