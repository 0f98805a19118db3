#include "engine/storage/qvsrInit.h"

#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/qvsrSubEngineBase.h"

namespace quill {

void InitializeStorage()
{
  qvseEncryptionEngineBlowfishRC4Initialize();
}

void FinalizeStorage()
{
  qvseEncryptionEngineBlowfishRC4Finalize();
  qvsrSubEngineBaseFinalize();
}

}  // namespace quill
