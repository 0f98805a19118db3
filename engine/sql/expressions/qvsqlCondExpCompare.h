// Value comparison of the SQL engine: the order of two values
// (SqlCompareVariants), the comparison predicate's test of two values under
// their locales (SqlCompareValues), which pairs of field types may be
// compared at all (TqvSqlCP::CheckComparable, defined here), the node that
// carries the options of a collation clause (TqvSqlCompareFlags), the
// equality comparers of two plain columns of one type over the record bytes
// (CreateNativeComparer), and the string-search and sorting helpers.
//
// Order results: 0 less, 1 equal, 2 greater, 3 not comparable (a NULL took
// part, or the kinds cannot be ordered).
//
// Equality tolerances: Doubles and Singles within 1e-10, date-times within
// one millisecond (the encoded 00:00:00.002 minus 00:00:00.001), Currency
// values whose difference in currency units is below 1e-10 (that is, equal).
// Ordering has no tolerance. Differences are taken in arithmetic wide
// enough never to overflow.
//
// TqvSqlCompareFlags stored form: five Boolean bytes: ignore kana type,
// ignore non-space, ignore symbols, ignore width, use string sort.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/contracts/qvsqlTruthValue.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;
class IqvSqlFieldProxy;

inline constexpr int qvSqlOrderLess = 0;
inline constexpr int qvSqlOrderEqual = 1;
inline constexpr int qvSqlOrderGreater = 2;
inline constexpr int qvSqlOrderNotComparable = 3;

// The tolerances, set by qvsqlCondExpCompareInitialize.
double SqlFloatTolerance() noexcept;
double SqlDateTimeTolerance() noexcept;

// The order of two values. Same kinds: integers by value, floats and
// date-times as doubles, Boolean false < true, wide strings under the locale
// id and flags (ordinal UTF-16 code units for locale 0; a failed locale
// comparison raises). Mixed integer kinds by value. Anything else by the
// generic comparison (SqlGenericCompare); NULL is not comparable.
int SqlCompareVariants(const platform::Variant& aLeft, const platform::Variant& aRight, uint32_t aLocale,
                       uint32_t aFlags);
// Equal when both are NULL, else SqlCompareVariants.
int SqlCompareVariantsNullEqual(const platform::Variant& aLeft, const platform::Variant& aRight, uint32_t aLocale,
                                uint32_t aFlags);
// The generic ordering of two values of any kinds: numbers (Boolean, the
// integers, floats, Currency, Date, FMTBcd) by numeric value, exactly where
// both are integral; strings ordinally; a string next to a number is read
// as a number when it is one, else the number's text is compared with it;
// byte arrays by their bytes (unsigned, a prefix is less); otherwise by kind.
// 3 when either side is NULL or Empty.
int SqlGenericCompare(const platform::Variant& aLeft, const platform::Variant& aRight);

// Locale id and comparison flags for two locales: the first present one
// that is not the literal default, else the first present (left before
// right); none gives 0 and 0.
void SqlLocaleCompareParams(const TqvLocaleDescriptor* aLeft, const TqvLocaleDescriptor* aRight, uint32_t& aLocale,
                            uint32_t& aFlags);

// The comparison predicate's test of two values with operator 1..6 (false
// when either is NULL; a byte array on either side compares both as 8-bit
// strings under the system default locale; "Incompatible locales" unless
// the check is skipped; trailing blanks of a trimmed string side dropped).
// The operator 0 fails an assertion.
bool SqlCompareValues(TqvSqlRelOp aOperator, const platform::Variant& aLeft, const platform::Variant& aRight,
                      const TqvLocaleDescriptor* aLeftLocale, const TqvLocaleDescriptor* aRightLocale,
                      bool aTrimLeft, bool aTrimRight, bool aSkipLocaleCheck);

// True when the statement that owns aNode runs under an executing server
// statement whose option aName (own or inherited) is exactly "1".
bool SqlStatementOptionIsOne(const TqvSqlNode& aNode, std::u16string_view aName);

// The engine type name of the comparison messages ("qvtBLOB", "qvtGUID", ...).
std::u16string_view SqlCompareTypeName(TqvFieldType aType) noexcept;

// The options of a collation clause.
class TqvSqlCompareFlags : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlCompareFlags)

 public:
  explicit TqvSqlCompareFlags(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

  bool fIgnoreSymbols = false;
  bool fIgnoreNonSpace = false;
  bool fIgnoreWidth = false;
  bool fIgnoreKanaType = false;
  bool fUseStringSort = false;

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  // Visits nothing, not even the node itself.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override {}
};

// Equality of two plain columns of one type, read from the current records'
// bytes: unknown when either field is NULL, else true or false.
class TqvSqlNativeComparer : public platform::TObject {
  QV_CLASS(TqvSqlNativeComparer)

 public:
  TqvSqlNativeComparer(IqvSqlFieldProxy* aFirst, IqvSqlFieldProxy* aSecond) : fFirst(aFirst), fSecond(aSecond) {}
  virtual TqvSqlTruthValue Compare() = 0;

 protected:
  // Unknown when either field is NULL, else what aEqual answers for the two
  // data pointers.
  template <class F>
  TqvSqlTruthValue CompareWith(F aEqual)
  {
    if (fFirst->IsNull() || fSecond->IsNull())
      return qvSqlUnknown;
    return aEqual(fFirst->GetDataPtr(), fSecond->GetDataPtr()) ? qvSqlTrue : qvSqlFalse;
  }

  IqvSqlFieldProxy* fFirst;
  IqvSqlFieldProxy* fSecond;
};

// The comparer for the first field's type (ShortString and NullString only
// when both fields report the same locale id); nullptr for any other type.
std::unique_ptr<TqvSqlNativeComparer> CreateNativeComparer(IqvSqlFieldProxy* aFirst, IqvSqlFieldProxy* aSecond);

// --- String search (positions count from 1). ---
// Position of aChar in aText, 0 when absent.
int32_t SqlPosChar(char16_t aChar, std::u16string_view aText) noexcept;
// Position of aPattern in aText, 0 when absent, 1 for an empty pattern.
int32_t SqlPosString(std::u16string_view aPattern, std::u16string_view aText) noexcept;
// aPattern at aPosition of aText, where aMask holds '_' the character
// matches anything; false when fewer than aPatternLength characters remain.
bool SqlMatchMaskedAt(const char16_t* aPattern, const char16_t* aMask, int32_t aPatternLength, int32_t aPosition,
                      int32_t aTextLength, const char16_t* aText) noexcept;
bool SqlMatchAt(const char16_t* aPattern, const char16_t* aText, int32_t aPosition, int32_t aPatternLength,
                int32_t aTextLength) noexcept;
// The end position (match position + pattern length) of the first match at
// or after aStart, -1 when none.
int32_t SqlFindMasked(const char16_t* aPattern, const char16_t* aMask, int32_t aPatternLength, const char16_t* aText,
                      int32_t aTextLength, int32_t aStart) noexcept;
int32_t SqlFindPlain(const char16_t* aPattern, int32_t aPatternLength, const char16_t* aText, int32_t aTextLength,
                     int32_t aStart) noexcept;

// Sorts aValues[aFirst..aLast] ascending (quicksort around the middle
// element).
void SqlSortDoubles(double* aValues, int32_t aFirst, int32_t aLast) noexcept;

// Sets the tolerances and registers TqvSqlCompareFlags (start-up).
void qvsqlCondExpCompareInitialize();

}  // namespace quill
