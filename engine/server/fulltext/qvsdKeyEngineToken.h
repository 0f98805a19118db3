// Token keys: the keys of the B*-tree indices in which full-text token
// indices keep their tokens, with their key descriptors (dictionary items
// stored with the index descriptor) and key engines (found from the
// descriptor's class name with "Descriptor" replaced by "Engine").
//
// Bit-array token key (forward and reverse index of a bit-array token
// index; each key names a token and a segment of record locations whose
// bit array lives in a BLOB). M = MaxTokenSize, little-endian:
//   0          2      segment: unsigned, the record location shr 19
//   2          2      count: unsigned, UTF-16 code units stored, 0 .. M
//   4          2 x M  token: count units, the rest zero; in token order,
//                     or reversed (surrogate pairs kept in order) when
//                     Reverse
//   4 + 2 x M  2      field number: signed; only with PerFieldIndex
// Main-index token key (an index of the table's main indices):
//   0          2      count: unsigned, 0 .. M
//   2          2 x M  token: count units, the rest zero
//   2 + 2 x M  4      location: the record's location value; only with
//                     IncludeLocation
// A token is cut at M code units, one less when unit M - 1 (0-based) is a
// high surrogate, so that a pair is never split: no key ever holds more
// than M units, whoever builds it.
//
// Order: bit-array keys by segment (unsigned), then token, then (with
// PerFieldIndex) field number (signed); main-index keys by token only
// (equal tokens follow the index's record reference), optionally by a
// prefix of the token. Tokens: an empty token before every other, equal to
// another empty one; with a locale the locale's collation under the key's
// comparison flags (a comparison that fails raises 11047, never guessed);
// without one the code units' bytes as unsigned bytes, low byte first,
// then the counts. Keys are fixed-length; nothing is allocated per key.
//
// Descriptor stream bodies (after the key-descriptor part):
//   bit-array:   Int(1), Int(MaxTokenSize), Bool(PerFieldIndex),
//                Bool(Reverse), Int(locale), Int(flags)
//   main-index:  Int(version: 2 with IncludeLocation, else 1),
//                Int(MaxTokenSize), Int(locale), Int(flags), version 2
//                Bool(IncludeLocation); version 2 needs dictionary stream
//                version 20700 (12039 below)
// A reader accepts exactly these versions (15498 otherwise) and refuses a
// MaxTokenSize whose key would not fit 65535 bytes (15498).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBitArrayTokenKeyDescriptorException, EqvBaseKeyDescriptorException)
QV_DECLARE_EXCEPTION(EqvMainIndexTokenKeyDescriptorException, EqvBaseKeyDescriptorException)
QV_DECLARE_EXCEPTION(EqvBitArrayTokenKeyEngineException, EqvBaseKeyEngineException)
QV_DECLARE_EXCEPTION(EqvMainIndexTokenKeyEngineException, EqvBaseKeyEngineException)

// The dictionary stream version from which a main-index token key may
// include the location.
constexpr int32_t qvDictTokenKeyLocationThreshold = 20700;
// The largest MaxTokenSize whose keys fit the 16-bit key length.
constexpr int32_t qvMaxTokenSizeLimit = 32765;
constexpr int32_t qvDefaultMaxTokenSize = 20;

// ---------------------------------------------------------------------------
// Descriptors

class TqvBitArrayTokenKeyDescriptor : public TqvBaseKeyDescriptor {
  QV_CLASS_META(TqvBitArrayTokenKeyDescriptor, TqvKeyDescriptorClass)
 public:
  explicit TqvBitArrayTokenKeyDescriptor(TOwner* aOwner);

  int32_t GetMaxTokenSize() const noexcept { return fMaxTokenSize; }
  void SetMaxTokenSize(int32_t aValue);
  bool GetPerFieldIndex() const noexcept { return fPerFieldIndex; }
  void SetPerFieldIndex(bool aValue);
  bool GetReverse() const noexcept { return fReverse; }
  void SetReverse(bool aValue);
  uint32_t GetLocale() const noexcept { return fLocale; }
  void SetLocale(uint32_t aValue);
  uint32_t GetFlags() const noexcept { return fFlags; }
  void SetFlags(uint32_t aValue);

  // 2 x MaxTokenSize + 4, plus 2 with PerFieldIndex.
  int32_t GetKeyLength() override;
  bool MayContainNulls() override { return false; }

  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fMaxTokenSize = qvDefaultMaxTokenSize;
  bool fPerFieldIndex = false;
  bool fReverse = false;
  uint32_t fLocale = 0;
  uint32_t fFlags = 0;
};

class TqvMainIndexTokenKeyDescriptor : public TqvBaseKeyDescriptor {
  QV_CLASS_META(TqvMainIndexTokenKeyDescriptor, TqvKeyDescriptorClass)
 public:
  explicit TqvMainIndexTokenKeyDescriptor(TOwner* aOwner);

  int32_t GetMaxTokenSize() const noexcept { return fMaxTokenSize; }
  // MaxTokenSize and IncludeLocation are set when the index is defined.
  void SetMaxTokenSize(int32_t aValue);
  bool GetIncludeLocation() const noexcept { return fIncludeLocation; }
  void SetIncludeLocation(bool aValue);
  uint32_t GetLocale() const noexcept { return fLocale; }
  void SetLocale(uint32_t aValue);
  uint32_t GetFlags() const noexcept { return fFlags; }
  void SetFlags(uint32_t aValue);

  // 2 x MaxTokenSize + 2, plus 4 with IncludeLocation.
  int32_t GetKeyLength() override;
  bool MayContainNulls() override { return false; }

  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fMaxTokenSize = qvDefaultMaxTokenSize;
  bool fIncludeLocation = false;
  uint32_t fLocale = 0;
  uint32_t fFlags = 0;
};

// ---------------------------------------------------------------------------
// Engines

// The bit-array token key. It has no key fields: the per-field operations
// answer as for a key without fields (count 0, names not found, 9999 for a
// field interface).
class TqvBitArrayTokenKeyEngine : public TqvBaseKeyEngine {
  QV_CLASS_META(TqvBitArrayTokenKeyEngine, TqvKeyEngineClass)
 public:
  explicit TqvBitArrayTokenKeyEngine(TqvBaseKeyDescriptor* aDescriptor);

  // The descriptor must be a TqvBitArrayTokenKeyDescriptor (EInvalidCast).
  static void CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor);

  bool GetPerFieldIndex() const noexcept { return fPerFieldIndex; }
  int32_t GetMaxTokenSize() const noexcept { return fMaxTokenSize; }
  bool GetReverse() const noexcept { return fReverse; }
  uint32_t GetLocale() const noexcept { return fLocale; }
  uint32_t GetFlags() const noexcept { return fFlags; }

  // Builds the key of aToken in segment aSegment into aKey (the key
  // length); the field number is stored only with PerFieldIndex.
  virtual void BuildTokenKey(uint16_t aSegment, std::u16string_view aToken, uint8_t* aKey, int16_t aFieldNumber);

  bool GetKeyFieldInfo(int32_t aIndex, std::u16string_view aName, const uint8_t* aKey, uint16_t& aType,
                       uint16_t& aUnits, bool& aIsNull, const uint8_t*& aData, uint16_t& aCodePage) override;
  int32_t KeyFieldIndexByName(std::u16string_view aName) const override { return -1; }
  int32_t GetKeyFieldCount() const override { return 0; }
  IqvFieldInfo* GetKeyFieldIntf(int32_t aIndex) override;
  int32_t GetKeyDataOffset() override { return 0; }
  void InitKey(uint8_t* aKey) override;
  // Keys come from tokens, not records: 12289.
  TqvErrorCode BuildKey(const uint8_t* aRecord, uint8_t* aKey, TqvRefNr aRefNr, bool aIgnoreFilter) override;
  // Field counts and partial lengths do not apply.
  int32_t CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                      int32_t aPartialLength) override;
  int32_t CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2) override;
  // An array of segment, token (Null when empty) and, with PerFieldIndex,
  // field number: -1 the whole array, 0.. an element, else 9999.
  void GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue) override;
  bool KeyHasNull(const uint8_t* aKey) override { return false; }
  // The key's locale and flags when it has a locale.
  void GetCollators(std::vector<TqvCollatorUse>& aCollators) const override;

 private:
  int32_t CompareTokens(const uint8_t* aKey1, const uint8_t* aKey2) const;

  bool fPerFieldIndex;
  int32_t fMaxTokenSize;
  bool fReverse;
  uint32_t fLocale;
  uint32_t fFlags;
};

// The main-index token key: key fields "Token" (qvtWideString, MaxTokenSize
// units) and, with IncludeLocation, "Location" (qvtAutoInc). Its keys are
// made by the full-text engine, not from records, so the index maintenance
// of the table adds none (BuildKey answers "no key"), IsRecordKeyEngine is
// False and its class refuses a rebuild from records.
class TqvMainIndexTokenKeyEngine : public TqvBaseKeyEngine {
  QV_CLASS_META(TqvMainIndexTokenKeyEngine, TqvKeyEngineClass)
 public:
  explicit TqvMainIndexTokenKeyEngine(TqvBaseKeyDescriptor* aDescriptor);
  ~TqvMainIndexTokenKeyEngine() override;

  // The descriptor must be a TqvMainIndexTokenKeyDescriptor (EInvalidCast).
  static void CheckDescriptor(TqvBaseKeyDescriptor* aDescriptor);
  static bool CanRebuildFromRecords() { return false; }

  int32_t GetMaxTokenSize() const noexcept { return fMaxTokenSize; }
  bool GetIncludeLocation() const noexcept { return fIncludeLocation; }
  uint32_t GetLocale() const noexcept { return fLocale; }
  uint32_t GetFlags() const noexcept { return fFlags; }
  // The engine's locale descriptor (nullptr without locale).
  TqvLocaleDescriptor* GetLocaleDescriptor() const noexcept { return fLocaleDescriptor.get(); }

  // Builds the key of aToken (and, with IncludeLocation, aLocation).
  virtual void BuildTokenKey(std::u16string_view aToken, uint32_t aLocation, uint8_t* aKey);

  bool IsRecordKeyEngine() const override { return false; }
  // Field 0 "Token": units and data from the key (the stored count and
  // units; NULL without key or for an empty token); field 1 "Location"
  // (only with IncludeLocation): the last 4 bytes, NULL without key.
  bool GetKeyFieldInfo(int32_t aIndex, std::u16string_view aName, const uint8_t* aKey, uint16_t& aType,
                       uint16_t& aUnits, bool& aIsNull, const uint8_t*& aData, uint16_t& aCodePage) override;
  int32_t KeyFieldIndexByName(std::u16string_view aName) const override;
  int32_t GetKeyFieldCount() const override { return fIncludeLocation ? 2 : 1; }
  // nullptr for a field the key does not have.
  IqvFieldInfo* GetKeyFieldIntf(int32_t aIndex) override;
  int32_t GetKeyDataOffset() override { return 0; }
  void InitKey(uint8_t* aKey) override;
  // Answers qvKeyNotInIndex (1): the record has no key here.
  TqvErrorCode BuildKey(const uint8_t* aRecord, uint8_t* aKey, TqvRefNr aRefNr, bool aIgnoreFilter) override;
  // A partial length above 0 compares only that many leading units of each
  // token (qvPartialLengthOfFirst / qvPartialLengthOfSecond: as many as the
  // first / second token has); the field count does not apply.
  int32_t CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                      int32_t aPartialLength) override;
  int32_t CompareKeysFull(const uint8_t* aKey1, const uint8_t* aKey2) override;
  // Null first; -1 or 0 the token (when not empty), 1 the location (with
  // IncludeLocation); below -1 or above the last field 9999.
  void GetKeyFieldAsVariant(const uint8_t* aKey, int32_t aField, platform::Variant& aValue) override;
  bool KeyHasNull(const uint8_t* aKey) override { return false; }
  void GetCollators(std::vector<TqvCollatorUse>& aCollators) const override;

 private:
  class TFieldInfo;

  int32_t CompareCounted(const uint8_t* aKey1, uint16_t aCount1, const uint8_t* aKey2, uint16_t aCount2) const;

  int32_t fMaxTokenSize;
  bool fIncludeLocation;
  uint32_t fLocale;
  uint32_t fFlags;
  TqvItemPtr<TqvLocaleDescriptor> fLocaleDescriptor;
  std::unique_ptr<TFieldInfo> fTokenInfo;
  std::unique_ptr<TFieldInfo> fLocationInfo;
};

// Unit start and end: registers and unregisters the two key descriptor and
// the two key engine classes.
void qvsdKeyEngineTokenInitialize();
void qvsdKeyEngineTokenFinalize();

}  // namespace quill
