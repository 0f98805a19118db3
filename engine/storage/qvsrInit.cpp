#include "engine/storage/qvsrInit.h"

#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/engines/qvsrTempStorage.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "engine/storage/qvsrSubEngineBase.h"

namespace quill {

void InitializeStorage()
{
  qvsrBaseFileInitialize();
  qvsrFileImplWin32Initialize();
  qvseEncryptionEngineBlowfishRC4Initialize();
  qvsdKeyEngineCompInitialize();
  qvsrTempStorageInitialize();
  qvseJournalEngine1xInitialize();
}

void FinalizeStorage()
{
  qvseJournalEngine1xFinalize();
  qvsrTempStorageFinalize();
  qvsdKeyEngineCompFinalize();
  qvseEncryptionEngineBlowfishRC4Finalize();
  qvsrFileImplWin32Finalize();
  qvsrBaseFileFinalize();
  qvsrSubEngineBaseFinalize();
}

}  // namespace quill
