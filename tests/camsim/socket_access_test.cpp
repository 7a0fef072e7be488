// Who may talk to a simulated camera's socket: its mode, the credentials both ends
// check, and the number of connections the daemon takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camsim/camsim.h"
#include "camsim/socket_server.h"
#include "platform/clock.h"
#include "platform/sti_socket_wire.h"
#include "platform/still_image.h"
#include "platform/unix_socket.h"
#include "support/temp_folder.h"

namespace {

constexpr uid_t kOtherUser = 65534;

// Runs `body` in a forked child (as `uid` when not the caller's) and returns its exit
// status; the child uses no test framework.
int InChild(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SocketAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // other users may reach the folder
    ASSERT_EQ(camsim::Camera::create(camsim::Options{}, &camera_), 0);
  }
  void TearDown() override { StopServer(); }

  void StartServer(const camsim::ServerLimits& limits = {}) {
    const mode_t old_umask = umask(0);  // must not show in the socket's mode
    const int rc = camsim::SocketServer::create(camera_.get(), socket_, &server_, limits);
    umask(old_umask);
    ASSERT_EQ(rc, 0);
    serving_ = std::thread([this] { server_->run(); });
  }
  void StopServer() {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  testsupport::TempFolder dir_{"tamsel-access"};
  std::string socket_ = dir_.sub("cam.sock");
  std::unique_ptr<camsim::Camera> camera_;
  std::unique_ptr<camsim::SocketServer> server_;
  std::thread serving_;
};

TEST_F(SocketAccessTest, TheSocketIsTheOwnersAloneFromTheStart) {
  StartServer();
  struct stat st {};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing of the staging is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), 2u);  // cam.sock and cam.sock.lock
  std::string answer;
  EXPECT_EQ(camsim::send_control(socket_, "status", &answer), 0);
}

// Another user is refused with a reason, at once: by the socket's mode, and by the
// daemon when the mode was opened up.
TEST_F(SocketAccessTest, AnotherUserIsRefusedClearly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to try as another user";
  StartServer();
  struct Case {
    const char* what;
    mode_t mode;
    int expected;
    const char* answer;  // part of the daemon's reason, or "" for none
  };
  const Case cases[] = {
      {"socket as made (0600)", 0600, EACCES, ""},
      {"socket opened to all (0666): the daemon refuses", 0666, EACCES,
       "camsim: user 65534 may not use this camera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(socket_.c_str(), c.mode), 0);
    EXPECT_EQ(InChild(kOtherUser,
                      [&] {
                        std::string answer;
                        const int rc = camsim::send_control(socket_, "status", &answer);
                        if (rc != c.expected) return 10 + rc;
                        if (answer.find(c.answer) != 0) return 2;
                        // The link library's end: the open fails with the refusal, not a hang.
                        std::shared_ptr<plat::StillImageDevice> device;
                        return plat::open_still_image_device(socket_, &device) == EACCES ? 0 : 3;
                      }),
              0);
  }
  std::string answer;
  EXPECT_EQ(camsim::send_control(socket_, "status", &answer), 0);  // root still served
}

// The client end looks at the daemon too: a socket served by another user is nobody's
// camera to us.
TEST_F(SocketAccessTest, ASocketOfAnotherUserIsRefusedByTheClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to try as another user";
  const std::string folder = dir_.sub("other");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  const std::string path = folder + "/cam.sock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t squatter = fork();
  if (squatter == 0) {
    close(ready[0]);
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(1);
    std::unique_ptr<plat::UnixListener> listener;
    if (plat::UnixListener::create(path, 8, &listener) != 0) _exit(2);
    if (chmod(path.c_str(), 0666) != 0) _exit(3);
    (void)!write(ready[1], "r", 1);
    for (;;) {  // takes connections and keeps them, like a daemon that never answers
      std::unique_ptr<plat::UnixStream> stream;
      if (listener->accept_connection(1000, &stream) != 0) _exit(4);
      if (stream) stream.release();
    }
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  std::string answer;
  EXPECT_EQ(camsim::send_control(path, "status", &answer), EACCES);
  std::shared_ptr<plat::StillImageDevice> device;
  EXPECT_EQ(plat::open_still_image_device(path, &device), EACCES);
  std::unique_ptr<plat::UnixStream> stream;
  EXPECT_EQ(plat::UnixStream::connect(path, 1000, &stream), EACCES);
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
}

TEST_F(SocketAccessTest, ConnectionsBeyondTheCapAreRefusedWithAReason) {
  StartServer();
  // The daemon takes connections in the order they came: once the control line's is
  // taken, the 32 before it are served, and it is one too many.
  std::vector<std::unique_ptr<plat::UnixStream>> held;
  for (int i = 0; i < 32; ++i) {
    std::unique_ptr<plat::UnixStream> stream;
    ASSERT_EQ(plat::UnixStream::connect(socket_, 5000, &stream), 0);
    held.push_back(std::move(stream));
  }
  std::string answer;
  EXPECT_EQ(camsim::send_control(socket_, "status", &answer), EACCES);
  EXPECT_EQ(answer, "camsim: too many connections (at most 32)");
  held.pop_back();
  // Served again once a connection ends (the daemon looks at ended ones as it accepts).
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = camsim::send_control(socket_, "status", &answer) == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

namespace wire = plat::wire;

std::vector<uint8_t> Frame(uint8_t op, uint32_t id, uint32_t code, uint32_t length,
                           bool with_payload = false) {
  std::vector<uint8_t> f(wire::kRequestHeaderSize + (with_payload ? length : 0), 0x5A);
  f[0] = op;
  for (int i = 0; i < 4; ++i) {
    f[1 + i] = static_cast<uint8_t>(id >> (8 * i));
    f[5 + i] = static_cast<uint8_t>(code >> (8 * i));
    f[9 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  return f;
}

bool Send(plat::UnixStream& s, const std::vector<uint8_t>& frame) {
  return s.send_all(frame.data(), frame.size(), nullptr, 0);
}

// The next reply's id and status, or {0, 99} when the connection ended first.
std::pair<uint32_t, uint32_t> Reply(plat::UnixStream& s) {
  uint8_t h[wire::kReplyHeaderSize];
  if (!s.recv_all(h, sizeof h)) return {0, 99};
  auto word = [&](int at) {
    return static_cast<uint32_t>(h[at]) | (static_cast<uint32_t>(h[at + 1]) << 8) |
           (static_cast<uint32_t>(h[at + 2]) << 16) | (static_cast<uint32_t>(h[at + 3]) << 24);
  };
  std::vector<uint8_t> payload(word(12));
  if (!payload.empty() && !s.recv_all(payload.data(), payload.size())) return {0, 99};
  return {word(0), word(4)};
}

// A connection whose first request does not come whole within the greeting's time
// (on the replaceable clock) is closed; one that greeted may then idle.
TEST_F(SocketAccessTest, AConnectionThatNeverGreetsIsClosed) {
  plat::ManualClock clock(1000);
  plat::ScopedClock scoped(&clock);
  camsim::ServerLimits limits;
  limits.greeting_timeout_ms = 10000;
  StartServer(limits);
  struct Case {
    const char* what;
    size_t sent;  // bytes of the greeting sent before the time passes
    bool closed;
  };
  const Case cases[] = {
      {"sends nothing", 0, true},
      {"sends part of the greeting", 5, true},
      {"greets", wire::kRequestHeaderSize, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<plat::UnixStream> s;
    ASSERT_EQ(plat::UnixStream::connect(socket_, 0, &s), 0);
    ASSERT_EQ(s->set_io_limit(10000), 0);  // real time: a fault fails, never hangs
    std::string answer;
    // Connections are taken in order: once this later one is served, ours was taken.
    ASSERT_EQ(camsim::send_control(socket_, "status", &answer), 0);
    const auto hello = Frame(wire::kOpHello, 0, wire::kWireVersion, 0);
    ASSERT_TRUE(s->send_all(hello.data(), c.sent, nullptr, 0));
    if (!c.closed) {
      EXPECT_EQ(Reply(*s), std::make_pair(0u, wire::kStatusOk));
    }
    clock.advance(9000);
    clock.advance(1001);
    if (c.closed) {
      EXPECT_EQ(Reply(*s).second, 99u);  // ended by the daemon
    } else {
      ASSERT_TRUE(Send(*s, Frame(wire::kOpGetVersion, 7, 0, 0)));
      EXPECT_EQ(Reply(*s), std::make_pair(7u, wire::kStatusOk));
    }
  }
}

// One budget for the whole daemon: what clients send ahead of the camera, on all
// connections together, stays within it; a frame larger than all of it ends its
// connection; a read whose buffer cannot fit fails.
TEST_F(SocketAccessTest, OneMemoryBudgetForTheWholeDaemon) {
  camsim::ServerLimits limits;
  limits.memory_budget = 4u << 20;
  StartServer(limits);
  constexpr uint32_t kFrame = 1u << 20;
  std::vector<std::unique_ptr<plat::UnixStream>> streams;
  std::vector<std::thread> senders;
  for (int c = 0; c < 3; ++c) {
    std::unique_ptr<plat::UnixStream> s;
    ASSERT_EQ(plat::UnixStream::connect(socket_, 0, &s), 0);
    ASSERT_TRUE(Send(*s, Frame(wire::kOpHello, 0, wire::kWireVersion, 0)));
    ASSERT_EQ(Reply(*s).second, wire::kStatusOk);
    // A bulk read that stays pending (the camera has nothing to say) holds the
    // connection's writes in front of the daemon.
    ASSERT_TRUE(Send(*s, Frame(wire::kOpReadBulk, 1, 0, 64)));
    streams.push_back(std::move(s));
  }
  for (auto& s : streams) {
    plat::UnixStream* stream = s.get();
    senders.emplace_back([stream] {
      for (uint32_t id = 2; id < 6; ++id) {
        if (!Send(*stream, Frame(wire::kOpWriteBulk, id, 0, kFrame, true))) return;
      }
    });
  }
  // 12 MiB are on their way; the daemon reads ahead what fits (three frames and the
  // small read buffers) and holds back the rest.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->memory_peak() < 3u * kFrame && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(server_->memory_peak(), 3u * kFrame);
  EXPECT_LE(server_->memory_peak(), limits.memory_budget);
  camera_->unplug();  // the reads end, the writes are played (and refused)
  for (auto& s : streams) {
    EXPECT_EQ(Reply(*s).first, 1u);
    for (uint32_t id = 2; id < 6; ++id) EXPECT_EQ(Reply(*s).first, id);
  }
  for (auto& t : senders) t.join();
  camera_->replug();
  EXPECT_LE(server_->memory_peak(), limits.memory_budget);

  std::unique_ptr<plat::UnixStream> s;
  ASSERT_EQ(plat::UnixStream::connect(socket_, 0, &s), 0);
  ASSERT_TRUE(Send(*s, Frame(wire::kOpHello, 0, wire::kWireVersion, 0)));
  ASSERT_EQ(Reply(*s).second, wire::kStatusOk);
  ASSERT_TRUE(Send(*s, Frame(wire::kOpWriteBulk, 2, 0, 5u << 20)));  // header only
  EXPECT_EQ(Reply(*s).second, 99u);                                  // hung up on
}

}  // namespace
