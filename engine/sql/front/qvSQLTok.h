// The SQL tokenizer: the 322 token codes with their names (the vocabulary
// of the grammar and of its syntax-error messages), the keyword tree built
// from them at start-up, the reserved-word test, and TqvSQLTokenizer, which
// turns one UTF-16 SQL text into a token list (engine/sql/front/CocoaBaseW.h).
//
// Codes: 0 end of text, 1 identifier that is no keyword, 2-7 literals and
// quoted names, 8-11 comments and white space, 12-33 operators, 34-234
// reserved words, 235-321 non-reserved words (which the grammar accepts
// where it accepts an identifier).
//
// Lexical rules, chosen by the first character of a token:
//   U+0000            <eof> at that position; the rest of the text is ignored
//   tab LF CR space   a white-space run; once started it also takes every
//                     character whose low byte is 9, 10, 13 or 32
//   ! $ @ \ ^ _ ` Q Z q z { } ~ and every character above U+007E
//                     identifier, no keyword look-up
//   # A-P R-Y a-p r-y identifier, then the keyword look-up (Q and Z start
//                     no keyword)
//   "                 "<name>" temporary name, else "name" quoted name, with
//                     name characters: space ! # $ % & ( ) + - . 0-9 : @
//                     A-Z [ \ ] ^ _ a-z { } ~ (a doubled quote is no escape:
//                     two names follow each other)
//   '                 string literal; '' inside stands for one quote, line
//                     feeds may appear inside
//   [                 binary literal: one or more pairs of hexadecimal digits
//                     and ]
//   0-9               digits, then a point with optional digits and an
//                     optional exponent, or an exponent: float; digits
//                     alone: integer. The exponent is a character whose low
//                     byte is E or e, an optional sign and digits.
//   .                 a point with digits and an optional exponent: float,
//                     else the point
//   - /               "--" and "//" comments run to a carriage return (which
//                     they include), a line feed (which they leave to the
//                     white space) or the end of the text; "/*" comments to
//                     "*/" (an unterminated one is "/" followed by "*")
//   % : < > |         "%%" "::" "<=" "<>" ">=" "||" before the single
//                     characters; "|" alone is no token
//   & ( ) * + , ; = ? single-character operators
//   ] and the control characters 1-8, 11, 12, 14-31: no token
// An identifier is a start character (any character but 0-32, the double
// and single quote, % & ( ) * + , - . / 0-9 : ; < = > ? @ [ ] and |) or @,
// followed by start characters, digits and @.
//
// The keyword look-up reads the word in place, by length, and never writes
// into the text: texts may be read-only and shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/front/CocoaBaseW.h"

namespace quill {

inline constexpr int32_t qvSqlTokenCount = 322;

inline constexpr int32_t qvTokEof = 0;
inline constexpr int32_t qvTokIdentifier = 1;
inline constexpr int32_t qvTokFloatLiteral = 2;
inline constexpr int32_t qvTokIntegerLiteral = 3;
inline constexpr int32_t qvTokStringLiteral = 4;
inline constexpr int32_t qvTokQuotedTempName = 5;
inline constexpr int32_t qvTokQuotedName = 6;
inline constexpr int32_t qvTokBinaryLiteral = 7;
inline constexpr int32_t qvTokSlashComment = 8;
inline constexpr int32_t qvTokDashComment = 9;
inline constexpr int32_t qvTokBlockComment = 10;
inline constexpr int32_t qvTokWhiteSpace = 11;
inline constexpr int32_t qvTokPercentPercent = 12;
inline constexpr int32_t qvTokColonColon = 13;
inline constexpr int32_t qvTokLessEqual = 14;
inline constexpr int32_t qvTokGreaterEqual = 15;
inline constexpr int32_t qvTokNotEqual = 16;
inline constexpr int32_t qvTokConcat = 17;
inline constexpr int32_t qvTokPercent = 18;
inline constexpr int32_t qvTokAmpersand = 19;
inline constexpr int32_t qvTokSlash = 20;
inline constexpr int32_t qvTokSemicolon = 21;
inline constexpr int32_t qvTokQuestionMark = 22;
inline constexpr int32_t qvTokColon = 23;
inline constexpr int32_t qvTokPoint = 24;
inline constexpr int32_t qvTokEqual = 25;
inline constexpr int32_t qvTokRightParen = 26;
inline constexpr int32_t qvTokLeftParen = 27;
inline constexpr int32_t qvTokStar = 28;
inline constexpr int32_t qvTokLess = 29;
inline constexpr int32_t qvTokGreater = 30;
inline constexpr int32_t qvTokComma = 31;
inline constexpr int32_t qvTokPlus = 32;
inline constexpr int32_t qvTokMinus = 33;
inline constexpr int32_t qvTokFirstReserved = 34;
inline constexpr int32_t qvTokLastReserved = 234;
inline constexpr int32_t qvTokFirstNonReserved = 235;
inline constexpr int32_t qvTokLastNonReserved = 321;

// The name of a token code as the syntax-error messages print it
// ("<eof>", "<identifier>", "::", "SELECT", "#OPT"); empty outside 0-321.
std::u16string_view SqlTokenName(int32_t aCode) noexcept;

// Builds the process-wide keyword tree: the names of codes 34 to 236, then
// those of 235 to 321, each with its code.
void BuildSqlKeywordTree();
// True when the keyword tree's code for aName lies from 34 to 236: the
// reserved words, and also "#B" and "#I", which the grammar takes as
// non-reserved. The statement text writer double-quotes such names.
bool IsSqlReservedWord(std::u16string_view aName);

// aText with every password literal written as '***': the list after
// SET PASSWORDS [ADD | REMOVE] and the literal after ENCRYPT WITH, so that
// the text may be logged. The text an EXECUTE IMMEDIATE runs is looked
// into as far as its literals give it: a single literal keeps its text
// with the passwords in it written as '***'; of a text joined from
// several literals that holds a password, every literal is written as
// '***'. Everything else stays as written; when the text cannot be
// scanned to its end inside such a place, the rest is left out.
std::u16string SqlTextWithoutPasswords(std::u16string_view aText);
// True when SqlTextWithoutPasswords would hide a password that is not
// empty in aText (or a rest it cannot scan in such a place).
bool SqlTextHoldsPasswords(std::u16string_view aText);

class TqvSQLTokenizer : public TBaseTokenizer {
  QV_CLASS(TqvSQLTokenizer)

 public:
  // Scans the text into a new list that aTokens owns (also on failure).
  // True when the whole text was scanned, or scanning met U+0000: the list
  // then ends with <eof>. False when scanning stopped at a character
  // sequence that is no token, or at a token too long for the list: the
  // list holds the tokens before it, without <eof>. White space and
  // comments are listed only with aKeepWhiteSpace. Any other failure
  // (memory) raises.
  bool Tokenize(const char16_t* aText, int32_t aLength, std::unique_ptr<TTokenList>& aTokens,
                bool aKeepWhiteSpace) override;

 private:
  // Adds the token from the token start to the current position (once per
  // token: kept in the scanning loop rather than called).
  [[gnu::always_inline]] void AddToken(int32_t aCode)
  {
    fTokens->Add(fStart, fPosition, aCode, fStartLine, fStartColumn);
  }
  // The same for white space and comments, when they are kept.
  void AddKept(int32_t aCode);
  // Adds the current character as the token.
  void AddSingle(int32_t aCode);
  // Adds the current and the next character when the next is aSecond,
  // else the current one alone.
  void AddOperator(char16_t aSecond, int32_t aPairCode, int32_t aSingleCode);

  // The rules. Each consumes its characters and answers true, or leaves the
  // position unchanged and answers false.
  bool SqlScanWhiteSpace();
  bool SqlScanIdentifier();
  bool SqlScanLineComment(char16_t aChar);
  bool SqlScanBlockComment();
  bool SqlScanQuotedTempName();
  bool SqlScanQuotedName();
  bool SqlScanStringLiteral();
  bool SqlScanBracketedBinary();
  bool SqlScanDigits();
  bool SqlScanExponent();
  bool SqlScanFraction();
  bool SqlScanFloatWithIntegerPart();
  bool SqlScanFloatWithoutIntegerPart();

  // The keyword code of a word, looked up in a few recent words of the
  // text before the keyword table: texts repeat their words, and comparing
  // the characters costs less than folding and hashing them.
  int32_t KeywordCode(const char16_t* aFirst, const char16_t* aEnd) noexcept;

  TTokenList* fTokens = nullptr;
  bool fKeepWhiteSpace = false;
  struct TRecentWord {
    const char16_t* Chars = nullptr;  // in the text being scanned
    int32_t Length = 0;               // 0: empty
    int32_t Code = 0;
  };
  static constexpr size_t kRecentWords = 32;
  TRecentWord fRecentWords[kRecentWords] = {};
};

// Unit start (builds the keyword tree) and end (frees it).
void qvSQLTokInitialize();
void qvSQLTokFinalize();

}  // namespace quill
