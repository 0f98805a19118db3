// Generates the character-category resource ("UNICODEDATA"/"CATEGORIES")
// from the Unicode data of the ICU it is built with, as a C++ source that
// the server library embeds:
//   make_unicode_categories <output.cpp>
//
// Record format (little-endian), one record per category that has code
// points, in ordinal order: Byte ordinal, Int32 range count n, n times
// Int32 first and Int32 last code point (inclusive, ascending).
//
// Contents:
//   0-29   the general categories (u_charType) in the engine's ordinal order;
//          unassigned code points (Cn) get no record
//   30-46  the bidirectional classes L, LRE, LRO, R, AL, RLE, RLO, PDF, EN,
//          ES, ET, AN, CS, BN, S, WS, ON (u_charDirection) of assigned code
//          points; class B (paragraph separator) goes to ccSeparatorParagraph
//          (11) with that general category; the classes without an ordinal
//          (NSM and the isolates LRI, RLI, FSI, PDI) are left out
//   47     ccComposed: code points with a decomposition mapping
//   54     ccAssigned: every assigned code point
// Code points above U+FFFF are written too; the engine keeps U+0000..U+FFFF
// only.
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kCategoryCount = 55;
constexpr int kSeparatorParagraph = 11;
constexpr int kComposed = 47;
constexpr int kAssigned = 54;

// u_charType -> ordinal (-1: no record).
int GeneralOrdinal(int8_t aType)
{
  switch (aType) {
    case U_UPPERCASE_LETTER: return 0;
    case U_LOWERCASE_LETTER: return 1;
    case U_TITLECASE_LETTER: return 2;
    case U_NON_SPACING_MARK: return 3;
    case U_COMBINING_SPACING_MARK: return 4;
    case U_ENCLOSING_MARK: return 5;
    case U_DECIMAL_DIGIT_NUMBER: return 6;
    case U_LETTER_NUMBER: return 7;
    case U_OTHER_NUMBER: return 8;
    case U_SPACE_SEPARATOR: return 9;
    case U_LINE_SEPARATOR: return 10;
    case U_PARAGRAPH_SEPARATOR: return 11;
    case U_CONTROL_CHAR: return 12;
    case U_FORMAT_CHAR: return 13;
    case U_SURROGATE: return 14;
    case U_PRIVATE_USE_CHAR: return 15;
    case U_MODIFIER_LETTER: return 17;
    case U_OTHER_LETTER: return 18;
    case U_CONNECTOR_PUNCTUATION: return 19;
    case U_DASH_PUNCTUATION: return 20;
    case U_START_PUNCTUATION: return 21;
    case U_END_PUNCTUATION: return 22;
    case U_INITIAL_PUNCTUATION: return 23;
    case U_FINAL_PUNCTUATION: return 24;
    case U_OTHER_PUNCTUATION: return 25;
    case U_MATH_SYMBOL: return 26;
    case U_CURRENCY_SYMBOL: return 27;
    case U_MODIFIER_SYMBOL: return 28;
    case U_OTHER_SYMBOL: return 29;
    default: return -1;
  }
}

// u_charDirection -> ordinal (-1: no record).
int BidiOrdinal(UCharDirection aDirection)
{
  switch (aDirection) {
    case U_LEFT_TO_RIGHT: return 30;
    case U_LEFT_TO_RIGHT_EMBEDDING: return 31;
    case U_LEFT_TO_RIGHT_OVERRIDE: return 32;
    case U_RIGHT_TO_LEFT: return 33;
    case U_RIGHT_TO_LEFT_ARABIC: return 34;
    case U_RIGHT_TO_LEFT_EMBEDDING: return 35;
    case U_RIGHT_TO_LEFT_OVERRIDE: return 36;
    case U_POP_DIRECTIONAL_FORMAT: return 37;
    case U_EUROPEAN_NUMBER: return 38;
    case U_EUROPEAN_NUMBER_SEPARATOR: return 39;
    case U_EUROPEAN_NUMBER_TERMINATOR: return 40;
    case U_ARABIC_NUMBER: return 41;
    case U_COMMON_NUMBER_SEPARATOR: return 42;
    case U_BOUNDARY_NEUTRAL: return 43;
    case U_SEGMENT_SEPARATOR: return 44;
    case U_WHITE_SPACE_NEUTRAL: return 45;
    case U_OTHER_NEUTRAL: return 46;
    case U_BLOCK_SEPARATOR: return kSeparatorParagraph;
    default: return -1;
  }
}

struct TRange {
  int32_t First;
  int32_t Last;
};

void Put32(std::vector<uint8_t>& aOut, int32_t aValue)
{
  const auto v = static_cast<uint32_t>(aValue);
  for (int i = 0; i < 4; ++i)
    aOut.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_unicode_categories <output.cpp>\n");
    return 2;
  }
  std::array<std::vector<TRange>, kCategoryCount> ranges;
  auto mark = [&](int aOrdinal, UChar32 c) {
    std::vector<TRange>& list = ranges[static_cast<size_t>(aOrdinal)];
    if (!list.empty() && list.back().Last == c - 1)
      list.back().Last = c;
    else
      list.push_back({c, c});
  };
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const int8_t type = u_charType(c);
    if (type == U_UNASSIGNED)
      continue;
    // A code point marks each ordinal once (CR is a paragraph separator
    // by its bidirectional class only).
    int marked[4] = {GeneralOrdinal(type), BidiOrdinal(u_charDirection(c)), -1, kAssigned};
    if (u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) != U_DT_NONE)
      marked[2] = kComposed;
    if (marked[1] == marked[0])
      marked[1] = -1;
    for (int ordinal : marked)
      if (ordinal >= 0)
        mark(ordinal, c);
  }

  std::vector<uint8_t> data;
  int records = 0;
  for (int ordinal = 0; ordinal < kCategoryCount; ++ordinal) {
    const std::vector<TRange>& list = ranges[static_cast<size_t>(ordinal)];
    if (list.empty())
      continue;
    ++records;
    data.push_back(static_cast<uint8_t>(ordinal));
    Put32(data, static_cast<int32_t>(list.size()));
    for (const TRange& r : list) {
      Put32(data, r.First);
      Put32(data, r.Last);
    }
  }

  UVersionInfo version;
  u_getUnicodeVersion(version);
  char versionText[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, versionText);

  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out,
               "// Generated by tools/MakeUnicodeCategories.cpp from the Unicode %s data of ICU %s: %d records, "
               "%zu bytes.\n// Do not edit.\n#include <cstddef>\n#include <cstdint>\n\nnamespace quill {\n\n"
               "extern const uint8_t qvUnicodeCategoriesResource[];\nextern const size_t "
               "qvUnicodeCategoriesResourceSize;\nextern const char16_t qvUnicodeCategoriesVersionText[];\n\n"
               "const char16_t qvUnicodeCategoriesVersionText[] = u\"%s\";\nconst size_t "
               "qvUnicodeCategoriesResourceSize = %zu;\nconst uint8_t qvUnicodeCategoriesResource[] = {\n",
               versionText, U_ICU_VERSION, records, data.size(), versionText, data.size());
  for (size_t i = 0; i < data.size(); ++i)
    std::fprintf(out, "%s0x%02X,%s", i % 16 == 0 ? "    " : " ", data[i], i % 16 == 15 ? "\n" : "");
  std::fprintf(out, "\n};\n\n}  // namespace quill\n");
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
