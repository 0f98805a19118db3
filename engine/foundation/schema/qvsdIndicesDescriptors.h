// The indices of a table: the ordered index descriptors (index number =
// position), the name of the indices engine that manages them and, in the
// main variant every table uses, the default index. Items that refer to an
// index by number register here and follow renumberings; removals are
// announced before (where they may refuse) and after.
//
// Body (after the item part; only from dictionary stream version 20000,
// else 12039): Int(1), Str(indices engine), Int(count), per index
// Str(class name of the index), Str(class name of its key), Str(index
// name), Int(file number), the index body. The main variant appends Int(1),
// Int(default index).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdKeyDescriptors.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseIndicesDescriptorException, EqvDictionaryItemException)
QV_DECLARE_EXCEPTION(EqvMainIndicesDescriptorException, EqvBaseIndicesDescriptorException)

class TqvMainIndicesDescriptor;

// Class records: the default key and index classes, and the main variant's
// virtual constructor.
struct TqvIndicesDescriptorClass : TqvDictionaryItemClass {
  const TqvKeyDescriptorClass* (*DefaultKeyClass)();
  const TqvIndexDescriptorClass* (*DefaultIndexClass)();
};

// The most indices a table may have.
constexpr int32_t qvMaxIndices = 256;

struct TqvMainIndicesDescriptorClass : TqvIndicesDescriptorClass {
  TqvMainIndicesDescriptor* (*Create)(platform::TPersistent* aOwner, std::string_view aHeaderSection);
};

template <class T>
TqvMainIndicesDescriptor* qvMainIndicesDescriptorFactory(platform::TPersistent* aOwner,
                                                         std::string_view aHeaderSection)
{
  return qvNewItem<T>(aOwner, aHeaderSection);
}

class TqvBaseIndicesDescriptor : public TqvDictionaryItem {
  QV_CLASS_META(TqvBaseIndicesDescriptor, TqvIndicesDescriptorClass)
 public:
  TqvBaseIndicesDescriptor(TOwner* aOwner, std::string_view aHeaderSection);
  ~TqvBaseIndicesDescriptor() override;

  static platform::TStringList** GetRegistry();
  static const TqvKeyDescriptorClass* DefaultKeyClass();
  static const TqvIndexDescriptorClass* DefaultIndexClass();

  const std::string& GetHeaderSection() const noexcept { return fHeaderSection; }
  const std::u16string& GetIndicesEngine() const noexcept { return fIndicesEngine; }
  void SetIndicesEngine(std::u16string_view aName);
  int32_t GetIndexCount() const noexcept { return static_cast<int32_t>(fIndices.size()); }
  // Outside 0..count-1 raises 9999.
  TqvIndexDescriptor* GetIndex(int32_t aIndex) const;
  // nullptr / -1 when no index has the name (letter case ignored).
  TqvIndexDescriptor* GetIndexByName(std::u16string_view aName) const;
  int32_t IndexOfIndex(std::u16string_view aName) const;

  // Calls IndexNumberChange of every registered item.
  virtual void NotifyIndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew);
  // Removes every index (announced before and after with aNotify) and
  // resets the engine name.
  virtual void Clear(bool aNotify);
  // Appends an index of aIndexClass with a key of aKeyClass (the class's
  // defaults when nullptr): an invalid name raises 10022, a name present
  // 10027, a file number outside the related files 9999.
  virtual TqvIndexDescriptor* AddIndex(std::u16string_view aName, int32_t aFileNumber, TqvIndexDuplicates aDups,
                                       std::u16string_view aDesc, const TqvKeyDescriptorClass* aKeyClass = nullptr,
                                       const TqvIndexDescriptorClass* aIndexClass = nullptr);
  virtual TqvIndexDescriptor* AddIndexAllowDups(std::u16string_view aName, int32_t aFileNumber, bool aAllowDups,
                                                std::u16string_view aDesc,
                                                const TqvKeyDescriptorClass* aKeyClass = nullptr,
                                                const TqvIndexDescriptorClass* aIndexClass = nullptr);
  // Appends a copy of aSource (an index of any table): an index of the
  // source's class with its name, file, duplicates mode, description and
  // key class, which then takes every other setting of the source through
  // the stream form and keeps its own ID. A failure removes the copy again.
  TqvIndexDescriptor* AddIndexCopy(TqvIndexDescriptor* aSource);
  // Removes index aIndex (nothing when out of range); the following
  // indices move down.
  void RemoveIndex(int32_t aIndex);
  void RemoveIndexByName(std::u16string_view aName);
  // RemoveIndex that hands the index over (nullptr when out of range), and
  // its undo: the index goes back to place aIndex, the following indices
  // move up, both announced as a number change from -1 to aIndex.
  TqvItemPtr<TqvIndexDescriptor> DetachIndex(int32_t aIndex);
  void AttachIndex(int32_t aIndex, TqvItemPtr<TqvIndexDescriptor> aDescriptor);

  void AddIndexChangeNotify(TqvDictionaryItem* aItem);
  void RemoveIndexChangeNotify(TqvDictionaryItem* aItem);

  // The index list of the body (count and entries); the older dictionary
  // layout keeps it in the envelope. Reading replaces the indices without
  // checking names or notifying.
  void WriteEntries(platform::TWriter& aWriter, int32_t aVersion);
  void ReadEntries(platform::TReader& aReader);

  // At least one index (10005), at most 256 (9487), no name twice (10009);
  // renumbers the indices and validates each.
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  void FreeIndices() noexcept;

  std::string fHeaderSection;
  std::vector<TqvItemPtr<TqvIndexDescriptor>> fIndices;
  std::u16string fIndicesEngine;
  std::unique_ptr<TqvSortedList> fNotifyList;
};

class TqvMainIndicesDescriptor : public TqvBaseIndicesDescriptor {
  QV_CLASS_META(TqvMainIndicesDescriptor, TqvMainIndicesDescriptorClass)
 public:
  TqvMainIndicesDescriptor(TOwner* aOwner, std::string_view aHeaderSection);

  // A registry of its own (the table descriptor's slot looks classes up in
  // the main family).
  static platform::TStringList** GetRegistry();
  // Registers aItem with the main indices descriptor related to it for renumbering
  // notices (unregisters it); nothing happens when there is none.
  static void RegisterIndexChangeNotify(TqvDictionaryItem& aItem);
  static void UnregisterIndexChangeNotify(TqvDictionaryItem& aItem);

  int32_t GetDefaultIndex() const noexcept { return fDefaultIndex; }
  // -1 without indices; a negative number becomes 0; a number above the
  // last index raises 9999.
  void SetDefaultIndex(int32_t aNumber);

  // Also moves the default index with the renumbering.
  void NotifyIndexNumberChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  void Clear(bool aNotify) override;

  // The base check, then the default index: -1 without indices, 0 for a
  // negative one, 9999 above the last index.
  void CheckValid() override;
  bool IsEqual(const TqvDictionaryItem* aOther) const override;
  void WriteToStream(platform::TWriter& aWriter, int32_t aVersion) override;
  void ReadFromStream(platform::TReader& aReader) override;

 private:
  int32_t fDefaultIndex = -1;
};

}  // namespace quill
