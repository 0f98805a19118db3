/*
 * Evaluates SQL IN and NOT IN: a tested value against either a written value list or the rows of a
 * sub-query. TqvSqlCPIn owns both operands; when first evaluated it checks that their types
 * compare and decides on trimming, then computes the tested value and passes it to the list node's
 * Contains, which applies NOT and answers in three-valued logic. If both operands are constant,
 * the answer is computed once and reused. The same nodes also tell whether the predicate can serve
 * as a key condition or be tested on an index. Replacing, rewriting or unpreparing operands
 * through TqvSqlCPIn drops its prepared and constant state.
 */
#include "engine/sql/expressions/qvsqlCondExpIn.h"

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlIn, TqvSqlExprNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlInSimple, TqvSqlIn)
QV_IMPLEMENT_SQL_NODE(TqvSqlInSub, TqvSqlIn)
QV_IMPLEMENT_SQL_NODE(TqvSqlCPIn, TqvSqlCP)

namespace {

constexpr char16_t kSingleColumn[] = u"Error in IN clause: Single-column query expected";

}  // namespace

// ===== TqvSqlInSimple =====

TqvSqlInSimple::~TqvSqlInSimple() = default;

// Takes ownership of the list and deletes the previous one. The constant state described the old
// items, so it is dropped with them.
void TqvSqlInSimple::SetExpressions(TqvSqlSimpleExpressionList* aList)
{
  fExpressions.reset(aList);
  ResetConstant();
}

bool TqvSqlInSimple::GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey,
                                     bool& aDirect, TqvSqlNode*& aSource, TqvSqlRelOp& aOperator)
{
  aNullKey = false;
  aOperator = qvRelOpIn;
  // NOT IN names the values to leave out, which gives no set of keys to look up. In that case
  // aSource is left as the caller passed it.
  if (fNot)
    return false;
  aSource = fExpressions.get();
  return true;
}

void TqvSqlInSimple::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aValueType)
{
  // Every item must suit the tested value's type, not just the first one, which alone decides
  // GetElementType.
  for (int32_t i = 0; i < fExpressions->GetCount(); ++i)
    fExpressions->GetExpression(i)->CheckAssignment(aContext, aValueType);
}

bool TqvSqlInSimple::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return fExpressions->CollectColumnsOfTable(aTable, aColumns);
}

TqvFieldType TqvSqlInSimple::GetElementType(TqvSqlContext* aContext)
{
  // The first item stands for the type of the whole list, so 1 IN (1, 2.5) is typed by the item 1.
  // An empty list has no type and raises an assertion.
  if (fExpressions->GetCount() == 0)
    throw platform::EAssertionFailed(u"TqvSqlInSimple: empty list");
  return fExpressions->GetExpression(0)->GetDataType(aContext);
}

TqvSqlTruthValue TqvSqlInSimple::Contains(TqvSqlContext& aContext, const Variant& aValue, bool aTrim)
{
  // A NULL value matches nothing and excludes nothing. Unknown is returned without Negated because
  // NOT of unknown is still unknown.
  if (aValue.IsNull())
    return qvSqlUnknown;
  // Untrimmed or non-constant lists are evaluated by the list itself. Asking IsConstant first
  // matters, since the kept items below are valid only for a constant list.
  if (!aTrim || !IsConstant(aContext))
    return Negated(fExpressions->ContainsValue(aContext, aValue, aTrim));
  // A constant list keeps its trimmed items: each is evaluated and trimmed
  // once, in order, when a row first reaches it.
  bool unknown = false;
  // A NULL item does not end the search, because a later item may still match. For 2.5 IN (1.5,
  // NULL, 2.5) the NULL sets unknown, then the third item matches and the result is true. Without
  // that third item the result is unknown, and NOT IN gives unknown as well.
  for (int32_t i = 0; i < fExpressions->GetCount(); ++i) {
    // Items are appended strictly in order, so i is at most the number kept, and equality means
    // this item has not been evaluated yet. A match on an earlier item leaves the rest unevaluated
    // until some row needs them.
    if (static_cast<size_t>(i) == fTrimmedItems.size()) {
      Variant item;
      fExpressions->GetExpression(i)->GetValue(aContext, item);
      // NULL items are kept too, untrimmed, so that the positions in fTrimmedItems stay in step
      // with those in the list.
      if (!item.IsNull())
        SqlTrimValueControls(item);
      fTrimmedItems.push_back(std::move(item));
    }
    const Variant& item = fTrimmedItems[static_cast<size_t>(i)];
    if (item.IsNull()) {
      unknown = true;
      continue;
    }
    if (SqlGenericCompare(item, aValue) == qvSqlOrderEqual)
      return Negated(qvSqlTrue);
  }
  return Negated(unknown ? qvSqlUnknown : qvSqlFalse);
}

bool TqvSqlInSimple::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return fExpressions->ReferencesTableRef(aContext, aTable);
}

bool TqvSqlInSimple::ReferencesTable(std::u16string_view aTable)
{
  return fExpressions->ReferencesTable(aTable);
}

bool TqvSqlInSimple::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fExpressions->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlInSimple::DependsOnContext(TqvSqlContext& aContext)
{
  return fExpressions->DependsOnContext(aContext);
}

bool TqvSqlInSimple::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return fExpressions->IsIndependent(aContext, aColumnsAllowed);
}

bool TqvSqlInSimple::Rewrite()
{
  // Stops at the first item that changes and reports it; items after it are not visited in this
  // call.
  for (int32_t i = 0; i < fExpressions->GetCount(); ++i)
    if (fExpressions->GetExpression(i)->Rewrite()) {
      ResetConstant();
      return true;
    }
  return false;
}

void TqvSqlInSimple::Unprepare()
{
  for (int32_t i = 0; i < fExpressions->GetCount(); ++i)
    fExpressions->GetExpression(i)->Unprepare();
  ResetConstant();
}

void TqvSqlInSimple::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
  // Trimmed items kept from an earlier check may come from other items or another context, so each
  // new check starts with none.
  fTrimmedItems.clear();
  // One non-constant item makes the whole list non-constant. The loop returns with fConstant still
  // false.
  for (int32_t i = 0; i < fExpressions->GetCount(); ++i)
    if (!fExpressions->GetExpression(i)->IsConstant(aContext))
      return;
  fConstant = true;
}

void TqvSqlInSimple::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlInSimple>(aSource);
  fNot = source.fNot;
  fExpressions = CloneChild(source.fExpressions);
  ResetConstant();
}

bool TqvSqlInSimple::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlInSimple>(aOther);
  return other && other->fNot == fNot && NodesEqual(fExpressions.get(), other->fExpressions.get());
}

void TqvSqlInSimple::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The NOT flag comes before the list, the order in which SaveToPSM writes them.
  fNot = aReader.ReadBoolean();
  fExpressions = aReader.ReadNodeAs<TqvSqlSimpleExpressionList>(this);
  ResetConstant();
}

void TqvSqlInSimple::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteBoolean(fNot);
  aWriter.WriteNode(*fExpressions);
}

std::u16string TqvSqlInSimple::ToString() const
{
  return std::u16string(fNot ? u" NOT" : u"") + u" IN (" + (fExpressions ? fExpressions->ToString() : u"") + u")";
}

void TqvSqlInSimple::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fExpressions.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlInSub =====

TqvSqlInSub::TqvSqlInSub(TqvSqlNode* aParent) : TqvSqlIn(aParent) {}

TqvSqlInSub::~TqvSqlInSub() = default;

void TqvSqlInSub::SetSubQuery(TqvSqlNode* aQuery)
{
  // Select() recognises a changed query by its address alone. Clearing the interface here covers a
  // new query that happens to be allocated where the old one was.
  fSelect = nullptr;
  fSubQuery.reset(aQuery);
}

IqvSqlSelect& TqvSqlInSub::Select() const
{
  // Asked once per tested value: the interface is looked up once per node.
  if (!fSelect || fSelectOf != fSubQuery.get()) {
    fSelect = platform::Supports<IqvSqlSelect>(fSubQuery.get());
    fSelectOf = fSubQuery.get();
  }
  if (!fSelect)
    throw platform::EAssertionFailed(u"TqvSqlInSub: no sub-query");
  return *fSelect;
}

TqvSqlSimpleExpression* TqvSqlCPIn::GetInSubQueryValue() const
{
  // NOT IN is no join.
  auto* list = platform::As<TqvSqlInSub>(fList.get());
  // For a value list or NOT IN the result is null. A caller can therefore use a non-null result as
  // the sign that GetInSubQuerySelect may be called.
  return list && !list->GetNot() ? fValue.get() : nullptr;
}

IqvSqlSelect* TqvSqlCPIn::GetInSubQuerySelect() const
{
  // The cast is unchecked: the list must be a TqvSqlInSub, as a non-null GetInSubQueryValue
  // establishes.
  return &static_cast<TqvSqlInSub*>(fList.get())->Select();
}

TqvSqlRootNode& TqvSqlInSub::Root() const
{
  auto* root = platform::As<TqvSqlRootNode>(fSubQuery.get());
  if (!root)
    throw platform::EAssertionFailed(u"TqvSqlInSub: no sub-query");
  return *root;
}

bool TqvSqlInSub::GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey,
                                  bool& aDirect, TqvSqlNode*& aSource, TqvSqlRelOp& aOperator)
{
  aNullKey = false;
  aOperator = qvRelOpIn;
  aSource = nullptr;
  std::unique_ptr<TqvSqlContext> own;
  // Binding needs a context, so a call without one gets a temporary context that lives until the
  // method returns.
  if (!aContext)
    own = std::make_unique<TqvSqlContext>(nullptr, SqlNow());
  TqvSqlContext& context = aContext ? *aContext : *own;
  TqvSqlRootNode& root = Root();
  root.Bind(true, context);
  // Unbinds on every way out, including the exception below. It is declared after the temporary
  // context and so is destroyed first, while that context still exists.
  struct TUnbind {
    TqvSqlRootNode& Root;
    ~TUnbind() { Root.Unbind(); }
  } unbind{root};
  // A copy that an equal query answers for is asked through that query,
  // which binds as the copy would (it is not correlated); a wildcard may
  // count otherwise bound than unbound, and the copy then answers itself.
  IqvSqlSelect* asked = &Select();
  if (IqvSqlSelect* answering = asked->AnsweringQuery())
    if (!answering->IsCorrelated(context) && answering->GetColumnCount() == asked->GetColumnCount())
      asked = answering;
  // Tested before NOT and correlation, so NOT IN over a two-column query raises the error too
  // instead of just returning false.
  if (asked->GetColumnCount() > 1)
    throw EqvInternalSQLException(kSingleColumn);
  // A correlated query gives different rows for different outer rows, so its result cannot serve
  // as one fixed set of keys. aSource stays null then.
  if (fNot || asked->IsCorrelated(context))
    return false;
  aSource = fSubQuery.get();
  return true;
}

void TqvSqlInSub::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aValueType)
{
  // Opens the same shared run that Contains later asks. Without a context there is nothing to run
  // the query in, and the check is skipped.
  if (aContext)
    Select().SharedRun(*aContext).OpenSubquery(*aContext, true);
}

bool TqvSqlInSub::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return Select().CollectTableColumns(aTable, aColumns);
}

TqvFieldType TqvSqlInSub::GetElementType(TqvSqlContext* aContext)
{
  return fSubQuery->GetDataType(aContext);
}

TqvSqlTruthValue TqvSqlInSub::Contains(TqvSqlContext& aContext, const Variant& aValue, bool aTrim)
{
  // The shared run answers for plain IN, and NOT is applied to its answer. A NULL value is passed
  // on as well, since only the run knows whether there are any rows.
  return Negated(Select().SharedRun(aContext).ContainsValue(aContext, aValue, aTrim));
}

bool TqvSqlInSub::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return SqlSubQueryReadsTableRef(fSubQuery.get(), aContext, aTable);
}

bool TqvSqlInSub::IsCorrelated(TqvSqlContext& aContext)
{
  return Select().GetCorrelatedFlag();
}

bool TqvSqlInSub::IsSelfContained()
{
  // With no WHERE clause the correlation flag alone decides.
  auto* where = platform::As<TqvSqlCondExp>(Select().GetWhereCondition());
  if (!where)
    return !Select().GetCorrelatedFlag();
  // The WHERE clause is resolved against the sub-query's own tables: a
  // column of an outer row fails the binding.
  if (!fPrivateContext)
    fPrivateContext = std::make_unique<TqvSqlContext>(nullptr, SqlNow());
  // The test works on a copy of the sub-query, so this node's own query is not bound to the
  // private context. The context is kept in the node and reused by later calls.
  return SqlSubQueryBindsWithoutOuterRow(*fSubQuery, *this, *fPrivateContext, [this](TqvSqlNode& aCopy) {
    auto* copyWhere = platform::As<TqvSqlCondExp>(platform::Supports<IqvSqlSelect>(&aCopy)->GetWhereCondition());
    if (!copyWhere)
      return false;
    copyWhere->BindTypes(fPrivateContext.get());
    return copyWhere->IsSelfContained();
  });
}

bool TqvSqlInSub::ReferencesTable(std::u16string_view aTable)
{
  return Root().ReferencesTable(aTable);
}

bool TqvSqlInSub::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return Root().ReferencesColumn(aTable, aColumn);
}

bool TqvSqlInSub::DependsOnContext(TqvSqlContext& aContext)
{
  return Root().UsesVariables(aContext);
}

bool TqvSqlInSub::Rewrite()
{
  // The binding was made for the query as it was before simplification, so a change also unbinds
  // it. An unchanged query stays bound.
  if (!Root().Simplify())
    return false;
  Unprepare();
  return true;
}

void TqvSqlInSub::Unprepare()
{
  Root().Unbind();
}

void TqvSqlInSub::CheckConstant(TqvSqlContext& aContext)
{
  // A sub-query is never constant, so TqvSqlCPIn does not keep one answer for it and evaluates the
  // predicate again for each request.
  fChecked = true;
  fConstant = false;
}

void TqvSqlInSub::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlInSub>(aSource);
  fNot = source.fNot;
  // Cleared before the clone replaces the query, because the interface pointer belongs to the tree
  // about to be deleted.
  fSelect = nullptr;
  fSubQuery = CloneChild(source.fSubQuery);
  ResetConstant();
}

bool TqvSqlInSub::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlInSub>(aOther);
  return other && other->fNot == fNot && NodesEqual(fSubQuery.get(), other->fSubQuery.get());
}

void TqvSqlInSub::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fSelect = nullptr;
  fSubQuery.reset();
  fNot = aReader.ReadBoolean();
  // The node is checked for both the select interface and the root class before it is stored. A
  // wrong node raises the cast error and leaves this one without a sub-query, so Select() and
  // Root() never meet half a match.
  TqvSqlNodePtr query = aReader.ReadNode(this);
  if (!platform::Supports<IqvSqlSelect>(query.get()) || !platform::As<TqvSqlRootNode>(query.get()))
    throw platform::EInvalidCast(u"Invalid class typecast");
  fSubQuery = std::move(query);
}

void TqvSqlInSub::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteBoolean(fNot);
  aWriter.WriteNode(*fSubQuery);
}

std::u16string TqvSqlInSub::ToString() const
{
  return std::u16string(fNot ? u" NOT" : u"") + u" IN (" + (fSubQuery ? fSubQuery->ToString() : u"") + u")";
}

void TqvSqlInSub::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fSubQuery.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlCPIn =====

TqvSqlCPIn::~TqvSqlCPIn() = default;

void TqvSqlCPIn::Reset()
{
  // Both states derive from the operands: the comparability check with fTrim, and the cached
  // answer. Any method that replaces or changes an operand ends here.
  SetPrepared(false);
  ResetConstant();
}

void TqvSqlCPIn::SetValue(TqvSqlSimpleExpression* aValue)
{
  fValue.reset(aValue);
  Reset();
}

void TqvSqlCPIn::SetList(TqvSqlIn* aList)
{
  fList.reset(aList);
  Reset();
}

void TqvSqlCPIn::Prepare(TqvSqlContext& aContext)
{
  // The flag is set last, so an exception from the type check or the lookups leaves the node
  // unprepared and the next evaluation tries again.
  CheckComparable(*this, fList->GetElementType(&aContext), fValue->GetDataType(&aContext), u"");
  // Only a tested value with decimals is trimmed, and Contains is told to trim the list's side in
  // the same way so that both compare alike.
  fTrim = fValue->GetDecimals(&aContext) != 0;
  SetPrepared(true);
}

void TqvSqlCPIn::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
  // Both sides must be constant: 3 IN (1, 3) is computed once, while a column on either side means
  // evaluation per row.
  if (!fValue->IsConstant(aContext) || !fList->IsConstant(aContext))
    return;
  fCachedValue = Variant();
  // fConstant is set only after this succeeds. If it throws, the node counts as checked but not
  // constant, and GetValue evaluates it afresh each time.
  Evaluate(aContext, fCachedValue);
  fConstant = true;
}

void TqvSqlCPIn::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant)
    aValue = fCachedValue;
  else
    Evaluate(aContext, aValue);
}

void TqvSqlCPIn::Evaluate(TqvSqlContext& aContext, Variant& aValue)
{
  if (!IsPrepared())
    Prepare(aContext);
  fValue->GetValue(aContext, fRowValue);
  // A value list cannot be empty, so a NULL value gives NULL; a sub-query
  // may be empty, and then IN is FALSE whatever the value.
  if (fRowValue.IsNull() && fList->Is<TqvSqlInSimple>()) {
    aValue = Variant::Null();
    return;
  }
  // Trimming applies to a value, so a NULL that goes on to a sub-query is passed with trim off.
  bool trim = !fRowValue.IsNull() && fTrim;
  if (trim)
    SqlTrimValueControls(fRowValue);
  aValue = SqlTruthAsValue(fList->Contains(aContext, fRowValue, trim));
}

bool TqvSqlCPIn::GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                                 TqvSqlNode*& aValue, TqvSqlRelOp& aOperator, IqvSqlFieldProxy*& aField,
                                 bool& aSameCase)
{
  // aDirect carries the caller's permission in and the finding out. It is read here and
  // overwritten only on success, so a false return leaves it as it was.
  bool allow = aDirect;
  bool direct = false;
  if (!fValue->IsColumnOfTable(aContext, aTable, false, allow, direct, aField))
    return false;
  if (!fList->GetKeyCondition(aContext, aTable, aNullKey, direct, aValue, aOperator))
    return false;
  aDirect = direct;
  aSameCase = direct;
  // With a context at hand the type check is done now, so operands that do not compare are found
  // even if Evaluate has not yet run.
  if (aContext && !IsPrepared())
    Prepare(*aContext);
  return true;
}

bool TqvSqlCPIn::IsRestrictionOnTable(std::u16string_view aTable)
{
  std::u16string table, column;
  // Holds only for a plain IN over a value list whose tested value is a column of the named table.
  // Table names are compared without regard to case, so T.a IN (1, 2) restricts t.
  return fList->Is<TqvSqlInSimple>() && !fList->GetNot() && fValue->GetColumnRef(table, column) &&
         platform::SameText(table, aTable);
}

bool TqvSqlCPIn::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return fList->CollectColumnsOfTable(aTable, aColumns);
}

void TqvSqlCPIn::ClearOperands()
{
  fValue.reset();
  fList.reset();
}

bool TqvSqlCPIn::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return fValue->ReferencesTableRef(aContext, aTable) || fList->ReferencesTableRef(aContext, aTable);
}

// The list must not read any row: a column in it may belong to the other
// table of a join, which the hash and merge joins have not positioned when
// they test this table's restrictions.
bool TqvSqlCPIn::IndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable)
{
  // Sub-queries and calls without a context are refused before the tested column is looked at.
  auto* list = platform::As<TqvSqlInSimple>(fList.get());
  if (!aContext || !list || !list->IsIndependent(*aContext, false))
    return false;
  bool direct = false;
  IqvSqlFieldProxy* field = nullptr;
  return fValue->IsColumnOfTable(aContext, aTable, false, false, direct, field);
}

bool TqvSqlCPIn::IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable)
{
  return IndexableColumn(aContext, aTable);
}

bool TqvSqlCPIn::GetIndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, std::u16string& aColumn)
{
  std::u16string table;
  // The column name is fetched only after the index test succeeds; the table name is needed for
  // the call but not reported.
  return IndexableColumn(aContext, aTable) && fValue->GetColumnRef(table, aColumn);
}

bool TqvSqlCPIn::IsCorrelated(TqvSqlContext& aContext)
{
  return fList->IsCorrelated(aContext);
}

bool TqvSqlCPIn::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return fValue->IsIndependent(aContext, aColumnsAllowed);
}

bool TqvSqlCPIn::IsSelfContained()
{
  return fList->IsSelfContained();
}

bool TqvSqlCPIn::ReferencesTable(std::u16string_view aTable)
{
  // A table counts as referenced if it appears on either side, so the list is asked only when the
  // value does not mention it.
  return fValue->ReferencesTable(aTable) || fList->ReferencesTable(aTable);
}

bool TqvSqlCPIn::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fValue->ReferencesColumn(aTable, aColumn) || fList->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlCPIn::DependsOnContext(TqvSqlContext& aContext)
{
  return fValue->DependsOnContext(aContext) || fList->DependsOnContext(aContext);
}

bool TqvSqlCPIn::IsRewriteBarrier()
{
  return fList->IsRewriteBarrier();
}

bool TqvSqlCPIn::Rewrite()
{
  // The list is rewritten only in a call where the value did not change. Either change makes the
  // prepared state and cached answer out of date.
  if (!fValue->Rewrite() && !fList->Rewrite())
    return false;
  Reset();
  return true;
}

void TqvSqlCPIn::Unprepare()
{
  // Either operand may be absent here, for instance after ClearOperands, and the node's own state
  // is still reset.
  if (fValue)
    fValue->Unprepare();
  if (fList)
    fList->Unprepare();
  Reset();
}

void TqvSqlCPIn::BindTypes(TqvSqlContext* aContext)
{
  fValue->GetResultType(aContext);
}

void TqvSqlCPIn::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCPIn>(aSource);
  // Both operands are deep copies owned by this node. Prepared state and cached answer are not
  // taken from the source but worked out again.
  fValue = CloneChild(source.fValue);
  fList = CloneChild(source.fList);
  Reset();
}

bool TqvSqlCPIn::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCPIn>(aOther);
  return other && NodesEqual(fValue.get(), other->fValue.get()) && NodesEqual(fList.get(), other->fList.get());
}

void TqvSqlCPIn::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearOperands();
  // The list is stored before the value, the reverse of how the predicate is written. SaveToPSM
  // must keep the same order or saved conditions could not be read back.
  fList = aReader.ReadNodeAs<TqvSqlIn>(this);
  fValue = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  Reset();
}

void TqvSqlCPIn::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*fList);
  aWriter.WriteNode(*fValue);
}

std::u16string TqvSqlCPIn::ToString() const
{
  return (fValue ? fValue->ToString() : std::u16string()) + (fList ? fList->ToString() : std::u16string());
}

void TqvSqlCPIn::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The predicate is reported before its operands, and the value before the list, so callbacks see
  // nodes in the order of the SQL text.
  aCallback(aUserData, this, aData);
  VisitChild(fValue.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fList.get(), aCallback, aUserData, aData, aIncludeQueries);
}

void qvsqlCondExpInInitialize()
{
  RegisterSqlNodeClass(TqvSqlCPIn::ClassInfo);
  RegisterSqlNodeClass(TqvSqlInSimple::ClassInfo);
  RegisterSqlNodeClass(TqvSqlInSub::ClassInfo);
}

}  // namespace quill
