// Time source of the whole system: tick count, sleep and the length of every timed wait.
//
// Every time-out in the system (30 s block-mutex waits, 5 s wake-up retries, 50 ms
// notification pacing) is measured on plat::clock(). Tests install a ScaledClock or a
// ManualClock so that the code keeps its real constants while the suite stays fast.
//
// Thread-safety: all functions and all clock classes are thread-safe. set_clock() must
// not race with waits in progress: tests install a clock before starting threads and
// restore the real one after joining them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace plat {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds since an arbitrary start.
  virtual uint64_t now_ms() = 0;
  // Blocks the calling thread for `ms` of this clock's time.
  virtual void sleep_ms(uint32_t ms) = 0;
  // Longest real time a waiter may block before looking at now_ms() again, when it
  // still has `ms` of this clock's time to wait. Waits are cut into such slices.
  virtual std::chrono::nanoseconds real_slice(uint64_t ms) = 0;
};

// The wall clock of the machine (steady clock).
class RealClock final : public Clock {
 public:
  uint64_t now_ms() override;
  void sleep_ms(uint32_t ms) override;
  std::chrono::nanoseconds real_slice(uint64_t ms) override;
};

// Runs `factor` times faster than real time: a 30000 ms wait takes 30 ms at 1000.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(uint32_t factor, uint64_t start_ms = 0);
  uint64_t now_ms() override;
  void sleep_ms(uint32_t ms) override;
  std::chrono::nanoseconds real_slice(uint64_t ms) override;

 private:
  const uint32_t factor_;
  const uint64_t start_ms_;
  const std::chrono::steady_clock::time_point origin_;
};

// Time moves only through advance() and sleep_ms(); waiters poll in short real slices
// and see the new time as soon as a test (or a sleeping thread) advances it.
// Every now_ms() is counted, so that a test can wait until a waiter has looked at the
// time it set (instead of sleeping and hoping it did); the test itself reads the time
// with peek_ms(), which is not counted.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t start_ms = 0) : now_(start_ms) {}
  uint64_t now_ms() override {
    reads_.fetch_add(1);
    return now_.load();
  }
  void sleep_ms(uint32_t ms) override { advance(ms); }
  std::chrono::nanoseconds real_slice(uint64_t ms) override;
  void advance(uint64_t ms) { now_.fetch_add(ms); }
  void set(uint64_t ms) { now_.store(ms); }
  uint64_t peek_ms() const { return now_.load(); }
  uint64_t reads() const { return reads_.load(); }

 private:
  std::atomic<uint64_t> now_;
  std::atomic<uint64_t> reads_{0};
};

// The clock in use; a RealClock unless a test installed another.
Clock& clock();
// Installs `c` (borrowed, must outlive its use); nullptr restores the real clock.
void set_clock(Clock* c);

// Milliseconds since start, cut to 32 bits: wraps like a system tick count, so callers
// compare with unsigned differences.
uint32_t tick_count();
void sleep_ms(uint32_t ms);

// RAII helper for tests.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { set_clock(c); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace plat
