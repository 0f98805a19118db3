// The in-process database (TqvServerDatabase): one open database of a
// session on one folder. A session makes it (DatabaseOpen); it links itself
// into its folder's database list, and the first database of a folder on
// disk replays or discards the journals a crash left there (through the
// configured journal class's Recover) before anything uses the folder. Its
// options are asked of the folder first. The table, cursor and statement
// operations are not part of this unit yet: they answer 12289.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/server/qvsdServerEngine.h"

namespace quill {

class TqvServerFolder;
class TqvServerSession;
class TqvTableMapper;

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

  TqvServerFolder* GetFolder() const noexcept { return fFolder; }
  const std::u16string& GetName() const noexcept { return fName; }
  uint8_t GetOpenMode() const noexcept { return fOpenMode; }
  uint8_t GetShareMode() const noexcept { return fShareMode; }
  TqvTableMapper& GetTableList() const noexcept { return *fTableList; }
  int64_t GetChangedTablesMark() const noexcept { return fChangedTablesMark; }
  // Neighbours in the folder's database list (under its database padlock).
  TqvServerDatabase* NextInFolder() const noexcept { return fNextInFolder; }

  TqvErrorCode TableCreate(bool, std::u16string_view, std::u16string_view, TqvDataDictionary*, uint8_t,
                           bool) override;
  TqvErrorCode TableAddIndex(std::u16string_view, std::u16string_view, TqvIndexDescriptor*, bool) override;
  TqvErrorCode TableDropIndex(std::u16string_view, std::u16string_view, std::u16string_view, int32_t) override;
  TqvErrorCode TableRename(std::u16string_view, std::u16string_view, std::u16string_view) override;
  TqvErrorCode TableRecover(std::u16string_view, std::u16string_view, TqvAbstractTaskInfo*&) override;
  TqvErrorCode TableDelete(std::u16string_view, std::u16string_view) override;
  TqvErrorCode TableEmpty(std::u16string_view, std::u16string_view) override;
  TqvErrorCode TableChangePassword(std::u16string_view, std::u16string_view, std::u16string_view) override;
  TqvErrorCode TableExists(std::u16string_view, std::u16string_view, bool&, bool) override;
  TqvErrorCode TableGetDictionary(std::u16string_view, std::u16string_view, TqvDataDictionary*) override;
  TqvErrorCode TableGetList(platform::TStringList&) override;
  TqvErrorCode TableGetAutoIncValue(std::u16string_view, std::u16string_view, int64_t&) override;
  TqvErrorCode GetChangedTables(platform::TStringList&) override;
  TqvErrorCode CursorOpen(TqvAbstractCursor*&, std::u16string_view, std::u16string_view, uint8_t, uint8_t, uint32_t,
                          bool) override;
  TqvErrorCode StatementAlloc(TqvAbstractStatement*&, uint32_t) override;
  TqvErrorCode StatementExecDirect(uint32_t, uint8_t, const TqvWideString&, platform::TStream*, TqvSqlParamList*,
                                   platform::TStream*, TqvAbstractCursor*&, uint8_t, platform::TStream*,
                                   platform::TStream*, int32_t&) override;
  TqvErrorCode GetFreeDiskSpace(int64_t&) override;
  // The folder's path; no frame.
  TqvErrorCode GetPath(std::u16string& aPath) override;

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

 private:
  friend class TqvServerFolder;
  bool IsReadOnlyDatabase() const noexcept;
  void LinkToFolder();
  void UnlinkFromFolder() noexcept;

  std::u16string fName;
  TqvServerFolder* fFolder;
  std::unique_ptr<TqvTableMapper, platform::TFreeObject> fTableList;
  TqvServerDatabase* fPrevInFolder = nullptr;
  TqvServerDatabase* fNextInFolder = nullptr;
  bool fInFolder = false;
  uint8_t fOpenMode;
  uint8_t fShareMode;
  int64_t fChangedTablesMark = 0;
};

}  // namespace quill
