/*
 * Builds a session and database on the started engine of the base fixture, and gives the tests
 * tables, cursors and BLOBs on them. Root tables come from the folder, while records go in through
 * a transaction of fDatabase and BLOBs through a cursor. Open records its cursors in fCursors, and
 * either Close or TearDown frees them, so a test must not free one itself.
 */
#include "tests/engine/server/TableChangeTestSupport.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/server/qvsrTimeoutHandling.h"
#include "platform/Streams.h"

namespace quill::test {

void TableChangeTest::SetUp()
{
  ServerFolderTest::SetUp();
  TimeoutStart(0, true);
  OpenDatabase();
}

void TableChangeTest::TearDown()
{
  // Newest first, and before the base TearDown, because the cursors were created on the database
  // of its engine.
  for (auto it = fCursors.rbegin(); it != fCursors.rend(); ++it)
    (*it)->Free();
  fCursors.clear();
  ServerFolderTest::TearDown();
}

void TableChangeTest::OpenDatabase()
{
  TqvAbstractSession* session = nullptr;
  // ASSERT_EQ returns from this function only; SetUp or a test that called it runs on after the
  // failure.
  ASSERT_EQ(fEngine->SessionOpen(session, u"Anna", u"", u"127.0.0.1", 0), 0);
  fSession = static_cast<TqvServerSession*>(session);
  ASSERT_EQ(fSession->DatabaseOpen(fDatabase, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
}

TqvServerRootTable* TableChangeTest::NewTable(std::u16string_view aName, TqvDataDictionary* aDictionary,
                                             uint8_t aKind)
{
  TqvServerRootTable* table = nullptr;
  EXPECT_EQ(Folder().CreateRootTable(aName, u"", table, aKind, aDictionary, 0), 0);
  return table;
}

TqvServerTableCursor* TableChangeTest::Open(TqvServerBaseTable* aTable, bool aCachingBlobs)
{
  TqvServerTableCursor* cursor = TqvServerTableCursor::Create(fDatabase, aCachingBlobs, true, true, 0, aTable);
  fCursors.push_back(cursor);
  return cursor;
}

void TableChangeTest::Close(TqvServerTableCursor* aCursor)
{
  // Taken out of the list first, so TearDown does not free the cursor a second time.
  fCursors.erase(std::remove(fCursors.begin(), fCursors.end(), aCursor), fCursors.end());
  aCursor->Free();
}

TqvServerTransaction* TableChangeTest::Transaction() const
{
  return static_cast<TqvServerTransContext*>(fDatabase->GetTransContext())->GetTransaction();
}

void TableChangeTest::Insert(TqvServerRootTable* aTable, const std::vector<int32_t>& aNrs)
{
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  InsertRecords(*Transaction(), *aTable, aNrs);
  ASSERT_EQ(fDatabase->Commit(), 0);
}

TqvBlobNr TableChangeTest::NewBlob(TqvServerTableCursor* aCursor, const TBytes& aBytes)
{
  TqvBlobNr nr = 0;
  EXPECT_EQ(aCursor->BlobCreate(2, nr), 0);
  // Empty input skips the write and leaves the BLOB as BlobCreate made it.
  if (!aBytes.empty())
    EXPECT_EQ(aCursor->BlobWrite(2, 0, uint32_t(aBytes.size()), aBytes.data(), nr), 0);
  return nr;
}

TBytes TableChangeTest::BlobBytes(TqvServerTableCursor* aCursor, TqvBlobNr aBlobNr)
{
  uint32_t length = 0;
  EXPECT_EQ(aCursor->BlobGetLength(2, length, false, aBlobNr), 0);
  platform::TMemoryStream stream;
  EXPECT_EQ(aCursor->BlobRead(2, 0, false, &stream, length, aBlobNr), 0);
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

TBytes TableChangeTest::Pattern(uint32_t aCount, uint32_t aSeed)
{
  TBytes bytes(aCount);
  // Unsigned arithmetic wraps, so a seed gives the same bytes on every run. With seed 0 the state
  // starts at 1, the first step makes it 1103527590, and its bits 16 to 23 give the byte 198.
  uint32_t state = aSeed * 2654435761u + 1;
  for (uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat after a few steps, so a higher byte is taken.
    byte = uint8_t(state >> 16);
  }
  return bytes;
}

}  // namespace quill::test
