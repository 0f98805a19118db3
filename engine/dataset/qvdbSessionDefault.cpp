// The default session of each thread (TqvBaseSession::GetDefault,
// SetDefault, GetThreadDefaultSession in qvdbSession.h). A file of its own:
// the session-owned components ask for the thread's default session, and
// the session's own file needs those components' files.
#include "engine/dataset/qvdbSession.h"

#include <mutex>

namespace quill {

// ---------------------------------------------------------------------------
// Default sessions
//
// Each thread that names a default session has a slot, made on first use and
// freed when the thread ends. A session that is a default points at its
// slot. Both directions are changed only under one mutex, so neither a
// session freed in another thread nor a thread that ends leaves a pointer
// to something gone.

struct TqvDefaultSessionSlot {
  TqvBaseSession* Session = nullptr;

  // The thread of the slot ends: its session is no longer a default.
  static void ThreadEnded(TqvDefaultSessionSlot* aSlot) noexcept
  {
    if (aSlot->Session)
      aSlot->Session->fDefaultSlot = nullptr;
  }
};

namespace {

std::mutex gDefaultMutex;

struct TThreadDefault {
  TqvDefaultSessionSlot* Slot = nullptr;
  ~TThreadDefault()
  {
    std::lock_guard<std::mutex> guard(gDefaultMutex);
    if (Slot) {
      TqvDefaultSessionSlot::ThreadEnded(Slot);
      delete Slot;
    }
  }
};

thread_local TThreadDefault tThreadDefault;

// Under gDefaultMutex.
TqvDefaultSessionSlot& ThreadSlot()
{
  if (!tThreadDefault.Slot)
    tThreadDefault.Slot = new TqvDefaultSessionSlot();
  return *tThreadDefault.Slot;
}

}  // namespace

bool TqvBaseSession::GetDefault()
{
  bool isDefault = false;
  bool misused = false;
  {
    std::lock_guard<std::mutex> guard(gDefaultMutex);
    TqvDefaultSessionSlot* own = tThreadDefault.Slot;
    isDefault = own && own->Session == this;
    misused = isDefault != (fDefaultSlot != nullptr) || (isDefault && fDefaultSlot != own);
  }
  if (misused)
    RaiseErrorCodeMsg(qvErrReEntered, kDefaultInOtherThread);
  return isDefault;
}

void TqvBaseSession::SetDefault(bool aValue)
{
  if (!aValue) {
    std::lock_guard<std::mutex> guard(gDefaultMutex);
    if (fDefaultSlot && fDefaultSlot->Session == this)
      fDefaultSlot->Session = nullptr;
    fDefaultSlot = nullptr;
    return;
  }
  if (GetDefault())
    return;
  if (TqvBaseSession* previous = GetThreadDefaultSession())
    previous->SetDefault(false);
  std::lock_guard<std::mutex> guard(gDefaultMutex);
  TqvDefaultSessionSlot& slot = ThreadSlot();
  slot.Session = this;
  fDefaultSlot = &slot;
}

TqvBaseSession* TqvBaseSession::GetThreadDefaultSession()
{
  std::lock_guard<std::mutex> guard(gDefaultMutex);
  return tThreadDefault.Slot ? tThreadDefault.Slot->Session : nullptr;
}

}  // namespace quill
