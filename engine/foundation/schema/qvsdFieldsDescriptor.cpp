/*
 * Turns an ordered list of field descriptors into a flat record layout and gives access to single
 * fields inside raw record buffers. The structural edits start with CheckNotReadOnly and keep
 * field numbers, offsets, data length and aligned data length in step. The buffer methods then
 * take offsets and the bitmap position from that state without recomputing it. Loading runs from
 * ReadFromStream through ReadEntries to SetStoredLengths, which accepts the stored lengths only if
 * they match the fields just read. ComputeRecordLength and CheckValid repeat that test. A buffer
 * has to go through InitRecord, or be filled in the same layout, before its fields are read.
 */
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"

#include <climits>
#include <cstring>

#include "engine/foundation/qvllList.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "platform/Filer.h"
#include "platform/StringList.h"
#include "platform/Variants.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

QV_IMPLEMENT_ITEM_CLASS(TqvFieldsDescriptor, TqvDictionaryItem, TqvFieldsDescriptorClass,
                        EqvFieldsDescriptorException, &qvFieldsDescriptorFactory<TqvFieldsDescriptor>)

namespace {

// Starts as nullptr; GetRegistry hands out the address of this pointer, so its caller can install
// a list here and not just read one.
platform::TStringList* gFieldsDescriptorRegistry = nullptr;

// Adding 3 and clearing the two low bits gives the next multiple of 4: 5 becomes 8, while 8
// becomes 11 and then 8 again. It works in 64 bits so that a length near INT32_MAX can be rounded
// first and range-checked afterwards.
constexpr int64_t RoundUp4(int64_t aValue) noexcept
{
  return (aValue + 3) & ~int64_t{3};
}

// Whole 32-bit words, so 32 fields take 4 bytes and the 33rd raises that to 8. No fields give 0.
constexpr int64_t BitmapBytes(int64_t aFieldCount) noexcept
{
  return 4 * ((aFieldCount + 31) / 32);
}

// GetBlobFields and IsRecordCompatible both decide through this list; a new BLOB type that is not
// added here would be missing from their results.
bool IsBlobFieldType(TqvFieldType aType) noexcept
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

// Null flag of field aIndex: bit (aIndex mod 32) of the little-endian word
// (aIndex div 32), i.e. bit (aIndex mod 8) of byte (aIndex div 8).
inline bool NullBit(const uint8_t* aBitmap, int32_t aIndex) noexcept
{
  return (aBitmap[aIndex >> 3] >> (aIndex & 7)) & 1;
}

// Touches one bit and leaves the flags of the neighbouring fields alone: index 10 selects byte 1
// and mask 0x04. The index must already be checked, since a wrong one would change bytes outside
// the bitmap.
inline void SetNullBit(uint8_t* aBitmap, int32_t aIndex, bool aNull) noexcept
{
  const uint8_t mask = static_cast<uint8_t>(1u << (aIndex & 7));
  if (aNull)
    aBitmap[aIndex >> 3] |= mask;
  else
    aBitmap[aIndex >> 3] &= static_cast<uint8_t>(~mask);
}

}  // namespace

TqvFieldsDescriptor::TqvFieldsDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

// The validations go before the fields, the same order as in Clear.
TqvFieldsDescriptor::~TqvFieldsDescriptor()
{
  fValidations.reset();
  FreeFields();
}

platform::TStringList** TqvFieldsDescriptor::GetRegistry()
{
  return &gFieldsDescriptorRegistry;
}

// Destroys the fields from last to first, an order that std::vector::clear does not promise.
void TqvFieldsDescriptor::FreeFields() noexcept
{
  while (!fFields.empty())
    fFields.pop_back();
}

// ---------------------------------------------------------------------------
// Structure

TqvFieldDescriptor* TqvFieldsDescriptor::GetField(int32_t aIndex) const
{
  // The check has to come before the subscript, because operator[] on the vector does no range
  // check of its own.
  CheckIndex(aIndex);
  return fFields[static_cast<size_t>(aIndex)].get();
}

void TqvFieldsDescriptor::RaiseIndexOutOfBounds(int32_t aIndex) const
{
  RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
}

int32_t TqvFieldsDescriptor::LayoutVersion() const
{
  return GetDataDictionary().GetVersion();
}

int32_t TqvFieldsDescriptor::AlignedLengthFor(int32_t aDataLength) const
{
  return LayoutVersion() == 1 ? aDataLength : static_cast<int32_t>(RoundUp4(aDataLength));
}

// Walks the fields and demands that each starts exactly where the one before ended, so gaps,
// overlaps and negative lengths all fail. The aligned length may be either the plain data length
// or its rounded form: for 10 data bytes both 10 and 12 pass, 11 does not. The layout version is
// not consulted here.
bool TqvFieldsDescriptor::StoredLengthsAgree(int32_t aDataLength, int32_t aAlignedDataLength) const
{
  // A 64-bit sum cannot wrap while int32 lengths are added, so an oversized field list fails the
  // comparison with the data length.
  int64_t sum = 0;
  for (auto& field : fFields) {
    if (field->GetOffset() != sum || field->GetLength() < 0)
      return false;
    sum += field->GetLength();
  }
  if (sum != aDataLength)
    return false;
  if (aAlignedDataLength != aDataLength && aAlignedDataLength != RoundUp4(aDataLength))
    return false;
  // Also bounds the complete record including the bitmap, which lets ComputeRecordLength narrow
  // its result to int32_t without loss.
  return RoundUp4(aDataLength) + BitmapBytes(GetFieldCount()) <= INT32_MAX;
}

// Needs the fields and their offsets in place first, as the lengths are tested against them. Both
// members keep their old values when the test fails.
void TqvFieldsDescriptor::SetStoredLengths(int32_t aDataLength, int32_t aAlignedDataLength)
{
  CheckNotReadOnly();
  if (!StoredLengthsAgree(aDataLength, aAlignedDataLength))
    RaiseItemError(qvErrIncompatibleStream);
  fDataLength = aDataLength;
  fAlignedDataLength = aAlignedDataLength;
}

// Runs every check before the list changes, so a raise leaves fields and lengths as they were. The
// new field starts at the old data length. For example, with 6 data bytes and a new field of 4,
// the offset is 6, the data length becomes 10 and the aligned length 12, or 10 in layout version
// 1.
TqvFieldDescriptor* TqvFieldsDescriptor::AddField(std::u16string_view aName, std::u16string_view aDesc,
                                                  TqvFieldType aType, int32_t aUnits, int32_t aDecPl, bool aRequired,
                                                  const TqvFieldDescriptorClass* aClass)
{
  CheckNotReadOnly();
  if (qvCheckIdentifier(aName, qvErrInvalidFieldName, false, true) != 0)
    RaiseItemError(qvErrInvalidFieldName);
  if (IndexOfField(aName) >= 0)
    RaiseItemError(qvErrNameNotUnique, u"Duplicated field name: %s", {aName});
  // Fetched before the field is created because the lookup can raise; after push_back a raise
  // would leave the lengths behind the field list.
  const int32_t layoutVersion = LayoutVersion();
  const TqvFieldDescriptorClass& cls = aClass ? *aClass : TqvFieldDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  // The smart pointer owns the field from here on, so the size check below can raise without
  // leaking it.
  TqvItemPtr<TqvFieldDescriptor> field(cls.Create(this, aName, aDesc, aType, aUnits, aDecPl, aRequired));
  const int64_t dataLength = int64_t{fDataLength} + field->GetLength();
  // The new field is not in the list yet, hence the count plus one: it may be the field that opens
  // another bitmap word.
  if (RoundUp4(dataLength) + BitmapBytes(GetFieldCount() + 1) > INT32_MAX)
    RaiseItemError(qvErrRecordTooBig);
  // The count before push_back is the position the field is about to take.
  field->SetNumber(GetFieldCount());
  field->SetOffset(fDataLength);
  fFields.push_back(std::move(field));
  fDataLength = static_cast<int32_t>(dataLength);
  fAlignedDataLength = layoutVersion == 1 ? fDataLength : static_cast<int32_t>(RoundUp4(fDataLength));
  return fFields.back().get();
}

// Closes the gap by renumbering and moving every later field. With lengths 4, 2 and 8 at offsets
// 0, 4 and 6, removing field 1 gives the last field number 1 and offset 4, and a data length of
// 12. Buffers filled under the old layout no longer fit afterwards.
void TqvFieldsDescriptor::RemoveField(int32_t aIndex)
{
  CheckNotReadOnly();
  if (aIndex < 0 || aIndex >= GetFieldCount())
    return;
  const int32_t layoutVersion = LayoutVersion();
  // Comes before any change, so an item that refuses by raising leaves the descriptor intact.
  NotifyFieldNumberChange(true, aIndex, -1);
  // Keeps the removed field alive until the method ends; its offset is still needed below as the
  // start for the fields that move down.
  TqvItemPtr<TqvFieldDescriptor> removed = std::move(fFields[static_cast<size_t>(aIndex)]);
  fFields.erase(fFields.begin() + aIndex);
  if (aIndex < GetFieldCount())
    NotifyFieldNumberChange(false, aIndex, -1);
  int32_t offset = removed->GetOffset();
  for (int32_t i = aIndex; i < GetFieldCount(); ++i) {
    TqvFieldDescriptor* field = fFields[static_cast<size_t>(i)].get();
    field->SetNumber(i);
    field->SetOffset(offset);
    offset += field->GetLength();
  }
  fDataLength = offset;
  fAlignedDataLength = layoutVersion == 1 ? fDataLength : static_cast<int32_t>(RoundUp4(fDataLength));
}

// The registered items stay registered, whatever aNotify is. ReadEntries passes false to empty the
// list without any notices before it loads new fields.
void TqvFieldsDescriptor::Clear(bool aNotify)
{
  CheckNotReadOnly();
  // Remembered because the second round of notices runs after the list is empty and must still
  // cover the same numbers.
  const int32_t count = GetFieldCount();
  // Announced first, so that a refusal leaves everything as it was.
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      NotifyFieldNumberChange(true, i, -1);
  fValidations.reset();
  fDataLength = 0;
  fAlignedDataLength = 0;
  FreeFields();
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      NotifyFieldNumberChange(false, i, -1);
}

// Needed when type attributes may have changed a field's length. The first pass normalises and
// adds up, the second assigns offsets. If the total is too big, the raise comes before any offset
// or stored length changes, though the fields have been normalised by then.
void TqvFieldsDescriptor::RecalcOffsets()
{
  CheckNotReadOnly();
  int64_t sum = 0;
  for (auto& field : fFields) {
    field->ApplyTypeAttributes();
    sum += field->GetLength();
  }
  if (RoundUp4(sum) + BitmapBytes(GetFieldCount()) > INT32_MAX)
    RaiseItemError(qvErrRecordTooBig);
  // An int32 is enough here, since the check above has bounded the total.
  int32_t offset = 0;
  for (auto& field : fFields) {
    field->SetOffset(offset);
    offset += field->GetLength();
  }
  fDataLength = offset;
  fAlignedDataLength = static_cast<int32_t>(RoundUp4(offset));
}

void TqvFieldsDescriptor::AlignRecordLength()
{
  CheckNotReadOnly();
  fAlignedDataLength = static_cast<int32_t>(RoundUp4(fDataLength));
}

// Replaces existing validations: the old object is destroyed first, so pointers from an earlier
// GetValidations or AddValidations call go stale. The returned object stays owned by this
// descriptor.
TqvFieldsValidationsDescriptor* TqvFieldsDescriptor::AddValidations(const TqvFieldValidationsDescriptorClass* aClass)
{
  CheckNotReadOnly();
  fValidations.reset();
  const TqvFieldValidationsDescriptorClass& cls = aClass ? *aClass : TqvFieldsValidationsDescriptor::ClassInfo;
  // The static_cast below is valid only for classes derived from TqvFieldsValidationsDescriptor,
  // so another class stops here.
  if (!cls.Create || !cls.InheritsFrom(TqvFieldsValidationsDescriptor::ClassInfo))
    platform::AssertionFailure();
  fValidations.reset(static_cast<TqvFieldsValidationsDescriptor*>(cls.Create(this)));
  return fValidations.get();
}

void TqvFieldsDescriptor::RemoveValidations()
{
  CheckNotReadOnly();
  fValidations.reset();
}

void TqvFieldsDescriptor::RegisterFieldChangeNotify(TqvDictionaryItem& aItem)
{
  if (auto* fields = aItem.FindRelated<TqvFieldsDescriptor>())
    fields->AddFieldChangeNotify(&aItem);
}

void TqvFieldsDescriptor::UnregisterFieldChangeNotify(TqvDictionaryItem& aItem)
{
  if (auto* fields = aItem.FindRelated<TqvFieldsDescriptor>())
    fields->RemoveFieldChangeNotify(&aItem);
}

// The list is created with the first registration and dropped with the last removal, so a
// descriptor nobody watches carries only a null pointer.
void TqvFieldsDescriptor::AddFieldChangeNotify(TqvDictionaryItem* aItem)
{
  if (!fNotifyList)
    fNotifyList = std::make_unique<TqvSortedList>();
  fNotifyList->Add(aItem);
}

void TqvFieldsDescriptor::RemoveFieldChangeNotify(TqvDictionaryItem* aItem)
{
  if (!fNotifyList)
    return;
  fNotifyList->Remove(aItem);
  if (fNotifyList->Count() == 0)
    fNotifyList.reset();
}

void TqvFieldsDescriptor::NotifyFieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  // The list pointer and count are tested again on every pass because a notified item may
  // unregister itself, and removing the last entry deletes the list.
  for (int32_t i = 0; fNotifyList && i < fNotifyList->Count(); ++i)
    static_cast<TqvDictionaryItem*>(fNotifyList->Get(i))->FieldNumberChange(aBefore, aOld, aNew);
}

// Compares without regard to case and returns the first match. AddField uses it to keep names
// unique, and SetRecordFieldValueByName passes its -1 on as an index.
int32_t TqvFieldsDescriptor::IndexOfField(std::u16string_view aName) const
{
  for (size_t i = 0; i < fFields.size(); ++i)
    if (platform::SameText(fFields[i]->GetName(), aName))
      return static_cast<int32_t>(i);
  return -1;
}

// The objects are plain pointers to fields owned here; they dangle once a field is removed or the
// descriptor is cleared.
void TqvFieldsDescriptor::GetFieldNames(platform::TStringList& aList) const
{
  aList.Clear();
  for (auto& field : fFields)
    aList.AddObject(field->GetName(), field.get());
}

// Leaves aIndex untouched when there is no such field, so test the result first. The first match
// is enough, since CheckValid rejects a second auto-increment field.
bool TqvFieldsDescriptor::FindAutoIncField(int32_t& aIndex) const
{
  for (size_t i = 0; i < fFields.size(); ++i) {
    if (fFields[i]->GetType() == qvtAutoInc) {
      aIndex = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

bool TqvFieldsDescriptor::FindRecRevField(int32_t& aIndex) const
{
  for (size_t i = 0; i < fFields.size(); ++i) {
    if (fFields[i]->GetType() == qvtRecRev) {
      aIndex = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

// Without a list the search stops at the first BLOB field; with one it runs to the end to collect
// every position.
bool TqvFieldsDescriptor::GetBlobFields(std::vector<int32_t>* aList) const
{
  if (aList)
    aList->clear();
  bool found = false;
  for (size_t i = 0; i < fFields.size(); ++i) {
    if (IsBlobFieldType(fFields[i]->GetType())) {
      if (!aList)
        return true;
      aList->push_back(static_cast<int32_t>(i));
      found = true;
    }
  }
  return found;
}

// Use aBlobList only when the result is true: a mismatch halfway leaves the positions found so
// far, and a differing field count returns before the list is cleared.
bool TqvFieldsDescriptor::IsRecordCompatible(const TqvFieldsDescriptor* aOther, std::vector<int32_t>* aBlobList) const
{
  if (!aOther || aOther->GetFieldCount() != GetFieldCount())
    return false;
  if (aBlobList)
    aBlobList->clear();
  if (fFields.empty())
    return false;
  for (size_t i = 0; i < fFields.size(); ++i) {
    TqvFieldDescriptor* mine = fFields[i].get();
    TqvFieldDescriptor* theirs = aOther->fFields[i].get();
    if (mine->GetLength() != theirs->GetLength() || !qvInterchangeable(mine->GetType(), theirs->GetType()))
      return false;
    if (aBlobList && IsBlobFieldType(mine->GetType()))
      aBlobList->push_back(static_cast<int32_t>(i));
  }
  return true;
}

// Tests the lengths again before a buffer size is derived from them. In layout version 1 the
// bitmap directly follows the data, yet the size still counts the rounded length: one field of 5
// bytes has its bitmap at offset 5 and a record length of 8 + 4 = 12, not 9.
int32_t TqvFieldsDescriptor::ComputeRecordLength() const
{
  if (!StoredLengthsAgree(fDataLength, fAlignedDataLength))
    RaiseItemError(qvErrInvalidRecStruct);
  const int64_t bitmap = BitmapBytes(GetFieldCount());
  if (LayoutVersion() == 1)
    return static_cast<int32_t>(RoundUp4(fDataLength) + bitmap);
  return static_cast<int32_t>(fAlignedDataLength + bitmap);
}

int32_t TqvFieldsDescriptor::GetRecordLength() const
{
  return CacheActive() ? fCachedRecordLength : ComputeRecordLength();
}

void TqvFieldsDescriptor::ActivateCache()
{
  // Computed before the base class is called, so that GetRecordLength finds a filled value once
  // CacheActive is true, and a raise here skips the activation.
  if (!CacheActive())
    fCachedRecordLength = ComputeRecordLength();
  TqvDictionaryItem::ActivateCache();
}

// ---------------------------------------------------------------------------
// Record buffer

void TqvFieldsDescriptor::InitRecord(uint8_t* aRecord) const
{
  if (!aRecord || fFields.empty())
    return;
  std::memset(aRecord, 0, static_cast<size_t>(GetRecordLength()));
  // Sets whole bytes: 10 fields give two bytes of 0xFF, so bits 10 to 15 are set although no field
  // uses them, and the last two bytes of the word stay zero. Compare bitmaps field by field rather
  // than as raw words.
  std::memset(aRecord + fAlignedDataLength, 0xFF, static_cast<size_t>((GetFieldCount() + 7) / 8));
}

bool TqvFieldsDescriptor::IsRecordFieldNull(int32_t aIndex, const uint8_t* aRecord) const
{
  CheckIndex(aIndex);
  return !aRecord || NullBit(aRecord + fAlignedDataLength, aIndex);
}

// Clearing the flag alone exposes whatever bytes the field holds, which are zeros after InitRecord
// or an earlier NULL. Callers that clear it write the value next, as SetRecordFieldValue does.
void TqvFieldsDescriptor::SetRecordFieldNull(int32_t aIndex, uint8_t* aRecord, bool aNull) const
{
  CheckIndex(aIndex);
  platform::Assert(aRecord != nullptr);
  SetNullBit(aRecord + fAlignedDataLength, aIndex, aNull);
  if (aNull) {
    const TqvFieldDescriptor* field = fFields[static_cast<size_t>(aIndex)].get();
    std::memset(aRecord + field->GetOffset(), 0, static_cast<size_t>(field->GetLength()));
  }
}

// Answers a bad number with nullptr instead of raising, so callers that want the index error must
// call CheckIndex first, as GetRecordFieldValue does.
uint8_t* TqvFieldsDescriptor::GetRecordFieldPtr(int32_t aIndex, uint8_t* aRecord) const
{
  if (!aRecord || aIndex < 0 || aIndex >= GetFieldCount() || NullBit(aRecord + fAlignedDataLength, aIndex))
    return nullptr;
  return aRecord + fFields[static_cast<size_t>(aIndex)]->GetOffset();
}

const uint8_t* TqvFieldsDescriptor::GetRecordFieldPtr(int32_t aIndex, const uint8_t* aRecord) const
{
  // The cast only lets both overloads share one body; that body does not write to the record, and
  // the result becomes const again on return.
  return GetRecordFieldPtr(aIndex, const_cast<uint8_t*>(aRecord));
}

// aDest must have room for the field's full length. It is left unchanged for a NULL field, and
// passing nullptr asks for the flag alone.
void TqvFieldsDescriptor::GetRecordFieldData(int32_t aIndex, const uint8_t* aRecord, void* aDest,
                                             bool& aIsNull) const
{
  CheckIndex(aIndex);
  aIsNull = !aRecord || NullBit(aRecord + fAlignedDataLength, aIndex);
  if (!aIsNull && aDest) {
    const TqvFieldDescriptor* field = fFields[static_cast<size_t>(aIndex)].get();
    std::memcpy(aDest, aRecord + field->GetOffset(), static_cast<size_t>(field->GetLength()));
  }
}

// Reads the field's full length from aSource, which must hold that many bytes and must not overlap
// the field, as memcpy requires.
void TqvFieldsDescriptor::SetRecordFieldData(int32_t aIndex, uint8_t* aRecord, const void* aSource) const
{
  CheckIndex(aIndex);
  platform::Assert(aRecord != nullptr);
  if (!aSource) {
    SetRecordFieldNull(aIndex, aRecord, true);
    return;
  }
  const TqvFieldDescriptor* field = fFields[static_cast<size_t>(aIndex)].get();
  SetNullBit(aRecord + fAlignedDataLength, aIndex, false);
  std::memcpy(aRecord + field->GetOffset(), aSource, static_cast<size_t>(field->GetLength()));
}

// For a valid number the type and length are filled in even when the field is NULL and aData comes
// back as nullptr.
bool TqvFieldsDescriptor::GetRecordFieldBuffer(int32_t aIndex, const uint8_t* aRecord, const uint8_t*& aData,
                                               uint16_t& aLength, TqvFieldType& aType) const
{
  if (aIndex < 0 || aIndex >= GetFieldCount())
    return false;
  const TqvFieldDescriptor* field = fFields[static_cast<size_t>(aIndex)].get();
  aType = field->GetType();
  aLength = static_cast<uint16_t>(field->GetLength());
  aData = GetRecordFieldPtr(aIndex, aRecord);
  return aData != nullptr;
}

void TqvFieldsDescriptor::GetRecordFieldValue(const uint8_t* aRecord, int32_t aIndex, platform::Variant& aValue)
{
  CheckIndex(aIndex);
  // A NULL field reaches BufferToVariant as a nullptr buffer, so each field class has to handle
  // that pointer.
  fFields[static_cast<size_t>(aIndex)]->BufferToVariant(GetRecordFieldPtr(aIndex, aRecord), aValue);
}

void TqvFieldsDescriptor::SetRecordFieldValue(uint8_t* aRecord, int32_t aIndex, const platform::Variant& aValue)
{
  if (aValue.IsNull() || aValue.IsEmpty()) {
    SetRecordFieldNull(aIndex, aRecord, true);
    return;
  }
  // This call also checks the index and the record pointer, which the direct subscript and the
  // pointer arithmetic below depend on.
  SetRecordFieldNull(aIndex, aRecord, false);
  TqvFieldDescriptor* field = fFields[static_cast<size_t>(aIndex)].get();
  field->VariantToBuffer(aRecord + field->GetOffset(), aValue);
}

void TqvFieldsDescriptor::SetRecordFieldValueByName(uint8_t* aRecord, std::u16string_view aName,
                                                    const platform::Variant& aValue)
{
  // An unknown name gives -1, which the index check in SetRecordFieldNull turns into the "Index
  // out of bounds" error.
  SetRecordFieldValue(aRecord, IndexOfField(aName), aValue);
}

// Unlike GetRecordFieldPtr, it returns the field's address for a NULL field too, so callers must
// look at aIsNull before using aData. Only a nullptr record gives a nullptr address.
bool TqvFieldsDescriptor::GetRecordFieldRaw(int32_t aIndex, uint16_t& aCodePage, const uint8_t*& aData,
                                            bool& aIsNull, uint16_t& aUnits, uint16_t& aType,
                                            const uint8_t* aRecord)
{
  if (aIndex < 0 || aIndex >= GetFieldCount())
    return false;
  TqvFieldDescriptor* field = fFields[static_cast<size_t>(aIndex)].get();
  aIsNull = !aRecord || NullBit(aRecord + fAlignedDataLength, aIndex);
  aType = field->GetType();
  aUnits = static_cast<uint16_t>(field->GetUnits());
  aData = aRecord ? aRecord + field->GetOffset() : nullptr;
  aCodePage = field->GetStorageCodePage();
  // A short string stores its length in its first byte. With the bytes 3, 'a', 'b', 'c', aUnits
  // becomes 3 instead of the declared size and aData moves on to the 'a'.
  if (aData && field->GetType() == qvtShortString) {
    aUnits = aData[0];
    ++aData;
  }
  return true;
}

// Goes through GetField, so a bad number raises here, whereas GetRecordFieldRaw returns false.
IqvFieldInfo* TqvFieldsDescriptor::GetFieldInfo(int32_t aIndex)
{
  return GetField(aIndex);
}

// ---------------------------------------------------------------------------
// Validation, equality, stream

void TqvFieldsDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  if (fFields.empty())
    RaiseItemError(qvErrInvalidRecStruct, u"FieldsDescriptor requires a minimum of one field");
  int64_t sum = 0;
  bool autoInc = false;
  bool recRev = false;
  for (size_t i = 0; i < fFields.size(); ++i) {
    TqvFieldDescriptor* field = fFields[i].get();
    const int32_t number = static_cast<int32_t>(i);
    if (field->GetOffset() != sum)
      RaiseItemError(qvErrInvalidRecStruct, u"fdOffset is wrong for field %d (%s). Expected %d found %d.",
                     {number, field->GetName(), sum, field->GetOffset()});
    // Looks only at earlier fields, so each pair of names is compared once; the cost grows with
    // the square of the field count.
    for (size_t j = 0; j < i; ++j)
      if (platform::SameText(fFields[j]->GetName(), field->GetName()))
        RaiseItemError(qvErrNameNotUnique, u"Duplicated field name: %s", {field->GetName()});
    // Set before the field checks itself, so that its own CheckValid already sees the right
    // number.
    field->SetNumber(number);
    field->CheckValid();
    if (field->GetType() == qvtAutoInc) {
      if (autoInc)
        RaiseItemError(qvErrDuplicateAutoInc);
      autoInc = true;
    } else if (field->GetType() == qvtRecRev) {
      if (recRev)
        RaiseItemError(qvErrDuplicateRecRev);
      recRev = true;
    }
    sum += field->GetLength();
  }
  // The record layout rests on the stored lengths: they must be the ones
  // the fields give.
  if (!StoredLengthsAgree(fDataLength, fAlignedDataLength))
    RaiseItemError(qvErrInvalidRecStruct);
  if (fValidations)
    fValidations->CheckValid();
}

// Field order matters, as fields are compared position by position. The base comparison must come
// first: the cast below relies on it having turned down a nullptr or an item of another class.
bool TqvFieldsDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvFieldsDescriptor*>(aOther);
  if (other->fFields.size() != fFields.size() || other->fDataLength != fDataLength ||
      other->fAlignedDataLength != fAlignedDataLength || !ItemsEqual(fValidations.get(), other->fValidations.get()))
    return false;
  for (size_t i = 0; i < fFields.size(); ++i)
    if (!other->fFields[i]->IsEqual(fFields[i].get()))
      return false;
  return true;
}

// The order of these writes is the stream format and must match the reads in ReadEntries one for
// one. The class name leads because the reader needs it to create the field before the field can
// read its own body.
void TqvFieldsDescriptor::WriteEntries(TWriter& aWriter, int32_t aVersion)
{
  aWriter.WriteInteger(GetFieldCount());
  for (auto& field : fFields) {
    aWriter.WriteAsciiString(field->ClassType().Name);
    aWriter.WriteString(field->GetName());
    aWriter.WriteString(field->GetDescription());
    aWriter.WriteString(qvFieldTypeToIdentifier(field->GetType()));
    aWriter.WriteInteger(field->GetUnits());
    aWriter.WriteInteger(field->GetDecPl());
    aWriter.WriteBoolean(field->GetRequired());
    field->WriteToStream(aWriter, aVersion);
  }
}

// Adds fields directly instead of through AddField, so names are not tested for duplicates here;
// CheckValid does that. The data lengths stay 0 until SetStoredLengths runs, and the record
// methods cannot be used before then.
void TqvFieldsDescriptor::ReadEntries(TReader& aReader)
{
  Clear(false);
  const int32_t count = ReadCount(aReader);
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = FindClassOrRaise(TqvFieldDescriptor::ClassInfo, aReader.ReadString(), u"FieldDescriptor");
    const std::u16string name = aReader.ReadString();
    const std::u16string description = aReader.ReadString();
    TqvFieldType type;
    // A type identifier that names no field type is a damaged stream.
    if (!qvFieldTypeFromIdentifier(aReader.ReadString(), type))
      RaiseItemError(qvErrIncompatibleStream);
    const int32_t units = aReader.ReadInteger();
    const int32_t decPl = aReader.ReadInteger();
    const bool required = aReader.ReadBoolean();
    if (!cls.Create)
      platform::AssertionFailure();
    TqvItemPtr<TqvFieldDescriptor> field(cls.Create(this, name, description, type, units, decPl, required));
    field->SetNumber(i);
    fFields.push_back(std::move(field));
    // The field is already in the list, and so owned by it, when it reads its body; a raise there
    // leaves it in a partly loaded descriptor.
    fFields.back()->ReadFromStream(aReader);
  }
}

void TqvFieldsDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  // The body version, tested by ReadVersion on loading; it is separate from aVersion, the version
  // of the dictionary stream.
  aWriter.WriteInteger(2);
  WriteEntries(aWriter, aVersion);
  aWriter.WriteInteger(fDataLength);
  aWriter.WriteInteger(fAlignedDataLength);
  aWriter.WriteBoolean(fValidations != nullptr);
  if (fValidations) {
    aWriter.WriteAsciiString(fValidations->ClassType().Name);
    fValidations->WriteToStream(aWriter, aVersion);
  }
}

void TqvFieldsDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  ReadEntries(aReader);
  const int32_t dataLength = aReader.ReadInteger();
  const int32_t alignedDataLength = aReader.ReadInteger();
  // Has to follow ReadEntries, because the two numbers are compared with the fields just loaded.
  SetStoredLengths(dataLength, alignedDataLength);
  // A version 1 body ends after the lengths. The version is tested first so that no Boolean is
  // read from it, which would consume the data that follows.
  if (version >= 2 && aReader.ReadBoolean()) {
    const auto& cls = FindClassOrRaise(TqvFieldValidationsDescriptor::ClassInfo, aReader.ReadString(),
                                       u"ValidationsDescriptor");
    // Tested here as well as in AddValidations so that a wrong class name in the stream is
    // reported as an incompatible stream and not as an assertion failure.
    if (!cls.InheritsFrom(TqvFieldsValidationsDescriptor::ClassInfo))
      RaiseItemError(qvErrIncompatibleStream);
    AddValidations(&cls)->ReadFromStream(aReader);
  }
}

}  // namespace quill
