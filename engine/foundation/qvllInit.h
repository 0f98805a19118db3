// Start and end of the foundation's units, in unit order (start) and reverse
// unit order (end).
#pragma once

namespace quill {

void InitializeFoundation();
void FinalizeFoundation();

}  // namespace quill
