// A SELECT used by an expression: the scalar value, EXISTS, IN, MATCH and
// the quantified comparisons over its result, the type of its first column
// and the questions the condition analysis asks of it (correlation, tables
// and columns it reads). Where in a statement it lies and whether it reads
// variables: qvsqlSelectPlace.cpp.
//
// IN, ALL and ANY answer under the SQL standard's NULL rules:
//   x IN q    TRUE when a row equals x; else UNKNOWN when x is NULL or a
//             row is NULL (and q has rows); else FALSE.
//   x op ALL  FALSE when a row fails; else UNKNOWN when x or a row is NULL;
//             else TRUE (TRUE for no rows, whatever x is).
//   x op ANY  TRUE when a row holds; else UNKNOWN when x or a row is NULL;
//             else FALSE (FALSE for no rows, whatever x is).
// An IN whose result is kept between uses looks the value up in the
// result's sorted copy ("#SORTINDEX"); a result built on every use is
// scanned.
#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlDataDefView.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/expressions/qvsqlStoredIntegers.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlPlanLog.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/VariantArith.h"

namespace quill {

using platform::Variant;

namespace {

constexpr char16_t kSingleColumnIn[] = u"Error in IN clause: Single-column query expected";

class TNodeLock {
 public:
  explicit TNodeLock(TqvSqlLockNode& aNode) : fNode(aNode) { fNode.Lock(); }
  ~TNodeLock() { fNode.Unlock(); }
  TNodeLock(const TNodeLock&) = delete;
  TNodeLock& operator=(const TNodeLock&) = delete;

 private:
  TqvSqlLockNode& fNode;
};

// The text of a value in the scalar sub-query message.
std::u16string ValueText(const Variant& aValue)
{
  return aValue.IsNull() ? std::u16string(u"<null>") : aValue.AsString();
}

IqvSqlFieldProxy& FirstVisible(IqvSqlTableProxy& aTable)
{
  IqvSqlFieldProxy* field = aTable.FirstVisibleField();
  if (!field)
    throw EqvInternalSQLException(u"No visible fields in table");
  return *field;
}

int32_t VisibleFieldCount(const IqvSqlTableProxy& aTable)
{
  int32_t count = 0;
  for (int32_t i = 0; i < aTable.GetFieldCount(); ++i)
    if (!aTable.GetFieldUnchecked(i)->IsHidden())
      ++count;
  return count;
}

// The values of the visible columns of the current row, compared as
// DISTINCT compares rows.
struct TRowValue {
  Variant Value;
  bool operator==(const TRowValue& aOther) const
  {
    return SqlCompareVariantsNullEqual(Value, aOther.Value, 0, 0) == qvSqlOrderEqual;
  }
};

std::vector<TRowValue> VisibleValues(IqvSqlTableProxy& aTable)
{
  std::vector<TRowValue> values;
  for (int32_t i = 0; i < aTable.GetFieldCount(); ++i)
    if (IqvSqlFieldProxy* field = aTable.GetFieldUnchecked(i); !field->IsHidden()) {
      values.emplace_back();
      field->GetValue(values.back().Value);
    }
  return values;
}

// Equality of a searched value and a row value of an IN: under the row
// column's locale; trimmed when the caller asks for it or the column is a
// NullString that keeps its trailing blanks out of comparisons.
class TInMatcher {
 public:
  TInMatcher(IqvSqlFieldProxy& aField, const Variant& aValue, bool aTrim)
      : fValue(aValue), fTrim(aField.GetDataType() == qvtNullString && (aTrim || aField.GetDecimals() != 0))
  {
    SqlLocaleCompareParams(nullptr, aField.GetLocale(), fLocale, fFlags);
    if (fTrim)
      SqlTrimValueControls(fValue);
  }
  bool Matches(Variant aRow) const
  {
    if (fTrim)
      SqlTrimValueControls(aRow);
    return SqlCompareVariants(fValue, aRow, fLocale, fFlags) == qvSqlOrderEqual;
  }

 private:
  Variant fValue;
  bool fTrim;
  uint32_t fLocale = 0;
  uint32_t fFlags = 0;
};

// The outer references of a condition that read a given table.
struct TTableUse {
  TqvSqlContext* Context;
  IqvSqlTableProxy* Table;
  bool Found = false;
};

void TableUseVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto& use = *static_cast<TTableUse*>(aUserData);
  auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode);
  if (use.Found || !ref)
    return;
  // Resolved with the context first: the outer mark is known only then.
  IqvSqlFieldProxy* field = nullptr;
  try {
    field = ref->GetFieldProxy(use.Context, false);
  } catch (const std::exception&) {
    return;
  }
  if (field && field->GetTableProxy() == use.Table && ref->IsPlainColumn() && ref->IsOuterReference())
    use.Found = true;
}

bool ConditionUsesTable(TqvSqlCondExp* aCondition, TTableUse& aUse)
{
  if (aCondition)
    aCondition->ForEachNode(&TableUseVisit, &aUse, nullptr, true);
  return aUse.Found;
}

}  // namespace

// ---------------------------------------------------------------------------
// The result for an expression

TqvSqlTableProxy& TqvSqlSELECT::ResultWithRows(TqvSqlContext& aContext, bool aFewRows)
{
  MakeResultCurrent(aContext, true, aFewRows);
  auto* result = dynamic_cast<TqvSqlTableProxy*>(GetResultProxy());
  if (!result)
    throw platform::EAssertionFailed(u"TqvSqlSELECT: sub-query without a result table");
  return *result;
}

bool TqvSqlSELECT::ResultHoldsNull(TqvSqlTableProxy& aResult, IqvSqlFieldProxy& aField)
{
  if (fResultNulls < 0) {
    fResultNulls = 0;
    for (bool row = aResult.First(); row; row = aResult.Next())
      if (aField.IsNull()) {
        fResultNulls = 1;
        break;
      }
  }
  return fResultNulls == 1;
}

IqvSqlTableProxy* TqvSqlSELECT::OpenSubquery(TqvSqlContext& aContext, bool aSeveralColumns)
{
  if (!aSeveralColumns && fSelection && fSelection->GetCount() > 1)
    throw EqvInternalSQLException(u"Error in statement: %s", {u"Single-column sub-query expected"});
  MakeResultCurrent(aContext, false, false);
  return GetResultProxy();
}

// ---------------------------------------------------------------------------
// Equal IN sub-queries of one query run once

namespace {

// Whether a node keeps a sub-query from answering for an equal one: a
// parameter, a variable, a function or routine call, or a query nested in
// it (aUserData: the sub-query itself, set to nullptr on a refusal).
void ShareRefusalVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto*& self = *static_cast<TqvSqlNode**>(aUserData);
  if (!self || aNode == self)
    return;
  if (platform::As<TqvSqlRootNode>(aNode) || platform::As<TqvSqlFacParm>(aNode) || platform::As<TqvSqlFacFunc>(aNode))
    self = nullptr;
  else if (auto* ref = platform::As<TqvSqlFieldRef>(aNode);
           ref && (!ref->IsPlainColumn() || ref->IsVariable() || ref->GetExternalIndex() >= 0 || ref->IsCall()))
    self = nullptr;
}

}  // namespace

IqvSqlSelect& TqvSqlSELECT::SharedRun(TqvSqlContext& aContext)
{
  TqvSqlNode* parent = GetParent();
  auto* owner = parent && parent->InheritsFrom(TqvSqlInSub::ClassInfo)
                    ? platform::As<TqvSqlSELECT>(parent->GetOwnerSelect())
                    : nullptr;
  if (!owner)
    return *this;
  if (owner->fShareMark == 0)
    owner->RenewShareMark();
  // The same mark: the enclosing query's tree has not changed since, so the
  // sub-query found then still stands in it.
  if (fSharedRunMark != owner->fShareMark) {
    fSharedRun = nullptr;
    fSharedRun = FindSharedRun(*owner, aContext);
    fSharedRunMark = owner->fShareMark;
  }
  return fSharedRun ? *fSharedRun : *this;
}

namespace {

// Whether a query of the shared runs, of copy stamp aStamp and text
// aRunText, may stand for aQuery (stamp aQueryStamp) as far as the text
// tells; IsEqual decides. A copy of the very query (the same stamp) is told
// by IsEqual alone: where distribution has repeated a sub-query, its text
// would be that of a large WHERE clause for every copy. aText is aQuery's
// text, made (when still empty) for the first query of another origin.
bool SameRunText(const TqvSqlSELECT& aQuery, uint64_t aQueryStamp, uint64_t aStamp, const std::u16string& aRunText,
                 std::u16string& aText)
{
  if (aQueryStamp != 0 && aStamp == aQueryStamp)
    return true;
  if (aText.empty())
    aText = aQuery.ToString();
  return aRunText == aText;
}

}  // namespace

IqvSqlSelect* TqvSqlSELECT::AnsweringQuery()
{
  // Only the rewrite's copies: they are what an equal query stands for.
  if (fBound || fCopyStamp == 0)
    return nullptr;
  TqvSqlNode* parent = GetParent();
  auto* owner = parent && parent->InheritsFrom(TqvSqlInSub::ClassInfo)
                    ? platform::As<TqvSqlSELECT>(parent->GetOwnerSelect())
                    : nullptr;
  if (!owner || owner->fShareMark == 0)
    return nullptr;
  // Settled in this run: what SharedRun answers.
  if (fSharedRunMark == owner->fShareMark)
    return fSharedRun;
  if (owner->fSharedRuns.empty() || TqvSqlPlanLog(GetOwnerBlock()).IsLogging())
    return nullptr;
  // FindSharedRun's search, which comes before it binds this query.
  std::u16string text;
  for (const auto& [query, queryText] : owner->fSharedRuns)
    if (query != this && SameRunText(*this, fCopyStamp, query->fCopyStamp, queryText, text) &&
        query->IsEqual(*this)) {
      fSharedRun = query;
      fSharedRunMark = owner->fShareMark;
      return query;
    }
  return nullptr;
}

TqvSqlSELECT* TqvSqlSELECT::FindSharedRun(TqvSqlSELECT& aOwner, TqvSqlContext& aContext)
{
  // With the plan log kept each copy builds and logs on its own.
  if (TqvSqlPlanLog(GetOwnerBlock()).IsLogging())
    return nullptr;
  std::u16string text;
  for (const auto& [query, queryText] : aOwner.fSharedRuns)
    if (query != this && SameRunText(*this, fCopyStamp, query->fCopyStamp, queryText, text) &&
        query->IsEqual(*this))
      return query;
  // Kept with this query, as it reads before the bind, for the queries of
  // other origins.
  if (text.empty())
    text = ToString();
  // Only a query whose result follows from its text and the tables it reads
  // answers for others: not correlated, not run anew on every use, and
  // reading neither parameters, variables nor calls.
  if (!fBound)
    Bind(false, aContext);
  if (fCorrelated || MustReevaluate(aContext) || IsInsideRoutineOrLoop())
    return nullptr;
  TqvSqlNode* self = this;
  ForEachNode(&ShareRefusalVisit, &self, nullptr, true);
  if (self)
    aOwner.fSharedRuns.emplace_back(this, std::move(text));
  return nullptr;
}

bool TqvSqlSELECT::Exists(TqvSqlContext& aContext)
{
  if (bool found = false; ExistsWithoutResult(aContext, found))
    return found;
  return ResultWithRows(aContext, true).First();
}

void TqvSqlSELECT::GetScalarValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (FoldedAggregateValue(aContext, aValue))
    return;
  TqvSqlTableProxy& result = ResultWithRows(aContext, true);
  if (!result.First()) {
    aValue = Variant::Null();
    return;
  }
  IqvSqlFieldProxy& field = FirstVisible(result);
  field.GetValue(aValue);
  // DISTINCT: the second row is the first one that differs from the first.
  std::vector<TRowValue> first;
  if (fDistinct)
    first = VisibleValues(result);
  bool another = result.Next();
  while (another && fDistinct && VisibleValues(result) == first)
    another = result.Next();
  if (another) {
    Variant second;
    field.GetValue(second);
    throw EqvInternalSQLException(
        u"Scalar sub-query expected:\"%s\". First two row values in sub-query result were: (%s),(%s)",
        {ToString(), ValueText(aValue), ValueText(second)});
  }
  if (VisibleFieldCount(result) > 1)
    throw EqvSqlException(qvNoCode, u"Single-value query expected:\"" + ToString() + u"\"");
}

// The first column as the result holds it: a table kept from the last run
// has the columns a build would make while the query stays bound.
int32_t TqvSqlSELECT::GetScalarCodePage(TqvSqlContext& aContext)
{
  if (fBound && !GetResultProxy() && fSpareResult)
    return FirstVisible(*fSpareResult).GetCodePage();
  MakeResultCurrent(aContext, false, true);
  return FirstVisible(*GetResultProxy()).GetCodePage();
}

const TqvLocaleDescriptor* TqvSqlSELECT::GetScalarLocale(TqvSqlContext& aContext)
{
  if (fBound && !GetResultProxy() && fSpareResult)
    return FirstVisible(*fSpareResult).GetLocale();
  MakeResultCurrent(aContext, false, true);
  return FirstVisible(*GetResultProxy()).GetLocale();
}

TqvSqlTruthValue TqvSqlSELECT::ContainsValue(TqvSqlContext& aContext, const Variant& aValue, bool aTrim)
{
  // One folded row: its value, compared as a scanned row would be.
  if (Variant folded; FoldedAggregateValue(aContext, folded)) {
    if (aValue.IsNull() || folded.IsNull())
      return qvSqlUnknown;
    auto* result = dynamic_cast<TqvSqlTableProxy*>(GetResultProxy());
    if (!result)
      throw platform::EAssertionFailed(u"TqvSqlSELECT: sub-query without a result table");
    return TInMatcher(FirstVisible(*result), aValue, aTrim).Matches(folded) ? qvSqlTrue : qvSqlFalse;
  }
  TqvSqlTableProxy& result = ResultWithRows(aContext, false);
  if (VisibleFieldCount(result) != 1)
    throw EqvInternalSQLException(kSingleColumnIn);
  IqvSqlFieldProxy& field = FirstVisible(result);
  if (aValue.IsNull())
    return result.First() ? qvSqlUnknown : qvSqlFalse;

  const TInMatcher matcher(field, aValue, aTrim);
  Variant row;
  const bool keyed = &field == result.GetFieldUnchecked(0) && !MustReevaluate(aContext) &&
                     GetParent() && GetParent()->InheritsFrom(TqvSqlInSub::ClassInfo);
  if (keyed) {
    // The sorted copy's key range of the value; the rows in it are checked
    // once more, since building the key converts the value to the column's
    // type (2.5 finds the key 2).
    bool ranged = false;
    try {
      result.SetRangeEqual(aValue);
      ranged = true;
    } catch (const platform::Exception&) {
      // No key of the column's type holds the value: only a scan can tell.
    }
    if (ranged) {
      bool found = false;
      for (bool more = result.First(); more && !found; more = result.Next()) {
        field.GetValue(row);
        found = !row.IsNull() && matcher.Matches(row);
      }
      result.CancelRange();
      if (found)
        return qvSqlTrue;
      return ResultHoldsNull(result, field) ? qvSqlUnknown : qvSqlFalse;
    }
  }
  bool unknown = false;
  for (bool more = result.First(); more; more = result.Next()) {
    field.GetValue(row);
    if (row.IsNull())
      unknown = true;
    else if (matcher.Matches(row))
      return qvSqlTrue;
  }
  return unknown ? qvSqlUnknown : qvSqlFalse;
}

bool TqvSqlSELECT::FindValue(TqvSqlContext& aContext, const Variant& aValue, bool aUnique)
{
  TqvSqlTableProxy& result = ResultWithRows(aContext, false);
  if (aValue.IsNull())
    return true;
  try {
    result.SetRangeEqual(aValue);
  } catch (const platform::Exception&) {
    return false;
  }
  bool found = result.First();
  if (found && aUnique)
    found = !result.Next();
  result.CancelRange();
  return found;
}

TqvSqlTruthValue TqvSqlSELECT::CompareAll(TqvSqlContext& aContext, TqvSqlRelOp aOperator, const Variant& aValue)
{
  TqvSqlTableProxy& result = ResultWithRows(aContext, false);
  if (!result.First())
    return qvSqlTrue;
  IqvSqlFieldProxy& field = FirstVisible(result);
  bool unknown = aValue.IsNull();
  Variant row;
  do {
    field.GetValue(row);
    if (row.IsNull())
      unknown = true;
    else if (!aValue.IsNull() &&
             !SqlCompareValues(aOperator, aValue, row, nullptr, field.GetLocale(), false, false, true))
      return qvSqlFalse;
  } while (result.Next());
  return unknown ? qvSqlUnknown : qvSqlTrue;
}

TqvSqlTruthValue TqvSqlSELECT::CompareAny(TqvSqlContext& aContext, TqvSqlRelOp aOperator, const Variant& aValue)
{
  TqvSqlTableProxy& result = ResultWithRows(aContext, false);
  if (!result.First())
    return qvSqlFalse;
  IqvSqlFieldProxy& field = FirstVisible(result);
  bool unknown = aValue.IsNull();
  Variant row;
  do {
    field.GetValue(row);
    if (row.IsNull())
      unknown = true;
    else if (!aValue.IsNull() &&
             SqlCompareValues(aOperator, aValue, row, nullptr, field.GetLocale(), false, false, true))
      return qvSqlTrue;
  } while (result.Next());
  return unknown ? qvSqlUnknown : qvSqlFalse;
}

// ---------------------------------------------------------------------------
// The folded value of an aggregate sub-query

bool TqvSqlSELECT::FoldedAggregateValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!fBound)
    Bind(false, aContext);
  if (fFoldable < 0) {
    const TqvSqlNode* parent = GetParent();
    const TqvColumnList& columns = GetColumnList();
    fFoldable = parent &&
                        (parent->InheritsFrom(TqvSqlFacSub::ClassInfo) ||
                         parent->InheritsFrom(TqvSqlInSub::ClassInfo)) &&
                        fHasAggregates && !fHaving && !(fGroupBy && fGroupBy->GetCount() > 0) && !fDistinct &&
                        fTopCount < 0 && !(fOrderBy && fOrderBy->GetCount() > 0) && GetIntoTable().empty() &&
                        columns.GetCount() == 1 && !columns.GetColumn(0).IsHidden()
                    ? 1
                    : 0;
  }
  // A result kept between uses is read from its table.
  if (fFoldable == 0 || fLiveRequested || !MustReevaluate(aContext))
    return false;
  // Folded for the same outer values (the same bytes in the same outer
  // fields): still current.
  const bool correlated = ReadCorrelationKey(aContext, fCorrelationKeyRead);
  if (correlated && fFoldedValid && fCorrelationKeyRead == fFoldedKey) {
    aValue = fFoldedValue;
    return true;
  }
  fFoldedValid = false;
  fCorrelationValid = false;
  gSqlResultWork.fetch_add(1, std::memory_order_relaxed);
  if (correlated && KeyCountValue(aValue)) {
    ++fResultBuilds;
    fFoldedValue = aValue;
    fFoldedKey.assign(fCorrelationKeyRead);
    fFoldedValid = true;
    return true;
  }
  if (int64_t held = 0; correlated && HeldRowsCount(aContext, -1, held)) {
    ++fResultBuilds;
    aValue = Variant(held);
    fFoldedValue = aValue;
    fFoldedKey.assign(fCorrelationKeyRead);
    fFoldedValid = true;
    return true;
  }
  std::unique_ptr<IqvSqlTableProxy> reusable;
  if (GetResultProxy()) {
    TqvSqlTableProxy* current = dynamic_cast<TqvSqlTableProxy*>(GetResultProxy());
    if (current && current->GetOwner() == this && !fResultLive)
      reusable = TakeResultProxy();
    else
      FreeResultProxy();
  } else {
    reusable = TakeSpareResult();
  }
  int64_t read = 0;
  fResultNulls = -1;
  BuildResult(aContext, true, false, std::move(reusable), read, &fFoldedValue);
  ++fResultBuilds;
  if (!fLastBuildFolded) {
    // The build wrote its result table after all (COUNT(*) of a whole
    // table, an aggregate of an outer query): it serves this use, and the
    // query is not asked to fold again while it stays bound.
    fFoldable = 0;
    fResultHasRows = true;
    return false;
  }
  fResultHasRows = false;
  if (correlated) {
    if (fKeyCountState != 0)
      PrepareKeyCount(aContext);
    if (fKeyCountState != 1 && fHeldState < 0)
      PrepareHeldRows(aContext, false);
    fFoldedKey.assign(fCorrelationKeyRead);
    fFoldedValid = true;
  }
  aValue = fFoldedValue;
  return true;
}

// ---------------------------------------------------------------------------
// A COUNT(*) counted in an index
//
// "(SELECT COUNT(*) FROM big WHERE big.k = s.k)", asked once per row of s:
// the build's row builder finds the key range of the outer value on big's
// index on k and counts its entries. Once a build has done so, the same
// range is set straight from the outer field's bytes and counted, without
// a build, a transaction of its own or the row builder's setup; the plan
// log, which a sub-query's builder writes for its first build alone, and
// the value stay what the build gives.

namespace {

// The field a side of a comparison is: a plain column without a sign, of
// the proxy class itself (not a calculated or system column).
TqvSqlFieldProxy* PlainStoredColumn(TqvSqlContext& aContext, TqvSqlSimpleExpression* aSide)
{
  auto* column = aSide ? dynamic_cast<TqvSqlFacColumn*>(aSide->GetSingleFactor()) : nullptr;
  IqvSqlFieldProxy* field = nullptr;
  if (!column || !aSide->GetField(&aContext, field) || !field || typeid(*field) != typeid(TqvSqlFieldProxy))
    return nullptr;
  return static_cast<TqvSqlFieldProxy*>(field);
}

}  // namespace

bool TqvSqlSELECT::SelectsCountStarAlone()
{
  const TqvColumnList& columns = GetColumnList();
  auto* expression = columns.GetCount() == 1 ? dynamic_cast<TqvSqlSimpleExpression*>(columns.GetColumn(0).GetNode())
                                             : nullptr;
  auto* factor = expression ? dynamic_cast<TqvSqlFacAgg*>(expression->GetSingleFactor()) : nullptr;
  return factor && !factor->GetUnaryMinus() && factor->Aggregate().GetKind() == qvAggCount &&
         !factor->Aggregate().GetArgument() && !factor->Aggregate().GetDistinct();
}

TqvSqlTableProxy* TqvSqlSELECT::SingleTableReadInPlace()
{
  if (!fFrom || fFrom->GetCount() != 1 || fFrom->GetTableRef(0)->GetIsView() || fInternalTables->GetCount() != 1 ||
      fInternalTables->GetItem(0)->GetTableExp())
    return nullptr;
  auto* table = dynamic_cast<TqvSqlTableProxy*>(fInternalTables->GetItem(0)->GetTable());
  if (!table || typeid(*table) != typeid(TqvSqlTableProxy) || !table->GetTableCursor() ||
      table->IsOwnTemporaryTable() || table->IsSystemTable() || table->GetActiveSortProxy())
    return nullptr;
  return table;
}

void TqvSqlSELECT::PrepareKeyCount(TqvSqlContext& aContext)
{
  fKeyCountState = 0;
  fKeyCountTable = nullptr;
  fKeyCountSources.clear();
  fKeyCountTargets.clear();
  // The build folded a count (never NULL) for one outer field.
  if (!fLastBuildFolded || fFoldedValue.Type() != platform::varInt64 || fCorrelationOuterRefs.size() != 1 ||
      fCorrelationKeyFields.empty() || !fCorrelationKeyFields[0].second)
    return;
  // COUNT(*) alone over one stored table read in place.
  TqvSqlTableProxy* table = SelectsCountStarAlone() ? SingleTableReadInPlace() : nullptr;
  if (!table)
    return;
  // WHERE: the one comparison "column = outer column".
  if (!Where() || Where()->GetTermCount() != 1 || Where()->GetTerm(0)->GetFactorCount() != 1)
    return;
  TqvSqlCondFactor* condition = Where()->GetTerm(0)->GetFactor(0);
  auto* comparison = dynamic_cast<TqvSqlCPSimple*>(condition->GetPredicate());
  if (condition->GetNot() || !comparison || comparison->GetOperator() != qvRelOpEqual || comparison->GetClause())
    return;
  TqvSqlFieldProxy* left = PlainStoredColumn(aContext, comparison->GetLeft());
  TqvSqlFieldProxy* right = PlainStoredColumn(aContext, comparison->GetRight());
  if (!left || !right)
    return;
  TqvSqlFieldProxy* inner = left->GetTableProxy() == table ? left : right;
  TqvSqlFieldProxy* outer = inner == left ? right : left;
  if (inner->GetTableProxy() != table || outer->GetTableProxy() == table ||
      outer != fCorrelationKeyFields[0].second ||
      fCorrelationOuterRefs[0]->GetFieldProxy(&aContext, false) != fCorrelationKeyFields[0].first)
    return;
  // The index the build counted in, when its first key field takes the
  // outer field's bytes as they are (integers of one type) and it holds
  // every record.
  const std::u16string index = table->GetActiveIndexName();
  int32_t duplicates = 0;
  std::u16string description;
  std::vector<TqvSqlIndexSegmentInfo> segments;
  bool filtered = true;
  if (index.empty() || !table->GetIndexInfo(index, duplicates, description, segments, filtered) || filtered)
    return;
  std::vector<TqvSqlFieldProxy*> sources{outer};
  std::vector<TqvSqlFieldProxy*> targets = table->EqualRangeTargets(sources);
  if (targets.size() != 1 || targets[0] != inner)
    return;
  fKeyCountResult = GetResultProxy();
  fKeyCountTable = table;
  fKeyCountIndex = index;
  fKeyCountSources = std::move(sources);
  fKeyCountTargets = std::move(targets);
  fKeyCountState = 1;
}

bool TqvSqlSELECT::KeyCountValue(Variant& aValue)
{
  // The outer field just read (ReadCorrelationKey) is the one prepared
  // for, and the result table is the build's.
  if (fKeyCountState != 1 || !GetResultProxy() || GetResultProxy() != fKeyCountResult ||
      fCorrelationKeyFields.empty() || fCorrelationKeyFields[0].second != fKeyCountSources[0])
    return false;
  TqvSqlTableProxy& table = *fKeyCountTable;
  table.SetActiveIndex(fKeyCountIndex);
  int64_t count = 0;
  // Counted straight from the key; a NULL outer value equals no key.
  const int32_t direct = table.CountEqualFrom(fKeyCountSources, fKeyCountTargets, count);
  if (direct < 0 && table.SetEqualRangeFrom(fKeyCountSources, fKeyCountTargets)) {
    bool counted = false;
    try {
      counted = table.CountKeys(count);
    } catch (...) {
      table.CancelRange();
      throw;
    }
    table.CancelRange();
    if (!counted) {
      fKeyCountState = 0;
      return false;
    }
  }
  aValue = Variant(count);
  return true;
}

// ---------------------------------------------------------------------------
// A NULL outer value that no row can meet
//
// "(SELECT COUNT(*) FROM t AS x WHERE x.b < t.b)" for an outer row whose b
// is NULL: every row's comparison is UNKNOWN, and so the AND term is never
// TRUE. The build would read every row to find none; the rows are passed
// over instead when nothing else the term evaluates could raise.

namespace {

// A side that evaluates without raising: a stored integer column (of this
// query or an enclosing one) or an integer literal.
bool IntegerColumnOrLiteral(TqvSqlContext& aContext, TqvSqlSimpleExpression* aSide)
{
  if (!aSide)
    return false;
  if (aSide->IsLiteral())
    return SqlIsStoredIntegerType(aSide->GetDataType(&aContext));
  return PlainStoredColumn(aContext, aSide) != nullptr;
}

// A column of an enclosing query, as it stands.
bool OuterColumn(TqvSqlSimpleExpression* aSide)
{
  TqvSqlFac* factor = aSide->GetSingleFactor();
  if (!factor || typeid(*factor) != typeid(TqvSqlFacColumn) || factor->GetUnaryMinus())
    return false;
  TqvSqlFieldRef* ref = static_cast<TqvSqlFacColumn*>(factor)->GetFieldRef();
  return ref && ref->IsResolved() && ref->WasOuterReference() && ref->IsPlainColumn();
}

}  // namespace

bool TqvSqlSELECT::OuterNullFailsWhere(TqvSqlContext& aContext)
{
  TqvSqlCondExp* where = Where();
  if (!where || where->GetTermCount() != 1 || TqvSqlPlanLog(GetOwnerBlock()).IsLogging())
    return false;
  TqvSqlCondTerm* term = where->GetTerm(0);
  if (fOuterNullState >= 0 && term != fOuterNullTerm)
    fOuterNullState = -1;
  if (fOuterNullState < 0) {
    fOuterNullState = 0;
    fOuterNullTerm = term;
    fOuterNullFactors.clear();
    // Stored tables alone: a view or derived table would be read first.
    if (!fFrom)
      return false;
    for (int32_t i = 0; i < fFrom->GetCount(); ++i)
      if (fFrom->GetTableRef(i)->GetIsView())
        return false;
    for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
      if (fInternalTables->GetItem(i)->GetTableExp())
        return false;
    bool outer = false;
    for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
      TqvSqlCondFactor* factor = term->GetFactor(i);
      TqvSqlCP* predicate = factor->GetPredicate();
      if (!predicate || typeid(*predicate) != typeid(TqvSqlCPSimple))
        return false;
      auto* comparison = static_cast<TqvSqlCPSimple*>(predicate);
      if (comparison->GetClause() || comparison->GetOperator() < qvRelOpEqual ||
          comparison->GetOperator() > qvRelOpNotEqual || !IntegerColumnOrLiteral(aContext, comparison->GetLeft()) ||
          !IntegerColumnOrLiteral(aContext, comparison->GetRight()))
        return false;
      TqvSqlSimpleExpression* right = comparison->GetRight();
      const bool outerRight = OuterColumn(right);
      outer = outer || outerRight;
      fOuterNullFactors.emplace_back(factor, outerRight ? right : nullptr);
    }
    if (!outer)
      return false;
    fOuterNullState = 1;
  }
  if (fOuterNullState == 0 || term->GetForcedValue() != qvForcedNone)
    return false;
  if (size_t(term->GetFactorCount()) != fOuterNullFactors.size()) {
    fOuterNullState = -1;
    return false;
  }
  for (size_t i = 0; i < fOuterNullFactors.size(); ++i)
    if (fOuterNullFactors[i].first != term->GetFactor(int32_t(i))) {
      fOuterNullState = -1;
      return false;
    }
  Variant value;
  for (const auto& [factor, right] : fOuterNullFactors) {
    if (!right || factor->GetForcedValue() != qvForcedNone)
      continue;
    right->GetValue(aContext, value);
    if (value.IsNull())
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The rows of a small table held for a correlated count
//
// "(SELECT COUNT(*) FROM t1 AS x WHERE x.c > t1.c AND x.d < t1.d)" or
// "EXISTS (SELECT 1 FROM t1 AS x WHERE x.b < t1.b)", asked once per outer
// row of a table without an index that could answer: every use builds,
// plans and scans again. The compared columns of the table's rows are read
// once per run after a build and each use compares them in memory, as the
// scan's integer comparisons would (a NULL on either side is UNKNOWN, so
// the row is not counted); nothing the term evaluates can raise. The plan
// log, which a sub-query's builder writes for its first build alone, and
// the answers stay what the build gives.

namespace {

// Records a table may have for its rows to be held.
constexpr int32_t kHeldRowsLimit = 1024;

bool IntegerValue(const Variant& aValue, int64_t& aInteger)
{
  if (!platform::VarIsInteger(aValue) || aValue.Type() == platform::varUInt64)
    return false;
  aInteger = aValue.AsInt64();
  return true;
}

}  // namespace

void TqvSqlSELECT::PrepareHeldRows(TqvSqlContext& aContext, bool aExists)
{
  fHeldState = 0;
  fHeldTerm = nullptr;
  fHeldComparisons.clear();
  fHeldValues.clear();
  fHeldNulls.clear();
  if (TqvSqlPlanLog(GetOwnerBlock()).IsLogging() || fDistinct || fHaving || (fGroupBy && fGroupBy->GetCount() > 0) ||
      fTopCount >= 0)
    return;
  // COUNT(*) alone, folded by the build; or, under EXISTS, columns and
  // literals, whose values raise nothing.
  const TqvColumnList& columns = GetColumnList();
  if (aExists) {
    if (fHasAggregates)
      return;
    for (int32_t i = 0; i < columns.GetCount(); ++i) {
      auto* expression = dynamic_cast<TqvSqlSimpleExpression*>(columns.GetColumn(i).GetNode());
      std::u16string table, column;
      if (!expression || !(expression->IsLiteral() || expression->GetColumnRef(table, column)))
        return;
    }
  } else {
    if (!fLastBuildFolded || fFoldedValue.Type() != platform::varInt64 || !SelectsCountStarAlone())
      return;
  }
  // One small stored table read in place.
  TqvSqlTableProxy* table = SingleTableReadInPlace();
  if (!table)
    return;
  const int32_t records = table->GetRecordCount();
  if (records < 0 || records > kHeldRowsLimit)
    return;
  // WHERE: one AND term of "column op outer column" or "column op literal"
  // over integer columns, none forced.
  TqvSqlCondExp* where = Where();
  if (!where || where->GetTermCount() != 1 || where->GetTerm(0)->GetForcedValue() != qvForcedNone)
    return;
  TqvSqlCondTerm* term = where->GetTerm(0);
  std::vector<TqvSqlFieldProxy*> fields;
  for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
    TqvSqlCondFactor* factor = term->GetFactor(i);
    TqvSqlCP* predicate = factor->GetPredicate();
    if (factor->GetForcedValue() != qvForcedNone || !predicate || typeid(*predicate) != typeid(TqvSqlCPSimple))
      return;
    auto* comparison = static_cast<TqvSqlCPSimple*>(predicate);
    if (comparison->GetClause() || comparison->GetOperator() < qvRelOpEqual ||
        comparison->GetOperator() > qvRelOpNotEqual)
      return;
    TqvSqlFieldProxy* inner = PlainStoredColumn(aContext, comparison->GetLeft());
    if (!inner || inner->GetTableProxy() != table || !SqlIsStoredIntegerType(inner->GetDataType()))
      return;
    THeldComparison held;
    held.Factor = factor;
    held.Operator = comparison->GetOperator();
    held.Not = factor->GetNot();
    TqvSqlSimpleExpression* right = comparison->GetRight();
    if (right->IsLiteral()) {
      Variant value;
      right->GetValue(aContext, value);
      if (!SqlIsStoredIntegerType(right->GetDataType(&aContext)) || !IntegerValue(value, held.Right))
        return;
    } else {
      TqvSqlFieldProxy* outer = OuterColumn(right) ? PlainStoredColumn(aContext, right) : nullptr;
      if (!outer || outer->GetTableProxy() == table || !SqlIsStoredIntegerType(outer->GetDataType()))
        return;
      held.Outer = right;
    }
    fHeldComparisons.push_back(held);
    fields.push_back(inner);
  }
  if (fHeldComparisons.empty())
    return;
  // Every row, as the scan of the build read them.
  const size_t count = fields.size();
  fHeldValues.reserve(size_t(records) * count);
  fHeldNulls.reserve(size_t(records) * count);
  int32_t rows = 0;
  table->FindMatching(aContext, false, [&] {
    ++rows;
    for (TqvSqlFieldProxy* field : fields) {
      const bool null = field->IsNull();
      fHeldNulls.push_back(null ? 1 : 0);
      fHeldValues.push_back(null ? 0 : SqlReadStoredInteger(field->GetDataType(), field->GetDataAddress()));
    }
    return rows <= kHeldRowsLimit;
  });
  if (rows != records) {
    fHeldComparisons.clear();
    fHeldValues.clear();
    fHeldNulls.clear();
    return;
  }
  fHeldTerm = term;
  fHeldState = 1;
}

bool TqvSqlSELECT::HeldRowsCount(TqvSqlContext& aContext, int64_t aLimit, int64_t& aCount)
{
  aCount = 0;
  if (fHeldState != 1)
    return false;
  // The term as prepared, nothing forced since.
  TqvSqlCondExp* where = Where();
  if (!where || where->GetTermCount() != 1 || where->GetTerm(0) != fHeldTerm ||
      fHeldTerm->GetForcedValue() != qvForcedNone ||
      size_t(fHeldTerm->GetFactorCount()) != fHeldComparisons.size())
    return false;
  for (size_t i = 0; i < fHeldComparisons.size(); ++i) {
    const TqvSqlCondFactor* factor = fHeldComparisons[i].Factor;
    if (factor != fHeldTerm->GetFactor(int32_t(i)) || factor->GetForcedValue() != qvForcedNone)
      return false;
  }
  // The enclosing row's values; a NULL matches no row.
  Variant value;
  for (THeldComparison& held : fHeldComparisons) {
    if (!held.Outer)
      continue;
    held.Outer->GetValue(aContext, value);
    if (value.IsNull())
      return true;
    if (!IntegerValue(value, held.Right))
      return false;
  }
  const size_t count = fHeldComparisons.size();
  for (size_t row = 0; row * count < fHeldValues.size(); ++row) {
    bool holds = true;
    for (size_t i = 0; i < count && holds; ++i) {
      const size_t at = row * count + i;
      const THeldComparison& held = fHeldComparisons[i];
      holds = !fHeldNulls[at] && SqlIntegerComparisonHolds(held.Operator, fHeldValues[at], held.Right) != held.Not;
    }
    if (holds && ++aCount == aLimit)
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The first result column's type

namespace {

TqvSqlNode* FirstColumnNode(TqvSqlSELECT& aSelect, TqvSqlContext* aContext)
{
  if (!aSelect.IsBound() && aContext)
    aSelect.Bind(false, *aContext);
  const TqvColumnList& columns = aSelect.GetColumnList();
  for (int32_t i = 0; i < columns.GetCount(); ++i)
    if (!columns.GetColumn(i).IsHidden() && columns.GetColumn(i).GetNode())
      return columns.GetColumn(i).GetNode();
  throw EqvInternalSQLException(u"Error in statement: %s", {u"Sub-query has no result column"});
}

}  // namespace

// The type of the first column as the result would hold it: what its
// expression reports, computed once while the query stays bound.
int32_t TqvSqlSELECT::GetDecimals(TqvSqlContext* aContext)
{
  if (!fTypeCached || !fBound)
    GetDataType(aContext);
  return fCachedDecimals;
}

int32_t TqvSqlSELECT::GetSize(TqvSqlContext* aContext)
{
  if (!fTypeCached || !fBound)
    GetDataType(aContext);
  return fCachedSize;
}

TqvFieldType TqvSqlSELECT::GetDataType(TqvSqlContext* aContext)
{
  if (fTypeCached && fBound)
    return fCachedType;
  // An IN sub-query that an equal query answers for in this run has that
  // query's first column: it is not bound only to tell its type. Asking
  // binds a query that answers for itself, as telling its type would.
  if (!fBound && aContext && fCopyStamp != 0)
    if (IqvSqlSelect& run = SharedRun(*aContext); &run != static_cast<IqvSqlSelect*>(this)) {
      auto& other = static_cast<TqvSqlSELECT&>(run);
      fCachedType = other.GetDataType(aContext);
      fCachedSize = other.fCachedSize;
      fCachedDecimals = other.fCachedDecimals;
      fTypeCached = false;
      return fCachedType;
    }
  TqvSqlNode* node = FirstColumnNode(*this, aContext);
  fCachedType = node->GetDataType(aContext);
  fCachedSize = node->GetSize(aContext);
  fCachedDecimals = node->GetDecimals(aContext);
  fTypeCached = fBound;
  return fCachedType;
}

// ---------------------------------------------------------------------------
// Questions of the condition analysis

bool TqvSqlSELECT::IsCorrelated(TqvSqlContext& aContext)
{
  if (!fBound)
    Bind(false, aContext);
  return fCorrelated;
}

bool TqvSqlSELECT::DependsOnTable(TqvSqlContext& aContext, IqvSqlTableProxy* aTable)
{
  TNodeLock lock(*this);
  if (!fBound)
    Bind(false, aContext);
  TTableUse use{&aContext, aTable};
  return ConditionUsesTable(Where(), use) || ConditionUsesTable(fHaving.get(), use);
}

bool TqvSqlSELECT::CollectTableColumns(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return (!fSelection || fSelection->CollectColumnsOfTable(aTable, aColumns)) &&
         (!Where() || Where()->CollectColumnsOfTable(aTable, aColumns)) &&
         (!fHaving || fHaving->CollectColumnsOfTable(aTable, aColumns)) &&
         (!fOrderBy || fOrderBy->CollectColumnsOfTable(aTable, aColumns));
}

bool TqvSqlSELECT::ReferencesTable(std::u16string_view aTable)
{
  // A FROM item called so hides the table of that name.
  if (fFrom)
    for (int32_t i = 0; i < fFrom->GetCount(); ++i)
      if (platform::SameText(fFrom->GetTableRef(i)->GetAlias(), aTable))
        return false;
  if (platform::SameText(GetIntoTable(), aTable))
    return true;
  return (fSelection && fSelection->ReferencesTable(aTable)) || (fFrom && fFrom->ReferencesTable(aTable)) ||
         (Where() && Where()->ReferencesTable(aTable)) || (fHaving && fHaving->ReferencesTable(aTable));
}

bool TqvSqlSELECT::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return (fSelection && fSelection->ReferencesColumn(aTable, aColumn)) ||
         (fFrom && fFrom->ReferencesColumn(aTable, aColumn)) ||
         (Where() && Where()->ReferencesColumn(aTable, aColumn)) ||
         (fHaving && fHaving->ReferencesColumn(aTable, aColumn));
}

}  // namespace quill
