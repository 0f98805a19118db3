// The abstract cursor and the abstract statement of the server interface:
// what the dataset layer and the SQL engine call on a cursor over one table
// and on a SQL statement. The in-process engine implements them
// (TqvServerBaseCursor with its table and mapping cursors, TqvServerStatement
// with the SQL statement); each public operation answers a code (0 success)
// and raises nothing, by running its inner part in the public-operation
// frame (qvsdServerEngineFrame.h). Operations marked "raises" are the few
// that read fixed data or are defined to raise.
//
// A cursor or statement is made for a database with platform::Create and
// freed with Free() (or by its database, which frees its statements, then
// its cursors); it shares the database's session lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/foundation/schema/qvsdFieldsSource.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/server/qvsdServerEngineFrame.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"

namespace quill::platform {
class TStream;
class Variant;
}  // namespace quill::platform

namespace quill {

class TqvAbstractDatabase;
class TqvAbstractTaskInfo;
class TqvBaseFilterDescriptor;
class TqvBaseFilterEngine;
class TqvBaseTableDescriptor;
class TqvDataDictionary;
class TqvFieldsDescriptor;

// A cursor over one table. As IqvFieldsSource it answers for record buffers
// of its table from the table's fields descriptor (HasCursor 1, GetCursor
// the cursor, GetKeyDataOffset 0), with BLOB field values read through the
// cursor (GetFieldValue).
class TqvAbstractCursor : public TqvAbstractTimeoutObject, public IqvFieldsSource {
  QV_CLASS(TqvAbstractCursor)
 public:
  // Shares the database's lock and links itself into its cursor list.
  TqvAbstractCursor(TqvAbstractDatabase* aDatabase, uint32_t aTimeout);
  // Leaves the database's list.
  ~TqvAbstractCursor() override;
  // Counts the cursor in the engine once constructed, and out again.
  void AfterConstruction() override;
  void BeforeDestruction() override;

  TqvAbstractDatabase* GetDatabase() const noexcept { return fDatabase; }

  // ---- Table (raise)
  virtual TqvDataDictionary* GetDictionary() = 0;
  virtual TqvBaseTableDescriptor* GetTableDescriptor() = 0;
  virtual std::u16string GetTableName() = 0;
  // A field's value in a record buffer of the table. A BLOB field gives
  // Null when NULL or empty, a wide memo its text (length / 2 characters),
  // a memo its text converted from the field's code page, other BLOBs a
  // byte array with bounds 1 .. length; any other field the fields
  // descriptor's value. A failing BLOB read raises its code.
  virtual void GetFieldValue(const uint8_t* aRecord, int32_t aField, platform::Variant& aValue);
  // Raises EqvServerException 12289 ("Capability not supported.") here.
  virtual void ForceNestedTransactions();

  // ---- Positioning
  virtual TqvErrorCode SetToBegin() = 0;
  virtual TqvErrorCode SetToCursor(TqvAbstractCursor* aOther) = 0;
  virtual TqvErrorCode SetToEnd() = 0;
  virtual TqvErrorCode LocateRecord(TqvBaseFilterDescriptor* aRecordFilter, TqvBaseFilterDescriptor* aKeyFilter,
                                    bool aForward) = 0;
  virtual TqvErrorCode GetBookmark(uint8_t* aBuffer, int32_t aSize) = 0;
  virtual TqvErrorCode CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t& aResult) = 0;
  virtual TqvErrorCode SetToBookmark(const uint8_t* aBookmark, int32_t aSize) = 0;
  virtual TqvErrorCode BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue) = 0;
  virtual TqvErrorCode CheckRecNoSupport() = 0;
  virtual TqvErrorCode GetRecNo(int32_t& aRecNo, bool aFlag) = 0;
  virtual TqvErrorCode SetRecNo(int32_t aRecNo, bool aFlag) = 0;

  // ---- Records (lock types: 0 none, 1 read, 2 write)
  virtual TqvErrorCode RecordGet(uint8_t aLockType, uint8_t* aRecord) = 0;
  virtual TqvErrorCode RecordGetNext(uint8_t aLockType, uint8_t* aRecord) = 0;
  virtual TqvErrorCode RecordGetPrior(uint8_t aLockType, uint8_t* aRecord) = 0;
  virtual TqvErrorCode RecordInsert(uint8_t aLockType, uint8_t* aRecord) = 0;
  // RecordInsert and, when it answers 0 and the cursor then stands on the
  // new record as a read of the current record would answer it (aRecord as
  // the insert left it), that record's bookmark into aBookmark
  // (aBookmarkSize bytes) with GetBookmark's answer in aBookmarkCode. Any
  // other aBookmarkCode leaves the bookmark unwritten: the caller reads the
  // record again. One operation where the cursor can; else RecordInsert
  // alone, with aBookmarkCode 12289. A null aBookmark asks only whether the
  // cursor stands on the new record (aBookmarkCode 0), writing nothing.
  virtual TqvErrorCode RecordInsertWithBookmark(uint8_t aLockType, uint8_t* aRecord, uint8_t* aBookmark,
                                                int32_t aBookmarkSize, TqvErrorCode& aBookmarkCode);
  // An append: SetToEnd (aToEnd) or SetToBegin, then RecordInsertWithBookmark.
  // A move that fails is the answer, with nothing inserted and aBookmarkCode
  // 8709. One operation where the cursor can; else the two calls.
  virtual TqvErrorCode RecordAppendWithBookmark(bool aToEnd, uint8_t aLockType, uint8_t* aRecord, uint8_t* aBookmark,
                                                int32_t aBookmarkSize, TqvErrorCode& aBookmarkCode);
  virtual TqvErrorCode RecordModify(uint8_t* aRecord, bool aReleaseLock) = 0;
  virtual TqvErrorCode RecordDelete() = 0;
  // aState: 0 not locked, 1 by this cursor, 2 by another.
  virtual TqvErrorCode RecordIsLocked(uint8_t aLockType, uint8_t& aState) = 0;
  virtual TqvErrorCode RecordRelLock(bool aAll) = 0;
  virtual TqvErrorCode GetAutoIncValue(int64_t& aValue) = 0;
  virtual TqvErrorCode SetAutoIncValue(int64_t aValue) = 0;

  // ---- Record filters; the handle of a filter is its engine
  // A filter descriptor made from a filter-expression buffer (in the calling
  // thread's ANSI code page) or from a callback, added with AddFilter and
  // freed again.
  virtual TqvErrorCode AddSimpleExpressionFilter(const uint8_t* aExpression, TqvBaseFilterEngine*& aHandle);
  virtual TqvErrorCode AddCallbackFilter(uint32_t aUserData, TqvFilterCallback aCallback,
                                         TqvBaseFilterEngine*& aHandle);
  virtual TqvErrorCode AddFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle) = 0;
  virtual TqvErrorCode SetFilterTimeout(uint32_t aTimeout) = 0;
  virtual TqvErrorCode ActivateFilter(TqvBaseFilterEngine* aHandle) = 0;
  virtual TqvErrorCode DeactivateFilter(TqvBaseFilterEngine* aHandle) = 0;
  virtual TqvErrorCode RemoveFilter(TqvBaseFilterEngine* aHandle) = 0;

  // ---- Indices, keys and ranges (a key argument is a key when its flag
  // says so, else a record buffer whose key is built)
  virtual TqvErrorCode SwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition) = 0;
  virtual TqvErrorCode GetIndexID(int32_t& aNumber) = 0;
  virtual TqvErrorCode SetToKey(uint8_t aMode, int32_t aFieldCount, const uint8_t* aKey, bool aIsKey,
                                int32_t aPartialLength) = 0;
  virtual TqvErrorCode RecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall, bool aForward,
                                       uint8_t* aRecord, const uint8_t* aKey, bool aIsKey) = 0;
  // RecordGetForKey and, when it answers 0, GetBookmark into aBookmark
  // (aBookmarkSize bytes) with its answer in aBookmarkCode (0 when not
  // asked); one operation where the cursor can, else the two calls.
  virtual TqvErrorCode RecordGetForKeyWithBookmark(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall,
                                                   bool aForward, uint8_t* aRecord, const uint8_t* aKey, bool aIsKey,
                                                   uint8_t* aBookmark, int32_t aBookmarkSize,
                                                   TqvErrorCode& aBookmarkCode);
  virtual TqvErrorCode ResetRange() = 0;
  virtual TqvErrorCode SetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive,
                                const uint8_t* aEndKey, bool aEndIsKey, int32_t aEndPartialLength,
                                int32_t aEndFieldCount, bool aStartInclusive, const uint8_t* aStartKey,
                                bool aStartIsKey) = 0;
  virtual TqvErrorCode CompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult,
                                   const uint8_t* aKeyB, bool aBIsKey, const uint8_t* aKeyA, bool aAIsKey) = 0;

  // ---- Key filters (as the record filters, with AddKeyFilter)
  virtual TqvErrorCode AddSimpleExpressionKeyFilter(const uint8_t* aExpression, TqvBaseFilterEngine*& aHandle);
  virtual TqvErrorCode AddCallbackKeyFilter(uint32_t aUserData, TqvFilterCallback aCallback,
                                            TqvBaseFilterEngine*& aHandle);
  virtual TqvErrorCode AddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle) = 0;
  virtual TqvErrorCode ActivateKeyFilter(TqvBaseFilterEngine* aHandle) = 0;
  virtual TqvErrorCode DeactivateKeyFilter(TqvBaseFilterEngine* aHandle) = 0;
  virtual TqvErrorCode RemoveKeyFilter(TqvBaseFilterEngine* aHandle) = 0;

  // ---- Bulk operations
  // For a caller that reads records ahead with RecordGetBatchEx and hands
  // them out one by one later: a stamp that moves whenever a record that a
  // RecordGetNext or RecordGetPrior without lock would read may have
  // changed (a change of the table's blocks, a commit, a rollback). False
  // when the cursor cannot tell, or when reading ahead would not read what
  // single steps read (active filters, a transaction of the cursor's own
  // session that may change blocks in place, listeners of read events);
  // records read ahead are then not to be used. No frame, no lock: a
  // caller asks before each record it hands out. False here.
  virtual bool GetReadAheadStamp(uint64_t& aStamp) noexcept
  {
    aStamp = 0;
    return false;
  }
  // For a caller that keeps the bookmarks it is handed and passes each on
  // only after SealBookmark: while aOpen is set, the bookmarks of
  // RecordGetBatchEx, RecordGetForKeyWithBookmark, RecordInsertWithBookmark
  // and RecordAppendWithBookmark may come with their checksum left open, which
  // spares its computation for every bookmark never used. An open bookmark
  // is no bookmark of the cursor until it is sealed. No frame. Nothing
  // here: bookmarks come sealed.
  virtual void LeaveBookmarksOpen(bool aOpen) noexcept { (void)aOpen; }
  // Gives an open bookmark (aSize bytes) its checksum; a sealed one stays
  // as it is. No frame. Nothing here.
  virtual void SealBookmark(uint8_t* aBookmark, int32_t aSize) noexcept
  {
    (void)aBookmark;
    (void)aSize;
  }
  virtual TqvErrorCode RecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions, bool aForward,
                                        int32_t aMaxRecords, platform::TStream* aStream) = 0;
  virtual TqvErrorCode RecordInsertBatch(platform::TStream* aStream) = 0;
  virtual TqvErrorCode CopyRecords(TqvAbstractCursor* aDestination, uint8_t aBlobMode, int32_t aCommitEvery) = 0;
  virtual TqvErrorCode CopyRecordsEx(TqvAbstractCursor* aDestination, uint8_t aBlobMode, bool aValidate,
                                     int32_t aCommitEvery) = 0;
  virtual TqvErrorCode DeleteRecords() = 0;

  // ---- BLOBs (aCachedView reads the cursor's cached copy)
  virtual TqvErrorCode BlobCreate(int32_t aField, TqvBlobNr& aBlobNr) = 0;
  virtual TqvErrorCode BlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr, std::u16string_view aFileName) = 0;
  virtual TqvErrorCode BlobFree(int32_t aField, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode BlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode BlobRead(int32_t aField, uint32_t aOffset, bool aCachedView, platform::TStream* aStream,
                                uint32_t aLength, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode BlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount, const void* aBuffer,
                                 TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode BlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode BlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView, TqvBlobNr aBlobNr) = 0;
  virtual TqvErrorCode BlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr) = 0;

  // ---- Named streams of the table
  virtual TqvErrorCode GetStreamNames(platform::TStringList& aList) = 0;
  virtual TqvErrorCode WriteStream(std::u16string_view aName, platform::TStream* aStream) = 0;
  virtual TqvErrorCode ReadStream(std::u16string_view aName, platform::TStream* aStream) = 0;
  virtual TqvErrorCode DeleteStream(std::u16string_view aName) = 0;

  // ---- Table locks, cloning, password, record counts
  virtual TqvErrorCode IsTableLocked(uint8_t aLockType, uint8_t& aState) = 0;
  virtual TqvErrorCode LockTable(uint8_t aLockType) = 0;
  virtual TqvErrorCode UnlockTable(uint8_t aLockType, bool aAll) = 0;
  virtual TqvErrorCode Clone(uint8_t aOpenMode, TqvAbstractCursor*& aCursor) = 0;
  virtual TqvErrorCode ChangePassword(std::u16string_view aNewPassword) = 0;
  virtual TqvErrorCode GetRecordCount(int32_t& aCount) = 0;
  virtual TqvErrorCode GetRecordCountAsync(TqvAbstractTaskInfo*& aTask) = 0;
  virtual TqvErrorCode GetRecordCountEx(uint8_t aMode, int32_t& aCount, bool aEstimate) = 0;
  virtual TqvErrorCode GetRecordCountTask(uint8_t aMode, TqvAbstractTaskInfo*& aTask) = 0;

  // ---- IqvFieldsSource, from the table's fields descriptor
  bool GetRecordFieldRaw(int32_t aIndex, uint16_t& aCodePage, const uint8_t*& aData, bool& aIsNull,
                         uint16_t& aUnits, uint16_t& aType, const uint8_t* aRecord) override;
  void GetRecordFieldValue(const uint8_t* aRecord, int32_t aIndex, platform::Variant& aValue) override;
  int32_t HasCursor() override { return 1; }
  int32_t IndexOfField(std::u16string_view aName) const override;
  int32_t GetFieldCount() const override;
  IqvFieldInfo* GetFieldInfo(int32_t aIndex) override;
  platform::TObject* GetCursor() override { return this; }
  int32_t GetKeyDataOffset() override { return 0; }

 protected:
  // The BLOB reads of GetFieldValue: the public BlobGetLength and BlobRead
  // here; the server cursor reads through its inner parts (no time-out, no
  // lock of their own).
  virtual TqvErrorCode FieldBlobLength(int32_t aField, uint32_t& aLength, TqvBlobNr aBlobNr)
  {
    return BlobGetLength(aField, aLength, false, aBlobNr);
  }
  virtual TqvErrorCode FieldBlobRead(int32_t aField, platform::TStream* aStream, uint32_t aLength, TqvBlobNr aBlobNr)
  {
    return BlobRead(aField, 0, false, aStream, aLength, aBlobNr);
  }

 private:
  friend class TqvAbstractDatabase;
  TqvFieldsDescriptor& Fields() const;

  TqvAbstractDatabase* fDatabase;
  TqvChildLinks<TqvAbstractCursor> fDatabaseLinks;
  bool fCounted = false;
};

// A SQL statement of a database: prepared from SQL text (kind 0) or the
// name of a stored procedure (kind 1), given parameters and executed.
class TqvAbstractStatement : public TqvAbstractTimeoutObject {
  QV_CLASS(TqvAbstractStatement)
 public:
  TqvAbstractStatement(TqvAbstractDatabase* aDatabase, uint32_t aTimeout);
  ~TqvAbstractStatement() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;

  TqvAbstractDatabase* GetDatabase() const noexcept { return fDatabase; }

  // Errors of the preparation go to aErrors as text.
  virtual TqvErrorCode Prepare(uint8_t aKind, const TqvWideString& aText, platform::TStream* aErrors) = 0;
  // Live mode 2 asks for a live result; the result stream receives what the
  // dataset layer reads after the execution.
  virtual TqvErrorCode Exec(TqvAbstractCursor*& aCursor, uint8_t aLiveMode, platform::TStream* aResult) = 0;
  virtual TqvErrorCode SetParams(TqvSqlParamList* aParams, platform::TStream* aErrors) = 0;
  virtual TqvErrorCode GetParams(TqvSqlParamList* aParams, platform::TStream* aOutput) = 0;

 private:
  friend class TqvAbstractDatabase;

  TqvAbstractDatabase* fDatabase;
  TqvChildLinks<TqvAbstractStatement> fDatabaseLinks;
  bool fCounted = false;
};

}  // namespace quill
