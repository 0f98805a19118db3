/*
 * Converts between text and values: integers, floating-point numbers, UTF-8 and UTF-16, and the
 * printf-like Format, which reads a specifier, takes its arguments in order and hands the value to
 * a helper for that notation. Float output goes through PrintFloat, which ignores the C locale;
 * decimal and thousands separators come from TFormatSettings, by default one shared instance. The
 * Try functions report bad text by returning False and leave the result untouched, while the StrTo
 * functions wrap them and raise EConvertError. Exceptions build their message on first request and
 * cache it, along with a UTF-8 copy for what().
 */
#include "platform/SysUtils.h"

#include "platform/DecimalText.h"

#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quill::platform {

// ---------------------------------------------------------------------------
// Exception

Exception::~Exception() = default;

const std::u16string& Exception::Message() const
{
  // The text is built on the first call and kept, so later calls return the same string until
  // SetMessage replaces it.
  if (!fMessage)
    fMessage = BuildMessage();
  return *fMessage;
}

void Exception::SetMessage(std::u16string aMessage)
{
  fMessage = std::move(aMessage);
  // Emptying the cached UTF-8 copy makes what() convert the new message; otherwise it would go on
  // returning the old one.
  fWhat.clear();
}

const char* Exception::what() const noexcept
{
  // Building or converting the message can throw, for example when memory runs out, and an
  // exception leaving a noexcept function ends the program. The fixed literal needs no allocation.
  try {
    if (fWhat.empty())
      fWhat = Utf16ToUtf8(Message());
    return fWhat.c_str();
  } catch (...) {
    return "exception (message unavailable)";
  }
}

void AssertionFailure()
{
  throw EAssertionFailed(u"Assertion failure");
}

// ---------------------------------------------------------------------------
// Strings

// Decimal digits without a locale: std::to_chars, a tenth of snprintf's
// work on the per-row paths that number things (parameter names, texts).
std::u16string IntToStr(int64_t aValue)
{
  // The longest result, "-9223372036854775808", has 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, aValue).ptr;
  return std::u16string(buf, end);
}

std::u16string UIntToStr(uint64_t aValue)
{
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, aValue).ptr;
  return std::u16string(buf, end);
}

// aDigits is a minimum width filled with zeros, held to 0..32 so the text fits the buffer. Longer
// values are not cut: 10 with 4 digits gives "000A", 0x1234 with 2 digits gives "1234".
std::u16string IntToHex(uint64_t aValue, int aDigits)
{
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%0*llX", aDigits < 0 ? 0 : (aDigits > 32 ? 32 : aDigits),
                        static_cast<unsigned long long>(aValue));
  return std::u16string(buf, buf + n);
}

// Accepts blanks, an optional sign, an optional "$" or "0x" prefix, digits and trailing blanks, in
// this order. aValue is written only on success.
bool TryStrToInt64(std::u16string_view aText, int64_t& aValue)
{
  size_t i = 0, n = aText.size();
  while (i < n && aText[i] == u' ')
    ++i;
  bool negative = false;
  if (i < n && (aText[i] == u'-' || aText[i] == u'+')) {
    negative = aText[i] == u'-';
    ++i;
  }
  bool hex = false;
  if (i < n && aText[i] == u'$') {
    hex = true;
    ++i;
  } else if (i + 1 < n && aText[i] == u'0' && (aText[i + 1] == u'x' || aText[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  uint64_t value = 0;
  size_t digits = 0;
  // The largest magnitude depends on the form: 2^63 after a minus, 2^63-1 for plain decimals, and
  // all 64 bits for hex without a minus, so "$FFFFFFFFFFFFFFFF" is accepted and yields -1.
  const uint64_t limit = negative ? (uint64_t(1) << 63) : (hex ? UINT64_MAX : (uint64_t(1) << 63) - 1);
  for (; i < n; ++i, ++digits) {
    char16_t c = aText[i];
    unsigned d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (hex && c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (hex && c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      break;
    unsigned base = hex ? 16 : 10;
    // Tests before multiplying, so value cannot wrap. For decimals ending in 9223372036854775808
    // the last step has d = 8 and (limit - 8) / 10 = 922337203685477579, which is less than the
    // 922337203685477580 read so far, so the text is refused; with a final 7 it passes.
    if (value > (limit - d) / base)
      return false;
    value = value * base + d;
  }
  while (i < n && aText[i] == u' ')
    ++i;
  // No digits refuses "", "-" and "$"; a remainder refuses "12a" and "1 2".
  if (digits == 0 || i != n)
    return false;
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN without signed
  // overflow.
  aValue = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

int64_t StrToInt64(std::u16string_view aText)
{
  int64_t v;
  if (!TryStrToInt64(aText, v))
    throw EConvertError(Format(u"'%s' ist kein gültiger Integerwert", {aText}));
  return v;
}

int32_t StrToInt(std::u16string_view aText)
{
  int64_t v;
  // The range is checked on the 64-bit value, so "$FFFFFFFF" is 4294967295 and raises here instead
  // of becoming -1.
  if (!TryStrToInt64(aText, v) || v < INT32_MIN || v > INT32_MAX)
    throw EConvertError(Format(u"'%s' ist kein gültiger Integerwert", {aText}));
  return static_cast<int32_t>(v);
}

std::u16string TrimLeft(std::u16string_view aText)
{
  // Everything up to and including the space counts as blank, so tabs, line breaks and other
  // control characters go too.
  size_t i = 0;
  while (i < aText.size() && aText[i] <= u' ')
    ++i;
  return std::u16string(aText.substr(i));
}

std::u16string TrimRight(std::u16string_view aText)
{
  size_t n = aText.size();
  while (n > 0 && aText[n - 1] <= u' ')
    --n;
  return std::u16string(aText.substr(0, n));
}

std::u16string Trim(std::u16string_view aText)
{
  size_t i = 0, n = aText.size();
  while (i < n && aText[i] <= u' ')
    ++i;
  // Stopping at i keeps a text of blanks alone from being trimmed past its start; it yields an
  // empty string.
  while (n > i && aText[n - 1] <= u' ')
    --n;
  return std::u16string(aText.substr(i, n - i));
}

// The parts are views into aText, so its characters must outlive them. Empty parts are kept:
// "a,,b" gives three parts, "a," gives two, and an empty text gives one empty part.
std::vector<std::u16string_view> SplitText(std::u16string_view aText, char16_t aSeparator)
{
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = aText.find(aSeparator, start);
    parts.push_back(aText.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    if (end == std::u16string_view::npos)
      return parts;
    start = end + 1;
  }
}

// Changes a to z alone; umlauts and other letters beyond ASCII come back as they are.
char16_t AsciiUpper(char16_t aChar) noexcept
{
  return (aChar >= u'a' && aChar <= u'z') ? static_cast<char16_t>(aChar - 32) : aChar;
}

static char16_t AsciiLower(char16_t aChar) noexcept
{
  return (aChar >= u'A' && aChar <= u'Z') ? static_cast<char16_t>(aChar + 32) : aChar;
}

std::u16string UpperCase(std::u16string_view aText)
{
  std::u16string r(aText);
  for (auto& c : r)
    c = AsciiUpper(c);
  return r;
}

std::u16string LowerCase(std::u16string_view aText)
{
  std::u16string r(aText);
  for (auto& c : r)
    c = AsciiLower(c);
  return r;
}

int CompareStr(std::u16string_view a, std::u16string_view b) noexcept
{
  // Compares by UTF-16 unit value, so "B" sorts before "a". Callers can rely on the sign of the
  // result, not on its size.
  return a.compare(b);
}

// AsciiUpper in line: the name comparisons below run per character of
// every column and table name a statement resolves.
static inline int UpperOf(char16_t aChar) noexcept
{
  return (aChar >= u'a' && aChar <= u'z') ? aChar - 32 : aChar;
}

// The first pair that differs after folding decides, and a text that is a prefix of the other
// sorts first. Because letters are folded to upper case, "_" (0x5F) sorts after them: "a_" comes
// after "ab".
int CompareText(std::u16string_view a, std::u16string_view b) noexcept
{
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i])
      continue;
    int ca = UpperOf(a[i]), cb = UpperOf(b[i]);
    if (ca != cb)
      return ca - cb;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool SameText(std::u16string_view a, std::u16string_view b) noexcept
{
  // ASCII folding never changes a length, so texts of unequal length can be refused without
  // looking at them.
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && UpperOf(a[i]) != UpperOf(b[i]))
      return false;
  return true;
}

std::string Utf16ToUtf8(std::u16string_view aText)
{
  // The leading run of ASCII characters (most texts are one) is narrowed
  // in one pass; the encoding below goes on after it.
  size_t i = 0;
  while (i < aText.size() && aText[i] < 0x80)
    ++i;
  std::string out(aText.begin(), aText.begin() + std::ptrdiff_t(i));
  if (i == aText.size())
    return out;
  out.reserve(aText.size());
  for (; i < aText.size(); ++i) {
    uint32_t c = aText[i];
    // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. The second unit is skipped here, in addition to the loop's own
    // step.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 && aText[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (aText[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form and becomes the replacement
      // character U+FFFD.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Four bits go into the lead byte and six into each continuation byte: 0x20AC becomes E2 82
      // AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view aText)
{
  std::u16string out;
  const size_t n = aText.size();
  // The leading run of ASCII bytes (most texts are one) is widened in one
  // pass; the decoding below goes on after it.
  size_t i = 0;
  while (i < n && static_cast<unsigned char>(aText[i]) < 0x80)
    ++i;
  if (i == n) {
    out.resize(n);
    for (size_t k = 0; k < n; ++k)
      out[k] = static_cast<char16_t>(static_cast<unsigned char>(aText[k]));
    return out;
  }
  // Each byte yields at most one UTF-16 unit (four bytes give two), so n units are enough for the
  // whole text.
  out.reserve(n);
  out.resize(i);
  for (size_t k = 0; k < i; ++k)
    out[k] = static_cast<char16_t>(static_cast<unsigned char>(aText[k]));
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(aText[i]);
    uint32_t c;
    size_t len;
    // The high bits of the lead byte give the sequence length, and its remaining bits start the
    // code point.
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      // A stray continuation byte or one from F8 up cannot start a sequence; each is replaced
      // singly.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text fails here, so the loop below does not read beyond
    // it.
    bool ok = i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(aText[i + k]);
      if ((cb & 0xC0) != 0x80)
        ok = false;
      else
        c = (c << 6) | (cb & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. It refuses overlong
    // forms: C0 80 decodes to 0, which is below 0x80.
    static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < minimum[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Skips the lead byte alone, so the bytes after it are decoded afresh: C3 41 gives U+FFFD
      // and then "A".
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      // What is left after the subtraction has 20 bits, ten for each surrogate: 0x1F600 becomes
      // 0xF600, then D83D and DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return out;
}

int32_t GetLastOSError() noexcept
{
  // errno belongs to the calling thread, and later library calls may overwrite it, so it has to be
  // read straight after the failing call.
  return errno;
}

void SetLastOSError(int32_t aError) noexcept
{
  errno = aError;
}

std::u16string SysErrorMessage(int32_t aError)
{
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in buf.
  const char* text = strerror_r(aError, buf, sizeof buf);
  return Utf8ToUtf16(text ? text : "");
}

// ---------------------------------------------------------------------------
// Format

TFormatSettings& DefaultFormatSettings()
{
  // Created on first use and handed out by reference: a change made through it affects later
  // conversions that pass no settings of their own.
  static TFormatSettings settings;
  return settings;
}

namespace {

[[noreturn]] void FormatError(std::u16string_view aFormat)
{
  throw EConvertError(u"Format '" + std::u16string(aFormat) + u"' ungültig oder nicht kompatibel mit Argument");
}

std::u16string Ascii(const char* p, size_t n)
{
  return std::u16string(p, p + n);
}

// printf's "%.*Lf" (fixed) and "%.*Le" (scientific) of a finite value,
// always with a point: the C library's functions take the decimal comma of
// a German locale, which the callers would not find. NUL-terminated;
// answers the length.
int PrintFloat(char* aBuffer, size_t aCapacity, long double v, std::chars_format aFormat, int aPrecision)
{
  // One place is held back from to_chars for the terminating NUL, which to_chars does not write.
  auto [end, error] = std::to_chars(aBuffer, aBuffer + aCapacity - 1, v, aFormat, aPrecision);
  if (error != std::errc()) {
    aBuffer[0] = '\0';
    return 0;
  }
  *end = '\0';
  return static_cast<int>(end - aBuffer);
}

std::u16string FloatSpecial(long double v)
{
  // NaN must be tested first, since every comparison with it is false and it would otherwise be
  // reported as "INF".
  if (std::isnan(v))
    return u"NAN";
  return v < 0 ? u"-INF" : u"INF";
}

// Fixed notation with the given decimals and optional thousands grouping.
std::u16string FormatFixed(long double v, int aDecimals, bool aThousands, const TFormatSettings& s)
{
  if (!std::isfinite(v))
    return FloatSpecial(v);
  // Fixed notation writes out every digit before the point, up to 4933 of them for an
  // extended-precision value, so the buffer is sized for that plus the decimals.
  std::vector<char> buf(64 + 4932 + static_cast<size_t>(aDecimals));
  int n = PrintFloat(buf.data(), buf.size(), v, std::chars_format::fixed, aDecimals);
  std::string text(buf.data(), static_cast<size_t>(n));
  // The sign is taken off first so that it does not count as a digit in the grouping below.
  bool negative = !text.empty() && text[0] == '-';
  if (negative)
    text.erase(0, 1);
  size_t dot = text.find('.');
  std::string intPart = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  std::u16string out;
  for (size_t i = 0; i < intPart.size(); ++i) {
    // A separator goes where the digits left are a multiple of three: in 1234567 that is at i = 1
    // (six left) and i = 4 (three left). The test i > 0 keeps one from leading 123456, and a zero
    // ThousandSeparator turns grouping off.
    if (aThousands && i > 0 && (intPart.size() - i) % 3 == 0 && s.ThousandSeparator)
      out.push_back(s.ThousandSeparator);
    out.push_back(static_cast<char16_t>(intPart[i]));
  }
  if (!frac.empty()) {
    out.push_back(s.DecimalSeparator);
    out += Ascii(frac.data(), frac.size());
  }
  // A value that rounds to zero shows no sign.
  bool allZero = true;
  // Looks at the rounded digits, not at v: -0.001 with two decimals has only zeros left and is
  // shown without its minus.
  for (char16_t c : out)
    if (c >= u'1' && c <= u'9')
      allZero = false;
  if (negative && !allZero)
    out.insert(out.begin(), u'-');
  return out;
}

// Writes the text of a NaN or an infinity; answers its length.
size_t PutFloatSpecial(char16_t* aOut, long double v)
{
  const char* text = std::isnan(v) ? "NAN" : (v < 0 ? "-INF" : "INF");
  size_t n = 0;
  for (; text[n]; ++n)
    aOut[n] = static_cast<char16_t>(text[n]);
  return n;
}

// Scientific notation: aDigits significant digits (1..18), exponent with a
// sign and at least aExpDigits digits (at most 4), written to aOut (room for
// FloatTextCapacity units); answers the length.
size_t FormatExponentTo(char16_t* aOut, long double v, int aDigits, int aExpDigits, bool aTrimZeros,
                        const TFormatSettings& s)
{
  if (!std::isfinite(v))
    return PutFloatSpecial(aOut, v);
  char buf[128];
  // One digit stands before the point, so aDigits significant digits need aDigits - 1 decimals.
  PrintFloat(buf, sizeof buf, v, std::chars_format::scientific, aDigits - 1);
  const char* e = std::strchr(buf, 'e');
  const int exponent = std::atoi(e + 1);
  size_t mant = static_cast<size_t>(e - buf);
  // Zeros are trimmed only behind a point: "2.500" becomes "2.5" and "2.000" becomes "2", while a
  // mantissa of a single "0" stays.
  if (aTrimZeros && std::memchr(buf, '.', mant)) {
    while (mant > 0 && buf[mant - 1] == '0')
      --mant;
    if (mant > 0 && buf[mant - 1] == '.')
      --mant;
  }
  size_t n = 0;
  for (size_t i = 0; i < mant; ++i)
    aOut[n++] = buf[i] == '.' ? s.DecimalSeparator : static_cast<char16_t>(buf[i]);
  aOut[n++] = u'E';
  aOut[n++] = exponent < 0 ? u'-' : u'+';
  char eb[16];
  // aExpDigits is a minimum width: an exponent of 5 gives "005" with 3 and "5" with 0. The sign
  // has already been written, so the magnitude is printed.
  const int en = std::snprintf(eb, sizeof eb, "%0*d", aExpDigits, exponent < 0 ? -exponent : exponent);
  for (int i = 0; i < en; ++i)
    aOut[n++] = static_cast<char16_t>(eb[i]);
  return n;
}

std::u16string FormatExponent(long double v, int aDigits, int aExpDigits, bool aTrimZeros, const TFormatSettings& s)
{
  char16_t buf[FloatTextCapacity];
  return std::u16string(buf, FormatExponentTo(buf, v, aDigits, aExpDigits, aTrimZeros, s));
}

// General notation: the shorter of fixed and scientific with aDigits (1..18)
// significant digits and no trailing zeros, written to aOut (room for
// FloatTextCapacity units); answers the length.
size_t FormatGeneralTo(char16_t* aOut, long double v, int aDigits, const TFormatSettings& s)
{
  if (!std::isfinite(v))
    return PutFloatSpecial(aOut, v);
  // Catches negative zero as well, which compares equal to 0 and is written without a sign.
  if (v == 0) {
    aOut[0] = u'0';
    return 1;
  }
  char buf[128];
  // Printed once in scientific form to learn the exponent after rounding: 9.996 with 3 digits
  // becomes 1.00e+01, so the exponent is 1, not 0.
  PrintFloat(buf, sizeof buf, v, std::chars_format::scientific, aDigits - 1);
  const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
  // With 15 digits, 1e15 has exponent 15 and is written "1E+15"; 0.00001 has exponent -5 and stays
  // fixed, while 0.000001 becomes "1E-6".
  if (exponent >= aDigits || exponent < -5)
    return FormatExponentTo(aOut, v, aDigits, 0, true, s);
  // Fixed notation: the magnitude is below 10^18, so the text is short.
  const int n = PrintFloat(buf, sizeof buf, v, std::chars_format::fixed, aDigits - 1 - exponent);
  const bool negative = buf[0] == '-';
  // The first place is left free for a minus, which is written at the end once the digits are
  // known not to be all zeros.
  size_t out = negative ? 1 : 0;
  bool allZero = true, separator = false;
  for (int i = negative ? 1 : 0; i < n; ++i) {
    if (buf[i] == '.') {
      separator = true;
      aOut[out++] = s.DecimalSeparator;
      continue;
    }
    if (buf[i] != '0')
      allZero = false;
    aOut[out++] = static_cast<char16_t>(buf[i]);
  }
  // Without a separator the trailing zeros are part of the integer, as in "100", and must stay.
  if (separator) {
    while (out > 0 && aOut[out - 1] == u'0')
      --out;
    if (out > 0 && aOut[out - 1] == s.DecimalSeparator)
      --out;
  }
  // A value that rounds to zero shows no sign.
  if (!negative)
    return out;
  if (allZero) {
    std::memmove(aOut, aOut + 1, (out - 1) * sizeof(char16_t));
    return out - 1;
  }
  aOut[0] = u'-';
  return out;
}

std::u16string FormatGeneral(long double v, int aDigits, const TFormatSettings& s)
{
  char16_t buf[FloatTextCapacity];
  return std::u16string(buf, FormatGeneralTo(buf, v, aDigits, s));
}

std::u16string FormatCurrency(long double v, int aDecimals, const TFormatSettings& s)
{
  // The magnitude is formatted alone because the place of the minus, or the brackets used instead,
  // depends on the pattern chosen below.
  std::u16string num = FormatFixed(v < 0 ? -v : v, aDecimals, true, s);
  const std::u16string& c = s.CurrencyString;
  // A negative amount that rounds to zero takes the positive pattern, so -0.001 with two decimals
  // shows no minus or brackets.
  if (!(v < 0) || num.find_first_of(u"123456789") == std::u16string::npos) {
    switch (s.CurrencyFormat) {
      case 1: return num + c;
      case 2: return c + u" " + num;
      case 3: return num + u" " + c;
      default: return c + num;
    }
  }
  // With "." and "," as separators and "EUR" as currency, -1234.5 to two decimals gives "-1.234,50
  // EUR" for 8 and "(EUR1.234,50)" for the default.
  switch (s.NegCurrFormat) {
    case 1: return u"-" + c + num;
    case 2: return c + u"-" + num;
    case 3: return c + num + u"-";
    case 4: return u"(" + num + c + u")";
    case 5: return u"-" + num + c;
    case 6: return num + u"-" + c;
    case 7: return num + c + u"-";
    case 8: return u"-" + num + u" " + c;
    case 9: return u"-" + c + u" " + num;
    case 10: return num + u" " + c + u"-";
    case 11: return c + u" " + num + u"-";
    case 12: return c + u" -" + num;
    case 13: return num + u"- " + c;
    case 14: return u"(" + c + u" " + num + u")";
    case 15: return u"(" + num + u" " + c + u")";
    default: return u"(" + c + num + u")";
  }
}

}  // namespace

std::u16string Format(std::u16string_view aFormat, std::initializer_list<TVarRec> aArgs)
{
  return Format(aFormat, aArgs, DefaultFormatSettings());
}

// A specifier reads %[index:][-][width][.precision]type, with the type in either case. One running
// argument position serves the whole text; an unknown type, a wrong argument kind or too few
// arguments raises EConvertError.
std::u16string Format(std::u16string_view aFormat, std::initializer_list<TVarRec> aArgs,
                      const TFormatSettings& aSettings)
{
  const TVarRec* args = aArgs.begin();
  const size_t argCount = aArgs.size();
  size_t argIndex = 0;
  std::u16string out;
  size_t i = 0, n = aFormat.size();

  auto nextArg = [&]() -> const TVarRec& {
    // Checked when an argument is taken, so an explicit index beyond the list is caught here too.
    if (argIndex >= argCount)
      FormatError(aFormat);
    return args[argIndex++];
  };
  auto readNumber = [&](int& aValue) -> bool {
    // A "*" takes its number from the argument list ahead of the value itself: "%*d" with 5 and 42
    // gives 42 padded to five places.
    if (i < n && aFormat[i] == u'*') {
      const TVarRec& a = nextArg();
      if (a.GetKind() != TVarRec::Kind::Integer)
        FormatError(aFormat);
      aValue = static_cast<int>(a.AsInt());
      ++i;
      return true;
    }
    if (i >= n || aFormat[i] < u'0' || aFormat[i] > u'9')
      return false;
    int v = 0;
    while (i < n && aFormat[i] >= u'0' && aFormat[i] <= u'9') {
      v = v * 10 + (aFormat[i] - u'0');
      // Stopping just above 100000 keeps v from overflowing however many digits follow.
      if (v > 100000)
        FormatError(aFormat);
      ++i;
    }
    aValue = v;
    return true;
  };

  while (i < n) {
    char16_t c = aFormat[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i < n && aFormat[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    // [index ":"]
    bool leftAlign = false;
    int width = -1, precision = -1;
    {
      // Digits are an index only when a colon follows, so they are scanned with a separate
      // position; in "%5d" i stays put and the 5 is read again as the width.
      size_t j = i;
      int index = 0;
      while (j < n && aFormat[j] >= u'0' && aFormat[j] <= u'9' && index <= 100000)
        index = index * 10 + (aFormat[j++] - u'0');
      if (j > i && j < n && aFormat[j] == u':') {
        // Moves the running position, so later specifiers go on from there: in "%1:s %s" the
        // second one takes argument 2, counted from 0.
        argIndex = static_cast<size_t>(index);
        i = j + 1;
      }
    }
    if (i < n && aFormat[i] == u'-') {
      leftAlign = true;
      ++i;
    }
    readNumber(width);
    if (i < n && aFormat[i] == u'.') {
      ++i;
      // A point without a number means precision 0, which differs from the -1 of a missing point
      // that selects the type's default.
      if (!readNumber(precision))
        precision = 0;
    }
    if (i >= n)
      FormatError(aFormat);
    char16_t type = AsciiUpper(aFormat[i]);
    ++i;
    const TVarRec& arg = nextArg();
    using K = TVarRec::Kind;
    auto isInt = arg.GetKind() == K::Integer || arg.GetKind() == K::UInt64;
    // Integer arguments are accepted for the floating-point types and widened; strings, characters
    // and pointers are refused.
    auto asFloat = [&]() -> long double {
      switch (arg.GetKind()) {
        case K::Extended: return arg.AsExtended();
        case K::Integer: return static_cast<long double>(arg.AsInt());
        case K::UInt64: return static_cast<long double>(arg.AsUInt());
        default: FormatError(aFormat);
      }
    };
    std::u16string piece;
    switch (type) {
      case u'D':
      case u'U': {
        if (!isInt)
          FormatError(aFormat);
        bool negative = false;
        uint64_t magnitude;
        if (arg.GetKind() == K::UInt64) {
          magnitude = arg.AsUInt();
        } else if (type == u'U') {
          // An Integer argument keeps its low 32 bits for "u", so -1 prints as 4294967295.
          magnitude = static_cast<uint32_t>(arg.AsInt());
        } else {
          negative = arg.AsInt() < 0;
          // Subtracting in unsigned arithmetic gives the magnitude of INT64_MIN too, which has no
          // positive int64_t counterpart.
          magnitude = negative ? 0 - static_cast<uint64_t>(arg.AsInt()) : static_cast<uint64_t>(arg.AsInt());
        }
        piece = UIntToStr(magnitude);
        // Precision is the least number of digits. The minus is added afterwards and not counted,
        // so "%.3d" of -5 gives "-005".
        if (precision > 0 && static_cast<int>(piece.size()) < precision)
          piece.insert(0, static_cast<size_t>(precision) - piece.size(), u'0');
        if (negative)
          piece.insert(piece.begin(), u'-');
        break;
      }
      case u'X': {
        if (!isInt)
          FormatError(aFormat);
        // Negative values that fit 32 bits are shown in 32-bit form, so -1 gives FFFFFFFF; lower
        // ones take all 16 digits.
        uint64_t v = arg.GetKind() == K::UInt64 ? arg.AsUInt()
                     : (arg.AsInt() < 0 && arg.AsInt() >= INT32_MIN) ? static_cast<uint32_t>(arg.AsInt())
                                                                      : static_cast<uint64_t>(arg.AsInt());
        piece = IntToHex(v, precision > 0 ? precision : 0);
        break;
      }
      case u'E':
        // Precision counts significant digits here, not decimals: "%.3e" of 1234.5 gives 1.23E+003
        // with a point as separator. A missing one or one above 18 means 15.
        piece = FormatExponent(asFloat(), precision < 0 || precision > 18 ? 15 : (precision == 0 ? 1 : precision), 3,
                               false, aSettings);
        break;
      case u'F':
        // Precision counts decimals here: two when missing, and 18 at most.
        piece = FormatFixed(asFloat(), precision < 0 ? 2 : (precision > 18 ? 18 : precision), false, aSettings);
        break;
      case u'G':
        piece = FormatGeneral(asFloat(), precision <= 0 || precision > 18 ? 15 : precision, aSettings);
        break;
      case u'N':
        piece = FormatFixed(asFloat(), precision < 0 ? 2 : (precision > 18 ? 18 : precision), true, aSettings);
        break;
      case u'M':
        piece = FormatCurrency(asFloat(), precision < 0 ? aSettings.CurrencyDecimals : (precision > 18 ? 18 : precision),
                               aSettings);
        break;
      case u'P': {
        if (arg.GetKind() != K::Pointer)
          FormatError(aFormat);
        piece = IntToHex(reinterpret_cast<uintptr_t>(arg.AsPointer()), 16);
        break;
      }
      case u'S': {
        switch (arg.GetKind()) {
          case K::String: piece = std::u16string(arg.AsString()); break;
          case K::Utf8: piece = Utf8ToUtf16(arg.AsUtf8()); break;
          case K::Char: piece = std::u16string(1, static_cast<char16_t>(arg.AsInt())); break;
          default: FormatError(aFormat);
        }
        // For strings precision is a maximum length in UTF-16 units: "%.3s" of "abcdef" gives
        // "abc".
        if (precision >= 0 && piece.size() > static_cast<size_t>(precision))
          piece.resize(static_cast<size_t>(precision));
        break;
      }
      default:
        FormatError(aFormat);
    }
    // Width only pads, on the left unless "-" was given; a longer piece is kept whole.
    if (width > 0 && piece.size() < static_cast<size_t>(width)) {
      size_t pad = static_cast<size_t>(width) - piece.size();
      if (leftAlign)
        piece.append(pad, u' ');
      else
        piece.insert(0, pad, u' ');
    }
    out += piece;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Floating-point text

std::u16string FloatToStr(double aValue)
{
  return FloatToStr(aValue, DefaultFormatSettings());
}

std::u16string FloatToStr(double aValue, const TFormatSettings& aSettings)
{
  // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 gives 0.3 with the settings'
  // separator. Neighbouring doubles can therefore share one text.
  return FormatGeneral(aValue, 15, aSettings);
}

size_t FloatToText(char16_t* aBuffer, long double aValue, const TFormatSettings& aSettings) noexcept
{
  // No terminating NUL is written, so the returned length is what marks the end. The buffer needs
  // room for FloatTextCapacity units.
  return FormatGeneralTo(aBuffer, aValue, 15, aSettings);
}

bool TryStrToFloat(std::u16string_view aText, double& aValue)
{
  return TryStrToFloat(aText, aValue, DefaultFormatSettings());
}

bool TryStrToFloat(std::u16string_view aText, double& aValue, const TFormatSettings& aSettings)
{
  TDecimalText scan;
  if (!ScanDecimalText(aText, aSettings.DecimalSeparator, scan))
    return false;
  double v = 0;
  if (!scan.Digits.empty()) {
    // Joining digits and decimal exponent lets from_chars do the rounding without a locale: digits
    // "15" with exponent -1 are read as "15e-1", which is 1.5. Empty digits skip this and leave
    // zero.
    std::string text = scan.Digits + "e" + std::to_string(scan.Exponent);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; the sign of the
      // decimal exponent tells them apart.
      if (static_cast<int64_t>(scan.Exponent) + static_cast<int64_t>(scan.Digits.size()) > 0)
        return false;
      // Digits "1" with exponent -400 sum to -399 and end here as zero; with exponent 400 the sum
      // is 401 and the text is refused.
      v = 0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return false;
    }
  }
  // The sign is applied last, so a negative text that scans to zero gives negative zero.
  aValue = scan.Negative ? -v : v;
  return true;
}

double StrToFloat(std::u16string_view aText)
{
  return StrToFloat(aText, DefaultFormatSettings());
}

double StrToFloat(std::u16string_view aText, const TFormatSettings& aSettings)
{
  double v;
  if (!TryStrToFloat(aText, v, aSettings))
    throw EConvertError(Format(u"'%s' ist kein gültiger Gleitkommawert", {aText}));
  return v;
}

}  // namespace quill::platform
