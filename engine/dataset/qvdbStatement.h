// The pieces of a statement dataset that talk to the SQL engine through
// its streams: finding the parameters of an SQL text, reading a
// statement's result stream, and turning a failed statement's error stream
// into the dataset's error.
//
// Statement result stream (little-endian Int32s), as the statement writes
// it; the reader starts where the statement left it (field 3 or 3'):
//   1  cursor handle (0 without a result cursor)
//   2  the result's data dictionary               (with a result cursor)
//   3  u8 live flag (1: a live view of the table)  (with a result cursor)
//   4  record count (-1 when not known)            (with a result cursor)
//   3' rows affected                               (without one)
//   5  records read
//   6  number of log lines, then per line Int32 length L and L bytes of
//      text in the ANSI code page (a line of length <= 0 is skipped)
// A failed statement leaves instead, from offset 0: Int32 length L and L
// bytes of error text in the ANSI code page, which may end with the
// embedded item "<[--!þSqlLog=" + the log lines comma-separated + "þ!--]>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllBde.h"

namespace quill::platform {
class TComponent;
class TStream;
}  // namespace quill::platform

namespace quill {

class IqvErrorInfo;

// aText with every parameter reference (a ":" and a name, or a ":" and a
// name in double quotes) replaced by "?", outside quoted sections and
// comments ("--" or "//" to the end of the line, nesting "/* */"); "::"
// stays. The names are appended to aNames (once per reference) when given.
std::u16string qvParseSqlParams(std::u16string_view aText, std::vector<std::u16string>* aNames);

struct TqvStatementResult {
  bool Live = false;
  int32_t RecordCount = -1;
  int32_t RowsAffected = -1;
  int32_t RecordsRead = 0;
  std::vector<std::u16string> Log;
};

// Reads a result stream from its position; every count and length is
// checked against the stream first: a bad one answers 9217 (nothing is
// read past it), else 0.
TqvErrorCode qvReadStatementResult(platform::TStream* aStream, bool aHasCursor, TqvStatementResult& aResult);

// Nothing for aCode 0. Otherwise raises EqvDatabaseError for aComponent
// with aCode and, when aErrors holds a text, the message aFormat filled
// with a line break and that text ("Query execution failed: %s%s"); a
// length that does not fit the stream counts as no text.
void qvCheckStatement(const platform::TComponent* aComponent, TqvErrorCode aCode, std::u16string_view aFormat,
                      platform::TStream* aErrors);

// The log lines an error carries in its "SqlLog" item, a comma text as
// the string lists write it (none without).
std::vector<std::u16string> qvSqlLogOfError(const IqvErrorInfo& aError);

}  // namespace quill
