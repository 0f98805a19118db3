// Date and time literals: the one fixed, locale-independent text form in
// which the engine accepts dates and times (key values and SQL parameters
// given as text, SQL literals), optionally enclosed in single quotes (only
// when the first and the last character both are one):
//   date       "yyyy-mm-dd"                     (10 characters)
//   time       "hh:nn:ss" or "hh:nn:ss.zzz"     (8 or 12)
//   date-time  "yyyy-mm-dd hh:nn:ss[.zzz]"      (19 or 23)
// Every field is exactly its number of decimal digits; the separators are
// the fixed characters shown.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/Variants.h"

namespace quill {

// The value of the aCount (1..9) characters from position aStart (1-based);
// -1 when one of them is not a decimal digit or lies outside the text.
int32_t ParseDigits(std::u16string_view aText, int32_t aStart, int32_t aCount) noexcept;

// Whether the text is such a literal: the length, the fixed characters, and
// fields that form a valid date (years 1..9999) and time of day. Never raise.
bool IsDateLiteral(std::u16string_view aText) noexcept;
bool IsTimeLiteral(std::u16string_view aText) noexcept;
bool IsDateTimeLiteral(std::u16string_view aText) noexcept;

// The value of the fields (the fixed characters are not checked); a field
// that is not a valid number raises the platform's EConvertError.
platform::TDateTime DateLiteralToDate(std::u16string_view aText);
platform::TDateTime TimeLiteralToTime(std::u16string_view aText);
platform::TDateTime DateTimeLiteralToDateTime(std::u16string_view aText);

// The variant's text as such a literal; other text raises EConvertError
// "Invalid date format %s", "Invalid time format %s" or
// "Invalid date/time format %s".
platform::TDateTime VariantToDateLiteral(const platform::Variant& aValue);
platform::TDateTime VariantToTimeLiteral(const platform::Variant& aValue);
platform::TDateTime VariantToDateTimeLiteral(const platform::Variant& aValue);

}  // namespace quill
