/*
 * Dataset events enter through TDataSource::DataEvent, which forwards them to its links in list
 * order and then calls its own handlers. State events take a separate path: the source recomputes
 * a cached state, and each link derives its active and editing flags from that cache rather than
 * from the dataset. A link also keeps a window, fFirstRecord plus fBufferCount, that is shifted so
 * the active record stays inside it. TMasterDataLink sits on top of the link's virtual hooks and
 * turns them into master-change or master-disable calls for its detail dataset.
 */
#include "platform/DbLinks.h"

#include <algorithm>

#include "platform/DbDataSet.h"
#include "platform/DbErrors.h"

namespace quill::platform {

QV_IMPLEMENT_CLASS(TDataSource, TComponent)
QV_IMPLEMENT_CLASS(TDataLink, TPersistent)
QV_IMPLEMENT_CLASS(TDetailDataLink, TDataLink)
QV_IMPLEMENT_CLASS(TMasterDataLink, TDetailDataLink)

// ---------------------------------------------------------------------------
// TDataSource

TDataSource::TDataSource(TComponent* aOwner) : TComponent(aOwner) {}

TDataSource::~TDataSource()
{
  // Cleared first because detaching the dataset below runs SetState, which could otherwise call
  // these handlers on an object being destroyed.
  fOnStateChange = nullptr;
  fOnDataChange = nullptr;
  // An exception leaving a destructor would end the program, so one raised while detaching is
  // swallowed and the links are still released.
  try {
    SetDataSet(nullptr);
  } catch (...) {
  }
  // Each call erases the last entry, so the loop ends; the links live on with a null data source
  // and become inactive.
  while (!fLinks.empty())
    RemoveDataLink(fLinks.back());
}

void TDataSource::SetDataSet(TDataSet* aDataSet)
{
  if (aDataSet == fDataSet)
    return;
  // Checked before anything is changed, so a refused dataset leaves the current connection intact.
  if (aDataSet && IsLinkedTo(aDataSet))
    DatabaseError(SCircularDataLink, this);
  if (fDataSet) {
    fDataSet->RemoveDataSource(this);
    RemoveFreeNotification(fDataSet);
  }
  fDataSet = aDataSet;
  if (fDataSet) {
    FreeNotification(fDataSet);
    fDataSet->AddDataSource(this);
  }
  UpdateState();
}

void TDataSource::SetEnabled(bool aValue)
{
  fEnabled = aValue;
  UpdateState();
}

void TDataSource::Edit()
{
  if (fAutoEdit && fState == dsBrowse && fDataSet)
    fDataSet->Edit();
}

bool TDataSource::IsLinkedTo(TDataSet* aDataSet) const
{
  // Walks from the dataset to its master source, then to that source's dataset, and so on. The
  // 1024-step limit ends the walk even if the chain loops without passing through this source.
  for (int steps = 0; aDataSet && steps < 1024; ++steps) {
    TDataSource* source = aDataSet->GetDataSource();
    if (!source)
      return false;
    if (source == this)
      return true;
    aDataSet = source->DataSet();
  }
  return false;
}

void TDataSource::SetState(TDataSetState aState)
{
  if (fState == aState)
    return;
  TDataSetState prior = fState;
  fState = aState;
  // Indexing with a fresh size() on each pass keeps the loop in bounds if a link's reaction
  // changes the list; iterators could be invalidated.
  for (size_t i = 0; i < fLinks.size(); ++i)
    fLinks[i]->DataEvent(deUpdateState, 0);
  if (InState(csDestroying))
    return;
  if (fOnStateChange)
    fOnStateChange(this);
  // Leaving dsInactive also counts as a data change, since there is now a record to show where
  // there was none.
  if (prior == dsInactive && fOnDataChange)
    fOnDataChange(this, nullptr);
}

void TDataSource::UpdateState()
{
  SetState(fEnabled && fDataSet ? fDataSet->State() : dsInactive);
}

void TDataSource::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
  // Handled ahead of the inactive test below, because this event is what brings the source out of
  // dsInactive.
  if (aEvent == deUpdateState) {
    UpdateState();
    return;
  }
  if (fState == dsInactive)
    return;
  for (size_t i = 0; i < fLinks.size(); ++i)
    fLinks[i]->DataEvent(aEvent, aInfo);
  switch (aEvent) {
    case deFieldChange:
      if (fOnDataChange)
        fOnDataChange(this, reinterpret_cast<TField*>(aInfo));
      break;
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (fOnDataChange)
        fOnDataChange(this, nullptr);
      break;
    case deUpdateRecord:
      if (fOnUpdateData)
        fOnUpdateData(this);
      break;
    default:
      break;
  }
}

void TDataSource::AddDataLink(TDataLink* aLink)
{
  fLinks.push_back(aLink);
  // Must be set before UpdateState, which reads the source's state through it. The dataset adjusts
  // its buffers in between, so the window is computed against the new ring size.
  aLink->fDataSource = this;
  if (fDataSet)
    fDataSet->UpdateBufferCount();
  aLink->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* aLink)
{
  auto it = std::find(fLinks.begin(), fLinks.end(), aLink);
  if (it != fLinks.end())
    fLinks.erase(it);
  // With the pointer cleared, UpdateState finds no source and switches the link to inactive and
  // not editing.
  aLink->fDataSource = nullptr;
  aLink->UpdateState();
  if (fDataSet)
    fDataSet->UpdateBufferCount();
}

void TDataSource::Notification(TComponent* aComponent, TOperation aOperation)
{
  TComponent::Notification(aComponent, aOperation);
  if (aOperation == opRemove && aComponent == fDataSet)
    SetDataSet(nullptr);
}

// ---------------------------------------------------------------------------
// TDataLink

TDataLink::TDataLink() = default;

TDataLink::~TDataLink()
{
  // Derived parts are already gone here, so the hooks run by this removal are TDataLink's own
  // versions, not the overrides.
  if (fDataSource)
    fDataSource->RemoveDataLink(this);
}

void TDataLink::SetDataSource(TDataSource* aSource)
{
  if (aSource == fDataSource)
    return;
  if (fDataSource)
    fDataSource->RemoveDataLink(this);
  if (aSource)
    aSource->AddDataLink(this);
}

TDataSet* TDataLink::DataSet() const
{
  return fDataSource ? fDataSource->DataSet() : nullptr;
}

void TDataLink::SetReadOnly(bool aValue)
{
  fReadOnly = aValue;
  UpdateState();
}

void TDataLink::SetBufferCount(int32_t aValue)
{
  aValue = std::max(aValue, 1);
  if (aValue == fBufferCount)
    return;
  fBufferCount = aValue;
  if (TDataSet* dataSet = DataSet()) {
    // The window is fitted to the new size before the dataset resizes its ring, then again
    // afterwards because the upper limit depends on the dataset's BufferCount.
    if (fActive)
      UpdateRange();
    dataSet->UpdateBufferCount();
    if (fActive)
      UpdateRange();
  }
}

int32_t TDataLink::ActiveRecord() const
{
  TDataSet* dataSet = DataSet();
  if (!fActive || !dataSet || fDataSource->State() == dsSetKey)
    return 0;
  // Converts a ring index to a window index: active record 7 with first record 5 gives 2.
  return dataSet->ActiveRecord() - fFirstRecord;
}

void TDataLink::SetActiveRecord(int32_t aValue)
{
  if (TDataSet* dataSet = DataSet(); fActive && dataSet && fDataSource->State() != dsSetKey)
    dataSet->SetActiveRecord(aValue + fFirstRecord);
}

int32_t TDataLink::RecordCount() const
{
  TDataSet* dataSet = DataSet();
  if (!fActive || !dataSet)
    return 0;
  if (fDataSource->State() == dsSetKey)
    return 1;
  // With 10 filled buffers, first record 7 and a window of 5, the result is 3.
  return std::clamp(dataSet->BufferedRecords() - fFirstRecord, 0, fBufferCount);
}

bool TDataLink::Bof() const
{
  TDataSet* dataSet = DataSet();
  return !dataSet || dataSet->Bof();
}

bool TDataLink::Eof() const
{
  TDataSet* dataSet = DataSet();
  return !dataSet || dataSet->Eof();
}

bool TDataLink::Edit()
{
  if (!fReadOnly && fDataSource)
    fDataSource->Edit();
  return fEditing;
}

void TDataLink::UpdateRecord()
{
  // While set, DataEvent holds back RecordChanged, so field changes caused by the link's own write
  // don't make it reload. It is reset on an exception too, or the link would stay deaf to later
  // changes.
  fUpdating = true;
  try {
    UpdateData();
  } catch (...) {
    fUpdating = false;
    throw;
  }
  fUpdating = false;
}

int32_t TDataLink::MoveBy(int32_t aDistance)
{
  TDataSet* dataSet = DataSet();
  return dataSet ? dataSet->MoveBy(aDistance) : 0;
}

void TDataLink::UpdateState()
{
  SetActive(fDataSource && fDataSource->State() != dsInactive);
  // Read afresh, since ActiveChanged may have run in SetActive and altered the source.
  TDataSetState state = fDataSource ? fDataSource->State() : dsInactive;
  SetEditing((state == dsEdit || state == dsInsert || state == dsSetKey) && !fReadOnly);
}

void TDataLink::SetActive(bool aValue)
{
  if (aValue == fActive)
    return;
  // The flag and window are settled before ActiveChanged, so overrides see the new values.
  fActive = aValue;
  if (aValue)
    UpdateRange();
  else
    fFirstRecord = 0;
  ActiveChanged();
}

void TDataLink::SetEditing(bool aValue)
{
  if (aValue == fEditing)
    return;
  fEditing = aValue;
  EditingChanged();
}

void TDataLink::UpdateRange()
{
  TDataSet* dataSet = DataSet();
  if (!dataSet)
    return;
  int32_t active = dataSet->ActiveRecord();
  // With active 7, a window of 5 and 10 buffers, min is 3 and max is 5: first record 0 becomes 3,
  // and 6 becomes 5. The inner std::max keeps the bounds ordered, as std::clamp requires.
  int32_t min = std::max(active - fBufferCount + 1, 0);
  int32_t max = std::min(std::max(dataSet->BufferCount() - fBufferCount, 0), active);
  fFirstRecord = std::clamp(fFirstRecord, min, std::max(min, max));
  if (fFirstRecord != 0 && active < fFirstRecord)
    fFirstRecord = 0;
}

void TDataLink::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
  if (aEvent == deUpdateState) {
    UpdateState();
    return;
  }
  if (!fActive)
    return;
  switch (aEvent) {
    case deFieldChange:
    case deRecordChange:
      if (!fUpdating)
        RecordChanged(reinterpret_cast<TField*>(aInfo));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      int32_t count = 0;
      if (fDataSource->State() != dsSetKey) {
        int32_t active = DataSet()->ActiveRecord();
        // For these events aInfo shifts the window before the active record is tested. With first
        // record 3, aInfo -1, a window of 5 and active 7, the window becomes 2..6, count is 1 and
        // the first record ends at 3 again.
        int32_t first = fFirstRecord + static_cast<int32_t>(aInfo);
        int32_t last = first + fBufferCount - 1;
        if (active > last)
          count = active - last;
        else if (active < first)
          count = active - first;
        fFirstRecord = std::max(first + count, 0);
      }
      if (aEvent == deDataSetChange)
        DataSetChanged();
      else if (aEvent == deDataSetScroll)
        DataSetScrolled(count);
      else
        LayoutChanged();
      break;
    }
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField*>(aInfo));
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// TMasterDataLink

void TMasterDataLink::SetFieldNames(std::u16string_view aValue)
{
  if (aValue == fFieldNames)
    return;
  fFieldNames = aValue;
  // Runs even while inactive, in which case an active detail gets OnMasterDisable.
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged()
{
  fFields.clear();
  if (Active()) {
    try {
      fFields = DataSet()->GetFieldList(fFieldNames);
    } catch (...) {
      fFields.clear();
      throw;
    }
  }
  if (!fDetail || !fDetail->Active() || fDetail->InState(csDestroying))
    return;
  // An open master without any master fields is treated like a closed one.
  if (Active() && !fFields.empty()) {
    if (fOnMasterChange)
      fOnMasterChange(this);
  } else if (fOnMasterDisable) {
    fOnMasterDisable(this);
  }
}

void TMasterDataLink::CheckBrowseMode()
{
  if (fDetail && fDetail->Active())
    fDetail->CheckBrowseMode();
}

void TMasterDataLink::LayoutChanged()
{
  // Looks the fields up again, as a layout change may have replaced the ones held.
  ActiveChanged();
}

void TMasterDataLink::RecordChanged(TField* aField)
{
  if (DataSource()->State() == dsSetKey || !fDetail || !fDetail->Active() || fFields.empty())
    return;
  // A null field stands for the whole record and always passes; scrolls arrive this way through
  // the default hooks. A single field counts only if it is a master field.
  if (aField && std::find(fFields.begin(), fFields.end(), aField) == fFields.end())
    return;
  if (fOnMasterChange)
    fOnMasterChange(this);
}

}  // namespace quill::platform
