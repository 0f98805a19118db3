// Concrete doubles of the abstract server objects for the server tests: an
// engine that opens sessions, sessions that create transaction contexts and
// databases, databases that open cursors and allocate statements, and task
// records. Operations the tests do not drive answer 12289. Each double
// records its destruction in a shared log, and the cursor serves BLOBs from
// memory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/server/qvsdServerEngine.h"

namespace quill::test {

// Names of freed objects, in order.
using TFreeLog = std::vector<std::string>;

// The root of the tree of doubles: sessions come from here, and the other objects from them. Each
// object copies the log pointer from its parent when it is opened, so a Log set later does not
// reach objects that already exist. The engine has no recording destructor and therefore does not
// appear in the log itself.
class TTestEngine : public TqvBaseServerEngine {
  QV_COMPONENT(TTestEngine)
 public:
  // Without an owner the engine belongs to its creator; StartTestEngine hands it out in a
  // TEnginePtr.
  explicit TTestEngine(platform::TComponent* aOwner = nullptr) : TqvBaseServerEngine(aOwner) {}
  const platform::TExceptionClass& GetServerExceptionClass() const override
  {
    return EqvServerEngineException::ClassInfo;
  }
  // The same ID for each test engine, so it cannot tell two of them apart.
  void GetServerID(platform::TGUID& aID) override { aID = {}; }
  void ReadServerName(std::u16string& aName) override { aName = u"Test"; }
  TqvErrorCode SessionOpenEx(TqvAbstractSession*& aSession, std::u16string_view aUserName,
                             std::u16string_view aPassword, std::u16string_view aClientName, uint32_t aTimeout,
                             int32_t aClientVersion) override;

  // Overwritten by each SessionOpenEx; 0 until the first one.
  int32_t LastClientVersion = 0;
  // Not owned. The list has to outlive the engine, because sessions freed when it stops still
  // write to it.
  TFreeLog* Log = nullptr;
  std::string Name;
};

// Creates databases and transaction contexts and refuses the rest, so a test that strays into
// aliases or passwords gets an error code instead of a silent success. The constructors are
// inherited; Log and Name are filled in after construction.
class TTestSession : public TqvAbstractSession {
  QV_CLASS(TTestSession)
 public:
  using TqvAbstractSession::TqvAbstractSession;
  // This body runs before the base class destructor, so the name is logged ahead of the base
  // class's own clean-up.
  ~TTestSession() override;

  TqvErrorCode AliasAdd(std::u16string_view, std::u16string_view, bool) override { return qvErrNotSupported; }
  TqvErrorCode AliasDelete(std::u16string_view) override { return qvErrNotSupported; }
  TqvErrorCode AliasModify(std::u16string_view, std::u16string_view, std::u16string_view, bool) override
  {
    return qvErrNotSupported;
  }
  // Refused calls do not touch their out parameters; look at the code before using the list.
  TqvErrorCode AliasGetList(platform::TStringList&) override { return qvErrNotSupported; }
  TqvErrorCode AliasGetPath(std::u16string_view, std::u16string&) override { return qvErrNotSupported; }
  TqvErrorCode PasswordAdd(std::u16string_view) override { return qvErrNotSupported; }
  TqvErrorCode PasswordRemove(std::u16string_view) override { return qvErrNotSupported; }
  TqvErrorCode PasswordRemoveAll() override { return qvErrNotSupported; }
  TqvErrorCode CloseInactiveFolders() override { return qvErrNotSupported; }
  TqvErrorCode CloseInactiveTables() override { return qvErrNotSupported; }
  // Kind and path are not looked at: a new test database.
  TqvErrorCode DatabaseOpen(TqvAbstractDatabase*& aDatabase, std::u16string_view aKind,
                            std::u16string_view aNameOrPath, TqvAbstractTransContext* aTransContext,
                            uint8_t aOpenMode, uint8_t aShareMode, uint32_t aTimeout) override;
  // The new context can be handed to DatabaseOpen, which passes it on to the database it creates.
  TqvErrorCode TransContextCreate(TqvAbstractTransContext*& aContext, uint32_t aTimeout) override;
  TqvErrorCode GetRegisteredClassNames(int32_t, platform::TStringList&) override { return qvErrNotSupported; }

  // A public operation of the session whose inner part is aInner.
  TqvErrorCode Probe(const std::function<TqvErrorCode()>& aInner)
  {
    // Goes through RunOperation, while DatabaseOpen and TransContextCreate use RunUnlocked; a test
    // of how the session handles an operation has to come this way.
    return RunOperation([&] { return aInner(); });
  }

  // Filled in by SessionOpenEx; a session that a test creates directly has no log and records
  // nothing.
  TFreeLog* Log = nullptr;
  std::string Name;
};

// A context with no transaction behind it: the test sets the level that is reported, and rollbacks
// are only counted. Server code can thus be watched asking for the level or rolling back without
// any table being changed.
class TTestTransContext : public TqvAbstractTransContext {
  QV_CLASS(TTestTransContext)
 public:
  using TqvAbstractTransContext::TqvAbstractTransContext;
  ~TTestTransContext() override;

  TqvErrorCode StartTransaction(bool, bool) override { return qvErrNotSupported; }
  TqvErrorCode StartTransactionWith(bool, bool, std::span<TqvAbstractCursor* const>) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode Commit() override { return qvErrNotSupported; }
  TqvErrorCode Rollback() override { return qvErrNotSupported; }
  TqvErrorCode CorruptTransaction() override { return qvErrNotSupported; }
  // Answers Level as the test last set it. The refused start, commit and rollback calls leave it
  // alone.
  TqvErrorCode TransactionGetLevel(int32_t& aLevel) override
  {
    aLevel = Level;
    return qvErrNone;
  }
  // Does not reset Level: a context with Level 2 still answers 2 afterwards.
  void RollbackAll() override { ++RolledBackAll; }

  int32_t Level = 0;
  // Counts the calls, so a test can tell a single RollbackAll from a repeated one.
  int RolledBackAll = 0;
  TFreeLog* Log = nullptr;
  std::string Name;
};

class TTestCursor;
class TTestStatement;

// Works without table files: cursors get a dictionary from memory, and calls that would touch
// tables are refused. Cursors and statements are created inside RunOperation, so they pass through
// the base class's operation handling like any other public call, and they take over the
// database's log.
class TTestDatabase : public TqvAbstractDatabase {
  QV_CLASS(TTestDatabase)
 public:
  using TqvAbstractDatabase::TqvAbstractDatabase;
  ~TTestDatabase() override;

  TqvErrorCode TableCreate(bool, std::u16string_view, std::u16string_view, TqvDataDictionary*, uint8_t, bool) override
  {
    return qvErrNotSupported;
  }
  // The task reference is not written, here or in the other refused calls that have one, so a
  // caller that tests the pointer has to start it at nullptr.
  TqvErrorCode TablePack(std::u16string_view, std::u16string_view, TqvAbstractTaskInfo*&) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableCopy(std::u16string_view, std::u16string_view, TqvAbstractDatabase*,
                         TqvAbstractTaskInfo*&) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableRebuildIndex(std::u16string_view, std::u16string_view, std::u16string_view, int32_t,
                                 TqvAbstractTaskInfo*&) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableRestructure(std::u16string_view, std::u16string_view, TqvDataDictionary*, platform::TObject*,
                                bool, TqvAbstractTaskInfo*&) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableAddIndex(std::u16string_view, std::u16string_view, TqvIndexDescriptor*, bool) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableDropIndex(std::u16string_view, std::u16string_view, std::u16string_view, int32_t) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableRename(std::u16string_view, std::u16string_view, std::u16string_view) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableRecover(std::u16string_view, std::u16string_view, TqvAbstractTaskInfo*&) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableDelete(std::u16string_view, std::u16string_view) override { return qvErrNotSupported; }
  TqvErrorCode TableEmpty(std::u16string_view, std::u16string_view) override { return qvErrNotSupported; }
  TqvErrorCode TableChangePassword(std::u16string_view, std::u16string_view, std::u16string_view) override
  {
    return qvErrNotSupported;
  }
  // The bool is left as the caller set it; only the returned code says that there was no answer.
  TqvErrorCode TableExists(std::u16string_view, std::u16string_view, bool&, bool) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableGetDictionary(std::u16string_view, std::u16string_view, TqvDataDictionary*) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode TableGetList(platform::TStringList&) override { return qvErrNotSupported; }
  TqvErrorCode TableGetAutoIncValue(std::u16string_view, std::u16string_view, int64_t&) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode GetChangedTables(platform::TStringList&) override { return qvErrNotSupported; }
  // A test cursor over the database's dictionary (names are not looked at).
  TqvErrorCode CursorOpen(TqvAbstractCursor*& aCursor, std::u16string_view aTableName, std::u16string_view aPassword,
                          uint8_t aOpenMode, uint8_t aShareMode, uint32_t aTimeout, bool aAllowSystemTables) override;
  // The statement refuses Prepare and Exec, so what a test can follow is its creation, its place
  // under the database and its destruction.
  TqvErrorCode StatementAlloc(TqvAbstractStatement*& aStatement, uint32_t aTimeout) override;
  TqvErrorCode StatementExecDirect(uint32_t, uint8_t, const TqvWideString&, platform::TStream*, TqvSqlParamList*,
                                   platform::TStream*, TqvAbstractCursor*&, uint8_t, platform::TStream*,
                                   platform::TStream*, int32_t&) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode GetFreeDiskSpace(int64_t&) override { return qvErrNotSupported; }
  // A constant, whatever path DatabaseOpen was given. OpenTestDatabase passes the same text, so
  // the two agree there.
  TqvErrorCode GetPath(std::u16string& aPath) override
  {
    aPath = u"/test/";
    return qvErrNone;
  }

  // A public operation of the database whose inner part is aInner.
  TqvErrorCode Probe(const std::function<TqvErrorCode()>& aInner)
  {
    // Lets code that knows nothing of the server run as a database operation. The storage timeout
    // test walks a table file in aInner and expects qvErrTimeout from here once the session is
    // marked failed.
    return RunOperation([&] { return aInner(); });
  }

  // The table of its cursors; set before cursors are opened.
  TqvDataDictionary* Dictionary = nullptr;
  TFreeLog* Log = nullptr;
  std::string Name;
};

// Describes its table from a dictionary, notes the filters it is given and reads BLOBs from a map;
// moving, reading records and locking are refused. A test fills Blobs before it drives the BLOB
// calls and looks into AddedFilters after the filter calls.
class TTestCursor : public TqvAbstractCursor {
  QV_CLASS(TTestCursor)
 public:
  // Takes the concrete database class because Dictionary exists only there. The pointer is copied
  // at this moment, so giving the database another dictionary later does not change cursors that
  // are already open.
  TTestCursor(TTestDatabase* aDatabase, uint32_t aTimeout)
      : TqvAbstractCursor(aDatabase, aTimeout), fDictionary(aDatabase->Dictionary)
  {
  }
  ~TTestCursor() override;

  // GetTableDescriptor answers the same object. Both give nullptr when the database had no
  // dictionary as the cursor was created.
  TqvDataDictionary* GetDictionary() override { return fDictionary; }
  TqvBaseTableDescriptor* GetTableDescriptor() override;
  // Fixed, because CursorOpen drops the name it is given; OpenTestCursor asks for the same one.
  std::u16string GetTableName() override { return u"Test"; }

  TqvErrorCode SetToBegin() override { return qvErrNotSupported; }
  TqvErrorCode SetToCursor(TqvAbstractCursor*) override { return qvErrNotSupported; }
  TqvErrorCode SetToEnd() override { return qvErrNotSupported; }
  TqvErrorCode LocateRecord(TqvBaseFilterDescriptor*, TqvBaseFilterDescriptor*, bool) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode GetBookmark(uint8_t*, int32_t) override { return qvErrNotSupported; }
  TqvErrorCode CompareBookmarks(const uint8_t*, const uint8_t*, int32_t&) override { return qvErrNotSupported; }
  TqvErrorCode SetToBookmark(const uint8_t*, int32_t) override { return qvErrNotSupported; }
  TqvErrorCode BookmarkToVariant(const uint8_t*, int32_t, platform::Variant&) override { return qvErrNotSupported; }
  // Succeeds although GetRecNo and SetRecNo are refused, so passing this check promises nothing
  // about those two.
  TqvErrorCode CheckRecNoSupport() override { return qvErrNone; }
  TqvErrorCode GetRecNo(int32_t&, bool) override { return qvErrNotSupported; }
  TqvErrorCode SetRecNo(int32_t, bool) override { return qvErrNotSupported; }
  // Neither this nor the other refused record calls write to the buffer; it keeps what the caller
  // put there.
  TqvErrorCode RecordGet(uint8_t, uint8_t*) override { return qvErrNotSupported; }
  TqvErrorCode RecordGetNext(uint8_t, uint8_t*) override { return qvErrNotSupported; }
  TqvErrorCode RecordGetPrior(uint8_t, uint8_t*) override { return qvErrNotSupported; }
  TqvErrorCode RecordInsert(uint8_t, uint8_t*) override { return qvErrNotSupported; }
  TqvErrorCode RecordModify(uint8_t*, bool) override { return qvErrNotSupported; }
  TqvErrorCode RecordDelete() override { return qvErrNotSupported; }
  TqvErrorCode RecordIsLocked(uint8_t, uint8_t&) override { return qvErrNotSupported; }
  TqvErrorCode RecordRelLock(bool) override { return qvErrNotSupported; }
  TqvErrorCode GetAutoIncValue(int64_t&) override { return qvErrNotSupported; }
  TqvErrorCode SetAutoIncValue(int64_t) override { return qvErrNotSupported; }
  // Keeps the descriptor's class name; the handle stays nullptr.
  TqvErrorCode AddFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle) override;
  TqvErrorCode SetFilterTimeout(uint32_t) override { return qvErrNotSupported; }
  TqvErrorCode ActivateFilter(TqvBaseFilterEngine*) override { return qvErrNotSupported; }
  TqvErrorCode DeactivateFilter(TqvBaseFilterEngine*) override { return qvErrNotSupported; }
  TqvErrorCode RemoveFilter(TqvBaseFilterEngine*) override { return qvErrNotSupported; }
  TqvErrorCode SwitchToIndex(std::u16string_view, int32_t, bool) override { return qvErrNotSupported; }
  TqvErrorCode GetIndexID(int32_t&) override { return qvErrNotSupported; }
  TqvErrorCode SetToKey(uint8_t, int32_t, const uint8_t*, bool, int32_t) override { return qvErrNotSupported; }
  TqvErrorCode RecordGetForKey(int32_t, int32_t, bool, bool, uint8_t*, const uint8_t*, bool) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode ResetRange() override { return qvErrNotSupported; }
  TqvErrorCode SetRange(int32_t, int32_t, bool, const uint8_t*, bool, int32_t, int32_t, bool, const uint8_t*,
                        bool) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode CompareKeys(int32_t, int32_t, int32_t&, const uint8_t*, bool, const uint8_t*, bool) override
  {
    return qvErrNotSupported;
  }
  // Adds to the same list as AddFilter, so the list shows the order of the calls across both
  // kinds.
  TqvErrorCode AddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle) override;
  TqvErrorCode ActivateKeyFilter(TqvBaseFilterEngine*) override { return qvErrNotSupported; }
  TqvErrorCode DeactivateKeyFilter(TqvBaseFilterEngine*) override { return qvErrNotSupported; }
  TqvErrorCode RemoveKeyFilter(TqvBaseFilterEngine*) override { return qvErrNotSupported; }
  TqvErrorCode RecordGetBatchEx(int32_t, TqvRecordGetBatchExOptions, bool, int32_t, platform::TStream*) override
  {
    return qvErrNotSupported;
  }
  TqvErrorCode RecordInsertBatch(platform::TStream*) override { return qvErrNotSupported; }
  TqvErrorCode CopyRecords(TqvAbstractCursor*, uint8_t, int32_t) override { return qvErrNotSupported; }
  TqvErrorCode CopyRecordsEx(TqvAbstractCursor*, uint8_t, bool, int32_t) override { return qvErrNotSupported; }
  TqvErrorCode DeleteRecords() override { return qvErrNotSupported; }
  // BLOBs cannot be made through the cursor; the test puts them into Blobs under numbers of its
  // choice.
  TqvErrorCode BlobCreate(int32_t, TqvBlobNr&) override { return qvErrNotSupported; }
  TqvErrorCode BlobCreateFile(int32_t, TqvBlobNr&, std::u16string_view) override { return qvErrNotSupported; }
  TqvErrorCode BlobFree(int32_t, TqvBlobNr) override { return qvErrNotSupported; }
  TqvErrorCode BlobFreeIfEmpty(int32_t, TqvBlobNr) override { return qvErrNotSupported; }
  // From Blobs; an unknown number answers 11896.
  TqvErrorCode BlobRead(int32_t aField, uint32_t aOffset, bool aCachedView, platform::TStream* aStream,
                        uint32_t aLength, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobWrite(int32_t, uint32_t, uint32_t, const void*, TqvBlobNr) override { return qvErrNotSupported; }
  TqvErrorCode BlobTruncate(int32_t, uint32_t, TqvBlobNr) override { return qvErrNotSupported; }
  // Only the BLOB number decides; the field and the cached view flag are not looked at.
  TqvErrorCode BlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobIsCached(int32_t, bool&, TqvBlobNr) override { return qvErrNotSupported; }
  TqvErrorCode GetStreamNames(platform::TStringList&) override { return qvErrNotSupported; }
  TqvErrorCode WriteStream(std::u16string_view, platform::TStream*) override { return qvErrNotSupported; }
  TqvErrorCode ReadStream(std::u16string_view, platform::TStream*) override { return qvErrNotSupported; }
  TqvErrorCode DeleteStream(std::u16string_view) override { return qvErrNotSupported; }
  TqvErrorCode IsTableLocked(uint8_t, uint8_t&) override { return qvErrNotSupported; }
  TqvErrorCode LockTable(uint8_t) override { return qvErrNotSupported; }
  TqvErrorCode UnlockTable(uint8_t, bool) override { return qvErrNotSupported; }
  TqvErrorCode Clone(uint8_t, TqvAbstractCursor*&) override { return qvErrNotSupported; }
  TqvErrorCode ChangePassword(std::u16string_view) override { return qvErrNotSupported; }
  TqvErrorCode GetRecordCount(int32_t&) override { return qvErrNotSupported; }
  TqvErrorCode GetRecordCountAsync(TqvAbstractTaskInfo*&) override { return qvErrNotSupported; }
  TqvErrorCode GetRecordCountEx(uint8_t, int32_t&, bool) override { return qvErrNotSupported; }
  TqvErrorCode GetRecordCountTask(uint8_t, TqvAbstractTaskInfo*&) override { return qvErrNotSupported; }

  // A public operation of the cursor whose inner part is aInner.
  TqvErrorCode Probe(const std::function<TqvErrorCode()>& aInner)
  {
    // Takes the same route as the filter and BLOB calls above, with the test's own code as the
    // inner part.
    return RunOperation([&] { return aInner(); });
  }

  // Each vector is the whole content of one BLOB. A number with an empty vector is a BLOB of
  // length 0, whereas an absent number is an error.
  std::map<TqvBlobNr, std::vector<uint8_t>> Blobs;
  // Only grows: RemoveFilter and RemoveKeyFilter are refused and take nothing out.
  std::vector<std::u16string> AddedFilters;
  TFreeLog* Log = nullptr;
  std::string Name;

 private:
  // Not owned; the test keeps the dictionary alive for as long as the cursor may be asked for it.
  TqvDataDictionary* fDictionary;
};

// Has a lifetime and a log entry but runs no SQL; parameters are refused in both directions as
// well.
class TTestStatement : public TqvAbstractStatement {
  QV_CLASS(TTestStatement)
 public:
  using TqvAbstractStatement::TqvAbstractStatement;
  ~TTestStatement() override;
  TqvErrorCode Prepare(uint8_t, const TqvWideString&, platform::TStream*) override { return qvErrNotSupported; }
  TqvErrorCode Exec(TqvAbstractCursor*&, uint8_t, platform::TStream*) override { return qvErrNotSupported; }
  TqvErrorCode SetParams(TqvSqlParamList*, platform::TStream*) override { return qvErrNotSupported; }
  TqvErrorCode GetParams(TqvSqlParamList*, platform::TStream*) override { return qvErrNotSupported; }
  TFreeLog* Log = nullptr;
  std::string Name;
};

// A task that ends only by being cancelled. No other double creates one, so a test makes it and
// sets Log and Name itself; without a Log its destruction is not recorded.
class TTestTaskInfo : public TqvAbstractTaskInfo {
  QV_CLASS(TTestTaskInfo)
 public:
  using TqvAbstractTaskInfo::TqvAbstractTaskInfo;
  ~TTestTaskInfo() override;
  // Answers at once and without progress, as the status is always emptied. The task counts as
  // running while Cancelled is 0 and as finished from the first Cancel on.
  TqvErrorCode GetStatus(bool& aFinished, TqvTaskStatus& aStatus) override
  {
    aFinished = Cancelled > 0;
    aStatus = {};
    return qvErrNone;
  }
  TqvErrorCode Cancel() override
  {
    ++Cancelled;
    return qvErrNone;
  }
  // A counter instead of a flag: after two Cancel calls it is 2, and the task stays finished.
  int Cancelled = 0;
  TFreeLog* Log = nullptr;
  std::string Name;
};

// Frees a server object or engine component through Free().
struct TFreeServerObject {
  // The default deleter of unique_ptr would use delete, while these objects are released through
  // Free. It takes the common base class, so it fits each of the doubles; unique_ptr does not call
  // it for a null pointer.
  void operator()(platform::TObject* aObject) const { aObject->Free(); }
};
using TEnginePtr = std::unique_ptr<TTestEngine, TFreeServerObject>;

// An engine started with a log of freed objects.
TEnginePtr StartTestEngine(TFreeLog* aLog = nullptr);
// A session of aEngine; the engine frees it when it stops.
TTestSession* OpenTestSession(TTestEngine& aEngine, std::u16string_view aUserName = {},
                              std::u16string_view aClientAddress = {});
// A database of the session with an own transaction context.
TTestDatabase* OpenTestDatabase(TTestSession& aSession, TqvDataDictionary* aDictionary = nullptr,
                                TqvAbstractTransContext* aContext = nullptr);
// The cursor works on the dictionary that aDatabase holds at this moment, so set another one
// before the call. A failed opening fails the test but still returns, possibly with nullptr.
TTestCursor* OpenTestCursor(TTestDatabase& aDatabase);

}  // namespace quill::test
