// The table cursor: a server cursor on one server table, made by Create and
// freed with Free(). It keeps its own record buffer from the table's pool,
// its BLOB handler and referential-integrity engine, and its position: the
// current index (or storage order), an index path, a key buffer and the two
// range ends (qvsrServerTableCursorPath.cpp). The inner parts live in units
// of their own: positioning (...Path.cpp), record operations
// (...Records.cpp), BLOBs, streams and auto-increment (...Blobs.cpp),
// batches, copies, bulk deletes and counts (...Batch.cpp).
// qvsrServerTableCursor.cpp holds its creation, its place in the table's
// cursor list and its cursor-level locks; ...Access.cpp how it reaches its
// table, which every other unit uses and which uses none of them:
//   - inside a transaction through a table link of the transaction's newest
//     level (TqvTableLinkUser), shared for reading, exclusive for writing,
//     kept until the level ends; a second writer of the transaction
//     converts the shared link and every cursor on it moves to the new one;
//   - outside a transaction only reading, under the root table's portal
//     (read side) for the length of one operation;
//   - cursor-level table and record locks in the table's lock container,
//     and the file-lock probe of the write operations (a record lock on the
//     cursor's pseudo reference number, which no stored record has).
// A refused lock answers its code through LockError, with the reasons of
// the refusal as the pending error text.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllSyncPortal.h"
#include "engine/mappers/qvsrMapperCursor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrTableLockContainer.h"
#include "engine/server/qvsrBlobHandlerBase.h"
#include "engine/server/fulltext/qvsrFulltextEngineBase.h"
#include "engine/storage/engines/qvsrRefIntegrityEngineBase.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"

namespace quill {

class TqvIndexDescriptor;
class TqvServerBaseTable;
class TqvServerRootTable;
class TqvServerTransContext;
class TqvCursorCountSource;
class TqvServerDataDict;
class TqvCustomMemoryStream;

// The block number of the pseudo reference numbers.
inline constexpr uint32_t qvPseudoRefNrBlock = 0x7FFFFFFF;

class TqvKeyFieldsSource;

// A search key or record handed to a key operation: the bytes of a key of
// the current index (IsKey) or a record buffer whose key is built.
struct TqvSearchKey {
  const uint8_t* Data = nullptr;
  bool IsKey = false;
};

// One end of the cursor's range: its own key buffer (from the current
// index's key engine), the field count and partial length its comparisons
// use, and whether keys equal to it lie outside.
struct TqvCursorRangeBound {
  uint8_t* Key = nullptr;
  int32_t FieldCount = 0;
  int32_t PartialLength = 0;
  bool Exclusive = false;
  bool Active = false;
};

// The blocks of a cursor-owned table as they were at one time, to bring
// the table back to that state later (TqvServerTableCursor::SaveTableImages,
// then RestoreTableImages): every file's committed blocks, file by file.
struct TqvTableImages {
  // Per file: its block count and the images of its blocks, one after the
  // other.
  std::vector<uint32_t> Blocks;
  std::vector<std::vector<uint8_t>> Images;
  bool Empty() const noexcept { return Blocks.empty(); }
};

class TqvServerTableCursor : public TqvServerBaseCursor,
                             public TqvTableLinkUser,
                             public IqvRuleCursor,
                             public IqvMapperCursor {
  QV_CLASS(TqvServerTableCursor)
 public:
  // ---- Creation and destruction
  // A cursor on aTable, freed with Free(). aCachingBlobs chooses the caching
  // BLOB handler for tables with BLOB fields; aLocking False for cursors on
  // temporary tables (no probe, no portal). The cursor takes its own record
  // buffer from the table, puts itself at the head of the table's cursor
  // list and stands before the first record of index 0 (storage order
  // when the table has no indices). A failure raises.
  static TqvServerTableCursor* Create(TqvAbstractDatabase* aDatabase, bool aCachingBlobs, bool aLocking,
                                      bool aWritable, uint32_t aTimeout, TqvServerBaseTable* aTable);
  // A cursor on a new cursor-owned table (kind 3, unnamed, every file with
  // block-size index 0) of aDictionary's layout in aDatabase's folder: no
  // BLOB caching, no locking, writable. The table goes with its last
  // cursor. A table that cannot be made raises the server engine error
  // with its code.
  static TqvServerTableCursor* CreateTemporary(TqvAbstractDatabase* aDatabase, uint32_t aTimeout,
                                               TqvDataDictionary* aDictionary);
  // The same with aDictionary, made for this table alone, taken over as
  // the table's dictionary instead of copied (result tables are made per
  // query): it is made writable and its files get block-size index 0.
  static TqvServerTableCursor* CreateTemporary(TqvAbstractDatabase* aDatabase, uint32_t aTimeout,
                                               std::unique_ptr<TqvServerDataDict>&& aDictionary);
  // A cursor as CreateTemporary makes on a table aDatabase's folder held
  // for reuse (TqvServerFolder::TakeReusableTable with aKey and
  // aDictionary), brought back to its blocks as made (RestoreTableImages),
  // so that it is what a new table of that dictionary would be; nullptr
  // when there is none or it cannot be brought back (it is freed then).
  // With aFirstRecord, a table that holds the first record a new table
  // takes and nothing else (HoldsFirstAddedOnly) comes as it is: that
  // record's bytes are left in aFirstRecord and its RefNr in aFirstRefNr;
  // aFirstRecord is left empty for a table brought back to its blocks.
  static TqvServerTableCursor* TakeReusedTemporary(TqvAbstractDatabase* aDatabase, uint32_t aTimeout,
                                                   const std::u16string& aKey,
                                                   const std::vector<uint8_t>& aDictionary,
                                                   std::vector<uint8_t>* aFirstRecord = nullptr,
                                                   TqvRefNr* aFirstRefNr = nullptr);
  // Makes the new cursor-owned table of this cursor, its only one, one to
  // be reused after its last cursor under aKey: keeps its blocks as made
  // (SaveTableImages) with the table. False when they cannot be saved.
  bool MakeTableReusable(std::u16string aKey);
  TqvServerTableCursor(TqvAbstractDatabase* aDatabase, bool aCachingBlobs, bool aLocking, bool aWritable,
                       uint32_t aTimeout, TqvServerBaseTable* aTable);
  ~TqvServerTableCursor() override;
  // BLOB handler, referential-integrity engine, index 0; then the base's
  // part (read-only below level 2, before first).
  void AfterConstruction() override;
  // Drops every container lock of the cursor, leaves its table link, frees
  // key buffers and path, gives back the own buffer and leaves the table's
  // cursor list; a cursor-owned table (kind 3) goes with its last cursor.
  void BeforeDestruction() override;
  // The base's release, then the BLOB handler and the referential-
  // integrity engine (may run twice).
  void ReleaseResources() override;
  // A cursor on the same table, index, range, position and record filter;
  // a named table is opened again through the database.
  TqvErrorCode DoClone(uint8_t aOpenMode, bool aAnyMode, TqvAbstractCursor*& aCursor) override;
  // The private clone an exact count walks: same index and range, before
  // the first record, read-only; with aFilters the record and key filters
  // (active as here). aComplete turns false when a filter clones to
  // nothing (one tied to this cursor, such as a mapping cursor's): the
  // clone then sees more records than this cursor. Freed with Free(); a
  // failure raises. Virtual, so that the count steps reach it without
  // needing the unit that creates cursors.
  virtual TqvServerTableCursor* CloneForCount(bool aFilters, bool& aComplete);
  // Gives aClone this cursor's range bounds (keys copied).
  void CopyRangeTo(TqvServerTableCursor& aClone) const;

  // ---- Table
  TqvServerBaseTable* GetTable() const noexcept { return fTable; }
  // Lets go of the blocks the step holds keep pinned between calls; before
  // the table's files are closed, which needs every block of them unpinned.
  void ReleaseStepHolds() noexcept
  {
    fStepKeyHold.Release();
    fStepRecordHold.Release();
    fProbeHold.Release();
    fAhead.Count = 0;
    fAhead.Given = 0;
  }
  TqvServerRootTable* GetRootTable() const noexcept;
  TqvDataDictionary* GetDictionary() override;
  TqvBaseTableDescriptor* GetTableDescriptor() override;
  std::u16string GetTableName() override;
  std::u16string GetRootTableName() override;
  // The encryption password of the root table's main file, empty when the
  // table is not encrypted.
  std::u16string GetTablePassword() override;
  // Stored under the table's cursor-list padlock.
  void SetTableNotifyEvent(TqvTableNotifyEvent aEvent, void* aData) override;
  // Options: the table's first; the parent's when the table has none
  // (8712). The list: the table's options, then the parent's own ones whose
  // names it lacks.
  TqvErrorCode InternalGetInheritedOption(std::u16string_view aName, std::u16string& aValue) override;
  TqvErrorCode InternalGetInheritedOptions(platform::TStringList& aList) override;
  // IqvRuleCursor: the BLOBs through DoBlobGetLength and DoBlobRead.
  std::u16string GetSessionUserName() override;
  TqvAbstractDatabase* GetRuleDatabase() override { return GetDatabase(); }
  TqvErrorCode RuleBlobGetLength(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t& aLength) override;
  TqvErrorCode RuleBlobRead(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t aLength,
                            platform::TStream* aStream) override;
  bool GetLocking() const noexcept { return fLocking; }
  TqvRefNr GetPseudoRefNr() const noexcept { return fPseudoRefNr; }
  TqvServerTableCursor* NextInTable() const noexcept { return fNextInTable; }
  // The share mode the database opened the cursor with (0 exclusive, 1
  // shared, 2 shared without other writers); its share rules read it.
  uint8_t GetShareMode() const noexcept { return fShareMode; }
  void SetShareMode(uint8_t aShareMode) noexcept { fShareMode = aShareMode; }
  // The current transaction of the cursor's transaction context, or
  // nullptr. In line: every record step asks it.
  [[gnu::always_inline]] TqvServerTransaction* GetCurrentTransaction() const
  {
    // The server's own context class is recognised without walking the
    // class chain.
    TqvAbstractTransContext* abstract = GetDatabase()->GetTransContext();
    auto* context = abstract && &abstract->ClassType() == &TqvServerTransContext::ClassInfo
                        ? static_cast<TqvServerTransContext*>(abstract)
                        : platform::As<TqvServerTransContext>(abstract);
    return context ? context->GetTransaction() : nullptr;
  }
  // The buffer manager's view stamp, while no filter is active, no
  // transaction is current (whose later changes may reuse blocks it holds
  // without a new version), no extender and no referential-integrity
  // engine hears the read events.
  bool GetReadAheadStamp(uint64_t& aStamp) noexcept override;
  // The cursor's own record buffer (the table's record length), for
  // operations whose caller gave none.
  uint8_t* GetOwnRecordBuffer() const noexcept { return fOwnRecord; }
  TqvBaseBlobHandler* GetBlobHandler() const noexcept { return fBlobHandler.get(); }
  TqvBaseRefIntegrityEngine* GetRefIntegrityEngine() const noexcept { return fRefIntegrity.get(); }
  // The full-text cursor engine (nullptr when the table has no full text).
  TqvBaseFulltextCursorEngine* GetFulltextEngine() const noexcept { return fFulltext.get(); }


  // ---- The path (qvsrServerTableCursorPath.cpp)
  // What the record operations use of the cursor's position:
  //   - GetIndexEngine: the current index, nullptr in storage order;
  //   - GetPath: where the cursor stands (state, RefNr, key when valid);
  //   - SyncPath: the path finds its place again after the index changed
  //     (no-op in storage order);
  //   - SetPathToRecord: on the record (its key built), then SyncPath;
  //   - CheckKeyInRange: -1 before, 0 inside, 1 after the range (0 without
  //     index); ApplyRangeToPath: a key-valid path outside goes before
  //     first / after last;
  //   - RecordInRange / KeyFilterAccepts: the same questions of a record.
  TqvBaseIndexEngine* GetIndexEngine() const noexcept { return fIndexEngine; }
  TqvBaseKeyEngine* GetKeyEngine() const noexcept;
  TqvBaseIndexPath* GetPath() const noexcept { return fPath.get(); }
  const TqvCursorRangeBound& GetRangeStart() const noexcept { return fRangeStart; }
  const TqvCursorRangeBound& GetRangeEnd() const noexcept { return fRangeEnd; }
  void SyncPath();
  TqvErrorCode SetPathToRecord(const uint8_t* aRecord, TqvRefNr aRefNr);
  int32_t CheckKeyInRange(const uint8_t* aKey);
  void ApplyRangeToPath();
  TqvErrorCode CheckRecordInRange(const uint8_t* aRecord, bool& aOutside);
  bool KeyFilterAccepts(const uint8_t* aRecord, TqvRefNr aRefNr);
  // aInner (answering a code) under read access, given back also when
  // aInner raises; the refusal of the access is the answer.
  template <class F>
  TqvErrorCode WithReadAccess(F&& aInner);
  // aQuestion(record engine, read transaction) under read access; false
  // when it cannot be asked.
  template <class F>
  bool AskRecordEngine(F&& aQuestion);
  // The transaction the engines read and write in: the current one, or
  // nullptr (committed state).
  TqvBaseTransaction* ReadTransaction() const;
  // The state of the cursor's position (0 on a record, 8705, 8706, 8708,
  // 8709) and the reference number of the record there.
  virtual TqvErrorCode GetPathStatus(TqvRefNr& aRefNr);
  uint8_t GetPosition() override;

  // ---- Positioning inner parts (qvsrServerTableCursorPath.cpp)
  TqvErrorCode DoSetToBegin() override;
  TqvErrorCode DoSetToCursor(TqvAbstractCursor* aOther) override;
  TqvErrorCode DoSetToEnd() override;
  TqvErrorCode DoLocateRecord(TqvBaseFilterEngine* aRecordFilter, TqvBaseFilterEngine* aKeyFilter,
                              bool aForward) override;
  TqvErrorCode DoGetBookmarkSize(int32_t& aSize) override;
  TqvErrorCode DoGetBookmark(uint8_t* aBuffer, int32_t aSize) override;
  TqvErrorCode DoGetOpenBookmark(uint8_t* aBuffer, int32_t aSize) override;
  TqvErrorCode DoCompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t& aResult) override;
  TqvErrorCode DoSetToBookmark(const uint8_t* aBookmark, int32_t aSize) override;
  TqvErrorCode DoBookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue) override;
  TqvErrorCode DoGetRecNo(int32_t& aRecNo, bool aFlag) override;
  TqvErrorCode DoSetRecNo(int32_t aRecNo, bool aFlag) override;
  // A new TqvKeyFieldsSource on this cursor (counted; the filter engine
  // that takes it keeps it).
  IqvFieldsSource* GetKeyFieldsSource() override;
  TqvErrorCode DoSwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition) override;
  TqvErrorCode DoGetIndexID(int32_t& aNumber) override;
  TqvErrorCode DoSetToKey(uint8_t aMode, int32_t aFieldCount, const uint8_t* aKey, bool aIsKey,
                          int32_t aPartialLength) override;
  TqvErrorCode DoRecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall, bool aForward,
                                 uint8_t* aRecord, const uint8_t* aKey, bool aIsKey) override;
  TqvErrorCode DoResetRange() override;
  TqvErrorCode DoSetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive,
                          const uint8_t* aEndKey, bool aEndIsKey, int32_t aEndPartialLength, int32_t aEndFieldCount,
                          bool aStartInclusive, const uint8_t* aStartKey, bool aStartIsKey) override;
  // A compared with B: 255 (the signed byte -1) when A comes first, 0, 1.
  TqvErrorCode DoCompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult, const uint8_t* aKeyB,
                             bool aBIsKey, const uint8_t* aKeyA, bool aAIsKey) override;
  void ForEachRecord(uint8_t* aRecord, bool aBackward, void* aContext, const TqvRecordCallback& aRecordCallback,
                     const TqvKeyCallback& aKeyCallback) override;
  // The keys of the active index within the range: one descent, then the
  // leaves' entries in place.
  bool CountRangeKeys(int64_t& aCount) override;
  // The keys of the active index whose first aFieldCount fields equal the
  // key built from aKeyRecord (a record buffer), counted as CountRangeKeys
  // counts a range, without one set on the cursor. false, counting
  // nothing, where the cursor cannot answer so (no index, a range or a
  // filter set). Runs under read access; a failure raises.
  bool CountEqualKeys(const uint8_t* aKeyRecord, int32_t aFieldCount, int64_t& aCount);
  // The record of a whole key of the active index when that index holds
  // each key once: the key built from the key fields of aKeyRecord (a
  // record buffer), its record read into aRecord. 1 found (aRefNr its
  // reference number), 0 none, -1 not answered so (no index, an index
  // with duplicates, a range or a filter set): the caller walks a range.
  // The blocks stay held from one probe to the next as between the walks
  // of ForEachRecord. Runs under read access; a failure raises.
  int32_t ProbeUniqueKey(const uint8_t* aKeyRecord, uint8_t* aRecord, TqvRefNr& aRefNr);

  // ---- Record operations (qvsrServerTableCursorRecords.cpp)
  TqvErrorCode DoRecordGet(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode DoRecordGetNext(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode DoRecordGetPrior(uint8_t aLockType, uint8_t* aRecord) override;
  // The base cursor's frames around the step in line: a step handed out
  // from the read ahead makes no call of its own.
  TqvErrorCode RecordGetNext(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode RecordGetPrior(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode DoRecordInsert(uint8_t aLockType, uint8_t aInsertOptions, uint8_t* aRecord) override;
  // A run of inserts of one caller (the rows of one SQL INSERT) holds the
  // file-lock probe from BeginInsertRun to EndInsertRun instead of taking
  // and giving it back per record: a table lock that would have been
  // refused or waited between two of its records waits for the run. When
  // BeginInsertRun is refused, each write asks (and is refused) itself.
  void BeginInsertRun();
  void EndInsertRun() noexcept;
  // The insert and, in the same frame, the new record's bookmark where the
  // cursor stands on the record as a read would answer it.
  TqvErrorCode RecordInsertWithBookmark(uint8_t aLockType, uint8_t* aRecord, uint8_t* aBookmark,
                                        int32_t aBookmarkSize, TqvErrorCode& aBookmarkCode) override;
  // The move to the end (beginning) and the insert in one frame.
  TqvErrorCode RecordAppendWithBookmark(bool aToEnd, uint8_t aLockType, uint8_t* aRecord, uint8_t* aBookmark,
                                        int32_t aBookmarkSize, TqvErrorCode& aBookmarkCode) override;
  TqvErrorCode DoRecordModify(uint8_t* aRecord, bool aReleaseLock) override;
  TqvErrorCode DoRecordDelete() override;
  // Record events (32 to 35) go to the table's referential-integrity engine
  // first, inside an operation time-out nesting, its exceptions turned into
  // codes; only its 0 lets the attached extenders hear them.
  TqvErrorCode NotifyExtenders(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs) override;
  using TqvServerBaseCursor::NotifyExtenders;

  // ---- Batches, copies, bulk delete and counts
  //      (qvsrServerTableCursorBatch.cpp; the stream formats are described
  //      there; the batch read is the base cursor's)
  //
  // Inserts the entries of an insert-batch stream in one level. The whole
  // stream is checked before the first record is stored: a count, length
  // or BLOB offset that does not fit the stream refuses it with 9986.
  TqvErrorCode DoRecordInsertBatch(platform::TStream* aStream) override;
  // Inserts aCount records held back to back (each of the table's record
  // length) in one level, as DoRecordInsertBatch inserts a batch of them,
  // without the stream: for tables without BLOB fields only (12289
  // otherwise, where DoRecordInsertBatch would write the BLOBs). The
  // records may be changed (their revision fields are set in place).
  TqvErrorCode DoRecordInsertRecords(uint8_t* aRecords, int32_t aCount);
  // The base cursor's batch read; outside a transaction it holds the
  // table's portal for reading over all its steps, so that each step's own
  // read is a nested one (no exchange with other threads per record).
  TqvErrorCode DoRecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions, bool aForward,
                                  int32_t aMaxRecords, platform::TStream* aStream) override;
  // Deferred keys: the next insert batch, when it finds the table empty
  // (new records added in order) inside a transaction its caller holds,
  // hands the keys of its records and of the batches after it to a bulk
  // builder of the table's indices instead of inserting each key on its
  // own; FinishDeferredKeys writes the indices at once, in that same
  // transaction, before anything reads the table through an index (they
  // are marked for rebuilding until then, and a rollback undoes it all).
  // Only the first batch after the request may start it.
  void RequestDeferredKeys() noexcept { fDeferKeysRequested = true; }
  // Writes the deferred keys (0 when none were deferred); the request ends.
  TqvErrorCode FinishDeferredKeys();
  // Drops the deferred keys of a fill that is rolled back.
  void DropDeferredKeys() noexcept;
  // Copies every record visible through this cursor into aDestination's
  // table: BLOB mode 0 leaves BLOB fields NULL, 1 copies the data, other
  // modes make link BLOBs to this table's BLOBs. 9990 for a destination
  // that is not a table cursor, 10760 for another session, 15489 for the
  // same table, 15488 for incompatible records.
  TqvErrorCode DoCopyRecords(TqvAbstractCursor* aDestination, uint8_t aBlobMode, bool aValidate,
                             int32_t aCommitEvery) override;
  // Deletes every record visible through the cursor, in one level.
  TqvErrorCode DoDeleteRecords() override;
  // Modes 0 (stored records), 1 (the index's keys), 2 (exact under a range
  // or an active filter, which are ignored), 3 and 4 (as 2, but the filters
  // count; without index exact when a filter is active). An exact count
  // walks a private clone of the cursor, so the cursor keeps its position
  // and filters.
  TqvErrorCode DoGetRecordCount(uint8_t aMode, int32_t& aCount, bool aEstimate) override;
  // A finished task holding the count when it is known at once; otherwise
  // a count task on its own thread.
  TqvErrorCode GetRecordCountTask(uint8_t aMode, TqvAbstractTaskInfo*& aTask) override;
  // The cursor's side of its count task (qvsrServerTasks.h), made on
  // first use. A cursor freed while its count task runs cancels the task
  // and waits for its thread; the source then stays with the task, which
  // frees it.
  TqvCursorCountSource* GetCountSource();
  // True when the table holds no record and walks the records added next
  // in the order they were added, as a new table does (the record
  // engine's IsEmptyInAddOrder); false also when that cannot be read.
  bool IsEmptyInAddOrder();
  // True when the table holds one record, the first a new table takes,
  // and deleting it leaves the table IsEmptyInAddOrder (the record
  // engine's HoldsFirstAddedOnly); false also when that cannot be read.
  // With aRecord, a true answer leaves that record's bytes there; with
  // aRefNr, its RefNr.
  bool HoldsFirstAddedOnly(std::vector<uint8_t>* aRecord = nullptr, TqvRefNr* aRefNr = nullptr);

  // ---- BLOBs, named streams, auto-increment and password
  //      (qvsrServerTableCursorBlobs.cpp)
  //
  // Write frame (BLOB changes, stream writes and deletes, setting the
  // auto-increment value, the password): CheckWriteAccess and the file-lock
  // probe, an implicit level (stop nesting) with the table's write access,
  // the operation, the level's commit; any failure rolls the level back.
  // Read frame (BLOB reads, stream reads): the table's read access around
  // the operation. Exceptions become the answer in both.

  // The BLOB handler of the cursor: a null handler for a table without BLOB
  // engine or BLOB fields, else the caching (aCachingBlobs) or the
  // pass-through handler, made for the table's fields, the database's BLOB
  // link handler and the table's BLOB engine. Replaces the present one.
  void CreateBlobHandler(bool aCachingBlobs);

  TqvErrorCode DoBlobCreate(int32_t aField, TqvBlobNr& aBlobNr) override;
  TqvErrorCode DoBlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr, std::u16string_view aFileName) override;
  // A link BLOB naming BLOB aLinkedBlobNr of table aTableName of the same
  // database. It runs in the caller's transaction (10257 without one):
  // read-only check, CheckWriteAccess and write access, no probe, no
  // implicit level.
  TqvErrorCode DoBlobCreateLink(int32_t aField, TqvBlobNr& aBlobNr, TqvBlobNr aLinkedBlobNr,
                                std::u16string_view aTableName) override;
  TqvErrorCode DoBlobFree(int32_t aField, TqvBlobNr aBlobNr) override;
  // 13058 ("BLOB has been modified.") when the BLOB was empty and is gone:
  // the caller sets the field NULL.
  TqvErrorCode DoBlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr) override;
  // While a filter is evaluated the cached view is read.
  TqvErrorCode DoBlobRead(int32_t aField, uint32_t aOffset, bool aCachedView, platform::TStream* aStream,
                          uint32_t aLength, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount, const void* aBuffer,
                           TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr) override;
  // The file name of a file BLOB, the table name of a link BLOB, else
  // empty; no locks.
  TqvErrorCode DoBlobGetExternalName(int32_t aField, std::u16string& aName, TqvBlobNr aBlobNr) override;
  // A new BLOB of field aField holding BLOB aSourceBlobNr of aSource (a
  // table cursor; 12289 otherwise). A source file BLOB becomes an empty
  // BLOB with aByteLimit 0, a file BLOB of the same file with -1, and is
  // refused (10502) with any other limit. Data is copied in chunks of at
  // most 1 MiB and at most aByteLimit bytes (unsigned: -1 is all), each
  // side in its own cursor's current transaction.
  TqvErrorCode DoBlobCopyFromCursor(TqvServerBaseCursor* aSource, int32_t aField, int64_t aByteLimit,
                                    TqvBlobNr& aNewBlobNr, int32_t aSourceField, TqvBlobNr aSourceBlobNr) override;
  // The same chunked copy into the existing BLOB aDestBlobNr, which is then
  // cut to the bytes copied.
  TqvErrorCode DoBlobCopyFromCursorEx(TqvServerBaseCursor* aSource, int64_t aByteLimit, TqvBlobNr aDestBlobNr,
                                      TqvBlobNr aSourceBlobNr) override;

  // The root table's named streams ("DICT" is the dictionary); 8712 for a
  // stream that is not there.
  TqvErrorCode DoGetStreamNames(platform::TStringList& aList) override;
  TqvErrorCode DoWriteStream(std::u16string_view aName, platform::TStream* aStream) override;
  TqvErrorCode DoReadStream(std::u16string_view aName, platform::TStream* aStream) override;
  TqvErrorCode DoDeleteStream(std::u16string_view aName) override;

  // The auto-increment value as the current transaction sees it (0 without
  // engine); setting it answers 12289 without engine and 9986 for a value
  // outside 0 .. 2^32 - 1 (the engines keep 32 bits).
  TqvErrorCode DoGetAutoIncValue(int64_t& aValue) override;
  TqvErrorCode DoSetAutoIncValue(int64_t aValue) override;
  // Sets it without frame, in the current transaction (gives back a value
  // an insert took); 12289 without engine.
  TqvErrorCode SetAutoIncValueUnchecked(int64_t aValue);
  // The root table re-keys its files in the write frame (12289 for a table
  // without encryption).
  TqvErrorCode DoChangePassword(std::u16string_view aNewPassword) override;

  // ---- The mappers' seam (IqvMapperCursor): the BLOB operations above in
  //      the mappers' widths, the auto-increment without frame.
  TqvErrorCode DoGetAutoIncValue(uint32_t& aValue) override;
  TqvErrorCode SetAutoIncValueUnchecked(uint32_t aValue) override;
  IqvRuleCursor* GetRuleCursor() override { return this; }
  TqvErrorCode DoBlobGetLength(int32_t aFieldNo, uint64_t aBlobNr, int64_t& aLength) override;
  TqvErrorCode DoBlobRead(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset, int64_t aLength,
                          platform::TStream* aStream) override;
  TqvErrorCode DoBlobWrite(int32_t aFieldNo, uint64_t aBlobNr, int64_t aOffset, const void* aData,
                           int64_t aLength) override;
  // A source of another class than a table cursor answers 12289.
  TqvErrorCode DoBlobCopyFromCursor(IqvMapperCursor* aSourceCursor, int32_t aSourceFieldNo, int64_t aCount,
                                    uint64_t& aNewBlobNr, int32_t aTargetFieldNo, uint64_t aSourceBlobNr) override;

  // ---- Index changes, field renames and saved table images
  //      (qvsrServerTableCursorIndices.cpp)

  // Fills aImages with the table's blocks: only on a cursor-owned table
  // whose files all live in memory, with this cursor as its only one and
  // no transaction changing a file; false (aImages cleared) otherwise.
  bool SaveTableImages(TqvTableImages& aImages);
  // Brings the table back to aImages, taken by SaveTableImages of this
  // table: under the same conditions, in a transaction of its own, every
  // file gets its block count, its header (free blocks, engine sections)
  // and the contents of its blocks back, and the blocks past that count
  // lose their images. Afterwards nothing that was written to the table
  // since can be read from it. False when the conditions do not hold (the
  // table is then as before) or the transaction fails (the caller then lets
  // the table go).
  bool RestoreTableImages(const TqvTableImages& aImages);
  // Only on a cursor-owned table with this cursor as its only one (12289
  // otherwise): 9999 for a number outside the fields, 10009 for a name a
  // field has already.
  TqvErrorCode RenameField(int32_t aFieldNumber, std::u16string_view aNewName);
  TqvErrorCode RenameField(std::u16string_view aOldName, std::u16string_view aNewName) override;
  // Adds a copy of aIndex to the table (the default index with
  // aMakeDefault) and fills it with the keys of the records there, through
  // the index's bulk builder, in an implicit level. 12040 below table level
  // 3, 10023 for a descriptor the table refuses, 10027 for a name present,
  // 9487 for a table with 256 indices; a duplicate in a new unique index
  // 9729. On any failure the table, in memory and on disk, is as before.
  TqvErrorCode AddIndex(TqvIndexDescriptor* aIndex, bool aMakeDefault);
  // Drops the index named aName (or, when aName is empty, number aNumber):
  // 12040 below level 3, 10757 without indices, 9997 for a number outside
  // them. The cursor is in storage order afterwards, or on the default index
  // while indices remain. On any failure the table is as before.
  TqvErrorCode DropIndex(std::u16string_view aName, int32_t aNumber);
  // Puts the records physically into the order of aIndex's key (a
  // temporary table without indices): sorted in one implicit level, written
  // back in storage order in a second; 15520 when the sort engine did not
  // deliver exactly the records it got. The cursor must be in storage
  // order; it is set before the first record afterwards.
  TqvErrorCode BuildIndex(TqvIndexDescriptor* aIndex);

  // ---- Table access (qvsrServerTableCursorAccess.cpp) and locks
  // 10763 for a snapshot transaction on a table whose main file keeps block
  // snapshots; otherwise the transaction's state (0, 15443, 10255).
  TqvErrorCode CheckWriteAccess() override;
  // CheckWriteAccess for the cursor's current transaction aTransaction
  // (in line: every write asks it).
  TqvErrorCode CheckWriteAccessIn(TqvServerTransaction* aTransaction)
  {
    if (!aTransaction)
      return qvErrNone;
    if (aTransaction->IsSnapshot() && SnapshotsKeptInMainFile())
      return qvErrTableReadOnly;
    return aTransaction->GetStatusCode();
  }
  // Read or write access: 10257 for a write without transaction, 10763 for
  // a write through a snapshot link, 10255 for a second conversion on the
  // table, 10249 when the lock is not granted in time, else the refusal
  // through LockError. Exceptions become the result.
  TqvServerTableCursor* AsTableCursor() noexcept override { return this; }
  TqvErrorCode AcquireTableAccess(bool aWrite, bool aNoWait) override;
  // AcquireTableAccess for the cursor's current transaction (aTransaction,
  // which a caller that reads through it afterwards looked up once).
  TqvErrorCode AcquireTableAccessIn(TqvServerTransaction* aTransaction, bool aWrite, bool aNoWait);
  // Whether the root table's main file keeps block snapshots (no writes
  // through a snapshot transaction then).
  bool SnapshotsKeptInMainFile() const;
  // Its two ways: the root table's portal outside a transaction, the
  // transaction's table link inside one.
  TqvErrorCode AcquirePortalAccess(bool aWrite);
  TqvErrorCode AcquireLinkAccess(TqvServerTransaction* aTransaction, bool aWrite, bool aNoWait);
  // Leaves the portal when the read access took it (counted, so that a
  // transaction started in between does not keep the portal taken).
  void ReleaseTableAccess() override;

  TqvErrorCode DoRecordIsLocked(uint8_t aLockType, uint8_t& aState) override;
  TqvErrorCode DoRecordRelLock(bool aAll) override;
  TqvErrorCode DoIsTableLocked(uint8_t aLockType, uint8_t& aState) override;
  // 1 read, 2 write; a refusal answers LockError(10245).
  TqvErrorCode DoLockTable(uint8_t aLockType) override;
  TqvErrorCode DoUnlockTable(uint8_t aLockType, bool aAll) override;

  // The file-lock probe of a write operation (cursors with the locking
  // flag only): 0, or LockError(10245) when refused. aNewlyGranted tells
  // whether ReleaseFileLockProbe must give it back.
  TqvErrorCode AcquireFileLockProbe(bool& aNewlyGranted);
  // The same for the cursor's current transaction aTransaction.
  TqvErrorCode AcquireFileLockProbeIn(TqvServerTransaction* aTransaction, bool& aNewlyGranted);
  void ReleaseFileLockProbe();

 private:
  // The conditions of SaveTableImages and RestoreTableImages.
  bool HoldsPrivateTable();
  // For DoDeleteRecords: on a cursor-owned table that only this cursor
  // reads, through an index of reference numbers without range or filter,
  // lists the table's records (at most a few hundred) in that index's order
  // through the record engine: their numbers in aRefNrs, their bytes one
  // after the other in aRecords. False, listing nothing, otherwise.
  bool ListOwnRecords(TqvBaseTransaction* aTransaction, std::vector<TqvRefNr>& aRefNrs,
                      std::vector<uint8_t>& aRecords);
  // The insert of DoRecordInsertBatch and DoRecordInsertRecords: aRecords
  // checked already; a BLOB field's block lies at its offset from
  // aBlockBase.
  TqvErrorCode InsertRecordList(const std::vector<uint8_t*>& aRecords, const std::vector<int32_t>& aBlobFields,
                                const uint8_t* aBlockBase);
  // Raises the server engine error for a code other than 0.
  static void CheckCode(TqvErrorCode aCode);
  // CreateTemporary's table: with *aOwned taken over, else with a copy of
  // aDictionary.
  static TqvServerTableCursor* CreateTemporaryTable(TqvAbstractDatabase* aDatabase, uint32_t aTimeout,
                                                    TqvDataDictionary* aDictionary,
                                                    std::unique_ptr<TqvServerDataDict>* aOwned);

  // ---- Frames of qvsrServerTableCursorBlobs.cpp
  TqvServerTransContext* GetServerTransContext() const;
  // An implicit level (stop nesting; aLastFlag passed on) around aOperation,
  // with the table's write access first when aWriteAccess; committed when
  // the operation answers 0. On failure aUndo (when given) runs while the
  // level is still open (its transaction, or nullptr when the level is
  // gone), then the level is rolled back.
  TqvErrorCode RunInImplicitLevel(bool aWriteAccess, bool aLastFlag, const std::function<TqvErrorCode()>& aOperation,
                                  const std::function<void(TqvBaseTransaction*)>& aUndo = nullptr);
  TqvErrorCode RunInWriteFrame(const std::function<TqvErrorCode()>& aOperation);
  TqvErrorCode RunInReadFrame(const std::function<TqvErrorCode()>& aOperation);
  // The chunked copy of DoBlobCopyFromCursor(Ex) into aDestBlobNr; answers
  // the bytes copied.
  uint32_t CopyBlobChunks(TqvServerTableCursor* aSource, uint64_t aByteLimit, TqvBlobNr aSourceBlobNr,
                          TqvBlobNr aDestBlobNr);
  // ---- Count steps of qvsrServerTableCursorBatch.cpp
  // Whether a count in aMode is exact (a walk) rather than a number an
  // engine keeps.
  bool CountIsExact(uint8_t aMode);
  // The number an engine keeps: the index's keys with an index and a mode
  // above 0, else the stored records.
  int32_t QuickCount(uint8_t aMode);
  // The exact count of a clone made with CloneForCount(aMode > 2), or of
  // this cursor itself (its position kept) when its filters do not all
  // clone.
  TqvErrorCode ExactCount(uint8_t aMode, int32_t& aCount);
  // Whether every record and key filter of this cursor has a clone.
  bool FiltersClone();
  // Called first by BeforeDestruction.
  void ReleaseCountSource() noexcept;
  // ---- Index changes of qvsrServerTableCursorIndices.cpp
  // Fills the new index aIndex from the table's records (bulk builder).
  void FillNewIndex(TqvBaseTransaction* aTransaction, int32_t aIndex);

  void LinkToTable();
  void UnlinkFromTable() noexcept;
  // Moves the cursor onto aLink (leaving the link it used).
  void UseLink(TqvServerTransactionLevelTableLink* aLink);
  // Path helpers (qvsrServerTableCursorPath.cpp).
  // The search key into aTarget: copied, or built from the record.
  TqvErrorCode LoadSearchKey(const uint8_t* aKey, bool aIsKey, uint8_t* aTarget);
  // Lets go of the current index's key buffers (their memory stays for the
  // next index's keys).
  void FreeKeyBuffers() noexcept;
  TqvRangeBound EngineBound(const TqvCursorRangeBound& aBound) const noexcept;
  // The raising bodies of DoSwitchToIndex and DoLocateRecord.
  TqvErrorCode SwitchIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition);
  TqvErrorCode Locate(TqvBaseFilterEngine* aRecordFilter, TqvBaseFilterEngine* aKeyFilter, bool aForward);
  // A record read through the index for aPath's entry must have the
  // entry's key (8965 otherwise: see TqvBaseIndexEngine::CheckEntryRecord).
  void CheckIndexedRecord(const TqvBaseIndexPath* aPath, const uint8_t* aRecord);

  // ---- Record operation steps (qvsrServerTableCursorRecords.cpp)
  TqvServerTransContext* RecordTransContext() const;
  // The implicit level of a write: started when force-nested is set, when
  // no transaction is current, or (aAskBlobs) while the BLOB handler holds
  // cached BLOBs. aStarted tells whether this call started it.
  TqvErrorCode StartImplicitLevel(bool aAskBlobs, bool& aStarted);
  // The same with the current transaction aCurrent looked up by the caller.
  TqvErrorCode StartImplicitLevelIn(TqvServerTransaction* aCurrent, bool aAskBlobs, bool& aStarted);
  // Whether a failing insert with aLockType can take back by hand all it
  // did in the current level (see qvInsertAllOrNothing): the table's write
  // access is the transaction's already, nobody hears record events, no
  // full-text engine indexes the record and no record lock is asked for.
  bool UndoesInsertInPlace(uint8_t aLockType) const;
  // A second path of the cursor's index (made once, kept with the path),
  // that an insert positions on its new record before it takes the place
  // of the cursor's path: the old position stays for a failing insert
  // without a copy per inserted row.
  TqvBaseIndexPath* SparePath();
  // Marks the current level corrupt: only a rollback can end it.
  void CorruptLevel() noexcept;
  // The active record filters' verdict (True without them).
  bool RecordFilterAccepts(const uint8_t* aRecord);
  // The active key filters' verdict on the path's key (True without them).
  bool PathKeyAccepted();
  // The cursor's record read again for a change under its lock: the path
  // synchronised (its status, 8709 when a key filter refuses the key), the
  // record read into aBuffer (8709 when a record filter refuses it). With
  // aHold the record engine may keep the record's block there (for the
  // delete that follows).
  TqvErrorCode ReadCurrentRecord(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, uint8_t* aBuffer,
                                 TqvRefNr aRefNr, TqvRecordBlockHold* aHold = nullptr);
  // NotifyExtenders for a record event, also when no extender is attached
  // (the referential-integrity engine hears every event).
  TqvErrorCode NotifyRecordEvent(uint8_t aEvent, bool aBefore, std::initializer_list<TqvNotifyArg> aArgs);
  // An extender or the integrity engine hears record events: without one,
  // a read builds no event arguments at all.
  [[gnu::always_inline]] bool HearsRecordEvents() const noexcept { return fRefIntegrity || HasExtenders(); }
  // 0 when a record locked through this cursor would be visible: inside the
  // range, accepted by the record and key filters; else 10258.
  TqvErrorCode CheckVisible(const uint8_t* aRecord, TqvRefNr aRefNr);
  // One step of RecordGetNext / RecordGetPrior and the whole operation. The
  // steps keep the current leaf and data block pinned in the cursor's step
  // holds, also from one operation to the next, so that a walk record by
  // record fetches neither again while it stays in them; the holds check
  // themselves before each use (see TqvIndexStepHold).
  TqvErrorCode StepOnce(TqvBaseTransaction* aTransaction, bool aForward, uint8_t* aBuffer, TqvIndexStepHold& aKeyHold,
                        TqvRecordBlockHold& aRecordHold);
  TqvErrorCode StepRecord(bool aForward, uint8_t aLockType, uint8_t* aRecord);
  // StepRecord's front (the end of the walk, a hand-out of the read ahead),
  // in line in RecordGetNext / RecordGetPrior, and the rest: the step that
  // reads.
  TqvErrorCode StepInLine(bool aForward, uint8_t aLockType, uint8_t* aRecord);
  TqvErrorCode StepRead(bool aForward, uint8_t aLockType, uint8_t* aRecord);
  // A batch read of records and bookmarks only, walking each held leaf in
  // one go (qvsrServerTableCursorBatch.cpp).
  TqvErrorCode ReadLeafBatch(int32_t aMaxBytes, bool aForward, int32_t aMaxRecords, TqvCustomMemoryStream& aStream);
  struct TLeafRun;
  // Records read ahead by a run of single steps (StepRecord). A run of
  // RecordGetNext (RecordGetPrior) steps without lock, filter, range end,
  // listener or transaction copies the entries that follow in the held leaf
  // with their records, as the steps would read them, under the step's read
  // access; each of the next steps of the run hands one out, placing the
  // path on its entry as the step would, as long as no write reached the
  // index and the view stamp is the one taken before the copy: then the
  // leaf and the records are what the step would read. Anything else (a
  // change, the path moved, another kind of step) drops them and the step
  // reads as usual. Copies start at the third single step of a run, with 4
  // entries, and double while handed out to their end (to 16, or as many as
  // 32 KB hold); a dropped copy doubles the single steps before the next.
  struct TStepAhead {
    // Per entry: the record, then the key; beside them each entry's RefNr
    // and place. Grown when a copy needs more, without clearing: a copy
    // writes every entry it counts.
    std::unique_ptr<uint8_t[]> Memory;
    size_t MemoryBytes = 0;
    std::unique_ptr<TqvRefNr[]> RefNrs;
    std::unique_ptr<int32_t[]> Places;
    int32_t Entries = 0;
    TqvBaseIndexEngine::TPeekedLeaf Leaf;
    TqvBaseIndexEngine* Index = nullptr;
    TqvBufferManager* Manager = nullptr;
    uint64_t ViewStamp = 0;
    uint64_t Writes = 0;
    int32_t RecordLength = 0;
    int32_t EntrySize = 0;
    int32_t Count = 0;  // entries; 0: nothing read ahead
    int32_t Given = 0;  // entries handed out
    int32_t Size = 0;   // entries of the next copy (0: the first size)
    // Single steps in a row in one direction, each from where the last one
    // left the path (its record LastRefNr).
    int32_t Steps = 0;
    // The single steps a run makes before it copies (0: the first count).
    int32_t StepsAlone = 0;
    TqvRefNr LastRefNr = 0;
    bool Forward = true;
  };
  struct TAheadFill;
  // The step's part of the read ahead: counts the run, hands out the next
  // entry (true) or drops what is left.
  bool StepFromAhead(bool aForward, uint8_t aLockType, uint8_t* aRecord);
  // The copy handed out to its end (the next one larger), or dropped
  // before it (the next run makes more single steps first).
  void AheadHandedOut() noexcept;
  void DropAhead() noexcept;
  // After a single step of a run (under its read access): the entries that
  // follow in the held leaf copied.
  void ReadAhead(TqvBaseIndexEngine* aIndex, bool aForward);
  // The full-text step of a record change: the full-text cursor engine's
  // Update, its exceptions answered as codes (0 without engine).
  TqvErrorCode UpdateFulltext(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord, TqvRefNr aOldRefNr,
                              const uint8_t* aNewRecord, TqvRefNr aNewRefNr);

  // The bookmark of the record the last insert wrote (fInsertedRefNr, 0
  // after a failed one) where a read of the current record would answer
  // it unchanged; 8709 elsewhere.
  TqvErrorCode InsertedRecordBookmark(uint8_t* aBookmark, int32_t aSize);
  // The inner part of both: DoRecordInsert and, when it answers 0, the
  // inserted record's bookmark (its code in aBookmarkCode).
  TqvErrorCode InsertWithBookmark(uint8_t aLockType, uint8_t* aRecord, uint8_t* aBookmark, int32_t aBookmarkSize,
                                  TqvErrorCode& aBookmarkCode);

  TqvServerBaseTable* fTable;
  bool fLocking;
  TqvRefNr fPseudoRefNr;
  // An insert run holds the probe (see BeginInsertRun); fRunProbeNew: the
  // run took it and gives it back.
  bool fRunProbe = false;
  bool fRunProbeNew = false;
  TqvRefNr fInsertedRefNr = 0;
  bool fCachingBlobs;
  // Read access without transaction took the portal.
  int32_t fPortalReads = 0;
  // The thread's entry in the portal, kept between reads (BeginRead takes
  // it again while it is still the reading thread's).
  TqvThreadStates::Entry* fPortalEntry = nullptr;
  bool fInTableList = false;
  TqvServerTableCursor* fPrevInTable = nullptr;
  TqvServerTableCursor* fNextInTable = nullptr;
  // Position: the index (nullptr: storage order), its path, the key
  // buffer for search keys and the two range ends.
  TqvBaseIndexEngine* fIndexEngine = nullptr;
  TqvIndexPathPtr fPath;
  // Dropped with the path: it belongs to the same index.
  TqvIndexPathPtr fSparePath;
  // The memory of the three keys.
  TqvOwnedKeys fOwnedKeys;
  uint8_t* fKeyBuffer = nullptr;
  TqvCursorRangeBound fRangeStart;
  TqvCursorRangeBound fRangeEnd;
  std::unique_ptr<TqvBaseBlobHandler> fBlobHandler;
  std::unique_ptr<TqvBaseRefIntegrityEngine> fRefIntegrity;
  TqvFulltextCursorEnginePtr fFulltext;
  uint8_t* fOwnRecord = nullptr;
  uint8_t fShareMode = 1;
  TqvCursorCountSource* fCountSource = nullptr;
  // The step holds kept between RecordGetNext / RecordGetPrior calls.
  TqvIndexStepHold fStepKeyHold;
  TqvRecordBlockHold fStepRecordHold;
  TStepAhead fAhead;
  // The blocks ForEachRecord keeps between its walks (a join probing this
  // cursor once per outer row).
  TqvIndexProbeHold fProbeHold;
  // Deferred keys (RequestDeferredKeys): the request, the builder and the
  // transaction it builds in.
  bool fDeferKeysRequested = false;
  TqvBulkBuilderPtr fDeferredKeys;
  TqvBaseTransaction* fDeferredTransaction = nullptr;
};

// Frees a table cursor made for one operation.
struct TqvTableCursorFree {
  void operator()(TqvServerTableCursor* aCursor) const noexcept
  {
    try {
      aCursor->Free();
    } catch (...) {
      // Nothing the caller could do about it.
    }
  }
};
using TqvOwnTableCursor = std::unique_ptr<TqvServerTableCursor, TqvTableCursorFree>;

template <class F>
TqvErrorCode TqvServerTableCursor::WithReadAccess(F&& aInner)
{
  if (TqvErrorCode code = AcquireTableAccess(false, false); code != qvErrNone)
    return code;
  struct TRelease {
    TqvServerTableCursor* Cursor;
    ~TRelease() { Cursor->ReleaseTableAccess(); }
  } release{this};
  return aInner();
}

}  // namespace quill
