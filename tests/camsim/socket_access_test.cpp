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

  void StartServer() {
    const mode_t old_umask = umask(0);  // must not show in the socket's mode
    const int rc = camsim::SocketServer::create(camera_.get(), socket_, &server_);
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
    EXPECT_EQ(InChild(kOtherUser, [&] {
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
      if (listener->accept(1000, &stream) != 0) _exit(4);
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

}  // namespace
