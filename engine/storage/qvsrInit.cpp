#include "engine/storage/qvsrInit.h"

#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/engines/qvsrTempStorage.h"

namespace quill {

void InitializeStorage()
{
  qvseEncryptionEngineBlowfishRC4Initialize();
  qvsrTempStorageInitialize();
}

void FinalizeStorage()
{
  qvsrTempStorageFinalize();
  qvseEncryptionEngineBlowfishRC4Finalize();
}

}  // namespace quill
