/*
 * Drives the index engines of a small table through a shared fixture and checks what each
 * operation leaves in the indices, the transaction and the file. A test describes fields and
 * indices in a dictionary, creates the table, then changes records in transactions and walks the
 * indices in key order to compare values or RefNrs. The later groups check dictionary validation
 * without a table, and the collator record that decides whether an index must be rebuilt before
 * use. The order matters throughout: descriptors come before CreateTable, and changes to stored
 * headers or locales show only once ReopenEngines has run.
 */
#include "engine/storage/index/qvseIndicesEngineSimple.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/FileFaults.h"
#include "platform/Locales.h"
#include "platform/Streams.h"
#include "tests/engine/storage/index/IndexTestSupport.h"

namespace quill::test {
namespace qvseIndicesEngineSimple_test {
namespace {

using platform::Variant;

// Fields A, B, C (Int32) and the unique indices "IA", "IB" and "IC" over
// them (index numbers 1, 2, 3 after the sequential index 0). Records with a
// NULL B are not in "IB".
class IndicesEngineTest : public IndexTableTest {
 protected:
  // The order of the AddIndex calls fixes the index numbers the tests use as literals, and the
  // lists in braces are field positions, so {1} is B. CreateTable comes last because it works from
  // the finished descriptors.
  void SetUp() override
  {
    IndexTableTest::SetUp();
    NewDictionary();
    Fields()->AddField(u"A", u"", qvtInt32, 0, 0, false);
    Fields()->AddField(u"B", u"", qvtInt32, 0, 0, false);
    Fields()->AddField(u"C", u"", qvtInt32, 0, 0, false);
    AddIndex(u"IA", idUnique, {0});
    TqvIndexDescriptor* ib = AddIndex(u"IB", idUnique, {1});
    // The null behaviour belongs to a single key field, which is reached only through the
    // composite key descriptor, hence the cast.
    static_cast<TqvCompKeyDescriptor*>(ib->GetKeyDescriptor())->GetKeyField(0)->SetNullBehaviour(nbFilterNull);
    AddIndex(u"IC", idUnique, {2});
    CreateTable();
  }

  // INT32_MIN for aB stands for NULL, so Row(3, INT32_MIN, 1) gives the record {3, NULL, 1}. It
  // has this meaning for B alone; A and C take the number as it is.
  std::vector<uint8_t> Row(int32_t aA, int32_t aB, int32_t aC)
  {
    return Record({Variant(aA), aB == INT32_MIN ? Variant::Null() : Variant(aB), Variant(aC)});
  }

  // The values of field aField in index aIndex's order.
  std::vector<int32_t> Values(int32_t aIndex, TqvBaseTransaction* aTransaction)
  {
    std::vector<int32_t> values;
    TqvIndexPathPtr path = Index(aIndex).CreatePath();
    path->SetToBegin();
    // The integer is read one byte into the key, which suits an index whose first key field is an
    // Int32. The sequential index 0 has the RefNr as its key, so tests use RefNrs for that one.
    while (Index(aIndex).GetNextKey(aTransaction, path.get(), nullptr))
      values.push_back(qvLoadInt32(path->GetKey() + 1));
    return values;
  }

  // The same walk as in Values, but it collects record numbers instead of key bytes, so it also
  // works for index 0. The result is in key order, which need not be RefNr order.
  std::vector<TqvRefNr> RefNrs(int32_t aIndex, TqvBaseTransaction* aTransaction)
  {
    std::vector<TqvRefNr> refNrs;
    TqvIndexPathPtr path = Index(aIndex).CreatePath();
    path->SetToBegin();
    while (Index(aIndex).GetNextKey(aTransaction, path.get(), nullptr))
      refNrs.push_back(path->GetRefNr());
    return refNrs;
  }

  // Takes the text left behind by the operation that just returned an error code. EXPECT is used
  // because a fatal ASSERT cannot stand in a function that returns a value.
  std::u16string PendingText()
  {
    TqvErrorCode code = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    EXPECT_EQ(code, qvErrKeyViol);
    return text;
  }

  // Builds the whole expected message, so a wrong operation, index, key or RefNr each fails the
  // comparison. The key part comes from the index's own key engine; the test therefore checks
  // which key is reported, not how a key is turned into text.
  std::u16string ViolationText(const std::u16string& aOperation, int32_t aIndex, const std::vector<uint8_t>& aKey,
                               TqvRefNr aRefNr)
  {
    const std::string refNr = std::to_string(aRefNr);
    return u"<[!\u00FEOrg\u00FE!>\r\nOperation: " + aOperation + u"\r\nFile: \"" + fAccess->GetFileName() +
           u"\"\r\nIndex: \"" + Index(aIndex).GetIndexName() + u"\"\r\nKey: " +
           Index(aIndex).GetKeyEngine()->KeyToText(aKey.data()) + u"\r\nRefNr: " +
           std::u16string(refNr.begin(), refNr.end());
  }
};

// Row(2, 2, 1) enters the sequential index, "IA" and "IB" without trouble and fails in "IC", where
// 1 is taken. All that went in before must come out again.
TEST_F(IndicesEngineTest, AViolationInTheThirdIndexUndoesTheFirstTwo)
{
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvRefNr first = 0;
  ASSERT_EQ(AddRecord(tx.get(), Row(1, 1, 1), first), 0);
  TqvRefNr second = 0;
  const std::vector<uint8_t> clash = Row(2, 2, 1);
  ASSERT_EQ(AddRecord(tx.get(), clash, second), qvErrKeyViol);
  // The text must carry the RefNr that AddRecord left in second, although the add itself was
  // refused.
  EXPECT_EQ(PendingText(), ViolationText(u"Insert", 3, KeyOf(3, clash), second));
  for (int32_t index = 1; index <= 3; ++index)
    EXPECT_EQ(Values(index, tx.get()), std::vector<int32_t>{1}) << index;
  EXPECT_EQ(RefNrs(0, tx.get()), std::vector<TqvRefNr>{first});
  // A record outside "IB" is never looked for there, also not by the undo
  // (which would find nothing and mark the transaction corrupted).
  TqvRefNr third = 0;
  ASSERT_EQ(AddRecord(tx.get(), Row(3, INT32_MIN, 1), third), qvErrKeyViol);
  // Status 0 shows that a refused insert was undone completely, so the same transaction can go on
  // adding and commit at the end.
  EXPECT_EQ(tx->GetStatusCode(), 0);
  EXPECT_EQ(Values(1, tx.get()), std::vector<int32_t>{1});
  ASSERT_EQ(AddRecord(tx.get(), Row(4, INT32_MIN, 4), third), 0);
  // The record with A 4 and C 4 has a NULL B, so "IB" still holds only 1 while "IA" and "IC" grow.
  EXPECT_EQ(Values(2, tx.get()), std::vector<int32_t>{1});
  EXPECT_EQ(Values(3, tx.get()), (std::vector<int32_t>{1, 4}));
  tx->Commit();
}

TEST_F(IndicesEngineTest, DeletesTakeTheKeysOutAndAMissingKeyCorruptsTheTransaction)
{
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvRefNr first = 0;
  TqvRefNr second = 0;
  ASSERT_EQ(AddRecord(tx.get(), Row(1, 1, 1), first), 0);
  ASSERT_EQ(AddRecord(tx.get(), Row(2, INT32_MIN, 2), second), 0);
  // The keys to remove are built from the record passed in, so it must hold the stored values.
  // With B NULL, "IB" is skipped; looking there would find nothing and count as corruption.
  ASSERT_EQ(fIndices->DeleteRecordKeys(tx.get(), Row(2, INT32_MIN, 2).data(), nullptr, second), 0);
  for (int32_t index = 1; index <= 3; ++index)
    EXPECT_EQ(Values(index, tx.get()), std::vector<int32_t>{1}) << index;
  tx->Commit();
  // The record's keys are not where its values say.
  tx = NewTransaction(*fManager);
  // A 1 is found in "IA", but no key 7 exists in "IB", so the failure is reported for index 2. The
  // index walks above ran on another record's keys, so this is the first mismatch.
  const std::vector<uint8_t> wrong = Row(1, 7, 1);
  EXPECT_EQ(fIndices->DeleteRecordKeys(tx.get(), wrong.data(), nullptr, first), qvErrKeyViol);
  EXPECT_EQ(PendingText(), ViolationText(u"Delete", 2, KeyOf(2, wrong), first));
  // A key that should exist and does not is treated more strictly than a duplicate: the
  // transaction itself is marked, and the test ends it with Rollback.
  EXPECT_EQ(tx->GetStatusCode(), qvErrTransCorrupt);
  tx->Rollback();
}

// The steps build on each other. The second record goes from (2, 2, 2) to (5, 2, 2), then its
// RefNr goes from second to moved, and each later call passes that state as the old one.
TEST_F(IndicesEngineTest, ModifiesChangeOnlyWhatChangedAndRestoreOnAViolation)
{
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvRefNr first = 0;
  TqvRefNr second = 0;
  ASSERT_EQ(AddRecord(tx.get(), Row(1, 1, 1), first), 0);
  ASSERT_EQ(AddRecord(tx.get(), Row(2, 2, 2), second), 0);
  tx->Commit();
  // Unchanged keys and RefNr touch no index: no leaf is fetched for
  // writing (the stamps stay).
  const auto stamps = [&](TqvBaseTransaction* aTransaction) {
    std::vector<int64_t> result;
    for (int32_t index = 0; index <= 3; ++index) {
      // The root is found through the index's header and fetched for reading only, so taking the
      // stamps does not change them. The eight bytes at offset 16 are the value compared.
      const int32_t root = Index(index).GetHeaderAccess(aTransaction, 0, 0, false, false)->GetRootBlock();
      TqvPinnedBlock block = fAccess->GetBlock(aTransaction, uint32_t(root), false, 0);
      result.push_back(qvLoadInt64(block.Data() + 16));
    }
    return result;
  };
  tx = NewTransaction(*fManager);
  // Taken in a new transaction after the adds are committed, so their writes are already contained
  // in the first set of stamps.
  const std::vector<int64_t> before = stamps(tx.get());
  // The argument order is old record, nullptr, new record, new RefNr, old RefNr. The new RefNr
  // comes before the old one, which is easy to swap unnoticed as both have the same type.
  ASSERT_EQ(fIndices->ModifyRecordKeys(tx.get(), Row(2, 2, 2).data(), nullptr, Row(2, 2, 2).data(), second, second),
            0);
  EXPECT_EQ(stamps(tx.get()), before);
  // Only A changes: only "IA" is fetched.
  ASSERT_EQ(fIndices->ModifyRecordKeys(tx.get(), Row(2, 2, 2).data(), nullptr, Row(5, 2, 2).data(), second, second),
            0);
  // A went from 2 to 5 while B, C and the RefNr stayed, so only the stamp of index 1 may differ.
  const std::vector<int64_t> after = stamps(tx.get());
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[3], before[3]);
  EXPECT_EQ(Values(1, tx.get()), (std::vector<int32_t>{1, 5}));
  // Only the RefNr changes: every index deletes and inserts.
  const TqvRefNr moved = second + 100;
  ASSERT_EQ(fIndices->ModifyRecordKeys(tx.get(), Row(5, 2, 2).data(), nullptr, Row(5, 2, 2).data(), moved, second),
            0);
  for (int32_t index = 0; index <= 3; ++index)
    EXPECT_EQ(RefNrs(index, tx.get()), (std::vector<TqvRefNr>{first, moved})) << index;
  tx->Commit();
  // The new B clashes in "IB": "IA" gets its old key back, "IB" keeps its.
  tx = NewTransaction(*fManager);
  // A 5 to 3 succeeds in "IA", then B 1 meets the first record's key in "IB". "IC" keeps C 2
  // because the operation ends there.
  const std::vector<uint8_t> clash = Row(3, 1, 3);
  ASSERT_EQ(fIndices->ModifyRecordKeys(tx.get(), Row(5, 2, 2).data(), nullptr, clash.data(), moved, moved),
            qvErrKeyViol);
  EXPECT_EQ(PendingText(), ViolationText(u"Modify/Insert", 2, KeyOf(2, clash), moved));
  EXPECT_EQ(tx->GetStatusCode(), 0);
  EXPECT_EQ(Values(1, tx.get()), (std::vector<int32_t>{1, 5}));
  EXPECT_EQ(Values(2, tx.get()), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Values(3, tx.get()), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(RefNrs(1, tx.get()), (std::vector<TqvRefNr>{first, moved}));
  // A RefNr taken already clashes in the sequential index 0, which gets
  // its old key back.
  ASSERT_EQ(fIndices->ModifyRecordKeys(tx.get(), Row(5, 2, 2).data(), nullptr, Row(5, 2, 2).data(), first, moved),
            qvErrKeyViol);
  // The record moved tried to take the number first, which another record has. Both numbers must
  // still be there, and status 0 shows that the undo succeeded.
  EXPECT_EQ(RefNrs(0, tx.get()), (std::vector<TqvRefNr>{first, moved}));
  EXPECT_EQ(tx->GetStatusCode(), 0);
  // An old key that is not there: the transaction cannot commit.
  ASSERT_EQ(fIndices->ModifyRecordKeys(tx.get(), Row(9, 2, 2).data(), nullptr, Row(8, 2, 2).data(), moved, moved),
            qvErrKeyViol);
  // "IA" holds 5 for this record, not 9, so taking the old key out fails before the new key 8
  // matters. Only the operation part of the text is compared.
  EXPECT_NE(PendingText().find(u"Operation: Modify/Delete"), std::u16string::npos);
  EXPECT_EQ(tx->GetStatusCode(), qvErrTransCorrupt);
  tx->Rollback();
}

TEST_F(IndicesEngineTest, TheIndicesHeaderBlockKeepsEveryIndexEntry)
{
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvRefNr refNr = 0;
  // Three records with all fields filled, so each of the four indices holds exactly three keys,
  // the count expected in the header below.
  for (int32_t i = 1; i <= 3; ++i)
    ASSERT_EQ(AddRecord(tx.get(), Row(i, i, i), refNr), 0);
  tx->Commit();
  // One block for the file, found through the "Indices" section.
  const int32_t offset = static_cast<TqvSimpleIndicesEngine&>(*fIndices).GetSectionOffset(1);
  uint32_t number;
  {
    // The inner scope lets go of the file header before the indices header block is read. The
    // section holds four bytes: the number of that block.
    auto header = fAccess->GetHeaderAccess(nullptr, false);
    EXPECT_EQ(header->FindSection(u"Indices", 4, false, false), offset);
    number = qvLoadUInt32(header->GetHeaderData() + offset);
  }
  const auto block = [&](TqvBaseTransaction* aTransaction) {
    // The bytes are copied out because the pin ends when the lambda returns; data can then be
    // compared across later transactions.
    TqvPinnedBlock pinned = fAccess->GetBlock(aTransaction, number, false, 0);
    return std::vector<uint8_t>(pinned.Data(), pinned.Data() + qvIndicesHeaderEnd);
  };
  std::vector<uint8_t> data = block(nullptr);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "QVIH");
  EXPECT_EQ(data[36], 0);
  // The block holds four arrays of 256 entries: key lengths at 40, key counts at 552, root blocks
  // at 1576 and one more Int32 array at 2600. The starts follow from the sizes: 40 + 2 x 256 =
  // 552, 552 + 4 x 256 = 1576. For index 3 the entries are at 46, 564, 1588 and 2612.
  for (int32_t i = 0; i <= 3; ++i) {
    EXPECT_EQ(qvLoadUInt16(data.data() + 40 + 2 * i), Index(i).GetKeyEngine()->GetKeyLength()) << i;
    EXPECT_EQ(qvLoadInt32(data.data() + 552 + 4 * i), 3) << i;
    EXPECT_NE(qvLoadInt32(data.data() + 1576 + 4 * i), -1) << i;
    EXPECT_EQ(qvLoadInt32(data.data() + 2600 + 4 * i), 1) << i;
  }
  // Entry 4 is the first unused one and 255 the last. An unused entry has key length 0 and root
  // -1, as 0 could be mistaken for a block number.
  EXPECT_EQ(qvLoadUInt16(data.data() + 40 + 2 * 4), 0);
  EXPECT_EQ(qvLoadInt32(data.data() + 1576 + 4 * 4), -1);
  EXPECT_EQ(qvLoadInt32(data.data() + 1576 + 4 * 255), -1);
  // Bookmarks of "IC" taken now do not fit it once it is index 2.
  TqvIndexPathPtr path = Index(3).CreatePath();
  // The path must stand on a key before its bookmark is taken; this moves it to the first key of
  // "IC".
  ASSERT_TRUE(Index(3).GetNextKey(nullptr, path.get(), nullptr));
  std::vector<uint8_t> bookmark(size_t(path->GetBookmarkSize()));
  ASSERT_EQ(path->GetBookmark(bookmark.data(), int32_t(bookmark.size())), 0);
  path.reset();
  // Dropping "IB": "IC"'s entries move to number 2, entry 255 is reset.
  const int32_t rootC = qvLoadInt32(data.data() + 1576 + 4 * 3);
  tx = NewTransaction(*fManager);
  // The descriptor is removed first, then the engine is dropped under the same number, 2.
  // DropIndex called without the first step is refused further down.
  Indices()->RemoveIndex(2);
  fIndices->DropIndex(tx.get(), 2);
  tx->Commit();
  data = block(nullptr);
  EXPECT_EQ(fIndices->GetIndexEngineCount(), 3);
  EXPECT_EQ(Index(2).GetIndexName(), u"IC");
  EXPECT_EQ(qvLoadUInt16(data.data() + 40 + 2 * 2), Index(2).GetKeyEngine()->GetKeyLength());
  EXPECT_EQ(qvLoadInt32(data.data() + 552 + 4 * 2), 3);
  // The root block is the same as before under number 3: the tree of "IC" is not rebuilt, only its
  // header entries move down.
  EXPECT_EQ(qvLoadInt32(data.data() + 1576 + 4 * 2), rootC);
  EXPECT_EQ(qvLoadInt32(data.data() + 2600 + 4 * 2), 1);
  EXPECT_EQ(qvLoadInt32(data.data() + 1576 + 4 * 3), -1);
  EXPECT_EQ(qvLoadUInt16(data.data() + 40 + 2 * 255), 0);
  EXPECT_EQ(qvLoadInt32(data.data() + 552 + 4 * 255), 0);
  EXPECT_EQ(qvLoadInt32(data.data() + 1576 + 4 * 255), -1);
  EXPECT_EQ(qvLoadInt32(data.data() + 2600 + 4 * 255), 0);
  EXPECT_EQ(Values(2, nullptr), (std::vector<int32_t>{1, 2, 3}));
  path = Index(2).CreatePath();
  // The bookmark carries index number 3, while the index now answers to 2. The key layout is
  // unchanged, so the number alone makes it unfit.
  EXPECT_EQ(path->SetToBookmark(bookmark.data(), int32_t(bookmark.size())), qvErrBookmarkMismatch);
  // Out of order.
  tx = NewTransaction(*fManager);
  // Neither call follows a change of the descriptors. The three engines match the three
  // descriptors, so there is nothing to drop at 1 and nothing to add at 2.
  EXPECT_EQ(ErrorOf([&] { fIndices->DropIndex(tx.get(), 1); }), qvErrBadIndexNumber);
  EXPECT_EQ(ErrorOf([&] { fIndices->AddIndex(tx.get(), 2); }), qvErrBadIndexNumber);
  // Adding an index: it starts empty and its bulk builder fills it
  // from the records; a second build finds it not empty.
  AddIndex(u"ID", idAllowDuplicates, {0, 2});
  // Adding the descriptor may advance the dictionary's ID counter, so the file's highest owner ID
  // is set from it before the engine of the new index is added.
  fFile->SetHighestOwnerId(int32_t(fDict->GetCurrentID()));
  fIndices->AddIndex(tx.get(), 3);
  EXPECT_EQ(Values(3, tx.get()), std::vector<int32_t>{});
  {
    TqvBulkBuilderPtr builder = Index(3).CreateBulkBuilder(tx.get());
    std::vector<uint8_t> record(size_t(Fields()->GetRecordLength()));
    for (TqvRefNr at = 0;;) {
      // The call takes at as the RefNr to start after and writes the next one back into it. 0
      // therefore both starts the walk and ends it.
      fRecords->GetNextRecord(tx.get(), at, record.data(), at);
      if (at == 0)
        break;
      ASSERT_EQ(builder->AddRecord(at, record.data(), tx.get()), 0);
    }
    ASSERT_EQ(builder->Finish(tx.get()), 0);
  }
  // The key is made of A and C; Values reads the first key field, which is A.
  EXPECT_EQ(Values(3, tx.get()), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(ErrorOf([&] { Index(3).CreateBulkBuilder(tx.get()); }), qvErrIndexNotEmpty);
  Check(3, tx.get());
  tx->Commit();
  // Everything reads back after opening the table again.
  path.reset();
  // The path was let go first, since it came from an engine that reopening replaces.
  ReopenEngines();
  EXPECT_EQ(Values(3, nullptr), (std::vector<int32_t>{1, 2, 3}));
}

// The indices header block is read through the number last found; a read
// of it that fails is the operation's error, not a sign that the number is
// stale (which would read the block once more and hide the failure).
TEST_F(IndicesEngineTest, AFailingReadOfTheKnownHeaderBlockIsReported)
{
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvRefNr refNr = 0;
  ASSERT_EQ(AddRecord(tx.get(), Row(1, 1, 1), refNr), 0);
  tx->Commit();
  // The number must already be known here; otherwise the read below would take the other way,
  // through the file header.
  ASSERT_GE(static_cast<TqvSimpleIndicesEngine&>(*fIndices).GetKnownHeaderBlock(1), 0);
  // Only the file header stays in memory.
  fManager->DropFileBlocks(fFile.get());
  // Loading the file header back makes the indices header block the first thing that must be read
  // from disk, so the armed fault hits that block.
  fManager->OpenFileHeader(fFile.get(), nullptr, false).Release();
  platform::TFileFaults::FailOperation(platform::TFileOpKind::fokRead, 1, EIO);
  int32_t count = -1;
  EXPECT_EQ(ErrorOf([&] { Index(1).GetKeyCount(nullptr, count); }), qvErrReadErr);
  // Exactly one read: a second would mean the failure had been taken for a stale number and tried
  // again.
  EXPECT_EQ(platform::TFileFaults::OperationCount(platform::TFileOpKind::fokRead), 1);
  platform::TFileFaults::Disarm();
  // With the fault gone the same call works, so the failed read left nothing behind that blocks
  // the index.
  Index(1).GetKeyCount(nullptr, count);
  EXPECT_EQ(count, 1);
}

TEST_F(IndicesEngineTest, OpeningRefusesAHeaderThatDoesNotFit)
{
  const int32_t offset = static_cast<TqvSimpleIndicesEngine&>(*fIndices).GetSectionOffset(1);
  // Kept so that the second half can restore the entry; the reopening there must fail for the lack
  // of a block number alone.
  const uint16_t keyLength = Index(1).GetKeyEngine()->GetKeyLength();
  uint32_t number;
  {
    auto header = fAccess->GetHeaderAccess(nullptr, false);
    number = qvLoadUInt32(header->GetHeaderData() + offset);
  }
  // The stored key length of index 1 differs from its key's.
  TTransactionPtr tx = NewTransaction(*fManager);
  {
    TqvPinnedBlock block = fAccess->GetBlock(tx.get(), number, true, 0);
    // Entry 1 of the key length array, at 40 + 2 x 1 = 42.
    qvStoreUInt16(block.Data() + 40 + 2, 9);
  }
  tx->Commit();
  EXPECT_EQ(ErrorOf([&] { ReopenEngines(); }), qvErrHeaderCorrupt);
  // The file has no indices header block.
  tx = NewTransaction(*fManager);
  {
    TqvPinnedBlock block = fAccess->GetBlock(tx.get(), number, true, 0);
    qvStoreUInt16(block.Data() + 40 + 2, keyLength);
    auto header = fAccess->GetHeaderAccess(tx.get(), true);
    // The value -1 in the "Indices" section means that no block number is recorded.
    qvStoreInt32(header->GetHeaderData() + offset, -1);
  }
  tx->Commit();
  EXPECT_EQ(ErrorOf([&] { ReopenEngines(); }), qvErrHeaderCorrupt);
  fIndices.reset();
}

// ---- Dictionaries

class IndexDictionaryTest : public IndexTableTest {};

TEST_F(IndexDictionaryTest, TheIndexFileGrowsItsBlocksUntilAKeyFits)
{
  struct TCase {
    int32_t KeyLength;
    TqvIndexDuplicates Duplicates;
    uint8_t BlockSizeIndex;  // 255: refused
  };
  // The sum is 44 bytes plus four entries, each the key plus 4 bytes, or 12 where duplicates are
  // allowed. The sizes double from 4 KB at index 0 to 64 KB at index 4: 44 + 4 x 8004 = 32060
  // needs 32 KB, 44 + 4 x 16364 = 65500 just fits 64 KB, and 44 + 4 x 16404 = 65660 fits none.
  const TCase cases[] = {
      {1000, idAllowDuplicates, 0},  // 44 + 4 x 1012 = 4092 bytes: exactly a 4 KB block
      {1100, idAllowDuplicates, 1},  // 44 + 4 x 1112 = 4492 bytes
      {1100, idUnique, 1},           // 44 + 4 x 1104 = 4460 bytes
      {1004, idUnique, 0},
      {8000, idUnique, 3},
      {16360, idUnique, 4},
      {16400, idUnique, 255},
  };
  for (const TCase& c : cases) {
    NewDictionary();
    // The field is declared one byte smaller than the key length wanted, because the key takes one
    // byte more than the field's data.
    Fields()->AddField(u"Big", u"", qvtByteArray, c.KeyLength - 1, 0, false);
    AddIndex(u"Big", c.Duplicates, {0});
    std::u16string message;
    const TqvErrorCode code = ErrorOf([&] { fDict->ValidateAndUpgrade(true); }, &message);
    if (c.BlockSizeIndex == 255) {
      EXPECT_EQ(code, qvErrKeyTooBig) << c.KeyLength;
      // Whatever follows " [" is cut off before comparing; without that mark, find gives npos and
      // the whole text is compared.
      EXPECT_EQ(message.substr(0, message.find(u" [")), u"Maximum key size has been exceeded. Index: #1 Big");
      continue;
    }
    ASSERT_EQ(code, 0) << c.KeyLength;
    EXPECT_EQ(fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex(), c.BlockSizeIndex) << c.KeyLength;
  }
  // A file set larger stays so.
  NewDictionary();
  // Index 2 is more than an Int32 key needs. Validation may raise the size but must not lower one
  // set by hand.
  fDict->GetFilesDescriptor()->GetFile(0)->SetBlockSizeIndex(2);
  Fields()->AddField(u"Small", u"", qvtInt32, 0, 0, false);
  AddIndex(u"Small", idUnique, {0});
  fDict->ValidateAndUpgrade(true);
  EXPECT_EQ(fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex(), 2);
}

TEST_F(IndexDictionaryTest, UnknownEngineNamesAreRefused)
{
  NewDictionary();
  Fields()->AddField(u"A", u"", qvtInt32, 0, 0, false);
  // The name is accepted when set and judged only by ValidateAndUpgrade. This one belongs to a
  // single index; the one below belongs to the whole set of indices and has its own message.
  AddIndex(u"IA", idUnique, {0})->SetIndexEngine(u"Hash");
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { fDict->ValidateAndUpgrade(true); }, &message), qvErrUnknownSubEngine);
  EXPECT_NE(message.find(u"Unknown index engine: \"Hash\""), std::u16string::npos);
  NewDictionary();
  Fields()->AddField(u"A", u"", qvtInt32, 0, 0, false);
  Indices()->SetIndicesEngine(u"Other");
  EXPECT_EQ(ErrorOf([&] { fDict->ValidateAndUpgrade(true); }, &message), qvErrUnknownSubEngine);
  EXPECT_NE(message.find(u"Unknown indices engine: \"Other\""), std::u16string::npos);
}

// ---- Collation

// Restores the system locale.
class SystemLocale {
 public:
  // The old locale is saved in the initializer list, before the body changes the setting, which is
  // global to the process.
  explicit SystemLocale(platform::LCID aLocale) : fSaved(platform::GetSystemDefaultLCID())
  {
    EXPECT_TRUE(platform::SetSystemDefaultLCID(aLocale));
  }
  // Runs also when an ASSERT leaves the test early, so later tests do not inherit the locale.
  ~SystemLocale() { platform::SetSystemDefaultLCID(fSaved); }
  SystemLocale(const SystemLocale&) = delete;
  SystemLocale& operator=(const SystemLocale&) = delete;

 private:
  platform::LCID fSaved;
};

// "Name" (a wide string, compared under the system locale) with the index
// "ByName"; "Nr" with the index "ByNr", which depends on no collator.
class CollationTest : public IndexTableTest {
 protected:
  // Nr is the position in aNames, which keeps "ByNr" unique, while "ByName" allows equal names. A
  // failing ASSERT leaves only this method, not the calling test.
  void Create(const std::vector<std::u16string>& aNames)
  {
    NewDictionary();
    Fields()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    Fields()->AddField(u"Name", u"", qvtWideString, 20, 0, false);
    fByNr = AddIndex(u"ByNr", idUnique, {0})->GetIndexNumber();
    fByName = AddIndex(u"ByName", idAllowDuplicates, {1})->GetIndexNumber();
    CreateTable();
    TTransactionPtr tx = NewTransaction(*fManager);
    for (size_t i = 0; i < aNames.size(); ++i) {
      TqvRefNr refNr = 0;
      ASSERT_EQ(AddRecord(tx.get(), Record({Variant(int32_t(i)), Variant(aNames[i])}), refNr), 0);
    }
    tx->Commit();
  }

  std::vector<std::u16string> Names(TqvBaseTransaction* aTransaction)
  {
    std::vector<std::u16string> names;
    TqvIndexPathPtr path = Index(fByName).CreatePath();
    path->SetToBegin();
    Variant value;
    while (Index(fByName).GetNextKey(aTransaction, path.get(), nullptr)) {
      // The name is decoded by the key engine, as field 0 of the key, rather than read from the
      // key bytes.
      Index(fByName).GetKeyEngine()->GetKeyFieldAsVariant(path->GetKey(), 0, value);
      names.push_back(value.AsString());
    }
    return names;
  }

  // The record: layout, count, then (locale, flags, version) entries.
  std::vector<uint32_t> Recorded()
  {
    platform::TMemoryStream stream;
    // A stream that cannot be read gives an empty list, the same result as an empty stream.
    if (fStreams->ReadStream(nullptr, u"COLLATION", &stream) != 0)
      return {};
    std::vector<uint32_t> values;
    for (int64_t at = 0; at + 4 <= stream.Size(); at += 4)
      values.push_back(qvLoadUInt32(stream.Memory() + at));
    return values;
  }

  // Writes the numbers exactly as given, so a test can store a record that the engine itself would
  // not produce. Recorded reads them back in the same form.
  void WriteRecorded(const std::vector<uint32_t>& aValues)
  {
    platform::TMemoryStream stream;
    for (uint32_t value : aValues) {
      uint8_t bytes[4];
      qvStoreUInt32(bytes, value);
      stream.WriteBuffer(bytes, 4);
    }
    TTransactionPtr tx = NewTransaction(*fManager);
    ASSERT_EQ(fStreams->WriteStream(tx.get(), u"COLLATION", &stream), 0);
    tx->Commit();
  }

  // Tells only whether the index lets itself be searched: 0 if the search raised nothing,
  // otherwise the error code. Where the path ends up is not looked at.
  TqvErrorCode Search(int32_t aIndex)
  {
    return ErrorOf([&] {
      TqvIndexPathPtr path = Index(aIndex).CreatePath();
      const std::vector<uint8_t> key = KeyOf(aIndex, Record({Variant(0), Variant(u"a")}));
      Index(aIndex).SetToKey(nullptr, key.data(), nullptr, smFirstEqualOrNext, path.get(), 0, 0, 0);
    });
  }

  int32_t fByNr = 0;
  int32_t fByName = 0;
};

TEST_F(CollationTest, TheTableRecordsItsCollatorVersions)
{
  Create({u"b", u"a"});
  uint32_t version = 0;
  ASSERT_TRUE(platform::GetCollatorVersion(1033, 0, version));
  // One entry: layout 1, count 1, locale 1033, flags 0 and the version the platform reports. The
  // expectation relies on 1033 being the system locale while the test runs.
  EXPECT_EQ(Recorded(), (std::vector<uint32_t>{1, 1, 1033, 0, version}));
  ReopenEngines();
  EXPECT_FALSE(fIndices->HasStaleIndices());
  EXPECT_EQ(Search(fByName), 0);
  // Without a locale-aware index there is no record.
  CloseTable();
  NewDictionary();
  Fields()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
  AddIndex(u"ByNr", idUnique, {0});
  CreateTable("plain.qv1");
  EXPECT_EQ(Recorded(), std::vector<uint32_t>{});
}

TEST_F(CollationTest, AnotherCollatorVersionRebuildsTheDependentIndexBeforeUse)
{
  Create({u"b", u"c", u"a"});
  std::vector<uint32_t> record = Recorded();
  ASSERT_EQ(record.size(), 5u);
  // Four ways not to match: a version one higher, an empty record, another layout number, and a
  // count of 900 with no entries after it. Each round ends with the rebuild writing the correct
  // record, so the next starts from a good state.
  for (const auto& damaged : {std::vector<uint32_t>{1, 1, 1033, 0, record[4] + 1}, std::vector<uint32_t>{},
                              std::vector<uint32_t>{2, 1, 1033, 0, record[4]}, std::vector<uint32_t>{1, 900}}) {
    WriteRecorded(damaged);
    ReopenEngines();
    EXPECT_TRUE(fIndices->HasStaleIndices());
    EXPECT_TRUE(Index(fByName).GetCollationStale());
    EXPECT_FALSE(Index(fByNr).GetCollationStale());
    std::u16string message;
    // A stale index refuses to be read rather than returning names in a wrong order, while "ByNr"
    // stays usable.
    EXPECT_EQ(ErrorOf([&] { Names(nullptr); }, &message), qvErrIndexCorrupt);
    EXPECT_NE(message.find(u"collation"), std::u16string::npos);
    EXPECT_EQ(Search(fByNr), 0);
    TTransactionPtr tx = NewTransaction(*fManager);
    ASSERT_EQ(fIndices->RebuildStaleIndices(tx.get()), 0);
    tx->Commit();
    EXPECT_FALSE(fIndices->HasStaleIndices());
    EXPECT_EQ(Names(nullptr), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_EQ(Recorded(), record);
    // Opening once more shows that the new record reached the file and not just the engines in
    // memory.
    ReopenEngines();
    EXPECT_FALSE(fIndices->HasStaleIndices());
  }
}

TEST_F(CollationTest, AnotherSystemLocaleRebuildsInItsOrder)
{
  // English sorts "ä" with "a"; Swedish after "z".
  Create({u"z", u"\u00E4", u"a"});
  EXPECT_EQ(Names(nullptr), (std::vector<std::u16string>{u"a", u"\u00E4", u"z"}));
  // Must be set before the engines are reopened, because the recorded locale is compared with the
  // system's at that point. It stays in force until the test ends.
  SystemLocale swedish(0x041D);
  ReopenEngines();
  ASSERT_TRUE(Index(fByName).GetCollationStale());
  TTransactionPtr tx = NewTransaction(*fManager);
  ASSERT_EQ(fIndices->RebuildStaleIndices(tx.get()), 0);
  tx->Commit();
  EXPECT_EQ(Names(nullptr), (std::vector<std::u16string>{u"a", u"z", u"\u00E4"}));
  Check(fByName);
  // Element 2 is the locale of the first entry, after the layout and the count.
  EXPECT_EQ(Recorded()[2], 0x041Du);
}

TEST_F(IndicesEngineTest, ARebuildThatFailsLeavesTheIndexMarked)
{
  // Two records with the same A, stored past the indices.
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvRefNr refNr = 0;
  ASSERT_EQ(AddRecord(tx.get(), Row(1, 1, 1), refNr), 0);
  fRecords->AddRecord(tx.get(), refNr, Row(1, 2, 2).data());
  tx->Commit();
  tx = NewTransaction(*fManager);
  // B is 1 and 2 in the two records, so this rebuild succeeds and picks up the record that was
  // stored past the indices.
  EXPECT_EQ(fIndices->RebuildIndex(tx.get(), 2), 0);
  EXPECT_EQ(Values(2, tx.get()), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(fIndices->RebuildIndex(tx.get(), 1), qvErrKeyViol);
  EXPECT_NE(PendingText().find(u"Operation: Insert"), std::u16string::npos);
  // The commit goes through despite the violation, and index 1 then refuses reads made without a
  // transaction.
  tx->Commit();
  EXPECT_EQ(ErrorOf([&] { Values(1, nullptr); }), qvErrIndexCorrupt);
  // "IC" was not rebuilt, so it still lacks the second record's C 2.
  EXPECT_EQ(Values(3, nullptr), (std::vector<int32_t>{1}));
}

}  // namespace
}  // namespace qvseIndicesEngineSimple_test
}  // namespace quill::test
