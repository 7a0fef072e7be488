// The connection lifecycle against the simulated camera, in this process and served by
// the camsim daemon: connect with camera events delivered, a second client sharing the
// connected camera, and disconnect's shut-down on version 5.1.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camlink/qzLLCommObject.h"
#include "camsim/camsim.h"
#include "camsim/socket_server.h"
#include "notification.h"
#include "notification_support.h"
#include "platform/osversion.h"
#include "platform/testing.h"
#include "support/camsim_daemon.h"
#include "support/log_capture.h"

namespace {

using notifytest::Bytes;
using notifytest::Recorder;

// Picks where the simulated camera runs; the two instantiations at the end run every test once
// with each value.
enum class Backend { kInProcess, kDaemon };

// The simulated camera in this process, or served by the camsim daemon on a socket. It
// runs on the real clock: the daemon is another process.
class ConnectionOnSimulatedCamera : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Every test starts on version 6.1, and TearDown restores the real version with
    // reset_os_version, so the 5.1 shut-down path is taken only where a test switches to it.
    plat::testing::set_os_version(6, 1);
    if (GetParam() == Backend::kInProcess) {
      camsim::Options options;
      // The in-process camera must exist and be registered under port_ before QZLL_GetObject,
      // because the tests pass port_ to setPortName.
      ASSERT_EQ(camsim::Camera::create(options, &camera_), 0);
      port_ = "camsim-connection";
      camera_->register_port(port_);
    } else {
      // When the daemon binary is missing, the skip recorded inside StartDaemon keeps the test
      // body from running, although SetUp itself goes on.
      StartDaemon();
    }
    obj_ = QZLL_GetObject();
    ASSERT_NE(obj_, nullptr);
  }

  void TearDown() override {
    // Tests that delete their object themselves set obj_ to null, so this cleanup runs only for
    // objects still alive.
    if (obj_ != nullptr) {
      obj_->disconnect();
      obj_->closePort();
      qzReleaseNotificationService(obj_);
      QZLL_DeleteObject(obj_);
    }
    if (camera_) {
      // Only the in-process camera is checked here; the daemon's protocol errors are read from its
      // status text in the shut-down test.
      EXPECT_EQ(camera_->status().protocol_errors, std::vector<std::string>{});
      camera_.reset();
    }
    // Called for both backends, including in-process runs where no daemon was started.
    StopDaemon();
    plat::testing::reset_os_version();
  }

  void StartDaemon() {
    const std::string binary = testsupport::CamsimBinaryOfThisBuild();
    if (binary.empty()) GTEST_SKIP() << "camsim daemon not built";
    // The socket file lives under the temporary host root, and that path serves both as the
    // daemon's --socket argument and as the port name the tests connect to.
    port_ = root_.path() + "/cam.sock";
    ASSERT_TRUE(daemon_.Start(binary, {"--socket", port_}, port_)) << daemon_.error();
  }

  void StopDaemon() { daemon_.Stop(); }

  // Joins the captured log lines, one per line, so that a failed connect shows the whole trace.
  std::string Trace() const {
    std::string all;
    for (const std::string& t : log_.Texts()) all += t + "\n";
    return all;
  }

  // A control line ("event CODE HEX split=...", "wakeup B") for the camera, wherever
  // it runs.
  void Control(const std::string& line) {
    std::string answer;
    // camera_ is set only for the in-process backend; otherwise the same line goes over the
    // daemon's socket, and a rejected line ends the test with the camera's answer.
    if (camera_) {
      ASSERT_TRUE(camera_->apply_control(line, &answer)) << answer;
    } else {
      ASSERT_EQ(camsim::send_control(port_, line, &answer), 0) << answer;
    }
  }

  notifytest::TempHostRoot root_;
  testsupport::LogCapture log_;
  Recorder recorder_;
  std::unique_ptr<camsim::Camera> camera_;
  testsupport::CamsimDaemon daemon_;
  std::string port_;
  qzLLCommObject* obj_ = nullptr;
};

TEST_P(ConnectionOnSimulatedCamera, ConnectsAndHandsCameraEventsToTheCallback) {
  ASSERT_EQ(obj_->setPortName(port_.c_str()), qzOK);
  // A successful connect leaves m_functionInfoValid at 1 and an interrupt thread running to
  // deliver camera events to the callback.
  ASSERT_EQ(obj_->connect(0, &Recorder::Callback, recorder_.user()), qzOK) << Trace();
  EXPECT_EQ(obj_->m_functionInfoValid, 1u);
  ASSERT_NE(obj_->m_hInterruptThread, nullptr);
  if (camera_) {
    const camsim::Status status = camera_->status();
    EXPECT_TRUE(status.connected);
    // Exactly one post-connect request reached the camera during the connect.
    EXPECT_EQ(status.post_connect_requests, 1u);
  }

  // Whole, and in pieces of 8, 8 and the rest.
  Control("event 0x2001 0A0B0C");
  Control("event 0x2002 01020304050607 split=8,8");
  // Deliveries of both events are awaited by waiting only for the later code 0x2002; the size
  // check then requires exactly two, in the order they were sent.
  ASSERT_TRUE(recorder_.WaitForEvent(0x2002));
  const std::vector<notifytest::Delivery> got = recorder_.Deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].eventCode, 0x2001u);
  EXPECT_EQ(got[0].payload, (Bytes{0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(got[1].eventCode, 0x2002u);
  EXPECT_EQ(got[1].payload, (Bytes{1, 2, 3, 4, 5, 6, 7}));

  // disconnect stops the interrupt thread and clears its handle; the object is deleted here and
  // obj_ nulled so TearDown skips it.
  EXPECT_EQ(obj_->disconnect(), qzOK);
  EXPECT_EQ(obj_->m_hInterruptThread, nullptr);
  EXPECT_EQ(obj_->closePort(), qzOK);
  QZLL_DeleteObject(obj_);
  obj_ = nullptr;
}

TEST_P(ConnectionOnSimulatedCamera, SecondClientSharesTheConnectedCamera) {
  ASSERT_EQ(obj_->setPortName(port_.c_str()), qzOK);
  ASSERT_EQ(obj_->connect(0, nullptr, 0), qzOK);
  // The camera tells the next client that it is taken.
  Control("wakeup 0x41");
  qzLLCommObject* second = QZLL_GetObject();
  ASSERT_EQ(second->setPortName(port_.c_str()), qzOK);
  // The refused second client still ends up with the first object's negotiation data and a block
  // mutex of the same name, but gets no interrupt thread.
  EXPECT_EQ(second->connect(0, nullptr, 0), qzLLERROR_PORT_IS_IN_USE);
  EXPECT_EQ(second->m_hInterruptThread, nullptr);
  EXPECT_EQ(second->m_functionInfoValid, 1u);
  EXPECT_EQ(std::memcmp(second->m_negotiation, obj_->m_negotiation, sizeof obj_->m_negotiation), 0);
  EXPECT_EQ(second->m_mutex->name(), obj_->m_mutex->name());
  // second is cleaned up by hand because the fixture only knows obj_.
  second->disconnect();
  second->closePort();
  QZLL_DeleteObject(second);
}

TEST_P(ConnectionOnSimulatedCamera, DisconnectOnVersion5Point1ShutsTheCameraDown) {
  ASSERT_EQ(obj_->setPortName(port_.c_str()), qzOK);
  ASSERT_EQ(obj_->connect(0, nullptr, 0), qzOK);
  // Version 5.1 is set only around disconnect and put back to 6.1 before the checks.
  plat::testing::set_os_version(5, 1);
  EXPECT_EQ(obj_->disconnect(), qzOK);
  plat::testing::set_os_version(6, 1);
  if (camera_) {
    EXPECT_TRUE(camera_->status().shutdown_received);
  } else {
    std::string status;
    // The daemon reports its state as text lines, so the flags are matched as substrings.
    ASSERT_EQ(camsim::send_control(port_, "status", &status), 0);
    EXPECT_NE(status.find("shutdown_received 1"), std::string::npos) << status;
    EXPECT_NE(status.find("protocol_errors 0"), std::string::npos) << status;
  }
}

// Each instantiation names one backend, so test names show which camera served them.
INSTANTIATE_TEST_SUITE_P(InProcess, ConnectionOnSimulatedCamera,
                         ::testing::Values(Backend::kInProcess));
INSTANTIATE_TEST_SUITE_P(Daemon, ConnectionOnSimulatedCamera, ::testing::Values(Backend::kDaemon));

}  // namespace
