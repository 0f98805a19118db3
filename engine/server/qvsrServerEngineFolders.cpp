// The engine's list of open folders: opening a folder by its path and
// closing what nobody uses. Sessions reach the engine's folders here.
#include <vector>

#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "platform/ClassRegistry.h"

namespace quill {

TqvServerFolder* TqvServerEngine::OpenFolder(std::u16string_view aPath)
{
  // Folders live while the engine is active (they need its buffer manager).
  platform::Assert(fBufferManager != nullptr);
  TqvPadlockGuard guard(fFolderPadlock);
  auto found = fFolders.find(std::u16string(aPath));
  if (found != fFolders.end())
    return found->second;
  return platform::Create<TqvServerFolder>(this, aPath);
}

TqvErrorCode TqvServerEngine::CloseInactiveFolders()
{
  TqvErrorCode result = 0;
  TqvPadlockGuard guard(fFolderPadlock);
  for (bool freed = true; freed;) {
    freed = false;
    std::vector<TqvServerFolder*> folders;
    for (auto& [path, folder] : fFolders)
      folders.push_back(folder);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      try {
        if ((*it)->CanClose(false, false)) {
          (*it)->Free();
          freed = true;
        }
      } catch (...) {
        result = HandleException(std::current_exception());
      }
    }
  }
  return result;
}

TqvErrorCode TqvServerEngine::CloseInactiveTables()
{
  TqvPadlockGuard guard(fFolderPadlock);
  for (auto it = fFolders.rbegin(); it != fFolders.rend(); ++it)
    if (TqvErrorCode code = it->second->CloseInactiveTables(); code != 0)
      return code;
  return 0;
}

}  // namespace quill
