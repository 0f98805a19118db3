// TqvIndexDataSet: the dataset over a table cursor that knows the table's
// indices. It chooses the index by name (IndexName) or by its leading key
// fields (IndexFieldNames), the table's default index while neither is
// given; keeps the platform's index definitions (IndexDefs) in step with
// the table's index descriptors; and turns index definitions into index
// descriptors when a table is created.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/qvdbDataset.h"
#include "platform/DbDefs.h"

namespace quill {

class TqvDataDictionary;

class TqvIndexDataSet : public TqvDataset {
  QV_CLASS(TqvIndexDataSet)
 public:
  // Index definitions of this name are the table's reading order without
  // an index; a table is never created with them.
  static constexpr char16_t kSequentialAccessIndex[] = u"Sequential Access Index";

  explicit TqvIndexDataSet(platform::TComponent* aOwner);
  ~TqvIndexDataSet() override;

  platform::TIndexDefs& IndexDefs() { return *fIndexDefs; }
  // The definitions are copied from aValue.
  void SetIndexDefs(platform::TIndexDefs* aValue);
  // Empty while the default index or an index by fields is used.
  std::u16string IndexName() const;
  void SetIndexName(std::u16string_view aValue);
  // The fields the index was chosen by; empty otherwise.
  std::u16string IndexFieldNames() const;
  void SetIndexFieldNames(std::u16string_view aValue);
  // The name of the index in use (also the default index's).
  const std::u16string& CurrentIndexName() const { return fIndexName; }

  // Fills IndexDefs from the table's index descriptors when they are not
  // up to date; a closed dataset opens its cursor for that and closes it.
  void UpdateIndexDefs() override;
  bool GetIsIndexField(const platform::TField* aField) const override;
  void DataEvent(platform::TDataEvent aEvent, intptr_t aInfo) override;

  // Adds an index descriptor to aDictionary (which has an indices
  // descriptor) for every definition of IndexDefs that has fields and is
  // not named "Sequential Access Index": text key fields ignore case as the
  // definition says, descending fields sort down, a primary definition
  // becomes the default index. An unknown field name raises 10038.
  void IndexDefsToDescriptors(TqvDataDictionary* aDictionary);

 protected:
  // The index the cursor open chose; InitBookmarkSize switches the cursor
  // to it when fSwitchPending.
  void ResolveOpenIndex();
  void InitBookmarkSize() override;
  void InternalClose() override;
  void SetIndex(std::u16string_view aValue, bool aFieldsIndex);
  std::u16string ResolveIndexName(std::u16string_view aName, bool aFieldsIndex);
  void SwitchToIndex(std::u16string_view aName);

  bool fSwitchPending = false;

 private:
  std::unique_ptr<platform::TIndexDefs> fIndexDefs;
  bool fFieldsIndex = false;
  bool fDefaultIndex = true;
  std::u16string fIndexName;
  std::u16string fIndexFieldNames;
  // Field numbers (1-based) of the current index's key fields, and per key
  // field whether it is a text field that ignores case.
  std::vector<int32_t> fIndexFieldMap;
  std::vector<bool> fNoCaseMap;
  bool fDirectKey = false;
  int32_t fIndexKeySize = 0;
};

}  // namespace quill
