// Clocks: the real one, a faster one and a hand-driven one for tests, and the
// process-wide choice between them.
#include "platform/clock.h"

#include <algorithm>
#include <thread>

namespace plat {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// A ManualClock never moves on its own, so its waiters look again after this much real
// time; short enough that a test advancing the clock sees the waiter react at once.
constexpr nanoseconds kManualSlice = std::chrono::microseconds(200);
// Shortest slice handed to a waiter of a ScaledClock: below this the sleep costs more
// than it saves.
constexpr nanoseconds kMinScaledSlice = std::chrono::microseconds(50);
// Longest single block on the real clock. Waits are re-checked at least this often,
// which bounds how long a wait of kInfinite-like length sleeps without looking.
constexpr nanoseconds kMaxRealSlice = std::chrono::hours(1);

RealClock g_real_clock;
std::atomic<Clock*> g_clock{&g_real_clock};

}  // namespace

uint64_t RealClock::now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch())
          .count());
}

void RealClock::sleep_ms(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

nanoseconds RealClock::real_slice(uint64_t ms) {
  const uint64_t max_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRealSlice).count());
  return std::chrono::milliseconds(std::min(ms, max_ms));
}

ScaledClock::ScaledClock(uint32_t factor, uint64_t start_ms)
    : factor_(factor == 0 ? 1 : factor), start_ms_(start_ms), origin_(steady_clock::now()) {}

uint64_t ScaledClock::now_ms() {
  const auto elapsed = std::chrono::duration_cast<nanoseconds>(steady_clock::now() - origin_);
  // Nanoseconds times the factor would overflow after some days at factor 1000; going
  // through microseconds keeps the range while staying finer than one scaled ms.
  const uint64_t real_us = static_cast<uint64_t>(elapsed.count()) / 1000;
  return start_ms_ + real_us * factor_ / 1000;
}

void ScaledClock::sleep_ms(uint32_t ms) {
  const uint64_t deadline = now_ms() + ms;
  for (uint64_t now = now_ms(); now < deadline; now = now_ms()) {
    std::this_thread::sleep_for(real_slice(deadline - now));
  }
}

nanoseconds ScaledClock::real_slice(uint64_t ms) {
  // ms of scaled time are ms * 1e6 / factor real nanoseconds; round up so that a waiter
  // does not wake a hair early and spin.
  const uint64_t cap = static_cast<uint64_t>(kMaxRealSlice.count());
  const uint64_t ms_capped = std::min<uint64_t>(ms, cap / 1000000u);
  const uint64_t ns = (ms_capped * 1000000u + factor_ - 1) / factor_;
  return std::max(nanoseconds(static_cast<nanoseconds::rep>(ns)), kMinScaledSlice);
}

nanoseconds ManualClock::real_slice(uint64_t /*ms*/) { return kManualSlice; }

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock(Clock* c) {
  g_clock.store(c != nullptr ? c : &g_real_clock, std::memory_order_release);
}

uint32_t tick_count() { return static_cast<uint32_t>(clock().now_ms()); }

void sleep_ms(uint32_t ms) { clock().sleep_ms(ms); }

}  // namespace plat
