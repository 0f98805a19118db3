#include "engine/storage/qvseJournalEngine1x.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "platform/CodePages.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace quill {

// The class records of the three engines: the base's virtual constructor and
// recovery, then the mode and the replay.
#define QV_IMPLEMENT_1X_JOURNAL_CLASS(Name, Parent)                                                   \
  constinit const Tqv1xJournalEngineClass Name::ClassInfo{                                            \
      {{#Name, &Parent::ClassInfo}, &Name::Create, &Tqv1xJournalEngine::RecoverAs<Name>}, &Name::GetMode, \
      &Name::ReplayFile};

QV_IMPLEMENT_1X_JOURNAL_CLASS(Tqv1xJournalEngine, TqvBaseJournalEngine)
QV_IMPLEMENT_1X_JOURNAL_CLASS(Tqv1xCommitJournalEngine, Tqv1xJournalEngine)
QV_IMPLEMENT_1X_JOURNAL_CLASS(Tqv1xRollbackJournalEngine, Tqv1xJournalEngine)

namespace {

constexpr char16_t kReadExactError[] = u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]";
constexpr char16_t kNotJournalError[] = u"\"%s\" is not a QuillDB formatted file, or its file header is corrupt";
constexpr char16_t kBadRecordError[] = u"Corrupt journal record in file [%s, offset %d]";
constexpr char16_t kBadModeError[] = u"Unknown journal mode in file [%s, mode %d]";
constexpr char16_t kFlushError[] = u"INTERNAL: Error when flushing file [%s, error %d, %s]";
constexpr char16_t kDeleteError[] = u"INTERNAL: Error when deleting file [%s, error %d, %s]";
constexpr char16_t kRenameError[] = u"INTERNAL: Error when renaming file [%s, error %d, %s]";
constexpr char16_t kEndOfFileError[] = u"INTERNAL: Error when setting end-of-file [%s, error %d, %s]";
// Appended to a journal's name while it is written (see the commit protocol).
constexpr char16_t kWorkingSuffix[] = u"~";
constexpr char16_t kNameError[] =
    u"The full name of file \"%s\" does not fit in a journal record (at most 255 characters of the system code page)";

constexpr uint32_t kHeaderSignature = qvSignature("QVJH");
constexpr uint32_t kRecordSignature = qvSignature("QVJR");
constexpr int32_t kNameOffset = 12;
constexpr int32_t kJournalMaxNameLength = 255;
// Records are written in runs of at most this many bytes (a record of the
// largest block size is written alone when it is larger).
constexpr size_t kPendingLimit = size_t(1) << 20;
// The first room for gathered records: the records of a small commit
// without growing.
constexpr size_t kPendingFirst = size_t(64) << 10;

void PutUInt32(uint8_t* aDest, uint32_t aValue)
{
  for (int i = 0; i < 4; ++i)
    aDest[i] = uint8_t(aValue >> (8 * i));
}

uint32_t GetUInt32(const uint8_t* aSource)
{
  return uint32_t(aSource[0]) | uint32_t(aSource[1]) << 8 | uint32_t(aSource[2]) << 16 |
         uint32_t(aSource[3]) << 24;
}

[[noreturn]] void RaiseOSFailure(TqvErrorCode aCode, std::u16string_view aFormat, std::u16string_view aName,
                                 int32_t aError)
{
  throw Eqv1xJournalEngineException(aCode, aFormat, {aName, aError, platform::SysErrorMessage(aError)});
}

// Syncs a folder's entries; a failure raises 9218 naming the folder.
void SyncFolderOf(std::u16string_view aFolder)
{
  if (!platform::SyncFolder(aFolder))
    RaiseOSFailure(qvErrWriteErr, kFlushError, aFolder, errno);
}

void DeleteJournalFile(std::u16string_view aName)
{
  if (!platform::DeleteFile(aName))
    RaiseOSFailure(qvErrFileDelete, kDeleteError, aName, errno);
}

// Frees file objects when it goes out of scope.
class TFileList {
 public:
  TFileList() = default;
  TFileList(const TFileList&) = delete;
  TFileList& operator=(const TFileList&) = delete;
  ~TFileList()
  {
    for (TqvBaseFile* file : fFiles)
      Release(file);
  }
  // Takes aFile over, also when it cannot be listed (then it is freed).
  TqvBaseFile* Add(TqvBaseFile* aFile)
  {
    try {
      fFiles.push_back(aFile);
    } catch (...) {
      Release(aFile);
      throw;
    }
    return aFile;
  }
  // Frees one file of the list now.
  void Remove(TqvBaseFile* aFile)
  {
    auto it = std::find(fFiles.begin(), fFiles.end(), aFile);
    if (it != fFiles.end()) {
      fFiles.erase(it);
      Release(aFile);
    }
  }
  static void Release(TqvBaseFile* aFile) noexcept
  {
    try {
      aFile->Free();
    } catch (...) {
      // Freeing closes the descriptor; a failure there is not reported.
    }
  }

 private:
  std::vector<TqvBaseFile*> fFiles;
};

// The table file a journal record names: the stored name, or, when no file
// of that name exists, the file of the same name in the journal's folder
// (a folder moved together with its journals).
std::u16string ResolveTableName(const TqvBaseFile& aJournal, std::u16string_view aStoredName)
{
  if (platform::FileExists(aStoredName))
    return std::u16string(aStoredName);
  std::u16string moved = aJournal.GetDirectory() + platform::ExtractFileName(aStoredName);
  return platform::FileExists(moved) ? moved : std::u16string(aStoredName);
}

// The text of an exception for the failure report.
std::u16string MessageOf(const std::exception& aError)
{
  if (const auto* e = dynamic_cast<const EqvBaseException*>(&aError))
    return e->GetErrorMessage();
  if (const auto* e = dynamic_cast<const platform::Exception*>(&aError))
    return e->Message();
  return platform::Utf8ToUtf16(aError.what());
}

bool HasJournalExtension(std::u16string_view aName)
{
  constexpr std::u16string_view ext = qvJournalExtension;
  if (aName.size() <= ext.size())
    return false;
  std::u16string_view tail = aName.substr(aName.size() - ext.size());
  for (size_t i = 0; i < ext.size(); ++i) {
    char16_t c = tail[i];
    if (c >= u'A' && c <= u'Z')
      c = char16_t(c - u'A' + u'a');
    if (c != ext[i])
      return false;
  }
  return true;
}

// A journal under its working name: a commit's journal before it was
// complete.
bool HasWorkingSuffix(std::u16string_view aName)
{
  constexpr std::u16string_view suffix = kWorkingSuffix;
  return aName.size() > suffix.size() && aName.substr(aName.size() - suffix.size()) == suffix &&
         HasJournalExtension(aName.substr(0, aName.size() - suffix.size()));
}

// Deletes a journal left under its working name unless a running commit
// holds it open. No table file was written for it, so its content does not
// matter and its deletion needs no sync: one that comes back is deleted
// again. A failure is reported like any other of the recovery.
void DropWorkingJournal(const std::u16string& aName)
{
  TFileList files;
  TqvBaseFile* file = files.Add(TqvBaseFile::CreateFileInfo(false, aName, nullptr));
  try {
    file->Open(TqvFileMode::fmRead, TqvFileShare::fsNone, false, false);
  } catch (const EqvBaseException&) {
    auto* held = platform::As<TqvBaseWin32File>(file);
    if (held && held->GetLastOpenError() == EBUSY)
      return;
    throw;
  }
  files.Remove(file);
  DeleteJournalFile(aName);
}

// A journal found by the recovery, open for reading.
struct TFoundJournal {
  std::u16string Name;
  TqvBaseFile* File;
  // The number in the name; journals without one order after all others,
  // by name.
  bool Numbered = false;
  uint64_t Number = 0;
  bool Complete = false;
  bool Redo = false;
};

void ParseNumber(TFoundJournal& aJournal, std::u16string_view aFileName)
{
  std::u16string_view base = aFileName.substr(0, aFileName.size() - std::u16string_view(qvJournalExtension).size());
  if (base.empty() || base.size() > 19)
    return;
  uint64_t number = 0;
  for (char16_t c : base) {
    if (c < u'0' || c > u'9')
      return;
    number = number * 10 + uint64_t(c - u'0');
  }
  aJournal.Numbered = true;
  aJournal.Number = number;
}

bool OlderThan(const TFoundJournal& a, const TFoundJournal& b)
{
  if (a.Numbered != b.Numbered)
    return a.Numbered;
  if (a.Numbered && a.Number != b.Number)
    return a.Number < b.Number;
  return a.Name < b.Name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing

Tqv1xJournalEngine::Tqv1xJournalEngine(std::u16string_view aFileName) : TqvBaseJournalEngine(aFileName) {}

Tqv1xJournalEngine::~Tqv1xJournalEngine()
{
  if (!fFile)
    return;
  // A journal still under its working name is not needed by anyone, nor is
  // a spare taken and not begun. One that may be complete stays for the
  // recovery unless Finish removed it.
  if (fState == TState::jsWriting || fState == TState::jsNone) {
    try {
      platform::DeleteFile(CurrentName());
    } catch (...) {
      // No memory for the name: the journal stays, and the recovery drops
      // it (it has its working name).
    }
  }
  FreeFile();
}

TqvBaseJournalEngine* Tqv1xJournalEngine::Create(std::u16string_view aFileName)
{
  return platform::Create<Tqv1xJournalEngine>(aFileName);
}

TqvBaseJournalEngine* Tqv1xCommitJournalEngine::Create(std::u16string_view aFileName)
{
  return platform::Create<Tqv1xCommitJournalEngine>(aFileName);
}

TqvBaseJournalEngine* Tqv1xRollbackJournalEngine::Create(std::u16string_view aFileName)
{
  return platform::Create<Tqv1xRollbackJournalEngine>(aFileName);
}

int32_t Tqv1xJournalEngine::Mode() const
{
  return static_cast<const Tqv1xJournalEngineClass&>(ClassType()).GetMode();
}

void Tqv1xJournalEngine::FreeFile() noexcept
{
  TqvBaseFile* file = fFile;
  fFile = nullptr;
  if (file)
    TFileList::Release(file);
}

std::u16string Tqv1xJournalEngine::WorkingName() const
{
  return FileName() + kWorkingSuffix;
}

std::u16string Tqv1xJournalEngine::CurrentName() const
{
  if (fState == TState::jsWriting || fState == TState::jsNone)
    return fSpareName.empty() ? WorkingName() : fSpareName;
  return FileName();
}

namespace {

// The folder part of a full file name, with its last delimiter.
std::u16string_view FolderOf(std::u16string_view aName)
{
  const size_t at = aName.find_last_of(u"/\\");
  return at == std::u16string_view::npos ? std::u16string_view() : aName.substr(0, at + 1);
}

bool WritesOverSpares(const platform::TClass* aClass)
{
  return aClass == &Tqv1xJournalEngine::ClassInfo || aClass == &Tqv1xCommitJournalEngine::ClassInfo ||
         aClass == &Tqv1xRollbackJournalEngine::ClassInfo;
}

}  // namespace

void Tqv1xJournalEngine::TakeSpare(TqvSpareJournal& aSpare)
{
  auto* own = platform::As<TqvBaseWin32File>(aSpare.File);
  if (fFile != nullptr || fState != TState::jsNone || !own || !WritesOverSpares(&ClassType()) ||
      FolderOf(aSpare.Name) != FolderOf(FileName()))
    return;
  // A folder deleted and made again under its name no longer holds the
  // spare: it goes without touching the name.
  if (!platform::FileHasName(own->GetHandle(), aSpare.Name)) {
    aSpare.Name.clear();
    TqvBaseJournalEngine::DropSpare(aSpare);
    return;
  }
  fSpareName = std::move(aSpare.Name);
  fSpareSize = aSpare.Size;
  fFile = aSpare.File;
  aSpare.File = nullptr;
}

void Tqv1xJournalEngine::FinishToSpare(TqvSpareJournal& aSpare)
{
  if (fFinishError || fState != TState::jsCompleted || aSpare.File || !WritesOverSpares(&ClassType()) ||
      !platform::As<TqvBaseWin32File>(fFile)) {
    Finish();
    return;
  }
  std::u16string working;
  try {
    working = WorkingName();
  } catch (...) {
    Finish();
    return;
  }
  // The file keeps its records and completed flag: only its name decides
  // that the recovery drops it. A rename that fails leaves the complete
  // journal for the recovery, as a failed Finish does.
  if (!platform::RenameFileExact(FileName(), working)) {
    try {
      RaiseOSFailure(qvErrWriteErr, kRenameError, FileName(), errno);
    } catch (...) {
      fFinishError = std::current_exception();
      throw;
    }
  }
  fSpareName = std::move(working);
  fState = TState::jsWriting;
  try {
    SyncFolderOf(fFile->GetDirectory());
  } catch (...) {
    // The journal may still be complete on the disk under its name.
    fFinishError = std::current_exception();
    throw;
  }
  aSpare.File = fFile;
  aSpare.Name = std::move(fSpareName);
  aSpare.Size = fEnd;
  fFile = nullptr;
  fSpareName.clear();
  fState = TState::jsFinished;
}

void Tqv1xJournalEngine::BeginJournal()
{
  platform::Assert(fState == TState::jsNone && (fFile == nullptr || !fSpareName.empty()));
  if (!fFile) {
    TqvBaseFile* file = TqvBaseFile::CreateFileInfo(false, WorkingName(), nullptr);
    // The name is the engine's own: the recovery took every journal of the
    // folder, in whatever letter case, before the first commit, and every
    // commit has a number of its own.
    if (auto* own = platform::As<TqvBaseWin32File>(file))
      own->SetOwnName();
    try {
      // The engine syncs the journal itself at the points the protocol
      // needs, so the records are not synced one by one.
      file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    } catch (...) {
      TFileList::Release(file);
      throw;
    }
    fFile = file;
  }
  fState = TState::jsWriting;
  fEnd = qvJournalHeaderSize;
  // The engines of this unit write the header with the first records:
  // nobody reads a journal under its working name, so it needs no write
  // of its own. A derived class's WriteHeader is called as ever.
  const platform::TClass* own = &ClassType();
  if (own == &Tqv1xJournalEngine::ClassInfo || own == &Tqv1xCommitJournalEngine::ClassInfo ||
      own == &Tqv1xRollbackJournalEngine::ClassInfo) {
    fPendingAt = 0;
    PutHeader(ReservePending(qvJournalHeaderSize), false);
    fPendingSize = qvJournalHeaderSize;
  } else {
    WriteHeader(false);
  }
}

void Tqv1xJournalEngine::JournalBlock(IqvJournalBlock& aBlock)
{
  platform::Assert(fFile != nullptr && fState == TState::jsWriting);
  int32_t mode = Mode();
  int32_t sizeIndex = aBlock.BlockSizeIndex();
  if (mode != 1)
    WriteBlockRecord(aBlock, true, sizeIndex);
  if (mode != 2)
    WriteBlockRecord(aBlock, false, sizeIndex);
}

void Tqv1xJournalEngine::MarkCompleted()
{
  platform::Assert(fFile != nullptr && fState == TState::jsWriting);
  // Records and flag are on the disk before the rename that makes them
  // count, and the renamed entry before any table block is written. The
  // recovery reads no journal under its working name, so the flag needs no
  // sync of its own after the records'.
  if (fPendingAt == 0 && fPendingSize >= size_t(qvJournalHeaderSize)) {
    // Nothing written yet: the header, completed, leads the one write.
    PutHeader(fPending.get(), true);
    WritePending();
  } else {
    WritePending();
    WriteHeader(true);
  }
  // Records of the spare's last journal behind this one's would be
  // replayed with it: the file ends where this journal ends before the
  // sync.
  if (!fSpareName.empty() && fSpareSize > fEnd &&
      !platform::FileTruncate(platform::As<TqvBaseWin32File>(fFile)->GetHandle(), fEnd))
    RaiseOSFailure(qvErrWriteErr, kEndOfFileError, fSpareName, errno);
  fFile->FlushBlocks(true);
  const std::u16string working = CurrentName();
  if (!platform::RenameFileExact(working, FileName()))
    RaiseOSFailure(qvErrWriteErr, kRenameError, working, errno);
  fState = TState::jsCompleted;
  fSpareName.clear();
  SyncFolderOf(fFile->GetDirectory());
}

void Tqv1xJournalEngine::PutHeader(uint8_t* aDest, bool aCompleted) const
{
  PutUInt32(aDest, kHeaderSignature);
  PutUInt32(aDest + 4, aCompleted ? 0xFFFFFFFFu : 0u);
  PutUInt32(aDest + 8, uint32_t(Mode()));
}

void Tqv1xJournalEngine::WriteHeader(bool aCompleted)
{
  platform::Assert(fFile != nullptr);
  uint8_t header[qvJournalHeaderSize];
  PutHeader(header, aCompleted);
  fFile->WriteExactAt(qvJournalHeaderSize, header, 0);
}

void Tqv1xJournalEngine::WriteBlockRecord(IqvJournalBlock& aBlock, bool aBeforeImage, int32_t aBlockSizeIndex)
{
  platform::Assert(fFile != nullptr && fState == TState::jsWriting);
  if (aBeforeImage && !aBlock.HasCommittedVersion())
    return;
  platform::Assert(aBlockSizeIndex >= 0 && aBlockSizeIndex <= qvMaxBlockSizeIndex);
  // The name must come back unchanged at recovery: a name cut short or with
  // a replacement character would send the images to another file.
  // The blocks of a commit mostly come from one file: the name converted
  // for the last record is taken again.
  std::u16string name = aBlock.FileName();
  if (name != fStoredFor || fStoredName.empty()) {
    std::string stored;
    std::u16string back;
    bool lossy = false;
    if (!platform::WideToMultiByte(platform::CP_ACP, name, stored, &lossy) || lossy ||
        stored.size() > size_t(kJournalMaxNameLength) || !platform::MultiByteToWide(platform::CP_ACP, stored, back) ||
        back != name)
      throw Eqv1xJournalEngineException(qvErrWriteErr, kNameError, {name});
    fStoredName = std::move(stored);
    fStoredFor = std::move(name);
  }
  const std::string& stored = fStoredName;

  int32_t blockSize = BlockSize(aBlockSizeIndex);
  const size_t recordSize = size_t(qvJournalRecordHeaderSize + blockSize);
  if (fPendingSize != 0 && fPendingSize + recordSize > kPendingLimit)
    WritePending();
  if (fPendingSize == 0)
    fPendingAt = fEnd;
  uint8_t* record = ReservePending(recordSize);
  std::fill(record, record + qvJournalRecordHeaderSize, uint8_t(0));
  PutUInt32(record, kRecordSignature);
  PutUInt32(record + 4, aBlock.BlockNumber());
  record[8] = uint8_t(aBlockSizeIndex);
  record[9] = aBeforeImage ? qvJournalBeforeImage : qvJournalAfterImage;
  record[kNameOffset] = uint8_t(stored.size());
  std::memcpy(record + kNameOffset + 1, stored.data(), stored.size());
  // The image fills the rest of the record; the record counts once it is
  // complete.
  aBlock.ReadStoredImage(aBeforeImage, record + qvJournalRecordHeaderSize);
  fPendingSize += recordSize;
  fEnd += int64_t(recordSize);
}

uint8_t* Tqv1xJournalEngine::ReservePending(size_t aCount)
{
  const size_t needed = fPendingSize + aCount;
  if (needed > fPendingCapacity) {
    const size_t capacity = std::max({needed, 2 * fPendingCapacity, kPendingFirst});
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (fPendingSize != 0)
      std::memcpy(grown.get(), fPending.get(), fPendingSize);
    fPending = std::move(grown);
    fPendingCapacity = capacity;
  }
  return fPending.get() + fPendingSize;
}

void Tqv1xJournalEngine::WritePending()
{
  if (fPendingSize == 0)
    return;
  fFile->WriteExactAt(int32_t(fPendingSize), fPending.get(), fPendingAt);
  fPendingSize = 0;
}

void Tqv1xJournalEngine::Finish()
{
  if (fFinishError)
    std::rethrow_exception(fFinishError);
  if (fState == TState::jsNone || fState == TState::jsFinished)
    return;
  try {
    if (fState == TState::jsCompleted) {
      // The completed flag is cleared and synced: from then on the recovery
      // drops the journal unread, so its delete needs no sync of the folder
      // (a journal that comes back after a crash is dropped again). A sync
      // of the journal's data costs less than one of the folder's entries.
      // Deleted while still open, so that no other process's recovery can
      // take the journal in between.
      WriteHeader(false);
      fFile->FlushBlocks(true);
      DeleteJournalFile(FileName());
      fState = TState::jsFinished;
    } else {
      if (fState != TState::jsDeleted) {
        DeleteJournalFile(CurrentName());
        fState = TState::jsDeleted;
      }
      SyncFolderOf(fFile->GetDirectory());
      fState = TState::jsFinished;
    }
  } catch (...) {
    fFinishError = std::current_exception();
    throw;
  }
  FreeFile();
}

bool Tqv1xJournalEngine::RecoveryUndoes() const
{
  return Mode() == 2;
}

void Tqv1xJournalEngine::ReadBeforeImages(const TqvStoredImageProc& aImage)
{
  if (!fFile || fState == TState::jsNone)
    return;
  std::vector<uint8_t> image(size_t(BlockSize(qvMaxBlockSizeIndex)));
  uint8_t header[qvJournalRecordHeaderSize];
  std::string storedFor;
  std::u16string name;
  for (int64_t offset = qvJournalHeaderSize; offset < fEnd;) {
    fFile->ReadExactAt(qvJournalRecordHeaderSize, header, offset);
    const uint8_t sizeIndex = header[8];
    const uint8_t kind = header[9];
    if (GetUInt32(header) != kRecordSignature || sizeIndex > qvMaxBlockSizeIndex ||
        (kind != qvJournalBeforeImage && kind != qvJournalAfterImage))
      throw Eqv1xJournalEngineException(qvErrFileCorrupt, kBadRecordError, {fFile->GetName(), offset});
    const int32_t blockSize = BlockSize(sizeIndex);
    const int64_t at = offset + qvJournalRecordHeaderSize;
    offset = at + blockSize;
    if (kind != qvJournalBeforeImage)
      continue;
    fFile->ReadExactAt(blockSize, image.data(), at);
    std::string_view stored(reinterpret_cast<const char*>(header + kNameOffset + 1), header[kNameOffset]);
    if (stored != storedFor) {
      if (!platform::MultiByteToWide(platform::CP_ACP, stored, name))
        throw Eqv1xJournalEngineException(qvErrFileCorrupt, kBadRecordError,
                                          {fFile->GetName(), at - qvJournalRecordHeaderSize});
      storedFor = stored;
    }
    aImage(name, GetUInt32(header + 4), image.data(), blockSize);
  }
}

// ---------------------------------------------------------------------------
// Recovery

void Tqv1xJournalEngine::ReplayFile(TqvBaseFile& aJournal, bool aRedo)
{
  // The table files written, each opened once: by stored name, and by the
  // name found on the disk (two spellings of one file).
  struct TTarget {
    std::string StoredName;
    std::u16string DiskName;
    TqvBaseFile* File;
  };
  TFileList files;
  std::vector<TTarget> targets;
  auto targetFor = [&](std::string_view aStoredName, int64_t aOffset) -> TqvBaseFile& {
    for (const TTarget& target : targets)
      if (target.StoredName == aStoredName)
        return *target.File;
    std::u16string name;
    if (!platform::MultiByteToWide(platform::CP_ACP, aStoredName, name))
      throw Eqv1xJournalEngineException(qvErrFileCorrupt, kBadRecordError, {aJournal.GetName(), aOffset});
    name = ResolveTableName(aJournal, name);
    std::u16string diskName = platform::ResolveFileNameCase(name);
    TqvBaseFile* file = nullptr;
    for (const TTarget& target : targets)
      if (target.DiskName == diskName)
        file = target.File;
    if (!file) {
      file = files.Add(TqvBaseFile::CreateFileInfo(false, name, nullptr));
      file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
    }
    targets.push_back({std::string(aStoredName), diskName, file});
    return *file;
  };

  std::vector<uint8_t> image(size_t(BlockSize(qvMaxBlockSizeIndex)));
  uint8_t header[qvJournalRecordHeaderSize];
  int64_t offset = qvJournalHeaderSize;
  for (;;) {
    int32_t count = aJournal.Read(qvJournalRecordHeaderSize, header);
    if (count == 0)
      break;
    if (count != qvJournalRecordHeaderSize)
      throw Eqv1xJournalEngineException(qvErrReadErr, kReadExactError,
                                        {aJournal.GetName(), qvJournalRecordHeaderSize});
    uint8_t sizeIndex = header[8];
    uint8_t kind = header[9];
    if (GetUInt32(header) != kRecordSignature || sizeIndex > qvMaxBlockSizeIndex ||
        (kind != qvJournalBeforeImage && kind != qvJournalAfterImage))
      throw Eqv1xJournalEngineException(qvErrFileCorrupt, kBadRecordError, {aJournal.GetName(), offset});
    int32_t blockSize = BlockSize(sizeIndex);
    aJournal.ReadExact(blockSize, image.data());
    int64_t recordOffset = offset;
    offset += qvJournalRecordHeaderSize + blockSize;
    if ((kind == qvJournalAfterImage) != aRedo)
      continue;
    std::string_view storedName(reinterpret_cast<const char*>(header + kNameOffset + 1), header[kNameOffset]);
    TqvBaseFile& target = targetFor(storedName, recordOffset);
    target.WriteExactAt(blockSize, image.data(), int64_t(GetUInt32(header + 4)) << BlockShift(sizeIndex));
  }
  // The images are on the disk before the journal may go.
  for (const TTarget& target : targets) {
    if (!target.File->IsOpen())
      continue;
    target.File->FlushBlocks(true);
    target.File->Close();
  }
}

namespace {

// Files named like journals that are none: each is told to the recovery
// log, and all of them make the thread's pending error (9992), which a
// caller may read after the recovery returned.
void ReportForeignFiles(const std::vector<std::u16string>& aNames)
{
  if (aNames.empty())
    return;
  std::u16string text;
  TqvBaseLog* log = TqvBaseJournalEngine::RecoveryLog();
  for (const std::u16string& name : aNames) {
    std::u16string line = platform::Format(kNotJournalError, {name});
    try {
      if (log)
        log->LogEvent(line, qvErrCannotOpenFile, qvLogLevelDefault, qvLogCategoryDefault, 0, 0, qvLogMaskDefault);
    } catch (...) {
      // A log that fails does not make the recovery fail.
    }
    text += (text.empty() ? u"" : u"; ") + line;
  }
  EqvBaseException::StorePendingError(qvErrCannotOpenFile, text);
}

// The recovery of an existing folder (see RecoverFolder).
void RecoverJournals(const Tqv1xJournalEngineClass& aClass, const std::u16string& folder)
{
  std::vector<std::u16string> names;
  if (!platform::ListFiles(folder, names))
    RaiseOSFailure(qvErrDirBusy, u"INTERNAL: Error when listing folder [%s, error %d, %s]", folder, errno);

  int32_t failures = 0;
  std::u16string firstFailure;
  auto fail = [&](std::u16string_view aName, const std::exception& aError) {
    if (failures++ == 0)
      firstFailure = platform::Format(u"\"%s\": %s", {aName, MessageOf(aError)});
  };

  // A journal that could not be examined may have to be replayed before
  // others, so none is replayed then. A file without the signature is not
  // a journal this engine completed (the signature is on the disk before
  // any record), and does not hold up the others.
  bool holdReplays = false;
  std::vector<std::u16string> foreign;
  TFileList files;
  std::vector<TFoundJournal> journals;
  for (const std::u16string& fileName : names) {
    if (HasWorkingSuffix(fileName)) {
      // Left for the next recovery when this fails; it holds up nothing.
      try {
        DropWorkingJournal(folder + fileName);
      } catch (const platform::EAbort&) {
        throw;
      } catch (const std::exception& e) {
        fail(folder + fileName, e);
      }
      continue;
    }
    if (!HasJournalExtension(fileName))
      continue;
    TFoundJournal journal{folder + fileName, nullptr};
    ParseNumber(journal, fileName);
    try {
      journal.File = files.Add(TqvBaseFile::CreateFileInfo(false, journal.Name, nullptr));
      try {
        journal.File->Open(TqvFileMode::fmRead, TqvFileShare::fsNone, false, false);
      } catch (const EqvBaseException&) {
        // Held by a commit of another process, which deletes it when done.
        auto* file = platform::As<TqvBaseWin32File>(journal.File);
        if (file && file->GetLastOpenError() == EBUSY) {
          files.Remove(journal.File);
          continue;
        }
        throw;
      }
      uint8_t header[qvJournalHeaderSize] = {};
      int32_t count = journal.File->Read(qvJournalHeaderSize, header);
      // Not a journal of this engine: no header with the signature (a file
      // of the user's, or a journal whose creation was cut before its
      // header was written), or a header of a mode this engine never
      // writes with nothing behind it. No table file was written for it,
      // so it is left as it is and holds up nothing.
      const int32_t storedMode = int32_t(GetUInt32(header + 8));
      if (count != qvJournalHeaderSize || GetUInt32(header) != kHeaderSignature ||
          ((storedMode < 0 || storedMode > 2) && journal.File->GetSize() == qvJournalHeaderSize)) {
        foreign.push_back(journal.Name);
        files.Remove(journal.File);
        continue;
      }
      journal.Complete = GetUInt32(header + 4) != 0;
      if (journal.Complete) {
        int32_t mode = storedMode;
        if (mode == 0)
          mode = aClass.GetMode() == 2 ? 2 : 1;
        if (mode != 1 && mode != 2)
          throw Eqv1xJournalEngineException(qvErrFileCorrupt, kBadModeError, {journal.Name, mode});
        journal.Redo = mode == 1;
      }
      journals.push_back(journal);
    } catch (const platform::EAbort&) {
      throw;
    } catch (const std::exception& e) {
      fail(journal.Name, e);
      holdReplays = true;
      if (journal.File)
        files.Remove(journal.File);
    }
  }

  // Incomplete journals: no table file needs them (none was touched for
  // them, or all were written and synced before the flag was cleared).
  bool deleted = false;
  for (const TFoundJournal& journal : journals) {
    if (journal.Complete)
      continue;
    try {
      DeleteJournalFile(journal.Name);
      deleted = true;
    } catch (const std::exception& e) {
      fail(journal.Name, e);
    }
  }
  if (deleted) {
    try {
      SyncFolderOf(folder);
    } catch (const std::exception& e) {
      fail(folder, e);
    }
  }

  // Complete journals: undone newest first, then redone oldest first. Each
  // one is gone for good before the next starts, and a failure stops the
  // rest, which must come after it.
  std::vector<TFoundJournal> complete;
  for (const TFoundJournal& journal : journals)
    if (journal.Complete)
      complete.push_back(journal);
  std::sort(complete.begin(), complete.end(), [](const TFoundJournal& a, const TFoundJournal& b) {
    if (a.Redo != b.Redo)
      return !a.Redo;
    return a.Redo ? OlderThan(a, b) : OlderThan(b, a);
  });
  for (const TFoundJournal& journal : complete) {
    if (holdReplays)
      break;
    try {
      aClass.ReplayFile(*journal.File, journal.Redo);
      DeleteJournalFile(journal.Name);
      SyncFolderOf(folder);
      files.Remove(journal.File);
    } catch (const platform::EAbort&) {
      throw;
    } catch (const std::exception& e) {
      fail(journal.Name, e);
      break;
    }
  }

  ReportForeignFiles(foreign);
  if (failures > 0) {
    std::u16string text = std::u16string(qvStandardTextMarker) + u" " + firstFailure;
    if (failures > 1)
      text += platform::Format(u" (%d failures)", {failures});
    throw Eqv1xJournalEngineException(qvErrRecoveryFailed, text);
  }
}

}  // namespace

void Tqv1xJournalEngine::RecoverFolder(const Tqv1xJournalEngineClass& aClass, std::u16string_view aFolder)
{
  std::u16string folder = platform::IncludeTrailingPathDelimiter(aFolder);
  if (!platform::DirectoryExists(folder))
    throw Eqv1xJournalEngineException(qvErrDirNotFound);
  try {
    RecoverJournals(aClass, folder);
  } catch (...) {
    // Journals may be left that must be replayed before anything else is
    // written to the folder's tables.
    MarkFolderForRecovery(folder);
    throw;
  }
  FolderRecovered(folder);
}

// ---------------------------------------------------------------------------

void qvseJournalEngine1xInitialize()
{
  TqvBaseJournalEngine::RegisterClass(Tqv1xJournalEngine::ClassInfo);
  TqvBaseJournalEngine::RegisterClass(Tqv1xCommitJournalEngine::ClassInfo);
  TqvBaseJournalEngine::RegisterClass(Tqv1xRollbackJournalEngine::ClassInfo);
  if (!TqvBaseJournalEngine::DefaultClass())
    TqvBaseJournalEngine::SetDefaultClass(&Tqv1xRollbackJournalEngine::ClassInfo);
}

void qvseJournalEngine1xFinalize()
{
  TqvBaseJournalEngine::UnregisterClass(Tqv1xRollbackJournalEngine::ClassInfo);
  TqvBaseJournalEngine::UnregisterClass(Tqv1xCommitJournalEngine::ClassInfo);
  TqvBaseJournalEngine::UnregisterClass(Tqv1xJournalEngine::ClassInfo);
}

}  // namespace quill
