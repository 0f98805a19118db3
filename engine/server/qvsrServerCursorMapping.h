// The mapping cursor: the records of another server cursor (the source)
// presented in a different record layout (the target layout). The SQL
// engine's live results stand on it: the result's columns are the target
// layout, the base table's cursor the source, and a mapping handler knows
// how columns relate to base fields.
//
// Reads, writes, locks and positioning go to the source; every record,
// field number, bookmark and filter is translated on the way; block reads
// are the base cursor's, made of these steps. Operations that would need
// keys of the target layout (key searches, ranges, key comparisons,
// clones, copies, insert batches) answer 12289.
//
// At construction the cursor presents one index of the source as its
// index 0: the source's current one or, when the source has none, the first
// reference-number index, else the default index when all its key fields
// have targets, else the first index that meets that condition. The target
// table descriptor is rewritten for it (every file number 0, the presented
// index alone, its key fields numbered in the target layout). Bookmarks
// carry index id 0 outside and the source's index number inside.
//
// Made with platform::Create<TqvServerMappingCursor>(source, handler) and
// freed with Free(); it owns the handler and, unless SetSourceNotOwned,
// the source. A source it owns leaves its database's cursor list, so only
// the mapping cursor frees it; a source it does not own gets back its
// record filters as they were when the mapping cursor goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"

namespace quill {

class TqvServerMappingCursor;
class TqvMappingFilterEngine;

QV_DECLARE_EXCEPTION(EqvMappingFilterEngine, EqvBaseFilterEngineException)

// What the SQL engine supplies: the target layout (its dictionary, owned)
// and the relation of target and source fields and records.
class TqvBaseMappingHandler : public TqvObject {
  QV_CLASS(TqvBaseMappingHandler)
 public:
  explicit TqvBaseMappingHandler(TqvItemPtr<TqvDataDictionary> aTargetDictionary);
  ~TqvBaseMappingHandler() override;

  virtual void SetMappingCursor(TqvServerMappingCursor* aCursor) { fMappingCursor = aCursor; }
  // The source field of target field aTargetField.
  virtual int32_t MapFieldToSource(int32_t aTargetField) = 0;
  // The target field of source field aSourceField; negative when it has
  // none.
  virtual int32_t MapFieldToTarget(int32_t aSourceField) = 0;
  // Writes the mapped fields of aTargetRecord into aSourceRecord (the
  // others stay as they are); an error code.
  virtual TqvErrorCode MapRecordToSource(const uint8_t* aTargetRecord, uint8_t* aSourceRecord) = 0;
  // The same for a record being inserted: aSourceRecord is an empty record,
  // not a stored one.
  virtual TqvErrorCode MapNewRecordToSource(const uint8_t* aTargetRecord, uint8_t* aSourceRecord)
  {
    return MapRecordToSource(aTargetRecord, aSourceRecord);
  }
  // Fills aTargetRecord from aSourceRecord.
  virtual void MapRecordToTarget(const uint8_t* aSourceRecord, uint8_t* aTargetRecord) = 0;

  TqvServerMappingCursor* GetMappingCursor() const noexcept { return fMappingCursor; }
  TqvDataDictionary* GetTargetDictionary() const noexcept { return fTargetDictionary.get(); }
  TqvBaseTableDescriptor* GetTargetTableDescriptor() const;

 private:
  TqvServerMappingCursor* fMappingCursor = nullptr;
  TqvItemPtr<TqvDataDictionary> fTargetDictionary;
};

// A record filter of the source that asks a filter of the target layout
// (the mapping cursor's own record filters, or one filter of a search): a
// source record is mapped into the target layout first.
class TqvMappingFilterEngine : public TqvBaseFilterEngine {
  QV_CLASS_META(TqvMappingFilterEngine, TqvFilterEngineClass)
 public:
  // aFilterRef: the variable that holds the wrapped filter (an engine or a
  // hub, nullptr for none); read at every question.
  TqvMappingFilterEngine(TqvServerMappingCursor* aCursor, TqvBaseFilterEngine* const* aFilterRef);
  // Tells the mapping cursor when the source frees it.
  ~TqvMappingFilterEngine() override;

  bool GetActive() const override;
  bool AnyActive() override;
  bool AnyInactive() override;
  // True without a wrapped filter or when it is inactive; else its answer
  // for the record in the target layout.
  bool MatchRecord(const uint8_t* aRecord) override;
  // nullptr: the engine belongs to one mapping cursor.
  TqvBaseFilterEngine* Clone(IqvFieldsSource* aFieldsSource) override;
  // Raises EqvMappingFilterEngine 12289.
  TqvBaseFilterDescriptor* CreateDescriptor() override;

  // The mapping cursor goes first: the engine stops asking it.
  void Detach() noexcept { fCursor = nullptr; }

 private:
  TqvServerMappingCursor* fCursor;
  TqvBaseFilterEngine* const* fFilterRef;
  std::vector<uint8_t> fTargetRecord;
};

// As IqvRuleCursor (for the rules of the target layout) it answers with
// the source's session user and reads BLOBs through the source, the field
// mapped.
class TqvServerMappingCursor : public TqvServerBaseCursor, public IqvRuleCursor {
  QV_CLASS(TqvServerMappingCursor)
 public:
  // Takes the handler (owned) and the source (owned unless
  // SetSourceNotOwned); chooses and presents the index and rewrites the
  // target descriptor. A failure raises; the caller then keeps both.
  TqvServerMappingCursor(TqvServerBaseCursor* aSource, TqvBaseMappingHandler* aHandler);
  ~TqvServerMappingCursor() override;
  // The base's part, the filter of the source, the handler's cursor.
  void AfterConstruction() override;
  // Gives the source back its record filters (when not owned).
  void BeforeDestruction() override;
  // The base's release, then the handler and (unless not owned) the source.
  void ReleaseResources() override;

  TqvServerBaseCursor* GetSource() const noexcept { return fSource; }
  TqvBaseMappingHandler* GetHandler() const noexcept { return fHandler.get(); }
  bool GetSourceNotOwned() const noexcept { return fSourceNotOwned; }
  // With aValue True the source stays in its database's list and the
  // mapping cursor does not free it.
  void SetSourceNotOwned(bool aValue);
  int32_t GetSourceIndexNumber() const noexcept { return fSourceIndex; }
  // The source freed aEngine; when it is this cursor's filter on the
  // source, the source is being freed.
  void SourceFreed(TqvMappingFilterEngine* aEngine) noexcept;

  // ---- Table
  TqvDataDictionary* GetDictionary() override;
  TqvBaseTableDescriptor* GetTableDescriptor() override;
  std::u16string GetTableName() override;
  std::u16string GetRootTableName() override;
  std::u16string GetTablePassword() override;
  uint8_t GetPosition() override;
  void SetTableNotifyEvent(TqvTableNotifyEvent aEvent, void* aData) override;
  void BeginFilterEvaluation() override;
  void EndFilterEvaluation() override;
  // Renames target field aField in the target descriptor only: 9999
  // "Invalid descriptor number." outside the fields, 10009 "Name not unique
  // in this context." for a name in use.
  TqvErrorCode RenameField(int32_t aField, std::u16string_view aNewName);
  // The same for the target field named aOldName (9999 when none is).
  TqvErrorCode RenameField(std::u16string_view aOldName, std::u16string_view aNewName) override;
  TqvErrorCode AcquireTableAccess(bool aWrite, bool aNoWait) override;
  void ReleaseTableAccess() override;
  TqvErrorCode CheckWriteAccess() override;
  IqvFieldsSource* GetKeyFieldsSource() override;

  // ---- Inner operations
  TqvErrorCode DoSetToBegin() override;
  TqvErrorCode DoSetToCursor(TqvAbstractCursor* aOther) override;
  TqvErrorCode DoSetToEnd() override;
  TqvErrorCode DoLocateRecord(TqvBaseFilterEngine* aRecordFilter, TqvBaseFilterEngine* aKeyFilter,
                              bool aForward) override;
  TqvErrorCode DoGetBookmarkSize(int32_t& aSize) override;
  TqvErrorCode DoGetBookmark(uint8_t* aBuffer, int32_t aSize) override;
  TqvErrorCode DoCompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t& aResult) override;
  TqvErrorCode DoSetToBookmark(const uint8_t* aBookmark, int32_t aSize) override;
  TqvErrorCode DoBookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue) override;
  TqvErrorCode DoGetRecNo(int32_t& aRecNo, bool aFlag) override;
  TqvErrorCode DoSetRecNo(int32_t aRecNo, bool aFlag) override;
  TqvErrorCode DoRecordGet(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode DoRecordGetNext(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode DoRecordGetPrior(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode DoRecordInsert(uint8_t aLockType, uint8_t aInsertOptions, uint8_t* aRecord) override;
  TqvErrorCode DoRecordModify(uint8_t* aRecord, bool aReleaseLock) override;
  TqvErrorCode DoRecordDelete() override;
  TqvErrorCode DoRecordIsLocked(uint8_t aLockType, uint8_t& aState) override;
  TqvErrorCode DoRecordRelLock(bool aAll) override;
  TqvErrorCode DoGetAutoIncValue(int64_t& aValue) override;
  TqvErrorCode DoSetAutoIncValue(int64_t aValue) override;
  TqvErrorCode SetAutoIncValueUnchecked(int64_t aValue);
  // Never switches: 12289 when a name and a number other than -1 are both
  // given, else 0.
  TqvErrorCode DoSwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition) override;
  // 0 when an index is presented, else -1.
  TqvErrorCode DoGetIndexID(int32_t& aNumber) override;
  TqvErrorCode DoSetToKey(uint8_t aMode, int32_t aFieldCount, const uint8_t* aKey, bool aIsKey,
                          int32_t aPartialLength) override;
  TqvErrorCode DoRecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall, bool aForward,
                                 uint8_t* aRecord, const uint8_t* aKey, bool aIsKey) override;
  // Does nothing.
  TqvErrorCode DoResetRange() override;
  TqvErrorCode DoSetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive,
                          const uint8_t* aEndKey, bool aEndIsKey, int32_t aEndPartialLength, int32_t aEndFieldCount,
                          bool aStartInclusive, const uint8_t* aStartKey, bool aStartIsKey) override;
  TqvErrorCode DoCompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult, const uint8_t* aKeyB,
                             bool aBIsKey, const uint8_t* aKeyA, bool aAIsKey) override;
  TqvErrorCode DoRecordInsertBatch(platform::TStream* aStream) override;
  TqvErrorCode DoCopyRecords(TqvAbstractCursor* aDestination, uint8_t aBlobMode, bool aValidate,
                             int32_t aCommitEvery) override;
  TqvErrorCode DoDeleteRecords() override;
  TqvErrorCode DoBlobCreate(int32_t aField, TqvBlobNr& aBlobNr) override;
  TqvErrorCode DoBlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr, std::u16string_view aFileName) override;
  TqvErrorCode DoBlobFree(int32_t aField, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobRead(int32_t aField, uint32_t aOffset, bool aCachedView, platform::TStream* aStream,
                          uint32_t aLength, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount, const void* aBuffer,
                           TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoBlobCreateLink(int32_t aField, TqvBlobNr& aBlobNr, TqvBlobNr aLinkedBlobNr,
                                std::u16string_view aTableName) override;
  // From the source itself nothing is copied: the new number is the
  // source's BLOB number.
  TqvErrorCode DoBlobCopyFromCursor(TqvServerBaseCursor* aSource, int32_t aField, int64_t aByteLimit,
                                    TqvBlobNr& aNewBlobNr, int32_t aSourceField, TqvBlobNr aSourceBlobNr) override;
  TqvErrorCode DoBlobCopyFromCursorEx(TqvServerBaseCursor* aSource, int64_t aByteLimit, TqvBlobNr aDestBlobNr,
                                      TqvBlobNr aSourceBlobNr) override;
  TqvErrorCode DoBlobGetExternalName(int32_t aField, std::u16string& aName, TqvBlobNr aBlobNr) override;
  TqvErrorCode DoGetStreamNames(platform::TStringList& aList) override;
  TqvErrorCode DoWriteStream(std::u16string_view aName, platform::TStream* aStream) override;
  TqvErrorCode DoReadStream(std::u16string_view aName, platform::TStream* aStream) override;
  TqvErrorCode DoDeleteStream(std::u16string_view aName) override;
  TqvErrorCode DoIsTableLocked(uint8_t aLockType, uint8_t& aState) override;
  TqvErrorCode DoLockTable(uint8_t aLockType) override;
  TqvErrorCode DoUnlockTable(uint8_t aLockType, bool aAll) override;
  TqvErrorCode DoClone(uint8_t aOpenMode, bool aAnyMode, TqvAbstractCursor*& aCursor) override;
  TqvErrorCode DoChangePassword(std::u16string_view aNewPassword) override;
  TqvErrorCode DoGetRecordCount(uint8_t aMode, int32_t& aCount, bool aEstimate) override;
  TqvErrorCode GetRecordCountTask(uint8_t aMode, TqvAbstractTaskInfo*& aTask) override;
  // The source's walk; each record is mapped into aRecord (the cursor's
  // target buffer when none is given) before aRecordCallback sees it.
  void ForEachRecord(uint8_t* aRecord, bool aBackward, void* aContext, const TqvRecordCallback& aRecordCallback,
                     const TqvKeyCallback& aKeyCallback) override;

  // ---- IqvRuleCursor
  std::u16string GetSessionUserName() override;
  TqvAbstractDatabase* GetRuleDatabase() override { return GetDatabase(); }
  TqvErrorCode RuleBlobGetLength(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t& aLength) override;
  TqvErrorCode RuleBlobRead(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t aLength,
                            platform::TStream* aStream) override;

  // Maps a source record into aTarget (the handler's MapRecordToTarget).
  void MapToTarget(const uint8_t* aSource, uint8_t* aTarget);
  // The record length of the target layout.
  int32_t GetTargetRecordLength() const noexcept { return static_cast<int32_t>(fTargetRecord.size()); }

 private:
  int32_t MapField(int32_t aField);
  void ChooseIndex();
  void PresentIndex();

  TqvPadlock fPadlock;
  TqvServerBaseCursor* fSource;
  bool fSourceNotOwned = false;
  bool fSourceFreed = false;
  std::unique_ptr<TqvBaseMappingHandler, platform::TFreeObject> fHandler;
  std::vector<uint8_t> fSourceRecord;
  std::vector<uint8_t> fTargetRecord;
  int32_t fSourceIndex = -1;
  int32_t fOwnIndex = -1;
  TqvKeyEnginePtr fKeyEngine;
  std::unique_ptr<TqvBookmarkHandler> fBookmarkHandler;
  std::vector<uint8_t> fBookmarkBuffer;
  TqvMappingFilterEngine* fFilterEngine = nullptr;
};

}  // namespace quill
