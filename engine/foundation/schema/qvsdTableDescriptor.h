// The table descriptor: one table's fields, BLOB storage, indices and
// auto-increment counter, its locale, and the constraint names of every
// item of its tree, which it keeps unique (letter case ignored). The data
// dictionary is the table descriptor of a stored table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseTableDescriptorException, EqvDictionaryItemException)

class TqvFieldsDescriptor;
class TqvBaseBlobDescriptor;
struct TqvBlobDescriptorClass;
class TqvBaseAutoIncDescriptor;
struct TqvAutoIncDescriptorClass;
class TqvMainIndicesDescriptor;
struct TqvMainIndicesDescriptorClass;

class TqvBaseTableDescriptor : public TqvLocalizedDictionaryItem {
  QV_CLASS_META(TqvBaseTableDescriptor, TqvDictionaryItemClass)
 public:
  explicit TqvBaseTableDescriptor(TOwner* aOwner);
  ~TqvBaseTableDescriptor() override;
  // Makes the fields descriptor.
  void AfterConstruction() override;

  TqvFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fFieldsDescriptor.get(); }
  TqvBaseBlobDescriptor* GetBlobDescriptor() const noexcept { return fBlobDescriptor.get(); }
  TqvBaseAutoIncDescriptor* GetAutoIncDescriptor() const noexcept { return fAutoIncDescriptor.get(); }
  TqvMainIndicesDescriptor* GetIndicesDescriptor() const noexcept { return fIndicesDescriptor.get(); }

  // Each Add replaces the present sub-descriptor by a new one of aClass
  // (TqvHeapBlobDescriptor, TqvBaseAutoIncDescriptor and
  // TqvMainIndicesDescriptor when nullptr) with the header section "Blob",
  // "AutoInc" or "Indices".
  TqvBaseBlobDescriptor* AddBlobDescriptor(const TqvBlobDescriptorClass* aClass);
  void RemoveBlobDescriptor();
  TqvBaseAutoIncDescriptor* AddAutoIncDescriptor(const TqvAutoIncDescriptorClass* aClass);
  void RemoveAutoIncDescriptor();
  TqvMainIndicesDescriptor* AddIndicesDescriptor(const TqvMainIndicesDescriptorClass* aClass);
  // Announces the removal of every index before freeing the descriptor.
  void RemoveIndicesDescriptor();
  TqvMainIndicesDescriptor* EnsureIndicesDescriptor();

  // Removes the sub-descriptors (the fields descriptor is emptied).
  virtual void ClearDescriptors(bool aDestroying);
  void Clear();
  virtual std::u16string GetFullName() = 0;

  // Registers aName for aItem; a name present (ignoring case) raises 10009
  // "Constraint name already in use: "%s"".
  void RegisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName) override;
  void UnregisterConstraintName(TqvDictionaryItem* aItem, std::u16string_view aName) override;
  // The item registered under aName, nullptr when none.
  TqvDictionaryItem* FindConstraint(std::u16string_view aName) const;

  // Requests for the fields, indices, BLOB and auto-increment classes are
  // answered with the table's own (also when absent).
  bool FindRelatedDescriptor(const platform::TClass& aClass, TqvDictionaryItem*& aItem,
                             TqvDictionaryItem* aRequester = nullptr) override;

  int32_t IndexOfField(std::u16string_view aName) const;
  int32_t IndexOfIndex(std::u16string_view aName) const;

 protected:
  // Frees the sub-descriptors without announcing anything (destruction).
  void FreeDescriptors() noexcept;

 private:
  TqvItemPtr<TqvFieldsDescriptor> fFieldsDescriptor;
  TqvItemPtr<TqvBaseBlobDescriptor> fBlobDescriptor;
  TqvItemPtr<TqvMainIndicesDescriptor> fIndicesDescriptor;
  TqvItemPtr<TqvBaseAutoIncDescriptor> fAutoIncDescriptor;
  std::unique_ptr<platform::TStringList> fConstraintNames;
};

}  // namespace quill
