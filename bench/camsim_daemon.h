// A camsim daemon for a benchmark: a temporary folder with the card, the daemon started
// on a socket in it and ended (SIGTERM) with the object. The folder is removed at the end.
// Not thread-safe; one per program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/still_image.h"

extern char** environ;

namespace bench {

class CamsimDaemon {
 public:
  CamsimDaemon() = default;
  CamsimDaemon(const CamsimDaemon&) = delete;
  CamsimDaemon& operator=(const CamsimDaemon&) = delete;

  ~CamsimDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Makes the folder, lets `fill_card` put files on the card, starts `binary` with
  // `extra` options and waits until it accepts connections. False with error() set.
  bool start(const std::string& binary, const std::function<void(const std::string&)>& fill_card,
             std::vector<std::string> extra = {}) {
    char pattern[] = "/tmp/camsim-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return fail("mkdtemp failed");
    dir_ = pattern;
    const std::string card = dir_ + "/card";
    std::filesystem::create_directory(card);
    if (fill_card) fill_card(card);
    socket_ = dir_ + "/cam.sock";

    std::vector<std::string> args = {binary, "--card", card, "--socket", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("cannot start " + binary);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!plat::still_image_device_present(socket_)) {
      if (std::chrono::steady_clock::now() > end) return fail("daemon did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }

  std::string dir_;
  std::string socket_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace bench
