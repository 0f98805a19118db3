// The in-process database (TqvServerDatabase): one open database of a
// session on one folder. A session makes it (DatabaseOpen); it links itself
// into its folder's database list, and the first database of a folder on
// disk replays or discards the journals a crash left there (through the
// configured journal class's Recover) before anything uses the folder. Its
// options are asked of the folder first.
//
// Tables: a name is found first in the database's own list (its in-memory
// tables of kind 2, which no other database sees), then among the folder's
// open root tables; a table the folder only knows on disk is opened as a new
// root table, read-write and exclusive towards other processes, or, when
// that is refused (its files are read-only or another process holds them),
// read-only and sharing reading. Opening a table takes, in this order, the
// folder's table padlock, the own list's padlock and the table's cursor
// padlock.
//
// Cursor share rules, against the cursors open on the table in any session
// (share 0 exclusive, 1 shared, 2 shared without other writers): an
// exclusive cursor there, or an exclusive request, is refused (10253); a
// shared read-only request is allowed; a shared read-write request is
// refused by a share-2 cursor met before the first shared read-write one; a
// share-2 request is refused by any read-write cursor and, when it writes
// itself, by any share-2 cursor. A refusal first asks the table to close the
// cursors that can go on request (those of a BLOB link handler) and checks
// once more.
//
// The table operations of the own list and the folder (create, delete,
// rename, empty, indices, password) are in qvsrServerDatabaseTables.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/qvllSyncPortal.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrBlobHandlerBase.h"

namespace quill {

class TqvDataDictionary;
class TqvServerBaseTable;
class TqvServerFolder;
class TqvServerRootTable;
class TqvServerSession;
class TqvServerTableCursor;
class TqvTableMapper;

// The callback of ForEachTableDictionary; an answer of 1 ends the walk.
using TqvTableDictionaryCallback = int32_t (*)(void* aProxy, TqvDataDictionary* aDictionary, void* aData);

class TqvServerDatabase;
class TqvServerBaseCursor;

// The database's BLOB link handler: a link BLOB names a BLOB of another
// table of the same database, which is read through one read-only shared
// cursor per linked table, kept until the database goes or the table asks
// its cursors to close (the cursor's table notify event frees it). Lookups
// run under the portal's read side, creation and removal under its write
// side.
class TqvBlobLinkHandler : public TqvBaseBlobLinkHandler {
  QV_CLASS(TqvBlobLinkHandler)
 public:
  explicit TqvBlobLinkHandler(TqvServerDatabase* aDatabase);
  // Frees every cursor (a failure of one does not stop the others).
  void BeforeDestruction() override;

  TqvErrorCode ReadLinkBlob(std::u16string_view aTableName, uint32_t aOffset, TqvBlobNr aBlobNr, uint32_t aCount,
                            platform::TStream* aStream) override;
  TqvErrorCode GetLinkBlobLength(std::u16string_view aTableName, uint32_t& aLength, TqvBlobNr aBlobNr) override;
  // The number of linked tables with a cursor.
  int32_t CursorCount();

  // Names without regard to letter case.
  struct TNameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
  };

 private:
  // Runs aAction with the cursor of aTableName (made when missing) under
  // the portal's read side.
  template <class F>
  TqvErrorCode WithCursor(std::u16string_view aTableName, F&& aAction);
  // The table notify event of the handler's cursors.
  static void CursorClosing(void* aData, TqvServerBaseCursor* aCursor);
  TqvInternalReadWritePortal& Portal();

  TqvServerDatabase* fDatabase;
  TqvPadlock fCreatePadlock;
  std::atomic<TqvInternalReadWritePortal*> fPortal{nullptr};
  std::unique_ptr<TqvInternalReadWritePortal> fOwnedPortal;
  std::map<std::u16string, TqvServerTableCursor*, TNameLess> fCursors;
};

class TqvServerDatabase : public TqvAbstractDatabase {
  QV_CLASS(TqvServerDatabase)
 public:
  // aOpenMode 0 read-only or 2 read-write; aShareMode 0 exclusive, 1
  // shared, 2 shared without other writers.
  TqvServerDatabase(TqvServerSession* aSession, uint8_t aShareMode, uint8_t aOpenMode, uint32_t aTimeout,
                    TqvServerFolder* aFolder, std::u16string_view aName, TqvAbstractTransContext* aTransContext);
  // Leaves the folder's list.
  ~TqvServerDatabase() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;

  // The folder's option first; the own and inherited ones when the folder
  // has none (8712).
  TqvErrorCode InternalGetOption(std::u16string_view aName, std::u16string& aValue) override;
  // The folder's options, merged with the database's own and inherited
  // ones (the folder's value wins).
  TqvErrorCode InternalGetAllOptions(platform::TStringList& aList) override;

  TqvServerDatabase* AsServerDatabase() noexcept override { return this; }
  TqvServerFolder* GetFolder() const noexcept { return fFolder; }
  const std::u16string& GetName() const noexcept { return fName; }
  uint8_t GetOpenMode() const noexcept { return fOpenMode; }
  uint8_t GetShareMode() const noexcept { return fShareMode; }
  TqvTableMapper& GetTableList() const noexcept { return *fTableList; }
  TqvBlobLinkHandler* GetBlobLinkHandler() const noexcept { return fBlobLinkHandler.get(); }
  int64_t GetChangedTablesMark() const noexcept { return fChangedTablesMark; }
  // Neighbours in the folder's database list (under its database padlock).
  TqvServerDatabase* NextInFolder() const noexcept { return fNextInFolder; }

  TqvErrorCode TableCreate(bool, std::u16string_view, std::u16string_view, TqvDataDictionary*, uint8_t,
                           bool) override;
  TqvErrorCode TableAddIndex(std::u16string_view, std::u16string_view, TqvIndexDescriptor*, bool) override;
  TqvErrorCode TableDropIndex(std::u16string_view, std::u16string_view, std::u16string_view, int32_t) override;
  TqvErrorCode TableRename(std::u16string_view, std::u16string_view, std::u16string_view) override;
  TqvErrorCode TableDelete(std::u16string_view, std::u16string_view) override;
  TqvErrorCode TableEmpty(std::u16string_view, std::u16string_view) override;
  TqvErrorCode TableChangePassword(std::u16string_view, std::u16string_view, std::u16string_view) override;
  TqvErrorCode TableExists(std::u16string_view, std::u16string_view, bool&, bool) override;
  TqvErrorCode TableGetDictionary(std::u16string_view, std::u16string_view, TqvDataDictionary*) override;
  TqvErrorCode TableGetList(platform::TStringList&) override;
  TqvErrorCode TableGetAutoIncValue(std::u16string_view, std::u16string_view, int64_t&) override;
  // The tables this database has cursors on that a commit changed since
  // the last successful call (or since the database opened), each once.
  TqvErrorCode GetChangedTables(platform::TStringList&) override;
  TqvErrorCode CursorOpen(TqvAbstractCursor*&, std::u16string_view, std::u16string_view, uint8_t, uint8_t, uint32_t,
                          bool) override;
  TqvErrorCode StatementAlloc(TqvAbstractStatement*&, uint32_t) override;
  TqvErrorCode StatementExecDirect(uint32_t, uint8_t, const TqvWideString&, platform::TStream*, TqvSqlParamList*,
                                   platform::TStream*, TqvAbstractCursor*&, uint8_t, platform::TStream*,
                                   platform::TStream*, int32_t&) override;
  // The bytes the volume of the folder has available for this process, in
  // KiB; 11047 when the volume cannot be asked.
  TqvErrorCode GetFreeDiskSpace(int64_t&) override;
  // The folder's path; no frame.
  TqvErrorCode GetPath(std::u16string& aPath) override;

  // ---- Inner operations (no frame; the maintenance tasks and the SQL
  // engine call them inside their own frame).

  // A table cursor on aTableName (a qualified name): 10501 for a writing
  // open of a read-only database; the table found or opened; the share
  // rules unless aSkipShareChecks (10253); 10763 for a writing open of a
  // table opened read-only. aRootFlag is the table flag a new root table
  // is opened with. An exclusive cursor takes no cursor-level locks. A
  // failure of the cursor's creation raises. Virtual: a table cursor opens
  // its clones through it without needing the database's unit.
  virtual TqvErrorCode InternalCursorOpen(TqvServerTableCursor*& aCursor, std::u16string_view aTableName,
                                          std::u16string_view aPassword, uint8_t aRootFlag, uint8_t aOpenMode,
                                          uint8_t aShareMode, bool aSkipShareChecks, uint32_t aTimeout);
  // The table (or child table) aTableName names; the caller holds the
  // folder's table padlock. A table found open must accept one of the
  // passwords. 10024 with the pending text "Root table ... not found" when
  // there is no such table.
  TqvErrorCode InternalOpenRootTable(TqvServerBaseTable*& aTable, std::u16string_view aTableName, uint8_t aFlag,
                                     std::u16string_view aPassword);
  // 0 when the table (and its child, when the name has one) exists, else
  // 8712.
  TqvErrorCode InternalTableExists(std::u16string_view aTableName, std::u16string_view aPassword);
  // The folder's tables and the own ones, sorted, each once; an own table's
  // entry carries its root table as the object.
  TqvErrorCode InternalTableGetList(platform::TStringList& aList);
  TqvErrorCode InternalTableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TqvDataDictionary* aDictionary);
  // Calls aCallback with the dictionary of every table, in name order,
  // until it answers 1; answers the last answer. Raises the code of a
  // dictionary that cannot be read.
  int32_t ForEachTableDictionary(void* aData, TqvTableDictionaryCallback aCallback, void* aProxy);
  TqvErrorCode InternalStatementAlloc(TqvAbstractStatement*& aStatement, uint32_t aTimeout);

  // Creating and changing tables (qvsrServerDatabaseTables.cpp).
  // aKeepOpen: see TqvServerFolder::TableCreate.
  TqvErrorCode InternalTableCreate(bool aOverwrite, std::u16string_view aTableName, std::u16string_view aPassword,
                                   TqvDataDictionary* aDictionary, uint8_t aKind, bool aKeepOpen = false);
  TqvErrorCode InternalTableDelete(std::u16string_view aTableName, std::u16string_view aPassword);
  TqvErrorCode InternalTableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                   std::u16string_view aPassword);
  TqvErrorCode InternalTableEmpty(std::u16string_view aTableName, std::u16string_view aPassword);
  TqvErrorCode InternalTableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                     TqvIndexDescriptor* aIndexDescriptor, bool aFlag);
  TqvErrorCode InternalTableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                      std::u16string_view aIndexName, int32_t aIndexNumber);
  TqvErrorCode InternalTableChangePassword(std::u16string_view aTableName, std::u16string_view aPassword,
                                           std::u16string_view aNewPassword);
  // The kind a new table of that name gets when the caller asks for 0.
  uint8_t ResolveTableKind(std::u16string_view aTableName, uint8_t aKind) const;

  // ---- Table tasks (qvsrServerDatabaseTasks.cpp; the work is in
  // qvsrServerRestructure.h). Each builds its task under the session lock,
  // then, outside it, starts the task's thread and waits up to 2,000 ms for
  // it to begin (qvStartServerTask); the caller owns the task. A task that
  // could not start is freed and its code answered.
  // Pack: 10024 for an empty name; 10501 on a read-only database; folder
  // event 16 [name] before, then database event 16; 10253 when the table
  // is open elsewhere.
  TqvErrorCode TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                         TqvAbstractTaskInfo*& aTask) override;
  // Restructure into aNewDictionary through aMapping (a
  // TqvBaseTableMapperDescriptor, or nullptr for a mapping by name): 9986
  // for a child part in the name or a mapping of another class; events 19.
  TqvErrorCode TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                TqvDataDictionary* aNewDictionary, platform::TObject* aMapping,
                                bool aAllowSystemTables, TqvAbstractTaskInfo*& aTask) override;
  // The restructure without frame and password, for the SQL engine, which
  // runs the task's Execute itself.
  TqvErrorCode InternalTableRestructure(std::u16string_view aTableName, TqvDataDictionary* aNewDictionary,
                                        platform::TObject* aMapping, TqvAbstractTaskInfo*& aTask);
  // Copy into aTargetDatabase: 9986 when it is no server database, 10760
  // when it belongs to another session, 15489 on the same folder, 10501
  // when it is read-only; database event 17.
  TqvErrorCode TableCopy(std::u16string_view aTableName, std::u16string_view aPassword,
                         TqvAbstractDatabase* aTargetDatabase, TqvAbstractTaskInfo*& aTask) override;
  // Index rebuild (qvsrServerRebuildIndex.h) of the index named aIndexName
  // (when not empty, 10022 when it is no identifier) or numbered
  // aIndexNumber: a child path may follow the table name; 10501 on a
  // read-only database; folder event 18 [name, index number] before, then
  // database event 18; 9997, 12289, 10253 as the preparation answers.
  TqvErrorCode TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                 std::u16string_view aIndexName, int32_t aIndexNumber,
                                 TqvAbstractTaskInfo*& aTask) override;

  // ---- Table recovery (qvsrServerRecover.cpp; the work is in
  // qvsrServerRecover.h), started like the tasks above.
  // 10024 for an empty name; 9986 for a child part in the name; 10501 on a
  // read-only database; database event 23 [name] before; 10253 when the
  // table is open elsewhere; the codes of creating "<name>_Recovered" and
  // "<name>_Failed", which replace tables of those names.
  TqvErrorCode TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                            TqvAbstractTaskInfo*& aTask) override;

 private:
  friend class TqvServerFolder;
  bool IsReadOnlyDatabase() const noexcept;
  void LinkToFolder();
  void UnlinkFromFolder() noexcept;
  // Frees the own tables (their cursors are gone).
  void FreeOwnTables() noexcept;
  // The own table of that name (under the list's padlock), or nullptr.
  TqvServerRootTable* FindOwnTable(std::u16string_view aName);
  // Closes an own table before it is replaced or removed: True when it
  // could close (its cursors closed on request) and nothing else uses it;
  // the caller then frees it.
  static bool CanCloseOwnTable(TqvServerRootTable* aTable);
  // The share rules against the cursors open on aTable: 0 or 10253.
  static TqvErrorCode CheckShareRules(TqvServerBaseTable* aTable, uint8_t aOpenMode, uint8_t aShareMode);
  // A new table cursor on aTable with the share and open modes.
  TqvErrorCode CreateTableCursor(TqvServerTableCursor*& aCursor, bool aCachingBlobs, uint8_t aShareMode,
                                 uint8_t aOpenMode, uint32_t aTimeout, TqvServerBaseTable* aTable);

  std::u16string fName;
  TqvServerFolder* fFolder;
  std::unique_ptr<TqvTableMapper, platform::TFreeObject> fTableList;
  std::unique_ptr<TqvBlobLinkHandler, platform::TFreeObject> fBlobLinkHandler;
  TqvServerDatabase* fPrevInFolder = nullptr;
  TqvServerDatabase* fNextInFolder = nullptr;
  bool fInFolder = false;
  uint8_t fOpenMode;
  uint8_t fShareMode;
  int64_t fChangedTablesMark = 0;
  // The LSN of every table GetChangedTables saw at its last success.
  using TSeenTables = std::map<std::u16string, int64_t, TqvBlobLinkHandler::TNameLess>;
  TSeenTables fSeenTables;
};

}  // namespace quill
