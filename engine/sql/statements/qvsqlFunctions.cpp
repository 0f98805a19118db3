/*
 * Computes the results of the built-in SQL functions and registers them by name in the
 * process-wide internal resolver. RegisterBuiltinFunctions walks one table of names and factories
 * and hands a fresh node per entry to that resolver, which lookups of a function name then reach.
 * A call arrives in a node's Evaluate with its typed arguments, the calling node and the context,
 * and leaves its answer in aResult. Registered nodes are shared between statements, so no Evaluate
 * here keeps anything in the node: statement data comes from the context and session data from the
 * caller's database. BindArguments runs apart from Evaluate and only estimates the size of a text
 * result.
 */
#include "engine/sql/statements/qvsqlFunctions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "engine/foundation/qvllWideString.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlProxiesVariantList.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "platform/DateTime.h"
#include "platform/Extended.h"
#include "platform/Guid.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"
#include "platform/VariantArith.h"

namespace quill {

using platform::Extended;
using platform::Variant;

// The second macro argument names the parent class. Shapes with arguments hang under the None
// shape of their result where there is one (TsfTwoFloat under TsfNoneFloat), while TsfOneAsFirst
// and TsfTwoAsSecond hang directly under TqvSqlBuiltinFunc. The functions further down each name
// one of these shapes.
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfOneAsFirst, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfTwoAsSecond, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneBoolean, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfOneBoolean, TsfNoneBoolean)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfTwoBoolean, TsfNoneBoolean)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneGuid, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneFloat, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfOneFloat, TsfNoneFloat)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfTwoFloat, TsfNoneFloat)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneWord32, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneInt32, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfOneInt32, TsfNoneInt32)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneInt64, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneString, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfOneString, TsfNoneString)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfTwoString, TsfNoneString)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneChar, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfOneChar, TsfNoneChar)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneWChar, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfOneWChar, TsfNoneWChar)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneDate, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneTime, TqvSqlBuiltinFunc)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TsfNoneDateTime, TqvSqlBuiltinFunc)

#define QV_IMPLEMENT_BUILTIN(Name, Shape) QV_IMPLEMENT_SQL_NODE(Name, Shape)
QV_IMPLEMENT_BUILTIN(TsfABS, TsfOneAsFirst)
QV_IMPLEMENT_BUILTIN(TsfARCTAN, TsfOneFloat)
QV_IMPLEMENT_BUILTIN(TsfARCTAN2, TsfTwoFloat)
QV_IMPLEMENT_BUILTIN(TsfCEILING, TsfOneAsFirst)
QV_IMPLEMENT_BUILTIN(TsfCHR, TsfOneChar)
QV_IMPLEMENT_BUILTIN(TsfCURRENTDATE, TsfNoneDate)
QV_IMPLEMENT_BUILTIN(TsfCURRENTTIME, TsfNoneTime)
QV_IMPLEMENT_BUILTIN(TsfFETCH_STATUS, TsfNoneInt32)
QV_IMPLEMENT_BUILTIN(TsfCURRENTDATETIME, TsfNoneDateTime)
QV_IMPLEMENT_BUILTIN(TsfCURRENTUSER, TsfNoneString)
QV_IMPLEMENT_BUILTIN(TsfCOS, TsfOneFloat)
QV_IMPLEMENT_BUILTIN(TsfDELETING, TsfNoneBoolean)
QV_IMPLEMENT_BUILTIN(TsfEQUIVALENT, TsfTwoBoolean)
QV_IMPLEMENT_BUILTIN(TsfEXCEPTIONMESSAGE, TsfNoneString)
QV_IMPLEMENT_BUILTIN(TsfEXP, TsfOneFloat)
QV_IMPLEMENT_BUILTIN(TsfFLOOR, TsfOneAsFirst)
QV_IMPLEMENT_BUILTIN(TsfIDENTITY, TsfNoneWord32)
QV_IMPLEMENT_BUILTIN(TsfINSERTING, TsfNoneBoolean)
QV_IMPLEMENT_BUILTIN(TsfLOG, TsfOneFloat)
QV_IMPLEMENT_BUILTIN(TsfLOWER, TsfOneAsFirst)
QV_IMPLEMENT_BUILTIN(TsfMOD, TsfTwoAsSecond)
QV_IMPLEMENT_BUILTIN(TsfNCHR, TsfOneWChar)
QV_IMPLEMENT_BUILTIN(TsfNEWGUID, TsfNoneGuid)
QV_IMPLEMENT_BUILTIN(TsfODD, TsfOneBoolean)
QV_IMPLEMENT_BUILTIN(TsfORD, TsfOneInt32)
QV_IMPLEMENT_BUILTIN(TsfPI, TsfNoneFloat)
QV_IMPLEMENT_BUILTIN(TsfPOWER, TsfTwoFloat)
QV_IMPLEMENT_BUILTIN(TsfRAND, TsfNoneFloat)
QV_IMPLEMENT_BUILTIN(TsfBROUND, TsfOneAsFirst)
QV_IMPLEMENT_BUILTIN(TsfROUND, TsfOneAsFirst)
QV_IMPLEMENT_BUILTIN(TsfROWSAFFECTED, TsfNoneInt64)
QV_IMPLEMENT_BUILTIN(TsfROWSREAD, TsfNoneInt64)
QV_IMPLEMENT_BUILTIN(TsfSIN, TsfOneFloat)
QV_IMPLEMENT_BUILTIN(TsfSQRT, TsfOneFloat)
QV_IMPLEMENT_BUILTIN(TsfTOSTRING, TsfOneString)
QV_IMPLEMENT_BUILTIN(TsfTOSTRINGLEN, TsfTwoString)
QV_IMPLEMENT_BUILTIN(TsfUPPER, TsfOneAsFirst)
QV_IMPLEMENT_BUILTIN(TsfUPDATING, TsfNoneBoolean)
QV_IMPLEMENT_BUILTIN(TsfOPTION, TsfOneString)
#undef QV_IMPLEMENT_BUILTIN

namespace {

// Kept in extended precision through the L suffix; PI narrows it to a double once, when it
// answers.
constexpr Extended kPi = 3.1415926535897932385L;

// --- Arguments and checks. ---

Variant Arg(const IqvTypedVariantList& aArguments, int32_t aIndex)
{
  Variant value;
  aArguments.GetValue(aIndex, value);
  return value;
}

// Tests the argument's SQL type, not the variant that carries its value, and puts aName into the
// message. Callers deal with NULL first, so that a NULL of any type gives NULL instead of this
// error.
void CheckNumeric(const IqvTypedVariantList& aArguments, int32_t aIndex, const char16_t* aName)
{
  if (!SqlIsNumericType(aArguments.GetDataType(aIndex)))
    throw EqvInternalSQLException(u"The %s function only accepts numeric argument values", {aName});
}

// Variants stored as floating point. A date belongs here because its value is a double too, and
// ToInt32 must check its range in the same way.
bool IsFunctionFloatKind(const Variant& aValue) noexcept
{
  return aValue.Type() == platform::varSingle || aValue.Type() == platform::varDouble ||
         aValue.Type() == platform::varDate;
}

// The value in extended precision; 64-bit integers stay exact.
Extended ToExtended(const Variant& aValue)
{
  // Unsigned 64-bit values are taken before the general integer test, so that those above
  // 9223372036854775807 never pass through the signed AsInt64.
  if (aValue.Type() == platform::varUInt64)
    return static_cast<Extended>(aValue.AsUInt64());
  if (platform::VarIsInteger(aValue))
    return static_cast<Extended>(aValue.AsInt64());
  return static_cast<Extended>(aValue.AsDouble());
}

// The value as a 32-bit integer by the variant conversion; a float that is
// not a number or lies outside the range raises the overflow error. The
// check of its own also refuses -2147483648.5, which the variant conversion
// alone would round to the lowest value.
int32_t ToInt32(const Variant& aValue)
{
  if (IsFunctionFloatKind(aValue)) {
    double value = aValue.AsDouble();
    // The negated form also catches NaN, for which both comparisons are false. The bounds lie half
    // a unit outside the integer range, so 2147483647.4 passes and is rounded, while 2147483647.5
    // would round up to 2147483648 and is refused.
    if (!(value > -2147483648.5 && value < 2147483647.5))
      platform::VarOverflowError(aValue.Type(), platform::varInteger);
  }
  return aValue.AsInteger();
}

// The three raisers are declared noreturn, so the code after a call to one may rely on the tested
// condition being false.
[[noreturn]] void RaiseInvalid() { throw EqvInternalSQLException(qvSqlFloatInvalid); }
[[noreturn]] void RaiseZeroDivide() { throw EqvInternalSQLException(qvSqlFloatZeroDivide); }
[[noreturn]] void RaiseOverflow() { throw EqvInternalSQLException(qvSqlFloatOverflow); }

// A float result as a double value: NaN raises the invalid-operation error,
// an infinity or a value beyond the double range the overflow error.
Variant FloatResult(Extended aValue)
{
  // NaN has to be tested first: each comparison with it is false, so it would pass the range check
  // below and reach SQL as a value.
  if (std::isnan(aValue))
    RaiseInvalid();
  // The check runs before the cast because an extended value can be finite and still not fit:
  // 1e400 exceeds the double maximum of about 1.8e308 and raises the overflow error here instead
  // of turning into an infinity.
  if (std::isinf(aValue) || std::fabs(aValue) > static_cast<Extended>(std::numeric_limits<double>::max()))
    RaiseOverflow();
  return Variant(static_cast<double>(aValue));
}

// A one-argument float function: NULL gives NULL, then the numeric check.
bool NumericArg(const IqvTypedVariantList& aArguments, int32_t aIndex, const char16_t* aName, Extended& aValue)
{
  // Returns false for NULL and leaves aValue untouched, so the caller must answer NULL itself. The
  // NULL test comes before the type check, which lets an untyped NULL through without an error.
  Variant value = Arg(aArguments, aIndex);
  if (value.IsNull())
    return false;
  CheckNumeric(aArguments, aIndex, aName);
  aValue = ToExtended(value);
  return true;
}

// Run on the value before it is rounded. Both bounds are whole numbers, so the ceiling or floor of
// an accepted value stays inside them; 2147483647.5 is refused although its floor would fit. NaN
// fails the negated test as well.
void CheckIntegerRange(Extended aValue, const char16_t* aName)
{
  if (!(aValue >= -2147483648.0L && aValue <= 2147483647.0L))
    throw EqvInternalSQLException(u"The %s function only accepts argument values in the INTEGER range", {aName});
}

// Goes from the calling node to its owner statement and on to that statement's database. Answers
// nullptr without a caller or a statement, so the callers test the result before using it.
IqvSqlDatabaseProxy* DatabaseOf(TqvSqlNode* aCaller)
{
  if (!aCaller)
    return nullptr;
  if (TqvSqlRootNode* statement = aCaller->GetOwnerStatement())
    return statement->GetDatabase();
  return nullptr;
}

// Shared body of LOWER and UPPER. The argument's own locale decides the mapping; only a value
// without one goes through the platform's general case conversion.
void EvaluateCase(const IqvTypedVariantList& aArguments, Variant& aResult, bool aUpper)
{
  const TqvLocaleDescriptor* locale = nullptr;
  Variant value;
  aArguments.GetValueAndLocale(0, locale, value);
  if (value.IsNull()) {
    aResult = Variant::Null();
    return;
  }
  std::u16string text = value.AsString();
  if (locale) {
    // Mapped through the locale directly, without a transformer per row;
    // an empty text stays empty without asking the locale.
    std::u16string mapped;
    if (!text.empty())
      qvWideLCMapString(text, locale->GetLocale(), aUpper ? platform::LCMAP_UPPERCASE : platform::LCMAP_LOWERCASE,
                        mapped);
    aResult = Variant(std::move(mapped));
  } else {
    aResult = Variant(aUpper ? platform::UpperCase(text) : platform::LowerCase(text));
  }
}

std::u16string NullText() { return u"<null>"; }

}  // namespace

// NULL becomes the visible text <null>, so TOSTRING never answers NULL. The SQL type is needed
// beside the value because dates, times and timestamps share one variant type.
std::u16string SqlValueToText(const Variant& aValue, TqvFieldType aType)
{
  if (aValue.IsNull())
    return NullText();
  if (aValue.Type() == platform::varByteArray) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    // Two hexadecimal digits per byte, high half first, between brackets: the bytes 10 and 255
    // give [0AFF], and an empty block gives [].
    std::u16string text = u"[";
    for (uint8_t byte : aValue.AsBytes()) {
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
    return text + u"]";
  }
  if (aValue.Type() == platform::varDate) {
    const platform::TFormatSettings& settings = platform::DefaultFormatSettings();
    // In these patterns nn stands for minutes, since mm is the month. A date variant under any
    // other SQL type gives an empty text.
    switch (aType) {
      case qvtDate: return platform::FormatDateTime(u"yyyy-mm-dd", aValue.AsDateTime(), settings);
      case qvtTime: return platform::FormatDateTime(u"hh:nn:ss.zzz", aValue.AsDateTime(), settings);
      case qvtDateTime: return platform::FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", aValue.AsDateTime(), settings);
      default: return {};
    }
  }
  return aValue.AsString();
}

// --- Arithmetic. ---

void TsfABS::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  // The result is a double whatever numeric type came in, because FloatResult builds it.
  aResult = NumericArg(aArguments, 0, u"ABS", value) ? FloatResult(std::fabs(value)) : Variant::Null();
}

void TsfARCTAN::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  aResult = NumericArg(aArguments, 0, u"ARCTAN", value) ? FloatResult(std::atan(value)) : Variant::Null();
}

// The first argument is y and the second x, so ATAN2(1, 0) gives half of pi. Unlike a division y /
// x, this accepts x = 0 and keeps the quadrant. If either argument is NULL the result is NULL,
// before any type check.
void TsfARCTAN2::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Variant y = Arg(aArguments, 0);
  Variant x = Arg(aArguments, 1);
  if (y.IsNull() || x.IsNull()) {
    aResult = Variant::Null();
    return;
  }
  CheckNumeric(aArguments, 0, u"ARCTAN2");
  CheckNumeric(aArguments, 1, u"ARCTAN2");
  aResult = FloatResult(std::atan2(ToExtended(y), ToExtended(x)));
}

void TsfCEILING::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  if (!NumericArg(aArguments, 0, u"CEILING", value)) {
    aResult = Variant::Null();
    return;
  }
  CheckIntegerRange(value, u"CEILING");
  // The cast cannot overflow because the range was checked above. The result is a 32-bit integer:
  // 2.1 gives 3 and -2.1 gives -2.
  aResult = Variant(static_cast<int32_t>(std::ceil(value)));
}

void TsfFLOOR::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  if (!NumericArg(aArguments, 0, u"FLOOR", value)) {
    aResult = Variant::Null();
    return;
  }
  CheckIntegerRange(value, u"FLOOR");
  // Answers a double, unlike CEILING: -2.5 gives -3.0.
  aResult = Variant(static_cast<double>(std::floor(value)));
}

void TsfCOS::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  if (!NumericArg(aArguments, 0, u"COS", value)) {
    aResult = Variant::Null();
    return;
  }
  // An infinity has no cosine, so it is reported as an invalid operation along with NaN before the
  // call.
  if (!std::isfinite(value))
    RaiseInvalid();
  aResult = FloatResult(std::cos(value));
}

void TsfSIN::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  if (!NumericArg(aArguments, 0, u"SIN", value)) {
    aResult = Variant::Null();
    return;
  }
  // The same guard as in COS: infinities and NaN raise the invalid-operation error.
  if (!std::isfinite(value))
    RaiseInvalid();
  aResult = FloatResult(std::sin(value));
}

void TsfEXP::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  // A large argument shows up as overflow in FloatResult: EXP(1000) is beyond the double range and
  // raises the error. A very negative one just goes towards 0.
  aResult = NumericArg(aArguments, 0, u"EXP", value) ? FloatResult(std::exp(value)) : Variant::Null();
}

void TsfLOG::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  // The name passed for the message is LN, the one SQL text uses for this class in the table of
  // built-ins.
  if (!NumericArg(aArguments, 0, u"LN", value)) {
    aResult = Variant::Null();
    return;
  }
  // Zero and negative values raise different errors: LN(0) is a zero divide, LN(-1) an invalid
  // operation. The negated comparison below sends NaN to the second one.
  if (value == 0)
    RaiseZeroDivide();
  if (!(value > 0))
    RaiseInvalid();
  aResult = FloatResult(std::log(value));
}

void TsfSQRT::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  if (!NumericArg(aArguments, 0, u"SQRT", value)) {
    aResult = Variant::Null();
    return;
  }
  // Written as a negation so that NaN is refused together with the negative values.
  if (!(value >= 0))
    throw EqvInternalSQLException(u"The %s function only accepts argument values greater or equal to zero",
                                  {u"SQRT"});
  aResult = FloatResult(std::sqrt(value));
}

void TsfPI::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  aResult = Variant(static_cast<double>(kPi));
}

void TsfPOWER::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Variant baseValue = Arg(aArguments, 0);
  Variant exponentValue = Arg(aArguments, 1);
  if (baseValue.IsNull() || exponentValue.IsNull()) {
    aResult = Variant::Null();
    return;
  }
  CheckNumeric(aArguments, 0, u"POWER");
  CheckNumeric(aArguments, 1, u"POWER");
  Extended base = ToExtended(baseValue);
  Extended exponent = ToExtended(exponentValue);
  // Must stay ahead of the shortcuts: otherwise NaN to the power 0 would answer 1.
  if (std::isnan(base) || std::isnan(exponent))
    RaiseInvalid();
  // The exponent is tested before the base, so POWER(0, 0) is 1. After this and the next test, a
  // zero base can only have a negative exponent, which would mean dividing by zero.
  if (exponent == 0) {
    aResult = Variant(1.0);
    return;
  }
  if (base == 0 && exponent > 0) {
    aResult = Variant(0.0);
    return;
  }
  if (base == 0)
    RaiseZeroDivide();
  // The limit on the exponent keeps the cast to an integer valid and also excludes infinities,
  // which are equal to their own truncation. Whole exponents beyond the limit take the logarithm
  // path below.
  if (std::trunc(exponent) == exponent && std::fabs(exponent) <= 2147483647.0L) {
    // Repeated squaring: negative bases work, a negative exponent gives the
    // reciprocal.
    auto count = static_cast<int64_t>(std::fabs(exponent));
    // Each set bit of the exponent multiplies in the matching square of the base. For 2 to the 10
    // (binary 1010), factor runs through 2, 4, 16 and 256; bits 1 and 3 are set, so result becomes
    // 4 and then 1024.
    Extended result = 1;
    Extended factor = base;
    while (count > 0) {
      if (count & 1)
        result *= factor;
      count >>= 1;
      // Skipped after the last bit, as no later turn would use the square.
      if (count > 0)
        factor *= factor;
    }
    // The positive power is computed first and then inverted: 2 to the -2 gives 4, then 0.25. For
    // a base between -1 and 1 that power can underflow to 0, so it is tested before the division.
    if (exponent < 0) {
      if (result == 0)
        RaiseZeroDivide();
      result = 1 / result;
    }
    aResult = FloatResult(result);
    return;
  }
  // From here the result comes from a logarithm, which a negative base does not have: POWER(-8,
  // 0.5) raises the invalid-operation error, while POWER(-8, 3) was already answered above.
  if (base < 0)
    RaiseInvalid();
  aResult = FloatResult(std::exp(exponent * std::log(base)));
}

void TsfMOD::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Variant dividend = Arg(aArguments, 0);
  Variant divisor = Arg(aArguments, 1);
  if (dividend.IsNull() || divisor.IsNull()) {
    aResult = Variant::Null();
    return;
  }
  CheckNumeric(aArguments, 0, u"MOD");
  CheckNumeric(aArguments, 1, u"MOD");
  // The variant conversion rounds a float to the nearest integer and
  // raises the overflow error for NaN and values outside the range.
  int64_t a = dividend.AsInt64();
  int64_t b = divisor.AsInt64();
  // Tested after the conversion, so a divisor such as 0.3, which rounds to 0, also raises the
  // error.
  if (b == 0)
    throw platform::EZeroDivide(u"Division durch Null");
  // Any number modulo -1 is 0. The case is answered without dividing because the lowest 64-bit
  // value % -1 overflows in C++. Otherwise the remainder takes the sign of the dividend: -7 and 3
  // give -1.
  int64_t remainder = b == -1 ? 0 : a % b;
  // The result variant is as narrow as the value allows, so its type can differ from row to row:
  // 32 bits where the remainder fits, else 64.
  if (remainder >= INT32_MIN && remainder <= INT32_MAX)
    aResult = Variant(static_cast<int32_t>(remainder));
  else
    aResult = Variant(remainder);
}

void TsfBROUND::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Extended value = 0;
  if (!NumericArg(aArguments, 0, u"BROUND", value)) {
    aResult = Variant::Null();
    return;
  }
  // Halves go to the even neighbour (the default rounding mode).
  Extended rounded = std::nearbyint(value);
  // For example, 2.5 gives 2 and 3.5 gives 4. The lower bound is included and the upper one is
  // not, because -2^63 fits a 64-bit integer and 2^63 does not; NaN fails the test too.
  if (!(rounded >= -9223372036854775808.0L && rounded < 9223372036854775808.0L))
    platform::VarOverflowError(platform::varDouble, platform::varInt64);
  aResult = Variant(static_cast<int64_t>(rounded));
}

void TsfROUND::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Variant value = Arg(aArguments, 0);
  if (value.IsNull()) {
    aResult = Variant::Null();
    return;
  }
  CheckNumeric(aArguments, 0, u"ROUND");
  // Halves away from zero: truncation of |value| + 0.5, which must fit.
  Extended x = static_cast<Extended>(value.AsDouble());
  Extended magnitude = std::trunc(std::fabs(x) + 0.5L);
  // The magnitude is tested without its sign, so negating it below cannot overflow. This also
  // makes -2^63 itself an overflow here, whereas BROUND accepts it.
  if (!(magnitude < 9223372036854775808.0L))
    platform::VarOverflowError(platform::varDouble, platform::varInt64);
  auto rounded = static_cast<int64_t>(magnitude);
  // The sign is put back last, and the result is a double where BROUND gives an integer: 2.5 gives
  // 3.0 and -2.5 gives -3.0.
  aResult = Variant(static_cast<double>(x < 0 ? -rounded : rounded));
}

void TsfRAND::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  // Each thread seeds its own generator on first use, so calls from several threads need no lock
  // although they share the node.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Dropping 11 of the 64 random bits leaves 53, as many as a double holds exactly. Scaling by
  // 2^-53 gives values from 0 up to but not including 1.
  aResult = Variant(static_cast<double>(generator() >> 11) * 0x1.0p-53);
}

void TsfODD::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Variant value = Arg(aArguments, 0);
  // Testing the lowest bit works for negative numbers as well: -3 & 1 is 1, whereas -3 % 2 is -1.
  // A float is rounded by ToInt32 first.
  aResult = value.IsNull() ? Variant::Null() : Variant((ToInt32(value) & 1) != 0);
}

// --- Characters. ---

void TsfCHR::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Variant value = Arg(aArguments, 0);
  if (value.IsNull()) {
    aResult = Variant::Null();
    return;
  }
  int32_t code = ToInt32(value);
  // Refuses negative codes as well as 0, so the remainder taken below is never negative.
  if (code < 1)
    throw EqvInternalSQLException(u"The %s function does not accept 0 as an argument.", {u"CHR"});
  // Codes above 65535 wrap around to one UTF-16 unit: 65601 gives 65, the letter A. NCHR raises an
  // error for such codes instead.
  aResult = Variant(std::u16string(1, static_cast<char16_t>(code % 65536)));
}

void TsfNCHR::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Variant value = Arg(aArguments, 0);
  if (value.IsNull()) {
    aResult = Variant::Null();
    return;
  }
  int32_t code = ToInt32(value);
  // Accepts 0, unlike CHR, and does not wrap: the code must fit one UTF-16 unit.
  if (code < 0 || code > 65535)
    throw EqvInternalSQLException(u"The %s function only accepts argument values in the WORD range", {u"NCHR"});
  aResult = Variant(std::u16string(1, static_cast<char16_t>(code)));
}

void TsfORD::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  Variant value = Arg(aArguments, 0);
  if (value.IsNull()) {
    aResult = Variant::Null();
    return;
  }
  // Tests the variant itself, so a number is refused and not turned into text. AsStringRef below
  // relies on that, and the reference stays valid because value lives to the end of the method.
  if (value.Type() != platform::varString)
    throw EqvInternalSQLException(u"Error in argument to ORD standard function. String type expected");
  const std::u16string& text = value.AsStringRef();
  // The length counts UTF-16 units. An empty text is refused, and so is a character outside the
  // basic plane, which takes two units.
  if (text.size() != 1)
    throw EqvInternalSQLException(u"Error in argument to ORD standard function. A string with length 1 expected");
  aResult = Variant::FromWord(text[0]);
}

void TsfLOWER::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  EvaluateCase(aArguments, aResult, false);
}

void TsfUPPER::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  EvaluateCase(aArguments, aResult, true);
}

namespace {

// LOWER and UPPER: the argument's size; a bare NULL gives a NULL text of
// one unit.
int32_t CaseResultSize(const std::vector<TqvSqlSimpleExpression*>& aArguments, TqvSqlContext* aContext,
                       int32_t aDeclared)
{
  // Without arguments there is nothing to measure, and the declared size stands.
  if (aArguments.empty())
    return aDeclared;
  return aArguments[0]->IsNullLiteral() ? 1 : aArguments[0]->GetSize(aContext);
}

}  // namespace

int32_t TsfLOWER::BindArguments(const std::vector<TqvSqlSimpleExpression*>& aArguments, TqvSqlContext* aContext)
{
  return CaseResultSize(aArguments, aContext, GetResultSize());
}

int32_t TsfUPPER::BindArguments(const std::vector<TqvSqlSimpleExpression*>& aArguments, TqvSqlContext* aContext)
{
  return CaseResultSize(aArguments, aContext, GetResultSize());
}

// --- Texts of values. ---

void TsfTOSTRING::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  // The argument's type travels with the value because SqlValueToText needs it to choose a date
  // pattern.
  aResult = Variant(SqlValueToText(Arg(aArguments, 0), aArguments.GetDataType(0)));
}

namespace {

// The size of TOSTRING's text of aArgument: the length of a constant's
// text, else by the argument's type; aDeclared for any other type.
int32_t TextSizeOf(TqvSqlSimpleExpression* aArgument, TqvSqlContext* aContext, int32_t aDeclared)
{
  // A bare NULL has no type: its text is "<null>".
  if (aArgument->IsNullLiteral())
    return static_cast<int32_t>(SqlValueToText(Variant::Null(), qvtBoolean).size());
  // Asked only after the bare NULL was answered (6 units for its text). The type qvtBoolean passed
  // there has no effect, since SqlValueToText returns for NULL before it looks at the type.
  TqvFieldType type = aArgument->GetDataType(aContext);
  // A constant is evaluated here, at binding, and its real text is measured, which needs a
  // context. The integer 123 therefore gets size 3 and not the 40 used for numbers that vary by
  // row.
  if (aContext && aArgument->IsConstant(*aContext)) {
    Variant value;
    aArgument->GetValue(*aContext, value);
    return static_cast<int32_t>(SqlValueToText(value, type).size());
  }
  if (SqlIsStringType(type))
    return aArgument->GetSize(aContext);
  if (SqlIsNumericType(type))
    return 40;
  // Leaves room to spare: the longest pattern in SqlValueToText, date and time with milliseconds,
  // fills 23 units.
  if (SqlIsDateTimeType(type))
    return 30;
  return aDeclared;
}

}  // namespace

int32_t TsfTOSTRING::BindArguments(const std::vector<TqvSqlSimpleExpression*>& aArguments, TqvSqlContext* aContext)
{
  return aArguments.empty() ? GetResultSize() : TextSizeOf(aArguments[0], aContext, GetResultSize());
}

void TsfTOSTRINGLEN::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  std::u16string text = SqlValueToText(Arg(aArguments, 0), aArguments.GetDataType(0));
  int32_t count = ToInt32(Arg(aArguments, 1));
  // Negative and zero counts are handled first, so the cast to size_t below never sees a negative
  // number. With a count of 3, abcdef gives abc; a count longer than the text leaves it unchanged,
  // without padding.
  if (count <= 0)
    text.clear();
  else if (static_cast<size_t>(count) < text.size())
    text.resize(static_cast<size_t>(count));
  aResult = Variant(std::move(text));
}

int32_t TsfTOSTRINGLEN::BindArguments(const std::vector<TqvSqlSimpleExpression*>& aArguments,
                                      TqvSqlContext* aContext)
{
  // IsConstant and GetValue below dereference the context, so without one only the declared size
  // can be given.
  if (aArguments.size() < 2 || !aContext)
    return GetResultSize();
  // A length known at binding is the size (a text column holds at least
  // one unit; a length of 0 or less gives empty texts). A length that
  // changes by row (a column) cannot be read before the rows: the cut text
  // is never longer than the whole one.
  TqvSqlSimpleExpression* length = aArguments[1];
  if (!length->IsConstant(*aContext))
    return std::max(TextSizeOf(aArguments[0], aContext, GetResultSize()), 1);
  Variant value;
  length->GetValue(*aContext, value);
  // The constant length counts even when the text is shorter: a length of 20 gives size 20 for a
  // text of 3 units.
  return std::max(ToInt32(value), 1);
}

// --- The statement, the session and error handling. ---

void TsfCURRENTDATE::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext, Variant& aResult)
{
  // A date variant counts days, with the time of day as the fraction. A statement time of 45000.75
  // gives 45000 here and 0.75, or 18:00, in CURRENTTIME. All three functions read the context's
  // statement time and not the clock.
  aResult = Variant::FromDate(std::trunc(aContext.GetStatementTime()));
}

void TsfCURRENTTIME::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext, Variant& aResult)
{
  double time = aContext.GetStatementTime();
  aResult = Variant::FromDate(time - std::trunc(time));
}

void TsfCURRENTDATETIME::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext,
                                  Variant& aResult)
{
  aResult = Variant::FromDate(aContext.GetStatementTime());
}

void TsfFETCH_STATUS::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext, Variant& aResult)
{
  aResult = Variant(aContext.FetchStatus);
}

void TsfCURRENTUSER::Evaluate(const IqvTypedVariantList&, TqvSqlNode* aCaller, TqvSqlContext&, Variant& aResult)
{
  IqvSqlDatabaseProxy* database = DatabaseOf(aCaller);
  // NULL when no database can be reached from the caller.
  aResult = database ? Variant(database->GetUserName()) : Variant::Null();
}

void TsfIDENTITY::Evaluate(const IqvTypedVariantList&, TqvSqlNode* aCaller, TqvSqlContext&, Variant& aResult)
{
  // Set first, so that the result is NULL and not a leftover value when there is no database to
  // ask.
  aResult = Variant::Null();
  if (IqvSqlDatabaseProxy* database = DatabaseOf(aCaller))
    database->GetLastAutoIncValue(aResult);
}

void TsfOPTION::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode* aCaller, TqvSqlContext&,
                         Variant& aResult)
{
  std::u16string name = Arg(aArguments, 0).AsString();
  std::u16string value;
  IqvSqlDatabaseProxy* database = DatabaseOf(aCaller);
  // Zero means the option was read. On any other answer the text is cleared, so that nothing
  // GetSessionOption may have written gets out; a missing database also gives an empty text and
  // not NULL.
  if (!database || database->GetSessionOption(name, value) != 0)
    value.clear();
  aResult = Variant(std::move(value));
}

void TsfROWSAFFECTED::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext, Variant& aResult)
{
  aResult = Variant(static_cast<int64_t>(aContext.GetRowsAffected()));
}

void TsfROWSREAD::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext, Variant& aResult)
{
  aResult = Variant(static_cast<int64_t>(aContext.GetRowsRead()));
}

void TsfDELETING::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext, Variant& aResult)
{
  // DELETING, INSERTING and UPDATING compare the same context field with 3, 1 and 2, so at most
  // one of them is true at a time, and with any other value all three are false.
  aResult = Variant(aContext.RecordAction == 3);
}

void TsfINSERTING::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext, Variant& aResult)
{
  aResult = Variant(aContext.RecordAction == 1);
}

void TsfUPDATING::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext, Variant& aResult)
{
  aResult = Variant(aContext.RecordAction == 2);
}

void TsfEXCEPTIONMESSAGE::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext& aContext,
                                   Variant& aResult)
{
  // An empty error text is the only sign used for being outside a CATCH phrase, so whatever sets
  // ErrorText must never leave it empty while a handler runs.
  if (aContext.ErrorText.empty())
    throw EqvInternalSQLException(u"The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  aResult = Variant(aContext.ErrorText);
}

void TsfEQUIVALENT::Evaluate(const IqvTypedVariantList& aArguments, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  const TqvLocaleDescriptor* leftLocale = nullptr;
  const TqvLocaleDescriptor* rightLocale = nullptr;
  Variant left, right;
  aArguments.GetValueAndLocale(0, leftLocale, left);
  aArguments.GetValueAndLocale(1, rightLocale, right);
  // NULLs are settled here, before the comparison: two NULLs count as equivalent, and one NULL
  // against a value gives false, where the = of SQL would give unknown.
  if (left.IsNull() || right.IsNull()) {
    aResult = Variant(left.IsNull() && right.IsNull());
    return;
  }
  // Each side is passed with its own locale, as two text columns may differ in theirs.
  aResult = Variant(SqlCompareValues(qvRelOpEqual, left, right, leftLocale, rightLocale, false, false, false));
}

void TsfNEWGUID::Evaluate(const IqvTypedVariantList&, TqvSqlNode*, TqvSqlContext&, Variant& aResult)
{
  platform::TGUID guid{};
  if (!platform::CreateGUID(guid))
    throw EqvInternalSQLException(u"Unable to create a GUID");
  // The GUID is returned in its text form, not as bytes.
  aResult = Variant(platform::GUIDToString(guid));
}

// --- Registration. ---

namespace {

// Pairs a name used in SQL with a factory. The name is a view, so it must refer to a literal or to
// other storage that lasts as long as the process.
struct TBuiltinEntry {
  std::u16string_view Name;
  TqvSqlAbstractFunc* (*Create)();
};

// Gives each node class a plain function whose address fits the table. The node is created without
// an owner because RegisterBuiltin takes it over, by keeping it or freeing it.
template <class T>
TqvSqlAbstractFunc* MakeBuiltin()
{
  return platform::Create<T>(nullptr);
}

// Several names may share a class, such as ATAN2 and ATN2, or CURRENT_USER, SESSION_USER and USER.
// Each entry still creates its own node, because the wrapper that keeps a node gives it its name
// and owns it.
const TBuiltinEntry kBuiltins[] = {
    {u"ABS", &MakeBuiltin<TsfABS>},
    {u"ATAN", &MakeBuiltin<TsfARCTAN>},
    {u"ATAN2", &MakeBuiltin<TsfARCTAN2>},
    {u"ATN2", &MakeBuiltin<TsfARCTAN2>},
    {u"CEILING", &MakeBuiltin<TsfCEILING>},
    {u"CHR", &MakeBuiltin<TsfCHR>},
    {u"CURRENT_DATE", &MakeBuiltin<TsfCURRENTDATE>},
    {u"CURRENT_TIME", &MakeBuiltin<TsfCURRENTTIME>},
    {u"@@FETCH_STATUS", &MakeBuiltin<TsfFETCH_STATUS>},
    {u"LOCALTIME", &MakeBuiltin<TsfCURRENTTIME>},
    {u"CURRENT_TIMESTAMP", &MakeBuiltin<TsfCURRENTDATETIME>},
    {u"LOCALTIMESTAMP", &MakeBuiltin<TsfCURRENTDATETIME>},
    {u"CURRENT_USER", &MakeBuiltin<TsfCURRENTUSER>},
    {u"COS", &MakeBuiltin<TsfCOS>},
    {u"DELETING", &MakeBuiltin<TsfDELETING>},
    {u"EQUIVALENT", &MakeBuiltin<TsfEQUIVALENT>},
    {u"ERROR_MESSAGE", &MakeBuiltin<TsfEXCEPTIONMESSAGE>},
    {u"EXP", &MakeBuiltin<TsfEXP>},
    {u"FLOOR", &MakeBuiltin<TsfFLOOR>},
    {u"IDENTITY", &MakeBuiltin<TsfIDENTITY>},
    {u"LASTAUTOINC", &MakeBuiltin<TsfIDENTITY>},
    {u"INSERTING", &MakeBuiltin<TsfINSERTING>},
    {u"LN", &MakeBuiltin<TsfLOG>},
    {u"LOWER", &MakeBuiltin<TsfLOWER>},
    {u"MOD", &MakeBuiltin<TsfMOD>},
    {u"NCHR", &MakeBuiltin<TsfNCHR>},
    {u"NEWGUID", &MakeBuiltin<TsfNEWGUID>},
    {u"ODD", &MakeBuiltin<TsfODD>},
    {u"ORD", &MakeBuiltin<TsfORD>},
    {u"PI", &MakeBuiltin<TsfPI>},
    {u"POWER", &MakeBuiltin<TsfPOWER>},
    {u"RAND", &MakeBuiltin<TsfRAND>},
    {u"BROUND", &MakeBuiltin<TsfBROUND>},
    {u"ROUND", &MakeBuiltin<TsfROUND>},
    {u"ROWSAFFECTED", &MakeBuiltin<TsfROWSAFFECTED>},
    {u"ROWSREAD", &MakeBuiltin<TsfROWSREAD>},
    {u"SESSION_USER", &MakeBuiltin<TsfCURRENTUSER>},
    {u"SIN", &MakeBuiltin<TsfSIN>},
    {u"SQRT", &MakeBuiltin<TsfSQRT>},
    {u"TOSTRING", &MakeBuiltin<TsfTOSTRING>},
    {u"TOSTRINGLEN", &MakeBuiltin<TsfTOSTRINGLEN>},
    {u"UPPER", &MakeBuiltin<TsfUPPER>},
    {u"UPDATING", &MakeBuiltin<TsfUPDATING>},
    {u"USER", &MakeBuiltin<TsfCURRENTUSER>},
    {u"OPTION", &MakeBuiltin<TsfOPTION>},
};
// Adding or removing an entry stops the build until this number is changed too.
static_assert(std::size(kBuiltins) == 45);

}  // namespace

const std::vector<std::u16string_view>& SqlBuiltinFunctionNames()
{
  // Built once, on the first call, which C++ makes safe between threads. Names come in table order
  // with the aliases included, and the returned reference stays valid until the statics are
  // destroyed.
  static const std::vector<std::u16string_view> names = [] {
    std::vector<std::u16string_view> list;
    for (const TBuiltinEntry& entry : kBuiltins)
      list.push_back(entry.Name);
    return list;
  }();
  return names;
}

void RegisterBuiltinFunctions()
{
  // The first call for the hub also creates it. Registration changes a function list that has no
  // lock, so it has to finish before other threads look up functions. Running it again is
  // harmless: names already present keep their nodes and the new ones are freed.
  TqvInternalSqlFunctionResolver* resolver = GetServerWideResolverHub()->GetInternalResolver();
  for (const TBuiltinEntry& entry : kBuiltins)
    resolver->RegisterBuiltin(entry.Name, entry.Create());
}

}  // namespace quill
