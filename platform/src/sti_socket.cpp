// Socket backend of the still-image device: a simulated camera served by the camsim
// daemon over a Unix-domain stream socket (framing in platform/sti_socket_wire.h).
//
// One device holds two connections: one for control and bulk requests, one for
// interrupt waits, which may stay pending for as long as the camera is silent. Each
// connection has a reader thread that takes the replies off the socket and completes
// the pending IoRequests by id, copying the reply bytes straight into the issuer's
// buffer. Bulk requests and interrupt waits are accepted as pending (kPending) once
// their frame is sent. Register and version requests complete inside the call, as the
// driver's control requests do: the call waits for the daemon's reply and returns
// kCompleted, or kRefused when the camera refused the request.
//
// A closed or broken socket (the daemon ended, the cable "pulled") fails every pending
// request and refuses every later one. A reply that breaks the framing (unknown id,
// more bytes than asked for) is treated the same way: nothing is copied from it.
//
// A camera that is gone costs nothing: once the device is known to be gone, every
// request on either connection is refused inside the call, before a frame is sent, so
// that a caller which tries again cannot spin against the daemon. The device is gone
// when a connection ends, when the daemon refuses a bulk, interrupt or version request
// (the camera refuses those only when it has been unplugged), and when an interrupt
// wait fails without having been cancelled (the camera fails it only when the cable is
// pulled). A refused register request is not enough: the camera also stalls malformed
// control requests and goes on. A camera plugged in again behind the daemon is a new
// device, reached by opening the port again.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sti_socket_wire.h"
#include "platform/testing.h"
#include "platform/unix_socket.h"
#include "sti_backends.h"
#include "timed_wait.h"

namespace plat::detail {

namespace {

using namespace plat::wire;

// How long opening a device may wait for the daemon to take the connection and to
// answer the greeting: a daemon that is stopped, or a socket whose owner never accepts,
// must fail the open instead of hanging the caller.
constexpr uint32_t kOpenLimitMs = 5000;

// Whether the camera behind a device's connections is known to be gone; shared by the
// device's two channels, so that what one learns stops the other's requests too.
using GoneFlag = std::shared_ptr<std::atomic<bool>>;

// One connection to the daemon with the reader thread that completes its requests.
// Thread-safety: issue() and cancel() may be called from any thread.
class Channel {
 public:
  Channel(std::unique_ptr<UnixStream> stream, GoneFlag gone)
      : stream_(std::move(stream)), gone_(std::move(gone)) {}
  ~Channel() {
    stream_->shutdown();
    if (reader_.joinable()) reader_.join();
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Greets the daemon before the reader starts; a daemon of another framing version or
  // a socket that is no daemon at all fails the open.
  int hello() {
    uint8_t header[kRequestHeaderSize] = {};
    header[0] = kOpHello;
    put_u32(header + 5, kWireVersion);
    // A refusal may have come, and the connection closed, before the greeting went
    // out: the answer is looked for even when the send failed.
    const bool greeted = stream_->send_all(header, sizeof header, nullptr, 0);
    // The wait for the answer runs on the replaceable clock; the kernel's limit set at
    // the connect only stops a peer that sends part of it and stalls.
    if (!stream_->wait_readable(kOpenLimitMs)) return ETIMEDOUT;
    uint8_t reply[kReplyHeaderSize];
    if (!stream_->recv_all(reply, sizeof reply)) return ECONNRESET;
    // A daemon that does not serve us (another user, too many connections) says so
    // with a refusal in place of the answer.
    if (get_u32(reply) == 0 && get_u32(reply + 4) == kStatusRefused) return EACCES;
    if (!greeted) return ECONNRESET;
    if (get_u32(reply) != 0 || get_u32(reply + 4) != kStatusOk || get_u32(reply + 12) != 0) {
      return EPROTO;
    }
    return stream_->set_io_limit(0);
  }

  int start() {
    try {
      reader_ = std::thread([this] { read_replies(); });
    } catch (const std::system_error& e) {
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    return 0;
  }

  // A request that completes later (kPending) through `req`.
  IoStart issue(uint8_t op, uint32_t code, uint32_t length, const uint8_t* payload,
                uint32_t payload_length, uint8_t* buffer, uint32_t room, IoRequest* req) {
    return send_request(op, code, length, payload, payload_length, buffer, room, req, false,
                        nullptr);
  }

  // A request that completes inside the call: waits for the reply (at most
  // kSyncReplyLimitMs of plat::clock()), then completes `req` and returns kCompleted, or
  // returns kRefused without touching `req`.
  IoStart issue_sync(uint8_t op, uint32_t code, uint32_t length, const uint8_t* payload,
                     uint32_t payload_length, uint8_t* buffer, uint32_t room, IoRequest* req) {
    uint32_t id = 0;
    IoStart start =
        send_request(op, code, length, payload, payload_length, buffer, room, req, true, &id);
    if (start == IoStart::kRefused) return start;
    std::unique_lock<std::mutex> lock(mutex_);
    auto finished = [&] {
      auto p = pending_.find(id);
      return p == pending_.end() || p->second.done;
    };
    if (!detail::wait_until_ready(cv_, lock, detail::Deadline(kSyncReplyLimitMs), finished)) {
      // The daemon does not answer: withdraw the request (let a copy in progress end).
      cv_.wait(lock, [&] { return !pending_.at(id).busy; });
    }
    auto it = pending_.find(id);
    if (it == pending_.end()) return IoStart::kRefused;
    const Pending p = it->second;
    forget_locked(id);
    if (!p.done) {
      cancelled_.insert(id);
      lock.unlock();
      send_cancel(id);
      return IoStart::kRefused;
    }
    if (p.status != kStatusOk) return IoStart::kRefused;
    req->complete(true, p.count);
    return IoStart::kCompleted;
  }

 private:
  IoStart send_request(uint8_t op, uint32_t code, uint32_t length, const uint8_t* payload,
                       uint32_t payload_length, uint8_t* buffer, uint32_t room, IoRequest* req,
                       bool sync, uint32_t* id_out) {
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A camera known to be gone refuses at once: no frame, no wait, no traffic.
      if (dead_ || gone_->load()) return IoStart::kRefused;
      id = next_id_++;
      if (id == 0) id = next_id_++;  // 0 is the hello's
      Pending p{};
      p.req = req;
      p.buffer = buffer;
      p.room = room;
      p.wanted = length;
      p.op = op;
      p.sync = sync;
      pending_[id] = p;
      by_request_[req] = id;
    }
    if (id_out != nullptr) *id_out = id;
    uint8_t header[kRequestHeaderSize];
    header[0] = op;
    put_u32(header + 1, id);
    put_u32(header + 5, code);
    put_u32(header + 9, length);
    bool sent;
    {
      std::lock_guard<std::mutex> lock(send_mutex_);
      sent = stream_->send_all(header, sizeof header, payload, payload_length);
    }
    if (sent) {
      plat::testing::count_device_request();
      return IoStart::kPending;
    }
    // The daemon is gone. Withdraw the request unless the reader already failed it.
    bool withdrawn = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(id);
      if (it != pending_.end() && (sync || !it->second.done)) withdrawn = forget_locked(id);
    }
    stream_->shutdown();  // the reader ends and fails everything else
    return withdrawn ? IoStart::kRefused : IoStart::kPending;
  }

 public:
  // True when `req` belonged to this channel (it is then withdrawn or completed).
  bool cancel(IoRequest* req) {
    uint32_t id;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto it = by_request_.find(req);
      if (it == by_request_.end()) return false;
      id = it->second;
      // The reader is copying a reply into the buffer: let it finish and complete.
      cv_.wait(lock, [&] {
        auto p = pending_.find(id);
        return p == pending_.end() || !p->second.busy;
      });
      if (!forget_locked(id)) return true;
      cancelled_.insert(id);
      req->complete(false, 0);
    }
    send_cancel(id);
    return true;
  }

 private:
  // Bound on waiting for the reply to a request that completes inside the call: a
  // daemon that stopped answering (a stopped process) must not hang the caller. Measured
  // on plat::clock(), as every time-out of the system, so that tests play it quickly.
  static constexpr uint32_t kSyncReplyLimitMs = 30000;

  struct Pending {
    IoRequest* req = nullptr;
    uint8_t* buffer = nullptr;  // where reply bytes go (null for writes)
    uint32_t room = 0;          // bytes the buffer takes
    uint32_t wanted = 0;        // bytes asked for (reads) or sent (writes)
    uint8_t op = 0;             // the request's kOp*
    bool busy = false;          // the reader is filling the buffer
    bool sync = false;          // the issuer waits in the call and completes it itself
    bool done = false;          // sync only: the reply (or the end of the daemon) arrived
    uint32_t status = kStatusFailed;
    uint32_t count = 0;
  };

  void send_cancel(uint32_t id) {
    uint8_t header[kRequestHeaderSize] = {};
    header[0] = kOpCancel;
    put_u32(header + 5, id);
    std::lock_guard<std::mutex> lock(send_mutex_);
    stream_->send_all(header, sizeof header, nullptr, 0);  // a dead daemon needs no cancel
  }

  bool forget_locked(uint32_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    by_request_.erase(it->second.req);
    pending_.erase(it);
    return true;
  }

  // True when a reply tells that the camera is gone (see the top of this file).
  static bool tells_gone(uint8_t op, uint32_t status) {
    if (op == kOpWaitInterrupt) return status == kStatusRefused || status == kStatusFailed;
    if (op == kOpReadRegisters || op == kOpWriteRegisters) return false;
    return status == kStatusRefused;
  }

  void read_replies() {
    std::vector<uint8_t> scratch;
    for (;;) {
      uint8_t h[kReplyHeaderSize];
      if (!stream_->recv_all(h, sizeof h)) break;
      const uint32_t id = get_u32(h);
      const uint32_t status = get_u32(h + 4);
      const uint32_t count = get_u32(h + 8);
      const uint32_t length = get_u32(h + 12);
      Pending p{};
      bool late = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) {
          // Only a request withdrawn by cancel() may be answered without a record.
          if (cancelled_.erase(id) == 0 || length > kMaxPayload) break;
          late = true;
        } else if (it->second.sync && it->second.done) {
          // A second reply to a request that completes inside the call, before its
          // issuer woke up to take the first: the framing is broken. It must not
          // overwrite the answer that came; the connection ends, the answer stays.
          break;
        } else {
          // Checked before a byte of the payload is read: never more than asked for.
          if (length > it->second.room || length > it->second.wanted || count > it->second.wanted ||
              (status == kStatusOk && length != 0 && length != count)) {
            break;
          }
          it->second.busy = true;
          p = it->second;
          if (tells_gone(p.op, status)) gone_->store(true);
        }
      }
      if (late) {
        scratch.resize(length);
        if (!stream_->recv_all(scratch.data(), length)) break;
        continue;
      }
      const bool got = length == 0 || stream_->recv_all(p.buffer, length);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (p.sync) {
          Pending& entry = pending_.at(id);  // only its issuer removes a sync entry
          entry.busy = false;
          entry.done = true;
          entry.status = got ? status : kStatusFailed;
          entry.count = count;
        } else {
          forget_locked(id);
          p.req->complete(got && status == kStatusOk, got && status == kStatusOk ? count : 0);
        }
      }
      cv_.notify_all();
      if (!got) break;
    }
    fail_all();
  }

  void fail_all() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dead_ = true;
      gone_->store(true);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.sync) {
          // Its issuer removes it. One whose reply already came keeps that outcome: its
          // issuer may simply not have woken up yet.
          if (!it->second.done) {
            it->second.done = true;
            it->second.status = kStatusFailed;
          }
          ++it;
        } else {
          it->second.req->complete(false, 0);
          by_request_.erase(it->second.req);
          it = pending_.erase(it);
        }
      }
    }
    cv_.notify_all();
    stream_->shutdown();
  }

  const std::unique_ptr<UnixStream> stream_;
  const GoneFlag gone_;
  std::thread reader_;
  std::mutex send_mutex_;  // one frame at a time on the socket
  std::mutex mutex_;       // guards everything below
  std::condition_variable cv_;
  bool dead_ = false;
  uint32_t next_id_ = 1;
  std::map<uint32_t, Pending> pending_;
  std::map<IoRequest*, uint32_t> by_request_;
  std::set<uint32_t> cancelled_;
};

// Thread-safety: all entries may be called from several threads at once.
class SocketDevice final : public StillImageDevice {
 public:
  SocketDevice(std::unique_ptr<Channel> main, std::unique_ptr<Channel> interrupt)
      : main_(std::move(main)), interrupt_(std::move(interrupt)) {}

  IoStart get_version(uint8_t out[kDrvVersionSize], IoRequest* req) override {
    return main_->issue_sync(wire::kOpGetVersion, 0, kDrvVersionSize, nullptr, 0, out,
                             kDrvVersionSize, req);
  }

  IoStart read_registers(const uint8_t block[kIoBlockSize], uint8_t* data, uint32_t data_room,
                         IoRequest* req) override {
    const IoBlock b = decode_io_block(block);
    if (b.uLength > data_room || b.uLength > wire::kMaxPayload) return IoStart::kRefused;
    return main_->issue_sync(wire::kOpReadRegisters, b.uOffset, b.uLength, nullptr, 0, data,
                             data_room, req);
  }

  IoStart write_registers(const uint8_t block[kIoBlockSize], const uint8_t* data,
                          IoRequest* req) override {
    const IoBlock b = decode_io_block(block);
    if (b.uLength > wire::kMaxPayload || (b.uLength != 0 && data == nullptr)) {
      return IoStart::kRefused;
    }
    return main_->issue_sync(wire::kOpWriteRegisters, b.uOffset, b.uLength, data, b.uLength,
                             nullptr, 0, req);
  }

  IoStart read_bulk(uint8_t* buffer, uint32_t length, IoRequest* req) override {
    return main_->issue(wire::kOpReadBulk, 0, length, nullptr, 0, buffer, length, req);
  }

  IoStart write_bulk(const uint8_t* data, uint32_t length, IoRequest* req) override {
    if (length > wire::kMaxPayload) return IoStart::kRefused;
    return main_->issue(wire::kOpWriteBulk, 0, length, data, length, nullptr, 0, req);
  }

  IoStart wait_on_device_event(uint8_t* buffer, uint32_t length, IoRequest* req) override {
    return interrupt_->issue(wire::kOpWaitInterrupt, 0, length, nullptr, 0, buffer, length, req);
  }

  void cancel(IoRequest* req) override {
    if (!interrupt_->cancel(req)) main_->cancel(req);
  }

 private:
  std::unique_ptr<Channel> main_;
  std::unique_ptr<Channel> interrupt_;
};

int open_channel(const std::string& path, const GoneFlag& gone, std::unique_ptr<Channel>* out) {
  // The limit covers the connect and the greeting; the channel clears it once the
  // daemon answered, as requests then wait for as long as their issuer decides. A daemon
  // of another user may be anybody's program: the connect refuses it (EACCES).
  std::unique_ptr<UnixStream> stream;
  int rc = UnixStream::connect(path, kOpenLimitMs, &stream);
  if (rc != 0) return rc;
  auto channel = std::make_unique<Channel>(std::move(stream), gone);
  rc = channel->hello();
  if (rc == 0) rc = channel->start();
  if (rc != 0) return rc;
  *out = std::move(channel);
  return 0;
}

int open_socket_device(const std::string& path, std::shared_ptr<StillImageDevice>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  std::unique_ptr<Channel> main;
  std::unique_ptr<Channel> interrupt;
  const GoneFlag gone = std::make_shared<std::atomic<bool>>(false);
  int rc = open_channel(path, gone, &main);
  if (rc == 0) rc = open_channel(path, gone, &interrupt);
  if (rc != 0) return rc;
  *out = std::make_shared<SocketDevice>(std::move(main), std::move(interrupt));
  return 0;
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool socket_device_present(const std::string& path) {
  // A socket file may outlive its daemon: only a connection proves the device is there.
  std::shared_ptr<StillImageDevice> device;
  return open_socket_device(path, &device) == 0 && device != nullptr;
}

}  // namespace

const StillImageBackend kSocketBackend = {"socket", is_socket, open_socket_device,
                                          socket_device_present};

}  // namespace plat::detail
