/*
 * Turns record fields into the bytes of composite index keys and orders keys and records by them.
 * A field engine reads its descriptor once and picks function pointers that build, compare and
 * convert one key segment; the key engine lays the segments out behind an optional NULL bitmap and
 * loops over them. Building starts from a cleared key, and comparing stops at the first segment
 * that differs. Field engines are looked up by name in a registry under a padlock, so the classes
 * must be registered before a key engine is constructed. Long texts go through buffers of the
 * calling thread.
 */
#include "engine/storage/index/qvsdKeyEngineComp.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "platform/CodePages.h"
#include "platform/Extended.h"
#include "platform/Locales.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"

namespace quill {

static_assert(std::endian::native == std::endian::little, "stored values are read in the host's byte order");

QV_IMPLEMENT_CLASS_META(TqvCompositeKeyFieldEngine, TqvPersistent, TqvCompositeKeyFieldEngineClass,
                        &TqvCompositeKeyFieldEngine::Create, &TqvCompositeKeyFieldEngine::CheckDescriptor)
QV_IMPLEMENT_CLASS_META(TqvNumbersOnlyCKFE, TqvCompositeKeyFieldEngine, TqvCompositeKeyFieldEngineClass,
                        &TqvNumbersOnlyCKFE::Create, &TqvNumbersOnlyCKFE::CheckDescriptor)

namespace {

using E = TqvCompositeKeyFieldEngine;

// ---------------------------------------------------------------------------
// Scratch memory. Comparisons work in stack buffers; texts longer than those
// use buffers of the calling thread that only ever grow, so that no
// comparison allocates once a thread has met its longest text.

template <class T, size_t N>
class TScratch {
 public:
  // Up to N elements live in the object itself, more in the caller's spare vector: with N = 256 a
  // text of 256 units stays on the stack and one of 257 does not. The contents start undefined.
  // Two scratches alive at once in one thread need different spares.
  TScratch(size_t aCount, std::vector<T>& aSpare) : fData(aCount <= N ? fLocal : Grow(aSpare, aCount)) {}
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  T* Data() noexcept { return fData; }

 private:
  // Growing may move the vector's storage, so a pointer handed out earlier from the same spare is
  // dead afterwards.
  static T* Grow(std::vector<T>& aSpare, size_t aCount)
  {
    if (aSpare.size() < aCount)
      aSpare.resize(aCount);
    return aSpare.data();
  }

  T fLocal[N];
  T* fData;
};

// One spare buffer per role, so that a routine never hands out a buffer
// that the routine it calls uses too.
thread_local std::vector<char16_t> tCompareA;
thread_local std::vector<char16_t> tCompareB;
thread_local std::vector<uint8_t> tRecordA;
thread_local std::vector<uint8_t> tRecordB;
// BuildAndCompare still holds both record buffers while NullStrBuildKey converts through this one,
// and the comparison after it takes the two compare buffers; a new routine in that chain needs a
// role of its own.
thread_local std::vector<char16_t> tBuildWide;

using TWideScratch = TScratch<char16_t, 256>;
using TRecordScratch = TScratch<uint8_t, 512>;

// ---------------------------------------------------------------------------
// Small helpers

template <class T>
T Load(const uint8_t* aData) noexcept
{
  T value;
  // Fields and segments lie at arbitrary byte offsets. Copying the bytes works at any address,
  // where reading through a cast pointer would need an aligned one.
  std::memcpy(&value, aData, sizeof value);
  return value;
}

template <class T>
int32_t Order(T a, T b) noexcept
{
  // Subtracting instead could overflow: for the int32_t values -2147483648 and 1 the difference
  // does not fit, while the two tests answer -1.
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Values that compare unordered with themselves (NaN, and the 10-byte
// patterns the processor refuses) are equal to each other and above every
// number.
int32_t OrderExtended(platform::Extended a, platform::Extended b) noexcept
{
  const bool nanA = std::isunordered(a, a);
  const bool nanB = std::isunordered(b, b);
  // Without this branch Order would answer 0 for NaN against any number, because both of its tests
  // are false, and equality would no longer carry over from one pair to the next.
  if (nanA || nanB)
    return nanA == nanB ? 0 : (nanA ? 1 : -1);
  return Order(a, b);
}

uint8_t UpperAscii(uint8_t c) noexcept
{
  // Only a to z change. Bytes from 0x80 up stay as they are, whatever letter the code page puts
  // there; their case matters only to the locale comparisons.
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - ('a' - 'A')) : c;
}

size_t AnsiLength(const uint8_t* aText, size_t aMax) noexcept
{
  // A text that fills its whole room has no zero byte, and then the room itself is the length.
  const void* end = std::memchr(aText, 0, aMax);
  return end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - aText) : aMax;
}

// The units before the first zero unit, at most aMaxUnits. Four units at a
// time while none of them is zero.
size_t WideLength(const uint8_t* aText, size_t aMaxUnits) noexcept
{
  constexpr uint64_t kOnes = 0x0001000100010001ull;
  constexpr uint64_t kHighs = 0x8000800080008000ull;
  size_t i = 0;
  for (; i + 4 <= aMaxUnits; i += 4) {
    const auto v = Load<uint64_t>(aText + 2 * i);
    // The term is non-zero exactly when one of the four units is zero. For the units 0x0041,
    // 0x0000 the subtraction gives 0x0040 and 0xFFFF, and the second keeps its high bit after
    // masking, so the loop stops at i = 0. A unit such as 0x9000 has its own high bit masked out
    // by ~v and does not stop it.
    if ((v - kOnes) & ~v & kHighs)
      break;
  }
  // Finds the exact unit within the group that stopped the loop above, and covers the last one to
  // three units. Both bytes are tested, so 0x0100 with its zero low byte does not end a text.
  for (; i < aMaxUnits; ++i)
    if (aText[2 * i] == 0 && aText[2 * i + 1] == 0)
      return i;
  return aMaxUnits;
}

bool IsLeadSurrogate(char16_t c) noexcept
{
  return c >= 0xD800 && c <= 0xDBFF;
}

bool IsTrailSurrogate(char16_t c) noexcept
{
  return c >= 0xDC00 && c <= 0xDFFF;
}

// At most aCount units of a text of aLength, not splitting a surrogate pair.
size_t WholeUnits(const char16_t* aText, size_t aLength, size_t aCount) noexcept
{
  if (aCount >= aLength)
    return aLength;
  // A pair at units 3 and 4 with aCount = 4 is cut to 3, leaving the pair out altogether. Reading
  // aText[aCount] is in range because aCount is below aLength here.
  if (aCount > 0 && IsLeadSurrogate(aText[aCount - 1]) && IsTrailSurrogate(aText[aCount]))
    --aCount;
  return aCount;
}

// A partial length: the count of the operand named by a special value, else
// the length itself (not below 0).
size_t PartialCount(int32_t aLength, size_t aCountA, size_t aCountB) noexcept
{
  // The named values are recognised before the sign is looked at, so they are not mistaken for
  // ordinary lengths.
  if (aLength == qvPartialLengthOfFirst)
    return aCountA;
  if (aLength == qvPartialLengthOfSecond)
    return aCountB;
  return aLength > 0 ? static_cast<size_t>(aLength) : 0;
}

[[noreturn]] void RaiseOS(std::u16string_view aAction)
{
  throw NewOSError<EqvCompositeKeyFieldEngineException>(0, aAction);
}

}  // namespace

// ---------------------------------------------------------------------------
// The routines. Each is chosen once by the constructor; the descending forms
// negate the ascending ones.

struct TqvKeyFieldRoutines {
  using TCodePage = E::TCodePage;

  // ---- Code pages

  // 8-bit text into UTF-16; aDest holds at least aLength units (no page of
  // ours gives more units than bytes).
  static size_t ToWide(const TCodePage& aPage, const uint8_t* aText, size_t aLength, char16_t* aDest,
                       std::u16string_view aAction)
  {
    // A page with a table needs no library call: each byte gives exactly one unit, so the length
    // stays the same. Other pages may answer fewer units than bytes, which is why callers go on
    // with the returned count.
    if (aPage.Table) {
      for (size_t i = 0; i < aLength; ++i)
        aDest[i] = aPage.Table[aText[i]];
      return aLength;
    }
    size_t written = 0;
    if (platform::MultiByteToWideBuf(aPage.CodePage, {reinterpret_cast<const char*>(aText), aLength}, aDest,
                                     aLength, written) != platform::TConvertResult::crOk)
      RaiseOS(aAction);
    return written;
  }

  // UTF-16 into at most aCapacity bytes of a code page, cut after the last
  // whole character that fits; answers the bytes written.
  static size_t ToAnsi(const TCodePage& aPage, const char16_t* aText, size_t aLength, uint8_t* aDest,
                       size_t aCapacity, std::u16string_view aAction)
  {
    auto* dest = reinterpret_cast<char*>(aDest);
    size_t written = 0;
    // In a single-byte page a unit takes no more than one byte, so cutting to aCapacity units
    // beforehand keeps the result within the buffer.
    if (!aPage.MultiByte) {
      aLength = std::min(aLength, aCapacity);
      if (platform::WideToMultiByteBuf(aPage.CodePage, {aText, aLength}, dest, aCapacity, written) !=
          platform::TConvertResult::crOk)
        RaiseOS(aAction);
      return written;
    }
    // The whole text is tried first, since it usually fits. Only a buffer that is too small leaves
    // the switch for the slower loop; RaiseOS does not return, so the second case cannot run on
    // into the third.
    switch (platform::WideToMultiByteBuf(aPage.CodePage, {aText, aLength}, dest, aCapacity, written)) {
      case platform::TConvertResult::crOk: return written;
      case platform::TConvertResult::crInvalidCodePage: RaiseOS(aAction);
      case platform::TConvertResult::crBufferTooSmall: break;
    }
    // Too long: character by character while they fit; the bytes after
    // them, which the failed attempt wrote, become zeros again.
    size_t out = 0;
    for (size_t i = 0; i < aLength;) {
      // The two halves of a surrogate pair are one character and have to be converted together.
      size_t units = IsLeadSurrogate(aText[i]) && i + 1 < aLength && IsTrailSurrogate(aText[i + 1]) ? 2 : 1;
      char bytes[16];
      size_t n = 0;
      if (platform::WideToMultiByteBuf(aPage.CodePage, {aText + i, units}, bytes, sizeof bytes, n) !=
          platform::TConvertResult::crOk)
        RaiseOS(aAction);
      // With a capacity of 5 and UTF-8 characters of 1, 2 and 3 bytes, out goes to 1 and then 3;
      // the third would make 6, so the loop ends and the bytes at 3 and 4 are cleared.
      if (out + n > aCapacity)
        break;
      std::memcpy(dest + out, bytes, n);
      out += n;
      i += units;
    }
    std::memset(dest + out, 0, aCapacity - out);
    return out;
  }

  // ---- Locale comparison

  static int32_t Collate(uint32_t aLocale, uint32_t aFlags, const char16_t* aA, size_t aLengthA,
                         const char16_t* aB, size_t aLengthB, std::u16string_view aAction)
  {
    int32_t order = 0;
    if (!platform::CompareStringW(aLocale, aFlags, {aA, aLengthA}, {aB, aLengthB}, order))
      RaiseOS(aAction);
    return order;
  }

  static int32_t Collate(const E& e, const char16_t* aA, size_t aLengthA, const char16_t* aB, size_t aLengthB,
                         std::u16string_view aAction)
  {
    return Collate(e.fLocaleId, e.fCompareFlags, aA, aLengthA, aB, aLengthB, aAction);
  }

  // Two 8-bit texts in the key's code page under the locale.
  static int32_t CollateAnsi(const E& e, const uint8_t* aA, size_t aLengthA, const uint8_t* aB, size_t aLengthB,
                             std::u16string_view aAction)
  {
    // The buffers are sized by the byte counts, which is enough because a conversion gives no more
    // units than bytes.
    TWideScratch a(aLengthA, tCompareA);
    TWideScratch b(aLengthB, tCompareB);
    size_t na = ToWide(e.fKeyPage, aA, aLengthA, a.Data(), aAction);
    size_t nb = ToWide(e.fKeyPage, aB, aLengthB, b.Data(), aAction);
    return Collate(e, a.Data(), na, b.Data(), nb, aAction);
  }

  // Two 8-bit texts in a multi-byte key code page, each cut to a partial
  // count of characters after conversion.
  static int32_t CollateAnsiPartial(const E& e, const uint8_t* aA, size_t aLengthA, const uint8_t* aB,
                                    size_t aLengthB, int32_t aPartial, std::u16string_view aAction)
  {
    TWideScratch a(aLengthA, tCompareA);
    TWideScratch b(aLengthB, tCompareB);
    size_t na = ToWide(e.fKeyPage, aA, aLengthA, a.Data(), aAction);
    size_t nb = ToWide(e.fKeyPage, aB, aLengthB, b.Data(), aAction);
    // A partial length counts characters, which in a multi-byte page differ from bytes. In UTF-8
    // an accented letter followed by a plain one takes 3 bytes but 2 units; a length of 1 keeps
    // the accented letter whole, where cutting bytes would split it.
    size_t count = PartialCount(aPartial, na, nb);
    return Collate(e, a.Data(), std::min(count, na), b.Data(), std::min(count, nb), aAction);
  }

  // ---- Direction

  template <TqvCompareFieldProc F>
  static int32_t Descend(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    // F must not answer the smallest int32_t, whose negation overflows; the comparisons built on
    // Order answer -1, 0 or 1.
    return -F(e, aA, aB);
  }

  template <TqvPartialCompareFieldProc F>
  static int32_t DescendPartial(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    return -F(e, aA, aB, aLength);
  }

  template <TqvCompareFieldProc F>
  static void SetCompare(E& e)
  {
    // Only the order of values is turned round. In keys with a NULL bitmap the key engine places
    // NULLs itself by NullOrder, before it calls this routine.
    e.fCompareKeyField = e.fAscending ? F : &Descend<F>;
  }

  template <TqvPartialCompareFieldProc F>
  static void SetPartial(E& e)
  {
    e.fPartialCompareKeyField = e.fAscending ? F : &DescendPartial<F>;
  }

  // ---- Scalars

  static int32_t CompareBoolean(const E&, const uint8_t* aA, const uint8_t* aB)
  {
    // Any non-zero byte counts as true, so 1 and 255 are equal.
    return Order<int>(aA[0] != 0, aB[0] != 0);
  }

  // T decides the sign: the bytes FF FF FF FF are above 1 as uint32_t and below it as int32_t.
  template <class T>
  static int32_t CompareNumber(const E&, const uint8_t* aA, const uint8_t* aB)
  {
    return Order(Load<T>(aA), Load<T>(aB));
  }

  static int32_t CompareSingle(const E&, const uint8_t* aA, const uint8_t* aB)
  {
    return qvCompareSingle(Load<float>(aA), Load<float>(aB));
  }

  static int32_t CompareDouble(const E&, const uint8_t* aA, const uint8_t* aB)
  {
    return qvCompareDouble(Load<double>(aA), Load<double>(aB));
  }

  static int32_t CompareExtended(const E&, const uint8_t* aA, const uint8_t* aB)
  {
    return OrderExtended(platform::BytesToExtended(aA), platform::BytesToExtended(aB));
  }

  static int32_t CompareFmtBcd(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    // At most the size of a TBcd is converted; further bytes of a longer segment take no part in
    // the order. The hook called next was checked by ChooseCompare when the engine was made.
    const auto length = static_cast<size_t>(std::min(e.fKeyLength, platform::SizeOfTBcd));
    return qvBcdHooks.BcdCompare(platform::BytesToBcd(aA, length), platform::BytesToBcd(aB, length));
  }

  static int32_t CompareBytes(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    return qvCompareBytes(aA, aB, e.fKeyLength);
  }

  static int32_t PartialCompareBytes(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    return qvCompareBytes(aA, aB, std::min(aLength, e.fKeyLength));
  }

  static int32_t CompareGuidBytes(const E&, const uint8_t* aA, const uint8_t* aB)
  {
    return qvCompareBytes(aA, aB, 16);
  }

  // The registry text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of 16 stored
  // bytes (the first three groups little-endian).
  static void GuidText(const uint8_t* aGuid, char16_t* aText)
  {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    // Gives the stored index of each printed byte: the stored bytes 33 22 11 00 print as 00112233.
    // The hyphens before bytes 4, 6, 8 and 10 make groups of 8, 4, 4, 4 and 12 digits. With the
    // braces that fills 38 units, and no terminating zero is written.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    size_t at = 0;
    aText[at++] = u'{';
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10)
        aText[at++] = u'-';
      uint8_t b = aGuid[kOrder[i]];
      aText[at++] = kHex[b >> 4];
      aText[at++] = kHex[b & 15];
    }
    aText[at] = u'}';
  }

  static int32_t CompareGuidText(const E&, const uint8_t* aA, const uint8_t* aB)
  {
    char16_t a[38];
    char16_t b[38];
    GuidText(aA, a);
    GuidText(aB, b);
    // Compares under the system's default locale without flags, not under the key's own locale.
    // UsesCollator reports the same pair and has to follow a change made here.
    return Collate(platform::LOCALE_SYSTEM_DEFAULT, 0, a, 38, b, 38, u"GuidCompareKey/CompareStringW");
  }

  // ---- Characters

  static int32_t CompareCharBytes(const E&, const uint8_t* aA, const uint8_t* aB) { return Order(aA[0], aB[0]); }

  static int32_t CompareCharNoCase(const E&, const uint8_t* aA, const uint8_t* aB)
  {
    return Order(UpperAscii(aA[0]), UpperAscii(aB[0]));
  }

  static int32_t CompareCharLocale(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    return CollateAnsi(e, aA, 1, aB, 1, u"AnsiCharCompareKey/CompareStringA");
  }

  static int32_t CompareWideChar(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    // Wide characters and wide strings have no bytewise form. fLocaleId is passed on even when it
    // is 0, so UsesCollator answers true for them without looking at the locale.
    const auto a = Load<char16_t>(aA);
    const auto b = Load<char16_t>(aB);
    return Collate(e, &a, 1, &b, 1, u"WideCharCompareKey/CompareStringW");
  }

  // ---- qvtShortString: max = min(key length - 1, 255) characters

  static size_t ShortMax(const E& e) noexcept { return static_cast<size_t>(std::clamp(e.fKeyLength - 1, 0, 255)); }

  static int32_t CompareShort(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    return qvCompareShortStr(aA, aB, static_cast<int32_t>(ShortMax(e)));
  }

  static int32_t CompareShortNoCase(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    return qvCompareShortStrNoCase(aA, aB, static_cast<int32_t>(ShortMax(e)));
  }

  static int32_t PartialShortMax(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    // A named operand supplies its length byte, and the result never goes past the segment: with a
    // key length of 21 a partial length of 30 becomes 20, and naming the first operand when it
    // holds "abc" gives 3.
    return static_cast<int32_t>(std::min(PartialCount(aLength, aA[0], aB[0]), ShortMax(e)));
  }

  static int32_t PartialCompareShort(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    return qvCompareShortStr(aA, aB, PartialShortMax(e, aA, aB, aLength));
  }

  static int32_t PartialCompareShortNoCase(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    return qvCompareShortStrNoCase(aA, aB, PartialShortMax(e, aA, aB, aLength));
  }

  static int32_t CompareShortLocale(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    const size_t max = ShortMax(e);
    // The length byte is not relied on alone: a value beyond the segment is cut to max, so no byte
    // behind the segment is read.
    return CollateAnsi(e, aA + 1, std::min<size_t>(aA[0], max), aB + 1, std::min<size_t>(aB[0], max),
                       u"ShortAnsiStrCompareKey/CompareStringA");
  }

  static int32_t PartialCompareShortLocale(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    const size_t count = std::min(PartialCount(aLength, aA[0], aB[0]), ShortMax(e));
    return CollateAnsi(e, aA + 1, std::min<size_t>(aA[0], count), aB + 1, std::min<size_t>(aB[0], count),
                       u"ShortAnsiStrPartialCompareKey/CompareStringA");
  }

  // The direction is a template argument because the two forms name different actions in their
  // errors. ChooseCompare therefore stores them directly; passing them through SetPartial would
  // negate the result a second time.
  template <bool Descending>
  static int32_t ShortAnsiStrPartialCompareKeyMBCS(const E& e, const uint8_t* aA, const uint8_t* aB,
                                                   int32_t aLength)
  {
    const size_t max = ShortMax(e);
    const int32_t order = CollateAnsiPartial(e, aA + 1, std::min<size_t>(aA[0], max), aB + 1,
                                             std::min<size_t>(aB[0], max), aLength,
                                             Descending ? u"DescendShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
                                                        : u"ShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar");
    return Descending ? -order : order;
  }

  // ---- qvtNullString: max = key length - 1 characters

  static size_t NullMax(const E& e) noexcept { return static_cast<size_t>(std::max(e.fKeyLength - 1, 0)); }

  // The text length inside a segment image.
  static size_t NullLength(const E& e, const uint8_t* aText) noexcept
  {
    // The segment length is a valid bound for record fields too, because a field is only compared
    // in place when it is as long as its segment.
    return AnsiLength(aText, static_cast<size_t>(e.fKeyLength));
  }

  template <bool NoCase>
  static int32_t StrLComp(const uint8_t* aA, const uint8_t* aB, size_t aMax) noexcept
  {
    if constexpr (!NoCase)
      return qvCompareTexts(aA, aB, aMax);
    for (size_t i = 0; i < aMax; ++i) {
      uint8_t a = NoCase ? UpperAscii(aA[i]) : aA[i];
      uint8_t b = NoCase ? UpperAscii(aB[i]) : aB[i];
      if (a != b)
        return a < b ? -1 : 1;
      // Both texts end here, as a equals b. Bytes behind the zero can be left over from an earlier
      // value and must not decide the order.
      if (a == 0)
        return 0;
    }
    return 0;
  }

  template <bool NoCase>
  static int32_t CompareNull(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    return StrLComp<NoCase>(aA, aB, NullMax(e));
  }

  template <bool NoCase>
  static int32_t PartialCompareNull(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    // The texts are measured only when a special value asks for the length of one of them;
    // PartialCount then sees ordinary lengths only, so it gets zeros for the counts.
    size_t count = aLength == qvPartialLengthOfFirst    ? NullLength(e, aA)
                   : aLength == qvPartialLengthOfSecond ? NullLength(e, aB)
                                                        : PartialCount(aLength, 0, 0);
    return StrLComp<NoCase>(aA, aB, std::min(count, NullMax(e)));
  }

  static int32_t CompareNullLocale(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    return CollateAnsi(e, aA, NullLength(e, aA), aB, NullLength(e, aB), u"NullAnsiStrCompareKey/CompareStringA");
  }

  static int32_t PartialCompareNullLocale(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    const size_t lengthA = NullLength(e, aA);
    const size_t lengthB = NullLength(e, aB);
    const size_t count = std::min(PartialCount(aLength, lengthA, lengthB), NullMax(e));
    return CollateAnsi(e, aA, std::min(lengthA, count), aB, std::min(lengthB, count),
                       u"NullAnsiStrPartialCompareKey/CompareStringA");
  }

  template <bool Descending>
  static int32_t NullAnsiStrPartialCompareKeyMBCS(const E& e, const uint8_t* aA, const uint8_t* aB,
                                                  int32_t aLength)
  {
    const int32_t order =
        CollateAnsiPartial(e, aA, NullLength(e, aA), aB, NullLength(e, aB), aLength,
                           Descending ? u"DescendNullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"
                                      : u"NullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar");
    return Descending ? -order : order;
  }

  // ---- qvtWideString

  static size_t WideUnits(const E& e) noexcept { return static_cast<size_t>(std::max(e.fKeyLength / 2, 0)); }

  // Two UTF-16 texts (as stored, not necessarily aligned) under the locale.
  static int32_t CollateWide(const E& e, const uint8_t* aA, size_t aLengthA, const uint8_t* aB, size_t aLengthB,
                             std::u16string_view aAction)
  {
    TWideScratch a(aLengthA, tCompareA);
    TWideScratch b(aLengthB, tCompareB);
    std::memcpy(a.Data(), aA, aLengthA * 2);
    std::memcpy(b.Data(), aB, aLengthB * 2);
    return Collate(e, a.Data(), aLengthA, b.Data(), aLengthB, aAction);
  }

  static int32_t CompareWide(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    const size_t units = WideUnits(e);
    return CollateWide(e, aA, WideLength(aA, units), aB, WideLength(aB, units), u"WideStrCompareKey/CompareStringW");
  }

  static int32_t PartialCompareWide(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    const size_t units = WideUnits(e);
    const size_t lengthA = WideLength(aA, units);
    const size_t lengthB = WideLength(aB, units);
    // The last unit of the segment is kept for the terminating zero: a key length of 22 bytes
    // makes 11 units and at most 10 characters.
    const size_t max = units > 0 ? units - 1 : 0;
    const size_t count = std::min(PartialCount(aLength, lengthA, lengthB), max);
    return CollateWide(e, aA, std::min(lengthA, count), aB, std::min(lengthB, count),
                       u"WideStrPartialCompareKey/CompareStringW");
  }

  // ---- Records compared through their images

  static int32_t BuildAndCompare(const E& e, const uint8_t* aA, const uint8_t* aB)
  {
    // Both images start from zeros because a build routine may write less than the segment;
    // ShortStrBuildKey, for one, leaves the bytes behind the text alone. The direction is already
    // part of CompareKeyField, so the result is returned as it is.
    const auto length = static_cast<size_t>(e.fKeyLength);
    TRecordScratch a(length, tRecordA);
    TRecordScratch b(length, tRecordB);
    std::memset(a.Data(), 0, length);
    std::memset(b.Data(), 0, length);
    e.BuildKeyField(aA, a.Data());
    e.BuildKeyField(aB, b.Data());
    return e.CompareKeyField(a.Data(), b.Data());
  }

  static int32_t BuildAndPartialCompare(const E& e, const uint8_t* aA, const uint8_t* aB, int32_t aLength)
  {
    const auto length = static_cast<size_t>(e.fKeyLength);
    TRecordScratch a(length, tRecordA);
    TRecordScratch b(length, tRecordB);
    std::memset(a.Data(), 0, length);
    std::memset(b.Data(), 0, length);
    e.BuildKeyField(aA, a.Data());
    e.BuildKeyField(aB, b.Data());
    return e.PartialCompareKeyField(a.Data(), b.Data(), aLength);
  }

  // ---- Build routines

  static void CopyPlain(const E& e, const uint8_t* aField, uint8_t* aKey)
  {
    // fCopyLength is the smaller of field and segment length, so neither buffer is overrun. The
    // rest of a longer segment keeps the zeros the caller put there.
    std::memcpy(aKey, aField, static_cast<size_t>(e.fCopyLength));
  }

  static void CopyShort(const E& e, const uint8_t* aField, uint8_t* aKey)
  {
    // One byte of fCopyLength is the length byte. A key of 10 characters has fCopyLength 11, so a
    // field of 25 characters gives the length byte 10 and its first 10 characters.
    const auto n = static_cast<uint8_t>(std::min<int32_t>(aField[0], std::max(e.fCopyLength - 1, 0)));
    std::memcpy(aKey + 1, aField + 1, n);
    aKey[0] = n;
  }

  static void CopyNull(const E& e, const uint8_t* aField, uint8_t* aKey)
  {
    if (e.fCopyLength <= 0)
      return;
    std::memcpy(aKey, aField, static_cast<size_t>(e.fCopyLength));
    // Ends the text even when the field filled its room without a zero. Bytes behind an earlier
    // zero are copied too, but the comparisons stop before them.
    aKey[e.fCopyLength - 1] = 0;
  }

  static void CopyWide(const E& e, const uint8_t* aField, uint8_t* aKey)
  {
    // An odd length loses its last byte, so that only whole units are copied and the last of them
    // can be made the terminating zero.
    const int32_t length = e.fCopyLength & ~1;
    if (length <= 0)
      return;
    std::memcpy(aKey, aField, static_cast<size_t>(length));
    aKey[length - 2] = 0;
    aKey[length - 1] = 0;
  }

  // The characters of a qvtShortString field in the field's code page,
  // re-encoded in aTarget: at most the key characters, at most the bytes
  // the image holds, cut after a whole character.
  template <bool ToKeyPage>
  static void ShortStrBuildKey(const E& e, const uint8_t* aField, uint8_t* aKey)
  {
    static constexpr std::u16string_view kToWide =
        ToKeyPage ? u"ShortStrBuildKeyConvert/MultiByteToWideChar" : u"ShortStrBuildKeyTruncate/MultiByteToWideChar";
    static constexpr std::u16string_view kToAnsi =
        ToKeyPage ? u"ShortStrBuildKeyConvert/WideCharToMultiByte" : u"ShortStrBuildKeyTruncate/WideCharToMultiByte";
    const size_t length = std::min<size_t>(aField[0], static_cast<size_t>(std::max(e.fFieldLength - 1, 0)));
    if (length == 0) {
      aKey[0] = 0;
      return;
    }
    // The length byte caps the text at 255 bytes and the conversion gives no more units than
    // bytes, so 256 units are enough here.
    char16_t wide[256];
    size_t n = ToWide(e.fFieldPage, aField + 1, length, wide, kToWide);
    n = WholeUnits(wide, n, static_cast<size_t>(e.fKeyChars));
    // The text is first cut to the key characters and then, in ToAnsi, to the bytes of the
    // segment. ShortMax is at most 255, so the number of bytes written fits the length byte.
    aKey[0] = static_cast<uint8_t>(
        ToAnsi(ToKeyPage ? e.fKeyPage : e.fFieldPage, wide, n, aKey + 1, ShortMax(e), kToAnsi));
  }

  template <bool ToKeyPage>
  static void NullStrBuildKey(const E& e, const uint8_t* aField, uint8_t* aKey)
  {
    static constexpr std::u16string_view kToWide =
        ToKeyPage ? u"NullStrBuildKeyConvert/MultiByteToWideChar" : u"NullStrBuildKeyTruncate/MultiByteToWideChar";
    static constexpr std::u16string_view kToAnsi =
        ToKeyPage ? u"NullStrBuildKeyConvert/WideCharToMultiByte" : u"NullStrBuildKeyTruncate/WideCharToMultiByte";
    if (e.fKeyLength <= 0)
      return;
    const size_t length = AnsiLength(aField, static_cast<size_t>(e.fFieldLength));
    if (length == 0) {
      aKey[0] = 0;
      return;
    }
    TWideScratch wide(length, tBuildWide);
    size_t n = ToWide(e.fFieldPage, aField, length, wide.Data(), kToWide);
    n = WholeUnits(wide.Data(), n, static_cast<size_t>(e.fKeyChars));
    const size_t written =
        ToAnsi(ToKeyPage ? e.fKeyPage : e.fFieldPage, wide.Data(), n, aKey, NullMax(e), kToAnsi);
    // At most NullMax bytes were written, one less than the segment, so the zero falls inside it:
    // a segment of 11 bytes takes 10 and has its zero at index 10 at the latest.
    aKey[written] = 0;
  }

  // ---- Digits only

  static bool IsDigit(uint32_t c) noexcept { return c >= '0' && c <= '9'; }

  static void DigitsNull(const E& e, const uint8_t* aField, uint8_t* aKey)
  {
    if (e.fCopyLength <= 0)
      return;
    const auto max = static_cast<size_t>(e.fCopyLength - 1);
    const size_t length = AnsiLength(aField, static_cast<size_t>(e.fFieldLength));
    size_t out = 0;
    // Runs over the whole field, not just the first fCopyLength bytes, so that digits behind
    // punctuation still count. The field "(030) 12-34" gives "0301234" when fCopyLength is 8 and
    // "03012" when it is 6.
    for (size_t i = 0; i < length && out < max; ++i)
      if (IsDigit(aField[i]))
        aKey[out++] = aField[i];
    aKey[out] = 0;
  }

  static void DigitsShort(const E& e, const uint8_t* aField, uint8_t* aKey)
  {
    if (e.fCopyLength <= 0)
      return;
    // Only the digits and the length byte are written below, so the rest of the image is cleared
    // first.
    std::memset(aKey, 0, static_cast<size_t>(e.fCopyLength));
    const auto max = static_cast<size_t>(std::min(e.fCopyLength - 1, 255));
    const size_t length = std::min<size_t>(aField[0], static_cast<size_t>(std::max(e.fFieldLength - 1, 0)));
    size_t out = 0;
    // Index 0 of both buffers is the length byte, so reading starts at 1 and digit number out goes
    // to 1 + out. The key's length byte can be set only after the loop, when the count is known.
    for (size_t i = 1; i <= length && out < max; ++i)
      if (IsDigit(aField[i]))
        aKey[1 + out++] = aField[i];
    aKey[0] = static_cast<uint8_t>(out);
  }

  static void DigitsWide(const E& e, const uint8_t* aField, uint8_t* aKey)
  {
    if (e.fCopyLength < 2)
      return;
    // Leaves one unit for the terminating zero: 22 bytes hold 10 digits. Only the ASCII digits
    // pass the filter; digits of other scripts are dropped.
    const auto max = static_cast<size_t>(e.fCopyLength / 2 - 1);
    const size_t length = WideLength(aField, static_cast<size_t>(e.fFieldLength / 2));
    size_t out = 0;
    for (size_t i = 0; i < length && out < max; ++i) {
      const auto c = Load<char16_t>(aField + 2 * i);
      if (IsDigit(c)) {
        std::memcpy(aKey + 2 * out, &c, 2);
        ++out;
      }
    }
    aKey[2 * out] = 0;
    aKey[2 * out + 1] = 0;
  }

  // ---- Values

  static void ToVariant(const E& e, const uint8_t* aKey, platform::Variant& aValue)
  {
    VariantFromNative(e.fFieldType, e.fKeyCodePage, e.fUnits, aValue, e.fKeyLength, aKey, e.fDecimals);
  }

  // ---- Choice

  static void ChooseCompare(E& e)
  {
    // A locale other than 0 moves strings and qvtChar from bytewise to locale comparison. Ignoring
    // case then works through fCompareFlags, so fIgnoreCase is asked only in the branches without
    // a locale, which fold ASCII letters themselves.
    const bool locale = e.fLocaleId != 0;
    switch (e.fFieldType) {
      case qvtBoolean: SetCompare<&CompareBoolean>(e); break;
      case qvtChar:
        if (locale)
          SetCompare<&CompareCharLocale>(e);
        else if (e.fIgnoreCase)
          SetCompare<&CompareCharNoCase>(e);
        else
          SetCompare<&CompareCharBytes>(e);
        break;
      case qvtWideChar: SetCompare<&CompareWideChar>(e); break;
      case qvtByte: SetCompare<&CompareNumber<uint8_t>>(e); break;
      case qvtWord16: SetCompare<&CompareNumber<uint16_t>>(e); break;
      case qvtWord32:
      case qvtAutoInc:
      case qvtRecRev: SetCompare<&CompareNumber<uint32_t>>(e); break;
      case qvtInt8: SetCompare<&CompareNumber<int8_t>>(e); break;
      case qvtInt16: SetCompare<&CompareNumber<int16_t>>(e); break;
      // The signed 32-bit and 64-bit groups have to agree with the widths in GetIntegerKeyLayout,
      // which promises its callers that these segments compare as plain signed integers.
      case qvtInt32:
      case qvtDate:
      case qvtTime: SetCompare<&CompareNumber<int32_t>>(e); break;
      case qvtInt64:
      case qvtCurrency:
      case qvtBCD: SetCompare<&CompareNumber<int64_t>>(e); break;
      case qvtSingle: SetCompare<&CompareSingle>(e); break;
      case qvtDouble:
      case qvtDateTime:
      case qvtInterval: SetCompare<&CompareDouble>(e); break;
      case qvtExtended: SetCompare<&CompareExtended>(e); break;
      case qvtFmtBCD:
        platform::Assert(qvBcdHooks.BcdCompare != nullptr);
        SetCompare<&CompareFmtBcd>(e);
        break;
      case qvtByteArray:
        SetCompare<&CompareBytes>(e);
        // Only byte arrays and the three string types get a partial comparison. For all other
        // types the key engine compares the whole segment when it is given a partial length.
        SetPartial<&PartialCompareBytes>(e);
        break;
      case qvtGuid:
        // The two orders differ because printing swaps bytes. The stored bytes 01 00 00 00 print
        // as 00000001 and 00 00 00 01 as 01000000, so the first comes before the second as text
        // but after it as bytes.
        if (e.fTextKeyField)
          SetCompare<&CompareGuidText>(e);
        else
          SetCompare<&CompareGuidBytes>(e);
        break;
      case qvtShortString:
        if (!locale) {
          if (e.fIgnoreCase) {
            SetCompare<&CompareShortNoCase>(e);
            SetPartial<&PartialCompareShortNoCase>(e);
          } else {
            SetCompare<&CompareShort>(e);
            SetPartial<&PartialCompareShort>(e);
          }
        } else {
          SetCompare<&CompareShortLocale>(e);
          // In a multi-byte page the partial length can only be applied after conversion, which
          // the MBCS forms do. In a single-byte page a character is a byte, and the stored text
          // can be cut directly.
          if (e.fKeyPage.MultiByte)
            e.fPartialCompareKeyField =
                e.fAscending ? &ShortAnsiStrPartialCompareKeyMBCS<false> : &ShortAnsiStrPartialCompareKeyMBCS<true>;
          else
            SetPartial<&PartialCompareShortLocale>(e);
        }
        break;
      case qvtNullString:
        if (!locale) {
          if (e.fIgnoreCase) {
            SetCompare<&CompareNull<true>>(e);
            SetPartial<&PartialCompareNull<true>>(e);
          } else {
            SetCompare<&CompareNull<false>>(e);
            SetPartial<&PartialCompareNull<false>>(e);
          }
        } else {
          SetCompare<&CompareNullLocale>(e);
          if (e.fKeyPage.MultiByte)
            e.fPartialCompareKeyField =
                e.fAscending ? &NullAnsiStrPartialCompareKeyMBCS<false> : &NullAnsiStrPartialCompareKeyMBCS<true>;
          else
            SetPartial<&PartialCompareNullLocale>(e);
        }
        break;
      case qvtWideString:
        SetCompare<&CompareWide>(e);
        SetPartial<&PartialCompareWide>(e);
        break;
      case qvtBlob:
      case qvtBlobMemo:
      case qvtBlobGraphic:
      case qvtBlobWideMemo: throw EqvCompositeKeyFieldEngineException(qvErrNotSupported);
    }
    // A field type that has no case above is caught here, when the engine is made, and not at the
    // first comparison.
    platform::Assert(e.fCompareKeyField != nullptr);
  }

  static void ChooseBuild(E& e)
  {
    switch (e.fFieldType) {
      case qvtShortString:
        e.fBuildKeyField = &CopyShort;
        // Conversion is tested before truncation because the converting build also cuts to the key
        // characters. In either case different field values can give the same key, so the key no
        // longer counts as exact.
        if (e.fConvert) {
          e.fBuildKeyField = &ShortStrBuildKey<true>;
          e.fExactKey = false;
        } else if (e.fTruncated) {
          // In a single-byte page a shorter copy is enough: 10 key characters and the length byte
          // make 11. A multi-byte page needs the slower build, which counts characters and does
          // not cut one in two.
          if (e.fFieldPage.MultiByte)
            e.fBuildKeyField = &ShortStrBuildKey<false>;
          else
            e.fCopyLength = e.fKeyChars + 1;
          e.fExactKey = false;
        }
        break;
      case qvtNullString:
        e.fBuildKeyField = &CopyNull;
        if (e.fConvert) {
          e.fBuildKeyField = &NullStrBuildKey<true>;
          e.fExactKey = false;
        } else if (e.fTruncated) {
          // The same choice as for short strings; here the extra byte is the terminating zero.
          if (e.fFieldPage.MultiByte)
            e.fBuildKeyField = &NullStrBuildKey<false>;
          else
            e.fCopyLength = e.fKeyChars + 1;
          e.fExactKey = false;
        }
        break;
      case qvtWideString:
        e.fBuildKeyField = &CopyWide;
        if (e.fTruncated) {
          // Two bytes for each character and two for the zero unit that CopyWide writes: 10 key
          // characters give 22 bytes.
          e.fCopyLength = e.fKeyChars * 2 + 2;
          e.fExactKey = false;
        }
        break;
      default: e.fBuildKeyField = &CopyPlain; break;
    }
    // When the segment has the same layout as the field, two records can be compared where their
    // fields lie, without building images. This takes over what ChooseCompare stored, so
    // ChooseCompare has to run first.
    if (!e.fConvert && !e.fTruncated && e.fKeyLength == e.fFieldLength) {
      e.fCompareRecordField = e.fCompareKeyField;
      e.fPartialCompareRecordField = e.fPartialCompareKeyField;
    }
    // BuildAndPartialCompare would call a key comparison that does not exist. Clearing it makes
    // CompareRecords fall back to comparing the whole field.
    if (!e.fPartialCompareKeyField)
      e.fPartialCompareRecordField = nullptr;
  }

  // The digit filter of the "NumbersOnly" engine.
  static void ChooseDigits(E& e)
  {
    // Set for every field type, also those that return below with their routines unchanged, so a
    // "NumbersOnly" key is reported neither as an integer key nor as a plain copy of its field.
    e.fExactKey = false;
    switch (e.fFieldType) {
      case qvtShortString: e.fBuildKeyField = &DigitsShort; break;
      case qvtNullString: e.fBuildKeyField = &DigitsNull; break;
      case qvtWideString: e.fBuildKeyField = &DigitsWide; break;
      default: return;
    }
    // Replaces a comparison in place that ChooseBuild may have chosen. The fields "030-1" and
    // "0301" differ, but their keys are equal, and comparing records has to agree with comparing
    // keys.
    e.fCompareRecordField = &BuildAndCompare;
    e.fPartialCompareRecordField = e.fPartialCompareKeyField ? &BuildAndPartialCompare : nullptr;
  }
};

// ---------------------------------------------------------------------------
// Construction

namespace {

using TCodePage = TqvKeyFieldRoutines::TCodePage;

// The facts of a code page; 0 stands for the system code page.
TCodePage CodePageOf(uint16_t aCodePage)
{
  TCodePage page;
  page.CodePage = aCodePage != 0 ? aCodePage : platform::GetACP();
  const uint32_t maxCharSize = platform::MaxCharSize(page.CodePage);
  // A largest character size of 0 is taken as an unknown code page and reported as EINVAL, so an
  // engine is not made for a page that cannot be converted.
  if (maxCharSize == 0) {
    platform::SetLastOSError(EINVAL);
    RaiseOS(u"TqvCompositeKeyFieldEngine.Create/GetCPInfo");
  }
  // MultiByte steers the choice of truncating builds and partial comparisons. Table may be null,
  // and then ToWide converts through the library.
  page.MultiByte = maxCharSize > 1;
  page.Table = platform::SingleByteToWideTable(page.CodePage);
  return page;
}

bool IsText(TqvFieldType aType) noexcept
{
  return aType == qvtShortString || aType == qvtNullString || aType == qvtWideString;
}

}  // namespace

TqvCompositeKeyFieldEngine::TqvCompositeKeyFieldEngine(TqvKeyFieldDescriptor* aDescriptor)
{
  platform::Assert(aDescriptor != nullptr);
  fKeyFieldToVariant = &TqvKeyFieldRoutines::ToVariant;
  // The record comparisons start in the general form that builds both images; ChooseBuild replaces
  // them where the fields can be compared directly.
  fCompareRecordField = &TqvKeyFieldRoutines::BuildAndCompare;
  fPartialCompareRecordField = &TqvKeyFieldRoutines::BuildAndPartialCompare;

  // The field is looked up once: the key characters and length are taken
  // over it rather than each finding it again.
  TqvFieldDescriptor* field = aDescriptor->GetFieldDescriptor();
  if (!field)
    aDescriptor->GetKeyChars();  // raises "Invalid field number" for it
  platform::Assert(field != nullptr);  // GetKeyChars refused a key field without field
  fKeyChars = aDescriptor->KeyCharsOver(*field);
  fAscending = aDescriptor->GetAscending();
  // nbAsAscend treats NULL as the lowest value, so it comes first in ascending and last in
  // descending order. The two filter behaviours leave the position alone and make BuildKey refuse
  // records instead.
  switch (aDescriptor->GetNullBehaviour()) {
    case nbTop: break;
    case nbBottom: fNullsLast = true; break;
    case nbAsAscend: fNullsLast = !fAscending; break;
    case nbFilterNull: fFilterNulls = true; break;
    case nbFilterNonNull: fFilterNonNulls = true; break;
  }

  fFieldType = field->GetType();
  fDecimals = field->GetDecPl();
  fFieldLength = field->GetLength();
  fFieldOffset = field->GetOffset();
  fFieldNumber = field->GetNumber();
  fFieldUnits = field->GetUnits();
  fUnits = IsText(fFieldType) ? fKeyChars : fFieldUnits;
  fFieldCodePage = field->GetStorageCodePage();
  // A field of 40 characters with 10 key characters is truncated; one whose characters all go into
  // the key is not.
  fTruncated = IsText(fFieldType) && fKeyChars < fFieldUnits;

  fKeyLength = aDescriptor->KeyLengthOver(*field);
  // Bounds the copying builds by both buffers. It must be set before ChooseBuild, which may
  // shorten it further to the key characters.
  fCopyLength = std::min(fKeyLength, fFieldLength);

  fLocaleDescriptor = aDescriptor->GetLocaleDescriptor();
  auto* text = platform::As<TqvTextKeyFieldDescriptor>(aDescriptor);
  fTextKeyField = text != nullptr;
  fIgnoreCase = text && text->GetIgnoreCase();
  fCompareFlags = fIgnoreCase ? platform::NORM_IGNORECASE : 0;
  if (fLocaleDescriptor) {
    fLocaleId = fLocaleDescriptor->GetLocale();
    fCompareFlags |= fLocaleDescriptor->GetCompareFlags();
    fKeyCodePage = fLocaleDescriptor->GetLocaleAnsiCodePage();
  }
  // Both pages must be known and different. A page of 0 is unspecified, and the text is then taken
  // over without re-encoding.
  fConvert = fFieldCodePage != 0 && fKeyCodePage != 0 && fFieldCodePage != fKeyCodePage;
  fFieldPage = CodePageOf(fFieldCodePage);
  fKeyPage = CodePageOf(fKeyCodePage);

  // The order matters: both calls read the members set above, and ChooseBuild reuses the
  // comparisons that ChooseCompare has stored.
  TqvKeyFieldRoutines::ChooseCompare(*this);
  TqvKeyFieldRoutines::ChooseBuild(*this);
}

TqvCompositeKeyFieldEngine* TqvCompositeKeyFieldEngine::Create(TqvKeyFieldDescriptor* aDescriptor)
{
  return new TqvCompositeKeyFieldEngine(aDescriptor);
}

void TqvCompositeKeyFieldEngine::CheckDescriptor(TqvKeyFieldDescriptor*) {}

// True when the segment is the field's bytes unchanged, so that a record's field can be compared
// with a stored key directly. Texts never qualify because they have build routines of their own,
// and an engine that compares records through images is ruled out by the last test.
bool TqvCompositeKeyFieldEngine::CopiesFieldWhole() const noexcept
{
  return fBuildKeyField == &TqvKeyFieldRoutines::CopyPlain && fExactKey && !fConvert && !fTruncated &&
         fKeyLength == fFieldLength && fCopyLength == fKeyLength && fCompareRecordField == fCompareKeyField;
}

// Writes aLocale and aFlags only when it answers true. A change to the locale choice in
// ChooseCompare has to be repeated here, or GetCollators would report other collators than the
// comparisons use.
bool TqvCompositeKeyFieldEngine::UsesCollator(uint32_t& aLocale, uint32_t& aFlags) const noexcept
{
  // The same choice as the comparison routines make.
  bool collated = false;
  switch (fFieldType) {
    case qvtChar:
    case qvtShortString:
    case qvtNullString: collated = fLocaleId != 0; break;
    case qvtWideChar:
    case qvtWideString: collated = true; break;
    case qvtGuid:
      if (fTextKeyField) {
        aLocale = platform::LOCALE_SYSTEM_DEFAULT;
        aFlags = 0;
        return true;
      }
      break;
    default: break;
  }
  if (collated) {
    aLocale = fLocaleId;
    aFlags = fCompareFlags;
  }
  return collated;
}

// The base constructor has already chosen all routines, and ChooseDigits then replaces the build
// and the record comparisons. The key comparison stays that of the text type, so without a locale
// "10" sorts before "9" in ascending order.
TqvNumbersOnlyCKFE::TqvNumbersOnlyCKFE(TqvKeyFieldDescriptor* aDescriptor)
    : TqvCompositeKeyFieldEngine(aDescriptor)
{
  TqvKeyFieldRoutines::ChooseDigits(*this);
}

TqvCompositeKeyFieldEngine* TqvNumbersOnlyCKFE::Create(TqvKeyFieldDescriptor* aDescriptor)
{
  return new TqvNumbersOnlyCKFE(aDescriptor);
}

// ---------------------------------------------------------------------------
// Composite key engines

constinit const TqvKeyEngineClass TqvCompKeyEngine::ClassInfo{
    {{"TqvCompKeyEngine", &TqvBaseKeyEngine::ClassInfo}, &TqvCompKeyEngine::GetRegistry},
    &qvKeyEngineFactory<TqvCompKeyEngine>,
    &TqvCompKeyEngine::CheckDescriptor,
    &TqvCompKeyEngine::CanRebuildFromRecords};
constinit const TqvKeyEngineClass TqvNoNullCompKeyEngine::ClassInfo{
    {{"TqvNoNullCompKeyEngine", &TqvCompKeyEngine::ClassInfo}, &TqvNoNullCompKeyEngine::GetRegistry},
    &qvKeyEngineFactory<TqvNoNullCompKeyEngine>,
    &TqvNoNullCompKeyEngine::CheckDescriptor,
    &TqvNoNullCompKeyEngine::CanRebuildFromRecords};

namespace {

TqvCompKeyDescriptor* CompKeyDescriptorOf(TqvBaseKeyDescriptor* aDescriptor)
{
  // The constructor and CheckDescriptor both come through here, so a descriptor of another kind
  // fails with the same error in either.
  auto* descriptor = platform::As<TqvCompKeyDescriptor>(aDescriptor);
  if (!descriptor)
    throw platform::EInvalidCast(u"Invalid class typecast");
  return descriptor;
}

}  // namespace

TqvCompKeyEngine::TqvCompKeyEngine(TqvBaseKeyDescriptor* aDescriptor) : TqvCompKeyEngine(aDescriptor, true) {}

TqvCompKeyEngine::TqvCompKeyEngine(TqvBaseKeyDescriptor* aDescriptor, bool aNullBitmap)
    : TqvBaseKeyEngine(aDescriptor), fNullBitmap(aNullBitmap)
{
  TqvCompKeyDescriptor* descriptor = CompKeyDescriptorOf(aDescriptor);
  fFieldsDescriptor = descriptor->FindRelated<TqvFieldsDescriptor>();
  fKeyFieldCount = descriptor->GetKeyFieldCount();
  // One bit for each key field, rounded up to whole bytes: 8 fields take 1 byte, 9 take 2. Without
  // a bitmap the first segment starts at 0.
  fDataOffset = fNullBitmap ? (fKeyFieldCount + 7) / 8 : 0;
  fKeyFieldNames.reserve(static_cast<size_t>(fKeyFieldCount));
  fKeyFieldEngines.reserve(static_cast<size_t>(fKeyFieldCount));
  fSegments.reserve(static_cast<size_t>(fKeyFieldCount));
  // Each segment starts where the one before it ends, without padding. With a bitmap, a 4-byte and
  // an 8-byte segment lie at offsets 1 and 5, and the key is 13 bytes long.
  int64_t offset = fDataOffset;
  for (int32_t i = 0; i < fKeyFieldCount; ++i) {
    TqvKeyFieldDescriptor* keyField = descriptor->GetKeyField(i);
    fKeyFieldEngines.push_back(TqvCompositeKeyFieldEngine::CreateForDescriptor(keyField));
    const TqvCompositeKeyFieldEngine& engine = *fKeyFieldEngines.back();
    platform::Assert(fFieldsDescriptor != nullptr);  // the key field found its field through it
    TSegment segment;
    // Borrowed from fKeyFieldEngines, which owns the engine. The engine object stays where it is
    // for the life of the key engine, so the pointer stays valid.
    segment.Engine = &engine;
    segment.KeyOffset = static_cast<int32_t>(offset);
    segment.FieldOffset = engine.GetFieldOffset();
    // Field f's NULL flag is bit f mod 32 of the little-endian word f div 32,
    // that is bit f mod 8 of byte f div 8.
    segment.RecordNullByte = fFieldsDescriptor->GetNullFlagsOffset() + engine.GetFieldNumber() / 8;
    segment.RecordNullMask = static_cast<uint8_t>(1u << (engine.GetFieldNumber() % 8));
    // The key counts its NULL bits by position in the key, the record by field number. For field
    // 13 as the third key field the record flag is mask 0x20 in byte 1 of the flags, the key's is
    // mask 0x04 in byte 0.
    segment.KeyNullByte = i / 8;
    segment.KeyNullMask = static_cast<uint8_t>(1u << (i % 8));
    segment.NullOrder = engine.GetNullsLast() ? -1 : 1;
    segment.FilterNulls = engine.GetFilterNulls();
    segment.FilterNonNulls = engine.GetFilterNonNulls();
    fSegments.push_back(segment);
    offset += engine.GetKeyLength();

    std::u16string name = fFieldsDescriptor->GetField(engine.GetFieldNumber())->GetName();
    // The suffix tells apart segments made from the same field by different engines: a field
    // "Phone" appears as "Phone" and as "Phone_NumbersOnly".
    if (!keyField->GetKeyFieldEngine().empty())
      name += u"_" + keyField->GetKeyFieldEngine();
    fKeyFieldNames.push_back(std::move(name));
  }
  // The segments fill the key exactly.
  platform::Assert(offset == GetKeyLength());
  // Holds only when every segment is a plain copy. One text or truncated segment sends
  // RecordKeyDiffers to the base class, and so does a key without segments.
  fSegmentsAreFields = !fSegments.empty();
  for (const TSegment& segment : fSegments)
    fSegmentsAreFields = fSegmentsAreFields && segment.Engine->CopiesFieldWhole();
}

TqvCompKeyEngine::~TqvCompKeyEngine() = default;

void TqvCompKeyEngine::CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor)
{
  TqvCompKeyDescriptor* descriptor = CompKeyDescriptorOf(aDescriptor);
  // Looks up each engine name and runs that class's own check; no field engine is made here.
  for (int32_t i = 0; i < descriptor->GetKeyFieldCount(); ++i)
    TqvCompositeKeyFieldEngine::CheckEngineName(descriptor->GetKeyField(i));
}

TqvCompositeKeyFieldEngine* TqvCompKeyEngine::GetKeyFieldEngine(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= fKeyFieldCount)
    throw EqvBaseKeyEngineException(qvErrInvalidDescNum);
  return fKeyFieldEngines[static_cast<size_t>(aIndex)].get();
}

bool TqvCompKeyEngine::GetKeyFieldInfo(int32_t aIndex, std::u16string_view aName, const uint8_t* aKey,
                                       uint16_t& aType, uint16_t& aUnits, bool& aIsNull, const uint8_t*& aData,
                                       uint16_t& aCodePage)
{
  // A name takes precedence over the index. An unknown one gives -1, which the range test below
  // turns into false.
  if (!aName.empty())
    aIndex = KeyFieldIndexByName(aName);
  if (aIndex < 0 || aIndex >= fKeyFieldCount)
    return false;
  const TSegment& segment = fSegments[static_cast<size_t>(aIndex)];
  TqvCompositeKeyFieldEngine& engine = *fKeyFieldEngines[static_cast<size_t>(aIndex)];
  aType = static_cast<uint16_t>(engine.GetFieldType() & 0x7F);
  aUnits = static_cast<uint16_t>(engine.GetUnits());
  aCodePage = engine.GetStorageCodePage();
  // Without a key the type, units and code page are still answered and the value counts as NULL,
  // so a caller can ask for the layout alone.
  aIsNull = !aKey || (fNullBitmap && (aKey[segment.KeyNullByte] & segment.KeyNullMask) != 0);
  aData = aIsNull ? nullptr : aKey + segment.KeyOffset;
  // A short string reports its actual length and the address of its first character: for "abc"
  // aUnits becomes 3 and aData skips the length byte. The other types keep the units of the
  // segment.
  if (!aIsNull && aType == qvtShortString) {
    aUnits = aData[0];
    ++aData;
  }
  return true;
}

int32_t TqvCompKeyEngine::KeyFieldIndexByName(std::u16string_view aName) const
{
  // Names compare without regard to letter case.
  for (size_t i = 0; i < fKeyFieldNames.size(); ++i)
    if (platform::SameText(fKeyFieldNames[i], aName))
      return static_cast<int32_t>(i);
  return -1;
}

IqvFieldInfo* TqvCompKeyEngine::GetKeyFieldIntf(int32_t aIndex)
{
  return GetKeyFieldEngine(aIndex);
}

void TqvCompKeyEngine::InitKey(uint8_t* aKey)
{
  if (!aKey)
    return;
  std::memset(aKey, 0, GetKeyLength());
  // All bits set means that every segment is NULL until BuildKey clears its bit. Bits beyond the
  // last key field are never cleared: with 3 fields the byte of a key without NULLs is 0xF8.
  if (fNullBitmap)
    std::memset(aKey, 0xFF, static_cast<size_t>(fDataOffset));
}

TqvErrorCode TqvCompKeyEngine::BuildKey(const uint8_t* aRecord, uint8_t* aKey, TqvRefNr, bool aIgnoreFilter)
{
  if (!aRecord)
    return qvErrInvalidParam;
  if (FilteredOut(aRecord, aIgnoreFilter))
    return qvKeyNotInIndex;
  // Keys without bitmap start from zeros too, so that the bytes after a
  // text never keep what the buffer held before.
  InitKey(aKey);
  for (const TSegment& segment : fSegments) {
    if (fNullBitmap) {
      // A NULL field leaves its bit set and its segment zero, whatever bytes the record holds
      // there, so equal keys come out the same. With a NULL filter the record has no key at all;
      // what is in aKey by then is unfinished.
      if (aRecord[segment.RecordNullByte] & segment.RecordNullMask) {
        if (segment.FilterNulls && !aIgnoreFilter)
          return qvKeyNotInIndex;
        continue;
      }
      if (segment.FilterNonNulls && !aIgnoreFilter)
        return qvKeyNotInIndex;
      // With 3 fields of which the second is NULL, the bitmap goes from 0xFF to 0xFE for the first
      // and to 0xFA for the third.
      aKey[segment.KeyNullByte] &= static_cast<uint8_t>(~segment.KeyNullMask);
    }
    segment.Engine->BuildKeyField(aRecord + segment.FieldOffset, aKey + segment.KeyOffset);
  }
  return qvErrNone;
}

int32_t TqvCompKeyEngine::WholeSegments(int32_t aFieldCount, int32_t aPartialLength) const noexcept
{
  // A partial length takes the last segment out of the whole ones. With 3 key fields, a count of 2
  // gives 2, with a partial length or without; a count of 3 gives 3, but 2 with a partial length;
  // a count of 0 gives 3, or 0 with a partial length, so that the first segment is compared
  // partially. The lower bound covers a key without fields.
  int32_t count;
  if (aFieldCount > 0)
    count = std::min(aFieldCount, aPartialLength != 0 ? fKeyFieldCount - 1 : fKeyFieldCount);
  else
    count = aPartialLength != 0 ? 0 : fKeyFieldCount;
  return std::max(count, 0);
}

namespace {

// The order of two fields of which at least one is NULL; 2 when neither is.
inline int32_t CompareNulls(bool aNullA, bool aNullB, int32_t aNullOrder) noexcept
{
  // With a NULL order of 1 a single NULL on the first side answers -1 and sorts before every
  // value; with -1 it sorts after them. The answer 2 cannot be confused with an order, which is
  // -1, 0 or 1.
  if (aNullA)
    return aNullB ? 0 : -aNullOrder;
  return aNullB ? aNullOrder : 2;
}

}  // namespace

int32_t TqvCompKeyEngine::CompareWholeKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aCount) const
{
  const TSegment* segments = fSegments.data();
  for (int32_t i = 0; i < aCount; ++i) {
    const TSegment& segment = segments[i];
    if (fNullBitmap) {
      const int32_t nulls = CompareNulls((aKey1[segment.KeyNullByte] & segment.KeyNullMask) != 0,
                                         (aKey2[segment.KeyNullByte] & segment.KeyNullMask) != 0, segment.NullOrder);
      // Two NULLs are equal, and the next segment decides. The segment's own bytes are not looked
      // at.
      if (nulls == 0)
        continue;
      if (nulls != 2)
        return nulls;
    }
    // The result already includes the segment's direction, so it is the order of the keys.
    if (const int32_t result = segment.Engine->CompareKeyField(aKey1 + segment.KeyOffset, aKey2 + segment.KeyOffset))
      return result;
  }
  return 0;
}

int32_t TqvCompKeyEngine::CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                                      int32_t aPartialLength)
{
  const int32_t whole = WholeSegments(aFieldCount, aPartialLength);
  if (const int32_t result = CompareWholeKeys(aKey1, aKey2, whole))
    return result;
  // The second test keeps the index below within the segments, since all of them may already have
  // been compared.
  if (aPartialLength <= 0 || whole >= fKeyFieldCount)
    return 0;
  const TSegment& segment = fSegments[static_cast<size_t>(whole)];
  if (fNullBitmap) {
    const int32_t nulls = CompareNulls((aKey1[segment.KeyNullByte] & segment.KeyNullMask) != 0,
                                       (aKey2[segment.KeyNullByte] & segment.KeyNullMask) != 0, segment.NullOrder);
    // Two NULLs answer 0 here as well: this is the last segment to be compared.
    if (nulls != 2)
      return nulls;
  }
  const uint8_t* a = aKey1 + segment.KeyOffset;
  const uint8_t* b = aKey2 + segment.KeyOffset;
  // Numbers, dates and the like have no partial form, so the whole segment is compared and the
  // partial length has no effect.
  return segment.Engine->HasPartialCompare() ? segment.Engine->PartialCompareKeyField(a, b, aPartialLength)
                                             : segment.Engine->CompareKeyField(a, b);
}

int32_t TqvCompKeyEngine::CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2)
{
  return CompareWholeKeys(aKey1, aKey2, fKeyFieldCount);
}

int32_t TqvCompKeyEngine::GetIntegerKeyWidth(int32_t& aOffset) const
{
  aOffset = 0;
  // A width and an offset cannot say where the NULL bit lies, so keys with a bitmap answer 0;
  // GetIntegerKeyLayout describes them in full.
  if (fNullBitmap)
    return 0;
  const TqvIntegerKeyLayout layout = TqvCompKeyEngine::GetIntegerKeyLayout();
  aOffset = layout.At;
  return layout.Width;
}

TqvIntegerKeyLayout TqvCompKeyEngine::GetIntegerKeyLayout() const
{
  TqvIntegerKeyLayout layout;
  if (fKeyFieldCount != 1 || fSegments.empty())
    return layout;
  const TSegment& segment = fSegments.front();
  const TqvCompositeKeyFieldEngine* engine = segment.Engine;
  // Descending or altered segments would not follow the order of the bare integers that a caller
  // reads from the key.
  if (!engine->GetAscending() || !engine->GetExactKey())
    return layout;
  // The types whose segments compare as CompareNumber of a signed integer.
  int32_t width = 0;
  // Unsigned types are left out on purpose: read as signed, 0x80000000 would sort below 0.
  switch (engine->GetType()) {
    case qvtInt64:
    case qvtCurrency:
    case qvtBCD: width = 8; break;
    case qvtInt32:
    case qvtDate:
    case qvtTime: width = 4; break;
    default: return layout;
  }
  if (engine->GetKeyLength() != width)
    return layout;
  layout.Width = width;
  layout.At = segment.KeyOffset;
  // For a single 4-byte field with a bitmap the layout is width 4 at offset 1, with NULL mask 1 in
  // byte 0.
  if (fNullBitmap) {
    layout.NullByte = segment.KeyNullByte;
    layout.NullMask = segment.KeyNullMask;
    layout.NullOrder = segment.NullOrder;
  }
  return layout;
}

TqvTextKeyLayout TqvCompKeyEngine::GetTextKeyLayout() const
{
  TqvTextKeyLayout layout;
  if (fKeyFieldCount != 1 || fSegments.empty() || fNullBitmap)
    return layout;
  const TSegment& segment = fSegments.front();
  const TqvCompositeKeyFieldEngine* engine = segment.Engine;
  // The comparison of an ascending text without locale and case: no other
  // segment has it.
  if (engine->GetCompareKeyFieldProc() != &TqvKeyFieldRoutines::CompareNull<false> || engine->GetKeyLength() < 2)
    return layout;
  // The last byte of the segment is the terminating zero: a key length of 21 gives texts of at
  // most 20 bytes. A key length below 2 has no room for a character and was refused above.
  layout.MaxLength = engine->GetKeyLength() - 1;
  layout.At = segment.KeyOffset;
  return layout;
}

bool TqvCompKeyEngine::RecordKeyDiffers(const uint8_t* aRecord, TqvRefNr aRefNr, const uint8_t* aKey)
{
  if (!fSegmentsAreFields || !aRecord)
    return TqvBaseKeyEngine::RecordKeyDiffers(aRecord, aRefNr, aKey);
  // The key built from the record would hold each field's bytes and its
  // NULL bit: the segments are compared with the fields where they lie.
  for (const TSegment& segment : fSegments) {
    if (fNullBitmap) {
      const bool recordNull = (aRecord[segment.RecordNullByte] & segment.RecordNullMask) != 0;
      // A value on one side and NULL on the other is a difference. When both are NULL the field's
      // bytes do not matter, because BuildKey would not have copied them.
      if (recordNull != ((aKey[segment.KeyNullByte] & segment.KeyNullMask) != 0))
        return true;
      if (recordNull)
        continue;
    }
    // Uses the key's own comparison and not the raw bytes, so values that the index holds for
    // equal, such as the booleans 1 and 255, are not reported as a change.
    if (segment.Engine->CompareKeyField(aRecord + segment.FieldOffset, aKey + segment.KeyOffset) != 0)
      return true;
  }
  return false;
}

int32_t TqvCompKeyEngine::CompareRecords(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr, TqvRefNr,
                                         int32_t aFieldCount, int32_t aPartialLength)
{
  if (!aRecord1 || !aRecord2)
    throw EqvBaseKeyEngineException(qvErrInvalidParam);
  const int32_t whole = WholeSegments(aFieldCount, aPartialLength);
  const TSegment* segments = fSegments.data();
  for (int32_t i = 0; i < whole; ++i) {
    const TSegment& segment = segments[i];
    // Follows CompareWholeKeys step by step, but with the record's NULL flags and field offsets.
    // The two must stay alike, or records would sort differently from the keys built from them.
    // Filters play no part here.
    if (fNullBitmap) {
      const int32_t nulls =
          CompareNulls((aRecord1[segment.RecordNullByte] & segment.RecordNullMask) != 0,
                       (aRecord2[segment.RecordNullByte] & segment.RecordNullMask) != 0, segment.NullOrder);
      if (nulls == 0)
        continue;
      if (nulls != 2)
        return nulls;
    }
    if (const int32_t result =
            segment.Engine->CompareRecordField(aRecord1 + segment.FieldOffset, aRecord2 + segment.FieldOffset))
      return result;
  }
  if (aPartialLength <= 0 || whole >= fKeyFieldCount)
    return 0;
  const TSegment& segment = segments[whole];
  if (fNullBitmap) {
    const int32_t nulls =
        CompareNulls((aRecord1[segment.RecordNullByte] & segment.RecordNullMask) != 0,
                     (aRecord2[segment.RecordNullByte] & segment.RecordNullMask) != 0, segment.NullOrder);
    if (nulls != 2)
      return nulls;
  }
  const uint8_t* a = aRecord1 + segment.FieldOffset;
  const uint8_t* b = aRecord2 + segment.FieldOffset;
  // Asks for the record form separately, since ChooseBuild clears it for types that cannot be
  // compared partially; those compare the whole field.
  return segment.Engine->GetPartialCompareRecordFieldProc()
             ? segment.Engine->PartialCompareRecordField(a, b, aPartialLength)
             : segment.Engine->CompareRecordField(a, b);
}

void TqvCompKeyEngine::SegmentValue(const uint8_t* aKey, int32_t aIndex, platform::Variant& aValue) const
{
  // The index is not checked here; GetKeyFieldAsVariant does that before it calls.
  const TSegment& segment = fSegments[static_cast<size_t>(aIndex)];
  if (!aKey || (fNullBitmap && (aKey[segment.KeyNullByte] & segment.KeyNullMask) != 0)) {
    aValue = platform::Variant::Null();
    return;
  }
  // A segment without a conversion gives an empty variant, which a caller can tell from the Null
  // variant of a NULL field.
  if (!segment.Engine->GetKeyFieldToVariantProc()) {
    aValue = platform::Variant();
    return;
  }
  segment.Engine->KeyFieldToVariant(aKey + segment.KeyOffset, aValue);
}

void TqvCompKeyEngine::GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue)
{
  // -1 asks for the whole key: an array with one value for each key field, or the bare value when
  // the key has exactly one field.
  if (aField == -1 && fKeyFieldCount != 1) {
    std::vector<platform::Variant> values(static_cast<size_t>(fKeyFieldCount));
    for (int32_t i = 0; i < fKeyFieldCount; ++i)
      SegmentValue(aKey, i, values[static_cast<size_t>(i)]);
    aValue = platform::Variant::ArrayOf(std::move(values));
    return;
  }
  if (aField == -1)
    aField = 0;
  if (aField < 0 || aField >= fKeyFieldCount)
    throw EqvBaseKeyEngineException(qvErrInvalidDescNum);
  SegmentValue(aKey, aField, aValue);
}

void TqvCompKeyEngine::GetCollators(std::vector<TqvCollatorUse>& aCollators) const
{
  for (const auto& engine : fKeyFieldEngines) {
    TqvCollatorUse use;
    // Adds to what the caller's list already holds, one entry for each segment that uses a
    // collator; two segments under the same locale give two equal entries.
    if (engine->UsesCollator(use.Locale, use.Flags))
      aCollators.push_back(use);
  }
}

bool TqvCompKeyEngine::KeyHasNull(const uint8_t* aKey)
{
  if (!fNullBitmap || !aKey)
    return false;
  // Tests the bit of each segment rather than the bitmap bytes, because InitKey leaves the unused
  // high bits set: 0xF8 for 3 fields means that nothing is NULL.
  for (const TSegment& segment : fSegments)
    if (aKey[segment.KeyNullByte] & segment.KeyNullMask)
      return true;
  return false;
}

// Without the bitmap the segments start at offset 0 and the record's NULL flags are not consulted,
// so each field is built and compared as a value.
TqvNoNullCompKeyEngine::TqvNoNullCompKeyEngine(TqvBaseKeyDescriptor* aDescriptor)
    : TqvCompKeyEngine(aDescriptor, false)
{
}

// ---------------------------------------------------------------------------
// Registry

namespace {

std::atomic<TqvPadlock*> gRegistryPadlock{nullptr};
// Created by the first RegisterEngine and read or changed under the padlock, except when it is
// freed at shut-down. It holds pointers to class records, not engines.
platform::TStringList* gRegistry = nullptr;

// Holds the registry's padlock, creating it on first use.
class TRegistryLock {
 public:
  TRegistryLock() { TqvPadlock::EnsureAndLock(gRegistryPadlock, false); }
  // Fetches the pointer again, so the padlock must not be exchanged while a TRegistryLock is
  // alive.
  ~TRegistryLock() { gRegistryPadlock.load(std::memory_order_acquire)->Unlock(); }
  TRegistryLock(const TRegistryLock&) = delete;
  TRegistryLock& operator=(const TRegistryLock&) = delete;
};

// Under the lock: the class of the key field's engine name.
const TqvCompositeKeyFieldEngineClass& KeyFieldEngineClassOf(TqvKeyFieldDescriptor* aDescriptor)
{
  const std::u16string& name = aDescriptor->GetKeyFieldEngine();
  int index = -1;
  if (!gRegistry || !gRegistry->Find(name, index))
    throw EqvCompositeKeyFieldEngineException(qvErrUnknownSubEngine, u"CompositeKeyFieldEngine \"%s\" is not registered",
                                              {name});
  return *static_cast<const TqvCompositeKeyFieldEngineClass*>(gRegistry->GetObject(index));
}

}  // namespace

void TqvCompositeKeyFieldEngine::RegisterEngine(const TqvCompositeKeyFieldEngineClass& aClass,
                                                std::u16string_view aName)
{
  TRegistryLock lock;
  if (!gRegistry) {
    gRegistry = new platform::TStringList();
    // The list finds names and refuses duplicates only while it is sorted, so both settings come
    // before the first entry. Registering a name twice then raises an error instead of hiding one
    // of the classes.
    gRegistry->SetSorted(true);
    gRegistry->SetDuplicates(platform::TDuplicates::dupError);
  }
  gRegistry->AddObject(aName, const_cast<TqvCompositeKeyFieldEngineClass*>(&aClass));
}

void TqvCompositeKeyFieldEngine::UnregisterEngine(const TqvCompositeKeyFieldEngineClass& aClass)
{
  TRegistryLock lock;
  if (!gRegistry)
    return;
  // Runs backwards because deleting an entry moves the later ones down. Classes derived from
  // aClass go as well, so unregistering the base engine also removes every engine built on it.
  for (int i = gRegistry->Count() - 1; i >= 0; --i)
    if (static_cast<const platform::TClass*>(gRegistry->GetObject(i))->InheritsFrom(aClass))
      gRegistry->Delete(i);
}

std::unique_ptr<TqvCompositeKeyFieldEngine> TqvCompositeKeyFieldEngine::CreateForDescriptor(
    TqvKeyFieldDescriptor* aDescriptor)
{
  // The engine is constructed while the lock is held, so its class cannot be unregistered between
  // the lookup and the call of Create.
  TRegistryLock lock;
  const TqvCompositeKeyFieldEngineClass& cls = KeyFieldEngineClassOf(aDescriptor);
  return std::unique_ptr<TqvCompositeKeyFieldEngine>(cls.Create(aDescriptor));
}

void TqvCompositeKeyFieldEngine::CheckEngineName(TqvKeyFieldDescriptor* aDescriptor)
{
  TRegistryLock lock;
  KeyFieldEngineClassOf(aDescriptor).CheckDescriptor(aDescriptor);
}

void qvsdKeyEngineCompInitialize()
{
  // The field engines come first, because checking or constructing a composite key engine looks
  // them up by name.
  TqvCompositeKeyFieldEngine::RegisterEngine(TqvCompositeKeyFieldEngine::ClassInfo, u"");
  TqvCompositeKeyFieldEngine::RegisterEngine(TqvNumbersOnlyCKFE::ClassInfo, u"NumbersOnly");
  TqvBaseRegisterableEngine::Register(TqvCompKeyEngine::ClassInfo);
  TqvBaseRegisterableEngine::Register(TqvNoNullCompKeyEngine::ClassInfo);
}

void qvsdKeyEngineCompFinalize()
{
  // Undoes the registration in reverse, so that no key engine class is left registered whose field
  // engines are gone.
  TqvBaseRegisterableEngine::Unregister(TqvNoNullCompKeyEngine::ClassInfo);
  TqvBaseRegisterableEngine::Unregister(TqvCompKeyEngine::ClassInfo);
  TqvCompositeKeyFieldEngine::UnregisterEngine(TqvNumbersOnlyCKFE::ClassInfo);
  TqvCompositeKeyFieldEngine::UnregisterEngine(TqvCompositeKeyFieldEngine::ClassInfo);
  // The list and the padlock are freed without holding the lock, so no other thread may use the
  // registry any more. The padlock goes last because the UnregisterEngine calls above still lock
  // it.
  platform::FreeAndNil(gRegistry);
  if (TqvPadlock* padlock = gRegistryPadlock.exchange(nullptr))
    padlock->Free();
}

}  // namespace quill
