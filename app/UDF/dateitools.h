// Folder and file-copy helpers of the application. Paths use "/" as their
// separator. File masks use "*" and "?", match names ignoring case, and
// "*.*" matches every name.
#pragma once

#include <string>
#include <string_view>

namespace quill::platform {
class TStringList;
}

namespace tasklore {

bool FolderExists(std::u16string_view aPath);
// aPath with "/" appended, unless it is empty or already ends in "/".
std::u16string WithTrailingBackslash(std::u16string_view aPath);
// Adds the names in aFolder that match aMask ("*.*" when empty), subfolders
// included but not "." and "..", in name order; answers whether the folder
// exists. aList must be given.
bool ListFiles(std::u16string_view aFolder, std::u16string_view aMask, quill::platform::TStringList* aList);
// Copies the files of aSource matching aMask into aTarget (replacing files
// there; subfolders are skipped, aTarget is not created); answers the
// number of copies that succeeded (0 when either folder is missing).
int CopyFolderFiles(std::u16string_view aSource, std::u16string_view aTarget, std::u16string_view aMask);
// Copies a file, replacing the target, and gives the copy the source's
// modification time and mode. Raises EFOpenError, EFCreateError or
// EWriteError.
void CopyFileKeepDate(std::u16string_view aSource, std::u16string_view aTarget);
// True when aName matches aMask as ListFiles matches them.
bool MatchesMask(std::u16string_view aName, std::u16string_view aMask);

}  // namespace tasklore
