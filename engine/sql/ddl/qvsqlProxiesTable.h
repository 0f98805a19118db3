// The table proxy: the one type through which statement trees read and
// write the rows of a table. It adapts a server cursor (a table cursor, or
// any other server cursor) with a current record buffer whose columns the
// field proxies (qvsqlProxiesField.h) read and write, navigation, key ranges
// built from variants, the active index (or a sort index kept beside it),
// record identity by 64-bit reference number, scans with a record test,
// single and bulk inserts, and notifications of the proxy's end.
//
// The proxy calls the cursor's inner Do... operations directly: no time-out
// starts and no session lock is taken here, because statement execution
// already holds both.
//
// Failures: navigation, PostRecord, DeleteRecord, GetRecordByID,
// InsertRecordNoRaise (and InsertRecord(true)) answer the cursor's code;
// everything else raises EqvSqlTableProxyException or
// EqvSqlDatabaseProxyException with it as each operation states.
//
// Bulk insert: at most 256 records are held back to back and go to the
// table cursor in one DoRecordInsertRecords call; a cursor of another kind
// gets them as an insert-batch stream (32-bit 0, 32-bit record count, then
// per record a 32-bit length and the record's bytes) in one
// DoRecordInsertBatch call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/ddl/qvsqlProxiesField.h"
#include "engine/sql/ddl/qvsqlProxiesFieldDefs.h"

namespace quill {

class TqvBaseRecordEngine;
class TqvBaseTransaction;
class TqvCompKeyDescriptor;
class TqvDataDictionary;
class TqvIndexDescriptor;
class TqvServerDatabase;
class TqvServerMappingCursor;
class TqvServerTableCursor;
class TqvSqlBlock;
class TqvSqlContext;
class TqvSqlDatabaseProxy;
class TqvSqlForeignKeyConstraint;
class TqvSqlLiveCursorMappingHandler;
class TqvSqlTableProxy;
class TTokenList;
struct TqvSqlLiveColumn;
// The select list of a live result (qvsqlProxiesLiveMapping.h).
using TqvSqlLiveColumnList = std::vector<TqvSqlLiveColumn>;

namespace platform {
class TMemoryStream;
}

// What a table proxy asks of the database proxy that opened it.
class IqvSqlProxyDatabase {
 public:
  // Once closed the database frees its cursors itself: a proxy then neither
  // closes its cursor nor installs cursor events.
  virtual bool IsClosed() const = 0;
  // The number and date formats values are converted with.
  virtual const platform::TFormatSettings& GetFormatSettings() const = 0;
  // A session option; 8712 when unset.
  virtual TqvErrorCode GetSessionOption(std::u16string_view aName, std::u16string& aValue) = 0;
  // The auto-increment value an insert assigned (kept by the database proxy
  // and its server database).
  virtual void SetLastAutoIncValue(int64_t aValue) = 0;
  // A proxy whose cursor is the primary cursor of a session temporary table
  // is going: the database forgets that entry.
  virtual void ForgetTempTableCursor(TqvAbstractCursor* aCursor) = 0;
  // The master side of a foreign key: opens aMasterTable (aDetailProxy
  // itself when it names the same table; it must be given then) and adds
  // the reference to the detail table through the master's AddReference,
  // which restructures the master. Failures raise.
  virtual void AddForeignKey(std::u16string_view aMasterTable, std::u16string_view aDetailTable,
                             TqvSqlTableProxy* aDetailProxy, int32_t aDeleteAction, int32_t aModifyAction,
                             bool aMasterColumnsGiven, const std::vector<std::u16string>& aMasterColumns,
                             std::u16string_view aDetailIndexName) = 0;
  // A stored search condition as the block of "SELECT * FROM x WHERE
  // <expression>;"; the token list goes to the caller, who keeps it as long
  // as the block. A text that does not parse raises.
  virtual std::unique_ptr<TqvSqlBlock, platform::TFreeObject> ParseSqlExpression(
      std::u16string_view aExpression, std::unique_ptr<TTokenList>& aTokens) = 0;
  // A temporary result table of aFieldDefs, owned by the caller, with the
  // index aIndexName (duplicates allowed) over the fields aKeyFieldNumbers:
  // the sort copy of a proxy is made in it. A database that makes no tables
  // raises EqvSqlTableProxyException with 12289 (the default).
  virtual std::unique_ptr<TqvSqlTableProxy> CreateIndexedTempTable(TqvSqlNode* aOwner,
                                                                   const TqvSqlFieldDefList& aFieldDefs,
                                                                   const std::vector<int32_t>& aKeyFieldNumbers,
                                                                   std::u16string_view aIndexName,
                                                                   std::u16string_view aDescription = {});

 protected:
  ~IqvSqlProxyDatabase() = default;
};

// True for the field types that can be part of a sort key: numbers 0 to 18,
// 22 to 28 and 30 (not Blob, BlobMemo, BlobGraphic, BlobWideMemo, nor any
// number above 30).
bool IsSortableFieldType(TqvFieldType aType) noexcept;
// Whether the key of aIndex, a member of a dictionary, fits the blocks of
// its file as TqvSqlTableProxy::KeyFitsInBlock measures it.
bool SqlAttachedKeyFitsInBlock(TqvIndexDescriptor& aIndex);

class TqvSqlTableProxy : public TqvObject, public IqvSqlTableProxy {
  QV_CLASS(TqvSqlTableProxy)
 public:
  bool IsCursorTable() const override { return true; }
  // A record test of FindMatching: false ends the scan.
  using TqvSqlRecordTest = std::function<bool()>;
  // A reference-number test of ScanRecords: false ends the scan.
  using TqvSqlRefNrTest = std::function<bool(TqvSqlRefNr aRefNr)>;

  // Wraps aCursor (owned unless SetCursorNotOwned). aTableName is kept as
  // given unless it names the cursor's root table ignoring case, when the
  // cursor's spelling is kept.
  TqvSqlTableProxy(TqvSqlNode* aOwner, IqvSqlProxyDatabase* aDatabase, TqvServerBaseCursor* aCursor,
                   std::u16string_view aTableName, std::u16string_view aAlias);
  // Clears the cursor event, calls the free notifications in order, frees
  // the sort proxies, buffers and fields, and closes the cursor (a failure
  // there goes to the server engine's event log).
  ~TqvSqlTableProxy() override;

  // ---- The 22 virtual operations, in slot order
  int32_t GetIndexCount() const override;
  virtual TqvServerBaseCursor* GetCursor() const { return fCursor; }
  virtual void ApplySelectFilter(TqvSqlNode* aSelect) {}
  // Adds (or replaces) an index over the columns and builds it; large
  // objects stay out of the key; a key too wide for the table's blocks, or
  // one the table refuses, is silently not added. See
  // qvsqlProxiesTableIndices.cpp.
  virtual void AddIndex(std::u16string_view aName, const std::vector<std::u16string>& aColumns, int32_t aDupMode,
                        bool aPrimary, bool aIgnoreCase);
  bool First() override;
  bool Last() override;
  TqvSqlRefNr GetRefNr() const override;
  virtual int32_t IndexOf(std::u16string_view aName) const;
  bool GetIndexInfo(std::u16string_view aName, int32_t& aDuplicatesMode, std::u16string& aDescription,
                    std::vector<TqvSqlIndexSegmentInfo>& aSegments, bool& aFiltered) const override;
  TqvErrorCode GetRecordByID(int32_t aLockKind, TqvSqlRefNr aRefNr) override;
  // Records within the current range and filters; a cursor error raises.
  virtual int32_t GetRecordCount();
  virtual int32_t GetKeyFieldCount() const;
  virtual int32_t FindIndexesForField(TqvSqlFieldProxy* aField, bool aIgnoreCase, bool aNullsWanted,
                                      bool aSkipCaseSensitiveLocale, std::vector<std::u16string>& aNames) const;
  // Visits the records of the active index within the range, forwards or
  // backwards, making each current and calling aTest until it answers
  // false. Without aReadRecords the record buffer points at each record in
  // place (read only). No current record afterwards.
  virtual void FindMatching(bool aBackwards, bool aReadRecords, const TqvSqlRecordTest& aTest);
  bool Next() override;
  void ClearRecord() override;
  void SetActiveIndex(std::u16string_view aName) override;
  // Key range on the active index. The low bound fills min(key fields,
  // aLowCount) key fields from aLow, plus one matched on its first
  // aPartialLength characters when that is above 0; a trailing unassigned
  // value, or a trailing NULL beyond the first, is left out of the bound,
  // and with nothing left there is no bound. The same for the high bound.
  // The record buffer is overwritten. A cursor error raises.
  void SetRange(const std::vector<platform::Variant>& aLow, const std::vector<platform::Variant>& aHigh,
                int32_t aLowCount, int32_t aHighCount, bool aLowInclusive, bool aHighInclusive,
                int32_t aPartialLength) override;
  std::u16string GetIndexName(int32_t aIndex) const override;
  void SetCursorEvent(std::function<void()> aHandler, TqvSqlNode* aStatement) override;
  void AddFreeNotification(const void* aKey, std::function<void()> aHandler) override;
  // Removes every registration of aKey.
  void RemoveFreeNotification(const void* aKey) override;

  // ---- Creation and the cursor
  // A clone of the cursor (same index, position, ranges, filters) in a new
  // temporary-table proxy; a cursor error raises.
  std::unique_ptr<TqvSqlTableProxy> Clone(TqvSqlNode* aOwner);
  // Swaps cursors with aOther (a proxy on the same table), frees aOther
  // (with this proxy's former cursor), rebinds the field proxies and makes
  // aOther's active index active.
  void TakeOverCursor(std::unique_ptr<TqvSqlTableProxy> aOther);
  // Frees the mapping cursor of a live result when there is one (it owns
  // the cursor), else the cursor; nothing once the database is closed.
  void CloseCursor();
  // Forgets the cursor without freeing or touching it again (a proxy over
  // a borrowed cursor that goes after its cursor's owner began to free it).
  void ReleaseCursor() noexcept
  {
    fCursor = nullptr;
    fTableCursor = nullptr;
  }
  void SetCursorNotOwned(bool aValue) noexcept { fCursorNotOwned = aValue; }
  bool IsCursorNotOwned() const noexcept { return fCursorNotOwned; }
  TqvSqlNode* GetOwner() const noexcept { return fOwner; }
  void SetOwner(TqvSqlNode* aOwner) noexcept { fOwner = aOwner; }
  IqvSqlProxyDatabase* GetDatabase() const noexcept { return fDatabase; }
  // The table cursor, nullptr for other cursors.
  TqvServerTableCursor* GetTableCursor() const noexcept { return fTableCursor; }

  // ---- Names and flags
  std::u16string GetTableName() const override { return fTableName; }
  std::u16string GetAlias() const override { return fAlias.empty() ? fTableName : fAlias; }
  void SetAlias(std::u16string_view aAlias) { fAlias = aAlias; }
  bool IsTemporary() const override { return fTemporary; }
  void SetTemporary(bool aValue) noexcept { fTemporary = aValue; }
  // A temporary table of its own, living only as long as its cursors: its
  // indices may change. A proxy marked temporary over a clone of a stored
  // table's cursor is not one (that table's file must stay as it is).
  bool IsOwnTemporaryTable() const;
  bool IsSystemTable() const override { return fSystemTable; }
  void SetSystemTable(bool aValue) noexcept { fSystemTable = aValue; }
  // True unless the session option NONSTRICTASSIGNMENT is "1" (read once
  // it is set; while unset, read again after any option changed).
  bool IsStrictAssignment() override;

  // ---- Fields
  int32_t GetFieldCount() const override { return fFields.GetCount(); }
  // Outside 0 .. count - 1: "Field Index out of range (<i>)".
  TqvSqlFieldProxy* GetField(int32_t aIndex) const override;
  TqvSqlFieldProxy* GetFieldUnchecked(int32_t aIndex) const override { return fFields.GetField(aIndex); }
  TqvSqlFieldProxy* FieldByName(std::u16string_view aName) const override { return fFields.FieldByName(aName); }
  // nullptr when every field is hidden (the contract's answer); the raising
  // form is FirstVisibleFieldOrRaise.
  TqvSqlFieldProxy* FirstVisibleField() const override;
  TqvSqlFieldProxy* FirstVisibleFieldOrRaise() const;
  int32_t GetVisibleFieldCount() const;
  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFieldsDescriptor; }
  // A new list with one definition per column: name, description, type,
  // units, decimals, hidden flag, a copy of the locale, no default.
  std::unique_ptr<TqvSqlFieldDefList> GetFieldDefs() const;

  // ---- Record buffer and position
  // Zero-filled, every field NULL (callers apply defaults with
  // ApplyDefaults).
  void InitRecord() override;
  void ApplyDefaults() override;
  uint8_t* GetRecordBuffer() const noexcept { return fRecord; }
  int32_t GetRecordLength() const noexcept { return fRecordLength; }
  // Reads the source side of a copy from aBuffer (record length bytes);
  // answers the previous buffer. A proxy that a block or map copier writes
  // into keeps its buffer: the assertion failure.
  uint8_t* SwapRecordBuffer(uint8_t* aBuffer);
  bool Prior() override;
  bool IsEof() const override;
  void ResetEof() noexcept { fNoCurrentRecord = false; }
  bool HasCurrentRecord() const noexcept { return !fNoCurrentRecord; }
  // Reads the record straight through the record engine (a table cursor),
  // else GetRecordByID(no lock); answers the positioning's code.
  TqvErrorCode ReadRecordByID(TqvSqlRefNr aRefNr);
  // Copiers that fix addresses in the record buffer pin it.
  void PinRecordBuffer() noexcept { ++fBufferPins; }
  void UnpinRecordBuffer() noexcept { --fBufferPins; }

  // ---- Writing
  // In bulk mode with a stream: appends the record and answers 0.
  // Otherwise inserts with defaults, auto-increment and validation; a
  // failure raises EqvSqlDatabaseProxyException unless aNoRaise.
  TqvErrorCode InsertRecord(bool aNoRaise);
  TqvErrorCode InsertRecord() override { return InsertRecord(true); }
  // Without bulk mode, without defaults (statements apply them).
  TqvErrorCode InsertRecordNoRaise() override;
  bool CanInsertInOpenLevel() override;
  TqvErrorCode InsertRecordInOpenLevel() override;
  void BeginInsertRun() override;
  void EndInsertRun() noexcept override;
  TqvErrorCode PostRecord() override;
  TqvErrorCode DeleteRecord() override;
  void EmptyTable();
  // A result table taken over with the one record of its last use still
  // in it (TqvSqlDatabaseProxy::CreateTempTable): the first fill deletes
  // it inside its own transaction (a bulk fill of one record writes over
  // it instead, at its end); a build that writes nothing deletes it with
  // DeletePendingRecord. aRecord, when given, holds that record's bytes: a
  // fill of the same bytes then leaves the record without reading it. With
  // those bytes and the record's RefNr (aRefNr, 0 unknown) a fill of other
  // bytes writes over the record without reading it first.
  void SetOldRecordPending(std::vector<uint8_t> aRecord = {}, TqvSqlRefNr aRefNr = 0) noexcept
  {
    fOldRecordPending = true;
    fOldRecord = std::move(aRecord);
    fOldRefNr = aRefNr;
  }
  bool HasOldRecordPending() const noexcept { return fOldRecordPending; }
  void DeletePendingRecord();
  // Bulk mode on (it must be off); tables with a BLOB column insert one by
  // one. With aDeferKeys a fill of more than one batch (or of one batch of
  // a dozen or more records) into an own temporary table that was empty
  // builds its index keys in one go when
  // the bulk mode ends (inside the fill's transaction, which must stay
  // open across the fill): nothing may read the table through an index
  // before then.
  void BeginBulkInsert(bool aDeferKeys = false);
  // Flushes unless aCancel (an exception is pending); bulk mode off.
  void EndBulkInsert(bool aCancel);
  bool InBulkMode() const noexcept { return fBulkMode; }
  // Writes aRecord over the old record of a taken-over result (false:
  // there is none); the table then holds aRecord alone, in the slot and
  // under the key a delete and an add would have given it.
  bool ReplacePendingRecord(const uint8_t* aRecord);
  // The record buffer holds the very bytes of the old record of a
  // taken-over result: the record stays as it is and is no longer pending
  // (true), and a fill would write nothing. False otherwise, or when the
  // old record's bytes were not kept.
  bool KeepPendingRecordIfSame() noexcept;

  // ---- Ranges
  void SetRangeEqual(const platform::Variant& aValue);
  // The key fields of the active index that an equality range on its first
  // aSources.size() fields can take straight from those columns' bytes:
  // stored integer columns of the key fields' very types (the values fit
  // as they are). Empty when some source does not fit so, or the active
  // index is a sort copy's.
  std::vector<TqvSqlFieldProxy*> EqualRangeTargets(const std::vector<TqvSqlFieldProxy*>& aSources) const;
  // The equality range on the first aTargets.size() key fields with the
  // current values of aSources (from EqualRangeTargets), copied into the
  // bound record as storing them would write them; false, setting nothing,
  // when a source is NULL.
  bool SetEqualRangeFrom(const std::vector<TqvSqlFieldProxy*>& aSources,
                         const std::vector<TqvSqlFieldProxy*>& aTargets);
  // The number of key fields of the active index (0 without one, or with a
  // sort copy's).
  int32_t ActiveKeyFieldCount() const;
  // The row of the whole key of the active index that aSources give (into
  // aTargets as SetEqualRangeFrom copies them), found with one descent of
  // an index that holds each key once: aTest runs on it as FindMatching
  // runs it on a row it visits. 1 a row was found, 0 none (also for a NULL
  // source), -1 nothing read: the index, a range or a filter needs the
  // range walk (SetEqualRangeFrom, FindMatching). aTargets must cover
  // every key field.
  int32_t ProbeEqualFrom(const std::vector<TqvSqlFieldProxy*>& aSources,
                         const std::vector<TqvSqlFieldProxy*>& aTargets, const TqvSqlRecordTest& aTest);
  // The number of rows whose first aTargets.size() key fields of the
  // active index hold the values of aSources (taken as SetEqualRangeFrom
  // takes them), counted in the index without a range set: 1 counted, 0 a
  // source is NULL (no row; aCount 0), -1 nothing counted (a sort copy, a
  // range or a filter): the caller counts a range (CountKeys).
  int32_t CountEqualFrom(const std::vector<TqvSqlFieldProxy*>& aSources,
                         const std::vector<TqvSqlFieldProxy*>& aTargets, int64_t& aCount);
  void CancelRange() override;

  // ---- Indices
  int32_t GetActiveIndexNumber() const;
  const std::u16string& GetActiveIndexName() const noexcept { return fActiveIndexName; }
  bool IsFullTextIndexActive() const;
  bool HasPrimaryKey() const;
  std::u16string GetDefaultIndexName() const;
  bool HasIndex(std::u16string_view aName) const override;
  TqvIndexDescriptor* FindIndexDescriptor(std::u16string_view aName) const;
  std::u16string FindIndexForFields(const std::vector<TqvSqlFieldProxy*>& aFields, bool aIgnoreCase,
                                    bool aNullsWanted, bool aSkipCaseSensitiveLocale, bool aCaseSensitiveOnly) const;
  bool HasUniqueIndexFor(const std::vector<std::u16string>& aColumnNames, bool aAcceptDupMode1) const;
  bool HasIndexOnLeadingColumns(const std::vector<std::u16string>& aColumnNames, int32_t aCount) const;
  // Sort indices: a proxy over a private indexed copy, kept under its name
  // (a second one of the name raises); this proxy owns it.
  void AddSortIndex(std::u16string_view aName, std::unique_ptr<TqvSqlTableProxy> aSortProxy);
  TqvSqlTableProxy* GetActiveSortProxy() const noexcept { return fActiveSortProxy; }

  // ---- Index and constraint questions and index changes on the open
  // cursor (qvsqlProxiesTableIndices.cpp). Refusals raise
  // EqvInternalSQLException with their texts, server codes
  // EqvSqlTableProxyException.
  // An index from key field definitions (duplicate mode 0 unique, 1 unique
  // except keys holding a NULL, 2 duplicates), the default index when
  // aPrimary; a key too wide for the blocks raises.
  void CreateIndexFromDefs(std::u16string_view aName, int32_t aDupMode, bool aPrimary,
                           const std::vector<std::unique_ptr<TqvIndexFieldDef>>& aDefs,
                           std::u16string_view aConstraintName);
  void CheckUniqueConstraintExists(const std::vector<std::unique_ptr<TqvIndexFieldDef>>& aDefs) const;
  void DropIndex(std::u16string_view aName);
  // Whether the index's keys fit the B*-tree blocks of its file; an index
  // not attached to a table is measured against this table's dictionary.
  bool KeyFitsInBlock(TqvIndexDescriptor* aIndex) const;
  // aPrefix followed by the first of 0, 1, ... that names no index.
  std::u16string UniqueIndexName(std::u16string_view aPrefix) const;
  bool IndexInfoForColumn(std::u16string_view aColumnName, std::u16string& aText) const;
  std::u16string FindConstraintIndexName(std::u16string_view aConstraintName, bool aNoRaise) const;
  // The first table of the database with an item that depends on the
  // index (a reference to it).
  bool IndexReferencedBy(std::u16string_view aIndexName, std::u16string& aTableName) const;

  // ---- Structure changes (qvsqlProxiesTableStructure.cpp). Each rewrites
  // the table through the server's restructure, run on this thread, after
  // closing this proxy's cursor: the proxy reads no rows afterwards. The
  // column operations answer the restructure's code (an unknown column
  // raises); the others raise a non-zero code.
  void SetDefaultIndex(std::u16string_view aName);
  void AddCheckConstraint(std::u16string_view aName, std::u16string_view aExpression);
  bool DropCheckConstraint(std::u16string_view aName);
  // The detail side of a foreign key: the target-required reference and
  // the detail index here, the master side through the database proxy.
  void AddForeignKey(const TqvSqlForeignKeyConstraint& aConstraint, TqvSqlTableProxy* aMasterProxy);
  // The master side: a reference to the detail table with the actions
  // (0 cascade, 1 block, 2 clear, 3 set default).
  void AddReference(std::u16string_view aDetailTable, std::u16string_view aDetailIndexName, int32_t aDeleteAction,
                    int32_t aModifyAction, bool aMasterColumnsGiven, const std::vector<std::u16string>& aMasterColumns);
  void AddReferenceToDictionary(std::u16string_view aDetailTable, std::u16string_view aDetailIndexName,
                                TqvDataDictionary* aDictionary, int32_t aDeleteAction, int32_t aModifyAction,
                                bool aMasterColumnsGiven, const std::vector<std::u16string>& aMasterColumns);
  // Removes the reference to aMasterTable whose source fields are the key
  // of this table's index aIndexName (and whose target index is
  // aTargetIndexName, when given). With aIndexName empty the reference is
  // found by its target table and target index alone: the master side of
  // a foreign key, whose target index is the detail table's index.
  void DropReference(std::u16string_view aMasterTable, std::u16string_view aTargetIndexName,
                     std::u16string_view aIndexName);
  bool ReferencesTable(std::u16string_view aTableName);
  bool CheckConstraintReferences(std::u16string_view aTableName, std::u16string_view aColumnName);
  // The same questions of an open table's dictionary and fields, for a
  // search that opens a bare cursor per table instead of a proxy.
  static bool TableReferencesTable(IqvSqlProxyDatabase& aDatabase, TqvServerDatabase* aServer,
                                   TqvDataDictionary* aDictionary, TqvFieldsDescriptor* aFields,
                                   std::u16string_view aTableName);
  static bool ConstraintsReference(IqvSqlProxyDatabase& aDatabase, TqvFieldsDescriptor* aFields,
                                   std::u16string_view aTableName, std::u16string_view aColumnName);
  // The column definition's name, description, type, units, decimals,
  // required flag, default, locale and auto-increment start and step.
  TqvErrorCode AddColumn(const TqvSqlFieldDef& aDef);
  TqvErrorCode DropColumn(std::u16string_view aName);
  TqvErrorCode RenameColumn(std::u16string_view aName, std::u16string_view aNewName);
  TqvErrorCode AlterColumnType(std::u16string_view aName, TqvFieldType aType, int32_t aUnits, int32_t aDecimals,
                               const TqvLocaleDescriptor* aLocale);
  TqvErrorCode SetColumnRequired(std::u16string_view aName, bool aRequired);
  void SetRequiredColumns(const std::vector<std::u16string>& aColumnNames);
  // aValue in its variant form.
  TqvErrorCode SetColumnDefault(std::u16string_view aName, const platform::Variant& aValue);
  TqvErrorCode SetColumnSpecialDefault(std::u16string_view aName, bool aEmpty, bool aCurrentUser, bool aAutoGuid,
                                       bool aCurrentDate, bool aCurrentTime, bool aCurrentTimestamp);
  TqvErrorCode DropColumnDefault(std::u16string_view aName);
  TqvErrorCode SetColumnDescription(std::u16string_view aName, std::u16string_view aDescription);
  TqvErrorCode SetTableDescription(std::u16string_view aDescription);

  // ---- Record reads
  // A hook called with the proxy for every record it reads and makes
  // current (scans, steps, reads by reference number); tests count reads
  // with it. nullptr (the default) for none; not for concurrent use.
  using TqvSqlRecordReadHook = void (*)(const TqvSqlTableProxy& aProxy);
  static void SetRecordReadHook(TqvSqlRecordReadHook aHook) noexcept { sRecordReadHook = aHook; }

  // ---- Scans
  // Walks the index entries of the active index and range forwards,
  // calling aTest with each reference number without reading the record.
  void ScanRecords(const TqvSqlRefNrTest& aTest);
  // Visits the entries of the active index within the range, forwards or
  // backwards, calling aTest for each until it answers false, without
  // reading or making current a record: aTest reads no field. Without an
  // index, or with a record filter (which only a record can answer), the
  // records are visited as FindMatching does.
  void ScanKeys(bool aBackwards, const TqvSqlRecordTest& aTest);
  // The number of index entries ScanKeys would visit, counted in the index
  // alone; false (nothing counted) where ScanKeys would visit records.
  bool CountKeys(int64_t& aCount);

  // ---- Sort indices and derived tables (qvsqlProxiesTableSort.cpp; the
  // sort table beside Clone in qvsqlProxiesTable.cpp). They need the proxy
  // to come from a TqvSqlDatabaseProxy (12289 otherwise).
  // Every copy is filled in bulk mode inside a transaction of its own that
  // is rolled back, and the copy freed, when the filling fails.

  // Makes an index descriptor of the table's fields for a sort (owned by the
  // caller).
  using TqvSqlIndexBuilder = std::function<std::unique_ptr<TqvIndexDescriptor>(
      TqvSqlContext* aContext, TqvFieldsDescriptor* aFields, bool aCaseSensitive, bool aSkipLargeObjects)>;
  // Adds the key fields of a sort over aFields to aKey.
  using TqvSqlSortKeyFiller = std::function<void(TqvCompKeyDescriptor* aKey, TqvFieldsDescriptor* aFields)>;
  // "IndexOnAllFields": every field in field order, NULLs first, texts
  // ignoring case unless aCaseSensitive; large objects (BLOBs and byte
  // arrays) are left out with aSkipLargeObjects, else they raise
  // EqvSqlTableProxyException "Columns of large object type are not allowed
  // in contexts where ordering is required: %s.".
  static std::unique_ptr<TqvIndexDescriptor> IndexOnAllFieldsBuilder(TqvSqlContext* aContext, TqvFieldsDescriptor* aFields,
                                                                bool aCaseSensitive, bool aSkipLargeObjects);
  // An automatic join index: a private copy of the named columns plus
  // "$$REC#" (this table's reference number) indexed as aIndexName and kept
  // as a sort index, so that SetActiveIndex(aIndexName) makes SetRange and
  // FindMatching run over the copy and report this table's rows. False, and
  // nothing made, for four or more columns, when an index already starts
  // with the (first two) columns, or when a unique index covers the first
  // column. A name in use raises.
  bool CreateIndex(std::u16string_view aIndexName, const std::vector<std::u16string>& aColumnNames);
  // Orders a temporary table by aBuilder's index: added and made active
  // when its key fits the blocks (an index of the name present is only
  // made active), otherwise the records are put into the key's order in
  // place (the cursor then reads in storage order). Answers the code of a
  // refused index or sort; a failed index build raises; a proxy that is no
  // temporary table raises "Error setting sorting index".
  TqvErrorCode SetSortIndex(TqvSqlContext* aContext, const TqvSqlIndexBuilder& aBuilder, bool aCaseSensitive,
                            bool aSkipLargeObjects);
  // Adds aBuilder's index (case-sensitive, as SetSortIndex makes it) to an
  // empty temporary table before a fill, which then builds its keys from
  // the records as they are written (a bulk fill with deferred keys: at
  // its end, without a sort when the rows came in the key's order):
  // SetSortIndex afterwards finds it made. False, and nothing changed,
  // where SetSortIndex would order the records in place, the table holds a
  // record (or an old one pending), an index of the name is there, or the
  // index is refused.
  bool AddSortIndexBeforeFill(TqvSqlContext* aContext, const TqvSqlIndexBuilder& aBuilder);
  // A copy of every row with the index "#SORTINDEX" over the (first 64)
  // sortable columns, active.
  std::unique_ptr<TqvSqlTableProxy> CreateSortTableProxy(TqvSqlNode* aOwner);
  // The same through the contract.
  std::unique_ptr<IqvSqlTableProxy> CreateSortTable(TqvSqlNode* aOwner) override
  {
    return CreateSortTableProxy(aOwner);
  }
  // A copy keeping one row of each run of equal rows in the order of
  // IndexOnAllFields (the current order with aAlreadyOrdered). NULL equals
  // NULL here; texts compare ignoring case unless aCaseSensitive.
  std::unique_ptr<TqvSqlTableProxy> CreateDistinctCopy(TqvSqlContext* aContext, TqvSqlNode* aOwner,
                                                       bool aCaseSensitive, bool aCopyBlobsByValue,
                                                       bool aSkipLargeObjects, bool aAlreadyOrdered);
  // Sorts by IndexOnAllFields, then: does a row equal the row before it in
  // every column? A row holding a NULL never does.
  bool HasDuplicateRows(TqvSqlContext* aContext, bool aCaseSensitive);
  // TOP aCount START AT aStart: from the current position (before the
  // first row), rows aStart (counted from 1; 0 counts as 1) on, at most
  // aCount of them.
  std::unique_ptr<TqvSqlTableProxy> CreateLimitedCopy(TqvSqlNode* aOwner, int64_t aCount, int64_t aStart,
                                                      bool aCopyBlobsByValue);
  // Every row, the first aNewNames.size() columns renamed in order; owned
  // by this proxy's owner.
  std::unique_ptr<TqvSqlTableProxy> CreateRenamedCopy(const std::vector<std::u16string>& aNewNames);
  // A new table aTableName (a "#" name: a session temporary table) in the
  // database aDatabaseName (empty: this one) with this table's layout,
  // replacing a table of that name; with aStripIndicesAndReferences
  // without indices and references (a named table then gets the
  // "Sequential Access Index"); columns renamed from aNewNames,
  // descriptions cleared; the rows copied with aCopyData.
  void SaveAsTable(std::u16string_view aDatabaseName, std::u16string_view aTableName, bool aCopyData,
                   const std::vector<std::u16string>& aNewNames, bool aStripIndicesAndReferences);
  bool HasTempIndices() const noexcept { return !fSortIndices.empty(); }
  void FreeSortIndices();

  // ---- Live results (qvsqlProxiesLiveMapping.cpp)
  // Presents this proxy's cursor through a mapping cursor laid out as
  // aSelectList (plain columns by base-field name, computed columns by
  // expression), keeping the key fields of the active index as hidden
  // columns, with aFilterText (when not empty) as an SQL record filter on
  // the cursor. The mapping cursor then owns the cursor, and this proxy
  // the mapping cursor (see CloseCursor). A failure raises and leaves the
  // proxy as it was, apart from a filter already added.
  void CreateLiveCursorMapping(TqvSqlContext* aContext, std::u16string_view aFilterText,
                               const TqvSqlLiveColumnList& aSelectList);
  TqvServerMappingCursor* GetMappingCursor() const noexcept { return fMappingCursor; }
  TqvSqlLiveCursorMappingHandler* GetLiveMappingHandler() const noexcept;
  // What a caller that takes the result over receives: the mapping cursor
  // when there is one, else the cursor (beside CloseCursor in
  // qvsqlProxiesTable.cpp: the database proxy asks it of every kept result).
  TqvServerBaseCursor* GetResultCursor() const noexcept;

  // ---- The contract's forms
  void FindMatching(TqvSqlContext& aContext, bool aBackwards, const std::function<bool()>& aRow) override
  {
    FindMatching(aBackwards, true, aRow);
  }
  TqvSqlNode* GetCursorEventStatement() const override;

 protected:
  static void NoteRecordRead(const TqvSqlTableProxy& aProxy) noexcept
  {
    if (sRecordReadHook)
      sRecordReadHook(aProxy);
  }
  static inline TqvSqlRecordReadHook sRecordReadHook = nullptr;

  // A proxy without cursor and without columns, whose rows a subclass
  // computes (the system tables): it adds its own calculated columns.
  TqvSqlTableProxy(TqvSqlNode* aOwner, IqvSqlProxyDatabase* aDatabase, std::u16string_view aTableName);
  // Appends a column (a calculated one of such a proxy).
  int32_t AddFieldProxy(std::unique_ptr<TqvSqlFieldProxy> aField) { return fFields.Add(std::move(aField)); }

 private:
  struct TNotification {
    const void* Key;
    std::function<void()> Handler;
  };
  struct TSortIndex {
    std::u16string Name;
    std::unique_ptr<TqvSqlTableProxy> Proxy;
  };

  static void CursorEventTrampoline(void* aData, TqvServerBaseCursor* aCursor);
  void BindCursor();
  TqvIndexDescriptor* ActiveIndexDescriptor() const;
  TqvIndexDescriptor* IndexDescriptor(int32_t aNumber) const;
  int32_t TableIndexCount() const;
  TSortIndex* FindSortIndex(std::u16string_view aName) const;
  // Fills one bound of SetRange into aBuffer; false when it has none.
  bool FillBound(const std::vector<platform::Variant>& aValues, int32_t aCount, int32_t aPartialLength,
                 uint8_t* aBuffer);
  void FlushBulk();
  // One record through the cursor with aOptions; a changed auto-increment
  // value goes to the database proxy.
  TqvErrorCode InsertWithOptions(uint8_t aOptions);
  // Structure changes: a copy of the table's dictionary, a mapping by name
  // from the table to it, and the restructure (qvsqlProxiesTableStructure.cpp).
  class TStructureChange;
  TqvServerDatabase* ServerDatabase() const;
  TqvErrorCode RunRestructure(TqvDataDictionary* aNewDictionary, platform::TObject* aMapping);
  void LogCloseFailure(const std::exception_ptr& aError) noexcept;
  // The database proxy this proxy came from (qvsqlProxiesTableSort.cpp).
  TqvSqlDatabaseProxy& SqlDatabase() const;

  TqvSqlNode* fOwner;
  IqvSqlProxyDatabase* fDatabase;
  TqvServerBaseCursor* fCursor;
  TqvServerTableCursor* fTableCursor = nullptr;
  // The live result's mapping cursor over fCursor (which it owns).
  TqvServerMappingCursor* fMappingCursor = nullptr;
  TqvBaseRecordEngine* fRecordEngine = nullptr;
  TqvFieldsDescriptor* fFieldsDescriptor = nullptr;
  std::u16string fTableName;
  std::u16string fAlias;
  int32_t fRecordLength = 0;
  std::vector<uint8_t> fRecordStore;
  uint8_t* fRecord = nullptr;
  std::vector<uint8_t> fLowKey;
  // The targets fLowKey holds an equality key for (EqualKeyFrom); empty
  // once anything else writes it.
  std::vector<TqvSqlFieldProxy*> fLowKeyTargets;
  std::vector<uint8_t> fHighKey;
  std::u16string fActiveIndexName;
  bool fTemporary = false;
  bool fCursorNotOwned = false;
  bool fSystemTable = false;
  bool fNoCurrentRecord = true;
  int32_t fBufferPins = 0;
  bool fBulkMode = false;
  bool fOldRecordPending = false;
  std::vector<uint8_t> fOldRecord;
  TqvSqlRefNr fOldRefNr = 0;
  int32_t fBulkCount = 0;
  // Deferred keys asked for by BeginBulkInsert, until the first batch is
  // written.
  bool fBulkDeferKeys = false;
  // Whether the bulk mode holds records back (a table without BLOB
  // fields), and the held records, back to back.
  bool fBulkBuffered = false;
  std::vector<uint8_t> fBulkRecords;
  std::vector<TSortIndex> fSortIndices;
  TqvSqlTableProxy* fActiveSortProxy = nullptr;
  TqvSqlRefNr fExplicitRefNr = 0;
  TqvSqlRefNr fScanRefNr = 0;
  std::vector<TNotification> fFreeNotifications;
  // 0 unread, 1 strict, 2 not strict; while unread, the options stamp at
  // which the option was found unset (0: not asked yet).
  int8_t fStrictAssignment = 0;
  uint64_t fStrictUnsetStamp = 0;
  // Whether a column is a BLOB, found for this many columns (-1: not yet).
  int32_t fBlobCheckedFields = -1;
  bool fHasBlobField = false;
  TqvSQLFieldList fFields;
  // The cursor event may come from the thread that closes the table.
  mutable std::recursive_mutex fEventMutex;
  std::function<void()> fCursorEvent;
  TqvSqlNode* fCursorEventStatement = nullptr;
};

}  // namespace quill
