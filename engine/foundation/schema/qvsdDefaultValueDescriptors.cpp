/*
 * Implements the default-value descriptors a field can own: shared settings in the base class, a
 * constant kept as raw bytes in the field's storage format, and classes whose only own content is
 * the set of field types they refuse. Construction finds the owning field, and the constant class
 * then records the attributes its buffer depends on. Reading or setting the constant as a variant,
 * and writing it to a stream, first bring that buffer in line with the field. Streams hold the
 * base part before the constant's bytes, and reading follows the same order.
 */
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"

#include <algorithm>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "platform/Filer.h"
#include "platform/Variants.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

// The base passes no factory, so it cannot be created through its class record; the descendants
// below each pass one.
QV_IMPLEMENT_ITEM_CLASS(TqvBaseDefaultValueDescriptor, TqvDictionaryItem, TqvDefaultValueDescriptorClass,
                        EqvBaseDefaultValueDescriptorException, nullptr,
                        &TqvBaseDefaultValueDescriptor::UnsupportedFieldTypes)
QV_IMPLEMENT_ITEM_CLASS(TqvConstDefaultValueDescriptor, TqvBaseDefaultValueDescriptor, TqvDefaultValueDescriptorClass,
                        EqvConstDefaultValueDescriptorException,
                        &qvDefaultValueDescriptorFactory<TqvConstDefaultValueDescriptor>,
                        &TqvConstDefaultValueDescriptor::UnsupportedFieldTypes)
QV_IMPLEMENT_ITEM_CLASS(TqvCurrentDateTimeDefaultValueDescriptor, TqvBaseDefaultValueDescriptor,
                        TqvDefaultValueDescriptorClass, EqvBaseDefaultValueDescriptorException,
                        &qvDefaultValueDescriptorFactory<TqvCurrentDateTimeDefaultValueDescriptor>,
                        &TqvCurrentDateTimeDefaultValueDescriptor::UnsupportedFieldTypes)
QV_IMPLEMENT_ITEM_CLASS(TqvCurrentUserDefaultValueDescriptor, TqvBaseDefaultValueDescriptor,
                        TqvDefaultValueDescriptorClass, EqvBaseDefaultValueDescriptorException,
                        &qvDefaultValueDescriptorFactory<TqvCurrentUserDefaultValueDescriptor>,
                        &TqvCurrentUserDefaultValueDescriptor::UnsupportedFieldTypes)
QV_IMPLEMENT_ITEM_CLASS(TqvAutoGuidDefaultValueDescriptor, TqvBaseDefaultValueDescriptor,
                        TqvDefaultValueDescriptorClass, EqvBaseDefaultValueDescriptorException,
                        &qvDefaultValueDescriptorFactory<TqvAutoGuidDefaultValueDescriptor>,
                        &TqvAutoGuidDefaultValueDescriptor::UnsupportedFieldTypes)
QV_IMPLEMENT_ITEM_CLASS(TqvEmptyDefaultValueDescriptor, TqvBaseDefaultValueDescriptor, TqvDefaultValueDescriptorClass,
                        EqvBaseDefaultValueDescriptorException,
                        &qvDefaultValueDescriptorFactory<TqvEmptyDefaultValueDescriptor>,
                        &TqvEmptyDefaultValueDescriptor::UnsupportedFieldTypes)

namespace {

// Null until a list is stored through the address that GetRegistry returns.
platform::TStringList* gDefaultValueDescriptorRegistry = nullptr;

// One bit per type: a count of 3 would give (1 << 3) - 1 = 7. Three classes below subtract the
// types they accept from this set, so a newly added type is refused by them until it is listed.
constexpr TqvFieldTypeSet kAllFieldTypes = (TqvFieldTypeSet{1} << qvFieldTypeCount) - 1;

}  // namespace

// ---------------------------------------------------------------------------
// TqvBaseDefaultValueDescriptor

TqvBaseDefaultValueDescriptor::TqvBaseDefaultValueDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

void TqvBaseDefaultValueDescriptor::AfterConstruction()
{
  TqvDictionaryItem::AfterConstruction();
  // fField is null before this line, and the rest of the code uses it unchecked; the lookup raises
  // rather than leave it null.
  fField = GetRelatedAs(&TqvDictionaryItem::AsField, "TqvFieldDescriptor");
  // Only BLOB types are tested here. A descriptor whose class refuses the field's type for another
  // reason can exist until CheckValid runs.
  if (qvBlobFieldTypes & qvFieldTypeBit(fField->GetType()))
    RaiseUnsupportedType();
}

platform::TStringList** TqvBaseDefaultValueDescriptor::GetRegistry()
{
  return &gDefaultValueDescriptorRegistry;
}

void TqvBaseDefaultValueDescriptor::RaiseUnsupportedType() const
{
  // ClassType() is the object's actual class, so the message names the descendant although the
  // method belongs to the base.
  RaiseItemError(qvErrInvalidFieldDesc, u"\"%s\" is not supported for field type \"%s\"",
                 {ClassType().Name, qvFieldTypeToIdentifier(fField->GetType())});
}

void TqvBaseDefaultValueDescriptor::SetApplyAt(TqvApplyAtSet aApplyAt)
{
  CheckNotReadOnly();
  // Bits other than the two sides are dropped: 7 is stored as 3, and 4 as 0, which is neither
  // side.
  fApplyAt = aApplyAt & (qvApplyAtServer | qvApplyAtClient);
}

void TqvBaseDefaultValueDescriptor::SetApplyOnInsert(bool aValue)
{
  CheckNotReadOnly();
  fApplyOnInsert = aValue;
}

void TqvBaseDefaultValueDescriptor::SetApplyOnModify(bool aValue)
{
  CheckNotReadOnly();
  fApplyOnModify = aValue;
}

void TqvBaseDefaultValueDescriptor::SetOverwriteNonNull(bool aValue)
{
  CheckNotReadOnly();
  fOverwriteNonNull = aValue;
}

void TqvBaseDefaultValueDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  // Going through the class record picks the actual class's set; calling the static method
  // directly would test the base's BLOB types only.
  auto& cls = static_cast<const TqvDefaultValueDescriptorClass&>(ClassType());
  if (cls.UnsupportedFieldTypes() & qvFieldTypeBit(fField->GetType()))
    RaiseUnsupportedType();
}

bool TqvBaseDefaultValueDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  // The inherited comparison has established that both have exactly the same class, which makes
  // the cast valid.
  auto* other = static_cast<const TqvBaseDefaultValueDescriptor*>(aOther);
  return fApplyAt == other->fApplyAt && fApplyOnInsert == other->fApplyOnInsert &&
         fApplyOnModify == other->fApplyOnModify && fOverwriteNonNull == other->fOverwriteNonNull;
}

void TqvBaseDefaultValueDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  if (aVersion < qvDictDescriptorThreshold) {
    // These values must match the ones ReadFromStream assumes when it finds no block. The item
    // part is already written when the refusal comes, so the output is then incomplete.
    if (!fApplyOnInsert || fApplyOnModify || fOverwriteNonNull || fApplyAt != (qvApplyAtServer | qvApplyAtClient))
      RaiseItemError(qvErrIncompatibleVersion);
    return;
  }
  aWriter.WriteIdent(u"BDVD");
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(fApplyOnInsert);
  aWriter.WriteBoolean(fApplyOnModify);
  aWriter.WriteBoolean(fOverwriteNonNull);
  // The set travels as two booleans, server before client: a value of 2 becomes false, true.
  aWriter.WriteBoolean((fApplyAt & qvApplyAtServer) != 0);
  aWriter.WriteBoolean((fApplyAt & qvApplyAtClient) != 0);
}

void TqvBaseDefaultValueDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  CheckNotReadOnly();
  // The reset matters when an existing object is read into again, as Assign does: without it a
  // stream lacking the block would leave the old settings in place.
  fApplyAt = qvApplyAtServer | qvApplyAtClient;
  fApplyOnInsert = true;
  fApplyOnModify = false;
  fOverwriteNonNull = false;
  // NextValue only looks ahead, so whatever follows stays unread; for a constant in an old stream
  // that is its integer version.
  if (aReader.NextValue() != platform::vaIdent)
    return;
  // Only "BDVD" stands here; another identifier is a damaged stream.
  ReadExpectedIdent(aReader, u"BDVD");
  ReadVersion(aReader, 1, 1);
  fApplyOnInsert = aReader.ReadBoolean();
  fApplyOnModify = aReader.ReadBoolean();
  fOverwriteNonNull = aReader.ReadBoolean();
  fApplyAt = 0;
  if (aReader.ReadBoolean())
    fApplyAt |= qvApplyAtServer;
  if (aReader.ReadBoolean())
    fApplyAt |= qvApplyAtClient;
}

// ---------------------------------------------------------------------------
// TqvConstDefaultValueDescriptor

TqvConstDefaultValueDescriptor::TqvConstDefaultValueDescriptor(TOwner* aOwner)
    : TqvBaseDefaultValueDescriptor(aOwner)
{
}

void TqvConstDefaultValueDescriptor::AfterConstruction()
{
  TqvBaseDefaultValueDescriptor::AfterConstruction();
  // Needs the field found by the base call above, and sets fLength, which sizes the buffer.
  RecordFieldAttributes();
  fValue.assign(static_cast<size_t>(fLength), 0);
}

void TqvConstDefaultValueDescriptor::RecordFieldAttributes()
{
  // SyncWithField compares the same five attributes, so both must change together. fValue is not
  // touched and keeps the old layout until the caller resizes it.
  TqvFieldDescriptor* field = GetField();
  fFieldType = field->GetType();
  fCodePage = field->GetStorageCodePage();
  fUnits = field->GetUnits();
  fDecPl = field->GetDecPl();
  fLength = field->GetLength();
}

void TqvConstDefaultValueDescriptor::SyncWithField(bool aConvert)
{
  TqvFieldDescriptor* field = GetField();
  if (fFieldType == field->GetType() && fCodePage == field->GetStorageCodePage() && fUnits == field->GetUnits() &&
      fDecPl == field->GetDecPl() && fLength == field->GetLength())
    return;
  // The old bytes can be decoded only with the attributes they were made for, so both are saved
  // before RecordFieldAttributes overwrites those.
  TqvDynByteArray old;
  old.swap(fValue);
  const TqvFieldType oldType = fFieldType;
  const uint16_t oldCodePage = fCodePage;
  const int32_t oldUnits = fUnits;
  const int32_t oldDecPl = fDecPl;
  const int32_t oldLength = fLength;
  RecordFieldAttributes();
  fValue.assign(static_cast<size_t>(std::max(fLength, 0)), 0);
  if (!aConvert)
    return;
  try {
    // The value passes through a variant, decoded by the old attributes and encoded by the field's
    // current ones: a two-byte 7 becomes the variant 7, then a four-byte 7.
    platform::Variant value;
    VariantFromNative(oldType, oldCodePage, oldUnits, value, oldLength, old.data(), oldDecPl);
    field->VariantToBuffer(fValue.data(), value);
  } catch (const std::exception&) {
    // A failed conversion may have filled part of the buffer. The new attributes stay recorded, so
    // a second call returns early and the zeros then count as the value.
    std::fill(fValue.begin(), fValue.end(), uint8_t{0});
    RaiseItemError(qvErrInvalidFieldXForm);
  }
}

void TqvConstDefaultValueDescriptor::GetAsVariant(platform::Variant& aValue)
{
  // This getter can therefore rewrite the stored value or raise.
  SyncWithField(true);
  GetField()->BufferToVariant(fValue.data(), aValue);
}

void TqvConstDefaultValueDescriptor::SetAsVariant(const platform::Variant& aValue)
{
  CheckNotReadOnly();
  // Only size and layout matter here, as the value is about to be replaced; converting the old one
  // could raise for nothing.
  SyncWithField(false);
  GetField()->VariantToBuffer(fValue.data(), aValue);
}

bool TqvConstDefaultValueDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvBaseDefaultValueDescriptor::IsEqual(aOther))
    return false;
  // Compares the bytes as they stand, without a sync, so the same value stored in two different
  // formats is unequal.
  return fValue == static_cast<const TqvConstDefaultValueDescriptor*>(aOther)->fValue;
}

void TqvConstDefaultValueDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseDefaultValueDescriptor::WriteToStream(aWriter, aVersion);
  // Must precede the raw bytes, so that their number is the field's current length.
  SyncWithField(true);
  aWriter.WriteInteger(1);
  if (!fValue.empty())
    aWriter.Write(fValue.data(), static_cast<int32_t>(fValue.size()));
}

void TqvConstDefaultValueDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseDefaultValueDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // The stream carries no count: the number of bytes is the size fValue already has, so this field
  // must have the same length as the one the value was written for.
  CheckBytesLeft(aReader, static_cast<int64_t>(fValue.size()));
  if (!fValue.empty())
    aReader.Read(fValue.data(), static_cast<int32_t>(fValue.size()));
}

// ---------------------------------------------------------------------------
// The classes that carry no data

TqvFieldTypeSet TqvCurrentDateTimeDefaultValueDescriptor::UnsupportedFieldTypes()
{
  return kAllFieldTypes & ~(qvFieldTypeBit(qvtDate) | qvFieldTypeBit(qvtTime) | qvFieldTypeBit(qvtDateTime));
}

TqvFieldTypeSet TqvCurrentUserDefaultValueDescriptor::UnsupportedFieldTypes()
{
  return kAllFieldTypes &
         ~(qvFieldTypeBit(qvtShortString) | qvFieldTypeBit(qvtNullString) | qvFieldTypeBit(qvtWideString));
}

TqvFieldTypeSet TqvAutoGuidDefaultValueDescriptor::UnsupportedFieldTypes()
{
  return kAllFieldTypes & ~qvFieldTypeBit(qvtGuid);
}

TqvFieldTypeSet TqvEmptyDefaultValueDescriptor::UnsupportedFieldTypes()
{
  // Lists the refused types directly, so a type added later is accepted, in contrast to the three
  // classes above.
  return qvFieldTypeBit(qvtDate) | qvFieldTypeBit(qvtTime) | qvFieldTypeBit(qvtDateTime) |
         qvFieldTypeBit(qvtInterval) | qvFieldTypeBit(qvtBlob) | qvFieldTypeBit(qvtBlobMemo) |
         qvFieldTypeBit(qvtBlobGraphic);
}

}  // namespace quill
