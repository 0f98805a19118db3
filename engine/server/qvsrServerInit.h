// Start and end of the server engine's units, in unit order (start) and
// reverse unit order (end).
#pragma once

namespace quill {

void InitializeServer();
void FinalizeServer();

}  // namespace quill
