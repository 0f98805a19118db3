// The field (column) descriptor: name, description, type, units, decimals,
// required flag, the place of the field in the record buffer (given by the
// fields descriptor), and optionally a default value and field-level
// validations. The type attributes are always normalised by the type's rule
// (qvAdjustTypeAttributes); the descriptor converts between its stored
// bytes and variants.
//
// Field body (after the fields descriptor has written the class name, name,
// description, type identifier, units, decimals and required flag):
//   item part; Int(field version: 3, or 1 below dictionary stream version
//   20000, where a field with its own locale or validations is refused with
//   12039); Int(offset), Int(length); Bool(has default) and, when set,
//   Str(default class name) and its body; Bool(flag); from version 2 the
//   locale form; from version 3 Bool(has validations) and, when set,
//   Str(validations class name) and its body.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/foundation/schema/qvsdFieldsSource.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "platform/Variants.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvFieldDescriptorException, EqvLocaleizedDictionaryItemException)

class TqvFieldDescriptor;
class TqvBaseDefaultValueDescriptor;
struct TqvDefaultValueDescriptorClass;
class TqvFieldValidationsDescriptor;
struct TqvFieldValidationsDescriptorClass;

// Class record of the field descriptors: the virtual constructor and the
// class procedure that normalises type attributes.
struct TqvFieldDescriptorClass : TqvDictionaryItemClass {
  TqvFieldDescriptor* (*Create)(platform::TPersistent* aOwner, std::u16string_view aName, std::u16string_view aDesc,
                                TqvFieldType aType, int32_t aUnits, int32_t aDecPl, bool aRequired);
  void (*AdjustTypeAttributes)(TqvFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                               int32_t& aLength);
};

template <class T>
TqvFieldDescriptor* qvFieldDescriptorFactory(platform::TPersistent* aOwner, std::u16string_view aName,
                                             std::u16string_view aDesc, TqvFieldType aType, int32_t aUnits,
                                             int32_t aDecPl, bool aRequired)
{
  return qvNewItem<T>(aOwner, aName, aDesc, aType, aUnits, aDecPl, aRequired);
}

class TqvFieldDescriptor : public TqvLocalizedDictionaryItem, public IqvFieldInfo {
  QV_CLASS_META(TqvFieldDescriptor, TqvFieldDescriptorClass)
 public:
  // The name (10038) and the type (10000) are checked and the type
  // attributes normalised once the object is complete (AfterConstruction).
  TqvFieldDescriptor(TOwner* aOwner, std::u16string_view aName, std::u16string_view aDesc, TqvFieldType aType,
                     int32_t aUnits, int32_t aDecPl, bool aRequired);
  ~TqvFieldDescriptor() override;
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();
  // The type rule (qvAdjustTypeAttributes); also forces required off for
  // qvtAutoInc and qvtRecRev.
  static void AdjustTypeAttributes(TqvFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                                   int32_t& aLength);
  // Runs the class's rule on the descriptor's own values.
  void ApplyTypeAttributes();

  const std::u16string& GetName() const noexcept { return fName; }
  // Refuses an invalid name (10038) and a name any field of the table has
  // already, this one included (10009, "Name not unique in this context.").
  void SetName(std::u16string_view aName);
  const std::u16string& GetDescription() const noexcept { return fDescription; }
  void SetDescription(std::u16string_view aDescription);
  int32_t GetNumber() const noexcept { return fNumber; }
  void SetNumber(int32_t aNumber) noexcept { fNumber = aNumber; }
  TqvFieldType GetType() const noexcept { return fType; }
  int32_t GetOffset() const noexcept { return fOffset; }
  void SetOffset(int32_t aOffset) noexcept { fOffset = aOffset; }
  int32_t GetLength() const noexcept { return fLength; }
  bool GetRequired() const noexcept { return fRequired; }
  // The raw attributes (fdUnits, fdDecPl, fdRequired, fdLength and the
  // type) are stored as given; ApplyTypeAttributes, or the fields
  // descriptor's RecalcOffsets for the whole record, normalises them again,
  // and CheckValid refuses a field where they differ from the type's rule.
  void SetType(TqvFieldType aType);
  void SetUnits(int32_t aUnits);
  void SetDecPl(int32_t aDecPl);
  void SetRequired(bool aRequired);
  void SetLength(int32_t aLength);
  bool GetFlag() const noexcept { return fFlag; }
  void SetFlag(bool aFlag);

  TqvBaseDefaultValueDescriptor* GetDefaultValue() const noexcept { return fDefaultValue.get(); }
  // Replaces the default by a new one of aClass (the constant default when
  // nullptr).
  TqvBaseDefaultValueDescriptor* AddDefaultValue(const TqvDefaultValueDescriptorClass* aClass = nullptr);
  void RemoveDefaultValue();
  TqvFieldValidationsDescriptor* GetValidations() const noexcept { return fValidations.get(); }
  TqvFieldValidationsDescriptor* AddValidations(const TqvFieldValidationsDescriptorClass* aClass = nullptr);
  void RemoveValidations();

  // Null for nullptr, else the value of the stored bytes at aData.
  void BufferToVariant(const void* aData, platform::Variant& aValue)
  {
    if (!aData) {
      aValue = platform::Variant::Null();
      return;
    }
    VariantFromNative(fType, GetStorageCodePage(), fUnits, aValue, fLength, static_cast<const uint8_t*>(aData),
                      fDecPl);
  }
  // Null and Empty store zeros; a value that does not convert leaves zeros
  // and the conversion's exception passes on.
  void VariantToBuffer(void* aData, const platform::Variant& aValue)
  {
    auto* data = static_cast<uint8_t*>(aData);
    if (aValue.IsNull() || aValue.IsEmpty()) {
      std::memset(data, 0, static_cast<size_t>(fLength));
      return;
    }
    try {
      VariantToNative(fType, GetStorageCodePage(), fUnits, fLength, data, aValue, fDecPl);
    } catch (...) {
      std::memset(data, 0, static_cast<size_t>(fLength));
      throw;
    }
  }

  TqvFieldDescriptor* AsField() noexcept override { return this; }

  // IqvFieldInfo
  TqvFieldType GetFieldType() override { return fType; }
  int32_t GetUnits() override { return fUnits; }
  int32_t GetDecPl() override { return fDecPl; }
  TqvLocaleDescriptor* GetLocaleDescriptor() override { return TqvLocalizedDictionaryItem::GetLocaleDescriptor(); }
  // The cached code page while the caches are active, else the effective
  // locale's storage code page (0 without locale).
  uint16_t GetStorageCodePage() override;

  // Copies a field of the same class: the attributes the fields descriptor
  // streams before the body (name, description, type, units, decimals,
  // required), then the body through the stream; the ID stays.
  void Assign(platform::TPersistent* aSource) override;
  // Requests for default-value and validations classes are answered with
  // the field's own (also when it has none).
  bool FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                             TqvDictionaryItem* aRequester = nullptr) override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  // Reads the body; the stored length must be the one the type gives
  // (15498 otherwise), so that the record layout never rests on a length
  // the field does not have.
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void CheckName(std::u16string_view aName) const;
  void CheckType(TqvFieldType aType) const;

  std::u16string fName;
  int32_t fNumber = 0;
  std::u16string fDescription;
  TqvFieldType fType;
  int32_t fUnits;
  int32_t fDecPl;
  int32_t fOffset = 0;
  int32_t fLength = 0;
  TqvItemPtr<TqvBaseDefaultValueDescriptor> fDefaultValue;
  TqvItemPtr<TqvFieldValidationsDescriptor> fValidations;
  bool fRequired;
  bool fFlag = false;
};

}  // namespace quill
