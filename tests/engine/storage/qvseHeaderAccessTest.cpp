/*
 * Checks the file header and block allocation by comparing bytes at fixed offsets, both in pinned
 * header data and in blocks read back from disk. The tests share one path: a file is created or
 * opened, a block access on it yields a header access, and that access allocates and frees blocks
 * or finds sections within a transaction. Pins and header accesses are released before the
 * transaction commits or rolls back. Tests that must see stored rather than cached state reopen
 * the file through a second buffer manager, which is freed only after its files are closed.
 */
#include "engine/storage/qvseHeaderAccess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/qvsrBlockData.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {
namespace qvseHeaderAccess_test {
namespace {

using HeaderAccessTest = TableFileTest;

// Takes an explicit count because the signatures and names in a block are not null-terminated.
std::string Text(const uint8_t* aData, size_t aCount)
{
  return std::string(reinterpret_cast<const char*>(aData), aCount);
}

// Opens with "r+b", so the file must already exist and keeps all bytes outside the patched range.
// The ASSERT leaves only this helper, which is why it returns void.
void WriteDiskBytes(const std::filesystem::path& aPath, int64_t aPosition, const std::vector<uint8_t>& aBytes)
{
  FILE* out = std::fopen(aPath.c_str(), "r+b");
  ASSERT_NE(out, nullptr);
  std::fseek(out, long(aPosition), SEEK_SET);
  std::fwrite(aBytes.data(), 1, aBytes.size(), out);
  std::fclose(out);
}

// Moves ownership from the base pointer to one of the derived type; the caller's pointer is empty
// afterwards. The nested-table test calls FindSubHeader through the result.
std::unique_ptr<Tqv2xFileHeaderAccess> As2x(std::unique_ptr<TqvBaseFileHeaderAccess> aAccess)
{
  return std::unique_ptr<Tqv2xFileHeaderAccess>(platform::As<Tqv2xFileHeaderAccess>(aAccess.release()));
}

// Usable is the block size less the trailer: 4 bytes for the owner id, and 16 more when the file
// is encrypted. Index 0 gives 4096 - 4 = 4092 plain and 4096 - 20 = 4076 encrypted; index 4 gives
// 65536 - 20 = 65516.
struct TLayoutCase {
  int32_t BlockSizeIndex;
  const char16_t* Encryption;
  int32_t Usable;
  int32_t EncryptionSection;
};

TEST_F(HeaderAccessTest, NewHeadersFollowTheLayout)
{
  const TLayoutCase cases[] = {
      {0, u"", 4092, 0},
      {0, u"ft4jGfqqqii", 4076, 48},
      {2, u"", 16380, 0},
      {4, u"ft4jGfqqqii", 65516, 48},
  };
  for (const TLayoutCase& c : cases) {
    SCOPED_TRACE(c.BlockSizeIndex);
    std::string name = "layout" + std::to_string(c.BlockSizeIndex) + ".qv1";
    TFilePtr file = CreateTableFile(name, c.BlockSizeIndex, c.Encryption);
    EXPECT_EQ(file->GetUsableBlockSize(), c.Usable);
    // An allocated block carries its owner id at the usable size.
    uint32_t number;
    {
      TTransactionPtr transaction = NewTransaction(*fManager);
      TqvBlockAccess access(file.get(), 0, u"layout");
      auto header = access.GetHeaderAccess(transaction.get(), true);
      TqvPinnedBlock block = header->AllocateBlock(transaction.get(), 7);
      number = block.BlockNumber();
      qvSetSignature(block.Data(), "QVSH");
      // The header access and the pin are given up before the commit, so that nothing still holds
      // the blocks being written.
      header.reset();
      block.Release();
      transaction->Commit();
    }
    EXPECT_EQ(number, 1u);

    // Read from disk, not through the buffer manager, so the checks below see what the commit
    // stored.
    std::vector<uint8_t> h = ReadDiskBlock(name, 0, c.BlockSizeIndex);
    EXPECT_EQ(Text(h.data(), 4), "QV!2");
    EXPECT_EQ(qvLoadUInt32(h.data() + 4), 0u);
    EXPECT_EQ(h[16], c.BlockSizeIndex);
    EXPECT_EQ(qvLoadUInt16(h.data() + 17), c.EncryptionSection);
    EXPECT_EQ(qvLoadInt32(h.data() + 20), c.Usable);
    EXPECT_EQ(qvLoadInt32(h.data() + 24), -1);
    EXPECT_EQ(qvLoadUInt32(h.data() + 28), 0u);
    // The block count includes the header: block 0 and the one allocated above make 2.
    EXPECT_EQ(qvLoadUInt32(h.data() + 32), 2u);
    EXPECT_EQ(qvLoadInt32(h.data() + 36), 30400);
    std::u16string encryption = c.Encryption;
    EXPECT_EQ(h[40], encryption.size());
    EXPECT_EQ(Text(h.data() + 41, encryption.size()), platform::Utf16ToUtf8(encryption));
    EXPECT_EQ(h[72], 11);
    EXPECT_EQ(Text(h.data() + 73, 11), "ft4jGfqqqii");
    for (int i = 104; i < 256; ++i)
      ASSERT_EQ(h[size_t(i)], 0) << i;
    // This is the section top, the lowest offset in use by sections, which grow downward from the
    // block's end. One byte at the end stays reserved: 4092 - 0 - 1 = 4091 for a plain file, 4076
    // - 48 - 1 = 4027 for an encrypted one.
    EXPECT_EQ(qvLoadUInt16(h.data() + 256), c.Usable - c.EncryptionSection - 1);
    EXPECT_EQ(h[258], 0);
    EXPECT_EQ(h[size_t(c.Usable - 1)], 0);
    EXPECT_EQ(qvLoadInt32(h.data() + c.Usable), 0);
    // Only a plain file can have block 1 compared straight from disk. The encrypted one is
    // reopened and read through a buffer manager instead.
    if (c.EncryptionSection == 0) {
      std::vector<uint8_t> b = ReadDiskBlock(name, 1, c.BlockSizeIndex);
      EXPECT_EQ(Text(b.data(), 4), "QVSH");
      EXPECT_EQ(qvLoadInt32(b.data() + c.Usable), 7);
      EXPECT_EQ(c.Usable, BlockSize(c.BlockSizeIndex) - 4);
    } else {
      // The engine's section lies just below the reserved last byte; the
      // block's owner id just before the 16-byte trailer.
      bool sectionWritten = false;
      // Covers the 48 bytes of the section, for a usable size of 4076 the offsets 4027 to 4074.
      // One nonzero byte is enough, as the content itself is not fixed here.
      for (int i = c.Usable - 49; i < c.Usable - 1; ++i)
        sectionWritten = sectionWritten || h[size_t(i)] != 0;
      EXPECT_TRUE(sectionWritten);
      // Closed first, so that the new manager opens the file on its own and has to load block 1
      // from disk.
      file.reset();
      TqvBufferManager* manager = platform::Create<TqvBufferManager>(u"");
      {
        // The inner scope makes the file and its pinned block go away before the manager is freed.
        TFilePtr reopened = OpenTableFile(name, manager);
        EXPECT_EQ(reopened->GetUsableBlockSize(), c.Usable);
        EXPECT_EQ(reopened->GetEncryptionEngineName(), u"ft4jGfqqqii");
        TqvPinnedBlock b = manager->GetBlock(reopened.get(), nullptr, false, 1);
        EXPECT_EQ(Text(b.Data(), 4), "QVSH");
        EXPECT_EQ(qvLoadInt32(b.Data() + c.Usable), 7);
        EXPECT_EQ(c.Usable + 4 + 16, BlockSize(c.BlockSizeIndex));
      }
      manager->Free();
    }
    file.reset();
  }
}

// Writes a marker byte under the first password, changes the password in the same transaction, and
// then reopens the file. The old password must be refused, and the marker must still be readable
// with the new one.
TEST_F(HeaderAccessTest, APasswordChangeRekeysTheEncryptionSection)
{
  {
    TFilePtr file = CreateTableFile("secret.qv1", 0, u"ft4jGfqqqii", u"alt");
    TqvBlockAccess access(file.get(), 0, u"secret");
    TTransactionPtr transaction = NewTransaction(*fManager);
    {
      // This scope ends the header access and the pin before ChangePassword, which is called on
      // the block access and not on this header access.
      auto header = access.GetHeaderAccess(transaction.get(), true);
      TqvPinnedBlock block = header->AllocateBlock(transaction.get(), 4);
      qvSetSignature(block.Data(), "QVSH");
      block.Data()[100] = 42;
    }
    access.ChangePassword(transaction.get(), u"neu");
    transaction->Commit();
  }
  TqvBufferManager* manager = platform::Create<TqvBufferManager>(u"");
  EXPECT_EQ(ErrorOf([&] { OpenTableFile("secret.qv1", manager, u"alt"); }), qvErrInvalidPassword);
  {
    TFilePtr file = OpenTableFile("secret.qv1", manager, u"neu");
    EXPECT_EQ(manager->GetBlock(file.get(), nullptr, false, 1).Data()[100], 42);
    TqvBlockAccess access(file.get(), 0, u"secret");
    // A header access opened for reading refuses the change, even though the file was opened with
    // the right password.
    EXPECT_EQ(ErrorOf([&] { access.GetHeaderAccess(nullptr, false)->ChangePassword(u"x"); }), qvErrWriteErr);
  }
  manager->Free();
}

// The free-block array, its spill into a map block and the refill from it,
// with the exact reuse order.
TEST_F(HeaderAccessTest, FreedBlocksSpillIntoMapBlocksAndComeBackLastInFirstOut)
{
  TFilePtr file = CreateTableFile("free.qv1");
  TqvBlockAccess access(file.get(), 0, u"free");
  TTransactionPtr transaction = NewTransaction(*fManager);
  auto header = access.GetHeaderAccess(transaction.get(), true);
  for (uint32_t n = 1; n <= 40; ++n)
    EXPECT_EQ(header->AllocateBlock(transaction.get(), 3).BlockNumber(), n);
  // Points into the live header block, so later reads through h show each change at once. It may
  // be used only while the header access is held.
  const uint8_t* h = header->GetHeaderData();
  // Freeing needs the block pinned for writing under its current owner, 3. FreeBlock takes the pin
  // over and leaves the caller's block empty, which the last check confirms.
  auto freeBlock = [&](uint32_t aNumber) {
    TqvPinnedBlock block = access.GetBlock(transaction.get(), aNumber, true, 3);
    header->FreeBlock(transaction.get(), block);
    EXPECT_FALSE(block);
  };
  for (uint32_t n = 1; n <= 20; ++n)
    freeBlock(n);
  // Twenty numbers fill the array in the header exactly; no map block exists yet, hence -1 at
  // offset 24.
  EXPECT_EQ(qvLoadUInt32(h + 28), 20u);
  EXPECT_EQ(qvLoadInt32(h + 24), -1);
  {
    // A freed block loses its owner, so it is read with owner id 0 rather than 3.
    TqvPinnedBlock dead = access.GetBlock(transaction.get(), 20, false, 0);
    EXPECT_EQ(Text(dead.Data(), 4), "DEAD");
    EXPECT_EQ(qvLoadInt32(dead.Data() + 4092), 0);
  }

  // The 21st becomes the map block and takes the last 15 numbers.
  freeBlock(21);
  EXPECT_EQ(qvLoadUInt32(h + 28), 5u);
  EXPECT_EQ(qvLoadInt32(h + 24), 21);
  {
    // The map block has its own owner id. Offset 16 holds the next map block (-1 for none), 20 the
    // capacity, 24 the count, and the numbers start at 28: (4092 - 28) / 4 = 1016 fit.
    TqvPinnedBlock map = access.GetBlock(transaction.get(), 21, false, qvFreeBlockMapOwnerId);
    const uint8_t* m = map.Data();
    EXPECT_EQ(Text(m, 4), "FBMH");
    EXPECT_EQ(qvLoadInt32(m + 16), -1);
    EXPECT_EQ(qvLoadUInt32(m + 20), (4092u - 28) / 4);
    ASSERT_EQ(qvLoadUInt32(m + 24), 15u);
    for (uint32_t i = 0; i < 15; ++i)
      EXPECT_EQ(qvLoadUInt32(m + 28 + 4 * i), 6 + i);
  }
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(qvLoadUInt32(h + 104 + 4 * i), 1 + i);

  // With a map block that has room, the 21st number moves 15 into it and
  // is then kept in the header: 6 remain.
  for (uint32_t n = 22; n <= 36; ++n)
    freeBlock(n);
  // The 5 numbers left after the spill plus 22 to 36 make 20 again, so the next free has to spill
  // once more.
  EXPECT_EQ(qvLoadUInt32(h + 28), 20u);
  // The full array is 1 to 5 and 22 to 36. Its last 15 go to the map, which grows from 15 to 30,
  // and 37 joins the 5 that stay.
  freeBlock(37);
  EXPECT_EQ(qvLoadUInt32(h + 28), 6u);
  EXPECT_EQ(qvLoadUInt32(access.GetBlock(transaction.get(), 21, false, qvFreeBlockMapOwnerId).Data() + 24), 30u);

  // Reuse: the array from its end, then 15 numbers from the map's end at a
  // time; the map block that empties is itself the next block; then the
  // file grows.
  std::vector<uint32_t> expected = {37, 5, 4, 3, 2, 1};
  // The first refill moves 22 to 36 back into the header in order, so they come out from 36 down.
  for (uint32_t n = 36; n >= 22; --n)
    expected.push_back(n);
  // The second refill takes 6 to 20 and empties the map block, so 21 is handed out before any of
  // those numbers.
  expected.push_back(21);
  for (uint32_t n = 20; n >= 6; --n)
    expected.push_back(n);
  // Blocks 38 to 40 were never freed; with nothing left to reuse, the file grows by block 41.
  expected.push_back(41);
  for (uint32_t want : expected) {
    TqvPinnedBlock block = header->AllocateBlock(transaction.get(), 9);
    ASSERT_EQ(block.BlockNumber(), want);
    EXPECT_EQ(qvLoadUInt32(block.Data() + 4), want);
    EXPECT_EQ(qvLoadInt32(block.Data() + 4092), 9);
    qvSetSignature(block.Data(), "QVSH");
    // Every block is handed out blank.
    for (int i = 16; i < 4092; ++i)
      ASSERT_EQ(block.Data()[i], 0) << want;
  }
  EXPECT_EQ(qvLoadInt32(h + 24), -1);
  EXPECT_EQ(qvLoadUInt32(h + 28), 0u);
  // Blocks 0 to 41 make 42. Reused blocks were counted all along, so only the last allocation
  // raised the count.
  EXPECT_EQ(header->GetBlockCount(), 42u);
  header.reset();
  transaction->Commit();
  EXPECT_EQ(qvLoadUInt32(ReadDiskBlock("free.qv1", 0).data() + 32), 42u);
  // Block 21, once the map block, is now stored with the owner of its last allocation.
  EXPECT_EQ(qvLoadInt32(ReadDiskBlock("free.qv1", 21).data() + 4092), 9);
}

// A damaged free-block array that names a block in use, or a freed block
// twice, must not hand the block out again: its data would be overwritten.
TEST_F(HeaderAccessTest, OnlyFreedBlocksAreHandedOutAgain)
{
  TFilePtr file = CreateTableFile("reuse.qv1");
  TqvBlockAccess access(file.get(), 0, u"reuse");
  TTransactionPtr transaction = NewTransaction(*fManager);
  auto header = access.GetHeaderAccess(transaction.get(), true);
  // The marker at offset 100 equals the block number, so an overwritten block 2 would show at the
  // end.
  for (uint32_t n = 1; n <= 3; ++n) {
    TqvPinnedBlock block = header->AllocateBlock(transaction.get(), 3);
    qvSetSignature(block.Data(), "QVSH");
    block.Data()[100] = uint8_t(n);
  }
  {
    TqvPinnedBlock block = access.GetBlock(transaction.get(), 3, true, 3);
    header->FreeBlock(transaction.get(), block);
  }
  uint8_t* h = header->GetHeaderData();
  ASSERT_EQ(qvLoadUInt32(h + 28), 1u);
  struct TCase {
    const char* What;
    std::vector<uint32_t> Array;
    int32_t Allocations;  // before the refusal
  };
  // Entries are taken from the end of the array. With {2} the first allocation meets a block owned
  // by 3 and fails. With {3, 3} the first one gets block 3, which then belongs to owner 4, so the
  // second entry no longer names a freed block.
  const TCase cases[] = {
      {"a block in use", {2}, 0},
      {"a freed block twice", {3, 3}, 1},
  };
  for (const TCase& c : cases) {
    for (size_t i = 0; i < c.Array.size(); ++i)
      qvStoreUInt32(h + 104 + 4 * i, c.Array[i]);
    qvStoreUInt32(h + 28, uint32_t(c.Array.size()));
    for (int32_t i = 0; i < c.Allocations; ++i)
      EXPECT_EQ(header->AllocateBlock(transaction.get(), 4).BlockNumber(), c.Array.back()) << c.What;
    // Taken after the allocations that succeed, so the comparison shows that the refused one did
    // not consume an entry.
    const uint32_t count = qvLoadUInt32(h + 28);
    EXPECT_EQ(ErrorOf<Eqv2xFileHeaderAccessException>([&] { header->AllocateBlock(transaction.get(), 4); }),
              qvErrHeaderCorrupt)
        << c.What;
    EXPECT_EQ(qvLoadUInt32(h + 28), count) << c.What;
  }
  // The block in use kept its data.
  EXPECT_EQ(access.GetBlock(transaction.get(), 2, false, 3).Data()[100], 2);
  header.reset();
  // The array was altered by hand, so the transaction is rolled back and not committed.
  transaction->Rollback();
}

// A block number appended again after the transaction that wrote it
// rolled back (its image may still be cached) comes blank too: the owners
// write only what they put into a new block.
TEST_F(HeaderAccessTest, ABlockAppendedAgainAfterARollbackComesBlank)
{
  TFilePtr file = CreateTableFile("again.qv1");
  TqvBlockAccess access(file.get(), 0, u"again");
  uint32_t number = 0;
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    auto header = access.GetHeaderAccess(transaction.get(), true);
    TqvPinnedBlock block = header->AllocateBlock(transaction.get(), 3);
    number = block.BlockNumber();
    // Fills everything behind the first 16 bytes, which hold the block's own number and LSN, so
    // leftovers in a cached image would be noticed.
    std::memset(block.Data() + 16, 0xAB, size_t(file->GetUsableBlockSize() - 16));
    block.Release();
    header.reset();
    transaction->Rollback();
  }
  TTransactionPtr transaction = NewTransaction(*fManager);
  auto header = access.GetHeaderAccess(transaction.get(), true);
  TqvPinnedBlock block = header->AllocateBlock(transaction.get(), 3);
  // The rollback also took back the block count, so the same number is appended again. Without
  // that, the blank check would look at a different block.
  ASSERT_EQ(block.BlockNumber(), number);
  for (int32_t i = 16; i < file->GetUsableBlockSize(); ++i)
    ASSERT_EQ(block.Data()[i], 0) << i;
  block.Release();
  header.reset();
  transaction->Rollback();
}

TEST_F(HeaderAccessTest, AFullFileAndAReadOnlyAccessRefuseBlocks)
{
  TFilePtr file = CreateTableFile("full.qv1");
  TqvBlockAccess access(file.get(), 0, u"full");
  TTransactionPtr transaction = NewTransaction(*fManager);
  {
    // The transaction could write, but the access was opened for reading, and that alone makes
    // allocating and creating a section fail.
    auto reader = access.GetHeaderAccess(transaction.get(), false);
    EXPECT_EQ(ErrorOf([&] { reader->AllocateBlock(transaction.get(), 1); }), qvErrWriteErr);
    EXPECT_EQ(ErrorOf([&] { reader->FindSection(u"Record", 20, false, true); }), qvErrWriteErr);
  }
  // The limit counts the header block: 0, 1 and 2 fill the file, and the third allocation fails.
  file->SetMaxBlockCount(3);
  auto header = access.GetHeaderAccess(transaction.get(), true);
  header->AllocateBlock(transaction.get(), 1);
  header->AllocateBlock(transaction.get(), 1);
  EXPECT_EQ(ErrorOf<Eqv2xFileHeaderAccessException>([&] { header->AllocateBlock(transaction.get(), 1); }),
            qvErrTableFull);
  header.reset();
  transaction->Rollback();
}

TEST_F(HeaderAccessTest, SectionsAreCarvedDownwardAndFoundByName)
{
  TFilePtr file = CreateTableFile("sections.qv1");
  TqvBlockAccess access(file.get(), 0, u"sections");
  TTransactionPtr transaction = NewTransaction(*fManager);
  auto header = access.GetHeaderAccess(transaction.get(), true);
  // Each section is cut from the current top: 4091 - 20 = 4071, then 4071 - 8 = 4063. The last two
  // arguments decide whether an existing section is accepted and whether a missing one is created.
  EXPECT_EQ(header->FindSection(u"Record", 20, false, true), 4071);
  EXPECT_EQ(header->FindSection(u"Stream", 8, false, true), 4063);
  const uint8_t* h = header->GetHeaderData();
  // An entry is a length byte, the name and the offset with its low byte first; a zero length ends
  // the list. The two entries take 9 bytes each.
  const uint8_t directory[] = {6, 'R', 'e', 'c', 'o', 'r', 'd', 4071 & 0xFF, 4071 >> 8,
                               6, 'S', 't', 'r', 'e', 'a', 'm', 4063 & 0xFF, 4063 >> 8, 0};
  EXPECT_EQ(std::memcmp(h + 258, directory, sizeof directory), 0);

  // Names match without regard to case. The size must match too: asking for 21 bytes of a 20-byte
  // section counts as a corrupt header.
  EXPECT_EQ(header->FindSection(u"RECORD", 20, false, false), 4071);
  EXPECT_EQ(header->FindSection(u"stream", 8, true, true), 4063);
  EXPECT_EQ(ErrorOf([&] { header->FindSection(u"Record", 21, false, false); }), qvErrHeaderCorrupt);
  EXPECT_EQ(ErrorOf([&] { header->FindSection(u"Blob", 4, false, false); }), qvErrObjNotFound);
  // Creating without accepting an existing section fails if the name is taken, while the "stream"
  // call above, which allows both, returned the old offset.
  EXPECT_EQ(ErrorOf([&] { header->FindSection(u"Record", 20, false, true); }), qvErrNameNotUnique);
  std::u16string message;
  // The room left is 4063 - 258 - 18 - 7 - 1 = 3779 bytes, after the two old entries, the new
  // 7-byte one and the end mark. The 3798 asked for here are 19 too many.
  EXPECT_EQ(ErrorOf([&] { header->FindSection(u"Huge", 4063 - 258 - 1 - 6, false, true); }, &message),
            qvErrNoMemory);
  EXPECT_NE(message.find(u"File header is full"), std::u16string::npos);
  // Exactly the room that is left still fits.
  EXPECT_EQ(header->FindSection(u"Huge", 4063 - 258 - 1 - 7 - 18, false, true), 258 + 18 + 7 + 1);
  header.reset();
  transaction->Commit();

  // Sections stay after a reopen through a fresh buffer manager.
  file.reset();
  TqvBufferManager* manager = platform::Create<TqvBufferManager>(u"");
  {
    TFilePtr reopened = OpenTableFile("sections.qv1", manager);
    TqvBlockAccess again(reopened.get(), 0, u"sections");
    EXPECT_EQ(again.GetHeaderAccess(nullptr, false)->FindSection(u"Stream", 8, false, false), 4063);
  }
  manager->Free();
}

TEST_F(HeaderAccessTest, NestedTablesGetSubHeadersThatOverflowIntoChofBlocks)
{
  TFilePtr file = CreateTableFile("nested.qv1");
  TqvBlockAccess main(file.get(), 0, u"nested");
  // Indexed by table id, so it needs 41 slots for the highest id, 40.
  std::vector<uint32_t> blocks(41, 0);
  TTransactionPtr transaction = NewTransaction(*fManager);
  auto header = As2x(main.GetHeaderAccess(transaction.get(), true));
  // Ids 2..33 in ascending order, then 1 and 40: the 32nd goes to a new
  // overflow block; a smaller id pushes the section's last pair out.
  std::vector<int32_t> ids;
  for (int32_t id = 2; id <= 33; ++id)
    ids.push_back(id);
  ids.push_back(1);
  ids.push_back(40);
  for (int32_t id : ids) {
    blocks[size_t(id)] = header->FindSubHeader(transaction.get(), id);
    if (id == 33) {
      // The 253 bytes are 31 pairs of id and block number (248), the overflow block number at 248
      // and the count at 252.
      uint8_t* section = header->GetHeaderData() + header->FindSection(u"SubHeaders", 253, false, false);
      EXPECT_EQ(section[252], 31);
      uint32_t overflow = qvLoadUInt32(section + 248);
      ASSERT_NE(overflow, 0u);
      TqvPinnedBlock chof = main.GetBlock(transaction.get(), overflow, false, qvSubHeaderOverflowOwnerId);
      EXPECT_EQ(Text(chof.Data(), 4), "CHOF");
      EXPECT_EQ(qvLoadUInt16(chof.Data() + 20), (4092 - 24) / 8);
      EXPECT_EQ(qvLoadUInt16(chof.Data() + 22), 1);
      EXPECT_EQ(qvLoadInt32(chof.Data() + 24), 33);
      EXPECT_EQ(qvLoadUInt32(chof.Data() + 28), blocks[33]);
    }
  }
  // The sub-header block: "QV!2", its own section top, owned by the table.
  {
    TqvPinnedBlock sub = main.GetBlock(transaction.get(), blocks[5], false, 5);
    EXPECT_EQ(Text(sub.Data(), 4), "QV!2");
    EXPECT_EQ(qvLoadUInt16(sub.Data() + 256), 4091);
  }
  // A nested table's access: its own sections, blocks from the main header.
  {
    // Passing the main access makes this a nested one, whose header block is the sub-header found
    // for id 7.
    TqvBlockAccess nested(file.get(), 7, u"nested", &main);
    auto subHeader = nested.GetHeaderAccess(transaction.get(), true);
    EXPECT_EQ(nested.GetHeaderBlock(), blocks[7]);
    EXPECT_EQ(subHeader->FindSection(u"Record", 20, false, true), 4071);
    // Block numbers come from the file-wide count in the main header. Nothing has been freed, so
    // the new block's number equals the count before the call.
    uint32_t count = subHeader->GetBlockCount();
    EXPECT_EQ(subHeader->AllocateBlock(transaction.get(), 7).BlockNumber(), count);
  }
  header.reset();
  transaction->Commit();

  auto reader = As2x(main.GetHeaderAccess(nullptr, false));
  for (int32_t id : ids)
    EXPECT_EQ(reader->FindSubHeader(nullptr, id), blocks[size_t(id)]) << id;
  // Without write access a missing id is an error; no sub-header is made for it.
  EXPECT_EQ(ErrorOf([&] { reader->FindSubHeader(nullptr, 35); }), qvErrHeaderCorrupt);
  EXPECT_EQ(ErrorOf([&] { reader->FindSubHeader(nullptr, 0); }), qvErrHeaderCorrupt);
  // The section holds the 31 smallest ids in order; the chain the rest.
  uint8_t* section = reader->GetHeaderData() + reader->FindSection(u"SubHeaders", 253, false, false);
  for (int32_t i = 0; i < 31; ++i)
    EXPECT_EQ(qvLoadInt32(section + 8 * i), i + 1);
  TqvPinnedBlock chof = main.GetBlock(nullptr, qvLoadUInt32(section + 248), false, qvSubHeaderOverflowOwnerId);
  // Id 1 pushed 32 out of the full section, and 40 is larger than every id there, so the chain
  // holds 32, 33 and 40 in order.
  EXPECT_EQ(qvLoadUInt16(chof.Data() + 22), 3);
  EXPECT_EQ(qvLoadInt32(chof.Data() + 24), 32);
  EXPECT_EQ(qvLoadInt32(chof.Data() + 32), 33);
  EXPECT_EQ(qvLoadInt32(chof.Data() + 40), 40);
}

TEST_F(HeaderAccessTest, BlocksAreCheckedForTheirOwnerOnReadAndWrite)
{
  TFilePtr file = CreateTableFile("owners.qv1");
  TqvBlockAccess access(file.get(), 0, u"owners");
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    auto header = access.GetHeaderAccess(transaction.get(), true);
    qvSetSignature(header->AllocateBlock(transaction.get(), 7).Data(), "QVDH");
    header.reset();
    transaction->Commit();
  }
  std::u16string message;
  // The owner check applies on reading, with the same message from both calls; the right owner, 7,
  // then gets the block.
  EXPECT_EQ(ErrorOf([&] { access.GetBlock(nullptr, 1, false, 5); }, &message), qvErrFileCorrupt);
  EXPECT_EQ(message, u"Expected BlockOwnerID 5 but found 7 in file \"" + Path("owners.qv1") + u"\" for block 1");
  message.clear();
  EXPECT_EQ(ErrorOf([&] { access.GetValidBlock(nullptr, 1, false, 5); }, &message), qvErrFileCorrupt);
  EXPECT_EQ(message, u"Expected BlockOwnerID 5 but found 7 in file \"" + Path("owners.qv1") + u"\" for block 1");
  EXPECT_EQ(access.GetBlock(nullptr, 1, false, 7).BlockNumber(), 1u);

  struct TWriteCase {
    int32_t Owner;
    const char* Signature;
    const char16_t* Message;
  };
  const TWriteCase cases[] = {
      {qvSubHeaderOverflowOwnerId, "QVDH",
       u"Block 1 in file \"%s\" has the BlockOwnerID of a child header overflow block but has a signature of "
       u"\"QVDH\""},
      {qvFreeBlockMapOwnerId, "DEAD",
       u"Block 1 in file \"%s\" has the BlockOwnerID of the free block map but has a signature of \"DEAD\""},
      {kTestHighestOwnerId + 1, "QVDH",
       u"Expected BlockOwnerID smaller or equal to 1000 but found 1001 in file \"%s\" for block 1. The header "
       u"signature is \"QVDH\""},
  };
  for (const TWriteCase& c : cases) {
    TTransactionPtr transaction = NewTransaction(*fManager);
    {
      // The pin ends with this scope, so the changed block is free to be written when the commit
      // runs.
      TqvPinnedBlock block = access.GetBlock(transaction.get(), 1, true, 7);
      std::memcpy(block.Data(), c.Signature, 4);
      qvStoreInt32(block.Data() + 4092, c.Owner);
    }
    // Changing the bytes raises no error; the owner id and signature are checked only when the
    // commit writes the block.
    EXPECT_EQ(ErrorOf([&] { transaction->Commit(); }, &message), qvErrFileCorrupt);
    EXPECT_EQ(message, platform::Format(c.Message, {Path("owners.qv1")}));
    // Undoes the changed owner, since the next case fetches block 1 with owner 7 again.
    transaction->Rollback();
  }
}

TEST_F(HeaderAccessTest, OlderFilesOpenWithFixedSectionsAndAFreeChain)
{
  // A 1x header written by hand: three blocks, no free chain.
  {
    std::vector<uint8_t> image(3 * 4096, 0);
    for (uint32_t n = 0; n < 3; ++n)
      qvStoreUInt32(image.data() + 4096 * n + 4, n);
    std::memcpy(image.data(), "QV!1", 4);
    // The usable size is the full 4096 here, because blocks in this format have no owner id at
    // their end.
    qvStoreInt32(image.data() + 20, 4096);
    qvStoreUInt32(image.data() + 32, 3);
    qvStoreInt32(image.data() + 36, 20000);
    std::memcpy(image.data() + 4096, "QVDH", 4);
    std::memcpy(image.data() + 2 * 4096, "QVDH", 4);
    FILE* out = std::fopen((TempDir() / "old.qv1").c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), out);
    std::fclose(out);
  }
  TFilePtr file = OpenTableFile("old.qv1");
  EXPECT_EQ(file->GetHeaderAccessFactory()->ClassType().Name, std::string_view("Tqv1xFileHeaderAccessFactory"));
  EXPECT_EQ(file->GetUsableBlockSize(), 4096);
  EXPECT_EQ(file->GetFileVersion(), 20000);
  TqvBlockAccess access(file.get(), 0, u"old");
  TTransactionPtr transaction = NewTransaction(*fManager);
  auto header = access.GetHeaderAccess(transaction.get(), true);
  // Sections sit at fixed offsets in this format, so even a request to create one returns its
  // place. A name outside the fixed set is refused.
  EXPECT_EQ(header->FindSection(u"record", 20, false, true), 1024);
  EXPECT_EQ(header->FindSection(u"Indices", 4, false, false), 1536);
  std::u16string message;
  EXPECT_EQ(ErrorOf<Eqv1xFileHeaderAccessException>([&] { header->FindSection(u"SubHeaders", 253, true, true); },
                                                     &message),
            qvErrNotSupported);
  EXPECT_NE(message.find(u"Custom HeaderSections are not supported in a v1 header"), std::u16string::npos);

  // Freed blocks form a chain through bytes 16..19; allocation takes its
  // head.
  for (uint32_t n : {1u, 2u}) {
    TqvPinnedBlock block = access.GetBlock(transaction.get(), n, true, 0);
    header->FreeBlock(transaction.get(), block);
  }
  const uint8_t* h = header->GetHeaderData();
  // Offset 24 holds the head of the chain and 28 its length. Block 2 was freed last, so it is the
  // head and links to 1.
  EXPECT_EQ(qvLoadUInt32(h + 24), 2u);
  EXPECT_EQ(qvLoadUInt32(h + 28), 2u);
  {
    TqvPinnedBlock dead = access.GetBlock(transaction.get(), 2, false, 0);
    EXPECT_EQ(Text(dead.Data(), 4), "DEAD");
    EXPECT_EQ(qvLoadUInt32(dead.Data() + 16), 1u);
  }
  // Each handed out blank past its number and LSN, the chained ones too.
  const int32_t usable = file->GetUsableBlockSize();
  // 2 and 1 come off the chain, then the file grows by block 3, which raises the block count from
  // 3 to 4.
  for (uint32_t want : {2u, 1u, 3u}) {
    TqvPinnedBlock block = header->AllocateBlock(transaction.get(), 0);
    ASSERT_EQ(block.BlockNumber(), want);
    for (int32_t i = 16; i < usable; ++i)
      ASSERT_EQ(block.Data()[i], 0) << want << " at " << i;
  }
  header.reset();
  transaction->Commit();
  EXPECT_EQ(qvLoadUInt32(ReadDiskBlock("old.qv1", 0).data() + 32), 4u);

  // No new file is made in the older format.
  TFilePtr fresh(TqvBaseFile::CreateFileInfo(true, Path("new.qv1"), fManager.get()));
  fresh->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  TTransactionPtr creating = NewTransaction(*fManager);
  platform::TStringList passwords;
  EXPECT_EQ(ErrorOf([&] { fresh->InitHeaderAccess(creating.get(), passwords, qv1xHeaderSignature); }, &message),
            qvErrNotSupported);
  EXPECT_NE(message.find(u"Can't create new files with v1 header"), std::u16string::npos);
  creating->Rollback();
  EXPECT_EQ(ErrorOf([] { TqvBaseFileHeaderAccessFactory::CheckDictionary(qv1xHeaderSignature, nullptr, true); }),
            qvErrNotSupported);
  // Must return without an exception: the newer signature is accepted for the same request.
  TqvBaseFileHeaderAccessFactory::CheckDictionary(qv2xHeaderSignature, nullptr, true);
  EXPECT_EQ(TqvBaseFileHeaderAccessFactory::GetBlockOverhead(qv1xHeaderSignature), 0);
  EXPECT_EQ(TqvBaseFileHeaderAccessFactory::GetBlockOverhead(qv2xHeaderSignature), 4);
}

TEST_F(HeaderAccessTest, DamagedHeadersAreRefusedWhenTheFileOpens)
{
  struct TDamage {
    const char* What;
    int32_t Offset;
    std::vector<uint8_t> Bytes;
  };
  // Each patch breaks one rule. The usable size 0x0FFD is 4093, one more than 4092. The engine
  // name has 31 bytes, from 41 to 71, so a length of 40 overruns it. A section of 0x0FF0 = 4080
  // bytes would put the section top at 11, far below the directory at 258.
  const TDamage damages[] = {
      {"block size index", 16, {7}},
      {"usable size too small", 20, {0x10, 0, 0, 0}},
      {"usable size beyond the block", 20, {0xFD, 0x0F, 0, 0}},
      {"no blocks", 32, {0, 0, 0, 0}},
      {"more blocks than the file holds", 32, {0xFF, 0xFF, 0, 0}},
      {"engine name too long", 40, {40}},
      {"encryption section over the directory", 17, {0xF0, 0x0F}},
  };
  for (const TDamage& d : damages) {
    SCOPED_TRACE(d.What);
    // The file is made anew for each case, so only one field is wrong at a time, and closed before
    // its bytes are patched.
    CreateTableFile("damaged.qv1").reset();
    WriteDiskBytes(TempDir() / "damaged.qv1", d.Offset, d.Bytes);
    std::u16string message;
    EXPECT_EQ(ErrorOf([&] { OpenTableFile("damaged.qv1"); }, &message), qvErrCannotOpenFile);
    EXPECT_EQ(message,
              u"\"" + Path("damaged.qv1") + u"\" is not a QuillDB formatted file, or its file header is corrupt");
  }
}

}  // namespace
}  // namespace qvseHeaderAccess_test
}  // namespace quill::test
