#include "discovery.h"

#include "driverbase/qzl_base_api.h"
#include "platform/camera_ports.h"
#include "platform/host.h"
#include "platform/still_image.h"

namespace driverbase {

std::vector<std::string> camera_port_candidates() {
  std::vector<std::string> ports;
  // A camera the user named outright comes before every camera found by looking.
  const std::string named = plat::camera_port_from_environment();
  if (!named.empty()) ports.push_back(named);
  // A real camera before a simulated one: a user who plugs a camera in means that one.
  for (std::string& node : plat::list_usb_still_image_nodes()) ports.push_back(std::move(node));
  for (std::string& socket : plat::list_socket_files(plat::host().camsim_socket_dir())) {
    ports.push_back(std::move(socket));
  }
  return ports;
}

bool choose_camera(std::string* port) {
  for (const std::string& candidate : camera_port_candidates()) {
    // The record holds the name and its NUL; a longer name is never cut, since a cut
    // name would open some other port.
    if (candidate.size() >= kDeviceRecordPortRoom) continue;
    if (!plat::still_image_device_present(candidate)) continue;
    *port = candidate;
    return true;
  }
  return false;
}

}  // namespace driverbase
