// Timed waits on a condition variable, measured on plat::clock().
//
// Every timed wait of the platform layer goes through here: the time-out is a
// deadline on the installed clock, and the thread blocks only for the real slice the
// clock allows before it looks at the time again. This is what lets a test clock run
// a 30 s time-out in milliseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/sync.h"

namespace plat::detail {

// A point on plat::clock() by which a wait gives up; kInfinite never does.
class Deadline {
 public:
  explicit Deadline(uint32_t timeout_ms)
      : infinite_(timeout_ms == kInfinite), end_(infinite_ ? 0 : clock().now_ms() + timeout_ms) {}
  bool infinite() const { return infinite_; }
  // Milliseconds of clock time left; 0 once passed (never 0 for kInfinite).
  uint64_t remaining() const {
    if (infinite_) return UINT64_MAX;
    const uint64_t now = clock().now_ms();
    return now >= end_ ? 0 : end_ - now;
  }
  bool passed() const { return remaining() == 0; }

 private:
  bool infinite_;
  uint64_t end_;
};

// Waits on `cv` (with `lock` held) until `ready()` holds or the deadline passes.
// Returns ready(). A deadline that has already passed only tests.
template <class Ready>
bool wait_until_ready(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      const Deadline& deadline, Ready ready) {
  while (!ready()) {
    if (deadline.infinite()) {
      cv.wait(lock);
      continue;
    }
    const uint64_t left = deadline.remaining();
    if (left == 0) return false;
    cv.wait_for(lock, clock().real_slice(left));
  }
  return true;
}

}  // namespace plat::detail
