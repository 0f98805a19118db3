/*
 * Drives TimeoutCheck and TimeoutRemaining with a fake operation whose deadline and cancellation
 * the tests control. The fixture installs it for the current thread; a check then asks for the
 * remaining time and either raises qvErrTimeout or calls Continue, which the fake counts.
 */
#include "engine/foundation/qvsrTimeout.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvsrTypes.h"

namespace quill {
namespace qvsrTimeout_test {
namespace {

// An operation with a deadline on the monotonic clock, or none, that may be
// cancelled; counts how often it was let go on.
class TTestTimeout : public IqvOperationTimeout {
 public:
  using TClock = std::chrono::steady_clock;

  void SetDeadlineIn(std::chrono::milliseconds aTime) { fDeadline = TClock::now() + aTime; }
  void Cancel() { fCancelled = true; }

  uint32_t GetRemaining() override
  {
    // Cancellation is tested before the deadline, so a cancelled operation without one reports 1
    // and not the 0 that means unlimited.
    if (fCancelled)
      return 1;
    if (fDeadline == TClock::time_point{})
      return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fDeadline - TClock::now()).count();
    // The cast cuts off fractions, so 0.4 ms left would become 0 and read as no deadline, and a
    // negative value would wrap to a huge unsigned one. Both are raised to 1.
    return left < 1 ? 1 : static_cast<uint32_t>(left);
  }
  void Continue() override { ++Continued; }

  int Continued = 0;

 private:
  TClock::time_point fDeadline{};
  bool fCancelled = false;
};

// Installs a timeout for the test's thread and removes it again.
class TimeoutCheckTest : public ::testing::Test {
 protected:
  // The fixture owns fTimeout and the thread refers to it by pointer, so TearDown must put the
  // previous one back before the fixture is destroyed.
  void SetUp() override { fPrevious = qvSetThreadTimeout(&fTimeout); }
  void TearDown() override { qvSetThreadTimeout(fPrevious); }

  bool TimesOut()
  {
    try {
      TimeoutCheck();
    } catch (const EqvServerException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrTimeout);
      EXPECT_EQ(platform::Utf16ToUtf8(e.GetErrorMessage()),
                "The operation could not be completed in the allotted time.");
      return true;
    }
    return false;
  }

  TTestTimeout fTimeout;
  IqvOperationTimeout* fPrevious = nullptr;
};

TEST(TimeoutCheck, AThreadWithoutAnOperationNeverTimesOut)
{
  IqvOperationTimeout* previous = qvSetThreadTimeout(nullptr);
  EXPECT_NO_THROW(TimeoutCheck());
  EXPECT_EQ(TimeoutRemaining(), 0u);
  qvSetThreadTimeout(previous);
}

TEST_F(TimeoutCheckTest, NoDeadlineGoesOnAndReportsZero)
{
  EXPECT_FALSE(TimesOut());
  EXPECT_FALSE(TimesOut());
  EXPECT_EQ(fTimeout.Continued, 2);
  EXPECT_EQ(TimeoutRemaining(), 0u);
}

TEST_F(TimeoutCheckTest, ADeadlineFarAheadGoesOn)
{
  fTimeout.SetDeadlineIn(std::chrono::minutes(5));
  EXPECT_FALSE(TimesOut());
  EXPECT_EQ(fTimeout.Continued, 1);
  // Five minutes are 300000 ms, so the bound of 60000 leaves ample room for a slow run.
  EXPECT_GT(TimeoutRemaining(), 60000u);
}

TEST_F(TimeoutCheckTest, ADeadlineLessThanTenMillisecondsAwayOrPassedRaises)
{
  fTimeout.SetDeadlineIn(std::chrono::milliseconds(5));
  EXPECT_TRUE(TimesOut());
  // The first check raises with up to 5 ms still left; after this sleep the deadline has passed.
  // Neither check may call Continue.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(TimesOut());
  EXPECT_EQ(TimeoutRemaining(), 1u);
  EXPECT_EQ(fTimeout.Continued, 0);
}

TEST_F(TimeoutCheckTest, ACancelledOperationRaisesAlsoWithoutDeadline)
{
  fTimeout.Cancel();
  EXPECT_TRUE(TimesOut());
  EXPECT_EQ(TimeoutRemaining(), 1u);
}

TEST_F(TimeoutCheckTest, TheInstallationBelongsToOneThread)
{
  fTimeout.Cancel();
  // Starts as true so that only a normal return from TimeoutCheck can clear it. The catch-all is
  // needed because an exception leaving a thread's function ends the process.
  bool otherTimedOut = true;
  std::thread other([&] {
    try {
      TimeoutCheck();
      otherTimedOut = false;
    } catch (...) {
    }
  });
  // Joining first makes the plain bool safe to read here.
  other.join();
  EXPECT_FALSE(otherTimedOut);
  EXPECT_TRUE(TimesOut());
}

}  // namespace
}  // namespace qvsrTimeout_test
}  // namespace quill
