// TqvDataset: the engine's dataset, a TDataSet of the dataset framework
// over one abstract server cursor. It is abstract: a descendant opens the
// server cursor (CreateServerCursor, by opening a table or executing a
// statement); everything else is here: session, database and alias of the
// client cursor, opening and closing, the record-buffer layout, field
// definitions and values through the field-type mappers, editing and
// posting with record locks or optimistic locking, navigation (also in
// reversed order), bookmarks, block reading in batches, and BLOB streams.
//
// Record buffer (one block of a fixed-size pool per buffer):
//   0                      the engine record as the fields descriptor lays
//                          it out
//   record length          the server cursor's bookmark (BookmarkSize)
//   + BookmarkSize         calculated fields: per field one flag byte
//                          (bit 0: has a value) and its DataSize bytes
//   + CalcFieldsSize       record info: Int32 0 and the bookmark flag byte
//
// Every server call answers a code; Check raises EqvDatabaseError for the
// dataset for any code but 0.
//
// Block reading: with BlockReadSize > 0 the records come in batches of
// RecordGetBatchEx in one memory stream (status, count, then per record
// its length, the record, with gboBookmarks its bookmark, with gboBlobs
// its BLOB blocks); the dataset walks the stream in place, so the active
// record buffer is the entry's record inside the stream. Every count,
// length and BLOB offset read from the stream is checked against it.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbConversion.h"
#include "engine/dataset/qvdbCursor.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/DbDataSet.h"
#include "platform/DbErrors.h"

namespace quill {
namespace platform {
class TParams;
}

class TqvAbstractCursor;
class TqvBaseBlobStream;
class TqvBaseSession;
class TqvBaseTableDescriptor;
class TqvDataDictionary;
class TqvDatabase;
class TqvDefaultValueHandler;
class TqvFieldsDescriptor;
class TqvMemoryStream;
class TqvValidationsHandler;

// The SQL text of a provider statement with every "?" outside string
// literals, quoted names and comments replaced, left to right, by ":P1",
// ":P2", ...
std::u16string qvNumberQuestionMarkParams(std::u16string_view aSql);

enum class TqvDataSetOption : uint8_t {
  None = 0,
  dsoOptimisticLocks = 0x01,
  dsoAddKeyAsVariantField = 0x02,
  dsoRecNoSupport = 0x04,
};
using enum TqvDataSetOption;
QV_FLAG_OPERATORS(TqvDataSetOption)
using TqvDataSetOptions = TqvDataSetOption;

// What a dataset's Filter text is: a filter expression of the dataset
// framework or an SQL condition.
enum class TqvFilterType : uint8_t { ftSimple = 0, ftSqlWhere = 1 };
using enum TqvFilterType;

class TqvBaseFilterDescriptor;
class TqvBaseFilterEngine;
struct TqvFilterDescriptorClass;

// A server call whose bookmarks the dataset keeps: the cursor may hand them
// out with their checksum open (TqvAbstractCursor::LeaveBookmarksOpen) for
// the scope. Every bookmark the dataset keeps is sealed where it passes it
// on (SealBookmarkOf): to the server, or to the application.
class TqvOpenBookmarksScope {
 public:
  explicit TqvOpenBookmarksScope(TqvAbstractCursor* aCursor) noexcept;
  ~TqvOpenBookmarksScope();
  TqvOpenBookmarksScope(const TqvOpenBookmarksScope&) = delete;
  TqvOpenBookmarksScope& operator=(const TqvOpenBookmarksScope&) = delete;

 private:
  TqvAbstractCursor* fCursor;
};

class TqvDataset : public platform::TDataSet, public IqvCursorDataSet {
  QV_CLASS(TqvDataset)
 public:
  static constexpr char16_t kBlobStreamsOpen[] = u"All BLOB streams must be freed before executing this operation";
  static constexpr char16_t kRecRevRequired[] = u"A RecRev field is required for optimistic locking";
  static constexpr char16_t kNotEditing[] = u"DataSet not in editing mode";
  static constexpr char16_t kNoActiveBuffer[] = u"Could not retrieve the active buffer";
  static constexpr char16_t kInEditingMode[] = u"DataSet in editing mode";

  explicit TqvDataset(platform::TComponent* aOwner);
  ~TqvDataset() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;

  // ---- Session, database, alias
  TqvBaseSession* Session();
  void SetSession(TqvBaseSession* aValue);
  TqvDatabase* Database();
  virtual void SetDatabase(TqvDatabase* aValue);
  const std::u16string& AliasName() const { return fAliasName; }
  void SetAliasName(std::u16string_view aValue);
  virtual void SetDefaultSessionAndDatabase();
  TqvCursor* ClientCursor() const { return fClientCursor; }
  void SetName(std::u16string_view aValue) override;

  // ---- Properties
  int32_t Timeout() const { return fTimeout; }
  void SetTimeout(int32_t aValue);
  // Timeout when >= 0, else the database's, else the session's, else 10000.
  int32_t GetEffectiveTimeout();
  TqvDataSetOptions Options() const { return fOptions; }
  void SetOptions(TqvDataSetOptions aValue);
  bool FlipOrder() const { return fFlipOrder; }
  void SetFlipOrder(bool aValue);
  TqvRecordGetBatchExOptions BlockReadOptions() const { return fBlockReadOptions; }
  void SetBlockReadOptions(TqvRecordGetBatchExOptions aValue) { fBlockReadOptions = aValue; }
  bool WriteOnly() const { return fWriteOnly; }
  void SetWriteOnly(bool aValue) { fWriteOnly = aValue; }
  // "3.0400 <label>" for engine version 30400.
  std::u16string Version() const;
  void SetActive(bool aValue) override;
  void Loaded() override;
  // The last Active set or seen at design time / at run time; each applies
  // only in its own time and outside loading.
  bool ActiveDesigntime() const { return fActiveDesigntime; }
  void SetActiveDesigntime(bool aValue);
  bool ActiveRuntime() const { return fActiveRuntime; }
  void SetActiveRuntime(bool aValue);

  // ---- Server objects (nil while closed)
  // The server cursor, first put back on the record the dataset read last
  // when records were read ahead (see ReadNext).
  TqvAbstractCursor* ServerCursor() const { return Cursor(); }
  TqvDataDictionary* Dictionary() const { return fDictionary; }
  TqvFieldsDescriptor* FieldsDescriptor() const { return fFieldsDescriptor; }
  bool HasRecRev() const { return fHasRecRev; }
  int32_t RecordBufferSize() const { return fBufferSize; }
  int32_t BuffersHandedOut() const { return fBuffersOut; }

  // ---- Server filters (qvdbDatasetFilters.cpp). The Filter text and the
  // OnFilterRecord handler become filters of the server cursor, made at
  // open and switched on and off with Filtered; records are never filtered
  // on the client.
  TqvFilterType FilterType() const { return fFilterType; }
  void SetFilterType(TqvFilterType aValue);
  void SetFilterText(std::u16string_view aValue) override;
  void SetFilterOptions(platform::TFilterOptions aValue) override;
  void SetFiltered(bool aValue) override;
  void SetOnFilterRecord(platform::TFilterRecordEvent aValue) override;
  // Whether changing the filter moves to the first record (default true).
  bool FilterResync() const { return fFilterResync; }
  void SetFilterResync(bool aValue) { fFilterResync = aValue; }
  // Milliseconds a server filter may search before the read answers 15444.
  int32_t FilterTimeout() const { return fFilterTimeout; }
  void SetFilterTimeout(int32_t aValue);
  virtual void ActivateFilters();
  virtual void DeactivateFilters();
  // The descriptor classes of the two filter types: the simple expression's,
  // and the SQL condition's as the SQL engine registers it under the name
  // "TqvSqlFilterDescriptor" (nullptr while it is not registered).
  virtual const TqvFilterDescriptorClass* SimpleExpressionFilterClass() const;
  virtual const TqvFilterDescriptorClass* SqlFilterClass() const;
  bool Locate(std::u16string_view aKeyFields, const platform::Variant& aKeyValues,
              platform::TLocateOptions aOptions) override;
  platform::Variant Lookup(std::u16string_view aKeyFields, const platform::Variant& aKeyValues,
                           std::u16string_view aResultFields) override;
  // Reads with the dataset's own steps, so it is defined with them
  // (qvdbDataset.cpp).
  bool FindRecord(bool aRestart, bool aGoForward) override;
  // Positions the server cursor on the first record whose fields aKeyFields
  // (separated by ";") hold aKeyValues (an array for several fields); with
  // aSync false the record is read into the temporary buffer. False when
  // none matches.
  virtual bool LocateRecordForValues(std::u16string_view aKeyFields, const platform::Variant& aKeyValues, bool aSync,
                                     platform::TLocateOptions aOptions);
  // The server filter handles (nullptr without).
  TqvBaseFilterEngine* ExpressionFilter() const { return fExprFilter; }
  TqvBaseFilterEngine* CallbackFilter() const { return fCallbackFilter; }

  // ---- Checks: nothing for 0, else EqvDatabaseError for the dataset (or
  // the field) with the code.
  void Check(TqvErrorCode aCode);
  void CheckField(TqvErrorCode aCode, const platform::TField* aField);
  [[noreturn]] void RaiseError(TqvErrorCode aCode);
  [[noreturn]] void RaiseErrorMsg(std::u16string_view aMsg);

  // ---- Editing
  void Post() override;
  virtual void PostAndKeepEditing();

  // ---- Navigation, bookmarks
  void Resync(platform::TResyncMode aMode) override;
  // In dsBlockRead the current batch record's bookmark (12289 without
  // gboBookmarks); else the framework's.
  platform::TBookmark GetBookmark() const override;
  bool BookmarkValid(const platform::TBookmark& aBookmark) override;
  int32_t CompareBookmarks(const platform::TBookmark& aBookmark1, const platform::TBookmark& aBookmark2) override;
  // The stored size, kept while closed and applied on open.
  int32_t BlockReadSize() const { return fStoredBlockReadSize; }
  void SetBlockReadSize(int32_t aValue) override;
  // The current record's key as the server cursor gives it; unassigned
  // without a current record.
  virtual void GetKeyAsVariant(platform::Variant& aValue);
  virtual void GotoCurrent(TqvDataset* aDataSet);
  virtual void LockOrUnlockTable(uint8_t aLockType, bool aLock);
  // Batch state (for tests and the block-mode BLOB stream).
  int32_t BatchCount() const { return fBatchCount; }
  // The current batch entry's record inside the batch stream, nil without.
  uint8_t* BatchRecord() const;
  // Bounds-checked view of the batch stream.
  const uint8_t* BatchMemory() const;
  int64_t BatchSize() const;

  // ---- BLOBs
  platform::TStream* CreateBlobStream(platform::TField* aField, platform::TBlobStreamMode aMode) override;
  // Frees the active record's BLOB of aField when it is empty.
  void CloseBlob(platform::TField* aField);
  const platform::TFieldClass* GetFieldClass(platform::TFieldType aType) const override;
  int32_t OpenBlobStreams() const;

  // ---- The record buffer of the current state (nil and false without).
  // Browsing, editing and inserting it is the active buffer: the field
  // reads and writes of these states take it without asking (a descendant
  // may answer its own buffer for the other states only).
  virtual bool GetActiveRecordBuffer(uint8_t*& aBuffer) const;
  // Field number (1-based) to the field's data offset in the record.
  int32_t FieldDataOffset(int32_t aFieldNo) const { return fOffsets[static_cast<size_t>(aFieldNo)]; }

  // ---- Provider support
  std::u16string PSGetQuoteChar() const { return u"\""; }
  bool PSIsSQLBased() const { return true; }
  bool PSIsSQLSupported() const { return true; }
  bool PSInTransaction();
  void PSStartTransaction();
  void PSEndTransaction(bool aCommit);
  void PSReset();
  // For an EqvDatabaseError an update error with its message and code, the
  // previous error's code and the error as original; else the framework's.
  platform::EUpdateError PSGetUpdateException(const std::exception& aError, const platform::EUpdateError* aPrevious);
  // Runs aSql through a query on the same database, each "?" outside quotes
  // and comments taking the value of the parameter of its position, and
  // returns the rows affected. With aResultSet the query is handed out
  // there (the caller frees it), else freed. Defined with the query
  // (qvdbQuery.cpp).
  int32_t PSExecuteStatement(std::u16string_view aSql, const platform::TParams& aParams,
                             platform::TDataSet** aResultSet = nullptr);
  // Whether the dataset's table exists; here, whether the dataset is open.
  virtual bool TableExists() { return Active(); }

  // ---- IqvCursorDataSet
  TqvCursorDataSetKind CursorDataSetKind() const override { return TqvCursorDataSetKind::Table; }
  void ResolveDatabaseFromAlias() override;
  [[noreturn]] void RaiseDataSetError(std::u16string_view aMsg) override;
  void CloseFromCursor() override;
  void CheckInactiveFromCursor() override;
  void DatabaseTimeoutChanged() override;
  void ReleaseServerStatement() override {}

  void DataEvent(platform::TDataEvent aEvent, intptr_t aInfo) override;
  // The session going away closes the dataset and forgets session and
  // database.
  void Notification(platform::TComponent* aComponent, platform::TOperation aOperation) override;

 protected:
  friend class TqvBaseBlobStream;
  friend class TqvBlobStream;
  friend class TqvBlockModeBlobStream;

  // ---- Server cursor
  // Opens the server cursor and calls SetServerCursor.
  virtual void CreateServerCursor() = 0;
  // Takes the open cursor (owned from now on) and its descriptors.
  void SetServerCursor(TqvAbstractCursor* aCursor);
  virtual void ReleaseServerCursor();
  virtual void CreateFieldMappers();
  virtual void FreeFieldMappers();
  virtual void InitBookmarkSize();
  virtual void InitRecordLayout();
  virtual void BindFieldsAndBlobs(bool aBinding);
  virtual void CollectBlobFields(bool aBinding);

  // ---- Framework hooks: opening
  void OpenCursor(bool aInfoQuery) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return fServerCursor != nullptr; }
  void InternalInitFieldDefs() override;
  void CreateFields() override;
  void DoAfterOpen() override;

  // ---- Record buffers and fields
  platform::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(platform::TRecordBuffer& aBuffer) override;
  uint32_t GetRecordSize() const override { return static_cast<uint32_t>(fRecordLength); }
  void InternalInitRecord(platform::TRecordBuffer aBuffer) override;
  bool GetFieldData(const platform::TField* aField, void* aBuffer) const override;
  // GetFieldData in any other state than browsing, editing and inserting,
  // and of calculated fields.
  [[gnu::noinline]] bool GetFieldDataOutsideBrowse(const platform::TField* aField, void* aBuffer) const;
  void SetFieldData(platform::TField* aField, const void* aBuffer) override;
  void SetFieldText(platform::TField* aField, const char* aText, size_t aLength) override;
  // The record a data field's write while inserting or editing goes to,
  // checked as SetFieldData checks it.
  uint8_t* EditedRecordFor(platform::TField* aField)
  {
    uint8_t* record = ActiveBuffer();
    if (!record || aField->ReadOnly() || aField->FieldKind() == platform::fkInternalCalc) [[unlikely]]
      RaiseNotWritable(aField);
    return record;
  }
  // Raises what EditedRecordFor refuses: no active buffer, else a read-only
  // field.
  [[noreturn, gnu::cold]] void RaiseNotWritable(platform::TField* aField);
  // Writes data field aNumber (1-based) of aRecord from aBuffer, NULL when
  // aBuffer is null.
  void StoreFieldValue(uint8_t* aRecord, int32_t aNumber, const void* aBuffer);
  // StoreFieldValue, with an eight-byte value that needs no conversion
  // stored here (the integer writes of a load or a search).
  void WriteFieldValue(uint8_t* aRecord, int32_t aNumber, const void* aBuffer)
  {
    const TMapperSlot& slot = fMappers[static_cast<size_t>(aNumber)];
    if (aBuffer && slot.WritesEightBytes) {
      std::memcpy(aRecord + slot.ValueAt, aBuffer, 8);
      aRecord[slot.NullAt] &= static_cast<uint8_t>(~slot.NullMask);
      return;
    }
    StoreFieldValue(aRecord, aNumber, aBuffer);
  }
  // A search's key value written into the filter buffer (dsFilter) where
  // SetAsVariant would write it without a conversion: an integer value into
  // a data field of the framework's own 64-bit integer class that stores
  // the eight bytes as given. The same checks and the same bytes as that
  // write; false, with nothing written, where it does not apply.
  bool WriteFilterInteger(platform::TField* aField, const platform::Variant& aValue);
  void ClearCalcFields(platform::TRecordBuffer aBuffer) override;
  bool GetCanModify() const override { return false; }

  // ---- Navigation
  platform::TGetResult GetRecord(platform::TRecordBuffer aBuffer, platform::TGetMode aGetMode,
                                 bool aDoCheck) override;
  bool GetCurrentRecord(platform::TRecordBuffer aBuffer) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(platform::TRecordBuffer aBuffer) override;
  void InternalGotoBookmark(const uint8_t* aBookmark) override;
  void BlockReadNext() override;
  int32_t GetRecordCount() const override;
  int32_t GetRecNo() const override;
  void SetRecNoValue(int32_t aValue) override;
  bool IsSequenced() const override;
  void GetBookmarkData(platform::TRecordBuffer aBuffer, uint8_t* aData) const override;
  void SetBookmarkData(platform::TRecordBuffer aBuffer, const uint8_t* aData) override;
  platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer aBuffer) const override;
  void SetBookmarkFlag(platform::TRecordBuffer aBuffer, platform::TBookmarkFlag aFlag) override;

  // ---- Editing
  void InternalEdit() override;
  void InternalPost() override;
  virtual void InternalPostKeepLock();
  virtual void PostRecord(bool aKeepLock);
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(platform::TRecordBuffer aBuffer, bool aAppend) override;

  // ---- Before events refuse while BLOB streams are open.
  void DoBeforeCancel() override;
  void DoBeforeClose() override;
  void DoBeforeDelete() override;
  void DoBeforeEdit() override;
  void DoBeforeInsert() override;
  void DoBeforePost() override;
  void DoBeforeRefresh() override;
  void DoBeforeScroll() override;
  void DoAfterScroll() override;

  // Drops a cursor kept for searches on another index (none here).
  virtual void ResetLookupCursor() {}
  // For the searches of descendants: the record under filter in dsFilter,
  // and the end of a write-only stretch.
  void SetFilterBuffer(uint8_t* aBuffer) { fFilterBuffer = aBuffer; }
  // Where a record buffer keeps its record's bookmark.
  uint8_t* BookmarkPlaceOf(uint8_t* aBuffer) const { return aBuffer + fBookmarkOffset; }
  void ClearInternalWriteOnly() { fInternalWriteOnly = false; }
  void SetInternalWriteOnly(bool aValue) { fInternalWriteOnly = aValue; }
  // A search that left the server cursor on the record it found and read
  // that record into aRecord (a buffer of the record's length) names it
  // here: Locate's re-read of the current record then takes it instead of
  // reading it again. Locate drops it when it is done.
  // With its bookmark, which the search took in the same call (aBookmark
  // BookmarkSize() bytes; aBookmarkCode that call's answer, which the
  // re-read raises as a failing bookmark read would).
  void SetLocatedRecord(const uint8_t* aRecord, const uint8_t* aBookmark = nullptr,
                        TqvErrorCode aBookmarkCode = qvErrNone)
  {
    fLocatedRecord = aRecord;
    fLocatedBookmark = aBookmark;
    fLocatedBookmarkCode = aBookmarkCode;
  }
  // Adds the filters of the Filter text and OnFilterRecord to a newly
  // opened server cursor and activates them when Filtered.
  void InitServerFilters();
  // Rebuilds the expression filter from aText (Algorithms of the filter
  // text: none for an empty text).
  void BuildExpressionFilter(std::u16string_view aText, platform::TFilterOptions aOptions);
  void BuildCallbackFilter();
  // The descriptor of a one-time search for aValues in aFields.
  TqvBaseFilterDescriptor* CreateLocateDescriptor(std::u16string_view aKeyFields, const platform::Variant& aKeyValues,
                                                  platform::TLocateOptions aOptions);
  // A filter-expression text parsed for this dataset.
  TqvBaseFilterDescriptor* CreateFilterDescriptor(std::u16string_view aText, platform::TFilterOptions aOptions);
  // The callback the server cursor calls for each candidate record.
  static bool FilterCallback(uint32_t aUserData, const uint8_t* aRecord);
  bool FilterRecord(const uint8_t* aRecord);

  // Asks OnServerFilterTimeout whether a timed-out filter read is to be
  // given up (Cancel preset false; false without a handler).
  virtual bool ServerFilterTimedOut();

 private:
  struct TBlockPool;
  struct TMapperSlot {
    TqvFieldConverter ToVcl;
    TqvFieldConverter FromVcl;
    TqvBaseVclFieldMapper* Mapper = nullptr;
    // Where a record holds the field: its null flag (byte and bit) and its
    // value, and the bytes ToVcl copies unchanged (0: ToVcl converts).
    int32_t NullAt = 0;
    uint8_t NullMask = 0;
    int32_t ValueAt = 0;
    int32_t CopyLength = 0;
    // The bytes the record holds the value in.
    int32_t StoredLength = 0;
    // Eight bytes that FromVcl copies unchanged (a 64-bit integer, a float).
    bool WritesEightBytes = false;
    // 8-bit text that FromVcl stores as it is given, at most this many
    // characters and zeros up to StoredLength (0: FromVcl converts).
    int32_t TextUnits = 0;
    // The same place for the field's own reads (BindInPlaceReads).
    platform::TInPlaceRead InPlace;
  };

  // Lets every data field read its value from the active buffer by its
  // slot, as GetFieldData reads it; DropInPlaceReads takes that back before
  // the slots go.
  void BindInPlaceReads();
  void DropInPlaceReads();

  void CheckNoBlobStreams();
  // Seals the bookmark of a record buffer (or of a batch entry's record),
  // which a read ahead, a search or a post may have left open.
  void SealBookmarkOf(uint8_t* aRecord) const;
  // The server cursor for a call other than the next read: records read
  // ahead are dropped first and the cursor put back where the dataset's
  // last read left it.
  TqvAbstractCursor* Cursor() const
  {
    if (fBookmarkDue)
      TakeDueBookmark();
    if (fAhead.Count > 0)
      EndReadAhead();
    if (fPendingMove != TPendingMove::None)
      MakePendingMove();
    return fServerCursor;
  }
  void EndReadAhead() const;
  // GetRecord's read of the record that a search or a post left in aBuffer
  // (fLocatedRecord, with its bookmark fLocatedBookmark, taken without a
  // failure) where the server cursor stands on it.
  void TakeLocatedRecord(uint8_t* aBuffer);
  // Writes the bookmark of the record the server cursor stands on into the
  // place that still owes it (fBookmarkDue), as a read would have written
  // it there.
  void TakeDueBookmark() const;
  // InternalLast's move of the server cursor to its end (its beginning in
  // flipped order) is made when the cursor is next asked for (Cursor,
  // ReadNext): an append asks for the move twice (the buffer at the end,
  // then the post's positioning) and the post's insert is the first call
  // after it, which makes the move itself (RecordAppendWithBookmark). A
  // move that fails raises there.
  enum class TPendingMove : uint8_t { None, ToBegin, ToEnd };
  void MakePendingMove() const;
  // The next record from the records read ahead (code 0, the record and its
  // bookmark in aBuffer), or the end of the table they reached; false when
  // none is to be used. aFirst: the first record of a batch just read,
  // handed out without asking for the stamp.
  bool NextReadAhead(uint8_t* aBuffer, TqvErrorCode& aCode, bool aFirst);
  // Reads up to aCount records ahead into the read-ahead stream and hands
  // out the first; false when the batch could not be used (nothing read).
  bool StartReadAhead(uint8_t* aBuffer, int32_t aCount, uint64_t aStamp, TqvErrorCode& aCode);
  template <class Rules>
  void RunRules(Rules aRules);
  TqvErrorCode ReadNext(uint8_t* aBuffer);
  TqvErrorCode ReadPrior(uint8_t* aBuffer);
  // Frees the batch and, in dsBlockRead, reads the first batch.
  void RestartBatches();
  // Reads a batch; false when the data ended.
  bool FetchBatch();
  // Checks the entry at the stream position and returns its length.
  uint32_t CheckedEntry(int64_t aOffset) const;
  void ClearBatch();
  // The calculated fields of the current batch record, in the temporary
  // buffer.
  void CalcBatchRecord();
  bool IsEditState() const;

  // Filters
  TqvFilterType fFilterType = ftSimple;
  bool fFilterResync = true;
  int32_t fFilterTimeout = 500;
  TqvBaseFilterEngine* fExprFilter = nullptr;
  TqvBaseFilterEngine* fCallbackFilter = nullptr;
  uint8_t* fFilterBuffer = nullptr;  // the record under filter in dsFilter
  uint32_t fFilterId = 0;            // the callback's user value

  // Properties
  std::u16string fAliasName;
  TqvBaseSession* fSession = nullptr;
  TqvCursor* fClientCursor = nullptr;  // owned as component
  int32_t fTimeout = -1;
  TqvDataSetOptions fOptions = TqvDataSetOption::None;
  bool fFlipOrder = false;
  bool fWriteOnly = false;
  bool fInternalWriteOnly = false;
  const uint8_t* fLocatedRecord = nullptr;
  const uint8_t* fLocatedBookmark = nullptr;
  // Where the bookmark of the record a post inserted goes until the re-read
  // takes the record.
  std::vector<uint8_t> fPostedBookmark;
  // A bookmark taken only when asked. After a post whose insert left the
  // server cursor on the new record, the place its bookmark belongs in (a
  // record buffer's, or fPostedBookmark until the re-read takes the record)
  // is not written: it is written from the server cursor when its bytes
  // are asked for, or before any other call of the server cursor could move
  // it (Cursor, ReadNext, ...). A place written otherwise meanwhile, or a
  // buffer marked as standing for no record (bfBOF, bfEOF) or freed, owes
  // nothing any more.
  mutable uint8_t* fBookmarkDue = nullptr;
  struct TDropPosted;
  TqvErrorCode fLocatedBookmarkCode = qvErrNone;
  uint8_t fInternalState = 0;
  bool fScrollInProgress = false;
  bool fActiveDesigntime = false;
  bool fActiveRuntime = false;

  // Server objects
  TqvAbstractCursor* fServerCursor = nullptr;
  TqvDataDictionary* fDictionary = nullptr;
  TqvBaseTableDescriptor* fTableDescriptor = nullptr;
  TqvFieldsDescriptor* fFieldsDescriptor = nullptr;
  bool fHasRecRev = false;

  // Mappers by field number (entry 0 unused)
  std::vector<TMapperSlot> fMappers;
  std::vector<int32_t> fOffsets;
  std::vector<uint8_t> fScratch;  // one field's engine bytes
  // A record as InitRecord makes it (every field NULL), copied into each
  // new record; empty for a table without fields.
  std::vector<uint8_t> fBlankRecord;
  std::vector<std::unique_ptr<TqvBaseVclFieldMapper, platform::TFreeObject>> fMapperObjects;
  // The client-side defaults and validations, and the cursor they ask for
  // the session's user and for BLOB contents (the server cursor, through
  // its public operations).
  class TRuleCursor;
  std::unique_ptr<TRuleCursor> fRuleCursor;
  std::unique_ptr<TqvDefaultValueHandler> fDefaults;
  std::unique_ptr<TqvValidationsHandler> fValidations;
  std::vector<platform::TBlobField*> fBlobFields;
  // Some field is calculated (or looked up, or an internal calculation).
  bool fCalculates = false;

  // Layout
  int32_t fRecordLength = 0;
  int32_t fBookmarkOffset = 0;
  int32_t fCalcOffset = 0;
  int32_t fInfoOffset = 0;
  int32_t fBufferSize = 0;
  std::unique_ptr<TBlockPool> fPool;
  int32_t fBuffersOut = 0;
  uint8_t* fOldValues = nullptr;

  // Open BLOB streams
  TqvBaseBlobStream* fFirstBlob = nullptr;
  TqvBaseBlobStream* fLastBlob = nullptr;

  // Reading ahead. A walk of RecordGetNext steps (Next, and Prior with
  // FlipOrder) reads the following records in batches of RecordGetBatchEx
  // with their bookmarks, which cost one frame of the server cursor instead
  // of two per record, and hands them out one by one: each as long as the
  // cursor's read-ahead stamp is the one taken before the batch, so that
  // every change a single step would see ends the batch. The server cursor
  // then stands past the record the dataset read last; before any other
  // call (Cursor) it is set back to that record's bookmark, which restores
  // exactly the position a single step would have left. Batches start
  // after two single steps in a row, with 8 records, and double up to 128
  // while they are read to their end.
  struct TReadAhead {
    std::unique_ptr<TqvMemoryStream, platform::TFreeObject> Stream;
    int32_t Count = 0;        // entries; 0: nothing read ahead
    int32_t Given = 0;        // entries handed out
    int64_t Next = 8;         // offset of the next entry's length field
    int64_t Stride = 0;       // bytes of an entry with its length field
    TqvErrorCode Status = 0;  // the batch's status after its entries
    uint64_t Stamp = 0;
    int32_t Steps = 0;        // single steps in a row before batches start
    int32_t Size = 0;         // records of the next batch
  };
  mutable TReadAhead fAhead;
  // GetRecord's read came with its bookmark.
  bool fReadWithBookmark = false;
  mutable TPendingMove fPendingMove = TPendingMove::None;

  // Batches
  int32_t fStoredBlockReadSize = 0;
  TqvRecordGetBatchExOptions fBlockReadOptions;
  std::unique_ptr<TqvMemoryStream, platform::TFreeObject> fBatch;
  int32_t fBatchCount = 0;
  int32_t fBatchPos = 0;
  int64_t fBatchEntry = 0;  // offset of the current entry's length field
  bool fBatchEof = false;

 public:
  // Asked when a filtered read timed out; Cancel preset to false.
  std::function<void(TqvDataset* aSender, bool& aCancel)> OnServerFilterTimeout;
};

// The calculated field "_Key" (added with dsoAddKeyAsVariantField): the
// current record's index key as the server cursor gives it; as text the
// elements of an array joined with ", ". Assigning is ignored.
class TqvKeyAsVariantField : public platform::TVariantField {
  QV_FIELD_CLASS(TqvKeyAsVariantField)
 public:
  explicit TqvKeyAsVariantField(platform::TComponent* aOwner);
  platform::Variant GetAsVariant() const override;
  void SetAsVariant(const platform::Variant&) override {}
  std::u16string GetAsString() const override;
  std::u16string GetAsWideString() const override { return GetAsString(); }
};

}  // namespace quill
