// The camsim daemon as a second process, for tests and benchmarks: started with its
// arguments, waited for until its socket serves, ended with SIGTERM (SIGKILL when it does
// not end) when the object goes. Header-only, so that benchmarks can use it without the
// test support library. Not thread-safe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/still_image.h"

extern char** environ;

namespace testsupport {

// The daemon of this build as ctest names its folder (TAMSEL_TEST_BINARY_DIR), or ""
// when the variable is not set or the daemon was not built.
inline std::string CamsimBinaryOfThisBuild() {
  const char* dir = std::getenv("TAMSEL_TEST_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  const std::filesystem::path binary = std::filesystem::path(dir) / "camsim" / "camsim";
  std::error_code ec;
  return std::filesystem::exists(binary, ec) ? binary.string() : "";
}

class CamsimDaemon {
 public:
  CamsimDaemon() = default;
  ~CamsimDaemon() { Stop(); }
  CamsimDaemon(const CamsimDaemon&) = delete;
  CamsimDaemon& operator=(const CamsimDaemon&) = delete;

  // Starts `binary` with `args` (argv[0] is added) and, when `socket` is not empty,
  // waits (real time: the daemon is another process) until a device opens there. The
  // daemon's output goes to `log` (appended) when given, otherwise to /dev/null.
  // False with error() set.
  bool Start(const std::string& binary, const std::vector<std::string>& args,
             const std::string& socket, const std::string& log = "") {
    Stop();
    std::vector<std::string> text = {binary};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.empty() ? "/dev/null" : log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!log.empty()) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return Fail("cannot start " + binary);
    }
    if (socket.empty()) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!plat::still_image_device_present(socket)) {
      if (std::chrono::steady_clock::now() > end) return Fail("daemon did not start serving");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Ends the daemon; its exit status (128 + signal when a signal ended it), or -1 when
  // none runs.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = WaitExit(10000);
    if (status < 0) {
      ::kill(pid_, SIGKILL);
      status = WaitExit(10000);
    }
    pid_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }

  int WaitExit(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (r < 0 || std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace testsupport
