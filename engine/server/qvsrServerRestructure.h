// Restructure, pack and table copy: one background task copies every record
// of a table (and of its mapped child tables) into a new table, converting
// the records through a table mapping (engine/mappers), and then puts the
// copy in the table's place (pack, restructure) or leaves it in another
// folder (copy).
//
// The work runs on the tables' own engines: the source is read through its
// record engine in storage order without a transaction (the task holds the
// table exclusively), each target record is added through the target's
// record engine, its keys are gathered by one bulk key builder of the
// target's indices and written before the commit, and the named streams
// (all but "DICT") are copied. The target's files stay out of the
// background flush thread; after the commit they are written through and
// synced, and only then does the swap begin. The swap is crash-safe on
// disk (qvsrServerTableSwap.h) and never deletes the only copy in memory
// either (source renamed to "<name>_Backup", target renamed to the name,
// backup deleted; a failed rename gives the source its name back).
//
// A failed or cancelled run deletes the target and leaves the source as it
// was. A run whose swap put the new table in place but could not delete
// the backup or the intent file answers that failure's code (15393) with
// the table changed; the leftovers go when the folder opens next or before
// the next task on the table. A cancel once the swap began is too late; the task reports what
// happened. The task takes its session's lock for each step of at most 100
// records (qvsrServerTasks.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/qvsrServerSession.h"
#include "engine/storage/qvsrDataDictionary.h"

namespace quill {

class TqvAbstractDatabase;
class TqvAbstractSession;
class TqvBaseRecordMapperDescriptor;
class TqvBaseTableMapperDescriptor;
class TqvServerBaseTable;
class TqvServerFolder;
class TqvServerRestructureContainer;
class TqvServerRestructureTaskInfo;
class TqvServerRootTable;

// One table of a run: a source table (the root or a child) copied into its
// target table with the record mapping of its table mapping (nullptr: there
// is nothing to copy).
class TqvServerRestructureNode : public TqvObject {
  QV_CLASS(TqvServerRestructureNode)
 public:
  // The total is the source's record count when there is a mapping.
  TqvServerRestructureNode(TqvServerRestructureContainer* aOwner, TqvServerBaseTable* aSource,
                           TqvServerBaseTable* aTarget, TqvBaseRecordMapperDescriptor* aMapping);

  // Copies every record in its own transaction (committed at the end,
  // rolled back on failure); raises the failure's code: the mapping's,
  // a validation's, 9729 for a key violation, 8962 when the record counts
  // of source and target differ at the end, 13062 when cancelled.
  void Execute();

  TqvServerBaseTable* GetSource() const noexcept { return fSource; }
  TqvServerBaseTable* GetTarget() const noexcept { return fTarget; }
  uint32_t GetTotal() const noexcept { return fTotal; }
  uint32_t GetCopied() const noexcept { return fCopied; }
  uint32_t GetCommitted() const noexcept { return fCommitted; }

 private:
  TqvServerRestructureContainer* fOwner;
  TqvServerBaseTable* fSource;
  TqvServerBaseTable* fTarget;
  TqvBaseRecordMapperDescriptor* fMapping;
  uint32_t fTotal = 0;
  uint32_t fCopied = 0;
  uint32_t fCommitted = 0;
};

// The tables and the mapping of one run. It holds one user of the source
// and of the target root table until it lets them go (at the end of its
// Execute or when it is freed); a target it still holds then is deleted.
class TqvServerRestructureContainer : public TqvObject {
  QV_CLASS(TqvServerRestructureContainer)
 public:
  // Takes over one user of aSource and of aTarget (the caller added them).
  // Copies aMapping; makes the first node for the roots and one node per
  // child mapping, depth first (a child that either side lacks raises
  // 10024). Disk files of the target get the no-deferred-flush option. On
  // failure the users stay with the caller.
  TqvServerRestructureContainer(TqvAbstractSession* aSession, TqvServerRootTable* aSource,
                                TqvBaseTableMapperDescriptor* aMapping, TqvServerRootTable* aTarget,
                                std::u16string_view aPassword);
  ~TqvServerRestructureContainer() override;

  // The task that runs the container (progress and cancel).
  void SetOwner(TqvServerTaskInfo* aOwner) noexcept { fOwner = aOwner; }
  TqvServerTaskInfo* GetOwner() const noexcept { return fOwner; }
  TqvAbstractSession* GetSession() const noexcept { return fSession; }
  // The database the target's rules run their statements in (the CHECK
  // constraints that validate each record, as they do on an insert
  // through a cursor of that database); nullptr: none. It must outlive
  // the run.
  TqvAbstractDatabase* GetRuleDatabase() const noexcept { return fRuleDatabase; }
  void SetRuleDatabase(TqvAbstractDatabase* aDatabase) noexcept { fRuleDatabase = aDatabase; }
  // The sum of the nodes' totals.
  uint32_t GetTotal() const;
  int32_t GetNodeCount() const noexcept { return int32_t(fNodes.size()); }

  // Streams, nodes, then the swap (same folder) or the target left in its
  // folder (copy); see the top. Answers 0 or the code; never raises.
  TqvErrorCode Execute();
  // A progress report of the current node (its copied and committed
  // records on top of the finished nodes'); True when the task was
  // cancelled.
  bool Report(uint32_t aCopied, uint32_t aCommitted);
  uint32_t GetBaseRead() const noexcept { return fBaseRead; }
  uint32_t GetBaseWritten() const noexcept { return fBaseWritten; }

 private:
  void AddChildNodes(TqvBaseTableMapperDescriptor* aMapping, const std::u16string& aSourcePath,
                     const std::u16string& aTargetPath);
  void CopyStreams();
  // Writes the target's files through to the disk.
  void FlushTarget();
  // Lets go of both tables: the target is deleted on failure, swapped in
  // on success (same folder) or left closed (copy). Answers the result.
  TqvErrorCode Finish(TqvErrorCode aResult);
  TqvErrorCode SwapOnDisk(TqvServerFolder* aFolder);
  TqvErrorCode SwapInMemory(TqvServerFolder* aFolder);
  // Deletes the target table (it is let go first).
  void DeleteTarget() noexcept;
  void ReleaseTables() noexcept;

  TqvServerTaskInfo* fOwner = nullptr;
  TqvAbstractSession* fSession;
  TqvAbstractDatabase* fRuleDatabase = nullptr;
  TqvServerRootTable* fSource;
  TqvServerRootTable* fTarget;
  TqvServerFolder* fSourceFolder;
  TqvServerFolder* fTargetFolder;
  bool fHoldsSource = true;
  bool fHoldsTarget = true;
  std::u16string fPassword;
  std::u16string fSourceName;
  std::u16string fTargetName;
  std::unique_ptr<TqvBaseTableMapperDescriptor> fMapping;
  std::vector<std::unique_ptr<TqvServerRestructureNode, platform::TFreeObject>> fNodes;
  uint32_t fBaseRead = 0;
  uint32_t fBaseWritten = 0;
};

// The task of a pack, restructure or copy: owns its container.
class TqvServerRestructureTaskInfo : public TqvServerTaskInfo {
  QV_CLASS(TqvServerRestructureTaskInfo)
 public:
  // Takes over aContainer (whose owner it becomes); the total is the
  // container's.
  TqvServerRestructureTaskInfo(TqvAbstractSession* aSession, TqvServerRestructureContainer* aContainer);
  ~TqvServerRestructureTaskInfo() override;

  void Execute() override;
  TqvServerRestructureContainer* GetContainer() const noexcept { return fContainer.get(); }

 private:
  std::unique_ptr<TqvServerRestructureContainer, platform::TFreeObject> fContainer;
};

// The source table of a task, opened for the task alone (for writing with
// aWritable): 10253 when it is open elsewhere (users or cursors), 10024
// when there is none. On success the table has one user more, which the
// caller owns and gives back with qvReleaseTaskTable.
TqvErrorCode qvOpenTableForTask(TqvServerFolder* aFolder, std::u16string_view aName,
                                const platform::TStringList& aPasswords, TqvServerRootTable*& aTable,
                                bool aWritable = false);
// Gives back a user of qvOpenTableForTask: a disk table is closed unless
// somebody else uses it.
void qvReleaseTaskTable(TqvServerRootTable* aTable) noexcept;

// The tasks ready to start (not yet started); every created table is made
// with the kind of the source and its password. On failure the temporary
// table is deleted again and aTask is nullptr.
// Pack: a target "_PACK" (or "_PACK1", ...) with a copy of the source's
// dictionary, mapped by name.
TqvErrorCode qvPrepareTablePack(TqvAbstractSession* aSession, TqvServerFolder* aFolder, std::u16string_view aName,
                                const platform::TStringList& aPasswords, TqvServerRestructureTaskInfo*& aTask);
// Restructure: a target "_REST" (or "_REST1", ...) with aNewDictionary,
// filled through aMapping (MapByName of the two dictionaries when nullptr).
TqvErrorCode qvPrepareTableRestructure(TqvAbstractSession* aSession, TqvServerFolder* aFolder,
                                       std::u16string_view aName, const platform::TStringList& aPasswords,
                                       TqvDataDictionary* aNewDictionary, TqvBaseTableMapperDescriptor* aMapping,
                                       TqvServerRestructureTaskInfo*& aTask);
// Copy: a table of the source's name in aTargetFolder with the source's
// structure (fields, locale and child tables; variable-length records
// without indices), mapped by name. The source is shared with other users
// of it (a table nobody has open is opened for reading by others too).
TqvErrorCode qvPrepareTableCopy(TqvAbstractSession* aSession, TqvServerFolder* aFolder,
                                TqvServerFolder* aTargetFolder, std::u16string_view aName,
                                const platform::TStringList& aPasswords, TqvServerRestructureTaskInfo*& aTask);

}  // namespace quill
