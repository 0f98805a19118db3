/*
 * Evaluates an IS test for the current row and offers it as a key condition where the operand is a
 * plain column. The first GetValue runs CheckConstant, which caches the answer for a constant
 * operand; otherwise Prepare checks the type rule once and Evaluate runs for each row. Setting,
 * copying, loading or rewriting the operand drops the prepared flag and the cached answer, as both
 * were derived from the old operand. MakeNullFilter moves the operand into a filter object that
 * asks the column's field directly and skips this caching.
 */
#include "engine/sql/expressions/qvsqlCondExpIs.h"

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE(TqvSqlCPIs, TqvSqlCP)
QV_IMPLEMENT_SQL_NODE(TqvSqlCPIsNullFilterOnField, TqvSqlCPIs)

// ===== TqvSqlCPIs =====

TqvSqlCPIs::~TqvSqlCPIs() = default;

void TqvSqlCPIs::SetOperand(TqvSqlSimpleExpression* aOperand)
{
  fOperand.reset(aOperand);
  SetPrepared(false);
  ResetConstant();
}

bool TqvSqlCPIs::IsNullTestOnField(TqvSqlContext& aContext)
{
  if (fKind != qvIsNull || !fOperand)
    return false;
  IqvSqlFieldProxy* field = nullptr;
  try {
    return fOperand->GetField(&aContext, field) && field;
  } catch (const std::exception&) {
    return false;
  }
}

// Only IS UNKNOWN restricts the operand's type. A bare NULL literal is let through before its type
// is asked, so NULL IS UNKNOWN prepares, while IS UNKNOWN on a string column raises the mismatch.
void TqvSqlCPIs::Prepare(TqvSqlContext& aContext)
{
  if (fKind == qvIsUnknown && !fOperand->IsNullLiteral() && fOperand->GetDataType(&aContext) != qvtBoolean)
    throw EqvInternalSQLException(u"Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
  SetPrepared(true);
}

// fChecked is set first and fConstant last: if Prepare or Evaluate raises, the predicate counts as
// checked but not constant, and the next GetValue takes the per-row path instead of using a result
// that was never computed.
void TqvSqlCPIs::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
  if (!fOperand->IsConstant(aContext))
    return;
  if (!IsPrepared())
    Prepare(aContext);
  fCachedResult = Evaluate(aContext);
  fConstant = true;
}

bool TqvSqlCPIs::Evaluate(TqvSqlContext& aContext)
{
  // Comparing with fNot flips the answer for NOT: a NULL operand gives true != false, so true, for
  // IS NULL and true != true, so false, for IS NOT NULL.
  if (fKind == qvIsNull)
    return fOperand->HasNullOperand(aContext) != fNot;
  Variant value;
  fOperand->GetValue(aContext, value);
  bool isNull = value.IsNull();
  // A NULL value decides the answer before AsBoolean is reached. It fails IS TRUE and IS FALSE and
  // passes both NOT forms, so for NULL, IS TRUE is false and IS NOT TRUE is true.
  switch (fKind) {
    case qvIsTrue:
      return fNot ? isNull || !value.AsBoolean() : !isNull && value.AsBoolean();
    case qvIsFalse:
      return fNot ? isNull || value.AsBoolean() : !isNull && !value.AsBoolean();
    default:
      return isNull != fNot;
  }
}

void TqvSqlCPIs::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant) {
    aValue = Variant(fCachedResult);
    return;
  }
  if (!IsPrepared())
    Prepare(aContext);
  aValue = Variant(Evaluate(aContext));
}

// Builds the key value on first use as a tree of expression, term, factor and literal. The
// predicate owns the tree, so the pointer that GetKeyCondition hands out is valid only until
// fKeyLiteral is reset or the predicate is destroyed.
TqvSqlSimpleExpression* TqvSqlCPIs::KeyLiteral()
{
  if (!fKeyLiteral) {
    auto* expression = platform::Create<TqvSqlSimpleExpression>(this);
    fKeyLiteral.reset(expression);
    TqvSqlTerm* term = expression->AddNewTerm();
    auto* factor = platform::Create<TqvSqlFacLit>(term);
    term->AddFactor(factor);
    if (fKind == qvIsNull) {
      factor->SetOperand(platform::Create<TqvSqlNullLiteral>(factor));
    } else {
      auto* literal = platform::Create<TqvSqlBooleanLiteral>(factor);
      literal->SetValue(Variant(fKind == qvIsTrue));
      factor->SetOperand(literal);
    }
  }
  return fKeyLiteral.get();
}

bool TqvSqlCPIs::GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey, bool& aDirect,
                                 TqvSqlNode*& aValue, TqvSqlRelOp& aOperator, IqvSqlFieldProxy*& aField,
                                 bool& aSameCase)
{
  aNullKey = false;
  // aDirect is both input and output: the caller's value is saved as the permission passed to
  // IsColumnOfTable, and only a successful return overwrites it with what that call found.
  bool allow = aDirect;
  bool direct = false;
  if (!fOperand->IsColumnOfTable(aContext, aTable, false, allow, direct, aField))
    return false;
  switch (fKind) {
    case qvIsNull:
      aOperator = fNot ? qvRelOpNotEqual : qvRelOpEqual;
      aNullKey = true;
      break;
    case qvIsTrue:
    case qvIsFalse:
      if (fNot)
        return false;
      aOperator = qvRelOpEqual;
      break;
    default:
      return false;
  }
  aValue = KeyLiteral();
  aDirect = direct;
  aSameCase = direct;
  return true;
}

bool TqvSqlCPIs::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return fOperand->CollectColumnsOfTable(aTable, aColumns);
}

void TqvSqlCPIs::ClearOperands()
{
  fOperand.reset();
}

bool TqvSqlCPIs::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return fOperand->ReferencesTableRef(aContext, aTable);
}

// Looks at the operand alone, not at the kind, so true does not promise a key condition: col IS
// NOT TRUE can pass here and is still refused by GetKeyCondition.
bool TqvSqlCPIs::IsIndexable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable)
{
  bool direct = false;
  IqvSqlFieldProxy* field = nullptr;
  return fOperand->IsColumnOfTable(aContext, aTable, false, false, direct, field);
}

bool TqvSqlCPIs::IsCorrelated(TqvSqlContext& aContext)
{
  return fOperand->HasCorrelatedSubQuery(aContext);
}

bool TqvSqlCPIs::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return fOperand->IsIndependent(aContext, aColumnsAllowed);
}

bool TqvSqlCPIs::IsSelfContained()
{
  try {
    TqvSqlContext context(nullptr, SqlNow());
    Prepare(context);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TqvSqlCPIs::ReferencesTable(std::u16string_view aTable)
{
  return fOperand->ReferencesTable(aTable);
}

bool TqvSqlCPIs::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fOperand->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlCPIs::DependsOnContext(TqvSqlContext& aContext)
{
  return fOperand->DependsOnContext(aContext);
}

bool TqvSqlCPIs::Rewrite()
{
  if (!fOperand->Rewrite())
    return false;
  SetPrepared(false);
  ResetConstant();
  return true;
}

void TqvSqlCPIs::Unprepare()
{
  if (fOperand)
    fOperand->Unprepare();
  SetPrepared(false);
  ResetConstant();
}

void TqvSqlCPIs::BindTypes(TqvSqlContext* aContext)
{
  if (!fOperand->IsNullLiteral())
    fOperand->GetDataType(aContext);
}

void TqvSqlCPIs::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCPIs>(aSource);
  fOperand = CloneChild(source.fOperand);
  fKind = source.fKind;
  fNot = source.fNot;
  fKeyLiteral.reset();
  SetPrepared(false);
  ResetConstant();
}

// Leaves aSource without an operand, so it must not be evaluated afterwards: Evaluate uses
// fOperand unchecked. The moved nodes need the new parent, since they were hung under aSource.
void TqvSqlCPIs::TakeOver(TqvSqlCPIs& aSource)
{
  fOperand = std::move(aSource.fOperand);
  if (fOperand)
    fOperand->SetParent(this);
  fKind = aSource.fKind;
  fNot = aSource.fNot;
  fKeyLiteral.reset();
  SetPrepared(false);
  ResetConstant();
}

// The exact class must match too, so a predicate and its filter form are unequal even with the
// same operand, kind and NOT.
bool TqvSqlCPIs::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCPIs>(aOther);
  return other && &other->ClassType() == &ClassType() && other->fKind == fKind && other->fNot == fNot &&
         NodesEqual(fOperand.get(), other->fOperand.get());
}

void TqvSqlCPIs::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  int32_t kind = aReader.ReadInt32();
  // Checked before the cast to uint8_t, which would otherwise turn a stored 256 into 0 and read it
  // as IS NULL.
  if (kind < qvIsNull || kind > qvIsUnknown)
    TqvSqlPSMReader::RaiseIncompatible();
  fKind = static_cast<uint8_t>(kind);
  fOperand = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  fNot = aReader.ReadBoolean();
  fKeyLiteral.reset();
  SetPrepared(false);
  ResetConstant();
}

void TqvSqlCPIs::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(fKind);
  aWriter.WriteNode(*fOperand);
  aWriter.WriteBoolean(fNot);
}

std::u16string TqvSqlCPIs::ToString() const
{
  std::u16string text = fOperand ? fOperand->ToString() : std::u16string();
  text += u" IS";
  if (fNot)
    text += u" NOT";
  text += u" ";
  text += SqlTruthLiteralName(fKind);
  return text;
}

void TqvSqlCPIs::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fOperand.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlCPIsNullFilterOnField =====

void TqvSqlCPIsNullFilterOnField::ResolveField(TqvSqlContext& aContext)
{
  // Cleared first, so a failed lookup leaves no field from an earlier call behind.
  fField = nullptr;
  IqvSqlFieldProxy* field = nullptr;
  if (!fOperand || !fOperand->GetField(&aContext, field) || !field)
    throw EqvInternalSQLException(u"Internal error");
  fField = field;
}

bool TqvSqlCPIsNullFilterOnField::Evaluate(TqvSqlContext& aContext)
{
  // The column reference's field as it is now, not one kept from before: a
  // grouped query points the references of HAVING at its grouping table
  // for its group walk.
  ResolveField(aContext);
  return fField->IsNull() != fNot;
}

void TqvSqlCPIsNullFilterOnField::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  aValue = Variant(Evaluate(aContext));
}

void TqvSqlCPIsNullFilterOnField::Unprepare()
{
  TqvSqlCPIs::Unprepare();
  fField = nullptr;
}

// Marks the test as checked without asking the operand, so no row's answer is cached.
void TqvSqlCPIsNullFilterOnField::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
}

TqvSqlOwned<TqvSqlCP> TqvSqlCPIs::MakeNullFilter(TqvSqlNode* aParent, TqvSqlContext& aContext)
{
  if (!IsNullTestOnField(aContext))
    return nullptr;
  // The operand's nodes themselves move: a grouped query has pointed the
  // column references of HAVING at its grouping table (and points them
  // back afterwards); a copy would read the table's row instead.
  TqvSqlOwned<TqvSqlCPIsNullFilterOnField> filter(platform::Create<TqvSqlCPIsNullFilterOnField>(aParent));
  // The test above must come before this line, as it reads fOperand, which is empty afterwards. On
  // success this predicate is spent and the caller has to use the filter in its place.
  filter->TakeOver(*this);
  filter->ResolveField(aContext);
  return TqvSqlOwned<TqvSqlCP>(filter.release());
}

void qvsqlCondExpIsInitialize()
{
  RegisterSqlNodeClass(TqvSqlCPIs::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCPIsNullFilterOnField::ClassInfo);
}

}  // namespace quill
