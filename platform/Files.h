// Operating-system file services of the engine: path names, files opened
// with the engine's sharing rules, positioned reads and writes, syncs,
// growth, directory entries and the name of a file system.
//
// Paths. "/" is the path delimiter; there are no drive letters. A name is
// looked up without regard to letter case inside its folder, as engine files
// always are: when no entry of exactly that spelling exists, the entry whose
// name equals it after Unicode case folding is used (the smallest such name
// in byte order when there are several). Names are UTF-16 here and UTF-8 on
// the disk.
//
// Sharing. Every open states what it does (read, write or both) and what it
// lets other opens of the same file do at the same time (nothing, read, read
// and write). A new open is refused when it would do something an existing
// open does not allow, or when an existing open does something the new one
// does not allow. Inside the process the rule is checked against a table of
// open files keyed by device and inode; between processes each descriptor
// holds shared open-file-description locks on four bytes far beyond any file
// data (one per "reads", "writes", "denies reads", "denies writes"). An open
// first sets its own locks and then looks for a conflicting lock of another
// description, so of two conflicting opens racing each other at least one is
// refused. File systems that do not support these locks are shared by the
// in-process rule alone. A refused open fails with EBUSY.
//
// Every operation that changes or reads the disk passes through the fault
// injection hook of platform/FileFaults.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform {

inline constexpr char16_t PathDelim = u'/';

// aName as an absolute path: a relative name is taken relative to the
// current directory; "." and ".." components and repeated delimiters are
// removed; a trailing delimiter is kept.
std::u16string ExpandFileName(std::u16string_view aName);
// The folder part of aName up to and including its last delimiter; empty
// when it has none.
std::u16string ExtractFilePath(std::u16string_view aName);
// The part of aName after its last delimiter.
std::u16string ExtractFileName(std::u16string_view aName);
std::u16string IncludeTrailingPathDelimiter(std::u16string_view aName);

// aName expanded, with every component that exists in some letter case
// replaced by its spelling on the disk; from the first component that is not
// found the rest is kept as given.
std::u16string ResolveFileNameCase(std::u16string_view aName);
// Whether a file (not a folder) of that name exists in some letter case.
bool FileExists(std::u16string_view aName);
bool DirectoryExists(std::u16string_view aName);

// While an object of this class lives on a thread, the folder listings that
// thread reads to find names in another letter case are kept and reused
// (one listing per folder for a sequence of lookups), until the process
// creates, deletes or renames an entry through these services, which drops
// them. For a short sequence of lookups in one folder that ends in the
// creation of the entry looked for: an entry another process makes in that
// folder meanwhile may be missed, as it would be when made just after the
// sequence. Scopes nest; the outermost one drops the listings.
class TFolderLookupScope {
 public:
  TFolderLookupScope() noexcept;
  ~TFolderLookupScope();
  TFolderLookupScope(const TFolderLookupScope&) = delete;
  TFolderLookupScope& operator=(const TFolderLookupScope&) = delete;
};
// Whether the file can not be written: it has no write permission bit, or
// the process may not write it.
bool FileIsReadOnly(std::u16string_view aName);

enum class TFileAccess : uint8_t { faRead, faWrite, faReadWrite };
enum class TFileShare : uint8_t { fsNone, fsRead, fsReadWrite };

// Opens aName (found as described above) with the sharing rule. With
// aCreate the file is created, or an existing one is cut to length 0 after
// the sharing rule admitted the open. A descriptor with write access may
// also read. Answers the descriptor, or -1 with errno set (EBUSY: refused by
// the sharing rule; EISDIR: a folder).
int FileOpen(std::u16string_view aName, TFileAccess aAccess, TFileShare aShare, bool aCreate);
// FileOpen with aCreate of a name the engine made itself and of which it
// knows that no entry in another letter case exists: the name is taken in
// its given letter case without a look at the folder's listing (only a
// folder that is spelt differently on the disk is looked up).
int FileCreateExact(std::u16string_view aName, TFileAccess aAccess, TFileShare aShare);
// Closes a descriptor of FileOpen and ends its share; false with errno set
// when the close failed (the descriptor is gone all the same).
bool FileClose(int aHandle);

// Reads up to aCount bytes at aPosition; fewer only at the end of the file.
// Answers the count, or -1 with errno set.
int64_t FileReadAt(int aHandle, void* aBuffer, int64_t aCount, int64_t aPosition);
// Writes aCount bytes at aPosition; answers the count written (less than
// aCount only when the disk took no more), or -1 with errno set.
int64_t FileWriteAt(int aHandle, const void* aBuffer, int64_t aCount, int64_t aPosition);
// One piece of a gathered write.
struct TFileWritePiece {
  const void* Data;
  int64_t Count;
};
// Writes the pieces one after the other from aPosition, as one write of
// their bytes (one operation for the fault hook); answers the count written
// (less than their total only when the disk took no more), or -1 with errno
// set.
int64_t FileWriteGatherAt(int aHandle, const TFileWritePiece* aPieces, int32_t aPieceCount, int64_t aPosition);
// Brings the file's data to the disk (fdatasync).
bool FileSync(int aHandle);
// The file's size, or -1 with errno set.
int64_t FileGetSize(int aHandle);
// Grows the file to aSize bytes with its disk space allocated, so that a
// full disk fails here and not in a later write; never shrinks it.
bool FileAllocate(int aHandle, int64_t aSize);
bool FileTruncate(int aHandle, int64_t aSize);

// The names of the entries of folder aFolder that are not folders (a
// symbolic link counts as its target), in the order the file system lists
// them; false with errno set when the folder cannot be read.
bool ListFiles(std::u16string_view aFolder, std::vector<std::u16string>& aNames);

bool DeleteFile(std::u16string_view aName);
// Whether aName, spelt exactly so, is the file open under aHandle (false
// also when either cannot be examined).
bool FileHasName(int aHandle, std::u16string_view aName);
// The path the operating system takes for aName: the name expanded, its
// letter case as given (no lookup of other cases).
std::string NativeFileName(std::u16string_view aName);
// Deletes the file at aPath, a path made by NativeFileName while memory was
// at hand; allocates nothing, so that destructors and other cleanup that
// raises nothing can delete their working files (only the fault hook,
// armed, keeps records). False with errno set.
bool DeleteNativeFile(const std::string& aPath) noexcept;
bool RenameFile(std::u16string_view aOldName, std::u16string_view aNewName);
// RenameFile of names the engine made itself and of which it knows that no
// entry in another letter case exists: both names are taken in their given
// letter case (only a folder that is spelt differently on the disk is looked
// up).
bool RenameFileExact(std::u16string_view aOldName, std::u16string_view aNewName);
// Renames without replacing: fails with EEXIST when a file of the new name
// exists in some letter case (also when that is the old file itself).
bool RenameFileNoReplace(std::u16string_view aOldName, std::u16string_view aNewName);
// Brings the folder's entries (files created, removed, renamed) to the disk.
bool SyncFolder(std::u16string_view aFolder);

// The name of the file system that holds aPath (or its nearest existing
// folder), in the names the engine's size limits use: "NTFS" for the file
// systems without a practical file-size limit (ext2/3/4, xfs, btrfs, tmpfs),
// "FAT32" for vfat, else the Linux name of the file system ("overlay",
// "nfs", ... or the magic number in hex). Empty when it cannot be found.
std::u16string GetFileSystemName(std::u16string_view aPath);

}  // namespace quill::platform
