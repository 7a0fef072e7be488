// Fault injection counters: process-wide, lock-free.
#include "platform/testing.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace plat::testing {
namespace {

constexpr size_t kFaultKinds = static_cast<size_t>(Fault::kDeviceOpen) + 1;
std::array<std::atomic<uint32_t>, kFaultKinds> g_pending{};

std::atomic<uint64_t> g_device_requests{0};

std::atomic<uint32_t>& counter(Fault fault) { return g_pending[static_cast<size_t>(fault)]; }

}  // namespace

void fail_next(Fault fault, uint32_t count) { counter(fault).store(count); }

void clear_faults() {
  for (auto& c : g_pending) c.store(0);
}

bool take_fault(Fault fault) {
  auto& c = counter(fault);
  uint32_t pending = c.load();
  // Decrement only while something is pending, so that two threads cannot both take
  // the last failure.
  while (pending != 0) {
    if (c.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

uint64_t device_requests() { return g_device_requests.load(); }

void count_device_request() { g_device_requests.fetch_add(1, std::memory_order_relaxed); }

}  // namespace plat::testing
