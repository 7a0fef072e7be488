// Version of the operating system, as the camera protocol asks for it.
//
// Some behaviour of the system depends on the version of the system it runs on: the
// camera link library sends its shut-down request on version 5.1 only. That version
// number belongs to the original platform's numbering, not to the kernel that runs
// here: a kernel release of 5.1 says nothing about what the camera expects. So this
// layer does not answer with the kernel release; it reports kReportedOsVersion, a
// version of the original platform that is not 5.1 (the shut-down request is not sent).
// Tests replace the answer with the hooks below.
//
// Thread-safety: all functions are thread-safe.
#pragma once

#include <cstdint>

namespace plat {

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
};

// What os_version() reports unless a test installed another answer.
constexpr OsVersion kReportedOsVersion{10, 0};

// False when the version cannot be determined (*out is then left alone).
bool os_version(OsVersion* out);

namespace testing {
// Every later query answers with this version, until reset_os_version().
void set_os_version(uint32_t major, uint32_t minor);
// Every later query fails, until reset_os_version().
void fail_os_version();
// Back to the reported version.
void reset_os_version();
}  // namespace testing

}  // namespace plat
