/*
 * Evaluates a CAST expression: GetValue reaches Calc through the cache helper, Calc evaluates the
 * source and hands the result to Convert, and Convert picks one of the To... methods by the target
 * type. Those methods classify the value met at run time and either return a variant of the target
 * type or raise an error. Code page, locale id, locale descriptor and result type are worked out
 * on demand and kept behind flags or a pointer, so a setter has to drop whatever was derived from
 * the field it changes. The source and the target must be set before a value is asked for. The
 * node also copies, compares and streams itself, and there the order of the stored fields is
 * fixed.
 */
#include "engine/sql/expressions/qvsqlCondExpCast.h"

#include <cfloat>
#include <cmath>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDateTimeLiteral.h"
#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpCase.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "platform/VariantArith.h"

namespace quill {

using platform::Variant;

namespace {

// The run-time classes that the conversions branch on. They are coarser than the variant types:
// integer widths share one class, and a type without a class of its own becomes Other, which the
// branches below refuse.
enum class TValueKind { Integer, Single, Double, Currency, DateTime, Text, Boolean, Other };

TValueKind KindOf(const Variant& aValue) noexcept
{
  // Integers are tested first because they span many variant types, while the switch below names
  // single types.
  if (platform::VarIsInteger(aValue))
    return TValueKind::Integer;
  switch (aValue.Type()) {
    case platform::varSingle:
      return TValueKind::Single;
    case platform::varDouble:
      return TValueKind::Double;
    case platform::varCurrency:
      return TValueKind::Currency;
    case platform::varDate:
      return TValueKind::DateTime;
    case platform::varString:
      return TValueKind::Text;
    case platform::varBoolean:
      return TValueKind::Boolean;
    default:
      return TValueKind::Other;
  }
}

// Numbers are read and written with "." and ",", whatever the database's
// own separators.
const platform::TFormatSettings& NumberSettings()
{
  // Built once, on the first call, from a copy of the default settings, so later changes to the
  // defaults do not reach it. The returned reference stays valid for the rest of the run.
  static const platform::TFormatSettings settings = [] {
    platform::TFormatSettings s = platform::DefaultFormatSettings();
    s.DecimalSeparator = u'.';
    s.ThousandSeparator = u',';
    return s;
  }();
  return settings;
}

// Exactly representable as a double, unlike INT64_MAX, which would round up to this same number.
// Range tests therefore use "less than" at the upper end and "greater or equal" at the lower one.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

QV_IMPLEMENT_SQL_NODE(TqvSqlsfCast, TqvSqlSimpleFunc)

TqvSqlsfCast::TqvSqlsfCast(TqvSqlNode* aParent) : TqvSqlSimpleFunc(aParent) {}

// Defined here and not in the header, where the locale descriptor and the compare flags are just
// forward declared and could not be destroyed.
TqvSqlsfCast::~TqvSqlsfCast() = default;

void TqvSqlsfCast::SetTarget(TqvFieldType aType, int32_t aDecimals, int32_t aSize)
{
  fTargetType = aType;
  fDecimals = aDecimals;
  fSize = aSize;
  // The next GetDataType call has to copy the new target type into fResultType.
  fTypeResolved = false;
}

// Forgets the code page as well, even one set as a number through SetCodePage. To combine a name
// with a number, call SetCodePage after this method.
void TqvSqlsfCast::SetCharacterSet(TqvSqlName aName)
{
  fCharacterSet = std::move(aName);
  fCodePageKnown = false;
  fLocale.reset();
}

// Works like SetCharacterSet: the locale id is looked up again from the new name, so a numeric id
// must be set afterwards with SetLocaleId.
void TqvSqlsfCast::SetCollation(TqvSqlName aName)
{
  fCollation = std::move(aName);
  fLocaleIdKnown = false;
  fLocale.reset();
}

void TqvSqlsfCast::SetCompareFlags(TqvSqlCompareFlags* aFlags)
{
  // The node owns aFlags from here on. The flags take no part in finding the code page or locale
  // id, so dropping the built descriptor is enough.
  fCompareFlags.reset(aFlags);
  fLocale.reset();
}

void TqvSqlsfCast::SetCodePage(int32_t aCodePage)
{
  fCodePage = aCodePage;
  // Zero leaves the code page unknown, which makes the next GetCodePage fall back to the character
  // set name.
  fCodePageKnown = aCodePage != 0;
  fLocale.reset();
}

void TqvSqlsfCast::SetLocaleId(int32_t aLocaleId)
{
  fLocaleId = aLocaleId;
  fLocaleIdKnown = aLocaleId != 0;
  fLocale.reset();
}

int32_t TqvSqlsfCast::GetCodePage()
{
  // The lookup by name runs once and its result is kept, including 0 for an empty name, until a
  // setter clears the flag.
  if (!fCodePageKnown) {
    std::u16string name = fCharacterSet.Text();
    fCodePage = name.empty() ? 0 : qvCodePageFromName(name);
    fCodePageKnown = true;
  }
  return fCodePage;
}

int32_t TqvSqlsfCast::GetLocaleId()
{
  if (!fLocaleIdKnown) {
    std::u16string name = fCollation.Text();
    fLocaleId = name.empty() ? 0 : qvLocaleFromName(name);
    fLocaleIdKnown = true;
  }
  return fLocaleId;
}

// ----- questions asked of the source -----

bool TqvSqlsfCast::ReferencesTable(std::u16string_view aTable)
{
  // A missing source stands for CAST(NULL AS ...), which refers to nothing, so the answer is
  // false. The questions below use the same pattern.
  return fSource && fSource->ReferencesTable(aTable);
}

bool TqvSqlsfCast::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fSource && fSource->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlsfCast::DependsOnContext(TqvSqlContext& aContext)
{
  return fSource && fSource->DependsOnContext(aContext);
}

bool TqvSqlsfCast::Rewrite()
{
  return fSource && fSource->Rewrite();
}

bool TqvSqlsfCast::ReferencesTableRef(TqvSqlContext* aContext, IqvSqlTableRef* aTable)
{
  return fSource && fSource->ReferencesTableRef(aContext, aTable);
}

bool TqvSqlsfCast::IsIndependent(TqvSqlContext& aContext, bool aColumnsAllowed)
{
  return fSource && fSource->IsIndependent(aContext, aColumnsAllowed);
}

bool TqvSqlsfCast::IsAggregate(bool aStrict)
{
  return fSource && fSource->IsAggregate(aStrict);
}

void TqvSqlsfCast::Unprepare()
{
  if (fSource)
    fSource->Unprepare();
  // The source may resolve differently after the next preparation, so both the resolved type and
  // the folded constant are given up.
  fTypeResolved = false;
  ResetConstant();
}

void TqvSqlsfCast::CheckAssignment(TqvSqlContext* aContext, TqvFieldType aTargetType)
{
  // The check sees the cast's own target type, because GetDataType reports that and not the type
  // of the source.
  SqlCheckSpecialAssignment(GetDataType(aContext), aTargetType, TqvSqlAssignFamily::Numeric);
}

TqvFieldType TqvSqlsfCast::GetDataType(TqvSqlContext* aContext)
{
  if (!fTypeResolved) {
    // The source's answer is discarded; the call just lets the source settle its own type. The
    // result is the target type whatever the source says.
    if (fSource)
      fSource->GetDataType(aContext);
    fResultType = fTargetType;
    fTypeResolved = true;
  }
  return fResultType;
}

// Returns the cast's own descriptor if it names a character set or collation, and otherwise the
// source's. A descriptor built here belongs to the node, and the pointer goes stale when a setter,
// Assign or LoadFromPSM resets fLocale.
const TqvLocaleDescriptor* TqvSqlsfCast::GetLocale(TqvSqlContext* aContext)
{
  if (fLocale)
    return fLocale.get();
  int32_t codePage = GetCodePage();
  int32_t localeId = GetLocaleId();
  // The names are tested besides the numbers, so a name whose lookup yields 0 still gets a
  // descriptor of its own. The source's locale is not stored in fLocale, since this node does not
  // own it.
  if (codePage == 0 && localeId == 0 && fCollation.IsEmpty() && fCharacterSet.IsEmpty())
    return fSource ? fSource->GetLocale(aContext) : nullptr;
  std::unique_ptr<TqvLocaleDescriptor> locale(qvNewItem<TqvLocaleDescriptor>(nullptr));
  // Zero means nothing was given and -1 an unknown name; both leave the descriptor's locale as it
  // was created. The code page below follows the same rule.
  if (localeId > 0)
    locale->SetLocale(static_cast<uint32_t>(localeId));
  if (codePage > 0)
    locale->SetStorageCodePageOverride(static_cast<uint16_t>(codePage));
  // Compare flags count just when a descriptor is built here. Without a character set, collation
  // or number, the method has already returned the source's locale.
  if (fCompareFlags) {
    uint32_t flags = 0;
    if (fCompareFlags->fIgnoreKanaType)
      flags |= platform::NORM_IGNOREKANATYPE;
    if (fCompareFlags->fIgnoreNonSpace)
      flags |= platform::NORM_IGNORENONSPACE;
    if (fCompareFlags->fIgnoreSymbols)
      flags |= platform::NORM_IGNORESYMBOLS;
    if (fCompareFlags->fIgnoreWidth)
      flags |= platform::NORM_IGNOREWIDTH;
    if (fCompareFlags->fUseStringSort)
      flags |= platform::SORT_STRINGSORT;
    locale->SetCompareFlags(flags);
  }
  fLocale = std::move(locale);
  return fLocale.get();
}

// ----- the value -----

void TqvSqlsfCast::RaiseInvalidCast() const
{
  RaiseStatementError(u"Invalid cast" + TokenPositionText(fPositionToken));
}

// Yields NULL for a missing source or a NULL value before any conversion starts, so Convert and
// its range and precision checks do not run for NULL.
void TqvSqlsfCast::Calc(TqvSqlContext& aContext, Variant& aValue)
{
  if (!fSource) {
    aValue = Variant::Null();
    return;
  }
  GetDataType(&aContext);
  Variant value;
  fSource->GetValue(aContext, value);
  if (value.IsNull()) {
    aValue = Variant::Null();
    return;
  }
  // A text that has not the target's form (no number, no date) and a
  // value the variant conversions refuse fail the statement with the
  // conversion's message.
  try {
    // The result is assigned after Convert has returned, so a failed conversion leaves aValue as
    // it was.
    aValue = Convert(value, fSource->GetDataType(&aContext));
  } catch (const platform::EConvertError& e) {
    RaiseStatementError(e.Message() + TokenPositionText(fPositionToken));
  } catch (const platform::EVariantError& e) {
    RaiseStatementError(e.Message() + TokenPositionText(fPositionToken));
  }
}

void TqvSqlsfCast::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  // fCache is the same slot that CheckConstant fills with the folded value; Calc is passed along
  // as the way to compute the value.
  GetCachedValue(aContext, aValue, fCache, [this](TqvSqlContext& c, Variant& v) { Calc(c, v); });
}

// Folds the cast if its source is constant; a missing source counts as constant and folds to NULL.
// fConstant is set after Calc succeeds, so a conversion error leaves the node checked but not
// constant and passes on to the caller.
void TqvSqlsfCast::CheckConstant(TqvSqlContext& aContext)
{
  fChecked = true;
  fConstant = false;
  if (fSource && !fSource->IsConstant(aContext))
    return;
  fCache = Variant();
  Calc(aContext, fCache);
  fConstant = true;
}

// Integer and string targets are families of several field types and are dispatched first by
// predicate. The switch then handles the remaining targets one by one. RaiseInvalidCast does not
// return, which is why the branches ending in it need no break.
Variant TqvSqlsfCast::Convert(const Variant& aValue, TqvFieldType aDeclared) const
{
  if (aValue.IsNull())
    return Variant::Null();
  if (SqlIsIntegerType(fTargetType))
    return ToInteger(aValue);
  if (SqlIsStringType(fTargetType))
    return ToText(aValue, aDeclared);
  TValueKind kind = KindOf(aValue);
  switch (fTargetType) {
    case qvtBoolean:
      switch (kind) {
        case TValueKind::Integer:
        case TValueKind::Single:
        case TValueKind::Double:
        case TValueKind::Currency:
          // Any number other than zero is true, so 0.5 gives true although it would truncate to 0
          // as an integer.
          return Variant(aValue.AsDouble() != 0);
        case TValueKind::Boolean:
          return aValue;
        case TValueKind::Text: {
          // The word is matched without regard to case but is not trimmed: "True" passes and "
          // true" is refused. If the locale mapping fails, the plain upper-casing takes over.
          std::u16string upper;
          if (!platform::LCMapString(platform::LOCALE_USER_DEFAULT, platform::LCMAP_UPPERCASE, aValue.AsString(),
                                     upper))
            upper = platform::UpperCase(aValue.AsString());
          if (upper == u"TRUE")
            return Variant(true);
          if (upper == u"FALSE")
            return Variant(false);
          RaiseInvalidCast();
        }
        default:
          RaiseInvalidCast();
      }
    case qvtSingle:
    case qvtDouble:
    case qvtExtended:
    case qvtCurrency:
    case qvtBCD:
    case qvtFmtBCD:
      return ToNumber(aValue);
    case qvtDate:
    case qvtTime:
    case qvtDateTime:
      return ToDateTime(aValue);
    case qvtBlob:
    case qvtBlobGraphic:
      // The declared type decides here, not the kind of the value, and a BLOB passes through
      // unchanged.
      if (aDeclared == qvtBlob || aDeclared == qvtBlobGraphic)
        return aValue;
      RaiseInvalidCast();
    case qvtGuid:
      if (kind == TValueKind::Text)
        return aValue;
      RaiseInvalidCast();
    default:
      RaiseInvalidCast();
  }
}

// Works in two stages: the value first becomes a 64-bit integer, by truncation where it has a
// fraction, and is then checked against the target's range and wrapped in the target's variant
// type.
Variant TqvSqlsfCast::ToInteger(const Variant& aValue) const
{
  int64_t value = 0;
  auto fromDouble = [this](double d) {
    // NaN, infinities and values beyond the 64-bit range have no integer.
    if (!(d >= -kTwoTo63 && d < kTwoTo63))
      RaiseInvalidCast();
    // Truncation goes toward zero, so 2.7 becomes 2 and -2.7 becomes -2. The negated test above
    // also catches NaN, for which both comparisons are false.
    return static_cast<int64_t>(std::trunc(d));
  };
  switch (KindOf(aValue)) {
    case TValueKind::Integer:
      // An unsigned value above INT64_MAX has no signed 64-bit form and must be refused before
      // AsInt64 reads it.
      if (aValue.Type() == platform::varUInt64 && aValue.AsUInt64() > uint64_t(INT64_MAX))
        RaiseInvalidCast();
      value = aValue.AsInt64();
      break;
    case TValueKind::Single:
    case TValueKind::Double:
    case TValueKind::DateTime:
      value = fromDouble(aValue.AsDouble());
      break;
    case TValueKind::Currency:
      // Integer division of the scaled amount drops the fraction without passing through a double:
      // 12.99 is held as 129900 and gives 12.
      value = aValue.AsCurrency().Scaled / platform::CurrencyScale;
      break;
    case TValueKind::Text:
      // Parsed directly as an integer, so long numbers keep digits that a double would lose.
      value = platform::StrToInt64(aValue.AsString());
      break;
    case TValueKind::Boolean:
      value = aValue.AsBoolean() ? 1 : 0;
      break;
    default:
      RaiseInvalidCast();
  }
  // Must come before the narrowing casts below, which would wrap silently: 300 cast to uint8_t
  // would turn into 44.
  TqvSqlIntegerRange range;
  if (SqlIntegerRange(fTargetType, range) && (value < range.Low || value > range.High))
    throw EqvInternalSQLException(range.CastMessage, {value});
  switch (fTargetType) {
    case qvtByte:
      return Variant::FromByte(static_cast<uint8_t>(value));
    case qvtWord16:
      return Variant::FromWord(static_cast<uint16_t>(value));
    case qvtInt8:
      return Variant::FromShortInt(static_cast<int8_t>(value));
    case qvtInt16:
      return Variant::FromSmallInt(static_cast<int16_t>(value));
    case qvtInt32:
      return Variant(static_cast<int32_t>(value));
    case qvtInt64:
      return Variant(value);
    default:  // the 32-bit unsigned targets
      // A double holds any 32-bit unsigned value exactly, so nothing is lost.
      return Variant(static_cast<double>(value));
  }
}

// Float targets are answered straight from a double. Currency and BCD targets go on through units
// of 1/10,000 and a BCD that applies precision and scale, and come back as a Currency variant.
Variant TqvSqlsfCast::ToNumber(const Variant& aValue) const
{
  TValueKind kind = KindOf(aValue);
  double d = 0;
  switch (kind) {
    case TValueKind::Integer:
    case TValueKind::Single:
    case TValueKind::Double:
    case TValueKind::Currency:
    case TValueKind::DateTime:
      d = aValue.AsDouble();
      break;
    case TValueKind::Text:
      d = platform::StrToFloat(aValue.AsString(), NumberSettings());
      break;
    case TValueKind::Boolean:
      d = aValue.AsBoolean() ? 1.0 : 0.0;
      break;
    default:
      RaiseInvalidCast();
  }
  switch (fTargetType) {
    case qvtSingle:
      // A finite double beyond the float range is refused, while infinities and NaN are passed on
      // as they are.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
        RaiseInvalidCast();
      return Variant::FromSingle(static_cast<float>(d));
    case qvtDouble:
    case qvtExtended:
      return Variant(d);
    default:
      break;
  }
  // DECIMAL(4,4) is refused, as is a size of 0. The test stands after the float targets because
  // these do not use precision and scale.
  if (fDecimals >= fSize)
    throw EqvInternalSQLException(u"DECIMAL precision must be greater than scale");
  // The value in currency units of 1/10,000: exact for integers and
  // currency, rounded (ties to even) for the others.
  int64_t units = 0;
  if (kind == TValueKind::Currency) {
    // Takes the scaled amount as it is; going through d could change the last digits of a large
    // amount.
    units = aValue.AsCurrency().Scaled;
  } else if (kind == TValueKind::Integer && aValue.Type() != platform::varUInt64) {
    // The product of a 64-bit value and 10,000 fits easily in 128 bits, so the range can be tested
    // after multiplying and before narrowing.
    __int128 scaled = static_cast<__int128>(aValue.AsInt64()) * platform::CurrencyScale;
    if (scaled > INT64_MAX || scaled < INT64_MIN)
      SqlRaiseBcdOverflow();
    units = static_cast<int64_t>(scaled);
  } else {
    // For example, 1.23456 becomes 12345.6 and then 12346 units, which is 1.2346. Unsigned 64-bit
    // integers and parsed text take this path too.
    double scaled = std::nearbyint(d * platform::CurrencyScale);
    // Written as a negated range so that NaN is refused as well; the cast to int64_t below is
    // undefined for values outside the range.
    if (!(scaled >= -kTwoTo63 && scaled < kTwoTo63))
      SqlRaiseBcdOverflow();
    units = static_cast<int64_t>(scaled);
  }
  platform::TBcd bcd;
  CurrencyToScaledBcdChecked(fSize, fDecimals, qvBcdFractionLost, bcd, platform::Currency::FromScaled(units));
  platform::Currency result;
  if (!platform::TryBcdToCurr(bcd, result))
    SqlRaiseBcdOverflow();
  return Variant(result);
}

// Text must have the literal form of the target. Other kinds are read as a day count whose whole
// part is the date and whose fraction is the time.
Variant TqvSqlsfCast::ToDateTime(const Variant& aValue) const
{
  TValueKind kind = KindOf(aValue);
  if (kind == TValueKind::Text) {
    std::u16string text = aValue.AsString();
    switch (fTargetType) {
      case qvtDate:
        if (!IsDateLiteral(text))
          RaiseStatementError(
              platform::Format(u"Cast error: The string \"%s\" does not represent a valid SQL date", {text}));
        return Variant::FromDate(DateLiteralToDate(text));
      case qvtTime:
        if (!IsTimeLiteral(text))
          RaiseStatementError(u"\" does not represent a valid SQL time");
        return Variant::FromDate(TimeLiteralToTime(text));
      default:
        if (!IsDateTimeLiteral(text))
          RaiseStatementError(
              platform::Format(u"Cast error: The string \"%s\" does not represent a valid SQL timestamp", {text}));
        return Variant::FromDate(DateTimeLiteralToDateTime(text));
    }
  }
  double v = 0;
  switch (fTargetType) {
    case qvtDate:
      // Single, Currency and Boolean values are refused for a date target. For the accepted kinds
      // the time is cut off, so 45000.75 gives day 45000.
      if (kind != TValueKind::Integer && kind != TValueKind::Double && kind != TValueKind::DateTime)
        RaiseInvalidCast();
      v = kind == TValueKind::Integer ? aValue.AsDouble() : std::trunc(aValue.AsDouble());
      break;
    case qvtTime:
      // Integers are refused here because a whole day count holds no time.
      if (kind != TValueKind::Double && kind != TValueKind::DateTime)
        RaiseInvalidCast();
      v = aValue.AsDouble();
      // Keeps the fraction with its sign: 45000.75 leaves 0.75 and -1.25 leaves -0.25.
      v -= std::trunc(v);
      break;
    default:
      if (kind != TValueKind::Integer && kind != TValueKind::Double && kind != TValueKind::DateTime)
        RaiseInvalidCast();
      v = aValue.AsDouble();
      // A time without a date takes today's date.
      if (kind == TValueKind::DateTime && v > -1 && v < 1)
        v = platform::ComposeDateTime(std::trunc(platform::Now()), v);
      break;
  }
  // Covers the time target too: for an infinite input the subtraction above gives NaN, which this
  // test also refuses.
  if (!std::isfinite(v))
    RaiseInvalidCast();
  return Variant::FromDate(v);
}

// Each branch writes the value in its own notation and settles what happens when the text is
// longer than fSize: either it is cut in the branch or the check near the end raises an error.
Variant TqvSqlsfCast::ToText(const Variant& aValue, TqvFieldType aDeclared) const
{
  std::u16string text;
  TValueKind kind = KindOf(aValue);
  // A size of 0 means no limit. Lengths are counted in 16-bit units.
  auto cut = [this](std::u16string aText) {
    if (fSize > 0 && aText.size() > size_t(fSize))
      aText.resize(size_t(fSize));
    return aText;
  };
  // Stays true for values that must not be shortened silently. The branches that have already cut
  // their text set it to false.
  bool checked = true;
  // A BCD source is written as a float whatever its run-time kind. It skips the fraction rule
  // below, so 0.25 keeps its leading zero and raises an error if it is too long.
  if (aDeclared == qvtBCD || aDeclared == qvtFmtBCD) {
    text = platform::FloatToStr(aValue.AsDouble(), NumberSettings());
  } else {
    switch (kind) {
      case TValueKind::Integer:
        text = aValue.AsString();
        break;
      case TValueKind::Single:
      case TValueKind::Double:
      case TValueKind::Currency: {
        double d = aValue.AsDouble();
        text = platform::FloatToStr(d, NumberSettings());
        // A fraction loses its leading zero (.25, -.25) and is cut to fit.
        if (d > -1 && d < 1 && d != 0) {
          // With size 3, -0.25 is first "-0.25", loses the zero after the sign to give "-.25" and
          // is cut to "-.2". Text in exponent form does not match the "0." test and keeps its
          // digits.
          size_t zero = text[0] == u'-' ? 1 : 0;
          if (text.size() > zero + 1 && text[zero] == u'0' && text[zero + 1] == u'.')
            text.erase(zero, 1);
          text = cut(std::move(text));
          checked = false;
        }
        break;
      }
      case TValueKind::DateTime: {
        double v = aValue.AsDouble();
        const platform::TFormatSettings& settings = platform::DefaultFormatSettings();
        // The zero test has to come first, since a pure time also differs from its whole part. So
        // 0.5 becomes TIME'12:00:00', a whole non-zero day becomes a DATE, and the rest become a
        // TIMESTAMP.
        double whole = std::trunc(v);
        if (whole == 0)
          text = u"TIME'" + platform::FormatDateTime(u"hh:nn:ss", v, settings) + u"'";
        else if (v != whole)
          text = u"TIMESTAMP'" + platform::FormatDateTime(u"yyyy-mm-dd hh:nn:ss", v, settings) + u"'";
        else
          text = u"DATE'" + platform::FormatDateTime(u"yyyy-mm-dd", v, settings) + u"'";
        break;
      }
      case TValueKind::Text:
        text = cut(aValue.AsString());
        checked = false;
        break;
      case TValueKind::Boolean:
        text = aValue.AsBoolean() ? u"TRUE" : u"FALSE";
        break;
      default:
        RaiseInvalidCast();
    }
  }
  if (checked && fSize > 0 && text.size() > size_t(fSize))
    RaiseStatementError(u"Invalid cast" + TokenPositionText(fPositionToken) + u" string data truncation");
  // For this type a positive fDecimals marks fixed length, and short text is filled with blanks:
  // "ab" with size 5 gets three.
  if (fTargetType == qvtNullString && fDecimals > 0 && fSize > 0 && text.size() < size_t(fSize))
    text.append(size_t(fSize) - text.size(), u' ');
  return Variant(std::move(text));
}

// ----- node operations -----

void TqvSqlsfCast::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlsfCast>(aSource);
  // The getters store their lookup result in the source node, hence the cast; this does not change
  // what the source means.
  auto& from = const_cast<TqvSqlsfCast&>(source);
  fSource = CloneChild(source.fSource);
  fCompareFlags = CloneChild(source.fCompareFlags);
  fTargetType = source.fTargetType;
  fDecimals = source.fDecimals;
  fSize = source.fSize;
  fCharacterSet = TqvSqlName::FromText(source.fCharacterSet.Text());
  fCollation = TqvSqlName::FromText(source.fCollation.Text());
  // Copies the resolved numbers and not just the names, because a number set through SetCodePage
  // or SetLocaleId could not be found again from a name.
  fCodePage = from.GetCodePage();
  fCodePageKnown = true;
  fLocaleId = from.GetLocaleId();
  fLocaleIdKnown = true;
  // The token is borrowed, not owned, so the copy does not keep a pointer whose lifetime it cannot
  // control.
  fPositionToken = nullptr;
  fLocale.reset();
  fTypeResolved = false;
  ResetConstant();
}

// Names are compared without regard to case. Code page and locale id are compared as well, since
// they may have been given as numbers. Position token, built locale and cached value do not count.
bool TqvSqlsfCast::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlsfCast>(aOther);
  if (!other)
    return false;
  auto& self = const_cast<TqvSqlsfCast&>(*this);
  auto& that = const_cast<TqvSqlsfCast&>(*other);
  return NodesEqual(fSource.get(), other->fSource.get()) && fTargetType == other->fTargetType &&
         fDecimals == other->fDecimals && fSize == other->fSize &&
         platform::SameText(fCharacterSet.Text(), other->fCharacterSet.Text()) &&
         platform::SameText(fCollation.Text(), other->fCollation.Text()) && self.GetCodePage() == that.GetCodePage() &&
         self.GetLocaleId() == that.GetLocaleId() && NodesEqual(fCompareFlags.get(), other->fCompareFlags.get());
}

void TqvSqlsfCast::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  int32_t first = aReader.ReadInt32();
  int32_t version = 0;
  int32_t type = first;
  // The marker lies outside 0 to 255, the range accepted for a field type, so the first integer
  // tells the two stream forms apart.
  if (first == qvSqlCastStreamMarker) {
    version = aReader.ReadInt32();
    type = aReader.ReadInt32();
  }
  if (type < 0 || type > 255)
    throw EqvSqlPSMException(qvErrIncompatibleStream);
  fTargetType = static_cast<TqvFieldType>(type);
  fDecimals = aReader.ReadInt32();
  fSource = aReader.ReadOptionalNodeAs<TqvSqlSimpleExpression>(this);
  fSize = aReader.ReadInt32();
  // A version 0 stream ends after the size, so these fields must be reset here or a reused node
  // would keep old values. The known flags are set because the numbers are now final, even when
  // they are 0.
  fCharacterSet.Clear();
  fCollation.Clear();
  fCodePage = 0;
  fLocaleId = 0;
  fCodePageKnown = true;
  fLocaleIdKnown = true;
  fCompareFlags.reset();
  if (version > 0) {
    fCharacterSet.SetText(aReader.ReadWideString());
    fCodePage = aReader.ReadInt32();
    fCollation.SetText(aReader.ReadWideString());
    fLocaleId = aReader.ReadInt32();
    if (aReader.ReadBoolean()) {
      // The flags are stored without a node envelope, so the object is created here, with this
      // node as its parent, and reads its own fields.
      fCompareFlags.reset(platform::Create<TqvSqlCompareFlags>(this));
      fCompareFlags->LoadFromPSM(aReader);
    }
  }
  fPositionToken = nullptr;
  fLocale.reset();
  fTypeResolved = false;
  ResetConstant();
}

// The writing order must match LoadFromPSM field for field. Marker and version 1 are written each
// time, so a node read from a version 0 stream is saved in the newer form.
void TqvSqlsfCast::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  auto& self = const_cast<TqvSqlsfCast&>(*this);
  aWriter.WriteInt32(qvSqlCastStreamMarker);
  aWriter.WriteInt32(1);
  aWriter.WriteInt32(fTargetType);
  aWriter.WriteInt32(fDecimals);
  aWriter.WriteOptionalNode(fSource.get());
  aWriter.WriteInt32(fSize);
  aWriter.WriteWideString(fCharacterSet.Text());
  // Resolves the name if that has not happened yet, so a reader gets the number without a lookup.
  aWriter.WriteInt32(self.GetCodePage());
  aWriter.WriteWideString(fCollation.Text());
  aWriter.WriteInt32(self.GetLocaleId());
  aWriter.WriteBoolean(fCompareFlags != nullptr);
  if (fCompareFlags)
    fCompareFlags->SaveToPSM(aWriter);
}

std::u16string TqvSqlsfCast::ToString() const
{
  return u" CAST(" + (fSource ? fSource->ToString() : std::u16string(u"NULL")) + u" AS " +
         FieldTypeToSQL(fTargetType, fDecimals, fSize) + u" )";
}

void TqvSqlsfCast::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // The node reports itself before its source, so a callback sees parents ahead of children.
  aCallback(aUserData, this, aData);
  VisitChild(fSource.get(), aCallback, aUserData, aData, aIncludeQueries);
}

void qvsqlCondExpCastInitialize()
{
  RegisterSqlNodeClass(TqvSqlsfCast::ClassInfo);
}

}  // namespace quill
