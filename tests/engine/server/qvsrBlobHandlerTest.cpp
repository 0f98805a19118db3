/*
 * Exercises the null, passthrough and caching BLOB handlers against a real engine on a table built
 * for each test. A test typically stores BLOBs through the engine, changes them through a handler,
 * and then compares the handler's view with what the engine itself reads. Records carry BLOB
 * numbers in fields 1 and 2, and the handler's prepare and apply calls take such records to decide
 * which BLOBs stay, change or go. Storage is checked by handing over the numbers expected to
 * remain, where an empty string means that nothing else is left and nothing is missing. The
 * caching tests also watch the cache files in the table's folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/qvsrBlobHandlerBase.h"
#include "engine/server/qvsrBlobHandlerCaching.h"
#include "engine/server/qvsrBlobHandlerPassthrough.h"
#include "platform/Files.h"
#include "tests/engine/storage/engines/BlobTestSupport.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill::test {
namespace qvsrBlobHandler_test {
namespace {

// Link BLOBs resolved from a fixed table of linked contents.
class TTestLinkHandler : public TqvBaseBlobLinkHandler {
  QV_CLASS(TTestLinkHandler)
 public:
  TTestLinkHandler() : TqvBaseBlobLinkHandler(nullptr) {}
  TqvErrorCode ReadLinkBlob(std::u16string_view aTableName, uint32_t aOffset, TqvBlobNr aBlobNr, uint32_t aCount,
                            platform::TStream* aStream) override
  {
    // Logged as table, colon, number, for example "Kunden:42", so that a test can compare the
    // whole list of reads at once.
    Calls.push_back(std::u16string(aTableName) + u":" + platform::UIntToStr(aBlobNr));
    // The content depends on the BLOB number, so a read that reached the wrong linked BLOB gives
    // other bytes.
    const TBytes content = BlobTableTest::Pattern(50, uint32_t(aBlobNr));
    // The count is cut to what is left after the offset: offset 0 with UINT32_MAX writes 50 bytes.
    // An offset of 50 or more writes nothing and still answers 0; without the check the
    // subtraction would wrap around.
    if (aOffset < content.size())
      aStream->WriteBuffer(content.data() + aOffset, int32_t(std::min<size_t>(aCount, content.size() - aOffset)));
    return 0;
  }
  TqvErrorCode GetLinkBlobLength(std::u16string_view, uint32_t& aLength, TqvBlobNr) override
  {
    // Must agree with the 50 bytes that ReadLinkBlob serves.
    aLength = 50;
    return 0;
  }
  std::vector<std::u16string> Calls;
};
QV_IMPLEMENT_CLASS(TTestLinkHandler, TqvBaseBlobLinkHandler)

template <class T>
struct TFreeHandler {
  // Handlers made by platform::Create are given back through Free, not through delete.
  void operator()(T* aHandler) const { aHandler->Free(); }
};
template <class T>
using THandlerPtr = std::unique_ptr<T, TFreeHandler<T>>;

// The handlers get raw pointers to the dictionary's field descriptor, the link handler and the
// engine, so all three must outlive them. TearDown and the order of the members see to that.
class BlobHandlerTest : public BlobTableTest {
 protected:
  void SetUp() override
  {
    BlobTableTest::SetUp();
    Build(kSegmented, 0, 2);
    // Borrowed from the dictionary once the table is built; the fixture does not free it.
    fFields = fDict->GetFieldsDescriptor();
  }

  void TearDown() override
  {
    // The handlers go first, because they were given pointers to things the base fixture owns and
    // may take down.
    fCaching.reset();
    fPassthrough.reset();
    BlobTableTest::TearDown();
  }

  TqvCachingBlobHandler& Caching()
  {
    // Made on first use, and made anew after fCaching.reset(), which lets a test free the handler
    // and go on with one that has no entries.
    if (!fCaching)
      fCaching.reset(platform::Create<TqvCachingBlobHandler>(nullptr, fFields, fLinks.get(), fEngine.get()));
    return *fCaching;
  }
  TqvPassthroughBlobHandler& Passthrough()
  {
    if (!fPassthrough)
      fPassthrough.reset(platform::Create<TqvPassthroughBlobHandler>(nullptr, fFields, fLinks.get(), fEngine.get()));
    return *fPassthrough;
  }

  // A record whose BLOB fields (1 and 2) hold aFirst and aSecond (0: NULL).
  TBytes Record(TqvBlobNr aFirst, TqvBlobNr aSecond = 0)
  {
    // The buffer has the full record length, and InitRecord must run before fields are set. A
    // field that is not set afterwards stays as InitRecord left it, which FieldOf reads back as 0.
    TBytes record(size_t(fFields->GetRecordLength()));
    fFields->InitRecord(record.data());
    if (aFirst)
      fFields->SetRecordFieldData(1, record.data(), &aFirst);
    if (aSecond)
      fFields->SetRecordFieldData(2, record.data(), &aSecond);
    return record;
  }
  TqvBlobNr FieldOf(const TBytes& aRecord, int32_t aField)
  {
    // The reverse of Record: NULL comes back as 0, so a test can compare one number and need not
    // look at the null flag.
    TqvBlobNr nr = 0;
    bool isNull = false;
    fFields->GetRecordFieldData(aField, aRecord.data(), &nr, isNull);
    return isNull ? 0 : nr;
  }

  // A committed BLOB of aBytes, as a stored record would hold it.
  TqvBlobNr Stored(const TBytes& aBytes)
  {
    // Written and committed in a transaction of its own, without the handler under test. The
    // handler therefore has no entry for the BLOB and meets it as one that was already in the
    // table.
    TTransactionPtr transaction = NewTransaction(*fManager);
    const TqvBlobNr nr = Create(transaction.get());
    if (!aBytes.empty())
      Write(transaction.get(), nr, 0, aBytes);
    Commit(transaction);
    return nr;
  }

  // Reads the whole BLOB through a handler, with UINT32_MAX standing for everything up to its end.
  // aStored chooses between the cursor's view (false) and the table's (true), which differ only
  // while the caching handler holds a change. A failing read is reported but does not end the
  // test.
  TBytes HandlerRead(TqvBaseBlobHandler& aHandler, TqvBaseTransaction* aTransaction, TqvBlobNr aNr,
                     bool aStored = false, int32_t aField = 1)
  {
    platform::TMemoryStream stream;
    EXPECT_EQ(aHandler.ReadBlob(aTransaction, aField, 0, UINT32_MAX, &stream, aNr, aStored), 0);
    return TBytes(stream.Memory(), stream.Memory() + stream.Size());
  }

  // The cache files in the table's folder.
  int CacheFiles()
  {
    int count = 0;
    // rfind with start position 0 can match only at the beginning of the name, so this is a prefix
    // test. Its result adds 0 or 1 to the count.
    for (const auto& entry : std::filesystem::directory_iterator(platform::Utf16ToUtf8(Path(""))))
      count += entry.path().filename().string().rfind("QuillDB_BlobCache_", 0) == 0;
    return count;
  }

  TqvFieldsDescriptor* fFields = nullptr;
  // Declared before the two handlers, so that it is destroyed after them. Each test has a fixture
  // object of its own, so Calls starts out empty.
  std::unique_ptr<TTestLinkHandler, platform::TFreeObject> fLinks{platform::Create<TTestLinkHandler>()};
  THandlerPtr<TqvCachingBlobHandler> fCaching;
  THandlerPtr<TqvPassthroughBlobHandler> fPassthrough;
};

TEST_F(BlobHandlerTest, NullHandlerRefusesEveryBlobOperation)
{
  THandlerPtr<TqvNullBlobHandler> handler(platform::Create<TqvNullBlobHandler>(nullptr));
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  // nr and flag start with values other than 0 and false, so the checks after the loop show that
  // refused calls reset their results.
  TqvBlobNr nr = 5;
  bool flag = true;
  uint32_t length = 7;
  platform::TMemoryStream stream;
  const uint8_t byte = 0;
  // The lambdas capture by reference and share nr, flag and length. What they leave in nr and flag
  // is looked at once, after all of them have run.
  const std::function<TqvErrorCode()> refused[] = {
      [&] { return handler->CreateBlob(tx, 1, nr); },
      [&] { return handler->CreateFileBlob(tx, 1, nr, u"x"); },
      [&] { return handler->CreateLinkBlob(tx, 1, nr, 3, u"T"); },
      [&] { return handler->DeleteBlob(tx, 1, 3); },
      [&] { return handler->DeleteBlobIfEmpty(tx, 1, flag, 3); },
      [&] { return handler->TruncateBlob(tx, 1, 0, 3); },
      [&] { return handler->WriteBlob(tx, 1, 0, 1, &byte, 3); },
      [&] { return handler->GetBlobLength(tx, 1, length, 3, false); },
      [&] { return handler->ReadBlob(tx, 1, 0, 1, &stream, 3, false); },
      [&] { return handler->IsBlobCached(1, flag, 3); },
  };
  for (size_t i = 0; i < std::size(refused); ++i)
    EXPECT_EQ(refused[i](), qvErrNotSupported) << i;
  EXPECT_EQ(nr, 0u);
  EXPECT_FALSE(flag);
  // The record names BLOB 3, yet the calls for whole records answer 0: only operations on single
  // BLOBs are refused.
  TBytes record = Record(3);
  EXPECT_EQ(handler->DeleteRecordBlobs(tx, record.data()), 0);
  EXPECT_EQ(handler->PrepareInsertBlobs(tx, record.data()), 0);
  EXPECT_EQ(handler->PrepareModifyBlobs(tx, record.data()), 0);
  EXPECT_EQ(handler->ApplyModifyBlobs(tx, record.data(), record.data()), 0);
  // Filled beforehand, to show that a false answer also clears the table name.
  std::u16string name = u"x";
  EXPECT_FALSE(handler->GetLinkBlobInfo(tx, 1, name, nr, 3));
  EXPECT_TRUE(name.empty());
  EXPECT_FALSE(handler->HasCachedBlobs());
  Commit(transaction);
}

TEST_F(BlobHandlerTest, PassthroughForwardsToTheEngineAndAnswersItsCodes)
{
  TqvPassthroughBlobHandler& handler = Passthrough();
  // The same two field numbers that Record fills.
  EXPECT_EQ(handler.GetBlobFields(), (std::vector<int32_t>{1, 2}));
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  TqvBlobNr a = 0;
  TqvBlobNr b = 0;
  ASSERT_EQ(handler.CreateBlob(tx, 1, a), 0);
  ASSERT_EQ(handler.CreateBlob(tx, 2, b), 0);
  const TBytes bytes = Pattern(5000, 1);
  EXPECT_EQ(handler.WriteBlob(tx, 1, 0, uint32_t(bytes.size()), bytes.data(), a), 0);
  // The engine sees the bytes at once in the same transaction, with no apply step. This is where
  // the handler differs from the caching one.
  EXPECT_EQ(Read(tx, a), bytes);
  EXPECT_EQ(HandlerRead(handler, tx, a), bytes);
  uint32_t length = 0;
  EXPECT_EQ(handler.GetBlobLength(tx, 1, length, a, false), 0);
  EXPECT_EQ(length, 5000u);
  // Refusals: the engine's codes, nothing raised.
  EXPECT_EQ(handler.WriteBlob(tx, 1, 5001, 1, bytes.data(), a), qvErrBlobOffset);
  // Truncating can only shorten: 6000 is more than the 5000 bytes present. In the same way, the
  // write at 5001 was refused because it would start one byte beyond the end.
  EXPECT_EQ(handler.TruncateBlob(tx, 1, 6000, a), qvErrInvalidBlobLen);
  // Asking for the stored view is refused even though the BLOB exists, as this handler keeps no
  // second view to tell it from.
  EXPECT_EQ(handler.GetBlobLength(tx, 1, length, a, true), qvErrNotSupported);
  platform::TMemoryStream stream;
  EXPECT_EQ(handler.ReadBlob(tx, 1, 0, 10, &stream, a, true), qvErrNotSupported);
  bool cached = true;
  EXPECT_EQ(handler.IsBlobCached(1, cached, a), qvErrNotSupported);
  bool deleted = false;
  // A BLOB with 5000 bytes is not an error here: the call answers 0 and only the flag says that
  // nothing was deleted.
  EXPECT_EQ(handler.DeleteBlobIfEmpty(tx, 1, deleted, a), 0);
  EXPECT_FALSE(deleted);

  // Link BLOBs go through the database's link handler.
  TqvBlobNr link = 0;
  // The new BLOB has its own number, link, and points at BLOB 42 of "Kunden". Reading link must
  // therefore give the test link handler's content for 42.
  ASSERT_EQ(handler.CreateLinkBlob(tx, 1, link, 42, u"Kunden"), 0);
  EXPECT_EQ(HandlerRead(handler, tx, link), Pattern(50, 42));
  EXPECT_EQ(fLinks->Calls, std::vector<std::u16string>{u"Kunden:42"});
  std::u16string table;
  TqvBlobNr linked = 0;
  EXPECT_TRUE(handler.GetLinkBlobInfo(tx, 1, table, linked, link));
  // The number in the linked table comes back, not the number of the link BLOB itself.
  EXPECT_EQ(linked, 42u);

  // Deleting a record deletes all its BLOBs.
  TBytes record = Record(a, b);
  EXPECT_EQ(handler.DeleteRecordBlobs(tx, record.data()), 0);
  // The link BLOB is in no field of the record, so it has to be listed as still stored, while a
  // and b must be gone.
  EXPECT_EQ(CheckBlobStorage(*fEngine, tx, {link}), "");
  EXPECT_FALSE(tx->IsFailed());
  // One that fails marks the transaction as failed.
  EXPECT_NE(handler.DeleteRecordBlobs(tx, record.data()), 0);
  EXPECT_TRUE(tx->IsFailed());
  Rollback(transaction);
}

TEST_F(BlobHandlerTest, CachingKeepsStoredBlobsUntilTheChangeIsApplied)
{
  // 3 << 20 is 3145728 bytes, so the 1000 bytes written at 2000000 fall well inside the BLOB and
  // leave its length alone.
  const TBytes original = Pattern(3 << 20, 1);
  const TqvBlobNr nr = Stored(original);
  TqvCachingBlobHandler& handler = Caching();
  EXPECT_FALSE(handler.HasCachedBlobs());
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();

  // A write copies the BLOB; the cursor sees its change, the table does
  // not.
  TBytes changed = original;
  const TBytes bytes = Pattern(1000, 2);
  // The expected content is built in memory, independently of the handler.
  std::copy(bytes.begin(), bytes.end(), changed.begin() + 2000000);
  ASSERT_EQ(handler.WriteBlob(tx, 1, 2000000, uint32_t(bytes.size()), bytes.data(), nr), 0);
  EXPECT_TRUE(handler.HasCachedBlobs());
  EXPECT_EQ(CacheFiles(), 1);
  bool cached = false;
  EXPECT_EQ(handler.IsBlobCached(1, cached, nr), 0);
  EXPECT_TRUE(cached);
  EXPECT_EQ(HandlerRead(handler, tx, nr), changed);
  // With aStored set the handler passes over its own copy, so the cursor can still get at the
  // table's content while a change is pending.
  EXPECT_EQ(HandlerRead(handler, tx, nr, true), original);
  EXPECT_EQ(Read(tx, nr), original);
  // The copy is a data BLOB of its own, and an entry belongs to its field.
  uint8_t byte = 0;
  EXPECT_EQ(handler.WriteBlob(tx, 2, 0, 1, &byte, nr), qvErrBlobError);

  // Applying the modification of the record writes the copy back.
  TBytes record = Record(nr);
  // Preparing settles which numbers the record will hold and leaves the stored BLOB untouched. The
  // changed BLOB is not empty, so the field keeps its number.
  ASSERT_EQ(handler.PrepareModifyBlobs(tx, record.data()), 0);
  EXPECT_EQ(FieldOf(record, 1), nr);
  EXPECT_EQ(Read(tx, nr), original);
  // The old and new record are the same here because the number did not change; the handler's
  // entry for nr is what tells it to write the copy back.
  ASSERT_EQ(handler.ApplyModifyBlobs(tx, record.data(), record.data()), 0);
  EXPECT_FALSE(handler.HasCachedBlobs());
  EXPECT_EQ(Read(tx, nr), changed);
  Commit(transaction);

  // A truncation copies only what is kept, and shortens the stored BLOB
  // when applied.
  transaction = NewTransaction(*fManager);
  // tx must be fetched again, as the former pointer belonged to the committed transaction.
  tx = transaction.get();
  ASSERT_EQ(handler.TruncateBlob(tx, 1, 100, nr), 0);
  EXPECT_EQ(HandlerRead(handler, tx, nr), TBytes(changed.begin(), changed.begin() + 100));
  // The limit is the cursor's view, now 100 bytes, not the stored BLOB, which still has its
  // 3145728 bytes at this point.
  EXPECT_EQ(handler.TruncateBlob(tx, 1, 200, nr), qvErrInvalidBlobLen);
  ASSERT_EQ(handler.ApplyModifyBlobs(tx, record.data(), record.data()), 0);
  Commit(transaction);
  // Read without a transaction, so this is the committed state.
  EXPECT_EQ(Read(nullptr, nr), TBytes(changed.begin(), changed.begin() + 100));
  EXPECT_EQ(CheckBlobStorage(*fEngine, nullptr, {nr}), "");
}

TEST_F(BlobHandlerTest, CachingCancelLeavesTheStoredBlob)
{
  const TBytes original = Pattern(20000, 3);
  const TqvBlobNr nr = Stored(original);
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    TqvBaseTransaction* tx = transaction.get();
    ASSERT_EQ(Caching().TruncateBlob(tx, 1, 10, nr), 0);
    const TBytes bytes = Pattern(30000, 4);
    // The write starts exactly at the end of the shortened copy, which is allowed and appends. 10
    // kept bytes plus 30000 new ones give the 30010 expected below, while the stored length stays
    // 20000.
    ASSERT_EQ(Caching().WriteBlob(tx, 1, 10, uint32_t(bytes.size()), bytes.data(), nr), 0);
    uint32_t length = 0;
    EXPECT_EQ(Caching().GetBlobLength(tx, 1, length, nr, false), 0);
    EXPECT_EQ(length, 30010u);
    EXPECT_EQ(Caching().GetBlobLength(tx, 1, length, nr, true), 0);
    EXPECT_EQ(length, 20000u);
    // The modification is cancelled: the record is never written.
    Commit(transaction);
  }
  // Committing the transaction does not write pending changes back; only ApplyModifyBlobs does.
  // The copy vanishes with the handler, and its file with it.
  fCaching.reset();
  EXPECT_EQ(CacheFiles(), 0);
  EXPECT_EQ(Read(nullptr, nr), original);
  EXPECT_EQ(CheckBlobStorage(*fEngine, nullptr, {nr}), "");
}

// Each allocation of freeing a handler with a cache file failing in turn
// (a statement's cursor freed while a failing allocation unwinds): nothing
// escapes the handler's destructor, and the cache file is deleted all the
// same (deleting it by name once needed memory).
TEST_F(BlobHandlerTest, CachingHandlerFreedWithoutMemoryDeletesItsCacheFile)
{
  const TqvBlobNr nr = Stored(Pattern(5000, 3));
  // Which allocation is to fail, counted from 1. Each round moves it one further, until freeing
  // the handler gets by without reaching it.
  long nth = 1;
  for (;; ++nth) {
    {
      TTransactionPtr transaction = NewTransaction(*fManager);
      const TBytes bytes = Pattern(100, 4);
      // The former round freed the handler, so this makes a new one, and the write gives it a
      // cache file. The change is never applied, so every round starts from the same stored BLOB.
      ASSERT_EQ(Caching().WriteBlob(transaction.get(), 1, 10, uint32_t(bytes.size()), bytes.data(), nr), 0);
      Commit(transaction);
    }
    // Without a file at this point, finding none after the reset would prove nothing.
    ASSERT_EQ(CacheFiles(), 1);
    FailAllocations(nth, false);
    EXPECT_NO_THROW(fCaching.reset()) << "allocation " << nth;
    // Asked before the failing is switched off. The switching off must come before the checks
    // below, since listing the folder needs memory itself.
    const bool failed = AllocationFailed();
    StopFailingAllocations();
    EXPECT_EQ(CacheFiles(), 0) << "allocation " << nth;
    // A round in which no allocation failed has covered them all. If rounds 1 to 4 fail one each,
    // round 5 ends the loop and 4 is printed. A failed check also ends it, so that one fault is
    // not reported again for each later round.
    if (!failed || ::testing::Test::HasFailure())
      break;
  }
  std::cout << "freeing a caching handler: " << nth - 1 << " failing allocations\n";
  // At least one allocation must have failed, or the loop would have tested nothing.
  EXPECT_GT(nth, 1);
}

TEST_F(BlobHandlerTest, CachingReplacedBlobIsDeletedOnlyWhenTheChangeIsApplied)
{
  const TqvBlobNr old = Stored(Pattern(9000, 5));
  const TqvBlobNr kept = Stored(Pattern(50, 6));
  TqvCachingBlobHandler& handler = Caching();
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  // Only marks the BLOB. Its segments stay in use until the change is applied, so a cancelled
  // modification can leave the old record valid.
  ASSERT_EQ(handler.DeleteBlob(tx, 1, old), 0);
  // To be deleted: still stored, but no longer the cursor's to use.
  EXPECT_EQ(Read(tx, old), Pattern(9000, 5));
  uint32_t length = 0;
  EXPECT_EQ(handler.GetBlobLength(tx, 1, length, old, false), qvErrBlobError);
  EXPECT_EQ(handler.DeleteBlob(tx, 1, old), qvErrBlobError);
  TqvBlobNr replacement = 0;
  ASSERT_EQ(handler.CreateBlob(tx, 1, replacement), 0);
  const TBytes bytes = Pattern(7000, 7);
  ASSERT_EQ(handler.WriteBlob(tx, 1, 0, uint32_t(bytes.size()), bytes.data(), replacement), 0);
  // A BLOB created through the handler is written straight to the engine. No record refers to it
  // yet, so there is no stored content to protect.
  EXPECT_EQ(Read(tx, replacement), bytes);

  const TBytes before = Record(old, kept);
  TBytes after = Record(replacement, kept);
  ASSERT_EQ(handler.PrepareModifyBlobs(tx, after.data()), 0);
  EXPECT_EQ(FieldOf(after, 1), replacement);
  // After the prepare step all three BLOBs exist side by side; nothing has been given up yet.
  EXPECT_EQ(CheckBlobStorage(*fEngine, tx, {old, kept, replacement}), "");
  // Field 1 goes from old to replacement, which matches the entries for both: one to be deleted,
  // one created here. Field 2 holds the same number in both records and has no entry, so kept is
  // left alone.
  ASSERT_EQ(handler.ApplyModifyBlobs(tx, before.data(), after.data()), 0);
  EXPECT_FALSE(handler.HasCachedBlobs());
  // Every segment of the old BLOB is free.
  EXPECT_EQ(CheckBlobStorage(*fEngine, tx, {kept, replacement}), "");
  EXPECT_FALSE(tx->IsFailed());
  Commit(transaction);
  EXPECT_EQ(Read(nullptr, replacement), bytes);
}

TEST_F(BlobHandlerTest, CachingEmptyBlobsBecomeNull)
{
  const TqvBlobNr stored = Stored(Pattern(100, 8));
  TqvCachingBlobHandler& handler = Caching();
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();

  // An insert: the empty new BLOB is freed and its field NULL; the other
  // one stays.
  TqvBlobNr empty = 0;
  TqvBlobNr full = 0;
  ASSERT_EQ(handler.CreateBlob(tx, 1, empty), 0);
  ASSERT_EQ(handler.CreateBlob(tx, 2, full), 0);
  ASSERT_EQ(handler.WriteBlob(tx, 2, 0, 3, "abc", full), 0);
  TBytes inserted = Record(empty, full);
  // An insert needs no apply step, as there is no older record whose BLOBs would have to survive a
  // cancel. The handler's entries are dropped right here.
  ASSERT_EQ(handler.PrepareInsertBlobs(tx, inserted.data()), 0);
  EXPECT_EQ(FieldOf(inserted, 1), 0u);
  // FieldOf gives 0 for NULL and for a stored number 0 alike; this check makes sure that it is
  // NULL.
  EXPECT_TRUE(fFields->IsRecordFieldNull(1, inserted.data()));
  EXPECT_EQ(FieldOf(inserted, 2), full);
  EXPECT_FALSE(handler.HasCachedBlobs());
  EXPECT_EQ(CheckBlobStorage(*fEngine, tx, {stored, full}), "");

  // A modification that empties a stored BLOB: NULL in the record, the
  // BLOB deleted when the change is applied.
  ASSERT_EQ(handler.TruncateBlob(tx, 1, 0, stored), 0);
  // Both records start with the stored number. The prepare step sets the field to NULL in after
  // only, and the difference to before lets the apply step delete the BLOB.
  const TBytes before = Record(stored);
  TBytes after = Record(stored);
  ASSERT_EQ(handler.PrepareModifyBlobs(tx, after.data()), 0);
  EXPECT_EQ(FieldOf(after, 1), 0u);
  EXPECT_EQ(Read(tx, stored), Pattern(100, 8));
  ASSERT_EQ(handler.ApplyModifyBlobs(tx, before.data(), after.data()), 0);
  EXPECT_EQ(CheckBlobStorage(*fEngine, tx, {full}), "");

  // Delete-if-empty tells what it did, so that no number is left pointing
  // at a deleted BLOB.
  TqvBlobNr created = 0;
  ASSERT_EQ(handler.CreateBlob(tx, 1, created), 0);
  bool deleted = false;
  ASSERT_EQ(handler.DeleteBlobIfEmpty(tx, 1, deleted, created), 0);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(ErrorOf([&] { Read(tx, created); }), qvErrSegmentDeleted);
  // deleted is still true from the call before, so the false below was set by this one.
  ASSERT_EQ(handler.DeleteBlobIfEmpty(tx, 2, deleted, full), 0);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(Read(tx, full), (TBytes{'a', 'b', 'c'}));
  Commit(transaction);
}

TEST_F(BlobHandlerTest, CachingInconsistentStatesGive11896AndFailTheTransaction)
{
  const TqvBlobNr a = Stored(Pattern(10, 1));
  const TqvBlobNr b = Stored(Pattern(10, 2));
  // Setup puts the handler into a state that does not fit a change of the record from Old to New.
  struct TCase {
    const char* Name;
    std::function<void(TqvCachingBlobHandler&, TqvBaseTransaction*)> Setup;
    TBytes Old;
    TBytes New;
  };
  // Field 1 changes from a to b, or to NULL, or keeps a. A replaced or removed BLOB must have been
  // marked by DeleteBlob, a new one must come from this handler's CreateBlob, and an unchanged one
  // must not be marked. Each case breaks one of these rules; b was stored beforehand, so the
  // handler did not create it.
  const TCase cases[] = {
      {"replaced BLOB not to be deleted", [](TqvCachingBlobHandler&, TqvBaseTransaction*) {}, Record(a), Record(b)},
      {"new BLOB not created here",
       [&](TqvCachingBlobHandler& aHandler, TqvBaseTransaction* aTx) { aHandler.DeleteBlob(aTx, 1, a); }, Record(a),
       Record(b)},
      {"removed BLOB not to be deleted",
       [&](TqvCachingBlobHandler& aHandler, TqvBaseTransaction* aTx) {
         // Makes an entry for changed content, which is not the mark for deletion that a NULL in
         // the new record calls for.
         aHandler.WriteBlob(aTx, 1, 0, 1, "x", a);
       },
       Record(a), Record(0)},
      {"same BLOB to be deleted",
       [&](TqvCachingBlobHandler& aHandler, TqvBaseTransaction* aTx) { aHandler.DeleteBlob(aTx, 1, a); }, Record(a),
       Record(a)},
  };
  for (const TCase& c : cases) {
    // A handler for each case, so that entries left by one case cannot influence the next.
    THandlerPtr<TqvCachingBlobHandler> handler(
        platform::Create<TqvCachingBlobHandler>(nullptr, fFields, fLinks.get(), fEngine.get()));
    TTransactionPtr transaction = NewTransaction(*fManager);
    TqvBaseTransaction* tx = transaction.get();
    c.Setup(*handler, tx);
    // A new BLOB for field 2 that neither record names, so the handler holds a further entry when
    // the apply step fails.
    TqvBlobNr extra = 0;
    handler->CreateBlob(tx, 2, extra);
    EXPECT_EQ(handler->ApplyModifyBlobs(tx, c.Old.data(), c.New.data()), qvErrBlobError) << c.Name;
    EXPECT_TRUE(tx->IsFailed()) << c.Name;
    Rollback(transaction);
  }
  // Rolling back restores both BLOBs, whatever the failed apply step had already done.
  EXPECT_EQ(Read(nullptr, a), Pattern(10, 1));
  EXPECT_EQ(Read(nullptr, b), Pattern(10, 2));
}

TEST_F(BlobHandlerTest, CachingRefusesToChangeFileAndLinkBlobs)
{
  TqvCachingBlobHandler& handler = Caching();
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  TqvBlobNr link = 0;
  // Made by the engine directly, so the handler has no entry for either BLOB before the refused
  // calls.
  fEngine->CreateLinkBlob(tx, u"Kunden", link, 9);
  TqvBlobNr file = 0;
  fEngine->CreateFileBlob(tx, u"ext.bin", file);
  for (TqvBlobNr nr : {link, file}) {
    EXPECT_EQ(handler.WriteBlob(tx, 1, 0, 1, "x", nr), qvErrReadOnlyField) << nr;
    EXPECT_EQ(handler.TruncateBlob(tx, 1, 0, nr), qvErrReadOnlyField) << nr;
  }
  // A refused change must not leave an entry behind, or a later apply step would try to act on it.
  EXPECT_FALSE(handler.HasCachedBlobs());
  EXPECT_EQ(HandlerRead(handler, tx, link), Pattern(50, 9));
  std::u16string table;
  TqvBlobNr linked = 0;
  EXPECT_TRUE(handler.GetLinkBlobInfo(tx, 1, table, linked, link));
  EXPECT_EQ(table, u"Kunden");

  // Deleting a record drops its entries and deletes its BLOBs.
  ASSERT_EQ(handler.DeleteBlob(tx, 1, link), 0);
  // The link BLOB is still stored, but once marked for deletion it is no longer answered for.
  EXPECT_FALSE(handler.GetLinkBlobInfo(tx, 1, table, linked, link));
  TBytes record = Record(link, file);
  // Works at once, without an apply step, and copes with link already being marked. The empty list
  // below means that no BLOB may remain.
  ASSERT_EQ(handler.DeleteRecordBlobs(tx, record.data()), 0);
  EXPECT_FALSE(handler.HasCachedBlobs());
  EXPECT_EQ(CheckBlobStorage(*fEngine, tx, {}), "");
  Commit(transaction);
}

TEST_F(BlobHandlerTest, TheStorageCheckWalksTheBlobsOfATablesRecords)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  TqvRecordEnginePtr records = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, tx);
  TqvPassthroughBlobHandler& handler = Passthrough();
  std::vector<TqvBlobNr> blobs(3);
  for (size_t i = 0; i < blobs.size(); ++i) {
    ASSERT_EQ(handler.CreateBlob(tx, 1, blobs[i]), 0);
    // The sizes are 5, 3005 and 6005 bytes, each with a pattern of its own.
    const TBytes bytes = Pattern(3000 * i + 5, uint32_t(i));
    ASSERT_EQ(handler.WriteBlob(tx, 1, 0, uint32_t(bytes.size()), bytes.data(), blobs[i]), 0);
  }
  std::vector<TqvRefNr> refNrs;
  // One record with two BLOBs, one with none and one with a BLOB in field 2 only. The numbers must
  // come back in the order of blobs: by record, then by field, with NULL fields left out.
  for (const TBytes& record : {Record(blobs[0], blobs[1]), Record(0), Record(0, blobs[2])}) {
    refNrs.emplace_back();
    records->AddRecord(tx, refNrs.back(), record.data());
  }
  EXPECT_EQ(RecordBlobNumbers(*records, *fFields, tx), blobs);
  EXPECT_EQ(CheckBlobStorage(*fEngine, tx, RecordBlobNumbers(*records, *fFields, tx)), "");

  // A record deleted without its BLOBs leaves them behind.
  TBytes first = Record(blobs[0], blobs[1]);
  records->DeleteRecord(tx, refNrs[0]);
  // The records now name only blobs[2], while blobs[0] and blobs[1] are still stored, so the check
  // has to complain.
  EXPECT_NE(CheckBlobStorage(*fEngine, tx, RecordBlobNumbers(*records, *fFields, tx)), "");
  // The record itself is gone, so its BLOBs are found through the copy built before it was
  // deleted.
  ASSERT_EQ(handler.DeleteRecordBlobs(tx, first.data()), 0);
  EXPECT_EQ(CheckBlobStorage(*fEngine, tx, RecordBlobNumbers(*records, *fFields, tx)), "");
  Commit(transaction);
}

}  // namespace
}  // namespace qvsrBlobHandler_test
}  // namespace quill::test
