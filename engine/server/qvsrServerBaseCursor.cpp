/*
 * Wraps the public operations of server cursors and SQL statements in a shared frame and leaves
 * the work itself to the virtual Do... methods of the concrete classes. A call goes through
 * WriteRow where a read-only cursor refuses it at once, then Row, then RunOperation, and its error
 * code comes back the same way. The cursor keeps the state the operations share: the filter
 * engines it owns, the rule handlers, the insert options and the filter deadline.
 * AfterConstruction has to run before the first operation, and StartFilterTimeout before a scan
 * that asks FilterTimedOut.
 */
#include "engine/server/qvsrServerBaseCursor.h"

#include <exception>
#include <utility>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "engine/storage/engines/qvsrFilterEngineHub.h"
#include "platform/Clock.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvServerBaseCursor, TqvAbstractCursor)
QV_IMPLEMENT_CLASS(TqvServerStatement, TqvAbstractStatement)

namespace {

// Decides when AfterConstruction makes the validations handler: Rules at once, RequiredOnly at the
// first call of GetValidationsHandler, None not at all.
enum class TValidationKind { None, RequiredOnly, Rules };

// What the table's validations handler would check: nothing, required
// fields alone, or rules of the table's or a field's own.
TValidationKind ValidationKindOf(TqvFieldsDescriptor* aFields)
{
  // Rules of the table itself settle the answer, so the fields need not be looked at.
  if (aFields->GetValidations())
    return TValidationKind::Rules;
  TValidationKind kind = TValidationKind::None;
  // The loop ends early only for a field with validations. With three fields, the first required,
  // the second plain and the third with validations, kind is RequiredOnly after the first and the
  // answer is still Rules.
  for (int32_t i = 0; i < aFields->GetFieldCount(); ++i) {
    TqvFieldDescriptor* field = aFields->GetField(i);
    if (field->GetValidations())
      return TValidationKind::Rules;
    if (field->GetRequired())
      kind = TValidationKind::RequiredOnly;
  }
  // A table without fields comes out as None, as the loop never runs.
  return kind;
}

}  // namespace

// fWritable keeps what the caller asked for, while fReadOnly can still become true later through
// SetReadOnly. Virtual work is left to AfterConstruction, because the Do... methods are pure
// virtual here and cannot be reached from this constructor.
TqvServerBaseCursor::TqvServerBaseCursor(TqvAbstractDatabase* aDatabase, bool aWritable, uint32_t aTimeout)
    : TqvAbstractCursor(aDatabase, aTimeout), fWritable(aWritable), fReadOnly(!aWritable)
{
}

TqvServerBaseCursor::~TqvServerBaseCursor()
{
  // The cursor owns its filter engines through raw pointers. FreeFilters empties the slot, so this
  // does nothing when ReleaseResources has already run.
  FreeFilters(fRecordFilter);
  FreeFilters(fKeyFilter);
}

void TqvServerBaseCursor::AfterConstruction()
{
  TqvAbstractCursor::AfterConstruction();
  // A cursor without a table descriptor gets no handlers and goes straight on to the level check.
  if (TqvBaseTableDescriptor* table = GetTableDescriptor()) {
    // The cursor answers the session's user name for CURRENT_USER
    // defaults, and CHECK constraints read BLOB fields through it (one
    // cross cast serves both, made only for a table with either).
    TqvFieldsDescriptor* fields = table->GetFieldsDescriptor();
    // Defaults make both handlers at once, as rules do.
    const TValidationKind kind =
        !fields ? TValidationKind::None
                : TqvDefaultValueHandler::AnyForFields(fields, 0) ? TValidationKind::Rules : ValidationKindOf(fields);
    // For None both handler pointers stay null and fValidationsDeferred stays false, so
    // GetValidationsHandler answers nullptr without trying to make anything.
    if (kind == TValidationKind::Rules) {
      // The cast needs the finished object: in the constructor the dynamic type would still be
      // this base class. It gives nullptr for a cursor class that does not implement
      // IqvRuleCursor.
      IqvRuleCursor* rules = dynamic_cast<IqvRuleCursor*>(this);
      fDefaults = TqvDefaultValueHandler::CreateForFields(fields, 0, rules);
      fValidations = TqvValidationsHandler::CreateForFields(fields, 0, rules);
    } else if (kind == TValidationKind::RequiredOnly) {
      // Required fields alone: their checks cannot fail to be made, and a
      // cursor that never writes never needs them.
      fValidationsDeferred = true;
    }
  }
  // A cursor that is already read-only keeps its first code. A writable one on level 1 is turned
  // read-only (1 < 2) and one on level 2 is left alone; a missing dictionary counts as level 0 and
  // so also ends writing.
  if (!fReadOnly && GetTableLevel() < 2)
    SetReadOnly(qvErrHigherTableLevel);
  // The inner operation is called directly, not SetToBegin, so no frame is entered here and an
  // exception goes on to whoever creates the cursor.
  DoSetToBegin();
}

// Called from the const GetValidationsHandler, which is why the handler and its flag are mutable.
// It makes the handler with the same arguments as AfterConstruction does for a table with rules.
void TqvServerBaseCursor::MakeValidationsHandler() const
{
  TqvBaseTableDescriptor* table = const_cast<TqvServerBaseCursor*>(this)->GetTableDescriptor();
  TqvFieldsDescriptor* fields = table ? table->GetFieldsDescriptor() : nullptr;
  if (fields)
    fValidations = TqvValidationsHandler::CreateForFields(
        fields, 0, dynamic_cast<IqvRuleCursor*>(const_cast<TqvServerBaseCursor*>(this)));
  // Cleared also when there are no fields, so that later calls don't look again. It comes last on
  // purpose: if making the handler raises, the flag is still set and the next call tries again.
  fValidationsDeferred = false;
}

void TqvServerBaseCursor::SetReadOnly(TqvErrorCode aError) noexcept
{
  // This goes one way, as no method of the cursor sets the flag back. A further call only replaces
  // the error code that WriteRow answers.
  fReadOnly = true;
  // fReadOnlyError must never be 0 here, or WriteRow would skip the inner operation and still
  // report success.
  fReadOnlyError = aError != qvErrNone ? aError : qvErrTableReadOnly;
}

int32_t TqvServerBaseCursor::GetTableLevel()
{
  TqvDataDictionary* dictionary = GetDictionary();
  // Level 0 for a cursor without a dictionary lies below the level 2 that writing needs.
  return dictionary ? dictionary->GetVersion() : 0;
}

void TqvServerBaseCursor::SetTableNotifyEvent(TqvTableNotifyEvent aEvent, void* aData)
{
  // There is one slot for the event: a second call replaces the first, and a null function
  // switches the notification off.
  fNotifyEvent = aEvent;
  fNotifyData = aData;
}

void TqvServerBaseCursor::FireTableNotifyEvent()
{
  // A cursor under destruction stays silent, since the receiver may answer by freeing the cursor.
  // For the same reason nothing here may touch a member after the call.
  if (fNotifyEvent && !IsDestroying())
    fNotifyEvent(fNotifyData, this);
}

TqvErrorCode TqvServerBaseCursor::RenameField(std::u16string_view, std::u16string_view)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerBaseCursor::CheckWriteAccess()
{
  // The cast also gives nullptr when the database has no transaction context or one of another
  // class; both then count as no transaction.
  auto* context = dynamic_cast<TqvServerTransContext*>(GetDatabase()->GetTransContext());
  if (!context || !context->GetTransaction())
    return qvErrNone;
  return context->GetTransaction()->GetStatusCode();
}

// Has a side effect beyond its answer: it sets the pending error and empties fReasons, so it
// should be called once for each refused lock, after the reasons were collected.
TqvErrorCode TqvServerBaseCursor::LockError(TqvErrorCode aCode)
{
  TqvErrorCode code = aCode;
  std::u16string text;
  // Without reasons the text stays empty and aCode is answered unchanged. With reasons the text is
  // the marker, two carriage returns and the joined reasons, and a set flag changes the code to
  // qvErrSessionLockConflict.
  if (fReasons.Count() > 0) {
    text = qvStandardTextMarker;
    text += u"\r\r";
    text += fReasons.Text();
    if (fReasons.Flag())
      code = qvErrSessionLockConflict;
    // Emptied only after text and flag have been read; otherwise the reasons of this refusal would
    // show up again in the next one.
    fReasons.Clear();
  }
  EqvBaseException::SetPendingError(code, text);
  return code;
}

// ---------------------------------------------------------------------------
// Filter time-out

void TqvServerBaseCursor::StartFilterTimeout()
{
  // Starting the count again makes the very next refusal look at the clock, as 1 is a power of
  // two.
  fFilterRefusals = 0;
  // A time-out of 0 means no filter deadline. FilterDeadlinePassed still watches the operation's
  // own deadline in that case.
  if (fFilterTimeout == 0) {
    fFilterDeadline = 0;
    return;
  }
  // The sum is made in 64 bits, so a large 32-bit time-out cannot wrap it. At tick 10000 with the
  // default of 500 the deadline is 10500.
  fFilterDeadline = platform::GetTickCount64() + fFilterTimeout;
  uint64_t operation = TimeoutDeadline();
  // The two special values mean that no operation deadline applies and must not be compared as
  // times. A real one shortens the filter's: with 10500 for the filter and 10200 for the
  // operation, the filter deadline becomes 10200.
  if (operation != qvDeadlineNeverSet && operation != qvNoDeadline && operation < fFilterDeadline)
    fFilterDeadline = operation;
}

bool TqvServerBaseCursor::FilterDeadlinePassed(TqvErrorCode& aCode)
{
  // FilterTimedOut comes here on the 1st, 2nd, 4th ... 64th refusal since
  // StartFilterTimeout and then on every 64th: a scan that refuses many
  // cheap records reads the clock rarely, and one whose records take long
  // is stopped at most when twice (or 64 records more than) its allotted
  // time has passed.
  // The clock is read only when there is a deadline to compare it with.
  const bool filterDeadline = fNoFilterTimeout <= 0 && fFilterDeadline != 0;
  // Read anew at each look, and not affected by BeginNoFilterTimeout, which suspends the filter
  // deadline alone.
  const uint64_t operation = TimeoutDeadline();
  const bool operationDeadline = operation != qvDeadlineNeverSet && operation != qvNoDeadline;
  if (!filterDeadline && !operationDeadline)
    return false;
  const uint64_t now = platform::GetTickCount64();
  // The filter deadline is tested first, so it wins when both have passed. After
  // StartFilterTimeout cut it down to the operation's 10200, a look at tick 10200 answers
  // qvErrFilterTimeout, unless the filter time-out is suspended.
  if (filterDeadline && now >= fFilterDeadline) {
    aCode = qvErrFilterTimeout;
    return true;
  }
  if (operationDeadline && now >= operation) {
    aCode = qvErrTimeout;
    return true;
  }
  // aCode is left untouched here; it holds an answer only when the result is true.
  return false;
}

// ---------------------------------------------------------------------------
// Resources and options

void TqvServerBaseCursor::ReleaseResources()
{
  // Filter handles given out earlier are engine pointers, so they must not be used after this.
  FreeFilters(fRecordFilter);
  FreeFilters(fKeyFilter);
  fDefaults.reset();
  fValidations.reset();
  // Without this a later GetValidationsHandler would make a new handler for a cursor that has just
  // given up its resources.
  fValidationsDeferred = false;
  TqvAbstractCursor::ReleaseResources();
}

void TqvServerBaseCursor::OptionChanged(std::u16string_view aName, std::u16string_view aValue)
{
  // The base class gets each option first, also those whose names are not known below.
  TqvAbstractCursor::OptionChanged(aName, aValue);
  // The bit is chosen by name first and set or cleared in one place after that. An unknown name
  // returns before fInsertOptions is touched.
  uint8_t bit = 0;
  if (platform::SameText(aName, u"INSERT_OPTIONS_SETDEFAULT"))
    bit = qvInsertSetDefault;
  else if (platform::SameText(aName, u"INSERT_OPTIONS_SETAUTOINC"))
    bit = qvInsertSetAutoInc;
  else if (platform::SameText(aName, u"INSERT_OPTIONS_VALIDATE"))
    bit = qvInsertValidate;
  else
    return;
  // A value other than "True", an empty one included, switches the option off. With all three
  // options on (0x07), "False" for INSERT_OPTIONS_VALIDATE masks with 0xFB and leaves 0x03.
  if (platform::SameText(aValue, u"True"))
    fInsertOptions |= bit;
  else
    fInsertOptions &= static_cast<uint8_t>(~bit);
}

// ---------------------------------------------------------------------------
// The frame

template <class F>
TqvErrorCode TqvServerBaseCursor::Row(bool aReadAccess, F&& aInner) noexcept
{
  // Most rows come this way and take no table access in the frame.
  if (!aReadAccess)
    return RunOperation(std::forward<F>(aInner));
  // Table access is taken inside RunOperation, so the order is always session lock first and table
  // access second. Taking them the other way round in one place would invite a deadlock.
  return RunOperation([&]() -> TqvErrorCode {
    // Asks for read access and is willing to wait. When it is refused, the inner part does not run
    // and there is nothing to release.
    TqvErrorCode code = AcquireTableAccess(false, false);
    if (code != qvErrNone)
      return code;
    // The access is released before the exception goes on to RunOperation, which turns it into the
    // error code.
    try {
      code = aInner();
    } catch (...) {
      ReleaseTableAccess();
      throw;
    }
    // Kept outside the try block: if the release itself raised in there, the handler would release
    // a second time.
    ReleaseTableAccess();
    return code;
  });
}

TqvErrorCode TqvServerBaseCursor::SetToBegin()
{
  return Row(false, [&] {
    DoSetToBegin();
    return qvErrNone;
  });
}

TqvErrorCode TqvServerBaseCursor::SetToCursor(TqvAbstractCursor* aOther)
{
  // Setting a cursor to its own position changes nothing, so this is answered without lock or
  // time-out.
  if (aOther == this)
    return qvErrNone;
  return Row(false, [&] { return DoSetToCursor(aOther); });
}

TqvErrorCode TqvServerBaseCursor::SetToEnd()
{
  return Row(false, [&] {
    DoSetToEnd();
    return qvErrNone;
  });
}

TqvErrorCode TqvServerBaseCursor::LocateRecord(TqvBaseFilterDescriptor* aRecordFilter,
                                               TqvBaseFilterDescriptor* aKeyFilter, bool aForward)
{
  return Row(false, [&]() -> TqvErrorCode {
    // Owns the two engines for this one search; they never enter the cursor's filter slots. The
    // destructor also frees the first engine when making or activating the second one raises.
    struct TEngines {
      TqvBaseFilterEngine* Record = nullptr;
      TqvBaseFilterEngine* Key = nullptr;
      ~TEngines()
      {
        if (Record)
          Record->Free();
        if (Key)
          Key->Free();
      }
    } engines;
    // Either descriptor may be null, and DoLocateRecord then gets nullptr for that side. The
    // record filter reads its fields from the cursor, the key filter from the cursor's current
    // key.
    if (aRecordFilter) {
      engines.Record = TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, aRecordFilter,
                                                                static_cast<IqvFieldsSource*>(this));
      engines.Record->SetActive(true);
    }
    if (aKeyFilter) {
      engines.Key =
          TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, aKeyFilter, GetKeyFieldsSource());
      engines.Key->SetActive(true);
    }
    // The engines are freed when this lambda returns, after the search and still inside the frame.
    return DoLocateRecord(engines.Record, engines.Key, aForward);
  });
}

TqvErrorCode TqvServerBaseCursor::GetBookmark(uint8_t* aBuffer, int32_t aSize)
{
  return Row(false, [&] { return DoGetBookmark(aBuffer, aSize); });
}

TqvErrorCode TqvServerBaseCursor::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                                   int32_t& aResult)
{
  return Row(false, [&] { return DoCompareBookmarks(aBookmark1, aBookmark2, aResult); });
}

TqvErrorCode TqvServerBaseCursor::SetToBookmark(const uint8_t* aBookmark, int32_t aSize)
{
  return Row(false, [&] { return DoSetToBookmark(aBookmark, aSize); });
}

TqvErrorCode TqvServerBaseCursor::BookmarkToVariant(const uint8_t* aBookmark, int32_t aSize,
                                                    platform::Variant& aValue)
{
  // Emptied before the frame is entered, so the caller doesn't see an old value when the session
  // lock is refused.
  aValue = platform::Variant();
  return Row(false, [&] { return DoBookmarkToVariant(aBookmark, aSize, aValue); });
}

TqvErrorCode TqvServerBaseCursor::GetRecNo(int32_t& aRecNo, bool aFlag)
{
  // The table's read access is held for the whole inner operation, as it also is for SetRecNo,
  // GetAutoIncValue and RecordGetBatchEx.
  return Row(true, [&] { return DoGetRecNo(aRecNo, aFlag); });
}

TqvErrorCode TqvServerBaseCursor::SetRecNo(int32_t aRecNo, bool aFlag)
{
  return Row(true, [&] { return DoSetRecNo(aRecNo, aFlag); });
}

TqvErrorCode TqvServerBaseCursor::RecordGet(uint8_t aLockType, uint8_t* aRecord)
{
  return Row(false, [&] { return DoRecordGet(aLockType, aRecord); });
}

TqvErrorCode TqvServerBaseCursor::RecordGetNext(uint8_t aLockType, uint8_t* aRecord)
{
  return Row(false, [&] { return DoRecordGetNext(aLockType, aRecord); });
}

TqvErrorCode TqvServerBaseCursor::RecordGetPrior(uint8_t aLockType, uint8_t* aRecord)
{
  return Row(false, [&] { return DoRecordGetPrior(aLockType, aRecord); });
}

TqvErrorCode TqvServerBaseCursor::RecordInsert(uint8_t aLockType, uint8_t* aRecord)
{
  // fInsertOptions is read when the inner part runs, so the insert goes by the options in force at
  // that moment.
  return Row(false, [&] { return DoRecordInsert(aLockType, fInsertOptions, aRecord); });
}

TqvErrorCode TqvServerBaseCursor::RecordModify(uint8_t* aRecord, bool aReleaseLock)
{
  return Row(false, [&] { return DoRecordModify(aRecord, aReleaseLock); });
}

TqvErrorCode TqvServerBaseCursor::RecordDelete()
{
  return Row(false, [&] { return DoRecordDelete(); });
}

TqvErrorCode TqvServerBaseCursor::RecordIsLocked(uint8_t aLockType, uint8_t& aState)
{
  // Preset so that a call which fails before the inner operation leaves a defined state.
  aState = 0;
  return Row(false, [&] { return DoRecordIsLocked(aLockType, aState); });
}

TqvErrorCode TqvServerBaseCursor::RecordRelLock(bool aAll)
{
  return Row(false, [&] { return DoRecordRelLock(aAll); });
}

TqvErrorCode TqvServerBaseCursor::GetAutoIncValue(int64_t& aValue)
{
  return Row(true, [&] { return DoGetAutoIncValue(aValue); });
}

TqvErrorCode TqvServerBaseCursor::SetAutoIncValue(int64_t aValue)
{
  // A read-only cursor answers its stored code here without waiting for the session lock.
  return WriteRow([&] { return DoSetAutoIncValue(aValue); });
}

// ---------------------------------------------------------------------------
// Filters

void TqvServerBaseCursor::AddFilterEngine(TqvBaseFilterEngine*& aSlot, TqvBaseFilterEngine* aEngine)
{
  // A filter that cloned to nothing adds nothing.
  if (!aEngine)
    return;
  // The slot grows in three shapes: empty, then the first engine itself, then a hub once a second
  // one arrives. Adding A, B and C gives A, then a hub of A and B, then the same hub with C
  // appended.
  if (!aSlot)
    aSlot = aEngine;
  else if (auto* hub = dynamic_cast<TqvFilterEngineHub*>(aSlot))
    hub->AddEngine(aEngine);
  else
    aSlot = TqvFilterEngineHub::CreateCombined(aSlot, aEngine);
}

TqvErrorCode TqvServerBaseCursor::NewFilter(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aSource,
                                            TqvBaseFilterEngine*& aSlot, TqvBaseFilterEngine*& aHandle)
{
  // A caller whose filter could not be made gets a null handle and not an old pointer.
  aHandle = nullptr;
  TqvBaseFilterEngine* engine =
      TqvBaseFilterEngine::CreateForDescriptor(TqvBaseFilterEngine::ClassInfo, aDescriptor, aSource);
  // A hub frees an engine it failed to append; otherwise the engine is
  // still ours when adding fails.
  bool hubOwns = dynamic_cast<TqvFilterEngineHub*>(aSlot) != nullptr;
  // Ownership was settled before this call because AddFilterEngine may replace what the slot
  // holds. If combining two engines raises, the assignment never happens and the slot still points
  // to the earlier engine.
  try {
    AddFilterEngine(aSlot, engine);
  } catch (...) {
    if (!hubOwns)
      engine->Free();
    throw;
  }
  // The handle is only borrowed: the slot owns the engine. Unlike LocateRecord, this path does not
  // activate the engine; that is done with ActivateFilter or ActivateKeyFilter.
  aHandle = engine;
  return qvErrNone;
}

TqvErrorCode TqvServerBaseCursor::ActivateIn(TqvBaseFilterEngine* aSlot, TqvBaseFilterEngine* aHandle, bool aActive)
{
  // With no filter in the slot a handle cannot belong to it. Otherwise the engine or hub in the
  // slot is left to find the handle.
  if (!aSlot)
    return qvErrNoSuchFilter;
  return aActive ? aSlot->ActivateFilter(aHandle) : aSlot->DeactivateFilter(aHandle);
}

TqvErrorCode TqvServerBaseCursor::RemoveFrom(TqvBaseFilterEngine*& aSlot, TqvBaseFilterEngine* aHandle)
{
  // A null handle stands for all filters of the slot. Removing all from an empty slot succeeds,
  // while naming one handle there answers qvErrNoSuchFilter.
  if (!aHandle) {
    FreeFilters(aSlot);
    return qvErrNone;
  }
  if (!aSlot)
    return qvErrNoSuchFilter;
  // The slot is passed along because its own engine may be the very filter that is being removed.
  return aSlot->RemoveFilter(aHandle, aSlot);
}

void TqvServerBaseCursor::FreeFilters(TqvBaseFilterEngine*& aSlot) noexcept
{
  // The slot is emptied before the engine is freed, so it never points to a freed engine and a
  // repeated call does nothing.
  TqvBaseFilterEngine* engine = std::exchange(aSlot, nullptr);
  if (engine)
    engine->Free();
}

TqvErrorCode TqvServerBaseCursor::AddFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  return Row(false, [&] {
    return NewFilter(aDescriptor, static_cast<IqvFieldsSource*>(this), fRecordFilter, aHandle);
  });
}

TqvErrorCode TqvServerBaseCursor::SetFilterTimeout(uint32_t aTimeout)
{
  return RunInLock([&] {
    // Takes effect at the next StartFilterTimeout; a deadline already running stays as it is.
    fFilterTimeout = aTimeout;
    return qvErrNone;
  });
}

TqvErrorCode TqvServerBaseCursor::ActivateFilter(TqvBaseFilterEngine* aHandle)
{
  return Row(false, [&] { return ActivateIn(fRecordFilter, aHandle, true); });
}

TqvErrorCode TqvServerBaseCursor::DeactivateFilter(TqvBaseFilterEngine* aHandle)
{
  return Row(false, [&] { return ActivateIn(fRecordFilter, aHandle, false); });
}

TqvErrorCode TqvServerBaseCursor::RemoveFilter(TqvBaseFilterEngine* aHandle)
{
  return Row(false, [&] { return RemoveFrom(fRecordFilter, aHandle); });
}

TqvErrorCode TqvServerBaseCursor::DoAddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  // The part of AddKeyFilter without the frame, for callers already inside one and for cursor
  // classes that add key filters in their own way.
  return NewFilter(aDescriptor, GetKeyFieldsSource(), fKeyFilter, aHandle);
}

TqvErrorCode TqvServerBaseCursor::AddKeyFilter(TqvBaseFilterDescriptor* aDescriptor, TqvBaseFilterEngine*& aHandle)
{
  return Row(false, [&] { return DoAddKeyFilter(aDescriptor, aHandle); });
}

TqvErrorCode TqvServerBaseCursor::ActivateKeyFilter(TqvBaseFilterEngine* aHandle)
{
  return Row(false, [&] { return ActivateIn(fKeyFilter, aHandle, true); });
}

TqvErrorCode TqvServerBaseCursor::DeactivateKeyFilter(TqvBaseFilterEngine* aHandle)
{
  return Row(false, [&] { return ActivateIn(fKeyFilter, aHandle, false); });
}

TqvErrorCode TqvServerBaseCursor::RemoveKeyFilter(TqvBaseFilterEngine* aHandle)
{
  return Row(false, [&] { return RemoveFrom(fKeyFilter, aHandle); });
}

// ---------------------------------------------------------------------------
// Indices, keys and ranges

TqvErrorCode TqvServerBaseCursor::SwitchToIndex(std::u16string_view aName, int32_t aNumber, bool aKeepPosition)
{
  return Row(false, [&] { return DoSwitchToIndex(aName, aNumber, aKeepPosition); });
}

TqvErrorCode TqvServerBaseCursor::GetIndexID(int32_t& aNumber)
{
  return Row(false, [&] { return DoGetIndexID(aNumber); });
}

TqvErrorCode TqvServerBaseCursor::SetToKey(uint8_t aMode, int32_t aFieldCount, const uint8_t* aKey, bool aIsKey,
                                           int32_t aPartialLength)
{
  return Row(false, [&] { return DoSetToKey(aMode, aFieldCount, aKey, aIsKey, aPartialLength); });
}

TqvErrorCode TqvServerBaseCursor::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLength, bool aFirstCall,
                                                  bool aForward, uint8_t* aRecord, const uint8_t* aKey, bool aIsKey)
{
  return Row(false, [&] {
    return DoRecordGetForKey(aFieldCount, aPartialLength, aFirstCall, aForward, aRecord, aKey, aIsKey);
  });
}

TqvErrorCode TqvServerBaseCursor::RecordGetForKeyWithBookmark(int32_t aFieldCount, int32_t aPartialLength,
                                                              bool aFirstCall, bool aForward, uint8_t* aRecord,
                                                              const uint8_t* aKey, bool aIsKey, uint8_t* aBookmark,
                                                              int32_t aBookmarkSize, TqvErrorCode& aBookmarkCode)
{
  // Stays 0 when the search itself fails, so it says something about the bookmark only if the
  // returned code is qvErrNone.
  aBookmarkCode = qvErrNone;
  return Row(false, [&] {
    // Search and bookmark share one frame, so no other operation under the session lock can move
    // the cursor between the two.
    const TqvErrorCode code =
        DoRecordGetForKey(aFieldCount, aPartialLength, aFirstCall, aForward, aRecord, aKey, aIsKey);
    // The bookmark's own failure is its answer; the search's stands.
    if (code == qvErrNone) {
      // An exception must be caught here: if it reached RunOperation, a record that was found
      // would be reported as a failed search.
      try {
        // Open or sealed according to LeaveBookmarksOpen. A caller that asked for open bookmarks
        // can finish one later with SealBookmark.
        aBookmarkCode = HandedBookmark(aBookmark, aBookmarkSize);
      } catch (...) {
        aBookmarkCode = ErrorFromException(std::current_exception());
      }
    }
    return code;
  });
}

void TqvServerBaseCursor::SealBookmark(uint8_t* aBookmark, int32_t aSize) noexcept
{
  // Needs no frame, because it works on the caller's buffer alone and reads nothing of the cursor.
  TqvBookmarkHandler::Seal(aBookmark, aSize);
}

TqvErrorCode TqvServerBaseCursor::ResetRange()
{
  return Row(false, [&] {
    DoResetRange();
    return qvErrNone;
  });
}

TqvErrorCode TqvServerBaseCursor::SetRange(int32_t aStartFieldCount, int32_t aStartPartialLength,
                                           bool aEndInclusive, const uint8_t* aEndKey, bool aEndIsKey,
                                           int32_t aEndPartialLength, int32_t aEndFieldCount, bool aStartInclusive,
                                           const uint8_t* aStartKey, bool aStartIsKey)
{
  return Row(false, [&]() -> TqvErrorCode {
    TqvErrorCode code;
    // The exception is caught inside the lambda, not left to RunOperation, so that the range can
    // be dropped while the session lock is still held.
    try {
      code = DoSetRange(aStartFieldCount, aStartPartialLength, aEndInclusive, aEndKey, aEndIsKey, aEndPartialLength,
                        aEndFieldCount, aStartInclusive, aStartKey, aStartIsKey);
    } catch (...) {
      // A range half set is no range: drop it, then report the failure.
      code = ErrorFromException(std::current_exception());
    }
    // Covers both ways to fail, a returned code and a caught exception. The caller gets the code
    // of the failure, and any range set before is gone as well.
    if (code != qvErrNone)
      DoResetRange();
    return code;
  });
}

TqvErrorCode TqvServerBaseCursor::CompareKeys(int32_t aFieldCount, int32_t aPartialLength, int32_t& aResult,
                                              const uint8_t* aKeyB, bool aBIsKey, const uint8_t* aKeyA, bool aAIsKey)
{
  return Row(false, [&] {
    // Key B comes before key A here as in the public signature. Swapping them in one place would
    // turn the sign of the comparison around.
    return DoCompareKeys(aFieldCount, aPartialLength, aResult, aKeyB, aBIsKey, aKeyA, aAIsKey);
  });
}

// ---------------------------------------------------------------------------
// Bulk operations and BLOBs

TqvErrorCode TqvServerBaseCursor::RecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions,
                                                   bool aForward, int32_t aMaxRecords, platform::TStream* aStream)
{
  // One read access spans the whole batch, so it is not given back between two records.
  return Row(true, [&] { return DoRecordGetBatchEx(aMaxBytes, aOptions, aForward, aMaxRecords, aStream); });
}

TqvErrorCode TqvServerBaseCursor::RecordInsertBatch(platform::TStream* aStream)
{
  return WriteRow([&] { return DoRecordInsertBatch(aStream); });
}

TqvErrorCode TqvServerBaseCursor::CopyRecords(TqvAbstractCursor* aDestination, uint8_t aBlobMode,
                                              int32_t aCommitEvery)
{
  // The same as CopyRecordsEx with aValidate true.
  return Row(false, [&] { return DoCopyRecords(aDestination, aBlobMode, true, aCommitEvery); });
}

TqvErrorCode TqvServerBaseCursor::CopyRecordsEx(TqvAbstractCursor* aDestination, uint8_t aBlobMode, bool aValidate,
                                                int32_t aCommitEvery)
{
  return Row(false, [&] { return DoCopyRecords(aDestination, aBlobMode, aValidate, aCommitEvery); });
}

TqvErrorCode TqvServerBaseCursor::DeleteRecords()
{
  return Row(false, [&] { return DoDeleteRecords(); });
}

TqvErrorCode TqvServerBaseCursor::BlobCreate(int32_t aField, TqvBlobNr& aBlobNr)
{
  // The BLOB operations that change data go through WriteRow; BlobRead, BlobGetLength and
  // BlobIsCached use Row and also work on a read-only cursor.
  return WriteRow([&] { return DoBlobCreate(aField, aBlobNr); });
}

TqvErrorCode TqvServerBaseCursor::BlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr, std::u16string_view aFileName)
{
  return WriteRow([&] { return DoBlobCreateFile(aField, aBlobNr, aFileName); });
}

TqvErrorCode TqvServerBaseCursor::BlobFree(int32_t aField, TqvBlobNr aBlobNr)
{
  return WriteRow([&] { return DoBlobFree(aField, aBlobNr); });
}

TqvErrorCode TqvServerBaseCursor::BlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr)
{
  return WriteRow([&] { return DoBlobFreeIfEmpty(aField, aBlobNr); });
}

TqvErrorCode TqvServerBaseCursor::BlobRead(int32_t aField, uint32_t aOffset, bool aCachedView,
                                           platform::TStream* aStream, uint32_t aLength, TqvBlobNr aBlobNr)
{
  return Row(false, [&] { return DoBlobRead(aField, aOffset, aCachedView, aStream, aLength, aBlobNr); });
}

TqvErrorCode TqvServerBaseCursor::BlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount, const void* aBuffer,
                                            TqvBlobNr aBlobNr)
{
  return WriteRow([&] { return DoBlobWrite(aField, aOffset, aCount, aBuffer, aBlobNr); });
}

TqvErrorCode TqvServerBaseCursor::BlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr)
{
  return WriteRow([&] { return DoBlobTruncate(aField, aLength, aBlobNr); });
}

TqvErrorCode TqvServerBaseCursor::BlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView,
                                                TqvBlobNr aBlobNr)
{
  return Row(false, [&] { return DoBlobGetLength(aField, aLength, aCachedView, aBlobNr); });
}

TqvErrorCode TqvServerBaseCursor::BlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr)
{
  return Row(false, [&] { return DoBlobIsCached(aField, aCached, aBlobNr); });
}

// ---------------------------------------------------------------------------
// Streams, table locks, clone, password, counts

TqvErrorCode TqvServerBaseCursor::GetStreamNames(platform::TStringList& aList)
{
  return Row(false, [&] { return DoGetStreamNames(aList); });
}

TqvErrorCode TqvServerBaseCursor::WriteStream(std::u16string_view aName, platform::TStream* aStream)
{
  // Writing and deleting a stream are refused on a read-only cursor, while listing and reading
  // streams are not.
  return WriteRow([&] { return DoWriteStream(aName, aStream); });
}

TqvErrorCode TqvServerBaseCursor::ReadStream(std::u16string_view aName, platform::TStream* aStream)
{
  return Row(false, [&] { return DoReadStream(aName, aStream); });
}

TqvErrorCode TqvServerBaseCursor::DeleteStream(std::u16string_view aName)
{
  return WriteRow([&] { return DoDeleteStream(aName); });
}

TqvErrorCode TqvServerBaseCursor::IsTableLocked(uint8_t aLockType, uint8_t& aState)
{
  // Preset for the same reason as in RecordIsLocked: a refused session lock must not leave an old
  // state behind.
  aState = 0;
  return Row(false, [&] {
    DoIsTableLocked(aLockType, aState);
    return qvErrNone;
  });
}

TqvErrorCode TqvServerBaseCursor::LockTable(uint8_t aLockType)
{
  return Row(false, [&] { return DoLockTable(aLockType); });
}

TqvErrorCode TqvServerBaseCursor::UnlockTable(uint8_t aLockType, bool aAll)
{
  return Row(false, [&] { return DoUnlockTable(aLockType, aAll); });
}

TqvErrorCode TqvServerBaseCursor::Clone(uint8_t aOpenMode, TqvAbstractCursor*& aCursor)
{
  // aAnyMode is false for each clone made through the public operation; only inner callers can
  // pass true.
  return Row(false, [&] { return DoClone(aOpenMode, false, aCursor); });
}

TqvErrorCode TqvServerBaseCursor::ChangePassword(std::u16string_view aNewPassword)
{
  return WriteRow([&] { return DoChangePassword(aNewPassword); });
}

TqvErrorCode TqvServerBaseCursor::GetRecordCount(int32_t& aCount)
{
  // Uses mode 4 without an estimate. GetRecordCountAsync passes the same mode, so the two must be
  // changed together or they could count differently.
  return Row(false, [&] { return DoGetRecordCount(4, aCount, false); });
}

TqvErrorCode TqvServerBaseCursor::GetRecordCountAsync(TqvAbstractTaskInfo*& aTask)
{
  // The task operation runs its own frame.
  return GetRecordCountTask(4, aTask);
}

TqvErrorCode TqvServerBaseCursor::GetRecordCountEx(uint8_t aMode, int32_t& aCount, bool aEstimate)
{
  return Row(false, [&] { return DoGetRecordCount(aMode, aCount, aEstimate); });
}

// ---------------------------------------------------------------------------
// Statement

TqvErrorCode TqvServerStatement::Prepare(uint8_t aKind, const TqvWideString& aText, platform::TStream* aErrors)
{
  // The statement's operations use RunOperation directly, as there is no single table whose access
  // the frame could take.
  return RunOperation([&] { return DoPrepare(aKind, aText, aErrors); });
}

TqvErrorCode TqvServerStatement::Exec(TqvAbstractCursor*& aCursor, uint8_t aLiveMode, platform::TStream* aResult)
{
  return RunOperation([&] {
    // Cleared under the session lock and before DoExec, so a flag left from an earlier direct
    // execution cannot affect this run. Code that wants the flag set has to call DoExec itself,
    // since going through Exec would clear it.
    fDirectExecution = false;
    return DoExec(aCursor, aLiveMode, aResult);
  });
}

TqvErrorCode TqvServerStatement::SetParams(TqvSqlParamList* aParams, platform::TStream* aErrors)
{
  return RunOperation([&] { return DoSetParams(aParams, aErrors); });
}

TqvErrorCode TqvServerStatement::GetParams(TqvSqlParamList* aParams, platform::TStream* aOutput)
{
  return RunOperation([&] { return DoGetParams(aParams, aOutput); });
}

}  // namespace quill
