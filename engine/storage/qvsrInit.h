// Start and end of the storage engine's units, in unit order (start) and
// reverse unit order (end).
#pragma once

namespace quill {

void InitializeStorage();
void FinalizeStorage();

}  // namespace quill
