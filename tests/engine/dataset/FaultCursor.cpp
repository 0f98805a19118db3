/*
 * Stands in for a real cursor so that a test can make chosen operations return an error code and
 * can see how often each was called. Fail stores a fault under a method's name, and Enter counts a
 * call by name and decides whether the stored code is due. Every cursor operation hands Pass its
 * own name and a lambda that makes the same call on the wrapped cursor. That name text is the one
 * link between a fault and its method, so the two must match letter for letter. The constructor
 * takes database and timeout from the wrapped cursor, which must therefore exist first.
 */
#include "tests/engine/dataset/FaultCursor.h"

#include "platform/Objects.h"

namespace quill::test {

QV_IMPLEMENT_CLASS(TFaultCursor, TqvAbstractCursor)

TFaultCursor::TFaultCursor(TqvAbstractCursor* aInner)
    : TqvAbstractCursor(aInner->GetDatabase(), aInner->GetTimeout()), fInner(aInner)
{
}

// The wrapper owns the cursor it was given, so freeing the wrapper frees both. Whether the wrapped
// cursor still exists is asked of the database's cursor list, because fInner itself cannot tell.
void TFaultCursor::BeforeDestruction()
{
  // The wrapped cursor was made first and so comes first in its database's
  // list: a database being freed has freed it already.
  bool listed = false;
  // Compares addresses only. fInner may point to a freed object here, so it must not be
  // dereferenced before it has been found in the list.
  GetDatabase()->Cursors().ForEach([&](TqvAbstractCursor* aCursor) { listed = listed || aCursor == fInner; });
  if (listed)
    FreeUnlessDestroying(fInner);
  // Cleared in both cases, so no dangling pointer stays behind while the inherited destruction
  // runs. From here on no forwarding method may be called.
  fInner = nullptr;
  TqvAbstractCursor::BeforeDestruction();
}

// Lets the next aAfter calls of the named method through, then makes aTimes calls return aCode; a
// negative aTimes fails without end, and 0 never fails. A name that no method passes on is
// accepted silently and has no effect.
void TFaultCursor::Fail(const std::string& aName, TqvErrorCode aCode, int32_t aTimes, int32_t aAfter)
{
  // Replaces an earlier fault of the same name together with what was left of its counters, so
  // there is at most one fault for each name. TFault takes its values in another order than the
  // parameters. Calls is not reset, so aAfter counts from this moment and not from the first call
  // ever made.
  fFaults[aName] = TFault{aAfter, aTimes, aCode};
}

// Returns the code the named call must fail with, or 0 when no fault is due. For example, after
// Fail("RecordGet", 5, 2, 1) the first call uses up After and returns 0, the second and third
// return 5 while Times goes from 2 to 0, and the fourth and later ones return 0 again.
TqvErrorCode TFaultCursor::Enter(const char* aName)
{
  // Counted before the fault is looked up, so calls that are made to fail are included in the
  // number.
  ++Calls[aName];
  auto it = fFaults.find(aName);
  if (it == fFaults.end())
    return 0;
  TFault& fault = it->second;
  // The waiting calls are used up first; Times stays untouched until After has reached 0.
  if (fault.After > 0) {
    --fault.After;
    return 0;
  }
  // A spent fault stays in the map with Times at 0 and does nothing until Fail sets it anew.
  if (fault.Times == 0)
    return 0;
  // Only a positive count runs down. A negative one is left as it is and so never reaches the 0
  // that ends the fault.
  if (fault.Times > 0)
    --fault.Times;
  return fault.Code;
}

// Gives the wrapped cursor for a wrapper and returns other cursors unchanged, so callers may pass
// either kind. Only one layer is taken off: a wrapper around a wrapper yields the inner wrapper.
TqvAbstractCursor* TFaultCursor::Unwrap(TqvAbstractCursor* aCursor)
{
  auto* wrapper = platform::As<TFaultCursor>(aCursor);
  return wrapper ? wrapper->fInner : aCursor;
}

// The wrapped cursor is given the other wrapped cursor, not its wrapper, so both sides of the call
// are of the kind it would meet without fault injection. Counts and faults of aOther are not
// touched.
TqvErrorCode TFaultCursor::SetToCursor(TqvAbstractCursor* aOther)
{
  return Pass("SetToCursor", [&] { return fInner->SetToCursor(Unwrap(aOther)); });
}

// The copy runs between the two wrapped cursors. Record operations that the wrapped cursor calls
// on itself meanwhile do not come through this wrapper, so a fault on "RecordInsert" does not
// interrupt a copy; arm "CopyRecords" instead.
TqvErrorCode TFaultCursor::CopyRecords(TqvAbstractCursor* aDestination, uint8_t aBlobMode, int32_t aCommitEvery)
{
  return Pass("CopyRecords", [&] { return fInner->CopyRecords(Unwrap(aDestination), aBlobMode, aCommitEvery); });
}

// Has its own name, so a fault armed for "CopyRecords" does not apply here, nor the other way
// round.
TqvErrorCode TFaultCursor::CopyRecordsEx(TqvAbstractCursor* aDestination, uint8_t aBlobMode, bool aValidate,
                                         int32_t aCommitEvery)
{
  return Pass("CopyRecordsEx",
              [&] { return fInner->CopyRecordsEx(Unwrap(aDestination), aBlobMode, aValidate, aCommitEvery); });
}

TqvErrorCode TFaultCursor::RecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions, bool aForward,
                                            int32_t aMaxRecords, platform::TStream* aStream)
{
  // A batch the wrapped cursor wrote is damaged as the test asks.
  return Pass("RecordGetBatchEx", [&] {
    TqvErrorCode code = fInner->RecordGetBatchEx(aMaxBytes, aOptions, aForward, aMaxRecords, aStream);
    // Runs whatever code the wrapped cursor returned, and that code is still what the caller gets.
    // The damage therefore shows in the stream alone, as with a batch that was reported as good
    // but cannot be read properly.
    if (DamageBatch)
      DamageBatch(aStream);
    return code;
  });
}

// As in the other methods, the lambda captures by reference, which holds only while this call is
// on the stack; Pass must run it before returning and may not keep it.
TqvErrorCode TFaultCursor::SetToBegin()
{
  return Pass("SetToBegin", [&] { return fInner->SetToBegin(); });
}

TqvErrorCode TFaultCursor::SetToEnd()
{
  return Pass("SetToEnd", [&] { return fInner->SetToEnd(); });
}

TqvErrorCode TFaultCursor::LocateRecord(TqvBaseFilterDescriptor* aRecordFilter, TqvBaseFilterDescriptor* aKeyFilter, bool aForward)
{
  return Pass("LocateRecord", [&] { return fInner->LocateRecord(aRecordFilter, aKeyFilter, aForward); });
}

TqvErrorCode TFaultCursor::GetBookmark(uint8_t* aBuffer, int32_t aSize)
{
  return Pass("GetBookmark", [&] { return fInner->GetBookmark(aBuffer, aSize); });
}

// Pass receives only the name and the lambda, so aResult is written by the wrapped cursor alone.
// When the lambda is not run, the caller's variable keeps its old value; the same goes for the
// other output parameters in this class.
TqvErrorCode TFaultCursor::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t& aResult)
{
  return Pass("CompareBookmarks", [&] { return fInner->CompareBookmarks(aBookmark1, aBookmark2, aResult); });
}

TqvErrorCode TFaultCursor::SetToBookmark(const uint8_t* aBookmark, int32_t aSize)
{
  return Pass("SetToBookmark", [&] { return fInner->SetToBookmark(aBookmark, aSize); });
}

TqvErrorCode TFaultCursor::BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue)
{
  return Pass("BookmarkToVariant", [&] { return fInner->BookmarkToVariant(aBookmark, aSize, aValue); });
}

TqvErrorCode TFaultCursor::CheckRecNoSupport()
{
  return Pass("CheckRecNoSupport", [&] { return fInner->CheckRecNoSupport(); });
}

TqvErrorCode TFaultCursor::GetRecNo(int32_t& aRecNo, bool aFlag)
{
  return Pass("GetRecNo", [&] { return fInner->GetRecNo(aRecNo, aFlag); });
}

TqvErrorCode TFaultCursor::SetRecNo(int32_t aRecNo, bool aFlag)
{
  return Pass("SetRecNo", [&] { return fInner->SetRecNo(aRecNo, aFlag); });
}

TqvErrorCode TFaultCursor::RecordGet(uint8_t aLockType, uint8_t* aRecord)
{
  return Pass("RecordGet", [&] { return fInner->RecordGet(aLockType, aRecord); });
}

// Each reading method has its own count. To break a forward scan at the fourth row, arm
// "RecordGetNext" with aAfter 3 and aTimes 1: three calls pass, the fourth fails and the fifth
// passes again.
TqvErrorCode TFaultCursor::RecordGetNext(uint8_t aLockType, uint8_t* aRecord)
{
  return Pass("RecordGetNext", [&] { return fInner->RecordGetNext(aLockType, aRecord); });
}

TqvErrorCode TFaultCursor::RecordGetPrior(uint8_t aLockType, uint8_t* aRecord)
{
  return Pass("RecordGetPrior", [&] { return fInner->RecordGetPrior(aLockType, aRecord); });
}

TqvErrorCode TFaultCursor::RecordInsert(uint8_t aLockType, uint8_t* aRecord)
{
  return Pass("RecordInsert", [&] { return fInner->RecordInsert(aLockType, aRecord); });
}

TqvErrorCode TFaultCursor::RecordModify(uint8_t* aRecord, bool aReleaseLock)
{
  return Pass("RecordModify", [&] { return fInner->RecordModify(aRecord, aReleaseLock); });
}

TqvErrorCode TFaultCursor::RecordDelete()
{
  return Pass("RecordDelete", [&] { return fInner->RecordDelete(); });
}

TqvErrorCode TFaultCursor::RecordIsLocked(uint8_t aLockType, uint8_t& aState)
{
  return Pass("RecordIsLocked", [&] { return fInner->RecordIsLocked(aLockType, aState); });
}

TqvErrorCode TFaultCursor::RecordRelLock(bool aAll)
{
  return Pass("RecordRelLock", [&] { return fInner->RecordRelLock(aAll); });
}

TqvErrorCode TFaultCursor::GetAutoIncValue(int64_t& aValue)
{
  return Pass("GetAutoIncValue", [&] { return fInner->GetAutoIncValue(aValue); });
}

TqvErrorCode TFaultCursor::SetAutoIncValue(int64_t aValue)
{
  return Pass("SetAutoIncValue", [&] { return fInner->SetAutoIncValue(aValue); });
}

// The handle comes from the wrapped cursor and goes back to it unchanged in ActivateFilter,
// DeactivateFilter and RemoveFilter, so the wrapper keeps no filter list of its own.
TqvErrorCode TFaultCursor::AddSimpleExpressionFilter(const uint8_t* aExpression, TqvBaseFilterEngine*& aHandle)
{
  return Pass("AddSimpleExpressionFilter", [&] { return fInner->AddSimpleExpressionFilter(aExpression, aHandle); });
}

TqvErrorCode TFaultCursor::AddCallbackFilter(uint32_t aUserData, TqvFilterCallback aCallback, TqvBaseFilterEngine*& aHandle)
{
  return Pass("AddCallbackFilter", [&] { return fInner->AddCallbackFilter(aUserData, aCallback, aHandle); });
}

TqvErrorCode TFaultCursor::AddFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  return Pass("AddFilter", [&] { return fInner->AddFilter(aDescriptor, aHandle); });
}

TqvErrorCode TFaultCursor::SetFilterTimeout(uint32_t aTimeout)
{
  return Pass("SetFilterTimeout", [&] { return fInner->SetFilterTimeout(aTimeout); });
}

TqvErrorCode TFaultCursor::ActivateFilter(TqvBaseFilterEngine* aHandle)
{
  return Pass("ActivateFilter", [&] { return fInner->ActivateFilter(aHandle); });
}

TqvErrorCode TFaultCursor::DeactivateFilter(TqvBaseFilterEngine* aHandle)
{
  return Pass("DeactivateFilter", [&] { return fInner->DeactivateFilter(aHandle); });
}

TqvErrorCode TFaultCursor::RemoveFilter(TqvBaseFilterEngine* aHandle)
{
  return Pass("RemoveFilter", [&] { return fInner->RemoveFilter(aHandle); });
}

TqvErrorCode TFaultCursor::SwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition)
{
  return Pass("SwitchToIndex", [&] { return fInner->SwitchToIndex(aName, aNumber, aKeepPosition); });
}

TqvErrorCode TFaultCursor::GetIndexID(int32_t& aNumber)
{
  return Pass("GetIndexID", [&] { return fInner->GetIndexID(aNumber); });
}

TqvErrorCode TFaultCursor::SetToKey(uint8_t aMode, int32_t aFieldCount, const uint8_t* aKey, bool aIsKey, int32_t aPartialLength)
{
  return Pass("SetToKey", [&] { return fInner->SetToKey(aMode, aFieldCount, aKey, aIsKey, aPartialLength); });
}

TqvErrorCode TFaultCursor::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall, bool aForward, uint8_t* aRecord, const uint8_t* aKey, bool aIsKey)
{
  return Pass("RecordGetForKey", [&] {
    return fInner->RecordGetForKey(aFieldCount, aPartialLength, aFirstCall, aForward, aRecord, aKey, aIsKey);
  });
}

TqvErrorCode TFaultCursor::ResetRange()
{
  return Pass("ResetRange", [&] { return fInner->ResetRange(); });
}

// End and start values are interleaved in this signature, and several neighbours share a type or
// convert silently. An argument forwarded in the wrong place would still compile, so keep the
// order the same in both lists.
TqvErrorCode TFaultCursor::SetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive, const uint8_t* aEndKey, bool aEndIsKey, int32_t aEndPartialLength, int32_t aEndFieldCount, bool aStartInclusive, const uint8_t* aStartKey, bool aStartIsKey)
{
  return Pass("SetRange", [&] {
    return fInner->SetRange(aStartFieldCount, aStartPartialLength, aEndInclusive, aEndKey, aEndIsKey, aEndPartialLength, aEndFieldCount, aStartInclusive, aStartKey, aStartIsKey);
  });
}

// Key B comes before key A. Swapping the two pairs in the forwarded call would compile and compare
// the keys the wrong way round.
TqvErrorCode TFaultCursor::CompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult, const uint8_t* aKeyB, bool aBIsKey, const uint8_t* aKeyA, bool aAIsKey)
{
  return Pass("CompareKeys", [&] {
    return fInner->CompareKeys(aFieldCount, aPartialLength, aResult, aKeyB, aBIsKey, aKeyA, aAIsKey);
  });
}

TqvErrorCode TFaultCursor::AddSimpleExpressionKeyFilter(const uint8_t* aExpression, TqvBaseFilterEngine*& aHandle)
{
  return Pass("AddSimpleExpressionKeyFilter", [&] {
    return fInner->AddSimpleExpressionKeyFilter(aExpression, aHandle);
  });
}

TqvErrorCode TFaultCursor::AddCallbackKeyFilter(uint32_t aUserData, TqvFilterCallback aCallback, TqvBaseFilterEngine*& aHandle)
{
  return Pass("AddCallbackKeyFilter", [&] { return fInner->AddCallbackKeyFilter(aUserData, aCallback, aHandle); });
}

TqvErrorCode TFaultCursor::AddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  return Pass("AddKeyFilter", [&] { return fInner->AddKeyFilter(aDescriptor, aHandle); });
}

TqvErrorCode TFaultCursor::ActivateKeyFilter(TqvBaseFilterEngine* aHandle)
{
  return Pass("ActivateKeyFilter", [&] { return fInner->ActivateKeyFilter(aHandle); });
}

TqvErrorCode TFaultCursor::DeactivateKeyFilter(TqvBaseFilterEngine* aHandle)
{
  return Pass("DeactivateKeyFilter", [&] { return fInner->DeactivateKeyFilter(aHandle); });
}

TqvErrorCode TFaultCursor::RemoveKeyFilter(TqvBaseFilterEngine* aHandle)
{
  return Pass("RemoveKeyFilter", [&] { return fInner->RemoveKeyFilter(aHandle); });
}

// Counts as one call however many records the stream holds; single inserts made inside the wrapped
// cursor are not seen by "RecordInsert".
TqvErrorCode TFaultCursor::RecordInsertBatch(platform::TStream* aStream)
{
  return Pass("RecordInsertBatch", [&] { return fInner->RecordInsertBatch(aStream); });
}

TqvErrorCode TFaultCursor::DeleteRecords()
{
  return Pass("DeleteRecords", [&] { return fInner->DeleteRecords(); });
}

TqvErrorCode TFaultCursor::BlobCreate(int32_t aField, TqvBlobNr& aBlobNr)
{
  return Pass("BlobCreate", [&] { return fInner->BlobCreate(aField, aBlobNr); });
}

TqvErrorCode TFaultCursor::BlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr, std::u16string_view aFileName)
{
  return Pass("BlobCreateFile", [&] { return fInner->BlobCreateFile(aField, aBlobNr, aFileName); });
}

TqvErrorCode TFaultCursor::BlobFree(int32_t aField, TqvBlobNr aBlobNr)
{
  return Pass("BlobFree", [&] { return fInner->BlobFree(aField, aBlobNr); });
}

TqvErrorCode TFaultCursor::BlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr)
{
  return Pass("BlobFreeIfEmpty", [&] { return fInner->BlobFreeIfEmpty(aField, aBlobNr); });
}

// The offset, length and field number are plain integers, so a mix-up with the order used by
// BlobWrite or BlobGetLength may go unnoticed by the compiler.
TqvErrorCode TFaultCursor::BlobRead(int32_t aField, uint32_t aOffset, bool aCachedView, platform::TStream* aStream, uint32_t aLength, TqvBlobNr aBlobNr)
{
  return Pass("BlobRead", [&] { return fInner->BlobRead(aField, aOffset, aCachedView, aStream, aLength, aBlobNr); });
}

TqvErrorCode TFaultCursor::BlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount, const void* aBuffer, TqvBlobNr aBlobNr)
{
  return Pass("BlobWrite", [&] { return fInner->BlobWrite(aField, aOffset, aCount, aBuffer, aBlobNr); });
}

TqvErrorCode TFaultCursor::BlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr)
{
  return Pass("BlobTruncate", [&] { return fInner->BlobTruncate(aField, aLength, aBlobNr); });
}

TqvErrorCode TFaultCursor::BlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView, TqvBlobNr aBlobNr)
{
  return Pass("BlobGetLength", [&] { return fInner->BlobGetLength(aField, aLength, aCachedView, aBlobNr); });
}

TqvErrorCode TFaultCursor::BlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr)
{
  return Pass("BlobIsCached", [&] { return fInner->BlobIsCached(aField, aCached, aBlobNr); });
}

TqvErrorCode TFaultCursor::GetStreamNames(platform::TStringList& aList)
{
  return Pass("GetStreamNames", [&] { return fInner->GetStreamNames(aList); });
}

TqvErrorCode TFaultCursor::WriteStream(std::u16string_view aName, platform::TStream* aStream)
{
  return Pass("WriteStream", [&] { return fInner->WriteStream(aName, aStream); });
}

TqvErrorCode TFaultCursor::ReadStream(std::u16string_view aName, platform::TStream* aStream)
{
  return Pass("ReadStream", [&] { return fInner->ReadStream(aName, aStream); });
}

TqvErrorCode TFaultCursor::DeleteStream(std::u16string_view aName)
{
  return Pass("DeleteStream", [&] { return fInner->DeleteStream(aName); });
}

TqvErrorCode TFaultCursor::IsTableLocked(uint8_t aLockType, uint8_t& aState)
{
  return Pass("IsTableLocked", [&] { return fInner->IsTableLocked(aLockType, aState); });
}

TqvErrorCode TFaultCursor::LockTable(uint8_t aLockType)
{
  return Pass("LockTable", [&] { return fInner->LockTable(aLockType); });
}

TqvErrorCode TFaultCursor::UnlockTable(uint8_t aLockType, bool aAll)
{
  return Pass("UnlockTable", [&] { return fInner->UnlockTable(aLockType, aAll); });
}

// The new cursor is made by the wrapped one and handed out without a wrapper of its own. Faults
// and counts kept here do not follow it; a test that needs them on the clone has to wrap it
// itself.
TqvErrorCode TFaultCursor::Clone(uint8_t aOpenMode, TqvAbstractCursor*& aCursor)
{
  return Pass("Clone", [&] { return fInner->Clone(aOpenMode, aCursor); });
}

TqvErrorCode TFaultCursor::ChangePassword(std::u16string_view aNewPassword)
{
  return Pass("ChangePassword", [&] { return fInner->ChangePassword(aNewPassword); });
}

TqvErrorCode TFaultCursor::GetRecordCount(int32_t& aCount)
{
  return Pass("GetRecordCount", [&] { return fInner->GetRecordCount(aCount); });
}

// Only the start of the count can be made to fail here. The task object comes straight from the
// wrapped cursor, and what is done with it later does not pass through Enter.
TqvErrorCode TFaultCursor::GetRecordCountAsync(TqvAbstractTaskInfo*& aTask)
{
  return Pass("GetRecordCountAsync", [&] { return fInner->GetRecordCountAsync(aTask); });
}

// The four record count methods are counted and failed separately, so a test must arm the name
// that the code under test really calls.
TqvErrorCode TFaultCursor::GetRecordCountEx(uint8_t aMode, int32_t& aCount, bool aEstimate)
{
  return Pass("GetRecordCountEx", [&] { return fInner->GetRecordCountEx(aMode, aCount, aEstimate); });
}

TqvErrorCode TFaultCursor::GetRecordCountTask(uint8_t aMode, TqvAbstractTaskInfo*& aTask)
{
  return Pass("GetRecordCountTask", [&] { return fInner->GetRecordCountTask(aMode, aTask); });
}

}  // namespace quill::test
