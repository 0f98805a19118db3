// The journal engines of the engine's first journal format and the recovery
// of a folder's journals. A journal holds images of the blocks a commit
// changes, written and made durable before any table file is touched, so
// that a crash during the table writes can be undone (before images) or
// finished (after images) when the folder is next opened.
//
// Engines and modes (the mode is stored in every journal):
//   Tqv1xJournalEngine          0  before image, then after image per block
//   Tqv1xCommitJournalEngine    1  after image only (recovery redoes)
//   Tqv1xRollbackJournalEngine  2  before image only (recovery undoes); the
//                                  default class
// A journal of mode 0 is redone when it is recovered through a class of
// mode 0 or 1 and undone through the rollback class.
//
// Journal file, one per committing transaction, named by the server: the
// folder, a decimal number and the extension "q$2". Integers little-endian.
//   header, 12 bytes at offset 0:
//     0  4  signature "QVJH"
//     4  4  completed flag: 0 while written, -1 once complete (any value
//           other than 0 counts as complete)
//     8  4  mode of the writing class (0, 1, 2)
//   then records, each a 268-byte record header and one block image:
//     0  4  signature "QVJR"
//     4  4  block number
//     8  1  block size index of the table file (0..4)
//     9  1  image kind: 255 before image, 0 after image
//    10  2  zero
//    12 256 full name of the table file: a length byte and at most 255
//           bytes in the system ANSI code page, zero-filled
//   268  block size  the image exactly as the table file stores it
//
// Commit protocol (the buffer manager drives it):
//   1. BeginJournal: the journal is created under its working name (the
//      journal's name followed by "~", which the recovery never replays)
//      and its header (completed 0) written. Nothing is synced yet: until
//      the journal is complete no table block is written, so a journal lost
//      in a crash loses nothing.
//   2. JournalBlock for every changed block of every file on disk, in the
//      order the transaction first changed them. The records are gathered
//      and written in runs of up to 1 MB (the last run by MarkCompleted),
//      so that a small commit writes its records with one call.
//   3. MarkCompleted: the header is rewritten with the completed flag -1
//      and the journal synced, then it is renamed to its name and the folder
//      synced. The journal thus appears under a name the recovery reads
//      only whole: its records and flag are on the disk before the rename,
//      and the rename before any table block is written. From here on a
//      crash is recovered from the journal.
//   4. The changed table blocks are written and each file synced
//      (FlushBlocks with write-through).
//   5. Finish: the header is rewritten with the completed flag 0 and the
//      journal synced; only now is the commit done. The journal is then
//      deleted without a sync of its folder: one that comes back after a
//      crash is incomplete, and the recovery drops it unread.
// A commit that fails before it wrote any table block calls Finish as well
// (the table files are unchanged, so the journal is not needed) and then
// frees the engine. A commit that fails after table writes started frees
// the engine without Finish: a journal that may be complete is kept for
// recovery. Whenever Finish fails, or a kept journal exists, the folder's
// tables must not be written again before Recover has succeeded.
//
// Freeing the engine closes the journal; it deletes a journal that was
// begun but never renamed to its name, keeps one that may be complete and
// not finished, and touches no file when BeginJournal was never called.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/qvsrJournalEngineBase.h"

namespace quill {

class TqvBaseFile;
class Tqv1xJournalEngine;

QV_DECLARE_EXCEPTION(Eqv1xJournalEngineException, EqvBaseJournalEngineException)

inline constexpr int32_t qvJournalHeaderSize = 12;
inline constexpr int32_t qvJournalRecordHeaderSize = 268;
inline constexpr uint8_t qvJournalBeforeImage = 255;
inline constexpr uint8_t qvJournalAfterImage = 0;
// The extension of journal files.
inline constexpr char16_t qvJournalExtension[] = u".q$2";

// Class record of the first-format engines: adds the mode and the replay of
// one journal file.
struct Tqv1xJournalEngineClass : TqvJournalEngineClass {
  int32_t (*GetMode)();
  // Replays the records of aJournal from its current position (just after
  // the header): with aRedo the after images, else the before images. Every
  // table file it wrote is synced before it returns.
  void (*ReplayFile)(TqvBaseFile& aJournal, bool aRedo);
};

class Tqv1xJournalEngine : public TqvBaseJournalEngine {
  QV_CLASS_META(Tqv1xJournalEngine, Tqv1xJournalEngineClass)
 public:
  explicit Tqv1xJournalEngine(std::u16string_view aFileName);
  ~Tqv1xJournalEngine() override;
  static TqvBaseJournalEngine* Create(std::u16string_view aFileName);

  static int32_t GetMode() { return 0; }

  // Recovers every journal of folder aFolder (see RecoverFolder); the
  // class record of class C holds C's instance, so that a journal of mode 0
  // follows C's mode.
  template <class C>
  static void RecoverAs(std::u16string_view aFolder)
  {
    RecoverFolder(C::ClassInfo, aFolder);
  }
  // Recovery of a folder by the class aClass:
  // - 10018 when the folder does not exist;
  // - every file "*.q$2" of the folder is opened exclusively; one that
  //   another process holds open (a commit in progress there) is left
  //   alone;
  // - a file that is no journal of this engine (shorter than a header,
  //   without the signature "QVJH", or a bare header of an unknown mode)
  //   is left as it is and holds up nothing: no table file was written for
  //   it. Each is told to the recovery log (RecoveryLog) with 9992, and
  //   together they are the thread's pending error (9992) when the
  //   recovery returns;
  // - a journal whose completed flag is 0 was never complete, or its
  //   commit was done (Finish cleared the flag), and is deleted;
  // - complete journals are replayed: the undone ones newest first, then
  //   the redone ones oldest first, by their number. After each, the tables
  //   it wrote are synced, the journal is deleted and the folder synced;
  // - a journal under its working name ("*.q$2~", see the commit protocol)
  //   that no running commit holds open is deleted unread: no table file
  //   was written for it (a failed deletion is one of the failures below,
  //   but holds up no replay);
  // - a journal that cannot be read (short record 9217, bad record 8962,
  //   unknown mode with records, ...) stays in the folder; a replay that
  //   fails stops the replays after it (they must follow it), which stay
  //   too, and a journal whose header cannot be read holds up every replay
  //   (its place in the order is unknown). When any journal failed,
  //   15509 "Recovery failed." is raised at the end, naming the first
  //   failure: the folder's tables must not be written until a recovery
  //   succeeds. An abort request ends the recovery at once.
  // A recovery that raises marks the folder as needing recovery (the buffer
  // manager refuses commits to its tables); one that succeeds clears the
  // mark (TqvBaseJournalEngine::MarkFolderForRecovery).
  static void RecoverFolder(const Tqv1xJournalEngineClass& aClass, std::u16string_view aFolder);
  // A record with a bad signature, block size index or image kind is
  // refused with 8962, a record cut short with 9217; the table files are
  // opened exclusively.
  static void ReplayFile(TqvBaseFile& aJournal, bool aRedo);

  void BeginJournal() override;
  void JournalBlock(IqvJournalBlock& aBlock) override;
  void MarkCompleted() override;
  // Clears the completed flag of a journal under its name and syncs it,
  // then deletes it; deletes one under its working name and syncs its
  // folder (see the commit protocol). Nothing when no journal was begun or
  // it is finished. Raises when a write, the delete or a sync fails, and
  // again on every later call.
  void Finish() override;
  // The engines of this unit write over a spare file of the journal's
  // folder: under its working name, cut to the journal's length before the
  // sync of MarkCompleted, and renamed to the journal's name.
  void TakeSpare(TqvSpareJournal& aSpare) override;
  // A complete journal whose tables are written is renamed back to its
  // working name and its folder synced: from then on the recovery drops it
  // unread, as it drops one whose completed flag was cleared. Otherwise,
  // or when the rename fails, Finish.
  void FinishToSpare(TqvSpareJournal& aSpare) override;

  // A journal of the rollback mode is undone by the recovery of the class
  // the server writes it with.
  bool RecoveryUndoes() const override;
  // Reads the journal's records back from its file (still open after a
  // failed Finish): 8962 for a bad record, as the recovery refuses it.
  void ReadBeforeImages(const TqvStoredImageProc& aImage) override;

  // Writes the 12 header bytes.
  virtual void WriteHeader(bool aCompleted);
  // The 12 header bytes into aDest.
  void PutHeader(uint8_t* aDest, bool aCompleted) const;
  // Appends one record; nothing for the before image of a block without
  // committed version (one the transaction appended). A table file name
  // that does not fit the record (more than 255 bytes in the system code
  // page, or characters the code page lacks) is refused with 9218.
  virtual void WriteBlockRecord(IqvJournalBlock& aBlock, bool aBeforeImage, int32_t aBlockSizeIndex);

  // The mode of this engine's class.
  int32_t Mode() const;
  TqvBaseFile* JournalFile() const noexcept { return fFile; }

 private:
  enum class TState : uint8_t {
    jsNone,       // not begun
    jsWriting,    // begun, under the working name
    jsCompleted,  // renamed to its name: complete on the disk, or soon
    jsDeleted,    // Finish deleted the journal, its folder not yet synced
    jsFinished,   // gone for good, or its completed flag cleared on the disk
  };
  void FreeFile() noexcept;
  // The name the journal is written under until it is complete.
  std::u16string WorkingName() const;
  // The journal's name on the disk now: the working name until the rename.
  std::u16string CurrentName() const;
  // Writes the records gathered since the last run at their place.
  void WritePending();
  // Room for aCount more bytes behind the gathered records; the bytes are
  // not cleared (every byte of a record is set when it is gathered).
  uint8_t* ReservePending(size_t aCount);

  TqvBaseFile* fFile = nullptr;
  TState fState = TState::jsNone;
  int64_t fEnd = 0;
  std::exception_ptr fFinishError;
  // Records gathered and not yet written (the first fPendingSize bytes of
  // fPending); they belong at fPendingAt.
  std::unique_ptr<uint8_t[]> fPending;
  size_t fPendingSize = 0;
  size_t fPendingCapacity = 0;
  int64_t fPendingAt = 0;
  // A spare file taken for the journal: its name and length (empty: none
  // taken, the journal's file is created under its working name).
  std::u16string fSpareName;
  int64_t fSpareSize = 0;
  // The table file name of the last record and its stored form.
  std::u16string fStoredFor;
  std::string fStoredName;
};

class Tqv1xCommitJournalEngine : public Tqv1xJournalEngine {
  QV_CLASS_META(Tqv1xCommitJournalEngine, Tqv1xJournalEngineClass)
 public:
  using Tqv1xJournalEngine::Tqv1xJournalEngine;
  static TqvBaseJournalEngine* Create(std::u16string_view aFileName);
  static int32_t GetMode() { return 1; }
};

class Tqv1xRollbackJournalEngine : public Tqv1xJournalEngine {
  QV_CLASS_META(Tqv1xRollbackJournalEngine, Tqv1xJournalEngineClass)
 public:
  using Tqv1xJournalEngine::Tqv1xJournalEngine;
  static TqvBaseJournalEngine* Create(std::u16string_view aFileName);
  static int32_t GetMode() { return 2; }
};

// Unit start and end: registers the three classes by name and makes the
// rollback engine the default class unless one is set; the end unregisters
// them (which clears the default when it is one of them).
void qvseJournalEngine1xInitialize();
void qvseJournalEngine1xFinalize();

}  // namespace quill
