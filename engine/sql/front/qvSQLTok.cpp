#include "engine/sql/front/qvSQLTok.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <vector>

namespace quill {

QV_IMPLEMENT_CLASS(TqvSQLTokenizer, TBaseTokenizer)

namespace {

// The token-name table: a token's code is its index.
constexpr std::u16string_view kTokenNames[] = {
    /*   0 */ u"<eof>", u"<identifier>", u"<float_literal>", u"<integer_literal>", u"<character_string_literal>",
    /*   5 */ u"<quoted_temp_name>", u"<quoted_name>", u"<bracketed_binary_string_literal>", u"<comment1>",
    /*   9 */ u"<comment2>", u"<comment3>", u"<white_space>", u"%%", u"::", u"<=", u">=", u"<>", u"||", u"%", u"&",
    /*  20 */ u"/", u";", u"?", u":", u".", u"=", u")", u"(", u"*", u"<", u">", u",", u"+", u"-", u"COUNT", u"ALL",
    /*  36 */ u"DISTINCT", u"MIN", u"MAX", u"SUM", u"AVG", u"MED", u"STD", u"LIST", u"ANY", u"SOME", u"ALTER",
    /*  47 */ u"IF", u"EXISTS", u"IGNORE", u"TABLE", u"COLUMN", u"SET", u"DEFAULT", u"DROP", u"CONSTRAINT", u"NOT",
    /*  57 */ u"NULL", u"CAST", u"AS", u"TO", u"ASSERT", u"ORDER", u"EMPTY", u"PRIMARY", u"UNIQUE", u"CHECK",
    /*  67 */ u"REFERENCES", u"ON", u"UPDATE", u"DELETE", u"BETWEEN", u"AND", u"TRUE", u"FALSE", u"UNKNOWN",
    /*  76 */ u"LEAVE", u"START", u"COMMIT", u"ROLLBACK", u"ELSE", u"END", u"OR", u"ITERATE", u"CREATE", u"MEMORY",
    /*  86 */ u"ALIAS", u"FROM", u"PATH", u"SCRIPT", u"NET", u"ASSEMBLY", u"AUTHORIZATION", u"FUNCTION", u"RETURNS",
    /*  95 */ u"RETURN", u"EXTERNAL", u"IN", u"OUT", u"INOUT", u"LANGUAGE", u"SQL", u"DETERMINISTIC", u"NO",
    /* 104 */ u"CONTAINS", u"READS", u"MODIFIES", u"CALLED", u"PROCEDURE", u"INDEX", u"GLOBAL", u"LOCAL", u"WITH",
    /* 113 */ u"CHARACTER", u"LOCALE", u"LIKE", u"TRIGGER", u"INSERT", u"OF", u"REFERENCING", u"ROW", u"FOR",
    /* 122 */ u"EACH", u"WHEN", u"TEXT", u"LARGE", u"CHAR", u"CLOB", u"SHORTSTRING", u"VARYING", u"VARCHAR",
    /* 131 */ u"SINGLECHAR", u"NULLSTRING", u"NCHAR", u"NVARCHAR", u"NATIONAL", u"NTEXT", u"NCLOB", u"NSINGLECHAR",
    /* 139 */ u"COLLATE", u"BLOB", u"BINARY", u"IMAGE", u"BYTEARRAY", u"TINYINT", u"BYTE", u"WORD", u"DWORD",
    /* 148 */ u"INT", u"INTEGER", u"SMALLINT", u"SHORTINT", u"LARGEINT", u"BIGINT", u"AUTOINC", u"FLOAT", u"REAL",
    /* 157 */ u"DOUBLE", u"PRECISION", u"EXTENDED", u"MONEY", u"NUMERIC", u"DECIMAL", u"DEC", u"DATE", u"TIME",
    /* 166 */ u"DATETIME", u"TIMESTAMP", u"BOOL", u"BOOLEAN", u"RECREV", u"GUID", u"DECLARE", u"CURSOR", u"FETCH",
    /* 175 */ u"INTO", u"WHERE", u"CALL", u"ENABLE", u"DISABLE", u"EXECUTE", u"IMMEDIATE", u"THEN", u"ELSEIF",
    /* 184 */ u"CASE", u"VALUES", u"INTERVAL", u"IS", u"CROSS", u"JOIN", u"NATURAL", u"INNER", u"LEFT", u"RIGHT",
    /* 194 */ u"FULL", u"USING", u"ESCAPE", u"MATCH", u"INTERSECT", u"REPEAT", u"UNTIL", u"CHARACTER_LENGTH",
    /* 202 */ u"CHAR_LENGTH", u"OCTET_LENGTH", u"COALESCE", u"EXTRACT", u"NULLIF", u"POSITION", u"SUBSTRING",
    /* 209 */ u"SYSTEM_ROW#", u"TRIM", u"LEADING", u"TRAILING", u"BOTH", u"SELECT", u"GROUP", u"BY", u"HAVING",
    /* 218 */ u"PASSWORDS", u"BEGIN", u"ATOMIC", u"FOREIGN", u"UNION", u"EXCEPT", u"SIGNAL", u"TRY", u"CATCH",
    /* 227 */ u"WHILE", u"DO", u"YEAR", u"MONTH", u"DAY", u"HOUR", u"MINUTE", u"SECOND", u"#B", u"#I", u"#L",
    /* 238 */ u"#OPT", u"#S", u"#T", u"#V", u"ABSOLUTE", u"ADD", u"AFTER", u"ASC", u"BEFORE", u"BLOCK",
    /* 248 */ u"BLOCKSIZE", u"CASCADE", u"CHARACTERS", u"CLOSE", u"CLR", u"CODEPAGE", u"COLLATION", u"CURRENT",
    /* 256 */ u"CURRENT_DATE", u"CURRENT_TIME", u"CURRENT_TIMESTAMP", u"CURRENT_USER", u"DATA", u"DESC",
    /* 262 */ u"DESCRIPTION", u"ENCRYPT", u"ENCRYPTION", u"ENFORCE", u"ENGINE", u"FIRST", u"GROW", u"GROWSIZE",
    /* 270 */ u"INITIAL", u"INITIALSIZE", u"INPUT", u"KANA", u"KEY", u"LAST", u"LOCALTIME", u"LOCALTIMESTAMP",
    /* 278 */ u"LOGMESSAGE", u"N", u"NAME", u"NEW", u"NEWGUID", u"NEXT", u"NONSPACE", u"NORESTRICT", u"NULLS",
    /* 287 */ u"OBJECT", u"OCTETS", u"OLD", u"ONLY", u"OPEN", u"OUTER", u"PARTIAL", u"PERCENT", u"PRIOR",
    /* 296 */ u"RELATIVE", u"REMOVE", u"RENAME", u"RESTRICT", u"ROUTINE", u"SERIALIZABLE", u"SESSION_USER",
    /* 303 */ u"SIMPLE", u"SIZE", u"SNAPSHOT", u"SORT", u"STORAGE", u"STRING", u"SYMBOLS", u"TEMPORARY", u"TOP",
    /* 312 */ u"TRANSACTION", u"TYPE", u"U", u"UESCAPE", u"USE", u"USER", u"VIEW", u"WIDTH", u"WORK", u"X",
};
static_assert(std::size(kTokenNames) == qvSqlTokenCount);

std::unique_ptr<TTernaryTree> gSqlKeywordTree;

// "#I": the reserved words end here for the reserved-word test, which thus
// also counts "#B" and "#I".
constexpr int32_t kLastReservedWordCode = 236;

// The keyword look-up of the tokenizer: the words the keyword tree holds
// (BuildSqlKeywordTree), in an open-addressed table made at compile time
// and searched by the word folded as the tree folds it (the low byte of
// each character, a to z as A to Z, a low byte 0 ending the word), so it
// answers as the tree does without walking a node per character.
constexpr size_t kKeywordSlots = 1024;
constexpr size_t kMaxKeywordLength = 20;

struct TKeywordSlot {
  int16_t Code = 0;
  uint8_t Length = 0;  // 0: empty
  char Word[kMaxKeywordLength] = {};
};

constexpr uint32_t KeywordHashStep(uint32_t aHash, char aChar)
{
  return (aHash ^ uint8_t(aChar)) * 16777619u;
}
constexpr uint32_t kKeywordHashStart = 2166136261u;

constexpr std::array<TKeywordSlot, kKeywordSlots> kKeywordTable = [] {
  std::array<TKeywordSlot, kKeywordSlots> table{};
  auto add = [&table](int32_t aCode) {
    const std::u16string_view name = kTokenNames[aCode];
    uint32_t hash = kKeywordHashStart;
    for (char16_t c : name)
      hash = KeywordHashStep(hash, char(c));
    for (size_t slot = hash & (kKeywordSlots - 1);; slot = (slot + 1) & (kKeywordSlots - 1)) {
      TKeywordSlot& entry = table[slot];
      bool same = entry.Length == name.size();
      for (size_t i = 0; same && i < name.size(); ++i)
        same = entry.Word[i] == char(name[i]);
      if (entry.Length == 0 || same) {
        entry.Code = int16_t(aCode);
        entry.Length = uint8_t(name.size());
        for (size_t i = 0; i < name.size(); ++i)
          entry.Word[i] = char(name[i]);
        return;
      }
    }
  };
  for (int32_t code = qvTokFirstReserved; code <= kLastReservedWordCode; ++code)
    add(code);
  for (int32_t code = qvTokFirstNonReserved; code <= qvTokLastNonReserved; ++code)
    add(code);
  return table;
}();

constexpr bool KeywordNamesFit()
{
  for (int32_t code = qvTokFirstReserved; code < qvSqlTokenCount; ++code) {
    if (kTokenNames[code].empty() || kTokenNames[code].size() > kMaxKeywordLength)
      return false;
    for (char16_t c : kTokenNames[code])
      if (c == 0 || c > 0x7E || (c >= u'a' && c <= u'z'))
        return false;
  }
  return true;
}
static_assert(KeywordNamesFit(), "keywords are upper-case ASCII words that fit the table");

// A low byte as the keyword look-up reads it: a to z as A to Z.
constexpr std::array<char, 256> kKeywordFold = [] {
  std::array<char, 256> t{};
  for (size_t b = 0; b < t.size(); ++b)
    t[b] = char(b >= 'a' && b <= 'z' ? b - 32 : b);
  return t;
}();

// The code of the keyword aFirst to aEnd spells, 0 for none. The word is
// kept zero-padded, as the table's words are, so that it compares whole.
int32_t FindKeyword(const char16_t* aFirst, const char16_t* aEnd) noexcept
{
  char word[kMaxKeywordLength] = {};
  size_t length = 0;
  uint32_t hash = kKeywordHashStart;
  for (const char16_t* p = aFirst; p < aEnd; ++p) {
    const char c = kKeywordFold[uint8_t(*p)];
    if (c == 0)
      break;
    if (length == kMaxKeywordLength)
      return 0;
    word[length++] = c;
    hash = KeywordHashStep(hash, c);
  }
  for (size_t slot = hash & (kKeywordSlots - 1);; slot = (slot + 1) & (kKeywordSlots - 1)) {
    const TKeywordSlot& entry = kKeywordTable[slot];
    if (entry.Length == 0)
      return 0;
    if (entry.Length == length && std::memcmp(entry.Word, word, kMaxKeywordLength) == 0)
      return entry.Code;
  }
}

// What the first character of a token selects.
enum class TDispatch : uint8_t {
  Fail,
  End,
  WhiteSpace,
  Identifier,   // no keyword look-up
  Keyword,      // identifier, then the keyword look-up
  DoubleQuote,
  Quote,
  Bracket,
  Digit,
  Point,
  Dash,
  Slash,
  Percent,
  Colon,
  Less,
  Greater,
  Bar,
  Single,       // a single-character operator (kSingleCodes)
};

constexpr char16_t kDispatchSize = 127;  // characters from here on start identifiers

constexpr std::array<TDispatch, kDispatchSize> kDispatch = [] {
  std::array<TDispatch, kDispatchSize> t{};  // Fail: ] and the control characters
  t[0] = TDispatch::End;
  for (char16_t c : std::u16string_view(u"\t\n\r "))
    t[c] = TDispatch::WhiteSpace;
  for (char16_t c : std::u16string_view(u"!$@\\^_`QZqz{}~"))
    t[c] = TDispatch::Identifier;
  t[u'#'] = TDispatch::Keyword;
  for (char16_t c = u'A'; c <= u'Y'; ++c)
    if (c != u'Q') {
      t[c] = TDispatch::Keyword;
      t[c + 32] = TDispatch::Keyword;
    }
  t[u'"'] = TDispatch::DoubleQuote;
  t[u'\''] = TDispatch::Quote;
  t[u'['] = TDispatch::Bracket;
  for (char16_t c = u'0'; c <= u'9'; ++c)
    t[c] = TDispatch::Digit;
  t[u'.'] = TDispatch::Point;
  t[u'-'] = TDispatch::Dash;
  t[u'/'] = TDispatch::Slash;
  t[u'%'] = TDispatch::Percent;
  t[u':'] = TDispatch::Colon;
  t[u'<'] = TDispatch::Less;
  t[u'>'] = TDispatch::Greater;
  t[u'|'] = TDispatch::Bar;
  for (char16_t c : std::u16string_view(u"&()*+,;=?"))
    t[c] = TDispatch::Single;
  return t;
}();

constexpr std::array<uint8_t, kDispatchSize> kSingleCodes = [] {
  std::array<uint8_t, kDispatchSize> t{};
  t[u'&'] = qvTokAmpersand;
  t[u'('] = qvTokLeftParen;
  t[u')'] = qvTokRightParen;
  t[u'*'] = qvTokStar;
  t[u'+'] = qvTokPlus;
  t[u','] = qvTokComma;
  t[u';'] = qvTokSemicolon;
  t[u'='] = qvTokEqual;
  t[u'?'] = qvTokQuestionMark;
  return t;
}();

// Character classes below U+007F; every character from U+007F on starts an
// identifier and is no name character.
constexpr uint8_t kIdentStart = 1;
constexpr uint8_t kNameChar = 2;
constexpr uint8_t kIdentPart = 4;  // a start character, a digit or @

constexpr std::array<uint8_t, kDispatchSize> kClasses = [] {
  std::array<uint8_t, kDispatchSize> t{};
  for (char16_t c = 33; c < kDispatchSize; ++c)
    t[c] = kIdentStart;
  for (char16_t c : std::u16string_view(u"\"%&'()*+,-./0123456789:;<=>?@[]|"))
    t[c] = 0;
  for (char16_t c : std::u16string_view(u" !#$%&()+-.0123456789:@[\\]^_{}~"))
    t[c] |= kNameChar;
  for (char16_t c = u'A'; c <= u'Z'; ++c) {
    t[c] |= kNameChar;
    t[c + 32] |= kNameChar;
  }
  for (char16_t c = 0; c < kDispatchSize; ++c)
    if ((t[c] & kIdentStart) != 0 || (c >= u'0' && c <= u'9') || c == u'@')
      t[c] |= kIdentPart;
  return t;
}();

bool IsIdentStart(char16_t c) noexcept
{
  return c >= kDispatchSize || (kClasses[c] & kIdentStart) != 0;
}

bool IsIdentPart(char16_t c) noexcept
{
  return c >= kDispatchSize || (kClasses[c] & kIdentPart) != 0;
}

// Steps over the character at aPosition, counting lines and columns (a
// line feed starts the next line at column 1).
inline void StepCounting(const char16_t*& aPosition, int32_t& aLine, int32_t& aColumn) noexcept
{
  if (*aPosition++ == u'\n') {
    ++aLine;
    aColumn = 1;
  } else {
    ++aColumn;
  }
}

bool IsNameChar(char16_t c) noexcept
{
  return c < kDispatchSize && (kClasses[c] & kNameChar) != 0;
}

bool IsDigit(char16_t c) noexcept
{
  return c >= u'0' && c <= u'9';
}

bool IsHexDigit(char16_t c) noexcept
{
  return IsDigit(c) || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

bool IsWhiteSpaceByte(char16_t c) noexcept
{
  uint8_t b = uint8_t(c);
  return b == 9 || b == 10 || b == 13 || b == 32;
}

}  // namespace

std::u16string_view SqlTokenName(int32_t aCode) noexcept
{
  return aCode >= 0 && aCode < qvSqlTokenCount ? kTokenNames[aCode] : std::u16string_view();
}

void BuildSqlKeywordTree()
{
  auto tree = std::make_unique<TTernaryTree>();
  for (int32_t code = qvTokFirstReserved; code <= kLastReservedWordCode; ++code)
    tree->Add(kTokenNames[code], code);
  for (int32_t code = qvTokFirstNonReserved; code <= qvTokLastNonReserved; ++code)
    tree->Add(kTokenNames[code], code);
  gSqlKeywordTree = std::move(tree);
}

bool IsSqlReservedWord(std::u16string_view aName)
{
  platform::Assert(gSqlKeywordTree != nullptr);
  int32_t code = gSqlKeywordTree->Find(aName);
  return code >= qvTokFirstReserved && code <= kLastReservedWordCode;
}

namespace {

constexpr int32_t CodeOf(std::u16string_view aName)
{
  for (int32_t code = qvTokFirstReserved; code < qvSqlTokenCount; ++code)
    if (kTokenNames[code] == aName)
      return code;
  return -1;
}

constexpr int32_t kTokSet = CodeOf(u"SET");
constexpr int32_t kTokPasswords = CodeOf(u"PASSWORDS");
constexpr int32_t kTokAdd = CodeOf(u"ADD");
constexpr int32_t kTokRemove = CodeOf(u"REMOVE");
constexpr int32_t kTokEncrypt = CodeOf(u"ENCRYPT");
constexpr int32_t kTokWith = CodeOf(u"WITH");
constexpr int32_t kTokExecute = CodeOf(u"EXECUTE");
constexpr int32_t kTokImmediate = CodeOf(u"IMMEDIATE");
static_assert(kTokSet > 0 && kTokPasswords > 0 && kTokAdd > 0 && kTokRemove > 0 && kTokEncrypt > 0 && kTokWith > 0 &&
              kTokExecute > 0 && kTokImmediate > 0);

// Texts nested deeper than this in EXECUTE IMMEDIATE literals are not
// looked into: each of their literals counts as a password.
constexpr int32_t kMaxNesting = 16;

// The value of a string literal token (its quotes and doubled quotes undone).
std::u16string LiteralValue(const char16_t* aStart, const char16_t* aEnd)
{
  std::u16string value;
  for (const char16_t* p = aStart + 1; p < aEnd - 1; ++p) {
    value += *p;
    if (*p == u'\'')
      ++p;
  }
  return value;
}

std::u16string QuotedLiteral(std::u16string_view aValue)
{
  std::u16string text = u"'";
  for (char16_t c : aValue) {
    if (c == u'\'')
      text += u'\'';
    text += c;
  }
  return text + u"'";
}

// aText with every password literal written as '***' (see
// SqlTextWithoutPasswords); aHolds becomes true when a password that is
// not empty was written so.
std::u16string MaskPasswords(std::u16string_view aText, bool& aHolds, int32_t aNesting)
{
  std::unique_ptr<TTokenList> tokens;
  TqvSQLTokenizer tokenizer;
  const bool scanned = tokenizer.Tokenize(aText.data(), static_cast<int32_t>(aText.size()), tokens, false);
  // Where the scan stands: outside a password place, before a literal of
  // the SET PASSWORDS list (after its keywords or a comma), after such a
  // literal, before the one literal of ENCRYPT WITH, or in the expression
  // of an EXECUTE IMMEDIATE (whose text is a statement of its own).
  enum class TPlace { Outside, ListLiteral, ListNext, OneLiteral, Dynamic } place = TPlace::Outside;
  std::u16string text;
  const char16_t* copied = aText.data();
  int32_t previous = -1;
  bool ended = false;
  const int32_t count = tokens->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const int32_t code = tokens->GetKind(i);
    if (code == qvTokEof) {
      ended = true;
      break;
    }
    if (code == qvTokStringLiteral && (place == TPlace::ListLiteral || place == TPlace::OneLiteral)) {
      text.append(copied, tokens->GetTokenStart(i));
      text += u"'***'";
      copied = tokens->GetTokenEnd(i);
      if (tokens->GetTokenEnd(i) - tokens->GetTokenStart(i) > 2)
        aHolds = true;
      place = place == TPlace::ListLiteral ? TPlace::ListNext : TPlace::Outside;
    } else if (place == TPlace::ListNext && code == qvTokComma) {
      place = TPlace::ListLiteral;
    } else if (place == TPlace::ListLiteral && (code == kTokAdd || code == kTokRemove) && previous == kTokPasswords) {
      // SET PASSWORDS ADD | REMOVE: the list follows.
    } else if (code == kTokPasswords && previous == kTokSet) {
      place = TPlace::ListLiteral;
    } else if (code == kTokWith && previous == kTokEncrypt) {
      place = TPlace::OneLiteral;
    } else if (code == kTokImmediate && previous == kTokExecute) {
      // The expression runs to the end of the statement (a semicolon or a
      // closing parenthesis outside its own, or the end). Its literals,
      // joined in order, are the text it runs as far as it is written here:
      // a literal holding the whole text has its passwords written as
      // '***' in place; when the text is made of several pieces, every
      // piece is.
      int32_t last = i + 1;
      int32_t depth = 0;
      std::vector<int32_t> literals;
      std::u16string joined;
      for (; last < count; ++last) {
        const int32_t kind = tokens->GetKind(last);
        if (kind == qvTokEof || (depth == 0 && (kind == qvTokSemicolon || kind == qvTokRightParen)))
          break;
        if (kind == qvTokLeftParen)
          ++depth;
        else if (kind == qvTokRightParen)
          --depth;
        else if (kind == qvTokStringLiteral) {
          literals.push_back(last);
          joined += LiteralValue(tokens->GetTokenStart(last), tokens->GetTokenEnd(last));
        }
      }
      bool holds = false;
      const std::u16string masked =
          aNesting < kMaxNesting ? MaskPasswords(joined, holds, aNesting + 1) : std::u16string(u"***");
      if (aNesting >= kMaxNesting)
        holds = !joined.empty();
      aHolds = aHolds || holds;
      if (masked != joined) {
        for (int32_t literal : literals) {
          text.append(copied, tokens->GetTokenStart(literal));
          text += literals.size() == 1 ? QuotedLiteral(masked) : std::u16string(u"'***'");
          copied = tokens->GetTokenEnd(literal);
        }
      }
      // A scan that stopped inside the expression may have stopped at a
      // literal that holds a password.
      place = last < count ? TPlace::Outside : TPlace::Dynamic;
      previous = -1;
      i = last - 1;
      continue;
    } else {
      place = TPlace::Outside;
    }
    previous = code;
  }
  // A scan that stopped, or the end of the text the engine reads, inside a
  // password place: nothing after it is kept.
  if (place != TPlace::Outside && (!scanned || ended)) {
    const char16_t* stop = count > 0 ? tokens->GetTokenEnd(count - 1) : aText.data();
    text.append(copied, std::max(copied, stop));
    // What was not scanned may be a password, unless it is no more than
    // the opening quote of a literal that another piece closes.
    if (!scanned) {
      std::u16string_view rest(std::max(copied, stop), aText.data() + aText.size());
      while (!rest.empty() && rest.front() <= u' ')
        rest.remove_prefix(1);
      if (rest.size() > 1)
        aHolds = true;
    }
    return text;
  }
  text.append(copied, aText.data() + aText.size());
  return text;
}

}  // namespace

std::u16string SqlTextWithoutPasswords(std::u16string_view aText)
{
  bool holds = false;
  return MaskPasswords(aText, holds, 0);
}

bool SqlTextHoldsPasswords(std::u16string_view aText)
{
  bool holds = false;
  MaskPasswords(aText, holds, 0);
  return holds;
}

void qvSQLTokInitialize()
{
  BuildSqlKeywordTree();
}

void qvSQLTokFinalize()
{
  gSqlKeywordTree.reset();
}

// ---------------------------------------------------------------------------
// TqvSQLTokenizer

void TqvSQLTokenizer::AddKept(int32_t aCode)
{
  if (fKeepWhiteSpace)
    AddToken(aCode);
}

void TqvSQLTokenizer::AddSingle(int32_t aCode)
{
  // No operator character is a line feed.
  AdvanceInLine(1);
  AddToken(aCode);
}

void TqvSQLTokenizer::AddOperator(char16_t aSecond, int32_t aPairCode, int32_t aSingleCode)
{
  if (PeekChar(1) == aSecond) {
    Advance(2);
    AddToken(aPairCode);
  } else {
    AddSingle(aSingleCode);
  }
}

bool TqvSQLTokenizer::SqlScanWhiteSpace()
{
  if (!IsWhiteSpaceByte(CurrentChar()))
    return false;
  const char16_t* p = fPosition;
  int32_t line = fLine;
  int32_t column = fColumn;
  do
    StepCounting(p, line, column);
  while (p < fEnd && IsWhiteSpaceByte(*p));
  fPosition = p;
  fLine = line;
  fColumn = column;
  return true;
}

bool TqvSQLTokenizer::SqlScanIdentifier()
{
  char16_t c = CurrentChar();
  if (AtEnd() || !(IsIdentStart(c) || c == u'@'))
    return false;
  // No identifier character is a line feed.
  const char16_t* p = fPosition + 1;
  while (p < fEnd && IsIdentPart(*p))
    ++p;
  AdvanceInLine(int32_t(p - fPosition));
  return true;
}

bool TqvSQLTokenizer::SqlScanLineComment(char16_t aChar)
{
  if (CurrentChar() != aChar || PeekChar(1) != aChar)
    return false;
  Advance(2);
  while (!AtEnd() && *fPosition != u'\r' && *fPosition != u'\n')
    Next();
  AcceptChar(u'\r');
  return true;
}

bool TqvSQLTokenizer::SqlScanBlockComment()
{
  if (CurrentChar() != u'/' || PeekChar(1) != u'*')
    return false;
  Mark();
  Advance(2);
  while (!AtEnd()) {
    if (*fPosition == u'*' && PeekChar(1) == u'/') {
      Advance(2);
      return ReleaseMark(true);
    }
    Next();
  }
  return ReleaseMark(false);
}

bool TqvSQLTokenizer::SqlScanQuotedTempName()
{
  if (CurrentChar() != u'"' || PeekChar(1) != u'<')
    return false;
  Mark();
  Advance(2);
  while (!AtEnd() && IsNameChar(*fPosition))
    Next();
  return ReleaseMark(AcceptChar(u'>') && AcceptChar(u'"'));
}

bool TqvSQLTokenizer::SqlScanQuotedName()
{
  Mark();
  if (!AcceptChar(u'"'))
    return ReleaseMark(false);
  while (!AtEnd() && IsNameChar(*fPosition))
    Next();
  return ReleaseMark(AcceptChar(u'"'));
}

bool TqvSQLTokenizer::SqlScanStringLiteral()
{
  Mark();
  if (!AcceptChar(u'\''))
    return ReleaseMark(false);
  // Up to the quote that is not doubled, line feeds included.
  const char16_t* p = fPosition;
  int32_t line = fLine;
  int32_t column = fColumn;
  for (;;) {
    if (p < fEnd && *p != u'\'') {
      StepCounting(p, line, column);
      continue;
    }
    if (fEnd - p >= 2 && p[1] == u'\'') {
      p += 2;
      column += 2;
      continue;
    }
    break;
  }
  fPosition = p;
  fLine = line;
  fColumn = column;
  return ReleaseMark(AcceptChar(u'\''));
}

bool TqvSQLTokenizer::SqlScanBracketedBinary()
{
  Mark();
  if (!AcceptChar(u'['))
    return ReleaseMark(false);
  bool pairs = false;
  while (IsHexDigit(CurrentChar()) && IsHexDigit(PeekChar(1))) {
    Advance(2);
    pairs = true;
  }
  return ReleaseMark(pairs && AcceptChar(u']'));
}

bool TqvSQLTokenizer::SqlScanDigits()
{
  const char16_t* p = fPosition;
  while (p < fEnd && IsDigit(*p))
    ++p;
  const int32_t count = int32_t(p - fPosition);
  AdvanceInLine(count);
  return count > 0;
}

bool TqvSQLTokenizer::SqlScanExponent()
{
  uint8_t b = uint8_t(CurrentChar());
  if (AtEnd() || (b != 'E' && b != 'e'))
    return false;
  Mark();
  Next();
  if (!AcceptChar(u'+'))
    AcceptChar(u'-');
  return ReleaseMark(SqlScanDigits());
}

bool TqvSQLTokenizer::SqlScanFraction()
{
  if (!AcceptChar(u'.'))
    return false;
  SqlScanDigits();
  SqlScanExponent();
  return true;
}

bool TqvSQLTokenizer::SqlScanFloatWithIntegerPart()
{
  Mark();
  if (!SqlScanDigits())
    return ReleaseMark(false);
  return ReleaseMark(SqlScanFraction() || SqlScanExponent());
}

bool TqvSQLTokenizer::SqlScanFloatWithoutIntegerPart()
{
  Mark();
  if (!AcceptChar(u'.') || !SqlScanDigits())
    return ReleaseMark(false);
  SqlScanExponent();
  return ReleaseMark(true);
}

int32_t TqvSQLTokenizer::KeywordCode(const char16_t* aFirst, const char16_t* aEnd) noexcept
{
  // The code depends on the characters alone: an equal word has it.
  const auto length = static_cast<int32_t>(aEnd - aFirst);
  TRecentWord& recent = fRecentWords[(uint32_t(*aFirst) * 31u + uint32_t(length)) % kRecentWords];
  if (recent.Length == length && std::equal(aFirst, aEnd, recent.Chars))
    return recent.Code;
  const int32_t code = FindKeyword(aFirst, aEnd);
  recent = TRecentWord{aFirst, length, code};
  return code;
}

bool TqvSQLTokenizer::Tokenize(const char16_t* aText, int32_t aLength, std::unique_ptr<TTokenList>& aTokens,
                               bool aKeepWhiteSpace)
{
  platform::Assert(gSqlKeywordTree != nullptr && (aText != nullptr || aLength <= 0));
  aTokens = std::make_unique<TTokenList>(aText, aLength);
  fTokens = aTokens.get();
  fKeepWhiteSpace = aKeepWhiteSpace;
  for (TRecentWord& word : fRecentWords)
    word = TRecentWord{};
  Restart(aText, aLength);
  try {
    while (!AtEnd()) {
      BeginToken();
      char16_t c = *fPosition;
      switch (c >= kDispatchSize ? TDispatch::Identifier : kDispatch[c]) {
        case TDispatch::End:
          AddToken(qvTokEof);
          return true;
        case TDispatch::WhiteSpace:
          // Most white space is one blank between words.
          if (c == u' ' && !fKeepWhiteSpace && (fEnd - fPosition < 2 || !IsWhiteSpaceByte(fPosition[1]))) {
            AdvanceInLine(1);
            break;
          }
          SqlScanWhiteSpace();
          AddKept(qvTokWhiteSpace);
          break;
        case TDispatch::Identifier:
          SqlScanIdentifier();
          AddToken(qvTokIdentifier);
          break;
        case TDispatch::Keyword: {
          SqlScanIdentifier();
          int32_t code = KeywordCode(fStart, fPosition);
          AddToken(code != 0 ? code : qvTokIdentifier);
          break;
        }
        case TDispatch::DoubleQuote:
          if (SqlScanQuotedTempName())
            AddToken(qvTokQuotedTempName);
          else if (SqlScanQuotedName())
            AddToken(qvTokQuotedName);
          else
            return false;
          break;
        case TDispatch::Quote:
          if (!SqlScanStringLiteral())
            return false;
          AddToken(qvTokStringLiteral);
          break;
        case TDispatch::Bracket:
          if (!SqlScanBracketedBinary())
            return false;
          AddToken(qvTokBinaryLiteral);
          break;
        case TDispatch::Digit: {
          // Digits that neither a point nor an exponent letter follows are
          // an integer at once.
          const char16_t* p = fPosition + 1;
          while (p < fEnd && IsDigit(*p))
            ++p;
          // The number scanner reads low bytes: U+0145 continues a number
          // as "E" would.
          const uint8_t follower = p < fEnd ? uint8_t(*p) : 0;
          if (follower != '.' && follower != 'E' && follower != 'e') {
            AdvanceInLine(int32_t(p - fPosition));
            AddToken(qvTokIntegerLiteral);
            break;
          }
          if (SqlScanFloatWithIntegerPart()) {
            AddToken(qvTokFloatLiteral);
          } else {
            SqlScanDigits();
            AddToken(qvTokIntegerLiteral);
          }
          break;
        }
        case TDispatch::Point:
          if (SqlScanFloatWithoutIntegerPart())
            AddToken(qvTokFloatLiteral);
          else
            AddSingle(qvTokPoint);
          break;
        case TDispatch::Dash:
          if (SqlScanLineComment(u'-'))
            AddKept(qvTokDashComment);
          else
            AddSingle(qvTokMinus);
          break;
        case TDispatch::Slash:
          if (SqlScanLineComment(u'/'))
            AddKept(qvTokSlashComment);
          else if (SqlScanBlockComment())
            AddKept(qvTokBlockComment);
          else
            AddSingle(qvTokSlash);
          break;
        case TDispatch::Percent:
          AddOperator(u'%', qvTokPercentPercent, qvTokPercent);
          break;
        case TDispatch::Colon:
          AddOperator(u':', qvTokColonColon, qvTokColon);
          break;
        case TDispatch::Less:
          if (PeekChar(1) == u'>')
            AddOperator(u'>', qvTokNotEqual, qvTokLess);
          else
            AddOperator(u'=', qvTokLessEqual, qvTokLess);
          break;
        case TDispatch::Greater:
          AddOperator(u'=', qvTokGreaterEqual, qvTokGreater);
          break;
        case TDispatch::Bar:
          if (PeekChar(1) != u'|')
            return false;
          Advance(2);
          AddToken(qvTokConcat);
          break;
        case TDispatch::Single:
          AddSingle(kSingleCodes[c]);
          break;
        case TDispatch::Fail:
          return false;
      }
    }
    BeginToken();
    AddToken(qvTokEof);
    return true;
  } catch (const ETokenListError&) {
    // A token too long for the list: the text cannot be tokenized.
    return false;
  }
}

}  // namespace quill
