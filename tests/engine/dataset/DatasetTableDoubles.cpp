/*
 * Keeps tables in memory and lets datasets read and change them through a cursor that answers with
 * engine error codes. Rows sit in a vector in rising Seq order, since inserts only append, and a
 * cursor remembers just a place and a Seq, so it looks its row up again on each call and survives
 * deletions by other cursors. Range and filters meet in one visibility test that reads, counts and
 * searches share. A folder maps names to tables and opens cursors on them, while the dataset class
 * obtains its cursor from a factory. Cursors hold a reference to their table, which must outlive
 * them.
 */
#include "tests/engine/dataset/DatasetTableDoubles.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "platform/SysUtils.h"
#include "platform/Streams.h"
#include "platform/Variants.h"

namespace quill::test {

using namespace platform;

QV_IMPLEMENT_CLASS(TMemServerCursor, TTestCursor)
QV_IMPLEMENT_CLASS(TTableDataSet, TqvDataset)

namespace {


bool IsBlobType(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// The unsigned value of a field (revision), NULL as 0.
uint64_t FieldNumber(TqvFieldsDescriptor* aFields, int32_t aIndex, const uint8_t* aRecord)
{
  // Zeroed first, so bytes that a shorter field leaves unwritten hold no garbage.
  uint64_t value = 0;
  bool isNull = true;
  aFields->GetRecordFieldData(aIndex, aRecord, &value, isNull);
  return isNull ? 0 : value;
}

}  // namespace

// ---------------------------------------------------------------------------
// TMemServerTable

TMemServerTable::TMemServerTable() : fDictionary(qvNewItem<TqvDataDictionary>()) {}
TMemServerTable::~TMemServerTable() = default;

int32_t TMemServerTable::IndexID() const
{
  TqvMainIndicesDescriptor* indices = fDictionary->GetIndicesDescriptor();
  // A negative default index falls back to index 0 as long as the table has indices; -1 is left to
  // mean that there are none.
  return indices && indices->GetIndexCount() > 0 ? std::max(indices->GetDefaultIndex(), 0) : -1;
}

int32_t TMemServerTable::BookmarkSize() const
{
  return BookmarkSize(IndexID());
}

int32_t TMemServerTable::BookmarkSize(int32_t aIndex) const
{
  // Whatever the size, it has to be at least 8, because GetBookmark and SetToBookmark copy a
  // 64-bit row number to and from the start of the buffer.
  return aIndex < 0 ? 24 : fDictionary->GetBookmarkSize(aIndex);
}

TqvFieldsDescriptor* TMemServerTable::Fields() const
{
  return fDictionary->GetFieldsDescriptor();
}

void TMemServerTable::AssignDictionary(TqvDataDictionary* aDictionary)
{
  fDictionary->Assign(aDictionary);
  // A unique index's first key field stands for the unique key.
  KeyField = -1;
  // The search stops at the first index that qualifies. Only a key of exactly one field can be
  // recorded in KeyField, so a unique index over two fields leaves it at -1 and KeyTaken then
  // checks nothing.
  if (TqvMainIndicesDescriptor* indices = fDictionary->GetIndicesDescriptor())
    for (int32_t i = 0; i < indices->GetIndexCount() && KeyField < 0; ++i) {
      TqvIndexDescriptor* index = indices->GetIndex(i);
      auto* key = dynamic_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
      if (index->GetDuplicates() != TqvIndexDuplicates(2) && key && key->GetKeyFieldCount() == 1)
        KeyField = key->GetKeyField(0)->GetFieldNumber();
    }
}

// Changes the record layout, so add the fields before the first row: stored rows keep the length
// they were inserted with, and reads copy that length.
TqvFieldDescriptor* TMemServerTable::AddField(std::u16string_view aName, TqvFieldType aType, int32_t aUnits,
                                              bool aRequired)
{
  return Fields()->AddField(aName, u"", aType, aUnits, 0, aRequired);
}

int32_t TMemServerTable::RecordLength() const
{
  return Fields()->GetRecordLength();
}

// The result points into Rows, so an insert or erase invalidates it. Fetch it again after either
// instead of keeping it.
TMemServerTable::TRow* TMemServerTable::Find(uint64_t aSeq)
{
  for (TRow& row : Rows)
    if (row.Seq == aSeq)
      return &row;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TMemServerCursor

TMemServerCursor::TMemServerCursor(TTestDatabase* aDatabase, TMemServerTable& aTable, uint32_t aTimeout)
    : TTestCursor(aDatabase, aTimeout), fTable(aTable), fIndex(aTable.IndexID())
{
}

// Locks are plain cursor pointers in the rows. Left behind, they would block other cursors on
// behalf of an object that no longer exists.
TMemServerCursor::~TMemServerCursor()
{
  for (auto& row : fTable.Rows)
    if (row.LockedBy == this)
      row.LockedBy = nullptr;
}

TqvDataDictionary* TMemServerCursor::GetDictionary()
{
  return fTable.Dictionary();
}

TqvBaseTableDescriptor* TMemServerCursor::GetTableDescriptor()
{
  return fTable.Dictionary();
}

TqvErrorCode TMemServerCursor::SetToBegin()
{
  Note("SetToBegin");
  // fSeq is left as it was; it has meaning only while fPlace is Row.
  fPlace = TPlace::Bof;
  return 0;
}

TqvErrorCode TMemServerCursor::SetToEnd()
{
  Note("SetToEnd");
  fPlace = TPlace::Eof;
  return 0;
}

// Takes over the position only. Index, range and filters stay this cursor's own, so the other's
// row may be hidden here, in which case Current answers qvErrNoCurrRec.
TqvErrorCode TMemServerCursor::SetToCursor(TqvAbstractCursor* aOther)
{
  Note("SetToCursor");
  auto* other = As<TMemServerCursor>(aOther);
  // Both cursors must refer to the same table object, because a Seq means nothing in another
  // table.
  if (!other || &other->fTable != &fTable)
    return qvErrDifferentTables;
  fPlace = other->fPlace;
  fSeq = other->fSeq;
  return 0;
}

// Resolves the stored position to a row and checks its visibility anew on each call, so a filter
// or range changed in between takes effect at once. aRow is null whenever the result is not 0.
TqvErrorCode TMemServerCursor::Current(TMemServerTable::TRow*& aRow)
{
  aRow = nullptr;
  if (fPlace == TPlace::Bof)
    return qvErrBOF;
  if (fPlace == TPlace::Eof)
    return qvErrEOF;
  aRow = fTable.Find(fSeq);
  if (!aRow)
    return qvErrRecDeleted;
  if (!Visible(*aRow)) {
    aRow = nullptr;
    return qvErrNoCurrRec;
  }
  return 0;
}

TqvErrorCode TMemServerCursor::GetBookmark(uint8_t* aBuffer, int32_t aSize)
{
  Note("GetBookmark");
  // A larger buffer is accepted here, while SetToBookmark insists on the exact size.
  if (aSize < fTable.BookmarkSize(fIndex))
    return qvErrBookmarkMismatch;
  TMemServerTable::TRow* row;
  // A deleted row can still be bookmarked, since only its number is stored. Before the first row,
  // after the last or on a hidden row there is no bookmark.
  if (TqvErrorCode code = Current(row); code != 0 && code != qvErrRecDeleted)
    return code;
  // Clears the bytes behind the number, so two bookmarks of one row in buffers of equal size are
  // identical byte for byte.
  std::memset(aBuffer, 0, static_cast<size_t>(aSize));
  std::memcpy(aBuffer, &fSeq, 8);
  return 0;
}

// Comparing the numbers is enough because rows lie in Seq order: rows 3 and 7 give -1. Neither row
// has to exist any more.
TqvErrorCode TMemServerCursor::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                                int32_t& aResult)
{
  Note("CompareBookmarks");
  uint64_t a, b;
  std::memcpy(&a, aBookmark1, 8);
  std::memcpy(&b, aBookmark2, 8);
  aResult = a < b ? -1 : (a > b ? 1 : 0);
  return 0;
}

TqvErrorCode TMemServerCursor::SetToBookmark(const uint8_t* aBookmark, int32_t aSize)
{
  Note("SetToBookmark");
  // The size depends on the current index, so a bookmark taken before SwitchToIndex can be refused
  // afterwards.
  if (aSize != fTable.BookmarkSize(fIndex))
    return qvErrBookmarkMismatch;
  // Whether the row still exists is not checked here. A deleted one shows up as qvErrRecDeleted at
  // the next Current, while a step simply goes on from the gap.
  std::memcpy(&fSeq, aBookmark, 8);
  fPlace = TPlace::Row;
  return 0;
}

TqvErrorCode TMemServerCursor::BookmarkToVariant(const uint8_t* aBookmark, int32_t, Variant& aValue)
{
  Note("BookmarkToVariant");
  uint64_t seq;
  std::memcpy(&seq, aBookmark, 8);
  // Looks in the table directly rather than through Current, so the cursor does not move and a row
  // hidden by a filter still yields its key.
  TMemServerTable::TRow* row = fTable.Find(seq);
  if (!row)
    return qvErrRecDeleted;
  // The key of the double's index: the first two fields.
  Variant first, second;
  fTable.Fields()->GetRecordFieldValue(row->Data.data(), 0, first);
  fTable.Fields()->GetRecordFieldValue(row->Data.data(), 1, second);
  aValue = Variant::ArrayOf({first, second});
  return 0;
}

// Numbers count visible rows from 1. With aFlip they count from the end: the second of five
// visible rows is 2, or 5 - 2 + 1 = 4 when flipped. On an error aRecNo stays -1.
TqvErrorCode TMemServerCursor::GetRecNo(int32_t& aRecNo, bool aFlip)
{
  Note("GetRecNo");
  aRecNo = -1;
  TMemServerTable::TRow* row;
  if (TqvErrorCode code = Current(row))
    return code;
  int32_t number = 0, total = 0;
  for (const auto& r : fTable.Rows) {
    if (!Visible(r))
      continue;
    ++total;
    if (r.Seq == fSeq)
      number = total;
  }
  aRecNo = aFlip ? total - number + 1 : number;
  return 0;
}

TqvErrorCode TMemServerCursor::SetRecNo(int32_t aRecNo, bool aFlip)
{
  Note("SetRecNo");
  std::vector<uint64_t> visible;
  for (const auto& r : fTable.Rows)
    if (Visible(r))
      visible.push_back(r.Seq);
  int32_t count = static_cast<int32_t>(visible.size());
  if (aRecNo < 1 || aRecNo > count)
    return qvErrRecNotFound;
  // The inverse of GetRecNo: with five visible rows, number 4 flipped picks element 5 - 4 = 1, the
  // second row. A number out of range has already returned, leaving the position alone.
  fSeq = visible[static_cast<size_t>(aFlip ? count - aRecNo : aRecNo - 1)];
  fPlace = TPlace::Row;
  return 0;
}

TqvErrorCode TMemServerCursor::GetIndexID(int32_t& aNumber)
{
  aNumber = fIndex;
  return 0;
}

TqvErrorCode TMemServerCursor::SwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition)
{
  Note("SwitchToIndex");
  TqvMainIndicesDescriptor* indices = fTable.Dictionary()->GetIndicesDescriptor();
  // A name takes precedence over the number, which counts only when the name is empty. An unknown
  // name has to come back from IndexOfIndex as a negative number to be caught below.
  int32_t number = !indices ? -1 : aName.empty() ? aNumber : indices->IndexOfIndex(aName);
  if (!indices || number < 0 || number >= indices->GetIndexCount())
    return qvErrNoSuchIndex;
  // Bookmark sizes and range comparison follow fIndex. A range already set is not cleared and is
  // compared on the new index's key from here on.
  fIndex = number;
  if (!aKeepPosition)
    fPlace = TPlace::Bof;
  return 0;
}

// Locking a row again from the same cursor succeeds and is not counted, so one release frees it.
// The caller passes the conflict code because reads and modifies report a foreign lock
// differently.
TqvErrorCode TMemServerCursor::Lock(TMemServerTable::TRow& aRow, TqvErrorCode aConflict)
{
  if (aRow.LockedBy && aRow.LockedBy != this)
    return aConflict;
  aRow.LockedBy = this;
  return 0;
}

TqvErrorCode TMemServerCursor::RecordGet(uint8_t aLockType, uint8_t* aRecord)
{
  Note("RecordGet");
  TMemServerTable::TRow* row;
  if (TqvErrorCode code = Current(row))
    return code;
  // The lock is taken before the copy, so a refused lock leaves the caller's buffer untouched.
  // aRecord may be null to lock without reading.
  if (aLockType != 0)
    if (TqvErrorCode code = Lock(*row, qvErrLocked))
      return code;
  if (aRecord)
    std::memcpy(aRecord, row->Data.data(), row->Data.size());
  return 0;
}

size_t TMemServerCursor::NextIndex(bool aForward) const
{
  const auto& rows = fTable.Rows;
  if (fPlace != TPlace::Row)
    return fPlace == TPlace::Bof ? 0 : rows.size();
  // Works even if the current row is gone, but relies on Rows being sorted by Seq. With rows 1, 3,
  // 4 and fSeq 3, forward looks for 4 and gives index 2; backward looks for 3 and gives index 1,
  // which Step lowers to 0 before reading. With row 3 deleted both give index 1, leading to row 4
  // forward and row 1 backward.
  auto it = std::lower_bound(rows.begin(), rows.end(), aForward ? fSeq + 1 : fSeq,
                             [](const TMemServerTable::TRow& aRow, uint64_t aSeq) { return aRow.Seq < aSeq; });
  return static_cast<size_t>(it - rows.begin());
}

// The shared walk behind next, prior and batch reads. It changes position only when it finds a row
// or runs off the end; a time-out or a foreign lock leaves the cursor where it was, so the same
// call can be repeated.
TqvErrorCode TMemServerCursor::Step(uint8_t aLockType, uint8_t* aRecord, bool aForward)
{
  auto& rows = fTable.Rows;
  if (fPlace == (aForward ? TPlace::Eof : TPlace::Bof))
    return aForward ? qvErrEOF : qvErrBOF;
  // A filtered read that has looked longer than the filter time-out gives
  // up where it started.
  auto start = std::chrono::steady_clock::now();
  // Only active filter engines put the walk under the time limit. The Filter function and the
  // range hide rows without ever causing a time-out.
  bool timed = Filtering();
  size_t i = NextIndex(aForward);
  while (aForward ? i < rows.size() : i > 0) {
    TMemServerTable::TRow& row = aForward ? rows[i++] : rows[--i];
    if (!Visible(row)) {
      // The clock is checked only after a rejected row, so a match is returned however late it is
      // found.
      if (timed && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(fFilterTimeout))
        return qvErrFilterTimeout;
      continue;
    }
    // Tested before the position is stored; otherwise a failed read would already have moved onto
    // the locked row.
    if (aLockType != 0 && row.LockedBy && row.LockedBy != this)
      return qvErrLocked;
    fPlace = TPlace::Row;
    fSeq = row.Seq;
    if (aLockType != 0)
      row.LockedBy = this;
    if (aRecord)
      std::memcpy(aRecord, row.Data.data(), row.Data.size());
    return 0;
  }
  fPlace = aForward ? TPlace::Eof : TPlace::Bof;
  return aForward ? qvErrEOF : qvErrBOF;
}

TqvErrorCode TMemServerCursor::RecordGetNext(uint8_t aLockType, uint8_t* aRecord)
{
  Note("RecordGetNext");
  return Step(aLockType, aRecord, true);
}

TqvErrorCode TMemServerCursor::RecordGetPrior(uint8_t aLockType, uint8_t* aRecord)
{
  Note("RecordGetPrior");
  return Step(aLockType, aRecord, false);
}

// Looks for another row with the same key field. Two NULL keys count as duplicates, and other
// values are compared as raw field bytes, so text differing only in case is distinct. aExcept
// names the row being modified; an insert passes 0, which matches no row because numbering starts
// at 1.
bool TMemServerCursor::KeyTaken(const uint8_t* aRecord, uint64_t aExcept) const
{
  if (fTable.KeyField < 0)
    return false;
  TqvFieldsDescriptor* fields = fTable.Fields();
  TqvFieldDescriptor* key = fields->GetField(fTable.KeyField);
  size_t offset = static_cast<size_t>(key->GetOffset());
  size_t length = static_cast<size_t>(key->GetLength());
  bool isNull = fields->IsRecordFieldNull(fTable.KeyField, aRecord);
  for (const auto& row : fTable.Rows) {
    if (row.Seq == aExcept)
      continue;
    bool rowNull = fields->IsRecordFieldNull(fTable.KeyField, row.Data.data());
    if (rowNull == isNull && (isNull || std::memcmp(row.Data.data() + offset, aRecord + offset, length) == 0))
      return true;
  }
  return false;
}

TqvErrorCode TMemServerCursor::RecordInsert(uint8_t aLockType, uint8_t* aRecord)
{
  Note("RecordInsert");
  TqvFieldsDescriptor* fields = fTable.Fields();
  int32_t recRev = -1;
  if (fields->FindRecRevField(recRev)) {
    uint64_t zero = 0;
    // Written into the caller's buffer, so the caller sees the revision that is stored. A revision
    // that is already set is kept.
    if (fields->IsRecordFieldNull(recRev, aRecord))
      fields->SetRecordFieldData(recRev, aRecord, &zero);
  }
  if (KeyTaken(aRecord, 0))
    return qvErrKeyViol;
  // The number is drawn only after the key check, and numbers are never reused, so a bookmark of a
  // deleted row cannot land on a new one. Appending with a rising number is also what keeps Rows
  // sorted for NextIndex.
  TMemServerTable::TRow row{fTable.fNextSeq++, std::vector<uint8_t>(aRecord, aRecord + fTable.RecordLength()),
                            aLockType != 0 ? this : nullptr};
  fTable.Rows.push_back(std::move(row));
  // The cursor stands on the new row even if a filter or range hides it; Current then answers
  // qvErrNoCurrRec.
  fPlace = TPlace::Row;
  fSeq = fTable.Rows.back().Seq;
  return 0;
}

TqvErrorCode TMemServerCursor::RecordModify(uint8_t* aRecord, bool aReleaseLock)
{
  Note("RecordModify");
  TMemServerTable::TRow* row;
  if (TqvErrorCode code = Current(row))
    return code;
  // Remembers whether the lock is taken by this call alone. On failure only such a lock is
  // dropped, while one held from an earlier read survives for another attempt.
  bool newlyLocked = row->LockedBy == nullptr;
  if (TqvErrorCode code = Lock(*row, qvErrRecordLockFailed))
    return code;
  TqvErrorCode result = 0;
  TqvFieldsDescriptor* fields = fTable.Fields();
  int32_t recRev = -1;
  if (fields->FindRecRevField(recRev)) {
    uint64_t stored = FieldNumber(fields, recRev, row->Data.data());
    // An optimistic check: with a stored revision of 4, a record carrying 4 is written as 5, while
    // one carrying 3 was read before someone else's change and is refused.
    if (stored != FieldNumber(fields, recRev, aRecord)) {
      result = qvErrOptRecLockFailed;
    } else {
      uint64_t next = stored + 1;
      fields->SetRecordFieldData(recRev, aRecord, &next);
    }
  }
  // The row's own number is excepted, since an unchanged key would otherwise collide with itself.
  if (result == 0 && KeyTaken(aRecord, row->Seq))
    result = qvErrKeyViol;
  if (result == 0)
    std::memcpy(row->Data.data(), aRecord, row->Data.size());
  // After a success without aReleaseLock the row stays locked by this cursor, even if it was not
  // locked before.
  if ((result == 0 && aReleaseLock) || (result != 0 && newlyLocked))
    row->LockedBy = nullptr;
  return result;
}

TqvErrorCode TMemServerCursor::RecordDelete()
{
  Note("RecordDelete");
  TMemServerTable::TRow* row;
  if (TqvErrorCode code = Current(row))
    return code;
  if (row->LockedBy && row->LockedBy != this)
    return qvErrLocked;
  // Erasing moves the rows behind it, so row is invalid from here on. fSeq keeps the old number:
  // Current reports the deletion and Step continues with the neighbours.
  fTable.Rows.erase(fTable.Rows.begin() + (row - fTable.Rows.data()));
  return 0;
}

TqvErrorCode TMemServerCursor::RecordRelLock(bool aAll)
{
  Note("RecordRelLock");
  // Releasing all needs no current row, whereas a single release fails when there is none. A row
  // locked by another cursor is left alone without an error.
  if (aAll) {
    for (auto& row : fTable.Rows)
      if (row.LockedBy == this)
        row.LockedBy = nullptr;
    return 0;
  }
  TMemServerTable::TRow* row;
  if (TqvErrorCode code = Current(row))
    return code;
  if (row->LockedBy == this)
    row->LockedBy = nullptr;
  return 0;
}

// Fills the stream with a status, a count and then entries, each a length followed by the record,
// an optional bookmark and optional BLOB blocks. The status and count written first are
// placeholders that are overwritten once the loop has ended.
TqvErrorCode TMemServerCursor::RecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions,
                                                bool aForward, int32_t aMaxRecords, TStream* aStream)
{
  Note("RecordGetBatchEx");
  if (aMaxRecords < 1)
    aMaxRecords = 2147483647;
  const bool withBookmarks = (aOptions & qvBatchOption(gboBookmarks)) != 0;
  const bool withBlobs = (aOptions & qvBatchOption(gboBlobs)) != 0;
  TqvFieldsDescriptor* fields = fTable.Fields();
  const int32_t recordLength = fTable.RecordLength();
  aStream->SetSize(0);
  aStream->SetPosition(0);
  int32_t status = 0, count = 0;
  aStream->WriteBuffer(&status, 4);
  aStream->WriteBuffer(&count, 4);
  std::vector<uint8_t> entry;
  for (;;) {
    // The size is tested before each entry, so the last one may carry the stream beyond aMaxBytes.
    // The eight header bytes count too: a limit of 8 or less yields no records.
    if (aStream->Size() >= static_cast<int64_t>(aMaxBytes) || count >= aMaxRecords)
      break;
    int64_t start = aStream->Size();
    // The length leaves out its own four bytes: a record of 100 bytes with a 24-byte bookmark
    // gives 124.
    int32_t l0 = recordLength + (withBookmarks ? fTable.BookmarkSize(fIndex) : 0);
    entry.assign(static_cast<size_t>(l0), 0);
    aStream->SetPosition(start);
    aStream->WriteBuffer(&l0, 4);
    // Reads without locking and advances the cursor, so the next batch continues behind the last
    // record delivered. The record lands at the front of entry, with the bookmark's room behind
    // it.
    status = Step(0, entry.data(), aForward);
    if (status != 0) {
      // A failed step leaves the length field of the dropped entry.
      break;
    }
    // Must follow the step, as it bookmarks the row just read. It is the public method, so each
    // record also adds one to the GetBookmark call count.
    if (withBookmarks)
      GetBookmark(entry.data() + recordLength, fTable.BookmarkSize(fIndex));
    aStream->WriteBuffer(entry.data(), l0);
    int32_t length = l0;
    if (withBlobs) {
      for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
        if (!IsBlobType(fields->GetField(i)->GetType()) || fields->IsRecordFieldNull(i, entry.data()))
          continue;
        TqvBlobNr number = FieldNumber(fields, i, entry.data());
        auto blob = fTable.Blobs.find(number);
        if (blob == fTable.Blobs.end() || blob->second.empty()) {
          // A BLOB that is missing or empty is sent as NULL. Only the copy in entry changes, not
          // the table's row.
          fields->SetRecordFieldNull(i, entry.data(), true);
          continue;
        }
        // The offset is counted from the start of the stream and points at the BLOB's length
        // prefix. For a first entry with a 100-byte record and no bookmark, the length lies at 8,
        // the record at 12 and the first BLOB at 112; with 50 bytes of data the entry's length
        // grows to 100 + 4 + 50 = 154.
        uint64_t offset = static_cast<uint64_t>(aStream->Size());
        int32_t n = static_cast<int32_t>(blob->second.size());
        aStream->WriteBuffer(&n, 4);
        aStream->WriteBuffer(blob->second.data(), n);
        fields->SetRecordFieldData(i, entry.data(), &offset);
        length += 4 + n;
      }
      // The record's BLOB fields now hold offsets: write it again.
      aStream->SetPosition(start + 4);
      // Only the record part is rewritten, since the bookmark behind it has not changed.
      aStream->WriteBuffer(entry.data(), recordLength);
      aStream->SetPosition(aStream->Size());
    }
    if (length != l0) {
      // The length was written before the BLOB sizes were known and is corrected here; the
      // position then goes back to the end for the next entry.
      aStream->SetPosition(start);
      aStream->WriteBuffer(&length, 4);
      aStream->SetPosition(aStream->Size());
    }
    ++count;
  }
  aStream->SetPosition(0);
  aStream->WriteBuffer(&status, 4);
  aStream->WriteBuffer(&count, 4);
  // A time-out is the call's own result only if nothing was read. After at least one record the
  // call succeeds and the reason for stopping, such as qvErrEOF or the time-out, stands in the
  // stream's status.
  if (status == qvErrFilterTimeout && count == 0)
    return qvErrFilterTimeout;
  return 0;
}

TqvErrorCode TMemServerCursor::GetRecordCount(int32_t& aCount)
{
  Note("GetRecordCount");
  aCount = 0;
  for (const auto& row : fTable.Rows)
    aCount += Visible(row) ? 1 : 0;
  return 0;
}

TqvErrorCode TMemServerCursor::BlobCreate(int32_t, TqvBlobNr& aBlobNr)
{
  Note("BlobCreate");
  aBlobNr = fTable.fNextBlob++;
  // The lookup itself creates the empty entry. Without it the other BLOB calls would treat the new
  // number as deleted.
  fTable.Blobs[aBlobNr];
  return 0;
}

TqvErrorCode TMemServerCursor::BlobFreeIfEmpty(int32_t, TqvBlobNr aBlobNr)
{
  Note("BlobFreeIfEmpty");
  auto it = fTable.Blobs.find(aBlobNr);
  if (it == fTable.Blobs.end())
    return qvErrSegmentDeleted;
  if (!it->second.empty())
    return 0;
  fTable.Blobs.erase(it);
  // The non-zero code reports that the BLOB was removed and its number is no longer valid; 0 means
  // that it holds data and was kept.
  return qvErrBlobModified;
}

TqvErrorCode TMemServerCursor::BlobRead(int32_t, uint32_t aOffset, bool, TStream* aStream, uint32_t aLength,
                                        TqvBlobNr aBlobNr)
{
  Note("BlobRead");
  auto it = fTable.Blobs.find(aBlobNr);
  if (it == fTable.Blobs.end())
    return qvErrSegmentDeleted;
  // An offset equal to the size is allowed and reads nothing. The test also keeps the subtraction
  // below from wrapping around.
  if (aOffset > it->second.size())
    return qvErrBlobOffset;
  // Cuts the read at the end of the data: 10 bytes, offset 8 and length 5 give 2 bytes. A short
  // read is not an error.
  uint32_t n = std::min<uint32_t>(aLength, static_cast<uint32_t>(it->second.size()) - aOffset);
  aStream->WriteBuffer(it->second.data() + aOffset, static_cast<int32_t>(n));
  return 0;
}

TqvErrorCode TMemServerCursor::BlobWrite(int32_t, uint32_t aOffset, uint32_t aCount, const void* aBuffer,
                                         TqvBlobNr aBlobNr)
{
  Note("BlobWrite");
  // Recorded before any check, so refused writes appear in the list as well.
  fTable.BlobWrites.push_back(aCount);
  auto it = fTable.Blobs.find(aBlobNr);
  if (it == fTable.Blobs.end())
    return qvErrSegmentDeleted;
  // Writing may start right at the end, which appends, but not beyond it, so no gap can arise.
  if (aOffset > it->second.size())
    return qvErrBlobOffset;
  // A write only ever grows the BLOB: 10 bytes with offset 8 and count 5 become 13, while a write
  // in the middle keeps the tail. Shortening is left to BlobTruncate.
  if (it->second.size() < aOffset + aCount)
    it->second.resize(aOffset + aCount);
  std::memcpy(it->second.data() + aOffset, aBuffer, aCount);
  return 0;
}

TqvErrorCode TMemServerCursor::BlobTruncate(int32_t, uint32_t aLength, TqvBlobNr aBlobNr)
{
  Note("BlobTruncate");
  auto it = fTable.Blobs.find(aBlobNr);
  if (it == fTable.Blobs.end())
    return qvErrSegmentDeleted;
  // Refuses to lengthen, because resize would otherwise pad the BLOB with zero bytes.
  if (aLength > it->second.size())
    return qvErrBlobOffset;
  it->second.resize(aLength);
  return 0;
}

TqvErrorCode TMemServerCursor::BlobGetLength(int32_t, uint32_t& aLength, bool, TqvBlobNr aBlobNr)
{
  Note("BlobGetLength");
  aLength = 0;
  auto it = fTable.Blobs.find(aBlobNr);
  if (it == fTable.Blobs.end())
    return qvErrSegmentDeleted;
  aLength = static_cast<uint32_t>(it->second.size());
  return 0;
}

// ---------------------------------------------------------------------------
// TTableDataSet

void TTableDataSet::CreateServerCursor()
{
  TqvDatabase* database = Database();
  // Factory has to be set before the dataset is opened; without it, or without a server database,
  // no cursor is assigned.
  if (!database || !database->ServerDatabase() || !Factory)
    return;
  SetServerCursor(Factory(database->ServerDatabase(), static_cast<uint32_t>(GetEffectiveTimeout())));
}

}  // namespace quill::test

namespace quill::test {

// A row must pass the Filter function, the range and each active engine. An empty function, an
// open range and inactive engines hide nothing.
bool TMemServerCursor::Visible(const TMemServerTable::TRow& aRow) const
{
  if (Filter && !Filter(aRow.Data.data()))
    return false;
  if (!InRange(aRow.Data.data()))
    return false;
  for (const auto& engine : fFilters)
    if (engine->GetActive() && !engine->MatchRecord(aRow.Data.data()))
      return false;
  return true;
}

bool TMemServerCursor::Filtering() const
{
  for (const auto& engine : fFilters)
    if (engine->GetActive())
      return true;
  return false;
}

// Handles are compared by address and not dereferenced, so a null or unknown one simply yields
// qvErrNoSuchFilter.
TqvErrorCode TMemServerCursor::FindEngine(TqvBaseFilterEngine* aHandle, size_t& aIndex) const
{
  for (aIndex = 0; aIndex < fFilters.size(); ++aIndex)
    if (fFilters[aIndex].get() == aHandle)
      return 0;
  return qvErrNoSuchFilter;
}

TqvErrorCode TMemServerCursor::AddFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  Note("AddFilter");
  aHandle = nullptr;
  return RunOperation([&] {
    fFilters.emplace_back(TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, aDescriptor, this));
    // The handle is a borrowed pointer; fFilters owns the engine. Growth of the vector moves only
    // the owning pointers, so handles given out earlier stay valid until their filter is removed
    // or the cursor is freed.
    aHandle = fFilters.back().get();
  });
}

TqvErrorCode TMemServerCursor::SetFilterTimeout(uint32_t aTimeout)
{
  Note("SetFilterTimeout");
  // In milliseconds and measured afresh for each step, so a batch of many records may take longer
  // in total.
  fFilterTimeout = aTimeout;
  return 0;
}

TqvErrorCode TMemServerCursor::ActivateFilter(TqvBaseFilterEngine* aHandle)
{
  Note("ActivateFilter");
  size_t i;
  if (TqvErrorCode code = FindEngine(aHandle, i))
    return code;
  fFilters[i]->SetActive(true);
  return 0;
}

TqvErrorCode TMemServerCursor::DeactivateFilter(TqvBaseFilterEngine* aHandle)
{
  Note("DeactivateFilter");
  size_t i;
  if (TqvErrorCode code = FindEngine(aHandle, i))
    return code;
  fFilters[i]->SetActive(false);
  return 0;
}

TqvErrorCode TMemServerCursor::RemoveFilter(TqvBaseFilterEngine* aHandle)
{
  Note("RemoveFilter");
  if (!aHandle) {
    fFilters.clear();
    return 0;
  }
  size_t i;
  if (TqvErrorCode code = FindEngine(aHandle, i))
    return code;
  // Destroys the engine, after which the handle must not be used again.
  fFilters.erase(fFilters.begin() + static_cast<std::ptrdiff_t>(i));
  return 0;
}

TqvErrorCode TMemServerCursor::LocateRecord(TqvBaseFilterDescriptor* aRecordFilter, TqvBaseFilterDescriptor*,
                                            bool aForward)
{
  Note("LocateRecord");
  return RunOperation([&]() -> TqvErrorCode {
    // Belongs to this search alone and is freed when it ends; it never joins fFilters, so later
    // reads are not affected. Without a descriptor the next visible row is the match.
    std::unique_ptr<TqvBaseFilterEngine, platform::TFreeObject> engine;
    if (aRecordFilter) {
      engine.reset(TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, aRecordFilter, this));
      engine->SetActive(true);
    }
    // Like the engine on an index, the search goes on from the current
    // position and skips the current row: a dataset that wants the first
    // match sets the cursor to the beginning (or end) itself.
    auto& rows = fTable.Rows;
    size_t i = NextIndex(aForward);
    while (aForward ? i < rows.size() : i > 0) {
      const TMemServerTable::TRow& row = aForward ? rows[i++] : rows[--i];
      if (Visible(row) && (!engine || engine->MatchRecord(row.Data.data()))) {
        fPlace = TPlace::Row;
        fSeq = row.Seq;
        return 0;
      }
    }
    // A failed search does move the cursor, to the end it ran into, and unlike a step it reports
    // qvErrNoCurrRec. No time limit applies here.
    fPlace = aForward ? TPlace::Eof : TPlace::Bof;
    return qvErrNoCurrRec;
  });
}

}  // namespace quill::test

namespace quill::test {

TMemTableFolder::TEntry* TMemTableFolder::Find(std::u16string_view aTableName)
{
  // Names are upper-cased here and in TableCreate alike; an entry put into Tables directly needs
  // an upper-cased key to be found.
  auto it = Tables.find(platform::UpperCase(aTableName));
  return it == Tables.end() ? nullptr : &it->second;
}

TqvErrorCode TMemTableFolder::CursorOpen(TTestDatabase* aDatabase, TqvAbstractCursor*& aCursor,
                                         std::u16string_view aTableName, std::u16string_view aPassword,
                                         uint8_t aOpenMode, uint8_t, uint32_t aTimeout)
{
  aCursor = nullptr;
  TEntry* entry = Find(aTableName);
  if (!entry)
    return qvErrNoSuchTable;
  // The order of the checks decides which error a caller sees: damage hides a wrong password, and
  // a wrong password hides the read-only refusal. aCursor stays null for all of them.
  if (entry->Damage)
    return entry->Damage;
  if (entry->Password != aPassword)
    return qvErrInvalidPassword;
  if (entry->ReadOnly && aOpenMode != 0)
    return qvErrTableReadOnly;
  aCursor = platform::Create<TMemServerCursor>(aDatabase, *entry->Table, aTimeout);
  return 0;
}

TqvErrorCode TMemTableFolder::TableCreate(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TqvDataDictionary* aDictionary)
{
  TEntry entry;
  entry.Table = std::make_unique<TMemServerTable>();
  entry.Table->AssignDictionary(aDictionary);
  entry.Password = aPassword;
  // Replaces a table of the same name along with its password and flags and frees its rows, so no
  // cursor may still be open on it.
  Tables[platform::UpperCase(aTableName)] = std::move(entry);
  return 0;
}

TqvErrorCode TMemTableFolder::TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                               TqvDataDictionary* aDictionary)
{
  TEntry* entry = Find(aTableName);
  if (!entry)
    return qvErrNoSuchTable;
  if (entry->Damage)
    return entry->Damage;
  if (entry->Password != aPassword)
    return qvErrInvalidPassword;
  TMemServerTable& table = *entry->Table;
  // The old layout, kept while the rows are converted.
  TMemServerTable old;
  // The old dictionary has to be copied before the next line overwrites it, as the stored rows can
  // only be read through their old layout.
  old.AssignDictionary(table.Dictionary());
  table.AssignDictionary(aDictionary);
  TqvFieldsDescriptor* from = old.Fields();
  TqvFieldsDescriptor* to = table.Fields();
  std::unique_ptr<TqvDefaultValueHandler> defaults = TqvDefaultValueHandler::CreateForFields(to, 0, nullptr);
  if (!defaults)
    defaults = TqvDefaultValueHandler::CreateForFields(to, 1, nullptr);
  for (TMemServerTable::TRow& row : table.Rows) {
    std::vector<uint8_t> record(static_cast<size_t>(to->GetRecordLength()));
    to->InitRecord(record.data());
    for (int32_t i = 0; i < to->GetFieldCount(); ++i) {
      TqvFieldDescriptor* field = to->GetField(i);
      // Fields are matched by name, so they may change places. One without a counterpart in the
      // old layout keeps what InitRecord gave it.
      int32_t source = from->IndexOfField(field->GetName());
      if (source < 0)
        continue;
      TqvFieldDescriptor* oldField = from->GetField(source);
      if (oldField->GetFieldType() != field->GetFieldType() || oldField->GetLength() != field->GetLength() ||
          from->IsRecordFieldNull(source, row.Data.data()))
        continue;
      // Copying raw bytes is valid only because type and length were found equal; the offsets may
      // differ. The NULL flag is separate and must be cleared afterwards for the value to count.
      std::memcpy(record.data() + field->GetOffset(), row.Data.data() + oldField->GetOffset(),
                  static_cast<size_t>(field->GetLength()));
      to->SetRecordFieldNull(i, record.data(), false);
    }
    if (defaults && !RestructureLeavesNewFieldsNull)
      defaults->ApplyInsertDefaults(record.data());
    // Only the data is exchanged. Seq and lock stay, so bookmarks and cursor positions still lead
    // to the same rows.
    row.Data = std::move(record);
  }
  return 0;
}

TqvErrorCode TMemTableFolder::TableExists(std::u16string_view aTableName, std::u16string_view aPassword,
                                          bool& aExists)
{
  aExists = false;
  TEntry* entry = Find(aTableName);
  // A missing table is an answer rather than an error: the result is 0 with aExists false. Damage
  // or a wrong password is an error, also with aExists false.
  if (!entry)
    return 0;
  if (entry->Damage)
    return entry->Damage;
  if (entry->Password != aPassword)
    return qvErrInvalidPassword;
  aExists = true;
  return 0;
}

TqvErrorCode TMemServerCursor::SetRange(int32_t aStartFieldCount, int32_t aStartPartialLength, bool aEndInclusive,
                                        const uint8_t* aEndKey, bool, int32_t aEndPartialLength,
                                        int32_t aEndFieldCount, bool aStartInclusive, const uint8_t* aStartKey, bool)
{
  Note("SetRange");
  size_t length = static_cast<size_t>(fTable.RecordLength());
  auto bound = [length](const uint8_t* aKey, int32_t aFields, int32_t aPartial, bool aInclusive) {
    TBound b;
    // Keys are whole record images and are copied, so the caller may reuse its buffers. A null key
    // leaves Key empty, which makes that side of the range open.
    if (aKey)
      b.Key.assign(aKey, aKey + length);
    b.Fields = aFields;
    b.Partial = aPartial;
    b.Inclusive = aInclusive;
    return b;
  };
  fRangeStart = bound(aStartKey, aStartFieldCount, aStartPartialLength, aStartInclusive);
  fRangeEnd = bound(aEndKey, aEndFieldCount, aEndPartialLength, aEndInclusive);
  // Setting a range restarts the cursor before the first row, whereas ResetRange keeps the
  // position.
  fPlace = TPlace::Bof;
  return 0;
}

TqvErrorCode TMemServerCursor::ResetRange()
{
  Note("ResetRange");
  fRangeStart = {};
  fRangeEnd = {};
  return 0;
}

// Orders a row against a bound field by field, and the first difference decides. Without a
// compound key on the current index it returns 0, so rows then count as equal to the bound.
int TMemServerCursor::CompareKey(const uint8_t* aRow, const TBound& aBound) const
{
  TqvMainIndicesDescriptor* indices = fTable.Dictionary()->GetIndicesDescriptor();
  auto* key = indices && fIndex >= 0
                  ? dynamic_cast<TqvCompKeyDescriptor*>(indices->GetIndex(fIndex)->GetKeyDescriptor())
                  : nullptr;
  if (!key)
    return 0;
  // A partial length adds one field to the whole ones: Fields 1 and Partial 3 compare two fields,
  // the second as a prefix. The count is capped at the fields the key has.
  int32_t count = std::min(aBound.Fields + (aBound.Partial > 0 ? 1 : 0), key->GetKeyFieldCount());
  auto* self = const_cast<TMemServerCursor*>(this);
  for (int32_t i = 0; i < count; ++i) {
    TqvKeyFieldDescriptor* keyField = key->GetKeyField(i);
    platform::Variant a, b;
    self->GetRecordFieldValue(aRow, keyField->GetFieldNumber(), a);
    self->GetRecordFieldValue(aBound.Key.data(), keyField->GetFieldNumber(), b);
    int c;
    if (a.IsNull() || b.IsNull()) {
      // NULL sorts before any value, and two NULLs are equal.
      c = a.IsNull() == b.IsNull() ? 0 : (a.IsNull() ? -1 : 1);
    } else if (auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(keyField)) {
      std::u16string x = a.AsString(), y = b.AsString();
      if (text->GetIgnoreCase()) {
        x = platform::UpperCase(x);
        y = platform::UpperCase(y);
      }
      if (i == count - 1 && aBound.Partial > 0)
        x = x.substr(0, y.size());
      c = x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
    } else {
      double x = a.AsDouble(), y = b.AsDouble();
      c = x < y ? -1 : (x > y ? 1 : 0);
    }
    // Turns the result round so that a range follows index order: on a descending field, 5 against
    // a bound of 8 gives 1 and so lies after it. NULLs are turned round as well.
    if (!keyField->GetAscending())
      c = -c;
    if (c != 0)
      return c;
  }
  return 0;
}

bool TMemServerCursor::InRange(const uint8_t* aRow) const
{
  if (!fRangeStart.Key.empty()) {
    int c = CompareKey(aRow, fRangeStart);
    // On equality Inclusive decides: from 10 inclusive to 20 exclusive, 10 is inside and 20 is
    // not. If a bound names fewer fields than the key has, all rows sharing those fields count as
    // equal to it.
    if (c < 0 || (c == 0 && !fRangeStart.Inclusive))
      return false;
  }
  if (!fRangeEnd.Key.empty()) {
    int c = CompareKey(aRow, fRangeEnd);
    if (c > 0 || (c == 0 && !fRangeEnd.Inclusive))
      return false;
  }
  return true;
}

TqvErrorCode TMemServerCursor::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool, bool aForward,
                                               uint8_t* aRecord, const uint8_t* aKey, bool)
{
  Note("RecordGetForKey");
  TBound bound;
  bound.Key.assign(aKey, aKey + fTable.RecordLength());
  bound.Fields = aFieldCount;
  bound.Partial = aPartialLength;
  auto& rows = fTable.Rows;
  for (size_t n = 0; n < rows.size(); ++n) {
    // Begins at the first or last row whatever the current position, so repeating the call finds
    // the same row. If nothing matches, the position is unchanged.
    const TMemServerTable::TRow& row = aForward ? rows[n] : rows[rows.size() - 1 - n];
    if (Visible(row) && CompareKey(row.Data.data(), bound) == 0) {
      fPlace = TPlace::Row;
      fSeq = row.Seq;
      if (aRecord)
        std::memcpy(aRecord, row.Data.data(), row.Data.size());
      return 0;
    }
  }
  return qvErrRecNotFound;
}

TqvErrorCode TMemServerCursor::Clone(uint8_t, TqvAbstractCursor*& aCursor)
{
  Note("Clone");
  // The cast relies on the database being the TTestDatabase that the constructor was given. Locks
  // are not shared: a row locked by this cursor is locked against the clone too.
  auto* clone = platform::Create<TMemServerCursor>(static_cast<TTestDatabase*>(GetDatabase()), fTable, GetTimeout());
  clone->fIndex = fIndex;
  clone->fPlace = fPlace;
  clone->fSeq = fSeq;
  clone->fRangeStart = fRangeStart;
  clone->fRangeEnd = fRangeEnd;
  clone->fFilterTimeout = fFilterTimeout;
  for (const auto& engine : fFilters)
    clone->fFilters.emplace_back(engine->Clone(clone));
  aCursor = clone;
  return 0;
}

}  // namespace quill::test
