// Server tables: the engine's open image of one stored table, shared by
// every cursor of every session that opens it. A root table
// (TqvServerRootTable) owns the table's files, its data dictionary (the
// "DICT" stream) and the storage sub-engines that work on the files; it sits
// in its folder's root-table list under its name.
//
// The root table also decides table-level locks of transactions: links
// (qvsrServerTransaction.h) are granted, queued or refused by its lock
// queue, all under its lock-queue padlock:
//   - no granted link: granted;
//   - an exclusive request that converts the one and only granted link:
//     granted;
//   - another exclusive request: waits; refused at once when a granted link
//     (other than the one it converts) belongs to another transaction of
//     the same owning session (a session cannot wait for itself); a request
//     of a transaction without owning session always waits;
//   - a shared request waits when the first granted link is exclusive, else
//     it is granted at once, whatever waits in the queue.
// When links leave the granted list, a pending conversion is tried first
// and alone; otherwise waiting links are decided in arrival order while the
// head can be decided. Snapshot links are granted at once and never block.
//
// Commit access: a committing transaction takes the commit padlock and the
// write side of the read/write portal of every table it holds exclusively
// while its blocks are committed; readers without a transaction take the
// portal's read side for one operation.
//
// Kinds: 0 files in the folder, 1 in-memory table of the folder, 2
// in-memory table of one database, 3 owned by one cursor. Files of kinds 1
// to 3 live in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllSyncPortal.h"
#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/server/fulltext/qvsrFulltextEngineBase.h"
#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "platform/SysUtils.h"

namespace quill::platform {
class TStringList;
}

namespace quill {

class TqvServerFolder;
class TqvServerEngine;
class TqvServerRootTable;
class TqvServerTableCursor;
class TqvServerTransactionLevelTableLink;
struct TqvTableImages;
class TqvTableLockContainer;
class TqvBaseTransaction;

// A folder's list of its root tables, by name without regard to letter case
// (under the folder's table padlock).
struct TqvRootTableNameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const
  {
    return platform::CompareText(a, b) < 0;
  }
};
using TqvRootTableList = std::map<std::u16string, TqvServerRootTable*, TqvRootTableNameLess>;

class TqvServerBaseTable : public TqvLockedOptionsExtendableServerObject {
  QV_CLASS(TqvServerBaseTable)
 public:
  TqvServerBaseTable(TqvExtendableServerObject* aParent, TqvServerFolder* aFolder, std::u16string_view aName);
  // The users count must be 0 (assertion).
  ~TqvServerBaseTable() override;
  // Counts the table in the engine's table count.
  void AfterConstruction() override;
  void BeforeDestruction() override;

  TqvBaseServerEngine* GetServerEngine() const override;
  TqvServerEngine* GetEngine() const;
  // The root table's name; for a child table its parent's full name, ":"
  // and its own name.
  std::u16string GetFullName() const;

  // The sub-engines for the descriptor on the block accesses, in the order
  // BLOB, record, auto-increment, indices, full text; and their release
  // (reverse).
  void CreateSubEngines(TqvBaseTransaction* aTransaction);
  void FreeSubEngines() noexcept;
  // A root table opened for writing whose full-text tokens are stale
  // (their character data changed) makes them again from every record in
  // a transaction of its own; when that fails they stay stale.
  void RetokenizeStaleFulltext() noexcept;
  // One child table per nested table of the descriptor, in order, each with
  // its block accesses (the nested table's sub-header in every file of the
  // root), sub-engines and children; and their release, children first.
  void CreateChildTables(TqvBaseTransaction* aTransaction);
  void FreeChildTables() noexcept;
  // Every cursor of this table and its children lets go of the blocks it
  // keeps pinned between calls (before the files close).
  void ReleaseCursorHolds() noexcept;
  int32_t GetChildCount() const noexcept { return int32_t(fChildren.size()); }
  TqvServerBaseTable* GetChild(int32_t aIndex) const { return fChildren.at(size_t(aIndex)).get(); }
  TqvServerBaseTable* GetParentTable() const noexcept { return fParentTable; }
  // The table a child path names from this table: parts separated by ":";
  // "." is the table itself, ".." its parent, any other part a child
  // (without regard to letter case); an empty path is the table itself.
  // 10024 with a pending text naming the table when a parent or child is
  // missing (aTable nullptr then).
  TqvErrorCode FindChild(std::u16string_view aPath, TqvServerBaseTable*& aTable);
  // The BLOB and record engines of the table and its children forget their
  // cached heap state of aTransaction (at the end of a transaction or of a
  // level). Virtual, as the other calls a transaction makes on its tables:
  // transactions sit below tables and reach them only through the table's
  // virtual functions.
  virtual void FlushEngines(TqvBaseTransaction* aTransaction);
  // The lock containers of the table and its children are freed from
  // aTransaction.
  virtual void ReleaseTransactionLocks(TqvBaseTransaction* aTransaction);
  // The LSN in file 0's header as aTransaction sees it, under the root's
  // portal (read side).
  int64_t GetTableLSN(TqvBaseTransaction* aTransaction);

  TqvServerRootTable* GetRoot() const noexcept { return fRoot; }
  TqvServerFolder* GetFolder() const noexcept { return fFolder; }
  const std::u16string& GetName() const noexcept { return fName; }
  TqvTableLockContainer& GetLockContainer() noexcept { return *fLockContainer; }
  TqvBaseTableDescriptor* GetDescriptor() const noexcept { return fDescriptor; }

  // Users: cursors, and callers that hold the table against closing.
  int32_t GetUsers() const noexcept { return fUsers.load(std::memory_order_acquire); }
  void AddUser() noexcept { fUsers.fetch_add(1, std::memory_order_acq_rel); }
  void RemoveUser() noexcept { fUsers.fetch_sub(1, std::memory_order_acq_rel); }

  TqvBaseRecordEngine* GetRecordEngine() const noexcept { return fRecordEngine.get(); }
  TqvBaseBlobEngine* GetBlobEngine() const noexcept { return fBlobEngine.get(); }
  TqvBaseAutoIncEngine* GetAutoIncEngine() const noexcept { return fAutoIncEngine.get(); }
  TqvBaseIndicesEngine* GetIndicesEngine() const noexcept { return fIndicesEngine.get(); }
  // The full-text table engine, nullptr without "Fulltext" descriptor.
  TqvBaseFulltextTableEngine* GetFulltextEngine() const noexcept { return fFulltextEngine.get(); }
  // Field numbers of the auto-increment and RecRev fields, -1 when none.
  int32_t GetAutoIncField() const noexcept { return fAutoIncField; }
  int32_t GetRecRevField() const noexcept { return fRecRevField; }
  // A NULL RecRev field of aRecord becomes 0 (in line: most tables have
  // none).
  void InitRecRev(uint8_t* aRecord)
  {
    if (fRecRevField >= 0 && aRecord)
      InitRecRevField(aRecord);
  }
  // The RecRev values of the stored record and of its new image (NULL read
  // as 0) must agree, else 10259 is raised ("another user changed the
  // record"); the new image then carries the value + 1.
  void CheckRecRev(const uint8_t* aStored, uint8_t* aNew);

  // The record length of the descriptor's fields and the numbers of its
  // BLOB fields (field order).
  int32_t GetRecordLength() const noexcept { return fRecordLength; }
  const std::vector<int32_t>& GetBlobFields() const noexcept { return fBlobFields; }
  // Record buffers of the record length (zeroed), kept for reuse once
  // given back; safe for concurrent use. FreeRecordBuffer clears the
  // variable and ignores nullptr.
  uint8_t* AllocRecordBuffer();
  void FreeRecordBuffer(uint8_t*& aBuffer) noexcept;

  // The cursors open on the table, newest first; walked and changed under
  // the cursor-list padlock.
  TqvPadlock& GetCursorPadlock() noexcept { return fCursorPadlock; }
  TqvServerTableCursor* FirstCursor() const noexcept { return fFirstCursor; }

 protected:
  // Stores the descriptor, its record length and BLOB fields, and finds its
  // auto-increment and RecRev fields.
  void SetDescriptor(TqvBaseTableDescriptor* aDescriptor);

  TqvServerRootTable* fRoot = nullptr;
  std::u16string fName;
  TqvBlockAccessList fBlockAccesses;
  std::vector<std::unique_ptr<TqvBlockAccess>> fOwnedAccesses;

 private:
  // InitRecRev for a table with a RecRev field.
  void InitRecRevField(uint8_t* aRecord);

  TqvServerFolder* fFolder;
  TqvServerBaseTable* fParentTable = nullptr;
  std::vector<std::unique_ptr<TqvServerBaseTable, platform::TFreeObject>> fChildren;
  std::atomic<int32_t> fUsers{0};
  std::unique_ptr<TqvTableLockContainer> fLockContainer;
  TqvBaseTableDescriptor* fDescriptor = nullptr;
  int32_t fAutoIncField = -1;
  int32_t fRecRevField = -1;
  int32_t fRecordLength = 0;
  std::vector<int32_t> fBlobFields;
  TqvPadlock fBufferPadlock;
  std::vector<std::unique_ptr<uint8_t[]>> fFreeBuffers;
  TqvBlobEnginePtr fBlobEngine;
  TqvRecordEnginePtr fRecordEngine;
  TqvAutoIncEnginePtr fAutoIncEngine;
  TqvIndicesEnginePtr fIndicesEngine;
  TqvFulltextTableEnginePtr fFulltextEngine;
  bool fCounted = false;
  friend class TqvServerTableCursor;
  TqvPadlock fCursorPadlock;
  TqvServerTableCursor* fFirstCursor = nullptr;
  TqvServerTableCursor* fLastCursor = nullptr;
};

// Table kinds.
inline constexpr uint8_t qvTableKindFiles = 0;
inline constexpr uint8_t qvTableKindFolderMemory = 1;
inline constexpr uint8_t qvTableKindDatabaseMemory = 2;
inline constexpr uint8_t qvTableKindCursor = 3;

// The encryption engine of a table created with a password whose
// dictionary names none.
inline constexpr char16_t qvDefaultTableEncryption[] = u"ft4jGfqqqii";

class TqvServerRootTable : public TqvServerBaseTable {
  QV_CLASS(TqvServerRootTable)
 public:
  // Enters aFolder's root-table list under its name (an empty name gets a
  // name no user table can have: " UnnamedTable_" and a number). aOpenMode
  // 0 read-only, 2 read-write; aFileShareMode as the file layer takes it.
  // aDictionary, when given, is the table's dictionary from the start, for
  // CreateFilesForOwnDictionary; else the table holds an empty one.
  TqvServerRootTable(TqvServerFolder* aFolder, uint8_t aKind, uint8_t aFileShareMode, uint8_t aOpenMode,
                     std::u16string_view aName, TqvItemPtr<TqvServerDataDict> aDictionary = nullptr);
  // Leaves the folder's list, then closes its files.
  ~TqvServerRootTable() override;
  void BeforeDestruction() override;

  // New files for aDictionary, made in aTransaction: file 0 is the folder
  // path, the file name and the engine's table extension, every further
  // file of the dictionary takes its own extension. A dictionary without
  // encryption engine gets qvDefaultTableEncryption when aPasswords holds
  // a password. A failure closes the table and (kind 0) deletes the files
  // it made. Answers 0 or the error code.
  TqvErrorCode CreateFiles(TqvBaseTransaction* aTransaction, const platform::TStringList& aPasswords,
                           uint8_t aFileFlags, TqvDataDictionary* aDictionary, uint8_t aTableFlag);
  // The same with aDictionary, made for this table alone, taken over as
  // the table's dictionary instead of copied.
  TqvErrorCode CreateFiles(TqvBaseTransaction* aTransaction, const platform::TStringList& aPasswords,
                           uint8_t aFileFlags, TqvItemPtr<TqvServerDataDict>&& aDictionary, uint8_t aTableFlag);
  // The same with the dictionary the table was made with.
  TqvErrorCode CreateFilesForOwnDictionary(TqvBaseTransaction* aTransaction, const platform::TStringList& aPasswords,
                                           uint8_t aFileFlags, uint8_t aTableFlag);
  // Opens the existing files of the table (no transaction). A file that
  // cannot be accessed (9221) answers 10024 with a pending text naming the
  // table. A failure closes what was opened.
  TqvErrorCode OpenFiles(const platform::TStringList& aPasswords, uint8_t aFileFlags, uint8_t aTableFlag);
  // Frees the engines and the block accesses, then every file from the
  // last to the first (written when it has pending writes, its cached
  // blocks dropped). 0 or the code of the first failure.
  TqvErrorCode CloseFiles() noexcept;
  // Deletes every file of the table by name; failures are ignored.
  void DeleteFiles() noexcept;
  // The check of file 0's encryption engine against aPasswords; 0 without
  // encryption.
  TqvErrorCode CheckPassword(const platform::TStringList& aPasswords);
  // The password file 0's encryption engine was opened with, or empty.
  std::u16string GetPassword() const;
  // Re-keys every file of the table for aNewPassword in aTransaction; 12289
  // for a table without encryption. Never raises.
  TqvErrorCode ChangePassword(TqvBaseTransaction* aTransaction, std::u16string_view aNewPassword) noexcept;

  // Lock queue (under the lock-queue padlock). 0 grant, 1 wait, 2 refuse.
  // This and the commit access below are virtual: the transaction calls
  // them (see FlushEngines).
  virtual int32_t CheckLockConflict(TqvServerTransactionLevelTableLink* aLink);
  // Decides waiting links after links left the granted list.
  virtual void ProcessLockQueue();
  TqvPadlock& GetLockQueuePadlock() noexcept { return fLockQueuePadlock; }

  // Commit access of a committing transaction on an exclusively held
  // table: the commit padlock, then the portal's write side (a failure
  // takes neither).
  virtual void BeginCommitAccess();
  // Frees aTransaction's claims in the lock containers, then ends the
  // portal's write side (also when the claims' release fails).
  virtual void EndCommitAccess(TqvBaseTransaction* aTransaction);
  virtual void EndCommitPadlock();
  TqvInternalReadWritePortal& GetPortal() noexcept { return *fPortal; }

  // Whether the table may close: no link of any kind, aExpectedUsers users,
  // (unless aIgnoreKind) a kind that closes when inactive (0 or 3), and no
  // cursor on it or its children. With aCloseCursors each cursor's notify
  // event is fired so that its owner frees it, but only when the cursor's
  // session lock can be entered at once; a cursor that stays makes the
  // answer False. A cursor-owned table without cursors first lets go of
  // its links (ReleaseHeldLinks). Never raises.
  bool CanClose(bool aIgnoreKind, bool aCloseCursors, int32_t aExpectedUsers) noexcept;
  // For a table that goes while transactions that used it are still open:
  // frees their granted links with the shared links of outer levels they
  // were converted from (those sit in none of the table's lists, only in
  // their levels'), and their snapshot links. Waiting and converting
  // requests stay.
  void ReleaseHeldLinks();

  // A table of one database's own list (kind 2) takes aName and gives it
  // to its dictionary's base name; the folder's list keeps it under the
  // name it was made with, so that no other database finds it.
  void SetOwnTableName(std::u16string_view aName);
  uint8_t GetKind() const noexcept { return fKind; }
  uint8_t GetTableFlag() const noexcept { return fTableFlag; }
  const std::u16string& GetFileName() const noexcept { return fFileName; }
  uint8_t GetOpenMode() const noexcept { return fOpenMode; }
  // Set while a server task (pack, restructure, recovery, index rebuild)
  // holds the table alone: no cursor opens on it, whatever its modes.
  // Changed and read under the folder's table padlock.
  bool IsHeldByTask() const noexcept { return fHeldByTask; }
  void SetHeldByTask(bool aHeld) noexcept { fHeldByTask = aHeld; }
  TqvServerDataDict* GetDictionary() const noexcept { return fDictionary.get(); }
  // A cursor-owned table made to be reused: its blocks as made and the
  // caller's text for what it was made from. Its folder may hold it after
  // its last cursor for the next table of that text and dictionary stream
  // (TqvServerFolder::ParkReusableTable); without images it is freed. The
  // dictionary stream it has now is kept beside: a table whose dictionary
  // changed since (an index added) is no longer what it was made as.
  void SetReuse(std::unique_ptr<TqvTableImages> aImages, std::u16string aKey) noexcept;
  const TqvTableImages* GetMadeImages() const noexcept { return fMadeImages.get(); }
  const std::u16string& GetReuseKey() const noexcept { return fReuseKey; }
  const std::vector<uint8_t>& GetMadeDictionary() const noexcept { return fMadeDictionary; }
  int32_t GetFileCount() const noexcept { return int32_t(fFiles.size()); }
  TqvBaseFile* GetFile(int32_t aIndex) const { return fFiles.at(size_t(aIndex)).get(); }
  TqvBaseStreamEngine* GetStreamEngine() const noexcept { return fStreamEngine.get(); }
  // The full file name of file aIndex of aDictionary for this table.
  std::u16string FileNameOf(TqvDataDictionary* aDictionary, int32_t aIndex) const;

  // For tests and diagnostics (under the lock-queue padlock).
  TqvServerTransactionLevelTableLink* FirstGranted() const noexcept { return fFirstGranted; }
  TqvServerTransactionLevelTableLink* FirstWaiting() const noexcept { return fFirstWaiting; }
  TqvServerTransactionLevelTableLink* FirstSnapshot() const noexcept { return fFirstSnapshot; }
  TqvServerTransactionLevelTableLink* GetConverting() const noexcept { return fConverting; }
  int32_t GrantedCount() const noexcept;

 private:
  friend class TqvServerTransactionLevelTableLink;
  friend class TqvServerTransaction;
  friend class TqvServerFolder;

  // Grants a waiting or converting link (signals its event).
  void GrantLock(TqvServerTransactionLevelTableLink* aLink);
  void FailLock(TqvServerTransactionLevelTableLink* aLink);
  bool TryGrantLock(TqvServerTransactionLevelTableLink* aLink);
  void CreateBlockAccesses();
  // CreateFiles with aOwned as the dictionary, else a copy of aDictionary,
  // else (aKeepOwn) the table's own dictionary.
  TqvErrorCode DoCreateFiles(TqvBaseTransaction* aTransaction, const platform::TStringList& aPasswords,
                             uint8_t aFileFlags, TqvDataDictionary* aDictionary, TqvItemPtr<TqvServerDataDict> aOwned,
                             uint8_t aTableFlag, bool aKeepOwn = false);
  // A main file found on the disk in another letter case gives its
  // spelling to the file name, and to the table name when that matched it
  // without regard to letter case (the table re-enters the folder's list);
  // True when the table name changed.
  bool AdoptDiskSpelling();
  TqvErrorCode DoCloseFiles() noexcept;
  void SetName(std::u16string_view aName)
  {
    fName = aName;
    fListName = aName;
  }
  // Enters aTables under fListName (false: the name is taken there);
  // leaves them through the entry kept (nothing when not in them).
  bool EnterFolderList(TqvRootTableList& aTables);
  void LeaveFolderList(TqvRootTableList& aTables) noexcept;
  // The lock and user conditions of CanClose (IsClosableLocked: under the
  // lock queue's padlock).
  bool IsClosable(bool aIgnoreKind, int32_t aExpectedUsers) noexcept;
  bool IsClosableLocked(bool aIgnoreKind, int32_t aExpectedUsers) noexcept;

  uint8_t fKind;
  uint8_t fFileFlags = 0;
  uint8_t fTableFlag = 0;
  std::u16string fFileName;
  // The key of the table in the folder's list.
  std::u16string fListName;
  uint8_t fOpenMode;
  uint8_t fFileShareMode;
  bool fHeldByTask = false;
  TqvPadlock fCommitPadlock;
  std::unique_ptr<TqvInternalReadWritePortal> fPortal;
  TqvPadlock fLockQueuePadlock;
  TqvServerTransactionLevelTableLink* fConverting = nullptr;
  TqvServerTransactionLevelTableLink* fFirstWaiting = nullptr;
  TqvServerTransactionLevelTableLink* fLastWaiting = nullptr;
  TqvServerTransactionLevelTableLink* fFirstGranted = nullptr;
  TqvServerTransactionLevelTableLink* fLastGranted = nullptr;
  TqvServerTransactionLevelTableLink* fFirstSnapshot = nullptr;
  TqvServerTransactionLevelTableLink* fLastSnapshot = nullptr;
  std::vector<std::unique_ptr<TqvBaseFile, platform::TFreeObject>> fFiles;
  TqvItemPtr<TqvServerDataDict> fDictionary;
  TqvStreamEnginePtr fStreamEngine;
  bool fInFolderList = false;
  // The table's entry in the folder's list while fInFolderList: it leaves
  // the list without a search by name.
  TqvRootTableList::iterator fListEntry;
  std::unique_ptr<TqvTableImages> fMadeImages;
  std::u16string fReuseKey;
  std::vector<uint8_t> fMadeDictionary;
};

}  // namespace quill
