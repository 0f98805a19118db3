// The engine's root exception EqvBaseException: an error code with its
// standard or explicit text, key=value custom infos carried inside texts,
// the per-thread pending error by which code deep down explains a code that
// is raised higher up, operating-system error wrapping, and the IqvErrorInfo
// interface through which callers read any engine error.
//
// Message forms (the prefix and suffixes are joined before formatting):
//   with a code:    "QuillDB: " + "%s [$%x/%d]"   (text, code in hex, code)
//   without a code: "QuillDB: " + "%s [no error code]"
// An error text may hold the standard-text marker "<[!þOrgþ!>", which stands
// for the code's standard message, and custom-info blocks
// "<[--!þ" key "=" value "þ!--]>", which are taken out of the text and kept as
// key=value lines.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/foundation/qvllBde.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

// Marker that stands for the standard message of the exception's code.
inline constexpr char16_t qvStandardTextMarker[] = u"<[!\u00FEOrg\u00FE!>";
inline constexpr char16_t qvCustomInfoOpen[] = u"<[--!\u00FE";
inline constexpr char16_t qvCustomInfoClose[] = u"\u00FE!--]>";

// Keys of the custom infos the engine writes.
inline constexpr char16_t qvInfoOSError[] = u"OSError";
inline constexpr char16_t qvInfoAction[] = u"Action";
inline constexpr char16_t qvInfoExceptionClass[] = u"Exception.Class";
inline constexpr char16_t qvInfoExceptionMessage[] = u"Exception.Message";

// Builds a custom-info block.
std::u16string qvCustomInfoTag(std::u16string_view aKey, std::u16string_view aValue);

// aText without its custom-info blocks (a block without closing marker runs
// to the end of the text). A block's content with a non-empty key and value
// around its first "=" sets that key in aInfos (created on first use);
// other contents are dropped. When aInfos then holds a non-empty "OSError",
// aOSError becomes it read as a 64-bit number kept in 32 bits (0 when it is
// no number).
std::u16string qvExtractCustomInfos(std::u16string_view aText, std::optional<platform::TStringList>& aInfos,
                                    int32_t& aOSError);
// The message of an error text: the text trimmed; when it holds the
// standard-text marker or is empty, the part before the marker, then
// aStandardText, and after a marker a "." (unless the message so far ends in
// one or is at most one character) and the part after the marker.
std::u16string qvExpandErrorText(std::u16string_view aText, std::u16string_view aStandardText);

// What an engine exception and a dataset-layer error tell about themselves.
class IqvErrorInfo : public virtual platform::IInterface {
 public:
  virtual TqvErrorCode GetErrorCode() const = 0;
  // The stored text: custom-info blocks removed, the marker still in place.
  virtual std::u16string GetErrorText() const = 0;
  // The expanded text (the marker replaced by the standard message).
  virtual std::u16string GetErrorMessage() const = 0;
  virtual bool GetHasExplicitText() const = 0;
  virtual int32_t GetOSError() const = 0;
  // The key=value lines, created when absent.
  virtual platform::TStringList& GetCustomInfos() const = 0;

 protected:
  ~IqvErrorInfo() = default;
};

// Selects the constructors that make an exception without an error code.
struct TqvNoCode {};
inline constexpr TqvNoCode qvNoCode{};

class EqvBaseException : public platform::Exception, public IqvErrorInfo {
  QV_EXCEPTION_CLASSINFO(EqvBaseException, platform::Exception)

 public:
  EqvBaseException() = default;
  // The code alone. When the code equals the thread's pending code and the
  // pending text is not empty, the pending text becomes the explicit text.
  explicit EqvBaseException(TqvErrorCode aErrorCode);
  // The code with an explicit text.
  EqvBaseException(TqvErrorCode aErrorCode, std::u16string_view aMsg);
  EqvBaseException(TqvErrorCode aErrorCode, std::u16string_view aFormat,
                   std::initializer_list<platform::TVarRec> aArgs);
  // No code, an explicit text.
  EqvBaseException(TqvNoCode, std::u16string_view aMsg);
  EqvBaseException(TqvNoCode, std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs);

  // Fill a blank instance (made through a class record) the way the
  // matching constructor does. Each clears the thread's pending text.
  void InitCode(TqvErrorCode aErrorCode);
  void InitMsg(TqvErrorCode aErrorCode, std::u16string_view aMsg);
  void InitNoCode(std::u16string_view aMsg);
  // Describes an operating-system error aOSError (see NewOSError).
  void InitOSError(TqvErrorCode aErrorCode, std::u16string_view aAction, int32_t aOSError);

  // IqvErrorInfo; the exception's lifetime is that of exception handling,
  // so the count does nothing.
  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }
  TqvErrorCode GetErrorCode() const override { return fErrorCode; }
  std::u16string GetErrorText() const override { return fErrorText; }
  std::u16string GetErrorMessage() const override { return ExpandText(fErrorText); }
  bool GetHasExplicitText() const override { return fHasExplicitText; }
  int32_t GetOSError() const override { return fOSError; }
  platform::TStringList& GetCustomInfos() const override;
  bool HasCustomInfos() const { return fCustomInfos.has_value(); }

  // The standard message of a code; a subclass may give other texts.
  virtual void ErrorCodeToText(TqvErrorCode aErrorCode, std::u16string& aText) const;

  // The text shown in the message: aText trimmed, with the marker replaced
  // by the standard message of the code (an empty text gives the standard
  // message).
  std::u16string ExpandText(std::u16string_view aText) const;

  // The calling thread's pending error.
  static TqvErrorCode SetPendingError(TqvErrorCode aErrorCode, std::u16string_view aText);
  static void StorePendingError(TqvErrorCode aErrorCode, std::u16string_view aText);
  static void GetPendingError(TqvErrorCode& aErrorCode, std::u16string& aText);
  static void ClearPendingText();

 protected:
  std::u16string BuildMessage() const override;
  // aText with its custom-info blocks taken out and stored.
  std::u16string ExtractCustomInfos(std::u16string_view aText);
  // Takes over the thread's pending text when it belongs to aErrorCode;
  // always clears it. Returns whether it was taken over.
  bool TakePendingText(TqvErrorCode aErrorCode, std::u16string& aText);
  void SetCodeOnly(TqvErrorCode aErrorCode);
  void SetExplicit(TqvErrorCode aErrorCode, std::u16string_view aMsg, bool aNoCode);
  bool NoCode() const { return fNoCode; }

 private:
  TqvErrorCode fErrorCode = 0;
  std::u16string fErrorText;
  bool fHasExplicitText = false;
  bool fNoCode = false;
  mutable std::optional<platform::TStringList> fCustomInfos;
  int32_t fOSError = 0;
};

// Raises EqvBaseException(aErrorCode) unless the code is 0.
void qvRaiseIfError(TqvErrorCode aErrorCode);

// A new exception of class E that describes the calling thread's last
// operating-system error (read first). Code 0 becomes 11047.
template <class E = EqvBaseException>
E NewOSError(TqvErrorCode aErrorCode, std::u16string_view aAction)
{
  int32_t osError = platform::GetLastOSError();
  E e;
  e.InitOSError(aErrorCode, aAction, osError);
  return e;
}

// The same for a class known only by its class record.
EqvBaseException* NewOSErrorOfClass(const platform::TExceptionClass& aClass, TqvErrorCode aErrorCode,
                                    std::u16string_view aAction);

// Raises NewOSError(aErrorCode, aAction); aAction names the failing step as
// "routine/system call/step number".
[[noreturn]] void qvRaiseLastOSError(std::u16string_view aAction, TqvErrorCode aErrorCode = 0);
// Action "[unknown]", code 0.
[[noreturn]] void qvRaiseLastOSErrorUnknown();
// Raises qvRaiseLastOSError(aAction, 0) when aResult is false; returns aResult.
bool qvCheckOS(bool aResult, std::u16string_view aAction);

}  // namespace quill
