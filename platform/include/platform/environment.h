// The environment of the process: the one place where the system reads its variables.
//
// The variables the system reads, and who reads them:
//   TAMSEL_HOST_ROOT       the host root of a sandbox (platform/host.h)
//   XDG_RUNTIME_DIR        the user's runtime folder, for camera sockets (platform/host.h)
//   TAMSEL_CAMERA_PORT     a camera port that discovery takes first (platform/camera_ports.h)
//   SUDO_UID, SUDO_GID,    the user who started a program with administrator rights
//   PKEXEC_UID             (platform/invoker.h)
//   QZLLUSB_TRACE          the link library's trace lines go to stderr (camlink's trace)
//   CORVANE_README_VIEWER  the program that shows the package's readme (the wizard)
//   CORVANE_RETRY_CLOCK_SCALE  the wizard's own repetitions (camera search, busy camera)
//                          run that many times faster, for end-to-end tests (the wizard)
// A new variable is read through these functions and added to this list.
//
// Thread-safety: thread-safe as long as nothing changes the environment meanwhile (tests
// change it only while no other thread reads it).
#pragma once

#include <optional>
#include <string>

namespace plat {

// The value of `name`, or nothing when it is not set.
std::optional<std::string> environment_value(const char* name);
// The value of `name`, or "" when it is not set.
std::string environment_text(const char* name);
// True when `name` is set to something other than "" and "0": a switch.
bool environment_switch(const char* name);

}  // namespace plat
