/*
 * Starts and ends the storage units by calling each one's initialize or finalize function in a
 * fixed order. The order carries the dependencies: the base unit of a family starts before the
 * units that implement it and ends after them. The functions take no arguments and return nothing,
 * so whatever they set up lives in the units themselves. A new unit needs a place in both lists,
 * after what it builds on at the start and before it at the end.
 */
#include "engine/storage/qvsrInit.h"

#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "engine/storage/engines/qvseAutoIncEngine.h"
#include "engine/storage/engines/qvseBlobEngineSegmented.h"
#include "engine/storage/engines/qvseBlobEngineSimple.h"
#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/engines/qvseSortEngineMerge.h"
#include "engine/storage/engines/qvseStreamEngineSimple.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrFilterEngineHub.h"
#include "engine/storage/engines/qvsrRefIntegrityEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/engines/qvsrTempStorage.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "engine/storage/index/qvseBstarTreeBulkBuilder.h"
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/index/qvseIndicesEngineSimple.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvseBlockHeapEngine.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvseHeapEngine.h"
#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvseRecordCompressionEngine.h"
#include "engine/storage/qvseRecordEngineStatic.h"
#include "engine/storage/qvseRecordEngineVariable.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockHeapEngineBase.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "engine/storage/qvsrHeapEngineBase.h"
#include "engine/storage/qvsrRecordCompressionEngineBase.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "engine/storage/qvsrSubEngineBase.h"

namespace quill {

// Nothing is caught here: when one call raises, the later units stay unstarted and the earlier
// ones are not ended by this function.
void InitializeStorage()
{
  qvsrBaseFileInitialize();
  qvsrFileImplWin32Initialize();
  qvseHeaderAccessInitialize();
  qvseEncryptionEngineBlowfishRC4Initialize();
  // The index base comes ahead of the index engine built on it, and its finalizer correspondingly
  // follows that engine's.
  qvsrIndexEngineBaseInitialize();
  qvsdKeyEngineCompInitialize();
  qvseIndicesEngineSimpleInitialize();
  qvseIndexEngineStaticKeyBstarTreeInitialize();
  qvseBstarTreeBulkBuilderInitialize();
  qvsrTempStorageInitialize();
  qvseJournalEngine1xInitialize();
  qvsrRecordEngineBaseInitialize();
  qvseRecordEngineStaticInitialize();
  // Block heaps come before heaps because a heap engine makes its block heap through the block
  // heap family while it is constructed.
  qvsrBlockHeapEngineBaseInitialize();
  qvseBlockHeapEngineInitialize();
  // Registers the heap family, so it precedes the unit of the concrete heap engine.
  qvsrHeapEngineBaseInitialize();
  qvseHeapEngineInitialize();
  qvsrRecordCompressionEngineBaseInitialize();
  qvseRecordCompressionEngineInitialize();
  // The variable record engine owns a heap, so it waits for the heap units above; the segmented
  // BLOB engine further down does the same.
  qvseRecordEngineVariableInitialize();
  qvsrStreamEngineBaseInitialize();
  qvseStreamEngineSimpleInitialize();
  qvsrAutoIncEngineBaseInitialize();
  qvseAutoIncEngineInitialize();
  qvseSortEngineMergeInitialize();
  qvsrBlobEngineBaseInitialize();
  qvseBlobEngineSegmentedInitialize();
  qvseBlobEngineSimpleInitialize();
  qvsrFilterEngineHubInitialize();
  qvsdDefaultValueEngineInitialize();
  qvsdValidationEngineInitialize();
}

void FinalizeStorage()
{
  qvsrRefIntegrityEngineBaseFinalize();
  qvsdValidationEngineFinalize();
  qvsdDefaultValueEngineFinalize();
  qvsrFilterEngineHubFinalize();
  qvseSortEngineMergeFinalize();
  qvseBlobEngineSimpleFinalize();
  qvseBlobEngineSegmentedFinalize();
  qvsrBlobEngineBaseFinalize();
  qvseAutoIncEngineFinalize();
  qvsrAutoIncEngineBaseFinalize();
  qvseStreamEngineSimpleFinalize();
  qvsrStreamEngineBaseFinalize();
  qvseRecordEngineVariableFinalize();
  qvseRecordCompressionEngineFinalize();
  qvsrRecordCompressionEngineBaseFinalize();
  // The layers come down from the top: the concrete heap engine, the heap family, then the block
  // heaps that heaps are made of.
  qvseHeapEngineFinalize();
  qvsrHeapEngineBaseFinalize();
  qvseBlockHeapEngineFinalize();
  qvsrBlockHeapEngineBaseFinalize();
  qvseRecordEngineStaticFinalize();
  qvsrRecordEngineBaseFinalize();
  qvseJournalEngine1xFinalize();
  qvsrTempStorageFinalize();
  qvseBstarTreeBulkBuilderFinalize();
  qvseIndexEngineStaticKeyBstarTreeFinalize();
  qvseIndicesEngineSimpleFinalize();
  qvsdKeyEngineCompFinalize();
  qvsrIndexEngineBaseFinalize();
  qvseEncryptionEngineBlowfishRC4Finalize();
  qvseHeaderAccessFinalize();
  qvsrFileImplWin32Finalize();
  qvsrBaseFileFinalize();
  // Has to stay last: a family's finalizer, such as the heap engines' above, still calls
  // UnregisterFamily of the sub-engine base.
  qvsrSubEngineBaseFinalize();
}

}  // namespace quill
