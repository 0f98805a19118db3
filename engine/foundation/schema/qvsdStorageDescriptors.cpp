#include "engine/foundation/schema/qvsdStorageDescriptors.h"

#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_ITEM_CLASS(TqvBaseBlobDescriptor, TqvDictionaryItem, TqvBlobDescriptorClass,
                        EqvBaseBlobDescriptorException, &qvBlobDescriptorFactory<TqvBaseBlobDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvHeapBlobDescriptor, TqvBaseBlobDescriptor, TqvBlobDescriptorClass,
                        EqvHeapBlobDescriptorException, &qvBlobDescriptorFactory<TqvHeapBlobDescriptor>)
QV_IMPLEMENT_ITEM_CLASS(TqvBaseAutoIncDescriptor, TqvDictionaryItem, TqvAutoIncDescriptorClass,
                        EqvBaseAutoIncDescriptorException, &qvAutoIncDescriptorFactory<TqvBaseAutoIncDescriptor>)

namespace {

platform::TStringList* gBlobDescriptorRegistry = nullptr;
platform::TStringList* gAutoIncDescriptorRegistry = nullptr;

// True when aNumber lies outside the files of the related files descriptor
// (never without one).
bool OutsideFiles(TqvDictionaryItem* aItem, int32_t aNumber)
{
  TqvDictionaryItem* files = nullptr;
  if (!aItem->FindRelatedDescriptor(TqvFilesDescriptor::ClassInfo, files) || !files)
    return false;
  return aNumber < 0 || aNumber >= static_cast<TqvFilesDescriptor*>(files)->GetFileCount();
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvBaseBlobDescriptor

TqvBaseBlobDescriptor::TqvBaseBlobDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvDictionaryItem(aOwner), TqvFileNumberHolder(aHeaderSection)
{
}

TqvBaseBlobDescriptor::~TqvBaseBlobDescriptor()
{
  UnregisterFileChangeNotify();
}

void TqvBaseBlobDescriptor::AfterConstruction()
{
  TqvDictionaryItem::AfterConstruction();
  RegisterFileChangeNotify();
}

platform::TStringList** TqvBaseBlobDescriptor::GetRegistry()
{
  return &gBlobDescriptorRegistry;
}

void TqvBaseBlobDescriptor::SetFileNumber(int32_t aNumber)
{
  CheckNotReadOnly();
  if (OutsideFiles(this, aNumber))
    RaiseItemError(qvErrInvalidDescNum, u"Invalid file number: %d", {aNumber});
  fFileNumber = aNumber;
}

void TqvBaseBlobDescriptor::FileNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  if (aBefore) {
    if (aOld == fFileNumber && aNew < 0)
      RaiseItemError(qvErrInUse, u"Cannot remove file %d because it is still referenced by a blob engine", {aOld});
    return;
  }
  qvFollowNumberChange(fFileNumber, aOld, aNew);
}

void TqvBaseBlobDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  if (OutsideFiles(this, fFileNumber))
    RaiseItemError(qvErrInvalidDescNum, u"Invalid file number: %d", {fFileNumber});
}

bool TqvBaseBlobDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvBaseBlobDescriptor*>(aOther);
  return platform::SameText(fEngineName, other->fEngineName) && fFileNumber == other->fFileNumber;
}

// ---------------------------------------------------------------------------
// TqvBaseAutoIncDescriptor

TqvBaseAutoIncDescriptor::TqvBaseAutoIncDescriptor(TOwner* aOwner, std::string_view aHeaderSection)
    : TqvDictionaryItem(aOwner), TqvFileNumberHolder(aHeaderSection)
{
}

TqvBaseAutoIncDescriptor::~TqvBaseAutoIncDescriptor()
{
  UnregisterFileChangeNotify();
}

void TqvBaseAutoIncDescriptor::AfterConstruction()
{
  TqvDictionaryItem::AfterConstruction();
  RegisterFileChangeNotify();
}

platform::TStringList** TqvBaseAutoIncDescriptor::GetRegistry()
{
  return &gAutoIncDescriptorRegistry;
}

void TqvBaseAutoIncDescriptor::SetAutoIncEngine(std::u16string_view aName)
{
  CheckNotReadOnly();
  fEngineName.assign(aName);
}

void TqvBaseAutoIncDescriptor::SetFileNumber(int32_t aNumber)
{
  CheckNotReadOnly();
  if (OutsideFiles(this, aNumber))
    RaiseItemError(qvErrInvalidDescNum, u"Invalid file number: %d", {aNumber});
  fFileNumber = aNumber;
}

void TqvBaseAutoIncDescriptor::FileNumberChange(bool aBefore, int32_t aOld, int32_t aNew)
{
  if (aBefore) {
    if (aOld == fFileNumber && aNew < 0)
      RaiseItemError(qvErrInUse, u"Cannot remove file %d because it is still referenced by an autoinc engine",
                     {aOld});
    return;
  }
  qvFollowNumberChange(fFileNumber, aOld, aNew);
}

void TqvBaseAutoIncDescriptor::CheckValid()
{
  TqvDictionaryItem::CheckValid();
  if (OutsideFiles(this, fFileNumber))
    RaiseItemError(qvErrInvalidDescNum, u"Invalid file number: %d", {fFileNumber});
}

bool TqvBaseAutoIncDescriptor::IsEqual(const TqvDictionaryItem* aOther) const
{
  if (!TqvDictionaryItem::IsEqual(aOther))
    return false;
  auto* other = static_cast<const TqvBaseAutoIncDescriptor*>(aOther);
  return platform::SameText(fEngineName, other->fEngineName) && fFileNumber == other->fFileNumber;
}

}  // namespace quill
