// Filter descriptors: the serialisable definitions of record filters. A key
// descriptor may own one to restrict the records its index holds, and
// cursors receive them when a filter is added. The concrete classes (the
// callback filter, the simple-expression filter, the filter hub, the SQL
// filter) register in the family's registry and are found again from a
// stream by their class name.
//
// Serialised form of every filter descriptor (the concrete class writes all
// of it):
//   1 byte   n, the length of the class name
//   n bytes  the class name, one byte per character
//   rest     the class's own data, read by its CreateFromStream
#pragma once

#include <cstdint>

#include "engine/foundation/qvllRegisterableEngine.h"

namespace quill::platform {
class TStream;
}

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseFilterDescriptorException, EqvBaseRegisterableDescriptorException)

class TqvBaseFilterDescriptor;

// Class record of the filter descriptors: the registry and the virtual
// constructor that reads the class's own data from a stream.
struct TqvFilterDescriptorClass : TqvRegisterableDescriptorClass {
  TqvBaseFilterDescriptor* (*CreateFromStream)(platform::TStream* aStream);
};

class TqvBaseFilterDescriptor : public TqvBaseRegisterableDescriptor {
  QV_CLASS_META(TqvBaseFilterDescriptor, TqvFilterDescriptorClass)
 public:
  TqvBaseFilterDescriptor() = default;

  // The registry of filter descriptor classes; created by the first
  // registration.
  static platform::TStringList** GetRegistry();
  // The base cannot be read: raises EqvBaseFilterDescriptorException 12289.
  static TqvBaseFilterDescriptor* CreateFromStream(platform::TStream* aStream);

  // Reads a filter descriptor: the class name (9986 when the stream ends
  // within it), looked up as it is and then with "Descriptor" appended
  // (12289 when neither is registered), and the class's CreateFromStream
  // (12289 when it raises). aDescriptor is the new object on success (0),
  // nullptr otherwise.
  static TqvErrorCode ReadFromStream(platform::TStream* aStream, TqvBaseFilterDescriptor*& aDescriptor);

  // Writes the serialised form for the dictionary stream version aVersion;
  // 0 on success, an error code when the class cannot be written at that
  // version. The base writes nothing and answers 12289.
  virtual TqvErrorCode WriteToStream(platform::TStream* aStream, int32_t aVersion);
};

// The family's virtual constructor of class T, for T's class record.
template <class T>
TqvBaseFilterDescriptor* qvFilterDescriptorFactory(platform::TStream* aStream)
{
  return platform::Create<T>(aStream);
}

}  // namespace quill
