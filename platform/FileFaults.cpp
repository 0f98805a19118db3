/*
 * Counts file operations, decides which of them must fail, and logs how to undo the unsynced ones.
 * An operation is first put to Begin; the Note methods, Unlink and Rename then record the old
 * state, and the two sync notes drop what has become durable. PowerLoss plays the remaining log
 * backwards and disarms. All of the log, the counters and the plans are process-wide and guarded
 * by one mutex, which is not recursive.
 */
#include "platform/FileFaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quill::platform {

// Relaxed access is enough: the functions that touch the log look at the flag again under gMutex,
// and the mutex orders the data.
std::atomic<bool> TFileFaults::gArmed{false};
std::atomic<uint64_t> TFileFaults::gArms{0};

namespace {

struct TPlan {
  int64_t Nth = 0;  // 0: none
  int32_t Error = 0;
  bool Persistent = false;
};

// One change of a file's content or size, with what undoes it.
struct TUndoStep {
  // Selects the fields that count: Size when true, Position and Bytes when false.
  bool RestoresSize;
  int64_t Position;    // bytes: where they were
  std::string Bytes;   // bytes: what was there
  int64_t Size;        // size: the size before
};

// The unsynced changes of one file (by device and inode) and a descriptor
// of the hook's own on which they are undone.
struct TWriteNote {
  // Runs across all files, so that the latest write can be found among them; the first one is 1,
  // which leaves 0 for "none".
  uint64_t Sequence;
  int64_t Position;
  int64_t Count;
};

struct TFileUndo {
  // Stays -1 when the file cannot be reopened; PowerLoss then passes over the file. While open, it
  // keeps the inode alive, so its number cannot pass to another file and mix up the map key.
  int Handle = -1;
  std::vector<TUndoStep> Steps;
  // The writes since the last sync, for a torn write.
  std::vector<TWriteNote> Writes;
};

enum class TEntryChange : uint8_t { ecCreated, ecDeleted, ecRenamed };

// A directory entry change that is not yet synced in every folder it
// touched.
struct TEntryUndo {
  TEntryChange Change;
  std::string Path;     // created, deleted or renamed-to name
  std::string OldPath;  // renamed-from name
  std::string Backup;   // hidden link of the deleted or replaced file; empty when none
  // Shrinks as folders are synced; the entry is dropped when none is left.
  std::vector<std::string> Folders;
};

using TFaultFileKey = std::pair<dev_t, ino_t>;

// Guards everything declared below it. The last two counters are not reset by ResetLocked, so
// backup names stay distinct over several armings.
std::mutex gMutex;
int64_t gCounts[kFileOpKindCount] = {};
int64_t gTotal = 0;
TPlan gPlans[kFileOpKindCount];
int64_t gCrashAt = 0;
bool gCrashed = false;
std::map<TFaultFileKey, TFileUndo> gFiles;
std::vector<TEntryUndo> gEntries;
uint64_t gBackupCounter = 0;
uint64_t gWriteSequence = 0;

// Keeps the trailing slash: "a/b.txt" gives "a/", and a bare "b.txt" gives "./". NoteFolderSynced
// compares these strings as text, so a folder must be spelled the same way there.
std::string FaultFolderOf(std::string_view aPath)
{
  size_t pos = aPath.rfind('/');
  return pos == std::string_view::npos ? std::string("./") : std::string(aPath.substr(0, pos + 1));
}

// The name lies in the file's own folder because a hard link cannot cross file systems.
std::string NewBackupName(std::string_view aPath)
{
  return FaultFolderOf(aPath) + ".quill-undo-" + std::to_string(::getpid()) + "-" + std::to_string(++gBackupCounter);
}

// Makes aBackup a second name of aPath's file; empty when there is no file
// or the link is impossible.
// rename that refuses an existing target (EEXIST). A file system without
// the flag gets a hard link and the removal of the old name instead.
int RenameNoReplace(const char* aOldPath, const char* aNewPath)
{
  if (::renameat2(AT_FDCWD, aOldPath, AT_FDCWD, aNewPath, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  // link fails with EEXIST when the target exists, which keeps the promise not to replace.
  if (::link(aOldPath, aNewPath) != 0)
    return -1;
  // If the old name cannot be removed, the new one is taken back, so a failed rename does not
  // leave the file under both names. errno is saved because the second unlink may change it.
  if (::unlink(aOldPath) != 0) {
    int error = errno;
    ::unlink(aNewPath);
    errno = error;
    return -1;
  }
  return 0;
}

// Gives the file a second hard link, so its inode and content outlive the removal or replacement
// of the first name without any copying. Answers an empty string when the file is absent or the
// link fails.
std::string LinkBackup(std::string_view aPath)
{
  std::string path(aPath);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return {};
  std::string backup = NewBackupName(aPath);
  return ::link(path.c_str(), backup.c_str()) == 0 ? backup : std::string();
}

// Finds or creates the log of the file behind aHandle. The key is the inode, so several
// descriptors of one file share a log. The pointer stays valid while other files are added, since
// std::map does not move its elements.
TFileUndo* UndoFor(int aHandle)
{
  struct stat st;
  if (::fstat(aHandle, &st) != 0)
    return nullptr;
  TFileUndo& undo = gFiles[{st.st_dev, st.st_ino}];
  if (undo.Handle < 0) {
    // A description of our own: it holds no share locks, and it can write
    // even when the caller's descriptor cannot.
    std::string self = "/proc/self/fd/" + std::to_string(aHandle);
    undo.Handle = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
  }
  return &undo;
}

int64_t SizeOf(int aHandle)
{
  struct stat st;
  return ::fstat(aHandle, &st) == 0 ? st.st_size : -1;
}

// Answers fewer than aCount bytes when the file ends or a read fails; the string is cut to what
// was really read.
std::string ReadRange(int aHandle, int64_t aPosition, int64_t aCount)
{
  std::string bytes(static_cast<size_t>(aCount), '\0');
  int64_t done = 0;
  while (done < aCount) {
    ssize_t n = ::pread(aHandle, bytes.data() + done, static_cast<size_t>(aCount - done), aPosition + done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += n;
  }
  bytes.resize(static_cast<size_t>(done));
  return bytes;
}

void WriteRange(int aHandle, int64_t aPosition, const std::string& aBytes)
{
  size_t done = 0;
  while (done < aBytes.size()) {
    ssize_t n = ::pwrite(aHandle, aBytes.data() + done, aBytes.size() - done, aPosition + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

// The caller must hold gMutex. aDeleteBackups is false only after a power loss, when the entries
// have been dealt with already.
void ResetLocked(bool aDeleteBackups)
{
  for (auto& [key, undo] : gFiles)
    if (undo.Handle >= 0)
      ::close(undo.Handle);
  gFiles.clear();
  if (aDeleteBackups)
    for (const TEntryUndo& entry : gEntries)
      if (!entry.Backup.empty())
        ::unlink(entry.Backup.c_str());
  gEntries.clear();
  std::fill(std::begin(gCounts), std::end(gCounts), 0);
  gTotal = 0;
  std::fill(std::begin(gPlans), std::end(gPlans), TPlan{});
  gCrashAt = 0;
  gCrashed = false;
}

}  // namespace

void TFileFaults::Arm()
{
  // Arming again while armed starts over: counts, plans and log are cleared before the flag is
  // set.
  std::lock_guard<std::mutex> guard(gMutex);
  ResetLocked(true);
  gArms.fetch_add(1, std::memory_order_relaxed);
  gArmed.store(true, std::memory_order_relaxed);
}

void TFileFaults::Disarm()
{
  std::lock_guard<std::mutex> guard(gMutex);
  gArmed.store(false, std::memory_order_relaxed);
  ResetLocked(true);
}

void TFileFaults::FailOperation(TFileOpKind aKind, int64_t aNth, int32_t aError, bool aPersistent)
{
  // Arm takes gMutex itself, so it has to run before the guard below; the other way round would
  // deadlock.
  if (!Armed())
    Arm();
  std::lock_guard<std::mutex> guard(gMutex);
  // Replaces an earlier plan for the same kind. aNth counts from arming, not from this call, and 0
  // cancels the plan.
  gPlans[static_cast<int>(aKind)] = TPlan{aNth, aError, aPersistent};
}

void TFileFaults::CrashAtOperation(int64_t aIndex)
{
  if (!Armed())
    Arm();
  std::lock_guard<std::mutex> guard(gMutex);
  // If aIndex has been passed already, the next operation crashes; 0 plans no crash.
  gCrashAt = aIndex;
}

bool TFileFaults::Crashed()
{
  std::lock_guard<std::mutex> guard(gMutex);
  return gCrashed;
}

int64_t TFileFaults::OperationCount(TFileOpKind aKind)
{
  std::lock_guard<std::mutex> guard(gMutex);
  return gCounts[static_cast<int>(aKind)];
}

int64_t TFileFaults::OperationCount()
{
  std::lock_guard<std::mutex> guard(gMutex);
  return gTotal;
}

int32_t TFileFaults::Begin(TFileOpKind aKind)
{
  std::lock_guard<std::mutex> guard(gMutex);
  // Checked again under the lock, as another thread may have disarmed the hook since the caller
  // looked.
  if (!Armed())
    return 0;
  int kind = static_cast<int>(aKind);
  int64_t count = ++gCounts[kind];
  ++gTotal;
  // Takes precedence over the plans. With gCrashAt 3, operations 1 and 2 go on, the third sets
  // gCrashed, and it and all later ones get EIO.
  if (gCrashed || (gCrashAt > 0 && gTotal >= gCrashAt)) {
    gCrashed = true;
    return EIO;
  }
  const TPlan& plan = gPlans[kind];
  // With Nth 2, only the second operation fails; if persistent, the third and later ones fail too.
  if (plan.Nth > 0 && (count == plan.Nth || (plan.Persistent && count > plan.Nth)))
    return plan.Error;
  return 0;
}

// Has to run before the write, because it reads the bytes about to be replaced from the file
// itself.
void TFileFaults::NoteWrite(int aHandle, int64_t aPosition, int64_t aCount)
{
  std::lock_guard<std::mutex> guard(gMutex);
  if (!Armed())
    return;
  TFileUndo* undo = UndoFor(aHandle);
  int64_t size = SizeOf(aHandle);
  if (!undo || size < 0)
    return;
  if (aPosition + aCount > size)
    undo->Steps.push_back({true, 0, {}, size});
  // Only the part under the old end has bytes to save. Writing 20 bytes at 90 into a file of 100
  // logs size 100 and the 10 bytes from 90 on; a pure append logs just the size.
  if (aPosition < size)
    undo->Steps.push_back(
        {false, aPosition, ReadRange(aHandle, aPosition, std::min(aCount, size - aPosition)), 0});
  undo->Writes.push_back({++gWriteSequence, aPosition, aCount});
}

void TFileFaults::NoteResize(int aHandle, int64_t aNewSize)
{
  std::lock_guard<std::mutex> guard(gMutex);
  if (!Armed())
    return;
  TFileUndo* undo = UndoFor(aHandle);
  int64_t size = SizeOf(aHandle);
  if (!undo || size < 0 || size == aNewSize)
    return;
  // Cutting 100 bytes to 60 logs the 40 lost bytes first, then size 100. Played backwards, the
  // file grows again before its tail is written back.
  if (aNewSize < size)
    undo->Steps.push_back({false, aNewSize, ReadRange(aHandle, aNewSize, size - aNewSize), 0});
  undo->Steps.push_back({true, 0, {}, size});
}

void TFileFaults::NoteSynced(int aHandle)
{
  std::lock_guard<std::mutex> guard(gMutex);
  struct stat st;
  if (!Armed() || ::fstat(aHandle, &st) != 0)
    return;
  auto it = gFiles.find({st.st_dev, st.st_ino});
  if (it != gFiles.end()) {
    // The entry and its descriptor stay for later writes to the same file.
    it->second.Steps.clear();
    it->second.Writes.clear();
  }
}

void TFileFaults::NoteCreated(std::string_view aPath)
{
  std::lock_guard<std::mutex> guard(gMutex);
  if (Armed())
    gEntries.push_back({TEntryChange::ecCreated, std::string(aPath), {}, {}, {FaultFolderOf(aPath)}});
}

void TFileFaults::NoteFolderSynced(std::string_view aFolder)
{
  std::lock_guard<std::mutex> guard(gMutex);
  if (!Armed())
    return;
  // Runs backwards so that erasing an entry does not shift those still to be visited. A rename
  // between two folders leaves the log only after both have been synced.
  for (size_t i = gEntries.size(); i-- > 0;) {
    TEntryUndo& entry = gEntries[i];
    std::erase(entry.Folders, std::string(aFolder));
    if (entry.Folders.empty()) {
      if (!entry.Backup.empty())
        ::unlink(entry.Backup.c_str());
      gEntries.erase(gEntries.begin() + static_cast<ptrdiff_t>(i));
    }
  }
}

int TFileFaults::Unlink(std::string_view aPath)
{
  std::lock_guard<std::mutex> guard(gMutex);
  std::string path(aPath);
  // Must come before the unlink: afterwards there is no name left to link from.
  std::string backup = Armed() ? LinkBackup(aPath) : std::string();
  if (::unlink(path.c_str()) != 0) {
    int error = errno;
    if (!backup.empty())
      ::unlink(backup.c_str());
    errno = error;
    return -1;
  }
  if (Armed())
    gEntries.push_back({TEntryChange::ecDeleted, path, {}, backup, {FaultFolderOf(aPath)}});
  return 0;
}

int TFileFaults::Rename(std::string_view aOldPath, std::string_view aNewPath, bool aNoReplace)
{
  std::lock_guard<std::mutex> guard(gMutex);
  std::string oldPath(aOldPath), newPath(aNewPath);
  // With aNoReplace a successful rename has replaced nothing, so there is nothing to back up.
  std::string backup = Armed() && !aNoReplace ? LinkBackup(aNewPath) : std::string();
  int result = aNoReplace ? RenameNoReplace(oldPath.c_str(), newPath.c_str()) : ::rename(oldPath.c_str(), newPath.c_str());
  if (result != 0) {
    int error = errno;
    if (!backup.empty())
      ::unlink(backup.c_str());
    errno = error;
    return -1;
  }
  if (Armed()) {
    std::vector<std::string> folders{FaultFolderOf(aNewPath)};
    if (FaultFolderOf(aOldPath) != folders.front())
      folders.push_back(FaultFolderOf(aOldPath));
    gEntries.push_back({TEntryChange::ecRenamed, newPath, oldPath, backup, std::move(folders)});
  }
  return 0;
}

// Works in three stages: read the bytes that are to survive, undo every logged step, then write
// the survivors back. Reading them later would give the restored old content.
void TFileFaults::PowerLoss(int64_t aTornBytes, bool aLatestFirst)
{
  std::lock_guard<std::mutex> guard(gMutex);
  if (!Armed())
    return;
  // The latest unsynced write (and with aLatestFirst the one before it),
  // and the bytes they hold now.
  TFileUndo* torn = nullptr;
  TWriteNote tornWrite{0, 0, 0};
  std::string tornBytes;
  TFileUndo* kept = nullptr;
  TWriteNote keptWrite{0, 0, 0};
  std::string keptBytes;
  if (aTornBytes > 0) {
    // A file's writes are logged in sequence order, so its last note is its latest and comparing
    // those is enough.
    for (auto& [key, undo] : gFiles)
      if (undo.Handle >= 0 && !undo.Writes.empty() && undo.Writes.back().Sequence > tornWrite.Sequence) {
        torn = &undo;
        tornWrite = undo.Writes.back();
      }
    if (aLatestFirst && torn) {
      kept = torn;
      keptWrite = tornWrite;
      keptBytes = ReadRange(kept->Handle, keptWrite.Position, keptWrite.Count);
      torn = nullptr;
      tornWrite = TWriteNote{0, 0, 0};
      // Looks at every note, not just the last of each file, since the write before the kept one
      // may be in the same file.
      for (auto& [key, undo] : gFiles)
        if (undo.Handle >= 0)
          for (const TWriteNote& note : undo.Writes)
            if (note.Sequence < keptWrite.Sequence && note.Sequence > tornWrite.Sequence) {
              torn = &undo;
              tornWrite = note;
            }
    }
    if (torn)
      tornBytes = ReadRange(torn->Handle, tornWrite.Position, std::min(aTornBytes, tornWrite.Count));
  }
  for (auto& [key, undo] : gFiles) {
    if (undo.Handle < 0)
      continue;
    // Newest first, or overlapping writes would end wrong: if "A" became "B" and then "C", the
    // steps hold "A" and "B", and only the reverse order ends with "A".
    for (size_t i = undo.Steps.size(); i-- > 0;) {
      const TUndoStep& step = undo.Steps[i];
      if (step.RestoresSize) {
        int result = ::ftruncate(undo.Handle, step.Size);
        (void)result;
      } else {
        WriteRange(undo.Handle, step.Position, step.Bytes);
      }
    }
  }
  if (torn) {
    WriteRange(torn->Handle, tornWrite.Position, tornBytes);
    // Out of order, the file's new size may reach the disk before the
    // bytes: the rest of the torn write reads as zeros.
    const int64_t end = tornWrite.Position + tornWrite.Count;
    // A write of 50 bytes at 100, torn after 10, leaves the file at 110; extending it to 150 fills
    // the rest with zeros. A file already that long is left alone.
    if (kept && SizeOf(torn->Handle) < end) {
      int result = ::ftruncate(torn->Handle, end);
      (void)result;
    }
  }
  // Written last, so the kept write wins where the two overlap.
  if (kept)
    WriteRange(kept->Handle, keptWrite.Position, keptBytes);
  if (aLatestFirst) {
    // The folders' changes reached the disk before the data as well.
    gArmed.store(false, std::memory_order_relaxed);
    ResetLocked(true);
    return;
  }
  // Newest first again: for a file created as "a" and renamed to "b", "b" must become "a" before
  // "a" can be removed.
  for (size_t i = gEntries.size(); i-- > 0;) {
    const TEntryUndo& entry = gEntries[i];
    switch (entry.Change) {
      case TEntryChange::ecCreated:
        ::unlink(entry.Path.c_str());
        break;
      case TEntryChange::ecDeleted:
        if (!entry.Backup.empty())
          ::rename(entry.Backup.c_str(), entry.Path.c_str());
        break;
      // The file moves back to its old name first; only then is the new name free for the file it
      // had replaced.
      case TEntryChange::ecRenamed:
        ::rename(entry.Path.c_str(), entry.OldPath.c_str());
        if (!entry.Backup.empty())
          ::rename(entry.Backup.c_str(), entry.Path.c_str());
        break;
    }
  }
  // The backups are back in place: nothing is left to delete.
  gEntries.clear();
  gArmed.store(false, std::memory_order_relaxed);
  ResetLocked(false);
}

}  // namespace quill::platform
