// Table recovery as a server task: the raw blocks of a damaged table's
// files are read one by one, every record found in a block of one of the
// table's record engines is copied into a new table "<name>_Recovered"
// (same dictionary, indices included) or, when that fails (a key
// violation, a validation, a BLOB that cannot be read), into a second new
// table "<name>_Failed" (same fields, variable-length records, no indices)
// with the BLOBs that could not be copied set NULL. The damaged table is
// only read.
//
// Which blocks are read: each table of the source (the root and every
// child table) has a record engine that stamps its owner ID into every
// block it owns, in the file of its record descriptor. The container keeps
// for each file of the source an ID map (owner ID -> node); the files that
// some node lives in are scanned, block 0 to the last, and a block whose
// owner ID is in the map goes to that node's record engine, which hands
// over every record stored in the image. Owner IDs come from damaged
// blocks, so an ID outside the map (negative or too large) is no node.
//
// Transactions: one transaction of the engine holds both new tables
// exclusively for the whole run. Every record gets a nested level (and
// every BLOB copy one more), so a record that fails leaves nothing behind
// before it goes to the failed table. Records go in without their tokens;
// after the scan the full-text token indexes of both new tables are made
// from their records in a level of their own, which also records the
// current character-data versions (over the version record copied with
// the named streams). The outer transaction is committed
// at the end also after a failed or cancelled scan, so what was salvaged
// stays; the task then reports the scan's failure (13062 when cancelled,
// 15509 when the scan stopped without a code, or the failing record's
// code), never 0. Only a clean scan reports the commit's result.
//
// The run has a deadline of 24 hours of its own, takes its session's lock
// for each block (qvsrServerTasks.h), reports progress after every block
// (done: blocks read; second count: blocks that could be read), and is
// cancelled, then joined, when its session or engine is torn down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/qvsrServerSession.h"

namespace quill::platform {
class TStringList;
}

namespace quill {

class TqvBaseFile;
class TqvBaseTransaction;
class TqvServerBaseTable;
class TqvServerFolder;
class TqvServerRecoverContainer;
class TqvServerRootTable;
class TqvServerTransaction;
class TqvValidationsHandler;

// One table of a recovery: a source table (the root or a child) and the
// tables of the same path in the recovered and the failed table.
class TqvServerRecoverNode : public TqvObject {
  QV_CLASS(TqvServerRecoverNode)
 public:
  // Raises 9986 when the record layouts of the three tables differ.
  TqvServerRecoverNode(TqvServerRecoverContainer* aOwner, TqvServerBaseTable* aSource,
                       TqvServerBaseTable* aRecovered, TqvServerBaseTable* aFailed);
  ~TqvServerRecoverNode() override;

  // Hands every record of the raw block image to RecoverRecord; answers 0
  // or the code that stopped it (an exception becomes its code).
  TqvErrorCode ScanBlock(TqvServerTransaction* aTransaction, const uint8_t* aImage, uint32_t aBlockNumber);

  int32_t GetOwnerId() const noexcept { return fOwnerId; }
  int32_t GetFileNumber() const noexcept { return fFileNumber; }
  TqvServerBaseTable* GetSource() const noexcept { return fSource; }
  // Records stored in the recovered and in the failed table so far
  // (including those of a final commit that failed).
  uint32_t GetRecovered() const noexcept { return fRecoveredCount; }
  uint32_t GetFailed() const noexcept { return fFailedCount; }
  // Makes the token indexes of the recovered and the failed table from
  // their records (the scan adds records without tokens) and records the
  // current character-data versions with them; raises the failure.
  void Retokenize(TqvServerTransaction* aTransaction);

 private:
  // One record image of the source layout: into the recovered table, else
  // into the failed table, in a level of its own. 0 or the code.
  TqvErrorCode RecoverRecord(TqvServerTransaction* aTransaction, const uint8_t* aImage);
  // Copies the BLOBs of aRecord (non-NULL BLOB fields of the list) into
  // aTarget, each in a level of its own, giving the record the new BLOB
  // numbers. A BLOB that cannot be copied is set NULL; with aStopAtFailure
  // the copying ends there. True when every BLOB was copied.
  bool CopyBlobs(TqvServerTransaction* aTransaction, TqvServerBaseTable* aTarget, uint8_t* aRecord,
                 bool aStopAtFailure);
  void CopyBlob(TqvBaseTransaction* aTransaction, TqvServerBaseTable* aTarget, uint64_t aSourceBlob,
                uint64_t& aNewBlob);
  // Adds aRecord to aTarget with its keys (with aValidate after the
  // recovered table's rules); raises the failure.
  void InsertInto(TqvBaseTransaction* aTransaction, TqvServerBaseTable* aTarget, uint8_t* aRecord, bool aValidate);

  TqvServerRecoverContainer* fOwner;
  TqvServerBaseTable* fSource;
  TqvServerBaseTable* fRecovered;
  TqvServerBaseTable* fFailed;
  std::vector<int32_t> fBlobFields;
  // The server-side rules of the recovered table; nullptr when it has none.
  std::unique_ptr<TqvValidationsHandler> fValidations;
  int32_t fOwnerId = 0;
  int32_t fFileNumber = 0;
  std::vector<uint8_t> fImage;
  std::vector<uint8_t> fRecord;
  uint32_t fRecoveredCount = 0;
  uint32_t fFailedCount = 0;
};

// The tables of one recovery: it holds one user of the source root and of
// both new root tables until it lets them go (at the end of its Execute or
// when it is freed).
class TqvServerRecoverContainer : public TqvObject {
  QV_CLASS(TqvServerRecoverContainer)
 public:
  // Takes over one user of each table (the caller added them). Makes a
  // node for the roots and one per child table, depth first (a child the
  // new tables lack raises 10024), the ID maps and the list of files to
  // scan; gives the new tables the source's auto-increment value (12289
  // ignored). The new tables' disk files get the no-deferred-flush option.
  // On failure the users stay with the caller.
  TqvServerRecoverContainer(TqvAbstractSession* aSession, TqvServerRootTable* aSource,
                            TqvServerRootTable* aRecovered, TqvServerRootTable* aFailed,
                            std::u16string_view aPassword);
  ~TqvServerRecoverContainer() override;

  void SetOwner(TqvServerTaskInfo* aOwner) noexcept { fOwner = aOwner; }
  TqvAbstractSession* GetSession() const noexcept { return fSession; }
  // The blocks of the files to scan.
  uint32_t GetTotal() const;
  int32_t GetNodeCount() const noexcept { return int32_t(fNodes.size()); }
  TqvServerRecoverNode* GetNode(int32_t aIndex) const { return fNodes.at(size_t(aIndex)).get(); }
  // The node that owns blocks of owner aOwnerId in file aFileNumber;
  // nullptr for any other pair, including out-of-range numbers.
  TqvServerRecoverNode* FindNode(int32_t aFileNumber, int64_t aOwnerId) const noexcept;

  // Streams, the scan and the final commit (see the top); then the tables
  // are let go. Answers the task's result; never raises.
  TqvErrorCode Execute();
  uint32_t GetBlocksRead() const noexcept { return fBaseRead + fRead; }
  uint32_t GetBlocksReadable() const noexcept { return fBaseReadable + fReadable; }

 private:
  void AddChildNodes(TqvServerBaseTable* aSource, const std::u16string& aPath);
  void CopyStreams() noexcept;
  // The scan of every file to scan; 0 or the code that stopped it.
  TqvErrorCode Scan(TqvServerTransaction* aTransaction);
  // One block of file aFileNumber: 0 to go on, else the code that stops.
  TqvErrorCode BlockStep(TqvServerTransaction* aTransaction, int32_t aFileNumber, uint32_t aBlockNumber,
                         const uint8_t* aData);
  void FlushTargets() noexcept;
  void ReleaseTables() noexcept;

  TqvServerTaskInfo* fOwner = nullptr;
  TqvAbstractSession* fSession;
  TqvServerRootTable* fSource;
  TqvServerRootTable* fRecovered;
  TqvServerRootTable* fFailed;
  TqvServerFolder* fFolder;
  bool fHoldsTables = true;
  std::u16string fPassword;
  std::vector<std::unique_ptr<TqvServerRecoverNode, platform::TFreeObject>> fNodes;
  // By file number of the source root: by owner ID, the node (or nullptr).
  std::vector<std::vector<TqvServerRecoverNode*>> fIdMap;
  // By file number: the file when some node lives in it, else nullptr.
  std::vector<TqvBaseFile*> fFilesToScan;
  uint32_t fBaseRead = 0;
  uint32_t fBaseReadable = 0;
  uint32_t fRead = 0;
  uint32_t fReadable = 0;
};

// The task of a recovery: owns its container.
class TqvServerRecoverTaskInfo : public TqvServerTaskInfo {
  QV_CLASS(TqvServerRecoverTaskInfo)
 public:
  // Takes over aContainer (whose owner it becomes); the total is the
  // container's block count.
  TqvServerRecoverTaskInfo(TqvAbstractSession* aSession, TqvServerRecoverContainer* aContainer);
  ~TqvServerRecoverTaskInfo() override;

  void Execute() override;
  bool CancelAtTeardown() const override { return true; }
  TqvServerRecoverContainer* GetContainer() const noexcept { return fContainer.get(); }

 private:
  std::unique_ptr<TqvServerRecoverContainer, platform::TFreeObject> fContainer;
};

// The recovery of table aName of aFolder, ready to start: 9986 for a child
// part in the name, 10253 when the table is open elsewhere, the codes of
// opening the source and of creating "<name>_Recovered" and
// "<name>_Failed" (tables of those names are replaced; the tables created
// are deleted again on failure). Both new tables have the source's kind
// and password.
TqvErrorCode qvPrepareTableRecover(TqvAbstractSession* aSession, TqvServerFolder* aFolder, std::u16string_view aName,
                                   const platform::TStringList& aPasswords, TqvServerRecoverTaskInfo*& aTask);

}  // namespace quill
