// Field mapper engines: one field mapper descriptor made ready for a
// mapping run (the order of a run: qvsdRecordMapperEngineBase.h). The
// engine class of a descriptor is the one registered under the
// descriptor's class name with "Descriptor" replaced by "Engine".
//
// Special field mapper engines: for each field type at most one engine
// class that runs after the ordinary mapping of every target field of that
// type (TqvFieldMapperEngineAutoInc for qvtAutoInc keeps the target table's
// counter in step). The table is filled at start-up and only read
// afterwards.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/foundation/qvllRegisterableEngine.h"
#include "engine/foundation/qvllTypes.h"
#include "engine/foundation/schema/qvsdTypes.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseFieldMapperEngineException, EqvBaseRegisterableEngineException)

class IqvMapperCursor;
class TqvBaseFieldMapperEngine;
class TqvFieldMapperDescriptor;

// Class record of the field mapper engines: the virtual constructor
// (nullptr for abstract classes).
struct TqvFieldMapperEngineClass : TqvRegisterableEngineClass {
  TqvBaseFieldMapperEngine* (*Create)(TqvFieldMapperDescriptor* aDescriptor, IqvMapperCursor* aSourceCursor,
                                      IqvMapperCursor* aTargetCursor);
};

template <class T>
TqvBaseFieldMapperEngine* qvFieldMapperEngineFactory(TqvFieldMapperDescriptor* aDescriptor,
                                                     IqvMapperCursor* aSourceCursor, IqvMapperCursor* aTargetCursor)
{
  return platform::Create<T>(aDescriptor, aSourceCursor, aTargetCursor);
}

// An owned field mapper engine, freed through Free().
using TqvFieldMapperEnginePtr = std::unique_ptr<TqvBaseFieldMapperEngine, platform::TFreeObject>;

class TqvBaseFieldMapperEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseFieldMapperEngine, TqvFieldMapperEngineClass)
 public:
  explicit TqvBaseFieldMapperEngine(TqvFieldMapperDescriptor* aDescriptor) : fDescriptor(aDescriptor) {}

  static platform::TStringList** GetRegistry();

  // A new engine of the class that belongs to aDescriptor's class, made for
  // the two cursors. No such class registered: 15503 "Unknown FieldMapper
  // engine: "<engine class name>"".
  static TqvFieldMapperEnginePtr CreateForDescriptor(TqvFieldMapperDescriptor* aDescriptor,
                                                     IqvMapperCursor* aSourceCursor, IqvMapperCursor* aTargetCursor);

  // The special engine table. Registering a class for a type that holds
  // another one raises EqvBaseFieldMapperEngineException (no code) "A
  // special Field Mapper has already been registered for this FieldType";
  // registering the same class again is accepted. Unregistering removes
  // the entry only when it still holds aClass.
  static void RegisterSpecialMapper(const TqvFieldMapperEngineClass& aClass, TqvFieldType aFieldType);
  static void UnregisterSpecialMapper(const TqvFieldMapperEngineClass& aClass, TqvFieldType aFieldType) noexcept;
  static bool HasSpecialMapper(TqvFieldType aFieldType) noexcept;
  // A new engine of the class registered for aFieldType; nullptr when none.
  static TqvFieldMapperEnginePtr CreateSpecialMapper(TqvFieldType aFieldType, TqvFieldMapperDescriptor* aDescriptor,
                                                     IqvMapperCursor* aSourceCursor, IqvMapperCursor* aTargetCursor);

  TqvFieldMapperDescriptor* GetDescriptor() const noexcept { return fDescriptor; }

  virtual void BeforeMapping() = 0;
  virtual void AfterMapping() = 0;
  // Maps the engine's field of one record; 0 or the engine error code that
  // fails the record.
  virtual TqvErrorCode MapRecord(const uint8_t* aSourceRecord, uint8_t* aTargetRecord) = 0;

 private:
  TqvFieldMapperDescriptor* fDescriptor;
};

// The base registers nothing; the finalization frees the family's registry
// and empties the special engine table.
void qvsdFieldMapperEngineBaseInitialize();
void qvsdFieldMapperEngineBaseFinalize();

}  // namespace quill
