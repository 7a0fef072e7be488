// Who asked for this process: the user on whose behalf a program runs that was started
// with administrator rights through sudo or pkexec.
//
// A program running as the superuser for someone else should start helpers that show
// things to that person (a text viewer) as that person, not with the superuser's rights.
//
// Thread-safety: thread-safe (reads the environment and the user database).
#pragma once

#include <cstdint>

namespace plat {

enum class Invoker {
  kSelf,     // not the superuser, or the superuser acting for itself: start helpers as is
  kUser,     // the superuser acting for *user / *group (from sudo or pkexec)
  kUnknown,  // started through sudo or pkexec, but the user cannot be told: start nothing
};

// From SUDO_UID / SUDO_GID (sudo) or PKEXEC_UID (pkexec, the group from the user
// database), looked at only when the effective user is the superuser. An invoker that is
// the superuser itself counts as kSelf.
Invoker invoking_user(uint32_t* user, uint32_t* group);

}  // namespace plat
