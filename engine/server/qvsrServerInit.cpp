#include "engine/server/qvsrServerInit.h"

#include "engine/server/qvllThread.h"

namespace quill {

void InitializeServer()
{
  qvllThreadInitialize();
}

void FinalizeServer()
{
  qvllThreadFinalize();
}

}  // namespace quill
