// A database folder of the server engine (TqvServerFolder): a directory, or
// an in-memory folder (a path starting with "#", an empty path, or an engine
// with the InMemOnly option). All databases on the same path share one
// folder; it owns the folder's open root tables (qvsrServerTables.h) and its
// transaction manager (qvsrServerTransactionMgr.h), and performs the table
// operations that work on a table's files as a whole: create, delete, empty,
// rename, the existence test, the list of tables, unique names.
//
// A table's files: file 0 is the folder path, the name, "." and the engine's
// table extension; every further file of its dictionary takes the name and
// its own extension. Names and extensions are matched without regard to
// letter case; a name that ends with "." and the table extension is taken
// without that ending by TableExists and TableRename. In-memory folders
// never touch the disk.
//
// Every operation answers a code and raises nothing. The root-table list is
// used only inside the table padlock (re-entrant, so that TableEmpty may
// call TableCreate). "Closing an open table" means: one user more, its close
// check with the given flags, the user taken off again, and the table freed
// when the check passed and no user is left; tables in use by a session
// therefore answer 10031 (or 13060) instead of losing their files.
//
// Extender events: 15 create (overwrite, name, dictionary, address of the
// kind), 22 rename (old, new), 24 delete (name), 25 empty (name); a
// non-zero answer before stops the operation, the after-event is sent only
// on success.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/server/qvsrServerTables.h"
#include "platform/Objects.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill::platform {
class TStringList;
}

namespace quill {

// A password list holding aPassword alone (empty for no password).
platform::TStringList qvPasswordListOf(std::u16string_view aPassword);
// The pending text of a root table the folder does not have.
std::u16string qvRootTableNotFoundText(std::u16string_view aName);

class TqvServerDatabase;
class TqvServerEngine;
class TqvServerRootTable;
class TqvServerTransactionMgr;
class TqvDataDictionary;
class TqvServerDataDict;

class TqvServerFolder : public TqvLockedOptionsExtendableServerObject {
  QV_CLASS(TqvServerFolder)
 public:
  // aPath: expanded with a trailing delimiter, or starting with "#". Makes
  // the transaction manager (which may make the folder read-only) and
  // enters the engine's folder list.
  TqvServerFolder(TqvServerEngine* aEngine, std::u16string_view aPath);
  // Leaves the engine's list; frees every root table (last first), then the
  // transaction manager.
  ~TqvServerFolder() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;

  TqvBaseServerEngine* GetServerEngine() const override;
  TqvServerEngine* GetEngine() const noexcept { return fEngine; }
  const std::u16string& GetPath() const noexcept { return fPath; }
  bool IsInMemory() const noexcept { return fInMemory; }
  bool IsReadOnly() const noexcept { return fReadOnly; }
  void SetReadOnly() noexcept { fReadOnly = true; }
  bool IsFailSafe() const noexcept { return fFailSafe; }
  TqvServerTransactionMgr* GetTransactionMgr() const noexcept { return fTransactionMgr.get(); }

  // The table padlock, for callers that walk the folder's tables.
  void Lock() { fTablePadlock.Lock(); }
  void Unlock() { fTablePadlock.Unlock(); }
  TqvPadlock& TablePadlock() noexcept { return fTablePadlock; }
  // The open root table of that name (any letter case); nullptr when none.
  // Under the table padlock.
  TqvServerRootTable* FindTable(std::u16string_view aName);
  int32_t TableCount();
  // The databases open on the folder, newest first (the server database
  // links itself in and out under the database padlock).
  TqvPadlock& DatabasePadlock() noexcept { return fDatabasePadlock; }
  TqvServerDatabase* FirstDatabase() const noexcept { return fFirstDatabase; }
  // Set once the journals of the folder were recovered.
  bool IsRecovered() const noexcept { return fRecovered; }
  void SetRecovered() noexcept { fRecovered = true; }

  // Frees the root tables nothing uses, in passes until one frees nothing;
  // the tables held for reuse go first.
  TqvErrorCode CloseInactiveTables();

  // ---- Cursor-owned tables held for reuse
  // The last cursor of a cursor-owned table made to be reused
  // (TqvServerRootTable::SetReuse) hands it here instead of freeing it,
  // with the table padlock held: a small table kept in memory, outside any
  // transaction, with its dictionary stream, leaves the table list and is
  // held (the oldest beyond a few is freed); false, and the caller frees
  // it, otherwise.
  bool ParkReusableTable(TqvServerRootTable* aTable) noexcept;
  // A held table made for aKey whose dictionary stream is aDictionary, back
  // in the table list with one user for the caller; nullptr when none.
  TqvServerRootTable* TakeReusableTable(const std::u16string& aKey, const std::vector<uint8_t>& aDictionary);
  // Frees every held table.
  void FreeReusableTables() noexcept;
  // False while a database is open on the folder; else whether every root
  // table passes its close check with the flags and 0 expected users.
  bool CanClose(bool aIgnoreKind, bool aCloseCursors);

  // A table with files is closed right after its creation, unless
  // aKeepOpen: then it stays open as it stays after its last cursor, and
  // its first use finds it instead of opening its files and reading its
  // dictionary again. The others live in memory and stay.
  TqvErrorCode TableCreate(bool aOverwrite, std::u16string_view aName, uint8_t aKind, TqvDataDictionary* aDictionary,
                           int32_t aOption, std::u16string_view aPassword, bool aKeepOpen = false);
  // A new root table of aKind with new files, made in its own server
  // transaction (committed on success, rolled back on failure). On failure
  // aTable is nullptr.
  TqvErrorCode CreateRootTable(std::u16string_view aName, std::u16string_view aPassword, TqvServerRootTable*& aTable,
                               uint8_t aKind, TqvDataDictionary* aDictionary, int32_t aOption);
  // The same with aDictionary, made for this table alone, taken over as
  // the table's dictionary instead of copied; it is freed when the table
  // is not made.
  TqvErrorCode CreateRootTable(std::u16string_view aName, std::u16string_view aPassword, TqvServerRootTable*& aTable,
                               uint8_t aKind, std::unique_ptr<TqvServerDataDict>&& aDictionary, int32_t aOption);
  TqvErrorCode TableDelete(std::u16string_view aName, const platform::TStringList& aPasswords, int32_t aOption);
  TqvErrorCode TableEmpty(std::u16string_view aName, const platform::TStringList& aPasswords, int32_t aOption);
  // 0 when the table exists, else 8712.
  TqvErrorCode TableExists(std::u16string_view aName);
  // A copy of the table's dictionary (and, when aPassword is given, the
  // password its file was opened with). 10024 when there is no such table,
  // 10039 for a name that is not a file name.
  TqvErrorCode ReadTableDictionary(std::u16string_view aName, const platform::TStringList& aPasswords,
                                   std::u16string* aPassword, TqvDataDictionary* aDictionary, int32_t aOption);
  // The names of the folder's tables, each once, sorted (no tables of
  // kinds above 1), appended to aList after clearing it.
  TqvErrorCode TableList(platform::TStringList& aList);
  // aBase, or aBase followed by 1, 2, ...: the first name no table has.
  TqvErrorCode UniqueTableName(std::u16string_view aBase, std::u16string& aName);
  TqvErrorCode TableRename(std::u16string_view aOldName, std::u16string_view aNewName, int32_t aOption,
                           const platform::TStringList& aPasswords);

  // aName without a trailing "." and table extension (any letter case).
  std::u16string StripTableExtension(std::u16string_view aName) const;

 private:
  // Closes an open table (see the top). Answers whether it is gone.
  bool CloseTable(TqvServerRootTable* aTable, bool aIgnoreKind, bool aCloseCursors, int32_t aExpectedUsers);
  TqvErrorCode Run(const std::function<TqvErrorCode()>& aInner);
  // CreateRootTable with *aOwned taken over, else with a copy of
  // aDictionary.
  TqvErrorCode DoCreateRootTable(std::u16string_view aName, std::u16string_view aPassword,
                                 TqvServerRootTable*& aTable, uint8_t aKind, TqvDataDictionary* aDictionary,
                                 std::unique_ptr<TqvServerDataDict>* aOwned, int32_t aOption);
  TqvErrorCode DoTableDelete(std::u16string_view aName, const platform::TStringList& aPasswords, int32_t aOption);
  TqvErrorCode DoTableRename(std::u16string_view aOldName, std::u16string_view aNewName, int32_t aOption,
                             const platform::TStringList& aPasswords);
  // Finishes what a table swap of aName left behind (qvResolveTableSwap)
  // before the table's files are deleted, renamed or made anew: a backup
  // left by a swap whose cleaning up failed would otherwise come back under
  // the name at the next open of the folder, and a pending undo would
  // delete the only copy of the old table. 0 when there was nothing to do
  // (always for in-memory folders and names that are no file names).
  // Under the table padlock.
  TqvErrorCode ResolveSwapOf(std::u16string_view aName);
  // The file names of a table with aDictionary in this folder.
  std::u16string FileName(std::u16string_view aBaseName, std::u16string_view aExtension) const;

  friend class TqvServerRootTable;
  friend class TqvServerDatabase;
  // The root-table list (under the table padlock).
  using TNameLess = TqvRootTableNameLess;
  using TTables = TqvRootTableList;
  TTables& Tables() noexcept { return fTables; }

  TqvServerEngine* fEngine;
  std::u16string fPath;
  bool fInMemory;
  bool fReadOnly;
  std::unique_ptr<TqvServerTransactionMgr, platform::TFreeObject> fTransactionMgr;
  bool fFailSafe;
  TqvPadlock fDatabasePadlock;
  TqvServerDatabase* fFirstDatabase = nullptr;
  bool fRecovered = false;
  TqvPadlock fTablePadlock;
  TTables fTables;
  // The tables held for reuse, the latest first.
  std::vector<TqvServerRootTable*> fReusable;
  bool fCounted = false;
  bool fInEngineList = false;
};

// A small registry of named table objects that a server database keeps for
// the tables it owns: names sorted without regard to letter case,
// duplicates refused, each with an owned object.
class TqvTableMapper : public TqvObject {
  QV_CLASS(TqvTableMapper)
 public:
  struct TNameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
  };
  using TEntries = std::map<std::u16string, platform::TObject*, TNameLess>;

  TqvTableMapper() = default;
  // Frees every entry's object, last first.
  ~TqvTableMapper() override;

  // Enters the padlock; answers the list.
  TEntries& Lock();
  void Unlock();
  bool Contains(std::u16string_view aName);
  // The list without locking.
  TEntries& List() noexcept { return fEntries; }
  // Takes over aObject; a name that is there (in any letter case) frees it
  // and raises 13060.
  void Add(std::u16string_view aName, platform::TObject* aObject);

 private:
  TqvPadlock fPadlock;
  TEntries fEntries;
};

}  // namespace quill
