// The table cursor's BLOB operations, named streams, auto-increment value and
// password on real tables.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrBlobHandlerCaching.h"
#include "engine/server/qvsrBlobHandlerPassthrough.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "tests/engine/server/TableChangeTestSupport.h"

namespace quill::test {
namespace qvsrServerTableCursorBlobs_test {
namespace {

// 1,048,576 bytes. The copy test below picks its BLOB sizes just under, at and over this value.
constexpr uint32_t kMiB = 1u << 20;

// Gives each test a fresh table "Notizen" and one cursor on it, opened without the caching flag.
// Field 2 of the test dictionary is the BLOB field, which is why the BLOB calls below pass 2.
class TableCursorBlobsTest : public TableChangeTest {
 protected:
  void SetUp() override
  {
    TableChangeTest::SetUp();
    fTable = NewTable(u"Notizen", TestDictionary().get());
    fCursor = Open(fTable);
  }

  // A file of aBytes in the test's folder.
  void WriteFile(const std::string& aName, const TBytes& aBytes)
  {
    // Binary mode keeps bytes that look like line ends unchanged on platforms that translate them.
    // The stream closes on return, so the file is complete before a BLOB refers to it.
    std::ofstream file(TempDir() / aName, std::ios::binary);
    file.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
  }
  // The Part-level copy (the mappers' seam has one of the same name).
  static TqvErrorCode Copy(TqvServerTableCursor* aTarget, TqvServerTableCursor* aSource, int64_t aLimit,
                           TqvBlobNr& aNewBlobNr, TqvBlobNr aSourceBlobNr)
  {
    // The cast selects the overload that takes a base cursor. A limit of -1 copies the whole BLOB,
    // 0 makes an empty one, and a positive limit caps the number of bytes. The new number comes
    // back in aNewBlobNr.
    return aTarget->DoBlobCopyFromCursor(static_cast<TqvServerBaseCursor*>(aSource), 2, aLimit, aNewBlobNr, 2,
                                         aSourceBlobNr);
  }
  bool BlobExists(TqvServerTableCursor* aCursor, TqvBlobNr aBlobNr)
  {
    // Any error code counts as absent, so a false result alone does not tell a freed BLOB from
    // another failure.
    uint32_t length = 0;
    return aCursor->BlobGetLength(2, length, false, aBlobNr) == 0;
  }

  TqvServerRootTable* fTable = nullptr;
  TqvServerTableCursor* fCursor = nullptr;
};

TEST_F(TableCursorBlobsTest, TheHandlerFollowsTheBlobFieldsAndTheCachingFlag)
{
  EXPECT_TRUE(fCursor->GetBlobHandler()->Is<TqvPassthroughBlobHandler>());
  EXPECT_TRUE(Open(fTable, true)->GetBlobHandler()->Is<TqvCachingBlobHandler>());
  // A table without BLOB fields gets the null handler, whatever the flag.
  auto plain = TestDictionary();
  // Field 2 is the dictionary's only BLOB field. It has to go before NewTable, which builds the
  // table from this dictionary.
  plain->GetFieldsDescriptor()->RemoveField(2);
  TqvServerRootTable* table = NewTable(u"Ohne", plain.get());
  for (bool caching : {false, true}) {
    TqvServerTableCursor* cursor = Open(table, caching);
    EXPECT_TRUE(cursor->GetBlobHandler()->Is<TqvNullBlobHandler>());
    TqvBlobNr nr = 0;
    EXPECT_EQ(cursor->BlobCreate(2, nr), qvErrNotSupported);
  }
}

TEST_F(TableCursorBlobsTest, WritesOutsideATransactionCommitAndInsideOneFollowIt)
{
  const TqvBlobNr kept = NewBlob(fCursor, Pattern(5000, 1));
  // Another cursor sees it: the implicit level committed.
  EXPECT_EQ(BlobBytes(Open(fTable), kept), Pattern(5000, 1));
  // No level is left open after the write, so the next explicit StartTransaction begins from a
  // clean state.
  EXPECT_EQ(Transaction(), nullptr);

  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  // The rollback has two kinds of change to undo: a BLOB created inside the transaction, and a
  // committed one cut from 5000 to 100 bytes.
  const TqvBlobNr dropped = NewBlob(fCursor, Pattern(10, 2));
  ASSERT_EQ(fCursor->BlobTruncate(2, 100, kept), 0);
  ASSERT_EQ(fDatabase->Rollback(), 0);
  EXPECT_FALSE(BlobExists(fCursor, dropped));
  EXPECT_EQ(BlobBytes(fCursor, kept), Pattern(5000, 1));
}

TEST_F(TableCursorBlobsTest, FreeIfEmptyAnswers13058OnlyForAnEmptyBlobWhichIsThenGone)
{
  const TqvBlobNr empty = NewBlob(fCursor, {});
  const TqvBlobNr full = NewBlob(fCursor, Pattern(3, 3));
  // The nonzero code is a notice here, not a failure: the BLOB was empty and has been freed. A
  // result of 0 means it holds bytes and was left alone, as the 3-byte BLOB shows.
  EXPECT_EQ(fCursor->BlobFreeIfEmpty(2, empty), qvErrBlobModified);
  EXPECT_FALSE(BlobExists(fCursor, empty));
  EXPECT_EQ(fCursor->BlobFreeIfEmpty(2, full), 0);
  EXPECT_EQ(BlobBytes(fCursor, full), Pattern(3, 3));
  // Unlike BlobFreeIfEmpty, this frees the BLOB whatever it holds and answers 0.
  EXPECT_EQ(fCursor->BlobFree(2, full), 0);
  EXPECT_FALSE(BlobExists(fCursor, full));
}

TEST_F(TableCursorBlobsTest, FileBlobsCopyOnlyAsEmptyOrAsTheSameFile)
{
  WriteFile("anlage.txt", Pattern(300, 4));
  TqvBlobNr file = 0;
  ASSERT_EQ(fCursor->BlobCreateFile(2, file, u"anlage.txt"), 0);
  std::u16string name;
  ASSERT_EQ(fCursor->DoBlobGetExternalName(2, name, file), 0);
  EXPECT_EQ(name, u"anlage.txt");
  EXPECT_EQ(BlobBytes(fCursor, file), Pattern(300, 4));

  TqvServerTableCursor* target = Open(NewTable(u"Kopie", TestDictionary().get()));
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  // Starts at 7 so that the 0 expected after the refused copy shows that the call itself clears
  // the number.
  TqvBlobNr copy = 7;
  // A limit of 100 would take only part of the 300-byte file. A BLOB that names a file stands for
  // the whole file, so a partial copy is refused.
  EXPECT_EQ(Copy(target, fCursor, 100, copy, file), qvErrReadOnlyField);
  EXPECT_EQ(copy, 0u);
  ASSERT_EQ(Copy(target, fCursor, 0, copy, file), 0);
  EXPECT_EQ(BlobBytes(target, copy), TBytes());
  // The variable still holds "anlage.txt" from the source, so the empty result shows that the call
  // overwrites it and that the empty copy names no file.
  ASSERT_EQ(target->DoBlobGetExternalName(2, name, copy), 0);
  EXPECT_EQ(name, u"");
  // With no limit the target gets a BLOB that names the same file, and its bytes are read from
  // there.
  ASSERT_EQ(Copy(target, fCursor, -1, copy, file), 0);
  ASSERT_EQ(target->DoBlobGetExternalName(2, name, copy), 0);
  EXPECT_EQ(name, u"anlage.txt");
  EXPECT_EQ(BlobBytes(target, copy), Pattern(300, 4));
  ASSERT_EQ(fDatabase->Commit(), 0);
}

TEST_F(TableCursorBlobsTest, CopiesAcrossTablesAroundOneMiBGiveEqualBytes)
{
  TqvServerTableCursor* target = Open(NewTable(u"Kopie", TestDictionary().get()));
  // The sizes are 1048575, 1048576, 1048577 and 2097153 bytes. Copying in pieces of 1 MiB would
  // therefore meet a short piece, an exact one, and a last piece of one byte after one or two full
  // ones.
  for (uint32_t size : {kMiB - 1, kMiB, kMiB + 1, 2 * kMiB + 1}) {
    SCOPED_TRACE(size);
    const TBytes bytes = Pattern(size, size);
    const TqvBlobNr source = NewBlob(fCursor, bytes);
    ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
    TqvBlobNr copy = 0;
    ASSERT_EQ(Copy(target, fCursor, -1, copy, source), 0);
    // A limit copies the first bytes only.
    TqvBlobNr part = 0;
    // The limit is 1048577 bytes, so the first three sizes are copied whole and only the
    // 2097153-byte BLOB is cut. A limit beyond the source's end is no error.
    ASSERT_EQ(Copy(target, fCursor, kMiB + 1, part, source), 0);
    // Into an existing, longer BLOB, which is cut to the bytes copied.
    const TqvBlobNr existing = NewBlob(target, Pattern(size + 500, 9));
    // The target BLOB starts 500 bytes longer than the source, so old bytes would remain at its
    // end if the copy only overwrote. The BLOB keeps its number.
    ASSERT_EQ(target->DoBlobCopyFromCursorEx(fCursor, -1, existing, source), 0);
    ASSERT_EQ(fDatabase->Commit(), 0);
    EXPECT_TRUE(BlobBytes(target, copy) == bytes);
    EXPECT_TRUE(BlobBytes(target, part) == TBytes(bytes.begin(), bytes.begin() + std::min(size, kMiB + 1)));
    EXPECT_TRUE(BlobBytes(target, existing) == bytes);
  }
  // Without a transaction the target cannot be written.
  const TqvBlobNr source = NewBlob(fCursor, Pattern(10, 1));
  TqvBlobNr copy = 0;
  // BlobCreate opens a level of its own when none is active; this copy does not, so its caller
  // must start the transaction.
  EXPECT_EQ(Copy(target, fCursor, -1, copy, source), qvErrNoActiveTran);
}

TEST_F(TableCursorBlobsTest, LinkBlobsNeedTheCallersTransactionAndReadTheLinkedBlob)
{
  TqvServerTableCursor* customers = Open(NewTable(u"Kunden", TestDictionary().get()));
  const TqvBlobNr linked = NewBlob(customers, Pattern(7000, 6));
  TqvBlobNr link = 0;
  EXPECT_EQ(fCursor->DoBlobCreateLink(2, link, linked, u"Kunden"), qvErrNoActiveTran);
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  // The link is made with the number of the BLOB and the name of its table. That table name is
  // what DoBlobGetExternalName answers below, where a file BLOB answers its file name.
  ASSERT_EQ(fCursor->DoBlobCreateLink(2, link, linked, u"Kunden"), 0);
  ASSERT_EQ(fDatabase->Commit(), 0);
  std::u16string name;
  ASSERT_EQ(fCursor->DoBlobGetExternalName(2, name, link), 0);
  EXPECT_EQ(name, u"Kunden");
  // Read through the database's link handler.
  EXPECT_TRUE(BlobBytes(fCursor, link) == Pattern(7000, 6));
  // A link BLOB is read-only.
  const uint8_t byte = 1;
  EXPECT_NE(fCursor->BlobWrite(2, 0, 1, &byte, link), 0);
}

TEST_F(TableCursorBlobsTest, NamedStreamsRoundTripAndAMissingOneIs8712)
{
  platform::TMemoryStream written;
  const TBytes bytes = Pattern(10000, 5);
  written.WriteBuffer(bytes.data(), int32_t(bytes.size()));
  // WriteBuffer leaves the position at the end, 10000. Going back to 0 lets the stream be read
  // from its first byte.
  written.SetPosition(0);
  ASSERT_EQ(fCursor->WriteStream(u"Layout", &written), 0);
  platform::TStringList names;
  ASSERT_EQ(fCursor->GetStreamNames(names), 0);
  EXPECT_GE(names.IndexOf(u"DICT"), 0);
  EXPECT_GE(names.IndexOf(u"Layout"), 0);
  platform::TMemoryStream read;
  // A second cursor reads the stream, which shows that it belongs to the table and not to the
  // cursor that wrote it.
  ASSERT_EQ(Open(fTable)->ReadStream(u"Layout", &read), 0);
  EXPECT_TRUE(TBytes(read.Memory(), read.Memory() + read.Size()) == bytes);

  ASSERT_EQ(fCursor->DeleteStream(u"Layout"), 0);
  platform::TMemoryStream gone;
  EXPECT_EQ(fCursor->ReadStream(u"Layout", &gone), qvErrObjNotFound);
  EXPECT_EQ(fCursor->DeleteStream(u"Layout"), qvErrObjNotFound);
}

TEST_F(TableCursorBlobsTest, AutoIncrementValueGetSetAndGiveBack)
{
  auto dictionary = TestDictionary();
  // Both the field and the auto-increment descriptor are added before the table is made. The
  // fixture's own table has neither and serves as the counterexample at the end.
  dictionary->GetFieldsDescriptor()->AddField(u"Lfd", u"", qvtAutoInc, 0, 0, false);
  dictionary->AddAutoIncDescriptor();
  TqvServerTableCursor* cursor = Open(NewTable(u"Zaehler", dictionary.get()));
  int64_t value = -1;
  ASSERT_EQ(cursor->GetAutoIncValue(value), 0);
  EXPECT_EQ(value, 0);
  // Set without a transaction, so the value stands by itself and is what the rollback below
  // returns to.
  ASSERT_EQ(cursor->SetAutoIncValue(41), 0);
  ASSERT_EQ(cursor->GetAutoIncValue(value), 0);
  EXPECT_EQ(value, 41);
  // Unchecked in the caller's transaction: gone with its rollback.
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  ASSERT_EQ(cursor->SetAutoIncValueUnchecked(int64_t(7)), 0);
  ASSERT_EQ(cursor->GetAutoIncValue(value), 0);
  EXPECT_EQ(value, 7);
  ASSERT_EQ(fDatabase->Rollback(), 0);
  ASSERT_EQ(cursor->GetAutoIncValue(value), 0);
  EXPECT_EQ(value, 41);
  // A value the engine cannot keep is refused, not cut to 32 bits.
  EXPECT_EQ(cursor->SetAutoIncValue(int64_t(UINT32_MAX) + 6), qvErrInvalidParam);
  EXPECT_EQ(cursor->SetAutoIncValue(-1), qvErrInvalidParam);
  EXPECT_EQ(cursor->SetAutoIncValueUnchecked(int64_t(UINT32_MAX) + 1), qvErrInvalidParam);
  // The mappers' seam sees the same value.
  uint32_t seam = 0;
  ASSERT_EQ(cursor->DoGetAutoIncValue(seam), 0);
  EXPECT_EQ(seam, 41u);

  // Without an auto-increment engine.
  ASSERT_EQ(fCursor->GetAutoIncValue(value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(fCursor->SetAutoIncValue(3), qvErrNotSupported);
  EXPECT_EQ(fCursor->SetAutoIncValueUnchecked(int64_t(3)), qvErrNotSupported);
}

TEST_F(TableCursorBlobsTest, APlainTableHasNoPasswordToChange)
{
  EXPECT_EQ(fCursor->GetTablePassword(), u"");
  EXPECT_EQ(fCursor->ChangePassword(u"geheim"), qvErrNotSupported);
  EXPECT_EQ(Transaction(), nullptr);
}

TEST_F(TableCursorBlobsTest, APasswordChangeReKeysTheTable)
{
  TqvServerRootTable* table = nullptr;
  ASSERT_EQ(Folder().CreateRootTable(u"Geheim", u"alt", table, qvTableKindFiles, TestDictionary().get(), 0), 0);
  TqvServerTableCursor* cursor = Open(table);
  EXPECT_EQ(cursor->GetTablePassword(), u"alt");
  // Written under the old password, so that reading it after the change shows the existing data is
  // still readable, through the same open cursor.
  const TqvBlobNr nr = NewBlob(cursor, Pattern(100, 8));
  ASSERT_EQ(cursor->ChangePassword(u"neu"), 0);
  EXPECT_EQ(Transaction(), nullptr);
  EXPECT_TRUE(BlobBytes(cursor, nr) == Pattern(100, 8));

  // The cursors go before the engine they were opened on is restarted. After the restart the
  // password has to be checked against the files, not against a table still open in memory.
  fCursors.clear();
  RestartEngine();
  // Built by hand because the test needs the result of OpenFiles with the old password. The object
  // is released before the same table is opened again with the new one.
  TRootTablePtr old(
      platform::Create<TqvServerRootTable>(&Folder(), qvTableKindFiles, uint8_t(0), uint8_t(2), u"Geheim"));
  EXPECT_NE(old->OpenFiles(Passwords(u"alt"), 0, 0), 0);
  old.reset();
  TRootTablePtr reopened = OpenTestTable(Folder(), u"Geheim", u"neu");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->GetPassword(), u"neu");
}

TEST_F(TableCursorBlobsTest, FiltersReadTheCachedView)
{
  const TqvBlobNr nr = NewBlob(fCursor, Pattern(20, 7));
  TqvServerTableCursor* caching = Open(fTable, true);
  platform::TMemoryStream stream;
  uint32_t length = 0;
  // Between Begin and End, BLOB reads are answered from the cursor's cached view only. Each Begin
  // needs its End: the pass-through cursor refuses the length inside the pair and answers 20 after
  // it.
  fCursor->BeginFilterEvaluation();
  caching->BeginFilterEvaluation();
  // The pass-through handler has no cached view to show.
  EXPECT_EQ(fCursor->DoBlobRead(2, 0, false, &stream, 20, nr), qvErrNotSupported);
  EXPECT_EQ(fCursor->DoBlobGetLength(2, length, false, nr), qvErrNotSupported);
  EXPECT_EQ(caching->DoBlobRead(2, 0, false, &stream, 20, nr), 0);
  EXPECT_TRUE(TBytes(stream.Memory(), stream.Memory() + stream.Size()) == Pattern(20, 7));
  fCursor->EndFilterEvaluation();
  caching->EndFilterEvaluation();
  EXPECT_EQ(fCursor->DoBlobGetLength(2, length, false, nr), 0);
  EXPECT_EQ(length, 20u);
}

TEST_F(TableCursorBlobsTest, AWriteIsRefusedWhileAnotherCursorLocksTheTable)
{
  TqvServerTableCursor* other = Open(fTable);
  ASSERT_EQ(other->LockTable(2), 0);
  TqvBlobNr nr = 0;
  // The file-lock probe meets the other cursor's lock (of the same session:
  // 10254 in place of 10245) and no level is left open.
  EXPECT_EQ(fCursor->BlobCreate(2, nr), qvErrSessionLockConflict);
  EXPECT_EQ(Transaction(), nullptr);
  ASSERT_EQ(other->UnlockTable(2, true), 0);
  // The same call succeeds once the lock is gone, so the refused attempt left nothing behind that
  // blocks a later write.
  EXPECT_EQ(fCursor->BlobCreate(2, nr), 0);
}

}  // namespace
}  // namespace qvsrServerTableCursorBlobs_test
}  // namespace quill::test
