// The wizard core's whole run against the product: the real Qzcl2STI.dll loaded from a
// sandbox system directory, the real link library beside it, and a simulated camera
// served on a socket from this process. The checks pass, the copy puts the package onto
// the card byte for byte, and a second run finds the package already there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camsim/camsim.h"
#include "camsim/socket_server.h"
#include "corvane/binding.h"
#include "corvane/checks.h"
#include "corvane/copy.h"
#include "corvane/package.h"
#include "package_dir.h"
#include "platform/host.h"
#include "scripted_ui.h"
#include "support/test_bytes.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::PackageDir;
using testing::ScriptedUi;
using testsupport::Pattern;
using testsupport::ReadHostFile;

#if defined(QZ_BASE_DLL) && defined(QZ_LINK_DLL_DIR)

// Serves one simulated camera on a socket in the host's camera folder for the scope.
class ServedCamera {
 public:
  ServedCamera(const fs::path& root, const fs::path& card) {
    camsim::Options options;
    options.card_dir = card.string();
    options.card_capacity_kib = 20000;
    EXPECT_EQ(camsim::Camera::create(options, &camera_), 0);
    const fs::path folder = plat::HostLayout(root.string()).camsim_socket_dir();
    fs::create_directories(folder);
    EXPECT_EQ(
        camsim::SocketServer::create(camera_.get(), (folder / "camsim.sock").string(), &server_),
        0);
    if (server_) thread_ = std::thread([this] { server_->run(); });
  }
  ~ServedCamera() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  bool ok() const { return camera_ && server_; }
  camsim::Camera& camera() { return *camera_; }

 private:
  std::unique_ptr<camsim::Camera> camera_;
  std::unique_ptr<camsim::SocketServer> server_;
  std::thread thread_;
};

// The base library keeps the host root it first saw for the life of the process (it is
// never unloaded), so the whole run is one test.
TEST(WholeRun, PackageCopiedOntoTheCardByteForByte) {
  PackageDir dir;
  const char* previous = std::getenv(plat::HostLayout::kRootVariable);
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv(plat::HostLayout::kRootVariable, dir.root().c_str(), 1);
  const fs::path system = dir.root() / "usr/lib/tamsel";
  // Nothing in the system directory yet: no base library, whatever the package holds.
  fs::copy_file(QZ_BASE_DLL, dir.package() / "Qzcl2STI.dll");
  EXPECT_EQ(AttachCamera(nullptr, nullptr), kBindingNoBaseLibrary);
  fs::remove(dir.package() / "Qzcl2STI.dll");
  fs::copy_file(QZ_BASE_DLL, system / "Qzcl2STI.dll");
  fs::copy_file(fs::path(QZ_LINK_DLL_DIR) / "QZCLE121.DLL", system / "QZCLE121.DLL");
  const fs::path card = dir.root() / "card";
  fs::create_directories(card);

  dir.Descriptor(
      "[Firmware Folder Name]\nFW\n\n[Firmware File Name]\nFIRM.BIN\n"
      "[Camera Model Name]\nS20\nS10\n[Firmware Version]\n1.1.0\n[CF Capacity]\n1000\n");
  const struct {
    std::string path;
    std::vector<uint8_t> bytes;
  } files[] = {
      {"FIRM.BIN", Pattern(150000, 1)},  // three blocks of the base library
      {"FW/A.BIN", Pattern(65536, 2)},   // exactly one block
      {"FW/SUB/DEEP/B.BIN", Pattern(1, 3)},
      {"FW/EMPTY.BIN", {}},
  };
  for (const auto& f : files) dir.File(f.path, f.bytes);
  dir.Folder("FW/NOTHING");

  {
    ServedCamera camera(dir.root(), card);
    ASSERT_TRUE(camera.ok());
    ScriptedUi ui;
    InstallUserInterface(&ui);

    FirmwarePackage package;
    ASSERT_EQ(RunPreCopyChecks(ui, Window::kInstructionsPage, package), 0);
    EXPECT_TRUE(package.connected);
    EXPECT_EQ(package.cameraModel, "S10");
    ASSERT_TRUE(package.cameraFirmwareVersion.has_value());
    EXPECT_EQ(*package.cameraFirmwareVersion, "1.0.2.0");
    EXPECT_EQ(CardRoot(), "A:");

    EXPECT_EQ(RunCopyDialog(ui, Window::kConfirmPage, package), 0);
    for (const auto& f : files) {
      SCOPED_TRACE(f.path);
      ASSERT_TRUE(fs::is_regular_file(card / f.path));
      EXPECT_EQ(ReadHostFile(card / f.path), f.bytes);
    }
    EXPECT_TRUE(fs::is_directory(card / "FW/NOTHING"));
    const auto calls = ui.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "EndProgressDialog(0)");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetProgressPosition(100)"), calls.end());
    EXPECT_EQ(UnlockCameraUI(), 0u);
    EXPECT_EQ(DetachCamera(), 0u);

    // A second run: the package is on the card now.
    FirmwarePackage again;
    EXPECT_EQ(RunPreCopyChecks(ui, Window::kInstructionsPage, again), 79);
    EXPECT_EQ(UnlockCameraUI(), 0u);
    EXPECT_EQ(DetachCamera(), 0u);

    // A third run with a new package: the cable is pulled in the middle of its file, just
    // after the camera reported its card cover opened. The dialog ends with 80; a camera
    // message that reached it was shown before that.
    dir.Descriptor(
        "[Firmware Folder Name]\nNEW\n[Camera Model Name]\nS10\n[Firmware Version]\n1.2\n"
        "[CF Capacity]\n100\n");
    dir.File("NEW/BIG.BIN", Pattern(300000, 4));
    camera.camera().inject_event_on_request(0x11000003, 0x40003, {0, 0, 0, 0});
    camera.camera().unplug_after_bulk_out(200000);
    ui.TakeCalls();
    FirmwarePackage third;
    ASSERT_EQ(RunPreCopyChecks(ui, Window::kInstructionsPage, third), 0);
    EXPECT_EQ(RunCopyDialog(ui, Window::kConfirmPage, third), kCopyTransferFailed);
    const auto broken = ui.calls();
    const auto warning = std::find(broken.begin(), broken.end(), "ShowWarning(Progress, 67)");
    const auto end = std::find(broken.begin(), broken.end(), "EndProgressDialog(80)");
    ASSERT_NE(end, broken.end());
    if (warning != broken.end()) {
      EXPECT_LT(warning, end);
    }
    EXPECT_NE(ReadHostFile(card / "NEW/BIG.BIN"), Pattern(300000, 4));
    UnlockCameraUI();
    DetachCamera();
    InstallUserInterface(nullptr);
  }

  if (previous != nullptr) {
    ::setenv(plat::HostLayout::kRootVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(plat::HostLayout::kRootVariable);
  }
}

#endif

}  // namespace
}  // namespace corvane
