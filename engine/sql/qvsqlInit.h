// Start and end of the SQL engine's units, in unit order (start) and
// reverse unit order (end).
#pragma once

namespace quill {

void InitializeSql();
void FinalizeSql();

}  // namespace quill
