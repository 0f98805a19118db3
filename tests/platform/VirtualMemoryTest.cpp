/*
 * Checks the promises callers rely on from VirtualAllocAligned and VirtualFreeAligned: blocks
 * start on the requested alignment, read as zeros even when their memory was used before, and can
 * be made to fail on demand. Freed blocks are asked for again right away, so that a reused one
 * would show leftover bytes. The planned failure is state shared by later allocations, so the last
 * test uses it up or cancels it before it ends.
 */
#include "platform/VirtualMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace quill::platform {
namespace VirtualMemory_test {
namespace {

constexpr size_t k64K = 65536;

TEST(VirtualMemoryTest, BlocksAreAlignedZeroFilledAndWritable)
{
  // All eight stay allocated until the second loop, so overlapping blocks would overwrite each
  // other's marks.
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 8; ++i) {
    auto* block = static_cast<uint8_t*>(VirtualAllocAligned(k64K, k64K));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % k64K, 0u);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[k64K / 2], 0);
    EXPECT_EQ(block[k64K - 1], 0);
    block[0] = 1;
    block[k64K - 1] = 2;
    blocks.push_back(block);
  }
  for (uint8_t* block : blocks) {
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[k64K - 1], 2);
    VirtualFreeAligned(block, k64K);
  }
  // Blocks handed out again after a free are cleared and aligned as well.
  blocks.clear();
  for (int i = 0; i < 8; ++i) {
    auto* block = static_cast<uint8_t*>(VirtualAllocAligned(k64K, k64K));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % k64K, 0u);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[k64K - 1], 0);
    blocks.push_back(block);
  }
  for (uint8_t* block : blocks)
    VirtualFreeAligned(block, k64K);
}

TEST(VirtualMemoryTest, BlockFreedWithItsWrittenExtentComesBackCleared)
{
  // Only the written extent is cleared on reuse: a wrong extent would hand
  // out a block with old bytes in it.
  auto* block = static_cast<uint8_t*>(VirtualAllocAligned(k64K, k64K));
  ASSERT_NE(block, nullptr);
  // Setting the low bit keeps every written byte nonzero: 0 gives 1, and 256 gives 257, which is
  // stored as 1.
  for (size_t i = 0; i < 300; ++i)
    block[i] = uint8_t(i | 1);
  VirtualFreeAligned(block, k64K, 300);
  auto* again = static_cast<uint8_t*>(VirtualAllocAligned(k64K, k64K));
  ASSERT_NE(again, nullptr);
  size_t nonZero = 0;
  for (size_t i = 0; i < k64K; ++i)
    nonZero += again[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  VirtualFreeAligned(again, k64K);
}

TEST(VirtualMemoryTest, PlannedFailureHitsTheNthAllocationOnce)
{
  FailVirtualAllocation(2);
  void* first = VirtualAllocAligned(k64K, k64K);
  errno = 0;
  void* second = VirtualAllocAligned(k64K, k64K);
  // Saved at once, since the third allocation may change errno.
  int error = errno;
  void* third = VirtualAllocAligned(k64K, k64K);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(error, ENOMEM);
  EXPECT_NE(third, nullptr);
  VirtualFreeAligned(first, k64K);
  VirtualFreeAligned(third, k64K);

  // Planning 0 cancels the failure planned just before.
  FailVirtualAllocation(1);
  FailVirtualAllocation(0);
  void* kept = VirtualAllocAligned(k64K, k64K);
  EXPECT_NE(kept, nullptr);
  VirtualFreeAligned(kept, k64K);
}

}  // namespace
}  // namespace VirtualMemory_test
}  // namespace quill::platform
