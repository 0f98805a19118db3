#include "engine/sql/expressions/qvsqlCondExpNode.h"

#include <array>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlExprNode, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlFac, TqvSqlExprNode)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlSimpleFunc, TqvSqlExprNode)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlCP, TqvSqlExprNode)

namespace {

template <size_t N>
std::u16string_view Pick(const std::array<std::u16string_view, N>& aTable, int aIndex) noexcept
{
  return aIndex >= 0 && static_cast<size_t>(aIndex) < N ? aTable[aIndex] : std::u16string_view();
}

constexpr std::array<TqvSqlRelOp, qvRelOpCount> kNegation{0, 6, 4, 5, 2, 3, 1, 8, 7, 10, 9};
constexpr std::array<TqvSqlRelOp, qvRelOpCount> kMirror{0, 1, 5, 4, 3, 2, 6, 0, 0, 0, 0};
constexpr std::array<std::u16string_view, qvRelOpCount> kRelOpTexts{u"",  u"=",  u"<=", u"<",  u">",    u">=",
                                                                    u"<>", u"%", u"%%", u"IN", u"NOTIN"};
constexpr std::array<std::u16string_view, 8> kAggregates{u"COUNT", u"MIN", u"MAX", u"SUM",
                                                         u"AVG",   u"MED", u"STD", u"LIST"};
constexpr std::array<std::u16string_view, 7> kDateParts{u"Unspec", u"YEAR",   u"MONTH", u"DAY",
                                                        u"HOUR",   u"MINUTE", u"SECOND"};
constexpr std::array<std::u16string_view, 3> kTrimKinds{u"BOTH", u"LEADING", u"TRAILING"};
constexpr std::array<std::u16string_view, 4> kTruthLiterals{u"NULL", u"TRUE", u"FALSE", u"UNKNOWN"};
constexpr std::array<std::u16string_view, 3> kAdditive{u" + ", u" - ", u" || "};
constexpr std::array<std::u16string_view, 2> kMultiplicative{u" * ", u" / "};

}  // namespace

TqvSqlRelOp SqlNegateRelOp(TqvSqlRelOp aOp) noexcept
{
  return aOp < qvRelOpCount ? kNegation[aOp] : qvRelOpNone;
}

TqvSqlRelOp SqlMirrorRelOp(TqvSqlRelOp aOp) noexcept
{
  return aOp < qvRelOpCount ? kMirror[aOp] : qvRelOpNone;
}

std::u16string_view SqlRelOpText(TqvSqlRelOp aOp) noexcept
{
  return Pick(kRelOpTexts, aOp);
}

std::u16string_view SqlAggregateName(int aKind) noexcept
{
  return Pick(kAggregates, aKind);
}

std::u16string_view SqlDatePartName(int aPart) noexcept
{
  return Pick(kDateParts, aPart);
}

std::u16string_view SqlTrimKindName(int aKind) noexcept
{
  return Pick(kTrimKinds, aKind);
}

std::u16string_view SqlTruthLiteralName(int aValue) noexcept
{
  return Pick(kTruthLiterals, aValue);
}

std::u16string_view SqlAdditiveOpText(int aOp) noexcept
{
  return Pick(kAdditive, aOp);
}

std::u16string_view SqlMultiplicativeOpText(int aOp) noexcept
{
  return Pick(kMultiplicative, aOp);
}

std::u16string_view SqlYesNoText(bool aValue) noexcept
{
  return aValue ? u"Yes" : u"No";
}

bool SqlNodeIsA(const TqvSqlNode* aNode, std::u16string_view aClassName) noexcept
{
  if (!aNode)
    return false;
  // The names' lengths first: most classes differ there, and the
  // case-insensitive comparison is asked for every node of a tree.
  for (const platform::TClass* c = &aNode->ClassType(); c; c = c->Parent)
    if (std::char_traits<char>::length(c->Name) == aClassName.size() && c->ClassNameIs(aClassName))
      return true;
  return false;
}

bool SqlNodeIsA(const TqvSqlNode* aNode, std::u16string_view aClassName, TSqlNodeIsAMemo& aMemo) noexcept
{
  if (!aNode)
    return false;
  const platform::TClass* cls = &aNode->ClassType();
  for (size_t i = 0; i < TSqlNodeIsAMemo::kSize; ++i)
    if (aMemo.Classes[i] == cls)
      return aMemo.Answers[i];
  const bool answer = SqlNodeIsA(aNode, aClassName);
  const size_t slot = aMemo.Next;
  aMemo.Classes[slot] = cls;
  aMemo.Answers[slot] = answer;
  aMemo.Next = (slot + 1) % TSqlNodeIsAMemo::kSize;
  return answer;
}

platform::Variant SqlTruthAsValue(TqvSqlTruthValue aValue)
{
  return aValue == qvSqlUnknown ? platform::Variant::Null() : platform::Variant(aValue == qvSqlTrue);
}

void TqvSqlExprNode::RaiseOperandMismatch(const TqvSqlToken* aToken)
{
  RaiseStatementError(u"Operator/operand mismatch " + (aToken ? TokenPositionText(aToken) : std::u16string()));
}

// --- TqvSqlFac ---

double TqvSqlFac::AddIntervalTo(double aDateTime)
{
  throw platform::EAssertionFailed(u"TqvSqlFac.AddIntervalTo: the factor is no interval");
}

double TqvSqlFac::SubtractIntervalFrom(double aDateTime)
{
  throw platform::EAssertionFailed(u"TqvSqlFac.SubtractIntervalFrom: the factor is no interval");
}

bool TqvSqlFac::IsNull(TqvSqlContext& aContext)
{
  platform::Variant value;
  GetValue(aContext, value);
  return value.IsNull();
}

TqvFieldType TqvSqlFac::GetDataType(TqvSqlContext* aContext)
{
  if (!fTypeResolved)
    BindType(aContext);
  return fResolvedType;
}

std::u16string TqvSqlFac::ToString() const
{
  return fUnaryMinus ? u" - " : u"";
}

void TqvSqlFac::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  int32_t op = aReader.ReadInt32();
  if (op != qvMulOpTimes && op != qvMulOpDivide)
    TqvSqlPSMReader::RaiseIncompatible();
  fMulOp = static_cast<uint8_t>(op);
  fUnaryMinus = aReader.ReadBoolean();
}

void TqvSqlFac::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(fMulOp);
  aWriter.WriteBoolean(fUnaryMinus);
}

// --- TqvSqlCP ---

TqvSqlTruthValue TqvSqlCP::GetTruth(TqvSqlContext& aContext)
{
  platform::Variant value;
  GetValue(aContext, value);
  if (value.IsNull())
    return qvSqlUnknown;
  return qvSqlTruth(value.AsBoolean());
}

void TqvSqlCP::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  if (aTargetType != qvtBoolean)
    RaiseTypeMismatch(u"");
}

// ---------------------------------------------------------------------------
// TqvSqlProxyTableRef: every expression unit asks it, so it lives at the
// bottom with the node bases.

std::u16string TqvSqlProxyTableRef::GetTableName() const
{
  return fTable->GetTableName();
}

std::u16string TqvSqlProxyTableRef::GetAlias() const
{
  return fTable->GetAlias();
}

}  // namespace quill
