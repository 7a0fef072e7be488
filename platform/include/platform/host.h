// Host layout: where the system's machine-wide and per-user folders live.
//
// The system drive of the original platform maps to one root folder: "/" by default,
// or the folder named by the environment variable TAMSEL_HOST_ROOT (sandboxes, tests).
// Everything below follows from that root:
//   mutex_dir()          <root>/run/lock             lock files of machine-wide named
//                                                    mutexes (shared: 1777)
//   system_dir()         <root>/usr/lib/tamsel       where link libraries are loaded from
//   backup_dir()         <root>/TSL_BACKUP           saved link libraries
//   runtime_dir()        <root>/run/tamsel           parent of the per-user runtime
//                                                    folders (shared: 1777)
//   user_runtime_dir()   $XDG_RUNTIME_DIR/tamsel     the calling user's own folder (0700)
//                        or <root>/run/tamsel/<uid>
//   camsim_socket_dir()  = user_runtime_dir()        sockets of simulated cameras: where a
//                                                    daemon serves by default and where
//                                                    camera discovery looks
//   session_mutex_dir()  <user_runtime_dir()>/lock   lock files of per-session mutexes
//
// $XDG_RUNTIME_DIR is honoured only for the real root ("/") and only when it names an
// absolute folder: a process given a sandbox root keeps everything below that root, so
// tests and demos never reach the user's real session folder.
//
// Thread-safety: HostLayout is immutable; host() and set_host_root() may be called from
// any thread. The make_* functions may run concurrently (in threads or processes).
#pragma once

#include <string>

namespace plat {

class HostLayout {
 public:
  static constexpr const char* kRootVariable = "TAMSEL_HOST_ROOT";
  static constexpr const char* kUserRuntimeVariable = "XDG_RUNTIME_DIR";

  explicit HostLayout(std::string root);
  const std::string& root() const { return root_; }
  std::string mutex_dir() const;
  std::string system_dir() const;
  std::string backup_dir() const;
  std::string runtime_dir() const;
  std::string user_runtime_dir() const;
  std::string camsim_socket_dir() const;
  std::string session_mutex_dir() const;

  // Makes user_runtime_dir() when missing (in the fallback also the shared runtime_dir()
  // above it) and checks it: see make_private_folder(). Returns 0 or an errno value;
  // *problem (optional) then says in words what is wrong.
  int make_user_runtime_dir(std::string* problem = nullptr) const;

 private:
  std::string root_;  // no trailing separator, "" for "/"
};

// The layout of this process, read from the environment on first use.
const HostLayout& host();
// Tests: replace the process layout (takes effect for later calls).
void set_host_root(const std::string& root);

// A folder every user of the machine writes into (lock files, runtime folders): made
// when missing, with any missing parents (0755), as mode 1777 whatever the umask. An
// existing one is accepted only when it is owned by root or by the caller and, if
// others may write it, has the sticky bit: otherwise another user could remove or
// replace what the caller puts there. Returns 0, ENOTDIR or EPERM (refused), or the
// errno of a failed creation; *problem (optional) says why in words.
int make_shared_folder(const std::string& path, std::string* problem = nullptr);

// A folder of the calling user alone: made (0700) when missing, its parent must exist.
// An existing one must be a folder itself (not a link), owned by the caller, without
// any access for group or others. Returns 0, ENOTDIR or EPERM (refused), or the errno
// of a failed creation; *problem (optional) says why in words.
int make_private_folder(const std::string& path, std::string* problem = nullptr);

}  // namespace plat
