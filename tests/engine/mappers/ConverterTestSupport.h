// A converter under test: a source and a target field (each in a layout
// of its own, on an in-memory cursor), the converter and mapper instance
// the registry chooses for them under a data-loss action (or with no field
// mapper descriptor at all), and conversions of single values whose target
// bytes are checked to stay inside the target field.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"
#include "platform/Extended.h"
#include "tests/engine/mappers/FakeMapperCursor.h"

namespace quill::test {

// The stored bytes of aValue in aType's format.
void StoreNumber(TqvFieldType aType, long double aValue, uint8_t* aBytes);

class TConversion {
 public:
  // Without aAction no field mapper descriptor is given.
  TConversion(TqvFieldType aSourceType, TFieldDef aTarget, std::optional<TqvDataLossAction> aAction,
              int32_t aSourceUnits = 0, int32_t aSourceDecimals = 0)
      : fSource({{u"S", aSourceType, aSourceUnits, aSourceDecimals}}),
        fTarget({{u"T", aTarget.Type, aTarget.Units, aTarget.Decimals, aTarget.Locale, aTarget.CodePage}}),
        fDescriptor(u"S", u"T", aAction.value_or(dlaFail))
  {
    fMapper = TqvBaseFieldMapper::FindMapper(SourceField(), &fSource, TargetField(), &fTarget,
                                             aAction ? &fDescriptor : nullptr, fConverter);
  }

  // A source field of any attributes.
  TConversion(TFieldDef aSource, TFieldDef aTarget, std::optional<TqvDataLossAction> aAction)
      : fSource({{u"S", aSource.Type, aSource.Units, aSource.Decimals, aSource.Locale, aSource.CodePage}}),
        fTarget({{u"T", aTarget.Type, aTarget.Units, aTarget.Decimals, aTarget.Locale, aTarget.CodePage}}),
        fDescriptor(u"S", u"T", aAction.value_or(dlaFail))
  {
    fMapper = TqvBaseFieldMapper::FindMapper(SourceField(), &fSource, TargetField(), &fTarget,
                                             aAction ? &fDescriptor : nullptr, fConverter);
  }

  TqvFieldDescriptor* SourceField() const { return fSource.Fields()->GetField(0); }
  TqvFieldDescriptor* TargetField() const { return fTarget.Fields()->GetField(0); }
  TFakeMapperCursor& SourceCursor() { return fSource; }
  TFakeMapperCursor& TargetCursor() { return fTarget; }
  bool HasConverter() const { return !fConverter.IsEmpty(); }
  TqvBaseFieldMapper* Instance() const { return fMapper.get(); }
  const TqvFieldMapperConverter& Converter() const { return fConverter; }

  // Converts the stored bytes of a source value; the target starts as
  // kUntouched bytes, of which those after the field must stay.
  TqvErrorCode FromBytes(const uint8_t* aSource)
  {
    const size_t length = static_cast<size_t>(TargetField()->GetLength());
    Target.assign(length + kGuard, kUntouched);
    const TqvErrorCode result = fConverter(aSource, Target.data());
    for (size_t i = length; i < Target.size(); ++i)
      EXPECT_EQ(Target[i], kUntouched) << "written past the target field";
    Target.resize(length);
    return result;
  }

  template <class T>
  TqvErrorCode From(T aValue)
  {
    uint8_t bytes[16] = {};
    if constexpr (std::is_same_v<T, long double>)
      platform::ExtendedToBytes(aValue, bytes);
    else
      std::memcpy(bytes, &aValue, sizeof aValue);
    return FromBytes(bytes);
  }

  template <class T>
  T As() const
  {
    T value{};
    if constexpr (std::is_same_v<T, long double>)
      value = platform::BytesToExtended(Target.data());
    else
      std::memcpy(&value, Target.data(), sizeof value);
    return value;
  }

  // The text in a string or character target (8-bit text as UTF-16 by its
  // bytes, which is exact for ASCII).
  std::u16string Text() const
  {
    std::u16string text;
    switch (TargetField()->GetType()) {
      case qvtChar: return std::u16string(1, static_cast<char16_t>(Target[0]));
      case qvtWideChar: return std::u16string(1, As<char16_t>());
      case qvtShortString:
        for (size_t i = 0; i < Target[0]; ++i)
          text += static_cast<char16_t>(Target[1 + i]);
        return text;
      case qvtNullString:
        for (size_t i = 0; i < Target.size() && Target[i] != 0; ++i)
          text += static_cast<char16_t>(Target[i]);
        return text;
      default:
        for (size_t i = 0; i + 1 < Target.size(); i += 2) {
          char16_t c;
          std::memcpy(&c, Target.data() + i, 2);
          if (c == 0)
            break;
          text += c;
        }
        return text;
    }
  }

  // Converts a source value given as a number: integers and the stored
  // integers of currency, date and time types exactly, floating-point
  // values in the source's format.
  TqvErrorCode FromNumber(long double aValue)
  {
    uint8_t bytes[16] = {};
    StoreNumber(SourceField()->GetType(), aValue, bytes);
    return FromBytes(bytes);
  }

  // The target value as text: numbers in decimal (floating point with
  // round-trip precision, currency and BCD as the stored integer), text as
  // UTF-8, byte arrays and GUIDs in hexadecimal.
  std::string Show() const;

  // Whether the target is as before the conversion.
  bool Untouched() const
  {
    for (uint8_t b : Target)
      if (b != kUntouched)
        return false;
    return true;
  }

  std::vector<uint8_t> Target;
  static constexpr uint8_t kUntouched = 0xA5;
  static constexpr size_t kGuard = 16;

 private:
  TFakeMapperCursor fSource;
  TFakeMapperCursor fTarget;
  TqvFieldMapperDescriptor fDescriptor;
  TqvFieldMapperConverter fConverter;
  TqvFieldMapperPtr fMapper;
};

}  // namespace quill::test
