// Events: manual and auto reset, and time-outs measured on the installed clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/testing.h"
#include "platform/thread.h"

namespace {

using plat::WaitResult;

// Real-time bound for conditions that other threads make true; only a broken
// implementation comes near it.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(Event, ManualResetStaysSetUntilReset) {
  auto ev = plat::Event::create(true, false);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->wait(0), WaitResult::kTimeout);
  ev->set();
  EXPECT_EQ(ev->wait(0), WaitResult::kGranted);
  EXPECT_EQ(ev->wait(plat::kInfinite), WaitResult::kGranted);
  EXPECT_TRUE(ev->is_set());
  ev->reset();
  EXPECT_FALSE(ev->is_set());
  EXPECT_EQ(ev->wait(0), WaitResult::kTimeout);
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  auto ev = plat::Event::create(false, true);
  ASSERT_NE(ev, nullptr);
  EXPECT_TRUE(ev->is_set());
  EXPECT_EQ(ev->wait(0), WaitResult::kGranted);
  EXPECT_FALSE(ev->is_set());
  EXPECT_EQ(ev->wait(0), WaitResult::kTimeout);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  auto ev = plat::Event::create(false, false);
  ASSERT_NE(ev, nullptr);
  std::atomic<int> released{0};
  std::vector<std::unique_ptr<plat::Thread>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(plat::Thread::start([&] {
      if (ev->wait(plat::kInfinite) != WaitResult::kGranted) return 1u;
      released.fetch_add(1);
      return 0u;
    }));
    ASSERT_NE(waiters.back(), nullptr);
  }
  for (int round = 1; round <= 3; ++round) {
    ev->set();
    ASSERT_TRUE(eventually([&] { return released.load() == round; }));
    ASSERT_TRUE(eventually([&] { return !ev->is_set(); }));
    EXPECT_EQ(released.load(), round);  // one set never lets two through
  }
  for (auto& t : waiters) {
    ASSERT_TRUE(t->join(plat::kInfinite));
    EXPECT_EQ(t->exit_code(), 0u);
  }
}

// Drives a ManualClock from another thread, 50 ms of clock time per step, and runs
// `at_action` once the clock has reached `action_ms` (before moving it further).
class Ticker {
 public:
  Ticker(plat::ManualClock* clock, uint64_t action_ms, std::function<void()> at_action)
      : thread_([=, this] {
          bool acted = !at_action;
          while (!stop_.load()) {
            if (!acted && clock->now_ms() >= action_ms) {
              at_action();
              acted = true;
            }
            clock->advance(50);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  ~Ticker() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Event, TimeoutRunsOnTheManualClock) {
  plat::ManualClock clock;
  plat::ScopedClock scoped(&clock);
  auto ev = plat::Event::create(true, false);
  ASSERT_NE(ev, nullptr);
  Ticker ticker(&clock, 0, nullptr);
  const uint64_t start = clock.now_ms();
  EXPECT_EQ(ev->wait(5000), WaitResult::kTimeout);
  EXPECT_GE(clock.now_ms(), start + 5000);  // real time does not end the wait early
}

TEST(Event, SetBeforeTheDeadlineGrantsTheWaiter) {
  plat::ManualClock clock;
  plat::ScopedClock scoped(&clock);
  auto ev = plat::Event::create(false, false);
  ASSERT_NE(ev, nullptr);
  // The clock starts at 0 and the waiter's deadline is 30000; the ticker sets the event
  // at 29000 before moving the clock on, so the signal comes first.
  Ticker ticker(&clock, 29000, [&] { ev->set(); });
  EXPECT_EQ(ev->wait(30000), WaitResult::kGranted);
  EXPECT_FALSE(ev->is_set());
}

TEST(Event, LongTimeoutEndsQuicklyOnAScaledClock) {
  plat::ScaledClock clock(1000);
  plat::ScopedClock scoped(&clock);
  auto ev = plat::Event::create(true, false);
  ASSERT_NE(ev, nullptr);
  const uint64_t start = clock.now_ms();
  EXPECT_EQ(ev->wait(30000), WaitResult::kTimeout);  // about 30 ms of real time
  EXPECT_GE(clock.now_ms(), start + 30000);
}

TEST(Event, CreateFailsWhenAFaultIsInjected) {
  plat::testing::fail_next(plat::testing::Fault::kEventCreate, 2);
  EXPECT_EQ(plat::Event::create(true, false), nullptr);
  EXPECT_EQ(plat::Event::create(false, false), nullptr);
  EXPECT_NE(plat::Event::create(true, false), nullptr);
  plat::testing::fail_next(plat::testing::Fault::kEventCreate, 5);
  plat::testing::clear_faults();
  EXPECT_NE(plat::Event::create(true, false), nullptr);
}

}  // namespace
