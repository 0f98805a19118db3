/*
 * Derives once, in the constructor, what a sort engine works with: two private dictionaries, a key
 * engine and two record lengths.
 */
#include "engine/storage/engines/qvsrSortEngineBase.h"

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseSortEngine, TqvObject, TqvSortEngineClass, nullptr)

const TqvSortEngineClass* qvSortEngineClass = nullptr;

TqvBaseSortEngine::TqvBaseSortEngine(IqvTemporaryTableFactory* aDatabase, TqvIndexDescriptor* aIndex,
                                     TqvDataDictionary* aDictionary)
    : fDatabase(aDatabase)
{
  fRunDictionary.reset(qvNewItem<TqvDataDictionary>());
  fRunDictionary->Assign(aDictionary);
  fRunDictionary->RemoveIndicesDescriptor();
  fSortDictionary.reset(qvNewItem<TqvDataDictionary>());
  // Copied after the indices are removed, so the index added next is the only one in it.
  fSortDictionary->Assign(fRunDictionary.get());
  TqvIndexDescriptor* index = fSortDictionary->EnsureIndicesDescriptor()->AddIndexCopy(aIndex);
  fKeyEngine = TqvBaseKeyEngine::CreateForDescriptor(index->GetKeyDescriptor());
  fRecordLength = fRunDictionary->GetFieldsDescriptor()->GetRecordLength();
  // Adding 15 and clearing the low four bits rounds up: 100 gives 112, and 112 stays 112.
  fSlotLength = (fRecordLength + 15) & ~15;
}

// Defaulted here because the unique_ptr members need complete types to delete.
TqvBaseSortEngine::~TqvBaseSortEngine() = default;

}  // namespace quill
