// The hash join of two tables and the helpers it shares with the merge
// join: the split of a join term and the search for an index on the join
// columns.
#include <string>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// NULL behaviours a join index may have: its keys keep every row.
bool KeepsNullKeys(uint8_t aBehaviour) noexcept
{
  return aBehaviour == 0 || aBehaviour == 1 || aBehaviour == 2;
}

std::u16string SegmentColumnName(IqvSqlTableProxy* aTable, const TqvSqlIndexSegmentInfo& aSegment)
{
  return aSegment.FieldNo >= 0 && aSegment.FieldNo < aTable->GetFieldCount()
             ? aTable->GetField(aSegment.FieldNo)->GetName()
             : platform::IntToStr(aSegment.FieldNo);
}

bool IsSameField(IqvSqlTableProxy* aTable, const TqvSqlIndexSegmentInfo& aSegment, IqvSqlFieldProxy* aField)
{
  return aSegment.FieldNo >= 0 && aSegment.FieldNo < aTable->GetFieldCount() &&
         aTable->GetFieldUnchecked(aSegment.FieldNo) == aField;
}

}  // namespace

// ---------------------------------------------------------------------------
// The split of a join term

bool SplitJoinTerm(TqvSqlContext& aContext, TqvSqlCondTerm& aTerm, IqvSqlTableProxy* aLeft,
                   IqvSqlTableProxy* aRight, uint8_t aJoinKind, TqvSqlJoinTermSplit& aSplit)
{
  aSplit = TqvSqlJoinTermSplit();
  const bool leftPreserved = aJoinKind == qvSqlRowJoinLeft || aJoinKind == qvSqlRowJoinFull;
  const bool rightPreserved = aJoinKind == qvSqlRowJoinRight || aJoinKind == qvSqlRowJoinFull;
  for (int32_t i = 0; i < aTerm.GetFactorCount(); ++i) {
    TqvSqlCondFactor* factor = aTerm.GetFactor(i);
    bool placed = false;
    try {
      IqvSqlFieldProxy* leftField = nullptr;
      IqvSqlFieldProxy* rightField = nullptr;
      // NOT (a.x = b.y) pairs every row with the rows it does not equal:
      // no equality to hash or merge on.
      if (!factor->GetNot() && factor->IsJoinCondition(&aContext, aLeft, aRight, leftField, rightField)) {
        aSplit.Relations.push_back(factor);
        placed = true;
      } else if (!leftPreserved && factor->IsIndexable(&aContext, aLeft)) {
        aSplit.LeftRestrictions.push_back(factor);
        placed = true;
      } else if (!rightPreserved && factor->IsIndexable(&aContext, aRight)) {
        aSplit.RightRestrictions.push_back(factor);
        placed = true;
      }
    } catch (const std::exception&) {
      placed = false;
    }
    if (!placed) {
      aSplit.FailedFactor = i;
      return false;
    }
  }
  return !aSplit.Relations.empty();
}

// ---------------------------------------------------------------------------
// An index on the join columns

bool TqvSqlRowBuilder::FindExistingJoinIndex(IqvSqlTableProxy* aTable, const std::vector<IqvSqlFieldProxy*>& aColumns,
                                             bool aOrderCheck, bool aActivate, bool& aUnique,
                                             std::u16string* aIndexName)
{
  fLog.LogVerbose(u"Looking for existing join index");
  aUnique = false;
  bool found = false;
  const size_t columns = aColumns.size();
  for (int32_t i = 0; i < aTable->GetIndexCount(); ++i) {
    const std::u16string name = aTable->GetIndexName(i);
    int32_t duplicates = 0;
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    bool filtered = false;
    if (!aTable->GetIndexInfo(name, duplicates, description, segments, filtered))
      continue;
    if (filtered || segments.size() < columns)
      continue;
    if (fLog.IsVerboseLogging()) {
      fLog.LogVerbose(u"  possible candidate key:" + name);
      std::u16string line = u" ( ";
      for (const TqvSqlIndexSegmentInfo& segment : segments) {
        line += SegmentColumnName(aTable, segment) + u" [" + std::u16string(SqlNullBehaviourWord(segment.NullBehaviour));
        line += segment.Locale ? u"locale:" + platform::IntToStr(int64_t(segment.Locale->GetLocale()))
                               : std::u16string(u"no expl. locale");
        line += u"]";
      }
      line += u")";
      fLog.LogVerbose(line);
    }
    bool fits = true;
    for (size_t s = 0; s < columns && fits; ++s) {
      const TqvSqlIndexSegmentInfo& segment = segments[s];
      IqvSqlFieldProxy* column = aColumns[s];
      if (!IsSameField(aTable, segment, column) || !KeepsNullKeys(segment.NullBehaviour))
        fits = false;
      else if (aOrderCheck && !segment.Ascending)
        fits = false;
      else if (aOrderCheck && segment.TextKey && segment.Locale &&
               uint32_t(column->GetCodePage()) != segment.Locale->GetLocale())
        fits = false;
      else if (column->GetDataType() == qvtGuid && !segment.TextKey)
        fits = false;
    }
    if (!fits)
      continue;
    fLog.LogVerbose(u"Found suitable join index: " + name);
    if (aActivate)
      aTable->SetActiveIndex(name);
    if (aIndexName)
      *aIndexName = name;
    found = true;
    aUnique = duplicates != 2 && segments.size() == columns;
    if (aUnique) {
      fLog.LogVerbose(u"Join index is unique");
      return true;
    }
  }
  if (!found)
    fLog.LogVerbose(u"No suitable index found");
  return found;
}

}  // namespace quill
