/*
 * Evaluates value [NOT] BETWEEN lower AND upper as a node of the SQL expression tree. Prepare
 * checks the bounds against the type of the value and stores the locales and blank-trimming flags
 * that Evaluate then uses for each row. GetValue prepares on demand and answers from a cached
 * result when all three operands are constant. Changing an operand or the NOT flag discards both
 * the prepared and the cached state through Reset, so derived data does not outlive the operands
 * it came from.
 */
#include "engine/sql/expressions/qvsqlCondExpBetween.h"

#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE(TqvSqlCPBetween, TqvSqlCP)

TqvSqlCPBetween::~TqvSqlCPBetween() = default;

// The setters, Assign, LoadFromPSM and Unprepare end here, because the locales, the trim flags and
// the cached constant are all derived from the operands and fNot.
void TqvSqlCPBetween::Reset()
{
  SetPrepared(false);
  ResetConstant();
}

void TqvSqlCPBetween::SetValue(TqvSqlSimpleExpression* aValue)
{
  fValue.reset(aValue);
  Reset();
}

void TqvSqlCPBetween::SetLower(TqvSqlSimpleExpression* aLower)
{
  fLower.reset(aLower);
  Reset();
}

void TqvSqlCPBetween::SetUpper(TqvSqlSimpleExpression* aUpper)
{
  fUpper.reset(aUpper);
  Reset();
}

// The cached constant already has NOT applied, so a new flag has to discard it as well.
void TqvSqlCPBetween::SetNot(bool aValue)
{
  fNot = aValue;
  Reset();
}

// Tests value, lower, upper in that order and stops at the first true. The operands are
// dereferenced unchecked, so all three must be set before a method built on this is called.
template <class F>
bool TqvSqlCPBetween::AnyOperand(F aTest) const
{
  return aTest(*fValue) || aTest(*fLower) || aTest(*fUpper);
}

void TqvSqlCPBetween::Prepare(TqvSqlContext& aContext)
{
  // The value sets the type; each bound must be assignable to it, not the other way round.
  TqvFieldType type = fValue->GetDataType(&aContext);
  fLower->CheckAssignment(&aContext, type);
  fUpper->CheckAssignment(&aContext, type);
  fValueLocale = fValue->GetLocale(&aContext);
  fLowerLocale = fLower->GetLocale(&aContext);
  fUpperLocale = fUpper->GetLocale(&aContext);
  if (!SqlLocalesCompatible(fValueLocale, fLowerLocale) || !SqlLocalesCompatible(fValueLocale, fUpperLocale))
    throw EqvInternalSQLException(u"Incompatible locales");
  // The trailing-blank rule of the comparison predicate, per bound: a
  // literal side follows the other side.
  bool valueTrim = fValue->GetDecimals(&aContext) != 0;
  // Works out the trim flags for one bound. A value column with nonzero decimals against a literal
  // with decimals 0 starts as true/false and ends as true/true. If both sides are literals, the
  // first branch wins and the value follows the bound.
  auto pair = [&](TqvSqlSimpleExpression& aBound, bool& aValueTrim, bool& aBoundTrim) {
    aValueTrim = valueTrim;
    aBoundTrim = aBound.GetDecimals(&aContext) != 0;
    if (fValue->IsLiteral())
      aValueTrim = aBoundTrim;
    else if (aBound.IsLiteral())
      aBoundTrim = aValueTrim;
  };
  // The value has a separate flag per bound, since a literal value may follow a padded lower bound
  // and an unpadded upper one.
  pair(*fLower, fTrimValueLower, fTrimLower);
  pair(*fUpper, fTrimValueUpper, fTrimUpper);
  SetPrepared(true);
}

void TqvSqlCPBetween::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  TqvSqlCP::CheckAssignment(aContext, aTargetType);
  // Preparing here reports a bad bound type or locale while the statement is checked, instead of
  // at the first row.
  if (aContext && !IsPrepared())
    Prepare(*aContext);
}

void TqvSqlCPBetween::CheckConstant(TqvSqlContext& aContext)
{
  // fConstant turns true only after Evaluate has returned. If Evaluate throws, the check counts as
  // done but the node stays non-constant, and GetValue evaluates it on every call.
  fChecked = true;
  fConstant = false;
  if (!fValue->IsConstant(aContext) || !fLower->IsConstant(aContext) || !fUpper->IsConstant(aContext))
    return;
  fCachedValue = Variant();
  Evaluate(aContext, fCachedValue);
  fConstant = true;
}

void TqvSqlCPBetween::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant)
    aValue = fCachedValue;
  else
    Evaluate(aContext, aValue);
}

// Works in the members fRowValue and fBoundValue. Both bounds share fBoundValue, so the lower
// comparison must be finished before the upper bound is read.
void TqvSqlCPBetween::Evaluate(TqvSqlContext& aContext, Variant& aValue)
{
  if (!IsPrepared())
    Prepare(aContext);
  fValue->GetValue(aContext, fRowValue);
  // A NULL value settles the result, so the bounds are not evaluated.
  if (fRowValue.IsNull()) {
    aValue = Variant::Null();
    return;
  }
  // value >= lower AND value <= upper: a failing bound decides.
  bool unknown = false;
  fLower->GetValue(aContext, fBoundValue);
  if (fBoundValue.IsNull()) {
    // A NULL bound is only noted, as the other one may still decide: 5 BETWEEN NULL AND 3 is FALSE
    // because 5 <= 3 fails, while 5 BETWEEN NULL AND 9 is NULL.
    unknown = true;
  } else if (!SqlCompareValues(qvRelOpGreaterEqual, fRowValue, fBoundValue, fValueLocale, fLowerLocale,
                               fTrimValueLower, fTrimLower, true)) {
    // The plain predicate is FALSE here, so the result equals fNot: false for BETWEEN, true for
    // NOT BETWEEN.
    aValue = Variant(fNot);
    return;
  }
  fUpper->GetValue(aContext, fBoundValue);
  if (fBoundValue.IsNull()) {
    unknown = true;
  } else if (!SqlCompareValues(qvRelOpLessEqual, fRowValue, fBoundValue, fValueLocale, fUpperLocale,
                               fTrimValueUpper, fTrimUpper, true)) {
    aValue = Variant(fNot);
    return;
  }
  aValue = unknown ? Variant::Null() : Variant(!fNot);
}

bool TqvSqlCPBetween::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  // The three calls run before the results are combined. Chained directly with &&, a false from
  // the value would leave the columns of the bounds uncollected.
  bool value = fValue->CollectColumnsOfTable(aTable, aColumns);
  bool lower = fLower->CollectColumnsOfTable(aTable, aColumns);
  bool upper = fUpper->CollectColumnsOfTable(aTable, aColumns);
  return value && lower && upper;
}

void TqvSqlCPBetween::ClearOperands()
{
  fValue.reset();
  fUpper.reset();
  fLower.reset();
}

bool TqvSqlCPBetween::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return AnyOperand([&](TqvSqlSimpleExpression& e) { return e.ReferencesTableRef(aContext, aTable); });
}

bool TqvSqlCPBetween::IsCorrelated(TqvSqlContext& aContext)
{
  return AnyOperand([&](TqvSqlSimpleExpression& e) { return e.HasCorrelatedSubQuery(aContext); });
}

bool TqvSqlCPBetween::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  // Double negation turns the any-test into an all-test: no operand may be dependent.
  return !AnyOperand([&](TqvSqlSimpleExpression& e) { return !e.IsIndependent(aContext, aColumnsAllowed); });
}

bool TqvSqlCPBetween::ReferencesTable(std::u16string_view aTable)
{
  return AnyOperand([&](TqvSqlSimpleExpression& e) { return e.ReferencesTable(aTable); });
}

bool TqvSqlCPBetween::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return AnyOperand([&](TqvSqlSimpleExpression& e) { return e.ReferencesColumn(aTable, aColumn); });
}

bool TqvSqlCPBetween::DependsOnContext(TqvSqlContext& aContext)
{
  return AnyOperand([&](TqvSqlSimpleExpression& e) { return e.DependsOnContext(aContext); });
}

bool TqvSqlCPBetween::Rewrite()
{
  // AnyOperand stops at the first operand that reports a rewrite, so the operands after it are not
  // visited in this call.
  if (!AnyOperand([](TqvSqlSimpleExpression& e) { return e.Rewrite(); }))
    return false;
  Reset();
  return true;
}

void TqvSqlCPBetween::Unprepare()
{
  // Operands may be missing here, unlike in the methods that use AnyOperand.
  for (auto* operand : {fValue.get(), fLower.get(), fUpper.get()})
    if (operand)
      operand->Unprepare();
  Reset();
}

void TqvSqlCPBetween::BindTypes(TqvSqlContext* aContext)
{
  fValue->GetResultType(aContext);
  fLower->GetResultType(aContext);
  fUpper->GetResultType(aContext);
}

// Copies the flag and clones the operands; prepared and cached state is not taken over but worked
// out again for the copy.
void TqvSqlCPBetween::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCPBetween>(aSource);
  fNot = source.fNot;
  fValue = CloneChild(source.fValue);
  fLower = CloneChild(source.fLower);
  fUpper = CloneChild(source.fUpper);
  Reset();
}

bool TqvSqlCPBetween::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCPBetween>(aOther);
  return other && other->fNot == fNot && NodesEqual(fValue.get(), other->fValue.get()) &&
         NodesEqual(fLower.get(), other->fLower.get()) && NodesEqual(fUpper.get(), other->fUpper.get());
}

// Reads in the order SaveToPSM writes: NOT, value, lower, upper. The two must change together.
void TqvSqlCPBetween::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearOperands();
  fNot = aReader.ReadBoolean();
  fValue = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fLower = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fUpper = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  Reset();
}

// Operands are written without a presence mark, so all three must be set.
void TqvSqlCPBetween::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteBoolean(fNot);
  aWriter.WriteNode(*fValue);
  aWriter.WriteNode(*fLower);
  aWriter.WriteNode(*fUpper);
}

std::u16string TqvSqlCPBetween::ToString() const
{
  std::u16string text = fValue ? fValue->ToString() : std::u16string();
  if (fNot)
    text += u" NOT";
  text += u" BETWEEN ";
  text += fLower ? fLower->ToString() : std::u16string();
  text += u" AND ";
  text += fUpper ? fUpper->ToString() : std::u16string();
  return text;
}

// Visits this node before its operands, and the operands in the order they are written in SQL.
void TqvSqlCPBetween::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                  bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fValue.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fLower.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fUpper.get(), aCallback, aUserData, aData, aIncludeQueries);
}

void qvsqlCondExpBetweenInitialize()
{
  RegisterSqlNodeClass(TqvSqlCPBetween::ClassInfo);
}

}  // namespace quill
