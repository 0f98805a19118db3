#include "engine/foundation/schema/qvsdDataDictionary.h"

#include "engine/foundation/schema/qvsdDefaultValueDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"

namespace quill {

QV_IMPLEMENT_ITEM_CLASS(TqvDataDictionary, TqvBaseTableDescriptor, TqvDictionaryItemClass,
                        EqvDataDictionaryException)

TqvDataDictionary::TqvDataDictionary() : TqvBaseTableDescriptor(nullptr) {}

TqvDataDictionary::~TqvDataDictionary()
{
  fReadOnly = false;
  // The table's sub-descriptors go first, while the files descriptor their
  // file numbers are registered with still exists.
  FreeDescriptors();
  fFilesDescriptor.reset();
}

void TqvDataDictionary::AfterConstruction()
{
  TqvBaseTableDescriptor::AfterConstruction();
  fFilesDescriptor.reset(TqvFilesDescriptor::ClassInfo.Create(this));
  Clear();
}

void TqvDataDictionary::MakeReadOnly()
{
  fReadOnly = true;
  ActivateCache();
}

void TqvDataDictionary::CheckNotReadOnly()
{
  if (fReadOnly)
    RaiseItemError(qvErrDictReadOnly);
}

int32_t TqvDataDictionary::BlockSizeFromIndex(uint8_t aIndex)
{
  if (aIndex >= std::size(qvBlockSizes))
    RaiseItemError(qvErrInvalidDesc);
  return qvBlockSizes[aIndex];
}

bool TqvDataDictionary::FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                                             TqvDictionaryItem* aRequester)
{
  if (aClass.InheritsFrom(TqvFilesDescriptor::ClassInfo)) {
    aItem = fFilesDescriptor.get();
    return true;
  }
  return TqvBaseTableDescriptor::FindRelatedDescriptor(aClass, aItem, aRequester);
}

void TqvDataDictionary::ClearDescriptors(bool aDestroying)
{
  fReadOnly = false;
  fBaseName.clear();
  TqvBaseTableDescriptor::ClearDescriptors(aDestroying);
  DeactivateCache();
  fFilesDescriptor->Clear(false);
  fVersion = 3;
  fHeaderSignature = "QV!2";
  fEncryptionEngine.clear();
  if (aDestroying)
    return;
  fFilesDescriptor->AddFile(u"", 0, u"Data/DataDict File");
  TqvMainIndicesDescriptor* indices = AddIndicesDescriptor(nullptr);
  indices->AddIndex(u"Sequential Access Index", 0, idUnique, u"Sequential Access Index",
                    &TqvRefKeyDescriptor::ClassInfo);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

struct TRegistration {
  const TqvRegisterableDescriptorClass* Class;
  const char16_t* Alias;
};

// The classes in their start-up order; the last entry registers the field
// rule list once more under the class name older streams carry.
const TRegistration kRegistrations[] = {
    {&TqvFileDescriptor::ClassInfo, nullptr},
    {&TqvFilesDescriptor::ClassInfo, nullptr},
    {&TqvLocaleDescriptor::ClassInfo, nullptr},
    {&TqvConstDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvCurrentDateTimeDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvCurrentUserDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvAutoGuidDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvEmptyDefaultValueDescriptor::ClassInfo, nullptr},
    {&TqvFieldDescriptor::ClassInfo, nullptr},
    {&TqvRefKeyDescriptor::ClassInfo, nullptr},
    {&TqvCompKeyDescriptor::ClassInfo, nullptr},
    {&TqvNoNullCompKeyDescriptor::ClassInfo, nullptr},
    {&TqvKeyFieldDescriptor::ClassInfo, nullptr},
    {&TqvTextKeyFieldDescriptor::ClassInfo, nullptr},
    {&TqvExtTextKeyFieldDescriptor::ClassInfo, nullptr},
    {&TqvIndexDescriptor::ClassInfo, nullptr},
    {&TqvFieldsDescriptor::ClassInfo, nullptr},
    {&TqvFieldValidationsDescriptor::ClassInfo, nullptr},
    {&TqvFieldsValidationsDescriptor::ClassInfo, nullptr},
    {&TqvFieldValidationsDescriptor::ClassInfo, u"TqvValidationsDescriptor"},
};

}  // namespace

void qvsdDataDictionaryInitialize()
{
  for (const TRegistration& entry : kRegistrations)
    TqvBaseRegisterableDescriptor::Register(*entry.Class, entry.Alias ? entry.Alias : u"");
}

void qvsdDataDictionaryFinalize()
{
  // Unregister removes every name of a class, aliases included.
  for (auto it = std::rbegin(kRegistrations); it != std::rend(kRegistrations); ++it)
    TqvBaseRegisterableDescriptor::Unregister(*it->Class);
}

}  // namespace quill
