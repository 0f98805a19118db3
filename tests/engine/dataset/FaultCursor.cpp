#include "tests/engine/dataset/FaultCursor.h"

#include "platform/Objects.h"

namespace quill::test {

QV_IMPLEMENT_CLASS(TFaultCursor, TqvAbstractCursor)

TFaultCursor::TFaultCursor(TqvAbstractCursor* aInner)
    : TqvAbstractCursor(aInner->GetDatabase(), aInner->GetTimeout()), fInner(aInner)
{
}

void TFaultCursor::BeforeDestruction()
{
  // The wrapped cursor was made first and so comes first in its database's
  // list: a database being freed has freed it already.
  bool listed = false;
  GetDatabase()->Cursors().ForEach([&](TqvAbstractCursor* aCursor) { listed = listed || aCursor == fInner; });
  if (listed)
    FreeUnlessDestroying(fInner);
  fInner = nullptr;
  TqvAbstractCursor::BeforeDestruction();
}

void TFaultCursor::Fail(const std::string& aName, TqvErrorCode aCode, int32_t aTimes, int32_t aAfter)
{
  fFaults[aName] = TFault{aAfter, aTimes, aCode};
}

TqvErrorCode TFaultCursor::Enter(const char* aName)
{
  ++Calls[aName];
  auto it = fFaults.find(aName);
  if (it == fFaults.end())
    return 0;
  TFault& fault = it->second;
  if (fault.After > 0) {
    --fault.After;
    return 0;
  }
  if (fault.Times == 0)
    return 0;
  if (fault.Times > 0)
    --fault.Times;
  return fault.Code;
}

TqvAbstractCursor* TFaultCursor::Unwrap(TqvAbstractCursor* aCursor)
{
  auto* wrapper = platform::As<TFaultCursor>(aCursor);
  return wrapper ? wrapper->fInner : aCursor;
}

TqvErrorCode TFaultCursor::SetToCursor(TqvAbstractCursor* aOther)
{
  if (TqvErrorCode code = Enter("SetToCursor"))
    return code;
  return fInner->SetToCursor(Unwrap(aOther));
}

TqvErrorCode TFaultCursor::CopyRecords(TqvAbstractCursor* aDestination, uint8_t aBlobMode, int32_t aCommitEvery)
{
  if (TqvErrorCode code = Enter("CopyRecords"))
    return code;
  return fInner->CopyRecords(Unwrap(aDestination), aBlobMode, aCommitEvery);
}

TqvErrorCode TFaultCursor::CopyRecordsEx(TqvAbstractCursor* aDestination, uint8_t aBlobMode, bool aValidate,
                                         int32_t aCommitEvery)
{
  if (TqvErrorCode code = Enter("CopyRecordsEx"))
    return code;
  return fInner->CopyRecordsEx(Unwrap(aDestination), aBlobMode, aValidate, aCommitEvery);
}

TqvErrorCode TFaultCursor::RecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions, bool aForward,
                                            int32_t aMaxRecords, platform::TStream* aStream)
{
  if (TqvErrorCode code = Enter("RecordGetBatchEx"))
    return code;
  TqvErrorCode code = fInner->RecordGetBatchEx(aMaxBytes, aOptions, aForward, aMaxRecords, aStream);
  if (DamageBatch)
    DamageBatch(aStream);
  return code;
}

TqvErrorCode TFaultCursor::SetToBegin()
{
  if (TqvErrorCode code = Enter("SetToBegin"))
    return code;
  return fInner->SetToBegin();
}

TqvErrorCode TFaultCursor::SetToEnd()
{
  if (TqvErrorCode code = Enter("SetToEnd"))
    return code;
  return fInner->SetToEnd();
}

TqvErrorCode TFaultCursor::LocateRecord(TqvBaseFilterDescriptor* aRecordFilter, TqvBaseFilterDescriptor* aKeyFilter, bool aForward)
{
  if (TqvErrorCode code = Enter("LocateRecord"))
    return code;
  return fInner->LocateRecord(aRecordFilter, aKeyFilter, aForward);
}

TqvErrorCode TFaultCursor::GetBookmark(uint8_t* aBuffer, int32_t aSize)
{
  if (TqvErrorCode code = Enter("GetBookmark"))
    return code;
  return fInner->GetBookmark(aBuffer, aSize);
}

TqvErrorCode TFaultCursor::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t& aResult)
{
  if (TqvErrorCode code = Enter("CompareBookmarks"))
    return code;
  return fInner->CompareBookmarks(aBookmark1, aBookmark2, aResult);
}

TqvErrorCode TFaultCursor::SetToBookmark(const uint8_t* aBookmark, int32_t aSize)
{
  if (TqvErrorCode code = Enter("SetToBookmark"))
    return code;
  return fInner->SetToBookmark(aBookmark, aSize);
}

TqvErrorCode TFaultCursor::BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue)
{
  if (TqvErrorCode code = Enter("BookmarkToVariant"))
    return code;
  return fInner->BookmarkToVariant(aBookmark, aSize, aValue);
}

TqvErrorCode TFaultCursor::CheckRecNoSupport()
{
  if (TqvErrorCode code = Enter("CheckRecNoSupport"))
    return code;
  return fInner->CheckRecNoSupport();
}

TqvErrorCode TFaultCursor::GetRecNo(int32_t& aRecNo, bool aFlag)
{
  if (TqvErrorCode code = Enter("GetRecNo"))
    return code;
  return fInner->GetRecNo(aRecNo, aFlag);
}

TqvErrorCode TFaultCursor::SetRecNo(int32_t aRecNo, bool aFlag)
{
  if (TqvErrorCode code = Enter("SetRecNo"))
    return code;
  return fInner->SetRecNo(aRecNo, aFlag);
}

TqvErrorCode TFaultCursor::RecordGet(uint8_t aLockType, uint8_t* aRecord)
{
  if (TqvErrorCode code = Enter("RecordGet"))
    return code;
  return fInner->RecordGet(aLockType, aRecord);
}

TqvErrorCode TFaultCursor::RecordGetNext(uint8_t aLockType, uint8_t* aRecord)
{
  if (TqvErrorCode code = Enter("RecordGetNext"))
    return code;
  return fInner->RecordGetNext(aLockType, aRecord);
}

TqvErrorCode TFaultCursor::RecordGetPrior(uint8_t aLockType, uint8_t* aRecord)
{
  if (TqvErrorCode code = Enter("RecordGetPrior"))
    return code;
  return fInner->RecordGetPrior(aLockType, aRecord);
}

TqvErrorCode TFaultCursor::RecordInsert(uint8_t aLockType, uint8_t* aRecord)
{
  if (TqvErrorCode code = Enter("RecordInsert"))
    return code;
  return fInner->RecordInsert(aLockType, aRecord);
}

TqvErrorCode TFaultCursor::RecordModify(uint8_t* aRecord, bool aReleaseLock)
{
  if (TqvErrorCode code = Enter("RecordModify"))
    return code;
  return fInner->RecordModify(aRecord, aReleaseLock);
}

TqvErrorCode TFaultCursor::RecordDelete()
{
  if (TqvErrorCode code = Enter("RecordDelete"))
    return code;
  return fInner->RecordDelete();
}

TqvErrorCode TFaultCursor::RecordIsLocked(uint8_t aLockType, uint8_t& aState)
{
  if (TqvErrorCode code = Enter("RecordIsLocked"))
    return code;
  return fInner->RecordIsLocked(aLockType, aState);
}

TqvErrorCode TFaultCursor::RecordRelLock(bool aAll)
{
  if (TqvErrorCode code = Enter("RecordRelLock"))
    return code;
  return fInner->RecordRelLock(aAll);
}

TqvErrorCode TFaultCursor::GetAutoIncValue(int64_t& aValue)
{
  if (TqvErrorCode code = Enter("GetAutoIncValue"))
    return code;
  return fInner->GetAutoIncValue(aValue);
}

TqvErrorCode TFaultCursor::SetAutoIncValue(int64_t aValue)
{
  if (TqvErrorCode code = Enter("SetAutoIncValue"))
    return code;
  return fInner->SetAutoIncValue(aValue);
}

TqvErrorCode TFaultCursor::AddSimpleExpressionFilter(const uint8_t* aExpression, TqvBaseFilterEngine*& aHandle)
{
  if (TqvErrorCode code = Enter("AddSimpleExpressionFilter"))
    return code;
  return fInner->AddSimpleExpressionFilter(aExpression, aHandle);
}

TqvErrorCode TFaultCursor::AddCallbackFilter(uint32_t aUserData, TqvFilterCallback aCallback, TqvBaseFilterEngine*& aHandle)
{
  if (TqvErrorCode code = Enter("AddCallbackFilter"))
    return code;
  return fInner->AddCallbackFilter(aUserData, aCallback, aHandle);
}

TqvErrorCode TFaultCursor::AddFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  if (TqvErrorCode code = Enter("AddFilter"))
    return code;
  return fInner->AddFilter(aDescriptor, aHandle);
}

TqvErrorCode TFaultCursor::SetFilterTimeout(uint32_t aTimeout)
{
  if (TqvErrorCode code = Enter("SetFilterTimeout"))
    return code;
  return fInner->SetFilterTimeout(aTimeout);
}

TqvErrorCode TFaultCursor::ActivateFilter(TqvBaseFilterEngine* aHandle)
{
  if (TqvErrorCode code = Enter("ActivateFilter"))
    return code;
  return fInner->ActivateFilter(aHandle);
}

TqvErrorCode TFaultCursor::DeactivateFilter(TqvBaseFilterEngine* aHandle)
{
  if (TqvErrorCode code = Enter("DeactivateFilter"))
    return code;
  return fInner->DeactivateFilter(aHandle);
}

TqvErrorCode TFaultCursor::RemoveFilter(TqvBaseFilterEngine* aHandle)
{
  if (TqvErrorCode code = Enter("RemoveFilter"))
    return code;
  return fInner->RemoveFilter(aHandle);
}

TqvErrorCode TFaultCursor::SwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition)
{
  if (TqvErrorCode code = Enter("SwitchToIndex"))
    return code;
  return fInner->SwitchToIndex(aName, aNumber, aKeepPosition);
}

TqvErrorCode TFaultCursor::GetIndexID(int32_t& aNumber)
{
  if (TqvErrorCode code = Enter("GetIndexID"))
    return code;
  return fInner->GetIndexID(aNumber);
}

TqvErrorCode TFaultCursor::SetToKey(uint8_t aMode, int32_t aFieldCount, const uint8_t* aKey, bool aIsKey, int32_t aPartialLength)
{
  if (TqvErrorCode code = Enter("SetToKey"))
    return code;
  return fInner->SetToKey(aMode, aFieldCount, aKey, aIsKey, aPartialLength);
}

TqvErrorCode TFaultCursor::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall, bool aForward, uint8_t* aRecord, const uint8_t* aKey, bool aIsKey)
{
  if (TqvErrorCode code = Enter("RecordGetForKey"))
    return code;
  return fInner->RecordGetForKey(aFieldCount, aPartialLength, aFirstCall, aForward, aRecord, aKey, aIsKey);
}

TqvErrorCode TFaultCursor::ResetRange()
{
  if (TqvErrorCode code = Enter("ResetRange"))
    return code;
  return fInner->ResetRange();
}

TqvErrorCode TFaultCursor::SetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive, const uint8_t* aEndKey, bool aEndIsKey, int32_t aEndPartialLength, int32_t aEndFieldCount, bool aStartInclusive, const uint8_t* aStartKey, bool aStartIsKey)
{
  if (TqvErrorCode code = Enter("SetRange"))
    return code;
  return fInner->SetRange(aStartFieldCount, aStartPartialLength, aEndInclusive, aEndKey, aEndIsKey, aEndPartialLength, aEndFieldCount, aStartInclusive, aStartKey, aStartIsKey);
}

TqvErrorCode TFaultCursor::CompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult, const uint8_t* aKeyB, bool aBIsKey, const uint8_t* aKeyA, bool aAIsKey)
{
  if (TqvErrorCode code = Enter("CompareKeys"))
    return code;
  return fInner->CompareKeys(aFieldCount, aPartialLength, aResult, aKeyB, aBIsKey, aKeyA, aAIsKey);
}

TqvErrorCode TFaultCursor::AddSimpleExpressionKeyFilter(const uint8_t* aExpression, TqvBaseFilterEngine*& aHandle)
{
  if (TqvErrorCode code = Enter("AddSimpleExpressionKeyFilter"))
    return code;
  return fInner->AddSimpleExpressionKeyFilter(aExpression, aHandle);
}

TqvErrorCode TFaultCursor::AddCallbackKeyFilter(uint32_t aUserData, TqvFilterCallback aCallback, TqvBaseFilterEngine*& aHandle)
{
  if (TqvErrorCode code = Enter("AddCallbackKeyFilter"))
    return code;
  return fInner->AddCallbackKeyFilter(aUserData, aCallback, aHandle);
}

TqvErrorCode TFaultCursor::AddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  if (TqvErrorCode code = Enter("AddKeyFilter"))
    return code;
  return fInner->AddKeyFilter(aDescriptor, aHandle);
}

TqvErrorCode TFaultCursor::ActivateKeyFilter(TqvBaseFilterEngine* aHandle)
{
  if (TqvErrorCode code = Enter("ActivateKeyFilter"))
    return code;
  return fInner->ActivateKeyFilter(aHandle);
}

TqvErrorCode TFaultCursor::DeactivateKeyFilter(TqvBaseFilterEngine* aHandle)
{
  if (TqvErrorCode code = Enter("DeactivateKeyFilter"))
    return code;
  return fInner->DeactivateKeyFilter(aHandle);
}

TqvErrorCode TFaultCursor::RemoveKeyFilter(TqvBaseFilterEngine* aHandle)
{
  if (TqvErrorCode code = Enter("RemoveKeyFilter"))
    return code;
  return fInner->RemoveKeyFilter(aHandle);
}

TqvErrorCode TFaultCursor::RecordInsertBatch(platform::TStream* aStream)
{
  if (TqvErrorCode code = Enter("RecordInsertBatch"))
    return code;
  return fInner->RecordInsertBatch(aStream);
}

TqvErrorCode TFaultCursor::DeleteRecords()
{
  if (TqvErrorCode code = Enter("DeleteRecords"))
    return code;
  return fInner->DeleteRecords();
}

TqvErrorCode TFaultCursor::BlobCreate(int32_t aField, TqvBlobNr& aBlobNr)
{
  if (TqvErrorCode code = Enter("BlobCreate"))
    return code;
  return fInner->BlobCreate(aField, aBlobNr);
}

TqvErrorCode TFaultCursor::BlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr, std::u16string_view aFileName)
{
  if (TqvErrorCode code = Enter("BlobCreateFile"))
    return code;
  return fInner->BlobCreateFile(aField, aBlobNr, aFileName);
}

TqvErrorCode TFaultCursor::BlobFree(int32_t aField, TqvBlobNr aBlobNr)
{
  if (TqvErrorCode code = Enter("BlobFree"))
    return code;
  return fInner->BlobFree(aField, aBlobNr);
}

TqvErrorCode TFaultCursor::BlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr)
{
  if (TqvErrorCode code = Enter("BlobFreeIfEmpty"))
    return code;
  return fInner->BlobFreeIfEmpty(aField, aBlobNr);
}

TqvErrorCode TFaultCursor::BlobRead(int32_t aField, uint32_t aOffset, bool aCachedView, platform::TStream* aStream, uint32_t aLength, TqvBlobNr aBlobNr)
{
  if (TqvErrorCode code = Enter("BlobRead"))
    return code;
  return fInner->BlobRead(aField, aOffset, aCachedView, aStream, aLength, aBlobNr);
}

TqvErrorCode TFaultCursor::BlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount, const void* aBuffer, TqvBlobNr aBlobNr)
{
  if (TqvErrorCode code = Enter("BlobWrite"))
    return code;
  return fInner->BlobWrite(aField, aOffset, aCount, aBuffer, aBlobNr);
}

TqvErrorCode TFaultCursor::BlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr)
{
  if (TqvErrorCode code = Enter("BlobTruncate"))
    return code;
  return fInner->BlobTruncate(aField, aLength, aBlobNr);
}

TqvErrorCode TFaultCursor::BlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView, TqvBlobNr aBlobNr)
{
  if (TqvErrorCode code = Enter("BlobGetLength"))
    return code;
  return fInner->BlobGetLength(aField, aLength, aCachedView, aBlobNr);
}

TqvErrorCode TFaultCursor::BlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr)
{
  if (TqvErrorCode code = Enter("BlobIsCached"))
    return code;
  return fInner->BlobIsCached(aField, aCached, aBlobNr);
}

TqvErrorCode TFaultCursor::GetStreamNames(platform::TStringList& aList)
{
  if (TqvErrorCode code = Enter("GetStreamNames"))
    return code;
  return fInner->GetStreamNames(aList);
}

TqvErrorCode TFaultCursor::WriteStream(std::u16string_view aName, platform::TStream* aStream)
{
  if (TqvErrorCode code = Enter("WriteStream"))
    return code;
  return fInner->WriteStream(aName, aStream);
}

TqvErrorCode TFaultCursor::ReadStream(std::u16string_view aName, platform::TStream* aStream)
{
  if (TqvErrorCode code = Enter("ReadStream"))
    return code;
  return fInner->ReadStream(aName, aStream);
}

TqvErrorCode TFaultCursor::DeleteStream(std::u16string_view aName)
{
  if (TqvErrorCode code = Enter("DeleteStream"))
    return code;
  return fInner->DeleteStream(aName);
}

TqvErrorCode TFaultCursor::IsTableLocked(uint8_t aLockType, uint8_t& aState)
{
  if (TqvErrorCode code = Enter("IsTableLocked"))
    return code;
  return fInner->IsTableLocked(aLockType, aState);
}

TqvErrorCode TFaultCursor::LockTable(uint8_t aLockType)
{
  if (TqvErrorCode code = Enter("LockTable"))
    return code;
  return fInner->LockTable(aLockType);
}

TqvErrorCode TFaultCursor::UnlockTable(uint8_t aLockType, bool aAll)
{
  if (TqvErrorCode code = Enter("UnlockTable"))
    return code;
  return fInner->UnlockTable(aLockType, aAll);
}

TqvErrorCode TFaultCursor::Clone(uint8_t aOpenMode, TqvAbstractCursor*& aCursor)
{
  if (TqvErrorCode code = Enter("Clone"))
    return code;
  return fInner->Clone(aOpenMode, aCursor);
}

TqvErrorCode TFaultCursor::ChangePassword(std::u16string_view aNewPassword)
{
  if (TqvErrorCode code = Enter("ChangePassword"))
    return code;
  return fInner->ChangePassword(aNewPassword);
}

TqvErrorCode TFaultCursor::GetRecordCount(int32_t& aCount)
{
  if (TqvErrorCode code = Enter("GetRecordCount"))
    return code;
  return fInner->GetRecordCount(aCount);
}

TqvErrorCode TFaultCursor::GetRecordCountAsync(TqvAbstractTaskInfo*& aTask)
{
  if (TqvErrorCode code = Enter("GetRecordCountAsync"))
    return code;
  return fInner->GetRecordCountAsync(aTask);
}

TqvErrorCode TFaultCursor::GetRecordCountEx(uint8_t aMode, int32_t& aCount, bool aEstimate)
{
  if (TqvErrorCode code = Enter("GetRecordCountEx"))
    return code;
  return fInner->GetRecordCountEx(aMode, aCount, aEstimate);
}

TqvErrorCode TFaultCursor::GetRecordCountTask(uint8_t aMode, TqvAbstractTaskInfo*& aTask)
{
  if (TqvErrorCode code = Enter("GetRecordCountTask"))
    return code;
  return fInner->GetRecordCountTask(aMode, aTask);
}

}  // namespace quill::test
