#include "engine/foundation/qvllComponent.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvPersistent, platform::TPersistent)

}  // namespace quill
