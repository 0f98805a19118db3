/*
 * Tests a SQL tokenizer and its keyword look-up. Texts go through TokenizeSql, which gives an Ok
 * flag and a token list; CodesAndLengths flattens the list into pairs for comparison. Expected
 * codes are mostly plain numbers, so renumbering the token table shows up here as failures. The
 * keyword tests build their input from the names in that table, while two tests compute their
 * expectations a second way: by scanning each word alone, and by counting lines and columns
 * character by character. Token starts are pointers into the scanned text, which has to stay valid
 * while they are used.
 */
#include "engine/sql/front/qvSQLTok.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/sql/front/SqlTokenTestSupport.h"

namespace quill {
namespace qvSQLTok_test {
namespace {

using test::CodesAndLengths;
using test::TCodeLength;
using test::TokenizeSql;

// Failure messages and traces take narrow text, so the UTF-16 case texts are converted for them.
std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

TEST(SqlTokenNamesTest, TheTableHolds322NamesAtTheirCodes)
{
  struct TCase {
    int32_t Code;
    std::u16string_view Name;
  };
  const TCase cases[] = {
      {0, u"<eof>"},         {1, u"<identifier>"}, {7, u"<bracketed_binary_string_literal>"},
      {11, u"<white_space>"}, {12, u"%%"},          {17, u"||"},
      {26, u")"},            {33, u"-"},           {34, u"COUNT"},
      {113, u"CHARACTER"},   {201, u"CHARACTER_LENGTH"}, {209, u"SYSTEM_ROW#"},
      {214, u"SELECT"},      {234, u"SECOND"},     {235, u"#B"},
      {238, u"#OPT"},        {258, u"CURRENT_TIMESTAMP"}, {311, u"TOP"},
      {321, u"X"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(SqlTokenName(c.Code), c.Name) << c.Code;
  // The codes just outside both ends of the table give an empty name.
  EXPECT_EQ(SqlTokenName(-1), u"");
  EXPECT_EQ(SqlTokenName(qvSqlTokenCount), u"");

  std::set<std::u16string_view> names;
  for (int32_t code = 0; code < qvSqlTokenCount; ++code) {
    EXPECT_FALSE(SqlTokenName(code).empty()) << code;
    names.insert(SqlTokenName(code));
  }
  // The set drops duplicates, so equal sizes prove that no two codes share a name. The keyword
  // tests depend on that, as they turn a name back into its code.
  EXPECT_EQ(names.size(), size_t(qvSqlTokenCount));
}

TEST(SqlTokenizerTest, SelectStarFromT)
{
  auto result = TokenizeSql(u"SELECT * FROM t");
  ASSERT_TRUE(result.Ok);
  const TTokenList& list = *result.Tokens;
  ASSERT_EQ(list.GetCount(), 5);
  // Columns count from 1. Blanks yield no token but still move the column, so the star is at 8,
  // after six letters and a blank. The closing <eof> stands one past the 15 characters, at 16.
  const int32_t codes[] = {214, 28, 87, 1, 0};
  const int32_t columns[] = {1, 8, 10, 15, 16};
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(list.GetKind(i), codes[i]) << i;
    EXPECT_EQ(list.GetColumn(i), columns[i]) << i;
    EXPECT_EQ(list.GetLine(i), 1) << i;
  }
}

TEST(SqlTokenizerTest, TokenForms)
{
  using V = std::vector<TCodeLength>;
  struct TCase {
    std::u16string_view Text;
    bool Ok;
    V Tokens;  // without the final <eof> of a successful scan
  };
  // Many rows fix where a token stops. 1E has no exponent digits, so it falls back to the integer
  // 1 and an identifier E; 1..2 splits into 1. and .2. A doubled quote continues a single-quoted
  // string, which leaves 'a'' unterminated, but between double quotes it ends one token and starts
  // the next. Bracketed binary needs whole pairs of digits, at least one: [0A0b] has two, while
  // [0A0] and [] fail.
  const TCase cases[] = {
      {u"", true, {}},
      {u"1.", true, {{2, 2}}},
      {u".5", true, {{2, 2}}},
      {u"1e+3", true, {{2, 4}}},
      {u"1E5", true, {{2, 3}}},
      {u"1.e-5", true, {{2, 5}}},
      {u"1E", true, {{3, 1}, {1, 1}}},
      {u"1e+", true, {{3, 1}, {1, 1}, {32, 1}}},
      {u"1..2", true, {{2, 2}, {2, 2}}},
      {u"12 a.b", true, {{3, 2}, {1, 1}, {24, 1}, {1, 1}}},
      {u"'a''b'", true, {{4, 6}}},
      {u"'a\nb'", true, {{4, 5}}},
      {u"'ab", false, {}},
      {u"'a''", false, {}},
      {u"[0A0b]", true, {{7, 6}}},
      {u"[0A0]", false, {}},
      {u"[]", false, {}},
      {u"\"<x>\"", true, {{5, 5}}},
      {u"\"<x\"", false, {}},
      {u"\"a b\"", true, {{6, 5}}},
      {u"\"\"", true, {{6, 2}}},
      {u"\"a\"\"b\"", true, {{6, 3}, {6, 3}}},
      {u"\"a\u00E9\"", false, {}},
      {u"a\u00E9", true, {{1, 2}}},
      {u"\u00E9a", true, {{1, 2}}},
      {u"@@FETCH_STATUS", true, {{1, 14}}},
      {u"#OPT", true, {{238, 4}}},
      {u"SYSTEM_ROW#", true, {{209, 11}}},
      {u"Quit zap", true, {{1, 4}, {1, 3}}},
      {u"%% % :: : <= <> < >= >",
       true,
       {{12, 2}, {18, 1}, {13, 2}, {23, 1}, {14, 2}, {16, 2}, {29, 1}, {15, 2}, {30, 1}}},
      {u"||", true, {{17, 2}}},
      {u"&()*+,;=?", true, {{19, 1}, {27, 1}, {26, 1}, {28, 1}, {32, 1}, {31, 1}, {21, 1}, {25, 1}, {22, 1}}},
      {u"a |", false, {{1, 1}}},
      {u"|", false, {}},
      {u"]", false, {}},
      {u"a \u0001", false, {{1, 1}}},
      {u"\u001F", false, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    auto result = TokenizeSql(c.Text);
    EXPECT_EQ(result.Ok, c.Ok);
    V expected = c.Tokens;
    // A successful scan ends with an <eof> of length 0. A failed one has none but keeps the tokens
    // found before the error, so "a |" still yields the identifier a.
    if (c.Ok)
      expected.emplace_back(qvTokEof, 0);
    EXPECT_EQ(CodesAndLengths(*result.Tokens), expected);
  }
}

TEST(SqlTokenizerTest, ZeroCharacterEndsTheText)
{
  // The explicit length of 13 keeps the characters after the zero, which a plain conversion from
  // the literal would drop. They end in a single |, which makes a scan fail, so Ok also shows that
  // nothing past the zero was tokenized.
  std::u16string text(u"SELECT\0junk |", 13);
  auto result = TokenizeSql(text);
  ASSERT_TRUE(result.Ok);
  EXPECT_EQ(CodesAndLengths(*result.Tokens), (std::vector<TCodeLength>{{214, 6}, {0, 0}}));
  // The <eof> token points at the zero itself, offset 6, not at the end of the 13 characters.
  EXPECT_EQ(result.Tokens->GetTokenStart(1), text.data() + 6);
}

TEST(SqlTokenizerTest, CommentsAndWhiteSpace)
{
  struct TCase {
    std::u16string_view Text;
    int32_t NextLine, NextColumn;  // of the token after the comment, "z"
  };
  // A lone carriage return ends a line comment but not the line: in the first row it stands at
  // column 8, so z is at 1:9. Only a line feed moves to the next line and sets the column back to
  // 1. In the last row a star and a slash with a blank between them do not close the block
  // comment.
  const TCase cases[] = {
      {u"a --x y\rz", 1, 9},   {u"a --x y\nz", 2, 1},   {u"a --x y\r\nz", 2, 1},
      {u"a //x y\rz", 1, 9},   {u"a //x y\nz", 2, 1},   {u"a //x y\r\nz", 2, 1},
      {u"a /* x\n y */ z", 2, 7}, {u"a /**/z", 1, 7},   {u"a /* * / **/z", 1, 13},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    auto result = TokenizeSql(c.Text);
    ASSERT_TRUE(result.Ok);
    const TTokenList& list = *result.Tokens;
    ASSERT_EQ(CodesAndLengths(list), (std::vector<TCodeLength>{{1, 1}, {1, 1}, {0, 0}}));
    EXPECT_EQ(list.GetLine(1), c.NextLine);
    EXPECT_EQ(list.GetColumn(1), c.NextColumn);
  }

  // A line comment on the last line ends with the text.
  for (std::u16string_view text : {u"SELECT 1 -- the end", u"SELECT 1 // the end", u"SELECT 1 --"}) {
    auto result = TokenizeSql(text);
    ASSERT_TRUE(result.Ok);
    EXPECT_EQ(CodesAndLengths(*result.Tokens), (std::vector<TCodeLength>{{214, 6}, {3, 1}, {0, 0}}));
  }

  // An unterminated block comment is a slash and a star.
  auto open = TokenizeSql(u"a /* b");
  ASSERT_TRUE(open.Ok);
  EXPECT_EQ(CodesAndLengths(*open.Tokens), (std::vector<TCodeLength>{{1, 1}, {20, 1}, {28, 1}, {1, 1}, {0, 0}}));

  // Kept on request: a line comment takes its carriage return and leaves a
  // line feed to the white space.
  auto kept = TokenizeSql(u"a --c\r\n//d\n/*e*/\t-b", true);
  ASSERT_TRUE(kept.Ok);
  // The carriage return makes the -- comment 4 long, and the line feed after it is a white-space
  // token of its own. The // comment is 3 long, as no carriage return precedes its line feed. Each
  // comment form has its own code: 9 for --, 8 for // and 10 for a block.
  EXPECT_EQ(CodesAndLengths(*kept.Tokens), (std::vector<TCodeLength>{{1, 1},
                                                                     {11, 1},
                                                                     {9, 4},
                                                                     {11, 1},
                                                                     {8, 3},
                                                                     {11, 1},
                                                                     {10, 5},
                                                                     {11, 1},
                                                                     {33, 1},
                                                                     {1, 1},
                                                                     {0, 0}}));
  // A white-space run takes every character with such a low byte once it
  // has started.
  auto wide = TokenizeSql(u"a \u0120\u010Ab", true);
  ASSERT_TRUE(wide.Ok);
  // The blank starts the run; U+0120 and U+010A, with the low bytes of a blank and a line feed,
  // extend it to length 3.
  EXPECT_EQ(CodesAndLengths(*wide.Tokens), (std::vector<TCodeLength>{{1, 1}, {11, 3}, {1, 1}, {0, 0}}));
  EXPECT_EQ(wide.Tokens->GetLine(2), 1);
}

// Upper, lower and alternating case of a keyword.
std::vector<std::u16string> CaseForms(std::u16string_view aWord)
{
  std::u16string upper(aWord), lower(aWord), mixed(aWord);
  // The word has to come in upper case, since only A to Z are converted; digits, # and _ stay as
  // they are. The mixed form lowers the odd indexes, so SELECT gives SeLeCt, and a one-letter word
  // has a mixed form equal to the upper one.
  for (size_t i = 0; i < aWord.size(); ++i) {
    char16_t c = aWord[i];
    if (c >= u'A' && c <= u'Z') {
      lower[i] = char16_t(c + 32);
      if (i % 2 == 1)
        mixed[i] = char16_t(c + 32);
    }
  }
  return {upper, lower, mixed};
}

TEST(SqlKeywordTest, EveryKeywordInAnyCaseGivesItsCode)
{
  // The range runs over reserved and non-reserved keywords alike, so a name added between these
  // bounds is tested without a change here.
  for (int32_t code = qvTokFirstReserved; code <= qvTokLastNonReserved; ++code) {
    for (const std::u16string& word : CaseForms(SqlTokenName(code))) {
      SCOPED_TRACE(Utf8(word));
      auto result = TokenizeSql(word);
      ASSERT_TRUE(result.Ok);
      EXPECT_EQ(CodesAndLengths(*result.Tokens),
                (std::vector<TCodeLength>{{code, int32_t(word.size())}, {0, 0}}));
      // Longer or shorter, it is an identifier.
      std::u16string longer = word + u"Y";
      auto more = TokenizeSql(longer);
      EXPECT_EQ(more.Tokens->GetKind(0), qvTokIdentifier);
      // A one-letter word would leave an empty text. Only a different code is asked for, because a
      // shortened word may itself be another keyword.
      if (word.size() > 1)
        EXPECT_NE(TokenizeSql(word.substr(0, word.size() - 1)).Tokens->GetKind(0), code);
    }
  }
  for (std::u16string_view word : {u"SELECTED", u"SELEC", u"query", u"ZONE", u"#X", u"COUNTS", u"_SELECT"}) {
    SCOPED_TRACE(Utf8(word));
    EXPECT_EQ(TokenizeSql(word).Tokens->GetKind(0), qvTokIdentifier);
  }
}

TEST(SqlKeywordTest, WordsOfOneTextGetTheCodesTheyGetAlone)
{
  // Every keyword in three case forms, the same with its last character
  // changed (alike words of the same first character and length) and with
  // a character of the same low byte; the list twice and then backwards,
  // so that words come again and alike words follow each other.
  std::vector<std::u16string> words;
  for (int32_t code = qvTokFirstReserved; code <= qvTokLastNonReserved; ++code) {
    for (const std::u16string& word : CaseForms(SqlTokenName(code))) {
      words.push_back(word);
      std::u16string changed = word;
      // A last Y becomes X, so that the character does change; SELECT becomes SELECY. Whether the
      // result is a keyword does not matter, because the expected code comes from scanning it
      // alone.
      changed.back() = changed.back() == u'Y' ? u'X' : u'Y';
      words.push_back(changed);
      std::u16string lowByte = word;
      // Setting bit 8 keeps the low byte: T, U+0054, becomes U+0154.
      lowByte.back() = char16_t(lowByte.back() | 0x0100);
      words.push_back(lowByte);
    }
  }
  std::vector<std::u16string> order = words;
  order.insert(order.end(), words.begin(), words.end());
  // The backward pass begins with the word that ended the pass before, so one word also follows
  // itself directly.
  order.insert(order.end(), words.rbegin(), words.rend());
  std::u16string text;
  for (const std::u16string& word : order)
    text += word + u" ";
  auto result = TokenizeSql(text);
  ASSERT_TRUE(result.Ok);
  // The blank after each word yields no token, which leaves one token per word plus <eof>. The
  // loop below relies on this when it takes token i for word i.
  ASSERT_EQ(result.Tokens->GetCount(), int32_t(order.size()) + 1);
  int32_t mismatches = 0;
  // Stopping after ten mismatches keeps a general failure from flooding the log.
  for (size_t i = 0; i < order.size() && mismatches < 10; ++i) {
    const int32_t alone = TokenizeSql(order[i]).Tokens->GetKind(0);
    if (result.Tokens->GetKind(int32_t(i)) != alone) {
      ++mismatches;
      ADD_FAILURE() << "word " << i << " \"" << Utf8(order[i]) << "\": " << result.Tokens->GetKind(int32_t(i))
                    << ", alone " << alone;
    }
  }
}

TEST(SqlKeywordTest, ReservedWordsAre34To236)
{
  // The table holds the reserved words first: codes up to 236 have to be accepted, and the
  // keywords after them refused.
  for (int32_t code = qvTokFirstReserved; code <= qvTokLastNonReserved; ++code) {
    for (const std::u16string& word : CaseForms(SqlTokenName(code)))
      EXPECT_EQ(IsSqlReservedWord(word), code <= 236) << Utf8(word);
  }
  EXPECT_TRUE(IsSqlReservedWord(u"#I"));
  EXPECT_FALSE(IsSqlReservedWord(u"#L"));
  EXPECT_FALSE(IsSqlReservedWord(u"TOP"));
  // The empty text and table names that are not keywords, such as <eof>, have to be refused too.
  for (std::u16string_view word : {u"", u"Aufgabe", u"SELECTX", u"tasklore", u"<eof>", u"*"})
    EXPECT_FALSE(IsSqlReservedWord(word)) << Utf8(word);
}

TEST(SqlKeywordTest, LookUpReadsLowBytes)
{
  struct TCase {
    std::u16string_view Text;
    int32_t Code, Length;
  };
  // The token keeps its full length even where the look-up stops early: SELECT, U+0100 and X give
  // the code of SELECT with length 8. In the last row U+0145 has the low byte of E, so the three
  // characters form one number.
  const TCase cases[] = {
      {u"SELE\u0143T", 214, 6},      // U+0143 has the low byte of "C"
      {u"sele\u0163t", 214, 6},      // U+0163: low byte "c", folded
      {u"SELECT\u0100", 214, 7},     // a low byte 0 ends the looked-up word
      {u"SELECT\u0100X", 214, 8},
      {u"\u0153ELECT", 1, 6},        // no look-up for a first character above U+007E
      {u"1\u01455", 2, 3},           // an exponent letter by its low byte
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    auto result = TokenizeSql(c.Text);
    ASSERT_TRUE(result.Ok);
    EXPECT_EQ(CodesAndLengths(*result.Tokens), (std::vector<TCodeLength>{{c.Code, c.Length}, {0, 0}}));
  }
  EXPECT_TRUE(IsSqlReservedWord(u"SELECT\u0100anything"));
  // This function has no limit on the first character, unlike the tokenizer: U+0153 has the low
  // byte of S, so the word counts as reserved here although the table above expects an identifier.
  EXPECT_TRUE(IsSqlReservedWord(u"\u0153ELECT"));
}

TEST(SqlTokenizerTest, TextIsOnlyReadAndNeverPastItsEnd)
{
  // The text ends at the end of a read-only page that a page without access
  // follows: a write into the text, or a read past its end, faults.
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  void* area = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(::mprotect(static_cast<char*>(area) + page, page, PROT_NONE), 0);
  std::u16string_view sql = u"select \"a\" from t where x <> 'y' and z = 1.5e3 -- ends here\r\n\tor Top";
  // Stepping back from the page boundary by the text's size puts the last character directly
  // before the page without access. No terminating zero follows, so the scan has to stop by the
  // length alone. The text has to fit into one page.
  auto* text = reinterpret_cast<char16_t*>(static_cast<char*>(area) + page) - sql.size();
  std::memcpy(text, sql.data(), sql.size() * sizeof(char16_t));
  // Write access can go only after the copy above.
  ASSERT_EQ(::mprotect(area, page, PROT_READ), 0);

  auto result = TokenizeSql(std::u16string_view(text, sql.size()));
  ASSERT_TRUE(result.Ok);
  const TTokenList& list = *result.Tokens;
  ASSERT_EQ(list.GetCount(), 15);
  EXPECT_EQ(list.GetKind(13), 311);
  EXPECT_EQ(list.GetLine(13), 2);
  EXPECT_EQ(list.GetColumn(13), 5);
  EXPECT_EQ(TokenText(list.GetToken(13)), u"Top");
  // The word is in lower case here, so the look-up has to fold it without writing to the page.
  EXPECT_TRUE(IsSqlReservedWord(std::u16string_view(text, 6)));
  // The tokens point into the mapped page, so the list is released before the unmapping.
  result.Tokens.reset();
  ::munmap(area, 2 * page);
}

// ---------------------------------------------------------------------------
// A long random text, checked against a scan that counts lines and columns
// character by character.

std::u16string RandomSql(int32_t aTokens, uint32_t aSeed)
{
  // The standard fixes the sequence of std::mt19937 for a seed, and pick reduces it by a plain
  // modulo, so a failing text can be produced again from the same seed.
  std::mt19937 random(aSeed);
  auto pick = [&](int n) { return int(random() % uint32_t(n)); };
  // Each entry of words and others has to scan as exactly one token, since the caller expects one
  // token per round plus <eof>.
  const std::u16string_view words[] = {u"SELECT", u"from", u"Aufgabe", u"x1", u"@@v", u"#OPT", u"Straße",
                                       u"SYSTEM_ROW#", u"\u00E9t\u00E9"};
  const std::u16string_view others[] = {u"12", u"3.5e-2", u".7", u"'it''s'", u"'two\nlines'", u"'\r\n'",
                                        u"\"<t>\"", u"\"q n\"", u"[0aFF]", u"<>", u"<=", u"||", u"::",
                                        u"%%", u"(", u")", u",", u";", u"-", u"/", u"*", u"="};
  // Each gap starts with white space, which keeps neighbours apart: two - in a row would otherwise
  // open a comment. A gap with a line comment also has to end it, or the comment would swallow the
  // next token.
  const std::u16string_view gaps[] = {u" ", u"  ", u"\t", u"\n", u"\r\n", u"\r", u" \n\n ", u" -- c\r\n",
                                      u" // c\n", u" --c\r", u" /* a\nb\r\n*/ ", u" /**/"};
  std::u16string text;
  for (int32_t i = 0; i < aTokens; ++i) {
    if (pick(2) == 0)
      text += words[pick(std::size(words))];
    else
      text += others[pick(std::size(others))];
    text += gaps[pick(std::size(gaps))];
  }
  return text;
}

TEST(SqlTokenizerTest, PositionsOf200000TokensMatchACharacterScan)
{
  const std::u16string text = RandomSql(200000, 57);
  auto result = TokenizeSql(text);
  ASSERT_TRUE(result.Ok);
  const TTokenList& list = *result.Tokens;
  ASSERT_EQ(list.GetCount(), 200001);

  // Line and column of every offset, counting line feeds only.
  std::vector<int32_t> lines(text.size() + 1), columns(text.size() + 1);
  int32_t line = 1, column = 1;
  // The loop goes one step past the last character, because <eof> can start at text.size() and
  // needs an entry too.
  for (size_t i = 0; i <= text.size(); ++i) {
    lines[i] = line;
    columns[i] = column;
    // A line feed still belongs to the line it ends; the offset after it opens the new line at
    // column 1. A carriage return takes the other branch and counts as one column.
    if (i < text.size() && text[i] == u'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  int32_t mismatches = 0;
  for (int32_t i = 0; i < list.GetCount() && mismatches < 10; ++i) {
    size_t start = size_t(list.GetTokenStart(i) - text.data());
    size_t end = size_t(list.GetTokenEnd(i) - text.data());
    bool same = list.GetLine(i) == lines[start] && list.GetColumn(i) == columns[start];
    // The functions on the token and the end line, which take the same
    // road, for every seventh token.
    if (same && i % 7 == 0) {
      const TToken* token = list.GetToken(i);
      same = TokenLine(token) == lines[start] && TokenColumn(token) == columns[start] &&
             list.GetEndLine(i) == lines[end];
    }
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "token " << i << " at offset " << start << ": " << list.GetLine(i) << ":"
                    << list.GetColumn(i) << ", expected " << lines[start] << ":" << columns[start];
    }
  }
}

}  // namespace
}  // namespace qvSQLTok_test
}  // namespace quill
