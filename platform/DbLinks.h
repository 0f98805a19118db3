// How datasets meet their users: a TDataSource connects a dataset to any
// number of data links; a TDataLink hears the dataset's data events (state
// changes, scrolls, record and field changes, requests to write pending
// values) and sees a window of the dataset's buffer ring of its own
// BufferCount records (a grid shows several, an edit control one).
// TDetailDataLink names a dataset that depends on the link's dataset;
// TMasterDataLink follows the master fields of a master-detail relation and
// calls its handlers when they change.
//
// Ownership: a data source is a component (Create<T>(owner), Free()); data
// links are plain objects of their owners. A link leaves its data source,
// and a data source its dataset, when either side goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Component.h"
#include "platform/DbDataSet.h"
#include "platform/DbTypes.h"

namespace quill::platform {

class TDataLink;
class TDataSet;
class TField;

using TDataChangeEvent = std::function<void(TObject* aSender, TField* aField)>;

class TDataSource : public TComponent, public IDataSetWatcher {
  QV_CLASS(TDataSource)
 public:
  explicit TDataSource(TComponent* aOwner);
  ~TDataSource() override;

  TDataSet* DataSet() const { return fDataSet; }
  void SetDataSet(TDataSet* aDataSet) override;
  bool Enabled() const { return fEnabled; }
  void SetEnabled(bool aValue);
  bool AutoEdit() const { return fAutoEdit; }
  void SetAutoEdit(bool aValue) { fAutoEdit = aValue; }
  // The dataset's state as the links see it; dsInactive without dataset or
  // while disabled.
  TDataSetState State() const { return fState; }
  // Puts the dataset into edit mode when AutoEdit is set and it browses.
  void Edit();
  // Whether aDataSet depends on this data source through the chain of its
  // master sources (linking them would close a circle).
  bool IsLinkedTo(TDataSet* aDataSet) const;

  const TNotifyEvent& OnStateChange() const { return fOnStateChange; }
  void SetOnStateChange(TNotifyEvent aEvent) { fOnStateChange = std::move(aEvent); }
  const TDataChangeEvent& OnDataChange() const { return fOnDataChange; }
  void SetOnDataChange(TDataChangeEvent aEvent) { fOnDataChange = std::move(aEvent); }
  const TNotifyEvent& OnUpdateData() const { return fOnUpdateData; }
  void SetOnUpdateData(TNotifyEvent aEvent) { fOnUpdateData = std::move(aEvent); }

  int32_t LinkCount() const { return static_cast<int32_t>(fLinks.size()); }
  TDataLink* Links(int32_t aIndex) const { return fLinks[static_cast<size_t>(aIndex)]; }

  // Passes a data event of the dataset to the links and the events.
  void DataEvent(TDataEvent aEvent, intptr_t aInfo) override;

  void Notification(TComponent* aComponent, TOperation aOperation) override;

 private:
  friend class TDataLink;
  void AddDataLink(TDataLink* aLink);
  void RemoveDataLink(TDataLink* aLink);
  void SetState(TDataSetState aState);
  void UpdateState();

  TDataSet* fDataSet = nullptr;
  std::vector<TDataLink*> fLinks;
  TDataSetState fState = dsInactive;
  bool fEnabled = true;
  bool fAutoEdit = true;
  TNotifyEvent fOnStateChange;
  TDataChangeEvent fOnDataChange;
  TNotifyEvent fOnUpdateData;
};

class TDataLink : public TPersistent {
  QV_CLASS(TDataLink)
 public:
  TDataLink();
  // Leaves its data source.
  ~TDataLink() override;

  TDataSource* DataSource() const { return fDataSource; }
  void SetDataSource(TDataSource* aSource);
  TDataSet* DataSet() const;
  // Whether the data source's dataset is open.
  bool Active() const { return fActive; }
  // Whether the dataset is in edit or insert mode for this link.
  bool Editing() const { return fEditing; }
  bool ReadOnly() const { return fReadOnly; }
  void SetReadOnly(bool aValue);

  // The number of records the link shows (at least 1); the dataset keeps at
  // least as many buffers as its largest link.
  int32_t BufferCount() const { return fBufferCount; }
  void SetBufferCount(int32_t aValue);
  // The active record as an index into the link's window (0 .. count-1);
  // setting it makes another record of the window the dataset's active one
  // for reading, as a grid does to paint its rows.
  int32_t ActiveRecord() const;
  void SetActiveRecord(int32_t aValue);
  // Records in the window (the dataset's filled buffers, at most
  // BufferCount).
  int32_t RecordCount() const;
  // Index in the dataset's ring of the window's first record.
  int32_t FirstRecord() const { return fFirstRecord; }
  bool Bof() const;
  bool Eof() const;

  // Puts the dataset into edit mode (through the data source); false when
  // it cannot.
  bool Edit();
  // Asks the link to write its pending value (UpdateData), once.
  void UpdateRecord();
  int32_t MoveBy(int32_t aDistance);

  // Called by the data source.
  virtual void DataEvent(TDataEvent aEvent, intptr_t aInfo);

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int32_t aDistance) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField* aField) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* aField) {}
  virtual void UpdateData() {}

 private:
  friend class TDataSource;
  friend class TDataSet;  // moves the window when the ring shrinks
  void UpdateState();
  void SetActive(bool aValue);
  void SetEditing(bool aValue);
  void UpdateRange();

  TDataSource* fDataSource = nullptr;
  int32_t fFirstRecord = 0;
  int32_t fBufferCount = 1;
  bool fActive = false;
  bool fEditing = false;
  bool fReadOnly = false;
  bool fUpdating = false;
};

// A link whose owner is a dataset that depends on the link's dataset.
class TDetailDataLink : public TDataLink {
  QV_CLASS(TDetailDataLink)
 public:
  virtual TDataSet* GetDetailDataSet() const { return nullptr; }
};

// The link of a detail dataset to its master: it keeps the master fields
// named by FieldNames and calls OnMasterChange when the master moves to
// another record or one of them changes, OnMasterDisable when the master
// closes.
class TMasterDataLink : public TDetailDataLink {
  QV_CLASS(TMasterDataLink)
 public:
  explicit TMasterDataLink(TDataSet* aDataSet) : fDetail(aDataSet) {}

  TDataSet* GetDetailDataSet() const override { return fDetail; }
  const std::u16string& FieldNames() const { return fFieldNames; }
  // The master's fields of those names (";"-separated); when the link is
  // active they are looked up at once (an unknown name raises).
  void SetFieldNames(std::u16string_view aValue);
  const std::vector<TField*>& Fields() const { return fFields; }

  const TNotifyEvent& OnMasterChange() const { return fOnMasterChange; }
  void SetOnMasterChange(TNotifyEvent aEvent) { fOnMasterChange = std::move(aEvent); }
  const TNotifyEvent& OnMasterDisable() const { return fOnMasterDisable; }
  void SetOnMasterDisable(TNotifyEvent aEvent) { fOnMasterDisable = std::move(aEvent); }

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override;
  void RecordChanged(TField* aField) override;

 private:
  TDataSet* fDetail;
  std::u16string fFieldNames;
  std::vector<TField*> fFields;
  TNotifyEvent fOnMasterChange;
  TNotifyEvent fOnMasterDisable;
};

}  // namespace quill::platform
