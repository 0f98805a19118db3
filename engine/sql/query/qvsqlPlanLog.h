// The query-plan log: how the row builder narrates its planning into the
// log of its batch (TqvSqlBlock). The batch has two switches, plan logging
// and verbose plan logging, and an indentation level that every line is
// stored with. Plain lines say what was chosen; verbose lines add every
// candidate, comparison and reason.
//
// TqvSqlPlanLog is the row builder's log: the four writing operations
// (Log, LogVerbose, LogVerboseFlag, LogVerboseInt), the indentation, and
// the dumps of indices, key relations and ordered lists. Texts that are
// expensive to build are built only after IsLogging / IsVerboseLogging
// answered true; every dump tests its level before it builds a line.
//
// Suppression: a builder that serves a column sub-query logs only its first
// build; after it the log is suppressed, and neither the four writing
// operations nor the dumps write anything (IsLogging and IsVerboseLogging
// answer false). The indentation still follows the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"

namespace quill {

class TqvSqlBlock;
class TqvSqlKeyRelation;
class TqvSqlRowRangeList;

// --- Word tables of the dumps; each answers "" outside its range. ---
// "nulls at top", "nulls at bottom", "nulls as ascend", "no nulls", "nulls only"
std::u16string_view SqlNullBehaviourWord(int32_t aValue) noexcept;
// "Unique", "Unique (ignore nulls)", "Allow Dups"
std::u16string_view SqlDuplicatesWord(int32_t aMode) noexcept;
// "Unfiltered", "Filtered"
std::u16string_view SqlIndexFilterWord(bool aFiltered) noexcept;
// "descending", "ascending"
std::u16string_view SqlSegmentDirectionWord(bool aAscending) noexcept;
// "case-sensitive", "case-insensitive"
std::u16string_view SqlSegmentCaseWord(bool aIgnoreCase) noexcept;
// "No", "Yes"
std::u16string_view SqlInclusiveWord(bool aInclusive) noexcept;
// "FALSE", "TRUE"
std::u16string_view SqlBooleanWord(bool aValue) noexcept;

// A count with thousands separators and no decimals (Format's "%.0n" under
// the process's format settings).
std::u16string SqlPlanCountText(int64_t aValue);
// The millisecond clock of the plan log's times (monotonic).
uint64_t SqlPlanTicks() noexcept;

class TqvSqlPlanLog {
 public:
  // aBlock may be nullptr: nothing is logged then.
  explicit TqvSqlPlanLog(TqvSqlBlock* aBlock = nullptr) noexcept : fBlock(aBlock) {}

  TqvSqlBlock* GetBlock() const noexcept { return fBlock; }
  void SetBlock(TqvSqlBlock* aBlock) noexcept { fBlock = aBlock; }
  bool IsSuppressed() const noexcept { return fSuppressed; }
  void SetSuppressed(bool aValue) noexcept { fSuppressed = aValue; }

  // The batch exists, the switch is on and the log is not suppressed.
  bool IsLogging() const noexcept;
  bool IsVerboseLogging() const noexcept;

  // A plain line (an empty text is stored as one blank).
  void Log(std::u16string_view aText);
  void LogVerbose(std::u16string_view aText);
  // A fixed text is measured only when it is written: the planner passes
  // most of its lines while nothing is logged.
  template <size_t N>
  void Log(const char16_t (&aText)[N])
  {
    if (IsLogging())
      Log(std::u16string_view(aText));
  }
  template <size_t N>
  void LogVerbose(const char16_t (&aText)[N])
  {
    if (IsVerboseLogging())
      LogVerbose(std::u16string_view(aText));
  }
  // Verbose "%s %s" with "TRUE" or "FALSE".
  void LogVerboseFlag(std::u16string_view aText, bool aValue);
  // Verbose "%s %d".
  void LogVerboseInt(std::u16string_view aText, int64_t aValue);
  // The batch's indentation (never below 0); not suppressed.
  void IncLogIndent() noexcept;
  void DecLogIndent() noexcept;

  // Verbose: every index of every table with its segments.
  void LogIndexDump(const std::vector<IqvSqlTableProxy*>& aTables);
  // Plain: the index name and a line per bounded segment.
  void LogKeyRelation(const TqvSqlKeyRelation& aRelation);
  // Verbose: the relation framed, with its factor and sizes.
  void LogKeyRelationVerbose(const TqvSqlKeyRelation& aRelation);
  // Verbose: the tables of aList from the innermost with their relations.
  void LogOrderedList(std::u16string_view aTitle, const TqvSqlRowRangeList& aList);
  // Verbose: why aNew replaced aOld as best key relation, with "TRUE"; no
  // line when no reason applies.
  void LogNewBestKeyReason(const TqvSqlKeyRelation& aNew, const TqvSqlKeyRelation& aOld);
  // The reason line's text; empty when no reason applies.
  static std::u16string NewBestKeyReason(const TqvSqlKeyRelation& aNew, const TqvSqlKeyRelation& aOld);

 private:
  void LogSegments(const TqvSqlKeyRelation& aRelation, bool aVerbose);
  void Write(bool aVerbose, std::u16string_view aText);

  TqvSqlBlock* fBlock;
  bool fSuppressed = false;
};

}  // namespace quill
