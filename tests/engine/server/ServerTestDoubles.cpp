/*
 * Creates the test server objects, logs their destruction and serves BLOBs from memory. The log
 * pointer travels down as objects are opened, from the engine to a session, from there to a
 * context or database, and from a database to a cursor or statement, so their destructors append
 * to one list that belongs to the test. The open calls below the engine clear their out parameter
 * first and set it inside the operation, so a call that fails before its inner part runs leaves
 * nullptr. The helpers at the end go through the same public calls and report a failure to the
 * running test.
 */
#include "tests/engine/server/ServerTestDoubles.h"

#include <gtest/gtest.h>

#include "engine/foundation/qvllStreams.h"

namespace quill::test {

QV_IMPLEMENT_COMPONENT(TTestEngine, TqvBaseServerEngine)
QV_IMPLEMENT_CLASS(TTestSession, TqvAbstractSession)
QV_IMPLEMENT_CLASS(TTestTransContext, TqvAbstractTransContext)
QV_IMPLEMENT_CLASS(TTestDatabase, TqvAbstractDatabase)
QV_IMPLEMENT_CLASS(TTestCursor, TqvAbstractCursor)
QV_IMPLEMENT_CLASS(TTestStatement, TqvAbstractStatement)
QV_IMPLEMENT_CLASS(TTestTaskInfo, TqvAbstractTaskInfo)

namespace {

// A null log turns recording off; the doubles start that way.
void Record(TFreeLog* aLog, const std::string& aName)
{
  if (aLog)
    aLog->push_back(aName);
}

}  // namespace

TqvErrorCode TTestEngine::SessionOpenEx(TqvAbstractSession*& aSession, std::u16string_view aUserName,
                                        std::u16string_view aPassword, std::u16string_view aClientName,
                                        uint32_t aTimeout, int32_t aClientVersion)
{
  // Kept for the test to look at; the session itself is not given the version.
  LastClientVersion = aClientVersion;
  auto* session = platform::Create<TTestSession>(this, aTimeout, aUserName, aPassword, aClientName);
  session->Log = Log;
  session->Name = "session";
  aSession = session;
  return qvErrNone;
}

TTestSession::~TTestSession()
{
  Record(Log, Name);
}

TqvErrorCode TTestSession::DatabaseOpen(TqvAbstractDatabase*& aDatabase, std::u16string_view, std::u16string_view,
                                        TqvAbstractTransContext* aTransContext, uint8_t, uint8_t, uint32_t aTimeout)
{
  aDatabase = nullptr;
  // The lambda returns no code; RunUnlocked supplies the answer of the call.
  return RunUnlocked([&] {
    auto* database = platform::Create<TTestDatabase>(this, aTimeout, aTransContext);
    database->Log = Log;
    database->Name = "database";
    aDatabase = database;
  });
}

TqvErrorCode TTestSession::TransContextCreate(TqvAbstractTransContext*& aContext, uint32_t aTimeout)
{
  aContext = nullptr;
  return RunUnlocked([&] {
    auto* context = platform::Create<TTestTransContext>(this, aTimeout);
    context->Log = Log;
    context->Name = "context";
    aContext = context;
  });
}

TTestTransContext::~TTestTransContext()
{
  Record(Log, Name);
}

TTestDatabase::~TTestDatabase()
{
  Record(Log, Name);
}

TqvErrorCode TTestDatabase::CursorOpen(TqvAbstractCursor*& aCursor, std::u16string_view, std::u16string_view,
                                       uint8_t, uint8_t, uint32_t aTimeout, bool)
{
  aCursor = nullptr;
  return RunOperation([&] {
    auto* cursor = platform::Create<TTestCursor>(this, aTimeout);
    cursor->Log = Log;
    cursor->Name = "cursor";
    aCursor = cursor;
  });
}

TqvErrorCode TTestDatabase::StatementAlloc(TqvAbstractStatement*& aStatement, uint32_t aTimeout)
{
  aStatement = nullptr;
  return RunOperation([&] {
    auto* statement = platform::Create<TTestStatement>(this, aTimeout);
    statement->Log = Log;
    statement->Name = "statement";
    aStatement = statement;
  });
}

TTestCursor::~TTestCursor()
{
  Record(Log, Name);
}

TqvBaseTableDescriptor* TTestCursor::GetTableDescriptor()
{
  return fDictionary;
}

TqvErrorCode TTestCursor::AddFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  return RunOperation([&] {
    // The prefix tells the two kinds of filter apart in the shared list: a descriptor of class X
    // is kept as "record X" here and as "key X" by AddKeyFilter.
    AddedFilters.push_back(u"record " + aDescriptor->ClassName());
    aHandle = nullptr;
  });
}

TqvErrorCode TTestCursor::AddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  return RunOperation([&] {
    AddedFilters.push_back(u"key " + aDescriptor->ClassName());
    aHandle = nullptr;
  });
}

TqvErrorCode TTestCursor::BlobRead(int32_t, uint32_t aOffset, bool, platform::TStream* aStream, uint32_t aLength,
                                   TqvBlobNr aBlobNr)
{
  return RunOperation([&] {
    auto it = Blobs.find(aBlobNr);
    if (it == Blobs.end())
      return qvErrBlobError;
    const uint32_t size = static_cast<uint32_t>(it->second.size());
    // Cuts the read at the end of the BLOB. With 10 bytes, offset 4 and length 20 the count is
    // min(20, 6) = 6; offset 10 gives 0. The offset is compared first because size - aOffset is
    // unsigned and would wrap around for an offset past the end.
    const uint32_t count = aOffset >= size ? 0 : std::min(aLength, size - aOffset);
    aStream->WriteBuffer(it->second.data() + aOffset, static_cast<int32_t>(count));
    return qvErrNone;
  });
}

TqvErrorCode TTestCursor::BlobGetLength(int32_t, uint32_t& aLength, bool, TqvBlobNr aBlobNr)
{
  // Cleared ahead of the operation, so an unknown number leaves the length at 0 beside the error
  // code.
  aLength = 0;
  return RunOperation([&] {
    auto it = Blobs.find(aBlobNr);
    if (it == Blobs.end())
      return qvErrBlobError;
    aLength = static_cast<uint32_t>(it->second.size());
    return qvErrNone;
  });
}

TTestStatement::~TTestStatement()
{
  Record(Log, Name);
}

TTestTaskInfo::~TTestTaskInfo()
{
  Record(Log, Name);
}

TEnginePtr StartTestEngine(TFreeLog* aLog)
{
  TEnginePtr engine(platform::Create<TTestEngine>());
  // Set before any session can be opened, because sessions copy the pointer when they are created.
  engine->Log = aLog;
  engine->Open();
  return engine;
}

TTestSession* OpenTestSession(TTestEngine& aEngine, std::u16string_view aUserName, std::u16string_view aClientAddress)
{
  TqvAbstractSession* session = nullptr;
  EXPECT_EQ(aEngine.SessionOpen(session, aUserName, u"", aClientAddress, 0), qvErrNone);
  // The cast holds because TTestEngine creates no other class of session.
  return static_cast<TTestSession*>(session);
}

TTestDatabase* OpenTestDatabase(TTestSession& aSession, TqvDataDictionary* aDictionary,
                                TqvAbstractTransContext* aContext)
{
  TqvAbstractDatabase* database = nullptr;
  EXPECT_EQ(aSession.DatabaseOpen(database, u"Path", u"/test/", aContext, 2, 1, 0), qvErrNone);
  auto* test = static_cast<TTestDatabase*>(database);
  // The dictionary is attached after opening, which is early enough: cursors read it only when
  // they are created.
  if (test)
    test->Dictionary = aDictionary;
  return test;
}

TTestCursor* OpenTestCursor(TTestDatabase& aDatabase)
{
  TqvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(aDatabase.CursorOpen(cursor, u"Test", u"", 2, 1, 0, false), qvErrNone);
  return static_cast<TTestCursor*>(cursor);
}

}  // namespace quill::test
