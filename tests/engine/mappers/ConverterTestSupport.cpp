/*
 * Carries numbers into a field type's stored bytes and target bytes back into text. FromNumber has
 * StoreNumber fill a zeroed 16-byte buffer and runs the converter on it; Show then decodes Target
 * by the target field's type. Both switches group the number types by storage alike, so a change
 * to one has to be made in the other.
 */
#include "tests/engine/mappers/ConverterTestSupport.h"

#include <cstdio>

#include "platform/SysUtils.h"

namespace quill::test {

namespace {

template <class T>
void Put(uint8_t* aBytes, T aValue)
{
  std::memcpy(aBytes, &aValue, sizeof aValue);
}

// std::to_string promotes the 8-bit types to int, so a byte of 65 reads "65" and not "A".
template <class T>
std::string Number(T aValue)
{
  return std::to_string(aValue);
}

// The digits are significant ones, so 0.1 held as a float shows as 0.100000001 with 9.
std::string Float(long double aValue, int aDigits)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.*Lg", aDigits, aValue);
  return text;
}

}  // namespace

// Integer casts drop the fraction, and a value outside the type's range is undefined behaviour.
// Booleans are not normalised: 2 is stored as the byte 2.
void StoreNumber(TqvFieldType aType, long double aValue, uint8_t* aBytes)
{
  switch (aType) {
    case qvtBoolean:
    case qvtByte: Put(aBytes, static_cast<uint8_t>(aValue)); break;
    case qvtInt8: Put(aBytes, static_cast<int8_t>(aValue)); break;
    case qvtInt16: Put(aBytes, static_cast<int16_t>(aValue)); break;
    case qvtWord16: Put(aBytes, static_cast<uint16_t>(aValue)); break;
    case qvtInt32:
    case qvtDate:
    case qvtTime: Put(aBytes, static_cast<int32_t>(aValue)); break;
    case qvtWord32:
    case qvtAutoInc:
    case qvtRecRev: Put(aBytes, static_cast<uint32_t>(aValue)); break;
    case qvtInt64:
    case qvtCurrency:
    case qvtBCD: Put(aBytes, static_cast<int64_t>(aValue)); break;
    case qvtSingle: Put(aBytes, static_cast<float>(aValue)); break;
    case qvtDouble:
    case qvtDateTime: Put(aBytes, static_cast<double>(aValue)); break;
    case qvtExtended: platform::ExtendedToBytes(aValue, aBytes); break;
    // The test is marked as failed but runs on, with aBytes left as they were.
    default: ADD_FAILURE() << "no number type: " << int(aType);
  }
}

std::string TConversion::Show() const
{
  switch (TargetField()->GetType()) {
    case qvtBoolean:
    case qvtByte: return Number(As<uint8_t>());
    case qvtInt8: return Number(As<int8_t>());
    case qvtInt16: return Number(As<int16_t>());
    case qvtWord16: return Number(As<uint16_t>());
    case qvtInt32:
    case qvtDate:
    case qvtTime: return Number(As<int32_t>());
    case qvtWord32:
    case qvtAutoInc:
    case qvtRecRev: return Number(As<uint32_t>());
    case qvtInt64:
    case qvtCurrency:
    case qvtBCD: return Number(As<int64_t>());
    case qvtSingle: return Float(As<float>(), 9);
    case qvtDouble:
    case qvtDateTime: return Float(As<double>(), 17);
    case qvtExtended: return Float(As<long double>(), 21);
    case qvtChar:
    case qvtWideChar:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString: return platform::Utf16ToUtf8(Text());
    // Bytes appear in storage order, two digits each: 0x0A, 0xFF gives "0aff".
    default: {
      std::string hex;
      char pair[3];
      for (uint8_t b : Target) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
      }
      return hex;
    }
  }
}

}  // namespace quill::test
