/*
 * Implements the constant nodes of an SQL expression tree: NULL, Boolean, integer, float, GUID and
 * BLOB, with their typing, copying, comparison and storage. Float, GUID and BLOB nodes keep the
 * literal as text, read from statement tokens or from a stored string, and convert it on first
 * need, with fPrepared telling whether the converted form is current. Code that changes such a
 * text must therefore clear fPrepared before the value is asked for again. Equality works on
 * nodes, not on SQL values, and compares those texts without regard to letter case. SaveToPSM and
 * LoadFromPSM of a class mirror each other field by field.
 */
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"

#include <string>

#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"

namespace quill {

using platform::Variant;

// Wraps the text in single quotes and doubles each quote inside it, so that it reads back as one
// SQL string: it's becomes 'it''s', and an empty text becomes ''.
std::u16string SqlQuoteString(std::u16string_view aText)
{
  std::u16string out;
  out.reserve(aText.size() + 2);
  out += u'\'';
  for (char16_t c : aText) {
    if (c == u'\'')
      out += u'\'';
    out += c;
  }
  out += u'\'';
  return out;
}

bool SqlLiteralTextsEqual(std::u16string_view a, std::u16string_view b)
{
  // The same characters collate equal: no collator needed (most names
  // compared in a statement's rewrite are, the empty qualifier above all).
  if (a == b)
    return true;
  // The comparison ignores case under the user's default locale. A failing call is raised as an
  // error, so that it can't be mistaken for "not equal".
  bool equal = false;
  if (!platform::EqualStringsW(platform::LOCALE_USER_DEFAULT, platform::NORM_IGNORECASE, a, b, equal))
    throw NewOSError<EqvInternalSQLException>(0, u"TqvSqlLiteral.IsEqual/CompareStringW");
  return equal;
}

// --- TqvSqlLiteral ---

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlLiteral, TqvSqlNode)

double TqvSqlLiteral::AddIntervalTo(double aDateTime)
{
  RaiseStatementError(u"Type mismatch");
}

double TqvSqlLiteral::SubtractIntervalFrom(double aDateTime)
{
  RaiseStatementError(u"Type mismatch");
}

void TqvSqlLiteral::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // A literal is a leaf here: the callback runs once, for the node itself, and aIncludeQueries
  // makes no difference.
  aCallback(aUserData, this, aData);
}

// --- NULL ---

QV_IMPLEMENT_SQL_NODE(TqvSqlNullLiteral, TqvSqlLiteral)

TqvFieldType TqvSqlNullLiteral::GetDataType(TqvSqlContext* aContext)
{
  // NULL has no type of its own. It passes as Boolean only while the context is evaluating types;
  // without a context, or outside that phase, asking for its type raises.
  if (aContext && aContext->TypeEvaluation)
    return qvtBoolean;
  throw EqvInternalSQLException(u"Literal NULL cannot be used in this context");
}

void TqvSqlNullLiteral::Assign(const TqvSqlNode& aSource)
{
  AssignSource<TqvSqlNullLiteral>(aSource);
}

TqvSqlNodePtr TqvSqlNullLiteral::Clone(TqvSqlNode* aNewParent) const
{
  return TqvSqlNodePtr(platform::Create<TqvSqlNullLiteral>(aNewParent));
}

bool TqvSqlNullLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  return EqualCandidate<TqvSqlNullLiteral>(aOther) != nullptr;
}

// --- Boolean ---

QV_IMPLEMENT_SQL_NODE(TqvSqlBooleanLiteral, TqvSqlLiteral)

void TqvSqlBooleanLiteral::SetValue(const Variant& aValue)
{
  // Whatever variant comes in, fValue ends up either NULL or a true Boolean, so the other methods
  // need only a NULL test before AsBoolean.
  fValue = aValue.IsNull() ? Variant::Null() : Variant(aValue.AsBoolean());
}

void TqvSqlBooleanLiteral::CoerceTo(TqvFieldType aTarget)
{
  if (aTarget != qvtBoolean)
    RaiseTypeMismatch({});
}

void TqvSqlBooleanLiteral::Assign(const TqvSqlNode& aSource)
{
  fValue = AssignSource<TqvSqlBooleanLiteral>(aSource).fValue;
}

bool TqvSqlBooleanLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlBooleanLiteral>(aOther);
  if (!other)
    return false;
  // Two NULL literals count as equal because this compares nodes; SQL's three-valued comparison
  // plays no part. NULL against TRUE or FALSE is unequal.
  if (fValue.IsNull() || other->fValue.IsNull())
    return fValue.IsNull() && other->fValue.IsNull();
  return fValue.AsBoolean() == other->fValue.AsBoolean();
}

void TqvSqlBooleanLiteral::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The stored byte is 2 for NULL, 0 for FALSE and 1 for TRUE; on reading, any other nonzero byte
  // also gives TRUE.
  const uint8_t b = aReader.ReadByte();
  fValue = b == 2 ? Variant::Null() : Variant(b != 0);
}

void TqvSqlBooleanLiteral::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteByte(fValue.IsNull() ? 2 : (fValue.AsBoolean() ? 1 : 0));
}

std::u16string TqvSqlBooleanLiteral::ToString() const
{
  if (fValue.IsNull())
    return u" NULL";
  return fValue.AsBoolean() ? u" TRUE" : u" FALSE";
}

// --- Integer ---

QV_IMPLEMENT_SQL_NODE(TqvSqlIntegerLiteral, TqvSqlLiteral)

TqvFieldType TqvSqlIntegerLiteral::GetDataType(TqvSqlContext* aContext)
{
  // The type follows from the value: 2147483647 is qvtInt32 and 2147483648 is qvtInt64. The range
  // is symmetric, so -2147483648 is reported as qvtInt64 too.
  return fValue >= -2147483647 && fValue <= 2147483647 ? qvtInt32 : qvtInt64;
}

void TqvSqlIntegerLiteral::CoerceTo(TqvFieldType aTarget)
{
  // The first test relies on the declaration order of TqvFieldType: whatever lies between qvtByte
  // and qvtCurrency is accepted. Coercion only checks the target type and leaves fValue as it is.
  if ((aTarget >= qvtByte && aTarget <= qvtCurrency) || aTarget == qvtBCD || aTarget == qvtFmtBCD ||
      aTarget == qvtShortString || aTarget == qvtNullString || aTarget == qvtWideString)
    return;
  if (aTarget == qvtBoolean) {
    // A Boolean target is accepted only when the statement sets NONSTRICTASSIGNMENT; otherwise the
    // error text names that option.
    if (SqlStatementOptionIsOne(*this, u"NONSTRICTASSIGNMENT"))
      return;
    RaiseTypeMismatch(u"(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query if needed.)");
  }
  RaiseTypeMismatch({});
}

void TqvSqlIntegerLiteral::Assign(const TqvSqlNode& aSource)
{
  fValue = AssignSource<TqvSqlIntegerLiteral>(aSource).fValue;
}

TqvSqlNodePtr TqvSqlIntegerLiteral::Clone(TqvSqlNode* aNewParent) const
{
  // The direct copy below makes a plain integer literal, so it serves this exact class only. A
  // derived class goes through the general Clone, or its copy would lose its own type.
  if (&ClassType() != &ClassInfo)
    return TqvSqlLiteral::Clone(aNewParent);
  TqvSqlOwned<TqvSqlIntegerLiteral> copy(platform::Create<TqvSqlIntegerLiteral>(aNewParent));
  copy->fValue = fValue;
  return copy;
}

bool TqvSqlIntegerLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlIntegerLiteral>(aOther);
  return other && other->fValue == fValue;
}

void TqvSqlIntegerLiteral::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fValue = aReader.ReadInt64();
}

void TqvSqlIntegerLiteral::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt64(fValue);
}

std::u16string TqvSqlIntegerLiteral::ToString() const
{
  return u" " + platform::IntToStr(fValue);
}

// --- Token or text ---

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlTextLiteral, TqvSqlLiteral)

std::u16string TqvSqlTextLiteral::GetText() const
{
  // While a token is set it wins over fText, so whoever stores a new text must also drop the
  // token.
  return fToken ? TokenText(fToken) : fText;
}

void TqvSqlTextLiteral::SetText(std::u16string_view aText)
{
  // An unchanged text keeps the token as its source. The converted value is not touched here;
  // callers that need a new conversion clear fPrepared themselves.
  if (aText == GetText())
    return;
  fText = std::u16string(aText);
  fToken = nullptr;
}

// --- Float ---

QV_IMPLEMENT_SQL_NODE(TqvSqlFloatLiteral, TqvSqlTextLiteral)

void TqvSqlFloatLiteral::Convert()
{
  // fPrepared is set only after the conversion has succeeded, so a bad text raises again at each
  // later use.
  fValue = TextValue(GetText());
  fPrepared = true;
}

void TqvSqlFloatLiteral::TryConvert()
{
  if (fPrepared)
    return;
  // Only conversion errors are swallowed; fPrepared then stays false and the error surfaces when
  // the value or type is really needed.
  try {
    Convert();
  } catch (const platform::EConvertError&) {
  }
}

double TqvSqlFloatLiteral::TextValue(const std::u16string& aText)
{
  // The tokenizer writes the decimal point as "."; StrToFloat refuses text
  // that is not wholly a number and values beyond the double range.
  static const platform::TFormatSettings settings;
  return platform::StrToFloat(aText, settings);
}

void TqvSqlFloatLiteral::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!fPrepared)
    Convert();
  aValue = Variant(fValue);
}

TqvFieldType TqvSqlFloatLiteral::GetDataType(TqvSqlContext* aContext)
{
  // Converting here makes a malformed number raise as soon as its type is asked for, not only when
  // its value is read.
  if (!fPrepared)
    Convert();
  return qvtDouble;
}

void TqvSqlFloatLiteral::CoerceTo(TqvFieldType aTarget)
{
  if (!SqlIsNumericType(aTarget))
    RaiseTypeMismatch({});
}

void TqvSqlFloatLiteral::Assign(const TqvSqlNode& aSource)
{
  CopyFrom(AssignSource<TqvSqlFloatLiteral>(aSource));
}

TqvSqlNodePtr TqvSqlFloatLiteral::Clone(TqvSqlNode* aNewParent) const
{
  if (&ClassType() != &ClassInfo)
    return TqvSqlTextLiteral::Clone(aNewParent);
  TqvSqlOwned<TqvSqlFloatLiteral> copy(platform::Create<TqvSqlFloatLiteral>(aNewParent));
  copy->CopyFrom(*this);
  return copy;
}

void TqvSqlFloatLiteral::CopyFrom(const TqvSqlFloatLiteral& aSource)
{
  // The condition rewrite copies a literal many times before any copy is
  // read: the text is converted once, for the source and all its copies. A
  // text that does not convert raises at first use, as before.
  auto& source = const_cast<TqvSqlFloatLiteral&>(aSource);
  source.TryConvert();
  // The copy reads its text where the source does: from the same token
  // (tokens live as long as the statement text that every copy of its
  // nodes belongs to), else from a copy of the stored text. Copying the
  // token's characters into each copy's text cost a string per copy.
  if (source.fToken) {
    fToken = source.fToken;
    fText.clear();
  } else if (source.fText != TextView()) {
    fText = source.fText;
    fToken = nullptr;
  }
  // Value and flag travel together: if the source did not convert, the copy is unprepared too and
  // converts its own text at first use.
  fValue = source.fValue;
  fPrepared = source.fPrepared;
}

std::u16string_view TqvSqlFloatLiteral::TextView() const noexcept
{
  // The view borrows from the token or from fText, so it must not be kept across a change of
  // either.
  return fToken ? TokenView(fToken) : std::u16string_view(fText);
}

bool TqvSqlFloatLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  // The rewrite compares the literals of many comparisons: their texts as
  // views, not as strings made for each comparison. Texts that are equal
  // but for letter case read as one number, so two values already converted
  // (every copy's is) that differ tell the literals apart without asking
  // the collation.
  const auto* other = EqualCandidate<TqvSqlFloatLiteral>(aOther);
  if (!other)
    return false;
  if (fPrepared && other->fPrepared && fValue != other->fValue)
    return false;
  // Equal values are not enough, since the texts decide: 1e5 equals 1E5, but 1.0 and 1.00 are
  // different literals.
  return SqlLiteralTextsEqual(TextView(), other->TextView());
}

void TqvSqlFloatLiteral::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  SetText(aReader.ReadAnsiString());
  fPrepared = false;
}

void TqvSqlFloatLiteral::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetText());
}

// --- GUID ---

QV_IMPLEMENT_SQL_NODE(TqvSqlGuidLiteral, TqvSqlTextLiteral)

std::u16string TqvSqlGuidLiteral::GetText() const
{
  // The text is upper-cased on every read, so spellings that differ only in case give the same
  // value, stored form and printed form.
  return platform::UpperCase(fToken ? TokenUnquotedText(fToken) : fText);
}

void TqvSqlGuidLiteral::Parse()
{
  fGuid = platform::CLSIDTextToGUID(GetText());
  fPrepared = true;
}

void TqvSqlGuidLiteral::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (!fPrepared)
    Parse();
  // The value handed out is the text, not fGuid; parsing first makes sure that the text has been
  // through the GUID conversion.
  aValue = Variant(GetText());
}

void TqvSqlGuidLiteral::CoerceTo(TqvFieldType aTarget)
{
  if (aTarget != qvtGuid)
    RaiseTypeMismatch({});
  if (!fPrepared)
    Parse();
}

void TqvSqlGuidLiteral::Assign(const TqvSqlNode& aSource)
{
  // The copy takes over the source's text without its quotes and in upper case, and parses it anew
  // when first needed.
  SetText(AssignSource<TqvSqlGuidLiteral>(aSource).GetText());
  fPrepared = false;
}

bool TqvSqlGuidLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlGuidLiteral>(aOther);
  return other && SqlLiteralTextsEqual(GetText(), other->GetText());
}

void TqvSqlGuidLiteral::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  SetText(aReader.ReadAnsiString());
  fPrepared = false;
}

void TqvSqlGuidLiteral::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetText());
}

std::u16string TqvSqlGuidLiteral::ToString() const
{
  return u" GUID " + SqlQuoteString(GetText());
}

// --- BLOB ---

QV_IMPLEMENT_SQL_NODE(TqvSqlBlobLiteral, TqvSqlLiteral)

namespace {

int SqlHexDigitValue(char16_t c)
{
  if (c >= u'0' && c <= u'9')
    return c - u'0';
  if (c >= u'a' && c <= u'f')
    return c - u'a' + 10;
  if (c >= u'A' && c <= u'F')
    return c - u'A' + 10;
  throw EqvInternalSQLException(u"Invalid character in BLOB literal:%s", {std::u16string(1, c)});
}

}  // namespace

std::u16string TqvSqlBlobLiteral::GetBracketText() const
{
  return fBracketToken ? TokenText(fBracketToken) : fBracketText;
}

void TqvSqlBlobLiteral::SetBracketText(std::u16string_view aText)
{
  // A changed text must clear the token, which GetBracketText would otherwise prefer, and the
  // decoded bytes must be made again.
  if (aText == GetBracketText())
    return;
  fBracketText = std::u16string(aText);
  fBracketToken = nullptr;
  fPrepared = false;
}

std::u16string TqvSqlBlobLiteral::GetHexText() const
{
  // The parts are joined on the first call and then dropped, so later calls return the stored
  // text. This changes the node's cached state although the method is const.
  if (!fParts.empty()) {
    std::u16string text;
    for (const TqvSqlToken* part : fParts)
      text += TokenText(part);
    fHexText = std::move(text);
    fParts.clear();
  }
  return fHexText;
}

void TqvSqlBlobLiteral::SetHexText(std::u16string_view aText)
{
  // Calling GetHexText first also folds pending parts into fHexText and empties the list;
  // otherwise those parts would later overwrite the text set here.
  if (aText == GetHexText())
    return;
  fHexText = std::u16string(aText);
  fPrepared = false;
}

// Turns the literal's text into bytes. A non-empty bracket text takes precedence and loses its
// first and last character; otherwise the digits are taken from between the first and last quote,
// skipping quotes in between. Both [0AFF] and X'0A''FF' give the digits 0AFF and so the bytes 10
// and 255. With fewer than two quotes the result is empty.
void TqvSqlBlobLiteral::DecodeBytes() const
{
  std::u16string digits;
  const std::u16string bracket = GetBracketText();
  if (!bracket.empty()) {
    digits = bracket.size() >= 2 ? bracket.substr(1, bracket.size() - 2) : std::u16string();
  } else {
    const std::u16string hex = GetHexText();
    const size_t first = hex.find(u'\'');
    const size_t last = hex.rfind(u'\'');
    if (first != std::u16string::npos && last > first)
      for (size_t i = first + 1; i < last; ++i)
        if (hex[i] != u'\'')
          digits += hex[i];
  }
  // Two digits make one byte, high half first: FF is 16 * 15 + 15 = 255. The bytes are built in a
  // local vector, so an invalid digit raises before fBytes or fPrepared changes.
  std::vector<uint8_t> bytes(digits.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(16 * SqlHexDigitValue(digits[2 * i]) + SqlHexDigitValue(digits[2 * i + 1]));
  fBytes = std::move(bytes);
  fPrepared = true;
}

void TqvSqlBlobLiteral::EnsureDecoded() const
{
  if (!fPrepared)
    DecodeBytes();
}

void TqvSqlBlobLiteral::GetValue(TqvSqlContext& aContext, Variant& aValue)
{
  EnsureDecoded();
  aValue = Variant::FromBytes(fBytes, 1);
}

int32_t TqvSqlBlobLiteral::GetSize(TqvSqlContext* aContext)
{
  // The size is counted in decoded bytes, not digits, so an invalid digit raises here as well.
  EnsureDecoded();
  return static_cast<int32_t>(fBytes.size());
}

void TqvSqlBlobLiteral::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlBlobLiteral>(aSource);
  // Both texts are copied, the empty one included, because an empty bracket text is what makes
  // decoding use the hex text.
  SetHexText(source.GetHexText());
  SetBracketText(source.GetBracketText());
  fPrepared = false;
}

bool TqvSqlBlobLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlBlobLiteral>(aOther);
  // The spelling counts, not the bytes: [0a] equals [0A], but [0A] and X'0A' are unequal although
  // they decode alike.
  return other && SqlLiteralTextsEqual(GetHexText(), other->GetHexText()) &&
         SqlLiteralTextsEqual(GetBracketText(), other->GetBracketText());
}

void TqvSqlBlobLiteral::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // Hex text first, then bracket text: the order must match SaveToPSM, as nothing in the stored
  // form tells the two strings apart.
  SetHexText(aReader.ReadAnsiString());
  SetBracketText(aReader.ReadAnsiString());
  fPrepared = false;
}

void TqvSqlBlobLiteral::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetHexText());
  aWriter.WriteAnsiString(GetBracketText());
}

std::u16string TqvSqlBlobLiteral::ToString() const
{
  // The output is rebuilt from the bytes, so both spellings print in bracket form with upper-case
  // digits: X'0aff' becomes [0AFF]. An invalid digit raises here too.
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  EnsureDecoded();
  std::u16string text = u"[";
  for (uint8_t b : fBytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  text += u']';
  return text;
}

void qvsqlCondExpLiteralInitialize()
{
  // Only the concrete classes are registered; the abstract TqvSqlLiteral and TqvSqlTextLiteral are
  // left out. A new literal class in this unit needs an entry here.
  for (const TqvSqlNodeClass* c :
       {&TqvSqlNullLiteral::ClassInfo, &TqvSqlBooleanLiteral::ClassInfo, &TqvSqlIntegerLiteral::ClassInfo,
        &TqvSqlFloatLiteral::ClassInfo, &TqvSqlGuidLiteral::ClassInfo, &TqvSqlBlobLiteral::ClassInfo})
    RegisterSqlNodeClass(*c);
}

}  // namespace quill
