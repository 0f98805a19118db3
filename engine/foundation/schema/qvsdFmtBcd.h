// The engine's decimal values. qvtCurrency and qvtBCD fields store a signed
// 64-bit integer of 1/10,000 units whose precision and scale are enforced on
// the way in (VariantToScaledCurrency); qvtFmtBCD fields store the scaled
// packed decimal below, fixed at the field's precision and scale. This unit
// converts between variants, TBcd values, currency values, 8-bit text and
// the scaled format, and publishes the BCD operations that field mappers
// and filter engines call through qvBcdHooks.
//
// Scaled format of a qvtFmtBCD field of precision P (units) and scale S
// (decimals), (P + 1) div 2 + 2 bytes, the leading bytes of a TBcd:
//   byte 0    P
//   byte 1    S, plus $80 when negative, plus $40 when the source's special
//             bit was set
//   bytes 2.. the P digits, two per byte, high nibble first, aligned so that
//             exactly P - S digits stand before the decimal point
// Digits that do not fit are dropped, never rounded (ScaleBcd).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/qvllException.h"
#include "platform/FmtBcd.h"
#include "platform/Variants.h"

namespace quill {

// Raised with code 9985 and the text "BCD overflow".
QV_DECLARE_EXCEPTION(EqvBcdException, EqvBaseException)
QV_DECLARE_EXCEPTION(EqvBcdOverflow, EqvBcdException)
// The text conversions' own errors: "%s is not a valid BCD value" (with the
// text) and "BCD overflow".
class EBcdException : public platform::Exception {
  QV_EXCEPTION_CLASSINFO(EBcdException, platform::Exception)
 public:
  using Exception::Exception;
};
QV_DECLARE_EXCEPTION(EBcdOverflowException, EBcdException)

// Loss flags of ScaleBcd.
constexpr int qvBcdIntegerLost = 1;   // a non-zero digit before the point did not fit
constexpr int qvBcdFractionLost = 2;  // a non-zero digit after the point did not fit

// A formatted-BCD variant of the value.
void BcdToVariant(const platform::TBcd& aBcd, platform::Variant& aValue);
// A formatted-BCD variant as it is; any other variant converted to one (a
// value that does not fit in 64 digits raises EqvBcdOverflow).
void VariantToBcd(const platform::Variant& aValue, platform::TBcd& aBcd);

// The value as currency (1/10,000 units) checked against a field of
// precision aPrecision and scale aScale, k = aPrecision - aScale:
//   1. scale 0..3: rounded to that many decimals, ties to even;
//   2. k <= 0: overflow;
//   3. k 1..14: the integer part, rounded (ties to even), must be at most
//      10^k - so 100.00 (and up to 100.50) fits precision 4, scale 2;
//   4. k >= 15: |value| x 10,000 must not exceed 9223372036854775807.
// Raises EqvBcdOverflow when it does not fit (also when the value is beyond
// the currency range).
int64_t VariantToScaledCurrency(const platform::Variant& aValue, int32_t aPrecision, int32_t aScale);
// Writes the scaled format of the value for precision and scale to aDest
// (aLength bytes; below (aPrecision + 1) div 2 + 2 raises EqvBcdOverflow).
// Fraction digits that do not fit are dropped; integer digits that do not
// fit raise EqvBcdOverflow.
void VariantToScaledBcd(const platform::Variant& aValue, int32_t aPrecision, int32_t aScale, uint8_t* aDest,
                        int32_t aLength);

// Builds the scaled form of aSource in aDest (zero-filled first) and answers
// the loss flags. Precision 1..64 and scale 0..63 are required, and a source
// of at most 64 digits; anything else raises EqvBcdOverflow.
int ScaleBcd(const platform::TBcd& aSource, platform::TBcd& aDest, int32_t aPrecision, int32_t aScale);
// The same; raises EqvBcdOverflow when a flag outside aAllowedFlags is set.
void ScaleBcdChecked(const platform::TBcd& aSource, int32_t aPrecision, int32_t aScale, platform::TBcd& aDest,
                     int aAllowedFlags);
// The currency value as a TBcd of precision 32 with 4 places, scaled.
int CurrencyToScaledBcd(platform::TBcd& aDest, int32_t aPrecision, int32_t aScale, platform::Currency aValue);
void CurrencyToScaledBcdChecked(int32_t aPrecision, int32_t aScale, int aAllowedFlags, platform::TBcd& aDest,
                                platform::Currency aValue);

// Text of a value with the default decimal separator: leading zeros left
// out, "0" before a leading separator, trailing zero places removed when the
// point lies inside the digits, "-" for negative values; "-0", "0.0" and
// "-0.0" become "0". An invalid value raises EBcdOverflowException.
void BcdToAnsiStr(const platform::TBcd& aBcd, std::string& aText);
// Through the text and the platform's float reading.
double BcdToDouble(const platform::TBcd& aBcd);
// Through the platform's float text (default settings) and
// AnsiStrToBcdCheckedDefault: a value written in exponent form, a NaN or an
// infinity raises EBcdException.
void DoubleToBcd(double aValue, platform::TBcd& aBcd);
// The value in 1/10,000 units, rounded to nearest (ties to even); false for
// an invalid value or one outside the currency range.
bool BcdToCurrency(const platform::TBcd& aBcd, platform::Currency& aValue);

// Decimal text (digits, "-" and aSeparator only) to a value: "" and "0" give
// precision 8 with 2 places; leading zeros and a sign are skipped; the
// places are the digits after the separator; of more than 64 characters
// with the separator within the first 64 only the first 64 are used. False
// for any other character, for text without a digit or with more than one
// separator or sign, and for more than 64 digits.
bool AnsiStrToBcd(std::string_view aText, platform::TBcd& aBcd, char aSeparator);
bool AnsiStrToBcdDefault(std::string_view aText, platform::TBcd& aBcd);
// The same, raising EBcdException instead of answering false.
void AnsiStrToBcdChecked(std::string_view aText, char aSeparator, platform::TBcd& aBcd);
platform::TBcd AnsiStrToBcdCheckedDefault(std::string_view aText);

// The BCD operations that other units call; filled at start-up.
struct TqvBcdHooks {
  double (*BcdToDouble)(const platform::TBcd&) = nullptr;
  int (*BcdCompare)(const platform::TBcd&, const platform::TBcd&) noexcept = nullptr;
  platform::TBcd (*AnsiStrToBcdCheckedDefault)(std::string_view) = nullptr;
  void (*AnsiStrToBcdChecked)(std::string_view, char, platform::TBcd&) = nullptr;
  void (*DoubleToBcd)(double, platform::TBcd&) = nullptr;
  bool (*AnsiStrToBcdDefault)(std::string_view, platform::TBcd&) = nullptr;
  bool (*AnsiStrToBcd)(std::string_view, platform::TBcd&, char) = nullptr;
  bool (*BcdToCurrency)(const platform::TBcd&, platform::Currency&) = nullptr;
};
extern TqvBcdHooks qvBcdHooks;

void qvsdFmtBcdInitialize();
void qvsdFmtBcdFinalize();

}  // namespace quill
