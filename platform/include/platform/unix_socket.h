// Unix-domain stream sockets: a connected stream, a listener that appears under its name
// only once it listens, and a file lock. Both ends of the still-image socket backend
// use them: the platform's client and the camsim daemon.
//
// Paths: a path that does not fit a socket address is ENAMETOOLONG, never cut (a cut
// path names another socket). Results are 0 or an errno value.
//
// Who may connect: a listening socket is made with mode 0600, so only its owner (and
// root) can connect, and both ends look at the other's credentials (SO_PEERCRED): the
// peer must run as the same user or as root. A connect to a peer of another user is
// EACCES; a server refuses such a client after accepting it (check_peer()), so that it
// can tell it why instead of leaving it waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace plat {

// True when `path` fits a socket address whole (a non-empty path of at most 107 bytes).
bool fits_unix_socket_address(const std::string& path);

// A connected stream socket.
//
// Thread-safety: one thread may send while another receives; shutdown() may be called
// from any thread and makes a blocked send or receive of another thread return.
class UnixStream {
 public:
  // Connects to the socket at `path`. `limit_ms` (0: none) bounds the connect (a
  // listener whose queue is full keeps a connect waiting) and every blocking send and
  // receive until set_io_limit() changes it. A peer of another user (not root) is
  // EACCES.
  static int connect(const std::string& path, uint32_t limit_ms, std::unique_ptr<UnixStream>* out);
  ~UnixStream() = default;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  // The kernel's limit on blocking sends and receives (0 clears it).
  int set_io_limit(uint32_t ms);
  // Asks for a send buffer of `bytes`; the kernel caps it, and failing is harmless.
  void set_send_buffer(int bytes);

  // Sends `header` and then `payload` (may be null when its length is 0) whole, as one
  // stream of bytes; never raises SIGPIPE. False once the connection broke.
  bool send_all(const uint8_t* header, size_t header_length, const uint8_t* payload,
                size_t payload_length);
  // Receives exactly `length` bytes. False when the connection ended or broke first.
  bool recv_all(uint8_t* buffer, size_t length);
  // Receives exactly `length` bytes by `deadline_ms`, a time of plat::clock().now_ms().
  // False when the time ran out or the connection ended or broke first.
  bool recv_all_by(uint8_t* buffer, size_t length, uint64_t deadline_ms);
  // Sends what it can at once without blocking; the number of bytes sent (0 when the
  // socket's buffer is full), or -1 once the connection broke.
  long send_some(const uint8_t* data, size_t length);

  // Waits up to `timeout_ms` of plat::clock() until there is something to read (or the
  // peer closed). False on time-out or error.
  bool wait_readable(uint32_t timeout_ms);
  // Waits up to `timeout_ms` of real time until a send would not block.
  bool wait_writable(uint32_t timeout_ms);
  // True when both directions of the peer are gone (it hung up, not merely ended its
  // sending); looks without waiting.
  bool peer_hung_up();
  // Ends both directions: the peer sees the end, blocked calls here return.
  void shutdown();
  // 0 when the peer runs as the caller's user or as root, EACCES when not (*uid, if
  // given, is the peer's user then), or an errno value.
  int check_peer(uint32_t* uid = nullptr) const;

 private:
  friend class UnixListener;
  explicit UnixStream(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A listening socket at a path.
//
// It appears under its name only once it listens, with mode 0600 (it is bound in a
// private temporary folder beside the path, given its mode there and renamed into
// place without replacing anything), so a client that sees the file can connect at
// once, and no other user ever could. A stale socket file at the path (one nobody accepts on)
// is removed first; a socket that is served gives EADDRINUSE; anything else at the path
// EEXIST, and is never removed. Callers that can race with another listener on the same
// path hold a FileLock beside it. The destructor removes the socket file if it is still
// the one this listener bound.
//
// Thread-safety: stop() may be called from any thread and from a signal handler; the
// rest from the thread that owns the listener.
class UnixListener {
 public:
  static int create(const std::string& path, int backlog, std::unique_ptr<UnixListener>* out);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Waits up to `timeout_ms` (real time) for a connection. 0 with *out set for a
  // connection, 0 with *out empty when the time ran out (or a client gave up before it
  // was taken), ECANCELED once stop() was called, EMFILE/ENFILE when this process is
  // out of descriptors for now, another errno value when accepting failed for good.
  int accept_connection(uint32_t timeout_ms, std::unique_ptr<UnixStream>* out);
  // Makes accept_connection() return ECANCELED, now and from then on. Async-signal-safe.
  void stop();

  const std::string& path() const { return path_; }

 private:
  UnixListener() = default;
  std::string path_;
  UniqueFd listen_fd_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  uint64_t device_ = 0;  // of the socket file this listener bound
  uint64_t inode_ = 0;
};

// An exclusive lock on a file, held for the object's life (released by the kernel when
// the process ends, too). The file is opened, and created (0644) when missing, without
// following a link and without blocking on a FIFO planted under its name; something
// other than a regular file gives EEXIST. A lock that another holder has gives
// EWOULDBLOCK at once. The file stays behind when the lock goes: removing it would let
// a third party lock a new file of that name while the second still holds the old one.
//
// Thread-safety: none needed; the object only holds the lock.
class FileLock {
 public:
  static int acquire(const std::string& path, std::unique_ptr<FileLock>* out);
  ~FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace plat
