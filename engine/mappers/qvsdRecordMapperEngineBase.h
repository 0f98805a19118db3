// Record mapper engines: a record mapper descriptor made ready for one
// mapping run between a source and a target cursor (IqvMapperCursor). The
// engine class of a descriptor is the one registered under the descriptor's
// class name with "Descriptor" replaced by "Engine".
//
// A run: CreateForDescriptor; BeforeMapping once; for every source record
// the caller initialises a target record buffer (every field NULL, storage
// zeroed: TqvFieldsDescriptor::InitRecord) and calls MapRecord, stopping at
// the first result other than 0; AfterMapping once after the last record;
// then the engine is freed. Both records are record buffers laid out by the
// fields descriptor of their cursor's table. The cursors and the descriptor
// must outlive the engine. An engine is used by the thread that made it.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/foundation/qvllRegisterableEngine.h"
#include "engine/foundation/qvllTypes.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseRecordMapperEngineException, EqvBaseRegisterableEngineException)

class IqvMapperCursor;
class TqvBaseRecordMapperDescriptor;
class TqvBaseRecordMapperEngine;

// Class record of the record mapper engines: the virtual constructor
// (nullptr for abstract classes).
struct TqvRecordMapperEngineClass : TqvRegisterableEngineClass {
  TqvBaseRecordMapperEngine* (*Create)(TqvBaseRecordMapperDescriptor* aDescriptor, IqvMapperCursor* aSourceCursor,
                                       IqvMapperCursor* aTargetCursor);
};

template <class T>
TqvBaseRecordMapperEngine* qvRecordMapperEngineFactory(TqvBaseRecordMapperDescriptor* aDescriptor,
                                                       IqvMapperCursor* aSourceCursor, IqvMapperCursor* aTargetCursor)
{
  return platform::Create<T>(aDescriptor, aSourceCursor, aTargetCursor);
}

// An owned record mapper engine, freed through Free().
using TqvRecordMapperEnginePtr = std::unique_ptr<TqvBaseRecordMapperEngine, platform::TFreeObject>;

class TqvBaseRecordMapperEngine : public TqvBaseRegisterableEngine {
  QV_CLASS_META(TqvBaseRecordMapperEngine, TqvRecordMapperEngineClass)
 public:
  TqvBaseRecordMapperEngine() = default;

  static platform::TStringList** GetRegistry();

  // A new engine of the class that belongs to aDescriptor's class, made for
  // the two cursors. No such class registered: 15503 "Unknown RecordMapper
  // engine: "<engine class name>"". The engine's own construction errors
  // pass on, after it has freed what it had made.
  static TqvRecordMapperEnginePtr CreateForDescriptor(TqvBaseRecordMapperDescriptor* aDescriptor,
                                                      IqvMapperCursor* aSourceCursor, IqvMapperCursor* aTargetCursor);

  virtual void BeforeMapping() = 0;
  virtual void AfterMapping() = 0;
  // Maps one record; 0 or the engine error code that fails the record.
  virtual TqvErrorCode MapRecord(const uint8_t* aSourceRecord, uint8_t* aTargetRecord) = 0;
};

// The base registers nothing; the finalization frees the family's
// registry.
void qvsdRecordMapperEngineBaseInitialize();
void qvsdRecordMapperEngineBaseFinalize();

}  // namespace quill
