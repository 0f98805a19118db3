/*
 * Implements the part of a dataset that does not depend on where its records come from: states,
 * events, navigation, editing and field binding, on top of hooks such as GetRecord and
 * InternalPost. Records are kept in a ring of fBufferCount buffers plus a spare one: slots 0 to
 * fRecordCount - 1 hold records, and slot fRecordCount takes the next read. fActiveRecord is the
 * slot the user stands on, while fCurrentRecord is the slot the underlying cursor stands on, and
 * UpdateCursorPos brings the two together before an operation on the record. Edits go from browse
 * state into an edit state and back, after which Resync rebuilds the ring around the cursor. Data
 * sources hear of changes through DataEvent.
 */
#include "platform/DbDataSet.h"

#include <algorithm>
#include <utility>

#include "platform/DbDefs.h"
#include "platform/DbErrors.h"
#include "platform/DbLinks.h"
#include "platform/Streams.h"
#include "platform/Variants.h"

namespace quill::platform {

QV_IMPLEMENT_CLASS(TDataSet, TComponent)

namespace {

// Upper limit for the records in the ring; the spare buffer comes on top.
constexpr int32_t kMaxBufferCount = 1024;

// The states in which field values may be assigned through SetFields and ClearFields. dsSetKey
// counts here, although Edit, Post and Cancel do not treat it as an edit.
bool InEditModes(TDataSetState aState)
{
  return aState == dsEdit || aState == dsInsert || aState == dsSetKey;
}

// Restores a value when the scope ends, whatever way it ends.
template <class T>
class TRestore {
 public:
  // fSaved copies the old value in the initializer list, before the body overwrites the variable.
  TRestore(T& aVariable, T aValue) : fVariable(aVariable), fSaved(aVariable) { aVariable = aValue; }
  ~TRestore() { fVariable = fSaved; }
  TRestore(const TRestore&) = delete;
  TRestore& operator=(const TRestore&) = delete;

 private:
  T& fVariable;
  T fSaved;
};

void Fire(const TDataSetNotifyEvent& aEvent, TDataSet* aDataSet)
{
  if (aEvent)
    aEvent(aDataSet);
}

}  // namespace

TDataSet::TDataSet(TComponent* aOwner)
    : TComponent(aOwner), fFields(std::make_unique<TFields>(this)), fFieldDefs(std::make_unique<TFieldDefs>(this))
{
}

// Fields are freed from the last to the first, and the loop relies on a freed field leaving
// fFields.
TDataSet::~TDataSet()
{
  // Free closed the dataset already; a dataset deleted directly can no
  // longer reach its descendant's hooks, so only the ring's bookkeeping is
  // dropped (the descendant's destructor has freed what it owns).
  while (fFields->Count() > 0) {
    TField* field = (*fFields)[fFields->Count() - 1];
    try {
      field->Free();
    } catch (...) {
      // A field whose Free failed is taken out by hand; otherwise the loop would meet it again
      // without end.
      fFields->Remove(field);
    }
  }
  // Clearing a source's dataset has to take the source out of fDataSources, or this loop would not
  // finish.
  while (!fDataSources.empty())
    fDataSources.back()->SetDataSet(nullptr);
}

void TDataSet::BeforeDestruction()
{
  TComponent::BeforeDestruction();
  // Closing has to happen here: once the base destructor runs, virtual calls no longer reach the
  // descendant's InternalClose and FreeRecordBuffer.
  SetActive(false);
}

// ---------------------------------------------------------------------------
// Opening and closing

void TDataSet::SetActive(bool aValue)
{
  // The dsOpening test stops a handler or hook that runs during the open from opening or closing
  // the dataset again.
  if (InState(csReading) || Active() == aValue || fState == dsOpening)
    return;
  if (aValue) {
    DoBeforeOpen();
    // Assigned directly, not through SetState, so that data sources get no deUpdateState before
    // the outcome of the open is known.
    fState = dsOpening;
    try {
      OpenCursor(false);
    } catch (...) {
      // fInternalOpenComplete is still false when InternalOpen fails, so this call goes down the
      // cleanup path: state back to inactive, cursor closed.
      OpenCursorComplete();
      throw;
    }
    OpenCursorComplete();
  } else {
    // A dataset that is being destroyed closes without its BeforeClose and AfterClose events.
    bool destroying = InState(csDestroying);
    if (!destroying)
      DoBeforeClose();
    // Data sources learn of the inactive state while the buffers still exist; CloseCursor frees
    // them afterwards.
    SetState(dsInactive);
    CloseCursor();
    if (!destroying)
      DoAfterClose();
  }
}

void TDataSet::OpenCursor(bool aInfoQuery)
{
  // The query for field definitions leaves fInternalOpenComplete unset, so it does not count as an
  // open dataset.
  if (aInfoQuery)
    InternalInitFieldDefs();
  else
    DoInternalOpen();
}

void TDataSet::DoInternalOpen()
{
  // Must be read before InternalOpen, which may create fields; it records that there were none
  // beforehand.
  fDefaultFields = fFields->Count() == 0;
  InternalOpen();
  ClearBuffers();
  // Sizes the ring for the linked controls and, through SetBufferCount, reads the first records.
  UpdateBufferCount();
  // Reading the first record cleared fBOF in ActivateBuffers, but the dataset does stand at its
  // beginning. fEOF stays true only if nothing was read.
  fBOF = true;
  // Set last, because OpenCursorComplete takes it as the sign that the steps above went through.
  fInternalOpenComplete = true;
}

void TDataSet::OpenCursorComplete()
{
  if (fInternalOpenComplete) {
    SetState(dsBrowse);
    DoAfterOpen();
    if (!IsEmpty())
      DoAfterScroll();
  } else {
    fState = dsInactive;
    CloseCursor();
  }
}

void TDataSet::CloseCursor()
{
  SetBlockReadSize(0);
  fInternalOpenComplete = false;
  FreeFieldBuffers();
  ClearBuffers();
  // Buffers go back through FreeRecordBuffer before InternalClose runs, so the descendant still
  // has its cursor while it releases them.
  FreeRingBuffers();
  InternalClose();
  fDefaultFields = false;
}

void TDataSet::FreeRingBuffers()
{
  SetBufListSize(0);
  // With the count at 0, the next SetBufferCount cannot take its shortcut for an unchanged size
  // and allocates the ring again.
  fBufferCount = 0;
  fCalcBuffer = nullptr;
}

void TDataSet::SetBufListSize(int32_t aValue)
{
  // Resets the indexes first, since they refer to buffers that are about to be freed.
  ClearBuffers();
  for (TRecordBuffer& buffer : fBuffers)
    if (buffer)
      FreeRecordBuffer(buffer);
  fBuffers.clear();
  // With the space reserved, push_back cannot fail after AllocRecordBuffer has returned a buffer,
  // which would then be lost.
  fBuffers.reserve(static_cast<size_t>(std::max(aValue, 0)));
  for (int32_t i = 0; i < aValue; ++i)
    fBuffers.push_back(AllocRecordBuffer());
}

// Works inside a catch block, where std::current_exception has something to return. With no
// handler installed the exception is dropped.
void TDataSet::InternalHandleException()
{
  if (TExceptionHandler handler = ApplicationHandleException())
    handler(std::current_exception());
}

void TDataSet::CheckActive() const
{
  if (fState == dsInactive)
    DatabaseError(SDataSetClosed, this);
}

void TDataSet::CheckInactive()
{
  if (!Active())
    return;
  // While the component is being updated or designed the dataset closes itself; at other times an
  // open dataset is an error.
  if (InState(csUpdating) || InState(csDesigning))
    Close();
  else
    DatabaseError(SDataSetOpen, this);
}

void TDataSet::CheckBiDirectional() const
{
  if (fIsUniDirectional)
    DatabaseError(SDataSetUnidirectional, this);
}

void TDataSet::CheckCanModify()
{
  if (!CanModify())
    DatabaseError(SDataSetReadOnly, this);
}

void TDataSet::CheckBrowseMode()
{
  CheckActive();
  // Browsing, with no data source to ask for pending values (every
  // search's and every append's check without controls): nothing to do.
  if (fState == dsBrowse && EventGoesNowhere(deCheckBrowseMode))
    return;
  DataEvent(deCheckBrowseMode, 0);
  switch (fState) {
    case dsEdit:
    case dsInsert:
      // Fetches pending values from the controls, which can set fModified; the test must therefore
      // come after it. A changed record is posted, an untouched one is cancelled, so an insert
      // without input leaves no record.
      UpdateRecord();
      if (fModified)
        Post();
      else
        Cancel();
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// States and events

void TDataSet::SetState(TDataSetState aValue)
{
  // An unchanged state sends no event and keeps fModified; a real change clears it.
  if (fState == aValue)
    return;
  fState = aValue;
  fModified = false;
  DataEvent(deUpdateState, 0);
}

// Switches the state without telling the data sources. It raises fDisableCount directly, so the
// values DisableControls saved for EnableControls stay as they are. Each call needs a RestoreState
// with the returned state, on the exception path as well.
TDataSetState TDataSet::SetTempState(TDataSetState aValue)
{
  TDataSetState old = fState;
  fState = aValue;
  ++fDisableCount;
  fModified = false;
  return old;
}

void TDataSet::RestoreState(TDataSetState aValue)
{
  fState = aValue;
  --fDisableCount;
  fModified = false;
}

void TDataSet::FieldChangeEvent(intptr_t aInfo)
{
  TField* field = reinterpret_cast<TField*>(aInfo);
  // Assigning a calculated or lookup field does not make the record count as changed.
  if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc)
    fModified = true;
  // Only a dataset with calculated fields has anything to update.
  if (fCalcFieldsSize > 0 || fInternalCalcFields)
    UpdateCalcFields();
  // The field's own change handling runs even when controls are disabled; only the data sources
  // are left out.
  field->Change();
  if (ControlsDisabled() || fState == dsBlockRead)
    return;
  // Counting by index stays valid when a handler adds or removes a data source, where an iterator
  // would not.
  for (size_t i = 0; i < fDataSources.size(); ++i)
    fDataSources[i]->DataEvent(deFieldChange, aInfo);
}

void TDataSet::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
  // The work of an event, out of line: the events that have nobody to go
  // to return before any of it.
  const auto deliver = [this](TDataEvent aEvent, intptr_t aInfo) __attribute__((noinline)) {
    if (aEvent == dePropertyChange) {
      fFieldDefs->SetUpdated(false);
    }
    if (ControlsDisabled()) {
      // Remembered so that EnableControls later sends the layout change in place of its default
      // deDataSetChange.
      if (aEvent == deLayoutChange)
        fEnableEvent = deLayoutChange;
      // Pending values must still be written and masters checked.
      if (aEvent != deUpdateRecord && aEvent != deCheckBrowseMode)
        return;
    } else if (fState == dsBlockRead && aEvent != deUpdateState) {
      return;
    }
    for (size_t i = 0; i < fDataSources.size(); ++i)
      fDataSources[i]->DataEvent(aEvent, aInfo);
  };
  if (EventGoesNowhere(aEvent))
    return;
  if (aEvent == deFieldChange)
    FieldChangeEvent(aInfo);
  else
    deliver(aEvent, aInfo);
}

void TDataSet::DisableControls()
{
  // Only the outermost call saves the state and resets the event to send; nested calls just count.
  if (fDisableCount == 0) {
    fDisableState = fState;
    fEnableEvent = deDataSetChange;
  }
  ++fDisableCount;
}

void TDataSet::EnableControls()
{
  if (fDisableCount == 0)
    return;
  if (--fDisableCount > 0)
    return;
  // Sent only if the state differs from the one at the first DisableControls. The second event
  // brings the controls up to date, but not when the dataset was closed before or is closed now.
  if (fDisableState != fState)
    DataEvent(deUpdateState, 0);
  if (fDisableState != dsInactive && fState != dsInactive)
    DataEvent(fEnableEvent, 0);
}

void TDataSet::DoBeforeOpen() { Fire(BeforeOpen, this); }
void TDataSet::DoAfterOpen() { Fire(AfterOpen, this); }
void TDataSet::DoBeforeClose() { Fire(BeforeClose, this); }
void TDataSet::DoAfterClose() { Fire(AfterClose, this); }
void TDataSet::DoBeforeInsert() { Fire(BeforeInsert, this); }
void TDataSet::DoAfterInsert() { Fire(AfterInsert, this); }
void TDataSet::DoBeforeEdit() { Fire(BeforeEdit, this); }
void TDataSet::DoAfterEdit() { Fire(AfterEdit, this); }
void TDataSet::DoBeforePost() { Fire(BeforePost, this); }
void TDataSet::DoAfterPost() { Fire(AfterPost, this); }
void TDataSet::DoBeforeCancel() { Fire(BeforeCancel, this); }
void TDataSet::DoAfterCancel() { Fire(AfterCancel, this); }
void TDataSet::DoBeforeDelete() { Fire(BeforeDelete, this); }
void TDataSet::DoAfterDelete() { Fire(AfterDelete, this); }
void TDataSet::DoBeforeScroll() { Fire(BeforeScroll, this); }
void TDataSet::DoAfterScroll() { Fire(AfterScroll, this); }
void TDataSet::DoBeforeRefresh() { Fire(BeforeRefresh, this); }
void TDataSet::DoAfterRefresh() { Fire(AfterRefresh, this); }
void TDataSet::DoOnCalcFields() { Fire(OnCalcFields, this); }
void TDataSet::DoOnNewRecord() { Fire(OnNewRecord, this); }

// Runs an operation until it succeeds or is given up. Without a handler the action stays daFail
// and the original exception goes on; daAbort replaces it with EAbort; other actions repeat the
// loop. Exceptions other than EDatabaseError pass through untouched.
void TDataSet::CheckOperation(void (TDataSet::*aOperation)(), const TDataSetErrorEvent& aErrorEvent)
{
  for (;;) {
    try {
      // Inside the loop, so that each attempt starts with the cursor on the active record, and
      // inside the try, so that a failure to get there reaches the handler too.
      UpdateCursorPos();
      (this->*aOperation)();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (aErrorEvent)
        aErrorEvent(this, e, action);
      if (action == daFail)
        throw;
      if (action == daAbort)
        throw EAbort();
    }
  }
}

// ---------------------------------------------------------------------------
// The buffer ring

TRecordBuffer TDataSet::TempBuffer() const
{
  // The spare slot directly behind the records: with three records that is fBuffers[3].
  return fBuffers.empty() ? nullptr : fBuffers[static_cast<size_t>(fRecordCount)];
}

void TDataSet::SetActiveRecord(int32_t aIndex)
{
  // An index outside the filled slots is ignored.
  if (aIndex >= 0 && aIndex < fRecordCount)
    fActiveRecord = aIndex;
}

void TDataSet::ClearBuffers()
{
  // Forgets the records but keeps the buffers allocated. fCurrentRecord -1 matches no slot, so the
  // next SetCurrentRecord has to position the cursor, and both end flags together mean an empty
  // dataset.
  fRecordCount = 0;
  fActiveRecord = 0;
  fCurrentRecord = -1;
  fBOF = true;
  fEOF = true;
}

void TDataSet::ActivateBuffers()
{
  // Declares slot 0 the one record of the ring, with the cursor on it. The caller must have put
  // the record there first.
  fRecordCount = 1;
  fActiveRecord = 0;
  fCurrentRecord = 0;
  fBOF = false;
  fEOF = false;
}

// Takes one buffer out and puts it in at another slot; those in between shift by one and keep
// their order. With A B C D, moving 3 to 0 gives D A B C, and moving 0 to 3 gives B C D A. Only
// pointers move, not record contents.
void TDataSet::MoveBuffer(int32_t aFrom, int32_t aTo)
{
  if (aFrom == aTo)
    return;
  // Two neighbours trade places (every step of a dataset of one or two
  // buffers): the rotation is a swap.
  if (aFrom - aTo == 1 || aTo - aFrom == 1) {
    std::swap(fBuffers[static_cast<size_t>(aFrom)], fBuffers[static_cast<size_t>(aTo)]);
    return;
  }
  auto first = fBuffers.begin();
  if (aFrom < aTo)
    std::rotate(first + aFrom, first + aFrom + 1, first + aTo + 1);
  else
    std::rotate(first + aTo, first + aFrom, first + aFrom + 1);
}

void TDataSet::UpdateBufferCount()
{
  // Without an open cursor there is nothing to size the ring for; DoInternalOpen calls this again.
  if (!IsCursorOpen())
    return;
  // The largest request among the linked controls decides, with one record as the minimum.
  int32_t count = 1;
  for (TDataSource* source : fDataSources)
    for (int32_t i = 0; i < source->LinkCount(); ++i)
      count = std::max(count, source->Links(i)->BufferCount());
  SetBufferCount(count);
}

void TDataSet::SetBufferCount(int32_t aValue)
{
  aValue = std::clamp(aValue, 1, kMaxBufferCount);
  if (aValue == fBufferCount)
    return;
  if (aValue < fBufferCount) {
    // Records in front of the active one leave first, so that it stays in
    // the ring; the links' windows move with them.
    int32_t drop = fActiveRecord - aValue + 1;
    // With active slot 7 and a new size of 5, drop is 3: the records of slots 3 to 7 move to 0 to
    // 4 and the active one ends up in slot 4.
    if (drop > 0) {
      // Rotates only the filled slots. The dropped records land behind the kept ones, and their
      // buffers are reused or freed below.
      std::rotate(fBuffers.begin(), fBuffers.begin() + drop, fBuffers.begin() + fRecordCount);
      fRecordCount -= drop;
      fActiveRecord -= drop;
      for (TDataSource* source : fDataSources)
        for (int32_t i = 0; i < source->LinkCount(); ++i)
          source->Links(i)->fFirstRecord = std::max(0, source->Links(i)->fFirstRecord - drop);
    }
    fRecordCount = std::min(fRecordCount, aValue);
    // Slot aValue survives as the spare, hence the + 1 here and in the resize.
    for (size_t i = static_cast<size_t>(aValue) + 1; i < fBuffers.size(); ++i)
      FreeRecordBuffer(fBuffers[i]);
    fBuffers.resize(static_cast<size_t>(aValue) + 1);
    fBufferCount = aValue;
    CursorPosChanged();
    return;
  }
  // Reserved ahead for the same reason as in SetBufListSize.
  fBuffers.reserve(static_cast<size_t>(aValue) + 1);
  while (fBuffers.size() < static_cast<size_t>(aValue) + 1)
    fBuffers.push_back(AllocRecordBuffer());
  fBufferCount = aValue;
  // These read record by record, so the new slots are not filled in advance.
  if (fState == dsBlockRead || fIsUniDirectional)
    return;
  // Fills forward first and then backward if the end came too early. Records added in front shift
  // the active slot, and that is why only they call for an event here.
  GetNextRecords();
  if (fRecordCount < fBufferCount) {
    int32_t prior = GetPriorRecords();
    if (prior > 0)
      DataEvent(deDataSetChange, 0);
  }
}

// Moves the underlying cursor to the record of a slot; nothing happens if it stands there already.
// A unidirectional dataset cannot seek, so just the index is noted.
void TDataSet::SetCurrentRecord(int32_t aIndex)
{
  if (fCurrentRecord == aIndex)
    return;
  if (!fIsUniDirectional) {
    TRecordBuffer buffer = fBuffers[static_cast<size_t>(aIndex)];
    switch (GetBookmarkFlag(buffer)) {
      case bfCurrent:
      // An inserted record carries the bookmark of the record it was put in front of, so the
      // cursor can go there as for an ordinary record.
      case bfInserted:
        InternalSetToRecord(buffer);
        break;
      case bfBOF:
        InternalFirst();
        break;
      case bfEOF:
        InternalLast();
        break;
    }
  }
  fCurrentRecord = aIndex;
}

void TDataSet::UpdateCursorPos()
{
  // An empty ring leaves the cursor where it is.
  if (fRecordCount > 0)
    SetCurrentRecord(fActiveRecord);
}

bool TDataSet::GetNextRecord()
{
  // gmNext reads relative to the cursor, so it must first stand on the last record of the ring.
  if (fRecordCount > 0)
    SetCurrentRecord(fRecordCount - 1);
  // The record goes into the spare buffer, so a failed read leaves the ring's records intact. An
  // error result is treated like the end of the data.
  if (GetRecord(fBuffers[static_cast<size_t>(fRecordCount)], gmNext, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  // In an empty ring the spare is slot 0 itself; with room left it simply joins the records. In a
  // full ring the first record makes way: A B C with new D becomes B C D, and A's buffer is the
  // next spare. fActiveRecord is left for the caller to adjust.
  if (fRecordCount == 0)
    ActivateBuffers();
  else if (fRecordCount < fBufferCount)
    ++fRecordCount;
  else
    MoveBuffer(0, fRecordCount);
  fCurrentRecord = fRecordCount - 1;
  return true;
}

bool TDataSet::GetPriorRecord()
{
  // gmPrior reads relative to the cursor, so it has to stand on the first record.
  if (fRecordCount > 0)
    SetCurrentRecord(0);
  if (GetRecord(fBuffers[static_cast<size_t>(fRecordCount)], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  // Brings the new record to the front. In a full ring this pushes the last record into the spare
  // slot: A B C with new Z becomes Z A B, with C's buffer as the spare.
  MoveBuffer(fRecordCount, 0);
  if (fRecordCount == 0)
    ActivateBuffers();
  else if (fRecordCount < fBufferCount)
    ++fRecordCount;
  fCurrentRecord = 0;
  return true;
}

int32_t TDataSet::GetNextRecords()
{
  int32_t count = 0;
  while (fRecordCount < fBufferCount && GetNextRecord())
    ++count;
  return count;
}

int32_t TDataSet::GetPriorRecords()
{
  int32_t count = 0;
  while (fRecordCount < fBufferCount) {
    // The first record of an empty ring becomes the active one in slot 0, so there is nothing to
    // push back.
    bool wasEmpty = fRecordCount == 0;
    if (!GetPriorRecord())
      break;
    // The records before the active one push it back in the ring.
    if (!wasEmpty)
      ++fActiveRecord;
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Navigation

void TDataSet::First()
{
  MoveToEnd(false);
}

void TDataSet::Last()
{
  CheckBiDirectional();
  MoveToEnd(true);
}

void TDataSet::MoveToEnd(bool aLast)
{
  CheckBrowseMode();
  DoBeforeScroll();
  // With no records in the ring, the reads below do not reposition the cursor and start from the
  // place InternalLast or InternalFirst gives it.
  ClearBuffers();
  // The ring fills from the end it stands at (a unidirectional dataset
  // reads its first record itself).
  try {
    if (aLast) {
      InternalLast();
      // Reads the last record and then those before it; each of those pushes the active slot back,
      // so the last record stays active.
      GetPriorRecord();
      GetPriorRecords();
    } else {
      InternalFirst();
      if (!fIsUniDirectional) {
        GetNextRecord();
        GetNextRecords();
      }
    }
  } catch (...) {
    (aLast ? fEOF : fBOF) = true;
    // The ring has already been emptied, so the data sources are told before the exception goes
    // on.
    DataEvent(deDataSetChange, 0);
    throw;
  }
  (aLast ? fEOF : fBOF) = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

[[gnu::always_inline]] inline bool TDataSet::ReadIntoRingOfOne()
{
  // The record is read into the spare buffer, which trades places with the
  // active one.
  if (fCurrentRecord != 0)
    SetCurrentRecord(0);
  // With one record in the ring, slot 1 is the spare. If the read fails, slot 0 still holds the
  // old record, which stays active.
  if (GetRecord(fBuffers[1], gmNext, true) != grOK) {
    CursorPosChanged();
    fEOF = true;
    return false;
  }
  std::swap(fBuffers[0], fBuffers[1]);
  fCurrentRecord = 0;
  return true;
}

// Does what Scroll(1) does for a ring of one record, end flags, shift and the event on failure
// included. The two must be changed together.
[[gnu::always_inline]] inline void TDataSet::StepRingOfOne()
{
  fBOF = false;
  fEOF = false;
  // -1 once the record has been replaced, 0 when the end was reached or the read failed.
  int32_t shift = 0;
  try {
    if (ReadIntoRingOfOne())
      shift = -1;
  } catch (...) {
    DataEvent(deDataSetScroll, shift);
    throw;
  }
  // The scroll event of a dataset that passes it on as it is, with nobody
  // to hear it, is not sent.
  if (!fScrollEventPassedOn || !EventGoesNowhere(deDataSetScroll))
    DataEvent(deDataSetScroll, shift);
}

void TDataSet::Next()
{
  // Block reading takes its own route, which a descendant can replace.
  if (fBlockReadSize > 0) {
    BlockReadNext();
    return;
  }
  // Browsing with nobody to ask for pending values (every step of a scan
  // that no control shows), the browse-mode check has nothing to do.
  if (fState != dsBrowse || !EventGoesNowhere(deCheckBrowseMode))
    CheckBrowseMode();
  DoBeforeScroll();
  // A ring of one buffer that holds its record (every step of a dataset
  // that no control shows) takes the one step of its own; the rest moves
  // as MoveBy moves.
  if (fBufferCount == 1 && fRecordCount == 1 && !fEOF)
    StepRingOfOne();
  else
    Scroll(1);
  DoAfterScroll();
}

void TDataSet::Prior()
{
  MoveBy(-1);
}

void TDataSet::BlockReadNext()
{
  MoveBy(1);
}

int32_t TDataSet::MoveBy(int32_t aDistance)
{
  CheckBrowseMode();
  if (aDistance < 0)
    CheckBiDirectional();
  DoBeforeScroll();
  // The number of steps taken, fewer than asked for when an end is reached.
  int32_t result = Scroll(aDistance);
  DoAfterScroll();
  return result;
}

int32_t TDataSet::Scroll(int32_t aDistance)
{
  int32_t result = 0;
  // At the end in the wanted direction nothing changes and no scroll event goes out.
  if ((aDistance > 0 && !fEOF) || (aDistance < 0 && !fBOF)) {
    fBOF = false;
    fEOF = false;
    // How far the records moved in the ring: the links' windows follow.
    int32_t shift = 0;
    try {
      for (; aDistance > 0; --aDistance, ++result) {
        // As long as the next record is in the ring, just the active slot moves, without reading
        // and without a shift.
        if (fActiveRecord < fRecordCount - 1) {
          ++fActiveRecord;
          continue;
        }
        if (fBufferCount == 1 && fRecordCount == 1) {
          // A ring of one buffer (a dataset that no control shows).
          if (!ReadIntoRingOfOne())
            break;
          --shift;
          continue;
        }
        // Tells a grown ring from a rolled one. If it grew, the new record is one slot further on.
        // If it was full, the records moved down by one, so the same slot now holds the new record
        // and shift drops by one. Two such steps give a shift of -2.
        int32_t before = fRecordCount;
        if (!GetNextRecord()) {
          fEOF = true;
          break;
        }
        if (fRecordCount > before)
          ++fActiveRecord;
        else
          --shift;
      }
      for (; aDistance < 0; ++aDistance, ++result) {
        if (fActiveRecord > 0) {
          --fActiveRecord;
          continue;
        }
        // The new record arrives in slot 0, which is already the active slot, while the others
        // move up by one.
        if (!GetPriorRecord()) {
          fBOF = true;
          break;
        }
        ++shift;
      }
    } catch (...) {
      // Steps taken before the failure have moved the ring already, so the links' windows must
      // still follow.
      DataEvent(deDataSetScroll, shift);
      throw;
    }
    DataEvent(deDataSetScroll, shift);
  }
  return result;
}

// Rebuilds the ring around the record at the underlying cursor. The caller must have placed the
// cursor first, by UpdateCursorPos, a bookmark or a search. A unidirectional dataset cannot reread
// its records and is left alone.
void TDataSet::Resync(TResyncMode aMode)
{
  if (fIsUniDirectional)
    return;
  TRecordBuffer spare = fBuffers[static_cast<size_t>(fRecordCount)];
  if (HasFlag(aMode, rmExact)) {
    CursorPosChanged();
    // An exact resync accepts no neighbour in place of a missing record.
    if (GetRecord(spare, gmCurrent, true) != grOK)
      DatabaseError(SRecordNotFound, this);
  } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
             GetRecord(spare, gmPrior, false) != grOK) {
    // Neither the current record nor one on either side could be read, so the dataset counts as
    // empty.
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // How many records should stand in front of the active one: with ten buffers, centring asks for
  // (10 - 1) / 2 = 4; otherwise the active record keeps its former row. It must be computed before
  // ActivateBuffers sets fActiveRecord to 0.
  int32_t before = HasFlag(aMode, rmCenter) ? (fBufferCount - 1) / 2 : fActiveRecord;
  MoveBuffer(fRecordCount, 0);
  ActivateBuffers();
  // A single buffer is full with the record just read (every lookup of a
  // dataset without controls): no neighbours to read.
  if (fBufferCount == 1) {
    DataEvent(deDataSetChange, 0);
    return;
  }
  try {
    // Fills the rows in front first, then those behind. If the end of the data leaves room, the
    // last call takes further records from the front.
    while (before > 0 && GetPriorRecord()) {
      ++fActiveRecord;
      --before;
    }
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh()
{
  DoBeforeRefresh();
  CheckBrowseMode();
  UpdateCursorPos();
  try {
    InternalRefresh();
  } catch (...) {
    // The cursor may have moved before the refresh failed, so the ring is rebuilt before the
    // exception goes on.
    Resync(rmNone);
    throw;
  }
  Resync(rmNone);
  DoAfterRefresh();
}

// ---------------------------------------------------------------------------
// Editing

void TDataSet::Edit()
{
  if (fState == dsEdit || fState == dsInsert)
    return;
  // There is no record to edit, so a new one is begun.
  if (fRecordCount == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  // Until this has succeeded the state stays dsBrowse, so a refused edit needs no undoing.
  CheckOperation(&TDataSet::InternalEdit, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::BeginInsertAppend()
{
  CheckBrowseMode();
  CheckCanModify();
  // Both events come before the first change to the ring; a handler that raises stops the insert
  // with nothing to restore.
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::InsertBufferBeforeActive()
{
  // Must be taken while the former record is still active. It is empty if that record has no valid
  // bookmark.
  TBookmark current = GetBookmark();
  // The spare buffer takes the active slot and pushes the records from there on back by one, so
  // fActiveRecord now points at the new record.
  MoveBuffer(fRecordCount, fActiveRecord);
  TRecordBuffer buffer = ActiveBuffer();
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
  // The new record stands where the former current one stood: the cursor
  // goes back there through its bookmark.
  if (fRecordCount == 0)
    SetBookmarkFlag(buffer, bfBOF);
  else if (!current.empty())
    SetBookmarkData(buffer, current.data());
  // In a full ring the last record was pushed into the spare slot, and the count stays as it is.
  if (fRecordCount < fBufferCount)
    ++fRecordCount;
}

void TDataSet::AppendBufferAtEnd()
{
  ClearBuffers();
  TRecordBuffer buffer = fBuffers[0];
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // Makes SetCurrentRecord call InternalLast for this slot. GetPriorRecords below depends on it:
  // the first read backward then yields the last stored record.
  SetBookmarkFlag(buffer, bfEOF);
  fRecordCount = 1;
  fBOF = false;
  GetPriorRecords();
  // Filling the ring walked the cursor backward; the insert hook should find it at the end.
  InternalLast();
}

void TDataSet::EndInsertAppend()
{
  // Comes before OnNewRecord, so that its handler can assign field values.
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // Puts the cursor back at the insert position while the new buffer still carries the bookmark
    // or flag for it. Resync then replaces that buffer with stored records.
    UpdateCursorPos();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(rmNone);
    throw;
  }
  // Defaults set in OnNewRecord do not count as input, so CheckBrowseMode still cancels a record
  // the user has not touched.
  fModified = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert()
{
  BeginInsertAppend();
  InsertBufferBeforeActive();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append()
{
  BeginInsertAppend();
  AppendBufferAtEnd();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::InternalPost()
{
  CheckRequiredFields();
}

void TDataSet::Post()
{
  // Pending values of the controls are written first; outside the edit states this raises. In
  // dsSetKey the base class does nothing more.
  UpdateRecord();
  if (fState != dsEdit && fState != dsInsert)
    return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  // If this fails, the state and the field values remain, so the input can be corrected and posted
  // again.
  CheckOperation(&TDataSet::InternalPost, OnPostError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(rmNone);
  DoAfterPost();
}

void TDataSet::Cancel()
{
  if (fState != dsEdit && fState != dsInsert)
    return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  // Remembered because SetState below overwrites it. Dropping a new record changes the active one,
  // so the scroll events go with it.
  bool inserting = fState == dsInsert;
  if (inserting)
    DoBeforeScroll();
  // Must run before Resync, which reads from the cursor: for a new record this leads back to the
  // place where it was inserted.
  UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(rmNone);
  DoAfterCancel();
  if (inserting)
    DoAfterScroll();
}

void TDataSet::Delete()
{
  CheckActive();
  // A record that is not stored yet is discarded, not deleted.
  if (fState == dsInsert || fState == dsSetKey) {
    Cancel();
    return;
  }
  if (fRecordCount == 0)
    DatabaseError(SDataSetEmpty, this);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation(&TDataSet::InternalDelete, OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  // The deleted record can no longer be read, so Resync moves on to the next one, or to the one
  // before it at the end.
  Resync(rmNone);
  DoAfterDelete();
  DoAfterScroll();
}

// Inserts and stores a record in one go. Unlike Insert followed by Post it does not use
// CheckOperation, so OnPostError is not asked: an error discards the new record and goes to the
// caller.
void TDataSet::AddRecord(const std::vector<Variant>& aValues, bool aAppend)
{
  BeginInsertAppend();
  if (aAppend)
    AppendBufferAtEnd();
  else
    InsertBufferBeforeActive();
  SetState(dsInsert);
  try {
    DoOnNewRecord();
    SetFields(aValues);
    DoBeforePost();
    // InternalPost, which normally makes this check, is not called here.
    CheckRequiredFields();
    TRecordBuffer buffer = ActiveBuffer();
    UpdateCursorPos();
    InternalAddRecord(buffer, aAppend);
  } catch (...) {
    UpdateCursorPos();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(rmNone);
    throw;
  }
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(rmNone);
  DoAfterPost();
  DoAfterScroll();
}

void TDataSet::InsertRecord(const std::vector<Variant>& aValues)
{
  AddRecord(aValues, false);
}

void TDataSet::AppendRecord(const std::vector<Variant>& aValues)
{
  AddRecord(aValues, true);
}

void TDataSet::SetFields(const std::vector<Variant>& aValues)
{
  if (!InEditModes(fState))
    DatabaseError(SNotEditing, this);
  for (size_t i = 0; i < aValues.size(); ++i) {
    const Variant& value = aValues[i];
    // Values are matched to fields by position. An Empty value leaves its field as it is, while
    // Null clears it.
    if (value.IsEmpty())
      continue;
    TField* field = (*fFields)[static_cast<int32_t>(i)];
    if (value.IsNull())
      field->Clear();
    else
      field->SetAsVariant(value);
  }
}

void TDataSet::ClearFields()
{
  if (!InEditModes(fState))
    DatabaseError(SNotEditing, this);
  DataEvent(deCheckBrowseMode, 0);
  FreeFieldBuffers();
  InternalInitRecord(ActiveBuffer());
  // Calculated values are worked out anew for the blank record, but a search key needs none.
  if (fState != dsSetKey)
    GetCalcFields(ActiveBuffer());
  DataEvent(deRecordChange, 0);
}

void TDataSet::UpdateRecord()
{
  if (!InEditModes(fState))
    DatabaseError(SNotEditing, this);
  // DataEvent lets this event through even when controls are disabled, so typed values are not
  // lost.
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::FreeFieldBuffers()
{
  for (TField* field : *fFields)
    field->FreeBuffers();
}

void TDataSet::CheckRequiredFields()
{
  for (TField* field : *fFields) {
    // Read-only and calculated fields are exempt, since the user could not fill them in. The first
    // missing value gets the focus and ends the check.
    if (field->Required() && !field->ReadOnly() && field->FieldKind() == fkData && field->IsNull()) {
      field->FocusControl();
      DatabaseErrorFmt(SFieldRequired, {field->DisplayName()});
    }
  }
}

// ---------------------------------------------------------------------------
// Searching and bookmarks

bool TDataSet::Locate(std::u16string_view, const Variant&, TLocateOptions)
{
  return false;
}

Variant TDataSet::Lookup(std::u16string_view, const Variant&, std::u16string_view)
{
  // Null means nothing was found; CalcLookupValue then leaves its field blank.
  return Variant::Null();
}

bool TDataSet::FindRecord(bool, bool)
{
  return false;
}

TBookmark TDataSet::GetBookmark() const
{
  TBookmark result;
  // A new record that is not stored yet has no bookmark of its own, even though its buffer may
  // carry that of its neighbour. The result is then empty.
  bool available = (fState == dsBrowse || fState == dsEdit || fState == dsInsert) && !IsEmpty() &&
                   GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
  if (available && fBookmarkSize > 0) {
    result.resize(static_cast<size_t>(fBookmarkSize));
    GetBookmarkData(ActiveBuffer(), result.data());
  }
  return result;
}

void TDataSet::GotoBookmark(const TBookmark& aBookmark)
{
  if (aBookmark.empty())
    return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(aBookmark.data());
  // Raises if the record is gone, and otherwise shows it in the middle of the controls' rows.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&)
{
  return false;
}

int32_t TDataSet::CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2)
{
  // Two empty bookmarks are equal, and an empty one sorts after one that is set. Others are
  // compared by content, which says nothing about the order of the records.
  if (aBookmark1.empty() || aBookmark2.empty())
    return aBookmark1.empty() == aBookmark2.empty() ? 0 : (aBookmark1.empty() ? 1 : -1);
  return aBookmark1 == aBookmark2 ? 0 : (aBookmark1 < aBookmark2 ? -1 : 1);
}

bool TDataSet::GetCurrentRecord(TRecordBuffer)
{
  return false;
}

void TDataSet::SetBlockReadSize(int32_t aValue)
{
  if (aValue > 0) {
    // Block reading needs an open dataset; a size of 0 may be set in any state and ends it.
    CheckActive();
    SetState(dsBlockRead);
  } else if (fState == dsBlockRead) {
    SetState(dsBrowse);
  }
  fBlockReadSize = aValue;
}

// ---------------------------------------------------------------------------
// Fields

bool TDataSet::GetFieldData(const TField*, void*) const
{
  return false;
}

void TDataSet::SetFieldData(TField*, const void*) {}

void TDataSet::SetFieldText(TField* aField, const char* aText, size_t)
{
  // The length is not passed on, so a descendant that needs it overrides this method.
  SetFieldData(aField, aText);
}

TStream* TDataSet::CreateBlobStream(TField* aField, TBlobStreamMode)
{
  DatabaseErrorFmt(SNotABlobField, {aField ? aField->DisplayName() : std::u16string()}, this);
}

const TFieldClass* TDataSet::GetFieldClass(TFieldType aType) const
{
  return DefaultFieldClass(aType);
}

const TFieldDefClass& TDataSet::FieldDefClass() const
{
  return TFieldDef::ClassInfo;
}

int32_t TDataSet::Translate(const char* aSource, char* aDest, bool)
{
  size_t length = std::char_traits<char>::length(aSource);
  // move, not copy, because the two texts may overlap. The + 1 takes the terminating zero along;
  // the returned length leaves it out.
  if (aDest != aSource)
    std::char_traits<char>::move(aDest, aSource, length + 1);
  return static_cast<int32_t>(length);
}

bool TDataSet::GetIsIndexField(const TField*) const
{
  return false;
}

void TDataSet::InitFieldDefs()
{
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  try {
    // Opens the cursor for the definitions only. It is closed again on success and on failure, so
    // the dataset stays inactive.
    OpenCursor(true);
  } catch (...) {
    CloseCursor();
    throw;
  }
  CloseCursor();
}

// The field definitions' side: here rather than in DbDefs.cpp, so that the
// definitions need nothing of the dataset's file.
void TFieldDefs::Update()
{
  if (fUpdated || !fDataSet)
    return;
  fDataSet->InitFieldDefs();
  // Set after the definitions were read; if that raises, the next call tries again.
  fUpdated = true;
}

void TDataSet::InitFieldDefsFromFields()
{
  fFieldDefs->BeginUpdate();
  try {
    fFieldDefs->Clear();
    for (TField* field : *fFields) {
      // Only stored fields have a definition; calculated and lookup fields are left out.
      if (field->FieldKind() != fkData)
        continue;
      TFieldDef* def = fFieldDefs->Add(field->FieldName(), field->DataType(), field->Size(), field->Required());
      if (TBCDField* bcd = As<TBCDField>(field))
        def->SetPrecision(bcd->Precision());
    }
  } catch (...) {
    // Every BeginUpdate needs its EndUpdate, also when a definition cannot be added.
    fFieldDefs->EndUpdate();
    throw;
  }
  fFieldDefs->EndUpdate();
}

void TDataSet::CreateFields()
{
  for (int32_t i = 0; i < fFieldDefs->Count(); ++i) {
    TFieldDef* def = (*fFieldDefs)[i];
    if (def->DataType() != ftUnknown)
      def->CreateField(this);
  }
}

void TDataSet::DestroyFields()
{
  // Runs backward because freed fields leave the list. Fields with another owner are not this
  // dataset's to free.
  for (int32_t i = fFields->Count() - 1; i >= 0; --i) {
    TField* field = (*fFields)[i];
    if (field->Owner() == this)
      field->Free();
  }
}

void TDataSet::CheckFieldCompatibility(TField* aField, TFieldDef* aFieldDef)
{
  if (aField->DataType() != aFieldDef->DataType())
    DatabaseErrorFmt(SFieldTypeMismatch,
                     {aField->DisplayName(), FieldTypeName(aField->DataType()), FieldTypeName(aFieldDef->DataType())},
                     this);
  // Sizes are compared for these types only; for the others the matching data type is enough.
  bool sized = aField->DataType() == ftString || aField->DataType() == ftFixedChar ||
               aField->DataType() == ftWideString || aField->DataType() == ftBytes;
  if (sized && aField->Size() != aFieldDef->Size())
    DatabaseErrorFmt(SFieldSizeMismatch, {aField->DisplayName(), aField->Size(), aFieldDef->Size()}, this);
}

void TDataSet::BindFields(bool aBinding)
{
  // Counted anew on each call, so binding again does not add to the old size.
  fCalcFieldsSize = 0;
  fInternalCalcFields = false;
  for (TField* field : *fFields) {
    if (aBinding) {
      if (field->FieldKind() == fkCalculated || field->FieldKind() == fkLookup) {
        // Calculated and lookup fields lie one after another in their own area, each taking its
        // data size plus one byte. Fields of 4 and 8 bytes get the offsets 0 and 5, and the area
        // is 14 bytes long.
        field->SetBinding(-1, fCalcFieldsSize);
        fCalcFieldsSize += field->DataSize() + 1;
      } else {
        TFieldDef* def = fFieldDefs->Find(field->FullName());
        CheckFieldCompatibility(field, def);
        field->SetBinding(def->FieldNo(), 0);
        if (field->FieldKind() == fkInternalCalc)
          fInternalCalcFields = true;
      }
    } else {
      field->SetBinding(0, 0);
    }
    field->Bind(aBinding);
  }
}

std::vector<TField*> TDataSet::GetFieldList(std::u16string_view aNames) const
{
  std::vector<TField*> list;
  for (const std::u16string& name : SplitFieldNames(aNames))
    list.push_back(FieldByName(name));
  return list;
}

Variant TDataSet::FieldValues(std::u16string_view aNames) const
{
  std::vector<TField*> list = GetFieldList(aNames);
  // One name gives the plain value, several give an array in the order of the names.
  // CalcLookupValue passes either form on as the key.
  if (list.size() == 1)
    return list[0]->GetAsVariant();
  std::vector<Variant> values;
  for (TField* field : list)
    values.push_back(field->GetAsVariant());
  return Variant::ArrayOf(std::move(values));
}

void TDataSet::GetFieldNames(std::vector<std::u16string>& aList) const
{
  aList.clear();
  for (TField* field : *fFields)
    aList.push_back(field->FieldName());
}

void TDataSet::CalculateInBuffer(TRecordBuffer aBuffer)
{
  // The guard restores fCalcBuffer on leaving; state and fDisableCount need the explicit
  // RestoreState on both paths.
  TRestore<TRecordBuffer> calc(fCalcBuffer, aBuffer);
  TDataSetState saved = SetTempState(dsCalcFields);
  try {
    CalculateFields(aBuffer);
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
}

void TDataSet::CalculateFields(TRecordBuffer aBuffer)
{
  // Old results are cleared first. Lookup fields come before OnCalcFields, so that its handler can
  // use their values.
  ClearCalcFields(aBuffer);
  for (TField* field : *fFields)
    if (field->FieldKind() == fkLookup)
      CalcLookupValue(field);
  DoOnCalcFields();
}

void TDataSet::CalcLookupValue(TField* aField)
{
  TDataSet* lookup = aField->LookupDataSet();
  // With the lookup incomplete or its dataset closed, the field keeps the blank value from
  // ClearCalcFields.
  if (!lookup || !lookup->Active() || aField->KeyFields().empty() || aField->LookupKeyFields().empty() ||
      aField->LookupResultField().empty())
    return;
  Variant result = lookup->Lookup(aField->LookupKeyFields(), FieldValues(aField->KeyFields()),
                                  aField->LookupResultField());
  if (!result.IsNull() && !result.IsEmpty())
    aField->SetAsVariant(result);
}

void TDataSet::UpdateCalcFields()
{
  // The two calculating states are excluded because assigning a calculated field is itself a field
  // change and would start the calculation again.
  if (fState != dsSetKey && fAutoCalcFields && (fCalcFieldsSize > 0 || fInternalCalcFields) &&
      fState != dsCalcFields && fState != dsInternalCalc && ActiveBuffer())
    GetCalcFields(ActiveBuffer());
}

// ---------------------------------------------------------------------------
// Filters

void TDataSet::SetFilterText(std::u16string_view aValue)
{
  // The base class just stores the filter settings; a descendant that filters must override the
  // setters to act on them.
  fFilterText = aValue;
}

void TDataSet::SetFiltered(bool aValue)
{
  fFiltered = aValue;
}

void TDataSet::SetFilterOptions(TFilterOptions aValue)
{
  fFilterOptions = aValue;
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent aValue)
{
  fOnFilterRecord = std::move(aValue);
}

// ---------------------------------------------------------------------------
// Data sources

void TDataSet::AddDataSource(TDataSource* aSource)
{
  fDataSources.push_back(aSource);
  // The new source's links may need more rows, which are read at once if the cursor is open.
  // Removing a source does not shrink the ring.
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* aSource)
{
  auto it = std::find(fDataSources.begin(), fDataSources.end(), aSource);
  if (it != fDataSources.end())
    fDataSources.erase(it);
}

bool TDataSet::IsLinkedTo(const TDataSource* aSource) const
{
  // A chain of masters ends; a cycle is cut after as many steps as there
  // can be datasets in it.
  for (int steps = 0; aSource && steps < 1024; ++steps) {
    // Follows the chain from source to dataset to that dataset's own master source. The answer is
    // true as soon as this dataset turns up in it.
    TDataSet* dataSet = aSource->DataSet();
    if (!dataSet)
      return false;
    if (dataSet == this)
      return true;
    aSource = dataSet->GetDataSource();
  }
  return false;
}

}  // namespace quill::platform
