// Record mapper descriptors: how the fields of a table's records are carried
// over into the records of the table they are converted into when a table
// is restructured. The mappers of the restructure supply the concrete
// classes (with their field mappings): each derives from
// TqvBaseRecordMapperDescriptor, gives its class record a virtual
// constructor, registers in this family's registry at start-up and replaces
// the body below with its own. A table mapper descriptor holds at most one
// record mapper descriptor.
//
// Stream form (values in the filer's value format), written by
// WriteWithClassName and read back by CreateFromReader:
//   Ident(class name), the class's body
// Body of the base (the base has no settings of its own):
//   Int(1)
#pragma once

#include <cstdint>
#include <memory>

#include "engine/foundation/qvllRegisterableEngine.h"

namespace quill::platform {
class TReader;
class TWriter;
}  // namespace quill::platform

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseRecordMapperDescriptorException, EqvBaseRegisterableDescriptorException)

class TqvBaseRecordMapperDescriptor;

// Class record of the record mapper descriptors: the registry and the
// virtual constructor (nullptr for abstract classes).
struct TqvRecordMapperDescriptorClass : TqvRegisterableDescriptorClass {
  TqvBaseRecordMapperDescriptor* (*Create)();
};

class TqvBaseRecordMapperDescriptor : public TqvBaseRegisterableDescriptor {
  QV_CLASS_META(TqvBaseRecordMapperDescriptor, TqvRecordMapperDescriptorClass)
 public:
  TqvBaseRecordMapperDescriptor() = default;

  // The registry of record mapper classes; created by the first
  // registration.
  static platform::TStringList** GetRegistry();

  // Writes the body for the dictionary stream version aStreamVersion.
  virtual void WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion);
  // Reads the body; a body version other than 1 raises 15498.
  virtual void ReadFromReader(platform::TReader& aReader);

  // Ident(class name), then the body.
  void WriteWithClassName(platform::TWriter& aWriter, int32_t aStreamVersion);
  // Reads an Ident and makes an object of the class registered under it in
  // aFamily's registry (15499 "RecordMapperDescriptor class is not
  // supported: <name>" when there is none), which then reads its body. When
  // the body fails, the object is freed and the error passes on. The caller
  // frees the result.
  static TqvBaseRecordMapperDescriptor* CreateFromReader(const TqvRecordMapperDescriptorClass& aFamily,
                                                         platform::TReader& aReader);
};

// The family's virtual constructor of class T, for T's class record.
template <class T>
TqvBaseRecordMapperDescriptor* qvRecordMapperDescriptorFactory()
{
  return platform::Create<T>();
}

// An owned record mapper descriptor.
using TqvRecordMapperPtr = std::unique_ptr<TqvBaseRecordMapperDescriptor>;

// The base registers nothing (the concrete record mappers register
// themselves); the finalization frees the family's registry.
void qvsdRecordMapperDescriptorBaseInitialize();
void qvsdRecordMapperDescriptorBaseFinalize();

}  // namespace quill
