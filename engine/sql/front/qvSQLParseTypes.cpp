// Builders of data types and collation options (qvSQLParseBuilders.h): the
// rules DataType to CompareFlags of qvSQLParse.grammar. Type names map onto
// the engine's field types; the table of sizes and decimals is in the
// builders below, one alternative per line.
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"

namespace quill {

using namespace sqlbuild;

namespace {

// [ "(" <integer_literal> ")" ]: the number, or aDefault.
int32_t OptionalLength(TqvSQLParser& aParser, int32_t aDefault)
{
  if (!Present(aParser))
    return aDefault;
  aParser.SkipTokens(2);
  int32_t value = aParser.LastTokenAsInteger();
  aParser.SkipTokens(1);
  return value;
}

// "(" <integer_literal> [ "," <integer_literal> ] ")" after its option's
// 1: the numbers into aFirst and aSecond (left as they are when absent).
void NumberPair(TqvSQLParser& aParser, int32_t& aFirst, int32_t& aSecond)
{
  aParser.SkipTokens(2);
  aFirst = aParser.LastTokenAsInteger();
  if (Present(aParser)) {
    aParser.SkipTokens(2);
    aSecond = aParser.LastTokenAsInteger();
  }
  aParser.SkipTokens(1);
}

void Set(TqvSqlTypeSpec& aType, TqvFieldType aFieldType, int32_t aSize, int32_t aDecimals)
{
  aType.FieldType = aFieldType;
  aType.Size = aSize;
  aType.Decimals = aDecimals;
}

// NumericType = "TINYINT" | "BYTE" | "WORD" | "DWORD" | "INT" | "INTEGER" | "SMALLINT" | "SHORTINT" |
//   "LARGEINT" | "BIGINT" | "AUTOINC" [ "(" n [ "," n ] ")" ] | "FLOAT" FloatPrecision | "REAL" |
//   "DOUBLE" "PRECISION" | "EXTENDED" | "MONEY" | "NUMERIC" NumericPrecision | "DECIMAL" NumericPrecision |
//   "DEC" NumericPrecision
void NumericType(TqvSQLParser& aParser, TqvSqlTypeSpec& aType)
{
  static constexpr TqvFieldType kPlain[] = {qvtByte,  qvtByte,  qvtWord16, qvtWord32, qvtInt32,
                                            qvtInt32, qvtInt16, qvtInt8,   qvtInt64,  qvtInt64};
  const int32_t alternative = Alternative(aParser, 19);
  aParser.SkipTokens(1);
  if (alternative < 10) {
    Set(aType, kPlain[alternative], 0, 0);
    return;
  }
  switch (alternative) {
    case 10:  // AUTOINC
      Set(aType, qvtAutoInc, 0, 0);
      if (Present(aParser))
        NumberPair(aParser, aType.AutoIncFirst, aType.AutoIncSecond);
      return;
    case 11:  // FLOAT
      Set(aType, qvtSingle, 0, OptionalLength(aParser, 0));
      return;
    case 12:  // REAL
      Set(aType, qvtDouble, 0, 0);
      return;
    case 13:  // DOUBLE PRECISION
      aParser.SkipTokens(1);
      Set(aType, qvtDouble, 0, 0);
      return;
    case 14:  // EXTENDED
      Set(aType, qvtExtended, 0, 0);
      return;
    case 15:  // MONEY
      Set(aType, qvtCurrency, 16, 4);
      return;
    default: {  // NUMERIC, DECIMAL, DEC
      int32_t precision = 16;
      int32_t scale = 0;
      if (Present(aParser))
        NumberPair(aParser, precision, scale);
      Set(aType, qvtBCD, precision, scale);
      return;
    }
  }
}

// [ "VARYING" ]: the fixed-length flag, 0 with VARYING.
int32_t FixedUnlessVarying(TqvSQLParser& aParser)
{
  if (!Present(aParser))
    return 1;
  aParser.SkipTokens(1);
  return 0;
}

// CharacterStringType = ( "TEXT" IgnoredLength | "CHARACTER" "LARGE" "OBJECT" IgnoredLength |
//   "CHAR" "LARGE" "OBJECT" IgnoredLength | "CLOB" IgnoredLength | "SHORTSTRING" StringLength |
//   ( "CHAR" [ "VARYING" ] | "CHARACTER" [ "VARYING" ] | "VARCHAR" ) StringLength | "SINGLECHAR" |
//   "NULLSTRING" StringLength ) [ "CHARACTER" "SET" <csl> | "CODEPAGE" <integer_literal> ]
void CharacterStringType(TqvSQLParser& aParser, TqvSqlTypeSpec& aType)
{
  switch (Alternative(aParser, 8)) {
    case 0:  // TEXT
    case 3:  // CLOB
      aParser.SkipTokens(1);
      OptionalLength(aParser, 0);
      Set(aType, qvtBlobMemo, 0, 0);
      break;
    case 1:  // CHARACTER LARGE OBJECT
    case 2:  // CHAR LARGE OBJECT
      aParser.SkipTokens(3);
      OptionalLength(aParser, 0);
      Set(aType, qvtBlobMemo, 0, 0);
      break;
    case 4:  // SHORTSTRING
      aParser.SkipTokens(1);
      Set(aType, qvtShortString, OptionalLength(aParser, 1), 0);
      break;
    case 5: {  // CHAR [VARYING], CHARACTER [VARYING], VARCHAR
      int32_t fixed = 0;
      aParser.SkipTokens(1);
      if (Alternative(aParser, 3) < 2)
        fixed = FixedUnlessVarying(aParser);
      Set(aType, qvtNullString, OptionalLength(aParser, 1), fixed);
      break;
    }
    case 6:  // SINGLECHAR
      aParser.SkipTokens(1);
      Set(aType, qvtChar, 1, 1);
      break;
    default:  // NULLSTRING
      aParser.SkipTokens(1);
      Set(aType, qvtNullString, OptionalLength(aParser, 1), 0);
      break;
  }
  if (Present(aParser)) {
    if (Alternative(aParser, 2) == 0) {
      aType.CharacterSet = Take(aParser, 3);
    } else {
      aParser.SkipTokens(2);
      aType.CodePage = aParser.LastTokenAsInteger();
    }
  }
}

// NationalStringType = "NATIONAL" "CHARACTER" "LARGE" "OBJECT" IgnoredLength |
//   "NCHAR" "LARGE" "OBJECT" IgnoredLength |
//   ( "NCHAR" [ "VARYING" ] | "NVARCHAR" | "NATIONAL" ( "CHARACTER" | "CHAR" ) [ "VARYING" ] ) StringLength |
//   "NTEXT" IgnoredLength | "NCLOB" IgnoredLength | "NSINGLECHAR"
void NationalStringType(TqvSQLParser& aParser, TqvSqlTypeSpec& aType)
{
  switch (Alternative(aParser, 6)) {
    case 0:  // NATIONAL CHARACTER LARGE OBJECT
      aParser.SkipTokens(4);
      OptionalLength(aParser, 0);
      Set(aType, qvtBlobWideMemo, 0, 0);
      return;
    case 1:  // NCHAR LARGE OBJECT
      aParser.SkipTokens(3);
      OptionalLength(aParser, 0);
      Set(aType, qvtBlobWideMemo, 0, 0);
      return;
    case 2: {
      int32_t fixed = 0;
      switch (Alternative(aParser, 3)) {
        case 0:  // NCHAR [VARYING]
          aParser.SkipTokens(1);
          fixed = FixedUnlessVarying(aParser);
          break;
        case 1:  // NVARCHAR
          aParser.SkipTokens(1);
          break;
        default:  // NATIONAL ( CHARACTER | CHAR ) [VARYING]
          aParser.SkipTokens(1);
          Alternative(aParser, 2);
          aParser.SkipTokens(1);
          fixed = FixedUnlessVarying(aParser);
          break;
      }
      Set(aType, qvtWideString, OptionalLength(aParser, 1), fixed);
      return;
    }
    case 3:  // NTEXT
    case 4:  // NCLOB
      aParser.SkipTokens(1);
      OptionalLength(aParser, 0);
      Set(aType, qvtBlobWideMemo, 0, 0);
      return;
    default:  // NSINGLECHAR
      aParser.SkipTokens(1);
      Set(aType, qvtWideChar, 1, 1);
      return;
  }
}

}  // namespace

// DataType = NumericType | StringType | DateTimeType | BooleanType | BinaryType | SpecialType
// StringType = ( CharacterStringType | NationalStringType ) CollationClause
TqvSqlTypeSpec BuildSqlDataType(TqvSQLParser& aParser, TqvSqlNode* aFlagsParent)
{
  TqvSqlTypeSpec type;
  switch (Alternative(aParser, 6)) {
    case 0:
      NumericType(aParser, type);
      break;
    case 1: {
      if (Alternative(aParser, 2) == 0)
        CharacterStringType(aParser, type);
      else
        NationalStringType(aParser, type);
      TqvSqlCollation collation = BuildSqlCollationClause(aParser, aFlagsParent);
      type.Collation = collation.Name;
      type.Locale = collation.Locale;
      type.CompareFlags = std::move(collation.CompareFlags);
      break;
    }
    case 2: {  // DATE | TIME | DATETIME | TIMESTAMP
      static constexpr TqvFieldType kTypes[] = {qvtDate, qvtTime, qvtDateTime, qvtDateTime};
      Set(type, kTypes[Alternative(aParser, 4)], 0, 0);
      aParser.SkipTokens(1);
      break;
    }
    case 3:  // BOOL | BOOLEAN
      Alternative(aParser, 2);
      aParser.SkipTokens(1);
      Set(type, qvtBoolean, 0, 0);
      break;
    case 4:
      // BinaryType = "BLOB" IgnoredLength | "BINARY" "LARGE" "OBJECT" IgnoredLength |
      //              "IMAGE" IgnoredLength | "BYTEARRAY" RequiredLength
      switch (Alternative(aParser, 4)) {
        case 0:
          aParser.SkipTokens(1);
          OptionalLength(aParser, 0);
          Set(type, qvtBlob, 0, 0);
          break;
        case 1:
          aParser.SkipTokens(3);
          OptionalLength(aParser, 0);
          Set(type, qvtBlob, 0, 0);
          break;
        case 2:
          aParser.SkipTokens(1);
          OptionalLength(aParser, 0);
          Set(type, qvtBlobGraphic, 0, 0);
          break;
        default:
          aParser.SkipTokens(3);
          Set(type, qvtByteArray, aParser.LastTokenAsInteger(), 0);
          aParser.SkipTokens(1);
          break;
      }
      break;
    default:  // RECREV | GUID
      Set(type, Alternative(aParser, 2) == 0 ? qvtRecRev : qvtGuid, 0, 0);
      aParser.SkipTokens(1);
      break;
  }
  return type;
}

// CollationClause = [ ( "COLLATE" <csl> | "LOCALE" <integer_literal> ) CompareFlags ]
TqvSqlCollation BuildSqlCollationClause(TqvSQLParser& aParser, TqvSqlNode* aFlagsParent)
{
  TqvSqlCollation collation;
  if (!Present(aParser))
    return collation;
  if (Alternative(aParser, 2) == 0) {
    collation.Name = Take(aParser, 2);
  } else {
    aParser.SkipTokens(2);
    collation.Locale = aParser.LastTokenAsInteger();
  }
  collation.CompareFlags = BuildSqlCompareFlags(aParser, aFlagsParent);
  return collation;
}

// CompareFlags = { "IGNORE" ( "KANA" "TYPE" | "NONSPACE" | "SYMBOLS" | "WIDTH" ) } [ "USE" "STRING" "SORT" ]
TqvSqlOwned<TqvSqlCompareFlags> BuildSqlCompareFlags(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlCompareFlags> flags(platform::Create<TqvSqlCompareFlags>(aParent));
  while (Present(aParser)) {
    aParser.SkipTokens(1);
    switch (Alternative(aParser, 4)) {
      case 0:
        aParser.SkipTokens(2);
        flags->fIgnoreKanaType = true;
        break;
      case 1:
        aParser.SkipTokens(1);
        flags->fIgnoreNonSpace = true;
        break;
      case 2:
        aParser.SkipTokens(1);
        flags->fIgnoreSymbols = true;
        break;
      default:
        aParser.SkipTokens(1);
        flags->fIgnoreWidth = true;
        break;
    }
  }
  if (Present(aParser)) {
    aParser.SkipTokens(3);
    flags->fUseStringSort = true;
  }
  return flags;
}

}  // namespace quill
