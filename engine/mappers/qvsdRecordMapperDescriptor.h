// The record mapper descriptor: how the fields of a source record become
// the fields of a target record, as one field mapper descriptor per target
// field (qvsdFieldMapperDescriptor.h), kept in the order of their target
// field names (letter case ignored; one per target field), and whether
// target fields that no field mapper names take their default values.
// MapByName pairs the equally named fields of two field layouts.
//
// Body (after Ident(class name), qvsdRecordMapperDescriptorBase.h):
//   Int(1), list begin, each field mapper descriptor in list order in the
//   form of WriteWithClassName, list end, Bool(apply defaults to unmapped
//   fields)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/foundation/schema/qvsdRecordMapperDescriptorBase.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvRecordMapperDescriptorException, EqvBaseRecordMapperDescriptorException)

class TqvFieldsDescriptor;
namespace platform {
class TStringList;
}

class TqvRecordMapperDescriptor : public TqvBaseRecordMapperDescriptor {
  QV_CLASS_META(TqvRecordMapperDescriptor, TqvRecordMapperDescriptorClass)
 public:
  // No field mappers; defaults apply to unmapped fields.
  TqvRecordMapperDescriptor();
  ~TqvRecordMapperDescriptor() override;
  TqvRecordMapperDescriptor(const TqvRecordMapperDescriptor&) = delete;
  TqvRecordMapperDescriptor& operator=(const TqvRecordMapperDescriptor&) = delete;

  // Makes a field mapper of aClass (TqvFieldMapperDescriptor when nullptr)
  // and adds it under its target field name. A field mapper for that target
  // field exists already: the string list's duplicate error, and the new
  // one is freed.
  TqvFieldMapperDescriptor* AddFieldMapper(std::u16string_view aSourceFieldName,
                                           std::u16string_view aTargetFieldName, TqvDataLossAction aDataLossAction,
                                           const TqvFieldMapperDescriptorClass* aClass = nullptr);
  int32_t GetFieldMapperCount() const noexcept { return fFieldMappers->Count(); }
  // In list order, target field names ascending; outside the list an
  // assertion failure.
  TqvFieldMapperDescriptor* GetFieldMapper(int32_t aIndex) const;
  void ClearFieldMappers() noexcept;

  // Adds a field mapper (same name on both sides, each side's own letter
  // case, aDataLossAction) for every field name the two layouts share,
  // letter case ignored (ASCII letters only, no locale rules).
  void MapByName(TqvFieldsDescriptor* aSourceFields, TqvFieldsDescriptor* aTargetFields,
                 TqvDataLossAction aDataLossAction);

  bool GetApplyDefaultsToUnmapped() const noexcept { return fApplyDefaultsToUnmapped; }
  void SetApplyDefaultsToUnmapped(bool aValue) noexcept { fApplyDefaultsToUnmapped = aValue; }

  void WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion) override;
  // A body version other than 1 raises 15498; a field mapper that cannot
  // be read raises its error. The field mappers and the flag take effect
  // only when the whole body was read; a failure frees what was read.
  void ReadFromReader(platform::TReader& aReader) override;

 private:
  using TListPtr = std::unique_ptr<platform::TStringList>;
  // Sorted by target name, duplicates refused; owns its descriptors.
  TListPtr fFieldMappers;
  bool fApplyDefaultsToUnmapped = true;
};

// Walks two name lists sorted ascending with letter case ignored (ASCII
// letters only, as platform::CompareText) side by side, and calls
// aEach(first index, second index) for every name on both, with -1 for the
// side that lacks it.
void qvMergeSortedNames(const platform::TStringList& aFirst, const platform::TStringList& aSecond,
                        const std::function<void(int aFirstIndex, int aSecondIndex)>& aEach);

// Register and unregister TqvRecordMapperDescriptor.
void qvsdRecordMapperDescriptorInitialize();
void qvsdRecordMapperDescriptorFinalize();

}  // namespace quill
