// A shortcut of a search condition for the rows of a scan: its leading
// integer comparisons, checked on the record before the condition itself
// (implemented beside the comparison predicate, qvsqlCondExpSimple.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/contracts/qvsqlTruthValue.h"

namespace quill {

class TqvSqlCondExp;
class TqvSqlCondTerm;
class TqvSqlCondFactor;
class TqvSqlContext;
class TqvSqlCPSimple;
class TqvSqlTableProxy;

// The leading factors of a condition of one AND term that compare an
// integer column with a parameter or a literal (or, when asked, a column of
// an enclosing query), checked straight on the record for each row against
// the right side's integer, which is read once (a parameter does not change
// while a statement runs, an enclosing query's column while a run of the
// rows of the query inside it lasts). The term's own
// evaluation runs its factors in order and stops at the first FALSE, so a
// FALSE among them decides the condition exactly as that evaluation would;
// when every factor is such a comparison and each is TRUE, the condition is
// TRUE. Anything else (an UNKNOWN, a forced value) is left to the
// condition; a right side that is no integer ends the comparisons taken.
// Built for one run over the rows: the parameters' and outer columns'
// values are those of that run.
class TqvSqlIntegerConjunction {
 public:
  // What Check answers when the condition must be evaluated.
  static constexpr TqvSqlTruthValue kUndecided = 3;

  // Takes the comparisons of aCondition (none unless it has one term).
  // aOuterColumns: a column of an enclosing query counts as a right side
  // too, for a run over the rows during which the enclosing query's row
  // stays.
  void Build(TqvSqlCondExp* aCondition, bool aOuterColumns = false);
  void Clear() noexcept;
  bool IsEmpty() const noexcept { return fComparisons.empty(); }
  // qvSqlFalse or qvSqlTrue as the condition answers for the current row,
  // or kUndecided.
  TqvSqlTruthValue Check(TqvSqlContext& aContext);

  // Where an external field (a record filter's column) lies in the records
  // under test: its bytes at Offset, its NULL flag in byte NullByte under
  // NullMask, its stored type.
  struct TPlace {
    int32_t Offset = 0;
    int32_t NullByte = 0;
    uint8_t NullMask = 0;
    TqvFieldType Type = qvtInt32;
  };
  // False when the field has no such place (the raw reader answers for it).
  using TPlaceOf = bool (*)(void* aOwner, int32_t aExternal, TPlace& aPlace);
  // Check, with the comparisons of external integer fields read straight
  // from aRecord at the places aPlaceOf gives; each is asked once, until
  // ForgetPlaces (the records' layout changed).
  TqvSqlTruthValue CheckRecord(TqvSqlContext& aContext, const uint8_t* aRecord, TPlaceOf aPlaceOf, void* aOwner);
  void ForgetPlaces() noexcept;
  // What CheckRecord answers, as ranges of the leading comparisons that
  // read their column in place (see TqvRecordRangeCheck): nullptr until
  // CheckRecord has read the right sides and asked for the places, while a
  // factor or the term is forced, or when the first comparison has no
  // place. Valid until the next Build, Clear or ForgetPlaces.
  const TqvRecordRangeCheck* RangeCheck();
  // RangeCheck for the rows of a scan that Check evaluates: the columns
  // are read where their field proxies read them, in the record buffer of
  // their table proxy, answered in aTable. nullptr (aTable untouched) while
  // RangeCheck would answer nullptr or when the first comparison's column
  // is no stored integer column; comparisons on columns of another table
  // than the first's end the ranges.
  const TqvRecordRangeCheck* FieldRangeCheck(TqvSqlTableProxy*& aTable);

 private:
  struct TComparison {
    TqvSqlCondFactor* Factor;
    TqvSqlCPSimple* Predicate;
    // The right side's value, read at the first row that reaches it.
    bool Known;
    int64_t Right;
    // CheckRecord: whether the left side's place was asked for, and
    // whether it has one (otherwise the predicate compares).
    bool Placed = false;
    bool Direct = false;
    TPlace Place{};
  };
  // Cuts the comparisons at aIndex.
  void Truncate(size_t aIndex) noexcept;
  // Asks for the place of comparison aIndex's column once.
  void Place(size_t aIndex, TPlaceOf aPlaceOf, void* aOwner);
  // Whether comparison aIndex can decide: its factor is not forced and its
  // right side is known (read once per execution; one that cannot be read
  // cuts the comparisons there).
  bool CanDecide(TqvSqlContext& aContext, size_t aIndex);

  TqvSqlCondTerm* fTerm = nullptr;
  std::vector<TComparison> fComparisons;
  // Every factor of the term is one of the comparisons.
  bool fComplete = false;
  // RangeCheck's answer, made again after a right side was read or a
  // place found.
  TqvRecordRangeCheck fRanges;
  bool fRangesBuilt = false;
  // FieldRangeCheck: the table proxy whose records the places are in, and
  // how many leading comparisons it has placed. A comparison stays known
  // and placed until Clear, Truncate or ForgetPlaces, so the rows after the
  // first look only at the comparisons past these.
  TqvSqlTableProxy* fFieldTable = nullptr;
  size_t fFieldsPlaced = 0;
};

}  // namespace quill
