/*
 * Sounds the warning beep through an exchangeable handler, or else the terminal bell.
 */
#include "platform/Beep.h"

#include <atomic>

#include <unistd.h>

namespace quill::platform {

namespace {

std::atomic<TBeepHandler> gBeepHandler{nullptr};

void TerminalBell()
{
  if (isatty(STDERR_FILENO)) {
    const char bell = '\a';
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, &bell, 1);
  }
}

}  // namespace

void Beep() noexcept
{
  // Loaded once, so the pointer tested is the one called even if SetBeepHandler swaps it
  // meanwhile.
  TBeepHandler handler = gBeepHandler.load(std::memory_order_acquire);
  if (handler)
    handler();
  else
    TerminalBell();
}

TBeepHandler SetBeepHandler(TBeepHandler aHandler) noexcept
{
  return gBeepHandler.exchange(aHandler, std::memory_order_acq_rel);
}

}  // namespace quill::platform
