// Unix-domain stream sockets and the file lock on POSIX.
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "timed_wait.h"

namespace plat {
namespace {

bool fill_address(const std::string& path, struct sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

int set_limit(int fd, uint32_t ms) {
  const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return errno;
  }
  return 0;
}

// True when a connection to `addr` is taken (something serves it); *err is the
// connect's failure otherwise.
bool served(const struct sockaddr_un& addr, int* err) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) {
    *err = errno;
    return false;
  }
  if (::connect(probe.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  *err = errno;
  return false;
}

// 0 when the process at the other end of the connected Unix socket `fd` runs as the
// caller's user or as root, EACCES when not (*uid, if given, is the peer's user), or
// an errno value.
int check_socket_peer(int fd, uint32_t* uid = nullptr) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return errno;
  if (size != sizeof cred) return EPROTO;
  if (uid != nullptr) *uid = static_cast<uint32_t>(cred.uid);
  return cred.uid == ::geteuid() || cred.uid == 0 ? 0 : EACCES;
}

// Binds the unbound Unix stream socket `fd` at `path` and makes it listen: in a private
// staging folder, mode 0600, renamed into place without replacing anything (a path
// taken is EADDRINUSE). It does not look at what is at the path first. *device and
// *inode receive the socket file's identity.
int listen_private_socket(int fd, const std::string& path, int backlog, uint64_t* device,
                          uint64_t* inode) {
  struct sockaddr_un addr;
  if (!fill_address(path, &addr)) return ENAMETOOLONG;
  // The socket is bound in a folder of our own (0700) and gets its mode there: bound
  // in place, it would show for a moment with the mode the umask leaves, and another
  // user could connect in that moment. Renamed into place once it listens, a client that
  // sees the file can connect at once.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string staging = folder + ".listen-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) return errno;
  UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int err = dir.valid() ? 0 : errno;
  // Where the staging path does not fit a socket address, the folder is named through
  // its descriptor.
  struct sockaddr_un bind_addr;
  if (err == 0 && !fill_address(staging + "/s", &bind_addr) &&
      !fill_address("/proc/self/fd/" + std::to_string(dir.get()) + "/s", &bind_addr)) {
    err = ENAMETOOLONG;
  }
  bool bound = false;
  if (err == 0) {
    if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&bind_addr), sizeof bind_addr) == 0) {
      bound = true;
    } else {
      err = errno;
    }
  }
  struct stat st {};
  if (err == 0 && (::fchmodat(dir.get(), "s", 0600, 0) != 0 || ::listen(fd, backlog) != 0 ||
                   ::fstatat(dir.get(), "s", &st, AT_SYMLINK_NOFOLLOW) != 0)) {
    err = errno;
  }
  if (err == 0 && ::renameat2(dir.get(), "s", AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno == EEXIST ? EADDRINUSE : errno;
  }
  if (err != 0 && bound) ::unlinkat(dir.get(), "s", 0);
  ::rmdir(staging.c_str());
  if (err != 0) return err;
  *device = st.st_dev;
  *inode = st.st_ino;
  return 0;
}

}  // namespace

bool fits_unix_socket_address(const std::string& path) {
  struct sockaddr_un addr;
  return fill_address(path, &addr);
}

int UnixStream::check_peer(uint32_t* uid) const { return check_socket_peer(fd_.get(), uid); }

int UnixStream::connect(const std::string& path, uint32_t limit_ms,
                        std::unique_ptr<UnixStream>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  struct sockaddr_un addr;
  if (!fill_address(path, &addr)) return ENAMETOOLONG;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  if (limit_ms != 0) {
    const int err = set_limit(fd.get(), limit_ms);
    if (err != 0) return err;
  }
  while (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return errno;
  }
  // A socket of another user may be anybody's: not a peer to send our traffic to.
  const int err = check_socket_peer(fd.get());
  if (err != 0) return err;
  out->reset(new UnixStream(std::move(fd)));
  return 0;
}

int UnixStream::set_io_limit(uint32_t ms) { return set_limit(fd_.get(), ms); }

void UnixStream::set_send_buffer(int bytes) {
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool UnixStream::send_all(const uint8_t* header, size_t header_length, const uint8_t* payload,
                          size_t payload_length) {
  struct iovec iov[2];
  iov[0].iov_base = const_cast<uint8_t*>(header);
  iov[0].iov_len = header_length;
  iov[1].iov_base = const_cast<uint8_t*>(payload);
  iov[1].iov_len = payload_length;
  struct iovec* v = iov;
  int count = payload_length != 0 ? 2 : 1;
  while (count > 0) {
    struct msghdr msg {};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

bool UnixStream::recv_all(uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::recv(fd_.get(), buffer + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool UnixStream::recv_all_by(uint8_t* buffer, size_t length, uint64_t deadline_ms) {
  // Looks at the clock at least this often (real time), so that a test clock moved on
  // is seen soon.
  constexpr auto kMaxSlice = std::chrono::milliseconds(100);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::recv(fd_.get(), buffer + got, length - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const uint64_t now = clock().now_ms();
    if (now >= deadline_ms) return false;
    const auto slice =
        std::min<std::chrono::nanoseconds>(clock().real_slice(deadline_ms - now), kMaxSlice);
    pollfd p{fd_.get(), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slice).count();
    ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, ms)));
  }
  return true;
}

long UnixStream::send_some(const uint8_t* data, size_t length) {
  for (;;) {
    const ssize_t n = ::send(fd_.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

bool UnixStream::wait_readable(uint32_t timeout_ms) {
  const detail::Deadline deadline(timeout_ms);
  for (;;) {
    const uint64_t left = deadline.remaining();
    if (left == 0) return false;
    const auto slice =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock().real_slice(left));
    pollfd p{fd_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(slice.count(), 1, INT32_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool UnixStream::wait_writable(uint32_t timeout_ms) {
  pollfd p{fd_.get(), POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(timeout_ms, INT32_MAX))) > 0;
}

bool UnixStream::peer_hung_up() {
  // POLLHUP comes only once both directions are shut.
  pollfd p{fd_.get(), 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void UnixStream::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

int UnixListener::create(const std::string& path, int backlog, std::unique_ptr<UnixListener>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  struct sockaddr_un addr;
  if (!fill_address(path, &addr)) return ENAMETOOLONG;

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;  // somebody's file: never removed
    int err = 0;
    if (served(addr, &err)) return EADDRINUSE;
    if (err != ECONNREFUSED) return err;
    ::unlink(path.c_str());  // left behind by a server that ended without cleaning up
  }

  std::unique_ptr<UnixListener> listener(new UnixListener());
  listener->listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener->listen_fd_.valid()) return errno;
  uint64_t device = 0;
  uint64_t inode = 0;
  const int err = listen_private_socket(listener->listen_fd_.get(), path, backlog, &device, &inode);
  if (err != 0) return err;
  listener->path_ = path;  // from here on the destructor removes the file
  listener->device_ = device;
  listener->inode_ = inode;
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  listener->stop_read_.reset(stop_pipe[0]);
  listener->stop_write_.reset(stop_pipe[1]);
  *out = std::move(listener);
  return 0;
}

UnixListener::~UnixListener() {
  listen_fd_.reset();
  // Only the socket file this listener bound: a later server may have put its own there.
  struct stat st {};
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

int UnixListener::accept_connection(uint32_t timeout_ms, std::unique_ptr<UnixStream>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  struct pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  const int n = ::poll(fds, 2, static_cast<int>(std::min<uint32_t>(timeout_ms, INT32_MAX)));
  if (n < 0) return errno == EINTR ? 0 : errno;
  if ((fds[1].revents & POLLIN) != 0) return ECANCELED;
  if ((fds[0].revents & POLLIN) == 0) return 0;
  UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) return 0;
    return errno;
  }
  out->reset(new UnixStream(std::move(fd)));
  return 0;
}

void UnixListener::stop() {
  const uint8_t byte = 1;
  // One write to a non-blocking pipe; a full pipe already wakes accept_connection().
  const ssize_t ignored = ::write(stop_write_.get(), &byte, 1);
  (void)ignored;
}

int FileLock::acquire(const std::string& path, std::unique_ptr<FileLock>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EEXIST;  // somebody's FIFO or device: not ours to lock
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno;
  out->reset(new FileLock(std::move(fd)));
  return 0;
}

}  // namespace plat
