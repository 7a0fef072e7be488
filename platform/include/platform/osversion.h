// Version of the running operating system.
//
// Some behaviour of the system depends on the version of the system it runs on (the
// camera link library sends its shut-down request on one version only). On POSIX the
// version is the kernel release's first two numbers ("6.1.0-18-amd64" is 6.1). Tests
// replace the answer with the hooks below.
//
// Thread-safety: all functions are thread-safe.
#pragma once

#include <cstdint>

namespace plat {

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
};

// False when the version cannot be determined (*out is then left alone).
bool os_version(OsVersion* out);

namespace testing {
// Every later query answers with this version, until reset_os_version().
void set_os_version(uint32_t major, uint32_t minor);
// Every later query fails, until reset_os_version().
void fail_os_version();
// Back to the running system's version.
void reset_os_version();
}  // namespace testing

}  // namespace plat
