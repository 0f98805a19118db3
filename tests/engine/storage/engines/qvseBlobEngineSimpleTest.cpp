/*
 * Tests the simple BLOB engine, which keeps a BLOB in a chain of blocks of its own and uses the
 * first block's number as the BLOB's number. The tests count blocks by their QVBH signature to see
 * the chain grow, shrink and disappear. Others check file and link BLOBs, refused arguments, and
 * chains damaged by writing into the block header. That header has the kind at byte 16, the next
 * block at 17, the BLOB's length at 21, the block's byte count at 25, and data from 27 on.
 */
#include "engine/storage/engines/qvseBlobEngineSimple.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "tests/engine/storage/engines/BlobTestSupport.h"

namespace quill::test {
namespace qvseBlobEngineSimple_test {
namespace {

// Builds the table with the simple engine, which the cast in Engine() depends on.
class SimpleBlobTest : public BlobTableTest {
 protected:
  void SetUp() override
  {
    BlobTableTest::SetUp();
    Build(kSimple);
  }

  TqvSimpleBlobEngine& Engine() { return static_cast<TqvSimpleBlobEngine&>(*fEngine); }
  uint32_t Capacity() { return Engine().GetCapacity(); }

  void Patch(TqvBaseTransaction* aTransaction, uint32_t aBlock, const std::function<void(uint8_t*)>& aPatch)
  {
    // Fetched for writing in the caller's transaction, so a rollback undoes the patch. The block
    // stays pinned until the method returns, which keeps the pointer given to aPatch valid.
    TqvPinnedBlock block = fAccess->GetBlock(aTransaction, aBlock, true, 0);
    aPatch(block.Data());
  }
};

// A block is filled to its capacity before another is added, and blocks no longer needed after a
// truncation are given back.
TEST_F(SimpleBlobTest, BlocksFillUpBeforeTheChainGrows)
{
  // 4065 bytes of data per block, after the 27-byte header and 4 more bytes.
  ASSERT_EQ(Capacity(), 4096u - 4 - 27);
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  const TqvBlobNr nr = Create(tx);
  // Nothing in the upper half, so uint32_t(nr) is the number of the first block.
  EXPECT_EQ(nr >> 32, 0u);
  TBytes model = Pattern(Capacity(), 1);
  Write(tx, nr, 0, model);
  EXPECT_EQ(Census(tx)["QVBH"], 1);
  // The first block is exactly full, so a single byte more takes a second one.
  Write(tx, nr, Capacity(), TBytes{7});
  model.push_back(7);
  EXPECT_EQ(Census(tx)["QVBH"], 2);
  EXPECT_EQ(Length(tx, nr), Capacity() + 1);

  // A few bytes in the middle of the full block leave the rest as it was.
  Write(tx, nr, 100, TBytes{1, 2, 3});
  model[100] = 1;
  model[101] = 2;
  model[102] = 3;
  EXPECT_EQ(Read(tx, nr), model);
  // Across the block boundary, and at the end.
  EXPECT_EQ(Read(tx, nr, Capacity() - 1, 5), TBytes(model.end() - 2, model.end()));
  EXPECT_TRUE(Read(tx, nr, Capacity() + 1, 5).empty());
  Commit(transaction);

  // Truncated to 0 and written again, the first block stays and the others
  // are freed.
  transaction = NewTransaction(*fManager);
  // The old pointer belonged to the transaction just replaced.
  tx = transaction.get();
  fEngine->TruncateBlob(tx, 0, nr);
  EXPECT_EQ(Census(tx)["QVBH"], 1);
  Write(tx, nr, 0, TBytes{9, 9});
  EXPECT_EQ(Read(tx, nr), (TBytes{9, 9}));
  EXPECT_EQ(Census(tx)["QVBH"], 1);
  // A cut inside a later block keeps its bytes.
  model = Pattern(3 * Capacity() + 10, 2);
  // Starts at 0 and runs past the end, so it overwrites the two bytes and extends the BLOB. Three
  // full blocks and 10 bytes make four.
  Write(tx, nr, 0, model);
  EXPECT_EQ(Census(tx)["QVBH"], 4);
  fEngine->TruncateBlob(tx, 2 * Capacity(), nr);
  model.resize(2 * Capacity());
  // The cut falls exactly on a block boundary and leaves two full blocks, with no empty third one.
  EXPECT_EQ(Census(tx)["QVBH"], 2);
  EXPECT_EQ(Read(tx, nr), model);
  Commit(transaction);
  Reopen();
  EXPECT_EQ(Read(nullptr, nr), model);
}

// Here even a truncation to 0 is refused, unlike in the segmented engine.
TEST_F(SimpleBlobTest, FileAndLinkBlobsAreReadOnly)
{
  platform::TFileStream(Path("ext.bin"), platform::fmCreate).WriteBuffer(Pattern(40, 9).data(), 40);
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  TqvBlobNr file = 0;
  fEngine->CreateFileBlob(tx, u"ext.bin", file);
  TqvBlobNr link = 0;
  // A number that needs the full 64 bits, so a link that kept only the lower half would be
  // noticed.
  fEngine->CreateLinkBlob(tx, u"Kunden", link, 0x1122334455667788);
  EXPECT_EQ(Length(tx, file), 40u);
  const TBytes content = Pattern(40, 9);
  // 20 bytes from offset 30 of a 40-byte file give the last 10.
  EXPECT_EQ(Read(tx, file, 30, 20), TBytes(content.begin() + 30, content.end()));
  std::u16string name;
  TqvBlobNr linked = 0;
  EXPECT_TRUE(fEngine->GetFileBlobName(tx, name, file));
  EXPECT_EQ(name, u"ext.bin");
  EXPECT_FALSE(fEngine->GetLinkBlobInfo(tx, name, linked, file));
  EXPECT_TRUE(fEngine->GetLinkBlobInfo(tx, name, linked, link));
  EXPECT_EQ(name, u"Kunden");
  EXPECT_EQ(linked, 0x1122334455667788u);
  uint32_t length = 0;
  // The length of a link comes from the callback. Its answer mixes name and number, 6 + 52 = 58,
  // so a wrong value in either would change it.
  EXPECT_EQ(fEngine->GetBlobLength(tx, length,
                                   [](std::u16string_view aTable, TqvBlobNr aLinked, uint32_t& aLength) {
                                     aLength = uint32_t(aTable.size() + aLinked % 100);
                                     return TqvErrorCode(0);
                                   },
                                   link),
            0);
  EXPECT_EQ(length, 6u + 0x1122334455667788u % 100);

  std::u16string message;
  const uint8_t byte = 0;
  EXPECT_EQ(ErrorOf([&] { fEngine->WriteBlob(tx, 0, &byte, 1, file); }, &message), qvErrReadOnlyField);
  EXPECT_NE(message.find(u"Cannot write to a file BLOB"), std::u16string::npos);
  EXPECT_EQ(ErrorOf([&] { fEngine->TruncateBlob(tx, 0, file); }), qvErrReadOnlyField);
  EXPECT_EQ(ErrorOf([&] { fEngine->WriteBlob(tx, 0, &byte, 1, link); }), qvErrReadOnlyField);
  EXPECT_EQ(ErrorOf([&] { fEngine->TruncateBlob(tx, 0, link); }), qvErrReadOnlyField);
  // The refused write and truncation left the link intact.
  EXPECT_TRUE(fEngine->GetLinkBlobInfo(tx, name, linked, link));
  EXPECT_EQ(name, u"Kunden");
  EXPECT_FALSE(fEngine->DeleteBlobIfEmpty(tx, file));

  TqvBlobNr missing = 0;
  fEngine->CreateFileBlob(tx, u"missing.bin", missing);
  platform::TMemoryStream stream;
  EXPECT_EQ(fEngine->ReadBlob(tx, 0, missing, 10, nullptr, &stream), qvErrFileBlobOpen);
  Commit(transaction);
}

// Each case gives a wrong argument to a BLOB of 3 bytes, which must be unchanged at the end.
TEST_F(SimpleBlobTest, RefusalsGiveTheirCodes)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  const TqvBlobNr nr = Create(tx);
  Write(tx, nr, 0, TBytes{1, 2, 3});
  const uint8_t byte = 0;
  struct TCase {
    const char* Name;
    TqvErrorCode Code;
    std::function<void()> Action;
  };
  // 3 + 0x7FFFFFFD is exactly 2^31, the smallest end over the limit. 3 + UINT32_MAX would wrap to
  // 2 in 32 bits, so the sum needs 64. In the last case the number is not 0, but its lower 32 bits
  // are, and they name the block.
  const TCase cases[] = {
      {"offset past the end", qvErrBlobOffset, [&] { fEngine->WriteBlob(tx, 4, &byte, 1, nr); }},
      {"truncation beyond the length", qvErrInvalidBlobLen, [&] { fEngine->TruncateBlob(tx, 4, nr); }},
      {"end beyond 2 GB", qvErrBlobTooBig, [&] { fEngine->WriteBlob(tx, 3, &byte, 0x7FFFFFFD, nr); }},
      {"end beyond 4 GB", qvErrBlobTooBig, [&] { fEngine->WriteBlob(tx, 3, &byte, UINT32_MAX, nr); }},
      {"number 0", qvErrInvalidBlobHandle, [&] { Read(tx, 0); }},
      {"block outside the file", qvErrBadBlockNumber, [&] { Read(tx, 100000); }},
      {"block 0", qvErrInvalidBlobHandle, [&] { fEngine->DeleteBlob(tx, uint64_t(1) << 32); }},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ErrorOf(c.Action), c.Code) << c.Name;
  EXPECT_EQ(Read(tx, nr), (TBytes{1, 2, 3}));
  Commit(transaction);
}

// Damages one header field at a time in a chain of three blocks and expects the read to raise
// qvErrFileCorrupt. A wrong signature is reported as qvErrBlobError instead.
TEST_F(SimpleBlobTest, DamagedChainsRaise8962)
{
  TqvBlobNr nr = 0;
  uint32_t second = 0;
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    nr = Create(transaction.get());
    Write(transaction.get(), nr, 0, Pattern(3 * Capacity(), 5));
    Commit(transaction);
    // Read after the commit, since it uses no transaction. The pin ends with this scope, before
    // the cases change the block.
    TqvPinnedBlock first = fAccess->GetBlock(nullptr, uint32_t(nr), false, 0);
    second = qvLoadUInt32(first.Data() + 17);
  }
  // Turns a block number and a change into an action for the table below. Both are captured by
  // value because the action runs after this call has returned.
  auto patch = [&](uint32_t aBlock, std::function<void(uint8_t*)> aPatch) {
    return [this, aBlock, aPatch](TqvBaseTransaction* aTransaction) { Patch(aTransaction, aBlock, aPatch); };
  };
  struct TCase {
    const char* Name;
    std::function<void(TqvBaseTransaction*)> Patch;
  };
  const TCase cases[] = {
      {"a loop",
       [&](TqvBaseTransaction* aTransaction) {
         // The second block points back to the first, so the chain has no end.
         Patch(aTransaction, second, [&](uint8_t* aData) { qvStoreUInt32(aData + 17, uint32_t(nr)); });
         // The real length would be reached after three blocks, before the loop matters. This one
         // stays just below 2 GB, so the length itself is not what gets refused.
         Patch(aTransaction, uint32_t(nr), [](uint8_t* aData) { qvStoreUInt32(aData + 21, 0x7FFFFFF0); });
       }},
      {"next outside the file", patch(second, [](uint8_t* aData) { qvStoreUInt32(aData + 17, 999999); })},
      {"next to block 0", patch(second, [](uint8_t* aData) { qvStoreUInt32(aData + 17, 0); })},
      {"a count above the capacity", patch(second, [](uint8_t* aData) { qvStoreUInt16(aData + 25, 5000); })},
      {"a chain shorter than the length", patch(second, [](uint8_t* aData) { qvStoreUInt32(aData + 17, 0xFFFFFFFF); })},
      {"a length of 2 GB", patch(uint32_t(nr), [](uint8_t* aData) { qvStoreUInt32(aData + 21, 0x80000000); })},
      {"an unknown kind", patch(uint32_t(nr), [](uint8_t* aData) { aData[16] = 3; })},
  };
  for (const TCase& c : cases) {
    // Each case gets its own transaction and is rolled back, so the next one starts with an intact
    // chain.
    TTransactionPtr transaction = NewTransaction(*fManager);
    TqvBaseTransaction* tx = transaction.get();
    c.Patch(tx);
    platform::TMemoryStream stream;
    // ReadBlob's return value is dropped, so the error has to be thrown to be seen.
    EXPECT_EQ(ErrorOf([&] { fEngine->ReadBlob(tx, 0, nr, UINT32_MAX, nullptr, &stream); }), qvErrFileCorrupt)
        << c.Name;
    Rollback(transaction);
  }
  // A block that is not a BLOB block.
  TTransactionPtr transaction = NewTransaction(*fManager);
  // The signature of a heap block, which belongs to the other engine's storage.
  Patch(transaction.get(), uint32_t(nr), [](uint8_t* aData) { std::memcpy(aData, "QVHD", 4); });
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { Read(transaction.get(), nr); }, &message), qvErrBlobError);
  EXPECT_NE(message.find(u"not a valid BLOB data block"), std::u16string::npos);
  Rollback(transaction);
  EXPECT_EQ(Read(nullptr, nr), Pattern(3 * Capacity(), 5));
}

// Five full blocks for one BLOB and one for the empty one make six, and after both deletions none
// is left.
TEST_F(SimpleBlobTest, DeletingFreesTheWholeChain)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  const TqvBlobNr a = Create(tx);
  const TqvBlobNr b = Create(tx);
  Write(tx, a, 0, Pattern(5 * Capacity(), 1));
  EXPECT_EQ(Census(tx)["QVBH"], 6);
  // A BLOB with data stays, and so do its blocks.
  EXPECT_FALSE(fEngine->DeleteBlobIfEmpty(tx, a));
  EXPECT_TRUE(fEngine->DeleteBlobIfEmpty(tx, b));
  fEngine->DeleteBlob(tx, a);
  EXPECT_EQ(Census(tx).count("QVBH"), 0u);
  Commit(transaction);
  // Counted again without a transaction, to see that the commit kept the blocks free.
  EXPECT_EQ(Census(nullptr).count("QVBH"), 0u);
}

}  // namespace
}  // namespace qvseBlobEngineSimple_test
}  // namespace quill::test
