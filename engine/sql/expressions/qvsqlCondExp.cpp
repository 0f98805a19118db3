/*
 * Holds a SQL search condition as a tree of three levels and works out its truth: an OR over
 * terms, each an AND over factors, each one predicate with an optional NOT. Questions about value,
 * type, name or references pass down the tree; a node with a single child mostly answers as that
 * child, and one with several acts as a Boolean. At the first evaluation each node tests whether
 * it is constant and then answers from its cache, which a change to the children must drop through
 * ResetConstant. A join can force the result of single factors, and the term above them keeps a
 * summary of that. Evaluation from a level relies on AssignRowRangeLevels having run before. Marks
 * tied to a rewrite pass let copied or settled nodes be compared and skipped cheaply.
 */
#include "engine/sql/expressions/qvsqlCondExp.h"

#include <cstring>
#include <typeinfo>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpIs.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlOwnedList.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlCondExp, TqvSqlExprNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlCondTerm, TqvSqlExprNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlCondFactor, TqvSqlExprNode)

namespace {

// A new number for the copies of a factor (see TqvSqlCondFactor::fCopyOf).
// A pass runs on one thread, and the numbers hold only within their pass.
uint64_t NextCopyNumber() noexcept
{
  // Counting up before returning makes the first number 1, so 0 is not handed out.
  static thread_local uint64_t last = 0;
  return ++last;
}

// A node stored as a Node takes at least its envelope: marker, version and
// the class name's length byte.
constexpr int32_t kMinNodeBytes = 6;

// AND of two truth values in the standard's logic.
struct TAndFold {
  // Once set it stays set: after an unknown the AND can no longer be true, though a later false
  // can still decide it.
  bool Unknown = false;
  // False when aValue decides the AND.
  bool Add(TqvSqlTruthValue aValue) noexcept
  {
    // False outweighs unknown, so the caller may stop here and answer false. For the values true,
    // unknown, false the third call returns false, whatever Unknown holds by then.
    if (aValue == qvSqlFalse)
      return false;
    Unknown = Unknown || aValue == qvSqlUnknown;
    return true;
  }
  // Holds only when no Add returned false, since that outcome is not kept here. With no values
  // added the result is true.
  TqvSqlTruthValue Result() const noexcept { return Unknown ? qvSqlUnknown : qvSqlTrue; }
};

// The separator stands between items only, so one item gives its bare text and an empty list an
// empty text.
template <class T, class A>
std::u16string JoinTexts(const std::vector<TqvSqlOwned<T>, A>& aItems, std::u16string_view aSeparator)
{
  std::u16string text;
  for (size_t i = 0; i < aItems.size(); ++i) {
    if (i > 0)
      text += aSeparator;
    text += aItems[i]->ToString();
  }
  return text;
}

// Compares position by position, so the order counts: a OR b does not equal b OR a. The size test
// comes first because the loop indexes both lists by the size of the first.
template <class T, class A>
bool ChildrenEqual(const std::vector<TqvSqlOwned<T>, A>& a, const std::vector<TqvSqlOwned<T>, A>& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->IsEqual(*b[i]))
      return false;
  return true;
}

}  // namespace

// ===== TqvSqlCondExp =====

TqvSqlCondExp::~TqvSqlCondExp() = default;

// The condition takes ownership of aTerm; the returned pointer is the same one, for the caller's
// convenience, and must not be freed.
TqvSqlCondTerm* TqvSqlCondExp::AddTerm(TqvSqlCondTerm* aTerm)
{
  qvSqlAppendOwned(fTerms, aTerm);
  // Everything learnt about the former list is dropped with the append: the settled mark, the two
  // notes of the rewrite and the constant cache. A method that changes fTerms and leaves one of
  // them standing would let a stale result answer for the new list.
  fSettledIn = 0;
  fDistinct.Forget();
  fAbsorbResume = {};
  ResetConstant();
  return aTerm;
}

TqvSqlCondTerm* TqvSqlCondExp::AddNewTerm()
{
  return AddTerm(platform::Create<TqvSqlCondTerm>(this));
}

// Frees the terms, so pointers obtained from AddTerm or AddNewTerm are dead afterwards.
void TqvSqlCondExp::ClearTerms()
{
  fTerms.clear();
  fSettledIn = 0;
  fDistinct.Forget();
  fAbsorbResume = {};
  ResetConstant();
}

// The OR of the terms. A negative aLevel asks for the whole terms; from 0 on, each term tests only
// its factors of that level or higher. For the terms false, unknown, true the answer is true;
// without the last one it is unknown.
TqvSqlTruthValue TqvSqlCondExp::Evaluate(TqvSqlContext& aContext, int32_t aLevel)
{
  // Done once, at the first evaluation. CheckConstant comes back into this method to fill the
  // cache, and finds fChecked already set, which ends the recursion.
  if (!fChecked)
    CheckConstant(aContext);
  // A constant that is not Boolean has only a cached value and no cached truth, so it goes on to
  // the terms below.
  if (fConstant && fCachedIsBoolean)
    return fCachedTruth;
  // A condition without terms is unknown, whereas a term without factors is true.
  if (fTerms.empty())
    return qvSqlUnknown;
  bool unknown = false;
  for (auto& term : fTerms) {
    TqvSqlTruthValue t = aLevel < 0 ? term->GetTruthValue(aContext) : term->GetTruthValueFromLevel(aLevel, aContext);
    // The first true term decides. Terms after it are not evaluated, so an error they would raise
    // does not show for this row.
    if (t == qvSqlTrue)
      return qvSqlTrue;
    unknown = unknown || t == qvSqlUnknown;
  }
  return unknown ? qvSqlUnknown : qvSqlFalse;
}

// The level -1 stands for no level at all.
TqvSqlTruthValue TqvSqlCondExp::GetTruthValue(TqvSqlContext& aContext)
{
  return Evaluate(aContext, -1);
}

TqvSqlTruthValue TqvSqlCondExp::GetTruthValueFromLevel(int32_t aLevel, TqvSqlContext& aContext)
{
  // A negative level is raised to 0, because Evaluate would read it as a request without a level.
  return Evaluate(aContext, aLevel < 0 ? 0 : aLevel);
}

// A single term hands up its own value, which need not be a truth value: a condition that is only
// a + 1 gives the number. With no term or several, the value is the truth of the whole.
void TqvSqlCondExp::GetValue(TqvSqlContext& aContext, platform::Variant& aValue)
{
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant) {
    aValue = fCachedIsBoolean ? SqlTruthAsValue(fCachedTruth) : fCachedValue;
    return;
  }
  if (fTerms.size() == 1)
    fTerms[0]->GetValue(aContext, aValue);
  else
    aValue = SqlTruthAsValue(GetTruthValue(aContext));
}

// The condition is constant when each term is. With no terms the loop finds no objection, so an
// empty condition becomes a constant of the truth unknown.
void TqvSqlCondExp::CheckConstant(TqvSqlContext& aContext)
{
  // Both flags are set before anything is evaluated. The calls below must find fChecked true, or
  // they would recurse, and fConstant false, or they would read a cache that is not filled yet. If
  // the evaluation raises, the flags stay like this and later calls evaluate the terms each time.
  fChecked = true;
  fConstant = false;
  for (auto& term : fTerms)
    if (!term->IsConstant(aContext))
      return;
  fCachedIsBoolean = IsBoolean(&aContext);
  if (fCachedIsBoolean) {
    fCachedTruth = GetTruthValue(aContext);
  } else {
    fCachedValue = platform::Variant();
    GetValue(aContext, fCachedValue);
  }
  // Set last, once the cached truth or value is in place.
  fConstant = true;
}

// Only a lone term can be something other than Boolean; none or several are combined by logic.
bool TqvSqlCondExp::IsBoolean(TqvSqlContext* aContext)
{
  return fTerms.size() != 1 || fTerms[0]->IsBoolean(aContext);
}

// A single term is checked against the target as if it stood alone. Several give a truth value, so
// a target other than Boolean raises a type mismatch before any term is looked at.
void TqvSqlCondExp::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  if (fTerms.size() == 1) {
    fTerms[0]->CheckAssignment(aContext, aTargetType);
    return;
  }
  if (aTargetType != qvtBoolean)
    RaiseTypeMismatch(u"");
  // Every Boolean term checks its operands now, whether or not a row ever
  // reaches it.
  for (auto& term : fTerms)
    if (term->IsBoolean(aContext))
      term->CheckAssignment(aContext, qvtBoolean);
}

void TqvSqlCondExp::AssignRowRangeLevels(TqvSqlContext* aContext, TqvSqlRowRangeTablesView aRanges)
{
  for (auto& term : fTerms)
    term->AssignRowRangeLevels(aContext, aRanges);
}

void TqvSqlCondExp::BindTypes(TqvSqlContext* aContext)
{
  for (auto& term : fTerms)
    term->BindTypes(aContext);
}

// The cached constant goes too, so that the next run works it out again in its own context.
void TqvSqlCondExp::Unprepare()
{
  for (auto& term : fTerms)
    term->Unprepare();
  ResetConstant();
}

void TqvSqlCondExp::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  if (fTerms.size() == 1)
    fTerms[0]->GetName(aContext, aName);
  else
    aName = u"COND";
}

// The truth value of several terms has no text, and so no locale.
const TqvLocaleDescriptor* TqvSqlCondExp::GetLocale(TqvSqlContext* aContext)
{
  return fTerms.size() == 1 ? fTerms[0]->GetLocale(aContext) : nullptr;
}

bool TqvSqlCondExp::IsSelfContained()
{
  for (auto& term : fTerms)
    if (!term->IsSelfContained())
      return false;
  return true;
}

bool TqvSqlCondExp::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  for (auto& term : fTerms)
    if (!term->IsIndependent(aContext, aColumnsAllowed))
      return false;
  return true;
}

bool TqvSqlCondExp::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  for (auto& term : fTerms)
    if (term->ReferencesTableRef(aContext, aTable))
      return true;
  return false;
}

bool TqvSqlCondExp::ReferencesTable(std::u16string_view aTable)
{
  for (auto& term : fTerms)
    if (term->ReferencesTable(aTable))
      return true;
  return false;
}

bool TqvSqlCondExp::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  for (auto& term : fTerms)
    if (term->ReferencesColumn(aTable, aColumn))
      return true;
  return false;
}

bool TqvSqlCondExp::DependsOnContext(TqvSqlContext& aContext)
{
  for (auto& term : fTerms)
    if (term->DependsOnContext(aContext))
      return true;
  return false;
}

bool TqvSqlCondExp::HasRewriteBarrier()
{
  for (auto& term : fTerms)
    if (term->HasRewriteBarrier())
      return true;
  return false;
}

// Stops at the first term that answers false. Names added by earlier terms stay in aColumns, so
// the caller may use the list only when the result is true.
bool TqvSqlCondExp::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  for (auto& term : fTerms)
    if (!term->CollectColumnsOfTable(aTable, aColumns))
      return false;
  return true;
}

// Answers for a lone term only; with several terms the result is false whatever they contain. The
// same holds for the term and its factors.
bool TqvSqlCondExp::IsCorrelated(TqvSqlContext& aContext)
{
  return fTerms.size() == 1 && fTerms[0]->IsCorrelated(aContext);
}

// An equality serves only when it is the whole condition. With a.x = b.y AND a.z = 1 the term has
// two factors and the answer is false, as it is for two terms joined by OR.
bool TqvSqlCondExp::FindEquiJoinColumn(std::u16string_view aTable, std::u16string& aColumn, std::u16string& aOther)
{
  return fTerms.size() == 1 && fTerms[0]->FindEquiJoinColumn(aTable, aColumn, aOther);
}

// Replaces the terms by deep copies whose parent is this condition. The constant cache is not
// copied: ClearTerms has reset it, and the copy makes its own check when first evaluated.
void TqvSqlCondExp::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCondExp>(aSource);
  ClearTerms();
  fTerms.reserve(source.fTerms.size());
  for (const auto& term : source.fTerms)
    fTerms.push_back(CloneChild(term));
  // A copy of a condition settled in this pass is settled too: its walk
  // would find what the source's found (see qvsqlRewritePass.h).
  fSettledIn = TqvSqlRewritePass::IsSettled(source.fSettledIn) ? source.fSettledIn : 0;
}

bool TqvSqlCondExp::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCondExp>(aOther);
  return other && ChildrenEqual(fTerms, other->fTerms);
}

int32_t TqvSqlCondExp::GetDecimals(TqvSqlContext* aContext)
{
  return fTerms.size() == 1 ? fTerms[0]->GetDecimals(aContext) : 0;
}

// The size of a truth value is 1, and its decimals are 0, when there is no single term to ask.
int32_t TqvSqlCondExp::GetSize(TqvSqlContext* aContext)
{
  return fTerms.size() == 1 ? fTerms[0]->GetSize(aContext) : 1;
}

// Several terms must each be Boolean, or the question itself raises a type mismatch. This is
// stricter than CheckAssignment, which passes over terms of another type.
TqvFieldType TqvSqlCondExp::GetDataType(TqvSqlContext* aContext)
{
  if (fTerms.size() == 1)
    return fTerms[0]->GetDataType(aContext);
  for (auto& term : fTerms)
    if (term->GetDataType(aContext) != qvtBoolean)
      RaiseTypeMismatch(u"");
  return qvtBoolean;
}

// Reads what SaveToPSM wrote: the count, then the terms in their order. The terms held before are
// freed first. Cached results are not part of the stored form.
void TqvSqlCondExp::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearTerms();
  int32_t count = aReader.ReadCount(kMinNodeBytes);
  for (int32_t i = 0; i < count; ++i)
    fTerms.push_back(aReader.ReadNodeAs<TqvSqlCondTerm>(this));
}

// The order of the terms is kept, as IsEqual and the evaluation both depend on it. A change here
// needs the same change in LoadFromPSM.
void TqvSqlCondExp::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(static_cast<int32_t>(fTerms.size()));
  for (const auto& term : fTerms)
    aWriter.WriteNode(*term);
}

std::u16string TqvSqlCondExp::ToString() const
{
  return JoinTexts(fTerms, u" OR");
}

// Visits the node before its children, and these from left to right. The callback must not add or
// remove terms of this condition, because the loop is still walking the vector.
void TqvSqlCondExp::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (auto& term : fTerms)
    term->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

bool TqvSqlCondExp::IsAggregate(bool aStrict)
{
  return fTerms.size() == 1 && fTerms[0]->IsAggregate(aStrict);
}

namespace {

constexpr char16_t kSeparateContains[] =
    u"Combining separate CONTAINS phrases with OR in a single table expression is not currently supported";

// The CONTAINS predicate among the children: the single child's, or a raise
// when one of several children holds one.
template <class T, class A>
TqvSqlCP* ContainsOf(const std::vector<TqvSqlOwned<T>, A>& aChildren)
{
  // A lone child may hold the predicate at any depth, since its own answer is passed on; nullptr
  // when it holds none.
  if (aChildren.size() == 1)
    return aChildren[0]->GetContainsPredicate();
  for (const auto& child : aChildren)
    if (child->GetContainsPredicate())
      throw EqvInternalSQLException(kSeparateContains);
  return nullptr;
}

}  // namespace

TqvSqlCP* TqvSqlCondExp::GetContainsPredicate()
{
  return ContainsOf(fTerms);
}

// ===== TqvSqlCondTerm =====

TqvSqlCondTerm::TqvSqlCondTerm(TqvSqlNode* aParent) : TqvSqlExprNode(aParent) {}

TqvSqlCondTerm::~TqvSqlCondTerm()
{
  // The list's key relations point at the factors: it goes first.
  fRowRanges.reset();
}

// Takes over the list and frees the former one. The key relations in it point at factors of this
// term, so it must be built from the factors the term holds now.
void TqvSqlCondTerm::SetRowRangeList(std::unique_ptr<TqvSqlRowRangeList> aList)
{
  fRowRanges = std::move(aList);
}

// The term owns the factor from here on. As with the terms of a condition, what was known about
// the old list is dropped.
TqvSqlCondFactor* TqvSqlCondTerm::AddFactor(TqvSqlCondFactor* aFactor)
{
  qvSqlAppendOwned(fFactors, aFactor);
  fSettledIn = 0;
  fDistinct.Forget();
  ResetConstant();
  return aFactor;
}

TqvSqlCondFactor* TqvSqlCondTerm::AddNewFactor()
{
  return AddFactor(platform::Create<TqvSqlCondFactor>(this));
}

// Places the factor before the one now at aPosition; a position equal to the count appends. With
// three factors, 0 to 3 are accepted.
void TqvSqlCondTerm::InsertFactor(int32_t aPosition, TqvSqlCondFactor* aFactor)
{
  // Ownership is taken before the position is tested, so the factor is freed when the test raises.
  // The caller must not free it in either case.
  TqvSqlOwned<TqvSqlCondFactor> owned(aFactor);
  if (aPosition < 0 || static_cast<size_t>(aPosition) > fFactors.size())
    throw EqvInternalSQLException(u"Index out of range");
  fFactors.insert(fFactors.begin() + aPosition, std::move(owned));
  fSettledIn = 0;
  fDistinct.Forget();
  ResetConstant();
}

// Takes the factor out without freeing it: ownership goes back to the caller, who must free it or
// hand it to another term. A factor that is not in this term raises an exception. The search is by
// address, so an equal factor elsewhere does not count.
void TqvSqlCondTerm::RemoveFactor(TqvSqlCondFactor* aFactor)
{
  for (auto it = fFactors.begin(); it != fFactors.end(); ++it)
    if (it->get() == aFactor) {
      // Without the release, erasing the entry would destroy the factor the caller is about to
      // take over.
      it->release();
      fFactors.erase(it);
      fSettledIn = 0;
      fDistinct.Forget();
      ResetConstant();
      return;
    }
  throw EqvInternalSQLException(u"Factor not found");
}

void TqvSqlCondTerm::ClearFactors()
{
  // The list goes before the factors it points at, in the same order as in the destructor.
  fRowRanges.reset();
  fFactors.clear();
  fSettledIn = 0;
  fDistinct.Forget();
  // The forced value summed up the factors just freed, and must not answer for new ones.
  fForced = qvForcedNone;
  ResetConstant();
}

// A forced value answers at once, with no factor asked. It is present only while all factors are
// forced to the same value.
TqvSqlTruthValue TqvSqlCondTerm::GetTruthValue(TqvSqlContext& aContext)
{
  if (fForced != qvForcedNone)
    return fForced == qvForcedTrue ? qvSqlTrue : qvSqlFalse;
  return GetTruthValueUnforced(aContext);
}

// Passes over the forced value of the term only. EvaluateFactors asks each factor through
// GetTruthValue, so a factor that is forced on its own still counts there.
TqvSqlTruthValue TqvSqlCondTerm::GetTruthValueUnforced(TqvSqlContext& aContext)
{
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant && fCachedIsBoolean)
    return fCachedTruth;
  return EvaluateFactors(aContext);
}

// The AND of the factors from left to right, ending at the first false. Unknown followed by false
// gives false, unknown followed by true gives unknown, and no factors give true.
TqvSqlTruthValue TqvSqlCondTerm::EvaluateFactors(TqvSqlContext& aContext)
{
  TAndFold fold;
  for (auto& factor : fFactors)
    if (!fold.Add(factor->GetTruthValue(aContext)))
      return qvSqlFalse;
  return fold.Result();
}

// Works as GetTruthValue but limits the factors by level. A forced or constant Boolean term
// answers as a whole, without regard to aLevel.
TqvSqlTruthValue TqvSqlCondTerm::GetTruthValueFromLevel(int32_t aLevel, TqvSqlContext& aContext)
{
  if (fForced != qvForcedNone)
    return fForced == qvForcedTrue ? qvSqlTrue : qvSqlFalse;
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant && fCachedIsBoolean)
    return fCachedTruth;
  return EvaluateFactorsFromLevel(aLevel, aContext);
}

// Factors below aLevel are left out as if they were true. With factors of the levels 0 and 2 and
// aLevel 1, only the second is evaluated; when none qualifies, the result is true.
TqvSqlTruthValue TqvSqlCondTerm::EvaluateFactorsFromLevel(int32_t aLevel, TqvSqlContext& aContext)
{
  TAndFold fold;
  for (auto& factor : fFactors)
    if (factor->GetLevel() >= aLevel && !fold.Add(factor->GetTruthValue(aContext)))
      return qvSqlFalse;
  return fold.Result();
}

// Sums up the forced values of the factors after one of them changed. Two factors forced true make
// the term true without evaluation; with one forced true and one not forced, the term stays
// unforced and evaluates them. When none is forced, the common value is qvForcedNone, which is the
// right result as well.
void TqvSqlCondTerm::UpdateForcedValue()
{
  fForced = qvForcedNone;
  if (fFactors.empty())
    return;
  uint8_t first = fFactors[0]->GetForcedValue();
  for (auto& factor : fFactors)
    if (factor->GetForcedValue() != first)
      return;
  fForced = first;
}

void TqvSqlCondTerm::AssignRowRangeLevels(TqvSqlContext* aContext, TqvSqlRowRangeTablesView aRanges)
{
  for (auto& factor : fFactors)
    factor->AssignRowRangeLevel(aContext, aRanges);
}

// With one factor a forced value has no part in the result, as the GetValue of a factor does not
// look at it. A constant term answers from its cache, also without regard to forcing.
void TqvSqlCondTerm::GetValue(TqvSqlContext& aContext, platform::Variant& aValue)
{
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant) {
    aValue = fCachedIsBoolean ? SqlTruthAsValue(fCachedTruth) : fCachedValue;
    return;
  }
  if (fFactors.size() == 1)
    fFactors[0]->GetValue(aContext, aValue);
  else
    aValue = SqlTruthAsValue(GetTruthValue(aContext));
}

// Follows the same order as in the condition: fChecked first, fConstant last, so that the calls in
// between evaluate instead of reading an unfilled cache. A term without factors becomes a constant
// true.
void TqvSqlCondTerm::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
  for (auto& factor : fFactors)
    if (!factor->IsConstant(aContext))
      return;
  fCachedIsBoolean = IsBoolean(&aContext);
  if (fCachedIsBoolean) {
    // The cache holds the factors' own values; forced values apply on top.
    TAndFold fold;
    // False is the answer when a factor ends the loop early, and it is overwritten only when the
    // loop runs through. TRUE AND NULL runs through and caches unknown; NULL AND FALSE stops at
    // the second factor and keeps false.
    fCachedTruth = qvSqlFalse;
    bool decided = false;
    for (auto& factor : fFactors)
      if (!fold.Add(factor->GetTruthValueUnforced(aContext))) {
        decided = true;
        break;
      }
    if (!decided)
      fCachedTruth = fold.Result();
  } else {
    fCachedValue = platform::Variant();
    GetValue(aContext, fCachedValue);
  }
  fConstant = true;
}

bool TqvSqlCondTerm::IsBoolean(TqvSqlContext* aContext)
{
  return fFactors.size() != 1 || fFactors[0]->IsBoolean(aContext);
}

// A single factor is checked against the target itself. Several factors give a truth value, so the
// target must be Boolean.
void TqvSqlCondTerm::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  if (fFactors.size() == 1) {
    fFactors[0]->CheckAssignment(aContext, aTargetType);
    return;
  }
  if (aTargetType != qvtBoolean)
    RaiseTypeMismatch(u"");
  if (fFactors.empty())
    return;
  // The first factor checks its operands too when it is Boolean.
  if (fFactors[0]->IsBoolean(aContext))
    fFactors[0]->CheckAssignment(aContext, qvtBoolean);
  // The remaining factors are held to the type of the first: when the first is Boolean, each of
  // the others must be assignable to Boolean.
  TqvFieldType first = fFactors[0]->GetDataType(aContext);
  for (size_t i = 1; i < fFactors.size(); ++i)
    fFactors[i]->CheckAssignment(aContext, first);
}

void TqvSqlCondTerm::BindTypes(TqvSqlContext* aContext)
{
  for (auto& factor : fFactors)
    factor->BindTypes(aContext);
}

void TqvSqlCondTerm::Unprepare()
{
  // The list belongs to one preparation and points at the factors, so it is dropped before they
  // are unprepared.
  fRowRanges.reset();
  for (auto& factor : fFactors)
    factor->Unprepare();
  ResetConstant();
}

void TqvSqlCondTerm::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  if (fFactors.size() == 1)
    fFactors[0]->GetName(aContext, aName);
  else
    aName = u"COND";
}

const TqvLocaleDescriptor* TqvSqlCondTerm::GetLocale(TqvSqlContext* aContext)
{
  return fFactors.size() == 1 ? fFactors[0]->GetLocale(aContext) : nullptr;
}

bool TqvSqlCondTerm::IsSelfContained()
{
  for (auto& factor : fFactors)
    if (!factor->IsSelfContained())
      return false;
  return true;
}

bool TqvSqlCondTerm::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  for (auto& factor : fFactors)
    if (!factor->IsIndependent(aContext, aColumnsAllowed))
      return false;
  return true;
}

bool TqvSqlCondTerm::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  for (auto& factor : fFactors)
    if (factor->ReferencesTableRef(aContext, aTable))
      return true;
  return false;
}

bool TqvSqlCondTerm::ReferencesTable(std::u16string_view aTable)
{
  for (auto& factor : fFactors)
    if (factor->ReferencesTable(aTable))
      return true;
  return false;
}

bool TqvSqlCondTerm::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  for (auto& factor : fFactors)
    if (factor->ReferencesColumn(aTable, aColumn))
      return true;
  return false;
}

bool TqvSqlCondTerm::DependsOnContext(TqvSqlContext& aContext)
{
  for (auto& factor : fFactors)
    if (factor->DependsOnContext(aContext))
      return true;
  return false;
}

bool TqvSqlCondTerm::HasRewriteBarrier()
{
  for (auto& factor : fFactors)
    if (factor->HasRewriteBarrier())
      return true;
  return false;
}

bool TqvSqlCondTerm::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  for (auto& factor : fFactors)
    if (!factor->CollectColumnsOfTable(aTable, aColumns))
      return false;
  return true;
}

bool TqvSqlCondTerm::IsCorrelated(TqvSqlContext& aContext)
{
  return fFactors.size() == 1 && fFactors[0]->IsCorrelated(aContext);
}

bool TqvSqlCondTerm::FindEquiJoinColumn(std::u16string_view aTable, std::u16string& aColumn, std::u16string& aOther)
{
  return fFactors.size() == 1 && fFactors[0]->FindEquiJoinColumn(aTable, aColumn, aOther);
}

// With several terms the answer is false: a row could pass through another branch of the OR, so
// the IN alone would not limit the rows.
bool TqvSqlCondExp::FindInSubQueryOnColumn(std::u16string_view aDatabase, std::u16string_view aAlias,
                                           std::u16string& aColumn, std::u16string& aSubTable,
                                           std::u16string& aSubCorrelation, std::u16string& aSubColumn,
                                           TqvSqlCondFactor*& aFactor)
{
  return fTerms.size() == 1 &&
         fTerms[0]->FindInSubQueryOnColumn(aDatabase, aAlias, aColumn, aSubTable, aSubCorrelation, aSubColumn,
                                           aFactor);
}

// Looks for the first factor of the form column IN (sub-query), where the column belongs to the
// table aAlias and the sub-query reads one table. For c.id IN (SELECT custId FROM orders) with the
// alias c, it gives the column id, the table orders and its column custId. Factors that do not fit
// are passed over, not refused with an error.
bool TqvSqlCondTerm::FindInSubQueryOnColumn(std::u16string_view aDatabase, std::u16string_view aAlias,
                                            std::u16string& aColumn, std::u16string& aSubTable,
                                            std::u16string& aSubCorrelation, std::u16string& aSubColumn,
                                            TqvSqlCondFactor*& aFactor)
{
  for (const auto& factor : fFactors) {
    TqvSqlCP* in = factor->GetPredicate();
    TqvSqlSimpleExpression* value = in ? in->GetInSubQueryValue() : nullptr;
    // NOT IN is passed over, because it keeps the rows that have no match in the sub-query.
    if (factor->GetNot() || !value)
      continue;
    std::u16string database, table, column;
    // A column written without a table is accepted as it stands; one with a table must name
    // aAlias. Both comparisons ignore letter case.
    if (!value->GetFullColumnRef(database, table, column) || !platform::SameText(database, aDatabase) ||
        (!table.empty() && !platform::SameText(table, aAlias)))
      continue;
    // Relies on the predicate having a sub-query whenever it gave a value for one.
    IqvSqlSelect& select = *in->GetInSubQuerySelect();
    if (select.GetFromItemCount() != 1 || !select.GetFromItem(0))
      continue;
    IqvSqlTableRef& item = *select.GetFromItem(0);
    std::u16string subColumn;
    // With a WHERE, the column of the sub-table is the one its equality names, and this must be
    // the whole WHERE, as FindEquiJoinColumn asks. The select list is not looked at in this case.
    if (auto* where = platform::As<TqvSqlCondExp>(select.GetWhereCondition())) {
      std::u16string other;
      if (!where->FindEquiJoinColumn(item.GetCorrelationName(), subColumn, other))
        continue;
    } else {
      std::u16string subTable;
      // Without a WHERE the column is the select list's only entry, which must be a plain column
      // reference.
      if (select.GetColumnCount() != 1 || !select.GetSelectColumnRef(0, subTable, subColumn))
        continue;
    }
    // The outputs are written only once everything fits, so candidates given up halfway leave the
    // caller's variables alone. The factor returned stays owned by this term.
    aColumn = column;
    aSubTable = item.GetTableName();
    aSubCorrelation = item.GetCorrelationName();
    aSubColumn = subColumn;
    aFactor = factor.get();
    return true;
  }
  return false;
}

TqvSqlCP* TqvSqlCondTerm::GetContainsPredicate()
{
  return ContainsOf(fFactors);
}

// ClearFactors has removed the forced value and the row range list, and neither is copied: the
// list of the source points at the source's own factors.
void TqvSqlCondTerm::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCondTerm>(aSource);
  ClearFactors();
  fFactors.reserve(source.fFactors.size());
  for (const auto& factor : source.fFactors)
    fFactors.push_back(CloneChild(factor));
  fSettledIn = TqvSqlRewritePass::IsSettled(source.fSettledIn) ? source.fSettledIn : 0;
}

bool TqvSqlCondTerm::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCondTerm>(aOther);
  return other && ChildrenEqual(fFactors, other->fFactors);
}

int32_t TqvSqlCondTerm::GetDecimals(TqvSqlContext* aContext)
{
  return fFactors.size() == 1 ? fFactors[0]->GetDecimals(aContext) : 0;
}

int32_t TqvSqlCondTerm::GetSize(TqvSqlContext* aContext)
{
  return fFactors.size() == 1 ? fFactors[0]->GetSize(aContext) : 1;
}

// The types of several factors are asked for but not used: the calls let a type error inside a
// factor come up here. The combined result is Boolean in any case.
TqvFieldType TqvSqlCondTerm::GetDataType(TqvSqlContext* aContext)
{
  if (fFactors.size() == 1)
    return fFactors[0]->GetDataType(aContext);
  for (auto& factor : fFactors)
    factor->GetDataType(aContext);
  return qvtBoolean;
}

void TqvSqlCondTerm::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearFactors();
  int32_t count = aReader.ReadCount(kMinNodeBytes);
  for (int32_t i = 0; i < count; ++i)
    fFactors.push_back(aReader.ReadNodeAs<TqvSqlCondFactor>(this));
}

void TqvSqlCondTerm::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(static_cast<int32_t>(fFactors.size()));
  for (const auto& factor : fFactors)
    aWriter.WriteNode(*factor);
}

std::u16string TqvSqlCondTerm::ToString() const
{
  return JoinTexts(fFactors, u" AND");
}

void TqvSqlCondTerm::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (auto& factor : fFactors)
    factor->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

bool TqvSqlCondTerm::IsAggregate(bool aStrict)
{
  return fFactors.size() == 1 && fFactors[0]->IsAggregate(aStrict);
}

// ===== TqvSqlCondFactor =====

TqvSqlCondFactor::~TqvSqlCondFactor() = default;

// Takes ownership of the new predicate and frees the old one. The marks describe the old
// predicate: a copy number left standing would make IsEqual call this factor equal to its former
// copies.
void TqvSqlCondFactor::SetPredicate(TqvSqlCP* aPredicate)
{
  fPredicate.reset(aPredicate);
  fSettledIn = 0;
  fCopyPass = 0;
  fPrintPass = 0;
  ResetConstant();
}

// Gives a clear exception instead of access through a null pointer. Methods that can do without a
// predicate, such as IsEquiJoinOn and ToString, test fPredicate themselves.
TqvSqlCP& TqvSqlCondFactor::Predicate() const
{
  if (!fPredicate)
    throw platform::EAssertionFailed(u"TqvSqlCondFactor: no predicate");
  return *fPredicate;
}

// NULL stays unknown with or without NOT, so it is tested before the flag. Otherwise the flag
// flips the value: true under NOT gives true != true, which is false.
TqvSqlTruthValue TqvSqlCondFactor::MapValue(const platform::Variant& aValue) const
{
  if (aValue.IsNull())
    return qvSqlUnknown;
  return qvSqlTruth(aValue.AsBoolean() != fNot);
}

// A forced value is the final result of the factor; NOT is not applied to it again.
TqvSqlTruthValue TqvSqlCondFactor::GetTruthValue(TqvSqlContext& aContext)
{
  if (fForced != qvForcedNone)
    return fForced == qvForcedTrue ? qvSqlTrue : qvSqlFalse;
  return GetTruthValueUnforced(aContext);
}

// The cache holds the value of the predicate before NOT, so MapValue applies the flag at each
// call.
TqvSqlTruthValue TqvSqlCondFactor::GetTruthValueUnforced(TqvSqlContext& aContext)
{
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant)
    return MapValue(fCachedValue);
  return EvaluatePredicate(aContext);
}

// The same mapping as in MapValue, starting from a truth value, which spares the Variant for each
// row. The predicate is fetched here, after CheckConstant, as that may have exchanged it.
TqvSqlTruthValue TqvSqlCondFactor::EvaluatePredicate(TqvSqlContext& aContext)
{
  const TqvSqlTruthValue truth = Predicate().GetTruth(aContext);
  if (truth == qvSqlUnknown)
    return qvSqlUnknown;
  return qvSqlTruth((truth == qvSqlTrue) != fNot);
}

void TqvSqlCondFactor::GetValue(TqvSqlContext& aContext, platform::Variant& aValue)
{
  if (!fChecked)
    CheckConstant(aContext);
  // Must come before the cached value is used, because the cache holds the value without NOT.
  // Under NOT the result is a truth value, whatever the type of the predicate.
  if (fNot) {
    aValue = SqlTruthAsValue(GetTruthValueUnforced(aContext));
    return;
  }
  if (fConstant)
    aValue = fCachedValue;
  else
    Predicate().GetValue(aContext, aValue);
}

// Besides testing for a constant, this may replace the predicate at the first evaluation. A
// pointer obtained from GetPredicate before that may then no longer be the predicate in use.
void TqvSqlCondFactor::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
  if (!Predicate().IsConstant(aContext)) {
    // An IS [NOT] NULL test on a column reads only the field's NULL flag
    // from now on.
    if (TqvSqlOwned<TqvSqlCP> filter = Predicate().MakeNullFilter(this, aContext)) {
      // The old predicate is kept in fReplaced and not freed, so pointers to it or into it stay
      // valid after the exchange.
      fReplaced = std::move(fPredicate);
      fPredicate = std::move(filter);
      fSettledIn = 0;
      fCopyPass = 0;
      fPrintPass = 0;
    }
    return;
  }
  // Here fConstant is still false, and it is set only after the value has arrived, so an
  // evaluation that raises leaves no half-made constant.
  fCachedValue = platform::Variant();
  Predicate().GetValue(aContext, fCachedValue);
  fConstant = true;
}

// Stores the value and has the term above sum up its factors again. The cost is one walk over the
// factors for each change, and in return the term answers at once while all of them agree.
void TqvSqlCondFactor::SetForced(uint8_t aValue)
{
  fForced = aValue;
  // Set and cleared per probe of a join: the parent's class is compared
  // exactly (no class derives from the term).
  TqvSqlNode* parent = GetParent();
  if (parent && typeid(*parent) == typeid(TqvSqlCondTerm))
    static_cast<TqvSqlCondTerm*>(parent)->UpdateForcedValue();
}

void TqvSqlCondFactor::ForceTrue()
{
  SetForced(qvForcedTrue);
}

void TqvSqlCondFactor::ForceFalse()
{
  SetForced(qvForcedFalse);
}

void TqvSqlCondFactor::ClearForcedValue()
{
  SetForced(qvForcedNone);
}

// The predicate must be prepared first, since testing for a constant may evaluate it.
void TqvSqlCondFactor::PrepareConstant(TqvSqlContext& aContext)
{
  if (!Predicate().IsPrepared())
    Predicate().Prepare(aContext);
  // The answer is not needed here; the call is made for the check itself.
  IsConstant(aContext);
}

// Offers the factor as a condition on an index key: a field of aTable, an operator and a value to
// look for. The predicate makes the offer, and this method refuses it when the value side reads
// the same table. The refusal comes after the outputs were filled, so they count only when the
// result is true.
bool TqvSqlCondFactor::GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aDirect,
                                       IqvSqlFieldProxy*& aField, TqvSqlRelOp& aOperator,
                                       TqvSqlNode*& aValue, bool& aSameCase, bool& aNullMatch)
{
  aField = nullptr;
  aValue = nullptr;
  aOperator = qvRelOpNone;
  aSameCase = false;
  aNullMatch = false;
  bool nullKey = false;
  if (!Predicate().GetKeyCondition(aContext, aTable, nullKey, aDirect, aValue, aOperator, aField, aSameCase))
    return false;
  // The value side reads no table when it is a literal, or a list of
  // literals (the usual key value), and the questions below are spared.
  auto literal = [](TqvSqlNode* aNode) {
    if (auto* expression = platform::As<TqvSqlSimpleExpression>(aNode))
      return expression->IsLiteral();
    auto* list = platform::As<TqvSqlSimpleExpressionList>(aNode);
    if (!list)
      return false;
    for (int32_t i = 0; i < list->GetCount(); ++i)
      if (!list->GetExpression(i)->IsLiteral())
        return false;
    return true;
  };
  if (aValue && aTable && !literal(aValue)) {
    // The value side: a value expression, or an IN predicate's expression
    // list (a sub-query list is uncorrelated when it is offered).
    auto reads = [&](std::u16string_view aName) {
      // A table without an alias gives an empty name here, which must not be matched against
      // anything.
      if (aName.empty())
        return false;
      if (auto* expression = platform::As<TqvSqlSimpleExpression>(aValue))
        return expression->ReferencesTable(aName);
      if (auto* list = platform::As<TqvSqlSimpleExpressionList>(aValue))
        return list->ReferencesTable(aName);
      return false;
    };
    if (reads(aTable->GetTableName()) || reads(aTable->GetAlias()))
      return false;
    // By name alone "-a <= a" would pass as a range on a whose bound reads
    // a: the index range would then be fixed from a row that is not the
    // one being compared, and rows go missing.
    TqvSqlProxyTableRef ref(aTable);
    if (auto* expression = platform::As<TqvSqlSimpleExpression>(aValue);
        expression && expression->ReferencesTableRef(aContext, &ref))
      return false;
    if (auto* list = platform::As<TqvSqlSimpleExpressionList>(aValue); list && list->ReferencesTableRef(aContext, &ref))
      return false;
  }
  // The key range must describe the factor and not the bare predicate: NOT a < 5 is looked up as a
  // >= 5.
  if (fNot)
    aOperator = SqlNegateRelOp(aOperator);
  aNullMatch = nullKey;
  return true;
}

void TqvSqlCondFactor::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  if (fNot) {
    if (aTargetType != qvtBoolean)
      RaiseTypeMismatch(u"");
    // The negated predicate checks its operands as it would without NOT;
    // a plain value under NOT keeps whatever type it has, a condition in
    // parentheses is checked as a condition.
    auto* simple = dynamic_cast<TqvSqlCPSimple*>(&Predicate());
    // For NOT (a = 1 OR b = 2) the predicate has no operator and its left side is one factor in
    // parentheses, so the condition inside is checked. For NOT a there is no such condition, and
    // nothing is checked.
    if (!simple || simple->GetOperator() != qvRelOpNone)
      Predicate().CheckAssignment(aContext, qvtBoolean);
    else if (TqvSqlFac* single = simple->GetLeft()->GetSingleFactor())
      if (TqvSqlCondExp* parenthesised = single->GetParenthesisedCondition())
        parenthesised->CheckAssignment(aContext, qvtBoolean);
    return;
  }
  Predicate().CheckAssignment(aContext, aTargetType);
}

// The level is the lowest position in aRanges of a table the predicate refers to, or the number of
// tables when it refers to none. The loop runs downwards without stopping, so the last hit is the
// lowest. With three tables and references to the positions 0 and 2, the level goes from 3 to 2 to
// 0. EvaluateFactorsFromLevel compares against it.
void TqvSqlCondFactor::AssignRowRangeLevel(TqvSqlContext* aContext, TqvSqlRowRangeTablesView aRanges)
{
  fLevel = static_cast<int32_t>(aRanges.size());
  for (int32_t i = fLevel - 1; i >= 0; --i)
    if (Predicate().ReferencesTableRef(aContext, aRanges[static_cast<size_t>(i)]))
      fLevel = i;
}

bool TqvSqlCondFactor::IsJoinCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aFirst, IqvSqlTableProxy* aSecond,
                                       IqvSqlFieldProxy*& aFirstField, IqvSqlFieldProxy*& aSecondField)
{
  return Predicate().IsJoinCondition(aContext, aFirst, aSecond, aFirstField, aSecondField);
}

bool TqvSqlCondFactor::IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable)
{
  return Predicate().IsIndexable(aContext, aTable);
}

// An error while asking counts as not indexable, so looking for a usable index does not fail the
// statement. aColumn has a meaning only when the result is true.
bool TqvSqlCondFactor::GetIndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable,
                                          std::u16string& aColumn)
{
  try {
    return Predicate().GetIndexableColumn(aContext, aTable, aColumn);
  } catch (const EqvBaseException&) {
    return false;
  } catch (const platform::Exception&) {
    return false;
  }
}

bool TqvSqlCondFactor::IsComparisonOnTable(std::u16string_view aTable)
{
  return Predicate().IsComparisonOnTable(aTable);
}

// Under NOT an equality excludes the matching rows, so it is no equi-join. A factor without a
// predicate answers false instead of raising.
bool TqvSqlCondFactor::IsEquiJoinOn(std::u16string_view aTable)
{
  return !fNot && fPredicate && fPredicate->IsEquiJoinOn(aTable);
}

bool TqvSqlCondFactor::FindEquiJoinColumn(std::u16string_view aTable, std::u16string& aColumn, std::u16string& aOther)
{
  return !fNot && fPredicate && fPredicate->FindEquiJoinColumn(aTable, aColumn, aOther);
}

// NOT turns any predicate into a truth value, so the predicate is asked only without it.
bool TqvSqlCondFactor::IsBoolean(TqvSqlContext* aContext)
{
  return fNot || Predicate().IsBoolean(aContext);
}

bool TqvSqlCondFactor::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return Predicate().ReferencesColumn(aTable, aColumn);
}

bool TqvSqlCondFactor::DependsOnContext(TqvSqlContext& aContext)
{
  return Predicate().DependsOnContext(aContext);
}

bool TqvSqlCondFactor::SetColumnName(std::u16string_view aTable, std::u16string_view aColumn)
{
  // The predicate is changed in place. A copy number kept from before would still call this factor
  // equal to its unchanged copies, and the print is to be made again. Both go whether or not a
  // name is replaced.
  fCopyPass = 0;
  fPrintPass = 0;
  return Predicate().SetColumnName(aTable, aColumn);
}

bool TqvSqlCondFactor::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return Predicate().ReferencesTableRef(aContext, aTable);
}

bool TqvSqlCondFactor::ReferencesTable(std::u16string_view aTable)
{
  return Predicate().ReferencesTable(aTable);
}

bool TqvSqlCondFactor::IsSelfContained()
{
  return Predicate().IsSelfContained();
}

bool TqvSqlCondFactor::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return Predicate().IsIndependent(aContext, aColumnsAllowed);
}

bool TqvSqlCondFactor::IsCorrelated(TqvSqlContext& aContext)
{
  return Predicate().IsCorrelated(aContext);
}

bool TqvSqlCondFactor::HasRewriteBarrier()
{
  return Predicate().IsRewriteBarrier();
}

bool TqvSqlCondFactor::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return Predicate().CollectColumnsOfTable(aTable, aColumns);
}

const TqvLocaleDescriptor* TqvSqlCondFactor::GetLocale(TqvSqlContext* aContext)
{
  return fNot ? nullptr : Predicate().GetLocale(aContext);
}

void TqvSqlCondFactor::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  Predicate().GetName(aContext, aName);
}

void TqvSqlCondFactor::Unprepare()
{
  Predicate().Unprepare();
  ResetConstant();
}

void TqvSqlCondFactor::BindTypes(TqvSqlContext* aContext)
{
  Predicate().BindTypes(aContext);
}

TqvSqlCP* TqvSqlCondFactor::GetContainsPredicate() const
{
  return fPredicate && fPredicate->IsContainsPredicate() ? fPredicate.get() : nullptr;
}

void TqvSqlCondFactor::Assign(const TqvSqlNode& aSource)
{
  CopyFrom(AssignSource<TqvSqlCondFactor>(aSource));
}

// Copies the NOT flag and the predicate, but not the forced value or the level, which belong to
// the use of the source. Within a rewrite pass the source and its copies share one number, by
// which IsEqual recognises them without a walk. If the source receives 7, its first copy carries 7
// as well, and so does a copy of that copy.
void TqvSqlCondFactor::CopyFrom(const TqvSqlCondFactor& aSource)
{
  fNot = aSource.fNot;
  fPredicate = CloneChild(aSource.fPredicate);
  fSettledIn = TqvSqlRewritePass::IsSettled(aSource.fSettledIn) ? aSource.fSettledIn : 0;
  fCopyPass = 0;
  fPrintPass = 0;
  // Outside a pass the mark is 0, and the copy stays without a number.
  if (const uint64_t pass = TqvSqlRewritePass::SettledMark()) {
    // The source gets its number with its first copy in this pass; later copies reuse it. A number
    // left from an earlier pass is replaced, since it has no meaning in this one.
    if (aSource.fCopyPass != pass) {
      aSource.fCopyPass = pass;
      aSource.fCopyOf = NextCopyNumber();
    }
    fCopyPass = pass;
    fCopyOf = aSource.fCopyOf;
  }
  ResetConstant();
}

// A shortcut for exactly this class. An object of a derived class takes the general way, because
// creating a plain factor here would lose its type.
TqvSqlNodePtr TqvSqlCondFactor::Clone(TqvSqlNode* aNewParent) const
{
  if (typeid(*this) != typeid(TqvSqlCondFactor))
    return TqvSqlExprNode::Clone(aNewParent);
  TqvSqlOwned<TqvSqlCondFactor> copy(platform::Create<TqvSqlCondFactor>(aNewParent));
  copy->CopyFrom(*this);
  return copy;
}

namespace {

// A number for what IsEqual of two factors compares of a comparison of a
// value with one literal: the NOT flag, the operator and the literal's
// class and value. Two factors with different numbers are not equal: a
// comparison equals only one of its very class with the same operator, and
// an integer literal only one with the same value, a float literal with a
// read value only one whose value does not differ. Without such a
// comparison (another predicate, a value side of more than one literal, a
// float literal whose text does not read, a literal of another class) the
// number is 0, which tells nothing.
uint64_t ComparisonPrint(bool aNot, const TqvSqlCP* aPredicate)
{
  // The class is compared exactly: a derived comparison may hold more than the number covers. The
  // same goes for the right side and its literal below.
  if (!aPredicate || &aPredicate->ClassType() != &TqvSqlCPSimple::ClassInfo)
    return 0;
  const auto& comparison = static_cast<const TqvSqlCPSimple&>(*aPredicate);
  const TqvSqlSimpleExpression* right = comparison.GetRight();
  if (!right || &right->ClassType() != &TqvSqlSimpleExpression::ClassInfo)
    return 0;
  const TqvSqlFac* factor = right->GetSingleFactor();
  if (!factor || &factor->ClassType() != &TqvSqlFacLit::ClassInfo)
    return 0;
  const TqvSqlNode* literal = static_cast<const TqvSqlFacLit*>(factor)->GetOperand();
  if (!literal)
    return 0;
  uint64_t value = 0;
  uint64_t kind = 0;
  if (&literal->ClassType() == &TqvSqlIntegerLiteral::ClassInfo) {
    // The conversion keeps all 64 bits, so different integers, negative ones included, go into the
    // mix as different values.
    value = static_cast<uint64_t>(static_cast<const TqvSqlIntegerLiteral*>(literal)->Value());
    kind = 1;
  } else if (&literal->ClassType() == &TqvSqlFloatLiteral::ClassInfo) {
    // Read as the rewrite's first copy reads it (a text that does not read
    // stays as it is and raises at first use).
    auto* floating = const_cast<TqvSqlFloatLiteral*>(static_cast<const TqvSqlFloatLiteral*>(literal));
    floating->TryConvert();
    if (!floating->IsConverted())
      return 0;
    // Values that compare equal give one number: both zeros alike.
    const double number = floating->ConvertedValue();
    // Zero leaves value at 0. The bytes of 0.0 and -0.0 differ although the two compare equal, so
    // copying them would give equal literals different numbers.
    if (number != 0)
      std::memcpy(&value, &number, sizeof value);
    kind = 2;
  } else {
    return 0;
  }
  // The value spread over the word, the shape in the low bits; never 0.
  uint64_t print = (value ^ (value >> 29)) * 0xBF58476D1CE4E5B9ULL;
  print ^= print >> 32;
  // Bit 0 is fixed at 1, bit 1 is NOT, the operator starts at bit 2, the kind at bit 12 and the
  // mixed value at bit 16. An integer under NOT with the operator number 3 gives 4096 + 12 + 2 + 1
  // = 4111 in the low 16 bits. The operator number must stay below 1024 to keep clear of the kind.
  // The shift drops the upper bits of the mix and the left side is not included, so equal numbers
  // do not prove equal factors.
  return (print << 16) | (kind << 12) | (static_cast<uint64_t>(comparison.GetOperator()) << 2) | (aNot ? 2 : 0) | 1;
}

}  // namespace

// The number is made once in each pass and kept in the factor, a result of 0 included. Outside a
// pass it is 0, and IsEqual does the full comparison.
uint64_t TqvSqlCondFactor::PassPrint() const
{
  const uint64_t pass = TqvSqlRewritePass::SettledMark();
  if (pass == 0)
    return 0;
  if (fPrintPass != pass) {
    fPrint = ComparisonPrint(fNot, fPredicate.get());
    fPrintPass = pass;
  }
  return fPrint;
}

bool TqvSqlCondFactor::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCondFactor>(aOther);
  if (!other)
    return false;
  // Two factors with one copy number in the running pass came from the same source and have not
  // changed since, as changes clear fCopyPass. The test for the pass matters because numbers of an
  // earlier pass may mean something else.
  if (fCopyOf == other->fCopyOf && fCopyPass == other->fCopyPass && TqvSqlRewritePass::IsSettled(fCopyPass))
    return true;
  if (fNot != other->fNot)
    return false;
  // Comparisons against different literals (the common near-miss of the
  // rewrite's searches) differ by their prints.
  if (const uint64_t print = PassPrint())
    if (const uint64_t otherPrint = other->PassPrint(); otherPrint && otherPrint != print)
      return false;
  // The full walk through both predicates, reached only when the cheaper tests have not settled
  // the question.
  return NodesEqual(fPredicate.get(), other->fPredicate.get());
}

// Under NOT the factor is described as a truth value: no decimals, size 1, type Boolean and no
// locale, whatever the predicate would say.
int32_t TqvSqlCondFactor::GetDecimals(TqvSqlContext* aContext)
{
  return fNot ? 0 : Predicate().GetDecimals(aContext);
}

int32_t TqvSqlCondFactor::GetSize(TqvSqlContext* aContext)
{
  return fNot ? 1 : Predicate().GetSize(aContext);
}

TqvFieldType TqvSqlCondFactor::GetDataType(TqvSqlContext* aContext)
{
  return fNot ? qvtBoolean : Predicate().GetDataType(aContext);
}

void TqvSqlCondFactor::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // Only 1 means NOT; any other number is read as a factor without it.
  fNot = aReader.ReadInt32() == 1;
  fPredicate = aReader.ReadNodeAs<TqvSqlCP>(this);
  ResetConstant();
}

// The flag goes before the predicate, as LoadFromPSM reads them. A factor without a predicate
// cannot be saved: Predicate raises, and by then the flag is already written.
void TqvSqlCondFactor::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(fNot ? 1 : 0);
  aWriter.WriteNode(Predicate());
}

// Works without a predicate as well, giving an empty text or just the NOT.
std::u16string TqvSqlCondFactor::ToString() const
{
  std::u16string predicate = fPredicate ? fPredicate->ToString() : std::u16string();
  // A predicate whose text starts without a blank (NULL IS NULL) must not
  // run into the NOT.
  if (fNot && !predicate.empty() && predicate.front() != u' ')
    predicate.insert(predicate.begin(), u' ');
  return (fNot ? u" NOT" : u"") + predicate;
}

void TqvSqlCondFactor::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                   bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fPredicate.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// Under NOT the result is a truth value and no longer the aggregate itself.
bool TqvSqlCondFactor::IsAggregate(bool aStrict)
{
  return !fNot && Predicate().IsAggregate(aStrict);
}

// Stored nodes carry their class name, so these registrations must be done before a saved
// condition is read back.
void qvsqlCondExpInitialize()
{
  RegisterSqlNodeClass(TqvSqlCondExp::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCondFactor::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCondTerm::ClassInfo);
}

}  // namespace quill
