#include "engine/foundation/schema/qvsdInit.h"

#include "engine/foundation/schema/qvsdFmtBcd.h"

namespace quill {

void InitializeSchema()
{
  qvsdFmtBcdInitialize();
}

void FinalizeSchema()
{
  qvsdFmtBcdFinalize();
}

}  // namespace quill
