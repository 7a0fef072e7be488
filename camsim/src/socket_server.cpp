// The daemon side of the still-image socket backend: accepts connections on a Unix
// socket and plays each connection's requests on a device handle of the camera.
//
// The framing is written down once, in platform/sti_socket_wire.h; this side parses it
// on its own, beside the platform's client, so that each side checks the other. The
// sockets, the lock and the threads are the platform's.
#include "camsim/socket_server.h"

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
#include <vector>

#include "bytes.h"
#include "platform/clock.h"
#include "platform/sti_socket_wire.h"
#include "platform/still_image.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/unix_socket.h"

namespace camsim {

namespace {

namespace wire = plat::wire;

// An interrupt transfer is small; a wait asking for more gets at most this.
constexpr uint32_t kMaxInterrupt = 4096;
// Send buffer asked for on each connection.
constexpr int kSendBuffer = 2 << 20;
// How often the accept loop looks for connections that have ended.
constexpr uint32_t kReapIntervalMs = 1000;
// How long the accept loop rests when the process is out of descriptors, so that it
// waits for connections to end instead of spinning.
constexpr uint32_t kOutOfDescriptorsPauseMs = 100;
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
void refuse_connection(std::unique_ptr<plat::UnixStream> stream, const std::string& why) {
  Bytes frame(wire::kReplyHeaderSize);
  put_u32(frame.data(), 0);
  put_u32(frame.data() + 4, wire::kStatusRefused);
  put_u32(frame.data() + 8, 0);
  put_u32(frame.data() + 12, static_cast<uint32_t>(why.size()));
  append_bytes(&frame, why.data(), why.size());
  (void)stream->send_some(frame.data(), frame.size());
  stream->shutdown();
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
  Connection(std::unique_ptr<plat::UnixStream> stream, Camera* camera, MemoryBudget* budget,
             uint32_t greeting_timeout_ms)
      : stream_(std::move(stream)),
        camera_(camera),
        budget_(budget),
        greeting_deadline_ms_(plat::clock().now_ms() + greeting_timeout_ms),
        device_(camera->open_device()) {}

  ~Connection() {
    close_down();
    if (reader_) reader_->join(plat::kInfinite);
    if (executor_) executor_->join(plat::kInfinite);
  }

  int start() {
    // Bulk-in answers run to megabytes: a larger send buffer moves them in fewer rounds
    // of the two processes waking each other.
    stream_->set_send_buffer(kSendBuffer);
    done_ = plat::Event::create(true, false);
    if (!done_) return ENOMEM;
    reader_ = plat::Thread::start([this] {
      read_requests();
      return 0u;
    });
    if (reader_) {
      executor_ = plat::Thread::start([this] {
        execute_requests();
        return 0u;
      });
    }
    if (!executor_) {
      close_down();
      return EAGAIN;
    }
    return 0;
  }

  bool ended() const { return ended_threads_.load() == 2; }

  void close_down() {
    stream_->shutdown();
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
    return stream_->recv_all_by(h, size, greeting_deadline_ms_);  // counted from the accept
  }

  void read_requests() {
    for (bool first = true;; first = false) {
      uint8_t h[wire::kRequestHeaderSize];
      if (first ? !recv_greeting(h, sizeof h) : !stream_->recv_all(h, sizeof h)) break;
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
        if (!stream_->recv_all(r.payload.get(), r.length)) break;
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
  bool hung_up() const { return stream_->peer_hung_up(); }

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
    if (!stream_->send_all(h, sizeof h, payload, length)) stream_->shutdown();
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
      reply(r.id, r.code == wire::kWireVersion ? wire::kStatusOk : wire::kStatusFailed, 0, nullptr,
            0);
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
      case wire::kOpGetVersion:
        wanted = plat::kDrvVersionSize;
        break;
      case wire::kOpReadRegisters:
      case wire::kOpReadBulk:
        wanted = std::min(r.length, wire::kMaxPayload);
        break;
      case wire::kOpWaitInterrupt:
        wanted = std::min(r.length, kMaxInterrupt);
        break;
      default:
        break;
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
      case wire::kOpGetVersion:
        start = device_->get_version(buffer_.get(), &req);
        break;
      case wire::kOpReadRegisters:
        plat::encode_io_block(plat::IoBlock{r.code, wanted, 0}, buffer_.get(), block);
        start = device_->read_registers(block, buffer_.get(), wanted, &req);
        break;
      case wire::kOpWriteRegisters:
        plat::encode_io_block(plat::IoBlock{r.code, written, 0}, r.payload.get(), block);
        start = device_->write_registers(block, r.payload.get(), &req);
        break;
      case wire::kOpReadBulk:
        start = device_->read_bulk(buffer_.get(), wanted, &req);
        break;
      case wire::kOpWriteBulk:
        start = device_->write_bulk(r.payload.get(), written, &req);
        break;
      case wire::kOpWaitInterrupt:
        start = device_->wait_on_device_event(buffer_.get(), wanted, &req);
        break;
      default:
        break;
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
    reply(r.id, ok ? wire::kStatusOk : (cancelled ? wire::kStatusCancelled : wire::kStatusFailed),
          count, reads ? buffer_.get() : nullptr, reads ? count : 0);
  }

  const std::unique_ptr<plat::UnixStream> stream_;
  Camera* const camera_;
  MemoryBudget* const budget_;
  const uint64_t greeting_deadline_ms_;
  std::shared_ptr<plat::StillImageDevice> device_;
  std::unique_ptr<plat::Event> done_;
  std::unique_ptr<uint8_t[]> buffer_;  // reused for reads of this connection
  Reservation buffer_reservation_;
  uint32_t buffer_size_ = 0;
  std::unique_ptr<plat::Thread> reader_;
  std::unique_ptr<plat::Thread> executor_;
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
  std::unique_ptr<plat::FileLock> lock;  // on "<path>.lock", for the server's life
  std::unique_ptr<plat::UnixListener> listener;
  std::list<std::unique_ptr<Connection>> connections;

  ~Impl() {
    connections.clear();  // each ends its threads
    // The listener removes the socket file (if still its own) under the lock, so a
    // daemon starting meanwhile cannot have put its own there; the lock goes last.
    listener.reset();
    lock.reset();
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

const std::string& SocketServer::path() const { return impl_->listener->path(); }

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
  if (!plat::fits_unix_socket_address(path)) return ENAMETOOLONG;

  auto impl = std::make_unique<Impl>(limits);
  impl->camera = camera;
  // The check for a stale socket, its removal and the rename of ours into place are not
  // one step: two daemons started on one path could each take the other's fresh socket
  // for stale and remove it. So they run under an exclusive lock on a file beside the
  // socket, held until this server is gone; a second daemon finds it taken and gives
  // up at once.
  const int locked = plat::FileLock::acquire(path + ".lock", &impl->lock);
  if (locked != 0) return locked == EWOULDBLOCK ? EADDRINUSE : locked;  // another daemon
  // Mode 0600 from the moment it is visible, and only once it listens.
  const int err = plat::UnixListener::create(path, 64, &impl->listener);
  if (err != 0) return err;
  out->reset(new SocketServer(std::move(impl)));
  return 0;
}

void SocketServer::stop() { impl_->listener->stop(); }

int SocketServer::run() {
  for (;;) {
    std::unique_ptr<plat::UnixStream> stream;
    const int err = impl_->listener->accept_connection(kReapIntervalMs, &stream);
    impl_->reap();
    if (err == ECANCELED) return 0;
    if (err == EMFILE || err == ENFILE) {
      plat::sleep_ms(kOutOfDescriptorsPauseMs);
      continue;
    }
    if (err != 0) return err;
    if (!stream) continue;
    uint32_t peer = 0;
    const int peer_err = stream->check_peer(&peer);
    if (peer_err != 0) {
      refuse_connection(
          std::move(stream),
          peer_err == EACCES
              ? "camsim: user " + std::to_string(peer) +
                    " may not use this camera (it serves its own user and root)"
              : std::string("camsim: cannot tell who connected: ") + std::strerror(peer_err));
      continue;
    }
    if (impl_->connections.size() >= impl_->limits.max_connections) {
      refuse_connection(std::move(stream), "camsim: too many connections (at most " +
                                               std::to_string(impl_->limits.max_connections) + ")");
      continue;
    }
    auto connection = std::make_unique<Connection>(std::move(stream), impl_->camera, &impl_->budget,
                                                   impl_->limits.greeting_timeout_ms);
    if (connection->start() == 0) impl_->connections.push_back(std::move(connection));
  }
}

}  // namespace camsim

namespace camsim {

namespace {

// The daemon refused the connection: its reason goes to *answer. EACCES, or ECONNRESET
// when the reason did not come whole.
int read_refusal(plat::UnixStream& stream, uint32_t length, std::string* answer) {
  if (length > 4096) return EPROTO;
  std::string why(length, '\0');
  if (length != 0 && !stream.recv_all(reinterpret_cast<uint8_t*>(why.data()), length)) {
    return ECONNRESET;
  }
  if (answer != nullptr) *answer = std::move(why);
  return EACCES;
}

}  // namespace

int send_control(const std::string& path, const std::string& line, std::string* answer) {
  if (answer != nullptr) answer->clear();
  if (line.size() > wire::kMaxPayload) return EINVAL;
  // A socket of another user is nobody's camera to control from here: the connect
  // refuses it (EACCES).
  std::unique_ptr<plat::UnixStream> stream;
  const int connected = plat::UnixStream::connect(path, 0, &stream);
  if (connected != 0) return connected;
  uint8_t h[wire::kRequestHeaderSize] = {};
  h[0] = wire::kOpHello;
  put_u32(h + 5, wire::kWireVersion);
  uint8_t r[wire::kReplyHeaderSize];
  // A refusal may have come, and the connection closed, before the greeting went out:
  // the answer is looked for even when the send failed.
  const bool greeted = stream->send_all(h, sizeof h, nullptr, 0);
  if (!stream->recv_all(r, sizeof r)) return ECONNRESET;
  if (get_u32(r + 4) == wire::kStatusRefused) return read_refusal(*stream, get_u32(r + 12), answer);
  if (!greeted) return ECONNRESET;
  if (get_u32(r + 4) != wire::kStatusOk || get_u32(r + 12) != 0) return EPROTO;
  std::memset(h, 0, sizeof h);
  h[0] = wire::kOpControl;
  put_u32(h + 1, 1);
  put_u32(h + 9, static_cast<uint32_t>(line.size()));
  if (!stream->send_all(h, sizeof h, reinterpret_cast<const uint8_t*>(line.data()), line.size()) ||
      !stream->recv_all(r, sizeof r)) {
    return ECONNRESET;
  }
  const uint32_t length = get_u32(r + 12);
  if (get_u32(r) != 1 || length > wire::kMaxPayload) return EPROTO;
  std::string text(length, '\0');
  if (length != 0 && !stream->recv_all(reinterpret_cast<uint8_t*>(text.data()), length)) {
    return ECONNRESET;
  }
  if (answer != nullptr) *answer = std::move(text);
  return get_u32(r + 4) == wire::kStatusOk ? 0 : EINVAL;
}

}  // namespace camsim
