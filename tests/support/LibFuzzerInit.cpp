// Start of the engine for fuzz targets built with libFuzzer (the standalone
// driver starts it in its main).
#include "engine/qvEngine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  quill::InitializeEngine();
  return 0;
}
