#include "engine/foundation/qvllConvertException.h"

#include <new>
#include <stdexcept>
#include <system_error>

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
  if (dynamic_cast<const std::runtime_error*>(&e))
    return u"std::runtime_error";
  return u"std::exception";
}

TqvErrorCode Unexpected(std::u16string_view aClass, std::u16string_view aMessage, std::u16string& aExplanation)
{
  aExplanation = Format(u"Unexpected exception object raised: [%s] %s", {aClass, aMessage}) +
                 ClassAndMessage(aClass, aMessage);
  return qvErrUnknownException;
}

}  // namespace

TqvErrorCode qvConvertException(const std::exception_ptr& aException)
{
  TqvErrorCode result = qvErrUnknownException;
  std::u16string explanation;
  if (!aException) {
    EqvBaseException::StorePendingError(result, explanation);
    return result;
  }
  try {
    std::rethrow_exception(aException);
  } catch (const IqvErrorInfo& info) {
    if (info.GetErrorCode() != 0) {
      result = info.GetErrorCode();
      if (info.GetHasExplicitText())
        explanation = info.GetErrorText() + InfoLines(info);
    } else {
      result = qvErrNoErrorCode;
      if (auto* e = dynamic_cast<const platform::Exception*>(&info))
        explanation = e->Message();
      else
        explanation = info.GetErrorMessage();
    }
  } catch (const platform::EOSError& e) {
    result = qvErrOSUnknown;
    explanation = e.Message() + qvCustomInfoTag(qvInfoOSError, platform::IntToStr(e.ErrorCode)) +
                  ClassAndMessage(e.ClassName(), e.Message());
  } catch (const std::system_error& e) {
    result = qvErrOSUnknown;
    std::u16string message = platform::Utf8ToUtf16(e.what());
    explanation = message + qvCustomInfoTag(qvInfoOSError, platform::IntToStr(e.code().value())) +
                  ClassAndMessage(u"std::system_error", message);
  } catch (const platform::EOutOfMemory&) {
    result = qvErrNoMemory;
  } catch (const std::bad_alloc&) {
    result = qvErrNoMemory;
  } catch (const platform::Exception& e) {
    result = Unexpected(e.ClassName(), e.Message(), explanation);
  } catch (const std::exception& e) {
    result = Unexpected(StdClassName(e), platform::Utf8ToUtf16(e.what()), explanation);
  } catch (...) {
    result = Unexpected(u"unknown", u"", explanation);
  }
  EqvBaseException::StorePendingError(result, explanation);
  return result;
}

}  // namespace quill
