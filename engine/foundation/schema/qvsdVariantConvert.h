// The converter between the stored bytes of a field (any TqvFieldType, in
// the stored formats described in qvsdTypes.h) and platform variants. Field
// descriptors, constant defaults, key values, SQL parameters and the dataset
// layer all read and write field values through it.
//
// Inputs of a conversion, all taken from the field: the type, the storage
// code page (0: the system ANSI code page), the units, the decimals, the
// length in bytes and the field's bytes. For the text types the decimals are
// a minimum length: 1 or more makes a fixed-length field, whose values are
// padded with blanks to the decimals when read and lose their trailing
// blanks when stored.
//
// Variants of the stored values (reading):
//   qvtBoolean Boolean; qvtChar and qvtWideChar a one-character string (a
//   zero byte with a code page gives the empty string); qvtByte, qvtWord16,
//   qvtInt8, qvtInt16, qvtInt32 Integer; qvtWord32, qvtAutoInc, qvtRecRev
//   Integer below 2^31, else Double; qvtInt64 Int64; qvtSingle, qvtDouble,
//   qvtExtended Double; qvtCurrency, qvtBCD Currency; qvtDate, qvtTime,
//   qvtDateTime Date; qvtBlob, qvtBlobGraphic, qvtByteArray a byte array of
//   the length with bounds 1..length; the text types String; qvtGuid its
//   registry text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; qvtFmtBCD FMTBcd.
//   qvtInterval is not convertible (assertion failure).
//
// Errors: values out of a type's range and text too wide for its field raise
// platform::Exception with the texts "Value out of range for the target
// column type: %d", "Source string data is too wide (%d) for the target
// field (%d)" and "Source string data is too wide for the target field
// (%d)"; a character that is not exactly one raises EqvBaseException without
// code "Invalid char format (length must be exactly 1)"; a failed code-page
// conversion is an operating-system error (11047) whose action names the
// step. Text fields are zero-filled before text is written, so a failure
// never leaves part of a text behind.
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/qvllTypes.h"
#include "engine/foundation/schema/qvsdTypes.h"

namespace quill::platform {
class Variant;
struct TFormatSettings;
}  // namespace quill::platform

namespace quill {

// The stored bytes of a field (aLength bytes at aData) as a variant.
void VariantFromNative(TqvFieldType aType, uint16_t aCodePage, int32_t aUnits, platform::Variant& aValue,
                       int32_t aLength, const uint8_t* aData, int32_t aDecPl);

// aValue written into the field's aLength bytes at aData, with the number
// and date formats of the calling thread's locale; text that does not fit is
// refused.
void VariantToNative(TqvFieldType aType, uint16_t aCodePage, int32_t aUnits, int32_t aLength, uint8_t* aData,
                     const platform::Variant& aValue, int32_t aDecPl);
// The same with the given format settings; with aAllowTruncate text that
// does not fit is cut instead of refused.
void VariantToNativeUsingFormat(const platform::TFormatSettings& aSettings, TqvFieldType aType, uint16_t aCodePage,
                                int32_t aUnits, int32_t aLength, uint8_t* aData, const platform::Variant& aValue,
                                int32_t aDecPl, bool aAllowTruncate);

// aValue as a new array of the type's stored size (text: as long as the
// text needs; byte arrays: their own length), for key values and SQL
// parameters. Integers are not range-checked; dates and times given as text
// must be literals of qvsdDateTimeLiteral.h. Null gives an empty array, and
// so does qvtBlob.
void VariantToNativeBytes(TqvFieldType aType, uint16_t aCodePage, int32_t aUnits, TqvDynByteArray& aBytes,
                          const platform::Variant& aValue, int32_t aDecPl);
// The same with the given number formats (dates and times given as text
// are still literals).
void VariantToNativeBytesUsingFormat(const platform::TFormatSettings& aSettings, TqvFieldType aType,
                                     uint16_t aCodePage, int32_t aUnits, TqvDynByteArray& aBytes,
                                     const platform::Variant& aValue, int32_t aDecPl);

// True for the Empty and the Null variant.
bool VariantIsEmptyOrNull(const platform::Variant& aValue) noexcept;
// A byte array as text, one character per byte with the byte's code.
void VariantBytesToString(const platform::Variant& aValue, std::u16string& aText);

// True when aValue lies in the range of the type: Byte 0..255, Word16
// 0..65535, Word32 0..4294967295, Int8 -128..127, Int16 -32768..32767, Int32
// -2147483648..2147483647. Otherwise false, or with aRaise the range error.
bool CheckRangeByte(bool aRaise, int64_t aValue);
bool CheckRangeWord16(bool aRaise, int64_t aValue);
bool CheckRangeWord32(bool aRaise, int64_t aValue);
bool CheckRangeInt8(bool aRaise, int64_t aValue);
bool CheckRangeInt16(bool aRaise, int64_t aValue);
bool CheckRangeInt32(bool aRaise, int64_t aValue);

}  // namespace quill
