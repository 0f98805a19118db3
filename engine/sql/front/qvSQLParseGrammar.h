// The SQL grammar as tables: the rules of qvSQLParse.grammar read once at
// start-up into a flat array of nodes, which the parser (qvSQLParse.h)
// interprets to recognize a text and to replay what it recorded.
//
// Node kinds and what they record (see the grammar file's header):
//   Token       one token code (a terminal or a token class); no item
//   Range       a code from A to B (NonReservedWord); no item, offers
//               nothing to the syntax-error message
//   Identifier  `<identifier>` or a non-reserved word; no item, no stack
//               entry
//   Ref         the production A
//   Seq         the children in order
//   Alt         the number of the child taken, then its items
//   Opt         1 and the child's items, or 0
//   Rep         1 and the child's items per occurrence, then 0 (x { x } is
//               Rep1: the same, at least one occurrence)
//   SepList     child 0 the element, child 1 the separator:
//               1 x { 2 s 1 x } 0 0 (OptSepList: that, or a single 0)
//
// Look-ahead: for every node the reader also works out whether it can
// succeed without a token (nullable), the codes it can start with (first
// set), and, for a token outside that set, exactly what an attempt does:
// the codes it offers to the syntax-error message, in the order offered
// (the miss list), and how many stack entries it holds at most meanwhile.
// A non-nullable node whose first set lacks the current token then fails
// with that effect without being explored.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

enum class TGrammarOp : uint8_t { Token, Range, Identifier, Ref, Seq, Alt, Opt, Rep, Rep1, SepList, OptSepList };

struct TGrammarNode {
  TGrammarOp Op = TGrammarOp::Token;
  int32_t A = 0;           // token code, range low or production number
  int32_t B = 0;           // range high
  int32_t FirstChild = 0;  // into TGrammar::Children
  int32_t ChildCount = 0;
  int32_t MemoSlot = -1;   // for the alternatives of a group: their slot
};

using TGrammarCodeSet = std::bitset<512>;

struct TGrammarLookahead {
  bool Nullable = false;
  int32_t MissNeed = 0;  // stack entries an attempt on a missing token holds at most
  uint32_t FirstMiss = 0;  // into TGrammar::MissCodes
  int32_t MissCount = 0;
  TGrammarCodeSet First;
};

struct TGrammarProduction {
  std::u16string Name;
  int32_t Body = -1;
};

class TGrammar {
 public:
  // Reads the rules; raises EqvInternalSQLException "Grammar: %s" for a
  // text that is no grammar (an unknown token name or production, a
  // missing bracket, a rule defined twice).
  explicit TGrammar(std::u16string_view aText);

  const TGrammarNode& Node(int32_t aIndex) const { return fNodes[static_cast<size_t>(aIndex)]; }
  int32_t Child(const TGrammarNode& aNode, int32_t aIndex) const
  {
    return fChildren[static_cast<size_t>(aNode.FirstChild + aIndex)];
  }
  int32_t NodeCount() const noexcept { return static_cast<int32_t>(fNodes.size()); }
  int32_t ProductionCount() const noexcept { return static_cast<int32_t>(fProductions.size()); }
  const TGrammarProduction& Production(int32_t aIndex) const { return fProductions[static_cast<size_t>(aIndex)]; }
  // The production's number; -1 when there is none of that name.
  int32_t FindProduction(std::u16string_view aName) const;
  // Memo slots: one per production (its number) and one per alternative of
  // every group.
  int32_t MemoSlotCount() const noexcept { return fMemoSlots; }
  const TGrammarLookahead& Lookahead(int32_t aNode) const { return fLookahead[static_cast<size_t>(aNode)]; }
  const int16_t* MissCodes(const TGrammarLookahead& aLookahead) const
  {
    return fMissCodes.data() + aLookahead.FirstMiss;
  }

  // True when the nodes are the same construct (same kinds, codes,
  // productions and children).
  bool SameConstruct(int32_t a, int32_t b) const;

 private:
  class TReader;
  int32_t AddNode(TGrammarOp aOp, int32_t aA, int32_t aB, const std::vector<int32_t>& aChildren);
  int32_t MakeSequence(std::vector<int32_t> aElements);
  int32_t MakeOption(int32_t aChild);
  bool TokensOnly(int32_t aNode) const;
  void ComputeLookahead();
  void ComputeMiss(int32_t aNode, std::vector<uint8_t>& aState);

  std::vector<TGrammarNode> fNodes;
  std::vector<int32_t> fChildren;
  std::vector<TGrammarProduction> fProductions;
  int32_t fMemoSlots = 0;
  std::vector<TGrammarLookahead> fLookahead;
  std::vector<int16_t> fMissCodes;
};

// The grammar of qvSQLParse.grammar, read at start-up (qvSQLParseInitialize).
const TGrammar& SqlGrammar();

}  // namespace quill
