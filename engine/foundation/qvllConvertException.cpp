#include "engine/foundation/qvllConvertException.h"

#include <new>
#include <stdexcept>
#include <system_error>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllException.h"

namespace quill {

using platform::Format;

namespace {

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
  if (!aException)
    return qvErrUnknownException;
  try {
    std::rethrow_exception(aException);
  } catch (const IqvErrorInfo& info) {
    if (info.GetErrorCode() != 0) {
      if (info.GetHasExplicitText())
        aExplanation = info.GetErrorText() + InfoLines(info);
      return info.GetErrorCode();
    }
    if (auto* e = dynamic_cast<const platform::Exception*>(&info))
      aExplanation = e->Message();
    else
      aExplanation = info.GetErrorMessage();
    return qvErrNoErrorCode;
  } catch (const platform::EOSError& e) {
    aExplanation = e.Message() + qvCustomInfoTag(qvInfoOSError, platform::IntToStr(e.ErrorCode)) +
                   ClassAndMessage(e.ClassName(), e.Message());
    return qvErrOSUnknown;
  } catch (const std::system_error& e) {
    std::u16string message = platform::Utf8ToUtf16(e.what());
    aExplanation = message + qvCustomInfoTag(qvInfoOSError, platform::IntToStr(e.code().value())) +
                   ClassAndMessage(u"std::system_error", message);
    return qvErrOSUnknown;
  } catch (const platform::EOutOfMemory&) {
    return qvErrNoMemory;
  } catch (const std::bad_alloc&) {
    return qvErrNoMemory;
  } catch (const platform::Exception& e) {
    return Unexpected(e.ClassName(), e.Message(), aExplanation);
  } catch (const std::exception& e) {
    return Unexpected(StdClassName(e), platform::Utf8ToUtf16(e.what()), aExplanation);
  } catch (...) {
    return Unexpected(u"unknown", u"", aExplanation);
  }
}

}  // namespace

void qvDescribeException(const std::exception_ptr& aException, std::u16string& aClassName, std::u16string& aMessage)
{
  aClassName = u"unknown";
  aMessage.clear();
  if (!aException)
    return;
  try {
    std::rethrow_exception(aException);
  } catch (const platform::Exception& e) {
    aClassName = e.ClassName();
    aMessage = e.Message();
  } catch (const std::exception& e) {
    aClassName = StdClassName(e);
    aMessage = platform::Utf8ToUtf16(e.what());
  } catch (...) {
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
