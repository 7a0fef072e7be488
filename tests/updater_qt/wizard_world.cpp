/*
 * Builds one temporary sandbox per process and refills it for each wizard run. The constructor,
 * reached only through Get, makes the folder, points the host root, readme viewer and camera
 * socket variables into it, and installs the base library and a link library in the system
 * directory. Reset stops the previous camera, zeroes the copy counters, creates numbered card and
 * package folders, makes the package the working directory and starts a simulated camera serving
 * the socket on its own thread. The query methods read results back from the filesystem; the
 * destructor stops the camera and deletes the sandbox.
 */
#include "wizard_world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "corvane/copy.h"
#include "platform/camera_ports.h"
#include "platform/host.h"

namespace guitest {

namespace fs = std::filesystem;

namespace {
// mkdtemp rewrites the six X's in place, so the pattern goes into a writable NUL-terminated
// buffer; an empty TMPDIR counts as unset, giving /tmp/corvane-world-XXXXXX, and failure returns
// "".
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvane-world-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}
}  // namespace

WizardWorld& WizardWorld::Get() {
  // Built on the first call and destroyed at exit, so every test in the process shares one root.
  static WizardWorld world;
  return world;
}

WizardWorld::WizardWorld() {
  root_ = MakeTempDir();
  // Without a folder nothing else is set up, and every Reset then fails with "no sandbox folder".
  if (root_.empty()) return;
  ::setenv(plat::HostLayout::kRootVariable, root_.c_str(), 1);
  plat::set_host_root(root_);
  std::error_code ec;
  fs::create_directories(plat::host().system_dir(), ec);
  // The driver stack is installed: its base library and a link library of its own.
  fs::copy_file(QZ_BASE_DLL, fs::path(plat::host().system_dir()) / "Qzcl2STI.dll", ec);
  // The system directory's QZCLE121.DLL is the QZCLE124.DLL file under the other name; copy errors
  // here are ignored.
  fs::copy_file(fs::path(QZ_LINK_DLL_DIR) / "QZCLE124.DLL",
                fs::path(plat::host().system_dir()) / "QZCLE121.DLL", ec);
  viewerLog_ = root_ + "/viewer.log";
  const std::string viewer = root_ + "/viewer.sh";
  // The script writes each argument on its own line to a .part file and then renames it, so
  // ViewerArguments never reads a half-written log.
  std::ofstream(viewer) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << viewerLog_ << ".part'\nmv '"
                        << viewerLog_ << ".part' '" << viewerLog_ << "'\n";
  ::chmod(viewer.c_str(), 0755);
  ::setenv("CORVANE_README_VIEWER", viewer.c_str(), 1);
  socket_ = root_ + "/camera.sock";
  ::setenv(plat::kCameraPortVariable, socket_.c_str(), 1);
}

WizardWorld::~WizardWorld() {
  StopCamera();
  if (!root_.empty()) {
    std::error_code ec;
    // The working directory is a package folder inside root_, so it is left before the tree is
    // removed.
    fs::current_path("/", ec);
    fs::remove_all(root_, ec);
  }
}

void WizardWorld::StopCamera() {
  // stop comes first so that run() returns and join cannot block; the server goes before the
  // camera because it was given the camera's raw pointer.
  if (server_) server_->stop();
  if (serving_.joinable()) serving_.join();
  server_.reset();
  camera_.reset();
}

bool WizardWorld::Reset(camsim::Options options, std::string* error) {
  error->clear();
  if (root_.empty()) {
    *error = "no sandbox folder";
    return false;
  }
  StopCamera();
  // Folders are numbered per run and kept until exit, e.g. the second Reset uses card2 and
  // package2.
  ++run_;
  // Each run stands for a new start of the program, whose copy counters start at 0.
  corvane::Counters().totalKiB = 0;
  corvane::Counters().doneKiB = 0;
  corvane::Counters().currentFileKiB = 0;
  std::error_code ec;
  // Without this, ViewerArguments would report an earlier run's viewer.
  fs::remove(viewerLog_, ec);
  card_ = root_ + "/card" + std::to_string(run_);
  package_ = root_ + "/package" + std::to_string(run_);
  fs::create_directories(card_, ec);
  fs::copy(EXAMPLE_PACKAGE_DIR, package_, fs::copy_options::recursive, ec);
  // Only the package copy's error is checked; directory creation and the link library copies below
  // go on regardless.
  if (ec) {
    *error = "copying the example package: " + ec.message();
    return false;
  }
  // The base library reports the model without the maker's name ("S10" for the
  // simulated "Kavro S10"), so the descriptor lists it that way too.
  std::ofstream(fs::path(package_) / "FirmInfo.txt", std::ios::trunc)
      << "[Firmware Folder Name]\nKS10FW\n\n[Firmware File Name]\nKS10_110.FIR\n\n"
         "[Camera Model Name]\nS10\n\n[Firmware Version]\nFirmware Version 1.1.0\n\n"
         "[CF Capacity]\n1024\n";
  for (const char* name : {"QZCLE121.DLL", "QZCLE124.DLL"}) {
    fs::copy_file(fs::path(QZ_LINK_DLL_DIR) / name, fs::path(package_) / name, ec);
  }
  fs::current_path(package_, ec);
  // options is taken by value, so only this copy gets the card folder.
  options.card_dir = card_;
  if (camsim::Camera::create(options, &camera_) != 0) {
    *error = "the simulated camera cannot start";
    return false;
  }
  if (camsim::SocketServer::create(camera_.get(), socket_, &server_) != 0) {
    *error = "the simulated camera cannot serve on " + socket_;
    return false;
  }
  // The server serves on this thread until StopCamera calls stop.
  serving_ = std::thread([this] { server_->run(); });
  return true;
}

bool WizardWorld::LibrariesSwappedIn() const {
  // Decided only by the backup folder holding an installed copy.
  return fs::exists(fs::path(plat::host().backup_dir()) / "QZCLE121.DLL");
}

std::string WizardWorld::ViewerArguments() const {
  // A missing log opens as an empty stream and yields "".
  std::ifstream in(viewerLog_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WizardWorld::OnCard(const std::string& relative) const {
  return fs::exists(fs::path(card_) / relative);
}

}  // namespace guitest
