/*
 * Reads dBase and Visual FoxPro tables with their memo files, creates new tables and appends
 * records. Open loads both files into memory, checks the header and the field descriptors and
 * moves to the first shown record; the field objects then decode slices of the current record on
 * demand. Writing starts with Append, which prepares a blank buffer; the setters change that
 * buffer, and Post stores the memos and then the record, in the memory copy as well as on disk.
 * Moving to another record or calling Cancel drops a record that was not posted.
 */
#include "platform/Dbf.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/CodePages.h"

// The files, all integers little-endian unless said otherwise.
//
// ".dbf" header (32 bytes):
//   0   version: 0x03 dBase III/IV without memo, 0x83 dBase III with memo,
//       0x8B dBase IV with memo, 0x04/0x8C dBase 7, 0x30/0x31/0x32 Visual FoxPro,
//       0xF5 FoxPro 2 with memo
//   1   date of the last change: year - 1900, month, day
//   4   record count (32 bits)
//   8   header length (16 bits): the first record's offset
//   10  record length (16 bits): the deletion flag and every field
//   28  table flags (Visual FoxPro: 0x02 the table has a memo file)
//   29  language driver (0x03 Windows ANSI, code page 1252)
// dBase 7 follows with 32 bytes of the language driver's name and 4 reserved.
// Then one descriptor per field, ended by 0x0D:
//   levels 3, 4, 25 (32 bytes): 0 name (11 bytes, NUL padded), 11 type letter,
//     12 offset in the record (Visual FoxPro), 16 length, 17 decimals,
//     18 flags (Visual FoxPro: 0x02 nullable)
//   level 7 (48 bytes): 0 name (32 bytes), 32 type, 33 length, 34 decimals
// Visual FoxPro adds 263 bytes (the database container's name, NUL) before
// the first record. Records: the flag ' ' (or '*' deleted) and the fields;
// the file ends with 0x1A.
//
// Field data: C text, blank padded; N, F decimal text, right-aligned, blank =
// NULL; D "yyyymmdd", blank = NULL; L 'T' 'F' ('Y' 'N'), '?' or blank = NULL;
// M the memo's block number, 10 decimal digits right-aligned (blank = none)
// or, 4 bytes wide, binary (0 = none); I (Visual FoxPro) 32-bit integer;
// I and + (dBase 7) 32-bit big-endian with the sign bit flipped; T (Visual
// FoxPro) Julian day number and milliseconds of the day, 32 bits each, blank
// or day 0 = NULL; B (Visual FoxPro) a double; O (dBase 7) a big-endian
// double whose sign bit is flipped (all bits when negative).
//
// Memo files, in blocks counted from the start of the file:
//   ".dbt" dBase III: block 0 holds the next free block (32 bits); blocks of
//     512 bytes; a memo runs to its first 0x1A.
//   ".dbt" dBase IV and 7: block 0: next free block (32 bits), at 20 the block
//     size (16 bits, 512 when 0); a memo block starts FF FF 08 00, then its
//     length including these 8 bytes (32 bits), then the text. This writer
//     follows the text with 0x1F 0x1F, which readers that take the length
//     without its header stop at.
//   ".fpt" Visual FoxPro (big-endian): header of 512 bytes, at 0 the next free
//     block (32 bits), at 6 the block size (16 bits); a memo block holds its
//     type (32 bits, 1 text), its length (32 bits) and the data.

namespace quill::platform {

namespace {

constexpr uint32_t kCodePage = 1252;
constexpr uint8_t kLanguageDriver1252 = 0x03;
constexpr uint32_t kDbtBlockSize = 512;
constexpr uint32_t kFptBlockSize = 64;
constexpr uint32_t kFptHeaderSize = 512;
constexpr uint32_t kBacklinkSize = 263;
// The Julian day number of TDateTime's day 0. Subtracting it turns day 2415020 into 1.0, which is
// 1899-12-31.
constexpr int32_t kJulianDayOfDateDelta = 2415019;  // 1899-12-30

std::string ToPath(std::u16string_view aName)
{
  return Utf16ToUtf8(aName);
}

// The casts through uint8_t keep a byte of 0x80 or more from being sign-extended where char is
// signed. The index is not checked here, so the caller must know that both bytes exist.
uint32_t Get16(std::string_view aData, size_t aAt)
{
  return static_cast<uint8_t>(aData[aAt]) | static_cast<uint32_t>(static_cast<uint8_t>(aData[aAt + 1])) << 8;
}

uint32_t Get32(std::string_view aData, size_t aAt)
{
  return Get16(aData, aAt) | Get16(aData, aAt + 2) << 16;
}

uint32_t Get32BE(std::string_view aData, size_t aAt)
{
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v = v << 8 | static_cast<uint8_t>(aData[aAt + i]);
  return v;
}

// Overwrites bytes in place, so the string must already be long enough; callers size it with NULs
// first.
void Put16(std::string& aData, size_t aAt, uint32_t aValue)
{
  aData[aAt] = static_cast<char>(aValue & 0xFF);
  aData[aAt + 1] = static_cast<char>(aValue >> 8 & 0xFF);
}

void Put32(std::string& aData, size_t aAt, uint32_t aValue)
{
  Put16(aData, aAt, aValue & 0xFFFF);
  Put16(aData, aAt + 2, aValue >> 16);
}

void Put32BE(std::string& aData, size_t aAt, uint32_t aValue)
{
  for (size_t i = 0; i < 4; ++i)
    aData[aAt + i] = static_cast<char>(aValue >> (24 - 8 * i) & 0xFF);
}

uint32_t CodePageOfDriver(uint8_t aDriver)
{
  switch (aDriver) {
    case 0x01: return 437;
    case 0x02: return 850;
    case 0x64: return 852;
    case 0x65: return 866;
    case 0xC8: return 1250;
    case 0xC9: return 1251;
    case 0xCA: return 1254;
    case 0xCB: return 1253;
    default: return kCodePage;  // 0x03, 0x57 and unmarked files
  }
}

// NUL counts as blank like the space, so a zeroed binary field is blank too. Empty data is blank.
bool IsBlankData(std::string_view aData)
{
  for (char c : aData)
    if (c != ' ' && c != '\0')
      return false;
  return true;
}

std::string_view TrimBytes(std::string_view aData)
{
  while (!aData.empty() && (aData.front() == ' ' || aData.front() == '\0'))
    aData.remove_prefix(1);
  while (!aData.empty() && (aData.back() == ' ' || aData.back() == '\0'))
    aData.remove_suffix(1);
  return aData;
}

// Writes aBytes at aAt of the file, which must exist.
void WriteAt(const std::string& aPath, uint64_t aAt, std::string_view aBytes)
{
  // Opening for reading and writing keeps the rest of the file; opening for writing alone would
  // empty it.
  std::fstream file(aPath, std::ios::in | std::ios::out | std::ios::binary);
  if (!file)
    throw EDbfError(u"Die Datei " + Utf8ToUtf16(aPath) + u" kann nicht geschrieben werden");
  file.seekp(static_cast<std::streamoff>(aAt));
  file.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
  // The flush comes before the test so that an error in the buffered write is reported here
  // instead of being lost when the stream closes.
  file.flush();
  if (!file)
    throw EDbfError(u"Die Datei " + Utf8ToUtf16(aPath) + u" kann nicht geschrieben werden");
}

void WriteWhole(const std::string& aPath, std::string_view aBytes)
{
  std::ofstream file(aPath, std::ios::out | std::ios::trunc | std::ios::binary);
  // A failed open needs no test of its own: the stream stays in its error state, the write does
  // nothing, and the test below throws.
  file.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
  file.flush();
  if (!file)
    throw EDbfError(u"Die Datei " + Utf8ToUtf16(aPath) + u" kann nicht erstellt werden");
}

bool ReadWhole(const std::string& aPath, std::string& aBytes)
{
  std::ifstream file(aPath, std::ios::in | std::ios::binary);
  if (!file)
    return false;
  aBytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// Tries the same open mode as WriteAt and changes nothing in the file.
bool CanWrite(const std::string& aPath)
{
  std::fstream file(aPath, std::ios::in | std::ios::out | std::ios::binary);
  return static_cast<bool>(file);
}

// The memo file beside the table: the base name with aExt in lower or upper
// case, whichever exists (lower case when neither does).
std::string MemoPath(const std::string& aTablePath, const char* aLower, const char* aUpper)
{
  std::string base = aTablePath;
  size_t slash = base.rfind('/');
  size_t dot = base.rfind('.');
  // Only a dot after the last slash starts an extension, so "/data.v2/orders" keeps its full name.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    base.resize(dot);
  // The upper-case name is tried first. The lower-case one is returned without a look at the disk,
  // so a missing memo file shows up only when it is read.
  std::string upper = base + aUpper;
  std::ifstream probe(upper);
  if (probe)
    return upper;
  return base + aLower;
}

// Below level 25 integers and floats both become decimal text (N), and a date with time becomes a
// plain date (D), which loses the time of day. 0 means that the type has no letter, and
// CreateTable refuses it.
char TypeLetter(TDbfFieldType aType, int32_t aLevel)
{
  bool fox = aLevel == 25;
  switch (aType) {
    case TDbfFieldType::dftString: return 'C';
    case TDbfFieldType::dftInteger: return fox ? 'I' : 'N';
    case TDbfFieldType::dftFloat: return fox ? 'B' : 'N';
    case TDbfFieldType::dftDate: return 'D';
    case TDbfFieldType::dftDateTime: return fox ? 'T' : 'D';
    case TDbfFieldType::dftBoolean: return 'L';
    case TDbfFieldType::dftMemo: return 'M';
    default: return 0;
  }
}

}  // namespace

// The memory copies serve all reading. Whatever changes a file on disk must make the same change
// here, as Post and WriteMemo do, or later reads would show old data.
struct TDbfTable::TFiles {
  std::string TablePath;
  std::string MemoPath;
  std::string Table;  // the whole ".dbf" file
  std::string Memo;   // the whole memo file
};

// ---------------------------------------------------------------------------
// TDbfField

std::string_view TDbfField::Raw() const
{
  // The view points into the table's memory or the append buffer, so it must not be kept across
  // Post, Append or Close. ReadFields has made sure that offset and size lie within the record.
  return fTable->CurrentRecord().substr(static_cast<size_t>(fOffset), static_cast<size_t>(fSize));
}

char* TDbfField::RawForWrite()
{
  // The setters and Clear come through here first, which limits changes to a record being
  // appended; records already in the file cannot be written.
  if (!fTable->fAppending)
    throw EDbfError(u"Die Tabelle ist nicht im Einf\u00FCgemodus");
  return fTable->fAppendBuffer.data() + fOffset;
}

bool TDbfField::IsNull() const
{
  std::string_view raw = Raw();
  switch (fNativeType) {
    case 'C':
      // A blank text field counts as empty text, not as NULL.
      return false;
    case 'M':
      // While appending, the memo text waits in fPendingMemos and the record's pointer stays blank
      // until Post. The slot is found from this object's position within fFields, so a copy of a
      // field outside that vector must not be used.
      if (fTable->fAppending)
        return fTable->fPendingMemos[static_cast<size_t>(this - fTable->fFields.data())].empty() && IsBlankData(raw);
      return raw.size() == 4 ? Get32(raw, 0) == 0 : IsBlankData(raw);
    case 'L':
      return raw.empty() || raw[0] == '?' || raw[0] == ' ';
    case 'D':
      // A date of eight zeros is taken as NULL just like a blank one.
      return TrimBytes(raw).find_first_not_of('0') == std::string_view::npos;
    case 'T':
      return IsBlankData(raw) || Get32(raw, 0) == 0;
    case 'I':
    case '+':
    case 'B':
    case 'O':
      // These binary types have no pattern set aside for NULL, so a stored 0 is a value.
      return false;
    case 'N':
    case 'F':
      return TrimBytes(raw).empty();
    default:
      // ReadFields gives fields of an unsupported type the letter '?', which ends up here.
      return true;
  }
}

std::u16string TDbfField::TrimmedText() const
{
  std::string_view raw = Raw();
  // Only the padding at the end is removed; leading blanks belong to the text.
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\0'))
    raw.remove_suffix(1);
  return fTable->Decode(raw);
}

std::u16string TDbfField::MemoText() const
{
  if (fTable->fAppending)
    return fTable->Decode(fTable->fPendingMemos[static_cast<size_t>(this - fTable->fFields.data())]);
  return fTable->ReadMemo(Raw());
}

std::u16string TDbfField::AsString() const
{
  if (IsNull())
    return {};
  switch (fDataType) {
    case TDbfFieldType::dftString:
      return TrimmedText();
    case TDbfFieldType::dftMemo:
      return MemoText();
    case TDbfFieldType::dftInteger:
      return IntToStr(AsInteger());
    case TDbfFieldType::dftFloat:
      return FloatToStr(AsFloat(), TFormatSettings());
    case TDbfFieldType::dftDate:
    case TDbfFieldType::dftDateTime:
      // The time of day of a date-time field does not appear in the text.
      return FormatDateTime(u"yyyy-mm-dd", AsDateTime(), TFormatSettings());
    case TDbfFieldType::dftBoolean:
      return AsBoolean() ? u"True" : u"False";
    default:
      return {};
  }
}

int32_t TDbfField::AsInteger() const
{
  if (IsNull())
    return 0;
  std::string_view raw = Raw();
  // Flipping the sign bit back restores the usual integer: the bytes 80 00 00 05 give 5, and 7F FF
  // FF FF give -1.
  if ((fNativeType == 'I' && fTable->fTableLevel == 7) || fNativeType == '+')
    return static_cast<int32_t>(Get32BE(raw, 0) ^ 0x80000000u);
  if (fNativeType == 'I')
    return static_cast<int32_t>(Get32(raw, 0));
  double value = AsFloat();
  // The test is written as a negation so that NaN, for which both comparisons are false, is
  // refused before lround sees it. A value within range is rounded, 12.5 to 13.
  if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()))
    throw EDbfError(u"Der Wert des Feldes " + fName + u" ist keine ganze Zahl");
  return static_cast<int32_t>(std::lround(value));
}

double TDbfField::AsFloat() const
{
  if (IsNull())
    return 0;
  std::string_view raw = Raw();
  switch (fNativeType) {
    case 'I':
    case '+':
      return AsInteger();
    case 'B': {
      uint64_t bits = Get32(raw, 0) | static_cast<uint64_t>(Get32(raw, 4)) << 32;
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    case 'O': {
      uint64_t bits = static_cast<uint64_t>(Get32BE(raw, 0)) << 32 | Get32BE(raw, 4);
      // A set top bit marks a positive number, where only that bit was flipped; otherwise all bits
      // were. 1.0 is stored as BF F0 and zeros, -1.0 as 40 0F followed by FF bytes.
      bits = bits >> 63 ? bits & ~(uint64_t{1} << 63) : ~bits;
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    case 'N':
    case 'F': {
      std::u16string text = fTable->Decode(TrimBytes(raw));
      // A decimal comma is accepted like a point, so "12,50" reads as 12.5.
      for (char16_t& c : text)
        if (c == u',')
          c = u'.';
      double value;
      TFormatSettings settings;
      if (!TryStrToFloat(text, value, settings))
        throw EDbfError(u"Der Wert des Feldes " + fName + u" ist keine Zahl");
      return value;
    }
    default:
      throw EDbfError(u"Das Feld " + fName + u" ist kein Zahlenfeld");
  }
}

TDateTime TDbfField::AsDateTime() const
{
  if (IsNull())
    return 0;
  std::string_view raw = Raw();
  if (fNativeType == 'D') {
    // "20240315" is cut by the widths 4, 2 and 2 into 2024, 3 and 15. The field is always 8 bytes
    // long, which ReadFields checks, so the index stays within it. A blank among the digits is an
    // error, as wholly blank dates have already returned as NULL.
    int32_t parts[3] = {0, 0, 0};
    const size_t widths[3] = {4, 2, 2};
    size_t at = 0;
    for (int i = 0; i < 3; ++i)
      for (size_t k = 0; k < widths[i]; ++k, ++at) {
        char c = raw[at];
        if (c < '0' || c > '9')
          throw EDbfError(u"Das Datum im Feld " + fName + u" ist ung\u00FCltig");
        parts[i] = parts[i] * 10 + (c - '0');
      }
    TDateTime date;
    if (!TryEncodeDate(parts[0], parts[1], parts[2], date))
      throw EDbfError(u"Das Datum im Feld " + fName + u" ist ung\u00FCltig");
    return date;
  }
  if (fNativeType == 'T') {
    int64_t day = static_cast<int32_t>(Get32(raw, 0));
    uint32_t msecs = Get32(raw, 4);
    double date = static_cast<double>(day - kJulianDayOfDateDelta);
    // The parts are checked before they are joined, so a time of a whole day or more cannot spill
    // over into the next date.
    if (msecs >= static_cast<uint32_t>(MSecsPerDay) || date < MinDateTime || date > MaxDateTime)
      throw EDbfError(u"Das Datum im Feld " + fName + u" ist ung\u00FCltig");
    // The time of day counts away from 1899-12-30 (platform/DateTime.h).
    double time = msecs / static_cast<double>(MSecsPerDay);
    // Before day 0 the fraction is subtracted: day -1 at 6:00 is -1.25, not -0.75.
    return date < 0 ? date - time : date + time;
  }
  throw EDbfError(u"Das Feld " + fName + u" ist kein Datumsfeld");
}

bool TDbfField::AsBoolean() const
{
  // NULL reads as false, so a caller who must tell the two apart has to ask IsNull.
  if (IsNull())
    return false;
  if (fNativeType != 'L')
    throw EDbfError(u"Das Feld " + fName + u" ist kein logisches Feld");
  char c = Raw()[0];
  if (c == 'T' || c == 't' || c == 'Y' || c == 'y')
    return true;
  if (c == 'F' || c == 'f' || c == 'N' || c == 'n')
    return false;
  throw EDbfError(u"Der Wert des Feldes " + fName + u" ist kein Wahrheitswert");
}

void TDbfField::SetAsString(std::u16string_view aValue)
{
  char* raw = RawForWrite();
  std::string bytes = fTable->Encode(aValue);
  if (fNativeType == 'M') {
    // Memo text is not written yet; Post stores it and puts its block number into the record.
    fTable->fPendingMemos[static_cast<size_t>(this - fTable->fFields.data())] = std::move(bytes);
    return;
  }
  if (fNativeType != 'C')
    throw EDbfError(u"Das Feld " + fName + u" ist kein Textfeld");
  // Code page 1252 has one byte per character, so any cut is at a whole
  // character.
  if (bytes.size() > static_cast<size_t>(fSize))
    bytes.resize(static_cast<size_t>(fSize));
  // The blanks come first, so that a shorter text is padded and nothing of an earlier value
  // remains behind it.
  std::memset(raw, ' ', static_cast<size_t>(fSize));
  std::memcpy(raw, bytes.data(), bytes.size());
}

void TDbfField::SetAsInteger(int32_t aValue)
{
  char* raw = RawForWrite();
  if (fNativeType == 'I') {
    std::string bytes(4, '\0');
    Put32(bytes, 0, static_cast<uint32_t>(aValue));
    std::memcpy(raw, bytes.data(), 4);
    return;
  }
  // SetAsFloat stores the value in a double field and refuses types that hold no number. It comes
  // back to this method only for 'I', which is already handled above, so the two cannot call each
  // other endlessly.
  if (fNativeType != 'N' && fNativeType != 'F') {
    SetAsFloat(aValue);
    return;
  }
  std::string text = Utf16ToUtf8(IntToStr(aValue));
  // The text gets as many decimals as the field declares: 5 in a field with 2 decimals becomes
  // "5.00".
  if (fPrecision > 0)
    text += '.' + std::string(static_cast<size_t>(fPrecision), '0');
  // A number that is too long is refused, not cut as text is, because fewer digits would be a
  // different number.
  if (text.size() > static_cast<size_t>(fSize))
    throw EDbfError(u"Der Wert passt nicht in das Feld " + fName);
  std::memset(raw, ' ', static_cast<size_t>(fSize));
  // Right-aligned: "5.00" in a field of 6 bytes starts at byte 2.
  std::memcpy(raw + fSize - static_cast<int32_t>(text.size()), text.data(), text.size());
}

void TDbfField::SetAsFloat(double aValue)
{
  char* raw = RawForWrite();
  if (fNativeType == 'B') {
    uint64_t bits;
    std::memcpy(&bits, &aValue, sizeof bits);
    std::string bytes(8, '\0');
    Put32(bytes, 0, static_cast<uint32_t>(bits));
    Put32(bytes, 4, static_cast<uint32_t>(bits >> 32));
    std::memcpy(raw, bytes.data(), 8);
    return;
  }
  if (fNativeType == 'I') {
    if (!(aValue >= std::numeric_limits<int32_t>::min() && aValue <= std::numeric_limits<int32_t>::max()))
      throw EDbfError(u"Der Wert passt nicht in das Feld " + fName);
    SetAsInteger(static_cast<int32_t>(std::lround(aValue)));
    return;
  }
  if (fNativeType != 'N' && fNativeType != 'F')
    throw EDbfError(u"Das Feld " + fName + u" ist kein Zahlenfeld");
  // Infinity and NaN have no decimal text that could be read back.
  if (!std::isfinite(aValue))
    throw EDbfError(u"Der Wert passt nicht in das Feld " + fName);
  // Rounds to the declared decimals, so 3.14159 in a field with 2 decimals is stored as "3.14".
  std::u16string text = Format(u"%.*f", {fPrecision, aValue}, TFormatSettings());
  if (text.size() > static_cast<size_t>(fSize))
    throw EDbfError(u"Der Wert passt nicht in das Feld " + fName);
  std::string bytes = Utf16ToUtf8(text);
  std::memset(raw, ' ', static_cast<size_t>(fSize));
  std::memcpy(raw + fSize - static_cast<int32_t>(bytes.size()), bytes.data(), bytes.size());
}

void TDbfField::SetAsDateTime(TDateTime aValue)
{
  char* raw = RawForWrite();
  // As a negated range test this refuses NaN too.
  if (!(aValue >= MinDateTime && aValue <= MaxDateTime))
    throw EDbfError(u"Das Datum passt nicht in das Feld " + fName);
  if (fNativeType == 'D') {
    std::string text = Utf16ToUtf8(FormatDateTime(u"yyyymmdd", aValue, TFormatSettings()));
    // Only the date is kept in a 'D' field; the time of day is dropped.
    std::memcpy(raw, text.data(), 8);
    return;
  }
  if (fNativeType == 'T') {
    TTimeStamp stamp = DateTimeToTimeStamp(aValue);
    std::string bytes(8, '\0');
    // The day number is moved from the time stamp's count to that of TDateTime and on to Julian
    // days, so 1.0 is stored as 2415020. The time goes in as milliseconds since midnight.
    Put32(bytes, 0, static_cast<uint32_t>(stamp.Date - DateDelta + kJulianDayOfDateDelta));
    Put32(bytes, 4, static_cast<uint32_t>(stamp.Time));
    std::memcpy(raw, bytes.data(), 8);
    return;
  }
  throw EDbfError(u"Das Feld " + fName + u" ist kein Datumsfeld");
}

void TDbfField::SetAsBoolean(bool aValue)
{
  char* raw = RawForWrite();
  if (fNativeType != 'L')
    throw EDbfError(u"Das Feld " + fName + u" ist kein logisches Feld");
  raw[0] = aValue ? 'T' : 'F';
}

void TDbfField::Clear()
{
  char* raw = RawForWrite();
  if (fNativeType == 'M')
    fTable->fPendingMemos[static_cast<size_t>(this - fTable->fFields.data())].clear();
  // 'I' and 'B' are zeroed because blanks would read as an arbitrary number. For a 4-byte memo
  // pointer zero means no memo.
  bool binaryZero = fNativeType == 'I' || fNativeType == 'B' || (fNativeType == 'M' && fSize == 4);
  std::memset(raw, binaryZero ? '\0' : ' ', static_cast<size_t>(fSize));
  if (fNativeType == 'L' && fTable->fTableLevel != 25)
    raw[0] = '?';
}

// ---------------------------------------------------------------------------
// TDbfTable

TDbfTable::TDbfTable() = default;

TDbfTable::~TDbfTable() = default;

// Always throws, so the code after a failed check may rely on the condition having held.
void TDbfTable::Damaged(std::u16string_view aWhat) const
{
  throw EDbfError(u"Die dBase-Datei " + FileName() + u" ist besch\u00E4digt: " + std::u16string(aWhat));
}

void TDbfTable::CheckActive() const
{
  if (!fActive)
    throw EDbfError(u"Die Tabelle ist nicht ge\u00F6ffnet");
}

void TDbfTable::SetFilePath(std::u16string_view aFolder)
{
  fFolder = aFolder;
}

void TDbfTable::SetTableName(std::u16string_view aName)
{
  fTableName = aName;
}

std::u16string TDbfTable::FileName() const
{
  std::u16string name = fTableName;
  size_t slash = name.rfind(u'/');
  size_t dot = name.rfind(u'.');
  // A name without an extension gets ".dbf", and the folder is put before names that are not
  // absolute: folder "data" and table "orders" give "data/orders.dbf", while "/srv/orders.dbf"
  // stays as it is.
  if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash))
    name += u".dbf";
  if (fFolder.empty() || (!name.empty() && name[0] == u'/'))
    return name;
  return fFolder.back() == u'/' ? fFolder + name : fFolder + u'/' + name;
}

void TDbfTable::SetTableLevel(int32_t aLevel)
{
  // Taken unchecked. CreateTable tests it, and Open replaces it with the level found in the file.
  fTableLevel = aLevel;
}

void TDbfTable::AddFieldDef(std::u16string_view aName, TDbfFieldType aType, int32_t aSize, bool aRequired)
{
  // The definitions serve CreateTable; Open builds its fields from the descriptors in the file.
  TDbfFieldDef def;
  def.Name = aName;
  def.DataType = aType;
  def.Size = aSize;
  def.Required = aRequired;
  fFieldDefs.push_back(std::move(def));
}

std::u16string TDbfTable::Decode(std::string_view aBytes) const
{
  std::u16string text;
  // When the table's own code page cannot be used, the text is read as 1252 instead of being lost.
  if (!MultiByteToWide(fCodePage, aBytes, text))
    MultiByteToWide(kCodePage, aBytes, text);
  return text;
}

std::string TDbfTable::Encode(std::u16string_view aText) const
{
  // A character beyond the 16-bit range (a surrogate pair) is one character
  // that the code page lacks: one "?", not two.
  std::u16string text;
  text.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    char16_t c = aText[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 && aText[i + 1] < 0xE000) {
      text.push_back(u'\uFFFD');
      ++i;
    } else {
      text.push_back(c);
    }
  }
  std::string bytes;
  WideToMultiByte(fCodePage, text, bytes);
  return bytes;
}

// Writes an empty table, replacing a file of the same name, and leaves it closed, so Open must
// follow. The field definitions are checked before the first byte is written, so a refused one
// leaves an existing file untouched.
void TDbfTable::CreateTable()
{
  if (fActive)
    throw EDbfError(u"Die Tabelle ist ge\u00F6ffnet");
  if (fTableLevel != 4 && fTableLevel != 25)
    throw EDbfError(u"Tabellen der Stufe " + IntToStr(fTableLevel) + u" k\u00F6nnen nicht erstellt werden");
  if (fFieldDefs.empty() || fFieldDefs.size() > 255)
    throw EDbfError(u"Eine dBase-Tabelle hat 1 bis 255 Felder");
  bool fox = fTableLevel == 25;
  bool hasMemo = false;
  std::string descriptors;
  // Starts at 1 for the deletion flag and is at the same time the next field's offset. A text
  // field of 20 and an integer of 11 get the offsets 1 and 21 and a record length of 32.
  uint32_t recordLength = 1;
  for (const TDbfFieldDef& def : fFieldDefs) {
    char type = TypeLetter(def.DataType, fTableLevel);
    // Ten characters leave at least one NUL in the 11 bytes of the name.
    if (def.Name.empty() || def.Name.size() > 10 || type == 0)
      throw EDbfError(u"Ung\u00FCltige Felddefinition " + def.Name);
    uint32_t length = 0, decimals = 0;
    switch (type) {
      case 'C':
        if (def.Size < 1 || def.Size > 254)
          throw EDbfError(u"Ung\u00FCltige Feldgr\u00F6\u00DFe des Feldes " + def.Name);
        length = static_cast<uint32_t>(def.Size);
        break;
      case 'N':
        if (def.DataType == TDbfFieldType::dftInteger) {
          // Room for the longest 32-bit integer, "-2147483648".
          length = 11;
        } else {
          length = def.Size > 0 ? static_cast<uint32_t>(def.Size) : 20;
          decimals = static_cast<uint32_t>(def.Precision);
          // Besides the decimals there must be room for one digit and the point: size 5 takes 3
          // decimals ("1.234"), size 4 does not.
          if (length > 20 || decimals + 2 > length)
            throw EDbfError(u"Ung\u00FCltige Feldgr\u00F6\u00DFe des Feldes " + def.Name);
        }
        break;
      case 'D': case 'T': case 'B': length = 8; break;
      case 'I': length = 4; break;
      case 'L': length = 1; break;
      case 'M': length = fox ? 4 : 10; hasMemo = true; break;
    }
    std::string d(32, '\0');
    for (size_t i = 0; i < def.Name.size(); ++i) {
      if (def.Name[i] <= u' ' || def.Name[i] > u'~')
        throw EDbfError(u"Ung\u00FCltiger Feldname " + def.Name);
      d[i] = static_cast<char>(def.Name[i]);
    }
    d[11] = type;
    if (fox)
      Put32(d, 12, recordLength);
    d[16] = static_cast<char>(length);
    d[17] = static_cast<char>(decimals);
    // Visual FoxPro: no null-flags field is written, so no field is nullable.
    d[18] = 0;
    descriptors += d;
    recordLength += length;
  }
  // The header keeps this length in 16 bits.
  if (recordLength > 0xFFFF)
    throw EDbfError(u"Die Datens\u00E4tze sind zu lang");
  // The 1 is the end mark after the descriptors. Two fields give 32 + 64 + 1 = 97, in Visual
  // FoxPro 360.
  uint32_t headerLength = 32 + static_cast<uint32_t>(descriptors.size()) + 1 + (fox ? kBacklinkSize : 0);
  std::string header(32, '\0');
  header[0] = static_cast<char>(fox ? 0x30 : (hasMemo ? 0x8B : 0x03));
  int32_t year, month, day;
  DecodeDate(Now(), year, month, day);
  header[1] = static_cast<char>((year - 1900) & 0xFF);
  header[2] = static_cast<char>(month);
  header[3] = static_cast<char>(day);
  Put32(header, 4, 0);
  Put16(header, 8, headerLength);
  Put16(header, 10, recordLength);
  header[28] = static_cast<char>(fox && hasMemo ? 0x02 : 0x00);
  header[29] = static_cast<char>(kLanguageDriver1252);
  std::string file = header + descriptors + '\r';
  if (fox)
    file += std::string(kBacklinkSize, '\0');
  file += '\x1A';
  std::string path = ToPath(FileName());
  WriteWhole(path, file);
  if (!hasMemo)
    return;
  if (fox) {
    std::string memo(kFptHeaderSize, '\0');
    // The 512 bytes of the header fill blocks 0 to 7, so the first free block is 512 / 64 = 8.
    Put32BE(memo, 0, kFptHeaderSize / kFptBlockSize);
    memo[6] = static_cast<char>(kFptBlockSize >> 8);
    memo[7] = static_cast<char>(kFptBlockSize & 0xFF);
    WriteWhole(MemoPath(path, ".fpt", ".FPT"), memo);
  } else {
    std::string memo(kDbtBlockSize, '\0');
    // Block 0 is the header itself, so the first memo goes to block 1.
    Put32(memo, 0, 1);
    // The table's name without extension (8 bytes), as dBase IV keeps it.
    std::u16string base = fTableName.substr(0, fTableName.find(u'.'));
    std::string name = Encode(base.substr(0, 8));
    std::memcpy(memo.data() + 8, name.data(), std::min<size_t>(name.size(), 8));
    memo[18] = 0x02;
    memo[19] = 0x01;
    Put16(memo, 20, kDbtBlockSize);
    WriteWhole(MemoPath(path, ".dbt", ".DBT"), memo);
  }
}

void TDbfTable::Open()
{
  if (fActive)
    return;
  auto files = std::make_unique<TFiles>();
  files->TablePath = ToPath(FileName());
  if (!ReadWhole(files->TablePath, files->Table))
    throw EDbfError(u"Die Datei " + FileName() + u" kann nicht ge\u00F6ffnet werden");
  // ReadHeader and OpenMemo work on fFiles, so it is set before them and taken back when they
  // throw. fActive is set only after both have succeeded, so a damaged file leaves the table
  // closed.
  fFiles = std::move(files);
  try {
    ReadHeader();
    OpenMemo();
  } catch (...) {
    fFiles.reset();
    fFields.clear();
    throw;
  }
  // A table or memo file that cannot be written does not stop Open; the table can still be read,
  // and Append refuses.
  fReadOnly = !CanWrite(fFiles->TablePath) || (fMemoKind != TMemoKind::mkNone && !CanWrite(fFiles->MemoPath));
  fPendingMemos.assign(fFields.size(), std::string());
  fActive = true;
  fAppending = false;
  // First calls CheckActive, so it can run only once fActive is set.
  First();
}

void TDbfTable::ReadHeader()
{
  const std::string& data = fFiles->Table;
  if (data.size() < 32)
    Damaged(u"der Kopf fehlt");
  fVersion = static_cast<uint8_t>(data[0]);
  // The version byte decides the descriptor layout. Level 7 starts later (32 + 32 + 4 = 68) and
  // has longer names.
  size_t first = 32, descriptorSize = 32, nameSize = 11;
  switch (fVersion) {
    case 0x03: case 0x83: fTableLevel = 3; fMemoKind = fVersion == 0x83 ? TMemoKind::mkDBase3 : TMemoKind::mkNone;
      break;
    case 0x8B: case 0x7B: case 0xCB: case 0x43: case 0x63:
      fTableLevel = 4; fMemoKind = TMemoKind::mkDBase4; break;
    case 0x04: case 0x8C:
      fTableLevel = 7; fMemoKind = TMemoKind::mkDBase4; first = 68; descriptorSize = 48; nameSize = 32; break;
    case 0x30: case 0x31: case 0x32: case 0xF5: case 0xFB:
      fTableLevel = 25; fMemoKind = TMemoKind::mkFoxPro; break;
    default:
      throw EDbfError(u"Die Datei " + FileName() + u" ist keine dBase-Tabelle");
  }
  fCodePage = CodePageOfDriver(static_cast<uint8_t>(data[29]));
  fRecordCount = 0;
  uint32_t count = Get32(data, 4);
  if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    Damaged(u"die Zahl der Datens\u00E4tze passt nicht zur Datei");
  fHeaderLength = Get16(data, 8);
  fRecordLength = Get16(data, 10);
  if (fHeaderLength < first + 1 || fHeaderLength > data.size())
    Damaged(u"die Kopfl\u00E4nge passt nicht zur Datei");
  // Needs the header and record length just read, and the level, which decides what some type
  // letters mean.
  ReadFields(first, descriptorSize, nameSize);
  // Calculated in 64 bits so that a large count cannot wrap around and pass. A longer file is
  // accepted, since an end mark may follow. Shown and CurrentRecord rely on this check when they
  // index records.
  if (fRecordLength < 1 || uint64_t{fHeaderLength} + uint64_t{count} * fRecordLength > data.size())
    Damaged(u"die Zahl der Datens\u00E4tze passt nicht zur Datei");
  fRecordCount = static_cast<int32_t>(count);
}

void TDbfTable::ReadFields(size_t aFirst, size_t aDescriptorSize, size_t aNameSize)
{
  // The view ends with the header, so descriptors cannot run on into the records.
  std::string_view data(fFiles->Table.data(), fHeaderLength);
  fFields.clear();
  uint32_t offset = 1;
  size_t at = aFirst;
  bool hasMemoField = false;
  for (;;) {
    if (at >= data.size())
      Damaged(u"das Ende der Felddefinitionen fehlt");
    if (data[at] == '\r')
      break;
    if (at + aDescriptorSize > data.size())
      Damaged(u"eine Felddefinition passt nicht in den Kopf");
    std::string_view d = data.substr(at, aDescriptorSize);
    TDbfField field;
    field.fTable = this;
    std::string_view name = d.substr(0, aNameSize);
    name = name.substr(0, name.find('\0'));
    field.fName = Decode(name);
    size_t typeAt = aNameSize;
    field.fNativeType = d[typeAt];
    // With an 11-byte name the type is at 11, the length at 16 and the decimals at 17; with a
    // 32-byte name they follow each other at 32, 33 and 34.
    uint32_t length = static_cast<uint8_t>(d[typeAt + (aNameSize == 32 ? 1 : 5)]);
    uint32_t decimals = static_cast<uint8_t>(d[typeAt + (aNameSize == 32 ? 2 : 6)]);
    if (aNameSize != 32)
      field.fRequired = (static_cast<uint8_t>(d[18]) & 0x02) == 0;
    // FoxPro keeps the high byte of a long text field's length in the decimals.
    if (field.fNativeType == 'C' && fTableLevel == 25) {
      // A length byte of 44 with 1 in the decimals means 256 + 44 = 300 characters.
      length |= decimals << 8;
      decimals = 0;
    }
    bool lengthOk = true;
    switch (field.fNativeType) {
      case 'C': field.fDataType = TDbfFieldType::dftString; lengthOk = length >= 1; break;
      case 'N': case 'F':
        // The type follows from the declared decimals alone, whatever the records hold.
        field.fDataType = decimals == 0 ? TDbfFieldType::dftInteger : TDbfFieldType::dftFloat;
        lengthOk = length >= 1 && length <= 32 && decimals < length;
        break;
      case 'D': field.fDataType = TDbfFieldType::dftDate; lengthOk = length == 8; break;
      case 'L': field.fDataType = TDbfFieldType::dftBoolean; lengthOk = length == 1; break;
      case 'M':
        field.fDataType = TDbfFieldType::dftMemo;
        // ReadMemo tells the two pointer forms apart by this length, and WriteMemo relies on there
        // being no third.
        lengthOk = length == 4 || length == 10;
        hasMemoField = true;
        break;
      case 'I': field.fDataType = TDbfFieldType::dftInteger; lengthOk = length == 4; break;
      case '+':
        field.fDataType = fTableLevel == 7 ? TDbfFieldType::dftInteger : TDbfFieldType::dftUnknown;
        lengthOk = fTableLevel != 7 || length == 4;
        break;
      case 'T':
        field.fDataType = fTableLevel == 25 ? TDbfFieldType::dftDateTime : TDbfFieldType::dftUnknown;
        lengthOk = fTableLevel != 25 || length == 8;
        break;
      case 'B':
        if (fTableLevel == 25) {
          field.fDataType = TDbfFieldType::dftFloat;
          lengthOk = length == 8;
        } else {
          field.fDataType = TDbfFieldType::dftUnknown;
        }
        break;
      case 'O':
        field.fDataType = fTableLevel == 7 ? TDbfFieldType::dftFloat : TDbfFieldType::dftUnknown;
        lengthOk = fTableLevel != 7 || length == 8;
        break;
      default: field.fDataType = TDbfFieldType::dftUnknown; break;
    }
    if (field.fDataType == TDbfFieldType::dftUnknown)
      field.fNativeType = '?';  // read as NULL, whatever its letter
    if (!lengthOk || length == 0)
      Damaged(u"das Feld " + field.fName + u" hat eine ung\u00FCltige L\u00E4nge");
    field.fSize = static_cast<int32_t>(length);
    field.fPrecision = static_cast<int32_t>(decimals);
    field.fOffset = static_cast<int32_t>(offset);
    offset += length;
    if (offset > fRecordLength)
      Damaged(u"die Felder passen nicht in die Datens\u00E4tze");
    fFields.push_back(std::move(field));
    at += aDescriptorSize;
  }
  // The flag and the fields must fill the record exactly. Together with the test in the loop this
  // keeps each field's slice inside its record.
  if (fFields.empty() || offset != fRecordLength)
    Damaged(u"die Datensatzl\u00E4nge passt nicht zu den Feldern");
  // The fields overrule the version byte: without a memo field no memo file is needed, and a memo
  // field in a table marked as having none is read in the dBase III way.
  if (!hasMemoField)
    fMemoKind = TMemoKind::mkNone;
  else if (fMemoKind == TMemoKind::mkNone)
    fMemoKind = TMemoKind::mkDBase3;
}

void TDbfTable::OpenMemo()
{
  if (fMemoKind == TMemoKind::mkNone)
    return;
  bool fox = fMemoKind == TMemoKind::mkFoxPro;
  fFiles->MemoPath = fox ? MemoPath(fFiles->TablePath, ".fpt", ".FPT") : MemoPath(fFiles->TablePath, ".dbt", ".DBT");
  if (!ReadWhole(fFiles->MemoPath, fFiles->Memo))
    throw EDbfError(u"Die Memodatei " + Utf8ToUtf16(fFiles->MemoPath) + u" fehlt");
  const std::string& memo = fFiles->Memo;
  if (fox) {
    // The block size ends at byte 8, so a shorter header cannot be read.
    if (memo.size() < 8)
      Damaged(u"der Kopf der Memodatei fehlt");
    fMemoBlockSize = static_cast<uint8_t>(memo[6]) << 8 | static_cast<uint8_t>(memo[7]);
    if (fMemoBlockSize == 0)
      Damaged(u"die Blockgr\u00F6\u00DFe der Memodatei ist 0");
  } else {
    if (memo.size() < 4)
      Damaged(u"der Kopf der Memodatei fehlt");
    fMemoBlockSize = kDbtBlockSize;
    // A short header or a size of 0 leaves the usual 512 bytes in force.
    if (fMemoKind == TMemoKind::mkDBase4 && memo.size() >= 22 && Get16(memo, 20) != 0)
      fMemoBlockSize = Get16(memo, 20);
  }
}

void TDbfTable::Close()
{
  // Drops a record that was not posted. Field references handed out earlier become invalid,
  // because the fields themselves are destroyed.
  fAppending = false;
  fActive = false;
  fFiles.reset();
  fFields.clear();
  fPendingMemos.clear();
  fRecordCount = 0;
  fRecNo = 0;
  fEof = true;
}

TDbfField& TDbfTable::Fields(int32_t aIndex)
{
  if (aIndex < 0 || aIndex >= FieldCount())
    throw EDbfError(u"Feldindex au\u00DFerhalb des g\u00FCltigen Bereichs");
  return fFields[static_cast<size_t>(aIndex)];
}

TDbfField* TDbfTable::FindField(std::u16string_view aName)
{
  // Case is ignored, and of two fields with the same name the first one wins. A miss gives
  // nullptr, while FieldByName throws.
  for (TDbfField& field : fFields)
    if (SameText(field.fName, aName))
      return &field;
  return nullptr;
}

TDbfField& TDbfTable::FieldByName(std::u16string_view aName)
{
  TDbfField* field = FindField(aName);
  if (!field)
    throw EDbfError(u"Feld '" + std::u16string(aName) + u"' nicht gefunden");
  return *field;
}

int32_t TDbfTable::RecNo() const
{
  // Counts from 1 and gives 0 for a closed or empty table. During an append it still names the
  // record that was current before.
  if (!fActive || fRecordCount == 0)
    return 0;
  return (fRecNo < fRecordCount ? fRecNo : fRecordCount - 1) + 1;
}

bool TDbfTable::Shown(int32_t aRecNo) const
{
  if (fShowDeleted)
    return true;
  // Looks at the deletion flag, the first byte of the record. The caller keeps aRecNo within the
  // record count.
  return fFiles->Table[fHeaderLength + static_cast<size_t>(aRecNo) * fRecordLength] != '*';
}

void TDbfTable::First()
{
  CheckActive();
  Cancel();
  fRecNo = 0;
  while (fRecNo < fRecordCount && !Shown(fRecNo))
    ++fRecNo;
  fEof = fRecNo >= fRecordCount;
  // When no record is shown, the position goes back to 0 with fEof set, so fRecNo does not stay
  // past the end.
  if (fEof)
    fRecNo = 0;
}

void TDbfTable::Next()
{
  CheckActive();
  Cancel();
  if (fEof)
    return;
  int32_t next = fRecNo + 1;
  while (next < fRecordCount && !Shown(next))
    ++next;
  // At the end only fEof changes. fRecNo stays on the last shown record, whose fields can still be
  // read.
  if (next >= fRecordCount)
    fEof = true;
  else
    fRecNo = next;
}

bool TDbfTable::Deleted() const
{
  std::string_view record = CurrentRecord();
  return !record.empty() && record[0] == '*';
}

std::string_view TDbfTable::CurrentRecord() const
{
  CheckActive();
  // During an append the getters see the new record, including values that were just set.
  if (fAppending)
    return fAppendBuffer;
  if (fRecordCount == 0)
    throw EDbfError(u"Die Tabelle enth\u00E4lt keinen Datensatz");
  size_t at = fHeaderLength + static_cast<size_t>(fRecNo) * fRecordLength;
  return std::string_view(fFiles->Table).substr(at, fRecordLength);
}

void TDbfTable::Append()
{
  CheckActive();
  if (fReadOnly)
    throw EDbfError(u"Die Tabelle " + FileName() + u" ist schreibgesch\u00FCtzt");
  // Clears memo texts left over from an earlier append that was not posted.
  Cancel();
  fAppendBuffer.assign(fRecordLength, ' ');
  // Must be set before the loop, because Clear writes through RawForWrite, which refuses outside
  // an append. The first byte keeps its blank, which marks the record as not deleted.
  fAppending = true;
  for (TDbfField& field : fFields)
    field.Clear();
}

void TDbfTable::Cancel()
{
  if (!fAppending)
    return;
  // fRecNo was never moved by Append, so the earlier record is current again. The buffer may keep
  // its bytes, as the next Append refills it.
  fAppending = false;
  for (std::string& memo : fPendingMemos)
    memo.clear();
}

void TDbfTable::WriteMemo(TDbfField& aField, std::string_view aBytes)
{
  std::string& memo = fFiles->Memo;
  bool fox = fMemoKind == TMemoKind::mkFoxPro;
  uint32_t next = fox ? Get32BE(memo, 0) : Get32(memo, 0);
  uint64_t at = uint64_t{next} * fMemoBlockSize;
  // A next free block of 0, one inside the file's whole blocks or one beyond 2 GB is not used. The
  // memo then goes to the file's end, rounded up to a block: 1000 bytes with blocks of 512 give
  // 1024.
  if (next == 0 || at < memo.size() - (memo.size() % fMemoBlockSize) || at > 0x7FFFFFFF)
    at = (memo.size() + fMemoBlockSize - 1) / fMemoBlockSize * fMemoBlockSize;
  std::string block(8, '\0');
  if (fox) {
    Put32BE(block, 0, 1);
    Put32BE(block, 4, static_cast<uint32_t>(aBytes.size()));
    block += aBytes;
  } else if (fMemoKind == TMemoKind::mkDBase4) {
    block[0] = '\xFF';
    block[1] = '\xFF';
    block[2] = '\x08';
    // The stored length includes the 8 bytes in front of the text, 108 for a text of 100; ReadMemo
    // takes them off again.
    Put32(block, 4, static_cast<uint32_t>(aBytes.size() + 8));
    block += aBytes;
    block += "\x1F\x1F";
  } else {
    block = std::string(aBytes) + "\x1A\x1A";
  }
  // Padded to whole blocks because memos are addressed by block number: 110 bytes take up 512 with
  // the usual size.
  block.resize((block.size() + fMemoBlockSize - 1) / fMemoBlockSize * fMemoBlockSize, '\0');
  uint64_t end = at + block.size();
  if (end / fMemoBlockSize > 0xFFFFFFFFu)
    throw EDbfError(u"Die Memodatei ist voll");
  uint32_t blockNo = static_cast<uint32_t>(at / fMemoBlockSize);
  if (memo.size() < at)
    memo.resize(static_cast<size_t>(at), '\0');
  // Replaces everything from this position on, so the copy ends with the new memo.
  memo.replace(static_cast<size_t>(at), std::string::npos, block);
  std::string header(4, '\0');
  if (fox)
    Put32BE(header, 0, static_cast<uint32_t>(end / fMemoBlockSize));
  else
    Put32(header, 0, static_cast<uint32_t>(end / fMemoBlockSize));
  memo.replace(0, 4, header);
  // The memo is written before the header, so if this write fails, the header on disk still names
  // the old free block.
  WriteAt(fFiles->MemoPath, at, block);
  WriteAt(fFiles->MemoPath, 0, header);
  char* raw = fAppendBuffer.data() + aField.fOffset;
  if (aField.fSize == 4) {
    std::string pointer(4, '\0');
    Put32(pointer, 0, blockNo);
    std::memcpy(raw, pointer.data(), 4);
  } else {
    std::string text = std::to_string(blockNo);
    // Block 42 becomes eight blanks and "42".
    std::memset(raw, ' ', 10);
    std::memcpy(raw + 10 - text.size(), text.data(), text.size());
  }
}

void TDbfTable::Post()
{
  CheckActive();
  if (!fAppending)
    return;
  // Memos come first because WriteMemo puts their block numbers into fAppendBuffer, which is
  // copied into the tail below. An empty text gets no block, and its pointer stays blank.
  for (size_t i = 0; i < fFields.size(); ++i)
    if (fFields[i].fNativeType == 'M' && !fPendingMemos[i].empty())
      WriteMemo(fFields[i], fPendingMemos[i]);
  std::string& table = fFiles->Table;
  // The place right behind the counted records: with a header of 97 bytes, records of 32 and 3
  // records it is 193. An end mark standing there is overwritten, and the tail brings a new one.
  uint64_t at = uint64_t{fHeaderLength} + uint64_t(fRecordCount) * fRecordLength;
  if (fRecordCount == std::numeric_limits<int32_t>::max())
    throw EDbfError(u"Die Tabelle ist voll");
  std::string tail = fAppendBuffer + '\x1A';
  table.resize(static_cast<size_t>(at));
  table += tail;
  std::string header(8, '\0');
  int32_t year, month, day;
  DecodeDate(Now(), year, month, day);
  header[1] = static_cast<char>((year - 1900) & 0xFF);
  header[2] = static_cast<char>(month);
  header[3] = static_cast<char>(day);
  Put32(header, 4, static_cast<uint32_t>(fRecordCount + 1));
  // The first 8 bytes are written as one piece, so the version byte has to be carried over from
  // the table.
  header[0] = table[0];
  table.replace(0, 8, header);
  // The record goes to disk before the count, so a failure here leaves the old count, which does
  // not include the unfinished record.
  WriteAt(fFiles->TablePath, at, tail);
  WriteAt(fFiles->TablePath, 0, header);
  ++fRecordCount;
  // The new record becomes the current one.
  fRecNo = fRecordCount - 1;
  fEof = false;
  fAppending = false;
  for (std::string& memo : fPendingMemos)
    memo.clear();
}

std::u16string TDbfTable::ReadMemo(std::string_view aPointer) const
{
  uint64_t block = 0;
  // Four bytes are a binary block number, ten are decimal digits. Ten digits fit easily into 64
  // bits, also after multiplying by the block size.
  if (aPointer.size() == 4) {
    block = Get32(aPointer, 0);
  } else {
    std::string_view digits = TrimBytes(aPointer);
    for (char c : digits) {
      if (c < '0' || c > '9')
        Damaged(u"ein Memoverweis ist keine Zahl");
      block = block * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (block == 0)
    return {};
  const std::string& memo = fFiles->Memo;
  uint64_t at = block * fMemoBlockSize;
  if (at >= memo.size())
    Damaged(u"ein Memoverweis zeigt hinter das Ende der Memodatei");
  std::string_view rest = std::string_view(memo).substr(static_cast<size_t>(at));
  if (fMemoKind == TMemoKind::mkFoxPro) {
    if (rest.size() < 8)
      Damaged(u"ein Memoblock ist abgeschnitten");
    uint32_t length = Get32BE(rest, 4);
    // Compared with the remaining size instead of adding 8 to the length, which could wrap around
    // in 32 bits. The test above guarantees that the subtraction does not go below 0.
    if (length > rest.size() - 8)
      Damaged(u"ein Memo ist l\u00E4nger als die Memodatei");
    return Decode(rest.substr(8, length));
  }
  static constexpr std::string_view kBlockMark("\xFF\xFF\x08\x00", 4);
  // A dBase IV block without this mark is not an error; it falls through and is read up to its
  // 0x1A like a dBase III memo.
  if (fMemoKind == TMemoKind::mkDBase4 && rest.size() >= 8 && rest.substr(0, 4) == kBlockMark) {
    uint32_t length = Get32(rest, 4);
    if (length < 8 || length - 8 > rest.size() - 8)
      Damaged(u"ein Memo ist l\u00E4nger als die Memodatei");
    return Decode(rest.substr(8, length - 8));
  }
  // dBase III: the text runs to its end mark (or the end of the file).
  return Decode(rest.substr(0, rest.find('\x1A')));
}

}  // namespace quill::platform
