// The world of a whole wizard run, in a sandbox: a host root whose system directory holds
// the base library Qzcl2STI.dll and an installed link library, a package folder (the
// example package and the wizard's own link library copies) as working directory, a
// simulated camera in this process served on a socket named by TAMSEL_CAMERA_PORT, and a
// readme viewer stand-in (CORVANE_README_VIEWER) that writes down its arguments.
//
// The base library keeps the host root it first saw for the life of the process, so
// there is one sandbox per process; each run gets a fresh camera, card and package.
//
// Thread-safety: none; make and reset it before the run starts its threads.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "camsim/camsim.h"
#include "camsim/socket_server.h"

namespace guitest {

class WizardWorld {
 public:
  // Empty *error when the world is ready. A new camera with `options` (its card folder
  // is filled in), a fresh package folder made the working directory.
  static WizardWorld& Get();
  bool Reset(camsim::Options options, std::string* error);
  ~WizardWorld();

  camsim::Camera* camera() const { return camera_.get(); }
  const std::string& root() const { return root_; }
  const std::string& card() const { return card_; }
  const std::string& package() const { return package_; }
  // The link libraries are swapped in (the backup folder holds the installed copy).
  bool LibrariesSwappedIn() const;
  // What the readme viewer was started with ("" while it was not started).
  std::string ViewerArguments() const;
  bool OnCard(const std::string& relative) const;

 private:
  WizardWorld();
  void StopCamera();

  std::string root_;
  std::string card_;
  std::string package_;
  std::string viewerLog_;
  std::string socket_;
  int run_ = 0;
  std::unique_ptr<camsim::Camera> camera_;
  std::unique_ptr<camsim::SocketServer> server_;
  std::thread serving_;
};

}  // namespace guitest
