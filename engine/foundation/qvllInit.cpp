#include "engine/foundation/qvllInit.h"

#include "engine/foundation/qvllException.h"

namespace quill {

void InitializeFoundation()
{
}

void FinalizeFoundation()
{
  EqvBaseException::StorePendingError(0, u"");
}

}  // namespace quill
