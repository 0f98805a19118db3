/*
 * Pins down the exact results of the foundation helpers: comparisons, bit sets, hashing, text and
 * number conversion, identifier checks, handle closing, object handles and the locale and code
 * page tables. Most tests call a helper with fixed input and compare the outcome, often from a
 * table of cases. Identifier checks work in two steps: the helper returns an error code and leaves
 * the reason pending, and an exception built afterwards picks it up. Some tests change settings
 * that outlive them, such as the system locale or the memory status hook, and put them back at the
 * end.
 */
#include "engine/foundation/qvllUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllSync.h"
#include "platform/Locales.h"
#include "platform/StringList.h"
#include "platform/SyncObjs.h"

namespace quill {
namespace qvllUtils_test {
namespace {

// Stands where the standard error text belongs: a pending text is this marker followed by the
// reason, and the exception message shows the standard text in its place.
const std::u16string kMarker = qvStandardTextMarker;

std::u16string PendingText()
{
  TqvErrorCode code = 0;
  std::u16string text;
  EqvBaseException::GetPendingError(code, text);
  return text;
}

// A length-prefixed byte string.
std::vector<uint8_t> Short(std::string_view aText)
{
  // The length goes into one byte, so the text may have at most 255 characters; a longer one would
  // get a wrapped length.
  std::vector<uint8_t> s(aText.size() + 1);
  s[0] = static_cast<uint8_t>(aText.size());
  for (size_t i = 0; i < aText.size(); ++i)
    s[i + 1] = static_cast<uint8_t>(aText[i]);
  return s;
}

TEST(UtilsTest, ScalarComparisons)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // As a signed value 0x80000000 would be negative and sort below 1; the result 1 shows an
  // unsigned comparison.
  EXPECT_EQ(qvCompareWord32(0x80000000u, 1), 1);
  EXPECT_EQ(qvCompareUnsigned(1, 0xFFFFFFFFu), -1);
  EXPECT_EQ(qvCompareInt32(-1, 1), -1);
  // The difference is -255, which cut to eight bits becomes 1, so a comparison by narrow
  // subtraction would give the wrong sign.
  EXPECT_EQ(qvCompareInt8(-128, 127), -1);
  EXPECT_EQ(qvCompareInt64(INT64_MIN, 0), -1);
  // The low halves alone, 0 against 0xFFFFFFFF, would give the opposite order, so the high half
  // must take part.
  EXPECT_EQ(qvCompareInt64(0x100000000LL, 0xFFFFFFFFLL), 1);
  int64_t a = -5, b = -5;
  EXPECT_EQ(qvCompareInt64Ref(a, b), 0);
  b = 0x7FFFFFFF00000000LL;
  EXPECT_EQ(qvCompareInt64Ref(a, b), -1);
  EXPECT_EQ(qvCompareDouble(1.5, 1.5), 0);
  EXPECT_EQ(qvCompareDouble(-0.0, 0.0), 0);
  // NaN sorts above every number and equals itself. Plain floating-point operators call it neither
  // less, equal nor greater, which would leave no usable sort order.
  EXPECT_EQ(qvCompareDouble(nan, 1e308), 1);
  EXPECT_EQ(qvCompareDouble(-1e308, nan), -1);
  EXPECT_EQ(qvCompareDouble(nan, nan), 0);
  EXPECT_EQ(qvCompareSingle(std::nanf(""), 1.0f), 1);
  // Bytes count as unsigned: 0xFF is above 0x7F, while as a signed char it would be -1 and sort
  // below.
  EXPECT_EQ(qvCompareBytes("\x01\xFF", "\x01\x7F", 2), 1);
  EXPECT_EQ(qvCompareBytes("a", "b", 0), 0);
  EXPECT_TRUE(qvSameByteArrays({1, 2}, {1, 2}));
  EXPECT_FALSE(qvSameByteArrays({1, 2}, {1, 2, 0}));
  // Evaluated at compile time, so these helpers must stay constexpr.
  static_assert(qvMinInt32(-3, 2) == -3 && qvMaxInt64(-3, 2) == 2 && qvMaxWord16(7, 9) == 9);
}

TEST(UtilsTest, ShortStringsCompareUpToTheCappedLengths)
{
  // MaxLen caps both lengths before the comparison; Order is the expected result by byte value,
  // OrderNoCase the one that ignores case.
  struct Case {
    const char* A;
    const char* B;
    int32_t MaxLen;
    int32_t Order;
    int32_t OrderNoCase;
  };
  // With a cap of 3, "abcX" and "abcY" are both read as "abc" and are equal; with 4 the last
  // letter decides. If one text is a prefix of the other, the shorter sorts first. Only ASCII
  // letters are folded: "[" (0x5B) and "{" (0x7B) differ by the same bit as "A" and "a" yet stay
  // different, and so do the bytes 0xE4 and 0xC4.
  const Case cases[] = {
      {"abcX", "abcY", 3, 0, 0},      {"abcX", "abcY", 4, -1, -1},  {"abc", "abcd", 255, -1, -1},
      {"abc", "abcd", 3, 0, 0},       {"ABC", "abc", 255, -1, 0},   {"a[", "A{", 255, 1, -1},
      {"\xE4", "\xC4", 255, 1, 1},    {"", "", 0, 0, 0},            {"b", "a", 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> a = Short(c.A), b = Short(c.B);
    EXPECT_EQ(qvCompareShortStr(a.data(), b.data(), c.MaxLen), c.Order) << c.A << "/" << c.B;
    EXPECT_EQ(qvCompareShortStrNoCase(a.data(), b.data(), c.MaxLen), c.OrderNoCase) << c.A << "/" << c.B;
  }
}

TEST(UtilsTest, LocaleCompareUsesTheSystemLocale)
{
  // The system locale is shared by the whole process, so it is saved here and restored at the end.
  platform::LCID saved = platform::GetSystemDefaultLCID();
  // Phone book order treats the umlaut as "ue", and "Mue" comes before "Mul". Dictionary order,
  // set below, treats it as an accented "u", so the accent only breaks the tie and puts the name
  // after "Muller".
  ASSERT_TRUE(platform::SetSystemDefaultLCID(0x10407));
  EXPECT_EQ(qvCompareStrLocale(u"M\u00FCller", u"Muller"), -1);
  ASSERT_TRUE(platform::SetSystemDefaultLCID(0x0407));
  EXPECT_EQ(qvCompareStrLocale(u"M\u00FCller", u"Muller"), 1);
  EXPECT_EQ(qvCompareStrLocale(u"", u""), 0);
  platform::SetSystemDefaultLCID(saved);
}

TEST(UtilsTest, BitSets)
{
  // The third word lies beyond the range in use; its pattern must survive, or the fill ran too
  // far.
  uint32_t bits[3] = {0, 0, 0xAAAAAAAAu};
  qvSetAllBits(bits, 33);  // whole bytes: bits 0..39
  EXPECT_EQ(bits[1], 0xFFu);
  EXPECT_EQ(bits[2], 0xAAAAAAAAu);
  // The count limits the search: bits 0 to 39 are all set, so 40 finds nothing, while 41 also
  // looks at bit 40.
  EXPECT_EQ(qvFirstClearBit(bits, 40), -1);
  EXPECT_EQ(qvFirstClearBit(bits, 41), 40);
  qvClearBit(bits, 33);
  EXPECT_EQ(qvFirstClearBit(bits, 40), 33);

  uint32_t set[2] = {0, 0};
  // Sets bits 0 to 32, so the first clear bit lies in the second word and the search has to cross
  // the word boundary.
  for (int i = 0; i < 33; ++i)
    qvSetBit(set, i);
  EXPECT_EQ(qvFirstClearBit(set, 40), 33);
  qvSetAllBits(set, 40);
  EXPECT_EQ(qvFirstClearBit(set, 40), -1);
  EXPECT_EQ(qvFirstClearBit(set, 0), -1);
  EXPECT_TRUE(qvIsBitSet(set, 39));
  EXPECT_FALSE(qvIsBitSet(set, 40));
  qvClearBit(set, 5);
  EXPECT_FALSE(qvIsBitSet(set, 5));
  EXPECT_EQ(qvFirstClearBit(set, 40), 5);
  qvClearAllBits(set, 40);
  EXPECT_EQ(set[0], 0u);
  EXPECT_EQ(set[1], 0u);

  // 40 bits: one word and one byte; the other bytes of the second word stay.
  uint32_t target[2] = {0x00000001u, 0x00000000u};
  uint32_t source[2] = {0x80000000u, 0xFFFFFFFFu};
  qvOrBits(target, source, 40);
  EXPECT_EQ(target[0], 0x80000001u);
  EXPECT_EQ(target[1], 0x000000FFu);
  // 24 bits are less than one word, so only three bytes are merged and the top byte stays 0.
  uint32_t small[1] = {0};
  uint32_t full[1] = {0xFFFFFFFFu};
  qvOrBits(small, full, 24);
  EXPECT_EQ(small[0], 0x00FFFFFFu);
}

TEST(UtilsTest, ElfHash)
{
  // Traced: 0x61, then 0x610 + 0x62 = 0x672, then 0x6720 + 0x63 = 0x6783. Three bytes never reach
  // the top four bits, so the folding step needs the longer texts below.
  EXPECT_EQ(qvElfHash("abc", 3), 0x6783u);  // the published value, 26499
  EXPECT_EQ(qvElfHash("", 0), 0u);
  // The hash keeps its top four bits clear, however long the input.
  std::mt19937 random(7);
  // The generator has a fixed seed, so each run hashes the same bytes, including values above
  // 0x7F.
  std::string text(1000, '\0');
  for (char& c : text)
    c = static_cast<char>(random());
  for (int32_t length : {8, 9, 100, 1000})
    EXPECT_EQ(qvElfHash(text.data(), length) & 0xF0000000u, 0u);
  // Every prefix hashes as the published algorithm, written out with its
  // branch, hashes it (bookmark checksums must not change).
  const auto published = [](const std::string& aText, int32_t aLength) {
    uint32_t h = 0;
    for (int32_t i = 0; i < aLength; ++i) {
      h = (h << 4) + static_cast<uint8_t>(aText[size_t(i)]);
      // The top four bits are folded into bits 4 to 7 and then cleared: 0x10000005 gives g =
      // 0x10000000, g >> 24 = 0x10, and a result of 0x15.
      if (const uint32_t g = h & 0xF0000000u) {
        h ^= g >> 24;
        h &= ~g;
      }
    }
    return h;
  };
  for (int32_t length = 0; length <= 1000; ++length)
    ASSERT_EQ(qvElfHash(text.data(), length), published(text, length)) << length;
}

TEST(UtilsTest, WideSearchAndSplit)
{
  const char16_t* text = u"xabcx";
  EXPECT_EQ(qvStrPosW(text, u"bc"), text + 2);
  EXPECT_EQ(qvStrPosW(text, u"xabcx"), text);
  EXPECT_EQ(qvStrPosW(text, u"xabcxy"), nullptr);
  EXPECT_EQ(qvStrPosW(text, u"cb"), nullptr);
  // An empty search text counts as not found, unlike strstr, which would return the start of the
  // text.
  EXPECT_EQ(qvStrPosW(text, u""), nullptr);
  EXPECT_EQ(qvStrPosW(u"", u"a"), nullptr);
  EXPECT_EQ(qvStrPosW(nullptr, u"a"), nullptr);
  EXPECT_EQ(qvStrPosW(text, nullptr), nullptr);
  // The result 0 means found and is not a position: "ab" stands at index 1.
  EXPECT_EQ(qvMatchSubstrW(text, u"ab"), 0);
  EXPECT_EQ(qvMatchSubstrW(text, u"ba"), -1);

  // The text is changed in place, so it needs a writable array. U+0130 must become a single "i",
  // because a longer replacement would not fit.
  char16_t lower[] = u"\u00C4BC \u0130x";
  qvStrLowerW(lower);
  EXPECT_EQ(std::u16string(lower), u"\u00E4bc ix");

  TqvAnsiCharSet set;
  set.set(',');
  set.set(';');
  std::u16string head, tail;
  // Splits at the first character that is in the set and drops it; later separators stay in the
  // tail.
  qvSplitAtCharSet(u"a;b,c", set, head, tail);
  EXPECT_EQ(head, u"a");
  EXPECT_EQ(tail, u"b,c");
  qvSplitAtCharSet(u"ab\u012Cc", set, head, tail);  // U+012C is not "," (0x2C)
  EXPECT_EQ(head, u"ab\u012Cc");
  EXPECT_EQ(tail, u"");
  qvSplitAtCharSet(u",", set, head, tail);
  EXPECT_EQ(head, u"");
  EXPECT_EQ(tail, u"");

  uint8_t bytes[] = {0x41, 0xFF};
  uint16_t words[2] = {0, 0};
  // Each byte is widened without a sign: 0xFF becomes 0x00FF, not 0xFFFF.
  qvBytesToWords(bytes, words, 2);
  EXPECT_EQ(words[1], 0x00FF);
  uint16_t swapped[] = {0x1234, 0xFF00};
  qvSwapBytes16(swapped, 2);
  EXPECT_EQ(swapped[0], 0x3412);
  EXPECT_EQ(swapped[1], 0x00FF);
}

TEST(UtilsTest, FileBaseNames)
{
  for (const char16_t* name : {u"Notizen", u"a b", u"x-1_(2)", u"\u00C4rger"})
    EXPECT_TRUE(qvHasNoFileNameChars(name)) << platform::Utf16ToUtf8(name);
  // An empty name is refused, and so is a dot, which rules out names with an extension.
  for (const char16_t* name : {u"", u"a.b", u"a\"", u"*", u"a/b", u"a:b", u"<", u">", u"?", u"a\\b", u"|"})
    EXPECT_FALSE(qvIsValidFileBaseName(name)) << platform::Utf16ToUtf8(name);
}

TEST(UtilsTest, Conversions)
{
  // 1031 is 0x0407, German. Passing the settings explicitly keeps the expected texts independent
  // of the process locale.
  platform::TFormatSettings german = qvLocaleFormatSettings(1031);
  platform::TDateTime when = platform::EncodeDate(2024, 3, 7) + platform::EncodeTime(9, 5, 0, 0);
  EXPECT_EQ(qvIntToStr(-42), u"-42");
  // The smallest value has no positive counterpart, so a conversion that negates first would
  // overflow.
  EXPECT_EQ(qvInt64ToAnsiStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(qvFloatToStr(1.5, german), u"1,5");
  EXPECT_EQ(qvFloatToAnsiStr(-0.25, german), "-0,25");
  EXPECT_EQ(qvDateToStr(when, german), u"07.03.2024");
  EXPECT_EQ(qvTimeToAnsiStr(when, german), "09:05:00");
  EXPECT_EQ(qvDateTimeToAnsiStr(when, german), "07.03.2024 09:05:00");
  struct IntCase {
    const char* Text;
    int32_t Value;
  };
  // Spaces around the number are accepted and "$" marks hexadecimal, so "$1F" is 31. Anything else
  // gives the default, including 2147483648, which is one above the largest 32-bit value.
  for (const IntCase& c : {IntCase{"12", 12}, IntCase{" -7 ", -7}, IntCase{"$1F", 31}, IntCase{"x", -1},
                           IntCase{"2147483648", -1}, IntCase{"", -1}, IntCase{"1\xE4", -1}})
    EXPECT_EQ(qvAnsiStrToIntDef(c.Text, -1), c.Value) << c.Text;

  platform::TGUID guid{0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xFF}};
  EXPECT_EQ(qvGuidToStr(guid), u"{0123ABCD-4567-89EF-0102-A0B0C0D0E0FF}");
  EXPECT_EQ(qvGuidToAnsiStr(platform::TGUID{}), "{00000000-0000-0000-0000-000000000000}");
  platform::TTimeStamp stamp = qvMakeTimeStamp(739000, 3600000);
  EXPECT_EQ(stamp.Date, 739000);
  EXPECT_EQ(stamp.Time, 3600000);
}

TEST(UtilsTest, IdentifierChecks)
{
  struct Case {
    std::u16string Name;
    bool AllowEmpty;
    bool AllowReserved;
    std::u16string Reason;  // empty: valid
  };
  // The limit is 128 characters: 128 pass and 129 fail. Neither flag permits outer spaces. "$a,b"
  // is both reserved and badly spelled, and the reported reason is the comma, so the character
  // check comes before the reserved one.
  const Case cases[] = {
      {u"", false, false, u" Empty string is not allowed."},
      {u"", true, false, u""},
      {u"Name ", false, false, u" Leading/trailing spaces are not allowed."},
      {u" Name", false, false, u" Leading/trailing spaces are not allowed."},
      {u" ", true, true, u" Leading/trailing spaces are not allowed."},
      {std::u16string(128, u'a'), false, false, u""},
      {std::u16string(129, u'a'), false, false, u" Maximum length of 128 characters has been exceeded."},
      {u"$Temp", false, false, u" Reserved Identifier not allowed."},
      {u"$Temp", false, true, u""},
      {u"a,b", false, false, u" \",\" is not a valid character."},
      {u"Gr\u00F6\u00DFe", false, false, u" \"\u00F6\" is not a valid character."},
      {u"a\u4E00", false, false, u" \"\u4E00\" is not a valid character."},
      {u"$a,b", false, false, u" \",\" is not a valid character."},
      {u"Order Lines (2024) #1 & co. [x] {y} ~z! %@^_+-", false, false, u""},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left pending; otherwise a valid name could not be shown to
    // store nothing.
    EqvBaseException::StorePendingError(0, u"");
    TqvErrorCode code = qvCheckIdentifier(c.Name, qvErrInvalidName, c.AllowEmpty, c.AllowReserved);
    if (c.Reason.empty()) {
      EXPECT_EQ(code, qvErrNone) << platform::Utf16ToUtf8(c.Name);
      EXPECT_EQ(PendingText(), u"");
    } else {
      EXPECT_EQ(code, qvErrInvalidName) << platform::Utf16ToUtf8(c.Name);
      EXPECT_EQ(PendingText(), kMarker + c.Reason) << platform::Utf16ToUtf8(c.Name);
    }
  }
  // The caller raises its code and the reason joins the standard text.
  ASSERT_EQ(qvCheckIdentifier(u"Name ", qvErrInvalidName, false, false), qvErrInvalidName);
  // The code appears in both notations: hexadecimal 2754 is 10068.
  EXPECT_EQ(EqvBaseException(qvErrInvalidName).Message(),
            u"QuillDB: Invalid name. Leading/trailing spaces are not allowed. [$2754/10068]");
}

TEST(UtilsTest, MadeIdentifiersAreValid)
{
  struct Case {
    std::u16string Text;
    std::u16string Identifier;
  };
  // Characters that are not allowed and spaces at either end become "_", while inner spaces stay.
  // The last case has 129 characters: cutting it to 128 leaves a space at the end, which must
  // still be replaced, so the cut has to come before the check for outer spaces.
  const Case cases[] = {
      {u" a:b ", u"_a_b_"},
      {u"  x", u"__x"},
      {u"Stra\u00DFe 1", u"Stra_e 1"},
      {u"ok", u"ok"},
      {u"   ", u"___"},
      {std::u16string(127, u'a') + u" b", std::u16string(127, u'a') + u"_"},
  };
  for (const Case& c : cases) {
    std::u16string made = qvMakeIdentifier(c.Text);
    EXPECT_EQ(made, c.Identifier);
    EXPECT_EQ(qvCheckIdentifier(made, qvErrInvalidName, false, true), qvErrNone) << platform::Utf16ToUtf8(made);
  }
  EXPECT_EQ(qvMakeIdentifier(std::u16string(200, u'z')).size(), 128u);
}

TEST(UtilsTest, HandleVariablesCloseOnce)
{
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int32_t handle = fds[0];
  qvCloseHandleVar(handle);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  // The number is given out again; a second close must not touch it.
  int reused = ::dup(fds[1]);
  // dup returns the lowest free descriptor number, which is the one just closed.
  ASSERT_EQ(reused, fds[0]);
  // The variable now holds 0, which means nothing to close. Had it kept the old number, this call
  // would close the new descriptor.
  qvCloseHandleVar(handle);
  EXPECT_NE(::fcntl(reused, F_GETFD), -1);

  int32_t fileHandle = reused;
  qvCloseFileHandleVar(fileHandle);
  EXPECT_EQ(fileHandle, -1);
  EXPECT_EQ(::fcntl(reused, F_GETFD), -1);
  qvCloseFileHandleVar(fileHandle);
  EXPECT_EQ(fileHandle, -1);

  // A file handle variable is emptied to -1, but 0 also counts as empty. Equal flags before and
  // after show that standard input was not closed.
  int stdinFlags = ::fcntl(0, F_GETFD);
  int32_t zero = 0;
  qvCloseFileHandleVar(zero);
  EXPECT_EQ(zero, -1);
  EXPECT_EQ(::fcntl(0, F_GETFD), stdinFlags);

  // A failed close is an operating-system error.
  int32_t closed = fds[1];
  // Closed directly, so the helper's own close must fail with EBADF.
  ASSERT_EQ(::close(fds[1]), 0);
  try {
    qvCloseHandleVar(closed);
    FAIL() << "closing a closed descriptor succeeded";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047);
    EXPECT_EQ(e.GetOSError(), EBADF);
    EXPECT_NE(e.GetErrorText().find(u"[unknown]"), std::u16string::npos);
  }
  // The variable is emptied even though the close threw, so a later call does not try again.
  EXPECT_EQ(closed, 0);
}

TEST(UtilsTest, SignalAndCloseWakesTheWaiter)
{
  // The helper closes the event through the variable; the raw pointer is kept only for the waiting
  // thread.
  auto* event = new platform::TEventObject(false, false);
  platform::TEventObject* variable = event;
  std::atomic<bool> waiting{false};
  platform::TWaitResult result = platform::TWaitResult::wrError;
  std::thread waiter([&] {
    waiting = true;
    result = event->WaitFor(platform::INFINITE);
  });
  // The flag is raised before the wait itself begins, so the short sleep gives the thread time to
  // enter it.
  while (!waiting)
    std::this_thread::yield();
  platform::SleepMs(10);
  qvSignalAndCloseEventVar(variable);
  EXPECT_EQ(variable, nullptr);
  qvSignalAndCloseEventVar(variable);  // nothing left to close
  waiter.join();
  EXPECT_EQ(result, platform::TWaitResult::wrSignaled);
}

TEST(UtilsTest, ObjectHandlesNameLiveObjectsOnly)
{
  TqvObject first;
  TqvPadlock second;
  TqvObjectHandle h1 = qvRegisterObject(&first);
  TqvObjectHandle h2 = qvRegisterObject(&second);
  EXPECT_NE(h1, 0u);
  EXPECT_NE(h1, h2);
  const platform::TClass* cls = nullptr;
  // The lookup reports the class of the registered object, here the derived padlock class; a
  // failed lookup sets it to null.
  ASSERT_TRUE(qvIsObject(h2, cls));
  EXPECT_EQ(cls, &TqvPadlock::ClassInfo);
  EXPECT_EQ(qvObjectOfHandle(h1), &first);

  qvUnregisterObject(h1);
  EXPECT_FALSE(qvIsObject(h1, cls));
  EXPECT_EQ(cls, nullptr);
  // Slots are reused oldest first, and a reused slot has a new generation.
  std::vector<TqvObjectHandle> handles;
  bool reused = false;
  for (int i = 0; i < 10000 && !reused; ++i) {
    handles.push_back(qvRegisterObject(&first));
    // The low 20 bits of a handle are its slot. The loop registers the same object until the slot
    // of h1 comes round again; the bits above it must then differ, so the stale h1 stays invalid.
    reused = (handles.back() & 0xFFFFF) == (h1 & 0xFFFFF);
  }
  ASSERT_TRUE(reused);
  EXPECT_NE(handles.back(), h1);
  EXPECT_FALSE(qvIsObject(h1, cls));
  EXPECT_TRUE(qvIsObject(handles.back(), cls));
  for (TqvObjectHandle h : handles)
    qvUnregisterObject(h);
  qvUnregisterObject(h2);
  EXPECT_FALSE(qvIsObject(0, cls));
  EXPECT_FALSE(qvIsObject(0xFFFFFFFFu, cls));
  EXPECT_EQ(qvObjectOfHandle(h2), nullptr);
}

// Replaces the real memory query with fixed amounts, such as 3 GiB available, that a test can
// recognise exactly.
bool FixedMemoryStatus(platform::TMemoryStatusEx& aStatus)
{
  aStatus = {};
  aStatus.ullTotalPhys = uint64_t{8} << 30;
  aStatus.ullAvailPhys = uint64_t{3} << 30;
  aStatus.ullAvailVirtual = uint64_t{1} << 40;
  return true;
}

TEST(UtilsTest, MemoryStatus)
{
  platform::TMemoryStatusEx status;
  ASSERT_TRUE(qvGlobalMemoryStatusEx(status));
  EXPECT_GT(status.ullTotalPhys, 0u);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
  EXPECT_GE(status.ullTotalPageFile, status.ullTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);
  EXPECT_GT(status.ullAvailVirtual, 0u);
  EXPECT_LE(status.ullAvailVirtual, status.ullTotalVirtual);

  // Installing a hook returns the previous one, and null stands for the built-in query. The last
  // call uses this to restore the default.
  EXPECT_EQ(qvSetGlobalMemoryStatusProc(FixedMemoryStatus), nullptr);
  ASSERT_TRUE(qvGlobalMemoryStatusEx(status));
  EXPECT_EQ(status.ullAvailPhys, uint64_t{3} << 30);
  EXPECT_EQ(qvSetGlobalMemoryStatusProc(nullptr), FixedMemoryStatus);
}

TEST(UtilsTest, LocaleNames)
{
  EXPECT_EQ(qvLocaleToName(0x0407), u"German (Germany) Dictionary");
  // The low 16 bits name the language and the bits above them the sort order, so 0x10407 is German
  // again with another order.
  EXPECT_EQ(qvLocaleToName(0x10407), u"German (Germany) Phone Book (DIN)");
  EXPECT_EQ(qvLocaleToName(0x0999), u"<Unknown>");
  EXPECT_EQ(qvLocaleFromName(u"german (germany) phone book (din)"), 0x10407);
  EXPECT_EQ(qvLocaleFromName(u"Klingon"), -1);
  EXPECT_TRUE(qvIsKnownLocale(0x30404));
  EXPECT_FALSE(qvIsKnownLocale(0x0800));

  // Every row of the table is a supported locale, and every supported
  // locale has a row.
  const platform::TStringList& list = qvGetLocaleList();
  EXPECT_EQ(list.Count(), 142);
  // The list is returned by reference and is the same object on each call.
  EXPECT_EQ(&list, &qvGetLocaleList());
  for (const TqvLocaleNameMapping& row : qvLocaleNameMappings) {
    EXPECT_TRUE(platform::IsValidLocale(row.Locale)) << std::hex << row.Locale;
    EXPECT_EQ(qvLocaleToName(row.Locale), row.Name);
  }
  // Strictly ascending without regard to case, which also rules out duplicate names.
  for (int i = 1; i < list.Count(); ++i)
    EXPECT_LT(platform::CompareText(list[i - 1], list[i]), 0);
}

TEST(UtilsTest, CodePageNames)
{
  EXPECT_EQ(qvCodePageToName(1252), u"ANSI - Latin I");
  EXPECT_EQ(qvCodePageToName(65001), u"UTF-8");
  EXPECT_EQ(qvCodePageFromName(u"ansi - cyrillic"), 1251);
  // Only names are looked up; a number written as text is unknown and gives -1.
  EXPECT_EQ(qvCodePageFromName(u"1252"), -1);
  EXPECT_EQ(qvCodePageToName(437), u"<Unknown>");
  EXPECT_TRUE(qvIsKnownCodePage(932));
  EXPECT_FALSE(qvIsKnownCodePage(0));
  const platform::TStringList& list = qvGetCodePageList();
  EXPECT_EQ(static_cast<size_t>(list.Count()), platform::EnumSystemCodePages().size());
  for (int i = 0; i < list.Count(); ++i)
    EXPECT_EQ(list[i].find_first_of(u"()"), std::u16string::npos) << platform::Utf16ToUtf8(list[i]);
}

TEST(UtilsTest, AnsiCodePagesOfLocalesAndThreads)
{
  EXPECT_EQ(qvLocaleAnsiCodePage(1031), 1252);
  EXPECT_EQ(qvLocaleAnsiCodePage(1049), 1251);
  EXPECT_EQ(qvLocaleAnsiCodePage(1041), 932);
  // Two kinds of failure are told apart: 0 for a locale without an ANSI code page, -1 for an
  // unknown locale.
  EXPECT_EQ(qvLocaleAnsiCodePage(0x0439), 0);
  EXPECT_EQ(qvLocaleAnsiCodePage(0x0999), -1);
  EXPECT_EQ(qvDefaultAnsiCodePage(), 1252);

  // The locale is changed in a thread of its own, so the calling thread must still see 1252
  // afterwards.
  std::thread([] {
    EXPECT_EQ(qvThreadAnsiCodePage(), 1252);
    ASSERT_TRUE(platform::SetThreadLocale(1049));
    EXPECT_EQ(qvThreadAnsiCodePage(), 1251);
    ASSERT_TRUE(platform::SetThreadLocale(1041));
    EXPECT_EQ(qvThreadAnsiCodePage(), 932);
  }).join();
  EXPECT_EQ(qvThreadAnsiCodePage(), 1252);
}

TEST(UtilsTest, FormatSettingsAreCachedPerLocale)
{
  const platform::TFormatSettings& german = qvLocaleFormatSettings(1031);
  EXPECT_EQ(german.DecimalSeparator, u',');
  EXPECT_EQ(german.ThousandSeparator, u'.');
  EXPECT_EQ(&german, &qvLocaleFormatSettings(1031));
  const platform::TFormatSettings* fromThreads[4] = {};
  std::vector<std::thread> threads;
  // Threads 0 and 2 ask for 1049 and threads 1 and 3 for 1033. Equal addresses within each pair
  // show that racing first requests share one cached entry. Each thread writes only its own slot,
  // which is read after the join.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&fromThreads, t] { fromThreads[t] = &qvLocaleFormatSettings(t % 2 ? 1033 : 1049); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(fromThreads[0], fromThreads[2]);
  EXPECT_EQ(fromThreads[1], fromThreads[3]);
  EXPECT_EQ(fromThreads[1]->DecimalSeparator, u'.');
  EXPECT_EQ(fromThreads[0]->DecimalSeparator, u',');
}

}  // namespace
}  // namespace qvllUtils_test
}  // namespace quill
