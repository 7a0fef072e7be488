// Serves a simulated camera on a Unix-domain socket: the daemon side of the socket
// backend of the still-image device interface.
//
// The framing is the platform's (platform/sti_socket_wire.h); the control op carries
// one line of Camera::apply_control, and its reply the camera's answer text.
//
// Each connection gets its own device handle of the camera and is served one request
// at a time, whole; connections are served side by side (an interrupt wait on one does
// not hold up another). A client that breaks the framing (unknown op, a payload above
// 64 MiB) is disconnected; nothing it sent reaches the camera. The daemon reads ahead of
// the request being played by at most 128 MiB of payload per connection; a client that
// sends more meanwhile (say, writes behind a bulk read that stays pending) is held back
// by its socket until the camera goes on, and a cancel it sends after them waits too.
// A frame whose buffer cannot be allocated ends its connection, not the daemon.
//
// Bounds (ServerLimits): at most 32 connections at once (one more gets a refusal in
// place of the greeting's answer: id 0, status 2, the reason as text, and is closed);
// a connection whose first request has not come whole within 10 s of plat::clock() is
// closed; and one memory budget of 256 MiB for the whole daemon holds the payloads read
// ahead and the buffers of reads of all connections together. A reader waits for room
// in it (held back by its socket, as above); a frame larger than the whole budget ends
// its connection; a read whose buffer finds no room within about 2 s fails (status 1).
// A client of another user (neither the daemon's nor root, by SO_PEERCRED) is refused
// the same way as one connection too many.
//
// Thread-safety: stop() may be called from any thread (and from a signal handler:
// it only writes to a pipe); the rest from the thread that owns the server.
#pragma once

#include <memory>
#include <string>

#include "camsim/camsim.h"

namespace camsim {

struct ServerLimits {
  size_t max_connections = 32;
  uint32_t greeting_timeout_ms = 10000;
  uint64_t memory_budget = 256ull << 20;
};

class SocketServer {
 public:
  // Binds `path` and listens. The server holds an exclusive lock on "<path>.lock"
  // (created when missing, left in place afterwards) for its whole life: when another
  // server holds it, EADDRINUSE at once. Under the lock a stale socket file (nobody
  // accepts on it) is replaced; a live one gives EADDRINUSE, a file that is not a socket
  // EEXIST (never removed); a path too long for a socket address ENAMETOOLONG. Returns 0
  // or an errno value. `camera` is borrowed and must outlive the server.
  static int create(Camera* camera, const std::string& path, std::unique_ptr<SocketServer>* out);
  // The same with other bounds (tests); EINVAL for a cap of 0 or a budget below 4 KiB.
  static int create(Camera* camera, const std::string& path, std::unique_ptr<SocketServer>* out,
                    const ServerLimits& limits);
  // The most bytes of the memory budget in use at any one time so far.
  uint64_t memory_peak() const;
  // Stops serving, ends every connection and removes the socket file (if it is still
  // the one this server made).
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Accepts and serves connections until stop(). Returns 0, or an errno value when
  // accepting fails for good.
  int run();
  // Makes run() return. Async-signal-safe.
  void stop();

  const std::string& path() const;

  struct Impl;

 private:
  explicit SocketServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends one control line to the camera served at `path` (a second process, such as
// `camsim --control`). Returns 0 when the camera understood it, EINVAL when it refused
// it, or an errno value of the connection; `answer` receives the camera's text.
int send_control(const std::string& path, const std::string& line, std::string* answer);

}  // namespace camsim
