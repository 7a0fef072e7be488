// The USB devices with a still-image interface, listed through libusb (camera
// discovery). Nothing is opened or claimed: only the descriptors libusb keeps are read.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/camera_ports.h"

namespace plat {
namespace {

constexpr uint8_t kStillImageClass = LIBUSB_CLASS_IMAGE;  // 6

bool is_camera_interface(const libusb_interface_descriptor& alt) {
  if (alt.bInterfaceClass != kStillImageClass) return false;
  bool bulk_in = false;
  bool bulk_out = false;
  bool interrupt_in = false;
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
    const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
    const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
    if (type == LIBUSB_TRANSFER_TYPE_BULK && in) bulk_in = true;
    if (type == LIBUSB_TRANSFER_TYPE_BULK && !in) bulk_out = true;
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) interrupt_in = true;
  }
  return bulk_in && bulk_out && interrupt_in;
}

bool has_camera_interface(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  // A device that is not configured yet still tells its first configuration.
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0) {
    return false;
  }
  bool found = false;
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting && !found; ++a) {
      found = is_camera_interface(interface.altsetting[a]);
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

}  // namespace

std::vector<std::string> list_usb_still_image_nodes() {
  std::vector<std::string> nodes;
  // A context of its own: the listing never shares state with an open link.
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return nodes;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  std::vector<std::pair<int, int>> found;  // bus, address
  for (ssize_t i = 0; i < count; ++i) {
    if (has_camera_interface(list[i])) {
      found.emplace_back(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
    }
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  std::sort(found.begin(), found.end());
  for (const auto& [bus, address] : found) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    nodes.push_back(node);
  }
  return nodes;
}

}  // namespace plat
