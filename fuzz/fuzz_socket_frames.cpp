// Fuzz target: the framing of the still-image socket backend, from both ends.
//
// Byte 0 chooses the side (the rest is that side's input):
//   even: daemon side. The bytes are a client's request frames, sent whole into the
//         camsim daemon's socket server (serving a simulated camera without card); the
//         client reads the replies and, once the daemon has run what it can, closes its
//         sending side and reads on until the daemon hangs up. Checked: the daemon ends the
//         connection, every reply answers a request that was sent (by id, never more often than it
//         was sent) and carries no more bytes than that request asked for.
//   odd:  client side. A fake daemon greets the platform's socket backend, waits for the
//         requests the backend issues (bulk reads, a bulk write, an interrupt wait, a
//         cancel, a request that completes inside the call, as the plan bytes choose),
//         then sends the fuzzer's bytes as its replies and hangs up. Checked: every
//         request completes (none is left hanging once the daemon is gone), none reports
//         more bytes than it asked for, no buffer is written past its end, and each
//         request ends as a model of the framing's reply rules says it must (a reply the
//         framing accepts is never lost, a request without one never succeeds).
//
// With TAMSEL_FUZZ_VERBOSE set, each run prints the replies (daemon side) or the outcome
// of each request (client side).
//
// Client-side input: plan byte, hello byte (bit 0 / bit 1: the main / interrupt
// connection's greeting is taken from the input), one size byte per bulk read and one
// for the register read, a 16-bit split of the rest between the main and the interrupt
// connection, then the reply bytes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "camsim/camsim.h"
#include "camsim/socket_server.h"
#include "fuzz_input.h"
#include "platform/still_image.h"
#include "platform/sync.h"
#include "platform/sti_socket_wire.h"

namespace {

namespace fs = std::filesystem;
namespace wire = plat::wire;
using fuzz::Bytes;

// Real-time bound on anything the harness waits for; reaching it is a finding (a hang).
constexpr int kPatienceMs = 10000;
// How long a silent daemon is given before the client leaves it.
constexpr int kQuietMs = 3;

struct Sandbox {
  fs::path root;
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-socket.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::fail("mkdtemp");
    root = pattern;
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

// poll() that keeps its deadline across interruptions (libFuzzer's timer signal comes
// every second). Returns the number of ready descriptors, 0 once the time is up.
int PollFor(struct pollfd* fds, nfds_t count, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(fds, count, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready >= 0) return ready;
    if (errno != EINTR) fuzz::fail("poll");
  }
}

bool SendAll(int fd, const uint8_t* data, size_t n) {
  while (n != 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Reads exactly n bytes, waiting at most kPatienceMs for each piece. False at the end of
// the stream; a stall is a finding.
bool RecvAll(int fd, uint8_t* data, size_t n, const char* stall) {
  while (n != 0) {
    struct pollfd p = {fd, POLLIN, 0};
    if (PollFor(&p, 1, kPatienceMs) == 0) fuzz::fail(stall);
    const ssize_t got = ::recv(fd, data, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

int Connect(const fs::path& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::fail("socket");
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    fuzz::fail("connect to the daemon");
  }
  return fd;
}

// ---- Daemon side -------------------------------------------------------------------

// What the sent frames ask for, as the framing defines it: for each id, how often it was
// sent and the most payload its replies may carry. Stops where the daemon stops (an
// unknown op, a payload above the limit, the end of the bytes).
struct SentRequests {
  std::map<uint32_t, uint32_t> count;
  std::map<uint32_t, uint64_t> most;

  explicit SentRequests(const Bytes& frames) {
    size_t pos = 0;
    while (frames.size() - pos >= wire::kRequestHeaderSize) {
      const uint8_t* h = frames.data() + pos;
      const uint8_t op = h[0];
      const uint32_t id = wire::get_u32(h + 1);
      const uint32_t length = wire::get_u32(h + 9);
      if (op < wire::kOpHello || op > wire::kOpControl) break;
      pos += wire::kRequestHeaderSize;
      uint64_t limit = 0;
      switch (op) {
        case wire::kOpGetVersion:
          limit = plat::kDrvVersionSize;
          break;
        case wire::kOpReadRegisters:
        case wire::kOpReadBulk:
        case wire::kOpWaitInterrupt:
          limit = length;
          break;
        case wire::kOpControl:
          limit = wire::kMaxPayload;
          break;
        default:
          break;
      }
      if (op == wire::kOpWriteRegisters || op == wire::kOpWriteBulk || op == wire::kOpControl) {
        if (length > wire::kMaxPayload || frames.size() - pos < length) break;
        pos += length;
      }
      if (op == wire::kOpCancel) continue;  // answered through the request it withdraws
      ++count[id];
      most[id] = std::max(most[id], limit);
    }
  }
};

void DaemonSide(const uint8_t* data, size_t size) {
  const fs::path path = sandbox().root / "daemon.sock";
  camsim::Options options;  // no card: the framing is the point here
  options.clock_start = 1000000;
  std::unique_ptr<camsim::Camera> camera;
  if (camsim::Camera::create(options, &camera) != 0) fuzz::fail("Camera::create");
  std::unique_ptr<camsim::SocketServer> server;
  if (camsim::SocketServer::create(camera.get(), path.string(), &server) != 0) {
    fuzz::fail("SocketServer::create");
  }
  std::thread runner([&] { server->run(); });

  // The fuzzer's frames, then a greeting of our own: the daemon serves a connection's
  // requests in order, so its reply says that everything before it has run.
  Bytes frames(data, data + size);
  const Bytes sentinel = {wire::kOpHello, 0xF0, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0};
  frames.insert(frames.end(), sentinel.begin(), sentinel.end());
  const SentRequests sent(frames);
  const int fd = Connect(path);
  SendAll(fd, frames.data(), frames.size());  // the daemon may hang up before the end

  // Leave only once the daemon has run what it can: after the sentinel's reply, or when
  // it has been quiet for a moment (a request that waits for the camera holds up the
  // rest, which a departing client withdraws).
  bool left = false;
  std::map<uint32_t, uint32_t> answered;
  Bytes payload;
  for (;;) {
    if (!left) {
      struct pollfd p = {fd, POLLIN, 0};
      if (PollFor(&p, 1, kQuietMs) == 0) {
        ::shutdown(fd, SHUT_WR);
        left = true;
        continue;
      }
    }
    uint8_t h[wire::kReplyHeaderSize];
    if (!RecvAll(fd, h, sizeof h, "the daemon keeps a connection whose client left")) break;
    const uint32_t id = wire::get_u32(h);
    const uint32_t status = wire::get_u32(h + 4);
    const uint32_t length = wire::get_u32(h + 12);
    auto it = sent.count.find(id);
    if (it == sent.count.end()) fuzz::fail("reply to a request that was never sent");
    if (++answered[id] > it->second) fuzz::fail("more replies than requests");
    if (status > wire::kStatusCancelled) fuzz::fail("unknown reply status");
    if (length > sent.most.at(id)) fuzz::fail("reply longer than its request asked for");
    if (std::getenv("TAMSEL_FUZZ_VERBOSE") != nullptr) {
      std::fprintf(stderr, "reply to %u: status %u, %u bytes\n", id, status, length);
    }
    payload.resize(length);
    if (!RecvAll(fd, payload.data(), length, "the daemon stalls inside a reply")) break;
    if (id == wire::get_u32(sentinel.data() + 1) && !left) {
      ::shutdown(fd, SHUT_WR);
      left = true;
    }
  }
  ::close(fd);

  server->stop();
  runner.join();
  server.reset();  // ends the connections: must not hang
  camera.reset();
}

// ---- Client side -------------------------------------------------------------------

struct Plan {
  uint32_t reads = 0;      // pending bulk reads on the main connection
  bool write = false;      // a pending bulk write
  bool interrupt = false;  // a pending interrupt wait on the second connection
  bool cancel = false;     // the first bulk read is withdrawn again
  uint32_t sync = 0;       // 0 none, 1 register read, 2 register write, 3 version
  bool bad_hello[2] = {false, false};
  Bytes hello[2];
  std::vector<uint32_t> read_sizes;
  uint32_t register_length = 0;
  Bytes main_blob;
  Bytes interrupt_blob;

  uint32_t MainFrames() const {
    return reads + (write ? 1 : 0) + (cancel && reads != 0 ? 1 : 0) + (sync != 0 ? 1 : 0);
  }
};

Plan ReadPlan(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Plan p;
  const uint8_t plan = in.byte();
  const uint8_t hello = in.byte();
  p.reads = plan & 3;
  p.write = (plan & 4) != 0;
  p.interrupt = (plan & 8) != 0;
  p.cancel = (plan & 16) != 0;
  p.sync = (plan >> 5) & 3;
  for (int i = 0; i < 2; ++i) {
    p.bad_hello[i] = (hello & (1 << i)) != 0;
    p.hello[i].assign(wire::kReplyHeaderSize, 0);
    if (p.bad_hello[i]) in.fill(p.hello[i].data(), wire::kReplyHeaderSize);
  }
  for (uint32_t i = 0; i < p.reads; ++i) p.read_sizes.push_back(in.byte());
  p.register_length = in.byte();
  const uint16_t split = in.u16();
  Bytes rest = in.bytes(size);
  const size_t cut = std::min<size_t>(split, rest.size());
  p.main_blob.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cut));
  p.interrupt_blob.assign(rest.begin() + static_cast<std::ptrdiff_t>(cut), rest.end());
  return p;
}

// Reads `frames` request frames (with their payloads) from the client.
bool TakeFrames(int fd, uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) {
    uint8_t h[wire::kRequestHeaderSize];
    if (!RecvAll(fd, h, sizeof h, "the backend did not send its request")) return false;
    const uint8_t op = h[0];
    if (op == wire::kOpWriteRegisters || op == wire::kOpWriteBulk || op == wire::kOpControl) {
      Bytes payload(wire::get_u32(h + 9));
      if (!RecvAll(fd, payload.data(), payload.size(), "the backend stalls in a request")) {
        return false;
      }
    }
  }
  return true;
}

// Waits for a connection on `listener` unless `quit` becomes readable first.
int Accept(int listener, int quit) {
  struct pollfd p[2] = {{listener, POLLIN, 0}, {quit, POLLIN, 0}};
  if (PollFor(p, 2, kPatienceMs) == 0) fuzz::fail("the backend neither connected nor gave up");
  if ((p[1].revents & POLLIN) != 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The fake daemon: greets both connections, takes the planned requests, answers with
// the fuzzer's bytes and hangs up.
void FakeDaemon(int listener, int quit, const Plan& plan) {
  int fds[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    fds[i] = Accept(listener, quit);
    if (fds[i] < 0) break;
    uint8_t h[wire::kRequestHeaderSize];
    if (!RecvAll(fds[i], h, sizeof h, "no greeting from the backend")) break;
    SendAll(fds[i], plan.hello[i].data(), plan.hello[i].size());
  }
  // Both connections stand only when the backend took both greetings; it tells by
  // writing to `quit` either way.
  struct pollfd q = {quit, POLLIN, 0};
  if (PollFor(&q, 1, kPatienceMs) != 1) fuzz::fail("the backend's open does not return");
  uint8_t opened = 0;
  if (::read(quit, &opened, 1) != 1) opened = 0;
  if (opened == 1 && fds[0] >= 0 && fds[1] >= 0) {
    if (TakeFrames(fds[0], plan.MainFrames()) && TakeFrames(fds[1], plan.interrupt ? 1 : 0)) {
      SendAll(fds[0], plan.main_blob.data(), plan.main_blob.size());
      SendAll(fds[1], plan.interrupt_blob.data(), plan.interrupt_blob.size());
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// How a request the backend issued should end, given the replies that came.
struct Outcome {
  bool ok = false;
  uint32_t count = 0;
};

// The reply rules of the framing, applied to one connection's bytes: requests are
// answered by id; a reply to a withdrawn request is skipped; a reply to an unknown id, or
// one that carries more than its request can take (bytes beyond the buffer, more than
// asked for, a count other than its bytes on success), breaks the connection, which then
// fails everything still open; so does the end of the bytes.
class ReplyModel {
 public:
  struct Open {
    uint32_t room = 0;    // bytes its buffer takes
    uint32_t wanted = 0;  // bytes asked for (reads) or sent (writes)
  };

  void expect(uint32_t id, Open open) { open_[id] = open; }
  void withdraw(uint32_t id) {
    open_.erase(id);
    withdrawn_.insert(id);
  }

  void replay(const Bytes& blob) {
    size_t pos = 0;
    while (blob.size() - pos >= wire::kReplyHeaderSize) {
      const uint8_t* h = blob.data() + pos;
      const uint32_t id = wire::get_u32(h);
      const uint32_t status = wire::get_u32(h + 4);
      const uint32_t count = wire::get_u32(h + 8);
      const uint32_t length = wire::get_u32(h + 12);
      pos += wire::kReplyHeaderSize;
      auto it = open_.find(id);
      if (it == open_.end()) {
        if (withdrawn_.erase(id) == 0 || length > wire::kMaxPayload) return;
        if (blob.size() - pos < length) return;
        pos += length;
        continue;
      }
      const Open o = it->second;
      if (length > o.room || length > o.wanted || count > o.wanted ||
          (status == wire::kStatusOk && length != 0 && length != count)) {
        return;
      }
      open_.erase(it);
      if (blob.size() - pos < length) return;  // cut short: fails with the rest
      pos += length;
      const bool ok = status == wire::kStatusOk;
      outcome_[id] = Outcome{ok, ok ? count : 0};
    }
  }

  // After replay(): the outcome of request `id` (failed unless a reply completed it).
  Outcome outcome(uint32_t id) const {
    auto it = outcome_.find(id);
    return it == outcome_.end() ? Outcome{} : it->second;
  }

 private:
  std::map<uint32_t, Open> open_;
  std::set<uint32_t> withdrawn_;
  std::map<uint32_t, Outcome> outcome_;
};

struct Pending {
  std::unique_ptr<plat::Event> done = plat::Event::create(true, false);
  std::unique_ptr<plat::IoRequest> req;
  Bytes buffer;
  uint32_t asked = 0;
  bool on_interrupt = false;  // issued on the interrupt connection
  uint32_t id = 0;            // the id the backend gives it on its connection
  bool withdrawn = false;
  Pending() : req(std::make_unique<plat::IoRequest>(done.get())) {}
};

void ClientSide(const uint8_t* data, size_t size) {
  const Plan plan = ReadPlan(data, size);
  const fs::path path = sandbox().root / "fake.sock";
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    fuzz::fail("fake daemon socket");
  }
  int quit[2];
  if (::pipe(quit) != 0) fuzz::fail("pipe");
  std::thread daemon([&] { FakeDaemon(listener, quit[0], plan); });

  std::shared_ptr<plat::StillImageDevice> device;
  const int rc = plat::open_still_image_device(path.string(), &device);
  const uint8_t opened = rc == 0 && device ? 1 : 0;
  if (::write(quit[1], &opened, 1) != 1) fuzz::fail("pipe write");

  std::vector<std::unique_ptr<Pending>> pending;
  ReplyModel main_model;
  ReplyModel interrupt_model;
  uint32_t next_main_id = 1;  // the backend numbers each connection's requests from 1
  if (opened) {
    // Issues one request and tells the model what the backend has open: `room` bytes of
    // buffer for its reply, `asked` bytes asked for or sent.
    auto issue = [&](uint32_t asked, uint32_t room, bool on_interrupt, auto call) {
      auto p = std::make_unique<Pending>();
      if (!p->done) fuzz::fail("Event::create");
      p->asked = asked;
      p->on_interrupt = on_interrupt;
      p->id = on_interrupt ? 1 : next_main_id++;
      p->buffer.resize(std::max<uint32_t>(asked, 1));
      (on_interrupt ? interrupt_model : main_model).expect(p->id, ReplyModel::Open{room, asked});
      if (call(p.get()) == plat::IoStart::kRefused) p->req->complete(false, 0);
      pending.push_back(std::move(p));
    };
    for (uint32_t wanted : plan.read_sizes) {
      issue(wanted, wanted, false,
            [&](Pending* p) { return device->read_bulk(p->buffer.data(), wanted, p->req.get()); });
    }
    if (plan.write) {
      static const uint8_t kData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      issue(sizeof kData, 0, false,
            [&](Pending* p) { return device->write_bulk(kData, sizeof kData, p->req.get()); });
    }
    if (plan.interrupt) {
      issue(64, 64, true, [&](Pending* p) {
        return device->wait_on_device_event(p->buffer.data(), 64, p->req.get());
      });
    }
    if (plan.cancel && !plan.read_sizes.empty()) {
      Pending* first = pending.front().get();
      device->cancel(first->req.get());
      first->withdrawn = true;
      main_model.withdraw(first->id);
    }
    if (plan.sync != 0) {
      const uint32_t length = plan.sync == 3 ? plat::kDrvVersionSize : plan.register_length;
      const uint32_t room = plan.sync == 2 ? 0 : length;
      issue(length, room, false, [&](Pending* p) {
        uint8_t block[plat::kIoBlockSize];
        switch (plan.sync) {
          case 1:
            plat::encode_io_block(plat::IoBlock{0x01, length, 0}, p->buffer.data(), block);
            return device->read_registers(block, p->buffer.data(), length, p->req.get());
          case 2:
            plat::encode_io_block(plat::IoBlock{0x10, length, 0}, p->buffer.data(), block);
            return device->write_registers(block, p->buffer.data(), p->req.get());
          default:
            return device->get_version(p->buffer.data(), p->req.get());
        }
      });
    }
  }
  daemon.join();
  main_model.replay(plan.main_blob);
  interrupt_model.replay(plan.interrupt_blob);
  const bool verbose = std::getenv("TAMSEL_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "open: %d\n", rc);
  for (const auto& p : pending) {
    if (p->done->wait(kPatienceMs) != plat::WaitResult::kGranted) {
      fuzz::fail("a request is left hanging after the daemon went away");
    }
    if (verbose) {
      std::fprintf(stderr, "request of %u bytes: %s, %u moved\n", p->asked,
                   p->req->succeeded() ? "ok" : "failed", p->req->transferred());
    }
    if (p->req->succeeded() && p->req->transferred() > p->asked) {
      fuzz::fail("a request reports more bytes than it asked for");
    }
    // Every reply the framing accepts is delivered: none is lost, none is made up.
    const Outcome want =
        p->withdrawn ? Outcome{} : (p->on_interrupt ? interrupt_model : main_model).outcome(p->id);
    if (p->req->succeeded() != want.ok || (want.ok && p->req->transferred() != want.count)) {
      std::fprintf(stderr, "request %u: %s with %u bytes, expected %s with %u\n", p->id,
                   p->req->succeeded() ? "ok" : "failed", p->req->transferred(),
                   want.ok ? "ok" : "failed", want.count);
      fuzz::fail("the backend's outcome differs from what the replies say");
    }
  }
  device.reset();  // ends the backend's reader threads
  pending.clear();
  ::close(quit[0]);
  ::close(quit[1]);
  ::close(listener);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    DaemonSide(data + 1, size - 1);
  } else {
    ClientSide(data + 1, size - 1);
  }
  return 0;
}
