/*
 * Builds the dataset layer's errors, composes their messages and raises them for components. A
 * Raise method of a component hands RaiseDatabaseError a small fill function; that creates a blank
 * exception of the class named by the component's class record, lets one Init function fill it,
 * and raises it. Each Init function stores the component's name, if there is one, then the code or
 * text, and ends by clearing the thread's pending error. BuildMessage later works from these
 * stored parts alone.
 */
#include "engine/dataset/qvdb.h"

#include <memory>

#include "platform/DbDataSet.h"
#include "platform/DbFields.h"

namespace quill {

using platform::Format;

// Defines the class record through which RaiseDatabaseError finds GetDatabaseExceptionClass, so a
// derived component can name its own error class.
QV_IMPLEMENT_DATA_ACCESS_COMPONENT(TqvDataAccessStateComponent, TqvStateComponent)

namespace {

constexpr char16_t kComponentWithCode[] = u"QuillDB: %s: %s [$%x/%d]";
constexpr char16_t kComponentNoCode[] = u"QuillDB: %s: %s [no error code]";
constexpr char16_t kWithCode[] = u"%s [$%x/%d]";
constexpr char16_t kNoCode[] = u"%s [no error code]";
constexpr char16_t kUnnamedInstance[] = u"<unnamed %s instance>";
constexpr char16_t kNilPointer[] = u"<nil pointer>";
constexpr char16_t kFieldName[] = u"%s (FieldName: %s)";

}  // namespace

// ---------------------------------------------------------------------------
// EqvDatabaseError

bool EqvDatabaseError::TakePending(TqvErrorCode aErrorCode, std::u16string& aText)
{
  // A pending code of 0 with an empty text never matches, even for aErrorCode 0, and aText stays
  // untouched unless the result is true.
  TqvErrorCode pendingCode = 0;
  std::u16string pendingText;
  EqvBaseException::GetPendingError(pendingCode, pendingText);
  bool take = pendingCode == aErrorCode && !pendingText.empty();
  if (take)
    aText = std::move(pendingText);
  return take;
}

// Keeps the name as a string, not the pointer, so the message does not depend on the component
// still existing.
void EqvDatabaseError::SetComponent(const platform::TComponent* aComponent)
{
  fHasComponent = true;
  fComponentName = GetComponentName(aComponent);
}

void EqvDatabaseError::SetCode(TqvErrorCode aErrorCode)
{
  fErrorCode = aErrorCode;
  fErrorText.clear();
  fHasExplicitText = false;
  fHasCode = true;
}

void EqvDatabaseError::SetText(TqvErrorCode aErrorCode, std::u16string_view aText, bool aHasCode)
{
  fErrorCode = aErrorCode;
  // Besides returning the cleaned text, this fills fInfos and fOSError.
  fErrorText = ExtractInfos(aText);
  fHasExplicitText = true;
  fHasCode = aHasCode;
}

void EqvDatabaseError::SetCodeOrPending(TqvErrorCode aErrorCode)
{
  std::u16string pending;
  if (TakePending(aErrorCode, pending))
    SetText(aErrorCode, pending, true);
  else
    SetCode(aErrorCode);
  // Must follow TakePending, which reads the same pending error. It also drops a text left for
  // another code: with 7 pending and 9 raised, the error shows 9's standard text and 7's text is
  // gone.
  EqvBaseException::StorePendingError(0, u"");
}

void EqvDatabaseError::InitCreate(const platform::TComponent* aComponent, TqvErrorCode aErrorCode)
{
  SetComponent(aComponent);
  SetCodeOrPending(aErrorCode);
}

void EqvDatabaseError::InitCreateMsg(const platform::TComponent* aComponent, TqvErrorCode aErrorCode,
                                     std::u16string_view aMsg)
{
  SetComponent(aComponent);
  SetText(aErrorCode, aMsg, true);
  EqvBaseException::StorePendingError(0, u"");
}

void EqvDatabaseError::InitNoCode(const platform::TComponent* aComponent, std::u16string_view aMsg)
{
  SetComponent(aComponent);
  SetText(0, aMsg, false);
  EqvBaseException::StorePendingError(0, u"");
}

void EqvDatabaseError::InitNoComponent(TqvErrorCode aErrorCode)
{
  SetCodeOrPending(aErrorCode);
}

void EqvDatabaseError::InitNoComponentMsg(TqvErrorCode aErrorCode, std::u16string_view aMsg)
{
  SetText(aErrorCode, aMsg, true);
  EqvBaseException::StorePendingError(0, u"");
}

void EqvDatabaseError::InitNoComponentNoCode(std::u16string_view aMsg)
{
  SetText(0, aMsg, false);
  EqvBaseException::StorePendingError(0, u"");
}

void EqvDatabaseError::ErrorCodeToText(TqvErrorCode aErrorCode, std::u16string& aText) const
{
  qvErrorCodeToText(aErrorCode, aText);
}

std::u16string EqvDatabaseError::GetComponentName(const platform::TComponent* aComponent) const
{
  if (!aComponent)
    return kNilPointer;
  // Tested before the name, since a field with a name would otherwise lose its dataset. A field
  // "Nr" of dataset "Orders" gives "Orders (FieldName: Nr)"; without a dataset the recursion
  // yields "<nil pointer> (FieldName: Nr)".
  if (const platform::TField* field = platform::As<const platform::TField>(aComponent))
    return Format(kFieldName, {GetComponentName(field->DataSet()), field->FullName()});
  if (aComponent->Name().empty())
    return Format(kUnnamedInstance, {aComponent->ClassName()});
  return aComponent->Name();
}

std::u16string EqvDatabaseError::ExtractInfos(std::u16string_view aText)
{
  return qvExtractCustomInfos(aText, fInfos, fOSError);
}

std::u16string EqvDatabaseError::GetErrorMessage() const
{
  std::u16string standard;
  ErrorCodeToText(fErrorCode, standard);
  return qvExpandErrorText(fErrorText, standard);
}

platform::TStringList& EqvDatabaseError::GetCustomInfos() const
{
  // Created on first use, hence mutable; later calls return the same list, which the error owns.
  if (!fInfos)
    fInfos.emplace();
  return *fInfos;
}

std::u16string EqvDatabaseError::BuildMessage() const
{
  std::u16string message = GetErrorMessage();
  if (fHasComponent) {
    // fHasCode decides, not the value of the code: an error made with code 0 still prints
    // "[$0/0]". Code 16 is passed twice and prints "[$10/16]".
    if (fHasCode)
      return Format(kComponentWithCode, {fComponentName, message, fErrorCode, fErrorCode});
    return Format(kComponentNoCode, {fComponentName, message});
  }
  if (fHasCode)
    return Format(kWithCode, {message, fErrorCode, fErrorCode});
  return Format(kNoCode, {message});
}

// ---------------------------------------------------------------------------
// TqvDataAccessStateComponent

const platform::TExceptionClass& TqvDataAccessStateComponent::GetDatabaseExceptionClass()
{
  return EqvDatabaseError::ClassInfo;
}

template <class Fill>
void TqvDataAccessStateComponent::RaiseDatabaseError(Fill aFill)
{
  const platform::TExceptionClass& errorClass = DataAccessClass().GetDatabaseExceptionClass();
  // Guards the static_cast below, which is valid only for EqvDatabaseError and its descendants.
  if (!errorClass.InheritsFrom(EqvDatabaseError::ClassInfo))
    platform::AssertionFailure();
  std::unique_ptr<platform::Exception> error(errorClass.CreateBlank());
  // The object is fully constructed here, so a subclass's GetComponentName override takes effect,
  // which it would not from the base constructor.
  aFill(static_cast<EqvDatabaseError&>(*error));
  error->Raise();
  __builtin_unreachable();  // Raise never returns
}

void TqvDataAccessStateComponent::CheckError(TqvErrorCode aErrorCode)
{
  if (aErrorCode != 0)
    RaiseError(aErrorCode);
}

void TqvDataAccessStateComponent::RaiseError(TqvErrorCode aErrorCode)
{
  RaiseDatabaseError([&](EqvDatabaseError& aError) { aError.InitCreate(this, aErrorCode); });
}

void TqvDataAccessStateComponent::RaiseErrorMsg(std::u16string_view aMsg)
{
  RaiseDatabaseError([&](EqvDatabaseError& aError) { aError.InitNoCode(this, aMsg); });
}

void TqvDataAccessStateComponent::RaiseErrorFmt(std::u16string_view aFormat,
                                                std::initializer_list<platform::TVarRec> aArgs)
{
  // The formatted temporary outlives the call, and SetText stores its own copy.
  RaiseErrorMsg(Format(aFormat, aArgs));
  __builtin_unreachable();  // RaiseErrorMsg never returns
}

void TqvDataAccessStateComponent::RaiseErrorCodeMsg(TqvErrorCode aErrorCode, std::u16string_view aMsg)
{
  RaiseDatabaseError([&](EqvDatabaseError& aError) { aError.InitCreateMsg(this, aErrorCode, aMsg); });
}

}  // namespace quill
