// The table cursor on real tables: creation and destruction, and its
// position (index paths, keys, ranges, bookmarks, record numbers, clones).
#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrBlobHandlerCaching.h"
#include "engine/server/qvsrBlobHandlerPassthrough.h"
#include "tests/engine/server/TableCursorFixture.h"

namespace quill::test {
namespace {

using CursorCreationTest = TableCursorTest;

TEST_F(CursorCreationTest, ANewCursorStandsBeforeTheFirstRecordOfIndexZero)
{
  CreateTable();
  Fill({{1, u"a"}, {2, u"b"}});
  TqvServerTableCursor* cursor = OpenCursor();
  int32_t index = -2;
  EXPECT_EQ(cursor->GetIndexID(index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(cursor->GetPosition(), ppBeforeFirst);
  TqvRefNr refNr = 0;
  EXPECT_EQ(cursor->GetPathStatus(refNr), qvErrBOF);
  EXPECT_EQ(fTable->FirstCursor(), cursor);
  EXPECT_EQ(cursor->GetRootTableName(), u"Cursors");
  EXPECT_EQ(cursor->GetTableName(), u"Cursors");
  EXPECT_EQ(cursor->GetTablePassword(), u"");
  EXPECT_EQ(cursor->GetDictionary(), fTable->GetDictionary());
  EXPECT_NE(cursor->GetOwnRecordBuffer(), nullptr);
  EXPECT_FALSE(cursor->IsReadOnly());
}

TEST_F(CursorCreationTest, IndexMinusOneIsStorageOrderAndUnknownIndicesAre9997)
{
  CreateTable();
  TqvServerTableCursor* cursor = OpenCursor();
  EXPECT_EQ(cursor->SwitchToIndex(u"", -1, false), 0);
  int32_t index = -2;
  EXPECT_EQ(cursor->GetIndexID(index), 0);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(cursor->GetIndexEngine(), nullptr);
  EXPECT_EQ(cursor->GetPosition(), ppBeforeFirst);
  // The dictionary puts the sequential (reference-number) index first.
  ASSERT_EQ(fTable->GetIndicesEngine()->GetIndexEngineCount(), 3);
  EXPECT_TRUE(fTable->GetIndicesEngine()->GetIndexEngine(0)->GetRefKey());
  EXPECT_EQ(cursor->SwitchToIndex(u"", 3, false), qvErrNoSuchIndex);
  EXPECT_EQ(cursor->SwitchToIndex(u"", -2, false), qvErrNoSuchIndex);
  EXPECT_EQ(cursor->SwitchToIndex(u"Missing", 0, false), qvErrNoSuchIndex);
  EXPECT_EQ(cursor->SwitchToIndex(u"byname", 0, false), 0);
  EXPECT_EQ(cursor->GetIndexID(index), 0);
  EXPECT_EQ(index, 2);
}

TEST_F(CursorCreationTest, TheBlobHandlerFollowsBlobFieldsAndCaching)
{
  CreateTable();
  EXPECT_TRUE(OpenCursor(false)->GetBlobHandler()->Is<TqvPassthroughBlobHandler>());
  EXPECT_TRUE(OpenCursor(true)->GetBlobHandler()->Is<TqvCachingBlobHandler>());
  // A BLOB engine without BLOB fields.
  auto dict = CursorTableDictionary(false);
  dict->GetFieldsDescriptor()->RemoveField(2);
  ASSERT_EQ(fFolder->TableCreate(false, u"NoBlobs", qvTableKindFiles, dict.get(), 0, u""), 0);
  TRootTablePtr table = OpenTestTable(*fFolder, u"NoBlobs");
  ASSERT_NE(table, nullptr);
  TqvServerTableCursor* cursor = TqvServerTableCursor::Create(fDatabase, true, true, true, 0, table.get());
  EXPECT_TRUE(cursor->GetBlobHandler()->Is<TqvNullBlobHandler>());
  cursor->Free();
}

TEST_F(CursorCreationTest, OptionsComeFromTheTableFirstThenTheDatabase)
{
  CreateTable();
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(fTable->InternalSetOption(u"COLOUR", u"blue"), 0);
  ASSERT_EQ(fDatabase->InternalSetOption(u"COLOUR", u"red"), 0);
  ASSERT_EQ(fDatabase->InternalSetOption(u"SHAPE", u"round"), 0);
  std::u16string value;
  EXPECT_EQ(cursor->InternalGetOption(u"COLOUR", value), 0);
  EXPECT_EQ(value, u"blue");
  EXPECT_EQ(cursor->InternalGetOption(u"SHAPE", value), 0);
  EXPECT_EQ(value, u"round");
  EXPECT_EQ(cursor->InternalGetOption(u"SIZE", value), qvErrObjNotFound);
  platform::TStringList list;
  ASSERT_EQ(cursor->InternalGetInheritedOptions(list), 0);
  EXPECT_EQ(list.Values(u"COLOUR"), u"blue");
  EXPECT_EQ(list.Values(u"SHAPE"), u"round");
}

TEST_F(CursorCreationTest, TheLastCursorOfACursorOwnedTableFreesTheTable)
{
  auto dict = CursorTableDictionary();
  TqvServerRootTable* table = nullptr;
  ASSERT_EQ(fFolder->CreateRootTable(u"", u"", table, qvTableKindCursor, dict.get(), 0), 0);
  const int32_t tables = fFolder->TableCount();
  TqvServerTableCursor* first = TqvServerTableCursor::Create(fDatabase, false, false, true, 0, table);
  TqvServerTableCursor* second = TqvServerTableCursor::Create(fDatabase, false, false, true, 0, table);
  first->Free();
  EXPECT_EQ(fFolder->TableCount(), tables);
  EXPECT_EQ(table->FirstCursor(), second);
  second->Free();
  EXPECT_EQ(fFolder->TableCount(), tables - 1);
}

}  // namespace
}  // namespace quill::test
