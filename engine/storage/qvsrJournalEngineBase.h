// The root of the journal engines: what a committing transaction hands to
// its journal engine, and the registry by which the server's setting names
// an engine class. A journal engine belongs to one transaction; the buffer
// manager drives it at the outermost commit (begin, one call per changed
// block of a file on disk, mark completed), finishes it after the changed
// files are written and synced, which deletes the journal file, and frees
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllException.h"

namespace quill {

class TqvBaseJournalEngine;
class TqvBaseFile;

// The file of a finished journal, kept open under a working name (which the
// recovery never replays) so that the next commit of its folder writes its
// journal over it instead of creating and freeing a file.
struct TqvSpareJournal {
  TqvBaseFile* File = nullptr;
  // Its name on the disk and its length.
  std::u16string Name;
  int64_t Size = 0;
};

QV_DECLARE_EXCEPTION(EqvBaseJournalEngineException, EqvBaseException)

// One changed block as the journal sees it. The buffer manager implements it
// over its cache entry and the committing transaction.
class IqvJournalBlock {
 public:
  // Full name of the table file.
  virtual std::u16string FileName() const = 0;
  virtual uint32_t BlockNumber() const = 0;
  // Block size index of the table file (0..4).
  virtual int32_t BlockSizeIndex() const = 0;
  // False for a block the transaction appended: it has no committed version.
  virtual bool HasCommittedVersion() const = 0;
  // Copies the image exactly as the table file stores it (block 0 plain,
  // other blocks of an encrypted file encrypted for their position) into
  // aBuffer, which holds one block: the committed version (aBeforeImage) or
  // the transaction's version.
  virtual void ReadStoredImage(bool aBeforeImage, uint8_t* aBuffer) = 0;

 protected:
  ~IqvJournalBlock() = default;
};

// Class record of the journal engines: the virtual constructor and the
// recovery of a folder (a class procedure).
struct TqvJournalEngineClass : platform::TClass {
  TqvBaseJournalEngine* (*Create)(std::u16string_view aFileName);
  void (*Recover)(std::u16string_view aFolder);
};

class TqvBaseJournalEngine : public TqvPersistent {
  QV_CLASS_META(TqvBaseJournalEngine, TqvJournalEngineClass)
 public:
  explicit TqvBaseJournalEngine(std::u16string_view aFileName) : fFileName(aFileName) {}

  const std::u16string& FileName() const noexcept { return fFileName; }

  // Brings a folder's journals back into its tables (the base has none to
  // recover: an assertion failure).
  static void Recover(std::u16string_view aFolder);

  virtual void BeginJournal() = 0;
  virtual void JournalBlock(IqvJournalBlock& aBlock) = 0;
  virtual void MarkCompleted() = 0;
  // Removes the journal for good once the table files no longer need it:
  // after the changed files are written and synced, or when the commit
  // failed before it wrote any table block. Raises when the removal may not
  // be on the disk; the folder then needs recovery before its tables are
  // written again.
  virtual void Finish() = 0;
  // Before BeginJournal: takes aSpare's file (leaving aSpare empty) when
  // the engine writes its journals over one and the file lies in the
  // journal's folder. The base takes none.
  virtual void TakeSpare(TqvSpareJournal& aSpare) { (void)aSpare; }
  // Finish that may leave the journal's file in aSpare (empty before) for
  // a later commit: renamed to a working name, the rename synced. Raises as
  // Finish does. The base finishes as ever.
  virtual void FinishToSpare(TqvSpareJournal& aSpare) { (void)aSpare; Finish(); }
  // A complete journal whose commit failed while its table files were
  // written: whether the folder's recovery will write the journal's before
  // images back (undo the commit). The base cannot tell and answers false.
  virtual bool RecoveryUndoes() const { return false; }
  // Calls aImage for every before image of the journal, in the journal's
  // order: the table file's full name, the block number and the image
  // exactly as the file stores it (aSize bytes, one block). Raises when the
  // journal cannot be read back. The base holds no images.
  using TqvStoredImageProc =
      std::function<void(std::u16string_view aFileName, uint32_t aBlockNumber, const uint8_t* aImage, int32_t aSize)>;
  virtual void ReadBeforeImages(const TqvStoredImageProc& aImage) { (void)aImage; }
  // Deletes a spare's file (unless its name is empty) and closes it;
  // failures are ignored (a working journal left behind is dropped by the
  // next recovery).
  static void DropSpare(TqvSpareJournal& aSpare) noexcept;

  // Folders whose tables take no commit until a recovery of the folder has
  // succeeded in this process: a commit there failed while its journal may
  // be complete, the removal of a journal may not be on the disk, or a
  // recovery of the folder failed. The buffer manager refuses commits to
  // files of a marked folder, also to file objects opened after the
  // failure; a successful Recover of the folder clears the mark. Folders
  // are compared by their full path as spelled on the disk.
  static void MarkFolderForRecovery(std::u16string_view aFolder);
  static bool FolderNeedsRecovery(std::u16string_view aFolder);
  static void FolderRecovered(std::u16string_view aFolder);

  // The log that a recovery tells of the files it leaves alone because
  // they are named like journals but are none (nullptr: none). Whoever sets
  // a log clears it again before the log is freed.
  static void SetRecoveryLog(TqvBaseLog* aLog) noexcept;
  static TqvBaseLog* RecoveryLog() noexcept;

  // Journal engine classes by class name (the server engine's setting).
  static void RegisterClass(const TqvJournalEngineClass& aClass);
  static void UnregisterClass(const TqvJournalEngineClass& aClass);
  static const TqvJournalEngineClass* FindClass(std::u16string_view aClassName);
  // The class the server uses when its setting names none.
  static const TqvJournalEngineClass* DefaultClass() noexcept;
  static void SetDefaultClass(const TqvJournalEngineClass* aClass) noexcept;

 private:
  std::u16string fFileName;
};

}  // namespace quill
