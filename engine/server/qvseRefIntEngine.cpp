// The referential-integrity engine, its reference engines, target cursors
// and sources, and the registration of every class of the unit. The action
// engines are in qvseRefIntEngineActions.cpp.
#include "engine/server/qvseRefIntEngine.h"

#include <utility>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/mappers/qvsrMapperCursor.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/engines/qvsrRuleCursor.h"
#include "platform/StringList.h"

namespace quill {

namespace {

// One registry per engine family. Each stays null until something fills it through the address
// that the family's GetRegistry hands out, so code here must not assume that a list exists.
platform::TStringList* gReferenceEngines = nullptr;
platform::TStringList* gTargetCursorEngines = nullptr;
platform::TStringList* gSourceEngines = nullptr;
platform::TStringList* gActionEngines = nullptr;

// Nesting of reference actions on this thread (a cascade nests one record
// operation per generation).
thread_local int32_t gActionDepth = 0;

// Counts one running action for as long as the guard lives. The destructor takes the count back on
// a normal return and on an exception alike, and since copying is barred each increment is matched
// by exactly one decrement.
struct TActionDepthGuard {
  TActionDepthGuard() { ++gActionDepth; }
  ~TActionDepthGuard() { --gActionDepth; }
  TActionDepthGuard(const TActionDepthGuard&) = delete;
  TActionDepthGuard& operator=(const TActionDepthGuard&) = delete;
};

// The engine class of a descriptor in the family of aFamily: the
// descriptor's class name with "Descriptor" replaced by "Engine".
template <class E, class Meta>
const Meta& EngineClassFor(const Meta& aFamily, const platform::TObject* aDescriptor, const char16_t* aFamilyWord)
{
  // The lookup goes by the descriptor's runtime class, so a derived descriptor gets its own
  // engine.
  const TqvRegisterableEngineClass* cls =
      TqvBaseRegisterableEngine::FindClassForDescriptor(aFamily, aDescriptor->ClassType());
  // The order of the tests matters: the cast to Meta holds only once the class is known to belong
  // to the family. A class without a factory, such as the base engines registered with nullptr, is
  // refused like an unknown one, so callers can call Create on the result without a check.
  if (!cls || !cls->InheritsFrom(aFamily) || !static_cast<const Meta*>(cls)->Create)
    throw E(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
            {aFamilyWord, qvEngineClassNameFor(aDescriptor->ClassName())});
  return *static_cast<const Meta*>(cls);
}

const uint8_t* RecordArg(std::span<const platform::TVarRec> aArgs, size_t aIndex)
{
  // Event arguments are untyped, so position and kind are checked before the pointer is taken as a
  // record buffer. A null pointer of the right kind is not caught here.
  platform::Assert(aIndex < aArgs.size() && aArgs[aIndex].GetKind() == platform::TVarRec::Kind::Pointer);
  return static_cast<const uint8_t*>(aArgs[aIndex].AsPointer());
}

std::u16string JoinNames(const std::vector<std::u16string>& aNames)
{
  // An empty list gives an empty text, a single name stands without a separator, and "A" with "B"
  // gives "A, B".
  std::u16string text;
  for (size_t i = 0; i < aNames.size(); ++i) {
    if (i > 0)
      text += u", ";
    text += aNames[i];
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class records

QV_IMPLEMENT_ENGINE_CLASS(TqvRefIntegrityEngine, TqvBaseRefIntegrityEngine, TqvRefIntegrityEngineClass,
                          &qvRefIntegrityEngineFactory<TqvRefIntegrityEngine>)
QV_IMPLEMENT_ENGINE_CLASS(TqvReferenceEngine, TqvBaseRegisterableEngine, TqvReferenceEngineClass,
                          &qvRefIntPartFactory<TqvReferenceEngine, TqvReferenceEngine, TqvRefIntegrityEngine,
                                               TqvReferenceDescriptor>)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseTargetCursorEngine, TqvBaseRegisterableEngine, TqvTargetCursorEngineClass, nullptr)

#define QV_IMPLEMENT_TARGET_CURSOR_ENGINE(Name)                                                            \
  QV_IMPLEMENT_ENGINE_CLASS(Name, TqvBaseTargetCursorEngine, TqvTargetCursorEngineClass,                   \
                            &qvRefIntPartFactory<Name, TqvBaseTargetCursorEngine, TqvReferenceEngine,      \
                                                 TqvBaseTargetCursorDescriptor>)
QV_IMPLEMENT_TARGET_CURSOR_ENGINE(TqvCloneTargetCursorEngine)
QV_IMPLEMENT_TARGET_CURSOR_ENGINE(TqvTableTargetCursorEngine)
QV_IMPLEMENT_TARGET_CURSOR_ENGINE(TqvRelativeTargetCursorEngine)
#undef QV_IMPLEMENT_TARGET_CURSOR_ENGINE

QV_IMPLEMENT_ENGINE_CLASS(TqvBaseSourceEngine, TqvBaseRegisterableEngine, TqvSourceEngineClass, nullptr)
QV_IMPLEMENT_ENGINE_CLASS(TqvFieldSourceEngine, TqvBaseSourceEngine, TqvSourceEngineClass,
                          &qvRefIntPartFactory<TqvFieldSourceEngine, TqvBaseSourceEngine, TqvReferenceEngine,
                                               TqvBaseSourceDescriptor>)
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseActionEngine, TqvBaseRegisterableEngine, TqvActionEngineClass, nullptr)

// ---------------------------------------------------------------------------
// TqvRefIntegrityEngine

TqvRefIntegrityEngine::TqvRefIntegrityEngine(TqvBaseCustomDescriptor* aDescriptor, IqvRuleCursor* aCursor)
    : TqvBaseRefIntegrityEngine(aDescriptor, aCursor),
      fDescriptor(platform::As<TqvRefIntegrityDescriptor>(aDescriptor)),
      fCursor(dynamic_cast<TqvAbstractCursor*>(aCursor))
{
  // Both casts give null when the argument is of another class. Refusing that here lets the other
  // methods use the descriptor and the cursor without testing them again.
  if (!fDescriptor || !fCursor)
    throw EqvBaseRefIntegrityEngineException(qvErrInvalidDesc);
}

TqvRefIntegrityEngine::~TqvRefIntegrityEngine()
{
  // Later references may use cursors of earlier ones' tables: free from
  // the last.
  while (!fReferences.empty())
    fReferences.pop_back();
}

// Builds one reference engine per reference descriptor, in descriptor order. While a reference is
// set up it reports its events back through AddToEventSet, which fills the event sets that Notify
// tests. An unknown reference class ends the construction with an exception.
void TqvRefIntegrityEngine::AfterConstruction()
{
  TqvBaseRefIntegrityEngine::AfterConstruction();
  fReferences.reserve(size_t(fDescriptor->GetReferenceCount()));
  for (int32_t i = 0; i < fDescriptor->GetReferenceCount(); ++i) {
    TqvReferenceDescriptor* descriptor = fDescriptor->GetReference(i);
    const TqvReferenceEngineClass& cls =
        EngineClassFor<EqvReferenceEngineException>(TqvReferenceEngine::ClassInfo, descriptor, u"Reference");
    fReferences.push_back(decltype(fReferences)::value_type(cls.Create(this, descriptor)));
  }
}

TqvErrorCode TqvRefIntegrityEngine::Notify(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec> aArgs)
{
  // The cheap way out for events that no action listens to. The range test has to come first,
  // because the event number is then turned into a set bit and later indexes the action lists of
  // the references, where it is not checked again. Index 1 holds the events of the before phase,
  // index 0 those of the after phase.
  if (aEvent < 0 || aEvent > qvRefIntMaxEvent || (fEventSets[aBefore ? 1 : 0] & qvRefIntEvent(aEvent)) == 0)
    return qvErrNone;
  // References are asked from the last to the first, and the first error ends the round, so
  // references earlier in the list are then not asked. With three references the order is 2, 1, 0.
  for (size_t i = fReferences.size(); i-- > 0;) {
    if (TqvErrorCode code = fReferences[i]->Notify(aEvent, aBefore, aArgs); code != qvErrNone)
      return code;
  }
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// TqvReferenceEngine

TqvReferenceEngine::TqvReferenceEngine(TqvRefIntegrityEngine* aParent, TqvReferenceDescriptor* aDescriptor)
    : fParent(aParent), fDescriptor(aDescriptor)
{
}

TqvReferenceEngine::~TqvReferenceEngine()
{
  // The target cursor goes before the sources whose converters it may
  // have served.
  fTargetCursor.reset();
}

platform::TStringList** TqvReferenceEngine::GetRegistry()
{
  return &gReferenceEngines;
}

// Creates the parts in the order target cursor engine, sources, actions, and builds the action
// lists last because they point at the finished action engines. No table is opened here: the
// target cursor is opened by the first GetCursor call.
void TqvReferenceEngine::AfterConstruction()
{
  TqvBaseRegisterableEngine::AfterConstruction();
  TqvBaseTargetCursorDescriptor* target = fDescriptor->GetTargetCursor();
  const TqvTargetCursorEngineClass& targetClass = EngineClassFor<EqvBaseTargetCursorEngineException>(
      TqvBaseTargetCursorEngine::ClassInfo, target, u"TargetCursor");
  fTargetCursor.reset(targetClass.Create(this, target));
  for (int32_t i = 0; i < fDescriptor->GetSourceCount(); ++i) {
    TqvBaseSourceDescriptor* source = fDescriptor->GetSource(i);
    const TqvSourceEngineClass& cls =
        EngineClassFor<EqvBaseSourceEngineException>(TqvBaseSourceEngine::ClassInfo, source, u"Source");
    fSources.push_back(decltype(fSources)::value_type(cls.Create(this, source)));
  }
  for (int32_t i = 0; i < fDescriptor->GetActionCount(); ++i) {
    TqvBaseActionDescriptor* action = fDescriptor->GetAction(i);
    const TqvActionEngineClass& cls =
        EngineClassFor<EqvBaseActionEngineException>(TqvBaseActionEngine::ClassInfo, action, u"Action");
    fActions.push_back(decltype(fActions)::value_type(cls.Create(this, action)));
  }
  BuildActionLists();
}

// Phase 1 is before and phase 0 is after, the same numbering that both Notify methods use to pick
// a set or a list. An action may stand in both phases.
void TqvReferenceEngine::BuildActionLists()
{
  for (auto& action : fActions) {
    AddActionToLists(action.get(), action->GetBeforeEvents(), 1);
    AddActionToLists(action.get(), action->GetAfterEvents(), 0);
  }
}

// Spreads a set over one list per event. An action whose set holds events 33 and 34 is added to
// two lists, and both events are marked in the parent, without which the parent's Notify would
// drop them before this reference is asked.
void TqvReferenceEngine::AddActionToLists(TqvBaseActionEngine* aAction, TqvRefIntEventSet aEvents, int32_t aPhase)
{
  if (aEvents == 0)
    return;
  for (int32_t event = 0; event <= qvRefIntMaxEvent; ++event) {
    if ((aEvents & qvRefIntEvent(event)) == 0)
      continue;
    fParent->AddToEventSet(aPhase, event);
    // The lists hold plain pointers, while fActions owns the engines. Actions are added in
    // descriptor order, which is the order in which Notify runs them.
    fActionLists[aPhase & 1][event].push_back(aAction);
  }
}

// Resolves everything that depends on the open target table: its fields, the two key buffers, the
// index key and the field pairs of the sources. It runs on first use and again after
// UnprepareTarget, and it opens the cursor if none is open.
void TqvReferenceEngine::PrepareTarget()
{
  TqvAbstractCursor* cursor = fTargetCursor->GetCursor();
  TqvBaseTableDescriptor* table = cursor->GetTableDescriptor();
  fTargetFields = table->GetFieldsDescriptor();
  // A length of zero means that the buffers are not allocated. If a later step throws, the next
  // call finds them in place and goes on from there.
  if (fTargetRecordLength == 0) {
    const int32_t length = fTargetFields->GetRecordLength();
    fStartBuffer.assign(size_t(length), 0);
    fEndBuffer.assign(size_t(length), 0);
    fTargetRecordLength = length;
  }
  if (!fTargetKey) {
    TqvMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
    TqvIndexDescriptor* index = indices ? indices->GetIndexByName(fDescriptor->GetTargetIndexName()) : nullptr;
    if (!index)
      throw EqvReferenceEngineException(qvErrNoSuchIndex);
    auto* key = platform::As<TqvCompKeyDescriptor>(index->GetKeyDescriptor());
    if (!key)
      throw EqvReferenceEngineException(qvErrInvalidIndexDesc, u"A composite index is required");
    // Sources are matched to key fields by position, so the index may have more fields than the
    // reference but not fewer. Two sources on a three-field index use key fields 0 and 1, and the
    // third takes no part in the range.
    if (key->GetKeyFieldCount() < GetSourceCount())
      throw EqvReferenceEngineException(qvErrInvalidDesc,
                                        u"The reference descriptor has more fields than the target index.");
    fTargetKey = key;
  }
  for (int32_t i = 0; i < GetSourceCount(); ++i)
    fSources[size_t(i)]->Prepare(fTargetKey->GetKeyField(i)->GetFieldNumber(), cursor);
  // Set last, so that an exception in any step above leaves the reference unprepared and the next
  // use tries again.
  fPrepared = true;
}

// Forgets all that PrepareTarget derived from the target table. The target cursor engine calls
// this before it lets go of its cursor, since the key and the field positions belong to the table
// of that cursor.
void TqvReferenceEngine::UnprepareTarget() noexcept
{
  fStartBuffer.clear();
  fStartBuffer.shrink_to_fit();
  fEndBuffer.clear();
  fEndBuffer.shrink_to_fit();
  fTargetRecordLength = 0;
  fTargetKey = nullptr;
  fPrepared = false;
}

// Limits the target cursor to the records whose key matches the source fields of aRecord. It
// returns false, with no range set, when a null field makes the reference not apply. Otherwise
// aHasNull tells whether some field was null, so that the caller can skip the actions that opt out
// of nulls.
bool TqvReferenceEngine::SetTargetRange(const uint8_t* aRecord, bool* aHasNull)
{
  bool localHasNull = false;
  bool& hasNull = aHasNull ? *aHasNull : localHasNull;
  hasNull = false;
  if (!fPrepared)
    PrepareTarget();
  uint8_t* start = fStartBuffer.data();
  uint8_t* end = fEndBuffer.data();
  // Both buffers are reset for each record, otherwise values of the previous one could stay in
  // them.
  fTargetFields->InitRecord(start);
  fTargetFields->InitRecord(end);
  for (auto& source : fSources) {
    bool isNull = false;
    // Mode 0 fills the start of the range and mode 1 its end, so a source could give different
    // values for the two. A field source ignores the mode and writes the same value into both,
    // which narrows the range to one key value.
    if (TqvErrorCode code = source->CopyValue(0, start, &isNull, aRecord); code != qvErrNone)
      throw EqvReferenceEngineException(code);
    if (TqvErrorCode code = source->CopyValue(1, end, nullptr, aRecord); code != qvErrNone)
      throw EqvReferenceEngineException(code);
    // The source's own null option settles the whole reference: one such null field ends the work
    // here. Without the option the null is only noted and the range is built with a null in that
    // key field.
    if (isNull) {
      if (source->GetDescriptor()->GetNullOption())
        return false;
      hasNull = true;
    }
  }
  const int32_t count = GetSourceCount();
  TqvAbstractCursor* cursor = fTargetCursor->GetCursor();
  if (TqvErrorCode code = cursor->SetRange(count, 0, true, end, false, 0, count, true, start, false);
      code != qvErrNone)
    throw EqvReferenceEngineException(code);
  return true;
}

// Tells whether two versions of a source record differ in the reference's key. Both are converted
// to target records and compared by the target cursor on as many key fields as there are sources,
// so changes to other source fields do not count. The range buffers serve as scratch space, and
// SetTargetRange fills them afresh afterwards.
bool TqvReferenceEngine::KeyChanged(const uint8_t* aNewRecord, const uint8_t* aOldRecord)
{
  if (!fPrepared)
    PrepareTarget();
  uint8_t* start = fStartBuffer.data();
  uint8_t* end = fEndBuffer.data();
  fTargetFields->InitRecord(start);
  fTargetFields->InitRecord(end);
  for (auto& source : fSources) {
    if (TqvErrorCode code = source->CopyValue(2, start, nullptr, aNewRecord); code != qvErrNone)
      throw EqvReferenceEngineException(code);
    if (TqvErrorCode code = source->CopyValue(2, end, nullptr, aOldRecord); code != qvErrNone)
      throw EqvReferenceEngineException(code);
  }
  int32_t result = 0;
  if (TqvErrorCode code =
          fTargetCursor->GetCursor()->CompareKeys(GetSourceCount(), 0, result, end, false, start, false);
      code != qvErrNone)
    throw EqvReferenceEngineException(code);
  return result != 0;
}

TqvErrorCode TqvReferenceEngine::Notify(int32_t aEvent, bool aBefore, std::span<const platform::TVarRec> aArgs)
{
  // Indexed without a check, relying on the range test in the parent's Notify. An empty list
  // returns before the target cursor is touched, so a reference without actions for this event
  // opens no table.
  const std::vector<TqvBaseActionEngine*>& actions = fActionLists[aBefore ? 1 : 0][aEvent];
  if (actions.empty())
    return qvErrNone;
  // Marks the target cursor as in use until this method is left by any path. While the count is
  // above zero, ReleaseCursor leaves the cursor alone, so a table notification that arrives during
  // an action cannot take away the cursor the action works on.
  struct TUse {
    explicit TUse(TqvBaseTargetCursorEngine* aEngine) : Engine(aEngine) { Engine->BeginUse(); }
    ~TUse() { Engine->EndUse(); }
    TqvBaseTargetCursorEngine* Engine;
  } use(fTargetCursor.get());

  bool hasNull = false;
  const uint8_t* newRecord = nullptr;
  const uint8_t* oldRecord = nullptr;
  bool useNew = true;
  // The position of the record differs by event: event 33 has it in argument 1, event 35 in
  // argument 0, and event 34 has the new record in argument 0 and the old one in argument 1. Other
  // events are refused, even if an action lists them.
  switch (aEvent) {
    case 33:
      newRecord = RecordArg(aArgs, 1);
      break;
    case 35:
      newRecord = RecordArg(aArgs, 0);
      break;
    case 34:
      newRecord = RecordArg(aArgs, 0);
      oldRecord = RecordArg(aArgs, 1);
      // After an update whose key is unchanged, the target records still match and no action has
      // to run. Otherwise the first action decides which record the range starts with. In the
      // before phase the key is not compared, and the range starts with the new record.
      if (!aBefore) {
        if (!KeyChanged(newRecord, oldRecord))
          return qvErrNone;
        useNew = actions.front()->UsesNewRecord();
      }
      break;
    default:
      return qvErrNotSupported;
  }
  // False means that a null field switched the reference off for this record, which counts as
  // success without running any action.
  if (!SetTargetRange(useNew ? newRecord : oldRecord, &hasNull))
    return qvErrNone;

  for (TqvBaseActionEngine* action : actions) {
    if (hasNull && action->GetDescriptor()->GetNullOption())
      continue;
    // The range is rebuilt only when the next action wants the other record. If the first action
    // uses the old record and the second the new one, useNew starts as false, and is flipped
    // before the second action with the range set again from the new record. If that record
    // switches the reference off through a null, the remaining actions are left out.
    if (aEvent == 34 && action->UsesNewRecord() != useNew) {
      useNew = !useNew;
      if (!SetTargetRange(useNew ? newRecord : oldRecord, &hasNull))
        return qvErrNone;
    }
    // Each action may run record operations whose own references act
    // again; a chain of them deeper than the limit is refused here, before
    // the stack runs out.
    if (gActionDepth >= qvRefIntMaxCascadeDepth)
      return EqvBaseException::SetPendingError(qvErrNotSupported,
                                               u"Referential integrity actions nested too deeply.");
    // A pending text left by an earlier operation that answered the same
    // code must not become part of this violation's text.
    EqvBaseException::ClearPendingText();
    TqvErrorCode code = qvErrNone;
    {
      // The inner scope ends the count right after Execute, so actions that follow one another in
      // this loop stay at the same depth. Only an action started from within another one sees a
      // higher count.
      TActionDepthGuard depth;
      code = action->Execute(aEvent, aBefore, aArgs);
    }
    // The first failing action ends the loop, and its code goes back with a text that names both
    // sides of the reference.
    if (code != qvErrNone)
      return ViolationError(code);
  }
  return qvErrNone;
}

// Gives the target's table name for error texts. A clone target has the source's own table. For a
// relative target the path is shown if its table name cannot be had, so that building an error
// text does not fail with another error.
std::u16string TqvReferenceEngine::GetTargetDisplayName()
{
  TqvBaseTargetCursorDescriptor* target = fDescriptor->GetTargetCursor();
  if (platform::As<TqvCloneTargetCursorDescriptor>(target))
    return GetSourceCursor()->GetTableName();
  if (auto* relative = platform::As<TqvRelativeTargetCursorDescriptor>(target)) {
    try {
      return relative->GetTableName();
    } catch (...) {
      return relative->GetPath();
    }
  }
  return target->GetTableName();
}

// Replaces the pending error with one that names the reference, and returns what SetPendingError
// returns. For a source field CustNo and a target field Id the text reads "Referential Integrity
// Violation. Orders(CustNo) -> Customers(Id): " followed by the earlier text.
TqvErrorCode TqvReferenceEngine::ViolationError(TqvErrorCode aErrorCode)
{
  TqvErrorCode pendingCode = 0;
  std::u16string pendingText;
  EqvBaseException::GetPendingError(pendingCode, pendingText);
  // A pending text is taken over only if it belongs to this very code. Otherwise the standard text
  // marker takes its place, so an unrelated message does not end up in this one.
  const std::u16string earlier =
      (pendingCode != aErrorCode || pendingText.empty()) ? std::u16string(qvStandardTextMarker) : pendingText;
  std::vector<std::u16string> sourceNames;
  std::vector<std::u16string> targetNames;
  for (auto& source : fSources) {
    sourceNames.push_back(source->GetSourceName());
    targetNames.push_back(source->GetTargetName());
  }
  std::u16string text = u"Referential Integrity Violation. ";
  text += GetSourceCursor()->GetTableName();
  text += u"(" + JoinNames(sourceNames) + u") -> ";
  text += GetTargetDisplayName();
  text += u"(" + JoinNames(targetNames) + u"): ";
  text += earlier;
  return EqvBaseException::SetPendingError(aErrorCode, text);
}

// ---------------------------------------------------------------------------
// Target cursors

TqvBaseTargetCursorEngine::TqvBaseTargetCursorEngine(TqvReferenceEngine* aParent,
                                                     TqvBaseTargetCursorDescriptor* aDescriptor)
    : fParent(aParent), fDescriptor(aDescriptor)
{
}

TqvBaseTargetCursorEngine::~TqvBaseTargetCursorEngine()
{
  {
    // The count is raised and not taken back, so a table notification that comes while the cursor
    // is being freed finds the engine in use, and ReleaseCursor returns without touching the
    // parent or the cursor.
    TqvPadlockGuard guard(fPadlock);
    ++fUseCount;
  }
  // Freed outside the padlock: the cursor's own references free theirs,
  // one level per generation of a cascade.
  FreeCursor();
}

platform::TStringList** TqvBaseTargetCursorEngine::GetRegistry()
{
  return &gTargetCursorEngines;
}

void TqvBaseTargetCursorEngine::BeginUse()
{
  TqvPadlockGuard guard(fPadlock);
  ++fUseCount;
}

void TqvBaseTargetCursorEngine::EndUse()
{
  TqvPadlockGuard guard(fPadlock);
  --fUseCount;
}

// Opens the target cursor on first need and keeps it for later calls. Notify calls this between
// BeginUse and EndUse, and code that uses the cursor elsewhere needs the same bracket to keep it
// from being released.
TqvAbstractCursor* TqvBaseTargetCursorEngine::GetCursor()
{
  if (fCursor)
    return fCursor;
  TqvAbstractCursor* cursor = nullptr;
  // A target that cannot be opened is reported as a violation of the reference, so the error names
  // the source and target tables and fields.
  if (TqvErrorCode code = OpenCursor(fParent->GetSourceCursor(), cursor); code != qvErrNone)
    throw EqvBaseTargetCursorEngineException(fParent->ViolationError(code));
  // The cursor is stored only after the switch to the target index has worked. On failure it is
  // freed here, and the next call starts again with a new one.
  if (TqvErrorCode code = cursor->SwitchToIndex(fParent->GetDescriptor()->GetTargetIndexName(), -1, false);
      code != qvErrNone) {
    cursor->Free();
    throw EqvBaseTargetCursorEngineException(code);
  }
  // Lets the table ask for the cursor back through TableNotify. Cursors of other classes get no
  // such callback and stay open until the engine is destroyed.
  if (auto* server = platform::As<TqvServerBaseCursor>(cursor))
    server->SetTableNotifyEvent(&TableNotify, this);
  fCursor = cursor;
  return fCursor;
}

void TqvBaseTargetCursorEngine::TableNotify(void* aData, TqvServerBaseCursor*)
{
  static_cast<TqvBaseTargetCursorEngine*>(aData)->ReleaseCursor();
}

// Gives the target cursor up if nobody is using it, and does nothing otherwise. A later use opens
// a new cursor and prepares the reference again.
void TqvBaseTargetCursorEngine::ReleaseCursor()
{
  TqvAbstractCursor* cursor = nullptr;
  {
    TqvPadlockGuard guard(fPadlock);
    int32_t idle = 0;
    // Exchanging 0 for 0 changes nothing and serves as a test: it succeeds only if the count is
    // zero. The padlock is held from here until the pointer is taken out, so no BeginUse can slip
    // in between.
    if (!fUseCount.compare_exchange_strong(idle, 0))
      return;
    fParent->UnprepareTarget();
    cursor = std::exchange(fCursor, nullptr);
  }
  // Freed after the padlock is given back, because freeing a cursor can reach into further
  // reference engines.
  if (cursor) {
    try {
      cursor->Free();
    } catch (...) {
      // A cursor that refuses to go is left to its database.
    }
  }
}

void TqvBaseTargetCursorEngine::FreeCursor() noexcept
{
  // The pointer is cleared before Free is called, so a second call finds nothing left to free.
  if (TqvAbstractCursor* cursor = std::exchange(fCursor, nullptr)) {
    try {
      cursor->Free();
    } catch (...) {
      // A cursor that refuses to go is left to its database.
    }
  }
}

// The target is the source's own table, as for a reference from a table to itself. The clone has
// its own range and index, so the source cursor keeps its place.
TqvErrorCode TqvCloneTargetCursorEngine::OpenCursor(TqvAbstractCursor* aSourceCursor, TqvAbstractCursor*& aCursor)
{
  return aSourceCursor->Clone(2, aCursor);
}

TqvErrorCode TqvTableTargetCursorEngine::OpenCursor(TqvAbstractCursor* aSourceCursor, TqvAbstractCursor*& aCursor)
{
  // The table is opened in the source cursor's database and with its timeout, but with the
  // password given in the descriptor.
  auto* target = platform::As<TqvTableTargetCursorDescriptor>(GetDescriptor());
  if (!target)
    return qvErrInvalidDesc;
  return aSourceCursor->GetDatabase()->CursorOpen(aCursor, target->GetTableName(), target->GetTablePassword(), 2, 1,
                                                  aSourceCursor->GetTimeout(), false);
}

TqvErrorCode TqvRelativeTargetCursorEngine::OpenCursor(TqvAbstractCursor* aSourceCursor,
                                                       TqvAbstractCursor*& aCursor)
{
  auto* target = platform::As<TqvRelativeTargetCursorDescriptor>(GetDescriptor());
  auto* source = platform::As<TqvServerBaseCursor>(aSourceCursor);
  if (!target || !source)
    return qvErrInvalidDesc;
  // A path with "." starts at the source's own table, which for a nested
  // table must be named from its root ("Auftrag:Positionen"): its own name
  // alone would be taken for a root table of that name.
  const std::u16string& path = target->GetPath();
  std::u16string from;
  // A path without a leading "." starts at the root table: from a cursor on "Auftrag:Positionen"
  // the path "Notizen" gives "Auftrag:Notizen". An empty path takes this branch too, which also
  // keeps path[0] from being read on an empty text.
  if (path.empty() || path[0] != u'.')
    from = source->GetRootTableName();
  else if (auto* table = platform::As<TqvServerTableCursor>(source))
    from = table->GetTable()->GetFullName();
  else
    from = source->GetTableName();
  const std::u16string name = from + u":" + path;
  // Unlike a table target, this one is opened with the password of the source cursor.
  return aSourceCursor->GetDatabase()->CursorOpen(aCursor, name, source->GetTablePassword(), 2, 1,
                                                  aSourceCursor->GetTimeout(), false);
}

// ---------------------------------------------------------------------------
// Sources

TqvBaseSourceEngine::TqvBaseSourceEngine(TqvReferenceEngine* aParent, TqvBaseSourceDescriptor* aDescriptor)
    : fParent(aParent), fDescriptor(aDescriptor)
{
}

platform::TStringList** TqvBaseSourceEngine::GetRegistry()
{
  return &gSourceEngines;
}

// Stores the field descriptors and the target position that the copy methods rely on, so it must
// run before any of them. PrepareTarget repeats it for each newly opened target cursor.
void TqvBaseSourceEngine::Prepare(int32_t aTargetFieldNumber, TqvAbstractCursor* aTargetCursor)
{
  fSourceFields = fParent->GetSourceCursor()->GetTableDescriptor()->GetFieldsDescriptor();
  fTargetFields = aTargetCursor->GetTableDescriptor()->GetFieldsDescriptor();
  fTargetFieldNumber = aTargetFieldNumber;
  fTargetFieldOffset = fTargetFields->GetField(aTargetFieldNumber)->GetOffset();
}

TqvErrorCode TqvBaseSourceEngine::ClearTarget(int32_t, uint8_t* aTargetRecord)
{
  fTargetFields->SetRecordFieldNull(fTargetFieldNumber, aTargetRecord, true);
  return qvErrNone;
}

TqvErrorCode TqvBaseSourceEngine::SetTargetDefault(int32_t aMode, TqvAbstractCursor* aTargetCursor,
                                                   uint8_t* aTargetRecord)
{
  // A field without a default value is cleared.
  auto* cursor = platform::As<TqvServerBaseCursor>(aTargetCursor);
  // No server cursor, no default value handler and no default applied all lead to the same end,
  // which is clearing the field.
  if (TqvDefaultValueHandler* defaults = cursor ? cursor->GetDefaultValueHandler() : nullptr)
    if (defaults->ApplyFieldDefault(aTargetRecord, fTargetFieldNumber))
      return qvErrNone;
  return ClearTarget(aMode, aTargetRecord);
}

void TqvFieldSourceEngine::Prepare(int32_t aTargetFieldNumber, TqvAbstractCursor* aTargetCursor)
{
  TqvBaseSourceEngine::Prepare(aTargetFieldNumber, aTargetCursor);
  auto* descriptor = platform::As<TqvFieldSourceDescriptor>(GetDescriptor());
  if (!descriptor)
    throw EqvBaseSourceEngineException(qvErrInvalidDesc);
  fSourceFieldNumber = descriptor->GetFieldNumber();
  TqvFieldDescriptor* sourceField = fSourceFields->GetField(fSourceFieldNumber);
  TqvFieldDescriptor* targetField = fTargetFields->GetField(aTargetFieldNumber);
  fSourceFieldOffset = sourceField->GetOffset();
  fSourceFieldName = sourceField->GetName();
  fTargetFieldName = targetField->GetName();
  // The old converter goes before the mapper it was obtained with, and both go before the new
  // search, so a repeated Prepare leaves no converter tied to a mapper that is gone.
  fConverter = {};
  fMapper.reset();
  // A missing converter for the two field types is not reported here. It shows up in CopyValue as
  // qvErrInvalidFieldXForm, and only for a record whose source field is not null.
  fMapper = TqvBaseFieldMapper::FindMapper(sourceField, dynamic_cast<IqvMapperCursor*>(GetParent()->GetSourceCursor()),
                                           targetField, dynamic_cast<IqvMapperCursor*>(aTargetCursor), nullptr,
                                           fConverter);
}

TqvErrorCode TqvFieldSourceEngine::CopyValue(int32_t, uint8_t* aTargetRecord, bool* aIsNull,
                                             const uint8_t* aSourceRecord)
{
  // A null source value becomes a null target value without any conversion, so this case works
  // even for field types that have no converter.
  if (fSourceFields->IsRecordFieldNull(fSourceFieldNumber, aSourceRecord)) {
    fTargetFields->SetRecordFieldNull(fTargetFieldNumber, aTargetRecord, true);
    if (aIsNull)
      *aIsNull = true;
    return qvErrNone;
  }
  if (aIsNull)
    *aIsNull = false;
  // The null mark is taken off first because the target record may still carry one, and the
  // converter is given only the address of the value.
  fTargetFields->SetRecordFieldNull(fTargetFieldNumber, aTargetRecord, false);
  if (fConverter.IsEmpty())
    return qvErrInvalidFieldXForm;
  const TqvErrorCode code = fConverter(aSourceRecord + fSourceFieldOffset, aTargetRecord + fTargetFieldOffset);
  // A result of 1 is not passed on as an error: the target field is set back to null and the copy
  // counts as done. Any other result goes to the caller, which throws on everything but qvErrNone.
  if (code == 1) {
    fTargetFields->SetRecordFieldNull(fTargetFieldNumber, aTargetRecord, true);
    return qvErrNone;
  }
  return code;
}

platform::TStringList** TqvBaseActionEngine::GetRegistry()
{
  return &gActionEngines;
}

}  // namespace quill
