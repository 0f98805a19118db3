/*
 * Implements the conditional expressions CASE, COALESCE and NULLIF as nodes of the SQL expression
 * tree. A CASE holds a list of searched clauses, or an operand with a list of simple clauses, plus
 * an optional ELSE; the clause nodes hold their two children and pass questions on to them, while
 * the CASE itself picks the result. Result types are resolved on first request and kept until the
 * node is unprepared, assigned or loaded. CASE and NULLIF keep the value of a constant expression,
 * whereas COALESCE walks its arguments on each call. Loading and saving must keep the same child
 * order.
 */
#include "engine/sql/expressions/qvsqlCondExpCase.h"

#include <algorithm>

#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlOwnedList.h"

namespace quill {

using platform::Variant;

namespace {

// Equal values: neither NULL, numbers by value, texts case-sensitively.
bool SqlValuesEqual(const Variant& a, const Variant& b)
{
  // NULL matches nothing, not even NULL, so CASE x WHEN NULL never takes that clause and NULLIF(5,
  // NULL) stays 5.
  if (a.IsNull() || b.IsNull())
    return false;
  return SqlGenericCompare(a, b) == qvSqlOrderEqual;
}

// Counterpart of WriteOptionalNode: the result is empty when no node was stored.
template <class T>
TqvSqlOwned<T> ReadOptional(TqvSqlPSMReader& aReader, TqvSqlNode* aParent)
{
  return aReader.ReadOptionalNodeAs<T>(aParent);
}

[[noreturn]] void RaiseIncompatibleLocales(const TqvSqlNode& aNode)
{
  throw EqvInternalSQLException(u"Incompatible locales in expression:%s", {aNode.ToString()});
}

}  // namespace

// Chooses the rule by the target type. Text and date/time targets accept their whole group in each
// family, integer or numeric targets do so only when aFamily asks for it, and the rest needs the
// identical type. With Exact, for instance, one integer type is not assignable to another.
void SqlCheckSpecialAssignment(TqvFieldType aType, TqvFieldType aTarget, TqvSqlAssignFamily aFamily)
{
  bool ok;
  if (SqlIsConcatType(aTarget))
    ok = SqlIsConcatType(aType);
  else if (SqlIsDateTimeType(aTarget))
    ok = SqlIsDateTimeType(aType);
  else if (aFamily == TqvSqlAssignFamily::Integer && SqlIsIntegerType(aTarget))
    ok = SqlIsIntegerType(aType);
  else if (aFamily == TqvSqlAssignFamily::Numeric && SqlIsNumericType(aTarget))
    ok = SqlIsNumericType(aType);
  else
    ok = aType == aTarget;
  if (!ok)
    TqvSqlNode::RaiseTypeMismatch(u"");
}

// ===== WHEN clauses =====

QV_IMPLEMENT_SQL_NODE(TqvSqlWhenClause, TqvSqlExprNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlSimpleWhenClause, TqvSqlExprNode)

TqvSqlWhenClause::~TqvSqlWhenClause() = default;
TqvSqlSimpleWhenClause::~TqvSqlSimpleWhenClause() = default;

// The child tests in this class allow for a missing child; a clause without a result stands for
// THEN NULL.
bool TqvSqlWhenClause::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return (fCondition && fCondition->ReferencesTableRef(aContext, aTable)) ||
         (fResult && fResult->ReferencesTableRef(aContext, aTable));
}

bool TqvSqlWhenClause::ReferencesTable(std::u16string_view aTable)
{
  return (fCondition && fCondition->ReferencesTable(aTable)) || (fResult && fResult->ReferencesTable(aTable));
}

bool TqvSqlWhenClause::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return (fCondition && fCondition->ReferencesColumn(aTable, aColumn)) ||
         (fResult && fResult->ReferencesColumn(aTable, aColumn));
}

bool TqvSqlWhenClause::DependsOnContext(TqvSqlContext& aContext)
{
  return (fCondition && fCondition->DependsOnContext(aContext)) || (fResult && fResult->DependsOnContext(aContext));
}

// If the condition reports a rewrite, the result is not visited in the same call.
bool TqvSqlWhenClause::Rewrite()
{
  return (fCondition && fCondition->Rewrite()) || (fResult && fResult->Rewrite());
}

void TqvSqlWhenClause::Unprepare()
{
  if (fCondition)
    fCondition->Unprepare();
  if (fResult)
    fResult->Unprepare();
  // The clause's own constant flag was derived from the children just unprepared, so it goes too.
  ResetConstant();
}

void TqvSqlWhenClause::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlWhenClause>(aSource);
  fCondition = CloneChild(source.fCondition);
  fResult = CloneChild(source.fResult);
  ResetConstant();
}

bool TqvSqlWhenClause::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlWhenClause>(aOther);
  return other && NodesEqual(fCondition.get(), other->fCondition.get()) &&
         NodesEqual(fResult.get(), other->fResult.get());
}

// The condition is mandatory, the result optional, in the same order as SaveToPSM.
void TqvSqlWhenClause::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fCondition = aReader.ReadNodeAs<TqvSqlCondExp>(this);
  fResult = ReadOptional<TqvSqlSimpleExpression>(aReader, this);
}

void TqvSqlWhenClause::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // Dereferenced without a test: a clause must have its condition before it is saved.
  aWriter.WriteNode(*fCondition);
  aWriter.WriteOptionalNode(fResult.get());
}

std::u16string TqvSqlWhenClause::ToString() const
{
  // A missing result is printed as NULL, which is the value the CASE yields for it.
  return u" WHEN " + (fCondition ? fCondition->ToString() : std::u16string()) + u" THEN " +
         (fResult ? fResult->ToString() : std::u16string(u" NULL"));
}

void TqvSqlWhenClause::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fCondition.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fResult.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// A missing child counts as constant. Only the flag is kept, since a clause has no value of its
// own; the CASE stores the value.
void TqvSqlWhenClause::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = (!fCondition || fCondition->IsConstant(aContext)) && (!fResult || fResult->IsConstant(aContext));
}

// Same pattern as the searched clause, with a WHEN value in place of the condition. The comparison
// with the operand is not made here but in TqvSqlsfCase::Calc.
bool TqvSqlSimpleWhenClause::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return (fValue && fValue->ReferencesTableRef(aContext, aTable)) ||
         (fResult && fResult->ReferencesTableRef(aContext, aTable));
}

bool TqvSqlSimpleWhenClause::ReferencesTable(std::u16string_view aTable)
{
  return (fValue && fValue->ReferencesTable(aTable)) || (fResult && fResult->ReferencesTable(aTable));
}

bool TqvSqlSimpleWhenClause::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return (fValue && fValue->ReferencesColumn(aTable, aColumn)) || (fResult && fResult->ReferencesColumn(aTable, aColumn));
}

bool TqvSqlSimpleWhenClause::DependsOnContext(TqvSqlContext& aContext)
{
  return (fValue && fValue->DependsOnContext(aContext)) || (fResult && fResult->DependsOnContext(aContext));
}

// Ends at the first child that reports a rewrite, the WHEN value being asked before the result.
bool TqvSqlSimpleWhenClause::Rewrite()
{
  return (fValue && fValue->Rewrite()) || (fResult && fResult->Rewrite());
}

void TqvSqlSimpleWhenClause::Unprepare()
{
  if (fValue)
    fValue->Unprepare();
  if (fResult)
    fResult->Unprepare();
  ResetConstant();
}

// Clones both children, so the copy shares no nodes with the source, and drops any constant flag
// this clause had.
void TqvSqlSimpleWhenClause::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlSimpleWhenClause>(aSource);
  fValue = CloneChild(source.fValue);
  fResult = CloneChild(source.fResult);
  ResetConstant();
}

bool TqvSqlSimpleWhenClause::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlSimpleWhenClause>(aOther);
  return other && NodesEqual(fValue.get(), other->fValue.get()) && NodesEqual(fResult.get(), other->fResult.get());
}

// Value first, then the optional result, matching SaveToPSM.
void TqvSqlSimpleWhenClause::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fValue = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fResult = ReadOptional<TqvSqlSimpleExpression>(aReader, this);
}

void TqvSqlSimpleWhenClause::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The WHEN value must be present, while an absent result is stored as such.
  aWriter.WriteNode(*fValue);
  aWriter.WriteOptionalNode(fResult.get());
}

std::u16string TqvSqlSimpleWhenClause::ToString() const
{
  return u" WHEN " + (fValue ? fValue->ToString() : std::u16string()) + u" THEN " +
         (fResult ? fResult->ToString() : std::u16string(u" NULL"));
}

void TqvSqlSimpleWhenClause::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                         bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fValue.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fResult.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// Both the WHEN value and the result must be constant, because either can change what the CASE
// returns.
void TqvSqlSimpleWhenClause::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = (!fValue || fValue->IsConstant(aContext)) && (!fResult || fResult->IsConstant(aContext));
}

// ===== clause lists =====

template <class TClause>
TqvSqlNode* TqvSqlClauseList<TClause>::Add(TqvSqlNode* aNode)
{
  // The list owns the node from the moment of the call. A node of the wrong class is therefore put
  // into an owning pointer first, so that it is freed when the exception leaves this method.
  if (!aNode->InheritsFrom(TClause::ClassInfo)) {
    TqvSqlNodePtr refused(aNode);
    RaiseIncompatibleNode(*aNode);
  }
  // The new clause may not be constant, so an earlier answer of IsConstant no longer holds.
  fChecked = false;
  return TqvSqlNodeList::Add(aNode);
}

// Stops at the first clause that is not constant and remembers the answer until Add or
// ResetConstant. An empty list counts as constant.
template <class TClause>
bool TqvSqlClauseList<TClause>::IsConstant(TqvSqlContext& aContext)
{
  if (!fChecked) {
    fConstant = true;
    for (int32_t i = 0; i < GetCount() && fConstant; ++i)
      fConstant = GetClause(i)->IsConstant(aContext);
    fChecked = true;
  }
  return fConstant;
}

// Puts one more blank in front of the whole text each round: clauses A and B give two blanks, then
// A, then B. The gap between clauses comes from the blank each clause text starts with.
template <class TClause>
std::u16string TqvSqlClauseList<TClause>::ToString() const
{
  std::u16string text;
  for (int32_t i = 0; i < GetCount(); ++i)
    text = u" " + text + GetClause(i)->ToString();
  return text;
}

// The member templates are defined in this source file, so other units can link only against the
// clause types instantiated here. A further clause type needs its own line.
template class TqvSqlClauseList<TqvSqlWhenClause>;
template class TqvSqlClauseList<TqvSqlSimpleWhenClause>;

QV_IMPLEMENT_SQL_NODE(TqvSqlWhenClauseList, TqvSqlNodeList)
QV_IMPLEMENT_SQL_NODE(TqvSqlSimpleWhenClauseList, TqvSqlNodeList)

// ===== CASE =====

QV_IMPLEMENT_SQL_NODE(TqvSqlsfCase, TqvSqlSimpleFunc)

TqvSqlsfCase::~TqvSqlsfCase() = default;

// Gathers the THEN results in clause order and the ELSE last, leaving out missing ones. The
// pointers are borrowed and hold only as long as the CASE keeps its children.
std::vector<TqvSqlSimpleExpression*> TqvSqlsfCase::Results() const
{
  std::vector<TqvSqlSimpleExpression*> results;
  if (fSearched)
    for (int32_t i = 0; i < fSearched->GetCount(); ++i)
      if (TqvSqlSimpleExpression* r = fSearched->GetClause(i)->GetResult())
        results.push_back(r);
  if (fSimple)
    for (int32_t i = 0; i < fSimple->GetCount(); ++i)
      if (TqvSqlSimpleExpression* r = fSimple->GetClause(i)->GetResult())
        results.push_back(r);
  if (fElse)
    results.push_back(fElse.get());
  return results;
}

// Folds the result types from left to right into one running type. Each result is checked against
// the type reached so far, not against every other result.
void TqvSqlsfCase::ResolveType(TqvSqlContext* aContext)
{
  // The first clause's result (of the searched list, else the simple one).
  TqvSqlSimpleExpression* first = nullptr;
  bool haveFirst = false;
  if (fSearched && fSearched->GetCount() > 0) {
    first = fSearched->GetClause(0)->GetResult();
    haveFirst = true;
  } else if (fSimple && fSimple->GetCount() > 0) {
    first = fSimple->GetClause(0)->GetResult();
    haveFirst = true;
  }
  // The fold starts from qvtBoolean when there is no clause or when the first clause has no
  // result.
  TqvFieldType running = first ? first->GetDataType(aContext) : qvtBoolean;
  auto combine = [&](TqvSqlSimpleExpression* aResult) {
    TqvFieldType next = aResult->GetDataType(aContext);
    if (!qvSqlCompatible(running, next))
      throw EqvInternalSQLException(qvSqlCaseTypeMismatch);
    running = qvSqlResultType(running, next);
  };
  // Clause 0 has already supplied the starting type, so the walk begins at 1 when a first clause
  // exists, even if its result is missing.
  auto later = [&](auto* aList) {
    if (!aList)
      return;
    for (int32_t i = haveFirst ? 1 : 0; i < aList->GetCount(); ++i)
      if (TqvSqlSimpleExpression* r = aList->GetClause(i)->GetResult())
        combine(r);
  };
  // Only one list takes part in the type: the searched one if it has clauses, otherwise the simple
  // one.
  if (fSearched && fSearched->GetCount() > 0)
    later(fSearched.get());
  else
    later(fSimple.get());
  if (fElse)
    combine(fElse.get());
  // Binds the conditions and WHEN values.
  if (fSearched)
    for (int32_t i = 0; i < fSearched->GetCount(); ++i)
      if (TqvSqlCondExp* c = fSearched->GetClause(i)->GetCondition())
        c->GetDataType(aContext);
  if (fSimple)
    for (int32_t i = 0; i < fSimple->GetCount(); ++i)
      if (TqvSqlSimpleExpression* v = fSimple->GetClause(i)->GetValue())
        v->GetDataType(aContext);
  // Stored only at the end. If a mismatch throws above, the type stays unresolved and the next
  // request tries again.
  fType = running;
  fTypeResolved = true;
}

TqvFieldType TqvSqlsfCase::GetDataType(TqvSqlContext* aContext)
{
  if (!fTypeResolved)
    ResolveType(aContext);
  return fType;
}

// Takes the largest scale among the BCD results: scales 2 and 4 give 4. Decimals of other types
// count as 0, so the fixed-length mark of a text result is not passed on.
int32_t TqvSqlsfCase::GetDecimals(TqvSqlContext* aContext)
{
  int32_t decimals = 0;
  for (TqvSqlSimpleExpression* r : Results()) {
    TqvFieldType type = r->GetDataType(aContext);
    if (type == qvtBCD || type == qvtFmtBCD)
      decimals = std::max(decimals, r->GetDecimals(aContext));
  }
  return decimals;
}

// The widest result decides, so sizes 10 and 25 give 25. Clauses without a result add nothing.
int32_t TqvSqlsfCase::GetSize(TqvSqlContext* aContext)
{
  int32_t size = 0;
  for (TqvSqlSimpleExpression* r : Results())
    size = std::max(size, r->GetSize(aContext));
  return size;
}

// Narrows the locale result by result, starting from none, and raises as soon as two cannot be
// reconciled. WHEN conditions and values do not take part, because only results leave the
// expression.
const TqvLocaleDescriptor* TqvSqlsfCase::GetLocale(TqvSqlContext* aContext)
{
  const TqvLocaleDescriptor* locale = nullptr;
  for (TqvSqlSimpleExpression* r : Results())
    if (!SqlCommonLocale(locale, r->GetLocale(aContext), locale))
      RaiseIncompatibleLocales(*this);
  return locale;
}

// With the Integer family, an integer CASE may go to any integer type; outside the text, date/time
// and integer groups the types must be identical.
void TqvSqlsfCase::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  SqlCheckSpecialAssignment(GetDataType(aContext), aTargetType, TqvSqlAssignFamily::Integer);
}

// Evaluates clauses in order and returns at the first match, so later conditions and results are
// not computed. That matters when one of them would fail for the current row.
void TqvSqlsfCase::Calc(TqvSqlContext& aContext, Variant& aValue)
{
  if (fSearched) {
    for (int32_t i = 0; i < fSearched->GetCount(); ++i) {
      TqvSqlWhenClause* clause = fSearched->GetClause(i);
      // Only a true condition selects the clause; an unknown one, such as a comparison with NULL,
      // is passed over like a false one.
      if (clause->GetCondition()->GetTruthValue(aContext) != qvSqlTrue)
        continue;
      if (clause->GetResult())
        clause->GetResult()->GetValue(aContext, aValue);
      else
        aValue = Variant::Null();
      return;
    }
  } else if (fSimple && fOperand) {
    // The operand is evaluated once, before the loop, and compared with each WHEN value. CASE 2
    // WHEN 1 THEN 10 WHEN 2 THEN 20 END rejects the first clause and returns 20 from the second.
    Variant operand;
    fOperand->GetValue(aContext, operand);
    Variant candidate;
    for (int32_t i = 0; i < fSimple->GetCount(); ++i) {
      TqvSqlSimpleWhenClause* clause = fSimple->GetClause(i);
      clause->GetValue()->GetValue(aContext, candidate);
      if (!SqlValuesEqual(operand, candidate))
        continue;
      if (clause->GetResult())
        clause->GetResult()->GetValue(aContext, aValue);
      else
        aValue = Variant::Null();
      return;
    }
  }
  // Reached when no clause matched; without an ELSE the result is NULL.
  if (fElse)
    fElse->GetValue(aContext, aValue);
  else
    aValue = Variant::Null();
}

// Passes the same fCache that CheckConstant fills, together with Calc as the way to compute a
// value.
void TqvSqlsfCase::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  GetCachedValue(aContext, aValue, fCache, [this](TqvSqlContext& c, Variant& v) { Calc(c, v); });
}

// Every part has to be constant, including clauses that would not be reached. The value is
// computed through Calc directly, not GetValue, which would lead back into the cache handling.
void TqvSqlsfCase::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
  if ((fOperand && !fOperand->IsConstant(aContext)) || (fSearched && !fSearched->IsConstant(aContext)) ||
      (fSimple && !fSimple->IsConstant(aContext)) || (fElse && !fElse->IsConstant(aContext)))
    return;
  fCache = Variant();
  Calc(aContext, fCache);
  // Set last, so that an exception from Calc leaves the node non-constant.
  fConstant = true;
}

// Looks at the results only; the operand and the WHEN parts have no say. Without any result the
// answer is true.
bool TqvSqlsfCase::IsAggregate(bool aStrict)
{
  for (TqvSqlSimpleExpression* r : Results())
    if (!r->IsAggregate(aStrict))
      return false;
  return true;
}

bool TqvSqlsfCase::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  // Every child: the operand, each WHEN condition or value, each result.
  // A column read only in a WHEN makes the value depend on the row as much
  // as one in a result.
  if (fOperand && !fOperand->IsIndependent(aContext, aColumnsAllowed))
    return false;
  if (fSearched)
    for (int32_t i = 0; i < fSearched->GetCount(); ++i)
      if (TqvSqlCondExp* condition = fSearched->GetClause(i)->GetCondition();
          condition && !condition->IsIndependent(aContext, aColumnsAllowed))
        return false;
  if (fSimple)
    for (int32_t i = 0; i < fSimple->GetCount(); ++i)
      if (TqvSqlSimpleExpression* value = fSimple->GetClause(i)->GetValue();
          value && !value->IsIndependent(aContext, aColumnsAllowed))
        return false;
  // Results() includes the ELSE, which therefore needs no test of its own.
  for (TqvSqlSimpleExpression* r : Results())
    if (!r->IsIndependent(aContext, aColumnsAllowed))
      return false;
  return true;
}

namespace {

// Returns true at the first clause that passes; a missing list yields false. The callers pass
// generic lambdas, so one test serves both clause types.
template <class TList, class F>
bool AnyClause(TList* aList, F aTest)
{
  if (aList)
    for (int32_t i = 0; i < aList->GetCount(); ++i)
      if (aTest(aList->GetClause(i)))
        return true;
  return false;
}

}  // namespace

// The operand and the WHEN parts count as well as the results, since the clause test covers both
// children of a clause.
bool TqvSqlsfCase::ReferencesTable(std::u16string_view aTable)
{
  auto test = [&](auto* c) { return c->ReferencesTable(aTable); };
  return (fOperand && fOperand->ReferencesTable(aTable)) || AnyClause(fSearched.get(), test) ||
         AnyClause(fSimple.get(), test) || (fElse && fElse->ReferencesTable(aTable));
}

bool TqvSqlsfCase::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  auto test = [&](auto* c) { return c->ReferencesColumn(aTable, aColumn); };
  return (fOperand && fOperand->ReferencesColumn(aTable, aColumn)) || AnyClause(fSearched.get(), test) ||
         AnyClause(fSimple.get(), test) || (fElse && fElse->ReferencesColumn(aTable, aColumn));
}

bool TqvSqlsfCase::DependsOnContext(TqvSqlContext& aContext)
{
  auto test = [&](auto* c) { return c->DependsOnContext(aContext); };
  return (fOperand && fOperand->DependsOnContext(aContext)) || AnyClause(fSearched.get(), test) ||
         AnyClause(fSimple.get(), test) || (fElse && fElse->DependsOnContext(aContext));
}

bool TqvSqlsfCase::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  auto test = [&](auto* c) { return c->ReferencesTableRef(aContext, aTable); };
  return (fOperand && fOperand->ReferencesTableRef(aContext, aTable)) || AnyClause(fSearched.get(), test) ||
         AnyClause(fSimple.get(), test) || (fElse && fElse->ReferencesTableRef(aContext, aTable));
}

// AnyClause ends at the first rewrite, so the clauses after it are not visited in this call.
bool TqvSqlsfCase::Rewrite()
{
  auto test = [](auto* c) { return c->Rewrite(); };
  return AnyClause(fSearched.get(), test) || AnyClause(fSimple.get(), test) || (fElse && fElse->Rewrite());
}

void TqvSqlsfCase::Unprepare()
{
  if (fOperand)
    fOperand->Unprepare();
  // Returning false keeps AnyClause going, which turns the search into a visit of every clause.
  auto unprepare = [](auto* c) {
    c->Unprepare();
    return false;
  };
  AnyClause(fSearched.get(), unprepare);
  AnyClause(fSimple.get(), unprepare);
  // Each list keeps a constant flag of its own, which unpreparing the clauses does not reach.
  if (fSearched)
    fSearched->ResetConstant();
  if (fSimple)
    fSimple->ResetConstant();
  if (fElse)
    fElse->Unprepare();
  // The children may report other types once they are prepared again, so the type is resolved
  // anew.
  fTypeResolved = false;
  ResetConstant();
}

// Clones the whole subtree. The resolved type and the cached value are not copied but derived
// again from the clones.
void TqvSqlsfCase::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfCase>(aSource);
  fOperand = CloneChild(source.fOperand);
  fSimple = CloneChild(source.fSimple);
  fSearched = CloneChild(source.fSearched);
  fElse = CloneChild(source.fElse);
  fTypeResolved = false;
  ResetConstant();
}

// Compares structure only; the resolved type and the cached value play no part.
bool TqvSqlsfCase::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfCase>(aOther);
  return other && NodesEqual(fOperand.get(), other->fOperand.get()) &&
         NodesEqual(fSimple.get(), other->fSimple.get()) && NodesEqual(fSearched.get(), other->fSearched.get()) &&
         NodesEqual(fElse.get(), other->fElse.get());
}

// The stored order is operand, searched list, simple list, ELSE, each of them optional. SaveToPSM
// writes the same order, and changing one alone would make stored expressions unreadable.
void TqvSqlsfCase::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fOperand = ReadOptional<TqvSqlSimpleExpression>(aReader, this);
  fSearched = ReadOptional<TqvSqlWhenClauseList>(aReader, this);
  fSimple = ReadOptional<TqvSqlSimpleWhenClauseList>(aReader, this);
  fElse = ReadOptional<TqvSqlSimpleExpression>(aReader, this);
  fTypeResolved = false;
  ResetConstant();
}

void TqvSqlsfCase::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteOptionalNode(fOperand.get());
  aWriter.WriteOptionalNode(fSearched.get());
  aWriter.WriteOptionalNode(fSimple.get());
  aWriter.WriteOptionalNode(fElse.get());
}

// An operand selects the simple list for printing, otherwise the searched list is used. A missing
// ELSE is written out as ELSE NULL, which means the same.
std::u16string TqvSqlsfCase::ToString() const
{
  std::u16string text = u" CASE ";
  if (fOperand)
    text += fOperand->ToString() + (fSimple ? fSimple->ToString() : std::u16string());
  else if (fSearched)
    text += fSearched->ToString();
  return text + u" ELSE " + (fElse ? fElse->ToString() : std::u16string(u"NULL")) + u" END";
}

// Visits the CASE first, then its children in the order of the stored form.
void TqvSqlsfCase::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fOperand.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fSearched.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fSimple.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fElse.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== COALESCE =====

QV_IMPLEMENT_SQL_NODE(TqvSqlsfCoalesce, TqvSqlSimpleFunc)

TqvSqlsfCoalesce::~TqvSqlsfCoalesce() = default;

// A further argument can change type, decimals and size, so they are resolved again on the next
// request.
void TqvSqlsfCoalesce::AddArgument(TqvSqlSimpleExpression* aArgument)
{
  qvSqlAppendOwned(fArguments, aArgument);
  fTypeResolved = false;
}

// Works out type, decimals and size in one pass over the arguments. The first argument supplies
// the starting values and each later one may replace or widen them.
void TqvSqlsfCoalesce::ResolveType(TqvSqlContext* aContext)
{
  // Without arguments there is nothing to derive from, and fixed defaults are used.
  if (fArguments.empty()) {
    fType = qvtBoolean;
    fDecimals = 0;
    fSize = 0;
    fTypeResolved = true;
    return;
  }
  TqvSqlSimpleExpression& first = *fArguments.front();
  fType = first.GetDataType(aContext);
  fDecimals = first.GetDecimals(aContext);
  fSize = first.GetSize(aContext);
  for (size_t i = 1; i < fArguments.size(); ++i) {
    TqvSqlSimpleExpression& a = *fArguments[i];
    TqvFieldType t = a.GetDataType(aContext);
    // When the common type differs from the type so far, the argument's own type is taken, not the
    // common one.
    if (SqlCommonType(fType, t) != fType) {
      fType = t;
      // With fWidthFromType set, decimals and size come along with the argument that supplies the
      // type. Sizes 10 and 25 then stay at 10 unless the second argument takes over the type.
      if (fWidthFromType) {
        fDecimals = a.GetDecimals(aContext);
        fSize = a.GetSize(aContext);
      }
    }
    // Otherwise the widest argument counts: sizes 10 and 25 give 25.
    if (!fWidthFromType) {
      fDecimals = std::max(fDecimals, a.GetDecimals(aContext));
      fSize = std::max(fSize, a.GetSize(aContext));
    }
    // The range test relies on the order of the TqvFieldType values from qvtByte to qvtCurrency;
    // the three types named separately are tested one by one.
    bool numeric = (fType >= qvtByte && fType <= qvtCurrency) || fType == qvtRecRev || fType == qvtBCD ||
                   fType == qvtFmtBCD;
    // A number followed by a text makes the result a text, since either argument may be the one
    // returned.
    if (numeric && SqlIsConcatType(t))
      fType = t;
  }
  // The decimals of a text type mark a fixed length, whose values are
  // padded with blanks to the size: the first value that is not NULL is
  // handed on as it is, never padded to the longest argument.
  if (!fWidthFromType && SqlIsStringType(fType))
    fDecimals = 0;
  fTypeResolved = true;
}

TqvFieldType TqvSqlsfCoalesce::GetDataType(TqvSqlContext* aContext)
{
  if (!fTypeResolved)
    ResolveType(aContext);
  return fType;
}

// One ResolveType call fills type, decimals and size, so whichever getter comes first pays for all
// three.
int32_t TqvSqlsfCoalesce::GetDecimals(TqvSqlContext* aContext)
{
  if (!fTypeResolved)
    ResolveType(aContext);
  return fDecimals;
}

int32_t TqvSqlsfCoalesce::GetSize(TqvSqlContext* aContext)
{
  if (!fTypeResolved)
    ResolveType(aContext);
  return fSize;
}

// Starts from the locale of the first argument and narrows it with each further one. The result is
// not kept, so each call walks the arguments again.
const TqvLocaleDescriptor* TqvSqlsfCoalesce::GetLocale(TqvSqlContext* aContext)
{
  if (fArguments.empty())
    return nullptr;
  const TqvLocaleDescriptor* locale = fArguments.front()->GetLocale(aContext);
  for (size_t i = 1; i < fArguments.size(); ++i)
    if (!SqlCommonLocale(locale, fArguments[i]->GetLocale(aContext), locale))
      RaiseIncompatibleLocales(*this);
  return locale;
}

// More lenient than CASE for numbers: a value in the numeric group may go to any target in that
// group, for example an integer to qvtBCD. Other types follow the shared rule.
void TqvSqlsfCoalesce::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  TqvFieldType type = GetDataType(aContext);
  auto numeric = [](TqvFieldType t) { return (t >= qvtByte && t <= qvtCurrency) || t == qvtBCD || t == qvtFmtBCD; };
  if (numeric(type)) {
    if (!numeric(aTargetType))
      RaiseTypeMismatch(u"");
    return;
  }
  SqlCheckSpecialAssignment(type, aTargetType, TqvSqlAssignFamily::Integer);
}

// Returns the first argument that is not NULL and leaves the rest unevaluated: COALESCE(NULL, 7,
// x) gives 7 without reading x.
void TqvSqlsfCoalesce::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  // Covers an empty argument list, for which the loop would otherwise leave the caller's old value
  // in place.
  aValue = Variant::Null();
  for (const auto& argument : fArguments) {
    argument->GetValue(aContext, aValue);
    if (!aValue.IsNull())
      return;
  }
}

// Every argument has to qualify, because any of them may supply the value.
bool TqvSqlsfCoalesce::IsAggregate(bool aStrict)
{
  return std::all_of(fArguments.begin(), fArguments.end(), [&](const auto& a) { return a->IsAggregate(aStrict); });
}

bool TqvSqlsfCoalesce::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return std::all_of(fArguments.begin(), fArguments.end(),
                     [&](const auto& a) { return a->IsIndependent(aContext, aColumnsAllowed); });
}

// With no arguments the any-tests in this class answer false, while the all-tests answer true.
bool TqvSqlsfCoalesce::ReferencesTable(std::u16string_view aTable)
{
  return std::any_of(fArguments.begin(), fArguments.end(), [&](const auto& a) { return a->ReferencesTable(aTable); });
}

bool TqvSqlsfCoalesce::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return std::any_of(fArguments.begin(), fArguments.end(),
                     [&](const auto& a) { return a->ReferencesColumn(aTable, aColumn); });
}

bool TqvSqlsfCoalesce::DependsOnContext(TqvSqlContext& aContext)
{
  return std::any_of(fArguments.begin(), fArguments.end(),
                     [&](const auto& a) { return a->DependsOnContext(aContext); });
}

bool TqvSqlsfCoalesce::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return std::any_of(fArguments.begin(), fArguments.end(),
                     [&](const auto& a) { return a->ReferencesTableRef(aContext, aTable); });
}

// Stops at the first argument that reports a rewrite; those behind it are not visited in this
// call.
bool TqvSqlsfCoalesce::Rewrite()
{
  return std::any_of(fArguments.begin(), fArguments.end(), [](const auto& a) { return a->Rewrite(); });
}

void TqvSqlsfCoalesce::Unprepare()
{
  for (const auto& a : fArguments)
    a->Unprepare();
  // Type, decimals and size came from the arguments' prepared state and are resolved again later.
  fTypeResolved = false;
}

void TqvSqlsfCoalesce::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfCoalesce>(aSource);
  fArguments.clear();
  for (const auto& a : source.fArguments)
    fArguments.push_back(CloneChild(a));
  fTypeResolved = false;
}

bool TqvSqlsfCoalesce::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfCoalesce>(aOther);
  // Comparing the counts first keeps the index within both lists in the loop below. Argument order
  // matters, as it decides which value is returned.
  if (!other || other->fArguments.size() != fArguments.size())
    return false;
  for (size_t i = 0; i < fArguments.size(); ++i)
    if (!NodesEqual(fArguments[i].get(), other->fArguments[i].get()))
      return false;
  return true;
}

// Existing arguments are dropped first, then the count and that many nodes are read, as SaveToPSM
// wrote them.
void TqvSqlsfCoalesce::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fArguments.clear();
  int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    fArguments.push_back(aReader.ReadNodeAs<TqvSqlSimpleExpression>(this));
  fTypeResolved = false;
}

void TqvSqlsfCoalesce::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(static_cast<int32_t>(fArguments.size()));
  for (const auto& a : fArguments)
    aWriter.WriteNode(*a);
}

std::u16string TqvSqlsfCoalesce::ToString() const
{
  std::u16string text = u" COALESCE(";
  // The separator goes before every argument but the first.
  for (size_t i = 0; i < fArguments.size(); ++i)
    text += (i ? u", " : u"") + fArguments[i]->ToString();
  return text + u")";
}

void TqvSqlsfCoalesce::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (const auto& a : fArguments)
    a->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

// ===== NULLIF =====

QV_IMPLEMENT_SQL_NODE(TqvSqlsfNullIf, TqvSqlSimpleFunc)

TqvSqlsfNullIf::~TqvSqlsfNullIf() = default;

// The second operand has no influence on type, size or locale: the result is either the first
// value or NULL.
TqvFieldType TqvSqlsfNullIf::GetDataType(TqvSqlContext* aContext)
{
  if (!fTypeResolved) {
    fType = fFirst->GetDataType(aContext);
    fTypeResolved = true;
  }
  return fType;
}

int32_t TqvSqlsfNullIf::GetSize(TqvSqlContext* aContext)
{
  return fFirst->GetSize(aContext);
}

const TqvLocaleDescriptor* TqvSqlsfNullIf::GetLocale(TqvSqlContext* aContext)
{
  return fFirst->GetLocale(aContext);
}

// Stricter than CASE and COALESCE: an integer result is accepted only by a target of the very same
// integer type.
void TqvSqlsfNullIf::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  SqlCheckSpecialAssignment(GetDataType(aContext), aTargetType, TqvSqlAssignFamily::Exact);
}

// Puts the first value straight into aValue and replaces it when the two are equal: NULLIF(5, 5)
// gives NULL, NULLIF(5, 3) gives 5.
void TqvSqlsfNullIf::Calc(TqvSqlContext& aContext, Variant& aValue)
{
  fFirst->GetValue(aContext, aValue);
  Variant second;
  fSecond->GetValue(aContext, second);
  if (SqlValuesEqual(aValue, second))
    aValue = Variant::Null();
}

void TqvSqlsfNullIf::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  GetCachedValue(aContext, aValue, fCache, [this](TqvSqlContext& c, Variant& v) { Calc(c, v); });
}

// Follows the same steps as CASE: both operands must be constant, the value comes from Calc, and
// fConstant is set only once that has succeeded.
void TqvSqlsfNullIf::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
  if (!fFirst->IsConstant(aContext) || !fSecond->IsConstant(aContext))
    return;
  fCache = Variant();
  Calc(aContext, fCache);
  fConstant = true;
}

// The second operand counts too, because it decides whether the first value or NULL comes out.
bool TqvSqlsfNullIf::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return fFirst->IsIndependent(aContext, aColumnsAllowed) && fSecond->IsIndependent(aContext, aColumnsAllowed);
}

bool TqvSqlsfNullIf::ReferencesTable(std::u16string_view aTable)
{
  return fFirst->ReferencesTable(aTable) || fSecond->ReferencesTable(aTable);
}

bool TqvSqlsfNullIf::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fFirst->ReferencesColumn(aTable, aColumn) || fSecond->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlsfNullIf::DependsOnContext(TqvSqlContext& aContext)
{
  return fFirst->DependsOnContext(aContext) || fSecond->DependsOnContext(aContext);
}

bool TqvSqlsfNullIf::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return fFirst->ReferencesTableRef(aContext, aTable) || fSecond->ReferencesTableRef(aContext, aTable);
}

// The second operand is asked only if the first reports no rewrite.
bool TqvSqlsfNullIf::Rewrite()
{
  return fFirst->Rewrite() || fSecond->Rewrite();
}

void TqvSqlsfNullIf::Unprepare()
{
  // A tree whose build stopped half-way is unprepared before it is freed.
  if (fFirst)
    fFirst->Unprepare();
  if (fSecond)
    fSecond->Unprepare();
  fTypeResolved = false;
  ResetConstant();
}

// The copy gets clones of both operands and resolves its type and constant state itself.
void TqvSqlsfNullIf::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfNullIf>(aSource);
  fFirst = CloneChild(source.fFirst);
  fSecond = CloneChild(source.fSecond);
  fTypeResolved = false;
  ResetConstant();
}

bool TqvSqlsfNullIf::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfNullIf>(aOther);
  return other && NodesEqual(fFirst.get(), other->fFirst.get()) && NodesEqual(fSecond.get(), other->fSecond.get());
}

// Both operands are mandatory and are read in the order SaveToPSM writes them. Swapping them would
// change the meaning, as only the first can be returned.
void TqvSqlsfNullIf::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fFirst = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fSecond = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fTypeResolved = false;
  ResetConstant();
}

void TqvSqlsfNullIf::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*fFirst);
  aWriter.WriteNode(*fSecond);
}

// Needs both operands to be set, unlike the CASE text, which allows for missing parts.
std::u16string TqvSqlsfNullIf::ToString() const
{
  return u" NULLIF(" + fFirst->ToString() + u" , " + fSecond->ToString() + u")";
}

void TqvSqlsfNullIf::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fFirst.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fSecond.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// Clauses and clause lists are stored as nodes of their own inside a CASE, so their classes are
// registered along with the three functions.
void qvsqlCondExpCaseInitialize()
{
  RegisterSqlNodeClass(TqvSqlsfCase::ClassInfo);
  RegisterSqlNodeClass(TqvSqlsfCoalesce::ClassInfo);
  RegisterSqlNodeClass(TqvSqlsfNullIf::ClassInfo);
  RegisterSqlNodeClass(TqvSqlSimpleWhenClause::ClassInfo);
  RegisterSqlNodeClass(TqvSqlSimpleWhenClauseList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlWhenClause::ClassInfo);
  RegisterSqlNodeClass(TqvSqlWhenClauseList::ClassInfo);
}

}  // namespace quill
