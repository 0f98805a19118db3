// The program's images: its own icon (window, task bar, the ribbon's
// application button), drawn here so that it needs no file beside the
// program, and the images of the ribbon's buttons, standard freedesktop icons
// by name from the desktop's icon theme, or from Adwaita (Debian's
// adwaita-icon-theme, in the install list) where the desktop's theme lacks
// one or no desktop names a theme.
#pragma once

#include <QIcon>

namespace tasklore {

// The program's icon: a sheet of a task list with a check mark on a blue
// tile, at 16 to 256 pixels.
QIcon ProgramIcon();

// The freedesktop icon aName (e.g. "document-new"); a null icon when neither
// the desktop's theme nor Adwaita has it.
QIcon ThemeIcon(const char* aName);

}  // namespace tasklore
