/*
 * Builds a tree of table mappers from two tables by name and streams this class's own version
 * number behind the base body. Each level gets a record mapper for its fields and one child per
 * shared nested table, on which MapByName calls itself.
 */
#include "engine/mappers/qvsdTableMapperDescriptor.h"

#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "platform/Filer.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

constinit const TqvTableMapperDescriptorClass TqvTableMapperDescriptor::ClassInfo{
    {{"TqvTableMapperDescriptor", &TqvBaseTableMapperDescriptor::ClassInfo}, &TqvTableMapperDescriptor::GetRegistry},
    &qvTableMapperDescriptorFactory<TqvTableMapperDescriptor>};

namespace {

// The list carries the nested table descriptor as the object beside each name. MapByName fetches
// it by the index found in the sorted list.
platform::TStringList SortedTableNames(TqvBaseTableDescriptor* aTable)
{
  platform::TStringList names;
  aTable->GetTablesDescriptor()->GetTableNames(names);
  names.Sort();
  return names;
}

}  // namespace

void TqvTableMapperDescriptor::MapByName(TqvBaseTableDescriptor* aSource, TqvBaseTableDescriptor* aTarget,
                                         TqvDataLossAction aDataLossAction)
{
  auto* fields = static_cast<TqvRecordMapperDescriptor*>(AddRecordMapper(TqvRecordMapperDescriptor::ClassInfo));
  fields->MapByName(aSource->GetFieldsDescriptor(), aTarget->GetFieldsDescriptor(), aDataLossAction);
  const platform::TStringList source = SortedTableNames(aSource);
  const platform::TStringList target = SortedTableNames(aTarget);
  qvMergeSortedNames(source, target, [&](int s, int t) {
    if (s < 0 || t < 0)
      return;
    // The child takes the source's spelling of the name. Passing this class's ClassInfo is what
    // makes the cast valid and lets the child map itself; the recursion ends at tables that share
    // no nested table.
    auto* child = static_cast<TqvTableMapperDescriptor*>(AddTable(source[s], &ClassInfo));
    child->MapByName(static_cast<TqvNestedTableDescriptor*>(source.GetObject(s)),
                     static_cast<TqvNestedTableDescriptor*>(target.GetObject(t)), aDataLossAction);
  });
}

TqvRecordMapperDescriptor* TqvTableMapperDescriptor::GetFieldsMapper() const noexcept
{
  return platform::As<TqvRecordMapperDescriptor>(GetRecordMapper());
}

void TqvTableMapperDescriptor::WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion)
{
  TqvBaseTableMapperDescriptor::WriteToWriter(aWriter, aStreamVersion);
  aWriter.WriteInteger(1);
}

void TqvTableMapperDescriptor::ReadFromReader(platform::TReader& aReader)
{
  // The base part was written first and has to be consumed first, otherwise the version would be
  // read from the wrong place.
  TqvBaseTableMapperDescriptor::ReadFromReader(aReader);
  if (aReader.ReadInteger() != 1)
    throw EqvTableMapperDescriptorException(qvErrIncompatibleStream);
}

void qvsdTableMapperDescriptorInitialize()
{
  TqvBaseRegisterableDescriptor::Register(TqvTableMapperDescriptor::ClassInfo);
}

void qvsdTableMapperDescriptorFinalize()
{
  TqvBaseRegisterableDescriptor::Unregister(TqvTableMapperDescriptor::ClassInfo);
}

}  // namespace quill
