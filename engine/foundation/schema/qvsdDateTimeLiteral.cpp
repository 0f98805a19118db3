/*
 * Recognises date, time and date/time literals of fixed layout, with or without enclosing single
 * quotes, and converts them to TDateTime. Each recogniser strips the quotes, tests exact length
 * and separator positions, then encodes the digits on trial, so an impossible calendar date fails
 * like a malformed one. The plain converters repeat none of these tests, so the matching
 * recogniser must have accepted the text first. The Variant converters do both steps and raise
 * EConvertError on refusal.
 */
#include "engine/foundation/schema/qvsdDateTimeLiteral.h"

namespace quill {

using platform::TDateTime;

namespace {

std::u16string_view Unquote(std::u16string_view aText)
{
  // The length test keeps a lone quote from counting as both opening and closing one, which would
  // make size() - 2 wrap around.
  if (aText.size() >= 2 && aText.front() == u'\'' && aText.back() == u'\'')
    return aText.substr(1, aText.size() - 2);
  return aText;
}

// The character at position aPos (1-based) is aChar.
bool CharAt(std::u16string_view aText, size_t aPos, char16_t aChar)
{
  return aPos >= 1 && aPos <= aText.size() && aText[aPos - 1] == aChar;
}

bool HasDateShape(std::u16string_view t)
{
  return CharAt(t, 5, u'-') && CharAt(t, 8, u'-');
}

// The time's fixed characters, the time starting at position aFirst.
bool HasTimeShape(std::u16string_view t, size_t aFirst, bool aWithMSecs)
{
  // With aFirst 12, as in "2010-01-02 03:04:05.678", the colons are at 14 and 17 and the point at
  // 20.
  return CharAt(t, aFirst + 2, u':') && CharAt(t, aFirst + 5, u':') && (!aWithMSecs || CharAt(t, aFirst + 8, u'.'));
}

bool TryDate(std::u16string_view t, TDateTime& aValue)
{
  // A field holding a non-digit arrives as -1, so the trial encoding has to refuse it.
  return platform::TryEncodeDate(ParseDigits(t, 1, 4), ParseDigits(t, 6, 2), ParseDigits(t, 9, 2), aValue);
}

bool TryTime(std::u16string_view t, int32_t aFirst, bool aWithMSecs, TDateTime& aValue)
{
  int32_t msec = aWithMSecs ? ParseDigits(t, aFirst + 9, 3) : 0;
  return platform::TryEncodeTime(ParseDigits(t, aFirst, 2), ParseDigits(t, aFirst + 3, 2), ParseDigits(t, aFirst + 6, 2),
                                 msec, aValue);
}

TDateTime Date(std::u16string_view t)
{
  return platform::EncodeDate(ParseDigits(t, 1, 4), ParseDigits(t, 6, 2), ParseDigits(t, 9, 2));
}

TDateTime Time(std::u16string_view t, int32_t aFirst, bool aWithMSecs)
{
  int32_t msec = aWithMSecs ? ParseDigits(t, aFirst + 9, 3) : 0;
  return platform::EncodeTime(ParseDigits(t, aFirst, 2), ParseDigits(t, aFirst + 3, 2), ParseDigits(t, aFirst + 6, 2),
                              msec);
}

}  // namespace

int32_t ParseDigits(std::u16string_view aText, int32_t aStart, int32_t aCount) noexcept
{
  // At most 9 digits are taken, so the value stays within 999999999 and cannot overflow int32_t.
  // Testing aStart first keeps aStart - 1 from going negative before the cast.
  if (aStart < 1 || aCount < 1 || aCount > 9 || static_cast<size_t>(aStart - 1) + static_cast<size_t>(aCount) > aText.size())
    return -1;
  int32_t value = 0;
  for (int32_t i = 0; i < aCount; ++i) {
    char16_t c = aText[static_cast<size_t>(aStart - 1 + i)];
    // A character other than a digit fails the field rather than being
    // skipped, so "2010-1x-02" is no date.
    if (c < u'0' || c > u'9')
      return -1;
    value = value * 10 + (c - u'0');
  }
  return value;
}

bool IsDateLiteral(std::u16string_view aText) noexcept
{
  std::u16string_view t = Unquote(aText);
  TDateTime v;
  return t.size() == 10 && HasDateShape(t) && TryDate(t, v);
}

bool IsTimeLiteral(std::u16string_view aText) noexcept
{
  std::u16string_view t = Unquote(aText);
  const bool msecs = t.size() == 12;
  TDateTime v;
  return (t.size() == 8 || msecs) && HasTimeShape(t, 1, msecs) && TryTime(t, 1, msecs, v);
}

bool IsDateTimeLiteral(std::u16string_view aText) noexcept
{
  std::u16string_view t = Unquote(aText);
  // 19 characters reach to the seconds; the point and three millisecond digits make 23.
  const bool msecs = t.size() == 23;
  TDateTime v;
  return (t.size() == 19 || msecs) && HasDateShape(t) && CharAt(t, 11, u' ') && HasTimeShape(t, 12, msecs) &&
         TryDate(t, v) && TryTime(t, 12, msecs, v);
}

TDateTime DateLiteralToDate(std::u16string_view aText)
{
  return Date(Unquote(aText));
}

TDateTime TimeLiteralToTime(std::u16string_view aText)
{
  std::u16string_view t = Unquote(aText);
  // Length alone selects the milliseconds here, so the quotes must be off before it is measured.
  return Time(t, 1, t.size() == 12);
}

TDateTime DateTimeLiteralToDateTime(std::u16string_view aText)
{
  std::u16string_view t = Unquote(aText);
  // Composed with the sign rule, so that times before 1899-12-30 come out
  // right (a plain sum would move them back across midnight).
  return platform::ComposeDateTime(Date(t), Time(t, 12, t.size() == 23));
}

TDateTime VariantToDateLiteral(const platform::Variant& aValue)
{
  // Checking and converting use this one string, which also outlives the views taken of it.
  std::u16string text = aValue.AsString();
  if (!IsDateLiteral(text))
    throw platform::EConvertError(platform::Format(u"Invalid date format %s", {text}));
  return DateLiteralToDate(text);
}

TDateTime VariantToTimeLiteral(const platform::Variant& aValue)
{
  std::u16string text = aValue.AsString();
  if (!IsTimeLiteral(text))
    throw platform::EConvertError(platform::Format(u"Invalid time format %s", {text}));
  return TimeLiteralToTime(text);
}

TDateTime VariantToDateTimeLiteral(const platform::Variant& aValue)
{
  std::u16string text = aValue.AsString();
  if (!IsDateTimeLiteral(text))
    throw platform::EConvertError(platform::Format(u"Invalid date/time format %s", {text}));
  return DateTimeLiteralToDateTime(text);
}

}  // namespace quill
