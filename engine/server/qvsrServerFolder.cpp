#include "engine/server/qvsrServerFolder.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerTableSwap.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/server/qvsrServerTransactionMgr.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerFolder, TqvLockedOptionsExtendableServerObject)
QV_IMPLEMENT_CLASS(TqvTableMapper, TqvObject)

namespace {

// The file flags of a new table of a kind: files on disk, in-memory files
// that keep snapshot images, or (cursor-owned) plain in-memory files.
uint8_t CreationFlags(uint8_t aKind)
{
  switch (aKind) {
    case qvTableKindFiles:
      return 0;
    case qvTableKindCursor:
      return 1;
    default:
      return 3;
  }
}

// Whether the main file of a table holds nothing but (at most) a header:
// shorter than the smallest block, without its signature, or nothing but
// zeros after the header block of its block size. A new table's file is
// made with room for its first blocks, and its creating commit writes the
// header last; a later commit writes no block before its journal is
// complete, and the folder's recovery undoes it. So a crash before the
// creation was committed leaves such a file, or one whose header the
// recovery gave back the zeros behind it; it holds no data (not even the
// dictionary), while a table whose creation was committed keeps its blocks
// through every later crash.
bool IsUnfinishedTableFile(const std::u16string& aFileName)
{
  const int handle = platform::FileOpen(aFileName, platform::TFileAccess::faRead, platform::TFileShare::fsReadWrite,
                                        false);
  if (handle < 0)
    return false;
  const int64_t size = platform::FileGetSize(handle);
  uint8_t header[17] = {};
  const bool read = size >= int64_t(sizeof header) &&
                    platform::FileReadAt(handle, header, sizeof header, 0) == int64_t(sizeof header);
  bool unfinished = false;
  if (size < 0 || (size >= int64_t(sizeof header) && !read)) {
    unfinished = false;
  } else if (size < 4096 || (header[0] == 0 && header[1] == 0 && header[2] == 0 && header[3] == 0)) {
    unfinished = true;
  } else if (header[16] <= 4) {
    // Stops at the first byte that is not zero.
    unfinished = true;
    uint8_t chunk[4096];
    for (int64_t at = int64_t(4096) << header[16]; unfinished && at < size; at += int64_t(sizeof chunk)) {
      const int64_t count = std::min<int64_t>(int64_t(sizeof chunk), size - at);
      unfinished = platform::FileReadAt(handle, chunk, count, at) == count &&
                   std::all_of(chunk, chunk + count, [](uint8_t aByte) { return aByte == 0; });
    }
  }
  platform::FileClose(handle);
  return unfinished;
}

// A journal kept by a commit that failed half-way names table files of
// its folder, and the folder's next recovery writes its images back into
// them: until then none of the folder's table files is deleted or renamed
// (the recovery would fail, and the folder would not open again).
void RaiseIfAwaitingRecovery(std::u16string_view aFolder, const std::u16string& aFile)
{
  if (TqvBaseJournalEngine::FolderNeedsRecovery(aFolder))
    throw EqvServerEngineException(qvErrWriteErr, u"File \"%s\" must be recovered before it can be changed again",
                                   {aFile});
}

}  // namespace

TqvServerFolder::TqvServerFolder(TqvServerEngine* aEngine, std::u16string_view aPath)
    : TqvLockedOptionsExtendableServerObject(nullptr),
      fEngine(aEngine),
      fPath(aPath),
      fInMemory(aEngine->HasOption(TqvServerEngineOption::seoInMemOnly) || aPath.empty() || aPath.front() == u'#'),
      fReadOnly(!fInMemory && aEngine->HasOption(TqvServerEngineOption::seoReadOnly)),
      fFailSafe(aEngine->HasOption(TqvServerEngineOption::seoForceFailSafe))
{
  fTransactionMgr.reset(new TqvServerTransactionMgr(this, aEngine->GetBufferManager()));
  // A table swap that a crash or a failure interrupted is completed or
  // undone before any table of the folder is opened.
  if (!fInMemory && !fReadOnly)
    qvResolveTableSwaps(fPath);
  TqvPadlockGuard guard(aEngine->FolderPadlock());
  if (!aEngine->Folders().emplace(fPath, this).second)
    throw EqvServerEngineException(qvErrInvalidParam);
  fInEngineList = true;
}

TqvServerFolder::~TqvServerFolder()
{
  if (fInEngineList) {
    TqvPadlockGuard guard(fEngine->FolderPadlock());
    fEngine->Folders().erase(fPath);
  }
  fTransactionMgr.reset();
}

void TqvServerFolder::AfterConstruction()
{
  TqvLockedOptionsExtendableServerObject::AfterConstruction();
  fEngine->CountFolder(1);
  fCounted = true;
}

void TqvServerFolder::BeforeDestruction()
{
  {
    TqvPadlockGuard guard(fEngine->FolderPadlock());
    auto found = fEngine->Folders().find(fPath);
    if (found != fEngine->Folders().end() && found->second == this)
      fEngine->Folders().erase(found);
    fInEngineList = false;
  }
  {
    TqvPadlockGuard guard(fTablePadlock);
    FreeReusableTables();
    // Each table leaves the list as it is freed.
    while (!fTables.empty()) {
      TqvServerRootTable* table = std::prev(fTables.end())->second;
      try {
        table->Free();
      } catch (...) {
        ErrorFromException(std::current_exception());
        if (table->fInFolderList && table->fListEntry == std::prev(fTables.end()))
          table->LeaveFolderList(fTables);
        else
          fTables.erase(std::prev(fTables.end()));
      }
    }
  }
  TqvLockedOptionsExtendableServerObject::BeforeDestruction();
  if (fCounted) {
    fEngine->CountFolder(-1);
    fCounted = false;
  }
}

TqvBaseServerEngine* TqvServerFolder::GetServerEngine() const
{
  return fEngine;
}

TqvErrorCode TqvServerFolder::Run(const std::function<TqvErrorCode()>& aInner)
{
  try {
    return aInner();
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvServerRootTable* TqvServerFolder::FindTable(std::u16string_view aName)
{
  TqvPadlockGuard guard(fTablePadlock);
  auto found = fTables.find(std::u16string(aName));
  return found == fTables.end() ? nullptr : found->second;
}

int32_t TqvServerFolder::TableCount()
{
  TqvPadlockGuard guard(fTablePadlock);
  return int32_t(fTables.size());
}

std::u16string TqvServerFolder::StripTableExtension(std::u16string_view aName) const
{
  const std::u16string ending = u"." + fEngine->GetTableExtension();
  if (aName.size() > ending.size() && platform::SameText(aName.substr(aName.size() - ending.size()), ending))
    return std::u16string(aName.substr(0, aName.size() - ending.size()));
  return std::u16string(aName);
}

std::u16string TqvServerFolder::FileName(std::u16string_view aBaseName, std::u16string_view aExtension) const
{
  return JoinPath(fPath, JoinFileExt(aBaseName, aExtension));
}

bool TqvServerFolder::CloseTable(TqvServerRootTable* aTable, bool aIgnoreKind, bool aCloseCursors,
                                 int32_t aExpectedUsers)
{
  aTable->AddUser();
  const bool closable = aTable->CanClose(aIgnoreKind, aCloseCursors, aExpectedUsers);
  aTable->RemoveUser();
  if (!closable || aTable->GetUsers() != 0)
    return false;
  aTable->Free();
  return true;
}

TqvErrorCode TqvServerFolder::CloseInactiveTables()
{
  return Run([&] {
    TqvPadlockGuard guard(fTablePadlock);
    FreeReusableTables();
    for (bool freed = true; freed;) {
      freed = false;
      // The owners asked to free their cursors may free other tables of the
      // list too (a temporary table goes with its last cursor): a table is
      // looked at only while the list still holds it.
      std::vector<std::pair<std::u16string, TqvServerRootTable*>> tables(fTables.begin(), fTables.end());
      for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        auto found = fTables.find(it->first);
        if (found == fTables.end() || found->second != it->second)
          continue;
        TqvServerRootTable* table = it->second;
        table->AddUser();
        const bool closable = table->CanClose(false, true, 1);
        table->RemoveUser();
        if (closable && table->GetUsers() == 0) {
          try {
            FreeUnlessDestroying(table);
          } catch (...) {
            ErrorFromException(std::current_exception());
          }
          freed = true;
        }
      }
    }
    return qvErrNone;
  });
}

namespace {

// The most tables a folder holds for reuse, and the most blocks (all files
// together) of one: a result table of a few rows, the kind every query
// makes and frees again.
constexpr size_t kReusableTables = 32;
constexpr uint64_t kReusableTableBlocks = 32;

}  // namespace

bool TqvServerFolder::ParkReusableTable(TqvServerRootTable* aTable) noexcept
{
  try {
    const TqvTableImages* images = aTable->GetMadeImages();
    if (!images || images->Empty() || aTable->GetKind() != qvTableKindCursor || aTable->IsDestroying() ||
        aTable->IsHeldByTask() || aTable->GetUsers() != 0 || aTable->FirstCursor() || aTable->GetChildCount() != 0 ||
        aTable->GetFileCount() == 0 || int32_t(images->Blocks.size()) != aTable->GetFileCount() ||
        !aTable->GetBlobFields().empty() || aTable->GetFulltextEngine() || !aTable->fInFolderList)
      return false;
    // A table whose dictionary changed since it was made (an index added
    // after it) is taken by no request of its key: it would only push out
    // the tables that are.
    TqvServerDataDict* dictionary = aTable->GetDictionary();
    const std::vector<uint8_t>* stream = dictionary ? dictionary->GetSavedStream(qvDictStreamVersion) : nullptr;
    if (!stream || *stream != aTable->GetMadeDictionary())
      return false;
    uint64_t blocks = 0;
    for (int32_t i = 0; i < aTable->GetFileCount(); ++i) {
      TqvBaseFile* file = aTable->GetFile(i);
      if (!file->InMemory() || file->GetTransaction())
        return false;
      blocks += file->GetCommittedBlockCount();
    }
    if (blocks > kReusableTableBlocks)
      return false;
    fReusable.reserve(kReusableTables + 1);
    aTable->LeaveFolderList(fTables);
    fReusable.insert(fReusable.begin(), aTable);
    if (fReusable.size() > kReusableTables) {
      TqvServerRootTable* oldest = fReusable.back();
      fReusable.pop_back();
      oldest->Free();
    }
    return true;
  } catch (...) {
    ErrorFromException(std::current_exception());
    return false;
  }
}

TqvServerRootTable* TqvServerFolder::TakeReusableTable(const std::u16string& aKey,
                                                      const std::vector<uint8_t>& aDictionary)
{
  TqvPadlockGuard guard(fTablePadlock);
  for (auto it = fReusable.begin(); it != fReusable.end(); ++it) {
    TqvServerRootTable* table = *it;
    // Keys share long beginnings: compared as bytes, not unit by unit.
    const std::u16string& key = table->GetReuseKey();
    if (key.size() != aKey.size() || std::memcmp(key.data(), aKey.data(), key.size() * sizeof(char16_t)) != 0)
      continue;
    const std::vector<uint8_t>* bytes = table->GetDictionary()->GetSavedStream(qvDictStreamVersion);
    if (!bytes || *bytes != aDictionary)
      continue;
    fReusable.erase(it);
    if (!table->EnterFolderList(fTables)) {
      table->Free();
      return nullptr;
    }
    table->AddUser();
    return table;
  }
  return nullptr;
}

void TqvServerFolder::FreeReusableTables() noexcept
{
  TqvPadlockGuard guard(fTablePadlock);
  while (!fReusable.empty()) {
    TqvServerRootTable* table = fReusable.back();
    fReusable.pop_back();
    try {
      table->Free();
    } catch (...) {
      ErrorFromException(std::current_exception());
    }
  }
}

bool TqvServerFolder::CanClose(bool aIgnoreKind, bool aCloseCursors)
{
  {
    TqvPadlockGuard guard(fDatabasePadlock);
    if (fFirstDatabase)
      return false;
  }
  TqvPadlockGuard guard(fTablePadlock);
  for (auto it = fTables.rbegin(); it != fTables.rend(); ++it)
    if (!it->second->CanClose(aIgnoreKind, aCloseCursors, 0))
      return false;
  return true;
}

TqvErrorCode TqvServerFolder::TableCreate(bool aOverwrite, std::u16string_view aName, uint8_t aKind,
                                          TqvDataDictionary* aDictionary, int32_t aOption,
                                          std::u16string_view aPassword, bool aKeepOpen)
{
  return Run([&]() -> TqvErrorCode {
    if (TqvErrorCode code = NotifyExtenders(qvevTableCreate, true,
                                            {TqvNotifyArg::Boolean(aOverwrite), TqvNotifyArg::String(aName),
                                             TqvNotifyArg::Object(aDictionary), TqvNotifyArg::Pointer(&aKind)});
        code != 0)
      return code;
    if (fReadOnly)
      return qvErrReadOnlyDb;
    TqvPadlockGuard guard(fTablePadlock);
    if (TqvServerRootTable* open = FindTable(aName)) {
      // An open table without files would lose its content by closing.
      if (!aOverwrite && open->GetKind() != qvTableKindFiles)
        return qvErrTableExists;
      if (!CloseTable(open, true, true, 1))
        return qvErrTableOpen;
    }
    if (aName.empty() || (aKind == qvTableKindFiles && !qvIsValidFileBaseName(aName)))
      return qvErrInvalidTableName;
    TqvServerRootTable* table = nullptr;
    TqvErrorCode code = 0;
    {
      // The swap intent, the table's main file and the files created all
      // sit in the table's folder: it is listed once for their names.
      platform::TFolderLookupScope lookups;
      if (aKind == qvTableKindFiles)
        if (TqvErrorCode swap = ResolveSwapOf(aName); swap != 0)
          return swap;
      if (TableExists(aName) == 0) {
        if (!aOverwrite)
          return qvErrTableExists;
        if (DoTableDelete(aName, qvPasswordListOf(aPassword), aOption) != 0)
          return qvErrTableReadOnly;
      }
      code = CreateRootTable(aName, aPassword, table, aKind, aDictionary, aOption);
    }
    // A table with files kept open is as one opened after its creation:
    // its files are synced, and its dictionary is the one just written to
    // them, read-only as one read from them is.
    bool keep = code == 0 && aKeepOpen && aKind == qvTableKindFiles;
    if (keep) {
      try {
        table->GetDictionary()->MakeReadOnly();
      } catch (...) {
        keep = false;
      }
    }
    if (keep) {
      // Its extenders hear of its files and of its opening, as they would
      // at its first use had it been closed.
      for (int32_t i = 0; i < table->GetFileCount(); ++i)
        table->NotifyExtenders(qvevTableFileOpened, false, {TqvNotifyArg::Object(table->GetFile(i))});
      table->NotifyExtenders(qvevTableOpened, false);
    } else if (code == 0 && table->CanClose(false, false, 0)) {
      table->Free();
    }
    if (code == 0)
      NotifyExtenders(qvevTableCreate, false,
                      {TqvNotifyArg::Boolean(aOverwrite), TqvNotifyArg::String(aName),
                       TqvNotifyArg::Object(aDictionary), TqvNotifyArg::Pointer(&aKind)});
    return code;
  });
}

TqvErrorCode TqvServerFolder::CreateRootTable(std::u16string_view aName, std::u16string_view aPassword,
                                              TqvServerRootTable*& aTable, uint8_t aKind,
                                              TqvDataDictionary* aDictionary, int32_t aOption)
{
  return DoCreateRootTable(aName, aPassword, aTable, aKind, aDictionary, nullptr, aOption);
}

TqvErrorCode TqvServerFolder::CreateRootTable(std::u16string_view aName, std::u16string_view aPassword,
                                              TqvServerRootTable*& aTable, uint8_t aKind,
                                              std::unique_ptr<TqvServerDataDict>&& aDictionary, int32_t aOption)
{
  return DoCreateRootTable(aName, aPassword, aTable, aKind, nullptr, &aDictionary, aOption);
}

TqvErrorCode TqvServerFolder::DoCreateRootTable(std::u16string_view aName, std::u16string_view aPassword,
                                                TqvServerRootTable*& aTable, uint8_t aKind,
                                                TqvDataDictionary* aDictionary,
                                                std::unique_ptr<TqvServerDataDict>* aOwned, int32_t aOption)
{
  aTable = nullptr;
  // Taken over at once: freed here when the table is not made.
  std::unique_ptr<TqvServerDataDict> owned = aOwned ? std::move(*aOwned) : nullptr;
  if (aOwned && !owned)
    return qvErrNotSupported;
  return Run([&]() -> TqvErrorCode {
    if (fReadOnly && aKind < 2)
      return qvErrReadOnlyDb;
    if (fInMemory && aKind == qvTableKindFiles)
      return qvErrNotSupported;
    TqvPadlockGuard guard(fTablePadlock);
    // A dictionary made for the table is its dictionary from the start,
    // rather than replacing an empty one built for nothing.
    const bool ownDictionary = owned != nullptr;
    TqvServerRootTable* table =
        platform::Create<TqvServerRootTable>(this, aKind, uint8_t(0), uint8_t(2), aName, std::move(owned));
    TqvServerTransaction* transaction =
        platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    TqvErrorCode code =
        ownDictionary ? table->CreateFilesForOwnDictionary(transaction, qvPasswordListOf(aPassword),
                                                           CreationFlags(aKind), uint8_t(aOption))
                      : table->CreateFiles(transaction, qvPasswordListOf(aPassword), CreationFlags(aKind),
                                           aDictionary, uint8_t(aOption));
    if (code == 0) {
      try {
        // The outermost commit ends the transaction, also when it fails.
        transaction->Commit();
        // Nothing journals a creation: the new files are synced before
        // anything else uses them, so that a later commit, which journals
        // only the blocks it changes, finds the rest of them on the disk.
        if (aKind == qvTableKindFiles)
          for (int32_t i = 0; i < table->GetFileCount(); ++i)
            table->GetFile(i)->FlushBlocks(true);
      } catch (...) {
        code = ErrorFromException(std::current_exception());
        table->CloseFiles();
        if (aKind == qvTableKindFiles)
          table->DeleteFiles();
      }
    } else {
      transaction->Rollback();
    }
    if (code != 0) {
      table->Free();
      return code;
    }
    aTable = table;
    return qvErrNone;
  });
}

TqvErrorCode TqvServerFolder::TableDelete(std::u16string_view aName, const platform::TStringList& aPasswords,
                                          int32_t aOption)
{
  return Run([&] { return DoTableDelete(aName, aPasswords, aOption); });
}

TqvErrorCode TqvServerFolder::DoTableDelete(std::u16string_view aName, const platform::TStringList& aPasswords,
                                            int32_t aOption)
{
  if (TqvErrorCode code = NotifyExtenders(qvevTableDelete, true, {TqvNotifyArg::String(aName)}); code != 0)
    return code;
  if (fReadOnly)
    return qvErrReadOnlyDb;
  if (aName.empty())
    return qvErrInvalidTableName;
  const std::u16string name = StripTableExtension(aName);
  TqvPadlockGuard guard(fTablePadlock);
  if (TqvErrorCode code = ResolveSwapOf(name); code != 0)
    return code;
  std::vector<std::u16string> files;
  if (TqvServerRootTable* open = FindTable(name)) {
    if (TqvErrorCode code = open->CheckPassword(aPasswords); code != 0)
      return code;
    const uint8_t kind = open->GetKind();
    if (kind == qvTableKindFiles)
      for (int32_t i = 0; i < open->GetFileCount(); ++i)
        files.push_back(open->FileNameOf(open->GetDictionary(), i));
    if (!CloseTable(open, true, true, 1))
      return qvErrTableOpen;
    if (kind != qvTableKindFiles)
      return qvErrNone;
  } else {
    // A table whose dictionary cannot be read (a wrong password, a damaged
    // header) keeps every file: the failure is the answer. Only a table
    // whose creation a crash cut short holds nothing: its main file goes
    // (the files of further extensions are not known).
    TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
    if (TqvErrorCode code = ReadTableDictionary(name, aPasswords, nullptr, dictionary.get(), aOption); code != 0) {
      const std::u16string mainFile = FileName(name, fEngine->GetTableExtension());
      if (code == qvErrNoSuchTable || !IsUnfinishedTableFile(mainFile))
        return code;
      files.push_back(mainFile);
    } else {
      TqvFilesDescriptor* descriptor = dictionary->GetFilesDescriptor();
      for (int32_t i = 0; i < descriptor->GetFileCount(); ++i)
        files.push_back(
            FileName(name, i == 0 ? fEngine->GetTableExtension() : descriptor->GetFile(i)->GetExtension()));
    }
  }
  if (!files.empty())
    RaiseIfAwaitingRecovery(fPath, files.front());
  for (const std::u16string& file : files)
    DeleteFileOrRaise(file);
  NotifyExtenders(qvevTableDelete, false, {TqvNotifyArg::String(aName)});
  return qvErrNone;
}

TqvErrorCode TqvServerFolder::TableEmpty(std::u16string_view aName, const platform::TStringList& aPasswords,
                                         int32_t aOption)
{
  return Run([&]() -> TqvErrorCode {
    if (TqvErrorCode code = NotifyExtenders(qvevTableEmpty, true, {TqvNotifyArg::String(aName)}); code != 0)
      return code;
    if (fReadOnly)
      return qvErrReadOnlyDb;
    if (aName.empty())
      return qvErrInvalidTableName;
    const std::u16string name = StripTableExtension(aName);
    TqvPadlockGuard guard(fTablePadlock);
    TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
    std::u16string password;
    uint8_t kind = qvTableKindFiles;
    if (TqvServerRootTable* open = FindTable(name)) {
      if (TqvErrorCode code = open->CheckPassword(aPasswords); code != 0)
        return code;
      dictionary->Assign(open->GetDictionary());
      password = open->GetPassword();
      kind = open->GetKind();
      if (!CloseTable(open, true, true, 1))
        return qvErrTableOpen;
    } else if (TqvErrorCode code = ReadTableDictionary(name, aPasswords, &password, dictionary.get(), aOption);
               code != 0) {
      return code;
    }
    TqvErrorCode code = TableCreate(true, name, kind, dictionary.get(), aOption, password);
    if (code == 0)
      NotifyExtenders(qvevTableEmpty, false, {TqvNotifyArg::String(aName)});
    return code;
  });
}

TqvErrorCode TqvServerFolder::TableExists(std::u16string_view aName)
{
  return Run([&]() -> TqvErrorCode {
    const std::u16string name = StripTableExtension(aName);
    TqvPadlockGuard guard(fTablePadlock);
    if (TqvServerRootTable* open = FindTable(name))
      return open->GetKind() > qvTableKindFolderMemory ? qvErrObjNotFound : qvErrNone;
    if (fInMemory || name.empty() || IsInMemoryTableName(name) || IsGlobalTempTableName(name))
      return qvErrObjNotFound;
    return platform::FileExists(FileName(name, fEngine->GetTableExtension())) ? qvErrNone : qvErrObjNotFound;
  });
}

TqvErrorCode TqvServerFolder::ReadTableDictionary(std::u16string_view aName, const platform::TStringList& aPasswords,
                                                  std::u16string* aPassword, TqvDataDictionary* aDictionary,
                                                  int32_t aOption)
{
  return Run([&]() -> TqvErrorCode {
    const std::u16string name = StripTableExtension(aName);
    TqvPadlockGuard guard(fTablePadlock);
    if (TqvServerRootTable* open = FindTable(name)) {
      // An encrypted table open for another reader still asks this one for
      // a password, as its file would.
      if (TqvErrorCode code = open->CheckPassword(aPasswords); code != 0)
        return code;
      aDictionary->Assign(open->GetDictionary());
      if (aPassword)
        *aPassword = open->GetPassword();
      return qvErrNone;
    }
    if (fInMemory)
      return EqvBaseException::SetPendingError(qvErrNoSuchTable, qvRootTableNotFoundText(name));
    if (!qvIsValidFileBaseName(name))
      return qvErrInvalidTableName;
    if (!platform::FileExists(FileName(name, fEngine->GetTableExtension())))
      return EqvBaseException::SetPendingError(qvErrNoSuchTable, qvRootTableNotFoundText(name));
    // A temporary table, read-only and sharing its files, reads the
    // dictionary.
    TqvServerRootTable* table = platform::Create<TqvServerRootTable>(
        this, qvTableKindFiles, uint8_t(TqvFileShare::fsReadWrite), uint8_t(0), name);
    std::unique_ptr<TqvServerRootTable, platform::TFreeObject> owner(table);
    TqvErrorCode code = table->OpenFiles(aPasswords, 0, uint8_t(aOption));
    if (code == 0) {
      aDictionary->Assign(table->GetDictionary());
      if (aPassword)
        *aPassword = table->GetPassword();
    }
    return code;
  });
}

TqvErrorCode TqvServerFolder::TableList(platform::TStringList& aList)
{
  return Run([&] {
    aList.Clear();
    std::set<std::u16string, TNameLess> names;
    std::vector<std::u16string> hidden;
    TqvPadlockGuard guard(fTablePadlock);
    for (auto& [name, table] : fTables) {
      if (table->GetKind() > qvTableKindFolderMemory)
        hidden.push_back(name);
      else
        names.insert(name);
    }
    if (!fInMemory) {
      std::vector<std::u16string> files;
      if (platform::ListFiles(fPath, files))
        for (const std::u16string& file : files) {
          std::u16string name = StripTableExtension(file);
          if (name.size() != file.size())
            names.insert(name);
        }
    }
    for (const std::u16string& name : hidden)
      names.erase(name);
    for (const std::u16string& name : names)
      aList.Add(name);
    return qvErrNone;
  });
}

TqvErrorCode TqvServerFolder::UniqueTableName(std::u16string_view aBase, std::u16string& aName)
{
  return Run([&] {
    TqvPadlockGuard guard(fTablePadlock);
    aName = aBase;
    for (int64_t number = 1; TableExists(aName) == qvErrNone; ++number)
      aName = std::u16string(aBase) + platform::IntToStr(number);
    return qvErrNone;
  });
}

TqvErrorCode TqvServerFolder::TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                          int32_t aOption, const platform::TStringList& aPasswords)
{
  return Run([&] { return DoTableRename(aOldName, aNewName, aOption, aPasswords); });
}

TqvErrorCode TqvServerFolder::DoTableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                            int32_t aOption, const platform::TStringList& aPasswords)
{
  if (TqvErrorCode code = NotifyExtenders(qvevTableRename, true,
                                          {TqvNotifyArg::String(aOldName), TqvNotifyArg::String(aNewName)});
      code != 0)
    return code;
  if (fReadOnly)
    return qvErrReadOnlyDb;
  const std::u16string oldName = StripTableExtension(aOldName);
  const std::u16string newName = StripTableExtension(aNewName);
  TqvPadlockGuard guard(fTablePadlock);
  for (const std::u16string& name : {oldName, newName})
    if (TqvErrorCode code = ResolveSwapOf(name); code != 0)
      return code;
  if (TqvServerRootTable* open = FindTable(newName))
    if (!CloseTable(open, false, true, 1))
      return qvErrTableExists;
  if (TableExists(newName) == qvErrNone)
    return qvErrTableExists;
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  std::u16string oldBase = oldName;
  if (TqvServerRootTable* open = FindTable(oldName)) {
    if (open->GetKind() != qvTableKindFiles) {
      // A table without files is renamed where it is.
      open->LeaveFolderList(fTables);
      open->SetName(newName);
      open->fFileName = newName;
      open->EnterFolderList(fTables);
      return qvErrNone;
    }
    if (TqvErrorCode code = open->CheckPassword(aPasswords); code != 0)
      return code;
    dictionary->Assign(open->GetDictionary());
    oldBase = open->GetFileName();
    if (!CloseTable(open, false, true, 1))
      return qvErrTableOpen;
  } else if (TqvErrorCode code = ReadTableDictionary(oldName, aPasswords, nullptr, dictionary.get(), aOption);
             code != 0) {
    return code;
  }
  if (!qvIsValidFileBaseName(newName))
    return qvErrInvalidTableName;
  TqvFilesDescriptor* descriptor = dictionary->GetFilesDescriptor();
  std::vector<std::pair<std::u16string, std::u16string>> renames;
  for (int32_t i = 0; i < descriptor->GetFileCount(); ++i) {
    const std::u16string extension = i == 0 ? fEngine->GetTableExtension() : descriptor->GetFile(i)->GetExtension();
    renames.emplace_back(FileName(oldBase, extension), FileName(newName, extension));
  }
  if (!renames.empty())
    RaiseIfAwaitingRecovery(fPath, renames.front().first);
  size_t renamed = 0;
  try {
    for (; renamed < renames.size(); ++renamed)
      RenameFileOrRaise(renames[renamed].first, renames[renamed].second);
  } catch (...) {
    TqvErrorCode code = ErrorFromException(std::current_exception());
    if (code == 0)
      code = qvErrFileRename;
    // Back to the old names, from the last renamed file to the first; a
    // file that cannot go back ends it, and the first failure stays the
    // answer.
    while (renamed > 0) {
      --renamed;
      try {
        RenameFileOrRaise(renames[renamed].second, renames[renamed].first);
      } catch (...) {
        break;
      }
    }
    return code;
  }
  NotifyExtenders(qvevTableRename, false, {TqvNotifyArg::String(aOldName), TqvNotifyArg::String(aNewName)});
  return qvErrNone;
}

TqvErrorCode TqvServerFolder::ResolveSwapOf(std::u16string_view aName)
{
  if (fInMemory || !qvIsValidFileBaseName(aName))
    return qvErrNone;
  return qvResolveTableSwap(fPath, aName);
}

// ---------------------------------------------------------------------------
// TqvTableMapper

TqvTableMapper::~TqvTableMapper()
{
  TqvPadlockGuard guard(fPadlock);
  while (!fEntries.empty()) {
    auto last = std::prev(fEntries.end());
    platform::FreeObject(last->second);
    fEntries.erase(last);
  }
}

bool TqvTableMapper::TNameLess::operator()(const std::u16string& a, const std::u16string& b) const
{
  return platform::CompareText(a, b) < 0;
}

TqvTableMapper::TEntries& TqvTableMapper::Lock()
{
  fPadlock.Lock();
  return fEntries;
}

void TqvTableMapper::Unlock()
{
  fPadlock.Unlock();
}

bool TqvTableMapper::Contains(std::u16string_view aName)
{
  TqvPadlockGuard guard(fPadlock);
  return fEntries.count(std::u16string(aName)) != 0;
}

void TqvTableMapper::Add(std::u16string_view aName, platform::TObject* aObject)
{
  TqvPadlockGuard guard(fPadlock);
  if (!fEntries.emplace(std::u16string(aName), aObject).second) {
    platform::FreeObject(aObject);
    throw EqvServerEngineException(qvErrTableExists);
  }
}

platform::TStringList qvPasswordListOf(std::u16string_view aPassword)
{
  platform::TStringList passwords;
  if (!aPassword.empty())
    passwords.Add(aPassword);
  return passwords;
}

std::u16string qvRootTableNotFoundText(std::u16string_view aName)
{
  return std::u16string(qvStandardTextMarker) + u" Root table \"" + std::u16string(aName) + u"\" not found";
}

}  // namespace quill
