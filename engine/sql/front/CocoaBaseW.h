// The generic machinery under the SQL front end: the paged token list with
// the functions that read a single token, the character-level tokenizer
// base, and the ternary search tree that maps words to codes.
//
// Token (TToken, 8 bytes):
//   0  4  offset of the token's first character in the source text
//         (UTF-16 units)
//   4  2  bits 0-9: the token code; bits 10-15: bits 16-21 of the length
//   6  2  bits 0-15 of the length
// The length counts UTF-16 units in 22 bits, so a token holds at most
// 4,194,303 characters. Tokens never copy text: the source text must live
// as long as the list, and the list as long as anything that keeps one of
// its tokens (statement trees do, for names, literals and error positions).
//
// Token page (TTokenPage, 65,536 bytes from platform::VirtualAllocAligned,
// zero-filled, on a 64 KB boundary):
//   0      8  the token list that owns the page (it knows the source text)
//   8      4  line of the page's first token
//   12     4  column of the page's first token
//   16 8190×8 the tokens
// A token's page is its own address with the low 16 bits cleared, so the
// token functions need nothing but the token. Token i lives on page
// i div 8190 in slot i mod 8190; the list keeps its pages in an array, so
// finding a page by index is one step. A slot past the count on the last
// page reads as a zero-length <eof> token at offset 0.
//
// Positions are 1-based; a line ends with a line feed (U+000A) and a
// carriage return is an ordinary character. They are worked out from the
// text of the token's page alone:
//   line        the page's first line plus the line feeds from the page's
//               first token up to (not including) the token;
//   column      the page's first column for the page's first token; else
//               the distance from the last line feed between the page's
//               first token and the token (that line feed's successor is
//               column 1), or, without one, the page's first column plus
//               the distance from the page's first token;
//   end line    the line plus the line feeds inside the token;
//   end column  from the column, each character of the token: a line feed
//               sets the value to 2, any other adds 1; then add 1 (a
//               six-character token at column 1 ends at column 8). Only the
//               "Invalid token" message uses the end position.
//
// Integer values of integer-literal tokens never wrap: a value outside the
// 32-bit (GetInteger, TokenAsInteger) or 64-bit (GetInt64) range raises
// EqvInternalSQLException "Integer literal out of range: %s" with the
// token's text and position text. Asking the value of a token that holds
// other characters than digits is a broken invariant (assertion failure).
//
// A list is freed with delete (it is held in a std::unique_ptr), which
// returns every page to the system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace quill {

inline constexpr int32_t qvTokenPageSize = 65536;
inline constexpr int32_t qvTokensPerPage = 8190;
inline constexpr int32_t qvMaxTokenLength = 0x3FFFFF;
inline constexpr int32_t qvMaxTokenCode = 0x3FF;

// The token list's own failures: "Token too long" and "Invalid token index".
class ETokenListError : public platform::Exception {
  QV_EXCEPTION_CLASSINFO(ETokenListError, platform::Exception)

 public:
  using Exception::Exception;
};

struct TToken {
  uint32_t TextOffset = 0;
  uint16_t CodeAndLengthHigh = 0;
  uint16_t LengthLow = 0;

  int32_t Code() const noexcept { return CodeAndLengthHigh & qvMaxTokenCode; }
  int32_t Length() const noexcept { return int32_t(CodeAndLengthHigh >> 10) << 16 | LengthLow; }
};
static_assert(sizeof(TToken) == 8);

class TTokenList;

struct TTokenPage {
  TTokenList* Owner;
  int32_t StartLine;
  int32_t StartColumn;
  TToken Tokens[qvTokensPerPage];
};
static_assert(sizeof(TTokenPage) == qvTokenPageSize);

class TTokenList : public platform::TObject {
  QV_CLASS(TTokenList)

 public:
  // An empty list over aLength UTF-16 units at aText.
  TTokenList(const char16_t* aText, int32_t aLength);
  ~TTokenList() override;
  TTokenList(const TTokenList&) = delete;
  TTokenList& operator=(const TTokenList&) = delete;

  const char16_t* GetText() const noexcept { return fText; }
  int32_t GetTextLength() const noexcept { return fTextLength; }
  int32_t GetCount() const noexcept { return fCount; }

  // Appends the token from aFirst to aEnd (the character after its last)
  // inside the source text. A new page starts with aLine and aColumn as its
  // first token's position. Raises ETokenListError "Token too long" for a
  // token longer than qvMaxTokenLength; a failed page allocation raises
  // EOutOfMemory.
  void Add(const char16_t* aFirst, const char16_t* aEnd, int32_t aCode, int32_t aLine, int32_t aColumn)
  {
    // A token that fits the page in use is written here; a new page, a
    // token too long and a broken argument go the checked way.
    const ptrdiff_t length = aEnd - aFirst;
    if (fNext != fPageEnd && aFirst >= fText && length >= 0 && length <= qvMaxTokenLength &&
        aEnd <= fText + fTextLength && static_cast<uint32_t>(aCode) <= qvMaxTokenCode) {
      fNext->TextOffset = uint32_t(aFirst - fText);
      fNext->CodeAndLengthHigh = uint16_t((length >> 16) << 10 | aCode);
      fNext->LengthLow = uint16_t(length);
      ++fNext;
      ++fCount;
      return;
    }
    AddChecked(aFirst, aEnd, aCode, aLine, aColumn);
  }

  // Token i (0-based). An index whose page does not exist raises
  // ETokenListError "Invalid token index"; an index past the count on the
  // last page reads as a zero-length <eof> token.
  const TToken* GetToken(int32_t aIndex) const
  {
    uint32_t page = uint32_t(aIndex) / qvTokensPerPage;
    if (aIndex < 0 || page >= fPages.size())
      RaiseInvalidIndex();
    return &fPages[page]->Tokens[uint32_t(aIndex) % qvTokensPerPage];
  }
  int32_t GetKind(int32_t aIndex) const { return GetToken(aIndex)->Code(); }
  // The codes of all GetCount() tokens, in order, into aCodes.
  void CopyCodes(int16_t* aCodes) const noexcept;
  const char16_t* GetTokenStart(int32_t aIndex) const;
  const char16_t* GetTokenEnd(int32_t aIndex) const;

  int32_t GetLine(int32_t aIndex) const;
  int32_t GetColumn(int32_t aIndex) const;
  int32_t GetEndLine(int32_t aIndex) const;
  int32_t GetEndColumn(int32_t aIndex) const;

  // The source text from the first character of token aFirst to the
  // character after token aLast; empty when token aLast ends before token
  // aFirst starts.
  std::u16string GetSourceText(int32_t aFirst, int32_t aLast) const;

  int32_t GetInteger(int32_t aIndex) const;
  int64_t GetInt64(int32_t aIndex) const;

 private:
  friend class TTokenAccess;
  [[noreturn]] static void RaiseInvalidIndex();
  void AddChecked(const char16_t* aFirst, const char16_t* aEnd, int32_t aCode, int32_t aLine, int32_t aColumn);

  const char16_t* fText;
  int32_t fTextLength;
  int32_t fCount = 0;
  std::vector<TTokenPage*> fPages;
  // The next free slot of the last page and the end of its slots.
  TToken* fNext = nullptr;
  TToken* fPageEnd = nullptr;
};

// Functions on a single token; nullptr (no token) is allowed where the
// result says what it gives for it. Every other token must be a filled slot
// of a live list (an assertion failure otherwise).
int32_t TokenLength(const TToken* aToken);  // 0 for nullptr
int32_t TokenLine(const TToken* aToken);
int32_t TokenColumn(const TToken* aToken);
int32_t TokenEndLine(const TToken* aToken);
int32_t TokenEndColumn(const TToken* aToken);
// The characters exactly as written; empty for nullptr.
std::u16string TokenText(const TToken* aToken);
// The same characters in place in the source text, without a copy.
std::u16string_view TokenView(const TToken* aToken);
inline std::u16string TokenCopyText(const TToken* aToken)
{
  return TokenText(aToken);
}
// Without enclosing quotes: when the first and last character are both "'"
// or both '"', the characters between them (doubled quotes inside are
// kept); else all characters. Empty for nullptr.
std::u16string TokenUnquotedText(const TToken* aToken);
// The same characters in place in the source text, without a copy.
std::u16string_view TokenUnquotedView(const TToken* aToken);
inline std::u16string TokenCopyUnquoted(const TToken* aToken)
{
  return TokenUnquotedText(aToken);
}
// The unquoted text as 8-bit text made of the low byte of each character.
std::string TokenCopyUnquotedA(const TToken* aToken);
// " at line %d, pos %d" with the token's line and column; empty for
// nullptr. Nodes append it to their error messages.
std::u16string TokenPositionText(const TToken* aToken);
inline std::u16string TokenFormatPosition(const TToken* aToken)
{
  return TokenPositionText(aToken);
}
// The same in the system code page.
std::string TokenFormatPositionA(const TToken* aToken);
// The 32-bit value of an integer-literal token (see the header comment).
int32_t TokenAsInteger(const TToken* aToken);
// True for the same token (also both nullptr), or two tokens of the same
// length that start at the same character or hold equal characters.
bool TokensEqual(const TToken* a, const TToken* b);

// ---------------------------------------------------------------------------
// Tokenizer base

// The scanning state shared by tokenizers: the current position with its
// line and column (a line feed starts a new line at column 1), the start of
// the token being scanned, and a stack of at most four marks to which a
// failed rule returns. Derived tokenizers implement Tokenize.
class TBaseTokenizer : public platform::TObject {
  QV_CLASS(TBaseTokenizer)

 public:
  static constexpr int32_t MaxMarks = 4;

  // Scans aLength UTF-16 units at aText into a new list, which aTokens owns
  // from the start (also when the answer is false). True when the whole
  // text was scanned; the list then ends with <eof>.
  virtual bool Tokenize(const char16_t* aText, int32_t aLength, std::unique_ptr<TTokenList>& aTokens,
                        bool aKeepWhiteSpace) = 0;

 protected:
  // Starts scanning at aText, line 1, column 1.
  void Restart(const char16_t* aText, int32_t aLength) noexcept;
  // Remembers the current position as the start of the next token.
  void BeginToken() noexcept
  {
    fStart = fPosition;
    fStartLine = fLine;
    fStartColumn = fColumn;
  }

  // The character at the current position, or aCount positions ahead; 0 at
  // or beyond the end.
  char16_t CurrentChar() const noexcept { return fPosition < fEnd ? *fPosition : 0; }
  char16_t PeekChar(int32_t aCount) const noexcept { return aCount < fEnd - fPosition ? fPosition[aCount] : 0; }
  bool AtEnd() const noexcept { return fPosition >= fEnd; }
  // One character on (the caller knows one is there).
  void Next() noexcept
  {
    if (*fPosition++ == u'\n') {
      ++fLine;
      fColumn = 1;
    } else {
      ++fColumn;
    }
  }
  void Advance(int32_t aCount) noexcept
  {
    while (aCount-- > 0)
      Next();
  }
  // aCount characters on, none of them a line feed (the caller has looked
  // at them).
  void AdvanceInLine(int32_t aCount) noexcept
  {
    fPosition += aCount;
    fColumn += aCount;
  }
  // Consume the current character when it equals aChar / differs from
  // aChar; false at the end.
  bool AcceptChar(char16_t aChar) noexcept
  {
    if (AtEnd() || *fPosition != aChar)
      return false;
    Next();
    return true;
  }
  bool AcceptCharExcept(char16_t aChar) noexcept
  {
    if (AtEnd() || *fPosition == aChar)
      return false;
    Next();
    return true;
  }
  // Pushes the position; a fifth mark is an assertion failure.
  void Mark();
  // Pops the last mark; when not accepted the position returns to it.
  // Answers aAccepted.
  bool ReleaseMark(bool aAccepted) noexcept;

  const char16_t* fPosition = nullptr;
  const char16_t* fEnd = nullptr;
  int32_t fLine = 1;
  int32_t fColumn = 1;
  const char16_t* fStart = nullptr;
  int32_t fStartLine = 1;
  int32_t fStartColumn = 1;

 private:
  struct TMark {
    const char16_t* Position;
    int32_t Line;
    int32_t Column;
  };
  TMark fMarks[MaxMarks] = {};
  int32_t fMarkCount = 0;
};

// ---------------------------------------------------------------------------
// Ternary search tree

// Maps words to 32-bit values, one node per character position. Words are
// stored exactly (16-bit characters). The look-up folds in the way the SQL
// keyword look-up always has: each character of the word is taken by its
// low byte, a to z of that byte count as A to Z, and a character whose low
// byte is 0 ends the word (so U+0153 matches "S", and "SELECT" followed by
// U+0100 is looked up as "SELECT").
class TTernaryTree : public platform::TObject {
  QV_CLASS(TTernaryTree)

 public:
  TTernaryTree() = default;
  ~TTernaryTree() override;
  TTernaryTree(const TTernaryTree&) = delete;
  TTernaryTree& operator=(const TTernaryTree&) = delete;

  // Stores aWord (up to its end or a U+0000 in it) with aValue; a word
  // stored again takes the new value.
  void Add(std::u16string_view aWord, int32_t aValue);
  // The value of aWord (its end counts as the terminating 0), 0 when it is
  // not stored.
  int32_t Find(std::u16string_view aWord) const noexcept;

 private:
  struct TNode;
  static void InsertNode(TNode*& aNode, std::u16string_view aWord, size_t aIndex, int32_t aValue);
  static void FreeNodes(TNode* aNode) noexcept;

  TNode* fRoot = nullptr;
};

}  // namespace quill
