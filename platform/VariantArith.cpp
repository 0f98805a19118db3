/*
 * Arithmetic on Variant values whose types are known only at run time. Each binary operator goes
 * through Apply, which sorts both operands into classes and picks the first rule that fits: Null,
 * text joining, integer division, integers, currency, and Double for the rest. Integer and
 * currency results are computed in 128 bits and range-checked only when they are packed back into
 * a Variant. VarNeg follows the same classes for one operand, and the two predicates at the end
 * test a value by its type.
 */
#include "platform/VariantArith.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace quill::platform {

namespace {

constexpr char16_t kZeroDivide[] = u"Division durch Null";

enum class TOp { Add, Sub, Mul, Div, IntDiv };

// The class an operand is computed in.
enum class TClassOf { Null, Int32, Int64, Currency, Date, Float, String, Invalid };

TClassOf ClassOf(const Variant& a) noexcept
{
  switch (a.Type()) {
    case varNull:
      return TClassOf::Null;
    // Empty and Boolean compute as 32-bit integers, whereas Null has a class of its own and makes
    // the whole result Null.
    case varEmpty:
    case varBoolean:
    case varShortInt:
    case varByte:
    case varSmallInt:
    case varWord:
    case varInteger:
    // An unsigned 32-bit value still fits this class, because IntResult widens whatever exceeds
    // Int32: 4294967295 + 1 gives the Int64 4294967296.
    case varLongWord:
      return TClassOf::Int32;
    case varInt64:
    case varUInt64:
      return TClassOf::Int64;
    case varCurrency:
      return TClassOf::Currency;
    case varDate:
      return TClassOf::Date;
    case varSingle:
    case varDouble:
    case varFMTBcd:
      return TClassOf::Float;
    case varString:
      return TClassOf::String;
    default:
      return TClassOf::Invalid;
  }
}

[[noreturn]] void RaiseOverflow(TVarType aType)
{
  VarOverflowError(aType, aType);
}

[[noreturn]] void RaiseCast(const Variant& a, const Variant& b)
{
  VarCastError(a.Type(), b.Type());
}

// Without aWide the result is an Int32 where it fits and an Int64 otherwise: 2147483647 + 1 gives
// the Int64 2147483648. With aWide even a small result stays Int64. Sums and products of two Int64
// values fit in 128 bits, so the range test sees the exact value.
Variant IntResult(__int128 aValue, bool aWide)
{
  if (!aWide && aValue >= INT32_MIN && aValue <= INT32_MAX)
    return Variant(static_cast<int32_t>(aValue));
  if (aValue < INT64_MIN || aValue > INT64_MAX)
    RaiseOverflow(varInt64);
  return Variant(static_cast<int64_t>(aValue));
}

// aNum / aDen rounded to the nearest integer, ties to even.
__int128 RoundDiv(__int128 aNum, __int128 aDen)
{
  __int128 q = aNum / aDen;
  __int128 r = aNum % aDen;
  __int128 twice = (r < 0 ? -r : r) * 2;
  __int128 den = aDen < 0 ? -aDen : aDen;
  // The sign comes from the operands because q may be 0: -7 / 10 has q = 0 and r = -7, and 14 > 10
  // rounds it to -1. On a tie only an odd q moves: 25 / 10 stays 2, 35 / 10 becomes 4.
  bool negative = (aNum < 0) != (aDen < 0);
  if (twice > den || (twice == den && (q % 2) != 0))
    q += negative ? -1 : 1;
  return q;
}

Variant CurrResult(__int128 aScaled)
{
  if (aScaled < INT64_MIN || aScaled > INT64_MAX)
    RaiseOverflow(varCurrency);
  return Variant(Currency::FromScaled(static_cast<int64_t>(aScaled)));
}

// Gives the operand in currency units of 1/10000. Text is converted as Currency; an integer is
// multiplied in 128 bits, as the product may not fit in 64.
__int128 ScaledOf(const Variant& a, TClassOf aClass)
{
  if (aClass == TClassOf::Currency || aClass == TClassOf::String)
    return a.AsCurrency().Scaled;
  return static_cast<__int128>(a.AsInt64()) * CurrencyScale;
}

Variant Apply(TOp aOp, const Variant& a, const Variant& b)
{
  TClassOf ca = ClassOf(a);
  TClassOf cb = ClassOf(b);
  // Tested before Null, so an unsupported type raises even when the other operand is Null.
  if (ca == TClassOf::Invalid || cb == TClassOf::Invalid)
    RaiseCast(a, b);
  // Decided before any conversion or zero test: Null divided by 0 is Null, not an error.
  if (ca == TClassOf::Null || cb == TClassOf::Null)
    return Variant::Null();
  // Only addition joins text. With another operator, or next to a number, text is converted to a
  // number by the branches below.
  if (ca == TClassOf::String && cb == TClassOf::String && aOp == TOp::Add)
    return Variant(a.AsString() + b.AsString());
  // Empty shares the Int32 class with real integers, so the type itself is tested. Empty plus
  // text, on either side, gives the text unchanged.
  if (ca == TClassOf::String && (cb == TClassOf::Int32 || cb == TClassOf::Int64) && b.Type() == varEmpty &&
      aOp == TOp::Add)
    return Variant(a.AsString());
  if (cb == TClassOf::String && a.Type() == varEmpty && aOp == TOp::Add)
    return Variant(b.AsString());

  bool intA = ca == TClassOf::Int32 || ca == TClassOf::Int64;
  bool intB = cb == TClassOf::Int32 || cb == TClassOf::Int64;
  // Operands of other classes are first converted to Int64. The quotient is cut toward zero (-7 /
  // 2 gives -3), and only two Int32-class operands can give an Int32. In 128 bits the lowest Int64
  // divided by -1 is computed properly and then raises the overflow error.
  if (aOp == TOp::IntDiv) {
    __int128 x = a.AsInt64();
    __int128 y = b.AsInt64();
    if (y == 0)
      throw EZeroDivide(kZeroDivide);
    return IntResult(x / y, ca == TClassOf::Int64 || cb == TClassOf::Int64 || !intA || !intB);
  }
  if (intA && intB) {
    __int128 x = a.AsInt64();
    __int128 y = b.AsInt64();
    bool wide = ca == TClassOf::Int64 || cb == TClassOf::Int64;
    switch (aOp) {
      case TOp::Add:
        return IntResult(x + y, wide);
      case TOp::Sub:
        return IntResult(x - y, wide);
      case TOp::Mul:
        return IntResult(x * y, wide);
      default:
        if (y == 0)
          throw EZeroDivide(kZeroDivide);
        // Dividing integers gives a Double even when it comes out even: 6 / 2 is 3.0.
        return Variant(static_cast<double>(x) / static_cast<double>(y));
    }
  }
  bool currA = ca == TClassOf::Currency;
  bool currB = cb == TClassOf::Currency;
  // Currency stays exact only beside currency, an integer or text; beside a float or a date the
  // calculation falls through to Double.
  if ((currA || currB) && (currA || intA || ca == TClassOf::String) && (currB || intB || cb == TClassOf::String)) {
    __int128 x = ScaledOf(a, ca);
    __int128 y = ScaledOf(b, cb);
    switch (aOp) {
      case TOp::Add:
        return CurrResult(x + y);
      case TOp::Sub:
        return CurrResult(x - y);
      case TOp::Mul: {
        // Both scaled by 10^4 (an integer side may reach 2^77), so the
        // product may exceed 128 bits: such a product is far beyond the
        // Currency range anyway.
        __int128 p = 0;
        if (__builtin_mul_overflow(x, y, &p))
          RaiseOverflow(varCurrency);
        // The product carries the scale twice, so one is divided out: 1.5 * 2.5 is 15000 * 25000 =
        // 375000000, which becomes 37500, or 3.75.
        return CurrResult(RoundDiv(p, CurrencyScale));
      }
      default:
        if (y == 0)
          throw EZeroDivide(kZeroDivide);
        // Division cancels the scale, so it is multiplied in beforehand: 1 / 3 is 100000000 /
        // 30000, rounded to 3333, or 0.3333.
        return CurrResult(RoundDiv(x * CurrencyScale, y));
    }
  }
  double x = a.AsDouble();
  double y = b.AsDouble();
  double r = 0;
  switch (aOp) {
    case TOp::Add:
      r = x + y;
      break;
    case TOp::Sub:
      r = x - y;
      break;
    case TOp::Mul:
      r = x * y;
      break;
    default:
      r = x / y;
      break;
  }
  bool dateA = ca == TClassOf::Date;
  bool dateB = cb == TClassOf::Date;
  // A date moved by a number stays a date. The difference of two dates, like any other
  // combination, is a plain Double.
  if ((aOp == TOp::Add && (dateA != dateB)) || (aOp == TOp::Sub && dateA && !dateB))
    return Variant::FromDate(r);
  return Variant(r);
}

}  // namespace

Variant VarAdd(const Variant& a, const Variant& b)
{
  return Apply(TOp::Add, a, b);
}

Variant VarSub(const Variant& a, const Variant& b)
{
  return Apply(TOp::Sub, a, b);
}

Variant VarMul(const Variant& a, const Variant& b)
{
  return Apply(TOp::Mul, a, b);
}

Variant VarDiv(const Variant& a, const Variant& b)
{
  return Apply(TOp::Div, a, b);
}

Variant VarIntDiv(const Variant& a, const Variant& b)
{
  return Apply(TOp::IntDiv, a, b);
}

Variant VarNeg(const Variant& a)
{
  switch (ClassOf(a)) {
    case TClassOf::Null:
      return Variant::Null();
    case TClassOf::Int32:
      // Negating the lowest Int32 widens to the Int64 2147483648; in the Int64 case below, the
      // lowest value raises the overflow error.
      return IntResult(-static_cast<__int128>(a.AsInt64()), false);
    case TClassOf::Int64:
      return IntResult(-static_cast<__int128>(a.AsInt64()), true);
    case TClassOf::Currency:
      return CurrResult(-static_cast<__int128>(a.AsCurrency().Scaled));
    case TClassOf::Date:
      return Variant::FromDate(-a.AsDouble());
    case TClassOf::Float:
    case TClassOf::String:
      return Variant(-a.AsDouble());
    default:
      RaiseCast(a, a);
  }
}

bool VarIsInteger(const Variant& a) noexcept
{
  // Narrower than the integer classes of the arithmetic: Empty and Boolean answer false.
  switch (a.Type()) {
    case varShortInt:
    case varByte:
    case varSmallInt:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return true;
    default:
      return false;
  }
}

bool VarIsFinite(const Variant& a) noexcept
{
  switch (a.Type()) {
    case varSingle:
    case varDouble:
    case varDate:
      return std::isfinite(a.AsDouble());
    default:
      // Types that are not tested, text and varFMTBcd among them, count as finite without being
      // converted.
      return true;
  }
}

}  // namespace quill::platform
