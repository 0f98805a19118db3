/*
 * Implements the tables a server folder holds: a root table that owns the files on disk, and the
 * nested tables that share those files. Opening or creating runs in one direction: files, block
 * accesses, stream engine, dictionary, descriptor, sub-engines, then child tables recursively;
 * closing takes the same things down in reverse, so nothing outlives what it points to. Separate
 * padlocks guard the folder's table list, the lock queue, the cursor list and the spare record
 * buffers. Transaction locks pass through a queue on the root table, and a commit brackets its
 * work with BeginCommitAccess, EndCommitAccess and EndCommitPadlock, in that order.
 */
#include "engine/server/qvsrServerTables.h"

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/server/qvsrTableLockContainer.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/qvsrBufferManager.h"
#include "platform/Files.h"
#include "platform/Locales.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerBaseTable, TqvLockedOptionsExtendableServerObject)
QV_IMPLEMENT_CLASS(TqvServerRootTable, TqvServerBaseTable)

namespace {

// Shared by all threads of the process, hence atomic. The object id is cut to 32 bits in the name,
// and the counter keeps two names apart should those bits ever repeat.
std::atomic<uint32_t> gUnnamedCounter{0};

// The name of a table made without one: a leading blank no user table name
// has, the table's unique 32-bit object id and a process-wide counter.
std::u16string UnnamedTableName(TqvObjectHandle aHandle)
{
  // With handle 7 and the counter still at 0, fetch_add answers 0 and the name becomes "
  // UnnamedTable_7_1". The cast drops the upper half of a wider handle.
  return u" UnnamedTable_" + platform::IntToStr(int64_t(uint32_t(aHandle))) + u"_" +
         platform::IntToStr(int64_t(gUnnamedCounter.fetch_add(1, std::memory_order_acq_rel) + 1));
}

// Packs the first four characters of a header signature into an integer. A shorter signature is
// filled up with zero bytes, a longer one is cut: "AB" gives 'A', 'B', 0, 0.
uint32_t SignatureOf(const std::string& aSignature)
{
  // Five bytes, all zero, so that the text stays terminated even when four characters are copied.
  char text[5] = {};
  for (size_t i = 0; i < 4 && i < aSignature.size(); ++i)
    text[i] = aSignature[i];
  return qvSignature(text);
}

const char16_t* KindName(bool aExclusive)
{
  return aExclusive ? u"exclusive" : u"shared";
}

std::u16string Flag(bool aValue)
{
  return aValue ? u"1" : u"0";
}

// Fills aLink's failure reasons (when it has a list) with the conflict of
// its request on aTable with aConflicting (nullptr when unknown).
void DescribeTransactionLockConflict(TqvServerRootTable* aTable, TqvServerTransactionLevelTableLink* aLink,
                                     TqvServerTransactionLevelTableLink* aConflicting)
{
  TqvLockFailureReason* reasons = aLink->GetFailureReason();
  if (!reasons)
    return;
  // The link lets go of the list before it is filled. A request that keeps waiting is checked
  // again each time the queue is processed, and those later checks then find no list and leave
  // this first description alone.
  aLink->SetFailureReason(nullptr);
  reasons->Clear();
  const bool exclusive = aLink->IsExclusive();
  // The blanks belong to the text: the format has none around the second %s, so the line reads
  // "lock for table" or, for a conversion, "lock upgrade for table".
  const std::u16string conversion = aLink->GetConvertsFrom() ? u" upgrade " : u" ";
  const std::u16string name = aTable->GetName();
  bool multiple = false;
  std::u16string line;
  if (aConflicting) {
    // The link being upgraded is the requester's own lock, so finding it next to the conflicting
    // link does not make the conflict a multiple one.
    TqvServerTransactionLevelTableLink* from = aLink->GetConvertsFrom();
    auto* prev = aConflicting->PrevInTable();
    auto* next = aConflicting->NextInTable();
    multiple = (prev && prev != from) || (next && next != from);
    line = platform::Format(u"The requested %s transaction lock%sfor table \"%s\" could not be granted due to ",
                            {KindName(exclusive), conversion, name});
    if (multiple)
      line += platform::Format(u"multiple conflicting %s locks.", {KindName(aConflicting->IsExclusive())});
    else
      line += platform::Format(u"a conflicting %s transaction lock.", {KindName(aConflicting->IsExclusive())});
    line += qvCustomInfoTag(u"LockError.Type", u"transaction");
    line += qvCustomInfoTag(u"LockError.RequestExclusive", Flag(exclusive));
    line += qvCustomInfoTag(u"LockError.ConflictExclusive", Flag(aConflicting->IsExclusive()));
    line += qvCustomInfoTag(u"LockError.ConflictMultiple", Flag(multiple));
  } else {
    line = platform::Format(u"The requested %s transaction lock%sfor table \"%s\" could not be granted.",
                            {KindName(exclusive), conversion, name});
    line += qvCustomInfoTag(u"LockError.Type", u"transaction");
    line += qvCustomInfoTag(u"LockError.RequestExclusive", Flag(exclusive));
  }
  reasons->Add(line);
  reasons->Add(u"");
  TqvAbstractSession* other = aConflicting ? aConflicting->GetTransaction()->GetOwningSession() : nullptr;
  TqvAbstractSession* own = aLink->GetTransaction()->GetOwningSession();
  // Tested before the comparison with the own session, so that two transactions without a session
  // are reported as unknown and not as one and the same session.
  if (!other) {
    reasons->Add(u"The conflict occured with an unknown session." +
                 qvCustomInfoTag(u"LockError.UnknownSession", u"1"));
  } else if (other == own) {
    // For a conflict within one session the list gets the tag and its flag set, but no session
    // details.
    reasons->Add(qvCustomInfoTag(u"LockError.SameSession", u"1"));
    reasons->SetFlag(true);
  } else {
    reasons->Add(multiple ? u"One of the conflicting Sessions is:"
                          : u"The conflict occured with the following session:");
    platform::TStringList info;
    other->GetInfo(info);
    for (int32_t i = 0; i < info.Count(); ++i)
      reasons->Add(info[i]);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvServerBaseTable

TqvServerBaseTable::TqvServerBaseTable(TqvExtendableServerObject* aParent, TqvServerFolder* aFolder,
                                       std::u16string_view aName)
    : TqvLockedOptionsExtendableServerObject(aParent),
      fName(aName),
      fFolder(aFolder),
      fLockContainer(std::make_unique<TqvTableLockContainer>())
{
}

// The table must have no users left. Children go before this table's own engines, since their
// accesses are built on those of the root.
TqvServerBaseTable::~TqvServerBaseTable()
{
  platform::Assert(GetUsers() == 0);
  FreeChildTables();
  FreeSubEngines();
}

// Caches what record handling needs from the descriptor: record length, blob fields and the
// positions of the autoinc and record revision fields, where -1 stands for none. DoCloseFiles
// passes nullptr, which resets the cached values and lets go of the dictionary before it can be
// replaced.
void TqvServerBaseTable::SetDescriptor(TqvBaseTableDescriptor* aDescriptor)
{
  fDescriptor = aDescriptor;
  fAutoIncField = -1;
  fRecRevField = -1;
  fRecordLength = 0;
  fBlobFields.clear();
  TqvFieldsDescriptor* fields = aDescriptor ? aDescriptor->GetFieldsDescriptor() : nullptr;
  if (!fields)
    return;
  {
    // Buffers of an earlier layout are not reused.
    TqvPadlockGuard guard(fBufferPadlock);
    fFreeBuffers.clear();
    fRecordLength = fields->GetRecordLength();
  }
  fields->GetBlobFields(&fBlobFields);
  int32_t index = -1;
  if (fields->FindAutoIncField(index))
    fAutoIncField = index;
  if (fields->FindRecRevField(index))
    fRecRevField = index;
}

// Answers a zeroed buffer of one record, taken from the spare ones when there is one. The caller
// owns it until it hands it back to FreeRecordBuffer.
uint8_t* TqvServerBaseTable::AllocRecordBuffer()
{
  std::unique_ptr<uint8_t[]> buffer;
  int32_t length = 0;
  {
    TqvPadlockGuard guard(fBufferPadlock);
    // The length is read under the same padlock that SetDescriptor holds while it empties the
    // spare list and sets the new length, so a spare buffer and its length belong together.
    length = fRecordLength;
    if (!fFreeBuffers.empty()) {
      buffer = std::move(fFreeBuffers.back());
      fFreeBuffers.pop_back();
    }
  }
  if (!buffer)
    buffer = std::make_unique<uint8_t[]>(size_t(length > 0 ? length : 1));
  // A recycled buffer still holds the bytes of its last record, so it is cleared here. This
  // happens outside the padlock, as the buffer already belongs to this caller alone. A table
  // without a descriptor has length 0 and gets one byte.
  std::memset(buffer.get(), 0, size_t(length > 0 ? length : 1));
  return buffer.release();
}

// Keeps the buffer for the next AllocRecordBuffer and sets the caller's pointer to nullptr, so a
// second call with the same variable does nothing.
void TqvServerBaseTable::FreeRecordBuffer(uint8_t*& aBuffer) noexcept
{
  std::unique_ptr<uint8_t[]> buffer(aBuffer);
  aBuffer = nullptr;
  if (!buffer)
    return;
  try {
    TqvPadlockGuard guard(fBufferPadlock);
    fFreeBuffers.push_back(std::move(buffer));
  } catch (...) {
    // Without memory for the list the buffer is simply freed.
  }
}

// Gives a new record revision 0 when the field is null; a value already there is kept. The caller
// must know that the table has a revision field, because fRecRevField is used here without a test
// for -1.
void TqvServerBaseTable::InitRecRevField(uint8_t* aRecord)
{
  TqvFieldsDescriptor* fields = fDescriptor->GetFieldsDescriptor();
  bool isNull = false;
  uint32_t value = 0;
  fields->GetRecordFieldData(fRecRevField, aRecord, &value, isNull);
  if (isNull) {
    value = 0;
    fields->SetRecordFieldData(fRecRevField, aRecord, &value);
  }
}

// Optimistic record locking: the new record must carry the revision that is stored now, and leaves
// with the next one. Stored 5 and new 5 write 6; stored 5 and new 4 mean somebody else changed the
// record in between, and the call raises qvErrOptRecLockFailed. Null counts as 0 on both sides. A
// table without the field, or a missing record, passes unchecked.
void TqvServerBaseTable::CheckRecRev(const uint8_t* aStored, uint8_t* aNew)
{
  if (fRecRevField < 0 || !aStored || !aNew)
    return;
  TqvFieldsDescriptor* fields = fDescriptor->GetFieldsDescriptor();
  bool isNull = false;
  uint32_t stored = 0;
  uint32_t updated = 0;
  fields->GetRecordFieldData(fRecRevField, aStored, &stored, isNull);
  if (isNull)
    stored = 0;
  fields->GetRecordFieldData(fRecRevField, aNew, &updated, isNull);
  if (isNull)
    updated = 0;
  if (stored != updated)
    throw EqvServerEngineException(qvErrOptRecLockFailed);
  // Unsigned arithmetic: after 4294967295 the revision goes on with 0.
  updated = stored + 1;
  fields->SetRecordFieldData(fRecRevField, aNew, &updated);
}

// Walks up to the root and joins the names with colons: table "lines" nested in "orders" is
// "orders:lines". FindChild reads paths with the same separator.
std::u16string TqvServerBaseTable::GetFullName() const
{
  return fParentTable ? fParentTable->GetFullName() + u":" + fName : fName;
}

// Builds the nested tables the descriptor lists, each with its own sub-engines, and then their
// nested tables in turn. It needs the root's block accesses, so those must have been created
// before.
void TqvServerBaseTable::CreateChildTables(TqvBaseTransaction* aTransaction)
{
  TqvTablesDescriptor* tables = fDescriptor ? fDescriptor->GetTablesDescriptor() : nullptr;
  if (!tables)
    return;
  for (int32_t i = 0; i < tables->GetTableCount(); ++i) {
    TqvNestedTableDescriptor* nested = tables->GetTable(i);
    std::unique_ptr<TqvServerBaseTable, platform::TFreeObject> child(
        platform::Create<TqvServerBaseTable>(this, fFolder, nested->GetName()));
    // Root and parent are set before anything else: GetFullName walks the parents for the access
    // names below, and CreateSubEngines asks the root for its stream engine.
    child->fRoot = fRoot;
    child->fParentTable = this;
    child->SetDescriptor(nested);
    // The nested table's sub-header in every file of the root.
    for (size_t f = 0; f < fRoot->fBlockAccesses.size(); ++f) {
      TqvBlockAccess* main = fRoot->fBlockAccesses[f];
      // The nested table's id tells its part of the file apart from the root's, which uses 0. The
      // list positions match the root's, so index f means the same file in every table of the
      // tree.
      child->fOwnedAccesses.push_back(
          std::make_unique<TqvBlockAccess>(main->GetFile(), int32_t(nested->GetID()), child->GetFullName(), main));
      child->fBlockAccesses.push_back(child->fOwnedAccesses.back().get());
    }
    child->CreateSubEngines(aTransaction);
    TqvServerBaseTable* made = child.get();
    // The child enters the list before its own children are made. When that recursion raises,
    // FreeChildTables finds the half-built branch and takes it down; a failure before this line is
    // cleaned up by the child's own pointer.
    fChildren.push_back(std::move(child));
    made->CreateChildTables(aTransaction);
  }
}

// Follows a colon path from this table: "." stays, ".." goes to the parent, any other part names a
// child without regard to letter case. From the root, "lines:..:notes" enters lines, returns and
// ends at notes. An empty path answers this table. On failure aTable is nullptr and the error is
// left pending.
TqvErrorCode TqvServerBaseTable::FindChild(std::u16string_view aPath, TqvServerBaseTable*& aTable)
{
  TqvServerBaseTable* table = this;
  aTable = nullptr;
  while (!aPath.empty()) {
    const size_t colon = aPath.find(u':');
    const std::u16string_view part = aPath.substr(0, colon);
    // The last part has no colon behind it; the rest is then set empty, which ends the loop.
    aPath = colon == std::u16string_view::npos ? std::u16string_view() : aPath.substr(colon + 1);
    if (part == u".")
      continue;
    if (part == u"..") {
      if (!table->fParentTable)
        return EqvBaseException::SetPendingError(
            qvErrNoSuchTable, std::u16string(qvStandardTextMarker) + u" No parent for table \"" +
                                  fRoot->GetFullName() + u"\"");
      table = table->fParentTable;
      continue;
    }
    TqvServerBaseTable* found = nullptr;
    for (auto& child : table->fChildren)
      if (platform::SameText(child->fName, part)) {
        found = child.get();
        break;
      }
    if (!found)
      return EqvBaseException::SetPendingError(
          qvErrNoSuchTable, std::u16string(qvStandardTextMarker) + u" No child table called \"" + std::u16string(part) +
                                u"\" in table \"" + table->GetFullName() + u"\"");
    table = found;
  }
  aTable = table;
  return qvErrNone;
}

// Lets the cursors of this table and of its nested tables drop what they hold for their current
// step. DoCloseFiles calls it first, while the engines and blocks still exist. Each table's cursor
// padlock is left before its children are visited.
void TqvServerBaseTable::ReleaseCursorHolds() noexcept
{
  {
    TqvPadlockGuard guard(fCursorPadlock);
    for (TqvServerTableCursor* cursor = fFirstCursor; cursor; cursor = cursor->NextInTable())
      cursor->ReleaseStepHolds();
  }
  for (auto& child : fChildren)
    child->ReleaseCursorHolds();
}

// Frees the tree from the deepest level up. Within a child the engines go before the block
// accesses they were created with, and the plain pointers in fBlockAccesses before the objects in
// fOwnedAccesses they point to. Calling it again with no children left does nothing.
void TqvServerBaseTable::FreeChildTables() noexcept
{
  while (!fChildren.empty()) {
    fChildren.back()->FreeChildTables();
    fChildren.back()->FreeSubEngines();
    fChildren.back()->fBlockAccesses.clear();
    fChildren.back()->fOwnedAccesses.clear();
    fChildren.pop_back();
  }
}

// Covers the whole tree below this table, so a call on the root drops the record locks of the
// transaction in the nested tables as well.
void TqvServerBaseTable::ReleaseTransactionLocks(TqvBaseTransaction* aTransaction)
{
  fLockContainer->ReleaseTransaction(aTransaction);
  for (auto& child : fChildren)
    child->ReleaseTransactionLocks(aTransaction);
}

void TqvServerBaseTable::AfterConstruction()
{
  TqvLockedOptionsExtendableServerObject::AfterConstruction();
  GetEngine()->CountTable(1);
  // Remembers that this table was counted, so that BeforeDestruction takes off exactly what was
  // added: a table that never got this far is not subtracted, and a second call subtracts nothing.
  fCounted = true;
}

void TqvServerBaseTable::BeforeDestruction()
{
  if (fCounted) {
    GetEngine()->CountTable(-1);
    fCounted = false;
  }
  TqvLockedOptionsExtendableServerObject::BeforeDestruction();
}

TqvBaseServerEngine* TqvServerBaseTable::GetServerEngine() const
{
  return fFolder->GetServerEngine();
}

TqvServerEngine* TqvServerBaseTable::GetEngine() const
{
  return fFolder->GetEngine();
}

// The order matters: the indices engine is handed the record engine, and the full text engine the
// indices engine. FreeSubEngines resets them in the opposite order for the same reason.
void TqvServerBaseTable::CreateSubEngines(TqvBaseTransaction* aTransaction)
{
  TqvBaseTableDescriptor* table = fDescriptor;
  fBlobEngine = TqvBaseBlobEngine::CreateForDictionary(table, fBlockAccesses, aTransaction);
  fRecordEngine = TqvBaseRecordEngine::CreateForDictionary(table, fBlockAccesses, aTransaction);
  fAutoIncEngine = TqvBaseAutoIncEngine::CreateForDictionary(table, fBlockAccesses, aTransaction);
  fIndicesEngine = TqvBaseIndicesEngine::CreateForDictionary(table, false, aTransaction, fRecordEngine.get(),
                                                             fBlockAccesses, fRoot->GetStreamEngine());
  fFulltextEngine =
      TqvBaseFulltextTableEngine::CreateForDictionary(table, fBlockAccesses, aTransaction, fIndicesEngine.get());
  // The version record lives in the root's named streams: a root table's
  // full text only.
  if (fFulltextEngine && fRoot == this)
    fFulltextEngine->CheckVersions(fRoot->GetStreamEngine(), aTransaction);
}

// Rebuilds the full text tokens of a root table when CheckVersions found them stale, in a
// transaction of its own. It does nothing for nested tables or for a table opened read-only.
// Errors are swallowed, so a failed rebuild does not keep the table from opening.
void TqvServerBaseTable::RetokenizeStaleFulltext() noexcept
{
  if (!fFulltextEngine || !fFulltextEngine->IsStale() || fRoot != this || fRoot->GetOpenMode() == 0)
    return;
  TqvServerTransaction* transaction = nullptr;
  try {
    transaction = platform::Create<TqvServerTransaction>(GetEngine()->GetBufferManager(), nullptr, false, false);
    TqvServerTransactionLevelTableLink* link = nullptr;
    qvRaiseIfError(transaction->AcquireTableLink(fRoot, true, false, nullptr, link));
    fFulltextEngine->Retokenize(transaction, fRecordEngine.get(), fBlobEngine.get(), fRoot->GetStreamEngine());
    // The local pointer is cleared before Commit runs, so a Commit that raises is not followed by
    // a Rollback on the same object.
    std::exchange(transaction, nullptr)->Commit();
  } catch (...) {
    if (transaction) {
      try {
        transaction->Rollback();
      } catch (...) {
      }
    }
    // The files keep the old record: the tokens stay stale (8965).
    try {
      fFulltextEngine->CheckVersions(fRoot->GetStreamEngine(), nullptr);
    } catch (...) {
    }
  }
}

void TqvServerBaseTable::FreeSubEngines() noexcept
{
  fFulltextEngine.reset();
  fIndicesEngine.reset();
  fAutoIncEngine.reset();
  fRecordEngine.reset();
  fBlobEngine.reset();
}

// Writes the pending heap state of the blob, record and full text engines under aTransaction, for
// this table and then for every nested one. Engines the table does not have are skipped.
void TqvServerBaseTable::FlushEngines(TqvBaseTransaction* aTransaction)
{
  if (fBlobEngine)
    fBlobEngine->FlushHeap(aTransaction);
  if (fRecordEngine)
    fRecordEngine->FlushHeap(aTransaction);
  if (fFulltextEngine)
    fFulltextEngine->FlushHeap(aTransaction);
  for (auto& child : fChildren)
    child->FlushEngines(aTransaction);
}

// Takes the number from the first file only; the first access of a nested table leads to the
// root's main file too, so the whole tree answers the same. The read guard keeps it from running
// while a commit has write access. The table must be open, as it needs at least one block access.
int64_t TqvServerBaseTable::GetTableLSN(TqvBaseTransaction*)
{
  TqvPortalReadGuard guard(fRoot->GetPortal());
  platform::Assert(!fBlockAccesses.empty());
  return fBlockAccesses.front()->GetFileLSN();
}

// ---------------------------------------------------------------------------
// TqvServerRootTable

TqvServerRootTable::TqvServerRootTable(TqvServerFolder* aFolder, uint8_t aKind, uint8_t aFileShareMode,
                                       uint8_t aOpenMode, std::u16string_view aName,
                                       TqvItemPtr<TqvServerDataDict> aDictionary)
    : TqvServerBaseTable(aFolder, aFolder, aName),
      fKind(aKind),
      fOpenMode(aOpenMode == 1 ? 2 : aOpenMode),
      fFileShareMode(aFileShareMode),
      fPortal(std::make_unique<TqvInternalReadWritePortal>()),
      fDictionary(aDictionary ? std::move(aDictionary) : TqvItemPtr<TqvServerDataDict>(qvNewItem<TqvServerDataDict>()))
{
  // Set before anything asks for the root. A table without a name gets a unique one first, because
  // the name is the key in the folder's list and a name already listed there makes the constructor
  // raise qvErrTableOpen.
  fRoot = this;
  if (fName.empty())
    fName = UnnamedTableName(GetHandle());
  fFileName = fName;
  fListName = fName;
  TqvPadlockGuard guard(aFolder->TablePadlock());
  if (!EnterFolderList(aFolder->Tables()))
    throw EqvServerEngineException(qvErrTableOpen);
}

TqvServerRootTable::~TqvServerRootTable()
{
  // Normally BeforeDestruction has already taken the table off the list and closed the files; both
  // steps are harmless when repeated.
  if (fInFolderList) {
    TqvPadlockGuard guard(GetFolder()->TablePadlock());
    LeaveFolderList(GetFolder()->Tables());
  }
  DoCloseFiles();
}

// Enters the table under fListName; the caller holds the folder's table padlock. A name already
// taken leaves the list as it was and answers false. The entry is kept so that LeaveFolderList can
// erase it directly, even after fName has changed.
bool TqvServerRootTable::EnterFolderList(TqvRootTableList& aTables)
{
  platform::Assert(!fInFolderList);
  const auto [entry, entered] = aTables.emplace(fListName, this);
  fInFolderList = entered;
  if (entered)
    fListEntry = entry;
  return entered;
}

void TqvServerRootTable::LeaveFolderList(TqvRootTableList& aTables) noexcept
{
  if (!fInFolderList)
    return;
  aTables.erase(fListEntry);
  fInFolderList = false;
}

// The table leaves the folder's list before its files are closed, so nobody can find it by name
// while it is being taken down.
void TqvServerRootTable::BeforeDestruction()
{
  {
    TqvPadlockGuard guard(GetFolder()->TablePadlock());
    LeaveFolderList(GetFolder()->Tables());
  }
  TqvServerBaseTable::BeforeDestruction();
  DoCloseFiles();
}

// Keeps the images, the key and a copy of the dictionary's saved stream for a table that may be
// used again. Calling it without images clears all three, which is how SetOwnTableName ends the
// reuse.
void TqvServerRootTable::SetReuse(std::unique_ptr<TqvTableImages> aImages, std::u16string aKey) noexcept
{
  fMadeImages = std::move(aImages);
  fReuseKey = fMadeImages ? std::move(aKey) : std::u16string();
  fMadeDictionary.clear();
  if (!fMadeImages)
    return;
  try {
    const std::vector<uint8_t>* bytes = fDictionary ? fDictionary->GetSavedStream(qvDictStreamVersion) : nullptr;
    if (bytes)
      fMadeDictionary = *bytes;
  } catch (...) {
    // Without the stream the table is not held for reuse.
    fMadeImages.reset();
    fReuseKey.clear();
  }
}

// Changes the table name, the file name and the dictionary's base name. A read-only dictionary is
// made writable for the change and read-only again afterwards. The folder's list still holds the
// table under fListName, which is not touched here.
void TqvServerRootTable::SetOwnTableName(std::u16string_view aName)
{
  // A named table is no longer one of the unnamed ones kept for reuse.
  SetReuse(nullptr, {});
  fName = aName;
  fFileName = aName;
  if (TqvServerDataDict* dictionary = fDictionary.get()) {
    const bool readOnly = dictionary->GetReadOnly();
    dictionary->MakeWritable();
    dictionary->SetBaseName(fName);
    if (readOnly)
      dictionary->MakeReadOnly();
  }
}

// File 0 takes the engine's table extension, so its name can be built before a dictionary has been
// read; OpenFiles relies on this and passes nullptr. Any higher index needs the dictionary, which
// holds that file's extension.
std::u16string TqvServerRootTable::FileNameOf(TqvDataDictionary* aDictionary, int32_t aIndex) const
{
  std::u16string extension = GetEngine()->GetTableExtension();
  if (aIndex > 0)
    extension = aDictionary->GetFilesDescriptor()->GetFile(aIndex)->GetExtension();
  return JoinPath(GetFolder()->GetPath(), JoinFileExt(fFileName, extension));
}

// Takes over the letter case the main file has on disk, so a table opened as "orders" becomes
// "Orders" when the file is spelled so. Answers true only when the table's own name changed as
// well, which tells OpenFiles to adjust the dictionary's base name.
bool TqvServerRootTable::AdoptDiskSpelling()
{
  if (fKind != qvTableKindFiles)
    return false;
  const std::u16string path = platform::ResolveFileNameCase(FileNameOf(nullptr, 0));
  std::u16string disk = platform::ExtractFileName(path);
  const std::u16string extension = GetEngine()->GetTableExtension();
  // The extension plus its dot. With a three-letter extension this is 4, and "Orders.abc" with its
  // 10 units is cut to the 6 of "Orders".
  const size_t suffix = extension.size() + 1;
  if (disk.size() <= suffix)
    return false;
  disk.resize(disk.size() - suffix);
  // Different as written, equal without regard to letter case. The same
  // units compare equal in any collation: the usual case asks no collator
  // (building the first one of a thread costs milliseconds).
  if (disk == fFileName)
    return false;
  int32_t order = 0;
  if (!platform::CompareStringW(platform::LOCALE_USER_DEFAULT, 0, disk, fFileName, order) || order == 0)
    return false;
  if (!platform::CompareStringW(platform::LOCALE_USER_DEFAULT, platform::NORM_IGNORECASE, disk, fFileName, order) ||
      order != 0)
    return false;
  int32_t nameOrder = 1;
  // The table name may differ from the file name by more than case; then only the file name
  // follows the disk.
  const bool renameTable =
      platform::CompareStringW(platform::LOCALE_USER_DEFAULT, platform::NORM_IGNORECASE, disk, fName, nameOrder) &&
      nameOrder == 0;
  // Removal, renaming and entering again happen under one hold of the padlock, so another thread
  // that takes it never meets the table halfway through.
  TqvPadlockGuard guard(GetFolder()->TablePadlock());
  auto& tables = GetFolder()->Tables();
  LeaveFolderList(tables);
  fFileName = disk;
  if (renameTable)
    fName = disk;
  fListName = fName;
  EnterFolderList(tables);
  return renameTable;
}

// Adds accesses only for files that have none yet. OpenFiles calls it twice: with three files, the
// first call makes access 0, which is needed to read the dictionary, and the second makes 1 and 2.
void TqvServerRootTable::CreateBlockAccesses()
{
  for (size_t i = fOwnedAccesses.size(); i < fFiles.size(); ++i) {
    fOwnedAccesses.push_back(std::make_unique<TqvBlockAccess>(fFiles[i].get(), 0, GetFullName()));
    fBlockAccesses.push_back(fOwnedAccesses.back().get());
  }
}

TqvErrorCode TqvServerRootTable::CreateFiles(TqvBaseTransaction* aTransaction,
                                             const platform::TStringList& aPasswords, uint8_t aFileFlags,
                                             TqvDataDictionary* aDictionary, uint8_t aTableFlag)
{
  return DoCreateFiles(aTransaction, aPasswords, aFileFlags, aDictionary, nullptr, aTableFlag);
}

TqvErrorCode TqvServerRootTable::CreateFiles(TqvBaseTransaction* aTransaction,
                                             const platform::TStringList& aPasswords, uint8_t aFileFlags,
                                             TqvItemPtr<TqvServerDataDict>&& aDictionary, uint8_t aTableFlag)
{
  // Takes the dictionary over at once; without one there is no layout to create files from, and
  // the call is refused before the open files are closed.
  TqvItemPtr<TqvServerDataDict> owned = std::move(aDictionary);
  if (!owned)
    return qvErrNotSupported;
  return DoCreateFiles(aTransaction, aPasswords, aFileFlags, nullptr, std::move(owned), aTableFlag);
}

TqvErrorCode TqvServerRootTable::CreateFilesForOwnDictionary(TqvBaseTransaction* aTransaction,
                                                             const platform::TStringList& aPasswords,
                                                             uint8_t aFileFlags, uint8_t aTableFlag)
{
  return DoCreateFiles(aTransaction, aPasswords, aFileFlags, nullptr, nullptr, aTableFlag, true);
}

// Creates the files and builds the open table on them. The dictionary is either taken over
// (aOwned), left as it is (aKeepOwn) or made anew as a copy of aDictionary. Closing first also
// clears the descriptor, which points into the dictionary replaced here.
TqvErrorCode TqvServerRootTable::DoCreateFiles(TqvBaseTransaction* aTransaction,
                                               const platform::TStringList& aPasswords, uint8_t aFileFlags,
                                               TqvDataDictionary* aDictionary, TqvItemPtr<TqvServerDataDict> aOwned,
                                               uint8_t aTableFlag, bool aKeepOwn)
{
  if (TqvErrorCode code = CloseFiles(); code != 0)
    return code;
  fFileFlags = aFileFlags;
  fTableFlag = aTableFlag;
  try {
    if (aOwned) {
      fDictionary = std::move(aOwned);
    } else if (!aKeepOwn) {
      fDictionary.reset(qvNewItem<TqvServerDataDict>());
      fDictionary->AssignToNew(aDictionary);
    }
    // Passwords without an encryption engine would have nothing to apply them, so the default
    // engine is chosen. An engine the dictionary already names is kept.
    if (aPasswords.Count() > 0 && fDictionary->GetEncryptionEngine().empty())
      fDictionary->SetEncryptionEngine(qvDefaultTableEncryption);
    // Comes before the file list is read, so the files are created from the layout as validated
    // and upgraded.
    fDictionary->ValidateAndUpgrade(true);
    TqvServerDataDict* dictionary = fDictionary.get();
    TqvBufferManager* manager = GetEngine()->GetBufferManager();
    const uint32_t signature = SignatureOf(dictionary->GetHeaderSignature());
    const std::u16string streamEngine =
        dictionary->GetStreamDescriptor() ? dictionary->GetStreamDescriptor()->GetEngineName() : u"";
    TqvFilesDescriptor* files = dictionary->GetFilesDescriptor();
    for (int32_t i = 0; i < files->GetFileCount(); ++i) {
      TqvFileDescriptor* descriptor = files->GetFile(i);
      fFiles.push_back(decltype(fFiles)::value_type(TqvBaseFile::CreateFileInfo(true, FileNameOf(dictionary, i), manager)));
      TqvBaseFile* file = fFiles.back().get();
      file->SetOptions(TqvFileOptions(aFileFlags));
      file->SetEncryptionEngineName(dictionary->GetEncryptionEngine());
      file->SetSecondEngineName(streamEngine);
      file->SetInitialSize(uint32_t(descriptor->GetInitialSize()));
      file->SetGrowSize(uint32_t(descriptor->GetGrowSize()));
      file->SetHighestOwnerId(dictionary->GetCurrentID());
      file->SetBlockSizeIndex(descriptor->GetBlockSizeIndex());
      file->SetFileVersion(30000);
      try {
        file->Open(fOpenMode == 0 ? TqvFileMode::fmRead : TqvFileMode::fmReadWrite, TqvFileShare(fFileShareMode),
                   true, false);
        file->InitHeaderAccess(aTransaction, aPasswords, signature);
      } catch (...) {
        // The buffer manager must forget the file's blocks before the file is closed. The file
        // object stays in fFiles, and the outer handler disposes of it through CloseFiles.
        manager->DropFileBlocks(file);
        file->Close();
        throw;
      }
    }
    CreateBlockAccesses();
    fStreamEngine = TqvBaseStreamEngine::CreateForDictionary(dictionary, fBlockAccesses.front(), aTransaction);
    // The dictionary is stored in the table's own stream in the first file, from where OpenFiles
    // reads it back.
    dictionary->WriteToTable(fStreamEngine.get(), aTransaction, qvDictStreamVersion);
    SetDescriptor(dictionary);
    CreateSubEngines(aTransaction);
    CreateChildTables(aTransaction);
    return 0;
  } catch (...) {
    // The exception is turned into a code before the cleaning up starts. CloseFiles leaves
    // fDictionary in place, and DeleteFiles still needs it afterwards for the number and names of
    // the files.
    TqvErrorCode code = ErrorFromException(std::current_exception());
    CloseFiles();
    if (fKind == qvTableKindFiles)
      DeleteFiles();
    return code;
  }
}

// Opens the main file alone first, because the dictionary that lists the other files is stored
// inside it. Any failure closes whatever was opened and comes back as a code.
TqvErrorCode TqvServerRootTable::OpenFiles(const platform::TStringList& aPasswords, uint8_t aFileFlags,
                                           uint8_t aTableFlag)
{
  if (TqvErrorCode code = CloseFiles(); code != 0)
    return code;
  fFileFlags = aFileFlags;
  fTableFlag = aTableFlag;
  TqvBufferManager* manager = GetEngine()->GetBufferManager();
  auto openFile = [&](const std::u16string& aName) {
    fFiles.push_back(decltype(fFiles)::value_type(TqvBaseFile::CreateFileInfo(true, aName, manager)));
    TqvBaseFile* file = fFiles.back().get();
    file->SetOptions(TqvFileOptions(aFileFlags));
    // Read anew for each file: once one file has turned out to be read-only and fOpenMode is 0,
    // the files after it are opened for reading only.
    const TqvFileMode mode = fOpenMode == 0 ? TqvFileMode::fmRead : TqvFileMode::fmReadWrite;
    try {
      file->Open(mode, TqvFileShare(fFileShareMode), false, false);
      // The file layer opens a file without write permission for reading
      // only: the table is then read-only too.
      if (mode != TqvFileMode::fmRead && platform::FileIsReadOnly(file->GetName()))
        fOpenMode = 0;
    } catch (...) {
      // A file that cannot be written keeps the table read-only.
      if (mode == TqvFileMode::fmRead || !platform::FileIsReadOnly(aName))
        throw;
      file->Open(TqvFileMode::fmRead, TqvFileShare(fFileShareMode), false, false);
      fOpenMode = 0;
    }
    NotifyExtenders(qvevTableFileOpened, false, {TqvNotifyArg::Object(file)});
    // Reads the header with the passwords right after opening, before anything else is read from
    // the file. The reference is released at once, since only the reading itself matters here.
    manager->OpenFileHeader(file, nullptr, false, &aPasswords).Release();
    return file;
  };
  try {
    TqvBaseFile* file0 = openFile(FileNameOf(nullptr, 0));
    // Done before the accesses are made and the other file names are built, so both use the
    // spelling found on disk.
    const bool renamed = AdoptDiskSpelling();
    CreateBlockAccesses();
    // The stream engine is needed to read the dictionary, yet its settings are in that dictionary.
    // It is therefore created without a descriptor, and ApplyDictionary gives it the dictionary
    // afterwards.
    fStreamEngine = TqvBaseStreamEngine::CreateForDescriptor(nullptr, fBlockAccesses.front(), nullptr);
    fDictionary.reset(qvNewItem<TqvServerDataDict>());
    fDictionary->ReadFromTable(fStreamEngine.get(), nullptr, true);
    TqvBaseStreamEngine::ApplyDictionary(fStreamEngine.get(), fDictionary.get());
    if (renamed) {
      // The base name follows the spelling on disk.
      const bool readOnly = fDictionary->GetReadOnly();
      fDictionary->MakeWritable();
      fDictionary->SetBaseName(fName);
      if (readOnly)
        fDictionary->MakeReadOnly();
    }
    TqvFilesDescriptor* files = fDictionary->GetFilesDescriptor();
    auto configure = [&](TqvBaseFile* aFile, int32_t aIndex) {
      aFile->SetInitialSize(uint32_t(files->GetFile(aIndex)->GetInitialSize()));
      aFile->SetGrowSize(uint32_t(files->GetFile(aIndex)->GetGrowSize()));
      aFile->SetHighestOwnerId(fDictionary->GetCurrentID());
    };
    // The main file was opened before its sizes were known, so it gets them only now; the other
    // files get theirs as they are opened.
    configure(file0, 0);
    for (int32_t i = 1; i < files->GetFileCount(); ++i)
      configure(openFile(FileNameOf(fDictionary.get(), i)), i);
    CreateBlockAccesses();
    SetDescriptor(fDictionary.get());
    CreateSubEngines(nullptr);
    CreateChildTables(nullptr);
    RetokenizeStaleFulltext();
    NotifyExtenders(qvevTableOpened, false);
    return 0;
  } catch (...) {
    TqvErrorCode code = ErrorFromException(std::current_exception());
    CloseFiles();
    // A busy file reaches the caller as qvErrNoSuchTable, with a pending text that names the
    // table. Other codes pass unchanged.
    if (code == qvErrFileBusy)
      code = EqvBaseException::SetPendingError(
          qvErrNoSuchTable,
          std::u16string(qvStandardTextMarker) + u" Error opening files for root table \"" + GetFullName() + u"\"");
    return code;
  }
}

TqvErrorCode TqvServerRootTable::CloseFiles() noexcept
{
  return DoCloseFiles();
}

// Takes the open table down and answers the first error met, while still going on to close every
// file. Cursor holds, children, descriptor, engines and accesses go before the files they refer
// to. On a table that is not open it finds nothing to do, so repeated calls are harmless.
TqvErrorCode TqvServerRootTable::DoCloseFiles() noexcept
{
  TqvErrorCode result = 0;
  ReleaseCursorHolds();
  FreeChildTables();
  SetDescriptor(nullptr);
  FreeSubEngines();
  fStreamEngine.reset();
  fBlockAccesses.clear();
  fOwnedAccesses.clear();
  TqvBufferManager* manager = GetEngine() ? GetEngine()->GetBufferManager() : nullptr;
  while (!fFiles.empty()) {
    // Files are closed from the back, the main file last. Each is taken off the list before
    // anything can fail, so the loop always ends.
    std::unique_ptr<TqvBaseFile, platform::TFreeObject> file = std::move(fFiles.back());
    fFiles.pop_back();
    try {
      if (file->IsOpen() && !file->InMemory())
        file->FlushBlocks(true);
    } catch (...) {
      if (result == 0)
        result = ErrorFromException(std::current_exception());
    }
    // A separate block, so that a failed flush still has its blocks dropped and its file closed.
    try {
      if (manager)
        manager->DropFileBlocks(file.get());
      file->Close();
      file.reset();
    } catch (...) {
      if (result == 0)
        result = ErrorFromException(std::current_exception());
    }
  }
  return result;
}

void TqvServerRootTable::DeleteFiles() noexcept
{
  // Without a dictionary only the main file's name is known, so only that one is tried. Each file
  // has its own handler: one that cannot be deleted does not keep the rest.
  const int32_t count = fDictionary ? fDictionary->GetFilesDescriptor()->GetFileCount() : 1;
  for (int32_t i = 0; i < count; ++i) {
    try {
      DeleteFileOrRaise(FileNameOf(fDictionary.get(), i));
    } catch (...) {
      // What cannot be deleted stays.
    }
  }
}

// The first file's encryption engine answers for all files. A table that is not open or not
// encrypted accepts any passwords, including none.
TqvErrorCode TqvServerRootTable::CheckPassword(const platform::TStringList& aPasswords)
{
  if (fFiles.empty())
    return 0;
  if (TqvBaseEncryptionEngine* engine = fFiles.front()->GetEncryptionEngine())
    return engine->CheckPasswords(aPasswords);
  return 0;
}

std::u16string TqvServerRootTable::GetPassword() const
{
  if (fFiles.empty())
    return {};
  if (TqvBaseEncryptionEngine* engine = fFiles.front()->GetEncryptionEngine())
    return engine->GetPassword();
  return {};
}

// ---------------------------------------------------------------------------
// Lock queue

int32_t TqvServerRootTable::GrantedCount() const noexcept
{
  int32_t count = 0;
  for (auto* link = fFirstGranted; link; link = link->fNextInTable)
    ++count;
  return count;
}

// Decides on a request without changing the queue: 0 it can be granted, 1 it has to wait, 2 it
// must be refused because the same session already holds a conflicting lock and would wait for
// itself. With shared locks of sessions 1 and 2 granted, an exclusive request of session 2 passes
// the first link, meets its own session at the second and gets 2.
int32_t TqvServerRootTable::CheckLockConflict(TqvServerTransactionLevelTableLink* aLink)
{
  if (aLink->fReason)
    aLink->fReason->Clear();
  if (!fFirstGranted)
    return 0;
  if (!aLink->fExclusive) {
    // Looking at the first link is enough: an exclusive request is let through only when nothing
    // else is granted besides the link it converts, so an exclusive lock stands alone in the list.
    if (!fFirstGranted->fExclusive)
      return 0;
    DescribeTransactionLockConflict(this, aLink, fFirstGranted);
    return 1;
  }
  // An upgrade is free to go when the lock it converts is the only one granted.
  TqvServerTransactionLevelTableLink* from = aLink->fConvertsFrom;
  if (from && fFirstGranted == from && from->fNextInTable == nullptr)
    return 0;
  TqvAbstractSession* session = aLink->GetTransaction()->GetOwningSession();
  // Without a session the granted links cannot be compared with the requester's, so the request
  // waits, with its reasons left empty.
  if (!session)
    return 1;
  // The reasons name the last conflicting link walked.
  TqvServerTransactionLevelTableLink* conflicting = nullptr;
  int32_t result = 1;
  for (auto* granted = fFirstGranted; granted; granted = granted->fNextInTable) {
    if (granted == from)
      continue;
    conflicting = granted;
    if (granted->GetTransaction()->GetOwningSession() == session) {
      result = 2;
      break;
    }
  }
  DescribeTransactionLockConflict(this, aLink, conflicting);
  return result;
}

void TqvServerRootTable::GrantLock(TqvServerTransactionLevelTableLink* aLink)
{
  // Asked before RemoveFromTable, since taking the link out of the queue may clear fConverting. A
  // conversion then finishes on the link it came from, while a new lock is added to the granted
  // list.
  const bool converting = fConverting == aLink;
  aLink->RemoveFromTable();
  aLink->fState = TqvTableLinkState::lsGranted;
  aLink->fReason = nullptr;
  if (converting)
    aLink->FinishConversion();
  else
    aLink->AddToTable();
  // Signalled last, so that the waiting thread finds the final state and the table's list already
  // up to date. FailLock keeps the same order.
  if (aLink->fEvent)
    aLink->fEvent->SignalEvent();
}

void TqvServerRootTable::FailLock(TqvServerTransactionLevelTableLink* aLink)
{
  aLink->RemoveFromTable();
  aLink->fState = TqvTableLinkState::lsRefused;
  if (aLink->fEvent)
    aLink->fEvent->SignalEvent();
}

// True means the request is settled, whether granted or refused, and has left the queue; false
// means it goes on waiting.
bool TqvServerRootTable::TryGrantLock(TqvServerTransactionLevelTableLink* aLink)
{
  switch (CheckLockConflict(aLink)) {
    case 0:
      GrantLock(aLink);
      return true;
    case 2:
      FailLock(aLink);
      return true;
    default:
      return false;
  }
}

void TqvServerRootTable::ProcessLockQueue()
{
  // A pending conversion goes before every waiting request.
  if (fConverting && !TryGrantLock(fConverting))
    return;
  while (fFirstWaiting && TryGrantLock(fFirstWaiting)) {
  }
}

// The padlock lets one commit at a time into the table, and the portal then keeps readers out. It
// is given back when write access cannot be had, as the caller would then not call the closing
// methods.
void TqvServerRootTable::BeginCommitAccess()
{
  fCommitPadlock.Lock();
  try {
    fPortal->BeginWrite();
  } catch (...) {
    fCommitPadlock.Unlock();
    throw;
  }
}

// Drops the transaction's locks while write access is still held, then lets readers in again, also
// when releasing raises. The commit padlock stays locked in both cases until the caller calls
// EndCommitPadlock, so the next commit keeps waiting.
void TqvServerRootTable::EndCommitAccess(TqvBaseTransaction* aTransaction)
{
  try {
    if (aTransaction)
      ReleaseTransactionLocks(aTransaction);
  } catch (...) {
    fPortal->EndWrite();
    throw;
  }
  fPortal->EndWrite();
}

void TqvServerRootTable::EndCommitPadlock()
{
  fCommitPadlock.Unlock();
}

TqvErrorCode TqvServerRootTable::ChangePassword(TqvBaseTransaction* aTransaction,
                                                std::u16string_view aNewPassword) noexcept
{
  try {
    // The first access that fails ends the loop; the files before it have then already been given
    // the new password under aTransaction.
    for (TqvBlockAccess* access : fBlockAccesses)
      access->ChangePassword(aTransaction, aNewPassword);
    return qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

bool TqvServerRootTable::IsClosable(bool aIgnoreKind, int32_t aExpectedUsers) noexcept
{
  TqvPadlockGuard guard(fLockQueuePadlock);
  return IsClosableLocked(aIgnoreKind, aExpectedUsers);
}

// The caller holds the lock queue's padlock. Closable means no converting, waiting, granted or
// snapshot link and exactly the expected number of users. Unless the kind is ignored, only file
// tables and cursor tables qualify.
bool TqvServerRootTable::IsClosableLocked(bool aIgnoreKind, int32_t aExpectedUsers) noexcept
{
  return !fConverting && !fFirstWaiting && !fFirstGranted && !fFirstSnapshot && GetUsers() == aExpectedUsers &&
         (aIgnoreKind || fKind == qvTableKindFiles || fKind == qvTableKindCursor);
}

namespace {

// Asks the owners of aTable's cursors (and of its children's) to free them.
// A cursor is asked only when its session lock can be entered at once
// (always for the calling thread's own session): a session at work on
// another thread keeps its cursors, and the answer is False.
bool CloseTableCursors(TqvServerBaseTable* aTable, bool aCloseCursors, bool& aClosed)
{
  {
    TqvPadlockGuard guard(aTable->GetCursorPadlock());
    while (TqvServerTableCursor* cursor = aTable->FirstCursor()) {
      // A cursor whose owner cannot be asked blocks the closing. Cursors freed before it stay
      // freed although the answer is false.
      if (!aCloseCursors || !cursor->HasTableNotifyEvent())
        return false;
      // Fetched before the event, because the cursor may no longer exist when the lock has to be
      // left.
      TqvSimpleLock* lock = cursor->GetSessionLock();
      try {
        lock->Enter();
      } catch (...) {
        return false;
      }
      bool fired = true;
      try {
        cursor->FireTableNotifyEvent();
      } catch (...) {
        fired = false;
      }
      // Compares addresses only, as the cursor may be gone by now. One that is still first was not
      // freed by its owner, and without this test the loop would ask it forever.
      const bool stayed = aTable->FirstCursor() == cursor;
      try {
        lock->Leave();
      } catch (...) {
      }
      if (!fired || stayed)
        return false;
      aClosed = true;
    }
  }
  for (int32_t i = 0; i < aTable->GetChildCount(); ++i)
    if (!CloseTableCursors(aTable->GetChild(i), aCloseCursors, aClosed))
      return false;
  return true;
}

// Looks through the nested tables too, since a cursor on any of them keeps the root in use.
bool HasCursors(TqvServerBaseTable* aTable)
{
  {
    TqvPadlockGuard guard(aTable->GetCursorPadlock());
    if (aTable->FirstCursor())
      return true;
  }
  for (int32_t i = 0; i < aTable->GetChildCount(); ++i)
    if (HasCursors(aTable->GetChild(i)))
      return true;
  return false;
}

}  // namespace

void TqvServerRootTable::ReleaseHeldLinks()
{
  // CanClose already holds this padlock when it calls, so it has to be one the same thread can
  // enter again.
  TqvPadlockGuard guard(fLockQueuePadlock);
  // Only the links granted now: a request a release grants stays with its
  // transaction. A transaction whose commit or rollback runs on another
  // thread meanwhile works on its links and frees them itself: they stay
  // (the table is not closable until it is done).
  std::vector<TqvServerTransactionLevelTableLink*> granted;
  // Collected first, because freeing a link changes the lists being walked.
  for (TqvServerTransactionLevelTableLink* link = fFirstGranted; link; link = link->NextInTable())
    granted.push_back(link);
  for (TqvServerTransactionLevelTableLink* link = fFirstSnapshot; link; link = link->NextInTable())
    granted.push_back(link);
  for (TqvServerTransactionLevelTableLink* link : granted) {
    std::unique_lock<std::recursive_mutex> idle(link->GetTransaction()->LinkWork(), std::try_to_lock);
    if (!idle.owns_lock())
      continue;
    if (TqvServerTransactionLevelTableLink* from = link->GetConvertsFrom())
      from->Free();
    link->Free();
  }
}

// Tells whether the table can be closed now, and frees its cursors on the way if aCloseCursors
// allows it. Lock links are checked before cursors, so a table still locked by a transaction loses
// none of them. Any exception counts as no.
bool TqvServerRootTable::CanClose(bool aIgnoreKind, bool aCloseCursors, int32_t aExpectedUsers) noexcept
{
  try {
    // A cursor table without cursors whose only users are the expected ones can have nothing but
    // leftover granted links, which may be released here. For other kinds a granted link simply
    // makes the answer false.
    const bool ownedByCursor =
        fKind == qvTableKindCursor && GetUsers() == aExpectedUsers && !HasCursors(this);
    {
      // One pass under the lock queue's padlock: the links left by the
      // owning cursor's transactions go with it, then the lock conditions.
      TqvPadlockGuard guard(fLockQueuePadlock);
      if (ownedByCursor) {
        platform::Assert(!fConverting && !fFirstWaiting && !fFirstSnapshot);
        if (fFirstGranted)
          ReleaseHeldLinks();
      }
      if (!IsClosableLocked(aIgnoreKind, aExpectedUsers))
        return false;
    }
    bool closed = false;
    if (!CloseTableCursors(this, aCloseCursors, closed))
      return false;
    // Only a cursor's owner, asked to free it, may have changed them.
    if (closed)
      platform::Assert(IsClosable(aIgnoreKind, aExpectedUsers));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quill
