// The operation time-out of the calling thread. The server engine gives each
// operation it runs for a client a deadline (or none) and may cancel it;
// long walks over records, keys or blocks call TimeoutCheck between steps,
// so that an operation that has run out of time ends with the time-out
// error instead of running on.
//
// The server engine implements IqvOperationTimeout and installs one object
// per running operation for the thread that runs it. A thread without an
// installed object, or whose object has no deadline, never times out.
#pragma once

#include <cstdint>

namespace quill {

// What the server engine knows about the calling thread's operation.
class IqvOperationTimeout {
 public:
  // Milliseconds left to the deadline: 0 = no deadline, 1 = passed or
  // cancelled, otherwise at least 1.
  virtual uint32_t GetRemaining() = 0;
  // Called by TimeoutCheck when the operation goes on: the place where the
  // server runs the thread's periodic hook (at most once a second) and
  // lowers the thread's priority once that time has come.
  virtual void Continue() = 0;

 protected:
  ~IqvOperationTimeout() = default;
};

// Installs aTimeout for the calling thread (nullptr: none) and returns the
// object installed before. The object must outlive its installation.
// The calling thread's installed time-out (nullptr: none). Every public
// server operation reads and sets it twice: the accessors are inline.
extern thread_local constinit IqvOperationTimeout* qvThreadTimeoutSlot;

inline IqvOperationTimeout* qvSetThreadTimeout(IqvOperationTimeout* aTimeout) noexcept
{
  IqvOperationTimeout* previous = qvThreadTimeoutSlot;
  qvThreadTimeoutSlot = aTimeout;
  return previous;
}

inline IqvOperationTimeout* qvGetThreadTimeout() noexcept
{
  return qvThreadTimeoutSlot;
}

// Raises EqvServerException 15461 "The operation could not be completed in
// the allotted time." when the calling thread's deadline is less than 10 ms
// away or its operation was cancelled; otherwise lets the operation go on
// (IqvOperationTimeout::Continue) and returns.
void TimeoutCheck();
// The milliseconds left to the calling thread's deadline: 0 = no deadline,
// 1 = passed or cancelled.
uint32_t TimeoutRemaining();

}  // namespace quill
