// The row builder's planner: access paths, join order, automatic join
// indices and the order checks.
//
// For each OR term of the condition the planner builds an ordered list of
// the term's tables, innermost first. Two ordering passes move tables from a
// working list into it: the first takes tables with exactly one usable
// relation, the second those with one or more. In each iteration every
// waiting table gets its best key relation over its factors and indices
// (CompareKeyDepth), the best table among them is chosen (CompareWithPrevious,
// ChooseBetterTable: the larger estimate becomes the inner, key-read table),
// and it enters the list: at the outer end when its key values read no
// placed table, innermost when they do. Tables left over end outermost, the
// first FROM table last. When that leaves more than one table that is
// neither read by key nor joined to a table outside it (each a cross
// product of the loops inside it), a connected order is planned too, from
// the outermost loop inwards, each table entering once the tables its key
// values read are placed; it is taken when it leaves fewer such tables.
// Two rules keep the loops sound:
//   - a key relation's values may read only tables outside it in the loops:
//     a relation reading a placed table is refused when a placed relation
//     reads the new table (a dependency cycle);
//   - the preserved side of an outer join is never read through a key (its
//     rows must all come).
//
// Automatic join indices: a table that no term reaches through a key gets
// two-column indices over pairs of its "=" and IN columns (or single-column
// ones over the first six when there are four or more), named
// "$AUTO_JOIN_INDEX#" + the first free number; a temporary table gets them
// added (AddIndex), any other table as sort copies (CreateIndex). A system
// table is copied into its backing table first, whose indices it then uses.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/sql/ddl/qvsqlDicTables.h"
#include "engine/sql/ddl/qvsqlProxiesField.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpIs.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

constexpr char16_t kSixtyDashes[] = u"------------------------------------------------------------";
constexpr char16_t kThirtyTwoDashes[] = u"--------------------------------";

std::u16string PlanNodeText(const TqvSqlNode* aNode)
{
  return aNode ? platform::Trim(aNode->ToString()) : std::u16string();
}

std::u16string PlanInt(int64_t aValue)
{
  const std::string text = std::to_string(aValue);
  return std::u16string(text.begin(), text.end());
}

bool IsIndexUsable(TqvSqlRelOp aOp) noexcept
{
  return aOp == qvRelOpEqual || aOp == qvRelOpLessEqual || aOp == qvRelOpLess || aOp == qvRelOpGreater ||
         aOp == qvRelOpGreaterEqual || aOp == qvRelOpStartsWith || aOp == qvRelOpIn;
}

bool IsUpperBound(TqvSqlRelOp aOp) noexcept
{
  return aOp == qvRelOpLessEqual || aOp == qvRelOpLess;
}

bool IsLowerBound(TqvSqlRelOp aOp) noexcept
{
  return aOp == qvRelOpGreater || aOp == qvRelOpGreaterEqual;
}

// The column types an automatic join index is made over.
bool IsJoinIndexType(TqvFieldType aType) noexcept
{
  if (SqlIsIntegerType(aType))
    return true;
  switch (aType) {
    case qvtChar:
    case qvtWideChar:
    case qvtDate:
    case qvtTime:
    case qvtDateTime:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
    case qvtGuid:
      return true;
    default:
      return false;
  }
}

// "$AUTO_JOIN_INDEX#" + the first number from 1 that names no index of
// aTable.
std::u16string NextAutoIndexName(IqvSqlTableProxy* aTable)
{
  std::u16string name = u"$AUTO_JOIN_INDEX#1";
  for (int32_t n = 2; aTable->HasIndex(name); ++n)
    name = u"$AUTO_JOIN_INDEX#" + PlanInt(n);
  return name;
}

// Whether a key value (an expression or an IN list) reads aTable.
bool ValueReads(TqvSqlContext& aContext, TqvSqlNode* aValue, IqvSqlTableProxy* aTable)
{
  TqvSqlProxyTableRef ref(aTable);
  if (auto* expression = platform::As<TqvSqlSimpleExpression>(aValue))
    return expression->ReferencesTableRef(&aContext, &ref);
  if (auto* list = platform::As<TqvSqlSimpleExpressionList>(aValue))
    return list->ReferencesTableRef(&aContext, &ref);
  return false;
}

// Whether a factor reads aTable (false when the question raises).
bool FactorReads(TqvSqlContext& aContext, TqvSqlCondFactor* aFactor, IqvSqlTableProxy* aTable)
{
  TqvSqlProxyTableRef ref(aTable);
  try {
    return aFactor->ReferencesTableRef(&aContext, &ref);
  } catch (const std::exception&) {
    return false;
  }
}

bool IsConstantValue(TqvSqlContext& aContext, TqvSqlNode* aValue)
{
  auto* expression = platform::As<TqvSqlSimpleExpression>(aValue);
  return expression && (expression->IsConstant(aContext) || expression->IsParameter());
}

bool IsNullLiteralValue(TqvSqlNode* aValue)
{
  auto* expression = platform::As<TqvSqlSimpleExpression>(aValue);
  return expression && expression->IsNullLiteral();
}

}  // namespace

// The planner's own records (named, so that the planning pass may hold
// them).
namespace qvsqlplan {

// A factor as a key condition on a table.
struct TKeyCondition {
  IqvSqlFieldProxy* Field = nullptr;
  TqvSqlRelOp Operator = qvRelOpNone;
  TqvSqlNode* Value = nullptr;
  bool SameCase = false;
  bool NullMatch = false;
};

}  // namespace qvsqlplan

namespace {

using qvsqlplan::TKeyCondition;

// Whether a key of aKey's type holds a value of aValue's type exactly: a
// range over a value the key would round or convert (2.5 on an integer
// key, a date and time on a date key, a number on a text key) misses rows
// or finds wrong ones.
bool KeyHoldsType(TqvFieldType aKey, TqvFieldType aValue) noexcept
{
  if (aKey == aValue)
    return true;
  if (SqlIsIntegerType(aKey))
    return SqlIsIntegerType(aValue);
  if (SqlIsStringType(aKey))
    return SqlIsStringType(aValue);
  switch (aKey) {
    case qvtDouble:
    case qvtExtended:
    case qvtCurrency:
    case qvtBCD:
    case qvtFmtBCD:
      return SqlIsIntegerType(aValue) && aValue != qvtInt64 && aValue != qvtRecRev;
    case qvtDateTime:
      return aValue == qvtDate;
    default:
      return false;
  }
}

bool KeyHoldsValue(TqvSqlContext& aContext, IqvSqlFieldProxy* aField, TqvSqlNode* aValue)
{
  try {
    const TqvFieldType key = aField->GetDataType();
    if (auto* list = platform::As<TqvSqlSimpleExpressionList>(aValue)) {
      for (int32_t i = 0; i < list->GetCount(); ++i) {
        TqvSqlSimpleExpression* item = list->GetExpression(i);
        if (!item->IsNullLiteral() && !KeyHoldsType(key, item->GetDataType(&aContext)))
          return false;
      }
      return true;
    }
    auto* expression = platform::As<TqvSqlSimpleExpression>(aValue);
    if (!expression)
      return true;  // an IN sub-query: its values are compared one by one
    return expression->IsNullLiteral() || KeyHoldsType(key, expression->GetDataType(&aContext));
  } catch (const std::exception&) {
    return false;
  }
}

// The factor names a column of aTable and a value that does not read the
// table itself (also through an unqualified column: the question goes by
// the columns' bound tables), or the key would be computed before the
// table has a row. The factor's answer refuses such a value itself (the
// same question as ValueReads).
bool KeyColumnAndValueOf(TqvSqlContext& aContext, TqvSqlCondFactor* aFactor, IqvSqlTableProxy* aTable,
                         TKeyCondition& aCondition)
{
  bool direct = true;
  return aFactor->GetKeyCondition(&aContext, aTable, direct, aCondition.Field, aCondition.Operator, aCondition.Value,
                                  aCondition.SameCase, aCondition.NullMatch) &&
         aCondition.Field && aCondition.Value;
}

// That, and the key must hold the value's type exactly.
bool KeyConditionOf(TqvSqlContext& aContext, TqvSqlCondFactor* aFactor, IqvSqlTableProxy* aTable,
                    TKeyCondition& aCondition)
{
  return KeyColumnAndValueOf(aContext, aFactor, aTable, aCondition) &&
         KeyHoldsValue(aContext, aCondition.Field, aCondition.Value);
}

// The same for the planner's own questions: a factor the analysis cannot
// answer (its preparation refuses what evaluation still handles) is no key
// condition, and the term checks it row by row as before.
bool TryKeyConditionOf(TqvSqlContext& aContext, TqvSqlCondFactor* aFactor, IqvSqlTableProxy* aTable,
                       TKeyCondition& aCondition, bool aPrepare)
{
  try {
    if (aPrepare)
      aFactor->PrepareConstant(aContext);
    return KeyConditionOf(aContext, aFactor, aTable, aCondition);
  } catch (const std::exception&) {
    return false;
  }
}

int32_t FieldNumberOf(IqvSqlTableProxy* aTable, IqvSqlFieldProxy* aField)
{
  // A table's field proxy knows its place in the table's list; a field of
  // another table (or another kind) is searched for as before.
  if (aField && aField->IsCursorField()) {
    const int32_t index = static_cast<TqvSqlFieldProxy*>(aField)->GetIndex();
    if (index >= 0 && index < aTable->GetFieldCount() && aTable->GetFieldUnchecked(index) == aField)
      return index;
  }
  for (int32_t f = 0; f < aTable->GetFieldCount(); ++f)
    if (aTable->GetFieldUnchecked(f) == aField)
      return f;
  return -1;
}

}  // namespace

namespace qvsqlplan {

struct TIndexInfo {
  int32_t Duplicates = 2;
  std::u16string Description;
  std::vector<TqvSqlIndexSegmentInfo> Segments;
  bool Filtered = false;
};

}  // namespace qvsqlplan

namespace {

using qvsqlplan::TIndexInfo;

bool ReadIndexInfo(IqvSqlTableProxy* aTable, std::u16string_view aName, TIndexInfo& aInfo)
{
  aInfo.Segments.clear();
  return aTable->GetIndexInfo(aName, aInfo.Duplicates, aInfo.Description, aInfo.Segments, aInfo.Filtered);
}

// The proxy's column of field number aFieldNo, "" when none.
std::u16string PlanColumnName(IqvSqlTableProxy* aTable, int32_t aFieldNo)
{
  if (aFieldNo < 0 || aFieldNo >= aTable->GetFieldCount())
    return u"";
  return aTable->GetFieldUnchecked(aFieldNo)->GetName();
}

}  // namespace

namespace qvsqlplan {

// The answers the analysis of one condition asks for again and again: in
// each round of an ordering pass every waiting table asks each factor of
// its term whether it is a key condition on it, which indices serve the
// column and what their segments are. Nothing these answers depend on
// changes while the condition is analysed (the factors are prepared by the
// first question that prepares, the tables keep their indices), so each is
// worked out once per analysis.
class TPlanMemo {
 public:
  struct TKeyAnswer {
    bool Known = false;
    bool Found = false;
    // The parts before the type check passed (KeyColumnAndValueOf), and
    // they answered without raising.
    bool Named = false;
    bool Answered = false;
    int32_t FieldNo = -1;
    TKeyCondition Condition;
    // The factor's predicate when the answer was worked out.
    const TqvSqlCP* Predicate = nullptr;
  };

  // Starts the questions about aTerm's factors: a factor belongs to one
  // term, so the answers are kept per term, by factor number. The room of
  // the previous term's answers is kept for this one.
  void BeginTerm(TqvSqlCondTerm* aTerm)
  {
    fTerm = aTerm;
    fFactorCount = size_t(aTerm->GetFactorCount());
    fPrepared.assign(fFactorCount, 0);
    fShapeKnown.assign(fFactorCount, -1);
    fUntouched.assign(fFactorCount, 0);
    if (fShapes.size() < fFactorCount)
      fShapes.resize(fFactorCount);
    fTableCount = 0;
    fLastTable = nullptr;
    fLastAnswers = nullptr;
  }

  // TryKeyConditionOf for factor aFactor of the term, answered once per
  // table and state of the factor's preparation (the answer after it taken
  // from the one before where the preparation keeps that, KeepsKeyAnswer).
  // The answer stays where it is while the term is planned; nullptr when
  // the preparation asked for raises (the factor is no key condition then).
  const TKeyAnswer* Answer(TqvSqlContext& aContext, int32_t aFactor, IqvSqlTableProxy* aTable, bool aPrepare)
  {
    const size_t factor = size_t(aFactor);
    if (aPrepare && !fPrepared[factor] && !Prepare(aContext, aFactor))
      return nullptr;
    TKeyAnswer& answer = Answers(aTable)[factor].ByPreparation[fPrepared[factor]];
    if (!answer.Known)
      Work(aContext, aFactor, aTable, answer);
    return &answer;
  }

  // The factors of the term a search for key relations on aTable must
  // look at, in term order; nullptr until a search told them (SetKeyCandidates).
  // A factor whose prepared answer on the table is no key condition with
  // an index-usable operator stays so while the term is planned (its
  // preparation is done once and its answer kept), so a later search of
  // the same table passes over it.
  const std::vector<int32_t>* KeyCandidates(IqvSqlTableProxy* aTable)
  {
    const TCandidates& candidates = fCandidates[Slot(aTable)];
    return candidates.Known ? &candidates.Factors : nullptr;
  }
  // aFactors: every factor of the term but those a search found to be no
  // such key condition after their preparation.
  void SetKeyCandidates(IqvSqlTableProxy* aTable, const std::vector<int32_t>& aFactors)
  {
    TCandidates& candidates = fCandidates[Slot(aTable)];
    candidates.Factors = aFactors;
    candidates.Known = true;
  }
  // Empty room to collect the factors a key relation takes in.
  std::vector<TqvSqlCondFactor*>& TakenRoom()
  {
    fTakenRoom.clear();
    return fTakenRoom;
  }
  // The room of a term's pass lists (TPlanPass), lent to each pass in turn
  // and taken back empty: the terms of a large condition are planned one
  // after the other.
  struct TPassRoom {
    std::vector<std::unique_ptr<TqvSqlRowRange>> Working;
    std::vector<std::pair<const TqvSqlRowRange*, uint64_t>> Found;
    std::vector<uint8_t> RelationFactors;
    std::vector<IqvSqlTableProxy*> Placed;
  };
  TPassRoom& PassRoom() noexcept { return fPassRoom; }
  // Empty room to collect a search's candidates in.
  std::vector<int32_t>& CandidateRoom()
  {
    fCandidateRoom.clear();
    return fCandidateRoom;
  }

  // The same as a key condition; aFieldNo is the key column's field number
  // (-1 when the factor is no key condition on the table).
  bool KeyCondition(TqvSqlContext& aContext, int32_t aFactor, IqvSqlTableProxy* aTable, TKeyCondition& aCondition,
                    bool aPrepare, int32_t* aFieldNo = nullptr)
  {
    const TKeyAnswer* answer = Answer(aContext, aFactor, aTable, aPrepare);
    if (!answer)
      return false;
    aCondition = answer->Condition;
    if (aFieldNo)
      *aFieldNo = answer->Found ? answer->FieldNo : -1;
    return answer->Found;
  }

  // ReadIndexInfo, once per table and index: the description as read, and
  // in aRead whether it could be read.
  const TIndexInfo& IndexInfo(IqvSqlTableProxy* aTable, const std::u16string& aName, bool& aRead)
  {
    const TIndexAnswer& answer = IndexAnswer(aTable, aName);
    aRead = answer.Read;
    return answer.Info;
  }
  // The same for a name of a list IndicesForField answered: such a name
  // stays where it is while the memo lives, so it is known by its place.
  const TIndexInfo& ListedIndexInfo(IqvSqlTableProxy* aTable, const std::u16string& aName, bool& aRead)
  {
    for (const TListedIndex& listed : fListedIndices)
      if (listed.Name == &aName) {
        aRead = listed.Answer->Read;
        return listed.Answer->Info;
      }
    const TIndexAnswer& answer = IndexAnswer(aTable, aName);
    fListedIndices.push_back({&aName, &answer});
    aRead = answer.Read;
    return answer.Info;
  }

  // The table's FindIndexesForField, once per column and question.
  const std::vector<std::u16string>& IndicesForField(TqvSqlTableProxy* aTable, TqvSqlFieldProxy* aField,
                                                     bool aIgnoreCase, bool aNullsWanted, bool aRange)
  {
    // A few columns are asked about per analysis: a list again.
    for (const TFieldIndices& known : fFieldIndices)
      if (known.Field == aField && known.Table == aTable && known.IgnoreCase == aIgnoreCase &&
          known.NullsWanted == aNullsWanted && known.Range == aRange)
        return *known.Names;
    auto names = std::make_unique<std::vector<std::u16string>>();
    aTable->FindIndexesForField(aField, aIgnoreCase, aNullsWanted, aRange, *names);
    fFieldIndices.push_back({aTable, aField, aIgnoreCase, aNullsWanted, aRange, std::move(names)});
    return *fFieldIndices.back().Names;
  }

  // ValueReads and FactorReads, once per value or factor and table: the
  // loops ask them of every placed or waiting table again after each move,
  // and nothing they depend on changes while the condition is analysed.
  bool ValueReads(TqvSqlContext& aContext, TqvSqlNode* aValue, IqvSqlTableProxy* aTable)
  {
    int8_t& known = Known(fValueReads[aValue], aTable);
    if (known < 0)
      known = quill::ValueReads(aContext, aValue, aTable) ? 1 : 0;
    return known != 0;
  }
  bool FactorReads(TqvSqlContext& aContext, TqvSqlCondFactor* aFactor, IqvSqlTableProxy* aTable)
  {
    int8_t& known = Known(fFactorReads[aFactor], aTable);
    if (known < 0)
      known = quill::FactorReads(aContext, aFactor, aTable) ? 1 : 0;
    return known != 0;
  }

  // The builder's tables aValue reads (ValueReads of each), worked out once
  // per value; nullptr when a question raises (the caller asks table by
  // table then, as the questions come).
  const std::vector<IqvSqlTableProxy*>* TablesRead(TqvSqlContext& aContext, TqvSqlNode* aValue,
                                                   const std::vector<IqvSqlTableProxy*>& aTables)
  {
    auto found = fTablesRead.find(aValue);
    if (found == fTablesRead.end()) {
      std::optional<std::vector<IqvSqlTableProxy*>> read(std::in_place);
      try {
        for (IqvSqlTableProxy* table : aTables)
          if (ValueReads(aContext, aValue, table))
            read->push_back(table);
      } catch (const std::exception&) {
        read.reset();
      }
      found = fTablesRead.emplace(aValue, std::move(read)).first;
    }
    return found->second ? &*found->second : nullptr;
  }

  // An empty relation to fill: the one a comparison dropped last, its
  // segments' and name's room kept, or a new one. The candidates of every
  // factor and index are built one after the other and all but one lose.
  std::unique_ptr<TqvSqlKeyRelation> TakeRelation()
  {
    if (!fSpareRelation)
      return std::make_unique<TqvSqlKeyRelation>();
    fSpareRelation->ClearSegments();
    return std::move(fSpareRelation);
  }
  // A candidate that lost its comparison (nullptr: none).
  void GiveBackRelation(std::unique_ptr<TqvSqlKeyRelation> aRelation)
  {
    if (aRelation)
      fSpareRelation = std::move(aRelation);
  }

 private:
  // A factor's answers before and after its preparation by this analysis.
  struct TKeyAnswers {
    TKeyAnswer ByPreparation[2];
  };
  struct TIndexAnswer {
    IqvSqlTableProxy* Table = nullptr;
    std::u16string Name;
    bool Read = false;
    TIndexInfo Info;
  };
  struct TListedIndex {
    const std::u16string* Name;
    const TIndexAnswer* Answer;
  };
  struct TFieldIndices {
    TqvSqlTableProxy* Table;
    TqvSqlFieldProxy* Field;
    bool IgnoreCase;
    bool NullsWanted;
    bool Range;
    // Its own allocation: the names stay where they are (ListedIndexInfo).
    std::unique_ptr<std::vector<std::u16string>> Names;
  };

  const TIndexAnswer& IndexAnswer(IqvSqlTableProxy* aTable, const std::u16string& aName)
  {
    // An analysis reads the indices of a few tables: a list is searched
    // faster than a tree keyed by copies of the names.
    for (const std::unique_ptr<TIndexAnswer>& known : fIndices)
      if (known->Table == aTable && known->Name == aName)
        return *known;
    auto answer = std::make_unique<TIndexAnswer>();
    answer->Table = aTable;
    answer->Name = aName;
    answer->Read = ReadIndexInfo(aTable, aName, answer->Info);
    fIndices.push_back(std::move(answer));
    return *fIndices.back();
  }

  // The answer about aTable among aAnswers (by the table's number in this
  // analysis; -1: not asked yet).
  int8_t& Known(std::vector<int8_t>& aAnswers, IqvSqlTableProxy* aTable)
  {
    const size_t slot = fTableSlots.try_emplace(aTable, fTableSlots.size()).first->second;
    if (slot >= aAnswers.size())
      aAnswers.resize(slot + 1, -1);
    return aAnswers[slot];
  }

  // The factor's preparation by this analysis; false when it raises (the
  // factor stays unprepared for the analysis' questions).
  bool Prepare(TqvSqlContext& aContext, int32_t aFactor)
  {
    TqvSqlCondFactor* factor = fTerm->GetFactor(aFactor);
    const TComparison* plainShape = Shape(aContext, aFactor);
    const bool plain = plainShape != nullptr;
    bool alike = false;
    try {
      alike = plain && PreparedAlike(aContext, *plainShape);
    } catch (const std::exception&) {
      alike = false;  // prepared and not remembered, as any other factor
    }
    if (alike) {
      // A comparison of the same columns and literals was prepared without
      // raising, so this one would be too. Its answers come out the same
      // unprepared (KeepsKeyAnswer): the preparation waits for the
      // factor's first evaluation, which most copies never see.
      fPrepared[size_t(aFactor)] = 1;
      fUntouched[size_t(aFactor)] = 1;
      return true;
    }
    try {
      factor->PrepareConstant(aContext);
    } catch (const std::exception&) {
      return false;
    }
    if (plain) {
      TComparison shape = *plainShape;
      uint32_t& last = fLastShape[ShapeBucket(shape.Tag)];
      shape.Next = last;
      fPreparedShapes.push_back(shape);
      last = uint32_t(fPreparedShapes.size());
    }
    fPrepared[size_t(aFactor)] = 1;
    return true;
  }

  // A comparison without ALL or ANY of a bound column of a table of the
  // statement with another such column or a literal other than NULL (in
  // either order; never constant): its preparation
  // works out and checks the sides' types and locales and reads nothing
  // else, so whether it raises follows from the operator, the columns, the
  // literals and the signs.
  struct TComparison {
    // The operator, columns, signs and literal kinds mixed: shapes of
    // different tags differ.
    uint64_t Tag = 0;
    // The number of the shape remembered before this one in its bucket
    // (fLastShape; 0: none).
    uint32_t Next = 0;
    TqvSqlRelOp Operator = qvRelOpNone;
    struct TSide {
      IqvSqlFieldProxy* Field = nullptr;  // a column's
      TqvSqlNode* Literal = nullptr;      // else a literal's
      bool Minus = false;
    } Left, Right;
  };
  // The factor's comparison shape (PlainComparison), worked out once per
  // term; nullptr when the factor is no plain comparison or the question
  // raises.
  const TComparison* Shape(TqvSqlContext& aContext, int32_t aFactor)
  {
    const size_t factor = size_t(aFactor);
    int8_t& known = fShapeKnown[factor];
    if (known < 0) {
      known = 0;
      try {
        known = PlainComparison(aContext, fTerm->GetFactor(aFactor), fShapes[factor]) ? 1 : 0;
      } catch (const std::exception&) {
        known = 0;
      }
    }
    return known ? &fShapes[factor] : nullptr;
  }

  // The key question of a comparison of one column with a literal depends
  // on the operator, the column (its field proxy and sign), the side it is
  // on, the factor's NOT and the table; the literal is the value whatever
  // it holds. Such answers are worked out once per analysis and given to
  // the other copies of the comparison with their own literal as the value
  // (the type check is asked of each copy).
  struct TSharedKey {
    TqvSqlRelOp Operator = qvRelOpNone;
    IqvSqlFieldProxy* Column = nullptr;
    bool ColumnRight = false;
    bool ColumnMinus = false;
    bool Not = false;
    IqvSqlTableProxy* Table = nullptr;
    // The answer: the value is the literal side when named.
    bool Named = false;
    int32_t FieldNo = -1;
    TKeyCondition Condition;
    uint32_t Next = 0;  // the entry before in its bucket (place + 1; 0: none)
  };
  static bool ColumnAndLiteral(const TComparison& aShape) noexcept
  {
    return (aShape.Left.Field != nullptr) != (aShape.Right.Field != nullptr);
  }
  static size_t SharedBucket(const TComparison& aShape, bool aNot, const IqvSqlTableProxy* aTable) noexcept
  {
    const IqvSqlFieldProxy* column = aShape.Left.Field ? aShape.Left.Field : aShape.Right.Field;
    uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(column)) ^ (uint64_t(reinterpret_cast<uintptr_t>(aTable)) << 7)) +
                 uint64_t(aShape.Operator) * 2 + (aShape.Left.Field ? 0 : 1) + (aNot ? 64 : 0);
    h *= 0x9E3779B97F4A7C15ull;
    return size_t(h >> 58);
  }
  TSharedKey* FindSharedKey(const TComparison& aShape, bool aNot, IqvSqlTableProxy* aTable)
  {
    const bool right = aShape.Left.Field == nullptr;
    const TComparison::TSide& column = right ? aShape.Right : aShape.Left;
    for (uint32_t n = fLastShared[SharedBucket(aShape, aNot, aTable)]; n != 0; n = fSharedKeys[n - 1].Next) {
      TSharedKey& key = fSharedKeys[n - 1];
      if (key.Column == column.Field && key.Table == aTable && key.Operator == aShape.Operator &&
          key.ColumnRight == right && key.ColumnMinus == column.Minus && key.Not == aNot)
        return &key;
    }
    return nullptr;
  }
  void AddSharedKey(const TComparison& aShape, bool aNot, IqvSqlTableProxy* aTable, const TKeyAnswer& aAnswer)
  {
    const bool right = aShape.Left.Field == nullptr;
    const TComparison::TSide& column = right ? aShape.Right : aShape.Left;
    TSharedKey key;
    key.Operator = aShape.Operator;
    key.Column = column.Field;
    key.ColumnRight = right;
    key.ColumnMinus = column.Minus;
    key.Not = aNot;
    key.Table = aTable;
    key.Named = aAnswer.Named;
    key.FieldNo = aAnswer.FieldNo;
    key.Condition = aAnswer.Condition;
    key.Condition.Value = nullptr;
    uint32_t& last = fLastShared[SharedBucket(aShape, aNot, aTable)];
    key.Next = last;
    fSharedKeys.push_back(key);
    last = uint32_t(fSharedKeys.size());
  }

  static bool PlainSide(TqvSqlContext& aContext, const TqvSqlSimpleExpression* aSide, TComparison::TSide& aInto)
  {
    const TqvSqlFac* factor = aSide->GetSingleFactor();
    if (!factor)
      return false;
    aInto.Minus = factor->GetUnaryMinus();
    const platform::TClass& type = factor->ClassType();
    if (&type == &TqvSqlFacColumn::ClassInfo) {
      TqvSqlFieldRef* ref = static_cast<const TqvSqlFacColumn*>(factor)->GetFieldRef();
      if (!ref || !ref->IsResolved())
        return false;
      aInto.Field = ref->GetFieldProxy(&aContext, false);
      return aInto.Field != nullptr;
    }
    if (&type == &TqvSqlFacLit::ClassInfo && !factor->IsNullLiteral()) {
      aInto.Literal = static_cast<const TqvSqlFacLit*>(factor)->GetOperand();
      return aInto.Literal != nullptr;
    }
    return false;
  }
  static bool PlainComparison(TqvSqlContext& aContext, TqvSqlCondFactor* aFactor, TComparison& aShape)
  {
    const TqvSqlCP* predicate = aFactor->GetPredicate();
    if (!predicate || &predicate->ClassType() != &TqvSqlCPSimple::ClassInfo)
      return false;
    const auto* simple = static_cast<const TqvSqlCPSimple*>(predicate);
    if (simple->GetClause() || !simple->GetLeft() || !simple->GetRight() || simple->GetOperator() == qvRelOpNone)
      return false;
    aShape.Operator = simple->GetOperator();
    if (!PlainSide(aContext, simple->GetLeft(), aShape.Left) ||
        !PlainSide(aContext, simple->GetRight(), aShape.Right) || (!aShape.Left.Field && !aShape.Right.Field))
      return false;
    const auto mix = [](uint64_t aTag, uint64_t aValue) -> uint64_t { return (aTag ^ aValue) * 0x9E3779B97F4A7C15ull; };
    const auto side = [&](const TComparison::TSide& aSide) -> uint64_t {
      if (aSide.Field)
        return uint64_t(reinterpret_cast<uintptr_t>(aSide.Field));
      const platform::TClass& type = aSide.Literal->ClassType();
      const uint64_t kind = uint64_t(reinterpret_cast<uintptr_t>(&type)) + (aSide.Minus ? 1 : 0);
      if (&type == &TqvSqlIntegerLiteral::ClassInfo)
        return mix(kind, uint64_t(static_cast<const TqvSqlIntegerLiteral*>(aSide.Literal)->Value()));
      if (&type == &TqvSqlFloatLiteral::ClassInfo) {
        platform::Variant value;
        static_cast<TqvSqlFloatLiteral*>(aSide.Literal)->GetValue(aContext, value);
        const double number = value.IsNull() ? 0.0 : value.AsDouble();
        uint64_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        return mix(kind, bits);
      }
      return kind;
    };
    aShape.Tag = mix(mix(mix(uint64_t(aShape.Operator) + (aShape.Left.Minus ? 256 : 0), side(aShape.Left)),
                         side(aShape.Right)),
                     aShape.Right.Minus ? 1 : 0);
    return true;
  }
  static bool SameSide(TqvSqlContext& aContext, const TComparison::TSide& a, const TComparison::TSide& b)
  {
    if (a.Minus != b.Minus || a.Field != b.Field || !a.Literal != !b.Literal)
      return false;
    if (!a.Literal)
      return true;
    return &a.Literal->ClassType() == &b.Literal->ClassType() && a.Literal->IsEqual(*b.Literal) &&
           a.Literal->GetDataType(&aContext) == b.Literal->GetDataType(&aContext) &&
           static_cast<TqvSqlLiteral*>(a.Literal)->GetLocale(&aContext) ==
               static_cast<TqvSqlLiteral*>(b.Literal)->GetLocale(&aContext);
  }
  static size_t ShapeBucket(uint64_t aTag) noexcept { return size_t(aTag >> 56); }
  // Whether a comparison of aShape's outcome was prepared without raising.
  bool PreparedAlike(TqvSqlContext& aContext, const TComparison& aShape)
  {
    for (uint32_t n = fLastShape[ShapeBucket(aShape.Tag)]; n != 0; n = fPreparedShapes[n - 1].Next) {
      const TComparison& prepared = fPreparedShapes[n - 1];
      if (prepared.Tag == aShape.Tag && SameOutcome(aContext, aShape, prepared))
        return true;
    }
    return false;
  }
  static bool SameOutcome(TqvSqlContext& aContext, const TComparison& a, const TComparison& b)
  {
    return a.Operator == b.Operator && SameSide(aContext, a.Left, b.Left) && SameSide(aContext, a.Right, b.Right);
  }

  void Work(TqvSqlContext& aContext, int32_t aFactor, IqvSqlTableProxy* aTable, TKeyAnswer& aAnswer)
  {
    TqvSqlCondFactor* factor = fTerm->GetFactor(aFactor);
    aAnswer.Known = true;
    aAnswer.Predicate = factor->GetPredicate();
    const TKeyAnswer& before = Answers(aTable)[size_t(aFactor)].ByPreparation[0];
    if (&aAnswer != &before && KeepsKeyAnswer(before, aAnswer.Predicate)) {
      // Only the types may have changed: the type check alone is asked
      // again (a factor counted as prepared without its preparation has
      // kept its types).
      aAnswer.Condition = before.Condition;
      aAnswer.Named = before.Named;
      aAnswer.Found = before.Named && (fUntouched[size_t(aFactor)]
                                           ? before.Found
                                           : KeyHoldsValue(aContext, aAnswer.Condition.Field, aAnswer.Condition.Value));
      aAnswer.FieldNo = before.FieldNo;
    } else {
      const TComparison* shape = Shape(aContext, aFactor);
      if (shape && !ColumnAndLiteral(*shape))
        shape = nullptr;
      auto* simple = shape ? static_cast<const TqvSqlCPSimple*>(aAnswer.Predicate) : nullptr;
      if (shape) {
        if (const TSharedKey* shared = FindSharedKey(*shape, factor->GetNot(), aTable)) {
          aAnswer.Condition = shared->Condition;
          aAnswer.Named = shared->Named;
          aAnswer.FieldNo = shared->FieldNo;
          aAnswer.Answered = true;
          if (shared->Named) {
            TqvSqlSimpleExpression* literal = shared->ColumnRight ? simple->GetLeft() : simple->GetRight();
            aAnswer.Condition.Value = literal;
            // KeyHoldsValue of a literal side: a simple expression and no
            // NULL literal (PlainSide), so only the types are compared.
            try {
              aAnswer.Found = KeyHoldsType(aAnswer.Condition.Field->GetDataType(), literal->GetDataType(&aContext));
            } catch (const std::exception&) {
              aAnswer.Found = false;
            }
          } else {
            aAnswer.Found = false;
          }
          return;
        }
      }
      try {
        aAnswer.Named = KeyColumnAndValueOf(aContext, factor, aTable, aAnswer.Condition);
        aAnswer.Found = aAnswer.Named && KeyHoldsValue(aContext, aAnswer.Condition.Field, aAnswer.Condition.Value);
        aAnswer.Answered = true;
      } catch (const std::exception&) {
        aAnswer.Named = aAnswer.Found = false;
      }
      if (aAnswer.Named)
        aAnswer.FieldNo = FieldNumberOf(aTable, aAnswer.Condition.Field);
      // Kept for the other copies when the answer names the literal side
      // (or nothing) as its value.
      if (shape && aAnswer.Answered) {
        const TqvSqlNode* literal = shape->Left.Field ? static_cast<const TqvSqlNode*>(simple->GetRight())
                                                      : static_cast<const TqvSqlNode*>(simple->GetLeft());
        if (aAnswer.Named ? aAnswer.Condition.Value == literal : aAnswer.Condition.Value == nullptr)
          AddSharedKey(*shape, factor->GetNot(), aTable, aAnswer);
      }
    }
  }

  // Whether a factor's answer from before its preparation holds after it
  // but for the type check: the preparation of a plain comparison, an IN
  // test or an IS test keeps the predicate, its operator and its operand
  // nodes (an IN test's list, an IS test's key literal), and the columns
  // are found as before; what it works out and checks is types, which only
  // the type check reads. An IS NULL test on a column that turns into its
  // filter form is a new predicate and is asked again, and so is any other
  // predicate, whose preparation may change more.
  static bool KeepsKeyAnswer(const TKeyAnswer& aBefore, const TqvSqlCP* aPredicate)
  {
    if (!aBefore.Known || !aBefore.Answered || !aPredicate || aBefore.Predicate != aPredicate)
      return false;
    const platform::TClass& type = aPredicate->ClassType();
    return &type == &TqvSqlCPSimple::ClassInfo || &type == &TqvSqlCPIn::ClassInfo || &type == &TqvSqlCPIs::ClassInfo;
  }

  // The answers on aTable, one per factor of the term (a term is asked
  // about a few tables: they are looked for in a list). The answers of a
  // table stay where they are while the term is planned.
  TKeyAnswers* Answers(IqvSqlTableProxy* aTable)
  {
    if (aTable == fLastTable && fLastAnswers)
      return fLastAnswers;
    const size_t t = Slot(aTable);
    fLastTable = aTable;
    fLastAnswers = fAnswers[t].data();
    return fLastAnswers;
  }

  // The table's slot in this term's answers.
  size_t Slot(IqvSqlTableProxy* aTable)
  {
    size_t t = 0;
    while (t < fTableCount && fTables[t] != aTable)
      ++t;
    if (t == fTableCount) {
      // A slot of an earlier term is used again with its room.
      if (fTableCount == fTables.size()) {
        fTables.push_back(aTable);
        fAnswers.emplace_back();
        fCandidates.emplace_back();
      }
      fTables[t] = aTable;
      fAnswers[t].assign(fFactorCount, TKeyAnswers{});
      fCandidates[t].Known = false;
      ++fTableCount;
    }
    return t;
  }

  // A table's key candidates (KeyCandidates), by slot like fAnswers.
  struct TCandidates {
    bool Known = false;
    std::vector<int32_t> Factors;
  };
  std::vector<TCandidates> fCandidates;
  std::vector<int32_t> fCandidateRoom;
  std::vector<TqvSqlCondFactor*> fTakenRoom;
  TPassRoom fPassRoom;

  TqvSqlCondTerm* fTerm = nullptr;
  size_t fFactorCount = 0;
  std::vector<uint8_t> fPrepared;  // by factor number: prepared by this analysis (1)
  // By factor number: counted as prepared without being prepared (1).
  std::vector<uint8_t> fUntouched;
  // The tables asked about in this term are the first fTableCount.
  std::vector<IqvSqlTableProxy*> fTables;
  std::vector<std::vector<TKeyAnswers>> fAnswers;  // by table of fTables, then by factor number
  size_t fTableCount = 0;
  IqvSqlTableProxy* fLastTable = nullptr;
  TKeyAnswers* fLastAnswers = nullptr;
  std::vector<std::unique_ptr<TIndexAnswer>> fIndices;
  std::vector<TListedIndex> fListedIndices;
  std::vector<TFieldIndices> fFieldIndices;
  std::unique_ptr<TqvSqlKeyRelation> fSpareRelation;
  std::unordered_map<const IqvSqlTableProxy*, size_t> fTableSlots;
  std::unordered_map<const TqvSqlNode*, std::vector<int8_t>> fValueReads;
  std::unordered_map<const TqvSqlCondFactor*, std::vector<int8_t>> fFactorReads;
  // By factor number of the term: the comparison shape (Shape) and
  // whether it is known (-1: not asked, 0: none, 1: fShapes holds it).
  std::vector<TComparison> fShapes;
  std::vector<int8_t> fShapeKnown;
  // The key answers of column-and-literal comparisons (TSharedKey), found
  // through 64 buckets.
  std::vector<TSharedKey> fSharedKeys;
  std::array<uint32_t, 64> fLastShared{};
  // The plain comparisons this analysis prepared without raising.
  std::vector<TComparison> fPreparedShapes;
  // By the top byte of the tag: the number (place + 1) of the latest shape
  // remembered, 0 for none.
  std::array<uint32_t, 256> fLastShape{};
  std::unordered_map<const TqvSqlNode*, std::optional<std::vector<IqvSqlTableProxy*>>> fTablesRead;
};

}  // namespace qvsqlplan

using qvsqlplan::TPlanMemo;

// The state of one OR term's planning.
struct TqvSqlRowBuilder::TPlanPass {
  TqvSqlContext& Context;
  TqvSqlCondTerm* Term;
  TqvSqlRowRangeList* Ordered;
  std::vector<std::unique_ptr<TqvSqlRowRange>> Working;
  // The connected pass (ConnectedPass): key values read placed tables only
  // and every table enters innermost.
  bool Connected = false;
  // The answers of the analysis the pass belongs to (set by it).
  TPlanMemo* Memo = nullptr;
  // The builder's tables (set by the analysis).
  const std::vector<IqvSqlTableProxy*>* Tables = nullptr;
  // A table's relations depend on the term, the placed tables and the
  // waiting ones: while no table moved since a table's relations were
  // found, finding them again finds the same (the second ordering pass
  // asks again for every table the first one left waiting).
  uint64_t Moves = 0;
  std::vector<std::pair<const TqvSqlRowRange*, uint64_t>> Found{};

  void Moved() { ++Moves; }

  // Takes the room of the memo's pass lists (set Memo first); the lists
  // go back emptied when the pass ends.
  void BorrowRoom()
  {
    TPlanMemo::TPassRoom& room = Memo->PassRoom();
    Working.swap(room.Working);
    Found.swap(room.Found);
    RelationFactors.swap(room.RelationFactors);
    Placed.swap(room.Placed);
    Lender = &room;
  }
  ~TPlanPass()
  {
    if (!Lender)
      return;
    Working.clear();
    Found.clear();
    RelationFactors.clear();
    Placed.clear();
    Working.swap(Lender->Working);
    Found.swap(Lender->Found);
    RelationFactors.swap(Lender->RelationFactors);
    Placed.swap(Lender->Placed);
  }
  TPlanMemo::TPassRoom* Lender = nullptr;
  // Whether a placed table's key relation comes from factor aFactor (its
  // number in the term): the placed relations change only with a move, so
  // the answers are worked out again after one.
  std::vector<uint8_t> RelationFactors{};
  uint64_t RelationFactorsMoves = ~uint64_t(0);
  bool HasRelationFromFactor(int32_t aFactor)
  {
    if (Ordered->GetCount() == 0)
      return false;
    if (RelationFactorsMoves != Moves) {
      RelationFactors.assign(size_t(Term->GetFactorCount()), 0);
      for (int32_t i = 0; i < Ordered->GetCount(); ++i)
        if (const TqvSqlKeyRelation* relation = Ordered->GetRange(i)->GetKeyRelation())
          for (int32_t f = 0; f < Term->GetFactorCount(); ++f)
            if (Term->GetFactor(f) == relation->Factor)
              RelationFactors[size_t(f)] = 1;
      RelationFactorsMoves = Moves;
    }
    return RelationFactors[size_t(aFactor)] != 0;
  }
  bool FoundSinceLastMove(const TqvSqlRowRange& aRange) const
  {
    for (const auto& found : Found)
      if (found.first == &aRange)
        return found.second == Moves;
    return false;
  }
  void SetFound(const TqvSqlRowRange& aRange)
  {
    for (auto& found : Found)
      if (found.first == &aRange) {
        found.second = Moves;
        return;
      }
    Found.emplace_back(&aRange, Moves);
  }

  // The tables of the ordered list by level, as of the last move.
  std::vector<IqvSqlTableProxy*> Placed{};
  uint64_t PlacedMoves = ~uint64_t(0);
  const std::vector<IqvSqlTableProxy*>& PlacedTables()
  {
    if (PlacedMoves != Moves || Placed.size() != size_t(Ordered->GetCount())) {
      Placed.clear();
      for (int32_t i = 0; i < Ordered->GetCount(); ++i)
        Placed.push_back(Ordered->GetRange(i)->GetTable());
      PlacedMoves = Moves;
    }
    return Placed;
  }
  // The outermost level of the ordered list whose table aValue reads, -1
  // when it reads none. The value's tables are few: they are looked for in
  // the list rather than the list's tables asked one by one.
  int32_t OuterPlacedRead(TqvSqlNode* aValue)
  {
    const int32_t levels = Ordered->GetCount();
    if (levels == 0)
      return -1;
    if (const std::vector<IqvSqlTableProxy*>* read = Memo->TablesRead(Context, aValue, *Tables)) {
      if (read->empty())
        return -1;
      const std::vector<IqvSqlTableProxy*>& placed = PlacedTables();
      for (int32_t i = levels - 1; i >= 0; --i)
        for (IqvSqlTableProxy* table : *read)
          if (table == placed[size_t(i)])
            return i;
      return -1;
    }
    for (int32_t i = levels - 1; i >= 0; --i)
      if (Memo->ValueReads(Context, aValue, Ordered->GetRange(i)->GetTable()))
        return i;
    return -1;
  }

  // aFactor: the factor's number in the term.
  bool KeyCondition(int32_t aFactor, IqvSqlTableProxy* aTable, TKeyCondition& aCondition, bool aPrepare,
                    int32_t* aFieldNo = nullptr)
  {
    return Memo->KeyCondition(Context, aFactor, aTable, aCondition, aPrepare, aFieldNo);
  }
  const TIndexInfo& IndexInfo(IqvSqlTableProxy* aTable, const std::u16string& aName, bool& aRead)
  {
    return Memo->IndexInfo(aTable, aName, aRead);
  }
};

namespace {

// Whether aValue reads the table of a waiting range other than aTable.
bool ReadsWaiting(TqvSqlContext& aContext, TPlanMemo& aMemo, const std::vector<IqvSqlTableProxy*>& aTables,
                  TqvSqlNode* aValue, const std::vector<std::unique_ptr<TqvSqlRowRange>>& aWorking,
                  IqvSqlTableProxy* aTable)
{
  // A value reads a table or two: those are looked for among the waiting.
  if (const std::vector<IqvSqlTableProxy*>* read = aMemo.TablesRead(aContext, aValue, aTables)) {
    for (IqvSqlTableProxy* table : *read)
      if (table != aTable)
        for (const auto& range : aWorking)
          if (range && range->GetTable() == table)
            return true;
    return false;
  }
  for (const auto& range : aWorking)
    if (range && range->GetTable() != aTable && aMemo.ValueReads(aContext, aValue, range->GetTable()))
      return true;
  return false;
}

// The levels of an ordered list (inner to outer) that start a cross
// product: no key relation, and no factor of the term joins the table to
// a table outside it.
int32_t CrossProductLevels(TqvSqlContext& aContext, TPlanMemo& aMemo, TqvSqlCondTerm* aTerm,
                           const TqvSqlRowRangeList& aList)
{
  int32_t count = 0;
  for (int32_t i = 0; i < aList.GetCount(); ++i) {
    const TqvSqlRowRange* range = aList.GetRange(i);
    if (range->GetKeyRelation())
      continue;
    bool joined = false;
    for (int32_t f = 0; f < aTerm->GetFactorCount() && !joined; ++f) {
      TqvSqlCondFactor* factor = aTerm->GetFactor(f);
      if (!aMemo.FactorReads(aContext, factor, range->GetTable()))
        continue;
      for (int32_t j = i + 1; j < aList.GetCount() && !joined; ++j)
        joined = aMemo.FactorReads(aContext, factor, aList.GetRange(j)->GetTable());
    }
    if (!joined)
      ++count;
  }
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------
// The tables, as the planner and the join strategies read them

IqvSqlTableProxy* TqvSqlRowBuilder::GetTable(int32_t aIndex) const
{
  return fTables->GetRange(aIndex)->GetTable();
}

// ---------------------------------------------------------------------------
// Analyse

bool TqvSqlRowBuilder::TermListsPresent() const
{
  if (!fCondition)
    return true;
  for (int32_t i = 0; i < fCondition->GetTermCount(); ++i)
    if (!fCondition->GetTerm(i)->GetRowRangeList())
      return false;
  return true;
}

TqvSqlRowRangeList* TqvSqlRowBuilder::GetTermList(int32_t aTerm) const
{
  return fCondition ? fCondition->GetTerm(aTerm)->GetRowRangeList() : nullptr;
}

void TqvSqlRowBuilder::AnalyzeRelations(bool aOptimize, TqvSqlContext& aContext)
{
  // A plan is kept while the terms keep their lists (a term forgets its
  // list when its binding goes).
  if (fRelationsAnalysed && (!aOptimize || TermListsPresent()))
    return;
  fOptimized = false;
  if (fCondition && aOptimize) {
    const TTableFilterScope filters(*this);
    if (fLog.IsLogging()) {
      fLog.Log(u"");
      fLog.Log(u"Analyzing relation " + PlanNodeText(fCondition) + u";");
    }
    fLog.LogVerbose(u"");
    fLog.LogVerbose(u"Scanning for indexed relations");
    fLog.IncLogIndent();
    if (fLog.IsLogging()) {
      std::vector<IqvSqlTableProxy*> tables;
      for (int32_t i = 0; i < fTables->GetCount(); ++i)
        tables.push_back(GetTable(i));
      fLog.LogIndexDump(tables);
    }
    TPlanMemo memo;
    std::vector<IqvSqlTableProxy*> tables;
    for (int32_t t = 0; t < fTables->GetCount(); ++t)
      tables.push_back(GetTable(t));
    const int32_t terms = fCondition->GetTermCount();
    for (int32_t i = 0; i < terms; ++i) {
      TqvSqlCondTerm* term = fCondition->GetTerm(i);
      if (fLog.IsVerboseLogging()) {
        fLog.LogVerbose(kSixtyDashes);
        fLog.LogVerbose(u"Relation term " + PlanInt(i + 1) + u" of " + PlanInt(terms) + u" : " + PlanNodeText(term));
      }
      fLog.IncLogIndent();
      term->SetRowRangeList(nullptr);
      memo.BeginTerm(term);
      auto ordered = std::make_unique<TqvSqlRowRangeList>(this);
      TPlanPass pass{aContext, term, ordered.get(), {}};
      pass.Memo = &memo;
      pass.Tables = &tables;
      pass.BorrowRoom();
      // The working list: a copy of each table's range. For the access
      // path's log a table is estimated at its cursor's size until a choice
      // between tables estimates it within its filters (a table without a
      // cursor of its own, a system table, is not counted for the log).
      const auto fillWorking = [&](TPlanPass& aPass) {
        for (int32_t t = 0; t < fTables->GetCount(); ++t) {
          const TqvSqlRowRange* source = fTables->GetRange(t);
          auto copy = std::make_unique<TqvSqlRowRange>(source->GetTable());
          copy->Preserved = source->Preserved;
          copy->JoinedTo = source->JoinedTo;
          copy->EstimatedRecords = source->EstimatedRecords;
          if (auto* proxy = dynamic_cast<TqvSqlTableProxy*>(source->GetTable());
              fLog.IsLogging() && proxy && proxy->GetCursor())
            copy->EstimatedRecords = EstimateRecords(proxy);
          copy->OwnerJoin = source->OwnerJoin;
          aPass.Working.push_back(std::move(copy));
        }
      };
      fillWorking(pass);

      // 3. Tables with exactly one usable relation.
      fLog.LogVerbose(u"");
      fLog.LogVerbose(u"Looking for relations with exactly one possible index solution");
      fLog.IncLogIndent();
      if (OrderingPass(pass, false))
        fOptimized = true;
      fLog.LogOrderedList(u"Ordered list (inner to outer) after single-solution relations:", *ordered);
      fLog.DecLogIndent();
      // 4. Tables with one or more.
      fLog.LogVerbose(u"");
      fLog.LogVerbose(u"Looking for relations with more than one possible index solution");
      fLog.IncLogIndent();
      if (OrderingPass(pass, true))
        fOptimized = true;
      fLog.LogOrderedList(u"Ordered list (inner to outer) after multiple-solution relations:", *ordered);
      fLog.DecLogIndent();

      // 5. The tables no key relation placed, the first FROM table
      // outermost. A table left waiting carries no relation: its last
      // candidate was not chosen.
      while (!pass.Working.empty()) {
        pass.Working.back()->SetKeyRelation(nullptr);
        ordered->Add(std::move(pass.Working.back()));
        pass.Working.pop_back();
      }
      platform::Assert(pass.Working.empty());

      // 5a. Tables left without a relation that no factor joins to an
      // outer table each multiply the loops inside them by their size: a
      // chain of joined tables whose relations point two ways leaves one
      // such table per change of direction, and the loops grow
      // exponentially with the chain. When the connected order (every
      // table inside the tables its key values read) leaves fewer such
      // cross products, it replaces the order found above.
      if (fJoinKind == qvSqlRowJoinInner && fTables->GetCount() >= 3) {
        const int32_t crossProducts = CrossProductLevels(aContext, memo, term, *ordered);
        if (crossProducts > 1) {
          auto connected = std::make_unique<TqvSqlRowRangeList>(this);
          TPlanPass second{aContext, term, connected.get(), {}};
          second.Connected = true;
          second.Memo = &memo;
          second.Tables = &tables;
          fillWorking(second);
          const bool suppressed = fLog.IsSuppressed();
          fLog.SetSuppressed(true);
          try {
            ConnectedPass(second);
          } catch (...) {
            fLog.SetSuppressed(suppressed);
            throw;
          }
          fLog.SetSuppressed(suppressed);
          if (CrossProductLevels(aContext, memo, term, *connected) < crossProducts) {
            ordered = std::move(connected);
            for (int32_t t = 0; t < ordered->GetCount(); ++t)
              if (ordered->GetRange(t)->GetKeyRelation())
                fOptimized = true;
          }
        }
      }

      // 6. The access path.
      LogAccessPath(*ordered);
      term->SetRowRangeList(std::move(ordered));
      fLog.DecLogIndent();
    }
    fLog.DecLogIndent();
  }
  fRelationsAnalysed = true;
}

void TqvSqlRowBuilder::LogAccessPath(const TqvSqlRowRangeList& aList)
{
  if (!fLog.IsLogging())
    return;
  fLog.Log(u"");
  fLog.Log(u"Using access path:");
  fLog.Log(u"");
  fLog.IncLogIndent();
  int32_t depth = 1;
  for (int32_t t = aList.GetCount() - 1; t >= 0; --t) {
    const TqvSqlRowRange* range = aList.GetRange(t);
    fLog.Log(u"Table:" + TableDisplayName(range->GetTable()) + u" (Estimated records: " +
             PlanInt(range->EstimatedRecords) + u")");
    if (const TqvSqlKeyRelation* relation = range->GetKeyRelation())
      fLog.LogKeyRelation(*relation);
    else
      fLog.Log(u"no relation");
    fLog.Log(u"");
    fLog.IncLogIndent();
    ++depth;
  }
  for (int32_t d = 0; d < depth; ++d)
    fLog.DecLogIndent();
  fLog.Log(kSixtyDashes);
}

void TqvSqlRowBuilder::ConnectedPass(TPlanPass& aPass)
{
  // From the outermost loop inwards: each step places the best table whose
  // key relation reads placed tables only (or constants); when none has
  // one, a table that a factor joins to a placed table, else the first
  // waiting one in FROM order, is scanned.
  TqvSqlContext& context = aPass.Context;
  while (!aPass.Working.empty()) {
    for (auto& range : aPass.Working)
      FindTableRelations(aPass, *range);
    int32_t chosen = -1;
    for (int32_t i = 0; i < int32_t(aPass.Working.size()); ++i) {
      TqvSqlRowRange& range = *aPass.Working[size_t(i)];
      if (range.GetKeyRelation() &&
          CompareWithPrevious(range, chosen < 0 ? nullptr : aPass.Working[size_t(chosen)].get()))
        chosen = i;
    }
    if (chosen < 0) {
      chosen = 0;
      bool joined = false;
      for (int32_t i = 0; i < int32_t(aPass.Working.size()) && !joined; ++i) {
        IqvSqlTableProxy* table = aPass.Working[size_t(i)]->GetTable();
        for (int32_t f = 0; f < aPass.Term->GetFactorCount() && !joined; ++f) {
          TqvSqlCondFactor* factor = aPass.Term->GetFactor(f);
          if (!aPass.Memo->FactorReads(context, factor, table))
            continue;
          for (int32_t j = 0; j < aPass.Ordered->GetCount() && !joined; ++j)
            if (aPass.Memo->FactorReads(context, factor, aPass.Ordered->GetRange(j)->GetTable())) {
              joined = true;
              chosen = i;
            }
        }
      }
    }
    std::unique_ptr<TqvSqlRowRange> range = std::move(aPass.Working[size_t(chosen)]);
    aPass.Working.erase(aPass.Working.begin() + chosen);
    aPass.Ordered->InsertFirst(std::move(range));
    aPass.Moved();
  }
}

bool TqvSqlRowBuilder::OrderingPass(TPlanPass& aPass, bool aMultiple)
{
  bool moved = false;
  for (;;) {
    // 1. Each waiting table's best relation.
    for (auto& range : aPass.Working)
      FindTableRelations(aPass, *range);

    // 2. The best waiting table.
    fLog.LogVerbose(kThirtyTwoDashes);
    fLog.LogVerbose(u"Comparing key relations (if any)");
    fLog.IncLogIndent();
    int32_t chosen = -1;
    for (int32_t i = 0; i < int32_t(aPass.Working.size()); ++i) {
      TqvSqlRowRange& range = *aPass.Working[size_t(i)];
      const bool eligible = aMultiple ? range.RelationCount >= 1 : range.RelationCount == 1;
      if (!eligible || !range.GetKeyRelation())
        continue;
      if (fLog.IsVerboseLogging())
        fLog.LogVerbose(TableDisplayName(range.GetTable()) + u" number of relations:" +
                        PlanInt(range.RelationCount));
      if (CompareWithPrevious(range, chosen < 0 ? nullptr : aPass.Working[size_t(chosen)].get()))
        chosen = i;
    }
    fLog.DecLogIndent();
    if (chosen < 0)
      return moved;

    // 3. Into the ordered list: outermost when its values read no placed
    // table, innermost when they do.
    std::unique_ptr<TqvSqlRowRange> range = std::move(aPass.Working[size_t(chosen)]);
    aPass.Working.erase(aPass.Working.begin() + chosen);
    if (range->GetKeyRelation()->Position == -1)
      aPass.Ordered->Add(std::move(range));
    else
      aPass.Ordered->InsertFirst(std::move(range));
    aPass.Moved();
    fLog.LogOrderedList(u"Ordered list so far(inner to outer):", *aPass.Ordered);
    moved = true;
  }
}

void TqvSqlRowBuilder::FindTableRelations(TPlanPass& aPass, TqvSqlRowRange& aRange)
{
  // The verbose log tells each search, so it is not skipped there.
  if (!fLog.IsVerboseLogging()) {
    if (aPass.FoundSinceLastMove(aRange))
      return;
    FindTableRelationsOnce(aPass, aRange);
    aPass.SetFound(aRange);
    return;
  }
  FindTableRelationsOnce(aPass, aRange);
}

void TqvSqlRowBuilder::FindTableRelationsOnce(TPlanPass& aPass, TqvSqlRowRange& aRange)
{
  TqvSqlContext& context = aPass.Context;
  IqvSqlTableProxy* table = aRange.GetTable();
  const std::u16string name = fLog.IsVerboseLogging() ? TableDisplayName(table) : std::u16string();
  aRange.RelationCount = 0;
  aRange.SetKeyRelation(nullptr);
  if (fLog.IsVerboseLogging())
    fLog.LogVerbose(u"Looking for relations on " + name);
  fLog.IncLogIndent();
  struct TOutdent {
    TqvSqlPlanLog& Log;
    ~TOutdent() { Log.DecLogIndent(); }
  } outdent{fLog};
  auto* proxy = table && table->IsCursorTable() ? static_cast<TqvSqlTableProxy*>(table) : nullptr;
  if (!proxy || table->GetIndexCount() == 0) {
    fLog.LogVerbose(u"table has no indices");
    return;
  }
  std::unique_ptr<TqvSqlKeyRelation> best;
  TqvSqlCondTerm* term = aPass.Term;
  // With more than one table, a table is searched again after each move:
  // a later search passes over the factors an earlier one found to be no
  // key on it. The first search asks every factor and tells which those
  // are.
  const bool telling = aPass.Tables->size() > 1;
  const std::vector<int32_t>* candidates = telling ? aPass.Memo->KeyCandidates(table) : nullptr;
  std::vector<int32_t>* kept = telling && !candidates ? &aPass.Memo->CandidateRoom() : nullptr;
  const int32_t count = candidates ? int32_t(candidates->size()) : term->GetFactorCount();
  for (int32_t c = 0; c < count; ++c) {
    const int32_t f = candidates ? (*candidates)[size_t(c)] : c;
    TqvSqlCondFactor* factor = term->GetFactor(f);
    if (aPass.HasRelationFromFactor(f)) {
      if (kept)
        kept->push_back(f);
      continue;
    }
    TKeyCondition key;
    const TPlanMemo::TKeyAnswer* answer = aPass.Memo->Answer(context, f, table, true);
    if (kept && (!answer || (answer->Found && IsIndexUsable(answer->Condition.Operator))))
      kept->push_back(f);
    if (!answer || !answer->Found || !IsIndexUsable(answer->Condition.Operator))
      continue;
    key = answer->Condition;
    if (aRange.Preserved) {
      if (fLog.IsVerboseLogging()) {
        fLog.LogVerbose(PlanNodeText(factor) + u" is a relation to " + name + u". Arg expression:" +
                        PlanNodeText(key.Value));
        fLog.LogVerbose(u"but using would violate the outer join, so we can't use it. Skipped.");
      }
      continue;
    }
    // Dependency: the placed table the value reads, from the outer end.
    const int32_t position = aPass.Ordered->GetCount() != 0 ? aPass.OuterPlacedRead(key.Value) : -1;
    if (aPass.Connected) {
      // Only a value of placed tables can be read when the table enters.
      if (ReadsWaiting(context, *aPass.Memo, *aPass.Tables, key.Value, aPass.Working, table))
        continue;
    } else if (position != -1) {
      TqvSqlProxyTableRef ref(table);
      const int32_t location = aPass.Ordered->FindLevelReferencingTable(context, &ref);
      if (fLog.IsVerboseLogging())
        fLog.LogVerbose(u"Deeper dependency found:" + PlanNodeText(key.Value) + u" : " +
                        TableDisplayName(aPass.Ordered->GetRange(position)->GetTable()) + u" Position:" +
                        PlanInt(position) + u" Location of dependency in ordered list:" + PlanInt(location));
      if (location != -1) {
        fLog.LogVerbose(u"Can't use this - something else depends on it");
        continue;
      }
    } else if (fLog.IsVerboseLogging()) {
      fLog.LogVerbose(u"No deeper dependency found on " + PlanNodeText(key.Value));
    }
    if (fLog.IsVerboseLogging()) {
      fLog.LogVerbose(u"Relation found:" + PlanNodeText(factor));
      fLog.LogVerbose(u"Column:" + key.Field->GetName());
      fLog.LogVerboseFlag(u"Is same case?:", key.SameCase);
      fLog.LogVerbose(u"Operator:" + std::u16string(SqlRelOpText(key.Operator)));
      fLog.LogVerbose(u"Argument expression:" + PlanNodeText(key.Value));
      fLog.LogVerbose(u"Looking for indexes on that column");
    }
    auto* field = key.Field && key.Field->IsCursorField() ? static_cast<TqvSqlFieldProxy*>(key.Field) : nullptr;
    static const std::vector<std::u16string> kNoIndices;
    const std::vector<std::u16string>& indices =
        field ? aPass.Memo->IndicesForField(proxy, field, !key.SameCase, IsNullLiteralValue(key.Value),
                                            key.Operator != qvRelOpEqual)
              : kNoIndices;
    if (indices.empty()) {
      fLog.LogVerbose(u"none found");
      continue;
    }
    if (fLog.IsVerboseLogging()) {
      fLog.LogVerbose(PlanInt(int64_t(indices.size())) + u" found");
      for (size_t j = 0; j < indices.size(); ++j) {
        bool read = false;
        const TIndexInfo& info = aPass.IndexInfo(table, indices[j], read);
        std::u16string columns;
        for (const TqvSqlIndexSegmentInfo& segment : info.Segments)
          columns += PlanColumnName(table, segment.FieldNo) + u" ";
        fLog.LogVerbose(u"Index#" + PlanInt(int64_t(j)) + u": " + u"Dups?:" + PlanInt(info.Duplicates) +
                        u" Segments:" + PlanInt(int64_t(info.Segments.size())) + u"(" + columns + u")");
      }
    }
    BuildKeyRelation(aPass, aRange, f, position, indices, best);
    ++aRange.RelationCount;
  }
  if (kept)
    aPass.Memo->SetKeyCandidates(table, *kept);
  aRange.SetKeyRelation(std::move(best));
}

void TqvSqlRowBuilder::BuildKeyRelation(TPlanPass& aPass, TqvSqlRowRange& aRange, int32_t aFactorNo,
                                        int32_t aPosition, const std::vector<std::u16string>& aIndices,
                                        std::unique_ptr<TqvSqlKeyRelation>& aBest)
{
  TqvSqlCondFactor* const keyFactor = aPass.Term->GetFactor(aFactorNo);
  TqvSqlContext& context = aPass.Context;
  IqvSqlTableProxy* table = aRange.GetTable();
  TqvSqlCondTerm* term = aPass.Term;
  TKeyCondition first;
  if (!aPass.KeyCondition(aFactorNo, table, first, false))
    return;

  // Whether a key value reads a table the pass has placed already (in the
  // connected pass: a table still waiting).
  const auto readsPlaced = [&](TqvSqlNode* aValue) {
    if (aPass.Connected)
      return ReadsWaiting(context, *aPass.Memo, *aPass.Tables, aValue, aPass.Working, table);
    return aPass.Ordered->GetCount() != 0 && aPass.OuterPlacedRead(aValue) != -1;
  };
  // A key segment from its condition and the index segment it reads.
  const auto fillSegment = [](TqvSqlKeySegment& aSegment, const TKeyCondition& aKey,
                              const TqvSqlIndexSegmentInfo& aIndexSegment) {
    aSegment.Field = aKey.Field;
    aSegment.Operator = aKey.Operator;
    aSegment.Value = aKey.Value;
    aSegment.NullKey = aKey.NullMatch;
    aSegment.Direct = aKey.SameCase;
    aSegment.TextAttribute = aIndexSegment.TextAttribute;
    aSegment.Ascending = aIndexSegment.Ascending;
    aSegment.StringField = SqlIsStringType(aKey.Field->GetDataType());
  };
  // Another factor of the term bounding aFieldNo of the table: a key
  // condition with an index-usable operator whose value reads no placed
  // table.
  const auto segmentFactor = [&](int32_t aFieldNo, const std::vector<TqvSqlCondFactor*>& aTaken,
                                 TKeyCondition& aKey) -> TqvSqlCondFactor* {
    for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
      TqvSqlCondFactor* factor = term->GetFactor(f);
      if (std::find(aTaken.begin(), aTaken.end(), factor) != aTaken.end() ||
          aPass.HasRelationFromFactor(f))
        continue;
      const TPlanMemo::TKeyAnswer* answer = aPass.Memo->Answer(context, f, table, false);
      if (!answer->Found || answer->FieldNo != aFieldNo || !IsIndexUsable(answer->Condition.Operator) ||
          readsPlaced(answer->Condition.Value))
        continue;
      aKey = answer->Condition;
      return factor;
    }
    return nullptr;
  };
  // The second bound of a range segment: a bound from the other side.
  const auto secondBound = [&](TqvSqlKeySegment& aSegment, int32_t aFieldNo, std::vector<TqvSqlCondFactor*>& aTaken) {
    if (!IsUpperBound(aSegment.Operator) && !IsLowerBound(aSegment.Operator))
      return;
    for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
      TqvSqlCondFactor* factor = term->GetFactor(f);
      if (std::find(aTaken.begin(), aTaken.end(), factor) != aTaken.end() ||
          aPass.HasRelationFromFactor(f))
        continue;
      const TPlanMemo::TKeyAnswer* answer = aPass.Memo->Answer(context, f, table, false);
      if (!answer->Found || answer->FieldNo != aFieldNo)
        continue;
      const TKeyCondition& key = answer->Condition;
      const bool opposite = IsUpperBound(aSegment.Operator) ? IsLowerBound(key.Operator) : IsUpperBound(key.Operator);
      if (!opposite || readsPlaced(key.Value))
        continue;
      aSegment.SecondFactor = factor;
      aSegment.SecondOperator = key.Operator;
      aSegment.SecondValue = key.Value;
      aSegment.SecondDirect = true;
      aTaken.push_back(factor);
      return;
    }
  };

  // The factors a relation has taken, its own first; one list for all the
  // indices.
  std::vector<TqvSqlCondFactor*>& taken = aPass.Memo->TakenRoom();
  for (const std::u16string& indexName : aIndices) {
    bool read = false;
    const TIndexInfo& info = aPass.Memo->ListedIndexInfo(table, indexName, read);
    if (!read || info.Filtered || info.Segments.empty())
      continue;
    std::unique_ptr<TqvSqlKeyRelation> relation = aPass.Memo->TakeRelation();
    relation->Factor = keyFactor;
    relation->IndexName = indexName;
    relation->KeyFieldCount = int32_t(info.Segments.size());
    relation->Unique = info.Duplicates != 2;
    relation->Position = aPosition;
    // A range takes one segment, an equality at most one per index segment.
    relation->ReserveSegments(first.Operator == qvRelOpEqual ? info.Segments.size() : 1);
    const TqvSqlIndexSegmentInfo& head = info.Segments.front();
    TqvSqlKeySegment& segment = relation->AddSegment();
    fillSegment(segment, first, head);
    taken.assign(1, keyFactor);
    if (first.Operator == qvRelOpEqual) {
      // The equality builder: further key segments while factors bound them.
      for (size_t s = 1; s < info.Segments.size(); ++s) {
        const TqvSqlIndexSegmentInfo& indexSegment = info.Segments[s];
        TKeyCondition key;
        TqvSqlCondFactor* factor = segmentFactor(indexSegment.FieldNo, taken, key);
        if (!factor || key.Operator == qvRelOpIn || (!key.SameCase && !indexSegment.IgnoreCase))
          break;
        taken.push_back(factor);
        TqvSqlKeySegment& next = relation->AddSegment();
        fillSegment(next, key, indexSegment);
        if (key.Operator != qvRelOpEqual) {
          secondBound(next, indexSegment.FieldNo, taken);
          break;
        }
      }
    } else {
      // The range builder: one segment, with its second bound.
      secondBound(segment, head.FieldNo, taken);
    }
    aPass.Memo->GiveBackRelation(CompareKeyRelation(std::move(relation), aBest));
  }
}

std::unique_ptr<TqvSqlKeyRelation> TqvSqlRowBuilder::CompareKeyRelation(std::unique_ptr<TqvSqlKeyRelation> aNew,
                                                                        std::unique_ptr<TqvSqlKeyRelation>& aBest)
{
  if (!aBest) {
    fLog.LogKeyRelationVerbose(*aNew);
    fLog.LogVerbose(u"Initial key relation");
    aBest = std::move(aNew);
    return nullptr;
  }
  fLog.LogVerbose(u"Comparing key relations");
  fLog.LogKeyRelationVerbose(*aNew);
  fLog.LogKeyRelationVerbose(*aBest);
  if (CompareKeyDepth(*aNew, *aBest)) {
    fLog.LogVerbose(u"New best key relation");
    fLog.LogNewBestKeyReason(*aNew, *aBest);
    std::swap(aBest, aNew);
  }
  return aNew;
}

bool TqvSqlRowBuilder::CompareKeyDepth(const TqvSqlKeyRelation& aNew, const TqvSqlKeyRelation& aBest)
{
  const auto decide = [this](bool aResult, const auto& aReason) {
    fLog.LogVerbose(aReason);
    return aResult;
  };
  const bool newClosed = aNew.IsLastSegmentClosed();
  const bool bestClosed = aBest.IsLastSegmentClosed();
  // 1. A closed interval beats an open one.
  if (newClosed && !bestClosed)
    return decide(true, u"new is closed");
  if (bestClosed && !newClosed)
    return decide(false, u"old is closed");
  // 2. Between closed ones the deeper wins.
  if (newClosed && bestClosed) {
    if (aNew.GetEqualPrefixCount() > aBest.GetEqualPrefixCount())
      return decide(true, u"new has deeper equal depth");
    if (aNew.GetEqualPrefixCount() < aBest.GetEqualPrefixCount())
      return decide(false, u"old has deeper equal depth");
    if (aNew.GetSegmentCount() > aBest.GetSegmentCount())
      return decide(true, u"new is deeper");
    if (aNew.GetSegmentCount() < aBest.GetSegmentCount())
      return decide(false, u"old is deeper");
  }
  // 3. Ending in an equality.
  if (aNew.IsLastSegmentEquality() && !aBest.IsLastSegmentEquality())
    return decide(true, u"new is unique value");
  if (aBest.IsLastSegmentEquality() && !aNew.IsLastSegmentEquality())
    return decide(false, u"new is not unique value but best is");
  // 4. A relation fed by another table beats one fed by a constant.
  TqvSqlContext& context = *fContext;
  const bool newConstant = aNew.HasConstantValues(context);
  const bool bestConstant = aBest.HasConstantValues(context);
  if (newConstant && !bestConstant)
    return decide(false, u"new is literal");
  if (bestConstant && !newConstant)
    return decide(true, u"old is literal");
  // 5. A unique index.
  if (aNew.Unique && !aBest.Unique)
    return decide(true, u"new is unique relation key");
  if (aBest.Unique && !aNew.Unique)
    return decide(false, u"old is unique relation key");
  return decide(false, u"relations have similar properties");
}

bool TqvSqlRowBuilder::CompareWithPrevious(TqvSqlRowRange& aCandidate, TqvSqlRowRange* aPrevious)
{
  if (!aPrevious) {
    fLog.LogVerbose(u"no previous relation");
    return true;
  }
  return ChooseBetterTable(aCandidate, *aPrevious, nullptr, nullptr);
}

int32_t TqvSqlRowBuilder::EstimateRecords(IqvSqlTableProxy* aTable)
{
  auto* proxy = dynamic_cast<TqvSqlTableProxy*>(aTable);
  if (!proxy)
    return 0;
  if (TqvServerBaseCursor* cursor = proxy->GetCursor()) {
    int32_t count = 0;
    if (cursor->DoGetRecordCount(4, count, true) == qvErrNone)
      return count;
  }
  return proxy->GetRecordCount();
}

bool TqvSqlRowBuilder::ChooseBetterTable(TqvSqlRowRange& aCandidate, TqvSqlRowRange& aPrevious,
                                         TqvSqlNodeList* aCandidateFilters, TqvSqlNodeList* aPreviousFilters)
{
  const bool verbose = fLog.IsVerboseLogging();
  const std::u16string candidateName = verbose ? TableDisplayName(aCandidate.GetTable()) : std::u16string();
  const std::u16string previousName = verbose ? TableDisplayName(aPrevious.GetTable()) : std::u16string();
  if (verbose) {
    fLog.LogVerbose(u"Deciding on better table for resolving relation between " + candidateName + u" and " +
                    previousName);
    fLog.LogVerbose(u"Estimating participating keys ...");
  }
  // 2. Without lists, the filters of the SELECT's WHERE.
  TqvSqlOwned<TqvSqlNodeList> ownCandidate;
  TqvSqlOwned<TqvSqlNodeList> ownPrevious;
  if (!aCandidateFilters && !aPreviousFilters) {
    CollectTableFilters(aCandidate.GetTable(), aPrevious.GetTable(), ownCandidate, ownPrevious, nullptr);
    aCandidateFilters = ownCandidate.get();
    aPreviousFilters = ownPrevious.get();
  }
  // 3. The estimates within the filters' ranges.
  const auto estimate = [&](TqvSqlRowRange& aRange, TqvSqlNodeList* aFilters) {
    bool ranged = false;
    if (aFilters && aFilters->GetCount() > 0)
      ranged = ApplyFilterIndexRange(aRange.GetTable(), *aFilters);
    aRange.EstimatedRecords = EstimateRecords(aRange.GetTable());
    if (ranged) {
      aRange.GetTable()->CancelRange();
      aRange.GetTable()->SetActiveIndex(u"");
    }
  };
  estimate(aCandidate, aCandidateFilters);
  estimate(aPrevious, aPreviousFilters);
  if (verbose) {
    fLog.LogVerbose(candidateName + u" has " + PlanInt(aCandidateFilters ? aCandidateFilters->GetCount() : 0) +
                    u" filters");
    fLog.LogVerbose(previousName + u" has " + PlanInt(aPreviousFilters ? aPreviousFilters->GetCount() : 0) +
                    u" filters");
    fLog.LogVerbose(candidateName + u" has " + PlanInt(aCandidate.EstimatedRecords) + u" estimated keys");
    fLog.LogVerbose(previousName + u" has " + PlanInt(aPrevious.EstimatedRecords) + u" estimated keys");
  }
  // 5. The larger table is read by key.
  const double candidateCount = aCandidate.EstimatedRecords;
  const double previousCount = aPrevious.EstimatedRecords;
  bool result = candidateCount > previousCount;
  const double ratio = (std::min(candidateCount, previousCount) + 1) / (std::max(candidateCount, previousCount) + 1);
  // 6. Within a factor of 10 a unique key decides.
  const TqvSqlKeyRelation* candidateKey = aCandidate.GetKeyRelation();
  const TqvSqlKeyRelation* previousKey = aPrevious.GetKeyRelation();
  if (ratio > 0.1 && candidateKey && previousKey) {
    if (candidateKey->Unique && !previousKey->Unique) {
      result = true;
      fLog.LogVerbose(u"2 is better, unique relation key");
    } else if (previousKey->Unique && !candidateKey->Unique) {
      result = false;
      fLog.LogVerbose(u"2 is better, unique relation key");
    }
  }
  // 7. The line names the table as it always has: the previous one when the
  // candidate wins.
  if (verbose)
    fLog.LogVerbose(u"Picked " + (result ? previousName : candidateName) + u" as better table");
  return result;
}

// ---------------------------------------------------------------------------
// Filters

TqvSqlRowBuilder::TTableFilterScope::TTableFilterScope(TqvSqlRowBuilder& aBuilder)
    : Builder(aBuilder), Own(!aBuilder.fTableFiltersKept)
{
  Builder.fTableFiltersKept = true;
}

TqvSqlRowBuilder::TTableFilterScope::~TTableFilterScope()
{
  if (!Own)
    return;
  Builder.fTableFiltersKept = false;
  Builder.fTableFilterFactors.reset();
}

void TqvSqlRowBuilder::CollectTableFilters(IqvSqlTableProxy* aFirst, IqvSqlTableProxy* aSecond,
                                           TqvSqlOwned<TqvSqlNodeList>& aFirstFilters,
                                           TqvSqlOwned<TqvSqlNodeList>& aSecondFilters,
                                           const std::vector<TJoinRelation>* aJoinRelations)
{
  if (!fSelect || !fSelect->GetWhere() || fSelect->GetWhere()->GetTermCount() != 1)
    return;
  TqvSqlContext& context = *fContext;
  TqvSqlCondTerm* term = fSelect->GetWhere()->GetTerm(0);
  TqvSqlNode* parent = fJoin ? static_cast<TqvSqlNode*>(fJoin) : static_cast<TqvSqlNode*>(fSelect);
  const auto add = [&](TqvSqlOwned<TqvSqlNodeList>& aList, TqvSqlNode* aNode) {
    if (!aList) {
      aList.reset(platform::Create<TqvSqlNodeList>(parent));
      aList->SetOwnsItems(true);
    }
    aList->Add(aNode);
  };
  const auto copyOf = [&](TqvSqlCondFactor* aFactor) {
    return static_cast<TqvSqlCondFactor*>(aFactor->Clone(parent).release());
  };
  // Whether aFactor (a copy) restricts aTable alone: compared with a
  // constant or a parameter, never with a column of a table the loops may
  // not have positioned yet. aColumn: its column.
  const auto restricts = [&](TqvSqlCondFactor* aFactor, IqvSqlTableProxy* aTable, std::u16string& aColumn) {
    if (!aFactor->GetIndexableColumn(&context, aTable, aColumn))
      return false;
    TKeyCondition key;
    return TryKeyConditionOf(context, aFactor, aTable, key, false) && IsConstantValue(context, key.Value);
  };
  // A factor whose sub-query reads a column of a table the statement has
  // not opened yet (a joined operand is filled while the statement binds
  // its FROM list) cannot be asked here: it restricts no table alone.
  const auto dependsOnContext = [&](TqvSqlCondFactor* aFactor) {
    try {
      return aFactor->DependsOnContext(context);
    } catch (const platform::Exception&) {
      return true;
    }
  };
  if (!aJoinRelations && fTableFiltersKept) {
    if (!fTableFilterFactors)
      fTableFilterFactors = std::make_unique<TTableFilterMemo>();
    // While planning, each table's factors are found once: a factor
    // restricts one table at most, so each list depends on its table only.
    // The questions about every table are asked of one copy per factor.
    TTableFilterMemo& memo = *fTableFilterFactors;
    const size_t factorCount = size_t(term->GetFactorCount());
    if (memo.Asked.size() != factorCount) {
      memo.Probes.clear();
      memo.Probes.resize(factorCount);
      memo.Asked.assign(factorCount, 0);
    }
    const auto probe = [&](int32_t aFactor) -> TqvSqlCondFactor* {
      const size_t f = size_t(aFactor);
      if (!memo.Asked[f]) {
        memo.Asked[f] = 1;
        TqvSqlOwned<TqvSqlCondFactor> factor(copyOf(term->GetFactor(aFactor)));
        if (!dependsOnContext(factor.get()))
          memo.Probes[f].reset(factor.release());
      }
      return static_cast<TqvSqlCondFactor*>(memo.Probes[f].get());
    };
    for (int side = 0; side < 2; ++side) {
      IqvSqlTableProxy* own = side == 0 ? aFirst : aSecond;
      if (!own)
        continue;
      auto found = memo.Factors.find(own);
      if (found == memo.Factors.end()) {
        std::vector<int32_t> factors;
        for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
          TqvSqlCondFactor* factor = probe(f);
          std::u16string column;
          if (factor && restricts(factor, own, column))
            factors.push_back(f);
        }
        found = memo.Factors.emplace(own, std::move(factors)).first;
      }
      for (int32_t f : found->second)
        add(side == 0 ? aFirstFilters : aSecondFilters, copyOf(term->GetFactor(f)));
    }
    return;
  }
  // Each factor is looked at through a copy made for this builder: the
  // questions bind its columns to the builder's tables, which the
  // statement's own condition must never see.
  for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
    TqvSqlOwned<TqvSqlCondFactor> factor(copyOf(term->GetFactor(f)));
    if (dependsOnContext(factor.get()))
      continue;
    for (int side = 0; side < 2; ++side) {
      IqvSqlTableProxy* own = side == 0 ? aFirst : aSecond;
      IqvSqlTableProxy* other = side == 0 ? aSecond : aFirst;
      if (!own)
        continue;
      std::u16string column;
      if (!restricts(factor.get(), own, column))
        continue;
      // Through a join relation it restricts the partner's column too.
      if (aJoinRelations && other) {
        for (const TJoinRelation& relation : *aJoinRelations) {
          const std::u16string& mine = side == 0 ? relation.FirstColumn : relation.SecondColumn;
          const std::u16string& theirs = side == 0 ? relation.SecondColumn : relation.FirstColumn;
          if (!platform::SameText(mine, column))
            continue;
          TqvSqlOwned<TqvSqlCondFactor> copy(copyOf(term->GetFactor(f)));
          if (copy->SetColumnName(other->GetAlias(), theirs))
            add(side == 0 ? aSecondFilters : aFirstFilters, copy.release());
          break;
        }
      }
      add(side == 0 ? aFirstFilters : aSecondFilters, factor.release());
      break;
    }
  }
}

bool TqvSqlRowBuilder::ApplyFilterIndexRange(IqvSqlTableProxy* aTable, TqvSqlNodeList& aFilters)
{
  TqvSqlContext& context = *fContext;
  const bool verbose = fLog.IsVerboseLogging();
  fLog.LogVerbose(u"");
  if (verbose)
    fLog.LogVerbose(u"Applying join filter range for " + TableDisplayName(aTable));
  struct TFound {
    int32_t FieldNo;
    TqvSqlRelOp Operator;
    TqvSqlNode* Value;
  };
  std::vector<TFound> conditions;
  for (int32_t i = 0; i < aFilters.GetCount();) {
    auto* factor = dynamic_cast<TqvSqlCondFactor*>(aFilters.GetItem(i));
    TKeyCondition key;
    bool ok = false;
    try {
      ok = factor && KeyConditionOf(context, factor, aTable, key);
    } catch (const std::exception&) {
      // A filter that cannot say is dropped.
      const bool owns = aFilters.GetOwnsItems();
      std::vector<TqvSqlNode*> items;
      for (int32_t k = 0; k < aFilters.GetCount(); ++k)
        items.push_back(aFilters.GetItem(k));
      aFilters.SetOwnsItems(false);
      aFilters.Clear();
      aFilters.SetOwnsItems(owns);
      for (size_t k = 0; k < items.size(); ++k) {
        if (int32_t(k) != i)
          aFilters.Add(items[k]);
        else if (owns)
          platform::TFreeObject()(items[k]);
      }
      continue;
    }
    if (ok)
      conditions.push_back({FieldNumberOf(aTable, key.Field), key.Operator, key.Value});
    ++i;
  }
  const auto find = [&](int32_t aFieldNo, std::initializer_list<TqvSqlRelOp> aOps) -> const TFound* {
    for (const TFound& c : conditions)
      if (c.FieldNo == aFieldNo && std::find(aOps.begin(), aOps.end(), c.Operator) != aOps.end())
        return &c;
    return nullptr;
  };
  std::u16string bestName;
  int32_t bestDepth = 0;
  bool bestRange = false;
  TIndexInfo best;
  for (int32_t x = 0; x < aTable->GetIndexCount(); ++x) {
    const std::u16string name = aTable->GetIndexName(x);
    TIndexInfo info;
    if (!ReadIndexInfo(aTable, name, info) || info.Filtered || info.Segments.empty())
      continue;
    if (verbose) {
      fLog.LogVerbose(u"  possible candidate key:" + name);
      std::u16string columns = u" ( ";
      for (const TqvSqlIndexSegmentInfo& segment : info.Segments)
        columns += PlanColumnName(aTable, segment.FieldNo) + u" [" +
                   std::u16string(SqlNullBehaviourWord(segment.NullBehaviour)) + u"]";
      fLog.LogVerbose(columns + u")");
    }
    int32_t depth = 0;
    while (depth < int32_t(info.Segments.size())) {
      const TFound* equal = find(info.Segments[size_t(depth)].FieldNo, {qvRelOpEqual});
      if (!equal)
        break;
      if (verbose)
        fLog.LogVerbose(u"  Found equal expression for field " +
                        PlanColumnName(aTable, info.Segments[size_t(depth)].FieldNo) + u" : " +
                        PlanNodeText(equal->Value));
      ++depth;
    }
    bool range = false;
    if (depth < int32_t(info.Segments.size()) && info.Segments[size_t(depth)].Ascending) {
      if (const TFound* other = find(info.Segments[size_t(depth)].FieldNo,
                                     {qvRelOpLessEqual, qvRelOpLess, qvRelOpGreater, qvRelOpGreaterEqual})) {
        if (verbose)
          fLog.LogVerbose(u"  Found non-equal expression for field " +
                          PlanColumnName(aTable, info.Segments[size_t(depth)].FieldNo) + u" : " +
                          PlanNodeText(other->Value));
        ++depth;
        range = true;
      }
    }
    if (depth > bestDepth) {
      bestDepth = depth;
      bestName = name;
      bestRange = range;
      best = info;
    }
  }
  if (bestDepth == 0) {
    fLog.LogVerbose(u"No suitable index found");
    return false;
  }
  if (verbose) {
    fLog.LogVerbose(u"Best key:" + bestName);
    fLog.LogVerbose(u" depth:" + PlanInt(bestDepth));
  }
  aTable->SetActiveIndex(bestName);
  const size_t n = size_t(bestDepth);
  std::vector<platform::Variant> low(n, platform::Variant::Null());
  std::vector<platform::Variant> high(n, platform::Variant::Null());
  const int32_t equalCount = bestRange ? bestDepth - 1 : bestDepth;
  const auto evaluate = [&](TqvSqlNode* aValue, platform::Variant& aResult) {
    if (auto* expression = dynamic_cast<TqvSqlSimpleExpression*>(aValue))
      expression->GetValue(context, aResult);
  };
  for (int32_t i = 0; i < equalCount; ++i) {
    evaluate(find(best.Segments[size_t(i)].FieldNo, {qvRelOpEqual})->Value, low[size_t(i)]);
    high[size_t(i)] = low[size_t(i)];
  }
  int32_t lowDepth = bestDepth, highDepth = bestDepth;
  bool lowInclusive = true, highInclusive = true;
  if (bestRange) {
    const int32_t fieldNo = best.Segments[n - 1].FieldNo;
    if (const TFound* upper = find(fieldNo, {qvRelOpLessEqual, qvRelOpLess})) {
      evaluate(upper->Value, high[n - 1]);
      highInclusive = upper->Operator == qvRelOpLessEqual;
    } else {
      highDepth = bestDepth - 1;
    }
    if (const TFound* lower = find(fieldNo, {qvRelOpGreater, qvRelOpGreaterEqual})) {
      evaluate(lower->Value, low[n - 1]);
      lowInclusive = lower->Operator == qvRelOpGreaterEqual;
    } else {
      lowDepth = bestDepth - 1;
    }
  }
  if (verbose) {
    fLog.LogVerbose(u"Applying filter index range using index" + bestName);
    fLog.LogVerbose(u" range - low depth:" + PlanInt(lowDepth) + u" high depth:" + PlanInt(highDepth) + u" ilo:" +
                    std::u16string(SqlInclusiveWord(lowInclusive)) + u" ihi:" +
                    std::u16string(SqlInclusiveWord(highInclusive)));
  }
  aTable->SetRange(low, high, lowDepth, highDepth, lowInclusive, highInclusive, 0);
  return true;
}

// ---------------------------------------------------------------------------
// After planning

void TqvSqlRowBuilder::MarkInnerKeyRelations()
{
  for (int32_t i = 0; i < fTables->GetCount(); ++i)
    fTables->GetRange(i)->InnerRelation = false;
  if (!fCondition)
    return;
  for (int32_t t = 0; t < fCondition->GetTermCount(); ++t) {
    const TqvSqlRowRangeList* list = fCondition->GetTerm(t)->GetRowRangeList();
    if (!list)
      continue;
    // Every table but the outermost that is reached through a key.
    for (int32_t k = 0; k + 1 < list->GetCount(); ++k) {
      const TqvSqlRowRange* range = list->GetRange(k);
      if (!range->GetKeyRelation())
        continue;
      for (int32_t i = 0; i < fTables->GetCount(); ++i)
        if (fTables->GetRange(i)->GetTable() == range->GetTable())
          fTables->GetRange(i)->InnerRelation = true;
    }
  }
}

bool TqvSqlRowBuilder::IsFullyOptimized()
{
  if (!fCondition)
    return true;
  for (int32_t t = 0; t < fCondition->GetTermCount(); ++t) {
    const TqvSqlRowRangeList* list = fCondition->GetTerm(t)->GetRowRangeList();
    if (!list)
      continue;
    for (int32_t k = 0; k < list->GetCount(); ++k)
      if (!list->GetRange(k)->GetKeyRelation()) {
        fLog.LogVerbose(u"Not fully optimized");
        return false;
      }
  }
  return true;
}

bool TqvSqlRowBuilder::SuggestJoinIndices()
{
  if (fTables->GetCount() <= 1 || !fCondition)
    return false;
  TqvSqlContext& context = *fContext;
  const bool verbose = fLog.IsVerboseLogging();
  fLog.LogVerbose(u"");
  fLog.LogVerbose(u"Looking for possible index additions");
  bool result = false;
  for (int32_t i = 0; i < fTables->GetCount(); ++i) {
    TqvSqlRowRange* range = fTables->GetRange(i);
    if (range->InnerRelation)
      continue;
    IqvSqlTableProxy* table = range->GetTable();
    auto* proxy = dynamic_cast<TqvSqlTableProxy*>(table);
    if (verbose)
      fLog.LogVerbose(u"Table:" + TableDisplayName(table));
    // A system table has its rows only once copied into its backing table;
    // indices, sort copies and clones are made over that copy.
    auto* system = dynamic_cast<TqvSqlDicTable*>(table);
    if (system) {
      system->MaterializeRows();
      if (fSelect && fSelect->GetWhere() && i == 0)
        system->ApplySelectFilter(fSelect);
    }
    if (!proxy || proxy->GetRecordCount() <= 1) {
      fLog.LogVerbose(u"Table too small");
      continue;
    }
    // The candidate columns: "=" columns first, IN columns after.
    std::vector<std::u16string> candidates;
    for (int32_t t = 0; t < fCondition->GetTermCount(); ++t) {
      TqvSqlCondTerm* term = fCondition->GetTerm(t);
      if (verbose)
        fLog.LogVerbose(u"Term " + PlanInt(t) + u" : " + PlanNodeText(term));
      for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
        TqvSqlCondFactor* factor = term->GetFactor(f);
        if (verbose)
          fLog.LogVerbose(u"Factor:" + PlanInt(f) + u" : " + PlanNodeText(factor));
        TKeyCondition key;
        if (!TryKeyConditionOf(context, factor, table, key, false) || !IsJoinIndexType(key.Field->GetDataType()))
          continue;
        if (verbose) {
          fLog.LogVerbose(u"Relation:");
          fLog.LogVerbose(u"Column name, operator, arg expression, same case");
          fLog.LogVerbose(key.Field->GetName() + u", " + std::u16string(SqlRelOpText(key.Operator)) + u", " +
                          PlanNodeText(key.Value) + u", " + std::u16string(SqlBooleanWord(key.SameCase)));
        }
        if (key.NullMatch || (key.Operator != qvRelOpEqual && key.Operator != qvRelOpIn))
          continue;
        const std::u16string name = key.Field->GetName();
        if (std::any_of(candidates.begin(), candidates.end(),
                        [&](const std::u16string& aName) { return platform::SameText(aName, name); }))
          continue;
        if (key.Operator == qvRelOpEqual)
          candidates.insert(candidates.begin(), name);
        else
          candidates.push_back(name);
      }
    }
    if (candidates.empty() || !proxy->GetCursor() || (system && !system->GetBackingTable()))
      continue;
    result = true;

    // The keys: ordered pairs of fewer than four candidates, else the first
    // six alone.
    std::vector<std::vector<std::u16string>> keys;
    if (candidates.size() < 4) {
      for (size_t a = 0; a < candidates.size(); ++a)
        for (size_t b = 0; b < candidates.size(); ++b)
          if (a != b)
            keys.push_back({candidates[a], candidates[b]});
    } else {
      for (size_t a = 0; a < std::min<size_t>(candidates.size(), 6); ++a)
        keys.push_back({candidates[a]});
    }
    for (std::vector<std::u16string> columns : keys) {
      std::u16string made;
      for (const std::u16string& column : columns)
        made += platform::UpperCase(column) + u",";
      const std::pair<IqvSqlTableProxy*, std::u16string> entry{table, made};
      if (std::find(fAutoIndexKeys.begin(), fAutoIndexKeys.end(), entry) != fAutoIndexKeys.end())
        continue;
      fAutoIndexKeys.push_back(entry);
      const uint64_t start = SqlPlanTicks();
      if (verbose) {
        fLog.LogVerbose(u"Suggested key:");
        for (size_t c = 0; c < columns.size(); ++c)
          fLog.LogVerbose(PlanInt(int64_t(c)) + u":" + columns[c]);
      }
      for (;;) {
        const std::u16string name = NextAutoIndexName(table);
        if (verbose) {
          std::u16string list;
          for (size_t c = 0; c < columns.size(); ++c)
            list += (c ? u", " : u"") + columns[c];
          fLog.LogVerbose(u" Adding index to table " + TableDisplayName(table) + u" (" + list + u")");
        }
        try {
          // Every table, temporary ones too, gets a sort copy indexed over
          // the columns (a system table over its backing copy). Adding an
          // index to a table the statement reads would change its structure
          // under the statement (its change event unbinds it), and the
          // index build would wait for the statement's own open
          // transaction.
          TqvSqlTableProxy& target = system ? *system->GetBackingTable() : *proxy;
          if (!target.CreateIndex(name, columns))
            fLog.LogVerbose(u" rejected as redundant or sub-optimal");
          break;
        } catch (const EqvBaseException& e) {
          // A dictionary that is read only refuses the change: a shorter key
          // may still be made.
          if (e.GetErrorCode() == qvErrDictReadOnly && columns.size() > 2) {
            columns.pop_back();
            continue;
          }
          fLog.LogVerbose(u"add index failed");
          throw;
        }
      }
      if (verbose)
        fLog.LogVerbose(u" elapsed:" + PlanInt(int64_t(SqlPlanTicks() - start)));
    }
  }
  return result;
}

bool TqvSqlRowBuilder::SuggestKeyIndex()
{
  // Only a sub-query's build pays for its scans once per outer row; and
  // only a temporary table of its own may get an index here, never a
  // stored table.
  if (fTables->GetCount() != 1 || !fCondition || !fColumnSubQuery || fContains)
    return false;
  IqvSqlTableProxy* table = GetTable(0);
  auto* proxy = dynamic_cast<TqvSqlTableProxy*>(table);
  if (!proxy || dynamic_cast<TqvSqlDicTable*>(table) || !proxy->IsOwnTemporaryTable())
    return false;
  TqvSqlContext& context = *fContext;
  const bool verbose = fLog.IsVerboseLogging();
  fLog.LogVerbose(u"");
  fLog.LogVerbose(u"Looking for a key index on the sub-query's table");
  if (verbose)
    fLog.LogVerbose(u"Table:" + TableDisplayName(table));
  if (proxy->GetRecordCount() <= 1) {
    fLog.LogVerbose(u"Table too small");
    return false;
  }
  bool added = false;
  for (int32_t t = 0; t < fCondition->GetTermCount(); ++t) {
    TqvSqlCondTerm* term = fCondition->GetTerm(t);
    const TqvSqlRowRangeList* list = term->GetRowRangeList();
    if (!list || (list->GetCount() > 0 && list->GetRange(0)->GetKeyRelation()))
      continue;
    for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
      TKeyCondition key;
      if (!TryKeyConditionOf(context, term->GetFactor(f), table, key, false) || key.Operator != qvRelOpEqual ||
          key.NullMatch || !IsJoinIndexType(key.Field->GetDataType()))
        continue;
      auto* field = dynamic_cast<TqvSqlFieldProxy*>(key.Field);
      std::vector<std::u16string> serving;
      if (!field || proxy->FindIndexesForField(field, !key.SameCase, false, false, serving) > 0)
        continue;
      const std::u16string name = NextAutoIndexName(table);
      const std::u16string column = field->GetName();
      if (verbose)
        fLog.LogVerbose(u" Adding index to table " + TableDisplayName(table) + u" (" + column + u")");
      const uint64_t start = SqlPlanTicks();
      // A temporary table takes the index itself: its inserts keep it
      // current when the table is emptied and filled again.
      proxy->AddIndex(name, {column}, 2, false, !key.SameCase);
      // A key the table refused, or one the comparison cannot read (its
      // letter-case rule or locale differ), is no use.
      if (table->HasIndex(name) && proxy->FindIndexesForField(field, !key.SameCase, false, false, serving) == 0)
        proxy->DropIndex(name);
      if (!table->HasIndex(name)) {
        fLog.LogVerbose(u"add index failed");
        continue;
      }
      fKeyIndices.push_back({table, name, column, !key.SameCase});
      added = true;
      if (verbose)
        fLog.LogVerbose(u" elapsed:" + PlanInt(int64_t(SqlPlanTicks() - start)));
      break;
    }
  }
  return added;
}

void TqvSqlRowBuilder::RestoreKeyIndices()
{
  for (auto it = fKeyIndices.begin(); it != fKeyIndices.end();) {
    if (it->Table->HasIndex(it->Name)) {
      ++it;
      continue;
    }
    if (auto* proxy = dynamic_cast<TqvSqlTableProxy*>(it->Table))
      proxy->AddIndex(it->Name, {it->Column}, 2, false, it->IgnoreCase);
    if (it->Table->HasIndex(it->Name)) {
      ++it;
      continue;
    }
    // The plan must not name an index the table no longer has.
    fRelationsAnalysed = false;
    it = fKeyIndices.erase(it);
  }
}

// ---------------------------------------------------------------------------
// Order checks

// Compares the first aCount segments with the order key: 2 same direction,
// 1 reversed, 0 a mismatch (aFailedAt: its 1-based position).
int32_t TqvSqlRowBuilder::CompareOrderSegments(IqvSqlTableProxy* aTable,
                                               const std::vector<TqvSqlIndexSegmentInfo>& aSegments, int32_t aCount,
                                               bool aLog, int32_t& aFailedAt)
{
  aFailedAt = 0;
  auto* key = fOrderKey ? dynamic_cast<TqvCompKeyDescriptor*>(fOrderKey->GetKeyDescriptor()) : nullptr;
  if (!key)
    return 0;
  // The SELECT's "OrderByIndex" numbers the result's fields.
  const bool resultKey = fSelect && platform::SameText(fOrderKey->GetName(), u"OrderByIndex");
  int32_t kind = 0;
  for (int32_t i = 0; i < aCount; ++i) {
    TqvKeyFieldDescriptor* field = key->GetKeyField(i);
    const TqvSqlIndexSegmentInfo& segment = aSegments[size_t(i)];
    const auto fail = [&](std::u16string_view aReason) {
      if (aLog)
        fLog.LogVerbose(aReason);
      aFailedAt = i + 1;
      return 0;
    };
    // A key field naming its column (custom value "Name") matches by that
    // name. The numbers of the SELECT's "OrderByIndex" say nothing about
    // the table's fields, so its fields match by name alone; other keys
    // (grouping over the table) match by field number too.
    const std::u16string name = PlanColumnName(aTable, segment.FieldNo);
    const std::u16string custom = field->HasCustomStrings() ? field->GetCustomStrings().Values(u"Name") : u"";
    bool same = !custom.empty() && SqlNamesEqual(custom, name);
    if (!same && !resultKey) {
      same = field->GetFieldNumber() == segment.FieldNo;
      if (!same) {
        TqvFieldDescriptor* descriptor = nullptr;
        try {
          descriptor = field->GetFieldDescriptor();
        } catch (const std::exception&) {
          descriptor = nullptr;
        }
        same = descriptor && platform::SameText(descriptor->GetName(), name);
      }
    }
    if (!same)
      return fail(u"Column name mismatch");
    // Where NULLs end up: a segment read backwards puts its first NULLs
    // last (NULLS AT TOP reversed is NULLS AT BOTTOM). Segments that leave
    // NULL or non-NULL rows out match only the same behaviour.
    const int32_t fieldKind = field->GetAscending() == segment.Ascending ? 2 : 1;
    const uint8_t keyNulls = uint8_t(field->GetNullBehaviour());
    const auto nullsLast = [](uint8_t aBehaviour, bool aAscending) {
      return aBehaviour == nbBottom || (aBehaviour == nbAsAscend && !aAscending);
    };
    const auto filtering = [](uint8_t aBehaviour) {
      return aBehaviour == nbFilterNull || aBehaviour == nbFilterNonNull;
    };
    if (filtering(keyNulls) || filtering(segment.NullBehaviour)
            ? keyNulls != segment.NullBehaviour
            : nullsLast(keyNulls, field->GetAscending()) !=
                  (nullsLast(segment.NullBehaviour, segment.Ascending) != (fieldKind == 1)))
      return fail(u"Null-behavior mismatch");
    auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(field);
    if (segment.IgnoreCase && (!text || !text->GetIgnoreCase()))
      return fail(u"Casing mismatch");
    if (text && segment.TextKey) {
      const TqvLocaleDescriptor* locale = field->GetLocaleDescriptor();
      if ((locale == nullptr) != (segment.Locale == nullptr) ||
          (locale && segment.Locale && locale->GetLocale() != segment.Locale->GetLocale()))
        return fail(u"Locale mismatch");
    }
    if (i == 0)
      kind = fieldKind;
    else if (fieldKind != kind)
      return fail(u"Direction mismatch");
  }
  return kind;
}

bool TqvSqlRowBuilder::KeyRelationKeepsOrder(TqvSqlKeyRelation& aRelation)
{
  for (int32_t i = 0; i < aRelation.GetSegmentCount(); ++i)
    if (aRelation.GetSegment(i).Operator == qvRelOpIn)
      return false;
  return true;
}

int32_t TqvSqlRowBuilder::FindOrderIndex()
{
  if (fContains || fTables->GetCount() != 1 || !fOrderKey)
    return 0;
  auto* key = dynamic_cast<TqvCompKeyDescriptor*>(fOrderKey->GetKeyDescriptor());
  if (!key || key->GetKeyFieldCount() == 0)
    return 0;
  IqvSqlTableProxy* table = GetTable(0);
  const bool verbose = fLog.IsVerboseLogging();
  fLog.Log(u"Looking for index that matches requested output order");
  const int32_t length = key->GetKeyFieldCount();
  std::u16string recorded;
  int32_t recordedNumber = -1;
  int32_t recordedDepth = 0;
  int32_t bestKind = 0;
  for (int32_t x = 0; x < table->GetIndexCount(); ++x) {
    const std::u16string name = table->GetIndexName(x);
    TIndexInfo info;
    if (!ReadIndexInfo(table, name, info) || info.Filtered || info.Segments.empty())
      continue;
    if (verbose) {
      fLog.LogVerbose(u"Index " + PlanInt(x) + u" name:" + name + u" Dups?:" + PlanInt(info.Duplicates) +
                      u" Segments:" + PlanInt(int64_t(info.Segments.size())));
      std::u16string line = u"(";
      for (size_t s = 0; s < info.Segments.size(); ++s) {
        const TqvSqlIndexSegmentInfo& segment = info.Segments[s];
        line += u"seg#:" + PlanInt(int64_t(s)) + u" column#:" + PlanInt(segment.FieldNo) + u": " +
                PlanColumnName(table, segment.FieldNo) + u" " + u" " +
                std::u16string(SqlNullBehaviourWord(segment.NullBehaviour));
        if (segment.IgnoreCase)
          line += u" I/C ";
        if (segment.Locale)
          line += u" locale:" + PlanInt(int64_t(segment.Locale->GetLocale()));
      }
      fLog.LogVerbose(line + u")");
    }
    int32_t kind = 0;
    if (int32_t(info.Segments.size()) >= length) {
      int32_t failedAt = 0;
      kind = CompareOrderSegments(table, info.Segments, length, verbose, failedAt);
      if (kind == 0 && failedAt - 1 > recordedDepth) {
        recorded = name;
        recordedNumber = x;
        recordedDepth = failedAt - 1;
      }
    }
    if (kind > bestKind || (kind == bestKind && kind > 0 && length - 1 > recordedDepth)) {
      bestKind = kind;
      recorded = name;
      recordedNumber = x;
      recordedDepth = length - 1;
    }
  }
  if (bestKind == 1)
    fLog.Log(u"Reverse match! :" + recorded);
  else if (bestKind == 2)
    fLog.Log(u"Match! :" + PlanInt(recordedNumber) + u": " + recorded);
  else if (!recorded.empty())
    fLog.Log(u"No match. Best candidate:" + recorded);
  if (!recorded.empty())
    table->SetActiveIndex(recorded);
  return bestKind;
}

int32_t TqvSqlRowBuilder::CheckOutputOrder()
{
  if (fTables->GetCount() != 1 || !fOrderKey || !fCondition || fCondition->GetTermCount() != 1)
    return 0;
  const TqvSqlRowRangeList* list = fCondition->GetTerm(0)->GetRowRangeList();
  if (!list || list->GetCount() != 1 || !list->GetRange(0)->GetKeyRelation())
    return 0;
  auto* key = dynamic_cast<TqvCompKeyDescriptor*>(fOrderKey->GetKeyDescriptor());
  IqvSqlTableProxy* table = GetTable(0);
  TIndexInfo info;
  // The index must order by every field of the key: one with fewer
  // segments leaves the later key fields unordered, and the TOP limit
  // applied while reading would keep the wrong rows. An IN list reads its
  // values in list order, not in index order.
  if (!key || key->GetKeyFieldCount() == 0 || !KeyRelationKeepsOrder(*list->GetRange(0)->GetKeyRelation()) ||
      !ReadIndexInfo(table, list->GetRange(0)->GetKeyRelation()->IndexName, info) || info.Filtered ||
      int32_t(info.Segments.size()) < key->GetKeyFieldCount())
    return 0;
  int32_t failedAt = 0;
  const int32_t kind = CompareOrderSegments(table, info.Segments, key->GetKeyFieldCount(), false, failedAt);
  if (kind == 1)
    fLog.LogVerbose(u"Output will already be sorted correctly, but reversed");
  else if (kind == 2)
    fLog.LogVerbose(u"Output will already be sorted correctly");
  return kind;
}

void TqvSqlRowBuilder::CheckActiveIndexOrder()
{
  fOutputOrder = qvSqlOutputUnordered;
  if (!fSelect || !fOrderKey || fTables->GetCount() != 1)
    return;
  auto* proxy = dynamic_cast<TqvSqlTableProxy*>(GetTable(0));
  auto* key = dynamic_cast<TqvCompKeyDescriptor*>(fOrderKey->GetKeyDescriptor());
  if (!proxy || !key)
    return;
  // A qualified ORDER BY column must name the one table.
  if (TqvSqlOrderList* order = fSelect->GetOrderBy())
    for (int32_t i = 0; i < order->GetCount(); ++i) {
      TqvSqlOrderColumn* column = order->GetOrderItem(i) ? order->GetOrderItem(i)->GetColumn() : nullptr;
      if (!column || column->GetTableName().empty())
        continue;
      const std::u16string qualifier = column->GetTableName();
      if (fSelect->FindAlias(qualifier) != 0 && !SqlNamesEqual(qualifier, proxy->GetTableName()))
        return;
    }
  // The rows of an IN sub-query are looked up, not read in order; a query
  // evaluated afresh in a changing context (correlated, reading variables,
  // inside a loop or SET) does not count on the order of one run.
  const TqvSqlNode* parent = fSelect->GetParent();
  if ((parent && parent->InheritsFrom(TqvSqlInSub::ClassInfo)) || fSelect->MustReevaluate(*fContext))
    return;
  if (fCondition && fCondition->GetTermCount() == 1)
    if (TqvSqlRowRangeList* list = fCondition->GetTerm(0)->GetRowRangeList())
      for (int32_t i = 0; i < list->GetCount(); ++i)
        if (TqvSqlKeyRelation* relation = list->GetRange(i)->GetKeyRelation();
            relation && !KeyRelationKeepsOrder(*relation))
          return;
  const std::u16string active = proxy->GetActiveIndexName();
  TIndexInfo info;
  if (active.empty() || !ReadIndexInfo(proxy, active, info) || info.Filtered ||
      int32_t(info.Segments.size()) != key->GetKeyFieldCount())
    return;
  int32_t failedAt = 0;
  const int32_t kind = CompareOrderSegments(proxy, info.Segments, int32_t(info.Segments.size()), false, failedAt);
  if (kind != (fReverse ? 1 : 2))
    return;
  fActiveIndexNumber = proxy->GetActiveIndexNumber();
  fLog.LogVerbose(u"Output already sorted correctly");
  proxy->SetActiveIndex(active);
  fOutputOrder = qvSqlOutputOrdered;
}

}  // namespace quill
