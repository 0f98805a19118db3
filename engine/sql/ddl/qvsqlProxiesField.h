// Field proxies: one column of a table proxy (qvsqlProxiesTable.h) read
// and written as a variant on the table proxy's current record buffer. The
// field list of a table proxy, and the name index every table proxy on one
// open root table shares (an extender of that table, built on first use and
// freed with the table).
//
// Types: AutoInc (10) and RecRev (26) are handled as Word32 (5), so they
// read as unsigned 32-bit values; the real type stays readable. BLOB
// columns (Blob, BlobMemo, BlobGraphic, BlobWideMemo) hold a 64-bit BLOB
// number in the record (0 or NULL: no BLOB) and are read and written through
// the cursor's inner BLOB operations: BlobMemo text is stored as 8-bit text
// in the field's storage code page, BlobWideMemo (and the other BLOB types
// given text) as UTF-16, byte arrays as their bytes.
//
// Errors: a failed conversion raises EqvInternalSQLException with the
// conversion's message followed by " [Field: <name>]"; every failing BLOB
// operation raises EqvSqlFieldProxyException with the cursor's code and
// leaves no BLOB of its own behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"

namespace quill {

class TqvFieldDescriptor;
class TqvFieldsDescriptor;
class TqvIndexDescriptor;
class TqvServerBaseCursor;
class TqvServerRootTable;
class TqvSqlTableProxy;

namespace platform {
struct TFormatSettings;
}

// Flags of the contract's IqvSqlFieldProxy::SetValue (0: no truncation, the
// column's decimals applied, as statements store values).
inline constexpr uint32_t qvSqlSetAllowTruncation = 0x01;
inline constexpr uint32_t qvSqlSetIgnoreDecimals = 0x02;

// A GROUP BY key: the key record an index built (its NULL bitmap of one bit
// per key field in 32-bit words at the start, the key data at
// KeyDataOffset, laid out as the table's record), and that index.
struct TqvSqlGroupKey {
  const uint8_t* Key = nullptr;
  TqvIndexDescriptor* Index = nullptr;
  TqvFieldsDescriptor* Fields = nullptr;
  int32_t KeyDataOffset = 0;
};

class TqvSqlFieldProxy : public TqvObject, public IqvSqlFieldProxy {
  QV_CLASS(TqvSqlFieldProxy)
 public:
  // Column aIndex of aOwner's cursor.
  TqvSqlFieldProxy(TqvSqlTableProxy* aOwner, int32_t aIndex);

  // ---- Column operations (system-table fields override them)
  std::u16string GetName() const override;
  virtual std::u16string GetDescription() const;
  bool IsNull() const override;
  int32_t GetUnits() const override { return fUnits; }
  // Byte length in the record buffer.
  virtual int32_t GetSize() const { return fLength; }
  // 8 x GetSize for BlobMemo, ShortString, NullString, WideString and
  // BlobWideMemo; 320 for Guid; 4 x GetSize otherwise.
  virtual int32_t GetScaledSize() const;
  int32_t GetDecimals() const override { return fDecimals; }
  // The value of the current record (aGroupKey nullptr) or of a GROUP BY
  // key; with aUseType converted as aType, else as the field's type. A
  // group key whose index has no key field of this name raises
  // "Referenced field "<name>" must be in the grouping list.".
  virtual void GetValue(const TqvSqlGroupKey* aGroupKey, bool aUseType, platform::Variant& aValue,
                        TqvFieldType aType) const;
  // NULL flag set, data zero-filled.
  void SetNull() override;

  // ---- The rest of IqvSqlFieldProxy
  TqvFieldType GetDataType() const override { return fType; }
  const TqvLocaleDescriptor* GetLocale() const override { return fLocale; }
  int32_t GetCodePage() const override { return GetLocaleId(); }
  bool IsHidden() const override;
  bool IsCursorField() const override { return true; }
  IqvSqlTableProxy* GetTableProxy() const override;
  uint8_t* GetDataPtr() override { return GetDataAddress(); }
  void GetValue(platform::Variant& aValue) const override { GetValue(nullptr, false, aValue, fType); }
  // Refuses a read-only table with "The value of column %s.%s cannot be
  // modified in this context", then SetValue with the flags' choices.
  void SetValue(const platform::Variant& aValue, uint32_t aFlags = 0) override;
  // Integers of the column's own type and UTF-16 text into a UTF-16 text
  // column; every other case answers false.
  bool SetNativeValue(TqvFieldType aType, const uint8_t* aData, int32_t aLength) override;
  // The column's declared default through the cursor's default-value
  // handler; false (the field left alone) without one.
  bool ApplyDefault() override;

  // Stores aValue; Empty and NULL make the field NULL (a BLOB freed first)
  // and answer false.
  bool SetValue(const platform::Variant& aValue, bool aAllowTruncation, bool aApplyDecimals);

  // ---- BLOB columns
  uint64_t GetBlobNr() const;
  void SetBlobNr(uint64_t aBlobNr);
  // NULL without BLOB and for a BLOB of length 0.
  void GetBlobValue(platform::Variant& aValue) const;
  void SetBlobValue(const platform::Variant& aValue);
  void FreeBlob();
  bool IsBlobLink() const;

  // ---- Attributes
  int32_t GetIndex() const noexcept { return fIndex; }
  TqvFieldType GetRealType() const noexcept { return fRealType; }
  bool GetIsBlob() const noexcept { return fIsBlob; }
  int32_t GetOffset() const noexcept { return fOffset; }
  uint16_t GetStorageCodePage() const noexcept { return fCodePage; }
  // The field's locale id, 2048 without locale.
  int32_t GetLocaleId() const;
  uint8_t* GetDataAddress() const;
  // Sets or clears this field's NULL flag in aRecord, a record of this
  // field's table.
  void SetNullIn(uint8_t* aRecord, bool aNull) const noexcept;
  TqvSqlTableProxy* GetOwner() const noexcept { return fOwner; }
  TqvFieldDescriptor* GetFieldDescriptor() const noexcept { return fField; }
  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFields; }
  TqvServerBaseCursor* GetCursor() const noexcept { return fCursor; }
  // Takes cursor and descriptors again from the owner (after the owner
  // took over another cursor).
  void Rebind();

 protected:
  // A calculated column of a proxy without cursor (a system table): type
  // aType, units and buffer length aSize, decimals 0; the subclass gives
  // name, description and value.
  TqvSqlFieldProxy(TqvSqlTableProxy* aOwner, int32_t aIndex, TqvFieldType aType, int32_t aSize);

 private:
  [[noreturn]] void RaiseBlob(TqvErrorCode aCode) const;
  bool NullIn(const uint8_t* aRecord) const noexcept;
  // The bytes a value writes into the BLOB.
  void BlobBytes(const platform::Variant& aValue, std::string& aBytes) const;
  // This field's key field position in aGroupKey's index, -1 when the
  // index has no key field of this name.
  int32_t GroupKeyPosition(const TqvSqlGroupKey& aGroupKey) const;

  TqvSqlTableProxy* fOwner;
  int32_t fIndex;
  TqvServerBaseCursor* fCursor = nullptr;
  TqvFieldsDescriptor* fFields = nullptr;
  TqvFieldDescriptor* fField = nullptr;
  TqvFieldType fType = qvtBoolean;
  TqvFieldType fRealType = qvtBoolean;
  bool fIsBlob = false;
  int32_t fOffset = 0;
  // The word of the NULL bitmap that holds the field's bit, and the bit.
  int32_t fNullWordOffset = 0;
  uint32_t fNullMask = 0;
  int32_t fLength = 0;
  uint16_t fCodePage = 0;
  int32_t fUnits = 0;
  int32_t fDecimals = 0;
  const TqvLocaleDescriptor* fLocale = nullptr;
  // This field's position in the last group key's index (-1: not in it),
  // kept for that index and fields descriptor so that the values of the
  // following groups need no name search.
  mutable const TqvIndexDescriptor* fGroupIndex = nullptr;
  mutable const TqvFieldsDescriptor* fGroupFields = nullptr;
  mutable int32_t fGroupPosition = -1;
};

// The field proxies of a table proxy in field order, owned.
class TqvSQLFieldList : public TqvObject {
  QV_CLASS(TqvSQLFieldList)
 public:
  explicit TqvSQLFieldList(TqvSqlTableProxy* aOwner) : fOwner(aOwner) {}

  int32_t Add(std::unique_ptr<TqvSqlFieldProxy> aField);
  void Clear() { fFields.clear(); }
  void Reserve(int32_t aCount)
  {
    if (aCount > 0)
      fFields.reserve(size_t(aCount));
  }
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fFields.size()); }
  TqvSqlFieldProxy* GetField(int32_t aIndex) const { return fFields[size_t(aIndex)].get(); }
  // Through the shared name index of the owner's root table (base tables),
  // else by a search of the list; ASCII letter case ignored; nullptr when
  // absent.
  TqvSqlFieldProxy* FieldByName(std::u16string_view aName) const;

 private:
  TqvSqlTableProxy* fOwner;
  std::vector<std::unique_ptr<TqvSqlFieldProxy>> fFields;
};

// The name index of one open root table: column names (case-insensitive,
// sorted) to field positions. Attached to the root table, freed with it.
class TqvSqlFieldProxyListExtender : public TqvBaseEngineExtender {
  QV_CLASS(TqvSqlFieldProxyListExtender)
 public:
  TqvSqlFieldProxyListExtender(TqvServerRootTable* aRootTable, TqvSqlTableProxy* aTableProxy);

  // Frees the name list when the root table is being destroyed (event 1);
  // 0 for every event.
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs) override;

  // The position of the column, -1 when absent or after event 1.
  int32_t Find(std::u16string_view aName) const;

 private:
  struct TEntry {
    std::u16string UpperName;
    int32_t Position;
  };
  std::vector<TEntry> fNames;
};

// The name index of the table proxy's root table, made on first use;
// nullptr for proxies that are not on a table cursor.
TqvSqlFieldProxyListExtender* GetFieldNameIndex(TqvSqlTableProxy* aTableProxy);

// The field-proxy factory of the unit: a TqvSqlFieldProxy for column aIndex.
using TqvSqlFieldProxyFactory = std::unique_ptr<TqvSqlFieldProxy> (*)(TqvSqlTableProxy* aOwner, int32_t aIndex);
std::unique_ptr<TqvSqlFieldProxy> qvCreateSqlFieldProxy(TqvSqlTableProxy* aOwner, int32_t aIndex);

}  // namespace quill
