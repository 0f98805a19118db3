#include "engine/storage/qvsrInit.h"

#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"

namespace quill {

void InitializeStorage()
{
  qvseEncryptionEngineBlowfishRC4Initialize();
}

void FinalizeStorage()
{
  qvseEncryptionEngineBlowfishRC4Finalize();
}

}  // namespace quill
