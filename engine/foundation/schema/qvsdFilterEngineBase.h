// Filter descriptors and filter engines. A filter descriptor is the
// serialisable definition of a record filter: a key descriptor may own one
// to restrict the records its index holds, and cursors receive them when a
// filter is added. The concrete classes (the callback filter, the
// simple-expression filter, the filter hub, the SQL filter) register in the
// family's registry and are found again from a stream by their class name.
//
// A filter engine is built from a descriptor and decides, record by record,
// whether a cursor or a key engine lets a record through, reading field
// values through a fields source. The engine class of a descriptor is found
// by name: the descriptor's class name with "Descriptor" replaced by
// "Engine" (TqvCallbackFilterDescriptor -> TqvCallbackFilterEngine). An
// engine starts inactive and lets every record through until it is
// activated; its owner (a cursor, a key engine, a filter hub) passes the
// activate, deactivate and remove requests on, naming the engine they are
// meant for.
//
// Serialised form of every filter descriptor (the concrete class writes all
// of it):
//   1 byte   n, the length of the class name
//   n bytes  the class name, one byte per character
//   rest     the class's own data, read by its CreateFromStream
#pragma once

#include <cstdint>

#include "engine/foundation/qvllRegisterableEngine.h"
#include "engine/foundation/schema/qvsdFieldsSource.h"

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

// ---------------------------------------------------------------------------
// Filter engines

QV_DECLARE_EXCEPTION(EqvBaseFilterEngineException, EqvBaseRegisterableEngineException)

class TqvBaseFilterEngine;

// Class record of the filter engines: the registry and the virtual
// constructor (nullptr for abstract classes).
struct TqvFilterEngineClass : TqvRegisterableEngineClass {
  TqvBaseFilterEngine* (*Create)(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aFieldsSource);
};

class TqvBaseFilterEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseFilterEngine, TqvFilterEngineClass)
 public:
  // Keeps a counted reference to aFieldsSource (which may be nullptr); the
  // base takes nothing from aDescriptor, subclasses take their settings
  // from it. The engine starts inactive.
  TqvBaseFilterEngine(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aFieldsSource);
  ~TqvBaseFilterEngine() override;

  // The registry of filter engine classes; created by the first
  // registration.
  static platform::TStringList** GetRegistry();

  // A new engine for aDescriptor over aFieldsSource: the class registered in
  // the registry of aEngineFamily under the descriptor's class name with
  // every "Descriptor" (letter case ignored) replaced by "Engine". A name
  // without a constructible filter engine class raises
  // EqvBaseFilterEngineException 15503 "Unknown Filter engine: "<name>"".
  static TqvBaseFilterEngine* CreateForDescriptor(const TqvFilterEngineClass& aEngineFamily,
                                                  TqvBaseFilterDescriptor* aDescriptor,
                                                  IqvFieldsSource* aFieldsSource);

  IqvFieldsSource* GetFieldsSource() const noexcept { return fFieldsSource.Get(); }

  virtual bool GetActive() const;
  virtual void SetActive(bool aValue);
  // An engine of this class over aFieldsSource, made from this engine's
  // descriptor, with this engine's active flag.
  virtual TqvBaseFilterEngine* Clone(IqvFieldsSource* aFieldsSource);
  // A new descriptor equivalent to this engine; the caller frees it.
  virtual TqvBaseFilterDescriptor* CreateDescriptor() = 0;
  // Whether aRecord passes.
  virtual bool MatchRecord(const uint8_t* aRecord) = 0;
  // Removes aEngine: when it is this engine, aRef (the owner's variable that
  // holds it) becomes nullptr, the engine frees itself and the answer is 0;
  // any other engine answers 10050 "Filter handle is invalid".
  virtual TqvErrorCode RemoveFilter(TqvBaseFilterEngine* aEngine, TqvBaseFilterEngine*& aRef);
  // For nullptr or this engine: the flag becomes True (False) and the answer
  // is 0; any other engine answers 10050 and changes nothing.
  virtual TqvErrorCode ActivateFilter(TqvBaseFilterEngine* aEngine);
  virtual TqvErrorCode DeactivateFilter(TqvBaseFilterEngine* aEngine);
  // Does nothing here; a hub passes it on to its members.
  virtual void EmptyHook();
  virtual bool AnyActive();
  virtual bool AnyInactive();

 private:
  platform::TIntfPtr<IqvFieldsSource> fFieldsSource;
  bool fActive = false;
};

// The family's virtual constructor of class T, for T's class record.
template <class T>
TqvBaseFilterEngine* qvFilterEngineFactory(TqvBaseFilterDescriptor* aDescriptor, IqvFieldsSource* aFieldsSource)
{
  return platform::Create<T>(aDescriptor, aFieldsSource);
}

}  // namespace quill
