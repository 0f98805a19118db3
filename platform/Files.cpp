#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/FileFaults.h"
#include "platform/SysUtils.h"

namespace quill::platform {

namespace {

std::string ToOS(std::u16string_view aName)
{
  return Utf16ToUtf8(aName);
}

bool IsExpanded(std::u16string_view aName) noexcept;

// ExpandFileName of aName in the operating system's spelling; a name that
// is its own expansion is converted without a copy.
std::string ExpandedOS(std::u16string_view aName);

// Splits at '/' and drops empty components.
std::vector<std::u16string_view> SplitPath(std::u16string_view aPath)
{
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  while (start <= aPath.size()) {
    size_t end = aPath.find(PathDelim, start);
    if (end == std::u16string_view::npos)
      end = aPath.size();
    if (end > start)
      parts.push_back(aPath.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::u16string CurrentDirectory()
{
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE)
      return u"/";
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return Utf8ToUtf16(buf);
}

// Unicode simple case folding of a name.
std::u16string FoldCase(std::u16string_view aText)
{
  std::u16string result(aText.size() + 8, u'\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strFoldCase(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()),
                                   reinterpret_cast<const UChar*>(aText.data()), static_cast<int32_t>(aText.size()),
                                   U_FOLD_CASE_DEFAULT, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.assign(static_cast<size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status))
      return std::u16string(aText);
    result.resize(static_cast<size_t>(length));
    return result;
  }
}

bool EntryExists(const std::string& aPath)
{
  struct stat st;
  return ::lstat(aPath.c_str(), &st) == 0;
}

// An open folder listing, closed also when a step of the listing raises
// (no memory for a name).
struct TFolderClose {
  void operator()(DIR* aDir) const noexcept { ::closedir(aDir); }
};
using TFolderHandle = std::unique_ptr<DIR, TFolderClose>;

// Calls aVisit with the name of every entry of folder aFolder (UTF-8, with
// trailing '/') but "." and "..", reading the folder with getdents64 into
// one buffer (no directory stream, whose set-up costs a further call).
// False with errno set when the folder cannot be read.
template <class F>
bool ForEachEntry(const std::string& aFolder, F&& aVisit)
{
  int handle = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0)
    return false;
  alignas(dirent64) char buffer[16384];
  for (;;) {
    ssize_t count = ::getdents64(handle, buffer, sizeof buffer);
    if (count == 0)
      break;
    if (count < 0) {
      if (errno == EINTR)
        continue;
      int error = errno;
      ::close(handle);
      errno = error;
      return false;
    }
    for (ssize_t offset = 0; offset < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..")
        continue;
      try {
        aVisit(name);
      } catch (...) {
        ::close(handle);
        throw;
      }
    }
  }
  ::close(handle);
  return true;
}

// The listing kept by the open TFolderLookupScope objects of this thread.
struct TListingMemo {
  int Depth = 0;
  bool Valid = false;
  std::string Folder;  // UTF-8, with trailing '/'
  std::vector<std::string> Names;
};

thread_local TListingMemo tListingMemo;

// Drops the kept listing: an entry is about to be created, deleted or
// renamed.
void ForgetListing() noexcept
{
  tListingMemo.Valid = false;
}

// ForEachEntry through the kept listing when a scope is open (listing the
// folder only when it is not the kept one).
template <class F>
bool ForEachKeptEntry(const std::string& aFolder, F&& aVisit)
{
  TListingMemo& memo = tListingMemo;
  if (memo.Depth == 0 || TFileFaults::Armed()) {
    memo.Valid = false;
    return ForEachEntry(aFolder, aVisit);
  }
  if (!memo.Valid || memo.Folder != aFolder) {
    memo.Valid = false;
    std::vector<std::string> names;
    if (!ForEachEntry(aFolder, [&](std::string_view aEntry) { names.emplace_back(aEntry); }))
      return false;
    memo.Folder = aFolder;
    memo.Names = std::move(names);
    memo.Valid = true;
  }
  for (const std::string& name : memo.Names)
    aVisit(std::string_view(name));
  return true;
}

bool IsAscii(std::string_view aText) noexcept
{
  for (char c : aText)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

char AsciiLower(char aChar) noexcept
{
  return aChar >= 'A' && aChar <= 'Z' ? char(aChar - 'A' + 'a') : aChar;
}

bool EqualsAsciiNoCase(std::string_view aLeft, std::string_view aRight) noexcept
{
  if (aLeft.size() != aRight.size())
    return false;
  for (size_t i = 0; i < aLeft.size(); ++i)
    if (AsciiLower(aLeft[i]) != AsciiLower(aRight[i]))
      return false;
  return true;
}

// The entry of folder aFolder (UTF-8, with trailing '/') that aName names
// (aNameOS: the same name in UTF-8): the entry of exactly that spelling,
// else the one whose name equals it without regard to case (the smallest in
// byte order); empty when there is none. Nothing when the folder cannot be
// read.
std::optional<std::string> FindEntryNoCase(const std::string& aFolder, std::u16string_view aName,
                                           std::string_view aNameOS)
{
  const std::string_view exact = aNameOS;
  // Two ASCII names are equal after case folding exactly when they are
  // equal but for the case of their letters; only other names are folded.
  const bool asciiName = IsAscii(exact);
  std::u16string wanted;
  bool folded = false;
  const auto equalsFolded = [&](std::string_view aEntry) {
    if (asciiName && IsAscii(aEntry))
      return EqualsAsciiNoCase(aEntry, exact);
    if (!folded) {
      wanted = FoldCase(aName);
      folded = true;
    }
    return FoldCase(Utf8ToUtf16(aEntry)) == wanted;
  };
  std::string found;
  bool exactFound = false;
  bool read = ForEachKeptEntry(aFolder, [&](std::string_view aEntry) {
    if (exactFound)
      return;
    if (aEntry == exact) {
      exactFound = true;
      found = std::string(exact);
    } else if ((found.empty() || aEntry < found) && equalsFolded(aEntry)) {
      found = aEntry;
    }
  });
  if (!read)
    return std::nullopt;
  return found;
}

// A name in the operating system's spelling, and whether an entry of that
// name exists.
struct TResolved {
  std::string Path;
  bool Exists;
};

// Component by component: each that does not exist in the given spelling
// is looked up in its folder's listing.
TResolved ResolveByComponents(const std::u16string& aExpanded)
{
  bool trailing = aExpanded.size() > 1 && aExpanded.back() == PathDelim;
  std::vector<std::u16string_view> parts = SplitPath(aExpanded);
  std::string result = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part = ToOS(parts[i]);
    if (!EntryExists(result + part)) {
      std::string found = FindEntryNoCase(result, parts[i], part).value_or(std::string());
      if (found.empty()) {
        // The rest stays as given.
        for (size_t j = i; j < parts.size(); ++j) {
          result += ToOS(parts[j]);
          if (j + 1 < parts.size())
            result += '/';
        }
        if (trailing)
          result += '/';
        return {result, false};
      }
      part = found;
    }
    result += part;
    if (i + 1 < parts.size())
      result += '/';
  }
  if (trailing && result.size() > 1)
    result += '/';
  return {result, true};
}

// aName resolved as ResolveFileNameCase describes, with as few calls as the
// usual cases allow: a name that exists as given costs one lstat (every
// component then exists in its given spelling); one whose folder exists as
// given costs one listing of that folder. With aListFirst the lstat is left
// out (for a name about to be created, which is usually missing, or one a
// call has just missed in the given spelling: the listing finds an entry of
// the exact spelling too). Only where the folder
// itself is spelt differently on the disk are the components looked up one
// by one.
TResolved Resolve(std::u16string_view aName, bool aListFirst = false)
{
  // A name that is its own expansion is converted as it is.
  std::u16string expandedCopy;
  std::u16string_view expanded = aName;
  if (!IsExpanded(aName)) {
    expandedCopy = ExpandFileName(aName);
    expanded = expandedCopy;
  }
  std::string exact = ToOS(expanded);
  if (!aListFirst && EntryExists(exact))
    return {exact, true};
  size_t last = expanded.rfind(PathDelim);
  if ((aListFirst || errno == ENOENT) && last != std::u16string::npos && last + 1 < expanded.size()) {
    // The delimiter is one byte in UTF-8 and no other character's bytes
    // contain it: folder and name are cut from the converted name.
    const size_t lastOS = exact.rfind('/');
    std::u16string_view name = expanded.substr(last + 1);
    std::string folder = exact.substr(0, lastOS + 1);
    if (std::optional<std::string> found =
            FindEntryNoCase(folder, name, std::string_view(exact).substr(lastOS + 1)))
      return found->empty() ? TResolved{exact, false} : TResolved{folder + *found, true};
  }
  return ResolveByComponents(std::u16string(expanded));
}

// ResolveFileNameCase in the operating system's spelling.
std::string ResolveOS(std::u16string_view aName)
{
  return Resolve(aName).Path;
}

// ResolveOS of a name that a call has just missed (ENOENT) in its given
// spelling: the folder is listed at once, as an lstat of that spelling
// would miss too.
std::string ResolveMissedOS(std::u16string_view aName)
{
  return Resolve(aName, true).Path;
}

std::string FolderOf(const std::string& aPath)
{
  size_t pos = aPath.rfind('/');
  return pos == std::string::npos ? std::string(".") : aPath.substr(0, pos + 1);
}

// ---------------------------------------------------------------------------
// Sharing

struct TFileKey {
  dev_t Device;
  ino_t Inode;
  bool operator<(const TFileKey& aOther) const
  {
    return Device != aOther.Device ? Device < aOther.Device : Inode < aOther.Inode;
  }
};

struct TShareEntry {
  int Handle;
  TFileAccess Access;
  TFileShare Share;
};

std::mutex gShareMutex;
std::map<TFileKey, std::vector<TShareEntry>> gOpenFiles;
std::unordered_map<int, TFileKey> gHandleKeys;

bool Reads(TFileAccess aAccess)
{
  return aAccess != TFileAccess::faWrite;
}

bool Writes(TFileAccess aAccess)
{
  return aAccess != TFileAccess::faRead;
}

bool AllowsRead(TFileShare aShare)
{
  return aShare != TFileShare::fsNone;
}

bool AllowsWrite(TFileShare aShare)
{
  return aShare == TFileShare::fsReadWrite;
}

bool Compatible(TFileAccess aAccess, TFileShare aShare, const TShareEntry& aOther)
{
  if ((Reads(aAccess) && !AllowsRead(aOther.Share)) || (Writes(aAccess) && !AllowsWrite(aOther.Share)))
    return false;
  if ((Reads(aOther.Access) && !AllowsRead(aShare)) || (Writes(aOther.Access) && !AllowsWrite(aShare)))
    return false;
  return true;
}

// Lock bytes, far beyond any data the engine writes.
constexpr off_t kLockBase = 0x7FFFFFFFFFFF0000LL;
enum TLockByte : off_t { lbReads = 0, lbWrites = 1, lbDeniesReads = 2, lbDeniesWrites = 3 };

// Sets shared locks on the lock bytes from aFirst up to aLast (one call
// for a run of bytes). 1 set, 0 not supported by the file system, -1
// failed.
int SetSharedLocks(int aHandle, TLockByte aFirst, TLockByte aLast)
{
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBase + aFirst;
  lock.l_len = aLast - aFirst + 1;
  if (::fcntl(aHandle, F_OFD_SETLK, &lock) == 0)
    return 1;
  if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
    return 0;
  return -1;
}

// Whether another open file description holds a lock on a lock byte from
// aFirst up to aLast.
bool LockedByOthers(int aHandle, TLockByte aFirst, TLockByte aLast)
{
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBase + aFirst;
  lock.l_len = aLast - aFirst + 1;
  if (::fcntl(aHandle, F_OFD_GETLK, &lock) != 0)
    return false;
  return lock.l_type != F_UNLCK;
}

// The sharing rule between processes; false when another process's open
// conflicts. The bytes to set are set in runs, and the bytes to look at
// are first looked at together: only when another description holds a
// lock among them is each looked at alone (the span may hold bytes that do
// not matter to this open).
bool LockShare(int aHandle, TFileAccess aAccess, TFileShare aShare)
{
  bool reads = Reads(aAccess), writes = Writes(aAccess);
  bool deniesReads = !AllowsRead(aShare), deniesWrites = !AllowsWrite(aShare);
  const bool set[4] = {reads, writes, deniesReads, deniesWrites};
  // What conflicts with each byte this open sets.
  const bool probed[4] = {deniesReads, deniesWrites, reads, writes};
  for (int first = 0; first < 4;) {
    if (!set[first]) {
      ++first;
      continue;
    }
    int last = first;
    while (last + 1 < 4 && set[last + 1])
      ++last;
    int result = SetSharedLocks(aHandle, TLockByte(first), TLockByte(last));
    if (result == 0)
      return true;  // no locks on this file system
    if (result < 0)
      return false;
    first = last + 1;
  }
  int low = 4, high = -1;
  for (int byte = 0; byte < 4; ++byte)
    if (probed[byte]) {
      low = std::min(low, byte);
      high = byte;
    }
  if (high < 0 || !LockedByOthers(aHandle, TLockByte(low), TLockByte(high)))
    return true;
  for (int byte = low; byte <= high; ++byte)
    if (probed[byte] && LockedByOthers(aHandle, TLockByte(byte), TLockByte(byte)))
      return false;
  return true;
}

// Enters the open in the table; false when an open of this process
// conflicts.
bool EnterShare(int aHandle, const TFileKey& aKey, TFileAccess aAccess, TFileShare aShare)
{
  std::lock_guard<std::mutex> guard(gShareMutex);
  std::vector<TShareEntry>& entries = gOpenFiles[aKey];
  for (const TShareEntry& other : entries)
    if (!Compatible(aAccess, aShare, other))
      return false;
  // Both tables or neither: an entry without its key would keep the file
  // busy for good.
  try {
    gHandleKeys[aHandle] = aKey;
    entries.push_back({aHandle, aAccess, aShare});
  } catch (...) {
    gHandleKeys.erase(aHandle);
    if (entries.empty())
      gOpenFiles.erase(aKey);
    throw;
  }
  return true;
}

void LeaveShare(int aHandle)
{
  std::lock_guard<std::mutex> guard(gShareMutex);
  auto keyIt = gHandleKeys.find(aHandle);
  if (keyIt == gHandleKeys.end())
    return;
  auto filesIt = gOpenFiles.find(keyIt->second);
  if (filesIt != gOpenFiles.end()) {
    std::vector<TShareEntry>& entries = filesIt->second;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].Handle == aHandle) {
        entries.erase(entries.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    if (entries.empty())
      gOpenFiles.erase(filesIt);
  }
  gHandleKeys.erase(keyIt);
}

// Closes a descriptor that never entered the table, keeping errno.
void Discard(int aHandle, int aError)
{
  ::close(aHandle);
  errno = aError;
}

// Counts an operation with the armed hook; true (errno set) when the hook
// fails it. Callers test TFileFaults::Armed() first, once per operation, so
// that a disarmed hook costs one relaxed load.
bool Injected(TFileOpKind aKind)
{
  int32_t error = TFileFaults::Begin(aKind);
  if (error == 0)
    return false;
  errno = error;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

namespace {

// Whether aName is absolute with no empty, "." or ".." component (a
// trailing delimiter aside): then it is its own expansion.
bool IsExpanded(std::u16string_view aName) noexcept
{
  if (aName.empty() || aName.front() != PathDelim)
    return false;
  size_t start = 1;
  while (start < aName.size()) {
    size_t end = aName.find(PathDelim, start);
    if (end == std::u16string_view::npos)
      end = aName.size();
    const std::u16string_view part = aName.substr(start, end - start);
    if (part.empty() || part == u"." || part == u"..")
      return false;
    start = end + 1;
  }
  return true;
}

std::string ExpandedOS(std::u16string_view aName)
{
  return IsExpanded(aName) ? ToOS(aName) : ToOS(ExpandFileName(aName));
}

}  // namespace

std::u16string ExpandFileName(std::u16string_view aName)
{
  if (IsExpanded(aName))
    return std::u16string(aName);
  std::u16string full;
  if (aName.empty() || aName.front() != PathDelim) {
    full = IncludeTrailingPathDelimiter(CurrentDirectory());
    full += aName;
  } else {
    full = aName;
  }
  bool trailing = !aName.empty() && aName.back() == PathDelim;
  std::vector<std::u16string_view> parts;
  for (std::u16string_view part : SplitPath(full)) {
    if (part == u".")
      continue;
    if (part == u"..") {
      if (!parts.empty())
        parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::u16string result;
  for (std::u16string_view part : parts) {
    result += PathDelim;
    result += part;
  }
  if (result.empty() || trailing)
    result += PathDelim;
  return result;
}

std::u16string ExtractFilePath(std::u16string_view aName)
{
  size_t pos = aName.rfind(PathDelim);
  return pos == std::u16string_view::npos ? std::u16string() : std::u16string(aName.substr(0, pos + 1));
}

std::u16string ExtractFileName(std::u16string_view aName)
{
  size_t pos = aName.rfind(PathDelim);
  return std::u16string(pos == std::u16string_view::npos ? aName : aName.substr(pos + 1));
}

std::u16string IncludeTrailingPathDelimiter(std::u16string_view aName)
{
  std::u16string result(aName);
  if (result.empty() || result.back() != PathDelim)
    result += PathDelim;
  return result;
}

std::u16string ResolveFileNameCase(std::u16string_view aName)
{
  return Utf8ToUtf16(ResolveOS(aName));
}

TFolderLookupScope::TFolderLookupScope() noexcept
{
  ++tListingMemo.Depth;
}

TFolderLookupScope::~TFolderLookupScope()
{
  TListingMemo& memo = tListingMemo;
  if (--memo.Depth == 0) {
    memo.Valid = false;
    memo.Names.clear();
  }
}

namespace {

// stat of aName as given, else of its spelling on the disk.
bool StatNoCase(std::u16string_view aName, struct stat& aStat)
{
  if (::stat(ExpandedOS(aName).c_str(), &aStat) == 0)
    return true;
  if (errno != ENOENT)
    return false;
  TResolved resolved = Resolve(aName, true);
  if (!resolved.Exists) {
    // No spelling of the name is there: the stat would miss again.
    errno = ENOENT;
    return false;
  }
  return ::stat(resolved.Path.c_str(), &aStat) == 0;
}

}  // namespace

bool FileExists(std::u16string_view aName)
{
  struct stat st;
  return StatNoCase(aName, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::u16string_view aName)
{
  struct stat st;
  return StatNoCase(aName, st) && S_ISDIR(st.st_mode);
}

bool FileIsReadOnly(std::u16string_view aName)
{
  // The name as given first: when it exists so, it is the one meant.
  std::string path = ExpandedOS(aName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    path = ResolveOS(aName);
    if (::stat(path.c_str(), &st) != 0)
      return false;
  }
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return true;
  return ::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS);
}

// ---------------------------------------------------------------------------
// Files

namespace {

// FileOpen of aPath, the name in the system's spelling; aExisted: whether
// an entry of that name is there. With aInject a file about to be created
// passes the fault hook first (a caller that passed it already for this
// creation leaves it out).
int OpenPath(const std::string& aPath, bool aExisted, TFileAccess aAccess, TFileShare aShare, bool aCreate,
             bool aInject)
{
  const std::string& path = aPath;
  bool existed = aExisted;
  int flags = (aAccess == TFileAccess::faRead ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  bool creating = aCreate && !existed;
  bool armed = creating && TFileFaults::Armed();
  if (creating) {
    ForgetListing();
    if (armed && aInject && Injected(TFileOpKind::fokEntry))
      return -1;
    flags |= O_CREAT | O_EXCL;
  }
  int handle = ::open(path.c_str(), flags, 0666);
  if (handle < 0)
    return -1;
  if (armed)
    TFileFaults::NoteCreated(path);
  struct stat st;
  if (::fstat(handle, &st) != 0) {
    Discard(handle, errno);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    Discard(handle, EISDIR);
    return -1;
  }
  bool entered = false;
  try {
    entered = EnterShare(handle, TFileKey{st.st_dev, st.st_ino}, aAccess, aShare);
  } catch (...) {
    ::close(handle);
    throw;
  }
  if (!entered) {
    Discard(handle, EBUSY);
    return -1;
  }
  if (!LockShare(handle, aAccess, aShare)) {
    LeaveShare(handle);
    Discard(handle, EBUSY);
    return -1;
  }
  if (aCreate && existed && !FileTruncate(handle, 0)) {
    int error = errno;
    LeaveShare(handle);
    Discard(handle, error);
    return -1;
  }
  return handle;
}

}  // namespace

int FileOpen(std::u16string_view aName, TFileAccess aAccess, TFileShare aShare, bool aCreate)
{
  if (!aCreate) {
    // The name as given first: when it exists so, it is the one meant; the
    // folder is listed only when the open misses it.
    int handle = OpenPath(ExpandedOS(aName), true, aAccess, aShare, false, false);
    if (handle >= 0 || errno != ENOENT)
      return handle;
  }
  // A name about to be created, or missed as given, is looked for in its
  // folder's listing at once (an existing case variant is opened instead).
  TResolved resolved = Resolve(aName, true);
  return OpenPath(resolved.Path, resolved.Exists, aAccess, aShare, aCreate, true);
}

int FileCreateExact(std::u16string_view aName, TFileAccess aAccess, TFileShare aShare)
{
  if (TFileFaults::Armed() && Injected(TFileOpKind::fokEntry))
    return -1;
  const std::string exact = ExpandedOS(aName);
  int handle = OpenPath(exact, false, aAccess, aShare, true, false);
  if (handle >= 0)
    return handle;
  if (errno == EEXIST)
    return OpenPath(exact, true, aAccess, aShare, true, false);
  if (errno != ENOENT)
    return -1;
  // The folder is spelt differently on the disk.
  TResolved resolved = Resolve(aName, true);
  return OpenPath(resolved.Path, resolved.Exists, aAccess, aShare, true, false);
}

bool FileClose(int aHandle)
{
  LeaveShare(aHandle);
  return ::close(aHandle) == 0;
}

int64_t FileReadAt(int aHandle, void* aBuffer, int64_t aCount, int64_t aPosition)
{
  if (aCount < 0 || aPosition < 0) {
    errno = EINVAL;
    return -1;
  }
  if (TFileFaults::Armed() && Injected(TFileOpKind::fokRead))
    return -1;
  int64_t done = 0;
  auto* bytes = static_cast<char*>(aBuffer);
  while (done < aCount) {
    ssize_t n = ::pread(aHandle, bytes + done, static_cast<size_t>(aCount - done), aPosition + done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    done += n;
  }
  return done;
}

int64_t FileWriteAt(int aHandle, const void* aBuffer, int64_t aCount, int64_t aPosition)
{
  if (aCount < 0 || aPosition < 0) {
    errno = EINVAL;
    return -1;
  }
  if (TFileFaults::Armed()) {
    if (Injected(TFileOpKind::fokWrite))
      return -1;
    TFileFaults::NoteWrite(aHandle, aPosition, aCount);
  }
  int64_t done = 0;
  const auto* bytes = static_cast<const char*>(aBuffer);
  while (done < aCount) {
    ssize_t n = ::pwrite(aHandle, bytes + done, static_cast<size_t>(aCount - done), aPosition + done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (done > 0)
        break;
      return -1;
    }
    if (n == 0)
      break;
    done += n;
  }
  return done;
}

int64_t FileWriteGatherAt(int aHandle, const TFileWritePiece* aPieces, int32_t aPieceCount, int64_t aPosition)
{
  int64_t total = 0;
  for (int32_t i = 0; i < aPieceCount; ++i) {
    if (aPieces[i].Count < 0) {
      errno = EINVAL;
      return -1;
    }
    total += aPieces[i].Count;
  }
  if (aPosition < 0 || aPieceCount < 0) {
    errno = EINVAL;
    return -1;
  }
  if (TFileFaults::Armed()) {
    if (Injected(TFileOpKind::fokWrite))
      return -1;
    TFileFaults::NoteWrite(aHandle, aPosition, total);
  }
  // The system takes at most IOV_MAX pieces per call, and may write fewer
  // bytes than asked: the rest goes in further calls.
  constexpr int32_t kMaxPieces = 1024;
  iovec pieces[kMaxPieces];
  int64_t done = 0;
  int32_t next = 0;
  int64_t skip = 0;  // bytes of aPieces[next] already written
  while (next < aPieceCount) {
    int32_t n = 0;
    for (int32_t i = next; i < aPieceCount && n < kMaxPieces; ++i, ++n) {
      const int64_t offset = i == next ? skip : 0;
      pieces[n].iov_base = const_cast<char*>(static_cast<const char*>(aPieces[i].Data) + offset);
      pieces[n].iov_len = static_cast<size_t>(aPieces[i].Count - offset);
    }
    ssize_t written = ::pwritev(aHandle, pieces, n, aPosition + done);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      if (done > 0)
        break;
      return -1;
    }
    if (written == 0)
      break;
    done += written;
    int64_t left = written;
    while (next < aPieceCount && left >= aPieces[next].Count - skip) {
      left -= aPieces[next].Count - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return done;
}

bool FileSync(int aHandle)
{
  bool armed = TFileFaults::Armed();
  if (armed && Injected(TFileOpKind::fokSync))
    return false;
  if (::fdatasync(aHandle) != 0)
    return false;
  if (armed)
    TFileFaults::NoteSynced(aHandle);
  return true;
}

int64_t FileGetSize(int aHandle)
{
  struct stat st;
  if (::fstat(aHandle, &st) != 0)
    return -1;
  return st.st_size;
}

bool FileAllocate(int aHandle, int64_t aSize)
{
  int64_t size = FileGetSize(aHandle);
  if (size < 0)
    return false;
  if (aSize <= size)
    return true;
  if (TFileFaults::Armed()) {
    if (Injected(TFileOpKind::fokResize))
      return false;
    TFileFaults::NoteResize(aHandle, aSize);
  }
  int error = ::posix_fallocate(aHandle, 0, aSize);
  if (error != 0) {
    // A partly done allocation may have grown the file: the size goes back
    // (as far as possible; the error to report is the allocation's).
    int restored = ::ftruncate(aHandle, size);
    (void)restored;
    errno = error;
    return false;
  }
  return true;
}

bool FileTruncate(int aHandle, int64_t aSize)
{
  if (aSize < 0) {
    errno = EINVAL;
    return false;
  }
  if (TFileFaults::Armed()) {
    if (Injected(TFileOpKind::fokResize))
      return false;
    TFileFaults::NoteResize(aHandle, aSize);
  }
  return ::ftruncate(aHandle, aSize) == 0;
}

bool ListFiles(std::u16string_view aFolder, std::vector<std::u16string>& aNames)
{
  aNames.clear();
  std::string folder = ResolveOS(aFolder);
  if (folder.empty() || folder.back() != '/')
    folder += '/';
  TFolderHandle dir(::opendir(folder.c_str()));
  if (!dir)
    return false;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry)
      break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    struct stat st;
    if (::stat((folder + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      continue;
    aNames.push_back(Utf8ToUtf16(name));
  }
  int error = errno;
  dir.reset();
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

namespace {

bool UnlinkPath(const std::string& aPath, bool aArmed)
{
  ForgetListing();
  return (aArmed ? TFileFaults::Unlink(aPath) : ::unlink(aPath.c_str())) == 0;
}

}  // namespace

bool FileHasName(int aHandle, std::u16string_view aName)
{
  struct stat open {};
  struct stat named {};
  return ::fstat(aHandle, &open) == 0 && ::stat(ExpandedOS(aName).c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool DeleteFile(std::u16string_view aName)
{
  bool armed = TFileFaults::Armed();
  if (armed && Injected(TFileOpKind::fokEntry))
    return false;
  // The name as given first: when it exists so, it is the one meant, and
  // no lookup is needed.
  std::string exact = ExpandedOS(aName);
  if (UnlinkPath(exact, armed))
    return true;
  if (errno != ENOENT)
    return false;
  std::string path = ResolveMissedOS(aName);
  if (path == exact) {
    errno = ENOENT;
    return false;
  }
  return UnlinkPath(path, armed);
}

std::string NativeFileName(std::u16string_view aName)
{
  return ExpandedOS(aName);
}

bool DeleteNativeFile(const std::string& aPath) noexcept
{
  bool armed = TFileFaults::Armed();
  if (armed && Injected(TFileOpKind::fokEntry))
    return false;
  return UnlinkPath(aPath, armed);
}

bool RenameFile(std::u16string_view aOldName, std::u16string_view aNewName)
{
  std::string oldPath = ResolveOS(aOldName);
  std::string newPath = ResolveOS(aNewName);
  ForgetListing();
  if (TFileFaults::Armed()) {
    if (Injected(TFileOpKind::fokEntry))
      return false;
    return TFileFaults::Rename(oldPath, newPath) == 0;
  }
  return ::rename(oldPath.c_str(), newPath.c_str()) == 0;
}

bool RenameFileExact(std::u16string_view aOldName, std::u16string_view aNewName)
{
  const bool armed = TFileFaults::Armed();
  if (armed && Injected(TFileOpKind::fokEntry))
    return false;
  const auto rename = [armed](const std::string& aOld, const std::string& aNew) {
    ForgetListing();
    return (armed ? TFileFaults::Rename(aOld, aNew) : ::rename(aOld.c_str(), aNew.c_str())) == 0;
  };
  if (rename(ExpandedOS(aOldName), ExpandedOS(aNewName)))
    return true;
  if (errno != ENOENT)
    return false;
  // The folder is spelt differently on the disk.
  return rename(ResolveOS(aOldName), ResolveOS(aNewName));
}

bool RenameFileNoReplace(std::u16string_view aOldName, std::u16string_view aNewName)
{
  std::string oldPath = ResolveOS(aOldName);
  // An existing file of the new name in another letter case resolves to
  // its own spelling, so the rename meets it.
  std::string newPath = ResolveOS(aNewName);
  ForgetListing();
  if (TFileFaults::Armed() && Injected(TFileOpKind::fokEntry))
    return false;
  return TFileFaults::Rename(oldPath, newPath, true) == 0;
}

bool SyncFolder(std::u16string_view aFolder)
{
  bool armed = TFileFaults::Armed();
  if (armed && Injected(TFileOpKind::fokFolderSync))
    return false;
  // The folder as given first; its spelling on the disk only when that
  // does not exist.
  std::string path = ExpandedOS(aFolder);
  int handle = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0 && errno == ENOENT) {
    std::string resolved = ResolveMissedOS(aFolder);
    if (resolved == path) {
      errno = ENOENT;
      return false;
    }
    path = resolved;
    handle = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (handle < 0)
    return false;
  bool ok = ::fsync(handle) == 0;
  int error = errno;
  ::close(handle);
  if (!ok) {
    errno = error;
    return false;
  }
  if (armed) {
    if (path.empty() || path.back() != '/')
      path += '/';
    TFileFaults::NoteFolderSynced(path);
  }
  return true;
}

std::u16string GetFileSystemName(std::u16string_view aPath)
{
  // The name as given first: when it exists so, it is the one meant.
  std::string path = ExpandedOS(aPath);
  struct statfs info;
  if (::statfs(path.c_str(), &info) != 0)
    path = ResolveOS(aPath);
  while (::statfs(path.c_str(), &info) != 0) {
    if (path == "/" || path.empty())
      return {};
    if (path.back() == '/')
      path.pop_back();
    path = FolderOf(path);
  }
  static const std::pair<long, const char16_t*> kNames[] = {
      {EXT4_SUPER_MAGIC, u"NTFS"},  // also ext2 and ext3
      {XFS_SUPER_MAGIC, u"NTFS"},
      {BTRFS_SUPER_MAGIC, u"NTFS"},
      {TMPFS_MAGIC, u"NTFS"},
      {MSDOS_SUPER_MAGIC, u"FAT32"},
      {OVERLAYFS_SUPER_MAGIC, u"overlay"},
      {NFS_SUPER_MAGIC, u"nfs"},
      {0x65735546, u"fuse"},
      {0x2011BAB0, u"exfat"},
      {ISOFS_SUPER_MAGIC, u"iso9660"},
  };
  for (const auto& [magic, name] : kNames)
    if (static_cast<long>(info.f_type) == magic)
      return name;
  return IntToHex(static_cast<uint64_t>(info.f_type), 8);
}

}  // namespace quill::platform
