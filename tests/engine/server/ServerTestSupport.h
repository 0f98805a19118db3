// Helpers of the server tests: an injected monotonic clock, running a case
// in a fresh thread (a fresh per-thread time-out state), the outcome of a
// time-out check, and the scale of the stress cases.
#pragma once

#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "tests/engine/storage/TableTestSupport.h"

#ifndef QUILL_STRESS_SCALE
#define QUILL_STRESS_SCALE 1
#endif

namespace quill::test {

// Runs aCase in a new thread and waits for it.
void RunInThread(const std::function<void()>& aCase);

// True when TimeoutCheck raises 15461 (any other outcome fails the test).
bool TimesOut();

// aCount times the scale of the stress cases (larger in the slow run).
constexpr int StressScale(int aCount)
{
  return aCount * QUILL_STRESS_SCALE;
}

// The clock reads the test's time, set with SetNow.
class InjectedClockTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static void SetNow(uint64_t aNow);
  static uint64_t Now();

 private:
  platform::TTickSource fPrevious = nullptr;
};

}  // namespace quill::test
