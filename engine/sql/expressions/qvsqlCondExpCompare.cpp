/*
 * Decides how SQL values compare. SqlCompareValues answers a predicate by handling NULL, byte
 * arrays, blank trimming, locale and tolerance, and then asks SqlCompareVariants for an order;
 * that function settles pairs of like kind and leaves the others to SqlGenericCompare. Orders
 * travel as less, equal, greater or not comparable, and the last makes a predicate false. The two
 * tolerances are shared by the whole unit and get their final values in the initialization
 * function, which must run before dates are tested for equality. The rest checks whether field
 * types may be compared, compares raw field buffers, searches text for patterns and sorts doubles.
 */
#include "engine/sql/expressions/qvsqlCondExpCompare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlServerContract.h"
#include "engine/sql/expressions/qvsqlCondExpNode.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "platform/VariantArith.h"

namespace quill {

using platform::Variant;
using platform::TVarType;

namespace {

double gFloatTolerance = 1e-10;
// Starts at zero, under which the strict "less than" test finds no two dates equal; initialization
// sets the real value.
double gDateTimeTolerance = 0.0;

// Tells which kinds compare by numeric value with one another. Booleans and dates are among them,
// so a date can be ordered against a plain number.
bool IsNumberKind(const Variant& aValue) noexcept
{
  switch (aValue.Type()) {
    case platform::varBoolean:
    case platform::varSingle:
    case platform::varDouble:
    case platform::varCurrency:
    case platform::varDate:
    case platform::varFMTBcd:
      return true;
    default:
      return platform::VarIsInteger(aValue);
  }
}

template <class T>
int Order(T a, T b) noexcept
{
  // Relies on "less than" alone, so two unordered values would come out as equal. Doubles that may
  // be NaN therefore go through CompareDoubles.
  return a < b ? qvSqlOrderLess : (b < a ? qvSqlOrderGreater : qvSqlOrderEqual);
}

// An integer kind's value widened without loss: signed kinds with their
// sign, unsigned ones without.
__int128 WideInteger(const Variant& aValue)
{
  // Read separately because values above INT64_MAX do not fit a signed 64-bit read. In 128 bits
  // both ranges fit, so -1 sorts below any unsigned value.
  if (aValue.Type() == platform::varUInt64)
    return static_cast<__int128>(aValue.AsUInt64());
  if (aValue.Type() == platform::varBoolean)
    return aValue.AsBoolean() ? 1 : 0;
  return static_cast<__int128>(aValue.AsInt64());
}

int OrdinalCompare(std::u16string_view a, std::u16string_view b) noexcept
{
  // Compares 16-bit units with no locale rules, and reduces the result, of which just the sign is
  // defined, to the order constants.
  const int c = a.compare(b);
  return c < 0 ? qvSqlOrderLess : (c > 0 ? qvSqlOrderGreater : qvSqlOrderEqual);
}

int CompareDoubles(double a, double b) noexcept
{
  // NaN has no order; it is never equal to anything.
  if (std::isnan(a) || std::isnan(b))
    return qvSqlOrderNotComparable;
  return Order(a, b);
}

// The numeric order of two numbers of any kinds: exact for integers,
// Booleans (false 0, true 1) and Currency, doubles otherwise.
int CompareNumbers(const Variant& a, const Variant& b)
{
  const TVarType ta = a.Type();
  const TVarType tb = b.Type();
  // Booleans join the integers here, so true equals 1 exactly.
  const bool ia = platform::VarIsInteger(a) || ta == platform::varBoolean;
  const bool ib = platform::VarIsInteger(b) || tb == platform::varBoolean;
  if (ia && ib)
    return Order(WideInteger(a), WideInteger(b));
  const bool ca = ta == platform::varCurrency;
  const bool cb = tb == platform::varCurrency;
  // Two integer kinds have already returned, so at least one side is Currency. Currency 1.5
  // against integer 2 is compared as 15000 against 20000, which gives less.
  if ((ca || ia) && (cb || ib)) {
    // Currency in scaled units; integers scaled by 10,000 (no overflow in
    // 128 bits).
    const __int128 x = ca ? static_cast<__int128>(a.AsCurrency().Scaled) : WideInteger(a) * 10000;
    const __int128 y = cb ? static_cast<__int128>(b.AsCurrency().Scaled) : WideInteger(b) * 10000;
    return Order(x, y);
  }
  // Booleans are turned into 1.0 and 0.0 by hand to agree with WideInteger above. Integers reach
  // this point when the other side is a float, a date or a BCD, and large ones may lose digits.
  auto asDouble = [](const Variant& v) {
    return v.Type() == platform::varBoolean ? (v.AsBoolean() ? 1.0 : 0.0) : v.AsDouble();
  };
  return CompareDoubles(asDouble(a), asDouble(b));
}

int CompareBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) noexcept
{
  const size_t n = std::min(a.size(), b.size());
  // Empty arrays skip memcmp, as their data pointer may be null. When the shared prefix is equal,
  // the shorter array comes first.
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0)
    return c < 0 ? qvSqlOrderLess : qvSqlOrderGreater;
  return Order(a.size(), b.size());
}

int CompareLocaleStrings(std::u16string_view a, std::u16string_view b, uint32_t aLocale, uint32_t aFlags)
{
  // Locale 0 means that none was given: the text is compared unit by unit and the flags have no
  // effect.
  if (aLocale == 0)
    return OrdinalCompare(a, b);
  int32_t order = 0;
  // A failed system call raises an error, since there is no order to report. On success just the
  // sign of the result is used.
  if (!platform::CompareStringW(aLocale, aFlags, a, b, order))
    throw NewOSError<EqvInternalSQLException>(0, u"SqlCompareVariants/CompareStringW");
  return order < 0 ? qvSqlOrderLess : (order > 0 ? qvSqlOrderGreater : qvSqlOrderEqual);
}

// A value as an 8-bit string for the byte-array comparison: a byte array
// by its bytes, anything else through its text in the system code page.
std::string AsByteString(const Variant& aValue)
{
  // The bytes are taken over unchanged, without a code page conversion.
  if (aValue.Type() == platform::varByteArray) {
    const std::vector<uint8_t>& bytes = aValue.AsBytes();
    return std::string(bytes.begin(), bytes.end());
  }
  std::string text;
  platform::WideToMultiByte(platform::GetACP(), aValue.AsString(), text);
  return text;
}

std::u16string TrimRightBlanks(const std::u16string& aText)
{
  // Removes just the blank character, so tabs and other white space stay. Text made of blanks
  // alone becomes empty.
  size_t n = aText.size();
  while (n > 0 && aText[n - 1] == u' ')
    --n;
  return aText.substr(0, n);
}

bool IsFloatKind(TVarType aType) noexcept
{
  return aType == platform::varDouble || aType == platform::varSingle;
}

// The tolerant equality of two values of one tolerant kind (Double,
// Single, Date, Currency); false in aHandled for other pairs.
bool TolerantEqual(const Variant& a, const Variant& b, bool& aHandled)
{
  aHandled = true;
  const TVarType ta = a.Type();
  const TVarType tb = b.Type();
  // Needs both sides to have the same float type; Single against Double is left to the exact
  // comparison. With a tolerance of 1e-10, 0.1 + 0.2 equals 0.3 although the doubles differ.
  if (ta == tb && IsFloatKind(ta))
    return std::fabs(static_cast<long double>(a.AsDouble()) - b.AsDouble()) < gFloatTolerance;
  if (ta == platform::varDate && tb == platform::varDate)
    return std::fabs(static_cast<long double>(a.AsDouble()) - b.AsDouble()) < gDateTimeTolerance;
  if (ta == platform::varCurrency && tb == platform::varCurrency) {
    // Subtracted in 128 bits so that the difference of two extreme amounts cannot overflow. The
    // smallest step, 0.0001, is far above the tolerance, so amounts are equal here just when their
    // units are.
    const __int128 diff = static_cast<__int128>(a.AsCurrency().Scaled) - b.AsCurrency().Scaled;
    const long double units = static_cast<long double>(diff < 0 ? -diff : diff) / 10000.0L;
    return units < gFloatTolerance;
  }
  aHandled = false;
  return false;
}

}  // namespace

double SqlFloatTolerance() noexcept
{
  return gFloatTolerance;
}

double SqlDateTimeTolerance() noexcept
{
  return gDateTimeTolerance;
}

// The fallback order for any two kinds, tried from the most to the least meaningful: numbers by
// value, text by units, bytes by content, text against a number, and finally by kind. No locale is
// applied at this level.
int SqlGenericCompare(const Variant& aLeft, const Variant& aRight)
{
  const TVarType tl = aLeft.Type();
  const TVarType tr = aRight.Type();
  // An unset value is treated like NULL: neither has an order against anything.
  if (tl == platform::varNull || tr == platform::varNull || tl == platform::varEmpty || tr == platform::varEmpty)
    return qvSqlOrderNotComparable;
  if (IsNumberKind(aLeft) && IsNumberKind(aRight))
    return CompareNumbers(aLeft, aRight);
  if (tl == platform::varString && tr == platform::varString)
    return OrdinalCompare(aLeft.AsString(), aRight.AsString());
  if (tl == platform::varByteArray && tr == platform::varByteArray)
    return CompareBytes(aLeft.AsBytes(), aRight.AsBytes());
  if ((tl == platform::varString && IsNumberKind(aRight)) || (IsNumberKind(aLeft) && tr == platform::varString)) {
    // Sorts the operands into text and number so that one piece of code serves both arrangements.
    const bool leftText = tl == platform::varString;
    const Variant& text = leftText ? aLeft : aRight;
    const Variant& number = leftText ? aRight : aLeft;
    double value = 0;
    // Holds text against number until the end. Mirroring it as 2 - order needs equal to be 1 and
    // less and greater to add up to 2, so these constants cannot be renumbered freely.
    int order;
    // Text that parses is compared by value, so "10" is greater than 9 although its first
    // character sorts lower. Otherwise the number is written as text and the two texts are
    // compared.
    if (platform::TryStrToFloat(text.AsString(), value))
      order = CompareDoubles(value, number.Type() == platform::varBoolean ? (number.AsBoolean() ? 1.0 : 0.0)
                                                                          : number.AsDouble());
    else
      order = OrdinalCompare(text.AsString(), number.AsString());
    // order is text against number; mirror it when the text is on the right.
    return leftText || order == qvSqlOrderNotComparable ? order : 2 - order;
  }
  // Kinds that cannot be ordered by value are ordered by kind.
  return Order(static_cast<int>(tl), static_cast<int>(tr));
}

// Takes the short way for pairs of like kind and passes the rest on. The locale and flags matter
// just for two strings; other pairs ignore them.
int SqlCompareVariants(const Variant& aLeft, const Variant& aRight, uint32_t aLocale, uint32_t aFlags)
{
  const TVarType tl = aLeft.Type();
  const TVarType tr = aRight.Type();
  if (tl == tr) {
    switch (tl) {
      case platform::varSingle:
      case platform::varDouble:
      case platform::varDate:
        return CompareDoubles(aLeft.AsDouble(), aRight.AsDouble());
      case platform::varBoolean:
        return Order(aLeft.AsBoolean() ? 1 : 0, aRight.AsBoolean() ? 1 : 0);
      case platform::varString:
        return CompareLocaleStrings(aLeft.AsStringRef(), aRight.AsStringRef(), aLocale, aFlags);
      default:
        if (platform::VarIsInteger(aLeft))
          return Order(WideInteger(aLeft), WideInteger(aRight));
        break;
    }
  } else if (platform::VarIsInteger(aLeft) && platform::VarIsInteger(aRight)) {
    // Integers of different widths or signedness still compare exactly through the 128-bit form.
    return Order(WideInteger(aLeft), WideInteger(aRight));
  }
  // Reached by NULLs, Currency and byte arrays, and by mixed kinds other than two integers.
  return SqlGenericCompare(aLeft, aRight);
}

int SqlCompareVariantsNullEqual(const Variant& aLeft, const Variant& aRight, uint32_t aLocale, uint32_t aFlags)
{
  // Two NULLs are equal here, unlike in SqlCompareVariants. A NULL on one side alone is still not
  // comparable.
  if (aLeft.IsNull() && aRight.IsNull())
    return qvSqlOrderEqual;
  return SqlCompareVariants(aLeft, aRight, aLocale, aFlags);
}

// Picks one locale for both sides. A descriptor that is not merely the default of a string literal
// wins, the left one before the right one. If neither qualifies, the left is used, or the right
// when the left is missing. With no descriptor, both results are 0, which means plain unit order.
void SqlLocaleCompareParams(const TqvLocaleDescriptor* aLeft, const TqvLocaleDescriptor* aRight, uint32_t& aLocale,
                            uint32_t& aFlags)
{
  const TqvLocaleDescriptor* locale = nullptr;
  if (aLeft && !aLeft->GetStringLiteralDefault())
    locale = aLeft;
  else if (aRight && !aRight->GetStringLiteralDefault())
    locale = aRight;
  else
    locale = aLeft ? aLeft : aRight;
  aLocale = locale ? locale->GetLocale() : 0;
  aFlags = locale ? locale->GetCompareFlags() : 0;
}

// Answers one relational operator for two values. Equality and inequality may use a tolerance,
// while the ordering operators work on the exact order, so the two groups take separate paths
// below.
bool SqlCompareValues(TqvSqlRelOp aOperator, const Variant& aLeft, const Variant& aRight,
                      const TqvLocaleDescriptor* aLeftLocale, const TqvLocaleDescriptor* aRightLocale,
                      bool aTrimLeft, bool aTrimRight, bool aSkipLocaleCheck)
{
  platform::Assert(aOperator != qvRelOpNone);
  // NULL makes the predicate false for any operator, "not equal" included.
  if (aLeft.IsNull() || aRight.IsNull())
    return false;

  int order;
  // One byte array is enough to choose this path, where the other side is turned into an 8-bit
  // string. Locales and the trim flags play no part in it.
  if (aLeft.Type() == platform::varByteArray || aRight.Type() == platform::varByteArray) {
    int32_t result = 0;
    if (!platform::CompareStringA(platform::ConvertDefaultLocale(platform::LOCALE_USER_DEFAULT), 0,
                                  AsByteString(aLeft), AsByteString(aRight), result))
      throw NewOSError<EqvInternalSQLException>(0, u"SqlCompareValues/CompareStringA");
    order = result < 0 ? qvSqlOrderLess : (result > 0 ? qvSqlOrderGreater : qvSqlOrderEqual);
  } else {
    if (!aSkipLocaleCheck && !SqlLocalesCompatible(aLeftLocale, aRightLocale))
      throw EqvInternalSQLException(u"Incompatible locales");
    // Trimming applies to strings alone; for other kinds the flag is ignored.
    const bool trimLeft = aTrimLeft && aLeft.Type() == platform::varString;
    const bool trimRight = aTrimRight && aRight.Type() == platform::varString;
    const Variant left = trimLeft ? Variant(TrimRightBlanks(aLeft.AsString())) : Variant();
    const Variant right = trimRight ? Variant(TrimRightBlanks(aRight.AsString())) : Variant();
    // References keep untrimmed values from being copied. They may point to left and right, which
    // therefore have to live until the comparison is done.
    const Variant& l = trimLeft ? left : aLeft;
    const Variant& r = trimRight ? right : aRight;

    uint32_t locale = 0;
    uint32_t flags = 0;
    SqlLocaleCompareParams(aLeftLocale, aRightLocale, locale, flags);

    if (aOperator == qvRelOpEqual || aOperator == qvRelOpNotEqual) {
      bool equal;
      // Set by TolerantEqual when the pair is of a kind it covers. If it stays false, the returned
      // value has no meaning and the normal order is asked for.
      bool handled = false;
      if (l.Type() == platform::varBoolean && r.Type() == platform::varInt64)
        equal = (l.AsBoolean() ? 1 : 0) == r.AsInt64();
      else if (l.Type() == platform::varInt64 && r.Type() == platform::varBoolean)
        equal = (r.AsBoolean() ? 1 : 0) == l.AsInt64();
      else if (equal = TolerantEqual(l, r, handled); !handled) {
        const int o = SqlCompareVariants(l, r, locale, flags);
        // Must return before the negation below, which would otherwise turn "not comparable" into
        // true for "not equal".
        if (o == qvSqlOrderNotComparable)
          return false;
        equal = o == qvSqlOrderEqual;
      }
      return aOperator == qvRelOpEqual ? equal : !equal;
    }
    order = SqlCompareVariants(l, r, locale, flags);
  }

  // Ordering operators and byte array comparisons end here. An order of "not comparable" matches
  // none of the cases and gives false.
  switch (aOperator) {
    case qvRelOpEqual:
      return order == qvSqlOrderEqual;
    case qvRelOpNotEqual:
      return order == qvSqlOrderLess || order == qvSqlOrderGreater;
    case qvRelOpLess:
      return order == qvSqlOrderLess;
    case qvRelOpLessEqual:
      return order == qvSqlOrderLess || order == qvSqlOrderEqual;
    case qvRelOpGreater:
      return order == qvSqlOrderGreater;
    case qvRelOpGreaterEqual:
      return order == qvSqlOrderGreater || order == qvSqlOrderEqual;
    default:
      return false;
  }
}

// Climbs from the node to its statement, the owning block, the executing statement and the option
// owner. A missing link anywhere on that path means the option is not set.
bool SqlStatementOptionIsOne(const TqvSqlNode& aNode, std::u16string_view aName)
{
  TqvSqlRootNode* statement = aNode.GetOwnerStatement();
  // A root node may have no owner statement; it then stands for the statement itself.
  if (!statement && aNode.InheritsFrom(TqvSqlRootNode::ClassInfo))
    statement = const_cast<TqvSqlRootNode*>(static_cast<const TqvSqlRootNode*>(&aNode));
  TqvSqlBlock* block = statement ? statement->GetOwnerBlock() : nullptr;
  // Likewise, a statement that is itself a block serves as its own block.
  if (!block && statement && statement->InheritsFrom(TqvSqlBlock::ClassInfo))
    block = static_cast<TqvSqlBlock*>(statement);
  IqvSqlExecutingStatement* executing = block ? block->GetExecutingStatement() : nullptr;
  IqvSqlOptionOwner* owner = executing ? executing->GetOptionOwner(TqvSqlOptionOwnerKind::Statement) : nullptr;
  std::u16string value;
  // A return of 0 counts as success, and the value must be exactly "1".
  return owner && owner->InternalGetOption(aName, value) == 0 && value == u"1";
}

// The types listed here get fixed spellings, and the others come from the name table. The validity
// test keeps the table index in range, and an invalid type gives an empty name.
std::u16string_view SqlCompareTypeName(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtBlob:
      return u"qvtBLOB";
    case qvtBlobMemo:
      return u"qvtBLOBMemo";
    case qvtBlobGraphic:
      return u"qvtBLOBGraphic";
    case qvtGuid:
      return u"qvtGUID";
    case qvtBlobWideMemo:
      return u"qvtBLOBWideMemo";
    default:
      return qvIsValidFieldType(aType) ? qvFieldTypeNames[aType][0] : std::u16string_view();
  }
}

// The rules are chosen by the right type, so the order of the arguments matters: an integer on the
// left of a Boolean passes at once, while a Boolean on the left of a number needs the
// NONSTRICTASSIGNMENT option.
bool TqvSqlCP::IsComparable(const TqvSqlNode& aPredicate, TqvFieldType aLeft, TqvFieldType aRight)
{
  if (aLeft == aRight)
    return true;
  bool ok;
  switch (aRight) {
    case qvtBoolean:
      ok = aLeft == qvtByte || aLeft == qvtWord16 || aLeft == qvtWord32 || aLeft == qvtInt8 || aLeft == qvtInt16 ||
           aLeft == qvtInt32 || aLeft == qvtInt64;
      break;
    case qvtInterval:
    case qvtGuid:
      // Equal types have already passed above, so these two compare with nothing but themselves.
      ok = false;
      break;
    case qvtDate:
    case qvtTime:
    case qvtDateTime:
      // The option is looked up just when the left side is a date or time type, which spares the
      // climb through the statement for other pairs.
      ok = SqlIsDateTimeType(aLeft) && SqlStatementOptionIsOne(aPredicate, u"EXTENDED_DATETIME_COMPATIBLE");
      break;
    case qvtBlob:
    case qvtBlobGraphic:
    case qvtByteArray:
      ok = aLeft == qvtBlob || aLeft == qvtBlobGraphic || aLeft == qvtByteArray;
      break;
    default:
      if (SqlIsNumericType(aRight))
        ok = SqlIsNumericType(aLeft) ||
             (aLeft == qvtBoolean && SqlStatementOptionIsOne(aPredicate, u"NONSTRICTASSIGNMENT"));
      else if (SqlIsStringType(aRight))
        ok = SqlIsStringType(aLeft);
      else
        ok = false;
      break;
  }
  return ok;
}

void TqvSqlCP::CheckComparable(const TqvSqlNode& aPredicate, TqvFieldType aLeft, TqvFieldType aRight,
                               std::u16string_view aText)
{
  // The message gives the left type first and ends with aText, the caller's description of what is
  // being compared.
  if (!IsComparable(aPredicate, aLeft, aRight))
    throw EqvInternalSQLException(u"Type mismatch (%s <> %s) when comparing %s ",
                                  {SqlCompareTypeName(aLeft), SqlCompareTypeName(aRight), aText});
}

// --- TqvSqlCompareFlags ---

QV_IMPLEMENT_SQL_NODE(TqvSqlCompareFlags, TqvSqlNode)

void TqvSqlCompareFlags::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCompareFlags>(aSource);
  fIgnoreSymbols = source.fIgnoreSymbols;
  fIgnoreNonSpace = source.fIgnoreNonSpace;
  fIgnoreWidth = source.fIgnoreWidth;
  fIgnoreKanaType = source.fIgnoreKanaType;
  fUseStringSort = source.fUseStringSort;
}

bool TqvSqlCompareFlags::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCompareFlags>(aOther);
  return other && other->fIgnoreSymbols == fIgnoreSymbols && other->fIgnoreNonSpace == fIgnoreNonSpace &&
         other->fIgnoreWidth == fIgnoreWidth && other->fIgnoreKanaType == fIgnoreKanaType &&
         other->fUseStringSort == fUseStringSort;
}

// The stream holds five Booleans with no tag or version, so their order here must stay the same as
// in SaveToPSM. Swapping two would load without an error but with the wrong meaning.
void TqvSqlCompareFlags::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fIgnoreKanaType = aReader.ReadBoolean();
  fIgnoreNonSpace = aReader.ReadBoolean();
  fIgnoreSymbols = aReader.ReadBoolean();
  fIgnoreWidth = aReader.ReadBoolean();
  fUseStringSort = aReader.ReadBoolean();
}

void TqvSqlCompareFlags::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteBoolean(fIgnoreKanaType);
  aWriter.WriteBoolean(fIgnoreNonSpace);
  aWriter.WriteBoolean(fIgnoreSymbols);
  aWriter.WriteBoolean(fIgnoreWidth);
  aWriter.WriteBoolean(fUseStringSort);
}

std::u16string TqvSqlCompareFlags::ToString() const
{
  // Each phrase brings its own leading blank, so the result can be appended directly to other SQL
  // text and is empty when no flag is set.
  std::u16string text;
  if (fIgnoreKanaType)
    text += u" IGNORE KANA TYPE";
  if (fIgnoreNonSpace)
    text += u" IGNORE NON-SPACE";
  if (fIgnoreSymbols)
    text += u" IGNORE SYMBOLS";
  if (fIgnoreWidth)
    text += u" IGNORE WIDTH";
  if (fUseStringSort)
    text += u" USE STRING SORT";
  return text;
}

// --- Native comparers ---

QV_IMPLEMENT_CLASS(TqvSqlNativeComparer, platform::TObject)


#define QV_NATIVE_COMPARER(Name, Body)                                                  \
  class Name : public TqvSqlNativeComparer {                                            \
    QV_CLASS(Name)                                                                      \
   public:                                                                              \
    using TqvSqlNativeComparer::TqvSqlNativeComparer;                                   \
    TqvSqlTruthValue Compare() override { return CompareWith([](const uint8_t* a, const uint8_t* b) Body); } \
  };                                                                                    \
  QV_IMPLEMENT_CLASS(Name, TqvSqlNativeComparer)

// Both bytes non-zero, or the bytes equal.
QV_NATIVE_COMPARER(TqvSqlBooleanComparer, { return (*a != 0 && *b != 0) || *a == *b; })
QV_NATIVE_COMPARER(TqvSqlCharComparer, { return *a == *b; })
QV_NATIVE_COMPARER(TqvSqlWideCharComparer, { return std::memcmp(a, b, 2) == 0; })
QV_NATIVE_COMPARER(TqvSqlByteComparer, { return *a == *b; })
QV_NATIVE_COMPARER(TqvSqlWord16Comparer, { return std::memcmp(a, b, 2) == 0; })
QV_NATIVE_COMPARER(TqvSqlWord32Comparer, { return std::memcmp(a, b, 4) == 0; })
QV_NATIVE_COMPARER(TqvSqlInt8Comparer, { return *a == *b; })
QV_NATIVE_COMPARER(TqvSqlInt16Comparer, { return std::memcmp(a, b, 2) == 0; })
QV_NATIVE_COMPARER(TqvSqlInt32Comparer, { return std::memcmp(a, b, 4) == 0; })
QV_NATIVE_COMPARER(TqvSqlInt64Comparer, { return std::memcmp(a, b, 8) == 0; })
// The length byte and that many following bytes.
QV_NATIVE_COMPARER(TqvSqlShortStringComparer, { return *a == *b && std::memcmp(a + 1, b + 1, *a) == 0; })
// Bytes up to and including the terminating zero of both.
QV_NATIVE_COMPARER(TqvSqlNullStringComparer,
                   { return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) == 0; })
// 16-bit units up to and including the terminating zero of both.
QV_NATIVE_COMPARER(TqvSqlWideStringComparer, {
  for (;; a += 2, b += 2) {
    // Compares a unit as two bytes, which needs no alignment of the buffers. Since the units are
    // equal when the zero test is reached, testing one side is enough. Both buffers must hold a
    // terminating zero unit or differ before their end.
    if (a[0] != b[0] || a[1] != b[1])
      return false;
    if (a[0] == 0 && a[1] == 0)
      return true;
  }
})

#undef QV_NATIVE_COMPARER

std::unique_ptr<TqvSqlNativeComparer> CreateNativeComparer(IqvSqlFieldProxy* aFirst, IqvSqlFieldProxy* aSecond)
{
  // Chosen by the first field alone, so the caller must pass two fields of the same type. Types
  // without a bytewise test, such as the floating-point ones, give nullptr, and the caller needs
  // another way to compare them.
  switch (aFirst->GetDataType()) {
    case qvtBoolean:
      return std::make_unique<TqvSqlBooleanComparer>(aFirst, aSecond);
    case qvtChar:
      return std::make_unique<TqvSqlCharComparer>(aFirst, aSecond);
    case qvtWideChar:
      return std::make_unique<TqvSqlWideCharComparer>(aFirst, aSecond);
    case qvtByte:
      return std::make_unique<TqvSqlByteComparer>(aFirst, aSecond);
    case qvtWord16:
      return std::make_unique<TqvSqlWord16Comparer>(aFirst, aSecond);
    case qvtWord32:
    case qvtAutoInc:
      return std::make_unique<TqvSqlWord32Comparer>(aFirst, aSecond);
    case qvtInt8:
      return std::make_unique<TqvSqlInt8Comparer>(aFirst, aSecond);
    case qvtInt16:
      return std::make_unique<TqvSqlInt16Comparer>(aFirst, aSecond);
    case qvtInt32:
      return std::make_unique<TqvSqlInt32Comparer>(aFirst, aSecond);
    case qvtInt64:
      return std::make_unique<TqvSqlInt64Comparer>(aFirst, aSecond);
    case qvtShortString:
      // Equal bytes stand for equal text just when both sides share a code page. Otherwise there
      // is no native comparer.
      if (aFirst->GetCodePage() == aSecond->GetCodePage())
        return std::make_unique<TqvSqlShortStringComparer>(aFirst, aSecond);
      return nullptr;
    case qvtNullString:
      if (aFirst->GetCodePage() == aSecond->GetCodePage())
        return std::make_unique<TqvSqlNullStringComparer>(aFirst, aSecond);
      return nullptr;
    case qvtWideString:
      return std::make_unique<TqvSqlWideStringComparer>(aFirst, aSecond);
    default:
      return nullptr;
  }
}

// --- String search ---

int32_t SqlPosChar(char16_t aChar, std::u16string_view aText) noexcept
{
  // Positions count from 1 as in SQL, with 0 for not found: "b" in "abc" is found at index 1 and
  // reported as 2.
  const size_t p = aText.find(aChar);
  return p == std::u16string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

int32_t SqlPosString(std::u16string_view aPattern, std::u16string_view aText) noexcept
{
  // An empty pattern is found at the very start and gives 1, even in an empty text.
  const size_t p = aText.find(aPattern);
  return p == std::u16string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

// Tests the pattern at one zero-based position. The wildcard is marked in aMask, not in the
// pattern, so an underscore in the pattern can also be an ordinary character.
bool SqlMatchMaskedAt(const char16_t* aPattern, const char16_t* aMask, int32_t aPatternLength, int32_t aPosition,
                      int32_t aTextLength, const char16_t* aText) noexcept
{
  // Subtracting the position from the length, instead of adding the pattern length to it, avoids
  // overflow for large positions. A start too close to the end is refused before any text is read.
  if (aPosition < 0 || aTextLength - aPosition < aPatternLength)
    return false;
  for (int32_t i = 0; i < aPatternLength; ++i)
    if (aMask[i] != u'_' && aText[aPosition + i] != aPattern[i])
      return false;
  return true;
}

bool SqlMatchAt(const char16_t* aPattern, const char16_t* aText, int32_t aPosition, int32_t aPatternLength,
                int32_t aTextLength) noexcept
{
  if (aPosition < 0 || aTextLength - aPosition < aPatternLength)
    return false;
  // An empty pattern skips the loop and matches at any position within the text, its end included.
  for (int32_t i = 0; i < aPatternLength; ++i)
    if (aText[aPosition + i] != aPattern[i])
      return false;
  return true;
}

// Returns the position just after the match, not its start, so a caller can use the result as the
// next aStart. Searching "b" in "abc" from 0 matches at 1 and returns 2; without a match the
// result is -1.
int32_t SqlFindMasked(const char16_t* aPattern, const char16_t* aMask, int32_t aPatternLength, const char16_t* aText,
                      int32_t aTextLength, int32_t aStart) noexcept
{
  for (int32_t p = aStart; aTextLength - p >= aPatternLength; ++p)
    if (SqlMatchMaskedAt(aPattern, aMask, aPatternLength, p, aTextLength, aText))
      return p + aPatternLength;
  return -1;
}

int32_t SqlFindPlain(const char16_t* aPattern, int32_t aPatternLength, const char16_t* aText, int32_t aTextLength,
                     int32_t aStart) noexcept
{
  // Follows the same return rule as SqlFindMasked. The loop ends once the rest of the text is
  // shorter than the pattern.
  for (int32_t p = aStart; aTextLength - p >= aPatternLength; ++p)
    if (SqlMatchAt(aPattern, aText, p, aPatternLength, aTextLength))
      return p + aPatternLength;
  return -1;
}

// Sorts in place between two inclusive bounds, so an empty range is given by aLast below aFirst.
// The values must not contain NaN, which has no place in the order.
void SqlSortDoubles(double* aValues, int32_t aFirst, int32_t aLast) noexcept
{
  // Recurse into the smaller part, loop over the larger: the depth stays
  // logarithmic whatever the data.
  while (aFirst < aLast) {
    int32_t i = aFirst;
    int32_t j = aLast;
    // Copied by value because the swaps below can move the element it came from.
    const double pivot = aValues[aFirst + (aLast - aFirst) / 2];
    while (i <= j) {
      // The strict comparison stops at values equal to the pivot, which keeps both scans from
      // running past the ends of the range.
      while (aValues[i] < pivot)
        ++i;
      while (pivot < aValues[j])
        --j;
      if (i <= j) {
        std::swap(aValues[i], aValues[j]);
        ++i;
        --j;
      }
    }
    // Here j lies below i, leaving aFirst..j and i..aLast to sort. For 3, 1, 2 the pivot is 1 and
    // the first pass gives 1, 3, 2 with i = 1 and j = 0, so the left part is done and the loop
    // goes on with 3, 2.
    if (j - aFirst < aLast - i) {
      SqlSortDoubles(aValues, aFirst, j);
      aFirst = i;
    } else {
      SqlSortDoubles(aValues, i, aLast);
      aLast = j;
    }
  }
}

void qvsqlCondExpCompareInitialize()
{
  gFloatTolerance = 1e-10;
  // One millisecond as a fraction of a day, about 1.16e-8. With the strict test, two times count
  // as equal when they lie less than a millisecond apart.
  gDateTimeTolerance = platform::EncodeTime(0, 0, 0, 2) - platform::EncodeTime(0, 0, 0, 1);
  RegisterSqlNodeClass(TqvSqlCompareFlags::ClassInfo);
}

}  // namespace quill
