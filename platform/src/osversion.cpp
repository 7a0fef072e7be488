// Version of the system as the camera protocol asks for it: the reported version of the
// original platform (never the kernel release), or the answer a test installed.
#include "platform/osversion.h"

#include <atomic>

namespace plat {

namespace {

enum class Override : int { kNone, kVersion, kFail };

// The override as one word, so that a query never sees a half-written version:
// bits 0-1 the kind, bits 2-31 unused, bits 32-47 major, bits 48-63 minor.
std::atomic<uint64_t> g_override{0};

uint64_t pack(Override kind, uint32_t major, uint32_t minor) {
  return static_cast<uint64_t>(kind) | (static_cast<uint64_t>(major & 0xFFFFu) << 32) |
         (static_cast<uint64_t>(minor & 0xFFFFu) << 48);
}

}  // namespace

bool os_version(OsVersion* out) {
  const uint64_t word = g_override.load();
  switch (static_cast<Override>(word & 0x3u)) {
    case Override::kVersion:
      out->major = static_cast<uint32_t>((word >> 32) & 0xFFFFu);
      out->minor = static_cast<uint32_t>((word >> 48) & 0xFFFFu);
      return true;
    case Override::kFail:
      return false;
    case Override::kNone:
      break;
  }
  *out = kReportedOsVersion;
  return true;
}

namespace testing {
void set_os_version(uint32_t major, uint32_t minor) {
  g_override.store(pack(Override::kVersion, major, minor));
}
void fail_os_version() { g_override.store(pack(Override::kFail, 0, 0)); }
void reset_os_version() { g_override.store(pack(Override::kNone, 0, 0)); }
}  // namespace testing

}  // namespace plat
