// Unicode character categories of UTF-16 code units, for the full-text
// engine's category separator filter: does a code unit belong to any
// category of a set?
//
// The data is the program's resource "CATEGORIES" of type "UNICODEDATA",
// generated at build time from the Unicode data of the ICU the build uses
// (tools/MakeUnicodeCategories.cpp says what each category holds); a build
// on another ICU generates it anew. Resource format, all little-endian, a
// sequence of records up to the end of the data:
//   Byte   category ordinal (0..54)
//   Int32  range count n (>= 0)
//   n times Int32 first code point, Int32 last code point (inclusive)
// Code points above U+FFFF are skipped; a range whose last code point lies
// below its first is empty.
//
// The resource is loaded once, on the first test, into a two-level table:
// 256 pages (one per high byte, absent when no code unit of the page has a
// category) of 256 category sets. The load runs under the unit's padlock
// and completes before the table is published; afterwards the table is only
// read, without a lock. A resource that is missing, or damaged (an ordinal
// above 54, a negative count, ranges that run past the data), raises and
// leaves the table unloaded, so the next test tries again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace quill::platform {
class TStream;
}

namespace quill {

// The categories, ordinals 0 to 54.
enum TqvCharacterCategory : uint8_t {
  ccLetterUppercase,
  ccLetterLowercase,
  ccLetterTitlecase,
  ccMarkNonSpacing,
  ccMarkSpacingCombining,
  ccMarkEnclosing,
  ccNumberDecimalDigit,
  ccNumberLetter,
  ccNumberOther,
  ccSeparatorSpace,
  ccSeparatorLine,
  ccSeparatorParagraph,
  ccOtherControl,
  ccOtherFormat,
  ccOtherSurrogate,
  ccOtherPrivate,
  ccOtherUnassigned,
  ccLetterModifier,
  ccLetterOther,
  ccPunctuationConnector,
  ccPunctuationDash,
  ccPunctuationOpen,
  ccPunctuationClose,
  ccPunctuationInitialQuote,
  ccPunctuationFinalQuote,
  ccPunctuationOther,
  ccSymbolMath,
  ccSymbolCurrency,
  ccSymbolModifier,
  ccSymbolOther,
  ccLeftToRight,
  ccLeftToRightEmbedding,
  ccLeftToRightOverride,
  ccRightToLeft,
  ccRightToLeftArabic,
  ccRightToLeftEmbedding,
  ccRightToLeftoverride,
  ccPopDirectionalFormat,
  ccEuropeanNumber,
  ccEuropeanNumberSeparator,
  ccEuropeanNumberTerminator,
  ccArabicNumber,
  ccCommonNumberSeparator,
  ccBoundaryNeutral,
  ccSegmentSeparator,
  ccWhiteSpace,
  ccOtherNeutrals,
  ccComposed,
  ccNonBreaking,
  ccSymmetric,
  ccHexDigit,
  ccQuotationMark,
  ccMirroring,
  ccSpaceOther,
  ccAssigned,
};

constexpr int32_t qvCharacterCategoryCount = 55;

// A set of categories in 7 bytes: ordinal n is bit n mod 8 of byte n div 8.
struct TqvCharacterCategories {
  uint8_t Bytes[7] = {0, 0, 0, 0, 0, 0, 0};

  constexpr TqvCharacterCategories() = default;
  constexpr TqvCharacterCategories(std::initializer_list<TqvCharacterCategory> aCategories)
  {
    for (TqvCharacterCategory c : aCategories)
      Include(c);
  }
  constexpr void Include(TqvCharacterCategory aCategory) noexcept
  {
    Bytes[aCategory / 8] = static_cast<uint8_t>(Bytes[aCategory / 8] | (1u << (aCategory % 8)));
  }
  constexpr bool Contains(TqvCharacterCategory aCategory) const noexcept
  {
    return (Bytes[aCategory / 8] >> (aCategory % 8)) & 1u;
  }
  constexpr bool Intersects(const TqvCharacterCategories& aOther) const noexcept
  {
    uint8_t any = 0;
    for (int i = 0; i < 7; ++i)
      any = static_cast<uint8_t>(any | (Bytes[i] & aOther.Bytes[i]));
    return any != 0;
  }
  constexpr bool operator==(const TqvCharacterCategories&) const = default;
};

// The resource's type and name.
inline constexpr char16_t qvCategoriesResourceType[] = u"UNICODEDATA";
inline constexpr char16_t qvCategoriesResourceName[] = u"CATEGORIES";

// True when the categories of aChar intersect aCategories; loads the table
// on the first call (a missing or damaged resource raises).
bool CharInCategories(char16_t aChar, const TqvCharacterCategories& aCategories);

// The version of the Unicode data the embedded resource was generated from
// (e.g. "15.0"): token indices record it, so that they are rebuilt when
// another version splits text differently.
std::u16string_view qvUnicodeCategoriesVersion() noexcept;

// Test entry: drops the loaded table and loads aResource (the embedded
// resource when nullptr). A failure raises and leaves the table unloaded.
// Only while no other thread tests categories.
void qvReloadCharacterCategories(platform::TStream* aResource);
// Test entry: drops the loaded table; the next test loads it again.
void qvUnloadCharacterCategories();
// How many loads completed since the unit started.
int32_t qvCharacterCategoriesLoadCount() noexcept;

// Unit start and end: the padlock and the embedded resource; the end frees
// the tables.
void qvllWideStringCategoriesInitialize();
void qvllWideStringCategoriesFinalize();

}  // namespace quill
