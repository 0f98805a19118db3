/*
 * Keeps the process-wide state behind the journal engines: the classes by name with a default, the
 * folders barred from commits until recovered, and the log for recoveries. A failure marks a
 * folder, each commit asks about it, and a successful recovery clears it. The folder set is
 * guarded by a mutex with an atomic count beside it for the common case of no marks; the class
 * registry has no lock, so registering must not overlap with lookups.
 */
#include "engine/storage/qvsrJournalEngineBase.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/storage/qvsrBaseFile.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseJournalEngine, TqvPersistent, TqvJournalEngineClass, nullptr,
                        &TqvBaseJournalEngine::Recover)

namespace {

std::unique_ptr<platform::TStringList> gClasses;
const TqvJournalEngineClass* gDefaultClass = nullptr;

// The folders waiting for recovery, and their count (read without the lock:
// every commit asks, and mostly none is marked).
std::mutex gRecoveryMutex;
std::set<std::u16string> gRecoveryFolders;
std::atomic<size_t> gRecoveryCount{0};
std::atomic<TqvBaseLog*> gRecoveryLog{nullptr};

// Gives one spelling per folder, so that "data" and "data/" share a key. A relative name is
// resolved at the time of the call.
std::u16string FolderKey(std::u16string_view aFolder)
{
  return platform::ResolveFileNameCase(platform::IncludeTrailingPathDelimiter(platform::ExpandFileName(aFolder)));
}

}  // namespace

void TqvBaseJournalEngine::DropSpare(TqvSpareJournal& aSpare) noexcept
{
  TqvBaseFile* file = aSpare.File;
  // Cleared first, so that a repeated call finds no file whatever fails below.
  aSpare.File = nullptr;
  if (!file)
    return;
  // Deleted while still open, like a finished journal (not when its name
  // is no longer known to be its own: an empty name).
  try {
    if (!aSpare.Name.empty())
      platform::DeleteFile(aSpare.Name);
  } catch (...) {
    // No memory for the name: the next recovery drops the file.
  }
  // A try block of its own, so that the file is closed even when the deletion raised.
  try {
    file->Free();
  } catch (...) {
    // Freeing closes the descriptor; a failure there is not reported.
  }
}

void TqvBaseJournalEngine::MarkFolderForRecovery(std::u16string_view aFolder)
{
  std::u16string key = FolderKey(aFolder);
  std::lock_guard<std::mutex> guard(gRecoveryMutex);
  gRecoveryFolders.insert(std::move(key));
  // Taken from the set's size rather than counted up: marking a folder twice leaves 1, and a
  // single FolderRecovered brings it to 0.
  gRecoveryCount.store(gRecoveryFolders.size(), std::memory_order_release);
}

bool TqvBaseJournalEngine::FolderNeedsRecovery(std::u16string_view aFolder)
{
  // With no marks this skips resolving the path and taking the lock. A count above 0 only says
  // that some folder is marked, so the set decides.
  if (gRecoveryCount.load(std::memory_order_acquire) == 0)
    return false;
  std::u16string key = FolderKey(aFolder);
  std::lock_guard<std::mutex> guard(gRecoveryMutex);
  return gRecoveryFolders.count(key) != 0;
}

void TqvBaseJournalEngine::FolderRecovered(std::u16string_view aFolder)
{
  std::u16string key = FolderKey(aFolder);
  std::lock_guard<std::mutex> guard(gRecoveryMutex);
  gRecoveryFolders.erase(key);
  gRecoveryCount.store(gRecoveryFolders.size(), std::memory_order_release);
}

void TqvBaseJournalEngine::SetRecoveryLog(TqvBaseLog* aLog) noexcept
{
  gRecoveryLog.store(aLog, std::memory_order_release);
}

TqvBaseLog* TqvBaseJournalEngine::RecoveryLog() noexcept
{
  return gRecoveryLog.load(std::memory_order_acquire);
}

// Descendants put their own function into the class record, through which a recovery is reached.
void TqvBaseJournalEngine::Recover(std::u16string_view)
{
  platform::AssertionFailure();
}

void TqvBaseJournalEngine::RegisterClass(const TqvJournalEngineClass& aClass)
{
  if (!gClasses) {
    gClasses = std::make_unique<platform::TStringList>();
    gClasses->SetSorted(true);
    // A second class of the same name raises instead of hiding the first.
    gClasses->SetDuplicates(platform::TDuplicates::dupError);
  }
  gClasses->AddObject(aClass.ClassName(), const_cast<TqvJournalEngineClass*>(&aClass));
}

void TqvBaseJournalEngine::UnregisterClass(const TqvJournalEngineClass& aClass)
{
  if (!gClasses)
    return;
  // Found by the record's address, not its name, so another record of the same name is left alone.
  int index = gClasses->IndexOfObject(&aClass);
  if (index >= 0)
    gClasses->Delete(index);
  if (gClasses->Count() == 0)
    gClasses.reset();
  // Keeps DefaultClass from answering a class that is no longer registered.
  if (gDefaultClass == &aClass)
    gDefaultClass = nullptr;
}

const TqvJournalEngineClass* TqvBaseJournalEngine::FindClass(std::u16string_view aClassName)
{
  if (!gClasses)
    return nullptr;
  int index = gClasses->IndexOf(aClassName);
  return index < 0 ? nullptr : static_cast<const TqvJournalEngineClass*>(gClasses->GetObject(index));
}

const TqvJournalEngineClass* TqvBaseJournalEngine::DefaultClass() noexcept
{
  return gDefaultClass;
}

void TqvBaseJournalEngine::SetDefaultClass(const TqvJournalEngineClass* aClass) noexcept
{
  gDefaultClass = aClass;
}

}  // namespace quill
