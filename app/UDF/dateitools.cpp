/*
 * Lists folders by file mask and copies files together with their times and mode. CopyFolderFiles
 * gets its names from ListFiles, which filters them through MatchesMask, and hands each one that
 * is not a folder to CopyFileKeepDate, whose platform exceptions it turns into a lower count.
 * Paths arrive as UTF-16 and are converted to UTF-8 for the system calls.
 */
#include "app/UDF/dateitools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <unicode/uchar.h>

#include "platform/StringList.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

constexpr char16_t kFCreateError[] = u"Datei \"%s\" kann nicht erstellt werden. %s";
constexpr char16_t kFOpenError[] = u"Datei \"%s\" kann nicht ge\u00F6ffnet werden. %s";

// Folds one UTF-16 unit to one unit, so "ß" does not equal "ss", and the halves of a surrogate
// pair stay as they are.
char16_t Fold(char16_t c)
{
  return static_cast<char16_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
}

bool Match(std::u16string_view aName, std::u16string_view aMask)
{
  // Iterative wildcard match with one backtrack point for the last "*".
  size_t n = 0, m = 0, starMask = std::u16string_view::npos, starName = 0;
  while (n < aName.size()) {
    // A "*" in the mask is kept out of the comparison, or a "*" in the name would use it up as a
    // plain character.
    if (m < aMask.size() && (aMask[m] == u'?' || (aMask[m] != u'*' && Fold(aMask[m]) == Fold(aName[n])))) {
      ++n;
      ++m;
    } else if (m < aMask.size() && aMask[m] == u'*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::u16string_view::npos) {
      // The last "*" takes in one more character and the mask resumes behind it. For "ab.txt" and
      // "*.txt", "." fails against "a" and "b", then everything matches from index 2.
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  // The name is used up: trailing stars match nothing, while anything else left in the mask means
  // no match.
  while (m < aMask.size() && aMask[m] == u'*')
    ++m;
  return m == aMask.size();
}

bool IsFolder(const std::string& aPath)
{
  // stat follows symbolic links, so a link to a folder counts as a folder.
  struct stat info {};
  return ::stat(aPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Sole owner of a descriptor; a copy would close the same number twice. A negative handle means
// none, so the result of a failed open can be wrapped directly.
class TFd {
 public:
  explicit TFd(int aHandle) : fHandle(aHandle) {}
  ~TFd()
  {
    if (fHandle >= 0)
      ::close(fHandle);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fHandle; }
  int Release()
  {
    int handle = fHandle;
    fHandle = -1;
    return handle;
  }

 private:
  int fHandle;
};

}  // namespace

bool MatchesMask(std::u16string_view aName, std::u16string_view aMask)
{
  // Match alone would insist on a dot for "*.*" and leave out a name such as "README".
  if (aMask.empty() || aMask == u"*.*")
    return true;
  return Match(aName, aMask);
}

bool FolderExists(std::u16string_view aPath)
{
  return !aPath.empty() && IsFolder(pl::Utf16ToUtf8(aPath));
}

std::u16string WithTrailingBackslash(std::u16string_view aPath)
{
  std::u16string path(aPath);
  if (!path.empty() && path.back() != u'/')
    path += u'/';
  return path;
}

bool ListFiles(std::u16string_view aFolder, std::u16string_view aMask, pl::TStringList* aList)
{
  pl::Assert(aList != nullptr);
  if (!FolderExists(aFolder))
    return false;
  DIR* dir = ::opendir(pl::Utf16ToUtf8(aFolder).c_str());
  // The folder exists but cannot be opened: the answer stays true and nothing is added.
  if (!dir)
    return true;
  std::vector<std::u16string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    std::u16string name16 = pl::Utf8ToUtf16(name);
    if (MatchesMask(name16, aMask))
      names.push_back(std::move(name16));
  }
  ::closedir(dir);
  // readdir gives no particular order.
  std::sort(names.begin(), names.end(),
            [](const std::u16string& a, const std::u16string& b) { return pl::CompareText(a, b) < 0; });
  for (const std::u16string& name : names)
    aList->Add(name);
  return true;
}

int CopyFolderFiles(std::u16string_view aSource, std::u16string_view aTarget, std::u16string_view aMask)
{
  pl::TStringList names;
  if (!ListFiles(aSource, aMask, &names) || !FolderExists(aTarget))
    return 0;
  int copied = 0;
  for (int i = 0; i < names.Count(); ++i) {
    std::u16string source = WithTrailingBackslash(aSource) + names[i];
    if (IsFolder(pl::Utf16ToUtf8(source)))
      continue;
    try {
      CopyFileKeepDate(source, WithTrailingBackslash(aTarget) + names[i]);
      ++copied;
    } catch (const pl::Exception&) {
      // A file that cannot be copied only lowers the count.
    }
  }
  return copied;
}

void CopyFileKeepDate(std::u16string_view aSource, std::u16string_view aTarget)
{
  std::u16string sourceName(aSource), targetName(aTarget);
  TFd source(::open(pl::Utf16ToUtf8(aSource).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // fstat asks the open descriptor, not the name, so times and mode belong to the very file being
  // read.
  if (source.Get() < 0 || ::fstat(source.Get(), &info) != 0 || S_ISDIR(info.st_mode)) {
    int32_t error = source.Get() < 0 ? pl::GetLastOSError() : EISDIR;
    throw pl::EFOpenError(pl::Format(kFOpenError, {sourceName, pl::SysErrorMessage(error)}));
  }
  // A copy onto itself would truncate the only copy first.
  struct stat existing {};
  // Device and inode identify the file, so another spelling of the path or a link to the source is
  // caught too.
  if (::stat(pl::Utf16ToUtf8(aTarget).c_str(), &existing) == 0 && existing.st_dev == info.st_dev &&
      existing.st_ino == info.st_ino)
    throw pl::EFCreateError(pl::Format(kFCreateError, {targetName, pl::SysErrorMessage(EEXIST)}));
  // A newly created target is open to its owner only until the source's mode is set after the
  // data.
  TFd target(::open(pl::Utf16ToUtf8(aTarget).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (target.Get() < 0)
    throw pl::EFCreateError(pl::Format(kFCreateError, {targetName, pl::SysErrorMessage(pl::GetLastOSError())}));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(source.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw pl::EReadError(pl::SReadError);
    if (n == 0)
      break;
    // write may take less than offered: if 40000 of 65536 bytes go out, the next turn offers the
    // remaining 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(target.Get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      if (w < 0)
        throw pl::EWriteError(pl::SWriteError);
      done += w;
    }
  }
  // Set after the last write, since writing would move the modification time again.
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  bool ok = ::fchmod(target.Get(), info.st_mode & 07777) == 0 && ::futimens(target.Get(), times) == 0;
  int32_t error = ok ? 0 : pl::GetLastOSError();
  // Closed by hand because close can still report a failed write, which the destructor would
  // ignore. An earlier error is kept in preference to this one.
  if (::close(target.Release()) != 0 && ok) {
    ok = false;
    error = pl::GetLastOSError();
  }
  if (!ok)
    throw pl::EFCreateError(pl::Format(kFCreateError, {targetName, pl::SysErrorMessage(error)}));
}

}  // namespace tasklore
