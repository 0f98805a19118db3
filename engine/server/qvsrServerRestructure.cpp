/*
 * Rebuilds a table by copying its records into a newly created target table and then, when both
 * lie in one folder, putting the target in the source's place. The prepare functions at the end
 * open the source, create the target and join the two in a container, which a task later runs. The
 * container copies the named streams, executes one node per mapped table, parent before children,
 * and flushes the target; its result then decides whether the target is kept or deleted. Each node
 * fills its table in a single transaction, through a pair of mapper cursors. The container holds a
 * user on both tables until they are released, and the nodes must be gone before the tables are
 * closed.
 */
#include "engine/server/qvsrServerRestructure.h"

#include <algorithm>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/mappers/qvsdRecordMapperEngineBase.h"
#include "engine/mappers/qvsdTableMapperDescriptor.h"
#include "engine/mappers/qvsrMapperCursor.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTableSwap.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "engine/storage/qvsrBaseFile.h"
#include "platform/Files.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerRestructureNode, TqvObject)
QV_IMPLEMENT_CLASS(TqvServerRestructureContainer, TqvObject)
QV_IMPLEMENT_CLASS(TqvServerRestructureTaskInfo, TqvServerTaskInfo)

namespace {

// Records per entry of the session lock, and between progress reports.
constexpr uint32_t kRestructureRecordsPerStep = 100;
// A full step of 100 records therefore makes ten reports, so a cancel is noticed within ten
// records and not only between steps.
constexpr uint32_t kRestructureReportEvery = 10;
// BLOBs are copied in pieces of this size.
constexpr int64_t kRestructureBlobChunk = 1 << 20;
// CopyStreams leaves out the source's stream of this name, so it never overwrites the target's
// own.
constexpr char16_t kRestructureDictionaryStream[] = u"DICT";


// The mapper engines' view of one table of a run: its engines, read
// without a transaction (the source) or changed in the run's transaction
// (the target). The target's view is also the rule cursor of the target's
// validations, as a table cursor is of its own: a CHECK that reads a BLOB
// or memo reads it from the record being written.
class TEngineMapperCursor final : public IqvMapperCursor, public IqvRuleCursor {
 public:
  // The source's view is made without session and database; rules and defaults are evaluated only
  // against the target's view, which gets both.
  TEngineMapperCursor(TqvServerBaseTable* aTable, TqvBaseTransaction* aTransaction,
                      TqvAbstractSession* aSession = nullptr, TqvAbstractDatabase* aDatabase = nullptr)
      : fTable(aTable), fTransaction(aTransaction), fSession(aSession), fDatabase(aDatabase)
  {
  }
  virtual ~TEngineMapperCursor() = default;

  // IqvRuleCursor: the record under check is always a new one.
  std::u16string GetSessionUserName() override { return fSession ? fSession->GetUserName() : std::u16string(); }
  TqvAbstractDatabase* GetRuleDatabase() override { return fDatabase; }
  TqvErrorCode RuleBlobGetLength(int32_t aField, bool, uint64_t aBlobNr, uint32_t& aLength) override
  {
    int64_t length = 0;
    const TqvErrorCode code = DoBlobGetLength(aField, aBlobNr, length);
    // The narrowing loses nothing, because DoBlobGetLength fills length from a 32-bit value. On an
    // error the rule sees 0 and not a stale length.
    aLength = code == qvErrNone ? uint32_t(length) : 0;
    return code;
  }
  TqvErrorCode RuleBlobRead(int32_t aField, bool, uint64_t aBlobNr, uint32_t aLength,
                            platform::TStream* aStream) override
  {
    return DoBlobRead(aField, aBlobNr, 0, aLength, aStream);
  }

  TqvBaseTableDescriptor* GetTableDescriptor() override { return fTable->GetDescriptor(); }
  TqvErrorCode DoGetAutoIncValue(uint32_t& aValue) override
  {
    TqvBaseAutoIncEngine* engine = fTable->GetAutoIncEngine();
    // A table without an auto-increment engine reads as 0 with success, while setting a value on
    // it is refused below.
    if (!engine) {
      aValue = 0;
      return qvErrNone;
    }
    return qvGuarded([&] { aValue = engine->GetValue(fTransaction); });
  }
  TqvErrorCode SetAutoIncValueUnchecked(uint32_t aValue) override
  {
    TqvBaseAutoIncEngine* engine = fTable->GetAutoIncEngine();
    if (!engine)
      return qvErrNotSupported;
    return qvGuarded([&] { engine->SetValue(fTransaction, aValue); });
  }
  // The defaults of unmapped fields see the same cursor as the
  // validations (the session's user name for a CURRENT_USER default).
  IqvRuleCursor* GetRuleCursor() override { return this; }

  TqvErrorCode DoBlobGetLength(int32_t, uint64_t aBlobNr, int64_t& aLength) override
  {
    // The engine can fail in two ways, by raising or by the code it returns. A raised error wins,
    // and aLength is written only when both are clean of errors.
    uint32_t length = 0;
    TqvErrorCode code = qvErrNone;
    const TqvErrorCode raised =
        qvGuarded([&] { code = Blobs()->GetBlobLength(fTransaction, length, {}, TqvBlobNr(aBlobNr)); });
    if (raised != qvErrNone)
      return raised;
    if (code == qvErrNone)
      aLength = length;
    return code;
  }
  TqvErrorCode DoBlobRead(int32_t, uint64_t aBlobNr, int64_t aOffset, int64_t aLength,
                          platform::TStream* aStream) override
  {
    if (aOffset < 0 || aLength < 0 || aOffset > UINT32_MAX)
      return qvErrInvalidParam;
    // Too large a length is capped, not refused: a request for 5 GiB from offset 0 is passed on as
    // 4294967295 bytes. Negative values and offsets beyond 32 bits have been turned away above.
    const uint32_t count = uint32_t(std::min<int64_t>(aLength, UINT32_MAX));
    TqvErrorCode code = qvErrNone;
    const TqvErrorCode raised = qvGuarded([&] {
      code = Blobs()->ReadBlob(fTransaction, uint32_t(aOffset), TqvBlobNr(aBlobNr), count, {}, aStream);
    });
    return raised != qvErrNone ? raised : code;
  }
  TqvErrorCode DoBlobCreate(int32_t, uint64_t& aBlobNr) override
  {
    TqvBlobNr nr = 0;
    const TqvErrorCode code = qvGuarded([&] { Blobs()->CreateBlob(fTransaction, nr); });
    // The caller's number stays untouched when no BLOB was created.
    if (code == qvErrNone)
      aBlobNr = nr;
    return code;
  }
  TqvErrorCode DoBlobWrite(int32_t, uint64_t aBlobNr, int64_t aOffset, const void* aData, int64_t aLength) override
  {
    // Unlike a read, a write is never shortened: the end of the data must fit in 32 bits. Offset
    // 4294967295 with length 1 ends at 4294967296 and is refused.
    if (aOffset < 0 || aLength < 0 || aOffset + aLength > UINT32_MAX)
      return qvErrInvalidParam;
    return qvGuarded(
        [&] { Blobs()->WriteBlob(fTransaction, uint32_t(aOffset), aData, uint32_t(aLength), TqvBlobNr(aBlobNr)); });
  }
  TqvErrorCode DoBlobFree(int32_t, uint64_t aBlobNr) override
  {
    return qvGuarded([&] { Blobs()->DeleteBlob(fTransaction, TqvBlobNr(aBlobNr)); });
  }
  TqvErrorCode DoBlobCopyFromCursor(IqvMapperCursor* aSourceCursor, int32_t aSourceFieldNo, int64_t aCount,
                                    uint64_t& aNewBlobNr, int32_t aTargetFieldNo, uint64_t aSourceBlobNr) override
  {
    // Only another engine cursor is accepted as source. The copy then goes through both cursors,
    // each with its own table and transaction, so reading does not depend on the target's
    // transaction.
    auto* source = dynamic_cast<TEngineMapperCursor*>(aSourceCursor);
    if (!source)
      return qvErrInvalidParam;
    int64_t length = 0;
    if (TqvErrorCode code = source->DoBlobGetLength(aSourceFieldNo, aSourceBlobNr, length); code != qvErrNone)
      return code;
    // A negative aCount means the whole BLOB; a count beyond its end is cut to its length.
    if (aCount >= 0)
      length = std::min(length, aCount);
    uint64_t created = 0;
    if (TqvErrorCode code = DoBlobCreate(aTargetFieldNo, created); code != qvErrNone)
      return code;
    platform::TMemoryStream piece;
    // A BLOB of 2.5 MiB is copied as pieces of 1, 1 and 0.5 MiB, so memory use stays bounded by
    // one piece. An empty BLOB skips the loop and yields a new, empty one.
    for (int64_t offset = 0; offset < length; offset += kRestructureBlobChunk) {
      const int64_t count = std::min(kRestructureBlobChunk, length - offset);
      // Emptied for each piece, since the size check below must measure this read alone.
      piece.SetSize(0);
      TqvErrorCode code = source->DoBlobRead(aSourceFieldNo, aSourceBlobNr, offset, count, &piece);
      // The length came from the same BLOB, so a short read means that its stored data do not
      // agree with its length.
      if (code == qvErrNone && piece.Size() != count)
        code = qvErrFileCorrupt;
      if (code == qvErrNone)
        code = DoBlobWrite(aTargetFieldNo, created, offset, piece.Memory(), count);
      if (code != qvErrNone) {
        // The half-written BLOB is freed again. The result of freeing it is ignored, so the caller
        // gets the error that stopped the copy.
        DoBlobFree(aTargetFieldNo, created);
        return code;
      }
    }
    aNewBlobNr = created;
    return qvErrNone;
  }

 private:
  // Raises when the table has no BLOB engine, so callers may use the result directly but must do
  // so inside qvGuarded, as the methods above do.
  TqvBaseBlobEngine* Blobs() const
  {
    TqvBaseBlobEngine* engine = fTable->GetBlobEngine();
    if (!engine)
      throw EqvServerEngineException(qvErrNotSupported);
    return engine;
  }

  // All four are borrowed and none is freed here. The table and the transaction must be alive
  // whenever a method that uses them is called.
  TqvServerBaseTable* fTable;
  TqvBaseTransaction* fTransaction;
  TqvAbstractSession* fSession;
  TqvAbstractDatabase* fDatabase;
};

TqvServerTransaction* NewTransaction(TqvServerRootTable* aTable)
{
  return platform::Create<TqvServerTransaction>(aTable->GetEngine()->GetBufferManager(), nullptr, false, false);
}

void AcquireExclusive(TqvServerTransaction* aTransaction, TqvServerRootTable* aTable)
{
  // A refused link is raised, not returned, so that the callers' catch blocks roll the new
  // transaction back.
  TqvServerTransactionLevelTableLink* link = nullptr;
  if (TqvErrorCode code = aTransaction->AcquireTableLink(aTable, true, false, nullptr, link); code != qvErrNone)
    throw EqvServerEngineException(code);
}

// Ends a transaction that is still open: rolled back; nothing raised.
void RollbackQuietly(TqvServerTransaction*& aTransaction) noexcept
{
  // A null pointer means the transaction has already ended or was never begun, which lets callers
  // run this without asking.
  if (!aTransaction)
    return;
  try {
    aTransaction->Rollback();
  } catch (...) {
    // The rollback frees the transaction also when it fails.
  }
  aTransaction = nullptr;
}

int32_t RestructureRecordCount(TqvServerBaseTable* aTable)
{
  // Stays 0 for a table without a record engine.
  int32_t count = 0;
  if (TqvBaseRecordEngine* engine = aTable->GetRecordEngine())
    engine->GetRecordCount(nullptr, count);
  return count;
}

// Frees an open disk table nobody uses; False when it stays.
bool CloseRoot(TqvServerRootTable* aTable) noexcept
{
  // The question is put while this call holds a user of its own, which is given back before the
  // count is tested; a user left after that is somebody else's and keeps the table open. Callers
  // hold the folder's table padlock. After True the pointer is dangling and must not be used
  // again.
  aTable->AddUser();
  const bool closable = aTable->CanClose(false, false, 1);
  aTable->RemoveUser();
  if (!closable || aTable->GetUsers() != 0)
    return false;
  aTable->Free();
  return true;
}

bool NeedsRecovery(TqvServerRootTable* aTable) noexcept
{
  // One file in need of recovery is enough to count for the whole table.
  for (int32_t i = 0; i < aTable->GetFileCount(); ++i)
    if (aTable->GetFile(i)->GetNeedsRecovery())
      return true;
  return false;
}

std::u16string FileExtension(TqvServerRootTable* aTable, TqvDataDictionary* aDictionary, int32_t aIndex)
{
  // The main file takes its extension from the engine; the others take theirs from the
  // dictionary's file descriptor with the same index.
  if (aIndex == 0)
    return aTable->GetEngine()->GetTableExtension();
  return aDictionary->GetFilesDescriptor()->GetFile(aIndex)->GetExtension();
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvServerRestructureNode

TqvServerRestructureNode::TqvServerRestructureNode(TqvServerRestructureContainer* aOwner, TqvServerBaseTable* aSource,
                                                   TqvServerBaseTable* aTarget,
                                                   TqvBaseRecordMapperDescriptor* aMapping)
    : fOwner(aOwner), fSource(aSource), fTarget(aTarget), fMapping(aMapping)
{
  // Without a mapping Execute copies nothing, so the node adds nothing to the task's total either.
  if (fMapping)
    fTotal = uint32_t(std::max(RestructureRecordCount(fSource), 0));
}

// Copies the whole table or nothing: one transaction spans all records, indexes and token indexes,
// and an error or cancel rolls it back. The session lock is entered anew for each step, so that it
// is free between steps of a long copy. Errors are collected in result, whether returned or
// raised, and raised once at the end.
void TqvServerRestructureNode::Execute()
{
  fCopied = 0;
  fCommitted = 0;
  if (!fMapping)
    return;
  TqvBaseRecordEngine* sourceRecords = fSource->GetRecordEngine();
  TqvBaseRecordEngine* targetRecords = fTarget->GetRecordEngine();
  if (!sourceRecords || !targetRecords)
    throw EqvServerEngineException(qvErrNotSupported);
  TqvFieldsDescriptor* sourceFields = fSource->GetDescriptor()->GetFieldsDescriptor();
  TqvFieldsDescriptor* targetFields = fTarget->GetDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> sourceRecord(size_t(sourceFields->GetRecordLength()));
  std::vector<uint8_t> targetRecord(size_t(targetFields->GetRecordLength()));
  TqvAbstractSession* session = fOwner->GetSession();

  TqvServerTransaction* transaction = nullptr;
  TqvErrorCode result = qvErrNone;
  try {
    {
      TqvTaskSessionStep step(session);
      transaction = NewTransaction(fTarget->GetRoot());
      AcquireExclusive(transaction, fTarget->GetRoot());
    }
    // Order of declaration matters here. Locals are destroyed in reverse, so the mapper, builder
    // and validations go before the cursors they were given, and all of them go before the
    // rollback behind the try block frees the transaction.
    TEngineMapperCursor sourceCursor(fSource, nullptr);
    TEngineMapperCursor targetCursor(fTarget, transaction, session, fOwner->GetRuleDatabase());
    TqvRecordMapperEnginePtr mapper =
        TqvBaseRecordMapperEngine::CreateForDescriptor(fMapping, &sourceCursor, &targetCursor);
    // Indexes are filled in bulk: the builder is told of each record in the loop and completes its
    // work in Finish. It stays empty when the target has no indices engine.
    TqvBulkBuilderPtr builder;
    if (TqvBaseIndicesEngine* indices = fTarget->GetIndicesEngine())
      builder = indices->CreateBulkBuilder(transaction);
    // The target's server-side rules, with the target's view as their
    // cursor; nullptr when it has none.
    std::unique_ptr<TqvValidationsHandler> validations =
        TqvValidationsHandler::CreateForFields(targetFields, 0, &targetCursor);
    mapper->BeforeMapping();
    // Zero serves both ends of the scan: passed in, it asks for the first record; handed back, it
    // says that there are no more. In between, each call gets the previous record's number and
    // replaces it with the next.
    TqvRefNr refNr = 0;
    bool atEnd = false;
    while (!atEnd && result == qvErrNone) {
      TqvTaskSessionStep step(session);
      for (uint32_t i = 0; i < kRestructureRecordsPerStep; ++i) {
        sourceRecords->GetNextRecord(nullptr, refNr, sourceRecord.data(), refNr);
        if (refNr == 0) {
          atEnd = true;
          break;
        }
        // Counted before mapping, so a record that fails is included in the progress figure. The
        // count is taken over as committed only when the whole table has succeeded.
        ++fCopied;
        // The buffer is reused, so without this a field that the mapping leaves alone could carry
        // the previous record's value into this one.
        targetFields->InitRecord(targetRecord.data());
        result = mapper->MapRecord(sourceRecord.data(), targetRecord.data());
        if (result != qvErrNone)
          break;
        // Rules are checked on the mapped record before it is stored. A single violation ends the
        // run, as bad records are not skipped.
        if (validations) {
          result = qvGuarded([&] { validations->Validate(nullptr, targetRecord.data()); });
          if (result != qvErrNone)
            break;
        }
        fTarget->InitRecRev(targetRecord.data());
        // The indexes must refer to the number the target gives the record, which need not be the
        // source's refNr.
        TqvRefNr newRefNr = 0;
        targetRecords->AddRecord(transaction, newRefNr, targetRecord.data());
        if (builder) {
          result = builder->AddRecord(newRefNr, targetRecord.data(), transaction);
          if (result != qvErrNone)
            break;
        }
        // A cancel becomes an error code, which ends both loops and skips the commit. Cancelled at
        // record 30, for instance, the table keeps none of the 30.
        if (fCopied % kRestructureReportEvery == 0 && fOwner->Report(fCopied, fCommitted)) {
          result = qvErrUpdateAborted;
          break;
        }
      }
    }
    if (result == qvErrNone) {
      TqvTaskSessionStep step(session);
      if (builder)
        result = builder->Finish(transaction);
      // The builder was given the transaction, so it goes before the commit frees it.
      builder.reset();
      // The target's token indexes, from its records once the bulk builder
      // has written its indices (a main-index token index is one of them).
      if (result == qvErrNone)
        if (TqvBaseFulltextTableEngine* fulltext = fTarget->GetFulltextEngine())
          result = qvGuarded([&] {
            // Only a root table has a stream engine to offer; a nested table passes nullptr.
            fulltext->Retokenize(transaction, targetRecords, fTarget->GetBlobEngine(),
                                 fTarget == fTarget->GetRoot() ? fTarget->GetRoot()->GetStreamEngine() : nullptr);
          });
      if (result == qvErrNone) {
        mapper->AfterMapping();
        // The commit frees the transaction, also when it fails.
        std::exchange(transaction, nullptr)->Commit();
        // Until here the reports carried 0 as committed, because a rollback could still have
        // undone everything.
        fCommitted = fCopied;
        // The counts are read without a transaction, hence after the commit. A difference is
        // treated as corruption; the error makes the container discard the target although its
        // records are committed.
        if (RestructureRecordCount(fSource) != RestructureRecordCount(fTarget))
          result = qvErrFileCorrupt;
      }
    }
  } catch (...) {
    // Kept as a code for now, so that the rollback and the last report still take place before it
    // is raised.
    result = qvConvertException(std::current_exception());
  }
  // Does nothing after a commit, even a failed one, since the pointer was cleared before Commit
  // was called.
  RollbackQuietly(transaction);
  // Reports the remainder as well: with 25 records the loop reports at 10 and 20, and this call
  // brings the 25. A cancel seen here counts too, but never hides an earlier error.
  if (fOwner->Report(fCopied, fCommitted) && result == qvErrNone)
    result = qvErrUpdateAborted;
  qvRaiseIfError(result);
}

// ---------------------------------------------------------------------------
// TqvServerRestructureContainer

TqvServerRestructureContainer::TqvServerRestructureContainer(TqvAbstractSession* aSession,
                                                             TqvServerRootTable* aSource,
                                                             TqvBaseTableMapperDescriptor* aMapping,
                                                             TqvServerRootTable* aTarget,
                                                             std::u16string_view aPassword)
    : fSession(aSession),
      fSource(aSource),
      fTarget(aTarget),
      fSourceFolder(aSource->GetFolder()),
      fTargetFolder(aTarget->GetFolder()),
      fPassword(aPassword),
      fSourceName(aSource->GetName()),
      fTargetName(aTarget->GetName())
{
  try {
    // A copy of the mapping is kept because the caller's may end before the task runs, as the one
    // PrepareTask builds by name does. The nodes point into this copy, so it must outlive them.
    fMapping.reset(aMapping->Clone());
    fNodes.emplace_back(
        platform::Create<TqvServerRestructureNode>(this, aSource, aTarget, fMapping->GetRecordMapper()));
    // Only disk tables have their files marked here, with their present options kept; FlushTarget,
    // which writes the blocks out at the end, makes the same distinction.
    if (aTarget->GetKind() == qvTableKindFiles)
      for (int32_t i = 0; i < aTarget->GetFileCount(); ++i) {
        TqvBaseFile* file = aTarget->GetFile(i);
        file->SetOptions(file->GetOptions() | foNoDeferredFlush);
      }
    AddChildNodes(fMapping.get(), u"", u"");
  } catch (...) {
    // The users stay with the caller.
    fHoldsSource = fHoldsTarget = false;
    throw;
  }
}

TqvServerRestructureContainer::~TqvServerRestructureContainer()
{
  // A target user still held at this point means that Finish never ran, as it gives that user up
  // on each of its paths. The target is then incomplete and is deleted.
  fNodes.clear();
  if (fHoldsTarget)
    DeleteTarget();
  ReleaseTables();
}

void TqvServerRestructureContainer::AddChildNodes(TqvBaseTableMapperDescriptor* aMapping,
                                                  const std::u16string& aSourcePath,
                                                  const std::u16string& aTargetPath)
{
  // Walks the nested tables depth first, so a parent's node precedes its children's. Names are
  // joined with colons: child Notes below Items has the source path "Items:Notes".
  for (int32_t i = 0; i < aMapping->GetTableCount(); ++i) {
    TqvBaseTableMapperDescriptor* child = aMapping->GetTable(i);
    const std::u16string sourcePath = aSourcePath.empty() ? child->GetName() : aSourcePath + u":" + child->GetName();
    // An empty name is handled as ".". A top-level child Items without a map-to name gets the
    // target path "Items:.", while the map-to name "Lines" is used as it stands.
    std::u16string mapTo = child->GetMapToName();
    if (mapTo.empty())
      mapTo.push_back(u'.');
    // A map-to name beginning with "." is relative to the source's path,
    // any other names a child of the target root.
    const std::u16string targetPath = mapTo.front() == u'.' ? sourcePath + u":" + mapTo : mapTo;
    TqvServerBaseTable* source = nullptr;
    TqvServerBaseTable* target = nullptr;
    if (TqvErrorCode code = fSource->FindChild(sourcePath, source); code != qvErrNone)
      throw EqvServerEngineException(code);
    if (TqvErrorCode code = fTarget->FindChild(targetPath, target); code != qvErrNone)
      throw EqvServerEngineException(code);
    fNodes.push_back(decltype(fNodes)::value_type(platform::Create<TqvServerRestructureNode>(this, source, target, child->GetRecordMapper())));
    AddChildNodes(child, sourcePath, targetPath);
  }
}

uint32_t TqvServerRestructureContainer::GetTotal() const
{
  // Added up in 64 bits and then capped: two tables of 3000000000 records would otherwise wrap
  // round, and are given as 4294967295.
  uint64_t total = 0;
  for (const auto& node : fNodes)
    total += node->GetTotal();
  return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

bool TqvServerRestructureContainer::Report(uint32_t aCopied, uint32_t aCommitted)
{
  // True asks the node to stop. Without an owning task there is nobody to cancel, so the copy runs
  // on.
  if (!fOwner)
    return false;
  // The node's own counts are added to those of the finished nodes: 20 records into the second
  // table after a first of 500 is shown as 520.
  return fOwner->UpdateProgress(fBaseRead + aCopied, int32_t(fBaseWritten + aCommitted), qvErrNone);
}

void TqvServerRestructureContainer::CopyStreams()
{
  TqvBaseStreamEngine* source = fSource->GetStreamEngine();
  TqvBaseStreamEngine* target = fTarget->GetStreamEngine();
  // Both tables need a stream engine; if either has none, there is nothing to copy and that is no
  // error.
  if (!source || !target)
    return;
  platform::TStringList names;
  qvRaiseIfError(source->GetStreamNames(nullptr, names));
  TqvServerTransaction* transaction = nullptr;
  try {
    TqvTaskSessionStep step(fSession);
    for (int32_t i = 0; i < names.Count(); ++i) {
      const std::u16string name = names[i];
      if (platform::SameText(name, kRestructureDictionaryStream))
        continue;
      // The transaction is begun at the first stream that is really copied, so a table with only
      // the dictionary stream locks nothing. All streams then share it and arrive together or not
      // at all.
      if (!transaction) {
        transaction = NewTransaction(fTarget);
        AcquireExclusive(transaction, fTarget);
      }
      platform::TMemoryStream stream;
      qvRaiseIfError(source->ReadStream(nullptr, name, &stream));
      // Reading has moved the stream's position, and writing is to begin at the first byte.
      stream.Seek(0, platform::TSeekOrigin::soBeginning);
      qvRaiseIfError(target->WriteStream(transaction, name, &stream));
    }
    if (transaction)
      std::exchange(transaction, nullptr)->Commit();
  } catch (...) {
    RollbackQuietly(transaction);
    throw;
  }
}

void TqvServerRestructureContainer::FlushTarget()
{
  if (fTarget->GetKind() != qvTableKindFiles)
    return;
  for (int32_t i = 0; i < fTarget->GetFileCount(); ++i)
    fTarget->GetFile(i)->FlushBlocks(true);
}

TqvErrorCode TqvServerRestructureContainer::Execute()
{
  // An error from any part skips the rest and becomes the code by which Finish keeps or discards
  // the target. The flush is included, so a target that could not be written out never replaces
  // the source.
  TqvErrorCode result = qvGuarded([&] {
    CopyStreams();
    for (auto& node : fNodes) {
      node->Execute();
      // The bases move on only when a node is done, because Report adds a running node's counts
      // itself and would count them twice.
      fBaseRead += node->GetCopied();
      fBaseWritten += node->GetCommitted();
    }
    FlushTarget();
  });
  // The last moment a cancel still counts.
  if (result == qvErrNone && fOwner && fOwner->IsCancelRequested())
    result = qvErrUpdateAborted;
  // The nodes point to the tables, which Finish may close and free.
  fNodes.clear();
  return Finish(result);
}

void TqvServerRestructureContainer::ReleaseTables() noexcept
{
  if (fHoldsSource) {
    // The task opened a disk table for itself (exclusively for a pack or
    // restructure): it is closed again unless somebody else uses it.
    TqvPadlockGuard guard(fSourceFolder->TablePadlock());
    // The mark was set only for a pack or restructure, where both folders are the same. A copy
    // merely adds a user to its source, so there is no mark of its own to clear.
    if (fSourceFolder == fTargetFolder)
      fSource->SetHeldByTask(false);
    fSource->RemoveUser();
    fHoldsSource = false;
    if (fSource->GetKind() == qvTableKindFiles)
      CloseRoot(fSource);
  }
  // The target only loses its user here and is not closed; for a copy Finish then calls
  // CloseInactiveTables.
  if (fHoldsTarget) {
    fTarget->RemoveUser();
    fHoldsTarget = false;
  }
}

void TqvServerRestructureContainer::DeleteTarget() noexcept
{
  // Clearing the flag also keeps a later ReleaseTables from touching fTarget, which may be freed
  // below. Hence this is called first wherever both are needed.
  if (fHoldsTarget) {
    fTarget->RemoveUser();
    fHoldsTarget = false;
  }
  // A commit that failed half-way leaves its journal naming the target's
  // files: they stay for the folder's next recovery, which needs them.
  if (NeedsRecovery(fTarget)) {
    TqvPadlockGuard guard(fTargetFolder->TablePadlock());
    CloseRoot(fTarget);
    return;
  }
  fTargetFolder->TableDelete(fTargetName, qvPasswordListOf(fPassword), 0);
}

TqvErrorCode TqvServerRestructureContainer::Finish(TqvErrorCode aResult)
{
  if (fSourceFolder != fTargetFolder) {
    // A copy: the target stays where it is, closed once nothing uses it.
    if (aResult != qvErrNone)
      DeleteTarget();
    ReleaseTables();
    fTargetFolder->CloseInactiveTables();
    return aResult;
  }
  TqvServerFolder* folder = fSourceFolder;
  // Held until the return, swap included, so that nobody who takes the padlock finds the source's
  // name missing between two renames. The methods called from here take the same padlock again, so
  // it must allow nested entry by one thread.
  TqvPadlockGuard guard(folder->TablePadlock());
  if (aResult != qvErrNone) {
    DeleteTarget();
    ReleaseTables();
    return aResult;
  }
  // Files are exchanged only when the folder and both tables are on disk; in other cases the
  // folder renames the tables themselves.
  const bool onDisk = !folder->IsInMemory() && fSource->GetKind() == qvTableKindFiles &&
                      fTarget->GetKind() == qvTableKindFiles;
  return onDisk ? SwapOnDisk(folder) : SwapInMemory(folder);
}

TqvErrorCode TqvServerRestructureContainer::SwapOnDisk(TqvServerFolder* aFolder)
{
  TqvTableSwap swap;
  swap.Folder = platform::IncludeTrailingPathDelimiter(aFolder->GetPath());
  swap.SourceName = platform::ExtractFileName(fSource->GetFileName());
  std::u16string backupName;
  // Nothing has been renamed yet, so on failure dropping the target restores the former state.
  if (TqvErrorCode code = aFolder->UniqueTableName(fSourceName + u"_Backup", backupName); code != qvErrNone) {
    DeleteTarget();
    ReleaseTables();
    return code;
  }
  // Entries by extension: the source's files (main file first), then the
  // target's files of extensions the source has none of.
  TqvDataDictionary* sourceDictionary = fSource->GetDictionary();
  TqvDataDictionary* targetDictionary = fTarget->GetDictionary();
  const std::u16string sourceBase = swap.SourceName;
  const std::u16string targetBase = platform::ExtractFileName(fTarget->GetFileName());
  std::vector<std::u16string> sourceExtensions, targetExtensions;
  // The names and extensions are gathered while the tables are open, because CloseRoot frees them.
  // Afterwards only these strings and the container's own copies are used.
  for (int32_t i = 0; i < fSource->GetFileCount(); ++i)
    sourceExtensions.push_back(FileExtension(fSource, sourceDictionary, i));
  for (int32_t i = 0; i < fTarget->GetFileCount(); ++i)
    targetExtensions.push_back(FileExtension(fTarget, targetDictionary, i));
  auto has = [](const std::vector<std::u16string>& aList, const std::u16string& aExtension) {
    return std::any_of(aList.begin(), aList.end(),
                       [&](const std::u16string& e) { return platform::SameText(e, aExtension); });
  };
  // The four lists run in parallel, one index per extension. If the source has files A and B and
  // the target A and C, the entries are A with both flags, B with the source flag alone and C with
  // the target flag alone.
  auto add = [&](const std::u16string& aExtension) {
    swap.Source.push_back(JoinFileExt(sourceBase, aExtension));
    swap.Backup.push_back(JoinFileExt(backupName, aExtension));
    swap.Target.push_back(JoinFileExt(targetBase, aExtension));
    uint8_t flags = 0;
    if (has(sourceExtensions, aExtension))
      flags |= qvSwapHasSource;
    if (has(targetExtensions, aExtension))
      flags |= qvSwapHasTarget;
    swap.Flags.push_back(flags);
  };
  for (const std::u16string& extension : sourceExtensions)
    add(extension);
  for (const std::u16string& extension : targetExtensions)
    if (!has(sourceExtensions, extension))
      add(extension);
  // Both tables are closed before their files change names.
  fTarget->RemoveUser();
  fHoldsTarget = false;
  fSource->SetHeldByTask(false);
  fSource->RemoveUser();
  fHoldsSource = false;
  // No file has changed its name yet. If either table stays open, the target is deleted by name
  // and the source keeps its files as they were.
  if (!CloseRoot(fTarget) || !CloseRoot(fSource)) {
    aFolder->TableDelete(fTargetName, qvPasswordListOf(fPassword), 0);
    return qvErrNeedExclAccess;
  }
  // The code also when the new table is in place but its backup or the
  // intent file could not be deleted: the change is made, and the caller
  // learns that the folder holds leftovers (removed when the folder opens
  // next or before the next task on the table).
  bool swapped = false;
  return qvSwapTableFiles(swap, swapped);
}

TqvErrorCode TqvServerRestructureContainer::SwapInMemory(TqvServerFolder* aFolder)
{
  // Gives up both users before the tables are renamed; from here on the tables are addressed by
  // name only.
  ReleaseTables();
  const platform::TStringList passwords = qvPasswordListOf(fPassword);
  std::u16string backupName;
  TqvErrorCode code = aFolder->UniqueTableName(fSourceName + u"_Backup", backupName);
  // The exchange takes three steps: Orders becomes the backup, the target becomes Orders, the
  // backup is deleted. If this first one fails, the source still has its name and only the target
  // must go.
  if (code == qvErrNone)
    code = aFolder->TableRename(fSourceName, backupName, 0, passwords);
  if (code != qvErrNone) {
    aFolder->TableDelete(fTargetName, passwords, 0);
    return code;
  }
  code = aFolder->TableRename(fTargetName, fSourceName, 0, passwords);
  if (code != qvErrNone) {
    // The source gets its name back; the target goes.
    aFolder->TableRename(backupName, fSourceName, 0, passwords);
    aFolder->TableDelete(fTargetName, passwords, 0);
    return code;
  }
  // The old table is kept until the new one bears its name, since until then the exchange may have
  // to be undone.
  aFolder->TableDelete(backupName, passwords, 0);
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// TqvServerRestructureTaskInfo

TqvServerRestructureTaskInfo::TqvServerRestructureTaskInfo(TqvAbstractSession* aSession,
                                                           TqvServerRestructureContainer* aContainer)
    : TqvServerTaskInfo(aSession, 3, aContainer->GetTotal()), fContainer(aContainer)
{
  // Links the two both ways: the task runs the container, and the container's progress and cancel
  // checks go to the task.
  aContainer->SetOwner(this);
}

TqvServerRestructureTaskInfo::~TqvServerRestructureTaskInfo() = default;

void TqvServerRestructureTaskInfo::Execute()
{
  // The running state is set before the event, so a thread woken by it finds the task started.
  // Likewise the result is stored by FinishRun before the state is cleared, so whoever sees the
  // task stopped can read it.
  SetRunning(true);
  GetEvent().SignalEvent();
  const TqvErrorCode result = fContainer->Execute();
  FinishRun(fContainer->GetBaseRead(), int32_t(fContainer->GetBaseWritten()), result);
  SetRunning(false);
}

// ---------------------------------------------------------------------------
// Preparing the tasks

TqvErrorCode qvOpenTableForTask(TqvServerFolder* aFolder, std::u16string_view aName,
                                const platform::TStringList& aPasswords, TqvServerRootTable*& aTable,
                                bool aWritable)
{
  // On success the table comes back with one user and the task mark, which qvReleaseTaskTable
  // takes off again; on failure aTable stays null and there is nothing to give back.
  aTable = nullptr;
  return qvGuarded([&] {
    TqvPadlockGuard guard(aFolder->TablePadlock());
    if (TqvServerRootTable* open = aFolder->FindTable(aName)) {
      // A pack or restructure replaces the table, so a single user or open cursor is enough to
      // refuse it.
      if (open->GetUsers() != 0 || open->FirstCursor())
        throw EqvServerEngineException(qvErrNeedExclAccess);
      if (open->GetKind() != qvTableKindFiles) {
        open->AddUser();
        open->SetHeldByTask(true);
        aTable = open;
        return;
      }
      // A disk table nobody uses is opened again for the task alone.
      if (!CloseRoot(open))
        throw EqvServerEngineException(qvErrNeedExclAccess);
    }
    // A table in memory exists only while it is open, so one that was not found above is not there
    // at all.
    if (aFolder->IsInMemory())
      throw EqvServerEngineException(qvErrNoSuchTable);
    // A swap whose cleaning up failed left its backup and intent file
    // behind: they go before the next task on the table begins, which
    // would otherwise write its own intent file over that one.
    qvRaiseIfError(qvResolveTableSwap(aFolder->GetPath(), aName));
    // Read-only unless the task writes it: nothing of a pack's source
    // changes until the swap.
    auto* table = platform::Create<TqvServerRootTable>(aFolder, qvTableKindFiles, uint8_t(0),
                                                       uint8_t(aWritable ? 2 : 0), aName);
    if (TqvErrorCode code = table->OpenFiles(aPasswords, 0, 0); code != qvErrNone) {
      table->Free();
      throw EqvServerEngineException(code);
    }
    table->AddUser();
    table->SetHeldByTask(true);
    aTable = table;
  });
}

void qvReleaseTaskTable(TqvServerRootTable* aTable) noexcept
{
  // Fetched first, because CloseRoot may free the table while the guard still needs the folder's
  // padlock.
  TqvServerFolder* folder = aTable->GetFolder();
  TqvPadlockGuard guard(folder->TablePadlock());
  aTable->SetHeldByTask(false);
  aTable->RemoveUser();
  if (aTable->GetKind() == qvTableKindFiles)
    CloseRoot(aTable);
}

namespace {

void ReleaseSource(TqvServerRootTable* aSource) noexcept
{
  qvReleaseTaskTable(aSource);
}

// Makes the target and the task over an opened source (whose user it
// takes over on success and gives back on failure).
TqvErrorCode PrepareTask(TqvAbstractSession* aSession, TqvServerRootTable* aSource, TqvServerFolder* aTargetFolder,
                         std::u16string_view aTargetBase, bool aUnique, TqvDataDictionary* aDictionary,
                         TqvBaseTableMapperDescriptor* aMapping, TqvServerRestructureTaskInfo*& aTask)
{
  aTask = nullptr;
  const std::u16string password = aSource->GetPassword();
  TqvServerRootTable* target = nullptr;
  std::u16string targetName(aTargetBase);
  TqvErrorCode code = qvGuarded([&] {
    // The padlock covers both choosing the name and creating the table, so that nobody who takes
    // it can claim the name in between.
    TqvPadlockGuard guard(aTargetFolder->TablePadlock());
    // A pack or restructure needs only some free working name, as the target is renamed later. A
    // copy must get exactly the given name and is refused if it exists; here qvErrNone from
    // TableExists means that it does.
    if (aUnique)
      qvRaiseIfError(aTargetFolder->UniqueTableName(aTargetBase, targetName));
    else if (aTargetFolder->TableExists(targetName) == qvErrNone)
      throw EqvServerEngineException(qvErrTableExists);
    qvRaiseIfError(
        aTargetFolder->CreateRootTable(targetName, password, target, aSource->GetKind(), aDictionary, 0));
    target->AddUser();
  });
  if (code != qvErrNone) {
    ReleaseSource(aSource);
    return code;
  }
  std::unique_ptr<TqvTableMapperDescriptor> byName;
  TqvServerRestructureContainer* container = nullptr;
  code = qvGuarded([&] {
    // Pack and copy bring no mapping, and a restructure need not; fields are then matched by name.
    // The descriptor ends with this function, which is enough as the container clones it.
    if (!aMapping) {
      byName.reset(platform::Create<TqvTableMapperDescriptor>());
      byName->MapByName(aSource->GetDictionary(), target->GetDictionary(), dlaFail);
      aMapping = byName.get();
    }
    container = platform::Create<TqvServerRestructureContainer>(aSession, aSource, aMapping, target, password);
  });
  // Once the container exists it holds both users, so a later failure is undone by freeing it and
  // not by the steps further below.
  if (code == qvErrNone) {
    code = qvGuarded([&] { aTask = platform::Create<TqvServerRestructureTaskInfo>(aSession, container); });
    if (code != qvErrNone)
      container->Free();  // deletes the target, lets the source go
    return code;
  }
  // Reached only when no container was made: the users are still held here and must be given back
  // one by one.
  target->RemoveUser();
  aTargetFolder->TableDelete(targetName, qvPasswordListOf(password), 0);
  ReleaseSource(aSource);
  return code;
}

}  // namespace

TqvErrorCode qvPrepareTablePack(TqvAbstractSession* aSession, TqvServerFolder* aFolder, std::u16string_view aName,
                                const platform::TStringList& aPasswords, TqvServerRestructureTaskInfo*& aTask)
{
  aTask = nullptr;
  TqvServerRootTable* source = nullptr;
  if (TqvErrorCode code = qvOpenTableForTask(aFolder, aName, aPasswords, source); code != qvErrNone)
    return code;
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  TqvErrorCode code = qvGuarded([&] {
    // Works on a copy of the dictionary, because ValidateAndUpgrade may change it and the source
    // is still described by its own.
    dictionary->Assign(source->GetDictionary());
    dictionary->ValidateAndUpgrade(true);
  });
  if (code != qvErrNone) {
    ReleaseSource(source);
    return code;
  }
  return PrepareTask(aSession, source, aFolder, u"_PACK", true, dictionary.get(), nullptr, aTask);
}

TqvErrorCode qvPrepareTableRestructure(TqvAbstractSession* aSession, TqvServerFolder* aFolder,
                                       std::u16string_view aName, const platform::TStringList& aPasswords,
                                       TqvDataDictionary* aNewDictionary, TqvBaseTableMapperDescriptor* aMapping,
                                       TqvServerRestructureTaskInfo*& aTask)
{
  aTask = nullptr;
  // A colon would name a nested table, but only a root table can be exchanged. Checked before
  // anything is opened, so that there is nothing to undo.
  if (!aNewDictionary || aName.find(u':') != std::u16string_view::npos)
    return qvErrInvalidParam;
  TqvServerRootTable* source = nullptr;
  if (TqvErrorCode code = qvOpenTableForTask(aFolder, aName, aPasswords, source); code != qvErrNone)
    return code;
  return PrepareTask(aSession, source, aFolder, u"_REST", true, aNewDictionary, aMapping, aTask);
}

TqvErrorCode qvPrepareTableCopy(TqvAbstractSession* aSession, TqvServerFolder* aFolder,
                                TqvServerFolder* aTargetFolder, std::u16string_view aName,
                                const platform::TStringList& aPasswords, TqvServerRestructureTaskInfo*& aTask)
{
  aTask = nullptr;
  // Finish tells a copy from a pack or restructure by the folders alone. Within one folder it
  // would put the copy in the source's place.
  if (aFolder == aTargetFolder)
    return qvErrSameTable;
  TqvServerRootTable* source = nullptr;
  TqvErrorCode code = qvGuarded([&] {
    TqvPadlockGuard guard(aFolder->TablePadlock());
    // A copy leaves its source as it is, so an open table is used even when it has other users;
    // the added user keeps it from being closed during the run.
    if (TqvServerRootTable* open = aFolder->FindTable(aName)) {
      open->AddUser();
      source = open;
      return;
    }
    if (aFolder->IsInMemory())
      throw EqvServerEngineException(qvErrNoSuchTable);
    auto* table = platform::Create<TqvServerRootTable>(aFolder, qvTableKindFiles, uint8_t(1), uint8_t(0), aName);
    if (TqvErrorCode opened = table->OpenFiles(aPasswords, 0, 0); opened != qvErrNone) {
      table->Free();
      throw EqvServerEngineException(opened);
    }
    table->AddUser();
    source = table;
  });
  if (code != qvErrNone)
    return code;
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  code = qvGuarded([&] {
    dictionary->AssignStructure(source->GetDictionary());
    dictionary->ValidateAndUpgrade(true);
  });
  if (code != qvErrNone) {
    ReleaseSource(source);
    return code;
  }
  // The target takes the source's own name, and with False for aUnique a table of that name in the
  // target folder makes the copy fail with qvErrTableExists.
  return PrepareTask(aSession, source, aTargetFolder, source->GetName(), false, dictionary.get(), nullptr, aTask);
}

}  // namespace quill
