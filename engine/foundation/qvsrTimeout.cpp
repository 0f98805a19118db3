#include "engine/foundation/qvsrTimeout.h"

#include "engine/foundation/qvsrTypes.h"

namespace quill {

namespace {

// Below this many milliseconds an operation cannot finish a step in time.
constexpr uint32_t kTimeoutMargin = 10;

}  // namespace

thread_local constinit IqvOperationTimeout* qvThreadTimeoutSlot = nullptr;

void TimeoutCheck()
{
  IqvOperationTimeout* timeout = qvThreadTimeoutSlot;
  if (!timeout)
    return;
  const uint32_t remaining = timeout->GetRemaining();
  if (remaining != 0 && remaining < kTimeoutMargin)
    throw EqvServerException(qvErrTimeout);
  timeout->Continue();
}

uint32_t TimeoutRemaining()
{
  IqvOperationTimeout* timeout = qvThreadTimeoutSlot;
  return timeout ? timeout->GetRemaining() : 0;
}

}  // namespace quill
