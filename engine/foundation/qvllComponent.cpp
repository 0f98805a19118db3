/*
 * Gives components a shared base: links that carry notices between them, errors that name the
 * component, settings, statistics, event logging and a state machine. A state change walks the two
 * tables below one step at a time; each step asks the linked components first, runs its action and
 * then tells them the result, and a component may follow another on which it depends. The link
 * list has its own lock, which NotifyLinks releases before it calls a receiver. Destruction closes
 * a state component first and then announces its end, so that the others drop their pointers to
 * it.
 */
#include "engine/foundation/qvllComponent.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllList.h"
#include "platform/ClassRegistry.h"
#include "platform/Filer.h"
#include "platform/StringList.h"

namespace quill {

using platform::Format;
using platform::TVarRec;

QV_IMPLEMENT_CLASS(TqvPersistent, platform::TPersistent)
QV_IMPLEMENT_CLASS(TqvBaseSetting, platform::TObject)
QV_IMPLEMENT_CLASS(TqvComponent_BCB, platform::TComponent)
QV_IMPLEMENT_COMPONENT(TqvComponent, TqvComponent_BCB)
QV_IMPLEMENT_COMPONENT(TqvRegisterableComponent, TqvComponent)
QV_IMPLEMENT_COMPONENT(TqvBaseLog, TqvRegisterableComponent)
QV_IMPLEMENT_COMPONENT(TqvLoggableComponent, TqvRegisterableComponent)
QV_IMPLEMENT_COMPONENT(TqvStateComponent, TqvLoggableComponent)

namespace {

// The code is passed twice, once for hexadecimal and once for decimal: 8710 ends the message with
// [$2206/8710].
constexpr char16_t kComponentWithCode[] = u"QuillDB: %s: %s [$%x/%d]";
constexpr char16_t kComponentNoCode[] = u"QuillDB: %s: %s [no error code]";
constexpr char16_t kUnnamedInstance[] = u"<unnamed %s instance>";
// Stands for the name when an error has no instance behind it, as in RegisterClass.
constexpr char16_t kNilPointer[] = u"<nil pointer>";
constexpr char16_t kNotImplemented[] = u"(not implemented)";
constexpr char16_t kClassAlreadyRegistered[] = u"The class \"%s\" is already registered";

// Goes to the event log only; the exception that leaves ChangeState keeps its own message.
constexpr char16_t kStateChangeError[] = u"Error while changing state (%s -> %s): %s: %s";
constexpr char16_t kInvalidTransition[] = u"Invalid state transition.";
constexpr char16_t kComponentDisabled[] = u"The Component is disabled.";
constexpr char16_t kMustBeInactive[] = u"This component must be inactive when performing this operation.";
constexpr char16_t kMustBeInactiveOrStopped[] =
    u"This component must be inactive or stopped when performing this operation.";
constexpr char16_t kMustBeStarted[] = u"This component must be started when performing this operation.";

// These names are the keys in DefineSettings, ApplySettings and SaveSettings alike. Changing one
// makes values stored under the old name fall back to the default.
constexpr char16_t kSettingActive[] = u"Active";
constexpr char16_t kSettingEventLogEnabled[] = u"EventLogEnabled";
constexpr char16_t kStatisticUptime[] = u"Uptime";

// Format version of the settings blocks.
constexpr int32_t kSettingsVersion = 1;

// The link list under its padlock for a scope.
class TLinkAccess {
 public:
  // The cast holds because the TqvComponent constructor puts a TqvSortedList into the padlock. The
  // list pointer exists only after BeginWrite, so the lock is held before anything can be read.
  explicit TLinkAccess(TqvListPadlock& aLinks)
      : fLinks(aLinks), fList(static_cast<TqvSortedList*>(aLinks.BeginWrite()))
  {
  }
  // Ending the write here releases the lock on an early return or an exception too.
  ~TLinkAccess() { fLinks.EndWrite(); }
  // A copy would call EndWrite a second time for a single BeginWrite.
  TLinkAccess(const TLinkAccess&) = delete;
  TLinkAccess& operator=(const TLinkAccess&) = delete;
  // The reference must not be kept beyond this object, whose end gives up the lock.
  TqvSortedList& List() const { return *fList; }

 private:
  TqvListPadlock& fLinks;
  TqvSortedList* fList;
};

// The wall clock as a date-time (UTC, so that daylight-saving changes do not
// move uptimes).
platform::TDateTime CurrentDateTime()
{
  using namespace std::chrono;
  // Date-times count days from 1899-12-30, and 1970-01-01 is day 25569 of that count.
  constexpr double kUnixEpoch = 25569.0;  // 1970-01-01
  double ms = static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  // Milliseconds become a fraction of a day: 43200000 ms after the epoch gives 25569.5.
  return kUnixEpoch + ms / platform::MSecsPerDay;
}

// The next state on the way from a state to a target, and the action of the
// step from a state to the next.
constexpr TqvState kNextState[4][4] = {
    {qvsInactive, qvsUnsupported, qvsStopped, qvsStopped},
    {qvsUnsupported, qvsUnsupported, qvsUnsupported, qvsUnsupported},
    {qvsInactive, qvsInactive, qvsStopped, qvsStarted},
    {qvsStopped, qvsStopped, qvsStopped, qvsStarted},
};
// Indexed by the current state and the next one, not by the final target. From Inactive to Started
// the first table gives Stopped, hence qvsaActivate, then Started, hence qvsaStart; the direct
// pair is qvsaInvalid. The rows and columns follow the numeric order Inactive, Unsupported,
// Stopped, Started, so both tables must change together with the enumeration.
constexpr TqvStateAction kStateAction[4][4] = {
    {qvsaNone, qvsaNone, qvsaActivate, qvsaInvalid},
    {qvsaInvalid, qvsaNone, qvsaInvalid, qvsaInvalid},
    {qvsaDeactivate, qvsaInvalid, qvsaNone, qvsaStart},
    {qvsaInvalid, qvsaInvalid, qvsaStop, qvsaNone},
};

// qvsaNone and qvsaInvalid count as not upward, which ShouldFollowStateChange has to allow for.
constexpr bool IsUpward(TqvStateAction aAction) noexcept
{
  return aAction == qvsaActivate || aAction == qvsaStart;
}

}  // namespace

// ---------------------------------------------------------------------------
// EqvComponentException

void EqvComponentException::InitComponentCode(const platform::TComponent* aComponent, TqvErrorCode aErrorCode)
{
  // Makes BuildMessage use the component formats; without it the base class text is used.
  fComponentPart = true;
  fComponentName = GetComponentName(aComponent);
  TqvErrorCode pendingCode = 0;
  std::u16string pendingText;
  // A pending text is taken only if it was stored for this same code; otherwise the error falls
  // back to the code alone.
  GetPendingError(pendingCode, pendingText);
  if (pendingCode == aErrorCode && !pendingText.empty()) {
    // The explanation is consumed: a later exception of the same code must
    // not show it again.
    StorePendingError(pendingCode, u"");
    SetExplicit(aErrorCode, pendingText, false);
  } else {
    SetCodeOnly(aErrorCode);
  }
}

// Leaves the pending error alone, since the caller supplies the text itself.
void EqvComponentException::InitComponentMsg(const platform::TComponent* aComponent, TqvErrorCode aErrorCode,
                                             std::u16string_view aMsg)
{
  fComponentPart = true;
  fComponentName = GetComponentName(aComponent);
  SetExplicit(aErrorCode, aMsg, false);
}

void EqvComponentException::InitComponentNoCode(const platform::TComponent* aComponent, std::u16string_view aMsg)
{
  fComponentPart = true;
  fComponentName = GetComponentName(aComponent);
  // The last argument marks the error as having no code, so BuildMessage asks NoCode() and does
  // not show the 0 as a real code.
  SetExplicit(0, aMsg, true);
}

// The result is stored as text when the exception is set up, so the message can still be built
// after the component has gone.
std::u16string EqvComponentException::GetComponentName(const platform::TComponent* aComponent) const
{
  if (!aComponent)
    return kNilPointer;
  if (aComponent->Name().empty())
    return Format(kUnnamedInstance, {aComponent->ClassName()});
  return aComponent->Name();
}

std::u16string EqvComponentException::BuildMessage() const
{
  // Reached without a component part when the exception is thrown straight from a code, as
  // ReadSettings does with qvErrIncompatibleStream.
  if (!fComponentPart)
    return EqvBaseException::BuildMessage();
  std::u16string text = GetErrorMessage();
  if (NoCode())
    return Format(kComponentNoCode, {fComponentName, text});
  TqvErrorCode code = GetErrorCode();
  return Format(kComponentWithCode, {fComponentName, text, code, code});
}

// ---------------------------------------------------------------------------
// Settings

platform::Variant TqvSettingValues::Read(std::u16string_view aName, const platform::Variant& aDefault) const
{
  // A missing name yields the default, so ApplySettings can pass the present value and leave it
  // unchanged.
  auto it = fValues.find(aName);
  return it == fValues.end() ? aDefault : it->second;
}

void TqvSettingValues::Write(std::u16string_view aName, platform::Variant aValue)
{
  // Looking up first means that the key string is built only for a new name; an existing one just
  // gets the new value.
  auto it = fValues.find(aName);
  if (it == fValues.end())
    fValues.emplace(std::u16string(aName), std::move(aValue));
  else
    it->second = std::move(aValue);
}

std::u16string qvFormatThousands(int64_t aValue)
{
  // The n format takes a floating-point value, hence the cast, and .0 drops the decimals: 1234567
  // becomes 1,234,567 where the separator is a comma.
  return Format(u"%.0n", {static_cast<long double>(aValue)});
}

// ---------------------------------------------------------------------------
// TqvComponent

TqvComponent::TqvComponent(platform::TComponent* aOwner)
    : TqvComponent_BCB(aOwner), fLinks(std::make_unique<TqvListPadlock>(new TqvSortedList()))
{
}

// Covers an object whose BeforeDestruction did not run. If the notice has already gone out, the
// fDestroying test in NotifyLinks ends this call at once.
TqvComponent::~TqvComponent()
{
  try {
    NotifyLinks(qvLinkDestroying);
  } catch (...) {
    // Nothing leaves a destructor; the receivers have dropped their links
    // as far as they got.
  }
}

void TqvComponent::BeforeDestruction()
{
  // Sent while the object is still whole, so that receivers may call its virtual methods.
  NotifyLinks(qvLinkDestroying);
  TqvComponent_BCB::BeforeDestruction();
}

const platform::TExceptionClass& TqvComponent::GetExceptionClass()
{
  return EqvComponentException::ClassInfo;
}

std::unique_ptr<EqvComponentException> TqvComponent::NewException() const
{
  // Asks the runtime class, so an error raised in this base code still has the exception type of
  // the derived component.
  const platform::TExceptionClass& exceptionClass = ComponentClass().GetExceptionClass();
  // Guards the static_cast below: a GetExceptionClass override must return a descendant of
  // EqvComponentException.
  platform::Assert(exceptionClass.InheritsFrom(EqvComponentException::ClassInfo));
  return std::unique_ptr<EqvComponentException>(static_cast<EqvComponentException*>(exceptionClass.CreateBlank()));
}

void TqvComponent::CheckError(TqvErrorCode aErrorCode)
{
  if (aErrorCode != 0)
    RaiseError(aErrorCode);
}

void TqvComponent::RaiseError(TqvErrorCode aErrorCode)
{
  std::unique_ptr<EqvComponentException> e = NewException();
  e->InitComponentCode(this, aErrorCode);
  e->Raise();
  __builtin_unreachable();  // Raise never returns
}

// Yields a message that ends in [no error code]. Where callers need to test for the cause,
// RaiseError is the one that carries a code.
void TqvComponent::RaiseErrorMsg(std::u16string_view aMsg)
{
  std::unique_ptr<EqvComponentException> e = NewException();
  e->InitComponentNoCode(this, aMsg);
  e->Raise();
  __builtin_unreachable();  // Raise never returns
}

// Percent signs in aFormat are read as format specifiers, so finished text belongs in
// RaiseErrorMsg instead.
void TqvComponent::RaiseErrorFmt(std::u16string_view aFormat, std::initializer_list<TVarRec> aArgs)
{
  RaiseErrorMsg(Format(aFormat, aArgs));
  __builtin_unreachable();  // RaiseErrorMsg never returns
}

// Adds one direction only: aComponent will hear this component, but not the reverse. Null is
// ignored, and a link to itself is refused because the component would then notify itself.
void TqvComponent::AddLink(TqvComponent* aComponent)
{
  if (!aComponent)
    return;
  platform::Assert(aComponent != this);
  fLinks->Add(aComponent);
}

void TqvComponent::RemoveLink(TqvComponent* aComponent)
{
  if (aComponent)
    fLinks->Remove(aComponent);
}

void TqvComponent::AddMutualLink(TqvComponent* aOther)
{
  // No link is made once either side has announced its end, as that side would not announce it
  // again. The refusal is silent, so a caller that depends on the link checks IsLinked, as
  // SetEventLog does.
  if (!aOther || fDestroying || aOther->fDestroying)
    return;
  aOther->AddLink(this);
  AddLink(aOther);
}

// Accepts null, which lets SetEventLog call it without a current log.
void TqvComponent::RemoveMutualLink(TqvComponent* aOther)
{
  if (!aOther)
    return;
  aOther->RemoveLink(this);
  RemoveLink(aOther);
}

void TqvComponent::NotifyLinks(int32_t aOperation, uint32_t aParam, TqvComponent* aExcept)
{
  // The receivers are taken under the link lock, but heard without it: a
  // receiver takes its own link lock (to drop or look at links), and two
  // linked components notifying each other from two threads would otherwise
  // take the two locks in opposite orders.
  std::vector<TqvComponent*> receivers;
  {
    TLinkAccess access(*fLinks);
    // Only the first destroying notice goes out. The test is made under the link lock, so two
    // threads cannot both pass it.
    if (fDestroying && aOperation == qvLinkDestroying)
      return;
    fDestroying = aOperation == qvLinkDestroying;
    const TqvSortedList& links = access.List();
    receivers.reserve(static_cast<size_t>(links.Count()));
    for (int32_t i = links.Count() - 1; i >= 0; --i) {
      auto* receiver = static_cast<TqvComponent*>(links.Get(i));
      // aExcept lets a caller leave out one component, for instance the one that caused the
      // notice.
      if (receiver != aExcept)
        receivers.push_back(receiver);
    }
  }
  // Receivers may drop links (their own and this one's) as they hear the
  // notice, and a dropped receiver may be gone: each one is heard only while
  // it is still linked.
  for (TqvComponent* receiver : receivers)
    if (IsLinked(receiver))
      receiver->LinkNotification(this, aOperation, aParam);
}

void TqvComponent::LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam)
{
  // Both directions go, so neither list keeps a pointer to the other component. Overrides must
  // call this method, or the pointer to the dying sender stays in the list.
  if (aOperation == qvLinkDestroying)
    RemoveMutualLink(aSender);
}

// The answer holds only for the moment of the call, because the lock is released on return and
// another thread may then change the list.
bool TqvComponent::IsLinked(const TqvComponent* aComponent) const
{
  TLinkAccess access(*fLinks);
  return access.List().IndexOf(const_cast<TqvComponent*>(aComponent)) >= 0;
}

int32_t TqvComponent::LinkCount() const
{
  TLinkAccess access(*fLinks);
  return access.List().Count();
}

std::u16string TqvComponent::GetDisplayName() const
{
  if (!fDisplayName.empty())
    return fDisplayName;
  if (!Name().empty())
    return Name();
  return ClassName();
}

bool TqvComponent::DisplayNameStored() const
{
  // Only a name that GetDisplayName could not derive by itself needs storing. SameText ignores
  // case, so the display name ORDERS on a component named Orders is not stored.
  return !fDisplayName.empty() && !platform::SameText(fDisplayName, Name()) &&
         !platform::SameText(fDisplayName, ClassName());
}

std::u16string TqvComponent::GetVersion() const
{
  std::u16string fraction = platform::IntToStr(qvEngineVersion % 10000);
  // Keeps leading zeros of the fraction: 50012 splits into 5 and 12 and reads 5.0012, not 5.12.
  // The remainder has at most four digits, so the count does not go below zero.
  fraction.insert(0, 4 - fraction.size(), u'0');
  return platform::IntToStr(qvEngineVersion / 10000) + u"." + fraction + u" " + qvBuildLabel;
}

const platform::TClass* TqvComponent::FindClassWithSuffix(std::u16string_view aSuffix) const
{
  // Walks from the object's own class up to the root, so the nearest ancestor with a registered
  // companion class wins. The result is null if no class in the chain has one.
  for (const platform::TClass* c = &ClassType(); c; c = c->Parent) {
    std::u16string name = c->ClassName();
    name += aSuffix;
    if (const platform::TClass* found = platform::GetClass(name))
      return found;
  }
  return nullptr;
}

bool TqvComponent::HasStatistics()
{
  platform::TStringList names;
  // Asks the names method itself, so a class gains statistics just by overriding it and has no
  // flag to keep in step.
  GetStatisticNames(names);
  return names.Count() > 0;
}

void TqvComponent::GetStatisticNames(platform::TStringList& aList) {}

// Overrides append their values in the same order as their names, since the two lists are matched
// by position.
void TqvComponent::GetStatisticValues(platform::TStringList& aList) {}

void TqvComponent::NotImplementedText(int32_t aIndex, std::u16string& aText)
{
  aText = kNotImplemented;
}

void TqvComponent::DefineSettings(TqvSettingList& aList) {}

void TqvComponent::ApplySettings(const TqvSettingValues& aSource) {}

void TqvComponent::SaveSettings(TqvSettingValues& aTarget) {}

// Settings stream, component part: integer 1 (format version), then the
// component's Name as a string value.
void TqvComponent::WriteSettings(platform::TWriter& aWriter)
{
  // ReadSettings finds the right block by this name, so an unnamed component cannot be written.
  platform::Assert(!Name().empty());
  aWriter.WriteInteger(kSettingsVersion);
  aWriter.WriteString(Name());
}

void TqvComponent::ReadSettings(platform::TReader& aReader)
{
  // The version is checked before anything else is read, because the layout of the rest depends on
  // it.
  if (aReader.ReadInteger() != kSettingsVersion)
    throw EqvComponentException(qvErrIncompatibleStream);
  // The read also moves the stream on to the part of the derived class, so it has to stay even if
  // the comparison is changed.
  platform::Assert(aReader.ReadString() == Name());
}

// ---------------------------------------------------------------------------
// TqvRegisterableComponent

namespace {

// Component classes by class name; created on first use, freed when empty.
platform::TStringList* gComponentClasses = nullptr;

}  // namespace

const platform::TExceptionClass& TqvRegisterableComponent::GetExceptionClass()
{
  return EqvRegisterableComponentException::ClassInfo;
}

// Fails for a second class of the same name and equally for the same class registered twice. The
// list is used without a lock, so calls must not overlap between threads.
void TqvRegisterableComponent::RegisterClass(const TqvComponentClass& aClass)
{
  platform::Assert(aClass.InheritsFrom(TqvRegisterableComponent::ClassInfo));
  if (!gComponentClasses) {
    gComponentClasses = new platform::TStringList();
    // The duplicates rule takes effect only in a sorted list.
    gComponentClasses->SetSorted(true);
    gComponentClasses->SetDuplicates(platform::TDuplicates::dupError);
  }
  std::u16string name = aClass.ClassName();
  // Looking first lets a duplicate be reported with the exception type of the class, not with the
  // list's own error.
  if (gComponentClasses->IndexOf(name) < 0) {
    // The list holds the address of the class without owning it; UnregisterClass compares that
    // address.
    gComponentClasses->AddObject(name, const_cast<TqvComponentClass*>(&aClass));
    return;
  }
  const platform::TExceptionClass& exceptionClass = aClass.GetExceptionClass();
  platform::Assert(exceptionClass.InheritsFrom(EqvComponentException::ClassInfo));
  std::unique_ptr<EqvComponentException> e(static_cast<EqvComponentException*>(exceptionClass.CreateBlank()));
  // No instance exists, so the message starts with QuillDB: <nil pointer>: and then names the
  // class.
  e->InitComponentNoCode(nullptr, Format(kClassAlreadyRegistered, {name}));
  e->Raise();
  __builtin_unreachable();  // Raise never returns
}

void TqvRegisterableComponent::UnregisterClass(const TqvComponentClass& aClass)
{
  if (!gComponentClasses)
    return;
  int index = gComponentClasses->IndexOf(aClass.ClassName());
  // Only the class's own entry goes; another class of the same name keeps
  // its registration.
  if (index >= 0 && gComponentClasses->GetObject(index) == &aClass)
    gComponentClasses->Delete(index);
  // RegisterClass creates the list anew when a class is registered after this.
  if (gComponentClasses->Count() == 0)
    platform::FreeAndNil(gComponentClasses);
}

// ---------------------------------------------------------------------------
// TqvBaseLog

const platform::TExceptionClass& TqvBaseLog::GetExceptionClass()
{
  return EqvBaseLogException::ClassInfo;
}

void TqvBaseLog::Lock()
{
  // The log uses the lock of its link list as its own. While it is held, other threads wait to
  // read or change the links, so it should be held briefly and be paired with Unlock.
  LinkList().BeginWrite();
}

void TqvBaseLog::Unlock()
{
  LinkList().EndWrite();
}

void TqvBaseLog::SetEnabledFlag(bool aValue)
{
  // Under the lock the flag does not change in the middle of work that another thread does between
  // Lock and Unlock.
  Lock();
  fEnabledFlag = aValue;
  Unlock();
}

// ---------------------------------------------------------------------------
// TqvLoggableComponent

const platform::TExceptionClass& TqvLoggableComponent::GetExceptionClass()
{
  return EqvLoggableComponentException::ClassInfo;
}

void TqvLoggableComponent::SetEventLog(TqvBaseLog* aLog)
{
  // Setting the same log again must not break and rebuild the link.
  if (aLog == fEventLog)
    return;
  // The old link goes first, so the former log stops notifying a component that no longer uses it.
  RemoveMutualLink(fEventLog);
  fEventLog = aLog;
  AddMutualLink(aLog);
  // Without the link this component would not hear of the log's end (a log
  // or a component that is being destroyed): such a log is not kept.
  if (aLog && !IsLinked(aLog))
    fEventLog = nullptr;
}

void TqvLoggableComponent::LogEvent(std::u16string_view aText, TqvErrorCode aErrorCode, int32_t aLevel,
                                    std::u16string_view aCategory, int32_t aArg1, int32_t aArg2, uint32_t aMask)
{
  // With logging off or no log set, the event is dropped without an error.
  if (GetEventLogEnabled() && fEventLog)
    fEventLog->LogEvent(aText, aErrorCode, aLevel, aCategory, aArg1, aArg2, aMask);
}

void TqvLoggableComponent::LogEventFmt(std::u16string_view aFormat, std::initializer_list<TVarRec> aArgs,
                                       TqvErrorCode aErrorCode, int32_t aLevel, std::u16string_view aCategory,
                                       int32_t aArg1, int32_t aArg2, uint32_t aMask)
{
  // The arguments are handed on unformatted, so a disabled log costs no formatting.
  if (GetEventLogEnabled() && fEventLog)
    fEventLog->LogEventFmt(aFormat, aArgs, aErrorCode, aLevel, aCategory, aArg1, aArg2, aMask);
}

void TqvLoggableComponent::LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam)
{
  TqvRegisterableComponent::LinkNotification(aSender, aOperation, aParam);
  // The inherited call has removed the link; the pointer must go too, or the next LogEvent would
  // use a destroyed log.
  if (aOperation == qvLinkDestroying && aSender && aSender == fEventLog)
    fEventLog = nullptr;
}

// ---------------------------------------------------------------------------
// State component

std::u16string qvStateToText(uint8_t aState)
{
  switch (aState) {
    case qvsInactive:
      return u"Inactive";
    case qvsUnsupported:
      return u"Unsupported";
    case qvsStopped:
      return u"Stopped";
    case qvsStarted:
      return u"Started";
    // The parameter is a plain byte, so values beyond the four states can arrive and give an empty
    // string.
    default:
      return {};
  }
}

std::u16string qvFormatUptime(platform::TDateTime aElapsed)
{
  // Rounds to whole milliseconds, since a fraction of a day is rarely exact in a double and could
  // otherwise fall just short of a second.
  double ms = std::floor(aElapsed * platform::MSecsPerDay + 0.5);
  // A negative span, which arises when the clock is set back, counts as 0. Milliseconds are cut
  // off: 1999 gives 1 second.
  int64_t seconds = ms > 0 ? static_cast<int64_t>(ms) / platform::MSecsPerSec : 0;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // 93784 seconds are 1 day and a rest of 7384, which gives 2 hours, 3 minutes and 4 seconds:
  // 1.02:03:04.
  return Format(u"%d.%.2d:%.2d:%.2d", {days, rest / 3600, rest / 60 % 60, rest % 60});
}

TqvStateComponent::TqvStateComponent(platform::TComponent* aOwner) : TqvLoggableComponent(aOwner) {}

TqvStateComponent::~TqvStateComponent()
{
  try {
    Close();
  } catch (...) {
    // Nothing leaves a destructor.
  }
}

void TqvStateComponent::BeforeDestruction()
{
  // Closing here, before any destructor has run, lets overrides in derived classes take part; a
  // virtual call from the destructor would no longer reach them. It also comes before the
  // inherited call, so linked components hear the state change before the end is announced.
  Close();
  TqvLoggableComponent::BeforeDestruction();
}

const platform::TExceptionClass& TqvStateComponent::GetExceptionClass()
{
  return EqvStateComponentException::ClassInfo;
}

bool TqvStateComponent::EditingOrUpdating() const
{
  return InState(platform::csDesigning) || InState(platform::csUpdating);
}

void TqvStateComponent::Loaded()
{
  // The setters for the active properties only store their value during loading; the stored value
  // is put into effect here.
  TqvLoggableComponent::Loaded();
  if (GetActive())
    return;
  if (InState(platform::csDesigning)) {
    try {
      SetActive(fActiveDesigntime);
    } catch (...) {
      // A component being edited never fails its form's loading.
      if (platform::TExceptionHandler handler = platform::ApplicationHandleException())
        handler(std::current_exception());
    }
  } else {
    // At run time a failure to start passes on to whoever loads the component.
    SetActive(fActiveRuntime);
  }
}

void TqvStateComponent::SetEnabled(bool aValue)
{
  if (aValue == fEnabled)
    return;
  // Closes while still enabled, and if that throws, the flag keeps its old value. Enabling again
  // does not bring the component back up.
  if (!aValue)
    SetActive(false);
  fEnabled = aValue;
}

bool TqvStateComponent::GetActive() const
{
  // Stopped counts as active: the component has been activated but not started.
  return fState == qvsStopped || fState == qvsStarted;
}

void TqvStateComponent::SetActive(bool aValue)
{
  if (aValue)
    ChangeState(qvsStarted);
  else if (fState != qvsUnsupported)
    ChangeState(qvsInactive);
}

void TqvStateComponent::SetActiveDesigntime(bool aValue)
{
  fActiveDesigntime = aValue;
  if (!InState(platform::csDesigning) || InState(platform::csLoading))
    return;
  try {
    // After the attempt the property shows what was reached and not what was asked for, whether
    // the change failed with an exception or was refused silently.
    SetActive(aValue);
  } catch (...) {
    fActiveDesigntime = GetActive();
    throw;
  }
  fActiveDesigntime = GetActive();
}

void TqvStateComponent::SetActiveRuntime(bool aValue)
{
  fActiveRuntime = aValue;
  // While designing, the run-time value is only stored, and the component does not change state.
  if (InState(platform::csDesigning) || InState(platform::csLoading))
    return;
  try {
    SetActive(aValue);
  } catch (...) {
    fActiveRuntime = GetActive();
    throw;
  }
  fActiveRuntime = GetActive();
}

void TqvStateComponent::ChangeState(TqvState aTarget)
{
  platform::Assert(aTarget <= qvsStarted);
  // Takes one step per pass: from Started to Inactive it goes through Stopped. An Unsupported
  // component gets its own state as the next one, and Step then returns false.
  while (fState != aTarget) {
    TqvState from = fState;
    TqvState next = kNextState[from][aTarget];
    try {
      // A refusal ends the change quietly, perhaps half way. Callers that need the target state
      // must check it afterwards.
      if (!Step(from, next))
        return;
    } catch (...) {
      // FailStep does not return: it rethrows the failure. For a target of Inactive it is skipped,
      // so if DoStop throws, the state becomes Stopped and the loop goes on to deactivate.
      if (aTarget != qvsInactive)
        FailStep(from, next);
      // Going down always reaches Inactive: the failed step counts as done.
      fState = next;
    }
  }
}

bool TqvStateComponent::Step(TqvState aFrom, TqvState aNext)
{
  TqvStateAction saved = fTransition;
  TqvStateAction action = kStateAction[aFrom][aNext];
  // Marks the component as busy before any notice goes out, so LinkedStateChange ignores notices
  // that come back during the step.
  fTransition = action;
  try {
    DoStateTransChanged();
    // The state may already be the next one, either because a handler of the event above moved it
    // or because the component is Unsupported. The earlier value is put back on each way out.
    if (aNext == fState || !DoStateChanging(aFrom, aNext)) {
      fTransition = saved;
      DoStateTransChanged();
      return false;
    }
    // One step at a time per component.
    platform::Assert(saved == qvsaNone);
    RunAction(action);
    // An action must leave fState alone; only this method and the failure path in ChangeState set
    // it.
    platform::Assert(fState == aFrom);
    // Set before the notices, so receivers that ask see the new state. If a notice then throws on
    // the way up, ChangeState takes the component down again from there.
    fState = aNext;
    DoStateChanged(aFrom, aNext);
  } catch (...) {
    fTransition = saved;
    try {
      DoStateTransChanged();
    } catch (...) {
      // The step's own failure is the one reported.
    }
    throw;
  }
  fTransition = saved;
  DoStateTransChanged();
  return true;
}

void TqvStateComponent::RunAction(TqvStateAction aAction)
{
  switch (aAction) {
    case qvsaNone:
      return;
    // Downward actions run before the test of fEnabled, so a disabled component can still be
    // closed.
    case qvsaDeactivate:
      DoDeactivate();
      return;
    case qvsaStop:
      DoStop();
      return;
    case qvsaActivate:
    case qvsaStart:
      break;
    default:
      RaiseErrorMsg(kInvalidTransition);
  }
  if (!fEnabled)
    RaiseErrorMsg(kComponentDisabled);
  // A failed upward step is undone by its downward partner; the failure
  // itself is what propagates.
  if (aAction == qvsaActivate) {
    try {
      // DoDeactivate may run after a DoActivate that got only part of the way, so overrides have
      // to cope with resources that were never acquired. DoStop stands in the same relation to
      // DoStart.
      DoActivate();
    } catch (...) {
      try {
        DoDeactivate();
      } catch (...) {
      }
      throw;
    }
  } else {
    try {
      DoStart();
    } catch (...) {
      try {
        DoStop();
      } catch (...) {
      }
      throw;
    }
  }
}

void TqvStateComponent::FailStep(TqvState aFrom, TqvState aNext)
{
  // Must be called from within a catch block, otherwise there is no exception to keep. Holding it
  // lets the original be rethrown after the log and the shutdown have handled exceptions of their
  // own.
  std::exception_ptr failure = std::current_exception();
  TqvErrorCode code = qvConvertException(failure);
  std::u16string className, message;
  qvDescribeException(failure, className, message);
  std::u16string fromText = qvStateToText(aFrom), nextText = qvStateToText(aNext);
  try {
    LogEventFmt(kStateChangeError, {fromText, nextText, className, message}, code, qvLogLevelDefault,
                qvLogCategoryDefault, 0, 0, qvLogMaskDefault);
  } catch (...) {
    // A failing log must not keep the component from going down.
  }
  try {
    // This call does not come back to FailStep, because ChangeState skips it when the target is
    // Inactive.
    ChangeState(qvsInactive);
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

bool TqvStateComponent::DoStateChanging(TqvState aFrom, TqvState aTo)
{
  try {
    NotifyLinks(qvLinkStateChanging, qvStatePair(aFrom, aTo));
  } catch (const EqvAbortStateChange&) {
    return false;
  }
  return true;
}

void TqvStateComponent::DoStateChanged(TqvState aFrom, TqvState aTo)
{
  // Stopped is recorded as false here although GetActive reports it as true; only Started sets the
  // stored property.
  if (InState(platform::csDesigning))
    fActiveDesigntime = aTo == qvsStarted;
  else
    fActiveRuntime = aTo == qvsStarted;
  NotifyLinks(qvLinkStateChanged, qvStatePair(aFrom, aTo));
  if (fOnStateChanged)
    fOnStateChanged(this);
  // The clock is stamped on entry into Started and cleared by other changes, so uptime counts from
  // the latest start.
  fStartTime = aTo == qvsStarted && aTo != aFrom ? CurrentDateTime() : 0;
}

void TqvStateComponent::DoStateTransChanged()
{
  // Step calls this when it begins and again when it ends, so a handler sees the transition both
  // set and restored.
  if (fOnStateTransChanged)
    fOnStateTransChanged(this);
}

void TqvStateComponent::LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam)
{
  TqvLoggableComponent::LinkNotification(aSender, aOperation, aParam);
  if (aOperation != qvLinkStateChanging && aOperation != qvLinkStateChanged)
    return;
  // The low byte is the old state and the next byte the new one: 0x0302 means from Stopped (2) to
  // Started (3).
  uint32_t from = aParam & 0xFF, to = (aParam >> 8) & 0xFF;
  // Both values index the 4 by 4 tables, so larger ones are dropped here.
  if (from > qvsStarted || to > qvsStarted)
    return;
  LinkedStateChange(aSender, aOperation == qvLinkStateChanging, static_cast<TqvState>(to),
                    static_cast<TqvState>(from));
}

void TqvStateComponent::LinkedStateChange(TqvComponent* aSender, bool aChanging, TqvState aTo, TqvState aFrom)
{
  // Not while this component takes a step of its own (which also ends
  // notification loops).
  if (fTransition != qvsaNone)
    return;
  TqvStateAction action = kStateAction[aFrom][aTo];
  // Leaves only the four real steps; a change from Inactive to Unsupported has no action and is
  // not followed.
  if (action == qvsaNone || action == qvsaInvalid)
    return;
  auto* sender = platform::As<TqvStateComponent>(aSender);
  if (sender && ShouldFollowStateChange(sender, aChanging, aTo, action))
    ChangeState(aTo);
}

bool TqvStateComponent::ShouldFollowStateChange(TqvStateComponent* aSender, bool aChanging, TqvState aNewState,
                                                TqvStateAction aAction)
{
  // Following happens on the notice before the change, so this component has moved by the time the
  // sender runs its action.
  if (!aChanging)
    return false;
  // The first step this component would itself take. If it is Inactive while the sender goes from
  // Started to Stopped, that step is qvsaActivate; it is upward, so a downward change does not
  // wake the component.
  TqvStateAction own = kStateAction[fState][kNextState[fState][aNewState]];
  if (IsUpward(aAction))
    return IsUpward(own) && aSender->DependsOn(this);
  return !IsUpward(own) && DependsOn(aSender);
}

void TqvStateComponent::CheckInactive()
{
  if (!GetActive())
    return;
  // During editing or updating the component is closed for the caller; otherwise the caller has to
  // do that and gets an error. Unsupported passes the test above, as it is not active.
  if (EditingOrUpdating())
    SetActive(false);
  else
    RaiseErrorMsg(kMustBeInactive);
}

void TqvStateComponent::CheckInactiveOrStopped()
{
  if (fState != qvsStarted)
    return;
  // Goes down only as far as Stopped, which satisfies the check and keeps the component activated.
  if (EditingOrUpdating())
    ChangeState(qvsStopped);
  else
    RaiseErrorMsg(kMustBeInactiveOrStopped);
}

void TqvStateComponent::CheckStarted()
{
  if (fState == qvsStarted)
    return;
  if (EditingOrUpdating())
    SetActive(true);
  // Tested again because starting can be refused without an exception.
  if (fState != qvsStarted)
    RaiseErrorMsg(kMustBeStarted);
}

bool TqvStateComponent::DependsOn(TqvStateComponent* aOther)
{
  // By default no component is followed; classes that need another one override this.
  return false;
}

bool TqvStateComponent::HasUptime()
{
  return false;
}

void TqvStateComponent::ApplyStoredActive()
{
  // Applying or reading settings only remembers the wish to be active; this call carries it out. A
  // stored false closes nothing, and the flag is cleared afterwards so that a second call has no
  // effect. If starting throws, the flag remains set.
  if (fStoredActive)
    SetActive(true);
  fStoredActive = false;
}

void TqvStateComponent::GetStatisticNames(platform::TStringList& aList)
{
  TqvLoggableComponent::GetStatisticNames(aList);
  if (HasUptime())
    aList.Add(kStatisticUptime);
}

void TqvStateComponent::GetStatisticValues(platform::TStringList& aList)
{
  TqvLoggableComponent::GetStatisticValues(aList);
  // Adds an empty value when not started, because GetStatisticNames lists the name in each state
  // and the positions must agree.
  if (HasUptime())
    aList.Add(fState == qvsStarted ? qvFormatUptime(CurrentDateTime() - fStartTime) : std::u16string());
}

void TqvStateComponent::DefineSettings(TqvSettingList& aList)
{
  TqvLoggableComponent::DefineSettings(aList);
  for (const char16_t* name : {kSettingActive, kSettingEventLogEnabled})
    aList.push_back(std::make_unique<TqvBaseSetting>(name, name, platform::Variant(u"false"), qvSettingKindBoolean));
}

void TqvStateComponent::ApplySettings(const TqvSettingValues& aSource)
{
  TqvLoggableComponent::ApplySettings(aSource);
  // The current value serves as the default, so a source without this name changes nothing.
  SetEventLogEnabled(aSource.Read(kSettingEventLogEnabled, GetEventLogEnabled()).AsBoolean());
  fStoredActive = aSource.Read(kSettingActive, fStoredActive).AsBoolean();
}

void TqvStateComponent::SaveSettings(TqvSettingValues& aTarget)
{
  TqvLoggableComponent::SaveSettings(aTarget);
  aTarget.Write(kSettingEventLogEnabled, GetEventLogEnabled());
  // Stopped is saved as active too, so ApplyStoredActive will later ask for Started.
  aTarget.Write(kSettingActive, GetActive());
}

// Settings stream, state part (after the inherited part): integer 1 (format
// version), EventLogEnabled and the active state as Boolean values.
void TqvStateComponent::WriteSettings(platform::TWriter& aWriter)
{
  // The inherited part comes first, and ReadSettings reads in the same order. Each part has its
  // own version number, so the layouts can change separately.
  TqvLoggableComponent::WriteSettings(aWriter);
  aWriter.WriteInteger(kSettingsVersion);
  aWriter.WriteBoolean(GetEventLogEnabled());
  aWriter.WriteBoolean(GetActive());
}

void TqvStateComponent::ReadSettings(platform::TReader& aReader)
{
  TqvLoggableComponent::ReadSettings(aReader);
  if (aReader.ReadInteger() != kSettingsVersion)
    throw EqvComponentException(qvErrIncompatibleStream);
  SetEventLogEnabled(aReader.ReadBoolean());
  // Only remembered, so reading a stream does not start the component before ApplyStoredActive is
  // called.
  fStoredActive = aReader.ReadBoolean();
}

}  // namespace quill
