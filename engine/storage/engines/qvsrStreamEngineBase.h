// Stream engines: the sub-engine family that keeps a table file's named byte
// streams, among them "DICT", the table's data dictionary. The family's
// engines are registered by the name a dictionary's stream descriptor holds;
// a table file records the name of the engine that wrote its streams in its
// header, and that name chooses the engine when the file is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/storage/qvsrSubEngineBase.h"

namespace quill::platform {
class TStream;
class TStringList;
}  // namespace quill::platform

namespace quill {

class TqvBaseStreamEngine;
class TqvBaseStreamDescriptor;
class TqvBaseTransaction;
class TqvBlockAccess;
class TqvDataDictionary;

QV_DECLARE_EXCEPTION(EqvStreamEngineException, EqvBaseSubEngineException)

using TqvStreamEnginePtr = std::unique_ptr<TqvBaseStreamEngine>;

// Class record of stream engines: the virtual constructor and the check of
// a stream descriptor.
struct TqvStreamEngineClass : TqvSubEngineClass {
  // aDescriptor may be nullptr; with aTransaction the engine creates its
  // header section (a new table), without one it opens it.
  TqvBaseStreamEngine* (*Create)(TqvBaseStreamDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                 TqvBlockAccess* aBlockAccess);
  void (*CheckDescriptor)(TqvBaseStreamDescriptor* aDescriptor);
};

class TqvBaseStreamEngine : public TqvBaseSubEngine {
  QV_CLASS_META(TqvBaseStreamEngine, TqvStreamEngineClass)
 public:
  // The engine id is the descriptor's (0 without one), the file version the
  // block access's file's.
  TqvBaseStreamEngine(TqvBaseStreamDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                      TqvBlockAccess* aBlockAccess);

  // Class functions.
  static platform::TStringList** GetEngineList();
  // For a data dictionary: CheckEngineName of its stream descriptor.
  static void CheckDictionary(TqvBaseTableDescriptor* aTable);
  // Nothing in the base.
  static void CheckDescriptor(TqvBaseStreamDescriptor* aDescriptor);
  // Nothing for nullptr; else the class registered under the descriptor's
  // engine name checks it; an unknown name raises 15503.
  static void CheckEngineName(TqvBaseStreamDescriptor* aDescriptor);
  // An engine of the class registered under the stream engine name the file
  // records in its header (15503 when unknown).
  static TqvStreamEnginePtr CreateForDescriptor(TqvBaseStreamDescriptor* aDescriptor, TqvBlockAccess* aBlockAccess,
                                                TqvBaseTransaction* aTransaction);
  static TqvStreamEnginePtr CreateForDictionary(TqvDataDictionary* aDictionary, TqvBlockAccess* aBlockAccess,
                                                TqvBaseTransaction* aTransaction);
  // SetDescriptorID with the dictionary's stream descriptor.
  static void ApplyDictionary(TqvBaseStreamEngine* aEngine, TqvDataDictionary* aDictionary);

  // The engine takes the descriptor's id as its own: blocks it allocates
  // from now on carry it as their owner.
  virtual void SetDescriptorID(TqvBaseStreamDescriptor* aDescriptor);
  // Frees every block of the chain that begins at aFirst.
  virtual void FreeChain(TqvBaseTransaction* aTransaction, uint32_t aFirst) = 0;
  // Replaces the contents of aStream by the chain's bytes; position 0.
  virtual void ReadChain(TqvBaseTransaction* aTransaction, uint32_t aFirst, platform::TStream* aStream) = 0;
  // Writes the whole of aStream into the chain at aFirst (aNew: a new
  // chain, whose first block is stored into aFirst). aKind is the chain's
  // 4-character kind.
  virtual void WriteChain(TqvBaseTransaction* aTransaction, uint32_t& aFirst, const char (&aKind)[5], bool aNew,
                          platform::TStream* aStream) = 0;
  // The operations of the named streams answer 0, or 8712 when the stream
  // does not exist.
  virtual TqvErrorCode GetStreamNames(TqvBaseTransaction* aTransaction, platform::TStringList& aNames) = 0;
  virtual TqvErrorCode DeleteStream(TqvBaseTransaction* aTransaction, std::u16string_view aName) = 0;
  virtual TqvErrorCode ReadStream(TqvBaseTransaction* aTransaction, std::u16string_view aName,
                                  platform::TStream* aStream) = 0;
  virtual TqvErrorCode WriteStream(TqvBaseTransaction* aTransaction, std::u16string_view aName,
                                   platform::TStream* aStream) = 0;

  TqvBlockAccess* GetBlockAccess() const noexcept { return fBlockAccess; }

 private:
  TqvBlockAccess* fBlockAccess;
};

// Unit start and end: the family joins the families that check
// dictionaries, and leaves them.
void qvsrStreamEngineBaseInitialize();
void qvsrStreamEngineBaseFinalize();

}  // namespace quill
