/*
 * Sets the main-thread flag before starting synchronization, and at the end finalizes the
 * utilities before synchronization and overwrites the pending error last.
 */
#include "engine/foundation/qvllInit.h"

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllUtils.h"

namespace quill {

void InitializeFoundation()
{
  qvSetMainThread(true);
  qvllSyncInitialize();
}

void FinalizeFoundation()
{
  qvllUtilsFinalize();
  qvllSyncFinalize();
  EqvBaseException::StorePendingError(0, u"");
}

}  // namespace quill
