/*
 * Answers a provider's questions about a dataset without running any SQL. Key fields and index
 * definitions are read from the objects passed in, while the table name and the sort order come
 * from a small tokenizer that cuts the SQL text into words. Both SQL readers first split the text,
 * then find their keyword outside brackets and walk on from there word by word. They give up with
 * an empty result as soon as a word does not fit the simple form they understand.
 */
#include "platform/DbProvider.h"

#include <vector>

#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"

namespace quill::platform {

std::u16string ProviderKeyFields(const TDataSet& aDataSet)
{
  std::u16string names;
  const TFields& fields = aDataSet.Fields();
  for (int32_t i = 0; i < fields.Count(); ++i) {
    const TField* field = fields[i];
    if (!HasFlag(field->ProviderFlags(), pfInKey))
      continue;
    // The separator goes before every name but the first, so two key fields give "Id;Line" with no
    // trailing ";".
    if (!names.empty())
      names += u';';
    names += field->FieldName();
  }
  return names;
}

std::unique_ptr<TIndexDefs> SelectIndexDefs(const TIndexDefs& aDefs, TIndexOptions aTypes)
{
  auto selection = std::make_unique<TIndexDefs>(nullptr);
  for (int32_t i = 0; i < aDefs.Count(); ++i) {
    TIndexDef* def = aDefs[i];
    // HasFlag is true on a single shared bit, so asking for ixPrimary | ixUnique also selects an
    // index that is only unique. ixNone shares no bit with anything and therefore has to be tested
    // by itself.
    if (aTypes != ixNone && !HasFlag(def->Options(), aTypes))
      continue;
    selection->AddIndexDef()->Assign(def);
  }
  return selection;
}

namespace {

// The words and punctuation of an SQL text, without comments; a quoted
// name ("...") is one word with its quotes, a quoted text ('...') one word
// too.
struct TSqlWord {
  // For a quoted word this holds just the characters between the quotes, so only the two flags
  // tell the name "from" apart from the keyword FROM.
  std::u16string Text;
  bool Quoted = false;     // "name"
  bool Literal = false;    // 'text'
};

// The dot counts as a word character, so a qualified name such as dbo.Orders stays one word.
// Everything from 0x80 up counts too, which keeps names with umlauts whole.
bool IsWordChar(char16_t c)
{
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'$' || c == u'.' || c >= 0x80;
}

std::vector<TSqlWord> SplitSql(std::u16string_view aSql)
{
  std::vector<TSqlWord> words;
  size_t i = 0;
  const size_t n = aSql.size();
  while (i < n) {
    char16_t c = aSql[i];
    // Both -- and // start a comment that runs to the end of the line. The line break is left for
    // the main loop, which skips it as blank.
    if ((c == u'-' || c == u'/') && i + 1 < n && aSql[i + 1] == c) {
      while (i < n && aSql[i] != u'\r' && aSql[i] != u'\n')
        ++i;
    } else if (c == u'/' && i + 1 < n && aSql[i + 1] == u'*') {
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (aSql[i] == u'/' && i + 1 < n && aSql[i + 1] == u'*') {
          ++depth;
          i += 2;
        } else if (aSql[i] == u'*' && i + 1 < n && aSql[i + 1] == u'/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == u'"' || c == u'\'') {
      // Without a closing quote the word takes the rest of the text, and i then lands past n and
      // ends the loop.
      size_t end = aSql.find(c, i + 1);
      if (end == std::u16string_view::npos)
        end = n;
      TSqlWord word;
      word.Text = std::u16string(aSql.substr(i + 1, end - i - 1));
      word.Quoted = c == u'"';
      word.Literal = c == u'\'';
      words.push_back(std::move(word));
      i = end + 1;
    } else if (IsWordChar(c)) {
      size_t start = i;
      while (i < n && IsWordChar(aSql[i]))
        ++i;
      words.push_back({std::u16string(aSql.substr(start, i - start))});
    } else {
      if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n')
        words.push_back({std::u16string(1, c)});
      ++i;
    }
  }
  return words;
}

bool IsKeyword(const TSqlWord& aWord, std::u16string_view aKeyword)
{
  return !aWord.Quoted && !aWord.Literal && SameText(aWord.Text, aKeyword);
}

// Bare keywords pass this test as well, so callers must rule out the keywords that matter to them.
bool IsName(const TSqlWord& aWord)
{
  if (aWord.Literal || aWord.Text.empty())
    return false;
  if (aWord.Quoted)
    return true;
  char16_t c = aWord.Text[0];
  return !(c >= u'0' && c <= u'9') && IsWordChar(c);
}

// Index of the first unquoted aKeyword at bracket depth 0, or -1.
int FindKeyword(const std::vector<TSqlWord>& aWords, std::u16string_view aKeyword, size_t aFrom = 0)
{
  // Counting brackets skips the FROM or ORDER of a subselect. Brackets inside quoted words are not
  // counted.
  int depth = 0;
  for (size_t i = aFrom; i < aWords.size(); ++i) {
    const TSqlWord& word = aWords[i];
    if (!word.Quoted && !word.Literal) {
      if (word.Text == u"(")
        ++depth;
      else if (word.Text == u")")
        --depth;
    }
    if (depth == 0 && IsKeyword(word, aKeyword))
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::u16string TableNameFromSql(std::u16string_view aSql)
{
  std::vector<TSqlWord> words = SplitSql(aSql);
  int from = FindKeyword(words, u"FROM");
  if (from < 0 || static_cast<size_t>(from) + 1 >= words.size())
    return {};
  size_t i = static_cast<size_t>(from) + 1;
  // The "(" of a derived table is no name and ends the search here.
  if (!IsName(words[i]))
    return {};
  std::u16string name = words[i].Text;
  ++i;
  // An alias may follow, with or without AS.
  if (i < words.size() && IsKeyword(words[i], u"AS"))
    ++i;
  static constexpr std::u16string_view kEnds[] = {u"WHERE", u"GROUP", u"HAVING", u"ORDER", u"UNION", u"EXCEPT",
                                                  u"INTERSECT", u"FOR", u"LIMIT", u"PLAN"};
  auto endsClause = [&](const TSqlWord& aWord) {
    if (aWord.Text == u";" && !aWord.Quoted && !aWord.Literal)
      return true;
    for (std::u16string_view end : kEnds)
      if (IsKeyword(aWord, end))
        return true;
    return false;
  };
  // An alias is stepped over, but a join word is left in place. In "FROM A JOIN B" the check below
  // therefore meets JOIN, and in "FROM A, B" the comma; both return the empty name.
  if (i < words.size() && !endsClause(words[i]) && IsName(words[i]) && !IsKeyword(words[i], u"JOIN") &&
      !IsKeyword(words[i], u"INNER") && !IsKeyword(words[i], u"LEFT") && !IsKeyword(words[i], u"RIGHT") &&
      !IsKeyword(words[i], u"FULL") && !IsKeyword(words[i], u"CROSS") && !IsKeyword(words[i], u"NATURAL"))
    ++i;
  if (i < words.size() && !endsClause(words[i]))
    return {};
  return name;
}

// Reads entries in a loop until the text or the statement ends. "ORDER BY Name DESC, City" gives
// the fields "Name;City" with "Name" as DescFields.
std::unique_ptr<TIndexDef> IndexForOrderBy(std::u16string_view aSql)
{
  std::vector<TSqlWord> words = SplitSql(aSql);
  int order = FindKeyword(words, u"ORDER");
  if (order < 0 || static_cast<size_t>(order) + 1 >= words.size() || !IsKeyword(words[order + 1], u"BY"))
    return nullptr;
  std::u16string fields;
  std::u16string descFields;
  size_t i = static_cast<size_t>(order) + 2;
  for (;;) {
    // A position such as "ORDER BY 2" fails here, as does a comma with nothing after it.
    if (i >= words.size() || !IsName(words[i]))
      return nullptr;
    const std::u16string& name = words[i].Text;
    ++i;
    bool descending = false;
    if (i < words.size() && (IsKeyword(words[i], u"ASC") || IsKeyword(words[i], u"DESC"))) {
      descending = IsKeyword(words[i], u"DESC");
      ++i;
    }
    if (!fields.empty())
      fields += u';';
    fields += name;
    if (descending) {
      if (!descFields.empty())
        descFields += u';';
      descFields += name;
    }
    if (i < words.size() && words[i].Text == u"," && !words[i].Quoted && !words[i].Literal) {
      ++i;
      continue;
    }
    // After an entry only a comma, a ";" or the end of the text is accepted. In "ORDER BY
    // LOWER(Name)" LOWER is taken as a name first, and the "(" then refuses the whole clause.
    if (i < words.size() && !(words[i].Text == u";" && !words[i].Quoted && !words[i].Literal))
      return nullptr;
    break;
  }
  auto def = std::make_unique<TIndexDef>(nullptr);
  def->SetFields(fields);
  def->SetDescFields(descFields);
  return def;
}

}  // namespace quill::platform
