// Start and end of the mapper units, in unit order (start) and reverse unit
// order (end): the descriptor classes, the engine families with their
// engines and the special auto-increment engine, and the field mapper
// registry with its registration table.
#pragma once

namespace quill {

void InitializeMappers();
void FinalizeMappers();

}  // namespace quill
