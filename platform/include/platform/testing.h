// Fault injection for tests: make the next N creations of an object kind fail.
// Thread-safe; counters are process-wide.
#pragma once

#include <cstdint>

namespace plat::testing {

enum class Fault { kEventCreate, kThreadStart, kMutexCreate, kDeviceOpen };

void fail_next(Fault fault, uint32_t count = 1);
void clear_faults();
// Consumes one pending failure of this kind; used by the platform layer itself.
bool take_fault(Fault fault);

// Requests that a still-image backend passed on to its device: frames sent to a camsim
// daemon, transfers submitted to a USB device. Requests a backend refuses itself (the
// device is known to be gone) are not counted. Tests compare two readings to show that a
// camera that went away costs no traffic and no busy loop. Process-wide.
uint64_t device_requests();
// Backend side: one more request went to a device.
void count_device_request();

}  // namespace plat::testing
