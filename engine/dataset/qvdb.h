// The dataset layer's error and the base of its components.
//
// EqvDatabaseError is the one exception class of the dataset layer: a
// database error of the dataset framework (code written against the
// framework catches it as such) that tells its engine error code, texts,
// key=value items and operating-system error through IqvErrorInfo, as the
// engine's own exceptions do. Its message names the component that failed
// and, when there is one, the code:
//   component and code   "QuillDB: %s: %s [$%x/%d]" (component, message,
//                        code, code)
//   component, no code   "QuillDB: %s: %s [no error code]"
//   code, no component   "%s [$%x/%d]"
//   neither              "%s [no error code]"
// The message is GetErrorMessage: the error text (its custom-info blocks
// taken out by ExtractInfos) trimmed, with the standard-text marker
// "<[!þOrgþ!>" replaced by the code's standard text; an error made from a
// code alone shows the standard text.
//
// Pending error: when the server turned an exception into a code it left a
// detailed text as the calling thread's pending error. An error made from a
// code alone takes that text over when the pending code is its own and the
// text is not empty. Every constructor then clears the pending error (code 0,
// empty text), so a later error never shows a stale text.
//
// TqvDataAccessStateComponent is the base of the session, database,
// transaction-context and cursor components: its error operations raise the
// exception class its class record names (EqvDatabaseError) with the
// component itself as the component.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllException.h"
#include "platform/DbErrors.h"
#include "platform/StringList.h"

namespace quill {

class EqvDatabaseError : public platform::EDatabaseError, public IqvErrorInfo {
  QV_EXCEPTION_CLASSINFO(EqvDatabaseError, platform::EDatabaseError)
 public:
  // A blank error, to be filled by one of the Init functions.
  EqvDatabaseError() = default;
  // Create: the code, with the pending text when it is the code's.
  EqvDatabaseError(const platform::TComponent* aComponent, TqvErrorCode aErrorCode)
  {
    InitCreate(aComponent, aErrorCode);
  }
  // CreateMsg
  EqvDatabaseError(const platform::TComponent* aComponent, TqvErrorCode aErrorCode, std::u16string_view aMsg)
  {
    InitCreateMsg(aComponent, aErrorCode, aMsg);
  }
  // CreateFmt
  EqvDatabaseError(const platform::TComponent* aComponent, TqvErrorCode aErrorCode, std::u16string_view aFormat,
                   std::initializer_list<platform::TVarRec> aArgs)
  {
    InitCreateMsg(aComponent, aErrorCode, platform::Format(aFormat, aArgs));
  }
  // CreateNoCode (and CreateNoCodeRes: a resource text is a text here)
  EqvDatabaseError(TqvNoCode, const platform::TComponent* aComponent, std::u16string_view aMsg)
  {
    InitNoCode(aComponent, aMsg);
  }
  // CreateNoCodeFmt (and CreateNoCodeResFmt)
  EqvDatabaseError(TqvNoCode, const platform::TComponent* aComponent, std::u16string_view aFormat,
                   std::initializer_list<platform::TVarRec> aArgs)
  {
    InitNoCode(aComponent, platform::Format(aFormat, aArgs));
  }
  // CreateNoComponent
  explicit EqvDatabaseError(TqvErrorCode aErrorCode) { InitNoComponent(aErrorCode); }
  // CreateNoComponentMsg
  EqvDatabaseError(TqvErrorCode aErrorCode, std::u16string_view aMsg) { InitNoComponentMsg(aErrorCode, aMsg); }
  // CreateNoComponentNoCode
  EqvDatabaseError(TqvNoCode, std::u16string_view aMsg) { InitNoComponentNoCode(aMsg); }

  // Fill an error the way the matching constructor does. A subclass that
  // overrides GetComponentName calls them from its own constructors (the
  // component's name is taken when the error is made).
  void InitCreate(const platform::TComponent* aComponent, TqvErrorCode aErrorCode);
  void InitCreateMsg(const platform::TComponent* aComponent, TqvErrorCode aErrorCode, std::u16string_view aMsg);
  void InitNoCode(const platform::TComponent* aComponent, std::u16string_view aMsg);
  void InitNoComponent(TqvErrorCode aErrorCode);
  void InitNoComponentMsg(TqvErrorCode aErrorCode, std::u16string_view aMsg);
  void InitNoComponentNoCode(std::u16string_view aMsg);

  // The standard message of a code (the engine's code table).
  virtual void ErrorCodeToText(TqvErrorCode aErrorCode, std::u16string& aText) const;
  // The name of a component in messages: for a field, its dataset's name
  // (by this rule), " (FieldName: ", the field's full name and ")"; for
  // another component its name, or "<unnamed %s instance>" with its class
  // name; "<nil pointer>" for nullptr.
  virtual std::u16string GetComponentName(const platform::TComponent* aComponent) const;

  // aText with its custom-info blocks taken out into the info list (see
  // qvExtractCustomInfos; the OS error comes from the item "OSError").
  std::u16string ExtractInfos(std::u16string_view aText);

  // IqvErrorInfo. An exception lives as long as it is handled, so the count
  // does nothing.
  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }
  TqvErrorCode GetErrorCode() const override { return fErrorCode; }
  std::u16string GetErrorText() const override { return fErrorText; }
  std::u16string GetErrorMessage() const override;
  bool GetHasExplicitText() const override { return fHasExplicitText; }
  int32_t GetOSError() const override { return fOSError; }
  platform::TStringList& GetCustomInfos() const override;

  bool HasComponentPart() const { return fHasComponent; }
  const std::u16string& ComponentName() const { return fComponentName; }

 protected:
  std::u16string BuildMessage() const override;

 private:
  void SetComponent(const platform::TComponent* aComponent);
  void SetCode(TqvErrorCode aErrorCode);
  void SetText(TqvErrorCode aErrorCode, std::u16string_view aText, bool aHasCode);
  // The pending text of aErrorCode, taken over when it is there.
  bool TakePending(TqvErrorCode aErrorCode, std::u16string& aText);
  // The pending text as the error text when it is aErrorCode's, else the
  // code alone; the pending error is cleared.
  void SetCodeOrPending(TqvErrorCode aErrorCode);

  TqvErrorCode fErrorCode = 0;
  std::u16string fErrorText;
  bool fHasExplicitText = false;
  mutable std::optional<platform::TStringList> fInfos;
  int32_t fOSError = 0;
  bool fHasCode = false;
  bool fHasComponent = false;
  std::u16string fComponentName;
};

// ---------------------------------------------------------------------------
// Data-access components

// Class record of the data-access components: adds the class of the
// database errors they raise.
struct TqvDataAccessComponentClass : TqvComponentClass {
  const platform::TExceptionClass& (*GetDatabaseExceptionClass)();
};

#define QV_DATA_ACCESS_COMPONENT(Name) QV_CLASS_META(Name, ::quill::TqvDataAccessComponentClass)
#define QV_IMPLEMENT_DATA_ACCESS_COMPONENT(Name, Parent)                        \
  constinit const ::quill::TqvDataAccessComponentClass Name::ClassInfo{         \
      {{#Name, &Parent::ClassInfo}, &Name::GetExceptionClass}, &Name::GetDatabaseExceptionClass};

class TqvDataAccessStateComponent : public TqvStateComponent {
  QV_DATA_ACCESS_COMPONENT(TqvDataAccessStateComponent)
 public:
  explicit TqvDataAccessStateComponent(platform::TComponent* aOwner) : TqvStateComponent(aOwner) {}

  // EqvDatabaseError.
  static const platform::TExceptionClass& GetDatabaseExceptionClass();
  const TqvDataAccessComponentClass& DataAccessClass() const
  {
    return static_cast<const TqvDataAccessComponentClass&>(ClassType());
  }

  // Nothing for 0; else as RaiseError.
  void CheckError(TqvErrorCode aErrorCode) override;
  // Create(self, code).
  [[noreturn]] void RaiseError(TqvErrorCode aErrorCode) override;
  // CreateNoCode(self, text); also the resource-string form.
  [[noreturn]] void RaiseErrorMsg(std::u16string_view aMsg) override;
  // CreateNoCodeFmt(self, ...); also the resource-format form.
  [[noreturn]] void RaiseErrorFmt(std::u16string_view aFormat,
                                  std::initializer_list<platform::TVarRec> aArgs) override;
  // CreateMsg(self, code, text).
  [[noreturn]] void RaiseErrorCodeMsg(TqvErrorCode aErrorCode, std::u16string_view aMsg);

 private:
  // A blank error of the class record's exception class, filled by aFill
  // and raised.
  template <class Fill>
  [[noreturn]] void RaiseDatabaseError(Fill aFill);
};

}  // namespace quill
