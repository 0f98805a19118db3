/*
 * Implements the common base of the schema tree's items. Each item knows its owner and lists the
 * items constructed under it; lookups for the dictionary, a parent or a related descriptor climb
 * the owner chain, while cache switching and dependency visits go down through the children.
 * Construction draws an ID from the nearest dictionary above, and that dictionary also decides
 * whether a change is allowed. The item part of a stream starts with a version that tells which
 * fields follow, and Assign copies an item by writing it to memory and reading it back. Two depth
 * counters alter how IDs are handled during copies and for transient items.
 */
#include "engine/foundation/schema/qvsdDictionaryItem.h"

#include <algorithm>
#include <functional>

#include "engine/foundation/qvllList.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "platform/Filer.h"
#include "platform/StringList.h"

namespace quill {

using platform::Format;
using platform::TClass;
using platform::TReader;
using platform::TWriter;

QV_IMPLEMENT_ITEM_CLASS(TqvDictionaryItem, TqvBaseRegisterableDescriptor, TqvDictionaryItemClass,
                        EqvDictionaryItemException)

namespace {

// Counters rather than flags, so that scopes can nest and normal handling returns only when the
// outermost one ends. Being per thread, a copy on one thread does not affect how another reads
// IDs.
thread_local int32_t tItemIDKeepDepth = 0;
thread_local int32_t tTransientItemDepth = 0;

// Raises the ID keep depth for a scope.
class TItemIDKeeper {
 public:
  TItemIDKeeper() { ++tItemIDKeepDepth; }
  // Runs also when the read inside the scope raises, so the depth cannot stay raised.
  ~TItemIDKeeper() { --tItemIDKeepDepth; }
};

// The data dictionary aOwner is, nullptr when it is none.
TqvDataDictionary* DictionaryOf(TqvDictionaryItem::TOwner* aOwner) noexcept
{
  auto* item = platform::As<TqvDictionaryItem>(aOwner);
  return item ? item->AsDataDictionary() : nullptr;
}

}  // namespace

int32_t qvItemIDKeepDepth() noexcept
{
  return tItemIDKeepDepth;
}

TqvTransientItemScope::TqvTransientItemScope() noexcept
{
  // Above zero, the item constructor skips its search for a dictionary, so items made in the scope
  // use up no ID.
  ++tTransientItemDepth;
}

TqvTransientItemScope::~TqvTransientItemScope()
{
  --tTransientItemDepth;
}

bool ItemsEqual(const TqvDictionaryItem* a, const TqvDictionaryItem* b)
{
  // Two null pointers are equal, a null and an item are not.
  if (!a || !b)
    return a == b;
  return a->IsEqual(b);
}

// Keeps n on the same element when one moves from aOld to aNew; a negative aOld is an insertion, a
// negative aNew a removal. With n = 3, moving 1 to 5 gives 2, moving 5 to 1 gives 4, removing 1
// gives 2, inserting at 3 gives 4, and moving 3 itself gives aNew. n must not be negative, as it
// could then equal an insertion's aOld.
void qvFollowNumberChange(int32_t& n, int32_t aOld, int32_t aNew) noexcept
{
  if (aOld == n)
    n = aNew;
  else if (aOld >= 0 && aOld < n && (aNew < 0 || aNew >= n))
    --n;
  else if ((aOld < 0 || aOld > n) && aNew >= 0 && aNew <= n)
    ++n;
}

// ---------------------------------------------------------------------------
// Life cycle

TqvDictionaryItem::TqvDictionaryItem(TOwner* aOwner) : fOwner(aOwner)
{
  // Starts at the owner and stops at the nearest dictionary; in a transient scope it starts at
  // null and does nothing. Without a dictionary fID keeps its initial value.
  for (TOwner* o = tTransientItemDepth == 0 ? aOwner : nullptr; o; o = o->GetOwner()) {
    if (auto* dict = DictionaryOf(o)) {
      fID = static_cast<uint32_t>(dict->NewID());
      break;
    }
  }
  // From here on the owner's walks can reach this item, although the descendants' constructors
  // have not run yet.
  if (auto* owner = platform::As<TqvDictionaryItem>(aOwner))
    owner->AddChild(this);
}

TqvDictionaryItem::~TqvDictionaryItem()
{
  // The list does not own the children; they are forgotten, not deleted.
  fChildren.clear();
  if (auto* owner = platform::As<TqvDictionaryItem>(fOwner))
    owner->RemoveChild(this);
  if (!fConstraintName.empty()) {
    // The descendants' destructors have already run, so this calls this class's own version, which
    // passes the name to the owner. An exception that left the destructor would end the program.
    try {
      UnregisterConstraintName(this, fConstraintName);
    } catch (...) {
      // A name that cannot be unregistered any more belongs to a table that
      // is going away with this item.
    }
  }
}

void TqvDictionaryItem::AddChild(TqvDictionaryItem* aItem)
{
  // The list is sorted by address for binary search, and std::less guarantees a total order of
  // pointers. Child indices thus follow addresses, not creation order, and shift on insertion.
  // Adding a listed item again changes nothing.
  auto at = std::lower_bound(fChildren.begin(), fChildren.end(), aItem, std::less<TqvDictionaryItem*>());
  if (at == fChildren.end() || *at != aItem)
    fChildren.insert(at, aItem);
}

void TqvDictionaryItem::RemoveChild(TqvDictionaryItem* aItem)
{
  auto at = std::lower_bound(fChildren.begin(), fChildren.end(), aItem, std::less<TqvDictionaryItem*>());
  if (at != fChildren.end() && *at == aItem)
    fChildren.erase(at);
  // Erasing keeps the capacity; swapping with an empty vector gives the memory back.
  if (fChildren.empty())
    std::vector<TqvDictionaryItem*>().swap(fChildren);
}

int32_t TqvDictionaryItem::ChildCount() const noexcept
{
  return static_cast<int32_t>(fChildren.size());
}

TqvDictionaryItem* TqvDictionaryItem::Child(int32_t aIndex) const
{
  if (fChildren.empty())
    platform::AssertionFailure();
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= fChildren.size())
    throw platform::EListError(platform::Format(qvListIndexError, {aIndex}));
  return fChildren[static_cast<size_t>(aIndex)];
}

platform::TStringList& TqvDictionaryItem::GetCustomStrings()
{
  // Created on first use. WriteToStream tests the pointer instead of calling this, so that writing
  // does not create an empty list.
  if (!fCustomStrings)
    fCustomStrings = std::make_unique<platform::TStringList>();
  return *fCustomStrings;
}

// ---------------------------------------------------------------------------
// Errors and lookups

void qvRaiseItemException(const TqvDictionaryItemClass& aClass, TqvErrorCode aCode)
{
  // The exception's type comes from the class record, so callers can catch a descendant's own
  // exception. The cast below requires ExceptionClass to descend from EqvBaseException.
  std::unique_ptr<platform::Exception> e(aClass.ExceptionClass->CreateBlank());
  static_cast<EqvBaseException*>(e.get())->InitCode(aCode);
  e->Raise();
  platform::AssertionFailure();  // Raise does not return
}

void qvRaiseItemException(const TqvDictionaryItemClass& aClass, TqvErrorCode aCode, std::u16string_view aMsg)
{
  std::unique_ptr<platform::Exception> e(aClass.ExceptionClass->CreateBlank());
  static_cast<EqvBaseException*>(e.get())->InitMsg(aCode, aMsg);
  e->Raise();
  platform::AssertionFailure();  // Raise does not return
}

void TqvDictionaryItem::RaiseItemError(TqvErrorCode aCode) const
{
  qvRaiseItemException(ItemClass(), aCode);
}

void TqvDictionaryItem::RaiseItemError(TqvErrorCode aCode, std::u16string_view aMsg) const
{
  qvRaiseItemException(ItemClass(), aCode, aMsg);
}

void TqvDictionaryItem::RaiseItemError(TqvErrorCode aCode, std::u16string_view aFormat,
                                       std::initializer_list<platform::TVarRec> aArgs) const
{
  RaiseItemError(aCode, Format(aFormat, aArgs));
}

const TqvRegisterableDescriptorClass& TqvDictionaryItem::FindClassOrRaiseImpl(
    const TqvRegisterableDescriptorClass& aFamily, std::u16string_view aName, std::u16string_view aLabel) const
{
  const TqvRegisterableDescriptorClass* cls = FindClassByName(aFamily, aName);
  if (!cls)
    RaiseItemError(qvErrUnsupportedDescriptor, u"%s class is not supported: %s", {aLabel, aName});
  return *cls;
}

// Counts the item itself and answers nullptr when there is none, whereas GetDataDictionary looks
// only at the owners and raises.
TqvDataDictionary* TqvDictionaryItem::FindDataDictionary() const
{
  if (auto* self = const_cast<TqvDictionaryItem*>(this)->AsDataDictionary())
    return self;
  for (TOwner* o = fOwner; o; o = o->GetOwner())
    if (auto* dict = DictionaryOf(o))
      return dict;
  return nullptr;
}

TqvDataDictionary& TqvDictionaryItem::GetDataDictionary() const
{
  for (TOwner* o = fOwner; o; o = o->GetOwner())
    if (auto* dict = DictionaryOf(o))
      return *dict;
  RaiseItemError(qvErrObjNotFound, u"No Parent of type %s could be found", {"TqvDataDictionary"});
}

// The nearest dictionary above decides; an item outside a dictionary may be changed freely.
void TqvDictionaryItem::CheckNotReadOnly()
{
  for (TOwner* o = fOwner; o; o = o->GetOwner()) {
    if (auto* dict = DictionaryOf(o)) {
      dict->CheckNotReadOnly();
      return;
    }
  }
}

bool TqvDictionaryItem::FindParent(const TClass& aClass, TOwner*& aOwner) const
{
  for (TOwner* o = fOwner; o; o = o->GetOwner()) {
    if (o->InheritsFrom(aClass)) {
      aOwner = o;
      return true;
    }
  }
  aOwner = nullptr;
  return false;
}

TqvDictionaryItem::TOwner* TqvDictionaryItem::GetParent(const TClass& aClass) const
{
  TOwner* owner = nullptr;
  if (!FindParent(aClass, owner))
    RaiseNoParent(aClass.Name);
  return owner;
}

void TqvDictionaryItem::RaiseNoParent(const char* aClassName) const
{
  RaiseItemError(qvErrObjNotFound, u"No Parent of type %s could be found", {aClassName});
}

void TqvDictionaryItem::RaiseNoRelated(const char* aClassName) const
{
  RaiseItemError(qvErrObjNotFound, u"No related Descriptor of type %s could be found", {aClassName});
}

// Tests this item, then passes the question to the nearest owner that is an item. aRequester is
// set on the first step up and handed on unchanged, so it names the item where the search began.
bool TqvDictionaryItem::FindRelatedDescriptor(const TClass& aClass, TqvDictionaryItem*& aItem,
                                              TqvDictionaryItem* aRequester)
{
  if (InheritsFrom(aClass)) {
    aItem = this;
    return true;
  }
  if (auto* owner = FindParent<TqvDictionaryItem>())
    return owner->FindRelatedDescriptor(aClass, aItem, aRequester ? aRequester : this);
  aItem = nullptr;
  return false;
}

TqvDictionaryItem* TqvDictionaryItem::GetRelatedDescriptor(const TClass& aClass)
{
  TqvDictionaryItem* item = nullptr;
  if (!FindRelatedDescriptor(aClass, item))
    RaiseNoRelated(aClass.Name);
  return item;
}

// ---------------------------------------------------------------------------
// Caches, constraint names, renumbering

void TqvDictionaryItem::ActivateCache()
{
  // Ends the walk for the whole subtree, so a repeated call does not reach a child added since the
  // first.
  if (fCacheActive)
    return;
  fCacheActive = true;
  for (int32_t i = 0; i < ChildCount(); ++i)
    Child(i)->ActivateCache();
}

void TqvDictionaryItem::DeactivateCache()
{
  if (!fCacheActive)
    return;
  fCacheActive = false;
  for (int32_t i = 0; i < ChildCount(); ++i)
    Child(i)->DeactivateCache();
}

// Passes the request up with aItem unchanged; where no owning item is left, it has no effect.
void TqvDictionaryItem::RegisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName)
{
  if (auto* owner = platform::As<TqvDictionaryItem>(fOwner))
    owner->RegisterConstraintName(aItem, aName);
}

void TqvDictionaryItem::UnregisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName)
{
  if (auto* owner = platform::As<TqvDictionaryItem>(fOwner))
    owner->UnregisterConstraintName(aItem, aName);
}

void TqvDictionaryItem::SetConstraintName(std::u16string_view aName)
{
  CheckNotReadOnly();
  if (qvCheckIdentifier(aName, qvErrInvalidName, true, true) != 0)
    RaiseItemError(qvErrInvalidName);
  // Going on with an unchanged name would register it and at once unregister it.
  if (aName == fConstraintName)
    return;
  // The new name is registered first, so a refusal leaves the old name and its entry untouched. If
  // the old name then cannot be released, the new one is taken back. fConstraintName changes only
  // after both steps succeed; an empty new name only releases the old one.
  if (!aName.empty())
    RegisterConstraintName(this, aName);
  if (!fConstraintName.empty()) {
    try {
      UnregisterConstraintName(this, fConstraintName);
    } catch (...) {
      if (!aName.empty())
        UnregisterConstraintName(this, aName);
      throw;
    }
  }
  fConstraintName.assign(aName);
}

void TqvDictionaryItem::FieldNumberChange(bool, int32_t, int32_t) {}
void TqvDictionaryItem::FileNumberChange(bool, int32_t, int32_t) {}
void TqvDictionaryItem::IndexNumberChange(bool, int32_t, int32_t) {}

// Returns 0 when no item depends on aItem, otherwise the last callback's answer: 0, 2, 0 gives 0.
// An answer of 1 ends the walk at once and is the result.
int32_t TqvDictionaryItem::ForEachDependentItem(void* aData, const TqvDictionaryItem* aItem, bool aRecursive,
                                                TDependentCallback aCallback)
{
  int32_t result = 0;
  VisitDependentItems(aData, aItem, aRecursive, aCallback, result);
  return result;
}

bool TqvDictionaryItem::VisitDependentItems(void* aData, const TqvDictionaryItem* aItem, bool aRecursive,
                                            TDependentCallback aCallback, int32_t& aResult)
{
  // Walks the live list by index, so the callback must not add or remove children here: indices
  // would shift and items be skipped or met twice.
  for (int32_t i = 0; i < ChildCount(); ++i) {
    TqvDictionaryItem* child = Child(i);
    if (child->IsDependentOn(aItem)) {
      aResult = aCallback(aData, child);
      if (aResult == 1)
        return true;
    }
    // Goes into a child whether or not it is dependent itself; returning true carries the stop
    // through all levels.
    if (aRecursive && child->VisitDependentItems(aData, aItem, aRecursive, aCallback, aResult))
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Equality, copying, streams

bool TqvDictionaryItem::IsEqual(const TqvDictionaryItem* aOther) const
{
  // Demands exactly the same class, not a descendant, which lets overrides cast aOther. ID,
  // constraint name and custom strings play no part.
  return aOther && &aOther->ClassType() == &ClassType();
}

void TqvDictionaryItem::Assign(platform::TPersistent* aSource)
{
  auto* source = platform::As<TqvDictionaryItem>(aSource);
  if (!source || &source->ClassType() != &ClassType()) {
    TqvBaseRegisterableDescriptor::Assign(aSource);
    return;
  }
  // A heap stream, as in TqvDataDictionary::Assign: no mapping per copy.
  platform::TMemoryStream stream;
  {
    TqvWriter writer(&stream);
    source->WriteToStream(writer, qvDictStreamVersion);
    // The writer buffers its output; without the flush the reader could miss the end of the item.
    writer.FlushBuffer();
  }
  stream.SetPosition(0);
  TqvReader reader(&stream);
  // The copy keeps its own ID, and so do items that already exist and are read within this call.
  TItemIDKeeper keep;
  ReadFromStream(reader);
}

void TqvDictionaryItem::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  const bool current = aVersion >= qvDictDescriptorThreshold;
  // Version 3 carries ID and constraint name, version 1 neither; version 2, with the ID alone, is
  // read but no longer written.
  aWriter.WriteInteger(current ? 3 : 1);
  aWriter.WriteListBegin();
  if (fCustomStrings)
    for (int i = 0; i < fCustomStrings->Count(); ++i)
      aWriter.WriteString(fCustomStrings->Get(i));
  aWriter.WriteListEnd();
  if (current) {
    aWriter.WriteInteger(static_cast<int64_t>(fID));
    aWriter.WriteString(fConstraintName);
  }
}

void TqvDictionaryItem::ReadFromStream(TReader& aReader)
{
  int32_t version = ReadVersion(aReader, 1, 3);
  // The stream holds all of the item's custom strings; a copy must not keep
  // strings of its own besides them.
  if (fCustomStrings)
    fCustomStrings->Clear();
  aReader.ReadListBegin();
  while (!aReader.EndOfList())
    GetCustomStrings().Add(aReader.ReadString());
  aReader.ReadListEnd();
  if (version >= 2) {
    // Read even when it will be dropped, because the constraint name follows it in the stream.
    int64_t id = aReader.ReadInt64();
    if (tItemIDKeepDepth == 0)
      fID = static_cast<uint32_t>(id);
  }
  // Goes through the setter, so the name is checked and registered, and a read-only dictionary
  // refuses it. Older versions leave the current name as it is.
  if (version >= 3)
    SetConstraintName(aReader.ReadString());
}

void TqvDictionaryItem::WriteSlot(TWriter& aWriter, std::u16string_view aLabel, TqvDictionaryItem* aItem,
                                  int32_t aVersion)
{
  aWriter.WriteIdent(aLabel);
  aWriter.WriteBoolean(aItem != nullptr);
  if (aItem) {
    // The class name precedes the body because a reader must know the class before it can create
    // the object that reads the rest.
    aWriter.WriteAsciiString(aItem->ClassType().Name);
    aItem->WriteToStream(aWriter, aVersion);
  }
}

void TqvDictionaryItem::ReadExpectedIdent(TReader& aReader, std::u16string_view aIdent) const
{
  // The kind is tested before ReadIdent is called, so a value of another kind raises this item's
  // error and not the reader's.
  if (aReader.NextValue() != platform::TValueType::vaIdent || aReader.ReadIdent() != aIdent)
    RaiseItemError(qvErrIncompatibleStream);
}

bool TqvDictionaryItem::ReadSlotHeader(TReader& aReader, std::u16string_view aLabel,
                                       std::u16string& aClassName) const
{
  ReadExpectedIdent(aReader, aLabel);
  // For an empty slot aClassName keeps its previous content, so callers must go by the result.
  if (!aReader.ReadBoolean())
    return false;
  aClassName = aReader.ReadString();
  return true;
}

int32_t TqvDictionaryItem::ReadCount(TReader& aReader) const
{
  int32_t count = aReader.ReadInteger();
  if (count < 0)
    RaiseItemError(qvErrIncompatibleStream);
  // Holds for elements of at least one byte each: a damaged count of 2000000000 in a 500-byte
  // stream is refused before it can drive an allocation or a loop.
  CheckBytesLeft(aReader, count);
  return count;
}

void TqvDictionaryItem::CheckBytesLeft(TReader& aReader, int64_t aCount) const
{
  // Uses the reader's position, since the stream's own may be ahead by what is buffered. With size
  // 100 and position 90, a count of 10 passes and 11 is refused.
  if (aCount < 0 || aCount > aReader.Stream()->Size() - aReader.Position())
    RaiseItemError(qvErrIncompatibleStream);
}

int32_t TqvDictionaryItem::ReadVersion(TReader& aReader, int32_t aMin, int32_t aMax) const
{
  int32_t version = aReader.ReadInteger();
  // Both bounds are included, so 1 and 1 admit version 1 alone.
  if (version < aMin || version > aMax)
    RaiseItemError(qvErrIncompatibleStream);
  return version;
}

}  // namespace quill
