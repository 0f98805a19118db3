/*
 * Implements the tree of a table expression and runs it. The base is a nested expression, a join
 * or a non-join expression, and a chain of UNION and EXCEPT terms may follow it; a term is a first
 * primary with optional INTERSECT operands, and a primary holds a SELECT, a parenthesised
 * expression or a routine call. Opening, executing and the questions about tables and columns
 * travel down this tree until a SELECT, join or routine answers. Set operations open their
 * operands first and then combine them, and OpenResult keeps the outcome in one result proxy that
 * later runs refill. To get fresh rows, the operands must be refreshed before the chain runs
 * again.
 */
#include "engine/sql/query/qvsqlTableExp.h"

#include <utility>

#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableExpSetOps.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE(TqvSqlTableExp, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlNonJoinTableExp, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlNonJoinTableTerm, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlNonJoinTablePrimary, TqvSqlNode)

namespace {

// The operand vectors are created on first use, so a null vector and an empty one count as equal.
// Operands are compared by position: the same operands in another order are unequal.
template <class T>
bool TermsEqual(const std::vector<TqvSqlOwned<T>>* a, const std::vector<TqvSqlOwned<T>>* b)
{
  const size_t countA = a ? a->size() : 0;
  const size_t countB = b ? b->size() : 0;
  if (countA != countB)
    return false;
  for (size_t i = 0; i < countA; ++i)
    if (!(*a)[i]->IsEqual(*(*b)[i]))
      return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlTableExp

TqvSqlTableExp::TqvSqlTableExp(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlTableExp::~TqvSqlTableExp()
{
  ClearParts();
}

// Only takes ownership and leaves the join's parent alone; AdoptJoinTableExp is the variant for a
// join that hangs under another node.
void TqvSqlTableExp::SetJoinTableExp(TqvSqlJoinTableExp* aJoin)
{
  fJoin.reset(aJoin);
}

void TqvSqlTableExp::AdoptJoinTableExp(TqvSqlJoinTableExp* aJoin)
{
  // The join is moved under this node before it is owned here, so that its parent and its owner
  // agree. A null argument just drops the present join.
  if (aJoin)
    aJoin->MoveTo(this);
  fJoin.reset(aJoin);
}

// The caller becomes the owner. The join's parent is not changed here; AdoptJoinTableExp on the
// new owner does that.
TqvSqlJoinTableExp* TqvSqlTableExp::ReleaseJoinTableExp() noexcept
{
  return fJoin.release();
}

void TqvSqlTableExp::SetNonJoinTableExp(TqvSqlNonJoinTableExp* aExp)
{
  fNonJoin.reset(aExp);
}

void TqvSqlTableExp::SetNestedTableExp(TqvSqlTableExp* aExp)
{
  fNested.reset(aExp);
}

// Stamps the operator and the ALL flag onto the term before appending it. Cloned and loaded terms
// already carry both and go straight to AddTerm.
void TqvSqlTableExp::AddSetOperand(TqvSqlNonJoinTableTerm* aTerm, bool aExcept, bool aAll)
{
  aTerm->SetAll(aAll);
  aTerm->SetOperator(aExcept ? qvSqlSetExcept : qvSqlSetUnion);
  AddTerm(aTerm);
}

void TqvSqlTableExp::AddTerm(TqvSqlNonJoinTableTerm* aTerm)
{
  // Owned from the first statement on, so the term is freed if creating or growing the vector
  // throws.
  TqvSqlOwned<TqvSqlNonJoinTableTerm> term(aTerm);
  if (!fTerms)
    fTerms = std::make_unique<std::vector<TqvSqlOwned<TqvSqlNonJoinTableTerm>>>();
  fTerms->push_back(std::move(term));
}

TqvSqlNonJoinTableTerm* TqvSqlTableExp::GetTerm(int32_t aIndex) const
{
  // With no terms every index is refused here, which also keeps the null fTerms from being
  // dereferenced.
  if (aIndex < 0 || aIndex >= GetTermCount())
    throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
  return (*fTerms)[static_cast<size_t>(aIndex)].get();
}

// Drops the tree only. The kept set operation result is not touched; Unbind releases that.
void TqvSqlTableExp::ClearParts()
{
  fTerms.reset();
  fNested.reset();
  fJoin.reset();
  fNonJoin.reset();
}

// Finds the one SELECT that makes up the whole expression, looking through parentheses; set
// operations, joins and a nested table expression give nullptr.
TqvSqlRootNode* TqvSqlTableExp::GetSingleSelect() const
{
  if (GetTermCount() > 0 || fJoin || fNested || !fNonJoin)
    return nullptr;
  const TqvSqlNonJoinTableExp* exp = fNonJoin.get();
  // GetPrimaryCount counts the INTERSECT operands without the first primary, so zero means the
  // term is a lone primary. For ((SELECT A FROM T)) the loop steps through the nested expressions
  // until it reaches the SELECT; an INTERSECT at any level ends it with nullptr.
  while (exp && exp->GetTerm() && exp->GetTerm()->GetPrimaryCount() == 0) {
    TqvSqlNonJoinTablePrimary* primary = exp->GetTerm()->GetFirstPrimary();
    if (!primary)
      return nullptr;
    if (primary->GetSelect())
      return primary->GetSelect();
    exp = primary->GetNestedExp();
  }
  return nullptr;
}

IqvSqlTableProxy* TqvSqlTableExp::OpenResult(TqvSqlContext& aContext, bool aExecute)
{
  // The chain is tested first because the base below is then merely its first operand. Operands
  // are opened with execution on, whatever aExecute says.
  if (GetTermCount() > 0) {
    std::unique_ptr<TqvSqlTableProxy> result = RunSetOperations(aContext);
    // Later runs move their cursor into the existing proxy, so pointers returned by earlier calls
    // stay valid and see the new rows.
    if (fResult)
      fResult->TakeOverCursor(std::move(result));
    else
      fResult = std::move(result);
    return fResult.get();
  }
  if (fNested)
    return fNested->OpenResult(aContext, aExecute);
  if (fJoin)
    return fJoin->OpenResult(aContext);
  // With no chain, nested expression or join, a non-join expression must be there.
  platform::Assert(fNonJoin != nullptr);
  return fNonJoin->Term().OpenResult(aContext, aExecute);
}

bool TqvSqlTableExp::DependsOnTable(TqvSqlContext& aContext, IqvSqlTableRef* aTable)
{
  if (fNested && fNested->DependsOnTable(aContext, aTable))
    return true;
  if (fJoin && fJoin->DependsOnTable(aContext, aTable))
    return true;
  // A SELECT answers for the table the FROM item has open.
  auto* item = dynamic_cast<TqvSqlTableRef*>(aTable);
  // When the reference is of another class or has no table open, the SELECTs below are not asked
  // and only the nested expression and the join can answer yes.
  IqvSqlTableProxy* table = item ? item->GetOpenTable() : nullptr;
  auto primaryDepends = [&](TqvSqlNonJoinTablePrimary* aPrimary) {
    IqvSqlSelect* select = aPrimary ? aPrimary->GetSelectQuery() : nullptr;
    return select && table && select->DependsOnTable(aContext, table);
  };
  auto termDepends = [&](TqvSqlNonJoinTableTerm* aTerm) {
    if (!aTerm)
      return false;
    if (primaryDepends(aTerm->GetFirstPrimary()))
      return true;
    // The first primary is stored apart from the INTERSECT operands, so every walk over a term
    // needs both steps.
    for (int32_t i = 0; i < aTerm->GetPrimaryCount(); ++i)
      if (primaryDepends(aTerm->GetPrimary(i)))
        return true;
    return false;
  };
  if (fNonJoin && termDepends(fNonJoin->GetTerm()))
    return true;
  for (int32_t i = 0; i < GetTermCount(); ++i)
    if (termDepends(GetTerm(i)))
      return true;
  return false;
}

// Asks only the first primary, and only when its term has no INTERSECT operands.
bool TqvSqlTableExp::IsSelectInto() const
{
  if (!fNonJoin || !fNonJoin->GetTerm() || fNonJoin->GetTerm()->GetPrimaryCount() > 0)
    return false;
  TqvSqlNonJoinTablePrimary* primary = fNonJoin->GetTerm()->GetFirstPrimary();
  IqvSqlSelect* select = primary ? primary->GetSelectQuery() : nullptr;
  return select && select->HasIntoTarget();
}

bool TqvSqlTableExp::IsUnique(TqvSqlContext& aContext)
{
  // Duplicates can only be judged on rows, so the expression is opened with execution on.
  IqvSqlTableProxy* result = OpenResult(aContext, true);
  auto* table = dynamic_cast<TqvSqlTableProxy*>(result);
  // The duplicate test belongs to the concrete proxy class; a null result or another
  // implementation is reported as not supported.
  if (!table)
    throw EqvSqlException(qvErrNotSupported);
  return !table->HasDuplicateRows(&aContext, true);
}

// Searches the chain's terms, then the nested expression, the join and finally the non-join
// expression; the first field found wins, so this order decides between equal names.
IqvSqlFieldProxy* TqvSqlTableExp::FindColumn(TqvSqlContext& aContext, std::u16string_view aQualifier,
                                             const TqvSqlPosition& aPosition, std::u16string_view aColumn)
{
  auto fromPrimary = [&](TqvSqlNonJoinTableTerm* aTerm) -> IqvSqlFieldProxy* {
    TqvSqlNonJoinTablePrimary* primary = aTerm ? aTerm->GetFirstPrimary() : nullptr;
    if (!primary)
      return nullptr;
    // A direct SELECT gives the final answer for its primary, even when it finds nothing.
    if (TqvSqlRootNode* select = primary->GetSelect())
      return select->ResolveColumn(&aContext, false, aQualifier, aColumn, aPosition, select, 0, nullptr, true);
    if (TqvSqlNonJoinTableExp* nested = primary->GetNestedExp()) {
      // Parentheses are looked through for one level, and only at the first primary inside.
      TqvSqlNonJoinTablePrimary* inner = nested->GetTerm() ? nested->GetTerm()->GetFirstPrimary() : nullptr;
      if (inner && inner->GetSelect())
        return inner->GetSelect()->ResolveColumn(&aContext, false, aQualifier, aColumn, aPosition,
                                                 inner->GetSelect(), 0, nullptr, true);
    }
    return nullptr;
  };
  for (int32_t i = 0; i < GetTermCount(); ++i)
    if (IqvSqlFieldProxy* field = fromPrimary(GetTerm(i)))
      return field;
  if (fNested)
    if (IqvSqlFieldProxy* field = fNested->FindColumn(aContext, aQualifier, aPosition, aColumn))
      return field;
  if (fJoin)
    if (IqvSqlFieldProxy* field = fJoin->FindColumn(aContext, aQualifier, aPosition, aColumn))
      return field;
  if (fNonJoin)
    return fromPrimary(fNonJoin->GetTerm());
  return nullptr;
}

// Searches in the same order as FindColumn, but looks into the FROM items of each SELECT and
// returns the first table that opens for the qualifier.
IqvSqlTableProxy* TqvSqlTableExp::OpenByQualifier(TqvSqlContext& aContext, TqvSqlNode* aRequester,
                                                  std::u16string_view aQualifier)
{
  auto fromPrimary = [&](TqvSqlNonJoinTableTerm* aTerm) -> IqvSqlTableProxy* {
    TqvSqlNonJoinTablePrimary* primary = aTerm ? aTerm->GetFirstPrimary() : nullptr;
    IqvSqlSelect* select = primary ? primary->GetSelectQuery() : nullptr;
    if (!select)
      return nullptr;
    // The SELECT stays locked while its FROM items are searched and opened.
    primary->GetSelect()->Lock();
    // The guard unlocks on every way out: a table found, nothing found, or an exception from a
    // FROM item.
    struct TUnlock {
      TqvSqlRootNode* Node;
      ~TUnlock() { Node->Unlock(); }
    } unlock{primary->GetSelect()};
    for (int32_t i = 0; i < select->GetFromItemCount(); ++i)
      if (auto* item = dynamic_cast<TqvSqlTableRef*>(select->GetFromItem(i)))
        if (IqvSqlTableProxy* table = item->OpenByQualifier(aContext, aRequester, aQualifier))
          return table;
    return nullptr;
  };
  for (int32_t i = 0; i < GetTermCount(); ++i)
    if (IqvSqlTableProxy* table = fromPrimary(GetTerm(i)))
      return table;
  if (fNested)
    if (IqvSqlTableProxy* table = fNested->OpenByQualifier(aContext, aRequester, aQualifier))
      return table;
  if (fJoin)
    if (IqvSqlTableProxy* table = fJoin->OpenByQualifier(aContext, aRequester, aQualifier))
      return table;
  if (fNonJoin)
    return fromPrimary(fNonJoin->GetTerm());
  return nullptr;
}

// Only a join has sides. Nested expressions pass the request down until a join is met; a non-join
// expression returns nullptr and leaves aFields as it was.
IqvSqlTableProxy* TqvSqlTableExp::FindJoinSideFields(TqvSqlContext& aContext, std::u16string_view aName,
                                                     std::vector<IqvSqlFieldProxy*>& aFields)
{
  if (fNested)
    return fNested->FindJoinSideFields(aContext, aName, aFields);
  if (fJoin)
    return fJoin->GetSideFields(aContext, aName, aFields);
  platform::Assert(fNonJoin != nullptr);
  return nullptr;
}

// Follows the same path as FindJoinSideFields: through nested expressions to a join, which does
// the mapping.
IqvSqlFieldProxy* TqvSqlTableExp::MapField(TqvSqlContext& aContext, IqvSqlFieldProxy* aField)
{
  if (fNested)
    return fNested->MapField(aContext, aField);
  if (fJoin)
    return fJoin->MapField(aContext, aField);
  platform::Assert(fNonJoin != nullptr);
  // A SELECT maps its selected columns to its result with the query
  // rewrites; until then nothing maps.
  return nullptr;
}

// True only for a left or right join that is not part of a set operation. aJoin is written only in
// that case, so callers must check the return value before using it.
bool TqvSqlTableExp::GetOuterJoin(TqvSqlJoinTableExp*& aJoin) const
{
  if (!fJoin || GetTermCount() > 0)
    return false;
  if (fJoin->GetKind() != qvSqlJoinLeft && fJoin->GetKind() != qvSqlJoinRight)
    return false;
  aJoin = fJoin.get();
  return true;
}

bool TqvSqlTableExp::IsAmbiguousJoinColumn(std::u16string_view aColumn)
{
  return fJoin && fJoin->IsAmbiguousJoinColumn(aColumn);
}

namespace {

// Walks a term's primaries (and nested expressions) with aTest.
template <class F>
bool AnyPrimary(TqvSqlNonJoinTableTerm* aTerm, F aTest)
{
  if (!aTerm)
    return false;
  // A lambda cannot name itself, so it receives itself as aSelf to recurse into nested
  // expressions.
  auto visit = [&](TqvSqlNonJoinTablePrimary* aPrimary, auto& aSelf) -> bool {
    if (!aPrimary)
      return false;
    // A primary is tested before its contents. For A INTERSECT (B INTERSECT C) the order is A, the
    // parenthesised primary itself, B, C, and the walk ends at the first true.
    if (aTest(*aPrimary))
      return true;
    TqvSqlNonJoinTableExp* nested = aPrimary->GetNestedExp();
    if (!nested || !nested->GetTerm())
      return false;
    TqvSqlNonJoinTableTerm* term = nested->GetTerm();
    if (aSelf(term->GetFirstPrimary(), aSelf))
      return true;
    for (int32_t i = 0; i < term->GetPrimaryCount(); ++i)
      if (aSelf(term->GetPrimary(i), aSelf))
        return true;
    return false;
  };
  if (visit(aTerm->GetFirstPrimary(), visit))
    return true;
  for (int32_t i = 0; i < aTerm->GetPrimaryCount(); ++i)
    if (visit(aTerm->GetPrimary(i), visit))
      return true;
  return false;
}

// Covers the non-join expression and the chain's terms but not the nested expression or the join,
// which callers have to ask themselves. A test that always returns false makes it visit every
// primary, which Unbind relies on.
template <class F>
bool AnyTerm(TqvSqlTableExp& aExp, F aTest)
{
  if (aExp.GetNonJoinTableExp() && AnyPrimary(aExp.GetNonJoinTableExp()->GetTerm(), aTest))
    return true;
  for (int32_t i = 0; i < aExp.GetTermCount(); ++i)
    if (AnyPrimary(aExp.GetTerm(i), aTest))
      return true;
  return false;
}

}  // namespace

bool TqvSqlTableExp::UsesTemporaryTable()
{
  if (fNested && fNested->UsesTemporaryTable())
    return true;
  if (fJoin && fJoin->UsesTemporaryTable())
    return true;
  return AnyTerm(*this, [](TqvSqlNonJoinTablePrimary& aPrimary) {
    // A routine call counts as using a temporary table without being asked.
    if (aPrimary.GetRoutineCall())
      return true;
    IqvSqlSelect* select = aPrimary.GetSelectQuery();
    if (!select)
      return false;
    for (int32_t i = 0; i < select->GetFromItemCount(); ++i)
      if (auto* item = dynamic_cast<TqvSqlTableRef*>(select->GetFromItem(i)); item && item->UsesTemporaryTable())
        return true;
    return false;
  });
}

// Compares against the tables of FROM items, found through the nested expression, the join and the
// SELECTs of all terms.
bool TqvSqlTableExp::UsesTable(const IqvSqlTableProxy* aTable)
{
  if (fNested && fNested->UsesTable(aTable))
    return true;
  if (fJoin && fJoin->UsesTable(aTable))
    return true;
  return AnyTerm(*this, [aTable](TqvSqlNonJoinTablePrimary& aPrimary) {
    IqvSqlSelect* select = aPrimary.GetSelectQuery();
    if (!select)
      return false;
    for (int32_t i = 0; i < select->GetFromItemCount(); ++i)
      if (auto* item = dynamic_cast<TqvSqlTableRef*>(select->GetFromItem(i)); item && item->UsesTable(aTable))
        return true;
    return false;
  });
}

// Quiet counterpart of FilterSelect: a shape that cannot serve as a filter gives nullptr instead
// of an exception.
TqvSqlRootNode* TqvSqlTableExp::FindFilterSelect() const
{
  if (GetTermCount() > 0 || fNested || fJoin || !fNonJoin || !fNonJoin->GetTerm() ||
      fNonJoin->GetTerm()->GetPrimaryCount() > 0)
    return nullptr;
  return fNonJoin->Term().First().GetSelect();
}

// Returns the SELECT behind a filter or raises an error that names the unsuitable shape.
TqvSqlRootNode& TqvSqlTableExp::FilterSelect() const
{
  bool intersect = fNonJoin && fNonJoin->GetTerm() && fNonJoin->GetTerm()->GetPrimaryCount() > 0;
  // Set operations are reported ahead of joins, so a join followed by UNION gets the set operation
  // message.
  if (GetTermCount() > 0 || intersect)
    throw EqvInternalSQLException(u"Set operations are not supported in this context");
  if (fNested || fJoin)
    throw EqvInternalSQLException(u"Only simple SELECTs are supported in SQL filters");
  platform::Assert(fNonJoin != nullptr);
  TqvSqlNonJoinTablePrimary& primary = fNonJoin->Term().First();
  if (!primary.GetSelect())
    throw EqvInternalSQLException(u"Only SELECT is allowed in SQL filter expressions");
  return *primary.GetSelect();
}

// Checks the shape first, without raising, and leaves the decision on the contents to the SELECT
// itself.
bool TqvSqlTableExp::CanActAsFilter()
{
  if (GetTermCount() > 0 || fNested || fJoin || !fNonJoin)
    return false;
  TqvSqlNonJoinTableTerm& term = fNonJoin->Term();
  if (term.GetPrimaryCount() > 0)
    return false;
  TqvSqlRootNode* select = term.First().GetSelect();
  return select && select->CanActAsFilter();
}

// Does nothing when there is no SELECT at the first primary; the error for an unsuitable shape
// comes from FilterSelect when the filter is evaluated.
void TqvSqlTableExp::PrepareFilter(TqvSqlContext& aContext)
{
  if (fNonJoin && fNonJoin->GetTerm() && fNonJoin->GetTerm()->GetFirstPrimary())
    if (TqvSqlRootNode* select = fNonJoin->GetTerm()->GetFirstPrimary()->GetSelect())
      select->PrepareFilter(aContext);
}

// Goes through FilterSelect on each evaluation, so an expression that is not one plain SELECT
// raises here.
TqvSqlTruthValue TqvSqlTableExp::EvaluateFilter(TqvSqlContext& aContext)
{
  return FilterSelect().EvaluateFilter(aContext);
}

void TqvSqlTableExp::GetFilterValue(TqvSqlContext& aContext, platform::Variant& aValue)
{
  FilterSelect().GetFilterValue(aContext, aValue);
}

TqvErrorCode TqvSqlTableExp::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  if (GetTermCount() > 0) {
    // A later run of the statement reads its operands again.
    RefreshSelectOperands(aContext);
    // The result is handed over to aResult and not stored in fResult, so executing leaves a result
    // opened earlier as it was.
    SqlHandOverResult(RunSetOperations(aContext), aResult);
    return qvErrNone;
  }
  // Without a chain the work and the error code belong entirely to the one part that is present.
  if (fNested)
    return fNested->Execute(aContext, aResult);
  if (fJoin)
    return fJoin->Execute(aContext, aResult);
  platform::Assert(fNonJoin != nullptr);
  return fNonJoin->Term().Execute(aContext, aResult);
}

bool TqvSqlTableExp::ReferencesTable(std::u16string_view aTable)
{
  if (fJoin && fJoin->ReferencesTable(aTable))
    return true;
  if (fNested && fNested->ReferencesTable(aTable))
    return true;
  // Routine calls are asked as well as SELECTs, since their arguments or text may name the table
  // too.
  return AnyTerm(*this, [aTable](TqvSqlNonJoinTablePrimary& aPrimary) {
    if (aPrimary.GetSelect() && aPrimary.GetSelect()->ReferencesTable(aTable))
      return true;
    return aPrimary.GetRoutineCall() && aPrimary.GetRoutineCall()->ReferencesTable(aTable);
  });
}

// Asks the join, the nested expression and then each primary's SELECT or routine call, ending at
// the first yes.
bool TqvSqlTableExp::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  if (fJoin && fJoin->ReferencesColumn(aTable, aColumn))
    return true;
  if (fNested && fNested->ReferencesColumn(aTable, aColumn))
    return true;
  return AnyTerm(*this, [aTable, aColumn](TqvSqlNonJoinTablePrimary& aPrimary) {
    if (aPrimary.GetSelect() && aPrimary.GetSelect()->ReferencesColumn(aTable, aColumn))
      return true;
    return aPrimary.GetRoutineCall() && aPrimary.GetRoutineCall()->ReferencesColumn(aTable, aColumn);
  });
}

// Takes the same path as ReferencesColumn, with the context handed on to each part.
bool TqvSqlTableExp::UsesVariables(TqvSqlContext& aContext)
{
  if (fJoin && fJoin->UsesVariables(aContext))
    return true;
  if (fNested && fNested->UsesVariables(aContext))
    return true;
  return AnyTerm(*this, [&aContext](TqvSqlNonJoinTablePrimary& aPrimary) {
    if (aPrimary.GetSelect() && aPrimary.GetSelect()->UsesVariables(aContext))
      return true;
    return aPrimary.GetRoutineCall() && aPrimary.GetRoutineCall()->UsesVariables(aContext);
  });
}

bool TqvSqlTableExp::Simplify()
{
  // A term simplifies its first primary only; a primary its SELECT or its
  // nested expression.
  auto simplifyTerm = [](TqvSqlNonJoinTableTerm* aTerm) {
    // Steps down through parentheses until a SELECT is found and returns that SELECT's answer; a
    // routine call ends the descent with false.
    for (TqvSqlNonJoinTableTerm* term = aTerm; term && term->GetFirstPrimary();) {
      TqvSqlNonJoinTablePrimary* primary = term->GetFirstPrimary();
      if (primary->GetSelect())
        return primary->GetSelect()->Simplify();
      term = primary->GetNestedExp() ? primary->GetNestedExp()->GetTerm() : nullptr;
    }
    return false;
  };
  // The join is asked only when there is no nested expression.
  bool changed = fNested ? fNested->Simplify() : (fJoin && fJoin->Simplify());
  // The call stands to the left of the "or" so that the non-join expression is simplified even
  // when an earlier part has already changed.
  if (fNonJoin)
    changed = simplifyTerm(fNonJoin->GetTerm()) || changed;
  // The chain's terms are tried only while nothing has changed, and the loop ends at the first
  // term that does. A true result therefore does not mean that all terms were simplified.
  for (int32_t i = 0; !changed && i < GetTermCount(); ++i)
    changed = simplifyTerm(GetTerm(i));
  return changed;
}

// Drops the kept set operation result and passes the call on to the parts; pointers obtained from
// an earlier chain run are invalid afterwards.
void TqvSqlTableExp::Unbind()
{
  fResult.reset();
  if (fNested)
    fNested->Unbind();
  if (fJoin)
    fJoin->Unbind();
  AnyTerm(*this, [](TqvSqlNonJoinTablePrimary& aPrimary) {
    if (aPrimary.GetSelect())
      aPrimary.GetSelect()->Unbind();
    // Returning false keeps the walk going, so it does not end at the first SELECT.
    return false;
  });
}

void TqvSqlTableExp::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlTableExp>(aSource);
  // AddTerm only appends, so terms left from before would otherwise stay in front of the copied
  // ones.
  ClearParts();
  TqvSqlRootNode::Assign(aSource);
  fNested = CloneChild(source.fNested);
  fJoin = CloneChild(source.fJoin);
  fNonJoin = CloneChild(source.fNonJoin);
  for (int32_t i = 0; i < source.GetTermCount(); ++i) {
    // Each term is cloned with this node as parent. The clone already carries its operator and ALL
    // flag, which is why it is appended with AddTerm and not AddSetOperand.
    TqvSqlNodePtr copy = source.GetTerm(i)->Clone(this);
    AddTerm(static_cast<TqvSqlNonJoinTableTerm*>(copy.release()));
  }
}

// Compares the tree only; a kept result has no influence on equality.
bool TqvSqlTableExp::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlTableExp>(aOther);
  return other && NodesEqual(fNested.get(), other->fNested.get()) && NodesEqual(fJoin.get(), other->fJoin.get()) &&
         NodesEqual(fNonJoin.get(), other->fNonJoin.get()) && TermsEqual(fTerms.get(), other->fTerms.get());
}

void TqvSqlTableExp::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearParts();
  // The order join, non-join, nested, count, terms is the stored form and must change together
  // with SaveToPSM.
  fJoin = aReader.ReadOptionalNodeAs<TqvSqlJoinTableExp>(this);
  fNonJoin = aReader.ReadOptionalNodeAs<TqvSqlNonJoinTableExp>(this);
  fNested = aReader.ReadOptionalNodeAs<TqvSqlTableExp>(this);
  const int32_t count = aReader.ReadCount(6);
  // Ownership passes from the reader's pointer to AddTerm, which appends in stored order; EXCEPT
  // makes that order matter.
  for (int32_t i = 0; i < count; ++i)
    AddTerm(aReader.ReadNodeAs<TqvSqlNonJoinTableTerm>(this).release());
}

void TqvSqlTableExp::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteOptionalNode(fJoin.get());
  aWriter.WriteOptionalNode(fNonJoin.get());
  aWriter.WriteOptionalNode(fNested.get());
  // The count is written even when it is zero, because LoadFromPSM reads it unconditionally.
  aWriter.WriteInt32(GetTermCount());
  for (int32_t i = 0; i < GetTermCount(); ++i)
    aWriter.WriteNode(*GetTerm(i));
}

std::u16string TqvSqlTableExp::ToString() const
{
  std::u16string text;
  // Takes the base in the same order as OpenResult: nested, join, non-join.
  if (fNested)
    text = fNested->ToString();
  else if (fJoin)
    text = fJoin->ToString();
  else if (fNonJoin)
    text = fNonJoin->ToString();
  for (int32_t i = 0; i < GetTermCount(); ++i) {
    const TqvSqlNonJoinTableTerm* term = GetTerm(i);
    text += term->GetOperator() == qvSqlSetExcept ? u" EXCEPT " : u" UNION ";
    // The pieces carry their own blanks, so UNION and ALL end up with two blanks between them.
    if (term->GetAll())
      text += u" ALL ";
    text += term->ToString();
  }
  return text;
}

// Visits this node, then the base parts, then the terms in chain order, so a parent is seen before
// its children.
void TqvSqlTableExp::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fNested.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fJoin.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fNonJoin.get(), aCallback, aUserData, aData, aIncludeQueries);
  for (int32_t i = 0; i < GetTermCount(); ++i)
    GetTerm(i)->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// TqvSqlNonJoinTableExp

TqvSqlNonJoinTableExp::TqvSqlNonJoinTableExp(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

TqvSqlNonJoinTableExp::~TqvSqlNonJoinTableExp() = default;

void TqvSqlNonJoinTableExp::SetTerm(TqvSqlNonJoinTableTerm* aTerm)
{
  fTerm.reset(aTerm);
}

// For callers that require a term. Walks that tolerate an unfinished tree use GetTerm and test for
// null.
TqvSqlNonJoinTableTerm& TqvSqlNonJoinTableExp::Term() const
{
  platform::Assert(fTerm != nullptr);
  return *fTerm;
}

void TqvSqlNonJoinTableExp::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlNonJoinTableExp>(aSource);
  fTerm.reset();
  fTerm = CloneChild(source.fTerm);
}

// Two expressions without a term are left to NodesEqual like any other pair of children.
bool TqvSqlNonJoinTableExp::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlNonJoinTableExp>(aOther);
  return other && NodesEqual(fTerm.get(), other->fTerm.get());
}

void TqvSqlNonJoinTableExp::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fTerm.reset();
  // Read as a required node, matching SaveToPSM, which writes the term without a presence marker.
  fTerm = aReader.ReadNodeAs<TqvSqlNonJoinTableTerm>(this);
}

void TqvSqlNonJoinTableExp::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // Term() asserts that a term is there, since the stored form cannot express its absence.
  aWriter.WriteNode(Term());
}

std::u16string TqvSqlNonJoinTableExp::ToString() const
{
  // A missing term gives an empty text here instead of an assertion.
  return fTerm ? fTerm->ToString() : std::u16string();
}

void TqvSqlNonJoinTableExp::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                        bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fTerm.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// TqvSqlNonJoinTableTerm

TqvSqlNonJoinTableTerm::TqvSqlNonJoinTableTerm(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

TqvSqlNonJoinTableTerm::~TqvSqlNonJoinTableTerm() = default;

void TqvSqlNonJoinTableTerm::SetFirstPrimary(TqvSqlNonJoinTablePrimary* aPrimary)
{
  fFirst.reset(aPrimary);
}

// The asserting access to the first primary, used where a term has to be complete; GetFirstPrimary
// is the one to test for null.
TqvSqlNonJoinTablePrimary& TqvSqlNonJoinTableTerm::First() const
{
  platform::Assert(fFirst != nullptr);
  return *fFirst;
}

// The ALL flag sits on the operand to the right of INTERSECT. In A INTERSECT ALL B it is stored in
// B.
void TqvSqlNonJoinTableTerm::AddPrimary(TqvSqlNonJoinTablePrimary* aPrimary, bool aAll)
{
  aPrimary->SetAll(aAll);
  AddOperand(aPrimary);
}

void TqvSqlNonJoinTableTerm::AddOperand(TqvSqlNonJoinTablePrimary* aPrimary)
{
  // As in AddTerm, ownership is taken before anything can throw.
  TqvSqlOwned<TqvSqlNonJoinTablePrimary> primary(aPrimary);
  if (!fPrimaries)
    fPrimaries = std::make_unique<std::vector<TqvSqlOwned<TqvSqlNonJoinTablePrimary>>>();
  fPrimaries->push_back(std::move(primary));
}

// The index counts INTERSECT operands only. In A INTERSECT B INTERSECT C, index 0 is B and index 1
// is C; A is reached through First.
TqvSqlNonJoinTablePrimary* TqvSqlNonJoinTableTerm::GetPrimary(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetPrimaryCount())
    throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
  return (*fPrimaries)[static_cast<size_t>(aIndex)].get();
}

IqvSqlTableProxy* TqvSqlNonJoinTableTerm::OpenResult(TqvSqlContext& aContext, bool aExecute)
{
  if (GetPrimaryCount() > 0) {
    // The result proxy keeps its identity for those holding it (a derived
    // table's entry) and takes over the new cursor.
    std::unique_ptr<TqvSqlTableProxy> result = RunIntersect(aContext);
    if (fResult)
      fResult->TakeOverCursor(std::move(result));
    else
      fResult = std::move(result);
    return fResult.get();
  }
  // A lone primary's table is returned directly and no result is kept at this level.
  return First().OpenResult(aContext, aExecute);
}

TqvErrorCode TqvSqlNonJoinTableTerm::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  if (GetPrimaryCount() > 0) {
    // Like the chain in TqvSqlTableExp::Execute, this gives the result away and leaves fResult
    // alone.
    SqlHandOverResult(RunIntersect(aContext), aResult);
    return qvErrNone;
  }
  return First().Execute(aContext, aResult);
}

void TqvSqlNonJoinTableTerm::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlNonJoinTableTerm>(aSource);
  fPrimaries.reset();
  fFirst.reset();
  fFirst = CloneChild(source.fFirst);
  // The flags belong to the term's place in a UNION or EXCEPT chain, so the clone needs them to
  // mean the same there.
  fAll = source.fAll;
  fOperator = source.fOperator;
  for (int32_t i = 0; i < source.GetPrimaryCount(); ++i) {
    TqvSqlNodePtr copy = source.GetPrimary(i)->Clone(this);
    AddOperand(static_cast<TqvSqlNonJoinTablePrimary*>(copy.release()));
  }
}

bool TqvSqlNonJoinTableTerm::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlNonJoinTableTerm>(aOther);
  // ALL and the operator count too: the same query text under UNION and under EXCEPT gives unequal
  // terms.
  return other && NodesEqual(fFirst.get(), other->fFirst.get()) && fAll == other->fAll &&
         fOperator == other->fOperator && TermsEqual(fPrimaries.get(), other->fPrimaries.get());
}

void TqvSqlNonJoinTableTerm::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fPrimaries.reset();
  fFirst.reset();
  fFirst = aReader.ReadNodeAs<TqvSqlNonJoinTablePrimary>(this);
  fAll = aReader.ReadBoolean();
  const int32_t op = aReader.ReadInt32();
  // Checked while still an Int32. After narrowing to one byte, a stored 256 would have become 0
  // and could pass for another value.
  if (op != qvSqlSetUnion && op != qvSqlSetExcept)
    TqvSqlPSMReader::RaiseIncompatible();
  fOperator = static_cast<uint8_t>(op);
  const int32_t count = aReader.ReadCount(6);
  // Each operand brings its own ALL flag from its stored form, so AddOperand is used instead of
  // AddPrimary.
  for (int32_t i = 0; i < count; ++i)
    AddOperand(aReader.ReadNodeAs<TqvSqlNonJoinTablePrimary>(this).release());
}

void TqvSqlNonJoinTableTerm::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The order first primary, ALL, operator, count, operands is what LoadFromPSM expects.
  aWriter.WriteNode(First());
  aWriter.WriteBoolean(fAll);
  aWriter.WriteInt32(fOperator);
  aWriter.WriteInt32(GetPrimaryCount());
  for (int32_t i = 0; i < GetPrimaryCount(); ++i)
    aWriter.WriteNode(*GetPrimary(i));
}

std::u16string TqvSqlNonJoinTableTerm::ToString() const
{
  std::u16string text = fFirst ? fFirst->ToString() : std::u16string();
  for (int32_t i = 0; i < GetPrimaryCount(); ++i) {
    text += u" INTERSECT ";
    // ALL is taken from the operand being appended, the one to the right of its INTERSECT.
    if (GetPrimary(i)->GetAll())
      text += u" ALL ";
    text += GetPrimary(i)->ToString();
  }
  return text;
}

void TqvSqlNonJoinTableTerm::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                         bool aIncludeQueries)
{
  // The term comes first, then the first primary and the INTERSECT operands in written order.
  aCallback(aUserData, this, aData);
  VisitChild(fFirst.get(), aCallback, aUserData, aData, aIncludeQueries);
  for (int32_t i = 0; i < GetPrimaryCount(); ++i)
    GetPrimary(i)->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// TqvSqlNonJoinTablePrimary

TqvSqlNonJoinTablePrimary::TqvSqlNonJoinTablePrimary(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

TqvSqlNonJoinTablePrimary::~TqvSqlNonJoinTablePrimary() = default;

// Gives the query interface of the same object that GetSelect returns; ownership stays with
// fSelect, so the pointer must not outlive it.
IqvSqlSelect* TqvSqlNonJoinTablePrimary::GetSelectQuery() const
{
  return fSelect ? platform::Supports<IqvSqlSelect>(fSelect.get()) : nullptr;
}

void TqvSqlNonJoinTablePrimary::SetSelect(TqvSqlRootNode* aSelect)
{
  // Owned before the check, so a refused node is freed when the error is raised while the SELECT
  // held so far stays in place.
  TqvSqlOwned<TqvSqlRootNode> select(aSelect);
  if (select && !platform::Supports<IqvSqlSelect>(select.get()))
    RaiseIncompatibleNode(*select);
  fSelect = std::move(select);
}

void TqvSqlNonJoinTablePrimary::SetNestedExp(TqvSqlNonJoinTableExp* aExp)
{
  fNested.reset(aExp);
}

void TqvSqlNonJoinTablePrimary::SetRoutineCall(TqvSqlExecStatement* aCall)
{
  fRoutine.reset(aCall);
}

IqvSqlTableProxy* TqvSqlNonJoinTablePrimary::OpenResult(TqvSqlContext& aContext, bool aExecute)
{
  // A routine call goes before a SELECT, and a nested expression comes last; Execute and ToString
  // use the same order.
  if (fRoutine)
    return fRoutine->ExecuteForTable(aContext);
  if (IqvSqlSelect* select = GetSelectQuery())
    return select->OpenAsTable(aContext);
  platform::Assert(fNested != nullptr);
  // Only the nested expression takes aExecute; the routine and the SELECT are called without it.
  return fNested->Term().OpenResult(aContext, aExecute);
}

TqvErrorCode TqvSqlNonJoinTablePrimary::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  if (fRoutine)
    return fRoutine->Execute(aContext, aResult);
  if (fSelect)
    return fSelect->Execute(aContext, aResult);
  // With neither routine nor SELECT, the primary must be a parenthesised expression.
  platform::Assert(fNested != nullptr);
  return fNested->Term().Execute(aContext, aResult);
}

void TqvSqlNonJoinTablePrimary::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlNonJoinTablePrimary>(aSource);
  fSelect.reset();
  fNested.reset();
  fRoutine.reset();
  fSelect = CloneChild(source.fSelect);
  fNested = CloneChild(source.fNested);
  fRoutine = CloneChild(source.fRoutine);
  // ALL belongs to the operand and has to be copied, or a cloned INTERSECT ALL would turn into a
  // plain INTERSECT.
  fAll = source.fAll;
}

bool TqvSqlNonJoinTablePrimary::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlNonJoinTablePrimary>(aOther);
  // All three possible contents and the ALL flag are compared, so primaries of different kinds are
  // unequal.
  return other && NodesEqual(fSelect.get(), other->fSelect.get()) && NodesEqual(fNested.get(), other->fNested.get()) &&
         NodesEqual(fRoutine.get(), other->fRoutine.get()) && fAll == other->fAll;
}

void TqvSqlNonJoinTablePrimary::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fSelect.reset();
  fNested.reset();
  fRoutine.reset();
  // The stored order is nested expression, SELECT, routine call, ALL, which differs from the order
  // used when running.
  fNested = aReader.ReadOptionalNodeAs<TqvSqlNonJoinTableExp>(this);
  TqvSqlOwned<TqvSqlRootNode> select = aReader.ReadOptionalNodeAs<TqvSqlRootNode>(this);
  // Applies SetSelect's rule to loaded data: a root node that is no query is refused, so a stored
  // primary cannot end up with a SELECT that GetSelectQuery fails to find.
  if (select && !platform::Supports<IqvSqlSelect>(select.get()))
    TqvSqlPSMReader::RaiseIncompatible();
  fSelect = std::move(select);
  fRoutine = aReader.ReadOptionalNodeAs<TqvSqlExecStatement>(this);
  fAll = aReader.ReadBoolean();
}

void TqvSqlNonJoinTablePrimary::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteOptionalNode(fNested.get());
  aWriter.WriteOptionalNode(fSelect.get());
  aWriter.WriteOptionalNode(fRoutine.get());
  aWriter.WriteBoolean(fAll);
}

std::u16string TqvSqlNonJoinTablePrimary::ToString() const
{
  if (fRoutine)
    return fRoutine->ToString();
  if (fSelect)
    return fSelect->ToString();
  // Only the nested form adds parentheses; they keep the grouping when the text is placed inside a
  // larger set operation.
  return u" (" + (fNested ? fNested->ToString() : std::u16string()) + u")";
}

void TqvSqlNonJoinTablePrimary::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                            bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fSelect.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fNested.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fRoutine.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// The set operations' runs (qvsqlTableExpSetOps.h)

namespace {

// The set operations work on the concrete proxy class, so an operand that opened nothing or gave
// another implementation fails the assertion.
TqvSqlTableProxy& ResultTable(IqvSqlTableProxy* aTable)
{
  auto* table = dynamic_cast<TqvSqlTableProxy*>(aTable);
  platform::Assert(table != nullptr);
  return *table;
}

// Reaches the database through the statement that owns the node, so a set operation can only run
// on a node placed inside a statement with an open database.
TqvSqlDatabaseProxy& StatementDatabase(const TqvSqlNode& aNode)
{
  TqvSqlRootNode* statement = aNode.GetOwnerStatement();
  auto* database = statement ? dynamic_cast<TqvSqlDatabaseProxy*>(statement->GetDatabase()) : nullptr;
  platform::Assert(database != nullptr);
  return *database;
}

// The statement text names a set operation only in its refusal: the text
// form is built when the column counts differ, not for every run.
std::u16string SetOperationText(const TqvSqlNode& aNode, const TqvSqlTableProxy& aFirst,
                                const std::vector<TqvSqlSetOperand>& aOperands)
{
  // Each operand is compared with the first table, and one difference is enough. With 3 fields in
  // the first table and operands of 3 and 2, the text is built at the second operand; when all
  // agree, it stays empty.
  for (const TqvSqlSetOperand& operand : aOperands)
    if (operand.Table->GetFieldCount() != aFirst.GetFieldCount())
      return aNode.ToString();
  return std::u16string();
}

}  // namespace

// Opens the base and every term, then combines them in one run; the caller decides whether the
// result is kept or handed out.
std::unique_ptr<TqvSqlTableProxy> TqvSqlTableExp::RunSetOperations(TqvSqlContext& aContext)
{
  // The base is chosen in the same order as in OpenResult and is always opened with execution on,
  // because its rows are needed.
  IqvSqlTableProxy* first = nullptr;
  if (fNested)
    first = fNested->OpenResult(aContext, true);
  else if (fJoin)
    first = fJoin->OpenResult(aContext);
  else {
    platform::Assert(fNonJoin != nullptr);
    first = fNonJoin->Term().OpenResult(aContext, true);
  }
  TqvSqlTableProxy& firstTable = ResultTable(first);
  std::vector<TqvSqlSetOperand> operands;
  for (int32_t i = 0; i < GetTermCount(); ++i) {
    TqvSqlNonJoinTableTerm* term = GetTerm(i);
    // The entry holds a plain pointer: the table stays with the term that opened it, which has to
    // live through the run.
    operands.push_back({term->GetOperator(), term->GetAll(), &ResultTable(term->OpenResult(aContext, true))});
  }
  // All operands are open by now, so the column counts can be compared before any rows are
  // combined.
  return SqlRunSetOperations(&aContext, StatementDatabase(*this), this, firstTable, operands,
                             SetOperationText(*this, firstTable, operands));
}

std::unique_ptr<TqvSqlTableProxy> TqvSqlNonJoinTableTerm::RunIntersect(TqvSqlContext& aContext)
{
  // The first primary supplies the table against which the operands' column counts are checked.
  TqvSqlTableProxy& first = ResultTable(First().OpenResult(aContext, true));
  std::vector<TqvSqlSetOperand> operands;
  for (int32_t i = 0; i < GetPrimaryCount(); ++i) {
    TqvSqlNonJoinTablePrimary* primary = GetPrimary(i);
    // A primary has an ALL flag but no operator of its own, so the operator slot gets a fixed
    // value.
    operands.push_back({qvSqlSetUnion, primary->GetAll(), &ResultTable(primary->OpenResult(aContext, true))});
  }
  return SqlRunIntersect(&aContext, StatementDatabase(*this), this, first, operands,
                         SetOperationText(*this, first, operands));
}

// ---------------------------------------------------------------------------
// Reading the rows again

std::function<void(TqvSqlContext&)> TqvSqlTableExp::GetRefreshCallback()
{
  // A set operation has no single SELECT whose hook could stand for it; Refill is the way to renew
  // its rows.
  if (GetTermCount() > 0)
    return nullptr;
  if (TqvSqlNonJoinTableExp* nonJoin = GetNonJoinTableExp()) {
    // A term without INTERSECT operands: its primary's SELECT, or the
    // expression nested in it.
    TqvSqlNonJoinTableTerm* term = nonJoin->GetTerm();
    if (!term || term->GetPrimaryCount() > 0 || !term->GetFirstPrimary())
      return nullptr;
    TqvSqlNonJoinTablePrimary* primary = term->GetFirstPrimary();
    if (auto* select = dynamic_cast<TqvSqlColumnListOwner*>(primary->GetSelect())) {
      // The SELECT fills in the hook. If it leaves it empty, the caller gets an empty function and
      // must test it before calling.
      std::function<void(TqvSqlContext&)> hook;
      select->GetRefreshHook(hook);
      return hook;
    }
    return nullptr;
  }
  // Reached only without a non-join expression: the nested expression answers, else the join.
  if (fNested)
    return fNested->GetRefreshCallback();
  return fJoin ? fJoin->GetRefreshCallback() : nullptr;
}

namespace {

// The SELECT operands of a term compute their rows again.
void RefreshTermSelects(TqvSqlContext& aContext, TqvSqlNonJoinTableTerm* aTerm)
{
  if (!aTerm)
    return;
  // The first primary may be null, which is why the loop below tests each entry.
  std::vector<TqvSqlNonJoinTablePrimary*> primaries{aTerm->GetFirstPrimary()};
  for (int32_t i = 0; i < aTerm->GetPrimaryCount(); ++i)
    primaries.push_back(aTerm->GetPrimary(i));
  // Only a SELECT that already has a result proxy is refreshed; one that has not been opened yet
  // has no old rows to renew.
  for (TqvSqlNonJoinTablePrimary* primary : primaries)
    if (auto* select = primary ? dynamic_cast<TqvSqlColumnListOwner*>(primary->GetSelect()) : nullptr;
        select && select->GetResultProxy())
      select->Refresh(aContext);
}

}  // namespace

// Covers the SELECTs of the non-join expression and the terms. A nested expression or join at the
// base is not included, so Refill treats those itself.
void TqvSqlTableExp::RefreshSelectOperands(TqvSqlContext& aContext)
{
  if (fNonJoin)
    RefreshTermSelects(aContext, fNonJoin->GetTerm());
  for (int32_t i = 0; i < GetTermCount(); ++i)
    RefreshTermSelects(aContext, GetTerm(i));
}

// Renews the rows of results that are already open and opens nothing for the first time: where no
// result exists yet, it returns without doing anything.
void TqvSqlTableExp::Refill(TqvSqlContext& aContext)
{
  if (GetTermCount() > 0) {
    // A run of the chain over operands read again moves its rows into the
    // kept result.
    if (!fResult)
      return;
    // The base comes first, then the other operands, and only then the chain; running the chain
    // earlier would combine old rows.
    if (fNested)
      fNested->Refill(aContext);
    else if (fJoin)
      fJoin->Refill(aContext);
    RefreshSelectOperands(aContext);
    // Since fResult exists, the new cursor is moved into it and holders of the proxy see the new
    // rows.
    OpenResult(aContext, true);
    return;
  }
  // Without a chain the rows belong to the nested expression or the join, which renews its own
  // result.
  if (fNested) {
    fNested->Refill(aContext);
    return;
  }
  if (fJoin) {
    fJoin->Refill(aContext);
    return;
  }
  TqvSqlNonJoinTableTerm* term = fNonJoin ? fNonJoin->GetTerm() : nullptr;
  if (!term || !term->GetFirstPrimary())
    return;
  if (term->GetPrimaryCount() > 0) {
    // An INTERSECT: its operands read again, then the intersection runs
    // into the kept result.
    if (!term->GetResult())
      return;
    // Same order as for the chain: operands first, then the intersection over them.
    RefreshTermSelects(aContext, term);
    term->OpenResult(aContext, true);
    return;
  }
  // A lone SELECT refreshes its own result; no combining step follows.
  if (auto* select = dynamic_cast<TqvSqlColumnListOwner*>(term->GetFirstPrimary()->GetSelect());
      select && select->GetResultProxy())
    select->Refresh(aContext);
}

}  // namespace quill
