// Host layout: where the system's machine-wide folders live.
//
// The system drive of the original platform maps to one root folder: "/" by default,
// or the folder named by the environment variable TAMSEL_HOST_ROOT (sandboxes, tests).
// Everything below follows from that root:
//   mutex_dir()   <root>/run/lock             lock files of named mutexes
//   system_dir()  <root>/usr/lib/tamsel       where link libraries are loaded from
//   backup_dir()  <root>/TSL_BACKUP           saved link libraries
//   runtime_dir() <root>/run/tamsel           sockets of simulated cameras
#pragma once

#include <string>

namespace plat {

class HostLayout {
 public:
  static constexpr const char* kRootVariable = "TAMSEL_HOST_ROOT";

  explicit HostLayout(std::string root);
  const std::string& root() const { return root_; }
  std::string mutex_dir() const;
  std::string system_dir() const;
  std::string backup_dir() const;
  std::string runtime_dir() const;

 private:
  std::string root_;  // no trailing separator, "" for "/"
};

// The layout of this process, read from the environment on first use.
const HostLayout& host();
// Tests: replace the process layout (takes effect for later calls).
void set_host_root(const std::string& root);

}  // namespace plat
