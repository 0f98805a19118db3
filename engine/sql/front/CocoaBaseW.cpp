/*
 * Packs tokens into aligned pages, works out positions, text and integer values from them again,
 * keeps a scanner's position with its marks, and looks words up in a character tree. A token holds
 * only an offset, a length and a code, so what else is asked of it goes through its page to the
 * owning list and that list's source text. The indexed operations find the page by division, the
 * functions on a single token by its address; both then use the same TTokenAccess helpers. Text
 * and list must therefore outlive every token pointer in use.
 */
#include "engine/sql/front/CocoaBaseW.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/foundation/qvllWideString.h"
#include "engine/sql/qvsqlException.h"
#include "platform/VirtualMemory.h"

namespace quill {

QV_IMPLEMENT_CLASS(TTokenList, platform::TObject)
QV_IMPLEMENT_CLASS(TBaseTokenizer, platform::TObject)
QV_IMPLEMENT_CLASS(TTernaryTree, platform::TObject)

namespace {

// The line feeds in [aFirst, aLast), eight characters at a time (a token's
// line is counted from its page's first token, often thousands of
// characters back).
int32_t CountLineFeeds(const char16_t* aFirst, const char16_t* aLast) noexcept
{
  using TLanes = uint16_t __attribute__((vector_size(16)));
  // Ten is the line feed, U+000A, once per lane. With 20 characters, two blocks of eight are
  // compared here and the remaining four go to std::count below.
  constexpr TLanes kLineFeeds = {10, 10, 10, 10, 10, 10, 10, 10};
  int64_t count = 0;
  while (aLast - aFirst >= 8) {
    // Each lane counts at most 65,535 matches before it is added up.
    TLanes lanes = {};
    for (int32_t block = 0; block < 65535 && aLast - aFirst >= 8; ++block, aFirst += 8) {
      TLanes chars;
      // A copy, because aFirst may stand at any character and need not meet the vector's 16-byte
      // alignment.
      std::memcpy(&chars, aFirst, sizeof(chars));
      lanes -= reinterpret_cast<TLanes>(chars == kLineFeeds);  // a match is all ones, -1
    }
    // The lanes are added into the 64-bit count before the next batch starts from zero; a 16-bit
    // lane would wrap at its 65,536th match.
    for (int32_t i = 0; i < 8; ++i)
      count += lanes[i];
  }
  count += std::count(aFirst, aLast, u'\n');
  return int32_t(count);
}

}  // namespace

// The page-level reading of tokens, shared by the list's indexed operations
// and the functions on a single token.
class TTokenAccess {
 public:
  // Works because pages lie on 64 KB boundaries: address 0x12345678 gives page 0x12340000. A
  // TToken copied out of its page no longer leads to its list, so tokens must be passed on by
  // pointer.
  static const TTokenPage* PageOfAddress(const TToken* aToken) noexcept
  {
    return reinterpret_cast<const TTokenPage*>(reinterpret_cast<uintptr_t>(aToken) &
                                               ~uintptr_t(qvTokenPageSize - 1));
  }

  // Whether aToken is one of the filled slots of aPage. Every page but the
  // list's last is full.
  static bool TokenPageContains(const TTokenPage* aPage, const TToken* aToken) noexcept
  {
    // An address inside the page header, or one that is not at the start of a slot, is no token.
    auto first = reinterpret_cast<uintptr_t>(aPage->Tokens);
    auto at = reinterpret_cast<uintptr_t>(aToken);
    if (at < first || (at - first) % sizeof(TToken) != 0 || aPage->Owner == nullptr)
      return false;
    const TTokenList& list = *aPage->Owner;
    int64_t filled = qvTokensPerPage;
    if (list.fPages.empty())
      return false;
    // With three pages and a count of 16,400, the last page holds 16,400 - 2 × 8,190 = 20 tokens,
    // so its slots 0 to 19 pass.
    if (list.fPages.back() == aPage)
      filled = list.fCount - int64_t(list.fPages.size() - 1) * qvTokensPerPage;
    return int64_t((at - first) / sizeof(TToken)) < filled;
  }

  // The page of a token that must be a filled slot of a live list.
  static const TTokenPage* TokenPageOf(const TToken* aToken)
  {
    const TTokenPage* page = PageOfAddress(aToken);
    platform::Assert(TokenPageContains(page, aToken));
    return page;
  }

  static const char16_t* Chars(const TTokenPage* aPage, const TToken* aToken) noexcept
  {
    return aPage->Owner->fText + aToken->TextOffset;
  }

  // Positions (see the header). A token that starts before the page's
  // first token (an empty slot past the count) reads as that first token.
  static int32_t Line(const TTokenPage* aPage, const TToken* aToken) noexcept
  {
    // An empty slot has offset 0, which usually lies before the page's first token. Answering it
    // early keeps CountLineFeeds from getting a range whose end precedes its start.
    const char16_t* text = aPage->Owner->fText;
    uint32_t first = aPage->Tokens[0].TextOffset;
    uint32_t at = aToken->TextOffset;
    if (at <= first)
      return aPage->StartLine;
    return aPage->StartLine + CountLineFeeds(text + first, text + at);
  }

  static int32_t Column(const TTokenPage* aPage, const TToken* aToken) noexcept
  {
    const char16_t* text = aPage->Owner->fText;
    uint32_t first = aPage->Tokens[0].TextOffset;
    uint32_t at = aToken->TextOffset;
    if (aToken == aPage->Tokens || at <= first)
      return aPage->StartColumn;
    // Searches backwards for the nearest line feed, at index p - 1. With one at offset 10, a token
    // at offset 11 gets column 1. The search stops at the page's first token, since StartColumn
    // already accounts for the text before it.
    for (uint32_t p = at; p > first; --p) {
      if (text[p - 1] == u'\n')
        return int32_t(at - (p - 1));
    }
    // Still on the line of the page's first token: with StartColumn 5 at offset 100, a token at
    // offset 107 is at column 12.
    return aPage->StartColumn + int32_t(at - first);
  }

  static int32_t EndLine(const TTokenPage* aPage, const TToken* aToken) noexcept
  {
    const char16_t* chars = Chars(aPage, aToken);
    return Line(aPage, aToken) + CountLineFeeds(chars, chars + aToken->Length());
  }

  static int32_t EndColumn(const TTokenPage* aPage, const TToken* aToken) noexcept
  {
    // A token "a", line feed, "b" at column 4 runs through 5, 2 and 3 and so ends at column 4. An
    // empty token ends one past its own column.
    const char16_t* chars = Chars(aPage, aToken);
    int32_t column = Column(aPage, aToken);
    for (int32_t i = 0; i < aToken->Length(); ++i)
      column = chars[i] == u'\n' ? 2 : column + 1;
    return column + 1;
  }

  // The decimal value of the token's digits, refused above aMax.
  static int64_t Value(const TTokenPage* aPage, const TToken* aToken, int64_t aMax)
  {
    const char16_t* chars = Chars(aPage, aToken);
    const int32_t length = aToken->Length();
    // A token without characters passes both loops unread and yields 0.
    int64_t value = 0;
    // Up to 9 digits (18 where the limit allows them) cannot go past it.
    if (length <= (aMax >= 999'999'999'999'999'999 ? 18 : aMax >= 999'999'999 ? 9 : 0)) {
      for (int32_t i = 0; i < length; ++i) {
        platform::Assert(chars[i] >= u'0' && chars[i] <= u'9');
        value = value * 10 + (chars[i] - u'0');
      }
      return value;
    }
    // Longer literals are checked digit by digit; leading zeros bring a small value here too, and
    // it is still accepted.
    for (int32_t i = 0; i < length; ++i) {
      platform::Assert(chars[i] >= u'0' && chars[i] <= u'9');
      int32_t digit = chars[i] - u'0';
      // Tested before the multiplication, so value never overflows. For the 32-bit limit and
      // 2147483648, value is 214748364 at the last digit 8, while (2147483647 - 8) / 10 is
      // 214748363, so it is refused; a last digit 7 gives 214748364 and passes.
      if (value > (aMax - digit) / 10)
        throw EqvInternalSQLException(u"Integer literal out of range: %s",
                                      {TokenText(aToken) + TokenPositionText(aToken)});
      value = value * 10 + digit;
    }
    return value;
  }

  static const TTokenPage* PageOfIndex(const TTokenList& aList, int32_t aIndex)
  {
    // Must come first: the subscript below does not check its index.
    aList.GetToken(aIndex);  // raises for an index without a page
    return aList.fPages[uint32_t(aIndex) / qvTokensPerPage];
  }
};

// ---------------------------------------------------------------------------
// TTokenList

TTokenList::TTokenList(const char16_t* aText, int32_t aLength) : fText(aText), fTextLength(aLength < 0 ? 0 : aLength)
{
}

TTokenList::~TTokenList()
{
  // Every page but the last is full; of the last only the header and the
  // filled slots were written, and only they need clearing when the page is
  // handed out again.
  for (size_t i = 0; i < fPages.size(); ++i) {
    // A last page with 20 tokens reports 16 + 20 × 8 = 176 written bytes. The count passed must
    // cover every slot written, or old tokens could remain in a page that is handed out again.
    const int64_t filled = i + 1 < fPages.size() ? qvTokensPerPage : fCount - int64_t(i) * qvTokensPerPage;
    platform::VirtualFreeAligned(fPages[i], qvTokenPageSize,
                                 offsetof(TTokenPage, Tokens) + size_t(filled) * sizeof(TToken));
  }
}

void TTokenList::RaiseInvalidIndex()
{
  throw ETokenListError(u"Invalid token index");
}

void TTokenList::AddChecked(const char16_t* aFirst, const char16_t* aEnd, int32_t aCode, int32_t aLine,
                            int32_t aColumn)
{
  // The arguments are checked before anything changes, and a token that is too long is refused
  // before a page is allocated, so the list stays as it was.
  platform::Assert(aFirst >= fText && aEnd >= aFirst && aEnd <= fText + fTextLength);
  platform::Assert(aCode >= 0 && aCode <= qvMaxTokenCode);
  ptrdiff_t length = aEnd - aFirst;
  if (length > qvMaxTokenLength)
    throw ETokenListError(u"Token too long");
  // Also true for a new list, where both sides are 0; its fNext and fPageEnd are both null, which
  // sends the first Add here.
  if (fCount == int64_t(fPages.size()) * qvTokensPerPage) {
    // Room for the pointer is made before the block exists, so push_back cannot throw and leave
    // the new page without an owner.
    fPages.reserve(fPages.size() + 1);
    void* block = platform::VirtualAllocAligned(qvTokenPageSize, qvTokenPageSize);
    if (block == nullptr)
      throw platform::EOutOfMemory(u"Zu wenig Arbeitsspeicher");
    // The block is zero-filled: every slot already reads as an empty <eof>.
    auto* page = static_cast<TTokenPage*>(block);
    page->Owner = this;
    // Only a page's first token has its line and column stored; for later tokens the two arguments
    // go unused and positions are counted from the text.
    page->StartLine = aLine;
    page->StartColumn = aColumn;
    fPages.push_back(page);
    fNext = page->Tokens;
    fPageEnd = page->Tokens + qvTokensPerPage;
  }
  TToken& token = *fNext++;
  token.TextOffset = uint32_t(aFirst - fText);
  // A length of 70,000 with code 5 splits into 1 and 4,464: this field becomes 1 << 10 | 5 = 1,029
  // and LengthLow 4,464. The limits checked above keep the code within its 10 bits and the high
  // part within 6.
  token.CodeAndLengthHigh = uint16_t((length >> 16) << 10 | aCode);
  token.LengthLow = uint16_t(length);
  ++fCount;
}

// aCodes must have room for GetCount() values. Codes end at 1,023, so the narrowing to 16 bits
// loses nothing.
void TTokenList::CopyCodes(int16_t* aCodes) const noexcept
{
  int32_t left = fCount;
  for (const TTokenPage* page : fPages) {
    const int32_t count = std::min(left, qvTokensPerPage);
    for (int32_t i = 0; i < count; ++i)
      aCodes[i] = static_cast<int16_t>(page->Tokens[i].Code());
    aCodes += count;
    left -= count;
  }
}

const char16_t* TTokenList::GetTokenStart(int32_t aIndex) const
{
  return fText + GetToken(aIndex)->TextOffset;
}

const char16_t* TTokenList::GetTokenEnd(int32_t aIndex) const
{
  const TToken* token = GetToken(aIndex);
  return fText + token->TextOffset + token->Length();
}

int32_t TTokenList::GetLine(int32_t aIndex) const
{
  return TTokenAccess::Line(TTokenAccess::PageOfIndex(*this, aIndex), GetToken(aIndex));
}

int32_t TTokenList::GetColumn(int32_t aIndex) const
{
  return TTokenAccess::Column(TTokenAccess::PageOfIndex(*this, aIndex), GetToken(aIndex));
}

int32_t TTokenList::GetEndLine(int32_t aIndex) const
{
  return TTokenAccess::EndLine(TTokenAccess::PageOfIndex(*this, aIndex), GetToken(aIndex));
}

int32_t TTokenList::GetEndColumn(int32_t aIndex) const
{
  return TTokenAccess::EndColumn(TTokenAccess::PageOfIndex(*this, aIndex), GetToken(aIndex));
}

std::u16string TTokenList::GetSourceText(int32_t aFirst, int32_t aLast) const
{
  const char16_t* start = GetTokenStart(aFirst);
  const char16_t* end = GetTokenEnd(aLast);
  // Also the case when aLast is an empty slot past the count, whose end is the start of the text.
  if (end <= start)
    return {};
  return std::u16string(start, end);
}

int32_t TTokenList::GetInteger(int32_t aIndex) const
{
  return int32_t(TTokenAccess::Value(TTokenAccess::PageOfIndex(*this, aIndex), GetToken(aIndex),
                                     std::numeric_limits<int32_t>::max()));
}

int64_t TTokenList::GetInt64(int32_t aIndex) const
{
  return TTokenAccess::Value(TTokenAccess::PageOfIndex(*this, aIndex), GetToken(aIndex),
                             std::numeric_limits<int64_t>::max());
}

// ---------------------------------------------------------------------------
// Token functions

int32_t TokenLength(const TToken* aToken)
{
  return aToken ? aToken->Length() : 0;
}

int32_t TokenLine(const TToken* aToken)
{
  return TTokenAccess::Line(TTokenAccess::TokenPageOf(aToken), aToken);
}

int32_t TokenColumn(const TToken* aToken)
{
  return TTokenAccess::Column(TTokenAccess::TokenPageOf(aToken), aToken);
}

int32_t TokenEndLine(const TToken* aToken)
{
  return TTokenAccess::EndLine(TTokenAccess::TokenPageOf(aToken), aToken);
}

int32_t TokenEndColumn(const TToken* aToken)
{
  return TTokenAccess::EndColumn(TTokenAccess::TokenPageOf(aToken), aToken);
}

std::u16string TokenText(const TToken* aToken)
{
  return std::u16string(TokenView(aToken));
}

std::u16string_view TokenView(const TToken* aToken)
{
  if (aToken == nullptr)
    return {};
  const char16_t* chars = TTokenAccess::Chars(TTokenAccess::TokenPageOf(aToken), aToken);
  return std::u16string_view(chars, size_t(aToken->Length()));
}

std::u16string_view TokenUnquotedView(const TToken* aToken)
{
  if (aToken == nullptr)
    return {};
  const char16_t* chars = TTokenAccess::Chars(TTokenAccess::TokenPageOf(aToken), aToken);
  std::u16string_view text(chars, size_t(aToken->Length()));
  // At least two characters are required, so a lone quote is returned as it stands rather than
  // taken as both its own opening and closing quote.
  if (text.size() >= 2 && text.front() == text.back() && (text.front() == u'\'' || text.front() == u'"'))
    return text.substr(1, text.size() - 2);
  return text;
}

std::u16string TokenUnquotedText(const TToken* aToken)
{
  return std::u16string(TokenUnquotedView(aToken));
}

std::string TokenCopyUnquotedA(const TToken* aToken)
{
  std::u16string_view text = TokenUnquotedView(aToken);
  std::string result(text.size(), '\0');
  std::transform(text.begin(), text.end(), result.begin(), [](char16_t c) { return char(uint8_t(c)); });
  return result;
}

std::u16string TokenPositionText(const TToken* aToken)
{
  if (aToken == nullptr)
    return {};
  // " at line %d, pos %d", written without the general formatter: column
  // references ask for it each time they are resolved.
  const TTokenPage* page = TTokenAccess::TokenPageOf(aToken);
  auto append = [](std::u16string& aText, int32_t aValue) {
    // Enough for any 32-bit value: the longest, -2147483648, takes 11 characters and the
    // terminator.
    char digits[16];
    const int length = std::snprintf(digits, sizeof digits, "%d", aValue);
    aText.append(digits, digits + length);
  };
  std::u16string text = u" at line ";
  text.reserve(32);
  append(text, TTokenAccess::Line(page, aToken));
  text += u", pos ";
  append(text, TTokenAccess::Column(page, aToken));
  return text;
}

std::string TokenFormatPositionA(const TToken* aToken)
{
  std::string result;
  qvOleWideStringToString(TokenPositionText(aToken), 0, result);
  return result;
}

int32_t TokenAsInteger(const TToken* aToken)
{
  return int32_t(
      TTokenAccess::Value(TTokenAccess::TokenPageOf(aToken), aToken, std::numeric_limits<int32_t>::max()));
}

bool TokensEqual(const TToken* a, const TToken* b)
{
  // Covers two null pointers as well; past the next test both tokens exist and have the same
  // length.
  if (a == b)
    return true;
  if (a == nullptr || b == nullptr || a->Length() != b->Length())
    return false;
  const char16_t* charsA = TTokenAccess::Chars(TTokenAccess::TokenPageOf(a), a);
  const char16_t* charsB = TTokenAccess::Chars(TTokenAccess::TokenPageOf(b), b);
  // The comparison is exact, with case and quotes counting, and ignores the token codes. The
  // tokens may come from different lists, since each finds its text through its own page.
  return charsA == charsB || std::equal(charsA, charsA + a->Length(), charsB);
}

// ---------------------------------------------------------------------------
// TBaseTokenizer

void TBaseTokenizer::Restart(const char16_t* aText, int32_t aLength) noexcept
{
  fPosition = aText;
  fEnd = aText + (aLength < 0 ? 0 : aLength);
  fLine = 1;
  fColumn = 1;
  // Marks left over from an earlier text would point into that text, so they are dropped.
  fMarkCount = 0;
  // Comes last because it copies the position, line and column set above.
  BeginToken();
}

void TBaseTokenizer::Mark()
{
  platform::Assert(fMarkCount < MaxMarks);
  fMarks[fMarkCount++] = TMark{fPosition, fLine, fColumn};
}

bool TBaseTokenizer::ReleaseMark(bool aAccepted) noexcept
{
  // Marks are released in reverse order, one ReleaseMark for each Mark, so one must be outstanding
  // here. Line and column go back together with the position, as Next only updates them forwards;
  // the token's start is not touched.
  const TMark& mark = fMarks[--fMarkCount];
  if (!aAccepted) {
    fPosition = mark.Position;
    fLine = mark.Line;
    fColumn = mark.Column;
  }
  return aAccepted;
}

// ---------------------------------------------------------------------------
// TTernaryTree

struct TTernaryTree::TNode {
  // Lower and Higher lead to other characters for the same place in the word, Equal to the next
  // place.
  TNode* Lower = nullptr;
  TNode* Equal = nullptr;  // empty on a node whose character is 0
  TNode* Higher = nullptr;
  int32_t Value = 0;       // set on the node whose character is 0
  char16_t Char = 0;
};

TTernaryTree::~TTernaryTree()
{
  FreeNodes(fRoot);
}

void TTernaryTree::FreeNodes(TNode* aNode) noexcept
{
  if (aNode == nullptr)
    return;
  // The subtrees go first, since their links are read from the node that is deleted last.
  FreeNodes(aNode->Lower);
  if (aNode->Char != 0)
    FreeNodes(aNode->Equal);
  FreeNodes(aNode->Higher);
  delete aNode;
}

// aNode is the parent's link itself, so a missing node is hooked in by assigning it. After "AS",
// adding "ASC" finds the 0 node that ends "AS" and puts C in its Higher link; C's Equal then leads
// to a 0 node of its own. The order of insertion shapes the tree: words added in sorted order form
// long Higher chains.
void TTernaryTree::InsertNode(TNode*& aNode, std::u16string_view aWord, size_t aIndex, int32_t aValue)
{
  char16_t c = aIndex < aWord.size() ? aWord[aIndex] : u'\0';
  if (aNode == nullptr) {
    aNode = new TNode;
    aNode->Char = c;
  }
  if (c < aNode->Char)
    InsertNode(aNode->Lower, aWord, aIndex, aValue);
  else if (c > aNode->Char)
    InsertNode(aNode->Higher, aWord, aIndex, aValue);
  else if (c == 0)
    aNode->Value = aValue;
  else
    InsertNode(aNode->Equal, aWord, aIndex + 1, aValue);
}

void TTernaryTree::Add(std::u16string_view aWord, int32_t aValue)
{
  InsertNode(fRoot, aWord, 0, aValue);
}

int32_t TTernaryTree::Find(std::u16string_view aWord) const noexcept
{
  // Only the word looked up is folded, not the stored ones. A word stored with a to z, or with a
  // character above U+00FF, is therefore never found, so words must be added in upper case.
  const TNode* node = fRoot;
  size_t i = 0;
  while (node != nullptr) {
    char16_t c = i < aWord.size() ? char16_t(aWord[i] & 0xFF) : u'\0';
    if (c >= u'a' && c <= u'z')
      c -= 32;
    if (c < node->Char) {
      node = node->Lower;
    } else if (c > node->Char) {
      node = node->Higher;
    } else {
      // Reaching the end of the word is not enough: with only "SELECT" stored, "SEL" meets no 0
      // node and falls out of the loop. A word stored with value 0 cannot be told from a missing
      // one.
      if (c == 0)
        return node->Value;
      node = node->Equal;
      ++i;
    }
  }
  return 0;
}

}  // namespace quill
