// The fields of a table and the record buffer. The fields descriptor holds
// the ordered field descriptors (field number = position), gives them their
// offsets, computes the record length, reads and writes single field values
// inside a record buffer, and writes the field list in the dictionary
// stream.
//
// Record buffer (n fields; shared by the whole system):
//   offset(i) .. + length(i) - 1   field i in its type's stored format;
//                                  offset(0) = 0, each field follows the
//                                  one before
//   data length .. aligned - 1     padding (zero after InitRecord)
//   aligned .. + 4 * ((n+31) div 32) - 1
//                                  null bitmap: little-endian 32-bit words,
//                                  field i is bit (i mod 32) of word
//                                  (i div 32); 1 = NULL
// The aligned data length is the data length rounded up to 4, except in a
// dictionary of layout version 1, where it equals the data length. The
// record length is aligned + 4 * ((n+31) div 32); in layout version 1 it is
// (data length rounded up to 4) + 4 * ((n+31) div 32).
//
// Body (after the item part; only from dictionary stream version 20000,
// else 12039): Int(2), Int(field count); per field Str(class name),
// Str(name), Str(description), Str(type identifier, e.g. "qvtInt32"),
// Int(units), Int(decimals), Bool(required), the field body; then
// Int(data length), Int(aligned data length), Bool(has record-level
// validations) and, when set, Str(class name) and their body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdDictionaryItem.h"
#include "engine/foundation/schema/qvsdFieldsSource.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvFieldsDescriptorException, EqvDictionaryItemException)

class TqvFieldDescriptor;
struct TqvFieldDescriptorClass;
class TqvFieldsDescriptor;
class TqvFieldsValidationsDescriptor;
struct TqvFieldValidationsDescriptorClass;

struct TqvFieldsDescriptorClass : TqvDictionaryItemClass {
  TqvFieldsDescriptor* (*Create)(platform::TPersistent* aOwner);
};

template <class T>
TqvFieldsDescriptor* qvFieldsDescriptorFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

class TqvFieldsDescriptor : public TqvDictionaryItem, public IqvFieldsSource {
  QV_CLASS_META(TqvFieldsDescriptor, TqvFieldsDescriptorClass)
 public:
  explicit TqvFieldsDescriptor(TOwner* aOwner);
  ~TqvFieldsDescriptor() override;

  static platform::TStringList** GetRegistry();

  // ---- Structure
  int32_t GetFieldCount() const override { return static_cast<int32_t>(fFields.size()); }
  // The field of number aIndex; outside 0..n-1 raises 9999.
  TqvFieldDescriptor* GetField(int32_t aIndex) const;
  int32_t GetDataLength() const noexcept { return fDataLength; }
  int32_t GetAlignedDataLength() const noexcept { return fAlignedDataLength; }
  // Sets the lengths read from an older dictionary layout; they must be the
  // ones the fields give (15498 otherwise).
  void SetStoredLengths(int32_t aDataLength, int32_t aAlignedDataLength);

  // Appends a field of aClass (TqvFieldDescriptor when nullptr): an invalid
  // name raises 10038, a name present (ignoring case) 10009, a record that
  // would outgrow the 32-bit range 15495. Needs the data dictionary above
  // (8712) for its layout version.
  TqvFieldDescriptor* AddField(std::u16string_view aName, std::u16string_view aDesc, TqvFieldType aType,
                               int32_t aUnits, int32_t aDecPl, bool aRequired,
                               const TqvFieldDescriptorClass* aClass = nullptr);
  // Removes field aIndex (nothing when out of range) after announcing it to
  // the registered items, which may refuse; the following fields move down.
  void RemoveField(int32_t aIndex);
  // Removes every field and the record-level validations; with aNotify the
  // removals are announced before (where they may refuse) and after.
  virtual void Clear(bool aNotify);
  // Offsets from the field lengths after normalising every field's
  // attributes; the aligned data length is rounded up to 4.
  void RecalcOffsets();
  void AlignRecordLength();

  TqvFieldsValidationsDescriptor* GetValidations() const noexcept { return fValidations.get(); }
  TqvFieldsValidationsDescriptor* AddValidations(const TqvFieldValidationsDescriptorClass* aClass = nullptr);
  void RemoveValidations();

  // Registers aItem with the fields descriptor related to it for renumbering
  // notices (unregisters it); nothing happens when there is none.
  static void RegisterFieldChangeNotify(TqvDictionaryItem& aItem);
  static void UnregisterFieldChangeNotify(TqvDictionaryItem& aItem);
  void AddFieldChangeNotify(TqvDictionaryItem* aItem);
  void RemoveFieldChangeNotify(TqvDictionaryItem* aItem);
  void NotifyFieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew);

  int32_t IndexOfField(std::u16string_view aName) const override;
  TqvFieldsDescriptor* AsFields() noexcept override { return this; }
  // Clears the list and adds every field's name with the field as object.
  void GetFieldNames(platform::TStringList& aList) const;
  bool FindAutoIncField(int32_t& aIndex) const;
  bool FindRecRevField(int32_t& aIndex) const;
  // Whether a BLOB field exists; with a list, the positions of all of them.
  bool GetBlobFields(std::vector<int32_t>* aList) const;
  // Equal field counts (above 0), and per position equal lengths and
  // interchangeable types; the positions of BLOB fields go to aBlobList.
  bool IsRecordCompatible(const TqvFieldsDescriptor* aOther, std::vector<int32_t>* aBlobList) const;

  // The cached length while the caches are active.
  int32_t GetRecordLength() const;
  int32_t GetNullFlagsOffset() const noexcept { return fAlignedDataLength; }

  // ---- Record buffer (aIndex is the field number; "index check" = 9999
  // "Index out of bounds: %d" outside 0..n-1; a nullptr record counts as a
  // record whose fields are all NULL)
  // Zeros, then every field NULL.
  void InitRecord(uint8_t* aRecord) const;
  bool IsRecordFieldNull(int32_t aIndex, const uint8_t* aRecord) const;
  // NULL zero-fills the field's bytes; not NULL leaves them.
  void SetRecordFieldNull(int32_t aIndex, uint8_t* aRecord, bool aNull) const;
  // nullptr for a NULL field, a nullptr record or a number outside the
  // fields.
  uint8_t* GetRecordFieldPtr(int32_t aIndex, uint8_t* aRecord) const;
  const uint8_t* GetRecordFieldPtr(int32_t aIndex, const uint8_t* aRecord) const;
  // Copies the field's bytes to aDest (when given and not NULL).
  void GetRecordFieldData(int32_t aIndex, const uint8_t* aRecord, void* aDest, bool& aIsNull) const;
  // Copies the field's bytes from aSource; nullptr makes the field NULL.
  void SetRecordFieldData(int32_t aIndex, uint8_t* aRecord, const void* aSource) const;
  // False without raising for a bad number; otherwise True with the data
  // when the field is not NULL.
  bool GetRecordFieldBuffer(int32_t aIndex, const uint8_t* aRecord, const uint8_t*& aData, uint16_t& aLength,
                            TqvFieldType& aType) const;
  void GetRecordFieldValue(const uint8_t* aRecord, int32_t aIndex, platform::Variant& aValue) override;
  // Null or Empty make the field NULL; other values clear the flag and are
  // converted into the field's bytes.
  void SetRecordFieldValue(uint8_t* aRecord, int32_t aIndex, const platform::Variant& aValue);
  void SetRecordFieldValueByName(uint8_t* aRecord, std::u16string_view aName, const platform::Variant& aValue);

  // ---- IqvFieldsSource
  bool GetRecordFieldRaw(int32_t aIndex, uint16_t& aCodePage, const uint8_t*& aData, bool& aIsNull,
                         uint16_t& aUnits, uint16_t& aType, const uint8_t* aRecord) override;
  int32_t HasCursor() override { return 0; }
  IqvFieldInfo* GetFieldInfo(int32_t aIndex) override;
  platform::TObject* GetCursor() override { return nullptr; }
  int32_t GetKeyDataOffset() override { return 0; }

  // The field list of the body (count and entries); the older dictionary
  // layout keeps it in the envelope. Reading first removes every field.
  void WriteEntries(platform::TWriter& aWriter, int32_t aVersion);
  void ReadEntries(platform::TReader& aReader);

  void ActivateCache() override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  // Raises 'Index out of bounds' for an index that names no field; inline:
  // every record field access of an insert passes here.
  void CheckIndex(int32_t aIndex) const
  {
    if (static_cast<uint32_t>(aIndex) >= fFields.size())
      RaiseIndexOutOfBounds(aIndex);
  }
  [[noreturn]] void RaiseIndexOutOfBounds(int32_t aIndex) const;
  // The layout version of the dictionary above (8712 without one).
  int32_t LayoutVersion() const;
  int32_t AlignedLengthFor(int32_t aDataLength) const;
  // The record length from the stored lengths, which must agree with the
  // fields (10003 otherwise).
  int32_t ComputeRecordLength() const;
  // Whether the stored data lengths are the ones the fields give.
  bool StoredLengthsAgree(int32_t aDataLength, int32_t aAlignedDataLength) const;
  void FreeFields() noexcept;

  std::vector<TqvItemPtr<TqvFieldDescriptor>> fFields;
  int32_t fDataLength = 0;
  int32_t fAlignedDataLength = 0;
  mutable int32_t fCachedRecordLength = 0;
  TqvItemPtr<TqvFieldsValidationsDescriptor> fValidations;
  std::unique_ptr<TqvSortedList> fNotifyList;
};

}  // namespace quill
