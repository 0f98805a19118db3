#include "engine/foundation/qvllConvertException.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllException.h"

namespace quill {

using platform::Format;

namespace {

// The object aException holds as a const T, when a handler for `const T&`
// would take it, else nullptr. A failing statement's exception is converted
// and described several times on its way out, and every rethrow to learn
// its class walks the unwinder: the run-time's own catch test on the type
// record answers the same without throwing. The object lives as long as
// aException.
template <class T>
const T* Caught(const std::exception_ptr& aException) noexcept
{
  if (!aException)
    return nullptr;
#if defined(__GLIBCXX__) && defined(__cpp_rtti)
  // libstdc++'s exception_ptr is the pointer to the thrown object; the
  // adjustment to T is the one its personality routine makes for a handler.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const std::type_info* thrown = aException.__cxa_exception_type();
  if (!thrown)
    return nullptr;
  void* object;
  std::memcpy(&object, static_cast<const void*>(&aException), sizeof object);
  if (thrown->__is_pointer_p() || !typeid(T).__do_catch(thrown, &object, 1))
    return nullptr;
  return static_cast<const T*>(object);
#else
  try {
    std::rethrow_exception(aException);
  } catch (const T& e) {
    return &e;
  } catch (...) {
  }
  return nullptr;
#endif
}

std::u16string InfoLines(const IqvErrorInfo& aInfo)
{
  std::u16string blocks;
  const platform::TStringList& infos = aInfo.GetCustomInfos();
  for (int i = 0; i < infos.Count(); ++i)
    blocks += qvCustomInfoTag(infos.Names(i), infos.ValueFromIndex(i));
  return blocks;
}

std::u16string ClassAndMessage(std::u16string_view aClass, std::u16string_view aMessage)
{
  return qvCustomInfoTag(qvInfoExceptionClass, aClass) + qvCustomInfoTag(qvInfoExceptionMessage, aMessage);
}

// Name of a standard-library exception class (the run-time type name of the
// compiler is never used).
const char16_t* StdClassName(const std::exception& e)
{
  if (dynamic_cast<const std::invalid_argument*>(&e))
    return u"std::invalid_argument";
  if (dynamic_cast<const std::out_of_range*>(&e))
    return u"std::out_of_range";
  if (dynamic_cast<const std::length_error*>(&e))
    return u"std::length_error";
  if (dynamic_cast<const std::logic_error*>(&e))
    return u"std::logic_error";
  if (dynamic_cast<const std::range_error*>(&e))
    return u"std::range_error";
  if (dynamic_cast<const std::overflow_error*>(&e))
    return u"std::overflow_error";
  if (dynamic_cast<const std::system_error*>(&e))
    return u"std::system_error";
  if (dynamic_cast<const std::runtime_error*>(&e))
    return u"std::runtime_error";
  if (dynamic_cast<const std::bad_alloc*>(&e))
    return u"std::bad_alloc";
  return u"std::exception";
}

TqvErrorCode Unexpected(std::u16string_view aClass, std::u16string_view aMessage, std::u16string& aExplanation)
{
  aExplanation = Format(u"Unexpected exception object raised: [%s] %s", {aClass, aMessage}) +
                 ClassAndMessage(aClass, aMessage);
  return qvErrUnknownException;
}

TqvErrorCode Convert(const std::exception_ptr& aException, std::u16string& aExplanation)
{
  // The handlers' order of a try block: the first class that takes the
  // object decides.
  if (!aException)
    return qvErrUnknownException;
  if (const auto* info = Caught<IqvErrorInfo>(aException)) {
    if (info->GetErrorCode() != 0) {
      if (info->GetHasExplicitText())
        aExplanation = info->GetErrorText() + InfoLines(*info);
      return info->GetErrorCode();
    }
    if (auto* e = dynamic_cast<const platform::Exception*>(info))
      aExplanation = e->Message();
    else
      aExplanation = info->GetErrorMessage();
    return qvErrNoErrorCode;
  }
  if (const auto* e = Caught<platform::EOSError>(aException)) {
    aExplanation = e->Message() + qvCustomInfoTag(qvInfoOSError, platform::IntToStr(e->ErrorCode)) +
                   ClassAndMessage(e->ClassName(), e->Message());
    return qvErrOSUnknown;
  }
  if (const auto* e = Caught<std::system_error>(aException)) {
    std::u16string message = platform::Utf8ToUtf16(e->what());
    aExplanation = message + qvCustomInfoTag(qvInfoOSError, platform::IntToStr(e->code().value())) +
                   ClassAndMessage(u"std::system_error", message);
    return qvErrOSUnknown;
  }
  if (Caught<platform::EOutOfMemory>(aException) || Caught<std::bad_alloc>(aException))
    return qvErrNoMemory;
  if (const auto* e = Caught<platform::Exception>(aException))
    return Unexpected(e->ClassName(), e->Message(), aExplanation);
  if (const auto* e = Caught<std::exception>(aException))
    return Unexpected(StdClassName(*e), platform::Utf8ToUtf16(e->what()), aExplanation);
  return Unexpected(u"unknown", u"", aExplanation);
}

}  // namespace

void qvDescribeException(const std::exception_ptr& aException, std::u16string& aClassName, std::u16string& aMessage)
{
  aClassName = u"unknown";
  aMessage.clear();
  if (!aException)
    return;
  if (const auto* e = Caught<platform::Exception>(aException)) {
    aClassName = e->ClassName();
    aMessage = e->Message();
  } else if (const auto* e = Caught<std::exception>(aException)) {
    aClassName = StdClassName(*e);
    aMessage = platform::Utf8ToUtf16(e->what());
  }
}

TqvErrorCode qvConvertException(const std::exception_ptr& aException, TqvBaseLog* aLog)
{
  std::u16string explanation;
  TqvErrorCode result = Convert(aException, explanation);
  EqvBaseException::StorePendingError(result, explanation);
  if (aLog) {
    std::u16string className, message;
    qvDescribeException(aException, className, message);
    try {
      aLog->LogEvent(Format(u"Exception Cvt: %s", {message}), result, qvLogLevelDefault, qvLogCategoryDefault, 0, 0,
                     qvLogMaskDefault);
    } catch (...) {
      // The code and its explanation stand; a log that fails cannot add to them.
    }
  }
  return result;
}

}  // namespace quill
