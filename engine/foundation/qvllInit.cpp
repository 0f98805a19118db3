#include "engine/foundation/qvllInit.h"

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllSync.h"

namespace quill {

void InitializeFoundation()
{
  qvSetMainThread(true);
  qvllSyncInitialize();
}

void FinalizeFoundation()
{
  qvllSyncFinalize();
  EqvBaseException::StorePendingError(0, u"");
}

}  // namespace quill
