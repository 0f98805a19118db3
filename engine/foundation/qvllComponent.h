// Engine objects that take part in the platform's persistence and the engine
// components built on the platform's components.
//
// TqvPersistent is the root of descriptors and registerable engines.
//
// Engine components (TqvComponent and below) add to the platform component:
// mutual links between components that must hear of each other's
// destruction and state changes, an exception class per component class
// whose messages name the component, display name, version and statistics,
// settings that can be defined, applied, saved and streamed, a process-wide
// registry of component classes by name, forwarding of log entries to an
// optional log component, and (TqvStateComponent) the state machine through
// which engine components are opened and closed.
//
// Every component class declares its class record with QV_COMPONENT(Name)
// and defines it with QV_IMPLEMENT_COMPONENT(Name, Parent); the record
// carries the class function GetExceptionClass. Components are made with
// platform::Create<T>(owner) and freed with Free(), which runs the
// destruction notices and (for state components) the Close while the
// component is still whole.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "platform/Component.h"
#include "platform/Variants.h"

namespace quill {

namespace platform {
class TReader;
class TWriter;
}  // namespace platform

class TqvListPadlock;

// A persistent object that implements interfaces without counting: its owner
// frees it; _AddRef and _Release answer -1 and never free it.
class TqvPersistent : public platform::TPersistent, public virtual platform::IInterface {
  QV_CLASS(TqvPersistent)
 public:
  TqvPersistent() = default;
  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }
};

// ---------------------------------------------------------------------------
// Component exceptions

// The exception of engine components. Besides the engine exception's own
// forms (messages without a component part), it is made with a component
// (which may be nullptr), and its message then names the component:
//   with a code:    "QuillDB: %s: %s [$%x/%d]" (component name, text, code, code)
//   without a code: "QuillDB: %s: %s [no error code]" (component name, text)
// The component name (GetComponentName) is taken when the exception is made,
// so the exception never refers to a component that may be gone when its
// message is first read; the message itself is composed when first needed,
// so that the class's ErrorCodeToText is reached.
//
// The component constructors leave the thread's pending text in place. The
// code constructor takes it over only when the pending code equals its code
// and the text is not empty; it then consumes the text, so one explanation
// never serves two exceptions.
class EqvComponentException : public EqvBaseException {
  QV_EXCEPTION_CLASSINFO(EqvComponentException, EqvBaseException)
 public:
  EqvComponentException() = default;
  // The engine exception's forms, without a component part.
  using EqvBaseException::EqvBaseException;
  EqvComponentException(const platform::TComponent* aComponent, TqvErrorCode aErrorCode)
  {
    InitComponentCode(aComponent, aErrorCode);
  }
  EqvComponentException(const platform::TComponent* aComponent, TqvErrorCode aErrorCode, std::u16string_view aMsg)
  {
    InitComponentMsg(aComponent, aErrorCode, aMsg);
  }
  EqvComponentException(const platform::TComponent* aComponent, TqvErrorCode aErrorCode,
                        std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs)
  {
    InitComponentMsg(aComponent, aErrorCode, platform::Format(aFormat, aArgs));
  }
  EqvComponentException(TqvNoCode, const platform::TComponent* aComponent, std::u16string_view aMsg)
  {
    InitComponentNoCode(aComponent, aMsg);
  }
  EqvComponentException(TqvNoCode, const platform::TComponent* aComponent, std::u16string_view aFormat,
                        std::initializer_list<platform::TVarRec> aArgs)
  {
    InitComponentNoCode(aComponent, platform::Format(aFormat, aArgs));
  }

  // Fill an instance the way the matching component constructor does; call
  // them on a complete instance (a blank one made through the class record,
  // or from the constructor body of the most derived class), so that
  // GetComponentName reaches the class's own version.
  void InitComponentCode(const platform::TComponent* aComponent, TqvErrorCode aErrorCode);
  void InitComponentMsg(const platform::TComponent* aComponent, TqvErrorCode aErrorCode, std::u16string_view aMsg);
  void InitComponentNoCode(const platform::TComponent* aComponent, std::u16string_view aMsg);

  // The name of aComponent in messages: its Name; "<unnamed %s instance>"
  // with its class name when that is empty; "<nil pointer>" for nullptr.
  virtual std::u16string GetComponentName(const platform::TComponent* aComponent) const;

  // Whether the message has the component part, and the name it shows.
  bool HasComponentPart() const { return fComponentPart; }
  const std::u16string& ComponentName() const { return fComponentName; }

 protected:
  std::u16string BuildMessage() const override;

 private:
  bool fComponentPart = false;
  std::u16string fComponentName;
};

// The body of a component exception class: its class record and the
// constructors of EqvComponentException, each filling the instance from its
// own constructor body so that the class's overrides are reached. A class
// that overrides GetComponentName uses it in its own class body.
#define QV_COMPONENT_EXCEPTION_BODY(Name, Parent)                                                          \
  QV_EXCEPTION_CLASSINFO(Name, Parent)                                                                     \
 public:                                                                                                   \
  Name() = default;                                                                                        \
  explicit Name(::quill::TqvErrorCode aErrorCode) { InitCode(aErrorCode); }                                \
  Name(::quill::TqvErrorCode aErrorCode, std::u16string_view aMsg) { InitMsg(aErrorCode, aMsg); }          \
  Name(::quill::TqvErrorCode aErrorCode, std::u16string_view aFormat,                                      \
       std::initializer_list<::quill::platform::TVarRec> aArgs)                                            \
  {                                                                                                        \
    InitMsg(aErrorCode, ::quill::platform::Format(aFormat, aArgs));                                        \
  }                                                                                                        \
  Name(::quill::TqvNoCode, std::u16string_view aMsg) { InitNoCode(aMsg); }                                 \
  Name(::quill::TqvNoCode, std::u16string_view aFormat, std::initializer_list<::quill::platform::TVarRec> aArgs) \
  {                                                                                                        \
    InitNoCode(::quill::platform::Format(aFormat, aArgs));                                                 \
  }                                                                                                        \
  Name(const ::quill::platform::TComponent* aComponent, ::quill::TqvErrorCode aErrorCode)                 \
  {                                                                                                        \
    InitComponentCode(aComponent, aErrorCode);                                                             \
  }                                                                                                        \
  Name(const ::quill::platform::TComponent* aComponent, ::quill::TqvErrorCode aErrorCode,                 \
       std::u16string_view aMsg)                                                                           \
  {                                                                                                        \
    InitComponentMsg(aComponent, aErrorCode, aMsg);                                                        \
  }                                                                                                        \
  Name(const ::quill::platform::TComponent* aComponent, ::quill::TqvErrorCode aErrorCode,                 \
       std::u16string_view aFormat, std::initializer_list<::quill::platform::TVarRec> aArgs)               \
  {                                                                                                        \
    InitComponentMsg(aComponent, aErrorCode, ::quill::platform::Format(aFormat, aArgs));                   \
  }                                                                                                        \
  Name(::quill::TqvNoCode, const ::quill::platform::TComponent* aComponent, std::u16string_view aMsg)     \
  {                                                                                                        \
    InitComponentNoCode(aComponent, aMsg);                                                                 \
  }                                                                                                        \
  Name(::quill::TqvNoCode, const ::quill::platform::TComponent* aComponent, std::u16string_view aFormat,  \
       std::initializer_list<::quill::platform::TVarRec> aArgs)                                            \
  {                                                                                                        \
    InitComponentNoCode(aComponent, ::quill::platform::Format(aFormat, aArgs));                            \
  }

#define QV_DECLARE_COMPONENT_EXCEPTION(Name, Parent) \
  class Name : public Parent {                       \
    QV_COMPONENT_EXCEPTION_BODY(Name, Parent)        \
  };

QV_DECLARE_COMPONENT_EXCEPTION(EqvRegisterableComponentException, EqvComponentException)
QV_DECLARE_COMPONENT_EXCEPTION(EqvBaseLogException, EqvRegisterableComponentException)
QV_DECLARE_COMPONENT_EXCEPTION(EqvLoggableComponentException, EqvRegisterableComponentException)
QV_DECLARE_COMPONENT_EXCEPTION(EqvStateComponentException, EqvLoggableComponentException)

// Raised by a linked component while it hears of a coming state change, to
// veto the step; silent.
class EqvAbortStateChange : public platform::EAbort {
  QV_EXCEPTION_CLASSINFO(EqvAbortStateChange, platform::EAbort)
 public:
  using EAbort::EAbort;
};

// ---------------------------------------------------------------------------
// Settings

// Kinds of settings: text, integer, Boolean, a set of names, a list text.
inline constexpr int32_t qvSettingKindText = 0;
inline constexpr int32_t qvSettingKindInteger = 1;
inline constexpr int32_t qvSettingKindBoolean = 2;
inline constexpr int32_t qvSettingKindSet = 7;
inline constexpr int32_t qvSettingKindList = 8;

// One setting a component offers.
class TqvBaseSetting : public platform::TObject {
  QV_CLASS(TqvBaseSetting)
 public:
  TqvBaseSetting(std::u16string aName, std::u16string aCaption, platform::Variant aDefaultValue, int32_t aKind)
      : Name(std::move(aName)), Caption(std::move(aCaption)), DefaultValue(std::move(aDefaultValue)), Kind(aKind)
  {
  }

  std::u16string Name;
  std::u16string Caption;
  platform::Variant DefaultValue;
  int32_t Kind;
  // A flag byte for the editor of the setting, the smallest and largest
  // value (empty: no bound) and the choices (comma-separated names).
  uint8_t Flag = 0;
  platform::Variant Minimum;
  platform::Variant Maximum;
  std::u16string Choices;
};

// The settings DefineSettings adds to; the list owns them.
using TqvSettingList = std::vector<std::unique_ptr<TqvBaseSetting>>;

// The name -> value store that ApplySettings reads and SaveSettings writes;
// names are compared without case (ASCII).
class TqvSettingValues {
 public:
  // The value stored under aName, else aDefault.
  platform::Variant Read(std::u16string_view aName, const platform::Variant& aDefault) const;
  void Write(std::u16string_view aName, platform::Variant aValue);
  bool Contains(std::u16string_view aName) const { return fValues.find(aName) != fValues.end(); }
  int32_t Count() const { return static_cast<int32_t>(fValues.size()); }
  // The warning text appliers append lines to.
  const std::u16string& Warnings() const noexcept { return fWarnings; }
  void AddWarning(std::u16string_view aLine) const { fWarnings += aLine; }

 private:
  mutable std::u16string fWarnings;
  struct TNameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept
    {
      return platform::CompareText(a, b) < 0;
    }
  };
  std::map<std::u16string, platform::Variant, TNameLess> fValues;
};

// ---------------------------------------------------------------------------
// Components

// Class record of engine components.
struct TqvComponentClass : platform::TClass {
  // The exception class the component raises (a descendant of
  // EqvComponentException).
  const platform::TExceptionClass& (*GetExceptionClass)();
};

#define QV_COMPONENT(Name) QV_CLASS_META(Name, ::quill::TqvComponentClass)
#define QV_IMPLEMENT_COMPONENT(Name, Parent) \
  QV_IMPLEMENT_CLASS_META(Name, Parent, ::quill::TqvComponentClass, &Name::GetExceptionClass)

// The engine's version number (3.04.00) and the build label of the version
// text.
inline constexpr int32_t qvEngineVersion = 30400;
inline constexpr char16_t qvBuildLabel[] = u"Linux";

// Operations sent through NotifyLinks to LinkNotification.
inline constexpr int32_t qvLinkDestroying = 1;    // the sender is being destroyed
inline constexpr int32_t qvLinkStateChanging = 4;  // a state component is about to take a step
inline constexpr int32_t qvLinkStateChanged = 5;   // a state component has taken a step

// Arguments the engine passes with every log entry.
inline constexpr int32_t qvLogLevelDefault = 3;
inline constexpr char16_t qvLogCategoryDefault[] = u"default";
inline constexpr uint32_t qvLogMaskDefault = 0x0FFFFFFF;

// Counts with thousand separators and no decimals ("%.0n").
std::u16string qvFormatThousands(int64_t aValue);

// The platform component; engine instances take their memory from the
// process allocator, the one engine allocator, so this layer adds nothing.
class TqvComponent_BCB : public platform::TComponent {
  QV_CLASS(TqvComponent_BCB)
 public:
  explicit TqvComponent_BCB(platform::TComponent* aOwner) : platform::TComponent(aOwner) {}
};

class TqvComponent : public TqvComponent_BCB {
  QV_COMPONENT(TqvComponent)
 public:
  explicit TqvComponent(platform::TComponent* aOwner);
  // Sends the destruction notice when Free did not, then frees the links.
  ~TqvComponent() override;
  // Sends the destruction notice (NotifyLinks(1)), so linked components
  // drop their references before the platform's destruction runs.
  void BeforeDestruction() override;

  static const platform::TExceptionClass& GetExceptionClass();
  const TqvComponentClass& ComponentClass() const { return static_cast<const TqvComponentClass&>(ClassType()); }

  // Errors, raised with the class's exception class and this component.
  // CheckError: nothing for 0, else the code constructor (which takes over
  // a pending explanation of that code). Only RaiseError carries a code.
  virtual void CheckError(TqvErrorCode aErrorCode);
  [[noreturn]] virtual void RaiseError(TqvErrorCode aErrorCode);
  [[noreturn]] virtual void RaiseErrorMsg(std::u16string_view aMsg);
  [[noreturn]] virtual void RaiseErrorFmt(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs);

  // Links: a sorted list of components under a padlock.
  // AddLink: nullptr is ignored, a link to itself is an assertion failure,
  // a second add keeps one entry.
  virtual void AddLink(TqvComponent* aComponent);
  virtual void RemoveLink(TqvComponent* aComponent);
  // Links both ways; nothing when aOther is nullptr or either component is
  // being destroyed.
  void AddMutualLink(TqvComponent* aOther);
  void RemoveMutualLink(TqvComponent* aOther);
  // Tells every linked component but aExcept (last first) of aOperation.
  // The receivers are read under the link lock and heard without it, each
  // only while it is still linked. The destruction notice goes out once; any
  // other notice clears the destroying mark.
  virtual void NotifyLinks(int32_t aOperation, uint32_t aParam = 0, TqvComponent* aExcept = nullptr);
  // The base drops the mutual link with a sender that is being destroyed.
  virtual void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam);
  bool IsLinked(const TqvComponent* aComponent) const;
  int32_t LinkCount() const;
  // Set by the destruction notice.
  bool MarkedDestroying() const { return fDestroying; }

  // Display name, else Name, else the class name.
  std::u16string GetDisplayName() const;
  void SetDisplayName(std::u16string_view aValue) { fDisplayName = aValue; }
  // The display name is stored when set and different (ignoring case) from
  // both Name and the class name.
  bool DisplayNameStored() const;
  const std::u16string& DisplayCategory() const { return fDisplayCategory; }
  void SetDisplayCategory(std::u16string_view aValue) { fDisplayCategory = aValue; }
  // "3.0400" and the build label; writing it is ignored.
  std::u16string GetVersion() const;
  void SetVersion(std::u16string_view) {}

  // The first class registered with the platform under the class name +
  // aSuffix of this component's class or, in turn, of its ancestors.
  virtual const platform::TClass* FindClassWithSuffix(std::u16string_view aSuffix) const;

  // Statistics: names and, in the same order, their current values as text.
  virtual bool HasStatistics();
  virtual void GetStatisticNames(platform::TStringList& aList);
  virtual void GetStatisticValues(platform::TStringList& aList);
  virtual void NotImplementedText(int32_t aIndex, std::u16string& aText);

  // Settings. The base defines, applies and saves none.
  virtual void DefineSettings(TqvSettingList& aList);
  virtual void ApplySettings(const TqvSettingValues& aSource);
  virtual void SaveSettings(TqvSettingValues& aTarget);
  // Stream form of the settings: the integer 1 (format version) and Name
  // (which must not be empty); subclasses append their own versioned block.
  // A version other than 1 raises EqvComponentException 15498 without the
  // component part; a name other than Name is an assertion failure.
  virtual void ReadSettings(platform::TReader& aReader);
  virtual void WriteSettings(platform::TWriter& aWriter);

 protected:
  // A blank instance of the class's exception class.
  std::unique_ptr<EqvComponentException> NewException() const;
  // The link list's guard.
  TqvListPadlock& LinkList() const { return *fLinks; }

 private:
  std::unique_ptr<TqvListPadlock> fLinks;
  bool fDestroying = false;
  std::u16string fDisplayName;
  std::u16string fDisplayCategory;
};

// Components whose classes are registered by name in one process-wide
// registry (sorted, names without case, duplicates refused).
class TqvRegisterableComponent : public TqvComponent {
  QV_COMPONENT(TqvRegisterableComponent)
 public:
  using TqvComponent::TqvComponent;
  static const platform::TExceptionClass& GetExceptionClass();

  // Adds aClass under its class name; a registered name raises aClass's own
  // exception class, without code or component: "The class "%s" is already
  // registered".
  static void RegisterClass(const TqvComponentClass& aClass);
  // Removes aClass's entry; a class that is not registered is ignored.
  static void UnregisterClass(const TqvComponentClass& aClass);
};

// A log component: receives the entries of loggable components. Its entry
// operations are abstract; the engine has no log of its own.
class TqvBaseLog : public TqvRegisterableComponent {
  QV_COMPONENT(TqvBaseLog)
 public:
  using TqvRegisterableComponent::TqvRegisterableComponent;
  static const platform::TExceptionClass& GetExceptionClass();

  // One entry: text, error code, then (as the engine passes them) the level
  // 3, the category "default", two zeros and the mask $0FFFFFFF.
  virtual void LogEvent(std::u16string_view aText, TqvErrorCode aErrorCode, int32_t aLevel,
                        std::u16string_view aCategory, int32_t aArg1, int32_t aArg2, uint32_t aMask) = 0;
  virtual void LogEventFmt(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs,
                           TqvErrorCode aErrorCode, int32_t aLevel, std::u16string_view aCategory, int32_t aArg1,
                           int32_t aArg2, uint32_t aMask) = 0;

  // The link list's lock.
  void Lock();
  void Unlock();
  bool EnabledFlag() const { return fEnabledFlag; }
  // Sets the flag under the lock.
  void SetEnabledFlag(bool aValue);

 private:
  bool fEnabledFlag = false;
};

// A component that passes log entries to its event log when logging is
// enabled.
class TqvLoggableComponent : public TqvRegisterableComponent {
  QV_COMPONENT(TqvLoggableComponent)
 public:
  using TqvRegisterableComponent::TqvRegisterableComponent;
  static const platform::TExceptionClass& GetExceptionClass();

  TqvBaseLog* EventLog() const { return fEventLog; }
  // Unlinks the old log and links the new one, both ways.
  virtual void SetEventLog(TqvBaseLog* aLog);
  virtual bool GetEventLogEnabled() const { return fEventLogEnabled; }
  virtual void SetEventLogEnabled(bool aValue) { fEventLogEnabled = aValue; }

  // Passed to the event log's entry operation when logging is enabled and a
  // log is assigned; nothing otherwise.
  virtual void LogEvent(std::u16string_view aText, TqvErrorCode aErrorCode, int32_t aLevel,
                        std::u16string_view aCategory, int32_t aArg1, int32_t aArg2, uint32_t aMask);
  virtual void LogEventFmt(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs,
                           TqvErrorCode aErrorCode, int32_t aLevel, std::u16string_view aCategory, int32_t aArg1,
                           int32_t aArg2, uint32_t aMask);

  // Also forgets the event log when it is being destroyed.
  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override;

 private:
  TqvBaseLog* fEventLog = nullptr;
  bool fEventLogEnabled = false;
};

// ---------------------------------------------------------------------------
// State component

enum TqvState : uint8_t { qvsInactive = 0, qvsUnsupported = 1, qvsStopped = 2, qvsStarted = 3 };

// The work of one step.
enum TqvStateAction : uint8_t {
  qvsaNone = 0,
  qvsaActivate = 1,
  qvsaDeactivate = 2,
  qvsaStart = 3,
  qvsaStop = 4,
  qvsaInvalid = 5,
};

// "Inactive", "Unsupported", "Stopped", "Started"; empty for other values.
std::u16string qvStateToText(uint8_t aState);

// Elapsed time (days) as whole days, ".", and "hh:mm:ss" ("2.03:04:05");
// negative times count as 0.
std::u16string qvFormatUptime(platform::TDateTime aElapsed);

// The parameter of the state-change link notices: from-state in the low
// byte, to-state in the next.
constexpr uint32_t qvStatePair(TqvState aFrom, TqvState aTo) noexcept
{
  return static_cast<uint32_t>(aFrom) | (static_cast<uint32_t>(aTo) << 8);
}

// A component that must be started before use. States and the steps between
// them:
//   Inactive -> Stopped    activate      Stopped -> Started  start
//   Started  -> Stopped    stop          Stopped -> Inactive deactivate
//   Inactive -> Unsupported (no work); an Unsupported component stays so.
// Before each step the linked components hear NotifyLinks(4, pair) and may
// veto it (EqvAbortStateChange), after it NotifyLinks(5, pair). Linked state
// components follow in dependency order: going up, the components a
// component depends on go up first; going down, the components that depend
// on it go down first.
class TqvStateComponent : public TqvLoggableComponent {
  QV_COMPONENT(TqvStateComponent)
 public:
  explicit TqvStateComponent(platform::TComponent* aOwner);
  // Closes (only the base's steps can run here; free with Free()).
  ~TqvStateComponent() override;
  // Closes, then the inherited work.
  void BeforeDestruction() override;
  // After the platform's loading, when not active: applies ActiveDesigntime
  // in edit mode (an exception goes to the application's handler, never
  // further) or ActiveRuntime at run time (exceptions propagate).
  void Loaded() override;

  static const platform::TExceptionClass& GetExceptionClass();

  void Open() { SetActive(true); }
  void Activate() { SetActive(true); }
  void Close() { SetActive(false); }

  TqvState State() const { return fState; }
  // The action of the step in progress, qvsaNone when none.
  TqvStateAction Transition() const { return fTransition; }
  platform::TDateTime StartTime() const { return fStartTime; }
  bool StoredActive() const { return fStoredActive; }

  bool Enabled() const { return fEnabled; }
  // Disabling closes first.
  virtual void SetEnabled(bool aValue);
  // Stopped or Started.
  virtual bool GetActive() const;
  // True: ChangeState(Started). False: ChangeState(Inactive), nothing for an
  // Unsupported component.
  virtual void SetActive(bool aValue);
  bool ActiveDesigntime() const { return fActiveDesigntime; }
  virtual void SetActiveDesigntime(bool aValue);
  bool ActiveRuntime() const { return fActiveRuntime; }
  virtual void SetActiveRuntime(bool aValue);

  // Steps towards aTarget. A veto ends it silently. A failing step going
  // down is passed over (going down always reaches Inactive); any other
  // failure is logged, the component is taken to Inactive, and the
  // exception is raised again.
  virtual void ChangeState(TqvState aTarget);

  // Checks that go to the needed state in edit mode or while updating, and
  // raise otherwise.
  virtual void CheckInactive();
  virtual void CheckInactiveOrStopped();
  virtual void CheckStarted();

  // True for each component this one needs in order to work.
  virtual bool DependsOn(TqvStateComponent* aOther);
  virtual bool HasUptime();
  // Opens when settings asked for it, then forgets the request.
  virtual void ApplyStoredActive();

  const platform::TNotifyEvent& OnStateChanged() const { return fOnStateChanged; }
  void SetOnStateChanged(platform::TNotifyEvent aEvent) { fOnStateChanged = std::move(aEvent); }
  const platform::TNotifyEvent& OnStateTransChanged() const { return fOnStateTransChanged; }
  void SetOnStateTransChanged(platform::TNotifyEvent aEvent) { fOnStateTransChanged = std::move(aEvent); }

  // "Uptime" when HasUptime.
  void GetStatisticNames(platform::TStringList& aList) override;
  void GetStatisticValues(platform::TStringList& aList) override;
  // "Active" and "EventLogEnabled", Boolean, default "false".
  void DefineSettings(TqvSettingList& aList) override;
  void ApplySettings(const TqvSettingValues& aSource) override;
  void SaveSettings(TqvSettingValues& aTarget) override;
  // After the inherited block: the integer 1, EventLogEnabled and the active
  // state as Booleans. Reading stores the active state for
  // ApplyStoredActive.
  void ReadSettings(platform::TReader& aReader) override;
  void WriteSettings(platform::TWriter& aWriter) override;

  void LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam) override;

 protected:
  // A linked component is about to take (aChanging) or has taken a step
  // from aFrom to aTo; follows it when ShouldFollowStateChange says so.
  virtual void LinkedStateChange(TqvComponent* aSender, bool aChanging, TqvState aTo, TqvState aFrom);
  virtual bool ShouldFollowStateChange(TqvStateComponent* aSender, bool aChanging, TqvState aNewState,
                                       TqvStateAction aAction);

  // The work of the four actions; empty in the base.
  virtual void DoActivate() {}
  virtual void DoDeactivate() {}
  virtual void DoStart() {}
  virtual void DoStop() {}
  // Sends the changing notice; False when a linked component vetoed.
  virtual bool DoStateChanging(TqvState aFrom, TqvState aTo);
  // Mirrors the state into ActiveRuntime (ActiveDesigntime in edit mode),
  // sends the changed notice, fires OnStateChanged, keeps the start time.
  virtual void DoStateChanged(TqvState aFrom, TqvState aTo);
  virtual void DoStateTransChanged();

 private:
  // One step from aFrom to aNext; False when it did not happen (Unsupported
  // or vetoed).
  bool Step(TqvState aFrom, TqvState aNext);
  void RunAction(TqvStateAction aAction);
  [[noreturn]] void FailStep(TqvState aFrom, TqvState aNext);
  bool EditingOrUpdating() const;

  platform::TDateTime fStartTime = 0;
  bool fStoredActive = false;
  bool fEnabled = true;
  bool fActiveRuntime = false;
  bool fActiveDesigntime = false;
  TqvState fState = qvsInactive;
  TqvStateAction fTransition = qvsaNone;
  platform::TNotifyEvent fOnStateChanged;
  platform::TNotifyEvent fOnStateTransChanged;
};

}  // namespace quill
