/*
 * Implements the class declared for lock-failure reasons, based on platform::TStringList.
 */
#include "engine/foundation/qvsrTypes.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvLockFailureReason, platform::TStringList)

}  // namespace quill
