// Small text helpers of the statement tree: SQL type names, field-name
// sanitising, quoting and splitting of names, and the temporary-table name
// checks of the data-definition statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/contracts/qvsqlTokenContract.h"

namespace quill {

// The SQL type name of a field type with a leading blank (" INT",
// " DECIMAL(10, 2)"): FLOAT, REAL, EXTENDED and MONEY carry "(decimals)"
// when decimals is not 0; SHORTSTRING, NULLSTRING and NVARCHAR "(size)";
// DECIMAL and FMTBCD "(size, decimals)".
std::u16string FieldTypeToSQL(TqvFieldType aType, int32_t aDecimals, int32_t aSize);
// The name with every character above 255 or outside blank ! # $ % & ( ) +
// - . 0-9 @ A-Z [ ] ^ _ a-z { } ~ replaced by "_".
std::u16string SanitizeFieldName(std::u16string_view aName);
// True for a reserved word of the SQL tokenizer.
bool IsReservedIdentifier(std::u16string_view aName);
// 1-based position of aChar in aText; 0 when absent.
int32_t CharPos(char16_t aChar, std::u16string_view aText);
// The text before and after the first aChar (all of it before, nothing
// after, when absent).
void SplitAtChar(char16_t aChar, std::u16string_view aText, std::u16string& aBefore, std::u16string& aAfter);
// The text between enclosing double or single quotes of the same kind;
// else the name unchanged.
std::u16string StripQuotes(std::u16string_view aName);
// Raise EqvInternalSQLException unless the token's unquoted text starts with
// "###" (global) or "#" (local).
void CheckGlobalTempTableName(const TqvSqlToken* aToken);
void CheckLocalTempTableName(const TqvSqlToken* aToken);

}  // namespace quill
