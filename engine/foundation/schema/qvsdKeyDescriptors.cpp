/*
 * Describes what an index consists of: a file number, a duplicates mode and one key, which in the
 * composite form is an ordered list of key fields. The index creates its key after construction,
 * and the key creates its key fields through class records. Key length and null state are worked
 * out per key field and combined by the key. Key fields and indices refer to fields and files by
 * number, follow renumberings through change notices and refuse the removal of what they use. Each
 * stream method handles its base part first, and reading has to follow the same order as writing.
 */
#include "engine/foundation/schema/qvsdKeyDescriptors.h"

#include <algorithm>

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "platform/Filer.h"
#include "platform/Locales.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

// The base key has no factory, so code that creates a key through a class record has to test
// Create for null first, as AfterConstruction of the index does.
QV_IMPLEMENT_ITEM_CLASS(TqvBaseKeyDescriptor, TqvDictionaryItem, TqvKeyDescriptorClass,
                        EqvBaseKeyDescriptorException, nullptr)
QV_IMPLEMENT_ITEM_CLASS(TqvRefKeyDescriptor, TqvBaseKeyDescriptor, TqvKeyDescriptorClass,
                        EqvRefKeyDescriptorException, &qvKeyDescriptorFactory<TqvRefKeyDescriptor>)
constinit const TqvCompKeyDescriptorClass TqvCompKeyDescriptor::ClassInfo{
    {QV_ITEM_CLASS_RECORD(TqvCompKeyDescriptor, TqvBaseKeyDescriptor, EqvCompKeyDescriptorException),
     &qvKeyDescriptorFactory<TqvCompKeyDescriptor>},
    &TqvCompKeyDescriptor::DefaultKeyFieldClass};
constinit const TqvCompKeyDescriptorClass TqvNoNullCompKeyDescriptor::ClassInfo{
    {QV_ITEM_CLASS_RECORD(TqvNoNullCompKeyDescriptor, TqvCompKeyDescriptor, EqvNoNullCompKeyDescriptorException),
     &qvKeyDescriptorFactory<TqvNoNullCompKeyDescriptor>},
    &TqvNoNullCompKeyDescriptor::DefaultKeyFieldClass};
QV_IMPLEMENT_ITEM_CLASS(TqvKeyFieldDescriptor, TqvLocalizedDictionaryItem, TqvKeyFieldDescriptorClass,
                        EqvKeyFieldDescriptorException, &qvKeyFieldDescriptorFactory<TqvKeyFieldDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvTextKeyFieldDescriptor, TqvKeyFieldDescriptor, TqvKeyFieldDescriptorClass,
                        EqvTextKeyFieldDescriptorException, &qvKeyFieldDescriptorFactory<TqvTextKeyFieldDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvExtTextKeyFieldDescriptor, TqvTextKeyFieldDescriptor, TqvKeyFieldDescriptorClass,
                        EqvExtTextKeyFieldDescriptorException,
                        &qvKeyFieldDescriptorFactory<TqvExtTextKeyFieldDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvIndexDescriptor, TqvDictionaryItem, TqvIndexDescriptorClass, EqvIndexDescriptorException,
                        &qvIndexDescriptorFactory<TqvIndexDescriptor>)

namespace {

platform::TStringList* gKeyDescriptorRegistry = nullptr;
platform::TStringList* gKeyFieldDescriptorRegistry = nullptr;
platform::TStringList* gIndexDescriptorRegistry = nullptr;

// The position of a name is its enum value, so the order must match TqvNullBehaviour. The names
// themselves go into streams, and a changed spelling would make existing streams unreadable.
constexpr std::u16string_view kNullBehaviourNames[] = {u"nbTop", u"nbBottom", u"nbAsAscend", u"nbFilterNull",
                                                       u"nbFilterNonNull"};

}  // namespace

std::u16string_view qvNullBehaviourToIdentifier(TqvNullBehaviour aValue) noexcept
{
  // A value beyond the table gives an empty view and does not read past its end.
  return aValue < std::size(kNullBehaviourNames) ? kNullBehaviourNames[aValue] : std::u16string_view();
}

bool qvNullBehaviourFromIdentifier(std::u16string_view aIdentifier, TqvNullBehaviour& aValue) noexcept
{
  // Letter case is ignored. When no name matches, aValue keeps its old content, so the caller has
  // to look at the result.
  for (uint8_t i = 0; i < std::size(kNullBehaviourNames); ++i) {
    if (platform::SameText(kNullBehaviourNames[i], aIdentifier)) {
      aValue = static_cast<TqvNullBehaviour>(i);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// TqvBaseKeyDescriptor

TqvBaseKeyDescriptor::TqvBaseKeyDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

TqvBaseKeyDescriptor::~TqvBaseKeyDescriptor() = default;

platform::TStringList** TqvBaseKeyDescriptor::GetRegistry()
{
  return &gKeyDescriptorRegistry;
}

void TqvBaseKeyDescriptor::SetKeyFilter(std::unique_ptr<TqvBaseFilterDescriptor> aFilter)
{
  CheckNotReadOnly();
  // The key takes ownership and destroys the filter it had; passing null removes the filter.
  fKeyFilter = std::move(aFilter);
}

void TqvBaseKeyDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  // The older layout has no place for a filter. A key without one writes nothing extra, and a key
  // with one is refused so that the filter is not lost silently.
  if (aVersion < qvDictDescriptorThreshold) {
    if (fKeyFilter)
      RaiseItemError(qvErrIncompatibleVersion);
    return;
  }
  // The identifier marks the optional block. Readers look at the type of the next value to tell
  // whether the block is there, which keeps streams without it readable.
  aWriter.WriteIdent(u"BKD");
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(fKeyFilter != nullptr);
  if (!fKeyFilter)
    return;
  // The filter goes to memory first because its size has to stand ahead of its bytes in the
  // stream.
  TqvMemoryStream stream;
  TqvErrorCode code = fKeyFilter->WriteToStream(&stream, aVersion);
  if (code != qvErrNone)
    RaiseItemError(code);
  const int64_t size = stream.Size();
  aWriter.WriteInteger(size);
  if (size > 0)
    aWriter.Write(stream.Memory(), static_cast<int32_t>(size));
}

void TqvBaseKeyDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  CheckNotReadOnly();
  // Drops the old filter before looking for the block, so a stream without one leaves the key with
  // no filter.
  fKeyFilter.reset();
  // The parts that the composite and the reference key add begin with an integer, so an identifier
  // at this point cannot be mistaken for their data.
  if (aReader.NextValue() != platform::vaIdent)
    return;
  // Only "BKD" stands here; another identifier is a damaged stream.
  ReadExpectedIdent(aReader, u"BKD");
  ReadVersion(aReader, 1, 1);
  if (!aReader.ReadBoolean())
    return;
  const int64_t size = aReader.ReadInt64();
  // The size comes from the stream, so it is checked before a buffer of that size is made and
  // filled.
  CheckBytesLeft(aReader, size);
  TqvMemoryStream stream;
  stream.SetSize(size);
  if (size > 0)
    aReader.Read(stream.Memory(), static_cast<int32_t>(size));
  stream.SetPosition(0);
  TqvBaseFilterDescriptor* filter = nullptr;
  TqvErrorCode code = TqvBaseFilterDescriptor::ReadFromStream(&stream, filter);
  if (code != qvErrNone)
    RaiseItemError(code);
  // The filter arrives as a raw pointer; from here on the key owns it.
  fKeyFilter.reset(filter);
}

// ---------------------------------------------------------------------------
// TqvRefKeyDescriptor

void TqvRefKeyDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseKeyDescriptor::WriteToStream(aWriter, aVersion);
  // The reference key adds no data of its own, yet the version must be written: ReadFromStream
  // expects it, and without it everything that follows would be read out of step.
  aWriter.WriteInteger(1);
}

void TqvRefKeyDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseKeyDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
}

// ---------------------------------------------------------------------------
// TqvCompKeyDescriptor

TqvCompKeyDescriptor::TqvCompKeyDescriptor(TOwner* aOwner) : TqvBaseKeyDescriptor(aOwner) {}

TqvCompKeyDescriptor::~TqvCompKeyDescriptor()
{
  // Key fields unregister themselves when destroyed, so they go here, last one first, while the
  // key is still a complete object.
  while (!fKeyFields.empty())
    fKeyFields.pop_back();
}

const TqvKeyFieldDescriptorClass* TqvCompKeyDescriptor::DefaultKeyFieldClass()
{
  return &TqvKeyFieldDescriptor::ClassInfo;
}

const TqvKeyFieldDescriptorClass& TqvCompKeyDescriptor::KeyFieldClassOrDefault(
    const TqvKeyFieldDescriptorClass* aClass) const
{
  // Reads the default from the record of the actual class, so a derived key can have other key
  // fields by default. A class without a factory cannot be used and ends in the assertion.
  const TqvKeyFieldDescriptorClass* cls =
      aClass ? aClass : static_cast<const TqvCompKeyDescriptorClass&>(ClassType()).DefaultKeyFieldClass();
  if (!cls || !cls->Create)
    platform::AssertionFailure();
  return *cls;
}

TqvKeyFieldDescriptor* TqvCompKeyDescriptor::AddKeyField(int32_t aFieldNumber, const TqvKeyFieldDescriptorClass* aClass)
{
  return InsertKeyField(GetKeyFieldCount(), aFieldNumber, aClass);
}

TqvKeyFieldDescriptor* TqvCompKeyDescriptor::InsertKeyField(int32_t aIndex, int32_t aFieldNumber,
                                                            const TqvKeyFieldDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // An index equal to the count is allowed and appends, which is how AddKeyField uses this method.
  if (aIndex < 0 || aIndex > GetKeyFieldCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  // The smart pointer owns the key field before the insert, so it is freed if the vector fails to
  // grow.
  TqvItemPtr<TqvKeyFieldDescriptor> keyField(KeyFieldClassOrDefault(aClass).Create(this, aFieldNumber));
  auto pos = fKeyFields.insert(fKeyFields.begin() + aIndex, std::move(keyField));
  // The cached length no longer fits the key fields; -1 marks it as unknown. ClearKeyFields does
  // the same.
  fKeyLength = -1;
  return pos->get();
}

void TqvCompKeyDescriptor::ClearKeyFields()
{
  CheckNotReadOnly();
  while (!fKeyFields.empty())
    fKeyFields.pop_back();
  fKeyLength = -1;
}

TqvKeyFieldDescriptor* TqvCompKeyDescriptor::GetKeyField(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetKeyFieldCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fKeyFields[static_cast<size_t>(aIndex)].get();
}

int32_t TqvCompKeyDescriptor::KeyFieldsLength()
{
  // Summed in 64 bits so that the limit can be tested: two key fields of 1500000000 bytes give
  // 3000000000, which would overflow int32_t before the comparison.
  int64_t sum = 0;
  for (auto& keyField : fKeyFields)
    sum += keyField->GetKeyLength();
  if (sum > INT32_MAX)
    RaiseItemError(qvErrKeyTooBig);
  return static_cast<int32_t>(sum);
}

int32_t TqvCompKeyDescriptor::GetKeyLength()
{
  // The stored length counts only while the cache is active. The setters of the key fields do not
  // reset it, so without an active cache the length is worked out on every call.
  if (CacheActive() && fKeyLength >= 0)
    return fKeyLength;
  const int64_t length = int64_t{KeyFieldsLength()} + NullBitmapLength();
  if (length > INT32_MAX)
    RaiseItemError(qvErrKeyTooBig);
  if (CacheActive())
    fKeyLength = static_cast<int32_t>(length);
  return static_cast<int32_t>(length);
}

void TqvCompKeyDescriptor::ActivateCache()
{
  // A length left from an earlier active period may be outdated and is dropped. If the cache is
  // already active, the value is still good and stays.
  if (!CacheActive())
    fKeyLength = -1;
  TqvBaseKeyDescriptor::ActivateCache();
}

// Measures the key against the given fields and not the related ones, and leaves the cached length
// alone. If a key field has no field there, it returns false and neither output is set.
bool TqvCompKeyDescriptor::MeasureOver(TqvFieldsDescriptor& aFields, int32_t& aLength, bool& aNulls) const
{
  int64_t length = NullBitmapLength();
  bool nulls = false;
  for (const auto& keyField : fKeyFields) {
    TqvFieldDescriptor* field = keyField->FieldIn(aFields);
    if (!field)
      return false;
    length += keyField->KeyLengthOver(*field);
    // Once one key field may hold nulls, the result stays true for the whole key.
    nulls = nulls || keyField->MayContainNullsOver(field);
  }
  if (length > INT32_MAX)
    RaiseItemError(qvErrKeyTooBig);
  aLength = static_cast<int32_t>(length);
  aNulls = nulls;
  return true;
}

bool TqvCompKeyDescriptor::MayContainNulls()
{
  for (auto& keyField : fKeyFields)
    if (keyField->MayContainNulls())
      return true;
  return false;
}

bool TqvCompKeyDescriptor::IsValidFor(TqvBaseTableDescriptor* aTable)
{
  // A key without key fields fits no table; without this test the loop would accept it.
  if (fKeyFields.empty())
    return false;
  for (auto& keyField : fKeyFields)
    if (!keyField->IsValidFor(aTable))
      return false;
  return true;
}

void TqvCompKeyDescriptor::CheckValid()
{
  TqvBaseKeyDescriptor::CheckValid();
  if (fKeyFields.empty())
    RaiseItemError(qvErrInvalidDesc, u"Composite key requires a minimum of one field");
  for (auto& keyField : fKeyFields)
    keyField->CheckValid();
}

bool TqvCompKeyDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvBaseKeyDescriptor::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvCompKeyDescriptor*>(aOther);
  if (other->fKeyFields.size() != fKeyFields.size())
    return false;
  // Compared by position: the same key fields in another order make a different key.
  for (size_t i = 0; i < fKeyFields.size(); ++i)
    if (!fKeyFields[i]->IsEqual(other->fKeyFields[i].get()))
      return false;
  return true;
}

void TqvCompKeyDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseKeyDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(GetKeyFieldCount());
  for (auto& keyField : fKeyFields) {
    // The class name and field number precede the body because the reader has to create the key
    // field before it can read into it.
    aWriter.WriteAsciiString(keyField->ClassType().Name);
    aWriter.WriteInteger(keyField->GetFieldNumber());
    keyField->WriteToStream(aWriter, aVersion);
  }
}

void TqvCompKeyDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseKeyDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // The stream holds every key field of the key.
  ClearKeyFields();
  const int32_t count = ReadCount(aReader);
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls =
        FindClassOrRaise(TqvKeyFieldDescriptor::ClassInfo, aReader.ReadString(), u"KeyFieldDescriptor");
    const int32_t fieldNumber = aReader.ReadInteger();
    // The key field joins the list first and reads its body afterwards, so the key already owns it
    // if the body raises.
    AddKeyField(fieldNumber, &cls)->ReadFromStream(aReader);
  }
}

// ---------------------------------------------------------------------------
// TqvNoNullCompKeyDescriptor

void TqvNoNullCompKeyDescriptor::CheckValid()
{
  TqvCompKeyDescriptor::CheckValid();
  for (int32_t i = 0; i < GetKeyFieldCount(); ++i) {
    // The base check has already refused numbers outside the related fields. The field is null
    // here when no fields descriptor is related, and the rule cannot be tested then.
    TqvFieldDescriptor* field = GetKeyField(i)->GetFieldDescriptor();
    if (field && !field->GetRequired())
      RaiseItemError(qvErrInvalidDesc, u"Field \"%s\" is not marked as required", {field->GetName()});
  }
}

void TqvNoNullCompKeyDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvCompKeyDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
}

void TqvNoNullCompKeyDescriptor::ReadFromStream(TReader& aReader)
{
  TqvCompKeyDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
}

// ---------------------------------------------------------------------------
// TqvKeyFieldDescriptor

TqvKeyFieldDescriptor::TqvKeyFieldDescriptor(TOwner* aOwner, int32_t aFieldNumber)
    : TqvLocalizedDictionaryItem(aOwner), fFieldNumber(aFieldNumber)
{
}

TqvKeyFieldDescriptor::~TqvKeyFieldDescriptor()
{
  // Uses the flag set in AfterConstruction, so that exactly the key fields that registered are
  // unregistered.
  if (fRegistered)
    TqvFieldsDescriptor::UnregisterFieldChangeNotify(*this);
}

void TqvKeyFieldDescriptor::AfterConstruction()
{
  TqvLocalizedDictionaryItem::AfterConstruction();
  // A bound key field finds its field by relation and not by number, so renumberings do not
  // concern it and it does not register.
  if (!Bound()) {
    TqvFieldsDescriptor::RegisterFieldChangeNotify(*this);
    fRegistered = true;
  }
}

platform::TStringList** TqvKeyFieldDescriptor::GetRegistry()
{
  return &gKeyFieldDescriptorRegistry;
}

void TqvKeyFieldDescriptor::SetDescription(std::u16string_view aDescription)
{
  CheckNotReadOnly();
  fDescription.assign(aDescription);
}

void TqvKeyFieldDescriptor::SetKeyFieldEngine(std::u16string_view aEngine)
{
  CheckNotReadOnly();
  fKeyFieldEngine.assign(aEngine);
}

void TqvKeyFieldDescriptor::SetAscending(bool aAscending)
{
  CheckNotReadOnly();
  fAscending = aAscending;
}

void TqvKeyFieldDescriptor::SetOverrideLengthBytes(int32_t aBytes)
{
  CheckNotReadOnly();
  fOverrideLengthBytes = aBytes;
}

void TqvKeyFieldDescriptor::SetOverrideLengthChars(int32_t aChars)
{
  CheckNotReadOnly();
  fOverrideLengthChars = aChars;
}

void TqvKeyFieldDescriptor::SetNullBehaviour(TqvNullBehaviour aValue)
{
  CheckNotReadOnly();
  // A value above the last one has no name in kNullBehaviourNames and could not be written to a
  // stream that can be read back.
  if (aValue > nbFilterNonNull)
    RaiseItemError(qvErrInvalidParam);
  fNullBehaviour = aValue;
}

void TqvKeyFieldDescriptor::RaiseInvalidFieldNumber() const
{
  RaiseItemError(qvErrInvalidDescNum, u"Invalid field number: %d", {fFieldNumber});
}

TqvFieldDescriptor* TqvKeyFieldDescriptor::GetFieldDescriptor()
{
  // A bound key field ignores its number and takes the related field itself.
  if (Bound())
    return FindRelated<TqvFieldDescriptor>();
  auto* fields = FindRelated<TqvFieldsDescriptor>();
  // A number outside the fields names no field.
  if (!fields || fFieldNumber < 0 || fFieldNumber >= fields->GetFieldCount())
    return nullptr;
  return fields->GetField(fFieldNumber);
}

int32_t TqvKeyFieldDescriptor::GetKeyChars()
{
  TqvFieldDescriptor* field = GetFieldDescriptor();
  if (!field)
    RaiseInvalidFieldNumber();
  return KeyCharsOver(*field);
}

int32_t TqvKeyFieldDescriptor::KeyCharsOver(TqvFieldDescriptor& aField) const
{
  switch (aField.GetType()) {
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
      // The override can only shorten. For a field of 30 units, 10 gives 10, while 0 or 40 gives
      // the full 30. Types that are not strings report 0 characters.
      if (fOverrideLengthChars > 0 && fOverrideLengthChars < aField.GetUnits())
        return fOverrideLengthChars;
      return aField.GetUnits();
    default:
      return 0;
  }
}

int32_t TqvKeyFieldDescriptor::GetKeyLength()
{
  TqvFieldDescriptor* field = GetFieldDescriptor();
  if (!field)
    RaiseInvalidFieldNumber();
  return KeyLengthOver(*field);
}

int32_t TqvKeyFieldDescriptor::KeyLengthOver(TqvFieldDescriptor& aField) const
{
  const int32_t length = aField.GetLength();
  const int32_t units = aField.GetUnits();
  const bool charsApply = fOverrideLengthChars > 0 && fOverrideLengthChars < units;
  switch (aField.GetType()) {
    case qvtByteArray:
      // For byte arrays the byte override shortens: with a length of 100, 20 gives 20 and 150
      // gives 100.
      return fOverrideLengthBytes > 0 && fOverrideLengthBytes < length ? fOverrideLengthBytes : length;
    case qvtShortString:
    case qvtNullString: {
      // One byte for each character and one more: an override of 10 characters gives 11 bytes.
      // Without it the whole field length is used.
      const int32_t result = charsApply ? fOverrideLengthChars + 1 : length;
      // Here the byte override works as a minimum, unlike for byte arrays: 11 bytes with an
      // override of 16 become 16, with an override of 8 they stay 11.
      return std::max(result, fOverrideLengthBytes);
    }
    case qvtWideString: {
      if (!charsApply)
        return length;
      // Two bytes for each character and for one extra: 10 characters give 22 bytes. The product
      // is formed in 64 bits because from 1073741823 characters on it no longer fits int32_t. The
      // byte override plays no part for wide strings.
      const int64_t bytes = (int64_t{fOverrideLengthChars} + 1) * 2;
      if (bytes > INT32_MAX)
        RaiseItemError(qvErrKeyTooBig);
      return static_cast<int32_t>(bytes);
    }
    default:
      return length;
  }
}

bool TqvKeyFieldDescriptor::IsValidFor(TqvBaseTableDescriptor* aTable)
{
  // The number of a bound key field says nothing about a table, so the answer is false, as it is
  // without a table.
  if (Bound() || !aTable)
    return false;
  return fFieldNumber >= 0 && fFieldNumber < aTable->GetFieldsDescriptor()->GetFieldCount();
}

bool TqvKeyFieldDescriptor::MayContainNulls()
{
  return MayContainNullsOver(GetFieldDescriptor());
}

bool TqvKeyFieldDescriptor::MayContainNullsOver(const TqvFieldDescriptor* aField) const
{
  // With nbFilterNull the answer is false even for a field that is not required. Otherwise a
  // required field rules nulls out, and a missing field counts as one that may hold them.
  if (fNullBehaviour == nbFilterNull)
    return false;
  return !(aField && aField->GetRequired());
}

TqvFieldDescriptor* TqvKeyFieldDescriptor::FieldIn(TqvFieldsDescriptor& aFields) const
{
  // Returning null for a bound key field makes MeasureOver of its key fail as a whole.
  if (Bound() || fFieldNumber < 0 || fFieldNumber >= aFields.GetFieldCount())
    return nullptr;
  return aFields.GetField(fFieldNumber);
}

TqvLocaleDescriptor* TqvKeyFieldDescriptor::FindInheritedLocale()
{
  // The field's locale takes precedence; the base lookup is used when no field can be found.
  if (TqvFieldDescriptor* field = GetFieldDescriptor())
    return field->GetLocaleDescriptor();
  return TqvLocalizedDictionaryItem::FindInheritedLocale();
}

void TqvKeyFieldDescriptor::FieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  if (Bound())
    return;
  if (aBefore) {
    // A new number below 0 means removal. For a key field on field 4, the notice 4 to -1 raises,
    // while 4 to 1 passes and is followed in the after notice.
    if (aOld == fFieldNumber && aNew < 0) {
      TqvFieldDescriptor* field = GetFieldDescriptor();
      RaiseItemError(qvErrInUse, u"Cannot remove field %s because it is still referenced by an index",
                     {field ? field->GetName() : std::u16string()});
    }
    return;
  }
  qvFollowNumberChange(fFieldNumber, aOld, aNew);
}

void TqvKeyFieldDescriptor::CheckValid()
{
  TqvLocalizedDictionaryItem::CheckValid();
  if (Bound()) {
    if (!GetFieldDescriptor())
      RaiseInvalidFieldNumber();
    return;
  }
  // Without a related fields descriptor there is no range to test against, and the number is
  // accepted.
  if (auto* fields = FindRelated<TqvFieldsDescriptor>())
    if (fFieldNumber < 0 || fFieldNumber >= fields->GetFieldCount())
      RaiseInvalidFieldNumber();
}

bool TqvKeyFieldDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvLocalizedDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvKeyFieldDescriptor*>(aOther);
  // The engine name is compared without letter case, the description exactly.
  return fFieldNumber == other->fFieldNumber && fDescription == other->fDescription &&
         platform::SameText(fKeyFieldEngine, other->fKeyFieldEngine) && fAscending == other->fAscending &&
         fOverrideLengthBytes == other->fOverrideLengthBytes &&
         fOverrideLengthChars == other->fOverrideLengthChars && fNullBehaviour == other->fNullBehaviour;
}

void TqvKeyFieldDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvLocalizedDictionaryItem::WriteToStream(aWriter, aVersion);
  const bool current = aVersion >= qvDictDescriptorThreshold;
  // The older layout stores no locale in this part. The extended text key field is let through
  // because it writes the locale in its own part.
  if (!current && GetOwnLocaleDescriptor() && !Is<TqvExtTextKeyFieldDescriptor>())
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(current ? 2 : 1);
  aWriter.WriteString(fDescription);
  aWriter.WriteString(fKeyFieldEngine);
  aWriter.WriteBoolean(fAscending);
  if (current) {
    WriteLocaleToStream(aWriter, aVersion);
    aWriter.WriteInteger(fOverrideLengthBytes);
    aWriter.WriteInteger(fOverrideLengthChars);
    // Stored by name, so the stream does not depend on the enum values.
    aWriter.WriteString(qvNullBehaviourToIdentifier(fNullBehaviour));
  } else if (fOverrideLengthBytes > 0 || fOverrideLengthChars > 0) {
    // The older layout cannot hold length overrides. Values of 0 or less have no effect on the key
    // length and may be left out.
    RaiseItemError(qvErrIncompatibleVersion);
  }
}

void TqvKeyFieldDescriptor::ReadFromStream(TReader& aReader)
{
  TqvLocalizedDictionaryItem::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  CheckNotReadOnly();
  fDescription = aReader.ReadString();
  fKeyFieldEngine = aReader.ReadString();
  fAscending = aReader.ReadBoolean();
  if (version >= 2) {
    ReadLocaleFromStream(aReader);
    fOverrideLengthBytes = aReader.ReadInteger();
    fOverrideLengthChars = aReader.ReadInteger();
    if (!qvNullBehaviourFromIdentifier(aReader.ReadString(), fNullBehaviour))
      RaiseItemError(qvErrIncompatibleStream);
  } else {
    // A version 1 body lacks these settings. They go back to their defaults so that an object read
    // into again does not keep values from before.
    if (GetOwnLocaleDescriptor())
      RemoveLocaleDescriptor();
    fOverrideLengthBytes = 0;
    fOverrideLengthChars = 0;
    fNullBehaviour = nbTop;
  }
}

// ---------------------------------------------------------------------------
// TqvTextKeyFieldDescriptor

void TqvTextKeyFieldDescriptor::SetIgnoreCase(bool aIgnoreCase)
{
  CheckNotReadOnly();
  fIgnoreCase = aIgnoreCase;
}

bool TqvTextKeyFieldDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvKeyFieldDescriptor::IsEqual(aOther) &&
         fIgnoreCase == static_cast<const TqvTextKeyFieldDescriptor*>(aOther)->fIgnoreCase;
}

void TqvTextKeyFieldDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvKeyFieldDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(fIgnoreCase);
}

void TqvTextKeyFieldDescriptor::ReadFromStream(TReader& aReader)
{
  TqvKeyFieldDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  fIgnoreCase = aReader.ReadBoolean();
}

// ---------------------------------------------------------------------------
// TqvExtTextKeyFieldDescriptor

void TqvExtTextKeyFieldDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvTextKeyFieldDescriptor::WriteToStream(aWriter, aVersion);
  // In the current layout the locale follows here a second time, after the one in the key field
  // part, and the reader has to consume both.
  if (aVersion >= qvDictDescriptorThreshold) {
    aWriter.WriteInteger(2);
    WriteLocaleToStream(aWriter, aVersion);
    return;
  }
  // The older layout: the locale id and the five comparison options.
  TqvLocaleDescriptor* locale = GetOwnLocaleDescriptor();
  // The older layout has no place for a storage code page, so a locale that overrides it is
  // refused.
  if (locale && locale->GetStorageCodePageOverride() != 0)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
  // An id of 0 stands for no locale, and the five options are then written as false. The reader
  // treats 0 the same way.
  aWriter.WriteInteger(locale ? static_cast<int32_t>(locale->GetLocale()) : 0);
  aWriter.WriteBoolean(locale && locale->GetIgnoreKanaType());
  aWriter.WriteBoolean(locale && locale->GetIgnoreNonSpace());
  aWriter.WriteBoolean(locale && locale->GetIgnoreSymbols());
  aWriter.WriteBoolean(locale && locale->GetIgnoreWidth());
  aWriter.WriteBoolean(locale && locale->GetUseStringSort());
}

void TqvExtTextKeyFieldDescriptor::ReadFromStream(TReader& aReader)
{
  TqvTextKeyFieldDescriptor::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  if (version == 2) {
    ReadLocaleFromStream(aReader);
    return;
  }
  // The older layout replaces the locale completely: the present one goes first, and an id of 0
  // leaves the key field without its own.
  if (GetOwnLocaleDescriptor())
    RemoveLocaleDescriptor();
  const uint32_t localeId = static_cast<uint32_t>(aReader.ReadInteger());
  // The five options follow whether or not there is a locale: the writer
  // always puts them there.
  uint32_t flags = 0;
  // The options are read in the order the writer uses. If just the second and fourth are true, the
  // flags become NORM_IGNORENONSPACE with NORM_IGNOREWIDTH.
  if (aReader.ReadBoolean())
    flags |= platform::NORM_IGNOREKANATYPE;
  if (aReader.ReadBoolean())
    flags |= platform::NORM_IGNORENONSPACE;
  if (aReader.ReadBoolean())
    flags |= platform::NORM_IGNORESYMBOLS;
  if (aReader.ReadBoolean())
    flags |= platform::NORM_IGNOREWIDTH;
  if (aReader.ReadBoolean())
    flags |= platform::SORT_STRINGSORT;
  if (localeId != 0) {
    TqvLocaleDescriptor* locale = AddLocaleDescriptor(nullptr);
    locale->SetLocale(localeId);
    locale->SetCompareFlags(flags);
  }
}

// ---------------------------------------------------------------------------
// TqvIndexDescriptor

TqvIndexDescriptor::TqvIndexDescriptor(TOwner* aOwner, std::u16string_view aName, int32_t aFileNumber,
                                       const TqvKeyDescriptorClass* aKeyClass)
    : TqvDictionaryItem(aOwner),
      fName(aName),
      fIndexEngine(qvDefaultEngineName),
      fFileNumber(aFileNumber),
      fKeyClass(aKeyClass)
{
}

TqvIndexDescriptor::~TqvIndexDescriptor()
{
  // The key and its key fields are destroyed first, while the index they belong to is still
  // complete.
  fKeyDescriptor.reset();
  TqvFilesDescriptor::UnregisterFileChangeNotify(*this);
}

void TqvIndexDescriptor::AfterConstruction()
{
  TqvDictionaryItem::AfterConstruction();
  // A bad name raises before the index registers for file changes or creates its key.
  CheckName();
  TqvFilesDescriptor::RegisterFileChangeNotify(*this);
  // Without a key class the index gets a composite key. The key is made here and not in the
  // constructor, so other methods can rely on it once construction has finished.
  const TqvKeyDescriptorClass& cls = fKeyClass ? *fKeyClass : TqvCompKeyDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fKeyDescriptor.reset(cls.Create(this));
}

TqvIndexDescriptor* TqvIndexDescriptor::CreateNumbered(int32_t aNumber, std::u16string_view aName,
                                                       int32_t aFileNumber, const TqvKeyDescriptorClass* aKeyClass,
                                                       const TqvIndexDescriptorClass* aClass)
{
  const TqvIndexDescriptorClass& cls = aClass ? *aClass : TqvIndexDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  // The index is created without an owner, so the caller has to take over the returned pointer.
  TqvIndexDescriptor* index = cls.Create(nullptr, aName, aFileNumber, aKeyClass);
  index->fIndexNumber = aNumber;
  return index;
}

platform::TStringList** TqvIndexDescriptor::GetRegistry()
{
  return &gIndexDescriptorRegistry;
}

void TqvIndexDescriptor::CheckName() const
{
  if (qvCheckIdentifier(fName, qvErrInvalidIndexName, false, true) != 0)
    RaiseItemError(qvErrInvalidIndexName);
}

void TqvIndexDescriptor::SetIndexEngine(std::u16string_view aEngine)
{
  CheckNotReadOnly();
  fIndexEngine.assign(aEngine);
}

void TqvIndexDescriptor::SetDescription(std::u16string_view aDescription)
{
  CheckNotReadOnly();
  fDescription.assign(aDescription);
}

void TqvIndexDescriptor::SetDuplicates(TqvIndexDuplicates aDuplicates)
{
  CheckNotReadOnly();
  // Keeps the mode within the range that ReadFromStream accepts.
  if (aDuplicates > idAllowDuplicates)
    RaiseItemError(qvErrInvalidParam);
  fDuplicates = aDuplicates;
}

TqvFileDescriptor* TqvIndexDescriptor::GetFileDescriptor()
{
  auto* files = FindRelated<TqvFilesDescriptor>();
  // A number that names no file gives null and not an exception; CheckValid is where such a number
  // raises.
  if (!files || fFileNumber < 0 || fFileNumber >= files->GetFileCount())
    return nullptr;
  return files->GetFile(fFileNumber);
}

bool TqvIndexDescriptor::IsValidFor(TqvBaseTableDescriptor* aTable)
{
  auto* files = static_cast<TqvFilesDescriptor*>(aTable->GetRelatedDescriptor(TqvFilesDescriptor::ClassInfo));
  if (!files || fFileNumber < 0 || fFileNumber >= files->GetFileCount())
    return false;
  // The file number is tested against the given table first, then the key tests its field numbers
  // against the same table.
  return fKeyDescriptor->IsValidFor(aTable);
}

void TqvIndexDescriptor::FileNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  if (aBefore) {
    // Raising on the before notice stops the removal of a file the index still uses. Other changes
    // pass and are followed once they are done.
    if (aOld == fFileNumber && aNew < 0)
      RaiseItemError(qvErrInUse, u"Cannot remove file %d because it is still referenced by an index", {aOld});
    return;
  }
  qvFollowNumberChange(fFileNumber, aOld, aNew);
}

void TqvIndexDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  CheckName();
  if (auto* files = FindRelated<TqvFilesDescriptor>())
    if (fFileNumber < 0 || fFileNumber >= files->GetFileCount())
      RaiseItemError(qvErrInvalidDescNum, u"Invalid file number: %d", {fFileNumber});
  fKeyDescriptor->CheckValid();
}

bool TqvIndexDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvIndexDescriptor*>(aOther);
  // Letter case counts in the index name here, although lookups by name in the indices descriptor
  // ignore it.
  return fName == other->fName && platform::SameText(fIndexEngine, other->fIndexEngine) &&
         fDescription == other->fDescription && fFileNumber == other->fFileNumber &&
         fDuplicates == other->fDuplicates && ItemsEqual(fKeyDescriptor.get(), other->fKeyDescriptor.get());
}

void TqvIndexDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  // Version 2 is written just for idUniqueIgnoreNulls, which a boolean cannot express. The other
  // two modes keep version 1 and can still go into older dictionaries.
  const int32_t version = fDuplicates == idUniqueIgnoreNulls ? 2 : 1;
  if (version == 2 && aVersion < qvDictIndexDuplicatesThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(version);
  aWriter.WriteString(fIndexEngine);
  aWriter.WriteString(fDescription);
  if (version == 1)
    aWriter.WriteBoolean(fDuplicates == idAllowDuplicates);
  else
    aWriter.WriteInteger(static_cast<int32_t>(fDuplicates));
  // The body does not name the key's class; WriteEntries of the indices descriptor writes that
  // name ahead of it.
  fKeyDescriptor->WriteToStream(aWriter, aVersion);
}

void TqvIndexDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  CheckNotReadOnly();
  fIndexEngine = aReader.ReadString();
  fDescription = aReader.ReadString();
  if (version == 1) {
    fDuplicates = aReader.ReadBoolean() ? idAllowDuplicates : idUnique;
  } else {
    const int32_t mode = aReader.ReadInteger();
    // The range is tested on the integer before the cast, so a damaged stream cannot produce a
    // mode outside the enum.
    if (mode < idUnique || mode > idAllowDuplicates)
      RaiseItemError(qvErrIncompatibleStream);
    fDuplicates = static_cast<TqvIndexDuplicates>(mode);
  }
  // Reads into the key made at construction, so the index must have been created with the key
  // class that was stored.
  fKeyDescriptor->ReadFromStream(aReader);
}

}  // namespace quill
