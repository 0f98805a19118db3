// The table cursor's changes of its table's structure: adding, dropping and
// sort-rebuilding indices, renaming fields of a cursor-owned table, and
// cursors on new cursor-owned (temporary) tables.
//
// A change of the indices keeps the open table and its files in step: the
// dictionary and the indices engine in memory change in the same implicit
// level as the "DICT" stream and the index blocks, and every failure that
// rolls the level back also undoes what changed in memory.
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/engines/qvsrSortEngineBase.h"
#include "engine/storage/engines/qvsrTemporaryTable.h"
#include "engine/storage/engines/qvseTemporaryTable.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// A table may hold at most this many indices.
constexpr int32_t kMaxIndices = 256;

// Runs aChange in a storage transaction of its own that is rolled back
// afterwards: for in-memory undo steps whose block changes must not stay.
template <class F>
void InDiscardedTransaction(TqvBufferManager* aManager, F&& aChange)
{
  std::unique_ptr<TqvBaseTransaction, platform::TFreeObject> transaction(
      platform::Create<TqvPrivateTransaction>(aManager, false, nullptr));
  try {
    aChange(transaction.get());
  } catch (...) {
    transaction->Rollback();
    throw;
  }
  transaction->Rollback();
}

}  // namespace

// ---------------------------------------------------------------------------
// Saved images of a cursor-owned table

bool TqvServerTableCursor::HoldsPrivateTable()
{
  TqvServerRootTable* root = GetRootTable();
  if (!root || fTable != root || root->GetKind() != qvTableKindCursor || root->GetChildCount() != 0 ||
      root->GetFileCount() == 0 || !root->GetBlobFields().empty() || root->GetFulltextEngine())
    return false;
  {
    TqvPadlockGuard guard(fTable->GetCursorPadlock());
    if (fTable->FirstCursor() != this || NextInTable() != nullptr)
      return false;
  }
  for (int32_t i = 0; i < root->GetFileCount(); ++i) {
    TqvBaseFile* file = root->GetFile(i);
    if (!file->InMemory() || file->GetTransaction() || file->GetCommittedBlockCount() == 0)
      return false;
  }
  return true;
}

bool TqvServerTableCursor::SaveTableImages(TqvTableImages& aImages)
{
  aImages = {};
  try {
    if (!HoldsPrivateTable())
      return false;
    TqvServerRootTable* root = GetRootTable();
    TqvBufferManager* manager = root->GetEngine()->GetBufferManager();
    root->ReleaseCursorHolds();
    for (int32_t i = 0; i < root->GetFileCount(); ++i) {
      TqvBaseFile* file = root->GetFile(i);
      const uint32_t count = file->GetCommittedBlockCount();
      const size_t size = size_t(file->GetBlockSize());
      // Filled block by block: no zeroes written first.
      std::vector<uint8_t> images;
      images.reserve(size * count);
      for (uint32_t number = 0; number < count; ++number) {
        TqvPinnedBlock block = number == 0 ? manager->OpenFileHeader(file, nullptr, false, nullptr)
                                           : manager->GetBlock(file, nullptr, false, number);
        images.insert(images.end(), block.Data(), block.Data() + size);
      }
      aImages.Blocks.push_back(count);
      aImages.Images.push_back(std::move(images));
    }
    return true;
  } catch (...) {
    aImages = {};
    return false;
  }
}

bool TqvServerTableCursor::RestoreTableImages(const TqvTableImages& aImages)
{
  try {
    if (aImages.Empty() || !HoldsPrivateTable() || int32_t(aImages.Blocks.size()) != GetRootTable()->GetFileCount())
      return false;
    TqvServerRootTable* root = GetRootTable();
    for (int32_t i = 0; i < root->GetFileCount(); ++i)
      if (aImages.Images[size_t(i)].size() != size_t(root->GetFile(i)->GetBlockSize()) * aImages.Blocks[size_t(i)])
        return false;
    TqvBufferManager* manager = root->GetEngine()->GetBufferManager();
    root->ReleaseCursorHolds();
    // Nobody else sees the table and no transaction is open on it: its
    // blocks are set back in the cache as they are, and only a file the
    // cache cannot do that for goes through a transaction of its own.
    std::vector<int32_t> left;
    for (int32_t i = 0; i < root->GetFileCount(); ++i)
      if (!manager->ResetCommittedBlocks(root->GetFile(i), aImages.Blocks[size_t(i)], aImages.Images[size_t(i)].data()))
        left.push_back(i);
    if (left.empty())
      return true;
    std::unique_ptr<TqvBaseTransaction, platform::TFreeObject> transaction(
        platform::Create<TqvPrivateTransaction>(manager, false, nullptr));
    try {
      const int64_t lsn = transaction->GetLSN();
      for (const int32_t i : left) {
        TqvBaseFile* file = root->GetFile(i);
        const uint32_t count = aImages.Blocks[size_t(i)];
        const uint32_t present = file->GetCommittedBlockCount();
        const size_t size = size_t(file->GetBlockSize());
        // Every block keeps its number; the saved contents come back with
        // this transaction's LSN, so that nothing that remembers a block
        // by its LSN takes the old content for the one it knew.
        for (uint32_t number = 0; number < count; ++number) {
          TqvPinnedBlock block = number == 0 ? manager->OpenFileHeader(file, transaction.get(), true, nullptr)
                                             : manager->GetBlock(file, transaction.get(), true, number);
          const uint8_t* image = aImages.Images[size_t(i)].data() + size * number;
          uint8_t* data = block.Data();
          std::memcpy(data, image, 8);
          for (int b = 0; b < 8; ++b)
            data[8 + b] = uint8_t(uint64_t(lsn) >> (8 * b));
          std::memcpy(data + 16, image + 16, size - 16);
        }
        // The blocks added since lose their images with the commit.
        for (uint32_t number = count; number < present; ++number)
          manager->DiscardBlock(file, number, transaction.get());
      }
      transaction->Commit();
    } catch (...) {
      transaction->Rollback();
      throw;
    }
    // The entries the discards left past the end go too.
    for (const int32_t i : left) {
      if (root->GetFile(i)->GetCommittedBlockCount() != aImages.Blocks[size_t(i)])
        throw EqvServerEngineException(qvErrFileCorrupt);
      manager->DropBlocksFrom(root->GetFile(i), aImages.Blocks[size_t(i)]);
    }
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Field renames

TqvErrorCode TqvServerTableCursor::RenameField(int32_t aFieldNumber, std::u16string_view aNewName)
{
  try {
    TqvServerRootTable* root = GetRootTable();
    bool onlyCursor = false;
    {
      TqvPadlockGuard guard(fTable->GetCursorPadlock());
      onlyCursor = fTable->FirstCursor() == this && NextInTable() == nullptr;
    }
    if (root->GetKind() != qvTableKindCursor || !onlyCursor)
      return qvErrNotSupported;
    TqvFieldsDescriptor* fields = fTable->GetDescriptor()->GetFieldsDescriptor();
    if (aFieldNumber < 0 || aFieldNumber >= fields->GetFieldCount())
      return qvErrInvalidDescNum;
    if (fields->IndexOfField(aNewName) >= 0)
      return qvErrNameNotUnique;
    TqvServerDataDict* dictionary = root->GetDictionary();
    dictionary->MakeWritable();
    try {
      fields->GetField(aFieldNumber)->SetName(aNewName);
    } catch (...) {
      dictionary->MakeReadOnly();
      throw;
    }
    dictionary->MakeReadOnly();
    return 0;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTableCursor::RenameField(std::u16string_view aOldName, std::u16string_view aNewName)
{
  try {
    const int32_t number = fTable->GetDescriptor()->GetFieldsDescriptor()->IndexOfField(aOldName);
    if (GetRootTable()->GetKind() == qvTableKindCursor && number < 0)
      return qvErrInvalidDescNum;
    return RenameField(number, aNewName);
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// Adding an index

void TqvServerTableCursor::FillNewIndex(TqvBaseTransaction* aTransaction, int32_t aIndex)
{
  TqvBaseRecordEngine* records = fTable->GetRecordEngine();
  TqvBaseIndexEngine* index = fTable->GetIndicesEngine()->GetIndexEngine(aIndex);
  // The builder marks the index for rebuilding until its Finish succeeds.
  TqvBulkBuilderPtr builder = index->CreateBulkBuilder(aTransaction);
  // One walk over the data blocks hands every record over in place: the
  // builder orders the keys itself, so the walk's order does not matter.
  TqvRefNr stopped = 0;
  records->FindNextRecord(
      aTransaction, stopped, nullptr, nullptr,
      [&](void*, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
        CheckCode(builder->AddRecord(aRefNr, aRecord, aTransaction));
        return 0;
      },
      nullptr);
  CheckCode(builder->Finish(aTransaction));
}

TqvErrorCode TqvServerTableCursor::AddIndex(TqvIndexDescriptor* aIndex, bool aMakeDefault)
{
  TqvServerRootTable* root = GetRootTable();
  TqvServerDataDict* dictionary = root->GetDictionary();
  TqvBaseTableDescriptor* table = fTable->GetDescriptor();
  try {
    if (TqvErrorCode code = CheckWriteAccess(); code != 0)
      return code;
    if (dictionary->GetVersion() < 3)
      return qvErrHigherTableLevel;
    if (!aIndex || !table->CanAcceptItem(aIndex))
      return qvErrInvalidIndexDesc;
    if (TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor()) {
      if (indices->IndexOfIndex(aIndex->GetName()) >= 0)
        return qvErrIndexExists;
      if (indices->GetIndexCount() >= kMaxIndices)
        return qvErrTooManyIndexes;
    }
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }

  // What the undo puts back.
  const bool hadIndices = table->GetIndicesDescriptor() != nullptr;
  const int32_t oldDefault = hadIndices ? table->GetIndicesDescriptor()->GetDefaultIndex() : -1;
  std::vector<int32_t> oldOwnerIds;
  for (int32_t i = 0; i < root->GetFileCount(); ++i)
    oldOwnerIds.push_back(root->GetFile(i)->GetHighestOwnerId());
  int32_t added = -1;
  bool engineCreated = false;
  bool engineAdded = false;

  auto undo = [&](TqvBaseTransaction* aTransaction) {
    if (engineCreated) {
      fTable->fIndicesEngine.reset();
    } else if (engineAdded) {
      // The descriptor goes first: the engine drops an index its descriptor
      // no longer lists.
      dictionary->MakeWritable();
      table->GetIndicesDescriptor()->RemoveIndex(added);
      added = -1;
      auto drop = [&](TqvBaseTransaction* aDropTransaction) {
        fTable->GetIndicesEngine()->DropIndex(aDropTransaction, table->GetIndicesDescriptor()->GetIndexCount());
      };
      if (aTransaction)
        drop(aTransaction);
      else
        InDiscardedTransaction(fTable->GetEngine()->GetBufferManager(), drop);
    }
    dictionary->MakeWritable();
    if (TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor()) {
      if (added >= 0)
        indices->RemoveIndex(added);
      if (!hadIndices)
        table->RemoveIndicesDescriptor();
      else
        indices->SetDefaultIndex(oldDefault);
    }
    dictionary->MakeReadOnly();
    for (int32_t i = 0; i < root->GetFileCount() && size_t(i) < oldOwnerIds.size(); ++i)
      root->GetFile(i)->SetHighestOwnerId(oldOwnerIds[size_t(i)]);
  };

  return RunInImplicitLevel(
      true, false,
      [&]() -> TqvErrorCode {
        TqvBaseTransaction* transaction = GetCurrentTransaction();
        dictionary->MakeWritable();
        TqvMainIndicesDescriptor* indices = table->EnsureIndicesDescriptor();
        indices->AddIndexCopy(aIndex);
        added = indices->GetIndexCount() - 1;
        if (aMakeDefault)
          indices->SetDefaultIndex(added);
        for (int32_t i = 0; i < root->GetFileCount(); ++i)
          root->GetFile(i)->SetHighestOwnerId(dictionary->GetCurrentID());
        dictionary->WriteToTable(root->GetStreamEngine(), transaction, qvDictStreamVersion);
        if (TqvBaseIndicesEngine* engine = fTable->GetIndicesEngine()) {
          engine->AddIndex(transaction, added);
          engineAdded = true;
        } else {
          // The files may hold the section of an engine whose indices were
          // all dropped: the new engine takes it over.
          fTable->fIndicesEngine =
              TqvBaseIndicesEngine::CreateForDictionary(table, true, transaction, fTable->GetRecordEngine(),
                                                        fTable->fBlockAccesses, root->GetStreamEngine());
          engineCreated = true;
        }
        FillNewIndex(transaction, added);
        return 0;
      },
      undo);
}

// ---------------------------------------------------------------------------
// Dropping an index

namespace {

// The table descriptor of aCopy (a copy of aTable's root dictionary) that
// stands where aTable's own stands: the root itself, or the nested table
// reached by the names of aTable and its parents.
TqvBaseTableDescriptor* DescriptorInCopy(TqvServerDataDict* aCopy, TqvServerBaseTable* aTable)
{
  std::vector<const std::u16string*> names;
  for (TqvServerBaseTable* table = aTable; table->GetParentTable(); table = table->GetParentTable())
    names.push_back(&table->GetName());
  TqvBaseTableDescriptor* descriptor = aCopy;
  for (auto name = names.rbegin(); name != names.rend(); ++name)
    descriptor = descriptor->GetTablesDescriptor()->GetTableByName(**name);
  return descriptor;
}

}  // namespace

TqvErrorCode TqvServerTableCursor::DropIndex(std::u16string_view aName, int32_t aNumber)
{
  TqvServerRootTable* root = GetRootTable();
  TqvServerDataDict* dictionary = root->GetDictionary();
  TqvBaseTableDescriptor* table = fTable->GetDescriptor();
  int32_t number = aNumber;
  try {
    if (TqvErrorCode code = CheckWriteAccess(); code != 0)
      return code;
    TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
    if (!aName.empty())
      number = indices ? indices->IndexOfIndex(aName) : -1;
    if (dictionary->GetVersion() < 3)
      return qvErrHigherTableLevel;
    if (!indices)
      return qvErrNotIndexed;
    if (number < 0 || number >= indices->GetIndexCount())
      return qvErrNoSuchIndex;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }

  // What the open table gives up in the level, kept until the level is
  // committed: a failure (also of the commit) rolls the files back and puts
  // the index's descriptor and engine back in their place.
  const int32_t oldDefault = table->GetIndicesDescriptor()->GetDefaultIndex();
  const bool last = table->GetIndicesDescriptor()->GetIndexCount() == 1;
  int32_t oldIndex = -1;
  if (TqvErrorCode code = DoGetIndexID(oldIndex); code != 0)
    return code;
  TqvItemPtr<TqvIndexDescriptor> detached;
  TqvIndexEnginePtr detachedEngine;
  bool engineDropped = false;
  const TqvErrorCode code = RunInImplicitLevel(true, false, [&]() -> TqvErrorCode {
    TqvBaseTransaction* transaction = GetCurrentTransaction();
    if (TqvErrorCode code = DoSwitchToIndex(u"", -1, false); code != 0)
      return code;
    TqvBaseIndicesEngine* engine = fTable->GetIndicesEngine();
    // Everything that may fail on the files comes before the open table
    // changes: the keys go, and the new dictionary is written from a copy.
    if (engine)
      engine->GetIndexEngine(number)->DropAllKeys(transaction);
    {
      // The root's dictionary holds a child's indices too: it is written
      // whole.
      TqvItemPtr<TqvServerDataDict> copy(qvNewItem<TqvServerDataDict>());
      copy->Assign(dictionary);
      copy->MakeWritable();
      TqvBaseTableDescriptor* copied = DescriptorInCopy(copy.get(), fTable);
      copied->GetIndicesDescriptor()->RemoveIndex(number);
      if (last)
        copied->RemoveIndicesDescriptor();
      copy->WriteToTable(root->GetStreamEngine(), transaction, qvDictStreamVersion);
    }
    // The open table follows; its indices descriptor stays until the
    // commit, as the parent of the detached index.
    dictionary->MakeWritable();
    detached = table->GetIndicesDescriptor()->DetachIndex(number);
    if (engine) {
      detachedEngine = engine->DropIndex(transaction, number);
      engineDropped = true;
    }
    dictionary->MakeReadOnly();
    return 0;
  });
  if (code != 0) {
    // The failure's own text stays the pending error.
    TqvErrorCode pending = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(pending, text);
    if (detached && table->GetIndicesDescriptor()) {
      try {
        dictionary->MakeWritable();
        TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
        indices->AttachIndex(number, std::move(detached));
        indices->SetDefaultIndex(oldDefault);
        if (engineDropped)
          fTable->GetIndicesEngine()->RestoreIndex(number, std::move(detachedEngine));
      } catch (...) {
        ErrorFromException(std::current_exception());
      }
      dictionary->MakeReadOnly();
    }
    DoSwitchToIndex(u"", oldIndex, false);
    EqvBaseException::StorePendingError(pending, text);
    return code;
  }
  // Committed: what the open table gave up goes now, while the indices
  // descriptor it still names as its parent stands.
  detachedEngine.reset();
  detached.reset();
  if (last) {
    fTable->fIndicesEngine.reset();
    dictionary->MakeWritable();
    table->RemoveIndicesDescriptor();
    dictionary->MakeReadOnly();
  }
  if (TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor())
    return DoSwitchToIndex(u"", indices->GetDefaultIndex(), false);
  return 0;
}

// ---------------------------------------------------------------------------
// Sort rebuild

namespace {

// Temporary tables of the sort runs: the database's own when it makes them,
// else tables of the storage engine in the table's folder (or, for a folder
// in memory, the engine's temporary storage path or else the system's
// temporary folder).
class TSortTables {
 public:
  TSortTables(TqvAbstractDatabase* aDatabase, TqvServerBaseTable* aTable)
  {
    fFactory = dynamic_cast<IqvTemporaryTableFactory*>(aDatabase);
    if (fFactory)
      return;
    TqvServerFolder* folder = aTable->GetFolder();
    std::u16string path = folder->IsInMemory() ? aTable->GetEngine()->GetTempStorePath() : folder->GetPath();
    if (path.empty())
      path = platform::Utf8ToUtf16(std::filesystem::temp_directory_path().string());
    fStorage = std::make_unique<TqvStorageTemporaryTables>(aTable->GetEngine()->GetBufferManager(), path);
    fFactory = fStorage.get();
  }
  IqvTemporaryTableFactory* Get() const noexcept { return fFactory; }

 private:
  std::unique_ptr<TqvStorageTemporaryTables> fStorage;
  IqvTemporaryTableFactory* fFactory = nullptr;
};

}  // namespace

TqvErrorCode TqvServerTableCursor::BuildIndex(TqvIndexDescriptor* aIndex)
{
  TqvSortEnginePtr sorter;
  std::unique_ptr<TSortTables> tables;
  try {
    int32_t current = -1;
    CheckCode(DoGetIndexID(current));
    platform::Assert(current < 0);
    platform::Assert(aIndex != nullptr && qvSortEngineClass != nullptr && qvSortEngineClass->Create != nullptr);
    tables = std::make_unique<TSortTables>(GetDatabase(), fTable);
    sorter.reset(qvSortEngineClass->Create(tables->Get(), aIndex, GetRootTable()->GetDictionary()));
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
  TqvBaseRecordEngine* records = fTable->GetRecordEngine();
  const bool ownedTable = GetRootTable()->GetKind() != qvTableKindFiles;

  // Pass 1: every record, in storage order, into the sort engine.
  TqvErrorCode code = RunInImplicitLevel(false, ownedTable, [&]() -> TqvErrorCode {
    TqvBaseTransaction* transaction = GetCurrentTransaction();
    CheckCode(AcquireTableAccess(false, false));
    struct TRelease {
      TqvServerTableCursor* Cursor;
      ~TRelease() { Cursor->ReleaseTableAccess(); }
    } release{this};
    std::vector<uint8_t> record(size_t(std::max(records->GetRecordLength(), 1)));
    TqvRefNr refNr = 0;
    for (;;) {
      records->GetNextRecord(transaction, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      CheckCode(sorter->Put(record.data()));
    }
    return 0;
  });
  if (code != 0)
    return code;

  // Pass 2: every stored record, in storage order, takes the next record in
  // sort order.
  code = RunInImplicitLevel(true, ownedTable, [&]() -> TqvErrorCode {
    records->ForEachRecord(GetCurrentTransaction(), [&](uint8_t* aRecord) { return sorter->GetNext(aRecord); });
    // Every sorted record must have found its place.
    if (sorter->GetNext(nullptr) != qvErrEOF)
      return qvErrNoErrorCode;
    return 0;
  });
  if (code == 0)
    code = DoSetToBegin();
  return code;
}

}  // namespace quill
