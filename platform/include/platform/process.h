// Starting a program: an argument vector handed to the program as it stands, no shell.
//
// The program is named by its path (no search along PATH), and each argument reaches
// it as one argument, whatever blanks or shell characters it holds, so text taken from
// files or folder names can never turn into a command of its own. The child inherits
// the environment and the standard streams; every other descriptor of the platform is
// opened close-on-exec and stays behind.
//
// Thread-safety: Process::start is thread-safe; one Process object is not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

struct StartOptions {
  // Run the program as another user (for instance a viewer started by a program that
  // runs with administrator rights, on behalf of the user who started it). The child
  // takes `group` as its only group and `user` as its user before the program starts;
  // when that is not allowed, start() fails with EPERM and nothing runs.
  bool as_user = false;
  uint32_t user = 0;
  uint32_t group = 0;
};

class Process {
 public:
  // Starts argv[0] with the arguments argv (argv[0] included, as the program's own
  // name). Returns 0 once the program runs, or the reason it could not start (ENOENT
  // for a program that is not there, EACCES, EPERM, EINVAL for an empty vector).
  static int start(const std::vector<std::string>& argv, const StartOptions& options,
                   std::unique_ptr<Process>* out);
  // Does not stop the program: one that still runs goes on, and a background waiter
  // collects its exit so that it leaves nothing behind.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits up to timeout_ms (plat::clock()) for the program to end. True once it has
  // ended; *exit_code (when given) is its exit status, or 128 + the signal that ended
  // it.
  bool wait(uint32_t timeout_ms, int* exit_code = nullptr);
  int id() const { return pid_; }

 private:
  explicit Process(int pid) : pid_(pid) {}
  int pid_;
  bool ended_ = false;
  int exit_code_ = 0;
};

}  // namespace plat
