/*
 * Implements the root class of the record mappers and the streaming of a mapper whose class is
 * known only at run time. The writer puts the class name before a virtual body; the reader turns
 * the name back into a class through the registry, constructs the object and lets it read the
 * rest. A class must therefore be registered before a stream naming it is read.
 */
#include "engine/foundation/schema/qvsdRecordMapperDescriptorBase.h"

#include <string>

#include "platform/Filer.h"
#include "platform/StringList.h"

namespace quill {

// Constant initialisation makes this record usable from start-up code in other source files,
// whatever order their initialisers run in.
constinit const TqvRecordMapperDescriptorClass TqvBaseRecordMapperDescriptor::ClassInfo{
    {{"TqvBaseRecordMapperDescriptor", &TqvBaseRegisterableDescriptor::ClassInfo},
     &TqvBaseRecordMapperDescriptor::GetRegistry},
    &qvRecordMapperDescriptorFactory<TqvBaseRecordMapperDescriptor>};

namespace {

platform::TStringList* gRecordMapperDescriptorRegistry = nullptr;

}  // namespace

platform::TStringList** TqvBaseRecordMapperDescriptor::GetRegistry()
{
  return &gRecordMapperDescriptorRegistry;
}

// The stream version is unnamed because the base body is the same for all of them.
void TqvBaseRecordMapperDescriptor::WriteToWriter(platform::TWriter& aWriter, int32_t)
{
  aWriter.WriteInteger(1);
}

void TqvBaseRecordMapperDescriptor::ReadFromReader(platform::TReader& aReader)
{
  if (aReader.ReadInteger() != 1)
    throw EqvBaseRecordMapperDescriptorException(qvErrIncompatibleStream);
}

void TqvBaseRecordMapperDescriptor::WriteWithClassName(platform::TWriter& aWriter, int32_t aStreamVersion)
{
  aWriter.WriteIdent(ClassName());
  WriteToWriter(aWriter, aStreamVersion);
}

TqvBaseRecordMapperDescriptor* TqvBaseRecordMapperDescriptor::CreateFromReader(
    const TqvRecordMapperDescriptorClass& aFamily, platform::TReader& aReader)
{
  const std::u16string name = aReader.ReadIdent();
  const TqvRegisterableDescriptorClass* found = FindClassByName(aFamily, name);
  // Only record mapper classes carry this family's class record.
  if (!found || !found->InheritsFrom(ClassInfo) || !static_cast<const TqvRecordMapperDescriptorClass*>(found)->Create)
    throw EqvBaseRecordMapperDescriptorException(qvErrUnsupportedDescriptor, u"%s class is not supported: %s",
                                                 {u"RecordMapperDescriptor", name});
  // The smart pointer holds the object until its body has been read completely.
  TqvRecordMapperPtr result(static_cast<const TqvRecordMapperDescriptorClass*>(found)->Create());
  result->ReadFromReader(aReader);
  return result.release();
}

void qvsdRecordMapperDescriptorBaseInitialize() {}

void qvsdRecordMapperDescriptorBaseFinalize()
{
  // The concrete classes unregister before this runs; whatever is left goes
  // with the registry.
  platform::FreeAndNil(gRecordMapperDescriptorRegistry);
}

}  // namespace quill
