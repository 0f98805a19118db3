/*
 * Salvages the records of a damaged table into two new tables, as a task that runs apart from the
 * call that asks for it. TableRecover checks the request, has the source opened, the new tables
 * created and a container built around all three, and then starts the task. The container copies
 * the named streams, reads the source's files block by block and passes each block by its owner ID
 * to the node of one source table. That node tries each record first in the recovered table, then
 * in the failed one. Everything after the streams shares one transaction, committed at the end;
 * nodes hold bare table pointers, so they go before the tables are released.
 */
#include "engine/server/qvsrServerRecover.h"

#include <algorithm>
#include <utility>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/server/fulltext/qvsrFulltextEngineBase.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerRestructure.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerRecoverNode, TqvObject)
QV_IMPLEMENT_CLASS(TqvServerRecoverContainer, TqvObject)
QV_IMPLEMENT_CLASS(TqvServerRecoverTaskInfo, TqvServerTaskInfo)

namespace {

// A recovery may read a large file block by block: its own deadline.
constexpr uint32_t kRecoverDeadlineMs = 86'400'000;
// BLOBs are copied in pieces of this size.
constexpr uint32_t kBlobChunk = 1 << 20;
constexpr char16_t kDictionaryStream[] = u"DICT";
// No owner ID of a sound file comes near this; a larger one read from a
// damaged block is no node's, and the map never grows that far.
constexpr int32_t kMaxMappedOwnerId = 1 << 20;


// Ends the current level of a transaction quietly (the transaction frees
// itself with its last level).
void RollbackLevel(TqvServerTransaction* aTransaction) noexcept
{
  try {
    aTransaction->Rollback();
  } catch (...) {
    // A rollback ends its level also when it fails.
  }
}

// Ends a transaction at its outermost level. Commit refuses a transaction
// that can no longer commit (one of its writes failed, or its level is
// corrupted) and leaves it open: such a one is rolled back instead, so that
// it ends either way, and its code is raised.
void EndOutermost(TqvServerTransaction* aTransaction)
{
  // The code is read before the rollback because the outermost rollback frees the transaction, so
  // aTransaction must not be touched after it. Callers give up their own pointer before calling.
  if (const TqvErrorCode code = aTransaction->GetStatusCode(); code != qvErrNone) {
    RollbackLevel(aTransaction);
    throw EqvServerEngineException(code);
  }
  aTransaction->Commit();
}

// Ends the level that StartLevel opened at aDepth: committed into the level
// below when aCommit and aCode is 0, else rolled back; a commit that is
// refused (the level stays) rolls it back too. Answers 0 when the level
// was committed, else aCode or the commit's code.
TqvErrorCode EndLevel(TqvServerTransaction* aTransaction, int32_t aDepth, TqvErrorCode aCode) noexcept
{
  // Worked case: the level opened at depth 3 meets a refused commit and is still current at depth
  // 3, so it is rolled back and the commit's code is answered. With aCode already set, no commit
  // is tried.
  if (aCode == qvErrNone) {
    aCode = qvGuarded([&] { aTransaction->Commit(); });
    if (aCode == qvErrNone)
      return qvErrNone;
    TqvBaseTransactionLevel* level = aTransaction->GetCurrentLevel();
    // Another depth, or no level at all, means the level ended although its commit failed. A
    // rollback now would undo the enclosing level, and with it records that were already stored.
    if (!level || level->GetDepth() != aDepth)
      return aCode;
  }
  RollbackLevel(aTransaction);
  return aCode;
}

// A table without a record descriptor counts as living in file 0.
int32_t RecordFileNumber(TqvServerBaseTable* aTable)
{
  TqvBaseRecordDescriptor* descriptor = aTable->GetDescriptor()->GetRecordDescriptor();
  return descriptor ? descriptor->GetFileNumber() : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvServerRecoverNode

TqvServerRecoverNode::~TqvServerRecoverNode() = default;

TqvServerRecoverNode::TqvServerRecoverNode(TqvServerRecoverContainer* aOwner, TqvServerBaseTable* aSource,
                                           TqvServerBaseTable* aRecovered, TqvServerBaseTable* aFailed)
    : fOwner(aOwner), fSource(aSource), fRecovered(aRecovered), fFailed(aFailed)
{
  TqvFieldsDescriptor* sourceFields = aSource->GetDescriptor()->GetFieldsDescriptor();
  std::vector<int32_t> failedBlobs;
  // Compatible layouts let one raw record image serve all three tables without conversion. The
  // call also fills fBlobFields, the fields whose BLOB numbers must be replaced in each copied
  // record; that one list serves both targets, so failedBlobs is dropped.
  if (!sourceFields->IsRecordCompatible(aRecovered->GetDescriptor()->GetFieldsDescriptor(), &fBlobFields) ||
      !sourceFields->IsRecordCompatible(aFailed->GetDescriptor()->GetFieldsDescriptor(), &failedBlobs))
    throw EqvServerEngineException(qvErrInvalidParam);
  TqvBaseRecordEngine* records = aSource->GetRecordEngine();
  if (!records || !aRecovered->GetRecordEngine() || !aFailed->GetRecordEngine())
    throw EqvServerEngineException(qvErrNotSupported);
  // The rules come from the recovered table and are applied only to records going there;
  // InsertInto skips them for the failed table, so a record that breaks a rule still has a place
  // to go.
  fValidations = TqvValidationsHandler::CreateForFields(aRecovered->GetDescriptor()->GetFieldsDescriptor(), 0, nullptr);
  fOwnerId = records->GetBlockOwnerID();
  fFileNumber = RecordFileNumber(aSource);
  // RecoverRecord copies exactly this many bytes out of each record it is handed. The larger
  // length wins, so 120 and 128 give 128, and the 1 keeps the buffers from being empty.
  const size_t length = size_t(std::max({sourceFields->GetRecordLength(), records->GetRecordLength(), 1}));
  fImage.resize(length);
  fRecord.resize(length);
  // The new tables count on from the source's auto-increment value; an
  // engine that cannot (12289) is passed over.
  TqvBaseAutoIncEngine* sourceAutoInc = aSource->GetAutoIncEngine();
  if (!sourceAutoInc)
    return;
  uint32_t value = 0;
  // This code carries on into the loop: if the read fails, no target is written, and the first
  // failing write ends the loop as well.
  TqvErrorCode code = qvGuarded([&] { value = sourceAutoInc->GetValue(nullptr); });
  for (TqvServerBaseTable* target : {aRecovered, aFailed}) {
    TqvBaseAutoIncEngine* engine = target->GetAutoIncEngine();
    if (code != qvErrNone || !engine)
      break;
    TqvServerRootTable* root = target->GetRoot();
    // Declared outside the guarded call so that a failure before the commit can still be rolled
    // back below. The exchange clears it just before the commit, so a transaction that has already
    // ended is not rolled back again.
    TqvServerTransaction* transaction = nullptr;
    code = qvGuarded([&] {
      transaction =
          platform::Create<TqvServerTransaction>(root->GetEngine()->GetBufferManager(), nullptr, false, false);
      TqvServerTransactionLevelTableLink* link = nullptr;
      // The link is taken on the root even when the value belongs to a child table.
      qvRaiseIfError(transaction->AcquireTableLink(root, true, false, nullptr, link));
      engine->SetValue(transaction, value);
      // The outermost commit ends the transaction, also when it fails.
      EndOutermost(std::exchange(transaction, nullptr));
    });
    if (transaction)
      RollbackLevel(transaction);
  }
  if (code != qvErrNone && code != qvErrNotSupported)
    throw EqvServerEngineException(code);
}

TqvErrorCode TqvServerRecoverNode::ScanBlock(TqvServerTransaction* aTransaction, const uint8_t* aImage,
                                             uint32_t aBlockNumber)
{
  // A stop can show itself in two ways: result holds the code of a record that could be stored in
  // neither table, raised holds an exception from the record engine itself. The record's code goes
  // first because it names the cause of the stop.
  TqvErrorCode result = qvErrNone;
  const TqvErrorCode raised = qvGuarded([&] {
    uint8_t* image = fImage.data();
    fSource->GetRecordEngine()->ScanBlockRecords(
        aImage, aBlockNumber, nullptr,
        [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
          // The source's reference number is ignored, as AddRecord numbers the record anew in its
          // target. A nonzero answer ends the walk through the block.
          result = RecoverRecord(aTransaction, aRecord);
          return result == qvErrNone ? 0 : 1;
        },
        &image);
  });
  return result != qvErrNone ? result : raised;
}

TqvErrorCode TqvServerRecoverNode::RecoverRecord(TqvServerTransaction* aTransaction, const uint8_t* aImage)
{
  const size_t length = fRecord.size();
  // The record's level.
  int32_t depth = aTransaction->StartLevel()->GetDepth();
  TqvErrorCode result = qvGuarded([&] {
    std::copy(aImage, aImage + length, fRecord.begin());
    // One BLOB that cannot be copied is enough to turn the record away from the recovered table,
    // so that table gets no record with a BLOB set NULL by the copying.
    if (!CopyBlobs(aTransaction, fRecovered, fRecord.data(), true))
      throw EqvServerEngineException(qvErrRecoveryFailed);
    InsertInto(aTransaction, fRecovered, fRecord.data(), true);
  });
  // Ending this level with a failure also removes the BLOBs already copied for the record, though
  // their own levels were committed, since those were committed only into this one.
  if (EndLevel(aTransaction, depth, result) == qvErrNone) {
    ++fRecoveredCount;
    return qvErrNone;
  }
  // Into the failed table, with what BLOBs can be copied.
  depth = aTransaction->StartLevel()->GetDepth();
  result = qvGuarded([&] {
    // The image is taken afresh because the first attempt may have changed the buffer. If source
    // BLOB 57 became BLOB 3 in the recovered table before a key violation, the buffer now says 3,
    // and copying from the source under that number would fetch the wrong BLOB or none.
    std::copy(aImage, aImage + length, fRecord.begin());
    // The answer is ignored on purpose: fields whose BLOB was lost are already NULL, and the rest
    // of the record is still worth keeping.
    CopyBlobs(aTransaction, fFailed, fRecord.data(), false);
    InsertInto(aTransaction, fFailed, fRecord.data(), false);
  });
  // A failure here is not swallowed: it goes up through ScanBlock and BlockStep and ends the whole
  // scan, as the record has no third place to go.
  result = EndLevel(aTransaction, depth, result);
  if (result == qvErrNone)
    ++fFailedCount;
  return result;
}

bool TqvServerRecoverNode::CopyBlobs(TqvServerTransaction* aTransaction, TqvServerBaseTable* aTarget,
                                     uint8_t* aRecord, bool aStopAtFailure)
{
  TqvFieldsDescriptor* fields = aTarget->GetDescriptor()->GetFieldsDescriptor();
  bool all = true;
  for (int32_t field : fBlobFields) {
    uint8_t data[16] = {};
    bool isNull = true;
    fields->GetRecordFieldData(field, aRecord, data, isNull);
    if (isNull)
      continue;
    // A BLOB field of the record holds just the 64-bit number of its BLOB; the contents lie in the
    // table's BLOB engine.
    const auto sourceBlob = static_cast<uint64_t>(qvLoadInt64(data));
    uint64_t newBlob = 0;
    // The level of its own lets a BLOB that breaks off halfway vanish from the target while those
    // copied before it stay.
    const int32_t depth = aTransaction->StartLevel()->GetDepth();
    TqvErrorCode code = qvGuarded([&] { CopyBlob(aTransaction, aTarget, sourceBlob, newBlob); });
    code = EndLevel(aTransaction, depth, code);
    if (code == qvErrNone) {
      // The record takes the new number only after the BLOB's level was committed, so it does not
      // point to a BLOB that was rolled back.
      qvStoreInt64(data, static_cast<int64_t>(newBlob));
      fields->SetRecordFieldData(field, aRecord, data);
      continue;
    }
    fields->SetRecordFieldNull(field, aRecord, true);
    all = false;
    if (aStopAtFailure)
      break;
  }
  return all;
}

void TqvServerRecoverNode::CopyBlob(TqvBaseTransaction* aTransaction, TqvServerBaseTable* aTarget,
                                    uint64_t aSourceBlob, uint64_t& aNewBlob)
{
  TqvBaseBlobEngine* source = fSource->GetBlobEngine();
  TqvBaseBlobEngine* target = aTarget->GetBlobEngine();
  if (!source || !target)
    throw EqvServerEngineException(qvErrNotSupported);
  uint32_t length = 0;
  // The source is read with a null transaction, here and in the loop; only the target's writes
  // belong to aTransaction.
  qvRaiseIfError(source->GetBlobLength(nullptr, length, {}, aSourceBlob));
  TqvBlobNr created = 0;
  target->CreateBlob(aTransaction, created);
  platform::TMemoryStream piece;
  // A length of 2,500,000 is copied in pieces of 1,048,576, 1,048,576 and 402,848 bytes. A length
  // of 0 skips the loop and leaves a new, empty BLOB, which counts as copied.
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t count = std::min(kBlobChunk, length - offset);
    // Emptied for each piece, so that the size check below measures this read alone and not what
    // an earlier piece left behind.
    piece.SetSize(0);
    qvRaiseIfError(source->ReadBlob(nullptr, offset, aSourceBlob, count, {}, &piece));
    // A BLOB whose stored length promises more than its data holds is
    // damaged.
    if (piece.Size() != int64_t(count))
      throw EqvServerEngineException(qvErrFileCorrupt);
    target->WriteBlob(aTransaction, offset, piece.Memory(), count, created);
    offset += count;
  }
  // Set only once all pieces are written; the caller's value stays 0 when anything above raises.
  aNewBlob = created;
}

void TqvServerRecoverNode::InsertInto(TqvBaseTransaction* aTransaction, TqvServerBaseTable* aTarget,
                                      uint8_t* aRecord, bool aValidate)
{
  // Done before validating and storing, as both work on the record in the state this leaves it.
  aTarget->InitRecRev(aRecord);
  if (aValidate && fValidations)
    fValidations->Validate(nullptr, aRecord);
  TqvRefNr refNr = 0;
  // The record goes in before its keys because the keys need the reference number given here. If a
  // key is then refused, the record is already stored, and only the rollback of its level in
  // RecoverRecord takes it out again.
  aTarget->GetRecordEngine()->AddRecord(aTransaction, refNr, aRecord);
  if (TqvBaseIndicesEngine* indices = aTarget->GetIndicesEngine())
    qvRaiseIfError(indices->InsertRecordKeys(aTransaction, aRecord, nullptr, refNr));
}

void TqvServerRecoverNode::Retokenize(TqvServerTransaction* aTransaction)
{
  // Both tables are done in turn and those without a full-text engine are passed over. The first
  // failure raises and leaves the rest undone; the caller's level then takes back all tokens
  // together.
  for (TqvServerBaseTable* target : {fRecovered, fFailed})
    if (TqvBaseFulltextTableEngine* fulltext = target->GetFulltextEngine()) {
      // The version record lives in the root's named streams.
      TqvServerRootTable* root = target->GetRoot();
      fulltext->Retokenize(aTransaction, target->GetRecordEngine(), target->GetBlobEngine(),
                           target == root ? root->GetStreamEngine() : nullptr);
    }
}

// ---------------------------------------------------------------------------
// TqvServerRecoverContainer

TqvServerRecoverContainer::TqvServerRecoverContainer(TqvAbstractSession* aSession, TqvServerRootTable* aSource,
                                                     TqvServerRootTable* aRecovered, TqvServerRootTable* aFailed,
                                                     std::u16string_view aPassword)
    : fSession(aSession),
      fSource(aSource),
      fRecovered(aRecovered),
      fFailed(aFailed),
      fFolder(aSource->GetFolder()),
      fPassword(aPassword)
{
  try {
    platform::Assert(aRecovered->GetFolder() == aFailed->GetFolder());
    // The root's node comes first, which matters below where two nodes could claim the same owner
    // ID.
    fNodes.push_back(decltype(fNodes)::value_type(platform::Create<TqvServerRecoverNode>(this, aSource, aRecovered, aFailed)));
    AddChildNodes(aSource, u"");
    const int32_t fileCount = aSource->GetFileCount();
    fIdMap.resize(size_t(fileCount));
    fFilesToScan.assign(size_t(fileCount), nullptr);
    for (const auto& node : fNodes) {
      const int32_t file = node->GetFileNumber();
      const int32_t id = node->GetOwnerId();
      // A node with an impossible file number or owner ID gets no map entry, so no block is routed
      // to it. Its file is still scanned if another node lives there.
      if (file < 0 || file >= fileCount || id < 0 || id >= kMaxMappedOwnerId)
        continue;
      std::vector<TqvServerRecoverNode*>& map = fIdMap[size_t(file)];
      // The map grows to the largest ID seen: owner IDs 1 and 3 in one file give four entries,
      // with 0 and 2 left null.
      if (map.size() <= size_t(id))
        map.resize(size_t(id) + 1, nullptr);
      // For a repeated pair of file and ID the earlier node keeps the entry: the root before its
      // children, a parent before its own.
      if (!map[size_t(id)])
        map[size_t(id)] = node.get();
      fFilesToScan[size_t(file)] = aSource->GetFile(file);
    }
    for (TqvServerRootTable* target : {aRecovered, aFailed})
      if (target->GetKind() == qvTableKindFiles)
        for (int32_t i = 0; i < target->GetFileCount(); ++i) {
          TqvBaseFile* file = target->GetFile(i);
          file->SetOptions(file->GetOptions() | foNoDeferredFlush);
        }
  } catch (...) {
    // The users stay with the caller.
    fHoldsTables = false;
    throw;
  }
}

TqvServerRecoverContainer::~TqvServerRecoverContainer()
{
  // The nodes point into the tables, so they go first. After a finished Execute both steps find
  // nothing left to do.
  fNodes.clear();
  ReleaseTables();
}

void TqvServerRecoverContainer::AddChildNodes(TqvServerBaseTable* aSource, const std::u16string& aPath)
{
  for (int32_t i = 0; i < aSource->GetChildCount(); ++i) {
    TqvServerBaseTable* child = aSource->GetChild(i);
    // The path is relative to the root and names the same child in both new tables: a child A with
    // a child B of its own gives "A" and then "A:B".
    const std::u16string path = aPath.empty() ? child->GetName() : aPath + u":" + child->GetName();
    TqvServerBaseTable* recovered = nullptr;
    TqvServerBaseTable* failed = nullptr;
    qvRaiseIfError(fRecovered->FindChild(path, recovered));
    qvRaiseIfError(fFailed->FindChild(path, failed));
    fNodes.push_back(decltype(fNodes)::value_type(platform::Create<TqvServerRecoverNode>(this, child, recovered, failed)));
    AddChildNodes(child, path);
  }
}

uint32_t TqvServerRecoverContainer::GetTotal() const
{
  // Summed in 64 bits and capped at the largest 32-bit value instead of wrapping; a negative block
  // count adds 0. The task's constructor asks for this total before the run, while the tables are
  // still held.
  uint64_t total = 0;
  for (TqvBaseFile* file : fFilesToScan)
    if (file)
      total += uint64_t(std::max<int64_t>(file->GetBlockCount(), 0));
  return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

TqvServerRecoverNode* TqvServerRecoverContainer::FindNode(int32_t aFileNumber, int64_t aOwnerId) const noexcept
{
  if (aFileNumber < 0 || size_t(aFileNumber) >= fIdMap.size())
    return nullptr;
  const std::vector<TqvServerRecoverNode*>& map = fIdMap[size_t(aFileNumber)];
  // Compared in 64 bits before the ID is narrowed to an index, so 4294967297 cannot pass for 1
  // where size_t has 32 bits. An ID within the map that no node has yields the null entry.
  if (aOwnerId < 0 || uint64_t(aOwnerId) >= map.size())
    return nullptr;
  return map[size_t(aOwnerId)];
}

void TqvServerRecoverContainer::CopyStreams() noexcept
{
  // Only the recovered table gets the streams; nothing is copied into the failed one. If either
  // engine is absent or the names cannot be listed, recovery goes on without them.
  TqvBaseStreamEngine* source = fSource->GetStreamEngine();
  TqvBaseStreamEngine* target = fRecovered->GetStreamEngine();
  if (!source || !target)
    return;
  platform::TStringList names;
  if (qvGuarded([&] { qvRaiseIfError(source->GetStreamNames(nullptr, names)); }) != qvErrNone)
    return;
  for (int32_t i = 0; i < names.Count(); ++i) {
    const std::u16string name = names[i];
    // The recovered table got its dictionary when it was created, so the source's stream must not
    // be written over it.
    if (platform::SameText(name, kDictionaryStream))
      continue;
    // A stream that cannot be read or written is left out.
    qvGuarded([&] {
      // The step and the transaction last for one stream only, so a stream that fails does not
      // undo those copied before it.
      TqvTaskSessionStep step(fSession);
      platform::TMemoryStream stream;
      qvRaiseIfError(source->ReadStream(nullptr, name, &stream));
      // Reading has filled the stream, so it is set back to its start before it is written out.
      stream.Seek(0, platform::TSeekOrigin::soBeginning);
      auto* transaction =
          platform::Create<TqvServerTransaction>(fRecovered->GetEngine()->GetBufferManager(), nullptr, false, false);
      try {
        TqvServerTransactionLevelTableLink* link = nullptr;
        qvRaiseIfError(transaction->AcquireTableLink(fRecovered, true, false, nullptr, link));
        qvRaiseIfError(target->WriteStream(transaction, name, &stream));
        // The outermost commit ends the transaction, also when it fails.
        EndOutermost(std::exchange(transaction, nullptr));
      } catch (...) {
        // Null here means that EndOutermost had already taken the transaction over and ended it.
        if (transaction)
          RollbackLevel(transaction);
        throw;
      }
    });
  }
}

TqvErrorCode TqvServerRecoverContainer::BlockStep(TqvServerTransaction* aTransaction, int32_t aFileNumber,
                                                  uint32_t aBlockNumber, const uint8_t* aData)
{
  ++fRead;
  TqvErrorCode result = qvErrNone;
  // A null image is a block that could not be read: it is counted as read but not as readable, and
  // the scan goes on. Ten blocks with two unreadable ones report 10 and 8.
  if (aData) {
    ++fReadable;
    // Without a factory the owner is taken as 0, so such blocks reach a node only if one is mapped
    // under ID 0.
    TqvBaseFileHeaderAccessFactory* factory = fFilesToScan[size_t(aFileNumber)]->GetHeaderAccessFactory();
    const int64_t owner = factory ? factory->GetBlockOwnerId(aData) : 0;
    if (TqvServerRecoverNode* node = FindNode(aFileNumber, owner))
      result = qvGuarded([&] {
        // Held for this block only and given up before progress is reported, so other work of the
        // session can come in between blocks.
        TqvTaskSessionStep step(fSession);
        qvRaiseIfError(node->ScanBlock(aTransaction, aData, aBlockNumber));
      });
  }
  // Progress is reported for failed blocks too. A true answer asks for cancellation, which becomes
  // the result only when the block itself went well; a real failure keeps its code.
  if (fOwner && fOwner->UpdateProgress(GetBlocksRead(), int32_t(GetBlocksReadable()), qvErrNone) &&
      result == qvErrNone)
    result = qvErrUpdateAborted;
  return result;
}

TqvErrorCode TqvServerRecoverContainer::Scan(TqvServerTransaction* aTransaction)
{
  for (size_t file = 0; file < fFilesToScan.size(); ++file) {
    TqvBaseFile* source = fFilesToScan[file];
    if (!source)
      continue;
    // These count the current file alone, and the getters add the totals of the files before it.
    // With 100 blocks done in the first file and 20 in the second, GetBlocksRead answers 120.
    fRead = 0;
    fReadable = 0;
    TqvErrorCode failure = qvErrNone;
    int32_t answer = 0;
    const TqvErrorCode raised = qvGuarded([&] {
      answer = source->ScanBlocks([&](uint32_t aBlockNumber, const uint8_t* aData) -> int32_t {
        failure = BlockStep(aTransaction, int32_t(file), aBlockNumber, aData);
        return failure == qvErrNone ? 0 : 1;
      });
    });
    // Added even when the scan of this file stopped early, so the final report shows how far it
    // came. The counters are then cleared, or the getters would count this file twice.
    fBaseRead += fRead;
    fBaseReadable += fReadable;
    fRead = 0;
    fReadable = 0;
    if (failure != qvErrNone)
      return failure;
    if (raised != qvErrNone)
      return raised;
    // The file's scan ended early although no block step failed and nothing was raised, so a
    // general code stands in for the missing one.
    if (answer == 1)
      return qvErrRecoveryFailed;
  }
  return qvErrNone;
}

void TqvServerRecoverContainer::FlushTargets() noexcept
{
  // Each file is flushed under its own guard, so one failure neither stops the others nor changes
  // the result of the run.
  for (TqvServerRootTable* target : {fRecovered, fFailed})
    if (target->GetKind() == qvTableKindFiles)
      for (int32_t i = 0; i < target->GetFileCount(); ++i)
        qvGuarded([&] { target->GetFile(i)->FlushBlocks(true); });
}

TqvErrorCode TqvServerRecoverContainer::Execute()
{
  // Must come before the long transaction: each stream is written in a transaction of its own that
  // needs its own link to the recovered table, which the long one holds exclusively until its
  // commit.
  CopyStreams();
  TimeoutStart(kRecoverDeadlineMs, true);
  TqvTimeoutNesting nesting;
  TqvServerTransaction* transaction = nullptr;
  TqvErrorCode result = qvGuarded([&] {
    TqvTaskSessionStep step(fSession);
    transaction =
        platform::Create<TqvServerTransaction>(fRecovered->GetEngine()->GetBufferManager(), nullptr, false, false);
    TqvServerTransactionLevelTableLink* link = nullptr;
    qvRaiseIfError(transaction->AcquireTableLink(fRecovered, true, false, nullptr, link));
    qvRaiseIfError(transaction->AcquireTableLink(fFailed, true, false, nullptr, link));
  });
  // If the transaction or its links could not be had, that code takes the place of the scan's:
  // scan and tokens are skipped, and it is the answer at the end.
  TqvErrorCode scan = result;
  if (result == qvErrNone) {
    scan = Scan(transaction);
    // The scan stored records without their tokens: the token indexes of
    // the new tables are made from what was salvaged, whatever stopped the
    // scan (the copied version record would keep them empty).
    const int32_t depth = transaction->StartLevel()->GetDepth();
    TqvErrorCode tokens = qvGuarded([&] {
      TqvTaskSessionStep step(fSession);
      // Done in a nested level, so a failure here costs only the tokens and the records stay. It
      // is reported only when the scan itself had no failure.
      for (const auto& node : fNodes)
        node->Retokenize(transaction);
    });
    tokens = EndLevel(transaction, depth, tokens);
    if (scan == qvErrNone)
      scan = tokens;
  }
  // What was salvaged stays, also after a failed or cancelled scan; the
  // commit ends the transaction also when it fails.
  TqvErrorCode commit = qvErrNone;
  if (transaction) {
    commit = qvGuarded([&] {
      TqvTaskSessionStep step(fSession);
      EndOutermost(std::exchange(transaction, nullptr));
    });
    // Still set only if the step raised before the exchange, that is, before any commit began. A
    // commit that was tried and failed has cleared it and is not repeated.
    if (transaction) {
      // The session lock could not be had: the commit runs without it, as
      // nothing else uses the new tables.
      commit = qvGuarded([&] { EndOutermost(std::exchange(transaction, nullptr)); });
    }
  }
  // Flushing needs the tables, so it comes after the commit and before they are released; the
  // nodes go in between because they point into them. The block counters survive for the task's
  // final report.
  FlushTargets();
  fNodes.clear();
  ReleaseTables();
  // The scan's failure is the answer even when the salvage was committed.
  return scan != qvErrNone ? scan : commit;
}

void TqvServerRecoverContainer::ReleaseTables() noexcept
{
  // Both Execute and the destructor come here; the flag makes the second call do nothing, so no
  // table loses a user twice.
  if (!fHoldsTables)
    return;
  fHoldsTables = false;
  qvReleaseTaskTable(fSource);
  qvReleaseTaskTable(fRecovered);
  qvReleaseTaskTable(fFailed);
  // Called once the three users are gone, as the tables count as in use until then.
  fFolder->CloseInactiveTables();
}

// ---------------------------------------------------------------------------
// TqvServerRecoverTaskInfo

TqvServerRecoverTaskInfo::TqvServerRecoverTaskInfo(TqvAbstractSession* aSession,
                                                   TqvServerRecoverContainer* aContainer)
    : TqvServerTaskInfo(aSession, 3, aContainer->GetTotal()), fContainer(aContainer)
{
  // Nothing in this constructor can raise once the container is taken over. If it fails earlier,
  // while the total is computed, the container still belongs to the caller, who frees it.
  aContainer->SetOwner(this);
}

TqvServerRecoverTaskInfo::~TqvServerRecoverTaskInfo() = default;

void TqvServerRecoverTaskInfo::Execute()
{
  // Set before the event is signalled, so that whoever waits for the event finds the task running.
  SetRunning(true);
  GetEvent().SignalEvent();
  const TqvErrorCode result = fContainer->Execute();
  // The result and final counts are stored before the running mark is cleared, so a task seen as
  // stopped already has them.
  FinishRun(fContainer->GetBlocksRead(), int32_t(fContainer->GetBlocksReadable()), result);
  SetRunning(false);
}

// ---------------------------------------------------------------------------
// Preparing the task

namespace {

// A new table aName with aPassword (replacing one of that name, which is
// opened with aOldPasswords) held by one user of the caller.
TqvErrorCode CreateTarget(TqvServerFolder* aFolder, std::u16string_view aName, std::u16string_view aPassword,
                          const platform::TStringList& aOldPasswords, uint8_t aKind, TqvDataDictionary* aDictionary,
                          TqvServerRootTable*& aTable)
{
  aTable = nullptr;
  return qvGuarded([&] {
    // Held over deletion, creation and AddUser, so that no one else working under this padlock can
    // take the name or close the new table before it has its user.
    TqvPadlockGuard guard(aFolder->TablePadlock());
    if (aFolder->TableExists(aName) == qvErrNone || aFolder->FindTable(aName))
      qvRaiseIfError(aFolder->TableDelete(aName, aOldPasswords, 0));
    qvRaiseIfError(aFolder->CreateRootTable(aName, aPassword, aTable, aKind, aDictionary, 0));
    aTable->AddUser();
  });
}

void DropTarget(TqvServerFolder* aFolder, TqvServerRootTable* aTable, std::u16string_view aName,
                std::u16string_view aPassword) noexcept
{
  if (!aTable)
    return;
  // The user added by CreateTarget goes first, so that it does not stand in the way of the
  // deletion.
  qvReleaseTaskTable(aTable);
  // A table that cannot be deleted (no memory for the password list) is
  // replaced by the next recovery.
  qvGuarded([&] { qvRaiseIfError(aFolder->TableDelete(aName, qvPasswordListOf(aPassword), 0)); });
}

}  // namespace

TqvErrorCode qvPrepareTableRecover(TqvAbstractSession* aSession, TqvServerFolder* aFolder, std::u16string_view aName,
                                   const platform::TStringList& aPasswords, TqvServerRecoverTaskInfo*& aTask)
{
  aTask = nullptr;
  // Children cannot be recovered alone; they are covered together with their root, whose node list
  // includes them.
  if (aName.find(u':') != std::u16string_view::npos)
    return qvErrInvalidParam;
  TqvServerRootTable* source = nullptr;
  if (TqvErrorCode code = qvOpenTableForTask(aFolder, aName, aPasswords, source); code != qvErrNone)
    return code;
  // From here on a failure lets the source go.
  std::u16string password;
  // Declared out here because the clean-up after a failure still needs both names and the
  // password.
  std::u16string recoveredName;
  std::u16string failedName;
  TqvServerRootTable* recovered = nullptr;
  TqvServerRootTable* failed = nullptr;
  TqvServerRecoverContainer* container = nullptr;
  TqvErrorCode code = qvGuarded([&] {
    password = source->GetPassword();
    recoveredName = source->GetName() + u"_Recovered";
    failedName = source->GetName() + u"_Failed";
    TqvItemPtr<TqvServerDataDict> same(qvNewItem<TqvServerDataDict>());
    same->Assign(source->GetDictionary());
    same->ValidateAndUpgrade(true);
    // Only the structure is taken over for the failed table, so a record refused by an index or a
    // rule of the recovered table does not meet the same obstacle again.
    TqvItemPtr<TqvServerDataDict> structure(qvNewItem<TqvServerDataDict>());
    structure->AssignStructure(source->GetDictionary());
    structure->ValidateAndUpgrade(true);
    // Tables left by an earlier recovery may have been made with any
    // password the caller knows.
    platform::TStringList oldPasswords = aPasswords;
    if (!password.empty())
      oldPasswords.Add(password);
    qvRaiseIfError(
        CreateTarget(aFolder, recoveredName, password, oldPasswords, source->GetKind(), same.get(), recovered));
    qvRaiseIfError(
        CreateTarget(aFolder, failedName, password, oldPasswords, source->GetKind(), structure.get(), failed));
    container = platform::Create<TqvServerRecoverContainer>(aSession, source, recovered, failed, password);
  });
  // From here the container holds the users of all three tables. If the task cannot be made,
  // freeing the container releases them, so DropTarget, which would release them once more, must
  // not be used on this path.
  if (code == qvErrNone) {
    code = qvGuarded([&] { aTask = platform::Create<TqvServerRecoverTaskInfo>(aSession, container); });
    if (code == qvErrNone)
      return qvErrNone;
    // The container lets every table go; the new ones are deleted.
    container->Free();
    for (const std::u16string* name : {&recoveredName, &failedName})
      qvGuarded([&] { qvRaiseIfError(aFolder->TableDelete(*name, qvPasswordListOf(password), 0)); });
    return code;
  }
  // Reached when no container was made, so the users are still held here. A new table that was not
  // created is null and is passed over.
  DropTarget(aFolder, failed, failedName, password);
  DropTarget(aFolder, recovered, recoveredName, password);
  qvReleaseTaskTable(source);
  return code;
}

// ---------------------------------------------------------------------------
// TqvServerDatabase::TableRecover

TqvErrorCode TqvServerDatabase::TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                                             TqvAbstractTaskInfo*& aTask)
{
  aTask = nullptr;
  if (TqvErrorCode code = CheckTableName(aTableName, true, false); code != qvErrNone)
    return code;
  TqvServerRecoverTaskInfo* task = nullptr;
  TqvErrorCode code = RunOperation([&]() -> TqvErrorCode {
    if (aTableName.find(u':') != std::u16string_view::npos)
      return qvErrInvalidParam;
    // Recovery creates two tables in the database's folder, so a read-only database is refused
    // before anything is opened.
    if (IsReadOnlyDatabase())
      return qvErrReadOnlyDb;
    // Extenders are asked before the source is opened; a nonzero answer ends the request with that
    // code and leaves nothing to clean up.
    if (TqvErrorCode vetoed = NotifyExtenders(qvevTableRecover, true, {TqvNotifyArg::String(aTableName)});
        vetoed != qvErrNone)
      return vetoed;
    return qvPrepareTableRecover(GetSession(), fFolder, aTableName, GetSession()->PasswordList(aPassword), task);
  });
  // Started outside the session lock; a task that cannot start is freed.
  if (code == qvErrNone && task)
    code = qvStartServerTask(task);
  if (code != qvErrNone) {
    // Freeing the task frees its container, which releases the source and both new tables.
    if (task)
      task->Free();
    return code;
  }
  // Handed out only after a successful start, so the caller sees null with every failure code.
  aTask = task;
  return qvErrNone;
}

}  // namespace quill
