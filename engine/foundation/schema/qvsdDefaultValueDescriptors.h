// Default values of fields. A field may carry one default-value descriptor;
// it says what value the field gets when a record is inserted or modified
// without one, and when the default applies. The descriptors only describe;
// the default-value engines apply them, chosen by the descriptor's class.
// The constant default keeps its value in the field's own stored format.
//
// Base body (after the item part), from dictionary stream version 20000:
//   Ident("BDVD"), Int(1), Bool(apply on insert), Bool(apply on modify),
//   Bool(overwrite non-null), Bool(apply at server), Bool(apply at client).
// Below 20000 nothing is written, and settings other than the defaults
// (insert, not modify, not overwriting, both sides) are refused with
// 12039; a body without "BDVD" reads as the defaults.
// Constant default body: the base body, Int(1), then the value's bytes raw
// (as many as the field's length; no tag, no count).
#pragma once

#include <cstdint>

#include "engine/foundation/qvllTypes.h"
#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/foundation/schema/qvsdTypes.h"

namespace quill::platform {
class Variant;
}

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseDefaultValueDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvConstDefaultValueDescriptorException, EqvBaseDefaultValueDescriptorException)

class TqvBaseDefaultValueDescriptor;
class TqvFieldDescriptor;

// Where a rule applies: a set of the two sides.
using TqvApplyAtSet = uint8_t;
constexpr TqvApplyAtSet qvApplyAtServer = 1;
constexpr TqvApplyAtSet qvApplyAtClient = 2;

// A set of field types: bit t stands for type t.
using TqvFieldTypeSet = uint32_t;
constexpr TqvFieldTypeSet qvFieldTypeBit(TqvFieldType aType) noexcept
{
  return TqvFieldTypeSet{1} << aType;
}
constexpr TqvFieldTypeSet qvBlobFieldTypes =
    qvFieldTypeBit(qvtBlob) | qvFieldTypeBit(qvtBlobMemo) | qvFieldTypeBit(qvtBlobGraphic) |
    qvFieldTypeBit(qvtBlobWideMemo);

// Class record of the default-value descriptors: the virtual constructor
// (owner: the field descriptor) and the field types the class refuses.
struct TqvDefaultValueDescriptorClass : TqvDictionaryItemClass {
  TqvBaseDefaultValueDescriptor* (*Create)(platform::TPersistent* aOwner);
  TqvFieldTypeSet (*UnsupportedFieldTypes)();
};

template <class T>
TqvBaseDefaultValueDescriptor* qvDefaultValueDescriptorFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

class TqvBaseDefaultValueDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvBaseDefaultValueDescriptor, TqvDefaultValueDescriptorClass)
 public:
  explicit TqvBaseDefaultValueDescriptor(TOwner* aOwner);
  // Finds the owning field (8712 without one) and refuses a BLOB field
  // (10001), whatever the class.
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();
  static TqvFieldTypeSet UnsupportedFieldTypes() { return qvBlobFieldTypes; }

  TqvFieldDescriptor* GetField() const noexcept { return fField; }
  TqvApplyAtSet GetApplyAt() const noexcept { return fApplyAt; }
  void SetApplyAt(TqvApplyAtSet aApplyAt);
  bool GetApplyOnInsert() const noexcept { return fApplyOnInsert; }
  void SetApplyOnInsert(bool aValue);
  bool GetApplyOnModify() const noexcept { return fApplyOnModify; }
  void SetApplyOnModify(bool aValue);
  bool GetOverwriteNonNull() const noexcept { return fOverwriteNonNull; }
  void SetOverwriteNonNull(bool aValue);

  // Refuses (10001) a field whose type the class does not support.
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 protected:
  // Raises 10001 ""%s" is not supported for field type "%s"".
  [[noreturn]] void RaiseUnsupportedType() const;

 private:
  TqvFieldDescriptor* fField = nullptr;
  TqvApplyAtSet fApplyAt = qvApplyAtServer | qvApplyAtClient;
  bool fApplyOnInsert = true;
  bool fApplyOnModify = false;
  bool fOverwriteNonNull = false;
};

// A stored constant in the field's format. The value is made for the
// attributes it records (type, code page, units, decimals, length); when
// the field changes, SyncWithField carries it over.
class TqvConstDefaultValueDescriptor : public TqvBaseDefaultValueDescriptor {
  QV_CLASS_META(TqvConstDefaultValueDescriptor, TqvDefaultValueDescriptorClass)
 public:
  explicit TqvConstDefaultValueDescriptor(TOwner* aOwner);
  // Records the field's attributes; the value is that many zero bytes.
  void AfterConstruction() override;

  const TqvDynByteArray& GetValue() const noexcept { return fValue; }
  TqvFieldType GetValueType() const noexcept { return fFieldType; }

  // Brings the value to the field's current attributes: unchanged when they
  // are the recorded ones; otherwise zeros of the field's length, into which
  // (aConvert) the old value is converted (10002 when that fails, the value
  // then staying zero).
  void SyncWithField(bool aConvert);
  void GetAsVariant(platform::Variant& aValue);
  // Null and Empty store zeros.
  void SetAsVariant(const platform::Variant& aValue);

  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void RecordFieldAttributes();

  TqvFieldType fFieldType = qvtBoolean;
  uint16_t fCodePage = 0;
  int32_t fUnits = 0;
  int32_t fDecPl = 0;
  int32_t fLength = 0;
  TqvDynByteArray fValue;
};

// The current date and time (date, time and date-time fields only).
class TqvCurrentDateTimeDefaultValueDescriptor : public TqvBaseDefaultValueDescriptor {
  QV_CLASS_META(TqvCurrentDateTimeDefaultValueDescriptor, TqvDefaultValueDescriptorClass)
 public:
  using TqvBaseDefaultValueDescriptor::TqvBaseDefaultValueDescriptor;
  static TqvFieldTypeSet UnsupportedFieldTypes();
};

// The current user's name (short, null-terminated and wide strings only).
class TqvCurrentUserDefaultValueDescriptor : public TqvBaseDefaultValueDescriptor {
  QV_CLASS_META(TqvCurrentUserDefaultValueDescriptor, TqvDefaultValueDescriptorClass)
 public:
  using TqvBaseDefaultValueDescriptor::TqvBaseDefaultValueDescriptor;
  static TqvFieldTypeSet UnsupportedFieldTypes();
};

// A new GUID (GUID fields only).
class TqvAutoGuidDefaultValueDescriptor : public TqvBaseDefaultValueDescriptor {
  QV_CLASS_META(TqvAutoGuidDefaultValueDescriptor, TqvDefaultValueDescriptorClass)
 public:
  using TqvBaseDefaultValueDescriptor::TqvBaseDefaultValueDescriptor;
  static TqvFieldTypeSet UnsupportedFieldTypes();
};

// An empty value (not for dates, times, intervals and byte BLOBs).
class TqvEmptyDefaultValueDescriptor : public TqvBaseDefaultValueDescriptor {
  QV_CLASS_META(TqvEmptyDefaultValueDescriptor, TqvDefaultValueDescriptorClass)
 public:
  using TqvBaseDefaultValueDescriptor::TqvBaseDefaultValueDescriptor;
  static TqvFieldTypeSet UnsupportedFieldTypes();
};

}  // namespace quill
