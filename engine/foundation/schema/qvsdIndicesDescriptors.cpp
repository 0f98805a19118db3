/*
 * Keeps the ordered index list of a table and tells registered items when an index arrives, leaves
 * or changes place. Changes to the list send their notices through the virtual
 * NotifyIndexNumberChange, which is how the main variant keeps its default index in step. Before
 * notices go out while the list is still unchanged, so a listener can stop a removal by raising an
 * exception. The stream methods put class names ahead of each index body so that reading can build
 * matching objects; reading sends no notices and leaves name checks to CheckValid.
 */
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"

#include "engine/foundation/qvllList.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "platform/Filer.h"
#include "platform/SysUtils.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

// The defaults are reached through these records and not by virtual calls: AddIndex reads the
// record of the object's actual class, so a derived class changes its defaults by naming other
// functions here. With constinit the records are ready before any dynamic initializer runs.
constinit const TqvIndicesDescriptorClass TqvBaseIndicesDescriptor::ClassInfo{
    QV_ITEM_CLASS_RECORD(TqvBaseIndicesDescriptor, TqvDictionaryItem, EqvBaseIndicesDescriptorException),
    &TqvBaseIndicesDescriptor::DefaultKeyClass, &TqvBaseIndicesDescriptor::DefaultIndexClass};
constinit const TqvMainIndicesDescriptorClass TqvMainIndicesDescriptor::ClassInfo{
    {QV_ITEM_CLASS_RECORD(TqvMainIndicesDescriptor, TqvBaseIndicesDescriptor, EqvMainIndicesDescriptorException),
     &TqvMainIndicesDescriptor::DefaultKeyClass, &TqvMainIndicesDescriptor::DefaultIndexClass},
    &qvMainIndicesDescriptorFactory<TqvMainIndicesDescriptor>};

namespace {

// Each family has its own list. GetRegistry returns the address of the pointer and not the
// pointer, so its caller can also set it.
platform::TStringList* gBaseIndicesDescriptorRegistry = nullptr;
platform::TStringList* gMainIndicesDescriptorRegistry = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// TqvBaseIndicesDescriptor

TqvBaseIndicesDescriptor::TqvBaseIndicesDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvDictionaryItem(aOwner), fHeaderSection(aHeaderSection), fIndicesEngine(qvDefaultEngineName)
{
}

TqvBaseIndicesDescriptor::~TqvBaseIndicesDescriptor()
{
  // Index destructors unregister from the files descriptor, so they run here, while the members
  // and the base part of this object still exist.
  FreeIndices();
}

platform::TStringList** TqvBaseIndicesDescriptor::GetRegistry()
{
  return &gBaseIndicesDescriptorRegistry;
}

const TqvKeyDescriptorClass* TqvBaseIndicesDescriptor::DefaultKeyClass()
{
  return &TqvCompKeyDescriptor::ClassInfo;
}

const TqvIndexDescriptorClass* TqvBaseIndicesDescriptor::DefaultIndexClass()
{
  return &TqvIndexDescriptor::ClassInfo;
}

void TqvBaseIndicesDescriptor::FreeIndices() noexcept
{
  // Destroys the last index first, one at a time. No notice is sent from here; Clear sends them
  // around this call.
  while (!fIndices.empty())
    fIndices.pop_back();
}

TqvIndexDescriptor* TqvBaseIndicesDescriptor::GetIndex(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetIndexCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fIndices[static_cast<size_t>(aIndex)].get();
}

TqvIndexDescriptor* TqvBaseIndicesDescriptor::GetIndexByName(std::u16string_view aName) const
{
  int32_t index = IndexOfIndex(aName);
  return index < 0 ? nullptr : fIndices[static_cast<size_t>(index)].get();
}

int32_t TqvBaseIndicesDescriptor::IndexOfIndex(std::u16string_view aName) const
{
  for (size_t i = 0; i < fIndices.size(); ++i)
    if (platform::SameText(fIndices[i]->GetName(), aName))
      return static_cast<int32_t>(i);
  return -1;
}

void TqvBaseIndicesDescriptor::NotifyIndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  // The list is tested again on every pass because a listener that unregisters during its call may
  // be the last one, and RemoveIndexChangeNotify then frees the list.
  for (int32_t i = 0; fNotifyList && i < fNotifyList->Count(); ++i)
    static_cast<TqvDictionaryItem*>(fNotifyList->Get(i))->IndexNumberChange(aBefore, aOld, aNew);
}

void TqvBaseIndicesDescriptor::Clear(bool aNotify)
{
  CheckNotReadOnly();
  const int32_t count = GetIndexCount();
  // These notices run before anything is freed, so an exception from a listener leaves the list
  // and the engine name as they were. With three indices the order is 2, 1, 0.
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      NotifyIndexNumberChange(true, i, -1);
  FreeIndices();
  fIndicesEngine = qvDefaultEngineName;
  // The list is empty by now, so the loop uses the count saved at the start.
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      NotifyIndexNumberChange(false, i, -1);
}

TqvIndexDescriptor* TqvBaseIndicesDescriptor::AddIndex(std::u16string_view aName, int32_t aFileNumber,
                                                       TqvIndexDuplicates aDups, std::u16string_view aDesc,
                                                       const TqvKeyDescriptorClass* aKeyClass,
                                                       const TqvIndexDescriptorClass* aIndexClass)
{
  CheckNotReadOnly();
  if (qvCheckIdentifier(aName, qvErrInvalidIndexName, false, true) != 0)
    RaiseItemError(qvErrInvalidIndexName);
  if (IndexOfIndex(aName) >= 0)
    RaiseItemError(qvErrIndexExists, u"Duplicated index name: %s", {aName});
  // The file number can be checked only against a related files descriptor; without one it is
  // accepted as given, and CheckValid of the index tests it again later.
  if (auto* files = FindRelated<TqvFilesDescriptor>())
    if (aFileNumber < 0 || aFileNumber >= files->GetFileCount())
      RaiseItemError(qvErrInvalidDescNum, u"Invalid file number: %d", {aFileNumber});
  // ClassType() gives the record of the actual class, so the defaults of a derived class apply
  // even though this method is not overridden.
  auto& cls = static_cast<const TqvIndicesDescriptorClass&>(ClassType());
  const TqvIndexDescriptorClass* indexClass = aIndexClass ? aIndexClass : cls.DefaultIndexClass();
  const TqvKeyDescriptorClass* keyClass = aKeyClass ? aKeyClass : cls.DefaultKeyClass();
  if (!indexClass->Create)
    platform::AssertionFailure();
  TqvItemPtr<TqvIndexDescriptor> index(indexClass->Create(this, aName, aFileNumber, keyClass));
  index->SetDuplicates(aDups);
  index->SetDescription(aDesc);
  // The count before the append is the position of the new index: with two indices present it gets
  // number 2.
  index->SetIndexNumber(GetIndexCount());
  fIndices.push_back(std::move(index));
  // The append is announced just once, after the fact, as a change from -1 to the new number. The
  // main variant picks up its first default index through this call.
  NotifyIndexNumberChange(false, -1, GetIndexCount() - 1);
  return fIndices.back().get();
}

TqvIndexDescriptor* TqvBaseIndicesDescriptor::AddIndexAllowDups(std::u16string_view aName, int32_t aFileNumber,
                                                                bool aAllowDups, std::u16string_view aDesc,
                                                                const TqvKeyDescriptorClass* aKeyClass,
                                                                const TqvIndexDescriptorClass* aIndexClass)
{
  // The flag covers two of the modes; idUniqueIgnoreNulls has to be passed to AddIndex directly.
  return AddIndex(aName, aFileNumber, aAllowDups ? idAllowDuplicates : idUnique, aDesc, aKeyClass, aIndexClass);
}

TqvIndexDescriptor* TqvBaseIndicesDescriptor::AddIndexCopy(TqvIndexDescriptor* aSource)
{
  CheckNotReadOnly();
  // The copy needs the source's own index and key classes because the body of an index does not
  // name its key class. A key of another class would read the copied stream with the wrong layout.
  TqvIndexDescriptor* index =
      AddIndex(aSource->GetName(), aSource->GetFileNumber(), aSource->GetDuplicates(), aSource->GetDescription(),
               &static_cast<const TqvKeyDescriptorClass&>(aSource->GetKeyDescriptor()->ClassType()),
               &static_cast<const TqvIndexDescriptorClass&>(aSource->ClassType()));
  try {
    // The stream copy keeps the IDs of the new index and of what it owns,
    // which are unique in this dictionary; the source is left as it is.
    index->Assign(aSource);
  } catch (...) {
    // The new index is already in the list and announced, so it is taken out by the regular way,
    // which also sends the removal notices.
    RemoveIndex(index->GetIndexNumber());
    throw;
  }
  return index;
}

void TqvBaseIndicesDescriptor::RemoveIndex(int32_t aIndex)
{
  // The detached index is destroyed after the notices have gone out and the rest has been
  // renumbered.
  DetachIndex(aIndex).reset();
}

TqvItemPtr<TqvIndexDescriptor> TqvBaseIndicesDescriptor::DetachIndex(int32_t aIndex)
{
  CheckNotReadOnly();
  if (aIndex < 0 || aIndex >= GetIndexCount())
    return nullptr;
  // Has to come before the list is touched: a listener that still needs the index raises here and
  // nothing has changed.
  NotifyIndexNumberChange(true, aIndex, -1);
  TqvItemPtr<TqvIndexDescriptor> removed = std::move(fIndices[static_cast<size_t>(aIndex)]);
  fIndices.erase(fIndices.begin() + aIndex);
  // The stored numbers must equal the positions again before the after notice. Removing index 1 of
  // four turns the old 2 and 3 into 1 and 2.
  for (int32_t i = aIndex; i < GetIndexCount(); ++i)
    fIndices[static_cast<size_t>(i)]->SetIndexNumber(i);
  NotifyIndexNumberChange(false, aIndex, -1);
  return removed;
}

void TqvBaseIndicesDescriptor::AttachIndex(int32_t aIndex, TqvItemPtr<TqvIndexDescriptor> aDescriptor)
{
  CheckNotReadOnly();
  // The place may equal the count, which appends. Names are not compared here, so a clash with an
  // index added in the meantime shows up in CheckValid.
  if (!aDescriptor || aIndex < 0 || aIndex > GetIndexCount())
    RaiseItemError(qvErrInvalidDescNum);
  NotifyIndexNumberChange(true, -1, aIndex);
  fIndices.insert(fIndices.begin() + aIndex, std::move(aDescriptor));
  for (int32_t i = aIndex; i < GetIndexCount(); ++i)
    fIndices[static_cast<size_t>(i)]->SetIndexNumber(i);
  NotifyIndexNumberChange(false, -1, aIndex);
}

void TqvBaseIndicesDescriptor::RemoveIndexByName(std::u16string_view aName)
{
  // An unknown name gives -1, which DetachIndex treats as out of range, so the call then does
  // nothing.
  RemoveIndex(IndexOfIndex(aName));
}

void TqvBaseIndicesDescriptor::SetIndicesEngine(std::u16string_view aName)
{
  CheckNotReadOnly();
  fIndicesEngine.assign(aName);
}

void TqvMainIndicesDescriptor::RegisterIndexChangeNotify(TqvDictionaryItem& aItem)
{
  if (auto* indices = aItem.FindRelated<TqvMainIndicesDescriptor>())
    indices->AddIndexChangeNotify(&aItem);
}

void TqvMainIndicesDescriptor::UnregisterIndexChangeNotify(TqvDictionaryItem& aItem)
{
  if (auto* indices = aItem.FindRelated<TqvMainIndicesDescriptor>())
    indices->RemoveIndexChangeNotify(&aItem);
}

void TqvBaseIndicesDescriptor::AddIndexChangeNotify(TqvDictionaryItem* aItem)
{
  // The list exists only while something is registered; NotifyIndexNumberChange and
  // RemoveIndexChangeNotify both accept its absence.
  if (!fNotifyList)
    fNotifyList = std::make_unique<TqvSortedList>();
  fNotifyList->Add(aItem);
}

void TqvBaseIndicesDescriptor::RemoveIndexChangeNotify(TqvDictionaryItem* aItem)
{
  if (!fNotifyList)
    return;
  fNotifyList->Remove(aItem);
  if (fNotifyList->Count() == 0)
    fNotifyList.reset();
}

void TqvBaseIndicesDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  if (fIndices.empty())
    RaiseItemError(qvErrInvalidIndexDescArray, u"IndicesDescriptor requires a minimum of one index");
  if (GetIndexCount() > qvMaxIndices)
    RaiseItemError(qvErrTooManyIndexes);
  for (size_t i = 0; i < fIndices.size(); ++i) {
    TqvIndexDescriptor* index = fIndices[i].get();
    // Each index is compared with those before it, so a pair is tested once; a full table of 256
    // indices takes 32640 comparisons.
    for (size_t j = 0; j < i; ++j)
      if (platform::SameText(fIndices[j]->GetName(), index->GetName()))
        RaiseItemError(qvErrNameNotUnique, u"Duplicated index name: %s", {index->GetName()});
    // The check also writes: it brings the stored number back in line with the position before the
    // index validates itself.
    index->SetIndexNumber(static_cast<int32_t>(i));
    index->CheckValid();
  }
}

bool TqvBaseIndicesDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  // The cast is valid only for an item of this class, so the base comparison has to come first.
  // Indices are compared by position, so the same ones in another order count as different.
  auto* other = static_cast<const TqvBaseIndicesDescriptor*>(aOther);
  if (other->fIndices.size() != fIndices.size() || !platform::SameText(fIndicesEngine, other->fIndicesEngine))
    return false;
  for (size_t i = 0; i < fIndices.size(); ++i)
    if (!fIndices[i]->IsEqual(other->fIndices[i].get()))
      return false;
  return true;
}

void TqvBaseIndicesDescriptor::WriteEntries(TWriter& aWriter, int32_t aVersion)
{
  aWriter.WriteInteger(GetIndexCount());
  for (auto& index : fIndices) {
    // The four values ahead of the body are what the reader needs to construct the object before
    // it can read the body into it.
    aWriter.WriteAsciiString(index->ClassType().Name);
    aWriter.WriteAsciiString(index->GetKeyDescriptor()->ClassType().Name);
    aWriter.WriteString(index->GetName());
    aWriter.WriteInteger(index->GetFileNumber());
    index->WriteToStream(aWriter, aVersion);
  }
}

void TqvBaseIndicesDescriptor::ReadEntries(TReader& aReader)
{
  CheckNotReadOnly();
  FreeIndices();
  const int32_t count = ReadCount(aReader);
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = FindClassOrRaise(TqvIndexDescriptor::ClassInfo, aReader.ReadString(), u"IndexDescriptor");
    const auto& keyClass =
        FindClassOrRaise(TqvBaseKeyDescriptor::ClassInfo, aReader.ReadString(), u"KeyDescriptor");
    const std::u16string name = aReader.ReadString();
    const int32_t fileNumber = aReader.ReadInteger();
    if (!cls.Create)
      platform::AssertionFailure();
    TqvItemPtr<TqvIndexDescriptor> index(cls.Create(this, name, fileNumber, &keyClass));
    index->SetIndexNumber(i);
    // The list takes ownership before the body is read, so an index whose body raises is still
    // owned.
    fIndices.push_back(std::move(index));
    fIndices.back()->ReadFromStream(aReader);
  }
}

void TqvBaseIndicesDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  // The older layout has no place for this body; WriteEntries is public so that the index list can
  // be written without it.
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(fIndicesEngine);
  WriteEntries(aWriter, aVersion);
}

void TqvBaseIndicesDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  CheckNotReadOnly();
  fIndicesEngine = aReader.ReadString();
  ReadEntries(aReader);
}

// ---------------------------------------------------------------------------
// TqvMainIndicesDescriptor

TqvMainIndicesDescriptor::TqvMainIndicesDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvBaseIndicesDescriptor(aOwner, aHeaderSection)
{
}

platform::TStringList** TqvMainIndicesDescriptor::GetRegistry()
{
  return &gMainIndicesDescriptorRegistry;
}

void TqvMainIndicesDescriptor::SetDefaultIndex(int32_t aNumber)
{
  CheckNotReadOnly();
  if (GetIndexCount() == 0) {
    fDefaultIndex = -1;
    return;
  }
  // With three indices, -5 becomes 0, 2 is kept and 3 raises.
  if (aNumber < 0)
    aNumber = 0;
  if (aNumber > GetIndexCount() - 1)
    RaiseItemError(qvErrInvalidDescNum, u"Invalid default index number: %d", {aNumber});
  fDefaultIndex = aNumber;
}

void TqvMainIndicesDescriptor::NotifyIndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  TqvBaseIndicesDescriptor::NotifyIndexNumberChange(aBefore, aOld, aNew);
  // The default index follows the finished change; moving it on the before notice would leave it
  // wrong if a later listener refused.
  if (aBefore)
    return;
  qvFollowNumberChange(fDefaultIndex, aOld, aNew);
  // Covers the first index added and the removal of the default one: while there are indices, one
  // of them is the default.
  if (GetIndexCount() > 0 && fDefaultIndex < 0)
    fDefaultIndex = 0;
}

void TqvMainIndicesDescriptor::Clear(bool aNotify)
{
  TqvBaseIndicesDescriptor::Clear(aNotify);
  fDefaultIndex = -1;
}

void TqvMainIndicesDescriptor::CheckValid()
{
  TqvBaseIndicesDescriptor::CheckValid();
  if (GetIndexCount() == 0)
    fDefaultIndex = -1;
  else if (fDefaultIndex < 0)
    fDefaultIndex = 0;
  else if (fDefaultIndex > GetIndexCount() - 1)
    RaiseItemError(qvErrInvalidDescNum, u"Invalid default index number: %d", {fDefaultIndex});
}

bool TqvMainIndicesDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  return TqvBaseIndicesDescriptor::IsEqual(aOther) &&
         fDefaultIndex == static_cast<const TqvMainIndicesDescriptor*>(aOther)->fDefaultIndex;
}

void TqvMainIndicesDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvBaseIndicesDescriptor::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(fDefaultIndex);
}

void TqvMainIndicesDescriptor::ReadFromStream(TReader& aReader)
{
  TqvBaseIndicesDescriptor::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // The indices must be read first, because the number is checked against their count. Without any
  // index the stored number is ignored and -1 is set.
  SetDefaultIndex(aReader.ReadInteger());
}

}  // namespace quill
