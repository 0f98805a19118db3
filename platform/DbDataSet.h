// TDataSet, the dataset of the dataset framework: a cursor over records
// that data links, reports and code browse and edit, with its fields, field
// definitions, state machine and ring of record buffers. A descendant
// supplies the storage through the hooks (the virtual operations under
// "Hooks"), which the dataset calls in a fixed order; this class keeps
// everything else: states, the buffer ring and the cursor position, data
// events to the data sources, the before and after events, the error
// events with retry, calculated and lookup fields, and the required-field
// check.
//
// Buffer ring. While open, the dataset keeps BufferCount record buffers
// (at least 1, at least as many as its largest data link wants) plus one
// spare at the end, all made by AllocRecordBuffer when the ring is sized.
// Buffers 0 .. RecordCount-1 hold consecutive records, ActiveRecord is the
// current one, CurrentRecord the one on which the descendant's cursor
// stands (-1: unknown). Moving past either end of the ring reads one record
// into the spare buffer and rotates the buffer pointers; nothing is
// allocated while scrolling. TempBuffer is the spare; CalcBuffer the
// buffer whose calculated fields are being computed.
//
// States. dsInactive (closed), dsOpening (while the cursor opens),
// dsBrowse, dsEdit, dsInsert, dsSetKey (editing a search key),
// dsBlockRead (reading forward in batches, without data events to the
// links); the temporary states dsCalcFields, dsInternalCalc, dsFilter,
// dsNewValue and dsOldValue, which an operation enters and leaves again
// (SetTempState / RestoreState) while the controls hear nothing.
//
// Order of the hooks (a descendant may rely on it):
//   Open    DoBeforeOpen, OpenCursor (InternalOpen; the ring is sized:
//           AllocRecordBuffer, GetRecord(gmNext) until it is full),
//           state dsBrowse, DoAfterOpen, DoAfterScroll (unless empty)
//   Close   DoBeforeClose, state dsInactive, CloseCursor (SetBlockReadSize(0),
//           FreeRecordBuffer for every buffer, InternalClose), DoAfterClose
//   Next    DoBeforeScroll, [GetRecord(gmNext) when leaving the ring],
//           DoAfterScroll
//   Edit    DoBeforeEdit, InternalEdit (under OnEditError), state dsEdit,
//           DoAfterEdit
//   Insert  DoBeforeInsert, DoBeforeScroll, InternalInitRecord,
//           InternalInsert, state dsInsert, DoOnNewRecord, DoAfterInsert,
//           DoAfterScroll
//   Append  DoBeforeInsert, DoBeforeScroll, InternalInitRecord,
//           InternalLast and GetRecord(gmPrior) to fill the ring before
//           the new record, InternalLast, InternalInsert,
//           state dsInsert, DoOnNewRecord, DoAfterInsert, DoAfterScroll
//   Post    DoBeforePost, InternalPost (under OnPostError; the base checks
//           the required fields), state dsBrowse, Resync, DoAfterPost
//   Cancel  DoBeforeCancel, [DoBeforeScroll when inserting], InternalCancel,
//           state dsBrowse, Resync, DoAfterCancel, [DoAfterScroll]
//   Delete  DoBeforeDelete, DoBeforeScroll, InternalDelete (under
//           OnDeleteError), state dsBrowse, Resync, DoAfterDelete,
//           DoAfterScroll
//   Locate, Lookup and FindRecord are the descendant's (the base finds
//   nothing).
// Before each try of an operation under an error event the cursor position
// is brought back to the active record (UpdateCursorPos).
//
// The dataset is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Component.h"
#include "platform/DbFields.h"
#include "platform/DbTypes.h"

namespace quill::platform {

class EDatabaseError;
class TDataSource;
class TFieldDef;
class TFieldDefs;
class TStream;
class Variant;
struct TFieldDefClass;

using TDataSetNotifyEvent = std::function<void(TDataSet* aDataSet)>;
using TDataSetErrorEvent = std::function<void(TDataSet* aDataSet, EDatabaseError& aError, TDataAction& aAction)>;
using TFilterRecordEvent = std::function<void(TDataSet* aDataSet, bool& aAccept)>;

// What a dataset calls on each data source that watches it: it hands the
// source its data events and lets the source go when the dataset goes.
// TDataSource (DbLinks.h) implements it; the dataset calls its sources only
// through these two, so that DbDataSet.cpp needs nothing of DbLinks.cpp.
class IDataSetWatcher {
 public:
  virtual void SetDataSet(TDataSet* aDataSet) = 0;
  virtual void DataEvent(TDataEvent aEvent, intptr_t aInfo) = 0;

 protected:
  ~IDataSetWatcher() = default;
};

class TDataSet : public TComponent {
  QV_CLASS(TDataSet)
 public:
  explicit TDataSet(TComponent* aOwner);
  // Closes (the descendant's hooks run in BeforeDestruction, through
  // Free), frees the fields in the list, leaves the data sources.
  ~TDataSet() override;
  // Closes while the object is whole, so that the hooks reach the
  // descendant.
  void BeforeDestruction() override;

  // ---- Opening and state
  // Open (not while the cursor is still opening).
  bool Active() const { return fState != dsInactive && fState != dsOpening; }
  virtual void SetActive(bool aValue);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return fState; }
  bool Modified() const { return fModified; }
  bool Bof() const { return fBOF; }
  bool Eof() const { return fEOF; }
  bool IsEmpty() const { return fActiveRecord >= fRecordCount; }
  bool CanModify() const { return GetCanModify(); }
  bool Found() const { return fFound; }
  bool DefaultFields() const { return fDefaultFields; }
  bool IsUniDirectional() const { return fIsUniDirectional; }

  // Raises "Operation bei geschlossener Datenmenge nicht möglich".
  void CheckActive() const;
  // Open: closes at design time and while updating, else raises
  // "Operation bei geöffneter Datenmenge nicht möglich".
  virtual void CheckInactive();
  // Raises for a unidirectional dataset.
  void CheckBiDirectional() const;
  // Ends an edit: posts when modified, else cancels (a key edit posts).
  virtual void CheckBrowseMode();

  // ---- Navigation
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves up to aDistance records; answers the number moved.
  int32_t MoveBy(int32_t aDistance);
  // Re-reads the records around the current one (see TResyncMode).
  virtual void Resync(TResyncMode aMode);
  void Refresh();
  int32_t RecordCount() const { return GetRecordCount(); }
  int32_t RecNo() const { return GetRecNo(); }
  void SetRecNo(int32_t aValue) { SetRecNoValue(aValue); }
  int32_t RecordSize() const { return static_cast<int32_t>(GetRecordSize()); }

  // ---- Editing
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  // Inserts (before the current record) or appends a record with these
  // values in field order (Empty: leave the field, Null: clear it) and
  // posts it (InternalAddRecord).
  void InsertRecord(const std::vector<Variant>& aValues);
  void AppendRecord(const std::vector<Variant>& aValues);
  // Assigns values to the fields in field order (as InsertRecord).
  void SetFields(const std::vector<Variant>& aValues);
  void ClearFields();
  // Asks the links to write their pending values.
  void UpdateRecord();

  // ---- Controls
  void DisableControls();
  // The last call sends the state change and one dataset change (or layout
  // change) that the links missed.
  void EnableControls();
  bool ControlsDisabled() const { return fDisableCount != 0; }

  // ---- Searching
  virtual bool Locate(std::u16string_view aKeyFields, const Variant& aKeyValues, TLocateOptions aOptions);
  virtual Variant Lookup(std::u16string_view aKeyFields, const Variant& aKeyValues,
                         std::u16string_view aResultFields);
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  virtual bool FindRecord(bool aRestart, bool aGoForward);

  // ---- Bookmarks
  // The current record's bookmark; empty when there is no current record.
  virtual TBookmark GetBookmark() const;
  // Nothing for an empty bookmark.
  void GotoBookmark(const TBookmark& aBookmark);
  virtual bool BookmarkValid(const TBookmark& aBookmark);
  // -1, 0 or 1; an empty bookmark sorts after any other.
  virtual int32_t CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2);
  int32_t BookmarkSize() const { return fBookmarkSize; }

  // ---- Block reading: with a size above 0 the dataset reads forward only
  // (dsBlockRead) and the links hear nothing.
  int32_t BlockReadSize() const { return fBlockReadSize; }
  virtual void SetBlockReadSize(int32_t aValue);

  // ---- Fields
  TFields& Fields() { return *fFields; }
  const TFields& Fields() const { return *fFields; }
  int32_t FieldCount() const { return fFields->Count(); }
  TField* FindField(std::u16string_view aName) const { return fFields->FindField(aName); }
  TField* FieldByName(std::u16string_view aName) const { return fFields->FieldByName(aName); }
  TFieldDefs& FieldDefs() { return *fFieldDefs; }
  // The fields named in aNames (";"-separated), in that order; an unknown
  // name raises.
  std::vector<TField*> GetFieldList(std::u16string_view aNames) const;
  // One field's value, or an array of several.
  Variant FieldValues(std::u16string_view aNames) const;
  void GetFieldNames(std::vector<std::u16string>& aList) const;
  // A stream over a BLOB field's value; the caller frees it.
  virtual TStream* CreateBlobStream(TField* aField, TBlobStreamMode aMode);
  // The field class of a field type (the framework's by default).
  virtual const TFieldClass* GetFieldClass(TFieldType aType) const;
  // The class of new field definitions.
  virtual const TFieldDefClass& FieldDefClass() const;
  // Converts 8-bit text between the dataset's and the application's
  // character set when a string field's Transliterate is on; the base
  // copies. aSource and aDest may be the same; answers the length.
  virtual int32_t Translate(const char* aSource, char* aDest, bool aToStorage);
  // Whether the dataset's current index covers aField (the base: false).
  virtual bool GetIsIndexField(const TField* aField) const;
  // Fills the index definitions of datasets that have them (base: nothing).
  virtual void UpdateIndexDefs() {}
  // Reads the field definitions: from the open cursor, else by opening it
  // for information only.
  void InitFieldDefs();
  // Field definitions made from the persistent data fields.
  void InitFieldDefsFromFields();
  bool AutoCalcFields() const { return fAutoCalcFields; }
  void SetAutoCalcFields(bool aValue) { fAutoCalcFields = aValue; }

  // ---- Filters: the base stores them; a descendant applies them.
  const std::u16string& Filter() const { return fFilterText; }
  virtual void SetFilterText(std::u16string_view aValue);
  bool Filtered() const { return fFiltered; }
  virtual void SetFiltered(bool aValue);
  TFilterOptions FilterOptions() const { return fFilterOptions; }
  virtual void SetFilterOptions(TFilterOptions aValue);
  const TFilterRecordEvent& OnFilterRecord() const { return fOnFilterRecord; }
  virtual void SetOnFilterRecord(TFilterRecordEvent aValue);

  // ---- Data sources and masters
  // The master's data source of a detail dataset (base: none).
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // Whether aSource's dataset is this one or depends on it through master
  // sources.
  bool IsLinkedTo(const TDataSource* aSource) const;
  // Brings the cursor back to the active record / forgets where it is.
  void UpdateCursorPos();
  void CursorPosChanged() { fCurrentRecord = -1; }

  // ---- Events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

  // ---- The buffer ring (for data links and descendants)
  int32_t BufferCount() const { return fBufferCount; }
  int32_t ActiveRecord() const { return fActiveRecord; }
  // The number of filled buffers.
  int32_t BufferedRecords() const { return fRecordCount; }
  int32_t CurrentRecord() const { return fCurrentRecord; }
  // Every field read of a browsing dataset asks for it: inline.
  TRecordBuffer ActiveBuffer() const
  {
    return fBuffers.empty() ? nullptr : fBuffers[static_cast<size_t>(fActiveRecord)];
  }
  TRecordBuffer TempBuffer() const;
  TRecordBuffer CalcBuffer() const { return fCalcBuffer; }
  TRecordBuffer Buffers(int32_t aIndex) const { return fBuffers[static_cast<size_t>(aIndex)]; }
  // Makes another record of the ring the active one (data links read their
  // windows this way); no event.
  void SetActiveRecord(int32_t aIndex);

  // Sends a data event to the data sources (see DataEvent).
  virtual void DataEvent(TDataEvent aEvent, intptr_t aInfo);

 protected:
  // Whether DataEvent has nothing to do for aEvent: without data sources
  // most events have nobody to go to (every step of a scan, every state
  // change of a load); only a field change, a property change and a layout
  // change while the controls are disabled do something. Inline, so that an
  // override passing an event on skips the call (two events every step).
  bool EventGoesNowhere(TDataEvent aEvent) const
  {
    return fDataSources.empty() && aEvent != deFieldChange && aEvent != dePropertyChange &&
           aEvent != deLayoutChange;
  }
  // DataEvent's work for deFieldChange of the field aInfo, for an override
  // that passes the event on unchanged (every field write).
  void FieldChangeEvent(intptr_t aInfo);
  // Set by a descendant whose DataEvent passes deDataSetScroll on to
  // TDataSet::DataEvent as it is: a step of a ring of one buffer then sends
  // no scroll event that would go nowhere.
  bool fScrollEventPassedOn = false;

  // ---- Hooks: record buffers
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& aBuffer) = 0;
  // Reads the current (gmCurrent), next or prior record into aBuffer; with
  // aDoCheck a failure raises, else it answers grError.
  virtual TGetResult GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck) = 0;
  // Bytes of a record's data (32-bit: records may be long).
  virtual uint32_t GetRecordSize() const = 0;
  virtual void InternalInitRecord(TRecordBuffer aBuffer) = 0;
  // The hook's part of reading the current record into aBuffer afresh;
  // false when there is none (the base: false).
  virtual bool GetCurrentRecord(TRecordBuffer aBuffer);

  // ---- Hooks: opening and closing
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  // InfoQuery: only the field definitions are read (InternalInitFieldDefs);
  // otherwise the cursor opens (InternalOpen) and the ring is filled.
  virtual void OpenCursor(bool aInfoQuery);
  virtual void CloseCursor();
  virtual void InternalHandleException();

  // ---- Hooks: navigation
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalSetToRecord(TRecordBuffer aBuffer) = 0;
  virtual void InternalGotoBookmark(const uint8_t* aBookmark) = 0;
  virtual void InternalRefresh() {}
  // Reads the next record of a unidirectional dataset (base: MoveBy(1)).
  virtual void BlockReadNext();
  virtual int32_t GetRecordCount() const { return -1; }
  virtual int32_t GetRecNo() const { return -1; }
  virtual void SetRecNoValue(int32_t aValue) {}
  virtual bool IsSequenced() const { return true; }
  virtual bool GetCanModify() const { return true; }

  // ---- Hooks: bookmarks
  virtual void GetBookmarkData(TRecordBuffer aBuffer, uint8_t* aData) const = 0;
  virtual void SetBookmarkData(TRecordBuffer aBuffer, const uint8_t* aData) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer aBuffer) const = 0;
  virtual void SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aFlag) = 0;
  void SetBookmarkSize(int32_t aValue) { fBookmarkSize = aValue; }

  // ---- Hooks: editing (the base InternalPost checks the required fields)
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalPost();
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void InternalAddRecord(TRecordBuffer aBuffer, bool aAppend) = 0;
  virtual void DoOnNewRecord();

  // ---- Hooks: field values
  // Copies the field's value from the active record (see TField::GetData);
  // false when NULL (the base: always false).
  virtual bool GetFieldData(const TField* aField, void* aBuffer) const;
  virtual void SetFieldData(TField* aField, const void* aBuffer);
  // Writes a text field's value: its field buffer aText (DataSize bytes),
  // whose first aLength bytes are the text and the next one a zero (the
  // base: SetFieldData).
  virtual void SetFieldText(TField* aField, const char* aText, size_t aLength);
  virtual void ClearCalcFields(TRecordBuffer aBuffer) {}
  // Clears the calculated fields of CalcBuffer, looks up the lookup fields
  // and runs OnCalcFields.
  virtual void CalculateFields(TRecordBuffer aBuffer);
  virtual void RefreshInternalCalcFields(TRecordBuffer aBuffer) {}

  // ---- Hooks: before and after events (each fires its event)
  virtual void DoBeforeOpen();
  virtual void DoAfterOpen();
  virtual void DoBeforeClose();
  virtual void DoAfterClose();
  virtual void DoBeforeInsert();
  virtual void DoAfterInsert();
  virtual void DoBeforeEdit();
  virtual void DoAfterEdit();
  virtual void DoBeforePost();
  virtual void DoAfterPost();
  virtual void DoBeforeCancel();
  virtual void DoAfterCancel();
  virtual void DoBeforeDelete();
  virtual void DoAfterDelete();
  virtual void DoBeforeScroll();
  virtual void DoAfterScroll();
  virtual void DoBeforeRefresh();
  virtual void DoAfterRefresh();
  virtual void DoOnCalcFields();

  // ---- Fields
  // Default fields from the field definitions (the dataset owns them).
  virtual void CreateFields();
  virtual void DestroyFields();
  // Gives every field its number (data fields, from their definitions) or
  // its place in the calculated-fields area, and calls Bind.
  virtual void BindFields(bool aBinding);
  // Raises when a persistent field does not fit its definition.
  virtual void CheckFieldCompatibility(TField* aField, TFieldDef* aFieldDef);
  // Raises "Feld '%s' muss einen Wert haben" for the first required,
  // writable data field that is NULL.
  void CheckRequiredFields();
  // Recomputes the calculated fields of aBuffer (when there are any: every
  // record read asks, in line).
  void GetCalcFields(TRecordBuffer aBuffer)
  {
    if (fCalcFieldsSize != 0 || fInternalCalcFields)
      CalculateInBuffer(aBuffer);
  }
  int32_t CalcFieldsSize() const { return fCalcFieldsSize; }
  void FreeFieldBuffers();

  // ---- State helpers
  void SetState(TDataSetState aValue);
  // Enters a temporary state without telling the controls; answers the
  // state to restore.
  TDataSetState SetTempState(TDataSetState aValue);
  void RestoreState(TDataSetState aValue);
  void SetModified(bool aValue) { fModified = aValue; }
  void SetFound(bool aValue) { fFound = aValue; }
  void SetUniDirectional(bool aValue) { fIsUniDirectional = aValue; }
  // The buffer whose calculated fields are read in dsCalcFields.
  void SetCalcBuffer(TRecordBuffer aBuffer) { fCalcBuffer = aBuffer; }
  void SetBOF(bool aValue) { fBOF = aValue; }
  void SetEOF(bool aValue) { fEOF = aValue; }
  void CheckCanModify();
  // Runs aOperation until it succeeds; a database error asks aErrorEvent
  // (action preset to daFail): daFail raises it again, daAbort raises
  // EAbort, daRetry tries again. Other exceptions pass.
  void CheckOperation(void (TDataSet::*aOperation)(), const TDataSetErrorEvent& aErrorEvent);

  // ---- Ring helpers
  // Empties the ring (BOF and EOF set).
  void ClearBuffers();
  // One record in buffer 0, active.
  void ActivateBuffers();
  // Sizes the ring for aValue records (1..1024), keeping the active record
  // and filling new buffers when open.
  void SetBufferCount(int32_t aValue);
  // Sizes the ring for the data links.
  void UpdateBufferCount();
  // Replaces the ring's buffers by aValue new ones (the ring and its spare:
  // BufferCount + 1; 0 frees them all), e.g. after the record layout
  // changed; the ring is left empty (ClearBuffers) and BufferCount kept.
  void SetBufListSize(int32_t aValue);
  // Puts the cursor on the record of buffer aIndex.
  void SetCurrentRecord(int32_t aIndex);
  // Moves the buffer pointer at aFrom to aTo, shifting those between.
  void MoveBuffer(int32_t aFrom, int32_t aTo);
  bool GetNextRecord();
  bool GetPriorRecord();
  // Fill the ring after / before the filled buffers; answer the count read.
  int32_t GetNextRecords();
  int32_t GetPriorRecords();

 private:
  friend class TDataSource;
  friend class TDataLink;
  friend class TField;
  friend class TStringField;
  friend class TFieldDefs;
  friend class TIndexDefs;
  void AddDataSource(TDataSource* aSource);
  void RemoveDataSource(TDataSource* aSource);
  void DoInternalOpen();
  void OpenCursorComplete();
  // First (aLast false) or Last.
  void MoveToEnd(bool aLast);
  // MoveBy's moves and their scroll event, after its checks and before
  // its after-scroll event.
  int32_t Scroll(int32_t aDistance);
  // Scroll(1) of a ring of one buffer that holds its record, not at the end.
  void StepRingOfOne();
  // The next record read into a ring of one buffer; false (at the end,
  // fEOF set) when there is none.
  bool ReadIntoRingOfOne();
  void BeginInsertAppend();
  void EndInsertAppend();
  void InsertBufferBeforeActive();
  void AppendBufferAtEnd();
  void AddRecord(const std::vector<Variant>& aValues, bool aAppend);
  void FreeRingBuffers();
  void UpdateCalcFields();
  // GetCalcFields' work, out of line.
  [[gnu::noinline]] void CalculateInBuffer(TRecordBuffer aBuffer);
  void CalcLookupValue(TField* aField);

  std::unique_ptr<TFields> fFields;
  std::unique_ptr<TFieldDefs> fFieldDefs;
  std::vector<TDataSource*> fDataSources;
  std::vector<TRecordBuffer> fBuffers;
  TRecordBuffer fCalcBuffer = nullptr;
  int32_t fBufferCount = 0;
  int32_t fRecordCount = 0;
  int32_t fActiveRecord = 0;
  int32_t fCurrentRecord = -1;
  int32_t fBookmarkSize = 0;
  int32_t fCalcFieldsSize = 0;
  int32_t fBlockReadSize = 0;
  int32_t fDisableCount = 0;
  TDataSetState fState = dsInactive;
  TDataSetState fDisableState = dsInactive;
  TDataEvent fEnableEvent = deDataSetChange;
  bool fBOF = true;
  bool fEOF = true;
  bool fModified = false;
  bool fFound = false;
  bool fDefaultFields = false;
  bool fInternalOpenComplete = false;
  bool fIsUniDirectional = false;
  bool fAutoCalcFields = true;
  bool fInternalCalcFields = false;
  bool fFiltered = false;
  TFilterOptions fFilterOptions = foNone;
  std::u16string fFilterText;
  TFilterRecordEvent fOnFilterRecord;
};

}  // namespace quill::platform
