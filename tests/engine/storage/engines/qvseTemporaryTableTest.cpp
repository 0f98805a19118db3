// Temporary tables over the storage engine: records come back byte for byte
// in the order they went in, also when they outgrow the cache; the file
// lives exactly as long as its cursor.
#include "engine/storage/engines/qvseTemporaryTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <new>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBufferManager.h"
#include "tests/engine/storage/StorageTestSupport.h"
#include "tests/engine/storage/engines/SortTestSupport.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill::test {
namespace qvseTemporaryTable_test {
namespace {

class TemporaryTableTest : public StorageTest {
 protected:
  std::vector<std::filesystem::path> TableFiles() const
  {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
      if (entry.path().filename().string().starts_with("QuillDB_TemporaryTable_"))
        files.push_back(entry.path());
    return files;
  }

  // Inserts aCount records of aTable, reads them back twice and checks them.
  void RoundTrip(TSortTable& aTable, int32_t aCount)
  {
    TqvStorageTemporaryTables tables(fManager.get(), platform::Utf8ToUtf16(TempDir().string()));
    TqvTemporaryCursorPtr cursor = tables.CreateTemporary(0, aTable.Dictionary());
    ASSERT_EQ(TableFiles().size(), 1u);
    for (int32_t nr = 0; nr < aCount; ++nr)
      ASSERT_EQ(cursor->RecordInsert(aTable.Record(nr, nr % 3 ? std::optional<int32_t>(nr) : std::nullopt,
                                                   std::string(size_t(nr % 20), 'x'))
                                         .data()),
                0)
          << nr;
    std::vector<uint8_t> record(size_t(aTable.RecordLength()));
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(cursor->SetToBegin(), 0);
      for (int32_t nr = 0; nr < aCount; ++nr) {
        ASSERT_EQ(cursor->RecordGetNext(record.data()), 0) << nr;
        ASSERT_EQ(record, aTable.Record(nr, nr % 3 ? std::optional<int32_t>(nr) : std::nullopt,
                                        std::string(size_t(nr % 20), 'x')))
            << nr;
      }
      EXPECT_EQ(cursor->RecordGetNext(record.data()), qvErrEOF);
    }
    cursor.reset();
    EXPECT_TRUE(TableFiles().empty());
  }
};

TEST_F(TemporaryTableTest, RecordsComeBackInTheirOrderAndTheFileGoesWithTheCursor)
{
  TSortTable table(TSortKey::IntAscending, 100);
  RoundTrip(table, 2000);
}

// Records larger than a 4096-byte block take a larger block size.
TEST_F(TemporaryTableTest, LongRecordsTakeLargerBlocks)
{
  TSortTable table(TSortKey::IntAscending, 9000);
  RoundTrip(table, 50);
}

// More records than the cache holds: the buffer manager commits the
// insert transaction early and reads the blocks back from the file.
TEST_F(TemporaryTableTest, RecordsBeyondTheCacheAreWrittenAndReadBack)
{
  fManager->SetMaxRam(4);
  TSortTable table(TSortKey::IntAscending, 1000);
  RoundTrip(table, 12000);
}

// The table keeps records only: a variable record engine in the dictionary
// does not matter, and the names of other tables of the folder are avoided.
TEST_F(TemporaryTableTest, TheTableHoldsRecordsOfAnyRecordEngineAndAvoidsTakenNames)
{
  TSortTable table(TSortKey::IntAscending, 100);
  auto* record = static_cast<TqvHeapRecordDescriptor*>(
      table.Dictionary()->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
  record->SetRecordEngine(u"Variable");
  TqvStorageTemporaryTables tables(fManager.get(), platform::Utf8ToUtf16(TempDir().string()));
  TqvTemporaryCursorPtr first = tables.CreateTemporary(0, table.Dictionary());
  TqvTemporaryCursorPtr second = tables.CreateTemporary(0, table.Dictionary());
  EXPECT_EQ(TableFiles().size(), 2u);
  std::vector<uint8_t> written = table.Record(1, 2, "abc");
  ASSERT_EQ(first->RecordInsert(written.data()), 0);
  std::vector<uint8_t> read(written.size());
  ASSERT_EQ(second->SetToBegin(), 0);
  EXPECT_EQ(second->RecordGetNext(read.data()), qvErrEOF);
  ASSERT_EQ(first->RecordGetNext(read.data()), 0);
  EXPECT_EQ(read, written);
  first.reset();
  second.reset();
  EXPECT_TRUE(TableFiles().empty());
}

// Each allocation of a temporary table's life (made, a record inserted and
// read, freed) failing in turn: an engine error or std::bad_alloc where
// the table is made or used, nothing out of freeing it, and no file left
// (deleting the file by name once needed memory, in a cleanup that may
// raise nothing).
TEST_F(TemporaryTableTest, AFailingAllocationLeavesNoFileBehind)
{
  TSortTable table(TSortKey::IntAscending, 100);
  TqvStorageTemporaryTables tables(fManager.get(), platform::Utf8ToUtf16(TempDir().string()));
  const std::vector<uint8_t> written = table.Record(1, 2, "abc");
  std::vector<uint8_t> read(written.size());
  long nth = 1;
  for (;; ++nth) {
    FailAllocations(nth, false);
    try {
      TqvTemporaryCursorPtr cursor = tables.CreateTemporary(0, table.Dictionary());
      if (cursor->RecordInsert(written.data()) == 0 && cursor->SetToBegin() == 0 &&
          cursor->RecordGetNext(read.data()) == 0)
        EXPECT_EQ(read, written) << "allocation " << nth;
    } catch (const EqvBaseException&) {
    } catch (const std::bad_alloc&) {
    }
    const bool failed = AllocationFailed();
    StopFailingAllocations();
    EXPECT_TRUE(TableFiles().empty()) << "allocation " << nth;
    if (!failed || ::testing::Test::HasFailure())
      break;
  }
  std::cout << "a temporary table: " << nth - 1 << " failing allocations\n";
  EXPECT_GT(nth, 10);
}

}  // namespace
}  // namespace qvseTemporaryTable_test
}  // namespace quill::test
