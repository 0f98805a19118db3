/*
 * Gives SQL statements a view of one server cursor: a record buffer (fRecord) that the field
 * proxies work on, and methods that navigate, scan, set ranges and write through the cursor.
 * BindCursor derives the table cursor, record engine and field descriptor from fCursor, so it runs
 * again when the cursor is exchanged. A sort index is another proxy over an indexed copy; while it
 * is active, SetRange and FindMatching go to it and rows are read back from the base table by
 * reference number. Fills run between BeginBulkInsert and EndBulkInsert. GetRefNr relies on state
 * that the scans set and reset.
 */
#include "engine/sql/ddl/qvsqlProxiesTable.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <utility>

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerCursorMapping.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/sql/expressions/qvsqlStoredIntegers.h"
#include "engine/sql/qvsqlException.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlTableProxy, TqvObject)

namespace {

// The active index name of a new proxy: no index is called so, so the first
// SetActiveIndex always switches.
constexpr char16_t kUnknownIndex[] = u"$$$UnKnOwN$$$";
// After TakeOverCursor: the next switch is always performed.
constexpr char16_t kMustMatchNoIndex[] = u"MustMatchNoIndex";
// The position state of a cursor past its last record.
constexpr uint8_t kPositionAfterLast = 5;
// The index of a sort table, over at most this many columns.
constexpr char16_t kSortTableIndex[] = u"#SORTINDEX";
constexpr size_t kMaxSortColumns = 64;
// Records per insert batch.
constexpr int32_t kBulkRecords = 256;
// The room for held records a table keeps from one fill to the next (a
// larger one goes with the fill).
constexpr size_t kBulkRoomKept = 64 * 1024;
// A fill of one batch defers its keys from this many records on: the bulk
// builder costs about as much as a dozen single key inserts before its
// first key (measured on the result tables of prepared queries), and less
// per key after.
constexpr int32_t kDeferKeysFrom = 16;

// A nullptr result covers both no index and a key that is not a composite one; the callers treat
// either as an index without usable key fields.
TqvCompKeyDescriptor* CompositeKey(TqvIndexDescriptor* aIndex)
{
  return aIndex ? platform::As<TqvCompKeyDescriptor>(aIndex->GetKeyDescriptor()) : nullptr;
}

// The index finders below pass over an index with a key filter, because its keys need not cover
// the whole table. aIndex must not be nullptr.
bool HasKeyFilter(TqvIndexDescriptor* aIndex)
{
  return aIndex->GetKeyDescriptor() && aIndex->GetKeyDescriptor()->GetKeyFilter();
}

// The key record of an equality probe or count: aSources' values in
// aTargets' places of aKey, the other fields initialised. nullptr when a
// source is NULL: such a key meets no row. aKeyTargets names the targets
// aKey was last built for (empty: anything else wrote it): a key built
// for the same targets again (a probe or count per outer row) has its
// other fields initialised already, and only the targets are written.
uint8_t* EqualKeyFrom(TqvFieldsDescriptor* aFields, std::vector<uint8_t>& aKey,
                      const std::vector<TqvSqlFieldProxy*>& aSources, const std::vector<TqvSqlFieldProxy*>& aTargets,
                      std::vector<TqvSqlFieldProxy*>& aKeyTargets)
{
  // aSources and aTargets pair up by position, and the raw copy needs both to have the same stored
  // form, which EqualRangeTargets checks. Leaving early on a NULL source may leave some targets
  // with old values; that does no harm, since the next call for the same targets writes them from
  // the first on. For a join probing with 7 and then 9, the second call initialises nothing and
  // replaces just the key value.
  uint8_t* bound = aKey.data();
  if (aKeyTargets != aTargets) {
    aFields->InitRecord(bound);
    aKeyTargets = aTargets;
  }
  for (size_t i = 0; i < aTargets.size(); ++i) {
    const TqvSqlFieldProxy* source = aSources[i];
    if (source->IsNull())
      return nullptr;
    TqvSqlFieldProxy* target = aTargets[i];
    std::memcpy(bound + target->GetOffset(), source->GetDataAddress(), size_t(target->GetSize()));
    target->SetNullIn(bound, false);
  }
  return bound;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

std::unique_ptr<TqvSqlTableProxy> IqvSqlProxyDatabase::CreateIndexedTempTable(TqvSqlNode*, const TqvSqlFieldDefList&,
                                                                               const std::vector<int32_t>&,
                                                                               std::u16string_view, std::u16string_view)
{
  // The default for a database that has no indexed temporary tables; CreateSortTableProxy on such
  // a database ends with this error.
  throw EqvSqlTableProxyException(qvErrNotSupported);
}

// Builds the whole proxy over an open cursor. BindCursor has to come before the fields, as their
// number comes from the descriptor it sets. The record store and both key buffers have the full
// record length, because a range bound is passed to the cursor as a record with its key fields
// filled, not as a packed key.
TqvSqlTableProxy::TqvSqlTableProxy(TqvSqlNode* aOwner, IqvSqlProxyDatabase* aDatabase, TqvServerBaseCursor* aCursor,
                                   std::u16string_view aTableName, std::u16string_view aAlias)
    : fOwner(aOwner), fDatabase(aDatabase), fCursor(aCursor), fTableName(aTableName), fAlias(aAlias), fFields(this)
{
  // When the names differ in case alone, the table's own spelling replaces the one the statement
  // used.
  const std::u16string rootName = fCursor->GetRootTableName();
  if (platform::SameText(rootName, fTableName))
    fTableName = rootName;
  BindCursor();
  fFields.Reserve(fFieldsDescriptor->GetFieldCount());
  for (int32_t i = 0; i < fFieldsDescriptor->GetFieldCount(); ++i)
    fFields.Add(qvCreateSqlFieldProxy(this, i));
  fRecordLength = fFieldsDescriptor->GetRecordLength();
  fRecordStore.assign(size_t(fRecordLength), 0);
  fRecord = fRecordStore.data();
  fLowKey.assign(size_t(fRecordLength), 0);
  fHighKey.assign(size_t(fRecordLength), 0);
  for (int32_t i = 0; i < fFields.GetCount(); ++i)
    fFields.GetField(i)->SetNull();
  fActiveIndexName = kUnknownIndex;
}

// A proxy without a cursor: it has a table name but no fields, no descriptor and no record buffer,
// so the methods that go through fCursor cannot be used on it.
TqvSqlTableProxy::TqvSqlTableProxy(TqvSqlNode* aOwner, IqvSqlProxyDatabase* aDatabase, std::u16string_view aTableName)
    : fOwner(aOwner), fDatabase(aDatabase), fCursor(nullptr), fTableName(aTableName), fFields(this)
{
  fActiveIndexName = kUnknownIndex;
}

// Called by the constructor and twice by TakeOverCursor. A cursor that is not a table cursor
// leaves fTableCursor and fRecordEngine at nullptr; the methods that need them then answer "not
// supported", -1 or 0 instead of failing.
void TqvSqlTableProxy::BindCursor()
{
  fTableCursor = platform::As<TqvServerTableCursor>(fCursor);
  TqvServerRootTable* root = fTableCursor ? fTableCursor->GetRootTable() : nullptr;
  fRecordEngine = root ? root->GetRecordEngine() : nullptr;
  fFieldsDescriptor = fCursor->GetDictionary()->GetFieldsDescriptor();
  // Another record layout: an equality key is built afresh.
  fLowKeyTargets.clear();
}

// The order matters: the cursor's event is taken off first, so that it no longer calls into this
// proxy, then the registered handlers run, then the sort proxies go, and the cursor is closed
// last. Exceptions are caught at each of these callouts, since one leaving a destructor would end
// the process.
TqvSqlTableProxy::~TqvSqlTableProxy()
{
  try {
    SetCursorEvent(nullptr, nullptr);
  } catch (...) {
  }
  // The list is moved out before it is walked, so a handler that calls RemoveFreeNotification
  // changes the empty member and not the list under the loop.
  std::vector<TNotification> notifications = std::move(fFreeNotifications);
  for (TNotification& notification : notifications)
    try {
      notification.Handler();
    } catch (...) {
    }
  for (TSortIndex& sort : fSortIndices)
    sort.Proxy->SetOwner(nullptr);
  fActiveSortProxy = nullptr;
  fSortIndices.clear();
  // This has to happen while fCursor is still set; CloseCursor below clears it.
  if (fCursor && !fDatabase->IsClosed())
    fDatabase->ForgetTempTableCursor(fCursor);
  if (!fCursorNotOwned) {
    try {
      CloseCursor();
    } catch (...) {
      LogCloseFailure(std::current_exception());
    }
  }
}

void TqvSqlTableProxy::LogCloseFailure(const std::exception_ptr& aError) noexcept
{
  try {
    std::u16string message;
    try {
      std::rethrow_exception(aError);
    } catch (const std::exception& e) {
      message = platform::Utf8ToUtf16(e.what());
    } catch (...) {
    }
    const TqvErrorCode code = qvConvertException(aError);
    TqvBaseServerEngine* engine = fCursor ? fCursor->GetServerEngine() : nullptr;
    if (engine)
      engine->LogEventFmt(u"Exception when closing TqvSqlTableProxy: %s", {message}, code, qvLogLevelDefault,
                          qvLogCategoryDefault, 0, 0, qvLogMaskDefault);
  } catch (...) {
  }
}

void TqvSqlTableProxy::CloseCursor()
{
  // A closed database frees its cursors itself.
  if (!fCursor || fDatabase->IsClosed())
    return;
  // The members are cleared before the cursor is freed, so a second call returns at the first test
  // and cannot free it twice.
  TqvServerBaseCursor* cursor = fCursor;
  fCursor = nullptr;
  fTableCursor = nullptr;
  // A live result's mapping cursor owns the cursor and frees it with
  // itself.
  if (fMappingCursor)
    cursor = std::exchange(fMappingCursor, nullptr);
  cursor->Free();
}

TqvServerBaseCursor* TqvSqlTableProxy::GetResultCursor() const noexcept
{
  // For a live result the mapping cursor stands in front of fCursor and shows the select list;
  // this proxy itself goes on working with the base table's own layout.
  return fMappingCursor ? fMappingCursor : fCursor;
}

// Opens a second, independent position on the same table under the same name and alias. The new
// proxy is marked temporary.
std::unique_ptr<TqvSqlTableProxy> TqvSqlTableProxy::Clone(TqvSqlNode* aOwner)
{
  TqvAbstractCursor* clone = nullptr;
  const TqvErrorCode code = fCursor->DoClone(fCursor->IsWritable() ? 2 : 0, false, clone);
  if (code != qvErrNone)
    throw EqvSqlTableProxyException(code);
  auto* serverClone = dynamic_cast<TqvServerBaseCursor*>(clone);
  if (!serverClone) {
    // No proxy has taken the clone yet, so it has to be freed here before the error is raised.
    clone->Free();
    throw EqvSqlTableProxyException(qvErrNotSupported);
  }
  auto proxy = std::make_unique<TqvSqlTableProxy>(aOwner, fDatabase, serverClone, fTableName, fAlias);
  proxy->SetTemporary(true);
  return proxy;
}

// Makes a temporary table with this table's columns, indexed over its sortable ones, and returns
// its proxy with that index active. When copying the records fails, the unique_ptr frees the new
// table as the exception leaves.
std::unique_ptr<TqvSqlTableProxy> TqvSqlTableProxy::CreateSortTableProxy(TqvSqlNode* aOwner)
{
  std::unique_ptr<TqvSqlFieldDefList> defs = GetFieldDefs();
  // At most 64 columns go into the key: the first 64 sortable ones.
  std::vector<int32_t> positions;
  // The positions are places in the definition list, which match the field numbers because
  // GetFieldDefs leaves no column out. With 70 sortable columns the first 64 go into the key and
  // the remaining 6 are stored without taking part in the order.
  for (int32_t i = 0; i < defs->GetCount() && positions.size() < kMaxSortColumns; ++i)
    if (IsSortableFieldType(defs->GetFieldDef(i).Type))
      positions.push_back(i);
  std::unique_ptr<TqvSqlTableProxy> copy =
      fDatabase->CreateIndexedTempTable(aOwner, *defs, positions, kSortTableIndex);
  if (TqvErrorCode code = fCursor->DoCopyRecords(copy->GetCursor(), 1, false, 0); code != qvErrNone)
    throw EqvSqlTableProxyException(code);
  copy->SetActiveIndex(kSortTableIndex);
  return copy;
}

// Exchanges the cursor under a living proxy, so that field proxies and other pointers to it stay
// valid. The old cursor moves into aOther and goes with it. The record buffers and fRecordLength
// are not rebuilt here, so records of the new cursor must have the same length.
void TqvSqlTableProxy::TakeOverCursor(std::unique_ptr<TqvSqlTableProxy> aOther)
{
  std::function<void()> handler;
  TqvSqlNode* statement = nullptr;
  {
    // Handler and statement are saved under one lock as a matching pair, because the
    // SetCursorEvent call below clears both. They are installed again once the new cursor is
    // bound.
    std::lock_guard<std::recursive_mutex> guard(fEventMutex);
    handler = fCursorEvent;
    statement = fCursorEventStatement;
  }
  SetCursorEvent(nullptr, nullptr);
  const std::u16string otherIndex = aOther->fActiveIndexName;
  std::swap(fCursor, aOther->fCursor);
  // aOther now holds the old cursor, and its table cursor and record engine must match that cursor
  // before its destructor runs.
  aOther->BindCursor();
  aOther->SetOwner(nullptr);
  aOther.reset();
  BindCursor();
  for (int32_t i = 0; i < fFields.GetCount(); ++i)
    fFields.GetField(i)->Rebind();
  if (handler)
    SetCursorEvent(handler, statement);
  // The new cursor stands on aOther's index, whatever this proxy had active before. The marker
  // differs from a real name, so SetActiveIndex does not take its shortcut for an unchanged name.
  // An aOther whose index was never set gives the empty name.
  fActiveIndexName = kMustMatchNoIndex;
  SetActiveIndex(otherIndex == kUnknownIndex ? std::u16string_view() : std::u16string_view(otherIndex));
}

// ---------------------------------------------------------------------------
// Fields

bool IsSortableFieldType(TqvFieldType aType) noexcept
{
  // Goes by the type's number: 19 to 21, 29 and anything above 30 or below 0 cannot be part of a
  // sort key. CreateSortTableProxy leaves such columns out of its index but still copies them.
  const int number = int(aType);
  return (number >= 0 && number <= 18) || (number >= 22 && number <= 28) || number == 30;
}

TqvSqlFieldProxy* TqvSqlTableProxy::GetField(int32_t aIndex) const
{
  // The checked access, for numbers that come from outside; GetFieldUnchecked is used where the
  // number is known to fit.
  if (aIndex < 0 || aIndex >= fFields.GetCount())
    throw EqvSqlTableProxyException(qvNoCode, u"Field Index out of range (" + platform::IntToStr(aIndex) + u")");
  return fFields.GetField(aIndex);
}

TqvSqlFieldProxy* TqvSqlTableProxy::FirstVisibleField() const
{
  for (int32_t i = 0; i < fFields.GetCount(); ++i)
    if (!fFields.GetField(i)->IsHidden())
      return fFields.GetField(i);
  return nullptr;
}

TqvSqlFieldProxy* TqvSqlTableProxy::FirstVisibleFieldOrRaise() const
{
  if (TqvSqlFieldProxy* field = FirstVisibleField())
    return field;
  throw EqvInternalSQLException(u"No visible fields in table");
}

int32_t TqvSqlTableProxy::GetVisibleFieldCount() const
{
  int32_t count = 0;
  for (int32_t i = 0; i < fFields.GetCount(); ++i)
    if (!fFields.GetField(i)->IsHidden())
      ++count;
  return count;
}

// Hidden columns are included and marked as such, so a definition's place in the list equals its
// field number.
std::unique_ptr<TqvSqlFieldDefList> TqvSqlTableProxy::GetFieldDefs() const
{
  auto defs = std::make_unique<TqvSqlFieldDefList>();
  for (int32_t i = 0; i < fFields.GetCount(); ++i) {
    TqvSqlFieldProxy* field = fFields.GetField(i);
    TqvSqlFieldDef def;
    def.Name = field->GetName();
    def.Description = field->GetDescription();
    def.Type = field->GetDataType();
    def.Units = field->GetUnits();
    def.Decimals = field->GetDecimals();
    def.Hidden = field->IsHidden();
    defs->AddField(std::move(def), field->GetLocale());
  }
  return defs;
}

// fStrictAssignment holds 0 while undecided, 1 for strict and 2 for not strict. Once the option
// has been found set, the answer is kept and later changes of the option do not reach this proxy.
// An option set to anything but "1" counts as strict, as does an unset one.
bool TqvSqlTableProxy::IsStrictAssignment()
{
  if (fStrictAssignment == 0) {
    // An unset option is asked again once some option changed: a lookup
    // through the session per row cost a prepared INSERT a few percent.
    const uint64_t stamp = TqvExtendableServerObject::GetOptionsStamp();
    if (stamp == fStrictUnsetStamp)
      return true;
    std::u16string value;
    // The stamp was taken before this lookup. If an option changes in between, the stored stamp is
    // already out of date and the next call asks again, so the change is not missed.
    if (fDatabase->GetSessionOption(u"NONSTRICTASSIGNMENT", value) != qvErrNone) {
      fStrictUnsetStamp = stamp;
      return true;
    }
    fStrictAssignment = value == u"1" ? 2 : 1;
  }
  return fStrictAssignment == 1;
}

bool TqvSqlTableProxy::IsOwnTemporaryTable() const
{
  // Proxies marked temporary still fail this test when their table is kept in files.
  // BeginBulkInsert lets keys be deferred for a table that passes it and for no other.
  return fTemporary && fTableCursor && fTableCursor->GetRootTable()->GetKind() != qvTableKindFiles;
}

// ---------------------------------------------------------------------------
// Record buffer and navigation

void TqvSqlTableProxy::InitRecord()
{
  fFieldsDescriptor->InitRecord(fRecord);
}

void TqvSqlTableProxy::ApplyDefaults()
{
  if (TqvDefaultValueHandler* defaults = fCursor->GetDefaultValueHandler())
    defaults->ApplyInsertDefaults(fRecord);
}

void TqvSqlTableProxy::ClearRecord()
{
  // Sets the fields to NULL and drops the row's identity too, so GetRefNr no longer reports the
  // record read before.
  for (int32_t i = 0; i < fFields.GetCount(); ++i)
    fFields.GetField(i)->SetNull();
  fNoCurrentRecord = true;
}

uint8_t* TqvSqlTableProxy::SwapRecordBuffer(uint8_t* aBuffer)
{
  // Block and map copiers write to addresses fixed in the buffer they found.
  if (fBufferPins > 0)
    platform::AssertionFailure();
  // The buffer is exchanged by pointer, with no copy and no change of ownership. The caller keeps
  // aBuffer alive while it is in use and puts the returned one back afterwards.
  uint8_t* previous = fRecord;
  fRecord = aBuffer;
  return previous;
}

bool TqvSqlTableProxy::First()
{
  // The cursor is placed before its first record, so the Next that follows reads that record. On
  // an empty table Next gives false, and so does First. Last works the same way from the other
  // end.
  fCursor->DoSetToBegin();
  return Next();
}

bool TqvSqlTableProxy::Last()
{
  fCursor->DoSetToEnd();
  return Prior();
}

bool TqvSqlTableProxy::Next()
{
  // Any error code, the end of the records among them, gives false and leaves the proxy without a
  // current record. IsEof tells from the cursor's position whether the last record has been
  // passed.
  const TqvErrorCode code = fCursor->DoRecordGetNext(0, fRecord);
  fNoCurrentRecord = code != qvErrNone;
  if (code == qvErrNone)
    NoteRecordRead(*this);
  return code == qvErrNone;
}

bool TqvSqlTableProxy::Prior()
{
  const TqvErrorCode code = fCursor->DoRecordGetPrior(0, fRecord);
  fNoCurrentRecord = code != qvErrNone;
  if (code == qvErrNone)
    NoteRecordRead(*this);
  return code == qvErrNone;
}

bool TqvSqlTableProxy::IsEof() const
{
  return fCursor->GetPosition() == kPositionAfterLast;
}

// ---------------------------------------------------------------------------
// Record identity

TqvSqlRefNr TqvSqlTableProxy::GetRefNr() const
{
  // The order of the tests is the rule. The explicit number comes first, as it names the base row
  // during a scan over a sort copy. A missing current record gives 0. During a scan or probe the
  // number handed over by the cursor counts, since the cursor's path is not what identifies the
  // row then. Otherwise the path of the table cursor tells it.
  if (fExplicitRefNr != 0)
    return fExplicitRefNr;
  if (fNoCurrentRecord)
    return 0;
  if (fScanRefNr != 0)
    return fScanRefNr;
  return fTableCursor ? fTableCursor->GetPath()->GetRefNr() : 0;
}

// Reads the row's bytes into fRecord and then sets the cursor's path to it, both within one read
// access, so that later calls on the cursor refer to this row. Exceptions become error codes: a
// row that is gone is an ordinary answer for FindMatching, which skips it.
TqvErrorCode TqvSqlTableProxy::ReadRecordByID(TqvSqlRefNr aRefNr)
{
  // Without a table cursor and a record engine no row can be read.
  TqvErrorCode code = qvErrNotSupported;
  if (fTableCursor && fRecordEngine) {
    try {
      code = fTableCursor->WithReadAccess([&] {
        fRecordEngine->ReadRecord(fTableCursor->ReadTransaction(), fRecord, aRefNr);
        return fTableCursor->SetPathToRecord(fRecord, aRefNr);
      });
    } catch (...) {
      code = qvConvertException(std::current_exception());
    }
  }
  fNoCurrentRecord = code != qvErrNone;
  if (code == qvErrNone)
    NoteRecordRead(*this);
  return code;
}

TqvErrorCode TqvSqlTableProxy::GetRecordByID(int32_t aLockKind, TqvSqlRefNr aRefNr)
{
  // Unsupported here: the current record stays as it is.
  if (!fTableCursor || !fRecordEngine)
    return qvErrNotSupported;
  // The first read finds the row by its number and positions the cursor; DoRecordGet then gets the
  // record at that position with the wanted lock kind. Either step failing leaves no current
  // record.
  TqvErrorCode code = ReadRecordByID(aRefNr);
  if (code == qvErrNone)
    code = fCursor->DoRecordGet(uint8_t(aLockKind), fRecord);
  fNoCurrentRecord = code != qvErrNone;
  return code;
}

int32_t TqvSqlTableProxy::GetRecordCount()
{
  int32_t count = 0;
  // The count goes to COUNT(*), the planner and the plan log: a failed
  // count must not pass for a number.
  if (TqvErrorCode code = fCursor->DoGetRecordCount(4, count, false); code != qvErrNone)
    throw EqvSqlTableProxyException(code);
  return count;
}

// ---------------------------------------------------------------------------
// Writing

TqvErrorCode TqvSqlTableProxy::InsertRecord(bool aNoRaise)
{
  // During a buffered fill the record is just appended and the answer is qvErrNone; a failure
  // shows up when the batch is written, as an exception, whatever aNoRaise says. The 257th record
  // finds 256 held ones, has them written and becomes the first of the next batch.
  if (fBulkMode && fBulkBuffered) {
    if (fBulkCount >= kBulkRecords) {
      // This empties the whole table, so it has to come before the first batch is written. For
      // later batches nothing is pending any more and the call does nothing.
      DeletePendingRecord();
      // More than one batch: the keys may wait for the end of the fill.
      if (fBulkDeferKeys && fTableCursor)
        fTableCursor->RequestDeferredKeys();
      // Deferring is requested once per fill, ahead of its first batch.
      fBulkDeferKeys = false;
      FlushBulk();
    }
    fBulkRecords.insert(fBulkRecords.end(), fRecord, fRecord + fRecordLength);
    ++fBulkCount;
    return qvErrNone;
  }
  int64_t before = 0;
  // The counter is read before and after the insert, and only a change is passed on as the last
  // value: 41 before and 42 after reports 42, while an insert that leaves the counter at 41 keeps
  // the earlier last value.
  fCursor->DoGetAutoIncValue(before);
  const TqvErrorCode code =
      fCursor->DoRecordInsert(0, qvInsertSetDefault | qvInsertSetAutoInc | qvInsertValidate, fRecord);
  if (code != qvErrNone && !aNoRaise)
    throw EqvSqlDatabaseProxyException(code);
  fNoCurrentRecord = false;
  int64_t after = 0;
  if (fCursor->DoGetAutoIncValue(after) == qvErrNone && after != before)
    fDatabase->SetLastAutoIncValue(after);
  return code;
}

// Returns the code of a failed insert to the caller. qvInsertSetDefault is not among the options,
// so this call does not ask the cursor to fill in column defaults as InsertRecord does;
// ApplyDefaults can do that on the buffer beforehand.
TqvErrorCode TqvSqlTableProxy::InsertRecordNoRaise()
{
  return InsertWithOptions(qvInsertSetAutoInc | qvInsertValidate | qvInsertNoPathBack);
}

// True when the insert can go into the transaction that is already open: a table cursor outside a
// fill, a transaction that is not a snapshot, no extenders on the context and no BLOB column. The
// transaction is looked at on each call, because it can change between two rows; the answer about
// BLOB columns is kept.
bool TqvSqlTableProxy::CanInsertInOpenLevel()
{
  if (!fTableCursor || fBulkMode)
    return false;
  auto* context = platform::As<TqvServerTransContext>(fTableCursor->GetDatabase()->GetTransContext());
  const TqvServerTransContextOwnedTransaction* transaction = context ? context->GetTransaction() : nullptr;
  if (!transaction || transaction->IsSnapshot() || context->HasExtenders())
    return false;
  // The columns are looked at once while their number stays: a prepared
  // INSERT asks before every row.
  if (fBlobCheckedFields != fFields.GetCount()) {
    fHasBlobField = false;
    for (int32_t i = 0; i < fFields.GetCount() && !fHasBlobField; ++i)
      fHasBlobField = fFields.GetField(i)->GetIsBlob();
    fBlobCheckedFields = fFields.GetCount();
  }
  return !fHasBlobField;
}

TqvErrorCode TqvSqlTableProxy::InsertRecordInOpenLevel()
{
  return InsertWithOptions(qvInsertSetAutoInc | qvInsertValidate | qvInsertAllOrNothing | qvInsertNoPathBack);
}

void TqvSqlTableProxy::BeginInsertRun()
{
  if (fTableCursor && !fBulkMode)
    fTableCursor->BeginInsertRun();
}

// Passed on to the table cursor also when BeginInsertRun did nothing because a fill was running.
void TqvSqlTableProxy::EndInsertRun() noexcept
{
  if (fTableCursor)
    fTableCursor->EndInsertRun();
}

TqvErrorCode TqvSqlTableProxy::InsertWithOptions(uint8_t aOptions)
{
  // Only a table with an auto-increment column moves its counter on an
  // insert: without one there is no last value to pass on.
  const TqvServerBaseTable* table = fTableCursor ? fTableCursor->GetTable() : nullptr;
  // A negative field number means that the table has no such column. A cursor that is not a table
  // cursor cannot be asked, so it takes the longer way with both counter reads.
  if (table && table->GetAutoIncField() < 0) {
    const TqvErrorCode code = fCursor->DoRecordInsert(0, aOptions, fRecord);
    fNoCurrentRecord = false;
    return code;
  }
  int64_t before = 0;
  fCursor->DoGetAutoIncValue(before);
  const TqvErrorCode code = fCursor->DoRecordInsert(0, aOptions, fRecord);
  fNoCurrentRecord = false;
  int64_t after = 0;
  if (fCursor->DoGetAutoIncValue(after) == qvErrNone && after != before)
    fDatabase->SetLastAutoIncValue(after);
  return code;
}

TqvErrorCode TqvSqlTableProxy::PostRecord()
{
  return fCursor->DoRecordModify(fRecord, true);
}

TqvErrorCode TqvSqlTableProxy::DeleteRecord()
{
  return fCursor->DoRecordDelete();
}

void TqvSqlTableProxy::EmptyTable()
{
  if (TqvErrorCode code = fCursor->DoDeleteRecords(); code != qvErrNone)
    throw EqvSqlTableProxyException(code);
}

// A pending record is the old row of a result table taken over for a new result. The row is left
// standing at first, so that an equal or single new record can reuse it; once that is ruled out,
// it is removed here by emptying the table. Calling this after new records were written would
// delete those as well.
void TqvSqlTableProxy::DeletePendingRecord()
{
  if (!fOldRecordPending)
    return;
  EmptyTable();
  fOldRecordPending = false;
  fOldRecord.clear();
  fOldRefNr = 0;
}

void TqvSqlTableProxy::BeginBulkInsert(bool aDeferKeys)
{
  // Fills do not nest: each needs its EndBulkInsert before the next can begin. Without BLOB
  // columns the records are held and written in batches, otherwise InsertRecord writes them singly
  // even though fBulkMode is set.
  platform::Assert(!fBulkMode);
  fBulkDeferKeys = aDeferKeys && IsOwnTemporaryTable();
  bool hasBlob = false;
  for (int32_t i = 0; i < fFields.GetCount() && !hasBlob; ++i)
    hasBlob = fFields.GetField(i)->GetIsBlob();
  if (!hasBlob) {
    fBulkBuffered = true;
    fBulkRecords.clear();
    // Room for a full batch without filling it first: a result of one row
    // (every run of a prepared point query) wrote the whole batch's zeros.
    fBulkRecords.reserve(size_t(fRecordLength) * kBulkRecords);
    fBulkCount = 0;
  } else {
    // Records go in one by one: the old record goes first.
    DeletePendingRecord();
  }
  // Set last, so that a failure while removing the old record leaves the proxy outside bulk mode.
  fBulkMode = true;
}

// When fRecord has the same bytes as the pending old record, that record becomes the new result
// and nothing is written. With the old bytes unknown, fOldRecord has another size and the answer
// is false. On false the pending state is unchanged, so the caller can still replace or delete the
// record.
bool TqvSqlTableProxy::KeepPendingRecordIfSame() noexcept
{
  if (!fOldRecordPending || !fTableCursor || fOldRecord.size() != size_t(fRecordLength) ||
      !std::equal(fOldRecord.begin(), fOldRecord.end(), fRecord))
    return false;
  fOldRecordPending = false;
  fOldRecord.clear();
  fOldRefNr = 0;
  return true;
}

// Puts aRecord in the place of the pending old record. False means that nothing is pending, or
// that there is no table cursor, and the caller has to insert the record itself; a failed write
// raises and leaves the old record pending.
bool TqvSqlTableProxy::ReplacePendingRecord(const uint8_t* aRecord)
{
  if (!fOldRecordPending || !fTableCursor)
    return false;
  // The bytes seen when the table was taken over are still the record's:
  // nobody else has had the table since.
  if (fOldRecord.size() == size_t(fRecordLength) && std::equal(fOldRecord.begin(), fOldRecord.end(), aRecord)) {
    fOldRecordPending = false;
    fOldRecord.clear();
    fOldRefNr = 0;
    return true;
  }
  // aRecord is const, so the modify calls below get a copy of their own.
  std::vector<uint8_t> record(aRecord, aRecord + fRecordLength);
  TqvErrorCode code = qvErrNone;
  if (fOldRecord.size() == size_t(fRecordLength) && fOldRefNr != 0) {
    // Its bytes and place are known: the cursor stands on it without
    // reading it.
    code = fTableCursor->SetPathToRecord(fOldRecord.data(), fOldRefNr);
    if (code == qvErrNone)
      code = fCursor->DoRecordModify(record.data(), true);
  } else {
    std::vector<uint8_t> old(static_cast<size_t>(fRecordLength));
    // The old record's bytes or place are not known, so it is read as the first record of the
    // table. This relies on the pending record being the one record there.
    code = fCursor->DoSetToBegin();
    if (code == qvErrNone)
      code = fCursor->DoRecordGetNext(0, old.data());
    // The same bytes again (a query run again over unchanged data) stay as
    // they are: nothing is written.
    if (code == qvErrNone && old != record)
      code = fCursor->DoRecordModify(record.data(), true);
  }
  if (code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
  fOldRecordPending = false;
  fOldRecord.clear();
  fOldRefNr = 0;
  return true;
}

// Writes the held records and empties the buffer. The caller makes sure that the old pending
// record is gone and that deferred keys have been requested, as both have to come before the first
// write.
void TqvSqlTableProxy::FlushBulk()
{
  TqvErrorCode code = qvErrNone;
  // The pointer comparison tells whether fCursor is the table cursor itself. The held records
  // already lie one behind the other at fRecordLength bytes each, which is the form this call
  // takes.
  if (fTableCursor && static_cast<TqvServerBaseCursor*>(fTableCursor) == fCursor) {
    // The table's own cursor takes the records as they are held.
    code = fTableCursor->DoRecordInsertRecords(fBulkRecords.data(), fBulkCount);
  } else {
    // Any other cursor gets them as an insert-batch stream: each entry the
    // record length, then the record.
    platform::TMemoryStream stream;
    // For 3 records of 20 bytes this is 8 + 3 * (4 + 20) = 80 bytes. The count goes into the last
    // four bytes of the header, the first four stay zero.
    stream.Reserve(8 + int64_t(fBulkCount) * (4 + fRecordLength));
    uint8_t header[8] = {};
    qvStoreInt32(header + 4, fBulkCount);
    stream.WriteBuffer(header, 8);
    uint8_t length[4];
    qvStoreInt32(length, fRecordLength);
    for (int32_t i = 0; i < fBulkCount; ++i) {
      stream.WriteBuffer(length, 4);
      stream.WriteBuffer(fBulkRecords.data() + size_t(i) * size_t(fRecordLength), fRecordLength);
    }
    code = fCursor->DoRecordInsertBatch(&stream);
  }
  // The next records overwrite these.
  fBulkCount = 0;
  fBulkRecords.clear();
  if (code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
}

void TqvSqlTableProxy::EndBulkInsert(bool aCancel)
{
  platform::Assert(fBulkMode);
  // Leaves bulk mode before anything is written, so a failure below does not keep the proxy in it.
  // A cancelled fill drops the records still held and any deferred keys; batches written earlier
  // are not taken back here.
  fBulkMode = false;
  if (fBulkBuffered) {
    fBulkBuffered = false;
    // The held records go whatever happens.
    struct TDrop {
      TqvSqlTableProxy* Proxy;
      ~TDrop()
      {
        Proxy->fBulkCount = 0;
        Proxy->fBulkRecords.clear();
        if (Proxy->fBulkRecords.capacity() > kBulkRoomKept)
          std::vector<uint8_t>().swap(Proxy->fBulkRecords);
      }
    } drop{this};
    // A fill of one record into a taken-over result writes over the old
    // record: the slot and key a delete and an add would give, without
    // either.
    if (!aCancel && fBulkCount == 1 && ReplacePendingRecord(fBulkRecords.data())) {
      // The record is in place now; the zero count keeps it from being inserted again below.
      fBulkCount = 0;
    } else if (!aCancel) {
      DeletePendingRecord();
    }
    if (!aCancel && fBulkCount > 0) {
      // The only batch of the fill: its keys wait for its end too when
      // that is cheaper.
      if (fBulkDeferKeys && fTableCursor && fBulkCount >= kDeferKeysFrom)
        fTableCursor->RequestDeferredKeys();
      FlushBulk();
    }
  }
  fBulkDeferKeys = false;
  if (fTableCursor) {
    // This part runs for unbuffered fills too. The keys held back during the fill are either
    // thrown away or built now, and an error in building them is raised here, after the records
    // themselves were written.
    if (aCancel) {
      fTableCursor->DropDeferredKeys();
    } else if (const TqvErrorCode code = fTableCursor->FinishDeferredKeys(); code != qvErrNone) {
      throw EqvSqlDatabaseProxyException(code);
    }
  }
}

// ---------------------------------------------------------------------------
// Ranges

bool TqvSqlTableProxy::FillBound(const std::vector<platform::Variant>& aValues, int32_t aCount,
                                 int32_t aPartialLength, uint8_t* aBuffer)
{
  // Converts the values into the key fields of the cursor's active index and copies the record to
  // aBuffer. It works in fRecord, so the current record's contents are lost. Without a composite
  // key nothing is filled, the loop is not entered and the answer is false.
  TqvCompKeyDescriptor* key = CompositeKey(ActiveIndexDescriptor());
  const int32_t keyFields = key ? key->GetKeyFieldCount() : 0;
  const int32_t counted = std::clamp(aCount, 0, keyFields);
  // A partial length adds one field, the one compared by its first characters: in a key of three
  // fields, a count of 1 with a partial length of 4 fills 2 fields. The count is held to the key's
  // size.
  const int32_t filled = std::min(counted + (aPartialLength > 0 ? 1 : 0), keyFields);
  InitRecord();
  const auto valueAt = [&](int32_t i) -> const platform::Variant& {
    static const platform::Variant kUnassigned;
    // A missing value counts as unassigned, so a list shorter than the count is allowed.
    return i < int32_t(aValues.size()) ? aValues[size_t(i)] : kUnassigned;
  };
  for (int32_t i = filled - 1; i >= 0; --i) {
    const int32_t fieldNumber = key->GetKeyField(i)->GetFieldNumber();
    fFields.GetField(fieldNumber)->SetValue(valueAt(i), true, false);
  }
  // Decides whether there is a bound at all. One unassigned value takes the count from 1 to 0, and
  // the caller passes no bound, which leaves that end open. One NULL stays at 1 and is a real
  // bound. With {5, unassigned} one value remains, so the bound is used.
  int32_t fillCount = filled;
  if (fillCount > 0 && valueAt(fillCount - 1).IsEmpty())
    --fillCount;
  if (fillCount > 1 && valueAt(fillCount - 1).IsNull())
    --fillCount;
  if (fillCount < 1)
    return false;
  std::memcpy(aBuffer, fRecord, size_t(fRecordLength));
  return true;
}

void TqvSqlTableProxy::SetRange(const std::vector<platform::Variant>& aLow, const std::vector<platform::Variant>& aHigh,
                                int32_t aLowCount, int32_t aHighCount, bool aLowInclusive, bool aHighInclusive,
                                int32_t aPartialLength)
{
  // With a sort index active the range belongs to the copy, whose own active index decides what
  // the values mean; the base cursor's range stays as it is.
  if (fActiveSortProxy) {
    fActiveSortProxy->SetRange(aLow, aHigh, aLowCount, aHighCount, aLowInclusive, aHighInclusive, aPartialLength);
    return;
  }
  const int32_t keyFields = GetKeyFieldCount();
  const int32_t lowCount = std::min(keyFields, aLowCount);
  const int32_t highCount = std::min(keyFields, aHighCount);
  // fLowKey is about to be overwritten, so EqualKeyFrom must not take it for the key it built
  // last.
  fLowKeyTargets.clear();
  const bool hasLow = FillBound(aLow, aLowCount, aPartialLength, fLowKey.data());
  // The same values as both ends (an equality) give one bound record, and
  // the cursor builds its key once.
  const bool sameBound = &aLow == &aHigh && aLowCount == aHighCount;
  const bool hasHigh = sameBound ? hasLow : FillBound(aHigh, aHighCount, aPartialLength, fHighKey.data());
  uint8_t* high = sameBound ? fLowKey.data() : fHighKey.data();
  const TqvErrorCode code =
      fCursor->DoSetRange(lowCount, aPartialLength, aHighInclusive, hasHigh ? high : nullptr, false, aPartialLength,
                          highCount, aLowInclusive, hasLow ? fLowKey.data() : nullptr, false);
  if (code != qvErrNone)
    throw EqvSqlTableProxyException(code);
}

// Finds the key fields into which the sources can be copied as raw bytes, without a Variant and
// its conversion. An empty result means that the fast way is closed and the caller has to use
// SetRange.
std::vector<TqvSqlFieldProxy*> TqvSqlTableProxy::EqualRangeTargets(
    const std::vector<TqvSqlFieldProxy*>& aSources) const
{
  if (fActiveSortProxy || aSources.empty())
    return {};
  TqvCompKeyDescriptor* key = CompositeKey(ActiveIndexDescriptor());
  if (!key || key->GetKeyFieldCount() < int32_t(aSources.size()))
    return {};
  std::vector<TqvSqlFieldProxy*> targets;
  for (size_t i = 0; i < aSources.size(); ++i) {
    const TqvSqlFieldProxy* source = aSources[i];
    TqvSqlFieldProxy* target = fFields.GetField(key->GetKeyField(int32_t(i))->GetFieldNumber());
    // Each pair must agree in type, real type and size, and be a stored integer, as the bytes are
    // copied without being looked at. The typeid comparison shuts out derived field proxies, which
    // may treat their value in another way. One unfit pair rejects the whole set.
    if (!source || !target || typeid(*target) != typeid(TqvSqlFieldProxy) ||
        !SqlIsStoredIntegerType(target->GetDataType()) || source->GetDataType() != target->GetDataType() ||
        source->GetRealType() != target->GetRealType() || source->GetSize() != target->GetSize() ||
        source->GetIsBlob() || target->GetIsBlob())
      return {};
    targets.push_back(target);
  }
  return targets;
}

// aTargets must come from EqualRangeTargets for the same sources and the index still active. A
// NULL source equals no row: the answer is then false, no range is set and the cursor keeps its
// former one, so the caller must not scan but take the result as empty.
bool TqvSqlTableProxy::SetEqualRangeFrom(const std::vector<TqvSqlFieldProxy*>& aSources,
                                         const std::vector<TqvSqlFieldProxy*>& aTargets)
{
  uint8_t* bound = fLowKey.data();
  fLowKeyTargets.clear();
  fFieldsDescriptor->InitRecord(bound);
  for (size_t i = 0; i < aTargets.size(); ++i) {
    const TqvSqlFieldProxy* source = aSources[i];
    if (source->IsNull())
      return false;
    TqvSqlFieldProxy* target = aTargets[i];
    std::memcpy(bound + target->GetOffset(), source->GetDataAddress(), size_t(target->GetSize()));
    target->SetNullIn(bound, false);
  }
  const int32_t count = int32_t(aTargets.size());
  // The same record serves as both ends, both inclusive, which limits the cursor to the keys equal
  // in the first count fields.
  const TqvErrorCode code = fCursor->DoSetRange(count, 0, true, bound, false, 0, count, true, bound, false);
  if (code != qvErrNone)
    throw EqvSqlTableProxyException(code);
  return true;
}

int32_t TqvSqlTableProxy::ActiveKeyFieldCount() const
{
  // Gives 0 while a sort index is active, because the direct key methods below refuse to work
  // then. GetKeyFieldCount makes no such exception and tells about the cursor's own index.
  if (fActiveSortProxy)
    return 0;
  TqvCompKeyDescriptor* key = CompositeKey(ActiveIndexDescriptor());
  return key ? key->GetKeyFieldCount() : 0;
}

// Looks up one row by its key without setting a range. A negative answer means that the probe
// cannot be used here and the caller must go another way, 0 that no row matches, and 1 that a row
// was found and aTest has run on it. What aTest returns is not used, as there is no further row to
// go on to.
int32_t TqvSqlTableProxy::ProbeEqualFrom(const std::vector<TqvSqlFieldProxy*>& aSources,
                                         const std::vector<TqvSqlFieldProxy*>& aTargets, const TqvSqlRecordTest& aTest)
{
  if (!fTableCursor || fActiveSortProxy)
    return -1;
  uint8_t* bound = EqualKeyFrom(fFieldsDescriptor, fLowKey, aSources, aTargets, fLowKeyTargets);
  if (!bound)
    return 0;
  TqvRefNr refNr = 0;
  const int32_t found = fTableCursor->ProbeUniqueKey(bound, fRecord, refNr);
  if (found <= 0)
    return found;
  // The row is current while aTest runs, as a scan's row is.
  struct TRestore {
    TqvSqlTableProxy* Proxy;
    ~TRestore()
    {
      Proxy->fScanRefNr = 0;
      Proxy->fNoCurrentRecord = true;
    }
  } restore{this};
  fNoCurrentRecord = false;
  fScanRefNr = refNr;
  NoteRecordRead(*this);
  aTest();
  return 1;
}

// Counts the rows whose leading key fields equal the sources. The return value tells about the
// way, not the number: -1 for no answer by this way, 0 for a NULL source, which matches nothing,
// and 1 for a count in aCount, which may itself be 0.
int32_t TqvSqlTableProxy::CountEqualFrom(const std::vector<TqvSqlFieldProxy*>& aSources,
                                         const std::vector<TqvSqlFieldProxy*>& aTargets, int64_t& aCount)
{
  aCount = 0;
  if (!fTableCursor || fActiveSortProxy || aTargets.empty())
    return -1;
  uint8_t* bound = EqualKeyFrom(fFieldsDescriptor, fLowKey, aSources, aTargets, fLowKeyTargets);
  if (!bound)
    return 0;
  if (!fTableCursor->CountEqualKeys(bound, int32_t(aTargets.size()), aCount))
    return -1;
  fNoCurrentRecord = true;
  return 1;
}

void TqvSqlTableProxy::SetRangeEqual(const platform::Variant& aValue)
{
  // Limits the first key field of the active index to one value, both ends inclusive.
  SetRange({aValue}, {aValue}, 1, 1, true, true, 0);
}

void TqvSqlTableProxy::CancelRange()
{
  if (fActiveSortProxy) {
    fActiveSortProxy->CancelRange();
    return;
  }
  fCursor->DoResetRange();
}

// ---------------------------------------------------------------------------
// Indices

TqvIndexDescriptor* TqvSqlTableProxy::ActiveIndexDescriptor() const
{
  // Answers for the cursor's own index even while a sort index is active. An error code from the
  // cursor comes back as nullptr, which callers take as no index; GetActiveIndexNumber raises it
  // instead.
  int32_t number = -1;
  if (fCursor->DoGetIndexID(number) != qvErrNone)
    return nullptr;
  return IndexDescriptor(number);
}

// Names are compared without regard to case. The pointer goes into a vector and is good only until
// the next AddSortIndex.
TqvSqlTableProxy::TSortIndex* TqvSqlTableProxy::FindSortIndex(std::u16string_view aName) const
{
  for (const TSortIndex& sort : fSortIndices)
    if (platform::SameText(sort.Name, aName))
      return const_cast<TSortIndex*>(&sort);
  return nullptr;
}

// Takes ownership of the sort proxy. The last column of that proxy must hold the base table's
// reference number, since FindMatching reads it from there. fActiveSortProxy stays valid when the
// vector grows, because it points at the proxy and not at the entry.
void TqvSqlTableProxy::AddSortIndex(std::u16string_view aName, std::unique_ptr<TqvSqlTableProxy> aSortProxy)
{
  if (FindSortIndex(aName))
    throw EqvInternalSQLException(u"Duplicate sort index: %s", {std::u16string(aName)});
  fSortIndices.push_back({std::u16string(aName), std::move(aSortProxy)});
}

int32_t TqvSqlTableProxy::GetIndexCount() const
{
  // The table's own indices are numbered first and the sort indices follow. With three table
  // indices and one sort index, number 3 is the sort index, at place 0 of fSortIndices.
  return TableIndexCount() + static_cast<int32_t>(fSortIndices.size());
}

std::u16string TqvSqlTableProxy::GetIndexName(int32_t aIndex) const
{
  const int32_t tableCount = TableIndexCount();
  platform::Assert(aIndex >= 0 && aIndex < GetIndexCount());
  if (aIndex < tableCount)
    return IndexDescriptor(aIndex)->GetName();
  return fSortIndices[size_t(aIndex - tableCount)].Name;
}

bool TqvSqlTableProxy::HasIndex(std::u16string_view aName) const
{
  return FindSortIndex(aName) || IndexOf(aName) >= 0;
}

void TqvSqlTableProxy::SetActiveIndex(std::u16string_view aName)
{
  // A sort index is looked for first, so it wins over a table index of the same name. Choosing it
  // changes just this proxy's state, and the cursor stays on the index it had.
  if (TSortIndex* sort = FindSortIndex(aName)) {
    fActiveSortProxy = sort->Proxy.get();
    fActiveIndexName = aName;
    return;
  }
  // Asked per probe of a join: the name compared as bytes.
  if (aName.size() == fActiveIndexName.size() &&
      std::memcmp(aName.data(), fActiveIndexName.data(), aName.size() * sizeof(char16_t)) == 0)
    return;
  // Also taken when going back from a sort index, since fActiveIndexName then holds the sort
  // index's name and differs. The members are set after the switch has succeeded, so a failure
  // leaves the earlier index in force.
  const TqvErrorCode code = fCursor->DoSwitchToIndex(aName, -1, false);
  if (code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code, u"Unable to set active index to \"" + std::u16string(aName) +
                                                 u"\" on table \"" + fTableName + u"\". Reason: <[!þOrgþ!>");
  fActiveIndexName = aName;
  fActiveSortProxy = nullptr;
}

int32_t TqvSqlTableProxy::GetActiveIndexNumber() const
{
  int32_t number = -1;
  if (TqvErrorCode code = fCursor->DoGetIndexID(number); code != qvErrNone)
    throw EqvSqlTableProxyException(code);
  return number;
}

int32_t TqvSqlTableProxy::GetKeyFieldCount() const
{
  TqvCompKeyDescriptor* key = CompositeKey(ActiveIndexDescriptor());
  return key ? key->GetKeyFieldCount() : 0;
}

bool TqvSqlTableProxy::IsFullTextIndexActive() const
{
  TqvIndexDescriptor* index = ActiveIndexDescriptor();
  if (!index || !index->GetKeyDescriptor())
    return false;
  // The kind of index shows in the class of its key descriptor, which is asked for by name.
  return index->GetKeyDescriptor()->ClassType().ClassNameIs(u"TqvBitArrayTokenKeyDescriptor") ||
         index->GetKeyDescriptor()->ClassType().ClassNameIs(u"TqvMainIndexTokenKeyDescriptor");
}

bool TqvSqlTableProxy::GetIndexInfo(std::u16string_view aName, int32_t& aDuplicatesMode,
                                    std::u16string& aDescription, std::vector<TqvSqlIndexSegmentInfo>& aSegments,
                                    bool& aFiltered) const
{
  aSegments.clear();
  if (TSortIndex* sort = FindSortIndex(aName)) {
    // The copy answers for its own active index. Its field numbers need not be those of this
    // table, hence the translation below; a column this table lacks gets -1.
    if (!sort->Proxy->GetIndexInfo(sort->Proxy->GetActiveIndexName(), aDuplicatesMode, aDescription, aSegments,
                                   aFiltered))
      return false;
    // Segment field numbers of the copy become this table's, by column name.
    for (TqvSqlIndexSegmentInfo& segment : aSegments) {
      TqvSqlFieldProxy* own = FieldByName(sort->Proxy->GetFieldUnchecked(segment.FieldNo)->GetName());
      segment.FieldNo = own ? own->GetIndex() : -1;
    }
    return true;
  }
  TqvIndexDescriptor* index = FindIndexDescriptor(aName);
  if (!index)
    return false;
  aDuplicatesMode = int32_t(index->GetDuplicates());
  aDescription = index->GetDescription();
  aFiltered = HasKeyFilter(index);
  // An index whose key is not a composite one still gives true, but without segments, so a caller
  // must be ready for an empty list.
  if (TqvCompKeyDescriptor* key = CompositeKey(index))
    for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i) {
      TqvKeyFieldDescriptor* keyField = key->GetKeyField(i);
      TqvSqlIndexSegmentInfo segment;
      segment.FieldNo = keyField->GetFieldNumber();
      segment.Ascending = keyField->GetAscending();
      segment.NullBehaviour = uint8_t(keyField->GetNullBehaviour());
      segment.Locale = keyField->GetLocaleDescriptor();
      if (auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(keyField)) {
        segment.TextKey = true;
        segment.IgnoreCase = text->GetIgnoreCase();
        segment.TextAttribute = segment.IgnoreCase ? 2 : 1;
      }
      // 8-bit texts without a locale compare byte by byte (ignoring case or
      // not); wide texts and texts under a locale are collated.
      if (const TqvFieldDescriptor* field = keyField->GetFieldDescriptor()) {
        const TqvFieldType type = field->GetType();
        if (type == qvtWideString || type == qvtWideChar)
          segment.PrefixOrdered = false;
        else if (type == qvtNullString || type == qvtShortString || type == qvtChar)
          segment.PrefixOrdered = !segment.Locale || segment.Locale->GetLocale() == 0;
      }
      aSegments.push_back(segment);
    }
  return true;
}

namespace {

// The rules a key field must meet for FindIndexesForField and
// FindIndexForFields.
bool KeyFieldQualifies(TqvKeyFieldDescriptor* aKeyField, TqvSqlFieldProxy* aField, bool aIgnoreCase,
                       bool aNullsWanted, bool aSkipCaseSensitiveLocale)
{
  // To ignore case, the key field must ignore it too and have the same locale as the column; a key
  // field without a locale is compared as 2048, and a column without one does not qualify. The
  // search for NULL rejects nbFilterNull and the search for values rejects nbFilterNonNull. The
  // last rule drops text keys that respect case under a locale, when the caller asks for that.
  auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(aKeyField);
  TqvLocaleDescriptor* keyLocale = aKeyField->GetLocaleDescriptor();
  if (aIgnoreCase) {
    if (!text || !text->GetIgnoreCase())
      return false;
    const int32_t keyLocaleId = keyLocale ? int32_t(keyLocale->GetLocale()) : 2048;
    if (!aField->GetLocale() || aField->GetLocaleId() != keyLocaleId)
      return false;
  }
  if (aNullsWanted ? aKeyField->GetNullBehaviour() == nbFilterNull
                   : aKeyField->GetNullBehaviour() == nbFilterNonNull)
    return false;
  if (aSkipCaseSensitiveLocale && text && !text->GetIgnoreCase() && keyLocale)
    return false;
  return true;
}

}  // namespace

int32_t TqvSqlTableProxy::FindIndexesForField(TqvSqlFieldProxy* aField, bool aIgnoreCase, bool aNullsWanted,
                                              bool aSkipCaseSensitiveLocale, std::vector<std::u16string>& aNames) const
{
  aNames.clear();
  // Sort indices come first in the list. Each is asked through its own proxy with the column of
  // the same name, and is reported under the name it has here, not under the index name inside the
  // copy.
  for (const TSortIndex& sort : fSortIndices)
    if (TqvSqlFieldProxy* column = sort.Proxy->FieldByName(aField->GetName())) {
      std::vector<std::u16string> names;
      if (sort.Proxy->FindIndexesForField(column, aIgnoreCase, aNullsWanted, aSkipCaseSensitiveLocale, names) > 0)
        aNames.push_back(sort.Name);
    }
  for (int32_t i = 0; i < TableIndexCount(); ++i) {
    TqvIndexDescriptor* index = IndexDescriptor(i);
    TqvCompKeyDescriptor* key = CompositeKey(index);
    if (!key || HasKeyFilter(index) || key->GetKeyFieldCount() == 0)
      continue;
    // Only the first key field is compared, because rows can be found by a column only where the
    // index is ordered by it first.
    TqvKeyFieldDescriptor* first = key->GetKeyField(0);
    if (first->GetFieldNumber() != aField->GetIndex() ||
        !KeyFieldQualifies(first, aField, aIgnoreCase, aNullsWanted, aSkipCaseSensitiveLocale))
      continue;
    if (!aNullsWanted)
      for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k)
        if (key->GetKeyField(k)->GetNullBehaviour() == nbFilterNull)
          return int32_t(aNames.size());
    aNames.push_back(index->GetName());
  }
  return int32_t(aNames.size());
}

std::u16string TqvSqlTableProxy::FindIndexForFields(const std::vector<TqvSqlFieldProxy*>& aFields, bool aIgnoreCase,
                                                    bool aNullsWanted, bool aSkipCaseSensitiveLocale,
                                                    bool aCaseSensitiveOnly) const
{
  // Takes the first table index whose leading key fields are aFields in the same order: a key (A,
  // B, C) fits {A, B} but not {B, A}. Sort indices are not considered, and an empty name means
  // that none fits.
  for (int32_t i = 0; i < TableIndexCount(); ++i) {
    TqvIndexDescriptor* index = IndexDescriptor(i);
    TqvCompKeyDescriptor* key = CompositeKey(index);
    if (!key || HasKeyFilter(index) || key->GetKeyFieldCount() < int32_t(aFields.size()))
      continue;
    bool fits = true;
    for (size_t k = 0; k < aFields.size() && fits; ++k) {
      TqvKeyFieldDescriptor* keyField = key->GetKeyField(int32_t(k));
      auto* text = dynamic_cast<TqvTextKeyFieldDescriptor*>(keyField);
      fits = keyField->GetFieldNumber() == aFields[k]->GetIndex() &&
             KeyFieldQualifies(keyField, aFields[k], aIgnoreCase, aNullsWanted, aSkipCaseSensitiveLocale) &&
             !(aCaseSensitiveOnly && text && text->GetIgnoreCase());
    }
    if (fits)
      return index->GetName();
  }
  return {};
}

// Tells whether rows that differ must also differ in the given columns. That holds once the key
// fields of a unique index are all among them, in any order and with other columns beside them: a
// unique key (A, B) serves for {B, C, A}, but a unique key (A, D) does not. Duplicate mode 0
// counts, and mode 1 when the caller accepts it.
bool TqvSqlTableProxy::HasUniqueIndexFor(const std::vector<std::u16string>& aColumnNames, bool aAcceptDupMode1) const
{
  for (int32_t i = 0; i < TableIndexCount(); ++i) {
    TqvIndexDescriptor* index = IndexDescriptor(i);
    TqvCompKeyDescriptor* key = CompositeKey(index);
    const int32_t mode = int32_t(index->GetDuplicates());
    // A key without fields is left out, as the loop below would find nothing against it and report
    // it as fitting.
    if (!key || HasKeyFilter(index) || key->GetKeyFieldCount() == 0 || !(mode == 0 || (aAcceptDupMode1 && mode == 1)))
      continue;
    bool all = true;
    for (int32_t k = 0; k < key->GetKeyFieldCount() && all; ++k) {
      const std::u16string& name = fFieldsDescriptor->GetField(key->GetKeyField(k)->GetFieldNumber())->GetName();
      all = std::any_of(aColumnNames.begin(), aColumnNames.end(),
                        [&](const std::u16string& aColumn) { return platform::SameText(aColumn, name); });
    }
    if (all)
      return true;
  }
  return false;
}

bool TqvSqlTableProxy::HasIndexOnLeadingColumns(const std::vector<std::u16string>& aColumnNames, int32_t aCount) const
{
  for (int32_t i = 0; i < TableIndexCount(); ++i) {
    TqvIndexDescriptor* index = IndexDescriptor(i);
    TqvCompKeyDescriptor* key = CompositeKey(index);
    // The key needs at least as many fields as there are names, even when aCount asks for fewer to
    // be compared. With the names {A, B, C} and aCount 2, a key (A, B, X) fits, while a key (A, B)
    // is passed over.
    if (!key || HasKeyFilter(index) || key->GetKeyFieldCount() < int32_t(aColumnNames.size()))
      continue;
    const int32_t n = std::min({aCount, key->GetKeyFieldCount(), int32_t(aColumnNames.size())});
    bool fits = true;
    for (int32_t k = 0; k < n && fits; ++k)
      fits = platform::SameText(fFieldsDescriptor->GetField(key->GetKeyField(k)->GetFieldNumber())->GetName(),
                                aColumnNames[size_t(k)]);
    if (fits)
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Scans

void TqvSqlTableProxy::FindMatching(bool aBackwards, bool aReadRecords, const TqvSqlRecordTest& aTest)
{
  // With a sort index, the copy is walked in its order and each base row is fetched by the number
  // stored in the copy, so aReadRecords makes no difference on this way. aTest sees the base row
  // in this proxy's fields and ends the scan by returning false.
  if (fActiveSortProxy) {
    TqvSqlTableProxy* sort = fActiveSortProxy;
    // The copy's last column "$$REC#" holds the base table's record.
    TqvSqlFieldProxy* refNrField = sort->GetFieldUnchecked(sort->GetFieldCount() - 1);
    struct TClear {
      TqvSqlTableProxy* Proxy;
      ~TClear()
      {
        Proxy->fExplicitRefNr = 0;
        Proxy->fNoCurrentRecord = true;
      }
    } clear{this};
    sort->FindMatching(aBackwards, false, [&] {
      platform::Variant value;
      refNrField->GetValue(value);
      const TqvSqlRefNr refNr = value.AsInt64();
      // A row gone since the copy was made is skipped: the test must not
      // run on the buffer of the row read before.
      if (ReadRecordByID(refNr) != qvErrNone)
        return true;
      // Makes GetRefNr name the base row for the time of the test. The TClear object resets it as
      // well when the test throws.
      fExplicitRefNr = refNr;
      const bool goOn = aTest();
      fExplicitRefNr = 0;
      return goOn;
    });
    return;
  }
  fNoCurrentRecord = false;
  // Puts the record buffer back and ends the row's validity however the scan ends. Without it, a
  // scan in place would leave fRecord pointing into the cursor's memory.
  struct TRestore {
    TqvSqlTableProxy* Proxy;
    uint8_t* Buffer;
    ~TRestore()
    {
      Proxy->fRecord = Buffer;
      Proxy->fScanRefNr = 0;
      Proxy->fNoCurrentRecord = true;
    }
  } restore{this, fRecord};
  // Both ways hand the row to aTest as the current record and return 0 to go on or 1 to stop. With
  // aReadRecords the cursor fills this proxy's own buffer. Otherwise fRecord points at the
  // cursor's record for the time of the callback, which saves the copy but means that aTest must
  // not write to the fields or keep addresses into them.
  if (aReadRecords)
    fCursor->ForEachRecord(fRecord, aBackwards, nullptr,
                           [&](void*, const uint8_t*, TqvRefNr aRefNr) -> uint8_t {
                             fScanRefNr = aRefNr;
                             NoteRecordRead(*this);
                             return aTest() ? 0 : 1;
                           },
                           nullptr);
  else
    fCursor->ForEachRecord(nullptr, aBackwards, nullptr,
                           [&](void*, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
                             // Read only: the record in place.
                             fRecord = const_cast<uint8_t*>(aRecord);
                             fScanRefNr = aRefNr;
                             NoteRecordRead(*this);
                             return aTest() ? 0 : 1;
                           },
                           nullptr);
}

// Hands over reference numbers alone and fills no record buffer, so the field proxies must not be
// read in aTest. It walks the cursor's own order, even while a sort index is active.
void TqvSqlTableProxy::ScanRecords(const TqvSqlRefNrTest& aTest)
{
  // With an index the keys answer alone (1 skips the record, 2 stops);
  // storage order has only records to walk.
  fCursor->ForEachRecord(
      nullptr, false, nullptr,
      [&](void*, const uint8_t*, TqvRefNr aRefNr) -> uint8_t { return aTest(aRefNr) ? 0 : 1; },
      [&](void*, const uint8_t*, TqvRefNr aRefNr) -> uint8_t { return aTest(aRefNr) ? 1 : 2; });
  fNoCurrentRecord = true;
}

void TqvSqlTableProxy::ScanKeys(bool aBackwards, const TqvSqlRecordTest& aTest)
{
  // An active record filter has to see the record, and a sort index lives in another table;
  // neither can be served by keys alone, so both go the way over the records.
  TqvBaseFilterEngine* filter = fCursor->GetRecordFilter();
  if (fActiveSortProxy || (filter && filter->AnyActive())) {
    FindMatching(aBackwards, false, aTest);
    return;
  }
  // No row is current during this scan: aTest is called once per key or record and can count or
  // stop, but gets no fields and no reference number.
  fNoCurrentRecord = true;
  fCursor->ForEachRecord(
      nullptr, aBackwards, nullptr, [&](void*, const uint8_t*, TqvRefNr) -> uint8_t { return aTest() ? 0 : 1; },
      [&](void*, const uint8_t*, TqvRefNr) -> uint8_t { return aTest() ? 1 : 2; });
}

bool TqvSqlTableProxy::CountKeys(int64_t& aCount)
{
  // False means that the cursor cannot count its range by keys, or that a sort index is active;
  // the caller then has to count by a scan.
  aCount = 0;
  if (fActiveSortProxy || !fCursor->CountRangeKeys(aCount))
    return false;
  fNoCurrentRecord = true;
  return true;
}

// ---------------------------------------------------------------------------
// Events and notifications

void TqvSqlTableProxy::CursorEventTrampoline(void* aData, TqvServerBaseCursor*)
{
  auto* proxy = static_cast<TqvSqlTableProxy*>(aData);
  // The lock covers just the copying. Held during the call, it would belong to a mutex that the
  // handler may destroy together with the proxy.
  std::function<void()> handler;
  {
    std::lock_guard<std::recursive_mutex> guard(proxy->fEventMutex);
    handler = proxy->fCursorEvent;
  }
  // The handler may free this proxy (a statement unbinding lets its table
  // go, so that the table can close): it runs from its own copy, and
  // nothing of the proxy is touched after it.
  if (handler)
    handler();
}

void TqvSqlTableProxy::SetCursorEvent(std::function<void()> aHandler, TqvSqlNode* aStatement)
{
  // Stores handler and statement under one lock, then tells the cursor, so an event arriving right
  // after the installation finds the handler in place. An empty handler takes the trampoline off
  // again. Without a cursor, or with a closed database, the two are stored and no cursor is
  // touched.
  std::lock_guard<std::recursive_mutex> guard(fEventMutex);
  const bool install = static_cast<bool>(aHandler);
  fCursorEvent = std::move(aHandler);
  fCursorEventStatement = aStatement;
  if (fCursor && !fDatabase->IsClosed())
    fCursor->SetTableNotifyEvent(install ? &CursorEventTrampoline : nullptr, install ? this : nullptr);
}

TqvSqlNode* TqvSqlTableProxy::GetCursorEventStatement() const
{
  std::lock_guard<std::recursive_mutex> guard(fEventMutex);
  return fCursorEventStatement;
}

void TqvSqlTableProxy::AddFreeNotification(const void* aKey, std::function<void()> aHandler)
{
  // The destructor runs the handlers in the order they were added. aKey is just compared, never
  // followed, and identifies the party that registered.
  fFreeNotifications.push_back({aKey, std::move(aHandler)});
}

void TqvSqlTableProxy::RemoveFreeNotification(const void* aKey)
{
  // Removes each entry with this key; a key that was not registered changes nothing.
  std::erase_if(fFreeNotifications, [aKey](const TNotification& aEntry) { return aEntry.Key == aKey; });
}

}  // namespace quill
