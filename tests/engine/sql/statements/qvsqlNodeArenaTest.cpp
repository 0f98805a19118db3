// The arenas of statement trees: where blocks come from, and that a tree
// drawn from an arena stays whole after the holder lets go of the arena,
// also when it is freed on another thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlNodeArena.h"
#include "engine/sql/statements/qvsqlOwnedList.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::sqltest {
namespace {

using platform::Variant;

// A list of aCount literals 0, 1, ... made where the thread's scope says.
TqvSqlOwned<TqvSqlNodeList> Literals(int32_t aCount)
{
  TqvSqlOwned<TqvSqlNodeList> list(platform::Create<TqvSqlNodeList>(nullptr));
  for (int32_t i = 0; i < aCount; ++i) {
    TqvSqlOwned<TFakeLiteral> item(platform::Create<TFakeLiteral>(list.get()));
    item->Value = Variant(u"value " + platform::IntToStr(i));
    list->Add(item.release());
  }
  return list;
}

TEST(SqlNodeArenaTest, NodesComeFromTheArenaOfTheOpenScope)
{
  TqvSqlArenaPtr arena(TqvSqlNodeArena::Make());
  TqvSqlOwned<TqvSqlNodeList> inArena, onHeap, afterScope;
  {
    TqvSqlArenaScope scope(arena.get());
    EXPECT_EQ(TqvSqlNodeArena::Current(), arena.get());
    inArena = Literals(3);
    {
      TqvSqlArenaScope heap(nullptr);
      onHeap = Literals(3);
    }
    EXPECT_EQ(TqvSqlNodeArena::Current(), arena.get());
  }
  EXPECT_EQ(TqvSqlNodeArena::Current(), nullptr);
  afterScope = Literals(1);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TqvSqlNodeArena::ArenaOf(inArena->GetItem(i)), arena.get());
    EXPECT_EQ(TqvSqlNodeArena::ArenaOf(onHeap->GetItem(i)), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(inArena->GetItem(i)) % TqvSqlNodeArena::kGrain, 0u);
  }
  EXPECT_EQ(TqvSqlNodeArena::ArenaOf(inArena.get()), arena.get());
  EXPECT_EQ(TqvSqlNodeArena::ArenaOf(afterScope.get()), nullptr);
  EXPECT_GT(arena->GetChunkBytes(), 0u);

  // A block larger than the chunks comes from the arena too.
  TqvSqlArenaScope scope(arena.get());
  void* large = TqvSqlNodeArena::Allocate(200000);
  EXPECT_EQ(TqvSqlNodeArena::ArenaOf(large), arena.get());
  std::memset(large, 0x5A, 200000);
  TqvSqlNodeArena::Deallocate(large);
}

// Blocks of odd sizes, up to chunk-filling ones, lie apart: each filled to
// its last byte keeps its own bytes.
TEST(SqlNodeArenaTest, BlocksOfEverySizeLieApart)
{
  TqvSqlArenaPtr arena(TqvSqlNodeArena::Make());
  TqvSqlArenaScope scope(arena.get());
  const size_t sizes[] = {1, 7, 8, 9, 15, 17, 100, 1023, 4000, 9000, 65535, 65536, 65537, 3, 1};
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (int round = 0; round < 4; ++round)
    for (size_t size : sizes) {
      auto* block = static_cast<unsigned char*>(TqvSqlNodeArena::Allocate(size));
      EXPECT_EQ(TqvSqlNodeArena::ArenaOf(block), arena.get()) << size;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % TqvSqlNodeArena::kGrain, 0u) << size;
      std::memset(block, static_cast<int>(blocks.size() & 0xFF), size);
      blocks.emplace_back(block, size);
    }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto [block, size] = blocks[i];
    EXPECT_EQ(block[0], i & 0xFF) << i;
    EXPECT_EQ(block[size - 1], i & 0xFF) << i;
    EXPECT_EQ(TqvSqlNodeArena::ArenaOf(block), arena.get()) << i;
  }
  for (const auto& [block, size] : blocks)
    TqvSqlNodeArena::Deallocate(block);
}

TEST(SqlNodeArenaTest, ATreeOutlivesTheHolderOfItsArena)
{
  constexpr int32_t kCount = 20000;  // chunks of every size, mapped ones too
  TqvSqlArenaPtr arena(TqvSqlNodeArena::Make());
  TqvSqlOwned<TqvSqlNodeList> list;
  {
    TqvSqlArenaScope scope(arena.get());
    list = Literals(kCount);
  }
  arena.reset();
  // Whatever the heap hands out now must not be the tree's memory.
  std::vector<std::unique_ptr<char[]>> others;
  for (size_t size = 64; size <= 4 * 1024 * 1024; size *= 2)
    for (int i = 0; i < 8; ++i) {
      others.emplace_back(new char[size]);
      std::memset(others.back().get(), 0xA5, size);
    }
  ASSERT_EQ(list->GetCount(), kCount);
  for (int32_t i = 0; i < kCount; i += 997)
    EXPECT_EQ(static_cast<TFakeLiteral*>(list->GetItem(i))->Value.AsString(), u"value " + platform::IntToStr(i));
  // The last block frees the chunks, on whichever thread it goes.
  std::thread([&list] { list.reset(); }).join();
  EXPECT_EQ(list, nullptr);
}

// The owned-node vector keeps its first item in the node and moves the
// items to arena blocks as it grows: every item keeps its place and value,
// in an arena and on the heap, and an index past the end is refused.
TEST(SqlNodeArenaTest, AnOwnedVectorKeepsItsItemsAsTheyMoveOutOfTheNode)
{
  TqvSqlArenaPtr arena(TqvSqlNodeArena::Make());
  for (TqvSqlNodeArena* where : {arena.get(), static_cast<TqvSqlNodeArena*>(nullptr)}) {
    TqvSqlArenaScope scope(where);
    TqvSqlOwnedVector<TFakeLiteral> items;
    EXPECT_TRUE(items.empty());
    for (int32_t i = 0; i < 9; ++i) {
      qvSqlAppendOwned(items, platform::Create<TFakeLiteral>(nullptr));
      items[static_cast<size_t>(i)]->Value = Variant(u"value " + platform::IntToStr(i));
      ASSERT_EQ(items.size(), static_cast<size_t>(i) + 1);
      for (int32_t k = 0; k <= i; ++k)
        EXPECT_EQ(items.at(static_cast<size_t>(k))->Value.AsString(), u"value " + platform::IntToStr(k)) << i;
    }
    EXPECT_EQ(TqvSqlNodeArena::ArenaOf(&items[0]), where);
    EXPECT_THROW(items.at(9), std::out_of_range);
    int32_t seen = 0;
    for (const auto& item : items)
      EXPECT_EQ(item->Value.AsString(), u"value " + platform::IntToStr(seen++));
    EXPECT_EQ(seen, 9);
    items.clear();
    EXPECT_TRUE(items.empty());
    qvSqlAppendOwned(items, platform::Create<TFakeLiteral>(nullptr));
    EXPECT_EQ(items.size(), 1u);
  }
}

// Freeing a parsed batch, drawn from an arena or from the heap, frees the
// queries held at every depth: in a factor of a condition, of a value
// expression, of a derived table and of a set operation.
TEST(SqlNodeArenaTest, AFreedBatchLeavesNoQueryAlive)
{
  const std::u16string text =
      u"SELECT a, (SELECT MAX(b) FROM u WHERE u.b > t.a) FROM t, (SELECT c FROM v) AS d "
      u"WHERE a IN (SELECT b FROM u) OR EXISTS (SELECT * FROM v WHERE c = -(SELECT 1 FROM w)) "
      u"UNION SELECT b, 1 FROM u";
  for (const bool inArena : {true, false}) {
    SCOPED_TRACE(inArena ? "arena" : "heap");
    const int64_t before = ::quill::TqvSqlSELECT::LiveCount();
    TqvSqlArenaPtr arena(TqvSqlNodeArena::Make());
    TqvSqlArenaScope scope(inArena ? arena.get() : nullptr);
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    ASSERT_TRUE(GetSqlFrontEnd()->ParseBatch(text, tokens, batch, failure));
    EXPECT_GE(::quill::TqvSqlSELECT::LiveCount() - before, 6);
    batch.reset();
    EXPECT_EQ(::quill::TqvSqlSELECT::LiveCount(), before);
  }
}

}  // namespace
}  // namespace quill::sqltest
