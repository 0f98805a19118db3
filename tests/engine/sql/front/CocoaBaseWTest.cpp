/*
 * Checks the storage and lookup code beneath the SQL tokenizer: the paged token list, the
 * functions that work on a bare token pointer, the character cursor with its marks, and the tree
 * that maps words to numbers. Most tests pass SQL text through TokenizeSql, require its Ok flag,
 * and then read the returned list by index; several read the same token by pointer too and expect
 * the same answer. A list points into the text it was made from, so that text has to outlive it.
 * Refusals are checked by exception type, and often by exact message as well.
 */
#include "engine/sql/front/CocoaBaseW.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "engine/foundation/qvllConvertException.h"
#include "engine/sql/qvsqlException.h"
#include "platform/VirtualMemory.h"
#include "tests/engine/sql/front/SqlTokenTestSupport.h"

namespace quill {
namespace CocoaBaseW_test {
namespace {

using test::TokenizeSql;

// Clears the low address bits, which gives a page's start only if the page size is a power of two
// and pages are aligned to it.
uintptr_t PageOf(const TToken* aToken)
{
  return reinterpret_cast<uintptr_t>(aToken) & ~uintptr_t(qvTokenPageSize - 1);
}

// Lines of eleven one-letter tokens "x x ... x\n": token i stands at line
// i div 11 + 1, column (i mod 11) * 2 + 1, so a page's first token is
// rarely at column 1.
std::u16string GridText(int32_t aTokens)
{
  std::u16string text;
  for (int32_t i = 0; i < aTokens; ++i) {
    text += u'x';
    // The last token also gets a separator, so <eof> stands one column past a blank, or at column
    // 1 after a full line.
    text += i % 11 == 10 ? u'\n' : u' ';
  }
  return text;
}

TEST(TokenListTest, PagesHold8190TokensAndStartAtTheirFirstTokensPosition)
{
  // With 8190 tokens a page this is 16385, and <eof> makes 16386: two full pages and six slots of
  // the third.
  constexpr int32_t kTokens = 2 * qvTokensPerPage + 5;  // three pages with <eof>
  std::u16string text = GridText(kTokens);
  auto result = TokenizeSql(text);
  ASSERT_TRUE(result.Ok);
  const TTokenList& list = *result.Tokens;
  ASSERT_EQ(list.GetCount(), kTokens + 1);

  for (int32_t i : {0, 1, 10, 11, 8189, 8190, 8191, 16379, 16380, kTokens - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list.GetLine(i), i / 11 + 1);
    EXPECT_EQ(list.GetColumn(i), i % 11 * 2 + 1);
    // These functions get only the pointer, no list or index, and still have to find the same
    // position.
    EXPECT_EQ(TokenLine(list.GetToken(i)), i / 11 + 1);
    EXPECT_EQ(TokenColumn(list.GetToken(i)), i % 11 * 2 + 1);
    EXPECT_EQ(list.GetEndLine(i), i / 11 + 1);
    // The end column is the start column plus the length plus one, so a one-letter token at column
    // 1 ends at 3.
    EXPECT_EQ(list.GetEndColumn(i), i % 11 * 2 + 3);
  }
  // <eof> after the last line feed.
  EXPECT_EQ(list.GetLine(kTokens), kTokens / 11 + 1);
  EXPECT_EQ(list.GetColumn(kTokens), kTokens % 11 * 2 + 1);

  // 8189 is the last slot of the first page, 8190 the first of the second.
  uintptr_t second = PageOf(list.GetToken(8190));
  EXPECT_EQ(PageOf(list.GetToken(0)), PageOf(list.GetToken(8189)));
  EXPECT_NE(PageOf(list.GetToken(8189)), second);
  // Sixteen bytes precede a page's first slot and the last slot begins 8 bytes before the page's
  // end; with 8-byte slots, 16 + 8190 * 8 = 65536 fills the page exactly. A page not aligned to
  // its size would fail here, as PageOf would round to an address outside it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list.GetToken(8190)), second + 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list.GetToken(8189)), PageOf(list.GetToken(0)) + qvTokenPageSize - 8);
  EXPECT_EQ(second % qvTokenPageSize, 0u);

  // Past the count inside the last page: an empty <eof>; beyond it: no page.
  for (int32_t i : {kTokens + 1, 3 * qvTokensPerPage - 1}) {
    EXPECT_EQ(list.GetKind(i), qvTokEof);
    EXPECT_EQ(list.GetToken(i)->Length(), 0);
    EXPECT_EQ(list.GetLine(i), 16380 / 11 + 1);  // the page's own start
  }
  // 24570 is the first index that would need a fourth page. The negative and the largest index
  // must be refused too, not turned into a page number.
  for (int32_t i : {3 * qvTokensPerPage, -1, std::numeric_limits<int32_t>::max()}) {
    try {
      list.GetKind(i);
      ADD_FAILURE() << i;
    } catch (const ETokenListError& e) {
      EXPECT_EQ(e.Message(), u"Invalid token index");
    }
  }
  // A list without tokens has no page, so even index 0 is refused rather than read as an empty
  // <eof>.
  TTokenList empty(nullptr, 0);
  EXPECT_THROW(empty.GetToken(0), ETokenListError);
}

TEST(TokenListTest, PositionsCountLineFeedsOnly)
{
  struct TCase {
    std::u16string_view Text;
    int32_t Index, Line, Column, EndLine, EndColumn;
  };
  // On one line the end column is start plus length plus one: abcdef gives 1 + 6 + 1 = 8. In the
  // quoted literal the line feed sets the count to 2, the two characters b' bring it to 4, and the
  // final one makes 5. Blanks and comments yield no token but still move the position of the next
  // one.
  const TCase cases[] = {
      {u"  a bc", 0, 1, 3, 1, 5},
      {u"  a bc", 1, 1, 5, 1, 8},
      {u"abcdef", 0, 1, 1, 1, 8},
      {u"x 'a\nb' y", 1, 1, 3, 2, 5},  // a line feed sets the end column to 2
      {u"x 'a\nb' y", 2, 2, 4, 2, 6},
      {u"a\r\nb", 1, 2, 1, 2, 3},
      {u"a\rb", 1, 1, 3, 1, 5},  // a carriage return is an ordinary character
      {u"\n\n  z", 0, 3, 3, 3, 5},
      {u"/* a\n b */ c", 0, 2, 7, 2, 9},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Text));
    auto result = TokenizeSql(c.Text);
    ASSERT_TRUE(result.Ok);
    const TTokenList& list = *result.Tokens;
    const TToken* token = list.GetToken(c.Index);
    EXPECT_EQ(list.GetLine(c.Index), c.Line);
    EXPECT_EQ(list.GetColumn(c.Index), c.Column);
    EXPECT_EQ(list.GetEndLine(c.Index), c.EndLine);
    EXPECT_EQ(list.GetEndColumn(c.Index), c.EndColumn);
    EXPECT_EQ(TokenLine(token), c.Line);
    EXPECT_EQ(TokenColumn(token), c.Column);
    EXPECT_EQ(TokenEndLine(token), c.EndLine);
    EXPECT_EQ(TokenEndColumn(token), c.EndColumn);
  }
}

TEST(TokenListTest, SourceTextRunsFromTheFirstTokenToTheEndOfTheLast)
{
  std::u16string text = u"SELECT a ,\n b FROM t";
  auto result = TokenizeSql(text);
  ASSERT_TRUE(result.Ok);
  const TTokenList& list = *result.Tokens;
  // Both indexes are inclusive and the text is cut from the source, so the blanks and the line
  // feed between the tokens stay in. A range whose last index lies before its first gives an empty
  // text.
  EXPECT_EQ(list.GetSourceText(1, 3), u"a ,\n b");
  EXPECT_EQ(list.GetSourceText(2, 2), u",");
  EXPECT_EQ(list.GetSourceText(3, 1), u"");
  EXPECT_EQ(list.GetSourceText(6, 6), u"");  // <eof>
  EXPECT_EQ(list.GetTokenStart(5), text.data() + text.size() - 1);
  // The end pointer is exclusive: for the one-letter last token it is the end of the text, one
  // past its start.
  EXPECT_EQ(list.GetTokenEnd(5), text.data() + text.size());
}

TEST(TokenListTest, AddRefusesTokensBeyond22BitsOfLength)
{
  // One character more than the limit, so the same buffer serves for the longest accepted token
  // and the shortest refused one.
  std::u16string text(size_t(qvMaxTokenLength) + 1, u'a');
  TTokenList list(text.data(), int32_t(text.size()));
  list.Add(text.data(), text.data() + qvMaxTokenLength, qvTokIdentifier, 1, 1);
  EXPECT_EQ(list.GetToken(0)->Length(), qvMaxTokenLength);
  EXPECT_EQ(list.GetKind(0), qvTokIdentifier);
  try {
    list.Add(text.data(), text.data() + text.size(), qvTokIdentifier, 1, 1);
    ADD_FAILURE();
  } catch (const ETokenListError& e) {
    EXPECT_EQ(e.Message(), u"Token too long");
  }
  // The refused Add must leave the list as it was, with the first token still its only one.
  EXPECT_EQ(list.GetCount(), 1);

  // The tokenizer answers false for such a token and keeps what came before.
  std::u16string sql = u"x " + text;
  auto result = TokenizeSql(sql);
  EXPECT_FALSE(result.Ok);
  // Only x is there; no <eof> is added after a refusal.
  EXPECT_EQ(result.Tokens->GetCount(), 1);
  // Dropping one character brings the second token to exactly the limit. The earlier list points
  // into this string, so it is replaced before anything reads it again.
  sql.pop_back();
  result = TokenizeSql(sql);
  ASSERT_TRUE(result.Ok);
  EXPECT_EQ(result.Tokens->GetToken(1)->Length(), qvMaxTokenLength);
}

TEST(TokenListTest, IntegerValuesNeverWrap)
{
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  struct TCase {
    std::u16string_view Digits;
    std::optional<int32_t> Int32;
    std::optional<int64_t> Int64;
  };
  // The rows stand on both sides of each type's maximum. The thirty-digit 42 shows that the value
  // decides, not the number of digits, so leading zeros must not count as overflow.
  const TCase cases[] = {
      {u"0", 0, 0},
      {u"2147483647", 2147483647, 2147483647},
      {u"2147483648", std::nullopt, 2147483648},
      {u"9223372036854775807", std::nullopt, kMax64},
      {u"9223372036854775808", std::nullopt, std::nullopt},
      {u"123456789012345678901234567890", std::nullopt, std::nullopt},
      {u"000000000000000000000000000042", 42, 42},
  };
  for (const TCase& c : cases) {
    std::u16string text = u"TOP\n  " + std::u16string(c.Digits);
    SCOPED_TRACE(platform::Utf16ToUtf8(text));
    auto result = TokenizeSql(text);
    ASSERT_TRUE(result.Ok);
    const TTokenList& list = *result.Tokens;
    ASSERT_EQ(list.GetKind(1), qvTokIntegerLiteral);
    std::u16string refusal = u"Integer literal out of range: " + std::u16string(c.Digits) + u" at line 2, pos 3";
    if (c.Int32) {
      EXPECT_EQ(list.GetInteger(1), *c.Int32);
      EXPECT_EQ(TokenAsInteger(list.GetToken(1)), *c.Int32);
    } else {
      try {
        list.GetInteger(1);
        ADD_FAILURE();
      } catch (const EqvInternalSQLException& e) {
        EXPECT_EQ(e.Message(), refusal);
        EXPECT_EQ(e.GetErrorCode(), 0);
      }
      EXPECT_THROW(TokenAsInteger(list.GetToken(1)), EqvInternalSQLException);
    }
    // Checked apart from the 32-bit result, because 2147483648 is refused as an int32_t but is a
    // valid int64_t.
    if (c.Int64) {
      EXPECT_EQ(list.GetInt64(1), *c.Int64);
    } else {
      try {
        list.GetInt64(1);
        ADD_FAILURE();
      } catch (const EqvInternalSQLException& e) {
        EXPECT_EQ(e.Message(), refusal);
      }
    }
  }
  // Asking the value of a token that is no integer literal is a bug of the
  // caller, not a wrong number.
  auto result = TokenizeSql(u"1.5");
  EXPECT_THROW(result.Tokens->GetInteger(0), platform::EAssertionFailed);
}

TEST(TokenFunctionsTest, TextsQuotesPositionsAndNoToken)
{
  std::u16string text = u"'a''b' \"q\" x ab\n ab cd '' \u0161\u00E9";
  auto result = TokenizeSql(text);
  ASSERT_TRUE(result.Ok);
  const TTokenList& list = *result.Tokens;
  auto token = [&](int32_t i) { return list.GetToken(i); };

  EXPECT_EQ(TokenText(token(0)), u"'a''b'");
  EXPECT_EQ(TokenUnquotedText(token(0)), u"a''b");  // doubled quotes stay
  EXPECT_EQ(TokenCopyUnquoted(token(1)), u"q");
  EXPECT_EQ(TokenUnquotedText(token(2)), u"x");
  EXPECT_EQ(TokenUnquotedText(token(6)), u"");
  // U+0161 keeps only its low byte 0x61, the letter a, and U+00E9 becomes 0xE9.
  EXPECT_EQ(TokenCopyUnquotedA(token(7)), "a\xE9");  // low bytes
  EXPECT_EQ(TokenLength(token(0)), 6);
  EXPECT_EQ(TokenPositionText(token(4)), u" at line 2, pos 2");
  // The first literal takes columns 1 to 6 and a blank column 7, so the second token starts at 8.
  EXPECT_EQ(TokenFormatPositionA(token(1)), " at line 1, pos 8");

  // A null token means "no token": it gives empty texts and length 0 instead of failing, and
  // equals only another null.
  EXPECT_EQ(TokenText(nullptr), u"");
  EXPECT_EQ(TokenUnquotedText(nullptr), u"");
  EXPECT_EQ(TokenCopyUnquotedA(nullptr), "");
  EXPECT_EQ(TokenPositionText(nullptr), u"");
  EXPECT_EQ(TokenLength(nullptr), 0);

  EXPECT_TRUE(TokensEqual(token(3), token(3)));
  EXPECT_TRUE(TokensEqual(token(3), token(4)));   // equal characters
  EXPECT_FALSE(TokensEqual(token(4), token(5)));  // same length, other characters
  EXPECT_FALSE(TokensEqual(token(2), token(3)));
  EXPECT_TRUE(TokensEqual(nullptr, nullptr));
  EXPECT_FALSE(TokensEqual(token(3), nullptr));
  EXPECT_FALSE(TokensEqual(nullptr, token(3)));

  // An empty slot past the count is no token the functions accept.
  EXPECT_THROW(TokenText(list.GetToken(list.GetCount())), platform::EAssertionFailed);
}

TEST(TokenListTest, RefusedPageAllocationIsOutOfMemory)
{
  struct TPlanGuard {
    // Resets the allocation failure however the test ends, so that it cannot reach later tests.
    ~TPlanGuard() { platform::FailVirtualAllocation(0); }
  } guard;
  // The text has 8191 tokens and so needs two pages: the first round refuses the page made at the
  // start, the second the one made when the list grows.
  for (int64_t nth : {1, 2}) {
    SCOPED_TRACE(nth);
    std::u16string text = GridText(qvTokensPerPage + 1);
    // Set just before the call, so that the count starts with the tokenizer's own allocations.
    platform::FailVirtualAllocation(nth);
    try {
      TokenizeSql(text);
      ADD_FAILURE();
    } catch (const platform::EOutOfMemory&) {
      // std::current_exception returns the exception only while it is being handled, so the
      // conversion has to stay inside the handler.
      EXPECT_EQ(qvConvertException(std::current_exception()), qvErrNoMemory);
    }
  }
}

// ---------------------------------------------------------------------------

class TMarkTokenizer : public TBaseTokenizer {
 public:
  // Nothing is tokenized through this class; the tests move the cursor directly through the
  // members made public below.
  bool Tokenize(const char16_t*, int32_t, std::unique_ptr<TTokenList>&, bool) override { return false; }
  using TBaseTokenizer::AcceptChar;
  using TBaseTokenizer::AcceptCharExcept;
  using TBaseTokenizer::CurrentChar;
  using TBaseTokenizer::fColumn;
  using TBaseTokenizer::fLine;
  using TBaseTokenizer::Mark;
  using TBaseTokenizer::Next;
  using TBaseTokenizer::PeekChar;
  using TBaseTokenizer::ReleaseMark;
  using TBaseTokenizer::Restart;
};

TEST(BaseTokenizerTest, MarksRestoreThePositionAndStopAtFour)
{
  std::u16string text = u"a\nb";
  TMarkTokenizer t;
  t.Restart(text.data(), int32_t(text.size()));
  t.Mark();
  t.Next();
  t.Next();
  EXPECT_EQ(t.fLine, 2);
  EXPECT_EQ(t.fColumn, 1);
  // Releasing with false moves back to the mark, line and column included, and returns the same
  // false, so a caller can return the result directly.
  EXPECT_FALSE(t.ReleaseMark(false));
  EXPECT_EQ(t.CurrentChar(), u'a');
  EXPECT_EQ(t.fLine, 1);
  EXPECT_EQ(t.PeekChar(2), u'b');
  // The offset counts from the current character: 2 reaches b, and 3 is the end of the text, which
  // reads as 0.
  EXPECT_EQ(t.PeekChar(3), 0);

  t.Mark();
  EXPECT_TRUE(t.AcceptChar(u'a'));
  EXPECT_FALSE(t.AcceptCharExcept(u'\n'));
  // Releasing with true drops the mark but keeps the position, here after the accepted a.
  EXPECT_TRUE(t.ReleaseMark(true));
  EXPECT_EQ(t.CurrentChar(), u'\n');
  EXPECT_TRUE(t.AcceptCharExcept(u'x'));
  EXPECT_TRUE(t.AcceptChar(u'b'));
  EXPECT_EQ(t.CurrentChar(), 0);  // at the end
  // The 0 read at the end is no character, so it must not be accepted even when asked for;
  // otherwise the cursor would run past the text.
  EXPECT_FALSE(t.AcceptChar(0));
  EXPECT_FALSE(t.AcceptCharExcept(u'x'));

  // Both earlier marks were released, so exactly MaxMarks fit and the next one fails.
  for (int i = 0; i < TBaseTokenizer::MaxMarks; ++i)
    t.Mark();
  EXPECT_THROW(t.Mark(), platform::EAssertionFailed);
}

// ---------------------------------------------------------------------------

TEST(TernaryTreeTest, FindsStoredWordsByTheirFoldedLowBytes)
{
  TTernaryTree tree;
  // 0 is the answer for a word not found, so every word below is stored with a nonzero value.
  EXPECT_EQ(tree.Find(u"A"), 0);
  tree.Add(u"AB", 1);
  tree.Add(u"ABC", 2);
  tree.Add(u"B", 3);
  tree.Add(u"Z_9#", 4);
  tree.Add(u"AB", 5);  // stored again: the new value
  // The explicit length keeps the 0 inside the view. The stored word ends there, so X is found
  // with 6 and XY is not found.
  tree.Add(std::u16string_view(u"X\0Y", 3), 6);
  tree.Add(u"lower", 7);

  struct TCase {
    std::u16string_view Word;
    int32_t Value;
  };
  const TCase cases[] = {
      {u"", 0},
      {u"A", 0},
      {u"AB", 5},
      {u"aB", 5},
      {u"ABC", 2},
      {u"abc", 2},
      {u"ABCD", 0},
      {u"B", 3},
      {u"z_9#", 4},
      {u"X", 6},
      {u"XY", 0},
      {u"lower", 0},               // stored words are matched against upper case
      {u"\u0141B", 5},             // U+0141 has the low byte of "A"
      {u"\u0161\u0162", 5},        // low bytes "a" and "b", folded
      {u"AB\u0100C", 5},           // a low byte 0 ends the word
      {std::u16string_view(u"B\0Q", 3), 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Word));
    EXPECT_EQ(tree.Find(c.Word), c.Value);
  }
}

}  // namespace
}  // namespace CocoaBaseW_test
}  // namespace quill
