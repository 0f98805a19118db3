// The system beep: the short warning sound a program gives on a failed
// login and similar refusals. The host installs its own sound (the desktop
// application rings through its toolkit); without one the beep is the
// terminal bell when standard error is a terminal, and nothing otherwise.
#pragma once

namespace quill::platform {

void Beep() noexcept;

// The routine Beep calls; nullptr restores the terminal bell. Returns the
// routine installed before (tests install a counter).
using TBeepHandler = void (*)();
TBeepHandler SetBeepHandler(TBeepHandler aHandler) noexcept;

}  // namespace quill::platform
