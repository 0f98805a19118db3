/*
 * Converts text between byte code pages and UTF-16 along three routes, tried in the same order by
 * each conversion: UTF-8 goes to the shared UTF-8 helpers, a page with a lookup table is mapped
 * unit by unit, and what remains goes through an ICU converter. The public functions first turn
 * CP_ACP into the current system page, so the internal ones see only real page numbers. Tables are
 * shared by all threads and built under a lock, while converters belong to one thread and carry
 * state between calls, so they are reset before use. A page without an ICU name falls through the
 * routes and ends as EINVAL.
 */
#include "platform/CodePages.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/SysUtils.h"

namespace quill::platform {

namespace {

// The number stands alone and publishes no other data, so relaxed loads and stores are enough.
std::atomic<uint32_t> gSystemCodePage{1252};

// ICU name of a Windows code page; nullptr when unknown.
const char* IcuName(uint32_t aCodePage)
{
  // This switch decides which pages exist besides UTF-8: validity, tables and converters all
  // depend on it. UTF-8 has no entry, so callers must handle it before they come here.
  switch (aCodePage) {
    case 874: return "windows-874-2000";
    case 1250: return "windows-1250";
    case 1251: return "windows-1251";
    case 1252: return "windows-1252";
    case 1253: return "windows-1253";
    case 1254: return "windows-1254";
    case 1255: return "windows-1255";
    case 1256: return "windows-1256";
    case 1257: return "windows-1257";
    case 1258: return "windows-1258";
    case 932: return "windows-932";
    case 936: return "windows-936";
    case 949: return "windows-949";
    case 950: return "windows-950";
    case 20127: return "US-ASCII";
    case 28591: return "ISO-8859-1";
    default: return nullptr;
  }
}

// Must run before a page is compared with CP_UTF8, because the system page may itself be UTF-8.
uint32_t ResolveCodePage(uint32_t aCodePage)
{
  return aCodePage == CP_ACP ? GetACP() : aCodePage;
}

// Table of a single-byte page: byte -> UTF-16 and back. Bytes the page does
// not define map to the character of the same number, so every byte
// round-trips. The way back is looked up without hashing (every text field
// read or written converts through it): characters below 256 in a direct
// table, the others in a sorted list. Where two bytes give one character
// the lower byte answers.
struct TSingleByteTable {
  char16_t ToWide[256];
  // Signed and wider than a byte, so that -1 stays distinct from byte 255.
  int16_t LowToByte[256];  // -1: no byte gives the character
  // Sorted by character with each character present once, which the binary search in Find relies
  // on.
  std::vector<std::pair<char16_t, unsigned char>> HighToByte;
  // Every byte below 0x80 is the character of its number (ASCII).
  bool AsciiSame = false;

  // Derives the way back from ToWide, which must be completely filled before the call.
  void Build()
  {
    AsciiSame = true;
    for (int b = 0; b < 0x80; ++b)
      AsciiSame = AsciiSame && ToWide[b] == char16_t(b);
    std::fill(std::begin(LowToByte), std::end(LowToByte), int16_t(-1));
    for (int b = 0; b < 256; ++b) {
      const char16_t wide = ToWide[b];
      if (wide < 256) {
        // Bytes are visited in ascending order and a taken slot is not overwritten, which is what
        // lets the lower byte win. The list of higher characters gets the same rule from its
        // none_of test.
        if (LowToByte[wide] < 0)
          LowToByte[wide] = static_cast<int16_t>(b);
      } else if (std::none_of(HighToByte.begin(), HighToByte.end(),
                              [&](const auto& aPair) { return aPair.first == wide; })) {
        HighToByte.emplace_back(wide, static_cast<unsigned char>(b));
      }
    }
    std::sort(HighToByte.begin(), HighToByte.end());
  }
  // The byte of aWide; false when the page has none.
  bool Find(char16_t aWide, unsigned char& aByte) const
  {
    if (aWide < 256) {
      if (LowToByte[aWide] < 0)
        return false;
      aByte = static_cast<unsigned char>(LowToByte[aWide]);
      return true;
    }
    // lower_bound stops at the first entry not below aWide, which may be a larger character or the
    // end, so the match has to be confirmed before the byte is used.
    auto it = std::lower_bound(HighToByte.begin(), HighToByte.end(), aWide,
                               [](const auto& aPair, char16_t aKey) { return aPair.first < aKey; });
    if (it == HighToByte.end() || it->first != aWide)
      return false;
    aByte = it->second;
    return true;
  }
};

// Finds or builds the table under one lock, so two threads asking for a new page cannot build it
// twice. aKnown tells the caller whether the answer is final: true with nullptr means the page
// exists but is not single-byte, false means the name is unknown or the converter did not open.
// Only final answers are stored, so a failed open is tried again at the next call.
const TSingleByteTable* LookUpSingleByteTable(uint32_t aCodePage, bool& aKnown)
{
  static std::mutex mutex;
  // Entries are never erased and the map holds pointers, so a table keeps its address when the map
  // grows and can be read after the lock is released.
  static std::unordered_map<uint32_t, std::unique_ptr<TSingleByteTable>> tables;
  std::lock_guard<std::mutex> guard(mutex);
  aKnown = true;
  auto it = tables.find(aCodePage);
  if (it != tables.end())
    return it->second.get();
  aKnown = false;
  const char* name = IcuName(aCodePage);
  if (!name)
    return nullptr;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name, &err);
  if (U_FAILURE(err) || !cnv)
    return nullptr;
  std::unique_ptr<TSingleByteTable> table;
  // For a page with longer characters the table stays null, and that null is stored below as the
  // page's answer.
  if (ucnv_getMaxCharSize(cnv) == 1) {
    table = std::make_unique<TSingleByteTable>();
    // With the stop callback an undefined byte reports an error instead of yielding a replacement
    // character, and the loop can then fall back to the byte's own number.
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    for (int b = 0; b < 256; ++b) {
      char byte = static_cast<char>(b);
      UChar out[4];
      // ICU functions do nothing when handed an error code that already holds a failure, so one
      // undefined byte would spoil the rest of the loop without this.
      err = U_ZERO_ERROR;
      ucnv_reset(cnv);
      int32_t n = ucnv_toUChars(cnv, out, 4, &byte, 1, &err);
      char16_t wide = (U_SUCCESS(err) && n == 1) ? static_cast<char16_t>(out[0]) : static_cast<char16_t>(b);
      table->ToWide[b] = wide;
    }
    table->Build();
  }
  ucnv_close(cnv);
  const TSingleByteTable* result = table.get();
  tables.emplace(aCodePage, std::move(table));
  aKnown = true;
  return result;
}

// The table of a single-byte page, nullptr for other pages. Tables are made
// once and kept for the life of the process, so each thread remembers the
// last page it asked for and answers again without the lock (a text field
// converts on every read).
const TSingleByteTable* SingleByteTable(uint32_t aCodePage)
{
  thread_local uint32_t lastPage = 0;
  thread_local const TSingleByteTable* lastTable = nullptr;
  // Separates "nothing remembered yet" from a remembered nullptr, which is the valid answer for a
  // double-byte page. Only one page is remembered, so a thread alternating between two pages takes
  // the lock at each change.
  thread_local bool lastKnown = false;
  if (lastKnown && lastPage == aCodePage)
    return lastTable;
  bool known = false;
  const TSingleByteTable* table = LookUpSingleByteTable(aCodePage, known);
  if (known) {
    lastPage = aCodePage;
    lastTable = table;
    lastKnown = true;
  }
  return table;
}

// ICU converters are not thread-safe: each thread keeps its own.
UConverter* ThreadConverter(uint32_t aCodePage)
{
  struct TCache {
    std::unordered_map<uint32_t, UConverter*> Map;
    // Runs when the thread ends and closes the converters it opened; the pointers must not be
    // handed to another thread.
    ~TCache()
    {
      for (auto& [cp, cnv] : Map)
        ucnv_close(cnv);
    }
  };
  thread_local TCache cache;
  auto it = cache.Map.find(aCodePage);
  if (it != cache.Map.end())
    return it->second;
  const char* name = IcuName(aCodePage);
  if (!name)
    return nullptr;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name, &err);
  if (U_FAILURE(err) || !cnv)
    return nullptr;
  err = U_ZERO_ERROR;
  // A converter's own substitution character depends on its page, so it is set to "?" to match
  // what the table route writes.
  ucnv_setSubstChars(cnv, "?", 1, &err);
  cache.Map.emplace(aCodePage, cnv);
  return cnv;
}

// From-Unicode callback: substitutes and records that it did.
struct TSubstContext {
  bool Used = false;
};

// Called by ICU for characters the page cannot hold, and also when a converter is reset or closed.
void SubstituteAndRecord(const void* aContext, UConverterFromUnicodeArgs* aArgs, const UChar* aUnits, int32_t aLength,
                         UChar32 aCodePoint, UConverterCallbackReason aReason, UErrorCode* aErr)
{
  // Reasons beyond UCNV_IRREGULAR are reset, close and clone notices. They can arrive after the
  // conversion that owned the context has returned, since the callback stays installed on the
  // cached converter, so the context must not be touched for them.
  if (aReason <= UCNV_IRREGULAR)
    static_cast<TSubstContext*>(const_cast<void*>(aContext))->Used = true;
  UCNV_FROM_U_CALLBACK_SUBSTITUTE(nullptr, aArgs, aUnits, aLength, aCodePoint, aReason, aErr);
}

// Returns false so that a caller can set errno and leave in one statement.
bool InvalidCodePage()
{
  errno = EINVAL;
  return false;
}

bool ToWide(uint32_t aCodePage, std::string_view aText, std::u16string& aResult)
{
  aResult.clear();
  if (aCodePage == CP_UTF8) {
    aResult = Utf8ToUtf16(aText);
    return true;
  }
  if (const TSingleByteTable* table = SingleByteTable(aCodePage)) {
    aResult.resize(aText.size());
    const char* text = aText.data();
    char16_t* wide = aResult.data();
    size_t i = 0;
    // ASCII eight bytes at a time: widened without the table while no byte
    // of the eight has its top bit set.
    if (table->AsciiSame) {
      for (; i + 8 <= aText.size(); i += 8) {
#if defined(__SSE2__)
        // Loads exactly eight bytes and zeroes the upper half of the register, so the sign mask
        // below reflects only these eight.
        const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + i));
        if (_mm_movemask_epi8(eight) != 0)
          break;
        // Interleaving with zero bytes gives each byte a zero high half: 0x41 becomes the unit
        // 0x0041.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + i), _mm_unpacklo_epi8(eight, _mm_setzero_si128()));
#else
        uint64_t eight;
        std::memcpy(&eight, text + i, 8);
        if (eight & 0x8080808080808080u)
          break;
        for (size_t k = 0; k < 8; ++k)
          wide[i + k] = static_cast<unsigned char>(text[i + k]);
#endif
      }
    }
    // Takes over where the fast loop stopped. For 20 ASCII bytes that loop handles 16 and this one
    // 4; after a block with a byte of 0x80 or more, the whole remainder goes through the table.
    for (; i < aText.size(); ++i)
      wide[i] = table->ToWide[static_cast<unsigned char>(text[i])];
    return true;
  }
  UConverter* cnv = ThreadConverter(aCodePage);
  if (!cnv)
    return InvalidCodePage();
  ucnv_reset(cnv);
  // One unit per byte is the first guess, plus one for the terminating zero ICU adds when there is
  // room.
  aResult.resize(aText.size() + 1);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(cnv, reinterpret_cast<UChar*>(aResult.data()), static_cast<int32_t>(aResult.size()),
                            aText.data(), static_cast<int32_t>(aText.size()), &err);
  // On overflow ICU returns the full length needed, so the second run gets a buffer of exactly
  // that size plus the terminator.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    aResult.resize(static_cast<size_t>(n) + 1);
    err = U_ZERO_ERROR;
    ucnv_reset(cnv);
    n = ucnv_toUChars(cnv, reinterpret_cast<UChar*>(aResult.data()), static_cast<int32_t>(aResult.size()),
                      aText.data(), static_cast<int32_t>(aText.size()), &err);
  }
  if (U_FAILURE(err))
    return InvalidCodePage();
  // Cuts off the spare units and the terminator, which n does not count.
  aResult.resize(static_cast<size_t>(n));
  return true;
}

bool ToMultiByte(uint32_t aCodePage, std::u16string_view aText, std::string& aResult, bool* aUsedDefaultChar)
{
  aResult.clear();
  if (aUsedDefaultChar)
    *aUsedDefaultChar = false;
  if (aCodePage == CP_UTF8) {
    aResult = Utf16ToUtf8(aText);
    return true;
  }
  if (const TSingleByteTable* table = SingleByteTable(aCodePage)) {
    aResult.resize(aText.size());
    for (size_t i = 0; i < aText.size(); ++i) {
      unsigned char byte = 0;
      if (table->Find(aText[i], byte)) {
        aResult[i] = static_cast<char>(byte);
      } else {
        aResult[i] = '?';
        if (aUsedDefaultChar)
          *aUsedDefaultChar = true;
      }
    }
    return true;
  }
  UConverter* cnv = ThreadConverter(aCodePage);
  if (!cnv)
    return InvalidCodePage();
  TSubstContext context;
  UErrorCode err = U_ZERO_ERROR;
  // Installed anew for each conversion because the context is a local of this call. The reset that
  // follows also invokes the callback, but with a reason that leaves the flag alone.
  ucnv_setFromUCallBack(cnv, SubstituteAndRecord, &context, nullptr, nullptr, &err);
  ucnv_reset(cnv);
  // A double-byte page needs at most two bytes for a unit, so this leaves ample room, terminator
  // included, and no second run is made.
  aResult.resize(aText.size() * 4 + 1);
  err = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(cnv, aResult.data(), static_cast<int32_t>(aResult.size()),
                              reinterpret_cast<const UChar*>(aText.data()), static_cast<int32_t>(aText.size()), &err);
  if (U_FAILURE(err))
    return InvalidCodePage();
  aResult.resize(static_cast<size_t>(n));
  if (aUsedDefaultChar)
    *aUsedDefaultChar = context.Used;
  return true;
}

}  // namespace

uint32_t GetACP() noexcept
{
  return gSystemCodePage.load(std::memory_order_relaxed);
}

bool SetSystemCodePage(uint32_t aCodePage)
{
  // CP_ACP needs its own test: IsValidCodePage would resolve it to the current page and accept it,
  // and storing it would leave the system page referring to itself.
  if (aCodePage == CP_ACP || !IsValidCodePage(aCodePage))
    return false;
  gSystemCodePage.store(aCodePage, std::memory_order_relaxed);
  return true;
}

bool IsValidCodePage(uint32_t aCodePage)
{
  aCodePage = ResolveCodePage(aCodePage);
  // Checks the name only and opens no converter.
  return aCodePage == CP_UTF8 || IcuName(aCodePage) != nullptr;
}

uint32_t MaxCharSize(uint32_t aCodePage)
{
  aCodePage = ResolveCodePage(aCodePage);
  if (aCodePage == CP_UTF8)
    return 4;
  // This test comes before the converter so that a single-byte page is answered from its table
  // without opening a converter for the thread.
  if (SingleByteTable(aCodePage))
    return 1;
  UConverter* cnv = ThreadConverter(aCodePage);
  return cnv ? static_cast<uint32_t>(ucnv_getMaxCharSize(cnv)) : 0;
}

bool IsSingleByteCodePage(uint32_t aCodePage)
{
  return MaxCharSize(aCodePage) == 1;
}

bool MultiByteToWide(uint32_t aCodePage, std::string_view aText, std::u16string& aResult)
{
  return ToWide(ResolveCodePage(aCodePage), aText, aResult);
}

bool WideToMultiByte(uint32_t aCodePage, std::u16string_view aText, std::string& aResult, bool* aUsedDefaultChar)
{
  return ToMultiByte(ResolveCodePage(aCodePage), aText, aResult, aUsedDefaultChar);
}

// The needed size is reported in every route, so a caller can retry with a larger buffer. The
// UTF-8 and table routes leave the buffer untouched when it is too small, while the ICU route may
// have filled part of it.
TConvertResult MultiByteToWideBuf(uint32_t aCodePage, std::string_view aText, char16_t* aBuffer, size_t aCapacity,
                                  size_t& aWritten)
{
  aWritten = 0;
  aCodePage = ResolveCodePage(aCodePage);
  if (aCodePage == CP_UTF8) {
    std::u16string wide = Utf8ToUtf16(aText);
    aWritten = wide.size();
    if (wide.size() > aCapacity)
      return TConvertResult::crBufferTooSmall;
    std::memcpy(aBuffer, wide.data(), wide.size() * sizeof(char16_t));
    return TConvertResult::crOk;
  }
  if (const TSingleByteTable* table = SingleByteTable(aCodePage)) {
    // Each byte gives exactly one unit, so the need is known beforehand: 5 bytes with a capacity
    // of 4 report 5 and crBufferTooSmall.
    aWritten = aText.size();
    if (aText.size() > aCapacity)
      return TConvertResult::crBufferTooSmall;
    for (size_t i = 0; i < aText.size(); ++i)
      aBuffer[i] = table->ToWide[static_cast<unsigned char>(aText[i])];
    return TConvertResult::crOk;
  }
  UConverter* cnv = ThreadConverter(aCodePage);
  // ICU takes lengths as signed 32-bit numbers, so a longer text is refused before the cast could
  // change its length.
  if (!cnv || aText.size() > INT32_MAX) {
    errno = EINVAL;
    return TConvertResult::crInvalidCodePage;
  }
  ucnv_reset(cnv);
  UErrorCode err = U_ZERO_ERROR;
  // A larger capacity is clamped rather than refused, since it only bounds the output.
  auto capacity = static_cast<int32_t>(std::min<size_t>(aCapacity, INT32_MAX));
  int32_t n = ucnv_toUChars(cnv, reinterpret_cast<UChar*>(aBuffer), capacity, aText.data(),
                            static_cast<int32_t>(aText.size()), &err);
  // A result that fills the buffer exactly is no overflow: ICU merely warns that the terminator
  // did not fit. Callers must therefore go by aWritten and not expect a closing zero.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    aWritten = static_cast<size_t>(n);
    return TConvertResult::crBufferTooSmall;
  }
  if (U_FAILURE(err)) {
    errno = EINVAL;
    return TConvertResult::crInvalidCodePage;
  }
  aWritten = static_cast<size_t>(n);
  return TConvertResult::crOk;
}

TConvertResult WideToMultiByteBuf(uint32_t aCodePage, std::u16string_view aText, char* aBuffer, size_t aCapacity,
                                  size_t& aWritten, bool* aUsedDefaultChar)
{
  aWritten = 0;
  if (aUsedDefaultChar)
    *aUsedDefaultChar = false;
  aCodePage = ResolveCodePage(aCodePage);
  if (aCodePage == CP_UTF8) {
    std::string bytes = Utf16ToUtf8(aText);
    aWritten = bytes.size();
    if (bytes.size() > aCapacity)
      return TConvertResult::crBufferTooSmall;
    std::memcpy(aBuffer, bytes.data(), bytes.size());
    return TConvertResult::crOk;
  }
  if (const TSingleByteTable* table = SingleByteTable(aCodePage)) {
    aWritten = aText.size();
    if (aText.size() > aCapacity)
      return TConvertResult::crBufferTooSmall;
    for (size_t i = 0; i < aText.size(); ++i) {
      unsigned char byte = 0;
      if (table->Find(aText[i], byte)) {
        aBuffer[i] = static_cast<char>(byte);
      } else {
        // Same unit-by-unit replacement as in ToMultiByte; the two must stay alike so that both
        // forms give the same bytes for one text.
        aBuffer[i] = '?';
        if (aUsedDefaultChar)
          *aUsedDefaultChar = true;
      }
    }
    return TConvertResult::crOk;
  }
  UConverter* cnv = ThreadConverter(aCodePage);
  if (!cnv || aText.size() > INT32_MAX) {
    errno = EINVAL;
    return TConvertResult::crInvalidCodePage;
  }
  TSubstContext context;
  UErrorCode err = U_ZERO_ERROR;
  ucnv_setFromUCallBack(cnv, SubstituteAndRecord, &context, nullptr, nullptr, &err);
  ucnv_reset(cnv);
  err = U_ZERO_ERROR;
  auto capacity = static_cast<int32_t>(std::min<size_t>(aCapacity, INT32_MAX));
  int32_t n = ucnv_fromUChars(cnv, aBuffer, capacity, reinterpret_cast<const UChar*>(aText.data()),
                              static_cast<int32_t>(aText.size()), &err);
  // Stored before the overflow test, so the flag is also set with crBufferTooSmall. ICU converts
  // on past the end of the buffer to count the length, so the flag then covers the whole text.
  if (aUsedDefaultChar)
    *aUsedDefaultChar = context.Used;
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    aWritten = static_cast<size_t>(n);
    return TConvertResult::crBufferTooSmall;
  }
  if (U_FAILURE(err)) {
    errno = EINVAL;
    return TConvertResult::crInvalidCodePage;
  }
  aWritten = static_cast<size_t>(n);
  return TConvertResult::crOk;
}

// The page is resolved at the time of the call: a table obtained for CP_ACP stays that of the old
// page when the system page is changed later.
const char16_t* SingleByteToWideTable(uint32_t aCodePage)
{
  const TSingleByteTable* table = SingleByteTable(ResolveCodePage(aCodePage));
  return table ? table->ToWide : nullptr;
}

}  // namespace quill::platform
