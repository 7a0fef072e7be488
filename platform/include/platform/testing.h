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

}  // namespace plat::testing
