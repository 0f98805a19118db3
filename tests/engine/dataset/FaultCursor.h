// A server cursor that forwards every call to another cursor (a real table
// cursor, or a memory one) and fails the calls a test chooses: the way to
// see how the dataset layer meets a read error mid-scroll, a filter that
// ran out of time, a damaged batch stream or a failing comparison on the
// real engine, whose own cursor gives no such answers on demand.
//
// A failed call answers its code without reaching the wrapped cursor, so
// the wrapped cursor stays where it was. Every call is counted by name
// (Calls), failed ones too. The wrapper owns the wrapped cursor and frees it
// with itself, unless the database has already freed it (a database frees
// its cursors in the order they were made).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "engine/dataset/qvdbTable.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsdServerEngineCursor.h"

namespace quill::test {

class TFaultCursor : public TqvAbstractCursor {
  QV_CLASS(TFaultCursor)
 public:
  // Takes aInner over.
  explicit TFaultCursor(TqvAbstractCursor* aInner);
  void BeforeDestruction() override;

  TqvAbstractCursor* Inner() const { return fInner; }

  // From now on, after aAfter more calls of aName that pass, aTimes calls
  // (-1: every one) answer aCode. A later Fail of the same name replaces
  // this one.
  void Fail(const std::string& aName, TqvErrorCode aCode, int32_t aTimes = 1, int32_t aAfter = 0);
  void Heal() { fFaults.clear(); }
  int Count(const std::string& aName) const
  {
    auto it = Calls.find(aName);
    return it == Calls.end() ? 0 : it->second;
  }

  std::map<std::string, int> Calls;
  // Called with every batch stream the wrapped cursor wrote (to damage it,
  // or to change the table before the dataset sees the batch).
  std::function<void(platform::TStream* aStream)> DamageBatch;
  // Whether the wrapped cursor's read-ahead stamp is passed on (so that a
  // dataset reads ahead through the wrapper); off: no stamp.
  bool PassReadAhead = false;
  bool GetReadAheadStamp(uint64_t& aStamp) noexcept override
  {
    if (PassReadAhead)
      return fInner->GetReadAheadStamp(aStamp);
    aStamp = 0;
    return false;
  }

  TqvDataDictionary* GetDictionary() override { return fInner->GetDictionary(); }
  TqvBaseTableDescriptor* GetTableDescriptor() override { return fInner->GetTableDescriptor(); }
  std::u16string GetTableName() override { return fInner->GetTableName(); }
  void GetFieldValue(const uint8_t* aRecord, int32_t aField, platform::Variant& aValue) override
  {
    fInner->GetFieldValue(aRecord, aField, aValue);
  }
  void ForceNestedTransactions() override { fInner->ForceNestedTransactions(); }

  TqvErrorCode SetToBegin() override;
  TqvErrorCode SetToCursor(TqvAbstractCursor* aOther) override;
  TqvErrorCode SetToEnd() override;
  TqvErrorCode LocateRecord(TqvBaseFilterDescriptor* aRecordFilter, TqvBaseFilterDescriptor* aKeyFilter,
                            bool aForward) override;
  TqvErrorCode GetBookmark(uint8_t* aBuffer, int32_t aSize) override;
  TqvErrorCode CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t& aResult) override;
  TqvErrorCode SetToBookmark(const uint8_t* aBookmark, int32_t aSize) override;
  TqvErrorCode BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue) override;
  TqvErrorCode CheckRecNoSupport() override;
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

  TqvErrorCode AddSimpleExpressionFilter(const uint8_t* aExpression, TqvBaseFilterEngine*& aHandle) override;
  TqvErrorCode AddCallbackFilter(uint32_t aUserData, TqvFilterCallback aCallback,
                                 TqvBaseFilterEngine*& aHandle) override;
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
  TqvErrorCode ResetRange() override;
  TqvErrorCode SetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive,
                        const uint8_t* aEndKey, bool aEndIsKey, int32_t aEndPartialLength, int32_t aEndFieldCount,
                        bool aStartInclusive, const uint8_t* aStartKey, bool aStartIsKey) override;
  TqvErrorCode CompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult, const uint8_t* aKeyB,
                           bool aBIsKey, const uint8_t* aKeyA, bool aAIsKey) override;

  TqvErrorCode AddSimpleExpressionKeyFilter(const uint8_t* aExpression, TqvBaseFilterEngine*& aHandle) override;
  TqvErrorCode AddCallbackKeyFilter(uint32_t aUserData, TqvFilterCallback aCallback,
                                    TqvBaseFilterEngine*& aHandle) override;
  TqvErrorCode AddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle) override;
  TqvErrorCode ActivateKeyFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode DeactivateKeyFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode RemoveKeyFilter(TqvBaseFilterEngine* aHandle) override;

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
  TqvErrorCode GetRecordCountTask(uint8_t aMode, TqvAbstractTaskInfo*& aTask) override;

 private:
  // Counts the call; its failure code, or 0 to forward it.
  TqvErrorCode Enter(const char* aName);
  // Counts the call of aName and answers its failure code, or else what
  // aCall (the call on the wrapped cursor) answers.
  template <class F>
  TqvErrorCode Pass(const char* aName, F&& aCall)
  {
    if (TqvErrorCode code = Enter(aName))
      return code;
    return aCall();
  }
  // The cursor to hand on for aCursor: a wrapper's wrapped cursor.
  static TqvAbstractCursor* Unwrap(TqvAbstractCursor* aCursor);

  struct TFault {
    int32_t After = 0;
    int32_t Times = 0;
    TqvErrorCode Code = 0;
  };
  std::map<std::string, TFault> fFaults;
  TqvAbstractCursor* fInner;
};

// A TqvTable whose server cursor is wrapped in a TFaultCursor, so that a
// test can have the server refuse one call.
class TFaultTable : public TqvTable {
 public:
  using TqvTable::TqvTable;
  TFaultCursor& Faults() { return *platform::As<TFaultCursor>(ServerCursor()); }

 protected:
  void CreateServerCursor() override
  {
    TqvTable::CreateServerCursor();
    if (TqvAbstractCursor* cursor = ServerCursor())
      SetServerCursor(platform::Create<TFaultCursor>(cursor));
  }
};

}  // namespace quill::test
