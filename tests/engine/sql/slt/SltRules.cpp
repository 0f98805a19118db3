// The dialect rules of the conformance runner, one table. Every difference
// the runner shows between SQLite and our engine is either mended in the
// engine or written down here with its reason; the runner counts and prints
// per file how often each rule applied.
#include "tests/engine/sql/slt/SltRules.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quill::test::slt {

namespace {

// The deepest parenthesis nesting the corpus runs with on our side.
constexpr int kMaxParenthesisDepth = 27;

// A token of the corpus's SQL, enough for matching words and operators.
struct TToken {
  enum TKind { Word, Number, String, Symbol } Kind;
  size_t Begin;
  size_t End;
  std::string Upper;  // words in upper case, else the text
};

std::vector<TToken> LexText(const std::string& aSql)
{
  std::vector<TToken> tokens;
  size_t i = 0;
  const size_t n = aSql.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(aSql[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    TToken token{TToken::Symbol, i, i + 1, {}};
    if (std::isalpha(c) || c == '_') {
      token.Kind = TToken::Word;
      while (token.End < n && (std::isalnum(static_cast<unsigned char>(aSql[token.End])) || aSql[token.End] == '_'))
        ++token.End;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(aSql[i + 1])))) {
      token.Kind = TToken::Number;
      while (token.End < n && (std::isalnum(static_cast<unsigned char>(aSql[token.End])) || aSql[token.End] == '.'))
        ++token.End;
    } else if (c == '\'' || c == '"') {
      token.Kind = TToken::String;
      while (token.End < n) {
        if (aSql[token.End] == static_cast<char>(c)) {
          if (token.End + 1 < n && aSql[token.End + 1] == static_cast<char>(c)) {
            token.End += 2;
            continue;
          }
          ++token.End;
          break;
        }
        ++token.End;
      }
    } else {
      static const char* const kTwo[] = {"<>", "<=", ">=", "!=", "==", "||"};
      for (const char* two : kTwo)
        if (aSql.compare(i, 2, two) == 0)
          token.End = i + 2;
    }
    token.Upper = aSql.substr(token.Begin, token.End - token.Begin);
    if (token.Kind == TToken::Word)
      for (char& ch : token.Upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    tokens.push_back(std::move(token));
    i = token.End;
  }
  return tokens;
}

// The tokens of a text. Every rule reads the record's text anew and most
// change nothing, so the last text lexed on this thread is kept with its
// tokens; the reference stays valid until the next call.
const std::vector<TToken>& Lex(const std::string& aSql)
{
  thread_local std::string lastText;
  thread_local std::vector<TToken> lastTokens;  // of the empty text at first
  if (lastText != aSql) {
    lastTokens = LexText(aSql);
    lastText = aSql;
  }
  return lastTokens;
}

bool StartsWithWords(const std::vector<TToken>& aTokens, std::initializer_list<std::string_view> aWords)
{
  size_t i = 0;
  for (std::string_view word : aWords) {
    if (i >= aTokens.size() || aTokens[i].Kind != TToken::Word || aTokens[i].Upper != word)
      return false;
    ++i;
  }
  return true;
}

bool IsComparison(const TToken& aToken)
{
  return aToken.Kind == TToken::Symbol &&
         (aToken.Upper == "=" || aToken.Upper == "==" || aToken.Upper == "<>" || aToken.Upper == "!=" ||
          aToken.Upper == "<" || aToken.Upper == ">" || aToken.Upper == "<=" || aToken.Upper == ">=");
}

// Does a token end an operand (so that a following + or - is binary)?
bool EndsOperand(const TToken& aToken)
{
  if (aToken.Kind == TToken::Number || aToken.Kind == TToken::String)
    return true;
  if (aToken.Kind == TToken::Symbol)
    return aToken.Upper == ")";
  // Keywords after which an operand starts.
  static const char* const kOperators[] = {"SELECT", "WHERE", "AND",  "OR",   "NOT",  "ON",     "HAVING", "BY",
                                           "WHEN",   "THEN",  "ELSE", "CASE", "IN",   "BETWEEN", "IS",    "DISTINCT",
                                           "ALL",    "AS",    "LIKE", "VALUES", "SET", "RETURN", "EXISTS"};
  for (const char* word : kOperators)
    if (aToken.Upper == word)
      return false;
  return true;
}

// Replaces the words aFrom by aTo in a CREATE TABLE text.
bool ReplaceColumnType(std::string& aSql, std::string_view aFrom, const std::string& aTo)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  if (!StartsWithWords(tokens, {"CREATE", "TABLE"}))
    return false;
  bool changed = false;
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it)
    if (it->Kind == TToken::Word && it->Upper == aFrom) {
      aSql.replace(it->Begin, it->End - it->Begin, aTo);
      changed = true;
    }
  return changed;
}

// --- the rules ----------------------------------------------------------

bool OtherEngine(const TRecord& aRecord, std::string&, TRuleContext&)
{
  return WrittenForOtherEngines(aRecord);
}

bool FloatColumn(const TRecord&, std::string& aSql, TRuleContext&)
{
  return ReplaceColumnType(aSql, "FLOAT", "DOUBLE PRECISION");
}

bool TextColumn(const TRecord&, std::string& aSql, TRuleContext&)
{
  return ReplaceColumnType(aSql, "TEXT", "VARCHAR(" + std::to_string(kTextColumnUnits) + ")");
}

// The unary + tokens of a text: a + that does not follow an operand.
std::vector<size_t> UnaryPluses(const std::vector<TToken>& aTokens)
{
  std::vector<size_t> pluses;
  for (size_t i = 0; i < aTokens.size(); ++i)
    if (aTokens[i].Kind == TToken::Symbol && aTokens[i].Upper == "+" && (i == 0 || !EndsOperand(aTokens[i - 1])))
      pluses.push_back(i);
  return pluses;
}

bool UnaryPlus(const TRecord&, std::string& aSql, TRuleContext&)
{
  return !UnaryPluses(Lex(aSql)).empty();
}

// SQLite's unary + changes no value; it only stops a column's affinity from
// applying in a comparison (and index use). Numeric affinity changes no
// number, so without text literals and text columns the + is left out; a
// blank in its place keeps "- + -" from becoming "--".
bool DropUnaryPlus(const TRecord&, std::string& aSql, TRuleContext& aContext)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  const std::vector<size_t> pluses = UnaryPluses(tokens);
  if (pluses.empty())
    return false;
  for (const TToken& token : tokens)
    if (token.Kind == TToken::String || (token.Kind == TToken::Word && aContext.TextColumns.count(token.Upper)))
      return false;
  for (size_t plus : pluses)
    aSql[tokens[plus].Begin] = ' ';
  return true;
}

// A sign followed by another sign: "- - x", "a * - - b". A binary minus
// before a sign ("a - - b") is no repeated sign and runs.
bool DoubleMinus(const TRecord&, std::string& aSql, TRuleContext&)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].Kind == TToken::Symbol && tokens[i].Upper == "-" && (i == 0 || !EndsOperand(tokens[i - 1])) &&
        tokens[i + 1].Kind == TToken::Symbol && (tokens[i + 1].Upper == "-" || tokens[i + 1].Upper == "+"))
      return true;
  return false;
}

bool CastAsSigned(const TRecord&, std::string& aSql, TRuleContext&)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].Upper == "AS" && tokens[i + 1].Upper == "SIGNED")
      return true;
  return false;
}

bool IsSymbol(const std::vector<TToken>& aTokens, size_t aIndex, std::string_view aText)
{
  return aIndex < aTokens.size() && aTokens[aIndex].Kind == TToken::Symbol && aTokens[aIndex].Upper == aText;
}

bool IsWord(const std::vector<TToken>& aTokens, size_t aIndex, std::string_view aWord)
{
  return aIndex < aTokens.size() && aTokens[aIndex].Kind == TToken::Word && aTokens[aIndex].Upper == aWord;
}

// The literal NULLs of a text, each with the token before the parentheses
// around it (npos at the start) and the one after them (size at the end).
struct TNullLiteral {
  size_t At;
  size_t Before;
  size_t After;
};

std::vector<TNullLiteral> NullLiterals(const std::vector<TToken>& aTokens)
{
  std::vector<TNullLiteral> nulls;
  for (size_t i = 0; i < aTokens.size(); ++i) {
    if (!IsWord(aTokens, i, "NULL") || (i > 0 && IsWord(aTokens, i - 1, "IS")) ||
        (i > 1 && IsWord(aTokens, i - 1, "NOT") && IsWord(aTokens, i - 2, "IS")))
      continue;
    size_t before = i;
    while (before > 0 && IsSymbol(aTokens, before - 1, "("))
      --before;
    size_t after = i + 1;
    while (IsSymbol(aTokens, after, ")"))
      ++after;
    nulls.push_back({i, before == 0 ? std::string::npos : before - 1, after});
  }
  return nulls;
}

bool NullComparison(const TRecord&, std::string& aSql, TRuleContext&)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  for (const TNullLiteral& null : NullLiterals(tokens))
    if ((null.Before != std::string::npos && IsComparison(tokens[null.Before])) ||
        (null.After < tokens.size() && IsComparison(tokens[null.After])))
      return true;
  return false;
}

// Is the AND at aAnd the one of a BETWEEN (the nearest BETWEEN before it on
// the same parenthesis level, with no AND or OR of that level between)?
bool IsBetweenAnd(const std::vector<TToken>& aTokens, size_t aAnd)
{
  int depth = 0;
  for (size_t i = aAnd; i-- > 0;) {
    if (IsSymbol(aTokens, i, ")"))
      ++depth;
    else if (IsSymbol(aTokens, i, "("))
      --depth;
    if (depth < 0)
      return false;
    if (depth == 0 && (IsWord(aTokens, i, "AND") || IsWord(aTokens, i, "OR")))
      return false;
    if (depth == 0 && IsWord(aTokens, i, "BETWEEN"))
      return true;
  }
  return false;
}

bool NullBetweenOrIn(const TRecord&, std::string& aSql, TRuleContext&)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  for (const TNullLiteral& null : NullLiterals(tokens)) {
    // The tested value: NULL [NOT] BETWEEN ..., NULL [NOT] IN (...).
    const size_t next = IsWord(tokens, null.After, "NOT") ? null.After + 1 : null.After;
    if (IsWord(tokens, next, "BETWEEN") || IsWord(tokens, next, "IN"))
      return true;
    if (null.Before == std::string::npos)
      continue;
    // A bound: BETWEEN NULL AND ..., BETWEEN ... AND NULL.
    if (IsWord(tokens, null.Before, "BETWEEN") ||
        (IsWord(tokens, null.Before, "AND") && IsBetweenAnd(tokens, null.Before)))
      return true;
    // The first element of an IN list (its type is the list's): a later
    // NULL element takes the type of the first and runs.
    if (IsWord(tokens, null.Before, "IN"))
      return true;
  }
  return false;
}

// A SELECT (or each SELECT of a set operation) without FROM on the outer
// level: a FROM inside parentheses belongs to a sub-query.
bool SelectWithoutFrom(const TRecord&, std::string& aSql, TRuleContext&)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  if (!StartsWithWords(tokens, {"SELECT"}))
    return false;
  int depth = 0;
  bool from = false;
  for (const TToken& token : tokens) {
    if (token.Kind == TToken::Symbol && token.Upper == "(")
      ++depth;
    else if (token.Kind == TToken::Symbol && token.Upper == ")")
      --depth;
    else if (depth == 0 && token.Kind == TToken::Word) {
      if (token.Upper == "FROM")
        from = true;
      else if (token.Upper == "UNION" || token.Upper == "EXCEPT" || token.Upper == "INTERSECT") {
        if (!from)
          return true;
        from = false;
      }
    }
  }
  return !from;
}

// The name a DROP VIEW [IF EXISTS] text drops, or empty.
std::string DroppedView(const std::vector<TToken>& aTokens)
{
  if (!StartsWithWords(aTokens, {"DROP", "VIEW"}))
    return {};
  size_t i = 2;
  if (StartsWithWords(aTokens, {"DROP", "VIEW", "IF", "EXISTS"}))
    i = 4;
  return i < aTokens.size() && aTokens[i].Kind == TToken::Word ? aTokens[i].Upper : std::string();
}

bool ReferredViewDrop(const TRecord&, std::string& aSql, TRuleContext& aContext)
{
  const auto found = aContext.ViewReferrers.find(DroppedView(Lex(aSql)));
  return found != aContext.ViewReferrers.end() && !found->second.empty();
}

bool DeepNesting(const TRecord&, std::string& aSql, TRuleContext&)
{
  int depth = 0;
  for (const TToken& token : Lex(aSql)) {
    if (token.Kind == TToken::Symbol && token.Upper == "(" && ++depth > kMaxParenthesisDepth)
      return true;
    if (token.Kind == TToken::Symbol && token.Upper == ")")
      --depth;
  }
  return false;
}

// --- a fault of SQLite --------------------------------------------------

// The index of the ")" that closes the "(" at aOpen, or npos.
size_t MatchingClose(const std::vector<TToken>& aTokens, size_t aOpen)
{
  int depth = 0;
  for (size_t i = aOpen; i < aTokens.size(); ++i) {
    if (IsSymbol(aTokens, i, "("))
      ++depth;
    else if (IsSymbol(aTokens, i, ")") && --depth == 0)
      return i;
  }
  return std::string::npos;
}

// The AND-ed terms of the condition aTokens[aBegin, aEnd), as SQLite's
// planner splits it: at the ANDs of its outer level (not the AND of a
// BETWEEN), and again inside a term that parentheses enclose whole.
void AndTerms(const std::vector<TToken>& aTokens, size_t aBegin, size_t aEnd,
              std::vector<std::pair<size_t, size_t>>& aTerms)
{
  if (aEnd - aBegin >= 2 && IsSymbol(aTokens, aBegin, "(") && MatchingClose(aTokens, aBegin) == aEnd - 1) {
    AndTerms(aTokens, aBegin + 1, aEnd - 1, aTerms);
    return;
  }
  std::vector<size_t> ands;
  int depth = 0;
  bool between = false;
  for (size_t i = aBegin; i < aEnd; ++i) {
    if (IsSymbol(aTokens, i, "("))
      ++depth;
    else if (IsSymbol(aTokens, i, ")"))
      --depth;
    else if (depth == 0 && IsWord(aTokens, i, "BETWEEN"))
      between = true;
    else if (depth == 0 && IsWord(aTokens, i, "AND")) {
      if (!between)
        ands.push_back(i);
      between = false;
    }
  }
  if (ands.empty()) {
    aTerms.emplace_back(aBegin, aEnd);
    return;
  }
  size_t start = aBegin;
  for (size_t at : ands) {
    AndTerms(aTokens, start, at, aTerms);
    start = at + 1;
  }
  AndTerms(aTokens, start, aEnd, aTerms);
}

// Does the term aTokens[aBegin, aEnd) name no column and hold no sub-query?
// Every word in it is a function name (a "(" follows) or a keyword.
bool ConstantTerm(const std::vector<TToken>& aTokens, size_t aBegin, size_t aEnd)
{
  static const char* const kKeywords[] = {"AND",  "OR",   "NOT",     "IS",      "NULL",    "TRUE",   "FALSE",
                                          "BETWEEN", "IN", "LIKE",   "ESCAPE",  "CASE",    "WHEN",   "THEN",
                                          "ELSE", "END",  "AS",      "COLLATE", "INTEGER", "INT",    "REAL",
                                          "DOUBLE", "PRECISION", "TEXT", "VARCHAR", "CHAR", "BOOLEAN", "DATE"};
  for (size_t i = aBegin; i < aEnd; ++i) {
    if (aTokens[i].Kind != TToken::Word || IsSymbol(aTokens, i + 1, "("))
      continue;
    if (std::none_of(std::begin(kKeywords), std::end(kKeywords),
                     [&](const char* aWord) { return aTokens[i].Upper == aWord; }))
      return false;
  }
  for (size_t i = aBegin; i < aEnd; ++i)
    if (IsWord(aTokens, i, "SELECT"))
      return false;
  return aEnd > aBegin;
}

bool HasConstantTerm(const std::vector<TToken>& aTokens, size_t aBegin, size_t aEnd)
{
  std::vector<std::pair<size_t, size_t>> terms;
  AndTerms(aTokens, aBegin, aEnd, terms);
  return std::any_of(terms.begin(), terms.end(),
                     [&](const auto& aTerm) { return ConstantTerm(aTokens, aTerm.first, aTerm.second); });
}

// Does the word at aIndex end a join's ON condition or its FROM clause?
bool EndsOnCondition(const std::vector<TToken>& aTokens, size_t aIndex)
{
  static const char* const kEnds[] = {"JOIN",  "INNER", "LEFT",   "RIGHT",  "FULL",      "CROSS",  "NATURAL",
                                      "WHERE", "GROUP", "HAVING", "ORDER",  "LIMIT",     "UNION",  "EXCEPT",
                                      "INTERSECT", "WINDOW"};
  if (IsSymbol(aTokens, aIndex, ","))
    return true;
  if (aTokens[aIndex].Kind != TToken::Word || IsSymbol(aTokens, aIndex + 1, "("))
    return false;
  return std::any_of(std::begin(kEnds), std::end(kEnds), [&](const char* aWord) { return aTokens[aIndex].Upper == aWord; });
}

// An inner join whose ON has a constant AND-ed term, followed by a RIGHT or
// FULL join on the same parenthesis level (see the rule's reason).
bool ConstantOnBeforeOuterJoin(const TRecord&, std::string& aSql, TRuleContext&)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  for (size_t j = 0; j < tokens.size(); ++j) {
    if (!IsWord(tokens, j, "JOIN"))
      continue;
    if (j > 0 && (IsWord(tokens, j - 1, "LEFT") || IsWord(tokens, j - 1, "RIGHT") || IsWord(tokens, j - 1, "FULL") ||
                  IsWord(tokens, j - 1, "OUTER") || IsWord(tokens, j - 1, "CROSS") ||
                  IsWord(tokens, j - 1, "NATURAL")))
      continue;
    // Its ON, on the level of the JOIN.
    size_t on = j + 1;
    for (int depth = 0; on < tokens.size(); ++on) {
      if (IsSymbol(tokens, on, "("))
        ++depth;
      else if (IsSymbol(tokens, on, ")") && --depth < 0)
        break;
      else if (depth == 0 && (IsWord(tokens, on, "ON") || EndsOnCondition(tokens, on)))
        break;
    }
    if (!IsWord(tokens, on, "ON"))
      continue;
    // The condition, and after it a RIGHT or FULL join of the same FROM.
    size_t end = on + 1;
    for (int depth = 0; end < tokens.size(); ++end) {
      if (IsSymbol(tokens, end, "("))
        ++depth;
      else if (IsSymbol(tokens, end, ")") && --depth < 0)
        break;
      else if (depth == 0 && EndsOnCondition(tokens, end))
        break;
    }
    if (!HasConstantTerm(tokens, on + 1, end))
      continue;
    for (int depth = 0; end < tokens.size(); ++end) {
      if (IsSymbol(tokens, end, "("))
        ++depth;
      else if (IsSymbol(tokens, end, ")") && --depth < 0)
        break;
      else if (depth == 0 && !IsSymbol(tokens, end + 1, "(") &&
               (IsWord(tokens, end, "RIGHT") || IsWord(tokens, end, "FULL")))
        return true;
      else if (depth == 0 && !IsSymbol(tokens, end + 1, "(") &&
               (IsWord(tokens, end, "WHERE") || IsWord(tokens, end, "GROUP") || IsWord(tokens, end, "HAVING") ||
                IsWord(tokens, end, "ORDER") || IsWord(tokens, end, "LIMIT") || IsWord(tokens, end, "UNION") ||
                IsWord(tokens, end, "EXCEPT") || IsWord(tokens, end, "INTERSECT")))
        break;
    }
  }
  return false;
}

// Learns the views that CREATE VIEW and DROP VIEW texts make and drop.
void LearnViews(const std::vector<TToken>& aTokens, TRuleContext& aContext)
{
  if (StartsWithWords(aTokens, {"CREATE", "VIEW"}) && aTokens.size() > 2 && aTokens[2].Kind == TToken::Word) {
    const std::string& view = aTokens[2].Upper;
    for (size_t i = 3; i < aTokens.size(); ++i) {
      const auto referred = aContext.ViewReferrers.find(aTokens[i].Upper);
      if (aTokens[i].Kind == TToken::Word && referred != aContext.ViewReferrers.end())
        referred->second.insert(view);
    }
    aContext.ViewReferrers.try_emplace(view);
    return;
  }
  const std::string dropped = DroppedView(aTokens);
  if (dropped.empty())
    return;
  aContext.ViewReferrers.erase(dropped);
  for (auto& [view, referrers] : aContext.ViewReferrers)
    referrers.erase(dropped);
}

// Learns the non-integer and text columns of a CREATE TABLE (and the
// columns a CREATE VIEW names after them) and the views made and dropped;
// changes nothing.
void LearnColumns(const std::string& aSql, TRuleContext& aContext)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  LearnViews(tokens, aContext);
  if (StartsWithWords(tokens, {"CREATE", "VIEW"})) {
    // A view's column "x AS name" is of x's kind.
    for (size_t i = 0; i + 2 < tokens.size(); ++i)
      if (tokens[i].Kind == TToken::Word && IsWord(tokens, i + 1, "AS") && tokens[i + 2].Kind == TToken::Word) {
        if (aContext.NonIntegerColumns.count(tokens[i].Upper))
          aContext.NonIntegerColumns.insert(tokens[i + 2].Upper);
        if (aContext.TextColumns.count(tokens[i].Upper))
          aContext.TextColumns.insert(tokens[i + 2].Upper);
      }
    return;
  }
  if (!StartsWithWords(tokens, {"CREATE", "TABLE"}))
    return;
  for (size_t i = 1; i + 1 < tokens.size(); ++i) {
    const TToken& type = tokens[i + 1];
    if (tokens[i].Kind == TToken::Word && type.Kind == TToken::Word &&
        (tokens[i - 1].Upper == "(" || tokens[i - 1].Upper == ",") && type.Upper != "INTEGER" && type.Upper != "INT") {
      aContext.NonIntegerColumns.insert(tokens[i].Upper);
      if (type.Upper == "TEXT" || type.Upper == "VARCHAR" || type.Upper == "CHAR")
        aContext.TextColumns.insert(tokens[i].Upper);
    }
  }
}

bool AvgOfIntegers(const TRecord&, std::string& aSql, TRuleContext& aContext)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  // Arguments [open, close) of every AVG over integers, wrapped from the
  // back so that earlier offsets stay valid.
  std::vector<std::pair<size_t, size_t>> wraps;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].Upper != "AVG" || tokens[i + 1].Upper != "(")
      continue;
    size_t depth = 0;
    size_t j = i + 1;
    bool integer = true;
    for (; j < tokens.size(); ++j) {
      if (tokens[j].Upper == "(")
        ++depth;
      else if (tokens[j].Upper == ")" && --depth == 0)
        break;
      else if ((tokens[j].Kind == TToken::Word && aContext.NonIntegerColumns.count(tokens[j].Upper)) ||
               (tokens[j].Kind == TToken::Number && tokens[j].Upper.find_first_of(".eE") != std::string::npos) ||
               tokens[j].Kind == TToken::String || tokens[j].Upper == "CAST")
        integer = false;
    }
    if (j < tokens.size() && integer)
      wraps.emplace_back(tokens[i].Begin, tokens[j].End);
  }
  for (auto it = wraps.rbegin(); it != wraps.rend(); ++it) {
    aSql.insert(it->second, " AS INTEGER)");
    aSql.insert(it->first, "CAST(");
  }
  return !wraps.empty();
}

// "SELECT [DISTINCT] TOP n ..." to "SELECT [DISTINCT] ... LIMIT n" for a
// query without a set operation on its outer level.
bool TopToLimit(const TRecord&, std::string& aSql, TRuleContext&)
{
  const std::vector<TToken>& tokens = Lex(aSql);
  size_t top = IsWord(tokens, 1, "DISTINCT") ? 2 : 1;
  if (!StartsWithWords(tokens, {"SELECT"}) || !IsWord(tokens, top, "TOP") || top + 1 >= tokens.size() ||
      tokens[top + 1].Kind != TToken::Number || IsSymbol(tokens, top + 2, ","))
    return false;
  int depth = 0;
  for (const TToken& token : tokens) {
    if (token.Kind == TToken::Symbol)
      depth += token.Upper == "(" ? 1 : token.Upper == ")" ? -1 : 0;
    if (depth == 0 && token.Kind == TToken::Word &&
        (token.Upper == "UNION" || token.Upper == "EXCEPT" || token.Upper == "INTERSECT" || token.Upper == "PERCENT"))
      return false;
  }
  const std::string count = tokens[top + 1].Upper;
  aSql.erase(tokens[top].Begin, tokens[top + 2].Begin - tokens[top].Begin);
  aSql += " LIMIT " + count;
  return true;
}

}  // namespace

const std::vector<TRule>& DialectRules()
{
  static const std::vector<TRule> kRules = {
      {"other-engine", TRuleKind::Skip,
       "an \"onlyif\" line naming an engine other than sqlite, or a \"skipif\" line naming sqlite or quilldb",
       "the record is written for other engines, or not for one of the two compared", OtherEngine},
      {"float-column", TRuleKind::AdaptOurs, "the word FLOAT in a text starting CREATE TABLE, to DOUBLE PRECISION",
       "our column types have no FLOAT; DOUBLE PRECISION is SQLite's REAL", FloatColumn},
      {"text-column", TRuleKind::AdaptOurs,
       "the word TEXT in a text starting CREATE TABLE, to VARCHAR(255) (one length for the whole corpus)",
       "our text columns have a declared length", TextColumn},
      {"drop-unary-plus", TRuleKind::AdaptBoth,
       "a + token that does not follow an operand (a number, a string, a name or a closing parenthesis), in a text "
       "without string literals and without names of columns declared TEXT, VARCHAR or CHAR: the + becomes a blank",
       "our dialect has no unary +; SQLite's changes no value and only keeps a column's affinity out of a "
       "comparison, where numeric affinity changes no number: only a text literal or text column can tell",
       DropUnaryPlus},
      {"unary-plus", TRuleKind::Skip,
       "a + token that does not follow an operand, where drop-unary-plus left it",
       "SQLite's unary + also turns off affinity; our dialect has no unary +", UnaryPlus},
      {"double-minus", TRuleKind::Skip,
       "a - token that does not follow an operand, followed by a - or + token (\"- - x\", \"a * - - b\"; not the "
       "binary minus of \"a - - b\")",
       "our dialect has no repeated sign", DoubleMinus},
      {"cast-as-signed", TRuleKind::Skip, "the words AS SIGNED", "SIGNED is no type of our dialect", CastAsSigned},
      {"null-comparison", TRuleKind::Skip,
       "the word NULL (not after IS or IS NOT), inside any parentheses, next to a comparison operator "
       "(= == <> != < > <= >=)",
       "our dialect refuses a comparison with a literal NULL", NullComparison},
      {"null-between-in", TRuleKind::Skip,
       "the word NULL (not after IS or IS NOT), inside any parentheses, as the value tested by [NOT] BETWEEN or "
       "[NOT] IN, as a bound of a BETWEEN, or as the first element of an IN list (in any parentheses)",
       "a literal NULL has no type in our dialect: BETWEEN and IN type their operands and refuse it (\"Literal NULL "
       "cannot be used in this context\"), as comparisons do; a later element of an IN list takes the type of the "
       "first and runs",
       NullBetweenOrIn},
      {"select-without-from", TRuleKind::Skip, "a text starting with SELECT that has no word FROM",
       "a SELECT of our dialect names its tables", SelectWithoutFrom},
      {"deep-nesting", TRuleKind::Skip, "more than 27 parentheses open at once",
       "our parser bounds its recognition stack (350 entries): the corpus's conditions nested 28 deep reach it "
       "and end in a syntax error (plain parentheses around a comparison run up to 29 deep)",
       DeepNesting},
      {"referred-view-drop", TRuleKind::Skip,
       "DROP VIEW [IF EXISTS] v where a CREATE VIEW of an earlier record names v in its text and has not been "
       "dropped since",
       "our engine refuses to drop a view another view refers to; SQLite drops it and leaves the referring view "
       "broken",
       ReferredViewDrop},
      {"sqlite-constant-on-before-outer-join", TRuleKind::Skip,
       "an inner join (JOIN or INNER JOIN) whose ON condition has an AND-ed term (split at the ANDs of its outer "
       "level and inside parentheses around a whole term) in which every word is a keyword or a function name "
       "(no column, no SELECT), followed by a RIGHT or FULL join on the same parenthesis level",
       "a fault of SQLite 3.40.1, not of our dialect: when such a constant term is false or NULL, SQLite ends the "
       "whole join early and loses the rows of the later RIGHT or FULL join's right table, which must come with "
       "NULLs on the left (\"t1 JOIN t0 ON (t1c0 = t0c2 AND -1.25 >= 10.75) RIGHT JOIN t2 ON t0c1 = t2c3\" answers no "
       "row; t2's rows are due, as our engine answers). A LEFT join between, a constant in the RIGHT or FULL "
       "join's own ON, or a term reading a column or a sub-query do not meet the fault. The random query "
       "generator leaves such terms out of an inner join's ON when a RIGHT or FULL join follows",
       ConstantOnBeforeOuterJoin},
      {"top-to-limit", TRuleKind::AdaptSqlite,
       "SELECT [DISTINCT] TOP n (no PERCENT, no start value, no UNION, EXCEPT or INTERSECT on the outer level), "
       "to the same SELECT without TOP n and with LIMIT n at its end",
       "SQLite limits rows with LIMIT; our dialect with TOP", TopToLimit},
      {"avg-of-integers", TRuleKind::AdaptSqlite,
       "AVG(x) where x names no column declared other than INTEGER and holds no decimal literal, text or CAST, "
       "to CAST(AVG(x) AS INTEGER)",
       "our AVG keeps its argument's type: over integers it answers an integer", AvgOfIntegers},
  };
  return kRules;
}

bool HasConstantAndTerm(const std::string& aCondition)
{
  const std::vector<TToken>& tokens = Lex(aCondition);
  return HasConstantTerm(tokens, 0, tokens.size());
}

bool WrittenForOtherEngines(const TRecord& aRecord)
{
  for (const std::string& name : aRecord.OnlyIf)
    if (name != "sqlite")
      return true;
  for (const std::string& name : aRecord.SkipIf)
    if (name == "sqlite" || name == kOurEngineName)
      return true;
  return false;
}

TRuleOutcome ApplyRules(const TRecord& aRecord, TRuleContext& aContext, bool aOnlySkipOtherEngines)
{
  TRuleOutcome outcome;
  // The adaptations of both texts come first: the skip rules and the
  // adaptations of one engine's text see their result.
  std::string common = aRecord.Sql;
  if (!aOnlySkipOtherEngines)
    for (const TRule& rule : DialectRules())
      if (rule.Kind == TRuleKind::AdaptBoth && rule.Apply(aRecord, common, aContext))
        outcome.Applied.push_back(&rule);
  outcome.OurSql = common;
  outcome.SqliteSql = common;
  for (const TRule& rule : DialectRules()) {
    if (aOnlySkipOtherEngines && rule.Apply != OtherEngine)
      continue;
    std::string scratch = common;
    switch (rule.Kind) {
      case TRuleKind::AdaptBoth:
        break;
      case TRuleKind::Skip:
        if (rule.Apply(aRecord, scratch, aContext)) {
          outcome.SkippedBy = &rule;
          return outcome;
        }
        break;
      case TRuleKind::AdaptOurs:
        if (rule.Apply(aRecord, outcome.OurSql, aContext))
          outcome.Applied.push_back(&rule);
        break;
      case TRuleKind::AdaptSqlite:
        if (rule.Apply(aRecord, outcome.SqliteSql, aContext))
          outcome.Applied.push_back(&rule);
        break;
    }
  }
  LearnColumns(aRecord.Sql, aContext);
  return outcome;
}

}  // namespace quill::test::slt
