// Start-up and shutdown of the whole engine. InitializeEngine runs the start
// of every unit in dependency order (class registrations, the event pool,
// the flush thread); FinalizeEngine undoes it in reverse order. Calls nest:
// only the outermost pair does the work. The host, and every test program,
// calls them from its main thread.
#pragma once

namespace quill {

void InitializeEngine();
void FinalizeEngine();

}  // namespace quill
