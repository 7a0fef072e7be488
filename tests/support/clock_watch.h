// Waiting for the code under test to look at a ManualClock, instead of sleeping.
//
// A timed wait on a ManualClock reads the time at its start and again after every short
// real slice. So once a test has moved the clock, the wait has seen the new time as soon
// as the clock was read after the move, and it has made its decision on it (given up or
// waited on) by the time the clock is read again. Tests that need "still waiting at
// T - 1" therefore move the clock and then wait for two more reads; with no other thread
// reading that clock meanwhile, both come from the waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"

namespace testsupport {

// Waits (in real time, at most `limit`) until `clock` was read `count` more times than
// when the call began. False when that did not happen in time.
inline bool AwaitClockReads(const plat::ManualClock& clock, uint64_t count = 2,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const uint64_t target = clock.reads() + count;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (clock.reads() < target) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Waits (in real time, at most `limit`) until `condition` holds.
template <typename Condition>
bool AwaitCondition(Condition condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A clock that only the test moves, and that sleepers wait on: sleep_ms() returns once
// the test has moved the time far enough (a ManualClock's sleep moves the time itself,
// so a thread that sleeps in a loop would run its time away). It notes which threads
// have read it, so that a test can tell that a thread has got past a point where it
// first looks at the time.
class SteppedClock final : public plat::Clock {
 public:
  explicit SteppedClock(uint64_t start_ms) : now_(start_ms) {}
  uint64_t now_ms() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      readers_.insert(std::this_thread::get_id());
    }
    return now_.load();
  }
  void sleep_ms(uint32_t ms) override {
    const uint64_t until = now_.load() + ms;
    while (now_.load() < until) std::this_thread::sleep_for(kSlice);
  }
  std::chrono::nanoseconds real_slice(uint64_t) override { return kSlice; }
  void set(uint64_t ms) { now_.store(ms); }
  bool ReadBy(std::thread::id id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readers_.count(id) != 0;
  }
  // How many threads other than `id` have read the clock.
  size_t ReadersOtherThan(std::thread::id id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readers_.size() - readers_.count(id);
  }

 private:
  static constexpr std::chrono::microseconds kSlice{200};
  std::atomic<uint64_t> now_;
  mutable std::mutex mutex_;
  std::set<std::thread::id> readers_;
};

}  // namespace testsupport
