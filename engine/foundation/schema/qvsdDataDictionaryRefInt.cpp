/*
 * Keeps the referential integrity rules of a table as one custom descriptor in its dictionary.
 * That descriptor owns a list of references; a reference owns one target cursor naming the
 * referenced table, the name of the target index, and lists of sources and actions. The code only
 * describes, compares, checks and streams the rules; it reads and changes no records. Items are
 * created through class records, and streams store class names that are looked up in the
 * registries, so the registration at the end must run before a dictionary with references is read.
 * Setters and adders first ask whether the dictionary is read-only.
 */
#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"

#include <iterator>

#include "engine/foundation/qvsrNameChecks.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "platform/Filer.h"
#include "platform/SysUtils.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

namespace {

// One list per descriptor family, null until something registers. The GetRegistry methods hand out
// the address of these pointers, not the list, so that registration can create the list and drop
// it again.
platform::TStringList* gReferenceDescriptorRegistry = nullptr;
platform::TStringList* gTargetCursorDescriptorRegistry = nullptr;
platform::TStringList* gSourceDescriptorRegistry = nullptr;
platform::TStringList* gActionDescriptorRegistry = nullptr;

// References need a factory of their own because the class of the target cursor has to be known
// when the reference is made; the other parts take only an owner.
template <class T>
TqvReferenceDescriptor* ReferenceFactory(platform::TPersistent* aOwner, const TqvTargetCursorDescriptorClass* aTarget)
{
  return qvNewItem<T>(aOwner, aTarget);
}

// Base is the family's root class, so that factories of all members of a family have the same
// signature and fit the family's class record.
template <class Base, class T>
Base* PartFactory(platform::TPersistent* aOwner)
{
  return qvNewItem<T>(aOwner);
}

// The body version of a source or action: 2 with the null option from
// dictionary stream version 20000, else 1, where a set null option cannot
// be written (12039).
void WriteNullOption(const TqvDictionaryItem& aItem, bool aNullOption, TWriter& aWriter, int32_t aVersion)
{
  // The body version goes first so that the reader knows whether a boolean follows. At stream
  // version 30400 an unset option gives the values 2, False; below the threshold it gives just 1,
  // and the reader takes the missing option as False.
  if (aVersion >= qvDictDescriptorThreshold) {
    aWriter.WriteInteger(2);
    aWriter.WriteBoolean(aNullOption);
    return;
  }
  // Raising is the only choice here: the old body has no place for the option, and leaving it out
  // would turn a set option into an unset one on the next read.
  if (aNullOption)
    qvRaiseItemException(aItem.ItemClass(), qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
}

// Same counts and pairwise equal items.
template <class T>
bool SameItems(const std::vector<TqvItemPtr<T>>& a, const std::vector<TqvItemPtr<T>>& b)
{
  // The counts are compared first because the loop indexes both lists with the range of the first.
  // Order counts: the same items in another sequence are not equal, while two empty lists are.
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->IsEqual(b[i].get()))
      return false;
  return true;
}

}  // namespace

// The base classes of cursors, sources and actions get nullptr as factory and so cannot be
// created; the Add methods and the reference's AfterConstruction assert on such a class. Each
// action class made by the macro below adds only a body version of 1 after the base part, so
// actions differ in a stream by their class name alone.
QV_IMPLEMENT_ITEM_CLASS(TqvRefIntegrityDescriptor, TqvBaseCustomDescriptor, TqvCustomDescriptorClass,
                        EqvRefIntegrityDescriptorException, &qvCustomDescriptorFactory<TqvRefIntegrityDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvReferenceDescriptor, TqvDictionaryItem, TqvReferenceDescriptorClass,
                        EqvReferenceDescriptorException, &ReferenceFactory<TqvReferenceDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseTargetCursorDescriptor, TqvDictionaryItem, TqvTargetCursorDescriptorClass,
                        EqvBaseTargetCursorDescriptorException, nullptr)
QV_IMPLEMENT_ITEM_CLASS(TqvCloneTargetCursorDescriptor, TqvBaseTargetCursorDescriptor,
                        TqvTargetCursorDescriptorClass, EqvCloneTargetCursorDescriptorException,
                        &PartFactory<TqvBaseTargetCursorDescriptor, TqvCloneTargetCursorDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvTableTargetCursorDescriptor, TqvBaseTargetCursorDescriptor,
                        TqvTargetCursorDescriptorClass, EqvTableTargetCursorDescriptorException,
                        &PartFactory<TqvBaseTargetCursorDescriptor, TqvTableTargetCursorDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvRelativeTargetCursorDescriptor, TqvBaseTargetCursorDescriptor,
                        TqvTargetCursorDescriptorClass, EqvRelativeTargetCursorDescriptorException,
                        &PartFactory<TqvBaseTargetCursorDescriptor, TqvRelativeTargetCursorDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseSourceDescriptor, TqvDictionaryItem, TqvSourceDescriptorClass,
                        EqvBaseSourceDescriptorException, nullptr)
QV_IMPLEMENT_ITEM_CLASS(TqvFieldSourceDescriptor, TqvBaseSourceDescriptor, TqvSourceDescriptorClass,
                        EqvFieldSourceDescriptorException,
                        &PartFactory<TqvBaseSourceDescriptor, TqvFieldSourceDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseActionDescriptor, TqvDictionaryItem, TqvActionDescriptorClass,
                        EqvBaseActionDescriptorException, nullptr)

#define QV_IMPLEMENT_ACTION_DESCRIPTOR(Name, Exception)                                           \
  QV_IMPLEMENT_ITEM_CLASS(Name, TqvBaseActionDescriptor, TqvActionDescriptorClass, Exception,    \
                          &PartFactory<TqvBaseActionDescriptor, Name>)                            \
  void Name::WriteToStream(TWriter& aWriter, int32_t aVersion)                                    \
  {                                                                                               \
    TqvBaseActionDescriptor::WriteToStream(aWriter, aVersion);                                    \
    aWriter.WriteInteger(1);                                                                      \
  }                                                                                               \
  void Name::ReadFromStream(TReader& aReader)                                                     \
  {                                                                                               \
    TqvBaseActionDescriptor::ReadFromStream(aReader);                                             \
    ReadVersion(aReader, 1, 1);                                                                   \
  }

QV_IMPLEMENT_ACTION_DESCRIPTOR(TqvCascadeDeleteActionDescriptor, EqvCascadeDeleteActionDescriptorException)
QV_IMPLEMENT_ACTION_DESCRIPTOR(TqvClearDeleteActionDescriptor, EqvClearDeleteActionDescriptorException)
QV_IMPLEMENT_ACTION_DESCRIPTOR(TqvSetDefaultDeleteActionDescriptor, EqvSetDefaultDeleteActionDescriptorException)
QV_IMPLEMENT_ACTION_DESCRIPTOR(TqvBlockDeleteActionDescriptor, EqvBlockDeleteActionDescriptorException)
QV_IMPLEMENT_ACTION_DESCRIPTOR(TqvCascadeModifyActionDescriptor, EqvCascadeModifyActionDescriptorException)
QV_IMPLEMENT_ACTION_DESCRIPTOR(TqvClearModifyActionDescriptor, EqvClearModifyActionDescriptorException)
QV_IMPLEMENT_ACTION_DESCRIPTOR(TqvSetDefaultModifyActionDescriptor, EqvSetDefaultModifyActionDescriptorException)
QV_IMPLEMENT_ACTION_DESCRIPTOR(TqvBlockModifyActionDescriptor, EqvBlockModifyActionDescriptorException)
QV_IMPLEMENT_ACTION_DESCRIPTOR(TqvTargetRequiredActionDescriptor, EqvTargetRequiredActionDescriptorException)

#undef QV_IMPLEMENT_ACTION_DESCRIPTOR

// ---------------------------------------------------------------------------
// Finding the references of a table

TqvBaseCustomDescriptor* FindRefIntegrityDescriptor(TqvBaseTableDescriptor* aTable)
{
  // Returns the base type on purpose: the name is looked up without regard to class, so a custom
  // descriptor of another class may carry it. A null table or one without custom descriptors gives
  // nullptr, not an error.
  TqvCustomDescsDescriptor* custom = aTable ? aTable->GetCustomDescsDescriptor() : nullptr;
  if (!custom)
    return nullptr;
  const int32_t index = custom->IndexOfCustomDescriptor(qvRefIntegrityDescriptorName);
  return index < 0 ? nullptr : custom->GetCustomDescriptor(index);
}

// Gives the table's integrity descriptor and makes it on first use, so repeated calls return the
// same item. The table must be non-null and already have its custom descriptors container; this is
// asserted, not raised as a dictionary error.
TqvRefIntegrityDescriptor* EnsureRefIntegrityDescriptor(TqvBaseTableDescriptor* aTable)
{
  platform::Assert(aTable != nullptr && aTable->GetCustomDescsDescriptor() != nullptr);
  if (TqvBaseCustomDescriptor* found = FindRefIntegrityDescriptor(aTable)) {
    // The name may be taken by a descriptor of another class. Adding a second one under the same
    // name would make the lookup ambiguous, so this is refused as a duplicate name.
    if (auto* descriptor = platform::As<TqvRefIntegrityDescriptor>(found))
      return descriptor;
    qvRaiseItemException(TqvRefIntegrityDescriptor::ClassInfo, qvErrNameNotUnique,
                         platform::Format(u"Duplicated custom descriptor name: %s", {found->GetName()}));
  }
  // The static cast holds because the class asked for is this very one.
  return static_cast<TqvRefIntegrityDescriptor*>(aTable->GetCustomDescsDescriptor()->AddCustomDescriptor(
      qvRefIntegrityDescriptorName, &TqvRefIntegrityDescriptor::ClassInfo));
}

// ---------------------------------------------------------------------------
// TqvRefIntegrityDescriptor

TqvRefIntegrityDescriptor::TqvRefIntegrityDescriptor(TOwner* aOwner, std::u16string_view aName)
    : TqvBaseCustomDescriptor(aOwner, aName)
{
}

TqvRefIntegrityDescriptor::~TqvRefIntegrityDescriptor()
{
  FreeReferences();
}

// Removes from the back, so references are destroyed in the reverse order of their creation, one
// at a time. Besides the destructor, ReadFromStream uses it to empty the list before filling it
// again.
void TqvRefIntegrityDescriptor::FreeReferences() noexcept
{
  while (!fReferences.empty())
    fReferences.pop_back();
}

// The result stays owned by the list and is valid until the reference is removed or the list is
// read again. With two references, 0 and 1 are accepted; -1 and 2 raise.
TqvReferenceDescriptor* TqvRefIntegrityDescriptor::GetReference(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetReferenceCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fReferences[static_cast<size_t>(aIndex)].get();
}

// Appends a new reference and returns it, still owned by the list. A null class means
// TqvReferenceDescriptor; a null target class is passed on and replaced by the table cursor in the
// reference's AfterConstruction.
TqvReferenceDescriptor* TqvRefIntegrityDescriptor::AddReference(const TqvReferenceDescriptorClass* aClass,
                                                                const TqvTargetCursorDescriptorClass* aTargetClass)
{
  CheckNotReadOnly();
  const TqvReferenceDescriptorClass& cls = aClass ? *aClass : TqvReferenceDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  // Owned by the smart pointer before the list grows, so that a failing push_back frees the
  // reference instead of leaking it.
  TqvItemPtr<TqvReferenceDescriptor> reference(cls.Create(this, aTargetClass));
  fReferences.push_back(std::move(reference));
  return fReferences.back().get();
}

// An index out of range is ignored here, unlike in GetReference, which raises.
void TqvRefIntegrityDescriptor::RemoveReference(int32_t aIndex)
{
  CheckNotReadOnly();
  if (aIndex < 0 || aIndex >= GetReferenceCount())
    return;
  // Moved out first, so that the list has already closed its gap when the reference and its parts
  // are destroyed at the end of the method.
  TqvItemPtr<TqvReferenceDescriptor> removed = std::move(fReferences[static_cast<size_t>(aIndex)]);
  fReferences.erase(fReferences.begin() + aIndex);
}

void TqvRefIntegrityDescriptor::CheckValid()
{
  TqvBaseCustomDescriptor::CheckValid();
  for (auto& reference : fReferences)
    reference->CheckValid();
}

// The base comparison has to come first: the static cast to the other descriptor is only reached
// when it has answered true.
bool TqvRefIntegrityDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseCustomDescriptor::IsEqual(aOther) &&
         SameItems(fReferences, static_cast<const TqvRefIntegrityDescriptor*>(aOther)->fReferences);
}

// Writes the base part, version 1 and a list with, per reference, its class name, the class name
// of its target cursor and its body. The cursor's class stands outside the reference's body
// because a reader needs it before it can make the reference.
void TqvRefIntegrityDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseCustomDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteListBegin();
  for (auto& reference : fReferences) {
    aWriter.WriteAsciiString(reference->ClassType().Name);
    aWriter.WriteAsciiString(reference->GetTargetCursor()->ClassType().Name);
    reference->WriteToStream(aWriter, aVersion);
  }
  aWriter.WriteListEnd();
}

void TqvRefIntegrityDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseCustomDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // Asked before the old list is freed, so a refused read leaves the references in place.
  CheckNotReadOnly();
  FreeReferences();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    // The two names must be read in the order they were written, and both before AddReference,
    // which creates reference and cursor together. The names are looked up among the registered
    // classes of their family. If a later entry fails, the references read so far stay in the
    // list.
    const auto& cls = FindClassOrRaise(TqvReferenceDescriptor::ClassInfo, aReader.ReadString(),
                                       u"ReferenceDescriptor");
    const auto& targetClass = FindClassOrRaise(TqvBaseTargetCursorDescriptor::ClassInfo, aReader.ReadString(),
                                               u"TargetCursorDescriptor");
    AddReference(&cls, &targetClass)->ReadFromStream(aReader);
  }
  aReader.ReadListEnd();
}

// ---------------------------------------------------------------------------
// TqvReferenceDescriptor

TqvReferenceDescriptor::TqvReferenceDescriptor(TOwner* aOwner, const TqvTargetCursorDescriptorClass* aTargetClass)
    : TqvDictionaryItem(aOwner), fTargetClass(aTargetClass)
{
}

// Actions and sources go first, the target cursor last, the reverse of the order in which they
// came into being.
TqvReferenceDescriptor::~TqvReferenceDescriptor()
{
  FreeParts();
  fTargetCursor.reset();
}

// Makes the target cursor here, with this reference as its owner, so a finished reference has one
// from the start. CheckValid, IsEqual and the stream methods use it without a null test. Without a
// given class the reference targets a table by name.
void TqvReferenceDescriptor::AfterConstruction()
{
  TqvDictionaryItem::AfterConstruction();
  const TqvTargetCursorDescriptorClass& cls = fTargetClass ? *fTargetClass : TqvTableTargetCursorDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fTargetCursor.reset(cls.Create(this));
}

platform::TStringList** TqvReferenceDescriptor::GetRegistry()
{
  return &gReferenceDescriptorRegistry;
}

// Leaves the target cursor alone: its class is fixed at construction, and ReadFromStream refills
// that same cursor.
void TqvReferenceDescriptor::FreeParts() noexcept
{
  while (!fActions.empty())
    fActions.pop_back();
  while (!fSources.empty())
    fSources.pop_back();
}

void TqvReferenceDescriptor::SetTargetIndexName(std::u16string_view aName)
{
  CheckNotReadOnly();
  fTargetIndexName.assign(aName);
}

TqvBaseSourceDescriptor* TqvReferenceDescriptor::GetSource(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetSourceCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fSources[static_cast<size_t>(aIndex)].get();
}

// Appends a source and returns it, still owned by the reference; a null class means a field
// source. The order of calls is kept in the stream and matters to IsEqual.
TqvBaseSourceDescriptor* TqvReferenceDescriptor::AddSource(const TqvSourceDescriptorClass* aClass)
{
  CheckNotReadOnly();
  const TqvSourceDescriptorClass& cls = aClass ? *aClass : TqvFieldSourceDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  TqvItemPtr<TqvBaseSourceDescriptor> source(cls.Create(this));
  fSources.push_back(std::move(source));
  return fSources.back().get();
}

TqvBaseActionDescriptor* TqvReferenceDescriptor::GetAction(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetActionCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fActions[static_cast<size_t>(aIndex)].get();
}

// A null class means the action that blocks deletes. Nothing here stops the same action class from
// being added twice.
TqvBaseActionDescriptor* TqvReferenceDescriptor::AddAction(const TqvActionDescriptorClass* aClass)
{
  CheckNotReadOnly();
  const TqvActionDescriptorClass& cls = aClass ? *aClass : TqvBlockDeleteActionDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  TqvItemPtr<TqvBaseActionDescriptor> action(cls.Create(this));
  fActions.push_back(std::move(action));
  return fActions.back().get();
}

// Checks the target cursor, then the sources, then the actions; the first part that raises ends
// the check. Empty lists pass.
void TqvReferenceDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  fTargetCursor->CheckValid();
  for (auto& source : fSources)
    source->CheckValid();
  for (auto& action : fActions)
    action->CheckValid();
}

// Index names are compared ignoring case, sources and actions pairwise in order.
bool TqvReferenceDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvReferenceDescriptor*>(aOther);
  return fTargetCursor->IsEqual(other->fTargetCursor.get()) &&
         platform::SameText(fTargetIndexName, other->fTargetIndexName) && SameItems(fSources, other->fSources) &&
         SameItems(fActions, other->fActions);
}

// Depends on an index only when both its name and its table fit: an index with the same name in
// another table does not count. Whether the table fits is left to the target cursor. Other items,
// and indices of another name, go to the base class.
bool TqvReferenceDescriptor::IsDependentOn(const TqvDictionaryItem* aItem) const
{
  auto* index = platform::As<TqvIndexDescriptor>(const_cast<TqvDictionaryItem*>(aItem));
  if (!index || !platform::SameText(index->GetName(), fTargetIndexName))
    return TqvDictionaryItem::IsDependentOn(aItem);
  auto* table = index->FindParent<TqvBaseTableDescriptor>();
  return table && fTargetCursor->IsDependentOn(table);
}

// The body is version 1, the target cursor's body, the index name, the list of sources and the
// list of actions, each entry led by its class name. ReadFromStream depends on exactly this order.
void TqvReferenceDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  fTargetCursor->WriteToStream(aWriter, aVersion);
  aWriter.WriteString(fTargetIndexName);
  aWriter.WriteListBegin();
  for (auto& source : fSources) {
    aWriter.WriteAsciiString(source->ClassType().Name);
    source->WriteToStream(aWriter, aVersion);
  }
  aWriter.WriteListEnd();
  aWriter.WriteListBegin();
  for (auto& action : fActions) {
    aWriter.WriteAsciiString(action->ClassType().Name);
    action->WriteToStream(aWriter, aVersion);
  }
  aWriter.WriteListEnd();
}

// The reference must have been made with the cursor class the stream was written with, as the
// integrity descriptor's ReadFromStream does; the cursor's body is read into the existing cursor.
void TqvReferenceDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  // Without this the parts from the stream would be appended to those already present.
  FreeParts();
  fTargetCursor->ReadFromStream(aReader);
  fTargetIndexName = aReader.ReadString();
  aReader.ReadListBegin();
  while (!aReader.EndOfList())
    AddSource(&FindClassOrRaise(TqvBaseSourceDescriptor::ClassInfo, aReader.ReadString(), u"SourceDescriptor"))
        ->ReadFromStream(aReader);
  aReader.ReadListEnd();
  aReader.ReadListBegin();
  while (!aReader.EndOfList())
    AddAction(&FindClassOrRaise(TqvBaseActionDescriptor::ClassInfo, aReader.ReadString(), u"ActionDescriptor"))
        ->ReadFromStream(aReader);
  aReader.ReadListEnd();
}

// ---------------------------------------------------------------------------
// Target cursors

TqvBaseTargetCursorDescriptor::TqvBaseTargetCursorDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

platform::TStringList** TqvBaseTargetCursorDescriptor::GetRegistry()
{
  return &gTargetCursorDescriptorRegistry;
}

// A cursor class that names no table answers with an empty name; the three classes below override
// this.
std::u16string TqvBaseTargetCursorDescriptor::GetTableName()
{
  return {};
}

TqvBaseTableDescriptor* TqvBaseTargetCursorDescriptor::OwningTable() const
{
  return GetParent<TqvBaseTableDescriptor>();
}

// Compares a table's full name with the cursor's table name, ignoring case. Items that are not
// tables go to the base class.
bool TqvBaseTargetCursorDescriptor::IsDependentOn(const TqvDictionaryItem* aItem) const
{
  auto* table = platform::As<TqvBaseTableDescriptor>(const_cast<TqvDictionaryItem*>(aItem));
  if (!table)
    return TqvDictionaryItem::IsDependentOn(aItem);
  std::u16string name;
  // A relative cursor has to resolve its path to get a name and raises when it cannot. Such a
  // cursor points at no table at the moment, so it counts as not dependent and the question itself
  // does not fail.
  try {
    name = const_cast<TqvBaseTargetCursorDescriptor*>(this)->GetTableName();
  } catch (const EqvBaseException&) {
    return false;
  }
  return platform::SameText(table->GetFullName(), name);
}

void TqvBaseTargetCursorDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
}

void TqvBaseTargetCursorDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
}

// The target is the table that holds the reference, so the reference points back into its own
// table. The name is asked for on each call and needs no storage, which is why the body below
// holds only a version.
std::u16string TqvCloneTargetCursorDescriptor::GetTableName()
{
  return OwningTable()->GetFullName();
}

void TqvCloneTargetCursorDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseTargetCursorDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
}

void TqvCloneTargetCursorDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseTargetCursorDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
}

void TqvTableTargetCursorDescriptor::SetTableName(std::u16string_view aName)
{
  CheckNotReadOnly();
  // Checked before the assignment, so a refused name leaves the old one in place.
  if (TqvErrorCode code = CheckQualifiedTableName(aName, true, false))
    RaiseItemError(code);
  fTableName.assign(aName);
}

void TqvTableTargetCursorDescriptor::SetTablePassword(std::u16string_view aPassword)
{
  CheckNotReadOnly();
  fTablePassword.assign(aPassword);
}

// Repeats the setter's name check, since a new cursor may never have had its name set and
// ReadFromStream stores the name unchecked.
void TqvTableTargetCursorDescriptor::CheckValid()
{
  TqvBaseTargetCursorDescriptor::CheckValid();
  if (TqvErrorCode code = CheckQualifiedTableName(fTableName, true, false))
    RaiseItemError(code);
}

// The password takes no part: cursors that differ only there are equal.
bool TqvTableTargetCursorDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseTargetCursorDescriptor::IsEqual(aOther) &&
         platform::SameText(fTableName, static_cast<const TqvTableTargetCursorDescriptor*>(aOther)->fTableName);
}

void TqvTableTargetCursorDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseTargetCursorDescriptor::WriteToStream(aWriter, aVersion);
  // The older body has room for the name alone. A password cannot be kept there, so the write
  // raises rather than drop it; without one, version 1 and the name are written.
  if (aVersion < qvDictDescriptorThreshold) {
    if (!fTablePassword.empty())
      RaiseItemError(qvErrIncompatibleVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(fTableName);
    return;
  }
  aWriter.WriteInteger(2);
  aWriter.WriteString(fTableName);
  aWriter.WriteString(fTablePassword);
}

void TqvTableTargetCursorDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseTargetCursorDescriptor::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  CheckNotReadOnly();
  fTableName = aReader.ReadString();
  // A version 1 body holds no password. Clearing it keeps one from before the read from being
  // paired with the new table name.
  fTablePassword = version >= 2 ? aReader.ReadString() : std::u16string();
}

void TqvRelativeTargetCursorDescriptor::SetPath(std::u16string_view aPath)
{
  CheckNotReadOnly();
  fPath.assign(aPath);
}

// The first character chooses the start: a path such as ".Lines" is followed from the table
// holding the reference, while "Lines", or an empty path, starts at the data dictionary. Raises
// when there is no table to start from.
TqvBaseTableDescriptor* TqvRelativeTargetCursorDescriptor::ResolveTarget()
{
  TqvBaseTableDescriptor* from = nullptr;
  if (!fPath.empty() && fPath.front() == u'.')
    from = OwningTable();
  else
    from = FindDataDictionary();
  if (!from)
    RaiseItemError(qvErrNoSuchTable);
  return TqvBaseTableDescriptor::ResolveTablePath(from, fPath);
}

std::u16string TqvRelativeTargetCursorDescriptor::GetTableName()
{
  return ResolveTarget()->GetFullName();
}

// The form of the path is checked first, then it is resolved only for the errors this raises; the
// table found is not used. The cursor must therefore already sit in its dictionary when it is
// checked.
void TqvRelativeTargetCursorDescriptor::CheckValid()
{
  TqvBaseTargetCursorDescriptor::CheckValid();
  if (TqvErrorCode code = CheckChildTableName(fPath))
    RaiseItemError(code);
  ResolveTarget();
}

bool TqvRelativeTargetCursorDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseTargetCursorDescriptor::IsEqual(aOther) &&
         platform::SameText(fPath, static_cast<const TqvRelativeTargetCursorDescriptor*>(aOther)->fPath);
}

void TqvRelativeTargetCursorDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseTargetCursorDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(fPath);
}

void TqvRelativeTargetCursorDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseTargetCursorDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  fPath = aReader.ReadString();
}

// ---------------------------------------------------------------------------
// Sources

TqvBaseSourceDescriptor::TqvBaseSourceDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

platform::TStringList** TqvBaseSourceDescriptor::GetRegistry()
{
  return &gSourceDescriptorRegistry;
}

void TqvBaseSourceDescriptor::SetNullOption(bool aValue)
{
  CheckNotReadOnly();
  fNullOption = aValue;
}

bool TqvBaseSourceDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvDictionaryItem::IsEqual(aOther) &&
         fNullOption == static_cast<const TqvBaseSourceDescriptor*>(aOther)->fNullOption;
}

void TqvBaseSourceDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  WriteNullOption(*this, fNullOption, aWriter, aVersion);
}

// Accepts both body versions that WriteNullOption can produce.
void TqvBaseSourceDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  CheckNotReadOnly();
  // The boolean is read only for version 2. A version 1 body ends before it, and reading on would
  // consume the value that follows in the stream.
  fNullOption = version >= 2 && aReader.ReadBoolean();
}

TqvFieldSourceDescriptor::TqvFieldSourceDescriptor(TOwner* aOwner) : TqvBaseSourceDescriptor(aOwner) {}

// The flag is set only once registration has succeeded, so a source whose construction failed
// earlier is not unregistered. A registered one must be, or notifications would go on to a
// destroyed object.
TqvFieldSourceDescriptor::~TqvFieldSourceDescriptor()
{
  if (fRegistered)
    TqvFieldsDescriptor::UnregisterFieldChangeNotify(*this);
}

void TqvFieldSourceDescriptor::AfterConstruction()
{
  TqvBaseSourceDescriptor::AfterConstruction();
  TqvFieldsDescriptor::RegisterFieldChangeNotify(*this);
  fRegistered = true;
}

// Takes any number; whether a field with it exists is checked by CheckValid, since the fields may
// still be incomplete at this point.
void TqvFieldSourceDescriptor::SetFieldNumber(int32_t aNumber)
{
  CheckNotReadOnly();
  fFieldNumber = aNumber;
}

// Answers nullptr, without raising, when no fields descriptor is found or the number lies outside
// it, so callers must test the result.
TqvFieldDescriptor* TqvFieldSourceDescriptor::GetFieldDescriptor()
{
  auto* fields = FindRelated<TqvFieldsDescriptor>();
  if (!fields || fFieldNumber < 0 || fFieldNumber >= fields->GetFieldCount())
    return nullptr;
  return fields->GetField(fFieldNumber);
}

// Called around a change of field numbers: with aBefore true to let the source object, with
// aBefore false to let it adjust. A negative aNew stands for removal.
void TqvFieldSourceDescriptor::FieldNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  // A source that names no field yet follows nothing (a field inserted
  // before any other must not become its field).
  if (fFieldNumber < 0)
    return;
  if (aBefore) {
    // Only the removal of the source's own field is refused. For a source on field 2, the change 2
    // to -1 raises, while 2 to 0 or the removal of field 1 passes.
    if (aOld == fFieldNumber && aNew < 0) {
      TqvFieldDescriptor* field = GetFieldDescriptor();
      RaiseItemError(qvErrInUse, u"Cannot remove field %s because it is still referenced by an index",
                     {field ? field->GetName() : platform::IntToStr(fFieldNumber)});
    }
    return;
  }
  // Reached only after the change has been made, so an objection raised by any listener beforehand
  // leaves the stored number as it was.
  qvFollowNumberChange(fFieldNumber, aOld, aNew);
}

// With three fields the numbers 0 to 2 are valid; -1 and 3 raise. Without a fields descriptor
// there is nothing to compare with and the number is not checked.
void TqvFieldSourceDescriptor::CheckValid()
{
  TqvBaseSourceDescriptor::CheckValid();
  if (auto* fields = FindRelated<TqvFieldsDescriptor>())
    if (fFieldNumber < 0 || fFieldNumber >= fields->GetFieldCount())
      RaiseItemError(qvErrInvalidDesc, u"Invalid field number: %d", {fFieldNumber});
}

bool TqvFieldSourceDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseSourceDescriptor::IsEqual(aOther) &&
         fFieldNumber == static_cast<const TqvFieldSourceDescriptor*>(aOther)->fFieldNumber;
}

void TqvFieldSourceDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseSourceDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(fFieldNumber);
}

// The base read has already asked whether the dictionary is read-only. The number is stored as
// read and judged later by CheckValid.
void TqvFieldSourceDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseSourceDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  fFieldNumber = aReader.ReadInteger();
}

// ---------------------------------------------------------------------------
// Actions

TqvBaseActionDescriptor::TqvBaseActionDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

platform::TStringList** TqvBaseActionDescriptor::GetRegistry()
{
  return &gActionDescriptorRegistry;
}

void TqvBaseActionDescriptor::SetNullOption(bool aValue)
{
  CheckNotReadOnly();
  fNullOption = aValue;
}

bool TqvBaseActionDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvDictionaryItem::IsEqual(aOther) &&
         fNullOption == static_cast<const TqvBaseActionDescriptor*>(aOther)->fNullOption;
}

// Covers the part common to the action classes; each then adds its own version. At a current
// stream version an action with the option set thus gives 2, True, 1 after the item's part, and at
// an older one it raises.
void TqvBaseActionDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  WriteNullOption(*this, fNullOption, aWriter, aVersion);
}

void TqvBaseActionDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  const int32_t version = ReadVersion(aReader, 1, 2);
  CheckNotReadOnly();
  fNullOption = version >= 2 && aReader.ReadBoolean();
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Holds the classes that can be created; the three base classes without a factory are left out. A
// new action, source or cursor class must be added here, or its name in a stream cannot be
// resolved to a class.
const TqvRegisterableDescriptorClass* const kRefIntRegistrations[] = {
    &TqvRefIntegrityDescriptor::ClassInfo,
    &TqvReferenceDescriptor::ClassInfo,
    &TqvCloneTargetCursorDescriptor::ClassInfo,
    &TqvTableTargetCursorDescriptor::ClassInfo,
    &TqvRelativeTargetCursorDescriptor::ClassInfo,
    &TqvFieldSourceDescriptor::ClassInfo,
    &TqvCascadeDeleteActionDescriptor::ClassInfo,
    &TqvClearDeleteActionDescriptor::ClassInfo,
    &TqvSetDefaultDeleteActionDescriptor::ClassInfo,
    &TqvBlockDeleteActionDescriptor::ClassInfo,
    &TqvCascadeModifyActionDescriptor::ClassInfo,
    &TqvClearModifyActionDescriptor::ClassInfo,
    &TqvSetDefaultModifyActionDescriptor::ClassInfo,
    &TqvBlockModifyActionDescriptor::ClassInfo,
    &TqvTargetRequiredActionDescriptor::ClassInfo,
};

}  // namespace

// Must run before any dictionary with references is read. Writing takes the names from the class
// records and does not look them up here.
void qvsdDataDictionaryRefIntInitialize()
{
  for (const TqvRegisterableDescriptorClass* cls : kRefIntRegistrations)
    TqvBaseRegisterableDescriptor::Register(*cls);
}

void qvsdDataDictionaryRefIntFinalize()
{
  // The family registries are freed with their last entry.
  for (auto it = std::rbegin(kRefIntRegistrations); it != std::rend(kRefIntRegistrations); ++it)
    TqvBaseRegisterableDescriptor::Unregister(**it);
}

}  // namespace quill
