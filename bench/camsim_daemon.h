// A camsim daemon for a benchmark: a temporary folder with the card, the daemon started
// on a socket in it and ended (SIGTERM) with the object. The folder is removed at the end.
// Not thread-safe; one per program.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/camsim_daemon.h"

namespace bench {

class CamsimDaemon {
 public:
  CamsimDaemon() = default;
  CamsimDaemon(const CamsimDaemon&) = delete;
  CamsimDaemon& operator=(const CamsimDaemon&) = delete;

  ~CamsimDaemon() {
    process_.Stop();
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
    std::vector<std::string> args = {"--card", card, "--socket", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!process_.Start(binary, args, socket_)) return fail(process_.error());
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
  testsupport::CamsimDaemon process_;
};

}  // namespace bench
