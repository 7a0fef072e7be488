// In-process still-image devices: the registry of devices that tests register under a
// port name (register_device), the first backend asked.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/still_image.h"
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

bool serves_registered(const std::string& port_name) {
  DeviceFactory factory;
  return find_factory(port_name, &factory);
}

int open_registered(const std::string& port_name, std::shared_ptr<StillImageDevice>* out) {
  DeviceFactory factory;
  if (!find_factory(port_name, &factory)) return ENOENT;
  std::shared_ptr<StillImageDevice> device = factory ? factory() : nullptr;
  if (!device) return ENODEV;
  *out = std::move(device);
  return 0;
}

bool registered_present(const std::string& port_name) {
  DeviceFactory factory;
  return find_factory(port_name, &factory) && static_cast<bool>(factory);
}

}  // namespace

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

namespace detail {

const StillImageBackend kInProcessBackend = {"in-process", serves_registered, open_registered,
                                             registered_present};

}  // namespace detail
}  // namespace plat
