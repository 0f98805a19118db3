/*
 * Stores a fixed number of separately allocated entries, where a null pointer means the entry was
 * never written. Writers go through Ensure, which allocates an entry on first use; strict readers
 * go through Existing, which fails on an unset or out-of-range index. The lenient readers test
 * IsAssigned first and answer NULL instead. The typed list keeps its field type and size in the
 * same entries, so both lists share one storage.
 */
#include "engine/sql/ddl/qvsqlProxiesVariantList.h"

#include <exception>

#include "engine/foundation/qvllConvertException.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvVariantList, TqvInterfacedObject)
QV_IMPLEMENT_CLASS(TqvTypedVariantList, TqvVariantList)

TqvVariantList::TqvVariantList(int32_t aCount)
{
  // A negative count gives an empty list; cast straight to size_t it would ask for a huge one.
  fEntries.resize(aCount > 0 ? static_cast<size_t>(aCount) : 0);
}

const TqvVariantList::TEntry& TqvVariantList::Existing(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetCount() || !fEntries[aIndex])
    platform::AssertionFailure();
  return *fEntries[aIndex];
}

TqvVariantList::TEntry& TqvVariantList::Existing(int32_t aIndex)
{
  return const_cast<TEntry&>(static_cast<const TqvVariantList*>(this)->Existing(aIndex));
}

TqvVariantList::TEntry& TqvVariantList::EnsureNew(int32_t aIndex)
{
  // Negative indexes land here too: Ensure casts -1 to a huge size_t, which fails its bounds test,
  // and this check turns it into the range error.
  if (aIndex < 0 || aIndex >= GetCount())
    throw platform::ERangeError(platform::SRangeError);
  if (!fEntries[aIndex])
    fEntries[aIndex] = std::make_unique<TEntry>();
  return *fEntries[aIndex];
}

void TqvVariantList::GetValue(int32_t aIndex, platform::Variant& aValue) const
{
  aValue = Existing(aIndex).Value;
}

TqvErrorCode TqvVariantList::Get(int32_t aIndex, platform::Variant& aValue) const
{
  try {
    GetValue(aIndex, aValue);
    return 0;
  } catch (...) {
    return qvConvertException(std::current_exception());
  }
}

TqvErrorCode TqvVariantList::GetWithTag(int32_t aIndex, int32_t& aTag, platform::Variant& aValue) const
{
  // Testing first avoids the assertion: index 5 in a list of 3 gives tag 0, NULL and result 0.
  if (!IsAssigned(aIndex)) {
    aTag = 0;
    aValue = platform::Variant::Null();
    return 0;
  }
  aTag = fEntries[aIndex]->Tag;
  aValue = fEntries[aIndex]->Value;
  return 0;
}

bool TqvVariantList::IsAssigned(int32_t aIndex) const
{
  return aIndex >= 0 && aIndex < GetCount() && fEntries[aIndex] != nullptr;
}

int32_t TqvVariantList::GetTag(int32_t aIndex) const
{
  return Existing(aIndex).Tag;
}

void TqvVariantList::Set(int32_t aIndex, const platform::Variant& aValue, int32_t aTag)
{
  // Only value and tag change; locale, type and size keep what earlier writes left.
  TEntry& entry = Ensure(aIndex);
  entry.Value = aValue;
  entry.Tag = aTag;
}

void TqvVariantList::SetValue(int32_t aIndex, const platform::Variant& aValue)
{
  Ensure(aIndex).Value = aValue;
}

const TqvLocaleDescriptor* TqvVariantList::GetLocale(int32_t aIndex) const
{
  return IsAssigned(aIndex) ? fEntries[aIndex]->Locale : nullptr;
}

void TqvVariantList::SetWithLocale(int32_t aIndex, const platform::Variant& aValue,
                                   const TqvLocaleDescriptor* aLocale)
{
  TEntry& entry = Ensure(aIndex);
  entry.Value = aValue;
  entry.Locale = aLocale;
}

platform::Variant* TqvVariantList::ValueRef(int32_t aIndex)
{
  // Checked here so that Ensure cannot raise the range error. The call makes the entry assigned
  // even if the caller then writes nothing.
  if (aIndex < 0 || aIndex >= GetCount())
    return nullptr;
  return &Ensure(aIndex).Value;
}

void TqvTypedVariantList::SetTyped(int32_t aIndex, const platform::Variant& aValue, TqvFieldType aType,
                                   int32_t aSize, const TqvLocaleDescriptor* aLocale)
{
  TEntry& entry = Ensure(aIndex);
  entry.Value = aValue;
  entry.DataType = aType;
  entry.Size = aSize;
  entry.Locale = aLocale;
}

TqvFieldType TqvTypedVariantList::GetDataType(int32_t aIndex) const
{
  // An entry made by an untyped write such as SetValue passes the check and reports the defaults,
  // qvtBoolean here and 0 for the size.
  return Existing(aIndex).DataType;
}

int32_t TqvTypedVariantList::GetSize(int32_t aIndex) const
{
  return Existing(aIndex).Size;
}

void TqvTypedVariantList::SetExistingValue(int32_t aIndex, const platform::Variant& aValue)
{
  // Never creates an entry, so the type, size and locale set earlier stay in force for the new
  // value.
  Existing(aIndex).Value = aValue;
}

TqvErrorCode TqvTypedVariantList::GetValueAndLocale(int32_t aIndex, const TqvLocaleDescriptor*& aLocale,
                                                    platform::Variant& aValue) const
{
  if (!IsAssigned(aIndex)) {
    aLocale = nullptr;
    aValue = platform::Variant::Null();
    return 0;
  }
  aLocale = GetLocale(aIndex);
  GetValue(aIndex, aValue);
  return 0;
}

platform::TIntfPtr<IqvVariantList> CreateVariantList(int32_t aCount)
{
  return platform::TIntfPtr<IqvVariantList>(platform::Create<TqvVariantList>(aCount));
}

platform::TIntfPtr<IqvTypedVariantList> CreateTypedVariantList(int32_t aCount)
{
  return platform::TIntfPtr<IqvTypedVariantList>(platform::Create<TqvTypedVariantList>(aCount));
}

}  // namespace quill
