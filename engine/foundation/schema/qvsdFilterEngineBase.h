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

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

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

// What a filter engine may offer a walk over many records in place of
// MatchRecord: integer fields of the record compared with ranges straight
// in the record's bytes, without the engine's layers. Each range, in order:
// a NULL field leaves the verdict to MatchRecord; a value that is not
// inside [Low, High] (Outside: inside) refuses the record. When every range
// holds, the record passes if the ranges are the whole filter (Complete),
// else MatchRecord decides.
struct TqvRecordRangeCheck {
  enum class TAnswer : uint8_t { Refused, Passes, Ask };
  struct TRange {
    int32_t Offset = 0;
    int32_t NullByte = 0;
    uint8_t NullMask = 0;
    // qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtByte, qvtWord16 or
    // qvtWord32: little-endian, widened with the type's sign.
    TqvFieldType Type = qvtInt32;
    bool Outside = false;
    int64_t Low = 0;
    int64_t High = 0;
  };
  std::vector<TRange> Ranges;
  bool Complete = false;

  static int64_t ReadInteger(TqvFieldType aType, const uint8_t* aData) noexcept
  {
    // The stored bytes, little-endian.
    auto little = [aData](int aBytes) {
      uint64_t value = 0;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, aData, size_t(aBytes));
      } else {
        for (int i = 0; i < aBytes; ++i)
          value |= uint64_t(aData[i]) << (8 * i);
      }
      return value;
    };
    switch (aType) {
      case qvtInt8:
        return int8_t(little(1));
      case qvtInt16:
        return int16_t(little(2));
      case qvtInt32:
        return int32_t(little(4));
      case qvtInt64:
        return int64_t(little(8));
      case qvtByte:
        return int64_t(little(1));
      case qvtWord16:
        return int64_t(little(2));
      default:
        return int64_t(little(4));
    }
  }
  TAnswer Answer(const uint8_t* aRecord) const noexcept
  {
    for (const TRange& range : Ranges) {
      if ((aRecord[range.NullByte] & range.NullMask) != 0)
        return TAnswer::Ask;
      const int64_t value = ReadInteger(range.Type, aRecord + range.Offset);
      if ((value >= range.Low && value <= range.High) == range.Outside)
        return TAnswer::Refused;
    }
    return Complete ? TAnswer::Passes : TAnswer::Ask;
  }
};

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
  // A check that answers for MatchRecord on the records of the engine's
  // fields source as they are laid out now (nullptr: none; the base has
  // none). It stays valid while neither the engine, its activation nor the
  // records' layout changes: a walk asks for it once per step.
  virtual const TqvRecordRangeCheck* GetRangeCheck();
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
