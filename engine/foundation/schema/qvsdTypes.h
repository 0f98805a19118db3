// The engine's field types and the fixed tables that name and relate them:
// display and SQL names, the per-type rule for units, decimals and stored
// length, the type-pair tables (interchangeable types, SQL compatibility,
// SQL result type), and the small enumerations and name tables that other
// units share (lock requests and results, batch options, SQL parameters).
// Everything here is constant.
//
// Stored value of a non-null field, by type (little-endian):
//   qvtBoolean 1 byte, 0 false, else true; qvtChar 1 ANSI character in the
//   field's code page; qvtWideChar 1 UTF-16 unit; qvtByte/Word16/Word32
//   unsigned, qvtInt8/16/32/64 signed, qvtAutoInc and qvtRecRev unsigned
//   32-bit; qvtSingle/qvtDouble IEEE, qvtExtended the 10-byte format;
//   qvtCurrency and qvtBCD a signed 64-bit integer of value x 10,000;
//   qvtDate signed 32-bit day number (0001-01-01 = 1, 1899-12-30 = 693594);
//   qvtTime 32-bit milliseconds since midnight; qvtDateTime a double of day
//   number x 86,400,000 + milliseconds; qvtInterval 8 bytes; BLOB types an
//   8-byte BLOB reference; qvtByteArray exactly units bytes; qvtShortString
//   a length byte and up to units ANSI characters; qvtNullString up to units
//   ANSI characters and a zero byte; qvtWideString up to units UTF-16 units
//   and a zero unit (bytes after a text are zero); qvtGuid 16 bytes;
//   qvtFmtBCD the scaled packed decimal of qvsdFmtBcd.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllTypes.h"

namespace quill {

enum TqvFieldType : uint8_t {
  qvtBoolean,
  qvtChar,
  qvtWideChar,
  qvtByte,
  qvtWord16,
  qvtWord32,
  qvtInt8,
  qvtInt16,
  qvtInt32,
  qvtInt64,
  qvtAutoInc,
  qvtSingle,
  qvtDouble,
  qvtExtended,
  qvtCurrency,
  qvtDate,
  qvtTime,
  qvtDateTime,
  qvtInterval,
  qvtBlob,
  qvtBlobMemo,
  qvtBlobGraphic,
  qvtByteArray,
  qvtShortString,
  qvtNullString,
  qvtWideString,
  qvtRecRev,
  qvtGuid,
  qvtBCD,
  qvtBlobWideMemo,
  qvtFmtBCD,
};

constexpr int qvFieldTypeCount = 31;

// True for the values 0..30.
constexpr bool qvIsValidFieldType(int aValue) noexcept
{
  return aValue >= 0 && aValue < qvFieldTypeCount;
}

// Per type: the identifier ("qvtInt32"), the SQL name and the SQL name of
// the variable form (the three string types differ); qvtInterval has no SQL
// name.
extern const std::u16string_view qvFieldTypeNames[qvFieldTypeCount][3];
// Per type: the display name ("Wide Char", "Formatted BCD", ...).
extern const std::u16string_view qvFieldTypeDisplayNames[qvFieldTypeCount];

// Lookups; a type above 30 gives the empty text.
std::u16string_view qvFieldTypeToIdentifier(TqvFieldType aType) noexcept;
std::u16string_view qvFieldTypeToDisplayName(TqvFieldType aType) noexcept;
std::u16string_view qvFieldTypeToSqlName(TqvFieldType aType, bool aVariableForm) noexcept;
// The type of an identifier (letter case ignored); false when there is none.
bool qvFieldTypeFromIdentifier(std::u16string_view aIdentifier, TqvFieldType& aType) noexcept;

// Normalises the attributes of a field of type aType and gives its stored
// length (the field descriptor applies it):
//   qvtBoolean: units 0; qvtChar, qvtWideChar: units 1;
//   qvtByte, qvtInt8: units 1..3, else 3; qvtWord16, qvtInt16: 1..5, else 5;
//   qvtWord32, qvtInt32: 1..10, else 10; qvtInt64: 1..20, else 20;
//   qvtAutoInc, qvtRecRev: units 10, required forced off;
//   qvtSingle, qvtDouble, qvtExtended: units and decimals kept;
//   qvtCurrency, qvtBCD: decimals 0..4, else 4; units of 0 or less or above
//     16 + decimals become 16 + decimals; then units not above the decimals
//     become decimals + 1;
//   qvtDate, qvtTime, qvtDateTime, qvtInterval, qvtGuid, BLOB types: units 0;
//   qvtByteArray: units kept;
//   qvtShortString: units kept, above 255 become 255;
//   qvtShortString, qvtNullString, qvtWideString: decimals kept when 0 or
//     less (variable length), else set to the units (fixed length);
//   qvtFmtBCD: decimals clamped to 0..63; units not above the decimals become
//     decimals + 1, otherwise units above 64 become 64.
// Decimals are 0 wherever no other rule is given. Lengths: as in the stored
// formats; qvtByteArray units, qvtShortString and qvtNullString units + 1,
// qvtWideString (units + 1) x 2, qvtFmtBCD (units + 1) div 2 + 2; a length
// beyond the 32-bit range is given as 2147483647. A type above 30 leaves
// everything unchanged.
void qvAdjustTypeAttributes(TqvFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                            int32_t& aLength) noexcept;

// The type-pair tables, row = first type; a type above 30 gives false (and
// the first type for the result type).
// Interchangeable: symmetric; each type with itself and within the groups
//   {Word32, AutoInc, RecRev}, {Currency, BCD, FmtBCD}, {DateTime, Interval},
//   {Blob, BlobMemo, BlobGraphic, BlobWideMemo}.
bool qvInterchangeable(TqvFieldType aType1, TqvFieldType aType2) noexcept;
// Whether the SQL engine may combine a running type with the next one (the
// results of CASE, for one); not symmetric.
bool qvSqlCompatible(TqvFieldType aType1, TqvFieldType aType2) noexcept;
// The type of that combination; the first type for an incompatible pair.
TqvFieldType qvSqlResultType(TqvFieldType aType1, TqvFieldType aType2) noexcept;

// Lock requests and the results of lock requests.
enum TqvLockRequestType : uint8_t { lrtRecordLock, lrtReadLock, lrtWriteLock };
enum TqvLockResult : uint8_t {
  lrGrantedNew,
  lrGrantedExisting,
  lrConflictUnknown,
  lrConflictCursorWriteLock,
  lrConflictCursorReadLockSingle,
  lrConflictCursorReadLockMultiple,
  lrConflictCursorRecordLockSingle,
  lrConflictCursorRecordLockMultiple,
  lrConflictTransaction,
};
// "record lock", "read lock", "write lock".
extern const std::u16string_view qvLockRequestTypeNames[3];
// The lock kind of a result, used to word lock-conflict messages: an index
// into qvLockKindNames per result.
extern const std::u16string_view qvLockKindNames[5];
extern const uint8_t qvLockResultKinds[9];
std::u16string_view qvLockRequestTypeToName(TqvLockRequestType aType) noexcept;
std::u16string_view qvLockResultToKindName(TqvLockResult aResult) noexcept;

// Options of fetching records in batches; a set is a bit mask of
// 1 << option.
enum TqvRecordGetBatchExOption : uint8_t { gboBlobs, gboBookmarks, gboBackwards };
using TqvRecordGetBatchExOptions = uint8_t;
constexpr TqvRecordGetBatchExOptions qvBatchOption(TqvRecordGetBatchExOption aOption) noexcept
{
  return static_cast<TqvRecordGetBatchExOptions>(1u << aOption);
}

// Kinds of stored-routine parameters, 0..4, and their names ("" for none,
// "IN", "OUT", "INOUT", "RESULT").
extern const std::u16string_view qvParamKindNames[5];

// One parameter passed to a SQL statement: the value is in the type's stored
// format, empty for NULL.
struct TqvSqlParamDesc {
  std::u16string Name;
  uint8_t Kind = 0;
  TqvFieldType FieldType = qvtBoolean;
  TqvDynByteArray Value;
};
using TqvSqlParamList = std::vector<TqvSqlParamDesc>;

// Extension of the journal files of a folder.
inline constexpr char16_t qvJournalFileExtension[] = u"q$2";

}  // namespace quill
