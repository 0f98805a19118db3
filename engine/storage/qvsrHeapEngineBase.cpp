/*
 * Provides what heap engines share: finding the engine class a descriptor names, wiring a new
 * engine to its header handler and block heap, and passing calls between them. CreateForDescriptor
 * looks up the class and calls its Create; the base constructor then takes over the handler and
 * makes the block heap. Segment changes go down to the block heap while the transaction is noted
 * in the engine, and the block heap reports back through a callback that ends in BlockChanged.
 * Calls about added or removed blocks and the first map block go to the handler, which keeps the
 * owner's records.
 */
#include "engine/storage/qvsrHeapEngineBase.h"

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvHeapHeaderHandler, TqvObject, TqvHeapHeaderHandlerClass, nullptr)
QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvBaseHeapEngine, TqvBaseSubEngine, TqvHeapEngineClass, nullptr,
                              &TqvBaseHeapEngine::AdjustDictionary)

namespace {

platform::TStringList* gHeapEngines = nullptr;

// A class without a Create counts as unknown too, so callers may use the record's Create without a
// check. An unregistered name "Foo" raises: Unknown Heap engine: "Foo".
const TqvHeapEngineClass& HeapEngineClassOf(TqvBaseHeapDescriptor* aDescriptor)
{
  auto* cls = static_cast<const TqvHeapEngineClass*>(
      TqvBaseSubEngine::FindEngineClass(TqvBaseHeapEngine::ClassInfo, aDescriptor->GetEngineName()));
  if (!cls || !cls->Create)
    throw EqvBaseHeapEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                     {u"Heap", aDescriptor->GetEngineName()});
  return *cls;
}

// Runs inside the initializer list so that the assertion comes before the handler is moved out of
// the caller's pointer.
TqvHeapHeaderHandlerPtr& CheckedHandler(TqvHeapHeaderHandlerPtr& aHandler, TqvBlockAccess* aBlockAccess)
{
  platform::Assert(aHandler && aBlockAccess);
  return aHandler;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header handler

void TqvHeapHeaderHandler::BlockAdded(TqvBaseTransaction*, TqvBaseFileHeaderAccess&, TqvPinnedBlock&) {}

void TqvHeapHeaderHandler::BlockRemoved(TqvBaseTransaction*, TqvBaseFileHeaderAccess&, TqvPinnedBlock&) {}

// The constructor of the heap engine asks for this once and passes it to the block heap, at a time
// when GetBlockHeap still answers nullptr. An override must not need the block heap, and a size
// that changes later would not reach it.
uint16_t TqvHeapHeaderHandler::GetBlockHeaderSize()
{
  return 16;
}

// ---------------------------------------------------------------------------
// Heap engine

TqvBaseHeapEngine::TqvBaseHeapEngine(TqvBaseHeapDescriptor* aDescriptor, TqvHeapHeaderHandlerPtr& aHandler,
                                     TqvBlockAccess* aBlockAccess)
    : TqvBaseSubEngine(int32_t(aDescriptor->GetID()), aBlockAccess ? aBlockAccess->GetFile()->GetFileVersion() : 0),
      fBlockAccess(aBlockAccess),
      fHandler(std::move(CheckedHandler(aHandler, aBlockAccess)))
{
  fHandler->SetHeapEngine(this);
  fBlockHeap = TqvBaseBlockHeapEngine::CreateForDescriptor(aDescriptor->GetBlockHeapDescriptor(),
                                                           aBlockAccess->GetUsableBlockSize(), GetFileVersion(),
                                                           fHandler->GetBlockHeaderSize());
  // The handler already belongs to this object here, so it is freed when this exception ends the
  // construction.
  if (!fBlockHeap)
    throw EqvBaseHeapEngineException(qvErrInvalidDesc, u"A block heap descriptor is required");
  // BlockChanged is pure in this class, so no block may be changed through the block heap until
  // the derived constructor has taken over. The callback keeps this engine's address.
  fBlockHeap->SetOwner(this, [this](uint8_t* aBlock, bool aInUse, uint16_t aFree1, uint16_t aFree2) {
    BlockChanged(aBlock, aInUse, aFree1, aFree2);
  });
}

TqvBaseHeapEngine::~TqvBaseHeapEngine() = default;

platform::TStringList** TqvBaseHeapEngine::GetEngineList()
{
  return &gHeapEngines;
}

void TqvBaseHeapEngine::AdjustDictionary(TqvBaseHeapDescriptor* aDescriptor)
{
  if (!aDescriptor->GetBlockHeapDescriptor())
    throw EqvBaseHeapEngineException(qvErrInvalidDesc, u"A block heap descriptor is required");
  TqvBaseBlockHeapEngine::CheckDescriptor(aDescriptor->GetBlockHeapDescriptor());
}

void TqvBaseHeapEngine::CheckDescriptor(TqvBaseHeapDescriptor* aDescriptor)
{
  HeapEngineClassOf(aDescriptor).AdjustDictionary(aDescriptor);
}

TqvHeapEnginePtr TqvBaseHeapEngine::CreateForDescriptor(TqvBaseHeapDescriptor* aDescriptor,
                                                        TqvBlockAccess* aBlockAccess,
                                                        TqvHeapHeaderHandlerPtr aHandler)
{
  // The handler was passed by value, so it is freed on this return, and also when the class lookup
  // below raises.
  if (!aDescriptor)
    return nullptr;
  return TqvHeapEnginePtr(HeapEngineClassOf(aDescriptor).Create(aDescriptor, aHandler, aBlockAccess));
}

// An engine that overrides this to answer true must override CheckDataBlock as well, since the
// base version accepts any image.
bool TqvBaseHeapEngine::ReadDataBlocks(TqvBaseTransaction*, uint32_t, uint32_t, uint8_t*)
{
  return false;
}

void TqvBaseHeapEngine::CheckDataBlock(const uint8_t*, uint32_t)
{
  // A heap whose blocks are only fetched one by one has no other images.
}

void TqvBaseHeapEngine::BlockAdded(TqvBaseTransaction* aTransaction, TqvBaseFileHeaderAccess& aHeader,
                                   TqvPinnedBlock& aBlock)
{
  fHandler->BlockAdded(aTransaction, aHeader, aBlock);
}

void TqvBaseHeapEngine::BlockRemoved(TqvBaseTransaction* aTransaction, TqvBaseFileHeaderAccess& aHeader,
                                     TqvPinnedBlock& aBlock)
{
  fHandler->BlockRemoved(aTransaction, aHeader, aBlock);
}

uint32_t TqvBaseHeapEngine::GetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader)
{
  return fHandler->GetFirstMapBlock(aHeader);
}

void TqvBaseHeapEngine::SetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader, uint32_t aBlock)
{
  fHandler->SetFirstMapBlock(aHeader, aBlock);
}

const char* TqvBaseHeapEngine::GetDataBlockSignature() const
{
  return "QVHD";
}

void TqvBaseHeapEngine::BeginChange(TqvBaseTransaction*) {}

uint8_t* TqvBaseHeapEngine::ResizeSegment(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock,
                                          uint16_t aLength, uint32_t aSegment)
{
  // Must stand before the call: the block heap calls BlockChanged during it, and the heap finds
  // the transaction in fCurrentTransaction. The destructor puts the previous value back, also
  // after an exception, so operations may nest.
  TCurrentTransaction current(*this, aTransaction);
  return fBlockHeap->ResizeSegment(aBlock.Data(), aLength, aSegment);
}

void TqvBaseHeapEngine::FreeSegment(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock, uint32_t aSegment)
{
  TCurrentTransaction current(*this, aTransaction);
  fBlockHeap->FreeSegment(aBlock.Data(), aSegment);
}

void qvsrHeapEngineBaseInitialize()
{
  TqvBaseSubEngine::RegisterFamily(TqvBaseHeapEngine::ClassInfo);
}

void qvsrHeapEngineBaseFinalize()
{
  TqvBaseSubEngine::UnregisterFamily(TqvBaseHeapEngine::ClassInfo);
}

}  // namespace quill
