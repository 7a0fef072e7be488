// Finding the attached cameras (FindCamera).
#pragma once

#include <string>
#include <vector>

namespace driverbase {

// The port names to try, in the order of choice: the port named by the environment
// variable TAMSEL_CAMERA_PORT, then the usbfs nodes of real cameras (bus and device
// number order), then the sockets of simulated cameras in the host's socket folder
// (the per-user camsim_socket_dir(), byte-wise name order). Names may repeat; nothing
// is opened.
std::vector<std::string> camera_port_candidates();

// The first candidate that names a camera there now (a device node that may be
// opened, a socket whose daemon accepts a connection) and fits a DeviceRecord; false
// when there is none.
bool choose_camera(std::string* port);

}  // namespace driverbase
