#include "engine/storage/engines/qvsrTempStorage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/foundation/qvsrTypes.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace quill {
namespace qvsrTempStorage_test {
namespace {

// An image of a size class whose every page carries the seed and its page
// number, so that an image read from the wrong place shows.
std::vector<uint8_t> Image(int32_t aSizeClass, uint32_t aSeed)
{
  std::vector<uint8_t> image(size_t(qvTempStorageSlotBytes(aSizeClass)));
  for (size_t page = 0; page < image.size() / qvTempStoragePageSize; ++page) {
    uint8_t* p = image.data() + page * qvTempStoragePageSize;
    std::memset(p, int((aSeed + page) & 0xFF), qvTempStoragePageSize);
    std::memcpy(p, &aSeed, sizeof aSeed);
    std::memcpy(p + sizeof aSeed, &page, sizeof page);
  }
  return image;
}

template <class E>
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

class TempStorageTest : public test::TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    fStorage.reset(Make());
  }
  void TearDown() override
  {
    fStorage.reset();
    TempDirTest::TearDown();
  }

  TqvChunkedTempStorage* Make()
  {
    return static_cast<TqvChunkedTempStorage*>(
        TqvChunkedTempStorage::ClassInfo.Create(platform::Utf8ToUtf16(TempDir().string())));
  }

  // The storage's file, found through the descriptors of the process that
  // point into the test folder (the file has no name of its own).
  bool FileStat(struct stat& aStat) const
  {
    std::string prefix = TempDir().string() + "/";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
      if (!ec && target.string().starts_with(prefix))
        return ::stat(fd.path().c_str(), &aStat) == 0;
    }
    return false;
  }
  int64_t FileSize() const
  {
    struct stat st {};
    EXPECT_TRUE(FileStat(st));
    return int64_t(st.st_size);
  }
  int64_t DiskBytes() const
  {
    struct stat st {};
    EXPECT_TRUE(FileStat(st));
    return int64_t(st.st_blocks) * 512;
  }

  TqvTempStorageHandle Write(int32_t aSizeClass, uint32_t aSeed)
  {
    return fStorage->Write(Image(aSizeClass, aSeed), aSizeClass);
  }
  // Reads the image back (keeping it or not) and compares it.
  void ExpectImage(TqvTempStorageHandle aHandle, int32_t aSizeClass, uint32_t aSeed, bool aRelease = false)
  {
    std::vector<uint8_t> buffer(size_t(qvTempStorageSlotBytes(aSizeClass)));
    if (aRelease)
      fStorage->ReadAndRelease(aHandle, aSizeClass, buffer);
    else
      fStorage->Read(aHandle, aSizeClass, buffer);
    EXPECT_TRUE(buffer == Image(aSizeClass, aSeed)) << "handle " << aHandle << " class " << aSizeClass;
  }

  std::unique_ptr<TqvChunkedTempStorage> fStorage;
};

TEST_F(TempStorageTest, FileIsUnnamedAndGoesWithTheStorage)
{
  EXPECT_TRUE(std::filesystem::is_empty(TempDir()));
  struct stat st {};
  ASSERT_TRUE(FileStat(st));
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(fStorage->IsAvailable());
  fStorage.reset();
  EXPECT_FALSE(FileStat(st));
}

TEST_F(TempStorageTest, SmallBlocksFirstThenALargerClassOpensTheNextChunk)
{
  EXPECT_EQ(Write(0, 1), 0);
  EXPECT_EQ(Write(0, 2), 1);
  EXPECT_EQ(Write(1, 3), 1024);
  EXPECT_EQ(fStorage->GetSize(), 2 * qvTempStorageChunkSize);
  EXPECT_EQ(fStorage->GetInUse(), 4096 + 4096 + 8192);
  ExpectImage(1, 0, 2);
  ExpectImage(1024, 1, 3);
  // A released slot is the next one handed out.
  fStorage->Release(0, 0);
  EXPECT_EQ(Write(0, 4), 0);
  ExpectImage(0, 0, 4);
}

// Every class: a chunk's slots go out in page order, one more image opens a
// second chunk, every image reads back (kept, then released), and a storage
// without images has a file of 0 bytes.
TEST_F(TempStorageTest, EveryClassStoresReadsBackAndReleases)
{
  for (int32_t sizeClass = 0; sizeClass < qvTempStorageSizeClasses; ++sizeClass) {
    SCOPED_TRACE(sizeClass);
    int32_t slots = qvTempStorageSlotsPerChunk(sizeClass);
    int32_t pages = qvTempStorageSlotPages(sizeClass);
    std::vector<TqvTempStorageHandle> handles;
    for (int32_t i = 0; i <= slots; ++i)
      handles.push_back(Write(sizeClass, uint32_t(i * 7 + sizeClass)));
    for (int32_t i = 0; i < slots; ++i)
      ASSERT_EQ(handles[size_t(i)], i * pages);
    EXPECT_EQ(handles.back(), 1024);
    EXPECT_EQ(fStorage->GetSize(), 2 * qvTempStorageChunkSize);
    EXPECT_EQ(FileSize(), 2 * qvTempStorageChunkSize);
    EXPECT_EQ(fStorage->GetInUse(), int64_t(slots + 1) * qvTempStorageSlotBytes(sizeClass));

    for (int32_t i = 0; i <= slots; ++i)
      ExpectImage(handles[size_t(i)], sizeClass, uint32_t(i * 7 + sizeClass));
    for (int32_t i = slots; i >= 0; --i)
      ExpectImage(handles[size_t(i)], sizeClass, uint32_t(i * 7 + sizeClass), true);
    EXPECT_EQ(fStorage->GetInUse(), 0);
    EXPECT_EQ(fStorage->GetSize(), 0);
    EXPECT_EQ(FileSize(), 0);
  }
}

TEST_F(TempStorageTest, AChunkServesOneClassAndReturnsToTheEmptyList)
{
  TqvTempStorageHandle a = Write(0, 10);
  TqvTempStorageHandle b = Write(1, 11);
  TqvTempStorageHandle c = Write(2, 12);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1024);
  EXPECT_EQ(c, 2048);

  // The middle chunk holds nothing now but stays; the next image of any
  // class takes it.
  fStorage->Release(b, 1);
  EXPECT_EQ(fStorage->GetSize(), 3 * qvTempStorageChunkSize);
  TqvTempStorageHandle d = Write(3, 13);
  EXPECT_EQ(d, 1024);
  EXPECT_EQ(CodeOf<EqvChunkedTempStorageException>([&] { fStorage->Release(b, 1); }), qvErrTempStoreBadBlock);
  ExpectImage(d, 3, 13);

  // Releasing the last chunk's image cuts the file, and the empty chunks
  // before it go with it.
  fStorage->Release(d, 3);
  EXPECT_EQ(fStorage->GetSize(), 3 * qvTempStorageChunkSize);
  fStorage->Release(c, 2);
  EXPECT_EQ(fStorage->GetSize(), qvTempStorageChunkSize);
  EXPECT_EQ(FileSize(), qvTempStorageChunkSize);
  ExpectImage(a, 0, 10, true);
  EXPECT_EQ(fStorage->GetSize(), 0);
  // A fresh start hands out handle 0 again.
  EXPECT_EQ(Write(4, 14), 0);
}

TEST_F(TempStorageTest, ReleasedChunksGiveTheirDiskSpaceBack)
{
  ASSERT_TRUE(fStorage->GetSparse());
  std::vector<TqvTempStorageHandle> large;
  for (uint32_t i = 0; i < 32; ++i)
    large.push_back(Write(4, i));  // 2 MiB in chunk 0
  TqvTempStorageHandle small = Write(0, 99);
  EXPECT_EQ(small, 1024);
  int64_t before = DiskBytes();
  EXPECT_GE(before, 2 * 1024 * 1024);
  EXPECT_LT(before, qvTempStorageChunkSize);  // grown sparsely

  for (TqvTempStorageHandle h : large)
    fStorage->Release(h, 4);
  // Chunk 0 is not the last one: the file keeps its size, the disk space goes.
  EXPECT_EQ(FileSize(), 2 * qvTempStorageChunkSize);
  EXPECT_LE(DiskBytes(), before - 2 * 1024 * 1024);
  ExpectImage(small, 0, 99);

  fStorage->Release(small, 0);
  EXPECT_EQ(FileSize(), 0);
  EXPECT_EQ(DiskBytes(), 0);
}

TEST_F(TempStorageTest, InvalidHandlesAreRefusedAndChangeNothing)
{
  TqvTempStorageHandle a = Write(1, 1);    // 0
  TqvTempStorageHandle b = Write(1, 2);    // 2
  TqvTempStorageHandle gone = Write(1, 3); // 4
  fStorage->Release(gone, 1);
  int64_t inUse = fStorage->GetInUse();

  struct Case {
    const char* What;
    TqvTempStorageHandle Handle;
    int32_t SizeClass;
  } cases[] = {
      {"negative", -1, 1},
      {"negative in chunk 0", -1024, 1},
      {"beyond the last chunk", 1024, 1},
      {"far beyond", 0x7FFFFFFF, 1},
      {"wrong class", b, 0},
      {"class of no chunk", a, 2},
      {"not the first page of a slot", a + 1, 1},
      {"released", gone, 1},
      {"class out of range", a, 6},
      {"negative class", a, -1},
  };
  std::vector<uint8_t> buffer(size_t(qvTempStorageSlotBytes(5)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::u16string message;
    EXPECT_EQ(CodeOf<EqvChunkedTempStorageException>([&] { fStorage->Read(c.Handle, c.SizeClass, buffer); },
                                                     &message),
              qvErrTempStoreBadBlock);
    EXPECT_EQ(message, u"Temporary Storage: Invalid block number");
    EXPECT_EQ(CodeOf<EqvChunkedTempStorageException>(
                  [&] { fStorage->ReadAndRelease(c.Handle, c.SizeClass, buffer); }),
              qvErrTempStoreBadBlock);
    EXPECT_EQ(CodeOf<EqvChunkedTempStorageException>([&] { fStorage->Release(c.Handle, c.SizeClass); }),
              qvErrTempStoreBadBlock);
  }
  EXPECT_EQ(fStorage->GetInUse(), inUse);
  ExpectImage(a, 1, 1);
  ExpectImage(b, 1, 2);
  // The released slot is still the next one: the refusals moved nothing.
  EXPECT_EQ(Write(1, 5), gone);
}

TEST_F(TempStorageTest, SizeLimitRefusesWithFull)
{
  fStorage->SetMaxSize(2 * qvTempStorageChunkSize);
  TqvTempStorageHandle a = Write(0, 1);
  TqvTempStorageHandle b = Write(1, 2);
  EXPECT_EQ(b, 1024);
  EXPECT_TRUE(fStorage->HasRoom(0));  // chunk 0 has free slots
  EXPECT_TRUE(fStorage->HasRoom(1));
  EXPECT_FALSE(fStorage->HasRoom(2));

  std::u16string message;
  EXPECT_EQ(CodeOf<EqvChunkedTempStorageException>([&] { Write(2, 3); }, &message), qvErrTempStoreFull);
  EXPECT_EQ(message, u"Temporary Storage: Full");
  EXPECT_EQ(fStorage->GetSize(), 2 * qvTempStorageChunkSize);
  EXPECT_EQ(fStorage->GetInUse(), 4096 + 8192);
  EXPECT_EQ(FileSize(), 2 * qvTempStorageChunkSize);

  // A chunk on the empty list is room for any class.
  fStorage->Release(a, 0);
  EXPECT_TRUE(fStorage->HasRoom(5));
  EXPECT_EQ(Write(5, 4), 0);
  EXPECT_FALSE(fStorage->HasRoom(5));
  EXPECT_EQ(CodeOf<EqvChunkedTempStorageException>([&] { Write(5, 5); }), qvErrTempStoreFull);

  // A limit below one chunk leaves no room; no limit, room again.
  fStorage->SetMaxSize(qvTempStorageChunkSize - 1);
  EXPECT_FALSE(fStorage->HasRoom(0));
  fStorage->SetMaxSize(-1);
  EXPECT_TRUE(fStorage->HasRoom(0));
  EXPECT_FALSE(fStorage->HasRoom(6));
}

// Chunks 0 to 28 sit in the first info block, chunk 29 opens the second.
TEST_F(TempStorageTest, ChunkTableGrowsAndShrinksAcrossInfoBlocks)
{
  std::vector<TqvTempStorageHandle> handles;
  for (uint32_t i = 0; i < 31; ++i)
    handles.push_back(Write(5, i));
  for (uint32_t i = 0; i < 31; ++i)
    ASSERT_EQ(handles[i], int32_t(i) * 1024);

  // Cutting chunks 30 and 29 empties the second info block; the next chunk
  // starts it again.
  fStorage->Release(handles[30], 5);
  fStorage->Release(handles[29], 5);
  EXPECT_EQ(fStorage->GetSize(), 29 * qvTempStorageChunkSize);
  handles[29] = Write(5, 129);
  EXPECT_EQ(handles[29], 29 * 1024);
  ExpectImage(handles[28], 5, 28);
  ExpectImage(handles[29], 5, 129);

  // A free chunk inside the table is reused before the file grows.
  fStorage->Release(handles[5], 5);
  EXPECT_EQ(Write(0, 500), 5 * 1024);
  EXPECT_EQ(fStorage->GetSize(), 30 * qvTempStorageChunkSize);
  ExpectImage(5 * 1024, 0, 500, true);

  for (uint32_t i = 0; i < 30; ++i)
    if (i != 5)
      ExpectImage(handles[i], 5, i == 29 ? 129 : i, true);
  EXPECT_EQ(fStorage->GetSize(), 0);
  EXPECT_EQ(fStorage->GetInUse(), 0);
  EXPECT_EQ(FileSize(), 0);
}

// Lowers the process's file-size limit, so that writes and growth beyond it
// fail (EFBIG instead of the signal), for as long as it lives.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(int64_t aBytes)
  {
    ::getrlimit(RLIMIT_FSIZE, &fOld);
    fOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = fOld;
    lowered.rlim_cur = rlim_t(aBytes);
    fSet = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~TFileSizeLimit()
  {
    ::setrlimit(RLIMIT_FSIZE, &fOld);
    std::signal(SIGXFSZ, fOldHandler);
  }
  bool Set() const { return fSet; }

 private:
  rlimit fOld{};
  void (*fOldHandler)(int) = nullptr;
  bool fSet = false;
};

TEST_F(TempStorageTest, FailedWritesAndGrowthLeaveTheTableAsItWas)
{
  TqvTempStorageHandle a = Write(0, 1);
  TqvTempStorageHandle b = Write(1, 2);
  TqvTempStorageHandle c = Write(2, 3);
  fStorage->Release(b, 1);  // chunk 1 goes to the empty list
  int64_t inUse = fStorage->GetInUse();
  {
    TFileSizeLimit limit(qvTempStorageChunkSize);
    ASSERT_TRUE(limit.Set());
    std::u16string message;
    // The write into chunk 1 fails; the chunk goes back to the empty list.
    EXPECT_EQ(CodeOf<EqvBaseException>([&] { Write(3, 4); }, &message), qvErrOSUnknown);
    EXPECT_NE(message.find(u"Temporary Storage Manager/pwrite/2"), std::u16string::npos)
        << platform::Utf16ToUtf8(message);
    EXPECT_EQ(CodeOf<EqvBaseException>([&] { Write(4, 5); }), qvErrOSUnknown);
    // Chunk 0 still takes class-0 images below the limit.
    EXPECT_EQ(Write(0, 6), 1);
    // Class 5 fills the empty chunk 1 (failing), then needs a new chunk.
    EXPECT_EQ(CodeOf<EqvBaseException>([&] { Write(5, 7); }), qvErrOSUnknown);
    fStorage->Release(1, 0);
  }
  EXPECT_EQ(fStorage->GetSize(), 3 * qvTempStorageChunkSize);
  EXPECT_EQ(fStorage->GetInUse(), inUse);
  ExpectImage(c, 2, 3, true);  // cuts chunk 2 and the empty chunk 1
  EXPECT_EQ(fStorage->GetSize(), qvTempStorageChunkSize);
  EXPECT_EQ(Write(3, 8), 1024);
  ExpectImage(1024, 3, 8);
  ExpectImage(a, 0, 1);

  // Growth past the limit fails and leaves the table and file as they were.
  {
    TFileSizeLimit limit(2 * qvTempStorageChunkSize);
    ASSERT_TRUE(limit.Set());
    std::u16string message;
    EXPECT_EQ(CodeOf<EqvBaseException>([&] { Write(5, 9); }, &message), qvErrOSUnknown);
    EXPECT_NE(message.find(u"Temporary Storage Manager/ftruncate/1"), std::u16string::npos)
        << platform::Utf16ToUtf8(message);
  }
  EXPECT_EQ(fStorage->GetSize(), 2 * qvTempStorageChunkSize);
  EXPECT_EQ(FileSize(), 2 * qvTempStorageChunkSize);
  EXPECT_EQ(Write(5, 10), 2 * 1024);
  ExpectImage(2 * 1024, 5, 10);
}

TEST_F(TempStorageTest, MissingFolderIsAnOSError)
{
  std::u16string message;
  auto create = [&] {
    std::unique_ptr<TqvBaseTempStorage> s(
        TqvChunkedTempStorage::Create(platform::Utf8ToUtf16((TempDir() / "missing").string())));
  };
  EXPECT_EQ(CodeOf<EqvBaseException>(create, &message), qvErrOSUnknown);
  EXPECT_NE(message.find(u"Temporary Storage Manager/"), std::u16string::npos) << platform::Utf16ToUtf8(message);
}

TEST(NullTempStorage, StoresNothing)
{
  std::unique_ptr<TqvBaseTempStorage> storage(TqvNullTempStorage::ClassInfo.Create(u"/nowhere"));
  EXPECT_FALSE(storage->IsAvailable());
  EXPECT_EQ(storage->GetSize(), 0);
  EXPECT_EQ(storage->GetInUse(), 0);
  for (int32_t sizeClass = 0; sizeClass < qvTempStorageSizeClasses; ++sizeClass)
    EXPECT_FALSE(storage->HasRoom(sizeClass));

  std::vector<uint8_t> buffer(4096);
  std::u16string message;
  EXPECT_EQ(CodeOf<EqvServerException>([&] { storage->Write(buffer, 0); }, &message), qvErrNotSupported);
  EXPECT_EQ(message, u"Capability not supported.");
  EXPECT_EQ(CodeOf<EqvServerException>([&] { storage->Read(0, 0, buffer); }), qvErrNotSupported);
  EXPECT_EQ(CodeOf<EqvServerException>([&] { storage->ReadAndRelease(0, 0, buffer); }), qvErrNotSupported);
  EXPECT_EQ(CodeOf<EqvServerException>([&] { storage->Release(0, 0); }), qvErrNotSupported);
}

TEST(TempStorageClass, StartUpSetsTheChunkedClassOnlyWhenEmpty)
{
  EXPECT_EQ(qvTempStorageClass, &TqvChunkedTempStorage::ClassInfo);

  qvTempStorageClass = &TqvNullTempStorage::ClassInfo;
  qvsrTempStorageFinalize();
  EXPECT_EQ(qvTempStorageClass, &TqvNullTempStorage::ClassInfo);
  qvsrTempStorageInitialize();
  EXPECT_EQ(qvTempStorageClass, &TqvNullTempStorage::ClassInfo);

  qvTempStorageClass = &TqvChunkedTempStorage::ClassInfo;
  qvsrTempStorageFinalize();
  EXPECT_EQ(qvTempStorageClass, nullptr);
  qvsrTempStorageInitialize();
  EXPECT_EQ(qvTempStorageClass, &TqvChunkedTempStorage::ClassInfo);
}

}  // namespace
}  // namespace qvsrTempStorage_test
}  // namespace quill
