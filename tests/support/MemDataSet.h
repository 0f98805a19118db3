// An in-memory dataset for tests: TMemTable holds rows in the engine's
// record layout (a data dictionary's fields descriptor) with their BLOBs;
// TMemCursor is a cursor over it that answers the engine's error codes the
// way a server cursor does (8705 before the first, 8706 after the last,
// 8708 on a deleted record, 8709 without a current record, 8710 when a
// search finds nothing); TMemDataSet is a dataset of the dataset framework
// over such a cursor that implements the framework's hooks as the dataset
// layer's datasets do: the engine record in the record buffer followed by
// the bookmark, the calculated fields and the record info; field values
// through the field-type mappers; filters, Locate, Lookup and FindRecord
// through filter expressions the engine's filter engine evaluates; BLOB
// fields through streams over the table's BLOBs.
//
// Rows keep the order in which they were inserted (as a table read in
// storage order): a posted insert stands after every older row. Several
// datasets may share one table; each has its own cursor. Every hook can be
// logged (Log), and the table can be told to fail its next writes with a
// code (FailWrites).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dataset/qvdbConversion.h"
#include "engine/foundation/qvllTypes.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/DbDataSet.h"

namespace quill {
class TqvBaseFilterEngine;
class TqvDataDictionary;
class TqvFieldDescriptor;
class TqvFieldsDescriptor;
}  // namespace quill

namespace quill::test {

class TMemTable {
 public:
  TMemTable();
  ~TMemTable();
  TMemTable(const TMemTable&) = delete;
  TMemTable& operator=(const TMemTable&) = delete;

  TqvFieldsDescriptor* Fields() const;
  TqvFieldDescriptor* AddField(std::u16string_view aName, TqvFieldType aType, int32_t aUnits = 0,
                               int32_t aDecimals = 0, bool aRequired = false);
  int32_t RecordLength() const;

  struct TRow {
    uint64_t Seq = 0;
    std::vector<uint8_t> Data;
  };
  const std::vector<TRow>& Rows() const { return fRows; }
  // Adds a row in the table's layout, after all others.
  uint64_t AddRow(const uint8_t* aRecord);

  // The next aCount inserts, modifications and deletes answer aCode.
  void FailWrites(TqvErrorCode aCode, int32_t aCount)
  {
    fFailCode = aCode;
    fFailCount = aCount;
  }

  // BLOB storage: references from 1 up.
  uint64_t NewBlob();
  std::string* FindBlob(uint64_t aReference);
  size_t BlobCount() const { return fBlobs.size(); }

 private:
  friend class TMemCursor;
  // The row index of aSeq (rows are ordered by Seq), or the place it would
  // have.
  size_t LowerBound(uint64_t aSeq) const;
  // 0, or the injected failure.
  TqvErrorCode TakeFailure();

  std::unique_ptr<TqvDataDictionary> fDictionary;
  std::vector<TRow> fRows;
  std::map<uint64_t, std::string> fBlobs;
  uint64_t fNextSeq = 1;
  uint64_t fNextBlob = 1;
  TqvErrorCode fFailCode = 0;
  int32_t fFailCount = 0;
};

class TMemCursor {
 public:
  explicit TMemCursor(TMemTable& aTable);
  ~TMemCursor();
  TMemCursor(const TMemCursor&) = delete;
  TMemCursor& operator=(const TMemCursor&) = delete;

  void SetToBegin();
  void SetToEnd();
  // Read into aRecord (may be nullptr); the next and prior reads move.
  TqvErrorCode GetNext(uint8_t* aRecord);
  TqvErrorCode GetPrior(uint8_t* aRecord);
  TqvErrorCode GetCurrent(uint8_t* aRecord) const;
  // The current row's sequence number (its bookmark); 0 before the first
  // or after the last.
  uint64_t CurrentSeq() const;
  // Stands on the row of aSeq, or where it stood when it was deleted.
  void SetToSeq(uint64_t aSeq);

  // The new row goes last and becomes current.
  TqvErrorCode Insert(const uint8_t* aRecord);
  TqvErrorCode Modify(const uint8_t* aRecord);
  TqvErrorCode Delete();

  // Counting and numbering honour the active filters.
  int32_t RecordCount() const;
  // The 1-based number of the row aSeq among the accepted rows; -1 when it
  // is gone or not accepted.
  int32_t RecNoOf(uint64_t aSeq) const;
  TqvErrorCode SetRecNo(int32_t aRecNo);

  // Filters: a compiled expression (empty: none) and a callback, both
  // inactive until activated.
  void SetExpression(std::vector<uint8_t> aExpression);
  bool HasExpression() const { return fExpression != nullptr; }
  void SetCallback(std::function<bool(const uint8_t* aRecord)> aCallback) { fCallback = std::move(aCallback); }
  bool HasCallback() const { return static_cast<bool>(fCallback); }
  void SetFiltersActive(bool aActive) { fFiltersActive = aActive; }
  bool FiltersActive() const { return fFiltersActive; }
  // Stands on the first row (from the beginning, or from the end
  // backwards) that the expression and the active filters accept; 8710
  // when none does.
  TqvErrorCode Locate(const std::vector<uint8_t>& aExpression, bool aForward);

 private:
  enum class TPlace : uint8_t { Bof, Row, Eof };
  bool Accepts(const TMemTable::TRow& aRow) const;
  TqvErrorCode Step(uint8_t* aRecord, bool aForward);

  TMemTable& fTable;
  TPlace fPlace = TPlace::Bof;
  uint64_t fSeq = 0;
  TqvBaseFilterEngine* fExpression = nullptr;
  std::function<bool(const uint8_t*)> fCallback;
  bool fFiltersActive = false;
};

class TMemDataSet : public platform::TDataSet {
  QV_CLASS(TMemDataSet)
 public:
  explicit TMemDataSet(platform::TComponent* aOwner);
  ~TMemDataSet() override;

  // The table (set while closed).
  void SetTable(TMemTable* aTable);
  TMemTable* Table() const { return fTable; }
  TMemCursor* Cursor() const { return fCursor.get(); }

  // Receives one line per hook call ("InternalOpen", "GetRecord(next)=ok",
  // "DoBeforePost", ...) while set.
  std::vector<std::string>* Log = nullptr;

  bool Locate(std::u16string_view aKeyFields, const platform::Variant& aKeyValues,
              platform::TLocateOptions aOptions) override;
  platform::Variant Lookup(std::u16string_view aKeyFields, const platform::Variant& aKeyValues,
                           std::u16string_view aResultFields) override;
  bool FindRecord(bool aRestart, bool aGoForward) override;
  bool BookmarkValid(const platform::TBookmark& aBookmark) override;
  int32_t CompareBookmarks(const platform::TBookmark& aBookmark1, const platform::TBookmark& aBookmark2) override;
  platform::TStream* CreateBlobStream(platform::TField* aField, platform::TBlobStreamMode aMode) override;

  void SetFilterText(std::u16string_view aValue) override;
  void SetFiltered(bool aValue) override;
  void SetFilterOptions(platform::TFilterOptions aValue) override;
  void SetOnFilterRecord(platform::TFilterRecordEvent aValue) override;

  // Raises EqvDatabaseError for the dataset unless aCode is 0.
  void Check(TqvErrorCode aCode);

 protected:
  platform::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(platform::TRecordBuffer& aBuffer) override;
  platform::TGetResult GetRecord(platform::TRecordBuffer aBuffer, platform::TGetMode aGetMode,
                                 bool aDoCheck) override;
  uint32_t GetRecordSize() const override;
  void InternalInitRecord(platform::TRecordBuffer aBuffer) override;

  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return fCursor != nullptr; }
  void InternalInitFieldDefs() override;

  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(platform::TRecordBuffer aBuffer) override;
  void InternalGotoBookmark(const uint8_t* aBookmark) override;
  int32_t GetRecordCount() const override;
  int32_t GetRecNo() const override;
  void SetRecNoValue(int32_t aValue) override;

  void GetBookmarkData(platform::TRecordBuffer aBuffer, uint8_t* aData) const override;
  void SetBookmarkData(platform::TRecordBuffer aBuffer, const uint8_t* aData) override;
  platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer aBuffer) const override;
  void SetBookmarkFlag(platform::TRecordBuffer aBuffer, platform::TBookmarkFlag aFlag) override;

  void InternalEdit() override;
  void InternalInsert() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(platform::TRecordBuffer aBuffer, bool aAppend) override;
  void DoOnNewRecord() override;

  bool GetFieldData(const platform::TField* aField, void* aBuffer) const override;
  void SetFieldData(platform::TField* aField, const void* aBuffer) override;
  void ClearCalcFields(platform::TRecordBuffer aBuffer) override;

  void DoBeforeOpen() override;
  void DoAfterOpen() override;
  void DoBeforeClose() override;
  void DoAfterClose() override;
  void DoBeforeInsert() override;
  void DoAfterInsert() override;
  void DoBeforeEdit() override;
  void DoAfterEdit() override;
  void DoBeforePost() override;
  void DoAfterPost() override;
  void DoBeforeCancel() override;
  void DoAfterCancel() override;
  void DoBeforeDelete() override;
  void DoAfterDelete() override;
  void DoBeforeScroll() override;
  void DoAfterScroll() override;

 private:
  friend class TMemBlobStream;
  void Note(const char* aHook) const;
  // The buffer that field values are read from and written to in the
  // current state.
  uint8_t* ActiveRecordBuffer() const;
  void CreateFieldMappers();
  void FreeFieldMappers();
  // Rebuilds the cursor's expression filter from Filter and FilterOptions.
  void BuildExpressionFilter();
  void ApplyFilterChange();
  // Stores a new filter text or options (aStore(true); aStore(false)
  // stores the old value back when the new one is refused) and rebuilds
  // the filter.
  template <class Store>
  void ChangeFilter(Store aStore);
  // The expression "field = value [AND ...]" of a search.
  std::vector<uint8_t> SearchExpression(std::u16string_view aKeyFields, const platform::Variant& aKeyValues,
                                        platform::TLocateOptions aOptions) const;

  TMemTable* fTable = nullptr;
  std::unique_ptr<TMemCursor> fCursor;
  int32_t fRecordLength = 0;
  int32_t fCalcOffset = 0;
  int32_t fInfoOffset = 0;
  int32_t fBufferSize = 0;
  struct TMapper {
    TqvFieldConverter ToVcl;
    TqvFieldConverter FromVcl;
    TqvBaseVclFieldMapper* Object = nullptr;
  };
  std::vector<TMapper> fMappers;  // by field number - 1
  uint8_t* fFilterRecord = nullptr;
};

}  // namespace quill::test
