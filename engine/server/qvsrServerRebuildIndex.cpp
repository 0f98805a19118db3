/*
 * Drops the keys of one index and builds them again from the table's records, as a task that
 * reports progress and can be cancelled. qvPrepareTableRebuildIndex opens the table, settles which
 * index is meant and passes its user of the root table to the task; Execute then runs Rebuild and
 * hands the outcome to FinishRun. Rebuild uses two TRebuildTransaction objects in turn, which hide
 * whether the work runs in an engine transaction or in a level of a cursor's context. The mark has
 * to be committed before the build starts, because it must outlive a rollback of the build.
 */
#include "engine/server/qvsrServerRebuildIndex.h"

#include <algorithm>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerRestructure.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockAccess.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvBaseServerRebuildIndexTaskInfo, TqvServerTaskInfo)
QV_IMPLEMENT_CLASS(TqvServerRebuildIndexTaskInfo, TqvBaseServerRebuildIndexTaskInfo)

namespace {

constexpr uint32_t kRecordsPerStep = 100;
constexpr uint32_t kReportEvery = 10;

// The total for the progress reports. Without a record engine it is 0, and a negative count is
// raised to 0 so that the conversion to unsigned cannot wrap.
uint32_t RecordCount(TqvServerBaseTable* aTable, TqvBaseTransaction* aTransaction)
{
  int32_t count = 0;
  if (TqvBaseRecordEngine* engine = aTable->GetRecordEngine())
    engine->GetRecordCount(aTransaction, count);
  return uint32_t(std::max(count, 0));
}

// The depth of the context's transaction: its levels and nesting counts.
int32_t LevelDepth(TqvServerTransContext* aContext)
{
  // One is added so that 0 is left to mean "no transaction": a level whose GetDepth is 0 gives 1.
  TqvServerTransaction* transaction = aContext->GetTransaction();
  TqvBaseTransactionLevel* level = transaction ? transaction->GetCurrentLevel() : nullptr;
  return level ? level->GetDepth() + 1 : 0;
}

// One transaction of the rebuild holding the table exclusively: with a
// cursor a level of its transaction context under the cursor's write
// access, else a transaction of the engine itself. What is still open when
// it goes is rolled back.
class TRebuildTransaction {
 public:
  TRebuildTransaction(TqvServerTableCursor* aCursor, TqvServerRootTable* aRoot) : fCursor(aCursor), fRoot(aRoot) {}
  ~TRebuildTransaction() { Rollback(); }
  TRebuildTransaction(const TRebuildTransaction&) = delete;
  TRebuildTransaction& operator=(const TRebuildTransaction&) = delete;

  // Raises the code of a refused start or lock.
  void Start()
  {
    if (!fCursor) {
      fTransaction =
          platform::Create<TqvServerTransaction>(fRoot->GetEngine()->GetBufferManager(), nullptr, false, false);
      TqvServerTransactionLevelTableLink* link = nullptr;
      // The lock is taken on the root table, also when the index belongs to a child table.
      if (TqvErrorCode code = fTransaction->AcquireTableLink(fRoot, true, false, nullptr, link); code != qvErrNone) {
        Rollback();
        throw EqvServerEngineException(code);
      }
      return;
    }
    fContext = dynamic_cast<TqvServerTransContext*>(fCursor->GetDatabase()->GetTransContext());
    if (!fContext)
      throw EqvServerEngineException(qvErrNotSupported);
    // Taken before the new level starts, so that Rollback can tell whether that level is still
    // open: with 1 here, the started level makes it 2, and only a depth above 1 is rolled back.
    fOuterDepth = LevelDepth(fContext);
    if (TqvErrorCode code = fContext->InternalStartTransaction(false, false, true, false); code != qvErrNone)
      throw EqvServerEngineException(code);
    // Set only after the start succeeded; a refused start leaves it null, and the destructor then
    // has nothing to roll back.
    fTransaction = fContext->GetTransaction();
    if (TqvErrorCode code = fCursor->AcquireTableAccess(true, false); code != qvErrNone) {
      Rollback();
      throw EqvServerEngineException(code);
    }
  }
  // Raises a failed commit's code; a level the failure left open is rolled
  // back when this goes.
  void Commit()
  {
    if (!fContext) {
      // The pointer is cleared before the call, so a Commit that raises is not followed by a
      // Rollback on the same transaction. The cursor case below keeps the pointer until the commit
      // has succeeded, since its level may still be open.
      std::exchange(fTransaction, nullptr)->Commit();
      return;
    }
    if (TqvErrorCode code = fContext->InternalCommit(); code != qvErrNone)
      throw EqvServerEngineException(code);
    fTransaction = nullptr;
  }
  void Rollback() noexcept
  {
    if (!fTransaction)
      return;
    if (!fContext) {
      try {
        std::exchange(fTransaction, nullptr)->Rollback();
      } catch (...) {
        // The rollback frees the transaction also when it fails.
      }
      return;
    }
    fTransaction = nullptr;
    // The failure's own text stays the pending error.
    TqvErrorCode pending = qvErrNone;
    std::u16string text;
    EqvBaseException::GetPendingError(pending, text);
    // A failed commit may already have ended the level; without this test the rollback would hit
    // the session's own outer level.
    if (LevelDepth(fContext) > fOuterDepth)
      fContext->InternalRollback();
    EqvBaseException::StorePendingError(pending, text);
  }

  TqvBaseTransaction* Get() const noexcept { return fTransaction; }
  // The transaction records are read in: the engine's own holds the table
  // alone, so the committed records are all there are; a level of the
  // session also sees what the session wrote and has not committed.
  TqvBaseTransaction* Reader() const noexcept { return fContext ? fTransaction : nullptr; }

 private:
  TqvServerTableCursor* fCursor;
  TqvServerRootTable* fRoot;
  TqvServerTransContext* fContext = nullptr;
  TqvServerTransaction* fTransaction = nullptr;
  int32_t fOuterDepth = 0;
};

// The bulk-work option on the index's file for the length of the build.
class TBulkFileOption {
 public:
  explicit TBulkFileOption(TqvBaseFile* aFile) : fFile(aFile), fOld(aFile ? aFile->GetOptions() : foNone)
  {
    // Only a plain disk file: in-memory files keep their images anyway.
    if (fFile && fOld == foNone)
      fFile->SetOptions(foNoDeferredFlush);
  }
  ~TBulkFileOption()
  {
    if (fFile)
      fFile->SetOptions(fOld);
  }
  TBulkFileOption(const TBulkFileOption&) = delete;
  TBulkFileOption& operator=(const TBulkFileOption&) = delete;

 private:
  TqvBaseFile* fFile;
  TqvFileOptions fOld;
};

}  // namespace

// ---------------------------------------------------------------------------
// TqvBaseServerRebuildIndexTaskInfo

TqvBaseServerRebuildIndexTaskInfo::TqvBaseServerRebuildIndexTaskInfo(TqvAbstractSession* aSession,
                                                                     TqvServerBaseTable* aTable, int32_t aIndex)
    : TqvServerTaskInfo(aSession, 3, RecordCount(aTable, nullptr)), fTable(aTable), fIndex(aIndex)
{
}

// Counts in the cursor's current transaction, so that the total fits the records the build will
// read, including those the session has not committed.
TqvBaseServerRebuildIndexTaskInfo::TqvBaseServerRebuildIndexTaskInfo(TqvServerTableCursor* aCursor, int32_t aIndex)
    : TqvServerTaskInfo(aCursor->GetSession(), 3, RecordCount(aCursor->GetTable(), aCursor->GetCurrentTransaction())),
      fTable(aCursor->GetTable()),
      fIndex(aIndex),
      fCursor(aCursor)
{
}

void TqvBaseServerRebuildIndexTaskInfo::Execute()
{
  SetRunning(true);
  GetEvent().SignalEvent();
  uint32_t done = 0;
  uint32_t committed = 0;
  TqvErrorCode result = qvErrNone;
  try {
    result = Rebuild(done, committed);
  } catch (...) {
    // Turned into a code here so that FinishRun and SetRunning(false) are reached after a failure
    // too. The counts survive because Rebuild writes them through references: if the 250th record
    // is refused, 250 are done and 0 committed.
    result = qvConvertException(std::current_exception());
  }
  FinishRun(done, int32_t(committed), result);
  SetRunning(false);
}

TqvErrorCode TqvBaseServerRebuildIndexTaskInfo::Rebuild(uint32_t& aDone, uint32_t& aCommitted)
{
  TqvBaseIndicesEngine* indices = fTable->GetIndicesEngine();
  TqvBaseRecordEngine* records = fTable->GetRecordEngine();
  if (!indices || !records)
    return qvErrNotSupported;
  // fIndex must be a valid number for this table. qvPrepareTableRebuildIndex has checked it for
  // its tasks; whoever uses the cursor constructor has to pass a valid one.
  TqvBaseIndexEngine* index = indices->GetIndexEngine(fIndex);
  TqvServerRootTable* root = fTable->GetRoot();
  TqvAbstractSession* session = GetSession();

  // The mark, committed at once.
  try {
    // Declared before the transaction, so that a rollback by the destructor of mark still runs
    // inside the step.
    TqvTaskSessionStep step(session);
    TRebuildTransaction mark(fCursor, root);
    mark.Start();
    index->BeginRebuild(mark.Get());
    mark.Commit();
  } catch (...) {
    index->EndRebuild(nullptr, false);
    throw;
  }

  // The build.
  TqvErrorCode result = qvErrNone;
  // Declared outside the try block because the code after it asks whether the transaction is still
  // open.
  TRebuildTransaction build(fCursor, root);
  try {
    // Lasts to the end of the try block and so covers the commit; after a failure the old options
    // are back before the rollback below.
    TBulkFileOption bulk(index->GetBlockAccess() ? index->GetBlockAccess()->GetFile() : nullptr);
    {
      TqvTaskSessionStep step(session);
      build.Start();
      index->DropAllKeys(build.Get());
    }
    TqvBaseTransaction* transaction = build.Get();
    TqvBulkBuilderPtr builder = index->CreateBulkBuilder(transaction);
    const int32_t recordLength = fTable->GetDescriptor()->GetFieldsDescriptor()->GetRecordLength();
    // Takes the larger of the two lengths, and at least 1 byte, so neither a zero nor a negative
    // length reaches the size conversion.
    std::vector<uint8_t> record(size_t(std::max({records->GetRecordLength(), recordLength, 1})));
    TqvRefNr refNr = 0;
    // Each pass is one step, and the step ends between passes so that the session can do other
    // work. 250 records take three passes; 200 take three as well, the last one only finding the
    // end.
    for (bool atEnd = false; !atEnd && result == qvErrNone;) {
      TqvTaskSessionStep step(session);
      for (uint32_t i = 0; i < kRecordsPerStep; ++i) {
        // refNr is both the position to go on from and the answer: 0 starts at the first record
        // and comes back when there are no more. An empty table therefore ends at once and still
        // goes through Finish.
        records->GetNextRecord(build.Reader(), refNr, record.data(), refNr);
        if (refNr == 0) {
          atEnd = true;
          break;
        }
        ++aDone;
        result = builder->AddRecord(refNr, record.data(), transaction);
        if (result != qvErrNone)
          break;
        // A true answer from UpdateProgress asks for the rebuild to be cancelled.
        if (aDone % kReportEvery == 0 && UpdateProgress(aDone, int32_t(aCommitted), qvErrNone)) {
          result = qvErrUpdateAborted;
          break;
        }
      }
    }
    if (result == qvErrNone) {
      TqvTaskSessionStep step(session);
      result = builder->Finish(transaction);
      // Frees the builder before the commit ends the transaction it works in.
      builder.reset();
      // The last point at which a cancel is heeded. It also reports the remainder: with 95 records
      // the loop reported up to 90, and 95 is reported here.
      if (result == qvErrNone && UpdateProgress(aDone, int32_t(aCommitted), qvErrNone))
        result = qvErrUpdateAborted;
      if (result == qvErrNone) {
        // Clearing the mark and recording the collation belong to the same transaction as the new
        // keys, so they are committed or rolled back together with them.
        index->EndRebuild(transaction, true);
        indices->RecordCollation(transaction);
        build.Commit();
        aCommitted = aDone;
      }
    }
  } catch (...) {
    result = qvConvertException(std::current_exception());
  }
  // Still set after a refused record or a cancel; a completed commit has cleared it.
  if (build.Get()) {
    // The index stays marked: the first transaction's mark is what remains.
    index->EndRebuild(nullptr, false);
    build.Rollback();
  }
  return result;
}

// ---------------------------------------------------------------------------
// TqvServerRebuildIndexTaskInfo

TqvServerRebuildIndexTaskInfo::TqvServerRebuildIndexTaskInfo(TqvAbstractSession* aSession, TqvServerRootTable* aRoot,
                                                             TqvServerBaseTable* aTable, int32_t aIndex)
    : TqvBaseServerRebuildIndexTaskInfo(aSession, aTable, aIndex), fRoot(aRoot)
{
}

TqvServerRebuildIndexTaskInfo::~TqvServerRebuildIndexTaskInfo() = default;

void TqvServerRebuildIndexTaskInfo::BeforeDestruction()
{
  // The inherited call must come first: giving the table back while the thread still runs could
  // close it under Rebuild. The flag is cleared before the release so that the user is given back
  // once.
  TqvBaseServerRebuildIndexTaskInfo::BeforeDestruction();
  if (fHoldsRoot) {
    fHoldsRoot = false;
    qvReleaseTaskTable(fRoot);
  }
}

TqvErrorCode qvPrepareTableRebuildIndex(TqvAbstractSession* aSession, TqvServerFolder* aFolder,
                                        std::u16string_view aName, const platform::TStringList& aPasswords,
                                        std::u16string_view aIndexName, int32_t aIndexNumber,
                                        TqvServerRebuildIndexTaskInfo*& aTask)
{
  aTask = nullptr;
  // Only the first colon splits: "A:B:C" gives root "A" and child path "B:C". Without a colon the
  // whole name is the root and the child path is empty.
  const size_t colon = aName.find(u':');
  const std::u16string_view rootName = aName.substr(0, colon);
  const std::u16string_view childPath = colon == std::u16string_view::npos ? u"" : aName.substr(colon + 1);
  TqvServerRootTable* root = nullptr;
  if (TqvErrorCode code = qvOpenTableForTask(aFolder, rootName, aPasswords, root, true); code != qvErrNone)
    return code;
  TqvErrorCode code = qvErrNone;
  try {
    TqvServerBaseTable* table = nullptr;
    code = root->FindChild(childPath, table);
    TqvBaseIndicesEngine* indices = table ? table->GetIndicesEngine() : nullptr;
    if (code == qvErrNone && !indices)
      code = qvErrNoSuchIndex;
    int32_t number = aIndexNumber;
    // A name takes precedence over aIndexNumber; the range check below applies to both.
    if (code == qvErrNone && !aIndexName.empty()) {
      number = indices->GetIndicesDescriptor()->IndexOfIndex(aIndexName);
      if (number < 0)
        code = qvErrNoSuchIndex;
    }
    if (code == qvErrNone && (number < 0 || number >= indices->GetIndexEngineCount()))
      code = qvErrNoSuchIndex;
    if (code == qvErrNone) {
      const auto& keyClass =
          static_cast<const TqvKeyEngineClass&>(indices->GetIndexEngine(number)->GetKeyEngine()->ClassType());
      // A key class that leaves this function pointer null counts as rebuildable; only an answer
      // of false refuses the index.
      if (keyClass.CanRebuildFromRecords && !keyClass.CanRebuildFromRecords())
        code = qvErrNotSupported;
    }
    if (code == qvErrNone) {
      // From here the task owns the user of the root table, hence the return past the release
      // below.
      aTask = platform::Create<TqvServerRebuildIndexTaskInfo>(aSession, root, table, number);
      return qvErrNone;
    }
  } catch (...) {
    code = qvConvertException(std::current_exception());
  }
  // Reached by every failure after the table was opened; aTask is still null then.
  qvReleaseTaskTable(root);
  return code;
}

}  // namespace quill
