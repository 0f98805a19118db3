#include "engine/foundation/schema/qvsdTableDescriptor.h"

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_ITEM_CLASS(TqvBaseTableDescriptor, TqvLocalizedDictionaryItem, TqvDictionaryItemClass,
                        EqvBaseTableDescriptorException)

TqvBaseTableDescriptor::TqvBaseTableDescriptor(TOwner* aOwner) : TqvLocalizedDictionaryItem(aOwner) {}

TqvBaseTableDescriptor::~TqvBaseTableDescriptor()
{
  fConstraintNames.reset();
  FreeDescriptors();
  fFieldsDescriptor.reset();
}

void TqvBaseTableDescriptor::AfterConstruction()
{
  TqvLocalizedDictionaryItem::AfterConstruction();
  fFieldsDescriptor.reset(TqvFieldsDescriptor::ClassInfo.Create(this));
}

void TqvBaseTableDescriptor::FreeDescriptors() noexcept
{
  // Indices first: their key fields and files are registered with the
  // fields and files descriptors.
  fIndicesDescriptor.reset();
  fBlobDescriptor.reset();
  fAutoIncDescriptor.reset();
}

TqvBaseBlobDescriptor* TqvBaseTableDescriptor::AddBlobDescriptor(const TqvBlobDescriptorClass* aClass)
{
  CheckNotReadOnly();
  fBlobDescriptor.reset();
  const TqvBlobDescriptorClass& cls = aClass ? *aClass : TqvHeapBlobDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fBlobDescriptor.reset(cls.Create(this, "Blob"));
  return fBlobDescriptor.get();
}

void TqvBaseTableDescriptor::RemoveBlobDescriptor()
{
  CheckNotReadOnly();
  fBlobDescriptor.reset();
}

TqvBaseAutoIncDescriptor* TqvBaseTableDescriptor::AddAutoIncDescriptor(const TqvAutoIncDescriptorClass* aClass)
{
  CheckNotReadOnly();
  fAutoIncDescriptor.reset();
  const TqvAutoIncDescriptorClass& cls = aClass ? *aClass : TqvBaseAutoIncDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fAutoIncDescriptor.reset(cls.Create(this, "AutoInc"));
  return fAutoIncDescriptor.get();
}

void TqvBaseTableDescriptor::RemoveAutoIncDescriptor()
{
  CheckNotReadOnly();
  fAutoIncDescriptor.reset();
}

TqvMainIndicesDescriptor* TqvBaseTableDescriptor::AddIndicesDescriptor(const TqvMainIndicesDescriptorClass* aClass)
{
  CheckNotReadOnly();
  RemoveIndicesDescriptor();
  const TqvMainIndicesDescriptorClass& cls = aClass ? *aClass : TqvMainIndicesDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  fIndicesDescriptor.reset(cls.Create(this, "Indices"));
  return fIndicesDescriptor.get();
}

void TqvBaseTableDescriptor::RemoveIndicesDescriptor()
{
  CheckNotReadOnly();
  if (!fIndicesDescriptor)
    return;
  fIndicesDescriptor->Clear(true);
  fIndicesDescriptor.reset();
}

TqvMainIndicesDescriptor* TqvBaseTableDescriptor::EnsureIndicesDescriptor()
{
  return fIndicesDescriptor ? fIndicesDescriptor.get() : AddIndicesDescriptor(nullptr);
}

void TqvBaseTableDescriptor::ClearDescriptors(bool aDestroying)
{
  RemoveIndicesDescriptor();
  fFieldsDescriptor->Clear(false);
  RemoveBlobDescriptor();
  if (GetOwnLocaleDescriptor())
    RemoveLocaleDescriptor();
  RemoveAutoIncDescriptor();
}

void TqvBaseTableDescriptor::Clear()
{
  CheckNotReadOnly();
  ClearDescriptors(false);
}

void TqvBaseTableDescriptor::RegisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName)
{
  if (!fConstraintNames) {
    fConstraintNames = std::make_unique<platform::TStringList>();
    fConstraintNames->SetSorted(true);
    fConstraintNames->SetDuplicates(platform::TDuplicates::dupError);
  }
  int index = 0;
  if (fConstraintNames->Find(aName, index))
    RaiseItemError(qvErrNameNotUnique, u"Constraint name already in use: \"%s\"", {aName});
  fConstraintNames->AddObject(aName, aItem);
}

void TqvBaseTableDescriptor::UnregisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName)
{
  if (!fConstraintNames)
    return;
  int index = 0;
  if (fConstraintNames->Find(aName, index))
    fConstraintNames->Delete(index);
  if (fConstraintNames->Count() == 0)
    fConstraintNames.reset();
}

TqvDictionaryItem* TqvBaseTableDescriptor::FindConstraint(std::u16string_view aName) const
{
  int index = 0;
  if (!fConstraintNames || !fConstraintNames->Find(aName, index))
    return nullptr;
  return static_cast<TqvDictionaryItem*>(fConstraintNames->GetObject(index));
}

bool TqvBaseTableDescriptor::FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                                                  TqvDictionaryItem* aRequester)
{
  if (aClass.InheritsFrom(TqvFieldsDescriptor::ClassInfo)) {
    aItem = fFieldsDescriptor.get();
    return true;
  }
  if (aClass.InheritsFrom(TqvMainIndicesDescriptor::ClassInfo)) {
    aItem = fIndicesDescriptor.get();
    return true;
  }
  if (aClass.InheritsFrom(TqvBaseBlobDescriptor::ClassInfo)) {
    aItem = fBlobDescriptor.get();
    return true;
  }
  if (aClass.InheritsFrom(TqvBaseAutoIncDescriptor::ClassInfo)) {
    aItem = fAutoIncDescriptor.get();
    return true;
  }
  return TqvLocalizedDictionaryItem::FindRelatedDescriptor(aClass, aItem, aRequester);
}

int32_t TqvBaseTableDescriptor::IndexOfField(std::u16string_view aName) const
{
  return fFieldsDescriptor->IndexOfField(aName);
}

int32_t TqvBaseTableDescriptor::IndexOfIndex(std::u16string_view aName) const
{
  return fIndicesDescriptor ? fIndicesDescriptor->IndexOfIndex(aName) : -1;
}

}  // namespace quill
