#include "engine/server/qvsrServerEngine.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "engine/foundation/qvllUtils.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/Guid.h"
#include "platform/MemoryStatus.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_COMPONENT(TqvServerEngine, TqvBaseServerEngine)

namespace {

// Set once a class was chosen; until then the registered default serves.
std::atomic<bool> gJournalClassSet{false};
std::atomic<const TqvJournalEngineClass*> gJournalClass{nullptr};

constexpr int64_t kThreeMegabytes = 3145728;

}  // namespace

const TqvJournalEngineClass* qvGetJournalEngineClass() noexcept
{
  if (!gJournalClassSet.load(std::memory_order_acquire))
    return TqvBaseJournalEngine::DefaultClass();
  return gJournalClass.load(std::memory_order_acquire);
}

void qvSetJournalEngineClass(const TqvJournalEngineClass* aClass) noexcept
{
  gJournalClass.store(aClass, std::memory_order_release);
  gJournalClassSet.store(true, std::memory_order_release);
}

TqvServerEngine::TqvServerEngine(platform::TComponent* aOwner) : TqvBaseServerEngine(aOwner)
{
  if (!platform::CreateGUID(fServerID))
    fServerID = {};
}

TqvServerEngine::~TqvServerEngine()
{
  // Stopping frees the sessions and folders; the buffer manager goes last.
  try {
    if (State() != qvsInactive)
      SetActive(false);
  } catch (...) {
    // A destructor raises nothing.
  }
  fBufferManager.reset();
}

const platform::TExceptionClass& TqvServerEngine::GetServerExceptionClass() const
{
  return EqvServerEngineException::ClassInfo;
}

void TqvServerEngine::GetServerID(platform::TGUID& aID)
{
  aID = fServerID;
}

void TqvServerEngine::ReadServerName(std::u16string& aName)
{
  aName = fServerName;
}

TqvErrorCode TqvServerEngine::SessionOpenEx(TqvAbstractSession*& aSession, std::u16string_view, std::u16string_view,
                                            std::u16string_view, uint32_t, int32_t)
{
  aSession = nullptr;
  return qvErrNotSupported;
}

void TqvServerEngine::CheckChangeable(bool aChanged)
{
  if (aChanged)
    CheckInactive();
}

void TqvServerEngine::SetMaxRAM(int32_t aValue)
{
  CheckChangeable(aValue != fMaxRAM);
  fMaxRAM = aValue;
}

void TqvServerEngine::SetTempStoreSize(int32_t aValue)
{
  CheckChangeable(aValue != fTempStoreSize);
  fTempStoreSize = aValue;
}

void TqvServerEngine::SetTempStorePath(std::u16string_view aValue)
{
  CheckChangeable(aValue != fTempStorePath);
  fTempStorePath = aValue;
}

void TqvServerEngine::SetServerName(std::u16string_view aValue)
{
  CheckInactive();
  fServerName = aValue;
}

void TqvServerEngine::SetOptions(TqvServerEngineOptions aValue)
{
  CheckInactive();
  fOptions = aValue;
}

void TqvServerEngine::SetTableExtension(std::u16string_view aValue)
{
  if (aValue == fTableExtension)
    return;
  CheckInactive();
  CheckError(qvCheckIdentifier(aValue, qvErrInvalidFileExtn, false, true));
  fTableExtension = aValue;
}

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

void TqvServerEngine::GetStatisticNames(platform::TStringList& aList)
{
  TqvBaseServerEngine::GetStatisticNames(aList);
  aList.Add(u"Folders");
  aList.Add(u"Tables");
  if (fBufferManager)
    fBufferManager->GetStatNames(aList);
}

void TqvServerEngine::GetStatisticValues(platform::TStringList& aList)
{
  TqvBaseServerEngine::GetStatisticValues(aList);
  aList.Add(qvFormatThousands(GetFolderCount()));
  aList.Add(qvFormatThousands(GetTableCount()));
  if (fBufferManager)
    fBufferManager->GetStatValues(aList);
}

void TqvServerEngine::DoActivate()
{
  std::u16string path = platform::Trim(fTempStorePath);
  if (path.empty()) {
    std::error_code error;
    path = platform::Utf8ToUtf16(std::filesystem::temp_directory_path(error).string());
  }
  int32_t ram = fMaxRAM;
  if (ram <= 0) {
    platform::TMemoryStatusEx status;
    platform::GlobalMemoryStatusEx(status);
    ram = int32_t(std::min<uint64_t>(status.ullTotalPhys >> 21, INT32_MAX));
  }
  int32_t temp = fTempStoreSize;
  if (temp < 0) {
    temp = 0;
    struct statvfs volume{};
    if (statvfs(platform::Utf16ToUtf8(path).c_str(), &volume) == 0) {
      const int64_t available = int64_t(volume.f_bavail) * int64_t(volume.f_frsize);
      temp = int32_t(std::min<int64_t>(int64_t(ram) * 10, available / kThreeMegabytes));
    }
  }
  std::unique_ptr<TqvBufferManager, platform::TFreeObject> manager(platform::Create<TqvBufferManager>(path));
  manager->SetMaxRam(ram);
  manager->SetTempStoreSize(temp);
  fBufferManager = std::move(manager);
  TqvBaseServerEngine::DoActivate();
}

void TqvServerEngine::DoDeactivate()
{
  TqvBaseServerEngine::DoDeactivate();
  fBufferManager.reset();
}

void TqvServerEngine::DoStop()
{
  TqvBaseServerEngine::DoStop();
  TqvPadlockGuard guard(fFolderPadlock);
  // Each folder leaves the list as it is freed.
  while (!fFolders.empty())
    std::prev(fFolders.end())->second->Free();
}

}  // namespace quill
