// Arithmetic of variants: the operators "+", "-", "*", "/", integer division
// and unary minus over the kinds of platform/Variants.h.
//
// Rules (checked in this order):
// - Null on either side gives Null; Empty counts as the integer 0 (as the
//   empty string next to a string).
// - Two strings: "+" concatenates them; the other operators read both as
//   numbers (below).
// - A string next to a number is read as a number by the conversion rules
//   of Variants.h: as Currency next to a Currency, else as Double (a text
//   that is no number raises EVariantTypeCastError). Boolean counts as the
//   integer -1 / 0. Array Byte and Array Variant raise EVariantTypeCastError.
// - Integers (ShortInt .. UInt64, Boolean, Empty) stay integers: with
//   neither side 64-bit the result is Integer when it fits in 32 bits, else
//   Int64; with a 64-bit side it is Int64. 64-bit results are checked: a
//   result outside the Int64 range (also INT64_MIN / -1 and -INT64_MIN,
//   and a UInt64 operand above the Int64 range) raises
//   EVariantOverflowError. Integer division truncates toward zero.
// - A Currency side with an integer or Currency side gives Currency, exact
//   in its units (products and quotients rounded to 1/10,000, ties to even);
//   a result outside the Currency range raises EVariantOverflowError.
// - A Date side: Date plus or minus a number is a Date; date minus date and
//   every other operation give Double.
// - Otherwise (Single, Double, FMTBcd, Date) the operation runs in Double.
//   The Double result is handed on as it is, NaN and infinities included:
//   callers that must not pass them on check the result (VarIsFinite).
// - "/" of two integers or Currency values by zero, and integer division by
//   zero, raise EZeroDivide; a Double divided by zero follows IEEE.
#pragma once

#include "platform/Variants.h"

namespace quill::platform {

// "Division durch Null"
QV_DECLARE_EXCEPTION(EZeroDivide, Exception)

Variant VarAdd(const Variant& a, const Variant& b);
Variant VarSub(const Variant& a, const Variant& b);
Variant VarMul(const Variant& a, const Variant& b);
// Real division: integers give Double, Currency by integer or Currency gives
// Currency.
Variant VarDiv(const Variant& a, const Variant& b);
// Integer division of two integer values (truncating toward zero); other
// kinds are rounded to integers first by the conversion rules.
Variant VarIntDiv(const Variant& a, const Variant& b);
Variant VarNeg(const Variant& a);

// True for the integer kinds ShortInt .. UInt64.
bool VarIsInteger(const Variant& a) noexcept;
// False for a Single, Double or Date holding NaN or an infinity.
bool VarIsFinite(const Variant& a) noexcept;

}  // namespace quill::platform
