// Unix-domain sockets and the file lock: a listener that appears only once it listens,
// stale and foreign files at its path, stop, streams both ways, and the lock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/unix_socket.h"
#include "support/temp_folder.h"

namespace {

using plat::FileLock;
using plat::UnixListener;
using plat::UnixStream;

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string sub(const std::string& name) const { return dir_.sub(name); }
  testsupport::TempFolder dir_;
};

// A socket file nobody listens on any more, as a server that died leaves it.
void LeaveStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(UnixSocketTest, StreamsCarryFramesBothWays) {
  std::unique_ptr<UnixListener> listener;
  ASSERT_EQ(UnixListener::create(sub("s.sock"), 8, &listener), 0);
  std::unique_ptr<UnixStream> client;
  ASSERT_EQ(UnixStream::connect(sub("s.sock"), 5000, &client), 0);
  std::unique_ptr<UnixStream> served;
  ASSERT_EQ(listener->accept_connection(5000, &served), 0);
  ASSERT_NE(served, nullptr);

  const uint8_t header[3] = {1, 2, 3};
  const std::string payload(300000, 'p');  // more than one socket buffer
  std::thread sender([&] {
    EXPECT_TRUE(client->send_all(header, sizeof header,
                                 reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  });
  std::string got(3 + payload.size(), '\0');
  EXPECT_TRUE(served->recv_all(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  sender.join();
  EXPECT_EQ(got.substr(0, 3), std::string("\1\2\3"));
  EXPECT_EQ(got.substr(3), payload);

  EXPECT_FALSE(client->wait_readable(0));
  ASSERT_TRUE(served->send_all(header, 1, nullptr, 0));
  EXPECT_TRUE(client->wait_readable(5000));
  EXPECT_FALSE(served->peer_hung_up());
  client->shutdown();
  uint8_t byte = 0;
  EXPECT_TRUE(client->recv_all(&byte, 1));  // what came before the end is still there
  EXPECT_FALSE(client->recv_all(&byte, 1));
  EXPECT_FALSE(served->recv_all(&byte, 1));
  client.reset();
  EXPECT_TRUE(served->peer_hung_up());
  EXPECT_LT(served->send_some(header, 1), 0);  // no SIGPIPE, only a failure
}

TEST_F(UnixSocketTest, ConnectFailuresAreReported) {
  std::unique_ptr<UnixStream> s;
  EXPECT_EQ(UnixStream::connect(sub("missing.sock"), 0, &s), ENOENT);
  EXPECT_EQ(UnixStream::connect(std::string(200, 'x'), 0, &s), ENAMETOOLONG);
  EXPECT_EQ(UnixStream::connect("", 0, &s), ENAMETOOLONG);
  LeaveStaleSocket(sub("stale.sock"));
  EXPECT_EQ(UnixStream::connect(sub("stale.sock"), 0, &s), ECONNREFUSED);
  EXPECT_EQ(s, nullptr);
}

TEST_F(UnixSocketTest, ListenerTakesOnlyAStaleSocketsPlace) {
  std::unique_ptr<UnixListener> first;
  LeaveStaleSocket(sub("s.sock"));
  ASSERT_EQ(UnixListener::create(sub("s.sock"), 8, &first), 0);  // the stale one replaced
  std::unique_ptr<UnixListener> second;
  EXPECT_EQ(UnixListener::create(sub("s.sock"), 8, &second), EADDRINUSE);  // served
  ASSERT_TRUE(dir_.write("file", "keep"));
  EXPECT_EQ(UnixListener::create(sub("file"), 8, &second), EEXIST);
  EXPECT_EQ(dir_.read("file"), "keep");
  EXPECT_EQ(UnixListener::create(std::string(200, 'x'), 8, &second), ENAMETOOLONG);
  // Nothing but the socket and the file is left behind (no staging name).
  std::vector<plat::FoundEntry> all;
  ASSERT_EQ(plat::find_entries(dir_.path(), "*", plat::NameCase::kExact, &all), 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "file");
  EXPECT_EQ(all[1].name, "s.sock");
}

TEST_F(UnixSocketTest, ListenerRemovesOnlyItsOwnSocketFile) {
  std::unique_ptr<UnixListener> listener;
  ASSERT_EQ(UnixListener::create(sub("a.sock"), 8, &listener), 0);
  listener.reset();
  EXPECT_FALSE(plat::path_exists(sub("a.sock")));

  ASSERT_EQ(UnixListener::create(sub("b.sock"), 8, &listener), 0);
  // Another server's socket took the name meanwhile: it stays.
  ASSERT_EQ(::unlink(sub("b.sock").c_str()), 0);
  LeaveStaleSocket(sub("b.sock"));
  listener.reset();
  EXPECT_TRUE(plat::path_exists(sub("b.sock")));
}

// The listener is its owner's alone from the moment it shows, whatever the umask, also
// when the staging path would not fit a socket address; both ends see a peer of their
// own user.
TEST_F(UnixSocketTest, ListenerIsTheOwnersAloneAndPeersAreChecked) {
  // A folder of 96 characters: "<folder>/.listen-XXXXXX/s" is 113, the socket's path 106.
  ASSERT_LT(dir_.path().size(), 90u);
  const std::string deep = sub(std::string(95 - dir_.path().size(), 'd'));
  ASSERT_EQ(deep.size(), 96u);
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  for (const std::string& path : {sub("s.sock"), deep + "/" + std::string(9, 'n')}) {
    SCOPED_TRACE(path);
    const mode_t old_umask = ::umask(0);
    std::unique_ptr<UnixListener> listener;
    const int rc = UnixListener::create(path, 4, &listener);
    ::umask(old_umask);
    ASSERT_EQ(rc, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::unique_ptr<UnixStream> client;
    ASSERT_EQ(UnixStream::connect(path, 1000, &client), 0);
    std::unique_ptr<UnixStream> server;
    ASSERT_EQ(listener->accept_connection(1000, &server), 0);
    ASSERT_NE(server, nullptr);
    uint32_t uid = 12345;
    EXPECT_EQ(server->check_peer(&uid), 0);
    EXPECT_EQ(uid, static_cast<uint32_t>(::geteuid()));
    EXPECT_EQ(client->check_peer(), 0);
  }
}

TEST_F(UnixSocketTest, AcceptTimesOutAndStops) {
  std::unique_ptr<UnixListener> listener;
  ASSERT_EQ(UnixListener::create(sub("s.sock"), 8, &listener), 0);
  std::unique_ptr<UnixStream> s;
  EXPECT_EQ(listener->accept_connection(10, &s), 0);
  EXPECT_EQ(s, nullptr);
  std::thread stopper([&] { listener->stop(); });
  EXPECT_EQ(listener->accept_connection(60000, &s), ECANCELED);
  stopper.join();
  EXPECT_EQ(listener->accept_connection(60000, &s), ECANCELED);  // and from then on
}

TEST_F(UnixSocketTest, FileLockIsExclusiveAndRefusesWhatIsNoFile) {
  std::unique_ptr<FileLock> first;
  ASSERT_EQ(FileLock::acquire(sub("x.lock"), &first), 0);
  std::unique_ptr<FileLock> second;
  EXPECT_EQ(FileLock::acquire(sub("x.lock"), &second), EWOULDBLOCK);
  first.reset();
  EXPECT_EQ(FileLock::acquire(sub("x.lock"), &second), 0);
  EXPECT_TRUE(plat::path_exists(sub("x.lock")));  // stays behind

  ASSERT_EQ(::mkfifo(sub("fifo").c_str(), 0644), 0);
  EXPECT_EQ(FileLock::acquire(sub("fifo"), &first), EEXIST);  // and did not hang
  ASSERT_EQ(::symlink("x.lock", sub("link").c_str()), 0);
  EXPECT_EQ(FileLock::acquire(sub("link"), &first), ELOOP);
}

}  // namespace
