// A USB device on an emulated kernel, for tests of the libusb link: a umockdev testbed
// with one device (sysfs entry and the usbfs node /dev/bus/usb/BBB/DDD) whose usbfs
// ioctls are answered by this class. The program must run under umockdev's preload
// library (umockdev-wrapper, or LD_PRELOAD=libumockdev-preload.so.0), which routes the
// node's open, stat and ioctl calls into the testbed.
//
// The URB traffic follows a script: an ordered table of what the device expects and
// how it answers. Any URB the script does not expect at that point is refused and
// recorded as a fault, which Verify() reports as a test failure.
//
//   UsbfsDevice usb(1, 2, Descriptors({StillImageInterface(0)}));
//   usb.Expect({ControlIn(Setup(0xC0, 0x55, 0, 0, 8), {0x43}),
//               Submit(kInterrupt, 0x83, 64),   // stays in flight
//               Discard(0x83)});                // until the driver withdraws it
//   ... open usb.node() and drive it ...
//   usb.Verify();   // no fault, every step used
//
// Steps of the script:
//   Submit   the next SUBMITURB must match type, endpoint, buffer length and (control
//            and OUT transfers) the bytes sent; it is accepted, or refused with an
//            errno. With a completion (Submit(...).Then(...), or the ControlIn/ControlOut/
//            BulkIn/BulkOut/InterruptIn helpers) the URB can be reaped at once.
//   Reap     the oldest URB in flight on the endpoint completes now; it can be reaped
//            `delay_ms` later (a discard that comes meanwhile finds it completed).
//   Discard  the next request must be a DISCARDURB of the URB in flight on the endpoint;
//            it is then reaped as cancelled (-ENOENT), `delay_ms` later. A discard of
//            an URB that completed but was not reaped yet fails with EINVAL, as in
//            the kernel, and is no fault; any other discard is.
//   Gone     the device leaves the bus: URBs in flight come back with -ESHUTDOWN, as
//            a host controller reports them at disconnect; from then on every
//            SUBMITURB, claim, release and empty reap fails with ENODEV.
// Reap and Gone take effect as soon as every step before them was used.
//
// Bridge mode (Serve()): instead of a script, a still-image device answers every URB,
// as the camera's USB interface would (the mapping of platform/usb_link.h, backwards):
//   control, setup type 0xC0   read_registers, request code bRequest, index wIndex,
//                              wLength bytes into the data stage
//   control, setup type 0x40   write_registers with the data stage
//   bulk IN / bulk OUT         read_bulk / write_bulk on the URB's buffer
//   interrupt IN               wait_on_device_event
// A request the device refuses, or completes unsuccessfully, comes back as a stalled
// URB (-EPIPE). A request that stays pending keeps its URB in flight until the device
// completes it; a DISCARDURB withdraws it through the device's cancel() and it is reaped
// as cancelled (-ENOENT), or with its outcome if the device finished it first.
//
// The rest of the usbfs conversation (capabilities, connection info, the active
// configuration, claiming and releasing the interface) is answered without a script;
// claims and releases are recorded for the test to look at.
//
// Thread-safety: all methods are thread-safe. The ioctls are answered on umockdev's
// worker thread. In bridge mode that thread also starts the device's requests and
// cancels them: a still-image device answers a start at once (completed, pending or
// refused), and an in-process device's cancel() only completes the request. What may
// take long, the wait for a pending request, runs on a thread of its own per pending
// URB, which moves the URB to the reapable ones when the request's completion event
// fires. The device never calls back into this class, so calling it under the state's
// lock cannot deadlock with those waiters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/still_image.h"

namespace usbtest {

using Bytes = std::vector<uint8_t>;

// usbfs URB types.
enum UrbType : uint8_t { kInterrupt = 1, kControl = 2, kBulk = 3 };

// Descriptors of the device: a device descriptor and one configuration with these
// interfaces (alternate setting 0 each), in the layout read from a usbfs node.
struct Endpoint {
  uint8_t address;     // bit 7: IN
  uint8_t attributes;  // transfer type: 2 bulk, 3 interrupt
};
struct Interface {
  uint8_t number;
  uint8_t cls;
  std::vector<Endpoint> endpoints;
};
Bytes Descriptors(const std::vector<Interface>& interfaces);

// The eight setup bytes of a control transfer, as they travel on the bus.
Bytes Setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

struct Completion {
  int status = 0;   // URB status: 0, or a negative errno (-EPIPE stall, ...)
  Bytes reply;      // IN: the bytes the device sends
  int actual = -1;  // OUT: bytes taken (-1: all); IN: the size of `reply`
};

struct UrbStep {
  enum class Kind { kSubmit, kReap, kDiscard, kGone };
  Kind kind = Kind::kSubmit;
  uint8_t type = kBulk;
  uint8_t endpoint = 0;
  int length = 0;  // kSubmit: the URB's buffer length
  Bytes expect;    // kSubmit: bytes sent (control: setup and OUT data)
  int error = 0;   // kSubmit: refuse the URB with this errno
  bool completes = false;
  Completion completion;  // kSubmit with `completes`, kReap
  int delay_ms = 0;       // kReap, kDiscard: the URB can be reaped this much later

  UrbStep& Then(Completion c) {
    completes = true;
    completion = std::move(c);
    return *this;
  }
  UrbStep& Refuse(int errno_value) {
    error = errno_value;
    return *this;
  }
};

// An IN transfer of `length` bytes (control: of `length` data bytes after the setup).
UrbStep Submit(uint8_t type, uint8_t endpoint, int length);
// An OUT transfer of `data` (control: `data` is setup and OUT data).
UrbStep SubmitOut(uint8_t type, uint8_t endpoint, Bytes data);
UrbStep Reap(uint8_t endpoint, Completion completion, int delay_ms = 0);
UrbStep Discard(uint8_t endpoint, int delay_ms = 0);
UrbStep Gone();

// Whole transfers that complete at once.
UrbStep ControlIn(Bytes setup, Bytes reply, int status = 0);
UrbStep ControlOut(Bytes setup, Bytes data, int status = 0);
UrbStep BulkIn(uint8_t endpoint, int length, Bytes reply, int status = 0);
UrbStep BulkOut(uint8_t endpoint, Bytes data, int actual = -1, int status = 0);
UrbStep InterruptIn(uint8_t endpoint, int length, Bytes reply);

class UsbfsDevice {
 public:
  // A new testbed with device `address` on bus `bus` carrying `descriptors`. Check
  // ok() (and faults()) before use: the testbed may refuse the description.
  UsbfsDevice(int bus, int address, Bytes descriptors);
  ~UsbfsDevice();
  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;

  bool ok() const;
  // The port name of the device: /dev/bus/usb/BBB/DDD.
  const std::string& node() const;

  void Expect(std::vector<UrbStep> steps);
  // Switches to bridge mode: `device` answers every URB from now on (call it before the
  // node is opened; the script is not used then).
  // `gone_when`, if given, is asked whenever the device refuses or fails a request:
  // true means the camera left the bus, and from then on the node behaves as after a
  // disconnect (URBs in flight come back with -ESHUTDOWN, new ones fail with ENODEV)
  // instead of stalling. It must not call back into this object.
  void Serve(std::shared_ptr<plat::StillImageDevice> device, std::function<bool()> gone_when = {});
  // The next claim of an interface fails with `errno_value`.
  void RefuseClaim(int errno_value);

  // Interfaces claimed and released so far, in order.
  std::vector<unsigned> claimed() const;
  std::vector<unsigned> released() const;
  // Requests that did not match the script (empty when all went as expected).
  std::vector<std::string> faults() const;
  // True when every step of the script has been used.
  bool done() const;
  // Fails the running test for each fault and for every step not used.
  void Verify() const;

  struct State;  // shared with the ioctl handler (implementation detail)

 private:
  std::unique_ptr<State> state_;
};

// True when umockdev's preload library is loaded into this process.
bool UnderUmockdev();

}  // namespace usbtest
