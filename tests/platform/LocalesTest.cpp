/*
 * Pins down how locale ids are resolved and validated, and how comparison, equality, sort keys,
 * case mapping and format settings behave under them. Several tests hold one function against
 * another: EqualStringsW and the order of sort keys must agree with CompareStringW, and the packed
 * key of LCMapString with the bytes of LCMapSortKey. Order checks mostly go through the helper
 * Compare. The system default locale is shared state, so tests that change it hold a
 * SystemLocaleGuard, while the thread locale test undoes its own setting.
 */
#include "platform/Locales.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/CodePages.h"
#include "platform/DateTime.h"

namespace quill::platform {
namespace Locales_test {
namespace {

// The low 16 bits of an id hold the language and the bits above them the sort order, so 0x10407 is
// German (0x0407) with sort 1.
constexpr LCID kGerman = 0x0407;
constexpr LCID kGermanPhoneBook = 0x10407;
constexpr LCID kEnglishUS = 0x0409;
constexpr LCID kJapanese = 0x0411;

// Returns -1, 0 or 1. The order starts at 99, which is no valid result, and a failed call is
// reported here because the 0 it leaves behind would otherwise pass for equality.
int32_t Compare(LCID aLocale, uint32_t aFlags, std::u16string_view a, std::u16string_view b)
{
  int32_t order = 99;
  EXPECT_TRUE(CompareStringW(aLocale, aFlags, a, b, order)) << aLocale << "/" << aFlags;
  return order;
}

// Keeps the system default locale of a test from leaking into others.
class SystemLocaleGuard {
 public:
  // Create the guard before the first SetSystemDefaultLCID, since it saves whatever is current at
  // that moment. Restoring in the destructor also covers a test that leaves early through a failed
  // ASSERT.
  SystemLocaleGuard() : fSaved(GetSystemDefaultLCID()) {}
  ~SystemLocaleGuard() { SetSystemDefaultLCID(fSaved); }

 private:
  LCID fSaved;
};

TEST(LocalesTest, DefaultIdsBecomeConcreteOnes)
{
  SystemLocaleGuard guard;
  ASSERT_TRUE(SetSystemDefaultLCID(1031));
  struct Case {
    LCID In;
    LCID Out;
  };
  // The three default ids become the system default set above, 1031 being 0x0407. A bare language
  // gets its default sublanguage, so 0x0007 becomes 0x0407, and 0x10007 keeps its sort while
  // becoming 0x10407. Ids that are already complete come back unchanged.
  const Case cases[] = {
      {LOCALE_SYSTEM_DEFAULT, 1031}, {LOCALE_USER_DEFAULT, 1031}, {LOCALE_NEUTRAL, 1031},
      {0x0007, 0x0407},              {0x10007, 0x10407},          {0x0819, 0x0819},
      {0x0C0A, 0x0C0A},              {0x30404, 0x30404},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConvertDefaultLocale(c.In), c.Out) << std::hex << c.In;
  // This thread has no locale of its own at this point, so it follows the system default.
  EXPECT_EQ(GetThreadLocale(), 1031u);

  errno = 0;
  EXPECT_FALSE(SetSystemDefaultLCID(0x0999));
  EXPECT_EQ(errno, EINVAL);
  // The placeholder for the system default cannot itself be the system default. Neither refused
  // call may change the stored id.
  EXPECT_FALSE(SetSystemDefaultLCID(LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ(GetSystemDefaultLCID(), 1031u);
}

TEST(LocalesTest, ThreadLocaleIsPerThread)
{
  ASSERT_TRUE(SetThreadLocale(0x0419));
  EXPECT_EQ(GetThreadLocale(), 0x0419u);
  LCID other = 0;
  // A new thread starts without the caller's setting and sees the system default. The join comes
  // before the read of other, so the two threads never touch it at the same time.
  std::thread([&] { other = GetThreadLocale(); }).join();
  EXPECT_EQ(other, GetSystemDefaultLCID());
  EXPECT_FALSE(SetThreadLocale(0x0999));
  // Zero removes the thread's own locale. Without this, later tests on the same thread would still
  // run under 0x0419.
  ASSERT_TRUE(SetThreadLocale(0));
  EXPECT_EQ(GetThreadLocale(), GetSystemDefaultLCID());
}

TEST(LocalesTest, SupportedLocalesAndTheirAnsiCodePages)
{
  std::vector<LCID> all = EnumSystemLocales();
  // The exact count means that adding or dropping a supported locale has to be matched here.
  EXPECT_EQ(all.size(), 142u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (LCID id : all) {
    uint32_t cp = 4711;
    ASSERT_TRUE(GetLocaleAnsiCodePage(id, cp)) << std::hex << id;
    EXPECT_TRUE(cp == 0 || IsValidCodePage(cp)) << std::hex << id << " " << std::dec << cp;
    EXPECT_FALSE(IcuLocaleForLcid(id).empty());
  }
  struct Case {
    LCID Locale;
    uint32_t CodePage;
  };
  // The sort part does not affect the code page: 1031 and 0x10407 both give 1252. The script does:
  // Serbian is 1251 in Cyrillic (0x0C1A) and 1250 in Latin (0x081A). Zero stands for a locale
  // without an ANSI code page, which is still a successful answer.
  const Case cases[] = {{1031, 1252}, {1049, 1251}, {1041, 932}, {0x0804, 936}, {0x0404, 950}, {0x0405, 1250},
                        {0x041F, 1254}, {0x0C1A, 1251}, {0x081A, 1250}, {0x0439, 0}, {0x10407, 1252}};
  for (const Case& c : cases) {
    uint32_t cp = 4711;
    ASSERT_TRUE(GetLocaleAnsiCodePage(c.Locale, cp));
    EXPECT_EQ(cp, c.CodePage) << std::hex << c.Locale;
  }
  uint32_t cp = 4711;
  errno = 0;
  EXPECT_FALSE(GetLocaleAnsiCodePage(0x0999, cp));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(IsValidLocale(0x0999));
  // The sort part of the id turns into ICU's collation keyword. Traditional Spanish has no sort
  // part; its language id alone selects the traditional order.
  EXPECT_EQ(IcuLocaleForLcid(kGermanPhoneBook), "de_DE@collation=phonebook");
  EXPECT_EQ(IcuLocaleForLcid(0x040A), "es_ES@collation=traditional");
}

TEST(LocalesTest, CodePageNamesInTheWindowsForm)
{
  std::vector<uint32_t> pages = EnumSystemCodePages();
  for (uint32_t cp : {874u, 932u, 936u, 949u, 950u, 1250u, 1252u, 1258u, 65001u})
    EXPECT_NE(std::find(pages.begin(), pages.end(), cp), pages.end()) << cp;
  for (uint32_t cp : pages) {
    std::u16string name;
    ASSERT_TRUE(GetCodePageName(cp, name)) << cp;
    EXPECT_TRUE(IsValidCodePage(cp));
    EXPECT_EQ(name.substr(0, name.find(u' ')), IntToStr(cp));
    // The number is padded so that the parenthesis is at index 6 whatever its length: 874 is
    // followed by three blanks, 1252 by two and 65001 by one.
    EXPECT_EQ(name.find(u'('), 6u) << cp;
    EXPECT_EQ(name.back(), u')');
  }
  std::u16string name;
  ASSERT_TRUE(GetCodePageName(1252, name));
  EXPECT_EQ(name, u"1252  (ANSI - Latin I)");
  // A page without a name clears the output, so the text read for 1252 does not linger.
  EXPECT_FALSE(GetCodePageName(437, name));
  EXPECT_EQ(name, u"");
}

TEST(LocalesTest, PhoneBookSortsUmlautsAsTwoLetters)
{
  // Dictionary order: "ü" is a "u" with an accent; phone-book order: "ue".
  EXPECT_GT(Compare(kGerman, 0, u"M\u00FCller", u"Muller"), 0);
  // With "ü" taken as "u", the third letter decides: "l" comes after the "e" of "Mueller". Against
  // "Mulz" the fourth letter decides, "l" before "z".
  EXPECT_GT(Compare(kGerman, 0, u"M\u00FCller", u"Mueller"), 0);
  EXPECT_LT(Compare(kGerman, 0, u"M\u00FCller", u"Mulz"), 0);
  // Now the name sorts as "Mueller", and its "e" comes before the "l" of "Muller", which reverses
  // the dictionary result.
  EXPECT_LT(Compare(kGermanPhoneBook, 0, u"M\u00FCller", u"Muller"), 0);
  // "ä" counts as "ae" and so falls between "ad" and "af".
  EXPECT_LT(Compare(kGermanPhoneBook, 0, u"\u00E4", u"af"), 0);
  EXPECT_GT(Compare(kGermanPhoneBook, 0, u"\u00E4", u"ad"), 0);
  // Ignoring case and accents removes what still separates "ü" from "ue", leaving the two
  // spellings equal.
  EXPECT_EQ(Compare(kGermanPhoneBook, NORM_IGNORECASE | NORM_IGNORENONSPACE, u"M\u00FCller", u"mueller"), 0);
  // Spanish traditional sort: "ch" is a letter of its own after "c".
  EXPECT_GT(Compare(0x040A, 0, u"chico", u"cuna"), 0);
  // In the modern sort "ch" is just "c" and "h", and "h" comes before "u".
  EXPECT_LT(Compare(0x0C0A, 0, u"chico", u"cuna"), 0);
}

TEST(LocalesTest, FlagsSelectWhatIsCompared)
{
  struct Case {
    uint32_t Flags;
    const char16_t* A;
    const char16_t* B;
    int32_t Order;
  };
  // By default a hyphen only breaks ties, so "co-op" follows "coop" directly and still precedes
  // "cop". SORT_STRINGSORT makes it an ordinary symbol ahead of the letters, which moves "co-op"
  // before "coop". A blank counts in either sort, which puts "New York" before "Newark". Each
  // ignore flag drops one kind of difference: without accents, "apfel" and "Apfel" still differ by
  // case.
  const Case cases[] = {
      {0, u"apfel", u"Apfel", -1},
      {0, u"Apfel", u"\u00C4pfel", -1},
      {NORM_IGNORECASE, u"STRASSE", u"strasse", 0},
      {NORM_IGNORECASE, u"\u00C4pfel", u"\u00E4PFEL", 0},
      {NORM_IGNORECASE, u"Apfel", u"\u00C4pfel", -1},
      {NORM_IGNORENONSPACE, u"Apfel", u"\u00C4pfel", 0},
      {NORM_IGNORENONSPACE, u"apfel", u"Apfel", -1},
      {NORM_IGNORESYMBOLS, u"co-op", u"coop", 0},
      {NORM_IGNORESYMBOLS, u"a.b c", u"abc", 0},
      {NORM_IGNORESYMBOLS, u"a$b", u"ab", 0},
      {0, u"coop", u"co-op", -1},
      {0, u"co-op", u"cop", -1},
      {SORT_STRINGSORT, u"co-op", u"coop", -1},
      {SORT_STRINGSORT, u"co-op", u"cop", -1},
      {0, u"New York", u"Newark", -1},
      {0, u"", u"a", -1},
      {0, u"", u"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(kGerman, c.Flags, c.A, c.B), c.Order) << c.Flags;
    // Swapping the operands must negate the result, and 0 must stay 0.
    EXPECT_EQ(Compare(kGerman, c.Flags, c.B, c.A), -c.Order) << c.Flags;
  }
}

// Equality ignoring case answers as the collator does, under every locale
// and both kinds of sort: most ASCII pairs take a shortcut that holds only
// where the locale leaves ASCII as the root order has it.
TEST(LocalesTest, EqualityIgnoringCaseAgreesWithTheCollator)
{
  // No expected answers are listed, because they vary by locale; the collator supplies them.
  // Letter groups such as "ch", "ll", "dzs" and "AA" are here because some locales sort them as
  // letters of their own, and the last pairs leave ASCII.
  const std::u16string_view pairs[][2] = {
      {u"a_b", u"ab"},      {u"a b", u"ab"},     {u"A-1", u"a1"},       {u"a-b", u"ab"},
      {u"a'b", u"ab"},      {u"a-b", u"a'b"},    {u"co-op", u"CO-OP"},  {u"-ab", u"ab-"},
      {u"Customer", u"CUSTOMER"}, {u"Ab", u"aB"}, {u"", u""},          {u"", u" "},
      {u"ab ", u"ab"},      {u"ab  ", u"ab "},   {u" ab", u"ab"},       {u"1", u"01"},
      {u"a1", u"a01"},      {u"10", u"1 0"},     {u"x.y", u"xy"},       {u"x.y", u"x,y"},
      {u"[a]", u"a"},       {u"@", u"`"},        {u"^", u"~"},          {u"_", u"-"},
      {u"I", u"i"},         {u"AA", u"aA"},      {u"aa", u"AA"},        {u"ch", u"CH"},
      {u"cH", u"Ch"},       {u"y", u"i"},        {u"w", u"v"},          {u"Q", u"q"},
      {u"dzs", u"DZS"},     {u"ll", u"lL"},      {u"a\tb", u"a b"},     {u"a\x01" u"b", u"ab"},
      {u"Stra\u00DFe", u"STRASSE"}, {u"\uFF21b", u"ab"}, {u"\u212A", u"k"}, {u"\u0131", u"I"},
  };
  auto check = [](LCID aLocale, uint32_t aFlags, std::u16string_view a, std::u16string_view b) {
    // Starts as the opposite of plain identity. If a call succeeded without storing a result,
    // identical texts would then show up as unequal and clearly different ones as equal.
    bool equal = !(a == b);
    ASSERT_TRUE(EqualStringsW(aLocale, aFlags, a, b, equal));
    EXPECT_EQ(equal, Compare(aLocale, aFlags, a, b) == 0)
        << std::hex << aLocale << " " << aFlags << " '" << std::string(a.begin(), a.end()) << "' '"
        << std::string(b.begin(), b.end()) << "'";
  };
  for (LCID id : EnumSystemLocales())
    for (const auto& pair : pairs) {
      // Both operand orders are tried, since a shortcut could treat its two sides differently.
      check(id, NORM_IGNORECASE, pair[0], pair[1]);
      check(id, NORM_IGNORECASE, pair[1], pair[0]);
    }
  // Every pair of printable ASCII characters, alone and after a letter,
  // under the root order and with both sorts.
  for (uint32_t flags : {NORM_IGNORECASE, NORM_IGNORECASE | SORT_STRINGSORT, NORM_IGNORECASE | NORM_IGNOREWIDTH})
    for (char16_t x = 0x20; x < 0x7F; ++x)
      for (char16_t y = 0x20; y < 0x7F; ++y) {
        // Each buffer serves several views: the character alone, the character after "n", and
        // finally "n" with x against a bare "n", where the lengths differ and the extra character
        // may or may not count.
        const char16_t a[] = {u'n', x};
        const char16_t b[] = {u'n', y};
        check(kEnglishUS, flags, {a + 1, 1}, {b + 1, 1});
        check(kEnglishUS, flags, {a, 2}, {b, 2});
        check(kEnglishUS, flags, {a, 2}, {b, 1});
      }
  // The shortcut would be wrong here: these locales tailor ASCII letters.
  bool equal = true;
  // In Turkish the capital of "i" has a dot and the lower case of "I" has none, so the two are
  // different letters even when case is ignored.
  ASSERT_TRUE(EqualStringsW(0x041F, NORM_IGNORECASE, u"I", u"i", equal));
  EXPECT_FALSE(equal);
  // Danish sorts "Aa" as a form of "å", but "aA" remains two separate letters. English makes no
  // such distinction and finds them equal.
  ASSERT_TRUE(EqualStringsW(0x0406, NORM_IGNORECASE, u"Aa", u"aA", equal));
  EXPECT_FALSE(equal);
  ASSERT_TRUE(EqualStringsW(kEnglishUS, NORM_IGNORECASE, u"Aa", u"aA", equal));
  EXPECT_TRUE(equal);
  // Only ignoring case (besides the sort and the folds) takes the shortcut.
  ASSERT_TRUE(EqualStringsW(kEnglishUS, NORM_IGNORECASE | NORM_IGNORESYMBOLS, u"a-b", u"AB", equal));
  EXPECT_TRUE(equal);
  ASSERT_TRUE(EqualStringsW(kEnglishUS, 0, u"ab", u"AB", equal));
  EXPECT_FALSE(equal);
}

TEST(LocalesTest, KanaAndWidthAreFoldedOnRequest)
{
  const char16_t* katakana = u"\u30AB\u30BF\u30AB\u30CA";  // katakana "katakana"
  const char16_t* hiragana = u"\u304B\u305F\u304B\u306A";
  const char16_t* halfWidth = u"\uFF76\uFF80\uFF76\uFF85";
  EXPECT_NE(Compare(kJapanese, 0, katakana, hiragana), 0);
  EXPECT_EQ(Compare(kJapanese, NORM_IGNOREKANATYPE, katakana, hiragana), 0);
  // Japanese collation itself ignores width; other locales keep it.
  EXPECT_NE(Compare(kEnglishUS, 0, halfWidth, katakana), 0);
  EXPECT_EQ(Compare(kEnglishUS, NORM_IGNOREWIDTH, halfWidth, katakana), 0);
  EXPECT_EQ(Compare(kJapanese, NORM_IGNOREWIDTH, halfWidth, katakana), 0);
  // Half-width katakana differs from hiragana in both width and kana type, so both flags are
  // given.
  EXPECT_EQ(Compare(kJapanese, NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE, halfWidth, hiragana), 0);
  // A half-width voiced mark combines like the full-width letter with it.
  EXPECT_EQ(Compare(kJapanese, NORM_IGNOREWIDTH, u"\uFF76\uFF9E", u"\u30AC"), 0);
  EXPECT_NE(Compare(kEnglishUS, 0, u"\uFF21\uFF22\uFF23", u"ABC"), 0);
  // The wide blank U+3000 folds to an ordinary blank along with the letters.
  EXPECT_EQ(Compare(kEnglishUS, NORM_IGNOREWIDTH, u"\uFF21\uFF22\uFF23\u3000x", u"ABC x"), 0);
}

TEST(LocalesTest, FailuresAreReportedNotReadAsAnOrder)
{
  int32_t order = 99;
  errno = 0;
  EXPECT_FALSE(CompareStringW(0x0999, 0, u"a", u"b", order));
  EXPECT_EQ(errno, EINVAL);
  // A failed comparison stores 0, the same value as equality, so callers have to look at the
  // return value before they use the order.
  EXPECT_EQ(order, 0);
  errno = 0;
  EXPECT_FALSE(CompareStringW(kGerman, 0x8, u"a", u"b", order));
  EXPECT_EQ(errno, EINVAL);
  bool equal = true;
  // The first round pairs an unknown locale with valid flags, the second a valid locale with the
  // unsupported flag 0x8. Either one alone must make the call fail and answer "not equal".
  for (LCID locale : {LCID{0x0999}, kGerman}) {
    errno = 0;
    EXPECT_FALSE(EqualStringsW(locale, locale == kGerman ? 0x8 : NORM_IGNORECASE, u"a", u"A", equal));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(equal);
  }
  // The key starts with bytes in it, so the check below can see that a failure empties it.
  std::vector<uint8_t> key{1, 2};
  EXPECT_FALSE(LCMapSortKey(0x0999, 0, u"a", key));
  EXPECT_TRUE(key.empty());
  std::u16string mapped = u"x";
  // Upper and lower case at once contradict each other, so the combination is refused even under a
  // valid locale.
  EXPECT_FALSE(LCMapString(kGerman, LCMAP_LOWERCASE | LCMAP_UPPERCASE, u"a", mapped));
  EXPECT_FALSE(LCMapString(0x0999, LCMAP_LOWERCASE, u"a", mapped));
}

TEST(LocalesTest, DefaultLocaleIdsCompareUnderTheSystemLocale)
{
  SystemLocaleGuard guard;
  ASSERT_TRUE(SetSystemDefaultLCID(kGermanPhoneBook));
  EXPECT_LT(Compare(LOCALE_SYSTEM_DEFAULT, 0, u"M\u00FCller", u"Muller"), 0);
  EXPECT_LT(Compare(0, 0, u"M\u00FCller", u"Muller"), 0);
  // Changing the default must take effect on the next comparison. A collator kept from the
  // phone-book calls under a default id would still answer "less" here.
  ASSERT_TRUE(SetSystemDefaultLCID(kGerman));
  EXPECT_GT(Compare(LOCALE_SYSTEM_DEFAULT, 0, u"M\u00FCller", u"Muller"), 0);
}

TEST(LocalesTest, EightBitTextComparesInTheLocalesCodePage)
{
  int32_t order = 99;
  // 1251: 0xC0 is Cyrillic capital A, 0xE0 small a.
  ASSERT_TRUE(CompareStringA(0x0419, NORM_IGNORECASE, "\xC0", "\xE0", order));
  EXPECT_EQ(order, 0);
  // 0xFC is "ü" in code page 1252, the one belonging to this locale, so the result matches the
  // UTF-16 phone-book comparison.
  ASSERT_TRUE(CompareStringA(kGermanPhoneBook, 0, "M\xFCller", "Muller", order));
  EXPECT_EQ(order, -1);
  EXPECT_FALSE(CompareStringA(0x0999, 0, "a", "b", order));
}

TEST(LocalesTest, CollatorVersionsNameTheLocalesOwnOrder)
{
  uint32_t german = 0;
  uint32_t phoneBook = 0;
  ASSERT_TRUE(GetCollatorVersion(kGerman, 0, german));
  ASSERT_TRUE(GetCollatorVersion(kGermanPhoneBook, 0, phoneBook));
  EXPECT_NE(german, 0u);
  // The phone book is a tailoring of its own; the word-sort rules that
  // every flag set without SORT_STRINGSORT adds must not hide it.
  EXPECT_NE(phoneBook, german);
  // The version belongs to the locale's order and not to the options: these flag sets all have to
  // report the phone book's number.
  for (uint32_t flags : {NORM_IGNORECASE, SORT_STRINGSORT | NORM_IGNORESYMBOLS, NORM_IGNOREWIDTH}) {
    uint32_t version = 0;
    ASSERT_TRUE(GetCollatorVersion(kGermanPhoneBook, flags, version));
    EXPECT_EQ(version, phoneBook) << flags;
  }
  SystemLocaleGuard guard;
  ASSERT_TRUE(SetSystemDefaultLCID(kGermanPhoneBook));
  uint32_t version = 0;
  // The default id is resolved first, so it reports the version of the locale it stands for.
  ASSERT_TRUE(GetCollatorVersion(LOCALE_SYSTEM_DEFAULT, 0, version));
  EXPECT_EQ(version, phoneBook);

  errno = 0;
  EXPECT_FALSE(GetCollatorVersion(0x0999, 0, version));
  EXPECT_EQ(errno, EINVAL);
  // The variable held the phone-book version before this call, so zero shows that a failure resets
  // it.
  EXPECT_EQ(version, 0u);
  EXPECT_FALSE(GetCollatorVersion(kGerman, 0x8, version));
}

TEST(LocalesTest, SortKeysOrderAsTheComparison)
{
  // The words differ in case, accents, hyphens, blanks and length. One is empty and one lies
  // outside the 16-bit range, so it takes two code units.
  const std::u16string words[] = {u"",         u"a",      u"A",      u"\u00E4",  u"ae",      u"Mueller",
                                  u"M\u00FCller", u"Muller", u"co-op", u"coop",    u"cop",     u"Stra\u00DFe",
                                  u"STRASSE",  u"a b",    u"ab",     u"\u00C4pfel", u"apfel", u"\U0001F600"};
  for (LCID locale : {kGerman, kGermanPhoneBook, kJapanese})
    for (uint32_t flags : {0u, NORM_IGNORECASE, NORM_IGNORENONSPACE | NORM_IGNORECASE, NORM_IGNORESYMBOLS,
                           SORT_STRINGSORT}) {
      std::vector<std::vector<uint8_t>> keys;
      for (const std::u16string& w : words) {
        keys.emplace_back();
        ASSERT_TRUE(LCMapSortKey(locale, flags, w, keys.back()));
        ASSERT_FALSE(keys.back().empty());
        EXPECT_EQ(keys.back().back(), 0);
        // Searching all but the last byte finds no zero, so the terminator is the only one. Even
        // the empty word has a key holding at least that byte.
        EXPECT_EQ(std::find(keys.back().begin(), keys.back().end() - 1, 0), keys.back().end() - 1);
      }
      for (size_t i = 0; i < std::size(words); ++i)
        for (size_t j = 0; j < std::size(words); ++j) {
          // Vectors of bytes compare lexicographically as unsigned values. Taking "less" in both
          // directions reduces the result to the -1, 0 or 1 that Compare returns.
          int byKey = keys[i] < keys[j] ? -1 : (keys[j] < keys[i] ? 1 : 0);
          EXPECT_EQ(byKey, Compare(locale, flags, words[i], words[j])) << locale << "/" << flags << " " << i << "," << j;
        }
    }
}

TEST(LocalesTest, CaseMappingKeepsTheLength)
{
  struct Case {
    uint32_t Flags;
    const char16_t* In;
    const char16_t* Out;
  };
  // "ß" stays as it is, because its usual capital "SS" would add a character. The surrogate pair
  // is mapped as one letter. The loop runs under Turkish, yet "I" becomes a plain "i", so the
  // mapping does not follow that language's rules.
  const Case cases[] = {
      {LCMAP_UPPERCASE, u"stra\u00DFe \u00E4\u00F6\u00FC", u"STRA\u00DFE \u00C4\u00D6\u00DC"},
      {LCMAP_LOWERCASE, u"\u00C4RGER I\u0130", u"\u00E4rger ii"},
      {LCMAP_UPPERCASE, u"\U00010428x", u"\U00010400X"},
      {LCMAP_LOWERCASE, u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string out;
    ASSERT_TRUE(LCMapString(0x041F, c.Flags, c.In, out));
    EXPECT_EQ(out, c.Out);
  }
  // A sort key through LCMapString: the bytes packed two to a unit.
  std::vector<uint8_t> key;
  std::u16string packed;
  ASSERT_TRUE(LCMapSortKey(kGerman, NORM_IGNORECASE, u"abc", key));
  ASSERT_TRUE(LCMapString(kGerman, LCMAP_SORTKEY | NORM_IGNORECASE, u"abc", packed));
  // Rounded up, so an odd number of bytes still fits: 7 bytes would take 4 units.
  ASSERT_EQ(packed.size(), (key.size() + 1) / 2);
  std::vector<uint8_t> unpacked;
  for (char16_t unit : packed) {
    // The first byte of each pair is in the low half of the unit.
    unpacked.push_back(static_cast<uint8_t>(unit & 0xFF));
    unpacked.push_back(static_cast<uint8_t>(unit >> 8));
  }
  // With an odd key length the last unit carries one byte of padding, which is cut off before
  // comparing.
  unpacked.resize(key.size());
  EXPECT_EQ(unpacked, key);
}

TEST(LocalesTest, FormatSettingsComeFromTheLocaleData)
{
  struct Case {
    LCID Locale;
    char16_t Decimal;
    char16_t Thousands;
    char16_t DateSep;
    const char16_t* ShortDate;
    char16_t TimeSep;
    const char16_t* LongTime;
    const char16_t* Currency;
    uint8_t CurrencyFormat;
    uint8_t CurrencyDecimals;
  };
  // The phone-book id formats exactly like plain German, as its sort part only concerns collation.
  // The Japanese row has no currency decimals.
  const Case cases[] = {
      {1031, u',', u'.', u'.', u"dd/mm/yyyy", u':', u"hh:nn:ss", u"\u20AC", 3, 2},
      {0x10407, u',', u'.', u'.', u"dd/mm/yyyy", u':', u"hh:nn:ss", u"\u20AC", 3, 2},
      {1033, u'.', u',', u'/', u"m/d/yyyy", u':', u"h:nn:ss", u"$", 0, 2},
      {1041, u'.', u',', u'/', u"yyyy/mm/dd", u':', u"h:nn:ss", u"\uFFE5", 0, 0},
  };
  for (const Case& c : cases) {
    TFormatSettings fs = GetLocaleFormatSettings(c.Locale);
    EXPECT_EQ(fs.DecimalSeparator, c.Decimal) << c.Locale;
    EXPECT_EQ(fs.ThousandSeparator, c.Thousands) << c.Locale;
    EXPECT_EQ(fs.DateSeparator, c.DateSep) << c.Locale;
    EXPECT_EQ(fs.ShortDateFormat, c.ShortDate) << c.Locale;
    EXPECT_EQ(fs.TimeSeparator, c.TimeSep) << c.Locale;
    EXPECT_EQ(fs.LongTimeFormat, c.LongTime) << c.Locale;
    EXPECT_EQ(fs.CurrencyString, c.Currency) << c.Locale;
    EXPECT_EQ(fs.CurrencyFormat, c.CurrencyFormat) << c.Locale;
    EXPECT_EQ(fs.CurrencyDecimals, c.CurrencyDecimals) << c.Locale;
  }
  TFormatSettings german = GetLocaleFormatSettings(1031);
  TDateTime when = EncodeDate(2024, 1, 5) + EncodeTime(14, 3, 9, 0);
  // The "/" in the pattern stands for the locale's date separator: "dd/mm/yyyy" with "." gives
  // 05.01.2024.
  EXPECT_EQ(DateTimeToStr(when, german), u"05.01.2024 14:03:09");
  EXPECT_EQ(german.NegCurrFormat, 8);
  TDateTime back = 0;
  ASSERT_TRUE(TryStrToDate(u"05.01.2024", back, german));
  EXPECT_EQ(back, EncodeDate(2024, 1, 5));

  // An unsupported id gives the built-in defaults.
  TFormatSettings plain;
  // This call has no failure result, so a caller cannot tell an unknown id from the returned
  // settings alone.
  TFormatSettings unknown = GetLocaleFormatSettings(0x0999);
  EXPECT_EQ(unknown.ShortDateFormat, plain.ShortDateFormat);
  EXPECT_EQ(unknown.DecimalSeparator, plain.DecimalSeparator);
}

TEST(LocalesTest, EverySupportedLocaleCollatesAndFormats)
{
  for (LCID id : EnumSystemLocales()) {
    for (uint32_t flags : {0u, NORM_IGNORECASE | SORT_STRINGSORT}) {
      int32_t order = 99;
      ASSERT_TRUE(CompareStringW(id, flags, u"a", u"b", order)) << std::hex << id;
      EXPECT_EQ(order, -1) << std::hex << id;
    }
    TFormatSettings fs = GetLocaleFormatSettings(id);
    for (char16_t letter : {u'd', u'm', u'y'})
      EXPECT_NE(fs.ShortDateFormat.find(letter), std::u16string::npos) << std::hex << id;
    // Minutes are written "n", because "m" already means the month.
    for (char16_t letter : {u'h', u'n', u's'})
      EXPECT_NE(fs.LongTimeFormat.find(letter), std::u16string::npos) << std::hex << id;
  }
  // Dates written with a locale's settings read back with them.
  for (LCID id : {0x0407u, 0x0409u, 0x0411u, 0x0419u, 0x0809u, 0x040Cu, 0x0804u, 0x0401u, 0x041Fu}) {
    TFormatSettings fs = GetLocaleFormatSettings(id);
    // Day 25 cannot be a month, so reading day and month in the wrong order fails instead of
    // giving another valid date.
    TDateTime when = EncodeDate(2024, 11, 25);
    TDateTime back = 0;
    EXPECT_TRUE(TryStrToDate(DateToStr(when, fs), back, fs)) << std::hex << id;
    EXPECT_EQ(back, when) << std::hex << id;
  }
}

TEST(LocalesTest, ThreadsCompareWithTheirOwnCollators)
{
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Odd threads use the phone book and expect -1, even ones the dictionary order and expect 1.
      // A collator mixed up between threads would therefore give the opposite sign.
      LCID locale = t % 2 ? kGermanPhoneBook : kGerman;
      int32_t expected = t % 2 ? -1 : 1;
      for (int i = 0; i < 500; ++i) {
        int32_t order = 0;
        // The flags alternate between 0 and 1, so each thread keeps switching options while its
        // expected order stays the same.
        EXPECT_TRUE(CompareStringW(locale, static_cast<uint32_t>(i % 2), u"M\u00FCller", u"Muller", order));
        EXPECT_EQ(order, expected);
      }
    });
  // A std::thread that is destroyed while still joinable ends the program, so each one is joined
  // before the vector goes.
  for (auto& t : threads)
    t.join();
}

}  // namespace
}  // namespace Locales_test
}  // namespace quill::platform
