// The character-string literals: the 8-bit string literal and the Unicode
// string literal (qvsqlCondExpLiteral.h).
#include <string>

#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/SysUtils.h"

namespace quill {

using platform::Variant;

namespace {

// Stored trees (routines, views) never hold a password: a literal whose
// text, read as SQL, holds one (a statement that EXECUTE IMMEDIATE would
// run, or that is kept in a variable for it) is refused before it is
// written. Trees stored with one still load.
void RefuseStoringPasswords(const std::u16string& aValue)
{
  if (SqlTextHoldsPasswords(aValue))
    throw EqvInternalSQLException(u"A text with passwords cannot be stored in a routine");
}

// Every pair of adjacent single quotes becomes one, left to right.
std::u16string UndoubleQuotes(std::u16string_view aText)
{
  const size_t first = aText.find(u'\'');
  if (first == std::u16string_view::npos)
    return std::u16string(aText);
  std::u16string out;
  out.reserve(aText.size());
  out.assign(aText.substr(0, first));
  for (size_t i = first; i < aText.size(); ++i) {
    out += aText[i];
    if (aText[i] == u'\'' && i + 1 < aText.size() && aText[i + 1] == u'\'')
      ++i;
  }
  return out;
}

bool TextsEqualIgnoringCase(std::u16string_view a, std::u16string_view b)
{
  return platform::UpperCase(a) == platform::UpperCase(b);
}

}  // namespace

// --- Common part ---

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlQuotedLiteral, TqvSqlLiteral)

void TqvSqlQuotedLiteral::AddToken(const TqvSqlToken* aToken)
{
  if (!fFirstToken)
    fFirstToken = aToken;
  fTokens.push_back(aToken);
  fText.clear();
  fPrepared = false;
}

std::u16string TqvSqlQuotedLiteral::GetText() const
{
  if (fText.empty() && !fTokens.empty()) {
    if (fTokens.size() == 1) {
      fText = TokenUnquotedText(fTokens[0]);
    } else {
      std::u16string text;
      for (const TqvSqlToken* token : fTokens)
        text += TokenUnquotedText(token);
      fText = std::move(text);
    }
    fTokens.clear();
  }
  return fText;
}

void TqvSqlQuotedLiteral::SetText(std::u16string_view aText)
{
  if (aText == GetText())
    return;
  fText = std::u16string(aText);
  fTokens.clear();
  fFirstToken = nullptr;
  fPrepared = false;
}

void TqvSqlQuotedLiteral::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  aValue = Variant(PreparedValue());
}

const TqvLocaleDescriptor* TqvSqlQuotedLiteral::GetLocale(TqvSqlContext* aContext)
{
  return aContext ? aContext->GetLocale() : nullptr;
}

void TqvSqlQuotedLiteral::CoerceTo(TqvFieldType aTarget)
{
  switch (aTarget) {
    case qvtChar:
    case qvtWideChar:
    case qvtBlob:
    case qvtBlobMemo:
    case qvtBlobGraphic:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
    case qvtBlobWideMemo:
      return;
    default:
      RaiseTypeMismatch(GetPositionText());
  }
}

int32_t TqvSqlQuotedLiteral::GetSize(TqvSqlContext* aContext)
{
  return static_cast<int32_t>(PreparedValue().size());
}

std::u16string TqvSqlQuotedLiteral::ToString() const
{
  return SqlQuoteString(PreparedValue());
}

// --- String literal ---

QV_IMPLEMENT_SQL_NODE(TqvSQLStringLiteral, TqvSqlQuotedLiteral)

std::u16string TqvSQLStringLiteral::TokenValue(const TqvSqlToken* aToken)
{
  return UndoubleQuotes(TokenUnquotedText(aToken));
}

const std::u16string& TqvSQLStringLiteral::Unescape() const
{
  if (!fPrepared) {
    fValue = UndoubleQuotes(GetText());
    fPrepared = true;
  }
  return fValue;
}

void TqvSQLStringLiteral::Assign(const TqvSqlNode& aSource)
{
  if (&aSource.ClassType() != &ClassType())
    RaiseIncompatibleNode(aSource);
  const auto& source = static_cast<const TqvSQLStringLiteral&>(aSource);
  SetText(source.GetText());
  fWide = source.fWide;
  fPrepared = false;
}

bool TqvSQLStringLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  if (&aOther.ClassType() != &ClassType())
    return false;
  return SqlLiteralTextsEqual(GetText(), static_cast<const TqvSQLStringLiteral&>(aOther).GetText());
}

void TqvSQLStringLiteral::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  SetText(aReader.ReadWideString());
  fWide = aReader.ReadBoolean();
  fPrepared = false;
}

void TqvSQLStringLiteral::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  RefuseStoringPasswords(PreparedValue());
  aWriter.WriteWideString(GetText());
  aWriter.WriteBoolean(fWide);
}

// --- Unicode literal ---

QV_IMPLEMENT_SQL_NODE(TqvSqlUnicodeLiteral, TqvSqlQuotedLiteral)

std::u16string TqvSqlUnicodeLiteral::GetEscape() const
{
  if (!fEscape.empty())
    return fEscape;
  if (fEscapeToken)
    return TokenUnquotedText(fEscapeToken);
  return u"\\";
}

void TqvSqlUnicodeLiteral::SetEscape(std::u16string_view aText)
{
  if (aText == GetEscape())
    return;
  fEscape = std::u16string(aText);
  fEscapeToken = nullptr;
  fPrepared = false;
}

namespace {

[[noreturn]] void RaiseEscapeSyntax()
{
  throw EqvSqlException(qvNoCode, u"Syntax error in Unicode escape sequence");
}

// The aCount characters from aPos as a hexadecimal number in 1..aMax.
char32_t ReadCodePoint(const std::u16string& aText, size_t aPos, size_t aCount, char32_t aMax)
{
  if (aPos + aCount > aText.size())
    RaiseEscapeSyntax();
  char32_t value = 0;
  for (size_t i = aPos; i < aPos + aCount; ++i) {
    const char16_t c = aText[i];
    int digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      RaiseEscapeSyntax();
    value = value * 16 + static_cast<char32_t>(digit);
  }
  if (value < 1 || value > aMax)
    RaiseEscapeSyntax();
  return value;
}

}  // namespace

const std::u16string& TqvSqlUnicodeLiteral::Decode() const
{
  if (fPrepared)
    return fValue;
  const std::u16string escape = GetEscape();
  if (escape.size() != 1)
    throw EqvSqlException(qvNoCode, u"A Unicode escape sequence must be a single character");
  const char16_t c = escape[0];
  if (c <= 255 && (c < 32 || std::u16string_view(u" \"'+0123456789ABCDEFabcdef").find(c) != std::u16string_view::npos))
    throw EqvSqlException(qvNoCode, u"Invalid Unicode escape character specified");

  std::u16string s = GetText();
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != c) {
      ++i;
    } else if (i + 1 < s.size() && s[i + 1] == u'+') {
      // Code points beyond the Unicode range have no UTF-16 form: refused.
      const char32_t cp = ReadCodePoint(s, i + 2, 6, 0x10FFFF);
      std::u16string units;
      if (cp > 0xFFFF) {
        units += static_cast<char16_t>(0xD7C0 + (cp >> 10));
        units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        units += static_cast<char16_t>(cp);
      }
      s.replace(i, 8, units);
      i += units.size();
    } else if (i + 1 < s.size() && s[i + 1] == c) {
      s.erase(i + 1, 1);
      ++i;
    } else {
      const char32_t cp = ReadCodePoint(s, i + 1, 4, 0xFFFF);
      s[i] = static_cast<char16_t>(cp);
      s.erase(i + 1, 4);
      ++i;
    }
  }
  fValue = UndoubleQuotes(s);
  fPrepared = true;
  return fValue;
}

void TqvSqlUnicodeLiteral::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlUnicodeLiteral>(aSource);
  SetText(source.GetText());
  SetEscape(source.GetEscape());
  fPrepared = false;
}

bool TqvSqlUnicodeLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlUnicodeLiteral>(aOther);
  return other && TextsEqualIgnoringCase(GetText(), other->GetText()) &&
         TextsEqualIgnoringCase(GetEscape(), other->GetEscape());
}

void TqvSqlUnicodeLiteral::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  SetText(aReader.ReadWideString());
  SetEscape(aReader.ReadWideString());
  fPrepared = false;
}

void TqvSqlUnicodeLiteral::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  RefuseStoringPasswords(PreparedValue());
  aWriter.WriteWideString(GetText());
  aWriter.WriteWideString(GetEscape());
}

void qvsqlCondExpLiteralStringInitialize()
{
  RegisterSqlNodeClass(TqvSQLStringLiteral::ClassInfo);
  RegisterSqlNodeClass(TqvSqlUnicodeLiteral::ClassInfo);
}

}  // namespace quill
