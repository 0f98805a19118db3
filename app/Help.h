// The ribbon's help button. The help file "tlh.chm" is not part of Tasklore:
// when one lies beside the program it is opened with the program the
// desktop has for it (through the dialogs seam); without it the button does
// nothing.
#pragma once

#include <string>

namespace tasklore {

inline constexpr char16_t kHelpFile[] = u"tlh.chm";

// GetProgramFolder + "tlh.chm" when that file exists, else an empty text.
std::u16string ApplicationHelpFile();
// Opens the help file; answers false when there is none or the desktop
// refuses to open it.
bool ShowHelp();

}  // namespace tasklore
