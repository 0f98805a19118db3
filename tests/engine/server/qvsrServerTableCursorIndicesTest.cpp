// The table cursor's index changes, field renames and temporary tables on
// real tables: what the open table and the reopened files know afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <random>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/engines/qvsrTempStorage.h"
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrBufferManager.h"
#include "platform/FileFaults.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/foundation/schema/DictSamples.h"
#include "tests/engine/server/TableChangeTestSupport.h"
#include "tests/engine/storage/index/BstarTreeChecker.h"

namespace quill::test {
namespace qvsrServerTableCursorIndices_test {
namespace {

// Every table the folder makes starts with this index (the record
// references), then the test dictionary's "ByNr".
constexpr char16_t kSequential[] = u"Sequential Access Index";

// An index over Nr; unique or with duplicates.
TqvItemPtr<TqvIndexDescriptor> NrIndex(std::u16string_view aName, bool aUnique)
{
  TqvItemPtr<TqvIndexDescriptor> index(TqvIndexDescriptor::CreateNumbered(0, aName, 0, nullptr));
  index->SetDuplicates(aUnique ? idUnique : idAllowDuplicates);
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  return index;
}

// The test dictionary whose index ByNr allows duplicates.
TqvItemPtr<TqvServerDataDict> DuplicatesDictionary()
{
  auto dictionary = TestDictionary();
  dictionary->GetIndicesDescriptor()->GetIndexByName(u"ByNr")->SetDuplicates(idAllowDuplicates);
  return dictionary;
}

// The test dictionary without its BLOB field.
TqvItemPtr<TqvServerDataDict> PlainDictionary()
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->EnsureIndicesDescriptor();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
  fields->AddField(u"Name", u"", qvtNullString, 30, 0, false);
  TqvIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(u"ByNr", 0, idUnique, u"");
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  return dict;
}

std::vector<int32_t> Shuffled(int32_t aCount, uint32_t aSeed)
{
  std::vector<int32_t> nrs(static_cast<size_t>(aCount));
  std::iota(nrs.begin(), nrs.end(), 1);
  std::shuffle(nrs.begin(), nrs.end(), std::mt19937(aSeed));
  return nrs;
}

class TableCursorIndicesTest : public TableChangeTest {
 protected:
  // The names of the table's indices, in order.
  static std::vector<std::u16string> IndexNames(TqvServerBaseTable* aTable)
  {
    std::vector<std::u16string> names;
    if (TqvMainIndicesDescriptor* indices = aTable->GetDescriptor()->GetIndicesDescriptor())
      for (int32_t i = 0; i < indices->GetIndexCount(); ++i)
        names.push_back(indices->GetIndex(i)->GetName());
    return names;
  }
  static int32_t EngineCount(TqvServerBaseTable* aTable)
  {
    return aTable->GetIndicesEngine() ? aTable->GetIndicesEngine()->GetIndexEngineCount() : 0;
  }
  // The checked entries of index aIndex (the test fails on a broken tree).
  static TBstarTreeReport Entries(TqvServerBaseTable* aTable, int32_t aIndex)
  {
    auto* engine =
        dynamic_cast<TqvStaticKeyBstarTreeIndexEngine*>(aTable->GetIndicesEngine()->GetIndexEngine(aIndex));
    EXPECT_NE(engine, nullptr);
    TBstarTreeReport report = CheckBstarTree(*engine, nullptr, true);
    EXPECT_EQ(report.Error, "");
    return report;
  }
  TBytes Dict(TqvServerTableCursor* aCursor)
  {
    platform::TMemoryStream stream;
    EXPECT_EQ(aCursor->ReadStream(u"DICT", &stream), 0);
    return TBytes(stream.Memory(), stream.Memory() + stream.Size());
  }
  // The index names the table's files know, read after a restart.
  std::vector<std::u16string> ReopenedIndexNames(std::u16string_view aName)
  {
    fCursors.clear();
    RestartEngine();
    TRootTablePtr table = OpenTestTable(Folder(), aName);
    return table ? IndexNames(table.get()) : std::vector<std::u16string>{u"<not opened>"};
  }
};

TEST_F(TableCursorIndicesTest, AnIndexAddedOverRecordsHoldsEveryRecordOnce)
{
  TqvServerRootTable* table = NewTable(u"Aufgaben", TestDictionary().get());
  Insert(table, Shuffled(3000, 1));
  TqvServerTableCursor* cursor = Open(table);
  ASSERT_EQ(cursor->AddIndex(NrIndex(u"Zweit", false).get(), true), 0);
  EXPECT_EQ(IndexNames(table), (std::vector<std::u16string>{kSequential, u"ByNr", u"Zweit"}));
  EXPECT_EQ(table->GetDescriptor()->GetIndicesDescriptor()->GetDefaultIndex(), 2);
  ASSERT_EQ(EngineCount(table), 3);
  // Entry for entry what the single inserts built in "ByNr" (same key).
  const TBstarTreeReport added = Entries(table, 2);
  const TBstarTreeReport single = Entries(table, 1);
  ASSERT_EQ(added.Entries.size(), 3000u);
  ASSERT_EQ(single.Entries.size(), 3000u);
  for (size_t i = 0; i < added.Entries.size(); ++i) {
    ASSERT_EQ(added.Entries[i].Key, single.Entries[i].Key) << i;
    ASSERT_EQ(added.Entries[i].RefNr, single.Entries[i].RefNr) << i;
  }
  EXPECT_EQ(Transaction(), nullptr);
  // The index is usable: not left marked for rebuilding.
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  InsertRecords(*Transaction(), *table, {3001});
  ASSERT_EQ(fDatabase->Commit(), 0);
  EXPECT_EQ(Entries(table, 2).Entries.size(), 3001u);

  EXPECT_EQ(ReopenedIndexNames(u"Aufgaben"), (std::vector<std::u16string>{kSequential, u"ByNr", u"Zweit"}));
}

TEST_F(TableCursorIndicesTest, AUniqueIndexOverDuplicatesIs9729AndNothingKnowsIt)
{
  for (bool userTransaction : {false, true}) {
    SCOPED_TRACE(userTransaction);
    const std::u16string name = userTransaction ? u"MitTransaktion" : u"Ohne";
    TqvServerRootTable* table = NewTable(name, DuplicatesDictionary().get());
    Insert(table, {4, 1, 2, 2, 3});
    TqvServerTableCursor* cursor = Open(table);
    const TBytes dict = Dict(cursor);
    if (userTransaction)
      ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
    EXPECT_EQ(cursor->AddIndex(NrIndex(u"Eindeutig", true).get(), true), qvErrKeyViol);
    // The key violation's text is what the caller reads.
    TqvErrorCode pending = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(pending, text);
    EXPECT_EQ(pending, qvErrKeyViol);
    EXPECT_NE(text.find(u"Index: \"Eindeutig\""), std::u16string::npos);
    EXPECT_EQ(IndexNames(table), (std::vector<std::u16string>{kSequential, u"ByNr"}));
    EXPECT_EQ(table->GetDescriptor()->GetIndicesDescriptor()->GetDefaultIndex(), 0);
    EXPECT_TRUE(table->GetDictionary()->GetReadOnly());
    EXPECT_EQ(EngineCount(table), 2);
    if (userTransaction)
      ASSERT_EQ(fDatabase->Commit(), 0);
    EXPECT_EQ(Dict(cursor), dict);
    // The table takes the next change as if nothing had happened.
    ASSERT_EQ(cursor->AddIndex(NrIndex(u"Eindeutig", false).get(), false), 0);
    EXPECT_EQ(Entries(table, 2).Entries.size(), 5u);
    ASSERT_EQ(cursor->DropIndex(u"Eindeutig", 0), 0);
  }
  EXPECT_EQ(ReopenedIndexNames(u"Ohne"), (std::vector<std::u16string>{kSequential, u"ByNr"}));
}

TEST_F(TableCursorIndicesTest, ATableWithoutIndicesStaysWithoutAfterA9729)
{
  auto dictionary = TestDictionary();
  dictionary->RemoveIndicesDescriptor();
  TqvServerRootTable* table = NewTable(u"Lose", dictionary.get());
  TqvServerTableCursor* cursor = Open(table);
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  TqvServerTransactionLevelTableLink* link = nullptr;
  ASSERT_EQ(Transaction()->AcquireTableLink(table, true, false, nullptr, link), 0);
  TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
  for (int32_t nr : {5, 5}) {
    TBytes record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    uint8_t data[4];
    qvStoreInt32(data, nr);
    fields->SetRecordFieldData(0, record.data(), data);
    TqvRefNr refNr = 0;
    table->GetRecordEngine()->AddRecord(Transaction(), refNr, record.data());
  }
  ASSERT_EQ(fDatabase->Commit(), 0);

  EXPECT_EQ(cursor->AddIndex(NrIndex(u"Eindeutig", true).get(), true), qvErrKeyViol);
  EXPECT_EQ(table->GetDescriptor()->GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(table->GetIndicesEngine(), nullptr);
  ASSERT_EQ(cursor->AddIndex(NrIndex(u"Doppelt", false).get(), true), 0);
  EXPECT_EQ(Entries(table, 0).Entries.size(), 2u);
  EXPECT_EQ(ReopenedIndexNames(u"Lose"), std::vector<std::u16string>{u"Doppelt"});
}

// The faults that fail a commit before its journal is complete: the
// journal's one write (and every write after it), its sync, the sync of its
// folder after the rename.
struct TJournalFault {
  platform::TFileOpKind Kind;
  bool Persistent;
};
constexpr TJournalFault kJournalFaults[] = {
    {platform::TFileOpKind::fokWrite, true},
    {platform::TFileOpKind::fokSync, false},
    {platform::TFileOpKind::fokFolderSync, false},
};

// A drop whose commit fails leaves the open table as it was: its index
// names, their engines and keys, the default index and the cursor's index;
// the next drop goes through.
TEST_F(TableCursorIndicesTest, ADropWhoseCommitFailsLeavesTheOpenTableAsItWas)
{
  TqvServerRootTable* table = NewTable(u"Aufgaben", TestDictionary().get());
  Insert(table, Shuffled(300, 4));
  TqvServerTableCursor* cursor = Open(table);
  ASSERT_EQ(cursor->AddIndex(NrIndex(u"Zweit", false).get(), true), 0);
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  const std::vector<std::u16string> names = IndexNames(table);
  const TBytes dict = Dict(cursor);
  for (const TJournalFault& fault : kJournalFaults) {
    SCOPED_TRACE(int(fault.Kind));
    platform::TFileFaults::FailOperation(fault.Kind, 1, EIO, fault.Persistent);
    const TqvErrorCode code = cursor->DropIndex(u"ByNr", 0);
    platform::TFileFaults::Disarm();
    ASSERT_NE(code, 0);
    EXPECT_EQ(IndexNames(table), names);
    EXPECT_EQ(EngineCount(table), 3);
    EXPECT_EQ(table->GetDescriptor()->GetIndicesDescriptor()->GetDefaultIndex(), 2);
    EXPECT_TRUE(table->GetDictionary()->GetReadOnly());
    EXPECT_EQ(Dict(cursor), dict);
    int32_t current = -2;
    ASSERT_EQ(cursor->GetIndexID(current), 0);
    EXPECT_EQ(current, 1);
    for (int32_t index : {1, 2}) {
      int32_t keys = 0;
      table->GetIndicesEngine()->GetIndexEngine(index)->GetKeyCount(nullptr, keys);
      EXPECT_EQ(keys, 300) << index;
    }
  }
  ASSERT_EQ(cursor->DropIndex(u"ByNr", 0), 0);
  EXPECT_EQ(IndexNames(table), (std::vector<std::u16string>{kSequential, u"Zweit"}));
  EXPECT_EQ(ReopenedIndexNames(u"Aufgaben"), (std::vector<std::u16string>{kSequential, u"Zweit"}));
}

// A child table's drop whose commit fails leaves the child as it was, also
// when it takes the child's last index (and with it the child's indices
// descriptor); the next drop goes through, and the reopened files agree.
TEST_F(TableCursorIndicesTest, AChildsDropWhoseCommitFailsLeavesTheChildAsItWas)
{
  auto dictionary = TestDictionary();
  TqvNestedTableDescriptor* nested = dictionary->GetTablesDescriptor()->AddTable(u"Posten");
  nested->GetFieldsDescriptor()->AddField(u"Menge", u"", qvtInt32, 0, 0, true);
  nested->AddRecordDescriptor();
  nested->AddIndicesDescriptor()->AddIndex(u"ByMenge", 0, idAllowDuplicates, u"");
  CompKey(nested->GetIndicesDescriptor()->GetIndex(0))->AddKeyField(0);
  TqvServerRootTable* table = NewTable(u"Auftrag", dictionary.get());
  ASSERT_EQ(table->GetChildCount(), 1);
  TqvServerBaseTable* child = table->GetChild(0);
  TqvServerTableCursor* cursor = Open(child);
  ASSERT_FALSE(IndexNames(child).empty());
  while (!IndexNames(child).empty()) {
    const std::vector<std::u16string> names = IndexNames(child);
    const int32_t last = int32_t(names.size()) - 1;
    SCOPED_TRACE(platform::Utf16ToUtf8(names.back()));
    const TBytes dict = Dict(cursor);
    int32_t current = -2;
    ASSERT_EQ(cursor->GetIndexID(current), 0);
    for (const TJournalFault& fault : kJournalFaults) {
      SCOPED_TRACE(int(fault.Kind));
      platform::TFileFaults::FailOperation(fault.Kind, 1, EIO, fault.Persistent);
      const TqvErrorCode code = cursor->DropIndex(u"", last);
      platform::TFileFaults::Disarm();
      ASSERT_NE(code, 0);
      EXPECT_EQ(IndexNames(child), names);
      EXPECT_EQ(EngineCount(child), int32_t(names.size()));
      EXPECT_EQ(Dict(cursor), dict);
      int32_t after = -2;
      ASSERT_EQ(cursor->GetIndexID(after), 0);
      EXPECT_EQ(after, current);
    }
    ASSERT_EQ(cursor->DropIndex(u"", last), 0);
    EXPECT_EQ(IndexNames(child), std::vector<std::u16string>(names.begin(), names.end() - 1));
  }
  EXPECT_EQ(EngineCount(child), 0);
  // The child takes an index again.
  ASSERT_EQ(cursor->AddIndex(NrIndex(u"Wieder", false).get(), true), 0);
  EXPECT_EQ(IndexNames(child), std::vector<std::u16string>{u"Wieder"});
  EXPECT_EQ(EngineCount(child), 1);
  fCursors.clear();
  RestartEngine();
  TRootTablePtr reopened = OpenTestTable(Folder(), u"Auftrag");
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->GetChildCount(), 1);
  EXPECT_EQ(IndexNames(reopened->GetChild(0)), std::vector<std::u16string>{u"Wieder"});
  EXPECT_EQ(IndexNames(reopened.get()), (std::vector<std::u16string>{kSequential, u"ByNr"}));
}

// A table whose indices were all dropped takes an index again, in the same
// session and after the table was reopened: the new indices engine takes
// over the file's section of the old one.
TEST_F(TableCursorIndicesTest, ATableWhoseIndicesWereAllDroppedTakesNewOnes)
{
  TqvServerRootTable* table = NewTable(u"Aufgaben", TestDictionary().get());
  Insert(table, Shuffled(30, 4));
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen);
    TqvServerTableCursor* cursor = Open(table);
    while (!IndexNames(table).empty())
      ASSERT_EQ(cursor->DropIndex(u"", int32_t(IndexNames(table).size()) - 1), 0);
    if (reopen) {
      fCursors.clear();
      RestartEngine();
      OpenDatabase();
      TqvAbstractCursor* opened = nullptr;
      ASSERT_EQ(fDatabase->CursorOpen(opened, u"Aufgaben", u"", 2, 1, 0, false), 0);
      cursor = static_cast<TqvServerTableCursor*>(opened);
      fCursors.push_back(cursor);
      table = cursor->GetRootTable();
      ASSERT_EQ(IndexNames(table), std::vector<std::u16string>{});
    }
    ASSERT_EQ(cursor->AddIndex(NrIndex(u"Wieder", false).get(), true), 0);
    EXPECT_EQ(IndexNames(table), std::vector<std::u16string>{u"Wieder"});
    int32_t keys = 0;
    table->GetIndicesEngine()->GetIndexEngine(0)->GetKeyCount(nullptr, keys);
    EXPECT_EQ(keys, 30);
  }
  EXPECT_EQ(ReopenedIndexNames(u"Aufgaben"), std::vector<std::u16string>{u"Wieder"});
}

// A read that fails inside an insert of a user's transaction, wherever it
// falls (a data block, an index block), never leaves half a record: after
// the user's commit the table holds the record with all its keys or
// nothing, and the keys of every index count the records.
TEST_F(TableCursorIndicesTest, AReadFailingInsideAnInsertNeverCommitsHalfARecord)
{
  TqvServerRootTable* table = NewTable(u"Aufgaben", TestDictionary().get());
  Insert(table, Shuffled(3000, 7));
  size_t expected = 3000;
  int failed = 0;
  for (int64_t nth = 1; nth <= 24; ++nth) {
    SCOPED_TRACE(nth);
    fCursors.clear();
    RestartEngine();
    OpenDatabase();
    TqvAbstractCursor* opened = nullptr;
    ASSERT_EQ(fDatabase->CursorOpen(opened, u"Aufgaben", u"", 2, 1, 0, false), 0);
    auto* cursor = static_cast<TqvServerTableCursor*>(opened);
    table = cursor->GetRootTable();
    TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
    TBytes record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    uint8_t data[4];
    qvStoreInt32(data, int32_t(5000 + nth));
    fields->SetRecordFieldData(0, record.data(), data);

    ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokRead, nth, EIO);
    const TqvErrorCode inserted = cursor->RecordInsert(0, record.data());
    platform::TFileFaults::Disarm();
    failed += inserted != 0;
    const TqvErrorCode committed = fDatabase->Commit();
    if (committed != 0)
      ASSERT_EQ(fDatabase->Rollback(), 0);
    expected += inserted == 0 && committed == 0;
    EXPECT_EQ(ReadNrs(*table).size(), expected);
    for (int32_t index = 0; index < 2; ++index) {
      int32_t keys = -1;
      table->GetIndicesEngine()->GetIndexEngine(index)->GetKeyCount(nullptr, keys);
      EXPECT_EQ(size_t(keys), expected) << "index " << index;
    }
    cursor->Free();
  }
  EXPECT_GT(failed, 0) << "some read fell inside an insert";
}

TEST_F(TableCursorIndicesTest, RefusalsOfAddAndDropChangeNothing)
{
  // A table with 256 indices, the most a table holds.
  auto full = TestDictionary();
  for (int32_t i = 2; i < 256; ++i) {
    TqvIndexDescriptor* index =
        full->GetIndicesDescriptor()->AddIndex(u"I" + platform::IntToStr(i), 0, idAllowDuplicates, u"");
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  }
  TqvServerTableCursor* fullCursor = Open(NewTable(u"Voll", full.get()));
  TqvServerRootTable* table = NewTable(u"Aufgaben", TestDictionary().get());
  TqvServerTableCursor* cursor = Open(table);
  auto noIndices = TestDictionary();
  noIndices->RemoveIndicesDescriptor();
  TqvServerTableCursor* bare = Open(NewTable(u"Lose", noIndices.get()));

  struct TCase {
    const char* Name;
    TqvServerTableCursor* Cursor;
    std::function<TqvErrorCode(TqvServerTableCursor*)> Change;
    TqvErrorCode Code;
  };
  const TCase cases[] = {
      {"257th index", fullCursor, [](TqvServerTableCursor* c) { return c->AddIndex(NrIndex(u"X", false).get(), 0); },
       qvErrTooManyIndexes},
      {"name present", cursor, [](TqvServerTableCursor* c) { return c->AddIndex(NrIndex(u"bynr", false).get(), 0); },
       qvErrIndexExists},
      {"no descriptor", cursor, [](TqvServerTableCursor* c) { return c->AddIndex(nullptr, false); },
       qvErrInvalidIndexDesc},
      {"drop without indices", bare, [](TqvServerTableCursor* c) { return c->DropIndex(u"", 0); }, qvErrNotIndexed},
      {"drop number", cursor, [](TqvServerTableCursor* c) { return c->DropIndex(u"", 2); }, qvErrNoSuchIndex},
      {"drop negative", cursor, [](TqvServerTableCursor* c) { return c->DropIndex(u"", -1); }, qvErrNoSuchIndex},
      {"drop name", cursor, [](TqvServerTableCursor* c) { return c->DropIndex(u"Fehlt", 0); }, qvErrNoSuchIndex},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvServerBaseTable* target = c.Cursor->GetTable();
    const TBytes dict = Dict(c.Cursor);
    const std::vector<std::u16string> names = IndexNames(target);
    const int32_t engines = EngineCount(target);
    EXPECT_EQ(c.Change(c.Cursor), c.Code);
    EXPECT_EQ(Dict(c.Cursor), dict);
    EXPECT_EQ(IndexNames(target), names);
    EXPECT_EQ(EngineCount(target), engines);
    EXPECT_EQ(Transaction(), nullptr);
  }
}

TEST_F(TableCursorIndicesTest, DroppingIndicesEndsInStorageOrder)
{
  TqvServerRootTable* table = NewTable(u"Aufgaben", TestDictionary().get());
  Insert(table, Shuffled(500, 2));
  TqvServerTableCursor* cursor = Open(table);
  ASSERT_EQ(cursor->AddIndex(NrIndex(u"Zweit", false).get(), true), 0);
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);

  // Dropping an index leaves the cursor on the default index ("Zweit", now
  // number 1).
  ASSERT_EQ(cursor->DropIndex(u"ByNr", 0), 0);
  EXPECT_EQ(IndexNames(table), (std::vector<std::u16string>{kSequential, u"Zweit"}));
  int32_t current = -2;
  ASSERT_EQ(cursor->GetIndexID(current), 0);
  EXPECT_EQ(current, 1);
  int32_t keys = 0;
  table->GetIndicesEngine()->GetIndexEngine(1)->GetKeyCount(nullptr, keys);
  EXPECT_EQ(keys, 500);

  ASSERT_EQ(cursor->DropIndex(u"", 1), 0);
  ASSERT_EQ(cursor->DropIndex(kSequential, 0), 0);
  EXPECT_EQ(table->GetDescriptor()->GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(table->GetIndicesEngine(), nullptr);
  ASSERT_EQ(cursor->GetIndexID(current), 0);
  EXPECT_EQ(current, -1);
  EXPECT_EQ(ReadNrs(*table).size(), 500u);
  EXPECT_EQ(ReopenedIndexNames(u"Aufgaben"), std::vector<std::u16string>{});
}

TEST_F(TableCursorIndicesTest, TemporaryTablesGoWithTheirLastCursor)
{
  auto dictionary = TestDictionary();
  TqvServerTableCursor* first = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
  TqvServerRootTable* table = first->GetRootTable();
  EXPECT_EQ(table->GetKind(), qvTableKindCursor);
  EXPECT_EQ(table->GetDictionary()->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex(), 0);
  const std::u16string name = table->GetName();
  TqvServerTableCursor* second = Open(table);
  // The folder is had before its table padlock is taken: opening a folder
  // takes the engine's folder padlock, which comes first.
  TqvServerFolder& folder = Folder();
  {
    TqvPadlockGuard guard(folder.TablePadlock());
    EXPECT_EQ(folder.FindTable(name), table);
  }
  first->Free();
  {
    TqvPadlockGuard guard(folder.TablePadlock());
    EXPECT_EQ(folder.FindTable(name), table) << "a cursor is left";
  }
  Close(second);
  TqvPadlockGuard guard(folder.TablePadlock());
  EXPECT_EQ(folder.FindTable(name), nullptr);
}

// The dictionary stream of aDictionary at the current version.
TBytes DictStream(TqvDataDictionary* aDictionary)
{
  platform::TMemoryStream stream;
  aDictionary->SaveToStream(&stream, qvDictStreamVersion);
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

// A table that takes over a dictionary made for it has the dictionary a
// table made from a copy of the same dictionary has: the same stream (in
// memory and as stored), record layout and ID counter. Each sample is
// built twice, once of the server's dictionary class for the take-over;
// every second one gets larger blocks, which the temporary table changes.
TEST_F(TableCursorIndicesTest, ATemporaryTableTakingOverItsDictionaryEqualsOneMadeFromACopy)
{
  bool largerBlocks = false;
  for (const TDictSample& sample : DictSamples()) {
    SCOPED_TRACE(sample.Name);
    largerBlocks = !largerBlocks;
    TDictPtr copied = sample.Build();
    gSampleDictionaryMaker = [] { return static_cast<TqvDataDictionary*>(qvNewItem<TqvServerDataDict>()); };
    TDictPtr built = sample.Build();
    gSampleDictionaryMaker = nullptr;
    for (TqvDataDictionary* dictionary : {copied.get(), built.get()})
      for (int32_t i = 0; largerBlocks && i < dictionary->GetFilesDescriptor()->GetFileCount(); ++i)
        dictionary->GetFilesDescriptor()->GetFile(i)->SetBlockSizeIndex(uint8_t(1 + i % 2));
    TqvItemPtr<TqvServerDataDict> owned(dynamic_cast<TqvServerDataDict*>(built.release()));
    ASSERT_NE(owned, nullptr);
    ASSERT_EQ(DictStream(owned.get()), DictStream(copied.get()));
    // A read-only dictionary is taken over as well.
    if (largerBlocks)
      owned->MakeReadOnly();
    TqvServerDataDict* given = owned.get();

    TqvServerTableCursor* fromCopy = TqvServerTableCursor::CreateTemporary(fDatabase, 0, copied.get());
    fCursors.push_back(fromCopy);
    TqvServerTableCursor* takenOver = TqvServerTableCursor::CreateTemporary(fDatabase, 0, std::move(owned));
    fCursors.push_back(takenOver);
    TqvServerDataDict* expected = fromCopy->GetRootTable()->GetDictionary();
    TqvServerDataDict* actual = takenOver->GetRootTable()->GetDictionary();
    EXPECT_EQ(actual, given);
    EXPECT_NE(expected, copied.get());
    EXPECT_EQ(DictStream(actual), DictStream(expected));
    EXPECT_EQ(Dict(takenOver), Dict(fromCopy));
    EXPECT_TRUE(actual->IsEqual(expected));
    EXPECT_EQ(actual->GetCurrentID(), expected->GetCurrentID());
    EXPECT_EQ(actual->GetReadOnly(), expected->GetReadOnly());
    TqvFieldsDescriptor* fields = actual->GetFieldsDescriptor();
    TqvFieldsDescriptor* expectedFields = expected->GetFieldsDescriptor();
    EXPECT_EQ(fields->GetRecordLength(), expectedFields->GetRecordLength());
    ASSERT_EQ(fields->GetFieldCount(), expectedFields->GetFieldCount());
    for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
      EXPECT_EQ(fields->GetField(i)->GetOffset(), expectedFields->GetField(i)->GetOffset()) << i;
      EXPECT_EQ(fields->GetField(i)->GetLength(), expectedFields->GetField(i)->GetLength()) << i;
    }
    TqvFilesDescriptor* files = actual->GetFilesDescriptor();
    for (int32_t i = 0; i < files->GetFileCount(); ++i)
      EXPECT_EQ(files->GetFile(i)->GetBlockSizeIndex(), 0) << i;
  }
}

// A temporary table brought back to its saved blocks is the table as it
// was made: the block count, every block (header with its free blocks and
// engine sections, dictionary, index roots) but for its LSN, no cached
// block past the end, no record or key, and records added afterwards come
// in the order added. A second cursor on the table, or a BLOB field,
// refuses both steps.
TEST_F(TableCursorIndicesTest, ATemporaryTableGoesBackToTheBlocksItWasMadeWith)
{
  auto withBlob = TestDictionary();
  TqvServerTableCursor* blobs = TqvServerTableCursor::CreateTemporary(fDatabase, 0, withBlob.get());
  fCursors.push_back(blobs);
  TqvTableImages none;
  EXPECT_FALSE(blobs->SaveTableImages(none));
  EXPECT_TRUE(none.Empty());

  auto dictionary = PlainDictionary();
  TqvServerTableCursor* cursor = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
  fCursors.push_back(cursor);
  TqvServerRootTable* table = cursor->GetRootTable();
  TqvBufferManager* manager = fEngine->GetBufferManager();
  // Every block without its LSN (bytes 8 to 15).
  auto withoutLSNs = [](const TqvTableImages& aImages, size_t aBlockSize) {
    std::vector<TBytes> files = aImages.Images;
    for (TBytes& file : files)
      for (size_t at = 0; at + aBlockSize <= file.size(); at += aBlockSize)
        std::fill_n(file.begin() + std::ptrdiff_t(at + 8), 8, uint8_t(0));
    return files;
  };
  TqvTableImages made;
  ASSERT_TRUE(cursor->SaveTableImages(made));
  ASSERT_EQ(int32_t(made.Blocks.size()), table->GetFileCount());
  for (int32_t i = 0; i < table->GetFileCount(); ++i)
    EXPECT_EQ(made.Blocks[size_t(i)], table->GetFile(i)->GetCommittedBlockCount());
  TqvBaseFile* file = table->GetFile(0);
  const size_t blockSize = size_t(file->GetBlockSize());
  // The cache sets the blocks back in place; blocks it has spilled go
  // back through a transaction instead.
  const struct {
    int32_t Count;
    bool Spilled;
  } runs[] = {{3000, false}, {1, false}, {700, false}, {700, true}};
  for (const auto [count, spilled] : runs) {
    SCOPED_TRACE(testing::Message() << count << (spilled ? " spilled" : ""));
    ASSERT_NO_FATAL_FAILURE(Insert(table, Shuffled(count, uint32_t(count))));
    const uint32_t grown = file->GetCommittedBlockCount();
    EXPECT_GT(grown, made.Blocks[0]);
    const int32_t maxRam = manager->GetMaxRam();
    if (spilled) {
      manager->SetTempStoreSize(16);
      manager->SetMaxRam(0);
      manager->TrimCache(true);
      ASSERT_GT(manager->GetTempStorage()->GetInUse(), 0);
    }
    ASSERT_TRUE(cursor->RestoreTableImages(made));
    manager->SetMaxRam(maxRam);
    TqvTableImages now;
    ASSERT_TRUE(cursor->SaveTableImages(now));
    EXPECT_EQ(now.Blocks, made.Blocks);
    EXPECT_TRUE(withoutLSNs(now, blockSize) == withoutLSNs(made, blockSize));
    for (uint32_t number = made.Blocks[0]; number < grown; ++number)
      EXPECT_FALSE(manager->IsCached(file, number)) << number;
    EXPECT_TRUE(ReadNrs(*table).empty());
    for (int32_t index = 0; index < EngineCount(table); ++index) {
      int32_t keys = -1;
      table->GetIndicesEngine()->GetIndexEngine(index)->GetKeyCount(nullptr, keys);
      EXPECT_EQ(keys, 0) << "index " << index;
    }
    EXPECT_TRUE(cursor->IsEmptyInAddOrder());
  }
  const std::vector<int32_t> nrs = Shuffled(500, 9);
  ASSERT_NO_FATAL_FAILURE(Insert(table, nrs));
  EXPECT_EQ(ReadNrs(*table), nrs);
  EXPECT_EQ(Entries(table, 1).Entries.size(), nrs.size());

  TqvServerTableCursor* second = Open(table);
  TqvTableImages refused;
  EXPECT_FALSE(cursor->SaveTableImages(refused));
  EXPECT_TRUE(refused.Empty());
  EXPECT_FALSE(cursor->RestoreTableImages(made));
  EXPECT_EQ(ReadNrs(*table), nrs);
  Close(second);
}

// A temporary table made reusable stays with the folder after its last
// cursor, out of the table list, and serves the next cursor asked for with
// its key and dictionary stream, as a new table: empty, records in the
// order added. Another key or stream, a table grown past a few blocks, one
// already taken, and held tables after CloseInactiveTables serve none.
TEST_F(TableCursorIndicesTest, AReusableTemporaryTableServesTheNextOfItsKeyAsNew)
{
  auto dictionary = PlainDictionary();
  TqvServerFolder& folder = Folder();
  auto listed = [&folder](TqvServerRootTable* aTable) {
    TqvPadlockGuard guard(folder.TablePadlock());
    return folder.FindTable(aTable->GetName()) == aTable;
  };
  // A reusable table holding aNrs whose last cursor is gone; its stream.
  auto parked = [&](const std::vector<int32_t>& aNrs, TqvServerRootTable*& aTable) {
    TqvServerTableCursor* cursor = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
    aTable = cursor->GetRootTable();
    EXPECT_TRUE(cursor->MakeTableReusable(u"key"));
    const TBytes* bytes = aTable->GetDictionary()->GetSavedStream(qvDictStreamVersion);
    TBytes stream = bytes ? *bytes : TBytes();
    EXPECT_FALSE(stream.empty());
    Insert(aTable, aNrs);
    EXPECT_EQ(ReadNrs(*aTable), aNrs);
    const int32_t tables = folder.TableCount();
    cursor->Free();
    EXPECT_EQ(folder.TableCount(), tables - 1);
    return stream;
  };
  TqvServerRootTable* table = nullptr;
  const TBytes stream = parked(Shuffled(40, 1), table);
  EXPECT_FALSE(listed(table));
  TBytes other = stream;
  other.back() ^= 1;
  EXPECT_EQ(TqvServerTableCursor::TakeReusedTemporary(fDatabase, 0, u"other", stream), nullptr);
  EXPECT_EQ(TqvServerTableCursor::TakeReusedTemporary(fDatabase, 0, u"key", other), nullptr);
  TqvServerTableCursor* reused = TqvServerTableCursor::TakeReusedTemporary(fDatabase, 0, u"key", stream);
  ASSERT_NE(reused, nullptr);
  fCursors.push_back(reused);
  EXPECT_EQ(reused->GetRootTable(), table);
  EXPECT_TRUE(listed(table));
  EXPECT_TRUE(ReadNrs(*table).empty());
  EXPECT_TRUE(reused->IsEmptyInAddOrder());
  EXPECT_EQ(TqvServerTableCursor::TakeReusedTemporary(fDatabase, 0, u"key", stream), nullptr) << "taken once";
  const std::vector<int32_t> nrs = Shuffled(60, 2);
  ASSERT_NO_FATAL_FAILURE(Insert(table, nrs));
  EXPECT_EQ(ReadNrs(*table), nrs);
  EXPECT_EQ(Entries(table, 1).Entries.size(), nrs.size());
  Close(reused);

  // The table just freed is held again; CloseInactiveTables frees it.
  EXPECT_EQ(folder.CloseInactiveTables(), 0);
  EXPECT_EQ(TqvServerTableCursor::TakeReusedTemporary(fDatabase, 0, u"key", stream), nullptr);
  // A table that grew past a few blocks goes with its last cursor.
  TqvServerRootTable* large = nullptr;
  EXPECT_EQ(parked(Shuffled(3000, 3), large), stream);
  EXPECT_EQ(TqvServerTableCursor::TakeReusedTemporary(fDatabase, 0, u"key", stream), nullptr);

  // A table of the one record a new table takes first comes with it to a
  // caller that takes the record over (its bytes and RefNr answered), and
  // is brought back as new for any other; one of more records comes as new
  // to both.
  for (const std::vector<int32_t>& nrs : {std::vector<int32_t>{7}, std::vector<int32_t>{7, 8}}) {
    SCOPED_TRACE(nrs.size());
    TqvServerRootTable* parkedTable = nullptr;
    const TBytes parkedStream = parked(nrs, parkedTable);
    std::vector<uint8_t> record(3, 1);
    TqvRefNr refNr = 0;
    TqvServerTableCursor* taken =
        TqvServerTableCursor::TakeReusedTemporary(fDatabase, 0, u"key", parkedStream, &record, &refNr);
    ASSERT_NE(taken, nullptr);
    fCursors.push_back(taken);
    if (nrs.size() == 1) {
      EXPECT_EQ(ReadNrs(*parkedTable), nrs);
      std::vector<uint8_t> read(record.size());
      EXPECT_EQ(taken->SetToBegin(), 0);
      EXPECT_EQ(taken->RecordGetNext(0, read.data()), 0);
      EXPECT_EQ(record, read);
      EXPECT_NE(refNr, 0);
    } else {
      EXPECT_TRUE(record.empty());
      EXPECT_TRUE(ReadNrs(*parkedTable).empty());
      EXPECT_TRUE(taken->IsEmptyInAddOrder());
    }
    Close(taken);
    TqvServerTableCursor* plain = TqvServerTableCursor::TakeReusedTemporary(fDatabase, 0, u"key", parkedStream);
    ASSERT_NE(plain, nullptr);
    fCursors.push_back(plain);
    EXPECT_EQ(plain->GetRootTable(), parkedTable);
    EXPECT_TRUE(ReadNrs(*parkedTable).empty());
    EXPECT_TRUE(plain->IsEmptyInAddOrder());
    Close(plain);
    EXPECT_EQ(folder.CloseInactiveTables(), 0);
  }
}

// A reusable temporary table that took an index after it was made is no
// longer what its blocks as made hold: it goes with its last cursor, asked
// for with either dictionary stream.
TEST_F(TableCursorIndicesTest, AReusableTemporaryTableThatTookAnIndexGoesWithItsLastCursor)
{
  auto dictionary = PlainDictionary();
  TqvServerFolder& folder = Folder();
  TqvServerTableCursor* cursor = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
  TqvServerRootTable* table = cursor->GetRootTable();
  ASSERT_TRUE(cursor->MakeTableReusable(u"key"));
  const TBytes made = *table->GetDictionary()->GetSavedStream(qvDictStreamVersion);
  ASSERT_EQ(cursor->AddIndex(NrIndex(u"Danach", false).get(), false), 0);
  const TBytes grown = *table->GetDictionary()->GetSavedStream(qvDictStreamVersion);
  ASSERT_NE(grown, made);
  ASSERT_NO_FATAL_FAILURE(Insert(table, Shuffled(30, 4)));
  const int32_t tables = folder.TableCount();
  cursor->Free();
  EXPECT_EQ(folder.TableCount(), tables - 1);
  for (const TBytes& stream : {made, grown}) {
    TqvServerTableCursor* taken = TqvServerTableCursor::TakeReusedTemporary(fDatabase, 0, u"key", stream);
    EXPECT_EQ(taken, nullptr);
    if (taken)
      fCursors.push_back(taken);
  }
}

TEST_F(TableCursorIndicesTest, FieldsAreRenamedOnlyOnATemporaryTableWithOneCursor)
{
  TqvServerTableCursor* normal = Open(NewTable(u"Aufgaben", TestDictionary().get()));
  EXPECT_EQ(normal->RenameField(1, u"Titel"), qvErrNotSupported);
  EXPECT_EQ(normal->RenameField(u"Name", u"Titel"), qvErrNotSupported);

  auto dictionary = TestDictionary();
  TqvServerTableCursor* temporary = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
  fCursors.push_back(temporary);
  TqvFieldsDescriptor* fields = temporary->GetTable()->GetDescriptor()->GetFieldsDescriptor();
  EXPECT_EQ(temporary->RenameField(3, u"Titel"), qvErrInvalidDescNum);
  EXPECT_EQ(temporary->RenameField(-1, u"Titel"), qvErrInvalidDescNum);
  EXPECT_EQ(temporary->RenameField(1, u"Memo"), qvErrNameNotUnique);
  ASSERT_EQ(temporary->RenameField(1, u"Titel"), 0);
  EXPECT_EQ(fields->GetField(1)->GetName(), u"Titel");
  ASSERT_EQ(temporary->RenameField(u"Titel", u"Betreff"), 0);
  EXPECT_EQ(fields->GetField(1)->GetName(), u"Betreff");
  EXPECT_TRUE(temporary->GetRootTable()->GetDictionary()->GetReadOnly());
  TqvServerTableCursor* second = Open(temporary->GetTable());
  EXPECT_EQ(temporary->RenameField(1, u"Titel"), qvErrNotSupported);
  Close(second);
}

TEST_F(TableCursorIndicesTest, BuildIndexPutsATemporaryTableIntoKeyOrder)
{
  auto dictionary = TestDictionary();
  dictionary->RemoveIndicesDescriptor();
  TqvServerTableCursor* cursor = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
  fCursors.push_back(cursor);
  TqvServerRootTable* table = cursor->GetRootTable();
  const std::vector<int32_t> nrs = Shuffled(2000, 3);
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  TqvServerTransactionLevelTableLink* link = nullptr;
  ASSERT_EQ(Transaction()->AcquireTableLink(table, true, false, nullptr, link), 0);
  TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
  for (int32_t nr : nrs) {
    TBytes record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    uint8_t data[4];
    qvStoreInt32(data, nr);
    fields->SetRecordFieldData(0, record.data(), data);
    TqvRefNr refNr = 0;
    table->GetRecordEngine()->AddRecord(Transaction(), refNr, record.data());
  }
  ASSERT_EQ(fDatabase->Commit(), 0);
  ASSERT_EQ(ReadNrs(*table), nrs);

  ASSERT_EQ(cursor->BuildIndex(NrIndex(u"Sortiert", false).get()), 0);
  std::vector<int32_t> sorted = nrs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(ReadNrs(*table), sorted);
  EXPECT_EQ(Transaction(), nullptr);
}

// A bulk delete on a temporary table that one cursor alone reads through
// its sequential index leaves the table as a delete from a second, shared
// table does: every key gone and the slots freed in the same order, so the
// records added next take the same places. A cursor on another index
// deletes as before.
TEST_F(TableCursorIndicesTest, ABulkDeleteOnAnOwnTemporaryTableFreesItsSlotsAsTheIndexWalkDoes)
{
  auto dictionary = PlainDictionary();
  struct TCase {
    int32_t Rows;
    int32_t Index;
  };
  for (const TCase& c : {TCase{1, 0}, TCase{7, 0}, TCase{200, 0}, TCase{1000, 0}, TCase{200, 1}}) {
    SCOPED_TRACE(testing::Message() << c.Rows << " rows, index " << c.Index);
    TqvServerTableCursor* own = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
    fCursors.push_back(own);
    TqvServerTableCursor* shared = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
    fCursors.push_back(shared);
    TqvServerRootTable* ownTable = own->GetRootTable();
    TqvServerRootTable* sharedTable = shared->GetRootTable();
    TqvServerTableCursor* reader = Open(sharedTable);
    const std::vector<int32_t> nrs = Shuffled(c.Rows, uint32_t(c.Rows));
    for (TqvServerRootTable* table : {ownTable, sharedTable}) {
      ASSERT_NO_FATAL_FAILURE(Insert(table, nrs));
      TqvServerTableCursor* cursor = table == ownTable ? own : shared;
      ASSERT_EQ(cursor->SwitchToIndex(u"", c.Index, false), 0);
    }
    ASSERT_EQ(ReadStoredRows(*ownTable), ReadStoredRows(*sharedTable));
    EXPECT_EQ(own->DeleteRecords(), 0);
    EXPECT_EQ(shared->DeleteRecords(), 0);
    EXPECT_TRUE(ReadStoredRows(*ownTable).empty());
    for (int32_t index = 0; index < EngineCount(ownTable); ++index) {
      int32_t keys = -1;
      ownTable->GetIndicesEngine()->GetIndexEngine(index)->GetKeyCount(nullptr, keys);
      EXPECT_EQ(keys, 0) << "index " << index;
    }
    EXPECT_TRUE(Entries(ownTable, 1).Entries.empty());
    // The same places for the next records, and a cursor that reads them.
    const std::vector<int32_t> next = Shuffled(c.Rows / 2 + 3, 5);
    ASSERT_NO_FATAL_FAILURE(Insert(ownTable, next));
    ASSERT_NO_FATAL_FAILURE(Insert(sharedTable, next));
    EXPECT_EQ(ReadStoredRows(*ownTable), ReadStoredRows(*sharedTable));
    EXPECT_EQ(Entries(ownTable, 1).Entries.size(), next.size());
    EXPECT_EQ(own->SetToBegin(), 0);
    std::vector<uint8_t> record(size_t(ownTable->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(own->RecordGetNext(0, record.data()), 0);
    Close(reader);
  }
}

}  // namespace
}  // namespace qvsrServerTableCursorIndices_test
}  // namespace quill::test
