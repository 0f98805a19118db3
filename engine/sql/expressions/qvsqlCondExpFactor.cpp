/*
 * Evaluates, binds, copies, stores and prints the leaf operands of an SQL expression. For the
 * kinds that own an operand node, GetValue makes a constant test once, then answers from the cache
 * or asks the kind's GetOperandValue and applies the unary minus last. Type and constant results
 * describe the present operand, so loading a new one or rewriting a function or sub-query has to
 * drop them through Unprepare. A parameter owns no node: it finds its type and place in the batch
 * on first use and rereads the value at each evaluation, unpacking a typed packet when a Blob
 * value carries one.
 */
#include "engine/sql/expressions/qvsqlCondExpFactor.h"

#include <cstring>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "platform/Filer.h"
#include "platform/Streams.h"
#include "platform/VariantArith.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlFacOperand, TqvSqlFac)
QV_IMPLEMENT_SQL_NODE(TqvSqlFacLit, TqvSqlFacOperand)
QV_IMPLEMENT_SQL_NODE(TqvSqlFacColumn, TqvSqlFacOperand)
QV_IMPLEMENT_SQL_NODE(TqvSqlFacFunc, TqvSqlFacOperand)
QV_IMPLEMENT_SQL_NODE(TqvSqlFacSub, TqvSqlFacOperand)
QV_IMPLEMENT_SQL_NODE(TqvSqlFacParm, TqvSqlFac)

namespace {

// The unary minus of a value (NULL stays NULL).
void Negate(Variant& aValue)
{
  // NULL has no sign to change, so it leaves before the arithmetic and the finite check.
  if (aValue.IsNull())
    return;
  aValue = SqlNegate(aValue);
  SqlCheckFinite(aValue);
}

// Compares the identity of the class descriptors, so a derived class does not count as the same.
// The static_casts in Assign and IsEqual rest on this test.
bool SameClass(const TqvSqlNode& a, const TqvSqlNode& b) noexcept
{
  return &a.ClassType() == &b.ClassType();
}

}  // namespace

// ===== TqvSqlFacOperand =====

void TqvSqlFacOperand::SetOperand(TqvSqlNode* aOperand)
{
  fOperand.reset(aOperand);
  // A new operand carries no binding of its own (every caller has just
  // made it): only what the factor knew of the old one goes. Walking the
  // new operand would make building nested parentheses quadratic.
  ForgetOwnType();
}

// Turns a missing operand into an assertion error instead of a null dereference. Methods that must
// also work on an emptied factor test GetOperand() first and do not come through here.
TqvSqlNode& TqvSqlFacOperand::Operand() const
{
  if (!fOperand)
    throw platform::EAssertionFailed(u"TqvSqlFac: no operand");
  return *fOperand;
}

void TqvSqlFacOperand::BindType(TqvSqlContext* aContext)
{
  // The mismatch is raised before SetResolvedType, so a minus on a non-numeric operand leaves no
  // type recorded from this attempt.
  TqvFieldType type = Operand().GetDataType(aContext);
  if (GetUnaryMinus() && !SqlIsNumericType(type))
    RaiseOperandMismatch(nullptr);
  SetResolvedType(type);
}

void TqvSqlFacOperand::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  // For the literal -5 the first call runs the constant test, which enters GetValue again with
  // fChecked set and fConstant false; that inner call reads 5, negates it and fills the cache with
  // -5. The outer call and later ones then answer -5 from the cache, with no second negation.
  if (!fChecked)
    CheckConstant(aContext);
  if (fConstant) {
    aValue = fCachedValue;
    return;
  }
  GetOperandValue(aContext, aValue);
  if (GetUnaryMinus())
    Negate(aValue);
}

void TqvSqlFacOperand::CheckConstantWith(TqvSqlContext& aContext, bool aOperandConstant)
{
  // Both flags must be set before GetValue is called below: fChecked stops the inner call from
  // starting the test again, and fConstant false keeps it from answering with the still empty
  // cache.
  fChecked = true;
  fConstant = false;
  if (!aOperandConstant)
    return;
  fCachedValue = Variant();
  GetValue(aContext, fCachedValue);
  // Set only once the evaluation has succeeded. If it raises, the factor stays checked but not
  // constant, so each later GetValue evaluates the operand again and meets the error itself.
  fConstant = true;
}

void TqvSqlFacOperand::Assign(const TqvSqlNode& aSource)
{
  if (!SameClass(aSource, *this))
    RaiseIncompatibleNode(aSource);
  const auto& source = static_cast<const TqvSqlFacOperand&>(aSource);
  fOperand.reset();
  AssignFactorBase(source);
  fOperand = CloneChild(source.fOperand);
}

// Needs no class test and no release of an old operand, because CopyAs calls it on a factor it has
// just created, after comparing the exact type of the source.
void TqvSqlFacOperand::CopyOperandOf(const TqvSqlFacOperand& aSource)
{
  AssignFactorBase(aSource);
  fOperand = CloneChild(aSource.fOperand);
}

bool TqvSqlFacOperand::IsEqual(const TqvSqlNode& aOther) const
{
  if (!SameClass(aOther, *this))
    return false;
  const auto& other = static_cast<const TqvSqlFacOperand&>(aOther);
  // The raw pointers are passed on rather than Operand(), so comparing a factor that has no
  // operand does not raise the assertion.
  return FactorBaseEqual(other) && NodesEqual(fOperand.get(), other.fOperand.get());
}

int32_t TqvSqlFacOperand::GetDecimals(TqvSqlContext* aContext)
{
  return Operand().GetDecimals(aContext);
}

int32_t TqvSqlFacOperand::GetSize(TqvSqlContext* aContext)
{
  return Operand().GetSize(aContext);
}

void TqvSqlFacOperand::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The reading order mirrors SaveToPSM: base fields first, then the operand node. ReadOperand is
  // virtual, so each kind decides which node classes it accepts.
  fOperand.reset();
  TqvSqlFac::LoadFromPSM(aReader);
  fOperand = ReadOperand(aReader);
  // Type, binding and cached constant may stem from the operand held before the load. Without
  // these two calls GetValue could go on answering the old constant.
  Unprepare();
  ResetConstant();
}

void TqvSqlFacOperand::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  TqvSqlFac::SaveToPSM(aWriter);
  // Operand() raises when there is nothing to write, so no stored form without an operand is
  // completed.
  aWriter.WriteNode(Operand());
}

std::u16string TqvSqlFacOperand::ToString() const
{
  // A missing operand gives just the sign text, so an incomplete factor can still be printed.
  return TqvSqlFac::ToString() + (fOperand ? fOperand->ToString() : std::u16string());
}

void TqvSqlFacOperand::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The factor reports itself before its operand, so callbacks see a parent ahead of its children.
  aCallback(aUserData, this, aData);
  VisitChild(fOperand.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlFacLit =====

TqvSqlLiteral* TqvSqlFacLit::GetLiteral() const
{
  // The cast is unchecked: it relies on SetOperand having been given a literal and on ReadOperand
  // asking the reader for one. Without an operand the result is nullptr.
  return static_cast<TqvSqlLiteral*>(GetOperand());
}

double TqvSqlFacLit::AddIntervalTo(double aDateTime)
{
  return static_cast<TqvSqlLiteral&>(Operand()).AddIntervalTo(aDateTime);
}

double TqvSqlFacLit::SubtractIntervalFrom(double aDateTime)
{
  return static_cast<TqvSqlLiteral&>(Operand()).SubtractIntervalFrom(aDateTime);
}

void TqvSqlFacLit::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  static_cast<TqvSqlLiteral&>(Operand()).CoerceTo(aTargetType);
}

const TqvLocaleDescriptor* TqvSqlFacLit::GetLocale(TqvSqlContext* aContext)
{
  return static_cast<TqvSqlLiteral&>(Operand()).GetLocale(aContext);
}

bool TqvSqlFacLit::IsNullLiteral() const
{
  return GetOperand() && GetOperand()->Is<TqvSqlNullLiteral>();
}

void TqvSqlFacLit::CheckConstant(TqvSqlContext& aContext)
{
  // An interval literal is reported as not constant, so it is never evaluated for the cache;
  // intervals are applied through AddIntervalTo and SubtractIntervalFrom instead.
  CheckConstantWith(aContext, !Operand().Is<TqvSqlIntervalLiteral>());
}

void TqvSqlFacLit::GetOperandValue(TqvSqlContext& aContext, Variant& aValue)
{
  static_cast<TqvSqlLiteral&>(Operand()).GetValue(aContext, aValue);
}

TqvSqlNodePtr TqvSqlFacLit::ReadOperand(TqvSqlPSMReader& aReader)
{
  return aReader.ReadNodeAs<TqvSqlLiteral>(this);
}

// ===== TqvSqlFacColumn =====

void TqvSqlFacColumn::SetFieldRef(TqvSqlFieldRef* aFieldRef)
{
  SetOperand(aFieldRef);
}

TqvSqlFieldRef* TqvSqlFacColumn::GetFieldRef() const
{
  return static_cast<TqvSqlFieldRef*>(GetOperand());
}

TqvSqlFieldRef& TqvSqlFacColumn::Ref() const
{
  return static_cast<TqvSqlFieldRef&>(Operand());
}

bool TqvSqlFacColumn::IsPlainColumn() const
{
  // An emptied factor answers false here, which lets the callers below use Ref() after this test
  // without risking the assertion.
  return GetOperand() && Ref().IsPlainColumn();
}

bool TqvSqlFacColumn::IsColumnReference() const
{
  return GetOperand() && Ref().IsColumnReference();
}

void TqvSqlFacColumn::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  Ref().CheckAssignmentType(aContext, aTargetType);
}

bool TqvSqlFacColumn::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return Ref().CollectColumnName(aTable, aColumns);
}

bool TqvSqlFacColumn::SetColumnName(std::u16string_view aTable, std::u16string_view aColumn)
{
  // A variable, external field or call is left untouched and reported as false. The unary minus is
  // not tested here, unlike in GetColumnRef, so the column in -a can be renamed too.
  if (!IsPlainColumn())
    return false;
  Ref().SetTableName(aTable);
  Ref().SetFieldName(aColumn);
  return true;
}

bool TqvSqlFacColumn::IsCorrelatedColumn() const
{
  return GetOperand() && Ref().IsOuterReference();
}

bool TqvSqlFacColumn::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return Ref().ReferencesTableProxy(aContext, aTable);
}

const TqvLocaleDescriptor* TqvSqlFacColumn::GetLocale(TqvSqlContext* aContext)
{
  return Ref().GetLocale(aContext);
}

void TqvSqlFacColumn::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  aName = Ref().GetQualifiedName(false, false);
}

// A unary minus hides the column from the column questions: -a = 5 is no
// key range, join or restriction on a.
bool TqvSqlFacColumn::GetColumnRef(std::u16string& aTable, std::u16string& aColumn)
{
  if (!IsPlainColumn() || GetUnaryMinus())
    return false;
  aTable = Ref().GetTableName();
  aColumn = Ref().GetFieldName();
  return true;
}

bool TqvSqlFacColumn::GetFullColumnRef(std::u16string& aDatabase, std::u16string& aTable, std::u16string& aColumn)
{
  if (!IsPlainColumn() || GetUnaryMinus())
    return false;
  aDatabase = Ref().GetDatabaseName();
  aTable = Ref().GetTableName();
  aColumn = Ref().GetFieldName();
  return true;
}

bool TqvSqlFacColumn::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return Ref().IsInvariant(&aContext, aColumnsAllowed);
}

bool TqvSqlFacColumn::GetField(TqvSqlContext* aContext, IqvSqlFieldProxy*& aField)
{
  // Cleared first so that a false answer never leaves the caller with a field from an earlier
  // question. A plain column whose proxy turns out to be nullptr also answers false.
  aField = nullptr;
  if (!IsPlainColumn() || GetUnaryMinus())
    return false;
  aField = Ref().GetFieldProxy(aContext, true);
  return aField != nullptr;
}

bool TqvSqlFacColumn::IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool aRaise,
                                      bool aLookThrough, bool& aDirect, IqvSqlFieldProxy*& aField)
{
  // Only the unary minus is ruled out here; whether the reference is a column of the table,
  // directly or by looking through, is left to the reference. When the minus ends the question,
  // aDirect keeps the caller's value, so it may be read only after true.
  aField = nullptr;
  if (GetUnaryMinus())
    return false;
  return Ref().IsColumnOfTable(aContext, aTable, aRaise, aLookThrough, aDirect, aField);
}

bool TqvSqlFacColumn::GetVariableName(TqvSqlContext* aContext, std::u16string& aName)
{
  return Ref().GetVariableName(aContext, aName);
}

bool TqvSqlFacColumn::IsNull(TqvSqlContext& aContext)
{
  return Ref().IsNull(aContext);
}

TqvSqlSimpleExpression* TqvSqlFacColumn::GetUpperArgument(TqvSqlContext* aContext)
{
  // The reference answers through an out parameter and a flag; the argument counts only when the
  // flag is true, otherwise the caller gets nullptr.
  TqvSqlSimpleExpression* argument = nullptr;
  return Ref().GetUpperArgument(argument) ? argument : nullptr;
}

bool TqvSqlFacColumn::ReferencesTable(std::u16string_view aTable)
{
  return Ref().ReferencesTable(aTable);
}

bool TqvSqlFacColumn::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return Ref().ReferencesColumn(aTable, aColumn);
}

bool TqvSqlFacColumn::DependsOnContext(TqvSqlContext& aContext)
{
  // The name has to be resolved before the reference can tell whether it is a variable or external
  // field. A name that cannot be resolved, whether by a false answer or by an exception, counts as
  // not depending on the context, and the error is not passed on from here.
  try {
    if (!Ref().Resolve(&aContext, false))
      return false;
  } catch (const std::exception&) {
    return false;
  }
  return Ref().IsVariableOrExternalField();
}

void TqvSqlFacColumn::Unprepare()
{
  TqvSqlFacOperand::Unprepare();
  // The reference keeps a resolution of its own, so clearing the factor's binding alone would
  // leave it pointing at the old one. The test allows the call on a factor whose operand was
  // cleared.
  if (GetOperand())
    Ref().Unresolve();
}

bool TqvSqlFacColumn::IsAggregate(bool aStrict)
{
  return Ref().ArgumentsAreAggregated(aStrict);
}

void TqvSqlFacColumn::GetOperandValue(TqvSqlContext& aContext, Variant& aValue)
{
  Ref().GetValue(aContext, aValue);
}

TqvSqlNodePtr TqvSqlFacColumn::ReadOperand(TqvSqlPSMReader& aReader)
{
  return aReader.ReadNodeAs<TqvSqlFieldRef>(this);
}

// ===== TqvSqlFacFunc =====

TqvSqlSimpleFunc& TqvSqlFacFunc::Function() const
{
  return static_cast<TqvSqlSimpleFunc&>(Operand());
}

void TqvSqlFacFunc::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  Function().CheckAssignment(aContext, aTargetType);
}

bool TqvSqlFacFunc::Rewrite()
{
  // True means that the function changed. Type and constant worked out for its earlier form are
  // then stale, and Unprepare of this class drops both.
  if (!Function().Rewrite())
    return false;
  Unprepare();
  return true;
}

bool TqvSqlFacFunc::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return Function().ReferencesTableRef(aContext, aTable);
}

const TqvLocaleDescriptor* TqvSqlFacFunc::GetLocale(TqvSqlContext* aContext)
{
  return Function().GetLocale(aContext);
}

void TqvSqlFacFunc::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  aName = Function().GetFunctionName();
}

bool TqvSqlFacFunc::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return Function().IsIndependent(aContext, aColumnsAllowed);
}

bool TqvSqlFacFunc::GetFunction(TqvSqlContext* aContext, TqvSqlNode*& aFunction)
{
  aFunction = GetOperand();
  return aFunction != nullptr;
}

bool TqvSqlFacFunc::IsColumnOfTable(TqvSqlContext* aContext, IqvSqlTableProxy* aTable, bool aRaise,
                                    bool aLookThrough, bool& aDirect, IqvSqlFieldProxy*& aField)
{
  // The function reaches the column, so on success it is reported as not direct. aDirect is
  // written only then, and aRaise and aLookThrough play no part in the answer.
  aField = nullptr;
  if (!Function().IsColumnOfTable(aContext, aTable, aField))
    return false;
  aDirect = false;
  return true;
}

bool TqvSqlFacFunc::IsPlainValue() const
{
  return GetOperand() && static_cast<TqvSqlSimpleFunc*>(GetOperand())->IsPlainValue();
}

bool TqvSqlFacFunc::ReferencesTable(std::u16string_view aTable)
{
  return Function().ReferencesTable(aTable);
}

bool TqvSqlFacFunc::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return Function().ReferencesColumn(aTable, aColumn);
}

bool TqvSqlFacFunc::DependsOnContext(TqvSqlContext& aContext)
{
  return Function().DependsOnContext(aContext);
}

void TqvSqlFacFunc::Unprepare()
{
  if (GetOperand())
    Function().Unprepare();
  TqvSqlFacOperand::Unprepare();
  // The constant goes together with the binding, so the next GetValue runs CheckConstant again on
  // the function as it then stands.
  ResetConstant();
}

void TqvSqlFacFunc::CheckConstant(TqvSqlContext& aContext)
{
  // CheckConstantWith sets the same flags, but only after IsConstant has returned. Setting them
  // beforehand means that if IsConstant raises, the factor is already marked as checked and not
  // constant, and the test is not repeated at every row.
  fChecked = true;
  fConstant = false;
  CheckConstantWith(aContext, Function().IsConstant(aContext));
}

bool TqvSqlFacFunc::IsAggregate(bool aStrict)
{
  return Function().IsAggregate(aStrict);
}

void TqvSqlFacFunc::GetOperandValue(TqvSqlContext& aContext, Variant& aValue)
{
  Function().GetValue(aContext, aValue);
}

TqvSqlNodePtr TqvSqlFacFunc::ReadOperand(TqvSqlPSMReader& aReader)
{
  return aReader.ReadNodeAs<TqvSqlSimpleFunc>(this);
}

// ===== TqvSqlFacSub =====

IqvSqlSelect& TqvSqlFacSub::Select() const
{
  // Asked once per row of the queries around a scalar sub-query: the
  // cross-cast is made again only for another operand or class.
  TqvSqlNode& operand = Operand();
  // The address alone is not enough as a key: an operand may be freed and a node of another class
  // created at the same address, where the query interface can lie elsewhere in the object.
  const std::type_info& type = typeid(operand);
  if (&operand == fSelectOf && &type == fSelectClass)
    return *fSelect;
  auto* select = platform::Supports<IqvSqlSelect>(&operand);
  if (!select)
    throw platform::EAssertionFailed(u"TqvSqlFacSub: the operand is no query");
  // The three fields are filled together and only after the cast succeeded, so a refused operand
  // never becomes a cache hit.
  fSelectOf = &operand;
  fSelectClass = &type;
  fSelect = select;
  return *select;
}

void TqvSqlFacSub::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  // Without a context there is nothing to open the sub-query with, and the call does nothing.
  if (aContext)
    Select().OpenSubquery(*aContext, true);
}

bool TqvSqlFacSub::Rewrite()
{
  // An operand that is no root node, or a missing one, counts as having nothing to simplify. After
  // a successful step the sub-query has changed, so it is unbound along with this factor.
  auto* root = platform::As<TqvSqlRootNode>(GetOperand());
  if (!root || !root->Simplify())
    return false;
  Unprepare();
  return true;
}

bool TqvSqlFacSub::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return Select().CollectTableColumns(aTable, aColumns);
}

bool TqvSqlFacSub::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return SqlSubQueryReadsTableRef(GetOperand(), aContext, aTable);
}

const TqvLocaleDescriptor* TqvSqlFacSub::GetLocale(TqvSqlContext* aContext)
{
  return aContext ? Select().GetScalarLocale(*aContext) : nullptr;
}

bool TqvSqlFacSub::IsCorrelated(TqvSqlContext& aContext)
{
  return Select().IsCorrelated(aContext);
}

bool TqvSqlFacSub::ReferencesTable(std::u16string_view aTable)
{
  // Asks the root node and not Select(), so an operand that is absent or no root node answers
  // false instead of raising. ReferencesColumn and DependsOnContext follow the same pattern.
  auto* root = platform::As<TqvSqlRootNode>(GetOperand());
  return root && root->ReferencesTable(aTable);
}

bool TqvSqlFacSub::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  auto* root = platform::As<TqvSqlRootNode>(GetOperand());
  return root && root->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlFacSub::DependsOnContext(TqvSqlContext& aContext)
{
  auto* root = platform::As<TqvSqlRootNode>(GetOperand());
  return root && root->UsesVariables(aContext);
}

void TqvSqlFacSub::Unprepare()
{
  // The sub-query is unbound before the factor's own binding goes. The cast kept by Select() may
  // stay, since it depends on the operand's address and class and not on what is bound.
  if (auto* root = platform::As<TqvSqlRootNode>(GetOperand()))
    root->Unbind();
  TqvSqlFacOperand::Unprepare();
}

std::u16string TqvSqlFacSub::ToString() const
{
  return TqvSqlFac::ToString() + u" (" + (GetOperand() ? GetOperand()->ToString() : std::u16string()) + u")";
}

void TqvSqlFacSub::GetOperandValue(TqvSqlContext& aContext, Variant& aValue)
{
  Select().GetScalarValue(aContext, aValue);
}

TqvSqlNodePtr TqvSqlFacSub::ReadOperand(TqvSqlPSMReader& aReader)
{
  // Any node class is accepted at this point and only a missing node is refused. Whether the node
  // is a query shows when Select() first casts it.
  TqvSqlNodePtr query = aReader.ReadNode(this);
  if (!query)
    throw platform::EInvalidCast(u"Invalid class typecast");
  return query;
}

// ===== TqvSqlFacParm =====

namespace {

constexpr char16_t kNoParameterValues[] =
    u"No parameter values specified for query. Verify that the parameters listed in the TqvQuery.Params property "
    u"matches the parameters specified in the TqvQuery.SQL  property.";
constexpr char16_t kParamNotStreamable[] = u":-style parameter references cannot be streamed";

// The packet marker: UTF-16LE "qvenv" at byte offset 4.
constexpr char16_t kEnvelopeMarker[] = u"qvenv";
// Counted in UTF-16 units, so the marker takes 10 bytes, while kMarkerOffset is in bytes.
constexpr size_t kMarkerLength = 5;
constexpr size_t kMarkerOffset = 4;

bool HasEnvelopeMarker(const std::vector<uint8_t>& aBytes)
{
  // The shortest candidate has 4 + 2 * 5 = 14 bytes. This test must come first, because the loop
  // reads up to byte 13 without further checks.
  if (aBytes.size() < kMarkerOffset + 2 * kMarkerLength)
    return false;
  for (size_t i = 0; i < kMarkerLength; ++i) {
    // Each unit is put together low byte first, so 71 00 gives 0x0071, the letter q, whatever the
    // alignment or byte order of the machine.
    char16_t c = static_cast<char16_t>(aBytes[kMarkerOffset + 2 * i] | aBytes[kMarkerOffset + 2 * i + 1] << 8);
    if (c != kEnvelopeMarker[i])
      return false;
  }
  return true;
}

}  // namespace

// The packet: Int32 length of the marker string in UTF-16 units (5) and
// the marker itself (together the string the reader passes over); then, read
// with the component reader, an Integer (the field type); for a ShortString
// an Integer n and n bytes of text in the system ANSI code page. Every count
// is checked against the bytes present.
bool SqlReadParamEnvelope(const std::vector<uint8_t>& aBytes, TqvFieldType& aType, std::u16string& aText,
                          bool& aHasText)
{
  // The outputs are cleared before the marker test, so a Blob without the marker leaves no old
  // text behind. aType is not touched until a valid type has been read.
  aHasText = false;
  aText.clear();
  if (!HasEnvelopeMarker(aBytes))
    return false;
  platform::TMemoryStream stream;
  stream.Write(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  stream.SetPosition(0);
  try {
    platform::TReader reader(&stream, 4096);
    uint8_t count[4];
    reader.Read(count, 4);
    // The length is stored low byte first: 05 00 00 00 gives 5. HasEnvelopeMarker does not look at
    // these bytes, so a value with the marker but another length is refused as a damaged packet
    // and not taken for an ordinary Blob.
    uint32_t length = static_cast<uint32_t>(count[0]) | static_cast<uint32_t>(count[1]) << 8 |
                      static_cast<uint32_t>(count[2]) << 16 | static_cast<uint32_t>(count[3]) << 24;
    if (length != kMarkerLength)
      TqvSqlPSMReader::RaiseIncompatible();
    // The marker's content is already known to match; it is read again only to move the reader on
    // to the field type.
    char16_t marker[kMarkerLength];
    reader.Read(marker, static_cast<int32_t>(sizeof marker));
    int32_t type = reader.ReadInteger();
    // The range is tested while the value is still a plain integer, before it is cast to the
    // enumeration.
    if (type < qvtBoolean || type > qvtFmtBCD)
      TqvSqlPSMReader::RaiseIncompatible();
    aType = static_cast<TqvFieldType>(type);
    if (aType == qvtShortString) {
      int32_t n = reader.ReadInteger();
      // Set even when n is 0 or negative, so the caller can tell an empty text from a packet whose
      // type carries no text.
      aHasText = true;
      if (n > 0) {
        // The announced length is checked before the buffer is allocated. With 100 bytes in the
        // value and the reader at position 18, at most 82 are accepted; a larger n is refused
        // without reserving memory for it.
        if (static_cast<int64_t>(n) > static_cast<int64_t>(aBytes.size()) - reader.Position())
          TqvSqlPSMReader::RaiseIncompatible();
        std::string bytes(static_cast<size_t>(n), '\0');
        reader.Read(bytes.data(), n);
        if (!platform::MultiByteToWide(platform::GetACP(), bytes, aText))
          TqvSqlPSMReader::RaiseIncompatible();
      }
    }
  } catch (const EqvBaseException&) {
    // This handler stands first so that engine errors keep their own code and message. Only the
    // platform's exceptions, such as those of a failed read, are turned into the stream error
    // below.
    throw;
  } catch (const platform::Exception&) {
    TqvSqlPSMReader::RaiseIncompatible();
  }
  return true;
}

TqvSqlFacParm::TqvSqlFacParm(TqvSqlNode* aParent) : TqvSqlFac(aParent)
{
  if (TqvSqlRootNode* statement = GetOwnerStatement()) {
    // The count before the increment is the number: the first factor takes 0 and leaves the count
    // at 1, the second takes 1 and leaves it at 2. Swapping the two calls would shift every number
    // by one. Without an owning statement the number stays 0.
    fNumber = statement->GetParamCount();
    statement->AddParam();
  }
}

TqvFieldType TqvSqlFacParm::DetermineType() const
{
  if (fTypeDetermined)
    return fType;
  TqvSqlRootNode* statement = GetOwnerStatement();
  if (!statement || statement->GetParamCount() == 0)
    throw EqvInternalSQLException(kNoParameterValues);
  const Variant* place = statement->GetParamValue(fNumber);
  if (!place)
    return qvtInterval;
  TqvFieldType type = statement->GetParamType(fNumber);
  // Only a Blob value held as a byte array can carry a packet. If it has no marker, the parameter
  // simply remains a Blob.
  if (type == qvtBlob && place->Type() == platform::varByteArray) {
    TqvFieldType announced = qvtBlob;
    std::u16string text;
    bool hasText = false;
    if (SqlReadParamEnvelope(place->AsBytes(), announced, text, hasText)) {
      type = announced;
      if (hasText) {
        // The decoded text is handed to the batch as the value of this parameter. An empty text is
        // stored as an empty Variant, which GetSize counts as 0 and ToString prints as NULL.
        TqvSqlBlock* batch = statement->GetOwnerBlock();
        if (batch && batch->GetParamValues())
          batch->GetParamValues()->SetExistingValue(fNumber, text.empty() ? Variant() : Variant(text));
      }
    }
  }
  // Recorded only at the end, so a damaged packet that raises above leaves nothing half determined
  // and the next call starts over.
  fPlace = place;
  fBatch = statement->GetOwnerBlock();
  fType = type;
  fTypeDetermined = true;
  return fType;
}

// The first call finds the place through DetermineType, and fPlace stays nullptr while there is no
// value. Later calls ask the batch to settle a value still pending for this number; ParamPlace is
// called for that effect alone and its result is not used.
const Variant* TqvSqlFacParm::GetPlace() const
{
  if (!fPlace)
    DetermineType();
  else if (fBatch && fBatch->IsParamPending(fNumber))
    fBatch->ParamPlace(fNumber);
  return fPlace;
}

TqvFieldType TqvSqlFacParm::GetDataType(TqvSqlContext* aContext)
{
  // The minus is tested only against a determined type. While no value exists the type is the
  // provisional qvtInterval, and judging that would reject -? before its real type is known.
  TqvFieldType type = DetermineType();
  if (fTypeDetermined && GetUnaryMinus() && !SqlIsNumericType(type))
    RaiseOperandMismatch(nullptr);
  return type;
}

void TqvSqlFacParm::BindType(TqvSqlContext* aContext)
{
  TqvFieldType type = GetDataType(aContext);
  // The provisional type is not recorded, so the factor stays unbound and can be bound properly
  // when the value is there.
  if (fTypeDetermined)
    SetResolvedType(type);
}

void TqvSqlFacParm::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  const Variant* place = GetPlace();
  if (!place)
    throw EqvInternalSQLException(u"Parameter value not yet available");
  // The value is copied before the sign is applied. Negating at the place itself would change the
  // batch's value and flip the sign again at each evaluation.
  aValue = *place;
  if (GetUnaryMinus())
    Negate(aValue);
}

const TqvLocaleDescriptor* TqvSqlFacParm::GetLocale(TqvSqlContext* aContext)
{
  TqvSqlRootNode* statement = GetOwnerStatement();
  // The locale given for the parameter itself wins; the context's locale is the fallback, and the
  // result is nullptr when neither is there.
  const TqvLocaleDescriptor* locale = statement ? statement->GetParamLocale(fNumber) : nullptr;
  if (!locale && aContext)
    locale = aContext->GetLocale();
  return locale;
}

int32_t TqvSqlFacParm::GetSize(TqvSqlContext* aContext)
{
  // The type is determined first, since this may replace a packet by its text before the value is
  // measured. A Blob is measured in bytes, the string types handled below in UTF-16 units, so
  // "abc" gives 3.
  TqvFieldType type = DetermineType();
  const Variant* place = GetPlace();
  if (!place || place->IsNull() || place->IsEmpty())
    return 0;
  if (type == qvtBlob)
    return place->Type() == platform::varByteArray ? static_cast<int32_t>(place->AsBytes().size()) : 0;
  if (type == qvtNullString || type == qvtWideString)
    return static_cast<int32_t>(place->AsString().size());
  return 0;
}

void TqvSqlFacParm::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlFacParm>(aSource);
  AssignFactorBase(source);
  fNumber = source.fNumber;
  // Place, batch and type are not taken from the source, because this factor may belong to another
  // statement. Clearing them makes DetermineType look them up through this factor's own owner.
  fPlace = nullptr;
  fBatch = nullptr;
  fTypeDetermined = false;
  fType = qvtInterval;
}

bool TqvSqlFacParm::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlFacParm>(aOther);
  // Equality goes by parameter number and not by value: two different parameters that both hold 5
  // are not equal.
  return other && FactorBaseEqual(*other) && other->fNumber == fNumber;
}

void TqvSqlFacParm::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  throw EqvInternalSQLException(kParamNotStreamable);
}

void TqvSqlFacParm::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  throw EqvInternalSQLException(kParamNotStreamable);
}

std::u16string TqvSqlFacParm::ToString() const
{
  // Printing determines the type as a side effect, and it raises when the statement counts no
  // parameters.
  TqvFieldType type = DetermineType();
  std::u16string sign = TqvSqlFac::ToString();
  const Variant* place = GetPlace();
  if (!place)
    return u" ? /* " + platform::IntToStr(fNumber) + u" */";
  const Variant& value = *place;
  if (value.IsNull() || value.IsEmpty())
    return sign + u"NULL";
  const platform::TFormatSettings& settings = platform::DefaultFormatSettings();
  // The value is written as a literal of its type, so dates and times get a keyword and quotes. In
  // the formats mm is the month and nn the minute; using mm in the time part would print the wrong
  // field.
  switch (type) {
    case qvtChar:
    case qvtWideChar:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
      return sign + SqlQuoteString(value.AsString());
    case qvtDate:
      return sign + u" DATE " + SqlQuoteString(platform::FormatDateTime(u"yyyy-mm-dd", value.AsDouble(), settings));
    case qvtTime:
      return sign + u" TIME " + SqlQuoteString(platform::FormatDateTime(u"hh:nn:ss.zzz", value.AsDouble(), settings));
    case qvtDateTime:
      return sign + u" TIMESTAMP " +
             SqlQuoteString(platform::FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", value.AsDouble(), settings));
    case qvtGuid:
      return sign + u" GUID " + SqlQuoteString(value.AsString());
    default:
      return sign + value.AsString();
  }
}

void qvsqlCondExpFactorInitialize()
{
  // The abstract TqvSqlFacOperand is not registered, and TqvSqlFacCond has an initialize function
  // of its own. Both functions must have run before stored expressions of all factor kinds can be
  // read back.
  RegisterSqlNodeClass(TqvSqlFacColumn::ClassInfo);
  RegisterSqlNodeClass(TqvSqlFacFunc::ClassInfo);
  RegisterSqlNodeClass(TqvSqlFacLit::ClassInfo);
  RegisterSqlNodeClass(TqvSqlFacParm::ClassInfo);
  RegisterSqlNodeClass(TqvSqlFacSub::ClassInfo);
}

}  // namespace quill
