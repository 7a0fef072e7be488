// A real camera on the USB bus: the still-image device over a claimed USB interface.
//
// Two layers. UsbLink is the bus side: one claimed interface of one device with its
// control pipe, bulk-in, bulk-out and interrupt-in endpoints, built on libusb. The
// still-image device made by make_usb_still_image_device() turns the driver's requests
// into USB transfers on a UsbLink and keeps the bookkeeping that the device contract of
// platform/still_image.h asks for (pending requests, cancellation awaited, a device that
// is gone refusing later requests). Tests put a fake UsbLink under it.
//
// How the driver's requests travel on the bus:
//   register read   control transfer IN,  type vendor | device, bRequest = the request
//                   code (uOffset, low 8 bits), wValue 0, wIndex = uIndex, wLength =
//                   uLength cut to the issuer's room;
//   register write  control transfer OUT, the same setup, the data are the buffer;
//   bulk read/write one transfer on the interface's bulk-in / bulk-out endpoint;
//   device event    one transfer on the interrupt-in endpoint;
//   driver version  major and minor of the USB library, then its micro version.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/still_image.h"

namespace plat {

enum class UsbPipe { kBulkIn, kBulkOut, kInterruptIn };

// Outcome of one USB transfer.
enum class UsbStatus {
  kOk,         // done; the count says how many bytes moved (may be short)
  kCancelled,  // withdrawn by cancel() before it finished
  kGone,       // the device is no longer on the bus
  kFailed,     // stall, time-out, overflow or another bus error
};

// Called once per accepted transfer, from the link's event thread (never from inside
// submit()). `actual` is the number of bytes moved.
using UsbDone = std::function<void(UsbStatus status, uint32_t actual)>;

// One claimed interface of one USB device.
//
// Thread-safety: every entry may be called from several threads at once.
class UsbLink {
 public:
  virtual ~UsbLink() = default;

  // The version record of the driver (major, minor, internal).
  virtual void driver_version(uint32_t out[3]) = 0;

  // Control transfer IN of up to `length` bytes into `data`, synchronous: returns when
  // the device answered, failed, or a fixed control time-out passed. *actual is the
  // number of bytes the device sent (kOk only).
  virtual UsbStatus control_in(uint8_t request, uint16_t index, uint8_t* data, uint16_t length,
                               uint32_t* actual) = 0;

  // Control transfer OUT of `length` bytes from `data`, synchronous as control_in.
  virtual UsbStatus control_out(uint8_t request, uint16_t index, const uint8_t* data,
                                uint16_t length) = 0;

  // Starts one transfer of `length` bytes on `pipe` (into or from `buffer`, which the
  // caller keeps alive until `done` was called). kOk: accepted, and `done` is called
  // exactly once later, from another thread. Anything else: nothing was started and
  // `done` is never called. `token` names the transfer for cancel(); the caller never
  // reuses one.
  virtual UsbStatus submit(UsbPipe pipe, uint8_t* buffer, uint32_t length, uint64_t token,
                           UsbDone done) = 0;

  // Asks for the transfer `token` to be withdrawn and returns without waiting; its `done`
  // still comes (kCancelled, or the outcome if it finished first). An unknown or finished
  // token is ignored.
  virtual void cancel(uint64_t token) = 0;
};

// The still-image device over `link`. Several devices may share one link (every open
// of one camera in a process uses the same claimed interface); the tokens they pass are
// unique in the process. Destroying a device cancels what it still has pending and
// waits for it; the link goes with its last device.
std::shared_ptr<StillImageDevice> make_usb_still_image_device(std::shared_ptr<UsbLink> link);

// The fixed time-out of one control transfer on a real device.
constexpr uint32_t kUsbControlTimeoutMs = 5000;

// True for a usbfs device node (a character device of the USB device major), the port
// name of a real camera: /dev/bus/usb/BBB/DDD.
bool is_usb_device_node(const std::string& path);

// Opens the usbfs node `path` with libusb and claims the camera's interface (the first
// one with bulk-in, bulk-out and interrupt-in endpoints, still-image class first).
// Returns 0 or an errno value: that of open(2), ENODEV when the node is no USB device,
// ENXIO when it has no such interface, EBUSY when the interface is claimed elsewhere,
// EIO for other failures of the USB library. *out is null on failure.
int open_libusb_link(const std::string& path, std::unique_ptr<UsbLink>* out);

}  // namespace plat
