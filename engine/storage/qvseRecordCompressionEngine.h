// The two record compression engines: "Null" stores every record as it is,
// "Smart" leaves out null fields and cuts string fields to their used
// length.
//
// Smart compressed record (n = number of fields of the table):
//   null map      (n + 7) div 8 bytes: the first bytes of the record's
//                 null-flag area, unchanged (bit i of byte i div 8 set:
//                 field i is null)
//   field values  for each field in field order whose null bit is clear:
//     qvtShortString  the length byte, then that many characters
//     qvtNullString   the characters up to the first zero byte, and that
//                     zero byte
//     qvtWideString   the UTF-16 units up to the first zero unit, and that
//                     zero unit
//     other types     the field's full stored length, byte for byte
// Null fields take no bytes. The value forms delimit themselves, so a
// compressed record is never longer than its null map plus its fields.
// A string field whose value overruns the field (a length byte above the
// field's characters, a missing terminator) is stored as far as the field
// reaches: a ShortString's length byte is cut to the field, an unterminated
// NullString or WideString is stored with all its bytes and no terminator
// (its end is then the field's end). Expanding checks every length against
// the compressed bytes; a form that does not fit raises 8962.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/storage/qvsrRecordCompressionEngineBase.h"

namespace quill {

class TqvFieldsDescriptor;

QV_DECLARE_EXCEPTION(EqvNullRecordCompressionEngineException, EqvBaseRecordCompressionEngineException)
QV_DECLARE_EXCEPTION(EqvSmartRecordCompressionEngineException, EqvBaseRecordCompressionEngineException)

class TqvNullRecordCompressionEngine : public TqvBaseRecordCompressionEngine {
  QV_CLASS_META(TqvNullRecordCompressionEngine, TqvRecordCompressionEngineClass)
 public:
  using TqvBaseRecordCompressionEngine::TqvBaseRecordCompressionEngine;
  static TqvBaseRecordCompressionEngine* Create(TqvBaseRecordCompressionDescriptor* aDescriptor,
                                                int32_t aFileVersion);

  // 0: the record is stored as it is.
  uint32_t Compress(const uint8_t* aRecord, uint8_t* aOutput) override;
  // 12289 "Capability not supported."
  void Expand(const uint8_t* aCompressed, uint32_t aLength, uint8_t* aRecord) override;
};

class TqvSmartRecordCompressionEngine : public TqvBaseRecordCompressionEngine {
  QV_CLASS_META(TqvSmartRecordCompressionEngine, TqvRecordCompressionEngineClass)
 public:
  // The fields are those of the table that owns the descriptor.
  TqvSmartRecordCompressionEngine(TqvBaseRecordCompressionDescriptor* aDescriptor, int32_t aFileVersion);
  static TqvBaseRecordCompressionEngine* Create(TqvBaseRecordCompressionDescriptor* aDescriptor,
                                                int32_t aFileVersion);

  uint32_t Compress(const uint8_t* aRecord, uint8_t* aOutput) override;
  void Expand(const uint8_t* aCompressed, uint32_t aLength, uint8_t* aRecord) override;

  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFields; }

 private:
  enum class TForm : uint8_t { Whole, ShortString, NullString, WideString };
  struct TField {
    uint32_t Offset = 0;
    uint32_t Length = 0;
    TForm Form = TForm::Whole;
  };

  bool IsNull(const uint8_t* aMap, size_t aField) const noexcept { return (aMap[aField / 8] >> (aField % 8) & 1) != 0; }
  [[noreturn]] void RaiseDamaged() const;

  TqvFieldsDescriptor* fFields;
  std::vector<TField> fLayout;
  uint32_t fNullFlagsOffset = 0;
  uint32_t fMapSize = 0;
};

// Unit start and end: registers the engines as "Null" and "Smart" and
// removes them.
void qvseRecordCompressionEngineInitialize();
void qvseRecordCompressionEngineFinalize();

}  // namespace quill
