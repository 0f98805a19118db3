// The in-process engine's cursor base and statement base: every public
// operation of TqvAbstractCursor / TqvAbstractStatement is a frame row around
// an inner `Do...` operation that the concrete cursors (table cursor, mapping
// cursor) and the SQL statement supply.
//
// A row of the cursor frame:
//   - write rows answer the stored read-only code (10763, or 12040 for a
//     table below level 2) at once, before the time-out and the lock;
//   - RunOperation (qvsdServerEngineFrame.h): time-out start, session lock,
//     the inner part, every exception turned into the answer;
//   - read-access rows take AcquireTableAccess(read) after the lock and
//     always give it back with ReleaseTableAccess, also when the inner part
//     raised.
// Record and key filters are one filter engine or a TqvFilterEngineHub; the
// handle of a filter is its engine.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/foundation/qvsrTypes.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"

namespace quill {

class TqvDefaultValueHandler;
class TqvServerTableCursor;
class TqvValidationsHandler;

// Insert-option bits of a cursor.
inline constexpr uint8_t qvInsertSetDefault = 0x01;
inline constexpr uint8_t qvInsertSetAutoInc = 0x02;
inline constexpr uint8_t qvInsertValidate = 0x04;
// The insert is one step of the caller's open level that a failure leaves
// as it was: the table cursor takes its own steps back by hand (the record,
// its keys, a drawn auto-increment value), and where it could not (the
// table's write access still to take, record events heard, a full-text
// engine, a record lock asked for) it runs in a level of its own.
inline constexpr uint8_t qvInsertAllOrNothing = 0x08;
// Nobody reads the cursor's position after a failing insert (an SQL
// INSERT's own cursor): the path is not copied beforehand to be put back,
// and a failure leaves it at the start.
inline constexpr uint8_t qvInsertNoPathBack = 0x10;

class TqvServerBaseCursor : public TqvAbstractCursor {
  QV_CLASS(TqvServerBaseCursor)
 public:
  // The notify event the table calls on its cursors (closing a table asks
  // the cursor's owner to free it).
  using TqvTableNotifyEvent = void (*)(void* aData, TqvServerBaseCursor* aCursor);

  // aWritable False makes the cursor read-only with 10763.
  TqvServerBaseCursor(TqvAbstractDatabase* aDatabase, bool aWritable, uint32_t aTimeout);
  ~TqvServerBaseCursor() override;
  // Creates the default-value and validations handlers, makes a writable
  // cursor on a table below level 2 read-only with 12040, and sets the
  // cursor to the beginning.
  void AfterConstruction() override;

  // ---- State
  bool IsReadOnly() const noexcept { return fReadOnly; }
  TqvErrorCode GetReadOnlyError() const noexcept { return fReadOnlyError; }
  // Read-only from now on, with aError (10763 when 0).
  void SetReadOnly(TqvErrorCode aError = 0) noexcept;
  bool IsWritable() const noexcept { return fWritable; }
  uint8_t GetInsertOptions() const noexcept { return fInsertOptions; }
  bool GetForceNested() const noexcept { return fForceNested; }
  TqvLockFailureReason& GetReasons() noexcept { return fReasons; }
  TqvBaseFilterEngine* GetRecordFilter() const noexcept { return fRecordFilter; }
  TqvBaseFilterEngine* GetKeyFilter() const noexcept { return fKeyFilter; }
  // The variable that holds the record filters (one engine, a hub of them,
  // or nullptr); a mapping cursor's filter on its source reads it.
  TqvBaseFilterEngine* const* GetRecordFilterSlot() const noexcept { return &fRecordFilter; }
  // Adds an engine to the record filters (one engine, or a hub of them);
  // the engine is then a filter handle of the cursor.
  void AddRecordFilterEngine(TqvBaseFilterEngine* aEngine) { AddFilterEngine(fRecordFilter, aEngine); }
  TqvDefaultValueHandler* GetDefaultValueHandler() const noexcept { return fDefaults.get(); }
  // A table whose only rules are required fields gets its handler at the
  // first write that asks for it: most cursors only read.
  TqvValidationsHandler* GetValidationsHandler() const
  {
    if (fValidationsDeferred)
      MakeValidationsHandler();
    return fValidations.get();
  }
  uint32_t GetFilterTimeout() const noexcept { return fFilterTimeout; }
  int32_t GetFilterEvaluationDepth() const noexcept { return fFilterDepth; }

  // The table's level: the dictionary's version (writing needs 2 or more).
  virtual int32_t GetTableLevel();
  virtual void SetTableNotifyEvent(TqvTableNotifyEvent aEvent, void* aData);
  // The name of the table at the root of the cursor's table.
  virtual std::u16string GetRootTableName() = 0;
  // The state of the cursor's position (a TqvPathPosition).
  virtual uint8_t GetPosition() = 0;
  // Calls the notify event with this cursor when one is set and the cursor
  // is not being destroyed.
  void FireTableNotifyEvent();
  bool HasTableNotifyEvent() const noexcept { return fNotifyEvent != nullptr; }
  virtual void BeginFilterEvaluation() { ++fFilterDepth; }
  virtual void EndFilterEvaluation() { --fFilterDepth; }
  // 12289 here.
  virtual TqvErrorCode RenameField(std::u16string_view aOldName, std::u16string_view aNewName);

  // The table cursor this is, without a class-record test; nullptr for
  // every other kind.
  virtual TqvServerTableCursor* AsTableCursor() noexcept { return nullptr; }

  // ---- Table access (the table cursor supplies them)
  virtual TqvErrorCode AcquireTableAccess(bool aWrite, bool aNoWait) = 0;
  virtual void ReleaseTableAccess() = 0;
  // The current transaction's state: 0 without a transaction, 15443 for a
  // corrupted one, 10255 after a deadlock.
  virtual TqvErrorCode CheckWriteAccess();

  // The error of a refused lock: the reasons collected (joined after the
  // standard-text marker and two carriage returns) become the thread's
  // pending error text and the list is emptied; a conflict within the
  // session answers 10254 in place of aCode.
  TqvErrorCode LockError(TqvErrorCode aCode);

  // ---- Filter time-out (milliseconds on the monotonic clock)
  void StartFilterTimeout();
  // Called for each refused record: 15444 once the filter deadline passed
  // (unless suspended), else 15461 once the operation deadline passed;
  // True with the code in aCode. The deadlines are looked at on the 1st,
  // 2nd, 4th ... 64th call after StartFilterTimeout and on every 64th after
  // that; the other calls answer False.
  bool FilterTimedOut(TqvErrorCode& aCode)
  {
    const uint32_t refusals = ++fFilterRefusals;
    if (refusals > kFilterCheckStride ? refusals % kFilterCheckStride != 0 : (refusals & (refusals - 1)) != 0)
      return false;
    return FilterDeadlinePassed(aCode);
  }
  void BeginNoFilterTimeout() noexcept { ++fNoFilterTimeout; }
  void EndNoFilterTimeout() noexcept { --fNoFilterTimeout; }

  // ---- Public operations (the frame rows)
  void ForceNestedTransactions() override { fForceNested = true; }
  TqvErrorCode SetToBegin() override;
  TqvErrorCode SetToCursor(TqvAbstractCursor* aOther) override;
  TqvErrorCode SetToEnd() override;
  TqvErrorCode LocateRecord(TqvBaseFilterDescriptor* aRecordFilter, TqvBaseFilterDescriptor* aKeyFilter,
                            bool aForward) override;
  TqvErrorCode GetBookmark(uint8_t* aBuffer, int32_t aSize) override;
  TqvErrorCode CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t& aResult) override;
  TqvErrorCode SetToBookmark(const uint8_t* aBookmark, int32_t aSize) override;
  TqvErrorCode BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue) override;
  TqvErrorCode CheckRecNoSupport() override { return qvErrNone; }
  TqvErrorCode GetRecNo(int32_t& aRecNo, bool aFlag) override;
  TqvErrorCode SetRecNo(int32_t aRecNo, bool aFlag) override;
  TqvErrorCode RecordGet(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode RecordGetNext(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode RecordGetPrior(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode RecordInsert(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode RecordModify(uint8_t* aRecord, bool aReleaseLock) override;
  TqvErrorCode RecordDelete() override;
  TqvErrorCode RecordIsLocked(uint8_t aLockType, uint8_t& aState) override;
  TqvErrorCode RecordRelLock(bool aAll) override;
  TqvErrorCode GetAutoIncValue(int64_t& aValue) override;
  TqvErrorCode SetAutoIncValue(int64_t aValue) override;
  TqvErrorCode AddFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle) override;
  TqvErrorCode SetFilterTimeout(uint32_t aTimeout) override;
  TqvErrorCode ActivateFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode DeactivateFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode RemoveFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode SwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition) override;
  TqvErrorCode GetIndexID(int32_t& aNumber) override;
  TqvErrorCode SetToKey(uint8_t aMode, int32_t aFieldCount, const uint8_t* aKey, bool aIsKey,
                        int32_t aPartialLength) override;
  TqvErrorCode RecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall, bool aForward,
                               uint8_t* aRecord, const uint8_t* aKey, bool aIsKey) override;
  TqvErrorCode RecordGetForKeyWithBookmark(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall,
                                           bool aForward, uint8_t* aRecord, const uint8_t* aKey, bool aIsKey,
                                           uint8_t* aBookmark, int32_t aBookmarkSize,
                                           TqvErrorCode& aBookmarkCode) override;
  TqvErrorCode ResetRange() override;
  TqvErrorCode SetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive,
                        const uint8_t* aEndKey, bool aEndIsKey, int32_t aEndPartialLength, int32_t aEndFieldCount,
                        bool aStartInclusive, const uint8_t* aStartKey, bool aStartIsKey) override;
  TqvErrorCode CompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult, const uint8_t* aKeyB,
                           bool aBIsKey, const uint8_t* aKeyA, bool aAIsKey) override;
  TqvErrorCode AddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle) override;
  TqvErrorCode ActivateKeyFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode DeactivateKeyFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode RemoveKeyFilter(TqvBaseFilterEngine* aHandle) override;
  void LeaveBookmarksOpen(bool aOpen) noexcept override { fOpenBookmarks = aOpen; }
  void SealBookmark(uint8_t* aBookmark, int32_t aSize) noexcept override;
  TqvErrorCode RecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions, bool aForward,
                                int32_t aMaxRecords, platform::TStream* aStream) override;
  TqvErrorCode RecordInsertBatch(platform::TStream* aStream) override;
  TqvErrorCode CopyRecords(TqvAbstractCursor* aDestination, uint8_t aBlobMode, int32_t aCommitEvery) override;
  TqvErrorCode CopyRecordsEx(TqvAbstractCursor* aDestination, uint8_t aBlobMode, bool aValidate,
                             int32_t aCommitEvery) override;
  TqvErrorCode DeleteRecords() override;
  TqvErrorCode BlobCreate(int32_t aField, TqvBlobNr& aBlobNr) override;
  TqvErrorCode BlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr, std::u16string_view aFileName) override;
  TqvErrorCode BlobFree(int32_t aField, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobRead(int32_t aField, uint32_t aOffset, bool aCachedView, platform::TStream* aStream,
                        uint32_t aLength, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount, const void* aBuffer,
                         TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr) override;
  TqvErrorCode GetStreamNames(platform::TStringList& aList) override;
  TqvErrorCode WriteStream(std::u16string_view aName, platform::TStream* aStream) override;
  TqvErrorCode ReadStream(std::u16string_view aName, platform::TStream* aStream) override;
  TqvErrorCode DeleteStream(std::u16string_view aName) override;
  TqvErrorCode IsTableLocked(uint8_t aLockType, uint8_t& aState) override;
  TqvErrorCode LockTable(uint8_t aLockType) override;
  TqvErrorCode UnlockTable(uint8_t aLockType, bool aAll) override;
  TqvErrorCode Clone(uint8_t aOpenMode, TqvAbstractCursor*& aCursor) override;
  TqvErrorCode ChangePassword(std::u16string_view aNewPassword) override;
  TqvErrorCode GetRecordCount(int32_t& aCount) override;
  TqvErrorCode GetRecordCountAsync(TqvAbstractTaskInfo*& aTask) override;
  TqvErrorCode GetRecordCountEx(uint8_t aMode, int32_t& aCount, bool aEstimate) override;

  // ---- Inner operations, in the order of the public ones
  virtual TqvErrorCode DoSetToBegin() = 0;
  virtual TqvErrorCode DoSetToCursor(TqvAbstractCursor* aOther) = 0;
  virtual TqvErrorCode DoSetToEnd() = 0;
  // aRecordFilter / aKeyFilter are active engines or nullptr.
  virtual TqvErrorCode DoLocateRecord(TqvBaseFilterEngine* aRecordFilter, TqvBaseFilterEngine* aKeyFilter,
                                      bool aForward) = 0;
  virtual TqvErrorCode DoGetBookmarkSize(int32_t& aSize) = 0;
  virtual TqvErrorCode DoGetBookmark(uint8_t* aBuffer, int32_t aSize) = 0;
  // The bookmark with its checksum left open where the cursor can (see
  // LeaveBookmarksOpen); DoGetBookmark here.
  virtual TqvErrorCode DoGetOpenBookmark(uint8_t* aBuffer, int32_t aSize) { return DoGetBookmark(aBuffer, aSize); }
  virtual TqvErrorCode DoCompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                          int32_t& aResult) = 0;
  virtual TqvErrorCode DoSetToBookmark(const uint8_t* aBookmark, int32_t aSize) = 0;
  virtual TqvErrorCode DoBookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue) = 0;
  virtual TqvErrorCode DoGetRecNo(int32_t& aRecNo, bool aFlag) = 0;
  virtual TqvErrorCode DoSetRecNo(int32_t aRecNo, bool aFlag) = 0;
  virtual TqvErrorCode DoRecordGet(uint8_t aLockType, uint8_t* aRecord) = 0;
  virtual TqvErrorCode DoRecordGetNext(uint8_t aLockType, uint8_t* aRecord) = 0;
  virtual TqvErrorCode DoRecordGetPrior(uint8_t aLockType, uint8_t* aRecord) = 0;
  virtual TqvErrorCode DoRecordInsert(uint8_t aLockType, uint8_t aInsertOptions, uint8_t* aRecord) = 0;
  virtual TqvErrorCode DoRecordModify(uint8_t* aRecord, bool aReleaseLock) = 0;
  virtual TqvErrorCode DoRecordDelete() = 0;
  virtual TqvErrorCode DoRecordIsLocked(uint8_t aLockType, uint8_t& aState) = 0;
  virtual TqvErrorCode DoRecordRelLock(bool aAll) = 0;
  virtual TqvErrorCode DoGetAutoIncValue(int64_t& aValue) = 0;
  virtual TqvErrorCode DoSetAutoIncValue(int64_t aValue) = 0;
  // The fields source of the cursor's current key (key filters read it).
  virtual IqvFieldsSource* GetKeyFieldsSource() = 0;
  // A key filter engine over GetKeyFieldsSource, kept with the key filters.
  virtual TqvErrorCode DoAddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle);
  virtual TqvErrorCode DoSwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition) = 0;
  virtual TqvErrorCode DoGetIndexID(int32_t& aNumber) = 0;
  virtual TqvErrorCode DoSetToKey(uint8_t aMode, int32_t aFieldCount, const uint8_t* aKey, bool aIsKey,
                                  int32_t aPartialLength) = 0;
  virtual TqvErrorCode DoRecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall,
                                         bool aForward, uint8_t* aRecord, const uint8_t* aKey, bool aIsKey) = 0;
  virtual TqvErrorCode DoResetRange() = 0;
  virtual TqvErrorCode DoSetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive,
                                  const uint8_t* aEndKey, bool aEndIsKey, int32_t aEndPartialLength,
                                  int32_t aEndFieldCount, bool aStartInclusive, const uint8_t* aStartKey,
                                  bool aStartIsKey) = 0;
  virtual TqvErrorCode DoCompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult,
                                     const uint8_t* aKeyB, bool aBIsKey, const uint8_t* aKeyA, bool aAIsKey) = 0;
  // The batch read of RecordGetBatchEx (in read access), made of the
  // cursor's own record steps, bookmarks and BLOB reads, so that every
  // cursor offers it (qvsrServerBaseCursorBatch.cpp, where the stream is
  // described): entries of the records from the position on, until
  // aMaxBytes (the stream's size, header included) or aMaxRecords (below 1:
  // no limit) is reached or a step fails; the step's code is the stream's
  // status. 0, or 15444 when the filter timed out before the first entry.
  virtual TqvErrorCode DoRecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions, bool aForward,
                                          int32_t aMaxRecords, platform::TStream* aStream);
  virtual TqvErrorCode DoRecordInsertBatch(platform::TStream* aStream) = 0;
  virtual TqvErrorCode DoCopyRecords(TqvAbstractCursor* aDestination, uint8_t aBlobMode, bool aValidate,
                                     int32_t aCommitEvery) = 0;
  virtual TqvErrorCode DoDeleteRecords() = 0;
  virtual TqvErrorCode DoBlobCreate(int32_t aField, TqvBlobNr& aBlobNr) = 0;
  virtual TqvErrorCode DoBlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr, std::u16string_view aFileName) = 0;
  virtual TqvErrorCode DoBlobFree(int32_t aField, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode DoBlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode DoBlobRead(int32_t aField, uint32_t aOffset, bool aCachedView, platform::TStream* aStream,
                                  uint32_t aLength, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode DoBlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount, const void* aBuffer,
                                   TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode DoBlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode DoBlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode DoBlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr) = 0;
  // The inner BLOB operations without a public row (the SQL engine, the
  // server tasks and the mappers call them).
  virtual TqvErrorCode DoBlobCreateLink(int32_t aField, TqvBlobNr& aBlobNr, TqvBlobNr aLinkedBlobNr,
                                        std::u16string_view aTableName) = 0;
  virtual TqvErrorCode DoBlobCopyFromCursor(TqvServerBaseCursor* aSource, int32_t aField, int64_t aByteLimit,
                                            TqvBlobNr& aNewBlobNr, int32_t aSourceField, TqvBlobNr aSourceBlobNr) = 0;
  virtual TqvErrorCode DoBlobCopyFromCursorEx(TqvServerBaseCursor* aSource, int64_t aByteLimit,
                                              TqvBlobNr aDestBlobNr, TqvBlobNr aSourceBlobNr) = 0;
  virtual TqvErrorCode DoBlobGetExternalName(int32_t aField, std::u16string& aName, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode DoGetStreamNames(platform::TStringList& aList) = 0;
  virtual TqvErrorCode DoWriteStream(std::u16string_view aName, platform::TStream* aStream) = 0;
  virtual TqvErrorCode DoReadStream(std::u16string_view aName, platform::TStream* aStream) = 0;
  virtual TqvErrorCode DoDeleteStream(std::u16string_view aName) = 0;
  // aState 0 none, 1 this cursor, 2 other cursors only.
  virtual TqvErrorCode DoIsTableLocked(uint8_t aLockType, uint8_t& aState) = 0;
  virtual TqvErrorCode DoLockTable(uint8_t aLockType) = 0;
  virtual TqvErrorCode DoUnlockTable(uint8_t aLockType, bool aAll) = 0;
  virtual TqvErrorCode DoClone(uint8_t aOpenMode, bool aAnyMode, TqvAbstractCursor*& aCursor) = 0;
  virtual TqvErrorCode DoChangePassword(std::u16string_view aNewPassword) = 0;
  // The password the cursor's table was opened with (empty when none).
  virtual std::u16string GetTablePassword() = 0;
  virtual TqvErrorCode DoGetRecordCount(uint8_t aMode, int32_t& aCount, bool aEstimate) = 0;
  // Every record of the range (storage order without index), forward or
  // backward, through the record and key filters to the callbacks (answers
  // as the index engines' iterations take them); read into aRecord when it
  // is given. Runs under read access; a failure raises.
  virtual void ForEachRecord(uint8_t* aRecord, bool aBackward, void* aContext,
                             const TqvRecordCallback& aRecordCallback, const TqvKeyCallback& aKeyCallback) = 0;
  // The keys of the range counted without reading a record; false (nothing
  // counted) where only the records can tell (no index, a filter).
  virtual bool CountRangeKeys(int64_t& aCount)
  {
    aCount = 0;
    return false;
  }
  // A free slot: answers 0, nothing calls it.
  virtual TqvErrorCode ReservedHook(void* aFirst, void* aSecond) { return qvErrNone; }

  // Frees the record and key filters and the two handlers.
  void ReleaseResources() override;
  // The insert options "INSERT_OPTIONS_SETDEFAULT", "..._SETAUTOINC" and
  // "..._VALIDATE" (set when the value is "True", letter case ignored).
  void OptionChanged(std::u16string_view aName, std::u16string_view aValue) override;

 protected:
  // GetFieldValue reads BLOBs through DoBlobGetLength and DoBlobRead.
  TqvErrorCode FieldBlobLength(int32_t aField, uint32_t& aLength, TqvBlobNr aBlobNr) override
  {
    return DoBlobGetLength(aField, aLength, false, aBlobNr);
  }
  TqvErrorCode FieldBlobRead(int32_t aField, platform::TStream* aStream, uint32_t aLength, TqvBlobNr aBlobNr) override
  {
    return DoBlobRead(aField, 0, false, aStream, aLength, aBlobNr);
  }
  // Adds an engine to the key filters (the clone of a count takes them).
  void AddKeyFilterEngine(TqvBaseFilterEngine* aEngine) { AddFilterEngine(fKeyFilter, aEngine); }
  // The bookmark a batch, a search or an insert hands out: open while the
  // caller asked for open ones.
  TqvErrorCode HandedBookmark(uint8_t* aBuffer, int32_t aSize)
  {
    return fOpenBookmarks ? DoGetOpenBookmark(aBuffer, aSize) : DoGetBookmark(aBuffer, aSize);
  }
  // Bookmarks are handed out open (LeaveBookmarksOpen).
  bool BookmarksOpen() const noexcept { return fOpenBookmarks; }

 private:
  // The deferred validations handler, made now.
  void MakeValidationsHandler() const;
  // A frame row; aReadAccess brackets the inner part with the table's read
  // access.
  template <class F>
  TqvErrorCode Row(bool aReadAccess, F&& aInner) noexcept;
  template <class F>
  TqvErrorCode WriteRow(F&& aInner) noexcept
  {
    if (fReadOnly)
      return fReadOnlyError;
    return Row(false, std::forward<F>(aInner));
  }
  // Filters: one engine or a hub in aSlot.
  static void AddFilterEngine(TqvBaseFilterEngine*& aSlot, TqvBaseFilterEngine* aEngine);
  TqvErrorCode NewFilter(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aSource, TqvBaseFilterEngine*& aSlot,
                         TqvBaseFilterEngine*& aHandle);
  static TqvErrorCode ActivateIn(TqvBaseFilterEngine* aSlot, TqvBaseFilterEngine* aHandle, bool aActive);
  static TqvErrorCode RemoveFrom(TqvBaseFilterEngine*& aSlot, TqvBaseFilterEngine* aHandle);
  static void FreeFilters(TqvBaseFilterEngine*& aSlot) noexcept;

  bool fWritable;
  bool fReadOnly;
  TqvErrorCode fReadOnlyError = qvErrTableReadOnly;
  bool fForceNested = false;
  uint8_t fInsertOptions = qvInsertSetDefault | qvInsertSetAutoInc | qvInsertValidate;
  TqvTableNotifyEvent fNotifyEvent = nullptr;
  void* fNotifyData = nullptr;
  TqvLockFailureReason fReasons;
  int32_t fFilterDepth = 0;
  std::unique_ptr<TqvDefaultValueHandler> fDefaults;
  mutable std::unique_ptr<TqvValidationsHandler> fValidations;
  // Set while the handler of a table with required fields alone is still
  // to be made (GetValidationsHandler).
  mutable bool fValidationsDeferred = false;
  TqvBaseFilterEngine* fRecordFilter = nullptr;
  TqvBaseFilterEngine* fKeyFilter = nullptr;
  uint32_t fFilterTimeout = 500;
  uint64_t fFilterDeadline = 0;
  int32_t fNoFilterTimeout = 0;
  // FilterTimedOut's look at the deadlines.
  bool FilterDeadlinePassed(TqvErrorCode& aCode);
  // Refusals since StartFilterTimeout; FilterTimedOut looks at the clock on
  // powers of two of it and then on every kFilterCheckStride-th.
  static constexpr uint32_t kFilterCheckStride = 64;
  uint32_t fFilterRefusals = 0;
  bool fOpenBookmarks = false;
};

// The SQL statement base: Prepare, Exec, SetParams and GetParams are frame
// rows around DoPrepare, DoExec, DoSetParams and DoGetParams.
class TqvServerStatement : public TqvAbstractStatement {
  QV_CLASS(TqvServerStatement)
 public:
  using TqvAbstractStatement::TqvAbstractStatement;

  TqvErrorCode Prepare(uint8_t aKind, const TqvWideString& aText, platform::TStream* aErrors) override;
  // Clears the direct-execution flag first.
  TqvErrorCode Exec(TqvAbstractCursor*& aCursor, uint8_t aLiveMode, platform::TStream* aResult) override;
  TqvErrorCode SetParams(TqvSqlParamList* aParams, platform::TStream* aErrors) override;
  TqvErrorCode GetParams(TqvSqlParamList* aParams, platform::TStream* aOutput) override;

  // Set by the database's direct execution.
  bool GetDirectExecution() const noexcept { return fDirectExecution; }
  void SetDirectExecution(bool aValue) noexcept { fDirectExecution = aValue; }

  virtual TqvErrorCode DoPrepare(uint8_t aKind, const TqvWideString& aText, platform::TStream* aErrors) = 0;
  virtual TqvErrorCode DoExec(TqvAbstractCursor*& aCursor, uint8_t aLiveMode, platform::TStream* aResult) = 0;
  virtual TqvErrorCode DoSetParams(TqvSqlParamList* aParams, platform::TStream* aErrors) = 0;
  virtual TqvErrorCode DoGetParams(TqvSqlParamList* aParams, platform::TStream* aOutput) = 0;

 private:
  bool fDirectExecution = false;
};

}  // namespace quill
