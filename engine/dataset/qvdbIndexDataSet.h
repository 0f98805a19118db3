// TqvIndexDataSet: the dataset over a table cursor that knows the table's
// indices. It chooses the index by name (IndexName) or by its leading key
// fields (IndexFieldNames), the table's default index while neither is
// given; keeps the platform's index definitions (IndexDefs) in step with
// the table's index descriptors; restricts the records to a range of the
// index, also to the detail records of a master dataset; and turns index
// definitions into index descriptors when a table is created.
//
// Key buffers (six, each (record length, or the index's key length for an
// index whose key is not made of fields) + 10 bytes):
//   0  u8   Modified          1  u8  Exclusive (the key is outside)
//   2  i32  FieldCount (0: all fields of the index)
//   6  i32  PartialLen (2147483646: a prefix of any length)
//   10      a record image with the key fields set, or the raw key
// by number: 0 search key, 1 range start, 2 range end, 3 and 4 the range
// the server cursor has, 5 a saved copy for cancelling a key edit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataset/qvdbDataset.h"
#include "platform/DbDefs.h"
#include "platform/DbLinks.h"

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

  // ---- Ranges: the key fields are edited in dsSetKey between
  // SetRangeStart / SetRangeEnd and Post; ApplyRange hands the range to the
  // server cursor (only when it changed).
  void SetRangeStart();
  void SetRangeEnd();
  void ApplyRange();
  void CancelRange();
  // Key buffer aKeyIndex from the values (Values1, then Values2) for the
  // index fields in order; aFlags bit 0 exclusive, bit 1 partial.
  virtual void SetKeyFields(int32_t aKeyIndex, const std::vector<platform::Variant>& aValues1,
                            const std::vector<platform::Variant>& aValues2, uint8_t aFlags);
  // The bytes of key buffer aIndex (for tests).
  const std::vector<uint8_t>& KeyBuffer(int32_t aIndex) const { return fKeyBuffers.at(static_cast<size_t>(aIndex)); }

  // ---- Master/detail
  platform::TDataSource* MasterSource() const { return fMasterLink->DataSource(); }
  // A source already linked to this dataset raises "Circular data link
  // with data source [%s]".
  void SetMasterSource(platform::TDataSource* aValue);
  const std::u16string& MasterFields() const { return fMasterLink->FieldNames(); }
  void SetMasterFields(std::u16string_view aValue) { fMasterLink->SetFieldNames(aValue); }
  platform::TDataSource* GetDataSource() const override { return fMasterLink->DataSource(); }

  // Searches by index when the current index, or another one through a
  // clone of the cursor, begins with the key fields; else by filter.
  bool LocateRecordForValues(std::u16string_view aKeyFields, const platform::Variant& aKeyValues, bool aSync,
                             platform::TLocateOptions aOptions) override;
  // The clone searches on another index use (nullptr without).
  TqvAbstractCursor* LookupCursor() const { return fLookupCursor; }

  bool GetActiveRecordBuffer(uint8_t*& aBuffer) const override;
  void SetFieldData(platform::TField* aField, const void* aBuffer) override;
  void Post() override;
  void Cancel() override;

  // Fills IndexDefs from the table's index descriptors when they are not
  // up to date; a closed dataset opens its cursor for that and closes it.
  void UpdateIndexDefs() override;
  bool GetIsIndexField(const platform::TField* aField) const override;
  void DataEvent(platform::TDataEvent aEvent, intptr_t aInfo) override;

  // ---- Provider support
  // The definitions having one of aTypes (all without), without those
  // named "Sequential Access Index".
  std::unique_ptr<platform::TIndexDefs> PSGetIndexDefs(platform::TIndexOptions aTypes);
  // A copy of the current index's definition when all its fields exist,
  // else of the first primary, else of the first unique definition whose
  // fields all exist; nullptr when none.
  std::unique_ptr<platform::TIndexDef> PSGetDefaultOrder();
  // The fields flagged as key, else (when the table exists) those of the
  // first unique definition whose fields all exist.
  std::u16string PSGetKeyFields();
  // With parameters, the range from their values: a parameter named like a
  // field goes to that field, the others to the index fields in order.
  // Without, an open dataset loses its range. Then the dataset is reset.
  void PSSetParams(const platform::TParams& aParams);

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

  void DoOnNewRecord() override;
  void ResetLookupCursor() override;
  void DoAfterOpen() override;
  void ReleaseServerCursor() override;
  virtual bool ResetCursorRange();
  bool SetCursorRange();
  void ApplyMasterRange();

  bool fSwitchPending = false;

 private:
  void AllocKeyBuffers();
  void InitKeyBuffer(int32_t aIndex);
  void SetKeyBuffer(int32_t aIndex, bool aClear);
  void PostKeyBuffer(bool aCommit);
  void SetMasterRangeKeys(const std::vector<platform::TField*>& aFields);
  void MasterChanged();
  // The index field at key position aIndex.
  platform::TField* IndexField(size_t aIndex) const;
  // Whether every key field of aDef is a field of the dataset.
  bool IndexFieldsExist(const platform::TIndexDef& aDef) const;
  void AssignRangeParams(const platform::TParams& aParams);

  TqvAbstractCursor* GetLookupCursor(std::u16string_view aFields, bool aCaseInsensitive);

  // The fields a search names (";"-separated), as GetFieldList finds them.
  // The list of the last names is kept and used again while each of its
  // fields is still one of the dataset's under its name (a search names the
  // same fields call after call); it lasts until the next call, so a caller
  // that runs handlers meanwhile copies what it needs.
  struct TKeptFields {
    // The dataset's field list as it was found in (TFields::Generation).
    uint64_t Generation = 0;
    std::u16string Names;
    std::vector<std::u16string> Split;
    std::vector<platform::TField*> Fields;
  };
  // The kept list while no field came, went or was renamed since (names of
  // a search are few characters: compared here, without a call).
  const TKeptFields& SearchFields(std::u16string_view aNames)
  {
    const TKeptFields* kept = fSearchFields.get();
    if (!kept || kept->Generation != Fields().Generation() || kept->Names.size() != aNames.size())
      return KeepSearchFields(aNames);
    for (size_t i = 0; i < aNames.size(); ++i)
      if (kept->Names[i] != aNames[i])
        return KeepSearchFields(aNames);
    return *kept;
  }
  const TKeptFields& KeepSearchFields(std::u16string_view aNames);

  std::unique_ptr<platform::TMasterDataLink> fMasterLink;
  std::u16string fLookupFields;
  bool fLookupCaseInsensitive = false;
  TqvAbstractCursor* fLookupCursor = nullptr;  // owned
  std::unique_ptr<const TKeptFields> fSearchFields;
  std::vector<std::vector<uint8_t>> fKeyBuffers;
  int32_t fKeyBuffer = -1;  // edited in dsSetKey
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
  // The key setter of an index whose key is not made of fields: a record
  // reference, or a full-text token (cut to fMaxTokenSize code units).
  enum class TDirectKey : uint8_t { None, RecordRef, Token } fDirectKind = TDirectKey::None;
  int32_t fMaxTokenSize = 0;
  void SetRecordRefKey(std::vector<uint8_t>& aBuffer, const std::vector<platform::Variant>& aValues,
                       uint8_t aFlags);
  void SetTokenKey(std::vector<uint8_t>& aBuffer, const std::vector<platform::Variant>& aValues, uint8_t aFlags);
};

}  // namespace quill
