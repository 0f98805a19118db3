#include "engine/storage/qvsrInit.h"

#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/engines/qvsrTempStorage.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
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
}

void FinalizeStorage()
{
  qvsrTempStorageFinalize();
  qvsdKeyEngineCompFinalize();
  qvseEncryptionEngineBlowfishRC4Finalize();
  qvsrFileImplWin32Finalize();
  qvsrBaseFileFinalize();
  qvsrSubEngineBaseFinalize();
}

}  // namespace quill
