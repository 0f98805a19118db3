/*
 * Describes how a table is physically stored, as a tree of small items for heaps, records,
 * compression, BLOBs, autoinc values, streams and custom entries. Most of them pair an engine name
 * with optional sub-descriptors kept in slots: Add methods fill a slot, CheckValid supplies
 * missing mandatory ones, and ReadSlot rebuilds them from class names. Writers choose a body
 * version from the dictionary stream version, and readers accept the older bodies and fill in what
 * those lacked. Items that name a file stay registered with TqvFilesDescriptor for their whole
 * life, so their numbers follow when files are renumbered.
 */
#include "engine/foundation/schema/qvsdStorageDescriptors.h"

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "platform/Filer.h"
#include "platform/SysUtils.h"

namespace quill {

using platform::Format;
using platform::TReader;
using platform::TWriter;

// The factory has to fit the constructor: the owned form passes just an owner, the section form
// also a header section, the custom form also a name. Its first template argument is the family's
// base and the second the class to create. TqvEngineNamedDescriptor and TqvFileNumberHolder have
// no class record here, so their direct descendants name TqvDictionaryItem as parent.
QV_IMPLEMENT_ITEM_CLASS(TqvBaseBlockHeapDescriptor, TqvDictionaryItem, TqvBlockHeapDescriptorClass,
                        EqvBaseBlockHeapDescriptorException,
                        &qvOwnedDescriptorFactory<TqvBaseBlockHeapDescriptor, TqvBaseBlockHeapDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseHeapDescriptor, TqvDictionaryItem, TqvHeapDescriptorClass,
                        EqvBaseHeapDescriptorException,
                        &qvOwnedDescriptorFactory<TqvBaseHeapDescriptor, TqvBaseHeapDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseRecordDescriptor, TqvDictionaryItem, TqvRecordDescriptorClass,
                        EqvBaseRecordDescriptorException,
                        &qvSectionDescriptorFactory<TqvBaseRecordDescriptor, TqvBaseRecordDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvHeapRecordDescriptor, TqvBaseRecordDescriptor, TqvRecordDescriptorClass,
                        EqvHeapRecordDescriptorException,
                        &qvSectionDescriptorFactory<TqvBaseRecordDescriptor, TqvHeapRecordDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseRecordCompressionDescriptor, TqvDictionaryItem, TqvRecordCompressionDescriptorClass,
                        EqvBaseRecordCompressionDescriptorException,
                        &qvOwnedDescriptorFactory<TqvBaseRecordCompressionDescriptor,
                                                  TqvBaseRecordCompressionDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseBlobDescriptor, TqvDictionaryItem, TqvBlobDescriptorClass,
                        EqvBaseBlobDescriptorException,
                        &qvSectionDescriptorFactory<TqvBaseBlobDescriptor, TqvBaseBlobDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvHeapBlobDescriptor, TqvBaseBlobDescriptor, TqvBlobDescriptorClass,
                        EqvHeapBlobDescriptorException,
                        &qvSectionDescriptorFactory<TqvBaseBlobDescriptor, TqvHeapBlobDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseAutoIncDescriptor, TqvDictionaryItem, TqvAutoIncDescriptorClass,
                        EqvBaseAutoIncDescriptorException,
                        &qvSectionDescriptorFactory<TqvBaseAutoIncDescriptor, TqvBaseAutoIncDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvAdvAutoIncDescriptor, TqvBaseAutoIncDescriptor, TqvAutoIncDescriptorClass,
                        EqvAdvAutoIncDescriptorException,
                        &qvSectionDescriptorFactory<TqvBaseAutoIncDescriptor, TqvAdvAutoIncDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseStreamDescriptor, TqvDictionaryItem, TqvStreamDescriptorClass,
                        EqvBaseStreamDescriptorException,
                        &qvSectionDescriptorFactory<TqvBaseStreamDescriptor, TqvBaseStreamDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseCustomDescriptor, TqvDictionaryItem, TqvCustomDescriptorClass,
                        EqvBaseCustomDescriptorException, &qvCustomDescriptorFactory<TqvBaseCustomDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvCustomDescsDescriptor, TqvDictionaryItem, TqvCustomDescsDescriptorClass,
                        EqvCustomDescsDescriptorException,
                        &qvOwnedDescriptorFactory<TqvCustomDescsDescriptor, TqvCustomDescsDescriptor>)

namespace {

// One list for each family, so a class name read from a stream is looked up among the classes that
// fit the slot. The heap and advanced variants use the list of their base class.
platform::TStringList* gBlockHeapDescriptorRegistry = nullptr;
platform::TStringList* gHeapDescriptorRegistry = nullptr;
platform::TStringList* gRecordDescriptorRegistry = nullptr;
platform::TStringList* gRecordCompressionDescriptorRegistry = nullptr;
platform::TStringList* gBlobDescriptorRegistry = nullptr;
platform::TStringList* gAutoIncDescriptorRegistry = nullptr;
platform::TStringList* gStreamDescriptorRegistry = nullptr;
platform::TStringList* gCustomDescriptorRegistry = nullptr;
platform::TStringList* gCustomDescsDescriptorRegistry = nullptr;

// The body version of a descriptor written at dictionary stream version
// aVersion: aOlder below 20000, else aCurrent.
int32_t BodyVersion(int32_t aVersion, int32_t aOlder, int32_t aCurrent) noexcept
{
  // BodyVersion(19999, 1, 2) gives 1 and BodyVersion(20000, 1, 2) gives 2.
  return aVersion < qvDictDescriptorThreshold ? aOlder : aCurrent;
}

// A sub-descriptor slot of the storage bodies: Bool(present) and, when
// present, Str(class name) and the body.
void WriteBareSlot(TWriter& aWriter, TqvDictionaryItem* aItem, int32_t aVersion)
{
  // The counterpart is ReadSlot; flag, name and body must stay in step with it.
  aWriter.WriteBoolean(aItem != nullptr);
  if (aItem) {
    aWriter.WriteAsciiString(aItem->ClassType().Name);
    aItem->WriteToStream(aWriter, aVersion);
  }
}

// Replaces the sub-descriptor in aSlot by a new one of aClass (of the
// slot's base class when nullptr), owned by aOwner.
template <class Item, class Meta>
Item* ReplaceSlot(TqvItemPtr<Item>& aSlot, const Meta* aClass, TqvDictionaryItem* aOwner)
{
  // Frees the old object first, so pointers to it end here and a failing Create leaves the slot
  // empty. The read-only check is up to the callers.
  aSlot.reset();
  const Meta& cls = aClass ? *aClass : Item::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  aSlot.reset(cls.Create(aOwner));
  return aSlot.get();
}

// True when aNumber lies outside the files of the related files descriptor
// (never without one).
bool OutsideFiles(TqvDictionaryItem* aItem, int32_t aNumber)
{
  auto* files = aItem->FindRelated<TqvFilesDescriptor>();
  // With two files the numbers 0 and 1 are inside, -1 and 2 outside. Without a files descriptor
  // there is nothing to compare with, so any number passes.
  return files && (aNumber < 0 || aNumber >= files->GetFileCount());
}

// 9999 "Invalid file number: %d" when aNumber lies outside the related files.
void CheckFileNumber(TqvDictionaryItem* aItem, int32_t aNumber)
{
  if (OutsideFiles(aItem, aNumber))
    qvRaiseItemException(aItem->ItemClass(), qvErrInvalidDescNum, Format(u"Invalid file number: %d", {aNumber}));
}

// How a holder's file number aNumber follows a file renumbering; the removal
// of its own file is refused before it happens (15502).
void FollowFileChange(TqvDictionaryItem* aItem, int32_t& aNumber, bool aBefore, int32_t aOld, int32_t aNew,
                      std::u16string_view aEngineKind)
{
  // Each change is announced twice. The first call may only object: for a holder of file 2, old 2
  // with a negative new number (a removal) raises, while old 2 with new 0 passes.
  if (aBefore) {
    if (aOld == aNumber && aNew < 0)
      qvRaiseItemException(
          aItem->ItemClass(), qvErrInUse,
          Format(u"Cannot remove file %d because it is still referenced by %s", {aOld, aEngineKind}));
    return;
  }
  // Reached in the second call alone, so a change that some holder refused has altered no number.
  qvFollowNumberChange(aNumber, aOld, aNew);
}

}  // namespace

// Takes a class record and not an item, so a name can be tested before the descriptor exists. Any
// nonzero result of the identifier check is a refusal.
void qvCheckCustomDescriptorName(const TqvDictionaryItemClass& aClass, std::u16string_view aName)
{
  if (qvCheckIdentifier(aName, qvErrInvalidName, false, true) != 0)
    qvRaiseItemException(aClass, qvErrInvalidName);
}

// ---------------------------------------------------------------------------
// TqvEngineNamedDescriptor

TqvEngineNamedDescriptor::TqvEngineNamedDescriptor(TOwner* aOwner, std::u16string_view aEngineName)
    : TqvDictionaryItem(aOwner), fEngineName(aEngineName)
{
}

void TqvEngineNamedDescriptor::SetEngineName(std::u16string_view aName)
{
  CheckNotReadOnly();
  fEngineName.assign(aName);
}

bool TqvEngineNamedDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  // Engine names are compared without regard to case, so "Heap" and "HEAP" are equal. The cast
  // relies on the base comparison before it.
  return TqvDictionaryItem::IsEqual(aOther) &&
         platform::SameText(fEngineName, static_cast<const TqvEngineNamedDescriptor*>(aOther)->fEngineName);
}

// Used by classes whose body is just the engine name. Those with more settings write the name
// inside their own versioned body and bypass this method; calling it as well would add a second
// version number and name.
void TqvEngineNamedDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(fEngineName);
}

void TqvEngineNamedDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // Stands before the assignment, so a read-only item keeps its name.
  CheckNotReadOnly();
  fEngineName = aReader.ReadString();
}

// Reads what WriteBareSlot wrote. aAdd is the owner's Add method, so a slot is filled from a
// stream in the same way, and with the same read-only check, as by a direct call. aLabel names the
// kind of descriptor for the error about an unknown class.
template <class Item, class Add>
void TqvEngineNamedDescriptor::ReadSlot(TReader& aReader, TqvItemPtr<Item>& aSlot, std::u16string_view aLabel,
                                        bool aDefaultWhenAbsent, Add aAdd)
{
  if (aReader.ReadBoolean()) {
    const auto& cls = FindClassOrRaise(Item::ClassInfo, aReader.ReadString(), aLabel);
    aAdd(&cls)->ReadFromStream(aReader);
  } else if (aDefaultWhenAbsent) {
    // Older bodies may lack a descriptor that is mandatory now; the family's base class takes its
    // place.
    aAdd(nullptr);
  } else {
    // In a current body absence is meant literally, so whatever the slot held before is dropped.
    aSlot.reset();
  }
}

// ---------------------------------------------------------------------------
// TqvBaseBlockHeapDescriptor

TqvBaseBlockHeapDescriptor::TqvBaseBlockHeapDescriptor(TOwner* aOwner)
    : TqvEngineNamedDescriptor(aOwner, qvDefaultEngineName)
{
}

platform::TStringList** TqvBaseBlockHeapDescriptor::GetRegistry()
{
  return &gBlockHeapDescriptorRegistry;
}

// ---------------------------------------------------------------------------
// TqvBaseHeapDescriptor

TqvBaseHeapDescriptor::TqvBaseHeapDescriptor(TOwner* aOwner)
    : TqvEngineNamedDescriptor(aOwner, qvDefaultEngineName)
{
}

TqvBaseHeapDescriptor::~TqvBaseHeapDescriptor() = default;

platform::TStringList** TqvBaseHeapDescriptor::GetRegistry()
{
  return &gHeapDescriptorRegistry;
}

TqvBaseBlockHeapDescriptor* TqvBaseHeapDescriptor::AddBlockHeapDescriptor(const TqvBlockHeapDescriptorClass* aClass)
{
  CheckNotReadOnly();
  return ReplaceSlot(fBlockHeap, aClass, this);
}

void TqvBaseHeapDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  // The block heap is mandatory. Validation creates the default one, so this call can change the
  // item and is subject to the read-only check in AddBlockHeapDescriptor.
  if (!fBlockHeap)
    AddBlockHeapDescriptor();
  fBlockHeap->CheckValid();
}

bool TqvBaseHeapDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvEngineNamedDescriptor::IsEqual(aOther) &&
         ItemsEqual(fBlockHeap.get(), static_cast<const TqvBaseHeapDescriptor*>(aOther)->fBlockHeap.get());
}

void TqvBaseHeapDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  // Skips TqvEngineNamedDescriptor on purpose: the engine name follows below, under this class's
  // own version number.
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  // Versions 1 and 2 have the same layout. They differ in what an empty slot means to the reader:
  // a default block heap in version 1, none in version 2.
  aWriter.WriteInteger(BodyVersion(aVersion, 1, 2));
  aWriter.WriteString(fEngineName);
  WriteBareSlot(aWriter, fBlockHeap.get(), aVersion);
}

void TqvBaseHeapDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  // The version is kept because it decides how an absent block heap is treated below.
  const int32_t version = ReadVersion(aReader, 1, 2);
  CheckNotReadOnly();
  fEngineName = aReader.ReadString();
  ReadSlot(aReader, fBlockHeap, u"BlockHeapDescriptor", version == 1,
           [this](const TqvBlockHeapDescriptorClass* aClass) { return AddBlockHeapDescriptor(aClass); });
}

// ---------------------------------------------------------------------------
// TqvFileNumberHolder

TqvFileNumberHolder::TqvFileNumberHolder(TOwner* aOwner, std::string_view aHeaderSection,
                                         std::u16string_view aEngineKind)
    : TqvEngineNamedDescriptor(aOwner, qvDefaultEngineName),
      fHeaderSection(aHeaderSection),
      fEngineKind(aEngineKind)
{
}

// Ends the registration made in AfterConstruction; otherwise a later file change would call a
// destroyed object.
TqvFileNumberHolder::~TqvFileNumberHolder()
{
  TqvFilesDescriptor::UnregisterFileChangeNotify(*this);
}

// Registration waits until construction is complete, because FileNumberChange is called on the
// registered object. A descendant that overrides this must call it, or its file number will no
// longer follow renumbering.
void TqvFileNumberHolder::AfterConstruction()
{
  TqvDictionaryItem::AfterConstruction();
  TqvFilesDescriptor::RegisterFileChangeNotify(*this);
}

void TqvFileNumberHolder::SetFileNumber(int32_t aNumber)
{
  CheckNotReadOnly();
  // Tested before the assignment, so a refused number leaves the old one in place.
  CheckFileNumber(this, aNumber);
  fFileNumber = aNumber;
}

void TqvFileNumberHolder::FileNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  // fEngineKind completes the refusal, as in "Cannot remove file 2 because it is still referenced
  // by a record engine".
  FollowFileChange(this, fFileNumber, aBefore, aOld, aNew, fEngineKind);
}

void TqvFileNumberHolder::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  // Needed in addition to the setter's check: the reader stores the number untested, and the set
  // of files may have been absent or different when it was set.
  CheckFileNumber(this, fFileNumber);
}

bool TqvFileNumberHolder::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvEngineNamedDescriptor::IsEqual(aOther) &&
         fFileNumber == static_cast<const TqvFileNumberHolder*>(aOther)->fFileNumber;
}

void TqvFileNumberHolder::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  // As in the heap descriptor, the engine name is written under this body's version and not by the
  // direct base.
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  const int32_t version = BodyVersion(aVersion, 1, 2);
  aWriter.WriteInteger(version);
  aWriter.WriteString(fEngineName);
  // Older dictionaries have no field for the number, so it is lost there: file 3 written at
  // version 19999 is read back as 0.
  if (version >= 2)
    aWriter.WriteInteger(fFileNumber);
}

void TqvFileNumberHolder::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  // Also decides whether a file number follows the engine name.
  const int32_t version = ReadVersion(aReader, 1, 2);
  CheckNotReadOnly();
  fEngineName = aReader.ReadString();
  // Older bodies kept the records and BLOBs in the files of the older
  // dictionary layout; validation checks the number.
  fFileNumber = version >= 2 ? aReader.ReadInteger() : 0;
}

// ---------------------------------------------------------------------------
// TqvBaseRecordDescriptor

TqvBaseRecordDescriptor::TqvBaseRecordDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvFileNumberHolder(aOwner, aHeaderSection, u"a record engine")
{
}

platform::TStringList** TqvBaseRecordDescriptor::GetRegistry()
{
  return &gRecordDescriptorRegistry;
}

// ---------------------------------------------------------------------------
// TqvBaseRecordCompressionDescriptor

TqvBaseRecordCompressionDescriptor::TqvBaseRecordCompressionDescriptor(TOwner* aOwner)
    : TqvEngineNamedDescriptor(aOwner, u"Smart")
{
}

platform::TStringList** TqvBaseRecordCompressionDescriptor::GetRegistry()
{
  return &gRecordCompressionDescriptorRegistry;
}

// ---------------------------------------------------------------------------
// TqvHeapRecordDescriptor

TqvHeapRecordDescriptor::TqvHeapRecordDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvBaseRecordDescriptor(aOwner, aHeaderSection)
{
}

TqvHeapRecordDescriptor::~TqvHeapRecordDescriptor() = default;

TqvBaseHeapDescriptor* TqvHeapRecordDescriptor::AddHeapDescriptor(const TqvHeapDescriptorClass* aClass)
{
  CheckNotReadOnly();
  return ReplaceSlot(fHeap, aClass, this);
}

TqvBaseRecordCompressionDescriptor* TqvHeapRecordDescriptor::AddRecordCompressionDescriptor(
    const TqvRecordCompressionDescriptorClass* aClass)
{
  CheckNotReadOnly();
  return ReplaceSlot(fCompression, aClass, this);
}

// Compression is optional, so it can be taken away; the heap is mandatory and can just be
// replaced.
void TqvHeapRecordDescriptor::RemoveRecordCompressionDescriptor()
{
  CheckNotReadOnly();
  fCompression.reset();
}

void TqvHeapRecordDescriptor::CheckValid()
{
  TqvBaseRecordDescriptor::CheckValid();
  // A missing heap is created, whereas missing compression is valid and stays missing.
  if (!fHeap)
    AddHeapDescriptor();
  fHeap->CheckValid();
  if (fCompression)
    fCompression->CheckValid();
}

bool TqvHeapRecordDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  // The base covers engine name and file number; the two slots are compared once the class is
  // known to match.
  if (!TqvBaseRecordDescriptor::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvHeapRecordDescriptor*>(aOther);
  return ItemsEqual(fHeap.get(), other->fHeap.get()) && ItemsEqual(fCompression.get(), other->fCompression.get());
}

void TqvHeapRecordDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseRecordDescriptor::WriteToStream(aWriter, aVersion);
  // The body follows that of the base class, and each has its own number: at dictionary version
  // 20000 the stream holds a 2 from TqvFileNumberHolder and then this 3.
  const int32_t version = BodyVersion(aVersion, 1, 3);
  aWriter.WriteInteger(version);
  WriteBareSlot(aWriter, fHeap.get(), aVersion);
  // For older dictionaries the compression descriptor is left out, so it does not survive a round
  // trip through them.
  if (version >= 3)
    WriteBareSlot(aWriter, fCompression.get(), aVersion);
}

void TqvHeapRecordDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseRecordDescriptor::ReadFromStream(aReader);
  // Version 2 is accepted although the writer produces just 1 and 3. It is read as a heap slot
  // without compression, and an absent heap stays absent.
  const int32_t version = ReadVersion(aReader, 1, 3);
  // Only version 1 turns an absent heap into a default one at this point; for the later versions
  // CheckValid does it.
  ReadSlot(aReader, fHeap, u"HeapDescriptor", version == 1,
           [this](const TqvHeapDescriptorClass* aClass) { return AddHeapDescriptor(aClass); });
  // Bodies before version 3 say nothing about compression, so the slot is cleared and an item read
  // over an existing one keeps no stale compression.
  if (version >= 3)
    ReadSlot(aReader, fCompression, u"RecordCompressionDescriptor", false,
             [this](const TqvRecordCompressionDescriptorClass* aClass) {
               return AddRecordCompressionDescriptor(aClass);
             });
  else
    fCompression.reset();
}

// ---------------------------------------------------------------------------
// TqvBaseBlobDescriptor

TqvBaseBlobDescriptor::TqvBaseBlobDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvFileNumberHolder(aOwner, aHeaderSection, u"a blob engine")
{
}

platform::TStringList** TqvBaseBlobDescriptor::GetRegistry()
{
  return &gBlobDescriptorRegistry;
}

// ---------------------------------------------------------------------------
// TqvHeapBlobDescriptor

TqvHeapBlobDescriptor::TqvHeapBlobDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvBaseBlobDescriptor(aOwner, aHeaderSection)
{
}

TqvHeapBlobDescriptor::~TqvHeapBlobDescriptor() = default;

TqvBaseHeapDescriptor* TqvHeapBlobDescriptor::AddHeapDescriptor(const TqvHeapDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // The new heap belongs to this descriptor, and a heap returned by an earlier call is freed.
  return ReplaceSlot(fHeap, aClass, this);
}

void TqvHeapBlobDescriptor::CheckValid()
{
  TqvBaseBlobDescriptor::CheckValid();
  // A BLOB heap is mandatory, so validation may create the default one before checking it.
  if (!fHeap)
    AddHeapDescriptor();
  fHeap->CheckValid();
}

bool TqvHeapBlobDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseBlobDescriptor::IsEqual(aOther) &&
         ItemsEqual(fHeap.get(), static_cast<const TqvHeapBlobDescriptor*>(aOther)->fHeap.get());
}

void TqvHeapBlobDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseBlobDescriptor::WriteToStream(aWriter, aVersion);
  // Both versions share one layout; the number tells the reader whether an absent heap stands for
  // the default or for none.
  aWriter.WriteInteger(BodyVersion(aVersion, 1, 2));
  WriteBareSlot(aWriter, fHeap.get(), aVersion);
}

void TqvHeapBlobDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseBlobDescriptor::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  ReadSlot(aReader, fHeap, u"HeapDescriptor", version == 1,
           [this](const TqvHeapDescriptorClass* aClass) { return AddHeapDescriptor(aClass); });
}

// ---------------------------------------------------------------------------
// TqvBaseAutoIncDescriptor

TqvBaseAutoIncDescriptor::TqvBaseAutoIncDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvFileNumberHolder(aOwner, aHeaderSection, u"an autoinc engine")
{
}

platform::TStringList** TqvBaseAutoIncDescriptor::GetRegistry()
{
  return &gAutoIncDescriptorRegistry;
}

// Replaces the writer of TqvFileNumberHolder because the layout differs: here version 1 already
// contains the file number, and it is written whatever aVersion is.
void TqvBaseAutoIncDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(fEngineName);
  aWriter.WriteInteger(fFileNumber);
}

void TqvBaseAutoIncDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  // Must not be handed to TqvFileNumberHolder, which takes version 1 to mean that no file number
  // follows.
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  fEngineName = aReader.ReadString();
  // Stored untested; a number outside the files is found by CheckValid.
  fFileNumber = aReader.ReadInteger();
}

// ---------------------------------------------------------------------------
// TqvAdvAutoIncDescriptor

void TqvAdvAutoIncDescriptor::SetInitialValue(int32_t aValue)
{
  CheckNotReadOnly();
  fInitialValue = aValue;
}

void TqvAdvAutoIncDescriptor::SetStep(int32_t aValue)
{
  CheckNotReadOnly();
  fStep = aValue;
}

bool TqvAdvAutoIncDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  // Engine name and file number are compared by the inherited method; only the numbering settings
  // are left for this one.
  if (!TqvBaseAutoIncDescriptor::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvAdvAutoIncDescriptor*>(aOther);
  return fInitialValue == other->fInitialValue && fStep == other->fStep;
}

void TqvAdvAutoIncDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseAutoIncDescriptor::WriteToStream(aWriter, aVersion);
  // Written as version 2 for every dictionary version, so the first number is the initial value
  // itself and not the seed.
  aWriter.WriteInteger(2);
  aWriter.WriteInteger(fInitialValue);
  aWriter.WriteInteger(fStep);
}

void TqvAdvAutoIncDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseAutoIncDescriptor::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  // Both numbers are read before either is used, because converting a version 1 body needs the
  // step as well.
  const int32_t first = aReader.ReadInteger();
  const int32_t step = aReader.ReadInteger();
  // A seed of 10 with step 5 becomes an initial value of 15, and seed 0 with step 1 becomes 1.
  if (version == 1) {
    // Version 1 kept the seed, the value before the first one handed out.
    const int64_t initial = int64_t{first} + step;
    // The sum is formed in 64 bits so that it cannot overflow before this test. Seed 2147483647
    // with step 1 gives 2147483648, which no longer fits and raises, with the initial value and
    // step still unchanged.
    if (initial < INT32_MIN || initial > INT32_MAX)
      RaiseItemError(qvErrIncompatibleStream);
    fInitialValue = static_cast<int32_t>(initial);
  } else {
    fInitialValue = first;
  }
  fStep = step;
}

// ---------------------------------------------------------------------------
// TqvBaseStreamDescriptor

TqvBaseStreamDescriptor::TqvBaseStreamDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvEngineNamedDescriptor(aOwner, qvDefaultEngineName), fHeaderSection(aHeaderSection)
{
}

platform::TStringList** TqvBaseStreamDescriptor::GetRegistry()
{
  return &gStreamDescriptorRegistry;
}

// ---------------------------------------------------------------------------
// TqvBaseCustomDescriptor

TqvBaseCustomDescriptor::TqvBaseCustomDescriptor(TOwner* aOwner, std::u16string_view aName)
    : TqvDictionaryItem(aOwner), fName(aName)
{
}

platform::TStringList** TqvBaseCustomDescriptor::GetRegistry()
{
  return &gCustomDescriptorRegistry;
}

void TqvBaseCustomDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  // AddCustomDescriptor has checked its names already, but names read from a stream arrive
  // unchecked and are tested here.
  if (qvCheckIdentifier(fName, qvErrInvalidName, false, true) != 0)
    RaiseItemError(qvErrInvalidName);
}

bool TqvBaseCustomDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  // Names are compared exactly here, while the uniqueness tests of the list ignore case: "Audit"
  // and "AUDIT" are not equal but cannot both be in one list.
  return TqvDictionaryItem::IsEqual(aOther) && fName == static_cast<const TqvBaseCustomDescriptor*>(aOther)->fName;
}

// ---------------------------------------------------------------------------
// TqvCustomDescsDescriptor

TqvCustomDescsDescriptor::TqvCustomDescsDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

TqvCustomDescsDescriptor::~TqvCustomDescsDescriptor()
{
  FreeDescriptors();
}

platform::TStringList** TqvCustomDescsDescriptor::GetRegistry()
{
  return &gCustomDescsDescriptorRegistry;
}

// Removes from the back, so the descriptor added last is freed first, an order that vector::clear
// does not promise. There is no read-only check, as the destructor needs this too;
// ClearCustomDescriptors adds it.
void TqvCustomDescsDescriptor::FreeDescriptors() noexcept
{
  while (!fDescriptors.empty())
    fDescriptors.pop_back();
}

TqvBaseCustomDescriptor* TqvCustomDescsDescriptor::GetCustomDescriptor(int32_t aIndex) const
{
  // A bad index raises here, unlike in RemoveCustomDescriptor, which ignores it.
  if (aIndex < 0 || aIndex >= GetCustomDescriptorCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fDescriptors[static_cast<size_t>(aIndex)].get();
}

TqvBaseCustomDescriptor* TqvCustomDescsDescriptor::AddCustomDescriptor(std::u16string_view aName,
                                                                       const TqvCustomDescriptorClass* aClass)
{
  CheckNotReadOnly();
  if (qvCheckIdentifier(aName, qvErrInvalidName, false, true) != 0)
    RaiseItemError(qvErrInvalidName);
  // Uniqueness ignores case: once "Audit" exists, "AUDIT" is refused.
  if (IndexOfCustomDescriptor(aName) >= 0)
    RaiseItemError(qvErrNameNotUnique, u"Duplicated custom descriptor name: %s", {aName});
  const TqvCustomDescriptorClass& cls = aClass ? *aClass : TqvBaseCustomDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  // Owned from the moment it exists, so it is not leaked if growing the vector fails.
  TqvItemPtr<TqvBaseCustomDescriptor> descriptor(cls.Create(this, aName));
  fDescriptors.push_back(std::move(descriptor));
  return fDescriptors.back().get();
}

void TqvCustomDescsDescriptor::ClearCustomDescriptors()
{
  CheckNotReadOnly();
  FreeDescriptors();
}

// Linear search in list order without regard to case; -1 means not found.
int32_t TqvCustomDescsDescriptor::IndexOfCustomDescriptor(std::u16string_view aName) const
{
  for (size_t i = 0; i < fDescriptors.size(); ++i)
    if (platform::SameText(fDescriptors[i]->GetName(), aName))
      return static_cast<int32_t>(i);
  return -1;
}

void TqvCustomDescsDescriptor::RemoveCustomDescriptor(int32_t aIndex)
{
  CheckNotReadOnly();
  // An index out of range is ignored, so the -1 of a failed IndexOfCustomDescriptor can be passed
  // straight in.
  if (aIndex < 0 || aIndex >= GetCustomDescriptorCount())
    return;
  // Moved out first, so the descriptor is destroyed when the method ends and the list is already
  // consistent by then. Later entries move down: removing index 1 of three puts the third at index
  // 1.
  TqvItemPtr<TqvBaseCustomDescriptor> removed = std::move(fDescriptors[static_cast<size_t>(aIndex)]);
  fDescriptors.erase(fDescriptors.begin() + aIndex);
}

void TqvCustomDescsDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  for (size_t i = 0; i < fDescriptors.size(); ++i) {
    // Compares each entry with those before it, so each pair is tested once. This is where
    // duplicates from a stream are found, since ReadEntries accepts them.
    for (size_t j = 0; j < i; ++j)
      if (platform::SameText(fDescriptors[j]->GetName(), fDescriptors[i]->GetName()))
        RaiseItemError(qvErrNameNotUnique, u"Duplicated custom descriptor name: %s", {fDescriptors[i]->GetName()});
    fDescriptors[i]->CheckValid();
  }
}

bool TqvCustomDescsDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvCustomDescsDescriptor*>(aOther);
  if (other->fDescriptors.size() != fDescriptors.size())
    return false;
  // Position matters: the same descriptors in another order make the lists unequal.
  for (size_t i = 0; i < fDescriptors.size(); ++i)
    if (!fDescriptors[i]->IsEqual(other->fDescriptors[i].get()))
      return false;
  return true;
}

void TqvCustomDescsDescriptor::WriteEntries(TWriter& aWriter, int32_t aVersion)
{
  aWriter.WriteInteger(GetCustomDescriptorCount());
  for (auto& descriptor : fDescriptors) {
    aWriter.WriteAsciiString(descriptor->ClassType().Name);
    // The list writes the name, not the descriptor, because the reader must pass it to the
    // constructor before the body can be read.
    aWriter.WriteString(descriptor->GetName());
    descriptor->WriteToStream(aWriter, aVersion);
  }
}

void TqvCustomDescsDescriptor::ReadEntries(TReader& aReader)
{
  // Existing entries are replaced, not added to. The call also makes the read-only check on which
  // the insertions below depend.
  ClearCustomDescriptors();
  const int32_t count = ReadCount(aReader);
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls =
        FindClassOrRaise(TqvBaseCustomDescriptor::ClassInfo, aReader.ReadString(), u"CustomDescriptor");
    const std::u16string name = aReader.ReadString();
    // A registered class without a constructor function cannot be instantiated, so reading stops
    // at such an entry.
    if (!cls.Create)
      platform::AssertionFailure();
    TqvItemPtr<TqvBaseCustomDescriptor> descriptor(cls.Create(this, name));
    // The list takes ownership before the body is read. If the body fails, the entries read so
    // far, including this incomplete one, stay in the list and are freed with it.
    fDescriptors.push_back(std::move(descriptor));
    fDescriptors.back()->ReadFromStream(aReader);
  }
}

void TqvCustomDescsDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  // Applies to an empty list too, so code writing an older dictionary has to leave this item out.
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
  WriteEntries(aWriter, aVersion);
}

void TqvCustomDescsDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  // Checked before ReadEntries clears the list, so an unsupported version leaves the existing
  // entries alone.
  ReadVersion(aReader, 1, 1);
  ReadEntries(aReader);
}

}  // namespace quill
