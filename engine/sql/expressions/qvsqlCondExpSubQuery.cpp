/*
 * Evaluates three predicates by handing the work to the query node they own, reached through the
 * SELECT or table expression interface it supports. GetValue prepares on first use and then asks
 * the node with Exists, IsUnique or FindValue. Setting, loading or copying an operand clears the
 * prepared flag, so the next evaluation prepares afresh. The base class answers reference,
 * variable and rewrite questions by treating the node as a statement root, and a node that is no
 * root answers no.
 */
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"

#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlCPSubQueryBase, TqvSqlCP)
QV_IMPLEMENT_SQL_NODE(TqvSqlCPExists, TqvSqlCPSubQueryBase)
QV_IMPLEMENT_SQL_NODE(TqvSqlCPUnique, TqvSqlCPSubQueryBase)
QV_IMPLEMENT_SQL_NODE(TqvSqlCPMatch, TqvSqlCPSubQueryBase)

bool SqlSubQueryBindsWithoutOuterRow(TqvSqlNode& aQuery, TqvSqlNode& aParent, TqvSqlContext& aContext,
                                     const std::function<bool(TqvSqlNode& aCopy)>& aAnswer)
{
  // Only a statement root can be bound, so another kind of table expression answers false here.
  auto* original = platform::As<TqvSqlRootNode>(&aQuery);
  if (!original)
    return false;
  // The catch below also covers aAnswer: a standard exception thrown there reads as a plain false,
  // just like a column that does not resolve.
  try {
    // The prepare pass makes the local rewrites that need no tables (the
    // select list lifted), on the statement itself as on every run.
    {
      // The guard unbinds the statement even when Bind throws. Its block ends before the clone is
      // made, so the copy is taken from an unbound statement that already carries the rewrites.
      struct TUnbind {
        TqvSqlRootNode& Root;
        ~TUnbind() { Root.Unbind(); }
      } unbind{*original};
      original->Bind(true, aContext);
    }
    TqvSqlNodePtr copy = aQuery.Clone(&aParent);
    auto* root = platform::As<TqvSqlRootNode>(copy.get());
    auto* select = platform::Supports<IqvSqlSelect>(copy.get());
    if (!root || !select)
      return false;
    // The database must be in place before Bind, which opens the copy's tables.
    root->SetDatabase(original->GetDatabase());
    // Declared after the copy and therefore destroyed before it: Unbind runs while the node still
    // exists, on each way out, including an exception.
    struct TUnbind {
      TqvSqlRootNode& Root;
      ~TUnbind() { Root.Unbind(); }
    } unbind{*root};
    root->Bind(false, aContext);
    // Binding without an error is not enough; the SELECT may still be marked as correlated.
    if (select->GetCorrelatedFlag())
      return false;
    // With no aAnswer, a successful bind is itself the answer. The copy is unbound and freed on
    // return, so aAnswer must not keep a reference to it.
    return !aAnswer || aAnswer(*copy);
  } catch (const std::exception&) {
    return false;
  }
}

// ===== TqvSqlCPSubQueryBase =====

void TqvSqlCPSubQueryBase::SetSubQuery(TqvSqlNode* aQuery)
{
  // Frees the former query; the prepared state belonged to that one and is dropped with it.
  fSubQuery.reset(aQuery);
  SetPrepared(false);
}

// Throws instead of returning null, so callers use the result unchecked.
IqvSqlSelect& TqvSqlCPSubQueryBase::Select() const
{
  auto* select = platform::Supports<IqvSqlSelect>(fSubQuery.get());
  if (!select)
    throw platform::EAssertionFailed(u"The sub-query of " + std::u16string(ClassName()) + u" is no SELECT");
  return *select;
}

TqvSqlRootNode* TqvSqlCPSubQueryBase::Root() const
{
  return platform::As<TqvSqlRootNode>(fSubQuery.get());
}

bool TqvSqlCPSubQueryBase::SubQueryReadsTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return SqlSubQueryReadsTableRef(fSubQuery.get(), aContext, aTable);
}

// Reads the node with this predicate as its parent. EXISTS and MATCH pass true and need a SELECT;
// UNIQUE passes false and takes a table expression. A node that does not fit is still held by the
// local pointer when the cast error is thrown, so the caller's member is not assigned.
TqvSqlNodePtr TqvSqlCPSubQueryBase::ReadQuery(TqvSqlPSMReader& aReader, bool aSelect)
{
  TqvSqlNodePtr query = aReader.ReadNode(this);
  bool fits = aSelect ? platform::Supports<IqvSqlSelect>(query.get()) != nullptr
                      : platform::Supports<IqvSqlTableExp>(query.get()) != nullptr;
  if (!fits)
    throw platform::EInvalidCast(u"Invalid class typecast");
  return query;
}

bool TqvSqlCPSubQueryBase::ReferencesTable(std::u16string_view aTable)
{
  TqvSqlRootNode* root = Root();
  return root && root->ReferencesTable(aTable);
}

bool TqvSqlCPSubQueryBase::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  TqvSqlRootNode* root = Root();
  return root && root->ReferencesColumn(aTable, aColumn);
}

// The sub-query depends on the context when its statement uses variables.
bool TqvSqlCPSubQueryBase::DependsOnContext(TqvSqlContext& aContext)
{
  TqvSqlRootNode* root = Root();
  return root && root->UsesVariables(aContext);
}

// Returns true only when Simplify changed the statement. The binding made for the former tree is
// then dropped through the virtual Unprepare, which for MATCH reaches the value as well.
bool TqvSqlCPSubQueryBase::Rewrite()
{
  TqvSqlRootNode* root = Root();
  if (!root || !root->Simplify())
    return false;
  Unprepare();
  return true;
}

// The flag is cleared even when there is no statement root to unbind.
void TqvSqlCPSubQueryBase::Unprepare()
{
  if (TqvSqlRootNode* root = Root())
    root->Unbind();
  SetPrepared(false);
}

// ===== TqvSqlCPExists =====

bool TqvSqlCPExists::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return Select().CollectTableColumns(aTable, aColumns);
}

bool TqvSqlCPExists::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return SubQueryReadsTableRef(aContext, aTable);
}

void TqvSqlCPExists::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!IsPrepared())
    Prepare(aContext);
  aValue = Variant(Select().Exists(aContext));
}

bool TqvSqlCPExists::IsCorrelated(TqvSqlContext& aContext)
{
  return Select().GetCorrelatedFlag();
}

// Not a cheap getter: each call clones the sub-query and binds the copy. No context is passed in,
// so a temporary one with the current time is made for the binding.
bool TqvSqlCPExists::IsSelfContained()
{
  if (!Root())
    return false;
  TqvSqlContext context(nullptr, SqlNow());
  return SqlSubQueryBindsWithoutOuterRow(*fSubQuery, *this, context);
}

// Only a correlated EXISTS is a barrier, whereas UNIQUE and MATCH always are.
bool TqvSqlCPExists::IsRewriteBarrier()
{
  return Select().GetCorrelatedFlag();
}

// The clone has never been opened, so this predicate starts unprepared whatever the state of the
// source.
void TqvSqlCPExists::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCPExists>(aSource);
  fSubQuery = CloneChild(source.fSubQuery);
  SetPrepared(false);
}

bool TqvSqlCPExists::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCPExists>(aOther);
  return other && NodesEqual(fSubQuery.get(), other->fSubQuery.get());
}

void TqvSqlCPExists::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fSubQuery = ReadQuery(aReader, true);
  SetPrepared(false);
}

// The sub-query must be set: this form stores no presence flag that could record a missing one.
void TqvSqlCPExists::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*fSubQuery);
}

// Also usable on an incomplete node, which prints as " EXISTS ()".
std::u16string TqvSqlCPExists::ToString() const
{
  return u" EXISTS (" + (fSubQuery ? fSubQuery->ToString() : std::u16string()) + u")";
}

// Visits the predicate before its sub-query; aIncludeQueries is handed on for VisitChild to apply.
void TqvSqlCPExists::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fSubQuery.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlCPUnique =====

IqvSqlTableExp& TqvSqlCPUnique::TableExp() const
{
  // The operand need not be a SELECT, which is why evaluation goes through this and not through
  // Select.
  auto* expression = platform::Supports<IqvSqlTableExp>(fSubQuery.get());
  if (!expression)
    throw platform::EAssertionFailed(u"The operand of TqvSqlCPUnique is no table expression");
  return *expression;
}

// A table expression that is no SELECT answers false and adds no columns.
bool TqvSqlCPUnique::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  auto* select = platform::Supports<IqvSqlSelect>(fSubQuery.get());
  return select && select->CollectTableColumns(aTable, aColumns);
}

// Without a context the answer is false, since DependsOnTable needs one by reference.
bool TqvSqlCPUnique::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return aContext && TableExp().DependsOnTable(*aContext, aTable);
}

void TqvSqlCPUnique::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!IsPrepared())
    Prepare(aContext);
  aValue = Variant(TableExp().IsUnique(aContext));
}

void TqvSqlCPUnique::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCPUnique>(aSource);
  fSubQuery = CloneChild(source.fSubQuery);
  SetPrepared(false);
}

bool TqvSqlCPUnique::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCPUnique>(aOther);
  return other && NodesEqual(fSubQuery.get(), other->fSubQuery.get());
}

void TqvSqlCPUnique::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fSubQuery = ReadQuery(aReader, false);
  SetPrepared(false);
}

void TqvSqlCPUnique::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*fSubQuery);
}

std::u16string TqvSqlCPUnique::ToString() const
{
  return u" UNIQUE (" + (fSubQuery ? fSubQuery->ToString() : std::u16string()) + u")";
}

void TqvSqlCPUnique::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fSubQuery.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlCPMatch =====

TqvSqlCPMatch::~TqvSqlCPMatch() = default;

// Takes ownership of the value and frees the former one.
void TqvSqlCPMatch::SetValue(TqvSqlSimpleExpression* aValue)
{
  fValue.reset(aValue);
  SetPrepared(false);
}

// The flag is set only after the open succeeds. If OpenSubquery throws, the predicate stays
// unprepared and the next GetValue tries again.
void TqvSqlCPMatch::Prepare(TqvSqlContext& aContext)
{
  Select().OpenSubquery(aContext, false);
  SetPrepared(true);
}

// Both operands are asked before the results are combined. Joining the calls directly with &&
// would skip the sub-query's columns whenever the value answers false.
bool TqvSqlCPMatch::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  bool value = fValue->CollectColumnsOfTable(aTable, aColumns);
  bool query = Select().CollectTableColumns(aTable, aColumns);
  return value && query;
}

void TqvSqlCPMatch::ClearOperands()
{
  fValue.reset();
  fSubQuery.reset();
}

bool TqvSqlCPMatch::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return fValue->ReferencesTableRef(aContext, aTable) || SubQueryReadsTableRef(aContext, aTable);
}

// The value is computed anew at each evaluation into fRowValue, then looked up in the sub-query.
// If the value is 7 and the column holds 7 twice, plain MATCH is TRUE and MATCH UNIQUE is FALSE.
void TqvSqlCPMatch::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!IsPrepared())
    Prepare(aContext);
  fValue->GetValue(aContext, fRowValue);
  aValue = Variant(Select().FindValue(aContext, fRowValue, fUnique));
}

// Looks at the value operand alone, as do the independence, reference and context questions that
// follow; the base class would have asked the sub-query for the last of these.
bool TqvSqlCPMatch::IsCorrelated(TqvSqlContext& aContext)
{
  return fValue->HasCorrelatedSubQuery(aContext);
}

bool TqvSqlCPMatch::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return fValue->IsIndependent(aContext, aColumnsAllowed);
}

bool TqvSqlCPMatch::ReferencesTable(std::u16string_view aTable)
{
  return fValue->ReferencesTable(aTable);
}

bool TqvSqlCPMatch::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fValue->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlCPMatch::DependsOnContext(TqvSqlContext& aContext)
{
  return fValue->DependsOnContext(aContext);
}

// Stops at the first operand that changes. When the value was rewritten the sub-query is left for
// a later call, so a caller who wants both reduced repeats until false comes back.
bool TqvSqlCPMatch::Rewrite()
{
  if (fValue->Rewrite()) {
    SetPrepared(false);
    return true;
  }
  return TqvSqlCPSubQueryBase::Rewrite();
}

// The value may not be set yet, hence the test.
void TqvSqlCPMatch::Unprepare()
{
  if (fValue)
    fValue->Unprepare();
  TqvSqlCPSubQueryBase::Unprepare();
}

// The returned type is dropped; the call is made so that the value works out its type.
void TqvSqlCPMatch::BindTypes(TqvSqlContext* aContext)
{
  fValue->GetResultType(aContext);
}

// fRowValue is not copied, as GetValue fills it before each lookup.
void TqvSqlCPMatch::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCPMatch>(aSource);
  fKind = source.fKind;
  fUnique = source.fUnique;
  fValue = CloneChild(source.fValue);
  fSubQuery = CloneChild(source.fSubQuery);
  SetPrepared(false);
}

// The kind counts here although it does not affect the result: MATCH PARTIAL and MATCH FULL differ
// in text and stored form.
bool TqvSqlCPMatch::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCPMatch>(aOther);
  return other && other->fKind == fKind && other->fUnique == fUnique && NodesEqual(fValue.get(), other->fValue.get()) &&
         NodesEqual(fSubQuery.get(), other->fSubQuery.get());
}

void TqvSqlCPMatch::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // Operands are cleared first, so one marked absent in the stream cannot leave its predecessor
  // behind.
  ClearOperands();
  int32_t kind = aReader.ReadInt32();
  // The range is tested before narrowing to a byte; otherwise a stored 256 would turn into 0 and
  // pass as a valid kind.
  if (kind < qvMatchNone || kind > qvMatchFull)
    TqvSqlPSMReader::RaiseIncompatible();
  fKind = static_cast<uint8_t>(kind);
  fUnique = aReader.ReadBoolean();
  if (aReader.ReadBoolean())
    fValue = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
  if (aReader.ReadBoolean())
    fSubQuery = ReadQuery(aReader, true);
  // Both operands are needed to evaluate.
  if (!fValue || !fSubQuery)
    TqvSqlPSMReader::RaiseIncompatible();
  SetPrepared(false);
}

// The order of fields and presence flags must match LoadFromPSM exactly.
void TqvSqlCPMatch::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(fKind);
  aWriter.WriteBoolean(fUnique);
  aWriter.WriteBoolean(fValue != nullptr);
  if (fValue)
    aWriter.WriteNode(*fValue);
  aWriter.WriteBoolean(fSubQuery != nullptr);
  if (fSubQuery)
    aWriter.WriteNode(*fSubQuery);
}

// A kind of none adds no word. A unique, partial match on x prints as x, then " MATCH UNIQUE
// PARTIAL(", the sub-query and a closing parenthesis.
std::u16string TqvSqlCPMatch::ToString() const
{
  std::u16string text = fValue ? fValue->ToString() : std::u16string();
  text += u" MATCH";
  if (fUnique)
    text += u" UNIQUE";
  if (fKind == qvMatchPartial)
    text += u" PARTIAL";
  else if (fKind == qvMatchFull)
    text += u" FULL";
  return text + u"(" + (fSubQuery ? fSubQuery->ToString() : std::u16string()) + u")";
}

void TqvSqlCPMatch::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fValue.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fSubQuery.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// The abstract base is left out, since no node is made of it directly.
void qvsqlCondExpSubQueryInitialize()
{
  RegisterSqlNodeClass(TqvSqlCPExists::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCPMatch::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCPUnique::ClassInfo);
}

}  // namespace quill
