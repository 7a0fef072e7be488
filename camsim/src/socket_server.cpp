// The daemon side of the still-image socket backend: accepts connections on a Unix
// socket and plays each connection's requests on a device handle of the camera.
//
// The framing is written down in camsim/socket_server.h. It is implemented here on its
// own, beside the platform's client, so that each side checks the other.
#include "camsim/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bytes.h"
#include "platform/clock.h"
#include "platform/sti_socket_wire.h"
#include "platform/still_image.h"
#include "platform/sync.h"
#include "platform/unix_socket.h"

namespace camsim {

namespace {

namespace wire = plat::wire;

// An interrupt transfer is small; a wait asking for more gets at most this.
constexpr uint32_t kMaxInterrupt = 4096;
// Send buffer asked for on each connection.
constexpr int kSendBuffer = 2 << 20;
// How often the accept loop looks for connections that have ended.
constexpr int kReapIntervalMs = 1000;
// Payload bytes one connection may have read off its socket and not yet played. A
// client that keeps sending while the camera cannot go on (an earlier read stays
// pending, or it does not read its replies) is held back by its socket instead of
// growing the daemon: beyond this the reader stops reading. Room for two frames of the
// largest size, so a client that sends one write ahead of the one being played never
// waits for the bound.
constexpr uint64_t kMaxQueuedPayload = 2ull * wire::kMaxPayload;
// While the reader waits for room it looks this often whether the client hung up, so
// that a connection whose played request waits for a cancel still queued behind the
// bound ends when its client goes away.
constexpr auto kHangUpCheck = std::chrono::milliseconds(100);

// Read buffers up to this size stay with their connection for the next read; larger
// ones go back to the budget after each request, so idle connections hold little.
constexpr uint32_t kKeptBuffer = 1u << 20;
// How long an executor waits for room in the budget for a read buffer (in slices of
// kHangUpCheck, real time) before it fails that request.
constexpr int kBufferWaitSlices = 20;

// The memory of the whole daemon that clients decide: payloads read ahead of the camera
// and the buffers of reads. Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  uint64_t limit() const { return limit_; }
  // Takes `n` bytes when there is room within `wait` (real time); false otherwise.
  bool take(uint64_t n, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return used_ + n <= limit_; })) return false;
    used_ += n;
    peak_ = std::max(peak_, used_);
    return true;
  }
  void give(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= n;
    cv_.notify_all();
  }
  uint64_t peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  const uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
};

// Bytes taken from the budget, given back when the object goes.
class Reservation {
 public:
  Reservation() = default;
  Reservation(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
  }
  Reservation& operator=(Reservation&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = other.budget_;
      bytes_ = other.bytes_;
      other.budget_ = nullptr;
    }
    return *this;
  }
  ~Reservation() { reset(); }
  void reset() {
    if (budget_ != nullptr) budget_->give(bytes_);
    budget_ = nullptr;
  }

 private:
  MemoryBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

// Tells a client it is not served, in a reply to the greeting it sent or will send
// (id 0, status refused, the reason as text), and closes the connection. The socket
// is new and its buffer empty: the short text goes out without waiting.
void refuse_connection(int fd, const std::string& why) {
  uint8_t h[wire::kReplyHeaderSize];
  put_u32(h, 0);
  put_u32(h + 4, wire::kStatusRefused);
  put_u32(h + 8, 0);
  put_u32(h + 12, static_cast<uint32_t>(why.size()));
  struct iovec iov[2] = {{h, sizeof h}, {const_cast<char*>(why.data()), why.size()}};
  struct msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t ignored = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool fill_address(const std::string& path, struct sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Frame buffers run to 64 MiB, so they are allocated without throwing: a failed
// allocation ends the connection, never the daemon. Null when memory is short.
std::unique_ptr<uint8_t[]> allocate(uint32_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
}

struct Request {
  uint8_t op = 0;
  uint32_t id = 0;
  uint32_t code = 0;
  uint32_t length = 0;
  std::unique_ptr<uint8_t[]> payload;  // `length` bytes for the ops that carry data
  Reservation reservation;             // the payload's share of the daemon's budget
  uint32_t payload_size() const { return payload ? length : 0; }
};

// One client connection: a reader thread takes requests off the socket, an executor
// thread plays them one by one on the connection's device handle and answers.
class Connection {
 public:
  Connection(int fd, Camera* camera, MemoryBudget* budget, uint32_t greeting_timeout_ms)
      : fd_(fd), camera_(camera), budget_(budget),
        greeting_deadline_ms_(plat::clock().now_ms() + greeting_timeout_ms),
        device_(camera->open_device()) {}

  ~Connection() {
    close_down();
    if (reader_.joinable()) reader_.join();
    if (executor_.joinable()) executor_.join();
    ::close(fd_);
  }

  int start() {
    // Bulk-in answers run to megabytes: a larger send buffer moves them in fewer rounds
    // of the two processes waking each other. The kernel caps it; failing is harmless.
    const int send_buffer = kSendBuffer;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    done_ = plat::Event::create(true, false);
    if (!done_) return ENOMEM;
    try {
      reader_ = std::thread([this] { read_requests(); });
      executor_ = std::thread([this] { execute_requests(); });
    } catch (const std::system_error& e) {
      close_down();
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    return 0;
  }

  bool ended() const { return ended_threads_.load() == 2; }

  void close_down() {
    ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    // The executor may have taken a request without having issued it yet: the cancel
    // below cannot reach that one, so it is told to withdraw it as soon as it is out.
    current_cancelled_ = true;
    if (current_ != nullptr) device_->cancel(current_);
    cv_.notify_all();
  }

 private:
  // Receives the first request header by the greeting's deadline (plat::clock()): a
  // client that connects and never sends its greeting, or only part of it, would hold a
  // connection and two threads of the daemon for good.
  bool recv_greeting(uint8_t* h, size_t size) {
    const uint64_t end = greeting_deadline_ms_;  // counted from the accept
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd_, h + got, size - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const uint64_t now = plat::clock().now_ms();
      if (now >= end) return false;
      const auto slice = std::min<std::chrono::nanoseconds>(plat::clock().real_slice(end - now),
                                                            kHangUpCheck);
      struct pollfd p = {fd_, POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slice).count();
      ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, ms)));
    }
    return true;
  }

  void read_requests() {
    for (bool first = true;; first = false) {
      uint8_t h[wire::kRequestHeaderSize];
      if (first ? !recv_greeting(h, sizeof h) : !wire::recv_all(fd_, h, sizeof h)) break;
      Request r;
      r.op = h[0];
      r.id = get_u32(h + 1);
      r.code = get_u32(h + 5);
      r.length = get_u32(h + 9);
      const bool carries_payload =
          r.op == wire::kOpWriteRegisters || r.op == wire::kOpWriteBulk || r.op == wire::kOpControl;
      if (r.op < wire::kOpHello || r.op > wire::kOpControl) break;  // not our framing: hang up
      if (carries_payload) {
        // A frame that could never fit the budget is no frame of ours: hang up.
        if (r.length > wire::kMaxPayload || r.length > budget_->limit()) break;
        if (!wait_for_room(r.length, &r.reservation)) break;
        r.payload = allocate(r.length);
        if (!r.payload) break;  // out of memory: this client goes, the daemon stays
        if (!wire::recv_all(fd_, r.payload.get(), r.length)) break;
      }
      if (r.op == wire::kOpCancel) {
        cancel(r.code);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      queued_bytes_ += r.payload_size();
      queue_.push_back(std::move(r));
      cv_.notify_all();
    }
    close_down();
    ended_threads_.fetch_add(1);
  }

  // POLLHUP comes only once both directions are shut: a client that merely ended its
  // sending still gets the replies of what it queued.
  bool hung_up() const {
    struct pollfd p = {fd_, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  // Waits until `length` more payload bytes stay within kMaxQueuedPayload for this
  // connection and within the daemon's budget, and takes them from the budget. False
  // when the connection closes or its client hung up meanwhile.
  bool wait_for_room(uint32_t length, Reservation* out) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!closing_ && queued_bytes_ + length > kMaxQueuedPayload) {
        if (cv_.wait_for(lock, kHangUpCheck) == std::cv_status::no_timeout) continue;
        if (hung_up()) return false;
      }
      if (closing_) return false;
    }
    while (!budget_->take(length, kHangUpCheck)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return false;
      }
      if (hung_up()) return false;
    }
    *out = Reservation(budget_, length);
    return true;
  }

  void cancel(uint32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (current_id_ == id && id != 0) {
      // Taken by the executor: it may not have issued it yet, so the flag tells it to
      // withdraw the request as soon as it has; if it is out already, withdraw it now.
      current_cancelled_ = true;
      if (current_ != nullptr) device_->cancel(current_);
      return;
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id == id) {
        queued_bytes_ -= it->payload_size();
        queue_.erase(it);
        cv_.notify_all();  // the reader may wait for this room
        lock.unlock();
        reply(id, wire::kStatusCancelled, 0, nullptr, 0);
        return;
      }
    }
  }

  void reply(uint32_t id, uint32_t status, uint32_t count, const uint8_t* payload,
             uint32_t length) {
    uint8_t h[wire::kReplyHeaderSize];
    put_u32(h, id);
    put_u32(h + 4, status);
    put_u32(h + 8, count);
    put_u32(h + 12, length);
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!wire::send_all(fd_, h, sizeof h, payload, length)) ::shutdown(fd_, SHUT_RDWR);
  }

  void execute_requests() {
    for (;;) {
      Request r;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (closing_) break;
        r = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= r.payload_size();
        cv_.notify_all();  // the reader may wait for this room
        // From here on a cancel finds the request as the current one.
        current_id_ = r.id;
        current_cancelled_ = false;
      }
      execute(r);
      if (buffer_size_ > kKeptBuffer) {  // a large buffer goes back to the budget
        buffer_.reset();
        buffer_reservation_.reset();
        buffer_size_ = 0;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      current_id_ = 0;
    }
    ended_threads_.fetch_add(1);
  }

  void execute(const Request& r) {
    if (r.op == wire::kOpHello) {
      reply(r.id, r.code == wire::kWireVersion ? wire::kStatusOk : wire::kStatusFailed, 0, nullptr, 0);
      return;
    }
    if (r.op == wire::kOpControl) {
      std::string answer;
      const bool ok = camera_->apply_control(
          std::string(reinterpret_cast<const char*>(r.payload.get()), r.payload_size()), &answer);
      if (answer.size() > wire::kMaxPayload) answer.resize(wire::kMaxPayload);
      reply(r.id, ok ? wire::kStatusOk : wire::kStatusFailed, 0,
            reinterpret_cast<const uint8_t*>(answer.data()), static_cast<uint32_t>(answer.size()));
      return;
    }
    uint32_t wanted = 0;
    switch (r.op) {
      case wire::kOpGetVersion: wanted = plat::kDrvVersionSize; break;
      case wire::kOpReadRegisters:
      case wire::kOpReadBulk: wanted = std::min(r.length, wire::kMaxPayload); break;
      case wire::kOpWaitInterrupt: wanted = std::min(r.length, kMaxInterrupt); break;
      default: break;
    }
    if (buffer_size_ < wanted) {
      buffer_.reset();  // the old one goes first: never both at once
      buffer_reservation_.reset();
      buffer_size_ = 0;
      // The budget may be full of payloads that other connections play soon: wait a
      // little, then fail this read rather than the daemon.
      bool room = false;
      for (int i = 0; i < kBufferWaitSlices && !room; ++i) {
        room = budget_->take(wanted, kHangUpCheck);
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) break;
      }
      if (!room) {
        reply(r.id, wire::kStatusFailed, 0, nullptr, 0);
        return;
      }
      buffer_reservation_ = Reservation(budget_, wanted);
      buffer_ = allocate(wanted);
      if (!buffer_) {
        close_down();  // out of memory: this client goes, the daemon stays
        return;
      }
      buffer_size_ = wanted;
    }

    plat::IoRequest req(done_.get());
    done_->reset();
    bool withdrawn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      withdrawn = current_cancelled_;
      if (!withdrawn) current_ = &req;
    }
    if (withdrawn) {
      reply(r.id, wire::kStatusCancelled, 0, nullptr, 0);  // withdrawn before it went out
      return;
    }
    plat::IoStart start = plat::IoStart::kRefused;
    uint8_t block[plat::kIoBlockSize];
    const uint32_t written = r.payload_size();
    switch (r.op) {
      case wire::kOpGetVersion: start = device_->get_version(buffer_.get(), &req); break;
      case wire::kOpReadRegisters:
        plat::encode_io_block(plat::IoBlock{r.code, wanted, 0}, buffer_.get(), block);
        start = device_->read_registers(block, buffer_.get(), wanted, &req);
        break;
      case wire::kOpWriteRegisters:
        plat::encode_io_block(plat::IoBlock{r.code, written, 0}, r.payload.get(), block);
        start = device_->write_registers(block, r.payload.get(), &req);
        break;
      case wire::kOpReadBulk: start = device_->read_bulk(buffer_.get(), wanted, &req); break;
      case wire::kOpWriteBulk: start = device_->write_bulk(r.payload.get(), written, &req); break;
      case wire::kOpWaitInterrupt:
        start = device_->wait_on_device_event(buffer_.get(), wanted, &req);
        break;
      default: break;
    }
    if (start == plat::IoStart::kPending) {
      bool withdraw;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        withdraw = current_cancelled_;  // a cancel that came before the request went out
      }
      if (withdraw) device_->cancel(&req);
      done_->wait(plat::kInfinite);
    }
    bool cancelled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = nullptr;
      cancelled = current_cancelled_;
    }
    if (start == plat::IoStart::kRefused) {
      reply(r.id, wire::kStatusRefused, 0, nullptr, 0);
      return;
    }
    const bool ok = req.succeeded();
    const uint32_t count = ok ? std::min(req.transferred(), r.length) : 0;
    const bool reads = r.op != wire::kOpWriteRegisters && r.op != wire::kOpWriteBulk;
    reply(r.id, ok ? wire::kStatusOk : (cancelled ? wire::kStatusCancelled : wire::kStatusFailed), count,
          reads ? buffer_.get() : nullptr, reads ? count : 0);
  }

  const int fd_;
  Camera* const camera_;
  MemoryBudget* const budget_;
  const uint64_t greeting_deadline_ms_;
  std::shared_ptr<plat::StillImageDevice> device_;
  std::unique_ptr<plat::Event> done_;
  std::unique_ptr<uint8_t[]> buffer_;  // reused for reads of this connection
  Reservation buffer_reservation_;
  uint32_t buffer_size_ = 0;
  std::thread reader_;
  std::thread executor_;
  std::atomic<int> ended_threads_{0};
  std::mutex send_mutex_;
  std::mutex mutex_;  // guards the queue and the current request
  std::condition_variable cv_;
  std::deque<Request> queue_;
  uint64_t queued_bytes_ = 0;  // payload bytes in queue_
  bool closing_ = false;
  plat::IoRequest* current_ = nullptr;
  uint32_t current_id_ = 0;
  bool current_cancelled_ = false;
};

}  // namespace

struct SocketServer::Impl {
  explicit Impl(const ServerLimits& l) : limits(l), budget(l.memory_budget) {}
  const ServerLimits limits;
  MemoryBudget budget;  // outlives the connections below, which give back to it
  Camera* camera = nullptr;
  std::string path;
  int listen_fd = -1;
  int lock_fd = -1;  // holds the lock on "<path>.lock" for the server's life
  int stop_pipe[2] = {-1, -1};
  dev_t dev = 0;
  ino_t ino = 0;
  std::list<std::unique_ptr<Connection>> connections;

  ~Impl() {
    connections.clear();  // each ends its threads
    if (listen_fd >= 0) ::close(listen_fd);
    // Remove the socket file only if it is still the one this server bound.
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
    for (int fd : stop_pipe) {
      if (fd >= 0) ::close(fd);
    }
    // Last: the socket file is looked at and removed above under the lock, so a daemon
    // starting meanwhile cannot have put its own there.
    if (lock_fd >= 0) ::close(lock_fd);
  }

  void reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->ended()) {
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
};

SocketServer::SocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketServer::~SocketServer() = default;

const std::string& SocketServer::path() const { return impl_->path; }

int SocketServer::create(Camera* camera, const std::string& path,
                         std::unique_ptr<SocketServer>* out) {
  return create(camera, path, out, ServerLimits{});
}

uint64_t SocketServer::memory_peak() const { return impl_->budget.peak(); }

int SocketServer::create(Camera* camera, const std::string& path,
                         std::unique_ptr<SocketServer>* out, const ServerLimits& limits) {
  if (camera == nullptr || out == nullptr) return EINVAL;
  out->reset();
  if (limits.max_connections == 0 || limits.memory_budget < kMaxInterrupt) return EINVAL;
  struct sockaddr_un addr;
  if (!fill_address(path, &addr)) return ENAMETOOLONG;

  auto impl = std::make_unique<Impl>(limits);
  impl->camera = camera;
  // The check for a stale socket, its removal and the rename of ours into place are not
  // one step: two daemons started on one path could each take the other's fresh socket
  // for stale and remove it. So they run under an exclusive lock on a file beside the
  // socket, held until this server is gone; a second daemon finds it taken and gives
  // up at once. The lock file stays behind: removing it would let a third daemon lock a
  // new file of that name while the second still holds the old one.
  // O_NONBLOCK: a FIFO planted under the name must not hang the start.
  const std::string lock_path = path + ".lock";
  impl->lock_fd = ::open(lock_path.c_str(),
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (impl->lock_fd < 0) return errno;
  struct stat st {};
  if (::fstat(impl->lock_fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EEXIST;  // somebody's FIFO or device: not ours to lock
  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? EADDRINUSE : errno;  // another daemon serves the path
  }

  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;  // somebody's file: never removed
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return errno;
    const int rc = ::connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(probe);
    if (rc == 0) return EADDRINUSE;  // served by something that does not take the lock
    if (err != ECONNREFUSED) return err;
    ::unlink(path.c_str());  // left behind by a daemon that ended without cleaning up
  }

  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return errno;
  // Mode 0600 from the moment it is visible, and only once it listens.
  uint64_t device = 0;
  uint64_t inode = 0;
  const int err = plat::listen_private_socket(impl->listen_fd, path, 64, &device, &inode);
  if (err != 0) return err;
  impl->path = path;  // from here on the destructor removes the file
  impl->dev = static_cast<dev_t>(device);
  impl->ino = static_cast<ino_t>(inode);
  if (::pipe2(impl->stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  out->reset(new SocketServer(std::move(impl)));
  return 0;
}

void SocketServer::stop() {
  const uint8_t byte = 1;
  // Async-signal-safe: one write to a non-blocking pipe; a full pipe already wakes run().
  ssize_t ignored = ::write(impl_->stop_pipe[1], &byte, 1);
  (void)ignored;
}

int SocketServer::run() {
  for (;;) {
    struct pollfd fds[2] = {{impl_->listen_fd, POLLIN, 0}, {impl_->stop_pipe[0], POLLIN, 0}};
    int n = ::poll(fds, 2, kReapIntervalMs);
    impl_->reap();
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if ((fds[1].revents & POLLIN) != 0) return 0;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors for now: wait for connections to end instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return errno;
    }
    uint32_t peer = 0;
    const int peer_err = plat::check_socket_peer(fd, &peer);
    if (peer_err != 0) {
      refuse_connection(fd, peer_err == EACCES
                                ? "camsim: user " + std::to_string(peer) +
                                      " may not use this camera (it serves its own user and root)"
                                : std::string("camsim: cannot tell who connected: ") + std::strerror(peer_err));
      continue;
    }
    if (impl_->connections.size() >= impl_->limits.max_connections) {
      refuse_connection(fd, "camsim: too many connections (at most " +
                                std::to_string(impl_->limits.max_connections) + ")");
      continue;
    }
    auto connection = std::make_unique<Connection>(fd, impl_->camera, &impl_->budget,
                                                   impl_->limits.greeting_timeout_ms);
    if (connection->start() == 0) impl_->connections.push_back(std::move(connection));
  }
}

}  // namespace camsim

namespace camsim {

namespace {

// The daemon refused the connection: its reason goes to *answer. EACCES, or ECONNRESET
// when the reason did not come whole.
int read_refusal(int fd, uint32_t length, std::string* answer) {
  if (length > 4096) return EPROTO;
  std::string why(length, '\0');
  if (length != 0 && !wire::recv_all(fd, reinterpret_cast<uint8_t*>(why.data()), length)) {
    return ECONNRESET;
  }
  if (answer != nullptr) *answer = std::move(why);
  return EACCES;
}

}  // namespace

int send_control(const std::string& path, const std::string& line, std::string* answer) {
  if (answer != nullptr) answer->clear();
  struct sockaddr_un addr;
  if (!fill_address(path, &addr)) return ENAMETOOLONG;
  if (line.size() > wire::kMaxPayload) return EINVAL;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  auto fail = [fd](int err) {
    ::close(fd);
    return err;
  };
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
  // A socket of another user is nobody's camera to control from here.
  const int peer_err = plat::check_socket_peer(fd);
  if (peer_err != 0) return fail(peer_err);
  uint8_t h[wire::kRequestHeaderSize] = {};
  h[0] = wire::kOpHello;
  put_u32(h + 5, wire::kWireVersion);
  uint8_t r[wire::kReplyHeaderSize];
  // A refusal may have come, and the connection closed, before the greeting went out:
  // the answer is looked for even when the send failed.
  const bool greeted = wire::send_all(fd, h, sizeof h, nullptr, 0);
  if (!wire::recv_all(fd, r, sizeof r)) return fail(ECONNRESET);
  if (get_u32(r + 4) == wire::kStatusRefused) return fail(read_refusal(fd, get_u32(r + 12), answer));
  if (!greeted) return fail(ECONNRESET);
  if (get_u32(r + 4) != wire::kStatusOk || get_u32(r + 12) != 0) return fail(EPROTO);
  std::memset(h, 0, sizeof h);
  h[0] = wire::kOpControl;
  put_u32(h + 1, 1);
  put_u32(h + 9, static_cast<uint32_t>(line.size()));
  if (!wire::send_all(fd, h, sizeof h, reinterpret_cast<const uint8_t*>(line.data()), line.size()) ||
      !wire::recv_all(fd, r, sizeof r)) {
    return fail(ECONNRESET);
  }
  const uint32_t length = get_u32(r + 12);
  if (get_u32(r) != 1 || length > wire::kMaxPayload) return fail(EPROTO);
  std::string text(length, '\0');
  if (length != 0 && !wire::recv_all(fd, reinterpret_cast<uint8_t*>(text.data()), length)) {
    return fail(ECONNRESET);
  }
  ::close(fd);
  if (answer != nullptr) *answer = std::move(text);
  return get_u32(r + 4) == wire::kStatusOk ? 0 : EINVAL;
}

}  // namespace camsim
