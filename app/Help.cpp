/*
 * Finds the help file in the program folder and opens it through the installed dialogs.
 */
#include "app/Help.h"

#include <sys/stat.h>

#include "app/Dialogs.h"
#include "app/UDF/tools.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

std::u16string ApplicationHelpFile()
{
  std::u16string name = GetProgramFolder() + kHelpFile;
  struct stat info {};
  // A directory of that name does not count; a link to a regular file does.
  if (::stat(pl::Utf16ToUtf8(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return {};
  return name;
}

bool ShowHelp()
{
  std::u16string name = ApplicationHelpFile();
  return !name.empty() && Dialogs().OpenWithAssociatedProgram(name);
}

}  // namespace tasklore
