// Small routines the whole engine shares: three-way comparisons of every
// scalar type, minimum and maximum, bit sets in 32-bit words, the ELF hash,
// wide-string search, the identifier rule for names of tables, fields and
// indices, the file-name rule, conversions to text, atomic clean-up of
// handle variables, the registry of object handles that clients may pass
// in, the memory status, the supported locales and code pages under stable
// names, and a per-locale cache of format settings.
//
// Bit sets: an array of 32-bit words; bit i is bit (i and 31) of word
// (i shr 5). Routines that fill or clear a set of N bits touch (N + 7) div 8
// bytes, so the words beyond them keep their value.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/qvllTypes.h"
#include "platform/DateTime.h"
#include "platform/Guid.h"
#include "platform/MemoryStatus.h"
#include "platform/Objects.h"
#include "platform/SysUtils.h"

namespace quill::platform {
class TEventObject;
class TStringList;
}  // namespace quill::platform

namespace quill {

// ---------------------------------------------------------------------------
// Three-way comparisons: -1, 0 or 1.

int32_t qvCompareByte(uint8_t a, uint8_t b) noexcept;
int32_t qvCompareWord16(uint16_t a, uint16_t b) noexcept;
int32_t qvCompareWord32(uint32_t a, uint32_t b) noexcept;
// Addresses as unsigned numbers.
int32_t qvComparePointers(const void* a, const void* b) noexcept;
int32_t qvCompareUnsigned(uint32_t a, uint32_t b) noexcept;
int32_t qvCompareInt8(int8_t a, int8_t b) noexcept;
int32_t qvCompareInt16(int16_t a, int16_t b) noexcept;
int32_t qvCompareInt32(int32_t a, int32_t b) noexcept;
int32_t qvCompareInt64(int64_t a, int64_t b) noexcept;
int8_t qvCompareInt64Ref(const int64_t& a, const int64_t& b) noexcept;
// NaN is equal to NaN and greater than every number, so that sorted values
// keep one order.
int32_t qvCompareSingle(float a, float b) noexcept;
int32_t qvCompareDouble(double a, double b) noexcept;
// Two blocks of aLength bytes, unsigned; 0 for a length of 0 or below.
int32_t qvCompareBytes(const void* a, const void* b, int32_t aLength) noexcept;
// Two length-prefixed byte strings (the length byte first), each length
// capped at aMaxLen: the common part byte by byte unsigned, then the shorter
// capped length is smaller. The NoCase form folds a-z to A-Z.
int32_t qvCompareShortStr(const uint8_t* a, const uint8_t* b, int32_t aMaxLen) noexcept;
int32_t qvCompareShortStrNoCase(const uint8_t* a, const uint8_t* b, int32_t aMaxLen) noexcept;
// Locale-aware comparison under the system default locale without flags; a
// failed comparison raises the operating-system error.
int32_t qvCompareStrLocale(std::u16string_view a, std::u16string_view b);
bool qvSameByteArrays(const TqvDynByteArray& a, const TqvDynByteArray& b) noexcept;

// ---------------------------------------------------------------------------
// Minimum and maximum

constexpr uint16_t qvMaxWord16(uint16_t a, uint16_t b) noexcept { return a > b ? a : b; }
constexpr uint32_t qvMinWord32(uint32_t a, uint32_t b) noexcept { return a < b ? a : b; }
constexpr uint32_t qvMaxWord32(uint32_t a, uint32_t b) noexcept { return a > b ? a : b; }
constexpr int32_t qvMinInt32(int32_t a, int32_t b) noexcept { return a < b ? a : b; }
constexpr int32_t qvMaxInt32(int32_t a, int32_t b) noexcept { return a > b ? a : b; }
constexpr int64_t qvMinInt64(int64_t a, int64_t b) noexcept { return a < b ? a : b; }
constexpr int64_t qvMaxInt64(int64_t a, int64_t b) noexcept { return a > b ? a : b; }

// ---------------------------------------------------------------------------
// Bit sets

void qvClearAllBits(uint32_t* aBits, int32_t aCount) noexcept;
void qvSetAllBits(uint32_t* aBits, int32_t aCount) noexcept;
void qvClearBit(uint32_t* aBits, int32_t aIndex) noexcept;
void qvSetBit(uint32_t* aBits, int32_t aIndex) noexcept;
bool qvIsBitSet(const uint32_t* aBits, int32_t aIndex) noexcept;
// The index of the first clear bit below aCount, -1 when there is none.
// Reads the (aCount + 31) div 32 words that hold the set.
int32_t qvFirstClearBit(const uint32_t* aBits, int32_t aCount) noexcept;
// ORs the (aCount + 7) div 8 bytes of aSource into aTarget.
void qvOrBits(uint32_t* aTarget, const uint32_t* aSource, int32_t aCount) noexcept;

// ---------------------------------------------------------------------------
// Hashing

// The ELF (PJW) hash of the bytes.
uint32_t qvElfHash(const void* aData, int32_t aLength) noexcept;

// ---------------------------------------------------------------------------
// Strings and buffers

// The first occurrence of aSub in aText (both null-terminated); nullptr when
// either is nullptr or empty, when aSub is longer, or when it does not occur.
const char16_t* qvStrPosW(const char16_t* aText, const char16_t* aSub) noexcept;
// 0 when aSub occurs in aText, else -1.
int32_t qvMatchSubstrW(const char16_t* aText, const char16_t* aSub) noexcept;
// Lower-cases a null-terminated wide string in place (the simple case
// mapping of each character).
void qvStrLowerW(char16_t* aText);

// A set of 8-bit characters.
using TqvAnsiCharSet = std::bitset<256>;
// Splits at the first character of aText in aSet (characters above 255
// never match); the separator belongs to neither part. Without a match,
// aHead is the whole text and aTail is empty.
void qvSplitAtCharSet(std::u16string_view aText, const TqvAnsiCharSet& aSet, std::u16string& aHead,
                      std::u16string& aTail);

void qvBytesToWords(const uint8_t* aBytes, uint16_t* aWords, int32_t aCount) noexcept;
void qvSwapBytes16(uint16_t* aWords, int32_t aCount) noexcept;

// True when the name is not empty and holds none of " * . / : < > ? \ |.
bool qvHasNoFileNameChars(std::u16string_view aName) noexcept;
inline bool qvIsValidFileBaseName(std::u16string_view aName) noexcept { return qvHasNoFileNameChars(aName); }

// ---------------------------------------------------------------------------
// Conversions. The 8-bit forms are in the engine's default code page.

std::u16string qvIntToStr(int32_t aValue);
std::string qvIntToAnsiStr(int32_t aValue);
std::u16string qvInt64ToStr(int64_t aValue);
std::string qvInt64ToAnsiStr(int64_t aValue);
int32_t qvAnsiStrToIntDef(std::string_view aText, int32_t aDefault);
std::u16string qvFloatToStr(double aValue, const platform::TFormatSettings& aSettings);
std::string qvFloatToAnsiStr(double aValue, const platform::TFormatSettings& aSettings);
// The settings' long time format.
std::u16string qvTimeToStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings);
std::string qvTimeToAnsiStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings);
// The settings' short date format.
std::u16string qvDateToStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings);
std::string qvDateToAnsiStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings);
// The date, and the time unless it is midnight.
std::u16string qvDateTimeToStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings);
std::string qvDateTimeToAnsiStr(platform::TDateTime aValue, const platform::TFormatSettings& aSettings);
// Registry form with braces.
std::u16string qvGuidToStr(const platform::TGUID& aGuid);
std::string qvGuidToAnsiStr(const platform::TGUID& aGuid);
// A time stamp of a date (days) and a time (milliseconds).
platform::TTimeStamp qvMakeTimeStamp(int32_t aDate, int32_t aTime) noexcept;

// ---------------------------------------------------------------------------
// Identifiers (names of tables, fields, indices, ...)

constexpr int32_t qvMaxIdentifierLength = 128;

// True for the 81 characters an identifier may hold: blank ! # $ % & ( ) + -
// . 0-9 @ A-Z [ ] ^ _ a-z { } ~.
bool qvIsIdentifierChar(char16_t aChar) noexcept;
// 0 when the name is valid; otherwise leaves the reason as the thread's
// pending error for aErrorCode and returns aErrorCode. Checked in this
// order: empty (valid only when aAllowEmpty), a blank first or last, more
// than 128 characters, the first character outside the set, and (unless
// aAllowReserved) a "$" first. Public operations check names before their
// frame, so it never raises: a valid name costs no allocation, and a reason
// that cannot be made leaves the code without its text.
TqvErrorCode qvCheckIdentifier(std::u16string_view aName, TqvErrorCode aErrorCode, bool aAllowEmpty,
                               bool aAllowReserved) noexcept;
// A valid identifier made from a text: cut to 128 characters; leading
// blanks, characters outside the set and trailing blanks become "_".
std::u16string qvMakeIdentifier(std::u16string_view aText);

// ---------------------------------------------------------------------------
// Handle variables. Each takes the handle out of the variable with an atomic
// exchange first, so that of two calls (also from two threads) only one
// closes it. A failed close or signal raises the operating-system error with
// the action "[unknown]".

// A file descriptor: the variable becomes 0; a descriptor other than 0 and
// -1 is closed.
void qvCloseHandleVar(int32_t& aHandle);
// The same, leaving -1 (the invalid handle) in the variable.
void qvCloseFileHandleVar(int32_t& aHandle);
// An event: the variable becomes nullptr; the event is signalled (so that
// waiters wake up) and closed (freed once no thread waits on it any more).
void qvSignalAndCloseEventVar(platform::TEventObject*& aEvent);

// ---------------------------------------------------------------------------
// Object handles

// Objects handed to clients are named by a 32-bit handle instead of their
// address: the low 20 bits are a slot of the process-wide handle table, the
// high 12 bits the slot's generation (never 0), which advances whenever the
// slot is freed. Freed slots are reused oldest first, so a stale handle
// names nothing until its slot has been reused 4095 times. Handle 0 is
// never given out.
using TqvObjectHandle = uint32_t;

// A new handle for a live object; raises EqvBaseException when the table
// (1,048,575 slots) is full.
TqvObjectHandle qvRegisterObject(platform::TObject* aObject);
// Frees the handle; the object must no longer be reached through it. An
// unknown or stale handle is ignored.
void qvUnregisterObject(TqvObjectHandle aHandle) noexcept;
// True, with the object's class, when the handle names a registered object;
// False for 0, stale and unknown handles.
bool qvIsObject(TqvObjectHandle aHandle, const platform::TClass*& aClass) noexcept;
// The object a handle names; nullptr for 0, stale and unknown handles.
platform::TObject* qvObjectOfHandle(TqvObjectHandle aHandle) noexcept;

// ---------------------------------------------------------------------------
// Memory status

using TqvMemoryStatusProc = bool (*)(platform::TMemoryStatusEx& aStatus);

// The extended memory status through the installed query (the operating
// system's unless another is installed).
bool qvGlobalMemoryStatusEx(platform::TMemoryStatusEx& aStatus);
// Installs a query (tests install fixed numbers); nullptr installs the
// operating system's again. Returns the query installed before.
TqvMemoryStatusProc qvSetGlobalMemoryStatusProc(TqvMemoryStatusProc aProc) noexcept;

// ---------------------------------------------------------------------------
// Locales and code pages

// One row of the table that names the locales: id and English name.
struct TqvLocaleNameMapping {
  uint32_t Locale;
  const char16_t* Name;
};
// The 142 rows.
extern const TqvLocaleNameMapping qvLocaleNameMappings[142];

// Sorted lists (ASCII case-insensitive) of locale names and code-page names,
// each object pointer holding the id (read it with qvListId). Built once on
// first use, under a padlock created on first use; freed when the unit ends.
const platform::TStringList& qvGetLocaleList();
const platform::TStringList& qvGetCodePageList();
uint32_t qvListId(const platform::TStringList& aList, int32_t aIndex);

// -1 for an unknown name (names compare without case).
int32_t qvLocaleFromName(std::u16string_view aName);
int32_t qvCodePageFromName(std::u16string_view aName);
// "<Unknown>" for an id not listed.
std::u16string qvLocaleToName(uint32_t aLocale);
std::u16string qvCodePageToName(uint32_t aCodePage);
bool qvIsKnownLocale(uint32_t aLocale);
bool qvIsKnownCodePage(uint32_t aCodePage);

// The locale's default ANSI code page (0 for locales that use Unicode only),
// -1 when it cannot be read.
int32_t qvLocaleAnsiCodePage(uint32_t aLocale) noexcept;
// The same for the calling thread's locale; cached per thread and computed
// again when the thread's locale changes.
int32_t qvThreadAnsiCodePage() noexcept;
// The engine's default code page, which code page 0 stands for: the
// system's ANSI code page.
uint16_t qvDefaultAnsiCodePage() noexcept;

// The format settings of a locale id, built on first request and kept until
// the unit ends; every request for the id gets the same object.
const platform::TFormatSettings& qvLocaleFormatSettings(uint32_t aLocale);

// Unit end (called by the foundation's finalisation): frees the lists and
// the format-settings cache.
void qvllUtilsFinalize();

}  // namespace quill
