/*
 * Runs the nested loops of a join, one table per level, and hands the rows that pass the WHERE
 * term to a callback. Execute starts at the last range of the list and each row a table finds
 * comes back through NextLevel, which tests it and runs the next lower level, until level 0
 * delivers. Each range scans by its key relation when that has an index, else by a range built
 * from its filter factors, else without a range. The levels share the context's RangeFilter, and
 * forced factor values, active index and range are set for a scan and taken back after it, also
 * when it throws.
 */
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIs.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpUnique.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/expressions/qvsqlStoredIntegers.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseContext.h"

namespace quill {

using platform::Variant;

namespace {

constexpr TqvSqlRelOp kEq = qvRelOpEqual, kLe = qvRelOpLessEqual, kLt = qvRelOpLess, kGt = qvRelOpGreater,
                       kGe = qvRelOpGreaterEqual, kPrefix = qvRelOpStartsWith, kIn = qvRelOpIn;

// IN counts as equality because its values are run one at a time, each as a range whose two ends
// are the same key.
bool IsEqualityOp(TqvSqlRelOp aOp) noexcept
{
  return aOp == kEq || aOp == kIn;
}

bool IsLowerBoundOp(TqvSqlRelOp aOp) noexcept
{
  return aOp == kGt || aOp == kGe;
}

bool IsUpperBoundOp(TqvSqlRelOp aOp) noexcept
{
  return aOp == kLt || aOp == kLe;
}

// An integer value as it is, without a conversion that could round it.
bool IsExactInteger(const Variant& aValue) noexcept
{
  switch (aValue.Type()) {
    case platform::varShortInt:
    case platform::varByte:
    case platform::varSmallInt:
    case platform::varWord:
    case platform::varInteger:
    case platform::varLongWord:
    case platform::varInt64:
      return true;
    // NULL, text and every other type end here, so the caller keeps evaluating the comparisons row
    // by row.
    default:
      return false;
  }
}

bool IsConstantOrParameter(TqvSqlContext& aContext, TqvSqlNode* aNode)
{
  // The planner asks this for both relations of every comparison it makes:
  // the class questions go by the node classes, not by cross-casts.
  if (auto* list = platform::As<TqvSqlSimpleExpressionList>(aNode)) {
    // A list is constant only when each member is, nested lists included; an empty list passes.
    for (int32_t i = 0; i < list->GetCount(); ++i)
      if (!IsConstantOrParameter(aContext, list->GetExpression(i)))
        return false;
    return true;
  }
  auto* expression = platform::As<TqvSqlSimpleExpression>(aNode);
  return expression && (expression->IsConstant(aContext) || expression->IsParameter());
}

// Evaluates a key value with a bare NULL typed as a Boolean.
void EvaluateKey(TqvSqlContext& aContext, TqvSqlNode* aNode, Variant& aValue)
{
  // A node that is no simple expression yields NULL instead of an error, which the callers then
  // handle like any other NULL key.
  auto* expression = dynamic_cast<TqvSqlSimpleExpression*>(aNode);
  if (!expression) {
    aValue = Variant::Null();
    return;
  }
  // The flag is on only while the data type is worked out. It has to be back at its former value
  // before GetValue runs, and also when GetDataType throws, or later evaluations in this context
  // would run in the wrong mode.
  bool previous = aContext.TypeEvaluation;
  aContext.TypeEvaluation = true;
  try {
    expression->GetDataType(&aContext);
  } catch (...) {
    aContext.TypeEvaluation = previous;
    throw;
  }
  aContext.TypeEvaluation = previous;
  expression->GetValue(aContext, aValue);
}

// Sets the context's filter list for one scan and puts the previous one back.
class TRangeFilterScope {
 public:
  // A null aFilters is a valid setting: NextLevel then tests no filters. Scopes nest with the join
  // levels and must end in reverse order, which holding them as local objects ensures.
  TRangeFilterScope(TqvSqlContext& aContext, TqvSqlNodeList* aFilters)
      : fContext(aContext), fPrevious(aContext.RangeFilter)
  {
    aContext.RangeFilter = aFilters;
  }
  ~TRangeFilterScope() { fContext.RangeFilter = fPrevious; }

 private:
  TqvSqlContext& fContext;
  TqvSqlNodeList* fPrevious;
};

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlKeyRelation

TqvSqlKeySegment& TqvSqlKeyRelation::AddSegment()
{
  return fSegments.emplace_back();
}

TqvSqlKeySegment& TqvSqlKeyRelation::GetSegment(int32_t aIndex)
{
  if (aIndex < 0 || aIndex >= GetSegmentCount())
    throw EqvInternalSQLException(u"Index out of range");
  return fSegments[static_cast<size_t>(aIndex)];
}

// Counts up to the first segment that is no equality, so "=", "=", ">" gives 2 and "=", ">", "="
// gives 1.
int32_t TqvSqlKeyRelation::GetEqualPrefixCount() const noexcept
{
  int32_t count = 0;
  while (count < GetSegmentCount() && IsEqualityOp(fSegments[static_cast<size_t>(count)].Operator))
    ++count;
  return count;
}

bool TqvSqlKeyRelation::IsLastSegmentEquality() const noexcept
{
  return !fSegments.empty() && IsEqualityOp(fSegments.back().Operator);
}

// Closed means that both ends of the last field are limited: by one equality value, or by a second
// operator as in x > 5 AND x < 10. A relation without segments is not closed.
bool TqvSqlKeyRelation::IsLastSegmentClosed() const noexcept
{
  return !fSegments.empty() && (IsEqualityOp(fSegments.back().Operator) || fSegments.back().SecondOperator != 0);
}

bool TqvSqlKeyRelation::HasConstantValues(TqvSqlContext& aContext) const
{
  // Only the first value of the leading segment is looked at; later segments may still depend on
  // other tables.
  return !fSegments.empty() && IsConstantOrParameter(aContext, fSegments.front().Value);
}

// ---------------------------------------------------------------------------
// TqvSqlRowRange

struct TqvSqlRowRange::TBounds {
  // Both point at fLow or fHigh of the range and own nothing, so they are valid only while those
  // lists are neither resized nor refilled.
  const std::vector<Variant>* Low = nullptr;
  const std::vector<Variant>* High = nullptr;
  bool LowInclusive = true;
  bool HighInclusive = true;
  // How many leading key values each end uses. One less than the segment count leaves the last
  // field open at that end.
  int32_t LowCount = 0;
  int32_t HighCount = 0;
  // Length of the text prefix the last key field must start with; 0 means that there is no prefix
  // condition.
  int32_t PartialLength = 0;
};

TqvSqlRowRange::TqvSqlRowRange(IqvSqlTableProxy* aTable) : fTable(aTable), fTableRef(aTable) {}

TqvSqlRowRange::~TqvSqlRowRange() = default;

// Takes ownership. Run turns to these factors only when the key relation cannot be used.
void TqvSqlRowRange::SetFilterFactors(TqvSqlOwned<TqvSqlNodeList> aFactors)
{
  fFilters = std::move(aFactors);
}

void TqvSqlRowRange::ScanTable(TqvSqlContext& aContext, bool aBackwards, const std::function<bool()>& aRow)
{
  // Backwards when the index gives the requested order reversed.
  fTable->FindMatching(aContext, aBackwards, aRow);
}

void TqvSqlRowRange::ScanLevel(TqvSqlContext& aContext, TqvSqlRowRangeList& aList, TqvSqlNodeList* aFilters)
{
  // The scope covers the whole scan, because NextLevel reads the filters from the context for each
  // row the table reports.
  TRangeFilterScope scope(aContext, aFilters);
  ScanTable(aContext, aList.GetBackwards(), [&] { return aList.NextLevel(aContext); });
}

// Works out once what stays the same for all runs of a relation, as an inner level runs again for
// each outer row. RefreshProbeSetup brings the answers up to date at the start of an Execute.
const TqvSqlRowRange::TProbeSetup& TqvSqlRowRange::ProbeSetup()
{
  if (fProbe.Ready)
    return fProbe;
  // Filled as a local copy first: if a call below throws, fProbe is still not ready and the next
  // call starts over.
  TProbeSetup setup;
  setup.Relation = fRelation.get();
  setup.HasIndex = fTable->HasIndex(fRelation->IndexName);
  const int32_t n = fRelation->GetSegmentCount();
  // Force means that the key range alone settles the factor, so it need not be evaluated per row.
  // It holds only if all segments are "=" on fields not flagged StringField and the predicate is
  // not an IS.
  setup.Force = !dynamic_cast<TqvSqlCPIs*>(fRelation->Factor->GetPredicate());
  setup.SameBounds = true;
  for (int32_t i = 0; i < n; ++i) {
    const TqvSqlKeySegment& segment = fRelation->GetSegment(i);
    if (segment.Operator != kEq || segment.StringField)
      setup.Force = false;
    // A second condition puts a different value in fHigh, so the two lists can no longer be handed
    // over as one.
    if (segment.SecondValue && segment.SecondOperator != 0)
      setup.SameBounds = false;
  }
  if (n == 1) {
    const TqvSqlKeySegment& segment = fRelation->GetSegment(0);
    // The two conditions may come in either order: x >= 5 AND x < 10 or x < 10 AND x >= 5.
    const bool closed = (IsLowerBoundOp(segment.Operator) && IsUpperBoundOp(segment.SecondOperator)) ||
                        (IsUpperBoundOp(segment.Operator) && IsLowerBoundOp(segment.SecondOperator));
    // Marks a two-sided range on one stored integer field that may settle two separate factors at
    // once. The predicates must be exactly TqvSqlCPSimple: typeid turns away derived classes,
    // whose evaluation may differ. RunKeyRange still has to check the actual values.
    setup.IntegerRange = closed && segment.SecondValue && segment.SecondFactor &&
                         segment.SecondFactor != fRelation->Factor && !segment.StringField && segment.Field &&
                         SqlIsStoredIntegerType(segment.Field->GetDataType()) &&
                         typeid(*fRelation->Factor->GetPredicate()) == typeid(TqvSqlCPSimple) &&
                         typeid(*segment.SecondFactor->GetPredicate()) == typeid(TqvSqlCPSimple);
  }
  setup.Ready = true;
  fProbe = setup;
  return fProbe;
}

void TqvSqlRowRange::RefreshProbeSetup(TqvSqlContext& aContext)
{
  if (!fProbe.Ready)
    return;
  // The answers belong to one relation object. With another one, or none, everything is dropped
  // and ProbeSetup builds it anew when next asked.
  if (!fRelation || fProbe.Relation != fRelation.get()) {
    fProbe = TProbeSetup();
    return;
  }
  fProbe.HasIndex = fTable->HasIndex(fRelation->IndexName);
  if (!fProbe.DirectChecked)
    return;
  // The direct range's columns, resolved again (the checks that made them
  // direct read the relation alone); any other answer checks anew.
  bool same = !fProbe.DirectSources.empty();
  for (size_t i = 0; i < fProbe.DirectSources.size() && same; ++i) {
    // The static cast relies on CheckDirectRange, which fills DirectSources only after finding a
    // simple expression in each of these segments.
    auto* expression = static_cast<TqvSqlSimpleExpression*>(fRelation->GetSegment(int32_t(i)).Value);
    IqvSqlFieldProxy* field = nullptr;
    same = expression->GetField(&aContext, field) && field == fProbe.DirectSources[i];
  }
  // This is also the way for a relation that was found not to be direct: its DirectSources is
  // empty, so it gets a new check in each Execute, but not for each outer row.
  if (!same) {
    fProbe.DirectChecked = false;
    fProbe.DirectSources.clear();
    fProbe.DirectTargets.clear();
    fProbe.DirectWholeKey = false;
  }
}

bool TqvSqlRowRange::RunsKeyRange()
{
  // The order of the tests matters: ProbeSetup follows fRelation and its Factor without checking
  // them.
  return fRelation && fRelation->Factor && fRelation->GetSegmentCount() > 0 && ProbeSetup().HasIndex;
}

void TqvSqlRowRange::Run(TqvSqlContext& aContext, TqvSqlRowRangeList& aList)
{
  // The index must be made active before a range is set or the direct range is checked, since both
  // work on the table's active key.
  if (RunsKeyRange()) {
    const size_t n = static_cast<size_t>(fRelation->GetSegmentCount());
    // Each run sets every value it reads: the lists are cleared only when
    // their size changes.
    if (fLow.size() != n) {
      fLow.assign(n, Variant::Null());
      fHigh.assign(n, Variant::Null());
    }
    fTable->SetActiveIndex(fRelation->IndexName);
    // Only an IN on the first segment is run value by value. In a later segment it goes through
    // RunKeyRange, where it is bounded like "=".
    if (fRelation->GetSegment(0).Operator == kIn) {
      if (dynamic_cast<TqvSqlSimpleExpressionList*>(fRelation->GetSegment(0).Value))
        RunInValueList(aContext, aList);
      else
        RunInSubQuery(aContext, aList);
    } else {
      RunKeyRange(aContext, aList);
    }
    fUnranged = false;
    return;
  }

  fUnranged = true;
  bool ranged = false;
  // SetBestIndexRange may also remove factors from fFilters, which is why the count is asked again
  // below.
  if (fFilters && fFilters->GetCount() > 0 && SetBestIndexRange(aContext)) {
    ranged = true;
    fUnranged = false;
  }
  if (fUnranged)
    fTable->SetActiveIndex(u"");
  TqvSqlNodeList* filters = fFilters && fFilters->GetCount() > 0 ? fFilters.get() : nullptr;
  // For USING and NATURAL joins the filters are not tested row by row, though they may already
  // have narrowed the scan; the rows are then judged by the term in NextLevel.
  if (OwnerJoin && (OwnerJoin->HasUsingColumns() || OwnerJoin->IsNatural()))
    filters = nullptr;
  try {
    ScanLevel(aContext, aList, filters);
  } catch (...) {
    // The range is cancelled on both ways out, but only if one was set in this run.
    if (ranged)
      fTable->CancelRange();
    throw;
  }
  if (ranged)
    fTable->CancelRange();
}

// Fills fLow with the first value of each segment and fHigh with the second where there is one.
// The names do not say which is smaller: x < 10 AND x > 5 gives fLow 10 and fHigh 5, and
// GetRangeBounds sorts out the sides. Returns false when a NULL key means that no row can match.
bool TqvSqlRowRange::EvaluateKeyValues(TqvSqlContext& aContext)
{
  int32_t n = fRelation->GetSegmentCount();
  bool rows = true;
  for (int32_t i = 0; i < n; ++i) {
    TqvSqlKeySegment& segment = fRelation->GetSegment(i);
    Variant value;
    EvaluateKey(aContext, segment.Value, value);
    fLow[static_cast<size_t>(i)] = value;
    fHigh[static_cast<size_t>(i)] = value;
    // NULL is a usable key only where NullKey is set. A segment with a second value is judged in
    // the second pass, when both of its values are known.
    if (value.IsNull() && !segment.NullKey && !segment.SecondValue)
      rows = false;
  }
  for (int32_t i = 0; i < n; ++i) {
    TqvSqlKeySegment& segment = fRelation->GetSegment(i);
    if (!segment.SecondValue || segment.SecondOperator == 0)
      continue;
    Variant value;
    EvaluateKey(aContext, segment.SecondValue, value);
    fHigh[static_cast<size_t>(i)] = value;
    // The second condition's NULL flag replaces the first's: neither bound
    // of a two-sided range accepts NULL.
    if (value.IsNull() || fLow[static_cast<size_t>(i)].IsNull())
      rows = false;
  }
  return rows;
}

// Turns the operators of the last segment into two ends in index order; the segments before it
// serve as equal keys for both ends. For x < 10 AND x > 5 the low end becomes fHigh with 5 and the
// high end fLow with 10, both exclusive. False means that the operator has no range, and the
// caller then reads no rows.
bool TqvSqlRowRange::GetRangeBounds(TBounds& aBounds) const
{
  int32_t n = fRelation->GetSegmentCount();
  const TqvSqlKeySegment& last = const_cast<TqvSqlKeyRelation&>(*fRelation).GetSegment(n - 1);
  TqvSqlRelOp p = last.Operator;
  // A second operator counts only together with a second value.
  TqvSqlRelOp s = last.SecondValue ? last.SecondOperator : 0;
  // The ascending form; a descending segment swaps the two sides.
  const std::vector<Variant>* low = &fLow;
  const std::vector<Variant>* high = &fLow;
  bool lowInclusive = true, highInclusive = true;
  int32_t lowCount = n, highCount = n, partial = 0;
  switch (p) {
    case kEq:
    case kIn:
      high = &fHigh;
      break;
    case kLe:
    case kLt:
      highInclusive = p == kLe;
      if (s == kGt || s == kGe) {
        low = &fHigh;
        lowInclusive = s == kGe;
      } else {
        // No lower condition: for a = 3 AND b < 10 the low end uses one value of two, so the range
        // starts at the first entry with a = 3.
        lowCount = n - 1;
      }
      break;
    case kGt:
    case kGe:
      lowInclusive = p == kGe;
      if (s == kLe || s == kLt) {
        high = &fHigh;
        highInclusive = s == kLe;
      } else {
        highCount = n - 1;
      }
      break;
    case kPrefix:
      // Both ends hold only the leading equal fields; the text in the last field is applied
      // through its length. For 'abc' the partial length is 3.
      lowCount = highCount = n - 1;
      partial = fLow[static_cast<size_t>(n - 1)].IsNull()
                    ? 0
                    : static_cast<int32_t>(fLow[static_cast<size_t>(n - 1)].AsString().size());
      break;
    default:
      return false;
  }
  // In a descending field the larger values come first. For b > 5 the ascending form has 5 as its
  // low end and an open high end; swapped, the range starts open at the largest value and ends
  // before 5. Equality and prefix look the same from both sides and need no swap.
  if (!last.Ascending && p != kEq && p != kIn && p != kPrefix) {
    std::swap(low, high);
    std::swap(lowInclusive, highInclusive);
    std::swap(lowCount, highCount);
  }
  aBounds.Low = low;
  aBounds.High = high;
  aBounds.LowInclusive = lowInclusive;
  aBounds.HighInclusive = highInclusive;
  aBounds.LowCount = lowCount;
  aBounds.HighCount = highCount;
  aBounds.PartialLength = partial;
  return true;
}

// Compares the keys with the limits of integer fields before the table has to store them in the
// field's type. False means that no row can match; otherwise a bound that excludes nothing may be
// dropped by lowering its count. NULL and non-numeric values are passed on unchecked.
bool TqvSqlRowRange::KeyValuesFitTypes(TBounds& aBounds) const
{
  int32_t n = fRelation->GetSegmentCount();
  for (int32_t i = 0; i < n; ++i) {
    const TqvSqlKeySegment& segment = const_cast<TqvSqlKeyRelation&>(*fRelation).GetSegment(i);
    TqvSqlIntegerRange range;
    if (!segment.Field || !SqlIntegerRange(segment.Field->GetDataType(), range))
      continue;
    const double min = static_cast<double>(range.Low);
    const double max = static_cast<double>(range.High);
    bool isLast = i == n - 1;
    // For a type that holds -32768 to 32767, x = 40000 can meet no row, so the whole range is
    // given up.
    if (!isLast || IsEqualityOp(segment.Operator)) {
      const Variant& value = fLow[static_cast<size_t>(i)];
      if (!value.IsNull() && SqlIsNumericValue(value)) {
        double d = value.AsDouble();
        if (d < min || d > max)
          return false;
      }
      continue;
    }
    // An inequality bound: one that admits every key on its side is
    // dropped, one that admits none leaves no rows. The first key of a
    // descending segment holds its largest value: its low bound is the
    // upper one.
    const bool descending = !segment.Ascending;
    const double first = descending ? max : min;
    const double last = descending ? min : max;
    // True when aValue comes after aEnd in the order of the index, whichever way the field is
    // sorted.
    const auto beyond = [descending](double aValue, double aEnd) {
      return descending ? aValue < aEnd : aValue > aEnd;
    };
    if (aBounds.LowCount == n) {
      const Variant& value = (*aBounds.Low)[static_cast<size_t>(i)];
      if (!value.IsNull() && SqlIsNumericValue(value)) {
        double d = value.AsDouble();
        // With the limits -32768 to 32767, x > 40000 lies past the last key, and x > 32767
        // excludes the last key itself: neither leaves a row.
        if (beyond(d, last) || (d == last && !aBounds.LowInclusive))
          return false;
        // The bound lies before the first possible key, as in x > -40000, so this end is opened
        // instead of passing on a value the type cannot hold.
        if (beyond(first, d))
          aBounds.LowCount = n - 1;
      }
    }
    if (aBounds.HighCount == n) {
      const Variant& value = (*aBounds.High)[static_cast<size_t>(i)];
      if (!value.IsNull() && SqlIsNumericValue(value)) {
        double d = value.AsDouble();
        // The mirror case for the high end: x < -40000 and x < -32768 leave nothing, while x <
        // 40000 only loses its bound below.
        if (beyond(first, d) || (d == first && !aBounds.HighInclusive))
          return false;
        if (beyond(d, last))
          aBounds.HighCount = n - 1;
      }
    }
  }
  return true;
}

// Finds out whether the key can be taken straight from columns of other tables, without evaluating
// expressions into fLow and fHigh. The result is non-empty DirectTargets. Needs the relation's
// index to be active.
void TqvSqlRowRange::CheckDirectRange(TqvSqlContext& aContext)
{
  // Set before any early return, so that a negative answer is remembered too and not worked out
  // again for each outer row.
  fProbe.DirectChecked = true;
  auto* table = dynamic_cast<TqvSqlTableProxy*>(fTable);
  if (!table || !fProbe.SameBounds)
    return;
  std::vector<TqvSqlFieldProxy*> sources;
  const int32_t n = fRelation->GetSegmentCount();
  for (int32_t i = 0; i < n; ++i) {
    const TqvSqlKeySegment& segment = fRelation->GetSegment(i);
    auto* expression = dynamic_cast<TqvSqlSimpleExpression*>(segment.Value);
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlFac* single = expression ? expression->GetSingleFactor() : nullptr;
    // The value must be the bare column: a minus sign or a longer expression would make the key
    // differ from what the field holds. The exact type test is what permits the static cast below.
    if (segment.Operator != kEq || segment.NullKey || !single || single->GetUnaryMinus() ||
        !expression->GetField(&aContext, field) || !field || typeid(*field) != typeid(TqvSqlFieldProxy))
      return;
    // A column of the scanned table itself changes with each row of the scan and cannot serve as
    // its fixed key.
    IqvSqlTableProxy* source = field->GetTableProxy();
    if (!source || source == fTable || source->IsSystemTable())
      return;
    sources.push_back(static_cast<TqvSqlFieldProxy*>(field));
  }
  std::vector<TqvSqlFieldProxy*> targets = table->EqualRangeTargets(sources);
  // The key fields must be the relation's own columns, segment by segment.
  for (size_t i = 0; i < targets.size(); ++i)
    if (fRelation->GetSegment(int32_t(i)).Field != targets[i])
      return;
  if (targets.size() != sources.size())
    return;
  // Two segments on an index of three fields are not a whole key: several rows may share them, so
  // a range is needed.
  fProbe.DirectWholeKey = int32_t(targets.size()) == table->ActiveKeyFieldCount();
  // Stored only after all checks have passed, so sources and targets stay paired by segment.
  fProbe.DirectSources = std::move(sources);
  fProbe.DirectTargets = std::move(targets);
}

// Tries the cheapest way first: a single probe with a whole key, then a range taken from the outer
// row's columns, then a range from evaluated values. Factors forced for the scan must be cleared
// on every way out, or they would keep that answer in later evaluations.
void TqvSqlRowRange::RunKeyRange(TqvSqlContext& aContext, TqvSqlRowRangeList& aList)
{
  TqvSqlCondFactor* factor = fRelation->Factor;
  if (!fProbe.DirectChecked)
    CheckDirectRange(aContext);
  if (!fProbe.DirectTargets.empty()) {
    // The join's common case: the outer row's integer columns are the key.
    // A NULL among them meets no row.
    auto* table = static_cast<TqvSqlTableProxy*>(fTable);
    const bool force = fProbe.Force;
    // The key range decides the whole term and nobody reads the rows (a
    // COUNT(*) of the matches).
    const bool countOnly =
        force && aList.RowsUnread && aList.GetLevel() == 0 && !aList.KeepUnmatched && aList.TermIsOnly(factor);
    if (fProbe.DirectWholeKey && !countOnly) {
      // A whole key: where its index holds each key once, one descent gives
      // the row, without a range set and walked.
      if (force)
        factor->ForceTrue();
      int32_t probed = -1;
      try {
        // The probe does not go through ScanLevel, so the empty filter setting is made here.
        TRangeFilterScope scope(aContext, nullptr);
        probed = table->ProbeEqualFrom(fProbe.DirectSources, fProbe.DirectTargets,
                                       [&] { return aList.NextLevel(aContext); });
      } catch (...) {
        fTable->SetActiveIndex(u"");
        if (force)
          factor->ClearForcedValue();
        throw;
      }
      if (force)
        factor->ClearForcedValue();
      // Zero or more means that the probe has answered, even if it found no row. A negative result
      // falls through to the range below, which then does the whole work.
      if (probed >= 0)
        return;
      // The index holds duplicates, or a filter is set: ranges from now on.
      fProbe.DirectWholeKey = false;
    }
    // Comes before ForceTrue, so that leaving here needs no clean-up.
    if (!table->SetEqualRangeFrom(fProbe.DirectSources, fProbe.DirectTargets))
      return;
    if (force)
      factor->ForceTrue();
    try {
      // Only counted: the index entries are counted alone.
      if (countOnly) {
        TRangeFilterScope scope(aContext, nullptr);
        // Counted in the index where the owner takes them as a number.
        int64_t count = 0;
        // CountKeys may decline; then each index entry goes through NextLevel, where the forced
        // factor is the whole term and no column has to be read.
        if (aList.CountedRows && table->CountKeys(count))
          aList.ReportCountedRows(count);
        else
          table->ScanKeys(aList.GetBackwards(), [&] { return aList.NextLevel(aContext); });
      } else {
        ScanLevel(aContext, aList, nullptr);
      }
    } catch (...) {
      fTable->SetActiveIndex(u"");
      if (force)
        factor->ClearForcedValue();
      fTable->CancelRange();
      throw;
    }
    if (force)
      factor->ClearForcedValue();
    fTable->CancelRange();
    return;
  }
  // The keys are evaluated while no factor is forced yet.
  if (!EvaluateKeyValues(aContext))
    return;
  int32_t n = fRelation->GetSegmentCount();
  const TProbeSetup& setup = ProbeSetup();
  const bool force = setup.Force;
  TBounds bounds;
  // The order is fixed: KeyValuesFitTypes reads and adjusts the ends that GetRangeBounds has just
  // set.
  if (!GetRangeBounds(bounds) || !KeyValuesFitTypes(bounds))
    return;
  if (bounds.PartialLength > 0 && !PrefixRangeUsable()) {
    // The key is collated: texts with the prefix are spread over its order.
    // The range keeps the leading "=" fields and the term picks the rows.
    bounds.PartialLength = 0;
    bounds.LowCount = bounds.HighCount = n - 1;
  }
  if (force) {
    // A NULL first key can pass EvaluateKeyValues when NullKey is set; the factor is then forced
    // false instead of true.
    if (fLow[0].IsNull() || fHigh[0].IsNull())
      factor->ForceFalse();
    else
      factor->ForceTrue();
  }
  // Both ends kept (a bound past the type's range is dropped and lets NULL
  // keys in) and given as integers: the range holds exactly the rows both
  // comparisons accept.
  TqvSqlCondFactor* second = nullptr;
  // For x >= 5 AND x < 10 both counts are 1 and both keys are integers, so neither comparison is
  // evaluated per row. With 5.5 as a bound the key might be rounded to the field's type, so both
  // comparisons stay active.
  if (!force && setup.IntegerRange && bounds.LowCount == n && bounds.HighCount == n && bounds.PartialLength == 0 &&
      IsExactInteger(fLow[0]) && IsExactInteger(fHigh[0])) {
    second = fRelation->GetSegment(0).SecondFactor;
    factor->ForceTrue();
    second->ForceTrue();
  }
  // When second is set the first factor was forced as well, so both are cleared; with force alone
  // only the first is.
  const auto clearForced = [&] {
    if (force || second)
      factor->ClearForcedValue();
    if (second)
      second->ClearForcedValue();
  };
  try {
    // Equal ends are handed as one list: the table builds one bound.
    const std::vector<Variant>& high =
        setup.SameBounds && bounds.Low == &fLow && bounds.High == &fHigh ? fLow : *bounds.High;
    fTable->SetRange(*bounds.Low, high, bounds.LowCount, bounds.HighCount, bounds.LowInclusive,
                     bounds.HighInclusive, bounds.PartialLength);
    ScanLevel(aContext, aList, nullptr);
  } catch (...) {
    fTable->SetActiveIndex(u"");
    clearForced();
    fTable->CancelRange();
    throw;
  }
  clearForced();
  fTable->CancelRange();
}

bool TqvSqlRowRange::PrefixRangeUsable()
{
  // Asked for every key-range run (each outer row of a join): the index
  // description is read once per index and segment count.
  int32_t count = fRelation->GetSegmentCount();
  // The answer is kept for the last index name and segment count, a negative one included; a
  // change of either reads the description again.
  if (count == fPrefixSegmentCount && fRelation->IndexName == fPrefixIndexName)
    return fPrefixUsable;
  int32_t duplicates = 0;
  std::u16string description;
  std::vector<TqvSqlIndexSegmentInfo> segments;
  bool filtered = false;
  bool usable = false;
  if (fTable->GetIndexInfo(fRelation->IndexName, duplicates, description, segments, filtered)) {
    // The prefix belongs to the last segment of the relation, so only that index field has to be
    // ordered by prefix.
    size_t last = static_cast<size_t>(count - 1);
    usable = last < segments.size() && segments[last].PrefixOrdered;
  }
  fPrefixIndexName = fRelation->IndexName;
  fPrefixSegmentCount = count;
  fPrefixUsable = usable;
  return usable;
}

// Limits only the first key field, even if the relation has more segments; the term tests the
// rest. The range is left in place: the next value replaces it and the caller cancels it after the
// last one.
void TqvSqlRowRange::ScanSingleValue(TqvSqlContext& aContext, TqvSqlRowRangeList& aList, const Variant& aValue)
{
  fLow[0] = aValue;
  fHigh[0] = aValue;
  fTable->SetRange(fLow, fHigh, 1, 1, true, true, 0);
  ScanLevel(aContext, aList, nullptr);
}

void TqvSqlRowRange::RunInValueList(TqvSqlContext& aContext, TqvSqlRowRangeList& aList)
{
  auto* list = static_cast<TqvSqlSimpleExpressionList*>(fRelation->GetSegment(0).Value);
  // The first expression's locale decides for the whole list which texts count as equal.
  const TqvLocaleDescriptor* locale = list->GetCount() > 0 ? list->GetExpression(0)->GetLocale(&aContext) : nullptr;
  TqvSqlUniqueVariantList seen(locale);
  try {
    for (int32_t i = 0; i < list->GetCount(); ++i) {
      Variant value;
      EvaluateKey(aContext, list->GetExpression(i), value);
      // A comparison with NULL is never true, so a NULL in the list adds no rows.
      if (value.IsNull())
        continue;
      // Trailing blanks go before the duplicate test, so that 'ab' and 'ab ' are one value and not
      // two scans.
      if (value.Type() == platform::varString && fRelation->GetSegment(0).StringField) {
        std::u16string text = value.AsString();
        while (!text.empty() && text.back() == u' ')
          text.pop_back();
        value = Variant(text);
      }
      // Without this, IN (3, 3, 5) would deliver the rows with 3 twice.
      if (!seen.Add(value))
        continue;
      ScanSingleValue(aContext, aList, value);
    }
  } catch (...) {
    fTable->CancelRange();
    throw;
  }
  fTable->CancelRange();
}

void TqvSqlRowRange::RunInSubQuery(TqvSqlContext& aContext, TqvSqlRowRangeList& aList)
{
  IqvSqlSelect* select = platform::Supports<IqvSqlSelect>(fRelation->GetSegment(0).Value);
  if (!select)
    return;
  IqvSqlTableProxy* result = select->SharedRun(aContext).OpenAsTable(aContext);
  if (!result || result->GetFieldCount() == 0)
    return;
  IqvSqlFieldProxy* column = result->GetField(0);
  uint32_t locale = static_cast<uint32_t>(column->GetCodePage());
  // The values are read before the first key range runs: checking a row
  // can ask the same sub-query again (the IN factor is still a filter),
  // and its key search moves the result's cursor and range.
  std::vector<Variant> values;
  for (bool ok = result->First(); ok; ok = result->Next()) {
    Variant value;
    column->GetValue(value);
    if (value.IsNull())
      continue;
    // A value equal to the previous one, or not comparable with it, is
    // passed over.
    if (!values.empty()) {
      // Only the last kept value is compared, so duplicates are found where equal values follow
      // each other: 3, 3, 5 becomes 3, 5.
      int order = SqlCompareVariants(value, values.back(), locale, 0);
      if (order == qvSqlOrderEqual || order == qvSqlOrderNotComparable)
        continue;
    }
    values.push_back(std::move(value));
  }
  try {
    for (const Variant& value : values)
      ScanSingleValue(aContext, aList, value);
  } catch (...) {
    fTable->CancelRange();
    throw;
  }
  fTable->CancelRange();
}

// Collects the filters that compare a field of this table with a value, picks the index whose
// leading fields they cover best and sets a range on it. Returns false, with no range set, if no
// index has a usable first field.
bool TqvSqlRowRange::SetBestIndexRange(TqvSqlContext& aContext)
{
  struct TFound {
    TqvSqlCondFactor* Factor;
    IqvSqlFieldProxy* Field;
    TqvSqlRelOp Operator;
    TqvSqlNode* Value;
  };
  std::vector<TFound> conditions;
  // The counter moves on only when a factor is kept; after a removal the next factor already
  // stands at the same position.
  for (int32_t i = 0; i < fFilters->GetCount();) {
    auto* factor = dynamic_cast<TqvSqlCondFactor*>(fFilters->GetItem(i));
    TFound found{factor, nullptr, 0, nullptr};
    bool direct = true, sameCase = false, nullMatch = false;
    bool ok = false;
    try {
      ok = factor && factor->GetKeyCondition(&aContext, fTable, direct, found.Field, found.Operator, found.Value,
                                             sameCase, nullMatch);
    } catch (const std::exception&) {
      // A factor that cannot say is dropped from the filters.
      std::vector<TqvSqlNode*> items;
      for (int32_t k = 0; k < fFilters->GetCount(); ++k)
        items.push_back(fFilters->GetItem(k));
      bool owns = fFilters->GetOwnsItems();
      // Ownership is switched off while the list is emptied, or Clear would free the factors that
      // are put back. The dropped factor is then freed by hand if the list owned it.
      fFilters->SetOwnsItems(false);
      fFilters->Clear();
      fFilters->SetOwnsItems(owns);
      for (size_t k = 0; k < items.size(); ++k) {
        if (static_cast<int32_t>(k) != i)
          fFilters->Add(items[k]);
        else if (owns)
          platform::TFreeObject()(items[k]);
      }
      continue;
    }
    if (ok && found.Field && found.Value)
      conditions.push_back(found);
    ++i;
  }
  auto fieldNo = [&](IqvSqlFieldProxy* aField) {
    for (int32_t f = 0; f < fTable->GetFieldCount(); ++f)
      if (fTable->GetField(f) == aField)
        return f;
    return -1;
  };
  auto findOp = [&](int32_t aFieldNo, std::initializer_list<TqvSqlRelOp> aOps) -> const TFound* {
    // The first match in filter order wins. Of x > 3 AND x > 7 only the first becomes a bound; the
    // other is left to the row tests.
    for (const TFound& c : conditions)
      if (fieldNo(c.Field) == aFieldNo && std::find(aOps.begin(), aOps.end(), c.Operator) != aOps.end())
        return &c;
    return nullptr;
  };

  int32_t bestIndex = -1, bestCount = 0;
  std::vector<TqvSqlIndexSegmentInfo> bestSegments;
  bool bestHasInequality = false;
  for (int32_t x = 0; x < fTable->GetIndexCount(); ++x) {
    std::u16string name = fTable->GetIndexName(x);
    int32_t duplicates = 0;
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    bool filtered = false;
    // A filtered index is skipped because it may lack rows that the query needs.
    if (!fTable->GetIndexInfo(name, duplicates, description, segments, filtered) || filtered)
      continue;
    int32_t count = 0;
    // With an index on a, b, c and the conditions a = 1, b > 5 and c = 2, this loop counts a, and
    // the inequality below adds b. The condition on c cannot narrow the range, as c is ordered
    // only within each b.
    while (count < static_cast<int32_t>(segments.size()) && findOp(segments[static_cast<size_t>(count)].FieldNo, {kEq}))
      ++count;
    bool inequality = false;
    // Only an ascending field may take the inequality: the ends are built below without the swap
    // GetRangeBounds makes for descending ones.
    if (count < static_cast<int32_t>(segments.size()) && segments[static_cast<size_t>(count)].Ascending &&
        findOp(segments[static_cast<size_t>(count)].FieldNo, {kLe, kLt, kGt, kGe})) {
      ++count;
      inequality = true;
    }
    // On equal counts the earlier index stays. An index with count 0 is never chosen.
    if (count > bestCount) {
      bestCount = count;
      bestIndex = x;
      bestSegments = segments;
      bestHasInequality = inequality;
    }
  }
  if (bestIndex < 0)
    return false;

  fTable->SetActiveIndex(fTable->GetIndexName(bestIndex));
  size_t n = static_cast<size_t>(bestCount);
  fLow.assign(n, Variant::Null());
  fHigh.assign(n, Variant::Null());
  int32_t equalCount = bestHasInequality ? bestCount - 1 : bestCount;
  for (int32_t i = 0; i < equalCount; ++i) {
    // Cannot be null: the index was picked because the same search found an equality for each of
    // these fields.
    const TFound* c = findOp(bestSegments[static_cast<size_t>(i)].FieldNo, {kEq});
    Variant value;
    EvaluateKey(aContext, c->Value, value);
    fLow[static_cast<size_t>(i)] = value;
    fHigh[static_cast<size_t>(i)] = value;
  }
  bool lowInclusive = true, highInclusive = true;
  int32_t lowCount = bestCount, highCount = bestCount;
  if (bestHasInequality) {
    int32_t fieldNo = bestSegments[n - 1].FieldNo;
    // At least one of the two exists. With a = 1 AND b > 5 the low end uses both values and
    // excludes 5, and the high end uses only a = 1.
    const TFound* upper = findOp(fieldNo, {kLe, kLt});
    const TFound* lower = findOp(fieldNo, {kGt, kGe});
    if (upper) {
      EvaluateKey(aContext, upper->Value, fHigh[n - 1]);
      highInclusive = upper->Operator == kLe;
    } else {
      highCount = bestCount - 1;
    }
    if (lower) {
      EvaluateKey(aContext, lower->Value, fLow[n - 1]);
      lowInclusive = lower->Operator == kGe;
    } else {
      lowCount = bestCount - 1;
    }
  }
  fTable->SetRange(fLow, fHigh, lowCount, highCount, lowInclusive, highInclusive, 0);
  return true;
}

// ---------------------------------------------------------------------------
// TqvSqlRowRangeList

TqvSqlRowRangeList::~TqvSqlRowRangeList()
{
  // Clear lets go of shared key relations first; destroying the entries directly would free
  // relations that belong to another list.
  Clear();
}

void TqvSqlRowRangeList::Reserve()
{
  // Room first: once there is, adding cannot fail half-way (the range
  // would be freed by the caller's pointer and by the list).
  if (fRanges.size() == fRanges.capacity())
    fRanges.reserve(fRanges.empty() ? 2 : fRanges.size() * 2);
}

TqvSqlRowRange* TqvSqlRowRangeList::Add(std::unique_ptr<TqvSqlRowRange> aRange)
{
  Reserve();
  fRanges.push_back({std::move(aRange), false});
  return fRanges.back().Range.get();
}

// The new range becomes level 0, the innermost loop, and the ranges already there move one level
// outwards.
TqvSqlRowRange* TqvSqlRowRangeList::InsertFirst(std::unique_ptr<TqvSqlRowRange> aRange)
{
  Reserve();
  fRanges.insert(fRanges.begin(), TEntry{std::move(aRange), false});
  return fRanges.front().Range.get();
}

// Despite the name nothing is destroyed: the range leaves the list and the caller must free it.
// GetRange is called only for its index check.
TqvSqlRowRange* TqvSqlRowRangeList::Delete(int32_t aIndex)
{
  GetRange(aIndex);
  TqvSqlRowRange* range = fRanges[static_cast<size_t>(aIndex)].Range.release();
  fRanges.erase(fRanges.begin() + aIndex);
  return range;
}

// A shared relation is owned by the list it was assigned from, so the range has to give it up
// before it is destroyed.
void TqvSqlRowRangeList::Clear()
{
  for (TEntry& entry : fRanges)
    if (entry.Shared && entry.Range)
      entry.Range->ReleaseKeyRelation();
  fRanges.clear();
}

TqvSqlRowRange* TqvSqlRowRangeList::GetRange(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetCount())
    throw EqvInternalSQLException(u"Index out of range");
  return fRanges[static_cast<size_t>(aIndex)].Range.get();
}

// Copies tables and join settings but not the filter factors, and shares the key relations instead
// of copying them. The source's relations must therefore outlive their use here.
void TqvSqlRowRangeList::Assign(const TqvSqlRowRangeList& aSource)
{
  Clear();
  for (const TEntry& source : aSource.fRanges) {
    auto range = std::make_unique<TqvSqlRowRange>(source.Range->GetTable());
    range->JoinedTo = source.Range->JoinedTo;
    range->OptionalSide = source.Range->OptionalSide;
    bool shared = source.Range->GetKeyRelation() != nullptr;
    // The shared relation is the source's: nothing may fail once the copy
    // holds it (the copy would free it).
    Reserve();
    if (shared)
      range->SetKeyRelation(std::unique_ptr<TqvSqlKeyRelation>(source.Range->GetKeyRelation()));
    Add(std::move(range));
    // Marked right after Add, with nothing in between that can throw; from here on Clear knows
    // that the relation is not this list's own.
    fRanges.back().Shared = shared;
  }
  KeepUnmatched = aSource.KeepUnmatched;
}

bool TqvSqlRowRangeList::ContainsTable(const IqvSqlTableProxy* aTable) const
{
  return std::any_of(fRanges.begin(), fRanges.end(), [&](const TEntry& e) { return e.Range->GetTable() == aTable; });
}

bool TqvSqlRowRangeList::HasRelationFromFactor(const TqvSqlCondFactor* aFactor) const
{
  return std::any_of(fRanges.begin(), fRanges.end(), [&](const TEntry& e) {
    return e.Range->GetKeyRelation() && e.Range->GetKeyRelation()->Factor == aFactor;
  });
}

// Returns the lowest level whose key values read the given table, or -1 if none does. A missing
// second value is null, for which both casts fail and the answer is no.
int32_t TqvSqlRowRangeList::FindLevelReferencingTable(TqvSqlContext& aContext, IqvSqlTableRef* aTable) const
{
  auto reads = [&](TqvSqlNode* aNode) {
    if (auto* expression = dynamic_cast<TqvSqlSimpleExpression*>(aNode))
      return expression->ReferencesTableRef(&aContext, aTable);
    if (auto* list = dynamic_cast<TqvSqlSimpleExpressionList*>(aNode))
      return list->ReferencesTableRef(&aContext, aTable);
    return false;
  };
  for (int32_t i = 0; i < GetCount(); ++i) {
    TqvSqlKeyRelation* relation = fRanges[static_cast<size_t>(i)].Range->GetKeyRelation();
    if (!relation)
      continue;
    for (int32_t s = 0; s < relation->GetSegmentCount(); ++s) {
      TqvSqlKeySegment& segment = relation->GetSegment(s);
      if (reads(segment.Value) || reads(segment.SecondValue))
        return i;
    }
  }
  return -1;
}

void TqvSqlRowRangeList::Execute(TqvSqlContext& aContext, TqvSqlCondTerm* aTerm, bool aBackwards, void* aRowData,
                                 TqvSqlRowRangeCallback aCallback, void* aUserData)
{
  fBackwards = aBackwards;
  fTerm = aTerm;
  if (aTerm) {
    // Short lists use the array inside the object, which saves filling a vector for each Execute.
    if (fRanges.size() <= kLevelsInPlace) {
      for (size_t i = 0; i < fRanges.size(); ++i)
        fLevelsInPlace[i] = fRanges[i].Range->GetTableRef();
      aTerm->AssignRowRangeLevels(&aContext, TqvSqlRowRangeTablesView(fLevelsInPlace, fRanges.size()));
    } else {
      fLevelTables.clear();
      for (const TEntry& entry : fRanges)
        fLevelTables.push_back(entry.Range->GetTableRef());
      aTerm->AssignRowRangeLevels(&aContext, fLevelTables);
    }
  }
  // Must precede the first RunLevel: columns or indexes may have changed since the setup was
  // remembered.
  for (const TEntry& entry : fRanges)
    entry.Range->RefreshProbeSetup(aContext);
  fCallback = std::move(aCallback);
  fRowData = aRowData;
  fUserData = aUserData;
  fRowsVisited = 0;
  // The last range is the outermost loop. An empty list gives -1: nothing runs and the callback is
  // not called.
  fLevel = GetCount() - 1;
  if (fLevel >= 0)
    RunLevel(aContext);
}

void TqvSqlRowRangeList::RunLevel(TqvSqlContext& aContext)
{
  // Starts anew for each outer row, so at level 0 it tells whether this outer row has found a
  // partner.
  fRowProduced = false;
  TqvSqlRowRange* range = GetRange(fLevel);
  range->Run(aContext, *this);
  // An outer row without a match is still delivered once, with the inner table's record cleared.
  if (KeepUnmatched && fLevel == 0 && !fRowProduced) {
    range->GetTable()->ClearRecord();
    if (!Stop && fCallback)
      fCallback(fRowData, fUserData);
  }
}

// If the factor is the only one, forcing it decides the whole term; otherwise the rows would still
// have to be tested.
bool TqvSqlRowRangeList::TermIsOnly(const TqvSqlCondFactor* aFactor) const
{
  return fTerm && fTerm->GetFactorCount() == 1 && fTerm->GetFactor(0) == aFactor;
}

// Called for each row found at the current level. True asks the scan to go on, also when the row
// was turned down; false ends it.
bool TqvSqlRowRangeList::NextLevel(TqvSqlContext& aContext)
{
  if (TqvSqlNodeList* filters = aContext.RangeFilter) {
    for (int32_t i = 0; i < filters->GetCount(); ++i) {
      auto* factor = dynamic_cast<TqvSqlCondFactor*>(filters->GetItem(i));
      // An unknown result counts like false: the row is skipped and the scan continues.
      if (factor && factor->GetTruthValue(aContext) != qvSqlTrue)
        return true;
    }
  }
  // Counts the rows of all levels together, leaving out those the filters rejected, and looks at
  // the timeout once in 1024.
  if (++fRowsVisited % 1024 == 0)
    TimeoutCheck();
  if (fLevel > 0) {
    // Testing the term early saves the inner loops for an outer row that already fails. With
    // KeepUnmatched the row must go down regardless, since level 0 decides whether it is delivered
    // unmatched.
    if (KeepUnmatched || !fTerm || fTerm->GetTruthValueFromLevel(fLevel, aContext) == qvSqlTrue) {
      --fLevel;
      struct TLevelBack {
        int32_t& Level;
        // Done in a destructor so that the level is also right again when an inner scan throws.
        ~TLevelBack() { ++Level; }
      } back{fLevel};
      // The inner level's filters are its own; the outer ones come back
      // for the next outer row.
      TRangeFilterScope scope(aContext, nullptr);
      RunLevel(aContext);
    }
    return !Stop;
  }
  bool result = true;
  if (!fTerm || fTerm->GetTruthValue(aContext) == qvSqlTrue) {
    if (!Stop && fCallback)
      result = fCallback(fRowData, fUserData);
    // Set when the term accepts the row, whatever the callback returns, so RunLevel adds no
    // unmatched row after it.
    fRowProduced = true;
  }
  // Stop may be set during the callback and outweighs its answer.
  return Stop ? false : result;
}

bool TqvSqlRowRangeList::ReportCountedRows(int64_t aCount)
{
  // With nothing counted fRowProduced stays false, just as after a scan without rows.
  if (aCount <= 0)
    return !Stop;
  // Checks the timeout when the sum passes a multiple of 1024: 1000 rows plus 30 goes from 0 to 1
  // and checks, 1000 plus 20 does not.
  if ((fRowsVisited + aCount) / 1024 != fRowsVisited / 1024)
    TimeoutCheck();
  fRowsVisited += aCount;
  fRowProduced = true;
  bool result = true;
  if (!Stop && CountedRows)
    result = CountedRows(aCount);
  return Stop ? false : result;
}

}  // namespace quill
