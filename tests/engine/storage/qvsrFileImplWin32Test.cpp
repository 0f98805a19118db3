#include "engine/storage/qvsrFileImplWin32.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace quill {
namespace qvsrFileImplWin32_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// A stand-in for the buffer manager's blocks: a block is a number and an
// image whose bytes 4 to 7 carry the number.
struct TFakeBlock {
  uint32_t Number;
  std::vector<uint8_t> Image;
  bool Pending = false;
  bool Dropped = false;
};

class TFakeCache : public IqvFileBlockCache {
 public:
  TqvReadOnlyBlock* Add(uint32_t aNumber, uint8_t aFill = 0x5A, int32_t aBlockSize = 4096)
  {
    TFakeBlock& block = fBlocks.emplace_back(TFakeBlock{aNumber, std::vector<uint8_t>(size_t(aBlockSize), aFill)});
    std::memcpy(block.Image.data() + 4, &aNumber, 4);  // little-endian host
    return reinterpret_cast<TqvReadOnlyBlock*>(&block);
  }
  static TFakeBlock& Of(TqvReadOnlyBlock* aBlock) { return *reinterpret_cast<TFakeBlock*>(aBlock); }

  uint32_t GetBlockNumber(const TqvReadOnlyBlock* aBlock) const override
  {
    return reinterpret_cast<const TFakeBlock*>(aBlock)->Number;
  }
  uint8_t* GetBlockMemory(TqvReadOnlyBlock* aBlock) override { return Of(aBlock).Image.data(); }
  const uint8_t* MapBlockForWrite(TqvReadOnlyBlock* aBlock) override { return Of(aBlock).Image.data(); }
  void SetWritePending(TqvReadOnlyBlock* aBlock, bool aPending) override { Of(aBlock).Pending = aPending; }
  void DropPendingWrite(TqvReadOnlyBlock* aBlock) override { Of(aBlock).Dropped = true; }
  void CountBlocksRead(int64_t aCount) override { BlocksRead += aCount; }
  void CountBlocksWritten(int64_t aCount) override { BlocksWritten += aCount; }

  int64_t BlocksRead = 0;
  int64_t BlocksWritten = 0;

 private:
  std::deque<TFakeBlock> fBlocks;
};

// The base factory's block-number check, for files whose blocks are checked.
class TCheckingFactory : public TqvBaseFileHeaderAccessFactory {
  QV_CLASS_META(TCheckingFactory, TqvFileHeaderAccessFactoryClass)
 public:
  using TqvBaseFileHeaderAccessFactory::TqvBaseFileHeaderAccessFactory;
  uint32_t GetBlockCount(const uint8_t*) override { return 0; }
};
QV_IMPLEMENT_CLASS_META(TCheckingFactory, TqvBaseFileHeaderAccessFactory, TqvFileHeaderAccessFactoryClass, nullptr,
                        &TCheckingFactory::CheckDictionary, &TCheckingFactory::GetBlockOverhead)

template <class E = EqvBaseException>
TqvErrorCode CodeOf(auto&& aAction, std::u16string* aMessage = nullptr)
{
  try {
    aAction();
  } catch (const E& e) {
    if (aMessage)
      *aMessage = e.GetErrorMessage();
    return e.GetErrorCode();
  }
  return 0;
}

struct TFileDeleter {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};
using TFilePtr = std::unique_ptr<TqvBaseWin32File, TFileDeleter>;

class FileLayerTest : public test::TempDirTest {
 protected:
  void TearDown() override
  {
    platform::TFileFaults::Disarm();
    TempDirTest::TearDown();
  }
  std::u16string Path(std::string_view aName) const { return platform::Utf8ToUtf16((TempDir() / aName).string()); }
  TFilePtr NewFile(std::string_view aName, bool aTable = true)
  {
    auto* file = static_cast<TqvBaseWin32File*>(TqvBaseFile::CreateFileInfo(aTable, Path(aName), &fCache));
    return TFilePtr(file);
  }
  // A table file of aBlocks blocks, open for reading and writing.
  TFilePtr NewTableFile(std::string_view aName, int64_t aBlocks)
  {
    TFilePtr file = NewFile(aName);
    file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    if (aBlocks > 0)
      fs::resize_file(TempDir() / aName, uintmax_t(aBlocks) * 4096);
    return file;
  }
  // A new table file encrypted with the password "Geheim".
  TFilePtr NewEncryptedTableFile(std::string_view aName)
  {
    TFilePtr file = NewTableFile(aName, 0);
    platform::TStringList passwords;
    passwords.Add(u"Geheim");
    std::array<uint8_t, 48> section{};
    file->SetEncryptionEngine(
        TqvBaseEncryptionEngine::CreateByName(u"ft4jGfqqqii", passwords, qvEncryptionUserSide, true, section));
    return file;
  }
  std::vector<uint32_t> PendingNumbers(const TqvBaseWin32File& aFile)
  {
    std::vector<uint32_t> numbers;
    for (int32_t i = 0; i < aFile.PendingWriteCount(); ++i)
      numbers.push_back(fCache.GetBlockNumber(aFile.GetPendingWrite(i)));
    return numbers;
  }
  // Waits until aDone holds or aLimit passed; answers the time it took.
  template <class F>
  static std::chrono::milliseconds WaitFor(F aDone, std::chrono::milliseconds aLimit)
  {
    TClock::time_point start = TClock::now();
    while (!aDone() && TClock::now() - start < aLimit)
      std::this_thread::sleep_for(5ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
  }

  TFakeCache fCache;
};

TEST_F(FileLayerTest, GrowthRuleAndWriteOrder)
{
  struct Case {
    const char* Name;
    int64_t Blocks;
    std::vector<uint32_t> Pending;
    uint32_t Initial, Grow;
    int64_t ExpectedBlocks;
    std::vector<uint32_t> ExpectedOrder;
  } cases[] = {
      {"a new file with block 0 grows to 4 blocks", 0, {0}, 1, 1, 4, {0}},
      {"a large file grows by a tenth", 1000, {1000}, 1, 1, 1100, {1000}},
      {"changed blocks only: no growth", 1000, {7, 2, 900}, 1, 1, 1000, {7, 900, 2}},
      {"new first, then changed, then 0 to 2", 1000, {1, 7, 1005, 0, 1001, 2}, 1, 1, 1100, {1001, 1005, 7, 0, 1, 2}},
      {"the initial size", 0, {0}, 10, 1, 11, {0}},
      {"the grow size; a new file's header last", 0, {0, 2, 1}, 1, 8, 8, {1, 2, 0}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "grow" + std::to_string(n++) + ".qvt";
    TFilePtr file = NewTableFile(name, c.Blocks);
    file->SetInitialSize(c.Initial);
    file->SetGrowSize(c.Grow);
    for (uint32_t number : c.Pending)
      file->QueueBlockWrite(fCache.Add(number));
    file->ExtendFile();
    EXPECT_EQ(file->GetSize() / 4096, c.ExpectedBlocks) << c.Name;
    EXPECT_EQ(PendingNumbers(*file), c.ExpectedOrder) << c.Name;
    file->ClearPendingWrites();
    file->Close();
  }
}

TEST_F(FileLayerTest, FlushBlocksWritesEachQueuedBlockOnce)
{
  TFilePtr file = NewTableFile("w.qvt", 0);
  file->SetHeaderAccessFactory(std::make_unique<TCheckingFactory>(file.get()));
  TqvReadOnlyBlock* b0 = fCache.Add(0, 0x10);
  TqvReadOnlyBlock* b5 = fCache.Add(5, 0x15);
  file->QueueBlockWrite(b5);
  file->QueueBlockWrite(b5);
  file->QueueBlockWrite(b0);
  EXPECT_TRUE(TFakeCache::Of(b5).Pending);
  file->ExtendFile();
  EXPECT_EQ(PendingNumbers(*file), (std::vector<uint32_t>{5, 5, 0}));

  platform::TFileFaults::Arm();
  file->FlushBlocks(false);
  EXPECT_EQ(fCache.BlocksWritten, 2);
  EXPECT_EQ(platform::TFileFaults::OperationCount(platform::TFileOpKind::fokWrite), 2);
  EXPECT_EQ(file->PendingWriteCount(), 0);
  EXPECT_FALSE(TFakeCache::Of(b5).Pending);
  EXPECT_FALSE(TFakeCache::Of(b0).Pending);
  file->UnregisterForFlush();

  // Read back through the cache interface.
  TqvReadOnlyBlock* copy = fCache.Add(5, 0x00);
  file->ReadCacheBlock(copy);
  EXPECT_EQ(TFakeCache::Of(copy).Image, TFakeCache::Of(b5).Image);
  EXPECT_EQ(fCache.BlocksRead, 1);

  // A block whose image names another block is refused; the queue stays.
  TqvReadOnlyBlock* wrong = fCache.Add(9);
  TFakeCache::Of(wrong).Number = 8;
  file->QueueBlockWrite(wrong);
  EXPECT_EQ(CodeOf([&] { file->FlushBlocks(false); }), qvErrFileCorrupt);
  EXPECT_EQ(file->PendingWriteCount(), 1);
  file->ClearPendingWrites();
  EXPECT_TRUE(TFakeCache::Of(wrong).Dropped);
  EXPECT_EQ(file->PendingWriteCount(), 0);
  file->Close();
}

// A table file's cache blocks are copied from a mapping of the file (an
// encrypted file's then deciphered): a block reads as last written, also
// when written after it was first read and in a part the file grew into
// since; a block past the end, and one that a simulated power loss cut off,
// raise the read error; a read while the fault hook is armed is a disk
// operation that can fail.
TEST_F(FileLayerTest, CacheBlocksReadAsTheFileHoldsThemNow)
{
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TFilePtr file = encrypted ? NewEncryptedTableFile("me.qvt") : NewTableFile("m.qvt", 0);
    // An encrypted block's last 16 bytes are the engine's trailer.
    const size_t kept = encrypted ? 4096 - 16 : 4096;
    const auto write = [&](uint32_t aNumber, uint8_t aFill) {
      TqvReadOnlyBlock* block = fCache.Add(aNumber, aFill);
      file->QueueBlockWrite(block);
      file->ExtendFile();
      file->FlushBlocks(false);
      const std::vector<uint8_t>& image = TFakeCache::Of(block).Image;
      return std::vector<uint8_t>(image.begin(), image.begin() + ptrdiff_t(kept));
    };
    const auto read = [&](uint32_t aNumber) {
      TqvReadOnlyBlock* copy = fCache.Add(aNumber, 0);
      file->ReadCacheBlock(copy);
      const std::vector<uint8_t>& image = TFakeCache::Of(copy).Image;
      return std::vector<uint8_t>(image.begin(), image.begin() + ptrdiff_t(kept));
    };
    std::vector<uint8_t> images[4];
    for (uint32_t n = 0; n < 4; ++n)
      images[n] = write(n, uint8_t(0x20 + n));
    EXPECT_EQ(read(2), images[2]);
    images[2] = write(2, 0x72);
    EXPECT_EQ(read(2), images[2]);
    EXPECT_EQ(read(1), images[1]);
    const std::vector<uint8_t> grown = write(700, 0x7A);
    EXPECT_EQ(read(700), grown);
    const uint32_t end = uint32_t(file->GetSize() / 4096);
    EXPECT_EQ(CodeOf([&] { read(end); }), qvErrReadErr);

    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokRead, 1, EIO);
    EXPECT_EQ(CodeOf([&] { read(2); }), qvErrReadErr);
    platform::TFileFaults::Disarm();

    platform::TFileFaults::Arm();
    const std::vector<uint8_t> cut = write(end + 40, 0x7C);
    EXPECT_EQ(read(end + 40), cut);
    platform::TFileFaults::PowerLoss();
    EXPECT_EQ(CodeOf([&] { read(end + 40); }), qvErrReadErr);
    EXPECT_EQ(read(700), grown);
    file->UnregisterForFlush();
    file->Close();
    platform::TFileFaults::Disarm();
  }
}

// Another program may cut a table file behind the engine's back: a block
// the file no longer holds raises the read error, as a read of it would,
// and does not end the process.
TEST_F(FileLayerTest, ABlockCutOffByAnotherProgramRaisesTheReadError)
{
  TFilePtr file = NewTableFile("c.qvt", 0);
  std::vector<uint8_t> images[4];
  for (uint32_t n = 0; n < 4; ++n) {
    TqvReadOnlyBlock* block = fCache.Add(n, uint8_t(0x30 + n));
    file->QueueBlockWrite(block);
    file->ExtendFile();
    file->FlushBlocks(false);
    images[n] = TFakeCache::Of(block).Image;
  }
  TqvReadOnlyBlock* first = fCache.Add(3, 0);
  file->ReadCacheBlock(first);
  EXPECT_EQ(TFakeCache::Of(first).Image, images[3]);
  fs::resize_file(TempDir() / "c.qvt", 2 * 4096);
  TqvReadOnlyBlock* again = fCache.Add(3, 0);
  EXPECT_EQ(CodeOf([&] { file->ReadCacheBlock(again); }), qvErrReadErr);
  TqvReadOnlyBlock* kept = fCache.Add(1, 0);
  file->ReadCacheBlock(kept);
  EXPECT_EQ(TFakeCache::Of(kept).Image, images[1]);
  file->UnregisterForFlush();
  file->Close();
}

TEST_F(FileLayerTest, EncryptedBlocksRoundTripAndBlockZeroStaysPlain)
{
  TFilePtr file = NewEncryptedTableFile("e.qvt");
  TqvReadOnlyBlock* b0 = fCache.Add(0, 0x30);
  TqvReadOnlyBlock* b1 = fCache.Add(1, 0x31);
  file->QueueBlockWrite(b0);
  file->QueueBlockWrite(b1);
  file->ExtendFile();
  file->FlushBlocks(true);

  std::vector<uint8_t> raw(4096);
  file->ReadExactAt(4096, raw.data(), 0);
  EXPECT_EQ(raw, TFakeCache::Of(b0).Image);
  file->ReadExactAt(4096, raw.data(), 4096);
  EXPECT_NE(std::vector<uint8_t>(raw.begin(), raw.begin() + 64),
            std::vector<uint8_t>(TFakeCache::Of(b1).Image.begin(), TFakeCache::Of(b1).Image.begin() + 64));
  TqvReadOnlyBlock* copy = fCache.Add(1, 0);
  file->ReadCacheBlock(copy);
  // The engine's trailer takes the last 16 bytes.
  EXPECT_TRUE(std::equal(TFakeCache::Of(b1).Image.begin(), TFakeCache::Of(b1).Image.end() - 16,
                         TFakeCache::Of(copy).Image.begin()));
  file->Close();
}

// The read-ahead's rules, held (no worker: the test reads the queued blocks
// itself, so what was read ahead follows from the calls alone). A block
// read alone has the block after it read ahead; two blocks in order start a
// run whose window doubles with each block of the run handed out; a block
// written after it was read ahead (a commit between the read-ahead and the
// read) is read as written.
TEST_F(FileLayerTest, BlocksReadAheadAreWhatTheFileHoldsWhenRead)
{
  TFilePtr file = NewEncryptedTableFile("ra.qvt");
  const auto fill = [](uint32_t aNumber) { return uint8_t(0x40 + aNumber); };
  for (uint32_t n = 0; n < 24; ++n)
    file->QueueBlockWrite(fCache.Add(n, fill(n)));
  file->ExtendFile();
  file->FlushBlocks(true);
  file->HoldReadAhead();
  // Block aNumber through the cache interface; true when it is a block of
  // aFill bytes (the trailer aside).
  const auto readIs = [&](uint32_t aNumber, uint8_t aFill) {
    TqvReadOnlyBlock* copy = fCache.Add(aNumber, 0);
    file->ReadCacheBlock(copy);
    const std::vector<uint8_t>& expected = TFakeCache::Of(fCache.Add(aNumber, aFill)).Image;
    return std::equal(expected.begin(), expected.end() - 16, TFakeCache::Of(copy).Image.begin());
  };

  // Each block read alone queues the block after it in place of the one
  // queued by the read before, not read yet: only 13 is read.
  for (uint32_t n : {9u, 3u, 17u, 5u, 12u})
    EXPECT_TRUE(readIs(n, fill(n))) << n;
  EXPECT_EQ(file->RunReadAhead(), 1);

  // Block 1 alone queues 2; 2 handed out starts a run, which queues 3 (2
  // came after a block read alone and leaves the window at one); 3 handed
  // out doubles the window: 4 and 5; 4 handed out doubles it again: 6 to 8
  // (5 is ready).
  EXPECT_TRUE(readIs(1, fill(1)));
  EXPECT_EQ(file->RunReadAhead(), 1);
  EXPECT_TRUE(readIs(2, fill(2)));
  EXPECT_EQ(file->RunReadAhead(), 1);
  EXPECT_TRUE(readIs(3, fill(3)));
  EXPECT_EQ(file->RunReadAhead(), 2);
  EXPECT_TRUE(readIs(4, fill(4)));
  EXPECT_EQ(file->RunReadAhead(), 3);
  EXPECT_EQ(file->ReadAheadHits(), 3);
  EXPECT_EQ(file->ReadAheadReads(), 8);
  EXPECT_EQ(fCache.BlocksRead, 9);

  // Blocks 5 to 8 are ready when block 6 is written: none is handed out;
  // the read of 5 queues 6 to 9 again. The read of 6 finds it queued and
  // not begun: the reader reads it, as written, together with 7; handed
  // out, it doubles the window to eight blocks: 8 to 14.
  file->QueueBlockWrite(fCache.Add(6, 0x99));
  file->ExtendFile();
  file->FlushBlocks(true);
  EXPECT_TRUE(readIs(5, fill(5)));
  EXPECT_EQ(file->ReadAheadHits(), 3);
  EXPECT_TRUE(readIs(6, 0x99));
  EXPECT_EQ(file->ReadAheadHits(), 4);
  EXPECT_EQ(file->ReadAheadReads(), 10);
  EXPECT_EQ(file->RunReadAhead(), 7);  // 8 to 14
  EXPECT_TRUE(readIs(7, fill(7)));
  EXPECT_TRUE(readIs(8, fill(8)));
  EXPECT_EQ(file->ReadAheadHits(), 6);

  // A close with blocks queued drops them.
  file->UnregisterForFlush();
  file->Close();
  EXPECT_EQ(file->RunReadAhead(), 0);
}

// Held as above: a run of blocks read in order goes on past a block it
// skips (an index leaf between two data blocks), not past a longer jump; a
// block of the run read ahead and dropped unused halves the window, a block
// read ahead after a block read alone does not; a block read alone takes
// no slot of the run's window.
TEST_F(FileLayerTest, AReadAheadRunGoesOnPastASkippedBlockAndShrinksWhenUnused)
{
  TFilePtr file = NewEncryptedTableFile("skip.qvt");
  for (uint32_t n = 0; n < 64; ++n)
    file->QueueBlockWrite(fCache.Add(n, uint8_t(n)));
  file->ExtendFile();
  file->FlushBlocks(true);
  file->HoldReadAhead();
  // Blocks read ahead so far, after block aNumber was read.
  const auto read = [&](uint32_t aNumber) {
    file->ReadCacheBlock(fCache.Add(aNumber, 0));
    file->RunReadAhead();
    return file->ReadAheadReads();
  };
  EXPECT_EQ(read(2), 1);    // 3
  EXPECT_EQ(read(4), 2);    // 5
  EXPECT_EQ(read(10), 3);   // 11
  EXPECT_EQ(read(11), 4);   // 12
  EXPECT_EQ(read(13), 5);   // 14: the run goes on past 12
  EXPECT_EQ(read(14), 7);   // 15 and 16
  EXPECT_EQ(read(15), 10);  // 17 to 19 (16 is ready)
  // 20 to 24, the last three in place of 3, 5 (read after blocks alone)
  // and 12 (skipped): the window halves to four.
  EXPECT_EQ(read(16), 15);
  // 31 in place of 22: 17 to 20 are the run's window.
  EXPECT_EQ(read(30), 16);
  EXPECT_EQ(file->ReadAheadHits(), 4);
  // 31 handed out starts a run: 32 to 35, dropping 23, 24 and 17 unused:
  // the window halves to one block.
  EXPECT_EQ(read(31), 20);
  EXPECT_EQ(read(50), 21);  // 51 in place of 33, beyond the window
  EXPECT_EQ(read(51), 22);  // 52 alone
  EXPECT_EQ(file->ReadAheadHits(), 6);
  file->UnregisterForFlush();
  file->Close();
}

// Held: a run that reads data blocks only has the index leaves between
// them deciphered only as far as their head once four of its blocks were
// read; such a leaf is never handed out, and a reader that wants it after
// all reads it itself, whereupon the run reads leaves too and has them read
// ahead whole again.
TEST_F(FileLayerTest, AReadAheadRunOfDataBlocksLeavesTheLeavesBetweenThem)
{
  TFilePtr file = NewEncryptedTableFile("kinds.qvt");
  const auto isLeaf = [](uint32_t aNumber) { return aNumber % 4 == 3; };
  std::vector<std::vector<uint8_t>> images;
  for (uint32_t n = 0; n < 48; ++n) {
    TqvReadOnlyBlock* block = fCache.Add(n, uint8_t(n));
    if (isLeaf(n))
      std::memcpy(TFakeCache::Of(block).Image.data(), "QVIH", 4);
    images.push_back(TFakeCache::Of(block).Image);
    file->QueueBlockWrite(block);
  }
  file->ExtendFile();
  file->FlushBlocks(true);
  file->HoldReadAhead();
  // Block aNumber read and the blocks queued then read ahead; true when it
  // is the block written (the trailer aside).
  const auto readIs = [&](uint32_t aNumber) {
    TqvReadOnlyBlock* copy = fCache.Add(aNumber, 0);
    file->ReadCacheBlock(copy);
    file->RunReadAhead();
    return std::equal(images[aNumber].begin(), images[aNumber].end() - 16, TFakeCache::Of(copy).Image.begin());
  };
  for (uint32_t n = 1; n <= 30; ++n)
    if (!isLeaf(n))
      EXPECT_TRUE(readIs(n)) << n;
  // 1 read alone, 2 to 30 handed out; leaf 3 read ahead whole (the run
  // had read fewer than four blocks), the leaves 7 to 35 only as far as
  // their head; the window holds 31 to 38.
  EXPECT_EQ(file->ReadAheadHits(), 21);
  EXPECT_EQ(file->ReadAheadSkipped(), 8);
  EXPECT_EQ(file->ReadAheadReads(), 21 + 1 + 6);
  EXPECT_TRUE(readIs(31));
  // Leaf 31 is read by the reader (the read of it queued 39, skipped too).
  EXPECT_EQ(file->ReadAheadHits(), 21);
  EXPECT_EQ(fCache.BlocksRead, 24);
  EXPECT_EQ(file->ReadAheadSkipped(), 9);
  for (uint32_t n = 32; n <= 40; ++n)
    EXPECT_TRUE(readIs(n)) << n;
  // The run has read a leaf: 35 and 39 are read ahead whole and handed
  // out with the data blocks.
  EXPECT_EQ(file->ReadAheadHits(), 30);
  EXPECT_EQ(file->ReadAheadSkipped(), 9);
  file->UnregisterForFlush();
  file->Close();
}

// Held: a block read alone has the block after it read ahead only when its
// head shows no index node (the block after a lookup's leaf is not the one
// it reads next); a damaged block read alone raises the damage as any read
// of it does.
TEST_F(FileLayerTest, OnlyADataBlockReadAloneHasTheNextBlockReadAhead)
{
  TFilePtr file = NewEncryptedTableFile("alone.qvt");
  std::vector<std::vector<uint8_t>> images;
  for (uint32_t n = 0; n < 16; ++n) {
    TqvReadOnlyBlock* block = fCache.Add(n, uint8_t(0x60 + n));
    if (n % 4 == 2)
      std::memcpy(TFakeCache::Of(block).Image.data(), "QVIH", 4);
    images.push_back(TFakeCache::Of(block).Image);
    file->QueueBlockWrite(block);
  }
  file->ExtendFile();
  file->FlushBlocks(true);
  file->HoldReadAhead();
  // Block aNumber read (checked), then the blocks queued read ahead: how
  // many.
  const auto readQueues = [&](uint32_t aNumber) {
    TqvReadOnlyBlock* copy = fCache.Add(aNumber, 0);
    file->ReadCacheBlock(copy);
    EXPECT_TRUE(std::equal(images[aNumber].begin(), images[aNumber].end() - 16, TFakeCache::Of(copy).Image.begin()))
        << aNumber;
    return file->RunReadAhead();
  };
  EXPECT_EQ(readQueues(6), 0);
  EXPECT_EQ(readQueues(12), 1);
  EXPECT_EQ(readQueues(10), 0);
  EXPECT_EQ(readQueues(13), 0);
  EXPECT_EQ(file->ReadAheadHits(), 1);
  EXPECT_EQ(fCache.BlocksRead, 4);

  const uint8_t damage[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  file->WriteExactAt(4, damage, 9 * 4096 + 100);
  EXPECT_EQ(CodeOf([&] { file->ReadCacheBlock(fCache.Add(9, 0)); }), qvErrFileCorrupt);
  EXPECT_EQ(readQueues(4), 1);
  file->UnregisterForFlush();
  file->Close();
}

// With the worker running, every block read is what the file holds, in
// runs, skips and lone reads, with writes between them; while the fault
// hook is armed only the reader's own reads reach the disk.
TEST_F(FileLayerTest, BlocksReadWithTheWorkerAreWhatTheFileHolds)
{
  TFilePtr file = NewEncryptedTableFile("worker.qvt");
  std::vector<uint8_t> fills(48);
  for (uint32_t n = 0; n < fills.size(); ++n) {
    fills[n] = uint8_t(n * 5 + 1);
    file->QueueBlockWrite(fCache.Add(n, fills[n]));
  }
  file->ExtendFile();
  file->FlushBlocks(true);
  const auto readIs = [&](uint32_t aNumber) {
    TqvReadOnlyBlock* copy = fCache.Add(aNumber, 0);
    file->ReadCacheBlock(copy);
    const std::vector<uint8_t>& expected = TFakeCache::Of(fCache.Add(aNumber, fills[aNumber])).Image;
    return std::equal(expected.begin(), expected.end() - 16, TFakeCache::Of(copy).Image.begin());
  };
  const auto write = [&](uint32_t aNumber, uint8_t aFill) {
    fills[aNumber] = aFill;
    file->QueueBlockWrite(fCache.Add(aNumber, aFill));
    file->ExtendFile();
    file->FlushBlocks(true);
  };
  for (uint32_t n : {5u, 6u, 7u, 8u, 20u, 9u, 11u, 12u, 30u, 31u})
    EXPECT_TRUE(readIs(n)) << n;
  write(13, 0xE1);
  write(32, 0xE2);
  for (uint32_t n : {13u, 14u, 32u, 33u, 2u, 3u, 15u, 16u})
    EXPECT_TRUE(readIs(n)) << n;

  platform::TFileFaults::Arm();
  for (uint32_t n : {17u, 18u, 19u, 40u})
    EXPECT_TRUE(readIs(n)) << n;
  file->WaitReadAheadIdle();
  EXPECT_EQ(platform::TFileFaults::OperationCount(platform::TFileOpKind::fokRead), 4);
  platform::TFileFaults::Disarm();
  file->UnregisterForFlush();
  file->Close();
}

// With the worker running, a scan of data blocks past leaves it does not
// read, a leaf written meanwhile, and leaves read afterwards: every block
// read is what the file holds.
TEST_F(FileLayerTest, BlocksReadWithTheWorkerPastSkippedLeavesAreWhatTheFileHolds)
{
  TFilePtr file = NewEncryptedTableFile("leaves.qvt");
  const auto isLeaf = [](uint32_t aNumber) { return aNumber % 4 == 3; };
  std::vector<std::vector<uint8_t>> images(48);
  const auto write = [&](uint32_t aNumber, uint8_t aFill) {
    TqvReadOnlyBlock* block = fCache.Add(aNumber, aFill);
    if (isLeaf(aNumber))
      std::memcpy(TFakeCache::Of(block).Image.data(), "QVIH", 4);
    images[aNumber] = TFakeCache::Of(block).Image;
    file->QueueBlockWrite(block);
  };
  for (uint32_t n = 0; n < images.size(); ++n)
    write(n, uint8_t(n * 3 + 1));
  file->ExtendFile();
  file->FlushBlocks(true);
  const auto readIs = [&](uint32_t aNumber) {
    TqvReadOnlyBlock* copy = fCache.Add(aNumber, 0);
    file->ReadCacheBlock(copy);
    return std::equal(images[aNumber].begin(), images[aNumber].end() - 16, TFakeCache::Of(copy).Image.begin());
  };
  for (uint32_t n = 1; n <= 30; ++n)
    if (!isLeaf(n))
      EXPECT_TRUE(readIs(n)) << n;
  write(35, 0xE3);
  file->ExtendFile();
  file->FlushBlocks(true);
  for (uint32_t n : {31u, 32u, 33u, 34u, 35u, 36u, 23u, 27u, 37u, 38u, 39u, 40u})
    EXPECT_TRUE(readIs(n)) << n;
  file->WaitReadAheadIdle();
  file->UnregisterForFlush();
  file->Close();
}

TEST_F(FileLayerTest, TheDualFileRefusesPositionSharingOperations)
{
  TFilePtr file = NewTableFile("d.qvt", 1);
  char buffer[16];
  struct Case {
    std::function<void()> Action;
    TqvErrorCode Code;
    std::u16string_view Text;
  } cases[] = {
      {[&] { file->Read(4, buffer); }, qvErrReadErr, u"INTERNAL: Error when reading from file"},
      {[&] { file->ReadExact(4, buffer); }, qvErrReadErr, u"INTERNAL: Error when reading from file"},
      {[&] { file->WriteExact(4, buffer); }, qvErrWriteErr, u"INTERNAL: Error when writing to file"},
      {[&] { file->SeekToEnd(); }, qvErrWriteErr, u"INTERNAL: Error when setting end-of-file"},
      {[&] { file->ReadAt(4, buffer, -1); }, qvErrWriteErr, u"INTERNAL: Error when seeking to position in file"},
      {[&] { file->ReadExactAt(16, buffer, 4090); }, qvErrReadErr,
       u"INTERNAL: Could not read exact number of bytes from file"},
  };
  std::u16string notSupported = platform::Format(u", error %d, %s]", {EOPNOTSUPP, platform::SysErrorMessage(EOPNOTSUPP)});
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::u16string message;
    EXPECT_EQ(CodeOf<EqvDualWin32FileException>(cases[i].Action, &message), cases[i].Code) << i;
    EXPECT_EQ(message.rfind(cases[i].Text, 0), 0u) << platform::Utf16ToUtf8(message);
    if (i < 4) {
      EXPECT_TRUE(message.ends_with(notSupported)) << platform::Utf16ToUtf8(message);
    }
  }
  // Positioned reads and writes work.
  file->WriteExactAt(4, "abcd", 100);
  EXPECT_EQ(file->ReadAt(16, buffer, 4094), 2);
  file->ReadExactAt(4, buffer, 100);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  file->Close();
}

TEST_F(FileLayerTest, FailedOpensAndClosedFiles)
{
  TFilePtr file = NewFile("missing.qvt");
  std::u16string message;
  EXPECT_EQ(CodeOf([&] { file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false); }, &message),
            qvErrFileBusy);
  EXPECT_EQ(message, platform::Format(u"INTERNAL: File could not be opened [%s, error %d, %s]",
                                      {Path("missing.qvt"), ENOENT, platform::SysErrorMessage(ENOENT)}));
  EXPECT_EQ(file->GetLastOpenError(), ENOENT);
  // A use of the file reports the failed open.
  EXPECT_EQ(CodeOf([&] { file->GetSize(); }), qvErrFileBusy);
  EXPECT_EQ(CodeOf([&] { file->Reopen(); }), qvErrFileBusy);
  // Closing only clears the error.
  file->Close();
  EXPECT_EQ(file->GetLastOpenError(), 0);
  EXPECT_EQ(CodeOf([&] { file->GetSize(); }), qvErrInvalidFileData);
  EXPECT_EQ(CodeOf([&] { file->Close(); }), qvErrInvalidFileData);

  TFilePtr unnamed(static_cast<TqvBaseWin32File*>(TqvDualWin32File::Create()));
  EXPECT_EQ(CodeOf([&] { unnamed->Open(TqvFileMode::fmRead, TqvFileShare::fsNone, false, false); }),
            qvErrInvalidFileData);
  TFilePtr open = NewTableFile("o.qvt", 0);
  EXPECT_EQ(CodeOf([&] { open->Open(TqvFileMode::fmRead, TqvFileShare::fsNone, false, false); }),
            qvErrInvalidFileData);
  open->Close();
}

TEST_F(FileLayerTest, AReadOnlyFileOpensForReading)
{
  std::ofstream(TempDir() / "ro.qvt") << std::string(4096, 'r');
  fs::permissions(TempDir() / "ro.qvt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (bool table : {false, true}) {
    TFilePtr file = NewFile("RO.qvt", table);
    file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
    EXPECT_EQ(file->GetName(), Path("ro.qvt"));  // the name as on the disk
    char c = 0;
    file->ReadExactAt(1, &c, 0);
    EXPECT_EQ(c, 'r');
    EXPECT_EQ(CodeOf([&] { file->WriteExactAt(1, "w", 0); }), qvErrWriteErr);
    file->Close();
  }
}

TEST_F(FileLayerTest, AnExclusiveOpenRefusesOthersInThisAndOtherProcesses)
{
  TFilePtr first = NewTableFile("x.qvt", 1);  // others may read
  TFilePtr second = NewFile("X.QVT");
  std::u16string message;
  EXPECT_EQ(CodeOf([&] { second->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false); }, &message),
            qvErrFileBusy);
  EXPECT_NE(message.find(platform::SysErrorMessage(EBUSY)), std::u16string::npos);
  second->Close();
  // Reading is allowed.
  second->Open(TqvFileMode::fmRead, TqvFileShare::fsReadWrite, false, false);
  second->Close();

  // Another process: the child holds the file until told to end.
  first->Close();
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 'y';
    try {
      first->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
    } catch (...) {
      c = 'n';
    }
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(toParent[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  EXPECT_EQ(CodeOf([&] { second->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsReadWrite, false, false); }),
            qvErrFileBusy);
  second->Close();
  char go = 'x';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  second->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsReadWrite, false, false);
  second->Close();
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
    ::close(fd);

  // A file freed while open ends its share with both descriptors.
  second->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  second.reset();
  TFilePtr third = NewFile("x.qvt");
  third->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  third->Close();
}

TEST_F(FileLayerTest, NamesFoundWithoutRegardToCase)
{
  fs::create_directory(TempDir() / "Daten");
  std::ofstream(TempDir() / "Daten" / "notizen.qvt") << std::string(4096, 'n');
  TFilePtr file = NewFile("daten/Notizen.QVT");
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  EXPECT_EQ(file->GetName(), Path("Daten/notizen.qvt"));
  EXPECT_EQ(file->GetSize(), 4096);
  file->Close();
}

TEST_F(FileLayerTest, SingleDescriptorFileKeepsAPosition)
{
  TFilePtr file = NewFile("j.q$2", false);
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, true);
  file->WriteExact(4, "QVJH");
  file->WriteExact(4, "\0\0\0\0");
  EXPECT_EQ(file->SeekToEnd(), 8);
  file->WriteExact(2, "ab");
  file->WriteExactAt(4, "\xFF\xFF\xFF\xFF", 4);
  file->WriteExact(2, "cd");  // after the positioned write
  char buffer[16] = {};
  EXPECT_EQ(file->ReadAt(16, buffer, 0), 10);
  EXPECT_EQ(std::string(buffer, 10), "QVJH\xFF\xFF\xFF\xFF" "cd");
  file->ReadExactAt(4, buffer, 0);
  EXPECT_EQ(file->Read(16, buffer), 6);
  EXPECT_EQ(CodeOf([&] { file->ReadExact(1, buffer); }), qvErrReadErr);
  file->Close();
}

TEST_F(FileLayerTest, AFailedSyncIsReportedByTheNextFlushAndByClose)
{
  TFilePtr file = NewTableFile("s.qvt", 0);
  file->QueueBlockWrite(fCache.Add(0));
  file->ExtendFile();
  platform::TFileFaults::FailOperation(platform::TFileOpKind::fokSync, 1, EIO);
  // Handed to the flush thread, whose sync fails.
  file->FlushBlocks(false);
  WaitFor([&] { return !file->IsRegisteredForFlush(); }, 3000ms);
  WaitFor([&] { return file->GetSyncError() != 0; }, 1000ms);
  EXPECT_EQ(file->GetSyncError(), EIO);

  std::u16string message;
  file->QueueBlockWrite(fCache.Add(1));
  EXPECT_EQ(CodeOf([&] { file->FlushBlocks(true); }, &message), qvErrWriteErr);
  EXPECT_EQ(message, platform::Format(u"INTERNAL: Error when flushing file [%s, error %d, %s]",
                                      {Path("s.qvt"), EIO, platform::SysErrorMessage(EIO)}));
  EXPECT_EQ(file->PendingWriteCount(), 1);  // nothing was written
  file->ClearPendingWrites();
  // Later syncs succeed, but the failure stays until the file is closed.
  EXPECT_EQ(CodeOf([&] { file->FlushBlocks(false); }), qvErrWriteErr);
  EXPECT_EQ(CodeOf([&] { file->Close(); }), qvErrWriteErr);
  EXPECT_FALSE(file->IsOpen());
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  file->FlushBlocks(true);
  file->Close();

  // A write-through flush reports its own failure at once.
  platform::TFileFaults::FailOperation(platform::TFileOpKind::fokSync,
                                       platform::TFileFaults::OperationCount(platform::TFileOpKind::fokSync) + 1, EIO);
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  EXPECT_EQ(CodeOf([&] { file->FlushBlocks(true); }), qvErrWriteErr);
  EXPECT_EQ(CodeOf([&] { file->Close(); }), qvErrWriteErr);
}

TEST_F(FileLayerTest, FlushThreadFlushesRegisteredFilesSoonAndClosedFilesNever)
{
  TFilePtr file = NewTableFile("f.qvt", 0);
  file->QueueBlockWrite(fCache.Add(0));
  file->ExtendFile();
  platform::TFileFaults::Arm();
  file->FlushBlocks(false);
  file->FlushBlocks(false);  // a second registration keeps one entry
  EXPECT_TRUE(file->IsRegisteredForFlush());
  std::chrono::milliseconds took =
      WaitFor([] { return platform::TFileFaults::OperationCount(platform::TFileOpKind::fokSync) > 0; }, 3000ms);
  EXPECT_EQ(platform::TFileFaults::OperationCount(platform::TFileOpKind::fokSync), 1);
  EXPECT_GE(took, 400ms);   // the delayed flush waits 500 ms after the last registration
  EXPECT_LT(took, 3000ms);  // well before the 5000 ms period
  EXPECT_FALSE(file->IsRegisteredForFlush());

  // A file closed while registered is not flushed afterwards.
  file->FlushBlocks(false);
  file->Close();
  EXPECT_FALSE(file->IsRegisteredForFlush());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(platform::TFileFaults::OperationCount(platform::TFileOpKind::fokSync), 1);

  // Files with the no-deferred-flush option are not registered.
  file->SetOptions(foNoDeferredFlush);
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  file->FlushBlocks(false);
  EXPECT_FALSE(file->IsRegisteredForFlush());
  file->Close();
}

TEST_F(FileLayerTest, AWriteThroughFlushTakesTheFileOffTheFlushThreadsList)
{
  // The sync of the write-through flush covers the writes the registration
  // was for: the flush thread must not sync the file once more.
  TFilePtr file = NewTableFile("w.qvt", 0);
  file->QueueBlockWrite(fCache.Add(0));
  file->ExtendFile();
  file->FlushBlocks(false);
  EXPECT_TRUE(file->IsRegisteredForFlush());
  file->QueueBlockWrite(fCache.Add(1));
  file->FlushBlocks(true);
  EXPECT_FALSE(file->IsRegisteredForFlush());
  // A later flush without write-through registers the file again.
  file->FlushBlocks(false);
  EXPECT_TRUE(file->IsRegisteredForFlush());
  file->Close();
}

TEST_F(FileLayerTest, TheFlushThreadStopsWithinItsBound)
{
  TFilePtr file = NewTableFile("t.qvt", 0);
  file->FlushBlocks(false);
  EXPECT_TRUE(file->IsRegisteredForFlush());
  TClock::time_point start = TClock::now();
  EXPECT_TRUE(qvStopFlushThread());
  EXPECT_LT(TClock::now() - start, std::chrono::milliseconds(TqvFlushThread::kShutdownWaitMs));
  EXPECT_EQ(qvFlushThread(), nullptr);
  EXPECT_FALSE(file->IsRegisteredForFlush());
  // Without a thread a flush registers nothing.
  file->FlushBlocks(false);
  qvStartFlushThread();
  EXPECT_FALSE(file->IsRegisteredForFlush());
  file->FlushBlocks(false);
  EXPECT_TRUE(file->IsRegisteredForFlush());
  file->Close();
}

TEST_F(FileLayerTest, InMemoryFilesTouchNoDisk)
{
  TFilePtr file = NewFile("mem.qvt");
  file->SetOptions(foInMemory);
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  EXPECT_TRUE(file->IsOpen());
  file->QueueBlockWrite(fCache.Add(0));
  file->ExtendFile();
  file->ClearPendingWrites();
  file->FlushBlocks(false);
  EXPECT_FALSE(file->IsRegisteredForFlush());
  file->Close();
  EXPECT_FALSE(fs::exists(TempDir() / "mem.qvt"));
}

TEST(FileSizeLimits, ByFileSystem)
{
  struct Case {
    std::u16string_view Name;
    int64_t Limit;
  } cases[] = {
      {u"FAT32", 4294967294LL}, {u"NTFS", std::numeric_limits<int64_t>::max()},
      {u"FAT16", 2147483647LL}, {u"FAT", 2147483647LL},
      {u"CDFS", 0},             {u"ntfs", 0},
      {u"overlay", 0},          {u"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetFileSystemMaxFileSize(c.Name), c.Limit) << platform::Utf16ToUtf8(c.Name);
  EXPECT_EQ(GetVolumeMaxFileSize(u"/dev/shm/any.qvt"), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace qvsrFileImplWin32_test
}  // namespace quill
