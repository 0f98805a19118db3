/*
 * Two scriptable expression nodes for SQL tests, a factor and a predicate, whose results come from
 * fields the test sets beforehand. Evaluating either one first bumps an optional counter, then
 * throws if a text to throw is set, and only then produces a value. A predicate with operands
 * evaluates and compares them itself; without them it answers its preset value. Both nodes can be
 * cloned, compared and streamed to and from PSM, and a registration object keeps their classes
 * registered for its own lifetime.
 */
#include "tests/engine/sql/fakes/SqlFakeExpressions.h"

#include <algorithm>

#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/VariantArith.h"

namespace quill::sqltest {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE(TFakeFactor, TqvSqlFac)
QV_IMPLEMENT_SQL_NODE(TFakePredicate, TqvSqlCP)

// ===== TFakeFactor =====

void TFakeFactor::BindType(TqvSqlContext* aContext)
{
  // A minus sign is accepted on numeric types and on intervals; any other type fails at binding,
  // before a value is ever read.
  if (GetUnaryMinus() && !SqlIsNumericType(Type) && Type != qvtInterval)
    RaiseOperandMismatch(GetToken());
  SetResolvedType(Type);
}

double TFakeFactor::AddIntervalTo(double aDateTime)
{
  if (Type != qvtInterval)
    return TqvSqlFac::AddIntervalTo(aDateTime);
  return SqlAddTimeToDateTime(aDateTime, 0, 0, IntervalSeconds);
}

double TFakeFactor::SubtractIntervalFrom(double aDateTime)
{
  if (Type != qvtInterval)
    return TqvSqlFac::SubtractIntervalFrom(aDateTime);
  // Subtraction is addition of the negated seconds: an interval of 90 adds -90.
  return SqlAddTimeToDateTime(aDateTime, 0, 0, -IntervalSeconds);
}

void TFakeFactor::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  // Counted before the throw below, so a failing evaluation is counted too.
  if (Counter)
    ++*Counter;
  if (ThrowText)
    throw EqvInternalSQLException(*ThrowText);
  // Index 0 is a valid external field; only a negative index selects the preset value.
  if (ExternalIndex >= 0)
    aContext.GetExternalFieldValue()(ExternalIndex, aValue);
  else
    aValue = Value;
  // The sign is applied to the caller's variant, whichever source filled it. Value itself stays as
  // set, so a preset 5 gives -5 on each evaluation instead of alternating.
  if (GetUnaryMinus())
    aValue = platform::VarNeg(aValue);
}

void TFakeFactor::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  // A factor that reads an external field is never constant, even with Constant set, because its
  // value is supplied anew at each evaluation.
  fConstant = Constant && ExternalIndex < 0;
}

void TFakeFactor::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TFakeFactor>(aSource);
  AssignFactorBase(source);
  Value = source.Value;
  Type = source.Type;
  Locale = source.Locale;
  Decimals = source.Decimals;
  Size = source.Size;
  Constant = source.Constant;
  Counter = source.Counter;
  ThrowText = source.ThrowText;
  Text = source.Text;
  ExternalIndex = source.ExternalIndex;
  IntervalSeconds = source.IntervalSeconds;
  NullLiteral = source.NullLiteral;
  TableName = source.TableName;
}

bool TFakeFactor::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TFakeFactor>(aOther);
  // Value takes no part: factors preset to 1 and 2 are equal if their type, text and base state
  // match. Tests that need them to differ must give them different Text.
  return other && FactorBaseEqual(*other) && other->Type == Type && other->Text == Text;
}

void TFakeFactor::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  TqvSqlFac::LoadFromPSM(aReader);
  uint8_t type = aReader.ReadByte();
  // Checked before the cast, so that a bad byte is reported as an incompatible stream and never
  // becomes a field type.
  if (!qvIsValidFieldType(type))
    TqvSqlPSMReader::RaiseIncompatible();
  Type = static_cast<TqvFieldType>(type);
  // The value travels as text and is converted to the variant type belonging to Type, which is why
  // the type byte has to come first. An integer 42 is stored as "42" and becomes an integer again
  // here.
  if (aReader.ReadBoolean())
    Value = Variant::Null();
  else
    Value = platform::VarAsType(Variant(aReader.ReadWideString()), SqlVarType(Type));
  Text = aReader.ReadWideString();
  IntervalSeconds = aReader.ReadInt32();
}

// The order of writes must match LoadFromPSM. A NULL value writes only its flag and no text, and
// the reader skips the text accordingly.
void TFakeFactor::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  TqvSqlFac::SaveToPSM(aWriter);
  aWriter.WriteByte(Type);
  aWriter.WriteBoolean(Value.IsNull());
  if (!Value.IsNull())
    aWriter.WriteWideString(Value.AsString());
  aWriter.WriteWideString(Text);
  aWriter.WriteInt32(IntervalSeconds);
}

// ===== TFakePredicate =====

TFakePredicate::~TFakePredicate() = default;

// Builds the chain of simple expression, term and factor that a real operand would have. The slot
// owns the whole chain; aFactor is only a borrowed pointer into it and dangles once the slot is
// reset, as ClearOperands does.
TqvSqlSimpleExpression* TFakePredicate::MakeOperand(TqvSqlOwned<TqvSqlSimpleExpression>& aSlot,
                                                    TFakeFactor*& aFactor)
{
  aSlot.reset(platform::Create<TqvSqlSimpleExpression>(this));
  TqvSqlTerm* term = aSlot->AddNewTerm();
  aFactor = static_cast<TFakeFactor*>(term->AddFactor(platform::Create<TFakeFactor>(term)));
  return aSlot.get();
}

bool TFakePredicate::GetKeyCondition(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool& aNullKey,
                                     bool& aDirect, TqvSqlNode*& aValue, TqvSqlRelOp& aOperator,
                                     IqvSqlFieldProxy*& aField, bool& aSameCase)
{
  // The key is offered for KeyTable alone. On refusal no output is touched; on success aDirect,
  // aField and aSameCase still keep what the caller put in them, and aValue points to an operand
  // this predicate goes on owning.
  if (!OfferKey || aTable != KeyTable)
    return false;
  aNullKey = KeyNull;
  aValue = Right.get();
  aOperator = Op;
  return true;
}

void TFakePredicate::ClearOperands()
{
  Left.reset();
  Right.reset();
}

bool TFakePredicate::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return std::find(Reads.begin(), Reads.end(), aTable) != Reads.end();
}

void TFakePredicate::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (Counter)
    ++*Counter;
  if (ThrowText)
    throw EqvInternalSQLException(*ThrowText);
  if (!Left) {
    aValue = Value;
    return;
  }
  Left->GetValue(aContext, aValue);
  // Without an operator the left value is the result. A NULL on the left ends the evaluation
  // before the right operand is read, so a counter or throw text there has no effect.
  if (Op == qvRelOpNone || aValue.IsNull())
    return;
  Variant right;
  Right->GetValue(aContext, right);
  if (right.IsNull()) {
    aValue = Variant::Null();
    return;
  }
  // Both sides are compared as doubles, so 3 <= 3.5 holds across integer and floating operands.
  double a = aValue.AsDouble();
  double b = right.AsDouble();
  bool result = false;
  switch (Op) {
    case qvRelOpEqual:
      result = a == b;
      break;
    case qvRelOpLessEqual:
      result = a <= b;
      break;
    case qvRelOpLess:
      result = a < b;
      break;
    case qvRelOpGreater:
      result = a > b;
      break;
    case qvRelOpGreaterEqual:
      result = a >= b;
      break;
    // Any operator not listed above is evaluated as "not equal".
    default:
      result = a != b;
      break;
  }
  aValue = Variant(result);
}

void TFakePredicate::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = Constant;
}

void TFakePredicate::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TFakePredicate>(aSource);
  Value = source.Value;
  Constant = source.Constant;
  Counter = source.Counter;
  ThrowText = source.ThrowText;
  Text = source.Text;
  Reads = source.Reads;
  Op = source.Op;
  Left = CloneChild(source.Left);
  Right = CloneChild(source.Right);
  ResetConstant();
}

bool TFakePredicate::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TFakePredicate>(aOther);
  return other && other->Text == Text && other->Op == Op && NodesEqual(Left.get(), other->Left.get()) &&
         NodesEqual(Right.get(), other->Right.get());
}

void TFakePredicate::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  uint8_t value = aReader.ReadByte();
  // 0 is NULL, 1 is false and 2 is true, as SaveToPSM writes them.
  Value = value == 0 ? Variant::Null() : Variant(value == 2);
  Constant = aReader.ReadBoolean();
  Text = aReader.ReadWideString();
  Op = static_cast<TqvSqlRelOp>(aReader.ReadInt32());
  Left = aReader.ReadOptionalNodeAs<TqvSqlSimpleExpression>(this);
  Right = aReader.ReadOptionalNodeAs<TqvSqlSimpleExpression>(this);
}

void TFakePredicate::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteByte(Value.IsNull() ? 0 : (Value.AsBoolean() ? 2 : 1));
  aWriter.WriteBoolean(Constant);
  aWriter.WriteWideString(Text);
  aWriter.WriteInt32(Op);
  aWriter.WriteOptionalNode(Left.get());
  aWriter.WriteOptionalNode(Right.get());
}

std::u16string TFakePredicate::ToString() const
{
  if (!Left)
    return u" " + Text;
  std::u16string text = u" " + Left->ToString();
  if (Op != qvRelOpNone)
    text += u" " + std::u16string(SqlRelOpText(Op)) + u" " + Right->ToString();
  return text;
}

void TFakePredicate::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(Left.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(Right.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== Registration =====

TFakeExpressionRegistration::TFakeExpressionRegistration()
{
  RegisterSqlNodeClass(TFakeFactor::ClassInfo);
  RegisterSqlNodeClass(TFakePredicate::ClassInfo);
}

TFakeExpressionRegistration::~TFakeExpressionRegistration()
{
  // Unregistered in the reverse order of registration.
  UnregisterSqlNodeClass(TFakePredicate::ClassInfo);
  UnregisterSqlNodeClass(TFakeFactor::ClassInfo);
}

}  // namespace quill::sqltest
