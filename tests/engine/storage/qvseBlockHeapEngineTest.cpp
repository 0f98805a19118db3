#include "engine/storage/qvseBlockHeapEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/storage/qvsrBlockData.h"

namespace quill::test {
namespace qvseBlockHeapEngine_test {
namespace {

constexpr int32_t kUsable = 4092;

struct TChange {
  bool InUse;
  uint32_t Free;
};

class BlockHeapTest : public ::testing::Test {
 protected:
  explicit BlockHeapTest(int32_t aOwnerHeaderSize = 16)
      : fHeap(nullptr, 30400, aOwnerHeaderSize, kUsable), fBlock(size_t(kUsable) + 4, 0)
  {
    qvStoreUInt32(fBlock.data() + 4, 77);
    fHeap.SetOwner(nullptr, [this](uint8_t*, bool aInUse, uint16_t aFree1, uint16_t aFree2) {
      fChanges.push_back({aInUse, uint32_t(aFree1) + aFree2});
    });
    fHeap.InitBlock(fBlock.data());
  }

  uint16_t At(int32_t aOffset) const { return qvLoadUInt16(fBlock.data() + aOffset); }
  uint16_t Count() const { return At(kUsable - 2); }
  uint16_t Holes() const { return At(kUsable - 6); }
  uint16_t FreePointer() const { return At(kUsable - 8 - 2 * Count()); }

  // A new segment of aLength bytes filled with aFill.
  uint32_t Alloc(uint16_t aLength, uint8_t aFill)
  {
    uint32_t segment = 0;
    uint8_t* data = fHeap.AllocSegment(fBlock.data(), aLength, segment);
    EXPECT_NE(data, nullptr) << aLength;
    if (data)
      std::memset(data, aFill, aLength);
    return segment;
  }

  // Whether segment aSegment holds aLength bytes of aFill.
  bool Holds(uint32_t aSegment, uint16_t aLength, uint8_t aFill)
  {
    uint16_t length = 0;
    const uint8_t* data = fHeap.GetSegment(fBlock.data(), aSegment, length);
    if (length != aLength)
      return false;
    for (uint16_t i = 0; i < length; ++i)
      if (data[i] != aFill)
        return false;
    return true;
  }

  template <class E = EqvBaseException>
  TqvErrorCode ErrorOf(const std::function<void()>& aAction, std::u16string* aMessage = nullptr)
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

  TqvNonfragmentingBlockHeapEngine fHeap;
  std::vector<uint8_t> fBlock;
  std::vector<TChange> fChanges;
};

TEST_F(BlockHeapTest, TheFirstSegmentOfAnEmptyBlock)
{
  EXPECT_EQ(fHeap.GetLargestSegmentSize(), 4060);
  EXPECT_EQ(fHeap.GetFreeSpace(fBlock.data()), 4060);
  EXPECT_TRUE(fChanges.empty());  // formatting notifies nothing
  // Empty: the free area at H = 20 spans the block up to the pointer at
  // U - 8.
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(At(kUsable - 8), 20);
  EXPECT_EQ(At(20), 4060);

  uint32_t segment = 0;
  uint8_t* data = fHeap.AllocSegment(fBlock.data(), 10, segment);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(segment, 1u);
  EXPECT_EQ(data, fBlock.data() + 22);
  EXPECT_EQ(At(20), 10);              // length word
  EXPECT_EQ(At(16), 1);               // live segments at H - 4
  EXPECT_EQ(Count(), 1);              // D at U - 2
  EXPECT_EQ(At(kUsable - 4), 0);      // no reusable entry
  EXPECT_EQ(Holes(), 0);
  EXPECT_EQ(At(kUsable - 8), 20);     // entry 1 took the pointer's slot
  EXPECT_EQ(At(kUsable - 10), 32);    // the pointer moved below it
  EXPECT_EQ(At(32), 4046);            // 4060 - 12 - 2
  EXPECT_EQ(fHeap.GetFreeSpace(fBlock.data()), 4046);
  ASSERT_EQ(fChanges.size(), 1u);
  EXPECT_TRUE(fChanges[0].InUse);
  EXPECT_EQ(fChanges[0].Free, 4046u);
}

TEST(BlockHeapGeometry, TheOwnersHeaderSizeSetsTheSegmentArea)
{
  struct TCase {
    int32_t Owner, Header, Largest;
  };
  for (const TCase& c : {TCase{16, 20, 4060}, TCase{24, 28, 4052}}) {
    TqvNonfragmentingBlockHeapEngine heap(nullptr, 30400, c.Owner, kUsable);
    EXPECT_EQ(heap.GetHeaderSize(), c.Header);
    EXPECT_EQ(heap.GetLargestSegmentSize(), c.Largest);
    std::vector<uint8_t> block(kUsable, 0xEE);
    heap.InitBlock(block.data());
    EXPECT_EQ(heap.GetFreeSpace(block.data()), c.Largest);
    uint32_t segment = 0;
    EXPECT_EQ(heap.AllocSegment(block.data(), uint16_t(c.Largest + 1), segment), nullptr);
    ASSERT_NE(heap.AllocSegment(block.data(), uint16_t(c.Largest), segment), nullptr);
    EXPECT_EQ(heap.GetFreeSpace(block.data()), 0);
    EXPECT_EQ(qvLoadUInt16(block.data() + c.Header - 4), 1);
  }
}

// Four segments of 1000 bytes leave 36 free bytes.
class FullBlockTest : public BlockHeapTest {
 protected:
  void SetUp() override
  {
    for (uint8_t i = 1; i <= 4; ++i)
      ASSERT_EQ(Alloc(1000, i), i);
    ASSERT_EQ(fHeap.GetFreeSpace(fBlock.data()), 36);
  }
};

TEST_F(FullBlockTest, FreedNumbersStayDeletedUntilACompactionReusesThemLowestFirst)
{
  fHeap.FreeSegment(fBlock.data(), 3);
  fHeap.FreeSegment(fBlock.data(), 2);
  EXPECT_EQ(Holes(), 2008);
  EXPECT_EQ(fHeap.GetFreeSpace(fBlock.data()), 36 + 2008 - 8);
  std::u16string message;
  uint16_t length = 0;
  EXPECT_EQ(ErrorOf([&] { fHeap.GetSegment(fBlock.data(), 2, length); }, &message), qvErrSegmentDeleted);
  EXPECT_NE(message.find(u"segment deleted (2)"), std::u16string::npos);
  EXPECT_EQ(ErrorOf([&] { fHeap.FreeSegment(fBlock.data(), 2); }, &message), qvErrSegmentDeleted);
  EXPECT_NE(message.find(u"segment already deleted (2)"), std::u16string::npos);
  for (uint32_t bad : {0u, 5u}) {
    EXPECT_EQ(ErrorOf([&] { fHeap.FreeSegment(fBlock.data(), bad); }, &message), qvErrBadSegmentNumber);
    EXPECT_NE(message.find(u"invalid segment number (" + platform::IntToStr(bad) + u")"), std::u16string::npos);
  }

  // 500 bytes fit only after the holes are reclaimed.
  EXPECT_EQ(Alloc(500, 0xA2), 2u);
  EXPECT_EQ(Holes(), 0);
  EXPECT_EQ(Count(), 4);
  EXPECT_TRUE(Holds(1, 1000, 1));
  EXPECT_TRUE(Holds(4, 1000, 4));
  EXPECT_TRUE(Holds(2, 500, 0xA2));
  // Segment 3 is reusable now: an invalid number, then the next one handed
  // out.
  EXPECT_EQ(ErrorOf([&] { fHeap.GetSegment(fBlock.data(), 3, length); }), qvErrBadSegmentNumber);
  EXPECT_EQ(Alloc(500, 0xA3), 3u);
  EXPECT_EQ(Alloc(8, 0xA5), 5u);
  // Live segments in number order, both ways.
  std::vector<uint32_t> forward, backward;
  for (uint32_t k = 0; fHeap.NextSegment(fBlock.data(), k, length);)
    forward.push_back(k);
  for (uint32_t k = 1000; fHeap.PriorSegment(fBlock.data(), k, length);)
    backward.push_back(k);
  EXPECT_EQ(forward, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(backward, (std::vector<uint32_t>{5, 4, 3, 2, 1}));
}

TEST_F(FullBlockTest, CompactionDropsTrailingEntriesAndEmptiesTheBlock)
{
  fHeap.FreeSegment(fBlock.data(), 4);
  fHeap.FreeSegment(fBlock.data(), 3);
  EXPECT_EQ(Count(), 4);
  // The next number follows the last live segment once the block is
  // packed.
  EXPECT_EQ(Alloc(1500, 0xB3), 3u);
  EXPECT_EQ(Count(), 3);
  EXPECT_TRUE(Holds(2, 1000, 2));

  for (uint32_t k : {1u, 2u, 3u})
    fHeap.FreeSegment(fBlock.data(), k);
  EXPECT_FALSE(fChanges.back().InUse);
  EXPECT_EQ(At(16), 0);
  // Compaction of a block without live segments formats it anew.
  EXPECT_EQ(Alloc(4000, 0xC1), 1u);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(At(20), 4000);
  EXPECT_EQ(fHeap.GetFreeSpace(fBlock.data()), 4060 - 4004 - 2);
}

TEST_F(BlockHeapTest, ResizingInPlaceIntoTheFreeAreaByAMoveAndByCompaction)
{
  const uint32_t a = Alloc(10, 0x11);
  uint16_t length = 0;
  const uint8_t* before = fHeap.GetSegment(fBlock.data(), a, length);
  // The free area lies right behind: the segment keeps its offset.
  uint8_t* grown = fHeap.ResizeSegment(fBlock.data(), 100, a);
  EXPECT_EQ(grown, before);
  EXPECT_EQ(FreePointer(), 20 + 104);
  EXPECT_EQ(fHeap.GetFreeSpace(fBlock.data()), 4046 - 92);

  // With a segment behind it, a growing segment moves to the free area and
  // leaves a hole.
  const uint32_t b = Alloc(20, 0x22);
  grown = fHeap.ResizeSegment(fBlock.data(), 200, a);
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(grown, before);
  EXPECT_EQ(Holes(), 104);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(grown[i], 0x11);
  EXPECT_TRUE(Holds(b, 20, 0x22));

  // Shrinking counts the cut bytes as holes.
  fHeap.ResizeSegment(fBlock.data(), 8, a);
  EXPECT_EQ(Holes(), 104 + 204 - 12);

  // A growth that needs the holes compacts; one beyond the block's room
  // changes nothing.
  const uint16_t free = fHeap.GetFreeSpace(fBlock.data());
  const std::vector<uint8_t> image = fBlock;
  EXPECT_EQ(fHeap.ResizeSegment(fBlock.data(), uint16_t(free + 100), b), nullptr);
  EXPECT_EQ(fBlock, image);
  grown = fHeap.ResizeSegment(fBlock.data(), uint16_t(free - 200), b);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(Holes(), 0);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(grown[i], 0x22);
  EXPECT_TRUE(Holds(a, 8, 0x11));
}

TEST_F(BlockHeapTest, TheLastSegmentBeforeTheDirectoryGrowsInPlace)
{
  // One segment takes the whole block: no free area remains.
  const uint32_t a = Alloc(4060, 0x33);
  ASSERT_EQ(FreePointer(), 0);
  uint16_t length = 0;
  uint8_t* data = fHeap.GetSegment(fBlock.data(), a, length);
  fHeap.ResizeSegment(fBlock.data(), 4000, a);
  EXPECT_EQ(fHeap.ResizeSegment(fBlock.data(), 4058, a), data);
  EXPECT_EQ(fHeap.ResizeSegment(fBlock.data(), 4061, a), nullptr);
  // The growth takes back the hole the shrink counted: the block reports
  // its true room, and an allocation fails without harm.
  EXPECT_EQ(Holes(), 0);
  EXPECT_EQ(fChanges.back().Free, 0u);
  uint32_t segment = 0;
  EXPECT_EQ(fHeap.AllocSegment(fBlock.data(), 40, segment), nullptr);
  EXPECT_EQ(Holes(), 0);
  uint8_t* kept = fHeap.GetSegment(fBlock.data(), a, length);
  EXPECT_EQ(length, 4058);
  EXPECT_EQ(kept[0], 0x33);
  EXPECT_EQ(kept[3999], 0x33);
}

TEST_F(BlockHeapTest, DamagedDirectoriesRaiseCorruption)
{
  Alloc(10, 1);
  Alloc(10, 2);
  fHeap.FreeSegment(fBlock.data(), 1);
  const std::vector<uint8_t> valid = fBlock;
  struct TCase {
    const char* What;
    int32_t Offset;
    uint16_t Value;
  };
  const TCase cases[] = {
      {"directory larger than the block", kUsable - 2, 3000},
      {"hole count beyond the area", kUsable - 6, 5000},
      {"reusable entry beyond the directory", kUsable - 4, 9},
      {"live count above the directory", 16, 5},
      {"free-area pointer below the area", kUsable - 12, 4},
      {"free-area pointer into the directory", kUsable - 12, kUsable - 12},
      {"free area reaching into the directory", 44, 4060},
      {"segment beyond the directory", kUsable - 10, 4084},
      {"segment length beyond the directory", 32, 5000},
      {"entry of an unknown state", kUsable - 10, 35},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    fBlock = valid;
    qvStoreUInt16(fBlock.data() + c.Offset, c.Value);
    uint16_t length = 0;
    uint32_t segment = 0;
    const std::function<void()> actions[] = {
        [&] { fHeap.GetSegment(fBlock.data(), 2, length); },
        [&] { segment = 0; while (fHeap.NextSegment(fBlock.data(), segment, length)) {} },
        [&] { segment = 100; while (fHeap.PriorSegment(fBlock.data(), segment, length)) {} },
        [&] { fHeap.ResizeSegment(fBlock.data(), 3000, 2); },
        [&] { fHeap.FreeSegment(fBlock.data(), 2); },
        [&] { fHeap.AllocSegment(fBlock.data(), 4000, segment); },
        [&] { fHeap.GetFreeSpace(fBlock.data()); },
    };
    int failures = 0;
    for (const auto& action : actions) {
      const TqvErrorCode code = ErrorOf(action);
      EXPECT_TRUE(code == 0 || code == qvErrFileCorrupt) << code;
      failures += code == qvErrFileCorrupt;
      fBlock = valid;
      qvStoreUInt16(fBlock.data() + c.Offset, c.Value);
    }
    EXPECT_GT(failures, 0);
  }
}

TEST_F(BlockHeapTest, ASegmentGrownBackToTheLargestSizeTakesBackItsHole)
{
  // The largest segment ends at the directory without its rounding: a
  // hole count left from its shrinking would make an allocation compact
  // the block, and the compaction call it damaged.
  const uint16_t largest = fHeap.GetLargestSegmentSize();
  const uint32_t a = Alloc(largest, 0x11);
  ASSERT_NE(fHeap.ResizeSegment(fBlock.data(), 100, a), nullptr);
  EXPECT_GT(Holes(), 0);
  uint8_t* data = fHeap.ResizeSegment(fBlock.data(), largest, a);
  ASSERT_NE(data, nullptr);
  std::memset(data, 0x22, largest);
  EXPECT_EQ(Holes(), 0);
  uint32_t other = 0;
  EXPECT_EQ(fHeap.AllocSegment(fBlock.data(), 10, other), nullptr);
  EXPECT_TRUE(Holds(a, largest, 0x22));
  EXPECT_EQ(fHeap.GetFreeSpace(fBlock.data()), 0);
}

}  // namespace
}  // namespace qvseBlockHeapEngine_test
}  // namespace quill::test
