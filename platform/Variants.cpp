/*
 * Converts variants between kinds and builds, copies, moves and destroys the values that live in
 * the variant's union. The As... accessors and VarAsType pass the variant and the format settings
 * to TVariantConverter, where one function per target kind switches on the source kind. A failed
 * conversion leaves through VarCastError when the kinds or the text do not fit together, and
 * through VarOverflowError when there is a number but the target cannot hold it. The type tag
 * decides which union member may be read, so it is tested before each raw read. CopyOwned and
 * MoveOwned construct a member in place and rely on the caller having ended any earlier owning
 * one.
 */
#include "platform/Variants.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <type_traits>

#include "platform/DecimalText.h"

namespace quill::platform {

// DestroyOwned runs no destructor for a TBcd, and MoveOwned copies it without emptying the source.
// Both are correct only while TBcd stays trivial.
static_assert(std::is_trivially_copyable_v<TBcd> && std::is_trivially_destructible_v<TBcd>);
static_assert(sizeof(Variant) <= 48);

namespace {

// Both messages take the source kind first and the target kind second, the argument order of
// VarCastError and VarOverflowError.
constexpr char16_t kCastError[] = u"Variante des Typs (%s) konnte nicht in Typ (%s) konvertiert werden";
constexpr char16_t kOverflowError[] = u"Überlauf bei der Konvertierung einer Variante des Typs (%s) in Typ (%s)";

// The range of an integer kind.
void IntegerRange(TVarType aType, __int128& aMin, __int128& aMax)
{
  // The bounds are 128 bits wide because no 64-bit type holds both INT64_MIN and UINT64_MAX. The
  // default branch serves varUInt64, so a new integer kind needs its own case or it silently gets
  // the UInt64 range.
  switch (aType) {
    case varShortInt: aMin = INT8_MIN; aMax = INT8_MAX; break;
    case varByte: aMin = 0; aMax = UINT8_MAX; break;
    case varSmallInt: aMin = INT16_MIN; aMax = INT16_MAX; break;
    case varWord: aMin = 0; aMax = UINT16_MAX; break;
    case varInteger: aMin = INT32_MIN; aMax = INT32_MAX; break;
    case varLongWord: aMin = 0; aMax = UINT32_MAX; break;
    case varInt64: aMin = INT64_MIN; aMax = INT64_MAX; break;
    default: aMin = 0; aMax = UINT64_MAX; break;
  }
}

// Text of a number, in range of some type or not.
bool IsNumberText(std::u16string_view aText, const TFormatSettings& aSettings)
{
  // The conversions ask this after a parse has failed: text that scans as a number was merely out
  // of range and raises the overflow error, other text raises the cast error.
  TDecimalText scan;
  return ScanDecimalText(aText, aSettings.DecimalSeparator, scan);
}

}  // namespace

const char16_t* VarTypeAsText(TVarType aType) noexcept
{
  // Indexed by the numeric value of TVarType, so the names must stay in the order of the
  // enumeration. A kind added after varArray also needs the bound below moved, or it is reported
  // as Unknown.
  static constexpr const char16_t* kNames[] = {
      u"Empty", u"Null",     u"Boolean", u"ShortInt", u"Byte",   u"SmallInt", u"Word",       u"Integer", u"LongWord",
      u"Int64", u"UInt64",   u"Single",  u"Double",   u"Currency", u"Date",   u"String",     u"Array Byte", u"FMTBcd",
      u"Array Variant",
  };
  return aType <= varArray ? kNames[aType] : u"Unknown";
}

void VarCastError(TVarType aFrom, TVarType aTo)
{
  throw EVariantTypeCastError(Format(kCastError, {VarTypeAsText(aFrom), VarTypeAsText(aTo)}));
}

void VarOverflowError(TVarType aFrom, TVarType aTo)
{
  throw EVariantOverflowError(Format(kOverflowError, {VarTypeAsText(aFrom), VarTypeAsText(aTo)}));
}

// The conversions; a friend of Variant.
class TVariantConverter {
 public:
  // These read a union member without looking at the kind. The caller must have established
  // through fType that this member is the live one.
  static int64_t Int(const Variant& v) { return v.fInt; }
  static uint64_t UInt(const Variant& v) { return v.fUInt; }
  static double Dbl(const Variant& v) { return v.fDouble; }
  static const std::u16string& Str(const Variant& v) { return v.fString; }
  static const TBcd& Bcd(const Variant& v) { return v.fBcd; }

  // Sets the tag over the zeroed fInt of a default variant, which suits scalar kinds and Null. For
  // a kind from varString on it would leave a tag without a constructed member, and the destructor
  // would then destroy an object that does not exist.
  static Variant Make(TVarType aType)
  {
    Variant r;
    r.fType = aType;
    return r;
  }
  static Variant MakeInt(TVarType aType, int64_t aValue)
  {
    Variant r = Make(aType);
    r.fInt = aValue;
    return r;
  }
  static Variant MakeUInt(TVarType aType, uint64_t aValue)
  {
    Variant r = Make(aType);
    r.fUInt = aValue;
    return r;
  }
  static Variant MakeDouble(TVarType aType, double aValue)
  {
    Variant r = Make(aType);
    r.fDouble = aValue;
    return r;
  }

  // Null, both array kinds and unreadable text end at the cast error after the switch.
  static bool ToBoolean(const Variant& v, const TFormatSettings& s)
  {
    switch (v.fType) {
      case varEmpty: return false;
      case varBoolean:
      case varShortInt:
      case varByte:
      case varSmallInt:
      case varWord:
      case varInteger:
      case varLongWord:
      case varInt64:
      // The raw fInt is enough here. A Currency of 0.0001 is stored as 1 and is therefore true,
      // although it would round to the integer 0.
      case varCurrency: return Int(v) != 0;
      case varUInt64: return UInt(v) != 0;
      case varSingle:
      case varDouble:
      // NaN compares unequal to 0 and so converts to true.
      case varDate: return Dbl(v) != 0;
      case varFMTBcd: return !BcdIsZero(Bcd(v));
      case varString: {
        std::u16string t = Trim(Str(v));
        if (SameText(t, u"True"))
          return true;
        if (SameText(t, u"False"))
          return false;
        double d;
        // Text that is neither word is tried as a number, so "0" gives false and "2" gives true.
        if (TryStrToFloat(t, d, s))
          return d != 0;
        break;
      }
      default: break;
    }
    VarCastError(v.fType, varBoolean);
  }

  // The value as a wide integer for the integer kind aTarget, range-checked.
  static __int128 ToInteger(const Variant& v, TVarType aTarget, const TFormatSettings& s)
  {
    // Collected in 128 bits so that signed and unsigned sources share one variable and the single
    // range check at the end serves every target.
    __int128 r = 0;
    switch (v.fType) {
      case varEmpty: break;
      // True becomes -1, which the final check rejects for Byte, Word, LongWord and UInt64, whose
      // lower bound is 0.
      case varBoolean: r = Int(v) ? -1 : 0; break;
      case varShortInt:
      case varByte:
      case varSmallInt:
      case varWord:
      case varInteger:
      case varLongWord:
      case varInt64: r = Int(v); break;
      case varUInt64: r = UInt(v); break;
      case varCurrency: r = CurrToInt64(Currency::FromScaled(Int(v))); break;
      case varSingle:
      case varDouble:
      case varDate: {
        // nearbyint follows the current rounding mode; in the default mode ties go to the even
        // neighbour, so 2.5 gives 2 and 3.5 gives 4.
        long double d = std::nearbyint(static_cast<long double>(Dbl(v)));
        // The limits are plus and minus 2^64, exclusive, which keeps the casts to uint64_t below
        // defined. The condition is written as a negation so that NaN, for which both comparisons
        // are false, also raises the overflow error.
        if (!(d > -18446744073709551616.0L && d < 18446744073709551616.0L))
          VarOverflowError(v.fType, aTarget);
        // The magnitude is converted first and the sign applied in 128 bits: -3.0 becomes 3 and
        // then -3.
        r = d < 0 ? -static_cast<__int128>(static_cast<uint64_t>(-d)) : static_cast<__int128>(static_cast<uint64_t>(d));
        break;
      }
      case varString: {
        int64_t i;
        // Whole numbers in the Int64 range are settled here without a detour. Text such as "2.5"
        // or "18446744073709551615" fails this parse and goes through the BCD, which does not lose
        // digits as a Double would.
        if (TryStrToInt64(Str(v), i)) {
          r = i;
          break;
        }
        TBcd b;
        if (!TryStrToBcd(Str(v), b, s)) {
          if (IsNumberText(Str(v), s))
            VarOverflowError(v.fType, aTarget);
          VarCastError(v.fType, aTarget);
        }
        r = BcdToInteger(b, v.fType, aTarget);
        break;
      }
      case varFMTBcd: r = BcdToInteger(Bcd(v), v.fType, aTarget); break;
      default: VarCastError(v.fType, aTarget);
    }
    __int128 lo, hi;
    IntegerRange(aTarget, lo, hi);
    // The sources above check at most what they need to produce r; the target's own range is
    // enforced here. An Integer 300 converted to Byte passes the switch and fails at this point,
    // since 300 > 255.
    if (r < lo || r > hi)
      VarOverflowError(v.fType, aTarget);
    return r;
  }

  static __int128 BcdToInteger(const TBcd& b, TVarType aFrom, TVarType aTarget)
  {
    // The signed attempt covers negative values and those up to INT64_MAX, the unsigned one the
    // rest up to UINT64_MAX. A value that fits neither fits no integer kind, so the overflow error
    // is right for any target; ToInteger still checks the narrower range.
    int64_t i;
    uint64_t u;
    if (TryBcdToInt64(b, i))
      return i;
    if (TryBcdToUInt64(b, u))
      return u;
    VarOverflowError(aFrom, aTarget);
  }

  static double ToDouble(const Variant& v, TVarType aTarget, const TFormatSettings& s)
  {
    // aTarget does not influence the value. It only names the kind in error messages, which lets
    // ToSingle and ToDate reuse this function and still report Single or Date.
    switch (v.fType) {
      case varEmpty: return 0;
      case varBoolean: return Int(v) ? -1 : 0;
      case varShortInt:
      case varByte:
      case varSmallInt:
      case varWord:
      case varInteger:
      case varLongWord:
      case varInt64: return static_cast<double>(Int(v));
      case varUInt64: return static_cast<double>(UInt(v));
      case varCurrency: return CurrToDouble(Currency::FromScaled(Int(v)));
      case varSingle:
      case varDouble:
      case varDate: return Dbl(v);
      case varString: {
        double d;
        if (TryStrToFloat(Str(v), d, s))
          return d;
        if (IsNumberText(Str(v), s))
          VarOverflowError(v.fType, aTarget);
        break;
      }
      case varFMTBcd: {
        double d;
        if (!TryBcdToDouble(Bcd(v), d))
          VarOverflowError(v.fType, aTarget);
        return d;
      }
      default: break;
    }
    // Reached by Null, the array kinds and text that is not a number.
    VarCastError(v.fType, aTarget);
  }

  static float ToSingle(const Variant& v, const TFormatSettings& s)
  {
    double d = ToDouble(v, varSingle, s);
    // Tested before narrowing, because converting a double outside the float range is undefined:
    // 1e39 raises the error. Infinities and NaN skip the test and are passed on as floats.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
      VarOverflowError(v.fType, varSingle);
    return static_cast<float>(d);
  }

  static Currency ToCurrency(const Variant& v, const TFormatSettings& s)
  {
    Currency c;
    bool ok = true;
    switch (v.fType) {
      case varEmpty: break;
      // True is -1 in units of the scale, so the stored value is -CurrencyScale and not -1, which
      // would mean -0.0001.
      case varBoolean: c.Scaled = Int(v) ? -CurrencyScale : 0; break;
      case varShortInt:
      case varByte:
      case varSmallInt:
      case varWord:
      case varInteger:
      case varLongWord:
      case varInt64: ok = TryIntToCurr(Int(v), c); break;
      case varUInt64: ok = TryUIntToCurr(UInt(v), c); break;
      case varCurrency: c.Scaled = Int(v); break;
      case varSingle:
      case varDouble:
      case varDate: ok = TryDoubleToCurr(Dbl(v), c); break;
      case varString:
        // A failed parse is split in two: text that is no number raises the cast error at once,
        // while a number out of range clears ok and shares the overflow error below.
        if (!TryStrToCurr(Str(v), c, s)) {
          if (!IsNumberText(Str(v), s))
            VarCastError(v.fType, varCurrency);
          ok = false;
        }
        break;
      case varFMTBcd: ok = TryBcdToCurr(Bcd(v), c); break;
      default: VarCastError(v.fType, varCurrency);
    }
    if (!ok)
      VarOverflowError(v.fType, varCurrency);
    return c;
  }

  static TDateTime ToDate(const Variant& v, const TFormatSettings& s)
  {
    if (v.fType == varString) {
      TDateTime d;
      if (!TryStrToDateTime(Str(v), d, s))
        VarCastError(v.fType, varDate);
      return d;
    }
    return ToDouble(v, varDate, s);
  }

  static std::u16string ToString(const Variant& v, const TFormatSettings& s)
  {
    switch (v.fType) {
      case varEmpty: return {};
      case varBoolean: return Int(v) ? u"True" : u"False";
      case varShortInt:
      case varByte:
      case varSmallInt:
      case varWord:
      case varInteger:
      case varLongWord:
      case varInt64: return IntToStr(Int(v));
      case varUInt64: return UIntToStr(UInt(v));
      // A Single is stored widened to double, where 0.1 reads 0.10000000149...; seven significant
      // digits bring back "0.1", while the 15 digits of FloatToStr would show the widening error.
      case varSingle: return Format(u"%.7g", {Dbl(v)}, s);
      case varDouble: return FloatToStr(Dbl(v), s);
      case varCurrency: return CurrToStr(Currency::FromScaled(Int(v)), s);
      case varDate:
        try {
          // Called for its exception alone; the time stamp is discarded. The catch turns the
          // general EConvertError into the variant overflow error that callers of a conversion
          // expect.
          DateTimeToTimeStamp(Dbl(v));  // only dates of the years 1..9999 have a text
        } catch (const EConvertError&) {
          VarOverflowError(v.fType, varString);
        }
        return DateTimeToStr(Dbl(v), s);
      case varString: return Str(v);
      case varFMTBcd: {
        std::u16string t;
        if (!TryBcdToStr(Bcd(v), t, s))
          VarOverflowError(v.fType, varString);
        return t;
      }
      default: VarCastError(v.fType, varString);
    }
  }

  static TBcd ToBcd(const Variant& v, const TFormatSettings& s)
  {
    TBcd b;
    // Each numeric source reports through ok whether the value fits a TBcd, so that they share one
    // overflow error at the end.
    bool ok = true;
    switch (v.fType) {
      case varEmpty: ok = TryIntToBcd(0, b); break;
      case varBoolean: ok = TryIntToBcd(Int(v) ? -1 : 0, b); break;
      case varShortInt:
      case varByte:
      case varSmallInt:
      case varWord:
      case varInteger:
      case varLongWord:
      case varInt64: ok = TryIntToBcd(Int(v), b); break;
      case varUInt64: ok = TryUIntToBcd(UInt(v), b); break;
      case varCurrency: ok = TryCurrToBcd(Currency::FromScaled(Int(v)), b); break;
      case varSingle:
      case varDouble:
      case varDate: ok = TryDoubleToBcd(Dbl(v), b); break;
      case varString:
        if (!TryStrToBcd(Str(v), b, s)) {
          if (!IsNumberText(Str(v), s))
            VarCastError(v.fType, varFMTBcd);
          ok = false;
        }
        break;
      case varFMTBcd: b = Bcd(v); break;  // the value itself, as it is
      default: VarCastError(v.fType, varFMTBcd);
    }
    if (!ok)
      VarOverflowError(v.fType, varFMTBcd);
    return b;
  }

  static const Variant& ToBytes(const Variant& v)
  {
    // Returns the whole variant and not its bytes, so that AsBytes, LowBound and HighBound can
    // share one kind check and then pick the member they need. The reference is to the argument
    // and lives no longer than it.
    if (v.fType != varByteArray)
      VarCastError(v.fType, varByteArray);
    return v;
  }

  static const Variant& ToArray(const Variant& v)
  {
    if (v.fType != varArray)
      VarCastError(v.fType, varArray);
    return v;
  }
};

using C = TVariantConverter;

// ---------------------------------------------------------------------------
// Construction

Variant::Variant(bool aValue) noexcept : fType(varBoolean), fInt(aValue ? 1 : 0) {}
// Widened to 64 bits on storing: the accessors read fInt as a whole, and CopyScalar copies all 8
// bytes whatever the kind.
Variant::Variant(int32_t aValue) noexcept : fType(varInteger), fInt(aValue) {}
Variant::Variant(int64_t aValue) noexcept : fType(varInt64), fInt(aValue) {}
Variant::Variant(double aValue) noexcept : fType(varDouble), fDouble(aValue) {}
Variant::Variant(Currency aValue) noexcept : fType(varCurrency), fInt(aValue.Scaled) {}
Variant::Variant(std::u16string aValue) noexcept : fType(varString), fString(std::move(aValue)) {}
Variant::Variant(std::u16string_view aValue) : fType(varString), fString(aValue) {}
// std::u16string must not be built from a null pointer, so null is replaced by empty text. The
// result has the kind String, not Null or Empty.
Variant::Variant(const char16_t* aValue) : fType(varString), fString(aValue ? aValue : u"") {}
Variant::Variant(const TBcd& aValue) noexcept : fType(varFMTBcd), fBcd(aValue) {}

Variant Variant::Null() noexcept
{
  return C::Make(varNull);
}
Variant Variant::FromShortInt(int8_t aValue) noexcept
{
  return C::MakeInt(varShortInt, aValue);
}
Variant Variant::FromByte(uint8_t aValue) noexcept
{
  return C::MakeInt(varByte, aValue);
}
Variant Variant::FromSmallInt(int16_t aValue) noexcept
{
  return C::MakeInt(varSmallInt, aValue);
}
Variant Variant::FromWord(uint16_t aValue) noexcept
{
  return C::MakeInt(varWord, aValue);
}
Variant Variant::FromLongWord(uint32_t aValue) noexcept
{
  // Every uint32_t fits in int64_t, so 4294967295 stays positive in fInt and needs no unsigned
  // member, unlike UInt64 below.
  return C::MakeInt(varLongWord, aValue);
}
Variant Variant::FromUInt64(uint64_t aValue) noexcept
{
  return C::MakeUInt(varUInt64, aValue);
}
Variant Variant::FromSingle(float aValue) noexcept
{
  return C::MakeDouble(varSingle, aValue);
}
Variant Variant::FromDate(TDateTime aValue) noexcept
{
  return C::MakeDouble(varDate, aValue);
}
Variant Variant::FromBytes(std::vector<uint8_t> aBytes, int32_t aLowBound)
{
  Variant r;
  r.fType = varByteArray;
  r.fLowBound = aLowBound;
  // The vector is constructed over the scalar member of the default variant, which needs no
  // destruction. The tag may be set beforehand because moving a vector in cannot throw; otherwise
  // unwinding would destroy a vector that was not built.
  new (&r.fBytes) std::vector<uint8_t>(std::move(aBytes));
  return r;
}

Variant Variant::ArrayOf(std::vector<Variant> aElements)
{
  Variant r;
  r.fType = varArray;
  // The same in-place construction as in FromBytes. The elements are variants themselves, so
  // arrays can be nested.
  new (&r.fElements) std::vector<Variant>(std::move(aElements));
  return r;
}

// ---------------------------------------------------------------------------
// Copy, move and destruction of the owning kinds (this variant holds no
// owning member when CopyOwned and MoveOwned start)

void Variant::CopyOwned(const Variant& aOther)
{
  // The copy is deep: copying the elements of an array runs the copy constructor of each variant
  // in it. The default branch stands for varFMTBcd, since the copy constructor sends only kinds
  // from varString on here.
  switch (aOther.fType) {
    case varString: new (&fString) std::u16string(aOther.fString); break;
    case varByteArray: new (&fBytes) std::vector<uint8_t>(aOther.fBytes); break;
    case varArray: new (&fElements) std::vector<Variant>(aOther.fElements); break;
    default: new (&fBcd) TBcd(aOther.fBcd); break;
  }
  // Set only once the member stands: a failed copy leaves this variant as it was.
  fType = aOther.fType;
  fLowBound = aOther.fLowBound;
}

void Variant::MoveOwned(Variant&& aOther) noexcept
{
  // The source keeps its tag and a live, moved-from member, which its own destructor still has to
  // end; resetting the tag here would skip that destructor.
  switch (aOther.fType) {
    case varString: new (&fString) std::u16string(std::move(aOther.fString)); break;
    case varByteArray: new (&fBytes) std::vector<uint8_t>(std::move(aOther.fBytes)); break;
    case varArray: new (&fElements) std::vector<Variant>(std::move(aOther.fElements)); break;
    default: new (&fBcd) TBcd(aOther.fBcd); break;
  }
  fType = aOther.fType;
  fLowBound = aOther.fLowBound;
}

void Variant::DestroyOwned() noexcept
{
  switch (fType) {
    case varString: fString.~basic_string(); break;
    case varByteArray: fBytes.~vector(); break;
    case varArray: fElements.~vector(); break;
    default: break;  // TBcd is trivially destructible
  }
  // Back to an Empty scalar, so that a second destruction does nothing and MoveOwned can construct
  // a new member in place, as move assignment does right after this call.
  fType = varEmpty;
  fInt = 0;
}

// ---------------------------------------------------------------------------
// Accessors

bool Variant::AsBoolean(const TFormatSettings& aSettings) const
{
  return C::ToBoolean(*this, aSettings);
}
int32_t Variant::AsInteger(const TFormatSettings& aSettings) const
{
  // The cast loses nothing, because ToInteger has already checked the value against the range of
  // Integer.
  return static_cast<int32_t>(C::ToInteger(*this, varInteger, aSettings));
}
int64_t Variant::AsInt64(const TFormatSettings& aSettings) const
{
  // The integer kinds hold their value as it is (a key value of a lookup,
  // a parameter): no conversion and no range to check.
  switch (fType) {
    // Boolean and Currency also live in fInt but must not join this list: True is stored as 1 and
    // has to answer -1, and a Currency of 2.5 is stored as 25000. They take the conversion below.
    case varShortInt:
    case varByte:
    case varSmallInt:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64: return fInt;
    default: return static_cast<int64_t>(C::ToInteger(*this, varInt64, aSettings));
  }
}
uint64_t Variant::AsUInt64(const TFormatSettings& aSettings) const
{
  return static_cast<uint64_t>(C::ToInteger(*this, varUInt64, aSettings));
}
float Variant::AsSingle(const TFormatSettings& aSettings) const
{
  return C::ToSingle(*this, aSettings);
}
double Variant::AsDouble(const TFormatSettings& aSettings) const
{
  return C::ToDouble(*this, varDouble, aSettings);
}
Currency Variant::AsCurrency(const TFormatSettings& aSettings) const
{
  return C::ToCurrency(*this, aSettings);
}
TDateTime Variant::AsDateTime(const TFormatSettings& aSettings) const
{
  return C::ToDate(*this, aSettings);
}
std::u16string Variant::AsString(const TFormatSettings& aSettings) const
{
  return C::ToString(*this, aSettings);
}
TBcd Variant::AsBcd(const TFormatSettings& aSettings) const
{
  return C::ToBcd(*this, aSettings);
}
const std::u16string& Variant::AsStringRef() const
{
  // No conversion takes place, since a reference needs text that already exists. It stays valid
  // only while this variant lives and keeps its string.
  if (fType != varString)
    VarCastError(fType, varString);
  return fString;
}
const std::vector<uint8_t>& Variant::AsBytes() const
{
  return C::ToBytes(*this).fBytes;
}
int32_t Variant::LowBound() const
{
  return C::ToBytes(*this).fLowBound;
}
int32_t Variant::HighBound() const
{
  const Variant& b = C::ToBytes(*this);
  // Calculated in 64 bits, so that the unsigned size does not mix with a negative low bound. An
  // empty array with low bound 1 gives 1 + 0 - 1 = 0, a high bound below the low one.
  return static_cast<int32_t>(b.fLowBound + static_cast<int64_t>(b.fBytes.size()) - 1);
}

const std::vector<Variant>& Variant::AsArray() const
{
  return C::ToArray(*this).fElements;
}

Variant VarAsType(const Variant& aValue, TVarType aType, const TFormatSettings& aSettings)
{
  // Has to come first: it is the one way in which Empty, Null and the two array kinds are accepted
  // as targets, and it hands on an FMTBcd without checking it.
  if (aValue.fType == aType)
    return aValue;
  switch (aType) {
    case varBoolean: return Variant(C::ToBoolean(aValue, aSettings));
    case varShortInt:
    case varByte:
    case varSmallInt:
    case varWord:
    case varInteger:
    case varLongWord:
    // Built with MakeInt and not with a Variant constructor, which would turn a Byte or Word into
    // Integer or Int64. The range check in ToInteger makes the narrowing exact.
    case varInt64: return C::MakeInt(aType, static_cast<int64_t>(C::ToInteger(aValue, aType, aSettings)));
    case varUInt64: return C::MakeUInt(aType, static_cast<uint64_t>(C::ToInteger(aValue, aType, aSettings)));
    case varSingle: return Variant::FromSingle(C::ToSingle(aValue, aSettings));
    case varDouble: return Variant(C::ToDouble(aValue, varDouble, aSettings));
    case varCurrency: return Variant(C::ToCurrency(aValue, aSettings));
    case varDate: return Variant::FromDate(C::ToDate(aValue, aSettings));
    case varString: return Variant(C::ToString(aValue, aSettings));
    case varFMTBcd: return Variant(C::ToBcd(aValue, aSettings));
    // Targets Empty, Null, Array Byte and Array Variant arrive here when the source is of another
    // kind, so even Empty to Null raises the cast error.
    default: VarCastError(aValue.fType, aType);
  }
}

}  // namespace quill::platform
