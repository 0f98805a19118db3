// Field-type mapping between engine records and the dataset framework's
// fields. One mapper class per engine field type tells how an engine field
// looks as a platform field definition (type, size, attributes), converts a
// value between the engine's stored bytes and the platform's field buffer
// (platform/DbFields.h gives the buffer layouts), turns a platform field
// definition into an engine field descriptor, and maps a parameter's
// platform type and size to an engine type and length. Two registration
// tables, filled by the dataset layer's start-up, find the mapper class of
// an engine type and of a platform type.
//
//   engine type      platform type  size   registered for the platform types
//   qvtBoolean       ftBoolean      0      ftBoolean (byte >= 1 <-> -1)
//   qvtChar          ftString       1
//   qvtWideChar      ftWideString   1
//   qvtByte          ftWord         0
//   qvtWord16        ftWord         0      ftWord
//   qvtWord32        ftLongWord     0      ftLongWord
//   qvtInt8          ftSmallint     0
//   qvtInt16         ftSmallint     0      ftSmallint
//   qvtInt32         ftInteger      0      ftInteger
//   qvtInt64         ftLargeint     0      ftLargeint
//   qvtAutoInc       ftAutoInc      0      ftAutoInc
//   qvtRecRev        ftLongWord     0      (read-only: writing raises 10502)
//   qvtSingle        ftFloat        0
//   qvtDouble        ftFloat        0      ftFloat
//   qvtExtended      ftFloat        0
//   qvtCurrency      ftCurrency     0      ftCurrency (value x 10,000 <-> double)
//   qvtBCD           ftBCD          0      ftBCD (scaled 64-bit <-> TBcd 32/4)
//   qvtGuid          ftGuid         38     ftGuid (16 bytes <-> "{...}" text)
//   qvtDate, qvtTime, qvtDateTime  ftDate, ftTime, ftDateTime (copied)
//   qvtInterval      ftDateTime     0
//   qvtBlob          ftBlob         0      ftBlob, ftFmtMemo, ftParadoxOle,
//                                          ftDBaseOle, ftTypedBinary
//   qvtBlobMemo, qvtBlobWideMemo, qvtBlobGraphic: ftMemo, ftWideMemo,
//                    ftGraphic (BLOB fields carry only the 8-byte reference)
//   qvtByteArray     ftBytes        units  ftBytes
//   qvtShortString   ftString       units
//   qvtNullString    ftString       units  ftString, ftFixedChar
//   qvtWideString    ftWideString   units  ftWideString
//   qvtFmtBCD        none
//
// Strings of a padded width (the descriptor's decimals) are blank-filled to
// it on the way to the platform and lose trailing blanks on the way back.
// 8-bit strings whose locale gives a storage code page are translated
// between it and the system code page when the bound platform string field
// transliterates; the converters' buffers are sized to the field when the
// mapper is made, so conversions allocate nothing.
//
// Values from the platform beyond the engine type's range (byte, int8,
// single, currency, a BCD beyond the currency range) raise ERangeError; a BCD with
// more digits than its field raises the BCD overflow (9985).
#pragma once

#include <cstdint>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/DbTypes.h"

namespace quill::platform {
class TField;
class TFieldDef;
}  // namespace quill::platform

namespace quill {

class TqvBaseVclFieldMapper;
class TqvFieldDescriptor;
class TqvFieldsDescriptor;

using TqvConverterFn = void (*)(TqvBaseVclFieldMapper* aSelf, const void* aSource, void* aTarget);

// Copies one value from aSource to aTarget: engine bytes to a platform
// field buffer, or back. Bound to a mapper class (Self nullptr) or to the
// per-field mapper object that the caller keeps.
struct TqvFieldConverter {
  TqvConverterFn Fn = nullptr;
  TqvBaseVclFieldMapper* Self = nullptr;

  void operator()(const void* aSource, void* aTarget) const { Fn(Self, aSource, aTarget); }
  explicit operator bool() const noexcept { return Fn != nullptr; }
  // The byte count of a converter that copies the value as it is (1, 2, 4
  // or 8), 0 for every other: a reader may copy those bytes itself.
  int32_t CopyLength() const noexcept;
  // The characters of a converter that stores 8-bit text as it is given
  // (the bytes up to the first zero, at most that many, then zeros to the
  // end of the stored value), 0 for every other: a writer may store such
  // text itself.
  int32_t TextUnits() const noexcept;
  // The characters of a converter that hands out 8-bit text as it is
  // stored (the bytes up to the first zero, at most that many, then one
  // zero), 0 for every other: a reader may copy such text itself.
  int32_t ReadTextUnits() const noexcept;
};

// Class record of the mapper classes: the engine and platform types, the
// platform buffer size of fixed-size types, and the class operations (each
// given the class record it is called on).
struct TqvVclFieldMapperClass : platform::TClass {
  TqvFieldType EngineFieldType;
  platform::TFieldType VclType;
  int32_t VclDataSize;
  void (*GetFieldDefInfo)(const TqvVclFieldMapperClass& aSelf, TqvFieldDescriptor* aField,
                          platform::TFieldType& aType, platform::TFieldAttributes& aAttributes, int32_t& aSize);
  TqvBaseVclFieldMapper* (*GetConverters)(const TqvVclFieldMapperClass& aSelf, TqvFieldDescriptor* aField,
                                          TqvFieldConverter& aToVcl, TqvFieldConverter& aFromVcl);
  TqvFieldDescriptor* (*AddFieldDescriptor)(const TqvVclFieldMapperClass& aSelf, TqvFieldsDescriptor* aFields,
                                            const platform::TFieldDef& aDef);
  // Engine units of a platform buffer size; nullptr for fixed-size types.
  int32_t (*UnitsFromVclSize)(int32_t aVclDataSize);
  // The converters of fixed-size classes.
  TqvConverterFn MapQuillDataToVcl;
  TqvConverterFn MapVclDataToQuill;
  // The per-field mapper of classes that need one (nullptr otherwise).
  TqvBaseVclFieldMapper* (*Create)(TqvFieldDescriptor* aField);
};

// Base of the mapper classes; per-field mappers are objects of them, which
// the caller frees with Free().
class TqvBaseVclFieldMapper : public TqvObject {
  QV_CLASS_META(TqvBaseVclFieldMapper, TqvVclFieldMapperClass)
 public:
  const TqvVclFieldMapperClass& MapperClass() const
  {
    return static_cast<const TqvVclFieldMapperClass&>(ClassType());
  }
  // Keeps the platform field that shows the engine field; true when the
  // mapper uses it (string mappers keep string fields).
  virtual bool BindField(platform::TField* aField) { return false; }

  // ---- Entry points
  // A new field descriptor for aDef in aFields; nullptr when no mapper is
  // registered for its type.
  static TqvFieldDescriptor* FieldDefToFieldDescriptor(TqvFieldsDescriptor* aFields, const platform::TFieldDef& aDef);
  // The converters of aField (both cleared first; a hidden field gets
  // none); answers the per-field mapper object, which the caller frees
  // with the field, or nullptr.
  static TqvBaseVclFieldMapper* GetConverters(TqvFieldDescriptor* aField, TqvFieldConverter& aToVcl,
                                              TqvFieldConverter& aFromVcl);
  // How aField looks as a platform field definition: ftUnknown, no
  // attributes and size 0 when no mapper serves it; a hidden field is
  // faHiddenCol and faReadonly, a required one faRequired.
  static void GetFieldDefInfo(TqvFieldDescriptor* aField, platform::TFieldType& aType,
                              platform::TFieldAttributes& aAttributes, int32_t& aSize);
  // The engine type and stored length for a platform type and buffer size;
  // false (length 0) when no mapper is registered for the type.
  static bool VclTypeToEngineType(platform::TFieldType aType, int32_t aVclDataSize, int32_t& aEngineLength,
                                  TqvFieldType& aEngineType);

  // The registered mapper classes (nullptr when none).
  static const TqvVclFieldMapperClass* MapperForEngineType(TqvFieldType aType) noexcept;
  static const TqvVclFieldMapperClass* MapperForVclType(platform::TFieldType aType) noexcept;
};

// Fill and clear the two registration tables (the dataset layer's start-up
// and shutdown).
void qvdbConversionInitialize();
void qvdbConversionFinalize();

}  // namespace quill
