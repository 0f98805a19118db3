/*
 * Turns the planner's data into lines of the plan log held by a block. The free functions map
 * numbers and flags to fixed words or format counts, while the class decides whether a line may be
 * written and passes it on. Writing requires a block, no suppression and the block's switch; the
 * indentation requires just the block. Each dump tests its level first, then builds its text from
 * relations, segments and table proxies. Increments and decrements of the indentation must stay
 * paired, since the level lives in the block and outlasts the call.
 */
#include "engine/sql/query/qvsqlPlanLog.h"

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpNode.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "platform/Clock.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// The bound N comes from the table itself, so adding a word widens the valid range without another
// edit. The signed 64-bit index lets negative values fail the first test: with the three
// duplicates words, 2 gives "Allow Dups", while 3 and -1 give an empty view.
template <size_t N>
std::u16string_view LogWord(const std::u16string_view (&aWords)[N], int64_t aIndex) noexcept
{
  return aIndex >= 0 && aIndex < static_cast<int64_t>(N) ? aWords[aIndex] : std::u16string_view();
}

// A word's place in the table is the numeric value it stands for, so reordering or inserting words
// would mislabel the log. The views point at string literals, which live as long as the program,
// so returning them is sound.
constexpr std::u16string_view kNullBehaviourWords[] = {u"nulls at top", u"nulls at bottom", u"nulls as ascend",
                                                       u"no nulls", u"nulls only"};
constexpr std::u16string_view kDuplicatesWords[] = {u"Unique", u"Unique (ignore nulls)", u"Allow Dups"};

// The text of a node of a relation (a value expression or a factor),
// without the blanks the node texts begin with.
std::u16string NodeText(const TqvSqlNode* aNode)
{
  // A null node gives an empty text, so a segment without a value still logs its column and
  // operator.
  return aNode ? platform::Trim(aNode->ToString()) : std::u16string();
}

std::u16string LogFieldName(const IqvSqlFieldProxy* aField)
{
  return aField ? aField->GetName() : std::u16string();
}

}  // namespace

std::u16string_view SqlNullBehaviourWord(int32_t aValue) noexcept
{
  return LogWord(kNullBehaviourWords, aValue);
}

std::u16string_view SqlDuplicatesWord(int32_t aMode) noexcept
{
  return LogWord(kDuplicatesWords, aMode);
}

std::u16string_view SqlIndexFilterWord(bool aFiltered) noexcept
{
  return aFiltered ? u"Filtered" : u"Unfiltered";
}

std::u16string_view SqlSegmentDirectionWord(bool aAscending) noexcept
{
  return aAscending ? u"ascending" : u"descending";
}

std::u16string_view SqlSegmentCaseWord(bool aIgnoreCase) noexcept
{
  return aIgnoreCase ? u"case-insensitive" : u"case-sensitive";
}

std::u16string_view SqlInclusiveWord(bool aInclusive) noexcept
{
  return aInclusive ? u"Yes" : u"No";
}

std::u16string_view SqlBooleanWord(bool aValue) noexcept
{
  return aValue ? u"TRUE" : u"FALSE";
}

std::u16string SqlPlanCountText(int64_t aValue)
{
  // The n conversion works on floating-point arguments, hence the cast. With a comma as separator,
  // 1234567 becomes "1,234,567".
  return platform::Format(u"%.0n", {static_cast<long double>(aValue)});
}

uint64_t SqlPlanTicks() noexcept
{
  return platform::GetTickCount64();
}

// --- TqvSqlPlanLog ---

bool TqvSqlPlanLog::IsLogging() const noexcept
{
  // The block is tested first because the last test dereferences it.
  return fBlock && !fSuppressed && fBlock->GetLogging();
}

bool TqvSqlPlanLog::IsVerboseLogging() const noexcept
{
  // Verbose lines need both switches: a block with the verbose switch on but plain logging off
  // gets no verbose lines.
  return fBlock && !fSuppressed && fBlock->GetLogging() && fBlock->GetVerbose();
}

void TqvSqlPlanLog::Log(std::u16string_view aText)
{
  if (IsLogging())
    fBlock->Log(aText);
}

void TqvSqlPlanLog::LogVerbose(std::u16string_view aText)
{
  if (IsVerboseLogging())
    fBlock->LogVerbose(aText);
}

void TqvSqlPlanLog::LogVerboseFlag(std::u16string_view aText, bool aValue)
{
  // The test comes before Format, so a silent log costs no string building. LogVerbose is called
  // on the block directly, as its conditions have just been checked.
  if (IsVerboseLogging())
    fBlock->LogVerbose(platform::Format(u"%s %s", {aText, SqlBooleanWord(aValue)}));
}

void TqvSqlPlanLog::LogVerboseInt(std::u16string_view aText, int64_t aValue)
{
  if (IsVerboseLogging())
    fBlock->LogVerbose(platform::Format(u"%s %d", {aText, static_cast<long long>(aValue)}));
}

void TqvSqlPlanLog::IncLogIndent() noexcept
{
  // Suppression is deliberately left out of this test and of the one in DecLogIndent. If the flag
  // changes between an increment and its decrement, both still reach the block and the level comes
  // out even.
  if (fBlock)
    fBlock->IncLogIndent();
}

void TqvSqlPlanLog::DecLogIndent() noexcept
{
  if (fBlock)
    fBlock->DecLogIndent();
}

void TqvSqlPlanLog::Write(bool aVerbose, std::u16string_view aText)
{
  // Lets LogSegments serve both the plain and the verbose dump; the chosen method repeats its own
  // level test.
  if (aVerbose)
    LogVerbose(aText);
  else
    Log(aText);
}

void TqvSqlPlanLog::LogIndexDump(const std::vector<IqvSqlTableProxy*>& aTables)
{
  // Leaving here, before the first IncLogIndent, keeps the indentation balanced and spares the
  // calls to the table proxies.
  if (!IsVerboseLogging())
    return;
  LogVerbose(u"Indices");
  LogVerbose(u"-------");
  for (IqvSqlTableProxy* table : aTables) {
    IncLogIndent();
    LogVerbose(u"");
    LogVerbose(u"Table: " + TableDisplayName(table));
    // The second level for this table. Both are closed at the end of the loop body, whichever
    // branch runs below, while the branch with indices closes its own extra level.
    IncLogIndent();
    int32_t count = table->GetIndexCount();
    if (count == 0) {
      LogVerbose(u"No indices");
    } else {
      LogVerbose(u"Indices:");
      IncLogIndent();
      for (int32_t i = 0; i < count; ++i) {
        std::u16string name = table->GetIndexName(i);
        // These locals are declared inside the loop, so no index starts with the values or
        // segments of the one before it.
        int32_t duplicates = 0;
        std::u16string description;
        std::vector<TqvSqlIndexSegmentInfo> segments;
        bool filtered = false;
        table->GetIndexInfo(name, duplicates, description, segments, filtered);
        LogVerbose(platform::Format(u"ix#:%d (%s), %s, %s, segments:%d",
                                    {i, name, SqlDuplicatesWord(duplicates), SqlIndexFilterWord(filtered),
                                     static_cast<int>(segments.size())}));
        IncLogIndent();
        if (segments.empty())
          LogVerbose(u"no segments");
        for (size_t s = 0; s < segments.size(); ++s) {
          const TqvSqlIndexSegmentInfo& segment = segments[s];
          // A field number outside the table's fields is printed as a number instead of being
          // passed to GetField. In a table of three fields, 2 gives the third field's name, while
          // 3 is logged as "3" and -1 as "-1".
          std::u16string column = segment.FieldNo >= 0 && segment.FieldNo < table->GetFieldCount()
                                      ? table->GetField(segment.FieldNo)->GetName()
                                      : platform::IntToStr(segment.FieldNo);
          LogVerbose(platform::Format(u"seg#:%d, %s, %s, %s, %s",
                                      {static_cast<int>(s), column, SqlSegmentDirectionWord(segment.Ascending),
                                       SqlSegmentCaseWord(segment.IgnoreCase),
                                       SqlNullBehaviourWord(segment.NullBehaviour)}));
        }
        DecLogIndent();
      }
      DecLogIndent();
    }
    DecLogIndent();
    DecLogIndent();
  }
  LogVerbose(u"=======");
}

void TqvSqlPlanLog::LogSegments(const TqvSqlKeyRelation& aRelation, bool aVerbose)
{
  for (int32_t i = 0; i < aRelation.GetSegmentCount(); ++i) {
    // GetSegment is called through a non-const reference, so the constness is cast away; the
    // segment is only read here.
    TqvSqlKeySegment& segment = const_cast<TqvSqlKeyRelation&>(aRelation).GetSegment(i);
    std::u16string column = LogFieldName(segment.Field);
    Write(aVerbose, platform::Format(u"Primary relation:%s %s %s",
                                     {column, SqlRelOpText(segment.Operator), NodeText(segment.Value)}));
    // A second operator of 0 marks a segment with a single bound. Otherwise the same column gets a
    // second line, with the second operator and value.
    if (segment.SecondOperator != 0)
      Write(aVerbose, platform::Format(u"Secondary relation:%s %s %s",
                                       {column, SqlRelOpText(segment.SecondOperator), NodeText(segment.SecondValue)}));
  }
}

void TqvSqlPlanLog::LogKeyRelation(const TqvSqlKeyRelation& aRelation)
{
  if (!IsLogging())
    return;
  Log(u"Index name:" + aRelation.IndexName);
  LogSegments(aRelation, false);
}

void TqvSqlPlanLog::LogKeyRelationVerbose(const TqvSqlKeyRelation& aRelation)
{
  // LogSegments formats its lines before Write tests the level, so this early return is what
  // avoids that work when verbose logging is off.
  if (!IsVerboseLogging())
    return;
  LogVerbose(u"---------------");
  LogVerbose(u"Conditional factor:" + NodeText(aRelation.Factor));
  LogVerbose(u"Index name:" + aRelation.IndexName);
  LogVerbose(platform::Format(u"Columns in the key:%d", {aRelation.KeyFieldCount}));
  LogVerbose(platform::Format(u"Columns in the relation:%d", {aRelation.GetSegmentCount()}));
  LogSegments(aRelation, true);
  LogVerbose(u"===============");
}

void TqvSqlPlanLog::LogOrderedList(std::u16string_view aTitle, const TqvSqlRowRangeList& aList)
{
  if (!IsVerboseLogging())
    return;
  LogVerbose(u"");
  LogVerbose(aTitle);
  IncLogIndent();
  for (int32_t i = 0; i < aList.GetCount(); ++i) {
    TqvSqlRowRange* range = aList.GetRange(i);
    LogVerbose(TableDisplayName(range->GetTable()));
    TqvSqlKeyRelation* relation = range->GetKeyRelation();
    // A relation without a factor is treated like a missing one. The continue is harmless to the
    // indentation, because the level was raised once before the loop and is lowered once after it.
    if (!relation || !relation->Factor) {
      LogVerbose(u"No relation found");
      continue;
    }
    LogVerbose(platform::Format(u"Number of columns in relation: %d", {relation->GetSegmentCount()}));
    // All segments are gathered into one line between parentheses, unlike LogSegments, which
    // writes a line for each bound. A relation without segments gives "()".
    std::u16string line = u"(";
    for (int32_t s = 0; s < relation->GetSegmentCount(); ++s) {
      TqvSqlKeySegment& segment = relation->GetSegment(s);
      line += u" Column name:" + LogFieldName(segment.Field) + u" Primary argument expression:" +
              NodeText(segment.Value) + u" Operator:" + std::u16string(SqlRelOpText(segment.Operator));
      if (segment.SecondOperator != 0)
        line += u" Secondary argument expression:" + NodeText(segment.SecondValue) + u" Operator:" +
                std::u16string(SqlRelOpText(segment.SecondOperator));
    }
    line += u")";
    LogVerbose(line);
    LogVerbose(u"Index name:" + relation->IndexName);
  }
  DecLogIndent();
}

std::u16string TqvSqlPlanLog::NewBestKeyReason(const TqvSqlKeyRelation& aNew, const TqvSqlKeyRelation& aOld)
{
  // The order of the tests decides which reason is named when several apply. A uniqueness gain is
  // kept as a fallback, used when no stronger reason is found. The function just describes the two
  // relations; it does not check that the new one is better.
  bool uniqueGain = aNew.Unique && !aOld.Unique;
  if (aNew.IsLastSegmentEquality() && !aOld.IsLastSegmentEquality())
    return u"New key is unique";
  if (!aNew.IsLastSegmentClosed())
    return uniqueGain ? u"New key is unique" : u"";
  // With both last segments closed, the equal prefix is compared before the length. A new key with
  // 2 equal segments of 3 against an old one with 1 of 4 reports more equal segments; with equal
  // prefixes, 3 segments against 2 reports more segments.
  if (aOld.IsLastSegmentClosed()) {
    if (aNew.GetEqualPrefixCount() > aOld.GetEqualPrefixCount())
      return u"New key has more equal segments";
    if (aNew.GetSegmentCount() > aOld.GetSegmentCount())
      return u"New key has more segments";
    return uniqueGain ? u"New key is unique" : u"";
  }
  // Reached when the new key's last segment is closed and the old one's is not. This reason is
  // given even if the new key also gains uniqueness.
  return u"New key is a closed interval";
}

void TqvSqlPlanLog::LogNewBestKeyReason(const TqvSqlKeyRelation& aNew, const TqvSqlKeyRelation& aOld)
{
  if (!IsVerboseLogging())
    return;
  std::u16string reason = NewBestKeyReason(aNew, aOld);
  // An empty reason must be filtered here, or the log would show a bare "TRUE".
  if (!reason.empty())
    LogVerboseFlag(reason, true);
}

}  // namespace quill
