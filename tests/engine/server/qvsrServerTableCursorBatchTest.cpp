// The table cursor's bulk operations on real tables: batch reads byte for
// byte, insert batches (round trip and damaged streams), copies, bulk
// deletes and record counts against a model of the rows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/server/qvsrServerRestructure.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/RecordTableSupport.h"
#include "tests/engine/server/RestructureTestSupport.h"
#include "tests/engine/server/TableCursorFixture.h"

namespace quill::test {
namespace qvsrServerTableCursorBatch_test {
namespace {

using TBytes = std::vector<uint8_t>;

constexpr int32_t kMemo = 2;
// The cursor table's record: Nr at 0 (4 bytes), Name at 4 (21 bytes), Memo
// at 25 (8 bytes), padding to 36, the null bitmap at 36 (bit 0 Nr, bit 1
// Name, bit 2 Memo; a record made by InitRecord keeps the unused bits 3 to 7
// of the bitmap's first byte set).
constexpr int32_t kRecordLength = 40;

void PutInt32(TBytes& aBytes, int32_t aValue)
{
  uint8_t data[4];
  qvStoreInt32(data, aValue);
  aBytes.insert(aBytes.end(), data, data + 4);
}

// A record of the cursor table written by hand from the layout above;
// aMemo is the 8-byte value of the Memo field (NULL without one).
TBytes HandRecord(int32_t aNr, const std::string& aName, std::optional<uint64_t> aMemo)
{
  TBytes record(kRecordLength, 0);
  qvStoreInt32(record.data(), aNr);
  std::memcpy(record.data() + 4, aName.data(), aName.size());
  uint32_t nulls = 0xF8;
  if (aMemo)
    qvStoreInt64(record.data() + 25, int64_t(*aMemo));
  else
    nulls |= 4;
  qvStoreUInt32(record.data() + 36, nulls);
  return record;
}

TBytes StreamBytes(platform::TStream& aStream)
{
  TBytes bytes(size_t(aStream.Size()));
  aStream.SetPosition(0);
  if (!bytes.empty())
    aStream.ReadBuffer(bytes.data(), int32_t(bytes.size()));
  return bytes;
}

// Where two byte strings first differ (their common length when one is a
// prefix of the other, -1 when equal), for readable failures.
int64_t FirstDifference(const TBytes& aA, const TBytes& aB)
{
  if (aA == aB)
    return -1;
  const auto [a, b] = std::mismatch(aA.begin(), aA.end(), aB.begin(), aB.end());
  return a - aA.begin();
}

bool OddNr(uint32_t, const uint8_t* aRecord)
{
  return (qvLoadInt32(aRecord) & 1) != 0;
}

class TableCursorBatchTest : public TableCursorTest {
 protected:
  // A BLOB of the table with aBytes, written through aCursor.
  TqvBlobNr NewBlob(TqvServerTableCursor* aCursor, const TBytes& aBytes)
  {
    TqvBlobNr blobNr = 0;
    EXPECT_EQ(aCursor->BlobCreate(kMemo, blobNr), 0);
    if (!aBytes.empty())
      EXPECT_EQ(aCursor->BlobWrite(kMemo, 0, uint32_t(aBytes.size()), aBytes.data(), blobNr), 0);
    return blobNr;
  }
  TBytes BlobBytes(TqvServerTableCursor* aCursor, TqvBlobNr aBlobNr)
  {
    uint32_t length = 0;
    EXPECT_EQ(aCursor->BlobGetLength(kMemo, length, false, aBlobNr), 0);
    platform::TMemoryStream stream;
    EXPECT_EQ(aCursor->BlobRead(kMemo, 0, false, &stream, length, aBlobNr), 0);
    return StreamBytes(stream);
  }
  // Inserts a row through the cursor; aMemo (when given) becomes its BLOB.
  // Answers the BLOB number (0 without).
  TqvBlobNr Insert(TqvServerTableCursor* aCursor, const TCursorRow& aRow, std::optional<TBytes> aMemo)
  {
    TBytes record = Record(aRow);
    TqvBlobNr blobNr = 0;
    if (aMemo) {
      blobNr = NewBlob(aCursor, *aMemo);
      fTable->GetDictionary()->GetFieldsDescriptor()->SetRecordFieldData(kMemo, record.data(), &blobNr);
    }
    EXPECT_EQ(aCursor->RecordInsert(0, record.data()), 0);
    return blobNr;
  }
  // Rows of the cursor's table read through a fresh cursor on ByNr, with
  // the Memo's bytes (std::nullopt for NULL).
  struct TFullRow {
    int32_t Nr;
    std::u16string Name;
    std::optional<TBytes> Memo;
    bool operator==(const TFullRow&) const = default;
  };
  std::vector<TFullRow> ReadAll(TqvServerTableCursor* aCursor)
  {
    std::vector<TFullRow> rows;
    TBytes record(kRecordLength);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    TqvFieldsDescriptor* fields = aCursor->GetTable()->GetDescriptor()->GetFieldsDescriptor();
    while (aCursor->RecordGetNext(0, record.data()) == 0) {
      const TCursorRow row = RowOf(record.data());
      TFullRow full{row.Nr, row.Name, std::nullopt};
      if (!fields->IsRecordFieldNull(kMemo, record.data())) {
        TqvBlobNr blobNr = 0;
        bool isNull = false;
        fields->GetRecordFieldData(kMemo, record.data(), &blobNr, isNull);
        full.Memo = BlobBytes(aCursor, blobNr);
      }
      rows.push_back(full);
    }
    return rows;
  }
  // A second table of the cursor table's layout and a cursor on it.
  TqvServerTableCursor* OpenOther(std::u16string_view aName, TqvDataDictionary* aDictionary = nullptr)
  {
    TqvItemPtr<TqvServerDataDict> own;
    if (!aDictionary) {
      own = CursorTableDictionary();
      aDictionary = own.get();
    }
    EXPECT_EQ(fFolder->TableCreate(false, aName, qvTableKindFiles, aDictionary, 0, u""), 0);
    fOthers.push_back(OpenTestTable(*fFolder, aName));
    TqvServerTableCursor* cursor = TqvServerTableCursor::Create(fDatabase, false, true, true, 0, fOthers.back().get());
    fCursors.push_back(cursor);
    return cursor;
  }
  void TearDown() override
  {
    // The cursors go before the other tables, those before the engine.
    for (auto it = fCursors.rbegin(); it != fCursors.rend(); ++it)
      (*it)->Free();
    fCursors.clear();
    fOthers.clear();
    TableCursorTest::TearDown();
  }

  // Tables opened besides the fixture's (freed after the cursors).
  std::vector<TRootTablePtr> fOthers;
};

// ---------------------------------------------------------------------------
// Batch reads

TEST_F(TableCursorBatchTest, BatchReadsGiveTheStreamByteForByte)
{
  CreateTable();
  TqvServerTableCursor* cursor = OpenCursor();
  const TqvBlobNr xyz = Insert(cursor, {1, u"a"}, TBytes{'x', 'y', 'z'});
  const TqvBlobNr empty = Insert(cursor, {2, u"b"}, TBytes{});
  Insert(cursor, {3, u"c"}, std::nullopt);
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  ASSERT_EQ(RecordLength(), kRecordLength);

  // The bookmarks of the three records, as the cursor gives them.
  int32_t bookmarkSize = 0;
  ASSERT_EQ(cursor->DoGetBookmarkSize(bookmarkSize), 0);
  ASSERT_GT(bookmarkSize, 0);
  std::vector<TBytes> bookmarks;
  ASSERT_EQ(cursor->SetToBegin(), 0);
  while (cursor->RecordGetNext(0, nullptr) == 0) {
    bookmarks.emplace_back(size_t(bookmarkSize));
    ASSERT_EQ(cursor->GetBookmark(bookmarks.back().data(), bookmarkSize), 0);
  }
  ASSERT_EQ(bookmarks.size(), 3u);

  struct TCase {
    const char* Name;
    TqvRecordGetBatchExOptions Options;
  } const cases[] = {
      {"plain", 0},
      {"bookmarks", qvBatchOption(gboBookmarks)},
      {"blobs", qvBatchOption(gboBlobs)},
      {"blobs and bookmarks", TqvRecordGetBatchExOptions(qvBatchOption(gboBlobs) | qvBatchOption(gboBookmarks))},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool withBookmarks = c.Options & qvBatchOption(gboBookmarks);
    const bool withBlobs = c.Options & qvBatchOption(gboBlobs);
    const int32_t b = withBookmarks ? bookmarkSize : 0;
    TBytes expected;
    PutInt32(expected, qvErrEOF);
    PutInt32(expected, 3);
    // Nr 1: with BLOBs its block follows the record (and bookmark) and the
    // field holds the block's offset.
    const int32_t block = 8 + 4 + kRecordLength + b;
    PutInt32(expected, kRecordLength + b + (withBlobs ? 4 + 3 : 0));
    TBytes one = HandRecord(1, "a", withBlobs ? uint64_t(block) : xyz);
    expected.insert(expected.end(), one.begin(), one.end());
    if (withBookmarks)
      expected.insert(expected.end(), bookmarks[0].begin(), bookmarks[0].end());
    if (withBlobs) {
      PutInt32(expected, 3);
      expected.insert(expected.end(), {'x', 'y', 'z'});
    }
    // Nr 2: an empty BLOB arrives NULL with gboBlobs.
    PutInt32(expected, kRecordLength + b);
    TBytes two = HandRecord(2, "b", withBlobs ? std::nullopt : std::optional<uint64_t>(empty));
    expected.insert(expected.end(), two.begin(), two.end());
    if (withBookmarks)
      expected.insert(expected.end(), bookmarks[1].begin(), bookmarks[1].end());
    // Nr 3: Memo NULL.
    PutInt32(expected, kRecordLength + b);
    TBytes three = HandRecord(3, "c", std::nullopt);
    expected.insert(expected.end(), three.begin(), three.end());
    if (withBookmarks)
      expected.insert(expected.end(), bookmarks[2].begin(), bookmarks[2].end());
    // The entry begun after the last record: its length field stays.
    PutInt32(expected, kRecordLength + b);

    ASSERT_EQ(cursor->SetToBegin(), 0);
    TqvMemoryStream stream;
    ASSERT_EQ(cursor->RecordGetBatchEx(INT32_MAX, c.Options, true, 0, &stream), 0);
    const TBytes got = StreamBytes(stream);
    EXPECT_EQ(FirstDifference(got, expected), -1) << "sizes " << got.size() << " and " << expected.size();

    // At the end: status 8706, no entry, result 0.
    ASSERT_EQ(cursor->RecordGetBatchEx(INT32_MAX, c.Options, true, 0, &stream), 0);
    TBytes atEnd;
    PutInt32(atEnd, qvErrEOF);
    PutInt32(atEnd, 0);
    PutInt32(atEnd, kRecordLength + b);
    EXPECT_EQ(StreamBytes(stream), atEnd);
  }
}

// A caller that seals the bookmarks it keeps may take those of batches, key
// searches and inserts with their checksum open: such a bookmark is refused
// until it is sealed, and sealed it is the cursor's own, byte for byte.
TEST_F(TableCursorBatchTest, OpenBookmarksAreRefusedUntilSealedAndThenTheCursorsOwn)
{
  CreateTable();
  TqvServerTableCursor* cursor = OpenCursor();
  Insert(cursor, {1, u"a"}, std::nullopt);
  Insert(cursor, {2, u"b"}, std::nullopt);
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  int32_t size = 0;
  ASSERT_EQ(cursor->DoGetBookmarkSize(size), 0);

  // Each call leaves the cursor on the record whose bookmark it handed out;
  // aRound tells the calls of a case apart (an insert takes a new key).
  struct TCase {
    const char* Name;
    std::function<TBytes(int32_t aRound)> Hand;
  } const cases[] = {
      {"batch",
       [&](int32_t) {
         EXPECT_EQ(cursor->SetToBegin(), 0);
         TqvMemoryStream stream;
         EXPECT_EQ(cursor->RecordGetBatchEx(INT32_MAX, qvBatchOption(gboBookmarks), true, 1, &stream), 0);
         // Status, count, the entry's length, its record, its bookmark.
         const TBytes bytes = StreamBytes(stream);
         const size_t at = 12 + size_t(kRecordLength);
         return bytes.size() < at + size_t(size) ? TBytes{} : TBytes(bytes.begin() + at, bytes.begin() + at + size);
       }},
      {"key search",
       [&](int32_t) {
         TBytes record = Record({2, u""});
         TBytes bookmark(size_t(size), 0);
         TqvErrorCode code = -1;
         EXPECT_EQ(cursor->RecordGetForKeyWithBookmark(1, 0, true, true, record.data(), record.data(), false,
                                                       bookmark.data(), size, code),
                   0);
         EXPECT_EQ(code, 0);
         return bookmark;
       }},
      {"insert",
       [&](int32_t aRound) {
         TBytes record = Record({10 + aRound, u"c"});
         TBytes bookmark(size_t(size), 0);
         TqvErrorCode code = -1;
         EXPECT_EQ(cursor->RecordInsertWithBookmark(0, record.data(), bookmark.data(), size, code), 0);
         EXPECT_EQ(code, 0);
         return bookmark;
       }},
  };
  int32_t round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor->LeaveBookmarksOpen(true);
    TBytes open = c.Hand(++round);
    cursor->LeaveBookmarksOpen(false);
    TBytes own(size_t(size), 0);
    ASSERT_EQ(cursor->GetBookmark(own.data(), size), 0);
    ASSERT_EQ(open.size(), own.size());
    EXPECT_NE(open, own);
    EXPECT_EQ(cursor->SetToBookmark(open.data(), size), qvErrBookmarkMismatch);
    cursor->SealBookmark(open.data(), size);
    EXPECT_EQ(open, own);
    EXPECT_EQ(cursor->SetToBookmark(open.data(), size), 0);
    // A sealed bookmark stays as it is; without the request the call hands
    // sealed ones.
    cursor->SealBookmark(own.data(), size);
    EXPECT_EQ(open, own);
    const TBytes sealed = c.Hand(++round);
    ASSERT_EQ(cursor->GetBookmark(own.data(), size), 0);
    EXPECT_EQ(sealed, own);
  }
}

TEST_F(TableCursorBatchTest, BatchLimitsAndDirection)
{
  CreateTable();
  Fill({{1, u"a"}, {2, u"b"}, {3, u"c"}, {4, u"d"}});
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  const auto nrs = [&](const TBytes& aStream, int32_t& aStatus) {
    aStatus = qvLoadInt32(aStream.data());
    std::vector<int32_t> result;
    size_t entry = 8;
    for (int32_t i = 0; i < qvLoadInt32(aStream.data() + 4); ++i) {
      result.push_back(qvLoadInt32(aStream.data() + entry + 4));
      entry += 4 + size_t(qvLoadInt32(aStream.data() + entry));
    }
    return result;
  };
  struct TCase {
    const char* Name;
    int32_t MaxBytes;
    int32_t MaxRecords;
    bool Forward;
    std::vector<int32_t> Nrs;
    int32_t Status;
  } const cases[] = {
      {"max bytes below one record gives one entry", 9, 0, true, {1}, 0},
      {"max bytes of two entries", 8 + 2 * (4 + kRecordLength), -1, true, {1, 2}, 0},
      {"max records", INT32_MAX, 3, true, {1, 2, 3}, 0},
      {"max bytes within the header", 8, 0, true, {}, 0},
      {"backward from the end", INT32_MAX, 0, false, {4, 3, 2, 1}, qvErrBOF},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(c.Forward ? cursor->SetToBegin() : cursor->SetToEnd(), 0);
    TqvMemoryStream stream;
    ASSERT_EQ(cursor->RecordGetBatchEx(c.MaxBytes, 0, c.Forward, c.MaxRecords, &stream), 0);
    int32_t status = -1;
    EXPECT_EQ(nrs(StreamBytes(stream), status), c.Nrs);
    EXPECT_EQ(status, c.Status);
  }
  // A batch goes on where the last one stopped.
  ASSERT_EQ(cursor->SetToBegin(), 0);
  TqvMemoryStream stream;
  ASSERT_EQ(cursor->RecordGetBatchEx(INT32_MAX, 0, true, 2, &stream), 0);
  ASSERT_EQ(cursor->RecordGetBatchEx(INT32_MAX, 0, true, 0, &stream), 0);
  int32_t status = -1;
  EXPECT_EQ(nrs(StreamBytes(stream), status), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(status, qvErrEOF);
}


// Lets Nr 1 through at once; takes its time to refuse any other record.
bool SlowlyOnlyOne(uint32_t, const uint8_t* aRecord)
{
  if (qvLoadInt32(aRecord) == 1)
    return true;
  platform::SleepMs(5);
  return false;
}

TEST_F(TableCursorBatchTest, AFilterTimeOutEndsTheBatchAndBeforeTheFirstEntryIsTheResult)
{
  CreateTable();
  Fill({{1, u"a"}, {2, u"b"}, {3, u"c"}, {4, u"d"}});
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  TqvCallbackFilterDescriptor onlyOne(0, &SlowlyOnlyOne);
  TqvBaseFilterEngine* handle = nullptr;
  ASSERT_EQ(cursor->AddFilter(&onlyOne, handle), 0);
  ASSERT_EQ(cursor->ActivateFilter(handle), 0);
  ASSERT_EQ(cursor->SetFilterTimeout(1), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  TqvMemoryStream stream;
  // One entry, then the time-out: the status tells, the result is 0.
  ASSERT_EQ(cursor->RecordGetBatchEx(INT32_MAX, 0, true, 0, &stream), 0);
  TBytes bytes = StreamBytes(stream);
  EXPECT_EQ(qvLoadInt32(bytes.data()), qvErrFilterTimeout);
  EXPECT_EQ(qvLoadInt32(bytes.data() + 4), 1);
  EXPECT_EQ(qvLoadInt32(bytes.data() + 12), 1);
  // Timed out before the first entry: the result is 15444.
  EXPECT_EQ(cursor->RecordGetBatchEx(INT32_MAX, 0, true, 0, &stream), qvErrFilterTimeout);
  bytes = StreamBytes(stream);
  EXPECT_EQ(qvLoadInt32(bytes.data()), qvErrFilterTimeout);
  EXPECT_EQ(qvLoadInt32(bytes.data() + 4), 0);
}

// ---------------------------------------------------------------------------
// Insert batches

TEST_F(TableCursorBatchTest, AnInsertStreamMadeFromAReadRoundTrips)
{
  CreateTable();
  TqvServerTableCursor* source = OpenCursor();
  Insert(source, {5, u"fünf"}, TBytes(3000, 'q'));
  Insert(source, {6, u"sechs"}, TBytes{});
  Insert(source, {7, u"sieben"}, std::nullopt);
  Insert(source, {8, u"acht"}, TBytes{'8'});
  TqvMemoryStream stream;
  ASSERT_EQ(source->SetToBegin(), 0);
  ASSERT_EQ(source->RecordGetBatchEx(INT32_MAX, qvBatchOption(gboBlobs), true, 0, &stream), 0);

  TqvServerTableCursor* target = OpenOther(u"Ziel");
  ASSERT_EQ(target->RecordInsertBatch(&stream), 0);
  std::vector<TFullRow> expected = ReadAll(source);
  // The empty BLOB arrives as NULL.
  expected[1].Memo = std::nullopt;
  EXPECT_EQ(ReadAll(target), expected);
}

TEST_F(TableCursorBatchTest, DamagedInsertStreamsAreRefusedWithNothingStored)
{
  CreateTable();
  TqvServerTableCursor* source = OpenCursor();
  Insert(source, {1, u"eins"}, TBytes{'a', 'b', 'c', 'd'});
  Insert(source, {2, u"zwei"}, TBytes{'e'});
  TqvMemoryStream read;
  ASSERT_EQ(source->SetToBegin(), 0);
  ASSERT_EQ(source->RecordGetBatchEx(INT32_MAX, qvBatchOption(gboBlobs), true, 0, &read), 0);
  const TBytes good = StreamBytes(read);
  // Entry 1 at 8 (record at 12, block at 52: 4 + 4 bytes), entry 2 at 60
  // (record at 64, block at 104: 4 + 1 bytes); the end at 109 (+ 4 bytes
  // of the dropped entry).
  ASSERT_EQ(qvLoadInt32(good.data() + 8), kRecordLength + 8);
  ASSERT_EQ(qvLoadInt32(good.data() + 60), kRecordLength + 5);
  const size_t memo1 = 12 + 25;
  const size_t memo2 = 64 + 25;

  TqvServerTableCursor* target = OpenOther(u"Ziel");
  struct TDamage {
    const char* Name;
    size_t Offset;
    int32_t Value;
    size_t CutTo = 0;
  } const damages[] = {
      {"shorter than its header", 8, 0, 6},
      {"negative count", 4, -1},
      {"count beyond the entries", 4, 3, 109},
      {"entry shorter than a record", 8, kRecordLength - 1},
      {"entry beyond the stream", 60, 1000},
      {"negative entry length", 60, -5},
      {"block offset inside the record", memo1, 20},
      {"block offset beyond the entry", memo1, 58},
      {"block offset in the next entry", memo1, 104},
      {"block offset beyond the stream", memo2, 5000},
      {"block length beyond the entry", 52, 5},
      {"negative block length", 104, -1},
      {"block length beyond the stream", 104, 0x7FFFFFF0},
  };
  for (const TDamage& d : damages) {
    SCOPED_TRACE(d.Name);
    TBytes bytes = good;
    if (d.CutTo)
      bytes.resize(d.CutTo);
    if (d.Offset + 4 <= bytes.size())
      qvStoreInt32(bytes.data() + d.Offset, d.Value);
    TqvMemoryStream stream;
    stream.WriteBuffer(bytes.data(), int32_t(bytes.size()));
    EXPECT_EQ(target->RecordInsertBatch(&stream), qvErrInvalidParam);
    int32_t count = -1;
    ASSERT_EQ(target->GetRecordCountEx(0, count, false), 0);
    EXPECT_EQ(count, 0);
  }
  // Inside the caller's transaction a refused stream changes nothing and
  // the transaction goes on.
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  Insert(target, {9, u"neun"}, std::nullopt);
  TBytes bad = good;
  qvStoreInt32(bad.data() + memo2, 5000);
  TqvMemoryStream stream;
  stream.WriteBuffer(bad.data(), int32_t(bad.size()));
  EXPECT_EQ(target->RecordInsertBatch(&stream), qvErrInvalidParam);
  ASSERT_EQ(fDatabase->Commit(), 0);
  EXPECT_EQ(ReadAll(target), (std::vector<TFullRow>{{9, u"neun", std::nullopt}}));
  // The undamaged stream still goes in whole.
  stream.Clear();
  stream.WriteBuffer(good.data(), int32_t(good.size()));
  ASSERT_EQ(target->RecordInsertBatch(&stream), 0);
  EXPECT_EQ(ReadAll(target).size(), 3u);
}

TEST_F(TableCursorBatchTest, AKeyViolationInABatchUndoesTheWholeBatch)
{
  CreateTable();
  Fill({{2, u"zwei"}});
  TqvServerTableCursor* cursor = OpenCursor();
  TBytes stream;
  PutInt32(stream, 0);
  PutInt32(stream, 3);
  for (int32_t nr : {1, 3, 2}) {
    PutInt32(stream, kRecordLength);
    TBytes record = HandRecord(nr, "x", std::nullopt);
    stream.insert(stream.end(), record.begin(), record.end());
  }
  TqvMemoryStream memory;
  memory.WriteBuffer(stream.data(), int32_t(stream.size()));
  EXPECT_EQ(cursor->RecordInsertBatch(&memory), qvErrKeyViol);
  EXPECT_EQ(ReadAll(cursor), (std::vector<TFullRow>{{2, u"zwei", std::nullopt}}));
  // Inside the caller's transaction the level is left for a rollback only.
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  EXPECT_EQ(cursor->RecordInsertBatch(&memory), qvErrKeyViol);
  EXPECT_EQ(fDatabase->Commit(), qvErrTransCorrupt);
  ASSERT_EQ(fDatabase->Rollback(), 0);
  EXPECT_EQ(ReadAll(cursor).size(), 1u);
}

// ---------------------------------------------------------------------------
// Counts, deletes and copies over a larger table

// Accepts some keys by their bytes (whatever the key's layout).
bool SomeKeys(uint32_t, const uint8_t* aKey)
{
  return ((aKey[0] ^ aKey[1] ^ aKey[2] ^ aKey[3]) & 1) != 0;
}

class TableCursorBulkTest : public TableCursorBatchTest {
 protected:
  static constexpr int32_t kRows = 300;

  void SetUp() override
  {
    TableCursorBatchTest::SetUp();
    CreateTable();
    std::vector<TCursorRow> rows;
    // Stored out of key order, so storage order and ByNr differ.
    for (int32_t i = 0; i < kRows; ++i) {
      const int32_t nr = 1 + (i * 7) % kRows;
      rows.push_back({nr, std::u16string(1, char16_t(u'a' + nr % 5))});
    }
    Fill(rows);
  }
  // The range Nr 50 .. 149 on ByNr.
  void SetNrRange(TqvServerTableCursor* aCursor)
  {
    TBytes low = Record({50, u""});
    TBytes high = Record({149, u""});
    ASSERT_EQ(aCursor->SetRange(0, 0, true, high.data(), false, 0, 0, true, low.data(), false), 0);
  }
  void AddOddFilter(TqvServerTableCursor* aCursor)
  {
    TqvBaseFilterEngine* handle = nullptr;
    ASSERT_EQ(aCursor->AddFilter(&fOdd, handle), 0);
    ASSERT_EQ(aCursor->ActivateFilter(handle), 0);
  }
  // The Nrs the cursor walks through, from the beginning.
  std::vector<int32_t> Walk(TqvServerTableCursor* aCursor)
  {
    std::vector<int32_t> nrs;
    TBytes record(kRecordLength);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(0, record.data()) == 0)
      nrs.push_back(RowOf(record.data()).Nr);
    return nrs;
  }
  static std::vector<int32_t> Model(bool aRange, bool aOdd)
  {
    std::vector<int32_t> nrs;
    for (int32_t nr = 1; nr <= kRows; ++nr)
      if ((!aRange || (nr >= 50 && nr <= 149)) && (!aOdd || nr % 2 == 1))
        nrs.push_back(nr);
    return nrs;
  }
  int32_t NrHere(TqvServerTableCursor* aCursor)
  {
    TBytes record(kRecordLength);
    EXPECT_EQ(aCursor->RecordGet(0, record.data()), 0);
    return RowOf(record.data()).Nr;
  }

  TqvCallbackFilterDescriptor fOdd{0, &OddNr};
};

TEST_F(TableCursorBulkTest, CountsOverModesIndicesRangesAndFiltersMatchTheModel)
{
  struct TSetting {
    const char* Name;
    int32_t Index;
    bool Range;
    bool Odd;
  } const settings[] = {
      {"storage order", -1, false, false}, {"storage order, filter", -1, false, true},
      {"ByNr", 1, false, false},           {"ByNr, range", 1, true, false},
      {"ByNr, filter", 1, false, true},    {"ByNr, range and filter", 1, true, true},
      {"ByName, filter", 2, false, true},
  };
  for (const TSetting& s : settings) {
    SCOPED_TRACE(s.Name);
    TqvServerTableCursor* cursor = OpenCursor();
    ASSERT_EQ(cursor->SwitchToIndex(u"", s.Index, false), 0);
    if (s.Range)
      SetNrRange(cursor);
    if (s.Odd)
      AddOddFilter(cursor);
    // The cursor stands on its second record; the counts leave it there.
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
    ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
    const int32_t here = NrHere(cursor);
    const int32_t all = kRows;
    const int32_t visible = int32_t(Model(s.Range, s.Odd).size());
    const int32_t ranged = int32_t(Model(s.Range, false).size());
    for (uint8_t mode = 0; mode <= 4; ++mode) {
      SCOPED_TRACE(int(mode));
      int32_t expected = all;
      if (mode >= 3)
        expected = visible;
      else if (mode == 2 && s.Index >= 0)
        expected = ranged;
      int32_t count = -1;
      ASSERT_EQ(cursor->GetRecordCountEx(mode, count, false), 0);
      EXPECT_EQ(count, expected);
      EXPECT_EQ(NrHere(cursor), here);
    }
    int32_t count = -1;
    ASSERT_EQ(cursor->GetRecordCount(count), 0);
    EXPECT_EQ(count, visible);
    // The filters are still in force.
    EXPECT_EQ(Walk(cursor).size(), size_t(visible));
    FreeCursor(cursor);
  }
}

// A batch of records and bookmarks only walks each leaf it holds in one go
// (into a stream of the engine's memory); it must give the stream the
// single steps give (into any other stream) and leave the cursor where they
// leave it, batch after batch, over many leaves, ranges and limits.
TEST_F(TableCursorBulkTest, LeafBatchesGiveWhatSingleStepsGive)
{
  std::vector<TCursorRow> more;
  for (int32_t nr = kRows + 1; nr <= 3000; ++nr)
    more.push_back({nr, std::u16string(1 + nr % 17, char16_t(u'a' + nr % 23))});
  Fill(more);
  struct TCase {
    const char* Name;
    int32_t Index;
    bool Range;
    bool Forward;
    int32_t MaxBytes;
    int32_t MaxRecords;
    bool Open;
  } const cases[] = {
      {"ByNr, whole", 1, false, true, INT32_MAX, 0, false},
      {"ByNr, backward, open bookmarks", 1, false, false, INT32_MAX, 0, true},
      {"ByNr, range", 1, true, true, INT32_MAX, 0, false},
      {"ByNr, range backward in batches of 13", 1, true, false, INT32_MAX, 13, false},
      {"ByName in batches of 7, open bookmarks", 2, false, true, INT32_MAX, 7, true},
      {"ByName backward in batches of 1000 bytes", 2, false, false, 1000, 0, false},
      {"ByNr in batches below one record", 1, false, true, 9, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvServerTableCursor* leaf = OpenCursor();
    TqvServerTableCursor* steps = OpenCursor();
    for (TqvServerTableCursor* cursor : {leaf, steps}) {
      ASSERT_EQ(cursor->SwitchToIndex(u"", c.Index, false), 0);
      if (c.Range)
        SetNrRange(cursor);
      cursor->LeaveBookmarksOpen(c.Open);
      ASSERT_EQ(c.Forward ? cursor->SetToBegin() : cursor->SetToEnd(), 0);
    }
    std::vector<int32_t> nrs;
    for (int32_t batch = 0;; ++batch) {
      SCOPED_TRACE(batch);
      ASSERT_LT(batch, 4000);
      TqvMemoryStream engineMemory;
      platform::TMemoryStream other;
      ASSERT_EQ(leaf->RecordGetBatchEx(c.MaxBytes, qvBatchOption(gboBookmarks), c.Forward, c.MaxRecords,
                                       &engineMemory),
                0);
      ASSERT_EQ(steps->RecordGetBatchEx(c.MaxBytes, qvBatchOption(gboBookmarks), c.Forward, c.MaxRecords, &other),
                0);
      const TBytes got = StreamBytes(engineMemory);
      const TBytes expected = StreamBytes(other);
      ASSERT_EQ(FirstDifference(got, expected), -1) << "sizes " << got.size() << " and " << expected.size();
      // Both cursors stand on the same record (or on none).
      TBytes here(kRecordLength), there(kRecordLength);
      ASSERT_EQ(leaf->RecordGet(0, here.data()), steps->RecordGet(0, there.data()));
      ASSERT_EQ(here, there);
      size_t entry = 8;
      for (int32_t i = 0; i < qvLoadInt32(got.data() + 4); ++i) {
        nrs.push_back(RowOf(got.data() + entry + 4).Nr);
        entry += 4 + size_t(qvLoadInt32(got.data() + entry));
      }
      if (qvLoadInt32(got.data()) != 0)
        break;
    }
    // ByNr in key order: the model's records, all of them.
    if (c.Index == 1) {
      std::vector<int32_t> model;
      for (int32_t nr = c.Range ? 50 : 1; nr <= (c.Range ? 149 : 3000); ++nr)
        model.push_back(nr);
      if (!c.Forward)
        std::reverse(model.begin(), model.end());
      EXPECT_EQ(nrs, model);
    }
  }
}

TEST_F(TableCursorBulkTest, KeyFiltersCountFromMode3AndTheEstimateIsAnEngineNumber)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  TqvCallbackFilterDescriptor someKeys(0, &SomeKeys);
  TqvBaseFilterEngine* handle = nullptr;
  ASSERT_EQ(cursor->AddKeyFilter(&someKeys, handle), 0);
  ASSERT_EQ(cursor->ActivateKeyFilter(handle), 0);
  const size_t walked = Walk(cursor).size();
  ASSERT_GT(walked, 0u);
  ASSERT_LT(walked, size_t(kRows));
  int32_t count = -1;
  ASSERT_EQ(cursor->GetRecordCountEx(2, count, false), 0);
  EXPECT_EQ(count, kRows);
  ASSERT_EQ(cursor->GetRecordCountEx(3, count, false), 0);
  EXPECT_EQ(size_t(count), walked);
  // Without a record number (a key filter over a record filter) the walk
  // gives the same count.
  AddOddFilter(cursor);
  const size_t both = Walk(cursor).size();
  ASSERT_EQ(cursor->GetRecordCountEx(4, count, false), 0);
  EXPECT_EQ(size_t(count), both);

  TqvServerTableCursor* ranged = OpenCursor();
  ASSERT_EQ(ranged->SwitchToIndex(u"ByNr", 0, false), 0);
  SetNrRange(ranged);
  ASSERT_EQ(ranged->GetRecordCountEx(4, count, true), 0);
  EXPECT_GT(count, 0);
  EXPECT_LE(count, kRows);
}

TEST_F(TableCursorBulkTest, DeleteRecordsDeletesWhatTheCursorShows)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  SetNrRange(cursor);
  AddOddFilter(cursor);
  ASSERT_EQ(cursor->DeleteRecords(), 0);
  EXPECT_TRUE(Walk(cursor).empty());
  std::vector<int32_t> left;
  for (int32_t nr = 1; nr <= kRows; ++nr)
    if (nr < 50 || nr > 149 || nr % 2 == 0)
      left.push_back(nr);
  TqvServerTableCursor* all = OpenCursor();
  ASSERT_EQ(all->SwitchToIndex(u"ByNr", 0, false), 0);
  EXPECT_EQ(Walk(all), left);

  // A record locked by another cursor stops the delete (10241, here 10254
  // as the holder is of the same session); nothing goes.
  TqvServerTableCursor* holder = OpenCursor();
  ASSERT_EQ(holder->SwitchToIndex(u"ByNr", 0, false), 0);
  ASSERT_EQ(holder->SetToBegin(), 0);
  for (int32_t i = 0; i < 10; ++i)
    ASSERT_EQ(holder->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(holder->RecordGet(2, nullptr), 0);
  ASSERT_EQ(all->SwitchToIndex(u"", -1, false), 0);
  EXPECT_EQ(all->DeleteRecords(), qvErrSessionLockConflict);
  ASSERT_EQ(all->SwitchToIndex(u"ByNr", 0, false), 0);
  EXPECT_EQ(Walk(all), left);
  // In the caller's transaction: refused after some deletions (the lock is
  // on the tenth record of ByNr), the level is left for a rollback only.
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  EXPECT_EQ(all->DeleteRecords(), qvErrSessionLockConflict);
  EXPECT_EQ(fDatabase->Commit(), qvErrTransCorrupt);
  ASSERT_EQ(fDatabase->Rollback(), 0);
  EXPECT_EQ(Walk(all), left);
  // Refused at the first record, before anything was deleted: the
  // transaction goes on.
  ASSERT_EQ(holder->RecordRelLock(true), 0);
  ASSERT_EQ(holder->SetToBegin(), 0);
  ASSERT_EQ(holder->RecordGetNext(2, nullptr), 0);
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  EXPECT_EQ(all->DeleteRecords(), qvErrSessionLockConflict);
  EXPECT_EQ(fDatabase->Commit(), 0);
  EXPECT_EQ(Walk(all), left);
  ASSERT_EQ(holder->RecordRelLock(true), 0);
  // Storage order, no filter: everything goes, BLOBs with their records.
  ASSERT_EQ(all->SetToBegin(), 0);
  TBytes record(kRecordLength);
  ASSERT_EQ(all->RecordGetNext(2, record.data()), 0);
  const TqvBlobNr memo = NewBlob(all, TBytes(500, 'n'));
  fTable->GetDictionary()->GetFieldsDescriptor()->SetRecordFieldData(kMemo, record.data(), &memo);
  ASSERT_EQ(all->RecordModify(record.data(), true), 0);
  uint32_t length = 0;
  ASSERT_EQ(all->BlobGetLength(kMemo, length, false, memo), 0);
  ASSERT_EQ(length, 500u);
  ASSERT_EQ(all->SwitchToIndex(u"", -1, false), 0);
  ASSERT_EQ(all->DeleteRecords(), 0);
  int32_t count = -1;
  ASSERT_EQ(all->GetRecordCountEx(0, count, false), 0);
  EXPECT_EQ(count, 0);
  EXPECT_NE(all->BlobGetLength(kMemo, length, false, memo), 0);
}

TEST_F(TableCursorBulkTest, CopyRecordsCopiesTheVisibleRecordsWithTheirBlobs)
{
  TqvServerTableCursor* source = OpenCursor();
  ASSERT_EQ(source->SwitchToIndex(u"ByNr", 0, false), 0);
  // Memos for two records in the range.
  for (int32_t nr : {51, 52}) {
    ASSERT_EQ(source->SetToBegin(), 0);
    TBytes record(kRecordLength);
    while (source->RecordGetNext(0, record.data()) == 0 && RowOf(record.data()).Nr != nr) {
    }
    ASSERT_EQ(source->RecordGet(2, record.data()), 0);
    const TqvBlobNr blobNr = NewBlob(source, TBytes(size_t(nr) * 100, uint8_t(nr)));
    fTable->GetDictionary()->GetFieldsDescriptor()->SetRecordFieldData(kMemo, record.data(), &blobNr);
    ASSERT_EQ(source->RecordModify(record.data(), true), 0);
  }
  SetNrRange(source);
  AddOddFilter(source);
  ASSERT_EQ(source->SetToBegin(), 0);
  ASSERT_EQ(source->RecordGetNext(0, nullptr), 0);
  const int32_t here = NrHere(source);

  struct TCase {
    const char* Table;
    uint8_t BlobMode;
  } const cases[] = {{"Ohne", 0}, {"Mit", 1}, {"Verweise", 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Table);
    TqvServerTableCursor* target = OpenOther(platform::Utf8ToUtf16(c.Table));
    ASSERT_EQ(target->SwitchToIndex(u"ByNr", 0, false), 0);
    ASSERT_EQ(source->CopyRecords(target, c.BlobMode, 0), 0);
    EXPECT_EQ(NrHere(source), here);
    EXPECT_EQ(Walk(target), Model(true, true));
    if (c.BlobMode == 2) {
      // Nr 51's Memo is a link to the source table's BLOB.
      TBytes record(kRecordLength);
      ASSERT_EQ(target->SetToBegin(), 0);
      ASSERT_EQ(target->RecordGetNext(0, record.data()), 0);
      ASSERT_EQ(RowOf(record.data()).Nr, 51);
      TqvBlobNr link = 0;
      bool isNull = true;
      fTable->GetDictionary()->GetFieldsDescriptor()->GetRecordFieldData(kMemo, record.data(), &link, isNull);
      ASSERT_FALSE(isNull);
      std::u16string name;
      ASSERT_EQ(target->DoBlobGetExternalName(kMemo, name, link), 0);
      EXPECT_EQ(name, u"Cursors");
      continue;
    }
    for (const TFullRow& row : ReadAll(target)) {
      if (row.Nr == 51 && c.BlobMode == 1)
        EXPECT_EQ(row.Memo, TBytes(5100, 51));
      else
        EXPECT_EQ(row.Memo, std::nullopt) << row.Nr;
    }
  }
}

TEST_F(TableCursorBulkTest, CopyRecordsRefusals)
{
  TqvServerTableCursor* source = OpenCursor();
  TqvServerTableCursor* sameTable = OpenCursor();
  EXPECT_EQ(source->CopyRecords(sameTable, 1, 0), qvErrSameTable);
  TqvItemPtr<TqvServerDataDict> noMemo(qvNewItem<TqvServerDataDict>());
  noMemo->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  noMemo->GetFieldsDescriptor()->AddField(u"Name", u"", qvtNullString, 20, 0, false);
  TqvServerTableCursor* other = OpenOther(u"Anders", noMemo.get());
  EXPECT_EQ(source->CopyRecords(other, 1, 0), qvErrIncompatibleDictionaries);
  TqvServerTableCursor* target = OpenOther(u"Ziel");
  TqvServerTableCursor* readOnly =
      TqvServerTableCursor::Create(fDatabase, false, true, false, 0, target->GetTable());
  fCursors.push_back(readOnly);
  EXPECT_EQ(source->CopyRecords(readOnly, 1, 0), qvErrTableReadOnly);
  EXPECT_EQ(source->CopyRecords(nullptr, 1, 0), qvErrInvalidHandle);
  // A destination of another session.
  TqvAbstractSession* bernd = nullptr;
  ASSERT_EQ(fEngine->SessionOpen(bernd, u"Bernd", u"", u"127.0.0.1", 0), 0);
  TqvAbstractDatabase* berndDb = nullptr;
  ASSERT_EQ(bernd->DatabaseOpen(berndDb, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
  TqvServerTableCursor* berndCursor = TqvServerTableCursor::Create(berndDb, false, true, true, 0, target->GetTable());
  fCursors.push_back(berndCursor);
  EXPECT_EQ(source->CopyRecords(berndCursor, 1, 0), qvErrDifferentSessions);
  int32_t count = -1;
  ASSERT_EQ(target->GetRecordCountEx(0, count, false), 0);
  EXPECT_EQ(count, 0);
  // Committing every few blocks gives the same copy.
  ASSERT_EQ(source->CopyRecords(target, 1, 2), 0);
  ASSERT_EQ(target->GetRecordCountEx(0, count, false), 0);
  EXPECT_EQ(count, kRows);
}

// The status of a task, waiting (bounded) until it is finished.
TqvTaskStatus FinishedStatus(TqvAbstractTaskInfo* aTask)
{
  TqvTaskStatus status;
  bool finished = false;
  for (int32_t i = 0; i < 2000 && !finished; ++i) {
    EXPECT_EQ(aTask->GetStatus(finished, status), 0);
    if (!finished)
      platform::SleepMs(5);
  }
  EXPECT_TRUE(finished);
  return status;
}

TEST_F(TableCursorBulkTest, ACountTaskGivesTheExactCount)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  // Known at once: a finished task that holds the count.
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cursor->GetRecordCountTask(1, task), 0);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->Is<TqvServerDoNothingTaskInfo>());
  TqvTaskStatus status = FinishedStatus(task);
  EXPECT_EQ(status.Done, uint32_t(kRows));
  EXPECT_EQ(status.ResultCode, 0);
  task->Free();

  // Under a range and a filter the count runs on its own thread; the
  // cursor keeps its position and filter meanwhile.
  SetNrRange(cursor);
  AddOddFilter(cursor);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(0, nullptr), 0);
  ASSERT_EQ(cursor->GetRecordCountAsync(task), 0);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->Is<TqvServerGetRecCountTaskInfo>());
  EXPECT_EQ(NrHere(cursor), 51);
  status = FinishedStatus(task);
  EXPECT_EQ(status.Done, uint32_t(Model(true, true).size()));
  EXPECT_EQ(status.ResultCode, 0);
  EXPECT_EQ(NrHere(cursor), 51);
  // One count task per cursor at a time.
  TqvAbstractTaskInfo* second = nullptr;
  EXPECT_NE(cursor->GetRecordCountTask(4, second), 0);
  EXPECT_EQ(second, nullptr);
  task->Free();
  // Mode 2 ignores the filter: the range alone.
  ASSERT_EQ(cursor->GetRecordCountTask(2, task), 0);
  EXPECT_EQ(FinishedStatus(task).Done, uint32_t(Model(true, false).size()));
  task->Free();
}

// Odd Nr, taking its time.
bool SlowOddNr(uint32_t, const uint8_t* aRecord)
{
  platform::SleepMs(1);
  return (qvLoadInt32(aRecord) & 1) != 0;
}

TEST_F(TableCursorBulkTest, ACountTaskRunsBesideTheSessionsOwnWork)
{
  TqvServerTableCursor* counted = OpenCursor();
  TqvCallbackFilterDescriptor slowOdd(0, &SlowOddNr);
  TqvBaseFilterEngine* handle = nullptr;
  ASSERT_EQ(counted->AddFilter(&slowOdd, handle), 0);
  ASSERT_EQ(counted->ActivateFilter(handle), 0);
  TqvServerTableCursor* worker = OpenCursor();
  ASSERT_EQ(worker->SwitchToIndex(u"ByName", 0, false), 0);
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(counted->GetRecordCountTask(4, task), 0);
  // The session's own thread walks another cursor meanwhile: it waits for
  // the task's steps at most, and is never refused.
  int32_t walks = 0;
  bool finished = false;
  TqvTaskStatus status;
  for (int32_t round = 0; round < 1000 && !finished; ++round) {
    ASSERT_EQ(worker->SetToBegin(), 0);
    int32_t steps = 0;
    TqvErrorCode code = 0;
    while ((code = worker->RecordGetNext(0, nullptr)) == 0)
      ++steps;
    ASSERT_EQ(code, qvErrEOF);
    ASSERT_EQ(steps, kRows);
    ++walks;
    ASSERT_EQ(task->GetStatus(finished, status), 0);
  }
  status = FinishedStatus(task);
  EXPECT_EQ(status.ResultCode, 0);
  EXPECT_EQ(status.Done, uint32_t(kRows / 2));
  EXPECT_GE(walks, 1);
  task->Free();
}

// Set once the cursor below has worked beside both tasks; until then the
// tasks' steps are slowed, so that neither can finish while the test thread
// is still starting the other one or waits for the CPU on a loaded machine.
std::atomic<bool> gTasksAtFullSpeed{true};

// Odd Nr; 30 us per record until the tasks may run at full speed (a step
// of 100 records then takes 3 ms or more, the whole count 0.9 s or more).
bool OddNrHeldBack(uint32_t, const uint8_t* aRecord)
{
  if (!gTasksAtFullSpeed.load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::microseconds(30));
  return (qvLoadInt32(aRecord) & 1) != 0;
}

// The session's own thread works a cursor without a pause (reads, and an
// insert and delete of a row the count does not see) while a count task and
// a pack of another table run in the same session. Nobody is refused (8455),
// both tasks finish with their exact results. The ThreadSanitizer build runs
// this too: the three threads meet in the session lock, the folder and the
// buffer manager.
TEST_F(TableCursorBulkTest, ACursorWorksNonStopWhileACountTaskAndAPackRun)
{
  // Both tasks are held back (slowed, never stopped) until the cursor has
  // made kStepsBesideBoth steps while both ran.
  constexpr int32_t kStepsBesideBoth = 51;
  gTasksAtFullSpeed = false;
  struct TRelease {
    ~TRelease() { gTasksAtFullSpeed = true; }
  } release;
  // Enough rows that the count and the pack take many steps of the session
  // lock each.
  constexpr int32_t kMore = 30000;
  std::vector<TCursorRow> more;
  for (int32_t nr = 1001; nr < 1001 + kMore; ++nr)
    more.push_back({nr, u"q"});
  Fill(more);
  const std::vector<TRow> packModel = WriteTable(*fEngine, *fFolder, u"Gepackt", TaskDictionary().get(), MakeRows(kMore), 3);
  TqvServerTableCursor* counted = OpenCursor();
  TqvCallbackFilterDescriptor oddHeldBack(0, &OddNrHeldBack);
  TqvBaseFilterEngine* handle = nullptr;
  ASSERT_EQ(counted->AddFilter(&oddHeldBack, handle), 0);
  ASSERT_EQ(counted->ActivateFilter(handle), 0);
  TqvServerTableCursor* worker = OpenCursor();
  ASSERT_EQ(worker->SwitchToIndex(u"ByName", 0, false), 0);

  TqvAbstractTaskInfo* count = nullptr;
  ASSERT_EQ(counted->GetRecordCountTask(4, count), 0);
  ASSERT_TRUE(count->Is<TqvServerGetRecCountTaskInfo>());
  TqvServerRestructureTaskInfo* pack = nullptr;
  ASSERT_EQ(qvPrepareTablePack(fSession, fFolder, u"Gepackt", Passwords(u""), pack), 0);
  // The pack reports every 10 records: 300 us each while held back (3 ms
  // or more per step of 100 records, 0.9 s or more for the whole table).
  pack->SetProgressObserver([](TqvServerTaskInfo&, uint32_t) {
    if (!gTasksAtFullSpeed.load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::microseconds(300));
  });
  ASSERT_EQ(qvStartServerTask(pack), 0);

  const auto finished = [](TqvAbstractTaskInfo* aTask) {
    bool done = false;
    TqvTaskStatus status;
    aTask->GetStatus(done, status);
    return done;
  };
  int32_t rounds = 0;
  int32_t stepsBesideBoth = 0;
  for (bool countDone = false, packDone = false; !(countDone && packDone); ++rounds) {
    ASSERT_LT(rounds, 1000000);
    ASSERT_EQ(worker->SetToBegin(), 0);
    for (int32_t i = 0; i < 100; ++i) {
      ASSERT_EQ(worker->RecordGetNext(0, nullptr), 0) << "round " << rounds;
      countDone = countDone || finished(count);
      packDone = packDone || finished(pack);
      if (!countDone && !packDone && ++stepsBesideBoth == kStepsBesideBoth)
        gTasksAtFullSpeed = true;
    }
    // An even Nr: the odd-number count never sees it.
    TBytes record = Record({100000 + 2 * rounds, u"z"});
    ASSERT_EQ(worker->RecordInsert(0, record.data()), 0) << "round " << rounds;
    ASSERT_EQ(worker->RecordDelete(), 0) << "round " << rounds;
  }
  EXPECT_GE(stepsBesideBoth, kStepsBesideBoth) << "the cursor worked while both tasks ran";
  TqvTaskStatus status = FinishedStatus(count);
  EXPECT_EQ(status.ResultCode, 0);
  EXPECT_EQ(status.Done, uint32_t(kRows / 2 + kMore / 2));
  status = FinishedStatus(pack);
  EXPECT_EQ(status.ResultCode, 0);
  count->Free();
  pack->Free();
  TRootTablePtr packed = OpenTestTable(*fFolder, u"Gepackt");
  ASSERT_TRUE(packed);
  EXPECT_EQ(ReadRows(*packed), packModel);
  EXPECT_TRUE(IndexMatches(*fEngine, *packed, packModel));
  EXPECT_EQ(Walk(worker).size(), size_t(kRows + kMore));
}

TEST_F(TableCursorBulkTest, ACursorFreedBeforeItsCountTaskLeavesTheTaskUsable)
{
  for (bool waitFirst : {false, true}) {
    SCOPED_TRACE(waitFirst);
    TqvServerTableCursor* cursor = OpenCursor();
    AddOddFilter(cursor);
    TqvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(cursor->GetRecordCountTask(4, task), 0);
    ASSERT_TRUE(task->Is<TqvServerGetRecCountTaskInfo>());
    if (waitFirst)
      EXPECT_EQ(FinishedStatus(task).Done, uint32_t(kRows / 2));
    FreeCursor(cursor);
    const TqvTaskStatus status = FinishedStatus(task);
    if (waitFirst)
      EXPECT_EQ(status.ResultCode, 0);
    else
      EXPECT_TRUE(status.ResultCode == 0 || status.ResultCode == qvErrUpdateAborted) << status.ResultCode;
    task->Free();
  }
}

// ---------------------------------------------------------------------------
// Insert batches and copies on a table with defaults, validation, record
// revision and auto-increment (tests/engine/server/RecordTableSupport.h)

class TableCursorBatchRulesTest : public TableCursorBatchTest {
 protected:
  void SetUp() override
  {
    TableCursorBatchTest::SetUp();
    CreateTable(u"Regeln", RecordDictionary().get());
    fFields = fTable->GetDictionary()->GetFieldsDescriptor();
  }
  // An insert stream of the rows (no BLOBs).
  TqvMemoryStream* Stream(const std::vector<TRecordRow>& aRows)
  {
    TBytes bytes;
    PutInt32(bytes, 0);
    PutInt32(bytes, int32_t(aRows.size()));
    for (const TRecordRow& row : aRows) {
      const std::vector<uint8_t> record = MakeRecord(fFields, row);
      PutInt32(bytes, int32_t(record.size()));
      bytes.insert(bytes.end(), record.begin(), record.end());
    }
    fStream.Clear();
    fStream.WriteBuffer(bytes.data(), int32_t(bytes.size()));
    return &fStream;
  }
  std::vector<TRecordRow> Rows(TqvServerTableCursor* aCursor)
  {
    std::vector<TRecordRow> rows;
    std::vector<uint8_t> record(size_t(fFields->GetRecordLength()));
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(0, record.data()) == 0)
      rows.push_back(ReadRow(fFields, record.data()));
    return rows;
  }

  TqvFieldsDescriptor* fFields = nullptr;
  TqvMemoryStream fStream;
};

TEST_F(TableCursorBatchRulesTest, InsertBatchesApplyDefaultsAutoIncrementAndValidation)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  // The insert options do not apply to batches: defaults and the
  // auto-increment value are set regardless.
  ASSERT_EQ(cursor->SetOption(u"INSERT_OPTIONS_SETDEFAULT", u"False"), 0);
  ASSERT_EQ(cursor->SetOption(u"INSERT_OPTIONS_SETAUTOINC", u"False"), 0);
  ASSERT_EQ(cursor->RecordInsertBatch(Stream({TRecordRow(1, std::nullopt, u"a"), TRecordRow(2, 0u, u"b"),
                                              TRecordRow(3, 7u, u"c", std::nullopt, 4)})),
            0);
  EXPECT_EQ(Rows(cursor), (std::vector<TRecordRow>{TRecordRow(1, 1u, u"a", 0u, 1), TRecordRow(2, 2u, u"b", 0u, 1),
                                             TRecordRow(3, 7u, u"c", 0u, 4)}));
  // A record the validation refuses fails the whole batch.
  EXPECT_NE(cursor->RecordInsertBatch(Stream({TRecordRow(4, std::nullopt, u"d"),
                                              TRecordRow(5, std::nullopt, u"e", std::nullopt, 5000)})),
            0);
  EXPECT_EQ(Rows(cursor).size(), 3u);
}

TEST_F(TableCursorBatchTest, HeldRecordsAreRefusedWhereATableHasBlobFields)
{
  CreateTable();
  TqvServerTableCursor* cursor = OpenCursor();
  TBytes record = HandRecord(1, "eins", std::nullopt);
  EXPECT_EQ(cursor->DoRecordInsertRecords(record.data(), 1), qvErrNotSupported);
  EXPECT_TRUE(ReadAll(cursor).empty());
}

TEST_F(TableCursorBatchRulesTest, ACopyCarriesTheAutoIncrementMaximumOver)
{
  TqvServerTableCursor* source = OpenCursor();
  const std::vector<TRecordRow> inserted = {TRecordRow(1, std::nullopt, u"a"), TRecordRow(2, 40u, u"b"),
                                            TRecordRow(3)};
  ASSERT_EQ(source->RecordInsertBatch(Stream(inserted)), 0);
  TqvItemPtr<TqvServerDataDict> dictionary = RecordDictionary();
  TqvServerTableCursor* target = OpenOther(u"Kopie", dictionary.get());
  ASSERT_EQ(source->CopyRecordsEx(target, 1, true, 0), 0);
  int64_t value = 0;
  ASSERT_EQ(target->GetAutoIncValue(value), 0);
  EXPECT_EQ(value, 40);
  ASSERT_EQ(target->SwitchToIndex(u"ByNr", 0, false), 0);
  std::vector<TRecordRow> rows = Rows(target);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Id, 40u);
}

}  // namespace
}  // namespace qvsrServerTableCursorBatch_test
}  // namespace quill::test
