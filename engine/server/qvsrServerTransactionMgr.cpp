#include "engine/server/qvsrServerTransactionMgr.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <vector>

#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// Set once a class was chosen; until then the registered default serves.
std::atomic<bool> gJournalClassSet{false};
std::atomic<const TqvJournalEngineClass*> gJournalClass{nullptr};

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

QV_IMPLEMENT_CLASS(TqvServerTransactionMgr, TqvBaseTransactionMgr)

namespace {

// A table file written more than this after the counter file (in packed
// DOS date-time units) makes the counter untrusted.
constexpr int64_t kTrustWindow = 1000;

// The extension of the folder's journals (without the dot).
constexpr char16_t kJournalExtension[] = u"q$2";

int64_t LoadInt64(const uint8_t* aData) noexcept
{
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | aData[i];
  return int64_t(value);
}

void StoreInt64(uint8_t* aData, int64_t aValue) noexcept
{
  for (int i = 0; i < 8; ++i)
    aData[i] = uint8_t(uint64_t(aValue) >> (8 * i));
}

// Size and modification time of a file found in any letter case.
bool StatFile(std::u16string_view aName, int64_t& aSize, int64_t& aTime)
{
  struct stat info{};
  if (::stat(platform::Utf16ToUtf8(platform::ResolveFileNameCase(aName)).c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode))
    return false;
  aSize = int64_t(info.st_size);
  aTime = int64_t(info.st_mtim.tv_sec);
  return true;
}

}  // namespace

uint32_t qvPackDosDateTime(int64_t aUnixSeconds)
{
  const time_t seconds = time_t(aUnixSeconds);
  struct tm local{};
  if (!localtime_r(&seconds, &local) || local.tm_year < 80)
    return (1u << 21) | (1u << 16);
  const uint32_t date = uint32_t(local.tm_year - 80) << 9 | uint32_t(local.tm_mon + 1) << 5 | uint32_t(local.tm_mday);
  const uint32_t time = uint32_t(local.tm_hour) << 11 | uint32_t(local.tm_min) << 5 | uint32_t(local.tm_sec / 2);
  return date << 16 | time;
}

TqvServerTransactionMgr::TqvServerTransactionMgr(TqvServerFolder* aFolder, TqvBufferManager* aBufferManager)
    : TqvBaseTransactionMgr(aBufferManager), fFolder(aFolder)
{
  LoadCounter();
}

TqvServerTransactionMgr::~TqvServerTransactionMgr()
{
  SaveCounter(true);
}

std::u16string TqvServerTransactionMgr::CounterFileName() const
{
  return JoinPath(fFolder->GetPath(), qvTransCounterFileName);
}

std::u16string TqvServerTransactionMgr::JournalName(int32_t aNumber) const
{
  return JoinPath(fFolder->GetPath(), JoinFileExt(platform::UIntToStr(uint32_t(aNumber)), kJournalExtension));
}

TqvJournalEnginePtr TqvServerTransactionMgr::CreateJournal(int32_t aNumber)
{
  if (fFolder->IsInMemory() || fFolder->IsReadOnly())
    return nullptr;
  const TqvJournalEngineClass* cls = qvGetJournalEngineClass();
  if (!cls || !cls->Create)
    return nullptr;
  return TqvJournalEnginePtr(cls->Create(JournalName(aNumber)));
}

int64_t TqvServerTransactionMgr::RecomputeCounter(bool* aReadFailed) const
{
  int64_t highest = 0;
  if (fFolder->IsInMemory())
    return 1;
  std::vector<std::u16string> names;
  const std::u16string& path = fFolder->GetPath();
  if (!platform::ListFiles(path, names))
    return 1;
  const std::u16string extension = u"." + fFolder->GetEngine()->GetTableExtension();
  for (const std::u16string& name : names) {
    if (name.size() <= extension.size() ||
        !platform::SameText(std::u16string_view(name).substr(name.size() - extension.size()), extension))
      continue;
    // A file that cannot be opened or is too short counts as 0.
    const int handle = platform::FileOpen(JoinPath(path, name), platform::TFileAccess::faRead,
                                          platform::TFileShare::fsReadWrite, false);
    if (handle < 0)
      continue;
    uint8_t data[8] = {};
    const int64_t read = platform::FileReadAt(handle, data, 8, 8);
    if (read == 8)
      highest = std::max(highest, LoadInt64(data));
    else if (read < 0 && aReadFailed)
      *aReadFailed = true;
    platform::FileClose(handle);
  }
  return highest + 1;
}

bool TqvServerTransactionMgr::IsCounterTrusted() const
{
  if (fFolder->IsInMemory())
    return false;
  int64_t size = 0;
  int64_t time = 0;
  if (!StatFile(CounterFileName(), size, time) || size != 8)
    return false;
  const int64_t counterStamp = qvPackDosDateTime(time);
  std::vector<std::u16string> names;
  const std::u16string& path = fFolder->GetPath();
  if (!platform::ListFiles(path, names))
    return true;
  const std::u16string extension = u"." + fFolder->GetEngine()->GetTableExtension();
  for (const std::u16string& name : names) {
    if (name.size() <= extension.size() ||
        !platform::SameText(std::u16string_view(name).substr(name.size() - extension.size()), extension))
      continue;
    int64_t tableSize = 0;
    int64_t tableTime = 0;
    if (StatFile(JoinPath(path, name), tableSize, tableTime) &&
        int64_t(qvPackDosDateTime(tableTime)) > counterStamp + kTrustWindow)
      return false;
  }
  return true;
}

void TqvServerTransactionMgr::LoadCounter()
{
  int64_t value = 1;
  if (!fFolder->IsInMemory()) {
    fCounterFile.reset(TqvBaseFile::CreateFileInfo(false, CounterFileName(), nullptr));
    TqvBaseFile* file = fCounterFile.get();
    bool obtained = false;
    if (!fFolder->IsReadOnly()) {
      if (IsCounterTrusted()) {
        try {
          file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
          uint8_t data[8] = {};
          try {
            file->ReadExactAt(8, data, 0);
            value = LoadInt64(data);
          } catch (...) {
            // The trusted 8-byte file did not read: the value it holds may
            // be above every table's.
            fCounterReadFailed = true;
            value = RecomputeCounter();
          }
          obtained = true;
        } catch (...) {
          // Created afresh below.
        }
      }
      if (!obtained) {
        try {
          if (file->IsOpen())
            file->Close();
          file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
          value = RecomputeCounter();
          obtained = true;
        } catch (...) {
          // The folder cannot be written.
        }
      }
      if (!obtained)
        fFolder->SetReadOnly();
    }
    if (fFolder->IsReadOnly()) {
      bool read = false;
      if (platform::FileExists(CounterFileName())) {
        try {
          if (file->IsOpen())
            file->Close();
          file->Open(TqvFileMode::fmRead, TqvFileShare::fsReadWrite, false, false);
          if (IsCounterTrusted()) {
            uint8_t data[8] = {};
            file->ReadExactAt(8, data, 0);
            value = LoadInt64(data);
            read = true;
          }
        } catch (...) {
          // Recomputed below.
        }
      }
      if (!read)
        value = RecomputeCounter();
    }
  }
  fLoadedCounter = value;
  // Whatever the counter file says, no LSN of a table header is handed out
  // again: a counter written before a crash may be older than the tables.
  if (!fFolder->IsInMemory()) {
    bool readFailed = false;
    value = std::max(value, RecomputeCounter(&readFailed));
    // A header that did not read may hold a higher LSN than any seen: the
    // folder is not written, so the counter never falls below it.
    if (readFailed || fCounterReadFailed)
      fFolder->SetReadOnly();
  }
  GetBufferManager()->RaiseLastLSN(value);
  SaveCounter(false);
}

void TqvServerTransactionMgr::SaveCounter(bool aClose) noexcept
{
  TqvBaseFile* file = fCounterFile.get();
  if (file) {
    try {
      if (file->IsOpen()) {
        if (!fFolder->IsReadOnly() && !fFolder->IsInMemory()) {
          uint8_t data[8] = {};
          StoreInt64(data, GetBufferManager()->NextLSN());
          file->WriteExactAt(8, data, 0);
        }
        if (aClose)
          file->Close();
      }
    } catch (...) {
      // The counter is recomputed from the tables when it cannot be read.
    }
  }
  if (aClose)
    fCounterFile.reset();
}

}  // namespace quill
