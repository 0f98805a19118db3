/*
 * Builds, edits, checks, compares and streams one column of a table schema. Construction stores
 * the given values; AfterConstruction then checks name and type and lets the type rule in the
 * class record settle units, decimals, required flag and length. The setters store raw values and
 * leave that rule to a later ApplyTypeAttributes. The stream body holds neither name nor type, so
 * these must be set before ReadFromStream, which compares the stored length with the one the field
 * already has. Default value and validations are owned children, streamed as class name plus body
 * and made again through their class records.
 */
#include "engine/foundation/schema/qvsdFieldDescriptor.h"

#include <cstring>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "platform/Filer.h"
#include "platform/Variants.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

// The last two entries are the factory and the type rule. Both are called through the record, so a
// derived class can put its own in their place.
QV_IMPLEMENT_ITEM_CLASS(TqvFieldDescriptor, TqvLocalizedDictionaryItem, TqvFieldDescriptorClass,
                        EqvFieldDescriptorException, &qvFieldDescriptorFactory<TqvFieldDescriptor>,
                        &TqvFieldDescriptor::AdjustTypeAttributes)

namespace {

// Handed out by address in GetRegistry, so that the holder of the address can set the pointer
// itself.
platform::TStringList* gFieldDescriptorRegistry = nullptr;

const char16_t* BoolText(bool aValue)
{
  return aValue ? u"True" : u"False";
}

bool IsBlobType(TqvFieldType aType)
{
  return aType == qvtBlob || aType == qvtBlobMemo || aType == qvtBlobGraphic || aType == qvtBlobWideMemo;
}

}  // namespace

// Leaves fLength at 0 until AfterConstruction has run the type rule, so nothing may be sized by it
// before then.
TqvFieldDescriptor::TqvFieldDescriptor(TOwner* aOwner, std::u16string_view aName, std::u16string_view aDesc,
                                       TqvFieldType aType, int32_t aUnits, int32_t aDecPl, bool aRequired)
    : TqvLocalizedDictionaryItem(aOwner),
      fName(aName),
      fDescription(aDesc),
      fType(aType),
      fUnits(aUnits),
      fDecPl(aDecPl),
      fRequired(aRequired)
{
}

// Defined here because the header only forward-declares the two sub-descriptor classes, and
// unique_ptr needs the complete types to delete them.
TqvFieldDescriptor::~TqvFieldDescriptor() = default;

void TqvFieldDescriptor::AfterConstruction()
{
  TqvLocalizedDictionaryItem::AfterConstruction();
  CheckName(fName);
  // Must come before ApplyTypeAttributes, which hands the type to the rule unchecked.
  CheckType(fType);
  ApplyTypeAttributes();
}

platform::TStringList** TqvFieldDescriptor::GetRegistry()
{
  return &gFieldDescriptorRegistry;
}

void TqvFieldDescriptor::AdjustTypeAttributes(TqvFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                                              int32_t& aLength)
{
  qvAdjustTypeAttributes(aType, aUnits, aDecPl, aRequired, aLength);
}

void TqvFieldDescriptor::ApplyTypeAttributes()
{
  // Goes through the record of the actual class, not straight to the static method, so that a
  // derived class's rule applies. The four values are rewritten in place.
  static_cast<const TqvFieldDescriptorClass&>(ClassType())
      .AdjustTypeAttributes(fType, fUnits, fDecPl, fRequired, fLength);
}

void TqvFieldDescriptor::CheckName(std::u16string_view aName) const
{
  if (qvCheckIdentifier(aName, qvErrInvalidFieldName, false, true) != 0)
    RaiseItemError(qvErrInvalidFieldName);
}

void TqvFieldDescriptor::CheckType(TqvFieldType aType) const
{
  // Only the types 0..30 have a layout; any other value would be used as
  // an index into the type tables.
  if (!qvIsValidFieldType(aType))
    RaiseItemError(qvErrInvalidFieldType);
}

// Needs a fields descriptor among the owners, else GetParentAs raises 8712. The name is stored
// last, so a refused rename leaves the old one.
void TqvFieldDescriptor::SetName(std::u16string_view aName)
{
  CheckNotReadOnly();
  CheckName(aName);
  // Every field counts, this one too: a rename that changes only the case
  // of letters is refused like any other clash.
  if (GetParentAs(&TqvDictionaryItem::AsFields, "TqvFieldsDescriptor")->IndexOfField(aName) >= 0)
    RaiseItemError(qvErrNameNotUnique);
  fName.assign(aName);
}

void TqvFieldDescriptor::SetDescription(std::u16string_view aDescription)
{
  CheckNotReadOnly();
  fDescription.assign(aDescription);
}

void TqvFieldDescriptor::SetType(TqvFieldType aType)
{
  CheckNotReadOnly();
  CheckType(aType);
  // fLength still belongs to the old type here; BufferToVariant and VariantToBuffer pass both on,
  // so run ApplyTypeAttributes before converting values.
  fType = aType;
}

void TqvFieldDescriptor::SetUnits(int32_t aUnits)
{
  CheckNotReadOnly();
  fUnits = aUnits;
}

void TqvFieldDescriptor::SetDecPl(int32_t aDecPl)
{
  CheckNotReadOnly();
  fDecPl = aDecPl;
}

void TqvFieldDescriptor::SetRequired(bool aRequired)
{
  CheckNotReadOnly();
  fRequired = aRequired;
}

void TqvFieldDescriptor::SetLength(int32_t aLength)
{
  CheckNotReadOnly();
  fLength = aLength;
}

void TqvFieldDescriptor::SetFlag(bool aFlag)
{
  CheckNotReadOnly();
  fFlag = aFlag;
}

TqvBaseDefaultValueDescriptor* TqvFieldDescriptor::AddDefaultValue(const TqvDefaultValueDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // The old default is destroyed first: pointers from earlier calls become invalid, and if Create
  // raises, the field is left with no default.
  fDefaultValue.reset();
  const TqvDefaultValueDescriptorClass& cls = aClass ? *aClass : TqvConstDefaultValueDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fDefaultValue.reset(cls.Create(this));
  return fDefaultValue.get();
}

void TqvFieldDescriptor::RemoveDefaultValue()
{
  CheckNotReadOnly();
  fDefaultValue.reset();
}

TqvFieldValidationsDescriptor* TqvFieldDescriptor::AddValidations(const TqvFieldValidationsDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // Same order as in AddDefaultValue: the old validations are gone before the new ones exist.
  fValidations.reset();
  const TqvFieldValidationsDescriptorClass& cls = aClass ? *aClass : TqvFieldValidationsDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fValidations.reset(cls.Create(this));
  return fValidations.get();
}

void TqvFieldDescriptor::RemoveValidations()
{
  CheckNotReadOnly();
  fValidations.reset();
}

uint16_t TqvFieldDescriptor::GetStorageCodePage()
{
  // The buffer conversions ask for the code page for each value they convert, so the cached one
  // saves a locale lookup each time.
  if (CacheActive())
    return CachedStorageCodePage();
  TqvLocaleDescriptor* locale = GetLocaleDescriptor();
  return locale ? locale->GetStorageCodePage() : 0;
}

void TqvFieldDescriptor::Assign(platform::TPersistent* aSource)
{
  auto* source = platform::As<TqvFieldDescriptor>(aSource);
  // Only another object of exactly this class gets its attributes copied here. The field number is
  // not copied and stays that of the target.
  if (source && &source->ClassType() == &ClassType() && source != this) {
    CheckNotReadOnly();
    fName = source->fName;
    fDescription = source->fDescription;
    fType = source->fType;
    fUnits = source->fUnits;
    fDecPl = source->fDecPl;
    fRequired = source->fRequired;
    // Must be copied before the inherited Assign streams the body: with a target length of 4 and a
    // source length of 20, ReadFromStream would otherwise raise 15498.
    fLength = source->fLength;
  }
  TqvLocalizedDictionaryItem::Assign(aSource);
}

bool TqvFieldDescriptor::FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                                              TqvDictionaryItem* aRequester)
{
  // Matches the base class and any class derived from it. Returning true with a null aItem ends
  // the search here instead of passing it to the owners.
  if (aClass.InheritsFrom(TqvBaseDefaultValueDescriptor::ClassInfo)) {
    aItem = fDefaultValue.get();
    return true;
  }
  // Only this exact class matches; a request for a derived one goes on to the inherited lookup.
  if (&aClass == &TqvFieldValidationsDescriptor::ClassInfo) {
    aItem = fValidations.get();
    return true;
  }
  return TqvLocalizedDictionaryItem::FindRelatedDescriptor(aClass, aItem, aRequester);
}

void TqvFieldDescriptor::CheckValid()
{
  TqvLocalizedDictionaryItem::CheckValid();
  CheckName(fName);

  // The rule runs on copies, so checking reports a difference without repairing it. For example, a
  // qvtAutoInc field set to required gets false in the copy and fails with "Expected False found
  // True".
  int32_t units = fUnits;
  int32_t decPl = fDecPl;
  bool required = fRequired;
  int32_t length = fLength;
  static_cast<const TqvFieldDescriptorClass&>(ClassType()).AdjustTypeAttributes(fType, units, decPl, required, length);
  if (units != fUnits)
    RaiseItemError(qvErrInvalidRecStruct, u"fdUnits is wrong for field %d (%s). Expected %d found %d.",
                   {fNumber, fName, units, fUnits});
  if (decPl != fDecPl)
    RaiseItemError(qvErrInvalidRecStruct, u"fdDecPl is wrong for field %d (%s). Expected %d found %d.",
                   {fNumber, fName, decPl, fDecPl});
  if (required != fRequired)
    RaiseItemError(qvErrInvalidRecStruct, u"fdRequired is wrong for field %d (%s). Expected %s found %s.",
                   {fNumber, fName, BoolText(required), BoolText(fRequired)});
  if (length != fLength)
    RaiseItemError(qvErrInvalidRecStruct, u"fdLength is wrong for field %d (%s). Expected %d found %d.",
                   {fNumber, fName, length, fLength});

  // The children are checked after the field's own attributes are known to agree with the type.
  if (fDefaultValue)
    fDefaultValue->CheckValid();
  if (fValidations)
    fValidations->CheckValid();

  // Validation can change the table: the first field of this type adds the descriptor it needs,
  // and later ones find it there. Without an owning table this raises 8712.
  if (fType == qvtAutoInc) {
    auto* table = GetParentAs(&TqvDictionaryItem::AsTable, "TqvBaseTableDescriptor");
    if (!table->GetAutoIncDescriptor())
      table->AddAutoIncDescriptor(nullptr);
  } else if (IsBlobType(fType)) {
    auto* table = GetParentAs(&TqvDictionaryItem::AsTable, "TqvBaseTableDescriptor");
    if (!table->GetBlobDescriptor())
      table->AddBlobDescriptor(nullptr);
  } else if (fType == qvtByteArray || fType == qvtShortString || fType == qvtNullString || fType == qvtWideString) {
    // The comparison above only shows that the units agree with the rule; zero or negative units
    // are refused here for the types listed.
    if (fUnits <= 0)
      RaiseItemError(qvErrInvalidFieldDesc, u"Units must be > 0");
  }
}

bool TqvFieldDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  // The inherited check requires exactly the same class, which makes the cast below valid.
  if (!TqvLocalizedDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvFieldDescriptor*>(aOther);
  // Types are compared by interchangeability, so two different types can count as equal. The
  // offset counts but the number does not: like columns at offsets 0 and 8 differ.
  return fName == other->fName && fDescription == other->fDescription && qvInterchangeable(fType, other->fType) &&
         fUnits == other->fUnits && fDecPl == other->fDecPl && fOffset == other->fOffset &&
         fLength == other->fLength && fRequired == other->fRequired &&
         ItemsEqual(fDefaultValue.get(), other->fDefaultValue.get()) &&
         ItemsEqual(fValidations.get(), other->fValidations.get()) && fFlag == other->fFlag;
}

void TqvFieldDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvLocalizedDictionaryItem::WriteToStream(aWriter, aVersion);
  int32_t version = 3;
  // The old layout has no place for a locale or validations, so they are refused rather than
  // silently dropped. Version 19999 writes 1, version 20000 writes 3. The item part is already
  // written when this raises.
  if (aVersion < qvDictDescriptorThreshold) {
    if (GetOwnLocaleDescriptor() || fValidations)
      RaiseItemError(qvErrIncompatibleVersion);
    version = 1;
  }
  aWriter.WriteInteger(version);
  aWriter.WriteInteger(fOffset);
  aWriter.WriteInteger(fLength);
  aWriter.WriteBoolean(fDefaultValue != nullptr);
  if (fDefaultValue) {
    // The name comes before the body because the reader needs it to find the class and create the
    // object that reads the rest.
    aWriter.WriteAsciiString(fDefaultValue->ClassType().Name);
    fDefaultValue->WriteToStream(aWriter, aVersion);
  }
  aWriter.WriteBoolean(fFlag);
  if (version >= 2)
    WriteLocaleToStream(aWriter, aVersion);
  if (version >= 3) {
    aWriter.WriteBoolean(fValidations != nullptr);
    if (fValidations) {
      aWriter.WriteAsciiString(fValidations->ClassType().Name);
      fValidations->WriteToStream(aWriter, aVersion);
    }
  }
}

void TqvFieldDescriptor::ReadFromStream(TReader& aReader)
{
  TqvLocalizedDictionaryItem::ReadFromStream(aReader);
  // Version 2, with locale but no validations, is accepted here although WriteToStream writes only
  // 1 or 3.
  const int32_t version = ReadVersion(aReader, 1, 3);
  CheckNotReadOnly();
  const int32_t offset = aReader.ReadInteger();
  const int32_t length = aReader.ReadInteger();
  // Checked before fOffset is assigned, so a refused body leaves the old offset in place.
  if (offset < 0 || length != fLength)
    RaiseItemError(qvErrIncompatibleStream);
  fOffset = offset;

  // An absent default also removes an existing one, so that reading into a field already in use,
  // as Assign does, ends with what the stream says.
  if (aReader.ReadBoolean()) {
    const auto& cls =
        FindClassOrRaise(TqvBaseDefaultValueDescriptor::ClassInfo, aReader.ReadString(), u"DefaultValueDescriptor");
    // A constant default holds the field's length in bytes, which follow in
    // the stream: refuse a length the stream cannot hold before sizing it.
    if (cls.InheritsFrom(TqvConstDefaultValueDescriptor::ClassInfo))
      CheckBytesLeft(aReader, fLength);
    AddDefaultValue(&cls)->ReadFromStream(aReader);
  } else if (fDefaultValue) {
    RemoveDefaultValue();
  }
  fFlag = aReader.ReadBoolean();

  // A version 1 body carries no locale, so a locale the field owned before must go.
  if (version >= 2)
    ReadLocaleFromStream(aReader);
  else if (GetOwnLocaleDescriptor())
    RemoveLocaleDescriptor();

  // The version test comes first, as older bodies have no such Bool and reading one would consume
  // bytes of whatever follows. Either way, old validations are then removed.
  if (version >= 3 && aReader.ReadBoolean()) {
    const auto& cls = FindClassOrRaise(TqvFieldValidationsDescriptor::ClassInfo, aReader.ReadString(),
                                       u"ValidationsDescriptor");
    AddValidations(&cls)->ReadFromStream(aReader);
  } else if (fValidations) {
    RemoveValidations();
  }
}

}  // namespace quill
