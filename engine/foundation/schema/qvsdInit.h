// Start and end of the table schema's units, in unit order (start) and
// reverse unit order (end).
#pragma once

namespace quill {

void InitializeSchema();
void FinalizeSchema();

}  // namespace quill
