/*
 * Provides separate helpers for conditions and record values: parsing a condition, finding the SQL
 * proxy of a database, and reading a BLOB into a Variant. The parser accepts whole batches, so a
 * condition is wrapped in a SELECT first. Both BLOB readers adapt their cursor's calls to one
 * shared routine that does the decoding. Parse and read failures are raised as exceptions, whereas
 * a missing cursor or an unsuitable database gives Null or nullptr.
 */
#include "engine/sql/query/qvsqlRecordExpression.h"

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/qvllWideString.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"

namespace quill {

void ParseSqlCondition(std::u16string_view aCondition, std::u16string& aText, std::unique_ptr<TTokenList>& aTokens,
                       std::unique_ptr<TqvSqlBlock, platform::TFreeObject>& aBatch)
{
  // The condition "a > 5" becomes "SELECT * FROM x WHERE a > 5;". The table name x just completes
  // the statement for the parser.
  aText = u"SELECT * FROM x WHERE " + std::u16string(aCondition) + u";";
  IqvSqlFrontEnd* frontEnd = GetSqlFrontEnd();
  if (!frontEnd)
    throw EqvSqlException(qvErrNotSupported);
  TqvSqlParseFailure failure;
  // Line and column go into the messages as the parser reports them for the wrapped text; the 22
  // characters before the condition are not deducted.
  if (!frontEnd->ParseBatch(aText, aTokens, aBatch, failure)) {
    if (failure.Kind == TqvSqlParseFailure::TKind::InvalidToken)
      throw EqvInternalSQLException(u"Invalid token: error at line %d pos %d", {failure.Line, failure.Column});
    throw EqvInternalSQLException(u"Syntax error at line %d pos %d: %s expected",
                                  {failure.Line, failure.Column, failure.Expected});
  }
  platform::Assert(aBatch != nullptr);
}

TqvSqlDatabaseProxy* SqlDatabaseProxyOfCursor(TqvAbstractCursor* aCursor)
{
  // A null cursor is passed on as a null database, which the function below answers with nullptr.
  return SqlDatabaseProxyOfDatabase(aCursor ? aCursor->GetDatabase() : nullptr);
}

TqvSqlDatabaseProxy* SqlDatabaseProxyOfDatabase(TqvAbstractDatabase* aDatabase)
{
  // A dynamic_cast of a null pointer yields null, so this one test covers both a missing database
  // and one of another class.
  auto* database = dynamic_cast<TqvServerDatabase*>(aDatabase);
  if (!database)
    return nullptr;
  // Locale and mode stay 0 when the server engine or its SQL engine is not of the expected class;
  // the proxy is still requested with these values.
  int32_t localeId = 0;
  int32_t mode = 0;
  TqvBaseServerEngine* base = database->GetServerEngine();
  auto* server = dynamic_cast<TqvServerEngine*>(base);
  if (auto* engine = server ? dynamic_cast<TqvSqlEngine*>(server->GetSqlEngine()) : nullptr) {
    localeId = engine->GetLocaleId();
    mode = static_cast<int32_t>(engine->GetDictionaryMode());
  }
  return GetSqlDatabaseProxy(database, localeId, mode);
}

namespace {

// The value of BLOB field aField from its length and its bytes as aLength
// and aRead give them (aRead's flag: read the old record's BLOB; a memo
// is always read from the record under test).
template <class L, class R>
void ReadBlobValue(TqvFieldDescriptor* aField, bool aOld, L&& aLength, R&& aRead, platform::Variant& aValue)
{
  // Set first, so that the value is Null if a call below throws or the BLOB has length 0. An empty
  // memo therefore reads as Null, not as an empty string.
  aValue = platform::Variant::Null();
  const TqvFieldType type = aField->GetType();
  const bool memo = type == qvtBlobMemo || type == qvtBlobWideMemo;
  uint32_t size = 0;
  if (const TqvErrorCode code = aLength(size); code != qvErrNone)
    throw EqvSqlCheckStatementException(code);
  if (size == 0)
    return;
  TqvMemoryStream stream;
  if (const TqvErrorCode code = aRead(&stream, size, memo ? false : aOld); code != qvErrNone)
    throw EqvSqlCheckStatementException(code);
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  // Decoding goes by the bytes that arrived in the stream, not by the length asked for.
  const size_t count = static_cast<size_t>(stream.Size());
  if (type == qvtBlobWideMemo) {
    // Two bytes form one character, low byte first: 0x34 0x12 gives 0x1234. Halving the count
    // drops an odd last byte, so 5 bytes give 2 characters and the loop never reads past the end.
    std::u16string text(count / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    aValue = platform::Variant(std::move(text));
  } else if (type == qvtBlobMemo) {
    TqvWideString text;
    // Narrow memo bytes have meaning only in the field's storage code page, so that page must go
    // into the conversion.
    qvStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes), count), aField->GetStorageCodePage(),
                         text);
    aValue = platform::Variant(std::move(text));
  } else {
    // Other BLOB types stay raw bytes, copied because the stream's memory ends with this function.
    aValue = platform::Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + count), 1);
  }
}

}  // namespace

void ReadSqlBlobValue(TqvServerBaseCursor* aServerCursor, TqvAbstractCursor* aCursor, TqvFieldDescriptor* aField,
                      int32_t aFieldNumber, bool aOld, uint64_t aBlobNr, platform::Variant& aValue)
{
  // Needed ahead of the early return: without either cursor the caller gets Null and no error.
  aValue = platform::Variant::Null();
  if (!aServerCursor && !aCursor)
    return;
  // The server cursor takes precedence when both are given. The lambdas capture by reference,
  // which is fine because they are used only during the ReadBlobValue call below.
  auto length = [&](uint32_t& aLength) {
    return aServerCursor ? aServerCursor->DoBlobGetLength(aFieldNumber, aLength, aOld, aBlobNr)
                         : aCursor->BlobGetLength(aFieldNumber, aLength, aOld, aBlobNr);
  };
  // Passes on aFlag rather than the captured aOld, since ReadBlobValue clears the flag for memos.
  auto read = [&](platform::TStream* aStream, uint32_t aLength, bool aFlag) {
    return aServerCursor ? aServerCursor->DoBlobRead(aFieldNumber, 0, aFlag, aStream, aLength, aBlobNr)
                         : aCursor->BlobRead(aFieldNumber, 0, aFlag, aStream, aLength, aBlobNr);
  };
  ReadBlobValue(aField, aOld, length, read, aValue);
}

void ReadSqlBlobValue(IqvRuleCursor* aCursor, TqvFieldDescriptor* aField, int32_t aFieldNumber, bool aOld,
                      uint64_t aBlobNr, platform::Variant& aValue)
{
  aValue = platform::Variant::Null();
  if (!aCursor)
    return;
  // The rule cursor takes its arguments in a different order, which these lambdas hide from
  // ReadBlobValue.
  auto length = [&](uint32_t& aLength) { return aCursor->RuleBlobGetLength(aFieldNumber, aOld, aBlobNr, aLength); };
  auto read = [&](platform::TStream* aStream, uint32_t aLength, bool aFlag) {
    return aCursor->RuleBlobRead(aFieldNumber, aFlag, aBlobNr, aLength, aStream);
  };
  ReadBlobValue(aField, aOld, length, read, aValue);
}

}  // namespace quill
