/*
 * Keeps the field mappers of one record mapping in a sorted, owning string list and moves them to
 * and from a stream. Mappers enter the list through AddOwned, whether made by AddFieldMapper, by
 * MapByName or by reading a body. MapByName sorts the names of both layouts and lets
 * qvMergeSortedNames find the pairs, a walk that other mappers can use for their own name lists.
 */
#include "engine/mappers/qvsdRecordMapperDescriptor.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/Filer.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

constinit const TqvRecordMapperDescriptorClass TqvRecordMapperDescriptor::ClassInfo{
    {{"TqvRecordMapperDescriptor", &TqvBaseRecordMapperDescriptor::ClassInfo},
     &TqvRecordMapperDescriptor::GetRegistry},
    &qvRecordMapperDescriptorFactory<TqvRecordMapperDescriptor>};

namespace {

// A sorted list of field mappers, which owns them.
std::unique_ptr<platform::TStringList> NewList()
{
  auto list = std::make_unique<platform::TStringList>();
  // Sorting comes with the duplicate rule: the list checks for an equal target name while it looks
  // for the insertion place.
  list->SetSorted(true);
  list->SetDuplicates(platform::TDuplicates::dupError);
  return list;
}

// The list holds plain object pointers, so the descriptors are deleted here before Clear drops the
// entries that lead to them.
void FreeFieldMappers(platform::TStringList& aList) noexcept
{
  for (int i = 0; i < aList.Count(); ++i)
    delete static_cast<TqvFieldMapperDescriptor*>(aList.GetObject(i));
  aList.Clear();
}

// Adds aMapper to aList under its target name; the list owns it from then
// on, and a refusal frees it.
TqvFieldMapperDescriptor* AddOwned(platform::TStringList& aList, TqvFieldMapperDescriptorPtr aMapper)
{
  // The smart pointer keeps ownership during the call and lets go only after it returns. If the
  // list raises its duplicate error, aMapper still frees the descriptor.
  aList.AddObject(aMapper->GetTargetFieldName(), aMapper.get());
  return aMapper.release();
}

// The field names of a layout in ascending order, letter case ignored.
platform::TStringList SortedFieldNames(TqvFieldsDescriptor* aFields)
{
  platform::TStringList names;
  aFields->GetFieldNames(names);
  names.Sort();
  return names;
}

}  // namespace

TqvRecordMapperDescriptor::TqvRecordMapperDescriptor() : fFieldMappers(NewList()) {}

TqvRecordMapperDescriptor::~TqvRecordMapperDescriptor()
{
  ClearFieldMappers();
}

TqvFieldMapperDescriptor* TqvRecordMapperDescriptor::AddFieldMapper(std::u16string_view aSourceFieldName,
                                                                    std::u16string_view aTargetFieldName,
                                                                    TqvDataLossAction aDataLossAction,
                                                                    const TqvFieldMapperDescriptorClass* aClass)
{
  const TqvFieldMapperDescriptorClass& cls = aClass ? *aClass : TqvFieldMapperDescriptor::ClassInfo;
  if (!cls.Create)
    platform::AssertionFailure();
  return AddOwned(*fFieldMappers,
                  TqvFieldMapperDescriptorPtr(cls.Create(aSourceFieldName, aTargetFieldName, aDataLossAction)));
}

TqvFieldMapperDescriptor* TqvRecordMapperDescriptor::GetFieldMapper(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetFieldMapperCount())
    platform::AssertionFailure();
  return static_cast<TqvFieldMapperDescriptor*>(fFieldMappers->GetObject(aIndex));
}

void TqvRecordMapperDescriptor::ClearFieldMappers() noexcept
{
  FreeFieldMappers(*fFieldMappers);
}

// Adds to the mappers already present. A target field that is mapped already raises the duplicate
// error, and pairs added before it stay, so clear the list first when mapping anew.
void TqvRecordMapperDescriptor::MapByName(TqvFieldsDescriptor* aSourceFields, TqvFieldsDescriptor* aTargetFields,
                                          TqvDataLossAction aDataLossAction)
{
  const platform::TStringList source = SortedFieldNames(aSourceFields);
  const platform::TStringList target = SortedFieldNames(aTargetFields);
  // With source names A, C and target names B, C the walk reports (0, -1), (-1, 0) and (1, 1), and
  // only the last gives a field mapper.
  qvMergeSortedNames(source, target, [&](int s, int t) {
    if (s >= 0 && t >= 0)
      AddFieldMapper(source[s], target[t], aDataLossAction);
  });
}

void TqvRecordMapperDescriptor::WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion)
{
  // Body version, which ReadFromReader compares before it reads anything else.
  aWriter.WriteInteger(1);
  aWriter.WriteListBegin();
  for (int32_t i = 0; i < GetFieldMapperCount(); ++i)
    GetFieldMapper(i)->WriteWithClassName(aWriter, aStreamVersion);
  aWriter.WriteListEnd();
  aWriter.WriteBoolean(fApplyDefaultsToUnmapped);
}

void TqvRecordMapperDescriptor::ReadFromReader(platform::TReader& aReader)
{
  if (aReader.ReadInteger() != 1)
    throw EqvRecordMapperDescriptorException(qvErrIncompatibleStream);
  // Reading fills a separate list, so the present mappers stay untouched until the body is
  // complete.
  TListPtr read = NewList();
  try {
    aReader.ReadListBegin();
    while (!aReader.EndOfList())
      AddOwned(*read, TqvFieldMapperDescriptor::CreateFromReader(aReader));
    aReader.ReadListEnd();
    const bool applyDefaults = aReader.ReadBoolean();
    // Neither this swap nor the assignment after it can throw, so list and flag change together.
    // Afterwards read holds the former mappers.
    fFieldMappers.swap(read);
    fApplyDefaultsToUnmapped = applyDefaults;
  } catch (...) {
    FreeFieldMappers(*read);
    throw;
  }
  // Frees the replaced mappers, since the list's smart pointer would free only the list itself.
  FreeFieldMappers(*read);
}

void qvMergeSortedNames(const platform::TStringList& aFirst, const platform::TStringList& aSecond,
                        const std::function<void(int aFirstIndex, int aSecondIndex)>& aEach)
{
  int i = 0, j = 0;
  while (i < aFirst.Count() || j < aSecond.Count()) {
    // A list that has run out counts as the greater side, so the rest of the other is reported
    // with -1. The loop condition ensures that at least one side still has a name. Equal names
    // pair one to one: A, A against A gives (0, 0) and then (1, -1).
    const int order = i >= aFirst.Count()    ? 1
                      : j >= aSecond.Count() ? -1
                                             : platform::CompareText(aFirst[i], aSecond[j]);
    if (order < 0)
      aEach(i++, -1);
    else if (order > 0)
      aEach(-1, j++);
    else
      aEach(i++, j++);
  }
}

void qvsdRecordMapperDescriptorInitialize()
{
  TqvBaseRegisterableDescriptor::Register(TqvRecordMapperDescriptor::ClassInfo);
}

void qvsdRecordMapperDescriptorFinalize()
{
  TqvBaseRegisterableDescriptor::Unregister(TqvRecordMapperDescriptor::ClassInfo);
}

}  // namespace quill
