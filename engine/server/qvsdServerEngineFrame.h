// The public-operation frame of the server objects, the object it lives on
// (TqvAbstractTimeoutObject: every object of a session that has an operation
// time-out and shares the session lock), and the padlocked child lists by
// which owners keep their children.
//
// The frame. Every public operation of a session, database, transaction
// context, cursor or statement is its inner part wrapped in the frame:
//   1. the object's own handle must be live (not being destroyed): else 9990;
//   2. TimeoutStart with the object's time-out (not forced);
//   3. Enter of the session lock (8455 for a second thread, 9990 for a
//      failed session);
//   4. the inner part;
//   5. Leave of the session lock (also when the inner part raised);
//   6. the thread's time-out as it was before step 2
//      (TqvOperationTimeoutScope).
// Every exception on the way, Enter's included, becomes the answer through
// the object's ErrorFromException (which leaves the message as the thread's
// pending error): public operations answer a code and raise nothing. A
// public operation is one line:
//
//   TqvErrorCode TqvServerDatabase::TableExists(std::u16string_view aName, ...)
//   {
//     return RunOperation([&] { return InternalTableExists(aName, ...); });
//   }
//
// The inner part answers a TqvErrorCode (or nothing, which counts as 0).
// RunInLock leaves out step 2 (operations that only take the lock),
// RunUnlocked leaves out step 3 (operations that must not enter the session
// lock, such as alias operations and opening a database). Name checks of
// arguments come before the frame; handles of other objects passed as
// arguments are checked inside with CheckHandle.
#pragma once

#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/server/qvsrTimeoutHandling.h"

namespace quill {

// Links of an item in its owner's list.
template <class T>
struct TqvChildLinks {
  T* Prior = nullptr;
  T* Next = nullptr;
};

// An owner's doubly linked list of children under a padlock. The child adds
// itself when it is made and removes itself when it is freed; the owner
// walks its children under the padlock, which is re-entrant, so a child
// freed inside the walk removes itself. A walk may free other children too
// (a cursor releasing its resources frees the cursors it opened, which sit
// in the same list): removing the child a walk would visit next moves that
// walk on to the one after it. FreeAll frees the children outside the
// padlock.
template <class T, TqvChildLinks<T> T::*Links>
class TqvChildList {
 public:
  TqvPadlock& Padlock() noexcept { return fPadlock; }
  // Walk under the padlock.
  T* First() const noexcept { return fFirst; }
  T* Last() const noexcept { return fLast; }
  static T* Next(const T* aItem) noexcept { return (aItem->*Links).Next; }
  bool IsEmpty() const noexcept { return fFirst == nullptr; }

  void Append(T* aItem)
  {
    TqvPadlockGuard guard(fPadlock);
    TqvChildLinks<T>& links = aItem->*Links;
    links.Prior = fLast;
    links.Next = nullptr;
    if (fLast)
      (fLast->*Links).Next = aItem;
    else
      fFirst = aItem;
    fLast = aItem;
  }

  // Nothing for an item that is not listed.
  void Remove(T* aItem)
  {
    TqvPadlockGuard guard(fPadlock);
    TqvChildLinks<T>& links = aItem->*Links;
    if (!links.Prior && fFirst != aItem)
      return;
    if (links.Prior)
      (links.Prior->*Links).Next = links.Next;
    else
      fFirst = links.Next;
    if (links.Next)
      (links.Next->*Links).Prior = links.Prior;
    else
      fLast = links.Prior;
    for (TWalk* walk = fWalks; walk; walk = walk->Outer)
      if (walk->Next == aItem)
        walk->Next = links.Next;
    links = {};
  }

  // Calls aFunction for every child, in list order, under the padlock.
  template <class F>
  void ForEach(F&& aFunction)
  {
    TqvPadlockGuard guard(fPadlock);
    TWalk walk{nullptr, fWalks};
    fWalks = &walk;
    TEndWalk endWalk{*this, walk};
    for (T* item = fFirst; item;) {
      walk.Next = Next(item);
      aFunction(item);
      item = walk.Next;
    }
  }

  // As ForEach, but aFunction runs outside the padlock (the walk still moves
  // on past children freed meanwhile), so that it may take padlocks that
  // others hold while they add or remove children here (a database's
  // extender padlock, under which a closing proxy frees databases of the
  // session's list). Only for children that no other thread frees
  // meanwhile, as in a failed session's clean-up.
  template <class F>
  void ForEachUnlocked(F&& aFunction)
  {
    TWalk walk{nullptr, nullptr};
    {
      TqvPadlockGuard guard(fPadlock);
      walk.Next = fFirst;
      walk.Outer = fWalks;
      fWalks = &walk;
    }
    TEndWalk endWalk{*this, walk};
    for (;;) {
      T* item = nullptr;
      {
        TqvPadlockGuard guard(fPadlock);
        item = walk.Next;
        if (item)
          walk.Next = Next(item);
      }
      if (!item)
        return;
      aFunction(item);
    }
  }

  // Frees every child (FreeUnlessDestroying) until only children that are
  // already being destroyed remain; those remove themselves. Each child is
  // picked under the padlock and freed outside it: freeing a child takes
  // other padlocks (a cursor its table's, a temporary table's last cursor
  // the folder's), and a thread that holds one of those while it adds a
  // child here (an opening cursor holds the folder's) must not wait for a
  // teardown that waits for it.
  void FreeAll()
  {
    for (;;) {
      T* item = nullptr;
      {
        TqvPadlockGuard guard(fPadlock);
        item = fFirst;
        while (item && item->IsDestroying())
          item = Next(item);
      }
      if (!item)
        return;
      TqvAbstractServerObject::FreeUnlessDestroying(item);
    }
  }

 private:
  // The walks under way, latest first (walks of several threads when some
  // run unlocked), each with the child it visits next.
  struct TWalk {
    T* Next;
    TWalk* Outer;
  };
  // Takes a walk off the list of walks, wherever it is.
  struct TEndWalk {
    TqvChildList& List;
    TWalk& Walk;
    ~TEndWalk()
    {
      TqvPadlockGuard guard(List.fPadlock);
      for (TWalk** link = &List.fWalks; *link; link = &(*link)->Outer)
        if (*link == &Walk) {
          *link = Walk.Outer;
          break;
        }
    }
  };

  TqvPadlock fPadlock;
  T* fFirst = nullptr;
  T* fLast = nullptr;
  TWalk* fWalks = nullptr;
};

// A server object of a session with an operation time-out (milliseconds, 0
// = none) and the session's lock (shared, not owned).
class TqvAbstractTimeoutObject : public TqvExtendableServerObject {
  QV_CLASS(TqvAbstractTimeoutObject)
 public:
  TqvAbstractTimeoutObject(TqvExtendableServerObject* aParent, uint32_t aTimeout, TqvSimpleLock* aSessionLock);

  uint32_t GetTimeout() const noexcept { return fTimeout; }
  virtual void SetTimeout(uint32_t aTimeout) { fTimeout = aTimeout; }
  TqvSimpleLock* GetSessionLock() const noexcept { return fSessionLock; }

  // The public option operations, in the session lock.
  TqvErrorCode DeleteOption(std::u16string_view aName) override;
  TqvErrorCode SetOption(std::u16string_view aName, std::u16string_view aValue) override;
  TqvErrorCode GetOwnOption(std::u16string_view aName, std::u16string& aValue) override;
  TqvErrorCode GetOption(std::u16string_view aName, std::u16string& aValue) override;
  TqvErrorCode GetOwnOptions(platform::TStringList& aList) override;
  TqvErrorCode GetAllOptions(platform::TStringList& aList) override;

  // The frame (see the top of this header).
  template <class F>
  TqvErrorCode RunOperation(F&& aInner) noexcept
  {
    return Frame(true, true, std::forward<F>(aInner));
  }
  template <class F>
  TqvErrorCode RunInLock(F&& aInner) noexcept
  {
    return Frame(false, true, std::forward<F>(aInner));
  }
  template <class F>
  TqvErrorCode RunUnlocked(F&& aInner) noexcept
  {
    return Frame(true, false, std::forward<F>(aInner));
  }

 protected:
  void SetSessionLock(TqvSimpleLock* aLock) noexcept { fSessionLock = aLock; }

 private:
  template <class F>
  TqvErrorCode Frame(bool aStartTimeout, bool aLock, F&& aInner) noexcept;
  // ErrorFromException, never raising.
  TqvErrorCode FrameError(const std::exception_ptr& aException) noexcept;

  uint32_t fTimeout;
  TqvSimpleLock* fSessionLock;
};

template <class F>
TqvErrorCode TqvAbstractTimeoutObject::Frame(bool aStartTimeout, bool aLock, F&& aInner) noexcept
{
  if (IsDestroying())
    return qvErrInvalidHandle;
  TqvErrorCode code = qvErrNone;
  bool entered = false;
  // Declared before the lock is entered: the thread's time-out is given
  // back only after the Leave below. It starts the operation's time-out
  // (step 2) as it saves the old one.
  TqvOperationTimeoutScope timeoutScope(aStartTimeout, fTimeout);
  // The thread's id, looked up once for the Enter and the Leave.
  uint32_t self = 0;
  try {
    if (aLock) {
      self = platform::GetCurrentThreadId();
      fSessionLock->Enter(self);
      entered = true;
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F>>)
      aInner();
    else
      code = aInner();
  } catch (...) {
    code = FrameError(std::current_exception());
  }
  if (entered) {
    // The last Leave of a failed session runs its clean-up, which may free
    // this object: nothing below touches it.
    try {
      fSessionLock->Leave(self);
    } catch (...) {
      // Leave raises only for a thread that is not inside.
      if (code == qvErrNone)
        code = qvErrReEntered;
    }
  }
  return code;
}

}  // namespace quill
