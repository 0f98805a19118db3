// The date, time, timestamp and interval literals (qvsqlCondExpLiteral.h).
#include <algorithm>
#include <string>

#include "engine/foundation/schema/qvsdDateTimeLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpNode.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"

namespace quill {

using platform::Variant;

// --- Date, time, timestamp ---

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlDateTimeLiteralBase, TqvSqlTextLiteral)

std::u16string TqvSqlDateTimeLiteralBase::Unquoted() const
{
  const std::u16string text = GetText();
  // The size test keeps a lone quote from counting as both its opening and closing one. Text that
  // lacks either outer quote is returned unchanged, so the kind's own syntax check decides on it.
  if (text.size() >= 2 && text.front() == u'\'' && text.back() == u'\'')
    return text.substr(1, text.size() - 2);
  return text;
}

double TqvSqlDateTimeLiteralBase::GetDateTime()
{
  // Parse sets the flag only after a successful conversion, so a malformed text raises again on
  // each use instead of yielding a stale fValue.
  if (!fPrepared)
    Parse();
  return fValue;
}

void TqvSqlDateTimeLiteralBase::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  aValue = Variant::FromDate(GetDateTime());
}

void TqvSqlDateTimeLiteralBase::CoerceTo(TqvFieldType aTarget)
{
  if (!Accepts(aTarget))
    RaiseTypeMismatch({});
  // Called for its parse alone: a malformed literal of an acceptable type raises here, before a
  // value is asked for.
  GetDateTime();
}

void TqvSqlDateTimeLiteralBase::Assign(const TqvSqlNode& aSource)
{
  // The three kinds share this method, so the test is for the exact class. Testing for the base
  // would let a TIME text into a DATE literal.
  if (&aSource.ClassType() != &ClassType())
    RaiseIncompatibleNode(aSource);
  SetText(static_cast<const TqvSqlDateTimeLiteralBase&>(aSource).GetText());
  // The source's value is not taken over, so a source that is unparsed or malformed can still be
  // copied; the copy parses its own text on first use.
  fPrepared = false;
}

bool TqvSqlDateTimeLiteralBase::IsEqual(const TqvSqlNode& aOther) const
{
  // Texts are compared, not values: two spellings of the same moment are unequal, and comparing
  // does not raise on a malformed literal.
  return &aOther.ClassType() == &ClassType() &&
         SqlLiteralTextsEqual(GetText(), static_cast<const TqvSqlDateTimeLiteralBase&>(aOther).GetText());
}

void TqvSqlDateTimeLiteralBase::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  SetText(aReader.ReadAnsiString());
  fPrepared = false;
}

void TqvSqlDateTimeLiteralBase::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetText());
}

std::u16string TqvSqlDateTimeLiteralBase::ToString() const
{
  return std::u16string(Keyword()) + GetText();
}

QV_IMPLEMENT_SQL_NODE(TqvSqlDateLiteral, TqvSqlDateTimeLiteralBase)

void TqvSqlDateLiteral::Parse()
{
  const std::u16string text = Unquoted();
  // Tested on the unquoted text before the conversion, so that bad input ends in a statement
  // error. The position is empty for a literal that holds no token, such as a fresh copy.
  if (!IsDateLiteral(text))
    RaiseStatementError(u"Syntax error in date literal" + GetPositionText());
  fValue = DateLiteralToDate(text);
  fPrepared = true;
}

QV_IMPLEMENT_SQL_NODE(TqvSqlTimeLiteral, TqvSqlDateTimeLiteralBase)

void TqvSqlTimeLiteral::Parse()
{
  const std::u16string text = Unquoted();
  if (!IsTimeLiteral(text))
    RaiseStatementError(u"Syntax error in time literal");
  fValue = TimeLiteralToTime(text);
  fPrepared = true;
}

QV_IMPLEMENT_SQL_NODE(TqvSqlTimestampLiteral, TqvSqlDateTimeLiteralBase)

void TqvSqlTimestampLiteral::Parse()
{
  const std::u16string text = Unquoted();
  if (!IsDateTimeLiteral(text))
    RaiseStatementError(u"Syntax error in time stamp literal");
  fValue = DateTimeLiteralToDateTime(text);
  fPrepared = true;
}

// --- Interval ---

QV_IMPLEMENT_SQL_NODE(TqvSqlIntervalLiteral, TqvSqlTextLiteral)

namespace {

// The value of the decimal digits among the aCount characters from the
// 1-based position aStart (other characters skipped); capped at the 32-bit
// maximum.
int32_t Digits(std::u16string_view aText, int64_t aStart, int64_t aCount)
{
  // 64 bits wide so that value * 10 + 9 cannot overflow before the cap is applied; once capped,
  // further digits leave it at the maximum. A range without digits gives 0.
  int64_t value = 0;
  for (int64_t i = std::max<int64_t>(aStart, 1); i < aStart + aCount && i <= int64_t(aText.size()); ++i) {
    const char16_t c = aText[static_cast<size_t>(i - 1)];
    if (c >= u'0' && c <= u'9')
      value = std::min<int64_t>(value * 10 + (c - u'0'), INT32_MAX);
  }
  return static_cast<int32_t>(value);
}

// 1-based position of the first aChar, 0 when none.
int64_t First(std::u16string_view aText, char16_t aChar)
{
  const size_t p = aText.find(aChar);
  return p == std::u16string_view::npos ? 0 : int64_t(p) + 1;
}

// Removes aCount characters from the 1-based position 2.
void RemoveFromSecond(std::u16string& aText, int64_t aCount)
{
  // Position 1 holds the opening quote and stays, so that after a removal the next amount again
  // starts at position 2. The count is limited to what follows that quote.
  if (aCount > 0 && aText.size() > 1)
    aText.erase(1, static_cast<size_t>(std::min<int64_t>(aCount, int64_t(aText.size()) - 1)));
}

}  // namespace

void TqvSqlIntervalLiteral::RaiseSyntaxError(std::u16string_view aDetail)
{
  RaiseStatementError(u"Syntax error in interval literal" + std::u16string(aDetail));
}

void TqvSqlIntervalLiteral::Parse()
{
  // A working copy, because the cases with three or more amounts cut off the parts they have read.
  std::u16string t = GetText();
  const int64_t length = int64_t(t.size());
  // Runs from position 2 to length - 1, leaving out the enclosing quotes. It checks characters
  // only; whether the separators fit the field pair is decided in the cases below.
  for (int64_t i = 2; i <= length - 1; ++i) {
    const char16_t c = t[static_cast<size_t>(i - 1)];
    if (c != u' ' && c != u'-' && c != u':' && !(c >= u'0' && c <= u'9'))
      throw EqvInternalSQLException(u"Invalid character in interval literal%s:%s",
                                    {GetPositionText(), std::u16string(1, c)});
  }
  static constexpr char16_t kDash[] = u": \"-\" expected";
  static constexpr char16_t kBlank[] = u": \" \" expected.";
  static constexpr char16_t kColon[] = u": \":\" expected.";
  // Searches t as it stands at the time of the call, so after a removal it finds the next
  // separator. It raises when there is none, so callers can rely on a position of at least 1.
  auto find = [&](char16_t aChar, const char16_t* aDetail) {
    const int64_t p = First(t, aChar);
    if (p == 0)
      RaiseSyntaxError(aDetail);
    return p;
  };
  // Amounts are gathered in locals and stored only at the end, so a text that raises halfway
  // leaves the members as they were.
  int32_t years = 0, monthsOrMinutes = 0, days = 0, hours = 0, seconds = 0;
  const int64_t l = length;
  // Start is the tens digit and end the units digit: DAY TO SECOND is 3 * 10 + 6 = 36, and a
  // single field ends in 0. Pairs without a case, such as a start after its end, raise a syntax
  // error.
  switch (fStart * 10 + fEnd) {
    case 10:  // YEAR
      years = Digits(t, 2, l - 2);
      break;
    case 12: {  // YEAR TO MONTH
      const int64_t p = find(u'-', kDash);
      years = Digits(t, 2, p - 2);
      monthsOrMinutes = Digits(t, p + 1, l - p - 1);
      break;
    }
    case 20:  // MONTH
      monthsOrMinutes = Digits(t, 2, l - 2);
      break;
    case 30:  // DAY
      days = Digits(t, 2, l - 2);
      break;
    case 34: {  // DAY TO HOUR
      // For '3 04' with its quotes, l is 6 and the blank is at p = 3: days reads 1 character from
      // position 2, giving 3, and hours reads 2 from position 4, giving 4.
      const int64_t p = find(u' ', kBlank);
      days = Digits(t, 2, p - 2);
      hours = Digits(t, p + 1, l - p - 1);
      break;
    }
    case 35: {  // DAY TO MINUTE
      const int64_t p = find(u' ', kBlank);
      days = Digits(t, 2, p - 2);
      // Removes the days but leaves the blank at position 2, where Digits skips it when reading
      // the hours.
      RemoveFromSecond(t, p - 2);
      const int64_t q = find(u':', kColon);
      hours = Digits(t, 2, q - 2);
      monthsOrMinutes = Digits(t, q + 1, int64_t(t.size()) - q - 1);
      break;
    }
    case 36: {  // DAY TO SECOND
      const int64_t p = find(u' ', kBlank);
      days = Digits(t, 2, p - 2);
      // Takes the blank away too: '3 04:05:06' becomes '04:05:06', with the colon now at q = 4.
      RemoveFromSecond(t, p - 1);
      const int64_t q = find(u':', kColon);
      hours = Digits(t, 2, q - 2);
      // Without this the next find would stop at the first colon again. '04:05:06' becomes
      // '05:06', giving minutes 5 and seconds 6; the length is taken from t afresh because it has
      // shrunk.
      RemoveFromSecond(t, q - 1);
      const int64_t r = find(u':', kColon);
      monthsOrMinutes = Digits(t, 2, r - 2);
      seconds = Digits(t, r + 1, int64_t(t.size()) - r - 1);
      break;
    }
    case 40:  // HOUR
      hours = Digits(t, 2, l - 2);
      break;
    case 45: {  // HOUR TO MINUTE
      const int64_t q = find(u':', kColon);
      hours = Digits(t, 2, q - 2);
      monthsOrMinutes = Digits(t, q + 1, l - q - 1);
      break;
    }
    case 46: {  // HOUR TO SECOND
      const int64_t q = find(u':', kColon);
      hours = Digits(t, 2, q - 2);
      RemoveFromSecond(t, q - 1);
      const int64_t r = find(u':', kColon);
      monthsOrMinutes = Digits(t, 2, r - 2);
      seconds = Digits(t, r + 1, int64_t(t.size()) - r - 1);
      break;
    }
    case 50:  // MINUTE
      monthsOrMinutes = Digits(t, 2, l - 2);
      break;
    case 56: {  // MINUTE TO SECOND
      const int64_t q = find(u':', kColon);
      monthsOrMinutes = Digits(t, 2, q - 2);
      seconds = Digits(t, q + 1, l - q - 1);
      break;
    }
    case 60:  // SECOND
      // The character check above lets colons through and Digits skips them, so without this test
      // '5:30' would be read as 530 seconds.
      if (First(t, u':') != 0)
        RaiseSyntaxError(u" milliseconds not supported.");
      seconds = Digits(t, 2, l - 2);
      break;
    default:
      RaiseSyntaxError({});
  }
  fYears = years;
  fMonthsOrMinutes = monthsOrMinutes;
  fDays = days;
  fHours = hours;
  fSeconds = seconds;
  fPrepared = true;
}

// aSign is 1 or -1 and carries the whole direction, since Digits yields no negative amounts. As
// they are capped at the 32-bit maximum, multiplying one by aSign cannot overflow.
double TqvSqlIntervalLiteral::Move(double aDateTime, int32_t aSign)
{
  if (!fPrepared)
    Parse();
  switch (fStart) {
    case qvIntervalYear:
      // Years are turned into months, so '2-6' YEAR TO MONTH moves by 2 * 12 + 6 = 30. The product
      // is 64-bit because a capped year count times 12 exceeds 32 bits.
      return platform::IncMonth(aDateTime, aSign * (int64_t(fYears) * 12 + (fEnd == qvIntervalMonth ? fMonthsOrMinutes : 0)));
    case qvIntervalMonth:
      return platform::IncMonth(aDateTime, aSign * int64_t(fMonthsOrMinutes));
    case qvIntervalDay: {
      double x = aDateTime;
      // An interval of DAY alone skips the time step. The >= test on the end field passes for both
      // MINUTE and SECOND, so HOUR as the end contributes no minutes.
      if (fEnd != qvIntervalNone)
        x = SqlAddTimeToDateTime(x, aSign * fHours, fEnd >= qvIntervalMinute ? aSign * fMonthsOrMinutes : 0,
                                 fEnd == qvIntervalSecond ? aSign * fSeconds : 0);
      // One day is 1.0 in the date-time number, so whole days are simply added.
      return x + double(aSign) * fDays;
    }
    case qvIntervalHour:
      return SqlAddTimeToDateTime(aDateTime, aSign * fHours, fEnd >= qvIntervalMinute ? aSign * fMonthsOrMinutes : 0,
                                  fEnd == qvIntervalSecond ? aSign * fSeconds : 0);
    case qvIntervalMinute:
      return SqlAddTimeToDateTime(aDateTime, 0, aSign * fMonthsOrMinutes, fEnd == qvIntervalSecond ? aSign * fSeconds : 0);
    case qvIntervalSecond:
      return SqlAddTimeToDateTime(aDateTime, 0, 0, aSign * fSeconds);
    default:
      // Parse has already refused a start field outside YEAR to SECOND, and SetFields clears the
      // flag, so this mainly closes the switch.
      RaiseSyntaxError({});
  }
}

double TqvSqlIntervalLiteral::AddIntervalTo(double aDateTime)
{
  return Move(aDateTime, fNegative ? -1 : 1);
}

double TqvSqlIntervalLiteral::SubtractIntervalFrom(double aDateTime)
{
  // The reverse of AddIntervalTo: subtracting INTERVAL - '5' DAY moves five days forward.
  return Move(aDateTime, fNegative ? 1 : -1);
}

void TqvSqlIntervalLiteral::CoerceTo(TqvFieldType aTarget)
{
  if (aTarget != qvtDate && aTarget != qvtDateTime)
    RaiseTypeMismatch({});
  // Parsed for its errors only, so that a malformed amount or field pair raises when the target
  // type is checked.
  if (!fPrepared)
    Parse();
}

void TqvSqlIntervalLiteral::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlIntervalLiteral>(aSource);
  SetText(source.GetText());
  fStart = source.fStart;
  fEnd = source.fEnd;
  fNegative = source.fNegative;
  // Only text, fields and sign are copied; the amounts still belong to the old text until the next
  // Parse.
  fPrepared = false;
}

bool TqvSqlIntervalLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlIntervalLiteral>(aOther);
  // Written form decides, without parsing: '60' MINUTE and '1' HOUR are unequal although they move
  // a time equally far.
  return other && other->fStart == fStart && other->fEnd == fEnd && other->fNegative == fNegative &&
         SqlLiteralTextsEqual(GetText(), other->GetText());
}

void TqvSqlIntervalLiteral::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  const int32_t end = aReader.ReadInt32();
  const int32_t start = aReader.ReadInt32();
  // Fields outside 0..6 would make a text form and arithmetic of nothing.
  if (end < 0 || end > qvIntervalSecond || start < 0 || start > qvIntervalSecond)
    throw EqvSqlPSMException(qvErrIncompatibleStream);
  // Narrowed only after the range check, since a stored 257 would otherwise turn into 1, YEAR. A
  // pair in range but without meaning is accepted here and raises in Parse.
  fEnd = static_cast<uint8_t>(end);
  fStart = static_cast<uint8_t>(start);
  SetText(aReader.ReadAnsiString());
  fNegative = aReader.ReadBoolean();
  // The fields are set directly rather than through SetFields, so the flag has to be cleared here.
  fPrepared = false;
}

void TqvSqlIntervalLiteral::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // End goes before start; LoadFromPSM reads in this same order, so the two must change together.
  aWriter.WriteInt32(fEnd);
  aWriter.WriteInt32(fStart);
  aWriter.WriteAnsiString(GetText());
  aWriter.WriteBoolean(fNegative);
}

std::u16string TqvSqlIntervalLiteral::ToString() const
{
  std::u16string text = u" INTERVAL ";
  if (fNegative)
    text += u"- ";
  // The text still has its quotes, so none are added. The sign stands outside them, and as nothing
  // is parsed a malformed interval can be written out too.
  text += GetText();
  text += u' ';
  text += SqlDatePartName(fStart);
  if (fEnd != qvIntervalNone) {
    text += u" TO ";
    text += SqlDatePartName(fEnd);
  }
  return text;
}

void qvsqlCondExpLiteralDateInitialize()
{
  // The abstract base is left out because no node of that class itself can be created.
  RegisterSqlNodeClass(TqvSqlDateLiteral::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTimeLiteral::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTimestampLiteral::ClassInfo);
  RegisterSqlNodeClass(TqvSqlIntervalLiteral::ClassInfo);
}

}  // namespace quill
