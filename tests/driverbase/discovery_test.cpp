// FindCamera: which camera is found, and which is chosen, among simulated cameras served
// on sockets in this process (the daemon's own server) and a port named outright.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api.h"
#include "camsim/socket_server.h"
#include "platform/camera_ports.h"

namespace dbtest {
namespace {

namespace fs = std::filesystem;

// A simulated camera served on a socket, as a daemon would serve it.
class ServedCamera {
 public:
  // Checks use EXPECT rather than ASSERT. When the camera or server cannot be made, the object
  // still exists, but no thread runs.
  ServedCamera(const fs::path& socket, const fs::path& card) {
    fs::create_directories(card);
    camsim::Options options;
    options.card_dir = card.string();
    EXPECT_EQ(camsim::Camera::create(options, &camera_), 0);
    EXPECT_EQ(camsim::SocketServer::create(camera_.get(), socket.string(), &server_), 0);
    // The thread captures `this`, so the destructor must stop and join it before any member goes.
    if (server_) thread_ = std::thread([this] { server_->run(); });
  }
  // The server is stopped, its thread joined, and only then is the server destroyed, so run()
  // never uses a freed server.
  ~ServedCamera() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

 private:
  // Members are destroyed in reverse order of declaration: thread_, then server_, then camera_.
  // The camera therefore outlives the server that serves it.
  std::unique_ptr<camsim::Camera> camera_;
  std::unique_ptr<camsim::SocketServer> server_;
  std::thread thread_;
};

// A socket file whose owner is gone: nobody accepts on it.
void MakeStaleSocket(const fs::path& path) {
  // bind() creates the socket file, but nothing ever listens on it. After close() the file
  // remains, and connecting to it is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path, so test paths must fit inside it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class Discovery : public ::testing::Test {
 protected:
  // root_ is constructed before SetUp runs and has already pointed the host root at the temporary
  // folder, so the socket folder lies inside it. The port variable is cleared so that only the
  // folder counts unless a test sets it.
  void SetUp() override {
    ::unsetenv(plat::kCameraPortVariable);
    folder_ = plat::host().camsim_socket_dir();
    fs::create_directories(folder_);
    driverbase::set_link_entry_points_for_testing({&LinkedGetObject, &LinkedDeleteObject});
  }
  void TearDown() override {
    ::unsetenv(plat::kCameraPortVariable);
    driverbase::set_link_entry_points_for_testing({});
  }

  // FindCamera into a record that starts dirty.
  uint32_t Find(DeviceRecord* record) {
    // Filling the record with 0xAA shows whether FindCamera writes the bytes the test checks,
    // rather than leaving stale values.
    std::memset(record->bytes, 0xAA, sizeof record->bytes);
    return api_.FindCamera(record);
  }

  TempRoot root_;
  fs::path folder_;
  Api api_{g_qzlBaseAPI};
};

// Neither a lock file nor a socket without a listener counts as a camera, and the failed search
// leaves every byte of the record zero.
TEST_F(Discovery, NoCameraAttachedSaysSoAndLeavesAnEmptyRecord) {
  // Things in the folder that are no camera: a lock file, a stale socket.
  { std::ofstream(folder_ / "cam.sock.lock") << ""; }
  MakeStaleSocket(folder_ / "old.sock");
  DeviceRecord record;
  EXPECT_EQ(Find(&record), kQzlBaseErrNoCamera);
  EXPECT_EQ(FoundWord(record), 0);
  for (uint8_t b : record.bytes) ASSERT_EQ(b, 0);

  // A missing socket folder gives the same answer as an empty one.
  fs::remove_all(folder_);  // no folder at all
  EXPECT_EQ(Find(&record), kQzlBaseErrNoCamera);
}

TEST_F(Discovery, OneCameraIsFoundAndCanBeOpened) {
  ServedCamera camera(folder_ / "cam.sock", root_.path() / "card");
  DeviceRecord record;
  ASSERT_EQ(Find(&record), kQzlBaseOk);
  EXPECT_NE(FoundWord(record), 0);
  EXPECT_EQ(PortOf(record), (folder_ / "cam.sock").string());
  uint32_t handle = 0;
  ASSERT_EQ(api_.OpenConnection(&record, nullptr, 0, &handle), kQzlBaseOk);
  ModelRecord model{};
  EXPECT_EQ(api_.GetModelRecord(handle, &model), kQzlBaseOk);
  EXPECT_EQ(api_.CloseConnection(handle), kQzlBaseOk);
}

// The cameras are created in the order c then b, and the stale "a-stale.sock" sorts first. The
// choice of b shows that the selection goes by name and that sockets without a listener are
// skipped.
TEST_F(Discovery, OfTwoCamerasTheFirstByNameIsChosenAndAStaleSocketIsPassedOver) {
  MakeStaleSocket(folder_ / "a-stale.sock");
  ServedCamera second(folder_ / "c.sock", root_.path() / "card-c");
  ServedCamera first(folder_ / "b.sock", root_.path() / "card-b");
  DeviceRecord record;
  ASSERT_EQ(Find(&record), kQzlBaseOk);
  EXPECT_EQ(PortOf(record), (folder_ / "b.sock").string());
}

// The socket named by the environment variable lies outside the socket folder, yet it is preferred
// to a.sock. Once the variable names a socket that does not exist, the search falls back to the
// folder.
TEST_F(Discovery, APortNamedInTheEnvironmentComesFirstWhenItIsThere) {
  ServedCamera local(folder_ / "a.sock", root_.path() / "card-a");
  fs::create_directories(root_.path() / "elsewhere");
  const fs::path remote_socket = root_.path() / "elsewhere" / "cam.sock";
  ServedCamera remote(remote_socket, root_.path() / "card-r");

  ::setenv(plat::kCameraPortVariable, remote_socket.c_str(), 1);
  DeviceRecord record;
  ASSERT_EQ(Find(&record), kQzlBaseOk);
  EXPECT_EQ(PortOf(record), remote_socket.string());

  // A named port with no camera behind it does not hide the attached one.
  ::setenv(plat::kCameraPortVariable, (root_.path() / "nothing.sock").c_str(), 1);
  ASSERT_EQ(Find(&record), kQzlBaseOk);
  EXPECT_EQ(PortOf(record), (folder_ / "a.sock").string());
}

// Kinds 1 and 2 are both refused, whether or not a record is passed.
TEST_F(Discovery, FindCameraRefusesOtherKindsAndNoRecord) {
  EXPECT_EQ(api_.at<QzlFindCameraFn>(kQzlFindCamera)(2, nullptr, 0, nullptr, 0),
            kQzlBaseErrBadArgument);
  DeviceRecord record{};
  EXPECT_EQ(api_.at<QzlFindCameraFn>(kQzlFindCamera)(1, nullptr, 0, &record, 0),
            kQzlBaseErrBadArgument);
}

// Only real sockets are listed. The plain file, the folder and the symlink to socket b are left
// out. The order is byte-wise, so "B" (0x42) precedes "a.sock", which precedes "b". A folder that
// does not exist gives an empty list.
TEST(SocketListing, OnlySocketsInByteWiseOrder) {
  TempRoot root;
  const fs::path folder = root.path() / "sockets";
  fs::create_directories(folder);
  MakeStaleSocket(folder / "b");
  MakeStaleSocket(folder / "B");
  MakeStaleSocket(folder / "a.sock");
  { std::ofstream(folder / "file") << ""; }
  fs::create_directory(folder / "dir");
  fs::create_symlink(folder / "b", folder / "link");
  const std::vector<std::string> expected = {(folder / "B").string(), (folder / "a.sock").string(),
                                             (folder / "b").string()};
  EXPECT_EQ(plat::list_socket_files(folder.string()), expected);
  EXPECT_TRUE(plat::list_socket_files((folder / "none").string()).empty());
}

}  // namespace
}  // namespace dbtest
