// A table cursor double for the dataset tests: TMemServerTable keeps the
// rows of one table in memory in the engine's record layout (in insertion
// order, as a table without index is read), with its BLOBs and its record
// locks; TMemServerCursor is a server cursor over it that answers as the
// table cursor does:
//   - positions: 8705 before the first, 8706 after the last, 8708 on a
//     record that was deleted, 8709 on one the cursor's filter hides;
//   - record locks (one per record, held by a cursor): a read with lock
//     type 2, or a delete, of a record another cursor holds answers 10241,
//     a modify 10258; a modify releases the lock when asked, RecordRelLock
//     releases it, freeing the cursor releases all of them;
//   - the record revision (a qvtRecRev field): NULL becomes 0 on insert, a
//     modify whose revision differs from the stored one answers 10259 and
//     otherwise stores revision + 1;
//   - a unique key field (KeyField): a duplicate answers 9729;
//   - record batches written byte for byte as the table cursor writes them
//     (status, count, entries of length, record, bookmark, BLOB blocks);
//   - BLOBs numbered from 1; an unknown number answers 15493;
//   - record filters as the table cursor keeps them: an engine per added
//     descriptor (inactive until activated, 10050 for an unknown handle,
//     RemoveFilter(nullptr) drops all), evaluated on every row a read
//     looks at; a read that has searched longer than the filter time-out
//     answers 15444 and stays where it was; LocateRecord searches on from
//     the current position (the current row skipped) with the record
//     filters and the search's own;
//   - a range on the current index's key fields (record images as keys,
//     text compared ignoring case as the key field says, a partial last
//     field as a prefix); rows outside are invisible. Index order itself is
//     not modelled: the rows stay in insertion order.
// The key of a bookmark (BookmarkToVariant) is the first two fields.
// Bookmarks have the size of the table's first index (the header alone
// without index); the row's sequence number stands in the first 8 bytes. Every call is counted by name in the table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/qvdbDataset.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "tests/engine/dataset/DatasetServerDoubles.h"
#include "tests/engine/server/ServerTestDoubles.h"

namespace quill {
class TqvDataDictionary;
class TqvFieldDescriptor;
class TqvFieldsDescriptor;
class TqvBaseFilterEngine;
class TqvBaseFilterDescriptor;
}  // namespace quill

namespace quill::test {

class TMemServerCursor;

class TMemServerTable {
 public:
  TMemServerTable();
  ~TMemServerTable();

  TqvDataDictionary* Dictionary() const { return fDictionary.get(); }
  TqvFieldsDescriptor* Fields() const;
  // Takes a copy of aDictionary (fields, indices and all).
  void AssignDictionary(TqvDataDictionary* aDictionary);
  TqvFieldDescriptor* AddField(std::u16string_view aName, TqvFieldType aType, int32_t aUnits = 0,
                               bool aRequired = false);
  int32_t RecordLength() const;
  // The default index (-1 without indices) and the size of its bookmarks
  // (or of index aIndex's).
  int32_t IndexID() const;
  int32_t BookmarkSize() const;
  int32_t BookmarkSize(int32_t aIndex) const;

  struct TRow {
    uint64_t Seq = 0;
    std::vector<uint8_t> Data;
    const TMemServerCursor* LockedBy = nullptr;
  };
  std::vector<TRow> Rows;
  std::map<TqvBlobNr, std::string> Blobs;
  // Field index of a unique key, -1 for none.
  int32_t KeyField = -1;
  // Server calls by operation name.
  std::map<std::string, int> Calls;
  // Byte counts of the BLOB writes.
  std::vector<uint32_t> BlobWrites;

  TRow* Find(uint64_t aSeq);
  int Count(const std::string& aName) const
  {
    auto it = Calls.find(aName);
    return it == Calls.end() ? 0 : it->second;
  }

 private:
  friend class TMemServerCursor;
  std::unique_ptr<TqvDataDictionary> fDictionary;
  uint64_t fNextSeq = 1;
  TqvBlobNr fNextBlob = 1;
};

class TMemServerCursor : public TTestCursor {
  QV_CLASS(TMemServerCursor)
 public:
  TMemServerCursor(TTestDatabase* aDatabase, TMemServerTable& aTable, uint32_t aTimeout);
  ~TMemServerCursor() override;

  TqvDataDictionary* GetDictionary() override;
  TqvBaseTableDescriptor* GetTableDescriptor() override;
  std::u16string GetTableName() override { return u"Mem"; }

  TqvErrorCode SetToBegin() override;
  TqvErrorCode SetToCursor(TqvAbstractCursor* aOther) override;
  TqvErrorCode SetToEnd() override;
  TqvErrorCode GetBookmark(uint8_t* aBuffer, int32_t aSize) override;
  TqvErrorCode CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t& aResult) override;
  TqvErrorCode SetToBookmark(const uint8_t* aBookmark, int32_t aSize) override;
  TqvErrorCode BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize, platform::Variant& aValue) override;
  TqvErrorCode GetRecNo(int32_t& aRecNo, bool aFlip) override;
  TqvErrorCode SetRecNo(int32_t aRecNo, bool aFlip) override;
  TqvErrorCode GetIndexID(int32_t& aNumber) override;
  // Any index of the table, found by name or number (9997 otherwise); the
  // rows keep their order (index order is not modelled).
  TqvErrorCode SwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition) override;
  TqvErrorCode RecordGet(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode RecordGetNext(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode RecordGetPrior(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode RecordInsert(uint8_t aLockType, uint8_t* aRecord) override;
  TqvErrorCode RecordModify(uint8_t* aRecord, bool aReleaseLock) override;
  TqvErrorCode RecordDelete() override;
  TqvErrorCode RecordRelLock(bool aAll) override;
  TqvErrorCode RecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions, bool aForward,
                                int32_t aMaxRecords, platform::TStream* aStream) override;
  TqvErrorCode GetRecordCount(int32_t& aCount) override;
  TqvErrorCode LocateRecord(TqvBaseFilterDescriptor* aRecordFilter, TqvBaseFilterDescriptor* aKeyFilter,
                            bool aForward) override;
  TqvErrorCode AddFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle) override;
  TqvErrorCode SetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive,
                        const uint8_t* aEndKey, bool aEndIsKey, int32_t aEndPartialLength, int32_t aEndFieldCount,
                        bool aStartInclusive, const uint8_t* aStartKey, bool aStartIsKey) override;
  TqvErrorCode ResetRange() override;
  // The first visible row (from the first, or backwards from the last)
  // whose key fields equal those of the record image aKey.
  TqvErrorCode RecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall, bool aForward,
                               uint8_t* aRecord, const uint8_t* aKey, bool aIsKey) override;
  // A cursor on the same table, index, position and range, with copies of
  // the record filters.
  TqvErrorCode Clone(uint8_t aOpenMode, TqvAbstractCursor*& aCursor) override;
  TqvErrorCode SetFilterTimeout(uint32_t aTimeout) override;
  TqvErrorCode ActivateFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode DeactivateFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode RemoveFilter(TqvBaseFilterEngine* aHandle) override;
  TqvErrorCode BlobCreate(int32_t aField, TqvBlobNr& aBlobNr) override;
  TqvErrorCode BlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobRead(int32_t aField, uint32_t aOffset, bool aCachedView, platform::TStream* aStream,
                        uint32_t aLength, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount, const void* aBuffer,
                         TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr) override;
  TqvErrorCode BlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView, TqvBlobNr aBlobNr) override;

  // Rows this filter rejects are invisible to the cursor.
  std::function<bool(const uint8_t* aRecord)> Filter;

 private:
  enum class TPlace : uint8_t { Bof, Row, Eof };
  bool Visible(const TMemServerTable::TRow& aRow) const;
  // Whether the record filters take time (at least one is active).
  bool Filtering() const;
  TqvErrorCode FindEngine(TqvBaseFilterEngine* aHandle, size_t& aIndex) const;
  // The current row: 0, or 8705 / 8706 / 8708 / 8709.
  TqvErrorCode Current(TMemServerTable::TRow*& aRow);
  // Where a walk from the position in direction aForward starts in the
  // rows (in Seq order): forward at the row of this index, backward at the
  // row before it. The current row itself is left out.
  size_t NextIndex(bool aForward) const;
  TqvErrorCode Step(uint8_t aLockType, uint8_t* aRecord, bool aForward);
  TqvErrorCode Lock(TMemServerTable::TRow& aRow, TqvErrorCode aConflict);
  bool KeyTaken(const uint8_t* aRecord, uint64_t aExcept) const;
  void Note(const char* aName) { ++fTable.Calls[aName]; }

  TMemServerTable& fTable;
  std::vector<std::unique_ptr<TqvBaseFilterEngine, platform::TFreeObject>> fFilters;
  uint32_t fFilterTimeout = 500;
  int32_t fIndex = -1;
  struct TBound {
    std::vector<uint8_t> Key;  // empty: open
    int32_t Fields = 0;
    int32_t Partial = 0;
    bool Inclusive = true;
  };
  TBound fRangeStart, fRangeEnd;
  // aRow against aBound on the current index's key: < 0, 0, > 0.
  int CompareKey(const uint8_t* aRow, const TBound& aBound) const;
  bool InRange(const uint8_t* aRow) const;
  TPlace fPlace = TPlace::Bof;
  uint64_t fSeq = 0;
};

// A database folder of memory tables (see ITableFolder): names ignore
// letter case; a table answers 10015 to a wrong password, a read-only one
// refuses read-write cursors with 10763, a damaged one answers its Damage
// code to everything.
class TMemTableFolder : public ITableFolder {
 public:
  struct TEntry {
    std::unique_ptr<TMemServerTable> Table;
    std::u16string Password;
    bool ReadOnly = false;
    TqvErrorCode Damage = 0;
  };
  TqvErrorCode CursorOpen(TTestDatabase* aDatabase, TqvAbstractCursor*& aCursor, std::u16string_view aTableName,
                          std::u16string_view aPassword, uint8_t aOpenMode, uint8_t aShareMode,
                          uint32_t aTimeout) override;
  TqvErrorCode TableCreate(std::u16string_view aTableName, std::u16string_view aPassword,
                           TqvDataDictionary* aDictionary) override;
  TqvErrorCode TableExists(std::u16string_view aTableName, std::u16string_view aPassword, bool& aExists) override;
  // 10024 for a missing table; fields of equal name, type and length keep
  // their values, every other field starts NULL and gets its constant
  // insert default.
  TqvErrorCode TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                TqvDataDictionary* aDictionary) override;
  // nullptr when there is no such table.
  TEntry* Find(std::u16string_view aTableName);

  std::map<std::u16string, TEntry> Tables;  // by upper-cased name
  // A restructure leaves new fields NULL (defaults not applied to copied
  // rows), as a record copy through a bulk path may.
  bool RestructureLeavesNewFieldsNull = false;
};

// A dataset of the tests: its server cursor comes from Factory, given the
// server database of its database and its effective time-out (a memory cursor here; a table cursor
// opened with CursorOpen on a real table).
class TTableDataSet : public TqvDataset {
  QV_CLASS(TTableDataSet)
 public:
  using TqvDataset::TqvDataset;
  bool GetCanModify() const override { return true; }
  std::function<TqvAbstractCursor*(TqvAbstractDatabase* aDatabase, uint32_t aTimeout)> Factory;

  using TqvDataset::ActiveBuffer;
  using TqvDataset::RecordBufferSize;

 protected:
  void CreateServerCursor() override;
};

}  // namespace quill::test
