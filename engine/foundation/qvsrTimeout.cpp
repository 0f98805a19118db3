#include "engine/foundation/qvsrTimeout.h"

#include "engine/foundation/qvsrTypes.h"

namespace quill {

namespace {

// Below this many milliseconds an operation cannot finish a step in time.
constexpr uint32_t kTimeoutMargin = 10;

thread_local IqvOperationTimeout* tThreadTimeout = nullptr;

}  // namespace

IqvOperationTimeout* qvSetThreadTimeout(IqvOperationTimeout* aTimeout) noexcept
{
  IqvOperationTimeout* previous = tThreadTimeout;
  tThreadTimeout = aTimeout;
  return previous;
}

IqvOperationTimeout* qvGetThreadTimeout() noexcept
{
  return tThreadTimeout;
}

void TimeoutCheck()
{
  IqvOperationTimeout* timeout = tThreadTimeout;
  if (!timeout)
    return;
  const uint32_t remaining = timeout->GetRemaining();
  if (remaining != 0 && remaining < kTimeoutMargin)
    throw EqvServerException(qvErrTimeout);
  timeout->Continue();
}

uint32_t TimeoutRemaining()
{
  IqvOperationTimeout* timeout = tThreadTimeout;
  return timeout ? timeout->GetRemaining() : 0;
}

}  // namespace quill
