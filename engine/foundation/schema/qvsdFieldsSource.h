// The interfaces through which field values and field attributes are read
// without knowing who holds them: a fields descriptor answers for a record
// buffer of its table, a cursor for its current record, a key engine for
// the fields of a key.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/Objects.h"

namespace quill::platform {
class Variant;
}

namespace quill {

class TqvLocaleDescriptor;

// The attributes of one field.
class IqvFieldInfo : public virtual platform::IInterface {
 public:
  virtual TqvFieldType GetFieldType() = 0;
  virtual int32_t GetUnits() = 0;
  virtual int32_t GetDecPl() = 0;
  // The effective locale descriptor, nullptr when none.
  virtual TqvLocaleDescriptor* GetLocaleDescriptor() = 0;
  virtual uint16_t GetStorageCodePage() = 0;

 protected:
  ~IqvFieldInfo() = default;
};

// Field values of a record by field number or name.
class IqvFieldsSource : public virtual platform::IInterface {
 public:
  // False when aIndex is no field; otherwise the null flag (True without a
  // record), the type and units, the data pointer and the storage code
  // page. For a short string the units are the value's length byte and the
  // data pointer points behind it.
  virtual bool GetRecordFieldRaw(int32_t aIndex, uint16_t& aCodePage, const uint8_t*& aData, bool& aIsNull,
                                 uint16_t& aUnits, uint16_t& aType, const uint8_t* aRecord) = 0;
  // The value of field aIndex (Null when NULL).
  virtual void GetRecordFieldValue(const uint8_t* aRecord, int32_t aIndex, platform::Variant& aValue) = 0;
  // 1 when the source is a cursor that can supply BLOB contents, else 0.
  virtual int32_t HasCursor() = 0;
  // -1 when no field has the name (letter case ignored).
  virtual int32_t IndexOfField(std::u16string_view aName) const = 0;
  virtual int32_t GetFieldCount() const = 0;
  virtual IqvFieldInfo* GetFieldInfo(int32_t aIndex) = 0;
  // The cursor behind the source, nullptr when there is none.
  virtual platform::TObject* GetCursor() = 0;
  // Where the field data starts in the source's buffers (key engines).
  virtual int32_t GetKeyDataOffset() = 0;

 protected:
  ~IqvFieldsSource() = default;
};

}  // namespace quill
