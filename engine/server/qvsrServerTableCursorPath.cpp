// The table cursor's position: the current index (or storage order), its
// path, the search key buffer, the range and the key filters; positioning by
// key, bookmark, record number, another cursor and search; index switches,
// iteration over the range, and clones.
//
// Search modes handed to the index engine (TqvSearchMode): 0 forward and 3
// backward key lookups; the range iterations of the engines find their ends
// themselves. A path outside the range after a positioning goes before
// first (before the range) or after last (after it).
#include <cstring>
#include <exception>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/engines/qvsrFilterEngineHub.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill {

namespace {

// Treats a missing filter and one with nothing active alike, so callers test a single pointer and
// skip the matching when there is nothing to check.
TqvBaseFilterEngine* ActiveOf(TqvBaseFilterEngine* aFilter)
{
  return aFilter && aFilter->AnyActive() ? aFilter : nullptr;
}

// Error codes of category 40 are the record-lock codes.
bool IsRecordLockCode(TqvErrorCode aCode)
{
  // The category is the part above the low 8 bits, so the codes from 10240 (40 * 256) to 10495
  // count as lock codes; 10241 >> 8 is 40, 10496 >> 8 is 41.
  return (aCode >> 8) == 40;
}

}  // namespace

// ---------------------------------------------------------------------------
// The key-fields source of key filters: every call goes to the key engine of
// the owner's index at the time of the call, so a key filter follows index
// switches. Without index the source has no fields.

class TqvKeyFieldsSource : public TqvInterfacedObject, public IqvFieldsSource {
  QV_CLASS(TqvKeyFieldsSource)
 public:
  explicit TqvKeyFieldsSource(TqvServerTableCursor* aOwner) : fOwner(aOwner) {}

  // Without an engine the answer is false and the output arguments keep what the caller had in
  // them, so they are to be read only after true.
  bool GetRecordFieldRaw(int32_t aIndex, uint16_t& aCodePage, const uint8_t*& aData, bool& aIsNull,
                         uint16_t& aUnits, uint16_t& aType, const uint8_t* aRecord) override
  {
    TqvBaseKeyEngine* engine = fOwner->GetKeyEngine();
    return engine && engine->GetRecordFieldRaw(aIndex, aCodePage, aData, aIsNull, aUnits, aType, aRecord);
  }
  void GetRecordFieldValue(const uint8_t* aRecord, int32_t aIndex, platform::Variant& aValue) override
  {
    if (TqvBaseKeyEngine* engine = fOwner->GetKeyEngine())
      engine->GetRecordFieldValue(aRecord, aIndex, aValue);
    else
      aValue = platform::Variant::Null();
  }
  int32_t HasCursor() override
  {
    TqvBaseKeyEngine* engine = fOwner->GetKeyEngine();
    return engine ? engine->HasCursor() : 0;
  }
  int32_t IndexOfField(std::u16string_view aName) const override
  {
    TqvBaseKeyEngine* engine = fOwner->GetKeyEngine();
    return engine ? engine->IndexOfField(aName) : -1;
  }
  int32_t GetFieldCount() const override
  {
    TqvBaseKeyEngine* engine = fOwner->GetKeyEngine();
    return engine ? engine->GetFieldCount() : 0;
  }
  IqvFieldInfo* GetFieldInfo(int32_t aIndex) override
  {
    TqvBaseKeyEngine* engine = fOwner->GetKeyEngine();
    return engine ? engine->GetFieldInfo(aIndex) : nullptr;
  }
  platform::TObject* GetCursor() override
  {
    TqvBaseKeyEngine* engine = fOwner->GetKeyEngine();
    return engine ? engine->GetCursor() : nullptr;
  }
  int32_t GetKeyDataOffset() override
  {
    TqvBaseKeyEngine* engine = fOwner->GetKeyEngine();
    return engine ? engine->GetKeyDataOffset() : 0;
  }

 private:
  // A plain pointer, not owned: a source must not be called after its cursor is gone.
  TqvServerTableCursor* fOwner;
};

QV_IMPLEMENT_CLASS(TqvKeyFieldsSource, TqvInterfacedObject)

IqvFieldsSource* TqvServerTableCursor::GetKeyFieldsSource()
{
  // Makes a new source on each call; the cursor keeps no pointer to it.
  return platform::Create<TqvKeyFieldsSource>(this);
}

// ---------------------------------------------------------------------------
// Path helpers

TqvBaseKeyEngine* TqvServerTableCursor::GetKeyEngine() const noexcept
{
  // Null while the cursor runs in storage order. The callers that use the result without a test
  // have checked fIndexEngine before.
  return fIndexEngine ? fIndexEngine->GetKeyEngine() : nullptr;
}

TqvBaseTransaction* TqvServerTableCursor::ReadTransaction() const
{
  return GetCurrentTransaction();
}

void TqvServerTableCursor::FreeKeyBuffers() noexcept
{
  // The memory stays with fOwnedKeys for the next index's keys.
  fKeyBuffer = nullptr;
  // The Active flags are left as they are. Whoever calls this has to reset the bounds as well, as
  // SwitchIndex does, or CheckKeyInRange would compare against a null key.
  fRangeStart.Key = nullptr;
  fRangeEnd.Key = nullptr;
}

// The key pointer is shared, not copied, so the bound handed to an engine holds only as long as
// the cursor's key buffers are not refilled or dropped.
TqvRangeBound TqvServerTableCursor::EngineBound(const TqvCursorRangeBound& aBound) const noexcept
{
  TqvRangeBound bound;
  bound.Key = aBound.Key;
  bound.FieldCount = aBound.FieldCount;
  bound.PartialLength = aBound.PartialLength;
  bound.Exclusive = aBound.Exclusive ? 1 : 0;
  bound.Active = aBound.Active ? 1 : 0;
  return bound;
}

// Brings a caller's key or record into the key layout of the current index. The engine is used
// without a test, so callers first make sure that there is an index; aTarget must have room for a
// full key.
TqvErrorCode TqvServerTableCursor::LoadSearchKey(const uint8_t* aKey, bool aIsKey, uint8_t* aTarget)
{
  TqvBaseKeyEngine* engine = GetKeyEngine();
  if (!aKey)
    return qvErrInvalidParam;
  if (aIsKey) {
    engine->CopyKey(aKey, aTarget);
    return qvErrNone;
  }
  // A search key stands for no stored record, so 0 goes in where KeyFilterAccepts passes a real
  // record number.
  return engine->BuildKey(aKey, aTarget, 0, true);
}

void TqvServerTableCursor::SyncPath()
{
  if (fIndexEngine && fPath)
    fIndexEngine->SyncPath(ReadTransaction(), fPath.get());
}

TqvErrorCode TqvServerTableCursor::SetPathToRecord(const uint8_t* aRecord, TqvRefNr aRefNr)
{
  return fPath->SetToRecord(aRecord, aRefNr);
}

// Tells where a key lies: -1 before the range, 0 inside, 1 after it. With an inclusive start of 10
// and an exclusive end of 20, key 5 gives -1, 10 gives 0 and 20 gives 1.
int32_t TqvServerTableCursor::CheckKeyInRange(const uint8_t* aKey)
{
  // Without a range every key is inside (every key lookup asks).
  if (!fRangeStart.Active && !fRangeEnd.Active)
    return 0;
  TqvBaseKeyEngine* engine = GetKeyEngine();
  if (!engine)
    return 0;
  if (fRangeStart.Active) {
    // The bound is the left side of the comparison, so a positive result means that the key lies
    // before the start. The bound's own field count and partial length take part, so equality, and
    // with it Exclusive, depends on how the bound was set.
    const int32_t c = engine->CompareKeys(fRangeStart.Key, aKey, fRangeStart.FieldCount, fRangeStart.PartialLength);
    if (c > 0 || (c == 0 && fRangeStart.Exclusive))
      return -1;
  }
  if (fRangeEnd.Active) {
    const int32_t c = engine->CompareKeys(fRangeEnd.Key, aKey, fRangeEnd.FieldCount, fRangeEnd.PartialLength);
    if (c < 0 || (c == 0 && fRangeEnd.Exclusive))
      return 1;
  }
  return 0;
}

void TqvServerTableCursor::ApplyRangeToPath()
{
  if (!fIndexEngine || !fPath->GetKeyValid())
    return;
  // Only a path standing at or beside a key is tested. In the other positions the path is not at
  // an entry, so its key would say nothing about where it stands.
  const TqvPathPosition position = fPath->GetPosition();
  if (position != ppOnKey && position != ppBeforeKey && position != ppAfterKey)
    return;
  const int32_t where = CheckKeyInRange(fPath->GetKey());
  if (where < 0)
    fPath->SetToBegin();
  else if (where > 0)
    fPath->SetToEnd();
}

TqvErrorCode TqvServerTableCursor::CheckRecordInRange(const uint8_t* aRecord, bool& aOutside)
{
  // Stays false when the key cannot be built, so callers must look at the returned code before
  // they trust the flag. Without an index there is no range to leave, and the record counts as
  // inside.
  aOutside = false;
  TqvBaseKeyEngine* engine = GetKeyEngine();
  if (!engine)
    return qvErrNone;
  // Overwrites fKeyBuffer, so a search key loaded there earlier is lost; the same goes for
  // KeyFilterAccepts.
  TqvErrorCode code = engine->BuildKey(aRecord, fKeyBuffer, 0, true);
  if (code == qvErrNone)
    aOutside = CheckKeyInRange(fKeyBuffer) != 0;
  return code;
}

bool TqvServerTableCursor::KeyFilterAccepts(const uint8_t* aRecord, TqvRefNr aRefNr)
{
  TqvBaseKeyEngine* engine = GetKeyEngine();
  TqvBaseFilterEngine* filter = ActiveOf(GetKeyFilter());
  if (!engine || !filter)
    return true;
  // A record whose key cannot be built is refused, while a missing index or an inactive filter
  // lets the record through.
  if (engine->BuildKey(aRecord, fKeyBuffer, aRefNr, false) != qvErrNone)
    return false;
  return filter->MatchRecord(fKeyBuffer);
}

// Hands the index entry by which a record was reached, together with the record read for it, to
// the index for checking. In storage order, or without a valid key, there is no entry to compare.
void TqvServerTableCursor::CheckIndexedRecord(const TqvBaseIndexPath* aPath, const uint8_t* aRecord)
{
  if (TqvBaseIndexEngine* index = GetIndexEngine(); index && aPath->GetKeyValid())
    index->CheckEntryRecord(aPath->GetKey(), aPath->GetRefNr(), aRecord);
}

TqvErrorCode TqvServerTableCursor::GetPathStatus(TqvRefNr& aRefNr)
{
  aRefNr = 0;
  if (!fPath)
    return qvErrNoCurrRec;
  // The number is filled in even when the status is an error, so callers test the code before they
  // use it.
  aRefNr = fPath->GetRefNr();
  return fPath->GetStatusCode();
}

uint8_t TqvServerTableCursor::GetPosition()
{
  return fPath ? uint8_t(fPath->GetPosition()) : uint8_t(ppNone);
}

// ---------------------------------------------------------------------------
// Begin, end, bookmarks

TqvErrorCode TqvServerTableCursor::DoSetToBegin()
{
  fPath->SetToBegin();
  return qvErrNone;
}

TqvErrorCode TqvServerTableCursor::DoSetToEnd()
{
  fPath->SetToEnd();
  return qvErrNone;
}

TqvErrorCode TqvServerTableCursor::DoGetIndexID(int32_t& aNumber)
{
  // -1 stands for storage order, the same number that SwitchIndex takes to go back to it.
  aNumber = fIndexEngine ? fIndexEngine->GetIndexNumber() : -1;
  return qvErrNone;
}

TqvErrorCode TqvServerTableCursor::DoGetBookmarkSize(int32_t& aSize)
{
  aSize = fPath->GetBookmarkSize();
  return qvErrNone;
}

TqvErrorCode TqvServerTableCursor::DoGetBookmark(uint8_t* aBuffer, int32_t aSize)
{
  return fPath->GetBookmark(aBuffer, aSize);
}

TqvErrorCode TqvServerTableCursor::DoGetOpenBookmark(uint8_t* aBuffer, int32_t aSize)
{
  return fPath->GetOpenBookmark(aBuffer, aSize);
}

TqvErrorCode TqvServerTableCursor::DoCompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                                      int32_t& aResult)
{
  int8_t result = 0;
  TqvErrorCode code = fPath->CompareBookmarks(aBookmark1, aBookmark2, fPath->GetBookmarkSize(), result);
  // Widening the signed byte keeps a negative result negative, unlike DoCompareKeys, which reports
  // less as 255.
  aResult = result;
  return code;
}

TqvErrorCode TqvServerTableCursor::DoSetToBookmark(const uint8_t* aBookmark, int32_t aSize)
{
  // A bookmark may come from a time before the range was set. It is restored first and then held
  // against the range; one that lies outside still returns qvErrNone, with the path moved before
  // first or after last.
  TqvErrorCode code = fPath->SetToBookmark(aBookmark, aSize);
  if (code == qvErrNone)
    ApplyRangeToPath();
  return code;
}

TqvErrorCode TqvServerTableCursor::DoBookmarkToVariant(const uint8_t* aBookmark, int32_t aSize,
                                                       platform::Variant& aValue)
{
  return fPath->BookmarkToVariant(aBookmark, aSize, aValue);
}

// ---------------------------------------------------------------------------
// Another cursor's position

TqvErrorCode TqvServerTableCursor::DoSetToCursor(TqvAbstractCursor* aOther)
{
  auto* other = dynamic_cast<TqvServerTableCursor*>(aOther);
  if (!other)
    return qvErrInvalidHandle;
  // Record numbers and paths carry over only within one table, so this is settled before anything
  // is taken from the other cursor.
  if (other->fTable != fTable)
    return qvErrDifferentTables;
  if (other->GetSessionLock() != GetSessionLock())
    return qvErrDifferentSessions;
  TqvErrorCode code = qvErrNone;
  // With the same index the whole path can be copied, including a place before or after a key.
  // With different indexes only the record carries over, so the other cursor must have a current
  // one.
  if (other->fIndexEngine == fIndexEngine) {
    fPath->Assign(other->fPath.get());
  } else {
    // The other cursor's record gives the key of this cursor's index.
    TqvRefNr refNr = 0;
    code = other->GetPathStatus(refNr);
    if (code == qvErrNone)
      code = other->DoRecordGet(0, fOwnRecord);
    // This cursor's path has not been touched yet, so a failure here leaves its position as it
    // was; only fOwnRecord may have new contents.
    if (code != qvErrNone)
      return code;
    code = SetPathToRecord(fOwnRecord, refNr);
  }
  if (code == qvErrNone)
    ApplyRangeToPath();
  return code;
}

// ---------------------------------------------------------------------------
// Index switches

TqvErrorCode TqvServerTableCursor::DoSwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition)
{
  ReleaseStepHolds();
  try {
    return SwitchIndex(aName, aNumber, aKeepPosition);
  } catch (...) {
    // Exceptions raised during the switch come back as an error code, so callers have one way to
    // learn of a failure.
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTableCursor::SwitchIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition)
{
  // The new path is made and positioned in a local first, and the members change only after the
  // last check. A refused switch therefore leaves the index, path, range and key filters in place;
  // a successful one drops range and key filters, even if the same index is chosen again.
  TqvBaseIndicesEngine* indices = fTable->GetIndicesEngine();
  int32_t number = aNumber;
  if (indices) {
    if (!aName.empty()) {
      // A name takes precedence over aNumber. -2 marks a name not found, because -1 is a valid
      // choice; the test below then refuses it. With three indexes, -1 to 2 are accepted.
      number = -2;
      for (int32_t i = 0; i < indices->GetIndexEngineCount(); ++i)
        if (platform::SameText(indices->GetIndexEngine(i)->GetIndexName(), aName)) {
          number = i;
          break;
        }
    }
    if (number < -1 || number >= indices->GetIndexEngineCount())
      return qvErrNoSuchIndex;
  } else {
    // A table without an indices engine has storage order alone; both -1 and 0 are taken as asking
    // for it.
    if (!aName.empty() || (number != -1 && number != 0))
      return qvErrNoSuchIndex;
    number = -1;
  }
  TqvBaseIndexEngine* engine = number >= 0 ? indices->GetIndexEngine(number) : nullptr;

  TqvErrorCode code = qvErrNone;
  TqvRefNr refNr = 0;
  // The record has to be read through the old path, before anything is switched, because its
  // fields give the key to look for in the new index.
  if (aKeepPosition) {
    code = fPath ? GetPathStatus(refNr) : qvErrNoCurrRec;
    if (code == qvErrNone)
      code = DoRecordGet(0, fOwnRecord);
    // Lock errors and timeouts reach the caller unchanged, so that they can be told apart from a
    // cursor that simply has no current record, which is what other failures are reduced to.
    if (code != qvErrNone)
      return IsRecordLockCode(code) || code == qvErrTimeout ? code : qvErrNoCurrRec;
  }

  TqvIndexPathPtr path = engine ? engine->CreatePath() : TqvBaseIndexPath::CreateDefault();
  if (aKeepPosition) {
    code = path->SetToRecord(fOwnRecord, refNr);
    // The record has no entry in the new index, so there is no position that could be kept.
    if (code == qvKeyNotInIndex)
      code = qvErrNoCurrRec;
    // SetToRecord gives the path its key and record number; SyncPath then places it in the index.
    // The status is read afterwards, still under the read access.
    if (code == qvErrNone && engine)
      code = WithReadAccess([&] {
        engine->SyncPath(ReadTransaction(), path.get());
        return path->GetStatusCode();
      });
  } else {
    path->SetToBegin();
  }
  if (code != qvErrNone)
    return code;
  // Key filters were made for the old index's keys; a refused switch keeps
  // them active with the index they belong to.
  if (TqvBaseFilterEngine* keyFilter = GetKeyFilter())
    keyFilter->DeactivateFilter(nullptr);

  FreeKeyBuffers();
  fIndexEngine = engine;
  fSparePath.reset();
  fPath = std::move(path);
  // The old bounds hold keys in the old index's layout and cannot be carried over. They are reset
  // before the new buffers are assigned below, since the reset would wipe the Key pointers.
  fRangeStart = TqvCursorRangeBound();
  fRangeEnd = TqvCursorRangeBound();
  if (TqvBaseKeyEngine* keys = GetKeyEngine()) {
    uint8_t* buffers[TqvOwnedKeys::kCount];
    // One block serves three keys: slot 0 is the search key, slot 1 the range start, slot 2 the
    // range end. Keeping them apart lets a search run without harming the range.
    fOwnedKeys.Take(*keys, buffers);
    fKeyBuffer = buffers[0];
    fRangeStart.Key = buffers[1];
    fRangeEnd.Key = buffers[2];
  }
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// Keys

TqvErrorCode TqvServerTableCursor::DoSetToKey(uint8_t aMode, int32_t aFieldCount, const uint8_t* aKey, bool aIsKey,
                                              int32_t aPartialLength)
{
  if (!fIndexEngine)
    return qvErrNoAssociatedIndex;
  // The key is built before the path moves, so a key that cannot be built leaves the position
  // alone.
  TqvErrorCode code = LoadSearchKey(aKey, aIsKey, fKeyBuffer);
  if (code != qvErrNone)
    return code;
  bool found = false;
  code = WithReadAccess([&] {
    // The outcome travels in the captured flag; the code returned by the lambda tells about the
    // access alone, so a key not found is not mistaken for an access error.
    found = fIndexEngine->SetToKey(ReadTransaction(), fKeyBuffer, GetKeyFilter(), aMode, fPath.get(), 0, aFieldCount,
                                   aPartialLength);
    return qvErrNone;
  });
  if (code != qvErrNone)
    return code;
  // Modes 3 to 5 search backward, the others forward: mode 2 counts as forward, mode 4 as
  // backward.
  const bool forward = aMode < 3 || aMode > 5;
  const bool lookup = aMode == smFirstEqual || aMode == smLastEqual;
  if (!found) {
    if (forward)
      fPath->SetToEnd();
    else
      fPath->SetToBegin();
    // Only the two equality modes treat a miss as an error. The others succeed with the path at
    // the end the search was heading for.
    return lookup ? qvErrRecNotFound : qvErrNone;
  }
  // A hit may lie outside the range and is then moved off its key. The test below no longer finds
  // a record, so an equality lookup reports not found while the other modes return qvErrNone.
  if (fPath->GetKeyValid())
    ApplyRangeToPath();
  if (fPath->IsOnRecord()) {
    // The next RecordGetNext (RecordGetPrior) returns the record found.
    if (forward)
      fPath->SetBeforeCurrent();
    else
      fPath->SetAfterCurrent();
  } else if (lookup) {
    return qvErrRecNotFound;
  }
  return qvErrNone;
}

TqvErrorCode TqvServerTableCursor::DoRecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall,
                                                     bool aForward, uint8_t* aRecord, const uint8_t* aKey,
                                                     bool aIsKey)
{
  if (!fIndexEngine)
    return qvErrNoAssociatedIndex;
  TqvErrorCode code = LoadSearchKey(aKey, aIsKey, fKeyBuffer);
  if (code != qvErrNone)
    return code;
  TqvBaseFilterEngine* recordFilter = ActiveOf(GetRecordFilter());
  // The record is read even if the caller wants no copy, because the entry check and the record
  // filter need it.
  uint8_t* buffer = aRecord ? aRecord : fOwnRecord;
  TqvBaseKeyEngine* keys = fIndexEngine->GetKeyEngine();
  // The read access and the reads go through the one transaction looked up.
  TqvServerTransaction* const current = GetCurrentTransaction();
  // Outside a transaction the read goes under the root table's portal; a
  // cursor that reads again takes its kept lease back in line (as
  // AcquirePortalAccess would) and gives it back in line (as
  // ReleaseTableAccess does); everything else takes the access as usual.
  TqvInternalReadWritePortal* const portal =
      current || !fLocking || GetTableLink() ? nullptr : &GetRootTable()->GetPortal();
  if (portal && fPortalReads == 0 && portal->ResumeKeptRead(fPortalEntry))
    fPortalReads = 1;
  else if (code = AcquireTableAccessIn(current, false, false); code != qvErrNone)
    return code;
  // Gives the access back on every way out, exceptions included. It is declared after the access
  // was taken, so the failed attempt above returns without a release.
  struct TRelease {
    TqvServerTableCursor* Cursor;
    TqvInternalReadWritePortal* Portal;
    ~TRelease()
    {
      // Only a single outstanding read is ended directly at the portal; with more of them, or
      // without the portal, ReleaseTableAccess does the counting.
      if (Portal && Cursor->fPortalReads == 1) {
        Cursor->fPortalReads = 0;
        Portal->EndRead(Cursor->fPortalEntry, true);
      } else {
        Cursor->ReleaseTableAccess();
      }
    }
  } release{this, portal};
  TqvBaseTransaction* transaction = current;
  TqvBaseFilterEngine* keyFilter = GetKeyFilter();
  // The loop goes round again only when the record filter refuses a record, so without such a
  // filter there is nothing to time.
  if (recordFilter)
    StartFilterTimeout();
  bool first = aFirstCall;
  for (;;) {
    bool found;
    if (first) {
      first = false;
      // The first call goes to the near end of the run of equal keys: its first entry going
      // forward, its last going backward. A later call with aFirstCall false steps on from fPath,
      // so the path must not be moved in between.
      found = fIndexEngine->SetToKey(transaction, fKeyBuffer, keyFilter, aForward ? smFirstEqual : smLastEqual,
                                     fPath.get(), 0, aFieldCount, aPartialLength) &&
              fPath->GetKeyValid();
    } else {
      // The step itself knows nothing of the search key, so the comparison finds the end of the
      // run. With keys 5, 7, 7, 9 and a forward search for 7, two records come back; the third
      // step reaches 9 and ends the walk.
      found = (aForward ? fIndexEngine->GetNextKey(transaction, fPath.get(), keyFilter)
                        : fIndexEngine->GetPriorKey(transaction, fPath.get(), keyFilter)) &&
              keys->CompareKeys(fKeyBuffer, fPath->GetKey(), aFieldCount, aPartialLength) == 0;
    }
    // A key outside the range ends the walk instead of being skipped.
    if (found && CheckKeyInRange(fPath->GetKey()) != 0)
      found = false;
    if (!found) {
      if (aForward)
        fPath->SetToEnd();
      else
        fPath->SetToBegin();
      return qvErrRecNotFound;
    }
    // A local copy, since the event below hands out its address; a listener that writes to it does
    // not change the path.
    TqvRefNr refNr = fPath->GetRefNr();
    fTable->GetRecordEngine()->ReadRecord(transaction, buffer, refNr);
    // CheckIndexedRecord, with the index at hand.
    if (fPath->GetKeyValid())
      fIndexEngine->CheckEntryRecord(fPath->GetKey(), refNr, buffer);
    // Through the virtual form, so that a cursor whose record events go
    // to more than the attached extenders hears this one too; without a
    // listener no arguments are built.
    if (HearsRecordEvents()) {
      const TqvNotifyArg args[] = {TqvNotifyArg::Integer(0), TqvNotifyArg::Pointer(buffer),
                                   TqvNotifyArg::Int64Ptr(&refNr)};
      NotifyExtenders(qvevRecordRead, false, TqvNotifyArgs(args, 3));
    }
    if (!recordFilter || recordFilter->MatchRecord(buffer))
      return qvErrNone;
    TqvErrorCode timedOut = qvErrNone;
    // Asked only after a refused record, so a record that matches is returned even when the time
    // has run out.
    if (FilterTimedOut(timedOut))
      return timedOut;
  }
}

TqvErrorCode TqvServerTableCursor::DoResetRange()
{
  // Clears the flags but keeps the key buffers, which DoSetRange fills again. The path does not
  // move.
  fRangeStart.Active = false;
  fRangeEnd.Active = false;
  return qvErrNone;
}

TqvErrorCode TqvServerTableCursor::DoSetRange(int32_t aStartFieldCount, int32_t aStartPartialLength,
                                              bool aEndInclusive, const uint8_t* aEndKey, bool aEndIsKey,
                                              int32_t aEndPartialLength, int32_t aEndFieldCount, bool aStartInclusive,
                                              const uint8_t* aStartKey, bool aStartIsKey)
{
  // Goes first, so that a call that fails further on leaves no range at all rather than the
  // previous one.
  DoResetRange();
  if (!fIndexEngine)
    return qvErrNoAssociatedIndex;
  TqvErrorCode code = qvErrNone;
  // A null key leaves that side of the range open.
  if (aStartKey) {
    code = LoadSearchKey(aStartKey, aStartIsKey, fRangeStart.Key);
    fRangeStart.FieldCount = aStartFieldCount;
    fRangeStart.PartialLength = aStartPartialLength;
    fRangeStart.Exclusive = !aStartInclusive;
    fRangeStart.Active = code == qvErrNone;
  }
  if (code == qvErrNone && aEndKey) {
    // Both ends from one buffer (an equality) are built once.
    if (aEndKey == aStartKey && aEndIsKey == aStartIsKey)
      GetKeyEngine()->CopyKey(fRangeStart.Key, fRangeEnd.Key);
    else
      code = LoadSearchKey(aEndKey, aEndIsKey, fRangeEnd.Key);
    // Set even when the key was copied from the start, since the two ends may use different field
    // counts and partial lengths of the same key.
    fRangeEnd.FieldCount = aEndFieldCount;
    fRangeEnd.PartialLength = aEndPartialLength;
    fRangeEnd.Exclusive = !aEndInclusive;
    fRangeEnd.Active = code == qvErrNone;
  }
  if (code != qvErrNone) {
    // A failing end key takes the start with it, so that no half range stays active.
    DoResetRange();
    return code;
  }
  fPath->SetToBegin();
  return qvErrNone;
}

TqvErrorCode TqvServerTableCursor::DoCompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult,
                                                 const uint8_t* aKeyB, bool aBIsKey, const uint8_t* aKeyA,
                                                 bool aAIsKey)
{
  aResult = 0;
  TqvBaseKeyEngine* keys = GetKeyEngine();
  if (!keys)
    return qvErrNoAssociatedIndex;
  // Record sides get their keys built into temporary keys.
  struct TTemporary {
    TqvBaseKeyEngine* Keys;
    uint8_t* Key = nullptr;
    ~TTemporary() { Keys->FreeKey(Key); }
  } tempA{keys}, tempB{keys};
  const uint8_t* a = aKeyA;
  const uint8_t* b = aKeyB;
  if (!a || !b)
    return qvErrInvalidParam;
  if (!aAIsKey) {
    // Temporary keys are used instead of fKeyBuffer, because both sides may need one at the same
    // time and the cursor's search key stays intact this way. Their destructors run on the early
    // returns too.
    tempA.Key = keys->AllocKey();
    if (TqvErrorCode code = keys->BuildKey(aKeyA, tempA.Key, 0, true); code != qvErrNone)
      return code;
    a = tempA.Key;
  }
  if (!aBIsKey) {
    tempB.Key = keys->AllocKey();
    if (TqvErrorCode code = keys->BuildKey(aKeyB, tempB.Key, 0, true); code != qvErrNone)
      return code;
    b = tempB.Key;
  }
  // Less is the signed byte -1 read as unsigned: 255.
  const int32_t c = keys->CompareKeys(a, b, aFieldCount, aPartialLength);
  aResult = c < 0 ? 255 : c;
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// Record numbers

TqvErrorCode TqvServerTableCursor::DoGetRecNo(int32_t& aRecNo, bool aFlag)
{
  aRecNo = 0;
  TqvBaseTransaction* transaction = ReadTransaction();
  // With an index the number is counted in key order, within the range and both filters. Without
  // one it is the place in storage order, where range and key filter play no part. Note that the
  // engines take the end bound before the start bound; both have the same type, so a swap would
  // still compile.
  if (fIndexEngine)
    return fIndexEngine->RecNoGet(transaction, fPath.get(), aFlag, aRecNo, GetKeyFilter(), GetRecordFilter(),
                                  EngineBound(fRangeEnd), EngineBound(fRangeStart));
  TqvRefNr refNr = 0;
  TqvErrorCode code = GetPathStatus(refNr);
  if (code != qvErrNone)
    return code;
  return fTable->GetRecordEngine()->GetRecordPosition(transaction, ActiveOf(GetRecordFilter()), aFlag, aRecNo, refNr);
}

TqvErrorCode TqvServerTableCursor::DoSetRecNo(int32_t aRecNo, bool aFlag)
{
  TqvBaseTransaction* transaction = ReadTransaction();
  if (fIndexEngine)
    return fIndexEngine->RecNoSet(transaction, aRecNo, aFlag, GetKeyFilter(), GetRecordFilter(),
                                  EngineBound(fRangeEnd), EngineBound(fRangeStart), fPath.get());
  TqvRefNr refNr = 0;
  // Numbers below 1 count as before first without asking the record engine.
  TqvErrorCode code = qvErrBOF;
  if (aRecNo > 0)
    code = fTable->GetRecordEngine()->GotoRecordPosition(transaction, aRecNo, aFlag, ActiveOf(GetRecordFilter()),
                                                         refNr);
  // A path in storage order needs the record number alone, hence the null record. BOF and EOF move
  // the path and are still returned as codes; other errors leave it where it was.
  if (code == qvErrNone)
    fPath->SetToRecord(nullptr, refNr);
  else if (code == qvErrBOF)
    fPath->SetToBegin();
  else if (code == qvErrEOF)
    fPath->SetToEnd();
  return code;
}

// ---------------------------------------------------------------------------
// Searching and walking

TqvErrorCode TqvServerTableCursor::DoLocateRecord(TqvBaseFilterEngine* aRecordFilter,
                                                  TqvBaseFilterEngine* aKeyFilter, bool aForward)
{
  try {
    return Locate(aRecordFilter, aKeyFilter, aForward);
  } catch (...) {
    // Here exceptions turn into codes. ForEachRecord and the counting methods go the other way and
    // throw when they get an error code.
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTableCursor::Locate(TqvBaseFilterEngine* aRecordFilter, TqvBaseFilterEngine* aKeyFilter,
                                          bool aForward)
{
  return WithReadAccess([&]() -> TqvErrorCode {
    TqvBaseTransaction* transaction = ReadTransaction();
    TqvBaseFilterEngine* locateRecord = ActiveOf(aRecordFilter);
    TqvBaseFilterEngine* locateKey = ActiveOf(aKeyFilter);
    // The two callbacks answer in opposite senses: here 1 means that the record matches, while in
    // the key callback below 1 means that the entry is skipped.
    const TqvRecordCallback accept = [locateRecord](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
      return !locateRecord || locateRecord->MatchRecord(aRecord) ? 1 : 0;
    };
    if (fIndexEngine && !fIndexEngine->GetRefKey()) {
      // The search goes on from the current position: the iteration starts
      // at the current key (inside the range) and the key callback skips
      // the entries up to and including the current one.
      TqvRangeBound start = EngineBound(fRangeStart);
      TqvRangeBound end = EngineBound(fRangeEnd);
      const TqvPathPosition position = fPath->GetPosition();
      // If the path has no usable place inside the range, the search starts from the range's own
      // end.
      const bool fromHere = fPath->GetKeyValid() &&
                            (position == ppOnKey || position == ppBeforeKey || position == ppAfterKey) &&
                            CheckKeyInRange(fPath->GetKey()) == 0;
      TqvBaseKeyEngine* keys = GetKeyEngine();
      const uint8_t* here = fPath->GetKey();
      const TqvRefNr hereRefNr = fPath->GetRefNr();
      // Entries at the current key that lie behind the search direction are
      // skipped (the current one too, unless the path stands just before it).
      const bool skipCurrent = aForward ? position != ppBeforeKey : position != ppAfterKey;
      std::vector<uint8_t> hereKey;
      if (fromHere) {
        // Copied because the iteration moves fPath, and its key must not change under the bound
        // and the callback that compare with it.
        hereKey.assign(here, here + keys->GetKeyLength());
        // Going forward the current key replaces the start, going backward the end. It is
        // inclusive because further records with the same key may still lie ahead; the callback
        // tells them apart by record number.
        TqvRangeBound& from = aForward ? start : end;
        from.Key = hereKey.data();
        from.FieldCount = 0;
        from.PartialLength = 0;
        from.Exclusive = 0;
        from.Active = 1;
      }
      const TqvKeyCallback keyCallback = [&](void*, const uint8_t* aKey, TqvRefNr aRefNr) -> uint8_t {
        if (fromHere && keys->CompareKeysFull(aKey, hereKey.data()) == 0) {
          // Suppose the current key has records 4, 7 and 9 and the path stands on 7. Going
          // forward, 4 and 7 are skipped and 9 is tried; going backward, 9 and 7 are skipped and 4
          // is tried. If the path stands just before 7, a forward search tries 7 as well.
          const bool behind = aForward ? (aRefNr < hereRefNr || (skipCurrent && aRefNr == hereRefNr))
                                       : (aRefNr > hereRefNr || (skipCurrent && aRefNr == hereRefNr));
          if (behind)
            return 1;
        }
        if (locateKey && !locateKey->MatchRecord(aKey))
          return 1;
        return 0;
      };
      if (aForward)
        fIndexEngine->IterateNext(transaction, fPath.get(), GetKeyFilter(), GetRecordFilter(), end, start, nullptr,
                                  accept, keyCallback, fOwnRecord);
      else
        fIndexEngine->IteratePrior(transaction, fPath.get(), GetKeyFilter(), GetRecordFilter(), end, start, nullptr,
                                   accept, keyCallback, fOwnRecord);
    } else {
      // Storage order and indexes with GetRefKey set are searched through the record engine. The
      // current record plays no part here: the path's number is cleared and found starts at 0.
      fPath->SetRefNr(0);
      TqvRefNr found = 0;
      uint8_t* image = nullptr;
      TqvBaseRecordEngine* records = fTable->GetRecordEngine();
      if (aForward)
        records->FindNextRecord(transaction, found, ActiveOf(GetRecordFilter()), nullptr, accept, &image);
      else
        records->FindPriorRecord(transaction, found, ActiveOf(GetRecordFilter()), nullptr, accept, &image);
      if (found == 0) {
        fPath->SetToEnd();
      } else {
        fPath->SetToRecord(nullptr, found);
        if (fIndexEngine) {
          // An index path needs a key as well as the number, so the record is read, its key is set
          // and the path is then placed in the index.
          records->ReadRecord(transaction, fOwnRecord, found);
          fPath->SetToRecord(fOwnRecord, found);
          fIndexEngine->SyncPath(transaction, fPath.get());
        }
      }
    }
    return fPath->IsOnRecord() ? qvErrNone : qvErrNoCurrRec;
  });
}

void TqvServerTableCursor::ForEachRecord(uint8_t* aRecord, bool aBackward, void* aContext,
                                         const TqvRecordCallback& aRecordCallback, const TqvKeyCallback& aKeyCallback)
{
  const TqvErrorCode code = WithReadAccess([&]() -> TqvErrorCode {
    TqvBaseTransaction* transaction = ReadTransaction();
    if (fIndexEngine) {
      const TqvRangeBound start = EngineBound(fRangeStart);
      const TqvRangeBound end = EngineBound(fRangeEnd);
      fIndexEngine->IterateHeld(fProbeHold, !aBackward, transaction, fPath.get(), GetKeyFilter(), GetRecordFilter(),
                                end, start, aContext, aRecordCallback, aKeyCallback, aRecord);
      return qvErrNone;
    }
    fPath->SetRefNr(0);
    TqvRefNr found = 0;
    // Starts out as the caller's buffer, whereas Locate starts with null because it needs no image
    // of its own.
    uint8_t* image = aRecord;
    TqvBaseRecordEngine* records = fTable->GetRecordEngine();
    if (aBackward)
      records->FindPriorRecord(transaction, found, ActiveOf(GetRecordFilter()), aContext, aRecordCallback, &image);
    else
      records->FindNextRecord(transaction, found, ActiveOf(GetRecordFilter()), aContext, aRecordCallback, &image);
    // A nonzero number means that the walk stopped on a record, and the path stays there.
    // Otherwise the path ends up on the side the walk was heading for.
    if (found != 0)
      fPath->SetToRecord(nullptr, found);
    else if (aBackward)
      fPath->SetToBegin();
    else
      fPath->SetToEnd();
    return qvErrNone;
  });
  if (code != qvErrNone)
    throw EqvServerEngineException(code);
}

bool TqvServerTableCursor::CountRangeKeys(int64_t& aCount)
{
  aCount = 0;
  // False means that counting keys alone cannot give the answer, since active filters would have
  // to see the entries or records. The zero in aCount is then no result, and the caller has to
  // count in another way.
  if (!fIndexEngine || ActiveOf(GetKeyFilter()) || ActiveOf(GetRecordFilter()))
    return false;
  const TqvErrorCode code = WithReadAccess([&]() -> TqvErrorCode {
    aCount = fIndexEngine->CountRangeHeld(fProbeHold, ReadTransaction(), fPath.get(), EngineBound(fRangeEnd),
                                          EngineBound(fRangeStart));
    return qvErrNone;
  });
  if (code != qvErrNone)
    throw EqvServerEngineException(code);
  return true;
}

bool TqvServerTableCursor::CountEqualKeys(const uint8_t* aKeyRecord, int32_t aFieldCount, int64_t& aCount)
{
  aCount = 0;
  // An active range is refused too: the bounds built below take its place in the count, so keys
  // outside it would be counted.
  if (!fIndexEngine || aFieldCount <= 0 || fRangeStart.Active || fRangeEnd.Active || ActiveOf(GetKeyFilter()) ||
      ActiveOf(GetRecordFilter()))
    return false;
  // A key that cannot be built gives false, not an exception, so the caller can still count
  // another way.
  if (LoadSearchKey(aKeyRecord, false, fKeyBuffer) != qvErrNone)
    return false;
  // One key as both ends: the count's walk takes it as an equality.
  TqvRangeBound bound;
  bound.Key = fKeyBuffer;
  bound.FieldCount = aFieldCount;
  bound.PartialLength = 0;
  bound.Exclusive = 0;
  bound.Active = 1;
  const TqvErrorCode code = WithReadAccess([&]() -> TqvErrorCode {
    aCount = fIndexEngine->CountRangeHeld(fProbeHold, ReadTransaction(), fPath.get(), bound, bound);
    return qvErrNone;
  });
  if (code != qvErrNone)
    throw EqvServerEngineException(code);
  return true;
}

int32_t TqvServerTableCursor::ProbeUniqueKey(const uint8_t* aKeyRecord, uint8_t* aRecord, TqvRefNr& aRefNr)
{
  aRefNr = 0;
  // The probe needs an index in which a key can occur once at most, hence no duplicates and no
  // exception for nulls. Range and filters are not looked at by the probe, so an active one rules
  // it out.
  if (!fIndexEngine || fIndexEngine->GetAllowDuplicates() || fIndexEngine->GetUniqueExceptNull() ||
      fRangeStart.Active || fRangeEnd.Active || ActiveOf(GetKeyFilter()) || ActiveOf(GetRecordFilter()))
    return -1;
  if (LoadSearchKey(aKeyRecord, false, fKeyBuffer) != qvErrNone)
    return -1;
  const TqvErrorCode code = WithReadAccess([&]() -> TqvErrorCode {
    aRefNr = fIndexEngine->ProbeUniqueHeld(fProbeHold, ReadTransaction(), fPath.get(), fKeyBuffer, aRecord);
    return qvErrNone;
  });
  if (code != qvErrNone)
    throw EqvServerEngineException(code);
  // Three answers: 1 with the record's number in aRefNr, 0 when the key is not there, and -1 above
  // when no probe was made, which says nothing about the key.
  return aRefNr != 0 ? 1 : 0;
}

}  // namespace quill
