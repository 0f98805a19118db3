/*
 * Holds the ordered list of a table's files, checks, compares and streams it, and announces file
 * removals to the dictionary items registered for them. A file's number is its position: AddFile
 * and AppendFile take it from the count before the insertion, and the list's CheckValid assigns it
 * again. AddFile checks its input at once, while AppendFile, which ReadFromStream uses, leaves bad
 * or duplicated extensions to a later CheckValid. The list owns its files, but it holds registered
 * items as plain pointers, so an item has to unregister before it is destroyed.
 */
#include "engine/foundation/schema/qvsdFileDescriptors.h"

#include "engine/foundation/qvllList.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "platform/Filer.h"
#include "platform/StringList.h"

namespace quill {

using platform::TReader;
using platform::TWriter;

QV_IMPLEMENT_ITEM_CLASS(TqvFileDescriptor, TqvDictionaryItem, TqvFileDescriptorClass, EqvFileDescriptorException,
                        &qvFileDescriptorFactory<TqvFileDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvFilesDescriptor, TqvDictionaryItem, TqvFilesDescriptorClass,
                        EqvFilesDescriptorException, &qvFilesDescriptorFactory<TqvFilesDescriptor>)

namespace {

// Both registries start as nullptr. GetRegistry hands out the address of the pointer, not its
// value, so that a caller can put a new list there.
platform::TStringList* gFileDescriptorRegistry = nullptr;
platform::TStringList* gFilesDescriptorRegistry = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// TqvFileDescriptor

TqvFileDescriptor::TqvFileDescriptor(TOwner* aOwner, std::u16string_view aExtension)
    : TqvDictionaryItem(aOwner), fExtension(aExtension)
{
}

platform::TStringList** TqvFileDescriptor::GetRegistry()
{
  return &gFileDescriptorRegistry;
}

void TqvFileDescriptor::SetDescription(std::u16string_view aDescription)
{
  CheckNotReadOnly();
  fDescription.assign(aDescription);
}

void TqvFileDescriptor::SetBlockSizeIndex(uint8_t aIndex)
{
  // Setting the index already held returns before the read-only check, so it succeeds on a
  // read-only descriptor too.
  if (aIndex == fBlockSizeIndex)
    return;
  CheckNotReadOnly();
  // Only the five sizes exist; any other index would select no size.
  if (aIndex >= std::size(qvBlockSizes))
    RaiseItemError(qvErrInvalidDesc);
  fBlockSizeIndex = aIndex;
}

void TqvFileDescriptor::SetBlockSize(int32_t aBytes)
{
  // Turns bytes into an index by search: 16384 matches at i = 2 and is stored as index 2, while
  // 10000 matches nothing and raises. The read-only check is left to SetBlockSizeIndex.
  for (uint8_t i = 0; i < std::size(qvBlockSizes); ++i) {
    if (qvBlockSizes[i] == aBytes) {
      SetBlockSizeIndex(i);
      return;
    }
  }
  RaiseItemError(qvErrInvalidDesc, u"%d is not a valid BlockSize", {aBytes});
}

int32_t TqvFileDescriptor::GetDictionaryBlockSize() const
{
  return GetDataDictionary().BlockSizeFromIndex(fBlockSizeIndex);
}

void TqvFileDescriptor::SetInitialSize(int32_t aBlocks)
{
  CheckNotReadOnly();
  fInitialSize = aBlocks;
}

void TqvFileDescriptor::SetGrowSize(int32_t aBlocks)
{
  CheckNotReadOnly();
  fGrowSize = aBlocks;
}

void TqvFileDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  // The number selects the rule: file 0 must have an empty extension, any other file a valid
  // identifier. The number must therefore be current, which is why the files descriptor assigns it
  // just before calling this.
  if (fNumber == 0) {
    if (!fExtension.empty())
      RaiseItemError(qvErrInvalidFileExtn);
  } else if (qvCheckIdentifier(fExtension, qvErrInvalidFileExtn, false, true) != 0) {
    RaiseItemError(qvErrInvalidFileExtn);
  }
}

bool TqvFileDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvFileDescriptor*>(aOther);
  // The number is not compared, since the files descriptor compares files position by position.
  // Extensions are compared exactly here, so "Dat" and "dat" differ, although IndexOfExtension
  // treats them as the same.
  return fExtension == other->fExtension && fDescription == other->fDescription &&
         fBlockSizeIndex == other->fBlockSizeIndex && fInitialSize == other->fInitialSize &&
         fGrowSize == other->fGrowSize;
}

void TqvFileDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(fDescription);
  // The size goes out in bytes, not as an index: index 3 is written as 32768, and SetBlockSize
  // maps it back to 3 when it is read.
  aWriter.WriteInteger(GetBlockSize());
  aWriter.WriteInteger(fInitialSize);
  aWriter.WriteInteger(fGrowSize);
}

void TqvFileDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // The values come in the order in which WriteToStream put them and pass through the setters, so
  // a block size outside the table raises here.
  SetDescription(aReader.ReadString());
  SetBlockSize(aReader.ReadInteger());
  SetInitialSize(aReader.ReadInteger());
  SetGrowSize(aReader.ReadInteger());
}

// ---------------------------------------------------------------------------
// TqvFilesDescriptor

TqvFilesDescriptor::TqvFilesDescriptor(TOwner* aOwner) : TqvDictionaryItem(aOwner) {}

TqvFilesDescriptor::~TqvFilesDescriptor()
{
  // Frees the files while the other members still exist; left to the implicit destruction,
  // fNotifyList, declared after fFiles, would go first. Unlike Clear, this neither checks for
  // read-only nor notifies anyone.
  FreeFiles();
}

platform::TStringList** TqvFilesDescriptor::GetRegistry()
{
  return &gFilesDescriptorRegistry;
}

TqvFileDescriptor* TqvFilesDescriptor::GetFile(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetFileCount())
    RaiseItemError(qvErrInvalidDescNum, u"Index out of bounds: %d", {aIndex});
  return fFiles[static_cast<size_t>(aIndex)].get();
}

void TqvFilesDescriptor::FreeFiles() noexcept
{
  while (!fFiles.empty())
    fFiles.pop_back();
}

TqvFileDescriptor* TqvFilesDescriptor::AddFile(std::u16string_view aExtension, uint8_t aBlockSizeIndex,
                                               std::u16string_view aDesc, const TqvFileDescriptorClass* aClass)
{
  CheckNotReadOnly();
  // An empty list accepts only the empty extension, so the main file has to be added before any
  // other.
  bool valid = fFiles.empty() ? aExtension.empty()
                              : qvCheckIdentifier(aExtension, qvErrInvalidFileExtn, false, true) == 0;
  if (!valid)
    RaiseItemError(qvErrInvalidFileExtn, u"Invalid file extension: \"%s\"", {aExtension});
  if (IndexOfExtension(aExtension) >= 0)
    RaiseItemError(qvErrNameNotUnique, u"Duplicated file extension: \"%s\"", {aExtension});
  const TqvFileDescriptorClass& cls = aClass ? *aClass : TqvFileDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  // The smart pointer owns the file until it is in the list, so a setter that raises, for example
  // on block size index 7, frees it and leaves the list as it was.
  TqvItemPtr<TqvFileDescriptor> file(cls.Create(this, aExtension));
  file->SetDescription(aDesc);
  file->SetBlockSizeIndex(aBlockSizeIndex);
  // The count is read before the insertion and so equals the new file's position: with two files
  // present, the third gets number 2.
  file->SetNumber(GetFileCount());
  fFiles.push_back(std::move(file));
  // The list keeps ownership. The pointer stays valid when the vector grows, because only the
  // smart pointers move, not the files.
  return fFiles.back().get();
}

TqvFileDescriptor* TqvFilesDescriptor::AppendFile(const TqvFileDescriptorClass& aClass, std::u16string_view aExtension)
{
  CheckNotReadOnly();
  if (!aClass.Create)
    platform::AssertionFailure();
  TqvItemPtr<TqvFileDescriptor> file(aClass.Create(this, aExtension));
  file->SetNumber(GetFileCount());
  fFiles.push_back(std::move(file));
  return fFiles.back().get();
}

void TqvFilesDescriptor::Clear(bool aNotify)
{
  CheckNotReadOnly();
  // The count is saved because GetFileCount is 0 once the files are freed, and the second round of
  // notices still needs it. With three files the order is 2, 1, 0 before, then the release, then
  // 2, 1, 0 after. The first round ends before any file is freed, so an item that raises in it
  // keeps the whole list in place.
  const int32_t count = GetFileCount();
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      NotifyFileNumberChange(true, i, -1);
  FreeFiles();
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      NotifyFileNumberChange(false, i, -1);
}

int32_t TqvFilesDescriptor::IndexOfExtension(std::u16string_view aExtension) const
{
  // The empty extension finds the main file, so the answer for it is 0 in a valid list.
  for (size_t i = 0; i < fFiles.size(); ++i)
    if (platform::SameText(fFiles[i]->GetExtension(), aExtension))
      return static_cast<int32_t>(i);
  return -1;
}

void TqvFilesDescriptor::RegisterFileChangeNotify(TqvDictionaryItem& aItem)
{
  if (auto* files = aItem.FindRelated<TqvFilesDescriptor>())
    files->AddFileChangeNotify(&aItem);
}

void TqvFilesDescriptor::UnregisterFileChangeNotify(TqvDictionaryItem& aItem)
{
  if (auto* files = aItem.FindRelated<TqvFilesDescriptor>())
    files->RemoveFileChangeNotify(&aItem);
}

void TqvFilesDescriptor::AddFileChangeNotify(TqvDictionaryItem* aItem)
{
  if (!fNotifyList)
    fNotifyList = std::make_unique<TqvSortedList>();
  fNotifyList->Add(aItem);
}

void TqvFilesDescriptor::RemoveFileChangeNotify(TqvDictionaryItem* aItem)
{
  if (!fNotifyList)
    return;
  fNotifyList->Remove(aItem);
  // The list exists only while items are registered; AddFileChangeNotify creates it again when
  // needed.
  if (fNotifyList->Count() == 0)
    fNotifyList.reset();
}

void TqvFilesDescriptor::NotifyFileNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  if (!fNotifyList)
    return;
  // The pointer and the count are read again on each pass, because a FileNumberChange that
  // unregisters the last item resets fNotifyList in the middle of the loop.
  for (int32_t i = 0; fNotifyList && i < fNotifyList->Count(); ++i)
    static_cast<TqvDictionaryItem*>(fNotifyList->Get(i))->FileNumberChange(aBefore, aOld, aNew);
}

void TqvFilesDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  if (fFiles.empty())
    RaiseItemError(qvErrInvalidRecStruct, u"FilesDescriptor requires a minimum of one file");
  for (size_t i = 0; i < fFiles.size(); ++i) {
    TqvFileDescriptor* file = fFiles[i].get();
    // Compares each file with those before it, so every pair is checked once. This catches
    // duplicates that AppendFile let in.
    for (size_t j = 0; j < i; ++j)
      if (platform::SameText(fFiles[j]->GetExtension(), file->GetExtension()))
        RaiseItemError(qvErrNameNotUnique, u"Duplicated file extension: \"%s\"", {file->GetExtension()});
    // Has to come before the file's own CheckValid, which picks its extension rule by the number.
    file->SetNumber(static_cast<int32_t>(i));
    file->CheckValid();
  }
}

bool TqvFilesDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvFilesDescriptor*>(aOther);
  if (other->fFiles.size() != fFiles.size())
    return false;
  // Order counts: the same files in a different order are not equal.
  for (size_t i = 0; i < fFiles.size(); ++i)
    if (!other->fFiles[i]->IsEqual(fFiles[i].get()))
      return false;
  return true;
}

void TqvFilesDescriptor::WriteToStream(TWriter& aWriter, int32_t aVersion)
{
  TqvDictionaryItem::WriteToStream(aWriter, aVersion);
  if (aVersion < qvDictDescriptorThreshold)
    RaiseItemError(qvErrIncompatibleVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(GetFileCount());
  for (auto& file : fFiles) {
    // Class name and extension precede the body because the reader needs both to create the object
    // that then reads the body.
    aWriter.WriteAsciiString(file->ClassType().Name);
    aWriter.WriteString(file->GetExtension());
    file->WriteToStream(aWriter, aVersion);
  }
}

void TqvFilesDescriptor::ReadFromStream(TReader& aReader)
{
  TqvDictionaryItem::ReadFromStream(aReader);
  ReadVersion(aReader, 1, 1);
  // Replaces the present files without telling the registered items.
  Clear(false);
  const int32_t count = ReadCount(aReader);
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = FindClassOrRaise(TqvFileDescriptor::ClassInfo, aReader.ReadString(), u"FileDescriptor");
    std::u16string extension = aReader.ReadString();
    if (i == 0)
      extension.clear();
    // The file belongs to the list before its body is read, so it does not leak when the read
    // raises.
    AppendFile(cls, extension)->ReadFromStream(aReader);
  }
}

}  // namespace quill
