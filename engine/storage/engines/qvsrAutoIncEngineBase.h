// Auto-increment engines: the sub-engine family that keeps a table's
// auto-increment counter. A table whose schema has an auto-increment
// descriptor keeps one counter in a header section of the file the
// descriptor names; the engine hands out the next value when a record is
// inserted, answers the last value handed out and lets it be set.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/storage/qvsrRecordEngineBase.h"

namespace quill {

class TqvBaseAutoIncEngine;
class TqvBaseAutoIncDescriptor;

QV_DECLARE_EXCEPTION(EqvBaseAutoIncEngineException, EqvBaseSubEngineException)

using TqvAutoIncEnginePtr = std::unique_ptr<TqvBaseAutoIncEngine>;

// Class record of auto-increment engines: the virtual constructor and the
// check of a descriptor.
struct TqvAutoIncEngineClass : TqvSubEngineClass {
  // With a transaction the engine creates its header section (a new
  // table); without one it opens it.
  TqvBaseAutoIncEngine* (*Create)(TqvBaseAutoIncDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                  const TqvBlockAccessList& aFileAccesses);
  void (*CheckDescriptor)(TqvBaseAutoIncDescriptor* aDescriptor);
};

class TqvBaseAutoIncEngine : public TqvBaseSubEngine {
  QV_CLASS_META(TqvBaseAutoIncEngine, TqvAutoIncEngineClass)
 public:
  // The block access of the descriptor's file; the engine id is the
  // descriptor's, the file version the table's first file's.
  TqvBaseAutoIncEngine(TqvBaseAutoIncDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                       const TqvBlockAccessList& aFileAccesses);

  // Class functions.
  static platform::TStringList** GetEngineList();
  // CheckEngineName on the table's auto-increment descriptor.
  static void CheckDictionary(TqvBaseTableDescriptor* aTable);
  // Nothing in the base.
  static void CheckDescriptor(TqvBaseAutoIncDescriptor* aDescriptor);
  // Nothing for nullptr; else the class registered under the descriptor's
  // engine name checks it (15503 "Unknown autoinc engine" when none is).
  static void CheckEngineName(TqvBaseAutoIncDescriptor* aDescriptor);
  // nullptr without a descriptor; 15503 for an unknown engine name.
  static TqvAutoIncEnginePtr CreateForDescriptor(TqvBaseAutoIncDescriptor* aDescriptor,
                                                 const TqvBlockAccessList& aFileAccesses,
                                                 TqvBaseTransaction* aTransaction);
  static TqvAutoIncEnginePtr CreateForDictionary(TqvBaseTableDescriptor* aTable,
                                                 const TqvBlockAccessList& aFileAccesses,
                                                 TqvBaseTransaction* aTransaction);

  // Hands out the next value (the change belongs to aTransaction).
  virtual uint32_t GetNextValue(TqvBaseTransaction* aTransaction) = 0;
  // The last value handed out.
  virtual uint32_t GetValue(TqvBaseTransaction* aTransaction) = 0;
  virtual void SetValue(TqvBaseTransaction* aTransaction, uint32_t aValue) = 0;

  TqvBlockAccess* GetBlockAccess() const noexcept { return fBlockAccess; }

 private:
  TqvBlockAccess* fBlockAccess;
};

// Unit start and end: the family joins the families that check
// dictionaries, and leaves them.
void qvsrAutoIncEngineBaseInitialize();
void qvsrAutoIncEngineBaseFinalize();

}  // namespace quill
