/*
 * Evaluates one search predicate: a lone expression, a comparison of two expressions, or a
 * comparison against an ALL/ANY sub-query. Prepare runs on first use, checks types and locales,
 * folds constants and picks an evaluation path, which GetTruth and GetValue then follow; the
 * setters throw that state away so that the next evaluation prepares again.
 * TqvSqlIntegerConjunction builds on prepared predicates: it takes the leading integer comparisons
 * of a single AND term, keeps their right-hand values, and either decides rows itself or describes
 * the accepted values as ranges. Whatever it cannot settle it reports as undecided.
 */
#include "engine/sql/expressions/qvsqlCondExpSimple.h"

#include <algorithm>
#include <cstdint>
#include <typeinfo>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/expressions/qvsqlIntegerConjunction.h"
#include "engine/sql/expressions/qvsqlStoredIntegers.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/sql/ddl/qvsqlProxiesField.h"
#include "platform/SysUtils.h"
#include "platform/VariantArith.h"

namespace quill {

namespace {

// The value of an integer Variant (Boolean and UInt64 are not taken).
bool IntegerOfVariant(const platform::Variant& aValue, int64_t& aInteger)
{
  // An unsigned 64-bit value can lie above INT64_MAX (9223372036854775808 has no int64_t
  // counterpart), so it is refused here. IntegerRight passes the refusal on, and the predicate is
  // then compared by way of its Variants.
  if (!platform::VarIsInteger(aValue) || aValue.Type() == platform::varUInt64)
    return false;
  aInteger = aValue.AsInt64();
  return true;
}

}  // namespace


using platform::Variant;

QV_IMPLEMENT_SQL_NODE(TqvSqlAllOrAnyClause, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlCPSimple, TqvSqlCP)

// ===== TqvSqlAllOrAnyClause =====

void TqvSqlAllOrAnyClause::SetSubQuery(TqvSqlNode* aQuery)
{
  // Takes ownership of aQuery and lets go of the sub-query held before. That the node is a select
  // is not tested here but in Select, at the first use.
  fSubQuery.reset(aQuery);
}

// The sub-query is stored as a general node, so the select interface is asked for at each use. A
// node that does not offer it ends in an exception, which lets the callers use the returned
// reference without a test.
IqvSqlSelect& TqvSqlAllOrAnyClause::Select() const
{
  auto* select = platform::Supports<IqvSqlSelect>(fSubQuery.get());
  if (!select)
    throw platform::EAssertionFailed(u"TqvSqlAllOrAnyClause: no sub-query");
  return *select;
}

TqvSqlTruthValue TqvSqlAllOrAnyClause::Compare(TqvSqlContext& aContext, TqvSqlRelOp aOperator, const Variant& aValue)
{
  return fAll ? Select().CompareAll(aContext, aOperator, aValue) : Select().CompareAny(aContext, aOperator, aValue);
}

// Prepare calls this where a plain right side would get CheckAssignment. Preparing a quantified
// comparison therefore opens its sub-query as a side effect.
void TqvSqlAllOrAnyClause::CheckOperandType(TqvSqlContext& aContext, TqvFieldType aLeftType)
{
  Select().OpenSubquery(aContext, true);
}

bool TqvSqlAllOrAnyClause::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return SqlSubQueryReadsTableRef(fSubQuery.get(), aContext, aTable);
}

// Answers true when the root of the sub-query was simplified. Its bindings were made for the old
// shape, so they are dropped before the caller goes on; TqvSqlCPSimple::Rewrite clears its own
// prepared state in turn.
bool TqvSqlAllOrAnyClause::Rewrite()
{
  auto* root = platform::As<TqvSqlRootNode>(fSubQuery.get());
  if (!root || !root->Simplify())
    return false;
  Unprepare();
  return true;
}

// The clause keeps no prepared state of its own, so the work is handed to the root node of the
// sub-query. A sub-query that is no root node is left as it is.
void TqvSqlAllOrAnyClause::Unprepare()
{
  if (auto* root = platform::As<TqvSqlRootNode>(fSubQuery.get()))
    root->Unbind();
}

void TqvSqlAllOrAnyClause::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlAllOrAnyClause>(aSource);
  fAll = source.fAll;
  fSubQuery = CloneChild(source.fSubQuery);
}

bool TqvSqlAllOrAnyClause::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlAllOrAnyClause>(aOther);
  return other && other->fAll == fAll && NodesEqual(fSubQuery.get(), other->fSubQuery.get());
}

void TqvSqlAllOrAnyClause::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // Reads in the order SaveToPSM writes: the ALL flag, then the query. The node waits in a local
  // until it has proved to be a select, so a stream holding another kind of node leaves fSubQuery
  // empty.
  fSubQuery.reset();
  fAll = aReader.ReadBoolean();
  TqvSqlNodePtr query = aReader.ReadNode(this);
  if (!platform::Supports<IqvSqlSelect>(query.get()))
    throw platform::EInvalidCast(u"Invalid class typecast");
  fSubQuery = std::move(query);
}

void TqvSqlAllOrAnyClause::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The sub-query must be set: it is written without a presence flag, and LoadFromPSM expects it
  // unconditionally.
  aWriter.WriteBoolean(fAll);
  aWriter.WriteNode(*fSubQuery);
}

std::u16string TqvSqlAllOrAnyClause::ToString() const
{
  // The leading blank belongs to the text because TqvSqlCPSimple::ToString appends it straight
  // after the operator. A missing sub-query gives empty parentheses.
  return std::u16string(fAll ? u" ALL " : u" ANY ") + u"(" + (fSubQuery ? fSubQuery->ToString() : u"") + u")";
}

void TqvSqlAllOrAnyClause::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                       bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fSubQuery.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlCPSimple =====

TqvSqlCPSimple::~TqvSqlCPSimple() = default;

// Takes ownership of aLeft. The prepared state must go with the old operand, since fNative and
// fIntegerLeft refer to the fields it named. The same holds for the setters below.
void TqvSqlCPSimple::SetLeft(TqvSqlSimpleExpression* aLeft)
{
  fLeft.reset(aLeft);
  ClearPrepared();
}

void TqvSqlCPSimple::SetRight(TqvSqlSimpleExpression* aRight)
{
  fRight.reset(aRight);
  ClearPrepared();
}

// A clause and a right side exclude each other: LoadFromPSM refuses a predicate that has both.
// Setting one does not release the other, so a caller that switches between them has to clear the
// old one itself.
void TqvSqlCPSimple::SetClause(TqvSqlAllOrAnyClause* aClause)
{
  fClause.reset(aClause);
  ClearPrepared();
}

// The token is kept as a bare pointer, so that Prepare can put the operator's position into a type
// error. It must stay alive as long as the predicate may be prepared.
void TqvSqlCPSimple::SetOperator(TqvSqlRelOp aOperator, const TqvSqlToken* aToken)
{
  fOperator = aOperator;
  fOperatorToken = aToken;
  ClearPrepared();
}

// Undoes what Prepare worked out, the folded constant included. The locales and trim flags may
// keep their old values, because Prepare sets them again before an evaluation reads them.
void TqvSqlCPSimple::ClearPrepared()
{
  fNative.reset();
  fIntegerLeft = nullptr;
  fIntegerExternal = false;
  fRightParam = nullptr;
  fLeftExternal = -1;
  SetPrepared(false);
  ResetConstant();
}

// The operator range takes in prefix and IN as well as the six plain comparisons. Code that can
// handle just the plain ones also tests against qvRelOpNotEqual, as
// TqvSqlIntegerConjunction::Build does.
bool TqvSqlCPSimple::IsComparison() const noexcept
{
  return fOperator >= qvRelOpEqual && fOperator <= qvRelOpNotIn && fRight && !fClause;
}

bool TqvSqlCPSimple::IsPlainColumn(TqvSqlSimpleExpression* aSide)
{
  std::u16string table, column;
  return aSide && aSide->GetColumnRef(table, column);
}

// Whether the side is a bare column of an enclosing query. The exact class test keeps out classes
// derived from the column factor, and a unary minus is refused because the stored field value
// would then not be the operand's value. Before the reference is resolved the answer is false.
bool TqvSqlCPSimple::IsOuterColumn(TqvSqlSimpleExpression* aSide)
{
  TqvSqlFac* factor = aSide ? aSide->GetSingleFactor() : nullptr;
  if (!factor || typeid(*factor) != typeid(TqvSqlFacColumn) || factor->GetUnaryMinus())
    return false;
  TqvSqlFieldRef* ref = static_cast<TqvSqlFacColumn*>(factor)->GetFieldRef();
  return ref && ref->IsResolved() && ref->WasOuterReference() && ref->IsPlainColumn();
}

bool TqvSqlCPSimple::IsPlainColumnOf(TqvSqlSimpleExpression* aSide, std::u16string_view aTable)
{
  std::u16string table, column;
  return aSide && aSide->GetColumnRef(table, column) && platform::SameText(table, aTable);
}

// The order matters: the types are checked first, then constants are folded, and the fast paths
// are chosen last, for predicates that turned out not to be constant. Throws when the types or
// locales do not go together.
void TqvSqlCPSimple::Prepare(TqvSqlContext& aContext)
{
  // BindTypes calls Prepare even on a prepared predicate, so the results of an earlier binding are
  // dropped first.
  fNative.reset();
  fIntegerLeft = nullptr;
  fIntegerExternal = false;
  fRightParam = nullptr;
  fLeftExternal = -1;
  TqvFieldType leftType = fLeft->GetDataType(&aContext);
  if (fOperator != qvRelOpNone) {
    if (fClause)
      fClause->CheckOperandType(aContext, leftType);
    else if (fRight)
      fRight->CheckAssignment(&aContext, leftType);
  }
  if (fRight) {
    const TqvFieldType rightType = fRight->GetDataType(&aContext);
    // The plain test runs first so that the message, which turns both operands into text, is built
    // just for a pair the test refuses.
    if (!IsComparable(*this, leftType, rightType))
      CheckComparable(*this, leftType, rightType,
                      TokenPositionText(fOperatorToken) + u"(" + fLeft->ToString() + u", " + fRight->ToString() +
                          u")");
  }
  fLeftLocale = fLeft->GetLocale(&aContext);
  fRightLocale = fRight ? fRight->GetLocale(&aContext) : nullptr;
  if (!SqlLocalesCompatible(fLeftLocale, fRightLocale))
    throw EqvInternalSQLException(u"Incompatible locales");
  fLeftTrim = fLeft->GetDecimals(&aContext) != 0;
  fRightTrim = fRight && fRight->GetDecimals(&aContext) != 0;
  // A literal takes over the trim flag of the other side, so that both sides are treated alike.
  // With a literal on the left and a right side whose decimals are not zero, both flags end up
  // true.
  if (fLeft->IsLiteral())
    fLeftTrim = fRightTrim;
  else if (fRight && fRight->IsLiteral())
    fRightTrim = fLeftTrim;
  // The flag has to be set before CheckConstant runs: CheckConstant and the GetValue it calls both
  // prepare an unprepared predicate, and would come back here without end.
  SetPrepared(true);
  ResetConstant();
  CheckConstant(aContext);
  // A bare column on the left that has an external index can be read through the context's
  // external row instead of through the expression. Variables and negated columns stay with the
  // ordinary evaluation.
  if (!fConstant && fOperator != qvRelOpNone && !fLeft->IsConstant(aContext)) {
    TqvSqlFac* factor = fLeft->GetSingleFactor();
    if (factor && typeid(*factor) == typeid(TqvSqlFacColumn) && !factor->GetUnaryMinus()) {
      TqvSqlFieldRef* ref = static_cast<TqvSqlFacColumn*>(factor)->GetFieldRef();
      if (ref && ref->IsResolved() && !ref->IsVariable() && ref->GetExternalIndex() >= 0)
        fLeftExternal = ref->GetExternalIndex();
    }
  }
  // External integer path. The column's type is not tested here, because the context reports it
  // together with the raw bytes; CompareInteger checks it for each value and declines when it is
  // not a stored integer.
  if (!fConstant && !fClause && fRight && fLeftExternal >= 0 && aContext.HasExternalFieldRaw() &&
      fOperator >= qvRelOpEqual && fOperator <= qvRelOpNotEqual && (fRight->IsLiteral() || fRight->IsParameter()))
    fIntegerExternal = true;
  // Stored integer path, taken when the left column has no external index, so the two integer
  // paths never apply together. Here the right side may also be a column of an outer query.
  if (!fConstant && !fClause && fRight && fLeftExternal < 0 && fOperator >= qvRelOpEqual &&
      fOperator <= qvRelOpNotEqual && (fRight->IsLiteral() || fRight->IsParameter() || IsOuterColumn(fRight.get()))) {
    IqvSqlFieldProxy* left = nullptr;
    // The field proxy must be of exactly this class, since the cast below and the direct reading
    // of its data address depend on it. Fields of system tables are left to the other paths.
    if (fLeft->GetField(&aContext, left) && left && typeid(*left) == typeid(TqvSqlFieldProxy) &&
        SqlIsStoredIntegerType(left->GetDataType())) {
      IqvSqlTableProxy* table = left->GetTableProxy();
      if (table && !table->IsSystemTable())
        fIntegerLeft = static_cast<TqvSqlFieldProxy*>(left);
    }
  }
  // Remembers the parameter factor so that IntegerRight can read the parameter's place directly. A
  // negated parameter is left out: its place would give 5 where the comparison needs -5.
  if ((fIntegerLeft || fIntegerExternal) && fRight->IsParameter()) {
    TqvSqlFac* factor = fRight->GetSingleFactor();
    if (factor && !factor->GetUnaryMinus())
      fRightParam = static_cast<TqvSqlFacParm*>(factor);
  }
  // The native comparer serves "=" and "<>" between two fields of the same type outside system
  // tables. It may exist next to fIntegerLeft, for example with an outer column on the right;
  // GetValue then turns to it when the integer path declines.
  if (fConstant || fClause || !fRight || (fOperator != qvRelOpEqual && fOperator != qvRelOpNotEqual))
    return;
  IqvSqlFieldProxy* left = nullptr;
  IqvSqlFieldProxy* right = nullptr;
  if (!fLeft->GetField(&aContext, left) || !fRight->GetField(&aContext, right) || !left || !right)
    return;
  if (left->GetDataType() != right->GetDataType())
    return;
  IqvSqlTableProxy* leftTable = left->GetTableProxy();
  IqvSqlTableProxy* rightTable = right->GetTableProxy();
  if ((leftTable && leftTable->IsSystemTable()) || (rightTable && rightTable->IsSystemTable()))
    return;
  fNative = CreateNativeComparer(left, right);
}

void TqvSqlCPSimple::CheckConstant(TqvSqlContext& aContext)
{
  if (!IsPrepared()) {
    // Prepare runs the constant test itself.
    Prepare(aContext);
    return;
  }
  fChecked = true;
  fConstant = false;
  if (!fLeft->IsConstant(aContext))
    return;
  // With an operator both sides must be constant. A quantified comparison is never folded, as its
  // result depends on the rows of the sub-query.
  if (fOperator != qvRelOpNone && (fClause || !fRight || !fRight->IsConstant(aContext)))
    return;
  // fConstant stays false until the value is there: with the flag set, GetValue would hand back
  // the empty cache instead of evaluating. If the evaluation throws, the predicate is not left
  // marked as constant.
  fCachedValue = Variant();
  GetValue(aContext, fCachedValue);
  fConstant = true;
}

// Gets the right-hand value from the nearest source: the parameter's place, the constant held by
// the expression, or else an evaluation into fRightValue. Answers false when the value is not an
// integer that fits, and the caller then has to compare in the general way.
bool TqvSqlCPSimple::IntegerRight(TqvSqlContext& aContext, int64_t& aRight)
{
  const Variant* right = fRightParam ? fRightParam->GetPlace() : fRight->GetConstantValue(aContext);
  if (!right) {
    fRight->GetValue(aContext, fRightValue);
    right = &fRightValue;
  }
  return IntegerOfVariant(*right, aRight);
}

// The return value says whether the comparison was decided here, and aTruth holds the outcome. A
// NULL column counts as decided, with the outcome unknown; false means that aTruth was not set and
// another path must be used.
bool TqvSqlCPSimple::CompareInteger(TqvSqlContext& aContext, int64_t aRight, TqvSqlTruthValue& aTruth)
{
  int64_t value = 0;
  if (!fIntegerLeft && !fIntegerExternal)
    return false;
  if (fIntegerLeft) {
    if (fIntegerLeft->IsNull()) {
      aTruth = qvSqlUnknown;
      return true;
    }
    value = SqlReadStoredInteger(fIntegerLeft->GetDataType(), fIntegerLeft->GetDataAddress());
  } else {
    const uint8_t* data = nullptr;
    bool isNull = true;
    uint16_t type = 0;
    if (!aContext.GetExternalFieldRaw(fLeftExternal, data, isNull, type))
      return false;
    if (isNull) {
      aTruth = qvSqlUnknown;
      return true;
    }
    // Auto-increment and record revision values are unsigned 32-bit words.
    if (type == qvtAutoInc || type == qvtRecRev)
      type = qvtWord32;
    // Missing bytes or a type that is not stored as an integer send the caller back to the general
    // comparison.
    if (!data || !SqlIsStoredIntegerType(static_cast<TqvFieldType>(type)))
      return false;
    value = SqlReadStoredInteger(static_cast<TqvFieldType>(type), data);
  }
  const bool result = SqlIntegerComparisonHolds(fOperator, value, aRight);
  aTruth = qvSqlTruth(result);
  return true;
}

bool TqvSqlCPSimple::IntegerTruth(TqvSqlContext& aContext, TqvSqlTruthValue& aTruth)
{
  int64_t right = 0;
  return IntegerRight(aContext, right) && CompareInteger(aContext, right, aTruth);
}

// Prepares the predicate if needed, so after a true answer the caller may use CompareInteger and
// the prepared fields directly. A constant predicate is refused, because it has its cached value
// and no integer path.
bool TqvSqlCPSimple::GetIntegerRight(TqvSqlContext& aContext, int64_t& aRight)
{
  if (!IsPrepared())
    Prepare(aContext);
  return !fConstant && (fIntegerLeft || fIntegerExternal) && IntegerRight(aContext, aRight);
}

// Tries the integer path first, which needs no Variant for the result. A refusal is not
// remembered: the next call tries again, since a parameter may by then hold an integer.
TqvSqlTruthValue TqvSqlCPSimple::GetTruth(TqvSqlContext& aContext)
{
  if (!IsPrepared())
    Prepare(aContext);
  TqvSqlTruthValue truth = qvSqlUnknown;
  if (!fConstant && (fIntegerLeft || fIntegerExternal) && IntegerTruth(aContext, truth))
    return truth;
  return TqvSqlCP::GetTruth(aContext);
}

// The paths are tried in a fixed order: cached constant, integers, native comparer, lone
// expression, quantified clause, general comparison. The integer path may decline a row, and
// control then falls through to the next one that applies. An unknown truth is returned as a NULL
// value.
void TqvSqlCPSimple::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!IsPrepared())
    Prepare(aContext);
  if (fConstant) {
    aValue = fCachedValue;
    return;
  }
  if (fIntegerLeft || fIntegerExternal) {
    TqvSqlTruthValue truth = qvSqlUnknown;
    if (IntegerTruth(aContext, truth)) {
      aValue = SqlTruthAsValue(truth);
      return;
    }
  }
  if (fNative) {
    // The comparer answers whether the two fields are equal, and the operator turns that into the
    // result: for 7 and 9 it says false, which makes "=" false and "<>" true.
    TqvSqlTruthValue truth = fNative->Compare();
    if (truth == qvSqlUnknown)
      aValue = Variant::Null();
    else if (truth == qvSqlFalse)
      aValue = Variant(fOperator == qvRelOpNotEqual);
    else
      aValue = Variant(fOperator == qvRelOpEqual);
    return;
  }
  if (fOperator == qvRelOpNone) {
    fLeft->GetValue(aContext, aValue);
    return;
  }
  if (fLeftExternal >= 0 && aContext.GetExternalFieldValue())
    aContext.GetExternalFieldValue()(fLeftExternal, fLeftValue);
  else
    fLeft->GetValue(aContext, fLeftValue);
  if (fClause) {
    // The quantified comparison decides NULL operands itself: over an empty
    // result ALL is TRUE and ANY FALSE even for a NULL operand.
    aValue = SqlTruthAsValue(fClause->Compare(aContext, fOperator, fLeftValue));
    return;
  }
  // A NULL left side makes the comparison NULL before the right side is evaluated at all. An
  // operator with neither a right side nor a clause gives false.
  if (fLeftValue.IsNull() || !fRight) {
    aValue = fLeftValue.IsNull() ? Variant::Null() : Variant(false);
    return;
  }
  // A constant right side is used where it lies, without evaluating it again for each row;
  // fRightValue is filled just when there is none.
  const Variant* right = fRight->GetConstantValue(aContext);
  if (!right) {
    fRight->GetValue(aContext, fRightValue);
    right = &fRightValue;
  }
  if (right->IsNull()) {
    aValue = Variant::Null();
    return;
  }
  aValue = Variant(
      SqlCompareValues(fOperator, fLeftValue, *right, fLeftLocale, fRightLocale, fLeftTrim, fRightTrim, true));
}

// Offers the predicate as a bound on a key field of aTable. On entry aDirect says whether a direct
// match is allowed, on success it says whether the match was one. aValue points into this
// predicate, which keeps ownership, and the outputs count only when the answer is true.
bool TqvSqlCPSimple::GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey,
                                     bool& aDirect, TqvSqlNode*& aValue, TqvSqlRelOp& aOperator,
                                     IqvSqlFieldProxy*& aField, bool& aSameCase)
{
  if (fClause || fOperator == qvRelOpNone || !fRight)
    return false;
  aNullKey = false;
  aValue = nullptr;
  bool allow = aDirect;
  bool direct = false;
  if (fLeft->IsColumnOfTable(aContext, aTable, false, allow, direct, aField)) {
    aValue = fRight.get();
    aOperator = fOperator;
    aDirect = direct;
    aSameCase = direct;
    return true;
  }
  direct = false;
  if (fRight->IsColumnOfTable(aContext, aTable, false, allow, direct, aField)) {
    // With the column on the right the operator has to be turned round: 5 > a bounds the key as a
    // < 5. An operator that has no mirror image cannot serve as a key condition this way.
    TqvSqlRelOp mirrored = SqlMirrorRelOp(fOperator);
    if (mirrored == qvRelOpNone)
      return false;
    aValue = fLeft.get();
    aOperator = mirrored;
    aDirect = direct;
    aSameCase = direct;
    return true;
  }
  return false;
}

bool TqvSqlCPSimple::IsRestrictionOnTable(std::u16string_view aTable)
{
  if (IsPlainColumn(fLeft.get()))
    return IsPlainColumnOf(fLeft.get(), aTable) && (!fRight || !IsPlainColumn(fRight.get()));
  return IsPlainColumnOf(fRight.get(), aTable);
}

// Tries both ways round, so aFirstField receives the column of aFirst whichever side it stands on.
// A failed attempt may already have filled one of the fields; they are meaningful only after a
// true answer.
bool TqvSqlCPSimple::IsJoinCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aFirst, IqvSqlTableProxy* aSecond,
                                     IqvSqlFieldProxy*& aFirstField, IqvSqlFieldProxy*& aSecondField)
{
  if (fOperator != qvRelOpEqual || fClause || !fRight)
    return false;
  bool direct = false;
  if (fLeft->IsColumnOfTable(aContext, aFirst, false, false, direct, aFirstField) &&
      fRight->IsColumnOfTable(aContext, aSecond, false, false, direct, aSecondField))
    return true;
  return fRight->IsColumnOfTable(aContext, aFirst, false, false, direct, aFirstField) &&
         fLeft->IsColumnOfTable(aContext, aSecond, false, false, direct, aSecondField);
}

void TqvSqlCPSimple::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  if (fOperator == qvRelOpNone) {
    fLeft->CheckAssignment(aContext, aTargetType);
    return;
  }
  if (fClause)
    return;
  if (fRight)
    fRight->CheckAssignment(aContext, fLeft->GetDataType(aContext));
  TqvSqlCP::CheckAssignment(aContext, aTargetType);
}

bool TqvSqlCPSimple::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  // Both sides are visited before the answers are combined. A short-circuit would leave out the
  // right side's columns whenever the left side answered false.
  bool left = fLeft->CollectColumnsOfTable(aTable, aColumns);
  bool right = !fRight || fRight->CollectColumnsOfTable(aTable, aColumns);
  return left && right;
}

bool TqvSqlCPSimple::SetColumnName(std::u16string_view aTable, std::u16string_view aColumn)
{
  if (!IsComparison())
    return false;
  if (IsPlainColumn(fLeft.get()))
    return fLeft->SetColumnName(aTable, aColumn);
  return IsPlainColumn(fRight.get()) && fRight->SetColumnName(aTable, aColumn);
}

// Frees the operands and the comparer that reads their fields. The prepared flag and the integer
// path stay set, which is why LoadFromPSM finishes with ClearPrepared.
void TqvSqlCPSimple::ClearOperands()
{
  fLeft.reset();
  fClause.reset();
  fRight.reset();
  fNative.reset();
}

bool TqvSqlCPSimple::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  if (fLeft->ReferencesTableRef(aContext, aTable))
    return true;
  if (fOperator == qvRelOpNone)
    return false;
  if (fRight)
    return fRight->ReferencesTableRef(aContext, aTable);
  return fClause && fClause->ReferencesTableRef(aContext, aTable);
}

void TqvSqlCPSimple::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  if (fOperator != qvRelOpNone)
    aName = u"COND";
  else
    fLeft->GetName(aContext, aName);
}

const TqvLocaleDescriptor* TqvSqlCPSimple::GetLocale(TqvSqlContext* aContext)
{
  return fOperator == qvRelOpNone && !fClause ? fLeft->GetLocale(aContext) : nullptr;
}

bool TqvSqlCPSimple::IsBoolean(TqvSqlContext* aContext)
{
  return fOperator != qvRelOpNone || fLeft->IsBooleanValue(aContext);
}

bool TqvSqlCPSimple::IsLiteralComparisonOnTable(std::u16string_view aTable)
{
  if (!IsComparison())
    return false;
  auto valueSide = [](TqvSqlSimpleExpression* aSide) { return aSide->IsLiteral() || aSide->IsParameter(); };
  return (IsPlainColumnOf(fLeft.get(), aTable) && valueSide(fRight.get())) ||
         (IsPlainColumnOf(fRight.get(), aTable) && valueSide(fLeft.get()));
}

// One side must be a column of aTable and the other independent with no columns allowed, so that
// the key value can be had without reading a row of the table. Either side may be the column.
bool TqvSqlCPSimple::IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable)
{
  if (!IsComparison() || !aContext)
    return false;
  bool direct = false;
  IqvSqlFieldProxy* field = nullptr;
  if (fLeft->IsColumnOfTable(aContext, aTable, false, false, direct, field) &&
      fRight->IsIndependent(*aContext, false))
    return true;
  return fRight->IsColumnOfTable(aContext, aTable, false, false, direct, field) &&
         fLeft->IsIndependent(*aContext, false);
}

// Works on names, where IsIndexable asks for the field itself. aColumn may be filled by a side
// that matched as a column but whose partner was not independent, so it counts only when the
// answer is true.
bool TqvSqlCPSimple::GetIndexableColumn(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, std::u16string& aColumn)
{
  if (!IsComparison() || !aContext || !aTable)
    return false;
  auto columnOf = [&](TqvSqlSimpleExpression* aSide, std::u16string& aName) {
    std::u16string table, column;
    if (!aSide->GetColumnRef(table, column))
      return false;
    // A qualifier may be the table's name or its alias. An unqualified column passes this test and
    // is accepted when the table has a field of that name.
    if (!table.empty() && !platform::SameText(table, aTable->GetTableName()) &&
        !platform::SameText(table, aTable->GetAlias()))
      return false;
    if (!aTable->FieldByName(column))
      return false;
    aName = column;
    return true;
  };
  if (columnOf(fLeft.get(), aColumn) && fRight->IsIndependent(*aContext, false))
    return true;
  return columnOf(fRight.get(), aColumn) && fLeft->IsIndependent(*aContext, false);
}

bool TqvSqlCPSimple::IsCorrelated(TqvSqlContext& aContext)
{
  return fLeft->HasCorrelatedSubQuery(aContext) || (fRight && fRight->HasCorrelatedSubQuery(aContext));
}

bool TqvSqlCPSimple::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return fLeft->IsIndependent(aContext, aColumnsAllowed) &&
         (!fRight || fRight->IsIndependent(aContext, aColumnsAllowed));
}

bool TqvSqlCPSimple::IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, IqvSqlFieldProxy*& aField)
{
  if (fOperator != qvRelOpNone || fClause)
    return false;
  bool direct = false;
  return fLeft->IsColumnOfTable(aContext, aTable, false, false, direct, aField);
}

bool TqvSqlCPSimple::GetVariableName(TqvSqlContext* aContext, std::u16string& aName)
{
  return fOperator == qvRelOpNone && !fClause && fLeft->GetVariableName(aContext, aName);
}

bool TqvSqlCPSimple::IsComparisonOnTable(std::u16string_view aTable)
{
  return IsComparison() && (IsPlainColumnOf(fLeft.get(), aTable) || IsPlainColumnOf(fRight.get(), aTable));
}

bool TqvSqlCPSimple::ReferencesTable(std::u16string_view aTable)
{
  return fLeft->ReferencesTable(aTable) || (fRight && fRight->ReferencesTable(aTable));
}

bool TqvSqlCPSimple::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fLeft->ReferencesColumn(aTable, aColumn) || (fRight && fRight->ReferencesColumn(aTable, aColumn));
}

bool TqvSqlCPSimple::DependsOnContext(TqvSqlContext& aContext)
{
  return fLeft->DependsOnContext(aContext) || (fRight && fRight->DependsOnContext(aContext));
}

// Makes at most one kind of change per call: the right side is tried only if the left one did not
// change, and the clause comes last. A caller that wants the fully simplified form repeats the
// call until it answers false.
bool TqvSqlCPSimple::Rewrite()
{
  bool changed = fLeft->Rewrite();
  if (!changed && fRight)
    changed = fRight->Rewrite();
  if (changed) {
    ClearPrepared();
    return true;
  }
  auto* factor = fOperator == qvRelOpNone && !fRight && !fClause ? dynamic_cast<TqvSqlCondFactor*>(GetParent())
                                                                  : nullptr;
  if (factor && factor->GetNot()) {
    // NOT x becomes x = FALSE, which the planner can use as a key.
    auto* right = platform::Create<TqvSqlSimpleExpression>(this);
    // The replacement keeps three-valued logic intact: for x true both forms are false, for x
    // false both are true, and for x NULL both are NULL. The new tree is an expression with one
    // term, one factor and a Boolean literal.
    fRight.reset(right);
    TqvSqlTerm* term = right->AddNewTerm();
    auto* literalFactor = platform::Create<TqvSqlFacLit>(term);
    term->AddFactor(literalFactor);
    auto* literal = platform::Create<TqvSqlBooleanLiteral>(literalFactor);
    literal->SetValue(Variant(false));
    literalFactor->SetOperand(literal);
    fOperator = qvRelOpEqual;
    // The factor's NOT has to go together with the new operator, or the condition would be negated
    // twice.
    factor->SetNot(false);
    ClearPrepared();
    return true;
  }
  if (fClause && fClause->Rewrite()) {
    ClearPrepared();
    return true;
  }
  return false;
}

void TqvSqlCPSimple::Unprepare()
{
  // The operands are tested for null since ClearOperands can leave them empty. Children let go of
  // their bindings first, then the state derived from them is dropped.
  if (fLeft)
    fLeft->Unprepare();
  if (fRight)
    fRight->Unprepare();
  if (fClause)
    fClause->Unprepare();
  ClearPrepared();
}

void TqvSqlCPSimple::BindTypes(TqvSqlContext* aContext)
{
  // The types are asked for so that the operands get bound; the results are not needed. Without a
  // context the work ends after the locale check, with one the whole predicate is prepared.
  fLeft->GetDataType(aContext);
  if (fRight)
    fRight->GetDataType(aContext);
  if (fOperator != qvRelOpNone && fRight &&
      !SqlLocalesCompatible(fLeft->GetLocale(aContext), fRight->GetLocale(aContext)))
    throw EqvInternalSQLException(u"Incompatible locales");
  if (aContext)
    Prepare(*aContext);
}

bool TqvSqlCPSimple::IsAggregate(bool aStrict)
{
  return fOperator == qvRelOpNone && fLeft->IsAggregate(aStrict);
}

int32_t TqvSqlCPSimple::GetDecimals(TqvSqlContext* aContext)
{
  return fLeft->GetDecimals(aContext);
}

int32_t TqvSqlCPSimple::GetSize(TqvSqlContext* aContext)
{
  return fOperator != qvRelOpNone ? 1 : fLeft->GetSize(aContext);
}

// Asking a comparison for its type also checks the right side against the left one's type, so a
// mismatch can surface here before Prepare has run. A lone expression passes on its own type.
TqvFieldType TqvSqlCPSimple::GetDataType(TqvSqlContext* aContext)
{
  if (fClause)
    return qvtBoolean;
  if (fRight) {
    fRight->CheckAssignment(aContext, fLeft->GetDataType(aContext));
    return qvtBoolean;
  }
  return fLeft->GetDataType(aContext);
}

bool TqvSqlCPSimple::IsEquiJoinOn(std::u16string_view aTable)
{
  if (fOperator != qvRelOpEqual || fClause || !fRight)
    return false;
  std::u16string leftTable, leftColumn, rightTable, rightColumn;
  if (!fLeft->GetColumnRef(leftTable, leftColumn) || !fRight->GetColumnRef(rightTable, rightColumn))
    return false;
  // Exactly one side may belong to aTable: T.a = U.b qualifies for T, while T.a = T.b and U.a =
  // V.b do not.
  return platform::SameText(leftTable, aTable) != platform::SameText(rightTable, aTable);
}

// aColumn works in both directions: empty it accepts any column of aTable, otherwise the column
// must match by name. For T.a = U.b, table T and an empty aColumn, the result is aColumn "a" and
// aOther "b". When both sides belong to aTable the left one is tried first.
bool TqvSqlCPSimple::FindEquiJoinColumn(std::u16string_view aTable, std::u16string& aColumn, std::u16string& aOther)
{
  if (fOperator != qvRelOpEqual || fClause || !fRight)
    return false;
  std::u16string leftTable, leftColumn, rightTable, rightColumn;
  if (!fLeft->GetColumnRef(leftTable, leftColumn) || !fRight->GetColumnRef(rightTable, rightColumn))
    return false;
  if (platform::SameText(leftTable, aTable) && (aColumn.empty() || platform::SameText(aColumn, leftColumn))) {
    aColumn = leftColumn;
    aOther = rightColumn;
    return true;
  }
  if (platform::SameText(rightTable, aTable) && (aColumn.empty() || platform::SameText(aColumn, rightColumn))) {
    aColumn = rightColumn;
    aOther = leftColumn;
    return true;
  }
  return false;
}

void TqvSqlCPSimple::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCPSimple>(aSource);
  fLeft = CloneChild(source.fLeft);
  fOperator = source.fOperator;
  fOperatorToken = source.fOperatorToken;
  fRight = CloneChild(source.fRight);
  fClause = CloneChild(source.fClause);
  // The source's prepared state is not taken over: its fields and cached value belong to the
  // source's own operands, while this node has just received copies.
  ClearPrepared();
}

// Distribution copies comparisons many times over; a new one is as
// ClearPrepared leaves it, so the copy only takes the source's parts.
TqvSqlNodePtr TqvSqlCPSimple::Clone(TqvSqlNode* aNewParent) const
{
  // The short way below creates exactly this class, so an object of a derived class has to go
  // through the base method to keep its type.
  if (typeid(*this) != typeid(TqvSqlCPSimple))
    return TqvSqlCP::Clone(aNewParent);
  TqvSqlOwned<TqvSqlCPSimple> copy(platform::Create<TqvSqlCPSimple>(aNewParent));
  copy->fLeft = copy->CloneChild(fLeft);
  copy->fOperator = fOperator;
  copy->fOperatorToken = fOperatorToken;
  copy->fRight = copy->CloneChild(fRight);
  copy->fClause = copy->CloneChild(fClause);
  return copy;
}

bool TqvSqlCPSimple::IsEqual(const TqvSqlNode& aOther) const
{
  // The right side first: comparisons of one column against different
  // values are the common near-miss, and a value differs at once.
  // Only a node of this very class can be equal (no class walk needed).
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto* other = static_cast<const TqvSqlCPSimple*>(&aOther);
  // The operator token plays no part: equal comparisons from different places in a statement count
  // as equal.
  return other->fOperator == fOperator &&
         NodesEqual(fRight.get(), other->fRight.get()) && NodesEqual(fLeft.get(), other->fLeft.get()) &&
         NodesEqual(fClause.get(), other->fClause.get());
}

void TqvSqlCPSimple::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearOperands();
  fLeft = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  // The number is checked against the known operators before the cast, so a damaged stream cannot
  // bring in a value the later range tests and switches do not expect.
  int32_t op = aReader.ReadInt32();
  if (op < qvRelOpNone || op > qvRelOpNotIn)
    TqvSqlPSMReader::RaiseIncompatible();
  fOperator = static_cast<TqvSqlRelOp>(op);
  fOperatorToken = nullptr;
  // Each optional operand is preceded by a flag, and just the value 1 announces a node. The order
  // must stay that of SaveToPSM: left side, operator, right side, clause.
  if (aReader.ReadInt32() == 1)
    fRight = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  if (aReader.ReadInt32() == 1)
    fClause = aReader.ReadNodeAs<TqvSqlAllOrAnyClause>(this);
  if (fRight && fClause)
    TqvSqlPSMReader::RaiseIncompatible();
  ClearPrepared();
}

void TqvSqlCPSimple::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The left side must be present, as it is written without a flag.
  aWriter.WriteNode(*fLeft);
  aWriter.WriteInt32(fOperator);
  aWriter.WriteInt32(fRight ? 1 : 0);
  if (fRight)
    aWriter.WriteNode(*fRight);
  aWriter.WriteInt32(fClause ? 1 : 0);
  if (fClause)
    aWriter.WriteNode(*fClause);
}

std::u16string TqvSqlCPSimple::ToString() const
{
  std::u16string text = fLeft ? fLeft->ToString() : std::u16string();
  if (fOperator != qvRelOpNone) {
    text += u" ";
    text += SqlRelOpText(fOperator);
    if (fClause)
      text += fClause->ToString();
    else if (fRight)
      text += fRight->ToString();
  }
  return text;
}

void TqvSqlCPSimple::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The predicate itself is reported before its operands. For a lone expression the walk ends
  // after the left side.
  aCallback(aUserData, this, aData);
  VisitChild(fLeft.get(), aCallback, aUserData, aData, aIncludeQueries);
  if (fOperator == qvRelOpNone)
    return;
  if (fRight)
    VisitChild(fRight.get(), aCallback, aUserData, aData, aIncludeQueries);
  else
    VisitChild(fClause.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// TqvSqlIntegerConjunction

void TqvSqlIntegerConjunction::Clear() noexcept
{
  // The entries are bare pointers to factors and predicates that the condition owns. The list must
  // be cleared or built again before that condition is freed or reshaped.
  fTerm = nullptr;
  fComparisons.clear();
  fComplete = false;
  fRangesBuilt = false;
  fFieldTable = nullptr;
  fFieldsPlaced = 0;
}

// Keeps the comparisons before aIndex, which can still prove a row false, and drops the rest. With
// comparisons missing, TRUE can no longer be proved, hence fComplete is cleared. From three placed
// comparisons Truncate(1) keeps one and lowers fFieldsPlaced from 3 to 1. An emptied list drops
// fTerm, which switches the checks off.
void TqvSqlIntegerConjunction::Truncate(size_t aIndex) noexcept
{
  fComparisons.resize(aIndex);
  fComplete = false;
  fRangesBuilt = false;
  fFieldsPlaced = std::min(fFieldsPlaced, aIndex);
  if (fComparisons.empty())
    fTerm = nullptr;
}

void TqvSqlIntegerConjunction::Build(TqvSqlCondExp* aCondition, bool aOuterColumns)
{
  Clear();
  // More than one term means OR, where a false term does not make the condition false, so such
  // conditions are not taken.
  if (!aCondition || aCondition->GetTermCount() != 1)
    return;
  TqvSqlCondTerm* term = aCondition->GetTerm(0);
  const int32_t count = term->GetFactorCount();
  // Collects comparisons up to the first factor that does not fit. For a = 1 AND b < 5 AND c LIKE
  // 'x%' AND d = 2 the list holds the first two, and d is not reached. Whether a column really
  // holds integers shows later, when CanDecide asks for the right-hand value.
  for (int32_t i = 0; i < count; ++i) {
    TqvSqlCondFactor* factor = term->GetFactor(i);
    TqvSqlCP* predicate = factor->GetPredicate();
    if (!predicate || typeid(*predicate) != typeid(TqvSqlCPSimple))
      break;
    auto* comparison = static_cast<TqvSqlCPSimple*>(predicate);
    if (!comparison->IsComparison() || comparison->GetOperator() > qvRelOpNotEqual ||
        !(comparison->GetRight()->IsParameter() || comparison->GetRight()->IsLiteral() ||
          (aOuterColumns && TqvSqlCPSimple::IsOuterColumn(comparison->GetRight()))) ||
        !TqvSqlCPSimple::IsPlainColumn(comparison->GetLeft()))
      break;
    fComparisons.push_back({factor, comparison, false, 0});
  }
  if (fComparisons.empty())
    return;
  fTerm = term;
  fComplete = int32_t(fComparisons.size()) == count;
}

// Makes sure that the right-hand value of one comparison is known. It is read at the first row
// that gets this far and kept for the following ones. A value that is no integer removes this
// comparison and its successors from the list, whereas a forced factor stops the check without
// changing it.
inline bool TqvSqlIntegerConjunction::CanDecide(TqvSqlContext& aContext, size_t aIndex)
{
  TComparison& comparison = fComparisons[aIndex];
  if (comparison.Factor->GetForcedValue() != qvForcedNone)
    return false;
  if (!comparison.Known) {
    if (!comparison.Predicate->GetIntegerRight(aContext, comparison.Right)) {
      Truncate(aIndex);
      return false;
    }
    comparison.Known = true;
    fRangesBuilt = false;
  }
  return true;
}

// One failing comparison makes the whole AND term false, so that answer is final. TRUE needs every
// factor of the term to be in the list. A NULL column leaves the row undecided rather than false.
TqvSqlTruthValue TqvSqlIntegerConjunction::Check(TqvSqlContext& aContext)
{
  if (!fTerm || fTerm->GetForcedValue() != qvForcedNone)
    return kUndecided;
  for (size_t i = 0; i < fComparisons.size(); ++i) {
    if (!CanDecide(aContext, i))
      return kUndecided;
    TComparison& comparison = fComparisons[i];
    TqvSqlTruthValue truth = qvSqlUnknown;
    if (!comparison.Predicate->CompareInteger(aContext, comparison.Right, truth) || truth == qvSqlUnknown)
      return kUndecided;
    // The factor fails when the comparison's truth equals its NOT flag. For the value 7, a = 5
    // without NOT gives false == false, so the row fails; for the value 5, NOT a = 5 gives true ==
    // true and fails as well.
    if ((truth == qvSqlTrue) == comparison.Factor->GetNot())
      return qvSqlFalse;
  }
  return fComplete ? qvSqlTrue : kUndecided;
}

// Forgets where the left columns lie in a record but keeps the right-hand values. Needed before
// rows of a different layout are read, as the stored offsets would point to other bytes.
void TqvSqlIntegerConjunction::ForgetPlaces() noexcept
{
  for (TComparison& comparison : fComparisons)
    comparison.Placed = comparison.Direct = false;
  fRangesBuilt = false;
  fFieldsPlaced = 0;
}

// Looks up the bytes of a comparison's column once. A failed look-up is remembered too, through
// Placed, so aPlaceOf is not asked again for every row; CheckRecord then goes through
// CompareInteger for this column.
void TqvSqlIntegerConjunction::Place(size_t aIndex, TPlaceOf aPlaceOf, void* aOwner)
{
  TComparison& comparison = fComparisons[aIndex];
  if (comparison.Placed)
    return;
  // Prepared by GetIntegerRight (CanDecide).
  const int32_t external = comparison.Predicate->GetIntegerExternal();
  TPlace place;
  comparison.Direct = external >= 0 && aPlaceOf(aOwner, external, place);
  if (comparison.Direct) {
    // Auto-increment and record revision values are unsigned 32-bit
    // words, as CompareInteger reads them.
    if (place.Type == qvtAutoInc || place.Type == qvtRecRev)
      place.Type = qvtWord32;
    comparison.Direct = SqlIsStoredIntegerType(place.Type);
    comparison.Place = place;
  }
  comparison.Placed = true;
  fRangesBuilt = false;
}

// Places the columns through their field proxies and returns the ranges to test, or nullptr when
// there are none. Placing stops at the first comparison whose right-hand value is not known yet
// and resumes there at a later row. aTable is set only along with a returned check.
const TqvRecordRangeCheck* TqvSqlIntegerConjunction::FieldRangeCheck(TqvSqlTableProxy*& aTable)
{
  // Called for every row of the scan: the comparisons placed at earlier
  // rows are passed over.
  for (; fFieldsPlaced < fComparisons.size(); ++fFieldsPlaced) {
    TComparison& comparison = fComparisons[fFieldsPlaced];
    if (!comparison.Known)
      break;
    if (comparison.Placed)
      continue;
    // Prepared by GetIntegerRight (CanDecide). The field proxy reads its
    // bytes at its offset in its table's record buffer and its NULL flag in
    // the bitmap of its fields descriptor.
    TqvSqlFieldProxy* field = comparison.Predicate->fIntegerLeft;
    TqvFieldsDescriptor* fields = field ? field->GetFieldsDescriptor() : nullptr;
    // All ranges are tested against one record, so a column of a table other than the first one
    // found is not direct and ends the ranges there.
    comparison.Direct = fields && field->GetOwner() && SqlIsStoredIntegerType(field->GetDataType()) &&
                        (!fFieldTable || fFieldTable == field->GetOwner());
    if (comparison.Direct) {
      fFieldTable = field->GetOwner();
      const int32_t index = field->GetIndex();
      // The NULL flags are a bitmap with one bit per field: field index 10 gives byte 10 >> 3 = 1
      // from the start of the flags and the mask 1 << 2 = 4.
      comparison.Place = {field->GetOffset(), fields->GetNullFlagsOffset() + (index >> 3),
                          uint8_t(1u << (index & 7)), field->GetDataType()};
    }
    comparison.Placed = true;
    fRangesBuilt = false;
  }
  const TqvRecordRangeCheck* check = RangeCheck();
  if (check)
    aTable = fFieldTable;
  return check;
}

// Turns the leading placed comparisons into value ranges over record bytes. Forced values are
// looked at on every call, ahead of the kept ranges, because they can change without the ranges
// being built again. Complete tells whether the ranges stand for the whole term or can merely rule
// rows out.
const TqvRecordRangeCheck* TqvSqlIntegerConjunction::RangeCheck()
{
  if (!fTerm || fTerm->GetForcedValue() != qvForcedNone)
    return nullptr;
  for (const TComparison& comparison : fComparisons)
    if (comparison.Factor->GetForcedValue() != qvForcedNone)
      return nullptr;
  if (!fRangesBuilt) {
    fRanges.Ranges.clear();
    fRanges.Complete = fComplete;
    // A comparison no row has reached yet ends the ranges for now. The
    // ranges are kept until a comparison becomes known or placed (which
    // lets them lapse): made again for every row, they would come out the
    // same.
    for (const TComparison& comparison : fComparisons) {
      if (!comparison.Known || !comparison.Placed || !comparison.Direct) {
        fRanges.Complete = false;
        break;
      }
      // The values the comparison is TRUE for, as a range inside or
      // outside which they lie; NOT turns the one into the other.
      constexpr int64_t kMin = INT64_MIN;
      constexpr int64_t kMax = INT64_MAX;
      const int64_t right = comparison.Right;
      TqvRecordRangeCheck::TRange range;
      range.Offset = comparison.Place.Offset;
      range.NullByte = comparison.Place.NullByte;
      range.NullMask = comparison.Place.NullMask;
      range.Type = comparison.Place.Type;
      switch (comparison.Predicate->GetOperator()) {
        case qvRelOpEqual:
          range.Low = range.High = right;
          break;
        case qvRelOpLessEqual:
          range.Low = kMin;
          range.High = right;
          break;
        case qvRelOpLess:
          // Below the smallest value: nothing (an empty range).
          range.Low = right == kMin ? 1 : kMin;
          range.High = right == kMin ? 0 : right - 1;
          break;
        case qvRelOpGreater:
          // The same care at the upper end: adding 1 to the largest value would overflow, so ">
          // INT64_MAX" becomes the empty range 1..0. In the ordinary case "> 5" gives
          // 6..INT64_MAX.
          range.Low = right == kMax ? 1 : right + 1;
          range.High = right == kMax ? 0 : kMax;
          break;
        case qvRelOpGreaterEqual:
          range.Low = right;
          range.High = kMax;
          break;
        // Build lets no operator past "<>" through, so this is "<>": every value outside the
        // single-value range.
        default:
          range.Low = range.High = right;
          range.Outside = true;
          break;
      }
      // NOT a < 5 keeps the range INT64_MIN..4 and accepts what lies outside it, which is 5 and
      // above.
      if (comparison.Factor->GetNot())
        range.Outside = !range.Outside;
      // Two ranges of one column that must both hold (BETWEEN's two
      // comparisons) become one.
      if (!fRanges.Ranges.empty()) {
        TqvRecordRangeCheck::TRange& last = fRanges.Ranges.back();
        // For a column between 3 and 8 the ranges 3..INT64_MAX and INT64_MIN..8 meet in 3..8.
        // Contradicting bounds such as a > 8 AND a < 3 leave Low 9 above High 2, an empty range.
        // Outside ranges are not joined, since the values two of them share need not form a single
        // range. Just the range added last is compared.
        if (!last.Outside && !range.Outside && last.Offset == range.Offset && last.NullByte == range.NullByte &&
            last.NullMask == range.NullMask && last.Type == range.Type) {
          last.Low = std::max(last.Low, range.Low);
          last.High = std::min(last.High, range.High);
          continue;
        }
      }
      fRanges.Ranges.push_back(range);
    }
    fRangesBuilt = true;
  }
  return fRanges.Ranges.empty() ? nullptr : &fRanges;
}

// Decides like Check, but reads direct columns from the bytes of aRecord instead of going through
// the context. The answers mean the same: false is final, true needs the complete term, and the
// rest is undecided.
TqvSqlTruthValue TqvSqlIntegerConjunction::CheckRecord(TqvSqlContext& aContext, const uint8_t* aRecord,
                                                       TPlaceOf aPlaceOf, void* aOwner)
{
  if (!fTerm || fTerm->GetForcedValue() != qvForcedNone)
    return kUndecided;
  for (size_t i = 0; i < fComparisons.size(); ++i) {
    if (!CanDecide(aContext, i))
      return kUndecided;
    // Has to follow CanDecide, which prepares the predicate; the external index asked for in Place
    // is known only from then on.
    Place(i, aPlaceOf, aOwner);
    TComparison& comparison = fComparisons[i];
    bool truth = false;
    if (comparison.Direct) {
      const TPlace& place = comparison.Place;
      // A set bit marks a NULL column. The comparison is then unknown, which NOT must not turn
      // into true, so the row is left undecided.
      if ((aRecord[place.NullByte] & place.NullMask) != 0)
        return kUndecided;
      const int64_t value = SqlReadStoredInteger(place.Type, aRecord + place.Offset);
      const int64_t right = comparison.Right;
      switch (comparison.Predicate->GetOperator()) {
        case qvRelOpEqual:
          truth = value == right;
          break;
        case qvRelOpLessEqual:
          truth = value <= right;
          break;
        case qvRelOpLess:
          truth = value < right;
          break;
        case qvRelOpGreater:
          truth = value > right;
          break;
        case qvRelOpGreaterEqual:
          truth = value >= right;
          break;
        default:
          truth = value != right;
          break;
      }
    } else {
      // This column has no place in the record, so its value comes from the predicate's own
      // source, and aRecord is not read for it.
      TqvSqlTruthValue value = qvSqlUnknown;
      if (!comparison.Predicate->CompareInteger(aContext, comparison.Right, value) || value == qvSqlUnknown)
        return kUndecided;
      truth = value == qvSqlTrue;
    }
    if (truth == comparison.Factor->GetNot())
      return qvSqlFalse;
  }
  return fComplete ? qvSqlTrue : kUndecided;
}

void qvsqlCondExpSimpleInitialize()
{
  // Both node classes of this unit are registered here; another one added above needs its own
  // line.
  RegisterSqlNodeClass(TqvSqlAllOrAnyClause::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCPSimple::ClassInfo);
}

}  // namespace quill
