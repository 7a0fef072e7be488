// The still-image backends, in one list: which port names each serves, how it opens a
// device and how it tells whether one is there (see platform/still_image.h).
//
// open_still_image_device() and still_image_device_present() ask the backends in the
// order of kStillImageBackends and give the port name to the first that serves it.
// Each backend's file owns all of its state: the in-process registry
// (sti_inprocess.cpp), the socket connections (sti_socket.cpp), the USB links shared by
// every open of one camera (sti_usb.cpp).
#pragma once

#include <iterator>
#include <memory>
#include <string>

#include "platform/still_image.h"

namespace plat::detail {

struct StillImageBackend {
  const char* name;
  // True when this backend answers for `port_name`.
  bool (*serves)(const std::string& port_name);
  // Opens a device on `port_name`. Returns 0 or an errno value.
  int (*open)(const std::string& port_name, std::shared_ptr<StillImageDevice>* out);
  // True when an open would find a device now, without claiming it.
  bool (*present)(const std::string& port_name);
};

// Devices registered in this process by tests (register_device).
extern const StillImageBackend kInProcessBackend;
// A Unix-domain socket served by the camsim daemon.
extern const StillImageBackend kSocketBackend;
// A usbfs device node of a real camera, through libusb.
extern const StillImageBackend kUsbBackend;

inline const StillImageBackend* const kStillImageBackends[] = {&kInProcessBackend, &kSocketBackend,
                                                               &kUsbBackend};

}  // namespace plat::detail
