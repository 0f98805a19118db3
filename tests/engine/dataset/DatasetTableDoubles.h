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
//   - BLOBs numbered from 1; an unknown number answers 15493.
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
#include "tests/engine/server/ServerTestDoubles.h"

namespace quill {
class TqvDataDictionary;
class TqvFieldDescriptor;
class TqvFieldsDescriptor;
}  // namespace quill

namespace quill::test {

class TMemServerCursor;

class TMemServerTable {
 public:
  TMemServerTable();
  ~TMemServerTable();

  TqvDataDictionary* Dictionary() const { return fDictionary.get(); }
  TqvFieldsDescriptor* Fields() const;
  TqvFieldDescriptor* AddField(std::u16string_view aName, TqvFieldType aType, int32_t aUnits = 0,
                               bool aRequired = false);
  int32_t RecordLength() const;
  // The current index (0, the table's first, or -1 without) and the size of
  // its bookmarks.
  int32_t IndexID() const;
  int32_t BookmarkSize() const;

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
  // The RecordGetNext after FailNextAfter more successful ones answers
  // FailNextCode (a wrapper cursor failing mid-scroll); -1: never.
  int32_t FailNextAfter = -1;
  TqvErrorCode FailNextCode = 0;
  // The next FilterTimeouts reads of the next or prior record, or batches,
  // answer 15444 (a filter that ran out of time) without moving.
  int32_t FilterTimeouts = 0;
  // Called with every batch stream written (to damage it).
  std::function<void(platform::TStream* aStream)> DamageBatch;
  // Answered by CompareBookmarks when not 0.
  TqvErrorCode CompareCode = 0;

 private:
  enum class TPlace : uint8_t { Bof, Row, Eof };
  bool Visible(const TMemServerTable::TRow& aRow) const { return !Filter || Filter(aRow.Data.data()); }
  // The current row: 0, or 8705 / 8706 / 8708 / 8709.
  TqvErrorCode Current(TMemServerTable::TRow*& aRow);
  TqvErrorCode Step(uint8_t aLockType, uint8_t* aRecord, bool aForward);
  TqvErrorCode Lock(TMemServerTable::TRow& aRow, TqvErrorCode aConflict);
  bool KeyTaken(const uint8_t* aRecord, uint64_t aExcept) const;
  void Note(const char* aName) { ++fTable.Calls[aName]; }

  TMemServerTable& fTable;
  TPlace fPlace = TPlace::Bof;
  uint64_t fSeq = 0;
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
