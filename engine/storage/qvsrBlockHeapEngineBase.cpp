/*
 * Picks block heap engine classes by the engine name in a descriptor, creates engines from them
 * and forwards their change reports. The class record found for the name supplies both the
 * constructor and the adjustment of the descriptor. A created engine reports through NotifyChanged
 * to the event that SetOwner installed.
 */
#include "engine/storage/qvsrBlockHeapEngineBase.h"

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvBaseBlockHeapEngine, TqvBaseSubEngine, TqvBlockHeapEngineClass, nullptr,
                              &TqvBaseBlockHeapEngine::AdjustDictionary, &TqvBaseBlockHeapEngine::CheckDescriptor)

namespace {

// GetEngineList gives out the address of this pointer, so its caller can set the list itself.
platform::TStringList* gBlockHeapEngines = nullptr;

const TqvBlockHeapEngineClass& BlockHeapEngineClassOf(TqvBaseBlockHeapDescriptor* aDescriptor)
{
  auto* cls = static_cast<const TqvBlockHeapEngineClass*>(
      TqvBaseSubEngine::FindEngineClass(TqvBaseBlockHeapEngine::ClassInfo, aDescriptor->GetEngineName()));
  // A class registered without a creator counts as unknown too, so callers may use Create
  // untested.
  if (!cls || !cls->Create)
    throw EqvBaseBlockHeapEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                          {u"BlockHeap", aDescriptor->GetEngineName()});
  return *cls;
}

}  // namespace

// Without a descriptor the engine gets the ID 0.
TqvBaseBlockHeapEngine::TqvBaseBlockHeapEngine(TqvBaseBlockHeapDescriptor* aDescriptor, int32_t aFileVersion)
    : TqvBaseSubEngine(aDescriptor ? int32_t(aDescriptor->GetID()) : 0, aFileVersion)
{
}

platform::TStringList** TqvBaseBlockHeapEngine::GetEngineList()
{
  return &gBlockHeapEngines;
}

void TqvBaseBlockHeapEngine::AdjustDictionary(TqvBaseBlockHeapDescriptor*) {}

void TqvBaseBlockHeapEngine::CheckDescriptor(TqvBaseBlockHeapDescriptor* aDescriptor)
{
  // No engine object exists yet, so the call goes through the class record. Unlike
  // CreateForDescriptor, this needs a descriptor that is not null.
  BlockHeapEngineClassOf(aDescriptor).AdjustDictionary(aDescriptor);
}

TqvBlockHeapEnginePtr TqvBaseBlockHeapEngine::CreateForDescriptor(TqvBaseBlockHeapDescriptor* aDescriptor,
                                                                  int32_t aUsableSize, int32_t aFileVersion,
                                                                  int32_t aOwnerHeaderSize)
{
  if (!aDescriptor)
    return nullptr;
  // Create takes the sizes in another order than this method, the owner's header size before the
  // usable size. All are int32_t, so a mix-up would compile.
  return TqvBlockHeapEnginePtr(BlockHeapEngineClassOf(aDescriptor).Create(aDescriptor, aFileVersion, aOwnerHeaderSize,
                                                                 aUsableSize));
}

void TqvBaseBlockHeapEngine::NotifyChanged(uint8_t* aBlock, uint16_t aLiveCount, uint16_t aHolePart,
                                           uint16_t aFreeAreaLength)
{
  // With 3 live segments, 40 bytes in holes and a free area of 100, the owner gets true, 40 and
  // 100, which makes 140 bytes free.
  if (fOnChanged)
    fOnChanged(aBlock, aLiveCount > 0, aHolePart, aFreeAreaLength);
}

void qvsrBlockHeapEngineBaseInitialize()
{
  TqvBaseSubEngine::RegisterFamily(TqvBaseBlockHeapEngine::ClassInfo);
}

void qvsrBlockHeapEngineBaseFinalize()
{
  TqvBaseSubEngine::UnregisterFamily(TqvBaseBlockHeapEngine::ClassInfo);
}

}  // namespace quill
