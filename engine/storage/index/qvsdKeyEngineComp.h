// Composite keys and their key field engines.
//
// TqvCompKeyEngine builds, compares and reads the keys of a composite key
// descriptor (the key engine of most indices); TqvNoNullCompKeyEngine does
// the same for keys over required fields, without NULLs. Key layout for n
// key fields:
//   composite:  (n+7) div 8 bytes NULL bitmap (key field i is bit i mod 8
//               of byte i div 8; 1 = NULL), then segment 0 .. n-1, each its
//               key length bytes as its key field engine lays it out below;
//               a NULL segment keeps the bytes of the empty key (zeros). The
//               empty key is all zeros with every bitmap byte $FF.
//   no-null:    segment 0 .. n-1 from byte 0; the empty key is all zeros.
// NULL sorts before every value, after every value when the key field's
// NULL behaviour puts NULLs last, whatever the segment's direction.
//
// Key field engines: one per segment of a composite key. An engine looks
// once, at construction, at its key field and field (type, direction, NULL
// behaviour, locale, ignore case, code pages, key length) and fixes the
// routines that build the segment's bytes from a record field, compare two
// segments (whole or up to a length), compare the field in two records and
// turn a segment back into a value. A call goes straight to the routine it
// fixed; nothing tests the type again.
//
// TqvCompositeKeyFieldEngine is the default engine (the empty name);
// TqvNumbersOnlyCKFE ("NumbersOnly") keeps only the digits of a text field.
// Key fields name their engine; the registry of key field engines maps the
// names (without case) to the classes.
//
// Segment image (key length bytes inside a key):
//   qvtShortString  length byte, then at most min(key length - 1, 255)
//                   characters in the key's code page
//   qvtNullString   the characters in the key's code page, then a zero byte,
//                   within key length bytes
//   qvtWideString   UTF-16 units, then a zero unit, within key length bytes
//   other types     the field's stored bytes (for a qvtByteArray with a
//                   shorter key length, their first key length bytes)
// Bytes after a text are those the key was initialised with (zeros).
//
// Orders. Numbers compare by value (NaN equal to NaN and above every number,
// so the order stays total); qvtCurrency and qvtBCD as signed 64-bit
// integers; qvtBoolean false before true; qvtByteArray and plain qvtGuid
// byte by byte unsigned; a qvtGuid under a text key field by its registry
// text under the system locale. Text with a locale (and qvtWideChar and
// qvtWideString always, locale 0 meaning the system locale) compares under
// the locale's collation with the key field's ignore-case flag and the
// locale's options; 8-bit text without a locale compares its bytes, with
// ignore case a-z folded to A-Z. A descending segment negates its ascending
// order. A comparison that the locale services cannot make raises; no
// comparison allocates memory.
//
// Partial comparisons (text and byte arrays) compare up to a length in
// characters (bytes for byte arrays); qvPartialLengthOfSecond and
// qvPartialLengthOfFirst stand for the length of the second or first
// operand.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldsSource.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"

namespace quill::platform {
class TStringList;
class Variant;
}  // namespace quill::platform

namespace quill {

QV_DECLARE_EXCEPTION(EqvCompositeKeyFieldEngineException, EqvBaseException)

class TqvCompositeKeyFieldEngine;
class TqvFieldsDescriptor;
class TqvKeyFieldDescriptor;
class TqvLocaleDescriptor;
struct TqvKeyFieldRoutines;

// Special partial lengths.
constexpr int32_t qvPartialLengthOfSecond = 0x7FFFFFFD;
constexpr int32_t qvPartialLengthOfFirst = 0x7FFFFFFE;

// The routines of a segment; comparisons answer -1, 0 or 1.
using TqvCompareFieldProc = int32_t (*)(const TqvCompositeKeyFieldEngine& aEngine, const uint8_t* aA,
                                        const uint8_t* aB);
using TqvPartialCompareFieldProc = int32_t (*)(const TqvCompositeKeyFieldEngine& aEngine, const uint8_t* aA,
                                               const uint8_t* aB, int32_t aLength);
using TqvBuildKeyFieldProc = void (*)(const TqvCompositeKeyFieldEngine& aEngine, const uint8_t* aField,
                                      uint8_t* aKey);
using TqvKeyFieldToVariantProc = void (*)(const TqvCompositeKeyFieldEngine& aEngine, const uint8_t* aKey,
                                          platform::Variant& aValue);

// Class record of key field engines: the virtual constructor and the class
// procedure that checks a key field for the engine.
struct TqvCompositeKeyFieldEngineClass : platform::TClass {
  TqvCompositeKeyFieldEngine* (*Create)(TqvKeyFieldDescriptor* aDescriptor);
  void (*CheckDescriptor)(TqvKeyFieldDescriptor* aDescriptor);
};

class TqvCompositeKeyFieldEngine : public TqvPersistent, public IqvFieldInfo {
  QV_CLASS_META(TqvCompositeKeyFieldEngine, TqvCompositeKeyFieldEngineClass)
 public:
  // Fixes the state and the routines for the key field (which must have a
  // field: 9999 otherwise). BLOB fields raise 12289; a code page whose
  // facts cannot be read raises the operating-system error.
  explicit TqvCompositeKeyFieldEngine(TqvKeyFieldDescriptor* aDescriptor);

  // Virtual constructor and class procedure (the latter checks nothing).
  static TqvCompositeKeyFieldEngine* Create(TqvKeyFieldDescriptor* aDescriptor);
  static void CheckDescriptor(TqvKeyFieldDescriptor* aDescriptor);

  // ---- Registry (all under one padlock)
  // Adds aName for aClass; a name present already raises the string list's
  // duplicate error.
  static void RegisterEngine(const TqvCompositeKeyFieldEngineClass& aClass, std::u16string_view aName);
  // Removes every name of aClass and of the classes that inherit from it.
  static void UnregisterEngine(const TqvCompositeKeyFieldEngineClass& aClass);
  // The engine the key field names; an unknown name raises 15503
  // "CompositeKeyFieldEngine "%s" is not registered".
  static std::unique_ptr<TqvCompositeKeyFieldEngine> CreateForDescriptor(TqvKeyFieldDescriptor* aDescriptor);
  // The same lookup and error; a known class checks the key field.
  static void CheckEngineName(TqvKeyFieldDescriptor* aDescriptor);

  // ---- Routines
  int32_t CompareKeyField(const uint8_t* aA, const uint8_t* aB) const { return fCompareKeyField(*this, aA, aB); }
  // aA and aB point at the field in two record buffers.
  int32_t CompareRecordField(const uint8_t* aA, const uint8_t* aB) const
  {
    return fCompareRecordField(*this, aA, aB);
  }
  // Only for segments that have a partial comparison (HasPartialCompare).
  int32_t PartialCompareKeyField(const uint8_t* aA, const uint8_t* aB, int32_t aLength) const
  {
    return fPartialCompareKeyField(*this, aA, aB, aLength);
  }
  int32_t PartialCompareRecordField(const uint8_t* aA, const uint8_t* aB, int32_t aLength) const
  {
    return fPartialCompareRecordField(*this, aA, aB, aLength);
  }
  bool HasPartialCompare() const noexcept { return fPartialCompareKeyField != nullptr; }
  // aField points at the field in a record, aKey at the segment in a key.
  void BuildKeyField(const uint8_t* aField, uint8_t* aKey) const { fBuildKeyField(*this, aField, aKey); }
  void KeyFieldToVariant(const uint8_t* aKey, platform::Variant& aValue) const
  {
    fKeyFieldToVariant(*this, aKey, aValue);
  }

  TqvCompareFieldProc GetCompareKeyFieldProc() const noexcept { return fCompareKeyField; }
  TqvCompareFieldProc GetCompareRecordFieldProc() const noexcept { return fCompareRecordField; }
  TqvPartialCompareFieldProc GetPartialCompareKeyFieldProc() const noexcept { return fPartialCompareKeyField; }
  TqvPartialCompareFieldProc GetPartialCompareRecordFieldProc() const noexcept { return fPartialCompareRecordField; }
  TqvBuildKeyFieldProc GetBuildKeyFieldProc() const noexcept { return fBuildKeyField; }
  TqvKeyFieldToVariantProc GetKeyFieldToVariantProc() const noexcept { return fKeyFieldToVariant; }

  // ---- State
  TqvFieldType GetType() const noexcept { return fFieldType; }
  int32_t GetDecimals() const noexcept { return fDecimals; }
  int32_t GetFieldLength() const noexcept { return fFieldLength; }
  int32_t GetFieldOffset() const noexcept { return fFieldOffset; }
  int32_t GetFieldNumber() const noexcept { return fFieldNumber; }
  // Characters of a text segment, 0 for other types.
  int32_t GetKeyChars() const noexcept { return fKeyChars; }
  // Bytes the segment takes in a key.
  int32_t GetKeyLength() const noexcept { return fKeyLength; }
  int32_t GetCopyLength() const noexcept { return fCopyLength; }
  uint32_t GetLocaleId() const noexcept { return fLocaleId; }
  uint32_t GetCompareFlags() const noexcept { return fCompareFlags; }
  uint16_t GetFieldCodePage() const noexcept { return fFieldCodePage; }
  uint16_t GetKeyCodePage() const noexcept { return fKeyCodePage; }
  bool GetAscending() const noexcept { return fAscending; }
  bool GetNullsLast() const noexcept { return fNullsLast; }
  bool GetFilterNulls() const noexcept { return fFilterNulls; }
  bool GetFilterNonNulls() const noexcept { return fFilterNonNulls; }
  // True while the segment image is the field value itself (no truncation,
  // no code-page conversion, no digit filter).
  bool GetExactKey() const noexcept { return fExactKey; }
  // True when the segment is the field's bytes copied whole (a field that
  // is no text, no conversion, key and field of one length), so that its
  // comparison reads the field in a record as it reads the segment.
  bool CopiesFieldWhole() const noexcept;
  // True when the segment's order comes from a locale's collation: then
  // aLocale (0 for the system locale) and aFlags name the collator, whose
  // version an index over the segment depends on.
  bool UsesCollator(uint32_t& aLocale, uint32_t& aFlags) const noexcept;

  // IqvFieldInfo: the segment's type, units (the key characters of text),
  // decimals, locale descriptor and the key's code page.
  TqvFieldType GetFieldType() override { return fFieldType; }
  int32_t GetUnits() override { return fUnits; }
  int32_t GetDecPl() override { return fDecimals; }
  TqvLocaleDescriptor* GetLocaleDescriptor() override { return fLocaleDescriptor; }
  uint16_t GetStorageCodePage() override { return fKeyCodePage; }

 protected:
  friend struct TqvKeyFieldRoutines;

  // How 8-bit text of a code page becomes UTF-16 and back.
  struct TCodePage {
    uint32_t CodePage = 0;            // 0 resolved to the system code page
    const char16_t* Table = nullptr;  // single-byte pages
    bool MultiByte = false;
  };

  TqvFieldType fFieldType = qvtBoolean;
  int32_t fDecimals = 0;
  int32_t fFieldLength = 0;
  int32_t fFieldOffset = 0;
  int32_t fFieldNumber = 0;
  int32_t fFieldUnits = 0;
  int32_t fKeyChars = 0;
  int32_t fKeyLength = 0;
  int32_t fCopyLength = 0;
  int32_t fUnits = 0;
  uint32_t fLocaleId = 0;
  uint32_t fCompareFlags = 0;
  TqvLocaleDescriptor* fLocaleDescriptor = nullptr;
  uint16_t fFieldCodePage = 0;
  uint16_t fKeyCodePage = 0;
  TCodePage fFieldPage;
  TCodePage fKeyPage;
  bool fAscending = true;
  bool fTextKeyField = false;
  bool fIgnoreCase = false;
  bool fTruncated = false;
  bool fConvert = false;
  bool fNullsLast = false;
  bool fFilterNulls = false;
  bool fFilterNonNulls = false;
  bool fExactKey = true;

  TqvCompareFieldProc fCompareKeyField = nullptr;
  TqvCompareFieldProc fCompareRecordField = nullptr;
  TqvPartialCompareFieldProc fPartialCompareKeyField = nullptr;
  TqvPartialCompareFieldProc fPartialCompareRecordField = nullptr;
  TqvBuildKeyFieldProc fBuildKeyField = nullptr;
  TqvKeyFieldToVariantProc fKeyFieldToVariant = nullptr;
};

// Keeps the digits of qvtShortString, qvtNullString and qvtWideString
// fields; other types as the default engine. Its images are never the field
// value, so records are compared through their images.
class TqvNumbersOnlyCKFE : public TqvCompositeKeyFieldEngine {
  QV_CLASS_META(TqvNumbersOnlyCKFE, TqvCompositeKeyFieldEngineClass)
 public:
  explicit TqvNumbersOnlyCKFE(TqvKeyFieldDescriptor* aDescriptor);

  static TqvCompositeKeyFieldEngine* Create(TqvKeyFieldDescriptor* aDescriptor);
};

// ---------------------------------------------------------------------------
// A whole key of one ascending signed integer of Width bytes (8 or 4) at
// offset At, ordered as the composite key engine's CompareKeysFull orders
// it: with a NULL bitmap (NullMask set) by the segment's NULL bit first (two
// NULLs equal, a NULL against a value -NullOrder), then by the number
// alone. Width 0 stands for any other key, which only its key engine
// compares.
struct TqvIntegerKeyLayout {
  int32_t Width = 0;
  int32_t At = 0;
  int32_t NullByte = 0;
  uint8_t NullMask = 0;
  int32_t NullOrder = 1;

  // -1, 0 or 1 for two whole keys of this layout (Width not 0).
  int32_t Compare(const uint8_t* aA, const uint8_t* aB) const noexcept
  {
    if (NullMask != 0) {
      const bool nullA = (aA[NullByte] & NullMask) != 0;
      const bool nullB = (aB[NullByte] & NullMask) != 0;
      if (nullA || nullB)
        return nullA ? (nullB ? 0 : -NullOrder) : NullOrder;
    }
    if (Width == 8) {
      int64_t a;
      int64_t b;
      std::memcpy(&a, aA + At, sizeof a);
      std::memcpy(&b, aB + At, sizeof b);
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    int32_t a;
    int32_t b;
    std::memcpy(&a, aA + At, sizeof a);
    std::memcpy(&b, aB + At, sizeof b);
    return a < b ? -1 : (a > b ? 1 : 0);
  }
};

// -1, 0 or 1 for two zero-terminated texts compared as unsigned bytes up
// to the first zero or aMax bytes (strncmp's order); eight bytes at a time
// where the machine stores words little-endian.
inline int32_t qvCompareTexts(const uint8_t* aA, const uint8_t* aB, size_t aMax) noexcept
{
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    for (; i + 8 <= aMax; i += 8) {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, aA + i, sizeof a);
      std::memcpy(&b, aB + i, sizeof b);
      const uint64_t differ = a ^ b;
      // The lowest flagged byte is A's first zero (flags above it may be
      // false).
      const uint64_t zero = (a - kOnes) & ~a & kHighs;
      if ((differ | zero) == 0)
        continue;
      const int32_t firstDiffer = differ != 0 ? std::countr_zero(differ) >> 3 : 8;
      const int32_t firstZero = zero != 0 ? std::countr_zero(zero) >> 3 : 8;
      // Up to a differing byte both are equal and not zero; a zero of A
      // before any difference ends both texts.
      if (firstDiffer <= firstZero)
        return aA[i + size_t(firstDiffer)] < aB[i + size_t(firstDiffer)] ? -1 : 1;
      return 0;
    }
  }
  for (; i < aMax; ++i) {
    if (aA[i] != aB[i])
      return aA[i] < aB[i] ? -1 : 1;
    if (aA[i] == 0)
      return 0;
  }
  return 0;
}

// A whole key of one ascending zero-terminated text segment without NULL
// bitmap, compared without locale and with case: at offset At, its
// characters compared as unsigned bytes up to the first zero or MaxLength
// of them, as the segment's own comparison orders them. MaxLength 0 stands
// for any other key.
struct TqvTextKeyLayout {
  int32_t MaxLength = 0;
  int32_t At = 0;

  // -1, 0 or 1 for two whole keys of this layout (MaxLength not 0).
  int32_t Compare(const uint8_t* aA, const uint8_t* aB) const noexcept
  {
    return qvCompareTexts(aA + At, aB + At, size_t(MaxLength));
  }
};

// ---------------------------------------------------------------------------
// Composite key engines

// Key fields are found by segment name: the field's name, or the field's
// name, "_" and the key field engine's name when the key field names one.
class TqvCompKeyEngine : public TqvBaseKeyEngine {
  QV_CLASS_META(TqvCompKeyEngine, TqvKeyEngineClass)
 public:
  // Makes one key field engine per key field (15503 for an unregistered
  // engine name).
  explicit TqvCompKeyEngine(TqvBaseKeyDescriptor* aDescriptor);
  ~TqvCompKeyEngine() override;

  // The descriptor must be a TqvCompKeyDescriptor (EInvalidCast otherwise)
  // whose key fields name registered key field engines (15503).
  static void CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor);

  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFieldsDescriptor; }
  // Segment aIndex's engine (outside the segments 9999).
  TqvCompositeKeyFieldEngine* GetKeyFieldEngine(int32_t aIndex) const;

  // The data pointer of a qvtShortString segment points behind its length
  // byte, whose value is the units; the code page is the segment's.
  bool GetKeyFieldInfo(int32_t aIndex, std::u16string_view aName, const uint8_t* aKey, uint16_t& aType,
                       uint16_t& aUnits, bool& aIsNull, const uint8_t*& aData, uint16_t& aCodePage) override;
  int32_t KeyFieldIndexByName(std::u16string_view aName) const override;
  int32_t GetKeyFieldCount() const override { return fKeyFieldCount; }
  IqvFieldInfo* GetKeyFieldIntf(int32_t aIndex) override;
  int32_t GetKeyDataOffset() override { return fDataOffset; }
  void InitKey(uint8_t* aKey) override;
  TqvErrorCode BuildKey(const uint8_t* aRecord, uint8_t* aKey, TqvRefNr aRefNr, bool aIgnoreFilter) override;
  int32_t CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                      int32_t aPartialLength) override;
  int32_t CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2) override;
  int32_t GetIntegerKeyWidth(int32_t& aOffset) const override;
  // GetIntegerKeyWidth's keys, and such keys with a NULL bitmap as well.
  TqvIntegerKeyLayout GetIntegerKeyLayout() const;
  // A key of one text segment that TqvTextKeyLayout compares.
  TqvTextKeyLayout GetTextKeyLayout() const;
  // Compares the fields in the record buffers without building keys where
  // the segments allow it; a nullptr record raises 9986.
  int32_t CompareRecords(const uint8_t* aRecord1, const uint8_t* aRecord2, TqvRefNr aRefNr1, TqvRefNr aRefNr2,
                         int32_t aFieldCount, int32_t aPartialLength) override;
  // Compares the record's fields with the key's segments in place when
  // every segment copies its field whole.
  bool RecordKeyDiffers(const uint8_t* aRecord, TqvRefNr aRefNr, const uint8_t* aKey) override;
  void GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue) override;
  bool KeyHasNull(const uint8_t* aKey) override;
  // The collators of the segments that compare under a locale.
  void GetCollators(std::vector<TqvCollatorUse>& aCollators) const override;

 protected:
  TqvCompKeyEngine(TqvBaseKeyDescriptor* aDescriptor, bool aNullBitmap);

 private:
  // Everything a comparison needs of segment i, fixed at construction.
  struct TSegment {
    const TqvCompositeKeyFieldEngine* Engine = nullptr;
    int32_t KeyOffset = 0;          // the segment's bytes in a key
    int32_t FieldOffset = 0;        // the field's bytes in a record
    int32_t RecordNullByte = 0;     // the field's NULL flag in a record
    uint8_t RecordNullMask = 0;
    int32_t KeyNullByte = 0;        // the segment's NULL bit in a key
    uint8_t KeyNullMask = 0;
    int32_t NullOrder = 1;          // a value against NULL: 1, or -1 with NULLs last
    bool FilterNulls = false;
    bool FilterNonNulls = false;
  };

  // The number of whole segments a comparison covers.
  int32_t WholeSegments(int32_t aFieldCount, int32_t aPartialLength) const noexcept;
  // The first aCount segments of two keys.
  int32_t CompareWholeKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aCount) const;
  void SegmentValue(const uint8_t* aKey, int32_t aIndex, platform::Variant& aValue) const;

  const bool fNullBitmap;
  TqvFieldsDescriptor* fFieldsDescriptor = nullptr;
  std::vector<std::unique_ptr<TqvCompositeKeyFieldEngine>> fKeyFieldEngines;
  std::vector<TSegment> fSegments;
  // The name of each key field (with "_" and its engine name when it has
  // one), in key-field order; a name found twice answers with its first.
  std::vector<std::u16string> fKeyFieldNames;
  int32_t fKeyFieldCount = 0;
  int32_t fDataOffset = 0;
  // Every segment copies its field whole (CopiesFieldWhole).
  bool fSegmentsAreFields = false;
};

// The composite key without NULL bitmap: no field is NULL, the key field
// NULL behaviours filter nothing, data offset 0.
class TqvNoNullCompKeyEngine : public TqvCompKeyEngine {
  QV_CLASS_META(TqvNoNullCompKeyEngine, TqvKeyEngineClass)
 public:
  explicit TqvNoNullCompKeyEngine(TqvBaseKeyDescriptor* aDescriptor);
};

// Unit start and end: register "" and "NumbersOnly" and the two composite
// key engines, unregister them and free the registry and its padlock.
void qvsdKeyEngineCompInitialize();
void qvsdKeyEngineCompFinalize();

}  // namespace quill
