// The factor in parentheses (TqvSqlFacCond): a whole search condition used
// as a value. It lives apart from the other factors because it hands its
// rewrite to the condition's simplification (qvsqlCondExpRewrite.cpp), which
// itself works on factors and comparisons.
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE(TqvSqlFacCond, TqvSqlFacOperand)

TqvSqlCondExp& TqvSqlFacCond::Condition() const
{
  // The unchecked cast rests on the operand being a TqvSqlCondExp, which ReadOperand ensures for a
  // node read from a stream. An operand must be present, so methods that may run without one test
  // GetOperand() first.
  return static_cast<TqvSqlCondExp&>(Operand());
}

TqvSqlCondExp* TqvSqlFacCond::GetParenthesisedCondition()
{
  // Null when there is no operand yet; the reference from Condition() is formed only once one is
  // known to exist.
  return GetOperand() ? &Condition() : nullptr;
}

void TqvSqlFacCond::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  Condition().CheckAssignment(aContext, aTargetType);
}

bool TqvSqlFacCond::Rewrite()
{
  // The condition's rewrite has made its own changed path forget what it
  // had computed.
  if (!Condition().Rewrite())
    return false;
  // The factor's own type was derived from the condition as it stood before the change, so it is
  // dropped too. An unchanged condition returns earlier and keeps it.
  ForgetOwnType();
  return true;
}

bool TqvSqlFacCond::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  // Parentheses add no columns or tables of their own, so this and the other reference and
  // dependency questions get the condition's answer unaltered.
  return Condition().CollectColumnsOfTable(aTable, aColumns);
}

bool TqvSqlFacCond::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return Condition().ReferencesTableRef(aContext, aTable);
}

const TqvLocaleDescriptor* TqvSqlFacCond::GetLocale(TqvSqlContext* aContext)
{
  return Condition().GetLocale(aContext);
}

void TqvSqlFacCond::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  Condition().GetName(aContext, aName);
}

bool TqvSqlFacCond::IsCorrelated(TqvSqlContext& aContext)
{
  return Condition().IsCorrelated(aContext);
}

bool TqvSqlFacCond::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return Condition().IsIndependent(aContext, aColumnsAllowed);
}

bool TqvSqlFacCond::ReferencesTable(std::u16string_view aTable)
{
  return Condition().ReferencesTable(aTable);
}

bool TqvSqlFacCond::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return Condition().ReferencesColumn(aTable, aColumn);
}

bool TqvSqlFacCond::DependsOnContext(TqvSqlContext& aContext)
{
  return Condition().DependsOnContext(aContext);
}

void TqvSqlFacCond::Unprepare()
{
  // Works on a factor without an operand as well: the condition is skipped, while the base class
  // state and the constant state are still cleared.
  if (GetOperand())
    Condition().Unprepare();
  TqvSqlFacOperand::Unprepare();
  ResetConstant();
}

void TqvSqlFacCond::CheckConstant(TqvSqlContext& aContext)
{
  // Marked as checked and not constant before the condition is asked, so an exception from it
  // leaves the factor to be treated as non-constant.
  fChecked = true;
  fConstant = false;
  CheckConstantWith(aContext, Condition().IsConstant(aContext));
}

bool TqvSqlFacCond::IsAggregate(bool aStrict)
{
  return Condition().IsAggregate(aStrict);
}

std::u16string TqvSqlFacCond::ToString() const
{
  // With a condition that prints as a = 1, the text is the base class's prefix followed by " (a =
  // 1)"; without an operand the parentheses stay empty.
  return TqvSqlFac::ToString() + u" (" + (GetOperand() ? GetOperand()->ToString() : std::u16string()) + u")";
}

void TqvSqlFacCond::GetOperandValue(TqvSqlContext& aContext, Variant& aValue)
{
  Condition().GetValue(aContext, aValue);
}

TqvSqlNodePtr TqvSqlFacCond::ReadOperand(TqvSqlPSMReader& aReader)
{
  // Asking the reader for a TqvSqlCondExp keeps the rule that Condition() relies on for its cast.
  return aReader.ReadNodeAs<TqvSqlCondExp>(this);
}

void qvsqlCondExpFactorCondInitialize()
{
  RegisterSqlNodeClass(TqvSqlFacCond::ClassInfo);
}

}  // namespace quill
