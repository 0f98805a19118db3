// Default-value engines: the run-time side of the default-value descriptors
// of a table's fields. One engine per descriptor writes the default into
// the field's bytes of a record buffer; TqvDefaultValueHandler, which a
// cursor holds for its table, applies them when a record is inserted or
// modified. The server's table cursor makes a handler for the server side
// (0), the client dataset layer one for the client side (1); a descriptor
// exists on the sides its apply-at set names.
//
// Values written (in the field's stored format, qvsdTypes.h):
//   constant        the descriptor's stored bytes (at most the field's
//                   length; a shorter value is followed by zeros)
//   current date    qvtDate the local day number, qvtTime the milliseconds
//   and time        since local midnight, qvtDateTime the local day number
//                   x 86,400,000 + milliseconds
//   current user    the user name of the cursor's session, converted once,
//                   when the engine is made, to the field's format and cut
//                   to its length
//   new GUID        16 bytes of a new random GUID (D1, D2, D3
//                   little-endian, then D4); when none can be made the
//                   field stays NULL
//   empty           zeros over the field's length (an empty, not NULL,
//                   value)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/qvllRegisterableEngine.h"
#include "engine/foundation/qvllTypes.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseDefaultValueEngineException, EqvBaseRegisterableEngineException)

class IqvRuleCursor;
class TqvBaseDefaultValueDescriptor;
class TqvBaseDefaultValueEngine;
class TqvFieldDescriptor;
class TqvFieldsDescriptor;

// Class record of the default-value engines: the virtual constructor
// (nullptr for the abstract base).
struct TqvDefaultValueEngineClass : TqvRegisterableEngineClass {
  TqvBaseDefaultValueEngine* (*Create)(TqvBaseDefaultValueDescriptor* aDescriptor, IqvRuleCursor* aCursor);
};

template <class T>
TqvBaseDefaultValueEngine* qvDefaultValueEngineFactory(TqvBaseDefaultValueDescriptor* aDescriptor,
                                                       IqvRuleCursor* aCursor)
{
  return platform::Create<T>(aDescriptor, aCursor);
}

class TqvBaseDefaultValueEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseDefaultValueEngine, TqvDefaultValueEngineClass)
 public:
  // Keeps the descriptor and its field.
  TqvBaseDefaultValueEngine(TqvBaseDefaultValueDescriptor* aDescriptor, IqvRuleCursor* aCursor);

  static platform::TStringList** GetRegistry();

  // A new engine of the class registered under the engine class name of
  // the descriptor's class, which the caller frees with Free(). An
  // unregistered name raises EqvBaseDefaultValueEngineException 15503
  // "Unknown DefaultValue engine: "<name>"".
  static TqvBaseDefaultValueEngine* CreateForDescriptor(TqvBaseDefaultValueDescriptor* aDescriptor,
                                                        IqvRuleCursor* aCursor);

  TqvBaseDefaultValueDescriptor* GetDescriptor() const noexcept { return fDescriptor; }
  TqvFieldDescriptor* GetField() const noexcept { return fField; }

  // Writes the value into aFieldData, the field's bytes in a record
  // buffer; answers whether a value was produced.
  virtual bool GetValue(uint8_t* aFieldData) = 0;

 private:
  TqvBaseDefaultValueDescriptor* fDescriptor;
  TqvFieldDescriptor* fField;
};

class TqvConstDefaultValueEngine : public TqvBaseDefaultValueEngine {
  QV_CLASS_META(TqvConstDefaultValueEngine, TqvDefaultValueEngineClass)
 public:
  using TqvBaseDefaultValueEngine::TqvBaseDefaultValueEngine;
  bool GetValue(uint8_t* aFieldData) override;
};

// Date, time and date-time fields; other types receive no value.
class TqvCurrentDateTimeDefaultValueEngine : public TqvBaseDefaultValueEngine {
  QV_CLASS_META(TqvCurrentDateTimeDefaultValueEngine, TqvDefaultValueEngineClass)
 public:
  using TqvBaseDefaultValueEngine::TqvBaseDefaultValueEngine;
  bool GetValue(uint8_t* aFieldData) override;
};

class TqvCurrentUserDefaultValueEngine : public TqvBaseDefaultValueEngine {
  QV_CLASS_META(TqvCurrentUserDefaultValueEngine, TqvDefaultValueEngineClass)
 public:
  // Takes the user name of aCursor's session (empty without cursor) and
  // converts it to the field's stored bytes.
  TqvCurrentUserDefaultValueEngine(TqvBaseDefaultValueDescriptor* aDescriptor, IqvRuleCursor* aCursor);
  bool GetValue(uint8_t* aFieldData) override;

 private:
  TqvDynByteArray fValue;
};

class TqvAutoGuidDefaultValueEngine : public TqvBaseDefaultValueEngine {
  QV_CLASS_META(TqvAutoGuidDefaultValueEngine, TqvDefaultValueEngineClass)
 public:
  using TqvBaseDefaultValueEngine::TqvBaseDefaultValueEngine;
  // False, writing nothing, when no GUID can be made.
  bool GetValue(uint8_t* aFieldData) override;
};

class TqvEmptyDefaultValueEngine : public TqvBaseDefaultValueEngine {
  QV_CLASS_META(TqvEmptyDefaultValueEngine, TqvDefaultValueEngineClass)
 public:
  using TqvBaseDefaultValueEngine::TqvBaseDefaultValueEngine;
  bool GetValue(uint8_t* aFieldData) override;
};

// The defaults of one table for one side.
class TqvDefaultValueHandler : public TqvObject {
  QV_CLASS(TqvDefaultValueHandler)
 public:
  ~TqvDefaultValueHandler() override;

  // The handler of aFieldsDescriptor's defaults that apply on aSide (0
  // server, 1 client), one engine per default in field order; nullptr when
  // there is none.
  static std::unique_ptr<TqvDefaultValueHandler> CreateForFields(TqvFieldsDescriptor* aFieldsDescriptor,
                                                                 int32_t aSide, IqvRuleCursor* aCursor);
  // Whether any of aFieldsDescriptor's defaults applies on aSide: without
  // one CreateForFields answers nullptr.
  static bool AnyForFields(TqvFieldsDescriptor* aFieldsDescriptor, int32_t aSide);

  // The defaults that apply on insert: first those that fill only NULL
  // fields (each field still NULL gets its value), then those that always
  // apply; each in field order. A field whose engine produces no value is
  // NULL afterwards.
  void ApplyInsertDefaults(uint8_t* aRecord);
  // The same with the defaults that apply on modify.
  void ApplyModifyDefaults(uint8_t* aRecord);
  // Writes field aFieldNumber's default whatever the field holds; the field
  // is NULL afterwards when no value was produced. False for a field
  // without default.
  bool ApplyFieldDefault(uint8_t* aRecord, int32_t aFieldNumber);

  int32_t GetEngineCount() const noexcept { return static_cast<int32_t>(fEngines.size()); }
  // The engine of field aFieldNumber, nullptr when it has none.
  TqvBaseDefaultValueEngine* GetFieldEngine(int32_t aFieldNumber) const noexcept;

 private:
  struct TEngineFree {
    void operator()(TqvBaseDefaultValueEngine* aEngine) const { aEngine->Free(); }
  };
  using TEnginePtr = std::unique_ptr<TqvBaseDefaultValueEngine, TEngineFree>;
  using TEngineList = std::vector<TqvBaseDefaultValueEngine*>;

  explicit TqvDefaultValueHandler(TqvFieldsDescriptor* aFieldsDescriptor);
  void Apply(uint8_t* aRecord, const TEngineList& aNullOnly, const TEngineList& aAlways);
  // Writes aEngine's value into its field and sets the field's NULL flag.
  bool ApplyEngine(uint8_t* aRecord, TqvBaseDefaultValueEngine* aEngine);

  TqvFieldsDescriptor* fFieldsDescriptor;
  std::vector<TEnginePtr> fEngines;
  TEngineList fEngineByField;
  TEngineList fInsertNullOnly;
  TEngineList fInsertAlways;
  TEngineList fModifyNullOnly;
  TEngineList fModifyAlways;
};

// Unit start and end: register and unregister the five engines.
void qvsdDefaultValueEngineInitialize();
void qvsdDefaultValueEngineFinalize();

}  // namespace quill
