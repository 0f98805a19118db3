// A server cursor whose inner parts only record that they ran (and whether
// the calling thread was inside the session lock then), and raise, or answer
// a set code, when asked to. The frame tests and the frame benchmark drive
// the public operations of TqvServerBaseCursor over it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvsrTypes.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "platform/SyncObjs.h"

namespace quill::test {

// The inner parts over any server cursor class Base.
template <class Base>
class TFrameInnerParts : public Base {
 public:
  // aLevel is the table level the cursor reports.
  template <class... A>
  explicit TFrameInnerParts(int32_t aLevel, A&&... aArgs) : Base(std::forward<A>(aArgs)...), fLevel(aLevel)
  {
  }

  // There is no dictionary or descriptor behind this cursor, so an operation that needs either
  // cannot be driven over it.
  TqvDataDictionary* GetDictionary() override { return nullptr; }
  TqvBaseTableDescriptor* GetTableDescriptor() override { return nullptr; }
  std::u16string GetTableName() override { return u"Frame"; }
  std::u16string GetRootTableName() override { return u"Frame"; }
  std::u16string GetTablePassword() override { return {}; }
  uint8_t GetPosition() override { return 0; }
  int32_t GetTableLevel() override { return fLevel; }
  TqvErrorCode GetRecordCountTask(uint8_t, TqvAbstractTaskInfo*&) override { return Inner("GetRecordCountTask"); }

  TqvErrorCode AcquireTableAccess(bool, bool) override
  {
    // Counted even when access is refused, so a test can compare Acquired with Released after a
    // refusal. The refusal is an answer, never an exception, and is not noted in Called.
    ++Acquired;
    return AccessCode;
  }
  void ReleaseTableAccess() override { ++Released; }

  // What every inner part does: note its name and the lock state, then
  // raise Raise (when not 0) as a server exception, else answer Answer.
  TqvErrorCode Inner(const char* aName)
  {
    // Noted before anything can fail, so a part that raises is listed as well.
    Called.push_back(aName);
    // The session lock is used without a null check, so the cursor needs a session before an inner
    // part runs. The "this->" is required because Base is a template parameter.
    TqvSimpleLock* lock = this->GetSessionLock();
    // A lock held by another thread gives false. Each call overwrites the flag, so after several
    // parts it tells only about the last one.
    InsideLock = lock->EntryCount() > 0 && lock->OwnerThread() == platform::GetCurrentThreadId();
    // Raise goes before Answer: with both set, the exception is what the caller meets.
    if (Raise != qvErrNone)
      throw EqvServerException(Raise);
    return Answer;
  }

  // The overrides from here on pass only their name to Inner and ignore their other arguments,
  // except where a field is set first. Parameters passed by reference are not written, so a caller
  // finds its own starting value there, even on success.
  TqvErrorCode DoSetToBegin() override { return Inner("DoSetToBegin"); }
  TqvErrorCode DoSetToCursor(TqvAbstractCursor*) override { return Inner("DoSetToCursor"); }
  TqvErrorCode DoSetToEnd() override { return Inner("DoSetToEnd"); }
  TqvErrorCode DoLocateRecord(TqvBaseFilterEngine*, TqvBaseFilterEngine*, bool) override
  {
    return Inner("DoLocateRecord");
  }
  TqvErrorCode DoGetBookmarkSize(int32_t&) override { return Inner("DoGetBookmarkSize"); }
  TqvErrorCode DoGetBookmark(uint8_t*, int32_t) override { return Inner("DoGetBookmark"); }
  TqvErrorCode DoCompareBookmarks(const uint8_t*, const uint8_t*, int32_t&) override
  {
    return Inner("DoCompareBookmarks");
  }
  TqvErrorCode DoSetToBookmark(const uint8_t*, int32_t) override { return Inner("DoSetToBookmark"); }
  TqvErrorCode DoBookmarkToVariant(const uint8_t*, int32_t, platform::Variant&) override
  {
    return Inner("DoBookmarkToVariant");
  }
  TqvErrorCode DoGetRecNo(int32_t&, bool) override { return Inner("DoGetRecNo"); }
  TqvErrorCode DoSetRecNo(int32_t, bool) override { return Inner("DoSetRecNo"); }
  TqvErrorCode DoRecordGet(uint8_t, uint8_t*) override { return Inner("DoRecordGet"); }
  TqvErrorCode DoRecordGetNext(uint8_t, uint8_t*) override { return Inner("DoRecordGetNext"); }
  TqvErrorCode DoRecordGetPrior(uint8_t, uint8_t*) override { return Inner("DoRecordGetPrior"); }
  TqvErrorCode DoRecordInsert(uint8_t, uint8_t aOptions, uint8_t*) override
  {
    // Kept before Inner runs, so the options can be read even when the insert is made to fail.
    InsertOptions = aOptions;
    return Inner("DoRecordInsert");
  }
  TqvErrorCode DoRecordModify(uint8_t*, bool) override { return Inner("DoRecordModify"); }
  TqvErrorCode DoRecordDelete() override { return Inner("DoRecordDelete"); }
  TqvErrorCode DoRecordIsLocked(uint8_t, uint8_t&) override { return Inner("DoRecordIsLocked"); }
  TqvErrorCode DoRecordRelLock(bool) override { return Inner("DoRecordRelLock"); }
  TqvErrorCode DoGetAutoIncValue(int64_t&) override { return Inner("DoGetAutoIncValue"); }
  TqvErrorCode DoSetAutoIncValue(int64_t) override { return Inner("DoSetAutoIncValue"); }
  // The cursor serves as its own source of key fields. This is no inner part: it is not noted in
  // Called and cannot be made to fail.
  IqvFieldsSource* GetKeyFieldsSource() override { return this; }
  TqvErrorCode DoSwitchToIndex(std::u16string_view, int32_t, bool) override { return Inner("DoSwitchToIndex"); }
  TqvErrorCode DoGetIndexID(int32_t&) override { return Inner("DoGetIndexID"); }
  TqvErrorCode DoSetToKey(uint8_t, int32_t, const uint8_t*, bool, int32_t) override { return Inner("DoSetToKey"); }
  TqvErrorCode DoRecordGetForKey(int32_t, int32_t, bool, bool, uint8_t*, const uint8_t*, bool) override
  {
    return Inner("DoRecordGetForKey");
  }
  TqvErrorCode DoResetRange() override
  {
    // Does not go through Inner, so it succeeds even while Raise or Answer is set. A test can thus
    // let DoSetRange fail and see whether the frame took the range back: Called then ends with
    // DoResetRange and RangeSet is false. InsideLock keeps the value of the part before.
    RangeSet = false;
    Called.push_back("DoResetRange");
    return qvErrNone;
  }
  TqvErrorCode DoSetRange(int32_t, int32_t, bool, const uint8_t*, bool, int32_t, int32_t, bool, const uint8_t*,
                          bool) override
  {
    // The range is set before the part that fails.
    RangeSet = true;
    return Inner("DoSetRange");
  }
  TqvErrorCode DoCompareKeys(int32_t, int32_t, int32_t&, const uint8_t*, bool, const uint8_t*, bool) override
  {
    return Inner("DoCompareKeys");
  }
  TqvErrorCode DoRecordGetBatchEx(int32_t, TqvRecordGetBatchExOptions, bool, int32_t, platform::TStream*) override
  {
    return Inner("DoRecordGetBatchEx");
  }
  TqvErrorCode DoRecordInsertBatch(platform::TStream*) override { return Inner("DoRecordInsertBatch"); }
  TqvErrorCode DoCopyRecords(TqvAbstractCursor*, uint8_t, bool aValidate, int32_t) override
  {
    // Shows which validation flag the frame passed on, also when the copy fails.
    CopyValidate = aValidate;
    return Inner("DoCopyRecords");
  }
  TqvErrorCode DoDeleteRecords() override { return Inner("DoDeleteRecords"); }
  TqvErrorCode DoBlobCreate(int32_t, TqvBlobNr&) override { return Inner("DoBlobCreate"); }
  TqvErrorCode DoBlobCreateFile(int32_t, TqvBlobNr&, std::u16string_view) override { return Inner("DoBlobCreateFile"); }
  TqvErrorCode DoBlobFree(int32_t, TqvBlobNr) override { return Inner("DoBlobFree"); }
  TqvErrorCode DoBlobFreeIfEmpty(int32_t, TqvBlobNr) override { return Inner("DoBlobFreeIfEmpty"); }
  TqvErrorCode DoBlobRead(int32_t, uint32_t, bool, platform::TStream*, uint32_t, TqvBlobNr) override
  {
    return Inner("DoBlobRead");
  }
  TqvErrorCode DoBlobWrite(int32_t, uint32_t, uint32_t, const void*, TqvBlobNr) override
  {
    return Inner("DoBlobWrite");
  }
  TqvErrorCode DoBlobTruncate(int32_t, uint32_t, TqvBlobNr) override { return Inner("DoBlobTruncate"); }
  TqvErrorCode DoBlobGetLength(int32_t, uint32_t&, bool, TqvBlobNr) override { return Inner("DoBlobGetLength"); }
  TqvErrorCode DoBlobIsCached(int32_t, bool&, TqvBlobNr) override { return Inner("DoBlobIsCached"); }
  TqvErrorCode DoBlobCreateLink(int32_t, TqvBlobNr&, TqvBlobNr, std::u16string_view) override
  {
    return Inner("DoBlobCreateLink");
  }
  TqvErrorCode DoBlobCopyFromCursor(TqvServerBaseCursor*, int32_t, int64_t, TqvBlobNr&, int32_t, TqvBlobNr) override
  {
    return Inner("DoBlobCopyFromCursor");
  }
  TqvErrorCode DoBlobCopyFromCursorEx(TqvServerBaseCursor*, int64_t, TqvBlobNr, TqvBlobNr) override
  {
    return Inner("DoBlobCopyFromCursorEx");
  }
  TqvErrorCode DoBlobGetExternalName(int32_t, std::u16string&, TqvBlobNr) override
  {
    return Inner("DoBlobGetExternalName");
  }
  TqvErrorCode DoGetStreamNames(platform::TStringList&) override { return Inner("DoGetStreamNames"); }
  TqvErrorCode DoWriteStream(std::u16string_view, platform::TStream*) override { return Inner("DoWriteStream"); }
  TqvErrorCode DoReadStream(std::u16string_view, platform::TStream*) override { return Inner("DoReadStream"); }
  TqvErrorCode DoDeleteStream(std::u16string_view) override { return Inner("DoDeleteStream"); }
  TqvErrorCode DoIsTableLocked(uint8_t, uint8_t&) override { return Inner("DoIsTableLocked"); }
  TqvErrorCode DoLockTable(uint8_t) override { return Inner("DoLockTable"); }
  TqvErrorCode DoUnlockTable(uint8_t, bool) override { return Inner("DoUnlockTable"); }
  TqvErrorCode DoClone(uint8_t, bool aAnyMode, TqvAbstractCursor*&) override
  {
    // Kept before Inner, so it is known even for a clone that fails. The cursor parameter is left
    // as the caller set it, so a successful answer brings no new cursor.
    CloneAnyMode = aAnyMode;
    return Inner("DoClone");
  }
  TqvErrorCode DoChangePassword(std::u16string_view) override { return Inner("DoChangePassword"); }
  void ForEachRecord(uint8_t*, bool, void*, const TqvRecordCallback&, const TqvKeyCallback&) override
  {
    // With no return value to carry it, a set Answer has to leave as an exception here. Neither
    // callback is ever called, so the walk behaves as one over no records.
    qvRaiseIfError(Inner("ForEachRecord"));
  }
  TqvErrorCode DoGetRecordCount(uint8_t aMode, int32_t&, bool) override
  {
    // Only the mode is kept; the count parameter is left unwritten.
    CountMode = aMode;
    return Inner("DoGetRecordCount");
  }

  // The names in the order the parts ran. Nothing in this class empties the list, so a test that
  // drives several operations must clear it between them to see each one alone.
  std::vector<std::string> Called;
  bool InsideLock = false;
  // Stays set until the test changes it, so every later part that goes through Inner raises too,
  // not just the next one.
  TqvErrorCode Raise = qvErrNone;
  TqvErrorCode Answer = qvErrNone;
  // Separate from Answer, so that table access can be refused while the inner parts would succeed,
  // or the other way round.
  TqvErrorCode AccessCode = qvErrNone;
  int Acquired = 0;
  int Released = 0;
  // True from the start of DoSetRange, even when that part then fails, until DoResetRange runs.
  bool RangeSet = false;
  uint8_t InsertOptions = 0;
  bool CopyValidate = false;
  // Starts as true, unlike the other flags, so that a false passed by the frame shows as a change.
  bool CloneAnyMode = true;
  uint8_t CountMode = 0;

 private:
  int32_t fLevel;
};

// The inner parts over the plain server base cursor, for tests that need no particular kind of
// cursor.
class TFrameTestCursor : public TFrameInnerParts<TqvServerBaseCursor> {
  QV_CLASS(TFrameTestCursor)
 public:
  // The level comes last here but first in the base's constructor, which keeps it and forwards the
  // remaining arguments to the server cursor in their order.
  TFrameTestCursor(TqvAbstractDatabase* aDatabase, bool aWritable, int32_t aLevel)
      : TFrameInnerParts(aLevel, aDatabase, aWritable, 0u)
  {
  }
};

}  // namespace quill::test
