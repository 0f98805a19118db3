/*
 * Supplies text helpers for SQL statements: type names as SQL text, cleaned and split names, and
 * prefix checks on temporary table names. The functions keep no state and can be called in any
 * order. The two table name checks report a wrong prefix by throwing, while the others return
 * their result as text, a number or a flag.
 */
#include "engine/sql/statements/qvsqlBaseText.h"

#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/qvsqlException.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// Indexed directly by the field type's number, so the entries must stay in the order of
// TqvFieldType. The leading blank lets a caller append the name straight after a column name.
constexpr std::u16string_view kSqlTypeNames[qvFieldTypeCount] = {
    u" BOOL",  u" CHAR",     u" NCHAR",    u" TINYINT",   u" WORD",        u" DWORD",      u" SHORTINT",
    u" SMALLINT", u" INT",   u" LARGEINT", u" AUTOINC",   u" FLOAT",       u" REAL",       u" EXTENDED",
    u" MONEY", u" DATE",     u" TIME",     u" DATETIME",  u" INTERVAL",    u" BLOB",       u" TEXT",
    u" IMAGE", u" BYTEARRAY", u" SHORTSTRING", u" NULLSTRING", u" NVARCHAR", u" RECREV",  u" GUID",
    u" DECIMAL", u" NTEXT",  u" FMTBCD"};

std::u16string IntText(int32_t aValue)
{
  return platform::Format(u"%d", {aValue});
}

bool IsSafeFieldChar(char16_t c)
{
  if (c > 255)
    return false;
  if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
    return true;
  return std::u16string_view(u" !#$%&()+-.@[]^_{}~").find(c) != std::u16string_view::npos;
}

}  // namespace

std::u16string FieldTypeToSQL(TqvFieldType aType, int32_t aDecimals, int32_t aSize)
{
  // Must come before the table lookup, which has no bounds check of its own; an invalid type gives
  // an empty text.
  if (!qvIsValidFieldType(aType))
    return {};
  std::u16string text(kSqlTypeNames[aType]);
  switch (aType) {
    case qvtSingle:
    case qvtDouble:
    case qvtExtended:
    case qvtCurrency:
      if (aDecimals != 0)
        text += u"(" + IntText(aDecimals) + u")";
      break;
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
      text += u"(" + IntText(aSize) + u")";
      break;
    case qvtBCD:
    case qvtFmtBCD:
      text += u"(" + IntText(aSize) + u", " + IntText(aDecimals) + u")";
      break;
    default:
      break;
  }
  return text;
}

std::u16string SanitizeFieldName(std::u16string_view aName)
{
  std::u16string result(aName);
  for (char16_t& c : result)
    if (!IsSafeFieldChar(c))
      c = u'_';
  return result;
}

bool IsReservedIdentifier(std::u16string_view aName)
{
  return IsSqlReservedWord(aName);
}

int32_t CharPos(char16_t aChar, std::u16string_view aText)
{
  size_t pos = aText.find(aChar);
  // For "a.b" and a dot, find gives 1 and the result is 2, which keeps 0 free for "absent".
  return pos == std::u16string_view::npos ? 0 : static_cast<int32_t>(pos + 1);
}

void SplitAtChar(char16_t aChar, std::u16string_view aText, std::u16string& aBefore, std::u16string& aAfter)
{
  size_t pos = aText.find(aChar);
  if (pos == std::u16string_view::npos) {
    aBefore = std::u16string(aText);
    aAfter.clear();
    return;
  }
  // aText must not view the string behind aBefore, because it is read again for aAfter once
  // aBefore has been replaced. "a.b.c" split at the dot gives "a" and "b.c".
  aBefore = std::u16string(aText.substr(0, pos));
  aAfter = std::u16string(aText.substr(pos + 1));
}

std::u16string StripQuotes(std::u16string_view aName)
{
  // The size test keeps a lone quote character from counting as both its own opening and closing
  // quote.
  if (aName.size() >= 2 && (aName.front() == u'"' || aName.front() == u'\'') && aName.back() == aName.front())
    return std::u16string(aName.substr(1, aName.size() - 2));
  return std::u16string(aName);
}

void CheckGlobalTempTableName(const TqvSqlToken* aToken)
{
  // With start position 0, rfind can match only at the beginning, so this is a plain prefix test.
  if (TokenUnquotedText(aToken).rfind(u"###", 0) != 0)
    throw EqvInternalSQLException(u"The name of a global temporary table must start with a ### prefix");
}

void CheckLocalTempTableName(const TqvSqlToken* aToken)
{
  if (TokenUnquotedText(aToken).rfind(u"#", 0) != 0)
    throw EqvInternalSQLException(
        u"The name of a local temporary table must start with either a # or a ## prefix");
}

}  // namespace quill
