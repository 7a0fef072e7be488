// The invoking user of a program started through sudo or pkexec.
#include "platform/invoker.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace plat {
namespace {

// A decimal id from the environment; false when unset or not a plain number.
bool id_from_env(const char* name, uint32_t* out) {
  const std::string v = environment_text(name);
  if (v.empty()) return false;
  const char* end = v.data() + v.size();
  // from_chars takes no sign or blanks and reports values above UINT32_MAX as out of range; with
  // the end check, "12a", " 12", "-1" and "" all give false.
  auto [ptr, ec] = std::from_chars(v.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

bool primary_group(uint32_t user, uint32_t* group) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles on ERANGE up to 1 MiB; any other error or an unknown user (found left
    // null) gives false.
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return false;
    *group = found->pw_gid;
    return true;
  }
}

}  // namespace

Invoker invoking_user(uint32_t* user, uint32_t* group) {
  // Not running as root: the caller is the user, and *user and *group are left untouched.
  if (::geteuid() != 0) return Invoker::kSelf;
  uint32_t u = 0;
  uint32_t g = 0;
  if (environment_value("SUDO_UID")) {
    // A set but malformed SUDO_UID gives kUnknown rather than trying PKEXEC_UID; a missing or bad
    // SUDO_GID falls back to the user's primary group.
    if (!id_from_env("SUDO_UID", &u)) return Invoker::kUnknown;
    if (!id_from_env("SUDO_GID", &g) && !primary_group(u, &g)) return Invoker::kUnknown;
  } else if (environment_value("PKEXEC_UID")) {
    if (!id_from_env("PKEXEC_UID", &u) || !primary_group(u, &g)) return Invoker::kUnknown;
  } else {
    return Invoker::kSelf;
  }
  // Invoked by root itself counts as kSelf; *user and *group are written only for kUser.
  if (u == 0) return Invoker::kSelf;
  *user = u;
  *group = g;
  return Invoker::kUser;
}

}  // namespace plat
