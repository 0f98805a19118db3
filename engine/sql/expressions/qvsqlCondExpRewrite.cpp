// The rewrite of search conditions into simpler equivalent forms, so that
// the query engine finds more AND terms of plain comparisons for key ranges
// and joins: duplicate terms and factors removed, parenthesised conditions
// lifted, AND distributed over OR (unless the inner condition is a rewrite
// barrier), absorption (A OR (A AND B) is A), BETWEEN split into two
// comparisons, NOT pushed into plain comparisons, and comparisons implied
// by column equalities added.
//
// Each call of TqvSqlCondExp::Rewrite makes at most one change and says
// whether it made one; the statements call it until nothing changes. Every
// rewrite keeps the three-valued result of the condition, except the
// transitive conditions, which may turn an unknown term into a false one
// and are therefore added only where the condition filters rows.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpBetween.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/expressions/qvsqlRewritePass.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// Distribution may multiply terms; beyond this a condition is left alone.
constexpr size_t kMaxRewriteTerms = 30;

template <class T>
TqvSqlOwned<T> CloneUnder(const T& aNode, TqvSqlNode* aParent)
{
  TqvSqlNodePtr copy = aNode.Clone(aParent);
  return TqvSqlOwned<T>(static_cast<T*>(copy.release()));
}

// The inner condition of a bare parenthesised condition: a predicate
// without operator whose value is one term of one parenthesised-condition
// factor without unary minus.
TqvSqlCondExp* BareCondition(TqvSqlCP* aPredicate)
{
  auto* simple = platform::As<TqvSqlCPSimple>(aPredicate);
  if (!simple || !simple->IsPlainExpression() || simple->GetRight() || simple->GetClause() || !simple->GetLeft())
    return nullptr;
  TqvSqlFac* factor = simple->GetLeft()->GetSingleFactor();
  TqvSqlCondExp* inner = factor ? factor->GetParenthesisedCondition() : nullptr;
  if (!inner || factor->GetUnaryMinus())
    return nullptr;
  return inner;
}

// Whether IsEqual could find two factors equal, from what is cheap to
// compare: the NOT flag and, for two plain comparisons, the operator.
bool FactorsMayBeEqual(const TqvSqlCondFactor& a, const TqvSqlCondFactor& b)
{
  if (a.GetNot() != b.GetNot())
    return false;
  const TqvSqlCP* first = a.GetPredicate();
  const TqvSqlCP* second = b.GetPredicate();
  if (!first || !second || &first->ClassType() != &TqvSqlCPSimple::ClassInfo ||
      &second->ClassType() != &TqvSqlCPSimple::ClassInfo)
    return true;
  return static_cast<const TqvSqlCPSimple*>(first)->GetOperator() ==
         static_cast<const TqvSqlCPSimple*>(second)->GetOperator();
}

// The same for two terms: as many factors, each pair of them possibly equal.
bool MayBeEqual(const TqvSqlCondTerm& a, const TqvSqlCondTerm& b)
{
  if (a.GetFactorCount() != b.GetFactorCount())
    return false;
  for (int32_t i = 0; i < a.GetFactorCount(); ++i)
    if (!FactorsMayBeEqual(*a.GetFactor(i), *b.GetFactor(i)))
      return false;
  return true;
}
bool MayBeEqual(const TqvSqlCondFactor& a, const TqvSqlCondFactor& b)
{
  return FactorsMayBeEqual(a, b);
}

// What FactorsMayBeEqual reads of one factor, in a number: the NOT flag,
// whether the predicate is a plain comparison, and its operator. The
// absorption search compares every factor of a term with every factor of
// each larger term; the numbers spare it the predicates' class questions.
constexpr uint16_t kShapeNot = 0x100;
constexpr uint16_t kShapeComparison = 0x200;
constexpr uint16_t kShapeUnknown = 0xFFFF;

uint16_t FactorShape(const TqvSqlCondFactor& aFactor)
{
  uint16_t shape = aFactor.GetNot() ? kShapeNot : 0;
  const TqvSqlCP* predicate = aFactor.GetPredicate();
  if (predicate && &predicate->ClassType() == &TqvSqlCPSimple::ClassInfo)
    shape |= kShapeComparison | static_cast<const TqvSqlCPSimple*>(predicate)->GetOperator();
  return shape;
}

// FactorsMayBeEqual of two factors by their shapes.
bool ShapesMayBeEqual(uint16_t a, uint16_t b) noexcept
{
  if ((a ^ b) & kShapeNot)
    return false;
  return !(a & kShapeComparison) || !(b & kShapeComparison) || a == b;
}

// Removes the first later item equal to an earlier one (later ones looked
// at from the last backwards). The pairs aMemo knows to differ are not
// compared again; the others are compared in the same order, so the same
// item goes. Afterwards the memo knows the items before the first one of
// the pair found (each was compared with every other), or all when none
// was found.
template <class T, class A>
bool RemoveDuplicate(std::vector<TqvSqlOwned<T>, A>& aItems, TqvSqlDistinctMemo& aMemo)
{
  const size_t count = aItems.size();
  const size_t verified = aMemo.Verified();
  const void* changed = aMemo.Changed();
  if (verified >= count && !changed)
    return false;
  // The pairs to compare are those with a later item from `verified` on,
  // and those with the changed item; the others are passed over without
  // being looked at, so a long list with one changed item costs a pass
  // over the list rather than over all its pairs.
  size_t changedAt = count;
  if (changed)
    for (size_t i = 0; i < count; ++i)
      if (aItems[i].get() == changed) {
        changedAt = i;
        break;
      }
  // With every item verified, no pair follows the changed item's own.
  const size_t end = verified < count ? count : std::min(count, changedAt + 1);
  for (size_t i = 0; i < end; ++i) {
    // Later items from the last down to `lowest`, then the changed item
    // when it stands among the verified ones before them.
    const size_t lowest = i == changedAt ? i + 1 : std::max(verified, i + 1);
    const bool changedToo = changedAt > i && changedAt < lowest;
    size_t j = count;
    for (;;) {
      if (j > lowest)
        --j;
      else if (changedToo && j != changedAt)
        j = changedAt;
      else
        break;
      if (MayBeEqual(*aItems[i], *aItems[j]) && aItems[i]->IsEqual(*aItems[j])) {
        aItems.erase(aItems.begin() + static_cast<std::ptrdiff_t>(j));
        aMemo.Set(i);
        return true;
      }
    }
  }
  aMemo.Set(count);
  return false;
}

// A value expression of one column reference table.column under aParent.
TqvSqlSimpleExpression* ColumnExpression(TqvSqlNode* aParent, const std::u16string& aTable,
                                         const std::u16string& aColumn)
{
  auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
  TqvSqlTerm* term = expression->AddNewTerm();
  auto* factor = platform::Create<TqvSqlFacColumn>(term);
  term->AddFactor(factor);
  auto* ref = platform::Create<TqvSqlFieldRef>(factor);
  ref->SetTableName(aTable);
  ref->SetFieldName(aColumn);
  factor->SetFieldRef(ref);
  return expression;
}

// The comparison aLeft aOperator aRight of copies under aFactor.
TqvSqlCPSimple* CopyComparison(TqvSqlCondFactor* aFactor, const TqvSqlSimpleExpression& aLeft, TqvSqlRelOp aOperator,
                               const TqvSqlSimpleExpression& aRight)
{
  TqvSqlOwned<TqvSqlCPSimple> comparison(platform::Create<TqvSqlCPSimple>(aFactor));
  comparison->SetLeft(CloneUnder(aLeft, comparison.get()).release());
  comparison->SetOperator(aOperator);
  comparison->SetRight(CloneUnder(aRight, comparison.get()).release());
  return comparison.release();
}

bool IsQualifiedColumn(TqvSqlSimpleExpression* aSide, std::u16string& aTable, std::u16string& aColumn)
{
  return aSide && aSide->GetColumnRef(aTable, aColumn) && !aTable.empty() && !aColumn.empty();
}

// What AddTransitiveConditions knows of one qualified column.
struct TRelation {
  TqvSqlRelOp Operator = qvRelOpNone;
  int32_t Other = -1;                            // another entry, or -1
  TqvSqlSimpleExpression* Expression = nullptr;  // when Other is -1 (not owned)
  bool Derived = false;
};
struct TRelEntry {
  std::u16string Table;
  std::u16string Column;
  std::vector<TRelation> Relations;
};

}  // namespace

// ===== TqvSqlCondExp =====

bool TqvSqlCondExp::Rewrite()
{
  if (fTerms.size() > kMaxRewriteTerms || TqvSqlRewritePass::IsSettled(fSettledIn))
    return false;
  if (!RewriteStep()) {
    fSettledIn = TqvSqlRewritePass::SettledMark();
    return false;
  }
  fSettledIn = 0;
  ResetConstant();
  return true;
}

bool TqvSqlCondExp::RewriteStep()
{
  // Any change before the absorption search lets the resume point lapse.
  const TAbsorbResume resume = std::exchange(fAbsorbResume, TAbsorbResume{});
  if (RemoveDuplicate(fTerms, fDistinct))
    return true;
  for (size_t t = 0; t < fTerms.size(); ++t) {
    TqvSqlCondTerm* term = fTerms[t].get();
    // (x AND y) alone in its term becomes the term x AND y.
    if (term->fFactors.size() == 1 && !term->fFactors[0]->fNot) {
      TqvSqlCondExp* inner = BareCondition(term->fFactors[0]->fPredicate.get());
      if (inner && inner->fTerms.size() == 1) {
        // The inner term moves up; the old term goes with the emptied
        // parentheses.
        TqvSqlOwned<TqvSqlCondTerm> lifted = std::move(inner->fTerms[0]);
        inner->fTerms.clear();
        lifted->MoveTo(this);
        // What the term found in the inner condition may differ here (this
        // condition may filter rows where the inner one did not).
        lifted->fSettledIn = 0;
        fTerms[t] = std::move(lifted);
        fDistinct.NoteChanged(fTerms[t].get());
        return true;
      }
    }
    if (term->RewriteFactors()) {
      fDistinct.NoteChanged(term);
      return true;
    }
    // A AND (B OR C) becomes (A AND B) OR (A AND C).
    for (size_t f = 0; f < term->fFactors.size(); ++f) {
      TqvSqlCondFactor* factor = term->fFactors[f].get();
      TqvSqlCondExp* inner = factor->fNot ? nullptr : BareCondition(factor->fPredicate.get());
      if (!inner || inner->HasRewriteBarrier())
        continue;
      Distribute(t, f, *inner);
      return true;
    }
  }
  // Every term's rewrite and the duplicate test have answered false with
  // nothing changed since; asking them again would answer the same.
  // Absorption: A OR (A AND B) is A. The pairs are looked at in the same
  // order in every step; after a step that removed a term and nothing
  // changed since, the pairs before the one it found absorb nothing still.
  const bool resumes = TqvSqlRewritePass::IsSettled(resume.Pass) && resume.Term < fTerms.size();
  const size_t first = resumes ? resume.Term : 0;
  // The factors' shapes, worked out the first time the search needs them:
  // the factors of term t from shapes[starts[t]] on (a condition past
  // kMaxRewriteTerms terms is not rewritten; the shapes of a usual one fit
  // on the stack). They are laid out once a pair of terms is compared.
  std::array<size_t, kMaxRewriteTerms + 1> starts;
  std::array<uint16_t, 512> localShapes;
  std::vector<uint16_t> heapShapes;
  uint16_t* shapes = nullptr;
  auto layOut = [&] {
    platform::Assert(fTerms.size() <= kMaxRewriteTerms);
    starts[0] = 0;
    for (size_t t = 0; t < fTerms.size(); ++t)
      starts[t + 1] = starts[t] + fTerms[t]->fFactors.size();
    shapes = localShapes.data();
    if (starts[fTerms.size()] > localShapes.size()) {
      heapShapes.resize(starts[fTerms.size()]);
      shapes = heapShapes.data();
    }
    std::fill_n(shapes, starts[fTerms.size()], kShapeUnknown);
  };
  auto shapeOf = [&](size_t aTerm, size_t aFactor) {
    uint16_t& shape = shapes[starts[aTerm] + aFactor];
    if (shape == kShapeUnknown)
      shape = FactorShape(*fTerms[aTerm]->fFactors[aFactor]);
    return shape;
  };
  for (size_t j = first; j < fTerms.size(); ++j)
    for (size_t k = (resumes && j == first) ? resume.Other : 0; k < fTerms.size(); ++k) {
      if (k == j || fTerms[k]->fFactors.size() <= fTerms[j]->fFactors.size())
        continue;
      if (!shapes)
        layOut();
      bool covered = true;
      const auto& smallFactors = fTerms[j]->fFactors;
      const auto& largeFactors = fTerms[k]->fFactors;
      for (size_t s = 0; s < smallFactors.size(); ++s) {
        const uint16_t smallShape = shapeOf(j, s);
        bool found = false;
        for (size_t l = 0; l < largeFactors.size(); ++l)
          if (ShapesMayBeEqual(smallShape, shapeOf(k, l)) && smallFactors[s]->IsEqual(*largeFactors[l])) {
            found = true;
            break;
          }
        if (!found) {
          covered = false;
          break;
        }
      }
      if (covered) {
        fTerms.erase(fTerms.begin() + static_cast<std::ptrdiff_t>(k));
        fDistinct.NoteRemoved(k);
        // The search goes on at the pair after this one: term j (one place
        // down when the removed term stood before it) with the term that
        // now stands at k.
        fAbsorbResume = {TqvSqlRewritePass::SettledMark(), k < j ? j - 1 : j, k};
        return true;
      }
    }
  return false;
}

void TqvSqlCondExp::Distribute(size_t aTerm, size_t aFactor, TqvSqlCondExp& aInner)
{
  TqvSqlCondTerm& term = *fTerms[aTerm];
  const size_t count = aInner.fTerms.size();
  // What can fail comes first: the new terms, holding copies of the other
  // factors for every inner term but the last, which takes the originals.
  std::vector<TqvSqlOwned<TqvSqlCondTerm>> added;
  added.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    TqvSqlOwned<TqvSqlCondTerm> next(platform::Create<TqvSqlCondTerm>(this));
    next->fFactors.reserve(term.fFactors.size() - 1 + aInner.fTerms[i]->fFactors.size());
    if (i + 1 < count)
      for (size_t k = 0; k < term.fFactors.size(); ++k)
        if (k != aFactor)
          next->fFactors.push_back(CloneUnder(*term.fFactors[k], next.get()));
    added.push_back(std::move(next));
  }
  fTerms.reserve(fTerms.size() - 1 + count);
  // Then the factors move, each inner term's in place of the distributed
  // factor.
  for (size_t i = 0; i < count; ++i) {
    TqvSqlCondTerm& target = *added[i];
    auto moveIn = [&](TqvSqlOwned<TqvSqlCondFactor>& aFactorOwner, size_t aPosition) {
      aFactorOwner->MoveTo(&target);
      target.fFactors.insert(target.fFactors.begin() + static_cast<std::ptrdiff_t>(aPosition),
                             std::move(aFactorOwner));
    };
    if (i + 1 == count)
      for (size_t k = 0; k < term.fFactors.size(); ++k)
        if (k != aFactor)
          moveIn(term.fFactors[k], target.fFactors.size());
    auto& innerFactors = aInner.fTerms[i]->fFactors;
    for (size_t m = 0; m < innerFactors.size(); ++m)
      moveIn(innerFactors[m], aFactor + m);
  }
  fTerms.erase(fTerms.begin() + static_cast<std::ptrdiff_t>(aTerm));
  fDistinct.NoteRemoved(aTerm);
  for (auto& next : added)
    fTerms.push_back(std::move(next));
}

// ===== TqvSqlCondTerm =====

bool TqvSqlCondTerm::RewriteFactors()
{
  if (TqvSqlRewritePass::IsSettled(fSettledIn))
    return false;
  if (!RewriteFactorsStep()) {
    fSettledIn = TqvSqlRewritePass::SettledMark();
    return false;
  }
  fSettledIn = 0;
  // The plan of a changed term is stale.
  fRowRanges.reset();
  fForced = qvForcedNone;
  ResetConstant();
  return true;
}

bool TqvSqlCondTerm::RewriteFactorsStep()
{
  if (RemoveDuplicate(fFactors, fDistinct))
    return true;
  for (size_t f = 0; f < fFactors.size(); ++f) {
    TqvSqlCondFactor* factor = fFactors[f].get();
    // x BETWEEN a AND b (also NOT (x NOT BETWEEN a AND b)) becomes
    // x >= a AND x <= b. Not with a literal NULL bound: that has no type
    // and the BETWEEN refuses it, where a comparison with it, which no
    // text may write, would run.
    auto* between = platform::As<TqvSqlCPBetween>(factor->fPredicate.get());
    if (between && between->GetNot() == factor->fNot && !between->GetLower()->IsNullLiteral() &&
        !between->GetUpper()->IsNullLiteral()) {
      TqvSqlOwned<TqvSqlCondFactor> lower(platform::Create<TqvSqlCondFactor>(this));
      lower->SetPredicate(CopyComparison(lower.get(), *between->GetValue(), qvRelOpGreaterEqual,
                                         *between->GetLower()));
      TqvSqlOwned<TqvSqlCPSimple> upper(
          CopyComparison(factor, *between->GetValue(), qvRelOpLessEqual, *between->GetUpper()));
      // Room first: the factor changes only once nothing can fail.
      fFactors.reserve(fFactors.size() + 1);
      factor->fNot = false;
      factor->SetPredicate(upper.release());
      fFactors.insert(fFactors.begin() + static_cast<std::ptrdiff_t>(f), std::move(lower));
      fDistinct.NoteChangedFrom(f);
      return true;
    }
    // A AND (B AND C) becomes A AND B AND C.
    TqvSqlCondExp* inner = factor->fNot ? nullptr : BareCondition(factor->fPredicate.get());
    if (inner && inner->fTerms.size() == 1 && !inner->fTerms[0]->fFactors.empty()) {
      // The inner factors move up (room first); the old factor goes with
      // the emptied parentheses.
      fFactors.reserve(fFactors.size() + inner->fTerms[0]->fFactors.size() - 1);
      auto moved = std::move(inner->fTerms[0]->fFactors);
      inner->fTerms[0]->fFactors.clear();
      for (auto& innerFactor : moved)
        innerFactor->MoveTo(this);
      fFactors[f] = std::move(moved[0]);
      for (size_t k = 1; k < moved.size(); ++k)
        fFactors.push_back(std::move(moved[k]));
      fDistinct.NoteChangedFrom(f);
      return true;
    }
    if (factor->Rewrite()) {
      fDistinct.NoteChanged(factor);
      return true;
    }
  }
  // Every factor's rewrite and the duplicate test have just answered false
  // with nothing changed; a false here leaves the factors as they were, so
  // asking them again would answer the same.
  return AddTransitiveConditions();
}

bool TqvSqlCondTerm::IsRowFilter()
{
  TqvSqlNode* condition = GetParent();
  TqvSqlNode* owner = condition ? condition->GetParent() : nullptr;
  if (!owner)
    return false;
  // The cross-cast only for a node known to be a query (its owner-select
  // answer is kept per node, the answer of its class per class): most terms
  // asked stand in parenthesised conditions.
  if (owner->GetOwnerSelect() == owner)
    if (auto* select = platform::Supports<IqvSqlSelect>(owner))
      return select->GetWhereCondition() == condition;
  return owner->GetSearchCondition() == condition;
}

bool TqvSqlCondTerm::IsJoinSideTable(std::u16string_view aTable)
{
  TqvSqlNode* condition = GetParent();
  auto* select = condition ? platform::Supports<IqvSqlSelect>(condition->GetParent()) : nullptr;
  if (!select || select->GetWhereCondition() != condition)
    return false;
  for (int32_t i = 0; i < select->GetFromItemCount(); ++i) {
    IqvSqlTableRef* item = select->GetFromItem(i);
    if (item && item->GetJoinSideMark() &&
        (platform::SameText(item->GetTableName(), aTable) || platform::SameText(item->GetCorrelationName(), aTable)))
      return true;
  }
  return false;
}

bool TqvSqlCondTerm::AddTransitiveConditions()
{
  // Only an equality of two qualified columns lets the closure below add
  // anything; most terms hold none, and they are asked again after every
  // change of the term, so they are told apart before any entry is built
  // (and before the walk up to the owner that IsRowFilter makes).
  bool joins = false;
  for (const auto& factor : fFactors) {
    auto* comparison = platform::As<TqvSqlCPSimple>(factor->fPredicate.get());
    if (factor->fNot || !comparison || comparison->GetOperator() != qvRelOpEqual || comparison->GetClause() ||
        !comparison->GetRight())
      continue;
    std::u16string table, column;
    if (IsQualifiedColumn(comparison->GetLeft(), table, column) &&
        IsQualifiedColumn(comparison->GetRight(), table, column)) {
      joins = true;
      break;
    }
  }
  if (!joins || !IsRowFilter())
    return false;
  std::vector<TRelEntry> entries;
  auto entryOf = [&](const std::u16string& aTable, const std::u16string& aColumn) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (platform::SameText(entries[i].Table, aTable) && platform::SameText(entries[i].Column, aColumn))
        return static_cast<int32_t>(i);
    entries.push_back({aTable, aColumn, {}});
    return static_cast<int32_t>(entries.size() - 1);
  };
  // 1. The comparisons of qualified columns among the factors. A negated
  // factor states nothing about its comparison.
  for (const auto& factor : fFactors) {
    auto* comparison = platform::As<TqvSqlCPSimple>(factor->fPredicate.get());
    if (factor->fNot || !comparison || comparison->GetClause() || !comparison->GetRight())
      continue;
    TqvSqlRelOp op = comparison->GetOperator();
    if (op < qvRelOpEqual || op > qvRelOpGreaterEqual)
      continue;
    std::u16string leftTable, leftColumn, rightTable, rightColumn;
    bool left = IsQualifiedColumn(comparison->GetLeft(), leftTable, leftColumn);
    bool right = IsQualifiedColumn(comparison->GetRight(), rightTable, rightColumn);
    if (left && right) {
      int32_t l = entryOf(leftTable, leftColumn);
      int32_t r = entryOf(rightTable, rightColumn);
      entries[static_cast<size_t>(l)].Relations.push_back({op, r, nullptr, false});
      entries[static_cast<size_t>(r)].Relations.push_back({SqlMirrorRelOp(op), l, nullptr, false});
    } else if (left) {
      entries[static_cast<size_t>(entryOf(leftTable, leftColumn))].Relations.push_back(
          {op, -1, comparison->GetRight(), false});
    } else if (right) {
      entries[static_cast<size_t>(entryOf(rightTable, rightColumn))].Relations.push_back(
          {SqlMirrorRelOp(op), -1, comparison->GetLeft(), false});
    }
  }
  // 2. One step of closure over the equalities.
  bool added = false;
  for (size_t i = 0; i < entries.size(); ++i)
    for (size_t r = entries[i].Relations.size(); r-- > 0;) {
      TRelation relation = entries[i].Relations[r];
      if (relation.Operator != qvRelOpEqual || relation.Other < 0)
        continue;
      std::vector<TRelation> others = entries[static_cast<size_t>(relation.Other)].Relations;
      for (const TRelation& other : others) {
        if (other.Other == static_cast<int32_t>(i))
          continue;
        bool known = false;
        for (const TRelation& mine : entries[i].Relations)
          if (mine.Operator == other.Operator && mine.Other == other.Other &&
              NodesEqual(mine.Expression, other.Expression)) {
            known = true;
            break;
          }
        if (known)
          continue;
        entries[i].Relations.push_back({other.Operator, other.Other, other.Expression, true});
        added = true;
      }
    }
  if (!added)
    return false;
  // 3. The derived comparisons as new factors, unless a join-side table
  // takes part or an equal factor exists.
  bool result = false;
  for (const TRelEntry& entry : entries)
    for (const TRelation& relation : entry.Relations) {
      if (!relation.Derived || IsJoinSideTable(entry.Table) ||
          (relation.Other >= 0 && IsJoinSideTable(entries[static_cast<size_t>(relation.Other)].Table)))
        continue;
      TqvSqlOwned<TqvSqlCondFactor> factor(platform::Create<TqvSqlCondFactor>(this));
      auto* comparison = platform::Create<TqvSqlCPSimple>(factor.get());
      factor->SetPredicate(comparison);
      comparison->SetLeft(ColumnExpression(comparison, entry.Table, entry.Column));
      comparison->SetOperator(relation.Operator);
      if (relation.Other >= 0) {
        const TRelEntry& other = entries[static_cast<size_t>(relation.Other)];
        comparison->SetRight(ColumnExpression(comparison, other.Table, other.Column));
      } else {
        comparison->SetRight(CloneUnder(*relation.Expression, comparison).release());
      }
      bool exists = false;
      for (const auto& existing : fFactors)
        if (existing->IsEqual(*factor)) {
          exists = true;
          break;
        }
      if (exists)
        continue;
      fFactors.push_back(std::move(factor));
      result = true;
    }
  return result;
}

// ===== TqvSqlCondFactor =====

bool TqvSqlCondFactor::Rewrite()
{
  if (TqvSqlRewritePass::IsSettled(fSettledIn))
    return false;
  if (!RewriteStep()) {
    fSettledIn = TqvSqlRewritePass::SettledMark();
    return false;
  }
  fSettledIn = 0;
  fCopyPass = 0;
  fPrintPass = 0;
  ResetConstant();
  return true;
}

bool TqvSqlCondFactor::RewriteStep()
{
  // NOT (NOT a = 1) becomes a = 1: a bare parenthesised single factor
  // gives its predicate, the NOT flags combined.
  TqvSqlCondExp* inner = BareCondition(fPredicate.get());
  if (inner && inner->fTerms.size() == 1 && inner->fTerms[0]->fFactors.size() == 1) {
    TqvSqlCondFactor& innerFactor = *inner->fTerms[0]->fFactors[0];
    bool innerNot = innerFactor.fNot;
    // The predicate moves up; the old one goes with the emptied
    // parentheses (innerFactor with it).
    TqvSqlOwned<TqvSqlCP> lifted(innerFactor.fPredicate.release());
    lifted->MoveTo(this);
    fPredicate = std::move(lifted);
    fNot = fNot != innerNot;
    return true;
  }
  if (Predicate().Rewrite())
    return true;
  // NOT a < b becomes a >= b. Not for ALL/ANY: NOT (a < ALL q) is
  // a >= ANY q, not a >= ALL q.
  auto* comparison = platform::As<TqvSqlCPSimple>(fPredicate.get());
  if (fNot && comparison && comparison->GetRight() && !comparison->GetClause() &&
      comparison->GetOperator() >= qvRelOpEqual && comparison->GetOperator() <= qvRelOpNotEqual) {
    comparison->SetOperator(SqlNegateRelOp(comparison->GetOperator()));
    fNot = false;
    return true;
  }
  // The predicate's rewrite has just answered false, and nothing has
  // changed since.
  return false;
}

}  // namespace quill
