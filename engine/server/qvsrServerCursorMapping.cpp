/*
 * Presents a source cursor's table in another record layout. A handler maps records read from the
 * source into the target layout and maps inserted or modified records back before the source
 * stores them, while positioning, locks and BLOB data stay the source's work. Construction picks
 * one source index and shows a copy of it as index 0 of the target; AfterConstruction then
 * registers a filter engine with the source, so that filters set on this cursor test mapped
 * records. The buffers fSourceRecord and fTargetRecord are shared between calls, so their contents
 * last only until the next call that uses them.
 */
#include "engine/server/qvsrServerCursorMapping.h"

#include <cstring>
#include <exception>
#include <utility>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvBaseMappingHandler, TqvObject)
QV_IMPLEMENT_ENGINE_CLASS(TqvMappingFilterEngine, TqvBaseFilterEngine, TqvFilterEngineClass, nullptr)
QV_IMPLEMENT_CLASS(TqvServerMappingCursor, TqvServerBaseCursor)

// ---------------------------------------------------------------------------
// TqvBaseMappingHandler

TqvBaseMappingHandler::TqvBaseMappingHandler(TqvItemPtr<TqvDataDictionary> aTargetDictionary)
    : fTargetDictionary(std::move(aTargetDictionary))
{
}

TqvBaseMappingHandler::~TqvBaseMappingHandler() = default;

// The dictionary itself serves as the table descriptor, so whatever PresentIndex changes through
// this pointer changes the handler's dictionary. The handler keeps ownership.
TqvBaseTableDescriptor* TqvBaseMappingHandler::GetTargetTableDescriptor() const
{
  return fTargetDictionary.get();
}

// ---------------------------------------------------------------------------
// TqvMappingFilterEngine

TqvMappingFilterEngine::TqvMappingFilterEngine(TqvServerMappingCursor* aCursor,
                                               TqvBaseFilterEngine* const* aFilterRef)
    : TqvBaseFilterEngine(nullptr, aCursor->GetSource()),
      fCursor(aCursor),
      fFilterRef(aFilterRef),
      fTargetRecord(size_t(aCursor->GetTargetRecordLength()), 0)
{
}

// An engine that still has its cursor reports its end, which the cursor takes as the end of the
// source. Once fCursor is null the engine goes silently.
TqvMappingFilterEngine::~TqvMappingFilterEngine()
{
  if (fCursor)
    fCursor->SourceFreed(this);
}

// The filter is looked up through fFilterRef at the time of the call, so setting, replacing or
// clearing the filter in the slot takes effect without registering this engine again. An empty
// slot counts as inactive.
bool TqvMappingFilterEngine::GetActive() const
{
  TqvBaseFilterEngine* filter = fFilterRef ? *fFilterRef : nullptr;
  return filter && filter->GetActive();
}

bool TqvMappingFilterEngine::AnyActive()
{
  TqvBaseFilterEngine* filter = fFilterRef ? *fFilterRef : nullptr;
  return filter && filter->AnyActive();
}

// An empty slot gives false here and in AnyActive too: without a filter there is nothing active
// and nothing inactive.
bool TqvMappingFilterEngine::AnyInactive()
{
  TqvBaseFilterEngine* filter = fFilterRef ? *fFilterRef : nullptr;
  return filter && filter->AnyInactive();
}

// Called with a record in the source layout, whereas the filter behind the slot expects the target
// layout. Without an active filter, or without a cursor to map through, the record passes.
bool TqvMappingFilterEngine::MatchRecord(const uint8_t* aRecord)
{
  TqvBaseFilterEngine* filter = fFilterRef ? *fFilterRef : nullptr;
  if (!filter || !filter->GetActive() || !fCursor)
    return true;
  // This fTargetRecord is the engine's own buffer, not the cursor's of the same name. A filter
  // test that runs during a source read therefore leaves the cursor's buffer as it was.
  fCursor->MapToTarget(aRecord, fTargetRecord.data());
  return filter->MatchRecord(fTargetRecord.data());
}

// An engine is tied to one cursor and one filter slot, so there is no copy to give; callers have
// to cope with nullptr.
TqvBaseFilterEngine* TqvMappingFilterEngine::Clone(IqvFieldsSource*)
{
  return nullptr;
}

TqvBaseFilterDescriptor* TqvMappingFilterEngine::CreateDescriptor()
{
  throw EqvMappingFilterEngine(qvErrNotSupported);
}

// ---------------------------------------------------------------------------
// Construction and destruction

TqvServerMappingCursor::TqvServerMappingCursor(TqvServerBaseCursor* aSource, TqvBaseMappingHandler* aHandler)
    : TqvServerBaseCursor(aSource->GetDatabase(), aSource->IsWritable(), aSource->GetTimeout()),
      fSource(aSource)
{
  platform::Assert(aHandler != nullptr);
  // The handler has to be in place before the next steps: ChooseIndex asks it which fields have a
  // target, and PresentIndex gets the target descriptor from it.
  fHandler.reset(aHandler);
  try {
    // The order matters: ChooseIndex settles fSourceIndex, and PresentIndex copies the index it
    // names.
    ChooseIndex();
    PresentIndex();
    fSourceRecord.assign(size_t(fSource->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()), 0);
    fTargetRecord.assign(size_t(GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()), 0);
  } catch (...) {
    // The caller keeps the handler and the source.
    (void)fHandler.release();
    // The release has to come before this rethrow. fHandler is a finished member by now, so
    // unwinding would otherwise destroy an object that the caller still owns.
    throw;
  }
  // An owned source is freed by this cursor only, never by its database
  // before it.
  fSource->GetDatabase()->Cursors().Remove(fSource);
}

// Keeps the index the source already uses. If it uses none, the choice goes first to a reference
// key without filter, then to the default index if usable, then to the first usable index.
// Example: no reference key, default index 0 with an unmapped field, index 1 fully mapped: the
// first loop leaves -1, the default fails the test, and the last loop chooses 1.
void TqvServerMappingCursor::ChooseIndex()
{
  TqvErrorCode code = fSource->DoGetIndexID(fSourceIndex);
  if (code != qvErrNone)
    throw EqvServerEngineException(code);
  TqvMainIndicesDescriptor* indices = fSource->GetTableDescriptor()->GetIndicesDescriptor();
  if (fSourceIndex >= 0 || !indices || indices->GetIndexCount() == 0)
    return;
  // A composite key without filter whose every field has a target.
  const auto usable = [&](int32_t aIndex) {
    auto* key = platform::As<TqvCompKeyDescriptor>(indices->GetIndex(aIndex)->GetKeyDescriptor());
    if (!key || key->GetKeyFilter())
      return false;
    // PresentIndex renumbers the key fields to target numbers, and a negative answer from the
    // handler means that the field has no target number to take.
    for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i)
      if (fHandler->MapFieldToTarget(key->GetKeyField(i)->GetFieldNumber()) < 0)
        return false;
    return true;
  };
  int32_t chosen = -1;
  // A reference key needs no check of its fields, because PresentIndex renumbers the fields of
  // composite keys only.
  for (int32_t i = 0; i < indices->GetIndexCount() && chosen < 0; ++i) {
    TqvBaseKeyDescriptor* key = indices->GetIndex(i)->GetKeyDescriptor();
    if (platform::As<TqvRefKeyDescriptor>(key) && !key->GetKeyFilter())
      chosen = i;
  }
  // The default index number is checked against both ends of the list first, since usable passes
  // it straight to GetIndex.
  if (chosen < 0 && indices->GetDefaultIndex() >= 0 && indices->GetDefaultIndex() < indices->GetIndexCount() &&
      usable(indices->GetDefaultIndex()))
    chosen = indices->GetDefaultIndex();
  for (int32_t i = 0; i < indices->GetIndexCount() && chosen < 0; ++i)
    if (usable(i))
      chosen = i;
  // fSourceIndex stays negative here. PresentIndex then leaves the target without an index, and
  // bookmarks go to the source unchanged.
  if (chosen < 0)
    return;
  code = fSource->DoSwitchToIndex(u"", chosen, false);
  if (code != qvErrNone)
    throw EqvServerEngineException(code);
  // The number is read back from the source instead of taken from the choice: fSourceIndex is
  // later written into bookmarks and has to be what the source itself reports.
  code = fSource->DoGetIndexID(fSourceIndex);
  if (code != qvErrNone)
    throw EqvServerEngineException(code);
}

// Rebuilds the index part of the target descriptor to hold at most one index, the copy of the
// source's current one. fOwnIndex is 0 with that copy and -1 without, and in the latter case no
// key engine or bookmark handler exists; the bookmark methods test for that.
void TqvServerMappingCursor::PresentIndex()
{
  TqvBaseTableDescriptor* target = fHandler->GetTargetTableDescriptor();
  if (TqvBaseRecordDescriptor* record = target->GetRecordDescriptor())
    record->SetFileNumber(0);
  if (TqvBaseAutoIncDescriptor* autoInc = target->GetAutoIncDescriptor())
    autoInc->SetFileNumber(0);
  if (TqvBaseBlobDescriptor* blob = target->GetBlobDescriptor())
    blob->SetFileNumber(0);
  // Old descriptors go first, so that the copy added below is the sole index and its number 0
  // agrees with fOwnIndex.
  target->RemoveIndicesDescriptor();
  fOwnIndex = -1;
  if (fSourceIndex < 0)
    return;
  TqvIndexDescriptor* sourceIndex = fSource->GetTableDescriptor()->GetIndicesDescriptor()->GetIndex(fSourceIndex);
  TqvIndexDescriptor* index = target->EnsureIndicesDescriptor()->AddIndexCopy(sourceIndex);
  if (auto* key = platform::As<TqvCompKeyDescriptor>(index->GetKeyDescriptor())) {
    for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i) {
      TqvKeyFieldDescriptor* field = key->GetKeyField(i);
      // The copy still carries source field numbers. If the handler maps source field 5 to target
      // field 2, the key field changes from 5 to 2.
      const int32_t sourceField = field->GetFieldNumber();
      field->FieldNumberChange(false, sourceField, fHandler->MapFieldToTarget(sourceField));
    }
  }
  // Bookmarks are made by the source but checked and compared by this cursor's handler, which
  // works from the copied key. Different key lengths would make the two disagree about a
  // bookmark's layout.
  platform::Assert(sourceIndex->GetKeyDescriptor()->GetKeyLength() == index->GetKeyDescriptor()->GetKeyLength());
  index->SetIndexNumber(0);
  fKeyEngine = TqvBaseKeyEngine::CreateForDescriptor(index->GetKeyDescriptor());
  // The handler receives a plain pointer to the key engine, so the engine is created before it and
  // has to outlive it. The index number 0 is the one DoGetBookmark writes into bookmarks.
  fBookmarkHandler = std::make_unique<TqvBookmarkHandler>(0, fKeyEngine.get());
  fBookmarkBuffer.assign(size_t(fBookmarkHandler->GetBookmarkSize()), 0);
  fOwnIndex = 0;
}

TqvServerMappingCursor::~TqvServerMappingCursor()
{
  // The reverse of the order of creation: the bookmark handler refers to the key engine, and the
  // key engine was created from a descriptor that belongs to the handler's dictionary.
  fBookmarkHandler.reset();
  fKeyEngine.reset();
  fHandler.reset();
  if (!fSourceNotOwned && !fSourceFreed && fSource) {
    // Freeing the source can free the engine registered there. Detached first, it does not call
    // SourceFreed on a cursor that is half destroyed.
    if (fFilterEngine)
      fFilterEngine->Detach();
    fSource->Free();
  }
}

// Registers this cursor's filters with the source. The engine gets the address of the record
// filter slot, not its present content, so filters set later are found as well.
void TqvServerMappingCursor::AfterConstruction()
{
  TqvServerBaseCursor::AfterConstruction();
  auto* engine = platform::Create<TqvMappingFilterEngine>(this, GetRecordFilterSlot());
  fSource->AddRecordFilterEngine(engine);
  fFilterEngine = engine;
  fHandler->SetMappingCursor(this);
}

void TqvServerMappingCursor::BeforeDestruction()
{
  // A source that lives on must not ask this cursor again: its record
  // filters lose the engine that calls in here.
  if (fSourceNotOwned && !fSourceFreed && fFilterEngine) {
    // fFilterEngine is cleared before the engine is removed, so the destructor does not touch the
    // engine again. If the source refuses the removal, the engine stays in its list, where
    // MatchRecord passes records once the engine has no cursor.
    TqvMappingFilterEngine* engine = std::exchange(fFilterEngine, nullptr);
    engine->Detach();
    if (fSource->RemoveFilter(engine) != qvErrNone) {
      // The source could not take it back now; it stays harmless there.
    }
  }
  TqvServerBaseCursor::BeforeDestruction();
}

// Also cuts the handler's link back to this cursor. An owned source releases its resources along
// with the cursor; one that is not owned, or already freed, is left alone.
void TqvServerMappingCursor::ReleaseResources()
{
  TqvServerBaseCursor::ReleaseResources();
  if (fHandler)
    fHandler->SetMappingCursor(nullptr);
  if (!fSourceNotOwned && !fSourceFreed && fSource) {
    // The source frees its filters now: this cursor's engine among them
    // goes without telling (the source itself is still to be freed here).
    if (TqvMappingFilterEngine* engine = std::exchange(fFilterEngine, nullptr))
      engine->Detach();
    fSource->ReleaseResources();
  }
}

// Keeps one rule: a source is in its database's cursor list exactly while this cursor does not own
// it. The constructor took it out, true puts it back, false takes it out again. The early return
// keeps a repeated true from adding it twice.
void TqvServerMappingCursor::SetSourceNotOwned(bool aValue)
{
  if (aValue == fSourceNotOwned)
    return;
  fSourceNotOwned = aValue;
  if (aValue)
    fSource->GetDatabase()->Cursors().Append(fSource);
  else
    fSource->GetDatabase()->Cursors().Remove(fSource);
}

// Called from an engine's destructor. The end of the registered engine means that the source is
// going, so the flag stops the destructor from freeing the source a second time. The temporary
// engines of DoLocateRecord end here too and are ignored, as they differ from fFilterEngine.
void TqvServerMappingCursor::SourceFreed(TqvMappingFilterEngine* aEngine) noexcept
{
  if (aEngine != fFilterEngine)
    return;
  fFilterEngine = nullptr;
  fSourceFreed = true;
}

// A source that offers IqvRuleCursor answers first; otherwise the name comes from this cursor's
// session. Without a session the result is empty.
std::u16string TqvServerMappingCursor::GetSessionUserName()
{
  if (auto* source = dynamic_cast<IqvRuleCursor*>(fSource))
    return source->GetSessionUserName();
  TqvAbstractSession* session = GetSession();
  return session ? session->GetUserName() : std::u16string();
}

// aField is a target field number, mapped to the source's in DoBlobGetLength. aOld is handed on as
// that method's aCachedView; RuleBlobRead does the same and reads from offset 0.
TqvErrorCode TqvServerMappingCursor::RuleBlobGetLength(int32_t aField, bool aOld, uint64_t aBlobNr,
                                                       uint32_t& aLength)
{
  return DoBlobGetLength(aField, aLength, aOld, TqvBlobNr(aBlobNr));
}

TqvErrorCode TqvServerMappingCursor::RuleBlobRead(int32_t aField, bool aOld, uint64_t aBlobNr, uint32_t aLength,
                                                  platform::TStream* aStream)
{
  return DoBlobRead(aField, 0, aOld, aStream, aLength, TqvBlobNr(aBlobNr));
}

void TqvServerMappingCursor::MapToTarget(const uint8_t* aSource, uint8_t* aTarget)
{
  fHandler->MapRecordToTarget(aSource, aTarget);
}

// The direction is target to source, the reverse of the mapping used for the key fields in
// ChooseIndex and PresentIndex. The BLOB methods below depend on it.
int32_t TqvServerMappingCursor::MapField(int32_t aField)
{
  return fHandler->MapFieldToSource(aField);
}

// ---------------------------------------------------------------------------
// Table

TqvDataDictionary* TqvServerMappingCursor::GetDictionary()
{
  return fHandler->GetTargetDictionary();
}

// The inherited DoRecordGetBatchEx takes its record length and BLOB field numbers from this
// descriptor. The record steps therefore have to deliver the target layout, and the BLOB methods
// have to accept target field numbers.
TqvBaseTableDescriptor* TqvServerMappingCursor::GetTableDescriptor()
{
  return fHandler->GetTargetTableDescriptor();
}

std::u16string TqvServerMappingCursor::GetTableName()
{
  return fSource->GetTableName();
}

std::u16string TqvServerMappingCursor::GetRootTableName()
{
  return fSource->GetRootTableName();
}

std::u16string TqvServerMappingCursor::GetTablePassword()
{
  return fSource->GetTablePassword();
}

uint8_t TqvServerMappingCursor::GetPosition()
{
  return fSource->GetPosition();
}

void TqvServerMappingCursor::SetTableNotifyEvent(TqvTableNotifyEvent aEvent, void* aData)
{
  TqvPadlockGuard guard(fPadlock);
  TqvServerBaseCursor::SetTableNotifyEvent(aEvent, aData);
}

void TqvServerMappingCursor::BeginFilterEvaluation()
{
  TqvServerBaseCursor::BeginFilterEvaluation();
  fSource->BeginFilterEvaluation();
}

// Ends in the reverse order of BeginFilterEvaluation, so the source's evaluation stays nested
// within this cursor's.
void TqvServerMappingCursor::EndFilterEvaluation()
{
  fSource->EndFilterEvaluation();
  TqvServerBaseCursor::EndFilterEvaluation();
}

// Renames the field in the target dictionary only; the source table keeps its name. Names are
// compared without regard to case, and the field itself is left out of the comparison, so changing
// just the case, as from "Name" to "NAME", is allowed.
TqvErrorCode TqvServerMappingCursor::RenameField(int32_t aField, std::u16string_view aNewName)
{
  TqvFieldsDescriptor* fields = GetTableDescriptor()->GetFieldsDescriptor();
  if (aField < 0 || aField >= fields->GetFieldCount())
    return qvErrInvalidDescNum;
  for (int32_t i = 0; i < fields->GetFieldCount(); ++i)
    if (i != aField && platform::SameText(fields->GetField(i)->GetName(), aNewName))
      return qvErrNameNotUnique;
  try {
    fields->GetField(aField)->SetName(aNewName);
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
  return qvErrNone;
}

TqvErrorCode TqvServerMappingCursor::RenameField(std::u16string_view aOldName, std::u16string_view aNewName)
{
  TqvFieldsDescriptor* fields = GetTableDescriptor()->GetFieldsDescriptor();
  for (int32_t i = 0; i < fields->GetFieldCount(); ++i)
    if (platform::SameText(fields->GetField(i)->GetName(), aOldName))
      return RenameField(i, aNewName);
  return qvErrInvalidDescNum;
}

TqvErrorCode TqvServerMappingCursor::AcquireTableAccess(bool aWrite, bool aNoWait)
{
  return fSource->AcquireTableAccess(aWrite, aNoWait);
}

void TqvServerMappingCursor::ReleaseTableAccess()
{
  fSource->ReleaseTableAccess();
}

TqvErrorCode TqvServerMappingCursor::CheckWriteAccess()
{
  return fSource->CheckWriteAccess();
}

// Key fields are read from the source's own layout. This is why DoLocateRecord can pass a key
// filter on as it is, while a record filter needs a wrapper.
IqvFieldsSource* TqvServerMappingCursor::GetKeyFieldsSource()
{
  return fSource->GetKeyFieldsSource();
}

// ---------------------------------------------------------------------------
// Positioning

TqvErrorCode TqvServerMappingCursor::DoSetToBegin()
{
  return fSource->DoSetToBegin();
}

TqvErrorCode TqvServerMappingCursor::DoSetToCursor(TqvAbstractCursor* aOther)
{
  return fSource->DoSetToCursor(aOther);
}

TqvErrorCode TqvServerMappingCursor::DoSetToEnd()
{
  return fSource->DoSetToEnd();
}

TqvErrorCode TqvServerMappingCursor::DoLocateRecord(TqvBaseFilterEngine* aRecordFilter,
                                                    TqvBaseFilterEngine* aKeyFilter, bool aForward)
{
  if (!aRecordFilter)
    return fSource->DoLocateRecord(nullptr, aKeyFilter, aForward);
  try {
    // The wrapper keeps the address of this local and reads the filter through it, so the local is
    // declared first and outlives the wrapper.
    TqvBaseFilterEngine* const slot = aRecordFilter;
    std::unique_ptr<TqvMappingFilterEngine, platform::TFreeObject> wrapper(
        platform::Create<TqvMappingFilterEngine>(this, &slot));
    return fSource->DoLocateRecord(wrapper.get(), aKeyFilter, aForward);
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerMappingCursor::DoGetBookmarkSize(int32_t& aSize)
{
  return fSource->DoGetBookmarkSize(aSize);
}

// The source writes the bookmark, then its index number is replaced by this cursor's. With the
// source on index 3 and fOwnIndex 0, the caller gets a bookmark for index 0, and DoSetToBookmark
// puts the 3 back. A buffer too short for a full bookmark is not altered.
TqvErrorCode TqvServerMappingCursor::DoGetBookmark(uint8_t* aBuffer, int32_t aSize)
{
  TqvErrorCode code = fSource->DoGetBookmark(aBuffer, aSize);
  if (code == qvErrNone && fBookmarkHandler && aSize >= fBookmarkHandler->GetBookmarkSize())
    TqvBookmarkHandler::SetIndexIdOf(aBuffer, fOwnIndex);
  return code;
}

TqvErrorCode TqvServerMappingCursor::DoCompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                                        int32_t& aResult)
{
  // Bookmarks handed out here carry this cursor's index number, so its own handler compares them.
  // The source compares them only when no index is presented and the numbers were left alone.
  if (!fBookmarkHandler)
    return fSource->DoCompareBookmarks(aBookmark1, aBookmark2, aResult);
  int8_t result = 0;
  TqvErrorCode code =
      fBookmarkHandler->CompareBookmarks(aBookmark1, aBookmark2, fBookmarkHandler->GetBookmarkSize(), result);
  aResult = result;
  return code;
}

TqvErrorCode TqvServerMappingCursor::DoSetToBookmark(const uint8_t* aBookmark, int32_t aSize)
{
  if (fBookmarkHandler && fBookmarkHandler->CheckBookmark(aBookmark, aSize) == qvErrNone &&
      aSize >= int32_t(fBookmarkBuffer.size())) {
    // The index number is changed in a copy, because the caller's bookmark is constant and may be
    // used again.
    std::memcpy(fBookmarkBuffer.data(), aBookmark, fBookmarkBuffer.size());
    TqvBookmarkHandler::SetIndexIdOf(fBookmarkBuffer.data(), fSourceIndex);
    return fSource->DoSetToBookmark(fBookmarkBuffer.data(), int32_t(fBookmarkBuffer.size()));
  }
  // Reached without a presented index, or with a bookmark that failed the check or is too short.
  // It goes to the source unchanged, and the source's answer is the result.
  return fSource->DoSetToBookmark(aBookmark, aSize);
}

TqvErrorCode TqvServerMappingCursor::DoBookmarkToVariant(const uint8_t* aBookmark, int32_t aSize,
                                                         platform::Variant& aValue)
{
  if (!fBookmarkHandler)
    return fSource->DoBookmarkToVariant(aBookmark, aSize, aValue);
  return fBookmarkHandler->BookmarkToVariant(aBookmark, aSize, aValue);
}

TqvErrorCode TqvServerMappingCursor::DoGetRecNo(int32_t& aRecNo, bool aFlag)
{
  return fSource->DoGetRecNo(aRecNo, aFlag);
}

TqvErrorCode TqvServerMappingCursor::DoSetRecNo(int32_t aRecNo, bool aFlag)
{
  return fSource->DoSetRecNo(aRecNo, aFlag);
}

// ---------------------------------------------------------------------------
// Records

#define QV_MAPPING_READ(Name)                                                            \
  TqvErrorCode TqvServerMappingCursor::Name(uint8_t aLockType, uint8_t* aRecord)         \
  {                                                                                      \
    try {                                                                                \
      if (!aRecord)                                                                      \
        return fSource->Name(aLockType, nullptr);                                        \
      TqvErrorCode code = fSource->Name(aLockType, fSourceRecord.data());                \
      if (code == qvErrNone)                                                             \
        fHandler->MapRecordToTarget(fSourceRecord.data(), aRecord);                      \
      return code;                                                                       \
    } catch (...) {                                                                      \
      return ErrorFromException(std::current_exception());                               \
    }                                                                                    \
  }
// Each of the three steps reads into fSourceRecord and maps the result into the caller's buffer.
// With a null record the source still takes its step, but nothing is mapped. After an error code
// from the source, the caller's buffer is unchanged; exceptions come back as error codes.
QV_MAPPING_READ(DoRecordGet)
QV_MAPPING_READ(DoRecordGetNext)
QV_MAPPING_READ(DoRecordGetPrior)
#undef QV_MAPPING_READ

TqvErrorCode TqvServerMappingCursor::DoRecordInsert(uint8_t aLockType, uint8_t aInsertOptions, uint8_t* aRecord)
{
  try {
    // Defaults go in before the validation, so the validation sees the completed values. Both work
    // on the caller's record in the target layout, and the defaults change that buffer.
    if ((aInsertOptions & qvInsertSetDefault) && GetDefaultValueHandler())
      GetDefaultValueHandler()->ApplyInsertDefaults(aRecord);
    if ((aInsertOptions & qvInsertValidate) && GetValidationsHandler())
      GetValidationsHandler()->Validate(nullptr, aRecord);
    // fSourceRecord still holds the last record read. Without this reset, source fields that have
    // no target would carry that record's values into the new one.
    fSource->GetTableDescriptor()->GetFieldsDescriptor()->InitRecord(fSourceRecord.data());
    if (TqvErrorCode code = fHandler->MapNewRecordToSource(aRecord, fSourceRecord.data()); code != qvErrNone)
      return code;
    return fSource->DoRecordInsert(aLockType, aInsertOptions, fSourceRecord.data());
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerMappingCursor::DoRecordModify(uint8_t* aRecord, bool aReleaseLock)
{
  try {
    // Runs before the validation below, which has to judge the record with its defaults filled in.
    if (GetDefaultValueHandler())
      GetDefaultValueHandler()->ApplyModifyDefaults(aRecord);
    // The stored record is read once: the validations see it in the target
    // layout, and source fields without a target keep their stored values.
    if (GetValidationsHandler()) {
      BeginFilterEvaluation();
      TqvErrorCode code = qvErrNone;
      try {
        code = fSource->DoRecordGet(0, fSourceRecord.data());
        if (code == qvErrNone)
          fHandler->MapRecordToTarget(fSourceRecord.data(), fTargetRecord.data());
      } catch (...) {
        // The evaluation begun above has to end on the error path too; the rethrown exception then
        // reaches the outer catch and becomes an error code.
        EndFilterEvaluation();
        throw;
      }
      EndFilterEvaluation();
      if (code != qvErrNone)
        return code;
      // The first argument is the stored record in the target layout, the second the new one. On
      // insert the first is null, as there is no stored record.
      GetValidationsHandler()->Validate(fTargetRecord.data(), aRecord);
    } else if (TqvErrorCode code = fSource->DoRecordGet(0, fSourceRecord.data()); code != qvErrNone) {
      return code;
    }
    // On both branches fSourceRecord holds the stored record at this point, and the new values are
    // laid over it. Nothing between that read and this line may reuse the buffer, or unmapped
    // fields would be stored with foreign values.
    if (TqvErrorCode code = fHandler->MapRecordToSource(aRecord, fSourceRecord.data()); code != qvErrNone)
      return code;
    return fSource->DoRecordModify(fSourceRecord.data(), aReleaseLock);
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerMappingCursor::DoRecordDelete()
{
  try {
    return fSource->DoRecordDelete();
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerMappingCursor::DoRecordIsLocked(uint8_t aLockType, uint8_t& aState)
{
  return fSource->DoRecordIsLocked(aLockType, aState);
}

TqvErrorCode TqvServerMappingCursor::DoRecordRelLock(bool aAll)
{
  return fSource->DoRecordRelLock(aAll);
}

TqvErrorCode TqvServerMappingCursor::DoGetAutoIncValue(int64_t& aValue)
{
  return fSource->DoGetAutoIncValue(aValue);
}

TqvErrorCode TqvServerMappingCursor::DoSetAutoIncValue(int64_t aValue)
{
  return fSource->DoSetAutoIncValue(aValue);
}

// ---------------------------------------------------------------------------
// Indices and keys: only the presented index, and no keys of the target
// layout

TqvErrorCode TqvServerMappingCursor::DoSwitchToIndex(std::u16string_view aName, int32_t aNumber, bool)
{
  return (!aName.empty() && aNumber != -1) ? qvErrNotSupported : qvErrNone;
}

// Reports the number within the target descriptor, 0 or -1, and not the source's number, which a
// caller could not look up there.
TqvErrorCode TqvServerMappingCursor::DoGetIndexID(int32_t& aNumber)
{
  aNumber = fOwnIndex;
  return qvErrNone;
}

TqvErrorCode TqvServerMappingCursor::DoSetToKey(uint8_t, int32_t, const uint8_t*, bool, int32_t)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerMappingCursor::DoRecordGetForKey(int32_t, int32_t, bool, bool, uint8_t*, const uint8_t*, bool)
{
  return qvErrNotSupported;
}

// DoSetRange refuses every range, so there is none to reset and success is the right answer.
TqvErrorCode TqvServerMappingCursor::DoResetRange()
{
  return qvErrNone;
}

TqvErrorCode TqvServerMappingCursor::DoSetRange(int32_t, int32_t, bool, const uint8_t*, bool, int32_t, int32_t, bool,
                                                const uint8_t*, bool)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerMappingCursor::DoCompareKeys(int32_t, int32_t, int32_t&, const uint8_t*, bool, const uint8_t*,
                                                   bool)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerMappingCursor::DoRecordInsertBatch(platform::TStream*)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerMappingCursor::DoCopyRecords(TqvAbstractCursor*, uint8_t, bool, int32_t)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerMappingCursor::DoDeleteRecords()
{
  return fSource->DoDeleteRecords();
}

// ---------------------------------------------------------------------------
// BLOBs: the field number goes to the source's

TqvErrorCode TqvServerMappingCursor::DoBlobCreate(int32_t aField, TqvBlobNr& aBlobNr)
{
  // BLOB numbers are the source's own and pass through unchanged in both directions. The field
  // number alone is translated, here and in the methods below that take one.
  return fSource->DoBlobCreate(MapField(aField), aBlobNr);
}

TqvErrorCode TqvServerMappingCursor::DoBlobCreateFile(int32_t aField, TqvBlobNr& aBlobNr,
                                                      std::u16string_view aFileName)
{
  return fSource->DoBlobCreateFile(MapField(aField), aBlobNr, aFileName);
}

TqvErrorCode TqvServerMappingCursor::DoBlobFree(int32_t aField, TqvBlobNr aBlobNr)
{
  return fSource->DoBlobFree(MapField(aField), aBlobNr);
}

TqvErrorCode TqvServerMappingCursor::DoBlobFreeIfEmpty(int32_t aField, TqvBlobNr aBlobNr)
{
  return fSource->DoBlobFreeIfEmpty(MapField(aField), aBlobNr);
}

TqvErrorCode TqvServerMappingCursor::DoBlobRead(int32_t aField, uint32_t aOffset, bool aCachedView,
                                                platform::TStream* aStream, uint32_t aLength, TqvBlobNr aBlobNr)
{
  return fSource->DoBlobRead(MapField(aField), aOffset, aCachedView, aStream, aLength, aBlobNr);
}

TqvErrorCode TqvServerMappingCursor::DoBlobWrite(int32_t aField, uint32_t aOffset, uint32_t aCount,
                                                 const void* aBuffer, TqvBlobNr aBlobNr)
{
  return fSource->DoBlobWrite(MapField(aField), aOffset, aCount, aBuffer, aBlobNr);
}

TqvErrorCode TqvServerMappingCursor::DoBlobTruncate(int32_t aField, uint32_t aLength, TqvBlobNr aBlobNr)
{
  return fSource->DoBlobTruncate(MapField(aField), aLength, aBlobNr);
}

// DoRecordGetBatchEx asks for the length here, then has DoBlobRead append that many bytes to its
// stream. Both calls have to map the field in the same way, or the length would belong to another
// field.
TqvErrorCode TqvServerMappingCursor::DoBlobGetLength(int32_t aField, uint32_t& aLength, bool aCachedView,
                                                     TqvBlobNr aBlobNr)
{
  return fSource->DoBlobGetLength(MapField(aField), aLength, aCachedView, aBlobNr);
}

TqvErrorCode TqvServerMappingCursor::DoBlobIsCached(int32_t aField, bool& aCached, TqvBlobNr aBlobNr)
{
  return fSource->DoBlobIsCached(MapField(aField), aCached, aBlobNr);
}

TqvErrorCode TqvServerMappingCursor::DoBlobCreateLink(int32_t aField, TqvBlobNr& aBlobNr, TqvBlobNr aLinkedBlobNr,
                                                      std::u16string_view aTableName)
{
  return fSource->DoBlobCreateLink(MapField(aField), aBlobNr, aLinkedBlobNr, aTableName);
}

TqvErrorCode TqvServerMappingCursor::DoBlobCopyFromCursor(TqvServerBaseCursor* aSource, int32_t aField,
                                                          int64_t aByteLimit, TqvBlobNr& aNewBlobNr,
                                                          int32_t aSourceField, TqvBlobNr aSourceBlobNr)
{
  // The BLOB comes from this cursor's own source, so nothing is copied: source BLOB 17 gives new
  // number 17, and both records refer to the same BLOB. Code that frees one of them has to reckon
  // with that.
  if (aSource == fSource) {
    aNewBlobNr = aSourceBlobNr;
    return qvErrNone;
  }
  // aField belongs to this cursor and is mapped; aSourceField belongs to aSource and is passed as
  // it is.
  return fSource->DoBlobCopyFromCursor(aSource, MapField(aField), aByteLimit, aNewBlobNr, aSourceField,
                                       aSourceBlobNr);
}

TqvErrorCode TqvServerMappingCursor::DoBlobCopyFromCursorEx(TqvServerBaseCursor* aSource, int64_t aByteLimit,
                                                            TqvBlobNr aDestBlobNr, TqvBlobNr aSourceBlobNr)
{
  // Both BLOBs are named by number alone, so there is no field to map.
  return fSource->DoBlobCopyFromCursorEx(aSource, aByteLimit, aDestBlobNr, aSourceBlobNr);
}

TqvErrorCode TqvServerMappingCursor::DoBlobGetExternalName(int32_t aField, std::u16string& aName, TqvBlobNr aBlobNr)
{
  return fSource->DoBlobGetExternalName(MapField(aField), aName, aBlobNr);
}

// ---------------------------------------------------------------------------
// Streams, table locks, clones, password and counts

TqvErrorCode TqvServerMappingCursor::DoGetStreamNames(platform::TStringList& aList)
{
  return fSource->DoGetStreamNames(aList);
}

TqvErrorCode TqvServerMappingCursor::DoWriteStream(std::u16string_view aName, platform::TStream* aStream)
{
  return fSource->DoWriteStream(aName, aStream);
}

TqvErrorCode TqvServerMappingCursor::DoReadStream(std::u16string_view aName, platform::TStream* aStream)
{
  return fSource->DoReadStream(aName, aStream);
}

TqvErrorCode TqvServerMappingCursor::DoDeleteStream(std::u16string_view aName)
{
  return fSource->DoDeleteStream(aName);
}

TqvErrorCode TqvServerMappingCursor::DoIsTableLocked(uint8_t aLockType, uint8_t& aState)
{
  return fSource->DoIsTableLocked(aLockType, aState);
}

TqvErrorCode TqvServerMappingCursor::DoLockTable(uint8_t aLockType)
{
  return fSource->DoLockTable(aLockType);
}

TqvErrorCode TqvServerMappingCursor::DoUnlockTable(uint8_t aLockType, bool aAll)
{
  return fSource->DoUnlockTable(aLockType, aAll);
}

// Refused without touching the output pointer, so callers have to go by the code;
// GetRecordCountTask does likewise.
TqvErrorCode TqvServerMappingCursor::DoClone(uint8_t, bool, TqvAbstractCursor*&)
{
  return qvErrNotSupported;
}

TqvErrorCode TqvServerMappingCursor::DoChangePassword(std::u16string_view aNewPassword)
{
  return fSource->DoChangePassword(aNewPassword);
}

TqvErrorCode TqvServerMappingCursor::DoGetRecordCount(uint8_t aMode, int32_t& aCount, bool aEstimate)
{
  return fSource->DoGetRecordCount(aMode, aCount, aEstimate);
}

TqvErrorCode TqvServerMappingCursor::GetRecordCountTask(uint8_t, TqvAbstractTaskInfo*&)
{
  return qvErrNotSupported;
}

// Lets the source walk its records and maps each one before the caller's callback sees it. The key
// callback is passed on unchanged and so receives what the source gives it. Unlike the record
// methods, this one has no error code to return, and exceptions reach the caller.
void TqvServerMappingCursor::ForEachRecord(uint8_t* aRecord, bool aBackward, void* aContext,
                                           const TqvRecordCallback& aRecordCallback,
                                           const TqvKeyCallback& aKeyCallback)
{
  // One buffer serves the whole walk, the caller's or else the cursor's own. Each record
  // overwrites the one before, so a callback has to copy what it wants to keep.
  uint8_t* target = aRecord ? aRecord : fTargetRecord.data();
  TqvRecordCallback mapped;
  if (aRecordCallback)
    mapped = [&](void* aParameter, const uint8_t* aSourceRecord, TqvRefNr aRefNr) -> uint8_t {
      fHandler->MapRecordToTarget(aSourceRecord, target);
      return aRecordCallback(aParameter, target, aRefNr);
    };
  // Without a record callback, mapped is still empty, and the source receives an empty callback
  // instead of one that maps for nothing. The lambda refers to locals of this method, so it is
  // valid only during this call.
  fSource->ForEachRecord(fSourceRecord.data(), aBackward, aContext, mapped, aKeyCallback);
}

}  // namespace quill
