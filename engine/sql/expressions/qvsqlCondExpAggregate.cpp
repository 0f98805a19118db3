/*
 * Parses nothing itself: it evaluates SQL aggregate calls over groups of rows, and describes,
 * copies, compares and stores their syntax nodes. A start method picks a counter by the
 * aggregate's kind and remembers an expression or a column as the source. Each AddRow then reads
 * one value from that source, drops NULLs and repeats under DISTINCT, and hands the rest to the
 * counter, whose getter GetValue calls for the result. The counter and the set of seen values hold
 * the state of one group, so both must be cleared together before the next one. SUM and AVG share
 * an exact accumulator that moves between 64-bit integer, decimal and general variant arithmetic
 * according to the values it meets.
 */
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"

#include <algorithm>
#include <cmath>

#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Locales.h"
#include "platform/VariantArith.h"

namespace quill {

using platform::TBcd;
using platform::Variant;

namespace {

// Byte .. AutoInc.
bool IsIntegerFieldType(TqvFieldType aType) noexcept
{
  // A range test, so it depends on the order of the enumerators: a type inserted between these two
  // would count as an integer here, in GetDataType as well.
  return aType >= qvtByte && aType <= qvtAutoInc;
}

// Byte .. Currency, BCD, FmtBCD.
bool IsAggNumericType(TqvFieldType aType) noexcept
{
  return (aType >= qvtByte && aType <= qvtCurrency) || aType == qvtBCD || aType == qvtFmtBCD;
}

// Types whose values cannot be told apart for DISTINCT.
bool IsRefusedForDistinct(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtInterval:
    case qvtBlob:
    case qvtBlobMemo:
    case qvtBlobGraphic:
    case qvtByteArray:
    case qvtRecRev:
    case qvtBlobWideMemo:
      return true;
    default:
      // Every type ordered after FmtBCD is refused too, so a type appended to the enumeration
      // stays out of DISTINCT until it gets a case of its own.
      return aType > qvtFmtBCD;
  }
}

// A decimal as a magnitude (least significant digit first) and a scale.
struct TDecimalDigits {
  // Index 0 is the last decimal place. 12.34 is held as 4, 3, 2, 1 with Scale 2, so carries run
  // towards higher indexes and the vector grows at its end.
  std::vector<uint8_t> Digits;
  int Scale = 0;
  bool Negative = false;
};

TDecimalDigits SplitBcd(const TBcd& aValue)
{
  // The check comes before Precision and the digits are used, since the loop below takes its
  // bounds from Precision.
  if (!platform::BcdIsValid(aValue))
    SqlRaiseBcdOverflow();
  TDecimalDigits d;
  d.Scale = aValue.Places();
  d.Negative = aValue.IsNegative();
  for (int i = aValue.Precision - 1; i >= 0; --i)
    d.Digits.push_back(aValue.Digit(i));
  return d;
}

// Pads zeros at the low end, which leaves the number unchanged: 1.5 is 5, 1 at scale 1 and becomes
// 0, 0, 5, 1 at scale 3. aScale must not be below the current scale, because the difference is
// cast to an unsigned count.
void Rescale(TDecimalDigits& aValue, int aScale)
{
  aValue.Digits.insert(aValue.Digits.begin(), static_cast<size_t>(aScale - aValue.Scale), 0);
  aValue.Scale = aScale;
}

// -1, 0, 1 for the magnitudes (same scale).
int CompareMagnitudes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  size_t n = std::max(a.size(), b.size());
  // Runs from the most significant digit down, so the first difference decides. Digits missing
  // from the shorter vector read as 0, which lets vectors of different lengths compare correctly.
  for (size_t i = n; i-- > 0;) {
    uint8_t x = i < a.size() ? a[i] : 0;
    uint8_t y = i < b.size() ? b[i] : 0;
    if (x != y)
      return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

// Schoolbook addition on aligned digits. For 1.25 + -3.5 the scales become 2, the magnitudes 125
// and 350 differ in sign, so 125 is taken from 350 and the negative sign of the larger is kept,
// giving -2.25.
TBcd SqlBcdAdd(const TBcd& a, const TBcd& b)
{
  TDecimalDigits x = SplitBcd(a);
  TDecimalDigits y = SplitBcd(b);
  int scale = std::max(x.Scale, y.Scale);
  Rescale(x, scale);
  Rescale(y, scale);
  // One digit more than the longer operand leaves room for the last carry, as in 99 + 1. Both
  // operands are padded to the same length so the loops need no bounds tests.
  size_t n = std::max(x.Digits.size(), y.Digits.size()) + 1;
  x.Digits.resize(n, 0);
  y.Digits.resize(n, 0);
  std::vector<uint8_t> r(n, 0);
  bool negative = x.Negative;
  if (x.Negative == y.Negative) {
    int carry = 0;
    for (size_t i = 0; i < n; ++i) {
      int s = x.Digits[i] + y.Digits[i] + carry;
      r[i] = static_cast<uint8_t>(s % 10);
      carry = s / 10;
    }
  } else {
    // Subtract the smaller magnitude from the larger; the sign is the
    // larger one's.
    const TDecimalDigits* big = &x;
    const TDecimalDigits* small = &y;
    if (CompareMagnitudes(x.Digits, y.Digits) < 0)
      std::swap(big, small);
    negative = big->Negative;
    int borrow = 0;
    for (size_t i = 0; i < n; ++i) {
      int s = big->Digits[i] - small->Digits[i] - borrow;
      // A negative difference borrows ten from the next digit. Since big is not smaller than
      // small, no borrow is left after the top digit.
      borrow = s < 0 ? 1 : 0;
      r[i] = static_cast<uint8_t>(s + 10 * borrow);
    }
  }
  // The digits before the point lose their leading zeros (one stays).
  size_t used = r.size();
  // At least scale + 1 digits stay, so a result such as 0.05 keeps its zero before the point and
  // the zeros after it.
  while (used > static_cast<size_t>(scale) + 1 && r[used - 1] == 0)
    --used;
  // Tested after the leading zeros are gone, so the spare carry digit does not count against the
  // 64 unless it is used. The scale is bounded as well because it shares one byte with the sign.
  if (used > 64 || scale > 63)
    SqlRaiseBcdOverflow();
  TBcd result;
  result.Precision = static_cast<uint8_t>(used);
  // A zero result never carries the negative sign: -1 + 1 has equal magnitudes, takes its sign
  // from the first operand, and would otherwise come out as minus zero.
  bool zero = std::all_of(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(used), [](uint8_t d) { return d == 0; });
  result.SignSpecialPlaces =
      static_cast<uint8_t>((negative && !zero ? platform::BcdNegativeBit : 0) | static_cast<uint8_t>(scale));
  // Turns the order round again: r starts at the least significant digit, while digit 0 of a TBcd
  // is the most significant.
  for (size_t i = 0; i < used; ++i)
    result.SetDigit(static_cast<int>(used - 1 - i), r[i]);
  return result;
}

// ===== TAggExactSum =====

void TAggExactSum::Add(const Variant& aValue)
{
  // The first value fixes the kind of the sum. Integers are widened to Int64 so that the checked
  // addition below recognises the sum, and Single is widened to Double so that later values do not
  // add up in single precision.
  if (fSum.IsEmpty()) {
    if (platform::VarIsInteger(aValue))
      fSum = Variant(aValue.AsInt64());
    else if (aValue.Type() == platform::varSingle)
      fSum = Variant(aValue.AsDouble());
    else
      fSum = aValue;
    return;
  }
  // Integers add as 64-bit integers while the sum stays in range; an
  // overflow goes the general way.
  if (fSum.Type() == platform::varInt64 && platform::VarIsInteger(aValue) && aValue.Type() != platform::varUInt64) {
    int64_t sum = 0;
    // The builtin answers true on overflow, and fSum is still untouched then, so control falls
    // through to the general addition with the old sum intact.
    if (!__builtin_add_overflow(fSum.AsInt64(), aValue.AsInt64(), &sum)) {
      fSum = Variant(sum);
      return;
    }
  }
  // One decimal operand is enough to make the sum decimal: an Int64 sum of 10 plus a decimal 2.5
  // becomes the decimal 12.5, and stays decimal for the rest of the group.
  if (fSum.Type() == platform::varFMTBcd || aValue.Type() == platform::varFMTBcd) {
    TBcd left;
    TBcd right;
    VariantToBcd(fSum, left);
    VariantToBcd(aValue, right);
    fSum = Variant(SqlBcdAdd(left, right));
    return;
  }
  fSum = SqlArithmetic(platform::VarAdd, fSum, aValue);
}

Variant TAggExactSum::Value() const
{
  // Empty means that nothing was added since the last Reset, which is how SUM over no values comes
  // to be NULL rather than 0.
  if (fSum.IsEmpty())
    return Variant::Null();
  if (platform::VarIsInteger(fSum))
    return Variant(fSum.AsInt64());
  // The check runs when the sum is read, not at each Add.
  SqlCheckFinite(fSum);
  return fSum;
}

// ===== TAggCounter =====

QV_IMPLEMENT_CLASS(TAggCounter, TqvObject)
QV_IMPLEMENT_CLASS(TAggCounterCount, TAggCounter)
QV_IMPLEMENT_CLASS(TAggCounterMin, TAggCounter)
QV_IMPLEMENT_CLASS(TAggCounterMax, TAggCounter)
QV_IMPLEMENT_CLASS(TAggCounterSum, TAggCounter)
QV_IMPLEMENT_CLASS(TAggCounterAvg, TAggCounter)
QV_IMPLEMENT_CLASS(TAggCounterMed, TAggCounter)
QV_IMPLEMENT_CLASS(TAggCounterStd, TAggCounter)
QV_IMPLEMENT_CLASS(TAggCounterList, TAggCounter)

namespace {

[[noreturn]] void RaiseNotImplemented()
{
  throw EqvInternalSQLException(u"Not implemented");
}

}  // namespace

void TAggCounter::GetMax(Variant&)
{
  RaiseNotImplemented();
}
void TAggCounter::GetMin(Variant&)
{
  RaiseNotImplemented();
}
void TAggCounter::GetSum(Variant&)
{
  RaiseNotImplemented();
}
void TAggCounter::GetAvg(Variant&)
{
  RaiseNotImplemented();
}
void TAggCounter::GetMed(Variant&)
{
  RaiseNotImplemented();
}
void TAggCounter::GetStd(Variant&)
{
  RaiseNotImplemented();
}
void TAggCounter::GetList(std::u16string&)
{
  RaiseNotImplemented();
}
// Of the counters here only the COUNT one overrides this, so TqvSqlAggregate::AddRow may call it
// for COUNT alone and must pass values to the others through Add.
void TAggCounter::AddRow()
{
  RaiseNotImplemented();
}

// ----- MIN and MAX -----

void TAggCounterMin::Add(const Variant& aValue)
{
  // The count is tested first because fKept holds no value before the first Add. Only a strictly
  // smaller value replaces the kept one, so of equal texts the first to arrive is returned.
  if (fCount == 0 || SqlCompareVariants(aValue, fKept, fLocale, fFlags) == qvSqlOrderLess)
    fKept = aValue;
  ++fCount;
}

void TAggCounterMin::GetMin(Variant& aValue)
{
  aValue = fCount == 0 ? Variant::Null() : fKept;
}

// The base clears the count only. Collation and the distinct flag survive, so a counter can go on
// to the next group without being set up again.
void TAggCounterMin::Reset()
{
  TAggCounter::Reset();
  fKept = Variant();
}

void TAggCounterMax::Add(const Variant& aValue)
{
  // Mirror of MIN: only a strictly greater value replaces the kept one, and the first value is
  // taken without a comparison.
  if (fCount == 0 || SqlCompareVariants(aValue, fKept, fLocale, fFlags) == qvSqlOrderGreater)
    fKept = aValue;
  ++fCount;
}

void TAggCounterMax::GetMax(Variant& aValue)
{
  aValue = fCount == 0 ? Variant::Null() : fKept;
}

void TAggCounterMax::Reset()
{
  TAggCounter::Reset();
  fKept = Variant();
}

// ----- SUM and AVG -----

void TAggCounterSum::Add(const Variant& aValue)
{
  // Values that are not numeric still raise fCount but leave the sum alone; a group with nothing
  // else ends as NULL through the empty sum.
  if (SqlIsNumericValue(aValue))
    fSum.Add(aValue);
  ++fCount;
}

void TAggCounterSum::GetSum(Variant& aValue)
{
  aValue = fSum.Value();
}

void TAggCounterSum::Reset()
{
  TAggCounter::Reset();
  fSum.Reset();
}

void TAggCounterAvg::Add(const Variant& aValue)
{
  if (SqlIsNumericValue(aValue)) {
    fSum.Add(aValue);
    // Counted apart from fCount so that the divisor covers just the values that went into the sum.
    ++fNumeric;
  }
  ++fCount;
}

void TAggCounterAvg::GetAvg(Variant& aValue)
{
  // Guards the division below and makes the average of no numeric values NULL.
  if (fNumeric == 0) {
    aValue = Variant::Null();
    return;
  }
  Variant sum = fSum.Value();
  aValue = Variant(sum.AsDouble() / static_cast<double>(fNumeric));
  SqlCheckFinite(aValue);
}

bool TAggCounterAvg::GetIntegerAvg(int64_t& aValue) const
{
  // Looks at the raw sum, so it answers false as soon as a decimal or floating value has moved the
  // sum off integers. GetValue then falls back to GetAvg.
  if (fNumeric == 0 || !platform::VarIsInteger(fSum.Raw()))
    return false;
  // C++ integer division drops the fraction: a sum of 7 over 2 values gives 3, and -7 over 2 gives
  // -3.
  aValue = fSum.Raw().AsInt64() / fNumeric;
  return true;
}

void TAggCounterAvg::Reset()
{
  TAggCounter::Reset();
  fSum.Reset();
  fNumeric = 0;
}

// ----- MED and STD -----

void TAggCounterMed::Add(const Variant& aValue)
{
  ++fCount;
  // Every numeric value is kept until Reset, so memory grows with the size of the group.
  if (SqlIsNumericValue(aValue))
    fValues.push_back(aValue.AsDouble());
}

void TAggCounterMed::GetMed(Variant& aValue)
{
  size_t n = fValues.size();
  if (n == 0) {
    aValue = Variant::Null();
    return;
  }
  if (n == 1) {
    aValue = Variant(fValues[0]);
    return;
  }
  // Sorts in place; the upper bound is the index of the last element, not the count. Values added
  // after a call are simply appended, and the next call sorts again.
  SqlSortDoubles(fValues.data(), 0, static_cast<int32_t>(n) - 1);
  // An odd count has a middle element; an even one averages the two around the middle. For 1, 2,
  // 3, 10 these are indexes 1 and 2, giving 2.5.
  if (n % 2 == 1)
    aValue = Variant(fValues[n / 2]);
  else
    aValue = Variant((fValues[n / 2 - 1] + fValues[n / 2]) / 2);
  SqlCheckFinite(aValue);
}

void TAggCounterMed::Reset()
{
  TAggCounter::Reset();
  fValues.clear();
}

void TAggCounterStd::Add(const Variant& aValue)
{
  ++fCount;
  if (SqlIsNumericValue(aValue)) {
    double v = aValue.AsDouble();
    fSum += v;
    fValues.push_back(v);
  }
}

double TAggCounterStd::GetMean() const
{
  return fValues.empty() ? 0.0 : fSum / static_cast<double>(fValues.size());
}

// Takes a second pass over the kept values, since the mean is known only once the group is
// complete. For 1, 2, 3 the mean is 2, the squared distances add up to 2, and the root of 2 / (3 -
// 1) is 1.
void TAggCounterStd::GetStd(Variant& aValue)
{
  size_t n = fValues.size();
  if (n == 0) {
    aValue = Variant::Null();
    return;
  }
  // A single value has no spread, and the formula below would divide by n - 1 = 0.
  if (n == 1) {
    aValue = Variant(int32_t(0));
    return;
  }
  double mean = GetMean();
  double s = 0;
  for (double v : fValues) {
    double d = v - mean;
    s += d * d;
  }
  aValue = Variant(std::sqrt(s / static_cast<double>(n - 1)));
  SqlCheckFinite(aValue);
}

void TAggCounterStd::Reset()
{
  TAggCounter::Reset();
  // The running sum and the values must be cleared together, because GetMean divides one by the
  // size of the other.
  fSum = 0;
  fValues.clear();
}

// ----- LIST -----

namespace {

// The user's case-insensitive order of two texts.
int CompareIgnoringCase(std::u16string_view a, std::u16string_view b)
{
  int32_t order = 0;
  // The locale-aware comparison is preferred; the plain text comparison steps in when that call
  // reports failure.
  if (platform::CompareStringW(platform::LOCALE_USER_DEFAULT, platform::NORM_IGNORECASE, a, b, order))
    return order;
  return platform::CompareText(a, b);
}

}  // namespace

std::u16string TAggCounterList::TrimValue(std::u16string_view aText)
{
  auto trimmed = [](char16_t c) { return c <= 32 && c != 13 && c != 10; };
  size_t first = 0;
  size_t last = aText.size();
  while (first < last && trimmed(aText[first]))
    ++first;
  while (last > first && trimmed(aText[last - 1]))
    --last;
  return std::u16string(aText.substr(first, last - first));
}

void TAggCounterList::Add(const Variant& aValue)
{
  ++fCount;
  // Values of other types count as rows but add no entry. If no string arrives, fEntries stays
  // null and GetList gives an empty text.
  if (aValue.Type() != platform::varString)
    return;
  if (!fEntries)
    fEntries = std::make_unique<std::vector<std::u16string>>();
  std::u16string raw = TrimValue(aValue.AsString());
  // A CR LF inside a value is kept through the separators as code 14.
  std::u16string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // GetList rewrites each CR and LF in the joined text, so a line break belonging to a value has
    // to be hidden from that step. A CR or LF standing alone is not protected and turns into a
    // comma or a space.
    if (raw[i] == u'\r' && i + 1 < raw.size() && raw[i + 1] == u'\n') {
      text.push_back(char16_t(14));
      ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  if (!fDistinct) {
    fEntries->push_back(std::move(text));
    return;
  }
  // The binary search needs the entries sorted by this same comparison, which holds because
  // distinct entries enter only through the insert below.
  auto place = std::lower_bound(fEntries->begin(), fEntries->end(), text, [](const std::u16string& a,
                                                                              const std::u16string& b) {
    return CompareIgnoringCase(a, b) < 0;
  });
  // The spelling that came first stays: after "Abc", a later "ABC" is dropped.
  if (place != fEntries->end() && CompareIgnoringCase(*place, text) == 0)
    return;
  fEntries->insert(place, std::move(text));
}

void TAggCounterList::GetList(std::u16string& aValue)
{
  aValue.clear();
  if (!fEntries)
    return;
  std::u16string joined;
  for (const std::u16string& entry : *fEntries) {
    joined += entry;
    joined += u"\r\n";
  }
  // The CR LF after each entry becomes a comma and a space, so entries a and b go from a CR LF b
  // CR LF to "a, b, ", and the loop after this one cuts the tail to "a, b".
  for (char16_t& c : joined) {
    if (c == u'\n')
      c = u' ';
    else if (c == u'\r')
      c = u',';
  }
  while (!joined.empty() && (joined.back() == u' ' || joined.back() == u','))
    joined.pop_back();
  aValue.reserve(joined.size());
  // Restoring code 14 has to come last; done earlier, the line breaks inside values would be
  // turned into separators too.
  for (char16_t c : joined) {
    if (c == 14)
      aValue += u"\r\n";
    else
      aValue.push_back(c);
  }
}

void TAggCounterList::Reset()
{
  TAggCounter::Reset();
  fEntries.reset();
}

// ===== TqvSqlAggregate =====

QV_IMPLEMENT_SQL_NODE(TqvSqlAggregate, TqvSqlNode)

TqvSqlAggregate::~TqvSqlAggregate() = default;

void TqvSqlAggregate::SetArgument(TqvSqlSimpleExpression* aArgument)
{
  fArgument.reset(aArgument);
}

void TqvSqlAggregate::MarkSelect(IqvSqlSelect& aSelect)
{
  aSelect.SetHasAggregates();
}

// Without an argument nothing stands between the parentheses, whereas ToString writes an asterisk
// there.
void TqvSqlAggregate::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  aName = std::u16string(SqlAggregateName(fKind)) + u"(";
  if (fDistinct)
    aName += u"DISTINCT ";
  if (fArgument) {
    std::u16string name;
    fArgument->GetName(aContext, name);
    aName += name;
  }
  aName += u")";
}

const TqvLocaleDescriptor* TqvSqlAggregate::GetLocale(TqvSqlContext* aContext)
{
  return fArgument ? fArgument->GetLocale(aContext) : nullptr;
}

bool TqvSqlAggregate::IsTypeAllowed(TqvFieldType aType) const noexcept
{
  switch (fKind) {
    case qvAggSum:
    case qvAggAvg:
    case qvAggMed:
    case qvAggStd:
      return IsAggNumericType(aType);
    default:
      return true;
  }
}

// A numeric target is accepted without looking at the aggregate's own type. Otherwise the types
// must match, except that date, time and date-time may be assigned to one another.
void TqvSqlAggregate::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  if (IsAggNumericType(aTargetType))
    return;
  TqvFieldType type = GetDataType(aContext);
  if (type == aTargetType)
    return;
  auto isDateTime = [](TqvFieldType t) { return t == qvtDate || t == qvtTime || t == qvtDateTime; };
  if (isDateTime(type) && isDateTime(aTargetType))
    return;
  RaiseTypeMismatch(u"");
}

bool TqvSqlAggregate::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return fArgument && fArgument->ReferencesTableRef(aContext, aTable);
}

bool TqvSqlAggregate::ReferencesTable(std::u16string_view aTable)
{
  return fArgument && fArgument->ReferencesTable(aTable);
}

bool TqvSqlAggregate::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fArgument && fArgument->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlAggregate::DependsOnContext(TqvSqlContext& aContext)
{
  return fArgument && fArgument->DependsOnContext(aContext);
}

bool TqvSqlAggregate::HasCorrelatedColumn()
{
  return fArgument && fArgument->HasCorrelatedColumn();
}

bool TqvSqlAggregate::Rewrite()
{
  return fArgument && fArgument->Rewrite();
}

void TqvSqlAggregate::Unprepare()
{
  if (fArgument)
    fArgument->Unprepare();
}

// With no argument the answer is true, where the reference queries above answer false.
bool TqvSqlAggregate::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return !fArgument || fArgument->CollectColumnsOfTable(aTable, aColumns);
}

// The class chosen here must match the getter that GetValue calls for the same kind, since the
// base getters raise an exception.
void TqvSqlAggregate::CreateCounter()
{
  switch (fKind) {
    case qvAggCount:
      fCounter = std::make_unique<TAggCounterCount>();
      break;
    case qvAggMin:
      fCounter = std::make_unique<TAggCounterMin>();
      break;
    case qvAggMax:
      fCounter = std::make_unique<TAggCounterMax>();
      break;
    case qvAggSum:
      fCounter = std::make_unique<TAggCounterSum>();
      break;
    case qvAggAvg:
      fCounter = std::make_unique<TAggCounterAvg>();
      break;
    case qvAggMed:
      fCounter = std::make_unique<TAggCounterMed>();
      break;
    case qvAggStd:
      fCounter = std::make_unique<TAggCounterStd>();
      break;
    case qvAggList:
      fCounter = std::make_unique<TAggCounterList>();
      break;
    default:
      platform::AssertionFailure();
  }
  // The flag is copied once, so a later SetDistinct on the node does not reach a counter that
  // already exists.
  fCounter->SetDistinct(fDistinct);
}

// A null aExpression means that there is no value to read, as for COUNT(*): no collation is set
// and no set of seen values is made. The expression is only pointed to, so it must outlive the
// accumulation, up to Finish.
void TqvSqlAggregate::StartOnExpression(TqvSqlSimpleExpression* aExpression, TqvSqlContext& aContext)
{
  fSeen.reset();
  CreateCounter();
  fSourceExpression = aExpression;
  fSourceColumn = nullptr;
  if (aExpression)
    SetCollation(aExpression->GetLocale(&aContext));
  if (!fDistinct || !aExpression)
    return;
  TqvFieldType type = aExpression->GetDataType(&aContext);
  if (IsRefusedForDistinct(type)) {
    std::u16string text = platform::Trim(aExpression->ToString());
    RaiseStatementError(platform::Format(
        u"The expression \"%s\" has a data type (%s), which is not supported in DISTINCT operations",
        {text, qvFieldTypeToSqlName(type, false)}));
  }
  // Repeated values cannot change a minimum or maximum, so these kinds are spared the cost of
  // remembering them.
  if (fKind != qvAggMin && fKind != qvAggMax)
    fSeen = std::make_unique<TqvSqlUniqueVariantList>(aExpression->GetLocale(&aContext));
}

// Counterpart of StartOnExpression that reads a field directly. Here the source is dereferenced at
// once and may not be null.
void TqvSqlAggregate::StartOnColumn(IqvSqlFieldProxy* aColumn)
{
  fSeen.reset();
  fCounter.reset();
  CreateCounter();
  fSourceColumn = aColumn;
  fSourceExpression = nullptr;
  SetCollation(aColumn->GetLocale());
  if (!fDistinct)
    return;
  TqvFieldType type = aColumn->GetDataType();
  if (IsRefusedForDistinct(type))
    RaiseStatementError(
        platform::Format(u"The column %s has a data type (%s), which is not supported in DISTINCT operations",
                         {aColumn->GetName(), qvFieldTypeToSqlName(type, false)}));
  // Made for MIN and MAX as well, but AddRow passes over it for those kinds.
  fSeen = std::make_unique<TqvSqlUniqueVariantList>(aColumn->GetLocale());
}

// MIN and MAX order texts as an index over the argument's column would:
// under its locale (the column's own, else its table's), ordinally without
// one; so the one-row shortcut along an index and the scan agree.
void TqvSqlAggregate::SetCollation(const TqvLocaleDescriptor* aLocale)
{
  // Needs the counter to exist, which is why both start methods call CreateCounter before this.
  uint32_t locale = 0;
  uint32_t flags = 0;
  SqlLocaleCompareParams(aLocale, nullptr, locale, flags);
  fCounter->SetCollation(locale, flags);
}

void TqvSqlAggregate::ResetCounter()
{
  if (fCounter)
    fCounter->Reset();
  // Without this, a value already met in the previous group would be dropped from the next one
  // under DISTINCT.
  if (fSeen)
    fSeen->Clear();
}

void TqvSqlAggregate::AddRow(TqvSqlContext& aContext)
{
  platform::Assert(fCounter != nullptr);
  // No source: COUNT counts the row whatever it holds, and the other kinds ignore it.
  if (!fSourceExpression && !fSourceColumn) {
    if (fKind == qvAggCount)
      fCounter->AddRow();
    return;
  }
  Variant value;
  if (fSourceExpression)
    fSourceExpression->GetValue(aContext, value);
  else
    fSourceColumn->GetValue(value);
  // Skipped before the DISTINCT test, so a NULL never enters the set of seen values.
  if (value.IsNull() || value.IsEmpty())
    return;
  // COUNT needs no value, only the fact that there is one. Over 5, 5, NULL, 7 it gives 3, and 2
  // with DISTINCT, where Add on the seen set answers whether the value is new.
  if (fKind == qvAggCount) {
    if (!fDistinct || !fSeen || fSeen->Add(value))
      fCounter->AddRow();
    return;
  }
  // For LIST this is the first of two filters: the counter itself then drops texts that differ
  // only in letter case.
  if (fSeen && fKind != qvAggMin && fKind != qvAggMax && !fSeen->Add(value))
    return;
  fCounter->Add(value);
}

void TqvSqlAggregate::AddCountedRows(int64_t aCount)
{
  // The caller has not read these rows, so this is allowed only where no value, NULL test or
  // DISTINCT test could matter.
  platform::Assert(fCounter != nullptr && fKind == qvAggCount && !fSourceExpression && !fSourceColumn && !fDistinct);
  fCounter->AddRows(aCount);
}

void TqvSqlAggregate::GetValue(Variant& aValue)
{
  // Before a start method has run, and again after Finish, the result is the integer 0 for every
  // kind.
  if (!fCounter) {
    aValue = Variant(int32_t(0));
    return;
  }
  switch (fKind) {
    case qvAggCount:
      aValue = Variant(fCounter->GetCount());
      return;
    case qvAggMin:
      fCounter->GetMin(aValue);
      return;
    case qvAggMax:
      fCounter->GetMax(aValue);
      return;
    case qvAggSum:
      fCounter->GetSum(aValue);
      return;
    case qvAggMed:
      fCounter->GetMed(aValue);
      return;
    case qvAggStd:
      fCounter->GetStd(aValue);
      return;
    case qvAggAvg: {
      // Integer values average exactly, truncated toward zero.
      int64_t average = 0;
      // The exact integer average is tried first, and the double average serves decimal, floating
      // and empty groups.
      auto* counter = platform::As<TAggCounterAvg>(fCounter.get());
      if (counter && counter->GetIntegerAvg(average))
        aValue = Variant(average);
      else
        fCounter->GetAvg(aValue);
      return;
    }
    case qvAggList: {
      std::u16string list;
      fCounter->GetList(list);
      aValue = Variant(std::move(list));
      return;
    }
    default:
      platform::AssertionFailure();
  }
}

// Drops the source pointers together with the counter, so nothing here still points at an
// expression or column its owner may free.
void TqvSqlAggregate::Finish()
{
  fCounter.reset();
  fSeen.reset();
  fSourceColumn = nullptr;
  fSourceExpression = nullptr;
}

// Copies the syntax only: kind, argument and the distinct flag. The counter, source and seen
// values are not carried over, so a copy needs a start call of its own before it takes rows.
void TqvSqlAggregate::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlAggregate>(aSource);
  fKind = source.fKind;
  fArgument = CloneChild(source.fArgument);
  fDistinct = source.fDistinct;
}

bool TqvSqlAggregate::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlAggregate>(aOther);
  return other && other->fKind == fKind && other->fDistinct == fDistinct &&
         NodesEqual(fArgument.get(), other->fArgument.get());
}

int32_t TqvSqlAggregate::GetDecimals(TqvSqlContext* aContext)
{
  if (fKind == qvAggCount)
    return 0;
  return fArgument ? fArgument->GetDecimals(aContext) : 2;
}

int32_t TqvSqlAggregate::GetSize(TqvSqlContext* aContext)
{
  if (fKind == qvAggList)
    return 4096;
  if (!fArgument)
    return 0;
  // Decimal sums get a size of their own, not the argument's: with 4 decimals it is 16.
  if (fKind == qvAggSum) {
    TqvFieldType type = GetDataType(aContext);
    if (type == qvtBCD || type == qvtFmtBCD)
      return 20 - GetDecimals(aContext);
  }
  return fArgument->GetSize(aContext);
}

TqvFieldType TqvSqlAggregate::GetDataType(TqvSqlContext* aContext)
{
  if (fKind == qvAggCount)
    return qvtInt64;
  if (!fArgument)
    return qvtDouble;
  TqvFieldType type = fArgument->GetDataType(aContext);
  if (fKind == qvAggList) {
    if (SqlIsStringType(type))
      return qvtNullString;
    throw EqvSqlException(qvNoCode, u"The LIST aggregate function expects an argument of character type");
  }
  // SUM is widened to Int64, the kind in which TAggExactSum adds integers; for the remaining kinds
  // an integer argument keeps its own type, so AVG of an integer column is an integer.
  if (IsIntegerFieldType(type))
    return fKind == qvAggSum ? qvtInt64 : type;
  if (type == qvtSingle || type == qvtDouble)
    return fKind == qvAggSum ? qvtDouble : type;
  if (type == qvtExtended || type == qvtCurrency || type == qvtBCD || type == qvtFmtBCD)
    return type;
  // Reached for arguments that are not numeric: the three averaging kinds report Double, while MIN
  // and MAX keep the argument's type.
  if (fKind == qvAggAvg || fKind == qvAggMed || fKind == qvAggStd)
    return qvtDouble;
  return type;
}

void TqvSqlAggregate::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  int32_t kind = aReader.ReadInt32();
  // The range is tested on the full 32-bit number, before the cast to one byte; a stored 256 would
  // otherwise turn into 0 and load as COUNT.
  if (kind < qvAggCount || kind > qvAggList)
    throw EqvSqlPSMException(qvErrIncompatibleStream);
  fKind = static_cast<TqvSqlAggregateKind>(kind);
  fDistinct = aReader.ReadBoolean();
  fArgument.reset();
  if (aReader.ReadBoolean())
    fArgument = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
}

// The order of writing must stay in step with LoadFromPSM: the flag before the node tells the
// reader whether an argument follows.
void TqvSqlAggregate::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(fKind);
  aWriter.WriteBoolean(fDistinct);
  aWriter.WriteBoolean(fArgument != nullptr);
  if (fArgument)
    aWriter.WriteNode(*fArgument);
}

std::u16string TqvSqlAggregate::ToString() const
{
  std::u16string text = u" " + std::u16string(SqlAggregateName(fKind)) + u"(";
  // No space is put between the keyword and the argument, so the argument's own text has to start
  // with one. A missing argument gives the asterisk and leaves out DISTINCT and ALL.
  if (fArgument)
    text += (fDistinct ? u" DISTINCT" : u" ALL") + fArgument->ToString();
  else
    text += u"*";
  return text + u")";
}

void TqvSqlAggregate::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The node itself is visited before its argument.
  aCallback(aUserData, this, aData);
  VisitChild(fArgument.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ===== TqvSqlFacAgg =====

QV_IMPLEMENT_SQL_NODE(TqvSqlFacAgg, TqvSqlFacOperand)

TqvSqlAggregate& TqvSqlFacAgg::Aggregate() const
{
  // An unchecked cast: it relies on the operand being a TqvSqlAggregate, which ReadOperand ensures
  // for nodes read from a stream.
  return static_cast<TqvSqlAggregate&>(Operand());
}

void TqvSqlFacAgg::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  Aggregate().CheckAssignment(aContext, aTargetType);
}

bool TqvSqlFacAgg::Rewrite()
{
  if (!Aggregate().Rewrite())
    return false;
  // Once the aggregate reports a change, state prepared for the old form is dropped in the operand
  // and in this factor alike.
  Unprepare();
  return true;
}

bool TqvSqlFacAgg::CollectColumnsOfTable(std::u16string_view aTable, std::vector<std::u16string>& aColumns)
{
  return Aggregate().CollectColumnsOfTable(aTable, aColumns);
}

bool TqvSqlFacAgg::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return Aggregate().ReferencesTableRef(aContext, aTable);
}

const TqvLocaleDescriptor* TqvSqlFacAgg::GetLocale(TqvSqlContext* aContext)
{
  return Aggregate().GetLocale(aContext);
}

void TqvSqlFacAgg::GetName(TqvSqlContext* aContext, std::u16string& aName)
{
  Aggregate().GetName(aContext, aName);
}

bool TqvSqlFacAgg::ReferencesTable(std::u16string_view aTable)
{
  return Aggregate().ReferencesTable(aTable);
}

bool TqvSqlFacAgg::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return Aggregate().ReferencesColumn(aTable, aColumn);
}

bool TqvSqlFacAgg::DependsOnContext(TqvSqlContext& aContext)
{
  return Aggregate().DependsOnContext(aContext);
}

void TqvSqlFacAgg::Unprepare()
{
  // The operand may not be set yet, and Aggregate() needs one. The base part is unprepared in
  // either case.
  if (GetOperand())
    Aggregate().Unprepare();
  TqvSqlFacOperand::Unprepare();
}

void TqvSqlFacAgg::GetOperandValue(TqvSqlContext& aContext, Variant& aValue)
{
  // The context is not used: rows were already taken in through AddRow, so this only reads what
  // has been accumulated.
  Aggregate().GetValue(aValue);
}

TqvSqlNodePtr TqvSqlFacAgg::ReadOperand(TqvSqlPSMReader& aReader)
{
  return aReader.ReadNodeAs<TqvSqlAggregate>(this);
}

void qvsqlCondExpAggregateInitialize()
{
  RegisterSqlNodeClass(TqvSqlAggregate::ClassInfo);
  RegisterSqlNodeClass(TqvSqlFacAgg::ClassInfo);
}

}  // namespace quill
