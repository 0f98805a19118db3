/*
 * Server objects get their life cycle, option storage and event dispatch here. Construction enters
 * an object in the handle registry, and AfterConstruction then tells the engine, the object's own
 * extenders and the parent's, any of which can make the construction raise. Destruction runs the
 * other way: the handle goes stale first, then the extenders are told, then resources are
 * released, and only the destructor frees the extenders that remain. Options are looked up in the
 * object and then along GetParent, and each change moves one stamp shared by all objects. An
 * extender sits in two linked lists, its owner's and its object's, each with its own padlock.
 */
#include "engine/server/qvsdServerEngineObjects.h"

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllException.h"
#include "engine/server/qvsdServerEngine.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvAbstractServerObject, TqvPersistent)
QV_IMPLEMENT_CLASS(TqvExtendableServerObject, TqvAbstractServerObject)
QV_IMPLEMENT_CLASS(TqvLockedOptionsExtendableServerObject, TqvExtendableServerObject)
QV_IMPLEMENT_CLASS(TqvBaseEngineExtender, TqvObject)
// The records of the time-out object (qvsdServerEngineFrame.h) and of the
// session (qvsdServerEngine.h) are here too: a server object's constructor
// asks whether its parent is a session (SessionOfParent), and with the
// records here this file needs nothing of the files of those classes.
QV_IMPLEMENT_CLASS(TqvAbstractTimeoutObject, TqvExtendableServerObject)
QV_IMPLEMENT_CLASS(TqvAbstractSession, TqvAbstractTimeoutObject)

namespace {

// IsDestroying tests only for a value other than 0, so the mark works as a flag and its exact bits
// carry no meaning there.
constexpr uint32_t kDestroyingMark = 0xFFFFFFFFu;

// Runs while the child's base class is being built, so it may use only the parent. A parent that
// is itself a session is returned as such, whatever its own GetSession holds. For session,
// database, cursor: the database gets the session through the cast, and the cursor gets the same
// one from the database's GetSession. Without a parent the object belongs to no session.
TqvAbstractSession* SessionOfParent(TqvExtendableServerObject* aParent) noexcept
{
  if (!aParent)
    return nullptr;
  if (TqvAbstractSession* session = platform::As<TqvAbstractSession>(aParent))
    return session;
  return aParent->GetSession();
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvNotifyArg

TqvNotifyArg TqvNotifyArg::Integer(int32_t aValue) noexcept
{
  TqvNotifyArg arg(TqvArgKind::Integer);
  arg.fInt = aValue;
  return arg;
}

// Shares the integer member of the union; only the kind tells the two apart, so AsInteger on a
// Boolean value fails its assertion although the storage is the same.
TqvNotifyArg TqvNotifyArg::Boolean(bool aValue) noexcept
{
  TqvNotifyArg arg(TqvArgKind::Boolean);
  arg.fInt = aValue ? 1 : 0;
  return arg;
}

TqvNotifyArg TqvNotifyArg::Pointer(void* aValue) noexcept
{
  TqvNotifyArg arg(TqvArgKind::Pointer);
  arg.fPtr = aValue;
  return arg;
}

TqvNotifyArg TqvNotifyArg::Object(platform::TObject* aValue) noexcept
{
  TqvNotifyArg arg(TqvArgKind::Object);
  arg.fObject = aValue;
  return arg;
}

// The text lies in fText, outside the union, and fPtr is cleared so that the union holds a defined
// value. Only a view is kept: the caller's text must outlive the argument.
TqvNotifyArg TqvNotifyArg::WideString(std::u16string_view aValue) noexcept
{
  TqvNotifyArg arg(TqvArgKind::WideString);
  arg.fPtr = nullptr;
  arg.fText = aValue;
  return arg;
}

TqvNotifyArg TqvNotifyArg::Int64Ptr(int64_t* aValue) noexcept
{
  TqvNotifyArg arg(TqvArgKind::Int64Ptr);
  arg.fInt64 = aValue;
  return arg;
}

TqvNotifyArg TqvNotifyArg::String(std::u16string_view aValue) noexcept
{
  TqvNotifyArg arg(TqvArgKind::String);
  arg.fPtr = nullptr;
  arg.fText = aValue;
  return arg;
}

// Each reader calls this, or makes its own kind test, before it touches the union, because reading
// a member other than the one stored would give meaningless data.
void TqvNotifyArg::Expect(TqvArgKind aKind) const
{
  platform::Assert(fKind == aKind);
}

int32_t TqvNotifyArg::AsInteger() const
{
  Expect(TqvArgKind::Integer);
  return fInt;
}

bool TqvNotifyArg::AsBoolean() const
{
  Expect(TqvArgKind::Boolean);
  return fInt != 0;
}

void* TqvNotifyArg::AsPointer() const
{
  Expect(TqvArgKind::Pointer);
  return fPtr;
}

platform::TObject* TqvNotifyArg::AsObject() const
{
  Expect(TqvArgKind::Object);
  return fObject;
}

// Accepts both text kinds, since WideString and String fill the same view and differ only in their
// tag.
std::u16string_view TqvNotifyArg::AsText() const
{
  platform::Assert(fKind == TqvArgKind::WideString || fKind == TqvArgKind::String);
  return fText;
}

int64_t* TqvNotifyArg::AsInt64Ptr() const
{
  Expect(TqvArgKind::Int64Ptr);
  return fInt64;
}

// ---------------------------------------------------------------------------
// TqvAbstractServerObject

TqvAbstractServerObject::TqvAbstractServerObject(TqvAbstractSession* aSession)
    : fSession(aSession), fHandle(qvRegisterObject(this))
{
}

TqvAbstractServerObject::~TqvAbstractServerObject()
{
  // A construction that failed never reached BeforeDestruction.
  Unregister();
}

// The exchange lets exactly one caller remove the handle. That matters because this runs several
// times for one object: from MarkDestroying, which an extendable object reaches twice, and again
// from the destructor.
void TqvAbstractServerObject::Unregister() noexcept
{
  if (fRegistered.exchange(false, std::memory_order_acq_rel))
    qvUnregisterObject(fHandle);
}

// The mark is set before the handle is removed, so a CheckHandle that has already found the object
// in the registry can still see from IsDestroying that it is going.
void TqvAbstractServerObject::MarkDestroying() noexcept
{
  fDestroying.store(kDestroyingMark, std::memory_order_release);
  Unregister();
}

// ReleaseResources is virtual and must run here rather than in the destructor: by then the derived
// parts would be gone and their overrides would no longer be called.
void TqvAbstractServerObject::BeforeDestruction()
{
  MarkDestroying();
  ReleaseResources();
  TqvPersistent::BeforeDestruction();
}

TqvBaseServerEngine* TqvAbstractServerObject::GetServerEngine() const
{
  return nullptr;
}

TqvErrorCode TqvAbstractServerObject::ErrorFromException(const std::exception_ptr& aException)
{
  if (TqvBaseServerEngine* engine = GetServerEngine())
    return engine->HandleException(aException);
  return qvConvertException(aException);
}

// The class is tested on the registry's record before the object itself is touched. The second
// class test is needed for the cast below, because aClass need not descend from
// TqvAbstractServerObject. The session must match exactly, so a handle of another session gets the
// same answer as a stale one, and aObject is nullptr on every failure.
TqvErrorCode TqvAbstractServerObject::CheckHandle(const platform::TClass& aClass, TqvAbstractSession* aSession,
                                                 TqvObjectHandle aHandle, TqvAbstractServerObject*& aObject) noexcept
{
  aObject = nullptr;
  const platform::TClass* cls = nullptr;
  if (!qvIsObject(aHandle, cls) || !cls->InheritsFrom(aClass) ||
      !cls->InheritsFrom(TqvAbstractServerObject::ClassInfo))
    return qvErrInvalidHandle;
  auto* object = static_cast<TqvAbstractServerObject*>(qvObjectOfHandle(aHandle));
  // The handle may have gone stale since the class test, hence the check for nullptr as well as
  // for the mark.
  if (!object || object->IsDestroying() || object->GetSession() != aSession)
    return qvErrInvalidHandle;
  aObject = object;
  return qvErrNone;
}

// Keeps an owner from freeing a child a second time when the child's own destruction is what led
// here. The test and the Free are separate steps, so the caller must see to it that no other
// thread frees the object in between.
void TqvAbstractServerObject::FreeUnlessDestroying(TqvAbstractServerObject* aObject)
{
  if (aObject && !aObject->IsDestroying())
    aObject->Free();
}

// ---------------------------------------------------------------------------
// TqvEngineExtenderOwner

TqvEngineExtenderOwner::~TqvEngineExtenderOwner()
{
  // Each freed extender unlinks itself and so moves fFirst on, which is what ends the loop. Its
  // destructor takes this padlock again, which works because padlocks are re-entrant.
  TqvPadlockGuard guard(fPadlock);
  while (fFirst)
    fFirst->Free();
}

// ---------------------------------------------------------------------------
// TqvExtendableServerObject

TqvExtendableServerObject::TqvExtendableServerObject(TqvExtendableServerObject* aParent)
    : TqvAbstractServerObject(SessionOfParent(aParent)), fParent(aParent)
{
}

TqvExtendableServerObject::~TqvExtendableServerObject()
{
  // No padlock means that no extender was ever attached. The inner block releases the padlock
  // before it is deleted, and the extenders must go first because their destructors still lock it.
  if (TqvPadlock* padlock = fExtenderPadlock.load(std::memory_order_acquire)) {
    {
      TqvPadlockGuard guard(*padlock);
      while (TqvBaseEngineExtender* extender = fFirstExtender.load(std::memory_order_acquire))
        extender->Free();
    }
    delete padlock;
  }
  // Uses the engine remembered at creation instead of asking GetServerEngine, which would go
  // through the parent. It is nullptr when AfterConstruction was not reached, so the engine hears
  // of a destruction only if it was to be told of the creation.
  if (fNotifiedEngine) {
    try {
      fNotifiedEngine->NotifyObjectDestroyed(this);
    } catch (...) {
      // An observer's failure must not leave a destructor.
    }
  }
}

// The parent's extenders are asked only when the object's own agree, and one refusal from either
// ends the construction. If a parent's extender answers 8712 to event 2, code becomes 8712 and the
// exception raised carries that number.
void TqvExtendableServerObject::AfterConstruction()
{
  TqvAbstractServerObject::AfterConstruction();
  fNotifiedEngine = GetServerEngine();
  if (fNotifiedEngine)
    fNotifiedEngine->NotifyObjectCreated(this);
  TqvErrorCode code = NotifyExtenders(qvevObjectCreated, false);
  if (code == qvErrNone && fParent)
    code = fParent->NotifyExtenders(qvevChildCreated, false, {TqvNotifyArg::Object(this)});
  if (code != qvErrNone) {
    TqvBaseServerEngine* engine = GetServerEngine();
    if (!engine)
      throw EqvServerException(code);
    // The engine chooses the exception class. The code can be put only into a descendant of
    // EqvBaseException, so for any other class the plain EqvServerException is raised instead.
    std::unique_ptr<platform::Exception> e(engine->GetServerExceptionClass().CreateBlank());
    auto* serverError = dynamic_cast<EqvBaseException*>(e.get());
    if (!serverError)
      throw EqvServerException(code);
    serverError->InitCode(code);
    e->Raise();
  }
}

// Marking comes first so that the handle is already stale while extenders react. The base method
// marks again, which changes nothing. Although the answers are ignored here, a non-zero one still
// ends the walk in the list it came from; the parent's extenders are told in any case.
void TqvExtendableServerObject::BeforeDestruction()
{
  MarkDestroying();
  NotifyExtenders(qvevObjectDestroying, true);
  if (fParent)
    fParent->NotifyExtenders(qvevChildDestroying, true, {TqvNotifyArg::Object(this)});
  TqvAbstractServerObject::BeforeDestruction();
}

TqvBaseServerEngine* TqvExtendableServerObject::GetServerEngine() const
{
  return fParent ? fParent->GetServerEngine() : nullptr;
}

void TqvExtendableServerObject::ReleaseResources()
{
  if (TqvPadlock* padlock = fExtenderPadlock.load(std::memory_order_acquire)) {
    TqvPadlockGuard guard(*padlock);
    for (TqvBaseEngineExtender* extender = fFirstExtender.load(std::memory_order_acquire); extender;
         extender = extender->fNextInObject) {
      try {
        extender->ObjectReleasing();
      } catch (...) {
        // The code is dropped; the call is made for its side effect of leaving the message as the
        // thread's pending error.
        ErrorFromException(std::current_exception());
      }
    }
  }
  TqvAbstractServerObject::ReleaseResources();
}

// The test before the padlock is only a quick way out. The list can change until the padlock is
// held, so the head is loaded again inside. The next link is read after Notify returns, so an
// extender must still exist at that point.
TqvErrorCode TqvExtendableServerObject::NotifyExtenders(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs)
{
  TqvPadlock* padlock = fExtenderPadlock.load(std::memory_order_acquire);
  if (!padlock || !fFirstExtender.load(std::memory_order_acquire))
    return qvErrNone;
  TqvPadlockGuard guard(*padlock);
  for (TqvBaseEngineExtender* extender = fFirstExtender.load(std::memory_order_acquire); extender;
       extender = extender->fNextInObject) {
    TqvErrorCode code;
    try {
      code = extender->Notify(aEvent, aBefore, aArgs);
    } catch (...) {
      code = ErrorFromException(std::current_exception());
    }
    if (code != qvErrNone)
      return code;
  }
  return qvErrNone;
}

TqvBaseEngineExtender* TqvExtendableServerObject::FindExtender(const platform::TClass& aClass)
{
  TqvPadlock* padlock = fExtenderPadlock.load(std::memory_order_acquire);
  if (!padlock)
    return nullptr;
  TqvPadlockGuard guard(*padlock);
  for (TqvBaseEngineExtender* extender = fFirstExtender.load(std::memory_order_acquire); extender;
       extender = extender->fNextInObject)
    if (extender->InheritsFrom(aClass))
      return extender;
  return nullptr;
}

// An emptied list is dropped, so that having no options is always the state without a list.
TqvErrorCode TqvExtendableServerObject::InternalDeleteOption(std::u16string_view aName)
{
  const int index = fOptions ? fOptions->IndexOfName(aName) : -1;
  if (index < 0)
    return qvErrObjNotFound;
  fOptions->Delete(index);
  if (fOptions->Count() == 0)
    fOptions.reset();
  // The stamp moves after the change and before the hook: values remembered under the old stamp
  // are out of date by the time OptionChanged runs.
  MoveOptionsStamp();
  OptionChanged(aName, u"");
  return qvErrNone;
}

// An empty value removes the line, so the list just made may be empty again and is then dropped.
// Unlike InternalDeleteOption, this answers 0 for a name that was not there, and it still moves
// the stamp and calls the hook.
TqvErrorCode TqvExtendableServerObject::InternalSetOption(std::u16string_view aName, std::u16string_view aValue)
{
  if (!fOptions)
    fOptions = std::make_unique<platform::TStringList>();
  fOptions->SetValue(aName, aValue);
  if (fOptions->Count() == 0)
    fOptions.reset();
  MoveOptionsStamp();
  OptionChanged(aName, aValue);
  return qvErrNone;
}

TqvErrorCode TqvExtendableServerObject::InternalGetOwnOption(std::u16string_view aName, std::u16string& aValue)
{
  aValue.clear();
  const int index = fOptions ? fOptions->IndexOfName(aName) : -1;
  if (index < 0)
    return qvErrObjNotFound;
  aValue = fOptions->ValueFromIndex(index);
  return qvErrNone;
}

// Goes through the virtual GetParent, not fParent, so a class can inherit its options from another
// object than the one it was made under.
TqvErrorCode TqvExtendableServerObject::InternalGetInheritedOption(std::u16string_view aName,
                                                                   std::u16string& aValue)
{
  TqvExtendableServerObject* parent = GetParent();
  if (!parent)
    return qvErrObjNotFound;
  return parent->InternalGetOption(aName, aValue);
}

// Only "not found" passes the search on; any other code is the answer. With X=1 set on the parent
// alone, the own lookup clears aValue and answers 8712, then the parent's lookup gives "1" and 0.
TqvErrorCode TqvExtendableServerObject::InternalGetOption(std::u16string_view aName, std::u16string& aValue)
{
  TqvErrorCode code = InternalGetOwnOption(aName, aValue);
  if (code == qvErrObjNotFound)
    code = InternalGetInheritedOption(aName, aValue);
  return code;
}

TqvErrorCode TqvExtendableServerObject::InternalGetOwnOptions(platform::TStringList& aList)
{
  aList.Clear();
  if (fOptions)
    aList.AddStrings(*fOptions);
  return qvErrNone;
}

// Without a parent aList is left as it is, so callers pass an empty list.
TqvErrorCode TqvExtendableServerObject::InternalGetInheritedOptions(platform::TStringList& aList)
{
  TqvExtendableServerObject* parent = GetParent();
  return parent ? parent->InternalGetOwnOptions(aList) : qvErrNone;
}

// Own values win over the parent's. With A=1 here, A=2 and B=3 on the parent and C=4 on the
// grandparent, the result is A=1 and B=3. C is missing because only one level is read, although
// InternalGetOption would find it.
TqvErrorCode TqvExtendableServerObject::InternalGetAllOptions(platform::TStringList& aList)
{
  TqvErrorCode code = InternalGetOwnOptions(aList);
  if (code != qvErrNone)
    return code;
  platform::TStringList inherited;
  code = InternalGetInheritedOptions(inherited);
  if (code != qvErrNone)
    return code;
  return MergeOptions(aList, inherited);
}

TqvErrorCode TqvExtendableServerObject::MergeOptions(platform::TStringList& aTarget,
                                                     const platform::TStringList& aSource)
{
  // The name is looked up in the growing target, so once a line has been added, a later line of
  // aSource with the same name is skipped.
  for (int i = 0; i < aSource.Count(); ++i) {
    const std::u16string name = aSource.Names(i);
    if (aTarget.IndexOfName(name) < 0)
      aTarget.SetValue(name, aSource.ValueFromIndex(i));
  }
  return qvErrNone;
}

// This and the five operations below go straight to the virtual inner parts without a lock of
// their own, so an override of an inner part takes effect here too.
TqvErrorCode TqvExtendableServerObject::DeleteOption(std::u16string_view aName)
{
  return InternalDeleteOption(aName);
}

TqvErrorCode TqvExtendableServerObject::SetOption(std::u16string_view aName, std::u16string_view aValue)
{
  return InternalSetOption(aName, aValue);
}

TqvErrorCode TqvExtendableServerObject::GetOwnOption(std::u16string_view aName, std::u16string& aValue)
{
  return InternalGetOwnOption(aName, aValue);
}

TqvErrorCode TqvExtendableServerObject::GetOption(std::u16string_view aName, std::u16string& aValue)
{
  return InternalGetOption(aName, aValue);
}

TqvErrorCode TqvExtendableServerObject::GetOwnOptions(platform::TStringList& aList)
{
  return InternalGetOwnOptions(aList);
}

TqvErrorCode TqvExtendableServerObject::GetAllOptions(platform::TStringList& aList)
{
  return InternalGetAllOptions(aList);
}

// ---------------------------------------------------------------------------
// TqvLockedOptionsExtendableServerObject

TqvLockedOptionsExtendableServerObject::~TqvLockedOptionsExtendableServerObject()
{
  // The padlock is made only when an option is first used; until then the pointer is nullptr and
  // the delete does nothing.
  delete fOptionPadlock.load(std::memory_order_acquire);
}

// EnsureAndLock returns with the pointer set and the padlock held, so the pointer can be used
// without a test. Both ways out unlock, and an exception goes on to the caller.
template <class F>
TqvErrorCode TqvLockedOptionsExtendableServerObject::Locked(F&& aInner)
{
  TqvPadlock::EnsureAndLock(fOptionPadlock, false);
  TqvPadlock& padlock = *fOptionPadlock.load(std::memory_order_acquire);
  try {
    TqvErrorCode code = aInner();
    padlock.Unlock();
    return code;
  } catch (...) {
    padlock.Unlock();
    throw;
  }
}

// The call names the base class on purpose: a virtual call would come back here without end. The
// OptionChanged hook also runs inside the option padlock, as it is part of the base method.
TqvErrorCode TqvLockedOptionsExtendableServerObject::InternalDeleteOption(std::u16string_view aName)
{
  return Locked([&] { return TqvExtendableServerObject::InternalDeleteOption(aName); });
}

TqvErrorCode TqvLockedOptionsExtendableServerObject::InternalSetOption(std::u16string_view aName,
                                                                      std::u16string_view aValue)
{
  return Locked([&] { return TqvExtendableServerObject::InternalSetOption(aName, aValue); });
}

// InternalGetOption is not overridden, so its own lookup takes the padlock here and gives it back
// before the parent is asked.
TqvErrorCode TqvLockedOptionsExtendableServerObject::InternalGetOwnOption(std::u16string_view aName,
                                                                         std::u16string& aValue)
{
  return Locked([&] { return TqvExtendableServerObject::InternalGetOwnOption(aName, aValue); });
}

TqvErrorCode TqvLockedOptionsExtendableServerObject::InternalGetOwnOptions(platform::TStringList& aList)
{
  return Locked([&] { return TqvExtendableServerObject::InternalGetOwnOptions(aList); });
}

// ---------------------------------------------------------------------------
// TqvBaseEngineExtender

TqvBaseEngineExtender::TqvBaseEngineExtender(TqvEngineExtenderOwner* aOwner, TqvExtendableServerObject* aExtended)
    : fOwner(aOwner), fExtended(aExtended)
{
  // The two lists are joined one after the other, and the owner's padlock is given back before the
  // object's is taken. The owner may be nullptr, but the extended object may not.
  if (fOwner) {
    TqvPadlockGuard guard(fOwner->fPadlock);
    fPriorInOwner = fOwner->fLast;
    if (fPriorInOwner)
      fPriorInOwner->fNextInOwner = this;
    else
      fOwner->fFirst = this;
    fOwner->fLast = this;
  }
  // The first extender of an object brings its padlock into being; it then stays until the
  // object's destructor.
  TqvPadlock::EnsureAndLock(fExtended->fExtenderPadlock, false);
  TqvPadlock& padlock = *fExtended->fExtenderPadlock.load(std::memory_order_acquire);
  fPriorInObject = fExtended->fLastExtender;
  if (fPriorInObject)
    fPriorInObject->fNextInObject = this;
  else
    fExtended->fFirstExtender.store(this, std::memory_order_release);
  // A plain pointer is enough for the tail, which is touched only under the padlock. The head is
  // atomic because HasExtenders and NotifyExtenders read it without one.
  fExtended->fLastExtender = this;
  padlock.Unlock();
}

// Taking B out of A, B, C links A to C in both directions; at either end the list's head or tail
// moves instead. The extended object must still exist, because its padlock and list ends are used
// here.
TqvBaseEngineExtender::~TqvBaseEngineExtender()
{
  {
    TqvPadlockGuard guard(*fExtended->fExtenderPadlock.load(std::memory_order_acquire));
    if (fPriorInObject)
      fPriorInObject->fNextInObject = fNextInObject;
    else
      fExtended->fFirstExtender.store(fNextInObject, std::memory_order_release);
    if (fNextInObject)
      fNextInObject->fPriorInObject = fPriorInObject;
    else
      fExtended->fLastExtender = fPriorInObject;
  }
  if (fOwner) {
    TqvPadlockGuard guard(fOwner->fPadlock);
    if (fPriorInOwner)
      fPriorInOwner->fNextInOwner = fNextInOwner;
    else
      fOwner->fFirst = fNextInOwner;
    if (fNextInOwner)
      fNextInOwner->fPriorInOwner = fPriorInOwner;
    else
      fOwner->fLast = fPriorInOwner;
  }
}

}  // namespace quill
