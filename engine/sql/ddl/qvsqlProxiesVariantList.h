// Variant lists: a fixed number of counted entries, each unset until first
// written, holding a value, a 32-bit tag and a locale (the typed list also
// a field type and a size). Parameter values of a batch, argument values of
// routine calls and the variables of an execution context live in them.
//
// Reading an entry that was never written through GetValue, GetTag or
// GetDataType is a programming error (assertion failure); Get and the
// typed GetValueAndLocale answer it as the code of that failure, and
// GetWithTag / GetLocale answer NULL, tag 0 and no locale. Writing past the
// end raises ERangeError.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;

class IqvVariantList : public virtual platform::IInterface {
 public:
  virtual int32_t GetCount() const = 0;
  virtual void GetValue(int32_t aIndex, platform::Variant& aValue) const = 0;
  virtual TqvErrorCode Get(int32_t aIndex, platform::Variant& aValue) const = 0;
  virtual TqvErrorCode GetWithTag(int32_t aIndex, int32_t& aTag, platform::Variant& aValue) const = 0;
  virtual bool IsAssigned(int32_t aIndex) const = 0;
  virtual int32_t GetTag(int32_t aIndex) const = 0;
  virtual void Set(int32_t aIndex, const platform::Variant& aValue, int32_t aTag) = 0;
  virtual void SetValue(int32_t aIndex, const platform::Variant& aValue) = 0;
  // The entry's locale; nullptr past the end or for an unset entry.
  virtual const TqvLocaleDescriptor* GetLocale(int32_t aIndex) const = 0;
  virtual void SetWithLocale(int32_t aIndex, const platform::Variant& aValue, const TqvLocaleDescriptor* aLocale) = 0;

 protected:
  ~IqvVariantList() = default;
};

class IqvTypedVariantList : public virtual IqvVariantList {
 public:
  virtual void SetTyped(int32_t aIndex, const platform::Variant& aValue, TqvFieldType aType, int32_t aSize,
                        const TqvLocaleDescriptor* aLocale) = 0;
  virtual TqvFieldType GetDataType(int32_t aIndex) const = 0;
  virtual int32_t GetSize(int32_t aIndex) const = 0;
  virtual void SetExistingValue(int32_t aIndex, const platform::Variant& aValue) = 0;
  // Value and locale; NULL and no locale past the end or for an unset entry.
  virtual TqvErrorCode GetValueAndLocale(int32_t aIndex, const TqvLocaleDescriptor*& aLocale,
                                         platform::Variant& aValue) const = 0;

 protected:
  ~IqvTypedVariantList() = default;
};

class TqvVariantList : public TqvInterfacedObject, public virtual IqvVariantList {
  QV_CLASS(TqvVariantList)

 public:
  explicit TqvVariantList(int32_t aCount);

  int32_t _AddRef() noexcept override { return TqvInterfacedObject::_AddRef(); }
  int32_t _Release() noexcept override { return TqvInterfacedObject::_Release(); }

  int32_t GetCount() const override { return static_cast<int32_t>(fEntries.size()); }
  void GetValue(int32_t aIndex, platform::Variant& aValue) const override;
  TqvErrorCode Get(int32_t aIndex, platform::Variant& aValue) const override;
  TqvErrorCode GetWithTag(int32_t aIndex, int32_t& aTag, platform::Variant& aValue) const override;
  bool IsAssigned(int32_t aIndex) const override;
  int32_t GetTag(int32_t aIndex) const override;
  void Set(int32_t aIndex, const platform::Variant& aValue, int32_t aTag) override;
  void SetValue(int32_t aIndex, const platform::Variant& aValue) override;
  const TqvLocaleDescriptor* GetLocale(int32_t aIndex) const override;
  void SetWithLocale(int32_t aIndex, const platform::Variant& aValue, const TqvLocaleDescriptor* aLocale) override;

  // The entry's value in place, created (NULL) when unset; nullptr past the
  // end.
  platform::Variant* ValueRef(int32_t aIndex);

 protected:
  struct TEntry {
    platform::Variant Value;
    int32_t Tag = 0;
    const TqvLocaleDescriptor* Locale = nullptr;
    TqvFieldType DataType = qvtBoolean;
    int32_t Size = 0;
  };
  // The entry, which must exist (assertion failure otherwise).
  const TEntry& Existing(int32_t aIndex) const;
  TEntry& Existing(int32_t aIndex);
  // The entry, created when unset; past the end raises ERangeError. An
  // entry that exists (a parameter set before every run) is found inline.
  TEntry& Ensure(int32_t aIndex)
  {
    if (size_t(aIndex) < fEntries.size() && fEntries[size_t(aIndex)])
      return *fEntries[size_t(aIndex)];
    return EnsureNew(aIndex);
  }
  // The entry when it exists, else nullptr.
  TEntry* FindEntry(int32_t aIndex) noexcept
  {
    return size_t(aIndex) < fEntries.size() ? fEntries[size_t(aIndex)].get() : nullptr;
  }

 private:
  TEntry& EnsureNew(int32_t aIndex);

  std::vector<std::unique_ptr<TEntry>> fEntries;
};

class TqvTypedVariantList : public TqvVariantList, public virtual IqvTypedVariantList {
  QV_CLASS(TqvTypedVariantList)

 public:
  explicit TqvTypedVariantList(int32_t aCount) : TqvVariantList(aCount) {}

  void SetTyped(int32_t aIndex, const platform::Variant& aValue, TqvFieldType aType, int32_t aSize,
                const TqvLocaleDescriptor* aLocale) override;
  TqvFieldType GetDataType(int32_t aIndex) const override;
  int32_t GetSize(int32_t aIndex) const override;
  void SetExistingValue(int32_t aIndex, const platform::Variant& aValue) override;
  TqvErrorCode GetValueAndLocale(int32_t aIndex, const TqvLocaleDescriptor*& aLocale,
                                 platform::Variant& aValue) const override;
  // Type, size and locale as SetTyped writes them, the value left as it is
  // (for an owner that writes the value in place later); past the end
  // raises ERangeError.
  void SetTypeOnly(int32_t aIndex, TqvFieldType aType, int32_t aSize, const TqvLocaleDescriptor* aLocale)
  {
    TEntry& entry = Ensure(aIndex);
    entry.DataType = aType;
    entry.Size = aSize;
    entry.Locale = aLocale;
  }
  // SetTypeOnly for an entry that exists; false (nothing written) when it
  // does not.
  bool SetExistingTypeOnly(int32_t aIndex, TqvFieldType aType, int32_t aSize,
                           const TqvLocaleDescriptor* aLocale) noexcept
  {
    TEntry* entry = FindEntry(aIndex);
    if (!entry)
      return false;
    entry->DataType = aType;
    entry->Size = aSize;
    entry->Locale = aLocale;
    return true;
  }
};

// Lists of aCount unset entries.
platform::TIntfPtr<IqvVariantList> CreateVariantList(int32_t aCount);
platform::TIntfPtr<IqvTypedVariantList> CreateTypedVariantList(int32_t aCount);

}  // namespace quill
