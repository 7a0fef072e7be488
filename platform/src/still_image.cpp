// Still-image devices: the request record's byte layout, the completion of a request,
// the in-process registry and the choice of backend by port name.
#include "platform/still_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/le_bytes.h"
#include "platform/testing.h"
#include "platform/usb_link.h"
#include "sti_backends.h"

namespace plat {

namespace {

// Devices registered by tests. Factories are called outside the lock so that a factory
// may itself register or look up devices.
struct Registry {
  std::mutex mutex;
  std::map<std::string, DeviceFactory> factories;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: devices may outlive main()
  return *r;
}

bool find_factory(const std::string& port_name, DeviceFactory* factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.factories.find(port_name);
  if (it == r.factories.end()) return false;
  *factory = it->second;
  return true;
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Open USB links by node. A camera's interface can be claimed once: every open of the
// same camera in this process shares the link (two objects on one port, a port opened
// again while a thread still holds the old handle). A node is named by its path, device
// number and inode, so that a camera plugged in again under a reused path gets a link
// of its own.
struct UsbLinks {
  std::mutex mutex;
  std::map<std::tuple<std::string, dev_t, ino_t>, std::weak_ptr<UsbLink>> links;
};

int shared_usb_link(const std::string& path, std::shared_ptr<UsbLink>* out) {
  static UsbLinks* links = new UsbLinks;  // never destroyed: devices may outlive main()
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  const auto key = std::make_tuple(path, st.st_rdev, st.st_ino);
  std::lock_guard<std::mutex> lock(links->mutex);
  for (auto it = links->links.begin(); it != links->links.end();) {
    it = it->second.expired() ? links->links.erase(it) : std::next(it);
  }
  auto found = links->links.find(key);
  if (found != links->links.end()) {
    *out = found->second.lock();
    if (*out) return 0;
  }
  std::unique_ptr<UsbLink> opened;
  const int rc = open_libusb_link(path, &opened);
  if (rc != 0) return rc;
  *out = std::move(opened);
  links->links[key] = *out;
  return 0;
}

}  // namespace

void encode_io_block(const IoBlock& block, const void* data, uint8_t out[kIoBlockSize]) {
  put_u32(out + 0, block.uOffset);
  put_u32(out + 4, block.uLength);
  // The record's pointer field is 32 bits wide; the full pointer travels beside it.
  put_u32(out + 8, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
  put_u32(out + 12, block.uIndex);
}

IoBlock decode_io_block(const uint8_t in[kIoBlockSize]) {
  IoBlock block;
  block.uOffset = get_u32(in + 0);
  block.uLength = get_u32(in + 4);
  block.uIndex = get_u32(in + 12);
  return block;
}

void IoRequest::complete(bool ok, uint32_t transferred) {
  // The outcome must be visible before the issuer can see the event: it reads the
  // record as soon as its wait returns.
  transferred_.store(transferred, std::memory_order_release);
  ok_.store(ok, std::memory_order_release);
  if (completion_ != nullptr) completion_->set();
}

void register_device(const std::string& port_name, DeviceFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.factories[port_name] = std::move(factory);
}

void unregister_device(const std::string& port_name) {
  DeviceFactory dropped;  // destroyed outside the lock: it may own a device
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.factories.find(port_name);
  if (it == r.factories.end()) return;
  dropped = std::move(it->second);
  r.factories.erase(it);
}

int open_still_image_device(const std::string& port_name,
                            std::shared_ptr<StillImageDevice>* out) {
  if (out == nullptr) return EINVAL;
  out->reset();
  if (testing::take_fault(testing::Fault::kDeviceOpen)) return EIO;

  DeviceFactory factory;
  if (find_factory(port_name, &factory)) {
    std::shared_ptr<StillImageDevice> device = factory ? factory() : nullptr;
    if (!device) return ENODEV;
    *out = std::move(device);
    return 0;
  }
  if (is_socket(port_name)) return detail::open_socket_device(port_name, out);
  if (is_usb_device_node(port_name)) {
    std::shared_ptr<UsbLink> link;
    const int rc = shared_usb_link(port_name, &link);
    if (rc != 0) return rc;
    *out = make_usb_still_image_device(std::move(link));
    return 0;
  }
  return ENOENT;
}

bool still_image_device_present(const std::string& port_name) {
  // An injected open failure counts here too: the question is whether an open would
  // succeed now.
  if (testing::take_fault(testing::Fault::kDeviceOpen)) return false;
  DeviceFactory factory;
  if (find_factory(port_name, &factory)) return static_cast<bool>(factory);
  // A USB device node exists for as long as the device is on the bus; opening it here
  // would claim the camera's interface from whoever holds it.
  if (is_usb_device_node(port_name)) return ::access(port_name.c_str(), R_OK | W_OK) == 0;
  if (!is_socket(port_name)) return false;
  // A socket file may outlive its daemon: only a connection proves the device is there.
  std::shared_ptr<StillImageDevice> device;
  return detail::open_socket_device(port_name, &device) == 0 && device != nullptr;
}

}  // namespace plat
