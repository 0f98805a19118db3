/*
 * Provides the shared helpers of the engine: three-way comparisons, bit sets, a hash, text and
 * number conversions, identifier checks, descriptor closing, object handles and locale lookups.
 * Most of them keep no state and work only on their arguments. The stateful ones are the object
 * handle table, the replaceable memory status procedure, and the caches of locales, code pages and
 * format settings. Those caches are filled on first use under padlocks that are themselves created
 * on demand, and they live until qvllUtilsFinalize, which must run when no thread uses the lookups
 * or a reference they returned. The ANSI variants of the formatting functions build the wide text
 * first and narrow it afterwards.
 */
#include "engine/foundation/qvllUtils.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllList.h"
#include "engine/foundation/qvllSync.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "platform/StringList.h"
#include "platform/SyncObjs.h"

namespace quill {

static_assert(std::endian::native == std::endian::little, "bit sets are addressed byte-wise as little-endian words");

namespace {

// Compares with less-than alone instead of subtracting, so far-apart values cannot overflow:
// INT32_MIN against 1 gives -1. The result is exactly -1, 0 or 1, which lets qvCompareInt64Ref
// narrow it to int8_t.
template <class T>
int32_t Order(T a, T b) noexcept
{
  return a < b ? -1 : (b < a ? 1 : 0);
}

template <class T>
int32_t FloatOrder(T a, T b) noexcept
{
  bool nanA = std::isnan(a);
  bool nanB = std::isnan(b);
  if (nanA || nanB)
    return nanA == nanB ? 0 : (nanA ? 1 : -1);
  return Order(a, b);
}

// Folds only the ASCII letters a to z; bytes from 0x80 up stay as they are, whatever the code
// page.
uint8_t UpperAscii(uint8_t c) noexcept
{
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c;
}

// Compares two strings whose first byte holds their length and whose text starts at index 1. Both
// lengths are cut to aMaxLen first, so 3,"abc" and 3,"abd" are equal with aMaxLen 2 and differ
// with 3. When the common part matches, the shorter string comes first.
template <bool NoCase>
int32_t CompareShort(const uint8_t* a, const uint8_t* b, int32_t aMaxLen) noexcept
{
  // A negative limit counts as 0, which makes any two strings equal. A limit above 255 changes
  // nothing, as the length byte cannot hold more.
  int32_t max = aMaxLen < 0 ? 0 : aMaxLen;
  int32_t lengthA = qvMinInt32(a[0], max);
  int32_t lengthB = qvMinInt32(b[0], max);
  int32_t common = qvMinInt32(lengthA, lengthB);
  for (int32_t i = 1; i <= common; ++i) {
    uint8_t x = NoCase ? UpperAscii(a[i]) : a[i];
    uint8_t y = NoCase ? UpperAscii(b[i]) : b[i];
    if (x != y)
      return x < y ? -1 : 1;
  }
  return Order(lengthA, lengthB);
}

// Narrows text to the default ANSI code page; a conversion that fails raises an error instead of
// returning partial text.
std::string ToAnsi(std::u16string_view aText)
{
  std::string result;
  if (!platform::WideToMultiByte(qvDefaultAnsiCodePage(), aText, result))
    qvRaiseLastOSErrorUnknown();
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Comparisons

int32_t qvCompareByte(uint8_t a, uint8_t b) noexcept { return Order(a, b); }
int32_t qvCompareWord16(uint16_t a, uint16_t b) noexcept { return Order(a, b); }
int32_t qvCompareWord32(uint32_t a, uint32_t b) noexcept { return Order(a, b); }
// The addresses are compared as integers because C++ leaves the order of pointers into unrelated
// objects unspecified.
int32_t qvComparePointers(const void* a, const void* b) noexcept
{
  return Order(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
int32_t qvCompareUnsigned(uint32_t a, uint32_t b) noexcept { return Order(a, b); }
int32_t qvCompareInt8(int8_t a, int8_t b) noexcept { return Order(a, b); }
int32_t qvCompareInt16(int16_t a, int16_t b) noexcept { return Order(a, b); }
int32_t qvCompareInt32(int32_t a, int32_t b) noexcept { return Order(a, b); }
int32_t qvCompareInt64(int64_t a, int64_t b) noexcept { return Order(a, b); }
int8_t qvCompareInt64Ref(const int64_t& a, const int64_t& b) noexcept { return static_cast<int8_t>(Order(a, b)); }
int32_t qvCompareSingle(float a, float b) noexcept { return FloatOrder(a, b); }
int32_t qvCompareDouble(double a, double b) noexcept { return FloatOrder(a, b); }

int32_t qvCompareBytes(const void* a, const void* b, int32_t aLength) noexcept
{
  if (aLength <= 0)
    return 0;
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 like the other
  // comparisons.
  int r = std::memcmp(a, b, static_cast<size_t>(aLength));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int32_t qvCompareShortStr(const uint8_t* a, const uint8_t* b, int32_t aMaxLen) noexcept
{
  return CompareShort<false>(a, b, aMaxLen);
}

int32_t qvCompareShortStrNoCase(const uint8_t* a, const uint8_t* b, int32_t aMaxLen) noexcept
{
  return CompareShort<true>(a, b, aMaxLen);
}

int32_t qvCompareStrLocale(std::u16string_view a, std::u16string_view b)
{
  int32_t order = 0;
  // The order is delivered through the last parameter; the return value only tells whether the
  // comparison worked, and a failure is raised rather than read as "equal".
  if (!platform::CompareStringW(platform::LOCALE_SYSTEM_DEFAULT, 0, a, b, order))
    qvRaiseLastOSError(u"qvCompareStrLocale/CompareStringW");
  return order;
}

bool qvSameByteArrays(const TqvDynByteArray& a, const TqvDynByteArray& b) noexcept
{
  return a == b;
}

// ---------------------------------------------------------------------------
// Bit sets

void qvClearAllBits(uint32_t* aBits, int32_t aCount) noexcept
{
  // Works in whole bytes, rounded up: for 10 bits it clears 2 bytes, so bits 10 to 15 are cleared
  // as well, while the other two bytes of the word stay untouched. Byte 0 holds bits 0 to 7 only
  // on a little-endian machine, hence the assertion at the top.
  if (aCount > 0)
    std::memset(aBits, 0, (static_cast<size_t>(aCount) + 7) / 8);
}

void qvSetAllBits(uint32_t* aBits, int32_t aCount) noexcept
{
  // The rounding up to whole bytes also sets the spare bits past aCount in the last byte;
  // qvFirstClearBit must therefore judge its result against aCount and not rely on the spare bits
  // being 0.
  if (aCount > 0)
    std::memset(aBits, 0xFF, (static_cast<size_t>(aCount) + 7) / 8);
}

void qvClearBit(uint32_t* aBits, int32_t aIndex) noexcept
{
  // The index splits into a word number and a bit within it: 37 is bit 5 of word 1. The index is
  // not checked here or in qvSetBit and qvIsBitSet, so the caller must keep it non-negative and
  // inside the array.
  aBits[aIndex >> 5] &= ~(uint32_t{1} << (aIndex & 31));
}

void qvSetBit(uint32_t* aBits, int32_t aIndex) noexcept
{
  aBits[aIndex >> 5] |= uint32_t{1} << (aIndex & 31);
}

bool qvIsBitSet(const uint32_t* aBits, int32_t aIndex) noexcept
{
  return (aBits[aIndex >> 5] >> (aIndex & 31)) & 1;
}

int32_t qvFirstClearBit(const uint32_t* aBits, int32_t aCount) noexcept
{
  if (aCount <= 0)
    return -1;
  // Rounded up in 64 bits, since aCount + 31 would overflow int32_t for counts near its maximum.
  // The last word is read whole, so the array must consist of complete words.
  int32_t words = static_cast<int32_t>((static_cast<int64_t>(aCount) + 31) / 32);
  for (int32_t w = 0; w < words; ++w) {
    uint32_t word = aBits[w];
    if (word == 0xFFFFFFFFu)
      continue;
    // The run of ones from bit 0 up ends at the lowest clear bit. With aCount 40, a full first
    // word and 0x07 in the second, this gives 32 + 3 = 35.
    int32_t index = w * 32 + std::countr_one(word);
    // An index at or past aCount can only come from the spare bits of the last word. Every bit
    // before it is set, so no clear bit exists in range and the answer is -1.
    return index < aCount ? index : -1;
  }
  return -1;
}

void qvOrBits(uint32_t* aTarget, const uint32_t* aSource, int32_t aCount) noexcept
{
  if (aCount <= 0)
    return;
  // Only the bytes that hold the aCount bits are touched: 45 bits are 6 bytes, merged as one word
  // and two single bytes. The spare bits 45 to 47 of the last byte are merged too.
  int64_t bytes = (static_cast<int64_t>(aCount) + 7) / 8;
  int64_t words = bytes / 4;
  for (int64_t w = 0; w < words; ++w)
    aTarget[w] |= aSource[w];
  auto* target = reinterpret_cast<uint8_t*>(aTarget + words);
  auto* source = reinterpret_cast<const uint8_t*>(aSource + words);
  for (int64_t i = 0; i < bytes % 4; ++i)
    target[i] |= source[i];
}

// ---------------------------------------------------------------------------
// Hashing

uint32_t qvElfHash(const void* aData, int32_t aLength) noexcept
{
  const auto* p = static_cast<const uint8_t*>(aData);
  uint32_t h = 0;
  // Without a branch: the top four bits folded in (nothing when they are
  // clear). They are cleared only at the end: the next step shifts them
  // out, and they are not what it folds (that is bits 24-27 of h, shifted
  // up), so each byte costs a shift-add, a shift, a mask and an exclusive
  // or in a row.
  // Four bytes a round (bookmarks are hashed for every record a dataset
  // reads): the same steps, without the loop's own count and branch between
  // them.
  int32_t i = 0;
  // Each round must do exactly what four passes of the loop below do, or the hash would depend on
  // how the length divides by four. For 7 bytes, one round runs here and three single steps
  // follow.
  for (; i + 4 <= aLength; i += 4) {
    h = (h << 4) + p[i];
    h ^= (h >> 24) & 0xF0u;
    h = (h << 4) + p[i + 1];
    h ^= (h >> 24) & 0xF0u;
    h = (h << 4) + p[i + 2];
    h ^= (h >> 24) & 0xF0u;
    h = (h << 4) + p[i + 3];
    h ^= (h >> 24) & 0xF0u;
  }
  // Handles the up to three bytes left over. A length of 0 or less skips both loops and hashes to
  // 0.
  for (; i < aLength; ++i) {
    h = (h << 4) + p[i];
    h ^= (h >> 24) & 0xF0u;
  }
  // Drops the top four bits that the steps left standing, so the result is at most 0x0FFFFFFF.
  return h & 0x0FFFFFFFu;
}

// ---------------------------------------------------------------------------
// Strings and buffers

const char16_t* qvStrPosW(const char16_t* aText, const char16_t* aSub) noexcept
{
  // An empty search text counts as not found, whereas find would report a match at position 0. The
  // pointer returned on success points into aText and is valid only as long as that buffer.
  if (!aText || !aSub || !*aText || !*aSub)
    return nullptr;
  std::u16string_view text(aText);
  std::u16string_view sub(aSub);
  if (sub.size() > text.size())
    return nullptr;
  size_t pos = text.find(sub);
  return pos == std::u16string_view::npos ? nullptr : aText + pos;
}

// Answers 0 for "contained" and -1 for "not contained"; the 0 is not a position, and a match
// further into the text gives 0 as well.
int32_t qvMatchSubstrW(const char16_t* aText, const char16_t* aSub) noexcept
{
  return qvStrPosW(aText, aSub) ? 0 : -1;
}

void qvStrLowerW(char16_t* aText)
{
  if (!aText)
    return;
  std::u16string_view text(aText);
  std::u16string lower;
  if (!platform::LCMapString(platform::LOCALE_SYSTEM_DEFAULT, platform::LCMAP_LOWERCASE, text, lower))
    qvRaiseLastOSErrorUnknown();
  // The text is replaced in place, so the lowered text must have the same length: a longer one
  // would run past the buffer and a shorter one would leave old characters behind. The terminator
  // is not copied, as the old one still stands in the right place.
  platform::Assert(lower.size() == text.size());
  std::memcpy(aText, lower.data(), lower.size() * sizeof(char16_t));
}

void qvSplitAtCharSet(std::u16string_view aText, const TqvAnsiCharSet& aSet, std::u16string& aHead,
                      std::u16string& aTail)
{
  for (size_t i = 0; i < aText.size(); ++i) {
    char16_t c = aText[i];
    // The range test comes first because the set covers only codes up to 0xFF; a character above
    // that never separates.
    if (c <= 0xFF && aSet.test(c)) {
      // Splits at the first separator and drops it: "a.b.c" split at "." gives "a" and "b.c".
      // aHead is overwritten before the tail is read, so aText must not be a view of aHead.
      aHead.assign(aText.substr(0, i));
      aTail.assign(aText.substr(i + 1));
      return;
    }
  }
  aHead.assign(aText);
  aTail.clear();
}

void qvBytesToWords(const uint8_t* aBytes, uint16_t* aWords, int32_t aCount) noexcept
{
  for (int32_t i = 0; i < aCount; ++i)
    aWords[i] = aBytes[i];
}

void qvSwapBytes16(uint16_t* aWords, int32_t aCount) noexcept
{
  // The operands are promoted to int, so the shifted value keeps its upper bits until the cast
  // cuts them off: 0x1234 becomes 0x123412 and then 0x3412.
  for (int32_t i = 0; i < aCount; ++i)
    aWords[i] = static_cast<uint16_t>((aWords[i] << 8) | (aWords[i] >> 8));
}

bool qvHasNoFileNameChars(std::u16string_view aName) noexcept
{
  // An empty name answers false although it contains none of these characters. The dot is in the
  // list, so a name with an extension such as "a.b" fails too.
  return !aName.empty() && aName.find_first_of(u"\"*./:<>?\\|") == std::u16string_view::npos;
}

// ---------------------------------------------------------------------------
// Conversions

std::u16string qvIntToStr(int32_t aValue) { return platform::IntToStr(aValue); }
std::string qvIntToAnsiStr(int32_t aValue) { return std::to_string(aValue); }
std::u16string qvInt64ToStr(int64_t aValue) { return platform::IntToStr(aValue); }
std::string qvInt64ToAnsiStr(int64_t aValue) { return std::to_string(aValue); }

int32_t qvAnsiStrToIntDef(std::string_view aText, int32_t aDefault)
{
  std::u16string wide;
  for (char c : aText) {
    // Rejects non-ASCII bytes at once, so widening a char to char16_t needs no code page.
    if (static_cast<unsigned char>(c) > 0x7F)
      return aDefault;
    wide += static_cast<char16_t>(c);
  }
  int64_t value = 0;
  // Parsing in 64 bits lets a number just outside the 32-bit range be recognised and refused:
  // "2147483648" parses, exceeds INT32_MAX and yields the default instead of a wrapped value.
  if (!platform::TryStrToInt64(wide, value) || value < INT32_MIN || value > INT32_MAX)
    return aDefault;
  return static_cast<int32_t>(value);
}

std::u16string qvFloatToStr(double aValue, const platform::TFormatSettings& aSettings)
{
  return platform::FloatToStr(aValue, aSettings);
}

std::string qvFloatToAnsiStr(double aValue, const platform::TFormatSettings& aSettings)
{
  return ToAnsi(qvFloatToStr(aValue, aSettings));
}

std::u16string qvTimeToStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings)
{
  return platform::TimeToStr(aValue, aSettings);
}

std::string qvTimeToAnsiStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings)
{
  return ToAnsi(qvTimeToStr(aValue, aSettings));
}

std::u16string qvDateToStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings)
{
  return platform::DateToStr(aValue, aSettings);
}

std::string qvDateToAnsiStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings)
{
  return ToAnsi(qvDateToStr(aValue, aSettings));
}

std::u16string qvDateTimeToStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings)
{
  return platform::DateTimeToStr(aValue, aSettings);
}

std::string qvDateTimeToAnsiStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings)
{
  return ToAnsi(qvDateTimeToStr(aValue, aSettings));
}

std::u16string qvGuidToStr(const platform::TGUID& aGuid) { return platform::GUIDToString(aGuid); }

std::string qvGuidToAnsiStr(const platform::TGUID& aGuid)
{
  std::u16string text = platform::GUIDToString(aGuid);
  // The text of a GUID is plain ASCII, so each character can be narrowed directly without the code
  // page conversion that ToAnsi does.
  return std::string(text.begin(), text.end());
}

platform::TTimeStamp qvMakeTimeStamp(int32_t aDate, int32_t aTime) noexcept
{
  platform::TTimeStamp stamp;
  stamp.Date = aDate;
  stamp.Time = aTime;
  return stamp;
}

// ---------------------------------------------------------------------------
// Identifiers

bool qvIsIdentifierChar(char16_t c) noexcept
{
  if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
    return true;
  // Space and "$" pass here because they are valid inside an identifier; their restrictions by
  // position (no space at either end, no reserved leading "$") are left to qvCheckIdentifier.
  switch (c) {
    case u' ': case u'!': case u'#': case u'$': case u'%': case u'&': case u'(': case u')': case u'+':
    case u'-': case u'.': case u'@': case u'[': case u']': case u'^': case u'_': case u'{': case u'}':
    case u'~':
      return true;
    default:
      return false;
  }
}

TqvErrorCode qvCheckIdentifier(std::u16string_view aName, TqvErrorCode aErrorCode, bool aAllowEmpty,
                               bool aAllowReserved) noexcept
{
  std::u16string_view reason;
  char16_t invalid = 0;
  // The tests form a chain and the first that fails names the reason: an overlong name that starts
  // with a space is reported for the space. The empty test must stay first, since front() and
  // back() require a character.
  if (aName.empty()) {
    if (aAllowEmpty)
      return qvErrNone;
    reason = u" Empty string is not allowed.";
  } else if (aName.front() == u' ' || aName.back() == u' ') {
    reason = u" Leading/trailing spaces are not allowed.";
  } else if (aName.size() > static_cast<size_t>(qvMaxIdentifierLength)) {
    // The 128 is fixed text and does not follow qvMaxIdentifierLength, so a change of that
    // constant needs a change here as well.
    reason = u" Maximum length of 128 characters has been exceeded.";
  } else {
    for (char16_t c : aName)
      if (!qvIsIdentifierChar(c)) {
        invalid = c;
        break;
      }
    if (invalid == 0 && !aAllowReserved && aName.front() == u'$')
      reason = u" Reserved Identifier not allowed.";
  }
  if (reason.empty() && invalid == 0)
    return qvErrNone;
  // Building the message can run out of memory, and an exception must not leave this noexcept
  // function. In that case the caller still gets the error code, only without the text.
  try {
    std::u16string text = qvStandardTextMarker;
    if (invalid != 0)
      text += std::u16string(u" \"") + invalid + u"\" is not a valid character.";
    else
      text += reason;
    return EqvBaseException::SetPendingError(aErrorCode, text);
  } catch (...) {
    return aErrorCode;
  }
}

std::u16string qvMakeIdentifier(std::u16string_view aText)
{
  // Cut to the maximum length before the spaces are looked for, so that a space which ends up last
  // because of the cut is replaced as well.
  std::u16string result(aText.substr(0, qvMaxIdentifierLength));
  size_t first = result.find_first_not_of(u' ');
  size_t last = result.find_last_not_of(u' ');
  // Replaces characters one for one, so the length stays the same: " a*b " becomes "_a_b_". Text
  // of spaces alone has no first non-space and turns into underscores throughout; empty text stays
  // empty, and a leading "$" is kept.
  for (size_t i = 0; i < result.size(); ++i)
    if (first == std::u16string::npos || i < first || i > last || !qvIsIdentifierChar(result[i]))
      result[i] = u'_';
  return result;
}

// ---------------------------------------------------------------------------
// Handle variables

namespace {

// Both 0 and -1 stand for "no handle", matching the values the two callers leave behind, so
// descriptor 0 is never closed through here. A failed close raises an error, by which time the
// caller's variable has already been reset.
void CloseDescriptor(int32_t aHandle)
{
  if (aHandle != 0 && aHandle != -1 && ::close(aHandle) != 0)
    qvRaiseLastOSErrorUnknown();
}

}  // namespace

void qvCloseHandleVar(int32_t& aHandle)
{
  // The exchange takes the descriptor and empties the variable in one step, so of two threads
  // closing the same variable only one gets the number. Closing it twice could hit an unrelated
  // file that had been given the same number meanwhile.
  CloseDescriptor(std::atomic_ref<int32_t>(aHandle).exchange(0));
}

void qvCloseFileHandleVar(int32_t& aHandle)
{
  // Works like qvCloseHandleVar but leaves -1, the empty value of file handles, in the variable.
  CloseDescriptor(std::atomic_ref<int32_t>(aHandle).exchange(-1));
}

void qvSignalAndCloseEventVar(platform::TEventObject*& aEvent)
{
  // Emptying the variable first means that a second call finds nullptr and returns, and that the
  // event is closed once.
  platform::TEventObject* event = std::atomic_ref<platform::TEventObject*>(aEvent).exchange(nullptr);
  if (!event)
    return;
  // The signal has to come before Close, as the event must not be touched afterwards; it releases
  // a thread that would otherwise go on waiting.
  event->SetEvent();
  platform::TEventObject::Close(event);
}

// ---------------------------------------------------------------------------
// Object handles

namespace {

// A handle holds the slot number in its low 20 bits and the slot's generation in the 12 bits
// above: slot 5 in generation 1 is 0x00100005.
constexpr uint32_t kSlotBits = 20;
constexpr uint32_t kSlotMask = (uint32_t{1} << kSlotBits) - 1;
constexpr uint32_t kMaxGeneration = 0xFFF;

// Maps handles to objects so that a handle kept after its object was unregistered is recognised
// instead of leading to a dead pointer. The generation in the handle must match that of the slot,
// and it changes each time the slot is freed. The table does not own the objects. Lookups share
// the lock; registering and unregistering take it exclusively.
class TObjectTable {
 public:
  TqvObjectHandle Register(platform::TObject* aObject)
  {
    std::unique_lock<std::shared_mutex> guard(fMutex);
    uint32_t slot;
    if (!fFree.empty()) {
      // Slots are freed at the back and reused from the front, so the one idle longest comes
      // first. This puts off the moment when a slot's generations come round again.
      slot = fFree.front();
      fFree.pop_front();
    } else {
      // The slot number must fit in 20 bits, so the table ends at 1,048,576 slots; one more would
      // spill into the generation bits.
      if (fSlots.size() > kSlotMask)
        throw EqvBaseException(qvErrNoMemory, u"Object handle table is full");
      slot = static_cast<uint32_t>(fSlots.size());
      // Generations start at 1, so a handle is never 0 and 0 can stand for "no object".
      fSlots.push_back({nullptr, 1});
    }
    fSlots[slot].Object = aObject;
    return (fSlots[slot].Generation << kSlotBits) | slot;
  }

  // A handle that is unknown, or was already unregistered, matches no slot and changes nothing, so
  // a repeated call cannot free the slot's next object.
  void Unregister(TqvObjectHandle aHandle) noexcept
  {
    std::unique_lock<std::shared_mutex> guard(fMutex);
    Slot* slot = Find(aHandle);
    if (!slot)
      return;
    slot->Object = nullptr;
    // Steps through 1 to 4095 and back to 1, leaving out 0: 1 becomes 2, and 4095 % 4095 + 1 gives
    // 1. Changing the generation here is what makes the old handle fail in Find.
    slot->Generation = slot->Generation % kMaxGeneration + 1;
    try {
      fFree.push_back(aHandle & kSlotMask);
    } catch (...) {
      // The slot stays unused: a lost slot is better than a failed release.
    }
  }

  // The lock covers only the search. The pointer does not keep the object alive, so the caller
  // must make sure that it outlives the use.
  platform::TObject* Lookup(TqvObjectHandle aHandle) noexcept
  {
    std::shared_lock<std::shared_mutex> guard(fMutex);
    Slot* slot = Find(aHandle);
    return slot ? slot->Object : nullptr;
  }

 private:
  struct Slot {
    // nullptr while the slot is free, which makes Find refuse it even for a matching generation.
    platform::TObject* Object;
    uint32_t Generation;
  };

  // Answers the slot only when the handle is current, else nullptr. The caller must hold fMutex,
  // and the pointer is good only while it does, because a growing vector moves its slots.
  Slot* Find(TqvObjectHandle aHandle) noexcept
  {
    uint32_t index = aHandle & kSlotMask;
    if (index >= fSlots.size())
      return nullptr;
    Slot& slot = fSlots[index];
    return slot.Object && slot.Generation == (aHandle >> kSlotBits) ? &slot : nullptr;
  }

  std::shared_mutex fMutex;
  std::vector<Slot> fSlots;
  std::deque<uint32_t> fFree;
};

TObjectTable& ObjectTable()
{
  // Built on the first call; the language guarantees that threads arriving together construct it
  // once.
  static TObjectTable table;
  return table;
}

}  // namespace

TqvObjectHandle qvRegisterObject(platform::TObject* aObject)
{
  platform::Assert(aObject != nullptr);
  return ObjectTable().Register(aObject);
}

void qvUnregisterObject(TqvObjectHandle aHandle) noexcept
{
  ObjectTable().Unregister(aHandle);
}

bool qvIsObject(TqvObjectHandle aHandle, const platform::TClass*& aClass) noexcept
{
  platform::TObject* object = qvObjectOfHandle(aHandle);
  // The class is set in either case, so the caller never sees an old value: nullptr goes with the
  // answer false.
  aClass = object ? &object->ClassType() : nullptr;
  return object != nullptr;
}

platform::TObject* qvObjectOfHandle(TqvObjectHandle aHandle) noexcept
{
  return aHandle ? ObjectTable().Lookup(aHandle) : nullptr;
}

// ---------------------------------------------------------------------------
// Memory status

namespace {
// Replaces the platform's memory query while set; nullptr means that the platform is asked.
std::atomic<TqvMemoryStatusProc> gMemoryStatusProc{nullptr};
}  // namespace

bool qvGlobalMemoryStatusEx(platform::TMemoryStatusEx& aStatus)
{
  // Loaded once into a local, so that the test and the call use the same procedure even if another
  // thread swaps it in between.
  TqvMemoryStatusProc proc = gMemoryStatusProc.load(std::memory_order_acquire);
  return proc ? proc(aStatus) : platform::GlobalMemoryStatusEx(aStatus);
}

TqvMemoryStatusProc qvSetGlobalMemoryStatusProc(TqvMemoryStatusProc aProc) noexcept
{
  // Answers the previous procedure, which lets a caller put it back later.
  return gMemoryStatusProc.exchange(aProc, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Locales and code pages

const TqvLocaleNameMapping qvLocaleNameMappings[142] = {
    {0x0436, u"Afrikaans"},
    {0x041C, u"Albanian"},
    {0x1401, u"Arabic (Algeria)"},
    {0x3C01, u"Arabic (Bahrain)"},
    {0x0C01, u"Arabic (Egypt)"},
    {0x0801, u"Arabic (Iraq)"},
    {0x2C01, u"Arabic (Jordan)"},
    {0x3401, u"Arabic (Kuwait)"},
    {0x3001, u"Arabic (Lebanon)"},
    {0x1001, u"Arabic (Libya)"},
    {0x1801, u"Arabic (Morocco)"},
    {0x2001, u"Arabic (Oman)"},
    {0x4001, u"Arabic (Qatar)"},
    {0x0401, u"Arabic (Saudi Arabia)"},
    {0x2801, u"Arabic (Syria)"},
    {0x1C01, u"Arabic (Tunisia)"},
    {0x3801, u"Arabic (U.A.E.)"},
    {0x2401, u"Arabic (Yemen)"},
    {0x042B, u"Armenian"},
    {0x082C, u"Azeri (Cyrillic)"},
    {0x042C, u"Azeri (Latin)"},
    {0x042D, u"Basque"},
    {0x0423, u"Belarusian"},
    {0x0402, u"Bulgarian"},
    {0x0403, u"Catalan"},
    {0x0C04, u"Chinese (Hong Kong S.A.R.) Stroke Count"},
    {0x1404, u"Chinese (Macau S.A.R.) Pronunciation"},
    {0x21404, u"Chinese (Macau S.A.R.) Stroke Count"},
    {0x0804, u"Chinese (PRC) Pronunciation"},
    {0x20804, u"Chinese (PRC) Stroke Count"},
    {0x1004, u"Chinese (Singapore) Pronunciation"},
    {0x21004, u"Chinese (Singapore) Stroke Count"},
    {0x30404, u"Chinese (Taiwan) Bopomofo"},
    {0x0404, u"Chinese (Taiwan) Stroke Count"},
    {0x041A, u"Croatian"},
    {0x0405, u"Czech"},
    {0x0406, u"Danish"},
    {0x0465, u"Divehi"},
    {0x0813, u"Dutch (Belgium)"},
    {0x0413, u"Dutch (Netherlands)"},
    {0x0C09, u"English (Australia)"},
    {0x2809, u"English (Belize)"},
    {0x1009, u"English (Canada)"},
    {0x2409, u"English (Caribbean)"},
    {0x1809, u"English (Ireland)"},
    {0x2009, u"English (Jamaica)"},
    {0x1409, u"English (New Zealand)"},
    {0x3409, u"English (Philippines)"},
    {0x1C09, u"English (South Africa)"},
    {0x2C09, u"English (Trinidad)"},
    {0x0809, u"English (United Kingdom)"},
    {0x0409, u"English (United States)"},
    {0x3009, u"English (Zimbabwe)"},
    {0x0425, u"Estonian"},
    {0x0438, u"Faroese"},
    {0x0429, u"Farsi"},
    {0x040B, u"Finnish"},
    {0x080C, u"French (Belgium)"},
    {0x0C0C, u"French (Canada)"},
    {0x040C, u"French (France)"},
    {0x140C, u"French (Luxembourg)"},
    {0x180C, u"French (Monaco)"},
    {0x100C, u"French (Switzerland)"},
    {0x042F, u"FYRO Macedonian"},
    {0x0456, u"Galician"},
    {0x10437, u"Georgian Modern"},
    {0x0437, u"Georgian Traditional"},
    {0x0C07, u"German (Austria)"},
    {0x0407, u"German (Germany) Dictionary"},
    {0x10407, u"German (Germany) Phone Book (DIN)"},
    {0x1407, u"German (Liechtenstein)"},
    {0x1007, u"German (Luxembourg)"},
    {0x0807, u"German (Switzerland)"},
    {0x0408, u"Greek"},
    {0x0447, u"Gujarati"},
    {0x040D, u"Hebrew"},
    {0x0439, u"Hindi"},
    {0x040E, u"Hungarian"},
    {0x1040E, u"Hungarian Technical"},
    {0x040F, u"Icelandic"},
    {0x0421, u"Indonesian"},
    {0x0410, u"Italian (Italy)"},
    {0x0810, u"Italian (Switzerland)"},
    {0x0411, u"Japanese XJIS"},
    {0x044B, u"Kannada"},
    {0x043F, u"Kazakh"},
    {0x0457, u"Konkani"},
    {0x0412, u"Korean Dictionary"},
    {0x0440, u"Kyrgyz (Cyrillic)"},
    {0x0426, u"Latvian"},
    {0x0427, u"Lithuanian"},
    {0x083E, u"Malay (Brunei Darussalam)"},
    {0x043E, u"Malay (Malaysia)"},
    {0x044E, u"Marathi"},
    {0x0450, u"Mongolian (Cyrillic)"},
    {0x0414, u"Norwegian (Bokmal)"},
    {0x0814, u"Norwegian (Nynorsk)"},
    {0x0415, u"Polish"},
    {0x0416, u"Portuguese (Brazil)"},
    {0x0816, u"Portuguese (Portugal)"},
    {0x0446, u"Punjabi"},
    {0x0418, u"Romanian"},
    {0x0419, u"Russian"},
    {0x044F, u"Sanskrit"},
    {0x0C1A, u"Serbian (Cyrillic)"},
    {0x081A, u"Serbian (Latin)"},
    {0x041B, u"Slovak"},
    {0x0424, u"Slovenian"},
    {0x2C0A, u"Spanish (Argentina)"},
    {0x400A, u"Spanish (Bolivia)"},
    {0x340A, u"Spanish (Chile)"},
    {0x240A, u"Spanish (Colombia)"},
    {0x140A, u"Spanish (Costa Rica)"},
    {0x1C0A, u"Spanish (Dominican Republic)"},
    {0x300A, u"Spanish (Ecuador)"},
    {0x440A, u"Spanish (El Salvador)"},
    {0x100A, u"Spanish (Guatemala)"},
    {0x480A, u"Spanish (Honduras)"},
    {0x0C0A, u"Spanish (International Sort) International"},
    {0x080A, u"Spanish (Mexico)"},
    {0x4C0A, u"Spanish (Nicaragua)"},
    {0x180A, u"Spanish (Panama)"},
    {0x3C0A, u"Spanish (Paraguay)"},
    {0x280A, u"Spanish (Peru)"},
    {0x500A, u"Spanish (Puerto Rico)"},
    {0x040A, u"Spanish (Traditional Sort) Traditional"},
    {0x380A, u"Spanish (Uruguay)"},
    {0x200A, u"Spanish (Venezuela)"},
    {0x0441, u"Swahili"},
    {0x041D, u"Swedish"},
    {0x081D, u"Swedish (Finland)"},
    {0x045A, u"Syriac"},
    {0x0449, u"Tamil"},
    {0x0444, u"Tatar"},
    {0x044A, u"Telugu"},
    {0x041E, u"Thai"},
    {0x041F, u"Turkish"},
    {0x0422, u"Ukrainian"},
    {0x0420, u"Urdu"},
    {0x0843, u"Uzbek (Cyrillic)"},
    {0x0443, u"Uzbek (Latin)"},
    {0x042A, u"Vietnamese"},
};

namespace {

constexpr char16_t kUnknownName[] = u"<Unknown>";

// Serialises the building of both lists; finished lists are read without it.
std::atomic<TqvPadlock*> gListPadlock{nullptr};
// nullptr until first use. A published list is not changed any more, so its readers need no lock
// until qvllUtilsFinalize deletes it.
std::atomic<platform::TStringList*> gLocaleList{nullptr};
std::atomic<platform::TStringList*> gCodePageList{nullptr};

std::atomic<TqvPadlock*> gSettingsPadlock{nullptr};
// A plain pointer, because qvLocaleFormatSettings touches it only under gSettingsPadlock. The
// list's objects are heap-allocated format settings that belong to this cache and are deleted one
// by one at the end.
TqvFastStringListCS* gSettingsCache = nullptr;

// Stores a number in the object pointer of a list entry; it is never followed as an address.
// qvListId turns it back into the number.
void* IdToObject(uint32_t aId) noexcept
{
  return reinterpret_cast<void*>(static_cast<uintptr_t>(aId));
}

// Releases a padlock that EnsureAndLock left locked.
class TLockedPadlock {
 public:
  // Takes no lock itself: it must follow an EnsureAndLock on the same variable in the same thread,
  // or the destructor would unlock a padlock that the thread does not hold.
  explicit TLockedPadlock(std::atomic<TqvPadlock*>& aPadlock) : fPadlock(*aPadlock.load(std::memory_order_acquire)) {}
  ~TLockedPadlock() { fPadlock.Unlock(); }
  TLockedPadlock(const TLockedPadlock&) = delete;
  TLockedPadlock& operator=(const TLockedPadlock&) = delete;

 private:
  TqvPadlock& fPadlock;
};

// Lists are sorted by name so that IdFromName can use Find, which needs a sorted list. With
// dupIgnore a repeated name is passed over without an error.
platform::TStringList* NewSortedList()
{
  auto* list = new platform::TStringList();
  list->SetSorted(true);
  list->SetDuplicates(platform::TDuplicates::dupIgnore);
  return list;
}

// Every supported locale, named from the name table. The platform supports
// exactly the locales of that table, so each one has its name there.
platform::TStringList* BuildLocaleList()
{
  platform::TStringList* list = NewSortedList();
  for (platform::LCID id : platform::EnumSystemLocales())
    for (const TqvLocaleNameMapping& row : qvLocaleNameMappings)
      if (row.Locale == id) {
        list->AddObject(row.Name, IdToObject(id));
        break;
      }
  return list;
}

// Every supported code page, named by the part of the system's name
// between the first "(" and the next ")" (the whole name without "(").
platform::TStringList* BuildCodePageList()
{
  platform::TStringList* list = NewSortedList();
  for (uint32_t cp : platform::EnumSystemCodePages()) {
    std::u16string name;
    // A code page without a name is left out, so the lookups later treat it as unknown.
    if (!platform::GetCodePageName(cp, name))
      continue;
    size_t open = name.find(u'(');
    if (open != std::u16string::npos) {
      size_t close = name.find(u')', open + 1);
      // For "1252 (Latin)" the brackets stand at 5 and 11, so 11 - 5 - 1 = 5 characters are taken:
      // "Latin". If the closing bracket is missing, the rest of the name is used.
      name = name.substr(open + 1, close == std::u16string::npos ? std::u16string::npos : close - open - 1);
    }
    list->AddObject(name, IdToObject(cp));
  }
  return list;
}

// Returns the list, building it on the first call. Once it exists, the acquire load at the top is
// the whole cost and no padlock is taken. If the build throws, nothing is stored, the guard
// unlocks and the next call tries again.
const platform::TStringList& EnsureList(std::atomic<platform::TStringList*>& aList,
                                        platform::TStringList* (*aBuild)())
{
  platform::TStringList* list = aList.load(std::memory_order_acquire);
  if (list)
    return *list;
  TqvPadlock::EnsureAndLock(gListPadlock, false);
  TLockedPadlock guard(gListPadlock);
  // Looked at again under the padlock, since another thread may have built the list while this one
  // waited; without this a second list would replace the first and leak it.
  list = aList.load(std::memory_order_acquire);
  if (!list) {
    list = aBuild();
    // The release store publishes the list only after it is filled, so a thread that gets the
    // pointer without the padlock sees all entries.
    aList.store(list, std::memory_order_release);
  }
  return *list;
}

// Answers the number stored with the name, or -1 when the list does not have it.
int32_t IdFromName(const platform::TStringList& aList, std::u16string_view aName)
{
  int index = 0;
  return aList.Find(aName, index) ? static_cast<int32_t>(qvListId(aList, index)) : -1;
}

// Searches by stored number, not by name, so the sort order does not help here; a negative result
// means the id is unknown.
int32_t IndexOfId(const platform::TStringList& aList, uint32_t aId)
{
  return aList.IndexOfObject(IdToObject(aId));
}

template <class T>
void FreeAtomic(std::atomic<T*>& aObject)
{
  // The pointer is swapped for nullptr before the delete, so a repeated call deletes nothing, and
  // a lookup after that would build the list afresh.
  delete aObject.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace

const platform::TStringList& qvGetLocaleList()
{
  return EnsureList(gLocaleList, BuildLocaleList);
}

const platform::TStringList& qvGetCodePageList()
{
  return EnsureList(gCodePageList, BuildCodePageList);
}

uint32_t qvListId(const platform::TStringList& aList, int32_t aIndex)
{
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(aList.GetObject(aIndex)));
}

int32_t qvLocaleFromName(std::u16string_view aName)
{
  return IdFromName(qvGetLocaleList(), aName);
}

int32_t qvCodePageFromName(std::u16string_view aName)
{
  return IdFromName(qvGetCodePageList(), aName);
}

std::u16string qvLocaleToName(uint32_t aLocale)
{
  const platform::TStringList& list = qvGetLocaleList();
  int32_t index = IndexOfId(list, aLocale);
  return index < 0 ? std::u16string(kUnknownName) : list.Get(index);
}

std::u16string qvCodePageToName(uint32_t aCodePage)
{
  const platform::TStringList& list = qvGetCodePageList();
  int32_t index = IndexOfId(list, aCodePage);
  return index < 0 ? std::u16string(kUnknownName) : list.Get(index);
}

bool qvIsKnownLocale(uint32_t aLocale)
{
  return IndexOfId(qvGetLocaleList(), aLocale) >= 0;
}

bool qvIsKnownCodePage(uint32_t aCodePage)
{
  return IndexOfId(qvGetCodePageList(), aCodePage) >= 0;
}

int32_t qvLocaleAnsiCodePage(uint32_t aLocale) noexcept
{
  uint32_t cp = 0;
  return platform::GetLocaleAnsiCodePage(aLocale, cp) ? static_cast<int32_t>(cp) : -1;
}

// Keeps the last answer per thread, because the thread's locale rarely changes between calls; the
// code page is looked up again only when the locale differs from the remembered one. A failed
// lookup is remembered as -1 in the same way.
int32_t qvThreadAnsiCodePage() noexcept
{
  struct TCache {
    // A value no real locale has, so the first call in each thread does a lookup.
    platform::LCID Locale = 0xFFFFFFFFu;
    int32_t CodePage = -1;
  };
  thread_local TCache cache;
  platform::LCID locale = platform::GetThreadLocale();
  if (locale != cache.Locale) {
    cache.CodePage = qvLocaleAnsiCodePage(locale);
    cache.Locale = locale;
  }
  return cache.CodePage;
}

uint16_t qvDefaultAnsiCodePage() noexcept
{
  return static_cast<uint16_t>(platform::GetACP());
}

// Answers the cached settings of a locale, fetching them on first request. Entries are not removed
// or replaced before qvllUtilsFinalize, so the reference stays valid until then, even after the
// padlock is released.
const platform::TFormatSettings& qvLocaleFormatSettings(uint32_t aLocale)
{
  TqvPadlock::EnsureAndLock(gSettingsPadlock, true);
  TLockedPadlock guard(gSettingsPadlock);
  if (!gSettingsCache)
    gSettingsCache = new TqvFastStringListCS(platform::TDuplicates::dupError);
  // The cache is a string list, so the locale number serves as key in decimal: 0x0409 is stored as
  // "1033".
  std::u16string key = platform::UIntToStr(aLocale);
  int index = 0;
  if (gSettingsCache->Find(key, index))
    return *static_cast<const platform::TFormatSettings*>(gSettingsCache->GetObject(index));
  auto settings = std::make_unique<platform::TFormatSettings>(platform::GetLocaleFormatSettings(aLocale));
  // The unique_ptr keeps ownership until the list has taken the pointer: if AddObject throws, the
  // settings are freed, and only after success does release() leave them to the cache. The
  // dupError setting cannot strike here, as Find has just missed under the same padlock.
  gSettingsCache->AddObject(key, settings.get());
  return *settings.release();
}

void qvllUtilsFinalize()
{
  FreeAtomic(gLocaleList);
  FreeAtomic(gCodePageList);
  if (gSettingsCache) {
    // The settings are deleted first, because after the list is gone nothing refers to them any
    // more.
    for (int i = 0; i < gSettingsCache->Count(); ++i)
      delete static_cast<platform::TFormatSettings*>(gSettingsCache->GetObject(i));
    delete gSettingsCache;
    gSettingsCache = nullptr;
  }
  // The padlocks go last, after the data they guard. Each variable is left at nullptr, so a later
  // EnsureAndLock creates a new padlock instead of locking a freed one.
  for (std::atomic<TqvPadlock*>* padlock : {&gListPadlock, &gSettingsPadlock})
    if (TqvPadlock* p = padlock->exchange(nullptr))
      p->Free();
}

}  // namespace quill
