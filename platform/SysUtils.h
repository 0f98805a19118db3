// Runtime-library basics the engine relies on: the platform's exception root
// and its common exception classes, Format with its argument record, number
// and string helpers, UTF-8/UTF-16 conversion at the edges, operating-system
// error texts, and the process-wide number format settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Objects.h"

namespace quill::platform {

class Exception;

// Class record of the exception classes: adds a factory that makes a blank
// instance of the exact class, so that code holding only a class record can
// create, fill and raise an exception of that class.
struct TExceptionClass : TClass {
  Exception* (*CreateBlank)();
};

template <class E>
Exception* NewBlankException()
{
  return new E();
}

// The class record, class type and Raise of an exception class.
#define QV_EXCEPTION_CLASSINFO(Name, Parent)                                   \
 public:                                                                       \
  static inline constinit const ::quill::platform::TExceptionClass ClassInfo{ \
      {#Name, &Parent::ClassInfo}, &::quill::platform::NewBlankException<Name>}; \
  const ::quill::platform::TClass& ClassType() const noexcept override         \
  {                                                                            \
    return ClassInfo;                                                          \
  }                                                                            \
  [[noreturn]] void Raise() const override { throw *this; }

// Declares an exception class with its class record, the constructors of its
// parent, and a Raise that throws the exact class.
#define QV_EXCEPTION_BODY(Name, Parent) \
  QV_EXCEPTION_CLASSINFO(Name, Parent)  \
  using Parent::Parent;

#define QV_DECLARE_EXCEPTION(Name, Parent) \
  class Name : public Parent {             \
    QV_EXCEPTION_BODY(Name, Parent)        \
  };

// Root of every exception. The message is UTF-16 text; what() gives it in
// UTF-8. A subclass may compose its message when it is first needed
// (BuildMessage), so that the composition reaches the subclass's overrides.
class Exception : public TObject, public std::exception {
 public:
  static inline constinit const TExceptionClass ClassInfo{{"Exception", &TObject::ClassInfo},
                                                          &NewBlankException<Exception>};
  const TClass& ClassType() const noexcept override { return ClassInfo; }

  Exception() = default;
  explicit Exception(std::u16string aMessage) : fMessage(std::move(aMessage)) {}
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override;

  const std::u16string& Message() const;
  void SetMessage(std::u16string aMessage);
  const char* what() const noexcept override;

  // Throws a copy of the exact class of this exception.
  [[noreturn]] virtual void Raise() const { throw *this; }

 protected:
  // Gives the message when none was set; called at most once.
  virtual std::u16string BuildMessage() const { return {}; }

 private:
  mutable std::optional<std::u16string> fMessage;
  mutable std::string fWhat;
};

QV_DECLARE_EXCEPTION(EConvertError, Exception)
QV_DECLARE_EXCEPTION(EListError, Exception)
QV_DECLARE_EXCEPTION(EStringListError, Exception)
QV_DECLARE_EXCEPTION(EOutOfMemory, Exception)
QV_DECLARE_EXCEPTION(EInvalidPointer, Exception)
QV_DECLARE_EXCEPTION(EAbstractError, Exception)
QV_DECLARE_EXCEPTION(EAssertionFailed, Exception)
QV_DECLARE_EXCEPTION(EInvalidOperation, Exception)
// A checked cast found an object of another class ("Invalid class typecast").
QV_DECLARE_EXCEPTION(EInvalidCast, Exception)
// The silent exception: it ends an operation without being reported.
QV_DECLARE_EXCEPTION(EAbort, Exception)
// A value does not fit the range of its target ("Fehler bei Bereichsprüfung").
QV_DECLARE_EXCEPTION(ERangeError, Exception)
inline constexpr char16_t SRangeError[] = u"Fehler bei Bereichspr\u00FCfung";

// An operating-system call failed; ErrorCode is the errno value.
class EOSError : public Exception {
  QV_EXCEPTION_BODY(EOSError, Exception)
 public:
  int32_t ErrorCode = 0;
};

// Raises EAssertionFailed with the text "Assertion failure". Broken internal
// invariants use it; it is never the answer to bad input.
[[noreturn]] void AssertionFailure();
inline void Assert(bool aCondition)
{
  if (!aCondition)
    AssertionFailure();
}

// ---------------------------------------------------------------------------
// Format

// One argument of Format. Holds a view of string arguments: the text must
// outlive the Format call (temporaries of the calling expression do).
class TVarRec {
 public:
  enum class Kind : uint8_t { Integer, UInt64, Extended, String, Utf8, Char, Pointer, Boolean };

  TVarRec(int aValue) : fKind(Kind::Integer), fInt(aValue) {}
  TVarRec(long aValue) : fKind(Kind::Integer), fInt(aValue) {}
  TVarRec(long long aValue) : fKind(Kind::Integer), fInt(aValue) {}
  TVarRec(unsigned aValue) : fKind(Kind::Integer), fInt(aValue) {}
  TVarRec(unsigned long aValue) : fKind(Kind::UInt64), fUInt(aValue) {}
  TVarRec(unsigned long long aValue) : fKind(Kind::UInt64), fUInt(aValue) {}
  TVarRec(double aValue) : fKind(Kind::Extended), fExt(aValue) {}
  TVarRec(long double aValue) : fKind(Kind::Extended), fExt(aValue) {}
  TVarRec(bool aValue) : fKind(Kind::Boolean), fInt(aValue ? 1 : 0) {}
  TVarRec(char16_t aValue) : fKind(Kind::Char), fInt(aValue) {}
  TVarRec(std::u16string_view aValue) : fKind(Kind::String), fStr(aValue) {}
  TVarRec(const std::u16string& aValue) : fKind(Kind::String), fStr(aValue) {}
  TVarRec(const char16_t* aValue) : fKind(Kind::String), fStr(aValue ? aValue : u"") {}
  // 7-bit or UTF-8 text (class names, literals).
  TVarRec(const char* aValue) : fKind(Kind::Utf8), fPtr(aValue ? aValue : "") {}
  TVarRec(const void* aValue) : fKind(Kind::Pointer), fPtr(aValue) {}

  Kind GetKind() const { return fKind; }
  int64_t AsInt() const { return fInt; }
  uint64_t AsUInt() const { return fUInt; }
  long double AsExtended() const { return fExt; }
  std::u16string_view AsString() const { return fStr; }
  const void* AsPointer() const { return fPtr; }
  const char* AsUtf8() const { return static_cast<const char*>(fPtr); }

 private:
  Kind fKind;
  union {
    int64_t fInt;
    uint64_t fUInt;
    long double fExt;
    const void* fPtr;
  };
  std::u16string_view fStr;
};

// Number formatting settings used by Format and the float conversions.
struct TFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  std::u16string CurrencyString = u"$";
  uint8_t CurrencyFormat = 0;  // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 0;   // 0 "($1)", 1 "-$1", ... 15 "(1 $)"
  uint8_t CurrencyDecimals = 2;
  // Dates and times as text (platform/DateTime.h): "/" and ":" in a format
  // stand for the two separators.
  char16_t DateSeparator = u'/';
  char16_t TimeSeparator = u':';
  std::u16string ShortDateFormat = u"M/d/yyyy";
  std::u16string LongTimeFormat = u"hh:nn:ss";
};

// The process-wide settings (the host sets them; they never come from the
// Linux environment).
TFormatSettings& DefaultFormatSettings();

// Delphi-style Format: "%" [index ":"] ["-"] [width] ["." precision] type, with
// the types d, u, x, e, f, g, n, m, p, s and "%%"; "*" takes width or
// precision from the arguments. A bad format or argument raises EConvertError.
std::u16string Format(std::u16string_view aFormat, std::initializer_list<TVarRec> aArgs);
std::u16string Format(std::u16string_view aFormat, std::initializer_list<TVarRec> aArgs,
                      const TFormatSettings& aSettings);

// ---------------------------------------------------------------------------
// Strings

std::u16string IntToStr(int64_t aValue);
std::u16string UIntToStr(uint64_t aValue);
// Upper-case hexadecimal, at least aDigits digits.
std::u16string IntToHex(uint64_t aValue, int aDigits);
// Decimal or "$"-hexadecimal integer, with optional sign and surrounding
// blanks; raises EConvertError for anything else.
int64_t StrToInt64(std::u16string_view aText);
int32_t StrToInt(std::u16string_view aText);
bool TryStrToInt64(std::u16string_view aText, int64_t& aValue);

// Floating-point text with the settings' decimal separator (the default
// settings when none are given). FloatToStr writes the general format with
// 15 significant digits (as Format's "%g"); TryStrToFloat reads
// [blanks] [sign] digits [separator digits] [E [sign] digits] [blanks]
// correctly rounded, fails on anything else and on overflow, and gives zero
// on underflow. StrToFloat raises EConvertError instead of failing.
std::u16string FloatToStr(double aValue);
std::u16string FloatToStr(double aValue, const TFormatSettings& aSettings);
bool TryStrToFloat(std::u16string_view aText, double& aValue);
bool TryStrToFloat(std::u16string_view aText, double& aValue, const TFormatSettings& aSettings);
double StrToFloat(std::u16string_view aText);
double StrToFloat(std::u16string_view aText, const TFormatSettings& aSettings);
// FloatToStr's text of aValue, at the value's own precision (an extended
// value is not rounded to double first), written to aBuffer, which holds at
// least FloatTextCapacity units; answers the text's length. Allocates
// nothing, so that per-record conversions can use it.
constexpr size_t FloatTextCapacity = 32;
size_t FloatToText(char16_t* aBuffer, long double aValue, const TFormatSettings& aSettings) noexcept;

// Removes leading and trailing characters up to and including the blank
// (blanks and control characters).
std::u16string Trim(std::u16string_view aText);
std::u16string TrimLeft(std::u16string_view aText);
std::u16string TrimRight(std::u16string_view aText);

// The pieces of aText between occurrences of aSeparator, empty ones
// included ("a||b" gives "a", "", "b"; "" gives one empty piece). The pieces
// point into aText.
std::vector<std::u16string_view> SplitText(std::u16string_view aText, char16_t aSeparator);

// ASCII case mapping and comparisons (no locale is consulted).
char16_t AsciiUpper(char16_t aChar) noexcept;
std::u16string UpperCase(std::u16string_view aText);
std::u16string LowerCase(std::u16string_view aText);
int CompareStr(std::u16string_view a, std::u16string_view b) noexcept;   // code-unit order: <0, 0, >0
int CompareText(std::u16string_view a, std::u16string_view b) noexcept;  // ASCII case-insensitive
bool SameText(std::u16string_view a, std::u16string_view b) noexcept;

// UTF-16 <-> UTF-8 at the edges (messages, log lines, the terminal). Invalid
// sequences become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view aText);
std::u16string Utf8ToUtf16(std::string_view aText);

// ---------------------------------------------------------------------------
// Operating system errors

// The calling thread's last operating-system error (errno).
int32_t GetLastOSError() noexcept;
void SetLastOSError(int32_t aError) noexcept;
// The system's text for an error number.
std::u16string SysErrorMessage(int32_t aError);

}  // namespace quill::platform
