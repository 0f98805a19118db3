/*
 * Reads grammar rules from text into flat tables that refer to each other by index. The
 * constructor cuts the text into rules, enters every production name, then has a TReader parse
 * each body by recursive descent. The reader adds nodes through AddNode, MakeSequence and
 * MakeOption, children before parents, and a reference to a production is stored as its number, so
 * its body may come later. ComputeLookahead runs last because it follows those numbers into bodies
 * that must all be set. A text that breaks the rules ends in an exception from RaiseGrammar.
 */
#include "engine/sql/front/qvSQLParseGrammar.h"

#include <algorithm>
#include <map>
#include <memory>

#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/qvsqlException.h"

namespace quill {

namespace {

[[noreturn]] void RaiseGrammar(std::u16string_view aWhat)
{
  throw EqvInternalSQLException(u"Grammar: %s", {aWhat});
}

bool IsBlank(char16_t c)
{
  // A carriage return counts as blank, so text with CR LF line ends reads the same. The line feed
  // is left out because the constructor splits on it.
  return c == u' ' || c == u'\t' || c == u'\r';
}

}  // namespace

// Lexemes of a rule: `Name`, "Terminal", a bare word, or one of [ ] { } ( ) | =.
class TGrammar::TReader {
 public:
  enum class TKind { End, Backtick, Quoted, Word, Symbol };
  struct TLexeme {
    TKind Kind = TKind::End;
    std::u16string Text;
  };

  // Reads the first lexeme at once, so Current() is valid before any call of Next().
  TReader(TGrammar& aGrammar, std::u16string_view aRule) : fGrammar(aGrammar), fText(aRule) { Next(); }

  const TLexeme& Current() const noexcept { return fCurrent; }

  void Next()
  {
    while (fPos < fText.size() && (IsBlank(fText[fPos]) || fText[fPos] == u'\n'))
      ++fPos;
    // Cleared before the end test, so at the end of the text the kind is End and stays End however
    // often Next() is called.
    fCurrent = {};
    if (fPos >= fText.size())
      return;
    char16_t c = fText[fPos];
    if (c == u'`' || c == u'"') {
      // The closing mark must equal the opening one and there is no escape. A quoted bracket such
      // as "(" therefore becomes a Quoted lexeme with the text ( and is never taken for a grouping
      // symbol.
      size_t end = fText.find(c, fPos + 1);
      if (end == std::u16string_view::npos)
        RaiseGrammar(u"unterminated name");
      fCurrent.Kind = c == u'`' ? TKind::Backtick : TKind::Quoted;
      fCurrent.Text = std::u16string(fText.substr(fPos + 1, end - fPos - 1));
      fPos = end + 1;
      return;
    }
    if (std::u16string_view(u"[]{}()|=").find(c) != std::u16string_view::npos) {
      fCurrent.Kind = TKind::Symbol;
      fCurrent.Text = std::u16string(1, c);
      ++fPos;
      return;
    }
    size_t start = fPos;
    // A word also ends at a symbol or quote, so NonReservedWord] gives two lexemes. The first
    // character has passed the tests above, so at least one character is consumed.
    while (fPos < fText.size() && !IsBlank(fText[fPos]) && fText[fPos] != u'\n' &&
           std::u16string_view(u"[]{}()|=`\"").find(fText[fPos]) == std::u16string_view::npos)
      ++fPos;
    fCurrent.Kind = TKind::Word;
    fCurrent.Text = std::u16string(fText.substr(start, fPos - start));
  }

  bool IsSymbol(char16_t aSymbol) const
  {
    return fCurrent.Kind == TKind::Symbol && fCurrent.Text.size() == 1 && fCurrent.Text[0] == aSymbol;
  }
  void ExpectSymbol(char16_t aSymbol)
  {
    if (!IsSymbol(aSymbol))
      RaiseGrammar(std::u16string(u"'") + aSymbol + u"' expected");
    Next();
  }

  // alternatives := sequence { "|" sequence }
  int32_t ReadAlternatives()
  {
    std::vector<int32_t> alternatives{ReadSequence()};
    while (IsSymbol(u'|')) {
      Next();
      alternatives.push_back(ReadSequence());
    }
    // A lone alternative gets no Alt node, so no choice number is recorded for it.
    if (alternatives.size() == 1)
      return alternatives[0];
    int32_t node = fGrammar.AddNode(TGrammarOp::Alt, 0, 0, alternatives);
    // Gives composite alternatives a memo slot of their own. Single-code nodes get none, and
    // neither does a Ref, whose production already has a slot. Nothing adds nodes inside this
    // loop, so the reference into fNodes stays valid.
    for (int32_t child : alternatives) {
      TGrammarNode& alternative = fGrammar.fNodes[static_cast<size_t>(child)];
      if (alternative.Op != TGrammarOp::Token && alternative.Op != TGrammarOp::Range &&
          alternative.Op != TGrammarOp::Identifier && alternative.Op != TGrammarOp::Ref)
        alternative.MemoSlot = fGrammar.fMemoSlots++;
    }
    return node;
  }

  int32_t ReadSequence()
  {
    std::vector<int32_t> elements;
    // Stops at a closing bracket without consuming it. The caller checks that it is the right one:
    // ExpectSymbol inside a group, the End test in the constructor at the top level.
    while (Current().Kind != TKind::End && !IsSymbol(u'|') && !IsSymbol(u')') && !IsSymbol(u']') &&
           !IsSymbol(u'}'))
      elements.push_back(ReadElement());
    if (elements.empty())
      RaiseGrammar(u"empty sequence");
    return fGrammar.MakeSequence(std::move(elements));
  }

  int32_t ReadElement()
  {
    // A copy, because Next() overwrites fCurrent before the switch below looks at the lexeme.
    const TLexeme lexeme = Current();
    if (IsSymbol(u'[')) {
      Next();
      int32_t child = ReadAlternatives();
      ExpectSymbol(u']');
      return fGrammar.MakeOption(child);
    }
    if (IsSymbol(u'{')) {
      Next();
      int32_t child = ReadAlternatives();
      ExpectSymbol(u'}');
      return fGrammar.AddNode(TGrammarOp::Rep, 0, 0, {child});
    }
    if (IsSymbol(u'(')) {
      Next();
      int32_t child = ReadAlternatives();
      ExpectSymbol(u')');
      // Round brackets only group: the inner node is returned as it is, so ( "A" "B" ) becomes one
      // Seq element of the outer sequence.
      return child;
    }
    Next();
    switch (lexeme.Kind) {
      case TKind::Quoted:
        return fGrammar.AddNode(TGrammarOp::Token, CodeOf(lexeme.Text), 0, {});
      case TKind::Backtick:
        // Token classes are looked up with their angle brackets as part of the name.
        if (!lexeme.Text.empty() && lexeme.Text[0] == u'<')
          return fGrammar.AddNode(TGrammarOp::Token, CodeOf(lexeme.Text), 0, {});
        // This name never becomes a Ref, so it works whether or not the text has a rule for it.
        if (lexeme.Text == u"Identifier")
          return fGrammar.AddNode(TGrammarOp::Identifier, 0, 0, {});
        return fGrammar.AddNode(TGrammarOp::Ref, ProductionOf(lexeme.Text), 0, {});
      case TKind::Word:
        if (lexeme.Text == u"NonReservedWord")
          return fGrammar.AddNode(TGrammarOp::Range, qvTokFirstNonReserved, qvTokLastNonReserved, {});
        RaiseGrammar(u"unknown word " + lexeme.Text);
      default:
        RaiseGrammar(u"unexpected " + lexeme.Text);
    }
  }

  int32_t CodeOf(const std::u16string& aName)
  {
    // Linear search, run only while the grammar is being read. If two codes had the same name, the
    // lower one would be taken.
    for (int32_t code = 0; code < qvSqlTokenCount; ++code)
      if (SqlTokenName(code) == aName)
        return code;
    RaiseGrammar(u"unknown token " + aName);
  }

  int32_t ProductionOf(const std::u16string& aName)
  {
    int32_t production = fGrammar.FindProduction(aName);
    if (production < 0)
      RaiseGrammar(u"unknown production " + aName);
    return production;
  }

 private:
  TGrammar& fGrammar;
  std::u16string_view fText;
  size_t fPos = 0;
  TLexeme fCurrent;
};

TGrammar::TGrammar(std::u16string_view aText)
{
  // Rules: a line starting in the first column begins one, indented lines
  // continue it, "--" lines are comments.
  std::vector<std::u16string> rules;
  size_t position = 0;
  // The limit is inclusive so that the end of the text closes the last line. For "a\nb" (size 3)
  // the position goes 0, 2, 4 and the loop stops; a final line feed merely yields one more empty
  // line, which is skipped.
  while (position <= aText.size()) {
    size_t end = aText.find(u'\n', position);
    if (end == std::u16string_view::npos)
      end = aText.size();
    std::u16string_view line = aText.substr(position, end - position);
    position = end + 1;
    // Only a "--" in the first column makes a comment. Such a line may stand between the lines of
    // a rule without ending it.
    if (line.starts_with(u"--"))
      continue;
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first]))
      ++first;
    if (first == line.size())
      continue;
    // Continuations are joined with a space, so the last word of one line and the first of the
    // next stay separate lexemes.
    if (first == 0)
      rules.emplace_back(line);
    else if (rules.empty())
      RaiseGrammar(u"continuation without a rule");
    else
      rules.back().append(u" ").append(line.substr(first));
  }
  // Names first, so that rules may refer to those that follow them.
  std::vector<size_t> bodies;
  for (const std::u16string& rule : rules) {
    // A rule must open with its name in backticks, followed later by "=". If either is missing,
    // equals ends up as npos and the rule is refused.
    size_t close = rule.size() > 1 && rule[0] == u'`' ? rule.find(u'`', 1) : std::u16string::npos;
    size_t equals = close == std::u16string::npos ? close : rule.find(u'=', close);
    if (equals == std::u16string::npos)
      RaiseGrammar(u"rule expected: " + rule.substr(0, 40));
    std::u16string name = rule.substr(1, close - 1);
    if (FindProduction(name) >= 0)
      RaiseGrammar(u"rule defined twice: " + name);
    // The body stays -1 until the second pass. rules, bodies and fProductions share one index.
    fProductions.push_back({std::move(name), -1});
    bodies.push_back(equals + 1);
  }
  // Slots 0 to ProductionCount() - 1 belong to the productions. This must be set before any body
  // is read, because ReadAlternatives hands out the numbers that follow.
  fMemoSlots = ProductionCount();
  for (size_t i = 0; i < rules.size(); ++i) {
    TReader reader(*this, std::u16string_view(rules[i]).substr(bodies[i]));
    fProductions[i].Body = reader.ReadAlternatives();
    // A stray closing bracket ends ReadAlternatives early and is caught here.
    if (reader.Current().Kind != TReader::TKind::End)
      RaiseGrammar(u"unexpected " + reader.Current().Text + u" in " + fProductions[i].Name);
  }
  // Replaces whatever body the text gave this rule, so a lookup of the production by name leads to
  // the same node kind as a reference to it.
  int32_t identifier = FindProduction(u"Identifier");
  if (identifier >= 0)
    fProductions[static_cast<size_t>(identifier)].Body = AddNode(TGrammarOp::Identifier, 0, 0, {});
  ComputeLookahead();
}

// Nullable and first sets by fixpoint over all nodes; then the miss lists,
// following the recognizer's exploration on a token that nothing accepts.
void TGrammar::ComputeLookahead()
{
  // Every node starts as not nullable with an empty first set. Later passes only add codes or turn
  // Nullable on, so the loop must come to an end.
  fLookahead.assign(fNodes.size(), {});
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t n = 0; n < fNodes.size(); ++n) {
      const TGrammarNode& node = fNodes[n];
      bool nullable = false;
      TGrammarCodeSet first;
      auto child = [&](int32_t i) -> const TGrammarLookahead& {
        return fLookahead[static_cast<size_t>(Child(node, i))];
      };
      switch (node.Op) {
        case TGrammarOp::Token:
          first.set(static_cast<size_t>(node.A));
          break;
        case TGrammarOp::Range:
        case TGrammarOp::Identifier:
          for (int32_t code = node.Op == TGrammarOp::Range ? node.A : qvTokFirstNonReserved;
               code <= (node.Op == TGrammarOp::Range ? node.B : qvTokLastNonReserved); ++code)
            first.set(static_cast<size_t>(code));
          if (node.Op == TGrammarOp::Identifier)
            first.set(qvTokIdentifier);
          break;
        case TGrammarOp::Ref: {
          // The body may have a higher index than this node and still be empty in this pass; a
          // later pass then picks up its values. That is why one sweep is not enough.
          const TGrammarLookahead& body = fLookahead[static_cast<size_t>(Production(node.A).Body)];
          nullable = body.Nullable;
          first = body.First;
          break;
        }
        case TGrammarOp::Seq:
          nullable = true;
          // Goes on only while the children so far can be empty. For [ "A" ] "B" the first child
          // gives A and is nullable, the second adds B and is not, so the set is A and B and the
          // sequence is not nullable.
          for (int32_t i = 0; i < node.ChildCount && nullable; ++i) {
            first |= child(i).First;
            nullable = child(i).Nullable;
          }
          break;
        case TGrammarOp::Alt:
          for (int32_t i = 0; i < node.ChildCount; ++i) {
            first |= child(i).First;
            nullable = nullable || child(i).Nullable;
          }
          break;
        case TGrammarOp::Opt:
        case TGrammarOp::Rep:
        case TGrammarOp::Rep1:
        case TGrammarOp::SepList:
        case TGrammarOp::OptSepList:
          first = child(0).First;
          // Only the list kinds have a second child, the separator. It can come first only when
          // the element can be empty.
          if (node.ChildCount > 1 && child(0).Nullable)
            first |= child(1).First;
          nullable = node.Op == TGrammarOp::Opt || node.Op == TGrammarOp::Rep ||
                     node.Op == TGrammarOp::OptSepList || child(0).Nullable;
          break;
      }
      TGrammarLookahead& lookahead = fLookahead[n];
      if (lookahead.Nullable != nullable || lookahead.First != first) {
        lookahead.Nullable = nullable;
        lookahead.First = first;
        changed = true;
      }
    }
  }
  // The miss lists depend on final Nullable values, so they are computed after the fixpoint.
  std::vector<uint8_t> state(fNodes.size(), 0);  // 0 to do, 1 in progress, 2 done
  for (size_t n = 0; n < fNodes.size(); ++n)
    ComputeMiss(static_cast<int32_t>(n), state);
}

void TGrammar::ComputeMiss(int32_t aNode, std::vector<uint8_t>& aState)
{
  uint8_t& state = aState[static_cast<size_t>(aNode)];
  if (state == 2)
    return;
  // Only children reachable before a token is consumed are explored, so meeting a node still in
  // progress means that a production can reach itself without consuming anything. A recognizer
  // would descend into it forever.
  if (state == 1)
    RaiseGrammar(u"left recursion");
  state = 1;
  const TGrammarNode node = Node(aNode);
  std::vector<int16_t> codes;
  int32_t need = 0;
  // Explores aChild at aDepth entries above the node's start.
  auto explore = [&](int32_t aChild, int32_t aDepth) {
    ComputeMiss(aChild, aState);
    const TGrammarLookahead& child = fLookahead[static_cast<size_t>(aChild)];
    // Keeps the order of first offer and drops repeats. The codes are fetched by index because the
    // recursive call above may have grown fMissCodes and moved its storage.
    for (int32_t i = 0; i < child.MissCount; ++i) {
      int16_t code = fMissCodes[child.FirstMiss + static_cast<uint32_t>(i)];
      if (std::find(codes.begin(), codes.end(), code) == codes.end())
        codes.push_back(code);
    }
    // A child's entries lie on top of those already held. A Seq starting with a Token needs max(1,
    // 1 + 0) = 1; an Opt around that Seq needs max(1, 1 + 1) = 2.
    need = std::max(need, aDepth + child.MissNeed);
    return child.Nullable;
  };
  switch (node.Op) {
    case TGrammarOp::Token:
      codes.push_back(static_cast<int16_t>(node.A));
      break;
    case TGrammarOp::Range:
      break;
    case TGrammarOp::Identifier:
      codes.push_back(qvTokIdentifier);
      break;
    case TGrammarOp::Ref:
      // Depth 0, since a reference holds no entry of its own.
      explore(Production(node.A).Body, 0);
      break;
    case TGrammarOp::Seq:
      need = 1;
      // Passes on to the next child only if this one succeeds without a token: [ "A" ] "B" offers
      // A, then B, and stops.
      for (int32_t i = 0; i < node.ChildCount; ++i)
        if (!explore(Child(node, i), 1))
          break;
      break;
    case TGrammarOp::Alt:
      need = 1;
      // The reverse of a sequence: an alternative that succeeds without a token ends the attempt,
      // so later ones offer nothing.
      for (int32_t i = 0; i < node.ChildCount; ++i)
        if (explore(Child(node, i), 1))
          break;
      break;
    case TGrammarOp::Opt:
    case TGrammarOp::Rep:
      need = 1;
      explore(Child(node, 0), 1);
      break;
    case TGrammarOp::Rep1:
      need = 1;
      // An element that can be empty is tried again one level deeper. Its codes are already
      // listed, so the second visit only raises the need: for an element that needs 1, from 2 to
      // 3.
      if (explore(Child(node, 0), 1)) {
        need = 2;
        explore(Child(node, 0), 2);
      }
      break;
    case TGrammarOp::SepList:
    case TGrammarOp::OptSepList:
      need = 1;
      if (explore(Child(node, 0), 1)) {
        need = 2;
        if (explore(Child(node, 1), 2))
          explore(Child(node, 0), 2);
      }
      break;
  }
  // Stored only now, because the children have been appending their own lists to fMissCodes. Each
  // node's codes must form one unbroken run.
  TGrammarLookahead& lookahead = fLookahead[static_cast<size_t>(aNode)];
  lookahead.MissNeed = need;
  lookahead.FirstMiss = static_cast<uint32_t>(fMissCodes.size());
  lookahead.MissCount = static_cast<int32_t>(codes.size());
  fMissCodes.insert(fMissCodes.end(), codes.begin(), codes.end());
  state = 2;
}

int32_t TGrammar::FindProduction(std::u16string_view aName) const
{
  for (size_t i = 0; i < fProductions.size(); ++i)
    if (fProductions[i].Name == aName)
      return static_cast<int32_t>(i);
  return -1;
}

int32_t TGrammar::AddNode(TGrammarOp aOp, int32_t aA, int32_t aB, const std::vector<int32_t>& aChildren)
{
  TGrammarNode node;
  node.Op = aOp;
  node.A = aA;
  node.B = aB;
  // Taken before the insert below, so it marks where this node's run of children begins.
  node.FirstChild = static_cast<int32_t>(fChildren.size());
  // An alternative's number is recorded as a 16-bit item.
  platform::Assert(aChildren.size() <= size_t(INT16_MAX));
  node.ChildCount = static_cast<int32_t>(aChildren.size());
  fChildren.insert(fChildren.end(), aChildren.begin(), aChildren.end());
  // May move the array, so a reference obtained from Node() must not be used after a call of
  // AddNode.
  fNodes.push_back(node);
  return static_cast<int32_t>(fNodes.size() - 1);
}

// x { x } becomes Rep1, x { s x } SepList.
int32_t TGrammar::MakeSequence(std::vector<int32_t> aElements)
{
  std::vector<int32_t> elements;
  for (size_t i = 0; i < aElements.size(); ++i) {
    int32_t element = aElements[i];
    // Looks one element ahead for a repetition that can be merged with the current element. Where
    // a merge succeeds, the extra ++i skips the repetition it has swallowed.
    if (i + 1 < aElements.size() && Node(aElements[i + 1]).Op == TGrammarOp::Rep) {
      const TGrammarNode& repetition = Node(aElements[i + 1]);
      int32_t body = Child(repetition, 0);
      const TGrammarNode& bodyNode = Node(body);
      if (SameConstruct(body, element)) {
        elements.push_back(AddNode(TGrammarOp::Rep1, 0, 0, {element}));
        ++i;
        continue;
      }
      // The repetition must end with the same construct as the element before it; what precedes
      // that is the separator. "A" "B" { "," "A" "B" } becomes "A" followed by a SepList with the
      // element "B" and the separator "," "A".
      if (bodyNode.Op == TGrammarOp::Seq && bodyNode.ChildCount >= 2 &&
          SameConstruct(Child(bodyNode, bodyNode.ChildCount - 1), element)) {
        std::vector<int32_t> separator;
        // A separator is tokens only and starts with a token that must be
        // there ("," or ( "+" | "-" ) or "INTERSECT" [ ... ]).
        TGrammarOp lead = Node(Child(bodyNode, 0)).Op;
        bool tokensOnly = lead == TGrammarOp::Token || lead == TGrammarOp::Alt;
        for (int32_t k = 0; k + 1 < bodyNode.ChildCount; ++k) {
          separator.push_back(Child(bodyNode, k));
          tokensOnly = tokensOnly && TokensOnly(separator.back());
        }
        if (tokensOnly) {
          // A single separator node is reused as it stands. The new node may move fNodes, so
          // repetition and bodyNode are not used from here on.
          int32_t separatorNode = separator.size() == 1 ? separator[0] : AddNode(TGrammarOp::Seq, 0, 0, separator);
          elements.push_back(AddNode(TGrammarOp::SepList, 0, 0, {element, separatorNode}));
          ++i;
          continue;
        }
      }
    }
    elements.push_back(element);
  }
  // Returning the only element itself lets MakeOption see a bare SepList and fold the option into
  // it.
  if (elements.size() == 1)
    return elements[0];
  return AddNode(TGrammarOp::Seq, 0, 0, elements);
}

int32_t TGrammar::MakeOption(int32_t aChild)
{
  const TGrammarNode& child = Node(aChild);
  // Folds the option into the list, so a present list is marked by one leading item instead of
  // two.
  if (child.Op == TGrammarOp::SepList)
    return AddNode(TGrammarOp::OptSepList, 0, 0, {Child(child, 0), Child(child, 1)});
  return AddNode(TGrammarOp::Opt, 0, 0, {aChild});
}

bool TGrammar::TokensOnly(int32_t aNode) const
{
  // References are refused rather than followed, so the recursion ends even in a recursive
  // grammar. Options and repetitions pass if their contents do.
  const TGrammarNode& node = Node(aNode);
  if (node.Op == TGrammarOp::Token || node.Op == TGrammarOp::Range)
    return true;
  if (node.Op == TGrammarOp::Identifier || node.Op == TGrammarOp::Ref)
    return false;
  for (int32_t i = 0; i < node.ChildCount; ++i)
    if (!TokensOnly(Child(node, i)))
      return false;
  return true;
}

bool TGrammar::SameConstruct(int32_t a, int32_t b) const
{
  if (a == b)
    return true;
  const TGrammarNode& x = Node(a);
  const TGrammarNode& y = Node(b);
  // A Ref is compared by its production number and its body is not entered, so recursive
  // productions cause no endless descent. MemoSlot is ignored: two readings of the same group
  // differ in it and must still match.
  if (x.Op != y.Op || x.A != y.A || x.B != y.B || x.ChildCount != y.ChildCount)
    return false;
  for (int32_t i = 0; i < x.ChildCount; ++i)
    if (!SameConstruct(Child(x, i), Child(y, i)))
      return false;
  return true;
}

}  // namespace quill
