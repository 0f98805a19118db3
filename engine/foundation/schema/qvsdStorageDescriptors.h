// Storage descriptors of a table: which sub-engine stores its BLOBs and its
// auto-increment counter, in which header section the engine keeps its
// state and in which file of the table its blocks lie. The file-number
// holders register with the files descriptor for their whole life, so that
// renumbered files keep their numbers right and the removal of their file
// is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/schema/qvsdDictionaryItem.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseBlobDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvHeapBlobDescriptorException, EqvBaseBlobDescriptorException)
QV_DECLARE_EXCEPTION(EqvBaseAutoIncDescriptorException, EqvDictionaryItemException)

class TqvBaseBlobDescriptor;
class TqvBaseAutoIncDescriptor;

struct TqvBlobDescriptorClass : TqvDictionaryItemClass {
  TqvBaseBlobDescriptor* (*Create)(platform::TPersistent* aOwner, std::string_view aHeaderSection);
};

struct TqvAutoIncDescriptorClass : TqvDictionaryItemClass {
  TqvBaseAutoIncDescriptor* (*Create)(platform::TPersistent* aOwner, std::string_view aHeaderSection);
};

template <class T>
TqvBaseBlobDescriptor* qvBlobDescriptorFactory(platform::TPersistent* aOwner, std::string_view aHeaderSection)
{
  return qvNewItem<T>(aOwner, aHeaderSection);
}

template <class T>
TqvBaseAutoIncDescriptor* qvAutoIncDescriptorFactory(platform::TPersistent* aOwner, std::string_view aHeaderSection)
{
  return qvNewItem<T>(aOwner, aHeaderSection);
}

// What the record, BLOB and auto-increment descriptors share: an engine
// name, a header section and the number of the file that holds the
// engine's blocks.
class TqvFileNumberHolder {
 public:
  const std::u16string& GetEngineName() const noexcept { return fEngineName; }
  const std::string& GetHeaderSection() const noexcept { return fHeaderSection; }
  int32_t GetFileNumber() const noexcept { return fFileNumber; }

 protected:
  explicit TqvFileNumberHolder(std::string_view aHeaderSection)
      : fEngineName(qvDefaultEngineName), fHeaderSection(aHeaderSection)
  {
  }

  std::u16string fEngineName;
  std::string fHeaderSection;
  int32_t fFileNumber = 0;
};

class TqvBaseBlobDescriptor : public TqvDictionaryItem, public TqvFileNumberHolder {
  QV_CLASS_META(TqvBaseBlobDescriptor, TqvBlobDescriptorClass)
 public:
  TqvBaseBlobDescriptor(TOwner* aOwner, std::string_view aHeaderSection);
  ~TqvBaseBlobDescriptor() override;
  // Registers for file-number changes.
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();

  // A number outside the related files raises 9999.
  void SetFileNumber(int32_t aNumber);
  // Follows renumbered files; refuses (15502) the removal of its file.
  void FileNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
};

// A BLOB descriptor whose engine stores BLOBs in a heap.
class TqvHeapBlobDescriptor : public TqvBaseBlobDescriptor {
  QV_CLASS_META(TqvHeapBlobDescriptor, TqvBlobDescriptorClass)
 public:
  using TqvBaseBlobDescriptor::TqvBaseBlobDescriptor;
};

class TqvBaseAutoIncDescriptor : public TqvDictionaryItem, public TqvFileNumberHolder {
  QV_CLASS_META(TqvBaseAutoIncDescriptor, TqvAutoIncDescriptorClass)
 public:
  TqvBaseAutoIncDescriptor(TOwner* aOwner, std::string_view aHeaderSection);
  ~TqvBaseAutoIncDescriptor() override;
  void AfterConstruction() override;

  static platform::TStringList** GetRegistry();

  void SetAutoIncEngine(std::u16string_view aName);
  void SetFileNumber(int32_t aNumber);
  void FileNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
};

}  // namespace quill
