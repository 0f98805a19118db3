/*
 * Builds the engine's exceptions from an error code, a text or an operating-system error, and
 * composes their messages. Explicit texts pass through SetExplicit, which moves custom-info blocks
 * into a key=value list; the standard-text marker stays in the stored text until a message is
 * asked for. A per-thread pending error links the layers: code that answers a number stores an
 * explanation beside it, and an exception later built from that number alone adopts the text.
 * Building one with a code or message clears the pending text.
 */
#include "engine/foundation/qvllException.h"

#include <memory>

namespace quill {

using platform::Format;
using platform::TVarRec;

namespace {

// Texts of the message composition; kept apart so that they can be
// translated independently.
constexpr char16_t kPrefix[] = u"QuillDB: ";
constexpr char16_t kWithCode[] = u"%s [$%x/%d]";
constexpr char16_t kNoCode[] = u"%s [no error code]";
constexpr char16_t kOSErrorAction[] = u"Operating system error in %s: %s ($%x/%d)";
constexpr char16_t kOSErrorNoAction[] = u"Operating system error: %s ($%x/%d)";
constexpr char16_t kOSCallFailedAction[] = u"A call to an OS function failed in %s";
constexpr char16_t kOSCallFailed[] = u"A call to an OS function failed.";
constexpr char16_t kUnknownAction[] = u"[unknown]";

constexpr size_t kMarkerLen = std::char_traits<char16_t>::length(qvStandardTextMarker);
static_assert(kMarkerLen == 10);

struct TPendingError {
  TqvErrorCode Code = 0;
  std::u16string Text;
};

// An empty Text means that no explanation is waiting, whatever Code holds; clearing leaves Code as
// it was.
thread_local TPendingError tPending;

// aText with every custom-info block removed; calls aStore(content) for each
// block's content.
template <class StoreFn>
std::u16string RemoveCustomInfoBlocks(std::u16string_view aText, StoreFn aStore)
{
  std::u16string copy(aText);
  const std::u16string_view open = qvCustomInfoOpen, close = qvCustomInfoClose;
  // Each pass searches from the start again, because joining the text around an erased block can
  // form a new opening marker. The loop ends since every pass removes at least one opening marker.
  for (size_t p = copy.find(open); p != std::u16string::npos; p = copy.find(open)) {
    size_t contentStart = p + open.size();
    size_t q = copy.find(close, contentStart);
    size_t contentEnd = q == std::u16string::npos ? copy.size() : q;
    size_t blockEnd = q == std::u16string::npos ? copy.size() : q + close.size();
    // The view points into copy and is valid only until the erase below, so aStore must copy what
    // it keeps.
    aStore(std::u16string_view(copy).substr(contentStart, contentEnd - contentStart));
    copy.erase(p, blockEnd - p);
  }
  return copy;
}

}  // namespace

std::u16string qvCustomInfoTag(std::u16string_view aKey, std::u16string_view aValue)
{
  std::u16string r(qvCustomInfoOpen);
  r += aKey;
  r += u'=';
  r += aValue;
  r += qvCustomInfoClose;
  return r;
}

// ---------------------------------------------------------------------------
// Construction

EqvBaseException::EqvBaseException(TqvErrorCode aErrorCode)
{
  InitCode(aErrorCode);
}

EqvBaseException::EqvBaseException(TqvErrorCode aErrorCode, std::u16string_view aMsg)
{
  InitMsg(aErrorCode, aMsg);
}

EqvBaseException::EqvBaseException(TqvErrorCode aErrorCode, std::u16string_view aFormat,
                                   std::initializer_list<TVarRec> aArgs)
{
  InitMsg(aErrorCode, Format(aFormat, aArgs));
}

EqvBaseException::EqvBaseException(TqvNoCode, std::u16string_view aMsg)
{
  InitNoCode(aMsg);
}

EqvBaseException::EqvBaseException(TqvNoCode, std::u16string_view aFormat, std::initializer_list<TVarRec> aArgs)
{
  InitNoCode(Format(aFormat, aArgs));
}

bool EqvBaseException::TakePendingText(TqvErrorCode aErrorCode, std::u16string& aText)
{
  bool take = aErrorCode == tPending.Code && !tPending.Text.empty();
  if (take)
    aText = std::move(tPending.Text);
  // Cleared even when the code differs, so that a stale explanation cannot attach itself to a
  // later exception.
  tPending.Text.clear();
  return take;
}

void EqvBaseException::SetCodeOnly(TqvErrorCode aErrorCode)
{
  fErrorCode = aErrorCode;
  fErrorText.clear();
  fHasExplicitText = false;
  fNoCode = false;
}

void EqvBaseException::SetExplicit(TqvErrorCode aErrorCode, std::u16string_view aMsg, bool aNoCode)
{
  fErrorCode = aErrorCode;
  fErrorText = ExtractCustomInfos(aMsg);
  fHasExplicitText = true;
  fNoCode = aNoCode;
}

void EqvBaseException::InitCode(TqvErrorCode aErrorCode)
{
  // A pending text is parsed like any explicit one, so blocks that qvConvertException appended,
  // such as OSError=5, become custom infos of the new exception.
  std::u16string pending;
  if (TakePendingText(aErrorCode, pending))
    SetExplicit(aErrorCode, pending, false);
  else
    SetCodeOnly(aErrorCode);
}

void EqvBaseException::InitMsg(TqvErrorCode aErrorCode, std::u16string_view aMsg)
{
  SetExplicit(aErrorCode, aMsg, false);
  ClearPendingText();
}

void EqvBaseException::InitNoCode(std::u16string_view aMsg)
{
  SetExplicit(0, aMsg, true);
  ClearPendingText();
}

void EqvBaseException::InitOSError(TqvErrorCode aErrorCode, std::u16string_view aAction, int32_t aOSError)
{
  if (aErrorCode == 0)
    aErrorCode = qvErrOSUnknown;
  // Blocks left in the action would be parsed by InitMsg as infos of this exception and could
  // replace its OSError. The Action info below still receives aAction unchanged.
  std::u16string action = RemoveCustomInfoBlocks(aAction, [](std::u16string_view) {});
  std::u16string text;
  if (aOSError != 0) {
    std::u16string sysText = platform::SysErrorMessage(aOSError);
    if (!aAction.empty())
      text = Format(kOSErrorAction, {action, sysText, aOSError, aOSError});
    else
      text = Format(kOSErrorNoAction, {sysText, aOSError, aOSError});
  } else {
    text = aAction.empty() ? std::u16string(kOSCallFailed) : Format(kOSCallFailedAction, {action});
  }
  // These infos must be set before InitMsg, whose extraction ends by reading OSError back from
  // this list; that is what fills fOSError.
  platform::TStringList& infos = GetCustomInfos();
  infos.SetValue(qvInfoOSError, platform::IntToStr(aOSError));
  infos.SetValue(qvInfoAction, aAction);
  InitMsg(aErrorCode, text);
}

// ---------------------------------------------------------------------------
// Texts

platform::TStringList& EqvBaseException::GetCustomInfos() const
{
  if (!fCustomInfos)
    fCustomInfos.emplace();
  return *fCustomInfos;
}

std::u16string qvExtractCustomInfos(std::u16string_view aText, std::optional<platform::TStringList>& aInfos,
                                    int32_t& aOSError)
{
  std::u16string result = RemoveCustomInfoBlocks(aText, [&aInfos](std::u16string_view aContent) {
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    size_t eq = aContent.find(u'=');
    if (eq == std::u16string_view::npos)
      return;
    std::u16string_view key = aContent.substr(0, eq), value = aContent.substr(eq + 1);
    if (key.empty() || value.empty())
      return;
    if (!aInfos)
      aInfos.emplace();
    aInfos->SetValue(key, value);
  });
  if (aInfos) {
    std::u16string osError = aInfos->Values(qvInfoOSError);
    if (!osError.empty()) {
      int64_t v = 0;
      // Codes written unsigned keep their 32 bits: 2147942405 ($80070005) becomes -2147024891.
      aOSError = platform::TryStrToInt64(osError, v) ? static_cast<int32_t>(static_cast<uint32_t>(v)) : 0;
    }
  }
  return result;
}

// With the standard text "File not found", "Open failed. " + marker + " Retry" gives "Open failed.
// File not found. Retry". Only the first marker is replaced, and the full stop is added even when
// nothing follows it.
std::u16string qvExpandErrorText(std::u16string_view aText, std::u16string_view aStandardText)
{
  std::u16string r = platform::Trim(aText);
  size_t p = r.find(qvStandardTextMarker);
  if (p == std::u16string::npos && !r.empty())
    return r;
  std::u16string w = std::move(r);
  r = p == std::u16string::npos ? std::u16string() : w.substr(0, p);
  r += aStandardText;
  if (p != std::u16string::npos) {
    if (r.size() > 1 && r.back() != u'.')
      r.push_back(u'.');
    r += w.substr(p + kMarkerLen);
  }
  return r;
}

std::u16string EqvBaseException::ExtractCustomInfos(std::u16string_view aText)
{
  return qvExtractCustomInfos(aText, fCustomInfos, fOSError);
}

void EqvBaseException::ErrorCodeToText(TqvErrorCode aErrorCode, std::u16string& aText) const
{
  qvErrorCodeToText(aErrorCode, aText);
}

std::u16string EqvBaseException::ExpandText(std::u16string_view aText) const
{
  // Looked up on each call through the virtual ErrorCodeToText, so a subclass's wording reaches
  // both GetErrorMessage and BuildMessage.
  std::u16string standard;
  ErrorCodeToText(fErrorCode, standard);
  return qvExpandErrorText(aText, standard);
}

std::u16string EqvBaseException::BuildMessage() const
{
  std::u16string text = ExpandText(fErrorText);
  if (fNoCode)
    return kPrefix + Format(kNoCode, {text});
  // The code is passed twice, for hex and decimal: 9473 ends the message with "[$2501/9473]". The
  // text is an argument, so percent signs in it are not read as format specifiers.
  return kPrefix + Format(kWithCode, {text, fErrorCode, fErrorCode});
}

// ---------------------------------------------------------------------------
// Pending error

TqvErrorCode EqvBaseException::SetPendingError(TqvErrorCode aErrorCode, std::u16string_view aText)
{
  StorePendingError(aErrorCode, aText);
  return aErrorCode;
}

void EqvBaseException::StorePendingError(TqvErrorCode aErrorCode, std::u16string_view aText)
{
  // The last explanation stored wins, and an empty text withdraws an earlier one.
  tPending.Code = aErrorCode;
  tPending.Text.assign(aText);
}

void EqvBaseException::GetPendingError(TqvErrorCode& aErrorCode, std::u16string& aText)
{
  aErrorCode = tPending.Code;
  aText = tPending.Text;
}

void EqvBaseException::ClearPendingText()
{
  tPending.Text.clear();
}

// ---------------------------------------------------------------------------
// Helpers

void qvRaiseIfError(TqvErrorCode aErrorCode)
{
  // This constructor adopts the pending text of the same code, so building another exception with
  // a code or message first would lose the explanation.
  if (aErrorCode != 0)
    throw EqvBaseException(aErrorCode);
}

EqvBaseException* NewOSErrorOfClass(const platform::TExceptionClass& aClass, TqvErrorCode aErrorCode,
                                    std::u16string_view aAction)
{
  // Read before anything else, since later calls, such as creating the instance, may change the
  // thread's last error.
  int32_t osError = platform::GetLastOSError();
  if (!aClass.InheritsFrom(EqvBaseException::ClassInfo))
    platform::AssertionFailure();
  // Frees the instance if InitOSError throws; after release the caller owns it.
  std::unique_ptr<platform::Exception> e(aClass.CreateBlank());
  static_cast<EqvBaseException*>(e.get())->InitOSError(aErrorCode, aAction, osError);
  return static_cast<EqvBaseException*>(e.release());
}

void qvRaiseLastOSError(std::u16string_view aAction, TqvErrorCode aErrorCode)
{
  // The last error is read only here, inside NewOSError, so no other system call may come between
  // the failing one and this.
  throw NewOSError(aErrorCode, aAction);
}

void qvRaiseLastOSErrorUnknown()
{
  throw NewOSError(0, kUnknownAction);
}

bool qvCheckOS(bool aResult, std::u16string_view aAction)
{
  if (!aResult)
    qvRaiseLastOSError(aAction, 0);
  return aResult;
}

}  // namespace quill
