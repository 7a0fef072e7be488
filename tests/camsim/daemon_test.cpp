// The camsim daemon in a second process, reached through the socket backend of the
// still-image device interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "camsim/protocol.h"
#include "camsim/socket_server.h"
#include "platform/still_image.h"
#include "platform/sti_socket_wire.h"
#include "wire_client.h"

extern char** environ;

namespace camsim_test {
namespace {

using namespace camsim;

std::string camsim_binary() {
  const char* dir = std::getenv("TAMSEL_TEST_BINARY_DIR");
  if (dir != nullptr && *dir != '\0') {
    std::string path = std::string(dir) + "/camsim/camsim";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
#ifdef CAMSIM_BINARY
  return CAMSIM_BINARY;
#else
  return "camsim";
#endif
}

// Runs the camsim binary; output goes to `log`. Returns the pid or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& host_root,
            const std::string& log) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TAMSEL_HOST_ROOT=", 17) != 0) env_text.push_back(*e);
  }
  env_text.push_back("TAMSEL_HOST_ROOT=" + host_root);
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {camsim_binary()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits (real time) for a child to end; its exit status, or -1 after `ms`.
int wait_exit(pid_t pid, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int run(const std::vector<std::string>& args, const std::string& host_root,
        const std::string& log) {
  pid_t pid = spawn(args, host_root, log);
  return pid < 0 ? -1 : wait_exit(pid);
}

class SimDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::mkdir(dir.sub("card").c_str(), 0755), 0);
    socket_path = dir.sub("cam.sock");
    log = dir.sub("camsim.log");
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait_exit(pid_) < 0) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_);
      }
    }
  }

  // Starts the daemon and waits until it answers.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--card",    dir.sub("card"), "--socket",
                                     socket_path, "--capacity",    "4096"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawn(args, dir.path(), log);
    ASSERT_GT(pid_, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (camsim::send_control(socket_path, "status", nullptr) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "daemon did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<plat::StillImageDevice> Open() {
    std::shared_ptr<plat::StillImageDevice> device;
    EXPECT_EQ(plat::open_still_image_device(socket_path, &device), 0);
    return device;
  }

  int Stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    int status = wait_exit(pid_);
    pid_ = -1;
    return status;
  }

  std::string Control(const std::string& line) {
    std::string answer;
    EXPECT_EQ(camsim::send_control(socket_path, line, &answer), 0) << line << ": " << answer;
    return answer;
  }

  // A socket file nobody listens on, as a daemon that was killed leaves it.
  void MakeStaleSocket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  // How often `text` occurs in the daemons' output.
  size_t LogCount(const std::string& text) const {
    Bytes bytes = dir.read("camsim.log");
    const std::string out(bytes.begin(), bytes.end());
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  // A connection that speaks the framing by hand.
  int RawConnect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // A field of /proc/<daemon>/status ("Threads", "VmSize" in kB); -1 when missing.
  long ProcStatus(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

  TempDir dir;
  std::string socket_path;
  std::string log;
  pid_t pid_ = -1;
};

TEST_F(SimDaemonTest, ServesTheCameraThroughTheSocketBackend) {
  Start({"--model", "Kavro S20", "--firmware", "0x01020304"});
  Bytes content(300 * 1024);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i % 251);
  dir.write("card/BIG.BIN", content);

  WireClient client(Open());
  uint8_t version[plat::kDrvVersionSize] = {};
  auto done = plat::Event::create(true, false);
  plat::IoRequest v(done.get());
  ASSERT_NE(client.device().get_version(version, &v), plat::IoStart::kRefused);
  ASSERT_TRUE(wait_real(*done));
  EXPECT_EQ(v.transferred(), plat::kDrvVersionSize);
  EXPECT_EQ(version[0], 1);

  // Control requests complete inside the call, as the driver's do; a stalled one fails
  // the call.
  Bytes b;
  EXPECT_EQ(client.read_register(0x55, 1, &b).start, plat::IoStart::kCompleted);
  EXPECT_EQ(client.read_register(0x01, 87, &b).start, plat::IoStart::kRefused);
  EXPECT_EQ(client.write_register(0x05, transport(0x0000, 0, {})).start, plat::IoStart::kCompleted);
  EXPECT_EQ(client.write_register(0x05, transport(0x0000, 1, {})).start, plat::IoStart::kRefused);
  EXPECT_NE(Control("status").find("protocol_errors 2"), std::string::npos);

  ASSERT_TRUE(client.connect());
  Bytes r = client.command(kMsgGetProperty, {}, 72);
  EXPECT_EQ(u32_at(r, 24), 0x01020304u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 28)), "Kavro S20");

  // The data phase in one read and in pieces.
  Bytes data;
  ASSERT_TRUE(
      client.stream_in(kMsgGetFile, cat({le32({0, 0x10000}), text0("A:\\BIG.BIN")}), &data));
  EXPECT_EQ(data, content);
  ASSERT_TRUE(
      client
          .write_register(
              0x10, transport(0x0202, 0,
                              rapi(kMsgGetFile, cat({le32({0, 0x10000}), text0("A:\\BIG.BIN")}))))
          .ok);
  ASSERT_TRUE(client.read_bulk(64, &b).ok);
  Bytes pieces;
  while (pieces.size() < content.size()) {
    ASSERT_TRUE(client.read_bulk(7000, &b).ok);
    ASSERT_FALSE(b.empty());
    pieces.insert(pieces.end(), b.begin(), b.end());
  }
  EXPECT_EQ(pieces, content);

  // A file written through the socket lands on the card.
  Bytes reply =
      client.bulk_out(kMsgPutFile, cat({le32({2, 0, 4}), text0("A:\\NEW.BIN"), {1, 2, 3, 4}}));
  EXPECT_EQ(u32_at(reply, 16), 0u);
  EXPECT_EQ(dir.read("card/NEW.BIN"), Bytes({1, 2, 3, 4}));
  EXPECT_NE(Control("status").find("protocol_errors 2"), std::string::npos);  // only ours
}

TEST_F(SimDaemonTest, EventsFromASecondInvocationReachAPendingWait) {
  Start();
  auto device = Open();
  auto done = plat::Event::create(true, false);
  Bytes buffer(64, 0);
  plat::IoRequest wait(done.get());
  ASSERT_EQ(device->wait_on_device_event(buffer.data(), 64, &wait), plat::IoStart::kPending);
  EXPECT_EQ(run({"--socket", socket_path, "--inject-event", "0x40003:44332211", "--split", "8"},
                dir.path(), log),
            0);
  ASSERT_TRUE(wait_real(*done));
  ASSERT_TRUE(wait.succeeded());
  EXPECT_EQ(wait.transferred(), 8u);
  EXPECT_EQ(u32_at(buffer, 4), kEventCardCoverOpened);

  WireClient client(device);
  Bytes rest;
  ASSERT_TRUE(client.wait_interrupt(&rest).ok);
  EXPECT_EQ(rest, cat({le32({16, 0x11223344})}));
  // A refused control line is reported with a failing exit status.
  EXPECT_EQ(run({"--socket", socket_path, "--control", "no such command"}, dir.path(), log), 1);
}

TEST_F(SimDaemonTest, CancelIsAwaitedAndTheConnectionStaysUsable) {
  Start();
  auto device = Open();
  WireClient client(device);
  auto done = plat::Event::create(true, false);
  Bytes buffer(128, 0xEE);
  for (bool interrupt : {true, false}) {
    done->reset();
    plat::IoRequest req(done.get());
    plat::IoStart start = interrupt ? device->wait_on_device_event(buffer.data(), 64, &req)
                                    : device->read_bulk(buffer.data(), 128, &req);
    ASSERT_EQ(start, plat::IoStart::kPending);
    device->cancel(&req);
    EXPECT_TRUE(done->is_set());
    EXPECT_FALSE(req.succeeded());
  }
  EXPECT_EQ(buffer, Bytes(128, 0xEE));
  // The daemon let go of both: new requests on the same connections are served.
  Control("event 0x40001");
  Bytes event;
  ASSERT_TRUE(client.wait_interrupt(&event).ok);
  EXPECT_EQ(u32_at(event, 4), kEventLowBatteryPowerDown);
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(u32_at(client.command(kMsgGetBattery, {}, 4), 20), 6u);
}

TEST_F(SimDaemonTest, OneClientsPendingRequestsDoNotHoldUpAnother) {
  Start();
  auto first = Open();
  auto done = plat::Event::create(true, false);
  Bytes b1(64), b2(64);
  plat::IoRequest wait(done.get()), read(done.get());
  ASSERT_EQ(first->wait_on_device_event(b1.data(), 64, &wait), plat::IoStart::kPending);
  ASSERT_EQ(first->read_bulk(b2.data(), 64, &read), plat::IoStart::kPending);

  WireClient second(Open());
  Bytes b;
  ASSERT_TRUE(second.read_register(0x55, 1, &b).ok);
  EXPECT_EQ(b, Bytes({0x43}));

  first->cancel(&read);
  first->cancel(&wait);
  EXPECT_FALSE(read.succeeded());
  EXPECT_FALSE(wait.succeeded());
}

TEST_F(SimDaemonTest, TheDaemonEndingFailsPendingAndLaterRequests) {
  Start();
  auto device = Open();
  auto wait_done = plat::Event::create(true, false);
  auto read_done = plat::Event::create(true, false);
  Bytes b1(64), b2(64);
  plat::IoRequest wait(wait_done.get()), read(read_done.get());
  ASSERT_EQ(device->wait_on_device_event(b1.data(), 64, &wait), plat::IoStart::kPending);
  ASSERT_EQ(device->read_bulk(b2.data(), 64, &read), plat::IoStart::kPending);
  EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(wait_real(*wait_done));
  ASSERT_TRUE(wait_real(*read_done));
  EXPECT_FALSE(wait.succeeded());
  EXPECT_FALSE(read.succeeded());
  WireClient client(device);
  Bytes b;
  EXPECT_EQ(client.read_register(0x55, 1, &b).start, plat::IoStart::kRefused);
  EXPECT_EQ(client.wait_interrupt(&b).start, plat::IoStart::kRefused);
  std::shared_ptr<plat::StillImageDevice> again;
  EXPECT_NE(plat::open_still_image_device(socket_path, &again), 0);  // stale socket
}

TEST_F(SimDaemonTest, UnplugInTheMiddleOfATransferThroughTheSocket) {
  Start();
  dir.write("card/F.BIN", Bytes(50000, 9));
  WireClient client(Open());
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(
      client
          .write_register(
              0x10,
              transport(0x0202, 0, rapi(kMsgGetFile, cat({le32({0, 0x1000}), text0("A:\\F.BIN")}))))
          .ok);
  Bytes b;
  ASSERT_TRUE(client.read_bulk(64, &b).ok);
  Control("unplug-after-in 30000");
  ASSERT_TRUE(client.read_bulk(20000, &b).ok);
  EXPECT_FALSE(client.read_bulk(20000, &b).ok);
  EXPECT_FALSE(client.read_register(0x55, 1, &b).ok);
  EXPECT_NE(Control("status").find("unplugged 1"), std::string::npos);
  Control("replug");
  EXPECT_TRUE(client.connect());
}

TEST_F(SimDaemonTest, ClientsThatBreakTheFramingAreDisconnected) {
  Start();
  const Bytes frames[] = {
      {0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},              // unknown op
      cat({{6, 1, 0, 0, 0, 0, 0, 0, 0}, le32({0x04000001})}),  // payload above 64 MiB
  };
  for (const Bytes& frame : frames) {
    int fd = RawConnect();
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    uint8_t byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // hung up without a reply
    ::close(fd);
  }
  WireClient client(Open());
  EXPECT_TRUE(client.connect());
}

// A request frame header: op, id, code, length.
Bytes frame_header(uint8_t op, uint32_t id, uint32_t code, uint32_t length) {
  return cat({{op}, le32({id, code, length})});
}

// Whole sends and receives on a raw connection (the test speaks the framing by hand and
// looks at the socket's queue, so it keeps its own descriptor).
bool SendWhole(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvWhole(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Bytes sent on `fd` that the peer has not read yet (what its reader left in the socket).
uint64_t Unread(int fd) {
  int n = 0;
  EXPECT_EQ(::ioctl(fd, SIOCOUTQ, &n), 0);
  return static_cast<uint64_t>(n);
}

// Sends `frame` over and over (without reading replies) until the daemon holds the
// client back, or `limit` bytes went; returns the bytes sent. Held back means: at least
// `bound` bytes went, the socket is full, and what the daemon has read did not move on
// while it answered three control requests (`round_trip`), each a chance for a reader
// that is not held back to take more. A frame cut short by the stop is finished by the
// caller.
uint64_t SendUntilHeldBack(int fd, const Bytes& frame, uint64_t limit, uint64_t bound,
                           const std::function<void()>& round_trip) {
  uint64_t sent = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sent < limit && std::chrono::steady_clock::now() < give_up) {
    struct pollfd p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, 10) > 0) {
      const size_t at = static_cast<size_t>(sent % frame.size());
      const ssize_t n =
          ::send(fd, frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<uint64_t>(n);
      continue;
    }
    if (sent < bound) continue;  // full for now; the daemon has not taken the bound yet
    const uint64_t taken = sent - Unread(fd);
    bool moved = false;
    for (int i = 0; i < 3 && !moved; ++i) {
      round_trip();
      moved = sent - Unread(fd) != taken;
    }
    if (!moved) break;
  }
  return sent;
}

// The daemon's threads, by id.
std::set<std::string> Threads(pid_t pid) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ids.insert(e.path().filename().string());
  }
  return ids;
}

// An unannounced bulk write of 4 MiB: queued by the daemon, refused by the camera.
Bytes big_write_frame() {
  return cat({frame_header(plat::wire::kOpWriteBulk, 7, 0, 4u << 20), Bytes(4u << 20, 0x5A)});
}

TEST_F(SimDaemonTest, AClientThatKeepsSendingIsHeldBackAndServedOnceTheCameraGoesOn) {
  Start();
  int fd = RawConnect();
  // A bulk read that stays pending (the camera has nothing to say) holds up the
  // connection; the writes sent after it pile up in front of the daemon.
  Bytes read = frame_header(plat::wire::kOpReadBulk, 1, 0, 64);
  ASSERT_EQ(::send(fd, read.data(), read.size(), MSG_NOSIGNAL), static_cast<ssize_t>(read.size()));
  const Bytes frame = big_write_frame();
  constexpr uint64_t kBound = 2ull * plat::wire::kMaxPayload;
  const uint64_t sent =
      SendUntilHeldBack(fd, frame, 3 * kBound, kBound, [&] { Control("status"); });
  // The daemon took the bound's worth of frames, then left the rest in the socket.
  EXPECT_GE(sent, kBound);
  EXPECT_LT(sent, kBound + 2 * frame.size() + (16u << 20));
  Control("status");  // others are served meanwhile

  // The pending read ends: the queued writes are played and the daemon reads on.
  Control("unplug");
  const size_t rest = static_cast<size_t>((frame.size() - sent % frame.size()) % frame.size());
  ASSERT_TRUE(SendWhole(fd, frame.data() + frame.size() - rest, rest));
  const uint64_t writes = (sent + rest) / frame.size();
  uint8_t reply[plat::wire::kReplyHeaderSize];
  ASSERT_TRUE(RecvWhole(fd, reply, sizeof reply));
  EXPECT_EQ(u32_at(Bytes(reply, reply + 16), 0), 1u);
  EXPECT_EQ(u32_at(Bytes(reply, reply + 16), 4), plat::wire::kStatusFailed);
  for (uint64_t i = 0; i < writes; ++i) {
    ASSERT_TRUE(RecvWhole(fd, reply, sizeof reply)) << i;
    ASSERT_EQ(u32_at(Bytes(reply, reply + 16), 0), 7u);
    EXPECT_EQ(u32_at(Bytes(reply, reply + 16), 4), plat::wire::kStatusRefused);
  }
  ::close(fd);
  Control("replug");
  WireClient client(Open());
  EXPECT_TRUE(client.connect());
}

TEST_F(SimDaemonTest, AHeldBackClientThatHangsUpIsLetGo) {
  Start();
  const std::set<std::string> before = Threads(pid_);
  int fd = RawConnect();
  Bytes read = frame_header(plat::wire::kOpReadBulk, 1, 0, 64);
  ASSERT_EQ(::send(fd, read.data(), read.size(), MSG_NOSIGNAL), static_cast<ssize_t>(read.size()));
  EXPECT_LT(SendUntilHeldBack(fd, big_write_frame(), 6ull * plat::wire::kMaxPayload,
                              2ull * plat::wire::kMaxPayload, [&] { Control("status"); }),
            6ull * plat::wire::kMaxPayload);
  // The threads that serve this client (those of the control requests have ended by
  // the time their answer came, or are not new).
  std::set<std::string> added;
  for (const std::string& id : Threads(pid_)) {
    if (before.count(id) == 0) added.insert(id);
  }
  EXPECT_FALSE(added.empty());
  // Its pending read waits for a cancel that can never come: the hang-up ends it.
  ::close(fd);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::set<std::string> left = added;
  while (!left.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::set<std::string> now = Threads(pid_);
    for (auto it = left.begin(); it != left.end();) {
      it = now.count(*it) == 0 ? left.erase(it) : std::next(it);
    }
  }
  EXPECT_TRUE(left.empty()) << left.size() << " thread(s) of the client that hung up remain";
}

TEST_F(SimDaemonTest, AFrameThatCannotBeAllocatedDropsOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process when memory runs out";
#endif
  Start();
  int fd = RawConnect();
  Bytes hello = frame_header(plat::wire::kOpHello, 0, plat::wire::kWireVersion, 0);
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  uint8_t reply[plat::wire::kReplyHeaderSize];
  ASSERT_TRUE(RecvWhole(fd, reply, sizeof reply));  // its threads run
  // Too little address space left for a frame of the largest size.
  struct rlimit old_limit {};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_AS, nullptr, &old_limit), 0);
  const long vm_kib = ProcStatus("VmSize");
  ASSERT_GT(vm_kib, 0);
  struct rlimit tight = old_limit;
  tight.rlim_cur = static_cast<rlim_t>(vm_kib + 16 * 1024) * 1024;
  ASSERT_EQ(::prlimit(pid_, RLIMIT_AS, &tight, nullptr), 0);
  Bytes write = frame_header(plat::wire::kOpWriteBulk, 2, 0, plat::wire::kMaxPayload);
  ASSERT_EQ(::send(fd, write.data(), write.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(write.size()));
  uint8_t byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // hung up
  ::close(fd);
  ASSERT_EQ(::prlimit(pid_, RLIMIT_AS, &old_limit, nullptr), 0);
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == pid_) pid_ = -1;  // reaped: TearDown must not signal its number again
  EXPECT_EQ(ended, 0);           // still running
  WireClient client(Open());
  EXPECT_TRUE(client.connect());
}

TEST_F(SimDaemonTest, SocketFileLifecycle) {
  // A stale socket (nobody listening) is replaced.
  MakeStaleSocket();
  Start();
  // A second daemon on a live socket refuses to start.
  EXPECT_EQ(run({"--socket", socket_path}, dir.path(), log), 2);
  EXPECT_EQ(LogCount("camsim: another daemon serves " + socket_path + "\n"), 1u);
  EXPECT_EQ(Stop(SIGTERM), 0);
  EXPECT_FALSE(dir.exists("cam.sock"));
  EXPECT_TRUE(dir.exists("cam.sock.lock"));  // stays: removing it would race again

  // A file that is not a socket is never replaced.
  dir.write("cam.sock", "keep me");
  EXPECT_EQ(run({"--socket", socket_path}, dir.path(), log), 2);
  EXPECT_EQ(dir.read("cam.sock"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

  // Without --socket the camera is served in the user's own folder below the host
  // root's runtime folder, made 0700 (the shared runtime folder above it 1777).
  pid_ = spawn({"--card", dir.sub("card")}, dir.path(), log);
  const std::string user_dir = "run/tamsel/" + std::to_string(geteuid());
  const std::string default_socket = dir.sub(user_dir + "/camsim.sock");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (camsim::send_control(default_socket, "status", nullptr) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(dir.sub(user_dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(dir.sub("run/tamsel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(Stop(SIGINT), 0);
  EXPECT_FALSE(dir.exists(user_dir + "/camsim.sock"));

  // A user folder that others may enter is refused, with the reason.
  ASSERT_EQ(::chmod(dir.sub(user_dir).c_str(), 0755), 0);
  EXPECT_EQ(run({"--card", dir.sub("card")}, dir.path(), log), 2);
  EXPECT_EQ(LogCount("camsim: cannot use the socket folder " + dir.sub(user_dir) +
                     ": open to other users (it must be mode 0700)\n"),
            1u);
}

TEST_F(SimDaemonTest, OneDaemonPerPathThroughItsLockFile) {
  const std::string refused = "camsim: another daemon serves " + socket_path + "\n";
  const std::string lock_path = socket_path + ".lock";
  // A stale socket makes every starter want to remove what is there; whoever holds the
  // lock owns the path, so a daemon leaves even that alone and gives up at once.
  MakeStaleSocket();
  int lock = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run({"--card", dir.sub("card"), "--socket", socket_path}, dir.path(), log), 2);
  EXPECT_EQ(LogCount(refused), 1u);
  ::close(lock);

  // Daemons started together: all but one give up at once, none takes the socket of the
  // one that serves.
  std::vector<pid_t> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(spawn({"--card", dir.sub("card"), "--socket", socket_path}, dir.path(), log));
    ASSERT_GT(running.back(), 0);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running.size() > 1 && std::chrono::steady_clock::now() < end) {
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (size_t i = 1; i < running.size(); ++i) {  // after a failure: leave nothing behind
    ::kill(running[i], SIGKILL);
    wait_exit(running[i]);
  }
  ASSERT_EQ(running.size(), 1u);
  pid_ = running[0];
  EXPECT_EQ(LogCount(refused), 4u);
  const auto up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (camsim::send_control(socket_path, "status", nullptr) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), up) << "the one left does not serve";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // It holds the lock for its life; dying, it keeps neither the lock nor the path.
  lock = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
  Start();
  WireClient client(Open());
  EXPECT_TRUE(client.connect());
}

TEST_F(SimDaemonTest, CommandLine) {
  EXPECT_EQ(run({"--help"}, dir.path(), log), 0);
  Bytes out = dir.read("camsim.log");
  EXPECT_NE(std::string(out.begin(), out.end()).find("--inject-event"), std::string::npos);
  EXPECT_EQ(run({"--frobnicate"}, dir.path(), log), 2);
  EXPECT_EQ(run({"--battery", "lots"}, dir.path(), log), 2);
  EXPECT_EQ(run({"--card", dir.sub("missing"), "--socket", socket_path}, dir.path(), log), 2);
  EXPECT_EQ(run({"--socket", dir.sub("nobody.sock"), "--control", "status"}, dir.path(), log), 2);
  std::string long_path = dir.path() + "/" + std::string(120, 's');
  EXPECT_EQ(run({"--card", dir.sub("card"), "--socket", long_path}, dir.path(), log), 2);
}

}  // namespace
}  // namespace camsim_test
