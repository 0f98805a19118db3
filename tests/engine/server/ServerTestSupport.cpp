/*
 * The tick source that SetUp installs reads one atomic value of the process, so SetNow moves the
 * time for threads of RunInThread too, until TearDown puts the previous source back.
 */
#include "tests/engine/server/ServerTestSupport.h"

#include <atomic>
#include <thread>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/qvsrTypes.h"

namespace quill::test {

namespace {

std::atomic<uint64_t> gNow{0};

}  // namespace

void RunInThread(const std::function<void()>& aCase)
{
  std::thread thread(aCase);
  thread.join();
}

bool TimesOut()
{
  try {
    TimeoutCheck();
  } catch (const EqvServerException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrTimeout);
    return true;
  }
  return false;
}

void InjectedClockTest::SetUp()
{
  // Set before the source is installed, so its first reading is 1 and not a value left by an
  // earlier test.
  gNow = 1;
  fPrevious = platform::SetTickSource([] { return gNow.load(); });
}

void InjectedClockTest::TearDown()
{
  platform::SetTickSource(fPrevious);
}

void InjectedClockTest::SetNow(uint64_t aNow)
{
  gNow = aNow;
}

uint64_t InjectedClockTest::Now()
{
  return gNow;
}

}  // namespace quill::test
