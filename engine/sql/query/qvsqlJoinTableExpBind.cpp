// A joined table (TqvSqlJoinTableExp with its USING list): the node's parts,
// stored form and text; binding: the refusals of its form, opening the two
// operands, the output columns (NATURAL and USING pairs merged into one
// column, ON and CROSS keeping both sides), the generated equality
// condition of NATURAL and USING joins, and the lookups of column names
// through the join.
//
// Output columns by form:
//   NATURAL  per common column (left order): INNER/LEFT the wider field of
//            the pair under its own name, RIGHT the right field, FULL a
//            COALESCE(wider, other) that records no field; then the left's
//            other columns, then the right's columns not named yet.
//   USING    per USING name: COALESCE(wider, other) under the left name,
//            recording both fields; then the left's columns not named yet;
//            then each right column not named yet, or, when a left column
//            took the name, under name + "_n" (n from 2).
//   ON/CROSS every left column, then every right column under its name,
//            else "table.column", else that + "_n".
// Both columns of a NATURAL or USING pair carry the join-column mark; a
// USING pair is also kept as partners.
#include <algorithm>
#include <utility>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCase.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesFieldDefs.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableExpSetOps.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/SysUtils.h"

namespace quill {

// Computes the join of two FROM operands into one result table and answers column lookups against
// it. Bind checks the form, opens both operands and builds the output column list plus, for
// NATURAL and USING, the equality condition; the entry points that need a binding call it when
// fBound is false. Materialize keeps one result per binding, first perhaps without rows and later
// filled in place, while Execute builds a separate one for its caller. Both go through
// BuildJoinResult, and the rows themselves come from the row builder set up in BuildRowsInto.
// Columns, condition and result all refer to the opened operands, so ClearBinding drops them
// together.
QV_IMPLEMENT_SQL_NODE(TqvSqlUsingItem, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlUsingList, TqvSqlNodeList)
QV_IMPLEMENT_SQL_NODE(TqvSqlJoinTableExp, TqvSqlLockNode)

namespace {

// An output column that passes one operand's field on under aName.
TqvSqlJoinTableExp::TOutputColumn PlainColumn(std::u16string aName, IqvSqlFieldProxy* aField)
{
  TqvSqlJoinTableExp::TOutputColumn column;
  column.Name = std::move(aName);
  // Expression stays empty here. Later code tells a passed-on column from a computed one by
  // testing Field, so a column needs one of the two set.
  column.Field = aField;
  return column;
}

// Holds the node's shared lock for one entry point.
class TJoinLock {
 public:
  // Entry points nest: FindColumn holds the lock while it calls Bind and Materialize, which take
  // it again. Lock must therefore admit repeated entry by the thread that already holds it.
  explicit TJoinLock(TqvSqlLockNode& aNode) : fNode(aNode) { fNode.Lock(); }
  ~TJoinLock() { fNode.Unlock(); }
  // A copy would call Unlock a second time for a single Lock.
  TJoinLock(const TJoinLock&) = delete;
  TJoinLock& operator=(const TJoinLock&) = delete;

 private:
  TqvSqlLockNode& fNode;
};

// A ForEachNode callback. Bind runs it over the ON condition before the operands are opened, so
// references resolved by an earlier binding are looked up afresh. Nodes of other types pass
// through untouched.
void UnresolveFieldRef(void*, TqvSqlNode* aNode, void*)
{
  if (auto* reference = dynamic_cast<TqvSqlFieldRef*>(aNode))
    reference->Unresolve();
}

// The correlation name for messages and generated references: the alias,
// else the table name.
std::u16string ItemName(const TqvSqlTableRef& aItem)
{
  std::u16string alias = aItem.GetAlias();
  return alias.empty() ? aItem.GetTableName() : alias;
}

constexpr TqvSqlRelOp kEquals = 1;

}  // namespace

// Separates references this node made itself from those in the user's text, by testing whether
// aNode sits beneath the generated condition or a computed output column. ResolveColumn relies on
// it to let the former qualify merged columns. A null node counts as user text.
bool TqvSqlJoinTableExp::IsGeneratedNode(const TqvSqlNode* aNode) const
{
  if (!aNode)
    return false;
  if (fGenerated && fGenerated->IsAncestorOf(aNode))
    return true;
  for (const TOutputColumn& column : fColumns)
    if (column.Expression && column.Expression->IsAncestorOf(aNode))
      return true;
  return false;
}

// The answer must be one of the two pointers passed in: callers compare it with the left field to
// find out which one is the other of the pair.
IqvSqlFieldProxy* TqvSqlJoinTableExp::WiderOfPair(IqvSqlFieldProxy* aLeft, IqvSqlFieldProxy* aRight)
{
  // The left field when both have the same type (two integers of one type
  // would otherwise widen to Int64 and pick the right one).
  return aLeft->GetDataType() == aRight->GetDataType() ? aLeft : SqlWiderField(aLeft, aRight);
}

// Returns the node to its unbound state. The operand tables are merely forgotten, not closed,
// since they were opened through the FROM items. fOuterReference is not touched here; Bind resets
// it.
void TqvSqlJoinTableExp::ClearBinding()
{
  fColumns.clear();
  fPartners.clear();
  fGenerated.reset();
  fLeftTable = nullptr;
  fRightTable = nullptr;
  fLeftRefresh = nullptr;
  fRightRefresh = nullptr;
  fResult.reset();
  fFilled = false;
  fBound = false;
}

// Looks up a USING pair from either end. NATURAL joins record no pairs, so their fields get null
// here, as does a field outside the USING list.
IqvSqlFieldProxy* TqvSqlJoinTableExp::GetPartnerField(const IqvSqlFieldProxy* aField) const
{
  for (const auto& [left, right] : fPartners) {
    if (left == aField)
      return right;
    if (right == aField)
      return left;
  }
  return nullptr;
}

// Tests the columns appended so far. While the list is being built the answer depends on the order
// of appending, which is how the left operand's names take precedence over the right's.
bool TqvSqlJoinTableExp::HasOutputName(std::u16string_view aName) const
{
  for (const TOutputColumn& column : fColumns)
    if (SqlNamesEqual(column.Name, aName))
      return true;
  return false;
}

// Builds the chain expression, term, factor, COALESCE and returns it released, so the caller takes
// ownership. Until each part is handed to its parent an owner object holds it, which frees it if a
// later step throws.
TqvSqlSimpleExpression* TqvSqlJoinTableExp::NewCoalesce(IqvSqlFieldProxy* aFirst, IqvSqlFieldProxy* aSecond,
                                                         bool aWidthFromType)
{
  TqvSqlOwned<TqvSqlSimpleExpression> expression(platform::Create<TqvSqlSimpleExpression>(this));
  TqvSqlTerm* term = expression->AddNewTerm();
  auto* factor = static_cast<TqvSqlFacFunc*>(term->AddFactor(platform::Create<TqvSqlFacFunc>(term)));
  TqvSqlOwned<TqvSqlsfCoalesce> coalesce(platform::Create<TqvSqlsfCoalesce>(factor));
  coalesce->SetWidthFromTypeArgument(aWidthFromType);
  for (IqvSqlFieldProxy* field : {aFirst, aSecond}) {
    // The arguments come ordered by width, not by side: when the right field is the wider one,
    // aFirst belongs to the right operand. Comparing with the left table's field of that name
    // finds the side again, and with it the correlation name to write.
    const bool left = field == fLeftTable->FieldByName(field->GetName());
    coalesce->AddArgument(
        CreateColumnExpression(coalesce.get(), ItemName(left ? *fLeft : *fRight), field, field->GetName()));
  }
  factor->SetOperand(coalesce.release());
  return expression.release();
}

// Appends one "left = right" factor to the term. Factors of one term are joined by AND, so USING
// (a, b) becomes L.a = R.a AND L.b = R.b. Both references are written with correlation names,
// which is what the branch for generated nodes in ResolveColumn compares against.
void TqvSqlJoinTableExp::AddComparison(TqvSqlCondTerm& aTerm, IqvSqlFieldProxy* aLeftField,
                                       IqvSqlFieldProxy* aRightField)
{
  TqvSqlCondFactor* factor = aTerm.AddNewFactor();
  TqvSqlOwned<TqvSqlCPSimple> predicate(platform::Create<TqvSqlCPSimple>(factor));
  predicate->SetLeft(CreateColumnExpression(predicate.get(), ItemName(*fLeft), aLeftField, aLeftField->GetName()));
  predicate->SetRight(
      CreateColumnExpression(predicate.get(), ItemName(*fRight), aRightField, aRightField->GetName()));
  predicate->SetOperator(kEquals);
  factor->SetPredicate(predicate.release());
}

// Checks the form first, so that a refused join opens no operand. The operands must be open before
// a column builder runs, because the builders read their fields and lookups made meanwhile arrive
// in ResolveColumn, which uses fLeftTable and fRightTable without binding first.
void TqvSqlJoinTableExp::Bind(TqvSqlContext& aContext)
{
  TJoinLock lock(*this);
  ClearBinding();
  // Has to be cleared before the conditions are looked at again: ResolveColumn sets it anew when a
  // qualified name turns out to belong to an enclosing query.
  fOuterReference = false;
  if (fNatural && fOn)
    RaiseStatementError(u"ON clause on natural joins not allowed");
  if (fNatural && fUsing)
    RaiseStatementError(u"USING clause on natural joins not allowed");
  if (!fNatural && fKind != qvSqlJoinCross && !fOn && !fUsing)
    RaiseStatementError(u"ON or USING clause expected");
  if (fOn)
    fOn->ForEachNode(&UnresolveFieldRef, nullptr, nullptr, false);
  platform::Assert(fLeft && fRight);
  // Qualified lookups and the generated references choose a side by its correlation name, so two
  // equal names would leave the side undecided.
  if (SqlNamesEqual(fLeft->GetCorrelationName(), fRight->GetCorrelationName()))
    RaiseStatementError(platform::Format(u"Ambiguous table reference:%s%s",
                                         {fRight->GetCorrelationName(), fRight->GetTableNamePosition()}));

  fLeftTable = fLeft->OpenByQualifier(aContext, this, fLeft->GetTableName());
  if (!fLeftTable)
    RaiseCannotOpenTable(fLeft->GetTableName());
  fRightTable = fRight->OpenByQualifier(aContext, this, fRight->GetTableName());
  if (!fRightTable)
    RaiseCannotOpenTable(fRight->GetTableName());
  // A derived operand whose rows change between readings is read again
  // before each filling run.
  if (TqvSqlTableExp* derived = fLeft->GetTableExp())
    fLeftRefresh = derived->GetRefreshCallback();
  if (TqvSqlTableExp* derived = fRight->GetTableExp())
    fRightRefresh = derived->GetRefreshCallback();
  // Changes of the operand tables must not unbind the statement that reads
  // the join's result.
  fLeftTable->SetCursorEvent(nullptr, nullptr);
  fRightTable->SetCursorEvent(nullptr, nullptr);

  try {
    if (fNatural)
      BuildNaturalColumns(aContext);
    else if (fUsing)
      BuildUsingColumns(aContext);
    else
      BuildOnColumns(aContext);
  } catch (...) {
    // A half-built column list must not survive, since HasOutputName and the position searches
    // would read it. The exception goes on to the caller unchanged.
    ClearBinding();
    throw;
  }
  // Set last, so that a failure in an earlier step leaves the node unbound and the next entry
  // point binds from the start.
  fBound = true;
}

// Walks the left fields once for the shared columns, then each side for the rest. With L(id, name)
// and R(id, city) of equal id types, an INNER join yields id from L, then name, then city, under
// the condition L.id = R.id.
void TqvSqlJoinTableExp::BuildNaturalColumns(TqvSqlContext& aContext)
{
  TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(this));
  TqvSqlCondTerm* term = condition->AddNewTerm();
  std::vector<IqvSqlFieldProxy*> common;
  for (int32_t i = 0; i < fLeftTable->GetFieldCount(); ++i) {
    IqvSqlFieldProxy* left = fLeftTable->GetField(i);
    IqvSqlFieldProxy* right = fRightTable->FieldByName(left->GetName());
    if (!right)
      continue;
    common.push_back(left);
    left->SetJoinColumnMark(true);
    right->SetJoinColumnMark(true);
    AddComparison(*term, left, right);
    TOutputColumn column;
    IqvSqlFieldProxy* wider = WiderOfPair(left, right);
    // The kind decides which side can be relied on for a value. In a RIGHT join the left fields
    // are NULL in a row without a match, so the right field is passed on; in a FULL join either
    // side may be missing, so the value has to be computed per row.
    switch (fKind) {
      case qvSqlJoinRight:
        column.Name = left->GetName();
        column.Field = right;
        break;
      case qvSqlJoinFull:
        column.Name = left->GetName();
        column.Expression.reset(NewCoalesce(wider, wider == left ? right : left, false));
        break;
      default:
        column.Name = wider->GetName();
        column.Field = wider;
        break;
    }
    fColumns.push_back(std::move(column));
  }
  if (term->GetFactorCount() > 0) {
    // The condition moves into fGenerated before it is checked. Column lookups made by the check
    // are recognised by IsGeneratedNode only if their node hangs under fGenerated; otherwise a
    // NATURAL join would refuse their qualified names. An empty condition is dropped, leaving the
    // row builder without one.
    fGenerated = std::move(condition);
    fGenerated->CheckAssignment(&aContext, qvtBoolean);
  }
  // Without a common column the join is the cross product.
  for (int32_t i = 0; i < fLeftTable->GetFieldCount(); ++i) {
    IqvSqlFieldProxy* left = fLeftTable->GetField(i);
    // Compared by field pointer, not by name, so exactly the fields merged in the first pass are
    // skipped.
    if (std::find(common.begin(), common.end(), left) == common.end())
      fColumns.push_back(PlainColumn(left->GetName(), left));
  }
  for (int32_t i = 0; i < fRightTable->GetFieldCount(); ++i) {
    IqvSqlFieldProxy* right = fRightTable->GetField(i);
    // A right column whose name is already listed was merged above: had a left column shared its
    // name, the first pass would have paired the two.
    if (!HasOutputName(right->GetName()))
      fColumns.push_back(PlainColumn(right->GetName(), right));
  }
}

// Refuses statements that qualify a merged column, as in SELECT a.id FROM a JOIN b USING (id).
// Selections are searched as expressions, so a.id + 1 is caught too, while GROUP BY items are
// compared by their whole trimmed text with "table.column". A join whose owner is not a plain
// SELECT is not checked.
void TqvSqlJoinTableExp::CheckUsingReferences(const std::u16string& aColumn)
{
  auto* select = dynamic_cast<TqvSqlSELECT*>(GetOwnerSelect());
  if (!select)
    return;
  for (const TqvSqlTableRef* item : {fLeft.get(), fRight.get()}) {
    const std::u16string name = ItemName(*item);
    if (TqvSqlSelectionList* selection = select->GetSelectionList())
      for (int32_t i = 0; i < selection->GetCount(); ++i) {
        TqvSqlSimpleExpression* expression = selection->GetSelection(i)->GetExpression();
        if (expression && expression->ReferencesTable(name) && expression->ReferencesColumn(name, aColumn))
          throw EqvInternalSQLException(u"Qualified selection reference of field used in using clause is not allowed (" +
                                        name + u"." + aColumn + u")!");
      }
  }
  if (TqvSqlGroupColumnList* groups = select->GetGroupBy())
    for (const TqvSqlTableRef* item : {fLeft.get(), fRight.get()}) {
      const std::u16string qualified = item->GetTableName() + u"." + aColumn;
      for (int32_t i = 0; i < groups->GetCount(); ++i)
        if (SqlNamesEqual(platform::Trim(groups->GetItem(i)->ToString()), qualified))
          throw EqvInternalSQLException(u"Qualified grouping reference of field used in using clause is not allowed (" +
                                        qualified + u")!");
    }
}

// Requires each USING name in both operands and raises for the side that lacks it. Merged columns
// come first, in the order of the USING list rather than of the left table.
void TqvSqlJoinTableExp::BuildUsingColumns(TqvSqlContext& aContext)
{
  TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(this));
  TqvSqlCondTerm* term = condition->AddNewTerm();
  for (int32_t i = 0; i < fUsing->GetCount(); ++i) {
    const std::u16string name = fUsing->GetUsingItem(i)->GetName();
    IqvSqlFieldProxy* left = fLeftTable->FieldByName(name);
    if (!left)
      RaiseUnknownQualifiedColumn(ItemName(*fLeft), name);
    IqvSqlFieldProxy* right = fRightTable->FieldByName(name);
    if (!right)
      RaiseUnknownQualifiedColumn(ItemName(*fRight), name);
    // The marks sit on the operands' own fields. BuildJoinResult later reads them, for a merged
    // column through LeftField, to mark the matching result fields.
    left->SetJoinColumnMark(true);
    right->SetJoinColumnMark(true);
    CheckUsingReferences(name);
    fPartners.emplace_back(left, right);
    AddComparison(*term, left, right);
    IqvSqlFieldProxy* wider = WiderOfPair(left, right);
    TOutputColumn column;
    column.Name = left->GetName();
    column.Expression.reset(NewCoalesce(wider, wider == left ? right : left, fKind != qvSqlJoinFull));
    // Recording both fields lets later code trace a computed column back to its operands, which
    // the expression alone would not show.
    column.LeftField = left;
    column.RightField = right;
    fColumns.push_back(std::move(column));
  }
  // Stored before the check for the same reason as in BuildNaturalColumns: lookups of its
  // references must find them under fGenerated.
  fGenerated = std::move(condition);
  fGenerated->CheckAssignment(&aContext, qvtBoolean);

  // Entries below this index are the USING columns. The pass over the right fields uses the
  // boundary to tell a column already merged from one that merely shares a left column's name.
  const size_t merged = fColumns.size();
  for (int32_t i = 0; i < fLeftTable->GetFieldCount(); ++i) {
    IqvSqlFieldProxy* left = fLeftTable->GetField(i);
    if (!HasOutputName(left->GetName()))
      fColumns.push_back(PlainColumn(left->GetName(), left));
  }
  // With L(id, name), R(id, name, city) and USING (id), merged is 1 and the list holds id, name.
  // R.id is found at position 0 and skipped, R.name at position 1 becomes name_2, and city is not
  // found and keeps its name.
  for (int32_t i = 0; i < fRightTable->GetFieldCount(); ++i) {
    IqvSqlFieldProxy* right = fRightTable->GetField(i);
    const std::u16string name = right->GetName();
    size_t position = 0;
    while (position < fColumns.size() && !SqlNamesEqual(fColumns[position].Name, name))
      ++position;
    if (position == fColumns.size()) {
      fColumns.push_back(PlainColumn(name, right));
    } else if (position >= merged) {
      std::u16string unique;
      // Counts upward until a free name turns up: if name_2 is itself a column, the result is
      // name_3. The loop ends because the column list is finite.
      for (int32_t n = 2;; ++n) {
        unique = name + u"_" + platform::IntToStr(n);
        if (!HasOutputName(unique))
          break;
      }
      fColumns.push_back(PlainColumn(unique, right));
    }
  }
}

// Keeps both sides whole and renames only on the right. With L(id, name) and orders(id, total) the
// columns are id, name, orders.id, total. If the right operand has no table name, the second id
// skips the prefix and becomes id_2; if orders.id is taken as well, it becomes orders.id_2.
void TqvSqlJoinTableExp::BuildOnColumns(TqvSqlContext& aContext)
{
  for (int32_t i = 0; i < fLeftTable->GetFieldCount(); ++i) {
    IqvSqlFieldProxy* left = fLeftTable->GetField(i);
    fColumns.push_back(PlainColumn(left->GetName(), left));
  }
  const std::u16string rightName = fRight->GetTableName();
  for (int32_t i = 0; i < fRightTable->GetFieldCount(); ++i) {
    IqvSqlFieldProxy* right = fRightTable->GetField(i);
    std::u16string name = right->GetName();
    if (HasOutputName(name)) {
      if (!rightName.empty())
        name = rightName + u"." + name;
      if (HasOutputName(name)) {
        const std::u16string base = name;
        for (int32_t n = 2; HasOutputName(name); ++n)
          name = base + u"_" + platform::IntToStr(n);
      }
    }
    fColumns.push_back(PlainColumn(name, right));
  }
  // Asking for the type makes the condition look at its columns, so this comes after the operands
  // are open. A condition such as ON a.id with an integer id is refused here, before rows are
  // read. A CROSS join without a condition passes.
  if (fOn && fOn->GetDataType(&aContext) != qvtBoolean)
    throw EqvInternalSQLException(u"An ON condition of a JOIN must be an expression of Boolean type: \"%s\"",
                                  {platform::Trim(fOn->ToString())});
}

// Works on the text of each selection: an entry is refused when its whole trimmed text is a field
// name in both operands. A bare id shared by both sides fails, while a.id normally matches no
// field name and passes. NATURAL and USING joins are exempt because they merge columns.
void TqvSqlJoinTableExp::CheckSelectionAmbiguity()
{
  if (fNatural || fUsing || !fLeftTable || !fRightTable)
    return;
  auto* select = dynamic_cast<TqvSqlSELECT*>(GetOwnerSelect());
  TqvSqlSelectionList* selection = select ? select->GetSelectionList() : nullptr;
  if (!selection)
    return;
  for (int32_t i = 0; i < selection->GetCount(); ++i) {
    const std::u16string text = platform::Trim(selection->GetSelection(i)->ToString());
    if (fLeftTable->FieldByName(text) && fRightTable->FieldByName(text))
      throw EqvInternalSQLException(u"Ambiguous column reference in selection list: Field \"%s\" in (%s)",
                                    {text, selection->ToString()});
  }
}

// Answers with a field of an operand, or one mapped into it, not with a field of this join's
// result. The order for a qualified name is: generated references, refusal of merged columns, the
// two sides, then the parent. An unqualified name tries both operands and then the parent. It does
// not bind, because it is also called while Bind is running.
IqvSqlFieldProxy* TqvSqlJoinTableExp::ResolveColumn(TqvSqlContext* aContext, bool aInAggregate,
                                                    std::u16string_view aTable, std::u16string_view aColumn,
                                                    const TqvSqlPosition& aPosition, TqvSqlNode* aRequester,
                                                    uint8_t aFlags, bool* aOuterReference, bool aRaiseIfUnresolved)
{
  auto failQualified = [&]() -> IqvSqlFieldProxy* {
    if (!aRaiseIfUnresolved)
      return nullptr;
    RaiseUnknownQualifiedColumn(aTable, std::u16string(aColumn) + aPosition.Text());
  };
  // The parent receives 2 in place of the caller's aFlags, so the alias refusal tied to the value
  // 1 further down is not requested from it as well.
  auto parentAnswer = [&](bool aRaise) -> IqvSqlFieldProxy* {
    return GetParent()->ResolveColumn(aContext, aInAggregate, aTable, aColumn, aPosition, aRequester, 2,
                                      aOuterReference, aRaise);
  };

  if (!aTable.empty()) {
    // The generated comparisons and COALESCE columns name the operands'
    // columns by correlation name, also the merged ones that user text may
    // not qualify.
    if (IsGeneratedNode(aRequester))
      for (const auto& [item, table] : {std::pair{fLeft.get(), fLeftTable}, std::pair{fRight.get(), fRightTable}})
        if (table && SqlNamesEqual(aTable, ItemName(*item)))
          if (IqvSqlFieldProxy* field = table->FieldByName(aColumn))
            return field;
    // Comes after the branch for generated nodes, which would otherwise be refused too. In a
    // NATURAL join this turns away each qualified name in user text, whereas USING turns away just
    // the listed columns.
    if (fNatural || (fUsing && fUsing->Contains(aColumn)))
      return failQualified();
    if (aFlags == 1 && (SqlNamesEqual(aTable, fLeft->GetAlias()) || SqlNamesEqual(aTable, fRight->GetAlias())))
      throw EqvInternalSQLException(u"Invalid reference to table alias: " + std::u16string(aTable) + u"." +
                                    std::u16string(aColumn));
    IqvSqlTableProxy* table = nullptr;
    TqvSqlTableRef* side = nullptr;
    // The first side that knows the qualifier wins. If neither does, the last attempt leaves table
    // null and the search moves on to the parent; without a context nothing can be opened, with
    // the same outcome.
    if (aContext)
      for (TqvSqlTableRef* item : {fLeft.get(), fRight.get()}) {
        table = item->OpenByQualifier(*aContext, this, aTable);
        if (table) {
          side = item;
          break;
        }
      }
    if (table) {
      // A derived operand's result is the join's operand table, though its
      // FROM item holds no table of its own.
      const IqvSqlTableProxy* operand = side == fLeft.get() ? fLeftTable : fRightTable;
      // The qualifier named a table deeper inside the side. In (a JOIN b) JOIN c, the name a.x
      // opens a, while the operand here is the inner join's result, so the side translates the
      // field into the one its rows are read from. A column missing there gives null without
      // asking the parent.
      if (table != side->GetOpenTable() && table != operand) {
        IqvSqlFieldProxy* inner = table->FieldByName(aColumn);
        return inner && aContext ? side->MapField(*aContext, inner) : nullptr;
      }
      if (IqvSqlFieldProxy* field = table->FieldByName(aColumn))
        return field;
      // The qualifier is known here but the column is not. The parent is asked quietly, so the
      // outcome may be null even when the caller wanted an exception.
      if (GetParent())
        return parentAnswer(false);
      return failQualified();
    }
    if (GetParent()) {
      IqvSqlFieldProxy* field = parentAnswer(false);
      // An answer from outside means the rows depend on the enclosing query's current row.
      // GetRefreshCallback reads this flag to have the join computed again for each reading.
      if (field)
        fOuterReference = true;
      return field;
    }
    return failQualified();
  }

  IqvSqlFieldProxy* field = fLeftTable ? fLeftTable->FieldByName(aColumn) : nullptr;
  if (IqvSqlFieldProxy* right = fRightTable ? fRightTable->FieldByName(aColumn) : nullptr) {
    // ON and CROSS joins keep both columns, so an unqualified name present on both sides has no
    // single meaning and is refused.
    if (!fUsing && !fNatural && field)
      throw EqvInternalSQLException(
          u"Ambiguous column reference: Field \"%s\" - member of (%s)",
          {aColumn, fLeft->GetTableName() + u"(" + fLeft->GetAlias() + u") / " + fRight->GetTableName() + u"(" +
                        fRight->GetAlias() + u")"});
    field = right;
  }
  if (field)
    return field;
  // The caller's wish to raise is passed along, so the outermost node that finds nothing reports
  // the unknown column.
  if (GetParent())
    return parentAnswer(aRaiseIfUnresolved);
  if (aRaiseIfUnresolved)
    RaiseUnknownColumn(std::u16string(aColumn) + aPosition.Text());
  return nullptr;
}

// A qualified name is traced to an operand field and then to its position in fColumns, and the
// answer is the result's field at that position. An unqualified name is answered with the
// operand's field, the left one first. An unknown qualified name gives null, an unknown
// unqualified one raises.
IqvSqlFieldProxy* TqvSqlJoinTableExp::FindColumn(TqvSqlContext& aContext, std::u16string_view aQualifier,
                                                 const TqvSqlPosition& aPosition, std::u16string_view aColumn)
{
  TJoinLock lock(*this);
  if (!fBound)
    Bind(aContext);
  IqvSqlFieldProxy* hit = nullptr;
  if (!aQualifier.empty()) {
    if (fNatural) {
      hit = fLeft->FindColumn(aContext, aQualifier, aPosition, aColumn);
      // Starts as the operand opposite the left side and is switched when the hit comes from the
      // right. If the opposite operand has a column of that name too, the pair was merged and may
      // not be qualified.
      IqvSqlTableProxy* other = fRightTable;
      if (!hit) {
        hit = fRight->FindColumn(aContext, aQualifier, aPosition, aColumn);
        other = fLeftTable;
      }
      // A qualified reference to a column the natural join merged.
      if (hit && other->FieldByName(aColumn))
        return nullptr;
    }
    if (fUsing && fUsing->Contains(aColumn))
      return nullptr;
    if (!hit) {
      hit = fLeft->FindColumn(aContext, aQualifier, aPosition, aColumn);
      if (!hit)
        hit = fRight->FindColumn(aContext, aQualifier, aPosition, aColumn);
    }
    if (!hit)
      return nullptr;
    // The hit as a column of the join's result.
    int32_t position = -1;
    // Positions in fColumns equal field positions in the result table, because BuildJoinResult
    // creates its fields in this order.
    for (size_t i = 0; i < fColumns.size() && position < 0; ++i)
      if (fColumns[i].Field && (fColumns[i].Field == hit || GetPartnerField(fColumns[i].Field) == hit))
        position = static_cast<int32_t>(i);
    if (position < 0 && fKind == qvSqlJoinFull)
      for (size_t i = 0; i < fColumns.size() && position < 0; ++i)
        if (fColumns[i].Expression && (fColumns[i].LeftField == hit || fColumns[i].RightField == hit))
          position = static_cast<int32_t>(i);
    if (position < 0)
      return nullptr;
    // The result's structure is enough; a later filling keeps the table.
    Materialize(aContext, false);
    return fResult ? fResult->GetField(position) : nullptr;
  }
  IqvSqlFieldProxy* field = fLeftTable->FieldByName(aColumn);
  if (!field)
    field = fRightTable->FieldByName(aColumn);
  if (!field)
    RaiseStatementError(u"Unknown column: " + std::u16string(aColumn));
  return field;
}

// Three cases: without a result a table is made, with or without rows; a result without rows that
// now needs them is filled in place; otherwise nothing happens. So OpenStructure followed by
// OpenResult yields one table object, and a second OpenResult reads no rows. Asking for the
// structure of a filled result keeps its rows.
void TqvSqlJoinTableExp::Materialize(TqvSqlContext& aContext, bool aFill)
{
  TJoinLock lock(*this);
  if (!fBound)
    Bind(aContext);
  // The rows are computed once per binding (Rerun computes them again);
  // a result without rows is filled in place.
  std::unique_ptr<TqvSqlTableProxy> reuse;
  if (aFill && fResult && !fFilled)
    reuse = std::move(fResult);
  if (!fResult) {
    int32_t rowsRead = 0;
    fResult = BuildJoinResult(aContext, aFill, std::move(reuse), rowsRead);
    fFilled = aFill;
  }
}

IqvSqlTableProxy* TqvSqlJoinTableExp::OpenResult(TqvSqlContext& aContext)
{
  Materialize(aContext, true);
  return fResult.get();
}

IqvSqlTableProxy* TqvSqlJoinTableExp::OpenStructure(TqvSqlContext& aContext)
{
  Materialize(aContext, false);
  return fResult.get();
}

TqvErrorCode TqvSqlJoinTableExp::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  // A fresh result for the caller; the kept one stays as it is.
  std::unique_ptr<TqvSqlTableProxy> result;
  {
    TJoinLock lock(*this);
    if (!fBound)
      Bind(aContext);
    // Passing no table to reuse forces a new one, independent of fResult. The count of rows read
    // is reported to the caller here, whereas Materialize discards it.
    result = BuildJoinResult(aContext, true, nullptr, aResult.RowsRead);
  }
  SqlHandOverResult(std::move(result), aResult);
  return qvErrNone;
}

// Expects a bound node, since it reads fColumns without checking. A table passed as aReuse must
// come from the same binding, because the rows are written by field position and the column
// definitions are not compared.
std::unique_ptr<TqvSqlTableProxy> TqvSqlJoinTableExp::BuildJoinResult(TqvSqlContext& aContext, bool aFill,
                                                                       std::unique_ptr<TqvSqlTableProxy> aReuse,
                                                                       int32_t& aRowsRead)
{
  if (!aReuse)
    CheckSelectionAmbiguity();
  TqvSqlRootNode* statement = GetOwnerStatement();
  auto* database = statement ? dynamic_cast<TqvSqlDatabaseProxy*>(statement->GetDatabase()) : nullptr;
  platform::Assert(database != nullptr);
  if (aReuse) {
    // The kept result: its holders keep the same proxy object. The select
    // list was checked when the table was made; a "*" expanded since then
    // lists the join's own columns, which must not count as ambiguous.
    aReuse->EmptyTable();
    if (aFill)
      FillJoinResult(aContext, *statement, *database, *aReuse, aRowsRead);
    return aReuse;
  }

  TqvSqlFieldDefList defs;
  for (const TOutputColumn& column : fColumns) {
    TqvSqlFieldDef def;
    // Table field names are sanitised, which can make two different output names equal. The later
    // one then gets a bare number, so a second "total" becomes "total2". Names may change here but
    // the order may not, as other methods address result fields by their index in fColumns.
    const std::u16string base = SanitizeFieldName(column.Name);
    def.Name = base;
    for (int32_t n = 2; defs.HasField(def.Name); ++n)
      def.Name = base + platform::IntToStr(n);
    // A passed-on column copies type, size, decimals and locale from its field. A computed one
    // asks its expression and is added without a locale.
    if (column.Field) {
      def.Type = column.Field->GetDataType();
      def.Units = column.Field->GetUnits();
      def.Decimals = column.Field->GetDecimals();
      defs.AddField(std::move(def), column.Field->GetLocale());
    } else {
      def.Type = column.Expression->GetDataType(&aContext);
      def.Units = column.Expression->GetSize(&aContext);
      def.Decimals = column.Expression->GetDecimals(&aContext);
      defs.AddField(std::move(def));
    }
  }
  std::unique_ptr<TqvSqlTableProxy> result = database->CreateTempTable(this, defs);
  for (size_t i = 0; i < fColumns.size(); ++i) {
    const TOutputColumn& column = fColumns[i];
    // A computed column takes the mark from its left field. The COALESCE column of a NATURAL FULL
    // join records no field and so stays unmarked.
    const bool marked = column.Field ? column.Field->GetJoinColumnMark()
                                     : (column.LeftField && column.LeftField->GetJoinColumnMark());
    if (marked)
      result->GetFieldUnchecked(static_cast<int32_t>(i))->SetJoinColumnMark(true);
  }
  if (aFill)
    FillJoinResult(aContext, *statement, *database, *result, aRowsRead);
  return result;
}

// Writes selected output columns straight into a caller's table and leaves fResult alone.
// aColumns[i] is the index in fColumns for target field i: with {2, 0}, target field 0 receives
// column 2 and field 1 receives column 0. No transaction or bulk insert is started here, unlike in
// FillJoinResult.
void TqvSqlJoinTableExp::FillColumnsInto(TqvSqlContext& aContext, TqvSqlTableProxy& aTarget,
                                         const std::vector<int32_t>& aColumns)
{
  TJoinLock lock(*this);
  if (!fBound)
    Bind(aContext);
  TqvSqlRootNode* statement = GetOwnerStatement();
  auto* database = statement ? dynamic_cast<TqvSqlDatabaseProxy*>(statement->GetDatabase()) : nullptr;
  platform::Assert(database != nullptr);
  // Operands that change between readings must be read again before the join reads them, otherwise
  // it would combine rows of an earlier run.
  if (fLeftRefresh)
    fLeftRefresh(aContext);
  if (fRightRefresh)
    fRightRefresh(aContext);
  ++fFillCount;
  int32_t rowsRead = 0;
  BuildRowsInto(aContext, *statement, *database, aTarget, &aColumns, rowsRead);
}

// Configures a row builder and runs it; the caller has already refreshed the operands and prepared
// the target. A null aColumns means all output columns in order. Without a generated or ON
// condition the builder receives null and combines the rows unfiltered.
void TqvSqlJoinTableExp::BuildRowsInto(TqvSqlContext& aContext, TqvSqlRootNode& aStatement,
                                       TqvSqlDatabaseProxy& aDatabase, TqvSqlTableProxy& aTarget,
                                       const std::vector<int32_t>* aColumns, int32_t& aRowsRead)
{
  TqvSqlRootNode* statement = &aStatement;
  TqvSqlDatabaseProxy* database = &aDatabase;
  auto* select = dynamic_cast<TqvSqlSELECT*>(GetOwnerSelect());
  TqvSqlRowBuilder builder(&aContext, false, statement->GetCopyBlobs(), fGenerated ? fGenerated.get() : fOn.get(),
                           statement->GetOwnerBlock(), database, this, select);
  // Left before right: the row join kinds chosen below are named for the sides in this order.
  builder.AddTable(fLeftTable);
  builder.AddTable(fRightTable);
  builder.SetTargetTable(&aTarget);
  builder.ResetCopier();
  const size_t count = aColumns ? aColumns->size() : fColumns.size();
  // Targets are taken by position, so target field i must fit the i-th chosen column. Fields are
  // copied directly, while computed columns are evaluated for each row.
  for (size_t i = 0; i < count; ++i) {
    const TOutputColumn& column = fColumns[aColumns ? size_t((*aColumns)[i]) : i];
    IqvSqlFieldProxy* target = aTarget.GetField(static_cast<int32_t>(i));
    if (column.Field)
      builder.AddTargetField(dynamic_cast<TqvSqlFieldProxy*>(column.Field), static_cast<TqvSqlFieldProxy*>(target));
    else
      builder.AddSelectedExpression(column.Expression.get(), target);
  }
  TqvSqlBuildRowsArgs args;
  args.Context = &aContext;
  args.Optimize = statement->GetOptimize();
  switch (fKind) {
    case qvSqlJoinLeft:
      args.JoinKind = qvSqlRowJoinLeft;
      break;
    case qvSqlJoinRight:
      args.JoinKind = qvSqlRowJoinRight;
      break;
    case qvSqlJoinFull:
      args.JoinKind = qvSqlRowJoinFull;
      break;
    // Covers INNER and CROSS: a cross join is an inner join without a condition.
    default:
      args.JoinKind = qvSqlRowJoinInner;
      break;
  }
  builder.BuildRows(args);
  // Passed on after the run has succeeded; if BuildRows throws, the caller's count keeps its
  // earlier value.
  aRowsRead = args.RowsRead;
}

void TqvSqlJoinTableExp::FillJoinResult(TqvSqlContext& aContext, TqvSqlRootNode& aStatement,
                                        TqvSqlDatabaseProxy& aDatabase, TqvSqlTableProxy& aResult, int32_t& aRowsRead)
{
  // Derived operands read again first (outside this fill's transaction:
  // they fill tables of their own).
  if (fLeftRefresh)
    fLeftRefresh(aContext);
  if (fRightRefresh)
    fRightRefresh(aContext);
  ++fFillCount;
  TqvSqlDatabaseProxy* database = &aDatabase;
  TqvSqlTableProxy* result = &aResult;
  // Stands outside the try block, because there is nothing to roll back if the transaction cannot
  // be started.
  database->StartTransactionWith(std::vector<TqvSqlTableProxy*>{}, false, true);
  try {
    result->BeginBulkInsert(true);
    BuildRowsInto(aContext, aStatement, aDatabase, aResult, nullptr, aRowsRead);
    result->EndBulkInsert(false);
    database->Commit();
  } catch (...) {
    try {
      // Bulk mode is ended before the rollback, and tested first because the failure may have come
      // before it began or after it ended, for example in Commit.
      if (result->InBulkMode())
        result->EndBulkInsert(true);
      database->Rollback();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
}

// Asks the FROM items rather than the opened tables, so it does not need a binding.
bool TqvSqlJoinTableExp::IsAmbiguousJoinColumn(std::u16string_view aColumn)
{
  // A USING column is merged into one: an unqualified name means it.
  if (fNatural || (fUsing && fUsing->Contains(aColumn)))
    return false;
  return fLeft && fRight && fLeft->HasField(aColumn) && fRight->HasField(aColumn);
}

// Translates a field from inside the join into the matching field of its filled result. The field
// is tried as an operand field first, then as the left and the right side map it, which covers
// tables nested in a derived operand. Null means that no passed-on column carries it.
IqvSqlFieldProxy* TqvSqlJoinTableExp::MapField(TqvSqlContext& aContext, IqvSqlFieldProxy* aField)
{
  auto positionOf = [&](IqvSqlFieldProxy* aCandidate) -> int32_t {
    // The test for null matters: computed columns have a null Field, so a null candidate, as when
    // a side cannot map the field, would otherwise match the first of them.
    for (size_t i = 0; aCandidate && i < fColumns.size(); ++i)
      if (fColumns[i].Field == aCandidate)
        return static_cast<int32_t>(i);
    return -1;
  };
  if (!fBound)
    Bind(aContext);
  int32_t position = positionOf(aField);
  if (position < 0)
    position = positionOf(fLeft->MapField(aContext, aField));
  if (position < 0)
    position = positionOf(fRight->MapField(aContext, aField));
  if (position < 0)
    return nullptr;
  return OpenResult(aContext)->GetField(position);
}

// Collects the result fields that stem from the side called aName and returns the table they
// belong to. If neither side has that name, joins nested in the operands are searched, and the
// fields then belong to the inner join's result. Null means not found.
IqvSqlTableProxy* TqvSqlJoinTableExp::GetSideFields(TqvSqlContext& aContext, std::u16string_view aName,
                                                    std::vector<IqvSqlFieldProxy*>& aFields)
{
  if (!fBound)
    Bind(aContext);
  for (TqvSqlTableRef* side : {fLeft.get(), fRight.get()}) {
    // An alias hides the table name: for "orders o" the name o matches and orders does not.
    const bool named = SqlNamesEqual(aName, side->GetAlias()) ||
                       (side->GetAlias().empty() && SqlNamesEqual(aName, side->GetTableName()));
    if (!named)
      continue;
    IqvSqlTableProxy* result = OpenResult(aContext);
    for (size_t i = 0; i < fColumns.size(); ++i) {
      IqvSqlFieldProxy* field = fColumns[i].Field;
      IqvSqlFieldProxy* partner = field ? GetPartnerField(field) : nullptr;
      // Origin is decided by the table a field belongs to, so computed columns, which have no
      // Field, are not collected.
      if ((field && side->UsesTable(field->GetTableProxy())) ||
          (partner && side->UsesTable(partner->GetTableProxy())))
        aFields.push_back(result->GetField(static_cast<int32_t>(i)));
    }
    return result;
  }
  for (TqvSqlTableRef* side : {fLeft.get(), fRight.get()})
    if (TqvSqlTableExp* derived = side->GetTableExp())
      if (TqvSqlJoinTableExp* join = derived->GetJoinTableExp())
        if (IqvSqlTableProxy* result = join->GetSideFields(aContext, aName, aFields))
          return result;
  return nullptr;
}

// Looks at the join conditions alone, after binding, because the generated one does not exist
// earlier.
bool TqvSqlJoinTableExp::DependsOnTable(TqvSqlContext& aContext, IqvSqlTableRef* aTable)
{
  if (!fBound)
    Bind(aContext);
  return (fGenerated && fGenerated->ReferencesTableRef(&aContext, aTable)) ||
         (fOn && fOn->ReferencesTableRef(&aContext, aTable));
}

// ---------------------------------------------------------------------------
// Reading the rows again

namespace {

// A ForEachNode callback that sets the flag and never clears it, so one system table anywhere in
// the walk is enough. FROM items without an open table are passed over.
void FindSystemTableItem(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (auto* item = dynamic_cast<TqvSqlTableRef*>(aNode))
    if (IqvSqlTableProxy* table = item->GetOpenTable(); table && table->IsSystemTable())
      *static_cast<bool*>(aUserData) = true;
}

}  // namespace

void TqvSqlJoinTableExp::Rerun(TqvSqlContext& aContext)
{
  TJoinLock lock(*this);
  // With the flag cleared, Materialize takes its path for a result without rows and refills the
  // same table object, so proxies handed out earlier stay valid.
  fFilled = false;
  Materialize(aContext, true);
  fFilled = true;
}

// An empty function tells the enclosing query that one reading is enough. Otherwise the rows may
// differ each time, through an outer reference or a routine or loop around the statement.
// fOuterReference is known only after binding, so ask once the join has been opened. The callback
// holds this node's address and must not outlive it.
std::function<void(TqvSqlContext&)> TqvSqlJoinTableExp::GetRefreshCallback()
{
  if (fOuterReference || SqlInsideRoutineOrLoop(this))
    return [this](TqvSqlContext& aContext) { Rerun(aContext); };
  return nullptr;
}

// Works from the inside out: derived operands are refilled first, so this join reads their new
// rows. A join not yet bound or without a result has nothing to renew and will compute its rows
// when first opened.
void TqvSqlJoinTableExp::Refill(TqvSqlContext& aContext)
{
  TJoinLock lock(*this);
  if (!fBound || !fResult)
    return;
  for (TqvSqlTableRef* side : {fLeft.get(), fRight.get()})
    if (TqvSqlTableExp* derived = side->GetTableExp())
      derived->Refill(aContext);
  Rerun(aContext);
}

// Walks the whole owning statement, including nested queries, and keeps the first answer for the
// node's lifetime; clearing the binding does not reset it. The walk sees open tables only, so the
// first call has to come after they are opened.
bool TqvSqlJoinTableExp::UsesSystemTable() const
{
  if (!fSystemTableKnown) {
    bool found = false;
    if (TqvSqlRootNode* statement = GetOwnerStatement())
      statement->ForEachNode(&FindSystemTableItem, &found, nullptr, true);
    fReadsSystemTable = found;
    fSystemTableKnown = true;
  }
  return fReadsSystemTable;
}

void TqvSqlJoinTableExp::Unbind()
{
  TJoinLock lock(*this);
  // Goes before the sides are unbound, because the columns and the result hold pointers to the
  // operands' fields and tables.
  ClearBinding();
  if (fOn)
    fOn->Unprepare();
  if (fLeft)
    fLeft->Unbind();
  if (fRight)
    fRight->Unbind();
}

// ---------------------------------------------------------------------------
// TqvSqlUsingItem, TqvSqlUsingList

void TqvSqlUsingItem::SetName(std::u16string_view aName)
{
  if (fName.Text() != aName)
    fName.SetText(std::u16string(aName));
}

void TqvSqlUsingItem::Assign(const TqvSqlNode& aSource)
{
  fName = AssignSource<TqvSqlUsingItem>(aSource).fName;
}

bool TqvSqlUsingItem::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlUsingItem>(aOther);
  return other && SqlNamesEqual(GetName(), other->GetName());
}

void TqvSqlUsingItem::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fName = TqvSqlName::FromText(aReader.ReadAnsiString());
}

void TqvSqlUsingItem::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetName());
}

std::u16string TqvSqlUsingItem::ToString() const
{
  return u" " + GetName();
}

// Takes ownership in either case: a node of another type is held by refused and freed as the
// exception leaves. The check is what lets GetUsingItem cast without testing.
TqvSqlNode* TqvSqlUsingList::Add(TqvSqlNode* aNode)
{
  if (!dynamic_cast<TqvSqlUsingItem*>(aNode)) {
    TqvSqlNodePtr refused(aNode);
    RaiseIncompatibleNode(*aNode);
  }
  return TqvSqlNodeList::Add(aNode);
}

TqvSqlUsingItem* TqvSqlUsingList::GetUsingItem(int32_t aIndex) const
{
  return static_cast<TqvSqlUsingItem*>(GetItem(aIndex));
}

bool TqvSqlUsingList::Contains(std::u16string_view aName) const
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (SqlNamesEqual(GetUsingItem(i)->GetName(), aName))
      return true;
  return false;
}

// Replaces the present items. Each one goes through Add, so the type rule holds for loaded lists
// too.
void TqvSqlUsingList::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Clear();
  const int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    Add(aReader.ReadNodeAs<TqvSqlUsingItem>(GetItemOwner()).release());
}

// ---------------------------------------------------------------------------
// TqvSqlJoinTableExp

TqvSqlJoinTableExp::TqvSqlJoinTableExp(TqvSqlNode* aParent) : TqvSqlLockNode(aParent)
{
  MarkAnswersColumns();
}

TqvSqlJoinTableExp::~TqvSqlJoinTableExp()
{
  ClearBinding();
  ClearParts();
}

// Takes ownership and frees the earlier operand. The binding is not cleared, so parts are to be
// set before the join is bound; the same goes for the other setters.
void TqvSqlJoinTableExp::SetLeftTableRef(TqvSqlTableRef* aRef)
{
  fLeft.reset(aRef);
}

void TqvSqlJoinTableExp::SetRightTableRef(TqvSqlTableRef* aRef)
{
  fRight.reset(aRef);
}

void TqvSqlJoinTableExp::SetOnCondition(TqvSqlCondExp* aCondition)
{
  fOn.reset(aCondition);
}

void TqvSqlJoinTableExp::SetUsingList(TqvSqlUsingList* aList)
{
  fUsing.reset(aList);
}

// The binding goes first, as it refers to tables opened through the FROM items that are released
// next.
void TqvSqlJoinTableExp::ClearParts()
{
  ClearBinding();
  fLeft.reset();
  fRight.reset();
  fOn.reset();
  fUsing.reset();
}

// Asks the left side first, so a qualifier known to both resolves to the left one.
IqvSqlTableProxy* TqvSqlJoinTableExp::OpenByQualifier(TqvSqlContext& aContext, TqvSqlNode* aRequester,
                                                      std::u16string_view aQualifier)
{
  if (fLeft)
    if (IqvSqlTableProxy* table = fLeft->OpenByQualifier(aContext, aRequester, aQualifier))
      return table;
  return fRight ? fRight->OpenByQualifier(aContext, aRequester, aQualifier) : nullptr;
}

bool TqvSqlJoinTableExp::ReferencesTable(std::u16string_view aTable)
{
  return (fLeft && fLeft->ReferencesTable(aTable)) || (fRight && fRight->ReferencesTable(aTable)) ||
         (fOn && fOn->ReferencesTable(aTable));
}

bool TqvSqlJoinTableExp::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return (fLeft && fLeft->ReferencesColumn(aTable, aColumn)) || (fRight && fRight->ReferencesColumn(aTable, aColumn)) ||
         (fOn && fOn->ReferencesColumn(aTable, aColumn));
}

bool TqvSqlJoinTableExp::UsesVariables(TqvSqlContext& aContext)
{
  return fOn && fOn->DependsOnContext(aContext);
}

bool TqvSqlJoinTableExp::UsesTemporaryTable()
{
  return (fLeft && fLeft->UsesTemporaryTable()) || (fRight && fRight->UsesTemporaryTable());
}

bool TqvSqlJoinTableExp::UsesTable(const IqvSqlTableProxy* aTable)
{
  return (fLeft && fLeft->UsesTable(aTable)) || (fRight && fRight->UsesTable(aTable));
}

// Stops at the first part that reports a change, so one call may leave other parts unsimplified. A
// caller wanting the full effect repeats it until it returns false.
bool TqvSqlJoinTableExp::Simplify()
{
  if (fOn && fOn->Rewrite())
    return true;
  if (fLeft && fLeft->Simplify())
    return true;
  return fRight && fRight->Simplify();
}

// Copies the parsed parts as clones and nothing of the binding, so the copy starts unbound and
// opens its own operands when first used.
void TqvSqlJoinTableExp::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlJoinTableExp>(aSource);
  ClearParts();
  TqvSqlLockNode::Assign(aSource);
  fKind = source.fKind;
  fNatural = source.fNatural;
  fLeft = CloneChild(source.fLeft);
  fRight = CloneChild(source.fRight);
  fOn = CloneChild(source.fOn);
  fUsing = CloneChild(source.fUsing);
}

// Compares the parsed form alone. Two joins are equal even if one is bound or filled and the other
// is not.
bool TqvSqlJoinTableExp::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlJoinTableExp>(aOther);
  return other && fKind == other->fKind && fNatural == other->fNatural && NodesEqual(fLeft.get(), other->fLeft.get()) &&
         NodesEqual(fRight.get(), other->fRight.get()) && NodesEqual(fOn.get(), other->fOn.get()) &&
         NodesEqual(fUsing.get(), other->fUsing.get());
}

// Must read in the order SaveToPSM writes: kind, NATURAL flag, left, right, ON, USING. The
// operands are required, the two conditions optional.
void TqvSqlJoinTableExp::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearParts();
  const int32_t kind = aReader.ReadInt32();
  // The range test relies on CROSS being the lowest kind and FULL the highest; a kind added
  // outside that range would be refused on loading. It runs before the value is narrowed to one
  // byte.
  if (kind < qvSqlJoinCross || kind > qvSqlJoinFull)
    TqvSqlPSMReader::RaiseIncompatible();
  fKind = static_cast<uint8_t>(kind);
  fNatural = aReader.ReadBoolean();
  SetLeftTableRef(aReader.ReadNodeAs<TqvSqlTableRef>(this).release());
  SetRightTableRef(aReader.ReadNodeAs<TqvSqlTableRef>(this).release());
  fOn = aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this);
  fUsing = aReader.ReadOptionalNodeAs<TqvSqlUsingList>(this);
}

void TqvSqlJoinTableExp::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  platform::Assert(fLeft && fRight);
  aWriter.WriteInt32(fKind);
  aWriter.WriteBoolean(fNatural);
  aWriter.WriteNode(*fLeft);
  aWriter.WriteNode(*fRight);
  aWriter.WriteOptionalNode(fOn.get());
  aWriter.WriteOptionalNode(fUsing.get());
}

// Rebuilds the SQL text with the kind spelled out, so a plain JOIN comes back as INNER JOIN and a
// NATURAL LEFT JOIN as NATURAL LEFT OUTER JOIN. Missing parts add nothing.
std::u16string TqvSqlJoinTableExp::ToString() const
{
  std::u16string text = u" " + (fLeft ? fLeft->ToString() : std::u16string());
  if (fKind == qvSqlJoinCross) {
    text += u" CROSS JOIN ";
  } else {
    if (fNatural)
      text += u" NATURAL";
    switch (fKind) {
      case qvSqlJoinLeft:
        text += u" LEFT OUTER";
        break;
      case qvSqlJoinRight:
        text += u" RIGHT OUTER";
        break;
      case qvSqlJoinFull:
        text += u" FULL OUTER";
        break;
      default:
        text += u" INNER";
        break;
    }
    text += u" JOIN";
  }
  // No space is added between JOIN or ON and what follows, so the texts of these parts have to
  // bring their own leading space, as this method's result does.
  if (fRight)
    text += fRight->ToString();
  if (fOn)
    text += u" ON" + fOn->ToString();
  if (fUsing)
    text += u" USING (" + fUsing->ToString() + u")";
  return text;
}

// Visits the node itself, then left, right, ON and USING. The generated condition and the COALESCE
// columns are left out, so callbacks see the parsed parts only.
void TqvSqlJoinTableExp::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fLeft.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fRight.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fOn.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fUsing.get(), aCallback, aUserData, aData, aIncludeQueries);
}

}  // namespace quill
