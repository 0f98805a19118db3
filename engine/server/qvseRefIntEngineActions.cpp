// The action engines of the referential-integrity engine. An action runs on
// the target cursor, whose range the reference has set to the records of
// one key: it refuses the change (block, target required), deletes the
// range (cascade delete) or changes every record of it (the update loop of
// clear, set-default and cascade modify).
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "engine/server/qvseRefIntEngine.h"

namespace quill {

namespace {

// The Create of an action class.
template <class T>
constexpr auto ActionFactory =
    &qvRefIntPartFactory<T, TqvBaseActionEngine, TqvReferenceEngine, TqvBaseActionDescriptor>;

}  // namespace

// The two intermediate classes pass nullptr where the concrete ones pass an ActionFactory, so they
// supply no Create for an engine of their own. TqvUpdateLoopActionEngine could not have one,
// because its FieldStep and RaiseStep are pure virtual.
QV_IMPLEMENT_ENGINE_CLASS(TqvNestedActionEngine, TqvBaseActionEngine, TqvActionEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvUpdateLoopActionEngine, TqvNestedActionEngine, TqvActionEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvCascadeDeleteActionEngine, TqvNestedActionEngine, TqvActionEngineClass,
                          ActionFactory<TqvCascadeDeleteActionEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvClearDeleteActionEngine, TqvUpdateLoopActionEngine, TqvActionEngineClass,
                          ActionFactory<TqvClearDeleteActionEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvSetDefaultDeleteActionEngine, TqvUpdateLoopActionEngine, TqvActionEngineClass,
                          ActionFactory<TqvSetDefaultDeleteActionEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvBlockDeleteActionEngine, TqvBaseActionEngine, TqvActionEngineClass,
                          ActionFactory<TqvBlockDeleteActionEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvCascadeModifyActionEngine, TqvUpdateLoopActionEngine, TqvActionEngineClass,
                          ActionFactory<TqvCascadeModifyActionEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvClearModifyActionEngine, TqvUpdateLoopActionEngine, TqvActionEngineClass,
                          ActionFactory<TqvClearModifyActionEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvSetDefaultModifyActionEngine, TqvUpdateLoopActionEngine, TqvActionEngineClass,
                          ActionFactory<TqvSetDefaultModifyActionEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvBlockModifyActionEngine, TqvNestedActionEngine, TqvActionEngineClass,
                          ActionFactory<TqvBlockModifyActionEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvTargetRequiredActionEngine, TqvNestedActionEngine, TqvActionEngineClass,
                          ActionFactory<TqvTargetRequiredActionEngine>)

// ---------------------------------------------------------------------------
// Base

TqvBaseActionEngine::TqvBaseActionEngine(TqvReferenceEngine* aParent, TqvBaseActionDescriptor* aDescriptor)
    : fParent(aParent), fDescriptor(aDescriptor)
{
}

TqvErrorCode TqvBaseActionEngine::Execute(int32_t, bool, std::span<const platform::TVarRec>)
{
  return qvErrNone;
}

// Guards an Execute override against being called for the wrong phase. Cascade delete, for
// example, lists event 35 only in its after set, so event 35 with aBefore true finds an empty set
// and fails the assertion.
void TqvBaseActionEngine::CheckEvent(int32_t aEvent, bool aBefore)
{
  const TqvRefIntEventSet events = aBefore ? GetBeforeEvents() : GetAfterEvents();
  // The bounds are tested before the shift: a negative event, or one of 64 and up, would make the
  // shift of a 64-bit value undefined.
  platform::Assert(aEvent >= 0 && aEvent <= qvRefIntMaxEvent && (events & qvRefIntEvent(aEvent)) != 0);
}

// Looks for the first record of the range without fetching it. An empty range is an answer and not
// an error: it gives qvErrNone with aFound false. Every other failure is returned as the code,
// also with aFound false, so callers must look at the code before they trust aFound.
TqvErrorCode TqvBaseActionEngine::RangeHasRecord(bool& aFound)
{
  aFound = false;
  TqvAbstractCursor* cursor = fParent->GetTargetCursorEngine()->GetCursor();
  TqvErrorCode code = cursor->SetToBegin();
  if (code != qvErrNone)
    return code;
  // The null buffer suffices because only the existence of a record matters here, not its
  // contents.
  code = cursor->RecordGetNext(0, nullptr);
  if (code == qvErrNone)
    aFound = true;
  return code == qvErrEOF ? qvErrNone : code;
}

void TqvBaseActionEngine::CorruptTarget()
{
  fParent->GetTargetCursorEngine()->GetCursor()->GetDatabase()->CorruptTransaction();
}

// The switch is set on the cursor that all references of the engine share, so one such action
// changes how that cursor runs its bulk work for every reference. The delete refusal derives from
// the base class instead and leaves the cursor as it is.
TqvNestedActionEngine::TqvNestedActionEngine(TqvReferenceEngine* aParent, TqvBaseActionDescriptor* aDescriptor)
    : TqvBaseActionEngine(aParent, aDescriptor)
{
  // The source cursor's own bulk work runs in nested levels, so that a
  // refusal undoes only the operation that caused it.
  aParent->GetSourceCursor()->ForceNestedTransactions();
}

// ---------------------------------------------------------------------------
// Refusals

TqvErrorCode TqvBlockDeleteActionEngine::Execute(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec>)
{
  // This refusal runs before the delete, while nothing is stored yet, so the error code is enough
  // and the transaction is not marked corrupt.
  CheckEvent(aEvent, aBefore);
  bool found = false;
  if (TqvErrorCode code = RangeHasRecord(found); code != qvErrNone)
    return code;
  return found ? qvErrDetailRecordsExist : qvErrNone;
}

TqvErrorCode TqvBlockModifyActionEngine::Execute(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec>)
{
  // The range is that of the old key, since UsesNewRecord stays false. A record found in it still
  // refers to the key that was just changed.
  CheckEvent(aEvent, aBefore);
  bool found = false;
  if (TqvErrorCode code = RangeHasRecord(found); code != qvErrNone)
    return code;
  if (!found)
    return qvErrNone;
  // The key change is already stored: only a rollback can undo it.
  CorruptTarget();
  return qvErrDetailRecordsExist;
}

TqvErrorCode TqvTargetRequiredActionEngine::Execute(int32_t aEvent, bool aBefore,
                                                    std::span<const platform::TVarRec>)
{
  // Here the test is the reverse of the block actions: a found record means success. The range
  // comes from the new record, so a row stored with key 7 needs a target record with key 7.
  CheckEvent(aEvent, aBefore);
  bool found = false;
  TqvErrorCode code = RangeHasRecord(found);
  if (code == qvErrNone && found)
    return qvErrNone;
  // The referencing record is already stored.
  CorruptTarget();
  // A failed search keeps its own code; 9733 is answered only when the search worked and found the
  // range empty.
  return code != qvErrNone ? code : qvErrMasterMissing;
}

// ---------------------------------------------------------------------------
// Cascade delete

TqvErrorCode TqvCascadeDeleteActionEngine::Execute(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec>)
{
  CheckEvent(aEvent, aBefore);
  TqvAbstractCursor* cursor = GetParent()->GetTargetCursorEngine()->GetCursor();
  // The referenced record is already gone when this runs, so a failed range delete must not leave
  // the transaction able to commit with referencing records left behind.
  TqvErrorCode code = cursor->DeleteRecords();
  if (code != qvErrNone)
    CorruptTarget();
  return code;
}

// ---------------------------------------------------------------------------
// The update loop

TqvErrorCode TqvUpdateLoopActionEngine::Execute(int32_t aEvent, bool aBefore,
                                                std::span<const platform::TVarRec> aArgs)
{
  CheckEvent(aEvent, aBefore);
  TqvReferenceEngine* reference = GetParent();
  TqvAbstractCursor* cursor = reference->GetTargetCursorEngine()->GetCursor();
  // The start buffer of the reference doubles as the work record. Once the first record is read,
  // it no longer holds the key values the range was set from.
  uint8_t* record = reference->GetStartBuffer();
  TqvErrorCode code = cursor->SetToBegin();
  if (code == qvErrNone)
    code = cursor->RecordGetNext(2, record);
  // The loop ends on the first code other than qvErrNone, and qvErrEOF is the normal end. With two
  // records it reads, writes, reads, writes, then meets the end and answers qvErrNone; with an
  // empty range the first read already ends it.
  while (code == qvErrNone) {
    for (int32_t i = 0; i < reference->GetSourceCount(); ++i) {
      if (TqvErrorCode step = FieldStep(reference->GetSource(i), cursor, record, aArgs); step != qvErrNone) {
        // The lock taken by the read is given back before the exception leaves the loop, as
        // nothing further down would do it.
        cursor->RecordRelLock(false);
        RaiseStep(step);
      }
    }
    code = cursor->RecordModify(record, true);
    if (code != qvErrNone)
      cursor->RecordRelLock(false);
    else
      code = cursor->RecordGetNext(2, record);
  }
  if (code != qvErrEOF)
    return code;
  // The changed records no longer hold the old key.
  platform::Assert(cursor->SetToBegin() == qvErrNone && cursor->RecordGetNext(0, nullptr) == qvErrEOF);
  return qvErrNone;
}

TqvErrorCode TqvClearDeleteActionEngine::FieldStep(TqvBaseSourceEngine* aSource, TqvAbstractCursor*,
                                                   uint8_t* aRecord, std::span<const platform::TVarRec>)
{
  // Mode 4 tells the source that a delete action is calling; the modify actions pass 3.
  return aSource->ClearTarget(4, aRecord);
}

void TqvClearDeleteActionEngine::RaiseStep(TqvErrorCode aCode)
{
  throw EqvClearDeleteActionEngineException(aCode);
}

TqvErrorCode TqvSetDefaultDeleteActionEngine::FieldStep(TqvBaseSourceEngine* aSource, TqvAbstractCursor* aTarget,
                                                        uint8_t* aRecord, std::span<const platform::TVarRec>)
{
  // Unlike clearing, setting a default also needs the target cursor, so the loop hands it to every
  // step.
  return aSource->SetTargetDefault(4, aTarget, aRecord);
}

void TqvSetDefaultDeleteActionEngine::RaiseStep(TqvErrorCode aCode)
{
  throw EqvSetDefaultDeleteActionEngineException(aCode);
}

TqvErrorCode TqvCascadeModifyActionEngine::FieldStep(TqvBaseSourceEngine* aSource, TqvAbstractCursor*,
                                                     uint8_t* aRecord, std::span<const platform::TVarRec> aArgs)
{
  // The first event argument must be a pointer to the changed record of this table, which supplies
  // the new key.
  platform::Assert(!aArgs.empty() && aArgs[0].GetKind() == platform::TVarRec::Kind::Pointer);
  // When key 5 becomes 7, the range holds the records with 5, and each source writes its part of
  // the new key, 7, into them. They then fall outside the range, as the loop's closing assertion
  // expects.
  return aSource->CopyValue(3, aRecord, nullptr, static_cast<const uint8_t*>(aArgs[0].AsPointer()));
}

void TqvCascadeModifyActionEngine::RaiseStep(TqvErrorCode aCode)
{
  throw EqvCascadeModifyActionEngineException(aCode);
}

TqvErrorCode TqvClearModifyActionEngine::FieldStep(TqvBaseSourceEngine* aSource, TqvAbstractCursor*,
                                                   uint8_t* aRecord, std::span<const platform::TVarRec>)
{
  return aSource->ClearTarget(3, aRecord);
}

void TqvClearModifyActionEngine::RaiseStep(TqvErrorCode aCode)
{
  throw EqvClearModifyActionEngineException(aCode);
}

TqvErrorCode TqvSetDefaultModifyActionEngine::FieldStep(TqvBaseSourceEngine* aSource, TqvAbstractCursor* aTarget,
                                                        uint8_t* aRecord, std::span<const platform::TVarRec>)
{
  return aSource->SetTargetDefault(3, aTarget, aRecord);
}

void TqvSetDefaultModifyActionEngine::RaiseStep(TqvErrorCode aCode)
{
  throw EqvSetDefaultModifyActionEngineException(aCode);
}

}  // namespace quill
