/*
 * Defines the class record of the abstract cursor on temporary tables.
 */
#include "engine/storage/engines/qvsrTemporaryTable.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvBaseTemporaryCursor, TqvObject)

}  // namespace quill
