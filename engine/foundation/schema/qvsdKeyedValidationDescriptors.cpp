// The validations that carry a key field: the lookup-bound minimum and
// maximum and the no-change rule. Apart from the other validations because
// they reach into the key and field descriptors the plain rules never need.
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "platform/Filer.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

// Both classes name TqvBaseFieldValidationDescriptor as parent, because the keyed class between
// them gets no class record here. The UnsupportedFieldTypes function handed over last is what the
// shared CheckValid calls through the class record.
QV_IMPLEMENT_ITEM_CLASS(TqvMinMaxValidationDescriptor, TqvBaseFieldValidationDescriptor,
                        TqvFieldValidationDescriptorClass, EqvMinMaxValidationDescriptorException,
                        &qvFieldValidationDescriptorFactory<TqvMinMaxValidationDescriptor>,
                        &TqvMinMaxValidationDescriptor::UnsupportedFieldTypes)
QV_IMPLEMENT_ITEM_CLASS(TqvNoChangeValidationDescriptor, TqvBaseFieldValidationDescriptor,
                        TqvFieldValidationDescriptorClass, EqvNoChangeValidationDescriptorException,
                        &qvFieldValidationDescriptorFactory<TqvNoChangeValidationDescriptor>,
                        &TqvNoChangeValidationDescriptor::UnsupportedFieldTypes)

// ---------------------------------------------------------------------------
// TqvKeyedFieldValidationDescriptor

TqvKeyedFieldValidationDescriptor::TqvKeyedFieldValidationDescriptor(TOwner* aOwner, std::u16string_view aName)
    : TqvBaseFieldValidationDescriptor(aOwner, aName)
{
}

// The owned key field is destroyed here, where its full type is known through
// qvsdKeyDescriptors.h.
TqvKeyedFieldValidationDescriptor::~TqvKeyedFieldValidationDescriptor() = default;

// Fills the single key field slot. A null aClass selects TqvKeyFieldDescriptor itself. The item
// keeps ownership of the returned object, and the next call frees it, so callers must not hold the
// pointer across calls.
TqvKeyFieldDescriptor* TqvKeyedFieldValidationDescriptor::AddKeyField(const TqvKeyFieldDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // The old key field goes before the new one exists. If creation fails the slot stays empty,
  // which CheckValid later repairs with a default.
  fKeyField.reset();
  const TqvKeyFieldDescriptorClass& cls = aClass ? *aClass : TqvKeyFieldDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fKeyField.reset(cls.Create(this, qvOwningFieldNumber));
  return fKeyField.get();
}

// Callers use the result directly, so the validation must already sit below a field descriptor
// when a bound is set or the item is validated.
TqvFieldDescriptor* TqvKeyedFieldValidationDescriptor::OwningField()
{
  return GetRelated<TqvFieldDescriptor>();
}

// Not a pure check: it may create a key field, after which WriteKeyField writes true and a body
// where it would have written false.
void TqvKeyedFieldValidationDescriptor::CheckValid()
{
  TqvBaseFieldValidationDescriptor::CheckValid();
  TqvFieldDescriptor* field = OwningField();
  // ClassType() yields the record of the actual class, so this one method applies a different type
  // mask for the min-max and the no-change rule.
  const auto& cls = static_cast<const TqvFieldValidationDescriptorClass&>(ClassType());
  // The mask is tested with the bit of the owning field's type; a set bit means the rule cannot be
  // used on that type.
  if ((cls.UnsupportedFieldTypes() & qvFieldTypeBit(field->GetType())) != 0)
    RaiseItemError(qvErrInvalidFieldDesc, u"\"%s\" is not supported for field type \"%s\"",
                   {cls.Name, qvFieldTypeToIdentifier(field->GetType())});
  if (!fKeyField)
    AddKeyField();
  fKeyField->CheckValid();
}

// Kept apart from IsEqual: both derived classes call it themselves after the base comparison has
// succeeded.
bool TqvKeyedFieldValidationDescriptor::KeyFieldsEqual(const TqvKeyedFieldValidationDescriptor* aOther) const
{
  return ItemsEqual(fKeyField.get(), aOther->fKeyField.get());
}

// Must stay the mirror image of ReadKeyField: presence flag, class name, body.
void TqvKeyedFieldValidationDescriptor::WriteKeyField(TWriter& aWriter, int32_t aVersion)
{
  aWriter.WriteBoolean(fKeyField != nullptr);
  if (fKeyField) {
    // The name is the lookup key for reading, so renaming a registered key field class makes
    // existing streams unreadable.
    aWriter.WriteAsciiString(fKeyField->ClassType().Name);
    fKeyField->WriteToStream(aWriter, aVersion);
  }
}

void TqvKeyedFieldValidationDescriptor::ReadKeyField(TReader& aReader)
{
  // Emptied before the flag is read, so a stream without a key field also removes one the item
  // held before.
  fKeyField.reset();
  if (!aReader.ReadBoolean())
    return;
  // The class is resolved before anything is created; an unknown name raises and leaves the slot
  // empty.
  const auto& cls =
      FindClassOrRaise(TqvKeyFieldDescriptor::ClassInfo, aReader.ReadString(), u"KeyFieldDescriptor");
  AddKeyField(&cls)->ReadFromStream(aReader);
}

// ---------------------------------------------------------------------------
// TqvMinMaxValidationDescriptor

namespace {

// No bound and an empty bound are different: two absent bounds are equal, while an absent one and
// "" are not.
bool BoundsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

// The bound is a raw byte image exactly as long as the field: for a field of length 4, a string of
// 4 bytes is accepted and one of 3 raises. An absent value clears the minimum without asking for
// the field.
void TqvMinMaxValidationDescriptor::SetMinimum(std::optional<std::string> aValue)
{
  CheckNotReadOnly();
  if (aValue && static_cast<int64_t>(aValue->size()) != OwningField()->GetLength())
    RaiseItemError(qvErrInvalidParam);
  fMinimum = std::move(aValue);
}

void TqvMinMaxValidationDescriptor::SetMaximum(std::optional<std::string> aValue)
{
  CheckNotReadOnly();
  if (aValue && static_cast<int64_t>(aValue->size()) != OwningField()->GetLength())
    RaiseItemError(qvErrInvalidParam);
  fMaximum = std::move(aValue);
}

// Repeats the setters' test, since the field may have been resized after the bound was set. A
// 4-byte bound on a field since grown to 8 raises here.
void TqvMinMaxValidationDescriptor::CheckBoundLength(const std::optional<std::string>& aBound,
                                                     int32_t aLength) const
{
  if (aBound && static_cast<int64_t>(aBound->size()) != aLength)
    RaiseItemError(qvErrInvalidDesc, u"The bounds of validation %s do not match the length of its field",
                   {GetName()});
}

void TqvMinMaxValidationDescriptor::CheckValid()
{
  // Goes first so that an unsupported field type is reported before a length mismatch.
  TqvKeyedFieldValidationDescriptor::CheckValid();
  const int32_t length = OwningField()->GetLength();
  CheckBoundLength(fMinimum, length);
  CheckBoundLength(fMaximum, length);
}

bool TqvMinMaxValidationDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  // The cast below relies on this comparison having turned away items of another class.
  if (!TqvKeyedFieldValidationDescriptor::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvMinMaxValidationDescriptor*>(aOther);
  return BoundsEqual(fMinimum, other->fMinimum) && BoundsEqual(fMaximum, other->fMaximum) && KeyFieldsEqual(other);
}

void TqvMinMaxValidationDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseFieldValidationDescriptor::WriteToStream(aWriter, aVersion);
  // The reader takes as many bytes as the field is long: a bound of another
  // length could not be read back.
  if (fMinimum || fMaximum) {
    // The field is looked up just when a bound exists, so a validation without bounds can be
    // written without it.
    const int32_t length = OwningField()->GetLength();
    CheckBoundLength(fMinimum, length);
    CheckBoundLength(fMaximum, length);
  }
  aWriter.WriteInteger(1);
  // Minimum before maximum, as the reader expects. No length is stored: with a field of length 4 a
  // present bound takes the flag and 4 bytes, an absent one the flag alone.
  for (const std::optional<std::string>* bound : {&fMinimum, &fMaximum}) {
    aWriter.WriteBoolean(bound->has_value());
    if (*bound && !(*bound)->empty())
      aWriter.Write((*bound)->data(), static_cast<int32_t>((*bound)->size()));
  }
  WriteKeyField(aWriter, aVersion);
}

void TqvMinMaxValidationDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseFieldValidationDescriptor::ReadFromStream(aReader);
  // The length comes from the field and not from this stream, so the field must know its length
  // before its validations are read.
  const int32_t length = OwningField()->GetLength();
  ReadVersion(aReader, 1, 1);
  for (std::optional<std::string>* bound : {&fMinimum, &fMaximum}) {
    // Clears the bound of an item that is read a second time when the stream says there is none.
    bound->reset();
    if (!aReader.ReadBoolean())
      continue;
    // Placed ahead of the allocation, so that a stream too short for the bound is caught before a
    // buffer of the field's length is made.
    CheckBytesLeft(aReader, length);
    std::string bytes(static_cast<size_t>(length), '\0');
    // For length 0 nothing is read, yet the bound still becomes present and empty, matching what
    // the writer does.
    if (length > 0)
      aReader.Read(bytes.data(), length);
    *bound = std::move(bytes);
  }
  ReadKeyField(aReader);
}

// ---------------------------------------------------------------------------
// TqvNoChangeValidationDescriptor

bool TqvNoChangeValidationDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvKeyedFieldValidationDescriptor::IsEqual(aOther) &&
         KeyFieldsEqual(static_cast<const TqvNoChangeValidationDescriptor*>(aOther));
}

void TqvNoChangeValidationDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseFieldValidationDescriptor::WriteToStream(aWriter, aVersion);
  // The body has no settings besides the key field; this number is the version that ReadFromStream
  // insists on.
  aWriter.WriteInteger(1);
  WriteKeyField(aWriter, aVersion);
}

void TqvNoChangeValidationDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseFieldValidationDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  ReadKeyField(aReader);
}

}  // namespace quill
