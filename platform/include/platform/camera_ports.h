// Where cameras can be found: the port names of attached cameras, for camera discovery.
//
// A camera's port name is what the still-image device opens (platform/still_image.h):
// the Unix-domain socket of a simulated camera's daemon, or the usbfs node of a real
// camera (/dev/bus/usb/BBB/DDD). Nothing here opens a device or claims an interface.
//
// Thread-safety: every function is thread-safe.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The environment variable that names the port of one camera outside the usual places
// (a camsim daemon serving on a socket elsewhere, for example).
constexpr const char* kCameraPortVariable = "TAMSEL_CAMERA_PORT";

// The value of kCameraPortVariable, or "" when it is not set.
std::string camera_port_from_environment();

// The Unix-domain sockets directly in `folder` (full paths, in byte-wise order of their
// names). Other entries, and links to sockets, are skipped. A folder that cannot be
// read gives an empty list.
std::vector<std::string> list_socket_files(const std::string& folder);

// The usbfs nodes (/dev/bus/usb/BBB/DDD) of the USB devices that have a still-image
// interface (interface class 6) with a bulk-in, a bulk-out and an interrupt-in endpoint,
// in the order of bus and device number. Found through libusb's device list; a system
// without USB support, or a failing enumeration, gives an empty list.
std::vector<std::string> list_usb_still_image_nodes();

}  // namespace plat
