// Record compression engines: the sub-engine family through which the
// variable record engine passes every record before it stores it and after
// it reads it. A heap record descriptor names its engine through its record
// compression descriptor ("Smart" by default); without one the "Null" engine
// stores records as they are.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/storage/qvsrSubEngineBase.h"

namespace quill {

class TqvBaseRecordCompressionEngine;
class TqvBaseRecordCompressionDescriptor;

QV_DECLARE_EXCEPTION(EqvBaseRecordCompressionEngineException, EqvBaseSubEngineException)

using TqvRecordCompressionEnginePtr = std::unique_ptr<TqvBaseRecordCompressionEngine>;

// Class record of record compression engines: the virtual constructor and
// the descriptor checks.
struct TqvRecordCompressionEngineClass : TqvSubEngineClass {
  TqvBaseRecordCompressionEngine* (*Create)(TqvBaseRecordCompressionDescriptor* aDescriptor, int32_t aFileVersion);
  void (*AdjustDictionary)(TqvBaseRecordCompressionDescriptor* aDescriptor);
};

class TqvBaseRecordCompressionEngine : public TqvBaseSubEngine {
  QV_CLASS_META(TqvBaseRecordCompressionEngine, TqvRecordCompressionEngineClass)
 public:
  TqvBaseRecordCompressionEngine(TqvBaseRecordCompressionDescriptor* aDescriptor, int32_t aFileVersion);

  // Class functions.
  static platform::TStringList** GetEngineList();
  // Nothing in the base.
  static void AdjustDictionary(TqvBaseRecordCompressionDescriptor* aDescriptor);
  // Nothing without a descriptor; else the class registered under its
  // engine name adjusts it (15503 "Unknown RecordCompression engine" when
  // there is none).
  static void CheckDescriptor(TqvBaseRecordCompressionDescriptor* aDescriptor);
  // The "Null" engine without a descriptor; 15503 for an unknown engine
  // name.
  static TqvRecordCompressionEnginePtr CreateForDescriptor(TqvBaseRecordCompressionDescriptor* aDescriptor,
                                                           int32_t aFileVersion);

  // Writes the compressed form of a record buffer to aOutput (which holds
  // the record length) and answers its length; 0 means the record is stored
  // as it is.
  virtual uint32_t Compress(const uint8_t* aRecord, uint8_t* aOutput) = 0;
  // Rebuilds a record buffer from aLength compressed bytes.
  virtual void Expand(const uint8_t* aCompressed, uint32_t aLength, uint8_t* aRecord) = 0;
};

// Unit start and end: the family is registered with the families of
// sub-engines, and removed.
void qvsrRecordCompressionEngineBaseInitialize();
void qvsrRecordCompressionEngineBaseFinalize();

}  // namespace quill
