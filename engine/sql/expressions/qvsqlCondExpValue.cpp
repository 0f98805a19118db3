/*
 * Evaluates, types, copies, streams and prints value expressions: sums and concatenations of
 * terms, where each term is a product or quotient of factors. An expression keeps its first term
 * embedded in fFirstTerm and the others in fMoreTerms, and TermAt and TermCount hide that split.
 * Values come up from the factors through CalcValue, strictly left to right, and a NULL operand
 * ends the calculation with NULL. Types come up the same way through GetDataType and are kept
 * under fTypeResolved; ApplyOperators relies on them to choose between arithmetic, byte joining
 * and moving a date. Whatever changes terms or factors must therefore clear both the kept type and
 * the constant state of each level above the change.
 */
#include "engine/sql/expressions/qvsqlCondExpValue.h"

#include "engine/sql/expressions/qvsqlCondExpFactor.h"

#include "engine/sql/expressions/qvsqlCondExpSimple.h"

#include "engine/sql/expressions/qvsqlCondExp.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlOwnedList.h"
#include "platform/VariantArith.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE(TqvSqlSimpleExpression, TqvSqlExprNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlTerm, TqvSqlExprNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlSimpleExpressionList, TqvSqlNodeList)

namespace {

// Handed to ReadCount with the term and factor counts. TqvSqlSimpleExpressionList::LoadFromPSM
// passes the same 6 written out, so a change here has to be made there too.
constexpr int32_t kValueMinNodeBytes = 6;

// The two types whose values are joined as bytes. The memo blobs are left out because they are
// string types and are joined as text.
bool IsValueBlobType(TqvFieldType aType) noexcept
{
  return aType == qvtBlob || aType == qvtBlobGraphic;
}

// The divisor test: the value equals the integer 0 (0.0 included).
bool IsZero(const Variant& aValue)
{
  // Read as unsigned, so that values of 2^63 and above do not pass through the signed conversion
  // below.
  if (aValue.Type() == platform::varUInt64)
    return aValue.AsUInt64() == 0;
  if (aValue.Type() == platform::varBoolean || platform::VarIsInteger(aValue))
    return aValue.AsInt64() == 0;
  switch (aValue.Type()) {
    case platform::varCurrency:
      // Currency is tested on its scaled integer, which is exact and needs no conversion to a
      // double.
      return aValue.AsCurrency().Scaled == 0;
    case platform::varSingle:
    case platform::varDouble:
    case platform::varDate:
    case platform::varFMTBcd:
      return aValue.AsDouble() == 0.0;
    case platform::varString: {
      double number = 0;
      // A text that does not parse as a number counts as not zero; the division then goes ahead
      // and VarDiv has to deal with the text.
      return platform::TryStrToFloat(aValue.AsString(), number) && number == 0.0;
    }
    // NULL does not arrive here from a term: TqvSqlTerm::CalcValue returns before the divisor test
    // when either operand is NULL.
    default:
      return false;
  }
}

}  // namespace

// Run after each operator step, so that an infinity or NaN is reported at the step that produced
// it and is not carried into the next one.
void SqlCheckFinite(const Variant& aValue)
{
  if (platform::VarIsFinite(aValue))
    return;
  double value = aValue.AsDouble();
  // Only a NaN differs from itself, so it is reported as invalid. An infinity, such as 1e308 * 10
  // gives in doubles, equals itself and is reported as an overflow.
  throw EqvInternalSQLException(value != value ? qvSqlFloatInvalid : qvSqlFloatOverflow);
}

// Turns a variant error into the SQL exception with the same message, so callers of an expression
// see one exception class for failed arithmetic. Exceptions of other classes pass through
// unchanged.
Variant SqlArithmetic(TqvSqlVarOperation aOperation, const Variant& aLeft, const Variant& aRight)
{
  try {
    return aOperation(aLeft, aRight);
  } catch (const platform::EVariantError& e) {
    throw EqvInternalSQLException(e.Message());
  }
}

// The unary counterpart of SqlArithmetic, with the same translation of variant errors.
Variant SqlNegate(const Variant& aValue)
{
  try {
    return platform::VarNeg(aValue);
  } catch (const platform::EVariantError& e) {
    throw EqvInternalSQLException(e.Message());
  }
}

// ===== TqvSqlSimpleExpression =====

// The terms go in order, the first one before the others.
TqvSqlSimpleExpression::~TqvSqlSimpleExpression()
{
  // fFirstTerm is a member and would by itself be destroyed only after this body, and so after the
  // other terms; emptying it here keeps the order.
  fFirstTerm.ClearFactors();
  fMoreTerms.clear();
}

// Takes ownership of aTerm. The first term's contents move into the embedded fFirstTerm and the
// given object is freed, so callers must go on with the returned pointer and not with the one they
// passed.
TqvSqlTerm* TqvSqlSimpleExpression::AddTerm(TqvSqlTerm* aTerm)
{
  TqvSqlTerm* held = aTerm;
  if (!fHasFirstTerm) {
    // Frees the emptied object at the end of the block, also when TakeFrom throws.
    TqvSqlOwned<TqvSqlTerm> given(aTerm);
    fFirstTerm.TakeFrom(*given);
    fHasFirstTerm = true;
    held = &fFirstTerm;
  } else {
    qvSqlAppendOwned(fMoreTerms, aTerm);
  }
  fTypeResolved = false;
  ResetConstant();
  return held;
}

// Hands out the embedded term on the first call, without an allocation, and a new one after that.
// The term comes back without factors, and asking for its type before one is added raises an
// operand mismatch.
TqvSqlTerm* TqvSqlSimpleExpression::AddNewTerm(uint8_t aAddOp, const TqvSqlToken* aToken)
{
  TqvSqlTerm* term;
  if (!fHasFirstTerm) {
    fHasFirstTerm = true;
    term = &fFirstTerm;
    fTypeResolved = false;
    ResetConstant();
  } else {
    // fHasFirstTerm is set here, so AddTerm appends this very object and the pointer it returns is
    // the one created.
    term = AddTerm(platform::Create<TqvSqlTerm>(this));
  }
  term->SetAddOp(aAddOp);
  term->SetToken(aToken);
  return term;
}

// The embedded term cannot be freed on its own, so it is reset to the state of a new one and can
// be filled again by AddTerm or AddNewTerm.
void TqvSqlSimpleExpression::ClearTerms()
{
  fFirstTerm.Reset();
  fHasFirstTerm = false;
  fMoreTerms.clear();
  fTypeResolved = false;
  ResetConstant();
}

TqvSqlTerm* TqvSqlSimpleExpression::GetTerm(int32_t aIndex) const
{
  // A negative index turns into a very large unsigned number, so the single comparison below
  // refuses it as well.
  const auto index = static_cast<size_t>(aIndex);
  if (index >= TermCount())
    throw std::out_of_range("vector::_M_range_check: __n (which is " + std::to_string(index) +
                            ") >= this->size() (which is " + std::to_string(TermCount()) + ")");
  return const_cast<TqvSqlTerm*>(&TermAt(index));
}

// The calculation goes to GetCachedValue as a callback, together with fCachedValue, the value that
// CheckConstant fills in.
void TqvSqlSimpleExpression::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  GetCachedValue(aContext, aValue, fCachedValue, [this](TqvSqlContext& c, Variant& v) { CalcValue(c, v); });
}

void TqvSqlSimpleExpression::CheckConstant(TqvSqlContext& aContext)
{
  // CheckConstantOfChildren over the terms.
  fChecked = true;
  // Stays false until the value has been calculated. If CalcValue throws, for instance on a
  // division by 0, the expression is left checked but not constant.
  fConstant = false;
  for (size_t i = 0; i < TermCount(); ++i)
    if (!TermAt(i).IsConstant(aContext))
      return;
  // Reached when no term is variable, and also without any terms, in which case the constant is
  // NULL.
  fCachedValue = Variant();
  CalcValue(aContext, fCachedValue);
  fConstant = true;
}

void TqvSqlSimpleExpression::CalcValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!fHasFirstTerm) {
    aValue = Variant::Null();
    return;
  }
  // When the first term is NULL the others are not evaluated at all, so an error that one of them
  // would raise does not appear.
  fFirstTerm.GetValue(aContext, aValue);
  if (!fMoreTerms.empty() && !aValue.IsNull())
    ApplyOperators(aContext, aValue);
}

// Expects the first term's non-NULL value in aValue and folds the other terms into it in order.
// Each operator is stored in the term to its right, which is why the loop asks the current term
// for it.
void TqvSqlSimpleExpression::ApplyOperators(TqvSqlContext& aContext, Variant& aValue)
{
  // This is the type of the whole expression, not of the terms so far. For dates the two agree,
  // because ComputeType lets only intervals follow a date/time with plus or minus and an interval
  // leaves the type as it is.
  TqvFieldType type = GetDataType(&aContext);
  Variant operand;
  for (size_t i = 1; i < TermCount(); ++i) {
    TqvSqlTerm& term = TermAt(i);
    term.GetValue(aContext, operand);
    if (operand.IsNull()) {
      aValue = Variant::Null();
      return;
    }
    TqvFieldType termType = term.GetDataType(&aContext);
    // The interval's own value serves only for the NULL test above; the amount to move by comes
    // from the factor itself.
    bool moveDate = SqlIsDateTimeType(type) && termType == qvtInterval;
    bool binary = IsValueBlobType(type) || IsValueBlobType(termType);
    switch (term.GetAddOp()) {
      case qvAddOpPlus:
        // Factor 0 is the whole term here: TqvSqlTerm::GetDataType refuses non-numeric factors in
        // a product, so a term of interval type has exactly one factor.
        if (moveDate)
          aValue = Variant::FromDate(term.GetFactor(0)->AddIntervalTo(aValue.AsDouble()));
        else if (binary)
          aValue = SqlConcatBinary(aValue, operand);
        else
          aValue = SqlArithmetic(platform::VarAdd, aValue, operand);
        break;
      case qvAddOpMinus:
        if (moveDate)
          aValue = Variant::FromDate(term.GetFactor(0)->SubtractIntervalFrom(aValue.AsDouble()));
        else
          aValue = SqlArithmetic(platform::VarSub, aValue, operand);
        break;
      // The concatenation operator. Texts go through VarAdd like a sum; a blob on either side
      // makes it a joining of bytes.
      default:
        aValue = binary ? SqlConcatBinary(aValue, operand) : SqlArithmetic(platform::VarAdd, aValue, operand);
        break;
    }
    SqlCheckFinite(aValue);
  }
}

// Checks the first term against the first operator, then each further term against the type built
// up so far. For Int32 + Int32 + Double the running type goes Int32, Int64, Double. fType is
// marked resolved only at the end, so after a mismatch the next GetDataType checks again and
// raises again.
void TqvSqlSimpleExpression::ComputeType(TqvSqlContext* aContext)
{
  fTypeResolved = false;
  if (!fHasFirstTerm) {
    // Without terms the type is Boolean, while CalcValue gives NULL as the value.
    fType = qvtBoolean;
    fTypeResolved = true;
    return;
  }
  TqvFieldType type = fFirstTerm.GetDataType(aContext);
  if (!fMoreTerms.empty()) {
    bool accepted = false;
    // Only the operator right after the first term judges that term's type; later operators are
    // checked in the loop, against the running type.
    switch (fMoreTerms[0]->GetAddOp()) {
      case qvAddOpPlus:
        accepted = SqlIsAdditiveType(type);
        break;
      case qvAddOpMinus:
        accepted = SqlIsNumericType(type) || SqlIsDateTimeType(type);
        break;
      default:
        accepted = SqlIsConcatType(type);
        break;
    }
    if (!accepted)
      RaiseOperandMismatch(fMoreTerms[0]->GetToken());
  }
  for (size_t i = 1; i < TermCount(); ++i) {
    TqvSqlTerm& term = TermAt(i);
    TqvFieldType b = term.GetDataType(aContext);
    bool accepted = false;
    if (term.GetAddOp() == qvAddOpConcat) {
      if (SqlIsStringType(b)) {
        accepted = SqlIsStringType(type);
        // Each string term is compared with the first term's locale. GetLocale folds the locales
        // over all terms and raises an error of its own.
        if (accepted && !SqlLocalesCompatible(fFirstTerm.GetLocale(aContext), term.GetLocale(aContext)))
          throw EqvInternalSQLException(u"Incompatible locale information in concatenation");
      } else if (b == qvtBlob || b == qvtBlobGraphic) {
        // Blobs join only with the very same type, so Blob with BlobGraphic is refused. The memo
        // blobs are string types and took the branch above.
        accepted = type == b;
      }
    } else {
      accepted = SqlIsAddendType(b) || b == qvtInterval;
      // Overrides the general rule: after a date/time only an interval may follow. Date + 1 and
      // date - date are both refused.
      if (SqlIsDateTimeType(type))
        accepted = b == qvtInterval;
    }
    if (!accepted)
      RaiseOperandMismatch(term.GetToken());
    // Types that are neither numeric nor string, such as an interval, leave the running type
    // alone, so that date + interval keeps the date's type.
    if (SqlIsNumericType(b))
      type = SqlNumericResultType(type, b);
    else if (SqlIsStringType(b))
      type = SqlStringResultType(type, b);
  }
  fType = type;
  fTypeResolved = true;
}

// Computed on first use and then kept: a later call with another context gets the same answer
// until a change, ForgetType or Unprepare clears it.
TqvFieldType TqvSqlSimpleExpression::GetDataType(TqvSqlContext* aContext)
{
  if (!fTypeResolved)
    ComputeType(aContext);
  return fType;
}

int32_t TqvSqlSimpleExpression::GetDecimals(TqvSqlContext* aContext)
{
  int32_t largest = 0;
  bool anyZero = false;
  for (size_t i = 0; i < TermCount(); ++i) {
    int32_t decimals = TermAt(i).GetDecimals(aContext);
    anyZero = anyZero || decimals == 0;
    largest = std::max(largest, decimals);
  }
  // For strings one term with 0 decimals decides the result. Terms with 3 and 0 decimals give 3 in
  // a numeric sum but 0 in a concatenation.
  if (SqlIsStringType(GetDataType(aContext)) && anyZero)
    return 0;
  return largest;
}

// Adds the sizes whatever the type is. For a concatenation this is the room the longest result
// needs: sizes 10 and 5 give 15.
int32_t TqvSqlSimpleExpression::GetSize(TqvSqlContext* aContext)
{
  int32_t size = 0;
  for (size_t i = 0; i < TermCount(); ++i)
    size += TermAt(i).GetSize(aContext);
  return size;
}

const TqvLocaleDescriptor* TqvSqlSimpleExpression::GetLocale(TqvSqlContext* aContext)
{
  if (!fHasFirstTerm)
    return nullptr;
  // Folds from the left. SqlCommonLocale prefers a locale that is present and not the literal
  // default, so a column joined with a literal gets the column's locale in either order.
  const TqvLocaleDescriptor* locale = fFirstTerm.GetLocale(aContext);
  for (size_t i = 1; i < TermCount(); ++i) {
    const TqvLocaleDescriptor* common = nullptr;
    if (!SqlCommonLocale(locale, TermAt(i).GetLocale(aContext), common))
      throw EqvInternalSQLException(u"Incompatible locales in expression:%s", {ToString()});
    locale = common;
  }
  return locale;
}

// Only an expression with a single factor has a name of its own; a computed one is called EXPR.
void TqvSqlSimpleExpression::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  if (TqvSqlFac* factor = GetSingleFactor())
    factor->GetName(aContext, aName);
  else
    aName = u"EXPR";
}

// Each factor is held against the target type on its own; the result type of the whole expression
// plays no part.
void TqvSqlSimpleExpression::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  for (size_t t = 0; t < TermCount(); ++t)
    for (auto& factor : TermAt(t).fFactors)
      factor->CheckAssignment(aContext, aTargetType);
}

namespace {

// The value expression inside a parenthesised value: ( x ) whose condition
// is one term of one factor without NOT holding a bare value of one term of
// one factor (x).
TqvSqlSimpleExpression* ParenthesisedValue(TqvSqlFac* aFactor)
{
  TqvSqlCondExp* condition = aFactor->GetParenthesisedCondition();
  if (!condition)
    return nullptr;
  // With AND or OR inside, the parentheses hold a real condition and must stay.
  if (condition->GetTermCount() != 1 || condition->GetTerm(0)->GetFactorCount() != 1)
    return nullptr;
  TqvSqlCondFactor* factor = condition->GetTerm(0)->GetFactor(0);
  TqvSqlCP* predicate = factor->GetPredicate();
  TqvSqlSimpleExpression* bare = predicate ? predicate->GetBareValue() : nullptr;
  // A NOT would be lost by lifting the value. Several factors or terms would change their
  // grouping: (a + b) * 2 must not become a + b * 2.
  if (factor->GetNot() || !bare || !bare->GetSingleFactor())
    return nullptr;
  return bare;
}

}  // namespace

// A change below forgets only what was computed from it: the factor that
// changed has forgotten its own (every factor's rewrite does), and the term
// holding it and this expression forget their type and constant; the other
// terms and factors keep theirs.
bool TqvSqlSimpleExpression::Rewrite()
{
  // Returns after a single change, since the change replaces nodes this walk points at; further
  // changes need further calls. ((x)) takes two: the first leaves (x), the second x.
  for (size_t t = 0; t < TermCount(); ++t) {
    TqvSqlTerm& term = TermAt(t);
    for (size_t i = 0; i < term.fFactors.size(); ++i) {
      TqvSqlFac* factor = term.fFactors[i].get();
      // (x) becomes x, keeping the outer operator; the signs combine. x
      // moves up, the old factor goes with the emptied parentheses.
      if (TqvSqlSimpleExpression* inner = ParenthesisedValue(factor)) {
        // Moving out leaves an empty owner in the inner list; the clear that follows removes it,
        // so that nothing walks over it when the parentheses are destroyed.
        TqvSqlOwned<TqvSqlFac> lifted = std::move(inner->fFirstTerm.fFactors[0]);
        inner->fFirstTerm.fFactors.clear();
        // The factor must belong to the outer term before its old surroundings are freed below.
        lifted->MoveTo(&term);
        lifted->SetMulOp(factor->GetMulOp());
        lifted->SetOperatorToken(factor->GetOperatorToken());
        // Unequal signs give a minus, equal ones cancel: -(x) becomes -x and -(-x) becomes x.
        lifted->SetUnaryMinus(factor->GetUnaryMinus() != lifted->GetUnaryMinus());
        // Its sign may have changed.
        lifted->ForgetOwnType();
        // Frees the old factor along with its parentheses. The pointers factor and inner are dead
        // from here on, so everything needed from them has to be read above.
        term.fFactors[i] = std::move(lifted);
        term.ForgetType();
        ForgetType();
        return true;
      }
      if (factor->Rewrite()) {
        term.ForgetType();
        ForgetType();
        return true;
      }
    }
  }
  return false;
}

// Clears this level only. Unprepare is the one that also goes down through the terms and factors.
void TqvSqlSimpleExpression::ForgetType() noexcept
{
  fTypeResolved = false;
  ResetConstant();
}

void TqvSqlTerm::ForgetType() noexcept
{
  fTypeResolved = false;
  ResetConstant();
}

void TqvSqlSimpleExpression::Unprepare()
{
  for (size_t i = 0; i < TermCount(); ++i)
    TermAt(i).Unprepare();
  fTypeResolved = false;
  ResetConstant();
}

bool TqvSqlSimpleExpression::IsBooleanValue(TqvSqlContext* aContext)
{
  // The NULL literal is ruled out first, so its type is never asked for.
  return !IsNullLiteral() && GetDataType(aContext) == qvtBoolean;
}

// Answered by the factor if GetSingleFactor finds one, else false; the queries below that ask a
// single factor follow the same pattern.
bool TqvSqlSimpleExpression::GetColumnRef(std::u16string& aTable, std::u16string& aColumn)
{
  TqvSqlFac* factor = GetSingleFactor();
  return factor && factor->GetColumnRef(aTable, aColumn);
}

bool TqvSqlSimpleExpression::GetFullColumnRef(std::u16string& aDatabase, std::u16string& aTable,
                                              std::u16string& aColumn)
{
  TqvSqlFac* factor = GetSingleFactor();
  return factor && factor->GetFullColumnRef(aDatabase, aTable, aColumn);
}

bool TqvSqlSimpleExpression::GetField(TqvSqlContext* aContext, IqvSqlFieldProxy*& aField)
{
  // Cleared first, so that an expression without a single factor does not leave the caller's old
  // pointer in place. GetFunction does the same.
  aField = nullptr;
  TqvSqlFac* factor = GetSingleFactor();
  return factor && factor->GetField(aContext, aField);
}

bool TqvSqlSimpleExpression::GetFunction(TqvSqlContext* aContext, TqvSqlNode*& aFunction)
{
  aFunction = nullptr;
  TqvSqlFac* factor = GetSingleFactor();
  return factor && factor->GetFunction(aContext, aFunction);
}

// Without a single factor the answer is false and aDirect and aField are not touched, so callers
// may read them only after true.
bool TqvSqlSimpleExpression::IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool aRaise,
                                             bool aLookThrough, bool& aDirect, IqvSqlFieldProxy*& aField)
{
  TqvSqlFac* factor = GetSingleFactor();
  return factor && factor->IsColumnOfTable(aContext, aTable, aRaise, aLookThrough, aDirect, aField);
}

bool TqvSqlSimpleExpression::IsLiteral() const
{
  TqvSqlFac* factor = GetSingleFactor();
  return factor && factor->IsLiteral();
}

bool TqvSqlSimpleExpression::IsNullLiteral() const
{
  TqvSqlFac* factor = GetSingleFactor();
  return factor && factor->IsNullLiteral();
}

bool TqvSqlSimpleExpression::IsParameter() const
{
  // By class name, so that a stand-in of the same name counts too; the
  // class-record test answers the parameter factor itself at once.
  thread_local TSqlNodeIsAMemo memo;
  // The memo above is kept per thread, so threads asking at the same time do not share it.
  const TqvSqlFac* factor = GetSingleFactor();
  return factor && (factor->IsParameterFactor() || SqlNodeIsA(factor, u"TqvSqlFacParm", memo));
}

bool TqvSqlSimpleExpression::GetVariableName(TqvSqlContext* aContext, std::u16string& aName)
{
  TqvSqlFac* factor = GetSingleFactor();
  return factor && factor->GetVariableName(aContext, aName);
}

bool TqvSqlSimpleExpression::SetColumnName(std::u16string_view aTable, std::u16string_view aColumn)
{
  TqvSqlFac* factor = GetSingleFactor();
  return factor && factor->SetColumnName(aTable, aColumn);
}

TqvSqlSimpleExpression* TqvSqlSimpleExpression::GetUpperArgument(TqvSqlContext* aContext)
{
  TqvSqlFac* factor = GetSingleFactor();
  return factor ? factor->GetUpperArgument(aContext) : nullptr;
}

// Stops at the first factor that passes and is false for an expression without factors. Questions
// about all factors are asked through it with both the test and the answer negated.
template <class F>
bool TqvSqlSimpleExpression::AnyFactor(F aTest) const
{
  for (size_t t = 0; t < TermCount(); ++t)
    for (const auto& factor : TermAt(t).fFactors)
      if (aTest(*factor))
        return true;
  return false;
}

bool TqvSqlSimpleExpression::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return AnyFactor([&](TqvSqlFac& f) { return f.ReferencesTableRef(aContext, aTable); });
}

bool TqvSqlSimpleExpression::ReferencesTable(std::u16string_view aTable)
{
  return AnyFactor([&](TqvSqlFac& f) { return f.ReferencesTable(aTable); });
}

bool TqvSqlSimpleExpression::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return AnyFactor([&](TqvSqlFac& f) { return f.ReferencesColumn(aTable, aColumn); });
}

bool TqvSqlSimpleExpression::ContainsAggregate()
{
  // Anywhere below: in function arguments, CASE and COALESCE too. The
  // aggregates of a nested query are that query's.
  bool found = false;
  // The walk cannot be stopped early, so the callback only ever sets the flag. The final false
  // keeps nested queries out of the walk.
  ForEachNode(
      [](void* aFound, TqvSqlNode* aNode, void*) {
        if (dynamic_cast<TqvSqlAggregate*>(aNode))
          *static_cast<bool*>(aFound) = true;
      },
      &found, nullptr, false);
  return found;
}

// One NULL factor is enough to make the whole expression NULL, because CalcValue gives up on the
// first NULL at both levels.
bool TqvSqlSimpleExpression::HasNullOperand(TqvSqlContext& aContext)
{
  return AnyFactor([&](TqvSqlFac& f) { return f.IsNull(aContext); });
}

bool TqvSqlSimpleExpression::HasColumnReference()
{
  return AnyFactor([](TqvSqlFac& f) { return f.IsColumnReference(); });
}

bool TqvSqlSimpleExpression::DependsOnContext(TqvSqlContext& aContext)
{
  return AnyFactor([&](TqvSqlFac& f) { return f.DependsOnContext(aContext); });
}

bool TqvSqlSimpleExpression::HasCorrelatedSubQuery(TqvSqlContext& aContext)
{
  return AnyFactor([&](TqvSqlFac& f) { return f.IsCorrelated(aContext); });
}

bool TqvSqlSimpleExpression::HasCorrelatedColumn()
{
  return AnyFactor([](TqvSqlFac& f) { return f.IsCorrelatedColumn(); });
}

// Looks at the types of the terms and, unlike IsValueBlobType, counts the two memo types as well.
bool TqvSqlSimpleExpression::HasBlobOperand(TqvSqlContext* aContext)
{
  for (size_t i = 0; i < TermCount(); ++i) {
    TqvFieldType type = TermAt(i).GetDataType(aContext);
    if (type == qvtBlob || type == qvtBlobMemo || type == qvtBlobGraphic || type == qvtBlobWideMemo)
      return true;
  }
  return false;
}

bool TqvSqlSimpleExpression::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  // True when every factor is independent, and so also for an expression without factors.
  return !AnyFactor([&](TqvSqlFac& f) { return !f.IsIndependent(aContext, aColumnsAllowed); });
}

// Gives up at the first factor that fails; whatever the factors before it put into aColumns stays
// there.
bool TqvSqlSimpleExpression::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return !AnyFactor([&](TqvSqlFac& f) { return !f.CollectColumnsOfTable(aTable, aColumns); });
}

void TqvSqlSimpleExpression::Assign(const TqvSqlNode& aSource)
{
  // The source is obtained before anything is cleared, so a failure in AssignSource leaves this
  // expression as it was.
  const auto& source = AssignSource<TqvSqlSimpleExpression>(aSource);
  ClearTerms();
  CopyTermsOf(source);
}

// Value expressions and their terms are copied many times over when a
// condition is distributed (every literal of an IN list is one of each).
// A new node has no children to free, its type is unresolved and its
// constant test undone, so the copy only takes the source's fields.
TqvSqlNodePtr TqvSqlSimpleExpression::Clone(TqvSqlNode* aNewParent) const
{
  // A derived class goes through the general Clone, since the short way below would always create
  // a plain TqvSqlSimpleExpression.
  if (typeid(*this) != typeid(TqvSqlSimpleExpression))
    return TqvSqlExprNode::Clone(aNewParent);
  TqvSqlOwned<TqvSqlSimpleExpression> copy(platform::Create<TqvSqlSimpleExpression>(aNewParent));
  copy->CopyTermsOf(*this);
  return copy;
}

// Needs a target without terms, because it appends and does not replace: Assign clears first and
// Clone passes a new node. Kept types and constants are not copied.
void TqvSqlSimpleExpression::CopyTermsOf(const TqvSqlSimpleExpression& aSource)
{
  if (!aSource.fHasFirstTerm)
    return;
  fHasFirstTerm = true;
  aSource.fFirstTerm.CopyInto(fFirstTerm);
  fMoreTerms.reserve(aSource.fMoreTerms.size());
  for (const auto& term : aSource.fMoreTerms)
    fMoreTerms.push_back(term->CopyUnder(this));
}

// Terms are compared pairwise in order, so a + b and b + a are different expressions here.
bool TqvSqlSimpleExpression::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlSimpleExpression>(aOther);
  if (!other || other->TermCount() != TermCount())
    return false;
  for (size_t i = 0; i < TermCount(); ++i)
    if (!TermAt(i).SameTerm(other->TermAt(i)))
      return false;
  return true;
}

void TqvSqlSimpleExpression::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearTerms();
  int32_t count = aReader.ReadCount(kValueMinNodeBytes);
  // AddTerm takes over the released node and moves the first one into the embedded term, so the
  // loop needs no special case.
  for (int32_t i = 0; i < count; ++i)
    AddTerm(aReader.ReadNodeAs<TqvSqlTerm>(this).release());
}

// The embedded first term is written like the others, so the stream holds a count and then the
// terms and does not show how they are stored.
void TqvSqlSimpleExpression::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(static_cast<int32_t>(TermCount()));
  for (size_t i = 0; i < TermCount(); ++i)
    aWriter.WriteNode(TermAt(i));
}

std::u16string TqvSqlSimpleExpression::ToString() const
{
  std::u16string text;
  for (size_t i = 0; i < TermCount(); ++i) {
    // Each operator is stored with the term on its right; the first term's own operator is left
    // out of the text.
    if (i > 0)
      text += SqlAdditiveOpText(TermAt(i).GetAddOp());
    text += TermAt(i).ToString();
  }
  return text;
}

// Visits this node before the terms, and the terms from left to right.
void TqvSqlSimpleExpression::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                         bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (size_t i = 0; i < TermCount(); ++i)
    TermAt(i).ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

bool TqvSqlSimpleExpression::IsAggregate(bool aStrict)
{
  // Answered here because the loop below would call an empty expression an aggregate.
  if (!fHasFirstTerm)
    return false;
  for (size_t i = 0; i < TermCount(); ++i)
    if (!TermAt(i).IsAggregate(aStrict))
      return false;
  return true;
}

// ===== TqvSqlTerm =====

TqvSqlTerm::~TqvSqlTerm() = default;

// Takes ownership of the factor. Only this term's type and constant are cleared; an expression
// that already resolved its type is not told here.
TqvSqlFac* TqvSqlTerm::AddFactor(TqvSqlFac* aFactor)
{
  qvSqlAppendOwned(fFactors, aFactor);
  fTypeResolved = false;
  ResetConstant();
  return aFactor;
}

void TqvSqlTerm::ClearFactors()
{
  fFactors.clear();
  fTypeResolved = false;
  ResetConstant();
}

TqvSqlFac* TqvSqlTerm::GetFactor(int32_t aIndex) const
{
  // at() raises std::out_of_range for a bad index, a negative one included.
  return fFactors.at(static_cast<size_t>(aIndex)).get();
}

void TqvSqlTerm::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  GetCachedValue(aContext, aValue, fCachedValue, [this](TqvSqlContext& c, Variant& v) { CalcValue(c, v); });
}

void TqvSqlTerm::CheckConstant(TqvSqlContext& aContext)
{
  // The shared helper does for the factors what the expression has to write out itself, as its
  // terms do not lie in one list.
  CheckConstantOfChildren(aContext, fFactors, fCachedValue,
                          [this](TqvSqlContext& c, Variant& v) { CalcValue(c, v); });
}

// Folds the factors from the left; each operator is stored in the factor to its right. A NULL
// first factor ends it at once, so NULL / 0 is NULL and not an error.
void TqvSqlTerm::CalcValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (fFactors.empty()) {
    aValue = Variant::Null();
    return;
  }
  fFactors[0]->GetValue(aContext, aValue);
  if (aValue.IsNull())
    return;
  Variant operand;
  for (size_t i = 1; i < fFactors.size(); ++i) {
    TqvSqlFac& factor = *fFactors[i];
    factor.GetValue(aContext, operand);
    // Comes before the divisor test, so dividing by NULL gives NULL.
    if (operand.IsNull()) {
      aValue = Variant::Null();
      return;
    }
    if (factor.GetMulOp() == qvMulOpDivide) {
      if (IsZero(operand))
        throw EqvInternalSQLException(u"Division by 0.\rOperand source: " + factor.ToString());
      // Decided by the kinds of the running value and the operand, at every step: 7 / 2 * 2 is 3 *
      // 2 = 6, while 7.0 / 2 is 3.5.
      if (platform::VarIsInteger(aValue) && platform::VarIsInteger(operand))
        aValue = SqlArithmetic(platform::VarIntDiv, aValue, operand);
      else
        aValue = SqlArithmetic(platform::VarDiv, aValue, operand);
    } else {
      aValue = SqlArithmetic(platform::VarMul, aValue, operand);
    }
    SqlCheckFinite(aValue);
  }
}

TqvFieldType TqvSqlTerm::GetDataType(TqvSqlContext* aContext)
{
  if (fTypeResolved)
    return fType;
  // A term without factors has the value NULL but no type, so the mismatch is raised at the term's
  // own token.
  if (fFactors.empty())
    RaiseOperandMismatch(fToken);
  TqvFieldType type = fFactors[0]->GetDataType(aContext);
  // A single factor may have any type; only an operator demands numbers. Int32 * Int32 gives
  // Int64, and a Double factor after that gives Double.
  if (fFactors.size() > 1) {
    // A wrong first factor is reported at the operator after it, a wrong later one at the operator
    // before it.
    if (!SqlIsNumericType(type))
      RaiseOperandMismatch(fFactors[1]->GetOperatorToken());
    for (size_t i = 1; i < fFactors.size(); ++i) {
      TqvFieldType b = fFactors[i]->GetDataType(aContext);
      if (!SqlIsNumericType(b))
        RaiseOperandMismatch(fFactors[i]->GetOperatorToken());
      type = SqlNumericResultType(type, b);
    }
  }
  fType = type;
  fTypeResolved = true;
  return fType;
}

int32_t TqvSqlTerm::GetDecimals(TqvSqlContext* aContext)
{
  if (fFactors.empty())
    return 0;
  TqvFieldType type = GetDataType(aContext);
  // For BCD a product adds up the decimals and a division sets them to 4, with 4 as the limit in
  // the end: 2 and 1 decimals multiplied give 3, while 2 and 3 give 4 and not 5.
  if (type == qvtBCD || type == qvtFmtBCD) {
    int32_t decimals = fFactors[0]->GetDecimals(aContext);
    for (size_t i = 1; i < fFactors.size(); ++i) {
      if (fFactors[i]->GetMulOp() == qvMulOpDivide)
        decimals = 4;
      else
        decimals += std::min(fFactors[i]->GetDecimals(aContext), 4);
    }
    return std::min(decimals, 4);
  }
  int32_t largest = 0;
  for (auto& factor : fFactors)
    largest = std::max(largest, factor->GetDecimals(aContext));
  return largest;
}

int32_t TqvSqlTerm::GetSize(TqvSqlContext* aContext)
{
  if (fFactors.empty())
    return 0;
  TqvFieldType type = GetDataType(aContext);
  // The largest factor size counts, with 20 for each factor that is not BCD, and the decimals are
  // taken off the limit. A BCD factor of size 10 times an integer gives 20, cut to 18 when the
  // term has 2 decimals.
  if (type == qvtBCD || type == qvtFmtBCD) {
    int32_t size = 0;
    for (auto& factor : fFactors) {
      TqvFieldType factorType = factor->GetDataType(aContext);
      bool bcd = factorType == qvtBCD || factorType == qvtFmtBCD;
      size = std::max(size, bcd ? factor->GetSize(aContext) : 20);
    }
    return std::min(size, 20 - GetDecimals(aContext));
  }
  return fFactors[0]->GetSize(aContext);
}

const TqvLocaleDescriptor* TqvSqlTerm::GetLocale(TqvSqlContext* aContext)
{
  // Factors joined by an operator are numeric, so only a term of one factor can have a locale.
  return fFactors.size() == 1 ? fFactors[0]->GetLocale(aContext) : nullptr;
}

void TqvSqlTerm::Unprepare()
{
  for (auto& factor : fFactors)
    factor->Unprepare();
  fTypeResolved = false;
  ResetConstant();
}

void TqvSqlTerm::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlTerm>(aSource);
  ClearFactors();
  fAddOp = source.fAddOp;
  // The token is shared by pointer, not copied, so it has to outlive the copies too.
  fToken = source.fToken;
  fFactors.reserve(source.fFactors.size());
  for (const auto& factor : source.fFactors)
    fFactors.push_back(CloneChild(factor));
}

TqvSqlOwned<TqvSqlTerm> TqvSqlTerm::CopyUnder(TqvSqlNode* aParent) const
{
  TqvSqlOwned<TqvSqlTerm> copy(platform::Create<TqvSqlTerm>(aParent));
  CopyInto(*copy);
  return copy;
}

// Appends to the target, which must have no factors yet. The factors are cloned through the
// target, so that it and not this term is their parent; the kept type and constant are left
// behind.
void TqvSqlTerm::CopyInto(TqvSqlTerm& aTarget) const
{
  aTarget.fAddOp = fAddOp;
  aTarget.fToken = fToken;
  aTarget.fFactors.reserve(fFactors.size());
  for (const auto& factor : fFactors)
    aTarget.fFactors.push_back(aTarget.CloneChild(factor));
}

// Moves the factors over without cloning them and appends them to those already here, which for
// the embedded first term are none.
void TqvSqlTerm::TakeFrom(TqvSqlTerm& aSource)
{
  fAddOp = aSource.fAddOp;
  fToken = aSource.fToken;
  fFactors.reserve(aSource.fFactors.size());
  for (auto& factor : aSource.fFactors) {
    factor->MoveTo(this);
    fFactors.push_back(std::move(factor));
  }
  // Removes the empty owners left by the moves, so the source can be freed or filled again.
  aSource.fFactors.clear();
  fTypeResolved = false;
  ResetConstant();
}

// Goes further than ClearFactors: operator, token and cached value also return to their starting
// state, because the embedded first term is used again after ClearTerms.
void TqvSqlTerm::Reset() noexcept
{
  fFactors.clear();
  fAddOp = qvAddOpPlus;
  fToken = nullptr;
  fCachedValue = Variant();
  fTypeResolved = false;
  ResetConstant();
}

TqvSqlNodePtr TqvSqlTerm::Clone(TqvSqlNode* aNewParent) const
{
  return CopyUnder(aNewParent);
}

bool TqvSqlTerm::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlTerm>(aOther);
  return other && SameTerm(*other);
}

void TqvSqlTerm::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearFactors();
  int32_t op = aReader.ReadInt32();
  // Checked while still 32 bits wide; after the cast to a byte a damaged value such as 257 would
  // wrap to 1 and could pass for an operator.
  if (op < qvAddOpPlus || op > qvAddOpConcat)
    TqvSqlPSMReader::RaiseIncompatible();
  fAddOp = static_cast<uint8_t>(op);
  int32_t count = aReader.ReadCount(kValueMinNodeBytes);
  for (int32_t i = 0; i < count; ++i)
    fFactors.push_back(aReader.ReadNodeAs<TqvSqlFac>(this));
}

// The token is not written, so a term read into a new node has none.
void TqvSqlTerm::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(fAddOp);
  aWriter.WriteInt32(static_cast<int32_t>(fFactors.size()));
  for (const auto& factor : fFactors)
    aWriter.WriteNode(*factor);
}

std::u16string TqvSqlTerm::ToString() const
{
  std::u16string text;
  for (size_t i = 0; i < fFactors.size(); ++i) {
    if (i > 0)
      text += SqlMultiplicativeOpText(fFactors[i]->GetMulOp());
    text += fFactors[i]->ToString();
  }
  return text;
}

void TqvSqlTerm::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (auto& factor : fFactors)
    factor->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

bool TqvSqlTerm::IsAggregate(bool aStrict)
{
  // A product is not an aggregate, even when one of its factors is: SUM(a) * 2 answers false.
  return fFactors.size() == 1 && fFactors[0]->IsAggregate(aStrict);
}

// ===== TqvSqlSimpleExpressionList =====

TqvSqlNode* TqvSqlSimpleExpressionList::Add(TqvSqlNode* aNode)
{
  if (!dynamic_cast<TqvSqlSimpleExpression*>(aNode)) {
    // Add owns the node even when it refuses it. The owner frees it as the exception leaves, after
    // RaiseIncompatibleNode has used it.
    TqvSqlNodePtr refused(aNode);
    RaiseIncompatibleNode(*aNode);
  }
  // The new item may not be constant, so the list's constant test has to be done again.
  fChecked = false;
  return TqvSqlNodeList::Add(aNode);
}

void TqvSqlSimpleExpressionList::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // An item of another class in a stream is a damaged stream's invalid
  // cast, as for every other child read, not the refusal of Add.
  Clear();
  int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    Add(aReader.ReadNodeAs<TqvSqlSimpleExpression>(this).release());
}

TqvSqlSimpleExpression* TqvSqlSimpleExpressionList::GetExpression(int32_t aIndex) const
{
  // The static cast relies on Add, which refuses nodes of other classes.
  return static_cast<TqvSqlSimpleExpression*>(GetItem(aIndex));
}

void TqvSqlSimpleExpressionList::PrepareConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = true;
  // Does not stop at the first variable item: every item gets its IsConstant call, so the constant
  // ones have their values ready. An empty list counts as constant.
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!GetExpression(i)->IsConstant(aContext))
      fConstant = false;
}

// Drops characters up to and including the space from both ends and keeps those inside: a tab, "a
// b" and a line feed give "a b". The result is a view into aText and lives no longer than it; a
// text of blanks only gives an empty view.
std::u16string_view SqlTrimControls(std::u16string_view aText) noexcept
{
  size_t first = 0;
  size_t last = aText.size();
  while (first < last && aText[first] <= u' ')
    ++first;
  while (last > first && aText[last - 1] <= u' ')
    --last;
  return aText.substr(first, last - first);
}

void SqlTrimValueControls(Variant& aValue)
{
  if (aValue.Type() == platform::varString) {
    const std::u16string& text = aValue.AsStringRef();
    std::u16string_view trimmed = SqlTrimControls(text);
    // An unchanged text is left alone, which saves a copy. Otherwise a new string is built before
    // the assignment, because trimmed points into the text that the assignment replaces.
    if (trimmed.size() != text.size())
      aValue = Variant(std::u16string(trimmed));
    return;
  }
  // Another kind becomes its text.
  std::u16string text = aValue.AsString();
  aValue = Variant(std::u16string(SqlTrimControls(text)));
}

// Follows SQL's three-valued logic for IN: a match wins even after a NULL item, and without a
// match one NULL makes the answer unknown. 3 in (1, NULL, 3) is true, 2 in (1, NULL) is unknown,
// and an empty list gives false. aTrim applies to the items only; aValue is compared as given.
TqvSqlTruthValue TqvSqlSimpleExpressionList::ContainsValue(TqvSqlContext& aContext, const Variant& aValue,
                                                           bool aTrim)
{
  Variant item;
  bool unknown = false;
  for (int32_t i = 0; i < GetCount(); ++i) {
    GetExpression(i)->GetValue(aContext, item);
    if (item.IsNull()) {
      unknown = true;
      continue;
    }
    if (aTrim)
      SqlTrimValueControls(item);
    if (SqlGenericCompare(item, aValue) == qvSqlOrderEqual)
      return qvSqlTrue;
  }
  return unknown ? qvSqlUnknown : qvSqlFalse;
}

// Stops at the first item that fails; names added by the items before it stay in aColumns.
bool TqvSqlSimpleExpressionList::CollectColumnsOfTable(std::u16string_view aTable,
                                                       std::vector<std::u16string>& aColumns)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!GetExpression(i)->CollectColumnsOfTable(aTable, aColumns))
      return false;
  return true;
}

// One item is enough, and an empty list answers false; the next three queries work the same way.
bool TqvSqlSimpleExpressionList::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetExpression(i)->ReferencesTableRef(aContext, aTable))
      return true;
  return false;
}

bool TqvSqlSimpleExpressionList::ReferencesTable(std::u16string_view aTable)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetExpression(i)->ReferencesTable(aTable))
      return true;
  return false;
}

bool TqvSqlSimpleExpressionList::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetExpression(i)->ReferencesColumn(aTable, aColumn))
      return true;
  return false;
}

bool TqvSqlSimpleExpressionList::DependsOnContext(TqvSqlContext& aContext)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetExpression(i)->DependsOnContext(aContext))
      return true;
  return false;
}

// Here every item has to pass, so an empty list is independent.
bool TqvSqlSimpleExpressionList::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (!GetExpression(i)->IsIndependent(aContext, aColumnsAllowed))
      return false;
  return true;
}

// Nothing is registered until this function is called. A node class added to this unit needs a
// line here as well.
void qvsqlCondExpValueInitialize()
{
  RegisterSqlNodeClass(TqvSqlSimpleExpression::ClassInfo);
  RegisterSqlNodeClass(TqvSqlSimpleExpressionList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTerm::ClassInfo);
}

}  // namespace quill
