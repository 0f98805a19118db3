// Fault injection for the file layer: a process-wide hook through which
// every disk operation of platform/Files.h passes, so that tests can make
// the operating system fail and can simulate a crash with power loss.
//
// Operations are counted by kind while the hook is armed:
//   Read        FileReadAt
//   Write       FileWriteAt
//   Sync        FileSync
//   Resize      FileAllocate, FileTruncate, and FileOpen with create on an
//               existing file (which cuts it to length 0)
//   Entry       directory entries: FileOpen creating a new file, DeleteFile,
//               RenameFile
//   FolderSync  SyncFolder
// Opening an existing file and closing a descriptor are not counted and
// never fail by injection.
//
// Armed, the hook can
// - fail the Nth operation of a kind (counted from 1 since arming) with a
//   chosen errno, once or from then on; the failed operation changes nothing;
// - simulate a crash at operation index N (counted from 1 over all kinds):
//   that operation and every later one changes nothing and fails with EIO;
// - simulate power loss: every write, growth and truncation made while armed
//   since the last successful FileSync of its file is undone (the hook keeps
//   the bytes each write replaced and the size before each change), and
//   every file creation, deletion and rename made while armed since the last
//   SyncFolder of its folder is reverted. A deleted or replaced file is kept as a hidden hard
//   link (".quill-undo-<pid>-<n>") in its folder until its folder is synced,
//   the power loss restores it, or the hook is disarmed. A power loss can
//   also tear the latest unsynced write: its first bytes (a sector, say
//   512) stay on the disk with what they hold at that moment, the file
//   grown as far as they need, while everything else is undone. Or the
//   disk wrote out of order: the latest unsynced write survives whole and
//   the one before it is torn so, its file keeping the size it grew to,
//   and the folders keep every entry change.
// Disarmed, the hook costs one relaxed atomic load per operation.
//
// Tests use it single-mindedly: arm, run, check. Arming while files are
// being written by other threads is allowed; each operation is recorded
// whole under the hook's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quill::platform {

enum class TFileOpKind : uint8_t { fokRead, fokWrite, fokSync, fokResize, fokEntry, fokFolderSync };
inline constexpr int kFileOpKindCount = 6;

class TFileFaults {
 public:
  // Arms the hook: counts from zero, no faults planned, an empty undo log.
  static void Arm();
  // Forgets counts, plans and the undo log (the disk stays as it is; hidden
  // links are deleted).
  static void Disarm();
  static bool Armed() noexcept { return gArmed.load(std::memory_order_relaxed); }
  // How often the hook has been armed since the process started: a reader
  // that learned a file's size while it was unarmed knows that a power loss
  // may have cut the file since, once this has moved.
  static uint64_t ArmCount() noexcept { return gArms.load(std::memory_order_relaxed); }

  // Fails the aNth operation of aKind with aError, and with aPersistent
  // every later one of the kind too. Arms the hook when it is not armed.
  static void FailOperation(TFileOpKind aKind, int64_t aNth, int32_t aError, bool aPersistent = false);
  // From the aIndex-th operation on, nothing reaches the disk. Arms the hook
  // when it is not armed.
  static void CrashAtOperation(int64_t aIndex);
  static bool Crashed();
  // Undoes what had not reached the disk for good (see above), then
  // disarms. With aTornBytes the first aTornBytes bytes of the latest
  // unsynced write survive (a torn write). Does nothing when the hook is
  // not armed.
  // With aLatestFirst the disk wrote the latest unsynced write first: it
  // survives whole, the unsynced write before it (in any file) keeps its
  // first aTornBytes bytes and, where it grew its file, the new size (its
  // other new bytes read as zeros), every file creation, deletion and rename
  // stays, and everything else is undone.
  static void PowerLoss(int64_t aTornBytes = 0, bool aLatestFirst = false);

  static int64_t OperationCount(TFileOpKind aKind);
  static int64_t OperationCount();

  // --- Used by platform/Files.cpp only -----------------------------------
  // Counts an operation; answers the errno it must fail with, or 0.
  static int32_t Begin(TFileOpKind aKind);
  // Record what an operation that is about to run changes. aHandle is a
  // descriptor of the file (any access).
  static void NoteWrite(int aHandle, int64_t aPosition, int64_t aCount);
  static void NoteResize(int aHandle, int64_t aNewSize);
  static void NoteSynced(int aHandle);
  static void NoteCreated(std::string_view aPath);
  static void NoteFolderSynced(std::string_view aFolder);
  // Deletes or renames like unlink/rename, keeping what the undo needs;
  // with aNoReplace the rename fails (EEXIST) rather than replace a file.
  static int Unlink(std::string_view aPath);
  static int Rename(std::string_view aOldPath, std::string_view aNewPath, bool aNoReplace = false);

 private:
  static std::atomic<bool> gArmed;
  static std::atomic<uint64_t> gArms;
};

}  // namespace quill::platform
