// Variant: the runtime library's value of any of a fixed set of kinds, and
// the one set of conversion rules between the kinds that every subsystem
// uses (field values, defaults, settings, keys, SQL values).
//
// Kinds (TVarType): Empty, Null, Boolean, the integers ShortInt (8-bit),
// Byte, SmallInt (16-bit), Word, Integer (32-bit), LongWord, Int64, UInt64,
// the floats Single and Double, Currency, Date (TDateTime), String (UTF-16),
// Array Byte (a byte array with a low bound, usually 1), FMTBcd (TBcd),
// Array Variant (a list of variants, bounds 0 .. count - 1; the values of
// several fields at once).
//
// Conversion rules (VarAsType and the As... accessors; the same rules apply
// whichever way a conversion is reached). Where text is read or written the
// given TFormatSettings apply (DefaultFormatSettings() unless given).
// - Same kind: the value itself.
// - Empty converts to false, 0, 0.0, Currency 0, Date 0 (1899-12-30), the
//   empty string and the BCD 0; to nothing else. Null converts to nothing
//   but Null. Array Byte converts to nothing but Array Byte. Empty and Null
//   are targets of themselves only.
// - Boolean: True is -1 and False is 0 as a number of any kind (so True
//   overflows the unsigned integers); as text "True" and "False". Any number
//   converts to Boolean as "not zero"; text converts when it is "True" or
//   "False" (any letter case, blanks around ignored) or a number.
// - To an integer kind: floats and dates are rounded to the nearest integer,
//   ties to the even one; Currency and FMTBcd likewise; text is read as an
//   integer (decimal or "$" hexadecimal) or else as a number and rounded.
//   A value outside the target's range raises EVariantOverflowError.
// - To Single and Double: integers, Currency and FMTBcd give the nearest
//   value; a Date gives its day number; text is read with TryStrToFloat.
//   A finite value beyond the Single range raises EVariantOverflowError.
// - To Currency: rounded to 1/10,000, ties to even; text is read exactly
//   (TryStrToCurr); outside the Currency range: EVariantOverflowError.
// - To Date: every number is taken as days since 1899-12-30; text is read
//   with TryStrToDateTime (date, time, or date and time).
// - To String: integers in decimal; Single with 7 and Double with 15
//   significant digits (FloatToStr); Currency with up to 4 decimals
//   (CurrToStr); Date with DateTimeToStr (a date outside the years 1..9999
//   raises EVariantOverflowError); FMTBcd as plain decimal text (TryBcdToStr).
// - To FMTBcd: integers exactly; Currency with precision 32 and 4 places;
//   floats and dates through their 15-digit text; text with TryStrToBcd.
//   A value that does not fit in 64 digits raises EVariantOverflowError.
// - Text that is not of the target's form raises EVariantTypeCastError (text
//   that is a number but out of the target's range: EVariantOverflowError).
// - Any other pair raises EVariantTypeCastError. An FMTBcd that is not a
//   valid TBcd raises EVariantOverflowError when it is converted to another
//   kind (as FMTBcd it is handed on as it is).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Currency.h"
#include "platform/DateTime.h"
#include "platform/FmtBcd.h"
#include "platform/SysUtils.h"

namespace quill::platform {

enum TVarType : uint8_t {
  varEmpty,
  varNull,
  varBoolean,
  varShortInt,
  varByte,
  varSmallInt,
  varWord,
  varInteger,
  varLongWord,
  varInt64,
  varUInt64,
  varSingle,
  varDouble,
  varCurrency,
  varDate,
  varString,
  varByteArray,
  varFMTBcd,
  varArray,
};

// "Variante des Typs (%s) konnte nicht in Typ (%s) konvertiert werden"
QV_DECLARE_EXCEPTION(EVariantError, Exception)
QV_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError)
// "Überlauf bei der Konvertierung einer Variante des Typs (%s) in Typ (%s)"
QV_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError)

// The kind's name in messages ("Integer", "String", "Array Byte", ...).
const char16_t* VarTypeAsText(TVarType aType) noexcept;

// Raise EVariantTypeCastError and EVariantOverflowError with the messages
// above for a conversion from aFrom into aTo (the conversions here and the
// arithmetic of VariantArith.h).
[[noreturn]] void VarCastError(TVarType aFrom, TVarType aTo);
[[noreturn]] void VarOverflowError(TVarType aFrom, TVarType aTo);

class Variant {
 public:
  Variant() noexcept {}  // Empty
  Variant(const Variant& aOther);
  Variant(Variant&& aOther) noexcept;
  Variant& operator=(const Variant& aOther);
  Variant& operator=(Variant&& aOther) noexcept;
  ~Variant();
  Variant(bool aValue) noexcept;
  Variant(int32_t aValue) noexcept;
  Variant(int64_t aValue) noexcept;
  Variant(double aValue) noexcept;
  Variant(Currency aValue) noexcept;
  Variant(std::u16string aValue) noexcept;
  Variant(std::u16string_view aValue);
  Variant(const char16_t* aValue);
  Variant(const TBcd& aValue) noexcept;
  Variant(const char*) = delete;  // 8-bit text has no kind of its own

  static Variant Null() noexcept;
  static Variant FromShortInt(int8_t aValue) noexcept;
  static Variant FromByte(uint8_t aValue) noexcept;
  static Variant FromSmallInt(int16_t aValue) noexcept;
  static Variant FromWord(uint16_t aValue) noexcept;
  static Variant FromLongWord(uint32_t aValue) noexcept;
  static Variant FromUInt64(uint64_t aValue) noexcept;
  static Variant FromSingle(float aValue) noexcept;
  static Variant FromDate(TDateTime aValue) noexcept;
  // A byte array with bounds aLowBound .. aLowBound + size - 1.
  static Variant FromBytes(std::vector<uint8_t> aBytes, int32_t aLowBound);
  // An Array Variant of the elements.
  static Variant ArrayOf(std::vector<Variant> aElements);

  TVarType Type() const noexcept { return fType; }
  bool IsNull() const noexcept { return fType == varNull; }
  bool IsEmpty() const noexcept { return fType == varEmpty; }

  // The value converted by the rules above.
  bool AsBoolean(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  int32_t AsInteger(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  int64_t AsInt64(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  // The value of an integer kind (ShortInt to Int64, as AsInt64 answers it)
  // in aValue, without a call; false for every other kind.
  bool HoldsInteger(int64_t& aValue) const noexcept
  {
    if (fType < varShortInt || fType > varInt64)
      return false;
    aValue = fInt;
    return true;
  }
  uint64_t AsUInt64(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  float AsSingle(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  double AsDouble(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  Currency AsCurrency(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  TDateTime AsDateTime(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  std::u16string AsString(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  TBcd AsBcd(const TFormatSettings& aSettings = DefaultFormatSettings()) const;
  // String only (else EVariantTypeCastError): the text itself, not a copy.
  const std::u16string& AsStringRef() const;
  // Array Byte only (else EVariantTypeCastError): the bytes and the bounds.
  const std::vector<uint8_t>& AsBytes() const;
  int32_t LowBound() const;
  int32_t HighBound() const;
  // Array Variant only (else EVariantTypeCastError): the elements.
  const std::vector<Variant>& AsArray() const;

 private:
  friend Variant VarAsType(const Variant&, TVarType, const TFormatSettings&);
  friend class TVariantConverter;

  // The value lives in the member of its kind: integers, Boolean (0/1) and
  // Currency (scaled) in fInt, UInt64 in fUInt, Single, Double and Date in
  // fDouble, and the others in their own members. The kinds from varString
  // on own what their member holds (kOwningKinds); the member of the kind
  // is the one alive in the union, and the special members below construct,
  // copy, move and destroy exactly that one. A moved-from variant keeps its
  // kind with the emptied text, bytes or elements (and a BCD its value).
  // fLowBound sits beside the kind, in what would otherwise be padding.
  static constexpr TVarType kOwningKinds = varString;

  void CopyOwned(const Variant& aOther);
  void MoveOwned(Variant&& aOther) noexcept;
  void DestroyOwned() noexcept;
  void CopyScalar(const Variant& aOther) noexcept
  {
    fType = aOther.fType;
    fLowBound = aOther.fLowBound;
    std::memcpy(&fUInt, &aOther.fUInt, sizeof fUInt);
  }

  TVarType fType = varEmpty;
  int32_t fLowBound = 0;
  union {
    int64_t fInt = 0;
    uint64_t fUInt;
    double fDouble;
    std::u16string fString;
    std::vector<uint8_t> fBytes;
    std::vector<Variant> fElements;
    TBcd fBcd;
  };
};

// Scalars are copied as their 8 bytes, whichever member holds them; only
// the owning kinds leave the header.
inline Variant::Variant(const Variant& aOther)
{
  if (aOther.fType < kOwningKinds)
    CopyScalar(aOther);
  else
    CopyOwned(aOther);
}
inline Variant::Variant(Variant&& aOther) noexcept
{
  if (aOther.fType < kOwningKinds)
    CopyScalar(aOther);
  else
    MoveOwned(std::move(aOther));
}
inline Variant::~Variant()
{
  if (fType >= kOwningKinds)
    DestroyOwned();
}
inline Variant& Variant::operator=(const Variant& aOther)
{
  if (fType < kOwningKinds && aOther.fType < kOwningKinds) {
    CopyScalar(aOther);
  } else if (fType == varString && aOther.fType == varString) {
    fLowBound = aOther.fLowBound;
    fString = aOther.fString;
  } else if (this != &aOther) {
    // A copy first: aOther may live inside this variant's elements.
    Variant copy(aOther);
    *this = std::move(copy);
  }
  return *this;
}
inline Variant& Variant::operator=(Variant&& aOther) noexcept
{
  if (fType < kOwningKinds && aOther.fType < kOwningKinds) {
    CopyScalar(aOther);
  } else if (this != &aOther) {
    if (fType < kOwningKinds) {
      MoveOwned(std::move(aOther));
    } else if (fType != varArray) {
      DestroyOwned();
      MoveOwned(std::move(aOther));
    } else {
      // Taken out before this variant's own value goes: aOther may live
      // inside it (an element of its array).
      Variant taken(std::move(aOther));
      DestroyOwned();
      MoveOwned(std::move(taken));
    }
  }
  return *this;
}

inline TVarType VarType(const Variant& aValue) noexcept
{
  return aValue.Type();
}
inline bool VarIsNull(const Variant& aValue) noexcept
{
  return aValue.IsNull();
}
inline bool VarIsEmpty(const Variant& aValue) noexcept
{
  return aValue.IsEmpty();
}

// aValue converted to a variant of kind aType.
Variant VarAsType(const Variant& aValue, TVarType aType, const TFormatSettings& aSettings = DefaultFormatSettings());

}  // namespace quill::platform
