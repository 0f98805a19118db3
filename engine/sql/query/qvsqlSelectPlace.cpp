// Where a SELECT lies in its statement and whether its result must be
// built anew on every use: the questions its result services, its
// sub-query uses and the row builder's plan ask of it, its column aliases,
// and the count of the queries a walk passed by (which the table references
// keep as well); with them the class record and the constructor, which
// every unit of the query reaches. Nothing here runs the query.
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlDataDefView.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"

namespace quill {

namespace {

// See TqvSqlSELECT::QueriesPassedBy.
thread_local uint64_t tQueriesPassedBy = 0;

bool InsideLoop(const TqvSqlNode* aNode)
{
  for (const TqvSqlNode* node = aNode; node; node = node->GetParent())
    if (node->InheritsFrom(TqvSqlWHILE::ClassInfo) || node->InheritsFrom(TqvSqlREPEAT::ClassInfo))
      return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The class record and construction
//
// Every unit of the query tests nodes against the class record, so it
// lives here, below them all, with the constructor its CreateNode calls.

QV_IMPLEMENT_SQL_NODE(TqvSqlSELECT, TqvSqlColumnListOwner)

TqvSqlSELECT::TqvSqlSELECT(TqvSqlNode* aParent)
    : TqvSqlColumnListOwner(aParent),
      fInternalTables(std::make_unique<TqvInternalTableRefList>()),
      fOrderByScope(std::make_unique<TqvSqlOrderByScope>()),
      fColumnsUnresolvedAt(TqvSqlFieldRef::ResolutionCount())
{
  MarkAnswersColumns();
  sLive.fetch_add(1, std::memory_order_relaxed);
}

int64_t TqvSqlSELECT::LiveCount() noexcept
{
  return sLive.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Walks that pass nested queries by

void TqvSqlSELECT::NoteQueryPassedBy() noexcept
{
  ++tQueriesPassedBy;
}

uint64_t TqvSqlSELECT::QueriesPassedBy() noexcept
{
  return tQueriesPassedBy;
}

// ---------------------------------------------------------------------------
// Aliases

int32_t TqvSqlSELECT::FindAlias(std::u16string_view aName) const
{
  for (const auto& [name, index] : fAliases)
    if (SqlNamesEqual(name, aName))
      return index;
  return -1;
}

// ---------------------------------------------------------------------------
// Where the query lies

TqvSqlSELECT* TqvSqlSELECT::EnclosingSelect(const TqvSqlNode* aNode)
{
  for (TqvSqlNode* node = aNode->GetParent(); node; node = node->GetParent())
    if (auto* select = platform::As<TqvSqlSELECT>(node))
      return select;
  return nullptr;
}

bool TqvSqlSELECT::IsNestedInStatement() const
{
  for (TqvSqlNode* node = GetParent(); node; node = node->GetParent())
    if (node->InheritsFrom(TqvSqlSELECT::ClassInfo) || node->InheritsFrom(TqvSqlUPDATE::ClassInfo) ||
        node->InheritsFrom(TqvSqlDELETE::ClassInfo) || node->InheritsFrom(TqvSqlINSERT::ClassInfo) ||
        node->InheritsFrom(TqvSqlCREATETRIGGER::ClassInfo))
      return true;
  return false;
}

bool TqvSqlSELECT::IsInsideRoutineOrLoop() const
{
  return SqlInsideRoutineOrLoop(GetParent());
}

bool TqvSqlSELECT::IsInsideLoop() const
{
  for (const TqvSqlNode* node = GetParent(); node; node = node->GetParent())
    if (node->InheritsFrom(TqvSqlWHILE::ClassInfo) || node->InheritsFrom(TqvSqlREPEAT::ClassInfo))
      return true;
  return false;
}

bool TqvSqlSELECT::IsInsideCreateView() const
{
  for (const TqvSqlNode* node = GetParent(); node; node = node->GetParent())
    if (node->InheritsFrom(TqvSqlCREATEVIEW::ClassInfo))
      return true;
  return false;
}

bool TqvSqlSELECT::IsInSubQuery() const
{
  const TqvSqlNode* parent = GetParent();
  return parent && (parent->InheritsFrom(TqvSqlFacSub::ClassInfo) ||
                    parent->InheritsFrom(TqvSqlAllOrAnyClause::ClassInfo) ||
                    parent->InheritsFrom(TqvSqlCPExists::ClassInfo) ||
                    parent->InheritsFrom(TqvSqlCPMatch::ClassInfo) || parent->InheritsFrom(TqvSqlInSub::ClassInfo));
}

// ---------------------------------------------------------------------------
// Whether the result is built anew

bool TqvSqlSELECT::UsesVariables(TqvSqlContext& aContext)
{
  if (fUsesVariables < 0) {
    if (!fBound)
      Bind(false, aContext);
    bool uses = Where() && Where()->DependsOnContext(aContext);
    if (!uses && fSelection)
      uses = fSelection->DependsOnContext(aContext);
    fUsesVariables = uses ? 1 : 0;
  }
  return fUsesVariables == 1;
}

bool TqvSqlSELECT::MustReevaluate(TqvSqlContext& aContext)
{
  if (fCorrelated || aContext.ReEvaluate || UsesVariables(aContext))
    return true;
  // Inside a loop or a SET statement: where the query stands, looked up
  // once while it stays bound (asked for every use of a sub-query).
  if (fInLoopOrSet < 0) {
    bool inside = InsideLoop(this);
    for (const TqvSqlNode* node = GetParent(); node && !inside; node = node->GetParent())
      inside = node->InheritsFrom(TqvSqlSETStatement::ClassInfo);
    fInLoopOrSet = inside ? 1 : 0;
  }
  return fInLoopOrSet == 1;
}

}  // namespace quill
