// The steps every statement shares that evaluates one SQL expression over
// a record an engine presents rather than over opened tables: the record
// filters and CHECK constraints the server and storage engines run, and
// the column calculator of live results. The expression is parsed as the
// WHERE clause of a one-table SELECT, the database proxy comes from the
// record's cursor, and BLOB fields are read through that cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/qvllException.h"
#include "engine/sql/front/CocoaBaseW.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "platform/Objects.h"
#include "platform/Variants.h"

namespace quill {

class TqvAbstractCursor;
class TqvAbstractDatabase;
class TqvFieldDescriptor;
class TqvServerBaseCursor;
class TqvSqlBlock;
class TqvSqlDatabaseProxy;

QV_DECLARE_EXCEPTION(EqvSqlCheckStatementException, EqvBaseException)

// "SELECT * FROM x WHERE " + aCondition + ";" parsed into aBatch with its
// tokens (the batch refers into the tokens, the tokens into aText, which
// the caller keeps as long as both). A text that does not tokenize raises
// "Invalid token: error at line %d pos %d", one that does not parse
// "Syntax error at line %d pos %d: %s expected" (EqvInternalSQLException).
void ParseSqlCondition(std::u16string_view aCondition, std::u16string& aText, std::unique_ptr<TTokenList>& aTokens,
                       std::unique_ptr<TqvSqlBlock, platform::TFreeObject>& aBatch);

// The database proxy of a cursor of a server database, made with the
// locale id and routine-dictionary mode of that server engine's SQL engine
// (0 and 0 when it has none); nullptr for any other cursor.
TqvSqlDatabaseProxy* SqlDatabaseProxyOfCursor(TqvAbstractCursor* aCursor);
// The same for a database: nullptr for one that is no server database.
TqvSqlDatabaseProxy* SqlDatabaseProxyOfDatabase(TqvAbstractDatabase* aDatabase);

// The value of a BLOB field (number aFieldNumber of the cursor's table)
// read through the server cursor's inner operations, else through the
// cursor's public ones: NULL without either and for an empty BLOB; a wide
// memo its text, a memo its text converted from the field's code page,
// any other BLOB a byte array with the bounds 1 .. length. aOld goes to the
// length query and to the read of binary BLOBs. A failing length query or
// read raises EqvSqlCheckStatementException with the cursor's code.
void ReadSqlBlobValue(TqvServerBaseCursor* aServerCursor, TqvAbstractCursor* aCursor, TqvFieldDescriptor* aField,
                      int32_t aFieldNumber, bool aOld, uint64_t aBlobNr, platform::Variant& aValue);
// The same through a rule cursor (the table cursor, or the restructure's
// view of the new table): NULL without one.
void ReadSqlBlobValue(IqvRuleCursor* aCursor, TqvFieldDescriptor* aField, int32_t aFieldNumber, bool aOld,
                      uint64_t aBlobNr, platform::Variant& aValue);

}  // namespace quill
