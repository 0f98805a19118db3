// The statement log of the SQL engine: a record per statement in a table of
// its own folder, written through a private server session (opened at the
// first logged statement, released when the engine stops).
#include "engine/sql/engine/qvsqlEngine.h"
#include <utility>
#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/sql/engine/qvsqlFilterStatements.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsdCursorWrapper.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill {

namespace {

// Handed to the private session only; the statement's own session keeps its client version.
constexpr int32_t kLogClientVersion = 206;
constexpr uint32_t kLogTimeout = 10000;
// Units of the AliasName and UserName columns.
constexpr int32_t kLogNameUnits = 100;

// A name cut to its column: a longer one (the name of a database opened by
// a long path) would refuse the whole record.
std::u16string LogName(std::u16string_view aName)
{
  // substr stops at the end of a shorter name, so a 130-unit name keeps its first 100 units and a
  // 20-unit one stays whole.
  return std::u16string(aName.substr(0, static_cast<size_t>(kLogNameUnits)));
}

// The columns of the statement log table.
TqvItemPtr<TqvServerDataDict> StatementLogDictionary()
{
  // LogStatementStart and LogStatementEnd address these columns by name, so a renamed column has
  // to change there too. OpenLog uses the dictionary only when the table is missing; a log table
  // that already exists keeps the columns it has.
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  fields->AddField(u"LogID", u"", qvtAutoInc, 10, 0, true);
  fields->AddField(u"Finished", u"", qvtBoolean, 0, 0, true);
  fields->AddField(u"StartTime", u"", qvtDateTime, 0, 0, true);
  fields->AddField(u"EndTime", u"", qvtDateTime, 0, 0, false);
  fields->AddField(u"AliasName", u"", qvtWideString, kLogNameUnits, 0, true);
  fields->AddField(u"UserName", u"", qvtWideString, kLogNameUnits, 0, false);
  fields->AddField(u"Timeout", u"", qvtWord32, 10, 0, false);
  fields->AddField(u"ErrorCode", u"", qvtInt32, 0, 0, false);
  fields->AddField(u"ErrorString", u"", qvtBlobMemo, 0, 0, false);
  fields->AddField(u"Query", u"", qvtBlobMemo, 0, 0, false);
  dictionary->AddBlobDescriptor();
  dictionary->AddAutoIncDescriptor();
  return dictionary;
}

}  // namespace

// Steps 1 to 3 of a log record: the private session, the log database (with
// the table made when missing) and the record writer. False when one
// fails; what was made so far is kept for the next statement.
bool TqvSqlEngine::OpenLog(TqvSqlStatement* aStatement)
{
  // Each of the three members is tested on its own, so once all are set a later statement passes
  // straight through. The caller holds the engine lock.
  if (!fLogSession) {
    auto* engine = dynamic_cast<TqvServerEngine*>(aStatement->GetServerEngine());
    if (!engine)
      return false;
    fLogSession = platform::Create<TqvServerSession>(engine, kLogTimeout, u"", u"", u"", kLogClientVersion);
    // A writer or database left over belongs to an earlier session. The writer goes first because
    // its cursor is open on that database.
    fLogWriter.reset();
    if (TqvAbstractDatabase* database = std::exchange(fLogDatabase, nullptr))
      database->Free();
  }
  if (!fLogDatabase) {
    fLogWriter.reset();
    TqvAbstractDatabase* database = nullptr;
    if (fLogSession->DatabaseOpen(database, u"Path", fStmtLogPathName, nullptr, 2, 1, kLogTimeout) != qvErrNone)
      return false;
    fLogDatabase = database;
    bool exists = false;
    if (fLogDatabase->TableExists(fStmtLogTableName, u"", exists, false) != qvErrNone)
      return false;
    if (!exists) {
      TqvItemPtr<TqvServerDataDict> dictionary = StatementLogDictionary();
      if (fLogDatabase->TableCreate(false, fStmtLogTableName, u"", dictionary.get(), 0, false) != qvErrNone)
        return false;
    }
  }
  if (!fLogWriter) {
    TqvAbstractCursor* opened = nullptr;
    if (fLogDatabase->CursorOpen(opened, fStmtLogTableName, u"", 2, 1, kLogTimeout, false) != qvErrNone)
      return false;
    // Until the wrapper is made the cursor belongs to this function, so both refusals below free
    // it by hand.
    auto* cursor = dynamic_cast<TqvServerBaseCursor*>(opened);
    if (!cursor) {
      opened->Free();
      return false;
    }
    // LogStatementStart sizes its bookmark buffers by this number, so a size of zero or less is
    // refused before it is stored.
    int32_t size = 0;
    if (cursor->DoGetBookmarkSize(size) != qvErrNone || size <= 0) {
      cursor->Free();
      return false;
    }
    fLogWriter = std::make_unique<TqvsdCursorWrapper>(cursor, true);
    fLogBookmarkSize = size;
  }
  return true;
}

// Returns the bookmark of the new record, which LogStatementEnd needs to find it again. Null means
// there is nothing to complete. Exceptions are swallowed here, so a log that cannot be written
// does not make the statement fail. The lock is held throughout because all statements of the
// engine share one writer.
std::unique_ptr<std::vector<uint8_t>> TqvSqlEngine::LogStatementStart(TqvSqlStatement* aStatement)
{
  TqvPadlockGuard guard(*fEngineLock);
  // The log's own server calls keep the statement's deadline.
  TqvTimeoutNesting nesting;
  // Opening has its own try block: when it fails no insert has begun, so there is nothing to
  // cancel.
  try {
    if (!OpenLog(aStatement))
      return nullptr;
  } catch (...) {
    return nullptr;
  }
  try {
    fLogWriter->Insert();
    TqvServerDatabase* database = aStatement->GetServerDatabase();
    fLogWriter->SetFieldValue(u"AliasName", platform::Variant(LogName(database ? database->GetName() : u"")));
    TqvAbstractSession* session = aStatement->GetSession();
    fLogWriter->SetFieldValue(u"UserName", platform::Variant(LogName(session ? session->GetUserName() : u"")));
    // Stays false until LogStatementEnd completes the record, so a record still at false has no
    // recorded end.
    fLogWriter->SetFieldValue(u"Finished", platform::Variant(false));
    fLogWriter->SetFieldValue(u"StartTime", platform::Variant::FromDate(platform::Now()));
    // Stores the time left at this moment, not the fixed timeout the log uses for its own session
    // and cursor.
    fLogWriter->SetFieldValue(u"Timeout", platform::Variant::FromLongWord(TimeoutRemaining()));
    // GetStatementText is empty for a stored procedure, so such a record carries no query text.
    fLogWriter->SetFieldText(u"Query", SqlTextWithoutPasswords(aStatement->GetStatementText()));
    fLogWriter->Post();
    // The bookmark is taken after Post, when the record has its place in the table. If reading it
    // fails, the posted record stays behind with Finished at false.
    auto bookmark = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(fLogBookmarkSize));
    if (TqvErrorCode code = fLogWriter->GetCursor()->GetBookmark(bookmark->data(), fLogBookmarkSize);
        code != qvErrNone)
      return nullptr;
    return bookmark;
  } catch (...) {
    // A writer left in the middle of an insert would get in the way of the next statement's
    // record. The inner catch keeps a failing Cancel from reaching the caller.
    try {
      if (fLogWriter && fLogWriter->GetMode() != TqvsdCursorWrapper::kIdle)
        fLogWriter->Cancel();
    } catch (...) {
    }
    return nullptr;
  }
}

// Takes the bookmark over, so it is freed on return whether or not the record could be completed.
void TqvSqlEngine::LogStatementEnd(std::unique_ptr<std::vector<uint8_t>> aBookmark, std::u16string_view aErrorText,
                                   TqvErrorCode aErrorCode)
{
  if (!aBookmark)
    return;
  TqvPadlockGuard guard(*fEngineLock);
  // ReleaseLogObjects may have run between start and end; the record then stays unfinished.
  if (!fLogWriter)
    return;
  TqvTimeoutNesting nesting;
  try {
    // The lock is not held between start and end, so other statements may have moved the shared
    // cursor meanwhile.
    if (fLogWriter->GetCursor()->SetToBookmark(aBookmark->data(), static_cast<int32_t>(aBookmark->size())) !=
        qvErrNone)
      return;
    fLogWriter->Edit();
    fLogWriter->SetFieldValue(u"Finished", platform::Variant(true));
    fLogWriter->SetFieldValue(u"EndTime", platform::Variant::FromDate(platform::Now()));
    fLogWriter->SetFieldValue(u"ErrorCode", platform::Variant(static_cast<int32_t>(aErrorCode)));
    fLogWriter->SetFieldText(u"ErrorString", aErrorText);
    fLogWriter->Post();
  } catch (...) {
    try {
      if (fLogWriter->GetMode() != TqvsdCursorWrapper::kIdle)
        fLogWriter->Cancel();
    } catch (...) {
    }
  }
}

// Releases in the reverse order of OpenLog: the writer with its cursor, then the database, then
// the session. exchange empties each member before Free runs, so no member points at a freed
// object, and a later OpenLog starts from the session again.
void TqvSqlEngine::ReleaseLogObjects()
{
  TqvPadlockGuard guard(*fEngineLock);
  fLogWriter.reset();
  fLogBookmarkSize = 0;
  if (TqvAbstractDatabase* database = std::exchange(fLogDatabase, nullptr))
    database->Free();
  if (TqvServerSession* session = std::exchange(fLogSession, nullptr))
    session->Free();
}

}  // namespace quill
